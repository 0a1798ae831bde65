#!/usr/bin/env bash
# Builds the Debian package: installs the build tools, builds Quillfen in build/ and packs it
# with CPack into build/quillfen_VERSION_ARCH.deb. Install it with: sudo apt install ./build/quillfen_*.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
if ! command -v dpkg-shlibdeps >/dev/null 2>&1; then
    sudo=""
    [[ $(id -u) -eq 0 ]] || sudo="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends dpkg-dev
fi
"$root/scripts/build.sh" build
(cd "$root/build" && cpack -G DEB)
ls -1 "$root"/build/quillfen_*.deb
