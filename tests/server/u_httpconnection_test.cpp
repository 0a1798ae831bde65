// The connection limits of the HTTP server over real sockets on 127.0.0.1: caps on open connections,
// failures while a connection is set up, uploads without a session, slow bodies and the headers every
// answer carries.

#include "server/u_httpserver.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server/httpserver_client.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace
{
    // What the handler saw of one request.
    struct Seen
    {
        // The default handler of LimitsFixture fills these in this order, as a braced list without
        // names, so a field added or moved here has to be matched there.
        std::string document;
        std::string bodyFile;
        std::int64_t bodySize = 0;
        std::string user; // the "username" parameter
    };

    // Request bodies are spooled to TMPDIR: a folder of the test's own while it runs.
    class TTempEnv
    {
    public:
        // Points TMPDIR at the fresh folder for the whole process. The tests construct it before
        // start(), so the variable is in place before the first request arrives.
        TTempEnv()
        {
            const char *old = std::getenv("TMPDIR");
            m_had = old != nullptr;
            // A std::string must not be built from a null pointer, so an unset variable is
            // remembered in m_had. The value is copied before setenv, which may invalidate what
            // getenv returned.
            if (m_had) m_old = old;
            ::setenv("TMPDIR", m_dir.path().c_str(), 1);
        }
        // An unset variable is removed again rather than set to an empty string, which later code
        // could tell apart.
        ~TTempEnv()
        {
            if (m_had)
                ::setenv("TMPDIR", m_old.c_str(), 1);
            else
                ::unsetenv("TMPDIR");
        }
        // A copy would restore the variable a second time when it goes out of scope.
        TTempEnv(const TTempEnv &) = delete;
        TTempEnv &operator=(const TTempEnv &) = delete;

        // Counts the entries directly in the folder, without descending. A result of 0 after a
        // request means that no spooled body was left behind.
        std::size_t files() const
        {
            std::size_t count = 0;
            for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(m_dir.path()))
                ++count;
            return count;
        }

    private:
        // Members are destroyed after the destructor's body, so TMPDIR already has its old value
        // when this folder object goes.
        TempDir m_dir;
        bool m_had = false;
        std::string m_old;
    };

    class LimitsFixture : public ::testing::Test
    {
    protected:
        // Installs the handler, limits and session check before Start. Hooks such as SetSetupProbe
        // or SetBodyTarget are set by the tests before they call this. The ASSERT in here leaves
        // only this function: after a failed start the test body runs on with the port it had
        // before.
        void start(THttpServer::Limits limits, TRequestHandler handler = {})
        {
            if (!handler)
                handler = [this](const TRequest &request)
                {
                    {
                        // The handler runs on a thread of the server while the test thread reads
                        // the list through lastSeen() and seenCount(), so both sides take the
                        // lock.
                        const std::scoped_lock lock{seenLock};
                        seen.push_back(
                            {request.document, request.bodyFile, request.bodySize, request.Param("username")});
                    }
                    return TReply::Html("<p>Login</p>");
                };
            server.SetHandler(std::move(handler));
            server.SetLimits(limits);
            server.SetSessionCheck([](std::int64_t id) { return id == LiveSession; });
            std::string error;
            // Port 0 lets the system pick a free port, which is read back on the next line. No
            // test depends on a fixed port being free.
            ASSERT_TRUE(server.Start(0, &error)) << error;
            port = server.Port();
        }
        // Also runs when an ASSERT has left the test body early. Tests that stop the server
        // themselves reach Stop a second time here.
        void TearDown() override { server.Stop(); }

        // Waits until the server counts `count` open connections, at most 5 s.
        bool openConnections(const std::size_t count)
        {
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            // The count changes on the server's side some time after a client connects or closes,
            // hence the polling. The test is for equality: a count that passes through the wanted
            // value between two polls, 5 ms apart, is missed.
            while (server.ConnectionCount() != count && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(5ms);
            return server.ConnectionCount() == count;
        }
        // Returns a copy, so the caller can look at it without the lock. Before the first request
        // it is an empty Seen.
        Seen lastSeen()
        {
            const std::scoped_lock lock{seenLock};
            return seen.empty() ? Seen{} : seen.back();
        }
        std::size_t seenCount()
        {
            const std::scoped_lock lock{seenLock};
            return seen.size();
        }

        // The one id the session check accepts. The requests spell it out as CSessionId=4242, so
        // both have to change together.
        static constexpr std::int64_t LiveSession = 4242;
        // Declared before seenLock and seen, and so destroyed after them. The default handler uses
        // both, which is why TearDown stops the server before any member goes.
        THttpServer server;
        std::uint16_t port = 0;
        std::mutex seenLock;
        std::vector<Seen> seen;
    };

    const std::string Get = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";

    // Writes the size line of a chunk, which HTTP wants in hexadecimal: 65536 becomes "10000" and
    // 307200 becomes "4b000". The buffer has room for the 16 digits of a 64-bit size and the
    // terminator.
    std::string ToHex(const std::size_t n)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%zx", n);
        return text;
    }
} // namespace

