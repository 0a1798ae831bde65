// The answers of the HTTP server's connections: headers, text and streamed bodies (sendfile for
// plain files without a speed limit), the layer's own error answers, and the close that follows the
// last answer (close_notify over TLS, else a lingering close).

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <vector>

#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include "server/u_httpconnection.h"

namespace httpconnection
{
    namespace
    {
        constexpr std::size_t PieceSize = 32 * 1024; // one read of a response stream, unless it asks otherwise
        constexpr std::size_t SendfilePiece = 8 * 1024 * 1024; // one sendfile call; the transfer row follows each
        constexpr std::size_t LingerLimit = 256 * 1024;        // bytes read and dropped at most while lingering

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

    } // namespace

    net::awaitable<void> Connection::writeError(const beast::error_code ec)
    {
        m_keepAlive = false; // the HTTP layer's own answers close the connection
        if (ec == http::error::end_of_stream || ec == net::error::operation_aborted)
        {
            co_await close();
            co_return;
        }
        TReply reply;
        if (ec == http::error::header_limit)
            reply = TReply::Text(431, "Request Header Fields Too Large");
        else if (ec == http::error::body_limit)
            reply = TReply::Text(413, "Payload Too Large");
        else if (ec == beast::error::timeout)
            reply = TReply::Text(408, "Request Timeout");
        else
            reply = TReply::Text(400, "Bad Request");
        co_await writeReply(reply, false);
    }

