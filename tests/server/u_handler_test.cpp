// The request handler as a function: a TRequest in, a TReply out, on real folders in a temporary
// home with every table of the program alive.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include "accounts/u_users.h"
#include "accounts/u_usersessions.h"
#include "chat/u_chat.h"
#include "config/u_data.h"
#include "config/u_log.h"
#include "config/u_mime.h"
#include "config/u_text.h"
#include "pages/u_html.h"
#include "pages/u_sysfileicons.h"
#include "server/u_handler.h"
#include "support/handler_call.h"
#include "support/loaded_core.h"
#include "transfers/u_filestream.h"
#include "transfers/u_statistics.h"

namespace fs = std::filesystem;

namespace
{
    // Written into files no request may show. The containment test searches each answer for it, so
    // a leak is found whichever way it came.
    constexpr std::string_view Secret = "TOP-SECRET-CONTENT";

    // A loaded core with every table (support/loaded_core.h), the built-in MIME list, a shared folder
    // "share/music/" and a folder "outside/" no account shares; two accounts exist: bob (upload right,
    // nick "Bobby") and anna (no rights), both sharing the music folder as "music".
    class Handler : public ::testing::Test
    {
    protected:
        // Order: folders and settings first, then the icon cache, the files, and the accounts
        // last. bob is added before anna and so is account 0, which the tests rely on in
        // UsersGet(0) and UsersRemove(0).
        void SetUp() override
        {
            fs::create_directories(music());
            fs::create_directories(outside());
            TSettingsValues values = SettingsGetAll();
            values.mimelist = JoinList(MimeBuiltinTable());
            SettingsSetAll(values);
            // The given function draws the same red 16 x 16 picture for whatever name it is asked,
            // so the icons do not depend on the machine's desktop.
            IconCacheInit(
                [](const std::string &)
                {
                    QImage icon(16, 16, QImage::Format_ARGB32);
                    icon.fill(QColor(200, 0, 0));
                    return icon;
                });

            // Not a real bitmap: the text lets a test tell the stored file from an icon drawn on
            // request.
            writeFile(mainpath() + "icon-cache/FolderExt.bmp", "BM-folder-icon");
            writeFile(mainpath() + "Settings.List", std::string(Secret));
            writeFile(outside() + "secret.txt", std::string(Secret));
            writeFile(outside() + "secret.jpg", std::string(Secret));
            writeFile(outside() + "logo", std::string(Secret));
            // The length is given because the text holds a zero byte, at which a plain literal
            // would end. 8 + 2 + 8 + 1 + 1 + 4 = 24 bytes, with a line break, a zero and a byte
            // outside UTF-8 to show that a download changes nothing.
            writeFile(music() + "a.txt", std::string("line one\r\nline two\0\xff end", 24));

            TUserData bob;
            bob.user = "bob";
            bob.nick = "Bobby";
            bob.virtualdir = "music=" + music() + ";";
            bob.allow_upload = true;
            ASSERT_TRUE(UsersAdd(bob, "secret"));
            TUserData anna;
            anna.user = "anna";
            anna.nick = "Anna";
            anna.virtualdir = "music=" + music() + ";";
            ASSERT_TRUE(UsersAdd(anna, "pw-anna"));
        }

        // Runs before the fixture's members are destroyed, so the icon cache is freed while the
        // core is still there.
        void TearDown() override { IconCacheFree(); }

        std::string mainpath() const { return core.folder(); }
        std::string music() const { return core.inRoot("share/music/"); }
        std::string outside() const { return core.inRoot("outside/"); }

        // The identifier as links and forms carry it.
        static std::string idText(const std::int64_t id) { return std::to_string(id); }

        static std::vector<std::string> lineList(std::initializer_list<std::string> lines) { return lines; }

        std::string debugText() const { return core.debugLog(); }

        // The password field marks the login page. Both spellings, with and without quotes, are
        // accepted.
        static bool isLoginPage(const TReply &reply)
        {
            return reply.body.find("name=\"password\"") != std::string::npos ||
                   reply.body.find("name=password") != std::string::npos;
        }

    private:
        LoadedCore core{AllTables};
    };

    // --- Login and logout. ---

