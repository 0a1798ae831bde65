// The resumable upload route on the real server over 127.0.0.1: creation, parts, offsets, a cut part,
// termination, expiry, unknown ids and the upload receiver's rules at creation and at completion.

#include "server/u_resumable.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sodium.h>
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "httpserver_client.h"
#include "http/u_httpdate.h"
#include "server/u_handler.h"
#include "support/handler_call.h"
#include "support/running_server.h"
#include "transfers/u_filestream.h"
#include "transfers/u_statistics.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace
{
    std::string base64(const std::string &text)
    {
        // The length includes the closing NUL: "a.txt" has 5 bytes, which makes 8 characters and a
        // buffer of 9. The resize below brings it back to 8, since a NUL in the header would spoil
        // the metadata.
        std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char *>(text.data()), text.size(),
                          sodium_base64_VARIANT_ORIGINAL);
        out.resize(out.size() - 1); // the closing NUL
        return out;
    }

    // A file that cannot be opened reads as "", so a missing file shows up as a failed comparison,
    // not as an exception.
    std::string readFile(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    void writeFile(const std::string &path, const std::string &data)
    {
        // The temporary stream is closed at the end of this statement, so the data is in the file
        // before the next request is sent. An existing file is replaced; a missing parent folder
        // makes the write fail without a word.
        std::ofstream(path, std::ios::binary) << data;
    }

    // A share with bob (every right), carl (may upload, may not delete) and anna (no right), each
    // logged in, and the real server with the handler and the body target hook.
    class Resumable : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // Creates the share as well, as the parent of "sub". "outside" lies beside the share
            // and is the target for requests that try to leave it.
            fs::create_directories(share() + "sub");
            fs::create_directories(m_root + "outside");
            TSettingsValues values = SettingsGetAll();
            // The mask is in upper case and the test sends "setup.exe", so this also covers
            // matching without regard to case.
            values.deniedfiles = "*.EXE";
            SettingsSetAll(values);
            TUserData bob;
            bob.user = "bob";
            bob.virtualdir = "files=" + share() + ";";
            bob.allow_upload = bob.allow_deletefile = true;
            ASSERT_TRUE(UsersAdd(bob, "secret"));
            // Each account starts as a copy of an earlier one: anna is copied from carl and so
            // lacks the delete right too.
            TUserData carl = bob;
            carl.user = "carl";
            carl.allow_deletefile = false;
            ASSERT_TRUE(UsersAdd(carl, "pw-carl"));
            TUserData anna = carl;
            anna.user = "anna";
            anna.allow_upload = false;
            ASSERT_TRUE(UsersAdd(anna, "pw-anna"));
            TUserData hal = bob; // shares the home, which holds the data folder
            hal.user = "hal";
            hal.virtualdir = "home=" + m_root + ";";
            ASSERT_TRUE(UsersAdd(hal, "pw-hal"));
            // Set before the server starts, so that no request can arrive while the hook is
            // missing.
            m_server.server().SetBodyTarget(ResumableBodyTarget);
            ASSERT_NO_FATAL_FAILURE(m_server.start([](const TRequest &request) { return HandleRequest(request); }));
            m_bob = Login("bob", "secret");
            m_carl = Login("carl", "pw-carl");
            m_anna = Login("anna", "pw-anna");
            m_hal = Login("hal", "pw-hal");
            // A failed login gives 0, and query() leaves the session out for 0. Without these
            // checks the tests would go on as requests with no session.
            ASSERT_NE(m_bob, 0);
            ASSERT_NE(m_carl, 0);
            ASSERT_NE(m_anna, 0);
            ASSERT_NE(m_hal, 0);
        }
        void TearDown() override
        {
            // The server stops first, so none of its requests is running while the hooks are put
            // back. Clock and free space are set through free functions, not on the fixture, and
            // would otherwise carry over into the next test.
            m_server.server().Stop();
            ResumableSetClock({});
            ResumableSetFreeSpace({});
        }

        std::string share() const { return m_root + "share/"; }
        std::string staging() const { return m_root + "data/Quillfen/uploads/"; }

        Response send(const std::string &request) const { return Exchange(m_server.port(), request); }

        static std::string query(const std::int64_t session)
        {
            return session ? "?CSessionId=" + std::to_string(session) : "";
        }

        // Name and folder travel base64-encoded in one Upload-Metadata header, and the request has
        // no body. `extra` carries the protocol version, so a test can send another one or, with
        // "", none.
        Response create(const std::int64_t session, const std::string &name, const std::string &folder,
                        const std::int64_t length, const std::string &extra = "Tus-Resumable: 1.0.0\r\n") const
        {
            return send("POST /.uploads" + query(session) + " HTTP/1.1\r\nHost: a\r\n" + extra +
                        "Upload-Length: " + std::to_string(length) + "\r\nUpload-Metadata: filename " + base64(name) +
                        ",curr " + base64(folder) + "\r\nContent-Length: 0\r\n\r\n");
        }
        // Content-Length always matches the body, so a part that breaks off has to be written by
        // hand, as the test of the cut part does.
        Response patch(const std::int64_t session, const std::string &location, const std::int64_t offset,
                       const std::string &body) const
        {
            return send("PATCH " + location + query(session) +
                        " HTTP/1.1\r\nHost: a\r\nTus-Resumable: 1.0.0\r\nContent-Type: "
                        "application/offset+octet-stream\r\nUpload-Offset: " +
                        std::to_string(offset) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                        body);
        }
        Response request(const std::string &method, const std::int64_t session, const std::string &location) const
        {
            return send(method + " " + location + query(session) +
                        " HTTP/1.1\r\nHost: a\r\nTus-Resumable: 1.0.0\r\n\r\n");
        }
        // Asks as bob. Any answer but 200 becomes -1, which is how the tests see that an upload is
        // finished, ended or expired.
        std::int64_t offsetOf(const std::string &location) const
        {
            const Response r = request("HEAD", m_bob, location);
            return r.status == 200 ? std::stoll(r.header("upload-offset")) : -1;
        }
        // A new upload of bob's into the share; its address.
        std::string started(const std::string &name, const std::int64_t length)
        {
            const Response r = create(m_bob, name, share(), length);
            // EXPECT and not ASSERT, because a fatal check cannot be used in a function that
            // returns a value. After a failure the test goes on with whatever address came back.
            EXPECT_EQ(r.status, 201);
            return r.header("location");
        }
        // Goes through sub-folders and counts files only, so folders left empty do not matter. If
        // the staging folder does not exist yet, the error code ends the walk at once and the
        // count is 0.
        std::size_t stagingFiles() const
        {
            std::size_t count = 0;
            std::error_code ec;
            for (const auto &entry : fs::recursive_directory_iterator(staging(), ec))
                count += entry.is_regular_file() ? 1 : 0;
            return count;
        }

        // The order matters: m_root is built from m_core, and the server is destroyed before the
        // core whose data its handler uses.
        LoadedCore m_core{AllTables};
        std::string m_root = m_core.root() + "/";
        RunningServer m_server;
        std::int64_t m_bob = 0, m_carl = 0, m_anna = 0, m_hal = 0;
    };
} // namespace

