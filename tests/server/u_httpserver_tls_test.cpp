// The HTTP server with HTTPS over real sockets on 127.0.0.1: protocol versions, ALPN and session
// resumption, plain HTTP on the HTTPS port, clients that speak garbage or stall, the limits, and
// downloads and uploads through TLS.

#include "server/u_httpserver.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/httpserver_client.h"
#include "server/tls_client.h"
#include "server/u_certificate.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "transfers/u_filestream.h"

using namespace std::chrono_literals;

namespace
{
    constexpr std::int64_t LiveSession = 77;

    // One self-signed pair for the whole file: making keys is not what these tests are about.
    const std::pair<std::string, std::string> &testPair()
    {
        static const auto pair = []
        {
            std::string cert, key, reason;
            if (!MakeSelfSignedCertificate(30, cert, key, reason)) throw std::runtime_error(reason);
            return std::make_pair(cert, key);
        }();
        return pair;
    }

    std::string request(const std::string &target, const std::string &extra = "")
    {
        return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
    }

    class HttpsFixture : public ::testing::Test
    {
    protected:
        void start(const THttpServer::Limits &limits = {})
        {
            server.SetServerName("TestServer/1");
            server.SetLimits(limits);
            server.SetSessionCheck([](const std::int64_t id) { return id == LiveSession; });
            server.SetHandler(
                [this](const TRequest &r)
                {
                    if (r.document == "/file")
                    {
                        auto reply = TReply::Text(200, "", "application/octet-stream");
                        reply.stream = std::make_unique<tcustomfilestream>("anna", file, limit.load());
                        return reply;
                    }
                    if (r.document == "/upload")
                    {
                        const std::scoped_lock lock{seenLock};
                        uploaded = r.bodyFile.empty() ? std::string("none") : dir.read(r.bodyFile);
                        return TReply::Text(200, "stored " + std::to_string(r.bodySize));
                    }
                    return TReply::Text(200, "hello " + r.document);
                });
            server.SetCertificate(testPair().first, testPair().second);
            std::string error;
            ASSERT_TRUE(server.Start(0, &error)) << error;
            ASSERT_TRUE(server.Secure());
            port = server.Port();
        }
        void TearDown() override { server.Stop(); }

        // The answer to `text` sent over a new TLS connection.
        Response exchange(const std::string &text, const TlsOptions &options = {})
        {
            TlsClient client(port, options);
            EXPECT_TRUE(client.connected());
            client.send(text);
            const std::string answer = ReadAnswer(client, text.starts_with("HEAD "));
            client.shutdown(); // no further request: the server closes when it is done with this one
            client.readAll();
            return ParseResponse(answer);
        }

        TempDir dir;
        ScopedEnv tmp{"TMPDIR", dir.path().string()}; // request bodies are spooled here
        std::string file;
        std::atomic<std::int32_t> limit{0};
        std::mutex seenLock;
        std::string uploaded;
        THttpServer server;
        std::uint16_t port = 0;
    };
} // namespace

