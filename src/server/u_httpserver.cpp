#include "server/u_httpserver.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <csignal>
#include <sys/sendfile.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>

#include "config/u_ini.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace urls = boost::urls;
using tcp = net::ip::tcp;

namespace
{
    constexpr std::uint32_t HeadLimit = 64 * 1024;         // larger request heads get 431
    constexpr std::uint64_t FormBodyLimit = 1024 * 1024;   // urlencoded bodies are held in memory
    constexpr std::size_t PieceSize = 32 * 1024;           // one read of a response stream, unless it asks otherwise
    constexpr std::size_t SendfilePiece = 8 * 1024 * 1024; // one sendfile call; the transfer row follows each
    // A lingering close: after the answer, what the client still sends is read and dropped for a
    // short while, so that closing does not reset the connection and destroy the answer in flight
    // (not needed when the request was read whole and nothing more has arrived).
    constexpr auto LingerTime = std::chrono::seconds(2);
    constexpr std::size_t LingerLimit = 256 * 1024;
    constexpr std::uint64_t SpoolPiece = 1024 * 1024; // one read of a request body spooled to disk
    // Threads kept idle for the next connections; more than this end after their connection.
    constexpr std::size_t MaxIdleThreads = 16;
    constexpr auto AcceptRetryDelay = std::chrono::milliseconds(100);

    struct TConfig
    {
        TRequestHandler handler;
        std::function<void()> hook;
        std::string serverName;
        THttpServer::TLimits limits;
    };

    char asciiLower(const char c)
    {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }

    bool isHex(const char c)
    {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }

    // Characters the URL grammar takes as they are in a path or query (with "%" escapes apart).
    bool urlChar(const unsigned char c)
    {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
        constexpr std::string_view Others = "-._~!$&'()*+,;=:@/?";
        return Others.find(static_cast<char>(c)) != std::string_view::npos;
    }

