#!/usr/bin/env bash
# cmake --install into a temporary prefix: the layout, then headless starts of PREFIX/bin/quillfen.
# The application folder is the link's target folder, lib/quillfen. While that folder is writable
# "WindowPositions.List" lies in it; when it is not (the program run by a user who does not own
# it), the data folder's file is read and written, and the application folder's file stays as it was.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/packaging/headless.sh
source "$here/headless.sh"
trap cleanup EXIT
build=$1

command -v curl >/dev/null 2>&1 || skip "curl is not installed"

tmp=$(make_temp)
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || {
    cat "$tmp/install.log" >&2
    fail "cmake --install failed"
}

# The layout.
app=$prefix/lib/quillfen
[[ -L $prefix/bin/quillfen ]] || fail "bin/quillfen is not a symbolic link"
[[ $(readlink "$prefix/bin/quillfen") == ../lib/quillfen/quillfen ]] ||
    fail "bin/quillfen points to $(readlink "$prefix/bin/quillfen")"
[[ -x $app/quillfen && ! -L $app/quillfen ]] || fail "lib/quillfen/quillfen is not the program"
[[ -f $app/icon-cache/FolderExt.bmp ]] || fail "the icon-cache folder is not beside the program"
for file in share/applications/quillfen.desktop share/icons/hicolor/scalable/apps/quillfen.svg \
    share/metainfo/io.github.quillfen.Quillfen.metainfo.xml share/doc/quillfen/README.md \
    lib/systemd/user/quillfen.service; do
    [[ -f $prefix/$file ]] || fail "$file is not installed"
done
for size in 16 24 32 48 64 128 256; do
    icon=$prefix/share/icons/hicolor/${size}x$size/apps/quillfen.png
    [[ -f $icon ]] || fail "the ${size}x$size icon is not installed"
    if command -v file >/dev/null 2>&1; then
        file "$icon" | grep -q "PNG image data, $size x $size" || fail "$icon is not a $size x $size PNG"
    fi
done
grep -qx "ExecStart=$prefix/bin/quillfen" "$prefix/lib/systemd/user/quillfen.service" ||
    fail "the user unit does not start $prefix/bin/quillfen"
if command -v systemd-analyze >/dev/null 2>&1; then
    verdict=$(systemd-analyze verify "$prefix/lib/systemd/user/quillfen.service" 2>&1) ||
        fail "systemd-analyze rejects the user unit: $verdict"
    ! grep -q . <<<"$verdict" || fail "systemd-analyze complains about the user unit: $verdict"
else
    echo "note: systemd-analyze is not installed; the user unit's syntax is not checked"
fi

# First run: the application folder is writable by the one who runs the program.
home=$tmp/home-writer
port=$(free_port 20000 60000) || fail "no free port"
prepare_home "$home" "$port"
run_headless "$home" "$port" "$prefix/bin/quillfen"
[[ $(app_folder_of "$home") == "$app/" ]] || fail "application folder reported: $(app_folder_of "$home")"
[[ -f $app/WindowPositions.List ]] || fail "no WindowPositions.List in the writable application folder"
[[ ! -e $home/.local/share/Quillfen/WindowPositions.List ]] ||
    fail "WindowPositions.List was written to the data folder although the application folder is writable"
grep -q '^port=' "$home/.local/share/Quillfen/Settings.List" || fail "the settings were not saved at SIGTERM"
before=$(cksum <"$app/WindowPositions.List")

# Second run: the application folder is not writable for the program.
home=$tmp/home-reader
port=$(free_port 20000 60000) || fail "no free port"
runner=$(unprivileged_runner "$tmp")
if [[ -n $runner ]]; then
    prepare_home "$home" "$port" 65534:65534
elif [[ $(id -u) -ne 0 ]]; then
    prepare_home "$home" "$port"
    chmod a-w "$app"
else
    echo "SKIP: as root without setpriv the program cannot be run without write access to $app"
    exit 0
fi
# A positions file already in the data folder is the one read: its size and page come back out.
positions=$home/.local/share/Quillfen/WindowPositions.List
printf '[main]\nwidth=1013\nheight=677\nactivepage=2\n' >"$positions"
if [[ -n $runner ]]; then chown 65534:65534 "$positions"; fi
# shellcheck disable=SC2086
run_headless "$home" "$port" "$prefix/bin/quillfen" $runner
chmod u+w "$app"
[[ $(cksum <"$app/WindowPositions.List") == "$before" ]] ||
    fail "the application folder's WindowPositions.List changed although the folder is not writable"
grep -q '^hc1s0w=' "$positions" || fail "the data folder's WindowPositions.List was not written: $(cat "$positions")"
for entry in width=1013 height=677 activepage=2; do
    grep -q "^$entry" "$positions" || fail "$entry was not read back from the data folder's file: $(cat "$positions")"
done
echo "install layout and headless runs: ok"
