#include "server/u_httpconnection.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/u_file.h"
#include "server/u_requesttarget.h"

namespace httpconnection
{
    namespace
    {
        constexpr std::uint32_t HeadLimit = 64 * 1024;       // larger request heads get 431
        constexpr std::uint64_t FormBodyLimit = 1024 * 1024; // urlencoded bodies are held in memory
        constexpr std::size_t PieceSize = 32 * 1024;         // one read of a response stream, unless it asks otherwise
        constexpr std::size_t SendfilePiece = 8 * 1024 * 1024; // one sendfile call; the transfer row follows each
        // A lingering close: after the answer, what the client still sends is read and dropped for a
        // short while, so that closing does not reset the connection and destroy the answer in flight
        // (not needed when the request was read whole and nothing more has arrived).
        constexpr auto LingerTime = std::chrono::seconds(2);
        constexpr std::size_t LingerLimit = 256 * 1024;
        constexpr std::uint64_t SpoolPiece = 1024 * 1024; // one read of a request body spooled to disk
        constexpr std::size_t TlsPiece = 256 * 1024;      // one piece of a body read or written through TLS
        constexpr std::size_t IdleRead = 4096;            // the first read of a kept-alive connection's next request
        constexpr unsigned MaxRequests = 100;             // requests on one connection; the last answer closes it
        // How long a cancelled operation may take to end (it ends at once unless something is broken).
        constexpr auto SettleTime = std::chrono::seconds(1);

        bool isFormType(const std::string_view contentType)
        {
            std::string_view type = contentType.substr(0, contentType.find(';'));
            while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
                type.remove_suffix(1);
            while (!type.empty() && (type.front() == ' ' || type.front() == '\t'))
                type.remove_prefix(1);
            constexpr std::string_view Form = "application/x-www-form-urlencoded";
            return beast::iequals(type, Form);
        }

        // A header line from the handler must stay one line.
        std::string oneLine(std::string value)
        {
            std::erase_if(value, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
            return value;
        }

        bool tokenName(const std::string_view name)
        {
            constexpr std::string_view Allowed = "!#$%&'*+-.^_`|~";
            return !name.empty() && std::ranges::all_of(name,
                                                        [&](char c)
                                                        {
                                                            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                                                   (c >= '0' && c <= '9') ||
                                                                   Allowed.find(c) != std::string_view::npos;
                                                        });
        }

        // ECDHE key exchange with AEAD ciphers only (forward secrecy, no CBC) for TLS 1.2; TLS 1.3
        // keeps OpenSSL's own list, which is of that kind already.
        constexpr const char *Tls12Ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                             "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                             "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

        // ALPN: HTTP/1.1 when the client offers it; a client that offers only other protocols goes on
        // without ALPN.
        int selectProtocol(SSL *, const unsigned char **out, unsigned char *outLength, const unsigned char *in,
                           unsigned int inLength, void *)
        {
            static constexpr unsigned char Http11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
            for (unsigned int at = 0; at < inLength;)
            {
                const unsigned int length = in[at];
                if (at + 1 + length > inLength) break;
                if (length == sizeof Http11 && std::memcmp(in + at + 1, Http11, sizeof Http11) == 0)
                {
                    *out = in + at + 1;
                    *outLength = static_cast<unsigned char>(length);
                    return SSL_TLSEXT_ERR_OK;
                }
                at += 1 + length;
            }
            return SSL_TLSEXT_ERR_NOACK;
        }

        std::string sslReason(const beast::error_code &ec)
        {
            const std::string text = ec.message();
            return text.empty() ? "unknown TLS error" : text;
        }
    } // namespace

