/*
 * Exercises the update client over loopback TCP against a scripted fake server, then the helpers
 * around it: lenient number parsing, server address parsing, build numbers and detached
 * signatures. A client test first scripts a reply for a command and argument, then makes one
 * client call and checks the result, the log lines, the progress calls and the files written to a
 * temporary folder. Refusals by the server come back as false with a log line, while a broken
 * transfer or an overlong line throws TUpdateError. Log wording is compared exactly and in order,
 * so changing a message or adding one breaks these tests.
 */
#include "update/u_update.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include "config/u_text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "update/fake_update_server.h"

namespace
{
    // A client aimed at the fake server, collecting its log lines and progress calls.
    class ClientTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // The client's constructor has already taken a host and port from the environment or
            // the defaults, so both must be overwritten before the first request, or the tests
            // would leave the loopback server.
            client.host = "127.0.0.1";
            client.port = server.port();
            // Two seconds bounds how long a stuck test can hang; tests about timeouts lower
            // readTimeout themselves.
            client.connectTimeout = std::chrono::milliseconds(2000);
            client.readTimeout = std::chrono::milliseconds(2000);
            client.log = [this](const std::string &line) { lines.push_back(line); };
            client.progress = [this](std::int64_t total, std::int64_t received)
            { pieces.emplace_back(total, received); };
            client.pump = [this] { ++pumps; };
        }

        // Declared before the client, so it is constructed first and destroyed last, and outlives
        // the client that talks to it.
        FakeUpdateServer server;
        TUpdateClient client;
        TempDir dir;
        std::vector<std::string> lines;
        // One pair per progress call: the announced size, then the running count of bytes received
        // so far.
        std::vector<std::pair<std::int64_t, std::int64_t>> pieces;
        int pumps = 0;
    };

    // Builds test data in which a lost, repeated or swapped block shows. With i * 7 alone the
    // bytes would repeat every 256, and exchanging two 32768-byte pieces would go unnoticed; i /
    // 251 shifts each stretch, so byte 0 is 0 but byte 256 is (1792 + 1) & 0xFF = 1.
    std::string Pattern(std::size_t size)
    {
        std::string data(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
        return data;
    }
} // namespace

TEST_F(ClientTest, RetrieveBuildSendsTheThreeRequestLinesAndReadsTheNumber)
{
    server.build(45);
    std::int32_t build = 0;
    ASSERT_TRUE(client.RetrieveBuild("QuillfenInstall.exe", build, false));
    EXPECT_EQ(build, 45);
    // The call was not quiet, so an empty log means that a successful build query reports nothing
    // by itself.
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(client.Connected());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header, "QuillfenUpdate");
    EXPECT_EQ(requests[0].command, "GETBUILD");
    EXPECT_EQ(requests[0].argument, "QuillfenInstall.exe");
}

TEST_F(ClientTest, CharactersOutsideAsciiAndLineBreaksAreSentAsQuestionMarks)
{
    std::int32_t build = 0;
    // The result is ignored because only the request matters. The three non-ASCII characters take
    // 2, 2 and 3 bytes in UTF-8 yet become one question mark each, so replacement works per
    // character, not per byte. CR and LF become one mark each, which keeps the name from splitting
    // into a further line of the line-based request.
    client.RetrieveBuild("Gr\xC3\xBC\xC3\x9F\xE2\x82\xAC.exe\r\nGETFILE", build, true);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].argument, "Gr???.exe??GETFILE");
}

