#pragma once
// One connection of the HTTP server: it reads the request head and body (a form into memory, anything
// else spooled to a temporary file), calls the handler and writes the reply, every wait bounded by
// the server's limits, and stays for the next request while the rules allow. Only the server's own
// units include this header (it brings Boost.Beast).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/u_request.h"
#include "server/u_httplimits.h"
#include "server/u_tlschannel.h"

namespace httpconnection
{
    namespace http = beast::http;

    // After the answer, what the client still sends is read and dropped for a short while before
    // the socket closes, so that closing does not reset the connection and destroy the answer in
    // flight; the same time bounds a close_notify exchange and a 503 to a connection no worker takes.
    inline constexpr auto LingerTime = std::chrono::seconds(2);
    inline constexpr std::size_t TlsPiece = 256 * 1024; // one piece of a body read or written through TLS

    // What every connection of one server run shares.
    struct Config
    {
        TRequestHandler handler;
        std::function<void()> hook;
        std::function<bool(std::int64_t)> sessionCheck;
        std::function<std::shared_ptr<TBodyTarget>(const TRequest &head)> bodyTarget;
        std::function<void()> setupProbe;
        std::string serverName;
        THttpLimits limits;
        std::shared_ptr<net::ssl::context> tls; // HTTPS when set
    };

    // Where a wait of a connection records how it ended, apart from the waiting call's frame.
    struct WaitOutcome
    {
        std::optional<beast::error_code> ec;
        std::size_t count = 0;
    };

    // The completion handler of one wait (with or without a byte count).
    class Done
    {
    public:
        explicit Done(std::shared_ptr<WaitOutcome> outcome);
        void operator()(beast::error_code ec) const;
        void operator()(beast::error_code ec, std::size_t count) const;

    private:
        std::shared_ptr<WaitOutcome> m_outcome;
    };

    class SpoolFile;
    class BodyClock;

    // One accepted connection (its set-up, head and life in u_httpconnection.cpp, its body intake in
    // u_bodyintake.cpp, its answers in u_replywriter.cpp). The listener accepts the socket and reads the request head
    // on its own io_context, shared by every connection that waits for its head (with HTTPS the handshake too); then
    // the worker thread that serves it adopts the socket onto the worker's own io_context, which serves one connection
    // after another, so a connection costs no event loop of its own.
    class Connection : public std::enable_shared_from_this<Connection>
    {
    public:
        // `release` runs when the connection ends (it frees the connection's place in the caps).
        Connection(std::shared_ptr<const Config> config, int fd, std::string peer, std::function<void()> release = {});
        ~Connection();
        Connection(const Connection &) = delete;
        Connection &operator=(const Connection &) = delete;

        const std::string &peer() const;
        // On the listener's io_context (its thread only): reads the head within the head timeout (with
        // HTTPS the handshake first, within the same time), then calls `ready` with the connection
        // when there is something to answer (serve() answers errors); a connection that cannot be
        // answered (a failed handshake, plain HTTP on the HTTPS port that cannot be read) is closed.
        void readHead(net::io_context &shared, std::function<void(std::shared_ptr<Connection>)> ready);
        // Called with the pool's lock held, by the worker that takes the connection.
        void attach(net::io_context &ioc);
        // Called on the listener's thread whenever the connection starts waiting for its next
        // request (kept alive after an answer).
        void onIdle(std::function<void(std::shared_ptr<Connection>)> idle);
        // On the listener's thread: whether the connection waits for its next request, and closing
        // it while it does (its place in the caps comes free at once). False when it is not idle.
        bool idle() const;
        bool evict();
        // Serves the request on the attached io_context; then the socket is closed, or, kept alive,
        // it goes back to the listener's io_context to wait for the next request.
        void serve();
        // On the listener's thread, when no worker can take the connection: answers 503 and closes.
        void answerBusy();
        // From any thread, with the pool's lock held: ends whatever the connection waits for and
        // makes every later wait fail.
        void stop();

