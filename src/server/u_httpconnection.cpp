#include "server/u_httpconnection.h"

#include <array>
#include <cerrno>
#include <utility>

#include <sys/socket.h>

#include "config/u_log.h"
#include "server/u_bodyintake.h"

namespace httpconnection
{
    namespace
    {
        constexpr std::uint32_t HeadLimit = 64 * 1024; // larger request heads get 431
        constexpr std::size_t IdleRead = 4096;         // the first read of a kept-alive connection's next request
        constexpr unsigned MaxRequests = 100;          // requests on one connection; the last answer closes it

        std::chrono::steady_clock::duration until(const std::chrono::steady_clock::time_point moment)
        {
            return moment - std::chrono::steady_clock::now();
        }
    } // namespace

    Connection::Connection(std::shared_ptr<const Config> config, WorkPool &pool, net::io_context &loop, const int fd,
                           std::string peer, std::function<void()> release, std::function<void(Connection *)> gone)
        : m_config(std::move(config))
        , m_pool(pool)
        , m_loop(loop)
        , m_peer(std::move(peer))
        , m_release(std::move(release))
        , m_gone(std::move(gone))
        , m_socket(loop)
        , m_deadline(loop)
        , m_pauseTimer(loop)
    {
        beast::error_code ec;
        m_socket.assign(tcp::v4(), fd, ec);
        if (ec) throw beast::system_error(ec);
        // Answers and TLS's own small records (the handshake's last flight, session tickets,
        // close_notify) go out at once: none may wait for the client's delayed acknowledgement of
        // the write before (a failure here only costs time).
        m_socket.set_option(tcp::no_delay(true), ec);
    }

    Connection::~Connection()
    {
        // The TLS state goes first (with the channel), then the socket.
        beast::error_code ignored;
        m_socket.close(ignored);
        releasePlace();
        if (m_gone) m_gone(this);
    }

    const std::string &Connection::peer() const
    {
        return m_peer;
    }

    void Connection::onIdle(std::function<void(std::weak_ptr<Connection>)> idle)
    {
        m_onIdle = std::move(idle);
    }

    void Connection::start()
    {
        net::co_spawn(m_loop, life(shared_from_this()), [](const std::exception_ptr &) {});
    }

    bool Connection::idle() const
    {
        return m_idle;
    }

    bool Connection::evict()
    {
        bool waiting = true;
        if (!m_idle.compare_exchange_strong(waiting, false)) return false;
        releasePlace();
        net::post(m_loop,
                  [weak = weak_from_this()]
                  {
                      if (const auto self = weak.lock()) self->cancelWaits();
                  });
        return true;
    }

    void Connection::stop()
    {
        m_stopping = true;
        net::post(m_loop,
                  [weak = weak_from_this()]
                  {
                      if (const auto self = weak.lock()) self->cancelWaits();
                  });
    }

    void Connection::cancelWaits()
    {
        beast::error_code ignored;
        m_socket.cancel(ignored);
        m_pauseTimer.cancel();
    }

    void Connection::releasePlace()
    {
        if (!m_released.exchange(true) && m_release) m_release();
    }

    void Connection::closeNow()
    {
        beast::error_code ignored;
        m_socket.close(ignored);
    }

    void Connection::hook() const
    {
        if (!m_config->hook) return;
        try
        {
            m_config->hook();
        }
        catch (...)
        {
            // counting is not worth losing the request for
        }
    }

    // The deadline of the wait in progress is a time kept beside one timer that runs behind it: the
    // timer is set again only when a wait's deadline comes before the timer's, and when it goes off
    // early (the wait it was set for has ended) it waits on for the current deadline, if any. A wait
    // thus costs no timer operation of its own, and the timer goes off about once per limit.
    unsigned Connection::arm(const std::chrono::steady_clock::duration limit)
    {
        m_expired = false;
        m_armed = true;
        m_due = std::chrono::steady_clock::now() +
                std::max<std::chrono::steady_clock::duration>(limit, std::chrono::milliseconds(1));
        if (!m_timerSet || m_due < m_timerAt) watch();
        return ++m_generation;
    }

