#include "server/u_httpserver.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <list>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <csignal>
#include <malloc.h>
#include <sys/sendfile.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>

#include "config/u_file.h"
#include "config/u_log.h"

#include "server/u_httpconnection.h"
#include "server/u_workpool.h"

using namespace httpconnection;

namespace
{
    constexpr auto AcceptRetryDelay = std::chrono::milliseconds(100);
    constexpr int ServerArenas = 2;                  // malloc arenas of the whole process once a server has started
    constexpr std::size_t ReservedDescriptors = 128; // the program's own files, logs and watches
    constexpr std::size_t DescriptorsPerConnection = 4;
    constexpr std::size_t MinimumTotalCap = 16;
    // How long Stop waits for the connections to end before it lets their loops go.
    constexpr auto StopWait = std::chrono::milliseconds(1500);

    // The answer to a connection beyond a cap: sent without waiting, then the connection closes.
    constexpr std::string_view Busy = "HTTP/1.1 503 Service Unavailable\r\n"
                                      "Content-Type: text/plain; charset=utf-8\r\n"
                                      "Content-Length: 19\r\n"
                                      "Referrer-Policy: no-referrer\r\n"
                                      "Connection: close\r\n\r\n"
                                      "Service Unavailable";

    void refuse(UniqueFd fd)
    {
        ::send(fd.get(), Busy.data(), Busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(fd.get(), SHUT_WR);
        // What the client already sent is dropped, so closing does not reset the answer away.
        std::array<char, 4096> sink;
        for (int i = 0; i < 16 && ::recv(fd.get(), sink.data(), sink.size(), MSG_DONTWAIT) > 0; ++i)
        {
        }
    }
} // namespace

struct THttpServer::Impl
{
    // Settings for the next start.
    Config next;
    std::string chainPem;
    std::string keyPem;

    // The listener: its own io_context and thread.
    std::unique_ptr<net::io_context> listenIoc;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<net::steady_timer> retry;
    std::thread listener;
    std::shared_ptr<const Config> config;
    std::atomic<std::uint16_t> port{0};
    std::atomic<bool> running{false};
    bool armed = false; // a wait for the next connection is pending (the listener's thread only)

    // The event loops: each runs the I/O and timers of its share of the connections on one thread.
    struct Loop
    {
        net::io_context ioc{1};
        net::executor_work_guard<net::io_context::executor_type> guard{ioc.get_executor()};
        std::thread thread;
    };
    std::vector<std::unique_ptr<Loop>> loops;
    std::size_t nextLoop = 0;       // the listener's thread only
    std::unique_ptr<WorkPool> pool; // handlers and the reads of response streams

    // Every connection object alive, for Stop (its own lock; connections end on their loops).
    std::mutex liveLock;
    std::condition_variable liveGone;
    std::set<Connection *> live; // each removes itself as it goes
    bool stopping = false;

    // Open connections by peer address and in all, against the caps of this run (a leaf lock).
    mutable std::mutex countLock;
    std::map<std::string, std::size_t, std::less<>> perAddress;
    std::size_t total = 0;
    std::size_t totalCap = 0;
    std::size_t perAddressCap = 0; // 0: none

    // Kept-alive connections waiting for their next request, oldest first: at a cap they are closed
    // to make room (the listener's thread only; entries that moved on are dropped as met).
    std::list<std::weak_ptr<Connection>> idleConnections;
    std::mutex idleLock; // idle connections are noted from their loops

