#include "config/u_log.h"

#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/u_data.h"
#include "config/u_text.h"

namespace fs = std::filesystem;

namespace
{
    constexpr std::uintmax_t DebugLogLimit = 2097152; // 2 MiB
    constexpr std::size_t QueueCapacity = 64;

    struct Tftplogdata
    {
        double time = 0;
        std::string text;
    };

    struct Tftploglist
    {
        std::mutex lock;
        std::deque<Tftplogdata> data;
    };

    Tftploglist &Queue()
    {
        static Tftploglist queue; // lives for the whole process, so late producers never crash
        return queue;
    }

    std::string LogLine(const double time, const std::string &text)
    {
        return DateTimeText(time) + "> " + text + "\r\n";
    }

    // One write call per line, so lines of concurrent writers never interleave.
    bool WriteLine(const int fd, const std::string &line)
    {
        std::size_t done = 0;
        while (done < line.size())
        {
            const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Moves `path` to `path + suffix` by copying first: the file is deleted only after a
    // successful copy, so a failed copy never loses its lines (they are appended to next time).
    void Rotate(const std::string &path, const std::string &oldPath)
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

    Written WriteAndClose(const int fd, const std::string &line)
    {
        const bool ok = WriteLine(fd, line);
        return (::close(fd) == 0 && ok) ? Written::Done : Written::Failed;
    }

    Written AppendWithRetries(const std::string &path, const std::string &line, const int attempts,
                              const std::chrono::milliseconds pause)
    {
        for (int attempt = 0; attempt < attempts; ++attempt)
        {
            const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd >= 0) return WriteAndClose(fd, line);
            std::this_thread::sleep_for(pause);
        }
        return Written::NotOpened;
    }

    Written CreateWith(const std::string &path, const std::string &line)
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return Written::NotOpened;
        return WriteAndClose(fd, line);
    }
} // namespace

void DebugLog(const std::string &text)
{
    const std::string mainpath = GetMainpath();
    if (mainpath.empty()) // before start-up has set the data folder there is nowhere to write
        return;
    const std::string path = mainpath + "debug.log";
    const std::string line = LogLine(DateTimeNow(), text);
    // Every request writes several lines, so the usual case costs one open, one fstat, one write
    // and one close: the open tells whether the file exists and the fstat whether it must rotate.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
    {
        CreateWith(path, line);
        return;
    }
    if (fd >= 0)
    {
        struct stat st
        {
        };
        if (::fstat(fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > DebugLogLimit)
        {
            ::close(fd);
            Rotate(path, mainpath + "debug.old");
            fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT)
            {
                CreateWith(path, line);
                return;
            }
        }
    }
    if (fd >= 0)
    {
        WriteAndClose(fd, line);
        return;
    }
    // The first of the 11 attempts failed: wait, then the other ten.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    AppendWithRetries(path, line, 10, std::chrono::milliseconds(20));
}

void LogFileAppend(const std::string &path, const std::int32_t maximum, const std::string &text, const double time)
{
    if (path.empty() || text.empty()) return;
    std::error_code ec;
    if (fs::exists(path, ec) && maximum > 0)
    {
        const std::uintmax_t size = fs::file_size(path, ec);
        if (!ec && static_cast<std::int64_t>(size) > static_cast<std::int64_t>(maximum)) Rotate(path, path + ".old");
    }
    const std::string line = LogLine(time, text);
    const Written written =
        fs::exists(path, ec) ? AppendWithRetries(path, line, 50, std::chrono::milliseconds(5)) : CreateWith(path, line);
    // The status timer reports this through its exception rule (e.g. a full disk).
    if (written == Written::Failed) throw std::runtime_error("Unable to write to " + path);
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
    Tftploglist &queue = Queue();
    const std::scoped_lock lock{queue.lock};
    queue.data.clear();
}

void LogQueueAdd(const std::string &text)
{
    const double now = DateTimeNow();
    Tftploglist &queue = Queue();
    const std::scoped_lock lock{queue.lock};
    if (queue.data.size() >= QueueCapacity) queue.data.pop_front(); // a full queue loses its oldest line
    queue.data.push_back({now, text});
}

bool LogQueueGet(std::string &text, double &time)
{
    Tftploglist &queue = Queue();
    const std::scoped_lock lock{queue.lock};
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
