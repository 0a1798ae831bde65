/*
 * Keeps the table of share links in memory and mirrors it to a tab-separated text file. SharesInit
 * must come first; SharesLoad then fills the table, and each change rewrites the whole file while
 * the table's lock is held. Functions that change the table fetch the save folder before they
 * lock, since that step takes locks of its own. A link stops being valid by time or by number of
 * downloads, but stays in the table until SharesExpire or a load drops it, so lookups test
 * validity themselves.
 */
#include "accounts/u_sharelinks.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <sodium.h>

#include "accounts/u_passwords.h"
#include "config/u_clock.h"
#include "config/u_data.h"
#include "config/u_file.h"
#include "config/u_log.h"

namespace
{
    constexpr const char *FileName = "shares.list";
    constexpr const char *FileHead = "Quillfen share links 1";
    constexpr std::size_t TokenBytes = 16;  // 128 bits
    constexpr std::size_t TokenLength = 22; // base64url without padding
    constexpr std::int64_t SecondsPerDay = 86400;

    struct ShareTable
    {
        std::mutex lock;               // a leaf: only the debug log is called under it
        std::vector<TShareLink> items; // oldest first
        std::string folder;            // where the table is saved ("" until loaded or saved)
    };
    // Exists from SharesInit to SharesFree; outside that span the table reads as empty and changes
    // nothing (a request or a tick that comes before start-up or after shut-down).
    std::optional<ShareTable> g_shares;

    // Unix time in seconds, the unit of `created` and `expires`; SharesSetClock puts another
    // source in its place.
    ClockSeam<std::int64_t> g_clock{[] { return static_cast<std::int64_t>(std::time(nullptr)); }};

    // 0 means the link never expires. The limit itself is already too late: a link with `expires`
    // 1000 is valid at 999 and expired at 1000.
    bool expired(const TShareLink &link, const std::int64_t now)
    {
        return link.expires != 0 && now >= link.expires;
    }
    // 0 means no limit. With a limit of 3 the link is valid at 2 downloads and used up at 3.
    bool usedUp(const TShareLink &link)
    {
        return link.maxDownloads > 0 && link.downloads >= link.maxDownloads;
    }
    bool valid(const TShareLink &link, const std::int64_t now)
    {
        return !expired(link, now) && !usedUp(link);
    }