TEST_F(HttpsFixture, ServesTls13And12WithHttp11AndResumesSessions)
{
    // Each connection ends when its kept-alive wait for a next request runs out.
    THttpServer::Limits limits;
    limits.idleTimeout = 200ms;
    ASSERT_NO_FATAL_FAILURE(start(limits));
    struct Case
    {
        const char *name;
        int version;
        std::string wanted;
    };
    for (const Case &c : {Case{"TLS 1.3", TLS1_3_VERSION, "TLSv1.3"}, Case{"TLS 1.2", TLS1_2_VERSION, "TLSv1.2"}})
    {
        SCOPED_TRACE(c.name);
        TlsOptions options;
        options.minVersion = options.maxVersion = c.version;
        SSL_SESSION *session = nullptr;
        {
            TlsClient first(port, options);
            ASSERT_TRUE(first.connected());
            EXPECT_EQ(first.version(), c.wanted);
            EXPECT_EQ(first.protocol(), "http/1.1");
            EXPECT_FALSE(first.resumed());
            if (c.version == TLS1_2_VERSION)
            {
                // ECDHE key exchange and an AEAD cipher.
                EXPECT_EQ(first.cipher().rfind("ECDHE-", 0), 0u) << first.cipher();
                const bool aead = first.cipher().find("GCM") != std::string::npos ||
                                  first.cipher().find("CHACHA20") != std::string::npos;
                EXPECT_TRUE(aead) << first.cipher();
            }
            first.send(request("/a%20b?x=1"));
            bool clean = false;
            const Response answer = ParseResponse(first.readAll(&clean));
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(answer.body, "hello /a b");
            EXPECT_EQ(answer.header("server"), "TestServer/1");
            EXPECT_TRUE(clean) << "the server ends with close_notify";
            first.shutdown();
            session = first.session();
        }
        ASSERT_NE(session, nullptr);
        // Every request comes on a new connection: each one resumes.
        for (int i = 0; i < 3; ++i)
        {
            options.resume = session;
            TlsClient again(port, options);
            ASSERT_TRUE(again.connected());
            EXPECT_TRUE(again.resumed()) << "connection " << i;
            again.send(request("/again"));
            EXPECT_EQ(ParseResponse(again.readAll()).body, "hello /again");
            again.shutdown();
            SSL_SESSION *next = again.session();
            SSL_SESSION_free(session);
            session = next;
        }
        SSL_SESSION_free(session);
    }
    // A client that offers only other protocols is served without ALPN.
    TlsOptions other;
    other.alpn = "h2";
    TlsClient h2(port, other);
    ASSERT_TRUE(h2.connected());
    EXPECT_EQ(h2.protocol(), "");
    h2.send(request("/h"));
    EXPECT_EQ(ParseResponse(h2.readAll()).body, "hello /h");
}

TEST_F(HttpsFixture, OldVersionsGarbageAndStalledHandshakesAreDroppedWhileOthersAreServed)
{
    THttpServer::Limits limits;
    limits.headTimeout = 1s;
    ASSERT_NO_FATAL_FAILURE(start(limits));

    for (const int version : {TLS1_VERSION, TLS1_1_VERSION})
    {
        TlsOptions old;
        old.minVersion = old.maxVersion = version;
        TlsClient client(port, old);
        EXPECT_FALSE(client.connected()) << "version " << std::hex << version;
    }

    // Open while the rest goes on: a stalled handshake, half a handshake record, a finished
    // handshake with half a head.
    Client stalled(port);
    Client half(port);
    ASSERT_TRUE(half.send(std::string("\x16\x03\x01\x02\x00\x01", 6)));
    TlsClient slowHead(port);
    ASSERT_TRUE(slowHead.connected());
    slowHead.send("GET / HTTP/1.1\r\nHost: x\r\n");

    // Garbage that looks like a handshake gets at most a TLS alert, binary garbage that is no HTTP
    // either nothing; both are closed.
    struct Garbage
    {
        std::string bytes, answer;
    };
    for (const Garbage &garbage : {Garbage{std::string("\x16\x03\x01\x00\x05hello", 10) + std::string(200, 'x'),
                                           std::string("\x15\x03\x03\x00\x02\x02", 6)},
                                   Garbage{std::string("\x80\x01\x02\x03\x04\r\n\r\n", 9), ""}})
    {
        Client client(port);
        client.send(garbage.bytes);
        const std::string answer = client.readAll();
        EXPECT_EQ(answer.substr(0, garbage.answer.size()), garbage.answer);
        EXPECT_LE(answer.size(), 7u) << "an alert record at most";
    }
    EXPECT_EQ(exchange(request("/fine")).body, "hello /fine");

    // The head limit ends the stalled ones: those without TLS are closed, the half head is answered
    // 408 through TLS.
    EXPECT_TRUE(stalled.closedWithin(5s));
    EXPECT_TRUE(half.closedWithin(5s));
    EXPECT_EQ(ParseResponse(slowHead.readAll()).status, 408);
    EXPECT_EQ(exchange(request("/still")).body, "hello /still");
}

TEST_F(HttpsFixture, PlainHttpOnTheHttpsPortIsRedirectedOrClosed)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string self = "https://127.0.0.1:" + std::to_string(port);
    struct Case
    {
        const char *name;
        std::string request;
        int status;
        std::string location;
    };
    const std::vector<Case> cases{
        {"named host", "GET /a%20b?x=1 HTTP/1.1\r\nHost: example.org:8443\r\n\r\n", 302,
         "https://example.org:8443/a%20b?x=1"},
        {"no host", "GET /list HTTP/1.0\r\n\r\n", 302, self + "/list"},
        {"odd host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 302, self + "/"},
        {"head", "HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n", 302, "https://h/x"},
        {"post with body", "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", 302, "https://h/up"},
        {"unreadable", "GET / HTTP/1.1 junk\r\n\r\n", 0, ""},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        Client client(port);
        client.send(c.request);
        const Response answer = ParseResponse(client.readAll());
        EXPECT_EQ(answer.status, c.status) << answer.raw;
        EXPECT_EQ(answer.header("location"), c.location);
        if (c.status != 0 && c.request.starts_with("HEAD"))
        {
            EXPECT_EQ(answer.body, "");
        }
    }
}

