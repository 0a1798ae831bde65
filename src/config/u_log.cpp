#include "config/u_log.h"

#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QChar>

#include "config/u_file.h"
#include "config/u_text.h"

namespace fs = std::filesystem;

namespace
{
    // The length of the well-formed UTF-8 sequence at the start of `text` (2 to 4), or 0.
    std::size_t utf8SequenceLength(const std::string_view text)
    {
        const auto byte = [&](const std::size_t i) { return static_cast<unsigned char>(text[i]); };
        const unsigned char lead = byte(0);
        std::size_t length = 0;
        if (lead >= 0xC2 && lead <= 0xDF)
            length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF)
            length = 3;
        else if (lead >= 0xF0 && lead <= 0xF4)
            length = 4;
        if (length == 0 || text.size() < length) return 0;
        for (std::size_t i = 1; i < length; ++i)
            if ((byte(i) & 0xC0) != 0x80) return 0;
        // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
        if ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) >= 0xA0) || (lead == 0xF0 && byte(1) < 0x90) ||
            (lead == 0xF4 && byte(1) >= 0x90))
            return 0;
        return length;
    }

    char32_t utf8Decode(const std::string_view sequence)
    {
        const auto byte = [&](const std::size_t i)
        { return static_cast<char32_t>(static_cast<unsigned char>(sequence[i])); };
        if (sequence.size() == 2) return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
        if (sequence.size() == 3) return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    }

    // Characters that change how a line reads without showing: controls, line and paragraph
    // separators, and format characters (bidirectional controls, zero-width characters, BOM).
    bool invisibleFormat(const char32_t code)
    {
        switch (QChar::category(static_cast<char32_t>(code)))
        {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            return true;
        default:
            return false;
        }
    }

    constexpr std::uintmax_t DebugLogLimit = 2097152; // 2 MiB
    // A flood of requests must not push the record of what was done out of the queue before the next
    // tick writes it; past this bound the loss is counted and reported in its place.
    constexpr std::size_t QueueCapacity = 65536;

    struct Tftplogdata
    {
        double time = 0;
        std::string text;
    };

    struct Tftploglist
    {
        std::mutex lock;
        std::deque<Tftplogdata> data;
        std::uint64_t dropped = 0; // lines lost to a full queue since the last report
        double droppedTime = 0;    // when the newest of them was lost
    };

    Tftploglist &logQueue()
    {
        static Tftploglist queue; // lives for the whole process, so late producers never crash
        return queue;
    }

    std::string logLine(const double time, const std::string &text)
    {
        return DateTimeText(time) + "> " + LogText(text) + "\r\n";
    }

    // One write call per line (O_APPEND), so lines of concurrent writers never interleave.
    bool writeLine(const int fd, const std::string &line)
    {
        return WriteAll(fd, line.data(), line.size());
    }

    // Moves `path` to `path + suffix` by copying first: the file is deleted only after a
    // successful copy, so a failed copy never loses its lines (they are appended to next time).
    void rotate(const std::string &path, const std::string &oldPath)
    {
        std::error_code ec;
        fs::copy_file(path, oldPath, fs::copy_options::overwrite_existing, ec);
        if (!ec) fs::remove(path, ec);
    }

    enum class Written
    {
        Done,
        NotOpened, // the line is dropped without notice
        Failed,    // opened, but the write failed
    };

    Written writeAndClose(UniqueFd fd, const std::string &line)
    {
        const bool ok = writeLine(fd.get(), line);
        return (fd.close() == 0 && ok) ? Written::Done : Written::Failed;
    }

    Written appendWithRetries(const std::string &path, const std::string &line, const int attempts,
                              const std::chrono::milliseconds pause)
    {
        for (int attempt = 0; attempt < attempts; ++attempt)
        {
            UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
            if (fd.valid()) return writeAndClose(std::move(fd), line);
            std::this_thread::sleep_for(pause);
        }
        return Written::NotOpened;
    }

    Written createWith(const std::string &path, const std::string &line)
    {
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        if (!fd.valid()) return Written::NotOpened;
        return writeAndClose(std::move(fd), line);
    }
} // namespace

namespace
{
    // The open "debug.log" shared by every thread. Writers share the lock; rotating and reopening
    // take it alone, so no line lands in a file that is being rotated away.
    struct DebugFile
    {
        std::shared_mutex lock;
        std::string path; // what `fd` was opened as
        UniqueFd fd;
        dev_t device = 0;
        ino_t inode = 0;

        void forget()
        {
            fd.reset();
            path.clear();
        }

        // Keeps `opened` (or closes it when it cannot be checked) as the descriptor of `name`.
        void keep(UniqueFd opened, const std::string &name)
        {
            forget();
            struct stat st
            {
            };
            if (!opened.valid() || ::fstat(opened.get(), &st) != 0) return;
            fd = std::move(opened);
            path = name;
            device = st.st_dev;
            inode = st.st_ino;
        }

