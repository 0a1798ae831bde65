#!/usr/bin/env bash
# Upload throughput and memory on loopback: a 2 GiB file posted with curl as "multipart/form-data" to
# the program by a logged-in account with the upload right, beside `cat` copying the same bytes into
# the same folder. Prints the program's peak memory (VmHWM) before the upload and during it, both
# throughputs and their ratio; the saved file is compared byte for byte with the original.
# Usage: upload.sh [BUILD_FOLDER] [SIZE_MIB] [RUNS]   (defaults: build, 2048, 3). Builds the program
# first.
# With CHUNKED=1 the body is sent with chunked transfer coding instead of a Content-Length.
# Everything runs in a temporary folder that is HOME, XDG_DATA_HOME and TMPDIR for the program, and
# only on 127.0.0.1. Needs about three times the size in free disk space (body, saved file, cat copy).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
size_mib=${2:-2048}
runs=${3:-3}
for tool in curl python3 cmp; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

# The program built, a work folder, cleanup at exit, free_port and wait_for.
source "$root/bench/common.sh"
# (reset_peak: the peak so far, start-up and the login's password hashing, is not the upload's.)

mkdir -p "$work/files" "$work/home" "$work/data/Quillfen" "$work/tmp" "$work/source"
chmod 700 "$work/data/Quillfen"
size=$((size_mib * 1024 * 1024))
make_file "$work/source/big.bin" "$size"

port=$(free_port)
write_accounts "up curr=$work/files/ allowupload=1"

start_program "$port"

id=$(login "$port" up up-password)
curl -s -o /dev/null "http://127.0.0.1:$port/files/?CSessionId=$id"  # the folder becomes the current one
peak_before=$(peak_kib)
reset_peak

echo "$size_mib MiB upload, curl on 127.0.0.1, best of $runs, taken in turns with cat"
coding=()
[[ "${CHUNKED:-0}" == 1 ]] && coding=(-H "Transfer-Encoding: chunked")
uploads=()
cats=()
for _ in $(seq 1 "$runs"); do
    sync -f "$work/files" # both start from the same state of the disk
    start=$(now)
    code=$(curl -s --max-time 1800 -o "$work/answer.html" -w '%{http_code}' "${coding[@]}" \
        -F "filename=@$work/source/big.bin;type=application/octet-stream" "http://127.0.0.1:$port/files/?CSessionId=$id")
    end=$(now)
    [[ "$code" == 200 ]] || { echo "upload answered $code" >&2; exit 1; }
    cmp "$work/source/big.bin" "$work/files/big.bin" || { echo "saved file differs" >&2; exit 1; }
    rm -f "$work/files/big.bin"
    uploads+=("$(python3 -c "print($end - $start)")")

    sync -f "$work/files"
    start=$(now)
    cat "$work/source/big.bin" >"$work/files/copy.bin"
    sync -f "$work/files/copy.bin" # the program flushes a saved upload before it answers
    end=$(now)
    rm -f "$work/files/copy.bin"
    cats+=("$(python3 -c "print($end - $start)")")
done
peak_after=$(peak_kib)

python3 - "$size" "$peak_before" "$peak_after" "${uploads[*]}" "${cats[*]}" <<'PY'
import sys
size = float(sys.argv[1])
before, after = map(int, sys.argv[2:4])
upload = size / min(map(float, sys.argv[4].split()))
cat = size / min(map(float, sys.argv[5].split()))
mib = 1024 * 1024
print(f"program peak memory:   {before / 1024:10,.1f} MiB before the uploads (login included)")
print(f"during the uploads:    {after / 1024:10,.1f} MiB (peak reset before them)")
print(f"program upload:        {upload / mib:10,.0f} MiB/s (curl posting to saved and answered)")
print(f"cat + sync:            {cat / mib:10,.0f} MiB/s")
print(f"ratio:                 {upload / cat:10.2f} (program / cat)")
PY
