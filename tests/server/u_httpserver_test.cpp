// The HTTP server over real sockets on 127.0.0.1, one server per test on a free port.

#include "server/u_httpserver.h"

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/httpserver_client.h"
#include "support/running_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "transfers/u_filestream.h"

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;

namespace
{
    // Bytes 0..250 repeated, so a shifted or lost piece shows.
    char patternByte(const std::int64_t i)
    {
        // The modulus 251 shares no factor with power-of-two buffer sizes, so a piece displaced by
        // one buffer shows: the byte at 32768 is 32768 % 251 = 138, while the byte at 0 is 0. Only
        // a shift by a multiple of 251 would go unseen.
        return static_cast<char>(i % 251);
    }

    // Builds the whole expected body in memory from the same function PatternStream reads from, so
    // the two can be compared directly.
    std::string pattern(const std::int64_t size)
    {
        std::string data(static_cast<std::size_t>(size), '\0');
        for (std::int64_t i = 0; i < size; ++i)
            data[static_cast<std::size_t>(i)] = patternByte(i);
        return data;
    }

    // A response body of `size` pattern bytes. After `pauseAfter` bytes each read first pauses for
    // `pauseTime` through the server's pause. Reports its destruction through `destroyed`.
    class PatternStream : public TBodyStream
    {
    public:
        // Both `size` and the flag are fixed here; the public fields below are set by the handler
        // before it moves the stream into the reply. The flag belongs to the test and must outlive
        // the stream.
        PatternStream(std::int64_t size, std::atomic<bool> *destroyed = nullptr)
            : m_size(size)
            , m_destroyed(destroyed)
        {
        }
        ~PatternStream() override
        {
            // Setting the flag in the destructor proves that the stream object itself is gone, not
            // merely that sending has ended.
            if (m_destroyed) *m_destroyed = true;
        }
        std::int64_t Size() const override { return m_size; }
        std::size_t Read(char *buffer, std::size_t count) override
        {
            // The pause is asked for before the bytes are copied, and the read still returns its
            // data. With `pauseAfter` = 1 the first read starts at position 0 and does not pause;
            // the second does. The default INT64_MAX turns pausing off.
            if (m_pos >= pauseAfter && m_pause) m_pause(pauseTime);
            // The minimum is taken in 64 bits because a stream may hold more than 4 GiB. At the
            // end of the stream it becomes 0, so the read returns nothing.
            const auto n =
                static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(count), m_size - m_pos));
            for (std::size_t i = 0; i < n; ++i)
                buffer[i] = patternByte(m_pos + static_cast<std::int64_t>(i));
            m_pos += static_cast<std::int64_t>(n);
            // The signal comes after the position has moved, so with `pauseAfter` = 1 it is set at
            // the end of the first read. A test that sees it knows the next read will ask for the
            // pause.
            if (readSignal && m_pos >= pauseAfter) readSignal->store(true);
            if (counts)
            {
                // Reads run on the server's side while the test looks at the list from its own
                // thread, hence the lock. The size asked for is kept, not the size delivered,
                // because that is what shows the server's choice.
                const std::scoped_lock lock{counts->lock};
                counts->asked.push_back(count);
            }
            return n;
        }
        // Zero states no preference and leaves the piece size to the server.
        std::size_t PreferredPiece() const override { return preferred; }
        void SetPause(std::function<void(std::chrono::milliseconds)> pause) override { m_pause = std::move(pause); }

        // The sizes the server asked for, read by the test after the exchange.
        struct TCounts
        {
            std::mutex lock;
            std::vector<std::size_t> asked;
        };
        std::size_t preferred = 0;
        TCounts *counts = nullptr;
        std::int64_t pauseAfter = INT64_MAX;
        std::chrono::milliseconds pauseTime{0};
        std::atomic<bool> *readSignal = nullptr;

    private:
        std::int64_t m_size;
        std::int64_t m_pos = 0;
        std::atomic<bool> *m_destroyed;
        std::function<void(std::chrono::milliseconds)> m_pause;
    };

    // A plain file offered to sendfile; counts what the server reports as sent.
    class FileStreamBody : public TBodyStream
    {
    public:
        explicit FileStreamBody(const std::string &path, std::atomic<std::int64_t> *advanced)
            : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
            , m_advanced(advanced)
        {
        }
        ~FileStreamBody() override { ::close(m_fd); }
        std::int64_t Size() const override
        {
            // The length comes from the open descriptor, so it describes the very file that is
            // sent; a failing fstat counts as an empty body.
            struct stat st
            {
            };
            return ::fstat(m_fd, &st) == 0 ? st.st_size : 0;
        }
        // A fall back to reading would deliver no bytes, and the comparison of the body would then
        // fail.
        std::size_t Read(char *, std::size_t) override { return 0; } // the server must use sendfile
        int SendfileDescriptor() const override { return m_fd; }
        // With sendfile the bytes bypass Read, so this report is the way the stream learns of
        // progress. The total lives outside the stream and can be checked after the stream has
        // been destroyed.
        void Advance(std::size_t count) override { *m_advanced += static_cast<std::int64_t>(count); }

    private:
        int m_fd;
        std::atomic<std::int64_t> *m_advanced;
    };

    // Keeps every request the handler saw.
    class Recorder
    {
    public:
        void add(const TRequest &request)
        {
            const std::scoped_lock lock{m_lock};
            m_requests.push_back(request);
        }
        // Returns a copy taken under the lock, so a test can walk through the requests without
        // holding up or racing a handler that adds another.
        std::vector<TRequest> all()
        {
            const std::scoped_lock lock{m_lock};
            return m_requests;
        }
        TRequest last()
        {
            const std::scoped_lock lock{m_lock};
            // With nothing recorded an empty request comes back, since back() on an empty vector
            // is undefined; the test's comparisons then fail in the normal way.
            return m_requests.empty() ? TRequest{} : m_requests.back();
        }

    private:
        std::mutex m_lock;
        std::vector<TRequest> m_requests;
    };

    // A running server (support/running_server.h) whose handler is `handler`, counting connections.
    class ServerFixture : public ::testing::Test
    {
    protected:
        void start(TRequestHandler handler, THttpServer::Limits limits = {})
        {
            // The hook is set before the start so that the very first connection is counted.
            server.SetConnectionHook([this] { ++connections; });
            // A failed assertion here leaves only this helper, not the calling test; `port` then
            // stays 0.
            ASSERT_NO_FATAL_FAILURE(running.start(std::move(handler), limits));
            port = running.port();
        }
        // GoogleTest also runs this after a failed ASSERT. Several tests have already stopped the
        // server themselves by then, so Stop must bear being called again.
        void TearDown() override { server.Stop(); } // before the handlers' state below goes

        TReply echo(const TRequest &request)
        {
            recorder.add(request);
            // Sending the document back lets a test tell which request an answer belongs to when
            // several share one connection.
            return TReply::Text(200, "document=" + request.document);
        }
        TRequestHandler echoHandler()
        {
            // The handler holds a pointer to the fixture, so the server must make its last call
            // before the fixture goes.
            return [this](const TRequest &request) { return echo(request); };
        }

        // `running` must stay ahead of `server`: members are initialised in the order they are
        // declared, and the reference is bound to an object inside `running`.
        RunningServer running;
        THttpServer &server = running.server();
        std::uint16_t port = 0;
        std::atomic<int> connections{0};
        Recorder recorder;
    };

    // Runs `work` on its own thread and reports whether it ended within `limit`; a hang fails the
    // test instead of blocking the suite.
    bool endsWithin(std::function<void()> work, std::chrono::seconds limit)
    {
        // The shared pointer keeps the task alive for the detached thread after this function has
        // given up waiting. A future from a packaged_task does not block in its destructor, unlike
        // one from std::async, so returning on a timeout really returns.
        auto task = std::make_shared<std::packaged_task<void()>>(std::move(work));
        auto done = task->get_future();
        std::thread([task] { (*task)(); }).detach();
        // Ready also covers work that ended with an exception: it stays stored in the future,
        // which is not asked for its result. After a timeout the thread runs on, so whatever
        // `work` refers to must still exist.
        return done.wait_for(limit) == std::future_status::ready;
    }

    // Waits for `flag` in small steps, at most `limit`.
    bool becomesTrue(const std::atomic<bool> &flag, std::chrono::seconds limit)
    {
        // A steady clock keeps the limit right even when the system time is changed during the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!flag && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        // The flag is read once more, so one that turned true during the last sleep still counts.
        return flag;
    }
} // namespace

