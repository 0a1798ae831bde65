#include "pages/u_dirlist.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "accounts/u_users.h"
#include "config/u_data.h"
#include "config/u_log.h"
#include "config/u_text.h"
#include "pages/u_foldercache.h"
#include "pages/u_html.h"
#include "pages/u_icontype.h"

namespace
{
    constexpr std::string_view RowStart = "<tr valign=top>";

    // The date-time texts of one listing: files of one folder often share their second, and the
    // text of a second is formatted only once.
    class TDateTexts
    {
    public:
        const std::string &Of(const FolderEntry &entry)
        {
            if (!entry.found)
            {
                if (m_zero.empty()) m_zero = HtmlEscape(DateTimeText(0));
                return m_zero;
            }
            auto [it, added] = m_texts.try_emplace(entry.modified);
            if (added) it->second = HtmlEscape(DateTimeText(DateTimeFromUnix(entry.modified)));
            return it->second;
        }

    private:
        std::unordered_map<std::int64_t, std::string> m_texts;
        std::string m_zero;
    };

    bool HasPictureExtension(const std::string &name)
    {
        const std::size_t dot = name.rfind('.');
        if (dot == std::string::npos) return false;
        const std::string extension = UpperCaseFold(std::string_view(name).substr(dot));
        return extension == ".JPG" || extension == ".BMP";
    }

    void AppendForm(std::string &out, const std::string_view act, const std::string &id, const std::string &curr,
                    const std::string_view caption)
    {
        out += "<form method=\"post\"><td><input type=hidden name=\"act\" value=\"";
        out += act;
        out += "\"><input type=hidden name=\"CSessionId\" value=\"";
        out += id;
        out += "\"><input type=hidden name=\"curr\" value=\"";
        out += curr;
        out += "\"><input type=submit value=\"";
        out += caption;
        out += "\" class=\"btn\"></td></form>";
    }

