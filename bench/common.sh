# Shared by the benchmark scripts that run the real program: builds it in "$root/$build", makes a
# work folder removed at exit together with the servers the script started (by their ids,
# "$program_pid" and "$nginx_pid"), and gives free_port and wait_for. Source it after setting
# root and build.
if [[ ! -f "$root/$build/CMakeCache.txt" ]]; then
    launcher=()
    command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    cmake -S "$root" -B "$root/$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQF_BENCH=OFF "${launcher[@]}" >/dev/null
fi
cmake --build "$root/$build" --target quillfen -j 2 >/dev/null
program="$root/$build/quillfen"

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

free_port()
{
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# Waits (at most 30 s) until the port answers HTTP.
wait_for()
{
    for _ in $(seq 1 300); do
        curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
        sleep 0.1
    done
    echo "no server on port $1" >&2
    exit 1
}
