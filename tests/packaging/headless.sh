# shellcheck shell=bash
# Shared by the packaging tests: runs an installed program headless in a home of its own, waits for
# the login page on 127.0.0.1 and stops it with SIGTERM. Source it; call `cleanup` on exit.

QF_PIDS=()
QF_TEMP=()

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

skip() {
    echo "SKIP: $*"
    exit 77
}

cleanup() {
    local pid
    for pid in "${QF_PIDS[@]+"${QF_PIDS[@]}"}"; do kill -KILL "$pid" 2>/dev/null || true; done
    local dir
    for dir in "${QF_TEMP[@]+"${QF_TEMP[@]}"}"; do rm -rf "$dir"; done
}

# A temporary folder that other users may traverse (the program may run as another user).
make_temp() {
    local dir
    dir=$(mktemp -d "${TMPDIR:-/tmp}/quillfen-pkg-XXXXXX")
    chmod 755 "$dir"
    QF_TEMP+=("$dir")
    echo "$dir"
}

# True when nothing accepts connections on 127.0.0.1:$1.
port_free() {
    ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# A port in [$1, $2] on which nothing listens (by default from below the kernel's range for outgoing
# connections, 32768 and up, which a test running beside this one may take).
free_port() {
    local low=${1:-20000} high=${2:-32000} port tries
    for ((tries = 0; tries < 50; tries++)); do
        port=$((low + (RANDOM * 32768 + RANDOM) % (high - low + 1)))
        if port_free "$port"; then
            echo "$port"
            return 0
        fi
    done
    return 1
}

# prepare_home HOME PORT [OWNER]: a home with XDG folders and a data folder whose Settings.List
# starts the server at once on PORT.
prepare_home() {
    local home=$1 port=$2 owner=${3:-}
    mkdir -p "$home/.local/share/Quillfen" "$home/.config" "$home/runtime"
    chmod 700 "$home" "$home/runtime"
    printf '[settings]\nport=%s\nstartonstartup=1\ndisableupdatecheck=1\n' "$port" \
        >"$home/.local/share/Quillfen/Settings.List"
    if [[ -n "$owner" ]]; then chown -R "$owner" "$home"; fi
}

# start_program HOME PROGRAM [RUNNER...]: starts PROGRAM headless in HOME, with the variables in
# QF_EXTRA_ENV (NAME=value words) added; sets QF_PID.
start_program() {
    local home=$1 program=$2
    shift 2
    # shellcheck disable=SC2086
    "$@" env -u DISPLAY -u WAYLAND_DISPLAY -u SESSION_MANAGER \
        HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
        XDG_RUNTIME_DIR="$home/runtime" QT_QPA_PLATFORM=offscreen \
        QUILLFEN_UPDATE_SERVER=127.0.0.1:1 ${QF_EXTRA_ENV:-} "$program" \
        >"$home/output.log" 2>&1 &
    QF_PID=$!
    QF_PIDS+=("$QF_PID")
}

# wait_login PORT HOME: waits (at most 60 s) until the program answers the login page.
wait_login() {
    local port=$1 home=$2 i page
    for ((i = 0; i < 240; i++)); do
        page=$(curl -s --max-time 5 "http://127.0.0.1:$port/" 2>/dev/null || true)
        if grep -q 'name="username"' <<<"$page"; then return 0; fi
        if ! kill -0 "$QF_PID" 2>/dev/null; then
            cat "$home/output.log" >&2
            fail "the program ended before it answered on port $port"
        fi
        sleep 0.25
    done
    cat "$home/output.log" >&2
    fail "no login page on 127.0.0.1:$port within 60 s"
}

# stop_program HOME: SIGTERM, then the program must end by itself (at most 30 s) with status 0.
stop_program() {
    local home=$1 i rc=0
    kill -TERM "$QF_PID"
    for ((i = 0; i < 120; i++)); do
        kill -0 "$QF_PID" 2>/dev/null || break
        sleep 0.25
    done
    if kill -0 "$QF_PID" 2>/dev/null; then
        kill -KILL "$QF_PID"
        fail "the program did not end within 30 s of SIGTERM"
    fi
    wait "$QF_PID" || rc=$?
    if ((rc != 0)); then
        cat "$home/output.log" >&2
        fail "the program ended with status $rc after SIGTERM"
    fi
}

# wait_exit HOME: waits (at most 30 s) for the program to end by itself; sets QF_STATUS.
wait_exit() {
    local home=$1 i
    for ((i = 0; i < 120; i++)); do
        kill -0 "$QF_PID" 2>/dev/null || break
        sleep 0.25
    done
    if kill -0 "$QF_PID" 2>/dev/null; then
        kill -KILL "$QF_PID"
        cat "$home/output.log" >&2
        fail "the program did not end by itself within 30 s"
    fi
    QF_STATUS=0
    wait "$QF_PID" || QF_STATUS=$?
}

# snapshot FOLDER: every entry below FOLDER with its type, size, mode and modification time.
snapshot() {
    find "$1" -printf '%P %y %s %m %T@\n' | sort
}

# run_headless HOME PORT PROGRAM [RUNNER...]: one whole run, login page included.
run_headless() {
    local home=$1 port=$2 program=$3
    shift 3
    start_program "$home" "$program" "$@"
    wait_login "$port" "$home"
    stop_program "$home"
}

# The application folder the program reported in its debug log.
app_folder_of() {
    sed -n 's/.*Application folder: \(.*\)$/\1/p' "$1/.local/share/Quillfen/debug.log" | tail -1 | tr -d '\r'
}

# unprivileged_runner FOLDER: the command that runs a program as a user id without privileges
# (65534), when this runs as root, setpriv exists and that user can reach FOLDER.
unprivileged_runner() {
    local runner="setpriv --reuid=65534 --regid=65534 --clear-groups"
    if [[ $(id -u) -eq 0 ]] && command -v setpriv >/dev/null 2>&1 && $runner test -x "$1"; then
        echo "$runner"
    fi
}

# file_caps_work FOLDER: true when a file capability granted to a program in FOLDER takes effect:
# the folder's file system is not mounted nosuid and cap_net_bind_service is in the bounding set.
file_caps_work() {
    local bounding
    bounding=$(sed -n 's/^CapBnd:[[:space:]]*//p' /proc/self/status)
    [[ -n $bounding ]] && (((0x$bounding >> 10) & 1)) || return 1
    if command -v findmnt >/dev/null 2>&1; then
        ! findmnt -no OPTIONS -T "$1" | tr ',' '\n' | grep -qx nosuid
    fi
}
