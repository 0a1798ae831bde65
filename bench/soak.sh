#!/usr/bin/env bash
# A soak of the web side on loopback: SECONDS_TO_RUN (default 60) seconds of mixed traffic against
# the real program: folder listings, downloads without and with a speed limit, uploads, logins, ten
# slow clients (heads sent a byte at a time, bodies at a few KiB a second) and 500 idle connections
# kept open (reopened when the server times them out). Passes when no request failed, the resident
# memory grew by less than 10 MiB after the first 10 s, and at the end the program holds no shared
# file open any more (every transfer has ended). Prints requests, failures and memory at 10 s and
# at the end.
# Usage: soak.sh [BUILD_FOLDER] [SECONDS_TO_RUN]   (defaults: build, 60). Builds the program first
# unless QF_PROGRAM names it. Everything runs in a temporary folder that is HOME and XDG_DATA_HOME for
# the program; all traffic goes to 127.0.0.1 (the idle connections come from 127.0.0.2 and
# 127.0.0.3, so the per-address cap leaves them be); every wait is bounded.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
duration=${2:-60}
for tool in curl python3; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
ulimit -n "$(ulimit -Hn)"

source "$root/bench/common.sh"

mkdir -p "$work/files" "$work/data/Quillfen"
chmod 700 "$work/data/Quillfen"
head -c $((1024 * 1024)) /dev/urandom >"$work/files/one.bin"
head -c $((100 * 1000)) /dev/urandom >"$work/files/small.bin"
for i in $(seq 1 40); do echo "entry $i" >"$work/files/note-$i.txt"; done
write_accounts "fast allowupload=1 downloadspeed=0" "slow downloadspeed=200000"

port=$(free_port)
start_program "$port"

cat >"$work/soak.py" <<'PY'
import asyncio, hashlib, os, random, sys, time

port, duration, pid, files = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
one = open(os.path.join(files, "one.bin"), "rb").read()
small = open(os.path.join(files, "small.bin"), "rb").read()
counts = {"requests": 0, "failures": 0}
failures = []

def rss_kib():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0

async def exchange(request, body_pieces=(), pause=0.0, head_pause=0.0, timeout=60, source=None):
    """Sends one request (the head a byte at a time when head_pause), reads the whole answer."""
    local = (source, 0) if source else None
    reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port, local_addr=local), 10)
    try:
        if head_pause:
            for i in range(len(request)):
                writer.write(request[i:i + 1])
                await writer.drain()
                await asyncio.sleep(head_pause)
        else:
            writer.write(request)
        for piece in body_pieces:
            writer.write(piece)
            await writer.drain()
            if pause:
                await asyncio.sleep(pause)
        await writer.drain()
        data = await asyncio.wait_for(reader.read(-1), timeout)
    finally:
        writer.close()
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head[9:12]) if head.startswith(b"HTTP/1.1 ") else 0
    return status, body

def fail(text):
    counts["failures"] += 1
    if len(failures) < 20:
        failures.append(text)

async def check(name, coroutine, expect):
    counts["requests"] += 1
    try:
        status, body = await coroutine
        ok = expect(status, body)
    except (OSError, asyncio.TimeoutError, ValueError) as e:
        status, ok = repr(e), False
    if not ok:
        fail(f"{name}: {status}")

def get(path):
    return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()

def login_request(user, password):
    form = f"username={user}&password={password}".encode()
    return (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            b"Content-Length: " + str(len(form)).encode() + b"\r\n\r\n" + form)

async def login(user, password):
    status, body = await exchange(login_request(user, password))
    marker = b"CSessionId="
    at = body.find(marker)
    if status != 200 or at < 0:
        raise SystemExit(f"login of {user} failed")
    end = at + len(marker)
    while end < len(body) and body[end:end + 1].isdigit():
        end += 1
    return body[at + len(marker):end].decode()

