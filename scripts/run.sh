#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the engine harness on the data folder
# (GLIMMERBOX_DATA_DIR, else ~/.brindlewood): screen capture (on a private Xvfb when there is no
# DISPLAY), snapshot compaction and the local interface on localhost:3030. Ctrl+C stops it
# cleanly. Arguments are passed to CMake.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The same build folder as the test command (./build unless GLIMMERBOX_BUILD_DIR says otherwise):
# both build the libraries with the same flags, so whichever runs second reuses them.
export GLIMMERBOX_BUILD_DIR="${GLIMMERBOX_BUILD_DIR:-$root/build}"
# Only the harness and what it links: the tests and benchmarks are the test command's work.
GLIMMERBOX_BUILD_TARGETS=glimmerbox_engine_harness "$root/scripts/build.sh" "$@"
exec "$GLIMMERBOX_BUILD_DIR/glimmerbox-engine/glimmerbox-engine-harness" --port "${GLIMMERBOX_PORT:-3030}"