    void Connection::watch()
    {
        m_timerSet = true;
        m_timerAt = m_due;
        m_deadline.expires_at(m_due); // a wait set before ends as aborted and leaves the timer alone
        m_deadline.async_wait(
            [weak = weak_from_this()](const beast::error_code e)
            {
                const auto self = weak.lock();
                if (e || !self) return;
                self->m_timerSet = false;
                if (!self->m_armed) return; // no wait in progress: the next one sets the timer again
                if (std::chrono::steady_clock::now() < self->m_due)
                {
                    self->watch(); // the wait in progress ends later
                    return;
                }
                self->m_expired = true;
                self->cancelWaits();
            });
    }

    bool Connection::disarm(const unsigned generation)
    {
        const bool expired = m_expired && m_generation == generation;
        ++m_generation;
        m_armed = false; // the timer, if it goes off now, finds nothing to end
        return expired;
    }

    // Nothing a connection's life throws leaves it: the connection is closed and a debug line written.
    net::awaitable<void> Connection::life(std::shared_ptr<Connection> self)
    {
        try
        {
            co_await self->serveAll();
        }
        catch (...)
        {
            DebugLog("Connection from " + self->m_peer + " failed: " + ExceptionText(std::current_exception()));
        }
        self->closeNow();
    }

    // Request after request: the head within the head time (with HTTPS the handshake first, within the
    // same time), the request served, then the wait for the next one while the rules allow.
    net::awaitable<void> Connection::serveAll()
    {
        auto headBy = std::chrono::steady_clock::now() + m_config->limits.headTimeout;
        if (m_config->tls && !co_await beginTls(headBy)) co_return; // closed without an answer
        for (;;)
        {
            newHead();
            const Outcome head =
                co_await timed(until(headBy), [&](auto token)
                               { return http::async_read_header(m_channel, m_buffer, *m_head, token); });
            // Plain HTTP on the HTTPS port that cannot be read gets no answer.
            if (m_plainOnTls && head.ec) co_return;
            co_await serveRequest(head.ec);
            if (!m_keepAlive || m_stopping || !m_socket.is_open()) co_return;
            if (!co_await awaitNext())
            {
                co_await closeIdle();
                co_return;
            }
            hook(); // the next request counts like a new connection
            headBy = std::chrono::steady_clock::now() + m_config->limits.headTimeout;
        }
    }

