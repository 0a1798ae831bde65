#!/usr/bin/env bash
# Installs everything, then tests Quillfen in two passes and fuzzes it briefly:
#   plain     gcc build in build/: every test, with the browser, packaging, soak and crash-loop tests
#   sanitize  clang build in build-sanitize/ with AddressSanitizer and UndefinedBehaviorSanitizer:
#             every unit and program test again, and the libFuzzer targets (the same core, which
#             carries the fuzzer's coverage), each run briefly from its committed seeds
# Each phase's time is printed at the end, also when a phase fails.
set -euo pipefail
cd "$(dirname "$0")"

timings=()
started=$SECONDS
report() {
    local status=$?
    echo
    echo "Phase times (${#timings[@]} of 6 phases run):"
    printf '  %s\n' "${timings[@]+"${timings[@]}"}"
    printf '  %-26s %5ds\n' "total" $((SECONDS - started))
    exit $status
}
trap report EXIT

# phase NAME COMMAND...: runs the command and notes how long it took.
phase() {
    local name=$1 begin=$SECONDS
    shift
    echo "== $name"
    "$@"
    timings+=("$(printf '%-26s %5ds' "$name" $((SECONDS - begin)))")
}

install() {
    scripts/install-deps.sh --tests
    if [[ -f tests/browser/package.json && ! -d tests/browser/node_modules ]]; then
        (cd tests/browser && npm install --no-audit --no-fund)
    fi
}

export QT_QPA_PLATFORM=offscreen
phase "install" install
phase "plain build" scripts/build.sh build
phase "plain tests" bash -c 'cd build && ctest --output-on-failure -j 2'

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
phase "sanitizer and fuzz build" env CC=clang CXX=clang++ scripts/build.sh build-sanitize -DQF_SANITIZE=ON -DQF_BENCH=OFF
phase "sanitizer tests" bash -c 'cd build-sanitize && ctest --output-on-failure -j 2'
phase "fuzz smoke" scripts/fuzz.sh --smoke 10