TEST_F(ClientTest, EveryStatusButYesHasItsLogLineUnlessQuiet)
{
    struct Case
    {
        std::string_view status, line;
    };
    // The last three rows pin an exact comparison: lower case or a trailing space is enough to
    // make a YES unknown.
    constexpr std::array Cases{
        Case{"HDR", "Header check failed"},           Case{"ERR", "Error occured while checking update"},
        Case{"FNF", "File was not found on server"},  Case{"UCM", "Unknown command reply from server"},
        Case{"", "Unknown response from server"},     Case{"yes", "Unknown response from server"},
        Case{"YES ", "Unknown response from server"},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.status);
        server.status("GETBUILD", "QuillfenInstall.exe", std::string(c.status));
        for (const bool quiet : {false, true})
        {
            lines.clear();
            // An arbitrary start value that no reply contains, so the check below proves that a
            // failed call leaves the caller's number untouched.
            std::int32_t build = -7;
            EXPECT_FALSE(client.RetrieveBuild("QuillfenInstall.exe", build, quiet));
            EXPECT_EQ(build, -7);
            if (quiet)
                EXPECT_TRUE(lines.empty());
            else
                EXPECT_EQ(lines, std::vector<std::string>{std::string(c.line)});
        }
    }
}

// Blanks are skipped, an optional minus is taken, and reading stops at the first character that is
// not a digit, so "45abc" gives 45 and "1 2" gives 1. Text without leading digits gives 0 rather
// than an error, so callers that must tell "0" from garbage need their own check. Values too large
// for 64 bits stop at INT64_MAX.
TEST(LenientNumber, ReadsTheLeadingDigitsAfterBlanks)
{
    struct Case
    {
        std::string_view line;
        std::int64_t value;
    };
    constexpr std::array Cases{
        Case{"45", 45},
        Case{"   45", 45},
        Case{"\t7", 7},
        Case{"45abc", 45},
        Case{"abc", 0},
        Case{"", 0},
        Case{"-12", -12},
        Case{"1 2", 1},
        Case{"5000000000", 5000000000},
        Case{"99999999999999999999999", INT64_MAX},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(LenientNumber(std::string(c.line)), c.value);
    }
}

TEST_F(ClientTest, BuildNumbersAreReadLenientlyAndBoundedTo32Bits)
{
    server.reply("GETBUILD", "a", {"YES\r\n  46 beta\r\n"});
    // 99999999999 fits in 64 bits but not in 32, so it must be clamped to 2147483647; a plain
    // narrowing cast would produce an unrelated number.
    server.reply("GETBUILD", "b", {"YES\r\n99999999999\r\n"});
    server.reply("GETBUILD", "c", {"YES\n12\n"}); // bare LF endings are lines too
    std::int32_t build = 0;
    ASSERT_TRUE(client.RetrieveBuild("a", build, false));
    EXPECT_EQ(build, 46);
    ASSERT_TRUE(client.RetrieveBuild("b", build, false));
    EXPECT_EQ(build, INT32_MAX);
    ASSERT_TRUE(client.RetrieveBuild("c", build, false));
    EXPECT_EQ(build, 12);
}

// Text such as "soon" is accepted and read as date 0, so success does not prove that the server
// sent a number. The blank line for c.dat fails without logging, and d.dat has no scripted reply,
// so the one log line comes from d.dat.
TEST_F(ClientTest, RetrieveDateFailsOnlyOnAnEmptyLine)
{
    server.reply("GETDATE", "a.dat", {"YES\r\n40000\r\n"});
    server.reply("GETDATE", "b.dat", {"YES\r\nsoon\r\n"});
    server.reply("GETDATE", "c.dat", {"YES\r\n\r\n"});
    std::int32_t date = -1;
    ASSERT_TRUE(client.RetrieveDate("a.dat", date, false));
    EXPECT_EQ(date, 40000);
    ASSERT_TRUE(client.RetrieveDate("b.dat", date, false));
    EXPECT_EQ(date, 0);
    EXPECT_FALSE(client.RetrieveDate("c.dat", date, false));
    EXPECT_FALSE(client.RetrieveDate("d.dat", date, false));
    EXPECT_EQ(lines, std::vector<std::string>{"File was not found on server"});
}