    TEST_F(Handler, LoginQueuesTheTryingAndLoggedInLinesAndAnswersTheRootListingWithTheNewIdentifier)
    {
        // One POST does the whole login, and its answer is already the listing of the root. The
        // identifier in the links is compared with the only session in the table.
        TReply reply = Call("/", {{"username", "bob"}, {"password", "secret"}}, {}, "POST");
        const std::vector<TUserSession> sessions = SessionsSnapshot();
        ASSERT_EQ(sessions.size(), 1u);
        const std::int64_t id = sessions[0].SessionId;
        EXPECT_EQ(sessions[0].Username, "bob");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.contentType, "text/html; charset=utf-8");
        EXPECT_NE(reply.body.find("CSessionId=" + idText(id)), std::string::npos);
        EXPECT_NE(reply.body.find("href=\"/music?CSessionId=" + idText(id) + "\""), std::string::npos);
        // The order is part of the check. The prefix gains the user name only once the login has
        // succeeded.
        EXPECT_EQ(takeLogLines(), lineList({"127.0.0.1> Trying to log in as bob..",
                                            "127.0.0.1> Logged in as bob (\"Bobby\").", "127.0.0.1, bob> Browse /."}));
        const std::string debug = debugText();
        EXPECT_NE(debug.find("127.0.0.1, Logged in as bob\r\n"), std::string::npos);
        // The debug log carries the form that SessionIdText gives, not the plain number used in
        // the links.
        EXPECT_NE(debug.find("127.0.0.1, CSessionId: " + SessionIdText(id) + "\r\n"), std::string::npos);
        EXPECT_TRUE(ChatActiveUserIs("bob"));
        EXPECT_EQ(UsersGet(0).addr, "127.0.0.1");
        EXPECT_EQ(UsersGet(0).action, "/");
        // "secret" is bob's password here, so the whole log is searched for it, not only the line
        // with the parameters.
        EXPECT_EQ(debugText().find("secret"), std::string::npos) << "no password reaches the debug log";
    }

    // Only a visitor's login page may be answered on an event loop; each of these is answered with
    // the login page when it is.
    TEST_F(Handler, OnlyAVisitorsLoginPageIsAnsweredAtOnce)
    {
        // AnsweredAtOnce looks at the request alone, before the handler runs. A wrong "true" would
        // put work such as a login or a folder listing on the event loop and hold up its other
        // connections.
        const std::int64_t id = Login("bob", "secret");
        ASSERT_GT(id, 0);
        struct Case
        {
            TRequest request;
            bool atOnce;
        };
        // Nothing but the body file differs from the first case, so the body alone must be enough
        // to say no. The file need not exist, as this request is not passed on to the handler.
        TRequest posted = Request("/");
        posted.bodyFile = "/nonexistent/body";
        const Case cases[] = {
            {Request("/"), true},
            {Request("/", {}, {}, "HEAD"), true},
            {Request("/", {{"CSessionId", "12345"}}), false}, // any session parameter: left to the handler's lookup
            {Request("/", {{"CSessionId", idText(id)}}), false},
            {Request("/", {{"username", "bob"}, {"password", "secret"}}, {}, "POST"), false},
            {Request("/", {{"username", "Anonymous"}}), false},
            {Request("/", {{"act", "UPLOAD"}}), false},
            {Request("/", {}, {}, "POST"), false},
            {posted, false},
            {Request("/music/"), false},
            {Request("/icon-cache/FolderExt.bmp"), false},
            {Request("/s/AAAAAAAAAAAAAAAAAAAAAA"), false},
            {Request("/.uploads"), false},
        };
        for (const Case &c : cases)
        {
            SCOPED_TRACE(c.request.method + " " + c.request.document +
                         (c.request.params.empty() ? "" : "?" + c.request.params.front().first));
            EXPECT_EQ(AnsweredAtOnce(c.request), c.atOnce);
            if (c.atOnce)
            {
                // Only the requests reported as immediate are really made, which proves that they
                // end in the login page and nothing else.
                EXPECT_TRUE(isLoginPage(Call(c.request)));
            }
        }
    }

    TEST_F(Handler, TwoBrowsersOfOneUserShareTheSessionAndALogoutInEitherEndsIt)
    {
        // The second login of the same user gets the identifier of the first instead of a new one.
        // That is why a logout in one browser reaches the other.
        const std::int64_t first = Login("bob", "secret");
        const std::int64_t second = Login("bob", "secret");
        ASSERT_NE(first, 0);
        EXPECT_EQ(first, second);

        // A logout is a login under the name "Anonymous". It is sent with the identifier of the
        // second browser, and the first one is tried afterwards.
        TReply out = Call("/", {{"username", "Anonymous"}, {"CSessionId", idText(second)}}, {}, "POST");
        EXPECT_TRUE(isLoginPage(out));
        EXPECT_EQ(takeLogLines(), lineList({"127.0.0.1> Logged out.", "127.0.0.1> Login page served."}));
        EXPECT_EQ(SessionsCount(), 0);
        EXPECT_FALSE(ChatActiveUserIs("bob"));

        TReply later = Call("/music/", {{"CSessionId", idText(first)}});
        EXPECT_TRUE(isLoginPage(later));
        EXPECT_EQ(takeLogLines(), lineList({"127.0.0.1> Login page served."}));
    }

    TEST_F(Handler, AnEmptyUserNameAndPasswordChangeNothing)
    {
        // An empty form sent from a page of a live session is neither a login nor a logout: no
        // "Trying to log in" line appears, and the identifier still belongs to bob.
        const std::int64_t id = Login("bob", "secret");
        TReply reply = Call("/", {{"username", ""}, {"password", ""}, {"CSessionId", idText(id)}}, {}, "POST");
        EXPECT_FALSE(isLoginPage(reply));
        EXPECT_EQ(takeLogLines(), lineList({"127.0.0.1, bob> Browse /."}));
        EXPECT_EQ(SessionUser(id), "bob");
    }

    TEST_F(Handler, AFailedLoginEndsTheSessionItPresented)
    {
        struct Case
        {
            const char *user, *password;
        };
        // A wrong password, another account with bob's password, and a name that does not exist.
        // All three give the same lines apart from the name, so the log does not tell which part
        // was wrong.
        constexpr std::array Cases{Case{"bob", "wrong"}, Case{"anna", "secret"}, Case{"nobody", "x"}};
        for (const Case &c : Cases)
        {
            SCOPED_TRACE(c.user);
            // Logged in again in every round, because the failed attempt of the round before ended
            // the session.
            const std::int64_t id = Login("bob", "secret");
            ASSERT_NE(id, 0);
            TReply reply =
                Call("/", {{"username", c.user}, {"password", c.password}, {"CSessionId", idText(id)}}, {}, "POST");
            EXPECT_TRUE(isLoginPage(reply));
            EXPECT_EQ(takeLogLines(), lineList({"127.0.0.1> Trying to log in as " + std::string(c.user) + "..",
                                                "127.0.0.1> Failed to log in.", "127.0.0.1> Login page served."}));
            // An empty name means that the identifier no longer belongs to a session.
            EXPECT_EQ(SessionUser(id), "");
            EXPECT_NE(debugText().find("127.0.0.1, Failed to log in.\r\n"), std::string::npos);
        }
    }

    TEST_F(Handler, AnIdentifierThatIsNotAWholeNumberNamesNoSession)
    {
        const std::int64_t id = Login("bob", "secret");
        // Near misses built from a live identifier: a letter behind it, a space before it, a
        // fraction. A parser that stops at the first bad character would accept some of them. The
        // last value is too large for 64 bits and must not wrap round to some other number.
        const std::array Values{std::string("12ab"), std::string(""),   idText(id) + "x",
                                " " + idText(id),    idText(id) + ".0", std::string("99999999999999999999999")};
        for (const std::string &value : Values)
        {
            SCOPED_TRACE(value);
            TReply reply = Call("/music/", {{"CSessionId", value}});
            EXPECT_TRUE(isLoginPage(reply));
            EXPECT_EQ(takeLogLines(), lineList({"127.0.0.1> Login page served."}));
        }
        TReply reply = Call("/music/", {{"csessionid", idText(id)}}); // the name's letter case does not matter
        EXPECT_FALSE(isLoginPage(reply));
    }

    TEST_F(Handler, TheDebugLinesShowTheRequestAndItsParametersWithThePasswordMasked)
    {
        // The word GET in the expected lines does not come from the method, since this call is a
        // POST. "Password" has a capital letter to show that the masking does not depend on the
        // case of the name.
        Call("/music/x", {{"username", "bob"}, {"Password", "hunter2"}, {"act", "MKD"}}, {}, "POST");
        const std::string debug = debugText();
        EXPECT_NE(debug.find("127.0.0.1, GET, request: /music/x\r\n"), std::string::npos);
        const std::size_t at = debug.find("127.0.0.1, GET, params: username=bob^Password=");
        ASSERT_NE(at, std::string::npos);
        // Cut down to this one line, so that text from other lines can neither pass nor fail the
        // checks.
        const std::string line = debug.substr(at, debug.find("\r\n", at) - at);
        EXPECT_EQ(line.find("hunter2"), std::string::npos);
        EXPECT_TRUE(line.ends_with("^act=MKD^")) << line;
        EXPECT_NE(line.find("Password=*"), std::string::npos);

        // The value holds a line break followed by text that would look like a log line of its
        // own. The cut comes first: "note=" and 121 letters make 126 characters, so the rest never
        // gets into the log.
        Call("/", {{"note", std::string(200, 'n') + "\r\nforged line"}});
        const std::string after = debugText();
        const std::size_t long_at = after.find("127.0.0.1, GET, params: note=");
        ASSERT_NE(long_at, std::string::npos);
        const std::string longLine = after.substr(long_at, after.find("\r\n", long_at) - long_at);
        const std::string params = longLine.substr(std::string("127.0.0.1, GET, params: ").size());
        EXPECT_EQ(params, "note=" + std::string(121, 'n') + "..");
        EXPECT_EQ(after.find("forged line"), std::string::npos);
    }

    // --- Access and containment. ---

    TEST_F(Handler, NoRequestReachesAFileOutsideTheAccountsFolders)
    {
        const std::int64_t id = Login("bob", "secret");
        const std::string out = outside();
        // About 4000 characters of nested folders that do not exist, followed by three steps up:
        // long enough to strain a path buffer.
        const std::string deep = []
        {
            std::string text = "/music";
            for (int i = 0; i < 2000; ++i)
                text += "/d";
            return text + "/../../../outside/secret.txt";
        }();
        // Different spellings of the way out: plain and encoded dots, backslashes, doubled
        // slashes, an absolute path behind the alias, over-long names, and the icon and preview
        // prefixes. The two texts with a zero byte need their lengths, 41 and 8, since they would
        // otherwise end at the zero and test something else.
        const std::array Documents{
            std::string("/music/../outside/secret.txt"),
            std::string("/music/../../outside/secret.txt"),
            std::string("/music/%2e%2e/%2e%2e/outside/secret.txt"),
            std::string("/music/..%2f..%2foutside%2fsecret.txt"),
            std::string("/music/..\\..\\outside\\secret.txt"),
            std::string("//music//..//..//outside//secret.txt"),
            std::string("/music/a.txt\0/../../../outside/secret.txt", 41),
            std::string("/music/\0", 8) + out + "secret.txt",
            "/music/" + std::string(5000, 'a'),
            "/music/" + std::string(300, 'b') + "/../../outside/secret.txt",
            deep,
            std::string("/music/./../outside/secret.txt"),
            "/" + out + "secret.txt",
            "/music" + out + "secret.txt",
            std::string("/icon-cache/../Settings.List"),
            std::string("/icon-cache/../../../outside/secret.txt"),
            std::string("/icon-cache/logo/../../Settings.List"),
            std::string("/icon-cache/FolderExt.bmp/../../Settings.List"),
            std::string("/icon-cache/../../../outside/logo"),
            "/QUILLFENPREVIEW/" + out + "secret.jpg",
            "/QUILLFENPREVIEW/" + music() + "../../outside/secret.jpg",
            "/QUILLFENPREVIEW" + out + "secret.jpg",
        };
        // Run with and without a session, because the two take different ways through the handler:
        // the icons are open to visitors, folders and previews are not.
        for (const bool loggedIn : {true, false})
            for (const std::string &document : Documents)
            {
                SCOPED_TRACE(document.substr(0, 120) + (loggedIn ? " (logged in)" : " (visitor)"));
                NameValues params;
                if (loggedIn) params.emplace_back("CSessionId", idText(id));
                TReply reply = Call(document, params);
                EXPECT_EQ(BodyOf(reply).find(Secret), std::string::npos);
                // What may come back is a page, the login page among them, or a plain 404. Any
                // other status would mean that the request got further than it should.
                EXPECT_TRUE(reply.status == 200 || reply.status == 404) << reply.status;
                // No row in the transfer table: the request left no open stream on a file.
                EXPECT_EQ(TransferData().size(), 0u);
                takeLogLines();
            }
        // The hidden fields of the actions are held to the same folders.
        for (const char *act : {"DEL", "RMD"})
        {
            // DEL reads "filename" and RMD reads "dir". Both are sent each time, so one request
            // form serves both actions.
            TReply reply = Call(
                "/music/", {{"CSessionId", idText(id)}, {"act", act}, {"filename", out + "secret.txt"}, {"dir", out}});
            EXPECT_EQ(reply.body.find(Secret), std::string::npos);
        }
        EXPECT_EQ(readFile(out + "secret.txt"), Secret);
        EXPECT_TRUE(fs::exists(out));
    }

    TEST_F(Handler, AVisitorNeverReachesTheFileActionsOrTheUploadReceiver)
    {
        writeFile(music() + "keep.txt", "keep");
        const std::string body = mainpath() + "spooled-body";
        // A complete upload as the server would have spooled it to disk, so only the missing login
        // stands between it and the shared folder.
        writeFile(
            body,
            "--b\r\nContent-Disposition: form-data; name=\"filename\"; filename=\"up.txt\"\r\n\r\nx\r\n--b--\r\n");
        TRequest request = Request("/music/", {{"act", "DEL"}, {"filename", music() + "keep.txt"}}, {}, "POST");
        // A single request carries both a deletion and an upload. The log shows the login page and
        // nothing of either action.
        request.bodyFile = body;
        TReply reply = Call(request);
        EXPECT_TRUE(isLoginPage(reply));
        EXPECT_EQ(readFile(music() + "keep.txt"), "keep");
        EXPECT_FALSE(fs::exists(music() + "up.txt"));
        EXPECT_EQ(takeLogLines(), lineList({"127.0.0.1> Login page served."}));
    }

    TEST_F(Handler, AVisitorGetsTheIconsAndTheIconCacheFilesAndTheLoginPageForEverythingElse)
    {
        TReply folderIcon = Call("/icon-cache/FolderExt.bmp");
        EXPECT_EQ(BodyOf(folderIcon), "BM-folder-icon");
        EXPECT_EQ(folderIcon.contentType, "image/bmp");

        // No "a.mp3" exists in the folder. The icon is made from the name alone, so the answer
        // tells a visitor nothing about which files are there.
        TReply icon = Call("/icon-cache/" + music() + "a.mp3");
        EXPECT_EQ(icon.contentType, "image/bmp");
        EXPECT_TRUE(icon.body.starts_with("BM"));
        EXPECT_NE(debugText().find("127.0.0.1, Icon-cache: " + music() + "a.mp3\r\n"), std::string::npos);
        EXPECT_EQ(takeLogLines(), lineList({})) << "icons are not shown in the log view, and *.bmp is not logged";

        TReply file = Call("/music/a.txt");
        EXPECT_TRUE(isLoginPage(file));
        EXPECT_EQ(file.contentType, "text/html; charset=utf-8");
        EXPECT_EQ(takeLogLines(), lineList({"127.0.0.1> Login page served."}));
        EXPECT_NE(debugText().find("127.0.0.1, Anonymous file/folder: /music/a.txt\r\n"), std::string::npos);
    }

    // --- Downloads. ---

    TEST_F(Handler, ADownloadSendsTheExactBytesWithItsTypeAndDateAndLogsItOnceItIsComplete)
    {
        const std::int64_t id = Login("bob", "secret");
        const std::int64_t before = StatsBytesWritten();
        TReply reply = Call("/music/a.txt", {{"CSessionId", idText(id)}});
        // Without a stream the checks below would follow a null pointer, so the test has to stop
        // here.
        ASSERT_TRUE(reply.stream);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.contentType, "text/plain");
        EXPECT_EQ(reply.stream->Size(), 24);
        struct stat info
        {
        };
        ASSERT_EQ(::stat((music() + "a.txt").c_str(), &info), 0);
        EXPECT_FALSE(HeaderOf(reply, "Last-Modified").empty());
        // The handler has finished, yet the line is still missing: it belongs to the end of the
        // transfer, not to the answer's head. Reading the body in the next step brings it.
        EXPECT_EQ(takeLogLines(), lineList({})) << "nothing is served before the body is written";
        EXPECT_EQ(BodyOf(reply), std::string("line one\r\nline two\0\xff end", 24));
        EXPECT_EQ(takeLogLines(), lineList({"127.0.0.1, bob> Served /music/a.txt (text/plain)."}));
        EXPECT_EQ(StatsBytesWritten() - before, 24);
    }

    TEST_F(Handler, ABrokenOffDownloadIsNeitherLoggedNorCounted)
    {
        const std::int64_t id = Login("bob", "secret");
        const std::int64_t before = StatsBytesWritten();
        TReply reply = Call("/music/a.txt", {{"CSessionId", idText(id)}});
        ASSERT_TRUE(reply.stream);
        std::array<char, 4> piece{};
        // 4 of 24 bytes, then the stream is destroyed as when a connection breaks. The row exists
        // as long as the stream does, but neither the line nor the bytes may follow.
        EXPECT_EQ(reply.stream->Read(piece.data(), piece.size()), 4u);
        EXPECT_EQ(TransferData().size(), 1u);
        reply.stream.reset();
        EXPECT_EQ(TransferData().size(), 0u);
        EXPECT_EQ(takeLogLines(), lineList({}));
        EXPECT_EQ(StatsBytesWritten(), before);
    }

    TEST_F(Handler, AFileLargerThan4GBAnnouncesItsWholeSize)
    {
        // 5368709123 bytes. Kept in 32 bits the size would shrink to 1073741827, which the
        // comparison below would show. The 5 is made 64 bits wide before the shift, as a plain int
        // would overflow.
        constexpr std::int64_t Size = (std::int64_t{5} << 30) + 3;
        writeFile(music() + "big.bin", "");
        fs::resize_file(music() + "big.bin", Size); // sparse: takes no disk space
        const std::int64_t id = Login("bob", "secret");
        TReply reply = Call("/music/big.bin", {{"CSessionId", idText(id)}});
        ASSERT_TRUE(reply.stream);
        EXPECT_EQ(reply.stream->Size(), Size);
        reply.stream.reset();
        EXPECT_EQ(takeLogLines(), lineList({})) << "a download that stops early is not served";
    }

    TEST_F(Handler, AHeadRequestIsServedWithoutCountingBytes)
    {
        const std::int64_t id = Login("bob", "secret");
        const std::int64_t before = StatsBytesWritten();
        TReply reply = Call("/music/a.txt", {{"CSessionId", idText(id)}}, {}, "HEAD");
        ASSERT_TRUE(reply.stream);
        EXPECT_EQ(reply.stream->Size(), 24);
        // Not one byte is read, yet the line comes, unlike for a GET dropped early: for a HEAD
        // request the head is the whole answer.
        reply.stream.reset(); // the server sends the headers only
        EXPECT_EQ(takeLogLines(), lineList({"127.0.0.1, bob> Served /music/a.txt (text/plain)."}));
        EXPECT_EQ(StatsBytesWritten(), before);
    }

    TEST_F(Handler, ARemovedAccountMakesItsLiveSessionAVisitorsWithoutEndingIt)
    {
        const std::int64_t id = Login("bob", "secret");
        // Account 0 is bob. The session table still knows the identifier, but without an account
        // behind it the request is treated as a visitor's.
        ASSERT_TRUE(UsersRemove(0));
        TReply reply = Call("/music/", {{"CSessionId", idText(id)}});
        EXPECT_TRUE(isLoginPage(reply));
        EXPECT_EQ(takeLogLines(), lineList({"127.0.0.1> Login page served."}));
        EXPECT_EQ(SessionUser(id), "bob");
    }

    TEST_F(Handler, IfModifiedSinceAnswers304OnlyForTheSameSecondInTheHttpDateForm)
    {
        // Sun, 06 Nov 1994 08:49:37 GMT
        const std::string path = music() + "a.txt";
        // The first entry is the access time, the second the modification time. The extra half
        // second shows that fractions are left out of the comparison, since an HTTP date has whole
        // seconds only.
        const struct timespec times[2] = {{784111777, 0}, {784111777, 500000000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        const std::int64_t id = Login("bob", "secret");
        struct Case
        {
            const char *header;
            int status;
        };
        // The date has to be equal, not merely later: one second more or less sends the file
        // again. The two older HTTP date forms, days and hours that do not exist, and an empty
        // header all count as no match, so the worst result is a download that was not needed.
        constexpr std::array Cases{
            Case{"Sun, 06 Nov 1994 08:49:37 GMT", 304},
            Case{"Xyz, 06 Nov 1994 08:49:37 UTC", 304}, // weekday and zone are not read
            Case{"Sun, 06 Nov 1994 08:49:38 GMT", 200},
            Case{"Sun, 06 Nov 1994 08:49:36 GMT", 200},
            Case{"Sun, 06 nov 1994 08:49:37 GMT", 200}, // an unknown month name reads as January
            Case{"Sunday, 06-Nov-94 08:49:37 GMT", 200},
            Case{"Sun Nov  6 08:49:37 1994", 200},
            Case{"Sun, 31 Feb 1994 08:49:37 GMT", 200},
            Case{"Sun, 06 Nov 1994 24:49:37 GMT", 200},
            Case{"garbage", 200},
            Case{"", 200},
        };
        for (const Case &c : Cases)
        {
            SCOPED_TRACE(c.header);
            TReply reply = Call("/music/a.txt", {{"CSessionId", idText(id)}}, {{"If-Modified-Since", c.header}});
            EXPECT_EQ(reply.status, c.status);
            // Sent with both answers, so a browser learns the date from a 304 as well.
            EXPECT_EQ(HeaderOf(reply, "Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
            // A 304 opens no stream, and so it leaves no line either.
            if (c.status == 304)
            {
                EXPECT_FALSE(reply.stream);
                EXPECT_TRUE(reply.body.empty());
                EXPECT_EQ(takeLogLines(), lineList({}));
            }
            else
            {
                EXPECT_EQ(BodyOf(reply).size(), 24u);
                EXPECT_EQ(takeLogLines(), lineList({"127.0.0.1, bob> Served /music/a.txt (text/plain)."}));
            }
        }
    }

    TEST_F(Handler, TheFileMasksRefuseOrSilenceDownloads)
    {
        TSettingsValues values = SettingsGetAll();
        // The masks are in capitals and the file is "setup.exe", so the match must not depend on
        // letter case.
        values.deniedfiles = "*.EXE;*.DLL";
        values.dontlog = "*.bmp;*.gif;*.jpg";
        SettingsSetAll(values);
        writeFile(music() + "setup.exe", "MZ");
        writeFile(music() + "photo.jpg", "jpeg");
        // An ending missing from the MIME table; it falls back to application/octet-stream.
        writeFile(music() + "data.qqzz", "raw");
        const std::int64_t id = Login("bob", "secret");
        struct Case
        {
            const char *document;
            const char *body; // expected download, or nullptr for the refusal page
            const char *contentType;
            std::vector<std::string> lines;
        };
        // Three outcomes: a denied file gives a page and a line, a file under `dontlog` is sent in
        // silence, and an ordinary one is sent and logged. The silent one shows that the second
        // list affects the log alone.
        const std::array Cases{
            Case{"/music/setup.exe",
                 nullptr,
                 "text/html; charset=utf-8",
                 {"127.0.0.1, bob> Not allowed to download /music/setup.exe"}},
            Case{"/music/photo.jpg", "jpeg", "image/jpeg", {}},
            Case{"/music/data.qqzz",
                 "raw",
                 "application/octet-stream",
                 {"127.0.0.1, bob> Served /music/data.qqzz (application/octet-stream)."}},
        };
        for (const Case &c : Cases)
        {
            SCOPED_TRACE(c.document);
            TReply reply = Call(c.document, {{"CSessionId", idText(id)}});
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.contentType, c.contentType);
            if (c.body == nullptr)
            {
                EXPECT_FALSE(reply.stream);
                EXPECT_NE(reply.body.find("Not allowed to download /music/setup.exe"), std::string::npos);
            }
            else
                EXPECT_EQ(BodyOf(reply), c.body);
            EXPECT_EQ(takeLogLines(), c.lines);
        }
    }

    // --- Listings, forms and refusals. ---

    TEST_F(Handler, AMissingFileAnswers404WithTheErrorPage)
    {
        const std::int64_t id = Login("bob", "secret");
        TReply reply = Call("/music/nothere.txt", {{"CSessionId", idText(id)}});
        // The status is 404 here, while a file refused by its mask answers 200 with a similar
        // page.
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.contentType, "text/html; charset=utf-8");
        EXPECT_NE(reply.body.find("File not found /music/nothere.txt"), std::string::npos);
        EXPECT_EQ(takeLogLines(), lineList({"127.0.0.1, bob> File not found /music/nothere.txt"}));
    }

    TEST_F(Handler, AFolderListingRecordsTheCurrentFolderAndAnUnknownAliasListsTheRoot)
    {
        fs::create_directories(music() + "rock");
        const std::int64_t id = Login("bob", "secret");
        // The alias is written in capitals and still found. The account keeps the real folder with
        // a slash at its end, and the page's form carries the same value.
        TReply reply = Call("/MUSIC/rock", {{"CSessionId", idText(id)}});
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(UsersGet(0).curr, music() + "rock/");
        EXPECT_NE(reply.body.find("value=\"" + HtmlEscape(music() + "rock/") + "\""), std::string::npos);
        EXPECT_EQ(takeLogLines(), lineList({"127.0.0.1, bob> Browse /MUSIC/rock."}));

        // An alias the account does not have is no error: the request succeeds and the log repeats
        // the path as it was asked for.
        TReply root = Call("/photos/x", {{"CSessionId", idText(id)}});
        EXPECT_EQ(root.status, 200);
        EXPECT_EQ(takeLogLines(), lineList({"127.0.0.1, bob> Browse /photos/x."}));
    }

    TEST_F(Handler, TheUploadAndMakeDirectoryFormsFollowTheRights)
    {
        const std::int64_t bob = Login("bob", "secret");
        const std::int64_t anna = Login("anna", "pw-anna");
        struct Case
        {
            std::int64_t id;
            const char *user, *act, *line;
        };
        // bob may upload but not make folders, anna may do neither. A form that is not allowed, or
        // an action in the wrong letter case, is not refused with a message: the plain listing
        // comes instead.
        const std::array Cases{
            Case{bob, "bob", "UPLOAD", "Upload form served."}, Case{bob, "bob", "MKDIR", "Browse /music/."},
            Case{anna, "anna", "UPLOAD", "Browse /music/."},   Case{bob, "bob", "upload", "Browse /music/."},
            Case{bob, "bob", "REFRESH", "Browse /music/."},
        };
        for (const Case &c : Cases)
        {
            SCOPED_TRACE(std::string(c.user) + " " + c.act);
            TReply reply = Call("/music/", {{"CSessionId", idText(c.id)}, {"act", c.act}, {"curr", music()}});
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(takeLogLines(), lineList({"127.0.0.1, " + std::string(c.user) + "> " + c.line}));
        }
    }

    TEST_F(Handler, AnUploadSavesIntoItsFolderCountsItsBytesAndAFailedOneAnswersTheErrorPage)
    {
        const std::int64_t id = Login("bob", "secret");
        // Browsing first makes the music folder bob's current one. The upload itself sends no
        // "curr" parameter. The line of this visit is then thrown away.
        Call("/music/", {{"CSessionId", idText(id)}});
        takeLogLines();
        struct Case
        {
            std::string body;
            std::string savedAs;
            std::string pageText;
        };
        const std::string boundary = "------qfboundary";
        // Builds a body with a single file. The request has no header that names the boundary, so
        // it has to be found in the body.
        const auto part = [&](const std::string &name, const std::string &data)
        {
            return boundary + "\r\nContent-Disposition: form-data; name=\"filename\"; filename=\"" + name +
                   "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n" + boundary + "--\r\n";
        };
        // One upload is saved, one is refused for its name and one has no part at all. In the last
        // case there is no file name to show, which leaves the gap before the full stop in the
        // message.
        const std::array Cases{
            Case{part("up.txt", "uploaded"), "up.txt", "Browse /music/."},
            Case{part("setup.exe", "MZ"), "", "Failed to upload setup.exe."},
            Case{"no parts at all", "", "Failed to upload ."},
        };
        for (const Case &c : Cases)
        {
            SCOPED_TRACE(c.pageText);
            const std::string spool = mainpath() + "spooled-body";
            // Written again for each case, so that every request finds its own body in the spool
            // file.
            writeFile(spool, c.body);
            // Two counters are watched, the one of this run and the overall one. Both have to grow
            // by the size of the whole body, not by that of the file inside it.
            const std::int64_t runBefore = StatsRunBytesRead();
            const std::int64_t before = StatsBytesRead();
            TRequest request = Request("/music/", {{"CSessionId", idText(id)}}, {}, "POST");
            request.bodyFile = spool;
            request.bodySize = static_cast<std::int64_t>(c.body.size());
            TReply reply = Call(request);
            // Every received body counts in the statistics, saved or refused.
            EXPECT_EQ(StatsRunBytesRead() - runBefore, static_cast<std::int64_t>(c.body.size()));
            EXPECT_EQ(StatsBytesRead() - before, static_cast<std::int64_t>(c.body.size()));
            const std::vector<std::string> lines = takeLogLines();
            // Stops before back() is called on an empty list.
            ASSERT_FALSE(lines.empty());
            EXPECT_NE(lines.back().find(c.pageText), std::string::npos) << lines.back();
            if (!c.savedAs.empty())
                EXPECT_EQ(readFile(music() + c.savedAs), "uploaded");
            else
                EXPECT_NE(reply.body.find(c.pageText), std::string::npos);
        }
        EXPECT_NE(debugText().find("multipart/form-data posted\r\n"), std::string::npos);
        EXPECT_FALSE(fs::exists(music() + "setup.exe"));
    }

    TEST_F(Handler, PreviewsAreForLoggedInAccountsAndReportWhatTheyCannotDo)
    {
        // Twice the size of the expected thumbnail in both directions, so 360 x 240 has to become
        // 180 x 120 with its shape kept.
        QImage picture(360, 240, QImage::Format_RGB32);
        picture.fill(QColor(10, 200, 30));
        ASSERT_TRUE(picture.save(QString::fromStdString(music() + "p.bmp"), "BMP"));
        writeFile(music() + "report.jpg.txt", "not a picture");
        writeFile(music() + "song.mp3", "id3");
        const std::int64_t id = Login("bob", "secret");

        TReply visitor = Call("/QUILLFENPREVIEW/" + music() + "p.bmp");
        // The login page comes before the picture is touched, even though the file exists.
        EXPECT_TRUE(isLoginPage(visitor));
        takeLogLines();

        TReply preview = Call("/QUILLFENPREVIEW/" + music() + "p.bmp", {{"CSessionId", idText(id)}});
        EXPECT_EQ(preview.contentType, "image/bmp");
        QImage thumbnail;
        // The answer is decoded again: a correct type with a broken picture would fail here.
        ASSERT_TRUE(thumbnail.loadFromData(reinterpret_cast<const uchar *>(preview.body.data()),
                                           static_cast<int>(preview.body.size()), "BMP"));
        EXPECT_EQ(thumbnail.size(), QSize(180, 120));
        EXPECT_EQ(takeLogLines(), lineList({}));

        struct Case
        {
            std::string file, message;
        };
        // Three ways to fail, each with its own text. ".jpg" in the middle of the first name is
        // enough for it to be tried as a picture, and the decoding then fails. The second is
        // turned away by its name, and the third is not there.
        const std::array Cases{
            Case{"report.jpg.txt", "Exception on creating preview of "},
            Case{"song.mp3", "Not able to create preview of "},
            Case{"missing.jpg", "File not found "},
        };
        for (const Case &c : Cases)
        {
            SCOPED_TRACE(c.file);
            const std::string document = "/QUILLFENPREVIEW/" + music() + c.file;
            TReply reply = Call(document, {{"CSessionId", idText(id)}});
            // These failures are reported with 200, the missing file too, unlike a missing
            // download.
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(takeLogLines(), lineList({"127.0.0.1, bob> " + c.message + document + "."}));
        }
    }

    // --- The error line and the parameters line. ---

    TEST_F(Handler, TheErrorLineNamesTheAccountsAddressAsItWasWhenTheRequestBegan)
    {
        const std::int64_t id = Login("bob", "secret"); // from 127.0.0.1
        const auto from = [id](const std::string &peer) {
            return Call("/music/nothere.txt", {{"CSessionId", idText(id)}}, {}, "GET", peer);
        };
        EXPECT_EQ(from("10.0.0.9").status, 404);
        EXPECT_EQ(takeLogLines(), lineList({"127.0.0.1, bob> File not found /music/nothere.txt"}));
        EXPECT_EQ(UsersGet(0).addr, "10.0.0.9");
        from("10.0.0.9");
        EXPECT_EQ(takeLogLines(), lineList({"10.0.0.9, bob> File not found /music/nothere.txt"}));
    }

    TEST_F(Handler, TheParametersLineIsCutAfter126CharactersCountedAsCharacters)
    {
        // "ü" in UTF-8. A cut that counted bytes would come too early and could split the
        // character in two.
        const std::string u = "\xC3\xBC"; // one character, two bytes
        const auto times = [](const std::string &part, const int n)
        {
            std::string text;
            for (int i = 0; i < n; ++i)
                text += part;
            return text;
        };
        struct Case
        {
            std::string value, expected;
        };
        // "note=" and the closing "^" bring 6 characters of their own.
        const std::array Cases{
            Case{times("n", 122), "note=" + times("n", 122) + "^"},
            Case{times("n", 123), "note=" + times("n", 121) + ".."},
            Case{times(u, 122), "note=" + times(u, 122) + "^"},
            Case{times(u, 123), "note=" + times(u, 121) + ".."},
            Case{times(u, 200), "note=" + times(u, 121) + ".."},
        };
        for (const Case &c : Cases)
        {
            SCOPED_TRACE(c.value.size());
            std::error_code ec;
            // The search below finds the first matching line, so the lines of the case before have
            // to go. With the error code a log that does not exist yet is no failure.
            fs::remove(mainpath() + "debug.log", ec);
            Call("/", {{"note", c.value}});
            const std::string debug = debugText();
            const std::string head = "127.0.0.1, GET, params: ";
            const std::size_t at = debug.find(head);
            ASSERT_NE(at, std::string::npos);
            // From behind the head to the end of the line: the position of the line break less the
            // start of the line and the length of the head.
            EXPECT_EQ(debug.substr(at + head.size(), debug.find("\r\n", at) - at - head.size()), c.expected);
        }
    }
} // namespace