TEST_F(LimitsFixture, ConnectionsBeyondACapAreAnswered503AtOnceAndTheirPlaceComesBack)
{
    struct Case
    {
        const char *name;
        std::size_t perAddress;
        std::size_t total;
    };
    // Each case puts one cap at 3 and the other far out of reach, so the 503 can be put down to
    // the cap under test. The same fixture server is started and stopped once per case.
    for (const Case c : {Case{"per address", 3, 100}, Case{"in all", 256, 3}})
    {
        SCOPED_TRACE(c.name);
        THttpServer::Limits limits;
        limits.perAddress = c.perAddress;
        limits.total = c.total;
        start(limits);
        // The list of seen requests is not cleared between the cases, so the later check compares
        // with this value and not with 0.
        const std::size_t served = seenCount();
        std::vector<std::unique_ptr<Client>> idle;
        for (int i = 0; i < 3; ++i)
        {
            idle.push_back(std::make_unique<Client>(port));
            ASSERT_TRUE(idle.back()->connected());
        }
        // A connect can succeed while the connection still sits in the kernel's queue. Waiting for
        // the count makes sure that all three places are taken before the extra client comes.
        ASSERT_TRUE(openConnections(3));
        const auto before = std::chrono::steady_clock::now();
        Client extra(port); // sends nothing: the answer comes without a request
        const Response busy = ParseResponse(extra.readAll());
        EXPECT_EQ(busy.status, 503);
        EXPECT_EQ(busy.header("referrer-policy"), "no-referrer");
        EXPECT_LT(std::chrono::steady_clock::now() - before, 2s); // answered and closed at once
        // The refused connection must not have reached the handler.
        EXPECT_EQ(seenCount(), served);

        idle.pop_back(); // one place comes free
        // Without this wait the next request could arrive before the server has noticed the close,
        // and get a 503 itself.
        ASSERT_TRUE(openConnections(2));
        EXPECT_EQ(Exchange(port, Get).status, 200);
        idle.clear();
        // Checked before Stop, so it is the clients' leaving that gives the places back and not
        // the shutdown.
        EXPECT_TRUE(openConnections(0));
        server.Stop();
    }
}

TEST_F(LimitsFixture, IdleConnectionsHoldNoThreadAndStopClosesThem)
{
    start({});
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 40; ++i)
        idle.push_back(std::make_unique<Client>(port));
    // This also proves that all 40 clients connected, as the loop above does not check them one by
    // one.
    ASSERT_TRUE(openConnections(40));
    // The bound is far below 40, so one thread per connection would fail here, while a few threads
    // are allowed.
    EXPECT_LT(server.ThreadCount(), 4u); // their heads are awaited on the event loops
    EXPECT_EQ(Exchange(port, Get).status, 200);
    server.Stop();
    // The clients are still held open on this side, so a close seen here comes from the server.
    // The first and the last stand for the rest.
    EXPECT_TRUE(idle.front()->closedWithin(2s));
    EXPECT_TRUE(idle.back()->closedWithin(2s));
}

TEST_F(LimitsFixture, AFailureWhileAConnectionIsSetUpAnswers503AndTheServerServesOn)
{
    std::atomic<int> failures{3};
    server.SetSetupProbe(
        [&]
        {
            // fetch_sub returns the value before the subtraction: the first three calls see 3, 2
            // and 1 and throw, the fourth sees 0 and passes, and later ones see negative numbers.
            // The loop below uses up the three failures, one per connection.
            if (failures.fetch_sub(1) > 0) throw std::runtime_error("eventfd_select_interrupter: Too many open files");
        });
    start({});
    for (int i = 0; i < 3; ++i)
    {
        Client client(port);
        ASSERT_TRUE(client.send(Get));
        EXPECT_EQ(ParseResponse(client.readAll()).status, 503); // answered, never closed silently
    }
    // The requests were sent in full, yet none of them may reach the handler when the setup
    // failed.
    EXPECT_EQ(seenCount(), 0u);
    EXPECT_TRUE(server.Running());
    EXPECT_EQ(Exchange(port, Get).status, 200);
    EXPECT_TRUE(openConnections(0)); // the failed ones gave their places back
}

