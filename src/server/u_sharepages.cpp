#include "server/u_sharepages.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sodium.h>

#include "accounts/u_passwords.h"
#include "accounts/u_sharelinks.h"
#include "accounts/u_users.h"
#include "config/u_data.h"
#include "config/u_file.h"
#include "config/u_log.h"
#include "config/u_text.h"
#include "pages/u_dirlist.h"
#include "pages/u_foldercache.h"
#include "pages/u_sharehtml.h"
#include "server/u_fileanswer.h"
#include "server/u_httptools.h"
#include "server/u_loginthrottle.h"
#include "transfers/u_statistics.h"

namespace
{
    constexpr std::string_view LinkPrefix = "/s/";
    constexpr std::string_view CookieName = "qfshare";
    constexpr std::chrono::hours CookieLife{12};
    constexpr std::size_t CookiesKept = 4096; // the oldest go first
    constexpr std::int32_t MaxDays = 36500;
    constexpr std::int32_t MaxDownloads = 1'000'000;

    // --- The visitors' password cookies: random values, each good for one link. ---

    struct ShareCookie
    {
        std::string token;
        std::chrono::steady_clock::time_point made;
    };
    struct ShareCookies
    {
        std::mutex lock; // a leaf
        std::unordered_map<std::string, ShareCookie> items;
        std::deque<std::string> order; // oldest first
    };
    ShareCookies &cookies()
    {
        static ShareCookies table;
        return table;
    }

