#include "accounts/u_users.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <sodium.h>

#include <QString>

#include "accounts/u_accountsfile.h"
#include "config/u_clock.h"
#include "config/u_ini.h"
#include "config/u_log.h"
#include "config/u_text.h"

namespace
{
    const std::string FileName = "accounts.list";
    const std::string BackupSuffix = ".old";
    // Up to this many passwords in the clear are hashed while the file is loaded; more are hashed by
    // a worker thread, so the control panel answers meanwhile (about 0.19 s each).
    constexpr std::size_t HashedWhileLoading = 2;

    // A password in the clear read from the file, until it is hashed: by the worker, by a login of
    // the account, or by a save, whichever comes first.
    enum class Plain
    {
        None,
        Pending, // `plain` holds the password; `data.pass` is empty, so no key matches yet
        Hashing, // a thread is hashing it; the others wait for `hashed`
    };

    // One account with its verification cache: a keyed hash of the user name, the `pass` text and the
    // last password that verified, so that a repeated check costs microseconds instead of an Argon2id
    // run, while no password is kept in the clear.
    struct UserEntry
    {
        TUserData data;
        std::uint64_t serial = 0; // names the entry while the lock is let go
        bool cached = false;
        TVerificationTag tag{};
        Plain state = Plain::None;
        std::string plain;
    };

    struct TUser
    {
        std::mutex lock;                // no operation calls another table under it
        std::condition_variable hashed; // an entry's password in the clear became a hash
        std::vector<UserEntry> items;
        bool modified = false;
        std::uint64_t serials = 0;
    };
    std::optional<TUser> g_users; // exists from UsersInit to UsersFree
    std::jthread g_hasher;        // hashes the passwords in the clear of the last load; joined before the table goes

    ClockSeam<double> g_clock{DateTimeNow}; // the local date-time of UsersTouch

    double now()
    {
        return g_clock.now();
    }

    UserEntry *findSerial(const std::uint64_t serial)
    {
        for (UserEntry &entry : g_users->items)
            if (entry.serial == serial) return &entry;
        return nullptr;
    }

    // Turns the entry's password in the clear into a hash, or waits while another thread does
    // (lock held on entry and on return; let go during the hashing).
    void settle(std::unique_lock<std::mutex> &lock, const std::uint64_t serial)
    {
        while (true)
        {
            UserEntry *entry = findSerial(serial);
            if (entry == nullptr || entry->state == Plain::None) return;
            if (entry->state == Plain::Hashing)
            {
                g_users->hashed.wait(lock);
                continue;
            }
            entry->state = Plain::Hashing;
            std::string plain = std::exchange(entry->plain, {});
            lock.unlock();
            std::string hash;
            try
            {
                hash = UsersHashPassword(plain);
            }
            catch (...)
            {
                lock.lock();
                if (UserEntry *again = findSerial(serial))
                {
                    again->plain = std::move(plain);
                    again->state = Plain::Pending;
                }
                g_users->hashed.notify_all();
                throw;
            }
            sodium_memzero(plain.data(), plain.size());
            lock.lock();
            if (UserEntry *again = findSerial(serial); again != nullptr && again->state == Plain::Hashing)
            {
                again->data.pass = std::move(hash);
                again->state = Plain::None;
            }
            g_users->hashed.notify_all();
            return;
        }
    }

    std::vector<std::uint64_t> pendingSerials()
    {
        std::vector<std::uint64_t> serials;
        for (const UserEntry &entry : g_users->items)
            if (entry.state != Plain::None) serials.push_back(entry.serial);
        return serials;
    }

    void settleAll(std::unique_lock<std::mutex> &lock)
    {
        for (const std::uint64_t serial : pendingSerials())
            settle(lock, serial);
    }

    void stopHasher()
    {
        if (!g_hasher.joinable()) return;
        g_hasher.request_stop();
        g_hasher.join();
    }