    // Browsers send some characters raw that the URL grammar does not allow ("|", "^", "\", "[",
    // bytes above 127, a "%" that starts no escape). They are escaped here so that the target always
    // parses, and decoding gives them back as sent.
    std::string escapeLoose(const std::string_view text)
    {
        std::string out;
        out.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i)
        {
            const auto c = static_cast<unsigned char>(text[i]);
            if (urlChar(c) || (c == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])))
            {
                out += static_cast<char>(c);
                continue;
            }
            constexpr std::string_view Digits = "0123456789ABCDEF";
            out += '%';
            out += Digits[c >> 4];
            out += Digits[c & 15];
        }
        return out;
    }

    void appendParams(const std::string_view query, TNameValues &params)
    {
        if (query.empty()) return;
        const std::string escaped = escapeLoose(query);
        const auto fields = urls::parse_query(escaped);
        if (!fields) return;
        urls::encoding_opts opt;
        opt.space_as_plus = true;
        for (const urls::param_pct_view &p : *fields)
        {
            if (p.key.empty() && !p.has_value) continue; // "a=1&&b=2" has no third entry
            params.emplace_back(p.key.decode(opt), p.has_value ? p.value.decode(opt) : std::string());
        }
    }

    // The document (path decoded once) and the query of a request target; false when the target is
    // neither a path ("/...") nor an absolute URL.
    bool splitTarget(const std::string_view target, std::string &document, std::string &query)
    {
        const std::string escaped = escapeLoose(target);
        const auto url = (!escaped.empty() && escaped.front() == '/') ? urls::parse_origin_form(escaped)
                                                                      : urls::parse_absolute_uri(escaped);
        if (!url) return false;
        document = url->path();
        if (document.empty()) document = "/";
        // The query is decoded by appendParams from the target as sent, so "+" is read only once.
        const auto mark = target.find('?');
        query = (mark == std::string_view::npos) ? std::string() : std::string(target.substr(mark + 1));
        const auto fragment = query.find('#');
        if (fragment != std::string::npos) query.resize(fragment);
        return true;
    }

    bool isFormType(const std::string_view contentType)
    {
        std::string_view type = contentType.substr(0, contentType.find(';'));
        while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
            type.remove_suffix(1);
        while (!type.empty() && (type.front() == ' ' || type.front() == '\t'))
            type.remove_prefix(1);
        constexpr std::string_view Form = "application/x-www-form-urlencoded";
        return type.size() == Form.size() &&
               std::equal(type.begin(), type.end(), Form.begin(), [](char a, char b) { return asciiLower(a) == b; });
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

    // A spooled request body: a private temporary file, removed with this object.
    class TSpoolFile
    {
    public:
        TSpoolFile() = default;
        TSpoolFile(const TSpoolFile &) = delete;
        TSpoolFile &operator=(const TSpoolFile &) = delete;
        ~TSpoolFile()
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

    // A pipe that carries a request body from the socket to its spool file with splice(2).
    class TPipe
    {
    public:
        TPipe()
        {
            if (::pipe2(m_fds, O_CLOEXEC | O_NONBLOCK) != 0)
            {
                m_fds[0] = m_fds[1] = -1;
                return;
            }
            ::fcntl(m_fds[1], F_SETPIPE_SZ, static_cast<int>(SpoolPiece)); // a smaller pipe only means more calls
        }
        ~TPipe() { close(); }
        TPipe(const TPipe &) = delete;
        TPipe &operator=(const TPipe &) = delete;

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

    // One accepted connection. The listener accepts the socket; the worker thread that serves it
    // adopts it onto the worker's own io_context, which serves one connection after another, so a
    // connection costs no event loop of its own.
    class Connection
    {
    public:
        Connection(std::shared_ptr<const TConfig> config, const int fd, std::string peer)
            : m_config(std::move(config))
            , m_fd(fd)
            , m_peer(std::move(peer))
        {
        }
        ~Connection()
        {
            if (m_fd >= 0) ::close(m_fd); // never served (the server stopped or had no thread for it)
        }
        Connection(const Connection &) = delete;
        Connection &operator=(const Connection &) = delete;

        // Called with the pool's lock held, by the worker that takes the connection.
        void attach(net::io_context &ioc) { m_ioc = &ioc; }
        // Serves the request on the attached io_context; the socket is closed when this returns.
        void serve();
        // From any thread, with the pool's lock held: ends whatever the connection waits for and
        // makes every later wait fail.
        void stop()
        {
            m_stopping = true;
            if (m_ioc) m_ioc->stop();
        }

    private:
        template <class Start> beast::error_code run(Start &&start, std::chrono::steady_clock::duration limit);
        void serveRequest();
        bool readRequest(http::request_parser<http::empty_body> &head, beast::flat_buffer &buffer, TSpoolFile &spool,
                         TRequest &request);
        bool readBody(auto &parser, beast::flat_buffer &buffer);
        bool spoolBody(beast::flat_buffer &buffer, std::uint64_t length, int fd);
        void writeStoreFailure();
        void writeError(const beast::error_code &ec);
        void writeReply(TReply &reply, bool headOnly);
        template <class Body> void setHeaders(http::response<Body> &res, const TReply &reply) const;
        template <class Body> bool writeMessage(http::response<Body> &res);
        void writeStream(http::response<http::buffer_body> &res, TBodyStream &stream);
        void sendFile(TBodyStream &stream, std::int64_t size);
        void pause(std::chrono::milliseconds time);
        void close();

        std::shared_ptr<const TConfig> m_config;
        int m_fd = -1; // the accepted descriptor until serve() adopts it
        std::string m_peer;
        net::io_context *m_ioc = nullptr;    // the serving worker's
        std::optional<tcp::socket> m_socket; // exists only while serve() runs
        std::atomic<bool> m_stopping{false};
        bool m_requestWhole = false; // the request was read to its end
    };

    // Asio's blocking calls ignore socket timeouts, so every wait is an asynchronous operation run on
    // this worker's io_context until it completes or `limit` passes. On expiry the operation is
    // cancelled but the socket kept, so an answer (408) can still be written.
    template <class Start>
    beast::error_code Connection::run(Start &&start, const std::chrono::steady_clock::duration limit)
    {
        std::optional<beast::error_code> result;
        start([&result](beast::error_code ec, auto &&...) { result = ec; });
        m_ioc->restart();
        if (m_stopping) // set by stop() before m_ioc->stop(): the io_context never runs again
            return net::error::operation_aborted;
        m_ioc->run_for(limit);
        if (result) return *result;
        if (m_ioc->stopped()) return net::error::operation_aborted;
        beast::error_code ignored;
        m_socket->cancel(ignored);
        m_ioc->run(); // let the cancelled operation finish
        return beast::error::timeout;
    }

    void Connection::serve()
    {
        const int fd = std::exchange(m_fd, -1);
        if (m_stopping || !m_ioc)
        {
            ::close(fd);
            return;
        }
        beast::error_code ec;
        m_socket.emplace(*m_ioc);
        m_socket->assign(tcp::v4(), fd, ec);
        if (ec)
            ::close(fd);
        else
            serveRequest();
        m_socket.reset(); // closed by now; destroyed before the io_context serves the next connection
    }

    void Connection::serveRequest()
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
        beast::flat_buffer buffer; // persists from the head read to the body read
        http::request_parser<http::empty_body> head;
        head.header_limit(HeadLimit);
        // The head parser checks Content-Length against its own body limit; the body parsers set
        // the real limits (forms in memory are capped, uploads spooled to disk are not).
        head.body_limit(boost::none);
        const auto ec = run([&](auto done) { http::async_read_header(*m_socket, buffer, head, std::move(done)); },
                            m_config->limits.headTimeout);
        if (ec) return writeError(ec);
        const auto verb = head.get().method();
        if (verb != http::verb::get && verb != http::verb::head && verb != http::verb::post)
        {
            TReply reply = TReply::Text(501, "Not Implemented");
            return writeReply(reply, false);
        }
        TReply reply;
        {
            TSpoolFile spool; // removed once the handler has returned
            TRequest request;
            if (!readRequest(head, buffer, spool, request)) return;
            m_requestWhole = true;
            try
            {
                if (!m_config->handler) throw std::runtime_error("No request handler.");
                reply = m_config->handler(request);
            }
            catch (const std::exception &e)
            {
                reply = TReply::Text(500, e.what());
            }
            catch (...)
            {
                reply = TReply::Text(500, "Unknown error.");
            }
        }
        writeReply(reply, verb == http::verb::head);
    }

    void Connection::writeError(const beast::error_code &ec)
    {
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
        while (!parser.is_done())
        {
            const auto ec = run([&](auto done) { http::async_read_some(*m_socket, buffer, parser, std::move(done)); },
                                m_config->limits.pieceTimeout);
            if (ec)
            {
                writeError(ec);
                return false;
            }
        }
        return true;
    }

    void Connection::writeStoreFailure()
    {
        TReply reply = TReply::Text(500, "Cannot store the request body.");
        writeReply(reply, false);
    }

    // A body of known length, written to the spool in large pieces read straight from the socket
    // (no parser in between: the length is all there is to it).
    bool Connection::spoolBody(beast::flat_buffer &buffer, std::uint64_t length, const int fd)
    {
        // What the head read took in beyond the head is the body's beginning.
        const auto early = buffer.data();
        const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(early.size(), length));
        if (!WriteAll(fd, static_cast<const char *>(early.data()), taken))
        {
            writeStoreFailure();
            return false;
        }
        buffer.consume(taken);
        length -= taken;

        beast::error_code ec;
        m_socket->native_non_blocking(true, ec);
        if (ec) return false;
        // The bytes move from the socket to the file through a pipe inside the kernel; where splice
        // cannot be used they are read into a buffer and written.
        TPipe pipe;
        std::vector<char> piece;
        while (length > 0)
        {
            if (m_stopping) return false;
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, SpoolPiece));
            ssize_t got = -1;
            if (pipe.usable())
            {
                got = ::splice(m_socket->native_handle(), nullptr, pipe.in(), nullptr, want,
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
                got = ::read(m_socket->native_handle(), piece.data(), std::min(want, piece.size()));
                if (got > 0 && !WriteAll(fd, piece.data(), static_cast<std::size_t>(got)))
                {
                    writeStoreFailure();
                    return false;
                }
            }
            if (got > 0)
            {
                length -= static_cast<std::uint64_t>(got);
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            {
                // Wake up for a whole piece (or the rest of the body), not for every packet.
                const int lowWater = static_cast<int>(std::min<std::uint64_t>(length, SpoolPiece));
                ::setsockopt(m_socket->native_handle(), SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater);
                // Only the wait goes through the io_context, so a stalled client still times out and
                // stop() still cuts it short.
                const auto waited =
                    run([&](auto done) { m_socket->async_wait(tcp::socket::wait_read, std::move(done)); },
                        m_config->limits.pieceTimeout);
                // A slow client that sent less than the low-water mark within the time is still moving.
                int queued = 0;
                if (waited == beast::error::timeout && ::ioctl(m_socket->native_handle(), FIONREAD, &queued) == 0 &&
                    queued > 0)
                    continue;
                if (waited)
                {
                    writeError(waited);
                    return false;
                }
                continue;
            }
            // The client closed before the whole body came (or the connection broke).
            writeError(got == 0 ? beast::error_code(http::error::partial_message)
                                : beast::error_code(errno, beast::system_category()));
            return false;
        }
        const int oneByte = 1;
        ::setsockopt(m_socket->native_handle(), SOL_SOCKET, SO_RCVLOWAT, &oneByte, sizeof oneByte);
        return true;
    }

    bool Connection::readRequest(http::request_parser<http::empty_body> &head, beast::flat_buffer &buffer,
                                 TSpoolFile &spool, TRequest &request)
    {
        const auto &fields = head.get();
        request.peer = m_peer;
        request.method = std::string(fields.method_string());
        request.target = std::string(fields.target());
        std::string query;
        if (!splitTarget(request.target, request.document, query))
        {
            writeError(http::error::bad_target);
            return false;
        }
        for (const auto &field : fields)
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));

        // A client that waits for leave to send its body (curl with large uploads) gets it.
        const auto expect = fields[http::field::expect];
        if (expect.size() == 12 &&
            std::equal(expect.begin(), expect.end(), "100-continue", [](char a, char b) { return asciiLower(a) == b; }))
        {
            http::response<http::empty_body> goOn{http::status::continue_, fields.version()};
            if (run([&](auto done) { http::async_write(*m_socket, goOn, std::move(done)); },
                    m_config->limits.pieceTimeout))
                return false;
        }

        const bool hasBody = fields.chunked() || (fields.has_content_length() && head.content_length().value_or(0) > 0);
        if (hasBody && isFormType(fields[http::field::content_type]))
        {
            if (head.content_length().value_or(0) > FormBodyLimit)
            {
                TReply reply = TReply::Text(413, "Payload Too Large");
                writeReply(reply, false);
                return false;
            }
            // Beast's deferred body type: a parser built from the head reads the rest of the message.
            http::request_parser<http::string_body> form{std::move(head)};
            form.body_limit(FormBodyLimit);
            if (!readBody(form, buffer)) return false;
            appendParams(form.get().body(), request.params);
        }
        else if (hasBody)
        {
            // Any other body (multipart uploads) goes to a temporary file as it arrives.
            const int fd = spool.create();
            if (fd < 0)
            {
                writeStoreFailure();
                return false;
            }
            if (fields.chunked())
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
            // The file itself stays until the request is answered.
            std::error_code sizeError;
            const auto size = std::filesystem::file_size(spool.path(), sizeError);
            if (request.method == "POST")
            {
                request.bodyFile = spool.path();
                request.bodyIsSpool = true;
                request.bodySize = sizeError ? 0 : static_cast<std::int64_t>(size);
            }
        }
        appendParams(query, request.params);
        return true;
    }

    template <class Body> void Connection::setHeaders(http::response<Body> &res, const TReply &reply) const
    {
        const int status = (reply.status >= 100 && reply.status <= 999) ? reply.status : 500;
        res.result(static_cast<unsigned>(status));
        res.version(11);
        res.keep_alive(false);
        if (!m_config->serverName.empty()) res.set(http::field::server, oneLine(m_config->serverName));
        if (!reply.contentType.empty()) res.set(http::field::content_type, oneLine(reply.contentType));
        for (const auto &[name, value] : reply.headers)
        {
            if (tokenName(name)) res.insert(name, oneLine(value));
        }
    }

    template <class Body> bool Connection::writeMessage(http::response<Body> &res)
    {
        http::response_serializer<Body> sr{res};
        while (!sr.is_done())
        {
            if (run([&](auto done) { http::async_write_some(*m_socket, sr, std::move(done)); },
                    m_config->limits.pieceTimeout))
                return false;
        }
        return true;
    }

    void Connection::writeReply(TReply &reply, const bool headOnly)
    {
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
            writeMessage(res);
        }
        else if (reply.stream)
        {
            http::response<http::buffer_body> res;
            setHeaders(res, reply);
            writeStream(res, *reply.stream);
        }
        else
        {
            http::response<http::string_body> res;
            setHeaders(res, reply);
            res.body() = std::move(reply.body);
            res.content_length(res.body().size());
            writeMessage(res);
        }
        reply.stream.reset(); // a download ends here, on the connection's thread
        close();
    }

    void Connection::pause(const std::chrono::milliseconds time)
    {
        if (time.count() <= 0) return;
        net::steady_timer timer{*m_ioc, time};
        run([&](auto done) { timer.async_wait(std::move(done)); }, time + std::chrono::seconds(1));
    }

    // A download, written piece by piece (Content-Length set, never chunked). A client that goes
    // away, a stalled write or stop() ends it.
    void Connection::writeStream(http::response<http::buffer_body> &res, TBodyStream &stream)
    {
        const std::int64_t size = std::max<std::int64_t>(stream.Size(), 0);
        if (stream.SendfileDescriptor() >= 0)
        {
            http::response<http::empty_body> header;
            header.base() = res.base();
            header.content_length(static_cast<std::uint64_t>(size));
            if (writeMessage(header)) sendFile(stream, size);
            return;
        }
        stream.SetPause([this](std::chrono::milliseconds time) { pause(time); });
        res.content_length(static_cast<std::uint64_t>(size));
        res.body().data = nullptr;
        res.body().more = true;
        http::response_serializer<http::buffer_body> sr{res};
        if (run([&](auto done) { http::async_write_header(*m_socket, sr, std::move(done)); },
                m_config->limits.pieceTimeout))
            return;
        const std::size_t preferred = stream.PreferredPiece();
        const std::size_t pieceSize = static_cast<std::size_t>(std::min<std::int64_t>(
            static_cast<std::int64_t>(preferred > 0 ? preferred : PieceSize), std::max<std::int64_t>(size, 1)));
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
            const auto ec = run([&](auto done) { http::async_write(*m_socket, sr, std::move(done)); },
                                m_config->limits.pieceTimeout);
            if (ec && ec != http::error::need_buffer) // need_buffer only asks for the next piece
                return;
            if (n == 0) // the stream ended (early if `left` > 0: the client sees a short body)
                return;
        }
    }

    void Connection::sendFile(TBodyStream &stream, std::int64_t size)
    {
        beast::error_code ec;
        m_socket->native_non_blocking(true, ec);
        if (ec) return;
        const int socket = m_socket->native_handle();
        const int file = stream.SendfileDescriptor();
        while (size > 0 && !m_stopping)
        {
            const auto count = static_cast<std::size_t>(std::min<std::int64_t>(size, SendfilePiece));
            const ssize_t sent = ::sendfile(socket, file, nullptr, count);
            if (sent > 0)
            {
                size -= sent;
                stream.Advance(static_cast<std::size_t>(sent));
                continue;
            }
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            {
                if (run([&](auto done) { m_socket->async_wait(tcp::socket::wait_write, std::move(done)); },
                        m_config->limits.pieceTimeout))
                    return;
                continue;
            }
            return; // the file ended early or the peer is gone
        }
    }

    void Connection::close()
    {
        beast::error_code ec;
        m_socket->shutdown(tcp::socket::shutdown_send, ec);
        // A client whose request was read whole and that sent nothing more has nothing left to
        // reset the answer with: the connection closes at once. Otherwise it lingers.
        int pending = 0;
        const bool quiet =
            m_requestWhole && ::ioctl(m_socket->native_handle(), FIONREAD, &pending) == 0 && pending == 0;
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
                        m_socket->async_read_some(net::buffer(sink),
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
        m_socket->close(ec);
    }
} // namespace

