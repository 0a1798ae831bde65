#include "http/u_range.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace
{
    using Kind = RangeAnswer::Kind;

    std::string Describe(const RangeAnswer &answer)
    {
        switch (answer.kind)
        {
        case Kind::Whole:
            return "whole";
        case Kind::Unsatisfiable:
            return "unsatisfiable";
        case Kind::Part:
            break;
        }
        return std::to_string(answer.first) + "-" + std::to_string(answer.last);
    }
} // namespace

TEST(ParseRange, OneRangeIsCutAtTheEndAndAnythingElseMeansTheWholeFile)
{
    constexpr std::int64_t Size = 1000;
    struct Case
    {
        std::string_view header;
        std::int64_t size;
        std::string_view answer;
    };
    constexpr Case Cases[]{
        {"bytes=0-0", Size, "0-0"},                         // the first byte
        {"bytes=999-999", Size, "999-999"},                 // the last byte
        {"bytes=-1", Size, "999-999"},                      // the last byte as a suffix
        {"bytes=-100", Size, "900-999"},                    // a suffix
        {"bytes=-5000", Size, "0-999"},                     // a suffix longer than the file is the whole file
        {"bytes=500-", Size, "500-999"},                    // an open end
        {"bytes=0-", Size, "0-999"},                        // the whole file as a range
        {"bytes=100-199", Size, "100-199"},                 //
        {"bytes=900-5000", Size, "900-999"},                // a last byte past the end is cut
        {"BYTES=1-2", Size, "1-2"},                         // the unit in any letter case
        {" bytes=1-2 ", Size, "1-2"},                       // blanks around the value
        {"bytes=1-2, ,", Size, "1-2"},                      // empty list elements do not count
        {"bytes=0-99999999999999999999999", Size, "0-999"}, // a last byte past 64 bits is cut
        {"bytes=1000-", Size, "unsatisfiable"},             // starts at the end
        {"bytes=1000-2000", Size, "unsatisfiable"},         // wholly beyond the end
        {"bytes=99999999999999999999999-", Size, "unsatisfiable"},
        {"bytes=-0", Size, "unsatisfiable"}, // an empty suffix
        {"bytes=0-", 0, "unsatisfiable"},    // nothing of an empty file
        {"bytes=-10", 0, "unsatisfiable"},
        {"bytes=0-0,5-9", Size, "whole"}, // several ranges
        {"bytes=0-0, -1", Size, "whole"},
        {"", Size, "whole"},
        {"bytes=", Size, "whole"},
        {"bytes=5-4", Size, "whole"}, // a last byte before the first
        {"bytes=a-b", Size, "whole"},
        {"bytes=+1-2", Size, "whole"},
        {"bytes=1 - 2", Size, "whole"},
        {"bytes=-", Size, "whole"},
        {"bytes=1-2-3", Size, "whole"},
        {"bytes 1-2", Size, "whole"},
        {"items=1-2", Size, "whole"}, // another unit
        {"bytes=0-1,garbage", Size, "whole"},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(std::string(c.header) + " of " + std::to_string(c.size) + " bytes");
        EXPECT_EQ(Describe(ParseRange(c.header, c.size)), c.answer);
    }
}

TEST(ParseRange, RangesOfFilesBeyond4GBKeepTheir64BitPlaces)
{
    constexpr std::int64_t Size = (std::int64_t{5} << 30) + 3;
    const RangeAnswer answer = ParseRange("bytes=4294967296-", Size);
    ASSERT_EQ(answer.kind, Kind::Part);
    EXPECT_EQ(answer.first, std::int64_t{1} << 32);
    EXPECT_EQ(answer.last, Size - 1);
    EXPECT_EQ(answer.Length(), Size - (std::int64_t{1} << 32));
    EXPECT_EQ(ContentRange(answer, Size), "bytes 4294967296-5368709122/5368709123");
}

TEST(ContentRange, NamesThePartOrOnlyTheSize)
{
    EXPECT_EQ(ContentRange(ParseRange("bytes=-100", 1000), 1000), "bytes 900-999/1000");
    EXPECT_EQ(ContentRange(ParseRange("bytes=1000-", 1000), 1000), "bytes */1000");
}