TEST_F(Resumable, AFileArrivesInPartsAndIsPlacedWithTheReceiversLine)
{
    const Response options = request("OPTIONS", 0, "/.uploads");
    EXPECT_EQ(options.status, 204);
    EXPECT_EQ(options.header("tus-version"), "1.0.0");
    EXPECT_EQ(options.header("tus-extension"), "creation,termination,expiration");

    const std::string content = std::string(700 * 1024, 'a') + std::string(300 * 1024, 'b') + "end";
    // The client sends a whole Windows path. Only its last part may become the file's name, so the
    // result is expected as big.bin directly in the share.
    const Response made = create(m_bob, "C:\\docs\\big.bin", share(), static_cast<std::int64_t>(content.size()));
    ASSERT_EQ(made.status, 201);
    const std::string location = made.header("location");
    // "/.uploads/" has 10 characters, and an id of 32 lower-case hex digits follows.
    ASSERT_EQ(location.size(), 10u + 32u);
    EXPECT_EQ(location.substr(0, 10), "/.uploads/");
    EXPECT_EQ(location.find_first_not_of("0123456789abcdef", 10), std::string::npos);
    EXPECT_EQ(made.header("tus-resumable"), "1.0.0");
    EXPECT_FALSE(made.header("upload-expires").empty());
    EXPECT_EQ(offsetOf(location), 0);
    // The staging folder is open to its owner alone, mode 0700.
    EXPECT_EQ(fs::status(staging()).permissions() & fs::perms::all, fs::perms::owner_all);
    // Empties the log, so that the line looked for at the end comes from the parts sent below.
    takeLogLines();
    const std::int64_t readBefore = StatsSnapshot().runbytesread;

    struct Step
    {
        const char *name;
        std::int64_t offset;
        std::size_t from, count; // the part of the content sent
        std::string beyond;      // and bytes after the content's end
        int status;
        std::int64_t after; // the offset afterwards
    };
    // The content has 716800 + 307200 + 3 = 1024003 bytes. A wrong offset gets 409 and a part
    // running past the length 413, and neither moves the offset: of the overlong part not even the
    // bytes that would fit are kept. The last part brings the offset to the full length, the file
    // is placed, and the address is no longer known, hence -1.
    const Step steps[] = {
        {"first part", 0, 0, 700 * 1024, "", 204, 700 * 1024},
        {"an offset behind", 100, 100, 10, "", 409, 700 * 1024},
        {"an offset ahead", 800 * 1024, 800 * 1024, 10, "", 409, 700 * 1024},
        {"past the length", 700 * 1024, 700 * 1024, 300 * 1024 + 3, "more", 413, 700 * 1024},
        {"the last part", 700 * 1024, 700 * 1024, 300 * 1024 + 3, "", 204, -1},
    };
    for (const Step &s : steps)
    {
        SCOPED_TRACE(s.name);
        const Response r = patch(m_bob, location, s.offset, content.substr(s.from, s.count) + s.beyond);
        EXPECT_EQ(r.status, s.status);
        if (s.status == 204) EXPECT_EQ(r.header("upload-offset"), std::to_string(s.from + s.count));
        EXPECT_EQ(offsetOf(location), s.after);
    }
    // Compared inside EXPECT_TRUE, so a failure does not print a megabyte of text.
    EXPECT_TRUE(readFile(share() + "big.bin") == content);
    EXPECT_EQ(stagingFiles(), 0u);
    EXPECT_EQ(ResumableCount(), 0u);
    // The difference equals the content exactly, so the bodies of the three refused parts are not
    // counted.
    EXPECT_EQ(StatsSnapshot().runbytesread - readBefore, static_cast<std::int64_t>(content.size()));
    const auto lines = takeLogLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "127.0.0.1, bob> File big.bin received (1000.00 KB)."),
              lines.end());

    // An empty file is placed at once; a file of the name is replaced and goes to the trash.
    writeFile(share() + "old.txt", "the original");
    // With length 0 there is no part to wait for: the creation itself has to place the file.
    EXPECT_EQ(create(m_bob, "empty.txt", share(), 0).status, 201);
    EXPECT_TRUE(fs::exists(share() + "empty.txt"));
    const std::string replace = started("old.txt", 3);
    EXPECT_EQ(patch(m_bob, replace, 0, "new").status, 204);
    EXPECT_EQ(readFile(share() + "old.txt"), "new");
    EXPECT_EQ(readFile(m_root + "data/Trash/files/old.txt"), "the original");
}

