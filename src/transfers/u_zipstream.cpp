/*
 * Hands out a planned ZIP archive piece by piece, as `Read` is called. Each turn of `Read` copies
 * pending header bytes, reads file bytes straight into the caller's buffer, or has `refill` make
 * the next record. Local and Data alternate for each file, then come Central, End and Done, with
 * `m_index` naming the current entry. The offsets and length were fixed beforehand, so each file's
 * size is checked when it is opened and again after its last byte. A mismatch goes through `fail`,
 * after which `Read` gives no more bytes.
 */
#include "transfers/u_zipstream.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include "config/u_file.h"
#include "config/u_log.h"
#include "transfers/u_ziprecords.h"

namespace
{
    constexpr std::size_t CentralBatch = 64 * 1024; // central directory bytes made at a time
    constexpr std::size_t UnlimitedPiece = 128 * 1024;
} // namespace

ZipStream::ZipStream(std::string username, std::string rowName, const std::int32_t limitBaudrate, ZipListing listing,
                     Ticks ticks)
    : PacedStream(std::move(username), std::move(rowName), limitBaudrate, std::move(ticks))
    , m_listing(std::move(listing))
{
    // Called once `m_listing` is in place; the destructor's `End` is its counterpart.
    Begin();
    DebugLog("ZIP stream created for " + m_listing.folder + " (id: " + std::to_string(Id()) + ", " +
             std::to_string(m_listing.entries.size()) + " entries).");
}

ZipStream::~ZipStream()
{
    End();
    // Still open only when the stream is destroyed in the middle of a file.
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
    // Marks the descriptor as closed, so the destructor does not close it a second time.
    m_fd = -1;
    DebugLog("ZIP stream of " + m_listing.folder + " ended early: " + why);
}

bool ZipStream::openFile(const ZipEntry &entry)
{
    const std::string path = m_listing.folder + m_listing.Name(entry);
    // Should a FIFO have taken the file's place since the walk, O_NONBLOCK lets the open return
    // instead of waiting for a writer; the S_ISREG test then refuses it.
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
    // Reading stops at the planned size, so growth shows only here: a file planned with 1000 bytes
    // and now 1200 long fails after its 1000 bytes, before its descriptor.
    const bool same = ::fstat(m_fd, &info) == 0 && static_cast<std::uint64_t>(info.st_size) == entry.size;
    if (!same)
    {
        fail(m_listing.folder + m_listing.Name(entry) + " changed size.");
        return false;
    }
    ::close(m_fd);
    m_fd = -1;
    // Kept in the entry because both the descriptor and the later central header are made from it.
    entry.crc = m_crc;
    return true;
}

// Makes the next header bytes (or opens the next file); false at the archive's end or when it broke.
bool ZipStream::refill()
{
    m_pending.clear();
    m_pendingAt = 0;
    // A phase may add no bytes, hence the loop: with no entries, one call passes from Local
    // through Central to End and returns with the end records.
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
            ziprecords::PutLocalHeader(m_pending, entry, name);
            if (entry.folder)
                ++m_index;
            else
            {
                // The local header is already pending, but a failed open makes `Read` stop before
                // copying it. `m_index` stays on this entry until its descriptor is made.
                if (!openFile(entry)) return false;
                m_phase = Phase::Data;
            }
            break;
        }
        case Phase::Central:
            // The limit is tested before each header, so a batch may exceed it by one header.
            while (m_index < m_listing.entries.size() && m_pending.size() < CentralBatch)
            {
                const ZipEntry &entry = m_listing.entries[m_index++];
                ziprecords::PutCentralHeader(m_pending, entry,
                                             std::string_view(m_listing.names.data() + entry.nameAt, entry.nameSize));
            }
            if (m_index == m_listing.entries.size()) m_phase = Phase::End;
            break;
        case Phase::End:
            ziprecords::PutEnd(m_pending, m_listing);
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
                // The minimum is taken in 64 bits, before narrowing to size_t. With room for 100
                // bytes and 40 of them filled by a header, at most 60 are read here.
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
            ziprecords::PutDescriptor(m_pending, entry);
            ++m_index;
            m_phase = Phase::Local;
            continue;
        }
        if (!refill()) break;
    }
    // Bytes copied before a failure in this call still count and are returned; the next call gives
    // 0.
    m_position += n;
    if (n > 0) Pace(static_cast<std::int64_t>(n), t0, "read");
    Report(Size(), static_cast<std::int64_t>(m_position));
    return n;
}