    void accept();
    void take(int fd, const sockaddr_in &peer);
    bool admit(const std::string &peer);
    bool full(const std::string &peer, bool &addressFull);
    bool evictIdle(const std::string &peer);
    void noteIdle(std::weak_ptr<Connection> connection);
    void release(const std::string &peer);
    void gone(Connection *connection);
    void stopConnections();
};

// Accepts every waiting connection with accept4 (which also gives the peer's address), then waits
// for the listener to become readable again.
void THttpServer::Impl::accept()
{
    armed = true;
    acceptor->async_wait(tcp::acceptor::wait_read,
                         [this](const beast::error_code ec)
                         {
                             armed = false;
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
                                     take(fd, peer);
                                     continue;
                                 }
                                 if (errno == EINTR || errno == ECONNABORTED) continue;
                                 if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                                 // Out of descriptors or a similar passing failure: try again shortly
                                 // instead of spinning.
                                 retry->expires_after(AcceptRetryDelay);
                                 armed = true;
                                 retry->async_wait(
                                     [this](const beast::error_code e)
                                     {
                                         armed = false;
                                         if (!e) accept();
                                     });
                                 return;
                             }
                             accept();
                         });
}

// A new connection: refused beyond a cap, else it begins its life on the next event loop. Nothing
// that goes wrong here may end the listener.
void THttpServer::Impl::take(const int fd, const sockaddr_in &peer)
{
    UniqueFd socket(fd);
    std::array<char, INET_ADDRSTRLEN> text{};
    ::inet_ntop(AF_INET, &peer.sin_addr, text.data(), text.size());
    std::string address(text.data());
    bool counted = false;
    try
    {
        if (!admit(address))
        {
            if (!config->tls) refuse(std::move(socket)); // a TLS client could not read a plain answer
            return;
        }
        counted = true;
        Loop &loop = *loops[nextLoop++ % loops.size()];
        auto connection = std::make_shared<Connection>(
            config, *pool, loop.ioc, socket.get(), address, [this, address] { release(address); },
            [this](Connection *ended) { gone(ended); });
        socket.release(); // the connection owns the socket now
        counted = false;  // and releases its place
        {
            const std::scoped_lock lock{liveLock};
            live.insert(connection.get());
        }
        connection->onIdle([this](std::weak_ptr<Connection> idle) { noteIdle(std::move(idle)); });
        if (config->hook)
        {
            try
            {
                config->hook();
            }
            catch (...)
            {
                // counting is not worth losing the connection for
            }
        }
        connection->start();
    }
    catch (...)
    {
        // The connection (if made) closed its socket on the way out; otherwise it is closed here.
        if (counted) release(address);
        DebugLog("Connection from " + address + " not set up: " + ExceptionText(std::current_exception()));
    }
}

// Whether a new connection from `peer` is beyond a cap, and whether the cap is the address's own.
bool THttpServer::Impl::full(const std::string &peer, bool &addressFull)
{
    const std::scoped_lock lock{countLock};
    const auto found = perAddress.find(peer);
    const std::size_t open = found == perAddress.end() ? 0 : found->second;
    addressFull = perAddressCap > 0 && open >= perAddressCap;
    return addressFull || total >= totalCap;
}

// At a cap, idle kept-alive connections go first: the oldest one (of `peer` when its own cap is the
// one reached) is closed and its place is free at once.
bool THttpServer::Impl::admit(const std::string &peer)
{
    bool addressFull = false;
    if (full(peer, addressFull) && !(evictIdle(addressFull ? peer : std::string()) && !full(peer, addressFull)))
        return false;
    const std::scoped_lock lock{countLock};
    auto found = perAddress.find(peer);
    if (found == perAddress.end())
        perAddress.emplace(peer, 1);
    else
        ++found->second;
    ++total;
    return true;
}

bool THttpServer::Impl::evictIdle(const std::string &peer)
{
    const std::scoped_lock lock{idleLock};
    for (auto it = idleConnections.begin(); it != idleConnections.end();)
    {
        const auto connection = it->lock();
        if (!connection || !connection->idle())
        {
            it = idleConnections.erase(it);
            continue;
        }
        if (!peer.empty() && connection->peer() != peer)
        {
            ++it;
            continue;
        }
        idleConnections.erase(it);
        return connection->evict();
    }
    return false;
}

