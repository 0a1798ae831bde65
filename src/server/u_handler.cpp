#include "server/u_handler.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "accounts/u_users.h"
#include "accounts/u_usersessions.h"
#include "chat/u_chat.h"
#include "config/u_data.h"
#include "config/u_log.h"
#include "config/u_text.h"
#include "pages/u_dirlist.h"
#include "pages/u_html.h"
#include "pages/u_sysfileicons.h"
#include "server/u_fileactions.h"
#include "server/u_httptools.h"
#include "server/u_upload.h"
#include "transfers/u_filestream.h"
#include "transfers/u_statistics.h"

namespace
{
    constexpr std::string_view PreviewMarker = "/QUILLFENPREVIEW/"; // between two "/" in the local-style document
    constexpr std::string_view IconPrefix = "/icon-cache/";
    constexpr std::string_view PasswordMask = "********";
    constexpr std::size_t ParamsLineLimit = 128;

    // Everything one request works on; nothing of it outlives the request.
    struct TRequestState
    {
        explicit TRequestState(const TRequest &request);

        const TRequest &request;
        std::string ip;
        std::string document;
        std::int64_t sessionId = 0;
        std::vector<std::string> values; // the session's "name=value" lines: "username" and "password"
        TUserData account;               // the logged-in account's record, or the anonymous visitor
        bool loggedIn = false;
        bool loginAttempt = false;
        bool head = false; // HEAD: the server sends the headers only
    };

    bool IsHead(const TRequest &request)
    {
        return SameTextAscii(request.method, "HEAD");
    }

    TRequestState::TRequestState(const TRequest &request)
        : request(request)
        , ip(request.peer)
        , document(request.document)
        , head(IsHead(request))
    {
        account.nick = "Anonymous"; // until the request is authenticated
    }

    char AsciiLower(const char c)
    {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }

    // Position of `needle` in `text` without regard to ASCII letter case, or npos.
    std::size_t FindNoCase(const std::string_view text, const std::string_view needle)
    {
        if (needle.size() > text.size()) return std::string_view::npos;
        for (std::size_t i = 0; i + needle.size() <= text.size(); ++i)
        {
            bool same = true;
            for (std::size_t j = 0; same && j < needle.size(); ++j)
                same = AsciiLower(text[i + j]) == AsciiLower(needle[j]);
            if (same) return i;
        }
        return std::string_view::npos;
    }

    // A path with a NUL character would reach the system cut short at the NUL: it names nothing.
    bool HasNul(const std::string_view text)
    {
        return text.find('\0') != std::string_view::npos;
    }

    bool StatPath(const std::string &path, struct stat &info)
    {
        return !path.empty() && !HasNul(path) && ::stat(path.c_str(), &info) == 0;
    }

    bool IsFile(const std::string &path)
    {
        struct stat info
        {
        };
        return StatPath(path, info) && S_ISREG(info.st_mode);
    }

    bool IsFolder(const std::string &path)
    {
        struct stat info
        {
        };
        return StatPath(path, info) && S_ISDIR(info.st_mode);
    }

    // --- The session's value list: "name=value" lines, names compared without regard to case. ---

    std::size_t ValueIndex(const std::vector<std::string> &values, const std::string_view name)
    {
        for (std::size_t i = 0; i < values.size(); ++i)
        {
            const std::string_view line = values[i];
            const std::size_t equals = line.find('=');
            if (equals != std::string_view::npos && SameTextAscii(line.substr(0, equals), name)) return i;
        }
        return values.size();
    }

    std::string ValueOf(const std::vector<std::string> &values, const std::string_view name)
    {
        const std::size_t i = ValueIndex(values, name);
        return (i < values.size()) ? values[i].substr(values[i].find('=') + 1) : std::string();
    }

    // Setting an entry to an empty value removes it.
    void SetValue(std::vector<std::string> &values, const std::string &name, const std::string &value)
    {
        const std::size_t i = ValueIndex(values, name);
        if (value.empty())
        {
            if (i < values.size()) values.erase(values.begin() + static_cast<std::ptrdiff_t>(i));
        }
        else if (i < values.size())
            values[i] = name + "=" + value;
        else
            values.push_back(name + "=" + value);
    }

    void RemoveValue(std::vector<std::string> &values, const std::string_view name)
    {
        const std::size_t i = ValueIndex(values, name);
        if (i < values.size()) values.erase(values.begin() + static_cast<std::ptrdiff_t>(i));
    }

    // --- Session lookup and the request's debug lines. ---