    // Base64 carries 6 bits per character, so 128 bits need 22 characters (21 would hold only
    // 126), the length SharesIsToken asks for. The buffer has room for the closing zero as well.
    std::string newToken()
    {
        unsigned char bits[TokenBytes];
        randombytes_buf(bits, sizeof bits);
        char text[sodium_base64_ENCODED_LEN(TokenBytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
        sodium_bin2base64(text, sizeof text, bits, sizeof bits, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
        sodium_memzero(bits, sizeof bits);
        return text;
    }

    // One field of a line: "%", tab, CR and LF percent-encoded, so any path fits on one line.
    std::string escapeField(const std::string &text)
    {
        std::string out;
        out.reserve(text.size());
        for (const char c : text)
        {
            // "%" must be escaped too, or a path that really contains "%09" would come back with a
            // tab in it. A tab becomes "%09" and "%" becomes "%25".
            if (c == '%' || c == '\t' || c == '\r' || c == '\n')
            {
                static constexpr char Hex[] = "0123456789ABCDEF";
                out += '%';
                out += Hex[static_cast<unsigned char>(c) >> 4];
                out += Hex[static_cast<unsigned char>(c) & 15];
            }
            else
            {
                out += c;
            }
        }
        return out;
    }
    // Undoes escapeField. A "%" without two hex digits after it, such as "%2" at the end or "%zz",
    // makes the whole field unreadable.
    std::optional<std::string> unescapeField(const std::string &text)
    {
        std::string out;
        out.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i)
        {
            if (text[i] != '%')
            {
                out += text[i];
                continue;
            }
            unsigned value = 0;
            if (i + 2 >= text.size()) return std::nullopt;
            const auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
            if (error != std::errc() || end != text.data() + i + 3) return std::nullopt;
            out += static_cast<char>(value);
            // Skips the two digits; the loop's own step passes the "%".
            i += 2;
        }
        return out;
    }

    // The whole text must be the number: "", "12x", " 12" and a value too large for the type all
    // fail.
    template <class Int> bool parseInt(const std::string &text, Int &value)
    {
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        return error == std::errc() && end == text.data() + text.size();
    }

    // Empty fields are kept, so "a", two tabs and "b" give three fields. A link without user,
    // password or address still has its full number of fields that way.
    std::vector<std::string> splitTabs(const std::string &line)
    {
        std::vector<std::string> fields;
        std::size_t start = 0;
        while (true)
        {
            const std::size_t tab = line.find('\t', start);
            // After the last tab `tab` is npos; the length is then far too large and substr cuts
            // it at the end of the line.
            fields.push_back(line.substr(start, tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        return fields;
    }

    // token, created, expires, maxdownloads, downloads, user, password hash, path, address
    constexpr std::size_t FieldCount = 9;

    // The order must stay the one linkOf reads. The token and the numbers cannot contain a tab or
    // a "%", so only the free texts are escaped.
    std::string lineOf(const TShareLink &link)
    {
        return link.token + '\t' + std::to_string(link.created) + '\t' + std::to_string(link.expires) + '\t' +
               std::to_string(link.maxDownloads) + '\t' + std::to_string(link.downloads) + '\t' +
               escapeField(link.user) + '\t' + escapeField(link.passwordHash) + '\t' + escapeField(link.path) + '\t' +
               escapeField(link.address) + '\n';
    }

    // All or nothing: one bad field rejects the line, so no half-read link gets into the table.
    std::optional<TShareLink> linkOf(const std::string &line)
    {
        const std::vector<std::string> fields = splitTabs(line);
        if (fields.size() != FieldCount) return std::nullopt;
        TShareLink link;
        link.token = fields[0];
        if (!SharesIsToken(link.token)) return std::nullopt;
        if (!parseInt(fields[1], link.created) || !parseInt(fields[2], link.expires) ||
            !parseInt(fields[3], link.maxDownloads) || !parseInt(fields[4], link.downloads))
            return std::nullopt;
        auto user = unescapeField(fields[5]);
        auto hash = unescapeField(fields[6]);
        auto path = unescapeField(fields[7]);
        auto address = unescapeField(fields[8]);
        if (!user || !hash || !path || !address || path->empty()) return std::nullopt;
        if (!hash->empty() && !UsersIsPasswordHash(*hash)) return std::nullopt; // never a password in the clear
        link.user = std::move(*user);
        link.passwordHash = std::move(*hash);
        link.path = std::move(*path);
        link.address = std::move(*address);
        return link;
    }

    // Writes the table to `folder` (lock held); false (and a debug line) when it cannot be written.
    bool saveLocked(const std::string &folder)
    {
        // The whole table is written each time, so a change that one failed save missed is in the
        // file after the next one that succeeds. Mode 0600 matters because the tokens stand here
        // in full.
        std::string text = std::string(FileHead) + '\n';
        for (const TShareLink &link : g_shares->items)
            text += lineOf(link);
        try
        {
            WriteFileAtomic(folder + FileName, text, 0600);
            return true;
        }
        catch (const std::exception &error)
        {
            DebugLog(std::string("Share links not saved: ") + error.what());
            return false;
        }
    }

    // The folder the table saves to (taken before the table's lock: the settings lock is not a leaf).
    std::string saveFolder()
    {
        {
            // Takes the table's lock itself, so a caller that already holds it would deadlock. The
            // block ends the lock before GetMainpath is called.
            const std::scoped_lock lock{g_shares->lock};
            if (!g_shares->folder.empty()) return g_shares->folder;
        }
        return GetMainpath();
    }

    // Drops invalid links (lock held); gives how many.
    int dropInvalidLocked(const std::int64_t now)
    {
        const auto erased = std::erase_if(g_shares->items, [now](const TShareLink &l) { return !valid(l, now); });
        return static_cast<int>(erased);
    }

    // Call with the lock held, and use the iterator only until the lock is released or `items`
    // changes.
    auto findToken(const std::string &token)
    {
        return std::ranges::find(g_shares->items, token, &TShareLink::token);
    }
} // namespace

// A second call replaces the table with an empty one that has no folder. The mutex is part of the
// table, so neither this nor SharesFree may run while another thread is in a function of this
// file.
void SharesInit()
{
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    g_shares.emplace();
}

void SharesFree()
{
    g_shares.reset();
}

// Replaces what is in memory. A missing file is no error: it gives an empty table and true. False
// means there is no table, or the cleaned-up file could not be written back.
bool SharesLoad(const std::string &folder)
{
    if (!g_shares) return false;
    std::string data;
    const bool present = ReadWholeFile(folder + FileName, data);
    const std::int64_t now = g_clock.now();
    const std::scoped_lock lock{g_shares->lock};
    g_shares->folder = folder;
    g_shares->items.clear();
    if (!present) return true;
    std::size_t start = 0;
    bool first = true;
    int skipped = 0;
    while (start < data.size())
    {
        std::size_t end = data.find('\n', start);
        // A last line without a line break is read like the others.
        if (end == std::string::npos) end = data.size();
        const std::string line = data.substr(start, end - start);
        start = end + 1;
        if (first)
        {
            first = false;
            // Only the first line can be the head. If it is something else, it goes on to be read
            // as a link.
            if (line == FileHead) continue;
        }
        if (line.empty()) continue;
        auto link = linkOf(line);
        // When a token occurs twice the earlier line wins, so findToken has one answer for each
        // token.
        if (!link || findToken(link->token) != g_shares->items.end())
        {
            ++skipped;
            continue;
        }
        g_shares->items.push_back(std::move(*link));
    }
    if (skipped > 0) DebugLog("Share links: " + std::to_string(skipped) + " unreadable lines skipped.");
    // The drop stands on the left of || so that it runs in any case. The file is rewritten only
    // when something was left out; skipped lines are then gone from it and are not reported at the
    // next load.
    if (dropInvalidLocked(now) > 0 || skipped > 0) return saveLocked(folder);
    return true;
}

bool SharesSave(const std::string &folder)
{
    if (!g_shares) return false;
    const std::scoped_lock lock{g_shares->lock};
    // Later changes save to this folder as well.
    g_shares->folder = folder;
    return saveLocked(folder);
}

TShareLink SharesAdd(const std::string &path, const std::string &user, const std::int32_t expiresDays,
                     const std::string &password, const std::int32_t maxDownloads, const std::string &baseAddress)
{
    TShareLink link;
    link.path = path;
    link.user = user;
    link.created = g_clock.now();
    // 7 days from 1000000 give 1000000 + 7 * 86400 = 1604800. SecondsPerDay makes the product 64
    // bits wide, so a large number of days does not overflow. Zero or fewer days mean no expiry.
    link.expires = expiresDays > 0 ? link.created + expiresDays * SecondsPerDay : 0;
    link.maxDownloads = std::max(maxDownloads, 0);
    // Tested before the slow hash. If hashing throws, nothing has been added yet.
    if (!g_shares) throw std::logic_error("share links are not loaded");
    if (!password.empty()) link.passwordHash = UsersHashPassword(password); // outside the lock: slow
    const std::string folder = saveFolder();
    const std::scoped_lock lock{g_shares->lock};
    // The test for a duplicate and the insertion happen under the same lock, so no other thread
    // can add the same token in between.
    do
        link.token = newToken();
    while (findToken(link.token) != g_shares->items.end());
    link.address = baseAddress + "/s/" + link.token;
    g_shares->items.push_back(link);
    // The link is in force even when the file cannot be written; saveLocked logs that failure.
    saveLocked(folder);
    DebugLog("Share link " + SharesShortToken(link.token) + " made for " + path + ".");
    return link;
}

// False means the token is not in the table. True says the link is gone from memory, whether or
// not the file could be written.
bool SharesRevoke(const std::string &token)
{
    if (!g_shares) return false;
    const std::string folder = saveFolder();
    const std::scoped_lock lock{g_shares->lock};
    const auto link = findToken(token);
    if (link == g_shares->items.end()) return false;
    g_shares->items.erase(link);
    saveLocked(folder);
    DebugLog("Share link " + SharesShortToken(token) + " revoked.");
    return true;
}

// A copy, so the caller can go through it without the lock. Links that have become invalid since
// the last clean-up are still in it.
std::vector<TShareLink> SharesList()
{
    if (!g_shares) return {};
    const std::scoped_lock lock{g_shares->lock};
    return g_shares->items;
}

std::int32_t SharesCount()
{
    if (!g_shares) return 0;
    const std::scoped_lock lock{g_shares->lock};
    return static_cast<std::int32_t>(g_shares->items.size());
}

// Unknown, expired and used-up tokens all give the same empty answer. The result is a copy:
// changing it does not change the table.
std::optional<TShareLink> SharesFind(const std::string &token)
{
    if (!g_shares) return std::nullopt;
    const std::int64_t now = g_clock.now();
    const std::scoped_lock lock{g_shares->lock};
    const auto link = findToken(token);
    if (link == g_shares->items.end() || !valid(*link, now)) return std::nullopt;
    return *link;
}

// Works on the copy from SharesFind, so other requests can use the table during the slow check. A
// link without a password accepts whatever is given.
bool SharesCheckPassword(const std::string &token, const std::string &password)
{
    const std::optional<TShareLink> link = SharesFind(token);
    if (!link) return false;
    if (link->passwordHash.empty()) return true;
    return UsersPasswordMatches(password, link->passwordHash); // Argon2id, outside the lock
}

void SharesCountDownload(const std::string &token)
{
    if (!g_shares) return;
    const std::string folder = saveFolder();
    const std::scoped_lock lock{g_shares->lock};
    const auto link = findToken(token);
    if (link == g_shares->items.end()) return;
    // Validity is not asked, so a download that ends after the link expired still counts. With a
    // limit of 1, this step makes the link invalid for the next SharesFind.
    ++link->downloads;
    saveLocked(folder);
}

int SharesExpire()
{
    if (!g_shares) return 0;
    const std::string folder = saveFolder();
    const std::int64_t now = g_clock.now();
    const std::scoped_lock lock{g_shares->lock};
    const int dropped = dropInvalidLocked(now);
    // The file is touched only when a link was dropped, so frequent calls cost no writing.
    if (dropped > 0) saveLocked(folder);
    return dropped;
}

// Checks the form only, not whether such a link exists. The ranges are plain ASCII, so the result
// does not depend on the locale.
bool SharesIsToken(const std::string &text)
{
    return text.size() == TokenLength && std::ranges::all_of(text,
                                                             [](const char c) {
                                                                 return (c >= 'A' && c <= 'Z') ||
                                                                        (c >= 'a' && c <= 'z') ||
                                                                        (c >= '0' && c <= '9') || c == '-' || c == '_';
                                                             });
}

// Six of the 22 characters tell links apart in the log without giving a token that opens one. A
// shorter text comes back whole.
std::string SharesShortToken(const std::string &token)
{
    return token.substr(0, 6);
}

void SharesSetClock(std::function<std::int64_t()> now)
{
    g_clock.set(std::move(now));
}
