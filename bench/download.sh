#!/usr/bin/env bash
# Download throughput on loopback: a 1 GiB file fetched with curl from the program by a logged-in
# account without a speed limit (served with sendfile), beside nginx serving the same file with
# sendfile; then a 20 MiB file from an account limited to 10,000,000 bytes per second, to show how
# closely the limit holds. Prints the figures and the ratios.
# Usage: download.sh [BUILD_FOLDER] [RUNS]   (defaults: build, 3). Builds the program first.
# Everything runs in a temporary folder that is HOME and XDG_DATA_HOME for the program, and only on
# 127.0.0.1. The files are sparse, so the run takes no disk space.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
runs=${2:-3}
limit=10000000
for tool in nginx curl python3; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

# The program built, a work folder, cleanup at exit, free_port and wait_for.
source "$root/bench/common.sh"
# The speed of one download of an address, in bytes per second over the whole request (from
# connecting to the last byte, the same way for every server); it must bring `size` bytes.
speed()
{
    local url=$1 size=$2 out got seconds code
    out=$(curl -s --max-time 600 -o /dev/null -w '%{size_download} %{time_total} %{http_code}' "$url")
    read -r got seconds code <<<"$out"
    [[ "$code" == 200 && "$got" == "$size" ]] || { echo "bad download of $url: $out" >&2; exit 1; }
    python3 -c "print($got / max(float('$seconds'), 1e-6))"
}
best()
{
    python3 -c "import sys; print(max(map(float, sys.argv[1:])))" "$@"
}

mkdir -p "$work/files" "$work/home" "$work/data/Quillfen" "$work/nginx-temp"
chmod 700 "$work/data/Quillfen"
big_size=$((1024 * 1024 * 1024))
small_size=$((20 * 1024 * 1024))
truncate -s "$big_size" "$work/files/big.bin"
truncate -s "$small_size" "$work/files/small.bin"

program_port=$(free_port)
nginx_port=$(free_port)
# Plain-text passwords in the accounts file become hashes when the program loads it.
write_accounts "open downloadspeed=0" "slow downloadspeed=$limit"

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
slow_id=$(login "$program_port" slow slow-password)

echo "1 GiB file, best of $runs downloads each, taken in turns, curl on 127.0.0.1"
# In turns, so that a passing load on the machine falls on both servers alike.
program_speeds=()
nginx_speeds=()
for _ in $(seq 1 "$runs"); do
    program_speeds+=("$(speed "http://127.0.0.1:$program_port/files/big.bin?CSessionId=$open_id" "$big_size")")
    nginx_speeds+=("$(speed "http://127.0.0.1:$nginx_port/files/big.bin" "$big_size")")
done
program_big=$(best "${program_speeds[@]}")
nginx_big=$(best "${nginx_speeds[@]}")
echo "20 MiB file at a limit of $limit bytes/s, best of $runs"
slow_speeds=()
for _ in $(seq 1 "$runs"); do
    slow_speeds+=("$(speed "http://127.0.0.1:$program_port/files/small.bin?CSessionId=$slow_id" "$small_size")")
done
program_slow=$(best "${slow_speeds[@]}")

python3 - "$program_big" "$nginx_big" "$program_slow" "$limit" <<'PY'
import sys
pb, nb, ps, limit = map(float, sys.argv[1:])
mib = 1024 * 1024
print(f"program, no limit:     {pb / mib:10,.0f} MiB/s")
print(f"nginx sendfile:        {nb / mib:10,.0f} MiB/s")
print(f"ratio:                 {pb / nb:10.2f} (program / nginx)")
print(f"program, limited:      {ps:14,.0f} bytes/s")
print(f"limit:                 {limit:14,.0f} bytes/s")
print(f"ratio:                 {ps / limit:10.3f} (measured / limit)")
PY
