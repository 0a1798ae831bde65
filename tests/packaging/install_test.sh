#!/usr/bin/env bash
# cmake --install into a temporary prefix: the layout, the units and the manual page, then headless
# starts of the installed program. An installed program never writes beside itself, also when it runs
# as root: "WindowPositions.List" lies in the data folder, and the prefix stays as it was installed.
# Only a program in its build folder (beside "CMakeCache.txt") keeps its window places there.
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
[[ -f $app/icon-cache/quillfen-upload.js ]] || fail "the upload page's script is not in the icon-cache folder"
user_unit=share/systemd/user/quillfen.service
system_unit=lib/systemd/system/quillfen@.service
for file in share/applications/quillfen.desktop share/icons/hicolor/scalable/apps/quillfen.svg \
    share/metainfo/io.github.quillfen.Quillfen.metainfo.xml share/doc/quillfen/README.md \
    share/doc/quillfen/copyright share/doc/quillfen/changelog.Debian.gz share/man/man1/quillfen.1.gz \
    "$user_unit" "$system_unit"; do
    [[ -f $prefix/$file ]] || fail "$file is not installed"
done
for size in 16 24 32 48 64 128 256; do
    icon=$prefix/share/icons/hicolor/${size}x$size/apps/quillfen.png
    [[ -f $icon ]] || fail "the ${size}x$size icon is not installed"
    if command -v file >/dev/null 2>&1; then
        file "$icon" | grep -q "PNG image data, $size x $size" || fail "$icon is not a $size x $size PNG"
    fi
done
for unit in "$user_unit" "$system_unit"; do
    grep -qx "ExecStart=$prefix/bin/quillfen" "$prefix/$unit" || fail "$unit does not start $prefix/bin/quillfen"
done
if command -v systemd-analyze >/dev/null 2>&1; then
    # Offline: no running systemd is needed. The manual page is not installed on this machine.
    for unit in "$user_unit" "$system_unit"; do
        verdict=$(systemd-analyze verify --man=no "$prefix/$unit" 2>&1) ||
            fail "systemd-analyze rejects $unit: $verdict"
        ! grep -q . <<<"$verdict" || fail "systemd-analyze complains about $unit: $verdict"
    done
else
    echo "note: systemd-analyze is not installed; the units' syntax is not checked"
fi
if command -v man >/dev/null 2>&1; then
    warnings=$(MANWIDTH=80 man --warnings=all -l "$prefix/share/man/man1/quillfen.1.gz" 2>&1 >/dev/null) ||
        fail "man cannot render the manual page: $warnings"
    [[ -z $warnings ]] || fail "the manual page renders with warnings: $warnings"
else
    echo "note: man is not installed; the manual page is not rendered"
fi

# The runs. Each: a home of its own, a window-positions file already in the data folder (its values
# must come back out), one headless run; then where the positions were written, and whether the
# prefix changed. Run as root in CI, so the installed run is also the run as root.
build_copy=$tmp/build-folder
mkdir -p "$build_copy"
cp -a "$app/." "$build_copy/"
: >"$build_copy/CMakeCache.txt"
runs=(
    # name          program                     positions written to
    "installed      $prefix/bin/quillfen         data"
    "build-folder   $build_copy/quillfen         application"
)
for run in "${runs[@]}"; do
    read -r name program where <<<"$run"
    home=$tmp/home-$name
    port=$(free_port 20000 32000) || fail "no free port"
    prepare_home "$home" "$port"
    data_positions=$home/.local/share/Quillfen/WindowPositions.List
    printf '[main]\nwidth=1013\nheight=677\nactivepage=2\n' >"$data_positions"
    before=$(snapshot "$prefix")
    run_headless "$home" "$port" "$program"
    [[ $(snapshot "$prefix") == "$before" ]] ||
        fail "$name: the run changed the prefix: $(diff <(echo "$before") <(snapshot "$prefix"))"
    grep -q '^port=' "$home/.local/share/Quillfen/Settings.List" || fail "$name: the settings were not saved at SIGTERM"
    folder=$(dirname "$(readlink -f "$program")")
    if [[ $where == data ]]; then
        [[ $(app_folder_of "$home") == "$app/" ]] || fail "$name: application folder reported: $(app_folder_of "$home")"
        [[ ! -e $folder/WindowPositions.List ]] || fail "$name: WindowPositions.List was written beside the program"
        grep -q '^hc1s0w=' "$data_positions" || fail "$name: the data folder's WindowPositions.List was not written"
        for entry in width=1013 height=677 activepage=2; do
            grep -q "^$entry" "$data_positions" || fail "$name: $entry was not read back: $(cat "$data_positions")"
        done
    else
        grep -q '^hc1s0w=' "$folder/WindowPositions.List" ||
            fail "$name: no WindowPositions.List in the build folder"
        ! grep -q '^hc1s0w=' "$data_positions" || fail "$name: the data folder's WindowPositions.List was written"
    fi
done
echo "install layout, units, manual page and headless runs: ok"
