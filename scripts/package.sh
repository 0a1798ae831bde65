#!/usr/bin/env bash
# Builds the Debian packages quillfen and quillfen-dbgsym into FOLDER (default build-package): the
# program only (no tests, no benchmarks), with Debian's hardening flags, stripped, its debugging
# symbols in quillfen-dbgsym. Install with: sudo apt install ./build-package/quillfen_*.deb
# Usage: package.sh [--no-deps] [FOLDER]    (--no-deps: the build tools are known to be installed)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deps=1
if [[ ${1:-} == --no-deps ]]; then
    deps=0
    shift
fi
folder=${1:-build-package}
[[ $folder == /* ]] || folder=$root/$folder
if ((deps)); then
    "$root/scripts/install-deps.sh"
    if ! command -v dpkg-shlibdeps >/dev/null 2>&1; then
        sudo=""
        [[ $(id -u) -eq 0 ]] || sudo="sudo"
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends dpkg-dev
    fi
fi
# Through the compiler cache as the other builds are, so objects a test build made with the same
# flags are not compiled again.
"$root/scripts/build.sh" "$folder" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DQF_BENCH=OFF \
    -DQF_SANITIZE=OFF -DQF_HARDENING=ON --target quillfen
rm -f "$folder"/quillfen_*.deb "$folder"/quillfen-dbgsym_*.ddeb
(cd "$folder" && cpack -G DEB >/dev/null)

# CPack counts Installed-Size in 512-byte blocks; dpkg counts each file's size in KiB, rounded up,
# and 1 for every other entry. Each package is packed again with the field as dpkg counts it.
for package in "$folder"/quillfen_*.deb "$folder"/quillfen-dbgsym_*.ddeb; do
    work=$(mktemp -d)
    dpkg-deb -R "$package" "$work/tree"
    size=$(cd "$work/tree" && find . -mindepth 1 -path ./DEBIAN -prune -o \
        \( -type f -printf '%s\n' \) -o \( ! -type f -printf 'x\n' \) |
        awk '$1 == "x" { total += 1; next } { total += int(($1 + 1023) / 1024) } END { print total }')
    sed -i "s/^Installed-Size: .*/Installed-Size: $size/" "$work/tree/DEBIAN/control"
    dpkg-deb --root-owner-group -Zxz --build "$work/tree" "$package" >/dev/null
    rm -rf "$work"
done
ls -1 "$folder"/quillfen_*.deb "$folder"/quillfen-dbgsym_*.ddeb
