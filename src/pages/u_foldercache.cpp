#include "pages/u_foldercache.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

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

#include "config/u_file.h"

namespace
{

    // Fills the entry from one look at `name` (relative to the open folder `folder`). `type` is the
    // type readdir gave (DT_UNKNOWN when none).
    void lookUp(const int folder, const char *name, const unsigned char type, FolderEntry &entry)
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

} // namespace

void LookUpEntry(const std::string &path, FolderEntry &entry)
{
    entry.found = false;
    entry.size = -1;
    entry.modified = 0;
    if (!path.empty() && path.find('\0') == std::string::npos) lookUp(AT_FDCWD, path.c_str(), DT_UNKNOWN, entry);
}

namespace
{

    // Names sort by the default locale's comparison, ignoring case; names that compare equal keep a
    // fixed order by their bytes so that the listing is the same on every request. One collator
    // serves the whole listing, and each name's sort key is made once, not in every comparison.
    class NameSorter
    {
    public:
        NameSorter()
        {
            m_collator.setCaseSensitivity(Qt::CaseInsensitive);
            // The C locale compares by folded code points, and its collator keys would keep the case.
            m_plain = (m_collator.locale().language() == QLocale::C);
        }

        void Sort(std::vector<FolderEntry> &entries) const
        {
            if (entries.size() < 2) return;
            std::vector<std::size_t> order(entries.size());
            for (std::size_t i = 0; i < order.size(); ++i)
                order[i] = i;
            if (m_plain)
            {
                std::vector<std::string> keys;
                keys.reserve(entries.size());
                for (const FolderEntry &entry : entries)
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
                for (const FolderEntry &entry : entries)
                    keys.push_back(m_collator.sortKey(QString::fromStdString(entry.name)));
                std::sort(order.begin(), order.end(),
                          [&](const std::size_t a, const std::size_t b)
                          {
                              const int c = keys[a].compare(keys[b]);
                              return c != 0 ? c < 0 : entries[a].name < entries[b].name;
                          });
            }
            std::vector<FolderEntry> sorted;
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

    // Reads the folder: its visible entries (hidden ones are neither listed nor counted) and the up
    // link "..", sorted by name. `readable` tells whether the folder could be read.
    std::shared_ptr<const FolderEntries> readEntries(const std::string &localFolder, bool &readable)
    {
        auto entries = std::make_shared<FolderEntries>();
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
                    FolderEntry &entry = entries->emplace_back();
                    entry.name = item->d_name;
                    lookUp(fd, item->d_name, item->d_type, entry);
                }
            }
        }
        FolderEntry &up = entries->emplace_back();
        up.name = "..";
        LookUpEntry(localFolder + "..", up);
        NameSorter().Sort(*entries);
        return entries;
    }

    // Changes to these file systems are all seen by inotify (no other machine writes to them).
    bool localFileSystem(const std::string &folder)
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
    class FolderCache
    {
    public:
        static FolderCache &Instance()
        {
            static FolderCache *cache = new FolderCache; // never destroyed: listings may run until exit
            return *cache;
        }

        // The entries of the folder (see readEntries); `fresh` tells that they were just read.
        std::shared_ptr<const FolderEntries> Entries(const std::string &folder, bool &fresh)
        {
            fresh = true;
            bool readable = false;
            if (m_inotify < 0 || folder.find('\0') != std::string::npos) return readEntries(folder, readable);
            const QLocale current;
            const std::string locale =
                (current.name() + u' ' + current.bcp47Name()).toStdString(); // the order depends on it
            std::unique_lock lock{m_lock};
            DrainLocked();
            const int wd = ::inotify_add_watch(m_inotify, folder.c_str(), WatchMask);
            if (wd < 0)
            {
                lock.unlock();
                return readEntries(folder, readable);
            }
            auto [it, added] = m_folders.try_emplace(wd);
            Watched &watched = it->second;
            watched.used = ++m_clock;
            if (added)
            {
                watched.cacheable = localFileSystem(folder);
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
            auto entries = readEntries(folder, readable);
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

        struct Watched
        {
            std::uint64_t generation = 0; // raised by every event on the folder
            std::uint64_t used = 0;       // the clock at the last use, for evicting the oldest
            bool cacheable = false;
            std::shared_ptr<const FolderEntries> entries; // null until read (again)
            std::string locale;                           // the entries are sorted for this locale
        };

        FolderCache()
            : m_inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
        {
        }

        void DrainLocked()
        {
            alignas(inotify_event) std::array<char, 16384> buffer;
            for (;;)
            {
                const ssize_t n = ReadSome(m_inotify, buffer.data(), buffer.size());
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

        static void Forget(Watched &watched)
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
        std::unordered_map<int, Watched> m_folders;
        std::uint64_t m_clock = 0;
    };
} // namespace

void SortEntries(FolderEntries &entries)
{
    NameSorter().Sort(entries);
}

std::shared_ptr<const FolderEntries> FolderCacheEntries(const std::string &folder, bool &fresh)
{
    return FolderCache::Instance().Entries(folder, fresh);
}
