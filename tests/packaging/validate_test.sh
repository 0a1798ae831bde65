#!/usr/bin/env bash
# The shipped launcher and AppStream metadata pass their validators, and the launcher names the
# program, icon and window class the install layout provides.
# Usage: validate_test.sh DESKTOP_FILE METAINFO_FILE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/packaging/headless.sh
source "$here/headless.sh"
desktop=$1
metainfo=$2

for tool in desktop-file-validate appstreamcli; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
desktop-file-validate "$desktop" || fail "desktop-file-validate rejects $desktop"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli rejects $metainfo"
for line in Name=Quillfen Exec=quillfen Icon=quillfen "Categories=Network;FileTransfer;" \
    StartupWMClass=quillfen Type=Application; do
    grep -qxF "$line" "$desktop" || fail "$desktop lacks $line"
done
grep -qF '<launchable type="desktop-id">quillfen.desktop</launchable>' "$metainfo" ||
    fail "the metainfo does not launch quillfen.desktop"
grep -q '<release version="[0-9]' "$metainfo" || fail "the metainfo names no release version"
grep -qF '<project_license>MIT</project_license>' "$metainfo" || fail "the metainfo does not name the MIT licence"
grep -qF '<update_contact>quillfen@users.noreply.github.com</update_contact>' "$metainfo" ||
    fail "the metainfo names no maintainer address"
echo "launcher and metainfo: ok"
