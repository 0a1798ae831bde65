#include "accounts/u_users.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include <sys/stat.h>

#include <sodium.h>

#include <QString>

#include "config/u_clock.h"
#include "config/u_file.h"
#include "config/u_ini.h"
#include "config/u_log.h"
#include "config/u_text.h"

namespace
{
    const std::string FileName = "accounts.list";
    const std::string BackupSuffix = ".old";
    constexpr std::string_view HashPrefix = "$argon2";
    constexpr std::int32_t CountWithoutSections = 65536;

    using Tag = std::array<unsigned char, crypto_generichash_BYTES>;

    // One account with its verification cache: a keyed hash of the user name, the `pass` text and the
    // last password that verified, so that a repeated check costs microseconds instead of an Argon2id
    // run, while no password is kept in the clear.
    struct UserEntry
    {
        TUserData data;
        bool cached = false;
        Tag tag{};
    };

    struct TUser
    {
        std::mutex lock; // no operation calls another under it
        std::vector<UserEntry> items;
        bool modified = false;
    };
    std::optional<TUser> g_users; // exists from UsersInit to UsersFree

    ClockSeam<double> g_clock{DateTimeNow}; // the local date-time of UsersTouch
    std::mutex g_seamLock;                  // innermost; guards the hash cost
    unsigned long long g_opsLimit = crypto_pwhash_OPSLIMIT_INTERACTIVE;
    std::size_t g_memLimit = crypto_pwhash_MEMLIMIT_INTERACTIVE;
    std::string g_dummyHash; // of a random password, made at the first unknown user name (per hash cost)
    std::atomic<std::uint64_t> g_verifications{0};

    void initSodium()
    {
        static const int ready = sodium_init();
        if (ready < 0) throw std::runtime_error("libsodium could not be initialised");
    }

    // The key of the verification cache: random per process, so a tag is worthless outside it.
    const std::array<unsigned char, crypto_generichash_KEYBYTES> &processKey()
    {
        static const auto key = []
        {
            initSodium();
            std::array<unsigned char, crypto_generichash_KEYBYTES> k{};
            randombytes_buf(k.data(), k.size());
            return k;
        }();
        return key;
    }

    // Each Argon2id run takes a large block of memory; a flood of logins must cost time, not memory.
    std::counting_semaphore<> &hashSlots()
    {
        static std::counting_semaphore<> pool(std::max<std::ptrdiff_t>(1, std::thread::hardware_concurrency()));
        return pool;
    }

    class HashSlot
    {
    public:
        HashSlot() { hashSlots().acquire(); }
        ~HashSlot() { hashSlots().release(); }
        HashSlot(const HashSlot &) = delete;
        HashSlot &operator=(const HashSlot &) = delete;
    };

    double now()
    {
        return g_clock.now();
    }

