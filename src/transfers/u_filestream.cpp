#include "transfers/u_filestream.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include "config/u_file.h"
#include "config/u_log.h"
#include "config/u_text.h"

namespace
{
    constexpr std::uint32_t IdRange = 100000000; // ids are 0 to 99999999

    struct Tcustomtransferlist
    {
        std::mutex lock;
        std::vector<Tcustomtransferdata> data; // in order of first read
    };
    std::optional<Tcustomtransferlist> g_table; // exists from TransfersInit to TransfersFree

    // The first row with this id, or -1. Only while the lock is held.
    int transferIndex(const std::vector<Tcustomtransferdata> &rows, const std::int32_t id)
    {
        const auto row = std::ranges::find(rows, id, &Tcustomtransferdata::id);
        return (row == rows.end()) ? -1 : static_cast<int>(row - rows.begin());
    }

    // Average bytes per second since the stream's creation; 0 when nothing can be said.
    std::string systemReason(const int error)
    {
        return std::strerror(error);
    }
} // namespace

std::size_t LimitedPiece(const std::int32_t limit)
{
    if (limit <= 0) return 0;
    // About a tenth of a second per piece: a paused download holds one piece until it may go out,
    // so many slow downloads at once hold little memory, at few wake-ups and a smooth rate.
    constexpr std::int64_t PiecesPerSecond = 10;
    constexpr std::int64_t Smallest = 1024;
    constexpr std::int64_t Largest = 4 * 1024 * 1024;
    const std::int64_t target = std::clamp<std::int64_t>(limit / PiecesPerSecond, Smallest, Largest);
    // A multiple of `unit` bytes takes a whole number of milliseconds at this limit.
    const std::int64_t unit = limit / std::gcd<std::int64_t>(limit, 1000);
    if (unit > target) return static_cast<std::size_t>(target);
    return static_cast<std::size_t>(target - target % unit);
}

void TransfersInit()
{
    // libsodium picks its own seed from the system; initialising it here keeps the first draw
    // off the connection threads.
    if (sodium_init() < 0) DebugLog("Exception on generating stream id.");
    g_table.emplace();
}

void TransfersFree()
{
    g_table.reset();
}

void TransfersClear()
{
    if (!g_table) return;
    const std::scoped_lock lock{g_table->lock};
    g_table->data.clear();
}

std::int32_t TransferNewId()
{
    if (!g_table) return 0;
    const std::scoped_lock lock{g_table->lock};
    if (sodium_init() < 0)
    {
        DebugLog("Exception on generating stream id.");
        return 0;
    }
    // The table holds one row per running download, far fewer than the id range, so this ends.
    for (;;)
    {
        const auto id = static_cast<std::int32_t>(randombytes_uniform(IdRange));
        if (transferIndex(g_table->data, id) < 0) return id;
    }
}

void TransferUpdate(const std::string &username, const std::string &filename, const std::int32_t elapsed,
                    const std::int32_t id, const std::int64_t size, const std::int64_t pos)
{
    if (!g_table) return;
    const std::scoped_lock lock{g_table->lock};
    auto &rows = g_table->data;
    const int index = transferIndex(rows, id);
    if (index < 0)
    {
        rows.push_back({id, username, filename, size, pos, elapsed});
        return;
    }
    auto &row = rows[static_cast<std::size_t>(index)];
    row.size = size;
    row.pos = pos;
    row.elapsed = elapsed;
}

void TransferStop(const std::int32_t id, const std::string &filename)
{
    if (!g_table) return;
    const std::scoped_lock lock{g_table->lock};
    auto &rows = g_table->data;
    const int index = transferIndex(rows, id);
    if (index < 0)
    {
        DebugLog("Couldn't locate " + filename + " from transfer list to stop it.");
        return;
    }
    rows.erase(rows.begin() + index);                   // later rows move up: order is kept
    DebugLog("File stream stopped: " + filename + "."); // takes only the settings lock, the innermost
}

