#!/usr/bin/env bash
# A folder as one ZIP download, on loopback, in one run:
# - a folder of 1 GiB in 1,000 files of 1 MiB, fetched with curl as ZIP from the program, beside
#   Info-ZIP's `zip -0 -r - folder > /dev/null` (the same archive kind: stored, CRC-32 of every byte)
#   and beside the program's own download of one 1 GiB file; the program's peak memory during the
#   ZIP download above its idle size;
# - a folder of 100,000 small files: the time to the first byte of its archive, and the archive
#   checked by Info-ZIP's unzip.
# Prints the figures and the ratios. Usage: zip.sh [BUILD_FOLDER]   (default: build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
for tool in curl python3 zip unzip; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool (zip and unzip: apt-get install zip unzip)" >&2; exit 1; }
done

# The program built, a work folder, cleanup at exit, free_port, wait_for, write_accounts, login.
source "$root/bench/common.sh"

mkdir -p "$work/files/many" "$work/files/small" "$work/home" "$work/data/Quillfen"
chmod 700 "$work/data/Quillfen"
# 1,000 files of 1 MiB of random bytes (one random MiB copied, so the setup is quick).
head -c $((1024 * 1024)) /dev/urandom >"$work/one.bin"
for i in $(seq -w 1 1000); do cp "$work/one.bin" "$work/files/many/part-$i.bin"; done
head -c $((1024 * 1024 * 1024)) /dev/zero >"$work/files/big.bin" # real blocks, as the folder's
python3 - "$work/files/small" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(100):
    folder = os.path.join(root, f"d{d:02}")
    os.mkdir(folder)
    for f in range(1000):
        with open(os.path.join(folder, f"file-{f:04}.txt"), "w") as out:
            out.write(f"{d} {f}\n")
PY
sync

port=$(free_port)
write_accounts "open downloadspeed=0"
start_program "$port"
id=$(login "$port" open open-password)

rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$program_pid/status"; }
seconds_of() { # the time of the command's run, in seconds
    python3 -c 'import subprocess, sys, time; t = time.monotonic(); subprocess.run(sys.argv[1:], check=True); print(time.monotonic() - t)' "$@"
}

# Warm the page cache for both readers alike.
cat "$work/files/many/"* "$work/files/big.bin" >/dev/null

idle=$(rss)
peak=$idle
( while kill -0 "$program_pid" 2>/dev/null; do r=$(rss); echo "$r"; sleep 0.05; done ) >"$work/rss.txt" &
sampler=$!
out=$(curl -s --max-time 600 -o /dev/null -w '%{size_download} %{time_total} %{http_code}' \
    "http://127.0.0.1:$port/files/many?act=ZIP&CSessionId=$id")
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
read -r zip_bytes zip_seconds zip_code <<<"$out"
[[ "$zip_code" == 200 ]] || { echo "bad ZIP download: $out" >&2; exit 1; }
peak=$(sort -n "$work/rss.txt" | tail -n 1)

ref_seconds=$(cd "$work/files" && seconds_of bash -c 'zip -q -0 -r - many > /dev/null')

out=$(curl -s --max-time 600 -o /dev/null -w '%{size_download} %{time_total} %{http_code}' \
    "http://127.0.0.1:$port/files/big.bin?CSessionId=$id")
read -r file_bytes file_seconds file_code <<<"$out"
[[ "$file_code" == 200 ]] || { echo "bad file download: $out" >&2; exit 1; }

# 100,000 small files: the time to the first byte, and the archive checked.
out=$(curl -s --max-time 600 -o "$work/small.zip" -w '%{time_starttransfer} %{time_total} %{http_code}' \
    "http://127.0.0.1:$port/files/small?act=ZIP&CSessionId=$id")
read -r small_first small_seconds small_code <<<"$out"
[[ "$small_code" == 200 ]] || { echo "bad ZIP download of the small files: $out" >&2; exit 1; }
if unzip -tqq "$work/small.zip" >/dev/null; then small_valid=yes; else small_valid=NO; fi
small_entries=$(unzip -Z1 "$work/small.zip" | wc -l)

python3 - "$zip_bytes" "$zip_seconds" "$ref_seconds" "$file_bytes" "$file_seconds" "$idle" "$peak" \
    "$small_first" "$small_seconds" "$small_valid" "$small_entries" <<'PY'
import sys
zb, zs, rs, fb, fs, idle, peak = map(float, sys.argv[1:8])
first, total = map(float, sys.argv[8:10])
valid, entries = sys.argv[10], sys.argv[11]
mib = 1024 * 1024
folder = 1000 * mib
ours = zb / zs
reference = folder / rs
single = fb / fs
print(f"1,000 files of 1 MiB as ZIP (program): {ours / mib:10,.0f} MiB/s ({zb:,.0f} bytes in {zs:.2f} s)")
print(f"zip -0 -r - folder > /dev/null:         {reference / mib:10,.0f} MiB/s ({rs:.2f} s)")
print(f"ratio:                                  {ours / reference:10.2f} (program / zip, target >= 1.0)")
print(f"one 1 GiB file (program):               {single / mib:10,.0f} MiB/s")
print(f"ratio:                                  {ours / single:10.2f} (ZIP / one file, target >= 0.5)")
print(f"memory above idle during the ZIP:       {(peak - idle) / 1024:10.1f} MiB (idle {idle / 1024:.1f} MiB, target < 32)")
print(f"100,000 small files: first byte after   {first:10.2f} s (target <= 2), whole archive {total:.2f} s")
print(f"100,000 small files: archive valid:     {valid:>10} ({entries} entries)")
PY
