/*
 * Builds the server's TLS settings from a certificate chain and key in PEM form, and lets a
 * connection read and write the same way with or without TLS. A channel starts on the plain
 * socket. Once startTls has put a TLS stream over that socket, readSome and writeSome go through
 * the stream instead. startTls performs no handshake itself, so the caller runs it on the returned
 * stream before moving any data.
 */
#include "server/u_tlschannel.h"

#include <cstring>
#include <span>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace httpconnection
{
    namespace
    {
        // ECDHE key exchange with AEAD ciphers only (forward secrecy, no CBC) for TLS 1.2; TLS 1.3
        // keeps OpenSSL's own list, which is of that kind already.
        constexpr const char *Tls12Ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                             "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                             "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

        // ALPN: HTTP/1.1 when the client offers it; a client that offers only other protocols goes on
        // without ALPN.
        int selectProtocol(SSL *, const unsigned char **out, unsigned char *outLength, const unsigned char *in,
                           unsigned int inLength, void *)
        {
            static constexpr unsigned char Http11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
            // The list holds entries of one length byte followed by the name. For 2 "h2" 8
            // "http/1.1" (12 bytes), the entry at 0 doesn't match, `at` becomes 3, and 3 + 1 + 8 =
            // 12 still fits, so `out` points at byte 4.
            for (unsigned int at = 0; at < inLength;)
            {
                const unsigned int length = in[at];
                // Must come before the memcmp, which would otherwise read past the list when a
                // length byte claims too much.
                if (at + 1 + length > inLength) break;
                if (length == sizeof Http11 && std::memcmp(in + at + 1, Http11, sizeof Http11) == 0)
                {
                    *out = in + at + 1;
                    *outLength = static_cast<unsigned char>(length);
                    return SSL_TLSEXT_ERR_OK;
                }
                at += 1 + length;
            }
            return SSL_TLSEXT_ERR_NOACK;
        }

        std::string sslReason(const beast::error_code &ec)
        {
            const std::string text = ec.message();
            return text.empty() ? "unknown TLS error" : text;
        }
    } // namespace

    // On failure the result is null and `reason` holds the cause; on success `reason` is left
    // untouched.
    std::shared_ptr<net::ssl::context> makeTlsContext(const std::string &chainPem, const std::string &keyPem,
                                                      std::string &reason)
    {
        auto context = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
        SSL_CTX *native = context->native_handle();
        beast::error_code ec;
        context->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                                 net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                                 net::ssl::context::no_tlsv1_1 | net::ssl::context::no_compression,
                             ec);
        // A failure here is folded into `ec`, so the one branch below reports both steps.
        if (!ec && SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) ec = net::error::invalid_argument;
        if (ec)
        {
            reason = sslReason(ec);
            return nullptr;
        }
        SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
        if (SSL_CTX_set_cipher_list(native, Tls12Ciphers) != 1)
        {
            reason = "no usable cipher";
            return nullptr;
        }
        // Sessions resume (TLS 1.3 and 1.2 tickets, keys of this context), so the new connection of
        // each request costs no full handshake.
        static constexpr unsigned char SessionContext[] = {'Q', 'u', 'i', 'l', 'l', 'f', 'e', 'n'};
        SSL_CTX_set_session_id_context(native, SessionContext, sizeof SessionContext);
        SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_SERVER);
        SSL_CTX_set_alpn_select_cb(native, selectProtocol, nullptr);
        context->use_certificate_chain(net::buffer(chainPem), ec);
        // Skipped after a bad chain, so `ec` keeps the first failure.
        if (!ec) context->use_private_key(net::buffer(keyPem), net::ssl::context::pem, ec);
        if (ec)
        {
            reason = sslReason(ec);
            // OpenSSL's error queue belongs to the thread; entries left in it could be taken for
            // the failure of a later TLS operation there.
            ERR_clear_error();
            return nullptr;
        }
        if (SSL_CTX_check_private_key(native) != 1)
        {
            reason = "the key does not belong to the certificate";
            ERR_clear_error();
            return nullptr;
        }
        return context;
    }

    // Keeps a reference to the socket, which must outlive the channel.
    Channel::Channel(tcp::socket &socket)
        : m_socket(socket)
    {
    }

    Channel::~Channel() = default;

    // A second call destroys the earlier stream, and references to it dangle.
    TlsStream &Channel::startTls(net::ssl::context &context)
    {
        m_tls = std::make_unique<TlsStream>(m_socket, context);
        return *m_tls;
    }

    // Null until startTls has run.
    TlsStream *Channel::tls()
    {
        return m_tls.get();
    }

    Channel::executor_type Channel::get_executor()
    {
        return m_socket.get_executor();
    }

    void Channel::readSome(const net::mutable_buffer into, Handler handler)
    {
        if (m_tls)
            m_tls->async_read_some(into, std::move(handler));
        else
            m_socket.async_read_some(into, std::move(handler));
    }

    void Channel::writeSome(Handler handler)
    {
        // The span copies no bytes: m_pieces and the memory it points to must stay unchanged until
        // the handler runs. One call may send only part of them; the handler's byte count tells
        // how much.
        const std::span<const net::const_buffer> pieces(m_pieces);
        if (m_tls)
            m_tls->async_write_some(pieces, std::move(handler));
        else
            m_socket.async_write_some(pieces, std::move(handler));
    }
} // namespace httpconnection
