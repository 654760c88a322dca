#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the engine harness on the data folder
# (GLIMMERBOX_DATA_DIR, else ~/.brindlewood): screen capture (on a private Xvfb when there is no
# DISPLAY), snapshot compaction and the local interface on localhost:3030. Ctrl+C stops it
# cleanly. Arguments are passed to CMake.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Only the harness and what it links: the tests and benchmarks are the test command's work.
GLIMMERBOX_BUILD_TARGETS=glimmerbox_engine_harness "$root/scripts/build.sh" "$@"
build="${GLIMMERBOX_BUILD_DIR:-$root/build}"
exec "$build/glimmerbox-engine/glimmerbox-engine-harness" --port "${GLIMMERBOX_PORT:-3030}"
