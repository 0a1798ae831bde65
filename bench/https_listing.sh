#!/usr/bin/env bash
# Requests per second over HTTPS, measured with wrk on loopback with a new connection per request
# and with keep-alive (wrk's default: every connection carries request after request), of the
# listing of a folder of 1,000 files that the program serves to a logged-in account, beside nginx's
# autoindex of the same folder with the same certificate (TLS 1.2 and 1.3, session cache
# and tickets); then the ratios. wrk keeps each connection's TLS session and offers it on the next
# connection, so both servers are measured with resumed handshakes; a probe of 100 new connections
# prints how many each server resumed. Goals: at least nginx's rate with new connections, 1.5 times
# it with keep-alive. Usage: https_listing.sh [BUILD_FOLDER] [SECONDS] [CONNECTIONS]
# (defaults: build, 10, 16). Builds the program in BUILD_FOLDER first. Everything runs in a
# temporary folder that is HOME and XDG_DATA_HOME for the program, and only on 127.0.0.1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
seconds=${2:-10}
connections=${3:-16}
for tool in wrk nginx curl python3; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

# The program built, a work folder, cleanup at exit, free_port and wait_for; then the certificate.
source "$root/bench/common.sh"
source "$root/bench/tls.sh"
# wrk's requests per second for one address; extra arguments go to wrk ("-H Connection: close" for
# a new connection per request).
rate()
{
    local url=$1 out
    shift
    out=$(wrk -t 2 -c "$connections" -d "${seconds}s" "$@" "$url")
    if grep -q -E "Non-2xx|Socket errors" <<<"$out"; then
        echo "unexpected answers while measuring $url:" >&2
        echo "$out" >&2
        exit 1
    fi
    awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}

# The shared folder: 1,000 files of a few hundred bytes each.
mkdir -p "$work/files" "$work/home" "$work/data/Quillfen"
chmod 700 "$work/data/Quillfen"
python3 - "$work/files" <<'PY'
import os, sys
for i in range(1000):
    with open(os.path.join(sys.argv[1], f"file-{i:04d}.txt"), "w") as f:
        f.write("x" * (100 + (i * 37) % 900))
PY

program_port=$(free_port)
nginx_port=$(free_port)
write_accounts "bench nick=Bench addr=0.0.0.0 downloadspeed=0"

start_program "$program_port"
write_nginx_conf "$nginx_port"
start_nginx "$nginx_port"

id=$(login "$program_port" bench bench-password)
listing="https://127.0.0.1:$program_port/files/?CSessionId=$id"
autoindex="https://127.0.0.1:$nginx_port/files/"
page=$(curl -s "${curl_tls[@]}" "$listing")
[[ $(grep -o 'file-[0-9]*\.txt<' <<<"$page" | wc -l) -eq 1000 ]] || { echo "the listing lacks files" >&2; exit 1; }
[[ $(curl -s "${curl_tls[@]}" "$autoindex" | grep -o 'file-[0-9]*\.txt<' | wc -l) -eq 1000 ]] ||
    { echo "nginx's listing lacks files" >&2; exit 1; }

echo "listing of 1,000 files over HTTPS (program page ${#page} bytes), $seconds s each, $connections connections"
echo "program: $(tls_of "$listing"), resumed $(resumed_share "$listing" 100) new connections"
echo "nginx:   $(tls_of "$autoindex"), resumed $(resumed_share "$autoindex" 100) new connections"
program_listing=$(rate "$listing" -H "Connection: close")
nginx_listing=$(rate "$autoindex" -H "Connection: close")
program_kept=$(rate "$listing")
nginx_kept=$(rate "$autoindex")

python3 - "$program_listing" "$nginx_listing" "$program_kept" "$nginx_kept" <<'PY'
import sys
pl, nl, pk, nk = map(float, sys.argv[1:])
print("a new connection per request:")
print(f"  program listing:     {pl:10,.0f} requests/s")
print(f"  nginx autoindex:     {nl:10,.0f} requests/s")
print(f"  ratio listing:       {pl / nl:10.2f} (program / nginx, target >= 1.0)")
print("keep-alive:")
print(f"  program listing:     {pk:10,.0f} requests/s")
print(f"  nginx autoindex:     {nk:10,.0f} requests/s")
print(f"  ratio listing:       {pk / nk:10.2f} (program / nginx, target >= 1.5)")
PY
