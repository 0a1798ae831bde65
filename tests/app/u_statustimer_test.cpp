// The status timer's tick on the real tables, with the data folder in a temporary folder and
// injected clocks; the tick is called directly, never waited for.

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "accounts/u_sharelinks.h"
#include "accounts/u_users.h"
#include "accounts/u_usersessions.h"
#include "chat/u_chat.h"
#include "config/u_data.h"
#include "config/u_log.h"
#include "config/u_text.h"
#include "app/u_statustimer.h"
#include "support/loaded_core.h"
#include "transfers/u_statistics.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace
{
    // Times in these tests are doubles that count days, so a second is 1/86400 and differences are
    // written as multiples of these constants.
    constexpr double Second = 1.0 / 86400;
    constexpr double Minute = 60 * Second;
    constexpr double Start = 41621.5;

    // Every table the tick reads, a timer whose hooks record their calls, and one clock for all.
    class StatusTimer : public ::testing::Test
    {
    protected:
        // Each clock is installed before its table is initialised, so even the first times the
        // tables note come from m_now and not from the real clock.
        void SetUp() override
        {
            TSettingsValues values = SettingsGetAll();
            // Sends the event log to a file in the temporary folder, where the tests can read back
            // what a tick wrote.
            values.LogFile = eventLog().string();
            SettingsSetAll(values);
            StatsSetClock([this] { return m_now; });
            StatsInit();
            ChatRoomsInit();
            SessionsSetClock([this] { return m_now; });
            // Sessions use a second time source that counts nanoseconds. It is derived from m_now,
            // so both move together: 119 seconds after Start gives about 119e9. The rounding
            // absorbs the small error of a day count held in a double.
            SessionsSetTicks([this] { return std::chrono::nanoseconds(std::llround((m_now - Start) * 86400e9)); });
            SessionsInit();

            m_timer.now = [this] { return m_now; };
            // Keeps the time that came with each line, because the event log must show that same
            // time.
            QObject::connect(&m_timer, &TStatusTimer::logLine,
                             [this](const QString &text, double time)
                             { m_lines.emplace_back(text.toStdString(), time); });
            QObject::connect(&m_timer, &TStatusTimer::statusDue, [this] { m_calls.push_back("status"); });
            // Stands in for the window's list. It has to read the accounts as a real listener
            // would: if the flag stayed set, every later tick would report "accounts" again.
            QObject::connect(&m_timer, &TStatusTimer::accountsModified,
                             [this]
                             {
                                 m_calls.push_back("accounts");
                                 std::vector<std::string> lines;
                                 UsersList(lines, false); // the rebuild clears the flag
                             });
            QObject::connect(&m_timer, &TStatusTimer::transfersDue, [this] { m_calls.push_back("transfers"); });
            QObject::connect(&m_timer, &TStatusTimer::roomsUpdated, [this] { m_calls.push_back("rooms"); });
        }
        // The clocks are lambdas that hold this fixture's address, so they are taken out before
        // the fixture is destroyed. Each table is freed first, while its clock still works.
        void TearDown() override
        {
            SessionsFree();
            SessionsSetClock({});
            SessionsSetTicks({});
            ChatRoomsFree();
            StatsFree();
            StatsSetClock({});
        }
        fs::path eventLog() const { return m_core.path() / "events.log"; }
        std::string debugLog() const { return m_core.debugLog(); }
        // One tick; returns the hooks it called, in order.
        std::vector<std::string> tick()
        {
            // Without this the result would also hold the calls of earlier ticks.
            m_calls.clear();
            m_timer.Tick();
            return m_calls;
        }
        // Ticks until the tables' start-up flags are read, so the next tick starts quiet.
        void settle()
        {
            m_now = Start;
            // A save at Start sets the last save to now, so the following ticks have no reason to
            // save the statistics. The tick after it uses up the flag that the new room table
            // raised.
            StatsSave(m_core.path().string());
            tick();
        }

        LoadedCore m_core{{.accounts = true}}; // the other tables start in SetUp, on the test's clock
        double m_now = Start;
        TStatusTimer m_timer;
        std::vector<std::string> m_calls;
        std::vector<std::pair<std::string, double>> m_lines;
    };
} // namespace

TEST_F(StatusTimer, AQuietTickRefreshesOnlyTheStatusAndTheTransfers)
{
    settle();
    // One second later nothing is due, so what remains are the two calls made on a quiet tick.
    m_now += Second;
    EXPECT_THAT(tick(), ElementsAre("status", "transfers"));
    EXPECT_TRUE(m_lines.empty());
}

