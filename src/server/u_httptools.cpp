/*
 * Decodes request texts and ties a request's document to a local path the account may use.
 * MapDocument and RequestFolder both resolve the document through the accounts code; MapDocument
 * logs and returns the result, while RequestFolder passes it on to InsideVirtualDirs, which
 * compares it with the account's shares and then rules out the data folder. These containment
 * tests rest on NormalizePath and InsideFolder, which work on text alone; isFolder and
 * realLocation ask the file system. Nothing is cached here, so an answer holds for the disk as it
 * was at that moment.
 */
#include "server/u_httptools.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>

#include "accounts/u_users.h"
#include "config/u_data.h"
#include "config/u_log.h"
#include "config/u_text.h"

namespace
{
    int hexValue(const char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // `from` must not be empty: find would then match at every position and the loop would never
    // end.
    void replaceAll(std::string &text, const std::string &from, const std::string &to)
    {
        std::size_t pos = 0;
        while ((pos = text.find(from, pos)) != std::string::npos)
        {
            text.replace(pos, from.size(), to);
            // Steps over the inserted text, so that "%2525" becomes "%25" and is not matched
            // again.
            pos += to.size();
        }
    }
} // namespace

std::string UrlDecode(const std::string_view text)
{
    std::string s(text);
    for (char &c : s)
    {
        // Has to come before the escapes, or a plus decoded from "%2B" would turn into a blank:
        // "a%2Bb+c" gives "a+b c".
        if (c == '+') c = ' ';
    }
    std::size_t i = s.find('%');
    while (i != std::string::npos)
    {
        // Both digits must be there: in "50%4" the sign is at 2 and the size is 4, so the text
        // stays as it is.
        if (i + 2 < s.size())
        {
            const int high = hexValue(s[i + 1]);
            const int low = hexValue(s[i + 2]);
            if (high >= 0 && low >= 0)
            {
                const std::string escape = s.substr(i, 3);
                replaceAll(s, escape, std::string(1, static_cast<char>(high * 16 + low)));
            }
        }
        if (i + 1 >= s.size()) break;
        i = s.find('%', i + 1);
    }
    return s;
}

std::string DocumentToPath(const std::string_view document)
{
    return CollapseSlashes("/" + std::string(document));
}

// "/a/./b/../c" gives a, c. After false `segments` is empty: it is cleared first, and ".." fails
// only when nothing is left to remove.
bool NormalizePath(const std::string_view path, std::vector<std::string> &segments)
{
    segments.clear();
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 1;
    while (start <= path.size())
    {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(start, end - start);
        if (segment == "..")
        {
            if (segments.empty()) return false;
            segments.pop_back();
        }
        else if (!segment.empty() && segment != ".")
        {
            segments.emplace_back(segment);
        }
        start = end + 1;
    }
    return true;
}

bool HasDotSegment(const std::string_view path)
{
    std::size_t start = 0;
    while (start <= path.size())
    {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(start, end - start);
        // Whole segments are compared, so names such as "..." or ".profile" pass.
        if (segment == "." || segment == "..") return true;
        start = end + 1;
    }
    return false;
}

// Comparing segments keeps "/srv/ab" out of "/srv/a", which a plain prefix test would let in. The
// folder "/" has no segments and so holds every path that normalises.
bool InsideFolder(const std::string_view folder, const std::string_view path)
{
    std::vector<std::string> folderSegments;
    std::vector<std::string> pathSegments;
    if (!NormalizePath(folder, folderSegments) || !NormalizePath(path, pathSegments)) return false;
    if (pathSegments.size() < folderSegments.size()) return false;
    for (std::size_t i = 0; i < folderSegments.size(); ++i)
    {
        if (pathSegments[i] != folderSegments[i]) return false;
    }
    return true;
}

namespace
{
    bool isFolder(const std::string &path)
    {
        struct stat info
        {
        };
        // c_str() ends at the first NUL, so without that test stat would look at a shorter path
        // than the one given. stat follows symbolic links: a link to a folder counts as one.
        return !path.empty() && path.find('\0') == std::string::npos && ::stat(path.c_str(), &info) == 0 &&
               S_ISDIR(info.st_mode);
    }

    // The real location of a path that may not exist yet: its deepest existing ancestor with the
    // symbolic links resolved, followed by the rest. Empty when not even "/" resolves.
    std::string realLocation(std::string path)
    {
        std::string rest;
        while (true)
        {
            // With "/data/link" leading to "/srv", "/data/link/new/x" fails twice, moving "x" and
            // then "new" into `rest`; "/data/link/" then resolves and the result is "/srv/new/x".
            // realpath allocates its result, hence the copy and the free.
            if (char *real = ::realpath(path.c_str(), nullptr))
            {
                const std::string resolved(real);
                std::free(real);
                return rest.empty() ? resolved : AddTrailingSlash(resolved) + rest;
            }
            path = RemoveTrailingSlash(path);
            const std::size_t slash = path.rfind('/');
            if (slash == std::string::npos) return {};
            const std::string last = path.substr(slash + 1);
            rest = rest.empty() ? last : last + "/" + rest;
            path.resize(slash + 1); // "/" at least, which always resolves
        }
    }

    std::string resolveDocument(const TUserData &account, const std::string &document)
    {
        return UsersResolvePath(account.user, account.pass, document);
    }
} // namespace

std::string MapDocument(const TUserData &account, const std::string &document, const std::string &peer)
{
    std::string local = resolveDocument(account, document);
    if (isFolder(local))
    {
        DebugLog(peer + ", Directory: " + local);
        local = AddTrailingSlash(local);
    }
    else
    {
        DebugLog(peer + ", File: " + local);
    }
    return local;
}

std::string RequestFolder(const TUserData &account, const std::string &document)
{
    if (document.find('\0') != std::string::npos || HasDotSegment(document)) return {};
    const std::string local = resolveDocument(account, document);
    if (!isFolder(local)) return {};
    const std::string folder = AddTrailingSlash(local);
    return InsideVirtualDirs(account, folder) ? folder : std::string();
}

bool InsideDataFolder(const std::string_view path)
{
    const std::string mainpath = GetMainpath();
    if (mainpath.empty()) return false;
    // The comparison by text comes first, as it needs no file system access.
    if (InsideFolder(mainpath, path)) return true;
    // A share may reach the data folder through a symbolic link; compare the real locations too.
    const std::string realMain = realLocation(mainpath);
    const std::string realPath = realLocation(std::string(path));
    return !realMain.empty() && !realPath.empty() && InsideFolder(realMain, realPath);
}

bool InsideVirtualDirs(const TUserData &account, const std::string_view path)
{
    if (HasDotSegment(path)) return false;
    bool inside = false;
    for (const std::string &entry : SplitList(account.virtualdir))
    {
        const std::size_t equals = entry.find('=');
        if (equals == std::string::npos) continue; // an entry without "=" names no folder
        // The folder starts after the first "=", so it may itself contain one. An entry ending in
        // "=" gives an empty folder, which InsideFolder refuses.
        if (InsideFolder(std::string_view(entry).substr(equals + 1), path))
        {
            inside = true;
            break;
        }
    }
    // The program's own files (the HTTPS key, the accounts, the logs) are never part of a share,
    // whatever the accounts file says.
    return inside && !InsideDataFolder(path);
}
