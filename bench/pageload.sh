#!/usr/bin/env bash
# Page loads in a real browser (Chromium driven by playwright-core, headless), on loopback:
#   1. the listing of a folder of 1,000 files of ten types until its load event, with the browser's
#      cache cleared before each of RUNS runs (median): the program beside nginx serving a static
#      copy of the same page and the same icons (keep-alive on), and beside the same page with one
#      icon address per file (the program serving that page as a file and every icon);
#   2. with the cache warm, the listing of a second folder of other names of the same types: the
#      icon requests it makes (none expected);
#   3. a folder of 50 photos (4000 x 3000 JPEG) with previews, listed twice in one browser: the
#      previews the program decodes (debug lines "Made preview") and the second load's time against
#      the first;
#   4. a folder of 1,000 files of ten types and 50 such photos with previews, cold (the browser's
#      cache cleared and the program's preview cache without them: each run lists another folder of
#      the same files), until its load event (median of RUNS): the program beside nginx serving a
#      static copy of the same page with the previews made beforehand and the same icons.
# Usage: bench/pageload.sh [BUILD_FOLDER] [RUNS]   (defaults: build, 5). Builds the program first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
runs=${2:-5}
chromium=${QF_CHROMIUM:-/usr/bin/chromium}
for tool in nginx curl python3 node convert "$chromium"; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
[[ -d "$root/tests/browser/node_modules/playwright-core" ]] ||
    { echo "playwright-core missing: cd tests/browser && npm install --no-audit --no-fund" >&2; exit 1; }

source "$root/bench/common.sh"

# 1,000 files of ten types, twice under other names, and 50 photos.
mkdir -p "$work/files" "$work/other" "$work/photos" "$work/pages" "$work/static" "$work/static-icons" "$work/nginx-temp"
python3 - "$work" <<'PY'
import os, sys
types = [".txt", ".pdf", ".mp3", ".png", ".zip", ".html", ".docx", ".c", ".mp4", ""]
for folder, stem in (("files", "file"), ("other", "another name")):
    for i in range(1000):
        with open(os.path.join(sys.argv[1], folder, f"{stem}-{i:04d}{types[i % 10]}"), "w") as f:
            f.write("x" * (100 + (i * 37) % 900))
PY
convert -seed 7 -size 4000x3000 plasma:fractal -blur 0x1 -quality 90 -sampling-factor 2x2 "$work/photo.jpg"
for i in $(seq -w 1 50); do cp "$work/photo.jpg" "$work/photos/photo-$i.jpg"; done
# The mixed folders: "copy" for nginx's static copy, one more per run (hard links of the same files).
mkdir -p "$work/mixed/copy" "$work/static-mixed" "$work/static-previews"
cp -l "$work/files/"* "$work/photos/"* "$work/mixed/copy/"
for run in $(seq 1 "$runs"); do cp -al "$work/mixed/copy" "$work/mixed/run-$run"; done

program_port=$(free_port)
nginx_port=$(free_port)
mkdir -p "$work/data/Quillfen"
chmod 700 "$work/data/Quillfen"
write_accounts "bench nick=Bench addr=0.0.0.0 downloadspeed=0 virt=files=$work/files/;other=$work/other/;photos=$work/photos/;pages=$work/pages/;mixed=$work/mixed/;"
settings_extra=$'previewpictures=1\n'
start_program "$program_port"
id=$(login "$program_port" bench bench-password)

# The static copies: the program's page, the icons it names, and the folder icon.
curl -s -o "$work/static/listing.html" "http://127.0.0.1:$program_port/files/?CSessionId=$id"
[[ $(grep -o 'file-[0-9]*[.a-z0-9]*<' "$work/static/listing.html" | wc -l) -eq 1000 ]] ||
    { echo "the listing lacks files" >&2; exit 1; }
grep -o 'src="/icon-cache/[^"]*"' "$work/static/listing.html" | sort -u | sed -e 's|^src="/icon-cache/||' -e 's|"$||' |
    while read -r icon; do
        curl -s -o "$work/static-icons/$icon" "http://127.0.0.1:$program_port/icon-cache/$icon"
    done
# The same page with one icon address per file (the file's full local path), served by the program.
python3 - "$work/static/listing.html" "$work/pages/per-file.html" "$work/files/" <<'PY'
import re, sys, urllib.parse
page = open(sys.argv[1], encoding="utf-8").read()
folder = urllib.parse.quote(sys.argv[3], safe="/-_.~")
pattern = re.compile(r'src="/icon-cache/type[^"]*"(> </td><td>.*?<a class="normal" href="/files/)([^"?]*)')
page, n = pattern.subn(lambda m: 'src="/icon-cache/' + folder + m.group(2) + '"' + m.group(1) + m.group(2), page)
assert n == 1000, n
open(sys.argv[2], "w", encoding="utf-8").write(page)
PY

# The mixed folder's static copy: the program's page, its previews made by the program beforehand
# (kept under the path their addresses name), and its icons.
curl -s -o "$work/static-mixed/listing.html" "http://127.0.0.1:$program_port/mixed/copy/?CSessionId=$id"
[[ $(grep -o 'src="/QUILLFENPREVIEW/[^"]*"' "$work/static-mixed/listing.html" | wc -l) -eq 50 ]] ||
    { echo "the mixed listing lacks previews" >&2; exit 1; }
grep -o 'src="/QUILLFENPREVIEW/[^"?]*' "$work/static-mixed/listing.html" | sed -e 's|^src="/QUILLFENPREVIEW/||' |
    while read -r preview; do
        local_path=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.unquote(sys.argv[1]))' "$preview")
        mkdir -p "$work/static-previews$(dirname "$local_path")"
        curl -sf -o "$work/static-previews$local_path" "http://127.0.0.1:$program_port/QUILLFENPREVIEW/$preview?CSessionId=$id" ||
            { echo "no preview of $local_path" >&2; exit 1; }
    done
grep -o 'src="/icon-cache/[^"]*"' "$work/static-mixed/listing.html" | sort -u | sed -e 's|^src="/icon-cache/||' -e 's|"$||' |
    while read -r icon; do
        [[ -f "$work/static-icons/$icon" ]] ||
            curl -s -o "$work/static-icons/$icon" "http://127.0.0.1:$program_port/icon-cache/$icon"
    done

sed -e "s|@WORK@|$work|g" -e "s|@PORT@|$nginx_port|g" -e "s|@USER@|$(id -un)|g" "$root/bench/nginx/pageload.conf" >"$work/nginx.conf"
start_nginx "$nginx_port"

echo "Chromium $("$chromium" --version 2>/dev/null | awk '{print $2}'), $runs cold runs each, median"
node "$root/bench/pageload.mjs" "$chromium" "$runs" "$work/data/Quillfen/debug.log" \
    "http://127.0.0.1:$program_port/files/?CSessionId=$id" \
    "http://127.0.0.1:$nginx_port/files/" \
    "http://127.0.0.1:$program_port/pages/per-file.html?CSessionId=$id" \
    "http://127.0.0.1:$program_port/other/?CSessionId=$id" \
    "http://127.0.0.1:$program_port/photos/?CSessionId=$id" \
    "http://127.0.0.1:$program_port/mixed/run-%d/?CSessionId=$id" \
    "http://127.0.0.1:$nginx_port/mixed/"
