#!/usr/bin/env bash
# Runs the account benchmark and prints how many times cheaper a cached login is than a full
# Argon2id verification: accounts.sh [BUILD_FOLDER] (default: build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
program="$root/$build/bench/accounts_bench"
[[ -x "$program" ]] || { echo "not built: $program (cmake --build $build --target accounts_bench)" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$program" --benchmark_out="$out" --benchmark_out_format=json
python3 - "$out" <<'PY'
import json, sys
scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
times, cpu = {}, {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    name = b["name"].split("/")[0]
    times[name] = b["real_time"] * scale[b["time_unit"]]
    cpu[name] = b["cpu_time"] * scale[b["time_unit"]]
cached, full = times["CachedLogin"], times["FullVerification"]
print(f"cached login (1,000 accounts): {cached:,.0f} ns")
print(f"full Argon2id verification:    {full / 1e6:,.1f} ms")
print(f"ratio: {full / cached:,.0f} times cheaper (target: at least 10,000)")
print(f"ratio of CPU time: {cpu['FullVerification'] / cpu['CachedLogin']:,.0f}")
PY
