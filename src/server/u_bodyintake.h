#pragma once
// The body intake of the HTTP server's connections: where a request body goes (a form into memory,
// anything else spooled to a private temporary file) and how fast it must come. The connection's
// reading steps themselves are defined in u_bodyintake.cpp; every wait there is one of the
// connection's coroutine, so a connection waiting for its body holds no thread. A body of known
// length is written to a descriptor as it comes (spoolBody), whatever file that descriptor names.

#include <chrono>
#include <cstdint>
#include <string>

#include "config/u_file.h"
#include "server/u_httplimits.h"

namespace httpconnection
{
    // A spooled request body: a private temporary file, removed with this object.
    class SpoolFile
    {
    public:
        SpoolFile() = default;
        SpoolFile(const SpoolFile &) = delete;
        SpoolFile &operator=(const SpoolFile &) = delete;
        ~SpoolFile();

        // Creates the file (mode 0600) in the temporary folder; false when it cannot.
        bool create();
        const std::string &path() const;
        // The open file while it is written; given up to a new owner with release(), or closed with
        // close() (close(2)'s result: a failure there means a lost body).
        int fd() const;
        int release();
        int close();

    private:
        std::string m_path;
        UniqueFd m_fd;
    };

    // Where a body's average rate is checked: it must reach limits.minBodyRate once the window has
    // passed since its start.
    class BodyClock
    {
    public:
        explicit BodyClock(const THttpLimits &limits);
        void add(std::uint64_t count);
        // The moment the body becomes too slow unless more of it arrives.
        std::chrono::steady_clock::time_point deadline() const;
        bool tooSlow() const;
        // How long the next wait may take: the piece timeout, or less when the rate runs out sooner.
        std::chrono::steady_clock::duration wait(std::chrono::steady_clock::duration piece) const;

    private:
        std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
        std::uint64_t m_rate;
        std::chrono::steady_clock::duration m_window;
        std::uint64_t m_received = 0;
    };
} // namespace httpconnection
