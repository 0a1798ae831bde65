#include "server/u_httpconnection.h"

#include <array>
#include <cerrno>
#include <utility>

#include <sys/socket.h>

#include "server/u_bodyintake.h"

namespace httpconnection
{
    namespace
    {
        constexpr std::uint32_t HeadLimit = 64 * 1024; // larger request heads get 431
        constexpr std::size_t IdleRead = 4096;         // the first read of a kept-alive connection's next request
        constexpr unsigned MaxRequests = 100;          // requests on one connection; the last answer closes it
        // How long a cancelled operation may take to end (it ends at once unless something is broken).
        constexpr auto SettleTime = std::chrono::seconds(1);
    } // namespace

    Done::Done(std::shared_ptr<WaitOutcome> outcome)
        : m_outcome(std::move(outcome))
    {
    }

    void Done::operator()(const beast::error_code ec) const
    {
        m_outcome->ec = ec;
    }

    void Done::operator()(const beast::error_code ec, const std::size_t count) const
    {
        m_outcome->count = count;
        m_outcome->ec = ec;
    }

    Connection::Connection(std::shared_ptr<const Config> config, const int fd, std::string peer,
                           std::function<void()> release)
        : m_config(std::move(config))
        , m_peer(std::move(peer))
        , m_release(std::move(release))
        , m_slot(fd)
    {
    }

    Connection::~Connection()
    {
        m_headTimer.reset();
        // The TLS state goes first, then the socket (closed here if it was never served).
        m_channel.reset();
        m_slot.close();
        if (m_release) m_release();
    }

    const std::string &Connection::peer() const
    {
        return m_peer;
    }

    void Connection::attach(net::io_context &ioc)
    {
        m_ioc = &ioc;
    }

    void Connection::onIdle(std::function<void(std::shared_ptr<Connection>)> idle)
    {
        m_onIdle = std::move(idle);
    }

    bool Connection::idle() const
    {
        return m_idle;
    }

    void Connection::stop()
    {
        m_stopping = true;
        if (m_ioc) m_ioc->stop();
    }

    tcp::socket &Connection::socket()
    {
        return m_slot.socket();
    }

    // Asio's blocking calls ignore socket timeouts, so every wait is an asynchronous operation run on
    // this worker's io_context until it completes or `limit` passes. On expiry (or when the server
    // stops) the operation is cancelled and run to its end here, never left in flight: a TLS
    // operation left in flight would make the next one (the close_notify) wait for it forever. The
    // socket is kept, so an answer (408) can still be written.
    beast::error_code Connection::run(const std::function<void(Done)> &start,
                                      const std::chrono::steady_clock::duration limit, std::size_t *transferred)
    {
        if (!m_slot.attached()) return net::error::bad_descriptor;
        // The outcome lives apart from this frame, so an operation that cannot be ended in time
        // never writes into a frame that is gone.
        const auto outcome = std::make_shared<WaitOutcome>();
        start(Done(outcome));
        m_ioc->restart();
        if (!m_stopping) // set by stop() before m_ioc->stop()
            m_ioc->run_for(limit);
        const bool unfinished = !outcome->ec;
        if (unfinished) settle([&outcome] { return outcome->ec.has_value(); });
        if (transferred) *transferred = outcome->count;
        if (m_stopping) return net::error::operation_aborted;
        return unfinished ? beast::error_code(beast::error::timeout) : *outcome->ec;
    }