TEST_F(ClientTest, RetrieveListKeepsTheNamesMatchingTheMaskWithoutCase)
{
    // The count of 4 covers the names sent, not the ones kept. README fails the mask, and so does
    // c.so.1, because the mask must match to the end of the name; the log line therefore says 2.
    // The names arrive without the plugins/ folder that is part of the requested mask.
    server.reply("GETLIST", "plugins/*.so", {"YES\r\n4\r\na.so\r\nREADME\r\nB.SO\r\nc.so.1\r\n"});
    // The leftover entry shows that the call replaces the list instead of appending to it.
    std::vector<std::string> list{"old"};
    ASSERT_TRUE(client.RetrieveList("plugins/*.so", list, false));
    EXPECT_EQ(list, (std::vector<std::string>{"a.so", "B.SO"}));
    EXPECT_EQ(lines, (std::vector<std::string>{"File list request sent.", "List of files received (2)."}));
}

TEST_F(ClientTest, RetrieveListStopsAtTheCountOrAnEmptyLineAndReadsOneLineForZero)
{
    std::vector<std::string> list;
    // With a count of 2, x3 is never taken, even though the server sent it.
    server.reply("GETLIST", "*", {"YES\r\n2\r\nx1\r\nx2\r\nx3\r\n"});
    ASSERT_TRUE(client.RetrieveList("*", list, true));
    EXPECT_EQ(list, (std::vector<std::string>{"x1", "x2"}));
    // The blank line ends the list after one name although 5 were announced; x2 behind it is
    // ignored.
    server.reply("GETLIST", "*", {"YES\r\n5\r\nx1\r\n\r\nx2\r\n"});
    ASSERT_TRUE(client.RetrieveList("*", list, true));
    EXPECT_EQ(list, (std::vector<std::string>{"x1"}));
    // A count of 0 still reads one line, so x1 is returned. Turning the reading loop into one that
    // tests the count first would change this result.
    server.reply("GETLIST", "*", {"YES\r\n0\r\nx1\r\nx2\r\n"});
    ASSERT_TRUE(client.RetrieveList("*", list, true));
    EXPECT_EQ(list, (std::vector<std::string>{"x1"}));
    EXPECT_TRUE(lines.empty());

    // A refusal logs two lines after the request line: the one for the status, then the one for
    // the failed listing.
    server.status("GETLIST", "*", "ERR");
    EXPECT_FALSE(client.RetrieveList("*", list, false));
    EXPECT_EQ(lines, (std::vector<std::string>{"File list request sent.", "Error occured while checking update",
                                               "Failed to retrieve files listing."}));
}

TEST_F(ClientTest, DownloadFileStreamsTheFileInPiecesAndReportsEachOne)
{
    const std::string data = Pattern(100000);
    server.file("QuillfenInstall.exe", data);
    std::string result;
    // The data folder does not exist yet, so the client has to create it. The last two arguments
    // are quiet, then whether to drop the folder part of the requested name.
    ASSERT_TRUE(client.DownloadFile("QuillfenInstall.exe", dir.folder() + "data", result, false, true));
    EXPECT_EQ(result, dir.folder() + "data/QuillfenInstall.exe");
    EXPECT_EQ(dir.read("data/QuillfenInstall.exe"), data);
    EXPECT_EQ(lines, (std::vector<std::string>{"Downloading QuillfenInstall.exe..",
                                               "QuillfenInstall.exe completed (" + SizeText(100000) + ")"}));
    ASSERT_FALSE(pieces.empty());
    std::int64_t last = 0;
    // Received counts are cumulative and strictly growing, with steps of at most 32768 bytes.
    // 100000 bytes therefore need at least four calls, since three full pieces reach only 98304.
    // Piece sizes depend on how the data arrives, so the exact number of calls is not checked.
    for (const auto &[total, received] : pieces)
    {
        EXPECT_EQ(total, 100000);
        EXPECT_GT(received, last);
        EXPECT_LE(received - last, 32768);
        last = received;
    }
    EXPECT_EQ(last, 100000);
    EXPECT_FALSE(client.Downloading());
    EXPECT_FALSE(client.Connected());
}

