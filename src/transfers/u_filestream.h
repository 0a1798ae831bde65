#pragma once
// The rate-limited file stream every download is read through, and the table of running downloads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/u_request.h"

struct Tcustomtransferdata // one running download
{
    std::int32_t id = 0; // the stream's transfer id, 0 to 99999999
    std::string username;
    std::string filename;     // full local path
    std::int64_t size = 0;    // file size in bytes, as of the last read
    std::int64_t pos = 0;     // stream position after the last read
    std::int32_t elapsed = 0; // ms from the stream's creation to its last read
};

// The table's life, from start-up (before the server can run) to shut-down. Operations on a table
// that does not exist do nothing (TransferNewId gives 0, TransferRows an empty list).
void TransfersInit();
void TransfersFree();
void TransfersClear();
// A random id in 0..99999999 that no row has at this moment; 0 (and a debug line) when drawing fails.
std::int32_t TransferNewId();
// Replaces size, pos and elapsed of the row with this id, or appends a new row with all six values.
void TransferUpdate(const std::string &username, const std::string &filename, std::int32_t elapsed, std::int32_t id,
                    std::int64_t size, std::int64_t pos);
// Removes the row with this id (later rows keep their order) and logs it; logs a missing row.
void TransferStop(std::int32_t id, const std::string &filename);
// One text per row in table order: user, file, size text of pos, of size, of the average speed + "/s",
// each followed by `separator`. A copy, for the status timer ("||").
std::vector<std::string> TransferRows(std::string_view separator);
// A copy of the rows in table order.
std::vector<Tcustomtransferdata> TransferData();
// A row's average speed since its stream was created, in bytes per second: pos / (elapsed / 1000)
// cut to a whole number, 0 when nothing was read yet or no time has passed.
std::int64_t TransferSpeed(const Tcustomtransferdata &row);

// The piece size a download at `limit` bytes per second is read in: about a tenth of a second's
// worth, and where the limit allows a multiple of limit / gcd(limit, 1000) bytes, so that every
// piece's share of the limit is a whole number of milliseconds and the wait's integer division drops
// nothing. 0 for no limit.
std::size_t LimitedPiece(std::int32_t limit);

// A body stream that holds an account name and a speed limit, paces its pieces to that limit and
// reports its progress as one row of the transfer table: the row appears at the first report,
// follows every report and is removed when the stream is destroyed. With a pause function (SetPause)
// every wait goes through it and the stream never sleeps itself; reads may come from different
// threads over the stream's life, never two at once. The file stream and the ZIP stream build on it.
class PacedStream : public TBodyStream
{
public:
    // A 32-bit millisecond tick counter; spans are taken modulo 2^32, so they survive its wrap.
    using Ticks = std::function<std::uint32_t()>;
    using Pause = std::function<void(std::chrono::milliseconds)>;

    ~PacedStream() override; // removes the row (TransferStop) once Begin has run
    PacedStream(const PacedStream &) = delete;
    PacedStream &operator=(const PacedStream &) = delete;

    void SetPause(Pause pause) override;
    // LimitedPiece of the stream's limit; 0 without a limit.
    std::size_t PreferredPiece() const override;

    std::int32_t Id() const { return fid; }
    const std::string &UserName() const { return fusername; }
    const std::string &FileName() const { return ffilename; }

protected:
    // `rowName` is what the row shows as its file; `limitBaudrate` is bytes per second, 0 or less
    // means no limit. Without `ticks` the monotonic clock is used.
    PacedStream(std::string username, std::string rowName, std::int32_t limitBaudrate, Ticks ticks);
    // Starts the clock and draws the transfer id, once the stream is ready (a stream whose set-up
    // failed has no id and leaves no trace in the table).
    void Begin();
    // Removes the row (once; the destructor calls it too), for a stream that must leave the table
    // before it releases what it reads.
    void End();
    std::uint32_t TicksNow() const;
    bool Limited() const { return fbytespersecond > 0; }
    std::int32_t Limit() const { return fbytespersecond; }
    // Waits so that a piece of `count` bytes takes at least (count * 1000) div limit ms counted from
    // `t0`; without a limit nothing. `direction` ("read", "write") names a failed computation.
    void Pace(std::int64_t count, std::uint32_t t0, const char *direction);
    // Updates the row: the size and the position shown, with the time since Begin.
    void Report(std::int64_t size, std::int64_t position);

private:
    std::int32_t fbytespersecond = 0;
    std::string fusername;
    std::string ffilename;
    std::uint32_t fstarttime = 0;
    std::int32_t fid = 0;
    bool m_begun = false;
    Ticks m_ticks;
    Pause m_pause;
};

