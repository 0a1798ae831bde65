#!/usr/bin/env bash
# ./run.sh without a display tells a newcomer how to run the program headless, instead of letting Qt
# end with "Reinstalling the application may fix this problem.", and installs or builds nothing.
# Usage: runscript_test.sh SOURCE_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/packaging/headless.sh
source "$here/headless.sh"
source_dir=$1

status=0
output=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM PATH=/usr/bin:/bin timeout 20 \
    bash "$source_dir/run.sh" 2>&1) || status=$?
((status == 1)) || fail "run.sh without a display ended with $status: $output"
grep -qF "QT_QPA_PLATFORM=offscreen build/quillfen" <<<"$output" || fail "run.sh does not say how to run headless: $output"
grep -qF "startonstartup=1" <<<"$output" || fail "run.sh does not say how the server starts at once: $output"
! grep -qi "reinstalling" <<<"$output" || fail "Qt's message reached the user: $output"
echo "run.sh without a display: ok"
