#include "transfers/u_zipstream.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include "config/u_data.h"
#include "config/u_file.h"
#include "config/u_log.h"
#include "config/u_text.h"

namespace
{
    constexpr std::uint64_t Max16 = 0xFFFF;
    constexpr std::uint64_t Max32 = 0xFFFFFFFF;
    constexpr std::uint64_t LocalHeader = 30;
    constexpr std::uint64_t CentralHeader = 46;
    constexpr std::uint64_t TimeExtra = 9;        // 0x5455: id, size, flags, modification time
    constexpr std::uint64_t LocalZip64Extra = 20; // 0x0001 with both sizes
    constexpr std::uint64_t Descriptor = 16;      // signature, CRC, two 4-byte sizes
    constexpr std::uint64_t Zip64Descriptor = 24; // signature, CRC, two 8-byte sizes
    constexpr std::uint64_t Zip64End = 56 + 20;   // the ZIP64 end record and its locator
    constexpr std::uint64_t End = 22;
    constexpr std::size_t CentralBatch = 64 * 1024; // central directory bytes made at a time
    constexpr std::size_t UnlimitedPiece = 128 * 1024;
    constexpr std::uint16_t MadeBy = (3 << 8) | 63; // made on Unix, by ZIP format version 6.3
    constexpr std::uint16_t FlagDescriptor = 1 << 3;
    constexpr std::uint16_t FlagUtf8 = 1 << 11;

    bool zip64Sizes(const ZipEntry &entry)
    {
        return entry.size >= Max32;
    }
    bool zip64Offset(const ZipEntry &entry)
    {
        return entry.offset >= Max32;
    }
    bool hasTime(const ZipEntry &entry)
    {
        return entry.modified >= std::numeric_limits<std::int32_t>::min() &&
               entry.modified <= std::numeric_limits<std::int32_t>::max();
    }
    std::uint16_t versionNeeded(const ZipEntry &entry)
    {
        return (zip64Sizes(entry) || zip64Offset(entry)) ? 45 : 20;
    }
    std::uint16_t flags(const ZipEntry &entry)
    {
        return static_cast<std::uint16_t>((entry.folder ? 0 : FlagDescriptor) | (entry.utf8 ? FlagUtf8 : 0));
    }
    std::uint64_t localExtra(const ZipEntry &entry)
    {
        return (hasTime(entry) ? TimeExtra : 0) + (zip64Sizes(entry) ? LocalZip64Extra : 0);
    }
    std::uint64_t descriptor(const ZipEntry &entry)
    {
        if (entry.folder) return 0;
        return zip64Sizes(entry) ? Zip64Descriptor : Descriptor;
    }
    std::uint64_t centralZip64Fields(const ZipEntry &entry)
    {
        return (zip64Sizes(entry) ? 2 : 0) + (zip64Offset(entry) ? 1 : 0);
    }
    std::uint64_t centralExtra(const ZipEntry &entry)
    {
        const std::uint64_t fields = centralZip64Fields(entry);
        return (hasTime(entry) ? TimeExtra : 0) + (fields > 0 ? 4 + 8 * fields : 0);
    }
    bool zip64End(const ZipListing &listing)
    {
        return listing.entries.size() >= Max16 || listing.centralSize >= Max32 || listing.centralAt >= Max32;
    }

    void put16(std::string &out, const std::uint64_t value)
    {
        out += static_cast<char>(value & 0xFF);
        out += static_cast<char>((value >> 8) & 0xFF);
    }
    void put32(std::string &out, const std::uint64_t value)
    {
        put16(out, value & 0xFFFF);
        put16(out, (value >> 16) & 0xFFFF);
    }
    void put64(std::string &out, const std::uint64_t value)
    {
        put32(out, value & 0xFFFFFFFF);
        put32(out, value >> 32);
    }