TEST_F(ClientTest, DownloadFileKeepsAFolderPartUnlessToldNotToAndSetsTheDate)
{
    server.file("notes/new.txt", "hello");
    std::string result;
    // Passing false as the fifth argument keeps notes/, so the file lands in a subfolder that the
    // client must create.
    ASSERT_TRUE(client.DownloadFile("notes/new.txt", dir.folder(), result, true, false));
    EXPECT_EQ(result, dir.folder() + "notes/new.txt");
    EXPECT_EQ(dir.read("notes/new.txt"), "hello");

    const double date = 45000.5; // 2023-03-15 12:00 local time
    // The folder is passed without a trailing separator here, and the result must still contain
    // one before the file name.
    ASSERT_TRUE(client.DownloadFile("notes/new.txt", dir.path().string(), result, true, true, date));
    EXPECT_EQ(result, dir.folder() + "new.txt");
    // The struct keyword is required because the function stat hides the type of the same name;
    // the empty braces zero the fields.
    struct stat info
    {
    };
    ASSERT_EQ(::stat(result.c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, UnixFromDateTime(date));
    EXPECT_TRUE(lines.empty());
}

// With a size of 0 there are no bytes to write, yet the target must still be opened and truncated.
// Otherwise the old contents would survive a download reported as complete.
TEST_F(ClientTest, AnEmptyFileIsCreatedForASizeOfZero)
{
    server.file("empty.txt", "");
    dir.write("empty.txt", "old contents");
    std::string result;
    ASSERT_TRUE(client.DownloadFile("empty.txt", dir.folder(), result, false, true));
    EXPECT_TRUE(std::filesystem::exists(result));
    EXPECT_EQ(std::filesystem::file_size(result), 0u);
    EXPECT_EQ(lines.back(), "empty.txt completed (0 Byte(s))");
}

TEST_F(ClientTest, DownloadFileFailsWithoutASizeOrAFile)
{
    // A lenient read of "ERR" would give 0 and pass for an empty file, so the size line needs a
    // stricter check than build numbers do. The blank line and the negative size fail in the same
    // way.
    server.reply("GETFILE", "a.bin", {"YES\r\nERR\r\n"});
    server.reply("GETFILE", "b.bin", {"YES\r\n\r\n"});
    server.reply("GETFILE", "c.bin", {"YES\r\n-5\r\n"});
    std::string result;
    EXPECT_FALSE(client.DownloadFile("a.bin", dir.folder(), result, false, true));
    EXPECT_FALSE(client.DownloadFile("b.bin", dir.folder(), result, false, true));
    EXPECT_FALSE(client.DownloadFile("c.bin", dir.folder(), result, false, true));
    EXPECT_FALSE(client.DownloadFile("d.bin", dir.folder(), result, false, true));
    EXPECT_EQ(lines, (std::vector<std::string>{"Failed to read a.bin filesize", "Failed to read b.bin filesize",
                                               "Failed to read c.bin filesize", "File was not found on server",
                                               "Failed to download d.bin"}));
    // The size is checked before the target is opened, so a failed request leaves no empty file
    // behind.
    EXPECT_FALSE(std::filesystem::exists(dir.file("a.bin")));

    lines.clear();
    EXPECT_FALSE(client.DownloadFile("", dir.folder(), result, false, true));
    EXPECT_FALSE(client.DownloadFile("a.bin", "", result, false, true));
    EXPECT_EQ(lines, (std::vector<std::string>{"Insufficient request data", "Insufficient request data"}));
}

TEST_F(ClientTest, AFolderThatCannotBeMadeIsLoggedEvenWhenQuiet)
{
    server.file("x.bin", "abc");
    // A regular file sits where a parent folder is needed, so creating blocker/sub fails whatever
    // permissions the test runs with.
    dir.write("blocker", "a file where the folder should be");
    std::string result;
    EXPECT_FALSE(client.DownloadFile("x.bin", dir.folder() + "blocker/sub", result, true, true));
    EXPECT_EQ(lines, std::vector<std::string>{"Cannot create target folder " + dir.folder() + "blocker/sub."});
}

TEST_F(ClientTest, ATransferCutMidFileLeavesWhatArrivedAndFails)
{
    const std::string data = Pattern(70000);
    // The reply announces 200000 bytes but delivers 70000 before the connection ends. The partial
    // file stays on disk, so a caller that catches the error must not take the file's existence
    // for success. The connection and the downloading flag are reset even though the call leaves
    // by an exception.
    server.reply("GETFILE", "QuillfenInstall.exe", {"YES\r\n200000\r\n" + data});
    std::string result;
    EXPECT_THROW(client.DownloadFile("QuillfenInstall.exe", dir.folder(), result, false, true), TUpdateError);
    EXPECT_EQ(dir.read("QuillfenInstall.exe"), data);
    EXPECT_FALSE(client.Downloading());
    EXPECT_FALSE(client.Connected());
    EXPECT_EQ(lines, std::vector<std::string>{"Downloading QuillfenInstall.exe.."});
}

TEST_F(ClientTest, FileBytesThatStopArrivingAreAnErrorAfterTheReadTimeout)
{
    server.reply("GETFILE", "slow.bin", {"YES\r\n10\r\nabc", 0, false});
    // The fake server closes after its bytes; a silent tail needs a reply that holds the line open.
    server.reply("GETFILE", "stuck.bin", {"", 0, true});
    client.readTimeout = std::chrono::milliseconds(200);
    std::string result;
    // Where the data stops decides the outcome: after the size has been read, 3 of 10 bytes make
    // the call throw. When the status line itself never comes, as with stuck.bin, the call returns
    // false and logs an unknown response.
    EXPECT_THROW(client.DownloadFile("slow.bin", dir.folder(), result, true, true), TUpdateError);
    EXPECT_EQ(dir.read("slow.bin"), "abc");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.DownloadFile("stuck.bin", dir.folder(), result, false, true));
    // The limit equals the read timeout from SetUp, so passing shows that the shorter 200 ms set
    // above is the one in force.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(lines, (std::vector<std::string>{"Unknown response from server", "Failed to download stuck.bin"}));
}

