// Byte ranges of downloads, end to end: the request handler behind the real HTTP server on
// 127.0.0.1, real files in a temporary home, every table of the program alive.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "accounts/u_users.h"
#include "accounts/u_usersessions.h"
#include "chat/u_chat.h"
#include "config/u_data.h"
#include "support/handler_call.h"
#include "support/http_client.h"
#include "support/loaded_core.h"
#include "support/running_server.h"
#include "config/u_log.h"
#include "config/u_mime.h"
#include "config/u_text.h"
#include "http/u_httpdate.h"
#include "server/u_handler.h"
#include "server/u_httpserver.h"
#include "transfers/u_filestream.h"
#include "transfers/u_statistics.h"

namespace fs = std::filesystem;

namespace
{
    // Small enough to check each expected range by hand; valid offsets run from 0 to 999.
    constexpr std::int64_t FileSize = 1000;
    constexpr std::int32_t SlowLimit = 2000; // bytes per second of the account "slow"

    // The file's bytes: every place holds a byte of its own pattern, so a wrong offset shows.
    std::string Pattern(const std::int64_t size)
    {
        // The factor 7 runs through all 256 byte values, and i / 251 shifts the sequence so that
        // it does not simply repeat every 256 bytes. Place 0 holds 0, while place 256 holds (1792
        // + 1) % 256 = 1.
        std::string data(static_cast<std::size_t>(size), '\0');
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>((i * 7 + i / 251) % 256);
        return data;
    }

    // A temporary home with a shared folder "share/" (holding "video.bin", 1000 bytes) and two
    // accounts sharing it as "files": "fast" without a speed limit, "slow" at SlowLimit. The server
    // runs the real request handler on a free port of 127.0.0.1.
    class Ranges : public ::testing::Test
    {
    protected:
        // The order matters: the shared folder and its file exist before the accounts that point
        // to them, the accounts before their logins, and the server starts last, when a request
        // can already be answered in full.
        void SetUp() override
        {
            fs::create_directories(mainpath());
            fs::create_directories(share());
            // The settings are read, changed and put back as a whole, so the other values stay as
            // they were loaded.
            TSettingsValues values = SettingsGetAll();
            values.mimelist = JoinList(MimeBuiltinTable());
            SettingsSetAll(values);

            writeFile(file(), Pattern(FileSize));
            struct stat info
            {
            };
            ASSERT_EQ(::stat(file().c_str(), &info), 0);
            // Taken from the file system after the write, so the If-Range and If-Modified-Since
            // dates are built from the time the server will see.
            m_modified = info.st_mtime;

            for (const auto &[user, limit] : {std::pair{"fast", 0}, std::pair{"slow", SlowLimit}})
            {
                TUserData account;
                account.user = user;
                account.nick = user;
                // One "alias=folder;" entry. The alias is the first part of the request path, so
                // "/files/video.bin" leads to share() + "video.bin".
                account.virtualdir = "files=" + share() + ";";
                account.downloadspeed = limit;
                ASSERT_TRUE(UsersAdd(account, "pw"));
            }
            m_fast = Login("fast", "pw");
            m_slow = Login("slow", "pw");
            // An identifier of 0 means that the login failed, and every download after it would be
            // a visitor's.
            ASSERT_NE(m_fast, 0);
            ASSERT_NE(m_slow, 0);

            ASSERT_NO_FATAL_FAILURE(m_server.start(HandleRequest));
        }

        std::string mainpath() const { return m_core.folder(); }
        std::string share() const { return m_root + "share/"; }
        std::string file() const { return share() + "video.bin"; }
        std::int64_t modified() const { return m_modified; }

