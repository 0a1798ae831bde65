/*
 * Exercises the file helpers on real pipes, files and signals: who owns a descriptor, reads and
 * writes that survive interruption, decoding by byte order mark, and telling files from folders.
 * The interruption test combines the local helpers: Interruptions sends a steady signal,
 * shieldThisThread turns it away from the second thread so that it strikes the main one, and
 * readToEnd drains the pipe. The reader stops only when the write end is closed, so that close has
 * to come before the reader is waited for.
 */
#include "config/u_file.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace
{
    // Asking for the flags changes nothing and fails on a closed number. The system reuses
    // numbers, so ask before anything else is opened.
    bool isOpen(const int fd)
    {
        return ::fcntl(fd, F_GETFD) != -1;
    }

    // While it lives, SIGALRM arrives every 20 ms and interrupts blocking calls (no SA_RESTART), as a
    // profiler's or a debugger's signals may.
    class Interruptions
    {
    public:
        Interruptions()
        {
            // The empty braces zero the structure, so no flags are set and a blocked call returns
            // with EINTR.
            struct sigaction action
            {
            };
            // The handler does nothing but must exist: an ignored signal would not interrupt a
            // call. It is installed before the timer starts, because by default SIGALRM ends the
            // process.
            action.sa_handler = [](int) {};
            ::sigemptyset(&action.sa_mask);
            ::sigaction(SIGALRM, &action, &m_old);
            // The first pair is the period and the second the delay before the first signal, both
            // 20000 microseconds.
            const itimerval every{{0, 20000}, {0, 20000}};
            ::setitimer(ITIMER_REAL, &every, nullptr);
        }
        // The timer stops before the old action returns, or a late signal could meet the default
        // action and end the process.
        ~Interruptions()
        {
            const itimerval off{};
            ::setitimer(ITIMER_REAL, &off, nullptr);
            ::sigaction(SIGALRM, &m_old, nullptr);
        }
        // The timer and the signal's action belong to the whole process, so a copy would stop and
        // restore them a second time.
        Interruptions(const Interruptions &) = delete;
        Interruptions &operator=(const Interruptions &) = delete;

    private:
        struct sigaction m_old
        {
        };
    };
} // namespace

TEST(UniqueFd, ClosesItsDescriptorOnceWhereverOwnershipMoves)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Kept as a plain number, because the objects below give up the descriptor one after the
    // other.
    const int readEnd = fds[0];
    {
        UniqueFd first(readEnd);
        UniqueFd second(std::move(first));
        EXPECT_FALSE(first.valid());
        EXPECT_EQ(second.get(), readEnd);
        UniqueFd third;
        third = std::move(second);
        EXPECT_TRUE(isOpen(readEnd));
        UniqueFd writer(fds[1]);
        EXPECT_EQ(writer.close(), 0);
        EXPECT_FALSE(isOpen(fds[1]));
        EXPECT_EQ(writer.close(), 0); // nothing left to close
    }
    // The last owner closed it at the end of the block; the two emptied ones had nothing to close.
    EXPECT_FALSE(isOpen(readEnd));

    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd kept(fds[0]);
    // release hands the descriptor over still open, so neither reset below touches it and the test
    // must close it itself.
    const int given = kept.release();
    kept.reset(fds[1]);
    EXPECT_TRUE(isOpen(given));
    kept.reset();
    EXPECT_FALSE(isOpen(fds[1]));
    EXPECT_TRUE(isOpen(given));
    ::close(given);
}

