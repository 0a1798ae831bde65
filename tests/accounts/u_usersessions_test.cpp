/*
 * Checks the table of login sessions: opening by user name, lookup by identifier, stored values,
 * expiry, removal, and the debug lines these steps write. SessionOpen() hands out the identifier
 * that the other calls take, and ending a session also takes its user off the list of active chat
 * users. The expiry tests wait for nothing: they assign the fixture's clock and ticks, then ask
 * SessionsExpire() how many sessions are left. Two further tests run the table from several
 * threads and parse identifiers from text.
 */
#include "accounts/u_usersessions.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/u_log.h"

#include "accounts/accounts_fixture.h"

namespace
{
    using SessionTable = AccountsFixture;

    // Reading the values counts as use, so calling this restarts the session's idle time; expiry
    // tests must place it with care.
    std::vector<std::string> values(const std::int64_t id)
    {
        std::vector<std::string> list;
        SessionGetList(id, list);
        return list;
    }

    TUserData named(const std::string &user)
    {
        TUserData u;
        u.user = user;
        return u;
    }

    bool contains(const std::string &text, const std::string &part)
    {
        return text.find(part) != std::string::npos;
    }
} // namespace

TEST_F(SessionTable, OpenTwiceGivesTheSameSessionAndLogsEachStep)
{
    const std::int64_t id = SessionOpen("anna");
    EXPECT_GT(id, 0);
    EXPECT_EQ(SessionOpen("anna"), id);
    EXPECT_EQ(SessionsCount(), 1);
    // The debug log holds only the identifier's first digits, never enough to take the session over.
    const std::string idText = SessionIdText(id);
    EXPECT_EQ(idText, std::to_string(id).substr(0, 4) + "\u2026");
    const std::string log = debugLog();
    EXPECT_FALSE(contains(log, std::to_string(id))) << log;
    EXPECT_TRUE(contains(log, "> New session id generated: " + idText + ".\r\n")) << log;
    EXPECT_TRUE(contains(log, "> New session id created for anna: " + idText + ".\r\n")) << log;
    EXPECT_TRUE(contains(log, "> Session id for anna: " + idText + " (add).\r\n")) << log;

    EXPECT_EQ(SessionUser(id), "anna");
    EXPECT_TRUE(contains(debugLog(), "> Session " + idText + " user = anna.\r\n"));
    SessionRemove(id);
    EXPECT_TRUE(contains(debugLog(), "> Session " + idText + " removed.\r\n"));
    EXPECT_EQ(SessionUser(id), "");
}

TEST_F(SessionTable, UserNamesCompareExactly)
{
    const std::int64_t lower = SessionOpen("anna");
    const std::int64_t upper = SessionOpen("Anna");
    EXPECT_NE(lower, upper);
    EXPECT_EQ(SessionUser(lower), "anna");
    EXPECT_EQ(SessionUser(upper), "Anna");
    EXPECT_EQ(SessionsCount(), 2);
}

TEST_F(SessionTable, UnknownIdentifiersNameNoSessionAndLogNothing)
{
    const std::int64_t id = SessionOpen("anna");
    SessionSetList(id, {"username=anna"});
    const std::string logBefore = debugLog();
    // Identifiers are above zero, so zero and negatives never match. Only 0 is paired with a
    // second, positive probe, id + 1, which has the right form but belongs to no session.
    constexpr std::array Unknown{std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()};
    for (const std::int64_t unknown : Unknown)
    {
        SCOPED_TRACE(unknown);
        const std::int64_t other = unknown == 0 ? id + 1 : unknown;
        for (const std::int64_t probe : {unknown, other})
        {
            EXPECT_EQ(SessionUser(probe), "");
            // The list starts filled to show that a failed lookup empties it instead of leaving
            // old values with the caller.
            std::vector<std::string> list{"stale"};
            SessionGetList(probe, list);
            EXPECT_TRUE(list.empty());
            SessionSetList(probe, {"username=mallory"});
            SessionRemove(probe);
        }
    }
    EXPECT_EQ(debugLog(), logBefore);
    EXPECT_EQ(values(id), (std::vector<std::string>{"username=anna"}));
}

TEST_F(SessionTable, DrawsAgainUntilTheIdentifierIsFreeAndValid)
{
    // The first call takes 42. The second draws 0 and -5, which are not above zero, then 42, which
    // anna holds, and settles on 7. The empty queue afterwards shows that no number was drawn
    // needlessly.
    std::deque<std::int64_t> draws{42, 0, -5, 42, 7};
    SessionsSetDraw(
        [&draws]
        {
            const std::int64_t next = draws.front();
            draws.pop_front();
            return next;
        });
    EXPECT_EQ(SessionOpen("anna"), 42);
    EXPECT_EQ(SessionOpen("bob"), 7);
    EXPECT_TRUE(draws.empty());
}

