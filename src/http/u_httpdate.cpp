/*
 * Converts between Unix times and fixed-width HTTP date text, always in UTC and independent of the
 * locale. Reading cuts each field out by position, checks it and adds up seconds; writing splits
 * the seconds into a day and a time of day. Both directions share the English month table.
 */
#include "http/u_httpdate.h"

#include <array>
#include <chrono>
#include <cstdio>

namespace
{
    constexpr std::array<std::string_view, 12> MonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    constexpr std::array<std::string_view, 7> DayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

    std::optional<int> digits(const std::string_view text)
    {
        int value = 0;
        for (const char c : text)
        {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        return value;
    }
} // namespace

std::optional<std::int64_t> ParseHttpDate(const std::string_view text)
{
    using namespace std::chrono;
    // 25 characters reach just past the seconds, so every substr below has its full width and
    // digits() never gets an empty text; the zone may be absent.
    if (text.size() < 25) return std::nullopt;
    const auto dayNumber = digits(text.substr(5, 2));
    const auto yearNumber = digits(text.substr(12, 4));
    const auto hours = digits(text.substr(17, 2));
    const auto minutes = digits(text.substr(20, 2));
    const auto secs = digits(text.substr(23, 2));
    if (!dayNumber || !yearNumber || !hours || !minutes || !secs) return std::nullopt;
    unsigned monthNumber = 1;
    for (unsigned m = 2; m <= 12; ++m)
        if (text.substr(8, 3) == MonthNames[m - 1]) monthNumber = m;
    const year_month_day date{year{*yearNumber}, month{monthNumber}, day{static_cast<unsigned>(*dayNumber)}};
    // ok() refuses days such as 31 Feb but accepts year 0, hence the separate year test; a leap
    // second written as 60 is refused too.
    if (*yearNumber < 1 || !date.ok() || *hours > 23 || *minutes > 59 || *secs > 59) return std::nullopt;
    const auto midnight = sys_days{date}.time_since_epoch();
    return duration_cast<seconds>(midnight).count() + *hours * 3600 + *minutes * 60 + *secs;
}

std::string HttpDate(const std::int64_t unixSeconds)
{
    using namespace std::chrono;
    const sys_seconds time{seconds{unixSeconds}};
    // Rounds down rather than toward zero, so the time of day stays non-negative before 1970: -1
    // gives 31 Dec 1969, 23:59:59.
    const sys_days days = floor<std::chrono::days>(time);
    const year_month_day date{days};
    const hh_mm_ss clock{time - days};
    const weekday dayOfWeek{days};
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", DayNames[dayOfWeek.c_encoding()].data(),
                  static_cast<unsigned>(date.day()), MonthNames[static_cast<unsigned>(date.month()) - 1].data(),
                  static_cast<int>(date.year()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
    return text;
}
