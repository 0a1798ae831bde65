#pragma once
// One connection of the HTTP server: it reads the request head and body (a form into memory, anything
// else spooled to a temporary file), calls the handler and writes the reply, every wait bounded by
// the server's limits. Only the server's own units include this header (it brings Boost.Beast).

#include <algorithm>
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
#include <boost/beast/ssl.hpp>

#include "http/u_request.h"
#include "server/u_httpserver.h"

namespace httpconnection
{
    namespace beast = boost::beast;
    namespace http = beast::http;
    namespace net = boost::asio;
    using tcp = net::ip::tcp;

    // What every connection of one server run shares.
    struct Config
    {
        TRequestHandler handler;
        std::function<void()> hook;
        std::function<bool(std::int64_t)> sessionCheck;
        std::function<void()> setupProbe;
        std::string serverName;
        THttpServer::Limits limits;
        std::shared_ptr<net::ssl::context> tls; // HTTPS when set
    };

    // The TLS context of one server run: the certificate chain and key (PEM), TLS 1.2 and 1.3 only,
    // ECDHE with AEAD ciphers for 1.2 (OpenSSL's own set for 1.3), session tickets, no compression or
    // renegotiation, ALPN "http/1.1". Null with a reason when the pair cannot be used.
    std::shared_ptr<net::ssl::context> makeTlsContext(const std::string &chainPem, const std::string &keyPem,
                                                      std::string &reason);

    // The TCP socket of a connection. It moves from the listener's io_context to a worker's by its
    // descriptor; TLS sits on top of it (as its next layer) and keeps its whole state while it moves.
    class SocketSlot
    {
    public:
        using executor_type = net::any_io_executor;
        using lowest_layer_type = SocketSlot;

        explicit SocketSlot(const int fd)
            : m_fd(fd)
        {
        }
        ~SocketSlot()
        {
            m_socket.reset();
            if (m_fd >= 0) ::close(m_fd);
        }
        SocketSlot(const SocketSlot &) = delete;
        SocketSlot &operator=(const SocketSlot &) = delete;

        // Puts the descriptor on `ioc`; false (and closed) when that fails.
        bool attach(net::io_context &ioc, beast::error_code &ec)
        {
            if (m_fd < 0) return false;
            m_socket.emplace(ioc);
            m_socket->assign(tcp::v4(), m_fd, ec);
            if (ec)
            {
                m_socket.reset();
                ::close(m_fd);
            }
            m_fd = -1;
            return !ec;
        }
        // Takes the descriptor off its io_context (pending waits end); false when the socket is closed.
        bool detach()
        {
            if (!m_socket || !m_socket->is_open())
            {
                m_socket.reset();
                return false;
            }
            beast::error_code ec;
            const int fd = m_socket->release(ec);
            m_socket.reset();
            if (ec) return false;
            m_fd = fd;
            return true;
        }
        bool attached() const { return m_socket.has_value(); }
        bool held() const { return m_fd >= 0 || (m_socket && m_socket->is_open()); }
        tcp::socket &socket() { return *m_socket; }
        // Closes the socket and lets go of its io_context.
        void close()
        {
            beast::error_code ignored;
            if (m_socket) m_socket->close(ignored);
            m_socket.reset();
            if (m_fd >= 0) ::close(m_fd);
            m_fd = -1;
        }

        executor_type get_executor() { return m_socket->get_executor(); }
        lowest_layer_type &lowest_layer() { return *this; }
        const lowest_layer_type &lowest_layer() const { return *this; }
        template <class Buffers, class Handler> void async_read_some(const Buffers &buffers, Handler &&handler)
        {
            m_socket->async_read_some(buffers, std::forward<Handler>(handler));
        }
        template <class Buffers, class Handler> void async_write_some(const Buffers &buffers, Handler &&handler)
        {
            m_socket->async_write_some(buffers, std::forward<Handler>(handler));
        }

    private:
        std::optional<tcp::socket> m_socket;
        int m_fd = -1; // the descriptor while no io_context holds it
    };

    using TlsStream = beast::ssl_stream<SocketSlot &>;

    // What a connection reads and writes: the socket itself, or TLS over it once started.
    class Channel
    {
    public:
        using executor_type = net::any_io_executor;

        explicit Channel(SocketSlot &slot)
            : m_slot(slot)
        {
        }
        // Starts TLS over the slot; its state lives here until the connection ends.
        TlsStream &startTls(net::ssl::context &context)
        {
            m_tls = std::make_unique<TlsStream>(m_slot, context);
            return *m_tls;
        }
        TlsStream *tls() { return m_tls.get(); }

