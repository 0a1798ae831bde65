#!/usr/bin/env bash
# Builds the libFuzzer targets (in the clang sanitizer build, build-sanitize/, which ./test.sh also
# uses for its sanitizer pass) and runs them.
#   fuzz.sh --smoke [SECONDS]   every target for SECONDS (default 10) from its committed seeds
#   fuzz.sh TARGET SECONDS      one target (handler, request, upload, ini, mask, path, jpeg, bmp) as long
#                               as asked, keeping what it learns in build-sanitize/corpus/TARGET
# A failing input is saved in build-sanitize/artifacts/ and the script exits non-zero. Each run is
# bounded by -max_total_time and, should that not stop it, by timeout(1).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-sanitize"
targets=(handler request upload ini mask path jpeg bmp)

usage() {
    sed -n '2,8p' "$0" >&2
    exit 2
}
[[ $# -ge 1 ]] || usage

targets_built=()
for target in "${targets[@]}"; do targets_built+=("fuzz_$target"); done
CC=clang CXX=clang++ "$root/scripts/build.sh" build-sanitize -DQF_SANITIZE=ON -DQF_BENCH=OFF \
    --target "${targets_built[@]}" >/dev/null

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export QT_QPA_PLATFORM=offscreen
mkdir -p "$build/artifacts"

# run TARGET SECONDS CORPUS...: libFuzzer on TARGET, new inputs into the first corpus folder.
run() {
    local target=$1 seconds=$2
    shift 2
    local log="$build/fuzz_$target.log"
    echo "fuzz_$target: ${seconds}s"
    if ! timeout --kill-after=10 $((seconds + 60)) "$build/fuzz_$target" -max_total_time="$seconds" \
        -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$target-" "$@" >"$log" 2>&1; then
        tail -n 60 "$log" >&2
        echo "fuzz_$target failed; the input is in $build/artifacts/" >&2
        return 1
    fi
    grep -E '^stat::(number_of_executed_units|new_units_added|peak_rss_mb)' "$log" | tr '\n' ' '
    echo
}

if [[ "$1" == "--smoke" ]]; then
    seconds=${2:-10}
    # smoke TARGET: one target from a scratch corpus (the committed seeds stay as they are); its lines
    # are printed when it ends, so that targets run side by side do not mix them.
    smoke() {
        local target=$1 scratch status=0
        scratch=$(mktemp -d)
        cp -r "$root/fuzz/corpus/$target/." "$scratch/"
        run "$target" "$seconds" "$scratch" >"$build/smoke_$target.out" 2>&1 || status=1
        rm -rf "$scratch"
        cat "$build/smoke_$target.out"
        return $status
    }
    # As many targets at once as there are cores.
    at_once=$(nproc)
    failed=0
    running=()
    for target in "${targets[@]}"; do
        smoke "$target" &
        running+=($!)
        if ((${#running[@]} >= at_once)); then
            wait "${running[0]}" || failed=1
            running=("${running[@]:1}")
        fi
    done
    for pid in "${running[@]}"; do
        wait "$pid" || failed=1
    done
    exit $failed
fi

[[ $# -eq 2 && " ${targets[*]} " == *" $1 "* && "$2" =~ ^[0-9]+$ ]] || usage
mkdir -p "$build/corpus/$1"
run "$1" "$2" "$build/corpus/$1" "$root/fuzz/corpus/$1"
