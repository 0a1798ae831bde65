/*
 * Checks the HTML pages as strings: first the escaping and URL-encoding helpers, then the frame's
 * head and foot, then whole pages built on them. The page tests keep a LoadedCore alive while they
 * build pages, because the head takes its server name and background from the settings and the
 * login page copies a logo into the icon-cache folder. Whole pages pass through maskFoot, which
 * hides the changing date in the foot, before they are compared with a golden file. Pages separate
 * lines with a bare carriage return, so several tests also refuse a line feed.
 */
#include "pages/u_html.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "accounts/u_users.h"
#include "config/u_data.h"
#include "config/u_text.h"
#include "pages/golden.h"
#include "support/loaded_core.h"

namespace
{
    // The search resumes one character past each hit, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    std::size_t countOf(const std::string &text, const std::string &part)
    {
        std::size_t n = 0;
        for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1))
            ++n;
        return n;
    }

    // SettingsSetAll takes the full set of values, so the current ones are read first and just the
    // logo is changed; starting from an empty set would lose the others.
    void setLogo(const std::string &path)
    {
        TSettingsValues values = SettingsGetAll();
        values.LogoFile = path;
        SettingsSetAll(values);
    }

    // An account whose current folder and the document hold characters that HTML escapes.
    TUserData trickyAccount()
    {
        TUserData user;
        user.user = "anna";
        user.curr = "/home/anna/Music/\"Best\" <of> & more/";
        return user;
    }
} // namespace