    // Lookup by key: first account whose `user` equals the name exactly and whose `pass` is the key.
    std::int32_t findByKey(const std::string &user, const std::string &key)
    {
        if (user.empty() || key.empty()) return -1;
        const auto &items = g_users->items;
        for (std::size_t i = 0; i < items.size(); ++i)
            if (items[i].data.user == user && UsersSameSecret(items[i].data.pass, key))
                return static_cast<std::int32_t>(i);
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

    // The worker: hashes every password in the clear of one load, then saves the file, so none stays
    // on disk a moment longer than the hashing takes.
    void hashInBackground(const std::stop_token stop, const std::vector<std::uint64_t> serials,
                          const std::string folder)
    {
        try
        {
            for (const std::uint64_t serial : serials)
            {
                if (stop.stop_requested()) return;
                std::unique_lock lock{g_users->lock};
                settle(lock, serial);
            }
            UsersSave(folder);
            DebugLog("Passwords in the clear hashed (" + std::to_string(serials.size()) + " accounts).");
        }
        catch (const std::exception &e)
        {
            DebugLog(std::string("Passwords in the clear not hashed: ") + e.what());
        }
    }
} // namespace

void UsersInit()
{
    g_users.emplace();
}

void UsersFree()
{
    stopHasher();
    g_users.reset();
}

bool UsersLoad(const std::string &folder)
{
    stopHasher(); // a worker of an earlier load must not save over this one
    std::vector<std::uint64_t> pending;
    bool loaded = false;
    {
        const std::scoped_lock lock{g_users->lock};
        const std::string file = fileOf(folder);
        const std::string backup = file + BackupSuffix;
        if (!fileExists(file) && fileExists(backup) && copyFile(backup, file)) DebugLog("Backup user file restored.");

        auto &items = g_users->items;
        items.clear();
        if (fileExists(file))
        {
            const TIniFile ini(file);
            for (TUserData &account : AccountsRead(ini))
            {
                UserEntry entry;
                entry.data = std::move(account);
                entry.serial = ++g_users->serials;
                // A password in the clear (written by hand) becomes a hash. An empty value stays
                // empty: such an account has no password and cannot log in.
                if (!entry.data.pass.empty() && !UsersIsPasswordHash(entry.data.pass))
                {
                    entry.plain = std::exchange(entry.data.pass, {});
                    entry.state = Plain::Pending;
                    pending.push_back(entry.serial);
                }
                items.push_back(std::move(entry));
            }
            loaded = true;
        }
        g_users->modified = true;
    }
    if (pending.empty()) return loaded;
    // The file is saved at once with hashes only (owner-only), not at the next stop.
    if (pending.size() <= HashedWhileLoading)
    {
        try
        {
            UsersSave(folder);
        }
        catch (const std::exception &e)
        {
            DebugLog(std::string("Passwords in the clear not saved as hashes: ") + e.what());
        }
    }
    else
        g_hasher = std::jthread(hashInBackground, pending, folder);
    return loaded;
}

void UsersWaitForHashing()
{
    if (g_hasher.joinable()) g_hasher.join();
}

bool UsersSave(const std::string &folder)
{
    const std::string file = fileOf(folder);
    const std::string backup = file + BackupSuffix;

    // Without taking the lock, as the backup is a copy of the file, not of the table.
    AccountsKeepBackup(file, backup);

    std::unique_lock lock{g_users->lock};
    settleAll(lock); // no save writes a password in the clear
    std::vector<TUserData> accounts;
    accounts.reserve(g_users->items.size());
    for (const UserEntry &entry : g_users->items)
        accounts.push_back(entry.data);
    TIniFile ini(file);
    AccountsWrite(ini, accounts);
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
    return UsersCheckLogin(user, password).account;
}

TLoginCheck UsersCheckLogin(const std::string &user, const std::string &password)
{
    if (user.empty()) return {}; // never an Argon2id run for an empty name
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
            std::unique_lock lock{g_users->lock};
            std::vector<std::uint64_t> pending;
            for (const UserEntry &entry : g_users->items)
                if (entry.data.user == user && entry.state != Plain::None) pending.push_back(entry.serial);
            for (const std::uint64_t serial : pending)
                settle(lock, serial);
            for (UserEntry &entry : g_users->items)
            {
                if (entry.data.user != user) continue;
                const bool hit =
                    entry.cached && UsersSameTag(entry.tag, UsersVerificationTag(user, entry.data.pass, password));
                // A cached re-authentication is answered here and never waits behind other checks.
                if (hit && candidates.empty()) return {entry.data, false};
                candidates.push_back({entry.data.pass, hit});
                if (hit) break; // later accounts of the same name cannot come first
            }
        }
        const TLoginCheckSlot slot;
        if (!slot.granted()) return {{}, true};
        if (candidates.empty())
        {
            // An unknown name costs one verification too, so the time taken does not tell names apart.
            UsersPasswordMatches(password, UsersDummyHash());
            return {};
        }
        const auto match = std::ranges::find_if(candidates, [&](const Candidate &c)
                                                { return c.cached || UsersPasswordMatches(password, c.pass); });
        if (match == candidates.end()) return {};

        const std::scoped_lock lock{g_users->lock};
        for (UserEntry &entry : g_users->items)
        {
            if (entry.data.user == user && UsersSameSecret(entry.data.pass, match->pass))
            {
                entry.tag = UsersVerificationTag(user, entry.data.pass, password);
                entry.cached = true;
                return {entry.data, false};
            }
        }
    }
    return {};
}

void UsersModify(const std::int32_t index, const TUserData &record, const std::string &newPassword)
{
    // Rare (control panel only), so the hashing runs under the lock and the rule sees one state.
    std::unique_lock lock{g_users->lock};
    settleAll(lock);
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
            if (newPassword.empty() ? UsersSameSecret(u.pass, keep) : UsersPasswordMatches(newPassword, u.pass))
                match = static_cast<std::int32_t>(i);
        }
    }
    if (match >= 0 && match != index) return;
    UserEntry &entry = items[static_cast<std::size_t>(index)];
    const bool sameLogin = entry.data.user == record.user && UsersSameSecret(entry.data.pass, keep);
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
    UserEntry entry;
    entry.data = record;
    entry.serial = ++g_users->serials;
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
            lines.push_back(u.addr + "||" + u.nick + "||" + u.user + "||" + UsersLastAccessText(u.lastaccess) + "||");
    }
    g_users->modified = false;
}

std::vector<TUserRow> UsersRows()
{
    const std::scoped_lock lock{g_users->lock};
    std::vector<TUserRow> rows;
    rows.reserve(g_users->items.size());
    for (const UserEntry &entry : g_users->items)
        rows.push_back({entry.data.addr, entry.data.nick, entry.data.user, entry.data.lastaccess});
    g_users->modified = false;
    return rows;
}

std::string UsersLastAccessText(const double lastaccess)
{
    return lastaccess >= 1.0 ? DateTimeText(lastaccess) : std::string("-");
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

void UsersSetClock(std::function<double()> now)
{
    g_clock.set(std::move(now));
}
