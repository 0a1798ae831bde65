/*
 * Builds each page of the file-sharing feature once and compares it with its golden file after the
 * date in the foot is masked. The folder, document and file names hold quotes, ampersands and
 * angle brackets, so the golden pages also pin down how each place escapes them.
 */
#include "pages/u_sharehtml.h"

#include <array>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "accounts/u_users.h"
#include "pages/golden.h"
#include "support/loaded_core.h"

TEST(SharePages, MatchTheirGoldenPages)
{
    const LoadedCore box{{.accounts = true}};
    TUserData user;
    user.user = "anna";
    user.curr = "/srv/\"a\" & <b>/";
    const std::string document = "/files/\"a\" & <b>/";
    const std::string file = "/srv/\"a\" & <b>/r&d <1>.txt";
    struct Case
    {
        std::string page;
        std::string_view golden;
    };
    const std::array Cases{
        Case{createhtmlshare(user, document, 42, file), "share.html"},
        Case{createhtmlsharelink(user, document, 42, file, "http://host:8080/s/abcXYZ019-_abcXYZ019-_"),
             "share-link.html"},
        Case{createhtmlsharefile("r&d <1>.txt", "/s/abcXYZ019-_abcXYZ019-_/r&d <1>.txt", 1536), "share-file.html"},
        Case{createhtmlsharepassword("/s/abcXYZ019-_abcXYZ019-_", true), "share-password.html"},
        Case{createhtmlsharegone(), "share-gone.html"},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.golden);
        EXPECT_EQ(c.page.find('\n'), std::string::npos);
        EXPECT_TRUE(c.page.ends_with("</html>\r"));
        expectGolden(maskFoot(c.page), std::string(c.golden));
    }
    // The golden page above was built with true and covers the message; this call shows that false
    // leaves it out.
    EXPECT_EQ(createhtmlsharepassword("/s/x", false).find("Wrong password."), std::string::npos);
}
