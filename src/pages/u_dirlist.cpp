#include "pages/u_dirlist.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <QChar>
#include <QCollator>
#include <QCollatorSortKey>
#include <QLocale>
#include <QString>

#include "accounts/u_users.h"
#include "config/u_data.h"
#include "config/u_log.h"
#include "config/u_text.h"
#include "pages/u_html.h"
#include "server/u_httptools.h"

namespace
{
    constexpr std::string_view RowStart = "<tr valign=top>";

    // One listed name with what its row shows. The folder is read once: the type, size and time of
    // each entry come from that one look, not from a second one per row.
    struct TEntry
    {
        std::string name;
        bool found = false;     // false: nothing could be read at the entry's path
        std::int64_t size = -1; // -1 when not found
        std::int64_t modified = 0;
    };

    bool LookUp(const int folder, const char *name, TEntry &entry)
    {
        struct stat st
        {
        };
        if (::fstatat(folder, name, &st, 0) != 0) return false;
        entry.found = true;
        entry.size = static_cast<std::int64_t>(st.st_size);
        entry.modified = static_cast<std::int64_t>(st.st_mtime);
        return true;
    }

    void LookUpPath(const std::string &path, TEntry &entry)
    {
        if (!path.empty() && path.find('\0') == std::string::npos) LookUp(AT_FDCWD, path.c_str(), entry);
    }

    // The date-time texts of one listing: files of one folder often share their second, and the
    // text of a second is formatted only once.
    class TDateTexts
    {
    public:
        const std::string &Of(const TEntry &entry)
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

    // Names sort by the default locale's comparison, ignoring case; names that compare equal keep a
    // fixed order by their bytes so that the listing is the same on every request. One collator
    // serves the whole listing, and each name's sort key is made once, not in every comparison.
    class TNameSorter
    {
    public:
        TNameSorter()
        {
            m_collator.setCaseSensitivity(Qt::CaseInsensitive);
            // The C locale compares by folded code points, and its collator keys would keep the case.
            m_plain = (m_collator.locale().language() == QLocale::C);
        }

        void Sort(std::vector<TEntry> &entries) const
        {
            if (entries.size() < 2) return;
            std::vector<std::size_t> order(entries.size());
            for (std::size_t i = 0; i < order.size(); ++i)
                order[i] = i;
            if (m_plain)
            {
                std::vector<std::string> keys;
                keys.reserve(entries.size());
                for (const TEntry &entry : entries)
                    keys.push_back(FoldedKey(entry.name));
                std::sort(order.begin(), order.end(),
                          [&](const std::size_t a, const std::size_t b)
                          {
                              const int c = keys[a].compare(keys[b]);
                              return c != 0 ? c < 0 : entries[a].name < entries[b].name;
                          });
            }
            else
            {
                std::vector<QCollatorSortKey> keys;
                keys.reserve(entries.size());
                for (const TEntry &entry : entries)
                    keys.push_back(m_collator.sortKey(QString::fromStdString(entry.name)));
                std::sort(order.begin(), order.end(),
                          [&](const std::size_t a, const std::size_t b)
                          {
                              const int c = keys[a].compare(keys[b]);
                              return c != 0 ? c < 0 : entries[a].name < entries[b].name;
                          });
            }
            std::vector<TEntry> sorted;
            sorted.reserve(entries.size());
            for (const std::size_t i : order)
                sorted.push_back(std::move(entries[i]));
            entries = std::move(sorted);
        }

