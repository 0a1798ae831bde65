#!/usr/bin/env bash
# Requests per second, measured with wrk on loopback without keep-alive, of
#   - the listing of a folder of FILES files that the program serves to a logged-in account, beside
#     nginx's autoindex of the same folder, and
#   - the program's login page, beside nginx serving a static file of the same size;
# then prints both ratios. Usage: listing.sh [BUILD_FOLDER] [SECONDS] [CONNECTIONS] [FILES]
# (defaults: build, 10, 16, 10000; the listing's goal is twice nginx's rate). Builds the program in
# BUILD_FOLDER first. Everything runs in a temporary folder that is HOME and XDG_DATA_HOME for the program, and only on 127.0.0.1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
seconds=${2:-10}
connections=${3:-16}
files=${4:-10000}
for tool in wrk nginx curl python3; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

# The program built, a work folder, cleanup at exit, free_port and wait_for.
source "$root/bench/common.sh"
# wrk's requests per second for one address; every request on a new connection.
rate()
{
    local out
    out=$(wrk -t 2 -c "$connections" -d "${seconds}s" -H "Connection: close" "$1")
    if grep -q "Non-2xx" <<<"$out"; then
        echo "unexpected status while measuring $1:" >&2
        echo "$out" >&2
        exit 1
    fi
    awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}

# The shared folder: FILES files of a few hundred bytes each.
mkdir -p "$work/files" "$work/static" "$work/home" "$work/data/Quillfen" "$work/nginx-temp"
chmod 700 "$work/data/Quillfen"
python3 - "$work/files" "$files" <<'PY'
import os, sys
for i in range(int(sys.argv[2])):
    with open(os.path.join(sys.argv[1], f"file-{i:05d}.txt"), "w") as f:
        f.write("x" * (100 + (i * 37) % 900))
PY

program_port=$(free_port)
nginx_port=$(free_port)
write_accounts "bench nick=Bench addr=0.0.0.0 downloadspeed=0"

start_program "$program_port"

sed -e "s|@WORK@|$work|g" -e "s|@PORT@|$nginx_port|g" -e "s|@USER@|$(id -un)|g" "$root/bench/nginx/listing.conf" >"$work/nginx.conf"
start_nginx "$nginx_port"

id=$(login "$program_port" bench bench-password)
listing="http://127.0.0.1:$program_port/files/?CSessionId=$id"
page=$(curl -s "$listing")
[[ $(grep -o 'file-[0-9]*\.txt<' <<<"$page" | wc -l) -eq "$files" ]] || { echo "the listing lacks files" >&2; exit 1; }
[[ $(curl -s "http://127.0.0.1:$nginx_port/files/" | grep -o 'file-[0-9]*\.txt<' | wc -l) -eq "$files" ]] ||
    { echo "nginx's listing lacks files" >&2; exit 1; }

curl -s -o "$work/static/login.html" "http://127.0.0.1:$program_port/"
login_size=$(stat -c %s "$work/static/login.html")
listing_size=${#page}

echo "listing of $files files (program page $listing_size bytes), $seconds s each, $connections connections, no keep-alive"
program_listing=$(rate "$listing")
nginx_listing=$(rate "http://127.0.0.1:$nginx_port/files/")
echo "login page ($login_size bytes) against the same bytes as a static file"
program_login=$(rate "http://127.0.0.1:$program_port/")
nginx_static=$(rate "http://127.0.0.1:$nginx_port/static/login.html")

python3 - "$program_listing" "$nginx_listing" "$program_login" "$nginx_static" <<'PY'
import sys
pl, nl, pg, ns = map(float, sys.argv[1:])
print(f"program listing:       {pl:10,.0f} requests/s")
print(f"nginx autoindex:       {nl:10,.0f} requests/s")
print(f"ratio listing:         {pl / nl:10.2f} (program / nginx, goal >= 2)")
print(f"program login page:    {pg:10,.0f} requests/s")
print(f"nginx static file:     {ns:10,.0f} requests/s")
print(f"ratio login page:      {pg / ns:10.2f} (program / nginx)")
PY