    // Cancels what the connection waits for and runs the io_context until `done` says the operation
    // has ended, within SettleTime. An operation that still has not ended then leaves this worker's
    // io_context unusable: the exception ends the worker, and its io_context goes with it.
    void Connection::settle(const std::function<bool()> &done)
    {
        beast::error_code ignored;
        socket().cancel(ignored);
        if (m_timer) m_timer->cancel();
        const auto until = std::chrono::steady_clock::now() + SettleTime;
        while (!done())
        {
            const auto left = until - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) break;
            m_ioc->restart(); // stop() may have stopped it meanwhile
            m_ioc->run_one_for(left);
        }
        if (done()) return;
        m_slot.close();
        throw std::runtime_error("a socket operation did not end after it was cancelled");
    }

    void Connection::readHead(net::io_context &shared, std::function<void(std::shared_ptr<Connection>)> ready)
    {
        m_listener = &shared;
        m_ready = std::move(ready);
        newHead();
        m_headTimer.emplace(shared);
        beast::error_code ec;
        if (!m_slot.attach(shared, ec))
        {
            m_headError = ec;
            return headDone();
        }
        // One deadline for everything before the head is whole: the handshake counts against it.
        armHeadTimer();
        if (!m_config->tls) return startHead();
        auto self = shared_from_this();
        // TLS writes small records of its own (the handshake's last flight, session tickets,
        // close_notify): none of them may wait for the client's delayed acknowledgement.
        socket().set_option(tcp::no_delay(true), ec);
        // On the HTTPS port the first byte tells a TLS handshake (a handshake record) from plain HTTP.
        socket().async_wait(tcp::socket::wait_read,
                            [self](const beast::error_code e)
                            {
                                if (e || self->m_headTimedOut)
                                {
                                    self->m_headError = self->m_headTimedOut ? beast::error::timeout : e;
                                    return self->headDone();
                                }
                                self->choose();
                            });
    }

    void Connection::choose()
    {
        constexpr unsigned char HandshakeRecord = 0x16;
        unsigned char first = 0;
        const ssize_t got = ::recv(socket().native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got <= 0)
        {
            m_headError = got == 0 ? beast::error_code(http::error::end_of_stream)
                                   : beast::error_code(errno, beast::system_category());
            return headDone();
        }
        if (first != HandshakeRecord)
        {
            m_plainOnTls = true;
            return startHead();
        }
        auto self = shared_from_this();
        m_channel->startTls(*m_config->tls)
            .async_handshake(net::ssl::stream_base::server,
                             [self](const beast::error_code e)
                             {
                                 if (e || self->m_headTimedOut)
                                 {
                                     self->m_headError = self->m_headTimedOut ? beast::error::timeout : e;
                                     return self->headDone();
                                 }
                                 self->m_tlsReady = true;
                                 self->startHead();
                             });
    }

    void Connection::newHead()
    {
        m_head.emplace();
        m_head->header_limit(HeadLimit);
        // The head parser checks Content-Length against its own body limit; the body parsers set
        // the real limits (forms in memory are capped, uploads spooled to disk are not).
        m_head->body_limit(boost::none);
    }

    void Connection::armHeadTimer()
    {
        auto self = shared_from_this();
        m_headTimer->expires_after(m_config->limits.headTimeout);
        m_headTimer->async_wait(
            [self](const beast::error_code e)
            {
                if (e || !self->m_slot.attached()) return;
                self->m_headTimedOut = true;
                beast::error_code ignored;
                self->socket().cancel(ignored);
            });
    }

    // A kept-alive connection back on the listener's io_context after its answer: it waits for the
    // first bytes of the next request within the idle time (holding no thread), then reads the head
    // within the head time. No request in time, the client's end, or an eviction at a cap closes
    // it without a word.
    void Connection::readNext()
    {
        newHead();
        m_headError = {};
        m_headTimedOut = false;
        m_requestWhole = false;
        m_bodyCut = false;
        m_keepAlive = false;
        m_headTimer.emplace(*m_listener);
        beast::error_code ec;
        if (!m_slot.attach(*m_listener, ec))
        {
            m_idleEnded = true;
            return headDone();
        }
        if (m_buffer.size() > 0) return nextRequest(); // the client sent it already
        m_idle = true;
        auto self = shared_from_this();
        if (m_onIdle) m_onIdle(self);
        m_headTimer->expires_after(m_config->limits.idleTimeout);
        m_headTimer->async_wait(
            [self](const beast::error_code e)
            {
                if (!e) self->endIdle();
            });
        m_channel->async_read_some(m_buffer.prepare(IdleRead),
                                   [self](const beast::error_code e, const std::size_t n)
                                   {
                                       self->m_buffer.commit(n);
                                       const bool waiting = std::exchange(self->m_idle, false);
                                       if (e || n == 0 || !waiting || self->m_idleEnded)
                                       {
                                           self->m_idleEnded = true;
                                           return self->headDone();
                                       }
                                       self->nextRequest();
                                   });
    }

    void Connection::endIdle()
    {
        if (!m_idle) return;
        m_idle = false;
        m_idleEnded = true;
        beast::error_code ignored;
        if (m_slot.attached()) socket().cancel(ignored);
    }

    // A kept-alive connection ends without an answer; over TLS it still says so (close_notify),
    // within the linger time.
    void Connection::closeIdle()
    {
        TlsStream *tls = m_channel->tls();
        if (!tls || !m_tlsReady || !m_slot.attached()) return m_slot.close();
        auto self = shared_from_this();
        m_headTimer.emplace(*m_listener);
        m_headTimer->expires_after(LingerTime);
        m_headTimer->async_wait(
            [self](const beast::error_code e)
            {
                beast::error_code ignored;
                if (!e && self->m_slot.attached()) self->socket().cancel(ignored);
            });
        tls->async_shutdown(
            [self](const beast::error_code)
            {
                self->m_headTimer.reset();
                self->m_slot.close();
            });
    }

    bool Connection::evict()
    {
        if (!m_idle) return false;
        if (m_release) std::exchange(m_release, nullptr)();
        endIdle();
        return true;
    }

    // The next request on a kept-alive connection has begun: it counts like a new connection.
    void Connection::nextRequest()
    {
        if (m_config->hook)
        {
            try
            {
                m_config->hook();
            }
            catch (...)
            {
                // counting is not worth losing the request for
            }
        }
        armHeadTimer();
        startHead();
    }

    void Connection::startHead()
    {
        auto self = shared_from_this();
        http::async_read_header(*m_channel, m_buffer, *m_head,
                                [self](const beast::error_code e, std::size_t)
                                {
                                    self->m_headError = self->m_headTimedOut ? beast::error::timeout : e;
                                    self->headDone();
                                });
    }

    // The socket leaves the listener's io_context (its descriptor and any TLS state are kept) and the
    // connection goes to the pool, unless nothing can be answered on it: a TLS handshake that failed
    // (garbage, an old protocol version) or plain HTTP on the HTTPS port that could not be read.
    void Connection::headDone()
    {
        m_headTimer.reset(); // cancels the timer; its handler only holds the connection
        if (m_idleEnded) return closeIdle();
        const bool tlsBroken = m_config->tls && !m_tlsReady && !m_plainOnTls;
        const bool unanswerable = (tlsBroken || m_plainOnTls) && m_headError;
        if (!m_slot.detach() || unanswerable)
        {
            m_slot.close();
            return; // the connection ends when the last handler lets go of it
        }
        auto ready = m_ready; // kept for the connection's next request
        ready(shared_from_this());
    }

    // The pool could not take the connection (no thread or event loop could be made): the client
    // gets 503 on the listener's io_context, through TLS when it speaks it, then the connection closes.
    void Connection::answerBusy()
    {
        beast::error_code ec;
        if (!m_listener || !m_slot.attach(*m_listener, ec)) return m_slot.close();
        auto self = shared_from_this();
        auto busy = std::make_shared<http::response<http::string_body>>(http::status::service_unavailable, 11);
        busy->set(http::field::content_type, "text/plain; charset=utf-8");
        busy->set("Referrer-Policy", "no-referrer");
        busy->keep_alive(false);
        busy->body() = "Service Unavailable";
        busy->prepare_payload();
        m_headTimer.emplace(*m_listener);
        m_headTimer->expires_after(LingerTime);
        m_headTimer->async_wait(
            [self](const beast::error_code e)
            {
                beast::error_code ignored;
                if (!e && self->m_slot.attached()) self->socket().cancel(ignored);
            });
        http::async_write(
            *m_channel, *busy,
            [self, busy](const beast::error_code, std::size_t)
            {
                self->m_headTimer.reset();
                if (!self->m_slot.attached()) return;
                beast::error_code ignored;
                self->socket().shutdown(tcp::socket::shutdown_send, ignored);
                // What the client already sent is dropped, so closing does not reset
                // the answer away.
                std::array<char, 4096> sink;
                for (int i = 0;
                     i < 16 && ::recv(self->socket().native_handle(), sink.data(), sink.size(), MSG_DONTWAIT) > 0; ++i)
                {
                }
                self->m_slot.close();
            });
    }

    void Connection::serve()
    {
        if (!m_slot.held()) return;
        if (m_stopping || !m_ioc)
        {
            m_slot.close();
            return;
        }
        if (m_config->setupProbe)
        {
            try
            {
                m_config->setupProbe();
            }
            catch (...)
            {
                m_slot.close();
                throw;
            }
        }
        beast::error_code ec;
        if (m_slot.attach(*m_ioc, ec))
        {
            try
            {
                serveRequest();
            }
            catch (...)
            {
                m_slot.close();
                throw;
            }
        }
        // Kept alive: the socket leaves this worker and waits for the next request on the listener.
        if (m_keepAlive && !m_stopping && m_listener && m_slot.attached() && m_slot.detach())
        {
            auto self = shared_from_this();
            net::post(*m_listener, [self] { self->readNext(); });
            return;
        }
        m_slot.close(); // closed by now; let go before the io_context serves the next connection
    }

    void Connection::serveRequest()
    {
        m_keepAlive = false;
        if (m_headError) return writeError(m_headError);
        if (m_plainOnTls) return writeRedirect(m_head->get().method() == http::verb::head);
        auto &head = *m_head;
        auto &buffer = m_buffer;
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
            return writeReply(reply, false);
        }
        TReply reply;
        {
            SpoolFile spool; // removed once the handler has returned
            TRequest request;
            if (!readRequest(head, buffer, spool, request)) return;
            m_requestWhole = !m_bodyCut;
            if (m_bodyCut) m_keepAlive = false;
            try
            {
                if (!m_config->handler) throw std::runtime_error("No request handler.");
                reply = m_config->handler(request);
            }
            catch (const std::exception &e)
            {
                m_keepAlive = false;
                reply = TReply::Text(500, e.what());
            }
            catch (...)
            {
                m_keepAlive = false;
                reply = TReply::Text(500, "Unknown error.");
            }
        }
        writeReply(reply, verb == http::verb::head);
    }
} // namespace httpconnection
