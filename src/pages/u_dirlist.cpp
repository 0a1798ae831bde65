#include "pages/u_dirlist.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include <QCollator>
#include <QString>

#include "accounts/u_users.h"
#include "config/u_data.h"
#include "config/u_log.h"
#include "config/u_text.h"
#include "pages/u_html.h"
#include "server/u_httptools.h"

namespace
{
    const std::string RowStart = "<tr valign=top>";

    // What a listing row needs of an entry at its full local path; size -1 and the zero
    // date-time when nothing is there (any more).
    struct TEntryInfo
    {
        std::int64_t size = -1;
        double modified = 0;
    };

    TEntryInfo LookUp(const std::string &path)
    {
        struct stat st
        {
        };
        if (::stat(path.c_str(), &st) != 0) return {};
        return {static_cast<std::int64_t>(st.st_size), DateTimeFromUnix(static_cast<std::int64_t>(st.st_mtime))};
    }

    // Names sort by the default locale's comparison, ignoring case; names that compare equal keep a
    // fixed order by their bytes so that the listing is the same on every request.
    void SortNames(std::vector<std::string> &names)
    {
        QCollator collator;
        collator.setCaseSensitivity(Qt::CaseInsensitive);
        std::vector<std::pair<QString, std::string>> keyed;
        keyed.reserve(names.size());
        for (std::string &name : names)
            keyed.emplace_back(QString::fromStdString(name), std::move(name));
        std::sort(keyed.begin(), keyed.end(),
                  [&collator](const auto &a, const auto &b)
                  {
                      const int order = collator.compare(a.first, b.first);
                      return order != 0 ? order < 0 : a.second < b.second;
                  });
        names.clear();
        for (auto &entry : keyed)
            names.push_back(std::move(entry.second));
    }

    bool HasPictureExtension(const std::string &name)
    {
        const std::size_t dot = name.rfind('.');
        if (dot == std::string::npos) return false;
        const std::string extension = UpperCaseFold(name.substr(dot));
        return extension == ".JPG" || extension == ".BMP";
    }

    std::string Form(const std::string &act, const std::string &id, const std::string &curr, const std::string &caption)
    {
        return "<form method=\"post\"><td><input type=hidden name=\"act\" value=\"" + act +
               "\"><input type=hidden name=\"CSessionId\" value=\"" + id +
               "\"><input type=hidden name=\"curr\" value=\"" + curr + "\"><input type=submit value=\"" + caption +
               "\" class=\"btn\"></td></form>";
    }
} // namespace

