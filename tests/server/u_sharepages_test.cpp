// Share links on the web side, end to end: the request handler behind the real HTTP server on
// 127.0.0.1, real files in a temporary home, every table of the program alive.

#include <array>
#include <cctype>
#include <tuple>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/u_passwords.h"
#include "accounts/u_sharelinks.h"
#include "accounts/u_users.h"
#include "config/u_data.h"
#include "config/u_log.h"
#include "config/u_mime.h"
#include "config/u_text.h"
#include "server/u_handler.h"
#include "server/u_loginthrottle.h"
#include "server/u_sharepages.h"
#include "support/handler_call.h"
#include "support/loaded_core.h"
#include "support/running_server.h"
#include "transfers/u_filestream.h"
#include "transfers/u_statistics.h"

#include "server/httpserver_client.h"

namespace fs = std::filesystem;

namespace
{
    // Low enough that a download of under 1000 bytes takes a measurable time: 800 bytes at this
    // rate are 400 ms.
    constexpr std::int32_t SlowLimit = 2000; // bytes per second of the account "slow"
    // The sentence on the 404 page for a used-up, revoked, expired or unknown link, and for a
    // refused path below a valid one. The tests compare with this one constant, so a page that
    // told the reasons apart would fail them.
    const std::string Gone = "This link is not valid.";

