#!/usr/bin/env bash
# Installs everything Quillfen needs, builds it and starts it.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
scripts/build.sh build -DQF_BENCH=OFF
# Port 80 is privileged: let the program bind it where the file system allows capabilities.
setcap cap_net_bind_service=+ep build/quillfen 2>/dev/null || true
exec build/quillfen
