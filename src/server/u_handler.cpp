#include "server/u_handler.h"

#include <cstddef>
#include <cstdint>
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
#include "config/u_file.h"
#include "config/u_log.h"
#include "config/u_text.h"
#include "pages/u_dirlist.h"
#include "pages/u_html.h"
#include "server/u_fileactions.h"
#include "server/u_handlerfiles.h"
#include "server/u_httptools.h"
#include "server/u_loginthrottle.h"
#include "server/u_requeststate.h"
#include "server/u_resumable.h"
#include "server/u_sharepages.h"
#include "server/u_upload.h"
#include "server/u_zipdownload.h"
#include "transfers/u_statistics.h"

namespace
{
    using handler::FindNoCase;
    using handler::HasNul;
    using handler::IconCaching;
    using handler::IconPrefix;
    using handler::PreviewMarker;
    using handler::RequestState;
    using handler::SendErrorPage;
    using handler::SendFile;
    using handler::SendLoginPage;
    using handler::SendPage;
    using handler::ServeIcon;
    using handler::ServePreview;
    using handler::ServeUploadScript;

    constexpr std::string_view PasswordMask = "********";
    constexpr std::size_t ParamsLineLimit = 128;

    // --- The session's value list: "name=value" lines, names compared without regard to case. ---

    std::size_t valueIndex(const std::vector<std::string> &values, const std::string_view name)
    {
        for (std::size_t i = 0; i < values.size(); ++i)
        {
            const std::string_view line = values[i];
            const std::size_t equals = line.find('=');
            if (equals != std::string_view::npos && SameTextAscii(line.substr(0, equals), name)) return i;
        }
        return values.size();
    }

    std::string valueOf(const std::vector<std::string> &values, const std::string_view name)
    {
        const std::size_t i = valueIndex(values, name);
        return (i < values.size()) ? values[i].substr(values[i].find('=') + 1) : std::string();
    }

    // Setting an entry to an empty value removes it.
    void setValue(std::vector<std::string> &values, const std::string &name, const std::string &value)
    {
        const std::size_t i = valueIndex(values, name);
        if (value.empty())
        {
            if (i < values.size()) values.erase(values.begin() + static_cast<std::ptrdiff_t>(i));
        }
        else if (i < values.size())
            values[i] = name + "=" + value;
        else
            values.push_back(name + "=" + value);
    }

    void removeValue(std::vector<std::string> &values, const std::string_view name)
    {
        const std::size_t i = valueIndex(values, name);
        if (i < values.size()) values.erase(values.begin() + static_cast<std::ptrdiff_t>(i));
    }

    // --- Session lookup and the request's debug lines. ---

    // "CSessionId" as a 64-bit integer; a missing value or one that is not a whole number gives 0,
    // which names no session.
    std::int64_t sessionIdParam(const TRequest &request)
    {
        return SessionIdFromText(request.Param("CSessionId"));
    }

