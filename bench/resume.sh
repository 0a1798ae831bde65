#!/usr/bin/env bash
# Resuming a broken download: a 1 GiB file of random bytes is fetched with curl, cut at half (the
# reader stops, so the server sees the client go away), and resumed with "curl -C -", which asks for
# the rest with a Range request. The joined file must have the SHA-256 of the original, from the
# program and from nginx serving the same file. Then the speed of that second half as a Range
# request to /dev/null (the server alone, without the client's disk), best of the runs, in turns.
# Usage: resume.sh [BUILD_FOLDER] [RUNS]   (defaults: build, 5). Builds the program first.
# Everything runs in a temporary folder that is HOME and XDG_DATA_HOME for the program, and only on
# 127.0.0.1. It needs about 3 GiB of free space in the temporary folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
runs=${2:-5}
for tool in nginx curl python3 sha256sum head; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

# The program built, a work folder, cleanup at exit, free_port and wait_for.
source "$root/bench/common.sh"

size=$((1024 * 1024 * 1024))
half=$((size / 2))
mkdir -p "$work/files" "$work/home" "$work/data/Quillfen" "$work/out"
chmod 700 "$work/data/Quillfen"
head -c "$size" /dev/urandom >"$work/files/big.bin"
original=$(sha256sum "$work/files/big.bin" | cut -d' ' -f1)

program_port=$(free_port)
nginx_port=$(free_port)
write_accounts "open downloadspeed=0"

cat >"$work/nginx.conf" <<NGINX
user $(id -un);
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 64; }
http
{
    access_log off;
    sendfile on;
$(nginx_temp_paths)
    server
    {
        listen 127.0.0.1:$nginx_port;
        location /files/ { alias $work/files/; }
    }
}
NGINX

start_program "$program_port"
start_nginx "$nginx_port"
open_id=$(login "$program_port" open open-password)

# cut_and_resume URL OUT: the first half through a reader that stops after it, then "curl -C -"
# into the same file; prints the resumed part's speed in bytes per second. The file must be whole.
cut_and_resume()
{
    local url=$1 out=$2 got seconds code
    rm -f "$out"
    curl -s --max-time 600 "$url" | head -c "$half" >"$out" || true
    [[ $(stat -c %s "$out") == "$half" ]] || { echo "the cut download of $url is not half the file" >&2; exit 1; }
    read -r got seconds code < <(curl -s --max-time 600 -C - -o "$out" -w '%{size_download} %{time_total} %{http_code}\n' "$url")
    [[ "$code" == 206 && "$got" == "$((size - half))" ]] || { echo "bad resume of $url: $code $got" >&2; exit 1; }
    [[ $(stat -c %s "$out") == "$size" ]] || { echo "the resumed file of $url has the wrong size" >&2; exit 1; }
    python3 -c "print($got / max(float('$seconds'), 1e-6))"
}
best()
{
    python3 -c "import sys; print(max(map(float, sys.argv[1:])))" "$@"
}

# range_speed URL: one download of the second half with a Range request, to /dev/null; prints its
# speed in bytes per second (the server's speed alone, without the client's disk).
range_speed()
{
    local got seconds code
    read -r got seconds code < <(curl -s --max-time 600 -r "$half-" -o /dev/null -w '%{size_download} %{time_total} %{http_code}\n' "$1")
    [[ "$code" == 206 && "$got" == "$((size - half))" ]] || { echo "bad range download of $1: $code $got" >&2; exit 1; }
    python3 -c "print($got / max(float('$seconds'), 1e-6))"
}

program_url="http://127.0.0.1:$program_port/files/big.bin?CSessionId=$open_id"
nginx_url="http://127.0.0.1:$nginx_port/files/big.bin"
echo "1 GiB file cut at half and resumed with curl -C - (into a file)"
for name in program nginx; do
    url_var="${name}_url"
    resumed=$(cut_and_resume "${!url_var}" "$work/out/$name.bin")
    sum=$(sha256sum "$work/out/$name.bin" | cut -d' ' -f1)
    [[ "$sum" == "$original" ]] || { echo "$name: the resumed file differs from the original" >&2; exit 1; }
    rm -f "$work/out/$name.bin"
    python3 -c "print(f'$name: SHA-256 of the resumed file matches the original; resumed half at {$resumed / 1048576:,.0f} MiB/s')"
done
echo "The second half (bytes=$half-) to /dev/null, best of $runs each, taken in turns"
program_speeds=()
nginx_speeds=()
for _ in $(seq 1 "$runs"); do
    program_speeds+=("$(range_speed "$program_url")")
    nginx_speeds+=("$(range_speed "$nginx_url")")
done
echo "program runs: ${program_speeds[*]}"
echo "nginx runs:   ${nginx_speeds[*]}"
program_speed=$(best "${program_speeds[@]}")
nginx_speed=$(best "${nginx_speeds[@]}")

python3 - "$program_speed" "$nginx_speed" <<'PY'
import sys
p, n = map(float, sys.argv[1:])
mib = 1024 * 1024
print(f"program, second half: {p / mib:10,.0f} MiB/s")
print(f"nginx, second half:   {n / mib:10,.0f} MiB/s")
print(f"ratio:                 {p / n:10.2f} (program / nginx, goal >= 0.9)")
PY
