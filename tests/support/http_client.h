#pragma once
// The client rung: a raw HTTP client on 127.0.0.1 that sends bytes exactly as given and reads the
// answer (every wait bounded by socket timeouts), the parsing of an answer, one whole exchange, the
// requests a browser sends, and a free port for a server to listen on.

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// Bytes a reader took beyond what it needed (the start of a next answer): a client hands them out
// again before reading more.
class PutBack
{
public:
    void put(std::string bytes) { m_bytes = std::move(bytes) + m_bytes; }
    bool empty() const { return m_bytes.empty(); }
    std::string take(const std::size_t count)
    {
        std::string data = m_bytes.substr(0, count);
        m_bytes.erase(0, data.size());
        return data;
    }

private:
    std::string m_bytes;
};

class Client
{
public:
    explicit Client(const std::uint16_t port, const std::chrono::seconds timeout = std::chrono::seconds(10))
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{static_cast<time_t>(timeout.count()), 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(m_fd); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool connected() const { return m_connected; }

    bool send(std::string_view data)
    {
        while (!data.empty())
        {
            const ssize_t n = ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Ends the sending side: the server reads the end of the stream.
    void shutdownSend() { ::shutdown(m_fd, SHUT_WR); }

    // Up to `count` bytes as they arrive (first those put back); empty at the end, on a timeout or an
    // error.
    std::string readSome(const std::size_t count = 65536)
    {
        if (!m_unread.empty()) return m_unread.take(count);
        std::string data(count, '\0');
        const ssize_t n = ::recv(m_fd, data.data(), data.size(), 0);
        data.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return data;
    }

    // Everything until the server closes (or a receive times out).
    std::string readAll()
    {
        std::string all;
        for (std::string piece = readSome(); !piece.empty(); piece = readSome())
            all += piece;
        return all;
    }

    // Whether the server has closed the connection within `wait` (data that still arrives is dropped).
    bool closedWithin(const std::chrono::milliseconds wait)
    {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;)
        {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char sink[65536];
            if (::recv(m_fd, sink, sizeof sink, 0) <= 0) return true;
        }
    }

    // Bytes read beyond what the reader needed (the start of a next answer), read again first.
    void unread(std::string bytes) { m_unread.put(std::move(bytes)); }

private:
    int m_fd = -1;
    bool m_connected = false;
    PutBack m_unread;
};

// One parsed answer. Header names are lower-cased; `raw` keeps the bytes as received.
struct Response
{
    int status = 0;
    std::multimap<std::string, std::string> headers;
    std::string body;
    std::string raw;

    bool has(const std::string &name) const { return headers.count(name) > 0; }
    std::string header(const std::string &name) const
    {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

inline Response ParseResponse(const std::string &raw)
{
    Response r;
    r.raw = raw;
    const auto end = raw.find("\r\n\r\n");
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return r;
    r.status = std::atoi(raw.c_str() + 9);
    std::size_t pos = raw.find("\r\n") + 2;
    while (pos < end)
    {
        const auto lineEnd = raw.find("\r\n", pos);
        const std::string line = raw.substr(pos, lineEnd - pos);
        const auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (char &c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        r.headers.emplace(name, value);
        pos = lineEnd + 2;
    }
    r.body = raw.substr(end + 4);
    return r;
}

// The bytes of one whole answer read from `client` (a Client or a TlsClient): its head, then the
// body its Content-Length announces (none after HEAD and for 1xx, 204 and 304); without a length,
// everything until the server closes. An interim 1xx answer is followed by the final one. The
// connection may stay open afterwards (the server keeps it for a next request).
template <class AnyClient> std::string ReadAnswer(AnyClient &client, const bool headOnly = false)
{
    std::string all;
    std::size_t from = 0; // where the answer being read begins
    for (;;)
    {
        std::size_t end = std::string::npos;
        while ((end = all.find("\r\n\r\n", from)) == std::string::npos)
        {
            const std::string piece = client.readSome();
            if (piece.empty()) return all;
            all += piece;
        }
        const Response head = ParseResponse(all.substr(from, end + 4 - from));
        if (head.status >= 100 && head.status < 200)
        {
            from = end + 4;
            continue;
        }
        const bool bodiless = headOnly || head.status == 204 || head.status == 304;
        if (!bodiless && !head.has("content-length"))
        {
            for (std::string piece = client.readSome(); !piece.empty(); piece = client.readSome())
                all += piece;
            return all;
        }
        const std::size_t length = bodiless ? 0 : std::stoull(head.header("content-length"));
        while (all.size() < end + 4 + length)
        {
            const std::string piece = client.readSome();
            if (piece.empty()) break;
            all += piece;
        }
        // A next answer may have come in the same piece: it stays for the next read.
        if (all.size() > end + 4 + length)
        {
            client.unread(all.substr(end + 4 + length));
            all.resize(end + 4 + length);
        }
        return all;
    }
}

// Sends one request on a new connection and reads its whole answer (each receive waits at most
// `timeout`); then it ends its side and waits
// (bounded) until the server closes, so the server is done with the request (its statistics, log
// lines and streams) when this returns.
inline Response Exchange(const std::uint16_t port, const std::string_view request,
                         const std::chrono::seconds timeout = std::chrono::seconds(10))
{
    Client client(port, timeout);
    client.send(request);
    const std::string answer = ReadAnswer(client, request.starts_with("HEAD "));
    client.shutdownSend();
    client.readAll();
    return ParseResponse(answer);
}

// A free TCP port on 127.0.0.1 at this moment, taken from below the range the kernel hands out to
// outgoing connections (32768 and up), so that no client elsewhere on the machine takes it before the
// caller binds it; the kernel's own pick only when none of a few random tries is free.
inline std::uint16_t FreePort()
{
    const auto tryBind = [](const std::uint16_t port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        std::uint16_t bound = 0;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
        {
            socklen_t length = sizeof address;
            if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
                bound = ntohs(address.sin_port);
        }
        if (fd >= 0) ::close(fd);
        return bound;
    };
    static std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> below(20000, 32000);
    for (int attempt = 0; attempt < 50; ++attempt)
        if (const std::uint16_t port = tryBind(static_cast<std::uint16_t>(below(random)))) return port;
    return tryBind(0);
}

// A GET of `target` with "Host: 127.0.0.1" and the `extraHeaders` ("Name: value\r\n" lines).
inline std::string GetRequest(const std::string &target, const std::string &extraHeaders = "")
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n";
}

// A POST of the urlencoded `form` to `target`, as a browser sends a form.
inline std::string FormRequest(const std::string &target, const std::string &form)
{
    return "POST " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(form.size()) + "\r\n\r\n" + form;
}

// A POST of one file `fileName` holding `data` to `target`, as the upload form sends it.
inline std::string UploadRequest(const std::string &target, const std::string &fileName, const std::string &data)
{
    const std::string boundary = "----qfboundary";
    const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"filename\"; filename=\"" +
                             fileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" +
                             boundary + "--\r\n";
    return "POST " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" + boundary +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Opens `count` connections at once, sends `request` on each (a request that closes the connection,
// "Connection: close") and reads every answer until the server closes, all on this one thread, within
// `limit` in all. `tick` runs about every 50 ms meanwhile. The answer of a connection that failed or
// did not end in time is what arrived until then.
inline std::vector<std::string> ExchangeMany(const std::uint16_t port, const std::string_view request,
                                             const std::size_t count, const std::chrono::seconds limit,
                                             const std::function<void()> &tick = {})
{
    std::vector<std::string> answers(count);
    std::vector<pollfd> open;
    std::vector<std::size_t> owner;
    for (std::size_t i = 0; i < count; ++i)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0) continue;
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        {
            ::close(fd);
            continue;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        open.push_back({fd, POLLIN, 0});
        owner.push_back(i);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto nextTick = std::chrono::steady_clock::now();
    std::vector<char> piece(65536);
    while (!open.empty() && std::chrono::steady_clock::now() < deadline)
    {
        if (tick && std::chrono::steady_clock::now() >= nextTick)
        {
            tick();
            nextTick = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        }
        if (::poll(open.data(), open.size(), 50) <= 0) continue;
        for (std::size_t k = 0; k < open.size();)
        {
            bool ended = false;
            if (open[k].revents != 0)
            {
                const ssize_t n = ::recv(open[k].fd, piece.data(), piece.size(), 0);
                if (n > 0)
                    answers[owner[k]].append(piece.data(), static_cast<std::size_t>(n));
                else
                    ended = n == 0 || (errno != EAGAIN && errno != EINTR);
            }
            if (!ended)
            {
                ++k;
                continue;
            }
            ::close(open[k].fd);
            open[k] = open.back();
            open.pop_back();
            owner[k] = owner.back();
            owner.pop_back();
        }
    }
    for (const pollfd &p : open)
        ::close(p.fd);
    return answers;
}

// The threads of this process right now.
inline std::size_t ProcessThreads()
{
    std::size_t count = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec))
        ++count;
    return count;
}