    private:
        // The name with every character case-folded, as UTF-8: its byte order is the order of the
        // folded code points.
        static std::string FoldedKey(const std::string &name)
        {
            std::string key = name;
            bool ascii = true;
            for (char &c : key)
            {
                if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
            if (ascii) return key;
            std::u32string folded;
            for (const char32_t c : QString::fromStdString(name).toUcs4())
                folded.push_back(QChar::toCaseFolded(c));
            return QString::fromUcs4(folded.data(), static_cast<qsizetype>(folded.size())).toStdString();
        }

        QCollator m_collator;
        bool m_plain = false;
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

    // Reads the folder: visible entries only (hidden ones are neither listed nor counted), folders
    // apart from files. False when the folder cannot be read.
    void ReadFolder(const std::string &localFolder, std::vector<TEntry> &files, std::vector<TEntry> &folders,
                    std::int64_t &total)
    {
        if (localFolder.find('\0') != std::string::npos) return;
        const std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(localFolder.c_str()), &::closedir);
        if (!dir) return;
        const int fd = ::dirfd(dir.get());
        while (const dirent *item = ::readdir(dir.get()))
        {
            if (item->d_name[0] == '.') continue;
            TEntry entry;
            entry.name = item->d_name;
            struct stat st
            {
            };
            if (::fstatat(fd, item->d_name, &st, 0) == 0)
            {
                entry.found = true;
                entry.size = static_cast<std::int64_t>(st.st_size);
                entry.modified = static_cast<std::int64_t>(st.st_mtime);
                if (S_ISDIR(st.st_mode))
                {
                    folders.push_back(std::move(entry)); // folders add nothing to the byte total
                    continue;
                }
                total += entry.size;
            }
            files.push_back(std::move(entry));
        }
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

        std::vector<TEntry> files;
        std::vector<TEntry> folders;
        std::int64_t total = 0;
        const bool rootMode = localFolder.empty() || folderPath == "/";
        if (rootMode)
        {
            // A row's date is that of the folder the alias stands for.
            std::vector<std::string> lines;
            UsersVirtualDirs(user.user, user.pass, lines);
            for (const std::string &line : lines)
            {
                const std::size_t equals = line.find('=');
                TEntry entry;
                entry.name = line.substr(0, equals);
                if (equals != std::string::npos) LookUpPath(line.substr(equals + 1), entry);
                folders.push_back(std::move(entry));
            }
        }
        else
        {
            ReadFolder(localFolder, files, folders, total);
            DebugLog("createhtmlfolder: " + std::to_string(files.size()) + " files, " + std::to_string(folders.size()) +
                     " directories.");
            TEntry up;
            up.name = "..";
            LookUpPath(localFolder + "..", up);
            folders.push_back(std::move(up));
        }
        const TNameSorter sorter;
        sorter.Sort(files);
        sorter.Sort(folders);

        // The parts every row repeats, escaped once.
        const std::string encodedFolderPath = UrlEncodePath(folderPath);
        const std::string encodedLocal = UrlEncodePath(localFolder);
        const std::string escapedLocal = HtmlEscape(localFolder);
        const std::string folderIcon = "<img width=16 src=\"" + iconPrefix + "FolderExt.bmp\">";
        TDateTexts dates;

        std::size_t estimate = 1024 + 2 * font.size();
        for (const TEntry &entry : files)
            estimate += 330 + 3 * font.size() + 2 * encodedLocal.size() + encodedFolderPath.size() +
                        4 * entry.name.size() + (deleteRight ? 200 + escapedLocal.size() + id.size() : 0);
        for (const TEntry &entry : folders)
            estimate += 200 + 3 * font.size() + encodedFolderPath.size() + 3 * entry.name.size() +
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
            const TEntry &entry = folders[index];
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

        for (const TEntry &entry : files)
        {
            out += RowStart;
            out += "<td>";
            out += font;
            out += "<img width=16 src=\"";
            out += iconPrefix;
            out += encodedLocal;
            UrlEncodePathAppend(out, entry.name);
            out += "\"> </td><td>";
            out += font;
            out += "<a class=\"normal\" href=\"";
            out += encodedFolderPath;
            UrlEncodePathAppend(out, entry.name);
            out += "?CSessionId=";
            out += id;
            out += "\">";
            HtmlEscapeAppend(out, entry.name);
            out += "</a>";
            if (preview && HasPictureExtension(entry.name))
            {
                out += "<br>";
                out += font;
                out += "<img border=0 src=\"/QUILLFENPREVIEW/";
                out += encodedLocal;
                UrlEncodePathAppend(out, entry.name);
                // The preview route answers logged-in requests only, so the picture's address
                // carries the session like every other address of the page.
                out += "?CSessionId=";
                out += id;
                out += "\">";
            }
            out += "</td><td>";
            out += font;
            HtmlEscapeAppend(out, SizeText(entry.size));
            out += "</td><td>";
            out += font;
            out += dates.Of(entry);
            out += "</td>";
            if (deleteRight)
            {
                if (user.allow_deletefile)
                {
                    out += "<form method=\"post\"><td align=right><input type=hidden name=\"act\" value=\"DEL\">"
                           "<input type=hidden name=\"filename\" value=\"";
                    out += escapedLocal;
                    HtmlEscapeAppend(out, entry.name);
                    out += "\"><input type=hidden name=\"CSessionId\" value=\"";
                    out += id;
                    out += "\"><input type=submit value=\"delete\" class=\"btn\"></td></form>";
                }
                else
                    out += "<td></td>";
            }
            out += "</tr>";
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
