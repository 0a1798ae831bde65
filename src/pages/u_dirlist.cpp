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
#include "pages/u_jpegthumb.h"
#include "pages/u_thumbcache.h"

#include <sys/stat.h>

namespace
{
    constexpr std::string_view RowStart = "<tr valign=top>";

    // The date-time texts of one listing: files of one folder often share their second, and the
    // text of a second is formatted only once.
    class DateTexts
    {
    public:
        const std::string &of(const FolderEntry &entry)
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

    bool hasPictureExtension(const std::string &name)
    {
        const std::size_t dot = name.rfind('.');
        if (dot == std::string::npos) return false;
        const std::string extension = UpperCaseFold(std::string_view(name).substr(dot));
        return extension == ".JPG" || extension == ".BMP";
    }

    bool hasJpegExtension(const std::string &name)
    {
        const std::size_t dot = name.rfind('.');
        return dot != std::string::npos && UpperCaseFold(std::string_view(name).substr(dot)) == ".JPG";
    }

    void appendForm(std::string &out, const std::string_view act, const std::string &id, const std::string &curr,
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

    // The rows of one listing, in order. They point into `entries` (the folder cache's copy) or into
    // `looked` (entries looked up again), so a Rows value stays where it was filled.
    struct Rows
    {
        Rows() = default;
        Rows(const Rows &) = delete;
        Rows &operator=(const Rows &) = delete;

        bool rootMode = false; // the account's aliases rather than a disk folder
        std::vector<const FolderEntry *> folders;
        std::vector<const FolderEntry *> files;
        std::int64_t total = 0; // the files' bytes
        std::shared_ptr<const FolderEntries> entries;
        FolderEntries looked;
    };

    // At the root, one folder row per alias, dated as the folder the alias stands for.
    void collectAliases(Rows &rows, const TUserData &user)
    {
        std::vector<std::string> lines;
        UsersVirtualDirs(user.user, user.pass, lines);
        rows.looked.reserve(lines.size());
        for (const std::string &line : lines)
        {
            const std::size_t equals = line.find('=');
            FolderEntry &entry = rows.looked.emplace_back();
            entry.name = line.substr(0, equals);
            if (equals != std::string::npos) LookUpEntry(line.substr(equals + 1), entry);
        }
        SortEntries(rows.looked);
        for (const FolderEntry &entry : rows.looked)
            rows.folders.push_back(&entry);
    }

    // Elsewhere, the folder's entries from the cache; entries that may have changed since they
    // were read are looked up again.
    void collectFolder(Rows &rows, const std::string &localFolder)
    {
        bool fresh = false;
        rows.entries = FolderCacheEntries(localFolder, fresh);
        rows.looked.reserve(rows.entries->size()); // no reallocation: the rows point into it
        rows.files.reserve(rows.entries->size());
        for (const FolderEntry &kept : *rows.entries)
        {
            const FolderEntry *entry = &kept;
            if (!fresh && !kept.steady)
            {
                FolderEntry &again = rows.looked.emplace_back(kept);
                LookUpEntry(localFolder + kept.name, again);
                entry = &again;
            }
            if (kept.name == ".." || entry->folder)
                rows.folders.push_back(entry); // folders add nothing to the byte total
            else
            {
                rows.files.push_back(entry);
                if (entry->found) rows.total += entry->size;
            }
        }
        DebugLog("createhtmlfolder: " + std::to_string(rows.files.size()) + " files, " +
                 std::to_string(rows.folders.size() - 1) + " directories.");
    }

    // What every row of one listing repeats: the settings, read once, and the parts escaped once.
    struct Listing
    {
        Listing(const TUserData &user, const std::int64_t sessionId, const std::string &folderPath,
                const std::string &localFolder, const std::string &iconPrefix, const bool visitor = false)
            : user(user)
            , folderPath(folderPath)
            , iconPrefix(iconPrefix)
            , font(SettingsFontListing())
            , color(SettingsColorListing())
            , preview(SettingsPreviewPictures() && !visitor)
            , id(std::to_string(sessionId))
            , deleteRight(!visitor && (user.allow_deletefile || user.allow_deletedirectory))
            , shareRight(!visitor && user.allow_share)
            , visitor(visitor)
            , linkEnd(visitor ? "" : "?CSessionId=" + id)
            , encodedFolderPath(UrlEncodePath(folderPath))
            , encodedLocal(UrlEncodePath(localFolder))
            , escapedLocal(HtmlEscape(localFolder))
            , folderIcon("<img width=16 src=\"" + iconPrefix + "FolderExt.bmp\">")
        {
        }

        const TUserData &user;
        const std::string &folderPath;
        const std::string &iconPrefix;
        const std::string font;
        const std::string color;
        const bool preview;
        const std::string id;
        const bool deleteRight;    // the Action column shows
        const bool shareRight;     // the Share column shows
        const bool visitor;        // a share link's listing: no session, no actions
        const std::string linkEnd; // what follows every address: the session, or nothing for a visitor
        const std::string encodedFolderPath;
        const std::string encodedLocal;
        const std::string escapedLocal;
        const std::string folderIcon;
        DateTexts dates;
    };

    // One reservation for the whole table instead of growing it row by row. The numbers are the
    // fixed markup of the heading and of one file or folder row, rounded up, plus the parts that
    // repeat per row (font, folder address, the name written escaped and encoded); a wrong guess
    // costs only a reallocation.
    void reserveTable(std::string &out, const Listing &table, const Rows &rows)
    {
        std::size_t estimate = 1024 + 2 * table.font.size();
        for (const FolderEntry *entry : rows.files)
            estimate += 330 + 3 * table.font.size() + 2 * table.encodedLocal.size() + table.encodedFolderPath.size() +
                        4 * entry->name.size() +
                        (table.deleteRight ? 200 + table.escapedLocal.size() + table.id.size() : 0);
        for (const FolderEntry *entry : rows.folders)
            estimate += 200 + 3 * table.font.size() + table.encodedFolderPath.size() + 3 * entry->name.size() +
                        (table.deleteRight ? 220 + table.escapedLocal.size() + table.id.size() : 0);
        out.reserve(out.size() + estimate);
    }

    void appendHeading(std::string &out, const Listing &table)
    {
        out += "\r\n<!-- START of QUILLFEN GENERATED DIRLIST -->\r\n<table width=100% bgcolor=";
        out += table.color;
        out += ">";
        out += RowStart;
        out += "<td width=25></td><td>";
        out += table.font;
        out += "<i>Filename</i></td><td width=110>";
        out += table.font;
        out += "<i>Size</i></td><td width=150>";
        out += table.font;
        out += "<i>Date</i></td>";
        if (table.deleteRight)
        {
            out += "<td align=right>";
            out += table.font;
            out += "<i>Action</i></td>";
        }
        if (table.shareRight)
        {
            out += "<td align=right>";
            out += table.font;
            out += "<i>Share</i></td>";
        }
        out += "</tr><tr><td></td></tr>";
    }

    void appendBackToRootRow(std::string &out, const Listing &table)
    {
        out += RowStart;
        out += "<td>";
        out += table.folderIcon;
        out += "</td><td>";
        out += table.font;
        out += "<a class=\"normal\" href=\"/?CSessionId=";
        out += table.id;
        out += "\">Back to root directory</a><br></td><td>";
        out += table.font;
        out += "</td><td>";
        out += table.font;
        out += "</td>";
        if (table.deleteRight) out += "<td></td>";
        if (table.shareRight) out += "<td></td>";
        out += "</tr>";
    }

    // The Share cell of a folder or file row: a form naming the entry's full local path.
    void appendShareCell(std::string &out, const Listing &table, const std::string &escapedName)
    {
        out += "<form method=\"post\"><td align=right><input type=hidden name=\"act\" value=\"SHARE\">"
               "<input type=hidden name=\"filename\" value=\"";
        out += table.escapedLocal;
        out += escapedName;
        out += "\"><input type=hidden name=\"CSessionId\" value=\"";
        out += table.id;
        out += "\"><input type=submit value=\"share\" class=\"btn\"></td></form>";
    }

    // A folder row (or the ".." row); `index` names its remove form.
    void appendFolderRow(std::string &out, Listing &table, const FolderEntry &entry, const std::size_t index,
                         const bool rootMode)
    {
        const bool up = (entry.name == "..");
        out += RowStart;
        out += "<td>";
        out += table.folderIcon;
        out += "</td><td>";
        out += table.font;
        out += "<a class=\"normal\" href=\"";
        if (up)
        {
            UrlEncodePathAppend(out, ParentPath(RemoveTrailingSlash(table.folderPath)));
            if (table.visitor) out += '/'; // a share link's folders end in "/"
            out += table.linkEnd;
            out += "\">Up to higher level directory</a><br><br><br>";
        }
        else
        {
            out += table.encodedFolderPath;
            UrlEncodePathAppend(out, entry.name);
            if (table.visitor) out += '/';
            out += table.linkEnd;
            out += "\">";
            HtmlEscapeAppend(out, entry.name);
            out += "</a>";
        }
        out += "</td><td>";
        out += table.font;
        out += "</td><td>";
        out += table.font;
        out += table.dates.of(entry);
        out += "</td>";
        if (table.deleteRight)
        {
            // No remove button at the root, where the rows are aliases rather than disk folders.
            if (!up && !rootMode && table.user.allow_deletedirectory)
            {
                out += "<form name=\"fd";
                out += std::to_string(index);
                out += "\" method=\"post\"><td align=right><input type=hidden name=\"act\" value=\"RMD\">"
                       "<input type=hidden name=\"dir\" value=\"";
                out += table.escapedLocal;
                HtmlEscapeAppend(out, entry.name);
                out += "\"><input type=hidden name=\"CSessionId\" value=\"";
                out += table.id;
                out += "\"><input type=submit value=\"remove\" class=\"btn\"></td></form>";
            }
            else
                out += "<td></td>";
        }
        if (table.shareRight)
        {
            if (!up && !rootMode)
                appendShareCell(out, table, HtmlEscape(entry.name));
            else
                out += "<td></td>";
        }
        out += "</tr>";
    }

    // The file rows: the fixed text between the parts that vary is joined once for all of them.
    void appendFileRows(std::string &out, Listing &table, const std::vector<const FolderEntry *> &files)
    {
        const std::string fileHead =
            std::string(RowStart) + "<td>" + table.font + "<img width=16 src=\"" + table.iconPrefix;
        const std::string fileLink =
            "\"> </td><td>" + table.font + "<a class=\"normal\" href=\"" + table.encodedFolderPath;
        const std::string sessionEnd = table.linkEnd + "\">";
        const std::string previewHead =
            "<br>" + table.font + "<img border=0 src=\"/QUILLFENPREVIEW/" + table.encodedLocal;
        const std::string nextCell = "</td><td>" + table.font;
        const std::string deleteHead = "<form method=\"post\"><td align=right><input type=hidden name=\"act\" "
                                       "value=\"DEL\"><input type=hidden name=\"filename\" value=\"" +
                                       table.escapedLocal;
        const std::string deleteTail = "\"><input type=hidden name=\"CSessionId\" value=\"" + table.id +
                                       "\"><input type=submit value=\"delete\" class=\"btn\"></td></form>";
        const bool deleteButton = table.deleteRight && table.user.allow_deletefile;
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
            if (table.preview && hasPictureExtension(entry.name))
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
            out += table.dates.of(entry);
            out += "</td>";
            if (deleteButton)
            {
                out += deleteHead;
                out += escapedName;
                out += deleteTail;
            }
            else if (table.deleteRight)
                out += "<td></td>";
            if (table.shareRight) appendShareCell(out, table, escapedName);
            out += "</tr>";
        }
    }

