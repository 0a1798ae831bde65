#!/usr/bin/env bash
# Installs everything, then tests Quillfen in two passes and fuzzes it briefly:
#   plain     gcc build in build/: every test, with the browser, packaging, soak and crash-loop tests
#   sanitize  clang build in build-sanitize/ with AddressSanitizer and UndefinedBehaviorSanitizer:
#             every unit and program test again, and the libFuzzer targets (the same core, which
#             carries the fuzzer's coverage), each run briefly from its committed seeds
# The two passes run side by side, each in its own order (build, tests; build, tests, fuzzing), so
# that one pass's compiling fills the processor time the other's tests spend waiting on sockets,
# timers and child programs. Each phase's time is printed at the end, also when a phase fails.
set -euo pipefail
cd "$(dirname "$0")"

# phase NAME COMMAND...: runs the command and notes how long it took in the file $timings, also when
# it fails.
phase() {
    local name=$1 begin=$SECONDS status=0
    shift
    echo "== $name"
    "$@" || status=$?
    printf '  %-26s %5ds%s\n' "$name" $((SECONDS - begin)) "$( ((status == 0)) || echo "  (failed)")" >>"$timings"
    return "$status"
}

# The sanitizer pass, run by the pass below in a session of its own; it stops at its first failing
# phase.
if [[ ${1:-} == --sanitizer-pass ]]; then
    timings=$2
    export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    phase "sanitizer build" env CC=clang CXX=clang++ scripts/build.sh build-sanitize -DQF_SANITIZE=ON -DQF_BENCH=OFF
    phase "sanitizer tests" bash -c 'cd build-sanitize && ctest --output-on-failure -j 2'
    phase "fuzz smoke" scripts/fuzz.sh --smoke 10
    exit 0
fi

timings=$(mktemp)
sanitize_times=$(mktemp)
sanitize_log=$(mktemp)
sanitize_pid=""
started=$SECONDS
report() {
    local status=$?
    # A sanitizer pass still running beside a failed plain pass ends with it.
    if [[ -n "$sanitize_pid" ]]; then
        kill -- -"$sanitize_pid" 2>/dev/null || true
        wait "$sanitize_pid" 2>/dev/null || true
    fi
    echo
    echo "Phase times (plain pass; the sanitizer pass beside it):"
    cat "$timings" "$sanitize_times"
    printf '  %-26s %5ds\n' "total" $((SECONDS - started))
    rm -f "$timings" "$sanitize_times" "$sanitize_log"
    exit $status
}
trap report EXIT

install() {
    scripts/install-deps.sh --tests
    if [[ -f tests/browser/package.json && ! -d tests/browser/node_modules ]]; then
        (cd tests/browser && npm install --no-audit --no-fund)
    fi
}

export QT_QPA_PLATFORM=offscreen
phase "install" install
# The sanitizer pass's output is shown when it ends.
setsid ./test.sh --sanitizer-pass "$sanitize_times" >"$sanitize_log" 2>&1 &
sanitize_pid=$!
phase "plain build" scripts/build.sh build
phase "plain tests" bash -c 'cd build && ctest --output-on-failure -j 2'

wait_sanitize_pass() {
    local status=0
    wait "$sanitize_pid" || status=$?
    sanitize_pid=""
    cat "$sanitize_log"
    return "$status"
}
echo "== sanitizer pass (its output)"
wait_sanitize_pass
