#!/usr/bin/env bash
# Download throughput over HTTPS on loopback: a 1 GiB file fetched with curl (trusting the
# certificate with --cacert) from the program by a logged-in account without a speed limit, beside
# nginx serving the same file with the same certificate (TLS 1.2 and 1.3; neither uses kernel TLS);
# best of RUNS each, taken in turns, then the ratio.
# Usage: https_download.sh [BUILD_FOLDER] [RUNS]   (defaults: build, 3). Builds the program first.
# Everything runs in a temporary folder that is HOME and XDG_DATA_HOME for the program, and only on
# 127.0.0.1. The file is sparse, so the run takes no disk space.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
runs=${2:-3}
for tool in nginx curl python3; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

# The program built, a work folder, cleanup at exit, free_port and wait_for; then the certificate.
source "$root/bench/common.sh"
source "$root/bench/tls.sh"
# The speed of one download of an address, in bytes per second over the whole request (from
# connecting to the last byte, the handshake included, the same way for every server); it must
# bring `size` bytes.
speed()
{
    local url=$1 size=$2 out got seconds code
    out=$(curl -s "${curl_tls[@]}" --max-time 600 -o /dev/null -w '%{size_download} %{time_total} %{http_code}' "$url")
    read -r got seconds code <<<"$out"
    [[ "$code" == 200 && "$got" == "$size" ]] || { echo "bad download of $url: $out" >&2; exit 1; }
    python3 -c "print($got / max(float('$seconds'), 1e-6))"
}
best()
{
    python3 -c "import sys; print(max(map(float, sys.argv[1:])))" "$@"
}

mkdir -p "$work/files" "$work/home" "$work/data/Quillfen"
chmod 700 "$work/data/Quillfen"
size=$((1024 * 1024 * 1024))
truncate -s "$size" "$work/files/big.bin"

program_port=$(free_port)
nginx_port=$(free_port)
write_accounts "open downloadspeed=0"

start_program "$program_port"
write_nginx_conf "$nginx_port"
start_nginx "$nginx_port"

id=$(login "$program_port" open open-password)
ours="https://127.0.0.1:$program_port/files/big.bin?CSessionId=$id"
theirs="https://127.0.0.1:$nginx_port/files/big.bin"
echo "1 GiB file over HTTPS, best of $runs downloads each, taken in turns, curl on 127.0.0.1"
echo "program: $(tls_of "$ours")"
echo "nginx:   $(tls_of "$theirs")"
# In turns, so that a passing load on the machine falls on both servers alike.
program_speeds=()
nginx_speeds=()
for _ in $(seq 1 "$runs"); do
    program_speeds+=("$(speed "$ours" "$size")")
    nginx_speeds+=("$(speed "$theirs" "$size")")
done

python3 - "$(best "${program_speeds[@]}")" "$(best "${nginx_speeds[@]}")" <<'PY'
import sys
pb, nb = map(float, sys.argv[1:])
mib = 1024 * 1024
print(f"program:               {pb / mib:10,.0f} MiB/s")
print(f"nginx:                 {nb / mib:10,.0f} MiB/s")
print(f"ratio:                 {pb / nb:10.2f} (program / nginx, target >= 0.9)")
PY