TEST_F(ClientTest, ASilentServerReadsAsAnEmptyStatusAfterTheTimeoutWhileThePumpRuns)
{
    server.silence();
    client.readTimeout = std::chrono::milliseconds(300);
    std::int32_t build = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.RetrieveBuild("QuillfenInstall.exe", build, false));
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the client waits out the whole timeout; the loose upper bound
    // leaves room for slow machines.
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(lines, std::vector<std::string>{"Unknown response from server"});
    EXPECT_GE(pumps, 3); // the window keeps running while the client waits
}

TEST_F(ClientTest, ALineOverTheBoundIsAnError)
{
    // The bound is 16384 characters without the line ending: this line passes and one more digit
    // fails. The "endless" reply has no line ending at all, so the length must be checked while
    // reading, not once the line is complete.
    const std::string longest(16384, '7');
    server.reply("GETBUILD", "ok", {"YES\r\n" + longest + "\r\n"});
    server.reply("GETBUILD", "long", {"YES\r\n" + longest + "7\r\n"});
    server.reply("GETBUILD", "endless", {"YES\r\n" + std::string(100000, '7')});
    std::int32_t build = 0;
    EXPECT_TRUE(client.RetrieveBuild("ok", build, false));
    for (const char *name : {"long", "endless"})
    {
        SCOPED_TRACE(name);
        // Caught by hand rather than with EXPECT_THROW so that the message can be checked;
        // ADD_FAILURE covers the case where nothing is thrown.
        try
        {
            client.RetrieveBuild(name, build, false);
            ADD_FAILURE() << "no error";
        }
        catch (const TUpdateError &error)
        {
            EXPECT_STREQ(error.what(), "Max line length exceeded.");
        }
        EXPECT_FALSE(client.Connected());
    }
}