TEST_F(Resumable, ACutPartKeepsItsBytesAndTheUploadGoesOnFromThere)
{
    const std::string content(1024 * 1024, 'z');
    const std::string location = started("cut.bin", static_cast<std::int64_t>(content.size()));
    {
        // Announces 1048576 bytes but sends only 307200 and then closes its sending side, as a
        // connection lost halfway would. The bytes that did arrive must be kept.
        Client client(m_server.port());
        ASSERT_TRUE(
            client.send("PATCH " + location + query(m_bob) +
                        " HTTP/1.1\r\nHost: a\r\nTus-Resumable: 1.0.0\r\nContent-Type: "
                        "application/offset+octet-stream\r\nUpload-Offset: 0\r\nContent-Length: 1048576\r\n\r\n" +
                        content.substr(0, 300 * 1024)));
        client.shutdownSend();
        client.readAll();
    }
    std::int64_t offset = -1;
    Response rest;
    // The server lets the part go once it has seen the client's end: bounded waits, no fixed sleep.
    for (int i = 0; i < 200 && rest.status != 204; ++i)
    {
        offset = offsetOf(location);
        // The rest is sent only once the offset reads 307200, and a refusal is tried again, for at
        // most 200 rounds of 25 ms, about 5 s. After the 204 the loop ends without another look at
        // the offset, which would then be -1 and fail the check below.
        if (offset == 300 * 1024) rest = patch(m_bob, location, offset, content.substr(300 * 1024));
        if (rest.status != 204) std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(offset, 300 * 1024);
    EXPECT_EQ(rest.status, 204);
    EXPECT_TRUE(readFile(share() + "cut.bin") == content);
}

TEST_F(Resumable, CreationFollowsTheReceiversRules)
{
    writeFile(share() + "taken.txt", "keep");
    struct Case
    {
        const char *name;
        std::int64_t session;
        std::string file, folder;
        std::int64_t length;
        int status;
        // Cases that leave this field out send the right version, so their status comes from the
        // rule they are named after.
        std::string headers = "Tus-Resumable: 1.0.0\r\n";
    };
    const std::int64_t GiB = std::int64_t{1} << 30;
    // 1 GiB has to stay free, which leaves 1000 bytes here. A length of 1001 is refused with 507,
    // while the last case with exactly 1000 is accepted.
    ResumableSetFreeSpace([GiB](const std::string &) { return GiB + 1000; });
    const Case cases[] = {
        {"no session", 0, "a.txt", share(), 5, 403},
        {"no upload right", m_anna, "a.txt", share(), 5, 403},
        {"a denied mask", m_bob, "setup.exe", share(), 5, 403},
        {"a name of dots", m_bob, "..", share(), 5, 403},
        {"a folder outside the shares", m_bob, "a.txt", m_root + "outside/", 5, 403},
        {"a folder through ..", m_bob, "a.txt", share() + "sub/../../outside/", 5, 403},
        {"a missing folder", m_bob, "a.txt", share() + "nosuch/", 5, 403},
        {"the data folder", m_hal, "a.txt", m_root + "data/Quillfen/", 5, 403},
        {"replacing without the delete right", m_carl, "taken.txt", share(), 5, 403},
        {"more than the free space less 1 GiB", m_bob, "a.txt", share(), 1001, 507},
        {"no protocol version", m_bob, "a.txt", share(), 5, 412, ""},
        {"another protocol version", m_bob, "a.txt", share(), 5, 412, "Tus-Resumable: 0.2.2\r\n"},
        {"a sub-folder", m_bob, "a.txt", share() + "sub/", 5, 201},
        {"replacing with the delete right", m_bob, "taken.txt", share(), 1000, 201},
    };
    // Counts the accepted creations. Each of them must add one upload and one staging file, and a
    // refused one must leave neither behind.
    std::size_t made = 0;
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        const Response r = create(c.session, c.file, c.folder, c.length, c.headers);
        EXPECT_EQ(r.status, c.status);
        made += c.status == 201 ? 1 : 0;
        EXPECT_EQ(ResumableCount(), made);
        EXPECT_EQ(stagingFiles(), made);
    }
    const auto lines = takeLogLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "127.0.0.1, anna> Not allowed to upload a.txt"), lines.end());
    // The upload that is to replace this file has been created but has no data yet. Until its last
    // part arrives, the old file stays as it was.
    EXPECT_EQ(readFile(share() + "taken.txt"), "keep");
    EXPECT_FALSE(fs::exists(m_root + "outside/a.txt"));

    // A part beyond the free space stops there too.
    const std::string location = started("later.bin", 500);
    // The space shrinks after the creation was accepted. Now only 10 bytes are left above the 1
    // GiB, so a part of 100 gets 507 and the offset stays at 0.
    ResumableSetFreeSpace([GiB](const std::string &) { return GiB + 10; });
    EXPECT_EQ(patch(m_bob, location, 0, std::string(100, 'x')).status, 507);
    EXPECT_EQ(offsetOf(location), 0);
}