TEST_F(ServerFixture, AnswersTheHandlersReplyWithLengthServerNameAndClose)
{
    start(
        [](const TRequest &)
        {
            TReply reply = TReply::Html("<p>hi</p>");
            reply.headers.emplace_back("Last-Modified", "Tue, 01 Jan 2030 00:00:00 GMT");
            return reply;
        });
    const Response r = Exchange(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<p>hi</p>");
    // The nine bytes are `<p>` (3), `hi` (2) and `</p>` (4).
    EXPECT_EQ(r.header("content-length"), "9");
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("server"), "TestServer/1");
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_EQ(r.header("last-modified"), "Tue, 01 Jan 2030 00:00:00 GMT");
    EXPECT_FALSE(r.has("transfer-encoding"));
    EXPECT_EQ(connections, 1);
}

TEST_F(ServerFixture, BytesSentAfterTheRequestDoNotCutTheAnswerShort)
{
    // The client sends more while the handler works; the answer must still arrive whole (the server
    // reads and drops the extra bytes before it closes, so closing does not reset the connection).
    const std::string answer(4 * 1024 * 1024, 'z');
    // The two flags fix the order: the handler sets `called`, the test then sends its 16 KiB and
    // sets `extraSent`, and the handler waits for that before it returns. The extra bytes are thus
    // under way before the answer begins.
    std::atomic<bool> called{false};
    std::atomic<bool> extraSent{false};
    start(
        [&](const TRequest &)
        {
            called = true;
            // The result is not used: if the test gives up early, the handler still returns after
            // 5 s and does not hold up the server's stop.
            becomesTrue(extraSent, 5s);
            return TReply::Text(200, answer);
        });
    Client client(port);
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(becomesTrue(called, 5s));
    ASSERT_TRUE(client.send(std::string(16 * 1024, 'y')));
    extraSent = true;
    const Response r = ParseResponse(client.readAll());
    EXPECT_EQ(r.status, 200);
    // Comparing the sizes is enough to show a cut, and a failure does not print 4 MiB of text.
    EXPECT_EQ(r.body.size(), answer.size());
}

TEST_F(ServerFixture, AnEmptyContentTypeSendsNoHeaderAndHeaderTextsStayOneLine)
{
    start(
        [](const TRequest &)
        {
            TReply reply = TReply::Text(200, "x", "");
            // Only the CR and LF are taken out and the rest of the value stays, so `a\r\nInjected:
            // yes` becomes the single value `aInjected: yes` and no second header arises.
            reply.headers.emplace_back("X-Note", "a\r\nInjected: yes");
            // A space is not allowed in a header name, so this header is left out as a whole
            // instead of being repaired.
            reply.headers.emplace_back("Bad Name", "dropped");
            return reply;
        });
    const Response r = Exchange(port, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.has("content-type"));
    EXPECT_EQ(r.header("x-note"), "aInjected: yes");
    EXPECT_FALSE(r.has("injected"));
    EXPECT_FALSE(r.has("bad name"));
}

TEST_F(ServerFixture, DocumentIsThePathDecodedOnceAndReachesTheHandlerAsSent)
{
    start(echoHandler());
    struct Case
    {
        std::string_view target, document;
    };
    // Escapes are decoded in one pass: `%2541` gives `%41`, not `A`. Malformed escapes such as
    // `%zz` stay as they are, and `+` stays a plus because it means a space only in form data. Dot
    // segments and doubled slashes are passed on unchanged, so a handler that maps documents to
    // files has to deal with `..` itself. For an absolute target the scheme and host are cut off.
    constexpr std::array Cases{
        Case{"/", "/"},
        Case{"/music/rock", "/music/rock"},
        Case{"/a%20b/c+d", "/a b/c+d"},
        Case{"/%C3%A4%C3%B6.txt", "/\xC3\xA4\xC3\xB6.txt"},
        Case{"/%2541", "/%41"},
        Case{"/../etc/passwd", "/../etc/passwd"},
        Case{"/%2e%2e/%2E%2E/x", "/../../x"},
        Case{"//a//b/", "//a//b/"},
        Case{"/a|b^c\\d[e]", "/a|b^c\\d[e]"},
        Case{"/100%", "/100%"},
        Case{"/x%zz", "/x%zz"},
        Case{"/\xC3\xA4", "/\xC3\xA4"},
        Case{"/a?x=1", "/a"},
        Case{"http://example.org/abs%20path?q=1", "/abs path"},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.target);
        const Response r = Exchange(port, "GET " + std::string(c.target) + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(recorder.last().document, c.document);
        // `target` keeps the undecoded text with its query, next to the decoded document.
        EXPECT_EQ(recorder.last().target, c.target);
    }
}

