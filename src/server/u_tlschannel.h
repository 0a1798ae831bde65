#pragma once
// What a connection of the HTTP server reads and writes: its TCP socket, and TLS on top of it once
// started. Also the TLS context of one server run. Only the server's own units include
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

    using TlsStream = beast::ssl_stream<tcp::socket &>;

    // What a connection reads and writes: the socket itself, or TLS over it once started.
    class Channel
    {
    public:
        using executor_type = net::any_io_executor;

        explicit Channel(tcp::socket &socket);
        ~Channel();
        // Starts TLS over the socket; its state lives here until the connection ends.
        TlsStream &startTls(net::ssl::context &context);
        TlsStream *tls();

        executor_type get_executor();
        // Both return what the completion token makes (nothing for a plain handler).
        template <class Buffers, class Token> auto async_read_some(const Buffers &buffers, Token &&token)
        {
            if (m_tls) return m_tls->async_read_some(buffers, std::forward<Token>(token));
            return m_socket.async_read_some(buffers, std::forward<Token>(token));
        }
        template <class Buffers, class Token> auto async_write_some(const Buffers &buffers, Token &&token)
        {
            if (m_tls) return m_tls->async_write_some(buffers, std::forward<Token>(token));
            return m_socket.async_write_some(buffers, std::forward<Token>(token));
        }

    private:
        tcp::socket &m_socket;
        std::unique_ptr<TlsStream> m_tls;
    };
} // namespace httpconnection
