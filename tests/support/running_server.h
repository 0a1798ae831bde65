#pragma once
// The third rung: a THttpServer on a free port with the test's handler, reached by the tests'
// clients on 127.0.0.1 only. It stands on a LoadedCore (loaded_core.h) when the handler reaches the
// program's tables, and is stopped when the test ends, whether it passed or not.

#include <cstdint>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "server/u_httpserver.h"

class RunningServer
{
public:
    RunningServer() = default;
    ~RunningServer() { m_server.Stop(); }
    RunningServer(const RunningServer &) = delete;
    RunningServer &operator=(const RunningServer &) = delete;

    // Starts serving with `handler`; a failure to start fails the test. Call it through
    // ASSERT_NO_FATAL_FAILURE.
    void start(TRequestHandler handler, const THttpServer::Limits &limits = {})
    {
        m_server.SetServerName("TestServer/1");
        m_server.SetHandler(std::move(handler));
        m_server.SetLimits(limits);
        std::string error;
        ASSERT_TRUE(m_server.Start(0, &error)) << error;
        ASSERT_NE(m_server.Port(), 0);
    }
    std::uint16_t port() const { return m_server.Port(); }
    THttpServer &server() { return m_server; }

private:
    THttpServer m_server;
};
