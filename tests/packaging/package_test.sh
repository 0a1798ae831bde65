#!/usr/bin/env bash
# The Debian package: built with cpack from the install rules, its control data (dependencies from
# dpkg-shlibdeps, the postinst granting the port-80 capability), its contents, and the program
# extracted with dpkg-deb -x into a temporary root and run headless until it answers the login
# page on 127.0.0.1. Nothing is installed on this machine.
# Usage: package_test.sh BUILD_DIR CPACK
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/packaging/headless.sh
source "$here/headless.sh"
trap cleanup EXIT
build=$1
cpack=$2

for tool in dpkg-deb dpkg-shlibdeps curl; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done

tmp=$(make_temp)
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 || {
    cat "$tmp/cpack.log" >&2
    fail "cpack failed"
}
debs=("$tmp"/out/*.deb)
if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
    fail "cpack made no single .deb: ${debs[*]}"
fi
deb=${debs[0]}

# Control data.
[[ $(dpkg-deb -f "$deb" Package) == quillfen ]] || fail "package name: $(dpkg-deb -f "$deb" Package)"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//')
for need in libcap2-bin shared-mime-info libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 \
    libsodium23 libjpeg62-turbo libboost-url1.81.0 libssl3; do
    grep -qxF "$need" <<<"$names" || fail "Depends lacks $need"
done
dpkg-deb -e "$deb" "$tmp/control"
[[ -x $tmp/control/postinst ]] || fail "no executable postinst"
grep -q 'setcap cap_net_bind_service=+ep "/usr/lib/quillfen/quillfen"' "$tmp/control/postinst" ||
    fail "the postinst does not grant cap_net_bind_service to /usr/lib/quillfen/quillfen"
sh -n "$tmp/control/postinst" || fail "the postinst is not a valid shell script"

# Contents.
contents=$(dpkg-deb -c "$deb" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }')
for entry in "./usr/bin/quillfen -> ../lib/quillfen/quillfen" ./usr/lib/quillfen/quillfen \
    ./usr/lib/quillfen/icon-cache/FolderExt.bmp ./usr/share/applications/quillfen.desktop \
    ./usr/share/icons/hicolor/scalable/apps/quillfen.svg \
    ./usr/share/metainfo/io.github.quillfen.Quillfen.metainfo.xml \
    ./usr/lib/systemd/user/quillfen.service ./usr/share/doc/quillfen/README.md; do
    grep -qxF "$entry" <<<"$contents" || fail "the package lacks $entry"
done
for size in 16 24 32 48 64 128 256; do
    grep -qxF "./usr/share/icons/hicolor/${size}x$size/apps/quillfen.png" <<<"$contents" ||
        fail "the package lacks the ${size}x$size icon"
done
if grep -v '^\./usr/' <<<"$contents" | grep -qv '^\./$'; then
    fail "the package holds files outside /usr: $(grep -v '^\./usr/' <<<"$contents")"
fi

# The extracted program, headless.
root=$tmp/root
dpkg-deb -x "$deb" "$root"
chmod 755 "$root"
unit=$root/usr/lib/systemd/user/quillfen.service
for line in ExecStart=/usr/bin/quillfen Environment=QT_QPA_PLATFORM=offscreen Restart=on-failure \
    KillSignal=SIGTERM; do
    grep -qx "$line" "$unit" || fail "the user unit lacks $line"
done

home=$tmp/home
runner=$(unprivileged_runner "$tmp")
port=""
# As root, do what the postinst does and run the program as a user without privileges on a port
# below 1024: only the granted capability lets it listen there.
if [[ -n $runner ]] && command -v setcap >/dev/null 2>&1 && file_caps_work "$root" &&
    setcap cap_net_bind_service=+ep "$root/usr/lib/quillfen/quillfen" 2>/dev/null; then
    port=$(free_port 600 1000) || port=""
fi
if [[ -n $port ]]; then
    echo "running the extracted program with cap_net_bind_service as uid 65534 on port $port"
    prepare_home "$home" "$port" 65534:65534
else
    echo "running the extracted program as $(id -un) on an unprivileged port"
    runner=""
    port=$(free_port 20000 60000) || fail "no free port"
    prepare_home "$home" "$port"
fi
# shellcheck disable=SC2086
run_headless "$home" "$port" "$root/usr/bin/quillfen" $runner
[[ $(app_folder_of "$home") == "$root/usr/lib/quillfen/" ]] ||
    fail "application folder reported: $(app_folder_of "$home")"
[[ -d $home/.local/share/Quillfen/icon-cache ]] || fail "the shipped icon cache was not copied into the data folder"
echo "package: ok"
