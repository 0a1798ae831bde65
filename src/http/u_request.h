#pragma once
// What the HTTP server hands the request handler, and what the handler answers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using NameValues = std::vector<std::pair<std::string, std::string>>;

// Where a request body goes instead of the server's spool, chosen for the request's head by the
// server's body target hook: the body is appended at the descriptor's position as it arrives, so
// what came before a client broke off stays written. The request holds it; it is let go when the
// request is done with, answered or not.
class TBodyTarget
{
public:
    virtual ~TBodyTarget() = default;
    // A descriptor open for writing at the place the body starts (not in append mode, which the
    // kernel's socket-to-file copy refuses); -1 refuses the body: it is read in part and dropped,
    // and the handler sees no body.
    virtual int Descriptor() const = 0;
    // The most the body may bring: a longer one is refused, a chunked one cut with 413.
    virtual std::uint64_t Limit() const { return std::numeric_limits<std::uint64_t>::max(); }
    // A target that wants the beginning of a body of known length in memory (a form's head before its
    // file's bytes) names how much of it it may need; 0: none, every byte goes to the descriptor.
    virtual std::size_t HeadLimit() const { return 0; }
    // Given the body's first bytes (at most HeadLimit), answers how many of them it keeps instead of
    // having them written, or nothing while it needs more to tell; with `last` (no more will be
    // offered: the limit or the body's end is reached) it must answer. The rest goes to the descriptor.
    virtual std::optional<std::size_t> TakeHead(std::string_view start, bool last)
    {
        (void)start;
        (void)last;
        return 0;
    }
    // Told, every few MiB of a body of known length and at its end, that the descriptor's file is
    // written up to `end` (a target that looks at what came does it then, while it is in memory).
    virtual void Written(std::uint64_t end) { (void)end; }
};

struct TRequest
{
    std::string peer;     // the client's IPv4 address, e.g. "127.0.0.1"
    std::string method;   // "GET", "HEAD", "POST", "PATCH", "DELETE" or "OPTIONS"
    std::string target;   // the request target as sent
    std::string document; // the path of the target, percent-decoded once as UTF-8
    NameValues params;    // urlencoded body fields, then query fields; decoded once, "+" as a blank
    NameValues headers;   // the raw headers in their order
    std::string bodyFile; // a non-urlencoded body spooled to this temporary file; empty when none
    std::int64_t bodySize = 0;
    bool bodyIsSpool = false; // the body file is the server's own copy, removed after the handler
    // The body went into this target instead (bodySize bytes of it), not into a body file.
    std::shared_ptr<TBodyTarget> bodyTarget;

    // Case-insensitive first match; empty for a missing name.
    std::string Param(std::string_view name) const;
    bool HasParam(std::string_view name) const;
    std::string Header(std::string_view name) const;
};

// A response body read piece by piece (downloads). Read returns 0 at the end or on failure.
class TBodyStream
{
public:
    virtual ~TBodyStream() = default;
    virtual std::int64_t Size() const = 0;
    virtual std::size_t Read(char *buffer, std::size_t count) = 0;
    // The server passes a pause function that sleeps for the given time and returns early when the
    // server stops; streams that hold a speed limit call it instead of sleeping themselves.
    virtual void SetPause(std::function<void(std::chrono::milliseconds)> pause) { (void)pause; }
    // A stream over a plain file without a speed limit may let the server copy it with sendfile:
    // it returns the descriptor and the server reports each piece sent through Advance.
    virtual int SendfileDescriptor() const { return -1; }
    // A stream over a plain file with a speed limit may let the server copy it with sendfile too, in
    // pieces of at most PreferredPiece() bytes: Advance then records each piece's pause through the
    // pause function, and the server sends the next piece when it has passed. -1 when it cannot.
    virtual int PacedSendfileDescriptor() const { return -1; }
    // The size of the pieces the server should read; 0 leaves it to the server.
    virtual std::size_t PreferredPiece() const { return 0; }
    virtual void Advance(std::size_t count) { (void)count; }
    // Called once, when the whole body has been written to the connection (never for HEAD, a body
    // cut short or a client gone early): a download counts as delivered only then.
    virtual void Delivered() {}
};

struct TReply
{
    int status = 200;
    std::string contentType; // empty: no Content-Type header
    std::string body;        // used when `stream` is empty
    std::unique_ptr<TBodyStream> stream;
    NameValues headers; // further headers (e.g. Last-Modified)

    static TReply Text(int status, std::string body, std::string contentType = "text/plain; charset=utf-8");
    static TReply Html(std::string body, int status = 200); // text/html; charset=utf-8
};

using TRequestHandler = std::function<TReply(const TRequest &)>;