    // Every parameter as "name=value^", password values masked and session identifiers cut to their
    // first digits; past 128 characters the text is cut to its first 126 characters and "..". Line
    // breaks inside values become "^" too, so one request stays one line of the log. Characters are
    // counted as UTF-8 characters, never cut in half.
    std::string paramsText(const NameValues &params)
    {
        std::string text;
        for (const auto &[name, value] : params)
        {
            text += name;
            text += '=';
            if (SameTextAscii(name, "password"))
                text += PasswordMask;
            else if (SameTextAscii(name, "CSessionId"))
                text += SessionIdText(value);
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

    // --- Document serving. ---

    // Where a document leads on disk.
    struct ResolvedPath
    {
        std::string path;           // empty for visitors and for the root of the virtual folders
        bool iconCacheFile = false; // a file of the icon cache, open to visitors
        bool refused = false;       // a path that failed its containment test names nothing
    };

    ResolvedPath ResolvePath(RequestState &state, const std::string &local, const std::size_t iconAt)
    {
        ResolvedPath resolved;
        if (iconAt != std::string::npos)
        {
            const std::string folder = GetMainpath() + "icon-cache/";
            resolved.path = folder + state.document.substr(iconAt + IconPrefix.size());
            DebugLog(state.ip + ", Icon-cache: " + resolved.path);
            resolved.iconCacheFile = !HasDotSegment(resolved.path) && InsideFolder(folder, resolved.path);
            resolved.refused = !resolved.iconCacheFile;
        }
        else if (state.loggedIn)
        {
            if (HasNul(local) || HasDotSegment(local))
            {
                resolved.path = local;
                resolved.refused = true;
            }
            else
                resolved.path = MapDocument(state.account, local, state.ip);
        }
        else
            DebugLog(state.ip + ", Anonymous file/folder: " + local);
        return resolved;
    }

    // The folder the request acts in becomes the account's current folder, in the table and in the
    // copy this request's page is built from; the same folder again leaves the table alone.
    void RecordCurrentFolder(RequestState &state, const std::string &folder)
    {
        if (folder.empty() || state.account.curr == folder) return;
        UsersTouch(state.account.user, state.account.pass, state.ip, "", folder);
        state.account.curr = folder;
    }

    // The upload and make-directory forms, for accounts with the right; no reply for other requests.
    std::optional<TReply> ServeForm(RequestState &state)
    {
        const std::string act = state.request.Param("act");
        const std::string who = state.ip + ", " + state.account.user + "> ";
        if (act == "UPLOAD" && state.account.allow_upload)
        {
            // The hidden folder field goes back to the file system as the listing wrote it: no second decoding.
            state.account.curr = state.request.Param("curr");
            TReply reply = SendPage(state, createhtmlupload(state.account, state.document, state.sessionId));
            LogQueueAdd(who + "Upload form served.");
            return reply;
        }
        if (act == "MKDIR" && state.account.allow_makedirectory)
        {
            state.account.curr = state.request.Param("curr");
            TReply reply = SendPage(state, createhtmlmakedir(state.account, state.document, state.sessionId));
            LogQueueAdd(who + "Make directory form served.");
            return reply;
        }
        return std::nullopt;
    }

    // The listing of a folder (the virtual folders for an empty path).
    TReply ServeListing(RequestState &state, const ResolvedPath &resolved)
    {
        const std::string &path = resolved.path;
        if (!path.empty() && (resolved.refused || resolved.iconCacheFile || !IsFolder(RemoveTrailingSlash(path)) ||
                              !InsideVirtualDirs(state.account, path)))
            return SendErrorPage(state, "File not found " + state.document, 404);
        TReply reply = SendPage(
            state, createhtmlbrowse(state.account, state.sessionId, state.document, path, std::string(IconPrefix)));
        LogQueueAdd(state.ip + ", " + state.account.user + "> Browse " + state.document + ".");
        return reply;
    }

    // GET folder + "?act=ZIP": the folder as one ZIP archive. No reply for other requests, nor for a
    // path the listing refuses (it answers those).
    std::optional<TReply> ServeZip(RequestState &state, const ResolvedPath &resolved)
    {
        const std::string &path = resolved.path;
        if (state.request.Param("act") != "ZIP" || (!SameTextAscii(state.request.method, "GET") && !state.head) ||
            path.empty() || resolved.refused || resolved.iconCacheFile || !IsFolder(RemoveTrailingSlash(path)) ||
            !InsideVirtualDirs(state.account, path))
            return std::nullopt;
        if (auto zip = ZipDownload(state.account, state.ip, state.document, path, state.head)) return zip;
        return SendErrorPage(state, "File not found " + state.document, 404); // its real location is outside
    }

    TReply ServeDocument(RequestState &state)
    {
        const std::string local = DocumentToPath(state.document);
        DebugLog(state.ip + ", GET, document: " + local);
        if (local.find(PreviewMarker) != std::string::npos) return ServePreview(state, local);

        if (auto script = ServeUploadScript(state)) return std::move(*script);
        const std::size_t iconAt = FindNoCase(state.document, IconPrefix);
        if (auto icon = ServeIcon(state, local, iconAt)) return std::move(*icon);

        const ResolvedPath resolved = ResolvePath(state, local, iconAt);
        if (state.loggedIn && iconAt == std::string::npos)
            RecordCurrentFolder(state, RequestFolder(state.account, local));
        if (!resolved.refused && IsFile(resolved.path) && (state.loggedIn || resolved.iconCacheFile))
        {
            if (!resolved.iconCacheFile && !InsideVirtualDirs(state.account, resolved.path))
                return SendErrorPage(state, "File not found " + state.document, 404);
            TReply reply = SendFile(state, resolved.path, resolved.iconCacheFile);
            if (resolved.iconCacheFile) reply.headers.emplace_back("Cache-Control", IconCaching); // folder icon, logo
            return reply;
        }
        if (!state.loggedIn) return SendLoginPage(state);
        if (auto zip = ServeZip(state, resolved)) return std::move(*zip);
        if (auto form = ServeForm(state)) return std::move(*form);
        return ServeListing(state, resolved);
    }

    // --- Login, logout and authentication. ---

    void LoginOrLogout(RequestState &state)
    {
        const TRequest &request = state.request;
        if (!request.HasParam("username")) return;
        const std::string user = request.Param("username");
        if (user == "Anonymous")
        {
            removeValue(state.values, "username");
            removeValue(state.values, "password");
            SessionRemove(state.sessionId);
            LogQueueAdd(state.ip + "> Logged out.");
            return;
        }
        const std::string password = request.Param("password");
        if (user.empty() && password.empty()) return;
        if (LoginThrottled(state.ip))
        {
            state.throttled = true;
            DebugLog("Too many failed logins from " + state.ip);
            return;
        }
        state.loginAttempt = true;
        if (valueIndex(state.values, "username") == state.values.size())
        {
            state.values.push_back("username=" + user);
            state.values.push_back("password=" + password);
        }
        else
        {
            setValue(state.values, "username", user);
            setValue(state.values, "password", password);
        }
        LogQueueAdd(state.ip + "> Trying to log in as " + valueOf(state.values, "username") + "..");
    }

    void Authenticate(RequestState &state)
    {
        const std::string user = valueOf(state.values, "username");
        const std::string password = valueOf(state.values, "password");
        TUserData account;
        if (!user.empty())
        {
            const TLoginCheck check = UsersCheckLogin(user, password);
            if (check.busy)
            {
                // Too many logins being checked: answered at once, so the process never stalls.
                state.busy = true;
                DebugLog(state.ip + ", Server busy, try again.");
                return;
            }
            account = check.account;
        }
        // The record must still be the live account (not removed or changed since the check).
        if (account.user.empty() || UsersLogin(user, account.pass) < 0)
        {
            state.account = TUserData{};
            state.account.nick = "Anonymous";
            if (state.loginAttempt)
            {
                SessionRemove(state.sessionId);
                state.sessionId = -1;
                LoginFailed(state.ip);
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
            DebugLog(state.ip + ", CSessionId: " + SessionIdText(state.sessionId));
        }
    }
} // namespace

bool AnsweredAtOnce(const TRequest &request)
{
    if (!SameTextAscii(request.method, "GET") && !SameTextAscii(request.method, "HEAD")) return false;
    return request.document == "/" && request.params.empty() && request.bodyFile.empty() && !request.bodyTarget;
}

TReply HandleRequest(const TRequest &request)
{
    // Share links are for visitors and never reach the session, the login or the request's debug
    // lines (the token would stand in them).
    if (auto shared = ServeShareLink(request)) return std::move(*shared);

    // The pages know GET, HEAD and POST; other methods serve only the routes that name them.
    const bool resumable = IsResumableDocument(request.document);
    if (!SameTextAscii(request.method, "GET") && !SameTextAscii(request.method, "HEAD") &&
        !SameTextAscii(request.method, "POST") && !resumable)
        return TReply::Text(501, "Not Implemented");

    RequestState state{request};

    // Session lookup: a known identifier brings back the session's values and marks it used.
    state.sessionId = sessionIdParam(request);
    const std::string sessionUser = SessionUser(state.sessionId);
    if (!sessionUser.empty())
    {
        state.sessionId = SessionOpen(sessionUser);
        SessionGetList(state.sessionId, state.values);
    }

    // The word "GET" stands in both lines whatever the method.
    DebugLog(state.ip + ", GET, request: " + state.document);
    DebugLog(state.ip + ", GET, params: " + paramsText(request.params));

    LoginOrLogout(state);
    // Too many failed logins from this address: the attempt is answered without checking it.
    if (state.throttled) return SendLoginPage(state);
    Authenticate(state);
    if (state.busy) return SendLoginPage(state);
    if (resumable) return HandleResumable(request, state.account, state.loggedIn, state.ip);

    // A visitor never reaches the file actions or the upload receiver.
    if (state.loggedIn)
    {
        if (auto share = ShareAction(request, state.account, state.sessionId, state.ip))
            return share->error.empty() ? SendPage(state, std::move(share->page)) : SendErrorPage(state, share->error);
        if (const auto error = FileAction(request, state.account, state.ip)) return SendErrorPage(state, *error);
        if (!request.bodyFile.empty() || request.bodyTarget)
        {
            DebugLog("multipart/form-data posted");
            // The statistics count what was received, whatever becomes of it.
            struct stat body
            {
            };
            if (request.bodyTarget)
                StatsAddBytesRead(request.bodySize);
            else if (::stat(request.bodyFile.c_str(), &body) == 0)
                StatsAddBytesRead(static_cast<std::int64_t>(body.st_size));
            std::string name;
            // Saved into the folder the upload was posted to (two tabs may show two folders), and
            // nowhere at all when that address names no folder of the account.
            const std::string folder = RequestFolder(state.account, DocumentToPath(state.document));
            if (ReceiveUpload(request, state.account, folder, state.ip, name) <= 0)
                return SendErrorPage(state, "Failed to upload " + name + ".");
        }
    }
    return ServeDocument(state);
}