    net::awaitable<void> Connection::writeStoreFailure()
    {
        m_keepAlive = false;
        TReply reply = TReply::Text(500, "Cannot store the request body.");
        co_await writeReply(reply, false);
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

    template <class Body> net::awaitable<bool> Connection::writeMessage(http::response<Body> &res)
    {
        http::response_serializer<Body> sr{res};
        while (!sr.is_done())
        {
            const Outcome out = co_await timed(m_config->limits.pieceTimeout, [&](auto token)
                                               { return http::async_write_some(m_channel, sr, token); });
            if (out.ec) co_return false;
        }
        co_return true;
    }

    net::awaitable<void> Connection::writeReply(TReply &reply, const bool headOnly)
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
            whole = co_await writeMessage(res);
        }
        else if (reply.stream)
        {
            http::response<http::buffer_body> res;
            setHeaders(res, reply);
            // A download may last long: what the head was made of is not kept meanwhile.
            NameValues().swap(reply.headers);
            std::string().swap(reply.contentType);
            whole = co_await writeStream(res, *reply.stream);
            if (whole) reply.stream->Delivered();
        }
        else
        {
            http::response<http::string_body> res;
            setHeaders(res, reply);
            res.body() = std::move(reply.body);
            res.content_length(res.body().size());
            whole = co_await writeMessage(res);
        }
        reply.stream.reset(); // a download ends here, on the connection's loop
        if (!whole || m_stopping) m_keepAlive = false;
        if (!m_keepAlive) co_await close();
    }

    // Whether the client has ended its side (it can send no further request).
    bool Connection::clientDone()
    {
        char next = 0;
        return m_socket.is_open() && ::recv(m_socket.native_handle(), &next, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }

    // A speed limit's pause: the loop serves others meanwhile. False when the server stops.
    net::awaitable<bool> Connection::pause(const std::chrono::steady_clock::time_point until)
    {
        if (m_stopping) co_return false;
        if (until <= std::chrono::steady_clock::now()) co_return true;
        m_pauseTimer.expires_at(until);
        co_await m_pauseTimer.async_wait(Token);
        co_return !m_stopping;
    }

    // A download (Content-Length set, never chunked). Over plain HTTP a file goes with sendfile,
    // straight from the file to the socket (writeFile); otherwise each piece is read on the work pool
    // (writePieces). A stream with a speed limit records each piece's pause through the pause
    // function, and the next piece goes out when the pause has passed, so no thread waits through
    // it. A client that goes away, a stalled write or stop() ends it.
    net::awaitable<bool> Connection::writeStream(http::response<http::buffer_body> &res, TBodyStream &stream)
    {
        if (!m_channel.tls())
        {
            if (const int file = stream.SendfileDescriptor(); file >= 0) return writeFile(res, stream, file, false);
            if (const int file = stream.PacedSendfileDescriptor(); file >= 0) return writeFile(res, stream, file, true);
        }
        return writePieces(res, stream);
    }

    net::awaitable<bool> Connection::writePieces(http::response<http::buffer_body> &res, TBodyStream &stream)
    {
        const std::int64_t size = std::max<std::int64_t>(stream.Size(), 0);
        // Where the stream's last pause ends; set on the pool's thread inside Read, read here after it.
        struct Pacing
        {
            std::mutex lock;
            std::chrono::steady_clock::time_point until{};
        };
        const auto pacing = std::make_shared<Pacing>();
        stream.SetPause(
            [pacing](const std::chrono::milliseconds time)
            {
                const std::scoped_lock lock{pacing->lock};
                pacing->until = std::chrono::steady_clock::now() + time;
            });
        res.content_length(static_cast<std::uint64_t>(size));
        res.body().data = nullptr;
        res.body().more = true;
        http::response_serializer<http::buffer_body> sr{res};
        if ((co_await timed(m_config->limits.pieceTimeout,
                            [&](auto token) { return http::async_write_header(m_channel, sr, token); }))
                .ec)
            co_return false;
        const std::size_t preferred = stream.PreferredPiece();
        // Over TLS large pieces: the stream's reads and the writes through TLS are then few.
        const std::size_t fallback = m_channel.tls() ? TlsPiece : PieceSize;
        const std::size_t pieceSize = static_cast<std::size_t>(std::min<std::int64_t>(
            static_cast<std::int64_t>(preferred > 0 ? preferred : fallback), std::max<std::int64_t>(size, 1)));
        std::vector<char> piece(pieceSize);
        std::int64_t left = size;
        while (!sr.is_done())
        {
            std::size_t n = 0;
            if (left > 0 && !m_stopping)
            {
                const auto want =
                    static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(pieceSize)));
                const auto got = co_await Offload<std::size_t>(m_pool, WorkPool::Kind::Piece,
                                                               [&stream, buffer = piece.data(), want]
                                                               {
                                                                   try
                                                                   {
                                                                       return stream.Read(buffer, want);
                                                                   }
                                                                   catch (...)
                                                                   {
                                                                       return std::size_t{0}; // ends the body short
                                                                   }
                                                               });
                if (!got) co_return false; // the server stops
                n = *got;
                std::chrono::steady_clock::time_point due;
                {
                    const std::scoped_lock lock{pacing->lock};
                    due = pacing->until;
                }
                if (!co_await pause(due)) co_return false;
            }
            n = std::min<std::size_t>(n, static_cast<std::size_t>(left)); // never more than announced
            left -= static_cast<std::int64_t>(n);
            res.body().data = (n > 0) ? piece.data() : nullptr;
            res.body().size = n;
            res.body().more = (n > 0);
            const Outcome out = co_await timed(m_config->limits.pieceTimeout,
                                               [&](auto token) { return http::async_write(m_channel, sr, token); });
            if (out.ec && out.ec != http::error::need_buffer) // need_buffer only asks for the next piece
                co_return false;
            if (n == 0) // the stream ended (early if `left` > 0: the client sees a short body)
                co_return left == 0;
        }
        co_return left == 0;
    }

    // The body copied from the file to the socket by the kernel, each piece reported through Advance.
    // Without a limit in large pieces, each reported once sent. With one in the stream's pieces: each
    // is reported first (Advance records its share of the limit as the pause, as a read does) and
    // goes out when that pause has passed, so the client never receives more than the limit allows.
    net::awaitable<bool> Connection::writeFile(http::response<http::buffer_body> &res, TBodyStream &stream,
                                               const int file, const bool paced)
    {
        std::int64_t size = std::max<std::int64_t>(stream.Size(), 0);
        {
            // The head, whose fields are freed once it is out: nothing of it waits through the body.
            http::response<http::empty_body> head{std::move(res.base())};
            head.content_length(static_cast<std::uint64_t>(size));
            if (!co_await writeMessage(head)) co_return false;
        }
        // Where the last piece's pause ends: Advance runs here, on the connection's loop.
        const auto until = std::make_shared<std::chrono::steady_clock::time_point>();
        if (paced)
            stream.SetPause([until](const std::chrono::milliseconds time)
                            { *until = std::chrono::steady_clock::now() + time; });
        const std::size_t piece = paced ? std::max<std::size_t>(stream.PreferredPiece(), 1) : SendfilePiece;
        while (size > 0 && !m_stopping)
        {
            const auto count = static_cast<std::size_t>(std::min<std::int64_t>(size, static_cast<std::int64_t>(piece)));
            if (paced)
            {
                stream.Advance(count);
                if (!co_await pause(*until)) co_return false;
            }
            std::size_t left = count;
            while (left > 0)
            {
                const std::size_t sent = co_await sendSome(file, left);
                if (sent == 0) co_return false;
                if (!paced) stream.Advance(sent);
                left -= sent;
            }
            size -= static_cast<std::int64_t>(count);
        }
        co_return size == 0;
    }

    // One sendfile of up to `count` bytes from the file's own offset, waiting (within the piece
    // timeout) while the socket is full. 0 when the file ended early, the peer is gone, the wait
    // timed out or the server stops.
    net::awaitable<std::size_t> Connection::sendSome(const int file, const std::size_t count)
    {
        beast::error_code ec;
        if (!m_socket.native_non_blocking()) m_socket.native_non_blocking(true, ec);
        if (ec) co_return 0;
        for (;;)
        {
            const ssize_t sent = ::sendfile(m_socket.native_handle(), file, nullptr, count);
            if (sent > 0) co_return static_cast<std::size_t>(sent);
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !m_stopping)
            {
                if ((co_await timed(m_config->limits.pieceTimeout,
                                    [&](auto token) { return m_socket.async_wait(tcp::socket::wait_write, token); }))
                        .ec)
                    co_return 0;
                continue;
            }
            co_return 0;
        }
    }

    // The end of a connection. Over TLS the server says so (close_notify) and waits a short while for
    // the client to say the same; otherwise, or when that fails, the socket closes with a linger. When
    // the server stops it closes at once.
    net::awaitable<void> Connection::close()
    {
        if (!m_socket.is_open()) co_return;
        if (m_channel.tls() && m_tlsReady && !m_stopping)
        {
            const Outcome out =
                co_await timed(LingerTime, [&](auto token) { return m_channel.tls()->async_shutdown(token); });
            if (!out.ec)
            {
                closeNow();
                co_return;
            }
        }
        co_await linger();
    }

    net::awaitable<void> Connection::linger()
    {
        beast::error_code ec;
        m_socket.shutdown(tcp::socket::shutdown_send, ec);
        // A client whose request was read whole and that sent nothing more has nothing left to
        // reset the answer with: the connection closes at once. Otherwise it lingers.
        int pending = 0;
        const bool quiet = m_requestWhole && ::ioctl(m_socket.native_handle(), FIONREAD, &pending) == 0 && pending == 0;
        if (!ec && !quiet && !m_stopping)
        {
            std::array<char, 4096> sink;
            std::size_t drained = 0;
            const auto deadline = std::chrono::steady_clock::now() + LingerTime;
            while (drained < LingerLimit)
            {
                const auto left = deadline - std::chrono::steady_clock::now();
                if (left <= std::chrono::steady_clock::duration::zero()) break;
                const Outcome read = co_await timed(left, [&](auto token)
                                                    { return m_socket.async_read_some(net::buffer(sink), token); });
                if (read.ec) break;
                drained += read.count;
            }
        }
        closeNow();
    }

    // Plain HTTP on the HTTPS port: the same address over https, as the request named it (its Host,
    // else the address it reached), and nothing else.
    net::awaitable<void> Connection::writeRedirect(const bool headOnly)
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
            const auto local = m_socket.local_endpoint(ec);
            host = ec ? std::string("localhost") : local.address().to_string() + ":" + std::to_string(local.port());
        }
        std::string target(m_head->get().target());
        if (target.empty() || target.front() != '/') target = "/";
        const std::string location = "https://" + host + target;
        TReply reply = TReply::Text(302, "This server speaks HTTPS: " + location + "\n");
        reply.headers.emplace_back("Location", location);
        co_await writeReply(reply, headOnly);
    }
} // namespace httpconnection
