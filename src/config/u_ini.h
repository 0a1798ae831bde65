#pragma once
// INI-form files: "Settings.List", "WindowPositions.List", "accounts.list" and "chatrooms.dat".

#include <cstdint>
#include <string>
#include <vector>

// Sections in square brackets and key=value lines; sections and keys compare without regard to
// ASCII letter case; values lose surrounding blanks and one pair of enclosing quotes; integers are
// decimal or "$"/"0x" hexadecimal; booleans are written "1"/"0" and read as integer != 0. A missing
// file, section, key or a bad number gives the default. Writing updates a key in place, adds a missing
// key at the end of its section (a missing section at the end of the file) and keeps all other lines.
class TIniFile
{
public:
    explicit TIniFile(std::string fileName); // reads the file; a missing or unreadable file is empty

    const std::string &FileName() const { return m_fileName; }

    std::string ReadString(const std::string &section, const std::string &key, const std::string &def) const;
    std::int32_t ReadInteger(const std::string &section, const std::string &key, std::int32_t def) const;
    bool ReadBool(const std::string &section, const std::string &key, bool def) const;
    bool SectionExists(const std::string &section) const;
    bool ValueExists(const std::string &section, const std::string &key) const;
    std::vector<std::string> Sections() const; // in file order, as written

    void WriteString(const std::string &section, const std::string &key, const std::string &value);
    void WriteInteger(const std::string &section, const std::string &key, std::int32_t value);
    void WriteBool(const std::string &section, const std::string &key, bool value);
    void EraseSection(const std::string &section);

    // Replaces the file atomically (temporary file in the same folder, flushed, renamed over the old
    // one, created owner-only). Throws std::runtime_error naming the file when it cannot be written;
    // the old file then stays whole.
    void UpdateFile() const;

private:
    struct Line
    {
        std::string text;    // the line as read (without its line end)
        std::string section; // for a section header: its name; else empty
        std::string key;     // for a key=value line: the key (trimmed); else empty
    };
    int findSection(const std::string &section) const;                     // index of the header line, or -1
    int findKey(const std::string &section, const std::string &key) const; // index of the line, or -1
    std::string m_fileName;
    std::vector<Line> m_lines;
};