TEST_F(LimitsFixture, RequestsAnsweredAtOnceNeedNoThreadOfThePool)
{
    // No thread of the work pool can ever be made: what the server answers on its event loops is
    // answered, request after request on one kept-alive connection; anything else gets its 503.
    server.SetSetupProbe([] { throw std::runtime_error("no threads"); });
    // Picks by path: "/" is answered on the event loop, while "/x" further down is not picked and
    // needs a pool thread.
    server.SetAnswerAtOnce([](const TRequest &request) { return request.document == "/"; });
    start({});
    Client client(port);
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
        // ReadAnswer is used here and not readAll, because the connection stays open for the next
        // round.
        const Response answer = ParseResponse(ReadAnswer(client));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "<p>Login</p>");
    }
    EXPECT_EQ(seenCount(), 3u);
    EXPECT_EQ(Exchange(port, "GET /x HTTP/1.1\r\nHost: a\r\n\r\n").status, 503);
    // Still 3: the request answered 503 did not get to the handler.
    EXPECT_EQ(seenCount(), 3u);
}

TEST_F(LimitsFixture, AnUploadWithoutALiveSessionIsCutAtTheLimitAndNeverStored)
{
    TTempEnv temp;
    start({});
    // Far more than every socket buffer between the two ends can hold.
    const std::string big(32 * 1024 * 1024, 'u');
    struct Case
    {
        const char *name;
        std::string target;
        bool chunked;
        // Whether the body is expected to reach the handler. It also picks the size sent: 300 KiB
        // for the live session, the full 32 MiB for the others.
        bool stored;
    };
    const Case cases[] = {
        {"no session", "/up/", false, false},
        {"a session that is not live", "/up/?CSessionId=77", false, false},
        {"chunked, no session", "/up/", true, false},
        {"a live session", "/up/?CSessionId=4242", false, true},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::size_t before = seenCount();
        const std::string body = c.stored ? big.substr(0, 300 * 1024) : big;
        std::string head =
            "POST " + c.target + " HTTP/1.1\r\nHost: a\r\nContent-Type: multipart/form-data; boundary=b\r\n";
        head += c.chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                          : "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        Client client(port);
        ASSERT_TRUE(client.connected());
        std::atomic<bool> grew{false};
        std::atomic<bool> sent{false};
        // The body is sent from a second thread because the answer has to be read meanwhile. On
        // one thread, send would block as soon as the socket buffers are full and the server has
        // stopped reading.
        std::thread sender(
            [&]
            {
                client.send(head);
                for (std::size_t at = 0; at < body.size(); at += 64 * 1024)
                {
                    const std::string_view piece = std::string_view(body).substr(at, 64 * 1024);
                    const bool ok = c.chunked ? client.send(ToHex(piece.size()) + "\r\n" + std::string(piece) + "\r\n")
                                              : client.send(piece);
                    // Leaves without setting sent, so sent stays false exactly when a piece could
                    // not be delivered.
                    if (!ok) return; // the server has closed
                    // Looks at the spool folder after every piece, since a file that is made and
                    // removed again during the upload would not show in the check at the end.
                    if (!c.stored && temp.files() > 0) grew = true;
                }
                if (c.chunked) client.send("0\r\n\r\n");
                sent = true;
            });
        const Response r = ParseResponse(client.readAll());
        // Closing the sending side makes further sends fail, so a sender that is still at work
        // comes to its end and join returns.
        client.shutdownSend();
        sender.join();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "<p>Login</p>");
        // One more request, also for the bodies that were cut: the handler is called once and
        // answers with the login page.
        ASSERT_EQ(seenCount(), before + 1);
        const Seen request = lastSeen();
        EXPECT_EQ(request.document, "/up/");
        if (c.stored)
            EXPECT_EQ(request.bodySize, static_cast<std::int64_t>(body.size()));
        else
        {
            EXPECT_EQ(request.bodyFile, "");
            EXPECT_EQ(request.bodySize, 0);
            EXPECT_FALSE(grew);
            EXPECT_FALSE(sent); // the server stopped reading long before the end
        }
        EXPECT_TRUE(openConnections(0));
        // Holds for the live session too. Its spooled body is gone once the connection is, hence
        // the wait for 0 connections first.
        EXPECT_EQ(temp.files(), 0u);
    }
}

