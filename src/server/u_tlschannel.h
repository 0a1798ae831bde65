#pragma once
// What a connection of the HTTP server reads and writes: its TCP socket, and TLS on top of it once
// started. Also the TLS context of one server run. Only the server's own units include
// this header (it brings Asio's TLS).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/any_completion_handler.hpp>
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

    // What a connection reads and writes: the socket itself, or TLS over it once started. Its reads
    // and writes reach the socket or TLS through one non-template function each, so every protocol
    // step above (head, body, answer) is compiled once, not once for each of the two streams.
    class Channel
    {
    public:
        using executor_type = net::any_io_executor;
        using Handler = net::any_completion_handler<void(beast::error_code, std::size_t)>;

        explicit Channel(tcp::socket &socket);
        ~Channel();
        // Starts TLS over the socket; its state lives here until the connection ends.
        TlsStream &startTls(net::ssl::context &context);
        TlsStream *tls();

        executor_type get_executor();
        // A read fills (part of) the first non-empty buffer it is given, a write sends (part of) all
        // of them, as any read_some and write_some may; one read and one write at a time. Both return
        // what the completion token makes (nothing for a plain handler).
        template <class Buffers, class Token> auto async_read_some(const Buffers &buffers, Token &&token)
        {
            return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
                [this](auto handler, const net::mutable_buffer into) { readSome(into, Handler(std::move(handler))); },
                token, firstBuffer(buffers));
        }
        template <class Buffers, class Token> auto async_write_some(const Buffers &buffers, Token &&token)
        {
            return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
                [this](auto handler, const Buffers &from)
                {
                    m_pieces.assign(net::buffer_sequence_begin(from), net::buffer_sequence_end(from));
                    writeSome(Handler(std::move(handler)));
                },
                token, buffers);
        }

    private:
        template <class Buffers> static net::mutable_buffer firstBuffer(const Buffers &buffers)
        {
            for (auto at = net::buffer_sequence_begin(buffers); at != net::buffer_sequence_end(buffers); ++at)
            {
                const net::mutable_buffer buffer(*at);
                if (buffer.size() > 0) return buffer;
            }
            return {};
        }
        void readSome(net::mutable_buffer into, Handler handler);
        void writeSome(Handler handler); // sends m_pieces

        tcp::socket &m_socket;
        std::unique_ptr<TlsStream> m_tls;
        std::vector<net::const_buffer> m_pieces; // of the write in progress
    };
} // namespace httpconnection