struct THttpServer::TImpl
{
    // Settings for the next start.
    TConfig next;

    // The listener: its own io_context and thread.
    std::unique_ptr<net::io_context> listenIoc;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<net::steady_timer> retry;
    std::thread listener;
    std::shared_ptr<const TConfig> config;
    std::atomic<std::uint16_t> port{0};
    std::atomic<bool> running{false};

    // The connection threads: a pool that grows as connections arrive, so no connection ever waits
    // for another; idle threads beyond MaxIdleThreads end.
    struct TWorker
    {
        std::thread thread;
        bool done = false;
        net::io_context ioc{1}; // serves this thread's connections, one after another
    };
    mutable std::mutex poolLock; // guards everything below
    std::condition_variable wake;
    std::deque<std::shared_ptr<Connection>> queue;
    std::list<std::shared_ptr<Connection>> active; // accepted and not yet finished
    std::list<TWorker> workers;
    std::size_t idle = 0;
    bool stopping = false;

    void accept();
    void submit(std::shared_ptr<Connection> connection);
    void work(TWorker *self);
    void reapLocked();
};

// Accepts every waiting connection with accept4 (which also gives the peer's address), then waits
// for the listener to become readable again.
void THttpServer::TImpl::accept()
{
    acceptor->async_wait(tcp::acceptor::wait_read,
                         [this](const beast::error_code ec)
                         {
                             if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
                             for (;;)
                             {
                                 sockaddr_in peer{};
                                 socklen_t length = sizeof peer;
                                 const int fd =
                                     ::accept4(acceptor->native_handle(), reinterpret_cast<sockaddr *>(&peer), &length,
                                               SOCK_CLOEXEC | SOCK_NONBLOCK);
                                 if (fd >= 0)
                                 {
                                     std::array<char, INET_ADDRSTRLEN> text{};
                                     ::inet_ntop(AF_INET, &peer.sin_addr, text.data(), text.size());
                                     submit(std::make_shared<Connection>(config, fd, std::string(text.data())));
                                     continue;
                                 }
                                 if (errno == EINTR || errno == ECONNABORTED) continue;
                                 if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                                 // Out of descriptors or a similar passing failure: try again shortly
                                 // instead of spinning.
                                 retry->expires_after(AcceptRetryDelay);
                                 retry->async_wait(
                                     [this](const beast::error_code e)
                                     {
                                         if (!e) accept();
                                     });
                                 return;
                             }
                             accept();
                         });
}