void THttpServer::Impl::noteIdle(std::weak_ptr<Connection> connection)
{
    const std::scoped_lock lock{idleLock};
    // Entries of connections that are no longer idle are dropped from the front as they come, and
    // all at once when the list outgrows the caps.
    while (!idleConnections.empty())
    {
        const auto first = idleConnections.front().lock();
        if (first && first->idle()) break;
        idleConnections.pop_front();
    }
    if (idleConnections.size() > 2 * totalCap + 16)
        std::erase_if(idleConnections,
                      [](const std::weak_ptr<Connection> &entry)
                      {
                          const auto held = entry.lock();
                          return !held || !held->idle();
                      });
    idleConnections.push_back(std::move(connection));
}

void THttpServer::Impl::release(const std::string &peer)
{
    const std::scoped_lock lock{countLock};
    auto found = perAddress.find(peer);
    if (found != perAddress.end() && --found->second == 0) perAddress.erase(found);
    if (total > 0) --total;
}

void THttpServer::Impl::gone(Connection *connection)
{
    const std::scoped_lock lock{liveLock};
    live.erase(connection);
    if (live.empty()) liveGone.notify_all();
}

// Every connection ends what it waits for and closes on its loop.
void THttpServer::Impl::stopConnections()
{
    const std::scoped_lock lock{liveLock};
    stopping = true;
    // A connection removes itself under this lock as the last step of its destruction, so each one
    // met here is still whole (stop() only sets a flag and posts to its loop).
    for (Connection *connection : live)
        connection->stop();
}

THttpServer::THttpServer()
    : m_impl(std::make_unique<Impl>())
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

void THttpServer::SetAnswerAtOnce(std::function<bool(const TRequest &)> check)
{
    m_impl->next.answerAtOnce = std::move(check);
}

void THttpServer::SetServerName(std::string name)
{
    m_impl->next.serverName = std::move(name);
}

void THttpServer::SetLimits(const Limits &limits)
{
    m_impl->next.limits = limits;
}

void THttpServer::SetConnectionHook(std::function<void()> hook)
{
    m_impl->next.hook = std::move(hook);
}

void THttpServer::SetSessionCheck(std::function<bool(std::int64_t id)> check)
{
    m_impl->next.sessionCheck = std::move(check);
}

void THttpServer::SetBodyTarget(std::function<std::shared_ptr<TBodyTarget>(const TRequest &head)> hook)
{
    m_impl->next.bodyTarget = std::move(hook);
}

void THttpServer::SetSetupProbe(std::function<void()> probe)
{
    m_impl->next.setupProbe = std::move(probe);
}

void THttpServer::SetCertificate(std::string chainPem, std::string keyPem)
{
    m_impl->chainPem = std::move(chainPem);
    m_impl->keyPem = std::move(keyPem);
}

std::size_t THttpServer::TotalCapFor(const std::uint64_t descriptorLimit)
{
    const std::uint64_t usable = descriptorLimit > ReservedDescriptors ? descriptorLimit - ReservedDescriptors : 0;
    return std::max<std::size_t>(MinimumTotalCap, static_cast<std::size_t>(usable / DescriptorsPerConnection));
}

std::size_t THttpServer::PerAddressCapFor(const Limits &limits, const std::size_t totalCap)
{
    if (limits.total != 0) return limits.perAddress;
    // One address may hold at most a quarter of a derived cap, so it can never fill it alone.
    const std::size_t quarter = std::max<std::size_t>(1, totalCap / 4);
    return limits.perAddress == 0 ? quarter : std::min(limits.perAddress, quarter);
}

