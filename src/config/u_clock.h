#pragma once
// The tables' one seam for time: "now" comes from the real clock unless a test has set a clock of its
// own, so time in a test is given, never waited for.

#include <functional>
#include <mutex>
#include <utility>

template <class Time> class ClockSeam
{
public:
    using Clock = std::function<Time()>;

    explicit ClockSeam(Time (*real)())
        : m_real(real)
    {
    }
    ClockSeam(const ClockSeam &) = delete;
    ClockSeam &operator=(const ClockSeam &) = delete;

    Time now() const
    {
        const std::scoped_lock lock{m_lock};
        return m_clock ? m_clock() : m_real();
    }
    // A test's clock; an empty one restores the real clock.
    void set(Clock clock)
    {
        const std::scoped_lock lock{m_lock};
        m_clock = std::move(clock);
    }

private:
    mutable std::mutex m_lock; // a leaf lock: guards only the seam, so any table's lock may be held
    Time (*const m_real)();
    Clock m_clock;
};
