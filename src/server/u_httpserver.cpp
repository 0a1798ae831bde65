#include "server/u_httpserver.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <csignal>
#include <sys/sendfile.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>

#include "config/u_file.h"

#include "server/u_httpconnection.h"

using namespace httpconnection;

namespace
{
    // Threads kept idle for the next connections; more than this end after their connection.
    constexpr std::size_t MaxIdleThreads = 16;
    constexpr auto AcceptRetryDelay = std::chrono::milliseconds(100);
} // namespace

struct THttpServer::TImpl
{
    // Settings for the next start.
    TConfig next;

    // The listener: its own io_context and thread.
    std::unique_ptr<net::io_context> listenIoc;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<net::steady_timer> retry;
    std::thread listener;
    std::shared_ptr<const TConfig> config;
    std::atomic<std::uint16_t> port{0};
    std::atomic<bool> running{false};

    // The connection threads: a pool that grows as connections arrive, so no connection ever waits
    // for another; idle threads beyond MaxIdleThreads end.
    struct TWorker
    {
        std::thread thread;
        bool done = false;
        net::io_context ioc{1}; // serves this thread's connections, one after another
    };
    mutable std::mutex poolLock; // guards everything below
    std::condition_variable wake;
    std::deque<std::shared_ptr<Connection>> queue;
    std::list<std::shared_ptr<Connection>> active; // accepted and not yet finished
    std::list<TWorker> workers;
    std::size_t idle = 0;
    bool stopping = false;

    void accept();
    void submit(std::shared_ptr<Connection> connection);
    void work(TWorker *self);
    void reapLocked();
};

// Accepts every waiting connection with accept4 (which also gives the peer's address), then waits
// for the listener to become readable again.
void THttpServer::TImpl::accept()
{
    acceptor->async_wait(tcp::acceptor::wait_read,
                         [this](const beast::error_code ec)
                         {
                             if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
                             for (;;)
                             {
                                 sockaddr_in peer{};
                                 socklen_t length = sizeof peer;
                                 const int fd =
                                     ::accept4(acceptor->native_handle(), reinterpret_cast<sockaddr *>(&peer), &length,
                                               SOCK_CLOEXEC | SOCK_NONBLOCK);
                                 if (fd >= 0)
                                 {
                                     std::array<char, INET_ADDRSTRLEN> text{};
                                     ::inet_ntop(AF_INET, &peer.sin_addr, text.data(), text.size());
                                     submit(std::make_shared<Connection>(config, fd, std::string(text.data())));
                                     continue;
                                 }
                                 if (errno == EINTR || errno == ECONNABORTED) continue;
                                 if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                                 // Out of descriptors or a similar passing failure: try again shortly
                                 // instead of spinning.
                                 retry->expires_after(AcceptRetryDelay);
                                 retry->async_wait(
                                     [this](const beast::error_code e)
                                     {
                                         if (!e) accept();
                                     });
                                 return;
                             }
                             accept();
                         });
}

void THttpServer::TImpl::reapLocked()
{
    for (auto it = workers.begin(); it != workers.end();)
    {
        if (!it->done)
        {
            ++it;
            continue;
        }
        it->thread.join(); // it has set `done` under the lock and only returns now
        it = workers.erase(it);
    }
}

void THttpServer::TImpl::submit(std::shared_ptr<Connection> connection)
{
    const std::scoped_lock lock{poolLock};
    reapLocked();
    active.push_back(connection);
    queue.push_back(connection);
    if (idle >= queue.size())
    {
        wake.notify_one();
        return;
    }
    try
    {
        TWorker &worker = workers.emplace_back();
        worker.thread = std::thread([this, &worker] { work(&worker); });
    }
    catch (const std::exception &)
    {
        // No thread to be had: the connection is dropped (its socket closes with it).
        workers.pop_back();
        queue.pop_back();
        active.pop_back();
    }
}