TEST_F(HttpsFixture, DownloadsUploadsAndLimitsWorkThroughTls)
{
    ASSERT_NO_FATAL_FAILURE(start());
    TransfersInit();
    // A file whose every piece differs, so a lost or repeated piece shows.
    std::string data(6 * 1024 * 1024 + 123, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
    dir.write("big.bin", data);
    file = dir.file("big.bin");

    const Response whole = exchange(request("/file"));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("content-length"), std::to_string(data.size()));
    EXPECT_TRUE(whole.body == data) << "sizes " << whole.body.size() << " and " << data.size();

    // With a speed limit the stream is read in its own pieces; the bytes are the same.
    limit = 4 * 1024 * 1024;
    const Response limited = exchange(request("/file"));
    EXPECT_TRUE(limited.body == data) << "sizes " << limited.body.size();
    limit = 0;
    EXPECT_TRUE(TransferData().empty()); // the rows went with their streams
    TransfersFree();

    // An upload with a session is spooled whole; one without is not stored.
    const std::string body(3 * 1024 * 1024 + 7, 'u');
    const std::string head = "POST /upload?CSessionId=" + std::to_string(LiveSession) +
                             " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                             "Content-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    const Response stored = exchange(head + body);
    EXPECT_EQ(stored.body, "stored " + std::to_string(body.size()));
    {
        const std::scoped_lock lock{seenLock};
        EXPECT_TRUE(uploaded == body) << uploaded.size();
    }
    const std::string anonymous = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
                                  "Content-Length: 100\r\n\r\n" +
                                  std::string(100, 'a');
    EXPECT_EQ(exchange(anonymous).body, "stored 0");
    {
        const std::scoped_lock lock{seenLock};
        EXPECT_EQ(uploaded, "none");
    }

    // A head beyond the limit is answered 431 through TLS.
    const Response big = exchange("GET / HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n");
    EXPECT_EQ(big.status, 431);
}

