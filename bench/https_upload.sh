#!/usr/bin/env bash
# Upload memory and throughput over HTTPS on loopback: a 2 GiB file posted with curl (trusting the
# certificate with --cacert) as "multipart/form-data" to the program by a logged-in account with the
# upload right, beside the same bytes put with curl -T into nginx's WebDAV folder with the same
# certificate. Prints the program's peak memory (VmHWM, reset before the uploads) against the
# limit of 100 MiB, nginx's largest worker peak, both throughputs and their ratio; the saved file is
# compared byte for byte with the original.
# Usage: https_upload.sh [BUILD_FOLDER] [SIZE_MIB] [RUNS]   (defaults: build, 2048, 1). Builds the
# program first. Everything runs in a temporary folder that is HOME, XDG_DATA_HOME and TMPDIR for
# the program, and only on 127.0.0.1. Needs about three times the size in free disk space.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
size_mib=${2:-2048}
runs=${3:-1}
limit_mib=100
for tool in nginx curl python3 cmp pgrep; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

# The program built, a work folder, cleanup at exit, free_port and wait_for; then the certificate.
source "$root/bench/common.sh"
source "$root/bench/tls.sh"
# (reset_peak: the peak so far, start-up and the login's password hashing, is not the upload's.)
# nginx's workers: the children of its master.
nginx_workers()
{
    pgrep -P "$nginx_pid"
}

mkdir -p "$work/files" "$work/home" "$work/data/Quillfen" "$work/source"
chmod 700 "$work/data/Quillfen"
size=$((size_mib * 1024 * 1024))
make_file "$work/source/big.bin" "$size"

program_port=$(free_port)
nginx_port=$(free_port)
write_accounts "up curr=$work/files/ allowupload=1"

start_program "$program_port"
write_nginx_conf "$nginx_port"
start_nginx "$nginx_port"

id=$(login "$program_port" up up-password)
ours="https://127.0.0.1:$program_port/files/?CSessionId=$id"
curl -s "${curl_tls[@]}" -o /dev/null "$ours" # the folder becomes the current one
reset_peak "$program_pid"
for worker in $(nginx_workers); do reset_peak "$worker"; done

echo "$size_mib MiB upload over HTTPS, curl on 127.0.0.1, best of $runs, taken in turns"
echo "program: $(tls_of "$ours")"
echo "nginx:   $(tls_of "https://127.0.0.1:$nginx_port/files/")"
uploads=()
puts=()
for _ in $(seq 1 "$runs"); do
    sync -f "$work/files" # both start from the same state of the disk
    start=$(now)
    code=$(curl -s "${curl_tls[@]}" --max-time 1800 -o "$work/answer.html" -w '%{http_code}' \
        -F "filename=@$work/source/big.bin;type=application/octet-stream" "$ours")
    end=$(now)
    [[ "$code" == 200 ]] || { echo "upload answered $code" >&2; exit 1; }
    cmp "$work/source/big.bin" "$work/files/big.bin" || { echo "saved file differs" >&2; exit 1; }
    rm -f "$work/files/big.bin"
    uploads+=("$(python3 -c "print($end - $start)")")

    sync -f "$work/nginx-upload"
    start=$(now)
    code=$(curl -s "${curl_tls[@]}" --max-time 1800 -o /dev/null -w '%{http_code}' -T "$work/source/big.bin" \
        "https://127.0.0.1:$nginx_port/upload/big.bin")
    sync -f "$work/nginx-upload/big.bin" # the program flushes a saved upload before it answers
    end=$(now)
    [[ "$code" == 201 || "$code" == 204 ]] || { echo "nginx's PUT answered $code" >&2; exit 1; }
    rm -f "$work/nginx-upload/big.bin"
    puts+=("$(python3 -c "print($end - $start)")")
done
program_peak=$(peak_kib "$program_pid")
nginx_peak=0
for worker in $(nginx_workers); do
    worker_peak=$(peak_kib "$worker")
    if ((worker_peak > nginx_peak)); then nginx_peak=$worker_peak; fi
done

python3 - "$size" "$program_peak" "$nginx_peak" "$limit_mib" "${uploads[*]}" "${puts[*]}" <<'PY'
import sys
size = float(sys.argv[1])
program_peak, nginx_peak, limit = map(int, sys.argv[2:5])
upload = size / min(map(float, sys.argv[5].split()))
put = size / min(map(float, sys.argv[6].split()))
mib = 1024 * 1024
verdict = "below" if program_peak / 1024 < limit else "ABOVE"
print(f"program peak memory:   {program_peak / 1024:10,.1f} MiB during the uploads, {verdict} the limit of {limit} MiB")
print(f"nginx worker peak:     {nginx_peak / 1024:10,.1f} MiB")
print(f"program upload:        {upload / mib:10,.0f} MiB/s (curl posting the form to saved and answered)")
print(f"nginx PUT:             {put / mib:10,.0f} MiB/s (curl -T to saved and synced)")
print(f"ratio:                 {upload / put:10.2f} (program / nginx)")
PY