std::vector<std::string> TransferRows(const std::string_view separator)
{
    std::vector<std::string> list;
    if (!g_table) return list;
    const std::scoped_lock lock{g_table->lock};
    list.reserve(g_table->data.size());
    const std::string sep{separator};
    for (const Tcustomtransferdata &row : g_table->data)
    {
        list.push_back(row.username + sep + row.filename + sep + SizeText(row.pos) + sep + SizeText(row.size) + sep +
                       SizeText(TransferSpeed(row)) + "/s" + sep);
    }
    return list;
}

std::vector<Tcustomtransferdata> TransferData()
{
    if (!g_table) return {};
    const std::scoped_lock lock{g_table->lock};
    return g_table->data;
}

std::int64_t TransferSpeed(const Tcustomtransferdata &row)
{
    if (row.elapsed <= 0 || row.pos <= 0) return 0;
    const double speed = static_cast<double>(row.pos) / (row.elapsed / 1000.0);
    if (!std::isfinite(speed) || speed >= 9.2e18) return 0;
    return static_cast<std::int64_t>(speed);
}

PacedStream::PacedStream(std::string username, std::string rowName, const std::int32_t limitBaudrate, Ticks ticks)
    : fbytespersecond{limitBaudrate}
    , fusername{std::move(username)}
    , ffilename{std::move(rowName)}
    , m_ticks{std::move(ticks)}
{
}

PacedStream::~PacedStream()
{
    End();
}

void PacedStream::Begin()
{
    fstarttime = TicksNow();
    fid = TransferNewId();
    m_begun = true;
}

void PacedStream::End()
{
    if (!m_begun) return;
    m_begun = false;
    TransferStop(fid, ffilename);
}

std::uint32_t PacedStream::TicksNow() const
{
    if (m_ticks) return m_ticks();
    return static_cast<std::uint32_t>(TickCount()); // the low 32 bits, as the system counter has
}

void PacedStream::SetPause(Pause pause)
{
    m_pause = std::move(pause);
}

std::size_t PacedStream::PreferredPiece() const
{
    return (fbytespersecond > 0) ? LimitedPiece(fbytespersecond) : 0;
}

void PacedStream::Pace(const std::int64_t count, const std::uint32_t t0, const char *direction)
{
    if (fbytespersecond <= 0) return;
    try
    {
        const std::uint32_t now = TicksNow();
        const std::uint32_t spent = now - t0; // modulo 2^32: right across the counter's wrap
        // Each piece gets its own share in whole milliseconds; time saved on one piece is never
        // carried over, and neither is the fraction that the division drops (PreferredPiece picks
        // pieces whose share is whole, so the limit holds).
        const std::int64_t wait = count * 1000 / fbytespersecond - static_cast<std::int64_t>(spent);
        if (wait <= 0) return;
        const std::chrono::milliseconds span{wait};
        if (m_pause)
            m_pause(span);
        else
            std::this_thread::sleep_for(span);
    }
    catch (...)
    {
        DebugLog(std::string("Exception on calculating wait time for file stream rate limiter (") + direction + ").");
    }
}

void PacedStream::Report(const std::int64_t size, const std::int64_t position)
{
    // A span past 2^31 ms (about 24.8 days) would turn negative in the row; it stays at its maximum.
    const std::uint32_t since = TicksNow() - fstarttime;
    const auto elapsed = static_cast<std::int32_t>(
        std::min<std::uint32_t>(since, static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())));
    TransferUpdate(fusername, ffilename, elapsed, fid, size, position);
}