std::string createhtmlfolder(const TUserData &user, const std::int64_t sessionId, const std::string &folderPath,
                             const std::string &localFolder, const std::string &iconPrefix)
{
    const std::string id = std::to_string(sessionId);
    const std::string font = SettingsFontListing();
    const bool preview = SettingsPreviewPictures();
    const bool deleteRight = user.allow_deletefile || user.allow_deletedirectory;
    const std::string folderIcon = "<img width=16 src=\"" + iconPrefix + "FolderExt.bmp\">";
    const std::string cell = "<td>" + font;

    std::string out = "\r\n<!-- START of QUILLFEN GENERATED DIRLIST -->\r\n";
    out += "<table width=100% bgcolor=" + SettingsColorListing() + ">";
    out += RowStart + "<td width=25></td>" + cell + "<i>Filename</i></td><td width=110>" + font +
           "<i>Size</i></td><td width=150>" + font + "<i>Date</i></td>";
    if (deleteRight) out += "<td align=right>" + font + "<i>Action</i></td>";
    out += "</tr><tr><td></td></tr>";

    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::int64_t total = 0;
    // In root mode a row's date is that of the folder the alias stands for.
    std::vector<std::pair<std::string, std::string>> aliasFolders;
    const bool rootMode = localFolder.empty() || folderPath == "/";
    if (rootMode)
    {
        std::vector<std::string> lines;
        UsersVirtualDirs(user.user, user.pass, lines);
        for (const std::string &line : lines)
        {
            const std::size_t equals = line.find('=');
            const std::string alias = line.substr(0, equals);
            folders.push_back(alias);
            aliasFolders.emplace_back(alias, equals == std::string::npos ? std::string() : line.substr(equals + 1));
        }
    }
    else
    {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(localFolder, ec), end; !ec && it != end; it.increment(ec))
        {
            const std::string name = it->path().filename().string();
            if (name.empty() || name.front() == '.') continue; // hidden entries are neither listed nor counted
            std::error_code entryEc;
            if (it->is_directory(entryEc))
            {
                folders.push_back(name); // folders add nothing to the byte total
                continue;
            }
            const std::uintmax_t size = it->file_size(entryEc);
            if (!entryEc) total += static_cast<std::int64_t>(size);
            files.push_back(name);
        }
        DebugLog("createhtmlfolder: " + std::to_string(files.size()) + " files, " + std::to_string(folders.size()) +
                 " directories.");
        if (std::none_of(folders.begin(), folders.end(), [](const std::string &f) { return f == ".."; }))
            folders.emplace_back("..");
        out += RowStart + "<td>" + folderIcon + "</td>" + cell + "<a class=\"normal\" href=\"/?CSessionId=" + id +
               "\">Back to root directory</a><br></td>" + cell + "</td>" + cell + "</td>";
        if (deleteRight) out += "<td></td>";
        out += "</tr>";
    }

    SortNames(files);
    SortNames(folders);

    for (std::size_t index = 0; index < folders.size(); ++index)
    {
        const std::string &name = folders[index];
        const bool up = (name == "..");
        out += RowStart + "<td>" + folderIcon + "</td>" + cell;
        if (up)
        {
            out += "<a class=\"normal\" href=\"" + UrlEncodePath(ParentPath(RemoveTrailingSlash(folderPath))) +
                   "?CSessionId=" + id + "\">Up to higher level directory</a><br><br><br>";
        }
        else
        {
            out += "<a class=\"normal\" href=\"" + UrlEncodePath(folderPath + name) + "?CSessionId=" + id + "\">" +
                   HtmlEscape(name) + "</a>";
        }
        std::string fullPath;
        if (rootMode)
        {
            const auto alias = std::find_if(aliasFolders.begin(), aliasFolders.end(),
                                            [&name](const auto &entry) { return entry.first == name; });
            if (alias != aliasFolders.end()) fullPath = alias->second;
        }
        else
        {
            fullPath = localFolder + name;
        }
        const double modified = fullPath.empty() ? 0.0 : LookUp(fullPath).modified;
        out += "</td>" + cell + "</td>" + cell + HtmlEscape(DateTimeText(modified)) + "</td>";
        if (deleteRight)
        {
            // No remove button at the root, where the rows are aliases rather than disk folders.
            if (!up && !rootMode && folderPath != "/" && user.allow_deletedirectory)
            {
                out += "<form name=\"fd" + std::to_string(index) +
                       "\" method=\"post\"><td align=right><input type=hidden name=\"act\" value=\"RMD\">"
                       "<input type=hidden name=\"dir\" value=\"" +
                       HtmlEscape(fullPath) + "\"><input type=hidden name=\"CSessionId\" value=\"" + id +
                       "\"><input type=submit value=\"remove\" class=\"btn\"></td></form>";
            }
            else
            {
                out += "<td></td>";
            }
        }
        out += "</tr>";
    }

    for (const std::string &name : files)
    {
        const std::string fullPath = localFolder + name;
        const std::string encodedPath = UrlEncodePath(fullPath);
        out += RowStart + cell + "<img width=16 src=\"" + iconPrefix + encodedPath + "\"> </td>";
        out += cell + "<a class=\"normal\" href=\"" + UrlEncodePath(folderPath + name) + "?CSessionId=" + id + "\">" +
               HtmlEscape(name) + "</a>";
        if (preview && HasPictureExtension(name))
            out += "<br>" + font + "<img border=0 src=\"/QUILLFENPREVIEW/" + encodedPath + "\">";
        const TEntryInfo info = LookUp(fullPath);
        out += "</td>" + cell + HtmlEscape(SizeText(info.size)) + "</td>";
        out += cell + HtmlEscape(DateTimeText(info.modified)) + "</td>";
        if (deleteRight)
        {
            if (user.allow_deletefile)
            {
                out += "<form method=\"post\"><td align=right><input type=hidden name=\"act\" value=\"DEL\">"
                       "<input type=hidden name=\"filename\" value=\"" +
                       HtmlEscape(fullPath) + "\"><input type=hidden name=\"CSessionId\" value=\"" + id +
                       "\"><input type=submit value=\"delete\" class=\"btn\"></td></form>";
            }
            else
            {
                out += "<td></td>";
            }
        }
        out += "</tr>";
    }

    out += "<tr><td></td></tr>" + RowStart + "<td colspan=6>" + font + "<i>" + std::to_string(files.size()) +
           " items (" + HtmlEscape(SizeText(total)) + ")</i></td></tr>";
    out += "</table>\r\n<!-- End of QUILLFEN GENERATED DIRLIST -->\r\n";
    return out;
}

std::string createhtmlbrowse(const TUserData &user, const std::int64_t sessionId, const std::string &document,
                             const std::string &localFolder, const std::string &iconPrefix)
{
    const std::string id = std::to_string(sessionId);
    const std::string curr = HtmlEscape(user.curr);
    const std::string header = SettingsColorHeader();
    const bool atRoot = (document == "/");

    std::string page = createhtmlheader(document);
    page += "<tr valign=top><td bgcolor=" + header + "><table><tr>";
    page += Form("REFRESH", id, curr, "Refresh");
    if (user.allow_upload && !atRoot) page += Form("UPLOAD", id, curr, "Upload");
    if (user.allow_makedirectory && !atRoot) page += Form("MKDIR", id, curr, "Make Dir");
    // The Logout form carries the identifier, so that logging out ends this session.
    page += "<form action=\"/\" method=\"post\"><td><input type=hidden name=\"username\" value=\"Anonymous\">"
            "<input type=hidden name=\"CSessionId\" value=\"" +
            id + "\"><input type=submit value=\"Logout\" class=\"btn\"></td></form>";
    page += "</tr></table></td></tr>";
    page += "<tr valign=top><td bgcolor=" + header + ">" + SettingsFontHeader() + "Directory Listing of " +
            HtmlEscape(document) + "<br></td></tr>";
    const std::string local = localFolder.empty() ? std::string() : AddTrailingSlash(localFolder);
    page += "<tr valign=top><td bgcolor=" + SettingsColorListing() + ">" +
            createhtmlfolder(user, sessionId, AddTrailingSlash(document), local, iconPrefix) + "</td></tr>";
    page += createhtmlfooter();
    return page;
}