TEST(HtmlEscape, WritesTheFourNamedReferences)
{
    // The apostrophe stays as it is, so an escaped value fits inside a double-quoted attribute but
    // not a single-quoted one.
    EXPECT_EQ(HtmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e'f");
    // Text that is already escaped gets its ampersand replaced again, so a value must be escaped
    // exactly once.
    EXPECT_EQ(HtmlEscape("&amp;"), "&amp;amp;");
    EXPECT_EQ(HtmlEscape("\xC3\xBC"), "\xC3\xBC");
    EXPECT_EQ(HtmlEscape(""), "");
}

TEST(UrlEncodePath, KeepsUnreservedCharactersAndSlashes)
{
    struct Case
    {
        std::string_view text;
        std::string_view expected;
    };
    // Encoding works byte by byte: the two UTF-8 bytes C3 BC become %C3%BC. That literal is split
    // before "ber" because the hex escape would otherwise take the b and e as further digits.
    constexpr std::array Cases{
        Case{"/music/rock/a-b_c.d~e", "/music/rock/a-b_c.d~e"},
        Case{"a#b?.txt", "a%23b%3F.txt"},
        Case{"my song.mp3", "my%20song.mp3"},
        Case{"\xC3\xBC"
             "ber",
             "%C3%BCber"},
        Case{"100%+\"<&>", "100%25%2B%22%3C%26%3E"},
        Case{"a\\b", "a%5Cb"},
        Case{"", ""},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(UrlEncodePath(c.text), c.expected);
    }
}

TEST(PageFrame, HeadHasFortySixLinesAndEndsInsideTheOpenCell)
{
    const LoadedCore box{{.accounts = true}};
    const std::string head = createhtmlheader("");
    // 45 separators make 46 lines, as the last line, with the open cell, has no carriage return
    // after it.
    EXPECT_EQ(countOf(head, "\r"), 45u); // the frame's 44 lines, the viewport line and the narrow-screen rules
    EXPECT_NE(head.find("CONTENT=\"NO-CACHE\">\r<meta name=\"viewport\" content=\"width=device-width, "
                        "initial-scale=1\">\r\r<style>"),
              std::string::npos);
    EXPECT_NE(head.find("\r@media (max-width: 820px) {"), std::string::npos);
    EXPECT_NE(head.find("} }\r</style>\r"), std::string::npos);
    EXPECT_EQ(head.find('\n'), std::string::npos);
    EXPECT_TRUE(head.starts_with("<html>\r<head>\r\r<title></title>\r\r"));
    EXPECT_TRUE(head.ends_with("<table width=800 bgcolor=#ffffff><tr valign=top><td bgcolor=#000000><font "
                               "face=\"Verdana\" size=5 color=#ffffff>Quillfen</td></tr><tr valign=top><td>"));
}

TEST(PageFrame, EscapesTheTitleButInsertsSettingsAsTheyStand)
{
    const LoadedCore box{{.accounts = true}};
    TSettingsValues values = SettingsGetAll();
    values.ServerName = "Anna's <b>files</b> & more";
    values.Background = "#123456";
    SettingsSetAll(values);
    const std::string head = createhtmlheader("a<b \"c\" & d>");
    EXPECT_NE(head.find("\r<title>a&lt;b &quot;c&quot; &amp; d&gt;</title>\r"), std::string::npos);
    EXPECT_NE(head.find("<font face=\"Verdana\" size=5 color=#ffffff>Anna's <b>files</b> & more</td>"),
              std::string::npos);
    EXPECT_NE(head.find("\r<body bgcolor=#123456><center>\r"), std::string::npos);
}

TEST(PageFrame, FootShowsTheDateAndEndsTheDocumentWithACarriageReturn)
{
    const LoadedCore box{{.accounts = true}};
    const std::string foot = createhtmlfooter();
    EXPECT_TRUE(foot.starts_with("</td></tr><tr valign=top><td bgcolor=#cccccc><font face=\"Verdana\" size=3 "
                                 "color=#000000>"));
    EXPECT_TRUE(foot.ends_with("</td></tr></table>\r</center></body>\r\r</html>\r"));
    // The foot is masked as part of a whole page and the header is then cut off by its length.
    // This works because two calls with the same title give the same header and the mask leaves it
    // unchanged.
    EXPECT_EQ(maskFoot(createhtmlheader("x") + foot).substr(createhtmlheader("x").size()),
              "</td></tr><tr valign=top><td bgcolor=#cccccc><font face=\"Verdana\" size=3 color=#000000>@NOW@"
              "</td></tr></table>\r</center></body>\r\r</html>\r");
}

TEST(LoginPage, MatchesTheGoldenPageWithoutALogo)
{
    const LoadedCore box{{.accounts = true}};
    const std::string page = createhtmllogin();
    EXPECT_EQ(page.find('\n'), std::string::npos);
    expectGolden(maskFoot(page), "login.html");
    EXPECT_FALSE(std::filesystem::exists(box.folder() + "debug.log")); // an empty logo setting is no fault
}

TEST(LoginPage, CopiesAnExistingLogoIntoTheIconCacheUnderItsExtension)
{
    struct Case
    {
        std::string_view relative; // the logo file, inside the temporary folder
        std::string_view cached;   // its copy's name in the icon-cache folder
    };
    // The extension starts at the last dot of the file name and keeps its case: brand.v2.JPG gives
    // .JPG. The dot in my.dir belongs to a folder and does not count.
    constexpr std::array Cases{
        Case{"brand.png", "logo.png"},
        Case{"art/brand.v2.JPG", "logo.JPG"},
        Case{"noext", "logo"},
        Case{"my.dir/brand", "logo"},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.relative);
        // A new core for each case, because the last two cases both cache as "logo" with the same
        // contents: a copy left by the first would hide a missing copy in the second.
        const LoadedCore box{{.accounts = true}};
        const std::string logo = box.makeFile(std::string(c.relative), 5, "LOGO!");
        setLogo(logo);
        const std::string page = createhtmllogin();
        const std::string image =
            "\r  <img src=\"/icon-cache/" + std::string(c.cached) + "\"><br>\r  <br>\r  <table>\r";
        EXPECT_NE(page.find("\r<center>\r  <br>" + image), std::string::npos);
        EXPECT_EQ(box.read("icon-cache/" + std::string(c.cached)), "LOGO!");
    }
}

