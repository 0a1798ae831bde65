#pragma once
// Comparison of a built page with a golden file under tests/data/pages/, with the varying parts
// (the foot's current date and time, file dates, the temporary folder) masked first.

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "config/u_data.h"

// Replaces every occurrence of `from` by `to`.
inline std::string replaceEvery(std::string text, const std::string &from, const std::string &to)
{
    if (from.empty()) return text;
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

// The foot's date-time text becomes "@NOW@".
inline std::string maskFoot(std::string page)
{
    const std::string end = "</td></tr></table>\r</center></body>";
    const std::size_t close = page.rfind(end);
    const std::string font = SettingsFontHeader();
    const std::size_t open = (close == std::string::npos) ? std::string::npos : page.rfind(font, close);
    if (open != std::string::npos) page.replace(open + font.size(), close - open - font.size(), "@NOW@");
    return page;
}

// Expects `actual` to equal the golden file; a difference is reported with the text around its
// first differing byte.
inline void expectGolden(const std::string &actual, const std::string &name)
{
    const std::string path = std::string(QF_TEST_DATA) + "/pages/" + name;
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << "missing golden file " << path;
    const std::string expected{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (actual == expected) return;
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    const std::size_t from = at < 80 ? 0 : at - 80;
    ADD_FAILURE() << "page differs from " << path << " at byte " << at << "\nexpected: ..."
                  << testing::PrintToString(expected.substr(from, 160)) << "\nactual:   ..."
                  << testing::PrintToString(actual.substr(from, 160));
}
