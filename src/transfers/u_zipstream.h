#pragma once
// A folder and everything below it as one ZIP archive, streamed. The folder is walked once for the
// archive's size (keeping only what the central directory needs: names, sizes, times, offsets), and
// once more while the archive is sent, each file read once: entries are stored (no compression), the
// CRC-32 of each file is computed as it streams and sent in a data descriptor after its bytes, and
// ZIP64 records appear exactly where a size, an offset or the entry count needs them. So the exact
// length is known before the first byte. A file that changes size or vanishes meanwhile ends the
// stream early: the archive is then shorter than announced, never a complete-looking broken one.
// The walk and the archive's plan are u_zipwalk.h, the records the stream writes u_ziprecords.h.

#include <cstddef>
#include <cstdint>
#include <string>

#include "transfers/u_filestream.h"
#include "transfers/u_zipwalk.h"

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
