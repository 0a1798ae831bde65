// The statistics record, its file "Quillfen.Stat" and the online share, with an injected clock.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/u_data.h"
#include "support/loaded_core.h"
#include "transfers/u_statistics.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace
{
    // Clock values count days, so an hour is 1/24 and the .5 in Start is half a day.
    constexpr double Hour = 1.0 / 24;
    constexpr double Start = 41621.5; // the moment StatsInit runs

    // The record with the data folder in a temporary folder and a clock the test moves.
    class Statistics : public ::testing::Test
    {
    protected:
        // The clock goes in before StatsInit because the record takes its reset and onlinestarted
        // times from it. With the order swapped they would not equal Start.
        void SetUp() override
        {
            // The lambda reads m_now afresh at each call, so a test moves time just by assigning
            // m_now.
            StatsSetClock([this] { return m_now; });
            StatsInit();
        }
        // The record is freed while the test's clock is still installed. The empty function then
        // replaces a lambda that captured this fixture and would dangle once the fixture is
        // destroyed.
        void TearDown() override
        {
            StatsFree();
            StatsSetClock({});
        }
        std::string folder() const { return m_core.path().string(); }
        fs::path statFile() const { return m_core.path() / "Quillfen.Stat"; }

        LoadedCore m_core; // the record itself starts in SetUp, on the test's clock
        double m_now = Start;
    };

    // The nine persisted values in file order, for comparing a load field by field.
    std::array<double, 9> persisted(const TStatistics &s)
    {
        // The integer counters become doubles so that one array holds everything. A double is
        // exact for whole numbers up to 2^53, so 9000000000 still compares exactly. The run
        // counters are left out because they are not stored in the file.
        return {static_cast<double>(s.connections),
                static_cast<double>(s.sessions),
                static_cast<double>(s.bytesread),
                static_cast<double>(s.byteswritten),
                s.reset,
                s.started,
                s.totalonline,
                s.onlinestarted,
                s.lastsaved};
    }
} // namespace

TEST_F(Statistics, AFreshStartHasZeroCountersAndTheStartTime)
{
    EXPECT_FALSE(StatsLoad(folder())); // no file: nothing changes
    const TStatistics s = StatsSnapshot();
    EXPECT_EQ(s.runconnections + s.runbytesread + s.runbyteswritten, 0);
    EXPECT_EQ(s.connections + s.sessions + s.bytesread + s.byteswritten, 0);
    EXPECT_EQ(s.reset, Start);
    EXPECT_EQ(s.onlinestarted, Start);
    EXPECT_EQ(s.started, 0);
    EXPECT_EQ(s.totalonline, 0);
    EXPECT_EQ(StatsOnlinePercent(), 0);

    StatsServerState(true); // the first run is not counted until it has ended
    // One hour into a first run the share is still 0, since totalonline holds no finished span
    // yet.
    m_now += Hour;
    EXPECT_EQ(StatsOnlinePercent(), 0);
}

TEST_F(Statistics, FloatingPointValuesUseTheShortestGeneralForm)
{
    struct Case
    {
        double value;
        std::string_view text;
    };
    // The expected texts show at most 15 significant digits with trailing zeros dropped. 1/3 gives
    // fifteen threes, and 41621.123456789012 keeps ten decimals after its five leading digits, the
    // last of them a zero that disappears. Exponents have a capital E without plus sign or
    // padding.
    constexpr std::array Cases{
        Case{2.5, "2.5"},           Case{0, "0"},
        Case{-1.25, "-1.25"},       Case{1.0 / 3, "0.333333333333333"},
        Case{41621.75, "41621.75"}, Case{41621.123456789012, "41621.123456789"},
        Case{1e-20, "1E-20"},       Case{1.5e20, "1.5E20"},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(StatsFloatText(c.value), c.text);
    }
}

