/*
 * Lets a test script the answers of an update server and then check what a client asked of it. The
 * constructor opens the listener and starts the thread, so clients can connect as soon as it
 * returns. That thread accepts a connection, reads the request, looks up the reply by command and
 * argument, sends it and moves on to the next. The test thread shares the script, the request log
 * and the counters with it under one mutex, so replies can be changed while the server runs. A
 * pipe wakes the thread out of its blocking waits when the object is destroyed.
 */
#pragma once
// A scriptable update server on 127.0.0.1 (an ephemeral port) for tests. It serves one connection at
// a time on its own thread: reads the three request lines, answers from its script, closes. An
// unscripted request is answered "FNF", a wrong header "HDR".

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

class FakeUpdateServer
{
public:
    struct Reply
    {
        std::string bytes;   // sent as they stand, then the connection closes
        int delayMs = 0;     // wait this long before answering
        bool silent = false; // send nothing and keep the connection until the client closes it
    };
    struct Request
    {
        std::string header, command, argument;
    };

    FakeUpdateServer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zero-initialised, so sin_port is 0 and the kernel picks a free port; getsockname below
        // reads back which one.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 16) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
            ::pipe2(m_wake, O_CLOEXEC) != 0)
            throw std::runtime_error("fake update server: cannot listen");
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~FakeUpdateServer()
    {
        const char byte = 1;
        // The byte is never read, so the pipe stays readable and each later wait() also returns
        // false, however deep in handle() the thread is.
        [[maybe_unused]] const auto written = ::write(m_wake[1], &byte, 1);
        // The join comes before the closes because the thread still polls these descriptors.
        m_thread.join();
        ::close(m_listener);
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }
    FakeUpdateServer(const FakeUpdateServer &) = delete;
    FakeUpdateServer &operator=(const FakeUpdateServer &) = delete;

    std::uint16_t port() const { return m_port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

    // Script.
    void reply(const std::string &command, const std::string &argument, Reply reply)
    {
        std::lock_guard lock(m_mutex);
        // The key is command, space, argument, as in "GETFILE a.exe"; handle() builds it the same
        // way. Scripting the same pair again replaces the earlier reply.
        m_script[command + " " + argument] = std::move(reply);
    }
    void status(const std::string &command, const std::string &argument, const std::string &status)
    {
        reply(command, argument, {status + "\r\n"});
    }
    void build(std::int32_t build, const std::string &file = "QuillfenInstall.exe")
    {
        reply("GETBUILD", file, {"YES\r\n" + std::to_string(build) + "\r\n"});
    }
    void file(const std::string &name, const std::string &data)
    {
        // The size line counts bytes and no line end follows the data: "abc" goes out as
        // "YES\r\n3\r\nabc".
        reply("GETFILE", name, {"YES\r\n" + std::to_string(data.size()) + "\r\n" + data});
    }
    void remove(const std::string &command, const std::string &argument)
    {
        std::lock_guard lock(m_mutex);
        m_script.erase(command + " " + argument);
    }
    // Every connection accepted from now on gets no answer at all.
    void silence()
    {
        std::lock_guard lock(m_mutex);
        m_silent = true;
    }

    // What happened.
    std::vector<Request> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    int count(const std::string &command) const
    {
        int n = 0;
        // Takes no lock here, since requests() locks the non-recursive mutex itself; the loop runs
        // over its copy.
        for (const Request &r : requests())
            n += r.command == command;
        return n;
    }
    int connections() const
    {
        std::lock_guard lock(m_mutex);
        return m_connections;
    }

private:
    // Waits for `fd` to become readable; false when the server is stopping.
    bool wait(int fd) const
    {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0)
        {
        }
        // Stopping wins even if `fd` is readable too. A hang-up on `fd` also returns true, and the
        // read that follows then reports it.
        return (fds[1].revents & POLLIN) == 0;
    }

    void serve()
    {
        while (wait(m_listener))
        {
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            handle(client);
            ::close(client);
        }
    }

    void handle(int client)
    {
        bool silent;
        {
            std::lock_guard lock(m_mutex);
            ++m_connections;
            // Sampled once per connection, so silence() leaves one already being handled
            // unaffected.
            silent = m_silent;
        }
        std::vector<std::string> lines;
        std::string buffer;
        while (!silent && lines.size() < 3)
        {
            // Use up complete lines before reading more: one read may bring several lines or only
            // part of one.
            if (const auto end = buffer.find('\n'); end != std::string::npos)
            {
                std::string line = buffer.substr(0, end);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                lines.push_back(line);
                buffer.erase(0, end + 1);
                continue;
            }
            char chunk[1024];
            if (!wait(client)) return;
            const ssize_t n = ::read(client, chunk, sizeof chunk);
            if (n <= 0) return; // closed without a request (the client's reachability check)
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        Reply answer;
        if (!silent)
        {
            std::lock_guard lock(m_mutex);
            // Logged before the header is checked, so requests answered "HDR" are included, while
            // connections closed early show up only in connections().
            m_requests.push_back({lines[0], lines[1], lines[2]});
            const auto found = m_script.find(lines[1] + " " + lines[2]);
            answer = lines[0] != "QuillfenUpdate" ? Reply{"HDR\r\n"}
                     : found == m_script.end()    ? Reply{"FNF\r\n"}
                                                  : found->second;
        }
        // Sleeps on a copy of the reply with the mutex released, so the test can go on using the
        // server. The destructor's join waits out the delay.
        if (answer.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
        if (silent || answer.silent)
        {
            char chunk[1024];
            while (wait(client) && ::read(client, chunk, sizeof chunk) > 0)
            {
            }
            return;
        }
        for (std::size_t sent = 0; sent < answer.bytes.size();)
        {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished
            // client into an error return instead of a SIGPIPE that would end the test process.
            const ssize_t n = ::send(client, answer.bytes.data() + sent, answer.bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(client, SHUT_WR);
        // Let the client read everything before the socket goes (closing with unread request bytes
        // would reset the connection).
        char chunk[1024];
        while (wait(client) && ::read(client, chunk, sizeof chunk) > 0)
        {
        }
    }

    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    std::uint16_t m_port = 0;
    // Guards the script, the request log, the connection count and the silent flag. The
    // descriptors and the port are set before the thread starts and are read without it.
    mutable std::mutex m_mutex;
    std::map<std::string, Reply> m_script;
    std::vector<Request> m_requests;
    int m_connections = 0;
    bool m_silent = false;
    std::thread m_thread;
};