        // The file as `session` downloads it over a socket, with `headers` ("Name: value\r\n" lines).
        Response Download(const std::int64_t session, const std::string &headers,
                          const std::string &method = "GET") const
        {
            // The request is written out by hand so that the headers reach the server unchanged.
            // Each line in `headers` needs its own "\r\n", because the last "\r\n" here is the
            // empty line that ends the head.
            return Exchange(m_server.port(), method + " /files/video.bin?CSessionId=" + std::to_string(session) +
                                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
        }

        std::int64_t fast() const { return m_fast; }
        std::int64_t slow() const { return m_slow; }

    private:
        // The member order counts. m_root is built from m_core, so it has to come after it, and
        // m_server stands last so that it is destroyed first, while the tables its handler uses
        // still exist.
        LoadedCore m_core{AllTables}; // a data folder, HOME and XDG_DATA_HOME inside it, every table
        std::string m_root = m_core.root() + "/";
        std::int64_t m_modified = 0;
        std::int64_t m_fast = 0;
        std::int64_t m_slow = 0;
        RunningServer m_server;
    };

    // The served line of a download of the file by "fast".
    std::string Served()
    {
        // The type is asked from the settings, so the expected line follows the MIME table that
        // SetUp put in.
        return "127.0.0.1, fast> Served /files/video.bin (" + SettingsMimeType(".bin") + ").";
    }

    // Each case goes over a real socket and is checked in five places: the head, the exact bytes,
    // the byte counter, the log line and, after the loop, what is left in the transfer table and
    // the debug log.
    TEST_F(Ranges, OneRangeAnswers206WithExactlyItsBytesAndEverythingElseTheWholeFileOr416)
    {
        const std::string whole = Pattern(FileSize);
        const std::string date = HttpDate(modified());
        struct Case
        {
            std::string name;
            std::string headers;
            int status;
            std::string contentRange; // empty: none
            std::int64_t first;       // the body is whole.substr(first, length)
            std::int64_t length;
        };
        // A suffix counts from the end: -100 of 1000 bytes starts at 900. An end past the file is
        // cut, so 990-5000 gives the 10 bytes 990 to 999. A start at 1000 is one past the last
        // byte and gives 416. Two ranges, a reversed range or an If-Range that does not match are
        // not errors: the Range header is passed over and the whole file comes with 200.
        const std::vector<Case> cases{
            {"no range", "", 200, "", 0, FileSize},
            {"first byte", "Range: bytes=0-0\r\n", 206, "bytes 0-0/1000", 0, 1},
            {"last byte", "Range: bytes=999-999\r\n", 206, "bytes 999-999/1000", 999, 1},
            {"suffix", "Range: bytes=-100\r\n", 206, "bytes 900-999/1000", 900, 100},
            {"open end", "Range: bytes=500-\r\n", 206, "bytes 500-999/1000", 500, 500},
            {"whole file", "Range: bytes=0-\r\n", 206, "bytes 0-999/1000", 0, FileSize},
            {"last byte past the end", "Range: bytes=990-5000\r\n", 206, "bytes 990-999/1000", 990, 10},
            {"beyond the end", "Range: bytes=1000-\r\n", 416, "bytes */1000", 0, 0},
            {"two ranges", "Range: bytes=0-0,10-19\r\n", 200, "", 0, FileSize},
            {"malformed", "Range: bytes=20-10\r\n", 200, "", 0, FileSize},
            {"If-Range match", "Range: bytes=10-19\r\nIf-Range: " + date + "\r\n", 206, "bytes 10-19/1000", 10, 10},
            {"If-Range another date", "Range: bytes=10-19\r\nIf-Range: " + HttpDate(modified() + 1) + "\r\n", 200, "",
             0, FileSize},
            {"If-Range entity tag", "Range: bytes=10-19\r\nIf-Range: \"abc\"\r\n", 200, "", 0, FileSize},
        };
        for (const Case &c : cases)
        {
            SCOPED_TRACE(c.name);
            // The counter runs on from case to case, so only its growth is compared.
            const std::int64_t before = StatsBytesWritten();
            const Response r = Download(fast(), c.headers);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.header("accept-ranges"), "bytes");
            EXPECT_EQ(r.header("content-range"), c.contentRange);
            EXPECT_EQ(r.header("content-length"), std::to_string(c.length));
            EXPECT_EQ(r.body, whole.substr(static_cast<std::size_t>(c.first), static_cast<std::size_t>(c.length)));
            EXPECT_EQ(StatsBytesWritten() - before, c.length) << "the bytes sent are counted";
            // A 416 sends no part of the file, so it leaves no served line; every other case
            // leaves exactly one.
            EXPECT_EQ(takeLogLines(),
                      c.status == 416 ? std::vector<std::string>{} : std::vector<std::string>{Served()});
        }
        // After the last answer no row may be left behind, or the transfer would look as if it
        // were still running.
        EXPECT_TRUE(TransferData().empty());
        const std::string debug = readFile(mainpath() + "debug.log");
        EXPECT_EQ(debug.find("Couldn't locate"), std::string::npos) << "an unsatisfiable range opens no stream";
    }