TEST_F(Statistics, SaveWritesNineLinesInOrder)
{
    // The clock moves before the reset, so reset and onlinestarted both become 2.5, a value told
    // apart from the later lastsaved.
    m_now = 2.5;
    StatsReset(true);
    for (int i = 0; i < 3; ++i)
        StatsAddConnection();
    StatsAddBytesWritten(1234);
    // A negative amount is subtracted: 1234 - 4 gives the 1230 expected in the file and in the run
    // counter.
    StatsAddBytesWritten(-4);
    StatsAddBytesRead(10);
    m_now = 41621.75;
    // The folder has a trailing slash here and none in the other tests; both forms must reach the
    // same file.
    ASSERT_TRUE(StatsSave(folder() + "/"));
    EXPECT_EQ(readFile(statFile()), "connections=3\r\nsessions=0\r\nbytesread=10\r\nbyteswritten=1230\r\n"
                                    "reset=2.5\r\nstarted=0\r\ntotalonline=0\r\nonlinestarted=2.5\r\n"
                                    "lastsaved=41621.75\r\n");
    EXPECT_EQ(StatsLastSaved(), 41621.75);
    // The mask covers the permission bits of owner, group and others, so equality means that
    // nobody but the owner may read or write the file.
    EXPECT_EQ(fs::status(statFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(StatsRunConnections(), 3);
    EXPECT_EQ(StatsRunBytesWritten(), 1230);
    EXPECT_EQ(StatsRunBytesRead(), 10);
}

TEST_F(Statistics, LoadFindsKeysInAnyOrderAndLetterCase)
{
    // One file mixes LF, CRLF and a lone CR as line ends, a signed +12, a negative count and a
    // value beyond 32 bits. The key connections appears twice, and the first line, 5, wins over
    // the 6.
    writeFile(statFile(), "\xEF\xBB\xBFLASTSAVED=41000.25\nTotalOnline=0.5\r\nstarted=0\rONLINESTARTED=40000\r\n"
                          "reset=39000.125\r\nbyteswritten=-7\r\nbytesread=9000000000\r\nSessions=+12\r\n"
                          "connections=5\r\nconnections=6\r\n");
    // This makes both the total and the run counter 1, so the load must replace the first with 5
    // and leave the second alone.
    StatsAddConnection();
    EXPECT_TRUE(StatsLoad(folder()));
    const TStatistics s = StatsSnapshot();
    EXPECT_EQ(persisted(s), (std::array<double, 9>{5, 12, 9000000000.0, -7, 39000.125, 0, 0.5, 40000, 41000.25}));
    EXPECT_EQ(s.runconnections, 1); // loading never touches the run counters
    EXPECT_EQ(StatsConnections(), 5);
    EXPECT_EQ(StatsOnlineStarted(), 40000);
}

TEST_F(Statistics, AByteOrderMarkSelectsTheEncoding)
{
    const std::string text = "connections=42\r\nsessions=1\r\nbytesread=2\r\nbyteswritten=3\r\nreset=4\r\n"
                             "started=0\r\ntotalonline=0\r\nonlinestarted=5\r\nlastsaved=6\r\n";
    // Each character gets a zero byte after it for little-endian or before it for big-endian. That
    // is valid UTF-16 just because the text is plain ASCII.
    const auto utf16 = [&text](bool little)
    {
        std::string bytes = little ? "\xFF\xFE" : "\xFE\xFF";
        for (const char c : text)
            bytes += little ? std::string{c, '\0'} : std::string{'\0', c};
        return bytes;
    };
    struct Case
    {
        std::string_view name;
        std::string bytes;
    };
    const std::array Cases{
        Case{"UTF-8", "\xEF\xBB\xBF" + text},
        Case{"UTF-16 little-endian", utf16(true)},
        Case{"UTF-16 big-endian", utf16(false)},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.name);
        // Clearing the record between cases keeps the 42 of one encoding from hiding a failed load
        // of the next.
        StatsReset(true);
        writeFile(statFile(), c.bytes);
        EXPECT_TRUE(StatsLoad(folder()));
        EXPECT_EQ(StatsConnections(), 42);
        EXPECT_EQ(StatsLastSaved(), 6);
    }
}

TEST_F(Statistics, LoadStopsAtTheFirstMissingKeyOrBadValue)
{
    // The good file holds 1 to 9 and the earlier record 101 to 109, so each value after a load
    // shows which of the two it came from.
    const std::string good = "connections=1\r\nsessions=2\r\nbytesread=3\r\nbyteswritten=4\r\nreset=5\r\n"
                             "started=6\r\ntotalonline=7\r\nonlinestarted=8\r\nlastsaved=9\r\n";
    const std::array<double, 9> before{101, 102, 103, 104, 105, 106, 107, 108, 109};
    const std::string previous =
        "connections=101\r\nsessions=102\r\nbytesread=103\r\nbyteswritten=104\r\n"
        "reset=105\r\nstarted=106\r\ntotalonline=107\r\nonlinestarted=108\r\nlastsaved=109\r\n";
    struct Case
    {
        std::string_view name;
        std::string_view from, to; // replaces the line `from` of the good file by `to`
        std::size_t loaded;        // values taken from the file, in file order
    };
    // The two range cases are one past the largest signed value: 2147483647 for 32 bits and
    // 9223372036854775807 for 64 bits. A trailing blank or a word such as inf also makes a value
    // bad.
    constexpr std::array Cases{
        Case{"sessions not a number", "sessions=2\r\n", "sessions=two\r\n", 1},
        Case{"sessions past 32 bits", "sessions=2\r\n", "sessions=2147483648\r\n", 1},
        Case{"connections empty", "connections=1\r\n", "connections=\r\n", 0},
        Case{"bytesread with a blank", "bytesread=3\r\n", "bytesread=3 \r\n", 2},
        Case{"byteswritten past 64 bits", "byteswritten=4\r\n", "byteswritten=9223372036854775808\r\n", 3},
        Case{"reset with two points", "reset=5\r\n", "reset=5.0.1\r\n", 4},
        Case{"started not finite", "started=6\r\n", "started=inf\r\n", 5},
        Case{"totalonline missing", "totalonline=7\r\n", "", 6},
        Case{"line without equals sign", "onlinestarted=8\r\n", "onlinestarted 8\r\n", 7},
        Case{"lastsaved missing", "lastsaved=9\r\n", "lastsaved\r\n", 8},
        Case{"all good", "", "", 9},
    };
    const std::array<double, 9> file{1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.name);
        writeFile(statFile(), previous);
        // Loading the complete previous file first puts 101 to 109 into all nine fields, whatever
        // the case before left there.
        ASSERT_TRUE(StatsLoad(folder()));
        std::string text = good;
        // The empty `from` marks the case that keeps the file whole. For the others the line must
        // occur in the text, as replace throws when find has no match.
        if (!c.from.empty()) text.replace(text.find(c.from), c.from.size(), c.to);
        writeFile(statFile(), text);
        // True is returned just when all nine values were read, although a partial load has
        // already changed the record.
        EXPECT_EQ(StatsLoad(folder()), c.loaded == 9);
        const std::array<double, 9> after = persisted(StatsSnapshot());
        // With "sessions=two" the result is 1, 102, 103 and so on to 109: the valid lines after
        // the bad one are not used.
        for (std::size_t i = 0; i < 9; ++i)
            EXPECT_EQ(after[i], i < c.loaded ? file[i] : before[i]) << "value " << i;
    }
}