TEST_F(SessionTable, RealIdentifiersSpreadOverSixtyThreeBits)
{
    std::set<std::int64_t> seen;
    bool above32Bits = false;
    for (int i = 0; i < 64; ++i)
    {
        const std::int64_t id = SessionOpen("user" + std::to_string(i));
        EXPECT_GT(id, 0);
        above32Bits = above32Bits || id > 0xFFFFFFFFLL;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_TRUE(above32Bits); // 64 draws all below 2^32 would happen once in 2^1984
}

TEST_F(SessionTable, ExpiresOnlySessionsIdleForMoreThanTheLimit)
{
    UsersAdd(named("anna"), "pw");
    const double start = clock;
    // anna is last used at 0 s and bob at 2 s. With a limit of 120000 ms both stay at 119 s; at
    // 121 s anna has been idle for 121 s and goes, bob for 119 s and stays.
    const std::int64_t stale = SessionOpen("anna");
    ChatActiveUserAdd("anna");
    clock = start + seconds(2);
    const std::int64_t fresh = SessionOpen("bob");
    ChatActiveUserAdd("bob");
    std::vector<std::string> lines;
    UsersList(lines, false);
    ASSERT_FALSE(UsersModified());

    clock = start + seconds(119);
    EXPECT_EQ(SessionsExpire(120000), 2);
    EXPECT_FALSE(UsersModified());

    clock = start + seconds(121);
    EXPECT_EQ(SessionsExpire(120000), 1);
    EXPECT_EQ(SessionUser(stale), "");
    EXPECT_EQ(SessionUser(fresh), "bob");
    EXPECT_FALSE(ChatActiveUserIs("anna"));
    EXPECT_TRUE(ChatActiveUserIs("bob"));
    EXPECT_TRUE(UsersModified());
    EXPECT_FALSE(contains(debugLog(), "Session " + std::to_string(stale) + " removed."));
}

TEST_F(SessionTable, OnlyGettingTheValuesKeepsASessionAlive)
{
    const double start = clock;
    const std::int64_t used = SessionOpen("anna");
    const std::int64_t looked = SessionOpen("bob");
    clock = start + seconds(100);
    // Reading anna's values at 100 s restarts her idle time. At the same moment bob's session is
    // looked up, opened again and given values, none of which counts as use. At 150 s they have
    // been idle for 50 s and 150 s.
    values(used);
    SessionUser(looked);
    SessionOpen("bob");
    SessionSetList(looked, {"username=bob"});
    clock = start + seconds(150);
    EXPECT_EQ(SessionsExpire(120000), 1);
    EXPECT_EQ(SessionUser(used), "anna");
    EXPECT_EQ(SessionUser(looked), "");
}

TEST_F(SessionTable, ALimitOfZeroEndsEverySessionAtTheNextCall)
{
    SessionOpen("anna");
    EXPECT_EQ(SessionsExpire(0), 1); // the same instant is not after its last use
    clock += seconds(0.001);
    EXPECT_EQ(SessionsExpire(0), 0);
    SessionOpen("bob");
    clock += seconds(0.001);
    // A negative limit is accepted and ends the idle session just as zero does.
    EXPECT_EQ(SessionsExpire(-5), 0);
}

// Daylight saving moves the local date-time an hour forward or back; the idle span is measured on the
// monotonic clock, so neither jump ends a session early or keeps it alive longer.
TEST_F(SessionTable, AWallClockJumpNeitherEndsNorKeepsASession)
{
    using namespace std::chrono_literals;
    // Setting ticks gives the idle time a source apart from clock; the other expiry tests move
    // clock alone and sessions age with it.
    ticks = 0s;
    const std::int64_t id = SessionOpen("anna");
    clock += seconds(3600); // spring forward
    ticks = 10s;
    EXPECT_EQ(SessionsExpire(120000), 1);
    // This use is stamped with ticks at 10 s. Counted from there, 130 s is 120 s idle, which is
    // not over the limit, and 131 s is 121 s, which is.
    values(id);
    ASSERT_EQ(SessionsSnapshot().size(), 1u);
    EXPECT_DOUBLE_EQ(SessionsSnapshot()[0].Updated, clock); // Updated stays the local date-time

    clock -= seconds(2 * 3600); // fall back: the wall clock now reads before the last use
    ticks = 10s + 120s;
    EXPECT_EQ(SessionsExpire(120000), 1);
    ticks = 10s + 121s;
    EXPECT_EQ(SessionsExpire(120000), 0);
    EXPECT_EQ(SessionUser(id), "");
}

TEST_F(SessionTable, RemovingTheFirstOfThreeKeepsTheOthersValues)
{
    const std::int64_t a = SessionOpen("a");
    const std::int64_t b = SessionOpen("b");
    const std::int64_t c = SessionOpen("c");
    // The three lists differ, so values tied to a position instead of a session would show up
    // under the wrong identifier once the first entry is gone.
    SessionSetList(a, {"username=a", "password=1"});
    SessionSetList(b, {"username=b", "password=2"});
    SessionSetList(c, {"username=c"});
    ChatActiveUserAdd("A");
    SessionRemove(a);
    EXPECT_FALSE(ChatActiveUserIs("a")); // active users compare without letter case
    EXPECT_EQ(values(b), (std::vector<std::string>{"username=b", "password=2"}));
    EXPECT_EQ(values(c), (std::vector<std::string>{"username=c"}));
    const std::vector<TUserSession> left = SessionsSnapshot();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].Username, "b");
    EXPECT_EQ(left[1].Username, "c");
    SessionsClear();
    EXPECT_EQ(SessionsCount(), 0);
}

