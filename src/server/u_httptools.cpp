#include "server/u_httptools.h"

#include <filesystem>
#include <system_error>

#include "accounts/u_users.h"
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

    void replaceAll(std::string &text, const std::string &from, const std::string &to)
    {
        std::size_t pos = 0;
        while ((pos = text.find(from, pos)) != std::string::npos)
        {
            text.replace(pos, from.size(), to);
            pos += to.size();
        }
    }
} // namespace

std::string UrlDecode(const std::string_view text)
{
    std::string s(text);
    for (char &c : s)
    {
        if (c == '+') c = ' ';
    }
    std::size_t i = s.find('%');
    while (i != std::string::npos)
    {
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
        if (segment == "." || segment == "..") return true;
        start = end + 1;
    }
    return false;
}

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

std::string MapDocument(TUserData &account, const std::string &document, const std::string &peer)
{
    std::string local = UsersResolvePath(account.user, account.pass, document);
    std::error_code ec;
    if (!local.empty() && std::filesystem::is_directory(local, ec))
    {
        DebugLog(peer + ", Directory: " + local);
        local = AddTrailingSlash(local);
        if (account.curr != local)
        {
            UsersTouch(account.user, account.pass, peer, "", local);
            account.curr = local;
        }
    }
    else
    {
        DebugLog(peer + ", File: " + local);
    }
    return local;
}

bool InsideVirtualDirs(const TUserData &account, const std::string_view path)
{
    if (HasDotSegment(path)) return false;
    for (const std::string &entry : SplitList(account.virtualdir))
    {
        const std::size_t equals = entry.find('=');
        if (equals == std::string::npos) continue; // an entry without "=" names no folder
        if (InsideFolder(std::string_view(entry).substr(equals + 1), path)) return true;
    }
    return false;
}
