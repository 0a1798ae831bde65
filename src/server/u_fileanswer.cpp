#include "server/u_fileanswer.h"

#include <cstdint>
#include <memory>
#include <utility>

#include <sys/stat.h>

#include "config/u_data.h"
#include "config/u_log.h"
#include "config/u_text.h"
#include "http/u_httpdate.h"
#include "http/u_range.h"
#include "transfers/u_filestream.h"

namespace
{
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

    // A range wholly past the end of the file: the size only, no body.
    TReply notSatisfiable(const FileAnswerSteps &steps, const std::int64_t size)
    {
        if (!steps.unsatisfiableLine.empty()) DebugLog(steps.unsatisfiableLine);
        TReply reply;
        reply.status = 416;
        reply.headers.emplace_back("Accept-Ranges", "bytes");
        reply.headers.emplace_back("Content-Range", ContentRange(RangeAnswer{RangeAnswer::Kind::Unsatisfiable}, size));
        return reply;
    }
} // namespace

std::string FileContentType(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    const bool none = dot == std::string::npos || (slash != std::string::npos && dot < slash);
    std::string type = SettingsMimeType(none ? std::string() : path.substr(dot));
    return type.empty() ? std::string("application/octet-stream") : type;
}

void AddFileHeaders(TReply &reply)
{
    reply.headers.emplace_back("Content-Security-Policy", "sandbox");
    reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
}

TReply FileAnswer(const TRequest &request, DownloadOrder order, const FileAnswerSteps &steps)
{
    const bool head = SameTextAscii(request.method, "HEAD");
    struct stat info
    {
    };
    const bool known =
        !order.path.empty() && order.path.find('\0') == std::string::npos && ::stat(order.path.c_str(), &info) == 0;
    if (steps.notModified && known)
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
    if (steps.refuse)
        if (auto refused = steps.refuse()) return std::move(*refused);

    // A range is weighed once before opening (so a refused range opens nothing) and once against the
    // opened stream's own size.
    const std::int64_t modified = known ? static_cast<std::int64_t>(info.st_mtime) : 0;
    if (known && requestedRange(request, info.st_size, known, modified).kind == RangeAnswer::Kind::Unsatisfiable)
        return notSatisfiable(steps, info.st_size);
    auto file = std::make_unique<tcustomfilestream>(order.rowUser, order.path, order.speed);
    const std::int64_t size = file->Size();
    const RangeAnswer part = requestedRange(request, size, known, modified);
    if (part.kind == RangeAnswer::Kind::Unsatisfiable) return notSatisfiable(steps, size);
    TReply reply;
    reply.contentType = FileContentType(order.path);
    if (!order.servedLine.empty()) order.servedLine += " (" + reply.contentType + ").";
    AddFileHeaders(reply);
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
