#pragma once
// One connection of the HTTP server: it reads the request head and body (a form into memory, anything
// else spooled to a temporary file), has the handler called on the work pool and writes the reply,
// every wait bounded by the server's limits, and stays for the next request while the rules allow.
// A connection lives on one event loop as a coroutine: while it waits (for a head, a body, a client
// that reads slowly, or the pause of a speed limit) it holds no thread. Only the server's own units
// include this header (it brings Boost.Beast).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/u_request.h"
#include "server/u_httplimits.h"
#include "server/u_tlschannel.h"
#include "server/u_workpool.h"

namespace httpconnection
{
    namespace http = beast::http;

    // After the answer, what the client still sends is read and dropped for a short while before
    // the socket closes, so that closing does not reset the connection and destroy the answer in
    // flight; the same time bounds a close_notify exchange.
    inline constexpr auto LingerTime = std::chrono::seconds(2);
    inline constexpr std::size_t TlsPiece = 256 * 1024; // one piece of a body read or written through TLS

    // How every wait of a connection completes: as a tuple of its error and, for reads and writes, its
    // byte count, inside the connection's coroutine.
    inline constexpr auto Token = net::as_tuple(net::use_awaitable);

    // What every connection of one server run shares.
    struct Config
    {
        TRequestHandler handler;
        std::function<bool(const TRequest &)> answerAtOnce; // handled on the loop when it says yes
        std::function<void()> hook;
        std::function<bool(std::int64_t)> sessionCheck;
        std::function<std::shared_ptr<TBodyTarget>(const TRequest &head)> bodyTarget;
        std::function<void()> setupProbe;
        std::string serverName;
        THttpLimits limits;
        std::shared_ptr<net::ssl::context> tls; // HTTPS when set
    };

    // How one wait of a connection ended.
    struct Outcome
    {
        beast::error_code ec;
        std::size_t count = 0;
    };

    // Runs `work` on the pool and resumes the calling coroutine on its own event loop with the result;
    // empty when the pool never ran it (stopping, or no thread could be made). `work` must not throw.
    template <class Result, class Work>
    net::awaitable<std::optional<Result>> Offload(WorkPool &pool, const WorkPool::Kind kind, Work work)
    {
        const auto loop = co_await net::this_coro::executor;
        net::use_awaitable_t<> token;
        co_return co_await net::async_initiate<net::use_awaitable_t<>, void(std::optional<Result>)>(
            [&pool, kind, loop](auto handler, Work job)
            {
                auto held = std::make_shared<decltype(handler)>(std::move(handler));
                auto task = std::make_shared<Work>(std::move(job));
                pool.post(kind,
                          [held, task, loop](const bool run)
                          {
                              std::optional<Result> result;
                              if (run) result.emplace((*task)());
                              net::post(loop, [held, result = std::move(result)]() mutable
                                        { std::move (*held)(std::move(result)); });
                          });
            },
            token, std::move(work));
    }

    class SpoolFile;
    class BodyClock;

    // One accepted connection (its life and head in u_httpconnection.cpp, its body intake in
    // u_bodyintake.cpp, its answers in u_replywriter.cpp).
    class Connection : public std::enable_shared_from_this<Connection>
    {
    public:
        // Takes the socket `fd` onto `loop`; throws when it cannot (the caller still owns `fd` then).
        // `release` runs once, when the connection ends or is evicted (it frees the connection's place
        // in the caps); `gone` runs when the object goes.
        Connection(std::shared_ptr<const Config> config, WorkPool &pool, net::io_context &loop, int fd,
                   std::string peer, std::function<void()> release = {}, std::function<void(Connection *)> gone = {});
        ~Connection();
        Connection(const Connection &) = delete;
        Connection &operator=(const Connection &) = delete;

        const std::string &peer() const;
        // Called on the connection's loop whenever it starts waiting for its next request.
        void onIdle(std::function<void(std::weak_ptr<Connection>)> idle);
        // Begins the connection's life on its loop (from any thread).
        void start();
        // From any thread: whether the connection waits for its next request, and closing it while it
        // does (its place in the caps comes free at once). False when it is not idle.
        bool idle() const;
        bool evict();
        // From any thread: ends whatever the connection waits for and makes every later wait fail.
        void stop();

    private:
        static net::awaitable<void> life(std::shared_ptr<Connection> self);
        net::awaitable<void> serveAll();
        net::awaitable<bool> beginTls(std::chrono::steady_clock::time_point headBy);
        net::awaitable<bool> awaitNext();
        net::awaitable<void> closeIdle();
        void newHead();
        void hook() const;
        void cancelWaits();
        void releasePlace();
        void closeNow();

        // Runs the operation that `start(Token)` begins within `limit`: on expiry the socket's waits are
        // cancelled and the outcome is a timeout; once the server stops every wait is aborted.
        template <class Start> net::awaitable<Outcome> timed(std::chrono::steady_clock::duration limit, Start start)
        {
            if (m_stopping) co_return Outcome{net::error::operation_aborted};
            const unsigned generation = arm(limit);
            const auto result = co_await start(Token);
            const bool expired = disarm(generation);
            Outcome out;
            out.ec = std::get<0>(result);
            if constexpr (std::tuple_size_v < std::remove_cvref_t < decltype(result) >>> 1)
                out.count = std::get<1>(result);
            if (m_stopping)
                out.ec = net::error::operation_aborted;
            else if (expired && out.ec)
                out.ec = beast::error::timeout;
            co_return out;
        }
        unsigned arm(std::chrono::steady_clock::duration limit);
        void watch();
        bool disarm(unsigned generation);