// The counterpart of the test before: without a session, the fields of a form still reach the
// handler, and an upload of 1000 bytes is read and answered but leaves no body file.
TEST_F(LimitsFixture, ALoginFormAndASmallAnonymousUploadAreStillAnswered)
{
    TTempEnv temp;
    start({});
    const std::string form = "username=ann&password=x";
    Response r = Exchange(port, "POST / HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                "Content-Length: " +
                                    std::to_string(form.size()) + "\r\n\r\n" + form);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(lastSeen().user, "ann");

    const std::string small(1000, 's');
    r = Exchange(port, "POST /up/ HTTP/1.1\r\nHost: a\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                       "Content-Length: " +
                           std::to_string(small.size()) + "\r\n\r\n" + small);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(lastSeen().bodyFile, "");
    EXPECT_EQ(temp.files(), 0u);
}

// A body the server's hook asks for goes straight into the hook's file, also the part of a body
// whose client broke off; a refused one is dropped and the handler sees no body.
TEST_F(LimitsFixture, ABodyTargetTakesTheBodyInPlaceOfTheSpool)
{
    TempDir dir; // outside the spool folder
    TTempEnv temp;
    const std::string path = dir.path().string() + "/target";
    std::atomic<int> released{0};
    std::atomic<bool> refuse{false};
    class FileTarget : public TBodyTarget
    {
    public:
        // A refused target has the descriptor -1 and does not touch the file. Otherwise the file
        // is made if needed and writing starts at its end, so the cases below add to one file.
        FileTarget(const std::string &path, std::atomic<int> &released, const bool refuse)
            : m_fd(refuse ? -1 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600))
            , m_released(released)
        {
            if (m_fd >= 0) ::lseek(m_fd, 0, SEEK_END);
        }
        ~FileTarget() override
        {
            if (m_fd >= 0) ::close(m_fd);
            // Counts destroyed targets, refused ones included. This shows whether the server has
            // let go of its shared pointer.
            ++m_released;
        }
        int Descriptor() const override { return m_fd; }
        // 1 MiB is 1048576 bytes: the case that declares 1000000 bytes stays below it, the one
        // that declares 2000000 goes over.
        std::uint64_t Limit() const override { return 1024 * 1024; }

    private:
        int m_fd;
        std::atomic<int> &m_released;
    };
    // The hook decides from the request head. A null pointer means that no target is wanted and
    // the body takes its usual way.
    server.SetBodyTarget(
        [&](const TRequest &head) -> std::shared_ptr<TBodyTarget>
        {
            if (head.method != "PATCH" || head.Param("CSessionId") != "4242") return nullptr;
            return std::make_shared<FileTarget>(path, released, refuse);
        });
    std::atomic<std::int64_t> handled{-1};
    start({},
          [&](const TRequest &request)
          {
              // -1 stands both for a handler that was not called and for one that got no target.
              // The status tells them apart: 400 in the cut case, 204 where the handler ran.
              handled = request.bodyTarget ? request.bodySize : -1;
              if (request.bodyTarget) EXPECT_EQ(request.bodyFile, "");
              return TReply::Text(204, "");
          });
    // A missing file gives -1. The loop raises that to 0 for its starting value, so the first
    // case, which creates the file, counts from 0 to 307200.
    const auto fileSize = [&]
    {
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        return ec ? std::int64_t{-1} : static_cast<std::int64_t>(size);
    };
    const std::string body(300 * 1024, 'p');
    const std::string head = "PATCH /.uploads/ab?CSessionId=4242 HTTP/1.1\r\nHost: a\r\nContent-Type: "
                             "application/offset+octet-stream\r\n";
    struct Case
    {
        const char *name;
        std::string request;
        bool refused;
        bool cut; // the client closes after the bytes it sent
        int status;
        std::int64_t handled;  // the bytes the handler was told of; -1: no target, or not called
        std::int64_t fileGrew; // what the target file gained
    };
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // The cases share one file and the first must create it. The first three bring it to 300 + 300
    // + 100 = 700 KiB, and the other three must leave it at that.
    const Case cases[] = {
        {"whole body", head + length + body, false, false, 204, 300 * 1024, 300 * 1024},
        {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n" + ToHex(body.size()) + "\r\n" + body + "\r\n0\r\n\r\n",
         false, false, 204, 300 * 1024, 300 * 1024},
        {"cut after 100 KiB", head + "Content-Length: 1000000\r\n\r\n" + body.substr(0, 100 * 1024), false, true, 400,
         -1, 100 * 1024},
        {"over the limit", head + "Content-Length: 2000000\r\n\r\n" + body.substr(0, 100 * 1024), false, false, 204, -1,
         0},
        {"refused", head + length + body, true, false, 204, -1, 0},
        {"not asked for", "POST /up/?CSessionId=4242 HTTP/1.1\r\nHost: a\r\n" + length + body, false, false, 204, -1,
         0},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        // Set before the request is sent, because the hook reads it on the server's side when the
        // head arrives.
        refuse = c.refused;
        handled = -1;
        const int releasedBefore = released;
        const std::int64_t before = std::max<std::int64_t>(fileSize(), 0);
        Client client(port);
        ASSERT_TRUE(client.send(c.request));
        // Closes only the sending direction: the server sees the body end after 102400 of 1000000
        // bytes, and the client can still read the 400.
        if (c.cut) client.shutdownSend();
        const Response r = ParseResponse(ReadAnswer(client));
        EXPECT_EQ(r.status, c.status);
        client.shutdownSend();
        client.readAll();
        // The target may live as long as its connection. Waiting for 0 connections makes the file
        // size and the count of released targets final before they are compared.
        EXPECT_TRUE(openConnections(0));
        EXPECT_EQ(handled, c.handled);
        EXPECT_EQ(fileSize() - before, c.fileGrew);
        // The refused and the oversized body had a target as well, so it must be released there
        // too. Only the POST gets none from the hook.
        EXPECT_EQ(released - releasedBefore, std::string(c.name) == "not asked for" ? 0 : 1);
    }
    EXPECT_EQ(temp.files(), 0u);
}