TEST_F(Resumable, TheRulesAreCheckedAgainWhenTheLastPartArrives)
{
    const std::string location = started("late.txt", 4);
    // The account loses its upload right meanwhile.
    for (std::int32_t i = 0; i < UsersCount(); ++i)
    {
        TUserData record = UsersGet(i);
        if (record.user != "bob") continue;
        record.allow_upload = false;
        UsersModify(i, record, "");
    }
    takeLogLines();
    // These 4 bytes are the whole length, so this part completes the upload and the rules run
    // again. The session and the creation were both valid; the refusal comes from the account as
    // it is now, and the staged data is thrown away with it.
    EXPECT_EQ(patch(m_bob, location, 0, "late").status, 403);
    EXPECT_FALSE(fs::exists(share() + "late.txt"));
    EXPECT_EQ(stagingFiles(), 0u);
    // The whole list is compared, so the refusal must write exactly one line and no line about a
    // received file.
    EXPECT_EQ(takeLogLines(), std::vector<std::string>{"127.0.0.1, bob> Not allowed to upload late.txt"});
}

TEST_F(Resumable, UnknownIdsAndOtherAccountsFindNothing)
{
    const std::string location = started("mine.txt", 10);
    ASSERT_EQ(patch(m_bob, location, 0, "12345").status, 204);
    // The transfer list shows the running upload as it shows downloads.
    const auto rowsOf = [this]
    {
        // The tick brings the rows up to date with the uploads, so it has to run before the list
        // is read.
        ResumableTick();
        std::vector<std::string> rows;
        for (const Tcustomtransferdata &row : TransferData())
            rows.push_back(row.username + " " + row.filename + " " + std::to_string(row.pos) + "/" +
                           std::to_string(row.size));
        return rows;
    };
    EXPECT_EQ(rowsOf(), std::vector<std::string>{"bob " + share() + "mine.txt 5/10"});
    const std::string id = location.substr(10);
    struct Case
    {
        const char *name;
        std::string method;
        std::int64_t session;
        std::string target;
        int status;
    };
    // Another account's upload gets the same 404 as an unknown id, so the answer does not tell
    // that it exists. A missing session is refused with 403, and a method that is not served gets
    // 501, on the route and outside it.
    const Case cases[] = {
        {"an id that is not hex", "HEAD", m_bob, "/.uploads/zz", 404},
        {"an id of upper-case hex", "HEAD", m_bob, "/.uploads/" + std::string(32, 'A'), 404},
        {"an unknown id", "DELETE", m_bob, "/.uploads/" + std::string(32, '0'), 404},
        {"a path below an id", "HEAD", m_bob, location + "/x", 404},
        {"a climb from the route", "HEAD", m_bob, "/.uploads/../data/Quillfen/Settings.List", 404},
        {"another account's upload", "HEAD", m_carl, location, 404},
        {"another account's delete", "DELETE", m_carl, location, 404},
        {"no session", "DELETE", 0, location, 403},
        {"a method the route does not know", "PUT", m_bob, location, 501},
        {"a method outside the route", "DELETE", m_bob, "/files/mine.txt", 501},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(request(c.method, c.session, c.target).status, c.status);
        // Whatever the answer was, bob's upload must still be there with its 5 bytes.
        EXPECT_EQ(offsetOf(location), 5);
    }
    // Offset and length fit, so the account is the only reason left to refuse this part.
    EXPECT_EQ(patch(m_carl, location, 5, "67890").status, 404);
    EXPECT_EQ(offsetOf(location), 5);

    // The owner ends it: the staging file goes.
    EXPECT_EQ(request("DELETE", m_bob, location).status, 204);
    EXPECT_EQ(rowsOf(), std::vector<std::string>{});
    EXPECT_EQ(offsetOf(location), -1);
    EXPECT_EQ(stagingFiles(), 0u);
    EXPECT_FALSE(fs::exists(share() + "mine.txt"));
}

