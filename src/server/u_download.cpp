#include "server/u_download.h"

#include <algorithm>
#include <utility>

#include <sys/stat.h>

#include "config/u_data.h"
#include "config/u_log.h"
#include "config/u_text.h"
#include "http/u_httpdate.h"
#include "transfers/u_statistics.h"

namespace
{
    class ServedFile final : public TBodyStream
    {
    public:
        ServedFile(std::unique_ptr<tcustomfilestream> file, std::string servedLine, const bool head,
                   const RangeAnswer &part, std::function<void()> delivered)
            : m_file(std::move(file))
            , m_size(m_file->Size())
            , m_servedLine(std::move(servedLine))
            , m_head(head)
            , m_delivered(std::move(delivered))
        {
            if (part.kind != RangeAnswer::Kind::Part) return;
            // The range was chosen against this stream's size, which stays as it was at opening.
            const std::int64_t whole = m_size;
            const std::int64_t first = m_file->StartAt(part.first);
            m_size = std::clamp<std::int64_t>(part.Length(), 0, m_size - first);
            m_reachesEnd = first + m_size >= whole;
        }
        ServedFile(const ServedFile &) = delete;
        ServedFile &operator=(const ServedFile &) = delete;

        ~ServedFile() override
        {
            // A HEAD request sends no body: it is served once its headers are, and sends no bytes.
            if (!m_head && m_sent < m_size) return;
            if (!m_servedLine.empty()) LogQueueAdd(m_servedLine);
            if (!m_head) StatsAddBytesWritten(m_size);
        }

        std::int64_t Size() const override { return m_size; }
        std::size_t Read(char *buffer, const std::size_t count) override
        {
            const auto left = static_cast<std::size_t>(std::max<std::int64_t>(m_size - m_sent, 0));
            const std::size_t n = m_file->Read(buffer, std::min(count, left));
            m_sent += static_cast<std::int64_t>(n);
            return n;
        }
        void SetPause(std::function<void(std::chrono::milliseconds)> pause) override
        {
            m_file->SetPause(std::move(pause));
        }
        int SendfileDescriptor() const override { return m_file->SendfileDescriptor(); }
        std::size_t PreferredPiece() const override { return m_file->PreferredPiece(); }
        void Advance(const std::size_t count) override
        {
            m_file->Advance(count);
            m_sent += static_cast<std::int64_t>(count);
        }
        void Delivered() override
        {
            if (m_delivered && !m_head && m_reachesEnd && m_sent >= m_size) std::exchange(m_delivered, {})();
        }

    private:
        std::unique_ptr<tcustomfilestream> m_file;
        std::int64_t m_size = 0;
        std::int64_t m_sent = 0;
        std::string m_servedLine; // empty: the file is not logged
        bool m_head = false;
        bool m_reachesEnd = true; // the file's last byte is part of the body
        std::function<void()> m_delivered;
    };

    // The part of a file that a GET or HEAD asks for. An "If-Range" that is not the file's
    // modification time (an entity tag, another date, an unknown time) asks for the whole file.
    RangeAnswer requestedRange(const TRequest &request, const std::int64_t size, const bool known,
                               const std::int64_t modified)
    {
        if (!SameTextAscii(request.method, "GET") && !SameTextAscii(request.method, "HEAD")) return {};
        const std::string range = request.Header("Range");
        if (range.empty()) return {};
        const std::string ifRange = request.Header("If-Range");
        if (!ifRange.empty() && (!known || ParseHttpDate(ifRange) != modified)) return {};
        return ParseRange(range, size);
    }

    TReply notSatisfiable(const std::int64_t size)
    {
        TReply reply;
        reply.status = 416;
        reply.headers.emplace_back("Accept-Ranges", "bytes");
        reply.headers.emplace_back("Content-Range", ContentRange(RangeAnswer{RangeAnswer::Kind::Unsatisfiable}, size));
        return reply;
    }

    std::string contentTypeOf(const std::string &path)
    {
        const std::size_t slash = path.rfind('/');
        const std::size_t dot = path.rfind('.');
        const bool none = dot == std::string::npos || (slash != std::string::npos && dot < slash);
        std::string type = SettingsMimeType(none ? std::string() : path.substr(dot));
        return type.empty() ? std::string("application/octet-stream") : type;
    }
} // namespace

std::unique_ptr<TBodyStream> ServedDownload(std::unique_ptr<tcustomfilestream> file, std::string servedLine,
                                            const bool head, const RangeAnswer &part, std::function<void()> delivered)
{
    return std::make_unique<ServedFile>(std::move(file), std::move(servedLine), head, part, std::move(delivered));
}

TReply DownloadReply(const TRequest &request, DownloadOrder order)
{
    const bool head = SameTextAscii(request.method, "HEAD");
    struct stat info
    {
    };
    const bool known = order.path.find('\0') == std::string::npos && ::stat(order.path.c_str(), &info) == 0;
    if (known)
    {
        const auto since = ParseHttpDate(request.Header("If-Modified-Since"));
        if (since && *since == static_cast<std::int64_t>(info.st_mtime))
        {
            TReply reply;
            reply.status = 304; // no body; nothing logged or counted
            reply.headers.emplace_back("Last-Modified", HttpDate(info.st_mtime));
            return reply;
        }
    }
    const std::int64_t modified = known ? static_cast<std::int64_t>(info.st_mtime) : 0;
    if (known && requestedRange(request, info.st_size, known, modified).kind == RangeAnswer::Kind::Unsatisfiable)
        return notSatisfiable(info.st_size);
    auto file = std::make_unique<tcustomfilestream>(order.rowUser, order.path, order.speed);
    const std::int64_t size = file->Size();
    const RangeAnswer part = requestedRange(request, size, known, modified);
    if (part.kind == RangeAnswer::Kind::Unsatisfiable) return notSatisfiable(size);
    TReply reply;
    reply.contentType = contentTypeOf(order.path);
    if (!order.servedLine.empty()) order.servedLine += " (" + reply.contentType + ").";
    reply.headers.emplace_back("Content-Security-Policy", "sandbox");
    reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
    if (known) reply.headers.emplace_back("Last-Modified", HttpDate(info.st_mtime));
    reply.headers.emplace_back("Accept-Ranges", "bytes");
    if (part.kind == RangeAnswer::Kind::Part)
    {
        reply.status = 206;
        reply.headers.emplace_back("Content-Range", ContentRange(part, size));
    }
    reply.stream = ServedDownload(std::move(file), std::move(order.servedLine), head, part, std::move(order.delivered));
    return reply;
}