TEST_F(HttpsFixture, ConnectionsBeyondTheCapAreClosedWithoutAPlainAnswer)
{
    THttpServer::Limits limits;
    limits.perAddress = 2;
    ASSERT_NO_FATAL_FAILURE(start(limits));
    Client one(port);
    Client two(port);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (server.ConnectionCount() != 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(server.ConnectionCount(), 2u);
    Client third(port);
    EXPECT_EQ(third.readAll(), "");
}

TEST(HttpsStart, AKeyThatDoesNotBelongToTheCertificateFailsTheStart)
{
    std::string otherCert, otherKey, reason;
    ASSERT_TRUE(MakeSelfSignedCertificate(30, otherCert, otherKey, reason)) << reason;
    THttpServer server;
    server.SetHandler([](const TRequest &) { return TReply::Text(200, "x"); });
    for (const auto &[chain, key] : {std::pair{testPair().first, otherKey}, std::pair{std::string("junk"), otherKey},
                                     std::pair{testPair().first, std::string("junk")}})
    {
        server.SetCertificate(chain, key);
        std::string error;
        EXPECT_FALSE(server.Start(0, &error));
        EXPECT_FALSE(server.Running());
        EXPECT_EQ(error.rfind("HTTPS certificate could not be used: ", 0), 0u) << error;
    }
    // Without a certificate the same server speaks plain HTTP.
    server.SetCertificate({}, {});
    std::string error;
    ASSERT_TRUE(server.Start(0, &error)) << error;
    EXPECT_FALSE(server.Secure());
    EXPECT_EQ(Exchange(server.Port(), request("/")).body, "x");
}

// Stop while a download runs through TLS: with a speed limit (the stream pauses between pieces) and
// without one, to a client that has stopped reading (the write waits). Stop returns within 2 s, the
// client sees the connection end, the transfer rows go, and the server starts and serves again.
TEST_F(HttpsFixture, StopEndsRunningDownloadsWithinTwoSeconds)
{
    TransfersInit();
    dir.write("big.bin", std::string(32 * 1024 * 1024, 'd'));
    file = dir.file("big.bin");
    struct Case
    {
        const char *name;
        std::int32_t limit;
        std::size_t readFirst; // bytes the client reads before it stops reading
    };
    for (const Case &c : {Case{"limited", 100000, 64 * 1024}, Case{"unlimited", 0, 1024 * 1024}})
    {
        SCOPED_TRACE(c.name);
        limit = c.limit;
        ASSERT_NO_FATAL_FAILURE(start());
        TlsClient client(port);
        ASSERT_TRUE(client.connected());
        client.send(request("/file"));
        std::size_t got = 0;
        const auto readBy = std::chrono::steady_clock::now() + 10s;
        while (got < c.readFirst && std::chrono::steady_clock::now() < readBy)
        {
            const std::string piece = client.readSome(c.readFirst - got);
            if (piece.empty()) break;
            got += piece.size();
        }
        ASSERT_GE(got, c.readFirst);
        ASSERT_EQ(TransferData().size(), 1u);
        std::this_thread::sleep_for(200ms); // the server is now pausing or waiting to write

        const auto begun = std::chrono::steady_clock::now();
        auto stopped = std::async(std::launch::async, [this] { server.Stop(); });
        if (stopped.wait_for(10s) != std::future_status::ready)
        {
            ADD_FAILURE() << "Stop did not return within 10 s";
            std::_Exit(1); // the server's threads hang: nothing after this could end either
        }
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
        EXPECT_FALSE(server.Running());
        EXPECT_TRUE(TransferData().empty());
        const auto closedBy = std::chrono::steady_clock::now() + 5s;
        while (!client.readSome().empty() && std::chrono::steady_clock::now() < closedBy)
        {
        }
        EXPECT_LT(std::chrono::steady_clock::now(), closedBy) << "the client still receives after Stop";
    }
    limit = 0;
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(exchange(request("/after")).body, "hello /after");
    TransfersFree();
}

// Over TLS a connection serves request after request after one handshake, a download among them;
// "Connection: close" ends it with close_notify.
TEST_F(HttpsFixture, ATlsConnectionServesSeveralRequestsAfterOneHandshake)
{
    ASSERT_NO_FATAL_FAILURE(start());
    TransfersInit();
    const std::string data(300 * 1024 + 5, 'f');
    dir.write("f.bin", data);
    file = dir.file("f.bin");
    TlsClient client(port);
    ASSERT_TRUE(client.connected());
    const auto ask = [&](const std::string &text)
    {
        client.send(text);
        return ParseResponse(ReadAnswer(client));
    };
    for (const std::string document : {"/one", "/file", "/two"})
    {
        SCOPED_TRACE(document);
        const Response r = ask(request(document));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("connection"), "");
        EXPECT_EQ(r.body.size(), document == "/file" ? data.size() : ("hello " + document).size());
    }
    const Response last = ask(request("/three", "Connection: close\r\n"));
    EXPECT_EQ(last.body, "hello /three");
    EXPECT_EQ(last.header("connection"), "close");
    bool clean = false;
    EXPECT_EQ(client.readAll(&clean), "");
    EXPECT_TRUE(clean) << "the server ends with close_notify";
    TransfersFree();
}

// The speed limit holds through TLS as over plain HTTP: a limited download never arrives faster than
// its limit, and not much slower.
TEST_F(HttpsFixture, ALimitedDownloadArrivesAtItsLimitThroughTls)
{
    ASSERT_NO_FATAL_FAILURE(start());
    TransfersInit();
    constexpr std::int32_t Limit = 250'000;
    const std::string data(500'000, 'r'); // twenty pieces of a tenth of a second
    dir.write("f.bin", data);
    file = dir.file("f.bin");
    limit = Limit;
    TlsClient client(port);
    ASSERT_TRUE(client.connected());
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.send(request("/file")));
    const Response r = ParseResponse(ReadAnswer(client));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    EXPECT_TRUE(r.body == data) << r.body.size();
    const double rate = static_cast<double>(data.size()) / seconds;
    EXPECT_LE(rate, Limit * 1.01);
    EXPECT_GE(rate, Limit * 0.8);
    server.Stop();
    limit = 0;
    TransfersFree();
}
