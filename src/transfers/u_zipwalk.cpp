/*
 * Plans an archive by walking a folder depth first and recording an entry for each folder and file
 * the rules let in. `ZipWalk` resolves the start folder, has `Walker` fill the listing and lays it
 * out last, since offsets and size depend on the full list of entries. `Walker` keeps its own
 * stack of frames instead of recursing; a frame holds one folder's sorted items and the next one
 * to visit. Two paths travel together: the path as named serves for opening, masks and entry
 * names, the real one for the tests against the shares and the excluded folder.
 */
#include "transfers/u_zipwalk.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/u_data.h"
#include "config/u_file.h"
#include "config/u_text.h"
#include "transfers/u_ziprecords.h"

namespace
{
    using ziprecords::Max16;

    // Strict check: the lead byte tells how many bytes follow and gives the first bits, each
    // further byte adds six. C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9, which is valid.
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
            // The last byte of the sequence sits at `i + more`, so a name cut off inside a
            // character is refused before the loop reads past its end.
            if (i + more >= text.size()) return false;
            for (std::size_t k = 1; k <= more; ++k)
            {
                const auto next = static_cast<unsigned char>(text[i + k]);
                if ((next & 0xC0) != 0x80) return false;
                code = (code << 6) | (next & 0x3F);
            }
            const char32_t least = (more == 1) ? 0x80 : (more == 2) ? 0x800 : 0x10000;
            // Refuses characters written longer than needed, UTF-16 surrogates and codes past the
            // Unicode range. C0 AF decodes to 0x2F, below the 0x80 a two-byte form must reach.
            if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
            i += more + 1;
        }
        return true;
    }

    // `real` (no trailing "/") is `folder` or lies below it.
    bool within(const std::string &folder, const std::string &real)
    {
        // The root needs its own case: it already ends in "/", so the test for a "/" after the
        // prefix would fail for "/srv".
        if (folder == "/") return true;
        // The character after the prefix must be a "/", so "/srv/a" holds "/srv/a/x" but not
        // "/srv/ab".
        return real.size() >= folder.size() && real.compare(0, folder.size(), folder) == 0 &&
               (real.size() == folder.size() || real[folder.size()] == '/');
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

    // Used for the entry itself and again for a link's target. It leaves `name` and `readable`
    // alone, so the caller must set `readable` to match.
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
        // From here the directory stream owns `fd` and closes it on every return; only when
        // fdopendir fails must it be closed by hand. The descriptor stays usable for the fstatat
        // and faccessat calls below.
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
            // Links are not followed here, so `visit` can recognise them and check their target.
            // An entry that disappeared after readdir is skipped.
            if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
            Item &item = items.emplace_back();
            item.name = entry->d_name;
            takeStat(item, info);
            item.readable = S_ISREG(info.st_mode) && ::faccessat(fd, entry->d_name, R_OK, AT_EACCESS) == 0;
        }
        // readdir gives no fixed order; sorting makes the entry order depend on the names alone.
        std::sort(items.begin(), items.end(), [](const Item &x, const Item &y) { return x.name < y.name; });
        return true;
    }

    // The name the download masks see (as MaskedName gives it), quickly for plain ASCII paths: those
    // are their own normal form, and only dots, blanks and control characters end them.
    std::string maskedName(const std::string &path)
    {
        if (std::ranges::any_of(path, [](const char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            return MaskedName(path);
        // Trims the end only: "tool.exe. " becomes "tool.exe", so a mask such as "*.exe" still
        // matches it.
        std::size_t end = path.size();
        while (end > 0)
        {
            const auto c = static_cast<unsigned char>(path[end - 1]);
            if (c != '.' && c != ' ' && c >= 0x20 && c != 0x7F) break;
            --end;
        }
        return path.substr(0, end);
    }

    // One walk over one folder. It refers to the caller's rules and listing, which must outlive
    // it, and parses the mask lists once, up front.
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
            // Set before the folder is read: a folder inside the shares that cannot be opened
            // gives an empty listing with this flag true. The top folder gets no entry of its own.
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
                // The item is moved out and `next` advanced before the visit, because a push in
                // `visit` may reallocate the stack and leave `frame` dangling.
                Item item = std::move(frame.items[frame.next++]);
                std::string real = frame.real + (frame.real == "/" ? "" : "/") + item.name;
                // A folder pushed here is on top in the next turn, so its content comes before its
                // siblings: "a/", "a/x", then "b".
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
                // An empty mask is cut at 0, since substr(1) on an empty text would throw.
                const std::string_view rest = std::string_view(text).substr(text.empty() ? 0 : 1);
                // "*.exe" is such an ending, kept as ".EXE". "*" alone leaves an empty ending,
                // which fits any plain name; "*a*b" is left to `WildcardMatch`.
                mask.ending =
                    text.starts_with('*') &&
                    std::ranges::none_of(rest, [](const char c) { return c == '*' || c == '?' || (c & 0x80) != 0; });
                if (mask.ending)
                {
                    mask.upper = rest;
                    for (char &c : mask.upper)
                        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
                }
                // Moved last, because `rest` is a view into `text`.
                mask.text = std::move(text);
            }
            return result;
        }

        // A folder being walked. The device and inode identify it however it was reached, which is
        // what `onStack` compares.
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
            // Comes before the shares, so the excluded folder stays out even when it lies inside
            // one. The test for empty is needed because `within` would find an empty text at the
            // start of any path.
            if (!m_rules.excluded.empty() && within(m_rules.excluded, real)) return false;
            return std::ranges::any_of(m_rules.shares, [&](const std::string &share) { return within(share, real); });
        }

        // An allowed mask wins over a denied one, and a file that neither list matches is taken.
        // The masks are given the whole path, not only the file's name.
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
                // The length test keeps the subtraction from wrapping. For "/srv/Tool.exe" and
                // "*.EXE", the 13 characters less 4 give position 9, where ".EXE" is compared.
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
            // The stack holds just the folders leading to this item, so this finds loops only; a
            // folder reached by two separate links is archived twice.
            return std::ranges::any_of(m_stack, [&](const Frame &frame)
                                       { return frame.device == item.device && frame.inode == item.inode; });
        }

        void add(const std::string &name, const Item &item, const bool folder)
        {
            ZipEntry entry;
            // Taken before the name is appended. It is an offset, not a pointer, because the pool
            // moves as it grows: after "a/", the name "a/x" gets offset 2 and size 3.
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
                real = RealPath(path);
                struct stat info
                {
                };
                if (real.empty() || ::stat(path.c_str(), &info) != 0) return;
                // The target's type, size and time replace the link's, while the entry keeps the
                // link's name.
                takeStat(item, info);
                item.readable = S_ISREG(info.st_mode) && ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0;
            }
            if (!inside(real)) return;
            if (S_ISDIR(item.mode))
            {
                if (onStack(item)) return; // a folder that holds itself through a link
                Frame frame;
                // Read before the entry is added, so a folder that cannot be opened leaves no
                // entry behind.
                if (!readFolder(path, frame.items)) return;
                frame.relative = relative + "/";
                // For a followed link this is the target's location, so the content is tested
                // against the shares by where it really lies.
                frame.real = std::move(real);
                frame.device = item.device;
                frame.inode = item.inode;
                // The limit above leaves `relative` at most 0xFFFE bytes, so the name with its
                // added "/" still fits a 16-bit field.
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
} // namespace

ZipListing ZipWalk(const std::string &folder, const ZipRules &rules)
{
    ZipListing listing;
    listing.folder = AddTrailingSlash(folder);
    // System calls end a path at a NUL and would walk another folder than the one named; such a
    // name gives a listing without entries.
    if (folder.find('\0') == std::string::npos)
    {
        Walker walker(rules, listing);
        walker.run(RealPath(listing.folder));
    }
    // The listing may be kept for as long as the archive is sent, so spare capacity is given back.
    listing.entries.shrink_to_fit();
    listing.names.shrink_to_fit();
    ziprecords::LayOut(listing);
    return listing;
}
