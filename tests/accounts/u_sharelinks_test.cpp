/*
 * Tests the share-link table through its public functions, against a real shares.list in the
 * test's own data folder. The fixture replaces the clock with a number that tests move by hand, so
 * expiry is checked to the second without waiting. Changes are checked twice, in the live table
 * and in the file text, and `reload` rebuilds the table from the file to show what survives a
 * restart.
 */
#include "accounts/u_sharelinks.h"

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/loaded_core.h"

namespace
{
    class ShareTable : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // Set before loading, because loading already drops links that have expired by this
            // clock. The lambda holds `this`, so TearDown has to remove it before the fixture is
            // gone.
            SharesSetClock([this] { return clock; });
            SharesInit();
            ASSERT_TRUE(SharesLoad(dir.folder()));
        }
        void TearDown() override
        {
            SharesFree();
            SharesSetClock(nullptr);
        }

        // A fresh table read from the file, as a new start would.
        void reload()
        {
            // The table in memory is freed first, so whatever a test finds afterwards must have
            // come from the file.
            SharesFree();
            SharesInit();
            ASSERT_TRUE(SharesLoad(dir.folder()));
        }
        std::string file() const { return dir.read("shares.list"); }

        LoadedCore dir{{.accounts = true}}; // Argon2id at its lowest cost
        // Unix time in seconds. It stands still unless a test adds to it, which allows exact
        // comparisons with creation and expiry times.
        std::int64_t clock = 1'700'000'000;
    };

    constexpr std::int64_t Day = 86400;
} // namespace

TEST_F(ShareTable, AddFindListRevoke)
{
    // The arguments are path, user, days until expiry, password, download limit and the start of
    // the address; 0 days and a limit of 0 both mean unlimited.
    const TShareLink a = SharesAdd("/srv/a.txt", "anna", 0, "", 0, "http://host:8080");
    const TShareLink b = SharesAdd("/srv/pics/", "", 7, "pw", 3, "https://example.org");
    EXPECT_TRUE(SharesIsToken(a.token)) << a.token;
    EXPECT_EQ(a.token.size(), 22u);
    EXPECT_NE(a.token, b.token);
    EXPECT_EQ(a.address, "http://host:8080/s/" + a.token);
    EXPECT_EQ(b.address, "https://example.org/s/" + b.token);
    EXPECT_EQ(a.created, clock);
    EXPECT_EQ(a.expires, 0);
    // Seven days are 604800 seconds, so the link expires at 1700604800.
    EXPECT_EQ(b.expires, clock + 7 * Day);
    EXPECT_EQ(b.maxDownloads, 3);
    EXPECT_TRUE(a.passwordHash.empty());
    // rfind with position 0 can match only at the start, so the result 0 means "begins with". It
    // shows that a hash was stored in place of "pw".
    EXPECT_EQ(b.passwordHash.rfind("$argon2id$", 0), 0u) << b.passwordHash;

    EXPECT_EQ(SharesCount(), 2);
    const std::vector<TShareLink> list = SharesList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].token, a.token); // in the order they were made
    EXPECT_EQ(list[1].path, "/srv/pics/");

    ASSERT_TRUE(SharesFind(a.token).has_value());
    EXPECT_EQ(SharesFind(a.token)->user, "anna");
    // Well formed but not in the table, so the lookup itself has to fail, not only the format
    // check.
    EXPECT_FALSE(SharesFind("AAAAAAAAAAAAAAAAAAAAAA").has_value());
    EXPECT_FALSE(SharesFind("").has_value());

    EXPECT_TRUE(SharesRevoke(a.token));
    // Revoking again finds nothing and says so.
    EXPECT_FALSE(SharesRevoke(a.token));
    EXPECT_FALSE(SharesFind(a.token).has_value());
    EXPECT_EQ(SharesCount(), 1);
    EXPECT_EQ(file().find(a.token), std::string::npos); // saved at once
}

