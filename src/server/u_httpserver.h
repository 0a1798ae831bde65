#pragma once
// The HTTP/1.1 server: one listener on all IPv4 addresses, one thread per connection, one request
// per connection. It parses each request into a TRequest, calls the handler on the connection's
// thread and writes the TReply (text or stream) with a Content-Length.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/u_request.h"

class THttpServer
{
public:
    // Limits of the connection step. A request head must arrive whole within headTimeout (else 408);
    // each piece of a body read or a response write must move within pieceTimeout.
    struct TLimits
    {
        std::chrono::steady_clock::duration headTimeout = std::chrono::seconds(30);
        std::chrono::steady_clock::duration pieceTimeout = std::chrono::seconds(60);
    };

    THttpServer();
    ~THttpServer(); // stops the server
    THttpServer(const THttpServer &) = delete;
    THttpServer &operator=(const THttpServer &) = delete;

    // Settings read at the next Start.
    void SetHandler(TRequestHandler handler);
    void SetServerName(std::string name); // the "Server" header; empty sends none
    void SetLimits(const TLimits &limits);
    // Called on each new connection's thread before its request is read (counts the connection).
    void SetConnectionHook(std::function<void()> hook);

    // Listens on all IPv4 addresses at `port` (0: a free port). False with a reason when it cannot.
    bool Start(std::uint16_t port, std::string *error = nullptr);
    // Closes the listener and every connection and waits for all connection threads to end.
    void Stop();
    bool Running() const;
    std::uint16_t Port() const; // the port listened on while running; 0 when stopped

    // Connection threads alive right now (serving or idle in the pool), for tests and diagnostics.
    std::size_t ThreadCount() const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> m_impl;
};
