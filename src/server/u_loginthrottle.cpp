#include "server/u_loginthrottle.h"

#include <deque>
#include <iterator>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "config/u_clock.h"

namespace
{
    constexpr std::size_t FailuresAllowed = 10;
    constexpr std::chrono::minutes Window{5};

    using Clock = std::chrono::steady_clock;

    struct AddressFailures
    {
        std::deque<Clock::time_point> times;    // newest last, at most 10
        std::list<std::string>::iterator byAge; // the address's place in LoginFailures::byAge
    };

    // Every failure costs constant work however many addresses are known: the addresses are also
    // kept in the order of their newest failure, so those whose failures have all expired are
    // found at the front and swept out one by one.
    struct LoginFailures
    {
        std::mutex lock;
        std::unordered_map<std::string, AddressFailures> items;
        std::list<std::string> byAge; // oldest newest-failure first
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

    void forget(LoginFailures &table, const std::unordered_map<std::string, AddressFailures>::iterator entry)
    {
        table.byAge.erase(entry->second.byAge);
        table.items.erase(entry);
    }

    // Removes the addresses whose newest failure has expired (table lock held).
    void sweep(LoginFailures &table, const Clock::time_point now)
    {
        while (!table.byAge.empty())
        {
            const auto entry = table.items.find(table.byAge.front());
            if (entry != table.items.end() && !entry->second.times.empty() && now - entry->second.times.back() < Window)
                break;
            if (entry == table.items.end())
                table.byAge.pop_front();
            else
                forget(table, entry);
        }
    }
} // namespace

bool LoginThrottled(const std::string &address)
{
    LoginFailures &table = loginFailures();
    const std::scoped_lock lock{table.lock};
    const auto found = table.items.find(address);
    if (found == table.items.end()) return false;
    dropExpired(found->second.times, clockNow(table));
    if (found->second.times.empty())
    {
        forget(table, found);
        return false;
    }
    return found->second.times.size() >= FailuresAllowed;
}

void LoginFailed(const std::string &address)
{
    LoginFailures &table = loginFailures();
    const std::scoped_lock lock{table.lock};
    const Clock::time_point now = clockNow(table);
    sweep(table, now);
    auto [entry, added] = table.items.try_emplace(address);
    AddressFailures &failures = entry->second;
    if (added)
        failures.byAge = table.byAge.insert(table.byAge.end(), address);
    else
        table.byAge.splice(table.byAge.end(), table.byAge, failures.byAge); // now the newest
    dropExpired(failures.times, now);
    failures.times.push_back(now);
    while (failures.times.size() > FailuresAllowed)
        failures.times.pop_front();
}

void LoginThrottleClear()
{
    LoginFailures &table = loginFailures();
    const std::scoped_lock lock{table.lock};
    table.items.clear();
    table.byAge.clear();
}

void LoginThrottleSetClock(std::function<Clock::time_point()> now)
{
    g_clock.set(std::move(now));
}

std::size_t LoginThrottleAddresses()
{
    LoginFailures &table = loginFailures();
    const std::scoped_lock lock{table.lock};
    return table.items.size();
}
