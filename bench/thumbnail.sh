#!/usr/bin/env bash
# A preview of a 4000 x 3000 JPEG into 180 x 180, each made by a whole process: ours
# (thumbnail_main, calling JpegThumbnail) against vipsthumbnail and ImageMagick's convert with a
# decode size hint; djpeg -scale 1/8 (a reduced decode alone, no scaling or encoding) is the floor.
# Prints each mean and ours / reference.
# Usage: bench/thumbnail.sh [BUILD_FOLDER]   (default build-bench; configured with QF_BENCH=ON)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/${1:-build-bench}
for tool in hyperfine vipsthumbnail convert djpeg python3; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
if [[ ! -f "$build/CMakeCache.txt" ]]; then
    launcher=()
    command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQF_BENCH=ON "${launcher[@]}" >/dev/null
fi
cmake --build "$build" --target thumbnail_main -j 2 >/dev/null 2>&1 || { echo "cannot build thumbnail_main in $build" >&2; exit 1; }
ours=$build/bench/thumbnail_main

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A photo-like picture (smooth areas and fine detail), the same every run.
convert -seed 7 -size 4000x3000 plasma:fractal -blur 0x1 -quality 90 -sampling-factor 2x2 "$work/in.jpg"
ls -l "$work/in.jpg" | awk '{print "source: 4000x3000 JPEG, " $5 " bytes"}'

hyperfine --style basic --warmup 3 --min-runs 20 --export-json "$work/result.json" \
    -n ours "$ours $work/in.jpg $work/ours.jpg 180 180" \
    -n vipsthumbnail "vipsthumbnail $work/in.jpg -s 180x180 -o $work/vips.jpg[Q=90]" \
    -n convert "convert -define jpeg:size=360x360 $work/in.jpg -thumbnail 180x180 -quality 90 $work/magick.jpg" \
    -n "djpeg -scale 1/8" "djpeg -scale 1/8 -outfile $work/floor.ppm $work/in.jpg" >/dev/null

python3 - "$work/result.json" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
ours = results["ours"]["mean"]
print(f"{'command':<18} {'mean ms':>9} {'stddev':>8} {'ours/this':>10}")
for name, r in results.items():
    print(f"{name:<18} {r['mean'] * 1000:9.2f} {r['stddev'] * 1000:8.2f} {ours / r['mean']:10.2f}")
PY
for f in ours vips magick; do
    identify -format "$f: %wx%h quality %Q\n" "$work/$f.jpg" 2>/dev/null || true
done
