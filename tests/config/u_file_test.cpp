#include "config/u_file.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

TEST(DecodeText, HonoursByteOrderMarksAndLeavesOtherBytesAsTheyAre)
{
    struct Case
    {
        const char *name;
        std::string bytes;
        std::string text;
    };
    using namespace std::string_literals;
    const std::vector<Case> cases{
        {"plain UTF-8", "a=\xC3\xA4\r\n", "a=\xC3\xA4\r\n"},
        {"UTF-8 with a mark",
         "\xEF\xBB\xBF"
         "a=1",
         "a=1"},
        {"bytes that are not UTF-8", "a=\xE4\xFF", "a=\xE4\xFF"},
        {"UTF-16 little endian",
         "\xFF\xFE"
         "a\0=\0\xE4\0"s,
         "a=\xC3\xA4"},
        {"UTF-16 big endian",
         "\xFE\xFF"
         "\0a\0=\0\xE4"s,
         "a=\xC3\xA4"},
        {"UTF-16 with an odd last byte",
         "\xFF\xFE"
         "a\0b"s,
         "a"},
        {"only a mark", "\xFF\xFE", ""},
        {"empty", "", ""},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DecodeText(c.bytes), c.text);
    }
}