    // Gives the same bytes for the same size and seed, so expected content can be computed again
    // instead of stored. The term i / 251 keeps the data from repeating every 256 bytes: with seed
    // 7, byte 0 is 0 but byte 256 is (1792 + 1) % 256 = 1. A piece served from the wrong offset
    // therefore shows up in a comparison.
    std::string Pattern(const std::size_t size, const int seed = 7)
    {
        std::string data(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            data[i] = static_cast<char>((i * seed + i / 251) % 256);
        return data;
    }

    bool Has(const std::string &text, const std::string &part)
    {
        return text.find(part) != std::string::npos;
    }

    // A temporary home with the share "share/" (alias "files"): doc.txt (1000 bytes), pics/a.bin,
    // pics/sub/deep.txt, a hidden file, a denied tool.exe and a link "out" to the unshared
    // "outside/". Accounts: sam (may share), slow (may share, SlowLimit), nosh (may not share).
    class ShareLinks : public ::testing::Test
    {
    protected:
        // Runs before each test. Files and accounts are in place before the server starts, so no
        // request can meet a half-built home. The throttle and the share cookies are cleared first
        // because they are kept outside the fixture and could carry over from an earlier test.
        void SetUp() override
        {
            TSettingsValues values = SettingsGetAll();
            // Types such as text/plain for doc.txt are looked up in this list, and one test checks
            // that type.
            values.mimelist = JoinList(MimeBuiltinTable());
            SettingsSetAll(values);
            LoginThrottleClear();
            ShareCookiesClear();
            writeFile(share() + "doc.txt", Pattern(1000));
            writeFile(share() + "pics/a.bin", Pattern(3000, 3));
            writeFile(share() + "pics/sub/deep.txt", "deep down");
            writeFile(share() + ".secret.txt", "hidden");
            writeFile(share() + "tool.exe", "MZ");
            writeFile(outside() + "secret.txt", "TOP-SECRET");
            // The link lies inside the share while its target does not, so a check of the path's
            // text alone would let it pass.
            fs::create_directory_symlink(outside(), share() + "out");
            // The order matters: slow is added second and is later fetched as UsersGet(1). A limit
            // of 0 leaves the account's downloads unlimited.
            for (const auto &[user, right, limit] :
                 {std::tuple{"sam", true, 0}, std::tuple{"slow", true, SlowLimit}, std::tuple{"nosh", false, 0}})
            {
                TUserData account;
                account.user = user;
                account.nick = user;
                account.virtualdir = "files=" + share() + ";";
                account.allow_share = right;
                account.downloadspeed = limit;
                ASSERT_TRUE(UsersAdd(account, "pw"));
                m_sessions[user] = Login(user, "pw");
                // A session number of 0 means that the login failed. Stopping here keeps the tests
                // from sending forms with a useless CSessionId.
                ASSERT_NE(m_sessions[user], 0);
            }
            // A fatal failure inside start() ends only that function, so the macro is needed to
            // end SetUp as well.
            ASSERT_NO_FATAL_FAILURE(m_server.start(HandleRequest));
        }
        // Two tests install clocks that hold references to their own local variables. Those
        // variables are gone once the test body returns, so the clocks must be taken out before a
        // later test makes the program ask for the time.
        void TearDown() override
        {
            LoginThrottleSetClock(nullptr);
            LoginThrottleClear();
            SharesSetClock(nullptr);
        }

        std::string share() const { return m_core.root() + "/share/"; }
        std::string outside() const { return m_core.root() + "/outside/"; }
        // Uses at(), so a misspelt user name throws instead of quietly adding a session number of
        // 0.
        std::string id(const std::string &user) const { return std::to_string(m_sessions.at(user)); }

        // Sends the target exactly as given, without tidying it, so "..", "%2e%2e" and "%00" reach
        // the server as written. Each entry in `headers` must bring its own "\r\n"; the last
        // "\r\n" added here is the empty line that ends the header block.
        Response Get(const std::string &target, const std::string &headers = "", const std::string &method = "GET")
        {
            return Exchange(m_server.port(), method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + port() + "\r\n" +
                                                 headers + "\r\n");
        }
        // The body must already be URL-encoded. Content-Length is taken from its size in bytes, so
        // the two cannot disagree.
        Response Post(const std::string &target, const std::string &body, const std::string &headers = "")
        {
            return Exchange(m_server.port(), "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + port() +
                                                 "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                                 "Content-Length: " +
                                                 std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body);
        }
        std::string port() const { return std::to_string(m_server.port()); }

        // The form's request of `user` for `act` on `path` (URL-encoded fields added as they are).
        Response Act(const std::string &user, const std::string &act, const std::string &path,
                     const std::string &more = "")
        {
            // `more` is appended as it stands, so it has to begin with "&" and be encoded by the
            // caller, as in "&password=open%20up". Only the path is encoded here.
            return Post("/files/",
                        "act=" + act + "&filename=" + UrlEncodeForm(path) + "&CSessionId=" + id(user) + more);
        }
        // Letters, digits and "/", ".", "-", "_" stay; every other byte becomes "%" and two hex
        // digits. A space, 0x20, gives Hex[2] and Hex[0], so "%20". The loop variable must be
        // unsigned: a negative char is not a valid argument for std::isalnum and would index
        // outside Hex.
        static std::string UrlEncodeForm(const std::string &text)
        {
            std::string out;
            for (const unsigned char c : text)
            {
                if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_')
                    out += static_cast<char>(c);
                else
                {
                    static constexpr char Hex[] = "0123456789ABCDEF";
                    out += '%';
                    out += Hex[c >> 4];
                    out += Hex[c & 15];
                }
            }
            return out;
        }

        // Makes a link as `user` through the form; gives its token.
        std::string Make(const std::string &user, const std::string &path, const std::string &more = "")
        {
            // The token is not returned by the program directly; it is cut out of the address on
            // the result page, as the 22 characters after "/s/". `more` carries optional fields
            // such as "&maxdownloads=1".
            const Response r = Act(user, "MKSHARE", path, more);
            EXPECT_EQ(r.status, 200);
            const std::string prefix = "<a href=\"http://127.0.0.1:" + port() + "/s/";
            const std::size_t at = r.body.find(prefix);
            EXPECT_NE(at, std::string::npos) << r.body;
            // EXPECT_NE records the failure but goes on. Without this return, npos + prefix.size()
            // would wrap round to prefix.size() - 1, and a piece of the page would come back as a
            // token.
            if (at == std::string::npos) return {};
            return r.body.substr(at + prefix.size(), 22);
        }

        // Reads the count from the share table itself, not from a page. -1 marks a token that is
        // not in the table, so it cannot be mistaken for a link with no downloads yet.
        std::int32_t Downloads(const std::string &token)
        {
            for (const TShareLink &link : SharesList())
                if (link.token == token) return link.downloads;
            return -1;
        }

        // Declared before the server and therefore destroyed after it, as members go in reverse
        // order. The tables in m_core must outlive the server whose requests use them.
        LoadedCore m_core{AllTables};
        RunningServer m_server;
        std::map<std::string, std::int64_t> m_sessions;
    };

    TEST_F(ShareLinks, TheFormAndTheLinkPage)
    {
        // Goes through both steps of the form: SHARE shows it with its defaults, MKSHARE creates
        // the link. The table is read after each step to show that only the second one changes it.
        const Response form = Act("sam", "SHARE", share() + "doc.txt");
        EXPECT_EQ(form.status, 200);
        for (const char *part :
             {"<title>Share</title>", "name=\"expires\" value=\"7\"", "name=\"password\"",
              "name=\"maxdownloads\" value=\"0\"", "name=\"act\" value=\"MKSHARE\"", "value=\"Create Link\""})
            EXPECT_TRUE(Has(form.body, part)) << part;
        EXPECT_TRUE(Has(form.body, "name=\"filename\" value=\"" + share() + "doc.txt\""));
        EXPECT_TRUE(Has(form.body, "name=\"CSessionId\" value=\"" + id("sam") + "\""));
        EXPECT_TRUE(SharesList().empty()) << "the form makes nothing";
        // Throws away the lines logged so far, so that the exact comparison further down sees only
        // what MKSHARE logs.
        takeLogLines();

        // An empty password field means no password, and the stored hash stays empty.
        const Response made = Act("sam", "MKSHARE", share() + "doc.txt", "&expires=3&password=&maxdownloads=2");
        EXPECT_TRUE(Has(made.body, "<title>Share Link</title>"));
        const std::vector<TShareLink> links = SharesList();
        ASSERT_EQ(links.size(), 1u);
        const std::string url = "http://127.0.0.1:" + port() + "/s/" + links[0].token;
        EXPECT_TRUE(Has(made.body, "<a href=\"" + url + "\">" + url + "</a>")) << made.body;
        EXPECT_EQ(links[0].address, url);
        EXPECT_EQ(links[0].path, share() + "doc.txt");
        EXPECT_EQ(links[0].user, "sam");
        EXPECT_EQ(links[0].maxDownloads, 2);
        // The form counts days and the table seconds: 3 days are 259200 seconds between creation
        // and expiry.
        EXPECT_EQ(links[0].expires - links[0].created, 3 * 86400);
        EXPECT_TRUE(links[0].passwordHash.empty());
        EXPECT_EQ(takeLogLines(), std::vector<std::string>{"127.0.0.1, sam> Shared " + share() + "doc.txt."});

        // A folder is kept with its trailing "/".
        Make("sam", share() + "pics");
        // The request named the folder without a final "/", so the slash was added when the link
        // was made. back() is the link made last.
        EXPECT_EQ(SharesList().back().path, share() + "pics/");
    }

    TEST_F(ShareLinks, WhatMayNotBeShared)
    {
        fs::create_directories(share() + "pics/real");
        // `why` goes into the trace, so a failure names the case and not just a path.
        struct Case
        {
            const char *why;
            std::string user;
            std::string path;
        };
        const std::vector<Case> cases{
            {"no right", "nosh", share() + "doc.txt"},
            {"outside the shares", "sam", outside() + "secret.txt"},
            {"a link out of the shares", "sam", share() + "out"},
            {"a file through a link out", "sam", share() + "out/secret.txt"},
            {"a .. segment", "sam", share() + "pics/../doc.txt"},
            {"a . segment", "sam", share() + "./doc.txt"},
            {"a hidden name", "sam", share() + ".secret.txt"},
            {"a denied file", "sam", share() + "tool.exe"},
            {"a missing file", "sam", share() + "nosuch.txt"},
            {"the data folder", "sam", m_core.folder() + "accounts.list"},
        };
        for (const Case &c : cases)
        {
            SCOPED_TRACE(c.why);
            // The refusal must come at both steps, since a client can send MKSHARE without ever
            // asking for the form.
            for (const char *act : {"SHARE", "MKSHARE"})
            {
                const Response r = Act(c.user, act, c.path);
                EXPECT_EQ(r.status, 200);
                // A refusal is a normal page with status 200, so only the text tells it from
                // success. The path is named decoded, as the user gave it.
                EXPECT_TRUE(Has(r.body, "Not allowed to share " + c.path + ".")) << act;
            }
        }
        EXPECT_TRUE(SharesList().empty());
    }

    TEST_F(ShareLinks, AFileLinkServesItsPageAndItsFileByteForByte)
    {
        const std::string token = Make("sam", share() + "doc.txt");
        takeLogLines();
        const Response page = Get("/s/" + token);
        EXPECT_EQ(page.status, 200);
        EXPECT_TRUE(Has(page.body, "<title>doc.txt</title>"));
        EXPECT_TRUE(Has(page.body, "<a class=\"normal\" href=\"/s/" + token + "/doc.txt\">doc.txt</a>"));
        EXPECT_TRUE(Has(page.body, "1000 Byte(s)"));

        // The byte counter is shared by the whole process, so only the difference across the
        // request can be checked.
        const std::int64_t before = StatsBytesWritten();
        const Response file = Get("/s/" + token + "/doc.txt");
        EXPECT_EQ(file.status, 200);
        EXPECT_EQ(file.body, Pattern(1000));
        // The sandbox policy and nosniff keep a browser from running a shared file as a page of
        // this site, which matters because any user with the right decides what is served here.
        EXPECT_EQ(file.header("content-security-policy"), "sandbox");
        EXPECT_EQ(file.header("x-content-type-options"), "nosniff");
        EXPECT_EQ(file.header("accept-ranges"), "bytes");
        EXPECT_TRUE(Has(file.header("content-type"), "text/plain"));
        EXPECT_EQ(StatsBytesWritten() - before, 1000);
        EXPECT_EQ(Downloads(token), 1);
        // Only the first six characters of the token are logged. The whole token is all it takes
        // to open the link, so a log line holding it would give access to whoever reads the log.
        EXPECT_EQ(takeLogLines(), std::vector<std::string>{"127.0.0.1, share " + token.substr(0, 6) +
                                                           "> Served /doc.txt (text/plain)."});
        // Another name below a file link names nothing.
        EXPECT_EQ(Get("/s/" + token + "/other.txt").status, 404);
        EXPECT_FALSE(Has(m_core.debugLog(), token)) << "the full token never reaches a log";
    }

    TEST_F(ShareLinks, AFolderLinkListsAndServesBelowItsTopOnly)
    {
        const std::string token = Make("sam", share() + "pics");
        const std::string top = "/s/" + token + "/";
        // The folder is asked for without a final "/". The entries carry full paths from "/s/", so
        // they work from this address too; relative ones would resolve against "/s/" and lose the
        // token.
        const Response list = Get("/s/" + token);
        EXPECT_EQ(list.status, 200);
        EXPECT_TRUE(Has(list.body, "<a class=\"normal\" href=\"" + top + "sub/\">sub</a>")) << list.body;
        EXPECT_TRUE(Has(list.body, "<a class=\"normal\" href=\"" + top + "a.bin\">a.bin</a>"));
        // None of the controls meant for a logged-in user may appear. At the top there is also no
        // way up, as the parent folder is not part of the link.
        for (const char *absent : {"Back to root directory", "Up to higher level directory", "CSessionId", "act\"",
                                   "QUILLFENPREVIEW", "Logout"})
            EXPECT_FALSE(Has(list.body, absent)) << absent;

        const Response sub = Get(top + "sub/");
        // One level down the way up exists and leads to the link's own top.
        EXPECT_TRUE(Has(sub.body, "<a class=\"normal\" href=\"" + top + "\">Up to higher level directory</a>"));
        EXPECT_TRUE(Has(sub.body, "href=\"" + top + "sub/deep.txt\">deep.txt</a>"));

        EXPECT_EQ(Get(top + "a.bin").body, Pattern(3000, 3));
        EXPECT_EQ(Get(top + "sub/deep.txt").body, "deep down");
        // a.bin and sub/deep.txt make 2; the two listings fetched before them add nothing.
        EXPECT_EQ(Downloads(token), 2) << "every file downloaded under a folder link counts";
    }

    TEST_F(ShareLinks, PathsThatLeaveTheSharedFolderAreRefused)
    {
        // Shares the whole folder, so that the symbolic link, the hidden file and the denied file
        // all lie below the link's top and "outside/" lies right beside it.
        const std::string token = Make("sam", share());
        const std::string top = "/s/" + token + "/";
        struct Case
        {
            const char *why;
            std::string target;
        };
        // Two of the dotted paths would end at doc.txt, which may be served. They are refused all
        // the same: a dot segment is not resolved first and judged afterwards.
        const std::vector<Case> cases{
            {"raw ..", top + "../outside/secret.txt"},
            {"encoded ..", top + "%2e%2e/outside/secret.txt"},
            {"encoded .. inside", top + "pics/%2E%2E/doc.txt"},
            {"a . segment", top + "./doc.txt"},
            {"a symbolic link out", top + "out/secret.txt"},
            {"a symbolic link out as a folder", top + "out/"},
            {"a hidden name", top + ".secret.txt"},
            {"a denied name", top + "tool.exe"},
            {"a missing name", top + "nosuch.txt"},
            {"a NUL", top + "doc.txt%00.png"},
        };
        for (const Case &c : cases)
        {
            SCOPED_TRACE(c.why);
            const Response r = Get(c.target);
            EXPECT_EQ(r.status, 404);
            EXPECT_TRUE(Has(r.body, Gone));
            // Looks through the raw response, so content leaking anywhere in it would be found,
            // not just in the page text.
            EXPECT_FALSE(Has(r.raw, "TOP-SECRET"));
            EXPECT_FALSE(Has(r.raw, "MZ"));
        }
        // Shows that the link itself works, so the refusals above came from the paths. The count
        // of 1 also proves that none of them was taken for a download.
        EXPECT_EQ(Get(top + "doc.txt").status, 200);
        EXPECT_EQ(Downloads(token), 1);
    }

    TEST_F(ShareLinks, RangesCountOnlyWhenTheyReachTheEnd)
    {
        const std::string token = Make("sam", share() + "doc.txt", "&maxdownloads=1");
        const std::string file = "/s/" + token + "/doc.txt";
        // Both ends of a range are included, so 10-19 is ten bytes and stops well short of the
        // last byte, 999.
        const Response part = Get(file, "Range: bytes=10-19\r\n");
        EXPECT_EQ(part.status, 206);
        EXPECT_EQ(part.header("content-range"), "bytes 10-19/1000");
        EXPECT_EQ(part.body, Pattern(1000).substr(10, 10));
        EXPECT_EQ(Get(file, "", "HEAD").status, 200);
        EXPECT_EQ(Downloads(token), 0) << "a part short of the end and a HEAD do not count";

        const Response whole = Get(file);
        EXPECT_EQ(whole.body, Pattern(1000));
        EXPECT_EQ(Downloads(token), 1);
        // Used up: the one page for every link that is not valid.
        for (const std::string &target : {"/s/" + token, file})
        {
            // With the limit of 1 reached, both the page and the file are gone, not only the
            // download.
            const Response r = Get(target);
            EXPECT_EQ(r.status, 404);
            EXPECT_TRUE(Has(r.body, Gone));
        }

        const std::string again = Make("sam", share() + "doc.txt", "&maxdownloads=1");
        // The open range runs from 990 to 999. It sends just ten bytes but includes the last one,
        // so it uses up the single download.
        EXPECT_EQ(Get("/s/" + again + "/doc.txt", "Range: bytes=990-\r\n").body, Pattern(1000).substr(990));
        EXPECT_EQ(Get("/s/" + again).status, 404) << "a range to the last byte counts";
    }

    TEST_F(ShareLinks, TheMakersSpeedLimitAndTransferRow)
    {
        const std::string slow = Make("slow", share() + "doc.txt");
        // Calls the handler without the network, so the test holds the reply's stream and can read
        // it piece by piece. The range is 800 bytes long.
        TReply reply = Call("/s/" + slow + "/doc.txt", {}, {{"Range", "bytes=200-999"}});
        ASSERT_TRUE(reply.stream);
        EXPECT_EQ(reply.status, 206);
        EXPECT_EQ(reply.stream->SendfileDescriptor(), -1) << "a limited download is read through the limiter";
        std::chrono::milliseconds paused{0};
        // Adds up the waits the limiter asks for instead of sleeping, which keeps the test quick
        // and independent of the machine's speed.
        reply.stream->SetPause([&](const std::chrono::milliseconds time) { paused += time; });
        std::string body(reply.stream->PreferredPiece(), '\0');
        std::string all;
        // Read gives 0 at the end, which ends the loop.
        while (const std::size_t n = reply.stream->Read(body.data(), body.size()))
        {
            all.append(body.data(), n);
            // Asked for inside the loop because the row has to be there while the download runs.
            // It names the link by its short token, not the account that made it.
            const std::vector<Tcustomtransferdata> rows = TransferData();
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].username, "share " + slow.substr(0, 6));
        }
        EXPECT_EQ(all, Pattern(1000).substr(200));
        constexpr std::int64_t Share = 800 * 1000 / SlowLimit; // 400 ms for 800 bytes
        EXPECT_LE(paused.count(), Share);
        // The 100 ms of room match 200 bytes at 2000 bytes per second, so a small part of the data
        // may pass without a wait. The total must lie between 300 and 400 ms.
        EXPECT_GE(paused.count(), Share - 100);
        reply.stream.reset();