    void AppendFolder(std::string &out, const TUserData &user, const std::int64_t sessionId,
                      const std::string &folderPath, const std::string &localFolder, const std::string &iconPrefix)
    {
        // Settings are read once for the whole table.
        const std::string font = SettingsFontListing();
        const std::string color = SettingsColorListing();
        const bool preview = SettingsPreviewPictures();
        const std::string id = std::to_string(sessionId);
        const bool deleteRight = user.allow_deletefile || user.allow_deletedirectory;

        // The rows, in order; they point into `entries` or `looked`.
        std::vector<const FolderEntry *> files;
        std::vector<const FolderEntry *> folders;
        std::int64_t total = 0;
        std::shared_ptr<const FolderEntries> entries;
        FolderEntries looked;
        const bool rootMode = localFolder.empty() || folderPath == "/";
        if (rootMode)
        {
            // A row's date is that of the folder the alias stands for.
            std::vector<std::string> lines;
            UsersVirtualDirs(user.user, user.pass, lines);
            looked.reserve(lines.size());
            for (const std::string &line : lines)
            {
                const std::size_t equals = line.find('=');
                FolderEntry &entry = looked.emplace_back();
                entry.name = line.substr(0, equals);
                if (equals != std::string::npos) LookUpEntry(line.substr(equals + 1), entry);
            }
            SortEntries(looked);
            for (const FolderEntry &entry : looked)
                folders.push_back(&entry);
        }
        else
        {
            bool fresh = false;
            entries = FolderCacheEntries(localFolder, fresh);
            looked.reserve(entries->size()); // no reallocation: `files` and `folders` point into it
            files.reserve(entries->size());
            for (const FolderEntry &kept : *entries)
            {
                const bool up = (kept.name == "..");
                const FolderEntry *entry = &kept;
                if (!fresh && !kept.steady)
                {
                    FolderEntry &again = looked.emplace_back(kept);
                    LookUpEntry(localFolder + kept.name, again);
                    entry = &again;
                }
                if (up || entry->folder)
                    folders.push_back(entry); // folders add nothing to the byte total
                else
                {
                    files.push_back(entry);
                    if (entry->found) total += entry->size;
                }
            }
            DebugLog("createhtmlfolder: " + std::to_string(files.size()) + " files, " +
                     std::to_string(folders.size() - 1) + " directories.");
        }

        // The parts every row repeats, escaped once.
        const std::string encodedFolderPath = UrlEncodePath(folderPath);
        const std::string encodedLocal = UrlEncodePath(localFolder);
        const std::string escapedLocal = HtmlEscape(localFolder);
        const std::string folderIcon = "<img width=16 src=\"" + iconPrefix + "FolderExt.bmp\">";
        TDateTexts dates;

        // One reservation for the whole table instead of growing it row by row. The numbers are the
        // fixed markup of the heading and of one file or folder row, rounded up, plus the parts that
        // repeat per row (font, folder address, the name written escaped and encoded); a wrong guess
        // costs only a reallocation.
        std::size_t estimate = 1024 + 2 * font.size();
        for (const FolderEntry *entry : files)
            estimate += 330 + 3 * font.size() + 2 * encodedLocal.size() + encodedFolderPath.size() +
                        4 * entry->name.size() + (deleteRight ? 200 + escapedLocal.size() + id.size() : 0);
        for (const FolderEntry *entry : folders)
            estimate += 200 + 3 * font.size() + encodedFolderPath.size() + 3 * entry->name.size() +
                        (deleteRight ? 220 + escapedLocal.size() + id.size() : 0);
        out.reserve(out.size() + estimate);

        out += "\r\n<!-- START of QUILLFEN GENERATED DIRLIST -->\r\n<table width=100% bgcolor=";
        out += color;
        out += ">";
        out += RowStart;
        out += "<td width=25></td><td>";
        out += font;
        out += "<i>Filename</i></td><td width=110>";
        out += font;
        out += "<i>Size</i></td><td width=150>";
        out += font;
        out += "<i>Date</i></td>";
        if (deleteRight)
        {
            out += "<td align=right>";
            out += font;
            out += "<i>Action</i></td>";
        }
        out += "</tr><tr><td></td></tr>";

        if (!rootMode)
        {
            out += RowStart;
            out += "<td>";
            out += folderIcon;
            out += "</td><td>";
            out += font;
            out += "<a class=\"normal\" href=\"/?CSessionId=";
            out += id;
            out += "\">Back to root directory</a><br></td><td>";
            out += font;
            out += "</td><td>";
            out += font;
            out += "</td>";
            if (deleteRight) out += "<td></td>";
            out += "</tr>";
        }

        for (std::size_t index = 0; index < folders.size(); ++index)
        {
            const FolderEntry &entry = *folders[index];
            const bool up = (entry.name == "..");
            out += RowStart;
            out += "<td>";
            out += folderIcon;
            out += "</td><td>";
            out += font;
            out += "<a class=\"normal\" href=\"";
            if (up)
            {
                UrlEncodePathAppend(out, ParentPath(RemoveTrailingSlash(folderPath)));
                out += "?CSessionId=";
                out += id;
                out += "\">Up to higher level directory</a><br><br><br>";
            }
            else
            {
                out += encodedFolderPath;
                UrlEncodePathAppend(out, entry.name);
                out += "?CSessionId=";
                out += id;
                out += "\">";
                HtmlEscapeAppend(out, entry.name);
                out += "</a>";
            }
            out += "</td><td>";
            out += font;
            out += "</td><td>";
            out += font;
            out += dates.Of(entry);
            out += "</td>";
            if (deleteRight)
            {
                // No remove button at the root, where the rows are aliases rather than disk folders.
                if (!up && !rootMode && folderPath != "/" && user.allow_deletedirectory)
                {
                    out += "<form name=\"fd";
                    out += std::to_string(index);
                    out += "\" method=\"post\"><td align=right><input type=hidden name=\"act\" value=\"RMD\">"
                           "<input type=hidden name=\"dir\" value=\"";
                    out += escapedLocal;
                    HtmlEscapeAppend(out, entry.name);
                    out += "\"><input type=hidden name=\"CSessionId\" value=\"";
                    out += id;
                    out += "\"><input type=submit value=\"remove\" class=\"btn\"></td></form>";
                }
                else
                    out += "<td></td>";
            }
            out += "</tr>";
        }

        // The fixed text between the parts of a file row that vary, joined once for all rows.
        const std::string fileHead = std::string(RowStart) + "<td>" + font + "<img width=16 src=\"" + iconPrefix;
        const std::string fileLink = "\"> </td><td>" + font + "<a class=\"normal\" href=\"" + encodedFolderPath;
        const std::string sessionEnd = "?CSessionId=" + id + "\">";
        const std::string previewHead = "<br>" + font + "<img border=0 src=\"/QUILLFENPREVIEW/" + encodedLocal;
        const std::string nextCell = "</td><td>" + font;
        const std::string deleteHead = "<form method=\"post\"><td align=right><input type=hidden name=\"act\" "
                                       "value=\"DEL\"><input type=hidden name=\"filename\" value=\"" +
                                       escapedLocal;
        const std::string deleteTail = "\"><input type=hidden name=\"CSessionId\" value=\"" + id +
                                       "\"><input type=submit value=\"delete\" class=\"btn\"></td></form></tr>";
        std::string encodedName;
        std::string escapedName;
        for (const FolderEntry *row : files)
        {
            const FolderEntry &entry = *row;
            encodedName.clear();
            UrlEncodePathAppend(encodedName, entry.name);
            escapedName.clear();
            HtmlEscapeAppend(escapedName, entry.name);
            out += fileHead;
            AppendIconTypeAddress(out, entry.name); // the icon names the type: one fetch per type
            out += fileLink;
            out += encodedName;
            out += sessionEnd;
            out += escapedName;
            out += "</a>";
            if (preview && HasPictureExtension(entry.name))
            {
                // The preview route answers logged-in requests only, so the picture's address
                // carries the session like every other address of the page.
                out += previewHead;
                out += encodedName;
                out += sessionEnd;
            }
            out += nextCell;
            HtmlEscapeAppend(out, SizeText(entry.size));
            out += nextCell;
            out += dates.Of(entry);
            out += "</td>";
            if (deleteRight && user.allow_deletefile)
            {
                out += deleteHead;
                out += escapedName;
                out += deleteTail;
            }
            else
                out += deleteRight ? "<td></td></tr>" : "</tr>";
        }

        out += "<tr><td></td></tr>";
        out += RowStart;
        out += "<td colspan=6>";
        out += font;
        out += "<i>";
        out += std::to_string(files.size());
        out += " items (";
        HtmlEscapeAppend(out, SizeText(total));
        out += ")</i></td></tr></table>\r\n<!-- End of QUILLFEN GENERATED DIRLIST -->\r\n";
    }
} // namespace