        // The request (u_httpconnection.cpp, u_bodyintake.cpp).
        net::awaitable<void> serveRequest(beast::error_code headError);
        net::awaitable<std::optional<TReply>> answer(http::request_parser<http::empty_body> &head);
        net::awaitable<bool> readRequest(http::request_parser<http::empty_body> &head, beast::flat_buffer &buffer,
                                         SpoolFile &spool, TRequest &request);
        bool liveSession(const std::string &query) const;
        net::awaitable<bool> answerContinue(const http::request_parser<http::empty_body> &head);
        net::awaitable<bool> readForm(http::request_parser<http::empty_body> &head, beast::flat_buffer &buffer,
                                      TRequest &request);
        net::awaitable<bool> readIntoTarget(http::request_parser<http::empty_body> &head, beast::flat_buffer &buffer,
                                            const std::string &query, TRequest &request, bool &taken);
        net::awaitable<bool> readTargetHead(beast::flat_buffer &buffer, std::uint64_t length, TBodyTarget &target,
                                            std::uint64_t &head);
        net::awaitable<bool> readSpooled(http::request_parser<http::empty_body> &head, beast::flat_buffer &buffer,
                                         SpoolFile &spool, TRequest &request);
        net::awaitable<bool> dropBody(http::request_parser<http::empty_body> &head, beast::flat_buffer &buffer);
        template <class Start> net::awaitable<std::optional<Outcome>> readPiece(BodyClock &clock, Start start);
        template <class Parser>
        net::awaitable<bool> readBody(Parser &parser, beast::flat_buffer &buffer, bool cutAtLimit = false);
        net::awaitable<bool> spoolBody(beast::flat_buffer &buffer, std::uint64_t length, int fd,
                                       TBodyTarget *target = nullptr);
        bool spoolEarlyBytes(beast::flat_buffer &buffer, std::uint64_t &length, int fd);
        net::awaitable<bool> waitForBody(std::uint64_t length, const BodyClock &clock);
        net::awaitable<bool> spoolTls(BodyClock &clock, std::uint64_t length, int fd);

        // The answer (u_replywriter.cpp).
        net::awaitable<void> writeStoreFailure();
        net::awaitable<void> writeError(beast::error_code ec);
        net::awaitable<void> writeReply(TReply &reply, bool headOnly);
        net::awaitable<void> writeRedirect(bool headOnly);
        template <class Body> void setHeaders(http::response<Body> &res, const TReply &reply) const;
        template <class Body> net::awaitable<bool> writeMessage(http::response<Body> &res);
        // Not a coroutine itself: it hands back the coroutine that writes this stream.
        net::awaitable<bool> writeStream(http::response<http::buffer_body> &res, TBodyStream &stream);
        net::awaitable<bool> writePieces(http::response<http::buffer_body> &res, TBodyStream &stream);
        net::awaitable<bool> writeFile(http::response<http::buffer_body> &res, TBodyStream &stream, int file,
                                       bool paced);
        net::awaitable<std::size_t> sendSome(int file, std::size_t count);
        net::awaitable<bool> pause(std::chrono::steady_clock::time_point until);
        bool clientDone();
        net::awaitable<void> close();
        net::awaitable<void> linger();

        std::shared_ptr<const Config> m_config;
        WorkPool &m_pool;
        net::io_context &m_loop;
        std::string m_peer;
        std::function<void()> m_release;
        std::function<void(Connection *)> m_gone;
        std::atomic<bool> m_released{false};
        tcp::socket m_socket;
        Channel m_channel{m_socket};
        net::steady_timer m_deadline;                      // goes off at or before the limit of the wait in progress
        net::steady_timer m_pauseTimer;                    // a speed limit's pause in progress
        std::chrono::steady_clock::time_point m_due{};     // the limit of the wait in progress
        std::chrono::steady_clock::time_point m_timerAt{}; // when m_deadline goes off
        bool m_timerSet = false;                           // m_deadline is waiting
        bool m_armed = false;                              // a wait under a deadline is in progress
        unsigned m_generation = 0;                         // of the deadline armed last
        bool m_expired = false;                            // that deadline passed
        std::function<void(std::weak_ptr<Connection>)> m_onIdle;
        std::unique_ptr<http::request_parser<http::empty_body>> m_head; // one for each request
        beast::flat_buffer m_buffer;                                    // persists from the head read to the body read
        bool m_tlsReady = false;   // the TLS handshake is done: answers can go through it
        bool m_plainOnTls = false; // a plain HTTP request on the HTTPS port: answered with a redirect
        std::atomic<bool> m_stopping{false};
        std::atomic<bool> m_idle{false}; // kept alive and waiting for the next request
        bool m_requestWhole = false;     // the request was read to its end
        bool m_bodyCut = false;          // an upload without a session was read only in part
        bool m_keepAlive = false;        // the answer being written leaves the connection open
        unsigned m_version = 11;         // the request's HTTP version (10 or 11)
        unsigned m_served = 0;           // requests answered on this connection
    };
} // namespace httpconnection