void THttpServer::TImpl::reapLocked()
{
    for (auto it = workers.begin(); it != workers.end();)
    {
        if (!it->done)
        {
            ++it;
            continue;
        }
        it->thread.join(); // it has set `done` under the lock and only returns now
        it = workers.erase(it);
    }
}

void THttpServer::TImpl::submit(std::shared_ptr<Connection> connection)
{
    const std::scoped_lock lock{poolLock};
    reapLocked();
    active.push_back(connection);
    queue.push_back(connection);
    if (idle >= queue.size())
    {
        wake.notify_one();
        return;
    }
    try
    {
        TWorker &worker = workers.emplace_back();
        worker.thread = std::thread([this, &worker] { work(&worker); });
    }
    catch (const std::exception &)
    {
        // No thread to be had: the connection is dropped (its socket closes with it).
        workers.pop_back();
        queue.pop_back();
        active.pop_back();
    }
}

void THttpServer::TImpl::work(TWorker *self)
{
    std::unique_lock lock{poolLock};
    for (;;)
    {
        ++idle;
        wake.wait(lock, [this] { return !queue.empty() || stopping; });
        --idle;
        if (queue.empty()) break; // stopping
        std::shared_ptr<Connection> connection = std::move(queue.front());
        queue.pop_front();
        connection->attach(self->ioc);
        lock.unlock();
        connection->serve();
        lock.lock();
        active.remove(connection);
        connection.reset();
        if (idle >= MaxIdleThreads) break;
    }
    self->done = true;
}

