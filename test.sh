#!/usr/bin/env bash
# Installs everything, builds Quillfen twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test on both builds, then each fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh --tests
if [[ -f tests/browser/package.json && ! -d tests/browser/node_modules ]]; then
    (cd tests/browser && npm install --no-audit --no-fund)
fi
export QT_QPA_PLATFORM=offscreen
scripts/build.sh build
(cd build && ctest --output-on-failure -j 2)
# The fuzz targets, briefly, from their seeds (clang build in build-fuzz).
scripts/fuzz.sh --smoke 10
scripts/build.sh build-asan -DQF_SANITIZE=ON -DQF_BENCH=OFF
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j 2)
