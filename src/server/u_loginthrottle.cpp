#include "server/u_loginthrottle.h"

#include <deque>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace
{
    constexpr std::size_t FailuresAllowed = 10;
    constexpr std::chrono::minutes Window{5};
    constexpr std::size_t PurgeAbove = 4096; // addresses kept before expired ones are swept out

    using TClock = std::chrono::steady_clock;

    struct TLoginFailures
    {
        std::mutex lock;
        std::unordered_map<std::string, std::deque<TClock::time_point>> items; // newest last, at most 10
        std::function<TClock::time_point()> now;
    };

    TLoginFailures &Failures()
    {
        static TLoginFailures table;
        return table;
    }

    TClock::time_point Now(const TLoginFailures &table)
    {
        return table.now ? table.now() : TClock::now();
    }

    void DropExpired(std::deque<TClock::time_point> &times, const TClock::time_point now)
    {
        while (!times.empty() && now - times.front() >= Window)
            times.pop_front();
    }
} // namespace

bool LoginThrottled(const std::string &address)
{
    TLoginFailures &table = Failures();
    const std::scoped_lock lock{table.lock};
    const auto found = table.items.find(address);
    if (found == table.items.end()) return false;
    DropExpired(found->second, Now(table));
    if (found->second.empty())
    {
        table.items.erase(found);
        return false;
    }
    return found->second.size() >= FailuresAllowed;
}

void LoginFailed(const std::string &address)
{
    TLoginFailures &table = Failures();
    const std::scoped_lock lock{table.lock};
    const TClock::time_point now = Now(table);
    if (table.items.size() > PurgeAbove)
    {
        // Many addresses: those whose failures have all expired hold nothing worth keeping.
        for (auto it = table.items.begin(); it != table.items.end();)
        {
            DropExpired(it->second, now);
            it = it->second.empty() ? table.items.erase(it) : std::next(it);
        }
    }
    auto &times = table.items[address];
    DropExpired(times, now);
    times.push_back(now);
    while (times.size() > FailuresAllowed)
        times.pop_front();
}

void LoginThrottleClear()
{
    TLoginFailures &table = Failures();
    const std::scoped_lock lock{table.lock};
    table.items.clear();
}

void LoginThrottleSetClock(std::function<TClock::time_point()> now)
{
    TLoginFailures &table = Failures();
    const std::scoped_lock lock{table.lock};
    table.now = std::move(now);
}
