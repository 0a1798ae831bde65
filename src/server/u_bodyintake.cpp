#include "server/u_bodyintake.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "accounts/u_usersessions.h"
#include "config/u_file.h"
#include "server/u_httpconnection.h"
#include "server/u_requesttarget.h"

namespace httpconnection
{
    namespace
    {
        constexpr std::uint64_t FormBodyLimit = 1024 * 1024; // urlencoded bodies are held in memory
        constexpr std::uint64_t SpoolPiece = 1024 * 1024;    // one read of a request body spooled to disk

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

    SpoolFile::~SpoolFile()
    {
        if (!m_path.empty()) ::unlink(m_path.c_str());
    }

    int SpoolFile::create()
    {
        std::error_code ec;
        auto folder = std::filesystem::temp_directory_path(ec);
        if (ec) folder = "/tmp";
        std::string name = (folder / "quillfen-body-XXXXXX").string();
        const int fd = ::mkstemp(name.data());
        if (fd >= 0) m_path = name;
        return fd;
    }

    const std::string &SpoolFile::path() const
    {
        return m_path;
    }

    BodyClock::BodyClock(const THttpLimits &limits)
        : m_rate(std::max<std::uint64_t>(limits.minBodyRate, 1))
        , m_window(limits.bodyRateWindow)
    {
    }

    void BodyClock::add(const std::uint64_t count)
    {
        m_received += count;
    }

    std::chrono::steady_clock::time_point BodyClock::deadline() const
    {
        const auto owed = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(static_cast<double>(m_received) / static_cast<double>(m_rate)));
        return m_start + std::max(m_window, owed);
    }

    bool BodyClock::tooSlow() const
    {
        return std::chrono::steady_clock::now() >= deadline();
    }

    std::chrono::steady_clock::duration BodyClock::wait(const std::chrono::steady_clock::duration piece) const
    {
        const auto left = deadline() - std::chrono::steady_clock::now();
        return std::max<std::chrono::steady_clock::duration>(std::min(piece, left), std::chrono::milliseconds(1));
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
        if (hasBody && !isForm && m_config->bodyTarget)
        {
            bool taken = false;
            if (!readIntoTarget(head, buffer, query, request, taken)) return false;
            if (taken)
            {
                AppendParams(query, request.params);
                return true;
            }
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
        const std::int64_t id = SessionIdFromText(probe.Param("CSessionId"));
        return id > 0 && m_config->sessionCheck(id);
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

    // A body the server's hook wants in a file of its own: appended to the hook's descriptor with the
    // same rate rules as a spooled body (what arrived before the client broke off stays written), or,
    // refused by the hook, read in part and dropped. `taken` is false when the hook leaves the body to
    // the spool.
    bool Connection::readIntoTarget(http::request_parser<http::empty_body> &head, beast::flat_buffer &buffer,
                                    const std::string &query, TRequest &request, bool &taken)
    {
        TRequest probe = request;
        AppendParams(query, probe.params);
        auto target = m_config->bodyTarget(probe);
        if (!target) return true;
        taken = true;
        const int fd = target->Descriptor();
        const bool chunked = head.get().chunked();
        const std::uint64_t length = head.content_length().value_or(0);
        if (fd < 0 || (!chunked && length > target->Limit())) return dropBody(head, buffer);
        if (!answerContinue(head)) return false;
        const off_t start = ::lseek(fd, 0, SEEK_CUR);
        request.bodyTarget = std::move(target);
        if (chunked)
        {
            // The parser writes through a descriptor of its own onto the same open file.
            http::request_parser<http::file_body> upload{std::move(head)};
            upload.body_limit(request.bodyTarget->Limit());
            const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            beast::file file;
            beast::error_code ec;
            if (own >= 0)
            {
                file.native_handle(own);
                upload.get().body().reset(std::move(file), ec);
            }
            if (own < 0 || ec)
            {
                writeStoreFailure();
                return false;
            }
            if (!readBody(upload, buffer)) return false;
        }
        else if (!spoolBody(buffer, length, fd))
            return false;
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        request.bodySize = (start >= 0 && end >= start) ? static_cast<std::int64_t>(end - start) : 0;
        return true;
    }

    // The one read of every body: checks the body's rate (408 when it is too slow), runs the read
    // that `start` begins within the piece time (or less, when the rate runs out sooner) and counts
    // what it brought. `ec` is how the read ended, the client's end before the whole body as a
    // partial message. False, with the 408 answered, when the rate failed.
    bool Connection::readPiece(BodyClock &clock, const std::function<void(Done)> &start, std::size_t &got,
                               beast::error_code &ec)
    {
        if (clock.tooSlow())
        {
            writeError(beast::error::timeout);
            return false;
        }
        got = 0;
        ec = run(start, clock.wait(m_config->limits.pieceTimeout), &got);
        clock.add(got);
        if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) ec = http::error::partial_message;
        return true;
    }

    // A body read through a parser to its end (the parser counts the early bytes in the buffer too);
    // with `cutAtLimit` the parser's body limit ends the read early instead of failing it.
    bool Connection::readBody(auto &parser, beast::flat_buffer &buffer, const bool cutAtLimit)
    {
        BodyClock clock{m_config->limits};
        while (!parser.is_done())
        {
            std::size_t got = 0;
            beast::error_code ec;
            if (!readPiece(
                    clock, [&](Done done) { http::async_read_some(*m_channel, buffer, parser, std::move(done)); }, got,
                    ec))
                return false;
            if (cutAtLimit && ec == http::error::body_limit)
            {
                m_bodyCut = true; // enough: answered, then closed
                return true;
            }
            if (ec)
            {
                writeError(ec);
                return false;
            }
        }
        return true;
    }

    // An upload nobody is logged in for: at most the anonymous limit of it is read and dropped, so
    // the answer reaches the client before the connection closes; nothing is stored.
    bool Connection::dropBody(http::request_parser<http::empty_body> &head, beast::flat_buffer &buffer)
    {
        const std::uint64_t limit = m_config->limits.anonymousBodyLimit;
        if (head.get().chunked())
        {
            http::request_parser<http::string_body> body{std::move(head)};
            body.body_limit(limit);
            return readBody(body, buffer, true);
        }
        BodyClock clock{m_config->limits};
        const std::uint64_t length = head.content_length().value_or(0);
        std::uint64_t left = std::min(length, limit);
        const auto early = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
        buffer.consume(early);
        clock.add(early);
        left -= early;
        std::array<char, 16 * 1024> sink;
        while (left > 0)
        {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, sink.size()));
            std::size_t got = 0;
            beast::error_code ec;
            if (!readPiece(
                    clock,
                    [&](Done done) { m_channel->async_read_some(net::buffer(sink.data(), want), std::move(done)); },
                    got, ec))
                return false;
            if (ec)
            {
                writeError(ec);
                return false;
            }
            left -= got;
        }
        m_bodyCut = length > limit;
        return true;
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
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, piece.size()));
            std::size_t got = 0;
            beast::error_code ec;
            if (!readPiece(
                    clock,
                    [&](Done done) {
                        net::async_read(*m_channel->tls(), net::buffer(piece.data(), want), net::transfer_at_least(1),
                                        std::move(done));
                    },
                    got, ec))
                return false;
            if (got > 0 && !WriteAll(fd, piece.data(), got))
            {
                writeStoreFailure();
                return false;
            }
            length -= std::min<std::uint64_t>(got, length);
            if (ec && length > 0)
            {
                writeError(ec);
                return false;
            }
        }
        return true;
    }
} // namespace httpconnection