TEST(DescriptorIo, PwriteAllWritesAtTheOffsetAndLeavesThePositionAlone)
{
    TempDir dir;
    dir.write("f", "0123456789");
    UniqueFd fd(::open(dir.file("f").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    // The arguments are the length, then the offset: three bytes at 4 turn "0123456789" into
    // "0123abc789".
    ASSERT_TRUE(PwriteAll(fd.get(), "abc", 3, 4));
    ASSERT_TRUE(PwriteAll(fd.get(), "XY", 2, 12)); // beyond the end: the gap reads as zero bytes
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
    // Ten old bytes, two zero bytes for the gap and two new ones make 14. The length is given
    // because of the zeros.
    EXPECT_EQ(dir.read("f"), std::string("0123abc789\0\0XY", 14));
    char buffer[4];
    EXPECT_EQ(PreadSome(fd.get(), buffer, sizeof buffer, 3), 4);
    EXPECT_EQ(std::string(buffer, 4), "3abc");
    EXPECT_EQ(PreadSome(fd.get(), buffer, sizeof buffer, 14), 0); // at the end
    EXPECT_FALSE(PwriteAll(-1, "a", 1, 0));
    EXPECT_EQ(ReadSome(-1, buffer, 1), -1);
    // errno must still hold the reason when the helper returns.
    EXPECT_EQ(errno, EBADF);
}

namespace
{
    // Keeps SIGALRM away from the calling thread, so the interruptions reach the other one.
    void shieldThisThread()
    {
        // A signal for the process goes to a thread that does not block it, and this mask covers
        // the calling thread alone.
        sigset_t alarm;
        ::sigemptyset(&alarm);
        ::sigaddset(&alarm, SIGALRM);
        ::pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    }

    // Reads the pipe to its end in pieces, slowly at first so a writer has to wait.
    std::string readToEnd(const int fd, const bool slowly)
    {
        std::string received;
        char piece[65536];
        // Checked between reads, so it limits a slow transfer but does not end a read that is
        // already waiting.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline)
        {
            const ssize_t got = ReadSome(fd, piece, sizeof piece);
            // The message becomes the result, so the caller's size check fails instead of the loop
            // spinning.
            if (got < 0) return "read failed: " + std::to_string(errno);
            if (got == 0) break;
            received.append(piece, static_cast<std::size_t>(got));
            // The pauses cover the first 262144 bytes. At 30 ms each is longer than the 20 ms
            // signal period, so the waiting writer is struck.
            if (slowly && received.size() < 4 * 65536) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        return received;
    }
} // namespace

TEST(DescriptorIo, InterruptedReadsAndWritesCarryOnWithoutLosingBytes)
{
    // Each side in turn waits on a pipe (longer than the signals' period) while only it is interrupted.
    const std::string data(1 << 20, 'q'); // far more than a pipe holds: a writer must wait
    for (const bool interruptReader : {true, false})
    {
        SCOPED_TRACE(interruptReader ? "the reader is interrupted" : "the writer is interrupted");
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
        const Interruptions interruptions;
        std::string received;
        // Set by the second thread in one branch, so it is read only after the join.
        bool written = false;
        if (interruptReader)
        {
            std::thread writer(
                [&]
                {
                    shieldThisThread();
                    // 100 ms spans about five signals while the main thread waits in its first
                    // read.
                    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the reader waits first
                    written = WriteAll(writeEnd.get(), data.data(), data.size());
                    // Closing the write end gives the reader its end of file; otherwise it would
                    // wait for more.
                    writeEnd.reset();
                });
            received = readToEnd(readEnd.get(), false);
            writer.join();
        }
        else
        {
            std::thread reader(
                [&]
                {
                    shieldThisThread();
                    received = readToEnd(readEnd.get(), true);
                });
            written = WriteAll(writeEnd.get(), data.data(), data.size());
            writeEnd.reset();
            reader.join();
        }
        EXPECT_TRUE(written);
        EXPECT_EQ(received.size(), data.size());
        // Compared as a truth value so that a failure does not print a megabyte of text.
        EXPECT_TRUE(received == data);
    }
}

TEST(DecodeText, HonoursByteOrderMarksAndLeavesOtherBytesAsTheyAre)
{
    struct Case
    {
        const char *name;
        std::string bytes;
        std::string text;
    };
    using namespace std::string_literals;
    // The literals are split after a mark because a following "a" would be read as another hex
    // digit, and the s suffix keeps NUL bytes inside. The bytes E4 00 after FF FE, or 00 E4 after
    // FE FF, are the character U+00E4, written C3 A4 in UTF-8. A lone last byte is dropped.
    const std::vector<Case> cases{
        {"plain UTF-8", "a=\xC3\xA4\r\n", "a=\xC3\xA4\r\n"},
        {"UTF-8 with a mark",
         "\xEF\xBB\xBF"
         "a=1",
         "a=1"},
        {"bytes that are not UTF-8", "a=\xE4\xFF", "a=\xE4\xFF"},
        {"UTF-16 little endian",
         "\xFF\xFE"
         "a\0=\0\xE4\0"s,
         "a=\xC3\xA4"},
        {"UTF-16 big endian",
         "\xFE\xFF"
         "\0a\0=\0\xE4"s,
         "a=\xC3\xA4"},
        {"UTF-16 with an odd last byte",
         "\xFF\xFE"
         "a\0b"s,
         "a"},
        {"only a mark", "\xFF\xFE", ""},
        {"empty", "", ""},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DecodeText(c.bytes), c.text);
    }
}

TEST(FileKinds, OnlyAWholePathNamesAFileOrAFolder)
{
    TempDir dir;
    dir.write("f", "x");
    const std::string file = dir.file("f");
    const std::string folder = dir.path().string();
    struct Case
    {
        std::string path;
        bool file, folder;
    };
    // A missing or empty path is neither a file nor a folder, and a slash at the end does not stop
    // a folder from being one.
    const std::vector<Case> cases{
        {file, true, false},
        {folder, false, true},
        {folder + "/", false, true},
        {dir.file("missing"), false, false},
        {"", false, false},
        // The system would stop reading at the NUL byte and find the file or the folder before it.
        {file + std::string(1, '\0') + ".txt", false, false},
        {folder + std::string(1, '\0') + "/x", false, false},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(IsFile(c.path), c.file);
        EXPECT_EQ(IsFolder(c.path), c.folder);
    }
}
