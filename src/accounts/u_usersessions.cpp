/*
 * Keeps the logged-in web sessions in one vector, in order of creation and guarded by one mutex,
 * and searches it linearly by identifier or user name. SessionOpen hands out the identifier that
 * the other calls look a session up by; an identifier with no session gives an empty result or no
 * change. Two clocks run side by side: the local date-time is kept for display, while the
 * monotonic ticks alone decide expiry. Opening a session and SessionGetList set both; no other
 * call keeps a session alive. SessionsInit must come before any other table operation, and none
 * may run once SessionsFree has begun.
 */
#include "accounts/u_usersessions.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <sodium.h>

#include "accounts/u_users.h"
#include "chat/u_chat.h"
#include "config/u_clock.h"
#include "config/u_log.h"
#include "config/u_text.h"

namespace
{
    // A session with the monotonic time of its latest use, which expiry measures idle spans on.
    struct SessionEntry
    {
        TUserSession session;
        std::chrono::nanoseconds used{};
    };

    struct TUserSessionArray
    {
        std::mutex lock; // no operation calls another under it; expiry calls the chat and account tables
        std::vector<SessionEntry> items; // oldest first
    };
    std::optional<TUserSessionArray> g_sessions; // exists from SessionsInit to SessionsFree

    ClockSeam<double> g_clock{DateTimeNow}; // the local date-time
    // The monotonic time idle spans are measured on.
    ClockSeam<std::chrono::nanoseconds> g_ticks{[] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    }};
    std::mutex g_seamLock; // innermost; guards the drawing of identifiers
    std::function<std::int64_t()> g_draw;

    double now()
    {
        return g_clock.now();
    }
    std::chrono::nanoseconds ticks()
    {
        return g_ticks.now();
    }

    // Uniform over 0 to 2^63-1 (the top bit of 64 random bits cleared); 0 is drawn again by the caller.
    std::int64_t drawCandidate()
    {
        {
            // The draw function runs under this lock, and under the session lock too, so it must
            // not call SessionsSetDraw or a table operation: neither mutex is recursive.
            const std::scoped_lock lock{g_seamLock};
            if (g_draw) return g_draw();
        }
        std::uint64_t bits = 0;
        randombytes_buf(&bits, sizeof bits);
        return static_cast<std::int64_t>(bits & static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    }

    // Call with the session lock held; the iterator is good only until the lock is released or the
    // vector changes.
    auto findId(const std::int64_t sessionId)
    {
        return std::ranges::find_if(g_sessions->items,
                                    [sessionId](const SessionEntry &e) { return e.session.SessionId == sessionId; });
    }

    // A fresh identifier that no live session has (session lock held).
    std::int64_t newIdentifier()
    {
        std::int64_t id = 0;
        // The sign is tested first, so a zero or negative candidate is never looked up. A
        // replacement draw function must sooner or later give a free positive value, or the loop
        // does not end.
        do
            id = drawCandidate();
        while (id <= 0 || findId(id) != g_sessions->items.end());
        DebugLog("New session id generated: " + SessionIdText(id) + ".");
        return id;
    }
} // namespace

void SessionsInit()
{
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure and a repeated SessionsInit passes.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    g_sessions.emplace();
}

void SessionsFree()
{
    // The lock is taken and released inside SessionsClear, so the mutex is not held when reset
    // destroys it.
    SessionsClear();
    g_sessions.reset();
}

void SessionsClear()
{
    const std::scoped_lock lock{g_sessions->lock};
    g_sessions->items.clear();
}

std::int64_t SessionIdFromText(const std::string_view text)
{
    std::int64_t id = 0;
    const char *end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, id);
    // Requiring last == end refuses trailing characters: "42" gives 42, "42x" gives 0, as do empty
    // text and a number too large for 64 bits. "-5" does give -5, which the lookups turn away by
    // their sessionId <= 0 test.
    return (error == std::errc() && last == end) ? id : 0;
}

std::string SessionUser(const std::int64_t sessionId)
{
    const std::scoped_lock lock{g_sessions->lock};
    const auto entry = findId(sessionId);
    if (sessionId <= 0 || entry == g_sessions->items.end()) return {};
    DebugLog("Session " + SessionIdText(sessionId) + " user = " + entry->session.Username + ".");
    return entry->session.Username;
}