TEST_F(Statistics, TheOnlineShareCountsFinishedAndRunningSpans)
{
    // The first run lasts from one to two hours after Start, which leaves one finished hour in
    // totalonline.
    m_now = Start + Hour;
    StatsServerState(true);
    m_now = Start + 2 * Hour;
    StatsServerState(false);
    EXPECT_EQ(StatsLastSaved(), 0);     // the next status tick saves
    EXPECT_EQ(StatsOnlinePercent(), 0); // stopped
    StatsServerState(true);
    struct Case
    {
        double x; // time since the second start
        double share;
    };
    // The share is online time over time since Start. At once it is 1 h of 2 h, or 50; a minute
    // later 61 of 121 minutes; two hours later 3 h of 4 h, or 75.
    constexpr std::array Cases{Case{0, 50}, Case{Hour / 60, (61.0 / 121) * 100}, Case{2 * Hour, 75}};
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.x);
        m_now = Start + 2 * Hour + c.x;
        EXPECT_NEAR(StatsOnlinePercent(), c.share, 1e-6);
    }
}

TEST_F(Statistics, AShareThatCannotBeComputedIsZeroWithADebugLine)
{
    // A finished hour is needed first, because a first run reports 0 without a failure and would
    // leave no debug line to look for.
    m_now = Start + Hour;
    StatsServerState(true);
    m_now = Start + 2 * Hour;
    StatsServerState(false);
    StatsServerState(true);
    m_now = Start; // no time has passed since the measurement began
    EXPECT_EQ(StatsOnlinePercent(), 0);

    // The loaded onlinestarted equals the clock, so again no time has passed, this time with a
    // started value of -1. Between them the two calls must leave both numbered lines in the log.
    writeFile(statFile(), "connections=0\r\nsessions=0\r\nbytesread=0\r\nbyteswritten=0\r\nreset=0\r\n"
                          "started=-1\r\ntotalonline=0.5\r\nonlinestarted=41621.5\r\nlastsaved=0\r\n");
    ASSERT_TRUE(StatsLoad(folder()));
    EXPECT_EQ(StatsOnlinePercent(), 0);

    const std::string log = readFile(m_core.path() / "debug.log");
    EXPECT_THAT(log, HasSubstr("> Exception on calculating online percentage (1).\r\n"));
    EXPECT_THAT(log, HasSubstr("> Exception on calculating online percentage (2).\r\n"));
}