TEST_F(LimitsFixture, ABodyBelowTheMinimumRateIsAnswered408)
{
    TTempEnv temp;
    THttpServer::Limits limits;
    // At 1000 bytes a second, a window of 600 ms stands for 600 bytes. The trickle below delivers
    // about 12 in that time.
    limits.minBodyRate = 1000;
    limits.bodyRateWindow = 600ms;
    start(limits);
    struct Case
    {
        const char *name;
        std::string head;
    };
    const std::string length = "Content-Length: 100000\r\n\r\n";
    const Case cases[] = {
        {"upload", "POST /up/?CSessionId=4242 HTTP/1.1\r\nHost: a\r\nContent-Type: text/plain\r\n" + length},
        {"chunked upload", "POST /up/?CSessionId=4242 HTTP/1.1\r\nHost: a\r\nContent-Type: "
                           "text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"form", "POST / HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n" + length},
        {"anonymous upload", "POST /up/ HTTP/1.1\r\nHost: a\r\nContent-Type: text/plain\r\n" + length},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto begin = std::chrono::steady_clock::now();
        Client client(port);
        ASSERT_TRUE(client.send(c.head));
        // A byte every 50 ms (20 bytes a second) keeps every piece moving, but not the average.
        const bool chunked = c.head.find("chunked") != std::string::npos;
        std::atomic<bool> done{false};
        std::thread trickle(
            [&]
            {
                // Hexadecimal 186a0 is 100000, the length the other cases declare, so the chunk
                // stays unfinished as well.
                if (chunked) client.send("186a0\r\n");
                // At most 100 bytes, 50 ms apart, which takes about 5 s. That is longer than the 3
                // s allowed below, so the answer has to come while the client is still sending.
                for (int i = 0; i < 100 && !done; ++i)
                {
                    if (!client.send("a")) return;
                    std::this_thread::sleep_for(50ms);
                }
            });
        const Response r = ParseResponse(client.readAll());
        // Set before join, so the thread stops after its current pause even if its sends still
        // succeed.
        done = true;
        trickle.join();
        EXPECT_EQ(r.status, 408);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
    }
    // No case reached the handler: the 408 comes from the server itself.
    EXPECT_EQ(seenCount(), 0u);
    EXPECT_TRUE(openConnections(0));
    EXPECT_EQ(temp.files(), 0u);
}

TEST_F(LimitsFixture, EveryAnswerForbidsReferrersAndPagesAreNeverCached)
{
    struct Case
    {
        const char *name;
        std::string request;
        std::string cacheControl; // expected; empty: none
    };
    start({},
          [](const TRequest &request)
          {
              if (request.document == "/page") return TReply::Html("<p>x</p>");
              if (request.document == "/icon")
              {
                  TReply reply = TReply::Text(200, "GIF89a", "image/gif");
                  // A handler that sets its own Cache-Control must see it kept. The page with
                  // "private" checks the same for HTML, where "no-store" would otherwise be added.
                  reply.headers.emplace_back("Cache-Control", "max-age=86400");
                  return reply;
              }
              if (request.document == "/cachedpage")
              {
                  TReply reply = TReply::Html("<p>y</p>");
                  reply.headers.emplace_back("Cache-Control", "private");
                  return reply;
              }
              if (request.document == "/throws") throw std::runtime_error("boom");
              return TReply::Text(200, "plain");
          });
    // The pages check the default and its override. The later cases make sure that answers to
    // failures and malformed requests carry the referrer header too.
    const Case cases[] = {
        {"page", "GET /page HTTP/1.1\r\nHost: a\r\n\r\n", "no-store"},
        {"head of a page", "HEAD /page HTTP/1.1\r\nHost: a\r\n\r\n", "no-store"},
        {"page with its own caching", "GET /cachedpage HTTP/1.1\r\nHost: a\r\n\r\n", "private"},
        {"icon with its own caching", "GET /icon HTTP/1.1\r\nHost: a\r\n\r\n", "max-age=86400"},
        {"plain text", "GET /text HTTP/1.1\r\nHost: a\r\n\r\n", ""},
        {"handler failure", "GET /throws HTTP/1.1\r\nHost: a\r\n\r\n", ""},
        {"bad request", "GET nothing\r\n\r\n", ""},
        {"head too large", "GET / HTTP/1.1\r\nX: " + std::string(70 * 1024, 'x') + "\r\n\r\n", ""},
        {"unknown method", "PUT / HTTP/1.1\r\nHost: a\r\n\r\n", ""},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        const Response r = Exchange(port, c.request);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.headers.count("referrer-policy"), 1u);
        EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
        // The count tells a missing header from an empty one, which the comparison of values on
        // the next line may not.
        EXPECT_EQ(r.headers.count("cache-control"), c.cacheControl.empty() ? 0u : 1u);
        EXPECT_EQ(r.header("cache-control"), c.cacheControl);
    }
}