TEST_F(StatusTimer, ChangedTablesRebuildTheirListsInOrder)
{
    // There is no settle() here, because the first tick is meant to find the room table's start-up
    // flag still set.
    UsersSetModified();
    EXPECT_THAT(tick(), ElementsAre("status", "accounts", "transfers", "rooms")); // the new room table is "updated"
    EXPECT_THAT(tick(), ElementsAre("status", "transfers"));
    // The expected lists show that each flag acts alone: a new room rebuilds just the rooms, and
    // the changed accounts further down rebuild just the accounts.
    ASSERT_TRUE(ChatRoomAdd("lobby"));
    EXPECT_THAT(tick(), ElementsAre("status", "transfers", "rooms"));
    UsersSetModified();
    EXPECT_THAT(tick(), ElementsAre("status", "accounts", "transfers"));
}

TEST_F(StatusTimer, SixtyFiveQueuedLinesAreAllWrittenInOrder)
{
    settle();
    for (int i = 0; i < 65; ++i)
        LogQueueAdd("line " + std::to_string(i));
    tick();
    // Guards the indexing in the loop that follows.
    ASSERT_EQ(m_lines.size(), 65u);
    std::string expected;
    for (int i = 0; i < 65; ++i)
    {
        EXPECT_EQ(m_lines[static_cast<std::size_t>(i)].first, "line " + std::to_string(i));
        expected += DateTimeText(m_lines[static_cast<std::size_t>(i)].second) + "> line " + std::to_string(i) + "\r\n";
    }
    EXPECT_EQ(readFile(eventLog()), expected); // each line with the time it was queued

    tick();
    EXPECT_EQ(m_lines.size(), 65u); // all drained by the first tick
}

TEST_F(StatusTimer, AnIdleSessionEndsAndItsAccountTurnsGreyAtTheSameTick)
{
    settle();
    // An id of 0 would mean that no session was opened.
    const std::int64_t id = SessionOpen("anna");
    ASSERT_NE(id, 0);
    // The chat entry is made separately from the session, so its disappearance below is the work
    // of the tick that ends the session.
    ChatActiveUserAdd("anna");

    m_now = Start + 119 * Second; // the default timeout is 120 s
    EXPECT_THAT(tick(), ElementsAre("status", "transfers"));
    EXPECT_EQ(m_timer.SessionsRunning(), 1);

    // The tick at 119 seconds did not count as activity: the session is still measured from Start,
    // so 121 is past the limit of 120. The ending raises the accounts flag early enough for the
    // rebuild to happen in this same tick.
    m_now = Start + 121 * Second;
    EXPECT_THAT(tick(), ElementsAre("status", "accounts", "transfers"));
    EXPECT_EQ(m_timer.SessionsRunning(), 0);
    // The id of an ended session no longer leads to a user.
    EXPECT_EQ(SessionUser(id), "");
    EXPECT_FALSE(ChatActiveUserIs("anna"));
}

TEST_F(StatusTimer, StatisticsAreSavedWhenTheLastSaveIsMoreThanHalfAnHourAway)
{
    struct Case
    {
        std::string_view name;
        double lastsaved; // the moment of the previous save; 0: a start or stop cleared it
        bool saved;
    };
    // The limit is 30 minutes in either direction. A stamp 31 minutes in the future also causes a
    // save; otherwise a clock set back would hold off saving until it had caught up.
    constexpr std::array Cases{
        Case{"29 minutes ago", Start - 29 * Minute, false},
        Case{"31 minutes ago", Start - 31 * Minute, true},
        Case{"31 minutes ahead (clock set back)", Start + 31 * Minute, true},
        Case{"cleared by a server stop", 0, true},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove(m_core.path() / "Quillfen.Stat");
        if (c.lastsaved != 0)
        {
            // StatsSave stamps the save with the table's clock, so moving m_now first puts the
            // previous save at the wanted moment.
            m_now = c.lastsaved;
            ASSERT_TRUE(StatsSave(m_core.path().string()));
        }
        else
        {
            // The server starts an hour ago and stops ten minutes ago. The stop clears the stamp,
            // so a save is due although the last event is less than half an hour old.
            m_now = Start - 60 * Minute;
            StatsServerState(true);
            m_now = Start - 10 * Minute;
            StatsServerState(false);
        }
        // The preparation may have written the file, so it is removed to let its presence show
        // what the tick did.
        fs::remove(m_core.path() / "Quillfen.Stat");
        m_now = Start;
        tick();
        EXPECT_EQ(fs::exists(m_core.path() / "Quillfen.Stat"), c.saved);
        // A tick that does not save must also leave the old stamp alone, or the next save would
        // keep moving away.
        EXPECT_EQ(StatsLastSaved(), c.saved ? Start : c.lastsaved);
    }
}

