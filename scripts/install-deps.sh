#!/usr/bin/env bash
# Installs what Quillfen needs to build, run and test on Debian 12 (as root, or through sudo).
set -euo pipefail
packages=(
    build-essential cmake ninja-build pkg-config ccache lld
    qt6-base-dev libboost1.81-dev libboost-url1.81-dev libsodium-dev libjpeg62-turbo-dev libssl-dev zlib1g-dev
    libqrencode-dev
    shared-mime-info adwaita-icon-theme hicolor-icon-theme
    libgtest-dev libgmock-dev libbenchmark-dev
    libcap2-bin curl openssl xauth
)
if [[ "${1:-}" == "--tests" ]]; then
    packages+=(chromium nodejs nginx wrk hyperfine libvips-tools libjpeg-turbo-progs imagemagick procps
               dpkg-dev desktop-file-utils appstream file clang libclang-rt-14-dev
               lintian devscripts systemd man-db groff-base zbar-tools
               unzip p7zip-full libarchive-tools zip)
fi
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# nodejs may come from elsewhere than Debian; any working node with npm will do.
if [[ "${1:-}" == "--tests" ]] && ! command -v npm >/dev/null 2>&1; then
    missing+=(npm)
fi
if command -v node >/dev/null 2>&1; then
    filtered=()
    for p in "${missing[@]}"; do [[ "$p" == nodejs ]] || filtered+=("$p"); done
    missing=("${filtered[@]+"${filtered[@]}"}")
fi
if ((${#missing[@]})); then
    sudo=""
    [[ $(id -u) -eq 0 ]] || sudo="sudo"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