    std::string newCookie(const std::string &token)
    {
        unsigned char bits[16];
        randombytes_buf(bits, sizeof bits);
        char text[sodium_base64_ENCODED_LEN(sizeof bits, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
        sodium_bin2base64(text, sizeof text, bits, sizeof bits, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
        ShareCookies &table = cookies();
        const std::scoped_lock lock{table.lock};
        while (table.order.size() >= CookiesKept)
        {
            table.items.erase(table.order.front());
            table.order.pop_front();
        }
        table.items[text] = ShareCookie{token, std::chrono::steady_clock::now()};
        table.order.emplace_back(text);
        return text;
    }

    bool cookieOpens(const std::string &value, const std::string &token)
    {
        ShareCookies &table = cookies();
        const std::scoped_lock lock{table.lock};
        const auto found = table.items.find(value);
        return found != table.items.end() && found->second.token == token &&
               std::chrono::steady_clock::now() - found->second.made < CookieLife;
    }

    // Whether one of the request's "qfshare" cookies opens the link.
    bool hasOpeningCookie(const TRequest &request, const std::string &token)
    {
        for (const auto &[name, value] : request.headers)
        {
            if (!SameTextAscii(name, "Cookie")) continue;
            std::string_view rest = value;
            while (!rest.empty())
            {
                const std::size_t end = std::min(rest.find(';'), rest.size());
                std::string_view pair = rest.substr(0, end);
                rest.remove_prefix(std::min(end + 1, rest.size()));
                while (!pair.empty() && pair.front() == ' ')
                    pair.remove_prefix(1);
                const std::size_t equals = pair.find('=');
                if (equals == std::string_view::npos || pair.substr(0, equals) != CookieName) continue;
                if (cookieOpens(std::string(pair.substr(equals + 1)), token)) return true;
            }
        }
        return false;
    }

    // --- Where a link may lead. ---

    // The real location of `path` (symbolic links resolved) lies inside the real location of one of
    // the account's virtual directories.
    bool realInsideShares(const TUserData &account, const std::string &path)
    {
        const std::string real = RealPath(path);
        if (real.empty()) return false;
        for (const std::string &entry : SplitList(account.virtualdir))
        {
            const std::size_t equals = entry.find('=');
            if (equals == std::string::npos) continue;
            const std::string folder = RealPath(entry.substr(equals + 1));
            if (!folder.empty() && InsideFolder(folder, real)) return true;
        }
        return false;
    }

    bool hiddenName(const std::string &path)
    {
        const std::string name = RemoveTrailingSlash(path);
        const std::size_t slash = name.rfind('/');
        return name.size() > slash + 1 && name[slash + 1] == '.';
    }

    // The DEL rules for a path an account may share (a "." or ".." segment, a path outside its
    // shares or in the data folder, a symbolic link out of them), plus: it exists, its name is not
    // hidden and a file passes the file filter.
    bool mayShare(const TUserData &account, const std::string &path)
    {
        if (!account.allow_share || path.find('\0') != std::string::npos) return false;
        if (!InsideVirtualDirs(account, path) || !realInsideShares(account, path) || hiddenName(path)) return false;
        if (IsFolder(path)) return true;
        return IsFile(path) && SettingsFileAllowed(path);
    }

    // The account that made the link, when it still may share what the link names; nullopt also
    // for a link made by the owner (`owner` tells that case apart).
    std::optional<TUserData> accountNamed(const std::string &user)
    {
        for (std::int32_t i = 0, count = UsersCount(); i < count; ++i)
        {
            TUserData account = UsersGet(i);
            if (account.user == user) return account;
        }
        return std::nullopt;
    }

    // Whether the link may still be served: its maker still has the share right and the path in
    // its shares (the owner's links: anywhere but the data folder).
    bool linkStillAllowed(const TShareLink &link, std::optional<TUserData> &maker)
    {
        if (link.user.empty()) return !InsideDataFolder(link.path) && !RealPath(link.path).empty();
        maker = accountNamed(link.user);
        return maker && maker->allow_share && InsideVirtualDirs(*maker, link.path) &&
               realInsideShares(*maker, link.path);
    }

    // --- Answers to a visitor. ---

    TReply visitorPage(const TRequest &request, std::string page, const int status = 200)
    {
        if (!SameTextAscii(request.method, "HEAD")) StatsAddBytesWritten(static_cast<std::int64_t>(page.size()));
        TReply reply = TReply::Html(std::move(page), status);
        reply.headers.emplace_back("X-Frame-Options", "DENY");
        reply.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
        return reply;
    }

    TReply gone(const TRequest &request)
    {
        return visitorPage(request, createhtmlsharegone(), 404);
    }

    // The path below a folder link as its segments; false for an empty name, "." or "..", a hidden
    // name or a NUL.
    bool segmentsBelow(const std::string_view rest, std::vector<std::string> &segments)
    {
        segments.clear();
        std::size_t start = 0;
        while (start < rest.size())
        {
            std::size_t end = rest.find('/', start);
            if (end == std::string_view::npos) end = rest.size();
            const std::string_view segment = rest.substr(start, end - start);
            start = end + 1;
            if (segment.empty()) continue; // "//" and a trailing "/"
            if (segment.front() == '.' || segment.find('\0') != std::string_view::npos) return false;
            segments.emplace_back(segment);
        }
        return true;
    }

    std::string joined(const std::vector<std::string> &segments)
    {
        std::string path;
        for (const std::string &segment : segments)
            path += (path.empty() ? "" : "/") + segment;
        return path;
    }

    // One file under a link, sent as a download is; it counts once it went out to its last byte.
    TReply shareDownload(const TRequest &request, const TShareLink &link, const std::optional<TUserData> &maker,
                         const std::string &path, const std::string &below)
    {
        const std::string shortToken = SharesShortToken(link.token);
        DownloadOrder order;
        order.path = path;
        order.rowUser = "share " + shortToken;
        order.speed = maker ? maker->downloadspeed : 0; // the owner's links: no limit
        if (!SettingsDontLog(path)) order.servedLine = request.peer + ", share " + shortToken + "> Served " + below;
        order.delivered = [token = link.token] { SharesCountDownload(token); };
        return FileAnswer(request, std::move(order));
    }

    TReply passwordAnswer(const TRequest &request, const std::string &token, const std::string &who)
    {
        const std::string address = std::string(LinkPrefix) + token;
        if (!SameTextAscii(request.method, "POST") || !request.HasParam("password"))
            return visitorPage(request, createhtmlsharepassword(address, false));
        // Failures count per address and link; the key stays in memory only.
        const std::string key = request.peer + " share " + token;
        if (LoginThrottled(key))
        {
            DebugLog(who + ", too many wrong passwords.");
            return visitorPage(request, createhtmlsharepassword(address, true));
        }
        const TLoginCheckSlot slot;
        if (!slot.granted())
        {
            DebugLog(who + ", Server busy, try again.");
            TReply reply = TReply::Text(503, "Server busy, try again.");
            reply.headers.emplace_back("Retry-After", "5");
            return reply;
        }
        if (!SharesCheckPassword(token, request.Param("password")))
        {
            LoginFailed(key);
            DebugLog(who + ", wrong password.");
            return visitorPage(request, createhtmlsharepassword(address, true));
        }
        DebugLog(who + ", password accepted.");
        TReply reply;
        reply.status = 303;
        reply.headers.emplace_back("Location", address);
        reply.headers.emplace_back("Set-Cookie", std::string(CookieName) + "=" + newCookie(token) +
                                                     "; Path=" + address + "; HttpOnly; SameSite=Strict" +
                                                     (SettingsHttps() ? "; Secure" : ""));
        return reply;
    }

    // --- An account's actions. ---

    // A whole number from 0 to `most`; empty gives `preset`.
    std::optional<std::int32_t> numberParam(const TRequest &request, const std::string_view name,
                                            const std::int32_t preset, const std::int32_t most)
    {
        std::string text = request.Param(name);
        text.erase(0, text.find_first_not_of(' '));
        text.erase(text.find_last_not_of(' ') + 1);
        if (text.empty()) return preset;
        std::int32_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > most) return std::nullopt;
        return value;
    }

    // The request's Host as a link may carry it: a name or address with an optional port.
    bool plainHost(const std::string &host)
    {
        return !host.empty() && host.size() <= 255 &&
               std::ranges::all_of(host,
                                   [](const char c)
                                   {
                                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                              (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' || c == '[' ||
                                              c == ']';
                                   });
    }
} // namespace

std::optional<TReply> ServeShareLink(const TRequest &request)
{
    const std::string &document = request.document;
    if (!document.starts_with(LinkPrefix)) return std::nullopt;
    const std::size_t tokenEnd = std::min(document.find('/', LinkPrefix.size()), document.size());
    const std::string token = document.substr(LinkPrefix.size(), tokenEnd - LinkPrefix.size());
    if (!SharesIsToken(token)) return std::nullopt; // another folder named "s"
    const std::string rest = document.substr(tokenEnd);
    const std::string shortToken = SharesShortToken(token);
    const std::string who = request.peer + ", share " + shortToken;
    DebugLog(who + ", document: " + rest);

    const std::optional<TShareLink> link = SharesFind(token);
    std::optional<TUserData> maker;
    if (!link || !linkStillAllowed(*link, maker)) return gone(request);
    if (!link->passwordHash.empty() && !hasOpeningCookie(request, token)) return passwordAnswer(request, token, who);

    const std::string address = std::string(LinkPrefix) + token;
    if (!link->path.ends_with('/'))
    {
        // A file link: its page, and the file at "/s/" + token + "/" + name.
        const std::size_t slash = link->path.rfind('/');
        const std::string name = link->path.substr(slash + 1);
        if (!IsFile(link->path) || !SettingsFileAllowed(link->path)) return gone(request);
        if (rest.empty() || rest == "/")
        {
            FolderEntry entry;
            LookUpEntry(link->path, entry);
            return visitorPage(request, createhtmlsharefile(name, address + "/" + name, entry.size));
        }
        if (rest != "/" + name) return gone(request);
        return shareDownload(request, *link, maker, link->path, rest);
    }

    // A folder link: hidden names, "." and ".." are refused, and so is every path whose real
    // location leaves the shared folder.
    std::vector<std::string> segments;
    if (!segmentsBelow(rest, segments)) return gone(request);
    const std::string below = joined(segments);
    const std::string path = link->path + below;
    const std::string real = RealPath(path);
    const std::string top = RealPath(link->path);
    if (real.empty() || top.empty() || !InsideFolder(top, real) || InsideDataFolder(path)) return gone(request);
    if (IsFolder(path))
    {
        const std::string name = RemoveTrailingSlash(link->path).substr(RemoveTrailingSlash(link->path).rfind('/') + 1);
        const std::string shown = "/" + name + (below.empty() ? "" : "/" + below) + "/";
        return visitorPage(
            request, createhtmlsharefolder(name, shown, address + "/" + below, path, segments.empty(), "/icon-cache/"));
    }
    if (!IsFile(path) || !SettingsFileAllowed(path)) return gone(request);
    return shareDownload(request, *link, maker, path, "/" + below);
}

std::optional<ShareAnswer> ShareAction(const TRequest &request, const TUserData &account, const std::int64_t sessionId,
                                       const std::string &ip)
{
    const std::string act = request.Param("act");
    if (act != "SHARE" && act != "MKSHARE") return std::nullopt;
    // The hidden field reaches the file system exactly as the listing wrote it.
    const std::string filename = request.Param("filename");
    if (!mayShare(account, filename)) return ShareAnswer{{}, "Not allowed to share " + filename + "."};
    if (act == "SHARE") return ShareAnswer{createhtmlshare(account, request.document, sessionId, filename), {}};

    const auto days = numberParam(request, "expires", 7, MaxDays);
    const auto downloads = numberParam(request, "maxdownloads", 0, MaxDownloads);
    if (!days || !downloads) return ShareAnswer{{}, "Not a valid number of days or downloads."};
    const std::string host = request.Header("Host");
    if (!plainHost(host)) return ShareAnswer{{}, "Not a valid Host header."};
    const std::string path = IsFolder(filename) ? AddTrailingSlash(filename) : filename;
    const TShareLink link = SharesAdd(path, account.user, *days, request.Param("password"), *downloads,
                                      std::string(SettingsHttps() ? "https" : "http") + "://" + host);
    LogQueueAdd(ip + ", " + account.user + "> Shared " + filename + ".");
    return ShareAnswer{createhtmlsharelink(account, request.document, sessionId, filename, link.address), {}};
}

void ShareCookiesClear()
{
    ShareCookies &table = cookies();
    const std::scoped_lock lock{table.lock};
    table.items.clear();
    table.order.clear();
}
