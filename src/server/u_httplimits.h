#pragma once
// The limits of the HTTP server's connections, shared by the server and its connections.

#include <chrono>
#include <cstddef>
#include <cstdint>

// A request head must arrive whole within headTimeout (else 408); each piece of a body read or a
// response write must move within pieceTimeout.
struct THttpLimits
{
    std::chrono::steady_clock::duration headTimeout = std::chrono::seconds(30);
    // A kept-alive connection whose next request has not begun within this time is closed.
    std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(5);
    std::chrono::steady_clock::duration pieceTimeout = std::chrono::seconds(60);
    // A body must arrive at minBodyRate bytes a second on average, counted from its start once
    // bodyRateWindow has passed, else it is answered 408.
    std::uint64_t minBodyRate = 1024;
    std::chrono::steady_clock::duration bodyRateWindow = std::chrono::seconds(30);
    // An upload whose address names no live session is read up to this size and dropped; the
    // handler then answers the request without a body.
    std::uint64_t anonymousBodyLimit = 64 * 1024;
    // Open connections from one address, and in all (0: derived from the descriptor limit at
    // Start, and then one address holds at most a quarter of it); a connection beyond either is
    // answered 503 and closed at once.
    std::size_t perAddress = 256;
    std::size_t total = 0;
    // The threads of the server: event loops that carry every connection's I/O and timers, and the
    // work pool that runs handlers and the reads of response streams (made as work comes; handlers
    // take at most three quarters of them, so downloads go on while handlers block).
    std::size_t eventLoops = 2;
    std::size_t workThreads = 8;
};
