/*
 * Checks the two log files and the queue through what ends up on disk or comes out of LogQueueGet.
 * DebugLog writes to debug.log and rotates it to debug.old past a fixed size, while LogFileAppend
 * takes its path, limit and time from the caller. Rotation is decided before a line is written, so
 * the line that crosses a limit stays in the old file and the next one starts the new file. A
 * DebugLogBatch holds back the lines of its own thread until it ends or grows long.
 */
#include "config/u_log.h"

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/u_data.h"
#include "config/u_text.h"
#include "support/loaded_core.h"

namespace
{
    class Logging : public ::testing::Test
    {
    protected:
        LoadedCore m_dir;
    };
} // namespace

TEST_F(Logging, DebugLogRotatesOnlyPastTwoMebibytes)
{
    // With the CR LF added below, the file is exactly 2097152 bytes. That is not yet past the
    // limit, so the next line is still appended and the one after it rotates.
    const std::string full(2097152 - 2, 'x');
    m_dir.write("debug.log", full + "\r\n");
    DebugLog("exactly");
    EXPECT_FALSE(std::filesystem::exists(m_dir.file("debug.old")));
    const auto size = std::filesystem::file_size(m_dir.file("debug.log"));
    EXPECT_GT(size, 2097152u);

    DebugLog("rotated");
    EXPECT_EQ(std::filesystem::file_size(m_dir.file("debug.old")), size);
    const std::string fresh = m_dir.read("debug.log");
    // The first line end is also the end of the file, so the new file holds the one line and
    // nothing of the old.
    EXPECT_EQ(fresh.find("\r\n"), fresh.size() - 2);
    EXPECT_NE(fresh.find("> rotated\r\n"), std::string::npos);
}

TEST_F(Logging, DebugLogFollowsTheFileAtItsPath)
{
    struct Case
    {
        const char *what;
        std::function<void(const DataFolder &dir)> change;
    };
    const std::array<Case, 3> Cases{
        Case{"removed", [](const DataFolder &dir) { std::filesystem::remove(dir.file("debug.log")); }},
        Case{"renamed away",
             [](const DataFolder &dir) { std::filesystem::rename(dir.file("debug.log"), dir.file("moved.log")); }},
        Case{"replaced",
             [](const DataFolder &dir)
             {
                 // The rename puts a different file at the same path. A log that went on writing
                 // to the file it had opened earlier would miss it.
                 dir.write("other.log", "other\r\n");
                 std::filesystem::rename(dir.file("other.log"), dir.file("debug.log"));
             }},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.what);
        DebugLog("before");
        c.change(m_dir);
        DebugLog("after");
        const std::string text = m_dir.read("debug.log");
        EXPECT_NE(text.find("> after\r\n"), std::string::npos);
        // The earlier line went away with the old file in all three cases; finding it would mean
        // that the change had not taken effect.
        EXPECT_EQ(text.find("> before\r\n"), std::string::npos);
        std::filesystem::remove(m_dir.file("debug.log"));
    }
}

TEST_F(Logging, DebugLinesOfManyThreadsStayWholeAndNoneIsLostAcrossARotation)
{
    // Just below the limit, so that the lines below cross it once.
    m_dir.write("debug.log", std::string(2097152 - 4000, 'x') + "\r\n");
    // The 800 lines come to about 62000 bytes. The roughly 4000 bytes left are used up after some
    // fifty lines, and the new file then stays far below the limit, so no second rotation can
    // follow.
    constexpr int Threads = 4;
    constexpr int Lines = 200;
    std::vector<std::thread> writers;
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run.
    for (int t = 0; t < Threads; ++t)
        writers.emplace_back(
            [t]
            {
                for (int i = 0; i < Lines; ++i)
                    DebugLog("writer " + std::to_string(t) + " line " + std::to_string(i) + " " +
                             std::string(40, static_cast<char>('a' + t)));
            });
    for (std::thread &writer : writers)
        writer.join();
    ASSERT_TRUE(std::filesystem::exists(m_dir.file("debug.old")));
    const std::string all = m_dir.read("debug.old") + m_dir.read("debug.log");
    for (int t = 0; t < Threads; ++t)
        for (int i = 0; i < Lines; ++i)
        {
            const std::string line = "> writer " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                     std::string(40, static_cast<char>('a' + t)) + "\r\n";
            const std::size_t at = all.find(line);
            ASSERT_NE(at, std::string::npos) << line;
            EXPECT_EQ(all.find(line, at + 1), std::string::npos) << line;
        }
}

TEST_F(Logging, LogFileRotatesPastItsLimitAndKeepsNothingElse)
{
    const std::string path = m_dir.file("server.txt");
    m_dir.write("server.txt", std::string(1001, 'a'));
    m_dir.write("server.txt.old", "older");
    // 1001 bytes are past the limit of 1000, so the file replaces the older copy. 36527.0 is a
    // midnight, for which DateTimeText gives the date alone.
    LogFileAppend(path, 1000, "first", 36527.0);
    EXPECT_EQ(m_dir.read("server.txt.old"), std::string(1001, 'a'));
    EXPECT_EQ(m_dir.read("server.txt"), DateTimeText(36527.0) + "> first\r\n");

    // Exactly 1000 bytes are not past the limit, so the line is appended.
    m_dir.write("server.txt", std::string(1000, 'b'));
    LogFileAppend(path, 1000, "second", 36527.0);
    EXPECT_EQ(m_dir.read("server.txt"), std::string(1000, 'b') + DateTimeText(36527.0) + "> second\r\n");

    // With a limit of 0 the file grows past 5000 bytes without being rotated.
    LogFileAppend(path, 0, std::string(5000, 'c'), 36527.0);
    LogFileAppend(path, 0, "no limit", 36527.0);
    EXPECT_GT(std::filesystem::file_size(path), 5000u);

    // An empty path is accepted and ignored, and an empty text does not even create the file.
    LogFileAppend("", 0, "nowhere", 36527.0);
    LogFileAppend(m_dir.file("other.txt"), 0, "", 36527.0);
    EXPECT_FALSE(std::filesystem::exists(m_dir.file("other.txt")));
}