// A file stream that holds an account name and a speed limit, slows its reads to that limit and
// reports its progress into the transfer table: the row appears at the first read, follows every
// read and is removed when the stream is destroyed. One stream is used by one thread at a time.
class tcustomfilestream : public PacedStream
{
public:
    enum class TMode
    {
        Read,   // an existing file, read only (downloads)
        Create, // a new or emptied file, read and write
    };
    // Opens `fileName` (only regular files; Create makes it with mode `rights`), draws the transfer id
    // and writes "File stream created for <file> (id: <id>)." to the debug log. Throws
    // std::runtime_error with the system's reason when the file cannot be opened; no row exists then.
    // `limitBaudrate` is bytes per second; 0 or less means no limit. Without `ticks` the monotonic
    // clock is used; without SetPause the stream sleeps on its own thread.
    tcustomfilestream(std::string username, std::string fileName, std::int32_t limitBaudrate, TMode mode = TMode::Read,
                      unsigned rights = 0600, Ticks ticks = {});
    ~tcustomfilestream() override; // removes the row (TransferStop), then closes the file
    tcustomfilestream(const tcustomfilestream &) = delete;
    tcustomfilestream &operator=(const tcustomfilestream &) = delete;

    // The file's size. For a read-only stream it is taken at opening and reads never go past it,
    // so a file that grows during a download cannot overrun the announced Content-Length.
    std::int64_t Size() const override;
    std::int64_t Position() const { return m_position; }
    // Moves the position (clamped to 0..Size() for reading); returns the new position.
    std::int64_t Seek(std::int64_t position);
    // Before the first read, for a download of a part of the file: moves the position to `first`
    // and counts the row's position from there, so that the row shows the bytes of this download
    // (and its speed) while its size stays the file's. Returns the new position.
    std::int64_t StartAt(std::int64_t first);
    // Reads up to `count` bytes at the position, then pauses so that the piece takes at least
    // (n * 1000) div limit ms counted from just before the read, then updates the row. 0 at the end
    // or on failure.
    std::size_t Read(char *buffer, std::size_t count) override;
    // The same for writing (Create mode only); 0 on failure.
    std::size_t Write(const char *buffer, std::size_t count);
    // Without a speed limit the server may copy the file itself with sendfile, reporting each piece
    // through Advance (which moves the position and updates the row as a read does). The
    // descriptor's own offset is always Position(), so sendfile may pass a null offset. -1 when the
    // stream has a limit or is not read-only.
    int SendfileDescriptor() const override;
    // With a speed limit the same descriptor, for a server that sends PreferredPiece() pieces with
    // sendfile: each Advance then waits the piece's share of the limit, through the pause function
    // (SetPause) as a read does. -1 without a limit or when the stream is not read-only.
    int PacedSendfileDescriptor() const override;
    void Advance(std::size_t count) override;

    std::int64_t BytesRead() const { return fbytesread; }
    std::int64_t BytesWritten() const { return fbyteswritten; }

private:
    void report();

    std::int64_t fbytesread = 0;
    std::int64_t fbyteswritten = 0;

    int m_fd = -1;
    TMode m_mode = TMode::Read;
    std::int64_t m_size = 0;
    std::int64_t m_position = 0;
    std::int64_t m_origin = 0; // where the row's position counts from
};