TEST_F(ServerFixture, RequestCarriesPeerMethodAndRawHeaders)
{
    start(echoHandler());
    Exchange(port, "GET /x HTTP/1.1\r\nHost: here\r\nIf-Modified-Since: Sat, 29 Oct 1994 19:43:31 GMT\r\n\r\n");
    const TRequest q = recorder.last();
    EXPECT_EQ(q.peer, "127.0.0.1");
    EXPECT_EQ(q.method, "GET");
    // The list keeps the order and the spelling the client used; ignoring case is left to the
    // lookup by name below.
    EXPECT_THAT(q.headers,
                ElementsAre(Pair("Host", "here"), Pair("If-Modified-Since", "Sat, 29 Oct 1994 19:43:31 GMT")));
    EXPECT_EQ(q.Header("if-modified-since"), "Sat, 29 Oct 1994 19:43:31 GMT");
    EXPECT_TRUE(q.bodyFile.empty());
    EXPECT_TRUE(q.params.empty());
}

TEST_F(ServerFixture, ParametersAreBodyFieldsThenQueryFieldsWithCaseInsensitiveLookup)
{
    start(echoHandler());
    // Fields are split before they are decoded: `p%26w%3D` arrives as the one value `p&w=`.
    // Decoding first would break it at the ampersand.
    const std::string body = "username=bob+smith&Password=p%26w%3D&dir=%2Fa%2Bb&CSessionId=";
    // The query covers the odd forms: `flag` has no equals sign and gets an empty value, and the
    // empty field between the two ampersands yields no entry.
    Exchange(port, "POST /?act=MKD&csessionid=77&x=a+b%21&flag&&utf=%C3%A4 HTTP/1.1\r\nHost: x\r\n"
                   "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
    const TRequest q = recorder.last();
    EXPECT_THAT(q.params, ElementsAre(Pair("username", "bob smith"), Pair("Password", "p&w="), Pair("dir", "/a+b"),
                                      Pair("CSessionId", ""), Pair("act", "MKD"), Pair("csessionid", "77"),
                                      Pair("x", "a b!"), Pair("flag", ""), Pair("utf", "\xC3\xA4")));
    EXPECT_EQ(q.Param("USERNAME"), "bob smith");
    EXPECT_EQ(q.Param("password"), "p&w=");
    // The body's empty CSessionId hides the 77 from the query, so an empty result does not prove
    // that the name is absent; HasParam tells the two apart.
    EXPECT_EQ(q.Param("CSESSIONID"), ""); // the first entry with the name wins
    EXPECT_TRUE(q.HasParam("flag"));
    EXPECT_FALSE(q.HasParam("missing"));
    EXPECT_EQ(q.Param("missing"), "");
    // A form body is turned into parameters and, unlike other bodies, leaves no spooled file
    // behind.
    EXPECT_TRUE(q.bodyFile.empty());
}

TEST_F(ServerFixture, HeadSendsTheRealLengthAndNoBody)
{
    std::atomic<bool> destroyed{false};
    start(
        [&](const TRequest &request)
        {
            if (request.document == "/stream")
            {
                TReply reply;
                // The size lies above 4,294,967,296, so a length kept in 32 bits would show as
                // 705032704 in the header.
                reply.stream = std::make_unique<PatternStream>(5'000'000'000LL, &destroyed);
                return reply;
            }
            return TReply::Html("hello");
        });
    struct Case
    {
        std::string_view target, length;
    };
    constexpr std::array Cases{Case{"/", "5"}, Case{"/stream", "5000000000"}};
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.target);
        const Response r = Exchange(port, "HEAD " + std::string(c.target) + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-length"), c.length);
        EXPECT_EQ(r.body, "");
    }
    // The stream must be released even though a HEAD answer carries none of its bytes.
    EXPECT_TRUE(destroyed);
}

TEST_F(ServerFixture, BadRequestsGetTheirStatusAndTheServerKeepsServing)
{
    THttpServer::Limits limits;
    // The case of the unfinished head has to wait out this time, so it is kept short.
    limits.headTimeout = 300ms;
    start(echoHandler(), limits);
    struct Case
    {
        std::string name, request;
        int status;
    };
    // The filler alone is 71,680 bytes, over the limit of 65,536.
    const std::string bigHead = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
    // The oversized form sends just `a=1` of its declared 2,000,000 bytes, so the 413 has to come
    // from the declared length without waiting for the rest. The 408 case lacks the empty line
    // that would end its head.
    const std::array Cases{
        Case{"head over 64 KiB", bigHead, 431},
        Case{"garbage", "NONSENSE\r\n\r\n", 400},
        Case{"bad version", "GET / HTTP/9\r\n\r\n", 400},
        Case{"target not a path", "GET abc HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        Case{"head never completed", "GET / HTTP/1.1\r\nHost: x\r\n", 408},
        Case{"other method", "PUT / HTTP/1.1\r\nHost: x\r\n\r\n", 501},
        Case{"form over 1 MiB",
             "POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 2000000\r\n\r\na=1",
             413},
        Case{"bad chunk", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Exchange(port, c.request).status, c.status);
        // A good request after each bad one shows that the failure stayed with its own connection.
        EXPECT_EQ(Exchange(port, "GET /next HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
    }
    EXPECT_EQ(recorder.all().size(), Cases.size()); // only the good requests reached the handler
}

TEST_F(ServerFixture, AHeadJustUnderTheLimitIsServed)
{
    start(echoHandler());
    const std::string prefix = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: ";
    // The 4 stands for the closing CR LF CR LF and the 100 for the distance to the limit: the head
    // comes to 65,536 - 100 = 65,436 bytes in total.
    const std::string head = prefix + std::string(64 * 1024 - prefix.size() - 4 - 100, 'a') + "\r\n\r\n";
    EXPECT_EQ(Exchange(port, head).status, 200);
}

TEST_F(ServerFixture, AnExceptionEscapingTheHandlerIsAnswered500WithItsMessage)
{
    // The return type has to be written out: a body that only throws would be deduced as void and
    // would not fit the handler type.
    start([](const TRequest &) -> TReply { throw std::runtime_error("Cannot open file /x."); });
    const Response r = Exchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Cannot open file /x.");
    EXPECT_EQ(Exchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").status, 500); // and it keeps serving
}

TEST_F(ServerFixture, OtherBodiesAreSpooledToATemporaryFileRemovedAfterTheAnswer)
{
    // The handler fills both vectors on the server's side while the test reads them, so both take
    // this lock.
    std::mutex lock;
    std::vector<std::string> seen;  // content of the spooled file as the handler saw it
    std::vector<std::string> files; // its path
    start(
        [&](const TRequest &request)
        {
            // The file must be read inside the handler, because it is removed once the answer is
            // done.
            std::ifstream in(request.bodyFile, std::ios::binary);
            const std::string content((std::istreambuf_iterator<char>(in)), {});
            const std::scoped_lock guard{lock};
            seen.push_back(content);
            files.push_back(request.bodyFile);
            // `act` stands in the query, so it is found although the body is multipart and not a
            // form.
            return TReply::Text(200, std::to_string(request.bodySize) + " " + request.Param("act"));
        });
    const std::string upload =
        "--XyZ\r\nContent-Disposition: form-data; name=\"filename\"; filename=\"a.bin\"\r\n\r\n" + pattern(300'000) +
        "\r\n--XyZ--\r\n";
    std::string chunked;
    // The body of a little over 300,000 bytes becomes four chunks of 70,000 and a shorter fifth,
    // so chunk borders fall in the middle of the data.
    for (std::size_t at = 0; at < upload.size(); at += 70'000)
    {
        const std::string piece = upload.substr(at, 70'000);
        char size[32];
        // Chunk sizes are written in hexadecimal: 70,000 becomes `11170`.
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    // A chunk of size zero followed by an empty line ends the body; without it the server would go
    // on waiting.
    chunked += "0\r\n\r\n";
    const std::string head =
        "POST /up?act=UPLOAD HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n";
    struct Case
    {
        std::string name, request;
    };
    const std::array Cases{
        Case{"with a length", head + "Content-Length: " + std::to_string(upload.size()) + "\r\n\r\n" + upload},
        Case{"chunked", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked},
        Case{"expecting 100-continue",
             head + "Expect: 100-continue\r\nContent-Length: " + std::to_string(upload.size()) + "\r\n\r\n" + upload},
    };
    for (std::size_t i = 0; i < Cases.size(); ++i)
    {
        SCOPED_TRACE(Cases[i].name);
        const Response r = Exchange(port, Cases[i].request);
        // With `Expect: 100-continue` an interim answer may come first, so parsing starts at the
        // final 200 status line.
        const std::string last = r.raw.substr(r.raw.find("HTTP/1.1 200"));
        EXPECT_EQ(ParseResponse(last).body, std::to_string(upload.size()) + " UPLOAD");
        const std::scoped_lock guard{lock};
        // This has to be an ASSERT, because the lines below index both vectors with `i`.
        ASSERT_EQ(seen.size(), i + 1);
        // The spooled file holds the body exactly as sent, boundaries included and chunk framing
        // removed. Comparing inside EXPECT_TRUE keeps a failure from printing both texts of 300
        // KB.
        EXPECT_TRUE(seen[i] == upload);
        EXPECT_FALSE(files[i].empty());
        EXPECT_FALSE(std::filesystem::exists(files[i]));
    }
}

TEST_F(ServerFixture, ABodyOfKnownLengthIsSpooledAsItArrivesAndAShortOrStalledOneIsRefused)
{
    // The spool goes to TMPDIR: a folder of this test's own, so leftovers show.
    const TempDir spool;
    const std::filesystem::path folder = spool.path();
    const ScopedEnv tmp("TMPDIR", spool.path().string());

    std::atomic<int> calls{0};
    std::string seen;
    THttpServer::Limits limits;
    // This limits the wait for the next piece, not for the whole body; the slow but steady case
    // depends on that difference.
    limits.pieceTimeout = 300ms;
    start(
        [&](const TRequest &request)
        {
            ++calls;
            std::ifstream in(request.bodyFile, std::ios::binary);
            seen.assign(std::istreambuf_iterator<char>(in), {});
            return TReply::Text(200, std::to_string(request.bodySize));
        },
        limits);
    // The extra 17 bytes make the last piece an uneven one, so a lost remainder would show.
    const std::string body = pattern(3 * 1024 * 1024 + 17); // several pieces of the spool's reads
    const std::string head = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
                             "Connection: close\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    struct Case
    {
        std::string name;
        std::size_t sent; // body bytes the client sends
        bool closes;      // then ends its side; otherwise it falls silent
        bool trickles;    // the first bytes come in small pieces that together outlast the piece time
        int status;
    };
    const std::array Cases{
        Case{"whole, in pieces", body.size(), false, false, 200},
        Case{"short, then closed", body.size() / 2, true, false, 400},
        Case{"short, then silent", 1000, false, false, 408},
        Case{"slow but steady", body.size(), false, true, 200},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.name);
        // `calls` runs on through all cases, so each case looks at the difference.
        const int before = calls;
        Response r;
        {
            Client client(port);
            ASSERT_TRUE(client.connected());
            ASSERT_TRUE(client.send(head + body.substr(0, 100)));
            // The first 100 bytes went out together with the head, so both loops below start
            // behind them.
            std::size_t at = 100;
            // Small pieces that together take longer than the piece time, none of them late.
            for (; c.trickles && at < 900; at += 100)
            {
                ASSERT_TRUE(client.send(std::string_view(body).substr(at, 100)));
                // Eight pieces, at 100 to 800, with 60 ms after each make 480 ms. That is more
                // than the 300 ms piece time, while each single gap stays well below it.
                std::this_thread::sleep_for(60ms);
            }
            // The last step may carry `at` past `c.sent`, which just ends the loop. For 1,000
            // bytes it sends one piece of 900 and stops.
            for (; at < c.sent; at += 700'000)
                ASSERT_TRUE(
                    client.send(std::string_view(body).substr(at, std::min<std::size_t>(700'000, c.sent - at))));
            // Only the sending side is ended, so the client can still read the 400.
            if (c.closes) client.shutdownSend();
            r = ParseResponse(client.readAll());
        } // closed: the server's connection ends
        EXPECT_EQ(r.status, c.status);
        // An incomplete body must not reach the handler at all.
        EXPECT_EQ(calls - before, c.status == 200 ? 1 : 0);
        if (c.status == 200)
        {
            EXPECT_EQ(r.body, std::to_string(body.size()));
            EXPECT_TRUE(seen == body);
        }
        // The connection lingers briefly after its answer; at most 5 s.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!std::filesystem::is_empty(folder) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(std::filesystem::is_empty(folder)); // the spooled body is gone in every case
    }
    // Stopped here and not left to TearDown, because the folder, the environment setting and the
    // variables the handler refers to all end with this test body.
    server.Stop();
}

TEST_F(ServerFixture, StreamsAreSentWholeWithContentLengthAndNeverChunked)
{
    TempDir dir;
    const std::string content = pattern(3'000'000);
    dir.write("big.bin", content);
    // Both are atomic because the streams change them on the server's side.
    std::atomic<std::int64_t> advanced{0};
    std::atomic<bool> destroyed{false};
    start(
        [&](const TRequest &request)
        {
            TReply reply;
            reply.contentType = "application/octet-stream";
            if (request.document == "/sendfile")
                reply.stream = std::make_unique<FileStreamBody>(dir.file("big.bin"), &advanced);
            else
                reply.stream = std::make_unique<PatternStream>(3'000'000, &destroyed);
            return reply;
        });
    for (const std::string_view target : {"/read", "/sendfile"})
    {
        SCOPED_TRACE(target);
        const Response r = Exchange(port, "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-length"), "3000000");
        EXPECT_FALSE(r.has("transfer-encoding"));
        EXPECT_TRUE(r.body == content);
    }
    EXPECT_TRUE(destroyed);
    // Equality shows that each byte was reported once. Only the sendfile answer adds to this
    // total.
    EXPECT_EQ(advanced, 3'000'000);
}

TEST_F(ServerFixture, AStreamIsReadInThePiecesItPrefers)
{
    struct Case
    {
        std::size_t preferred;
        std::int64_t size;
        std::vector<std::size_t> asked;
    };
    // Without a preference, 100,000 bytes are asked for as three times 32,768 and then 1,696. No
    // list ends with a further read that returns nothing, so the server must stop by the stream's
    // size and not wait for an empty read.
    const std::array Cases{
        Case{25000, 60000, {25000, 25000, 10000}},                  // a limited download's whole-millisecond pieces
        Case{0, 100000, {32768, 32768, 32768, 100000 - 3 * 32768}}, // the server's own piece
        Case{1 << 20, 3000, {3000}},                                // never a buffer larger than the stream
    };
    PatternStream::TCounts counts;
    std::atomic<std::size_t> next{0};
    start(
        [&](const TRequest &)
        {
            // Requests are matched to cases by their order alone, so the loop below must send
            // exactly one request per case.
            const Case &c = Cases[next++];
            auto stream = std::make_unique<PatternStream>(c.size);
            stream->preferred = c.preferred;
            stream->counts = &counts;
            TReply reply;
            reply.stream = std::move(stream);
            return reply;
        });
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.preferred);
        {
            // The lock has to be released before the exchange: PatternStream::Read takes the same
            // lock, and holding it here would block the download this thread waits for.
            const std::scoped_lock lock{counts.lock};
            counts.asked.clear();
        }
        const Response r = Exchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(r.body == pattern(c.size));
        const std::scoped_lock lock{counts.lock};
        // Each read notes its size before it returns its bytes, so the list is complete once the
        // whole body has arrived.
        EXPECT_EQ(counts.asked, c.asked);
    }
}

TEST_F(ServerFixture, AClientThatLeavesEndsTheDownloadAndTheStreamIsDestroyed)
{
    std::atomic<bool> destroyed{false};
    start(
        [&](const TRequest &)
        {
            TReply reply;
            // At 50 GB the download will not finish by itself within the wait below, so the
            // stream's end has to come from the client leaving.
            reply.stream = std::make_unique<PatternStream>(50'000'000'000LL, &destroyed);
            return reply;
        });
    {
        Client client(port);
        client.send("GET /huge HTTP/1.1\r\nHost: x\r\n\r\n");
        // Waiting for the first bytes makes sure the download is running before the client leaves
        // at the end of this block.
        EXPECT_FALSE(client.readSome().empty());
    }
    EXPECT_TRUE(becomesTrue(destroyed, 30s));
}

TEST_F(ServerFixture, StopCutsAPausedDownloadShortAndJoinsEveryThread)
{
    std::atomic<bool> destroyed{false};
    std::atomic<bool> pausing{false};
    start(
        [&](const TRequest &)
        {
            auto stream = std::make_unique<PatternStream>(1'000'000, &destroyed);
            // The first read delivers data at once and the second asks for a pause of an hour, so
            // nothing but Stop can end this download within the test's 30 s.
            stream->pauseAfter = 1;
            stream->pauseTime = std::chrono::hours(1);
            stream->readSignal = &pausing;
            TReply reply;
            reply.stream = std::move(stream);
            return reply;
        });
    Client idle(port); // a connection that never sends its request
    Client client(port);
    client.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(becomesTrue(pausing, 30s));
    // Stop runs on a separate thread so that a join which hangs is reported as a failure here.
    ASSERT_TRUE(endsWithin([this] { server.Stop(); }, 30s));
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(server.Running());
    EXPECT_EQ(server.ThreadCount(), 0u);
    EXPECT_TRUE(client.closedWithin(10s));
    EXPECT_TRUE(idle.closedWithin(10s));
    EXPECT_EQ(Exchange(port, "GET / HTTP/1.1\r\n\r\n").status, 0); // nobody listens any more
}

TEST_F(ServerFixture, ASilentConnectionDoesNotHoldUpOthers)
{
    start(echoHandler());
    Client silent(port);
    silent.send("GET / HT"); // and nothing more
    constexpr int Clients = 20;
    std::vector<std::future<int>> answers;
    // The launch policy forces a thread for each request; without it a call could be put off until
    // get() and the requests would run one after another.
    for (int i = 0; i < Clients; ++i)
        answers.push_back(std::async(std::launch::async, [this]
                                     { return Exchange(port, "GET /busy HTTP/1.1\r\nHost: x\r\n\r\n").status; }));
    for (auto &answer : answers)
        EXPECT_EQ(answer.get(), 200);
    EXPECT_EQ(connections, Clients + 1); // counted when accepted, before the request is read
}

TEST_F(ServerFixture, StartFailsOnAPortInUseAndWorksOnceItIsFree)
{
    start(echoHandler());
    THttpServer second;
    std::string error;
    // A port in use is reported through the result and the text, and leaves the object fit for the
    // later Start.
    EXPECT_FALSE(second.Start(port, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(second.Running());
    server.Stop();
    EXPECT_TRUE(second.Start(port, &error)) << error;
    EXPECT_EQ(second.Port(), port);
    second.Stop();
}

TEST_F(ServerFixture, RestartsAfterStopOnTheSamePort)
{
    start(echoHandler());
    EXPECT_EQ(Exchange(port, "GET / HTTP/1.1\r\n\r\n").status, 200);
    server.Stop();
    // Only the port is given, yet the next request is answered 200: the handler set before the
    // first start is still in place.
    ASSERT_TRUE(server.Start(port));
    EXPECT_EQ(Exchange(port, "GET / HTTP/1.1\r\n\r\n").status, 200);
}

namespace
{
    // Sends `request` on an open connection and reads its one answer; the connection stays.
    Response Ask(Client &client, const std::string &request)
    {
        // A failed send gives back an empty Response, so the caller's check of the status fails.
        if (!client.send(request)) return {};
        // The answer to a HEAD states a length but has no body, so the reader must be told, or it
        // would wait for bytes that do not come.
        return ParseResponse(ReadAnswer(client, request.starts_with("HEAD ")));
    }

    const std::string Form = "POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                             "Content-Length: 7\r\n\r\nact=ABC";
    // The five bytes are not valid multipart data; the request still succeeds because the server
    // hands such a body on without taking it apart.
    const std::string Upload = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                               "Content-Length: 5\r\n\r\nhello";
} // namespace

// Requests of every kind follow each other on one connection; each is answered without
// "Connection: close" and counted like a connection of its own.
TEST_F(ServerFixture, RequestsFollowEachOtherOnOneConnection)
{
    start(echoHandler());
    Client client(port);
    const std::array<std::string, 5> requests{"GET /a HTTP/1.1\r\nHost: x\r\n\r\n",
                                              "HEAD /b HTTP/1.1\r\nHost: x\r\n\r\n", Form, Upload,
                                              "GET /c HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"};
    for (const std::string &request : requests)
    {
        SCOPED_TRACE(request.substr(0, request.find('\r')));
        const Response r = Ask(client, request);
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.header("connection"), "close");
        // In HTTP/1.0 closing is the default, so the server has to confirm in its answer that the
        // connection stays.
        if (request.find("HTTP/1.0") != std::string::npos) EXPECT_EQ(r.header("connection"), "keep-alive");
    }
    // Two at once: the second waits in the buffer while the first is answered; the two answers may
    // come in one piece, so both are read before they are parsed.
    ASSERT_TRUE(client.send("GET /d HTTP/1.1\r\nHost: x\r\n\r\nGET /e HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string both;
    // Reading goes on until the second answer's body shows up; the bound of 100 pieces ends the
    // loop if it does not come.
    for (int i = 0; i < 100 && both.find("document=/e") == std::string::npos; ++i)
    {
        const std::string piece = client.readSome();
        if (piece.empty()) break;
        both += piece;
    }
    // The search starts at 1 to pass over the first answer's own status line at 0.
    const std::size_t split = both.find("HTTP/1.1 ", 1);
    ASSERT_NE(split, std::string::npos) << both;
    const Response first = ParseResponse(both.substr(0, split));
    const Response second = ParseResponse(both.substr(split));
    EXPECT_EQ(first.body, "document=/d");
    EXPECT_NE(first.header("connection"), "close");
    EXPECT_EQ(second.body, "document=/e");
    std::vector<std::string> documents;
    for (const TRequest &request : recorder.all())
        documents.push_back(request.document);
    EXPECT_THAT(documents, ElementsAre("/a", "/b", "/form", "/up", "/c", "/d", "/e"));
    EXPECT_EQ(recorder.all()[2].Param("act"), "ABC");
    // The five single requests and the pair make seven, although ConnectionCount below shows just
    // one open connection.
    EXPECT_EQ(connections, 7); // one per request
    EXPECT_EQ(server.ConnectionCount(), 1u);
    EXPECT_FALSE(client.closedWithin(300ms));
}

// Every rule that ends a connection: the answer says "Connection: close" and the server closes.
TEST_F(ServerFixture, EachClosingRuleEndsTheConnectionAfterItsAnswer)
{
    // This is set before the start, so it already holds for the first upload.
    server.SetSessionCheck([](std::int64_t) { return false; }); // uploads are read only in part
    start(
        [this](const TRequest &request)
        {
            if (request.document == "/throws") throw std::runtime_error("boom");
            return echo(request);
        });
    struct Case
    {
        const char *name;
        std::string request;
        int status;
    };
    const std::string bigUpload = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                                  "Content-Length: 300000\r\n\r\n" +
                                  std::string(300000, 'u');
    const Case cases[] = {
        {"Connection: close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200},
        {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", 200},
        {"a bad request", "GET / HTTP/1.1\r\nHost: x\r\nbad header\r\n\r\n", 400},
        {"a head too large", "GET / HTTP/1.1\r\nX: " + std::string(70 * 1024, 'x') + "\r\n\r\n", 431},
        {"a form too large",
         "POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 2000000\r\n\r\na=1",
         413},
        {"a handler failure", "GET /throws HTTP/1.1\r\nHost: x\r\n\r\n", 500},
        {"a body not read to its end", bigUpload, 200},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        Client client(port);
        // An ordinary request comes first on the same connection and is answered without a
        // Connection header, so the close that follows must come from the case under test.
        const Response first = Ask(client, "GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(first.status, 200);
        EXPECT_EQ(first.header("connection"), "");
        // The server may answer before it has read the whole request. If this thread did the
        // sending, it could block on full socket buffers while the answer waits unread. The result
        // of the send is left out of account because the server may close first.
        std::thread sender([&] { client.send(c.request); });
        const Response r = ParseResponse(ReadAnswer(client));
        // The thread refers to `client` and `c`, so it has to end before this round of the loop
        // does.
        sender.join();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("connection"), "close");
        EXPECT_TRUE(client.closedWithin(3s));
    }
}

// The 100th answer on one connection is its last.
TEST_F(ServerFixture, TheHundredthAnswerClosesTheConnection)
{
    start(echoHandler());
    Client client(port);
    for (int i = 1; i <= 100; ++i)
    {
        const Response r = Ask(client, "GET /n HTTP/1.1\r\nHost: x\r\n\r\n");
        // ASSERT ends the test at the first failure; otherwise every later request on the dead
        // connection would add its own.
        ASSERT_EQ(r.status, 200) << "request " << i;
        ASSERT_EQ(r.header("connection"), i < 100 ? "" : "close") << "request " << i;
    }
    EXPECT_TRUE(client.closedWithin(3s));
    EXPECT_EQ(connections, 100);
}

// A kept-alive connection without a new request closes silently after the idle time; one whose next
// head starts but never ends is answered 408 after the head time.
TEST_F(ServerFixture, IdleAndSlowHeadsEndKeptAliveConnections)
{
    THttpServer::Limits limits;
    // The two times lie far apart so that the measured duration tells which of them ended the
    // connection.
    limits.idleTimeout = 400ms;
    limits.headTimeout = 1500ms;
    start(echoHandler(), limits);
    {
        Client client(port);
        EXPECT_EQ(Ask(client, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
        const auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(client.readAll(), ""); // nothing more arrives, then the end
        // The bound lies below the 400 ms idle time because the server may start counting before
        // the client has read the answer and taken its own time.
        EXPECT_GE(std::chrono::steady_clock::now() - begun, 300ms);
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
    }
    {
        Client client(port);
        EXPECT_EQ(Ask(client, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
        // Half of the idle time passes first, so the new head begins while the connection is still
        // open.
        std::this_thread::sleep_for(200ms);
        const auto begun = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.send("GET /slow HT")); // within the idle time, then nothing
        const Response r = ParseResponse(client.readAll());
        EXPECT_EQ(r.status, 408);
        EXPECT_GE(std::chrono::steady_clock::now() - begun, 1s); // the head time, not the idle time
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
    }
    // Only the two complete requests got to the handler; the unfinished head did not.
    EXPECT_EQ(recorder.all().size(), 2u);
}

// A client that leaves during a download on a kept-alive connection ends that download; the server
// serves on, and Stop closes connections that wait for their next request.
TEST_F(ServerFixture, ADownloadCutOnAKeptAliveConnectionEndsItAndStopClosesIdleOnes)
{
    std::atomic<bool> destroyed{false};
    start(
        [&](const TRequest &request)
        {
            if (request.document != "/huge") return echo(request);
            TReply reply;
            reply.stream = std::make_unique<PatternStream>(50'000'000'000LL, &destroyed);
            return reply;
        });
    {
        Client client(port);
        EXPECT_EQ(Ask(client, "GET /small HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
        client.send("GET /huge HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_FALSE(client.readSome().empty());
    }
    EXPECT_TRUE(becomesTrue(destroyed, 30s));
    Client idle(port);
    EXPECT_EQ(Ask(idle, "GET /again HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
    ASSERT_TRUE(endsWithin([this] { server.Stop(); }, 10s));
    EXPECT_TRUE(idle.closedWithin(2s));
}

// At a cap, connections that wait for their next request make room for new ones.
TEST_F(ServerFixture, AtACapIdleKeptAliveConnectionsAreClosedFirst)
{
    THttpServer::Limits limits;
    // Two waiting connections fill this cap, so the third request can be served only if one of
    // them is closed.
    limits.total = 2;
    start(echoHandler(), limits);
    Client first(port);
    Client second(port);
    EXPECT_EQ(Ask(first, "GET /1 HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
    EXPECT_EQ(Ask(second, "GET /2 HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
    EXPECT_EQ(Exchange(port, "GET /3 HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
    // One of the two waiting connections went (the one that waited longest: on a busy machine the
    // two loops may see the second wait first); the other still serves.
    const bool firstWent = first.closedWithin(2s);
    if (!firstWent) EXPECT_TRUE(second.closedWithin(2s));
    // Exactly one connection had to go, so the one that is left must still answer.
    EXPECT_EQ(Ask(firstWent ? second : first, "GET /4 HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
}

namespace
{
    // The transfer table for a test's downloads, freed afterwards.
    struct TransferTable
    {
        TransferTable() { TransfersInit(); }
        ~TransferTable() { TransfersFree(); }
        // A copy would free the table a second time when it is destroyed.
        TransferTable(const TransferTable &) = delete;
        TransferTable &operator=(const TransferTable &) = delete;
    };

    // A soft descriptor limit of at least `wanted` (as far as the hard limit allows) for one test.
    class ScopedDescriptors
    {
    public:
        explicit ScopedDescriptors(const rlim_t wanted)
        {
            ::getrlimit(RLIMIT_NOFILE, &m_old);
            rlimit raised = m_old;
            // The limit is raised but not lowered and stays within the hard limit. With a soft
            // limit of 1,024, 4,096 wanted gives 4,096 under a larger hard limit, but 2,048 if the
            // hard limit is 2,048.
            raised.rlim_cur = std::min(std::max(wanted, m_old.rlim_cur), m_old.rlim_max);
            // If the change is refused, `m_available` stays 0 and the test's check of it fails.
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) m_available = raised.rlim_cur;
        }
        ~ScopedDescriptors() { ::setrlimit(RLIMIT_NOFILE, &m_old); }
        ScopedDescriptors(const ScopedDescriptors &) = delete;
        ScopedDescriptors &operator=(const ScopedDescriptors &) = delete;
        rlim_t available() const { return m_available; }

    private:
        rlimit m_old{};
        rlim_t m_available = 0;
    };

    // Waits until the transfer table holds `count` rows, at most `limit`.
    bool transferRows(const std::size_t count, const std::chrono::seconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (TransferData().size() != count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return TransferData().size() == count;
    }
} // namespace

// A download with a speed limit waits for its next piece on a timer of its event loop, never on a
// thread: 500 at once keep the process's threads at the server's fixed number, and each brings its
// file's bytes.
TEST_F(ServerFixture, FiveHundredLimitedDownloadsKeepTheThreadsAtTheServersFixedNumber)
{
    const ScopedDescriptors descriptors(4096);
    // Both ends of each connection belong to this process, so 500 downloads take 1,000 descriptors
    // for their sockets alone.
    ASSERT_GE(descriptors.available(), 1200u);
    const TransferTable table;
    const TempDir dir;
    const std::string content = pattern(3000); // three pieces of about half a second at 2,000 B/s
    dir.write("small.bin", content);
    THttpServer::Limits limits;
    // Both caps have to be raised, because all the clients come from the one address 127.0.0.1.
    limits.total = 1000;
    limits.perAddress = 1000;
    // The threads that exist before the start are the base against which the server's own are
    // measured.
    const std::size_t before = ProcessThreads();
    start(
        [&](const TRequest &)
        {
            TReply reply;
            reply.stream = std::make_unique<tcustomfilestream>("anna", dir.file("small.bin"), 2000);
            return reply;
        },
        limits);
    constexpr std::size_t Downloads = 500;
    std::size_t most = 0;
    std::size_t rows = 0;
    const auto answers =
        ExchangeMany(port, "GET /small.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", Downloads, 60s,
                     [&]
                     {
                         // The highest values seen during the downloads are kept, since both
                         // numbers fall again once the downloads end.
                         most = std::max(most, ProcessThreads());
                         rows = std::max(rows, TransferData().size());
                     });
    std::size_t whole = 0;
    for (const std::string &answer : answers)
    {
        const Response r = ParseResponse(answer);
        whole += r.status == 200 && r.body == content ? 1 : 0;
    }
    EXPECT_EQ(whole, Downloads);
    EXPECT_GT(rows, Downloads / 2);                                       // most of them ran at the same time
    EXPECT_LE(most, before + 1 + limits.eventLoops + limits.workThreads); // the listener, the loops, the pool
    EXPECT_LE(server.ThreadCount(), limits.workThreads);
    server.Stop();
    EXPECT_TRUE(TransferData().empty());
}

// The speed limit holds on the wire: a limited download never arrives faster than its limit, and not
// much slower.
TEST_F(ServerFixture, ALimitedDownloadArrivesAtItsLimit)
{
    const TransferTable table;
    const TempDir dir;
    constexpr std::int32_t Limit = 250'000;
    const std::string content = pattern(500'000); // twenty pieces of a tenth of a second
    dir.write("f.bin", content);
    start(
        [&](const TRequest &)
        {
            TReply reply;
            reply.stream = std::make_unique<tcustomfilestream>("anna", dir.file("f.bin"), Limit);
            return reply;
        });
    Client client(port);
    // The clock starts before the request is sent, so the measured time covers the whole download.
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.send("GET /f.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    const Response r = ParseResponse(ReadAnswer(client));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    EXPECT_TRUE(r.body == content);
    const double rate = static_cast<double>(content.size()) / seconds;
    // At the limit the file takes 2 s, and the two bounds allow about 1.98 to 2.5 s. Leaving out
    // the wait for a single one of the twenty pieces would give 1.9 s, or about 263,000 B/s, and
    // fail here.
    EXPECT_LE(rate, Limit * 1.01);
    EXPECT_GE(rate, Limit * 0.8);
}

// A request sent right behind a download waits in the buffer while the download goes out (the
// connection keeps nothing else of the request meanwhile) and is answered after it, as is a second
// download.
TEST_F(ServerFixture, RequestsSentBehindADownloadAreAnsweredAfterIt)
{
    const TransferTable table;
    const TempDir dir;
    const std::string content = pattern(100'000);
    dir.write("f.bin", content);
    start(
        [&](const TRequest &request)
        {
            if (request.document != "/f.bin") return echo(request);
            TReply reply;
            reply.stream = std::make_unique<tcustomfilestream>("anna", dir.file("f.bin"), 1'000'000);
            return reply;
        });
    Client client(port);
    // Both requests leave in one send, so the second is already there while the download, about
    // 0.1 s long at its limit, goes out.
    ASSERT_TRUE(client.send("GET /f.bin HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
    const Response first = ParseResponse(ReadAnswer(client));
    EXPECT_TRUE(first.body == content);
    EXPECT_EQ(ParseResponse(ReadAnswer(client)).body, "document=/next");
    ASSERT_TRUE(client.send("GET /f.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const Response again = ParseResponse(ReadAnswer(client));
    EXPECT_TRUE(again.body == content);
    EXPECT_EQ(again.header("connection"), "close");
}

// A client that leaves during a limited download on a kept-alive connection ends it, while the
// download waits for its next piece; its row goes and the server serves on.
TEST_F(ServerFixture, AClientCuttingALimitedDownloadOnAKeptAliveConnectionEndsIt)
{
    const TransferTable table;
    const TempDir dir;
    // At 100,000 B/s this file needs 20 s, longer than the waits below, so its row cannot vanish
    // because the download was complete.
    dir.write("big.bin", pattern(2'000'000));
    start(
        [&](const TRequest &request)
        {
            if (request.document != "/big.bin") return echo(request);
            TReply reply;
            reply.stream = std::make_unique<tcustomfilestream>("anna", dir.file("big.bin"), 100'000);
            return reply;
        });
    {
        Client client(port);
        EXPECT_EQ(Ask(client, "GET /small HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
        ASSERT_TRUE(client.send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_FALSE(client.readSome().empty());
        EXPECT_TRUE(transferRows(1, 5s));
    } // gone mid-download
    EXPECT_TRUE(transferRows(0, 5s));
    EXPECT_EQ(Exchange(port, "GET /after HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The server may take its connections off the count a little after the clients have gone,
    // hence the wait.
    while (server.ConnectionCount() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(server.ConnectionCount(), 0u);
}

// Stop during many limited downloads returns within 2 s: their pauses end at once, every client sees
// its connection end and every row goes.
TEST_F(ServerFixture, StopDuringManyLimitedDownloadsReturnsWithinTwoSeconds)
{
    const TransferTable table;
    const TempDir dir;
    // At 10,000 B/s each download would last 100 s, so all of them are still running when Stop is
    // called.
    dir.write("big.bin", pattern(1'000'000));
    start(
        [&](const TRequest &)
        {
            TReply reply;
            reply.stream = std::make_unique<tcustomfilestream>("anna", dir.file("big.bin"), 10'000);
            return reply;
        });
    constexpr std::size_t Downloads = 100;
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < Downloads; ++i)
    {
        clients.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(clients.back()->send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    // Stop is measured only after all 100 downloads have their row; before that, some might not
    // have begun.
    ASSERT_TRUE(transferRows(Downloads, 10s));
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(endsWithin([this] { server.Stop(); }, 30s));
    // The 30 s above only guard against a hang; this is the actual limit.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
    EXPECT_TRUE(TransferData().empty());
    EXPECT_EQ(server.ThreadCount(), 0u);
    std::size_t closed = 0;
    for (const auto &client : clients)
        closed += client->closedWithin(2s) ? 1 : 0;
    EXPECT_EQ(closed, Downloads);
}