    void tagUpdate(crypto_generichash_state &state, const std::string &text)
    {
        const std::uint64_t size = text.size(); // length-prefixed, so ("ab","c") differs from ("a","bc")
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char *>(&size), sizeof size);
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char *>(text.data()), text.size());
    }

    Tag verificationTag(const std::string &user, const std::string &pass, const std::string &password)
    {
        const auto &key = processKey();
        crypto_generichash_state state;
        crypto_generichash_init(&state, key.data(), key.size(), crypto_generichash_BYTES);
        tagUpdate(state, user);
        tagUpdate(state, pass);
        tagUpdate(state, password);
        Tag tag;
        crypto_generichash_final(&state, tag.data(), tag.size());
        sodium_memzero(&state, sizeof state);
        return tag;
    }

    // Constant-time equality of secrets (the length is not secret: every hash has the same form).
    bool sameSecret(const std::string &a, const std::string &b)
    {
        return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
    }

    // Lookup by key: first account whose `user` equals the name exactly and whose `pass` is the key.
    std::int32_t findByKey(const std::string &user, const std::string &key)
    {
        if (user.empty() || key.empty()) return -1;
        const auto &items = g_users->items;
        for (std::size_t i = 0; i < items.size(); ++i)
            if (items[i].data.user == user && sameSecret(items[i].data.pass, key)) return static_cast<std::int32_t>(i);
        return -1;
    }

    std::int32_t findByName(const std::string &user)
    {
        if (user.empty()) return -1;
        const auto &items = g_users->items;
        for (std::size_t i = 0; i < items.size(); ++i)
            if (items[i].data.user == user) return static_cast<std::int32_t>(i);
        return -1;
    }

    bool inRange(const std::int32_t index)
    {
        return index >= 0 && static_cast<std::size_t>(index) < g_users->items.size();
    }

    // A line break in a value would start a new line of the INI file, so a request path could plant
    // keys of its own; such characters are written as blanks.
    std::string iniValue(std::string text)
    {
        std::ranges::replace_if(
            text, [](const char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
        return text;
    }

    std::string fileOf(const std::string &folder)
    {
        return folder + FileName;
    }

    bool fileExists(const std::string &path)
    {
        std::error_code ec;
        return std::filesystem::exists(path, ec);
    }

    bool copyFile(const std::string &from, const std::string &to)
    {
        std::error_code ec;
        return std::filesystem::copy_file(from, to, std::filesystem::copy_options::none, ec) && !ec;
    }

    // The hash an unknown user name is checked against, so that it costs what a known one costs.
    std::string dummyHash()
    {
        {
            const std::scoped_lock lock{g_seamLock};
            if (!g_dummyHash.empty()) return g_dummyHash;
        }
        std::array<unsigned char, 32> random{};
        randombytes_buf(random.data(), random.size());
        const std::string hash = UsersHashPassword(std::string(random.begin(), random.end()));
        const std::scoped_lock lock{g_seamLock};
        if (g_dummyHash.empty()) g_dummyHash = hash;
        return g_dummyHash;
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

    // The one lasting backup: made from the file as it is while there is none, and made again from
    // itself when it is readable by others or holds a password in the clear (what earlier versions
    // copied from a hand-written file). It is always written owner-only with hashes only.
    void keepBackup(const std::string &file, const std::string &backup)
    {
        struct stat info
        {
        };
        std::string source = file;
        if (::stat(backup.c_str(), &info) == 0)
            source = backup;
        else if (!fileExists(file))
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
    const std::array<AccountKey, 14> AccountKeys{{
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
        // A plain-text password (written by hand) becomes a hash, so the next save holds none. An empty
        // value stays empty: such an account has no password and cannot log in.
        if (!u.pass.empty() && !UsersIsPasswordHash(u.pass))
        {
            std::string plain = std::exchange(u.pass, UsersHashPassword(u.pass));
            sodium_memzero(plain.data(), plain.size());
        }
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

    // An entry "alias=path": the alias is the text before the first "=", the path all after it.
    std::pair<std::string, std::string> splitEntry(const std::string &entry)
    {
        const auto eq = entry.find('=');
        if (eq == std::string::npos) return {entry, {}};
        return {entry.substr(0, eq), entry.substr(eq + 1)};
    }

    std::u16string utf16(const std::string &text)
    {
        return QString::fromStdString(text).toStdU16String();
    }
} // namespace

void UsersInit()
{
    initSodium();
    processKey();
    g_users.emplace();
}

void UsersFree()
{
    g_users.reset();
}

bool UsersLoad(const std::string &folder)
{
    const std::scoped_lock lock{g_users->lock};
    const std::string file = fileOf(folder);
    const std::string backup = file + BackupSuffix;
    if (!fileExists(file) && fileExists(backup) && copyFile(backup, file)) DebugLog("Backup user file restored.");

    auto &items = g_users->items;
    items.clear();
    bool loaded = false;
    if (fileExists(file))
    {
        const TIniFile ini(file);
        std::int32_t count = std::max(0, ini.ReadInteger("users", "users", 0));
        // Accounts missing from the file load as empty ones. A damaged count far beyond the file's
        // sections must not take all the memory: past CountWithoutSections only the accounts up to
        // the last section in the file are made.
        if (count > CountWithoutSections) count = sectionsBound(ini, count);
        items.reserve(static_cast<std::size_t>(count));
        for (std::int32_t i = 0; i < count; ++i)
            items.push_back({readAccount(ini, "user" + std::to_string(i))});
        loaded = true;
    }
    g_users->modified = true;
    return loaded;
}

bool UsersSave(const std::string &folder)
{
    const std::string file = fileOf(folder);
    const std::string backup = file + BackupSuffix;

    // Without taking the lock, as the backup is a copy of the file, not of the table.
    keepBackup(file, backup);

    const std::scoped_lock lock{g_users->lock};
    const auto &items = g_users->items;
    TIniFile ini(file);
    ini.WriteInteger("users", "users", static_cast<std::int32_t>(items.size()));
    for (std::size_t i = 0; i < items.size(); ++i)
        writeAccount(ini, "user" + std::to_string(i), items[i].data);
    ini.UpdateFile(); // throws when the file cannot be written; the old file then stays whole
    return true;
}

std::int32_t UsersCount()
{
    const std::scoped_lock lock{g_users->lock};
    return static_cast<std::int32_t>(g_users->items.size());
}

std::int32_t UsersLogin(const std::string &user, const std::string &key)
{
    const std::scoped_lock lock{g_users->lock};
    return findByKey(user, key);
}

TUserData UsersGet(const std::int32_t index)
{
    const std::scoped_lock lock{g_users->lock};
    return inRange(index) ? g_users->items[static_cast<std::size_t>(index)].data : TUserData{};
}

TUserData UsersGetByLogin(const std::string &user, const std::string &password)
{
    if (user.empty()) return {};
    // The table lock is not held during an Argon2id run (about 150 ms): the candidates' hashes are
    // copied, checked outside, and the match is looked up again afterwards. A table changed in
    // between is checked again, a bounded number of times.
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        struct Candidate
        {
            std::string pass;
            bool cached;
        };
        std::vector<Candidate> candidates;
        {
            const std::scoped_lock lock{g_users->lock};
            for (UserEntry &entry : g_users->items)
            {
                if (entry.data.user != user) continue;
                const bool hit = entry.cached && sodium_memcmp(entry.tag.data(),
                                                               verificationTag(user, entry.data.pass, password).data(),
                                                               entry.tag.size()) == 0;
                if (hit && candidates.empty()) return entry.data;
                candidates.push_back({entry.data.pass, hit});
                if (hit) break; // later accounts of the same name cannot come first
            }
        }
        if (candidates.empty())
        {
            // An unknown name costs one verification too, so the time taken does not tell names apart.
            UsersPasswordMatches(password, dummyHash());
            return {};
        }
        const auto match = std::ranges::find_if(candidates, [&](const Candidate &c)
                                                { return c.cached || UsersPasswordMatches(password, c.pass); });
        if (match == candidates.end()) return {};

        const std::scoped_lock lock{g_users->lock};
        for (UserEntry &entry : g_users->items)
        {
            if (entry.data.user == user && sameSecret(entry.data.pass, match->pass))
            {
                entry.tag = verificationTag(user, entry.data.pass, password);
                entry.cached = true;
                return entry.data;
            }
        }
    }
    return {};
}

void UsersModify(const std::int32_t index, const TUserData &record, const std::string &newPassword)
{
    // Rare (control panel only), so the hashing runs under the lock and the rule sees one state.
    const std::scoped_lock lock{g_users->lock};
    if (!inRange(index)) return;
    auto &items = g_users->items;
    const std::string keep =
        newPassword.empty() ? items[static_cast<std::size_t>(index)].data.pass : UsersHashPassword(newPassword);
    std::int32_t match = -1;
    if (!record.user.empty())
    {
        for (std::size_t i = 0; i < items.size() && match < 0; ++i)
        {
            const TUserData &u = items[i].data;
            if (u.user != record.user) continue;
            if (newPassword.empty() ? sameSecret(u.pass, keep) : UsersPasswordMatches(newPassword, u.pass))
                match = static_cast<std::int32_t>(i);
        }
    }
    if (match >= 0 && match != index) return;
    UserEntry &entry = items[static_cast<std::size_t>(index)];
    const bool sameLogin = entry.data.user == record.user && sameSecret(entry.data.pass, keep);
    entry.data = record;
    entry.data.pass = keep;
    if (!sameLogin) entry.cached = false; // the cache belongs to one user name and one hash
    g_users->modified = true;
}

void UsersTouch(const std::string &user, const std::string &key, const std::string &address,
                const std::string &document, const std::string &folder)
{
    const double time = now();
    const std::scoped_lock lock{g_users->lock};
    const std::int32_t index = findByKey(user, key);
    if (index < 0) return;
    TUserData &u = g_users->items[static_cast<std::size_t>(index)].data;
    if (!address.empty()) u.addr = address;
    if (!document.empty()) u.action = document;
    if (!folder.empty()) u.curr = folder;
    u.lastaccess = time;
    g_users->modified = true;
}

bool UsersAdd(const TUserData &record, const std::string &password)
{
    const std::scoped_lock lock{g_users->lock};
    if (findByName(record.user) >= 0) return false;
    UserEntry entry{record};
    entry.data.pass = UsersHashPassword(password);
    entry.data.lastaccess = 0;
    entry.data.addr = "0.0.0.0";
    g_users->items.push_back(std::move(entry));
    g_users->modified = true;
    return true;
}

bool UsersRemove(const std::int32_t index)
{
    const std::scoped_lock lock{g_users->lock};
    if (!inRange(index)) return false;
    g_users->items.erase(g_users->items.begin() + index); // later accounts move up: order is kept
    g_users->modified = true;
    return true;
}

void UsersList(std::vector<std::string> &lines, const bool namesOnly)
{
    const std::scoped_lock lock{g_users->lock};
    lines.clear();
    for (const UserEntry &entry : g_users->items)
    {
        const TUserData &u = entry.data;
        if (namesOnly)
            lines.push_back(u.user);
        else
            lines.push_back(u.addr + "||" + u.nick + "||" + u.user + "||" +
                            (u.lastaccess >= 1.0 ? DateTimeText(u.lastaccess) : std::string("-")) + "||");
    }
    g_users->modified = false;
}

void UsersSort(const std::int32_t column)
{
    const std::scoped_lock lock{g_users->lock};
    auto &items = g_users->items;
    if (column >= 0 && column <= 2)
    {
        // Texts compare by UTF-16 code units, so the keys are converted once and move with their account.
        std::vector<std::u16string> keys;
        keys.reserve(items.size());
        for (const UserEntry &entry : items)
        {
            const TUserData &u = entry.data;
            keys.push_back(utf16(column == 0 ? u.addr : column == 1 ? u.nick : u.user));
        }
        const std::size_t count = items.size();
        for (std::size_t i = 0; i < count; ++i)
            for (std::size_t j = count - 1; j > i; --j)
                if (keys[i] > keys[j])
                {
                    std::swap(keys[i], keys[j]);
                    std::swap(items[i], items[j]);
                }
    }
    else if (column == 3)
    {
        const std::size_t count = items.size();
        for (std::size_t i = 0; i < count; ++i)
            for (std::size_t j = count - 1; j > i; --j)
                if (items[i].data.lastaccess < items[j].data.lastaccess) std::swap(items[i], items[j]);
    }
    g_users->modified = true;
}

bool UsersModified()
{
    const std::scoped_lock lock{g_users->lock};
    return g_users->modified;
}

void UsersSetModified()
{
    const std::scoped_lock lock{g_users->lock};
    g_users->modified = true;
}

void UsersVirtualDirs(const std::string &user, const std::string &key, std::vector<std::string> &lines)
{
    lines.clear();
    const std::scoped_lock lock{g_users->lock};
    const std::int32_t index = findByKey(user, key);
    if (index < 0) return;
    for (const std::string &entry : SplitList(g_users->items[static_cast<std::size_t>(index)].data.virtualdir))
    {
        const auto [alias, path] = splitEntry(entry);
        lines.push_back(alias + "=" + path);
    }
}

std::string UsersResolvePath(const std::string &user, const std::string &key, const std::string &requestPath)
{
    std::string virtualdir;
    {
        const std::scoped_lock lock{g_users->lock};
        const std::int32_t index = findByKey(user, key);
        if (index < 0) return {};
        virtualdir = g_users->items[static_cast<std::size_t>(index)].data.virtualdir;
    }
    const std::size_t start = requestPath.starts_with('/') ? 1 : 0;
    const std::size_t cut = requestPath.find('/', start);
    const std::string segment = requestPath.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
    const std::string rest = cut == std::string::npos ? std::string() : requestPath.substr(cut + 1);

    const QString wanted = QString::fromStdString(segment);
    for (const std::string &entry : SplitList(virtualdir))
    {
        const auto [alias, path] = splitEntry(entry);
        if (QString::fromStdString(alias).compare(wanted, Qt::CaseInsensitive) != 0) continue;
        // Any ".." segment is refused, even one that would stay inside the folder.
        for (std::size_t pos = 0; pos <= rest.size();)
        {
            const std::size_t end = std::min(rest.find('/', pos), rest.size());
            if (rest.compare(pos, end - pos, "..") == 0) return {};
            pos = end + 1;
        }
        if (path.empty()) return {}; // an alias without a folder would otherwise map to the root of the file system
        return (path.ends_with('/') ? path : path + "/") + rest;
    }
    return {};
}

std::string UsersHashPassword(const std::string &password)
{
    initSodium();
    unsigned long long ops;
    std::size_t mem;
    {
        const std::scoped_lock lock{g_seamLock};
        ops = g_opsLimit;
        mem = g_memLimit;
    }
    std::array<char, crypto_pwhash_STRBYTES> out{};
    const HashSlot slot;
    if (crypto_pwhash_str(out.data(), password.data(), password.size(), ops, mem) != 0)
        throw std::runtime_error("Password hashing failed (out of memory)");
    return std::string(out.data());
}

bool UsersIsPasswordHash(const std::string &text)
{
    return text.starts_with(HashPrefix);
}

bool UsersPasswordMatches(const std::string &password, const std::string &hash)
{
    if (!UsersIsPasswordHash(hash) || hash.size() >= crypto_pwhash_STRBYTES) return false;
    initSodium();
    const HashSlot slot;
    ++g_verifications;
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

void UsersSetClock(std::function<double()> now)
{
    g_clock.set(std::move(now));
}

void UsersSetHashCost(const unsigned long long opsLimit, const std::size_t memLimit)
{
    const std::scoped_lock lock{g_seamLock};
    g_opsLimit = opsLimit;
    g_memLimit = memLimit;
    g_dummyHash.clear(); // made again at the new cost
}

std::uint64_t UsersVerifications()
{
    return g_verifications.load();
}

void UsersSetDefaultHashCost()
{
    UsersSetHashCost(crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE);
}
