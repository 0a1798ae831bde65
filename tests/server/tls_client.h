#pragma once
// A TLS client on 127.0.0.1 for the server tests (OpenSSL): chosen protocol versions, ALPN offers and
// a session to resume; sends bytes as given and reads the answer until the server closes. Every
// wait is bounded by socket timeouts. Certificates are not checked here (the program tests check
// them with curl).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/http_client.h"

struct TlsOptions
{
    int minVersion = TLS1_VERSION; // what the client is willing to speak
    int maxVersion = TLS1_3_VERSION;
    std::string alpn = "http/1.1"; // offered as the only protocol; empty offers none
    SSL_SESSION *resume = nullptr; // a session to resume (not taken over)
    std::chrono::seconds timeout{10};
};

class TlsClient
{
public:
    TlsClient(const std::uint16_t port, const TlsOptions &options = {})
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{static_cast<time_t>(options.timeout.count()), 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) return;
        m_ssl = SSL_new(context());
        // Old versions are offered on purpose: the server must be the one that refuses them.
        SSL_set_security_level(m_ssl, 0);
        SSL_set_cipher_list(m_ssl, "ALL:@SECLEVEL=0");
        SSL_set_min_proto_version(m_ssl, options.minVersion);
        SSL_set_max_proto_version(m_ssl, options.maxVersion);
        SSL_set_fd(m_ssl, m_fd);
        SSL_set_tlsext_host_name(m_ssl, "localhost");
        if (!options.alpn.empty())
        {
            std::string wire(1, static_cast<char>(options.alpn.size()));
            wire += options.alpn;
            SSL_set_alpn_protos(m_ssl, reinterpret_cast<const unsigned char *>(wire.data()),
                                static_cast<unsigned>(wire.size()));
        }
        if (options.resume) SSL_set_session(m_ssl, options.resume);
        m_connected = SSL_connect(m_ssl) == 1;
        ERR_clear_error();
    }
    ~TlsClient()
    {
        if (m_ssl) SSL_free(m_ssl);
        if (m_fd >= 0) ::close(m_fd);
    }
    TlsClient(const TlsClient &) = delete;
    TlsClient &operator=(const TlsClient &) = delete;

    bool connected() const { return m_connected; }
    std::string version() const { return m_connected ? SSL_get_version(m_ssl) : ""; }
    std::string cipher() const { return m_connected ? SSL_get_cipher_name(m_ssl) : ""; }
    bool resumed() const { return m_connected && SSL_session_reused(m_ssl) == 1; }
    std::string protocol() const
    {
        const unsigned char *data = nullptr;
        unsigned length = 0;
        if (m_connected) SSL_get0_alpn_selected(m_ssl, &data, &length);
        return data ? std::string(reinterpret_cast<const char *>(data), length) : std::string();
    }
    // The session to resume next time (after the answer was read: TLS 1.3 tickets come after the
    // handshake). Owned by the caller (SSL_SESSION_free).
    SSL_SESSION *session() const { return m_connected ? SSL_get1_session(m_ssl) : nullptr; }

    bool send(std::string_view data)
    {
        while (m_connected && !data.empty())
        {
            const int n = SSL_write(m_ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return m_connected;
    }
    // Up to `count` bytes as they arrive; empty at the end, on a timeout or an error.
    std::string readSome(const std::size_t count = 65536)
    {
        if (!m_unread.empty()) return m_unread.take(count);
        std::string data(std::min<std::size_t>(count, 1 << 20), '\0');
        const int n = m_connected ? SSL_read(m_ssl, data.data(), static_cast<int>(data.size())) : 0;
        data.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        ERR_clear_error();
        return data;
    }
    // Everything until the server closes (or a receive times out); `closedCleanly` tells whether the
    // server ended with a TLS close_notify.
    std::string readAll(bool *closedCleanly = nullptr)
    {
        std::string all = m_unread.take(std::string::npos);
        char buffer[65536];
        for (;;)
        {
            if (!m_connected) break;
            const int n = SSL_read(m_ssl, buffer, sizeof buffer);
            if (n > 0)
            {
                all.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (closedCleanly) *closedCleanly = SSL_get_error(m_ssl, n) == SSL_ERROR_ZERO_RETURN;
            break;
        }
        ERR_clear_error();
        return all;
    }
    // Bytes read beyond what the reader needed (the start of a next answer), read again first.
    void unread(std::string bytes) { m_unread.put(std::move(bytes)); }
    // Answers the server's close_notify with the client's own (a client that does not leaves its
    // session unusable for resuming).
    void shutdown()
    {
        if (m_connected) SSL_shutdown(m_ssl);
    }

private:
    // One client context for the process: a session is resumed through the context that made it.
    static SSL_CTX *context()
    {
        static SSL_CTX *const shared = []
        {
            SSL_CTX *made = SSL_CTX_new(TLS_client_method());
            SSL_CTX_set_session_cache_mode(made, SSL_SESS_CACHE_CLIENT);
            return made;
        }();
        return shared;
    }

    SSL *m_ssl = nullptr;
    int m_fd = -1;
    bool m_connected = false;
    PutBack m_unread; // read beyond an answer: the start of the next
};
