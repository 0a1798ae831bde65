# Shared by the benchmark scripts that run the real program: builds it in "$root/$build" (or in $build
# when it is absolute), makes a
# work folder removed at exit together with the servers the script started (by their ids,
# "$program_pid" and "$nginx_pid"), and gives free_port and wait_for. Source it after setting
# root and build. A script that talks HTTPS sets scheme=https and curl_tls=(--cacert FILE) first;
# wait_for and login then use them.
# With QF_PROGRAM set (a test run from ctest) that program is used as it is.
if [[ -n "${QF_PROGRAM:-}" ]]; then
    program=$QF_PROGRAM
else
    build_dir=$build # an absolute folder as it is, else inside the source folder
    [[ $build_dir == /* ]] || build_dir=$root/$build
    if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
        launcher=()
        command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
        cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQF_BENCH=OFF "${launcher[@]}" >/dev/null
    fi
    cmake --build "$build_dir" --target quillfen -j 2 >/dev/null
    program="$build_dir/quillfen"
fi

scheme=${scheme:-http}
[[ -v curl_tls ]] || curl_tls=()
work=$(mktemp -d)
program_pid=""
nginx_pid=""
cleanup()
{
    # Only the two servers this script started, by their ids.
    [[ -n "$program_pid" ]] && kill -TERM "$program_pid" 2>/dev/null && wait "$program_pid" 2>/dev/null || true
    [[ -n "$nginx_pid" ]] && kill -TERM "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# free_port: a free port on 127.0.0.1 from below the kernel's range for outgoing connections (32768 and
# up), so that no client elsewhere on the machine takes it before the server listens on it.
free_port()
{
    python3 - <<'PY'
import random, socket
for port in [random.randrange(20000, 32000) for _ in range(50)] + [0]:
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        print(s.getsockname()[1])
        break
    except OSError:
        pass
    finally:
        s.close()
PY
}
# Waits (at most 30 s) until the port answers HTTP.
wait_for()
{
    for _ in $(seq 1 300); do
        curl -s "${curl_tls[@]}" -o /dev/null "$scheme://127.0.0.1:$1/" && return 0
        sleep 0.1
    done
    echo "no server on port $1" >&2
    exit 1
}

# write_accounts "NAME [KEY=VALUE ...]" ...: the accounts file, one account per argument. Each has the
# password NAME-password in plain text (the program turns it into a hash when it loads the file) and
# the alias "files" for "$work/files/" unless a virt= pair names others.
write_accounts()
{
    local index=0 spec pair virt words
    {
        printf '[users]\nusers=%s\n' "$#"
        for spec in "$@"; do
            read -r -a words <<<"$spec"
            virt="virt=files=$work/files/;"
            printf '[user%s]\nuser=%s\npass=%s-password\n' "$index" "${words[0]}" "${words[0]}"
            for pair in "${words[@]:1}"; do
                if [[ $pair == virt=* ]]; then virt=$pair; else echo "$pair"; fi
            done
            echo "$virt"
            index=$((index + 1))
        done
    } >"$work/data/Quillfen/accounts.list"
}

# start_program PORT: writes "Settings.List" for PORT (server started at once, no update check,
# sessions kept 10 minutes, then the lines in "$settings_extra" if set), protects the accounts file the script wrote to
# "$work/data/Quillfen/accounts.list", starts the program with HOME, XDG_DATA_HOME and TMPDIR inside
# the work folder, and waits until it answers.
start_program()
{
    mkdir -p "$work/home" "$work/data/Quillfen" "$work/tmp"
    printf '[settings]\nport=%s\nstartonstartup=1\ndisableupdatecheck=1\nsessiontimeout=600000\n%s' "$1" \
        "${settings_extra:-}" >"$work/data/Quillfen/Settings.List"
    chmod 600 "$work/data/Quillfen/"*
    HOME="$work/home" XDG_DATA_HOME="$work/data" TMPDIR="$work/tmp" QT_QPA_PLATFORM=offscreen \
        QUILLFEN_UPDATE_SERVER=127.0.0.1:1 "$program" >"$work/program.log" 2>&1 &
    program_pid=$!
    wait_for "$1"
}

# login PORT USER PASSWORD: prints the session identifier of a new login.
login()
{
    local page id
    page=$(curl -s "${curl_tls[@]}" --data "username=$2&password=$3" "$scheme://127.0.0.1:$1/")
    id=$(grep -o 'CSessionId=[0-9]*' <<<"$page" | head -n 1 | cut -d= -f2)
    [[ -n "$id" ]] || { echo "login of $2 failed" >&2; exit 1; }
    echo "$id"
}

# The temporary folders of an nginx.conf's http block, inside the work folder.
nginx_temp_paths()
{
    mkdir -p "$work/nginx-temp"
    local kind
    for kind in client_body proxy fastcgi uwsgi scgi; do
        printf '    %s_temp_path %s/nginx-temp/%s;\n' "$kind" "$work" "${kind%_body}"
    done
}

# start_nginx PORT: runs nginx with "$work/nginx.conf" in the foreground of a background job.
start_nginx()
{
    nginx -e "$work/nginx-error.log" -p "$work" -c "$work/nginx.conf" -g "daemon off;" &
    nginx_pid=$!
    wait_for "$1"
}

# reset_peak [PID]: the process's peak memory (VmHWM) starts afresh (default: the program).
reset_peak()
{
    echo 5 >"/proc/${1:-$program_pid}/clear_refs"
}
# peak_kib [PID]: the process's peak memory since the last reset, in KiB (default: the program).
peak_kib()
{
    awk '/^VmHWM:/ { print $2 }' "/proc/${1:-$program_pid}/status"
}
now()
{
    date +%s.%N
}
# make_file PATH BYTES: a file of a repeating pattern of every byte value (CR LF pairs included), not
# sparse, so that reading it costs what reading a real file costs.
make_file()
{
    python3 - "$1" "$2" <<'PY'
import sys
piece = bytes(range(256)) * 4096
with open(sys.argv[1], "wb") as f:
    left = int(sys.argv[2])
    while left > 0:
        f.write(piece[:left])
        left -= len(piece)
PY
}
