#pragma once
// What a connection of the HTTP server reads and writes: its TCP socket, which moves between the
// listener's and a worker's io_context by its descriptor, and TLS on top of it once started (the TLS
// state moves with it). Also the TLS context of one server run. Only the server's own units include
// this header (it brings Asio's TLS).

#include <memory>
#include <optional>
#include <string>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

namespace httpconnection
{
    namespace beast = boost::beast;
    namespace net = boost::asio;
    using tcp = net::ip::tcp;

    // The TLS context of one server run: the certificate chain and key (PEM), TLS 1.2 and 1.3 only,
    // ECDHE with AEAD ciphers for 1.2 (OpenSSL's own set for 1.3), session tickets, no compression or
    // renegotiation, ALPN "http/1.1". Null with a reason when the pair cannot be used.
    std::shared_ptr<net::ssl::context> makeTlsContext(const std::string &chainPem, const std::string &keyPem,
                                                      std::string &reason);

    // The TCP socket of a connection. It moves from the listener's io_context to a worker's by its
    // descriptor; TLS sits on top of it (as its next layer) and keeps its whole state while it moves.
    class SocketSlot
    {
    public:
        using executor_type = net::any_io_executor;
        using lowest_layer_type = SocketSlot;

        explicit SocketSlot(int fd);
        ~SocketSlot();
        SocketSlot(const SocketSlot &) = delete;
        SocketSlot &operator=(const SocketSlot &) = delete;

        // Puts the descriptor on `ioc`; false (and closed) when that fails.
        bool attach(net::io_context &ioc, beast::error_code &ec);
        // Takes the descriptor off its io_context (pending waits end); false when the socket is closed.
        bool detach();
        bool attached() const;
        bool held() const;
        tcp::socket &socket();
        // Closes the socket and lets go of its io_context.
        void close();

        executor_type get_executor();
        lowest_layer_type &lowest_layer() { return *this; }
        const lowest_layer_type &lowest_layer() const { return *this; }
        template <class Buffers, class Handler> void async_read_some(const Buffers &buffers, Handler &&handler)
        {
            m_socket->async_read_some(buffers, std::forward<Handler>(handler));
        }
        template <class Buffers, class Handler> void async_write_some(const Buffers &buffers, Handler &&handler)
        {
            m_socket->async_write_some(buffers, std::forward<Handler>(handler));
        }

    private:
        std::optional<tcp::socket> m_socket;
        int m_fd = -1; // the descriptor while no io_context holds it
    };

    using TlsStream = beast::ssl_stream<SocketSlot &>;

    // What a connection reads and writes: the socket itself, or TLS over it once started.
    class Channel
    {
    public:
        using executor_type = net::any_io_executor;

        explicit Channel(SocketSlot &slot);
        ~Channel();
        // Starts TLS over the slot; its state lives here until the connection ends.
        TlsStream &startTls(net::ssl::context &context);
        TlsStream *tls();

        executor_type get_executor();
        template <class Buffers, class Handler> void async_read_some(const Buffers &buffers, Handler &&handler)
        {
            if (m_tls)
                m_tls->async_read_some(buffers, std::forward<Handler>(handler));
            else
                m_slot.async_read_some(buffers, std::forward<Handler>(handler));
        }
        template <class Buffers, class Handler> void async_write_some(const Buffers &buffers, Handler &&handler)
        {
            if (m_tls)
                m_tls->async_write_some(buffers, std::forward<Handler>(handler));
            else
                m_slot.async_write_some(buffers, std::forward<Handler>(handler));
        }

    private:
        SocketSlot &m_slot;
        std::unique_ptr<TlsStream> m_tls;
    };
} // namespace httpconnection
