#pragma once
// A folder and everything below it as one ZIP archive, streamed. The folder is walked once for the
// archive's size (keeping only what the central directory needs: names, sizes, times, offsets), and
// once more while the archive is sent, each file read once: entries are stored (no compression), the
// CRC-32 of each file is computed as it streams and sent in a data descriptor after its bytes, and
// ZIP64 records appear exactly where a size, an offset or the entry count needs them. So the exact
// length is known before the first byte. A file that changes size or vanishes meanwhile ends the
// stream early: the archive is then shorter than announced, never a complete-looking broken one.

#include <cstdint>
#include <string>
#include <vector>

#include "transfers/u_filestream.h"

// What a walk may take in.
struct ZipRules
{
    // Real locations (symbolic links resolved, no trailing "/") an entry must lie in; an entry whose
    // real location lies in none of them (a link leaving the shares) is left out.
    std::vector<std::string> shares;
    // A real location never entered (the data folder); empty for none.
    std::string excluded;
    // The file masks of downloads, as mask-list texts: a file an allowed mask matches is taken, else
    // a file a denied mask matches is left out.
    std::string allowedFiles;
    std::string deniedFiles;
};

// One archive entry. A folder's name ends in "/". Names are kept in one pool (`ZipListing::names`).
struct ZipEntry
{
    std::uint64_t nameAt = 0;
    std::uint32_t nameSize = 0;
    std::uint32_t crc = 0; // filled in as the file streams
    std::uint64_t size = 0;
    std::uint64_t offset = 0; // of the local header
    std::int64_t modified = 0;
    bool folder = false;
    bool executable = false;
    bool utf8 = true; // the name is valid UTF-8 (flagged so)
};

// The plan of one archive: its entries in the order they are sent, and its exact size.
struct ZipListing
{
    std::string folder; // the walked folder, ending in "/"
    std::string names;  // every entry's name, one after the other
    std::vector<ZipEntry> entries;
    std::uint64_t files = 0;     // file entries
    std::uint64_t fileBytes = 0; // the files' bytes
    std::uint64_t size = 0;      // the archive's bytes
    std::uint64_t centralAt = 0; // offset of the central directory
    std::uint64_t centralSize = 0;
    bool rootInside = false; // the folder itself lies in the shares

    std::string Name(const ZipEntry &entry) const { return names.substr(entry.nameAt, entry.nameSize); }
};

// Walks `folder` (an existing folder, "/" at the end or not): every file and folder below it that a
// listing shows and a download would serve, in name order, folders before their content. Hidden names
// (a leading "."), files the masks refuse, files the process cannot read, folders it cannot open,
// anything that is neither a regular file nor a folder, links whose target leaves `rules.shares`,
// the excluded folder and a folder that holds itself through a link are left out; "." and ".." are
// never followed.
ZipListing ZipWalk(const std::string &folder, const ZipRules &rules);

// The archive of a walked folder as a body stream: paced to the account's speed limit, shown as the
// transfer row `rowName` (the folder's name + ".zip").
class ZipStream final : public PacedStream
{
public:
    ZipStream(std::string username, std::string rowName, std::int32_t limitBaudrate, ZipListing listing,
              Ticks ticks = {});
    ~ZipStream() override;

    std::int64_t Size() const override { return static_cast<std::int64_t>(m_listing.size); }
    // The next bytes of the archive; 0 at its end or once it has ended early.
    std::size_t Read(char *buffer, std::size_t count) override;
    std::size_t PreferredPiece() const override;

    std::int64_t Position() const { return static_cast<std::int64_t>(m_position); }
    bool Broken() const { return m_broken; } // ended early: a file changed size or vanished
    const ZipListing &Listing() const { return m_listing; }

private:
    enum class Phase
    {
        Local,
        Data,
        Central,
        End,
        Done,
    };
    bool refill();
    bool openFile(const ZipEntry &entry);
    bool finishFile(ZipEntry &entry);
    void fail(const std::string &why);

    ZipListing m_listing;
    Phase m_phase = Phase::Local;
    std::size_t m_index = 0;
    std::string m_pending; // header bytes not yet handed out
    std::size_t m_pendingAt = 0;
    int m_fd = -1;
    std::uint64_t m_left = 0; // bytes of the open file still to send
    std::uint32_t m_crc = 0;
    std::uint64_t m_position = 0;
    bool m_broken = false;
};
