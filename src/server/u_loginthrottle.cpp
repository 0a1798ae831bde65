#include "server/u_loginthrottle.h"

#include <deque>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "config/u_clock.h"

namespace
{
    constexpr std::size_t FailuresAllowed = 10;
    constexpr std::chrono::minutes Window{5};
    constexpr std::size_t PurgeAbove = 4096; // addresses kept before expired ones are swept out

    using Clock = std::chrono::steady_clock;

    struct LoginFailures
    {
        std::mutex lock;
        std::unordered_map<std::string, std::deque<Clock::time_point>> items; // newest last, at most 10
    };
    ClockSeam<Clock::time_point> g_clock{Clock::now};

    LoginFailures &loginFailures()
    {
        static LoginFailures table;
        return table;
    }

    Clock::time_point clockNow(const LoginFailures &)
    {
        return g_clock.now();
    }

    void dropExpired(std::deque<Clock::time_point> &times, const Clock::time_point now)
    {
        while (!times.empty() && now - times.front() >= Window)
            times.pop_front();
    }
} // namespace

bool LoginThrottled(const std::string &address)
{
    LoginFailures &table = loginFailures();
    const std::scoped_lock lock{table.lock};
    const auto found = table.items.find(address);
    if (found == table.items.end()) return false;
    dropExpired(found->second, clockNow(table));
    if (found->second.empty())
    {
        table.items.erase(found);
        return false;
    }
    return found->second.size() >= FailuresAllowed;
}

void LoginFailed(const std::string &address)
{
    LoginFailures &table = loginFailures();
    const std::scoped_lock lock{table.lock};
    const Clock::time_point now = clockNow(table);
    if (table.items.size() > PurgeAbove)
    {
        // Many addresses: those whose failures have all expired hold nothing worth keeping.
        for (auto it = table.items.begin(); it != table.items.end();)
        {
            dropExpired(it->second, now);
            it = it->second.empty() ? table.items.erase(it) : std::next(it);
        }
    }
    auto &times = table.items[address];
    dropExpired(times, now);
    times.push_back(now);
    while (times.size() > FailuresAllowed)
        times.pop_front();
}

void LoginThrottleClear()
{
    LoginFailures &table = loginFailures();
    const std::scoped_lock lock{table.lock};
    table.items.clear();
}

void LoginThrottleSetClock(std::function<Clock::time_point()> now)
{
    g_clock.set(std::move(now));
}