TEST_F(ClientTest, AServerThatIsNotThereFailsToConnect)
{
    client.port = 1; // nothing listens on 127.0.0.1:1
    std::int32_t build = 0;
    EXPECT_FALSE(client.RetrieveBuild("QuillfenInstall.exe", build, false));
    EXPECT_FALSE(client.RetrieveBuild("QuillfenInstall.exe", build, true));
    std::string result;
    EXPECT_FALSE(client.DownloadFile("a", dir.folder(), result, false, true));
    EXPECT_EQ(result, dir.folder() + "a"); // set before connecting
    // The two lines come from the first and third calls, as the second was quiet. A download that
    // cannot connect adds no "Failed to download" line, unlike one refused by status.
    EXPECT_EQ(lines, (std::vector<std::string>{"Failed to connect.", "Failed to connect."}));
}

TEST_F(ClientTest, UpdateIndividualFileDownloadsOnlyWhatIsNewerOnTheServer)
{
    int cleared = 0;
    // Each update check clears the log once as it starts, so every comparison below sees the lines
    // of a single call and the counter ends at 3.
    client.clearLog = [&]
    {
        ++cleared;
        lines.clear();
    };
    server.reply("GETDATE", "tool.dat", {"YES\r\n45000\r\n"});
    server.file("tool.dat", "new tool");
    // No local tool.dat exists yet, which counts as out of date, so the file is fetched whatever
    // date the server gives.
    EXPECT_TRUE(client.UpdateIndividualFile("tool.dat", dir.path().string()));
    EXPECT_EQ(dir.read("tool.dat"), "new tool");
    EXPECT_EQ(lines, (std::vector<std::string>{"Checking updates for tool.dat..", "Downloading update..",
                                               "Downloading tool.dat..", "tool.dat completed (8 Byte(s))",
                                               "Update downloaded to " + dir.path().string() + "."}));

    // The file just written is dated today, later than day 45000.
    EXPECT_FALSE(client.UpdateIndividualFile("tool.dat", dir.folder()));
    EXPECT_EQ(lines, (std::vector<std::string>{"Checking updates for tool.dat..", "No updates available."}));

    // Only the date reply is removed; the file itself is still offered, so the false result shows
    // that without a date no download is attempted.
    server.remove("GETDATE", "tool.dat");
    EXPECT_FALSE(client.UpdateIndividualFile("tool.dat", dir.folder()));
    EXPECT_EQ(lines, (std::vector<std::string>{"Checking updates for tool.dat..", "File was not found on server",
                                               "Failed to retrieve date."}));
    EXPECT_EQ(cleared, 3);
}

TEST(UpdateServer, TheEnvironmentVariableReplacesHostAndPort)
{
    struct Case
    {
        std::string_view text;
        bool valid;
        std::string_view host;
        std::int32_t port;
    };
    // The port must be all digits and lie within 1 to 65535, so "8a" is refused here where
    // LenientNumber would read 8. Brackets around an IPv6 address separate its colons from the one
    // before the port, and are stripped from the host.
    constexpr std::array Cases{
        Case{"127.0.0.1:5000", true, "127.0.0.1", 5000},
        Case{"updates.example.org:4995", true, "updates.example.org", 4995},
        Case{"[::1]:80", true, "::1", 80},
        Case{"127.0.0.1", false, "", 0},
        Case{":80", false, "", 0},
        Case{"host:", false, "", 0},
        Case{"host:0", false, "", 0},
        Case{"host:65536", false, "", 0},
        Case{"host:8a", false, "", 0},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.text);
        // Placeholder values that show a refused text changes neither the host nor the port.
        TUpdateServer server{"unchanged", 1};
        EXPECT_EQ(ParseUpdateServer(std::string(c.text), server), c.valid);
        EXPECT_EQ(server.host, c.valid ? c.host : "unchanged");
        EXPECT_EQ(server.port, c.valid ? c.port : 1);
    }

    ScopedEnv variable{"QUILLFEN_UPDATE_SERVER", std::nullopt};
    EXPECT_EQ(UpdateServer().port, 4995);
    EXPECT_FALSE(UpdateServer().host.empty());

    FakeUpdateServer fake;
    fake.build(77);
    variable.set(fake.address());
    TUpdateClient client; // takes the server from the environment
    // Cleared before the first request, so the checks below prove that the client copied the
    // server when it was constructed and does not read the variable again.
    variable.set(std::nullopt);
    EXPECT_EQ(client.host, "127.0.0.1");
    EXPECT_EQ(client.port, fake.port());
    std::int32_t build = 0;
    ASSERT_TRUE(client.RetrieveBuild("QuillfenInstall.exe", build, true));
    EXPECT_EQ(build, 77);
}

