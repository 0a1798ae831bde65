#include "accounts/u_accountsfile.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <variant>

#include <sys/stat.h>

#include <sodium.h>

#include "accounts/u_passwords.h"
#include "config/u_file.h"
#include "config/u_ini.h"
#include "config/u_log.h"
#include "config/u_text.h"

namespace
{
    constexpr std::int32_t CountWithoutSections = 65536;

    // A line break in a value would start a new line of the INI file, so a request path could plant
    // keys of its own; such characters are written as blanks.
    std::string iniValue(std::string text)
    {
        std::ranges::replace_if(
            text, [](const char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
        return text;
    }

    // An INI value as the reader sees it: without surrounding blanks and one pair of enclosing quotes.
    std::string iniValueRead(std::string_view value)
    {
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
            value.remove_suffix(1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return std::string(value);
    }

    // The text of an accounts file with every password in the clear replaced by its hash; false when
    // the file cannot be read. `plain` tells whether there was one.
    bool hashedCopy(const std::string &path, std::string &text, bool &plain)
    {
        std::string bytes;
        if (!ReadWholeFile(path, bytes)) return false;
        const std::string decoded = DecodeText(bytes);
        text.clear();
        plain = false;
        std::size_t start = 0;
        while (start < decoded.size())
        {
            std::size_t end = decoded.find('\n', start);
            end = (end == std::string::npos) ? decoded.size() : end + 1;
            std::string line = decoded.substr(start, end - start);
            start = end;
            const std::size_t equals = line.find('=');
            if (equals != std::string::npos && SameTextAscii(iniValueRead(line.substr(0, equals)), "pass"))
            {
                std::string value =
                    iniValueRead(std::string_view(line).substr(equals + 1, line.find_last_not_of("\r\n") - equals));
                if (!value.empty() && !UsersIsPasswordHash(value))
                {
                    plain = true;
                    const std::string ending = line.ends_with("\r\n") ? "\r\n" : line.ends_with('\n') ? "\n" : "";
                    line = line.substr(0, equals + 1) + UsersHashPassword(value) + ending;
                    sodium_memzero(value.data(), value.size());
                }
            }
            text += line;
        }
        return true;
    }

    // Reads the index of every "userN" section in the file; used to bound a count that promises more
    // accounts than the file holds.
    std::int32_t sectionsBound(const TIniFile &ini, const std::int32_t count)
    {
        std::int32_t bound = 0;
        for (const std::string &section : ini.Sections())
        {
            if (section.size() <= 4 || !SameTextAscii(section.substr(0, 4), "user")) continue;
            const std::string digits = section.substr(4);
            if (digits.size() > 10 || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
                continue;
            const long long index = std::stoll(digits);
            if (index < count) bound = std::max<std::int32_t>(bound, static_cast<std::int32_t>(index + 1));
        }
        return bound;
    }

    // The keys of one account's section in file order, each with the field it holds; the type of
    // the field picks how it is read and written, and a missing or unreadable key reads as the
    // field's initial value in TUserData.
    struct AccountKey
    {
        const char *key;
        std::variant<std::string TUserData::*, bool TUserData::*, std::int32_t TUserData::*> field;
    };
    const std::array<AccountKey, 15> AccountKeys{{
        {"user", &TUserData::user},
        {"pass", &TUserData::pass},
        {"nick", &TUserData::nick},
        {"addr", &TUserData::addr},
        {"curr", &TUserData::curr},
        {"acti", &TUserData::action},
        {"virt", &TUserData::virtualdir},
        {"file", &TUserData::filecontrol},
        {"allowupload", &TUserData::allow_upload},
        {"allowmakedir", &TUserData::allow_makedirectory},
        {"allowdel", &TUserData::allow_deletefile},
        {"allowremdir", &TUserData::allow_deletedirectory},
        {"uploadspeed", &TUserData::uploadspeed},
        {"downloadspeed", &TUserData::downloadspeed},
        {"allowshare", &TUserData::allow_share},
    }};

    TUserData readAccount(const TIniFile &ini, const std::string &section)
    {
        const TUserData defaults;
        TUserData u;
        for (const AccountKey &key : AccountKeys)
            std::visit(
                [&](auto field)
                {
                    using Value = std::remove_cvref_t<decltype(u.*field)>;
                    if constexpr (std::is_same_v<Value, std::string>)
                        u.*field = ini.ReadString(section, key.key, defaults.*field);
                    else if constexpr (std::is_same_v<Value, bool>)
                        u.*field = ini.ReadBool(section, key.key, defaults.*field);
                    else
                        u.*field = ini.ReadInteger(section, key.key, defaults.*field);
                },
                key.field);
        u.lastaccess = 0;
        return u;
    }

    void writeAccount(TIniFile &ini, const std::string &section, const TUserData &u)
    {
        for (const AccountKey &key : AccountKeys)
            std::visit(
                [&](auto field)
                {
                    using Value = std::remove_cvref_t<decltype(u.*field)>;
                    if constexpr (std::is_same_v<Value, std::string>)
                        ini.WriteString(section, key.key, iniValue(u.*field));
                    else if constexpr (std::is_same_v<Value, bool>)
                        ini.WriteBool(section, key.key, u.*field);
                    else
                        ini.WriteInteger(section, key.key, u.*field);
                },
                key.field);
    }
} // namespace

// Earlier versions copied a hand-written file, passwords in the clear, into the backup: such a backup
// is made again from itself.
void AccountsKeepBackup(const std::string &file, const std::string &backup)
{
    struct stat info
    {
    };
    std::string source = file;
    if (::stat(backup.c_str(), &info) == 0)
        source = backup;
    else if (::stat(file.c_str(), &info) != 0)
        return;
    std::string text;
    bool plain = false;
    if (!hashedCopy(source, text, plain)) return;
    if (source == backup && !plain && (info.st_mode & 077) == 0) return; // a clean backup lasts
    try
    {
        WriteFileAtomic(backup, text, 0600);
    }
    catch (const std::exception &e)
    {
        DebugLog(std::string("Backup user file not written: ") + e.what());
    }
}

std::vector<TUserData> AccountsRead(const TIniFile &ini)
{
    std::int32_t count = std::max(0, ini.ReadInteger("users", "users", 0));
    // Accounts missing from the file load as empty ones. A damaged count far beyond the file's
    // sections must not take all the memory: past CountWithoutSections only the accounts up to
    // the last section in the file are made.
    if (count > CountWithoutSections) count = sectionsBound(ini, count);
    std::vector<TUserData> accounts;
    accounts.reserve(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i)
        accounts.push_back(readAccount(ini, "user" + std::to_string(i)));
    return accounts;
}

void AccountsWrite(TIniFile &ini, const std::vector<TUserData> &accounts)
{
    ini.WriteInteger("users", "users", static_cast<std::int32_t>(accounts.size()));
    for (std::size_t i = 0; i < accounts.size(); ++i)
        writeAccount(ini, "user" + std::to_string(i), accounts[i]);
}