void THttpServer::TImpl::work(TWorker *self)
{
    std::unique_lock lock{poolLock};
    for (;;)
    {
        ++idle;
        wake.wait(lock, [this] { return !queue.empty() || stopping; });
        --idle;
        if (queue.empty()) break; // stopping
        std::shared_ptr<Connection> connection = std::move(queue.front());
        queue.pop_front();
        connection->attach(self->ioc);
        lock.unlock();
        connection->serve();
        lock.lock();
        active.remove(connection);
        connection.reset();
        if (idle >= MaxIdleThreads) break;
    }
    self->done = true;
}

THttpServer::THttpServer()
    : m_impl(std::make_unique<TImpl>())
{
}

THttpServer::~THttpServer()
{
    Stop();
}

void THttpServer::SetHandler(TRequestHandler handler)
{
    m_impl->next.handler = std::move(handler);
}

void THttpServer::SetServerName(std::string name)
{
    m_impl->next.serverName = std::move(name);
}

void THttpServer::SetLimits(const TLimits &limits)
{
    m_impl->next.limits = limits;
}

void THttpServer::SetConnectionHook(std::function<void()> hook)
{
    m_impl->next.hook = std::move(hook);
}

bool THttpServer::Start(const std::uint16_t port, std::string *error)
{
    if (m_impl->running) return true;
    // A peer that closes during sendfile would raise SIGPIPE and end the process.
    static std::once_flag ignorePipe;
    std::call_once(ignorePipe, [] { std::signal(SIGPIPE, SIG_IGN); });

    auto &d = *m_impl;
    d.listenIoc = std::make_unique<net::io_context>(1);
    d.acceptor = std::make_unique<tcp::acceptor>(*d.listenIoc);
    d.retry = std::make_unique<net::steady_timer>(*d.listenIoc);
    beast::error_code ec;
    const tcp::endpoint endpoint{net::ip::address_v4::any(), port};
    d.acceptor->open(endpoint.protocol(), ec);
    if (!ec) d.acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) d.acceptor->bind(endpoint, ec);
    if (!ec) d.acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (!ec) d.acceptor->native_non_blocking(true, ec); // accept4 returns at once when nobody waits
    if (ec)
    {
        if (error) *error = ec.message();
        d.retry.reset();
        d.acceptor.reset();
        d.listenIoc.reset();
        return false;
    }
    d.port = d.acceptor->local_endpoint(ec).port();
    d.config = std::make_shared<const TConfig>(d.next);
    d.accept();
    d.listener = std::thread([&d] { d.listenIoc->run(); });
    d.running = true;
    return true;
}

void THttpServer::Stop()
{
    auto &d = *m_impl;
    if (!d.running) return;
    d.listenIoc->stop();
    d.listener.join();
    beast::error_code ignored;
    d.acceptor->close(ignored);
    d.retry.reset();
    d.acceptor.reset();
    d.listenIoc.reset();
    {
        const std::scoped_lock lock{d.poolLock};
        d.stopping = true;
        for (const auto &connection : d.active)
            connection->stop();
    }
    d.wake.notify_all();
    // No worker ends or starts while this runs: the listener is gone and `stopping` holds them.
    for (auto &worker : d.workers)
        worker.thread.join();
    {
        const std::scoped_lock lock{d.poolLock};
        d.workers.clear();
        d.queue.clear();
        d.active.clear();
        d.idle = 0;
        d.stopping = false;
    }
    d.config.reset();
    d.port = 0;
    d.running = false;
}

bool THttpServer::Running() const
{
    return m_impl->running;
}

std::uint16_t THttpServer::Port() const
{
    return m_impl->port;
}

std::size_t THttpServer::ThreadCount() const
{
    const std::scoped_lock lock{m_impl->poolLock};
    std::size_t count = 0;
    for (const auto &worker : m_impl->workers)
        count += worker.done ? 0 : 1;
    return count;
}
