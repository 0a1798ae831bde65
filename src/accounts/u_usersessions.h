#pragma once
// The web session table (TUserSessionArray): one session per user name, bound to the browser by a
// random 63-bit identifier carried as "CSessionId", with the values the request handler keeps for it
// and the expiry of idle sessions that the status timer runs once a second.
//
// Every operation may be called from any thread and holds the session lock for its whole run.
// SessionsExpire takes the chat and the account locks while holding it, so the order is: session
// lock first, then chat or account lock; nothing may call in here while holding one of those.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct TUserSession
{
    std::int64_t SessionId = 0;    // 1 to 2^63-1, unique among the live sessions
    std::string Username;          // unique among the live sessions, compared exactly
    double Updated = 0;            // creation time, then the time of the latest SessionGetList (local date-time)
    std::vector<std::string> List; // the session's values, "name=value" lines
};

void SessionsInit();  // empty table; prepares the random source
void SessionsFree();  // SessionsClear, then the table's end
void SessionsClear(); // drops every session

// The identifier a "CSessionId" parameter names: the text as a decimal 64-bit integer; a missing
// value or one that is not a whole number gives 0, which names no session. The one parsing of the
// parameter, for the server's session check and the request handler alike.
std::int64_t SessionIdFromText(std::string_view text);
// The session's user name, or empty when no session has the identifier. Does not keep it alive.
std::string SessionUser(std::int64_t sessionId);
// The identifier of the user's session, creating it (with a fresh identifier) when there is none.
std::int64_t SessionOpen(const std::string &username);
// Removes the session, if any; its user then leaves the active chat users.
void SessionRemove(std::int64_t sessionId);
// Empties `list`, then fills it with a copy of the session's values and marks the session used now.
void SessionGetList(std::int64_t sessionId, std::vector<std::string> &list);
// Replaces the session's values with a copy of `list`.
void SessionSetList(std::int64_t sessionId, const std::vector<std::string> &list);
// Removes every session idle for more than `limitMs` milliseconds (its user leaves the active chat
// users, the account list is marked modified) and returns the number of sessions left. The idle time
// is measured on the monotonic clock, so a change of the wall clock (daylight saving, a correction)
// neither ends sessions early nor keeps them alive longer.
std::int32_t SessionsExpire(std::int32_t limitMs);

std::int32_t SessionsCount();
std::vector<TUserSession> SessionsSnapshot(); // copies, oldest first

// Test seams. The clock gives the local date-time (days since 30 December 1899; nullptr: the real
// clock); the ticks give the monotonic time that idle spans are measured on (nullptr: steady_clock);
// the draw gives identifier candidates (nullptr: libsodium, uniform over 1 to 2^63-1).
// A candidate outside 1 to 2^63-1 or already taken is drawn again.
void SessionsSetClock(std::function<double()> now);
void SessionsSetTicks(std::function<std::chrono::nanoseconds()> ticks);
void SessionsSetDraw(std::function<std::int64_t()> draw);
