/*
 * Checks how a request target is taken apart: SplitTarget cuts it into a decoded document and a
 * raw query, and AppendParams splits such a query into decoded names and values. The query stays
 * raw until it has been split, so an encoded "&" or "=" remains part of its value.
 */
#include "server/u_requesttarget.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAreArray;

TEST(SplitTarget, DecodesThePathOnceAndKeepsTheQueryAsSent)
{
    struct Case
    {
        std::string_view target;
        bool ok;
        std::string_view document, query;
    };
    // A plus stays a plus in the path; only AppendParams turns it into a blank. Scheme and host
    // are dropped from an absolute target, an empty path there becomes "/", and a fragment is cut
    // off.
    constexpr std::array Cases{
        Case{"/", true, "/", ""},
        Case{"/music/rock", true, "/music/rock", ""},
        Case{"/a%20b/c+d", true, "/a b/c+d", ""},
        Case{"/%C3%A4%C3%B6.txt", true, "/\xC3\xA4\xC3\xB6.txt", ""},
        Case{"/%2541", true, "/%41", ""},
        Case{"/%2e%2e/%2E%2E/x", true, "/../../x", ""},
        Case{"//a//b/", true, "//a//b/", ""},
        Case{"/a|b^c\\d[e]", true, "/a|b^c\\d[e]", ""},
        Case{"/100%", true, "/100%", ""},
        Case{"/x%zz", true, "/x%zz", ""},
        Case{"/a?x=1+2&y", true, "/a", "x=1+2&y"},
        Case{"/a?x=1#frag", true, "/a", "x=1"},
        Case{"http://example.org/abs%20path?q=1", true, "/abs path", "q=1"},
        Case{"http://example.org", true, "/", ""},
        Case{"relative/path", false, "", ""},
        Case{"", false, "", ""},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.target);
        std::string document, query;
        ASSERT_EQ(SplitTarget(c.target, document, query), c.ok);
        // After a refusal the two output strings are left unchecked, so callers should not rely on
        // them.
        if (!c.ok) continue;
        EXPECT_EQ(document, c.document);
        EXPECT_EQ(query, c.query);
    }
}

TEST(AppendParams, DecodesEachFieldOnceWithPlusAsABlank)
{
    struct Case
    {
        std::string_view query;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    // "p=p%26w%3D" must give one field with the value "p&w=". Decoding before splitting would make
    // a second field "w" of it.
    const std::vector<Case> cases{
        {"", {}},
        {"a=1", {{"a", "1"}}},
        {"x=a+b%21&flag&&utf=%C3%A4", {{"x", "a b!"}, {"flag", ""}, {"utf", "\xC3\xA4"}}},
        {"dir=%2Fa%2Bb&p=p%26w%3D", {{"dir", "/a+b"}, {"p", "p&w="}}},
        {"raw=a|b^c&pct=100%", {{"raw", "a|b^c"}, {"pct", "100%"}}},
        {"=v&k=", {{"", "v"}, {"k", ""}}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.query);
        // The entry already present shows that fields are added behind what the caller has.
        NameValues params{{"first", "kept"}};
        AppendParams(c.query, params);
        std::vector<std::pair<std::string, std::string>> expected{{"first", "kept"}};
        expected.insert(expected.end(), c.fields.begin(), c.fields.end());
        EXPECT_THAT(params, ElementsAreArray(expected));
    }
}
