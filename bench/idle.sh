#!/usr/bin/env bash
# Idle connections on loopback: COUNT clients (default 2000) connect to the program and then to
# nginx and send nothing. With all of them open, prints each server's threads, open descriptors and
# resident memory, whether a normal request is still answered, and the ratios.
# Usage: idle.sh [BUILD_FOLDER] [COUNT]   (defaults: build, 2000). Builds the program first.
# Everything runs in a temporary folder that is HOME and XDG_DATA_HOME for the program, only on
# 127.0.0.1 (the idle clients connect from 127.0.0.2 upwards, 250 from each, as the program takes at
# most 256 connections from one address); each connect gives up after 5 s, the batch after 120 s.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
count=${2:-2000}
for tool in nginx curl python3; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
ulimit -n "$(ulimit -Hn)" # the clients' own descriptors

source "$root/bench/common.sh"

mkdir -p "$work/files" "$work/data/Quillfen"
chmod 700 "$work/data/Quillfen"
echo small >"$work/files/a.txt"
program_port=$(free_port)
nginx_port=$(free_port)
cat >"$work/nginx.conf" <<NGINX
user $(id -un);
worker_processes 1;
worker_rlimit_nofile $((count * 2 + 1024));
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections $((count + 512)); }
http
{
    access_log off;
$(nginx_temp_paths)
    server
    {
        listen 127.0.0.1:$nginx_port backlog=4096;
        client_header_timeout 120s;
        location / { root $work/files; }
    }
}
NGINX
start_program "$program_port"
start_nginx "$nginx_port"

# Opens COUNT idle connections to PORT, waits until the server holds them, measures the processes
# given (and their children), checks that a request is still answered, closes everything.
# Prints "opened threads descriptors rss_kib answered".
cat >"$work/idle.py" <<'PY'
import os, socket, sys, time, urllib.request

port, count, pids = int(sys.argv[1]), int(sys.argv[2]), [int(p) for p in sys.argv[3:]]

def family(root):
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return found

def measure():
    threads = fds = rss = 0
    for root in pids:
        for pid in family(root):
            try:
                with open(f"/proc/{pid}/status") as f:
                    for line in f:
                        key, _, value = line.partition(":")
                        if key == "Threads":
                            threads += int(value.split()[0])
                        elif key == "VmRSS":
                            rss += int(value.split()[0])
                fds += len(os.listdir(f"/proc/{pid}/fd"))
            except OSError:
                pass
    return threads, fds, rss

deadline = time.monotonic() + 120
sockets = []
for _ in range(count):
    if time.monotonic() > deadline:
        break
    try:
        # 250 from each of 127.0.0.2, 127.0.0.3, ...: the program takes at most 256 from one address.
        source = f"127.0.0.{2 + len(sockets) // 250}"
        sockets.append(socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0)))
    except OSError:
        break
time.sleep(2) # the server takes them in
threads, fds, rss = measure()
try:
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/a.txt", timeout=10) as answer:
        answered = 1 if answer.status in (200, 302) else 0
except Exception as e:
    # The program answers a visitor's unknown document with its login page or an error page.
    answered = 1 if getattr(e, "code", 0) in (401, 403, 404) else 0
for s in sockets:
    s.close()
print(len(sockets), threads, fds, rss, answered)
PY

echo "$count idle connections on 127.0.0.1"
read -r p_open p_threads p_fds p_rss p_ok < <(python3 "$work/idle.py" "$program_port" "$count" "$program_pid")
read -r n_open n_threads n_fds n_rss n_ok < <(python3 "$work/idle.py" "$nginx_port" "$count" "$nginx_pid")
python3 - "$count" "$p_open" "$p_threads" "$p_fds" "$p_rss" "$p_ok" "$n_open" "$n_threads" "$n_fds" "$n_rss" "$n_ok" <<'PY'
import sys
count = int(sys.argv[1])
po, pt, pf, pr, pk, no, nt, nf, nr, nk = map(float, sys.argv[2:])
print(f"{'':24}{'program':>12}{'nginx':>12}")
print(f"{'connections opened':24}{po:12.0f}{no:12.0f}   of {count}")
print(f"{'threads':24}{pt:12.0f}{nt:12.0f}")
print(f"{'open descriptors':24}{pf:12.0f}{nf:12.0f}")
print(f"{'resident memory (MiB)':24}{pr / 1024:12.1f}{nr / 1024:12.1f}")
print(f"{'request answered':24}{'yes' if pk else 'no':>12}{'yes' if nk else 'no':>12}")
print(f"ratios (program / nginx): threads {pt / nt:.1f}, descriptors {pf / nf:.2f}, memory {pr / nr:.2f}")
PY