std::string createhtmlfolder(const TUserData &user, const std::int64_t sessionId, const std::string &folderPath,
                             const std::string &localFolder, const std::string &iconPrefix)
{
    std::string out;
    AppendFolder(out, user, sessionId, folderPath, localFolder, iconPrefix);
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
    page += "<tr valign=top><td bgcolor=";
    page += header;
    page += "><table><tr>";
    AppendForm(page, "REFRESH", id, curr, "Refresh");
    if (user.allow_upload && !atRoot) AppendForm(page, "UPLOAD", id, curr, "Upload");
    if (user.allow_makedirectory && !atRoot) AppendForm(page, "MKDIR", id, curr, "Make Dir");
    // The Logout form carries the identifier, so that logging out ends this session.
    page += "<form action=\"/\" method=\"post\"><td><input type=hidden name=\"username\" value=\"Anonymous\">"
            "<input type=hidden name=\"CSessionId\" value=\"";
    page += id;
    page += "\"><input type=submit value=\"Logout\" class=\"btn\"></td></form></tr></table></td></tr>";
    page += "<tr valign=top><td bgcolor=";
    page += header;
    page += ">";
    page += SettingsFontHeader();
    page += "Directory Listing of ";
    HtmlEscapeAppend(page, document);
    page += "<br></td></tr><tr valign=top><td bgcolor=";
    page += SettingsColorListing();
    page += ">";
    const std::string local = localFolder.empty() ? std::string() : AddTrailingSlash(localFolder);
    AppendFolder(page, user, sessionId, AddTrailingSlash(document), local, iconPrefix);
    page += "</td></tr>";
    page += createhtmlfooter();
    return page;
}