TEST(LoginPage, KeepsAnAlreadyCachedLogo)
{
    const LoadedCore box{{.accounts = true}};
    setLogo(box.makeFile("brand.png", 3, "new"));
    // The two files differ in content, so reading the cached one back shows whether it was
    // overwritten. A copy that is already there wins over the configured file.
    box.write("icon-cache/logo.png", "old");
    EXPECT_NE(createhtmllogin().find("<img src=\"/icon-cache/logo.png\">"), std::string::npos);
    EXPECT_EQ(box.read("icon-cache/logo.png"), "old");
}

TEST(LoginPage, StillShowsTheLogoWhenTheCopyFails)
{
    const LoadedCore box{{.accounts = true}};
    setLogo(box.makeFile("brand.gif", 3));
    std::filesystem::remove_all(box.folder() + "icon-cache"); // nowhere to copy to
    // The image tag depends on the configured file being there, not on the copy having succeeded.
    EXPECT_NE(createhtmllogin().find("<img src=\"/icon-cache/logo.gif\">"), std::string::npos);
}

TEST(LoginPage, LogsAMissingLogoOncePerPageAndShowsNoImage)
{
    const LoadedCore box{{.accounts = true}};
    const std::string missing = box.root() + "/gone.png";
    setLogo(missing);
    const std::string page = createhtmllogin();
    createhtmllogin();
    EXPECT_EQ(page.find("<img"), std::string::npos);
    const std::string log = box.debugLog();
    EXPECT_EQ(countOf(log, "Logo file does not exist: " + missing + "\r\n"), 2u);
}

TEST(BackBarPages, MatchTheirGoldenPages)
{
    const LoadedCore box{{.accounts = true}};
    const TUserData user = trickyAccount();
    const std::string document = "/music/\"Best\" <of> & more";
    struct Case
    {
        std::string page;
        std::string_view golden;
    };
    // The first session number is 2^53 + 1, which a double cannot hold: passing through one would
    // print 9007199254740992 and miss the golden page. The -7 covers the sign.
    const std::array Cases{
        Case{createhtmlerror("Can't open \"x\" <now> & later.", user, document, 9007199254740993), "error.html"},
        Case{createhtmlupload(user, document, 42), "upload.html"},
        Case{createhtmlmakedir(user, document, -7), "makedir.html"},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.golden);
        EXPECT_EQ(c.page.find('\n'), std::string::npos);
        EXPECT_TRUE(c.page.ends_with("</html>\r"));
        expectGolden(maskFoot(c.page), std::string(c.golden));
    }
}

TEST(BackBarPages, EchoTheCurrentFolderEscapedInEveryHiddenField)
{
    const LoadedCore box{{.accounts = true}};
    const TUserData user = trickyAccount();
    const std::string escaped = "/home/anna/Music/&quot;Best&quot; &lt;of&gt; &amp; more/";
    const std::string makedir = createhtmlmakedir(user, "/m", 5);
    EXPECT_EQ(countOf(makedir, "name=\"curr\" value=\"" + escaped + "\">"), 2u); // Back form and the form
    // The raw folder must not occur anywhere in the page, which also covers places other than the
    // two hidden fields.
    EXPECT_EQ(makedir.find(user.curr), std::string::npos);
    const std::string upload = createhtmlupload(user, "/m", 5);
    // The two field names differ just in the case of their last letter. The search is
    // case-sensitive, so each line finds its own form, and changing either spelling would break
    // one of them.
    EXPECT_NE(upload.find("name=\"CSessionId\" value=\"5\""), std::string::npos); // Back
    EXPECT_NE(upload.find("name=\"CSessionID\" value=\"5\""), std::string::npos); // upload form
    EXPECT_NE(upload.find("enctype=\"multipart/form-data\""), std::string::npos);
}