    // "CSessionId" as a 64-bit integer; a missing value or one that is not a whole number gives 0,
    // which names no session.
    std::int64_t SessionIdParam(const TRequest &request)
    {
        const std::string text = request.Param("CSessionId");
        std::int64_t id = 0;
        const char *end = text.data() + text.size();
        const auto [last, error] = std::from_chars(text.data(), end, id);
        return (error == std::errc() && last == end) ? id : 0;
    }

    // Every parameter as "name=value^", password values masked; past 128 characters the text is cut
    // to its first 126 characters and "..". Line breaks inside values become "^" too, so one request
    // stays one line of the log. Characters are counted as UTF-8 characters, never cut in half.
    std::string ParamsText(const TNameValues &params)
    {
        std::string text;
        for (const auto &[name, value] : params)
        {
            text += name;
            text += '=';
            if (SameTextAscii(name, "password"))
                text += PasswordMask;
            else
                text += value;
            text += '^';
        }
        std::string flat;
        flat.reserve(text.size());
        std::size_t characters = 0;
        std::size_t cut = std::string::npos; // where the 127th character begins
        for (std::size_t i = 0; i < text.size(); ++i)
        {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue; // CR LF is one break
            const char c = (text[i] == '\r' || text[i] == '\n') ? '^' : text[i];
            if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++characters == ParamsLineLimit - 1)
                cut = flat.size();
            flat += c;
        }
        if (characters > ParamsLineLimit)
        {
            flat.resize(cut);
            flat += "..";
        }
        return flat;
    }

    // --- The two response primitives. ---

    // Pages are sent as UTF-8 with their content type; the statistics count the bytes of the body.
    TReply SendPage(const TRequestState &state, std::string page, const int status = 200)
    {
        if (!state.head) StatsAddBytesWritten(static_cast<std::int64_t>(page.size()));
        return TReply::Html(std::move(page), status);
    }

    // The error page for the request, and its one event line.
    TReply SendErrorPage(const TRequestState &state, const std::string &message, const int status = 200)
    {
        TReply reply =
            SendPage(state, createhtmlerror(message, state.account, state.document, state.sessionId), status);
        // The line names the account copy's address and user as authentication found them: the address
        // of the account's previous request, and nothing at all for a visitor ("> " + message).
        const std::string &user = state.account.user;
        LogQueueAdd(state.account.addr + (user.empty() ? "" : ", " + user) + "> " + message);
        return reply;
    }

    TReply SendLoginPage(const TRequestState &state)
    {
        TReply reply = SendPage(state, createhtmllogin());
        LogQueueAdd(state.ip + "> Login page served.");
        DebugLog(state.ip + ", Login page served.");
        return reply;
    }

    // An in-memory picture (icon or preview), counted at once.
    TReply SendBytes(const TRequestState &state, std::string bytes, std::string contentType)
    {
        if (!state.head) StatsAddBytesWritten(static_cast<std::int64_t>(bytes.size()));
        TReply reply;
        reply.contentType = std::move(contentType);
        reply.body = std::move(bytes);
        return reply;
    }

    // --- "If-Modified-Since" and "Last-Modified". ---

    constexpr std::array<std::string_view, 12> MonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    constexpr std::array<std::string_view, 7> DayNames{"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};

    // Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
    std::int64_t DaysFromCivil(std::int64_t year, const unsigned month, const unsigned day)
    {
        year -= (month <= 2) ? 1 : 0;
        const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
        const auto yoe = static_cast<unsigned>(year - era * 400);
        const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
        const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
    }

    bool IsLeapYear(const int year)
    {
        return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    }

    std::optional<int> Digits(const std::string_view text)
    {
        int value = 0;
        for (const char c : text)
        {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        return value;
    }

    // Reads the date at the fixed places of the RFC 1123 form ("Sun, 06 Nov 1994 08:49:37 GMT"):
    // day, month name, year, hour, minutes and seconds; weekday and zone are not read and the time is
    // UTC. Month names other than "Feb" to "Dec" give January. Anything that does not convert or names
    // no real date or time gives no value (other date forms therefore never match).
    std::optional<std::int64_t> IfModifiedSinceTime(const std::string_view text)
    {
        if (text.size() < 25) return std::nullopt;
        const auto day = Digits(text.substr(5, 2));
        const auto year = Digits(text.substr(12, 4));
        const auto hour = Digits(text.substr(17, 2));
        const auto minute = Digits(text.substr(20, 2));
        const auto second = Digits(text.substr(23, 2));
        if (!day || !year || !hour || !minute || !second) return std::nullopt;
        unsigned month = 1;
        for (unsigned m = 2; m <= 12; ++m)
            if (text.substr(8, 3) == MonthNames[m - 1]) month = m;
        constexpr std::array<int, 12> MonthDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        const int lastDay = MonthDays[month - 1] + ((month == 2 && IsLeapYear(*year)) ? 1 : 0);
        if (*year < 1 || *day < 1 || *day > lastDay || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
        const std::int64_t days = DaysFromCivil(*year, month, static_cast<unsigned>(*day));
        return days * 86400 + *hour * 3600 + *minute * 60 + *second;
    }

    // The HTTP date (RFC 1123, English names whatever the locale) of a Unix time.
    std::string HttpDate(const std::int64_t unixSeconds)
    {
        std::int64_t days = unixSeconds / 86400;
        std::int64_t rest = unixSeconds % 86400;
        if (rest < 0)
        {
            rest += 86400;
            --days;
        }
        // Civil date from days since 1970-01-01.
        const std::int64_t z = days + 719468;
        const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
        const auto doe = static_cast<unsigned>(z - era * 146097);
        const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        const unsigned mp = (5 * doy + 2) / 153;
        const unsigned day = doy - (153 * mp + 2) / 5 + 1;
        const unsigned month = mp < 10 ? mp + 3 : mp - 9;
        const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
        const std::size_t weekday = static_cast<std::size_t>(((days % 7) + 7) % 7);
        const auto two = [](const std::int64_t n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
        std::string year4 = std::to_string(year);
        while (year4.size() < 4)
            year4.insert(0, "0");
        return std::string(DayNames[weekday]) + ", " + two(day) + " " + std::string(MonthNames[month - 1]) + " " +
               year4 + " " + two(rest / 3600) + ":" + two(rest / 60 % 60) + ":" + two(rest % 60) + " GMT";
    }

    // --- Downloads. ---

    // The download as the server reads it: when the whole file has gone out, the served line is
    // queued (unless the file's masks say not to log it) and the bytes are counted; a download that
    // breaks off logs and counts nothing. Releasing it releases the file stream and its transfer row.
    class TServedFile final : public TBodyStream
    {
    public:
        TServedFile(std::unique_ptr<tcustomfilestream> file, std::string servedLine, const bool head)
            : m_file(std::move(file))
            , m_size(m_file->Size())
            , m_servedLine(std::move(servedLine))
            , m_head(head)
        {
        }
        TServedFile(const TServedFile &) = delete;
        TServedFile &operator=(const TServedFile &) = delete;

        ~TServedFile() override
        {
            // A HEAD request sends no body: it is served once its headers are, and sends no bytes.
            if (!m_head && m_sent < m_size) return;
            if (!m_servedLine.empty()) LogQueueAdd(m_servedLine);
            if (!m_head) StatsAddBytesWritten(m_size);
        }

        std::int64_t Size() const override { return m_size; }
        std::size_t Read(char *buffer, const std::size_t count) override
        {
            const std::size_t n = m_file->Read(buffer, count);
            m_sent += static_cast<std::int64_t>(n);
            return n;
        }
        void SetPause(std::function<void(std::chrono::milliseconds)> pause) override
        {
            m_file->SetPause(std::move(pause));
        }
        int SendfileDescriptor() const override { return m_file->SendfileDescriptor(); }
        std::size_t PreferredPiece() const override { return m_file->PreferredPiece(); }
        void Advance(const std::size_t count) override
        {
            m_file->Advance(count);
            m_sent += static_cast<std::int64_t>(count);
        }

    private:
        std::unique_ptr<tcustomfilestream> m_file;
        std::int64_t m_size = 0;
        std::int64_t m_sent = 0;
        std::string m_servedLine; // empty: the file is not logged
        bool m_head = false;
    };

    // The extension of the file name at the end of `path`, from its last dot; empty when it has none.
    std::string Extension(const std::string &path)
    {
        const std::size_t slash = path.rfind('/');
        const std::size_t dot = path.rfind('.');
        if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
        return path.substr(dot);
    }

    TReply SendFile(const TRequestState &state, const std::string &path, const bool iconCacheFile)
    {
        const std::string contentType = SettingsMimeType(Extension(path));
        struct stat info
        {
        };
        const bool known = StatPath(path, info);
        if (!iconCacheFile && known)
        {
            const auto since = IfModifiedSinceTime(state.request.Header("If-Modified-Since"));
            if (since && *since == static_cast<std::int64_t>(info.st_mtime))
            {
                TReply reply;
                reply.status = 304; // no body; nothing logged or counted
                reply.headers.emplace_back("Last-Modified", HttpDate(info.st_mtime));
                return reply;
            }
        }
        if (!iconCacheFile && !SettingsFileAllowed(path))
            return SendErrorPage(state, "Not allowed to download " + state.document);

        // An error opening the file escapes to the server, which answers 500 with its message.
        auto file = std::make_unique<tcustomfilestream>(state.account.user, path, state.account.downloadspeed);
        const std::string &user = state.account.user;
        std::string servedLine;
        if (!SettingsDontLog(path))
            servedLine = state.ip + ", " + user + "> Served " + state.document + " (" + contentType + ").";
        TReply reply;
        reply.contentType = contentType;
        if (known) reply.headers.emplace_back("Last-Modified", HttpDate(info.st_mtime));
        reply.stream = std::make_unique<TServedFile>(std::move(file), std::move(servedLine), state.head);
        return reply;
    }

    // --- Document serving. ---

    TReply ServePreview(const TRequestState &state, const std::string &localDocument)
    {
        if (!state.loggedIn) return SendLoginPage(state);
        const std::string path = localDocument.substr(PreviewMarker.size() - 1); // keeps its own leading "/"
        if (!InsideVirtualDirs(state.account, path) || !IsFile(path))
            return SendErrorPage(state, "File not found " + state.document + ".");
        std::string picture;
        std::string contentType;
        if (FindNoCase(path, ".JPG") != std::string::npos)
        {
            picture = JpegThumbnail(path, SettingsThumbWidth(), SettingsThumbHeight());
            contentType = SettingsMimeType(".jpg");
        }
        else if (FindNoCase(path, ".BMP") != std::string::npos)
        {
            picture = BitmapThumbnail(path, SettingsThumbWidth(), SettingsThumbHeight());
            contentType = SettingsMimeType(".bmp");
        }
        else
            return SendErrorPage(state, "Not able to create preview of " + state.document + ".");
        if (picture.empty()) return SendErrorPage(state, "Exception on creating preview of " + state.document + ".");
        DebugLog(state.ip + ", " + state.account.user + "> Served preview " + path + ".");
        return SendBytes(state, std::move(picture), std::move(contentType));
    }

    TReply ServeDocument(TRequestState &state)
    {
        const std::string &ip = state.ip;
        const std::string &document = state.document;
        const std::string local = DocumentToPath(document);
        DebugLog(ip + ", GET, document: " + local);

        if (local.find(PreviewMarker) != std::string::npos) return ServePreview(state, local);

        // Generated file-type icons, open to visitors; the logo and the folder icon are files instead.
        const std::size_t iconAt = FindNoCase(document, IconPrefix);
        if (iconAt != std::string::npos)
        {
            const std::size_t lastPart = local.find_last_of("/:");
            const std::string_view name = std::string_view(local).substr(lastPart + 1);
            if (name.find("logo") == std::string_view::npos && local.find("FolderExt.bmp") == std::string::npos)
            {
                const std::string iconName = document.substr(iconAt + IconPrefix.size());
                std::string bitmap = FileIconBitmap(iconName);
                DebugLog(ip + ", Icon-cache: " + iconName);
                return SendBytes(state, std::move(bitmap), SettingsMimeType(".bmp"));
            }
        }

        // The local path.
        std::string path;
        bool iconCacheFile = false;
        bool refused = false; // a path that failed its containment test names nothing
        if (iconAt != std::string::npos)
        {
            const std::string folder = GetMainpath() + "icon-cache/";
            path = folder + document.substr(iconAt + IconPrefix.size());
            DebugLog(ip + ", Icon-cache: " + path);
            iconCacheFile = InsideFolder(folder, path);
            refused = !iconCacheFile;
        }
        else if (state.loggedIn)
        {
            if (HasNul(local))
            {
                path = local;
                refused = true;
            }
            else
                path = MapDocument(state.account, local, ip);
        }
        else
            DebugLog(ip + ", Anonymous file/folder: " + local);

        if (!refused && IsFile(path) && (state.loggedIn || iconCacheFile))
        {
            if (!iconCacheFile && !InsideVirtualDirs(state.account, path))
                return SendErrorPage(state, "File not found " + document, 404);
            return SendFile(state, path, iconCacheFile);
        }

        if (!state.loggedIn) return SendLoginPage(state);

        // Forms and listings.
        const std::string act = state.request.Param("act");
        const std::string who = ip + ", " + state.account.user + "> ";
        if (act == "UPLOAD" && state.account.allow_upload)
        {
            // The hidden folder field goes back to the file system as the listing wrote it: no second decoding.
            state.account.curr = state.request.Param("curr");
            TReply reply = SendPage(state, createhtmlupload(state.account, document, state.sessionId));
            LogQueueAdd(who + "Upload form served.");
            return reply;
        }
        if (act == "MKDIR" && state.account.allow_makedirectory)
        {
            state.account.curr = state.request.Param("curr");
            TReply reply = SendPage(state, createhtmlmakedir(state.account, document, state.sessionId));
            LogQueueAdd(who + "Make directory form served.");
            return reply;
        }
        if (!path.empty() && (refused || iconCacheFile || !IsFolder(RemoveTrailingSlash(path)) ||
                              !InsideVirtualDirs(state.account, path)))
            return SendErrorPage(state, "File not found " + document, 404);
        TReply reply =
            SendPage(state, createhtmlbrowse(state.account, state.sessionId, document, path, std::string(IconPrefix)));
        LogQueueAdd(who + "Browse " + document + ".");
        return reply;
    }

    // --- Login, logout and authentication. ---

    void LoginOrLogout(TRequestState &state)
    {
        const TRequest &request = state.request;
        if (!request.HasParam("username")) return;
        const std::string user = request.Param("username");
        if (user == "Anonymous")
        {
            RemoveValue(state.values, "username");
            RemoveValue(state.values, "password");
            SessionRemove(state.sessionId);
            LogQueueAdd(state.ip + "> Logged out.");
            return;
        }
        const std::string password = request.Param("password");
        if (user.empty() && password.empty()) return;
        state.loginAttempt = true;
        if (ValueIndex(state.values, "username") == state.values.size())
        {
            state.values.push_back("username=" + user);
            state.values.push_back("password=" + password);
        }
        else
        {
            SetValue(state.values, "username", user);
            SetValue(state.values, "password", password);
        }
        LogQueueAdd(state.ip + "> Trying to log in as " + ValueOf(state.values, "username") + "..");
    }

    void Authenticate(TRequestState &state)
    {
        const std::string user = ValueOf(state.values, "username");
        const std::string password = ValueOf(state.values, "password");
        TUserData account;
        if (!user.empty()) account = UsersGetByLogin(user, password);
        // The record must still be the live account (not removed or changed since the check).
        if (account.user.empty() || UsersLogin(user, account.pass) < 0)
        {
            state.account = TUserData{};
            state.account.nick = "Anonymous";
            if (state.loginAttempt)
            {
                SessionRemove(state.sessionId);
                state.sessionId = -1;
                LogQueueAdd(state.ip + "> Failed to log in.");
                DebugLog(state.ip + ", Failed to log in.");
            }
            return;
        }
        state.loggedIn = true;
        state.account = account;
        UsersTouch(user, account.pass, state.ip, UrlDecode(state.document), "");
        if (state.loginAttempt)
        {
            state.sessionId = SessionOpen(user);
            SessionSetList(state.sessionId, state.values);
            ChatActiveUserAdd(user);
            LogQueueAdd(state.ip + "> Logged in as " + user + " (\"" + account.nick + "\").");
            DebugLog(state.ip + ", Logged in as " + user);
            DebugLog(state.ip + ", CSessionId: " + std::to_string(state.sessionId));
        }
    }
} // namespace

TReply HandleRequest(const TRequest &request)
{
    TRequestState state{request};

    // Session lookup: a known identifier brings back the session's values and marks it used.
    state.sessionId = SessionIdParam(request);
    const std::string sessionUser = SessionUser(state.sessionId);
    if (!sessionUser.empty())
    {
        state.sessionId = SessionOpen(sessionUser);
        SessionGetList(state.sessionId, state.values);
    }

    // The word "GET" stands in both lines whatever the method.
    DebugLog(state.ip + ", GET, request: " + state.document);
    DebugLog(state.ip + ", GET, params: " + ParamsText(request.params));

    LoginOrLogout(state);
    Authenticate(state);

    // A visitor never reaches the file actions or the upload receiver.
    if (state.loggedIn)
    {
        if (const auto error = FileAction(request, state.account, state.ip)) return SendErrorPage(state, *error);
        if (!request.bodyFile.empty())
        {
            DebugLog("multipart/form-data posted");
            std::string name;
            if (ReceiveUpload(request, state.account, state.ip, name) <= 0)
                return SendErrorPage(state, "Failed to upload " + name + ".");
        }
    }
    return ServeDocument(state);
}