    // The modification time as an MS-DOS date and time in local time, held to the years the form has.
    std::pair<std::uint16_t, std::uint16_t> dosTime(const std::int64_t modified)
    {
        const auto seconds = static_cast<std::time_t>(modified);
        std::tm local{};
        if (::localtime_r(&seconds, &local) == nullptr || local.tm_year < 80) return {(1 << 5) | 1, 0};
        if (local.tm_year > 207)
            return {static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31), (23 << 11) | (59 << 5) | 29};
        const auto date =
            static_cast<std::uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
        const auto time =
            static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (std::min(local.tm_sec, 59) / 2));
        return {date, time};
    }

    void putTimeExtra(std::string &out, const ZipEntry &entry)
    {
        if (!hasTime(entry)) return;
        put16(out, 0x5455);
        put16(out, 5);
        out += '\x01'; // the modification time follows
        put32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(entry.modified)));
    }

    void putLocalHeader(std::string &out, const ZipEntry &entry, const std::string_view name)
    {
        const auto [date, time] = dosTime(entry.modified);
        put32(out, 0x04034b50);
        put16(out, versionNeeded(entry));
        put16(out, flags(entry));
        put16(out, 0); // stored
        put16(out, time);
        put16(out, date);
        put32(out, 0); // the CRC follows the data in its descriptor
        const std::uint64_t size = zip64Sizes(entry) ? Max32 : entry.size;
        put32(out, size);
        put32(out, size);
        put16(out, name.size());
        put16(out, localExtra(entry));
        out += name;
        putTimeExtra(out, entry);
        if (zip64Sizes(entry))
        {
            put16(out, 0x0001);
            put16(out, 16);
            put64(out, entry.size);
            put64(out, entry.size);
        }
    }

    void putDescriptor(std::string &out, const ZipEntry &entry)
    {
        put32(out, 0x08074b50);
        put32(out, entry.crc);
        if (zip64Sizes(entry))
        {
            put64(out, entry.size);
            put64(out, entry.size);
        }
        else
        {
            put32(out, entry.size);
            put32(out, entry.size);
        }
    }

    void putCentralHeader(std::string &out, const ZipEntry &entry, const std::string_view name)
    {
        const auto [date, time] = dosTime(entry.modified);
        put32(out, 0x02014b50);
        put16(out, MadeBy);
        put16(out, versionNeeded(entry));
        put16(out, flags(entry));
        put16(out, 0);
        put16(out, time);
        put16(out, date);
        put32(out, entry.crc);
        const std::uint64_t size = zip64Sizes(entry) ? Max32 : entry.size;
        put32(out, size);
        put32(out, size);
        put16(out, name.size());
        put16(out, centralExtra(entry));
        put16(out, 0); // no comment
        put16(out, 0); // disk
        put16(out, 0); // internal attributes
        const std::uint32_t mode = entry.folder ? (S_IFDIR | 0755) : (S_IFREG | (entry.executable ? 0755 : 0644));
        put32(out, (static_cast<std::uint64_t>(mode) << 16) | (entry.folder ? 0x10 : 0));
        put32(out, zip64Offset(entry) ? Max32 : entry.offset);
        out += name;
        putTimeExtra(out, entry);
        if (const std::uint64_t fields = centralZip64Fields(entry); fields > 0)
        {
            put16(out, 0x0001);
            put16(out, 8 * fields);
            if (zip64Sizes(entry))
            {
                put64(out, entry.size);
                put64(out, entry.size);
            }
            if (zip64Offset(entry)) put64(out, entry.offset);
        }
    }

    void putEnd(std::string &out, const ZipListing &listing)
    {
        const std::uint64_t count = listing.entries.size();
        if (zip64End(listing))
        {
            const std::uint64_t recordAt = listing.centralAt + listing.centralSize;
            put32(out, 0x06064b50);
            put64(out, 44); // the record's size after this field
            put16(out, MadeBy);
            put16(out, 45);
            put32(out, 0);
            put32(out, 0);
            put64(out, count);
            put64(out, count);
            put64(out, listing.centralSize);
            put64(out, listing.centralAt);
            put32(out, 0x07064b50); // the locator
            put32(out, 0);
            put64(out, recordAt);
            put32(out, 1);
        }
        put32(out, 0x06054b50);
        put16(out, 0);
        put16(out, 0);
        put16(out, std::min(count, Max16));
        put16(out, std::min(count, Max16));
        put32(out, std::min(listing.centralSize, Max32));
        put32(out, std::min(listing.centralAt, Max32));
        put16(out, 0); // no comment
    }

    bool validUtf8(const std::string_view text)
    {
        std::size_t i = 0;
        while (i < text.size())
        {
            const auto c = static_cast<unsigned char>(text[i]);
            std::size_t more = 0;
            char32_t code = 0;
            if (c < 0x80)
            {
                ++i;
                continue;
            }
            if ((c & 0xE0) == 0xC0)
                more = 1, code = c & 0x1F;
            else if ((c & 0xF0) == 0xE0)
                more = 2, code = c & 0x0F;
            else if ((c & 0xF8) == 0xF0)
                more = 3, code = c & 0x07;
            else
                return false;
            if (i + more >= text.size()) return false;
            for (std::size_t k = 1; k <= more; ++k)
            {
                const auto next = static_cast<unsigned char>(text[i + k]);
                if ((next & 0xC0) != 0x80) return false;
                code = (code << 6) | (next & 0x3F);
            }
            const char32_t least = (more == 1) ? 0x80 : (more == 2) ? 0x800 : 0x10000;
            if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
            i += more + 1;
        }
        return true;
    }

    // `real` (no trailing "/") is `folder` or lies below it.
    bool within(const std::string &folder, const std::string &real)
    {
        if (folder == "/") return true;
        return real.size() >= folder.size() && real.compare(0, folder.size(), folder) == 0 &&
               (real.size() == folder.size() || real[folder.size()] == '/');
    }

    std::string realPath(const std::string &path)
    {
        char *real = ::realpath(path.c_str(), nullptr);
        if (real == nullptr) return {};
        std::string result(real);
        std::free(real);
        return result;
    }

    // What one look at a folder's entry found (through the folder's descriptor, without the link).
    struct Item
    {
        std::string name;
        mode_t mode = 0;
        std::int64_t size = 0;
        std::int64_t modified = 0;
        dev_t device = 0;
        ino_t inode = 0;
        bool readable = false; // a regular file the process may read
    };

    void takeStat(Item &item, const struct stat &info)
    {
        item.mode = info.st_mode;
        item.size = static_cast<std::int64_t>(info.st_size);
        item.modified = static_cast<std::int64_t>(info.st_mtime);
        item.device = info.st_dev;
        item.inode = info.st_ino;
    }

    // The visible entries of a folder in byte order, each looked at once; false when the folder
    // cannot be read.
    bool readFolder(const std::string &folder, std::vector<Item> &items)
    {
        items.clear();
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return false;
        const std::unique_ptr<DIR, int (*)(DIR *)> dir(::fdopendir(fd), &::closedir);
        if (!dir)
        {
            ::close(fd);
            return false;
        }
        while (const dirent *entry = ::readdir(dir.get()))
        {
            if (entry->d_name[0] == '.') continue; // hidden names, "." and ".."
            struct stat info
            {
            };
            if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
            Item &item = items.emplace_back();
            item.name = entry->d_name;
            takeStat(item, info);
            item.readable = S_ISREG(info.st_mode) && ::faccessat(fd, entry->d_name, R_OK, AT_EACCESS) == 0;
        }
        std::sort(items.begin(), items.end(), [](const Item &x, const Item &y) { return x.name < y.name; });
        return true;
    }

    // The name the download masks see (as MaskedName gives it), quickly for plain ASCII paths: those
    // are their own normal form, and only dots, blanks and control characters end them.
    std::string maskedName(const std::string &path)
    {
        if (std::ranges::any_of(path, [](const char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            return MaskedName(path);
        std::size_t end = path.size();
        while (end > 0)
        {
            const auto c = static_cast<unsigned char>(path[end - 1]);
            if (c != '.' && c != ' ' && c >= 0x20 && c != 0x7F) break;
            --end;
        }
        return path.substr(0, end);
    }

    class Walker
    {
    public:
        Walker(const ZipRules &rules, ZipListing &listing)
            : m_rules(rules)
            , m_listing(listing)
            , m_allowed(masks(rules.allowedFiles))
            , m_denied(masks(rules.deniedFiles))
        {
        }

        void run(const std::string &rootReal)
        {
            struct stat info
            {
            };
            if (!inside(rootReal) || ::stat(m_listing.folder.c_str(), &info) != 0) return;
            m_listing.rootInside = true;
            Frame root;
            root.real = rootReal;
            root.device = info.st_dev;
            root.inode = info.st_ino;
            if (!readFolder(m_listing.folder, root.items)) return;
            m_stack.push_back(std::move(root));
            while (!m_stack.empty())
            {
                Frame &frame = m_stack.back();
                if (frame.next == frame.items.size())
                {
                    m_stack.pop_back();
                    continue;
                }
                Item item = std::move(frame.items[frame.next++]);
                std::string real = frame.real + (frame.real == "/" ? "" : "/") + item.name;
                visit(frame.relative + item.name, std::move(real), item); // may grow the stack
            }
        }

    private:
        // A mask of the mask list; `ending` when it is "*" and plain ASCII without wildcards, kept
        // upper-cased in `upper`.
        struct Mask
        {
            std::string text;
            bool ending = false;
            std::string upper;
        };

        static std::vector<Mask> masks(const std::string &list)
        {
            std::vector<Mask> result;
            for (std::string &text : MaskList(list))
            {
                Mask &mask = result.emplace_back();
                const std::string_view rest = std::string_view(text).substr(text.empty() ? 0 : 1);
                mask.ending =
                    text.starts_with('*') &&
                    std::ranges::none_of(rest, [](const char c) { return c == '*' || c == '?' || (c & 0x80) != 0; });
                if (mask.ending)
                {
                    mask.upper = rest;
                    for (char &c : mask.upper)
                        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
                }
                mask.text = std::move(text);
            }
            return result;
        }

        struct Frame
        {
            std::string relative; // ends in "/" below the top
            std::string real;
            std::vector<Item> items;
            std::size_t next = 0;
            dev_t device = 0;
            ino_t inode = 0;
        };

        bool inside(const std::string &real) const
        {
            if (real.empty()) return false;
            if (!m_rules.excluded.empty() && within(m_rules.excluded, real)) return false;
            return std::ranges::any_of(m_rules.shares, [&](const std::string &share) { return within(share, real); });
        }

        bool allowed(const std::string &path) const
        {
            if (m_allowed.empty() && m_denied.empty()) return true;
            const std::string name = maskedName(path);
            // Most names are plain ASCII and most masks a star and an ending ("*.EXE"): those compare
            // directly, the rest through WildcardMatch.
            const bool plain =
                std::ranges::none_of(name, [](const char c) { return c == '*' || c == '?' || (c & 0x80) != 0; });
            std::string upper;
            if (plain)
            {
                upper = name;
                for (char &c : upper)
                    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            }
            const auto matches = [&](const Mask &mask)
            {
                if (plain && mask.ending)
                    return upper.size() >= mask.upper.size() &&
                           upper.compare(upper.size() - mask.upper.size(), mask.upper.size(), mask.upper) == 0;
                return WildcardMatch(mask.text, name, true);
            };
            if (std::ranges::any_of(m_allowed, matches)) return true;
            return std::ranges::none_of(m_denied, matches);
        }

        bool onStack(const Item &item) const
        {
            return std::ranges::any_of(m_stack, [&](const Frame &frame)
                                       { return frame.device == item.device && frame.inode == item.inode; });
        }

        void add(const std::string &name, const Item &item, const bool folder)
        {
            ZipEntry entry;
            entry.nameAt = m_listing.names.size();
            entry.nameSize = static_cast<std::uint32_t>(name.size());
            entry.size = folder ? 0 : static_cast<std::uint64_t>(item.size);
            entry.modified = item.modified;
            entry.folder = folder;
            entry.executable = !folder && (item.mode & 0111) != 0;
            entry.utf8 = validUtf8(name);
            m_listing.names += name;
            m_listing.entries.push_back(entry);
            if (!folder)
            {
                ++m_listing.files;
                m_listing.fileBytes += entry.size;
            }
        }

        void visit(const std::string &relative, std::string real, Item &item)
        {
            const std::string path = m_listing.folder + relative;
            // A name the archive cannot hold, or a path the system cannot open, is left out.
            if (relative.size() >= Max16 || path.size() >= PATH_MAX) return;
            if (S_ISLNK(item.mode))
            {
                // A link is followed only where it stays in the shares.
                real = realPath(path);
                struct stat info
                {
                };
                if (real.empty() || ::stat(path.c_str(), &info) != 0) return;
                takeStat(item, info);
                item.readable = S_ISREG(info.st_mode) && ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0;
            }
            if (!inside(real)) return;
            if (S_ISDIR(item.mode))
            {
                if (onStack(item)) return; // a folder that holds itself through a link
                Frame frame;
                if (!readFolder(path, frame.items)) return;
                frame.relative = relative + "/";
                frame.real = std::move(real);
                frame.device = item.device;
                frame.inode = item.inode;
                add(frame.relative, item, true);
                m_stack.push_back(std::move(frame));
            }
            else if (S_ISREG(item.mode) && item.readable && allowed(path))
                add(relative, item, false);
        }

        const ZipRules &m_rules;
        ZipListing &m_listing;
        std::vector<Mask> m_allowed;
        std::vector<Mask> m_denied;
        std::vector<Frame> m_stack;
    };

    // Places every entry and the central directory: offsets and the archive's size.
    void layOut(ZipListing &listing)
    {
        std::uint64_t at = 0;
        for (ZipEntry &entry : listing.entries)
        {
            entry.offset = at;
            at += LocalHeader + entry.nameSize + localExtra(entry) + entry.size + descriptor(entry);
        }
        listing.centralAt = at;
        std::uint64_t central = 0;
        for (const ZipEntry &entry : listing.entries)
            central += CentralHeader + entry.nameSize + centralExtra(entry);
        listing.centralSize = central;
        listing.size = at + central + (zip64End(listing) ? Zip64End : 0) + End;
    }
} // namespace

ZipListing ZipWalk(const std::string &folder, const ZipRules &rules)
{
    ZipListing listing;
    listing.folder = AddTrailingSlash(folder);
    if (folder.find('\0') == std::string::npos)
    {
        Walker walker(rules, listing);
        walker.run(realPath(listing.folder));
    }
    listing.entries.shrink_to_fit();
    listing.names.shrink_to_fit();
    layOut(listing);
    return listing;
}

ZipStream::ZipStream(std::string username, std::string rowName, const std::int32_t limitBaudrate, ZipListing listing,
                     Ticks ticks)
    : PacedStream(std::move(username), std::move(rowName), limitBaudrate, std::move(ticks))
    , m_listing(std::move(listing))
{
    Begin();
    DebugLog("ZIP stream created for " + m_listing.folder + " (id: " + std::to_string(Id()) + ", " +
             std::to_string(m_listing.entries.size()) + " entries).");
}

ZipStream::~ZipStream()
{
    End();
    if (m_fd >= 0) ::close(m_fd);
}

std::size_t ZipStream::PreferredPiece() const
{
    return Limited() ? PacedStream::PreferredPiece() : UnlimitedPiece;
}

void ZipStream::fail(const std::string &why)
{
    m_broken = true;
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    DebugLog("ZIP stream of " + m_listing.folder + " ended early: " + why);
}

bool ZipStream::openFile(const ZipEntry &entry)
{
    const std::string path = m_listing.folder + m_listing.Name(entry);
    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat info
    {
    };
    if (m_fd < 0 || ::fstat(m_fd, &info) != 0 || !S_ISREG(info.st_mode))
    {
        fail(path + " vanished.");
        return false;
    }
    if (static_cast<std::uint64_t>(info.st_size) != entry.size)
    {
        fail(path + " changed size.");
        return false;
    }
    ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    m_left = entry.size;
    m_crc = static_cast<std::uint32_t>(::crc32_z(0, nullptr, 0));
    return true;
}

bool ZipStream::finishFile(ZipEntry &entry)
{
    struct stat info
    {
    };
    const bool same = ::fstat(m_fd, &info) == 0 && static_cast<std::uint64_t>(info.st_size) == entry.size;
    if (!same)
    {
        fail(m_listing.folder + m_listing.Name(entry) + " changed size.");
        return false;
    }
    ::close(m_fd);
    m_fd = -1;
    entry.crc = m_crc;
    return true;
}

// Makes the next header bytes (or opens the next file); false at the archive's end or when it broke.
bool ZipStream::refill()
{
    m_pending.clear();
    m_pendingAt = 0;
    while (m_pending.empty() && m_phase != Phase::Data)
    {
        switch (m_phase)
        {
        case Phase::Local:
        {
            if (m_index == m_listing.entries.size())
            {
                m_phase = Phase::Central;
                m_index = 0;
                break;
            }
            const ZipEntry &entry = m_listing.entries[m_index];
            const std::string_view name(m_listing.names.data() + entry.nameAt, entry.nameSize);
            putLocalHeader(m_pending, entry, name);
            if (entry.folder)
                ++m_index;
            else
            {
                if (!openFile(entry)) return false;
                m_phase = Phase::Data;
            }
            break;
        }
        case Phase::Central:
            while (m_index < m_listing.entries.size() && m_pending.size() < CentralBatch)
            {
                const ZipEntry &entry = m_listing.entries[m_index++];
                putCentralHeader(m_pending, entry,
                                 std::string_view(m_listing.names.data() + entry.nameAt, entry.nameSize));
            }
            if (m_index == m_listing.entries.size()) m_phase = Phase::End;
            break;
        case Phase::End:
            putEnd(m_pending, m_listing);
            m_phase = Phase::Done;
            break;
        case Phase::Done:
            return false;
        case Phase::Data:
            break;
        }
    }
    return true;
}

std::size_t ZipStream::Read(char *buffer, const std::size_t count)
{
    const std::uint32_t t0 = TicksNow();
    std::size_t n = 0;
    while (n < count && !m_broken && buffer != nullptr)
    {
        if (m_pendingAt < m_pending.size())
        {
            const std::size_t take = std::min(count - n, m_pending.size() - m_pendingAt);
            std::memcpy(buffer + n, m_pending.data() + m_pendingAt, take);
            m_pendingAt += take;
            n += take;
            continue;
        }
        if (m_phase == Phase::Data)
        {
            ZipEntry &entry = m_listing.entries[m_index];
            if (m_left > 0)
            {
                const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(m_left, count - n));
                const ssize_t got = ReadSome(m_fd, buffer + n, want);
                if (got <= 0)
                {
                    fail(m_listing.folder + m_listing.Name(entry) +
                         (got == 0 ? " changed size." : " could not be read."));
                    break;
                }
                m_crc = static_cast<std::uint32_t>(
                    ::crc32_z(m_crc, reinterpret_cast<const Bytef *>(buffer + n), static_cast<z_size_t>(got)));
                n += static_cast<std::size_t>(got);
                m_left -= static_cast<std::uint64_t>(got);
                continue;
            }
            if (!finishFile(entry)) break;
            m_pending.clear();
            m_pendingAt = 0;
            putDescriptor(m_pending, entry);
            ++m_index;
            m_phase = Phase::Local;
            continue;
        }
        if (!refill()) break;
    }
    m_position += n;
    if (n > 0) Pace(static_cast<std::int64_t>(n), t0, "read");
    Report(Size(), static_cast<std::int64_t>(m_position));
    return n;
}
