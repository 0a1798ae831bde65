#!/usr/bin/env bash
# Requests per second of the program's login page measured with wrk on loopback, with keep-alive
# (wrk's default: every connection carries request after request) and without (Connection: close),
# beside nginx serving the same bytes as a static file with keep-alive on; prints both ratios.
# Usage: keepalive.sh [BUILD_FOLDER] [SECONDS] [CONNECTIONS] (defaults: build, 10, 16). Everything
# runs in a temporary folder that is HOME and XDG_DATA_HOME for the program, and only on 127.0.0.1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
seconds=${2:-10}
connections=${3:-16}
for tool in wrk nginx curl python3; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

# The program built, a work folder, cleanup at exit, free_port and wait_for.
source "$root/bench/common.sh"
# wrk's requests per second for one address; extra arguments go to wrk (headers).
rate()
{
    local url=$1 out
    shift
    out=$(wrk -t 2 -c "$connections" -d "${seconds}s" "$@" "$url")
    if grep -q "Non-2xx" <<<"$out"; then
        echo "unexpected status while measuring $url:" >&2
        echo "$out" >&2
        exit 1
    fi
    awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}

mkdir -p "$work/static" "$work/home" "$work/data/Quillfen" "$work/nginx-temp"
chmod 700 "$work/data/Quillfen"
program_port=$(free_port)
nginx_port=$(free_port)
write_accounts "bench nick=Bench addr=0.0.0.0 downloadspeed=0"
start_program "$program_port"
curl -s -o "$work/static/login.html" "http://127.0.0.1:$program_port/"
sed -e "s|@WORK@|$work|g" -e "s|@PORT@|$nginx_port|g" -e "s|@USER@|$(id -un)|g" "$root/bench/nginx/keepalive.conf" >"$work/nginx.conf"
start_nginx "$nginx_port"

login_size=$(stat -c %s "$work/static/login.html")
echo "login page ($login_size bytes) against the same bytes as a static file, $seconds s each, $connections connections"
program_kept=$(rate "http://127.0.0.1:$program_port/")
nginx_kept=$(rate "http://127.0.0.1:$nginx_port/static/login.html")
program_closed=$(rate "http://127.0.0.1:$program_port/" -H "Connection: close")
nginx_closed=$(rate "http://127.0.0.1:$nginx_port/static/login.html" -H "Connection: close")

python3 - "$program_kept" "$nginx_kept" "$program_closed" "$nginx_closed" <<'PY'
import sys
pk, nk, pc, nc = map(float, sys.argv[1:])
print(f"program, keep-alive:    {pk:10,.0f} requests/s")
print(f"nginx, keep-alive:      {nk:10,.0f} requests/s")
print(f"ratio keep-alive:       {pk / nk:10.2f} (program / nginx)")
print(f"program, no keep-alive: {pc:10,.0f} requests/s")
print(f"nginx, no keep-alive:   {nc:10,.0f} requests/s")
print(f"ratio no keep-alive:    {pc / nc:10.2f} (program / nginx)")
PY