THttpServer::THttpServer()
    : m_impl(std::make_unique<TImpl>())
{
}

THttpServer::~THttpServer()
{
    Stop();
}

void THttpServer::SetHandler(TRequestHandler handler)
{
    m_impl->next.handler = std::move(handler);
}

void THttpServer::SetServerName(std::string name)
{
    m_impl->next.serverName = std::move(name);
}

void THttpServer::SetLimits(const TLimits &limits)
{
    m_impl->next.limits = limits;
}

void THttpServer::SetConnectionHook(std::function<void()> hook)
{
    m_impl->next.hook = std::move(hook);
}

bool THttpServer::Start(const std::uint16_t port, std::string *error)
{
    if (m_impl->running) return true;
    // A peer that closes during sendfile would raise SIGPIPE and end the process.
    static std::once_flag ignorePipe;
    std::call_once(ignorePipe, [] { std::signal(SIGPIPE, SIG_IGN); });

    auto &d = *m_impl;
    d.listenIoc = std::make_unique<net::io_context>(1);
    d.acceptor = std::make_unique<tcp::acceptor>(*d.listenIoc);
    d.retry = std::make_unique<net::steady_timer>(*d.listenIoc);
    beast::error_code ec;
    const tcp::endpoint endpoint{net::ip::address_v4::any(), port};
    d.acceptor->open(endpoint.protocol(), ec);
    if (!ec) d.acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) d.acceptor->bind(endpoint, ec);
    if (!ec) d.acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (!ec) d.acceptor->native_non_blocking(true, ec); // accept4 returns at once when nobody waits
    if (ec)
    {
        if (error) *error = ec.message();
        d.retry.reset();
        d.acceptor.reset();
        d.listenIoc.reset();
        return false;
    }
    d.port = d.acceptor->local_endpoint(ec).port();
    d.config = std::make_shared<const TConfig>(d.next);
    d.accept();
    d.listener = std::thread([&d] { d.listenIoc->run(); });
    d.running = true;
    return true;
}