std::int64_t SessionOpen(const std::string &username)
{
    const std::scoped_lock lock{g_sessions->lock};
    auto &items = g_sessions->items;
    const auto entry =
        std::ranges::find_if(items, [&username](const SessionEntry &e) { return e.session.Username == username; });
    // A second login of the same user shares the existing session: its values and idle time stay
    // as they were.
    if (entry != items.end())
    {
        DebugLog("Session id for " + username + ": " + SessionIdText(entry->session.SessionId) + " (add).");
        return entry->session.SessionId;
    }
    SessionEntry created;
    // Drawn under the same lock as the push_back below, so no other thread can take the identifier
    // or open a session for this user in between.
    created.session.SessionId = newIdentifier();
    created.session.Username = username;
    created.session.Updated = now();
    created.used = ticks();
    items.push_back(std::move(created));
    const std::int64_t id = items.back().session.SessionId;
    DebugLog("New session id created for " + username + ": " + SessionIdText(id) + ".");
    return id;
}

void SessionRemove(const std::int64_t sessionId)
{
    std::optional<std::string> removedUser;
    {
        const std::scoped_lock lock{g_sessions->lock};
        const auto entry = findId(sessionId);
        if (sessionId <= 0 || entry == g_sessions->items.end()) return;
        // The name is moved out before erase destroys the entry, since the chat call below still
        // needs it.
        removedUser = std::move(entry->session.Username);
        g_sessions->items.erase(entry); // later sessions move up, keeping their own lists
        DebugLog("Session " + SessionIdText(sessionId) + " removed.");
    }
    // The chat table is called only after the session lock is released.
    ChatActiveUserRemove(*removedUser);
}

void SessionGetList(const std::int64_t sessionId, std::vector<std::string> &list)
{
    // Emptied before the lookup, so an unknown session leaves the caller no old values.
    list.clear();
    const double time = now();
    const auto used = ticks();
    const std::scoped_lock lock{g_sessions->lock};
    const auto entry = findId(sessionId);
    if (sessionId <= 0 || entry == g_sessions->items.end()) return;
    entry->session.Updated = time;
    entry->used = used;
    list = entry->session.List;
}

void SessionSetList(const std::int64_t sessionId, const std::vector<std::string> &list)
{
    const std::scoped_lock lock{g_sessions->lock};
    const auto entry = findId(sessionId);
    if (sessionId <= 0 || entry == g_sessions->items.end()) return;
    // Storing values does not count as use; the idle time runs on.
    entry->session.List = list;
}

std::int32_t SessionsExpire(const std::int32_t limitMs)
{
    const auto time = ticks();
    const std::chrono::nanoseconds limit = std::chrono::milliseconds(limitMs);
    const std::scoped_lock lock{g_sessions->lock};
    auto &items = g_sessions->items;
    for (std::size_t place = 0; place < items.size();)
    {
        // The comparison is strict: with limitMs 60000, a session idle for exactly 60 seconds
        // stays. One used after `time` was read gives a negative span and stays too.
        if (time - items[place].used > limit)
        {
            const std::string user = std::move(items[place].session.Username);
            // Erasing moves the next session into this place, so the index advances only when a
            // session is kept.
            items.erase(items.begin() + static_cast<std::ptrdiff_t>(place));
            // Session lock first, then the chat and the account locks.
            ChatActiveUserRemove(user);
            UsersSetModified();
        }
        else
        {
            ++place;
        }
    }
    return static_cast<std::int32_t>(items.size());
}

std::int32_t SessionsCount()
{
    const std::scoped_lock lock{g_sessions->lock};
    return static_cast<std::int32_t>(g_sessions->items.size());
}

std::vector<TUserSession> SessionsSnapshot()
{
    const std::scoped_lock lock{g_sessions->lock};
    std::vector<TUserSession> copies;
    copies.reserve(g_sessions->items.size());
    // Copies the public part only; the monotonic time stays inside the table.
    for (const SessionEntry &entry : g_sessions->items)
        copies.push_back(entry.session);
    return copies;
}

void SessionsSetClock(std::function<double()> now)
{
    g_clock.set(std::move(now));
}

void SessionsSetTicks(std::function<std::chrono::nanoseconds()> ticks)
{
    g_ticks.set(std::move(ticks));
}

void SessionsSetDraw(std::function<std::int64_t()> draw)
{
    const std::scoped_lock lock{g_seamLock};
    // An empty function makes drawCandidate use libsodium again.
    g_draw = std::move(draw);
}
