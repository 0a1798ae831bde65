/*
 * Keeps the table of file extensions and their types as one string of ".ext=type;" entries.
 * MimeLoad builds that string from the lines of "mimelisting.lst" or from the built-in table,
 * MimeLookup searches it in place, and MimeSave turns it back into lines. An entry has to end with
 * ";", because both the search and the save pass over text behind the last one.
 */
#include "config/u_mime.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <QString>

#include "config/u_file.h"
#include "config/u_text.h"

namespace fs = std::filesystem;

namespace
{
    constexpr int Attempts = 10;
    constexpr auto AttemptPause = std::chrono::milliseconds(2);
    // A file that exists but stays unreadable is treated as missing after this many series of
    // attempts, so start-up never waits for it for long.
    constexpr int Series = 5;

    bool isAscii(const std::string_view text)
    {
        for (const char c : text)
            if (static_cast<unsigned char>(c) >= 0x80) return false;
        return true;
    }

    bool sameExtension(const std::string_view a, const std::string_view b)
    {
        // SameTextAscii folds only A to Z, so a name with other letters goes through Qt's Unicode
        // comparison instead.
        if (isAscii(a) && isAscii(b)) return SameTextAscii(a, b);
        return QString::fromUtf8(a.data(), static_cast<qsizetype>(a.size()))
                   .compare(QString::fromUtf8(b.data(), static_cast<qsizetype>(b.size())), Qt::CaseInsensitive) == 0;
    }

    // Lines may end with CR LF, CR or LF; every line is one entry, empty ones included.
    std::vector<std::string> splitLines(const std::string &text)
    {
        std::vector<std::string> lines;
        std::string current;
        for (std::size_t i = 0; i < text.size(); ++i)
        {
            const char c = text[i];
            if (c == '\r' || c == '\n')
            {
                lines.push_back(std::move(current));
                current.clear();
                if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            }
            else
                current += c;
        }
        // Text behind the last line break is still an entry, while a final break adds none:
        // "a\r\n\r\nb" gives "a", "" and "b", and "a\r\n" gives just "a".
        if (!current.empty()) lines.push_back(std::move(current));
        return lines;
    }
} // namespace

const std::vector<std::string> &MimeBuiltinTable()
{
    static const std::vector<std::string> table{
#include "config/u_mimetable.inc"
    };
    return table;
}

std::string MimeLoad(const std::string &mainpath)
{
    const std::string path = mainpath + "mimelisting.lst";
    std::error_code ec;
    // A missing file ends the loop at once, without a pause. One that exists but cannot be read
    // costs 5 x 10 attempts with at least 2 ms after each, so 100 ms or more before the built-in
    // table is used.
    for (int series = 0; series < Series && fs::exists(path, ec); ++series)
    {
        for (int attempt = 0; attempt < Attempts; ++attempt)
        {
            std::string bytes;
            if (ReadWholeFile(path, bytes))
            {
                // A file that was read but holds no lines gives an empty list, not the built-in
                // table.
                return JoinList(splitLines(DecodeText(bytes)));
            }
            std::this_thread::sleep_for(AttemptPause);
        }
    }
    return JoinList(MimeBuiltinTable());
}

void MimeSave(const std::string &mainpath, const std::string &mimelist)
{
    std::string data;
    for (const std::string &entry : SplitList(mimelist))
        data += entry + "\r\n";
    const std::string path = mainpath + "mimelisting.lst";
    for (int attempt = 0; attempt < Attempts; ++attempt)
    {
        try
        {
            WriteFileAtomic(path, data);
            return;
        }
        catch (const std::exception &)
        {
            std::this_thread::sleep_for(AttemptPause);
        }
    }
    // Silent: the table stays in memory and is written again at the next save.
}

std::string MimeLookup(const std::string &mimelist, const std::string &extension)
{
    if (extension.empty()) return {};
    const std::string wanted = LowerCaseFold(extension);
    std::size_t start = 0;
    for (std::size_t end = mimelist.find(';'); end != std::string::npos; end = mimelist.find(';', start))
    {
        const std::string_view entry(mimelist.data() + start, end - start);
        // Moved on before the checks below, so that an entry without "=" is skipped and not found
        // again forever.
        start = end + 1;
        const std::size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        if (sameExtension(entry.substr(0, eq), wanted)) return std::string(entry.substr(eq + 1));
    }
    return {};
}