    // The previews of the listing's JPEG pictures are made while the browser reads the page, in the
    // order the page shows them, under the same key the preview route uses (so each is made once).
    void makePreviewsAhead(const Listing &table, const std::string &localFolder,
                           const std::vector<const FolderEntry *> &files)
    {
        if (!table.preview || localFolder.empty()) return;
        const std::int32_t width = SettingsThumbWidth();
        const std::int32_t height = SettingsThumbHeight();
        std::size_t handed = 0;
        for (const FolderEntry *entry : files)
        {
            if (handed == ThumbAheadLimit) break;
            if (!hasJpegExtension(entry->name)) continue;
            std::string path = localFolder + entry->name;
            struct stat info
            {
            };
            if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
            const std::int64_t modifiedNs =
                static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
            ThumbKey key{path, static_cast<std::int64_t>(info.st_size), modifiedNs, width, height};
            ThumbCacheAhead(key,
                            [path = std::move(path), user = table.user.user, width, height]
                            {
                                DebugLog(user + "> Made preview " + path + " ahead.");
                                return JpegThumbnail(path, width, height);
                            });
            ++handed;
        }
    }

    void appendTotalRow(std::string &out, const Listing &table, const Rows &rows)
    {
        out += "<tr><td></td></tr>";
        out += RowStart;
        out += "<td colspan=6>";
        out += table.font;
        out += "<i>";
        out += std::to_string(rows.files.size());
        out += " items (";
        HtmlEscapeAppend(out, SizeText(rows.total));
        out += ")</i></td></tr></table>\r\n<!-- End of QUILLFEN GENERATED DIRLIST -->\r\n";
    }

