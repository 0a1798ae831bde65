#!/usr/bin/env bash
# Many slow downloads at once on loopback: CLIENTS clients (default 500) each fetch the same 1 MiB
# file from an account limited to 100,000 bytes per second, from the program and then from nginx
# with limit_rate 100000 doing the same. Every download must bring the file's exact bytes. Prints,
# for each server, how many completed, the time the whole batch took, the server's peak memory
# during the batch (VmHWM of its processes, reset before the batch) and its thread count at the peak,
# and the ratios.
# Usage: concurrent.sh [BUILD_FOLDER] [CLIENTS]   (defaults: build, 500). Builds the program first.
# Everything runs in a temporary folder that is HOME and XDG_DATA_HOME for the program, only on
# 127.0.0.1 (the clients connect from 127.0.0.2 upwards, 250 from each); every client gives up
# after 120 s. The descriptor limit is raised for the batch (5,000 clients need about 15,000 between
# the clients and the two servers).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
clients=${2:-500}
limit=100000
for tool in nginx curl python3; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

# Enough descriptors for every client and both servers (the program derives its connection cap from
# its limit: four for each connection).
wanted=$((clients * 6 + 2048))
if (($(ulimit -n) < wanted)); then
    ulimit -n "$wanted" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
fi

# The program built, a work folder, cleanup at exit, free_port and wait_for.
source "$root/bench/common.sh"

mkdir -p "$work/files" "$work/home" "$work/data/Quillfen" "$work/nginx-temp"
chmod 700 "$work/data/Quillfen"
head -c $((1024 * 1024)) /dev/urandom >"$work/files/one.bin"

program_port=$(free_port)
nginx_port=$(free_port)
write_accounts "slow downloadspeed=$limit"

cat >"$work/nginx.conf" <<NGINX
user $(id -un);
worker_processes 1;
worker_rlimit_nofile $((clients * 2 + 1024));
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections $((clients + 1024)); }
http
{
    access_log off;
    sendfile on;
$(nginx_temp_paths)
    server
    {
        listen 127.0.0.1:$nginx_port backlog=8192;
        location /files/ { alias $work/files/; limit_rate $limit; }
    }
}
NGINX

start_program "$program_port"
start_nginx "$nginx_port"

session=$(login "$program_port" slow slow-password)

# One batch: CLIENTS downloads at once from one server, while its processes' memory and threads are
# sampled every 50 ms. Prints "completed seconds peak_kib threads_at_peak most_threads".
cat >"$work/batch.py" <<'PY'
import asyncio, hashlib, os, sys, time

port, path, clients, expected_file = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
pids = [int(p) for p in sys.argv[5:]]
with open(expected_file, "rb") as f:
    expected = hashlib.sha256(f.read()).hexdigest()

def family(root):
    # The server process and its children (nginx's worker).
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

def status(pid):
    values = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                values[key] = value.split()
    except OSError:
        return 0, 0, 0
    return int(values.get("VmHWM", [0])[0]), int(values.get("VmRSS", [0])[0]), int(values.get("Threads", [0])[0])

async def fetch(n):
    try:
        # 250 clients from each of 127.0.0.2, 127.0.0.3, ...: the program takes at most 256
        # connections from one address.
        reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(f"127.0.0.{2 + n // 250}", 0))
        writer.write(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        await writer.drain()
        data = await asyncio.wait_for(reader.read(-1), 120)
        writer.close()
    except (OSError, asyncio.TimeoutError):
        return False
    head, _, body = data.partition(b"\r\n\r\n")
    return head.startswith(b"HTTP/1.1 200") and hashlib.sha256(body).hexdigest() == expected

def reset_peak(pid):
    # The peak so far (the login's password hashing, start-up) is not the batch's: start afresh.
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass

async def main():
    for root in pids:
        for pid in family(root):
            reset_peak(pid)
    peak_rss, threads_at_peak, most_threads = 0, 0, 0
    done = asyncio.Event()

    async def sample():
        nonlocal peak_rss, threads_at_peak, most_threads
        while not done.is_set():
            rss = threads = 0
            for root in pids:
                for pid in family(root):
                    _, r, t = status(pid)
                    rss += r
                    threads += t
            if rss > peak_rss:
                peak_rss, threads_at_peak = rss, threads
            most_threads = max(most_threads, threads)
            await asyncio.sleep(0.05)

    sampler = asyncio.create_task(sample())
    start = time.monotonic()
    results = await asyncio.gather(*(fetch(n) for n in range(clients)))
    seconds = time.monotonic() - start
    done.set()
    await sampler
    hwm = sum(status(pid)[0] for root in pids for pid in family(root))
    print(sum(results), f"{seconds:.2f}", max(hwm, peak_rss), threads_at_peak, most_threads)

asyncio.run(main())
PY

echo "$clients downloads of 1 MiB at once, $limit bytes/s each, on 127.0.0.1"
read -r program_done program_seconds program_kib program_threads program_most < <(python3 "$work/batch.py" "$program_port" \
    "/files/one.bin?CSessionId=$session" "$clients" "$work/files/one.bin" "$program_pid")
read -r nginx_done nginx_seconds nginx_kib nginx_threads nginx_most < <(python3 "$work/batch.py" "$nginx_port" \
    "/files/one.bin" "$clients" "$work/files/one.bin" "$nginx_pid")

python3 - "$clients" "$program_done" "$program_seconds" "$program_kib" "$program_threads" \
    "$program_most" "$nginx_done" "$nginx_seconds" "$nginx_kib" "$nginx_threads" "$nginx_most" <<'PY'
import sys
clients = int(sys.argv[1])
pd, ps, pk, pt, pm, nd, ns, nk, nt, nm = map(float, sys.argv[2:])
print(f"{'':24}{'program':>12}{'nginx':>12}")
print(f"{'completed':24}{pd:12.0f}{nd:12.0f}   of {clients}")
print(f"{'seconds for all':24}{ps:12.2f}{ns:12.2f}")
print(f"{'peak memory (MiB)':24}{pk / 1024:12.1f}{nk / 1024:12.1f}")
print(f"{'threads at the peak':24}{pt:12.0f}{nt:12.0f}")
print(f"{'most threads':24}{pm:12.0f}{nm:12.0f}")
print(f"time ratio (program / nginx): {ps / ns:.2f}; memory ratio: {pk / nk:.2f}")
PY