TEST_F(ShareTable, TokensAreRandomBase64Url)
{
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i)
        seen.insert(SharesAdd("/f", "", 0, "", 0, "http://h").token);
    // The set merges duplicates, so a single repeated token would make it smaller than 50.
    EXPECT_EQ(seen.size(), 50u);
    for (const std::string &token : seen)
        EXPECT_TRUE(SharesIsToken(token)) << token;
    // Covers wrong lengths, the "+/" of ordinary base64, and dots, which the URL alphabet does not
    // contain either.
    for (const char *text : {"", "short", "AAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAA+/",
                             "AAAAAAAAAAAAAAAAAAAA.."})
        EXPECT_FALSE(SharesIsToken(text)) << text;
    // Contains "-" and "_", the two characters that the URL alphabet has in place of "+" and "/".
    EXPECT_TRUE(SharesIsToken("abcXYZ019-_abcXYZ019-_"));
    EXPECT_EQ(SharesShortToken("abcXYZ019-_abcXYZ019-_"), "abcXYZ");
}

TEST_F(ShareTable, PasswordIsCheckedAndNeverStoredInTheClear)
{
    const TShareLink open = SharesAdd("/f", "", 0, "", 0, "http://h");
    const TShareLink locked = SharesAdd("/g", "", 0, "open sesame", 0, "http://h");
    // A link without a password accepts any text.
    EXPECT_TRUE(SharesCheckPassword(open.token, "anything"));
    EXPECT_TRUE(SharesCheckPassword(locked.token, "open sesame"));
    // The trailing blank matters: passwords are compared without trimming.
    EXPECT_FALSE(SharesCheckPassword(locked.token, "open sesame "));
    EXPECT_FALSE(SharesCheckPassword(locked.token, ""));
    // An unknown token fails even with an empty password, unlike a known link that has none.
    EXPECT_FALSE(SharesCheckPassword("AAAAAAAAAAAAAAAAAAAAAA", ""));
    EXPECT_EQ(file().find("open sesame"), std::string::npos);
    // The token is what opens a link, so it must stay out of the debug log too.
    EXPECT_EQ(dir.debugLog().find(locked.token), std::string::npos);
}

TEST_F(ShareTable, ExpiryFollowsTheClock)
{
    const TShareLink week = SharesAdd("/f", "", 1, "", 0, "http://h");
    const TShareLink never = SharesAdd("/g", "", 0, "", 0, "http://h");
    // The link expires at 1700086400. At 1700086399 it still works; one second later, with the
    // clock equal to the expiry time, it is gone.
    clock += Day - 1;
    EXPECT_TRUE(SharesFind(week.token).has_value());
    EXPECT_EQ(SharesExpire(), 0);
    clock += 1;
    EXPECT_FALSE(SharesFind(week.token).has_value());
    EXPECT_FALSE(SharesCheckPassword(week.token, ""));
    EXPECT_EQ(SharesCount(), 2); // still listed until the timer drops it
    EXPECT_EQ(SharesExpire(), 1);
    EXPECT_EQ(SharesCount(), 1);
    EXPECT_EQ(file().find(week.token), std::string::npos);
    // About ten years on, a link made with 0 days is still found.
    clock += 3650 * Day;
    EXPECT_TRUE(SharesFind(never.token).has_value());
}

TEST_F(ShareTable, UsedUpAfterItsDownloads)
{
    const TShareLink two = SharesAdd("/f", "", 0, "", 2, "http://h");
    const TShareLink unlimited = SharesAdd("/g", "", 0, "", 0, "http://h");
    SharesCountDownload(two.token);
    ASSERT_TRUE(SharesFind(two.token).has_value());
    EXPECT_EQ(SharesFind(two.token)->downloads, 1);
    // The second download reaches the limit of 2, and from then on the link is no longer found.
    SharesCountDownload(two.token);
    EXPECT_FALSE(SharesFind(two.token).has_value());
    for (int i = 0; i < 5; ++i)
        SharesCountDownload(unlimited.token);
    EXPECT_TRUE(SharesFind(unlimited.token).has_value());
    SharesCountDownload("AAAAAAAAAAAAAAAAAAAAAA"); // unknown: nothing happens
    // Used-up links are removed by the same call as expired ones, although the clock has not moved
    // here.
    EXPECT_EQ(SharesExpire(), 1);
    EXPECT_EQ(SharesList().size(), 1u);
    EXPECT_EQ(SharesList()[0].downloads, 5);
}