TEST_F(StatusTimer, AnExceptionEndsTheTickAndTheNextTickRunsNormally)
{
    settle();
    bool fail = true;
    // Qt calls listeners in the order they were connected, so the fixture's hook has noted
    // "status" before this one throws.
    QObject::connect(&m_timer, &TStatusTimer::statusDue,
                     [&]
                     {
                         // The exchange turns fail off while reading it, so just the first call
                         // throws.
                         if (std::exchange(fail, false)) throw std::runtime_error("status display broke");
                     });
    LogQueueAdd("before");
    EXPECT_THAT(tick(), ElementsAre("status")); // the rest of the tick is skipped
    EXPECT_THAT(debugLog(), HasSubstr("> Application exception: status display broke\r\n"));
    EXPECT_THAT(readFile(eventLog()), HasSubstr("> before\r\n")); // lines taken before stay written

    LogQueueAdd("after");
    // A tick refuses to run inside another, so this full run also shows that the exception did not
    // leave the tick marked as running.
    EXPECT_THAT(tick(), ElementsAre("status", "transfers"));
    ASSERT_EQ(m_lines.size(), 2u);
    EXPECT_EQ(m_lines[1].first, "after");
}

TEST_F(StatusTimer, ATickStartedInsideATickIsSkipped)
{
    settle();
    int nested = 0;
    QObject::connect(&m_timer, &TStatusTimer::statusDue,
                     [&]
                     {
                         // If the inner tick were not skipped, it would raise this signal again
                         // and recurse without end.
                         ++nested;
                         m_timer.Tick(); // as when a listener runs a modal loop and the timer fires again
                     });
    tick();
    EXPECT_EQ(nested, 1);
    // The guard is lifted when the outer tick ends: the count goes from 1 to 2, not further.
    tick();
    EXPECT_EQ(nested, 2);
}

TEST_F(StatusTimer, StartsAndStopsOnTheEventLoopThread)
{
    int argc = 1;
    char name[] = "statustimer_test";
    char *argv[] = {name, nullptr};
    const QCoreApplication app(argc, argv);
    // A timer of its own, made after the application object and destroyed before it; the fixture's
    // timer already existed before there was an application.
    TStatusTimer timer;
    EXPECT_FALSE(timer.IsActive());
    timer.Start();
    EXPECT_TRUE(timer.IsActive());
    timer.Stop();
    EXPECT_FALSE(timer.IsActive());
    EXPECT_EQ(TStatusTimer::Interval, 1000);
}

TEST_F(StatusTimer, ExpiredAndUsedUpShareLinksLeaveTheTableAtTheNextTick)
{
    // Share links use a clock of whole seconds, separate from the day count in m_now.
    std::int64_t clock = 1'800'000'000;
    SharesSetClock([&clock] { return clock; });
    SharesInit();
    ASSERT_TRUE(SharesLoad(m_core.folder()));
    // The three links differ in their limits: the first lasts 1 day, the second allows 1 download,
    // and the third has 0 for both, which means no limit.
    const TShareLink day = SharesAdd("/srv/a.txt", "anna", 1, "", 0, "http://h");
    const TShareLink once = SharesAdd("/srv/b.txt", "anna", 0, "", 1, "http://h");
    const TShareLink kept = SharesAdd("/srv/c.txt", "anna", 0, "", 0, "http://h");
    tick();
    EXPECT_EQ(SharesCount(), 3);
    // Uses up the one download of the second link. The clock then moves by exactly 86400 seconds,
    // which is already enough to end the one-day link.
    SharesCountDownload(once.token);
    clock += 86400;
    tick();
    ASSERT_EQ(SharesCount(), 1);
    EXPECT_EQ(SharesList()[0].token, kept.token);
    // The link has to be gone from the saved file too, or a restart would bring it back.
    EXPECT_EQ(m_core.read("shares.list").find(day.token), std::string::npos);
    // The clock lambda refers to a local variable, so it must not stay installed after this test
    // returns.
    SharesFree();
    SharesSetClock(nullptr);
}
