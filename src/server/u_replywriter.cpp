// The answers of the HTTP server's connections: headers, text and streamed bodies (sendfile for
// plain files without a speed limit), the layer's own error answers, and the close that follows the
// last answer (close_notify over TLS, else a lingering close).

#include <algorithm>
#include <array>
#include <cerrno>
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

    void Connection::writeStoreFailure()
    {
        m_keepAlive = false;
        TReply reply = TReply::Text(500, "Cannot store the request body.");
        writeReply(reply, false);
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
            if (whole) reply.stream->Delivered();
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