TEST(ConnectionCaps, OneAddressHoldsAtMostAQuarterOfADerivedTotalCap)
{
    struct Case
    {
        const char *name;
        std::size_t perAddress;
        std::size_t total; // as set; 0 derives it
        std::size_t totalCap;
        std::size_t wanted;
    };
    // With a derived total, an address gets the smaller of its own cap and a quarter of the total:
    // 224 / 4 = 56, and 100 / 4 = 25 when it has no cap. A total of 3 would give 0, so 1 is the
    // least. With a total that was set, the cap per address stays as it is, even 256 above a total
    // of 3.
    const Case cases[] = {
        {"1,024 descriptors", 256, 0, THttpServer::TotalCapFor(1024), 56},
        {"many descriptors", 256, 0, THttpServer::TotalCapFor(1 << 20), 256},
        {"no cap per address", 0, 0, 100, 25},
        {"the smallest cap", 256, 0, 3, 1},
        {"both set", 3, 100, 100, 3},
        {"both set, the total below", 256, 3, 3, 256},
    };
    // Pins the derived total that the 56 in the first case rests on.
    EXPECT_EQ(THttpServer::TotalCapFor(1024), 224u);
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        THttpServer::Limits limits;
        limits.perAddress = c.perAddress;
        limits.total = c.total;
        EXPECT_EQ(THttpServer::PerAddressCapFor(limits, c.totalCap), c.wanted);
    }
}