TEST_F(Resumable, AnUploadExpires24HoursAfterItsLastPart)
{
    // The clock is set ten days ahead while files on disk still get their real times. A file
    // written now therefore looks ten days old to the server, which is what makes the orphan below
    // old enough to go.
    std::int64_t now = static_cast<std::int64_t>(std::time(nullptr)) + 10 * 24 * 3600;
    // The clock reads `now` by reference, so changing the variable moves the server's time. It
    // must be put back before the test ends and the variable is gone.
    ResumableSetClock([&now] { return now; });
    const std::string location = started("slow.bin", 10);
    EXPECT_EQ(HttpDate(now + 24 * 3600), request("HEAD", m_bob, location).header("upload-expires"));
    now += 20 * 3600;
    // Comes 20 hours after the creation and starts the 24 hours anew: the step at 23 hours is 43
    // hours after the creation, and the upload must still be alive.
    ASSERT_EQ(patch(m_bob, location, 0, "12345").status, 204);
    // A staging file of no upload (an earlier run's) goes once it is a day old.
    const std::string orphan = staging() + "6f/" + std::string(32, '1');
    fs::create_directories(staging() + "6f");
    writeFile(orphan, "left over");
    struct Step
    {
        std::int64_t hours; // after the last part
        bool alive;
    };
    const std::int64_t lastPart = now;
    // Exactly 24 hours is still in time, 25 is not. The HEAD request in each step does not prolong
    // the upload, or the last step would find it alive.
    for (const Step s : {Step{23, true}, Step{24, true}, Step{25, false}})
    {
        now = lastPart + s.hours * 3600;
        ResumableTick();
        EXPECT_EQ(offsetOf(location) == 5, s.alive) << s.hours;
    }
    EXPECT_EQ(ResumableCount(), 0u);
    EXPECT_FALSE(fs::exists(orphan)); // days older than the clock
    EXPECT_EQ(stagingFiles(), 0u);
    // With the real clock a young one stays.
    writeFile(orphan, "young");
    // The empty function brings back the real clock, by which the file written just now is only
    // moments old.
    ResumableSetClock({});
    ResumableTick();
    EXPECT_TRUE(fs::exists(orphan));
}