// A version with fewer than four parts gives build 0 instead of an error.
TEST(UpdateBuild, IsTheFourthPartOfTheVersion)
{
    EXPECT_EQ(UpdateBuildOf("1.2.3.45"), 45);
    EXPECT_EQ(UpdateBuildOf("1.2.3"), 0);
    EXPECT_EQ(UpdateBuildOf(""), 0);
    // The program's own build is the fourth part of its version, as the build system counts it.
    EXPECT_EQ(ProgramBuild(), QF_TEST_BUILD);
}

TEST(Signature, OnlyAMatchingSignatureOfTheFileUnderTheBuiltInKeyIsValid)
{
    // sodium_init returns 1 when the library was already initialised and -1 on failure, so
    // anything from 0 up is accepted. It has to run before the key pair is generated.
    ASSERT_GE(sodium_init(), 0);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    // Two hex digits per key byte plus the terminating zero: 65 characters for a 32-byte key.
    char hex[2 * crypto_sign_PUBLICKEYBYTES + 1];
    sodium_bin2hex(hex, sizeof hex, pk, sizeof pk);
    const std::string key = hex;

    TempDir dir;
    const std::string data = Pattern(50000);
    dir.write("inst", data);
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char *>(data.data()), data.size(), sk);
    dir.write("inst.sig", std::string(reinterpret_cast<char *>(signature), sizeof signature));
    dir.write("short.sig", std::string(reinterpret_cast<char *>(signature), sizeof signature - 1));
    // One extra byte makes the signature wrong while its length stays right, which separates Bad
    // from the 63-byte short.sig that is Malformed.
    dir.write("other", data + "x");

    EXPECT_EQ(VerifyDetachedSignature(dir.file("inst"), dir.file("inst.sig"), key), TSignatureCheck::Valid);
    EXPECT_EQ(VerifyDetachedSignature(dir.file("other"), dir.file("inst.sig"), key), TSignatureCheck::Bad);
    EXPECT_EQ(VerifyDetachedSignature(dir.file("inst"), dir.file("none.sig"), key), TSignatureCheck::Missing);
    EXPECT_EQ(VerifyDetachedSignature(dir.file("inst"), dir.file("short.sig"), key), TSignatureCheck::Malformed);
    EXPECT_EQ(VerifyDetachedSignature(dir.file("inst"), dir.file("inst.sig"), ""), TSignatureCheck::NoKey);
    // Dropping two digits leaves 62, one key byte short. The 64 z characters below have the right
    // length but are not hex, so both length and digits are checked before a key is used.
    EXPECT_EQ(VerifyDetachedSignature(dir.file("inst"), dir.file("inst.sig"), key.substr(2)), TSignatureCheck::NoKey);
    EXPECT_EQ(VerifyDetachedSignature(dir.file("inst"), dir.file("inst.sig"), std::string(64, 'z')),
              TSignatureCheck::NoKey);

    unsigned char otherPk[crypto_sign_PUBLICKEYBYTES], otherSk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(otherPk, otherSk);
    sodium_bin2hex(hex, sizeof hex, otherPk, sizeof otherPk);
    // A well-formed key from another pair gives Bad, not NoKey: the signature was checked and did
    // not match.
    EXPECT_EQ(VerifyDetachedSignature(dir.file("inst"), dir.file("inst.sig"), hex), TSignatureCheck::Bad);
}