    // On the HTTPS port the first byte tells a TLS handshake (a handshake record) from plain HTTP. A
    // handshake that fails (garbage, an old protocol version) ends the connection.
    net::awaitable<bool> Connection::beginTls(const std::chrono::steady_clock::time_point headBy)
    {
        const Outcome readable = co_await timed(until(headBy), [&](auto token)
                                                { return m_socket.async_wait(tcp::socket::wait_read, token); });
        if (readable.ec) co_return false;
        constexpr unsigned char HandshakeRecord = 0x16;
        unsigned char first = 0;
        if (::recv(m_socket.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) co_return false;
        if (first != HandshakeRecord)
        {
            m_plainOnTls = true;
            co_return true;
        }
        TlsStream &tls = m_channel.startTls(*m_config->tls);
        const Outcome handshake = co_await timed(until(headBy), [&](auto token)
                                                 { return tls.async_handshake(net::ssl::stream_base::server, token); });
        if (handshake.ec) co_return false;
        m_tlsReady = true;
        co_return true;
    }

    void Connection::newHead()
    {
        m_head = std::make_unique<http::request_parser<http::empty_body>>();
        m_head->header_limit(HeadLimit);
        // The head parser checks Content-Length against its own body limit; the body parsers set
        // the real limits (forms in memory are capped, uploads spooled to disk are not).
        m_head->body_limit(boost::none);
    }

    // A kept-alive connection after its answer: it waits for the first bytes of the next request
    // within the idle time (holding no thread). False when none came in time, the client ended, the
    // connection was evicted at a cap or the server stops: it then closes without a word.
    net::awaitable<bool> Connection::awaitNext()
    {
        if (m_buffer.size() > 0) co_return true; // the client sent it already
        m_idle = true;
        if (m_onIdle) m_onIdle(weak_from_this());
        const Outcome read = co_await timed(m_config->limits.idleTimeout, [&](auto token)
                                            { return m_channel.async_read_some(m_buffer.prepare(IdleRead), token); });
        m_buffer.commit(read.count);
        const bool waiting = m_idle.exchange(false); // false: evicted meanwhile
        co_return !read.ec && read.count > 0 && waiting;
    }

    // A kept-alive connection ends without an answer; over TLS it still says so (close_notify),
    // within the linger time.
    net::awaitable<void> Connection::closeIdle()
    {
        TlsStream *tls = m_channel.tls();
        if (tls && m_tlsReady && m_socket.is_open() && !m_stopping)
            co_await timed(LingerTime, [&](auto token) { return tls->async_shutdown(token); });
        closeNow();
    }

    net::awaitable<void> Connection::serveRequest(const beast::error_code headError)
    {
        m_keepAlive = false;
        m_requestWhole = false;
        m_bodyCut = false;
        if (headError)
        {
            co_await writeError(headError);
            co_return;
        }
        if (m_plainOnTls)
        {
            co_await writeRedirect(m_head->get().method() == http::verb::head);
            co_return;
        }
        auto &head = *m_head;
        ++m_served;
        m_version = head.get().version();
        // The connection stays for another request unless the request or this answer ends it; the
        // rules that only show while reading or writing turn it off there.
        m_keepAlive = head.get().keep_alive() && m_served < MaxRequests;
        const auto verb = head.get().method();
        if (verb != http::verb::get && verb != http::verb::head && verb != http::verb::post &&
            verb != http::verb::patch && verb != http::verb::delete_ && verb != http::verb::options)
        {
            m_keepAlive = false; // its body (if any) is not read
            TReply reply = TReply::Text(501, "Not Implemented");
            co_await writeReply(reply, false);
            co_return;
        }
        // The request is read and handled in a coroutine of its own, so nothing of it stays in
        // this one's frame while the answer is written (a download may last long).
        std::optional<TReply> reply = co_await answer(head);
        if (!reply) co_return;
        if (reply->stream)
        {
            // A download may last long: the connection keeps nothing of the request meanwhile (its
            // parsed head, and the read buffer unless it holds the next request already).
            m_head.reset();
            if (m_buffer.size() == 0) m_buffer.shrink_to_fit();
        }
        co_await writeReply(*reply, verb == http::verb::head);
    }

    // Reads the request's body (if any) and runs the handler on it. Nothing when the connection
    // ends without an answer (the body could not be read, or the server stops).
    net::awaitable<std::optional<TReply>> Connection::answer(http::request_parser<http::empty_body> &head)
    {
        SpoolFile spool; // removed once the handler has returned
        TRequest request;
        if (!co_await readRequest(head, m_buffer, spool, request)) co_return std::nullopt;
        m_requestWhole = !m_bodyCut;
        if (m_bodyCut) m_keepAlive = false;
        // The handler may block (file system, password hashing): it runs on the work pool, unless
        // the server was told the request needs no waiting.
        struct Answer
        {
            TReply reply;
            bool failed = false;
        };
        const TRequestHandler &handler = m_config->handler;
        const auto handle = [&handler, &request]
        {
            try
            {
                if (!handler) throw std::runtime_error("No request handler.");
                return Answer{handler(request)};
            }
            catch (const std::exception &e)
            {
                return Answer{TReply::Text(500, e.what()), true};
            }
            catch (...)
            {
                return Answer{TReply::Text(500, "Unknown error."), true};
            }
        };
        std::optional<Answer> answer;
        if (m_config->answerAtOnce && m_config->answerAtOnce(request))
        {
            // Made in memory in a moment: its debug lines go out in one write.
            const DebugLogBatch batch;
            answer = handle();
        }
        else
            answer = co_await Offload<Answer>(m_pool, WorkPool::Kind::Handler, handle);
        if (!answer)
        {
            // Never run: the server stops (the connection just closes), or no thread could be made.
            m_keepAlive = false;
            if (m_stopping) co_return std::nullopt;
            DebugLog("Connection from " + m_peer + " not served: no thread");
            co_return TReply::Text(503, "Service Unavailable");
        }
        if (answer->failed) m_keepAlive = false;
        co_return std::move(answer->reply);
    }
} // namespace httpconnection
