#!/usr/bin/env bash
# Installs everything, then tests Quillfen in two passes and fuzzes it briefly:
#   plain     gcc build in build/: every test, with the browser, packaging, soak and crash-loop tests
#   sanitize  clang build in build-sanitize/ with AddressSanitizer and UndefinedBehaviorSanitizer
#             (built beside the plain build and tests): every unit and program test again, and the
#             libFuzzer targets (the same core, which carries the fuzzer's coverage), each run briefly
#             from its committed seeds
# Each phase's time is printed at the end, also when a phase fails.
set -euo pipefail
cd "$(dirname "$0")"

timings=()
started=$SECONDS
sanitize_pid=""
sanitize_log=""
report() {
    local status=$?
    # A sanitizer build still running beside failed tests ends with them.
    if [[ -n "$sanitize_pid" ]]; then
        kill -- -"$sanitize_pid" 2>/dev/null || true
        wait "$sanitize_pid" 2>/dev/null || true
    fi
    [[ -n "$sanitize_log" ]] && rm -f "$sanitize_log"
    echo
    echo "Phase times (${#timings[@]} of 6 phases run):"
    printf '  %s\n' "${timings[@]+"${timings[@]}"}"
    printf '  %-26s %5ds\n' "total" $((SECONDS - started))
    exit $status
}
trap report EXIT

# phase NAME COMMAND...: runs the command and notes how long it took, also when it fails.
phase() {
    local name=$1 begin=$SECONDS status=0
    shift
    echo "== $name"
    "$@" || status=$?
    timings+=("$(printf '%-26s %5ds' "$name" $((SECONDS - begin)))")
    return "$status"
}

install() {
    scripts/install-deps.sh --tests
    if [[ -f tests/browser/package.json && ! -d tests/browser/node_modules ]]; then
        (cd tests/browser && npm install --no-audit --no-fund)
    fi
}

sanitize_build() {
    CC=clang CXX=clang++ scripts/build.sh build-sanitize -DQF_SANITIZE=ON -DQF_BENCH=OFF
}

export QT_QPA_PLATFORM=offscreen
phase "install" install
# The sanitizer build runs beside the plain build and the plain tests on whatever processor time they
# leave (at the lowest priority, so the tests' timing is theirs): the plain build's last minutes are
# one large unit on one core, and the plain tests spend much of their time waiting on sockets, timers
# and child programs. Its output is shown when it ends.
sanitize_log=$(mktemp)
setsid nice -n 19 bash -c "$(declare -f sanitize_build); sanitize_build" >"$sanitize_log" 2>&1 &
sanitize_pid=$!
phase "plain build" scripts/build.sh build

wait_sanitize_build() {
    local status=0
    wait "$sanitize_pid" || status=$?
    sanitize_pid=""
    cat "$sanitize_log"
    return "$status"
}
phase "plain tests" bash -c 'cd build && ctest --output-on-failure -j 2'

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
phase "sanitizer build (rest)" wait_sanitize_build
phase "sanitizer tests" bash -c 'cd build-sanitize && ctest --output-on-failure -j 2'
phase "fuzz smoke" scripts/fuzz.sh --smoke 10