        // The path's stat shows the file the descriptor was opened as: it is still linked there, not
        // removed, renamed away or replaced since.
        bool linkedAt(const std::string &name, const struct stat &linked) const
        {
            return fd.valid() && path == name && linked.st_dev == device && linked.st_ino == inode;
        }

        // The descriptor is still the file linked at `name` (`linked` is the path's stat): not
        // removed, renamed away or replaced since it was opened.
        bool current(const std::string &name, const struct stat &linked) const
        {
            if (!fd.valid() || path != name || linked.st_dev != device || linked.st_ino != inode) return false;
            struct stat st
            {
            };
            return ::fstat(fd.get(), &st) == 0 && st.st_nlink > 0 && st.st_dev == device && st.st_ino == inode;
        }
    };

    DebugFile &debugFile()
    {
        static DebugFile *file = new DebugFile; // never destroyed, so late writers at exit still work
        return *file;
    }

    // One try at appending the line while the kept descriptor is current and the file small enough:
    // one stat of the path (the file there, and its size) and one write, under the shared lock, so
    // that threads write side by side (each line is one O_APPEND write, which never interleaves with
    // another) and no rotation runs meanwhile. The path's stat naming the descriptor's file also
    // proves the file is still linked, so the descriptor needs no stat of its own. False when the
    // exclusive path is needed.
    bool debugAppendShared(const std::string &path, const std::string &line)
    {
        DebugFile &file = debugFile();
        const std::shared_lock lock{file.lock};
        struct stat st
        {
        };
        if (::stat(path.c_str(), &st) != 0 || static_cast<std::uintmax_t>(st.st_size) > DebugLogLimit ||
            !file.linkedAt(path, st))
            return false;
        writeLine(file.fd.get(), line); // a failed write drops the line: the debug log never stops the program
        return true;
    }

