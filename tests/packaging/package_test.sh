#!/usr/bin/env bash
# The Debian packages as scripts/package.sh builds them (the program only, with the hardening flags,
# stripped, its symbols in quillfen-dbgsym): lintian --pedantic without errors or warnings, the
# control data, the contents and Installed-Size, the symbols, hardening-check, both systemd units
# (systemd-analyze verify and security, offline), the manual page; then the program extracted with
# dpkg-deb -x into a temporary root and run headless. As root, the extracted program also runs as a
# user without privileges on a port below 1024: without the capability it ends with status 1 and the
# reason on standard error; with it, it serves, and Qt variables naming plugin folders are ignored.
# Nothing is installed on this machine.
# Usage: package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/packaging/headless.sh
source "$here/headless.sh"
trap cleanup EXIT
build=$1
source_dir=$2

for tool in dpkg-deb dpkg-shlibdeps curl lintian hardening-check; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/install-deps.sh --tests)"
done

# The package build, beside the build folder: at the same depth, so the compiler cache finds the
# objects the test build made with the same flags, and the program is not compiled twice.
tmp=$(make_temp)
packages=$build-package
started=$SECONDS
"$source_dir/scripts/package.sh" --no-deps "$packages" >"$tmp/package.log" 2>&1 || {
    cat "$tmp/package.log" >&2
    fail "scripts/package.sh failed"
}
echo "package build: $((SECONDS - started)) s"
debs=("$packages"/quillfen_*.deb)
ddebs=("$packages"/quillfen-dbgsym_*.ddeb)
((${#debs[@]} == 1)) && [[ -f ${debs[0]} ]] || fail "no single quillfen .deb: ${debs[*]}"
((${#ddebs[@]} == 1)) && [[ -f ${ddebs[0]} ]] || fail "no single quillfen-dbgsym .ddeb: ${ddebs[*]}"
deb=${debs[0]}
ddeb=${ddebs[0]}
grep -q -- '-DBUILD_TESTING=OFF' "$source_dir/scripts/package.sh" || fail "the package build builds the tests"
if grep -q '^BUILD_TESTING:BOOL=ON' "$packages/CMakeCache.txt" || grep -q '^QF_BENCH:BOOL=ON' "$packages/CMakeCache.txt"; then
    fail "the package build folder is configured with tests or benchmarks"
fi

# lintian, pedantic: no error and no warning; the other tags are shown.
tags=$(lintian --pedantic --tag-display-limit 0 "$deb" 2>&1) || true
echo "$tags"
if grep -q '^[EW]: ' <<<"$tags"; then
    fail "lintian reports errors or warnings"
fi

# Control data.
[[ $(dpkg-deb -f "$deb" Package) == quillfen ]] || fail "package name: $(dpkg-deb -f "$deb" Package)"
[[ $(dpkg-deb -f "$deb" Maintainer) == *"<quillfen@users.noreply.github.com>" ]] ||
    fail "maintainer: $(dpkg-deb -f "$deb" Maintainer)"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//')
for need in libcap2-bin shared-mime-info libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 \
    libsodium23 libjpeg62-turbo libboost-url1.81.0 libssl3 libqrencode4; do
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
    ./usr/lib/quillfen/icon-cache/FolderExt.bmp ./usr/lib/quillfen/icon-cache/quillfen-upload.js \
    ./usr/share/applications/quillfen.desktop \
    ./usr/share/icons/hicolor/scalable/apps/quillfen.svg \
    ./usr/share/metainfo/io.github.quillfen.Quillfen.metainfo.xml \
    ./usr/share/systemd/user/quillfen.service ./usr/lib/systemd/system/quillfen@.service \
    ./usr/share/man/man1/quillfen.1.gz ./usr/share/doc/quillfen/README.md ./usr/share/doc/quillfen/copyright \
    ./usr/share/doc/quillfen/changelog.Debian.gz; do
    grep -qxF "$entry" <<<"$contents" || fail "the package lacks $entry"
done
for size in 16 24 32 48 64 128 256; do
    grep -qxF "./usr/share/icons/hicolor/${size}x$size/apps/quillfen.png" <<<"$contents" ||
        fail "the package lacks the ${size}x$size icon"
done
if grep -v '^\./usr/' <<<"$contents" | grep -qv '^\./$'; then
    fail "the package holds files outside /usr: $(grep -v '^\./usr/' <<<"$contents")"
fi
root=$tmp/root
dpkg-deb -x "$deb" "$root"
chmod 755 "$root"

# Installed-Size as dpkg counts it: each file's size in KiB rounded up, 1 for every other entry.
counted=$(find "$root" -mindepth 1 \( -type f -printf '%s\n' \) -o \( ! -type f -printf 'x\n' \) |
    awk '$1 == "x" { total += 1; next } { total += int(($1 + 1023) / 1024) } END { print total }')
declared=$(dpkg-deb -f "$deb" Installed-Size)
echo "Installed-Size: $declared (counted: $counted)"
((declared == counted)) || fail "Installed-Size is $declared, the contents make $counted"

# The program is stripped; its symbols are in the dbgsym package under its build id.
program=$root/usr/lib/quillfen/quillfen
! readelf -S "$program" | grep -q '\.debug_info' || fail "the packaged program is not stripped"
build_id=$(readelf -n "$program" | sed -n 's/.*Build ID: *\([0-9a-f]*\).*/\1/p')
[[ -n $build_id ]] || fail "the packaged program has no build id"
dbg=$tmp/dbgsym
dpkg-deb -x "$ddeb" "$dbg"
symbols=$dbg/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
[[ -f $symbols ]] || fail "quillfen-dbgsym lacks $symbols: $(find "$dbg" -type f)"
readelf -S "$symbols" | grep -q '\.debug_info' || fail "$symbols holds no debugging information"
[[ $(dpkg-deb -f "$ddeb" Depends) == "quillfen (= $(dpkg-deb -f "$deb" Version))" ]] ||
    fail "quillfen-dbgsym depends on: $(dpkg-deb -f "$ddeb" Depends)"

# Hardening: fortify, stack protector, full RELRO with -z now, PIE: what Debian 12's dpkg-buildflags
# gives. Control-flow protection is not among its flags there (stack-clash protection is reported,
# not required).
hardening-check --nocfprotection "$program" || fail "hardening-check rejects the packaged program"

# The units, offline, with ExecStart pointing at the extracted program (it is not installed here).
if command -v systemd-analyze >/dev/null 2>&1; then
    mkdir -p "$tmp/units"
    for unit in usr/share/systemd/user/quillfen.service usr/lib/systemd/system/quillfen@.service; do
        name=$(basename "$unit")
        grep -qx 'ExecStart=/usr/bin/quillfen' "$root/$unit" || fail "$unit does not start /usr/bin/quillfen"
        sed "s#^ExecStart=/usr/bin/quillfen#ExecStart=$root/usr/bin/quillfen#" "$root/$unit" >"$tmp/units/$name"
        verdict=$(systemd-analyze verify --man=no "$tmp/units/$name" 2>&1) || fail "systemd-analyze rejects $unit: $verdict"
        ! grep -q . <<<"$verdict" || fail "systemd-analyze complains about $unit: $verdict"
    done
    cp "$tmp/units/quillfen@.service" "$tmp/units/quillfen@anna.service"
    for unit in quillfen.service quillfen@anna.service; do
        systemd-analyze security --offline=true "$tmp/units/$unit" 2>&1 | grep 'Overall exposure level' || true
    done
else
    fail "systemd-analyze is not installed (package systemd)"
fi
for line in Environment=QT_QPA_PLATFORM=offscreen Restart=on-failure KillSignal=SIGTERM; do
    grep -qx "$line" "$root/usr/share/systemd/user/quillfen.service" || fail "the user unit lacks $line"
done
for line in User=%i AmbientCapabilities=CAP_NET_BIND_SERVICE NoNewPrivileges=yes ProtectSystem=full PrivateTmp=yes; do
    grep -qx "$line" "$root/usr/lib/systemd/system/quillfen@.service" || fail "the system unit lacks $line"
done

# The manual page renders without warnings.
warnings=$(MANWIDTH=80 man --warnings=all -l "$root/usr/share/man/man1/quillfen.1.gz" 2>&1 >/dev/null) ||
    fail "man cannot render the manual page: $warnings"
[[ -z $warnings ]] || fail "the manual page renders with warnings: $warnings"

# The extracted program, headless. A plugin folder is planted for every run; Qt reports each folder
# it scans (QT_DEBUG_PLUGINS), so the output tells whether the planted one was looked at.
planted=$tmp/planted-plugins
mkdir -p "$planted/platforms"
printf 'not a plugin\n' >"$planted/platforms/libqplanted.so"
chmod -R a+rX "$planted"
QF_EXTRA_ENV="QT_PLUGIN_PATH=$planted QT_QPA_PLATFORM_PLUGIN_PATH=$planted/platforms QT_DEBUG_PLUGINS=1"
runner=$(unprivileged_runner "$tmp")
if [[ -n $runner ]] && command -v setcap >/dev/null 2>&1 && file_caps_work "$root" &&
    port=$(free_port 600 1000); then
    # Without the capability: the port cannot be bound, the program says why and ends with 1, and
    # (nothing raised) the planted folder is scanned: the evidence below means something.
    home=$tmp/home-plain
    prepare_home "$home" "$port" 65534:65534
    # shellcheck disable=SC2086
    start_program "$home" "$program" $runner
    wait_exit "$home"
    ((QF_STATUS == 1)) || fail "without the capability the program ended with $QF_STATUS: $(cat "$home/output.log")"
    grep -qF "Failed to start server (port: $port)." "$home/output.log" || fail "no failure line: $(cat "$home/output.log")"
    grep -qF "Port $port needs the right to bind privileged ports: choose a port above 1023 or install the package." \
        "$home/output.log" || fail "no reason on standard error: $(cat "$home/output.log")"
    grep -qF "$planted" "$home/output.log" || fail "Qt did not scan the planted folder without the capability"

    # With the capability, as the postinst grants it.
    setcap cap_net_bind_service=+ep "$program" || fail "setcap failed"
    echo "running the extracted program with cap_net_bind_service as uid 65534 on port $port"
    home=$tmp/home-capable
    prepare_home "$home" "$port" 65534:65534
    # shellcheck disable=SC2086
    run_headless "$home" "$port" "$root/usr/bin/quillfen" $runner
    ! grep -qF "$planted" "$home/output.log" ||
        fail "with the capability Qt still scanned the planted folder: $(grep -F "$planted" "$home/output.log")"
else
    echo "SKIP (part): the runs with and without the capability need root, setpriv and file capabilities"
    home=$tmp/home
    port=$(free_port 20000 32000) || fail "no free port"
    prepare_home "$home" "$port"
    run_headless "$home" "$port" "$root/usr/bin/quillfen"
fi
[[ $(app_folder_of "$home") == "$root/usr/lib/quillfen/" ]] ||
    fail "application folder reported: $(app_folder_of "$home")"
[[ -d $home/.local/share/Quillfen/icon-cache ]] || fail "the shipped icon cache was not copied into the data folder"
echo "package: ok"