    private:
        // Starts one wait with its completion and runs it to its end (u_httpconnection.cpp).
        beast::error_code run(const std::function<void(Done)> &start, std::chrono::steady_clock::duration limit,
                              std::size_t *transferred = nullptr);
        void newHead();
        void armHeadTimer();
        void readNext();
        void nextRequest();
        void endIdle();
        void closeIdle();
        bool clientDone();
        void startHead();
        void choose();
        void headDone();
        void serveRequest();
        void writeRedirect(bool headOnly);
        bool readRequest(http::request_parser<http::empty_body> &head, beast::flat_buffer &buffer, SpoolFile &spool,
                         TRequest &request);
        bool liveSession(const std::string &query) const;
        bool answerContinue(const http::request_parser<http::empty_body> &head);
        bool readForm(http::request_parser<http::empty_body> &head, beast::flat_buffer &buffer, TRequest &request);
        bool readIntoTarget(http::request_parser<http::empty_body> &head, beast::flat_buffer &buffer,
                            const std::string &query, TRequest &request, bool &taken);
        bool readSpooled(http::request_parser<http::empty_body> &head, beast::flat_buffer &buffer, SpoolFile &spool,
                         TRequest &request);
        bool dropBody(http::request_parser<http::empty_body> &head, beast::flat_buffer &buffer);
        bool readPiece(BodyClock &clock, const std::function<void(Done)> &start, std::size_t &got,
                       beast::error_code &ec);
        bool readBody(auto &parser, beast::flat_buffer &buffer, bool cutAtLimit = false);
        bool spoolBody(beast::flat_buffer &buffer, std::uint64_t length, int fd);
        bool spoolEarlyBytes(beast::flat_buffer &buffer, std::uint64_t &length, int fd);
        bool waitForBody(std::uint64_t length, const BodyClock &clock);
        void writeStoreFailure();
        void writeError(const beast::error_code &ec);
        void writeReply(TReply &reply, bool headOnly);
        template <class Body> void setHeaders(http::response<Body> &res, const TReply &reply) const;
        template <class Body> bool writeMessage(http::response<Body> &res);
        bool writeStream(http::response<http::buffer_body> &res, TBodyStream &stream);
        bool sendFile(TBodyStream &stream, std::int64_t size);
        bool spoolTls(BodyClock &clock, std::uint64_t length, int fd);
        void settle(const std::function<bool()> &done);
        void pause(std::chrono::milliseconds time);
        void close();
        void linger();
        tcp::socket &socket();

        std::shared_ptr<const Config> m_config;
        std::string m_peer;
        std::function<void()> m_release;
        SocketSlot m_slot;
        std::optional<Channel> m_channel{std::in_place, m_slot};
        // The head, read on the listener's io_context before a worker takes the connection.
        std::optional<net::steady_timer> m_headTimer;
        net::io_context *m_listener = nullptr; // where the connection waits between requests
        std::function<void(std::shared_ptr<Connection>)> m_ready;
        std::function<void(std::shared_ptr<Connection>)> m_onIdle;
        std::optional<http::request_parser<http::empty_body>> m_head; // one for each request
        beast::flat_buffer m_buffer;                                  // persists from the head read to the body read
        beast::error_code m_headError;
        bool m_headTimedOut = false;
        bool m_tlsReady = false;              // the TLS handshake is done: answers can go through it
        bool m_plainOnTls = false;            // a plain HTTP request on the HTTPS port: answered with a redirect
        net::io_context *m_ioc = nullptr;     // the serving worker's
        net::steady_timer *m_timer = nullptr; // a pause in progress (cancelled with the socket's waits)
        std::atomic<bool> m_stopping{false};
        bool m_requestWhole = false; // the request was read to its end
        bool m_bodyCut = false;      // an upload without a session was read only in part
        bool m_keepAlive = false;    // the answer being written leaves the connection open
        unsigned m_version = 11;     // the request's HTTP version (10 or 11)
        unsigned m_served = 0;       // requests answered on this connection
        bool m_idle = false;         // kept alive and waiting for the next request (listener's thread)
        bool m_idleEnded = false;    // that wait ended without a request: the connection closes silently
    };
} // namespace httpconnection