        // The owner's links and those of an account without a limit run unlimited.
        const TShareLink owners = SharesAdd(share() + "doc.txt", "", 0, "", 0, "http://h");
        for (const std::string &token : {owners.token, Make("sam", share() + "doc.txt")})
        {
            TReply fast = Call("/s/" + token + "/doc.txt");
            ASSERT_TRUE(fast.stream);
            // A real descriptor means that the file can be handed to the system's sendfile, which
            // a limited download must not use.
            EXPECT_NE(fast.stream->SendfileDescriptor(), -1);
        }
    }

    TEST_F(ShareLinks, APasswordLinkOpensWithItsCookie)
    {
        // The space is sent as "%20" here and as "+" when the link is opened. Both must decode to
        // the same password.
        const std::string token = Make("sam", share() + "doc.txt", "&password=open%20up");
        const std::string link = "/s/" + token;
        EXPECT_FALSE(Has(SharesList()[0].passwordHash, "open up"));
        // The page and the direct file address are both asked for, since guarding the page alone
        // would leave the file open to anyone who knows its name.
        for (const std::string &target : {link, link + "/doc.txt"})
        {
            const Response asked = Get(target);
            EXPECT_EQ(asked.status, 200);
            EXPECT_TRUE(Has(asked.body, "name=\"password\""));
            EXPECT_TRUE(Has(asked.body, "value=\"Open\""));
            EXPECT_FALSE(Has(asked.body, "doc.txt")) << "nothing of the file before the password";
            EXPECT_FALSE(Has(asked.body, "Wrong password."));
        }
        const Response wrong = Post(link, "password=nope");
        EXPECT_EQ(wrong.status, 200);
        EXPECT_TRUE(Has(wrong.body, "Wrong password."));
        EXPECT_FALSE(wrong.has("set-cookie"));

        // The right password answers with a redirect, 303, so the browser fetches the link again
        // with GET and a reload does not send the password a second time.
        const Response right = Post(link, "password=open+up");
        EXPECT_EQ(right.status, 303);
        EXPECT_EQ(right.header("location"), link);
        const std::string cookie = right.header("set-cookie");
        ASSERT_TRUE(cookie.starts_with("qfshare=")) << cookie;
        // Cuts off the attributes at the first ";", leaving the name and a value of 22 characters,
        // which is what a browser sends back.
        const std::string value = cookie.substr(0, cookie.find(';'));
        EXPECT_EQ(value.size(), std::string("qfshare=").size() + 22);
        EXPECT_EQ(cookie.substr(value.size()), "; Path=" + link + "; HttpOnly; SameSite=Strict");

        // The cookie stands second in the header, so the server has to search the list and not
        // just read its start.
        EXPECT_TRUE(Has(Get(link, "Cookie: other=1; " + value + "\r\n").body, "doc.txt</a>"));
        EXPECT_EQ(Get(link + "/doc.txt", "Cookie: " + value + "\r\n").body, Pattern(1000));
        // The cookie opens its own link only.
        const std::string other = Make("sam", share() + "pics", "&password=open%20up");
        // Both links have the same password. A browser would hold the cookie back because of its
        // Path; sending it anyway shows that the server itself ties it to one link.
        EXPECT_TRUE(Has(Get("/s/" + other, "Cookie: " + value + "\r\n").body, "value=\"Open\""));
        EXPECT_FALSE(Has(m_core.debugLog(), "open up"));

        // Over HTTPS the cookie is Secure too.
        TSettingsValues values = SettingsGetAll();
        values.https = true;
        SettingsSetAll(values);
        // Calls the handler directly, so the https setting can be tested without a TLS connection.
        const TReply secure = Call(link, {{"password", "open up"}}, {}, "POST");
        EXPECT_EQ(secure.status, 303);
        EXPECT_TRUE(HeaderOf(secure, "Set-Cookie").ends_with("; HttpOnly; SameSite=Strict; Secure"));
    }

    TEST_F(ShareLinks, TenWrongPasswordsStopTheChecksForThatAddressAndLink)
    {
        // The throttle's time stands still until the test moves it, so the ten attempts fall into
        // one window however slowly they run.
        auto now = std::chrono::steady_clock::now();
        LoginThrottleSetClock([&now] { return now; });
        const std::string token = Make("sam", share() + "doc.txt", "&password=right");
        const std::string other = Make("sam", share() + "pics", "&password=right");
        // Gives 303 when the password was accepted and 200 when the form came back, which happens
        // both for a wrong password and for a throttled attempt.
        const auto tryPassword = [](const std::string &link, const std::string &password, const std::string &peer) {
            return Call("/s/" + link, {{"password", password}}, {}, "POST", peer).status;
        };
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(tryPassword(token, "wrong", "10.0.0.1"), 200);
        // The status alone cannot tell a throttled attempt from a wrong one. An unchanged number
        // of verifications shows that the password was not even looked at.
        const std::uint64_t checks = UsersVerifications();
        EXPECT_EQ(tryPassword(token, "right", "10.0.0.1"), 200) << "throttled: not checked";
        EXPECT_EQ(UsersVerifications(), checks);
        // The count belongs to the pair of address and link: changing either one gets the right
        // password through while the first pair is still blocked.
        EXPECT_EQ(tryPassword(token, "right", "10.0.0.2"), 303) << "another address";
        EXPECT_EQ(tryPassword(other, "right", "10.0.0.1"), 303) << "another link";
        // Exactly five minutes is enough; the window does not need to be exceeded.
        now += std::chrono::minutes(5);
        EXPECT_EQ(tryPassword(token, "right", "10.0.0.1"), 303) << "the window has passed";
    }

    TEST_F(ShareLinks, RevokedExpiredAndUnknownLinksAreNotValidAndLinksOutliveARestart)
    {
        // Seconds, held still and read by reference, so adding to the variable moves the time for
        // the share table.
        std::int64_t clock = 1'800'000'000;
        SharesSetClock([&clock] { return clock; });
        const std::string revoked = Make("sam", share() + "doc.txt");
        const std::string expiring = Make("sam", share() + "doc.txt", "&expires=1");
        const std::string kept = Make("sam", share() + "pics", "&expires=0");
        ASSERT_TRUE(SharesRevoke(revoked));
        // Moves to the very second at which `expiring` ends: 1,800,000,000 + 86400. A link is no
        // longer valid at that moment, not only after it.
        clock += 86400;
        // The maker losing the right ends the link too.
        const std::string lost = Make("slow", share() + "doc.txt");
        TUserData slow = UsersGet(1);
        // Makes sure that index 1 is still slow. If the order in SetUp changed, the wrong account
        // would lose its right.
        ASSERT_EQ(slow.user, "slow");
        slow.allow_share = false;
        UsersModify(1, slow, "");

        for (const std::string &target :
             {"/s/" + revoked, "/s/" + expiring + "/doc.txt", "/s/" + lost, std::string("/s/AAAAAAAAAAAAAAAAAAAAAA/")})
        {
            SCOPED_TRACE(target);
            // All four reasons must give the same status and text, so a visitor cannot learn
            // whether a token ever existed.
            const Response r = Get(target);
            EXPECT_EQ(r.status, 404);
            EXPECT_TRUE(Has(r.body, Gone));
        }
        // A document that is no token's is not a share link at all.
        EXPECT_TRUE(Has(Get("/s/short").body, "value=\"LOGIN\"")) << "the login page";
        // One character too many: 23 instead of 22. It must not be cut down to the valid token in
        // front of it.
        EXPECT_TRUE(Has(Get("/s/" + kept + "x").body, "value=\"LOGIN\""));

        // Stands in for a restart: the table is dropped, set up anew and then filled from the data
        // folder. As memory no longer holds the links, `kept` can only work again if it was
        // written to disk.
        SharesFree();
        SharesInit();
        ASSERT_TRUE(SharesLoad(m_core.folder()));
        EXPECT_EQ(Get("/s/" + kept).status, 200);
        EXPECT_EQ(Get("/s/" + kept + "/a.bin").body, Pattern(3000, 3));
    }
} // namespace