void THttpServer::Stop()
{
    auto &d = *m_impl;
    if (!d.running) return;
    d.listenIoc->stop();
    d.listener.join();
    beast::error_code ignored;
    d.acceptor->close(ignored);
    d.retry.reset();
    d.acceptor.reset();
    d.listenIoc.reset();
    {
        const std::scoped_lock lock{d.poolLock};
        d.stopping = true;
        for (const auto &connection : d.active)
            connection->stop();
    }
    d.wake.notify_all();
    // No worker ends or starts while this runs: the listener is gone and `stopping` holds them.
    for (auto &worker : d.workers)
        worker.thread.join();
    {
        const std::scoped_lock lock{d.poolLock};
        d.workers.clear();
        d.queue.clear();
        d.active.clear();
        d.idle = 0;
        d.stopping = false;
    }
    d.config.reset();
    d.port = 0;
    d.running = false;
}

bool THttpServer::Running() const
{
    return m_impl->running;
}

std::uint16_t THttpServer::Port() const
{
    return m_impl->port;
}

std::size_t THttpServer::ThreadCount() const
{
    const std::scoped_lock lock{m_impl->poolLock};
    std::size_t count = 0;
    for (const auto &worker : m_impl->workers)
        count += worker.done ? 0 : 1;
    return count;
}