tcustomfilestream::tcustomfilestream(std::string username, std::string fileName, const std::int32_t limitBaudrate,
                                     const TMode mode, const unsigned rights, Ticks ticks)
    : PacedStream(std::move(username), fileName, limitBaudrate, std::move(ticks))
    , m_mode{mode}
{
    // O_NONBLOCK keeps the open itself from hanging on a FIFO put in place of the file; it has no
    // effect on the regular files that are accepted below.
    const int flags = (mode == TMode::Read) ? (O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)
                                            : (O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    m_fd = ::open(fileName.c_str(), flags, static_cast<mode_t>(rights));
    if (m_fd < 0) throw std::runtime_error("Cannot open file \"" + fileName + "\". " + systemReason(errno));
    struct stat info
    {
    };
    if (::fstat(m_fd, &info) != 0 || !S_ISREG(info.st_mode))
    {
        const int error = S_ISDIR(info.st_mode) ? EISDIR : (errno != 0 ? errno : EINVAL);
        ::close(m_fd);
        m_fd = -1;
        throw std::runtime_error("Cannot open file \"" + fileName + "\". " + systemReason(error));
    }
    m_size = static_cast<std::int64_t>(info.st_size);

    Begin();
    DebugLog("File stream created for " + FileName() + " (id: " + std::to_string(Id()) + ").");
}

tcustomfilestream::~tcustomfilestream()
{
    End(); // the row leaves first, then the file closes
    if (m_fd >= 0) ::close(m_fd);
}

std::int64_t tcustomfilestream::Size() const
{
    if (m_mode == TMode::Read) return m_size;
    struct stat info
    {
    };
    return (::fstat(m_fd, &info) == 0) ? static_cast<std::int64_t>(info.st_size) : m_size;
}

std::int64_t tcustomfilestream::Seek(const std::int64_t position)
{
    m_position = std::max<std::int64_t>(position, 0);
    if (m_mode == TMode::Read) m_position = std::min(m_position, m_size);
    // The descriptor's own offset follows the position, for reads and for a server's sendfile.
    const off_t offset = ::lseek(m_fd, static_cast<off_t>(m_position), SEEK_SET);
    if (offset >= 0) m_position = static_cast<std::int64_t>(offset);
    return m_position;
}

std::int64_t tcustomfilestream::StartAt(const std::int64_t first)
{
    m_origin = Seek(first);
    return m_origin;
}

int tcustomfilestream::SendfileDescriptor() const
{
    return (m_mode == TMode::Read && !Limited()) ? m_fd : -1;
}

int tcustomfilestream::PacedSendfileDescriptor() const
{
    return (m_mode == TMode::Read && Limited()) ? m_fd : -1;
}

void tcustomfilestream::report()
{
    Report(Size(), m_position - m_origin);
}

std::size_t tcustomfilestream::Read(char *buffer, std::size_t count)
{
    const std::uint32_t t0 = TicksNow();
    std::size_t n = 0;
    if (m_fd >= 0 && buffer != nullptr)
    {
        if (m_mode == TMode::Read)
            count = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(count),
                                                                    std::max<std::int64_t>(m_size - m_position, 0)));
        while (n < count)
        {
            const ssize_t got = ReadSome(m_fd, buffer + n, count - n);
            if (got <= 0) break;
            n += static_cast<std::size_t>(got);
            m_position += got;
        }
    }
    fbytesread += static_cast<std::int64_t>(n);
    if (fbytesread > 0) Pace(static_cast<std::int64_t>(n), t0, "read");
    report();
    return n;
}

std::size_t tcustomfilestream::Write(const char *buffer, const std::size_t count)
{
    const std::uint32_t t0 = TicksNow();
    std::size_t n = 0;
    if (m_fd >= 0 && buffer != nullptr && m_mode != TMode::Read)
    {
        while (n < count)
        {
            const ssize_t put = WriteSome(m_fd, buffer + n, count - n);
            if (put <= 0) break;
            n += static_cast<std::size_t>(put);
            m_position += put;
        }
    }
    fbyteswritten += static_cast<std::int64_t>(n);
    if (fbyteswritten > 0) Pace(static_cast<std::int64_t>(n), t0, "write");
    report();
    return n;
}

void tcustomfilestream::Advance(const std::size_t count)
{
    // The piece goes out now (or just went): its whole share of the limit is still to wait.
    const std::uint32_t t0 = TicksNow();
    const auto step =
        std::min<std::int64_t>(static_cast<std::int64_t>(count), std::max<std::int64_t>(Size() - m_position, 0));
    m_position += step;
    fbytesread += step;
    if (step > 0) Pace(step, t0, "read");
    report();
}
