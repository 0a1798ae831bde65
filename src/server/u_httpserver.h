#pragma once
// The HTTP/1.1 server: one listener on all IPv4 addresses, plain HTTP or HTTPS, persistent
// connections. The listener's thread accepts; each connection then lives on one of a few event loops,
// which read its heads and bodies and write its answers, so a connection that waits (for its head,
// its body, a slow client or a speed limit's pause) costs descriptors and no thread. The handler and
// the reads of response streams run on a work pool of a fixed number of threads. Every answer
// (text or stream) carries a Content-Length. A connection stays open for the next
// request unless the request asks to close (or is HTTP/1.0 without keep-alive), the answer is one of
// the HTTP layer's own, a body was not read to its end, it has served 100 requests or the server
// stops; the last answer says "Connection: close".

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/u_request.h"
#include "server/u_httplimits.h"

class THttpServer
{
public:
    // Limits of the connection step (u_httplimits.h).
    using Limits = THttpLimits;

    THttpServer();
    ~THttpServer(); // stops the server
    THttpServer(const THttpServer &) = delete;
    THttpServer &operator=(const THttpServer &) = delete;

    // Settings read at the next Start.
    void SetHandler(TRequestHandler handler);
    // Requests this says yes to are handled on their connection's event loop, without the hand-off
    // to the work pool and back: only those whose handling neither blocks nor waits (memory and
    // appends to the logs). It must be quick. Without one every request goes to the work pool.
    void SetAnswerAtOnce(std::function<bool(const TRequest &)> check);
    void SetServerName(std::string name); // the "Server" header; empty sends none
    void SetLimits(const Limits &limits);
    // Called for each request: on the listener's thread when a connection is taken (not for those
    // refused with 503), on an event loop's thread when a kept-alive connection's next request begins.
    // It must be quick.
    void SetConnectionHook(std::function<void()> hook);
    // Whether a session identifier names a live session; uploads without one are not stored. Without
    // a check every body is read.
    void SetSessionCheck(std::function<bool(std::int64_t id)> check);
    // Asked for each request with a body that would be spooled (a live session in its address), with
    // the request's head and its address's parameters: a target returned takes the body instead of
    // the spool (see TBodyTarget); null leaves the body to the spool.
    void SetBodyTarget(std::function<std::shared_ptr<TBodyTarget>(const TRequest &head)> hook);
    // Test seam: called before each thread of the work pool is made; a throw there stands for running
    // out of threads (a request that no thread can take is answered 503).
    void SetSetupProbe(std::function<void()> probe);
    // HTTPS with this certificate (the certificate first, then its chain) and private key, both PEM;
    // empty texts: plain HTTP. On the HTTPS port a plain HTTP request is answered with a redirect to
    // the same address over https.
    void SetCertificate(std::string chainPem, std::string keyPem);

    // Listens on all IPv4 addresses at `port` (0: a free port). False with a reason when it cannot
    // (also when the certificate cannot be used).
    bool Start(std::uint16_t port, std::string *error = nullptr);
    // Closes the listener and every connection and waits for the server's threads to end.
    void Stop();
    bool Running() const;
    std::uint16_t Port() const; // the port listened on while running; 0 when stopped
    bool Secure() const;        // running with HTTPS

    // Threads of the work pool alive right now (busy or idle), for tests and diagnostics; the event
    // loops and the listener add Limits::eventLoops + 1.
    std::size_t ThreadCount() const;
    // Open connections right now (reading their head or served), for tests and diagnostics.
    std::size_t ConnectionCount() const;
    // The total connection cap for a soft descriptor limit: a served connection holds about four
    // descriptors (socket, event loop, spool or file) and some are kept for the program's own files.
    static std::size_t TotalCapFor(std::uint64_t descriptorLimit);
    // The cap per address of a run whose total cap is `totalCap`.
    static std::size_t PerAddressCapFor(const Limits &limits, std::size_t totalCap);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
