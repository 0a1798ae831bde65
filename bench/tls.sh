# HTTPS for the benchmark scripts, sourced after common.sh: one EC P-256 certificate for 127.0.0.1
# and localhost, made with the openssl command into "$work/tls"; the program's settings lines that
# turn HTTPS on with it (settings_extra, read by start_program); curl's option that trusts it
# (curl_tls, used by wait_for and login); nginx's configuration filled in with it; and a probe that
# counts how many new connections resume their TLS session.
command -v openssl >/dev/null || { echo "missing tool: openssl" >&2; exit 1; }
mkdir -p "$work/tls"
cert="$work/tls/cert.pem"
key="$work/tls/key.pem"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -sha256 -nodes -days 2 -subj "/CN=localhost" \
    -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" -keyout "$key" -out "$cert" 2>/dev/null
chmod 600 "$key"
scheme=https
curl_tls=(--cacert "$cert")
settings_extra="https=1
certfile=$cert
keyfile=$key
"

# write_nginx_conf PORT: "$work/nginx.conf" from bench/nginx/https.conf with the same certificate.
write_nginx_conf()
{
    mkdir -p "$work/nginx-temp" "$work/nginx-upload"
    sed -e "s|@WORK@|$work|g" -e "s|@PORT@|$1|g" -e "s|@USER@|$(id -un)|g" -e "s|@CERT@|$cert|g" \
        -e "s|@KEY@|$key|g" "$root/bench/nginx/https.conf" >"$work/nginx.conf"
}

# tls_of URL: the protocol and cipher curl agreed with the server, as "TLSv1.3 / TLS_AES_256_GCM_SHA384"
# (asking for one byte, so a large file is not fetched whole).
tls_of()
{
    curl -sv "${curl_tls[@]}" -r 0-0 -o /dev/null "$1" 2>&1 | sed -n 's/^\* SSL connection using //p' | head -n 1
}

# resumed_share URL COUNT: fetches URL over COUNT new connections one after another, each offering
# the session of the one before, and prints how many of them the server resumed, as "R of COUNT".
resumed_share()
{
    python3 - "$1" "$2" "$cert" <<'PY'
import socket, ssl, sys, urllib.parse
url, count, cafile = urllib.parse.urlsplit(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
context = ssl.create_default_context(cafile=cafile)
target = (url.path or "/") + ("?" + url.query if url.query else "")
request = f"GET {target} HTTP/1.1\r\nHost: {url.netloc}\r\nConnection: close\r\n\r\n".encode()
session, resumed = None, 0
for _ in range(count):
    with socket.create_connection((url.hostname, url.port), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname=url.hostname, session=session) as tls:
            tls.sendall(request)
            try:
                while tls.recv(65536):
                    pass
            except (ssl.SSLEOFError, ConnectionResetError):
                pass  # closed without close_notify: the answer was read
            resumed += tls.session_reused
            session = tls.session  # the newest ticket, for the next connection
print(f"{resumed} of {count}")
PY
}