bool THttpServer::Start(const std::uint16_t port, std::string *error)
{
    if (m_impl->running) return true;
    // A peer that closes during sendfile would raise SIGPIPE and end the process.
    static std::once_flag ignorePipe;
    std::call_once(ignorePipe, [] { std::signal(SIGPIPE, SIG_IGN); });
    // The server's threads (the listener, the loops, the pool) share a few malloc arenas instead of
    // one each: memory freed by one thread serves the others, so many connections at once leave
    // fewer partly used arenas behind (the environment's MALLOC_ARENA_MAX still decides when set).
    static std::once_flag fewArenas;
    std::call_once(fewArenas,
                   []
                   {
                       if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, ServerArenas);
                   });

    auto &d = *m_impl;
    d.next.tls.reset();
    if (!d.chainPem.empty() || !d.keyPem.empty())
    {
        std::string reason;
        d.next.tls = makeTlsContext(d.chainPem, d.keyPem, reason);
        if (!d.next.tls)
        {
            if (error) *error = "HTTPS certificate could not be used: " + reason;
            return false;
        }
    }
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
        d.next.tls.reset();
        return false;
    }
    d.port = d.acceptor->local_endpoint(ec).port();
    d.config = std::make_shared<const Config>(d.next);
    d.next.tls.reset(); // the run's connections hold the context through its configuration
    {
        const std::scoped_lock lock{d.countLock};
        d.totalCap = d.config->limits.total;
        rlimit limit{};
        if (d.totalCap == 0)
            d.totalCap = TotalCapFor(::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                                         ? static_cast<std::uint64_t>(limit.rlim_cur)
                                         : 1024u * 1024u);
        d.perAddressCap = PerAddressCapFor(d.config->limits, d.totalCap);
    }
    // The loops and the pool; the pool makes its threads as work comes.
    const std::size_t loops = std::max<std::size_t>(d.config->limits.eventLoops, 1);
    const std::size_t threads = std::max<std::size_t>(d.config->limits.workThreads, 2);
    d.pool = std::make_unique<WorkPool>(threads, threads - threads / 4, d.config->setupProbe);
    for (std::size_t i = 0; i < loops; ++i)
    {
        auto &loop = *d.loops.emplace_back(std::make_unique<Impl::Loop>());
        loop.thread = std::thread(
            [&loop]
            {
                // Nothing that escapes a handler may end the loop: it is logged and the loop runs on.
                for (;;)
                {
                    try
                    {
                        loop.ioc.run();
                        return;
                    }
                    catch (...)
                    {
                        DebugLog("Event loop: " + ExceptionText(std::current_exception()));
                    }
                }
            });
    }
    d.accept();
    d.listener = std::thread(
        [&d]
        {
            // Nothing that escapes a handler may end the listener: it is logged, accepting is taken
            // up again if the failure broke it off, and the loop runs on.
            for (;;)
            {
                try
                {
                    d.listenIoc->run();
                    return;
                }
                catch (...)
                {
                    DebugLog("Listener: " + ExceptionText(std::current_exception()));
                }
                try
                {
                    if (!d.armed && d.acceptor->is_open()) d.accept();
                }
                catch (...)
                {
                    return; // cannot even wait for connections: the listener ends, the program stays
                }
            }
        });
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
    d.stopConnections();
    // Jobs not begun end at once (their connections close); running handlers are waited for. Then
    // the connections are given a short while to close on their loops.
    d.pool->stop();
    {
        std::unique_lock lock{d.liveLock};
        d.liveGone.wait_for(lock, StopWait, [&d] { return d.live.empty(); });
    }
    for (auto &loop : d.loops)
    {
        loop->guard.reset();
        loop->ioc.stop();
        loop->thread.join();
    }
    // A connection that has not ended by now goes with its loop's io_context.
    d.loops.clear();
    d.pool.reset();
    {
        const std::scoped_lock lock{d.liveLock};
        d.live.clear();
        d.stopping = false;
    }
    {
        const std::scoped_lock lock{d.idleLock};
        d.idleConnections.clear();
    }
    d.retry.reset();
    d.acceptor.reset();
    d.listenIoc.reset();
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

bool THttpServer::Secure() const
{
    return m_impl->running && m_impl->config && m_impl->config->tls != nullptr;
}

std::size_t THttpServer::ConnectionCount() const
{
    const std::scoped_lock lock{m_impl->countLock};
    return m_impl->total;
}

std::size_t THttpServer::ThreadCount() const
{
    return m_impl->pool ? m_impl->pool->threads() : 0;
}