    // The order of the checks in the handler: an unchanged file answers 304 before the range is
    // looked at, and a refused file name gives the refusal page whatever range was asked for.
    TEST_F(Ranges, IfModifiedSinceComesFirstAndTheFileFilterStillRefuses)
    {
        const Response same =
            Download(fast(), "If-Modified-Since: " + HttpDate(modified()) + "\r\nRange: bytes=0-9\r\n");
        EXPECT_EQ(same.status, 304);
        EXPECT_TRUE(same.body.empty());
        // Without the date this range would give 416, as it starts past byte 999. The 304 shows
        // that the date is decided first.
        const Response beyond =
            Download(fast(), "If-Modified-Since: " + HttpDate(modified()) + "\r\nRange: bytes=5000-\r\n");
        EXPECT_EQ(beyond.status, 304);

        TSettingsValues values = SettingsGetAll();
        values.deniedfiles = "*.bin;";
        SettingsSetAll(values);
        const Response refused = Download(fast(), "Range: bytes=0-9\r\n");
        // The refusal is an ordinary page, so its status is 200 and it must carry no
        // Content-Range.
        EXPECT_EQ(refused.status, 200);
        EXPECT_FALSE(refused.has("content-range"));
        EXPECT_NE(refused.body.find("Not allowed to download /files/video.bin"), std::string::npos);
    }