def upload_request(session, name, content):
    boundary = "soakboundary"
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"filename\"; filename=\"{name}\"\r\n"
            f"Content-Type: application/octet-stream\r\n\r\n").encode() + content + f"\r\n--{boundary}--\r\n".encode()
    head = (f"POST /files/?CSessionId={session} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"Content-Type: multipart/form-data; boundary={boundary}\r\nContent-Length: {len(body)}\r\n\r\n").encode()
    return head, body

async def main():
    fast = await login("fast", "fast-password")
    slow = await login("slow", "slow-password")
    end = time.monotonic() + duration
    uploads = [0]

    async def listings():
        while time.monotonic() < end:
            await check("listing", exchange(get(f"/files/?CSessionId={fast}")),
                        lambda s, b: s == 200 and b"note-40.txt" in b)

    async def downloads():
        while time.monotonic() < end:
            await check("download", exchange(get(f"/files/one.bin?CSessionId={fast}")),
                        lambda s, b: s == 200 and b == one)

    async def limited():
        while time.monotonic() < end:
            await check("limited download", exchange(get(f"/files/small.bin?CSessionId={slow}")),
                        lambda s, b: s == 200 and b == small)

    async def uploader(n):
        while time.monotonic() < end:
            uploads[0] += 1
            name = f"up-{n}-{uploads[0]}.bin"
            content = os.urandom(32 * 1024)
            head, body = upload_request(fast, name, content)
            await check("upload", exchange(head, [body]), lambda s, b: s == 200)
            path = os.path.join(files, name)
            if not (os.path.exists(path) and open(path, "rb").read() == content):
                fail(f"upload: {name} not stored whole")
            await asyncio.sleep(0.2)

    async def logins():
        while time.monotonic() < end:
            await check("login", exchange(login_request("fast", "fast-password")),
                        lambda s, b: s == 200 and f"CSessionId={fast}".encode() in b)
            await asyncio.sleep(0.5)

    async def slow_head():
        while time.monotonic() < end:
            await check("slow head", exchange(get(f"/files/?CSessionId={fast}"), head_pause=0.05),
                        lambda s, b: s == 200 and b"note-1.txt" in b)

    async def slow_body(n):
        while time.monotonic() < end:
            uploads[0] += 1
            name = f"slow-{n}-{uploads[0]}.bin"
            head, body = upload_request(fast, name, os.urandom(12 * 1024))
            pieces = [body[i:i + 1024] for i in range(0, len(body), 1024)]
            # About 4 KiB a second: well above the minimum rate.
            await check("slow upload", exchange(head, pieces, pause=0.25), lambda s, b: s == 200)

    async def idle(source, count):
        held = []
        while time.monotonic() < end:
            held = [w for w in held if not w.is_closing() and not w.transport.is_closing()]
            while len(held) < count and time.monotonic() < end:
                try:
                    _, writer = await asyncio.wait_for(
                        asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0)), 10)
                    held.append(writer)
                except (OSError, asyncio.TimeoutError) as e:
                    fail(f"idle connection: {e!r}")
                    await asyncio.sleep(0.5)
            await asyncio.sleep(1)
        for w in held:
            w.close()

    samples = {}
    async def sampler():
        start = time.monotonic()
        while time.monotonic() < end:
            await asyncio.sleep(1)
            elapsed = time.monotonic() - start
            if "rss10" not in samples and elapsed >= 10:
                samples["rss10"] = rss_kib()
                samples["requests10"] = counts["requests"]
                samples["failures10"] = counts["failures"]

    tasks = [listings(), listings(), downloads(), downloads(), limited(), limited(), uploader(1), uploader(2),
             logins(), sampler(), idle("127.0.0.2", 250), idle("127.0.0.3", 250)]
    tasks += [slow_head() for _ in range(5)] + [slow_body(n) for n in range(5)]
    await asyncio.wait_for(asyncio.gather(*tasks), duration + 120)
    await asyncio.sleep(3)  # answers linger briefly before their connections close
    rss_end = rss_kib()
    still_open = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith(files):
            still_open.append(target)
    rss10 = samples.get("rss10", rss_end)
    print(f"requests at 10 s: {samples.get('requests10', 0)}, failures: {samples.get('failures10', 0)}, "
          f"resident memory: {rss10 / 1024:.1f} MiB")
    print(f"requests at the end: {counts['requests']}, failures: {counts['failures']}, "
          f"resident memory: {rss_end / 1024:.1f} MiB (growth {(rss_end - rss10) / 1024:+.1f} MiB)")
    print(f"shared files still open: {len(still_open)}")
    for line in failures:
        print("  failed:", line)
    ok = counts["failures"] == 0 and rss_end - rss10 < 10 * 1024 and not still_open and counts["requests"] > 0
    print("soak passed" if ok else "soak FAILED")
    sys.exit(0 if ok else 1)

asyncio.run(main())
PY

echo "soak of ${duration}s on 127.0.0.1"
timeout $((duration + 180)) python3 "$work/soak.py" "$port" "$duration" "$program_pid" "$work/files"