TEST_F(Statistics, ServerStateNeverAddsANegativeSpan)
{
    struct Case
    {
        std::string_view name;
        double lastsaved; // in the loaded file; the run there started at Start + 1 hour
        double restart;   // clock at the next start
        double added;     // online time credited by the start
    };
    // In the first case the file was last saved two hours into the run, so 2 h are credited and
    // not the 4 h up to the restart. In the third, lastsaved lies an hour before the run's start,
    // and the span of -1 h counts as 0.
    constexpr std::array Cases{
        Case{"program ended while running", Start + 3 * Hour, Start + 5 * Hour, 2 * Hour},
        Case{"a stop already forced a save", 0, Start + 5 * Hour, 0},
        Case{"saved before the run began", Start, Start + 5 * Hour, 0},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.name);
        writeFile(statFile(), "connections=0\r\nsessions=0\r\nbytesread=0\r\nbyteswritten=0\r\nreset=0\r\n"
                              "started=" +
                                  StatsFloatText(Start + Hour) + "\r\ntotalonline=0.25\r\nonlinestarted=" +
                                  StatsFloatText(Start) + "\r\nlastsaved=" + StatsFloatText(c.lastsaved) + "\r\n");
        ASSERT_TRUE(StatsLoad(folder()));
        m_now = c.restart;
        StatsServerState(true);
        const TStatistics s = StatsSnapshot();
        // The tolerance is needed because the times pass through text with 15 significant digits.
        EXPECT_NEAR(s.totalonline, 0.25 + c.added, 1e-9);
        EXPECT_EQ(s.started, c.restart);
        EXPECT_EQ(s.lastsaved, 0);
    }

    // A stop with a clock set back before the start adds nothing either.
    m_now = Start;
    // The run of the last case began at Start + 5 hours, so this stop would give a span of -5
    // hours. The total stays at the 0.25 from the file, and started is cleared all the same.
    StatsServerState(false);
    EXPECT_EQ(StatsSnapshot().totalonline, 0.25);
    EXPECT_EQ(StatsSnapshot().started, 0);
}

TEST_F(Statistics, ResetLeavesTheOnlinePartUnlessAskedAndNeverTouchesTheRunCounters)
{
    // The setup leaves one finished hour and a second run still going, so the resets below meet a
    // non-zero totalonline and a non-zero started.
    m_now = Start + Hour;
    StatsServerState(true);
    m_now = Start + 2 * Hour;
    StatsServerState(false);
    StatsServerState(true);
    StatsAddConnection();
    StatsAddBytesWritten(100);
    StatsAddSession();

    m_now = Start + 3 * Hour;
    // This reset zeroes the counters and stamps the reset time, while the running span keeps its
    // start.
    StatsReset(false);
    TStatistics s = StatsSnapshot();
    EXPECT_EQ(s.connections + s.sessions + s.byteswritten, 0);
    EXPECT_EQ(s.reset, Start + 3 * Hour);
    // Subtracting two clock values near 41621 loses low digits, so the span is not exactly 1/24.
    EXPECT_NEAR(s.totalonline, Hour, 1e-9);
    EXPECT_EQ(s.onlinestarted, Start);
    EXPECT_EQ(s.started, Start + 2 * Hour);
    EXPECT_EQ(s.runconnections, 1);
    EXPECT_EQ(s.runbyteswritten, 100);

    // The full reset also clears started, though no stop was reported, and begins the online
    // measurement anew at the current clock.
    StatsReset(true);
    s = StatsSnapshot();
    EXPECT_EQ(s.totalonline, 0);
    EXPECT_EQ(s.onlinestarted, Start + 3 * Hour);
    EXPECT_EQ(s.started, 0);
    EXPECT_EQ(s.runconnections, 1);
}

TEST_F(Statistics, AFailedSaveKeepsLastSavedAndWritesADebugLine)
{
    m_now = Start + Hour;
    ASSERT_TRUE(StatsSave(folder()));
    m_now = Start + 2 * Hour;
    // The folder does not exist and is not created, so the save fails, and lastsaved keeps the
    // time of the first, successful one.
    EXPECT_FALSE(StatsSave((m_core.path() / "missing").string()));
    EXPECT_EQ(StatsLastSaved(), Start + Hour);
    EXPECT_THAT(readFile(m_core.path() / "debug.log"), HasSubstr("> Exception on saving statistics file.\r\n"));
}

TEST_F(Statistics, ConnectionThreadsCountWhileTheFileIsSaved)
{
    // Four threads with 500 rounds must give exactly 2000 connections and 6000 bytes; a lost
    // update would show as a smaller total.
    constexpr int Threads = 4;
    constexpr int PerThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back(
            []
            {
                for (int i = 0; i < PerThread; ++i)
                {
                    StatsAddConnection();
                    StatsAddBytesWritten(3);
                }
            });
    // The saves run on the test's thread while the others may still be counting. EXPECT is used
    // because an ASSERT would return early and destroy unjoined threads, which ends the program.
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(StatsSave(folder()));
    // The totals are read after the joins, when no thread can still change them.
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(StatsConnections(), Threads * PerThread);
    EXPECT_EQ(StatsRunConnections(), Threads * PerThread);
    EXPECT_EQ(StatsBytesWritten(), 3 * Threads * PerThread);
}