TEST_F(ShareTable, SaveAndLoadRoundTrip)
{
    // Tab separates fields and a newline separates links in the file, so both must be escaped.
    // "%41" already looks like an escape and would come back as "A" if the percent sign were not
    // escaped itself.
    const std::string oddPath = "/srv/a\tb\nc%41 d\r.txt";
    const TShareLink a = SharesAdd(oddPath, "anna bell", 3, "pw", 4, "https://h:1");
    const TShareLink b = SharesAdd("/srv/folder/", "", 0, "", 0, "http://h");
    // Counted before the reload, to show that the download count is saved without a separate call.
    SharesCountDownload(a.token);
    reload();
    const std::vector<TShareLink> list = SharesList();
    ASSERT_EQ(list.size(), 2u);
    const TShareLink &r = list[0];
    EXPECT_EQ(r.token, a.token);
    EXPECT_EQ(r.path, oddPath);
    EXPECT_EQ(r.user, "anna bell");
    EXPECT_EQ(r.created, a.created);
    EXPECT_EQ(r.expires, a.expires);
    EXPECT_EQ(r.passwordHash, a.passwordHash);
    EXPECT_EQ(r.maxDownloads, 4);
    EXPECT_EQ(r.downloads, 1);
    EXPECT_EQ(r.address, a.address);
    EXPECT_EQ(list[1].token, b.token);
    EXPECT_TRUE(SharesCheckPassword(a.token, "pw"));

    struct stat info
    {
    };
    ASSERT_EQ(::stat(dir.file("shares.list").c_str(), &info), 0);
    // The mask leaves only the permission bits: the owner may read and write, nobody else has
    // access.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ShareTable, LoadDropsInvalidLinksAndUnreadableLines)
{
    const TShareLink soon = SharesAdd("/f", "", 1, "", 0, "http://h");
    const TShareLink kept = SharesAdd("/g", "", 0, "", 0, "http://h");
    const std::string good = file();
    // Unreadable lines: too few fields, a bad token, a password in the clear, a bad escape.
    dir.write("shares.list", good + "garbage\n" + "short\t1\t0\t0\t0\t\t\t/p\thttp://h/s/short\n" +
                                 "BBBBBBBBBBBBBBBBBBBBBB\t1\t0\t0\t0\t\tsecret\t/p\ta\n" +
                                 "CCCCCCCCCCCCCCCCCCCCCC\t1\t0\t0\t0\t\t\t/p%4\ta\n");
    // Moves the clock exactly to the expiry of `soon`, so one load meets an expired link and the
    // unreadable lines together: six lines in the file, one link left.
    clock += Day;
    reload();
    ASSERT_EQ(SharesCount(), 1);
    EXPECT_EQ(SharesList()[0].token, kept.token);
    // The file was rewritten without them.
    EXPECT_EQ(file().find(soon.token), std::string::npos);
    EXPECT_EQ(file().find("secret"), std::string::npos);
    EXPECT_NE(file().find(kept.token), std::string::npos);
}

TEST_F(ShareTable, MissingFileIsAnEmptyTableAndSavesReplaceTheFileWhole)
{
    EXPECT_EQ(SharesCount(), 0);
    // Loading from a folder without the file must not create it; the first added link does.
    EXPECT_FALSE(std::filesystem::exists(dir.file("shares.list")));
    SharesAdd("/f", "", 0, "", 0, "http://h");
    struct stat before
    {
    };
    ASSERT_EQ(::stat(dir.file("shares.list").c_str(), &before), 0);
    SharesAdd("/g", "", 0, "", 0, "http://h");
    struct stat after
    {
    };
    // The old file still exists while its replacement is written, so the two inode numbers cannot
    // be the same.
    ASSERT_EQ(::stat(dir.file("shares.list").c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino); // a new file renamed over the old one, never rewritten in place
    EXPECT_EQ(after.st_mode & 0777, 0600u);
    // No temporary file may be left behind. The trailing dot in the prefix keeps shares.list
    // itself from matching.
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().rfind("shares.list.", 0), std::string::npos) << entry.path();
}
