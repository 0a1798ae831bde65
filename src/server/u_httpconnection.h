#pragma once
// One connection of the HTTP server: it reads the request head and body (a form into memory, anything
// else spooled to a temporary file), calls the handler and writes the reply, every wait bounded by
// the server's limits. Only the server's own units include this header (it brings Boost.Beast).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/u_request.h"
#include "server/u_httpserver.h"

namespace httpconnection
{
    namespace beast = boost::beast;
    namespace http = beast::http;
    namespace net = boost::asio;
    using tcp = net::ip::tcp;

    // What every connection of one server run shares.
    struct TConfig
    {
        TRequestHandler handler;
        std::function<void()> hook;
        std::string serverName;
        THttpServer::TLimits limits;
    };

    class TSpoolFile;

    // One accepted connection. The listener accepts the socket; the worker thread that serves it
    // adopts it onto the worker's own io_context, which serves one connection after another, so a
    // connection costs no event loop of its own.
    class Connection
    {
    public:
        Connection(std::shared_ptr<const TConfig> config, const int fd, std::string peer)
            : m_config(std::move(config))
            , m_fd(fd)
            , m_peer(std::move(peer))
        {
        }
        ~Connection()
        {
            if (m_fd >= 0) ::close(m_fd); // never served (the server stopped or had no thread for it)
        }
        Connection(const Connection &) = delete;
        Connection &operator=(const Connection &) = delete;

        // Called with the pool's lock held, by the worker that takes the connection.
        void attach(net::io_context &ioc) { m_ioc = &ioc; }
        // Serves the request on the attached io_context; the socket is closed when this returns.
        void serve();
        // From any thread, with the pool's lock held: ends whatever the connection waits for and
        // makes every later wait fail.
        void stop()
        {
            m_stopping = true;
            if (m_ioc) m_ioc->stop();
        }

    private:
        template <class Start> beast::error_code run(Start &&start, std::chrono::steady_clock::duration limit);
        void serveRequest();
        bool readRequest(http::request_parser<http::empty_body> &head, beast::flat_buffer &buffer, TSpoolFile &spool,
                         TRequest &request);
        bool answerContinue(const http::request_parser<http::empty_body> &head);
        bool readForm(http::request_parser<http::empty_body> &head, beast::flat_buffer &buffer, TRequest &request);
        bool readSpooled(http::request_parser<http::empty_body> &head, beast::flat_buffer &buffer, TSpoolFile &spool,
                         TRequest &request);
        bool readBody(auto &parser, beast::flat_buffer &buffer);
        bool spoolBody(beast::flat_buffer &buffer, std::uint64_t length, int fd);
        bool spoolEarlyBytes(beast::flat_buffer &buffer, std::uint64_t &length, int fd);
        bool waitForBody(std::uint64_t length);
        void writeStoreFailure();
        void writeError(const beast::error_code &ec);
        void writeReply(TReply &reply, bool headOnly);
        template <class Body> void setHeaders(http::response<Body> &res, const TReply &reply) const;
        template <class Body> bool writeMessage(http::response<Body> &res);
        void writeStream(http::response<http::buffer_body> &res, TBodyStream &stream);
        void sendFile(TBodyStream &stream, std::int64_t size);
        void pause(std::chrono::milliseconds time);
        void close();

        std::shared_ptr<const TConfig> m_config;
        int m_fd = -1; // the accepted descriptor until serve() adopts it
        std::string m_peer;
        net::io_context *m_ioc = nullptr;    // the serving worker's
        std::optional<tcp::socket> m_socket; // exists only while serve() runs
        std::atomic<bool> m_stopping{false};
        bool m_requestWhole = false; // the request was read to its end
    };
} // namespace httpconnection
