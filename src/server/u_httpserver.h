#pragma once
// The HTTP/1.1 server: one listener on all IPv4 addresses, plain HTTP or HTTPS, persistent
// connections. The listener's thread reads every request head (with HTTPS after the TLS handshake;
// an idle connection, also one kept alive between requests, costs one descriptor and no thread); a
// request whose head has arrived gets a thread of the pool, which reads the body, calls the handler
// and writes the TReply (text or stream) with a Content-Length. A connection stays open for the next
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
    void SetServerName(std::string name); // the "Server" header; empty sends none
    void SetLimits(const Limits &limits);
    // Called on the listener's thread for each request: when a connection is taken (not for those
    // refused with 503) and when a kept-alive connection's next request begins. It must be quick.
    void SetConnectionHook(std::function<void()> hook);
    // Whether a session identifier names a live session; uploads without one are not stored. Without
    // a check every body is read.
    void SetSessionCheck(std::function<bool(std::int64_t id)> check);
    // Asked for each request with a body that would be spooled (a live session in its address), with
    // the request's head and its address's parameters: a target returned takes the body instead of
    // the spool (see TBodyTarget); null leaves the body to the spool.
    void SetBodyTarget(std::function<std::shared_ptr<TBodyTarget>(const TRequest &head)> hook);
    // Test seam: called where a connection's thread and event loop are set up; a throw there stands
    // for running out of descriptors or threads.
    void SetSetupProbe(std::function<void()> probe);
    // HTTPS with this certificate (the certificate first, then its chain) and private key, both PEM;
    // empty texts: plain HTTP. On the HTTPS port a plain HTTP request is answered with a redirect to
    // the same address over https.
    void SetCertificate(std::string chainPem, std::string keyPem);

    // Listens on all IPv4 addresses at `port` (0: a free port). False with a reason when it cannot
    // (also when the certificate cannot be used).
    bool Start(std::uint16_t port, std::string *error = nullptr);
    // Closes the listener and every connection and waits for all connection threads to end.
    void Stop();
    bool Running() const;
    std::uint16_t Port() const; // the port listened on while running; 0 when stopped
    bool Secure() const;        // running with HTTPS

    // Connection threads alive right now (serving or idle in the pool), for tests and diagnostics.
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
