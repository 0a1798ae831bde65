/*
 * Reads an INI file once into a list of lines, answers lookups from that list and changes it in
 * memory; nothing reaches the disk until UpdateFile runs. Each entry keeps its text beside the
 * parsed section or key, so comments, blank lines and lines that parse as neither survive a
 * rewrite. Lookups go from findSection to findKey, and the typed reads and writes are built on
 * ReadString and WriteString. The indexes these finders return hold only until a line is inserted
 * or erased. The object has no lock, so threads sharing one must coordinate themselves.
 */
#include "config/u_ini.h"

#include <cstring>

#include "config/u_file.h"
#include "config/u_text.h"

namespace
{
    std::string trim(const std::string_view text)
    {
        std::size_t begin = 0;
        std::size_t end = text.size();
        while (begin < end && (text[begin] == ' ' || text[begin] == '\t'))
            ++begin;
        while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r'))
            --end;
        return std::string(text.substr(begin, end - begin));
    }

    // Sets value only on success. The sign comes before the base prefix, so "-$10" is read as -16.
    bool parseInteger(const std::string &raw, std::int32_t &value)
    {
        const std::string text = trim(raw);
        std::size_t pos = 0;
        bool negative = false;
        if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) negative = text[pos++] == '-';
        int base = 10;
        if (pos < text.size() && text[pos] == '$')
        {
            base = 16;
            ++pos;
        }
        else if (pos + 1 < text.size() && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X'))
        {
            base = 16;
            pos += 2;
        }
        // Covers empty text as well as a lone sign or prefix ("-", "$", "0x"). ReadInteger and
        // ReadBool rely on this: a missing key reaches them as "" and so yields their default.
        if (pos >= text.size()) return false;
        std::uint64_t magnitude = 0;
        for (; pos < text.size(); ++pos)
        {
            const char c = text[pos];
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (base == 16 && c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (base == 16 && c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                return false;
            magnitude = magnitude * base + digit;
            // Checked after each digit, so magnitude stays below 2^36 and the 64-bit arithmetic
            // cannot wrap.
            if (magnitude > 0xFFFFFFFFull) return false;
        }
        if (base == 10)
        {
            // Widened to 64 bits so the lower limit can be tested: -2147483648 is accepted,
            // 2147483648 is refused.
            const std::int64_t signedValue = negative ? -static_cast<std::int64_t>(magnitude) : magnitude;
            if (signedValue < INT32_MIN || signedValue > INT32_MAX) return false;
            value = static_cast<std::int32_t>(signedValue);
            return true;
        }
        // Hexadecimal numbers are 32-bit patterns: $FFFFFFFF is -1.
        const auto bits = static_cast<std::uint32_t>(magnitude);
        // Negating as unsigned wraps without signed overflow: "-$1" becomes the pattern FFFFFFFF,
        // which is -1.
        value = static_cast<std::int32_t>(negative ? 0u - bits : bits);
        return true;
    }
} // namespace

TIniFile::TIniFile(std::string fileName)
    : m_fileName(std::move(fileName))
{
    std::string bytes;
    if (!ReadWholeFile(m_fileName, bytes)) return;
    const std::string text = DecodeText(bytes);
    std::size_t start = 0;
    // A last line without a line end is still taken, and a final line end adds no empty line.
    while (start < text.size())
    {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string raw = text.substr(start, end - start);
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        start = end + 1;
        Line line{raw, {}, {}};
        const std::string trimmed = trim(raw);
        // A "[" line lacking its "]" becomes neither header nor key; it is merely carried along as
        // text.
        if (!trimmed.empty() && trimmed.front() == '[')
        {
            const std::size_t close = trimmed.find(']');
            if (close != std::string::npos)
            {
                // Text after the bracket is ignored: "[ Main ] x" gives the section "Main".
                line.section = trim(std::string_view(trimmed).substr(1, close - 1));
                if (line.section.empty()) line.section = " "; // "[]" is a header too, of a section nobody asks for
            }
        }
        else if (!trimmed.empty() && trimmed.front() != ';' && trimmed.front() != '#')
        {
            const std::size_t eq = trimmed.find('=');
            // The first "=" splits the line. A line starting with "=" gets an empty key, which
            // lookups skip.
            if (eq != std::string::npos) line.key = trim(std::string_view(trimmed).substr(0, eq));
        }
        m_lines.push_back(std::move(line));
    }
}

// The first matching header wins, so keys under a later header of the same name are not found.
int TIniFile::findSection(const std::string &section) const
{
    for (std::size_t i = 0; i < m_lines.size(); ++i)
        if (!m_lines[i].section.empty() && SameTextAscii(m_lines[i].section, section)) return static_cast<int>(i);
    return -1;
}

int TIniFile::findKey(const std::string &section, const std::string &key) const
{
    const int header = findSection(section);
    if (header < 0) return -1;
    // A non-empty section marks the next header and ends the scan. Among duplicate keys the first
    // one counts.
    for (std::size_t i = header + 1; i < m_lines.size() && m_lines[i].section.empty(); ++i)
        if (!m_lines[i].key.empty() && SameTextAscii(m_lines[i].key, key)) return static_cast<int>(i);
    return -1;
}

std::string TIniFile::ReadString(const std::string &section, const std::string &key, const std::string &def) const
{
    const int index = findKey(section, key);
    if (index < 0) return def;
    const std::string &text = m_lines[index].text;
    // The line is sure to contain "=", since a key is set only on such lines. Later "=" signs
    // belong to the value: "a=b=c" reads as "b=c".
    std::string value = trim(std::string_view(text).substr(text.find('=') + 1));
    // Quotes come off after trimming, so blanks inside them are kept. The size test leaves a lone
    // quote character as it is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return value;
}

std::int32_t TIniFile::ReadInteger(const std::string &section, const std::string &key, const std::int32_t def) const
{
    std::int32_t value = 0;
    return parseInteger(ReadString(section, key, ""), value) ? value : def;
}

bool TIniFile::ReadBool(const std::string &section, const std::string &key, const bool def) const
{
    std::int32_t value = 0;
    // Words are not understood: "yes" or "true" fails to parse and gives the default.
    return parseInteger(ReadString(section, key, ""), value) ? value != 0 : def;
}

bool TIniFile::SectionExists(const std::string &section) const
{
    return findSection(section) >= 0;
}

bool TIniFile::ValueExists(const std::string &section, const std::string &key) const
{
    // True for "key=" with nothing after it too, a case ReadString with an empty default cannot
    // tell from a missing key.
    return findKey(section, key) >= 0;
}

std::vector<std::string> TIniFile::Sections() const
{
    std::vector<std::string> names;
    // A section name that occurs twice in the file is listed twice.
    for (const Line &line : m_lines)
        if (!line.section.empty()) names.push_back(line.section);
    return names;
}

void TIniFile::WriteString(const std::string &section, const std::string &key, const std::string &value)
{
    Line line{key + "=" + value, {}, key};
    const int index = findKey(section, key);
    if (index >= 0)
    {
        // The file's own spelling of the key is kept, but blanks around "=" are not: writing 8080
        // for "port" turns "Port = 80" into "Port=8080".
        line.key = m_lines[index].key;
        line.text = line.key + "=" + value;
        m_lines[index] = std::move(line);
        return;
    }
    int header = findSection(section);
    if (header < 0)
    {
        m_lines.push_back({"[" + section + "]", section, {}});
        m_lines.push_back(std::move(line));
        return;
    }
    // After the section's last non-empty line, so blank lines before the next section stay there.
    std::size_t insertAt = header + 1;
    // With the header at 0, a key at 1, a blank line at 2 and the next header at 3, insertAt ends
    // as 2, and the blank line moves down to 3.
    for (std::size_t i = header + 1; i < m_lines.size() && m_lines[i].section.empty(); ++i)
        if (!trim(m_lines[i].text).empty()) insertAt = i + 1;
    m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(insertAt), std::move(line));
}

void TIniFile::WriteInteger(const std::string &section, const std::string &key, const std::int32_t value)
{
    // Written in decimal, even where the replaced value was hexadecimal.
    WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(const std::string &section, const std::string &key, const bool value)
{
    WriteString(section, key, value ? "1" : "0");
}

void TIniFile::EraseSection(const std::string &section)
{
    const int header = findSection(section);
    if (header < 0) return;
    std::size_t end = header + 1;
    // Comments and blank lines up to the next header go with the section. A second section of the
    // same name stays.
    while (end < m_lines.size() && m_lines[end].section.empty())
        ++end;
    m_lines.erase(m_lines.begin() + header, m_lines.begin() + static_cast<std::ptrdiff_t>(end));
}

void TIniFile::UpdateFile() const
{
    std::string data;
    for (const Line &line : m_lines)
    {
        // The carriage returns were dropped on reading, so a file with CRLF line ends is saved
        // with plain LF.
        data += line.text;
        data += '\n';
    }
    // Text whose first bytes would read as a mark (UTF-16's, or a second UTF-8 one: stray bytes at
    // the top of the file) is written behind the UTF-8 mark, so it reads back as it was written.
    if (DecodeText(data) != data) data.insert(0, "\xEF\xBB\xBF");
    WriteFileAtomic(m_fileName, data);
}
