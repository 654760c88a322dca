#!/usr/bin/env bash
# Installs what is missing, then configures and builds everything into the build folder
# (GLIMMERBOX_BUILD_DIR, default ./build). Extra arguments go to the CMake configure step,
# e.g. scripts/build.sh -DSANITIZE='address;undefined'. GLIMMERBOX_BUILD_TARGETS (space-separated)
# builds only those targets and what they need.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${GLIMMERBOX_BUILD_DIR:-$root/build}

"$root/scripts/install-deps.sh"

# Let ccache share results between clones in different folders (CI builds a fresh clone each
# time): paths are hashed relative to the clone, and the build folder is not hashed.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
# The libraries' precompiled headers (cmake/PrecompiledHeaders.cmake): ccache caches the units
# that use one only with pch_defines and time_macros, and, since the header is precompiled
# moments before those units compile, include_file_mtime and include_file_ctime too (without
# them ccache takes the fresh file for one still being written and does not cache the unit).
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros,include_file_mtime,include_file_ctime"

echo "== configuring in $build"
cmake -S "$root" -B "$build" -G Ninja "$@"
echo "== building"
targets=()
for target in ${GLIMMERBOX_BUILD_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$build" "${targets[@]}"