TEST_F(Logging, LogFileIsKeptWhenItsCopyFails)
{
    const std::string path = m_dir.file("server.txt");
    m_dir.write("server.txt", std::string(20, 'a'));
    // A folder that is not empty cannot be replaced by a file, so the rotation due at 20 bytes
    // against a limit of 10 must fail. The old text has to stay and the new line must still be
    // written.
    std::filesystem::create_directories(m_dir.file("server.txt.old/blocker"));
    LogFileAppend(path, 10, "line", 36527.0);
    EXPECT_EQ(m_dir.read("server.txt").substr(0, 20), std::string(20, 'a'));
    EXPECT_NE(m_dir.read("server.txt").find("> line\r\n"), std::string::npos);
}

TEST_F(Logging, QueueKeepsItsLinesInOrder)
{
    for (int i = 1; i <= 65; ++i)
        LogQueueAdd("line " + std::to_string(i));
    std::string text;
    double time = 0;
    for (int i = 1; i <= 65; ++i)
    {
        ASSERT_TRUE(LogQueueGet(text, time));
        EXPECT_EQ(text, "line " + std::to_string(i));
        EXPECT_GT(time, 40000.0);
    }
    // An empty queue also resets both outputs, which still held the last line and its time.
    EXPECT_FALSE(LogQueueGet(text, time));
    EXPECT_EQ(text, "");
    EXPECT_EQ(time, 0.0);

    LogQueueAdd("x");
    LogQueueClear();
    EXPECT_FALSE(LogQueueGet(text, time));
}

TEST_F(Logging, DebugLinesBeginWithTheTimeTheyWereWritten)
{
    // Two lines in a row, as a busy thread writes them: each one's own time, as the log writes times.
    for (const char *text : {"first", "second"})
    {
        // The clock may reach the next second while the line is written, so the stamp may equal
        // the time taken before or after.
        const std::string before = DateTimeText(DateTimeNow());
        DebugLog(text);
        const std::string after = DateTimeText(DateTimeNow());
        const std::string written = m_dir.read("debug.log");
        // The file ends in CR LF at size - 2. Searching back from size - 3 skips that one and
        // finds the end of the line before, or nothing when there is one line.
        const std::size_t start = written.rfind("\r\n", written.size() - 3);
        const std::string line = written.substr(start == std::string::npos ? 0 : start + 2);
        EXPECT_TRUE(line == before + "> " + text + "\r\n" || line == after + "> " + text + "\r\n") << line;
    }
}

TEST_F(Logging, ABatchWritesItsThreadsLinesTogetherInOrderWhenItEnds)
{
    const auto has = [this](const char *text)
    { return m_dir.read("debug.log").find(std::string("> ") + text + "\r\n") != std::string::npos; };
    m_dir.write("debug.log", "earlier\r\n");
    std::string before;
    std::string after;
    {
        const DebugLogBatch batch;
        before = DateTimeText(DateTimeNow());
        DebugLog("one");
        after = DateTimeText(DateTimeNow());
        {
            const DebugLogBatch inner; // adds to the outer batch
            DebugLog("two");
        }
        EXPECT_FALSE(has("one"));
        // The end of the inner batch must not write anything, as the outer one is still open.
        EXPECT_FALSE(has("two"));
        std::thread([] { DebugLog("another thread"); }).join(); // not in this thread's batch
        EXPECT_TRUE(has("another thread"));
        DebugLog("three");
        EXPECT_FALSE(has("three"));
    }
    const std::string text = m_dir.read("debug.log");
    const std::size_t one = text.find("> one\r\n");
    ASSERT_NE(one, std::string::npos);
    // The other thread logged after "one" and "two" but comes first in the file, since its line
    // was written at once.
    EXPECT_LT(text.find("> another thread\r\n"), one);
    EXPECT_LT(one, text.find("> two\r\n"));
    EXPECT_LT(text.find("> two\r\n"), text.find("> three\r\n"));
    // A line keeps the date-time text of when it was logged.
    const std::size_t start = text.rfind("\r\n", one) + 2;
    // The text between the end of the line before and "> one" is the stamp.
    const std::string stamp = text.substr(start, one - start);
    EXPECT_TRUE(stamp == before || stamp == after) << stamp;

    // A file past the limit is rotated before the batch is written, and a long batch goes out in
    // pieces before its end instead of growing.
    m_dir.write("debug.log", std::string(2097152, 'x') + "\r\n");
    {
        const DebugLogBatch batch;
        // 400 lines of about 100 bytes make some 40000 bytes, enough for the first piece to go out
        // while the batch is still open.
        for (int i = 0; i < 400; ++i)
            DebugLog("long batch line " + std::to_string(i) + " " + std::string(60, 'y'));
        EXPECT_TRUE(has(("long batch line 0 " + std::string(60, 'y')).c_str()));
    }
    EXPECT_TRUE(std::filesystem::exists(m_dir.file("debug.old")));
    EXPECT_TRUE(has(("long batch line 399 " + std::string(60, 'y')).c_str()));
    // The filler was moved to debug.old, so what is left here is the batch alone.
    EXPECT_LT(std::filesystem::file_size(m_dir.file("debug.log")), 2097152u);
}