    std::shared_ptr<net::ssl::context> makeTlsContext(const std::string &chainPem, const std::string &keyPem,
                                                      std::string &reason)
    {
        auto context = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
        SSL_CTX *native = context->native_handle();
        beast::error_code ec;
        context->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                                 net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                                 net::ssl::context::no_tlsv1_1 | net::ssl::context::no_compression,
                             ec);
        if (!ec && SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) ec = net::error::invalid_argument;
        if (ec)
        {
            reason = sslReason(ec);
            return nullptr;
        }
        SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
        if (SSL_CTX_set_cipher_list(native, Tls12Ciphers) != 1)
        {
            reason = "no usable cipher";
            return nullptr;
        }
        // Sessions resume (TLS 1.3 and 1.2 tickets, keys of this context), so the new connection of
        // each request costs no full handshake.
        static constexpr unsigned char SessionContext[] = {'Q', 'u', 'i', 'l', 'l', 'f', 'e', 'n'};
        SSL_CTX_set_session_id_context(native, SessionContext, sizeof SessionContext);
        SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_SERVER);
        SSL_CTX_set_alpn_select_cb(native, selectProtocol, nullptr);
        context->use_certificate_chain(net::buffer(chainPem), ec);
        if (!ec) context->use_private_key(net::buffer(keyPem), net::ssl::context::pem, ec);
        if (ec)
        {
            reason = sslReason(ec);
            ERR_clear_error();
            return nullptr;
        }
        if (SSL_CTX_check_private_key(native) != 1)
        {
            reason = "the key does not belong to the certificate";
            ERR_clear_error();
            return nullptr;
        }
        return context;
    }

    // A spooled request body: a private temporary file, removed with this object.
    class SpoolFile
    {
    public:
        SpoolFile() = default;
        SpoolFile(const SpoolFile &) = delete;
        SpoolFile &operator=(const SpoolFile &) = delete;
        ~SpoolFile()
        {
            if (!m_path.empty()) ::unlink(m_path.c_str());
        }

        // Creates the file (mode 0600) and returns its descriptor, or -1.
        int create()
        {
            std::error_code ec;
            auto folder = std::filesystem::temp_directory_path(ec);
            if (ec) folder = "/tmp";
            std::string name = (folder / "quillfen-body-XXXXXX").string();
            const int fd = ::mkstemp(name.data());
            if (fd >= 0) m_path = name;
            return fd;
        }
        const std::string &path() const { return m_path; }

    private:
        std::string m_path;
    };

    namespace
    {
        // A pipe that carries a request body from the socket to its spool file with splice(2).
        class Pipe
        {
        public:
            Pipe()
            {
                if (::pipe2(m_fds, O_CLOEXEC | O_NONBLOCK) != 0)
                {
                    m_fds[0] = m_fds[1] = -1;
                    return;
                }
                ::fcntl(m_fds[1], F_SETPIPE_SZ, static_cast<int>(SpoolPiece)); // a smaller pipe only means more calls
            }
            ~Pipe() { close(); }
            Pipe(const Pipe &) = delete;
            Pipe &operator=(const Pipe &) = delete;

            bool usable() const { return m_fds[0] >= 0; }
            int in() const { return m_fds[1]; }
            void close()
            {
                for (int &fd : m_fds)
                {
                    if (fd >= 0) ::close(fd);
                    fd = -1;
                }
            }
            // Moves `count` bytes that are in the pipe to the file.
            bool drainTo(const int file, std::size_t count)
            {
                while (count > 0)
                {
                    const ssize_t put = ::splice(m_fds[0], nullptr, file, nullptr, count, SPLICE_F_MOVE);
                    if (put < 0 && errno == EINTR) continue;
                    if (put <= 0) return false;
                    count -= static_cast<std::size_t>(put);
                }
                return true;
            }

        private:
            int m_fds[2] = {-1, -1}; // read end, write end
        };
    } // namespace

    // Asio's blocking calls ignore socket timeouts, so every wait is an asynchronous operation run on
    // this worker's io_context until it completes or `limit` passes. On expiry (or when the server
    // stops) the operation is cancelled and run to its end here, never left in flight: a TLS
    // operation left in flight would make the next one (the close_notify) wait for it forever. The
    // socket is kept, so an answer (408) can still be written.
    template <class Start>
    beast::error_code Connection::run(Start &&start, const std::chrono::steady_clock::duration limit,
                                      std::size_t *transferred)
    {
        if (!m_slot.attached()) return net::error::bad_descriptor;
        // The outcome lives apart from this frame, so an operation that cannot be ended in time
        // never writes into a frame that is gone.
        struct Outcome
        {
            std::optional<beast::error_code> ec;
            std::size_t count = 0;
        };
        const auto outcome = std::make_shared<Outcome>();
        start(
            [outcome](beast::error_code ec, auto &&...rest)
            {
                outcome->ec = ec;
                if constexpr (sizeof...(rest) == 1) outcome->count = static_cast<std::size_t>((rest, ...));
            });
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
        if (verb != http::verb::get && verb != http::verb::head && verb != http::verb::post)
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

    void Connection::writeError(const beast::error_code &ec)
    {
        m_keepAlive = false; // the HTTP layer's own answers close the connection
        if (ec == http::error::end_of_stream || ec == net::error::operation_aborted) return close();
        TReply reply;
        if (ec == http::error::header_limit)
            reply = TReply::Text(431, "Request Header Fields Too Large");
        else if (ec == http::error::body_limit)
            reply = TReply::Text(413, "Payload Too Large");
        else if (ec == beast::error::timeout)
            reply = TReply::Text(408, "Request Timeout");
        else
            reply = TReply::Text(400, "Bad Request");
        writeReply(reply, false);
    }

    bool Connection::readBody(auto &parser, beast::flat_buffer &buffer)
    {
        // The parser reports the bytes it took from the buffer, the early ones too.
        BodyClock clock{m_config->limits};
        while (!parser.is_done())
        {
            if (clock.tooSlow())
            {
                writeError(beast::error::timeout);
                return false;
            }
            std::size_t got = 0;
            const auto ec = run([&](auto done) { http::async_read_some(*m_channel, buffer, parser, std::move(done)); },
                                clock.wait(m_config->limits.pieceTimeout), &got);
            if (ec)
            {
                writeError(ec);
                return false;
            }
            clock.add(got);
        }
        return true;
    }

    // An upload nobody is logged in for: at most the anonymous limit of it is read and dropped, so
    // the answer reaches the client before the connection closes; nothing is stored.
    bool Connection::dropBody(http::request_parser<http::empty_body> &head, beast::flat_buffer &buffer)
    {
        const std::uint64_t limit = m_config->limits.anonymousBodyLimit;
        BodyClock clock{m_config->limits};
        if (head.get().chunked())
        {
            http::request_parser<http::string_body> body{std::move(head)};
            body.body_limit(limit);
            while (!body.is_done())
            {
                if (clock.tooSlow())
                {
                    writeError(beast::error::timeout);
                    return false;
                }
                std::size_t got = 0;
                const auto ec =
                    run([&](auto done) { http::async_read_some(*m_channel, buffer, body, std::move(done)); },
                        clock.wait(m_config->limits.pieceTimeout), &got);
                if (ec == http::error::body_limit) // enough: answered, then closed
                {
                    m_bodyCut = true;
                    return true;
                }
                if (ec)
                {
                    writeError(ec);
                    return false;
                }
                clock.add(got);
            }
            return true;
        }
        const std::uint64_t length = head.content_length().value_or(0);
        std::uint64_t left = std::min(length, limit);
        const auto early = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
        buffer.consume(early);
        clock.add(early);
        left -= early;
        std::array<char, 16 * 1024> sink;
        while (left > 0)
        {
            if (clock.tooSlow())
            {
                writeError(beast::error::timeout);
                return false;
            }
            std::size_t got = 0;
            const auto ec = run(
                [&](auto done)
                {
                    m_channel->async_read_some(
                        net::buffer(sink.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, sink.size()))),
                        std::move(done));
                },
                clock.wait(m_config->limits.pieceTimeout), &got);
            if (ec)
            {
                writeError(ec == net::error::eof ? beast::error_code(http::error::partial_message) : ec);
                return false;
            }
            clock.add(got);
            left -= got;
        }
        m_bodyCut = length > limit;
        return true;
    }

    void Connection::writeStoreFailure()
    {
        m_keepAlive = false;
        TReply reply = TReply::Text(500, "Cannot store the request body.");
        writeReply(reply, false);
    }

    // What the head read took in beyond the head is the body's beginning.
    bool Connection::spoolEarlyBytes(beast::flat_buffer &buffer, std::uint64_t &length, const int fd)
    {
        const auto early = buffer.data();
        const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(early.size(), length));
        if (!WriteAll(fd, static_cast<const char *>(early.data()), taken))
        {
            writeStoreFailure();
            return false;
        }
        buffer.consume(taken);
        length -= taken;
        return true;
    }

    // Waits until the socket has more of the body; false (the error answered) when it stalls past
    // the piece timeout or the server stops.
    bool Connection::waitForBody(const std::uint64_t length, const BodyClock &clock)
    {
        if (clock.tooSlow())
        {
            writeError(beast::error::timeout);
            return false;
        }
        // Wake up for a whole piece (or the rest of the body), not for every packet.
        const int lowWater = static_cast<int>(std::min<std::uint64_t>(length, SpoolPiece));
        ::setsockopt(socket().native_handle(), SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater);
        // Only the wait goes through the io_context, so a stalled client still times out and stop()
        // still cuts it short.
        const auto waited = run([&](auto done) { socket().async_wait(tcp::socket::wait_read, std::move(done)); },
                                clock.wait(m_config->limits.pieceTimeout));
        // A slow client that sent less than the low-water mark within the time is still moving.
        int queued = 0;
        const bool moving =
            waited == beast::error::timeout && ::ioctl(socket().native_handle(), FIONREAD, &queued) == 0 && queued > 0;
        if (waited && !moving)
        {
            writeError(waited);
            return false;
        }
        return true;
    }

    // A body of known length, written to the spool in large pieces read straight from the socket
    // (no parser in between: the length is all there is to it).
    bool Connection::spoolBody(beast::flat_buffer &buffer, std::uint64_t length, const int fd)
    {
        BodyClock clock{m_config->limits};
        const std::uint64_t whole = length;
        if (!spoolEarlyBytes(buffer, length, fd)) return false;
        clock.add(whole - length);
        if (m_channel->tls()) return spoolTls(clock, length, fd);

        beast::error_code ec;
        socket().native_non_blocking(true, ec);
        if (ec) return false;
        // The bytes move from the socket to the file through a pipe inside the kernel; where splice
        // cannot be used they are read into a buffer and written.
        Pipe pipe;
        std::vector<char> piece;
        while (length > 0)
        {
            if (m_stopping) return false;
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, SpoolPiece));
            ssize_t got = -1;
            if (pipe.usable())
            {
                got = ::splice(socket().native_handle(), nullptr, pipe.in(), nullptr, want,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                if (got < 0 && errno == EINVAL)
                {
                    pipe.close();
                    continue;
                }
                if (got > 0 && !pipe.drainTo(fd, static_cast<std::size_t>(got)))
                {
                    writeStoreFailure();
                    return false;
                }
            }
            else
            {
                if (piece.empty()) piece.resize(want);
                got = ::read(socket().native_handle(), piece.data(), std::min(want, piece.size()));
                if (got > 0 && !WriteAll(fd, piece.data(), static_cast<std::size_t>(got)))
                {
                    writeStoreFailure();
                    return false;
                }
            }
            if (got > 0)
            {
                length -= static_cast<std::uint64_t>(got);
                clock.add(static_cast<std::uint64_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            {
                if (!waitForBody(length, clock)) return false;
                continue;
            }
            // The client closed before the whole body came (or the connection broke).
            writeError(got == 0 ? beast::error_code(http::error::partial_message)
                                : beast::error_code(errno, beast::system_category()));
            return false;
        }
        const int oneByte = 1;
        ::setsockopt(socket().native_handle(), SOL_SOCKET, SO_RCVLOWAT, &oneByte, sizeof oneByte);
        return true;
    }

    // The same over TLS: the bytes are decrypted into a buffer of bounded size and written to the
    // spool file piece by piece.
    bool Connection::spoolTls(BodyClock &clock, std::uint64_t length, const int fd)
    {
        std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(length, TlsPiece)));
        while (length > 0)
        {
            if (clock.tooSlow())
            {
                writeError(beast::error::timeout);
                return false;
            }
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, piece.size()));
            std::size_t got = 0;
            const auto ec = run(
                [&](auto done) {
                    net::async_read(*m_channel->tls(), net::buffer(piece.data(), want), net::transfer_at_least(1),
                                    std::move(done));
                },
                clock.wait(m_config->limits.pieceTimeout), &got);
            if (got > 0 && !WriteAll(fd, piece.data(), got))
            {
                writeStoreFailure();
                return false;
            }
            length -= std::min<std::uint64_t>(got, length);
            clock.add(got);
            if (ec && length > 0)
            {
                writeError(ec == net::error::eof || ec == net::ssl::error::stream_truncated
                               ? beast::error_code(http::error::partial_message)
                               : ec);
                return false;
            }
        }
        return true;
    }

    // The request record from the head, then the body: a form into the parameters, anything else
    // into the spool file; the query's parameters come after the body's.
    bool Connection::readRequest(http::request_parser<http::empty_body> &head, beast::flat_buffer &buffer,
                                 SpoolFile &spool, TRequest &request)
    {
        const auto &fields = head.get();
        request.peer = m_peer;
        request.method = std::string(fields.method_string());
        request.target = std::string(fields.target());
        std::string query;
        if (!SplitTarget(request.target, request.document, query))
        {
            writeError(http::error::bad_target);
            return false;
        }
        for (const auto &field : fields)
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));

        const bool hasBody = fields.chunked() || (fields.has_content_length() && head.content_length().value_or(0) > 0);
        const bool isForm = isFormType(fields[http::field::content_type]);
        // A form may carry its session (or a login) in its body; any other body is stored only for
        // a live session named in the address. Without one the handler sees the request bodiless.
        if (hasBody && !isForm && !liveSession(query))
        {
            if (!dropBody(head, buffer)) return false;
            AppendParams(query, request.params);
            return true;
        }
        if (!answerContinue(head)) return false;
        if (hasBody && isForm)
        {
            if (!readForm(head, buffer, request)) return false;
        }
        else if (hasBody)
        {
            if (!readSpooled(head, buffer, spool, request)) return false;
        }
        AppendParams(query, request.params);
        return true;
    }

    bool Connection::liveSession(const std::string &query) const
    {
        if (!m_config->sessionCheck) return true;
        NameValues params;
        AppendParams(query, params);
        TRequest probe;
        probe.params = std::move(params);
        const std::string text = probe.Param("CSessionId");
        std::int64_t id = 0;
        const char *end = text.data() + text.size();
        const auto [last, error] = std::from_chars(text.data(), end, id);
        if (error != std::errc() || last != end || id <= 0) return false;
        return m_config->sessionCheck(id);
    }

    // A client that waits for leave to send its body (curl with large uploads) gets it.
    bool Connection::answerContinue(const http::request_parser<http::empty_body> &head)
    {
        const auto &fields = head.get();
        if (!beast::iequals(fields[http::field::expect], "100-continue")) return true;
        http::response<http::empty_body> goOn{http::status::continue_, fields.version()};
        return !run([&](auto done) { http::async_write(*m_channel, goOn, std::move(done)); },
                    m_config->limits.pieceTimeout);
    }

    // An urlencoded body, held in memory up to FormBodyLimit (413 beyond).
    bool Connection::readForm(http::request_parser<http::empty_body> &head, beast::flat_buffer &buffer,
                              TRequest &request)
    {
        if (head.content_length().value_or(0) > FormBodyLimit)
        {
            m_keepAlive = false;
            TReply reply = TReply::Text(413, "Payload Too Large");
            writeReply(reply, false);
            return false;
        }
        // Beast's deferred body type: a parser built from the head reads the rest of the message.
        http::request_parser<http::string_body> form{std::move(head)};
        form.body_limit(FormBodyLimit);
        if (!readBody(form, buffer)) return false;
        AppendParams(form.get().body(), request.params);
        return true;
    }

    // Any other body (multipart uploads) goes to a temporary file as it arrives; the file stays until
    // the request is answered.
    bool Connection::readSpooled(http::request_parser<http::empty_body> &head, beast::flat_buffer &buffer,
                                 SpoolFile &spool, TRequest &request)
    {
        const int fd = spool.create();
        if (fd < 0)
        {
            writeStoreFailure();
            return false;
        }
        if (head.get().chunked())
        {
            http::request_parser<http::file_body> upload{std::move(head)};
            upload.body_limit(boost::none);
            beast::file file;
            file.native_handle(fd);
            beast::error_code ec;
            upload.get().body().reset(std::move(file), ec);
            if (ec || !readBody(upload, buffer)) return false;
        } // the parser closes the spooled file here
        else
        {
            const bool spooled = spoolBody(buffer, head.content_length().value_or(0), fd);
            const bool closed = ::close(fd) == 0;
            if (!spooled) return false;
            if (!closed)
            {
                writeStoreFailure();
                return false;
            }
        }
        std::error_code sizeError;
        const auto size = std::filesystem::file_size(spool.path(), sizeError);
        if (request.method == "POST")
        {
            request.bodyFile = spool.path();
            request.bodyIsSpool = true;
            request.bodySize = sizeError ? 0 : static_cast<std::int64_t>(size);
        }
        return true;
    }

    template <class Body> void Connection::setHeaders(http::response<Body> &res, const TReply &reply) const
    {
        const int status = (reply.status >= 100 && reply.status <= 999) ? reply.status : 500;
        res.result(static_cast<unsigned>(status));
        res.version(11);
        res.keep_alive(m_keepAlive); // "Connection: close" on the last answer
        if (m_keepAlive && m_version < 11) res.set(http::field::connection, "keep-alive");
        if (!m_config->serverName.empty()) res.set(http::field::server, oneLine(m_config->serverName));
        if (!reply.contentType.empty()) res.set(http::field::content_type, oneLine(reply.contentType));
        for (const auto &[name, value] : reply.headers)
        {
            if (tokenName(name)) res.insert(name, oneLine(value));
        }
        // The session travels in addresses: no page may hand it on in a Referer, and no page is
        // kept in a cache (a reply that sets its own caching keeps it).
        if (res.find("Referrer-Policy") == res.end()) res.set("Referrer-Policy", "no-referrer");
        const std::string_view type = reply.contentType;
        const bool page = type.size() >= 9 && beast::iequals(type.substr(0, 9), "text/html");
        if (page && res.find(http::field::cache_control) == res.end()) res.set(http::field::cache_control, "no-store");
    }

    template <class Body> bool Connection::writeMessage(http::response<Body> &res)
    {
        http::response_serializer<Body> sr{res};
        while (!sr.is_done())
        {
            if (run([&](auto done) { http::async_write_some(*m_channel, sr, std::move(done)); },
                    m_config->limits.pieceTimeout))
                return false;
        }
        return true;
    }

    void Connection::writeReply(TReply &reply, const bool headOnly)
    {
        if (m_stopping || clientDone()) m_keepAlive = false;
        bool whole = true;
        const bool noLength = reply.status / 100 == 1 || reply.status == 204;
        if (headOnly || noLength)
        {
            // HEAD: the headers of the real answer, with its length, and no body.
            http::response<http::empty_body> res;
            setHeaders(res, reply);
            if (!noLength)
                res.content_length(reply.stream
                                       ? static_cast<std::uint64_t>(std::max<std::int64_t>(reply.stream->Size(), 0))
                                       : reply.body.size());
            reply.stream.reset(); // nothing is read from it: the download ends before the answer goes
            whole = writeMessage(res);
        }
        else if (reply.stream)
        {
            http::response<http::buffer_body> res;
            setHeaders(res, reply);
            whole = writeStream(res, *reply.stream);
        }
        else
        {
            http::response<http::string_body> res;
            setHeaders(res, reply);
            res.body() = std::move(reply.body);
            res.content_length(res.body().size());
            whole = writeMessage(res);
        }
        reply.stream.reset(); // a download ends here, on the connection's thread
        if (!whole || m_stopping) m_keepAlive = false;
        if (!m_keepAlive) close();
    }

    // Whether the client has ended its side (it can send no further request).
    bool Connection::clientDone()
    {
        char next = 0;
        return m_slot.attached() && ::recv(socket().native_handle(), &next, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }

    void Connection::pause(const std::chrono::milliseconds time)
    {
        if (time.count() <= 0) return;
        net::steady_timer timer{*m_ioc, time};
        m_timer = &timer;
        run([&](auto done) { timer.async_wait(std::move(done)); }, time + std::chrono::seconds(1));
        m_timer = nullptr;
    }

    // A download, written piece by piece (Content-Length set, never chunked). A client that goes
    // away, a stalled write or stop() ends it.
    bool Connection::writeStream(http::response<http::buffer_body> &res, TBodyStream &stream)
    {
        const std::int64_t size = std::max<std::int64_t>(stream.Size(), 0);
        if (stream.SendfileDescriptor() >= 0 && !m_channel->tls())
        {
            http::response<http::empty_body> header;
            header.base() = res.base();
            header.content_length(static_cast<std::uint64_t>(size));
            return writeMessage(header) && sendFile(stream, size);
        }
        stream.SetPause([this](std::chrono::milliseconds time) { pause(time); });
        res.content_length(static_cast<std::uint64_t>(size));
        res.body().data = nullptr;
        res.body().more = true;
        http::response_serializer<http::buffer_body> sr{res};
        if (run([&](auto done) { http::async_write_header(*m_channel, sr, std::move(done)); },
                m_config->limits.pieceTimeout))
            return false;
        const std::size_t preferred = stream.PreferredPiece();
        // Over TLS large pieces: the stream's reads and the writes through TLS are then few.
        const std::size_t fallback = m_channel->tls() ? TlsPiece : PieceSize;
        const std::size_t pieceSize = static_cast<std::size_t>(std::min<std::int64_t>(
            static_cast<std::int64_t>(preferred > 0 ? preferred : fallback), std::max<std::int64_t>(size, 1)));
        std::vector<char> piece(pieceSize);
        std::int64_t left = size;
        while (!sr.is_done())
        {
            std::size_t n = 0;
            if (left > 0 && !m_stopping)
                n = stream.Read(piece.data(), static_cast<std::size_t>(
                                                  std::min<std::int64_t>(left, static_cast<std::int64_t>(pieceSize))));
            n = std::min<std::size_t>(n, static_cast<std::size_t>(left)); // never more than announced
            left -= static_cast<std::int64_t>(n);
            res.body().data = (n > 0) ? piece.data() : nullptr;
            res.body().size = n;
            res.body().more = (n > 0);
            const auto ec = run([&](auto done) { http::async_write(*m_channel, sr, std::move(done)); },
                                m_config->limits.pieceTimeout);
            if (ec && ec != http::error::need_buffer) // need_buffer only asks for the next piece
                return false;
            if (n == 0) // the stream ended (early if `left` > 0: the client sees a short body)
                return left == 0;
        }
        return left == 0;
    }

    bool Connection::sendFile(TBodyStream &stream, std::int64_t size)
    {
        beast::error_code ec;
        socket().native_non_blocking(true, ec);
        if (ec) return false;
        const int out = socket().native_handle();
        const int file = stream.SendfileDescriptor();
        while (size > 0 && !m_stopping)
        {
            const auto count = static_cast<std::size_t>(std::min<std::int64_t>(size, SendfilePiece));
            const ssize_t sent = ::sendfile(out, file, nullptr, count);
            if (sent > 0)
            {
                size -= sent;
                stream.Advance(static_cast<std::size_t>(sent));
                continue;
            }
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            {
                if (run([&](auto done) { socket().async_wait(tcp::socket::wait_write, std::move(done)); },
                        m_config->limits.pieceTimeout))
                    return false;
                continue;
            }
            return false; // the file ended early or the peer is gone
        }
        return size == 0;
    }

    // The end of a connection. Over TLS the server says so (close_notify) and waits a short while for
    // the client to say the same; otherwise, or when that fails, the socket closes with a linger.
    void Connection::close()
    {
        if (m_channel->tls() && m_tlsReady)
        {
            const auto ec = run([&](auto done) { m_channel->tls()->async_shutdown(std::move(done)); }, LingerTime);
            if (!ec)
            {
                m_slot.close();
                return;
            }
        }
        linger();
    }

    void Connection::linger()
    {
        beast::error_code ec;
        socket().shutdown(tcp::socket::shutdown_send, ec);
        // A client whose request was read whole and that sent nothing more has nothing left to
        // reset the answer with: the connection closes at once. Otherwise it lingers.
        int pending = 0;
        const bool quiet = m_requestWhole && ::ioctl(socket().native_handle(), FIONREAD, &pending) == 0 && pending == 0;
        if (!ec && !quiet)
        {
            std::array<char, 4096> sink;
            std::size_t drained = 0;
            const auto deadline = std::chrono::steady_clock::now() + LingerTime;
            while (drained < LingerLimit)
            {
                const auto left = deadline - std::chrono::steady_clock::now();
                if (left <= std::chrono::steady_clock::duration::zero()) break;
                std::size_t n = 0;
                const auto readError = run(
                    [&](auto done)
                    {
                        socket().async_read_some(net::buffer(sink),
                                                 [&n, done](beast::error_code e, std::size_t k) mutable
                                                 {
                                                     n = k;
                                                     done(e);
                                                 });
                    },
                    left);
                if (readError) break;
                drained += n;
            }
        }
        m_slot.close();
    }

    // Plain HTTP on the HTTPS port: the same address over https, as the request named it (its Host,
    // else the address it reached), and nothing else.
    void Connection::writeRedirect(const bool headOnly)
    {
        m_keepAlive = false;
        std::string host(m_head->get()[http::field::host]);
        const bool usable = !host.empty() && host.size() <= 255 &&
                            std::ranges::all_of(host,
                                                [](const char c)
                                                {
                                                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' ||
                                                           c == '[' || c == ']';
                                                });
        if (!usable)
        {
            beast::error_code ec;
            const auto local = socket().local_endpoint(ec);
            host = ec ? std::string("localhost") : local.address().to_string() + ":" + std::to_string(local.port());
        }
        std::string target(m_head->get().target());
        if (target.empty() || target.front() != '/') target = "/";
        const std::string location = "https://" + host + target;
        TReply reply = TReply::Text(302, "This server speaks HTTPS: " + location + "\n");
        reply.headers.emplace_back("Location", location);
        writeReply(reply, headOnly);
    }

} // namespace httpconnection
