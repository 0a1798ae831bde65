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
        constexpr off_t WriteBehind = 64 * 1024 * 1024;      // see spoolBody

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
                int fds[2] = {-1, -1};
                if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
                m_out.reset(fds[0]);
                m_in.reset(fds[1]);
                ::fcntl(m_in.get(), F_SETPIPE_SZ, static_cast<int>(SpoolPiece)); // a smaller pipe only means more calls
            }

            bool usable() const { return m_out.valid(); }
            int in() const { return m_in.get(); }
            void close()
            {
                m_in.reset();
                m_out.reset();
            }
            // Moves `count` bytes that are in the pipe to the file.
            bool drainTo(const int file, std::size_t count)
            {
                while (count > 0)
                {
                    const ssize_t put = ::splice(m_out.get(), nullptr, file, nullptr, count, SPLICE_F_MOVE);
                    if (put < 0 && errno == EINTR) continue;
                    if (put <= 0) return false;
                    count -= static_cast<std::size_t>(put);
                }
                return true;
            }

        private:
            UniqueFd m_out; // the read end
            UniqueFd m_in;  // the write end
        };
    } // namespace

    SpoolFile::~SpoolFile()
    {
        if (!m_path.empty()) ::unlink(m_path.c_str());
    }

    bool SpoolFile::create()
    {
        std::error_code ec;
        auto folder = std::filesystem::temp_directory_path(ec);
        if (ec) folder = "/tmp";
        std::string name = (folder / "quillfen-body-XXXXXX").string();
        m_fd.reset(::mkostemp(name.data(), O_CLOEXEC));
        if (m_fd.valid()) m_path = name;
        return m_fd.valid();
    }

    const std::string &SpoolFile::path() const
    {
        return m_path;
    }

    int SpoolFile::fd() const
    {
        return m_fd.get();
    }

    int SpoolFile::release()
    {
        return m_fd.release();
    }

    int SpoolFile::close()
    {
        return m_fd.close();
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
    net::awaitable<bool> Connection::answerContinue(const http::request_parser<http::empty_body> &head)
    {
        const auto &fields = head.get();
        if (!beast::iequals(fields[http::field::expect], "100-continue")) co_return true;
        http::response<http::empty_body> goOn{http::status::continue_, fields.version()};
        const Outcome out = co_await timed(m_config->limits.pieceTimeout,
                                           [&](auto token) { return http::async_write(m_channel, goOn, token); });
        co_return !out.ec;
    }

    // The request record from the head, then the body: a form into the parameters, anything else
    // into the spool file; the query's parameters come after the body's.
    net::awaitable<bool> Connection::readRequest(http::request_parser<http::empty_body> &head,
                                                 beast::flat_buffer &buffer, SpoolFile &spool, TRequest &request)
    {
        const auto &fields = head.get();
        request.peer = m_peer;
        request.method = std::string(fields.method_string());
        request.target = std::string(fields.target());
        std::string query;
        if (!SplitTarget(request.target, request.document, query))
        {
            co_await writeError(http::error::bad_target);
            co_return false;
        }
        for (const auto &field : fields)
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));

        const bool hasBody = fields.chunked() || (fields.has_content_length() && head.content_length().value_or(0) > 0);
        const bool isForm = isFormType(fields[http::field::content_type]);
        // A form may carry its session (or a login) in its body; any other body is stored only for
        // a live session named in the address. Without one the handler sees the request bodiless.
        if (hasBody && !isForm && !liveSession(query))
        {
            if (!co_await dropBody(head, buffer)) co_return false;
            AppendParams(query, request.params);
            co_return true;
        }
        if (hasBody && !isForm && m_config->bodyTarget)
        {
            bool taken = false;
            if (!co_await readIntoTarget(head, buffer, query, request, taken)) co_return false;
            if (taken)
            {
                AppendParams(query, request.params);
                co_return true;
            }
        }
        if (!co_await answerContinue(head)) co_return false;
        if (hasBody && isForm)
        {
            if (!co_await readForm(head, buffer, request)) co_return false;
        }
        else if (hasBody)
        {
            if (!co_await readSpooled(head, buffer, spool, request)) co_return false;
        }
        AppendParams(query, request.params);
        co_return true;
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
    net::awaitable<bool> Connection::readForm(http::request_parser<http::empty_body> &head, beast::flat_buffer &buffer,
                                              TRequest &request)
    {
        if (head.content_length().value_or(0) > FormBodyLimit)
        {
            m_keepAlive = false;
            TReply reply = TReply::Text(413, "Payload Too Large");
            co_await writeReply(reply, false);
            co_return false;
        }
        // Beast's deferred body type: a parser built from the head reads the rest of the message.
        http::request_parser<http::string_body> form{std::move(head)};
        form.body_limit(FormBodyLimit);
        if (!co_await readBody(form, buffer)) co_return false;
        AppendParams(form.get().body(), request.params);
        co_return true;
    }

    // Any other body (multipart uploads) goes to a temporary file as it arrives; the file stays until
    // the request is answered.
    net::awaitable<bool> Connection::readSpooled(http::request_parser<http::empty_body> &head,
                                                 beast::flat_buffer &buffer, SpoolFile &spool, TRequest &request)
    {
        if (!spool.create())
        {
            co_await writeStoreFailure();
            co_return false;
        }
        if (head.get().chunked())
        {
            http::request_parser<http::file_body> upload{std::move(head)};
            upload.body_limit(boost::none);
            beast::file file;
            file.native_handle(spool.release()); // the parser's file owns the descriptor from here
            beast::error_code ec;
            upload.get().body().reset(std::move(file), ec);
            if (ec || !co_await readBody(upload, buffer)) co_return false;
        } // the parser closes the spooled file here
        else
        {
            const bool spooled = co_await spoolBody(buffer, head.content_length().value_or(0), spool.fd());
            const bool closed = spool.close() == 0;
            if (!spooled) co_return false;
            if (!closed)
            {
                co_await writeStoreFailure();
                co_return false;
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
        co_return true;
    }

    // A body the server's hook wants in a file of its own: appended to the hook's descriptor with the
    // same rate rules as a spooled body (what arrived before the client broke off stays written), or,
    // refused by the hook, read in part and dropped. `taken` is false when the hook leaves the body to
    // the spool.
    net::awaitable<bool> Connection::readIntoTarget(http::request_parser<http::empty_body> &head,
                                                    beast::flat_buffer &buffer, const std::string &query,
                                                    TRequest &request, bool &taken)
    {
        TRequest probe = request;
        AppendParams(query, probe.params);
        auto target = m_config->bodyTarget(probe);
        if (!target) co_return true;
        taken = true;
        const int fd = target->Descriptor();
        const bool chunked = head.get().chunked();
        const std::uint64_t length = head.content_length().value_or(0);
        if (fd < 0 || (!chunked && length > target->Limit())) co_return co_await dropBody(head, buffer);
        if (!co_await answerContinue(head)) co_return false;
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
                co_await writeStoreFailure();
                co_return false;
            }
            if (!co_await readBody(upload, buffer)) co_return false;
        }
        else
        {
            std::uint64_t head = 0;
            if (!co_await readTargetHead(buffer, length, *request.bodyTarget, head)) co_return false;
            if (!co_await spoolBody(buffer, length - head, fd, request.bodyTarget.get())) co_return false;
            const off_t end = ::lseek(fd, 0, SEEK_CUR);
            request.bodySize = static_cast<std::int64_t>(head) +
                               ((start >= 0 && end >= start) ? static_cast<std::int64_t>(end - start) : 0);
            co_return true;
        }
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        request.bodySize = (start >= 0 && end >= start) ? static_cast<std::int64_t>(end - start) : 0;
        co_return true;
    }

    // The beginning of a body of `length` bytes that the target keeps in memory (TBodyTarget::TakeHead):
    // offered what has come, more read into the buffer while the target asks for it; what it keeps
    // leaves the buffer and counts in `head`.
    net::awaitable<bool> Connection::readTargetHead(beast::flat_buffer &buffer, const std::uint64_t length,
                                                    TBodyTarget &target, std::uint64_t &head)
    {
        head = 0;
        const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(target.HeadLimit(), length));
        if (limit == 0) co_return true;
        BodyClock clock{m_config->limits};
        for (;;)
        {
            const std::size_t have = std::min(buffer.size(), limit);
            const bool last = have >= limit;
            const std::string_view start(static_cast<const char *>(buffer.data().data()), have);
            const auto taken = target.TakeHead(start, last);
            if (taken || last)
            {
                head = std::min(taken.value_or(0), have);
                buffer.consume(static_cast<std::size_t>(head));
                co_return true;
            }
            const auto out = co_await readPiece(
                clock, [&](auto token) { return m_channel.async_read_some(buffer.prepare(limit - have), token); });
            if (!out) co_return false;
            buffer.commit(out->count);
            if (out->ec)
            {
                co_await writeError(out->ec);
                co_return false;
            }
        }
    }

    // The one read of every body: checks the body's rate (408 when it is too slow), runs the read
    // that `start` begins within the piece time (or less, when the rate runs out sooner) and counts
    // what it brought. The outcome's error is how the read ended, the client's end before the whole
    // body as a partial message. Empty, with the 408 answered, when the rate failed.
    template <class Start> net::awaitable<std::optional<Outcome>> Connection::readPiece(BodyClock &clock, Start start)
    {
        if (clock.tooSlow())
        {
            co_await writeError(beast::error::timeout);
            co_return std::nullopt;
        }
        Outcome out = co_await timed(clock.wait(m_config->limits.pieceTimeout), start);
        clock.add(out.count);
        if (out.ec == net::error::eof || out.ec == net::ssl::error::stream_truncated)
            out.ec = http::error::partial_message;
        co_return out;
    }

    // A body read through a parser to its end (the parser counts the early bytes in the buffer too);
    // with `cutAtLimit` the parser's body limit ends the read early instead of failing it.
    template <class Parser>
    net::awaitable<bool> Connection::readBody(Parser &parser, beast::flat_buffer &buffer, const bool cutAtLimit)
    {
        BodyClock clock{m_config->limits};
        while (!parser.is_done())
        {
            const auto out = co_await readPiece(clock, [&](auto token)
                                                { return http::async_read_some(m_channel, buffer, parser, token); });
            if (!out) co_return false;
            if (cutAtLimit && out->ec == http::error::body_limit)
            {
                m_bodyCut = true; // enough: answered, then closed
                co_return true;
            }
            if (out->ec)
            {
                co_await writeError(out->ec);
                co_return false;
            }
        }
        co_return true;
    }

    // An upload nobody is logged in for: at most the anonymous limit of it is read and dropped, so
    // the answer reaches the client before the connection closes; nothing is stored.
    net::awaitable<bool> Connection::dropBody(http::request_parser<http::empty_body> &head, beast::flat_buffer &buffer)
    {
        const std::uint64_t limit = m_config->limits.anonymousBodyLimit;
        if (head.get().chunked())
        {
            http::request_parser<http::string_body> body{std::move(head)};
            body.body_limit(limit);
            co_return co_await readBody(body, buffer, true);
        }
        BodyClock clock{m_config->limits};
        const std::uint64_t length = head.content_length().value_or(0);
        std::uint64_t left = std::min(length, limit);
        const auto early = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
        buffer.consume(early);
        clock.add(early);
        left -= early;
        std::vector<char> sink(16 * 1024);
        while (left > 0)
        {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, sink.size()));
            const auto out = co_await readPiece(
                clock, [&](auto token) { return m_channel.async_read_some(net::buffer(sink.data(), want), token); });
            if (!out) co_return false;
            if (out->ec)
            {
                co_await writeError(out->ec);
                co_return false;
            }
            left -= out->count;
        }
        m_bodyCut = length > limit;
        co_return true;
    }

    // What the head read took in beyond the head is the body's beginning.
    bool Connection::spoolEarlyBytes(beast::flat_buffer &buffer, std::uint64_t &length, const int fd)
    {
        const auto early = buffer.data();
        const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(early.size(), length));
        if (!WriteAll(fd, static_cast<const char *>(early.data()), taken)) return false;
        buffer.consume(taken);
        length -= taken;
        return true;
    }

    // Waits until the socket has more of the body; false (the error answered) when it stalls past
    // the piece timeout or the server stops.
    net::awaitable<bool> Connection::waitForBody(const std::uint64_t length, const BodyClock &clock)
    {
        if (clock.tooSlow())
        {
            co_await writeError(beast::error::timeout);
            co_return false;
        }
        // Wake up for a whole piece (or the rest of the body), not for every packet.
        const int lowWater = static_cast<int>(std::min<std::uint64_t>(length, SpoolPiece));
        ::setsockopt(m_socket.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater);
        // Only the wait goes through the loop, so a stalled client still times out and stop() still
        // cuts it short.
        const Outcome waited = co_await timed(clock.wait(m_config->limits.pieceTimeout), [&](auto token)
                                              { return m_socket.async_wait(tcp::socket::wait_read, token); });
        // A slow client that sent less than the low-water mark within the time is still moving.
        int queued = 0;
        const bool moving = waited.ec == beast::error::timeout &&
                            ::ioctl(m_socket.native_handle(), FIONREAD, &queued) == 0 && queued > 0;
        if (waited.ec && !moving)
        {
            co_await writeError(waited.ec);
            co_return false;
        }
        co_return true;
    }

    // A body of known length, written to `fd` in large pieces read straight from the socket (no parser
    // in between: the length is all there is to it).
    net::awaitable<bool> Connection::spoolBody(beast::flat_buffer &buffer, std::uint64_t length, const int fd,
                                               TBodyTarget *const target)
    {
        BodyClock clock{m_config->limits};
        const std::uint64_t whole = length;
        if (!spoolEarlyBytes(buffer, length, fd))
        {
            co_await writeStoreFailure();
            co_return false;
        }
        clock.add(whole - length);
        if (m_channel.tls()) co_return co_await spoolTls(clock, length, fd);

        beast::error_code ec;
        m_socket.native_non_blocking(true, ec);
        if (ec) co_return false;
        // The bytes move from the socket to the file through a pipe inside the kernel; where splice
        // cannot be used they are read into a buffer and written.
        Pipe pipe;
        std::vector<char> piece;
        const int socket = m_socket.native_handle();
        // Every WriteBehind bytes the file's new part starts on its way to the disk, so a body that is
        // flushed once complete finds little left to write then, and the page cache never holds much
        // of it unwritten; the target is told then and at the end.
        const off_t first = ::lseek(fd, 0, SEEK_CUR);
        const std::uint64_t rest = length;
        off_t behind = first;
        while (length > 0)
        {
            if (first >= 0)
            {
                const off_t at = first + static_cast<off_t>(rest - length);
                if (at - behind >= WriteBehind)
                {
                    ::sync_file_range(fd, behind, at - behind, SYNC_FILE_RANGE_WRITE);
                    behind = at;
                    if (target) target->Written(static_cast<std::uint64_t>(at));
                }
            }
            if (m_stopping) co_return false;
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, SpoolPiece));
            ssize_t got = -1;
            bool stored = true;
            if (pipe.usable())
            {
                got = ::splice(socket, nullptr, pipe.in(), nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                if (got < 0 && errno == EINVAL)
                {
                    pipe.close();
                    continue;
                }
                if (got > 0) stored = pipe.drainTo(fd, static_cast<std::size_t>(got));
            }
            else
            {
                if (piece.empty()) piece.resize(want);
                got = ReadSome(socket, piece.data(), std::min(want, piece.size()));
                if (got > 0) stored = WriteAll(fd, piece.data(), static_cast<std::size_t>(got));
            }
            if (!stored)
            {
                co_await writeStoreFailure();
                co_return false;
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
                if (!co_await waitForBody(length, clock)) co_return false;
                continue;
            }
            // The client closed before the whole body came (or the connection broke).
            co_await writeError(got == 0 ? beast::error_code(http::error::partial_message)
                                         : beast::error_code(errno, beast::system_category()));
            co_return false;
        }
        const int oneByte = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_RCVLOWAT, &oneByte, sizeof oneByte);
        if (target && first >= 0) target->Written(static_cast<std::uint64_t>(first) + rest);
        co_return true;
    }

    // The same over TLS: the bytes are decrypted into a buffer of bounded size and written to the
    // file piece by piece.
    net::awaitable<bool> Connection::spoolTls(BodyClock &clock, std::uint64_t length, const int fd)
    {
        std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(length, TlsPiece)));
        while (length > 0)
        {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, piece.size()));
            const auto out =
                co_await readPiece(clock,
                                   [&](auto token) {
                                       return net::async_read(*m_channel.tls(), net::buffer(piece.data(), want),
                                                              net::transfer_at_least(1), token);
                                   });
            if (!out) co_return false;
            if (out->count > 0 && !WriteAll(fd, piece.data(), out->count))
            {
                co_await writeStoreFailure();
                co_return false;
            }
            length -= std::min<std::uint64_t>(out->count, length);
            if (out->ec && length > 0)
            {
                co_await writeError(out->ec);
                co_return false;
            }
        }
        co_return true;
    }
} // namespace httpconnection
