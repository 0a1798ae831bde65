#!/usr/bin/env bash
# Resumable uploads on loopback, one run:
#   1. a 2 GiB file sent through "/.uploads" in parts of 8 MiB (created, then one PATCH per part, from
#      one client process over one connection: bench/resumable.py; CLIENT=curl sends each part with a
#      curl process of its own instead), beside `cat` copying the same bytes into the same folder and
#      `sync`; the program's peak memory (VmHWM) during the upload; the placed file compared byte for
#      byte;
#   2. a 1 GiB file sent by the upload page's own script in Chromium (playwright-core), beside the same
#      file sent by the client as in 1 (left out with a BROWSER_SIZE_MIB of 0).
# Prints the times, the throughputs and the ratios.
# Usage: bench/resumable.sh [BUILD_FOLDER] [SIZE_MIB] [BROWSER_SIZE_MIB]   (defaults: build, 2048, 1024).
# Builds the program first. Everything runs in a temporary folder, only on 127.0.0.1; needs about
# three times the size in free disk space.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
size_mib=${2:-2048}
browser_mib=${3:-1024}
chromium=${QF_CHROMIUM:-/usr/bin/chromium}
for tool in curl python3 cmp dd node "$chromium"; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

source "$root/bench/common.sh"
b64()
{
    printf '%s' "$1" | base64 -w0
}

part_folder=$work
[[ -d /dev/shm && -w /dev/shm ]] && part_folder=$(mktemp -d /dev/shm/quillfen-bench-XXXXXX)
part_file=$part_folder/part
trap 'cleanup; [[ $part_folder == /dev/shm/* ]] && rm -rf "$part_folder"' EXIT
# send FILE NAME: the file through the route in 8 MiB parts (created, then one PATCH per part);
# prints the seconds it took. The parts go from one process over one kept-alive connection
# (bench/resumable.py, sendfile from the file as curl sends one); with CLIENT=curl each part is cut
# with dd and sent by a curl process of its own instead, which costs two processes per part.
part=$((8 * 1024 * 1024))
send()
{
    if [[ "${CLIENT:-python}" != curl ]]; then
        python3 "$root/bench/resumable.py" "$port" "$id" "$1" "$2" "$work/files/" "$part"
        return
    fi
    local file=$1 name=$2 size location offset=0 index=0 code start end
    size=$(stat -c %s "$file")
    start=$(now)
    location=$(curl -s -o /dev/null -w '%header{location}' -X POST -H "Tus-Resumable: 1.0.0" \
        -H "Upload-Length: $size" -H "Upload-Metadata: filename $(b64 "$name"),curr $(b64 "$work/files/")" \
        "http://127.0.0.1:$port/.uploads?CSessionId=$id")
    [[ "$location" == /.uploads/* ]] || { echo "creation failed" >&2; exit 1; }
    while ((offset < size)); do
        # The part is cut into memory first (curl reads a pipe in small pieces, a file at once).
        dd if="$file" of="$part_file" bs="$part" skip="$index" count=1 status=none
        code=$(curl -s -o /dev/null -w '%{http_code}' -X PATCH -H "Tus-Resumable: 1.0.0" \
            -H "Content-Type: application/offset+octet-stream" -H "Upload-Offset: $offset" -H "Expect:" \
            --data-binary @"$part_file" "http://127.0.0.1:$port$location?CSessionId=$id")
        [[ "$code" == 204 ]] || { echo "part $index answered $code" >&2; exit 1; }
        offset=$((offset + part))
        index=$((index + 1))
    done
    end=$(now)
    python3 -c "print($end - $start)"
}

mkdir -p "$work/files" "$work/home" "$work/data/Quillfen" "$work/tmp" "$work/source"
chmod 700 "$work/data/Quillfen"
make_file "$work/source/big.bin" $((size_mib * 1024 * 1024))
((browser_mib > 0)) && make_file "$work/source/browser.bin" $((browser_mib * 1024 * 1024))

port=$(free_port)
write_accounts "up curr=$work/files/ allowupload=1 allowdel=1"
start_program "$port"
id=$(login "$port" up up-password)

# 1. The client beside cat + sync.
sync -f "$work/files"
reset_peak
route_time=$(send "$work/source/big.bin" big.bin)
peak=$(peak_kib)
cmp "$work/source/big.bin" "$work/files/big.bin" || { echo "placed file differs" >&2; exit 1; }
rm -f "$work/files/big.bin"
sync -f "$work/files"
start=$(now)
cat "$work/source/big.bin" >"$work/files/copy.bin"
sync -f "$work/files/copy.bin" # the program flushes a finished upload before it places it
end=$(now)
rm -f "$work/files/copy.bin"
cat_time=$(python3 -c "print($end - $start)")

# 2. The page's script in Chromium beside the client, for the same file (left out for a size of 0).
curl_time=1 browser_time=1
if ((browser_mib > 0)); then
    curl_time=$(send "$work/source/browser.bin" curl.bin)
    rm -f "$work/files/curl.bin"
    browser_time=$(node "$root/bench/resumable.mjs" "$chromium" "http://127.0.0.1:$port" "$id" "$work/source/browser.bin")
    cmp "$work/source/browser.bin" "$work/files/browser.bin" || { echo "the browser's file differs" >&2; exit 1; }
fi

python3 - "$size_mib" "$route_time" "$cat_time" "$peak" "$browser_mib" "$curl_time" "$browser_time" <<'PY'
import sys
size, route, cat, peak, bsize, curl, browser = sys.argv[1:]
size, route, cat, bsize, curl, browser = map(float, (size, route, cat, bsize, curl, browser))
print(f"{size:.0f} MiB through /.uploads in 8 MiB parts (client):{route:7.2f} s  {size / route:7.0f} MiB/s")
print(f"cat + sync of the same bytes:                    {cat:7.2f} s  {size / cat:7.0f} MiB/s")
print(f"ratio (route / cat + sync):                      {cat / route:7.2f}   (target >= 0.8)")
print(f"program peak memory during the upload:           {int(peak) / 1024:7.1f} MiB (target < 64)")
print(f"{bsize:.0f} MiB by the upload page's script (Chromium): {browser:7.2f} s  {bsize / browser:7.0f} MiB/s")
print(f"{bsize:.0f} MiB by the client in 8 MiB parts:           {curl:7.2f} s  {bsize / curl:7.0f} MiB/s")
print(f"ratio (browser / client):                        {curl / browser:7.2f}")
PY