// Logins, touches, value updates, logouts, chat operations and expiry from several threads at once.
// Each thread does a fixed number of rounds; a watchdog ends the run if the threads stop making
// progress (a deadlock), so the test never hangs.
TEST_F(SessionTable, ConcurrentUseFinishesWithoutDeadlock)
{
    constexpr int Users = 4;
    constexpr int Rounds = 150;
    for (int u = 0; u < Users; ++u)
        UsersAdd(named("user" + std::to_string(u)), "pw" + std::to_string(u));
    UsersSetClock(nullptr);
    SessionsSetClock(nullptr);
    ChatRoomAdd("lobby");

    std::atomic<bool> done{false};
    std::mutex waitLock;
    std::condition_variable finished;
    std::thread watchdog(
        [&]
        {
            std::unique_lock lock{waitLock};
            if (!finished.wait_for(lock, std::chrono::seconds(120), [&] { return done.load(); }))
            {
                std::fputs("concurrency test made no progress within 120 s: deadlock\n", stderr);
                // Deadlocked threads can never be joined, so the whole process is ended to report
                // the failure.
                std::abort();
            }
        });

    std::vector<std::thread> workers;
    for (int u = 0; u < Users; ++u)
    {
        workers.emplace_back(
            [u]
            {
                const std::string user = "user" + std::to_string(u);
                const std::string password = "pw" + std::to_string(u);
                for (int round = 0; round < Rounds; ++round)
                {
                    // In rounds 0, 7, 14 and so on the password is wrong; UsersGetByLogin() then
                    // gives an account with an empty name, and the round opens no session.
                    const TUserData account = UsersGetByLogin(user, round % 7 == 0 ? "wrong" : password);
                    if (account.user.empty()) continue;
                    const std::int64_t id = SessionOpen(user);
                    SessionSetList(id, {"username=" + user, "password=" + password});
                    ChatActiveUserAdd(user);
                    UsersTouch(user, account.pass, "127.0.0.1", "/x", "");
                    UsersResolvePath(user, account.pass, "/a/b");
                    // The expiry thread may end the session at any point after it was opened, so
                    // the lookup can give an empty name, and even SessionOpen(name) may have to
                    // make a new session.
                    std::vector<std::string> list;
                    // As the request handler does: a session found by its identifier is opened again by name.
                    if (const std::string name = SessionUser(id); !name.empty())
                        SessionGetList(SessionOpen(name), list);
                    ChatMessageAdd("lobby", user, "hello", "||");
                    if (round % 5 == 0) SessionRemove(id);
                }
            });
    }
    workers.emplace_back(
        []
        {
            for (int round = 0; round < Rounds; ++round)
            {
                // Every third round uses a limit of zero, to take sessions away while the workers
                // are still in mid-round.
                SessionsExpire(round % 3 == 0 ? 0 : 120000);
                std::vector<std::string> lines;
                UsersList(lines, false);
                UsersSort(round % 4);
                // This is the only thread that sorts, so the index still means the same account
                // when UsersModify() writes back what UsersGet() read.
                TUserData changed = UsersGet(round % Users);
                changed.nick = "nick " + std::to_string(round);
                UsersModify(round % Users, changed, "");
                ChatRoomsUpdated();
                ChatActiveUsers();
            }
        });
    for (std::thread &t : workers)
        t.join();
    {
        // done changes under the lock that the watchdog holds while testing the condition.
        // Otherwise the notification could fall between that test and the wait, and the watchdog
        // would sleep until its 120 s ran out.
        const std::scoped_lock lock{waitLock};
        done = true;
    }
    finished.notify_one();
    watchdog.join();

    EXPECT_EQ(UsersCount(), Users);
    EXPECT_LE(SessionsCount(), Users);
    std::set<std::string> names;
    for (const TUserSession &s : SessionsSnapshot())
        EXPECT_TRUE(names.insert(s.Username).second) << "two sessions for " << s.Username;
}

// The one parsing of "CSessionId": a whole decimal number or nothing.
TEST(SessionIdFromText, IsTheWholeNumberOrZero)
{
    struct Case
    {
        const char *text;
        std::int64_t id;
    };
    // The largest accepted value is 2^63 - 1; one more gives 0. Signs, spaces and trailing
    // characters spoil the whole text instead of being skipped. Real identifiers are above zero,
    // so 0 finds no session.
    const Case cases[] = {
        {"77", 77},
        {"9223372036854775807", 9223372036854775807},
        {"", 0},
        {"7x", 0},
        {" 7", 0},
        {"7 ", 0},
        {"9223372036854775808", 0}, // beyond 64 bits
        {"0x1f", 0},
        {"+5", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SessionIdFromText(c.text), c.id) << '"' << c.text << '"';
}
