/*
 * Checks reading and writing of HTTP dates as Unix seconds in UTC. ParseHttpDate takes its fields
 * from fixed places and gives no value for a date that does not exist; HttpDate writes the form
 * that it reads.
 */
#include "http/u_httpdate.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

TEST(ParseHttpDate, ReadsTheFixedPlacesAndRefusesDatesThatDoNotExist)
{
    struct Case
    {
        std::string_view text;
        std::optional<std::int64_t> time;
    };
    // January instead of November is 304 days earlier: 784111777 - 304 * 86400 = 757846177. 31
    // February is refused and not carried over into March, and second 60 is refused too. Time 0 is
    // a valid result, distinct from no value.
    constexpr std::array Cases{
        Case{"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        Case{"Xyz, 06 Nov 1994 08:49:37 UTC", 784111777}, // weekday and zone are not read
        Case{"Sun, 06 nov 1994 08:49:37 GMT", 757846177}, // an unknown month name reads as January
        Case{"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        Case{"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
        Case{"Thu, 29 Feb 2023 12:00:00 GMT", std::nullopt},
        Case{"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
        Case{"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
        Case{"Sun, 06 Nov 0000 08:49:37 GMT", std::nullopt},
        Case{"Sun, 06 Nov 1994 24:49:37 GMT", std::nullopt},
        Case{"Sun, 06 Nov 1994 08:60:37 GMT", std::nullopt},
        Case{"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
        Case{"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
        Case{"Sun Nov  6 08:49:37 1994", std::nullopt},
        Case{"garbage", std::nullopt},
        Case{"", std::nullopt},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseHttpDate(c.text), c.time);
    }
}

TEST(HttpDate, WritesEnglishNamesAndFourDigitYears)
{
    struct Case
    {
        std::int64_t time;
        std::string_view text;
    };
    // -1 is the last second of the day before 1970, so the day must be rounded down and not toward
    // zero. The largest value is the last second that a four-digit year can hold.
    constexpr std::array Cases{
        Case{784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},    Case{0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        Case{-1, "Wed, 31 Dec 1969 23:59:59 GMT"},           Case{1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
        Case{253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.time);
        EXPECT_EQ(HttpDate(c.time), c.text);
        // Reading the text back must give the same second, also for the time before 1970.
        EXPECT_EQ(ParseHttpDate(c.text), c.time);
    }
}
