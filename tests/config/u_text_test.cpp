/*
 * Pins down the text helpers with tables of inputs and exact results: sizes, semicolon lists,
 * day-number times, case folding and slashes. The date tests set the time zone, and where needed
 * the locale, before the first conversion, because the results depend on them.
 */
#include "config/u_text.h"

#include <array>
#include <clocale>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

TEST(SizeText, UsesTheLargestUnitTheCountReaches)
{
    struct Case
    {
        std::int64_t bytes;
        std::string_view expected;
    };
    // A unit begins at its full count: 1023 is still bytes and 1024 is 1.00 KB. 1536 / 1024 gives
    // 1.50, and negative counts stay in bytes.
    constexpr std::array Cases{
        Case{0, "0 Byte(s)"},        Case{1023, "1023 Byte(s)"},
        Case{1024, "1.00 KB"},       Case{1536, "1.50 KB"},
        Case{1048576, "1.00 MB"},    Case{-1, "-1 Byte(s)"},
        Case{1073741824, "1.00 GB"}, Case{5368709120 + 536870912, "5.50 GB"},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(SizeText(c.bytes), c.expected);
    }
}

TEST(ListText, CutsAtEverySemicolonAndDropsTheRest)
{
    EXPECT_EQ(SplitList("a;;b;"), (std::vector<std::string>{"a", "", "b"}));
    // A semicolon ends an item, so text after the last one is not an item. JoinList ends each item
    // with one, which lets SplitList give the same list back.
    EXPECT_EQ(SplitList("a;b"), (std::vector<std::string>{"a"}));
    EXPECT_TRUE(SplitList("").empty());
    EXPECT_EQ(JoinList({"a", "", "b"}), "a;;b;");
    EXPECT_EQ(JoinList({}), "");
}

TEST(DateTimeText, ShowsTheTimeOnlyWhenItIsNotMidnight)
{
    const ScopedEnv tz("TZ", "UTC");
    std::setlocale(LC_ALL, "C");
    // 2 January 2000 is day 36527 since 30 December 1899.
    EXPECT_EQ(DateTimeText(36527.0), "01/02/00");
    // The fraction is the part of the day, so .5 is noon.
    EXPECT_EQ(DateTimeText(36527.5), "01/02/00 12:00:00");
    EXPECT_EQ(DateTimeText(0.0), "12/30/99");

    double back = 0;
    ASSERT_TRUE(ParseDateTimeText("01/02/00 12:00:00", back));
    EXPECT_NEAR(back, 36527.5, 1e-9);
    ASSERT_TRUE(ParseDateTimeText("01/02/00", back));
    EXPECT_NEAR(back, 36527.0, 1e-9);
    EXPECT_FALSE(ParseDateTimeText("yesterday", back));
}

TEST(DateTime, ConvertsUnixTimesInLocalTime)
{
    // In a TZ value the sign counts westward, so CET-1 is one hour ahead of UTC.
    const ScopedEnv tz("TZ", "CET-1");
    // 1970-01-01 00:00 UTC is 01:00 local time.
    EXPECT_NEAR(DateTimeFromUnix(0), 25569.0 + 1.0 / 24, 1e-9);
    // The day fraction is a rounded binary number; cutting it off instead of rounding could lose a
    // second.
    EXPECT_EQ(UnixFromDateTime(DateTimeFromUnix(1700000000)), 1700000000);
}

TEST(CaseFolding, FoldsAsciiAndFourNordicLetters)
{
    // The second byte differs by 0x20 between the cases, as in A5 and 85. The last letter, C3 A9,
    // is not among the four and stays.
    EXPECT_EQ(UpperCaseFold("abc\xc3\xa5\xc3\xa4\xc3\xb6\xc3\xbc\xc3\xa9"),
              "ABC\xc3\x85\xc3\x84\xc3\x96\xc3\x9c\xc3\xa9");
    EXPECT_EQ(LowerCaseFold(".JPG\xc3\x85\xc3\x89"), ".jpg\xc3\xa5\xc3\x89");
}

TEST(SlashHelpers, FollowTheListingRules)
{
    struct Case
    {
        std::string_view text;
        std::string_view added, removed, parent;
    };
    // The parent is what stands before the last slash, so "/music/" gives "/music" and not "/". At
    // the top it stays "/", and text without a slash comes back unchanged.
    constexpr std::array Cases{
        Case{"", "/", "", ""},
        Case{"/", "/", "", "/"},
        Case{"/music", "/music/", "/music", "/"},
        Case{"/music/", "/music/", "/music", "/music"},
        Case{"/music/rock", "/music/rock/", "/music/rock", "/music"},
        Case{"x", "x/", "x", "x"},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(AddTrailingSlash(c.text), c.added);
        EXPECT_EQ(RemoveTrailingSlash(c.text), c.removed);
        EXPECT_EQ(ParentPath(c.text), c.parent);
    }
}
