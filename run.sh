#!/usr/bin/env bash
# Installs everything Quillfen needs, builds it (with Debian's hardening flags) and starts it.
set -euo pipefail
cd "$(dirname "$0")"
program=build/quillfen

# Without a display Qt could only end with "Reinstalling the application may fix this problem.";
# say instead how to run the program without one.
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} && -z ${QT_QPA_PLATFORM:-} ]]; then
    cat >&2 <<TEXT
run.sh: no display (neither DISPLAY nor WAYLAND_DISPLAY is set), so the control panel cannot open.
To run Quillfen without a display, build it and start it headless:
    scripts/build.sh build -DQF_BENCH=OFF
    QT_QPA_PLATFORM=offscreen $program
With "startonstartup=1" under [settings] in ~/.local/share/Quillfen/Settings.List the server starts
at once; event-log lines go to standard error. More in the manual page: man -l packaging/quillfen.1
TEXT
    exit 1
fi

scripts/install-deps.sh
scripts/build.sh build -DQF_BENCH=OFF

# Port 80, the default, is privileged: an ordinary user needs the capability to bind it.
if [[ $(id -u) -eq 0 ]]; then
    echo "run.sh: warning: running as root: the web server and every file action its visitors take" \
        "run with root's rights. Run ./run.sh as an ordinary user instead." >&2
else
    granted=0
    if command -v setcap >/dev/null 2>&1 && command -v sudo >/dev/null 2>&1; then
        echo "run.sh: granting $program the right to bind port 80 (sudo setcap cap_net_bind_service=+ep)"
        sudo setcap cap_net_bind_service=+ep "$program" && granted=1
    fi
    if ((granted == 0)); then
        echo "run.sh: $program may not bind port 80 (setcap through sudo was not possible), so starting" \
            "the server on port 80 will fail: choose a port above 1023 in Settings, or run" \
            "'sudo setcap cap_net_bind_service=+ep $program' yourself." >&2
    fi
fi
exec "$program"