        executor_type get_executor() { return m_slot.get_executor(); }
        template <class Buffers, class Handler> void async_read_some(const Buffers &buffers, Handler &&handler)
        {
            if (m_tls)
                m_tls->async_read_some(buffers, std::forward<Handler>(handler));
            else
                m_slot.async_read_some(buffers, std::forward<Handler>(handler));
        }
        template <class Buffers, class Handler> void async_write_some(const Buffers &buffers, Handler &&handler)
        {
            if (m_tls)
                m_tls->async_write_some(buffers, std::forward<Handler>(handler));
            else
                m_slot.async_write_some(buffers, std::forward<Handler>(handler));
        }

    private:
        SocketSlot &m_slot;
        std::unique_ptr<TlsStream> m_tls;
    };

    // Where a body's average rate is checked: it must reach limits.minBodyRate once the window has
    // passed since its start.
    class BodyClock
    {
    public:
        explicit BodyClock(const THttpServer::Limits &limits)
            : m_rate(std::max<std::uint64_t>(limits.minBodyRate, 1))
            , m_window(limits.bodyRateWindow)
        {
        }
        void add(const std::uint64_t count) { m_received += count; }
        // The moment the body becomes too slow unless more of it arrives.
        std::chrono::steady_clock::time_point deadline() const
        {
            const auto owed = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(static_cast<double>(m_received) / static_cast<double>(m_rate)));
            return m_start + std::max(m_window, owed);
        }
        bool tooSlow() const { return std::chrono::steady_clock::now() >= deadline(); }
        // How long the next wait may take: the piece timeout, or less when the rate runs out sooner.
        std::chrono::steady_clock::duration wait(const std::chrono::steady_clock::duration piece) const
        {
            const auto left = deadline() - std::chrono::steady_clock::now();
            return std::max<std::chrono::steady_clock::duration>(std::min(piece, left), std::chrono::milliseconds(1));
        }

    private:
        std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
        std::uint64_t m_rate;
        std::chrono::steady_clock::duration m_window;
        std::uint64_t m_received = 0;
    };

    class SpoolFile;

    // One accepted connection. The listener accepts the socket and reads the request head on its
    // own io_context, shared by every connection that waits for its head (with HTTPS the handshake
    // too); then the worker thread that serves it adopts the socket onto the worker's own io_context,
    // which serves one connection after another, so a connection costs no event loop of its own.
    class Connection : public std::enable_shared_from_this<Connection>
    {
    public:
        // `release` runs when the connection ends (it frees the connection's place in the caps).
        Connection(std::shared_ptr<const Config> config, const int fd, std::string peer,
                   std::function<void()> release = {})
            : m_config(std::move(config))
            , m_peer(std::move(peer))
            , m_release(std::move(release))
            , m_slot(fd)
        {
        }
        ~Connection()
        {
            m_headTimer.reset();
            // The TLS state goes first, then the socket (closed here if it was never served).
            m_channel.reset();
            m_slot.close();
            if (m_release) m_release();
        }
        Connection(const Connection &) = delete;
        Connection &operator=(const Connection &) = delete;

        const std::string &peer() const { return m_peer; }
        // On the listener's io_context (its thread only): reads the head within the head timeout (with
        // HTTPS the handshake first, within the same time), then calls `ready` with the connection
        // when there is something to answer (serve() answers errors); a connection that cannot be
        // answered (a failed handshake, plain HTTP on the HTTPS port that cannot be read) is closed.
        void readHead(net::io_context &shared, std::function<void(std::shared_ptr<Connection>)> ready);
        // Called with the pool's lock held, by the worker that takes the connection.
        void attach(net::io_context &ioc) { m_ioc = &ioc; }
        // Called on the listener's thread whenever the connection starts waiting for its next
        // request (kept alive after an answer).
        void onIdle(std::function<void(std::shared_ptr<Connection>)> idle) { m_onIdle = std::move(idle); }
        // On the listener's thread: whether the connection waits for its next request, and closing
        // it while it does (its place in the caps comes free at once). False when it is not idle.
        bool idle() const { return m_idle; }
        bool evict();
        // Serves the request on the attached io_context; then the socket is closed, or, kept alive,
        // it goes back to the listener's io_context to wait for the next request.
        void serve();
        // On the listener's thread, when no worker can take the connection: answers 503 and closes.
        void answerBusy();
        // From any thread, with the pool's lock held: ends whatever the connection waits for and
        // makes every later wait fail.
        void stop()
        {
            m_stopping = true;
            if (m_ioc) m_ioc->stop();
        }

    private:
        template <class Start>
        beast::error_code run(Start &&start, std::chrono::steady_clock::duration limit,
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
        bool readSpooled(http::request_parser<http::empty_body> &head, beast::flat_buffer &buffer, SpoolFile &spool,
                         TRequest &request);
        bool dropBody(http::request_parser<http::empty_body> &head, beast::flat_buffer &buffer);
        bool readBody(auto &parser, beast::flat_buffer &buffer);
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
        tcp::socket &socket() { return m_slot.socket(); }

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
