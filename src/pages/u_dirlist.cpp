#include "pages/u_dirlist.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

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
        bool folder = false;
        // A regular file with one name, in this folder: every change to its row is an event on the
        // folder. Other entries (folders, links, the up link) are looked up again on each listing.
        bool steady = false;
    };

    // Fills the entry from one look at `name` (relative to the open folder `folder`). `type` is the
    // type readdir gave (DT_UNKNOWN when none).
    void LookUp(const int folder, const char *name, const unsigned char type, TEntry &entry)
    {
        struct stat st
        {
        };
        entry.found = ::fstatat(folder, name, &st, 0) == 0;
        entry.size = entry.found ? static_cast<std::int64_t>(st.st_size) : -1;
        entry.modified = entry.found ? static_cast<std::int64_t>(st.st_mtime) : 0;
        entry.folder = entry.found && S_ISDIR(st.st_mode);
        entry.steady = entry.found && type == DT_REG && S_ISREG(st.st_mode) && st.st_nlink == 1;
    }

    void LookUpPath(const std::string &path, TEntry &entry)
    {
        entry.found = false;
        entry.size = -1;
        entry.modified = 0;
        if (!path.empty() && path.find('\0') == std::string::npos) LookUp(AT_FDCWD, path.c_str(), DT_UNKNOWN, entry);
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

    using TEntries = std::vector<TEntry>;

    // Reads the folder: its visible entries (hidden ones are neither listed nor counted) and the up
    // link "..", sorted by name. `readable` tells whether the folder could be read.
    std::shared_ptr<const TEntries> ReadEntries(const std::string &localFolder, bool &readable)
    {
        auto entries = std::make_shared<TEntries>();
        readable = false;
        if (localFolder.find('\0') == std::string::npos)
        {
            const std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(localFolder.c_str()), &::closedir);
            if (dir)
            {
                readable = true;
                const int fd = ::dirfd(dir.get());
                while (const dirent *item = ::readdir(dir.get()))
                {
                    if (item->d_name[0] == '.') continue;
                    TEntry &entry = entries->emplace_back();
                    entry.name = item->d_name;
                    LookUp(fd, item->d_name, item->d_type, entry);
                }
            }
        }
        TEntry &up = entries->emplace_back();
        up.name = "..";
        LookUpPath(localFolder + "..", up);
        TNameSorter().Sort(*entries);
        return entries;
    }

    // Changes to these file systems are all seen by inotify (no other machine writes to them).
    bool LocalFileSystem(const std::string &folder)
    {
        struct statfs info
        {
        };
        if (::statfs(folder.c_str(), &info) != 0) return false;
        switch (static_cast<unsigned long>(info.f_type))
        {
        case EXT4_SUPER_MAGIC: // also ext2 and ext3
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case RAMFS_MAGIC:
        case F2FS_SUPER_MAGIC:
        case OVERLAYFS_SUPER_MAGIC:
            return true;
        default:
            return false;
        }
    }

    // The sorted entries of recently listed folders, so that listing an unchanged folder does not
    // look at every file again. Each folder is watched with inotify, and the events are read before
    // every use, so a change made before a listing starts is always in that listing. Only regular
    // files with one name are kept as they were read; everything else is looked up on each listing.
    // Without inotify, or for folders on other file systems, every listing reads the folder.
    class TFolderCache
    {
    public:
        static TFolderCache &Instance()
        {
            static TFolderCache *cache = new TFolderCache; // never destroyed: listings may run until exit
            return *cache;
        }

        // The entries of the folder (see ReadEntries); `fresh` tells that they were just read.
        std::shared_ptr<const TEntries> Entries(const std::string &folder, bool &fresh)
        {
            fresh = true;
            bool readable = false;
            if (m_inotify < 0 || folder.find('\0') != std::string::npos) return ReadEntries(folder, readable);
            const QLocale current;
            const std::string locale =
                (current.name() + u' ' + current.bcp47Name()).toStdString(); // the order depends on it
            std::unique_lock lock{m_lock};
            DrainLocked();
            const int wd = ::inotify_add_watch(m_inotify, folder.c_str(), WatchMask);
            if (wd < 0)
            {
                lock.unlock();
                return ReadEntries(folder, readable);
            }
            auto [it, added] = m_folders.try_emplace(wd);
            TWatched &watched = it->second;
            watched.used = ++m_clock;
            if (added)
            {
                watched.cacheable = LocalFileSystem(folder);
                EvictLocked(wd);
            }
            if (watched.entries && watched.locale == locale)
            {
                fresh = false;
                return watched.entries;
            }
            const std::uint64_t generation = watched.generation;
            const bool cacheable = watched.cacheable;
            // The folder is read without the lock; what changes meanwhile raises the generation.
            lock.unlock();
            auto entries = ReadEntries(folder, readable);
            if (!cacheable || !readable || entries->size() > MaxEntries) return entries;
            lock.lock();
            DrainLocked();
            const auto kept = m_folders.find(wd);
            if (kept != m_folders.end() && kept->second.generation == generation && MakeRoomLocked(wd, entries->size()))
            {
                kept->second.entries = entries;
                kept->second.locale = locale;
            }
            return entries;
        }

    private:
        static constexpr std::uint32_t WatchMask = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                                   IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF |
                                                   IN_ONLYDIR;
        static constexpr std::size_t MaxFolders = 64;
        static constexpr std::size_t MaxEntries = 200000; // kept in all folders together

        struct TWatched
        {
            std::uint64_t generation = 0; // raised by every event on the folder
            std::uint64_t used = 0;       // the clock at the last use, for evicting the oldest
            bool cacheable = false;
            std::shared_ptr<const TEntries> entries; // null until read (again)
            std::string locale;                      // the entries are sorted for this locale
        };

        TFolderCache()
            : m_inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
        {
        }

        void DrainLocked()
        {
            alignas(inotify_event) std::array<char, 16384> buffer;
            for (;;)
            {
                const ssize_t n = ::read(m_inotify, buffer.data(), buffer.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return; // EAGAIN: nothing (more) happened
                for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;)
                {
                    inotify_event event{};
                    std::memcpy(&event, buffer.data() + at, sizeof event);
                    at += static_cast<ssize_t>(sizeof event + event.len);
                    if (event.mask & IN_Q_OVERFLOW) // events were lost: nothing kept can be trusted
                    {
                        for (auto &[wd, watched] : m_folders)
                            Forget(watched);
                        continue;
                    }
                    const auto it = m_folders.find(event.wd);
                    if (it == m_folders.end()) continue;
                    if (event.mask & IN_IGNORED) // the watch is gone (the folder was removed or evicted)
                        m_folders.erase(it);
                    else
                        Forget(it->second);
                }
            }
        }

        static void Forget(TWatched &watched)
        {
            ++watched.generation;
            watched.entries.reset();
        }

        // Drops the kept entries of the least recently used other folders until `count` more fit
        // within MaxEntries; false when they cannot.
        bool MakeRoomLocked(const int keep, const std::size_t count)
        {
            for (;;)
            {
                std::size_t kept = 0;
                auto oldest = m_folders.end();
                for (auto it = m_folders.begin(); it != m_folders.end(); ++it)
                {
                    if (!it->second.entries || it->first == keep) continue;
                    kept += it->second.entries->size();
                    if (oldest == m_folders.end() || it->second.used < oldest->second.used) oldest = it;
                }
                if (kept + count <= MaxEntries) return true;
                if (oldest == m_folders.end()) return false;
                oldest->second.entries.reset();
            }
        }

        // Keeps at most MaxFolders watches, dropping the least recently used ones (never `keep`).
        void EvictLocked(const int keep)
        {
            while (m_folders.size() > MaxFolders)
            {
                auto oldest = m_folders.end();
                for (auto it = m_folders.begin(); it != m_folders.end(); ++it)
                    if (it->first != keep && (oldest == m_folders.end() || it->second.used < oldest->second.used))
                        oldest = it;
                if (oldest == m_folders.end()) return;
                ::inotify_rm_watch(m_inotify, oldest->first);
                m_folders.erase(oldest);
            }
        }

        std::mutex m_lock;
        const int m_inotify; // -1 without inotify
        std::unordered_map<int, TWatched> m_folders;
        std::uint64_t m_clock = 0;
    };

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
        std::vector<const TEntry *> files;
        std::vector<const TEntry *> folders;
        std::int64_t total = 0;
        std::shared_ptr<const TEntries> entries;
        TEntries looked;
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
                TEntry &entry = looked.emplace_back();
                entry.name = line.substr(0, equals);
                if (equals != std::string::npos) LookUpPath(line.substr(equals + 1), entry);
            }
            TNameSorter().Sort(looked);
            for (const TEntry &entry : looked)
                folders.push_back(&entry);
        }
        else
        {
            bool fresh = false;
            entries = TFolderCache::Instance().Entries(localFolder, fresh);
            looked.reserve(entries->size()); // no reallocation: `files` and `folders` point into it
            files.reserve(entries->size());
            for (const TEntry &kept : *entries)
            {
                const bool up = (kept.name == "..");
                const TEntry *entry = &kept;
                if (!fresh && !kept.steady)
                {
                    TEntry &again = looked.emplace_back(kept);
                    LookUpPath(localFolder + kept.name, again);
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

        std::size_t estimate = 1024 + 2 * font.size();
        for (const TEntry *entry : files)
            estimate += 330 + 3 * font.size() + 2 * encodedLocal.size() + encodedFolderPath.size() +
                        4 * entry->name.size() + (deleteRight ? 200 + escapedLocal.size() + id.size() : 0);
        for (const TEntry *entry : folders)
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
            const TEntry &entry = *folders[index];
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
        const std::string fileHead =
            std::string(RowStart) + "<td>" + font + "<img width=16 src=\"" + iconPrefix + encodedLocal;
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
        for (const TEntry *row : files)
        {
            const TEntry &entry = *row;
            encodedName.clear();
            UrlEncodePathAppend(encodedName, entry.name);
            escapedName.clear();
            HtmlEscapeAppend(escapedName, entry.name);
            out += fileHead;
            out += encodedName;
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