    // The handler is called directly here, without a socket, so the test itself decides when the
    // stream is read and when it is destroyed, and can look at the transfer table in between.
    TEST_F(Ranges, TheTransferRowCountsFromTheRangesStartAndTheServedLineComesWhenItIsSent)
    {
        const std::int64_t before = StatsBytesWritten();
        // Both ends are included: 400 to 899 are 500 bytes.
        TReply reply = Call("/files/video.bin", {{"CSessionId", std::to_string(fast())}}, {{"Range", "bytes=400-899"}});
        ASSERT_TRUE(reply.stream);
        EXPECT_EQ(reply.status, 206);
        EXPECT_EQ(reply.stream->Size(), 500);
        const std::string whole = Pattern(FileSize);
        std::string body(100, '\0');
        ASSERT_EQ(reply.stream->Read(body.data(), body.size()), 100u);
        EXPECT_EQ(body, whole.substr(400, 100));
        std::vector<Tcustomtransferdata> rows = TransferData();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].username, "fast");
        EXPECT_EQ(rows[0].filename, file());
        EXPECT_EQ(rows[0].pos, 100) << "the position counts the range's bytes";
        EXPECT_EQ(rows[0].size, FileSize) << "the size is the file's";
        // At this point 100 of the 500 bytes are read. The line has to wait for the end of the
        // stream.
        EXPECT_EQ(takeLogLines(), std::vector<std::string>{}) << "nothing is served before the range is sent";

        std::array<char, 4096> rest{};
        std::int64_t got = 0;
        // Read gives 0 at the end of the range. The first 100 bytes are already taken, so this
        // loop starts at file offset 400 + 100 = 500.
        while (const std::size_t n = reply.stream->Read(rest.data(), rest.size()))
        {
            EXPECT_EQ(std::string(rest.data(), n), whole.substr(static_cast<std::size_t>(500 + got), n));
            got += static_cast<std::int64_t>(n);
        }
        EXPECT_EQ(got, 400) << "the range ends at its last byte, not at the file's end";
        rows = TransferData();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].pos, 500);
        // Destroying the stream is what removes the row; the served line and the byte count are
        // checked only after it.
        reply.stream.reset();
        EXPECT_TRUE(TransferData().empty());
        EXPECT_EQ(takeLogLines(), std::vector<std::string>{Served()});
        EXPECT_EQ(StatsBytesWritten() - before, 500);
    }

    TEST_F(Ranges, ABrokenOffRangeIsNeitherLoggedNorCounted)
    {
        const std::int64_t before = StatsBytesWritten();
        // The last 300 bytes, from 700 on. Only 10 of them are read before the stream is dropped,
        // as when a browser hangs up.
        TReply reply = Call("/files/video.bin", {{"CSessionId", std::to_string(fast())}}, {{"Range", "bytes=-300"}});
        ASSERT_TRUE(reply.stream);
        std::array<char, 10> piece{};
        EXPECT_EQ(reply.stream->Read(piece.data(), piece.size()), 10u);
        reply.stream.reset();
        EXPECT_EQ(takeLogLines(), std::vector<std::string>{});
        EXPECT_EQ(StatsBytesWritten(), before);
    }

    // A HEAD answer describes the range as a GET would, length included, but has no body. It is
    // logged as served while the byte counter stays where it was.
    TEST_F(Ranges, AHeadRequestWithARangeSendsThe206HeadOnly)
    {
        const std::int64_t before = StatsBytesWritten();
        const Response r = Download(fast(), "Range: bytes=100-199\r\n", "HEAD");
        EXPECT_EQ(r.status, 206);
        EXPECT_EQ(r.header("content-range"), "bytes 100-199/1000");
        EXPECT_EQ(r.header("content-length"), "100");
        EXPECT_EQ(r.header("accept-ranges"), "bytes");
        EXPECT_TRUE(r.body.empty());
        EXPECT_EQ(takeLogLines(), std::vector<std::string>{Served()});
        EXPECT_EQ(StatsBytesWritten(), before);

        const Response beyond = Download(fast(), "Range: bytes=2000-\r\n", "HEAD");
        EXPECT_EQ(beyond.status, 416);
        EXPECT_EQ(beyond.header("content-range"), "bytes */1000");
        EXPECT_TRUE(beyond.body.empty());
    }

    // The speed limit is checked twice: by adding up the pauses on a stream read by hand, then
    // over the socket, where the bytes alone are compared.
    TEST_F(Ranges, ALimitedAccountGetsItsRangeAtItsLimit)
    {
        // The limiter's pauses, taken instead of sleeping: the range's bytes at the account's limit.
        TReply reply = Call("/files/video.bin", {{"CSessionId", std::to_string(slow())}}, {{"Range", "bytes=200-999"}});
        ASSERT_TRUE(reply.stream);
        EXPECT_EQ(reply.status, 206);
        // Without a descriptor to pass to the kernel, the server has to go through Read, where the
        // pauses are made.
        EXPECT_EQ(reply.stream->SendfileDescriptor(), -1) << "a limited download is read through the limiter";
        std::chrono::milliseconds paused{0};
        // Set before the first Read, so that no pause is really slept. The stream keeps a callback
        // that refers to `paused`, so it must not be read after that variable is gone.
        reply.stream->SetPause([&](const std::chrono::milliseconds time) { paused += time; });
        const std::size_t piece = reply.stream->PreferredPiece();
        ASSERT_GT(piece, 0u);
        std::string body;
        std::string buffer(piece, '\0');
        while (const std::size_t n = reply.stream->Read(buffer.data(), buffer.size()))
            body.append(buffer.data(), n);
        EXPECT_EQ(body, Pattern(FileSize).substr(200));
        constexpr std::int64_t Share = 800 * 1000 / SlowLimit; // 400 ms for 800 bytes
        EXPECT_LE(paused.count(), Share);
        // The reads themselves take a little time, which shortens the pauses; the sum may
        // therefore lie between 300 and 400 ms.
        EXPECT_GE(paused.count(), Share - 100) << "only the reads' own time is taken off the pauses";
        reply.stream.reset();
        // Empties the queue of what the first download left.
        takeLogLines();

        // Through the server the limited range comes piece by piece, exactly.
        const Response r = Download(slow(), "Range: bytes=-40\r\n");
        EXPECT_EQ(r.status, 206);
        EXPECT_EQ(r.header("content-range"), "bytes 960-999/1000");
        EXPECT_EQ(r.body, Pattern(FileSize).substr(960));
    }
} // namespace
