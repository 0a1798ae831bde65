#!/usr/bin/env bash
# Configures and builds one build folder, through ccache where it is installed:
#   build.sh FOLDER [cmake arguments...] [--target NAME...]
# FOLDER is taken from the source folder unless it is absolute. Without --target everything is
# built. CC and CXX choose the compilers of a new folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
[[ $dir == /* ]] || dir=$root/$dir
shift
configure=()
targets=()
while (($#)); do
    if [[ "$1" == "--target" ]]; then
        shift
        targets+=("$@")
        break
    fi
    configure+=("$1")
    shift
done
launcher=()
command -v ccache >/dev/null 2>&1 &&
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
export CCACHE_BASEDIR="$root"
# Compiles that use a precompiled header are cached too.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
cmake -S "$root" -B "$dir" -G Ninja "${launcher[@]}" "${configure[@]+"${configure[@]}"}" >/dev/null
cmake --build "$dir" -j "$(nproc)" ${targets[@]+--target "${targets[@]}"}