    // How a listing is seen: by an account, or by a visitor of a share link (at its top folder or below).
    enum class Viewer
    {
        Account,
        LinkTop,
        LinkBelow,
    };

    void appendFolder(std::string &out, const TUserData &user, const std::int64_t sessionId,
                      const std::string &folderPath, const std::string &localFolder, const std::string &iconPrefix,
                      const Viewer viewer = Viewer::Account)
    {
        const bool visitor = viewer != Viewer::Account;
        Listing listing(user, sessionId, folderPath, localFolder, iconPrefix, visitor);
        Rows rows;
        rows.rootMode = !visitor && (localFolder.empty() || folderPath == "/");
        if (rows.rootMode)
            collectAliases(rows, user);
        else
            collectFolder(rows, localFolder);
        // A link's visitor never climbs above its top folder.
        if (viewer == Viewer::LinkTop)
            std::erase_if(rows.folders, [](const FolderEntry *entry) { return entry->name == ".."; });

        makePreviewsAhead(listing, localFolder, rows.files);
        reserveTable(out, listing, rows);
        appendHeading(out, listing);
        if (!rows.rootMode && !visitor) appendBackToRootRow(out, listing);
        for (std::size_t index = 0; index < rows.folders.size(); ++index)
            appendFolderRow(out, listing, *rows.folders[index], index, rows.rootMode);
        appendFileRows(out, listing, rows.files);
        appendTotalRow(out, listing, rows);
    }
} // namespace

std::string createhtmlfolder(const TUserData &user, const std::int64_t sessionId, const std::string &folderPath,
                             const std::string &localFolder, const std::string &iconPrefix)
{
    std::string out;
    appendFolder(out, user, sessionId, folderPath, localFolder, iconPrefix);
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
    appendForm(page, "REFRESH", id, curr, "Refresh");
    if (!atRoot)
    {
        page += "<form method=\"get\"><td><input type=hidden name=\"act\" value=\"ZIP\"><input type=hidden "
                "name=\"CSessionId\" value=\"";
        page += id;
        page += "\"><input type=submit value=\"Download ZIP\" class=\"btn\"></td></form>";
    }
    if (user.allow_upload && !atRoot) appendForm(page, "UPLOAD", id, curr, "Upload");
    if (user.allow_makedirectory && !atRoot) appendForm(page, "MKDIR", id, curr, "Make Dir");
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
    appendFolder(page, user, sessionId, AddTrailingSlash(document), local, iconPrefix);
    page += "</td></tr>";
    page += createhtmlfooter();
    return page;
}

std::string createhtmlsharefolder(const std::string &title, const std::string &heading, const std::string &folderPath,
                                  const std::string &localFolder, const bool top, const std::string &iconPrefix)
{
    std::string page = createhtmlheader(title);
    page += "<tr valign=top><td bgcolor=";
    page += SettingsColorHeader();
    page += ">";
    page += SettingsFontHeader();
    page += "Directory Listing of ";
    HtmlEscapeAppend(page, heading);
    page += "<br></td></tr><tr valign=top><td bgcolor=";
    page += SettingsColorListing();
    page += ">";
    appendFolder(page, TUserData{}, 0, AddTrailingSlash(folderPath), AddTrailingSlash(localFolder), iconPrefix,
                 top ? Viewer::LinkTop : Viewer::LinkBelow);
    page += "</td></tr>";
    page += createhtmlfooter();
    return page;
}