    // One try at appending the line holding the debug file's lock alone: rotates the file when it is
    // too large and (re)opens it. False when the existing file cannot be opened (worth another try).
    bool debugAppend(const std::string &mainpath, const std::string &path, const std::string &line)
    {
        if (debugAppendShared(path, line)) return true;
        DebugFile &file = debugFile();
        const std::scoped_lock lock{file.lock};
        struct stat st
        {
        };
        bool exists = ::stat(path.c_str(), &st) == 0;
        if (!exists && errno != ENOENT) return false;
        if (exists && static_cast<std::uintmax_t>(st.st_size) > DebugLogLimit)
        {
            file.forget();
            rotate(path, mainpath + "debug.old");
            exists = ::stat(path.c_str(), &st) == 0; // still there when the copy failed
            if (!exists && errno != ENOENT) return false;
        }
        if (!exists)
        {
            // The file is created here; a file created meanwhile by someone else is appended to.
            file.keep(UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)), path);
            if (!file.fd.valid()) return true; // a file that cannot be created drops the line without waiting
        }
        else if (!file.current(path, st))
        {
            file.keep(UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)), path);
            if (!file.fd.valid()) return false;
        }
        writeLine(file.fd.get(), line);
        return true;
    }

    // The debug log's own copy of the data folder, set together with the settings' one, so writing
    // a debug line never takes the settings lock.
    struct DebugFolder
    {
        std::mutex lock; // a leaf: held only to copy the text
        std::string mainpath;
    };

    DebugFolder &debugFolderRecord()
    {
        static DebugFolder folder;
        return folder;
    }

    std::string debugFolder()
    {
        DebugFolder &folder = debugFolderRecord();
        const std::scoped_lock lock{folder.lock};
        return folder.mainpath;
    }

    // The date-time text of the current second, made again only when the second changes: each
    // thread keeps its own, so busy threads neither format the same text again nor wait for each
    // other in the C library's time-zone lock.
    const std::string &nowText()
    {
        struct Stamp
        {
            std::int64_t second = -1;
            std::string text;
        };
        thread_local Stamp stamp;
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const std::int64_t second = std::chrono::floor<std::chrono::seconds>(now).count();
        if (second != stamp.second)
        {
            // The same text as DateTimeText(DateTimeNow()) gives anywhere in this second.
            stamp.text = DateTimeText(DateTimeFromUnix(second));
            stamp.second = second;
        }
        return stamp.text;
    }

    // This thread's batch (DebugLogBatch): whether one lives, and its lines so far.
    struct Batch
    {
        bool open = false;
        std::string lines;
    };
    thread_local Batch t_batch;
    // A batch that grows past this goes out before its end, so a long batch holds little.
    constexpr std::size_t BatchFlushSize = 16384;

    // Writes the lines to the data folder's "debug.log" (rotating it first when too large): eleven
    // attempts, 20 ms apart, waiting without the lock.
    void debugWrite(const std::string &lines)
    {
        const std::string mainpath = debugFolder();
        if (mainpath.empty()) // before start-up has set the data folder there is nowhere to write
            return;
        const std::string path = mainpath + "debug.log";
        for (int attempt = 0; attempt < 11; ++attempt)
        {
            if (debugAppend(mainpath, path, lines)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
} // namespace

DebugLogBatch::DebugLogBatch()
    : m_outer(!t_batch.open)
{
    t_batch.open = true;
}

DebugLogBatch::~DebugLogBatch()
{
    if (!m_outer) return;
    t_batch.open = false;
    if (t_batch.lines.empty()) return;
    debugWrite(t_batch.lines);
    t_batch.lines.clear(); // keeps its room for the thread's next batch
}

void DebugLogException(const std::exception_ptr &error)
{
    try
    {
        std::rethrow_exception(error);
    }
    catch (const std::exception &e)
    {
        DebugLog(std::string("Application exception: ") + e.what());
    }
    catch (...)
    {
        DebugLog("Application exception: unknown error");
    }
}

void SetDebugLogFolder(const std::string &mainpath)
{
    DebugFolder &folder = debugFolderRecord();
    const std::scoped_lock lock{folder.lock};
    folder.mainpath = mainpath;
}

void DebugLog(const std::string &text)
{
    const std::string line = nowText() + "> " + LogText(text) + "\r\n";
    if (!t_batch.open)
    {
        debugWrite(line);
        return;
    }
    t_batch.lines += line;
    if (t_batch.lines.size() < BatchFlushSize) return;
    debugWrite(t_batch.lines);
    t_batch.lines.clear();
}

void LogFileAppend(const std::string &path, const std::int32_t maximum, const std::string &text, const double time)
{
    if (path.empty() || text.empty()) return;
    std::error_code ec;
    if (fs::exists(path, ec) && maximum > 0)
    {
        const std::uintmax_t size = fs::file_size(path, ec);
        if (!ec && static_cast<std::int64_t>(size) > static_cast<std::int64_t>(maximum)) rotate(path, path + ".old");
    }
    const std::string line = logLine(time, text);
    const Written written =
        fs::exists(path, ec) ? appendWithRetries(path, line, 50, std::chrono::milliseconds(5)) : createWith(path, line);
    // The status timer reports this through its exception rule (e.g. a full disk).
    if (written == Written::Failed) throw std::runtime_error("Unable to write to " + path);
}

std::string LogText(const std::string &text)
{
    std::string flat;
    flat.reserve(text.size());
    for (std::size_t i = 0; i < text.size();)
    {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F)
        {
            flat += '^';
            ++i;
            continue;
        }
        if (c < 0x80)
        {
            flat += text[i++];
            continue;
        }
        // Line and paragraph separators break lines in Unicode-aware viewers; bidirectional controls
        // and the other format characters (U+202E, U+200B, U+2066, U+FEFF, ...) can make a line read
        // backwards or hide text. All of them, and C1 controls, are written as "^" like control
        // characters. Bytes that are not UTF-8 pass unchanged.
        const std::size_t length = utf8SequenceLength(std::string_view(text).substr(i));
        if (length == 0)
        {
            flat += text[i++];
            continue;
        }
        const char32_t code = utf8Decode(std::string_view(text).substr(i, length));
        if (invisibleFormat(code))
            flat += '^';
        else
            flat.append(text, i, length);
        i += length;
    }
    return flat;
}

std::string SessionIdText(const std::int64_t id)
{
    return SessionIdText(std::to_string(id));
}

std::string SessionIdText(const std::string_view id)
{
    // Enough to tell two sessions apart in a trace, never enough to take one over.
    return std::string(id.substr(0, 4)) + "\xE2\x80\xA6"; // "…"
}

void LogQueueInit()
{
    LogQueueClear();
}

void LogQueueFree()
{
    LogQueueClear();
}

void LogQueueClear()
{
    Tftploglist &queue = logQueue();
    const std::scoped_lock lock{queue.lock};
    queue.data.clear();
    queue.dropped = 0;
    queue.droppedTime = 0;
}

void LogQueueAdd(const std::string &text)
{
    const double now = DateTimeNow();
    std::string line = LogText(text);
    Tftploglist &queue = logQueue();
    const std::scoped_lock lock{queue.lock};
    if (queue.data.size() >= QueueCapacity)
    {
        queue.data.pop_front(); // a full queue loses its oldest line, and counts it
        ++queue.dropped;
        queue.droppedTime = now;
    }
    queue.data.push_back({now, std::move(line)});
}

bool LogQueueGet(std::string &text, double &time)
{
    Tftploglist &queue = logQueue();
    const std::scoped_lock lock{queue.lock};
    if (queue.dropped > 0)
    {
        // The report of a loss comes first, where the lost (oldest) lines were.
        text = std::to_string(queue.dropped) + " log lines dropped.";
        time = queue.droppedTime;
        queue.dropped = 0;
        queue.droppedTime = 0;
        return true;
    }
    if (queue.data.empty())
    {
        text.clear();
        time = 0;
        return false;
    }
    text = std::move(queue.data.front().text);
    time = queue.data.front().time;
    queue.data.pop_front();
    return true;
}
