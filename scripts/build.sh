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

echo "== configuring in $build"
cmake -S "$root" -B "$build" -G Ninja "$@"
echo "== building"
targets=()
for target in ${GLIMMERBOX_BUILD_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$build" "${targets[@]}"