// Under a low descriptor limit one address cannot take every place: beyond its quarter it gets 503,
// while a visitor from another address is still served.
TEST_F(LimitsFixture, ALowDescriptorLimitLeavesPlacesForOtherAddresses)
{
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    // Lowers only the soft limit, which can be raised again afterwards. It holds for the whole
    // process, so it is put back right after the start, before the clients open their sockets.
    low.rlim_cur = 200;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    start({}); // the caps are taken from the limit here
    ::setrlimit(RLIMIT_NOFILE, &old);
    const std::size_t mine = THttpServer::TotalCapFor(200) / 4;
    // Pins the number, so that a changed formula shows here and not as a puzzling failure further
    // down.
    ASSERT_EQ(mine, 4u);
    std::vector<std::unique_ptr<Client>> held;
    for (std::size_t i = 0; i < mine; ++i)
        held.push_back(std::make_unique<Client>(port));
    // All places of this address must be counted as taken before the extra client connects.
    ASSERT_TRUE(openConnections(mine));
    Client extra(port);
    EXPECT_EQ(ParseResponse(extra.readAll()).status, 503);

    // Another address of the loopback range.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // After 10 s without data recv fails and the loop below ends, so a silent server makes the
    // test fail and not hang.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002);
    // Binding before connect fixes the source address the server sees. The port is left at 0, so
    // the system picks one.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    // Asks the server to close after the answer. The loop below reads until then and would
    // otherwise wait for the timeout.
    const std::string request = "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string raw;
    char piece[4096];
    for (ssize_t n = ::recv(fd, piece, sizeof piece, 0); n > 0; n = ::recv(fd, piece, sizeof piece, 0))
        raw.append(piece, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_EQ(ParseResponse(raw).status, 200);
}

// Connections that wait for their bodies hold no thread: 300 of them (uploads, forms, chunked uploads)
// leave the process's threads as they were, and at the cap a new connection is answered 503.
TEST_F(LimitsFixture, ConnectionsWaitingForTheirBodiesHoldNoThreadAndTheNextIsAnswered503)
{
    TTempEnv temp;
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit raised = old;
    // Both ends of every connection live in this process, so 300 connections take 600 descriptors.
    // The soft limit goes up to at least 2048 but not above the hard one: 1024 becomes 2048 under
    // a hard limit of 4096, and stays 1024 under one of 1024.
    raised.rlim_cur = std::min<rlim_t>(std::max<rlim_t>(old.rlim_cur, 2048), old.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &raised);
    constexpr std::size_t Waiting = 300;
    THttpServer::Limits limits;
    limits.total = Waiting;
    // All clients share one address, so its cap has to be as high as the total for 300 of them to
    // get in.
    limits.perAddress = Waiting;
    start(limits);
    // Taken after the start, so the threads the server runs anyway are already in the number.
    const std::size_t before = ProcessThreads();
    // Each head is complete and its body is not: 3 of 1000000 bytes, 9 of 1000, and 3 of the 16
    // bytes (hexadecimal 10) of a chunk. The loop takes them in turn, 100 connections of each
    // kind.
    const std::string heads[] = {
        "POST /up/?CSessionId=4242 HTTP/1.1\r\nHost: a\r\nContent-Type: multipart/form-data; boundary=b\r\n"
        "Content-Length: 1000000\r\n\r\n--b",
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 1000\r\n\r\nusername=",
        "POST /up/?CSessionId=4242 HTTP/1.1\r\nHost: a\r\nContent-Type: text/plain\r\n"
        "Transfer-Encoding: chunked\r\n\r\n10\r\nabc",
    };
    std::vector<std::unique_ptr<Client>> waiting;
    for (std::size_t i = 0; i < Waiting; ++i)
    {
        waiting.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(waiting.back()->send(heads[i % std::size(heads)]));
    }
    ASSERT_TRUE(openConnections(Waiting));
    std::this_thread::sleep_for(300ms); // every head read, every body awaited
    // Counts the threads of the whole process, so a thread the server's own count leaves out would
    // show as well.
    EXPECT_EQ(ProcessThreads(), before);
    EXPECT_EQ(server.ThreadCount(), 0u);
    Client extra(port);
    EXPECT_EQ(ParseResponse(extra.readAll()).status, 503);
    // No body was completed, so the handler must not have been called for any of them.
    EXPECT_EQ(seenCount(), 0u);
    waiting.clear();
    EXPECT_TRUE(openConnections(0));
    // Stopped here and not left to TearDown, so the server is down before the descriptor limit
    // goes back and the spool folder is counted.
    server.Stop();
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(temp.files(), 0u);
}
