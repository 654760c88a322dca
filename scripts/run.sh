#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the engine harness on the data folder
# (GLIMMERBOX_DATA_DIR, else ~/.brindlewood): screen capture (on a private Xvfb when there is no
# DISPLAY), snapshot compaction and the local interface on localhost:3030. Ctrl+C stops it
# cleanly. Arguments are passed to CMake.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Its own build folder (./build-run unless GLIMMERBOX_BUILD_DIR says otherwise), since it builds
# with other flags than the test command: sharing ./build would rebuild everything at each
# switch between the two commands.
export GLIMMERBOX_BUILD_DIR="${GLIMMERBOX_BUILD_DIR:-$root/build-run}"
# -O2 like the test build, since the engine runs all day, but with line tables and function
# names only (-g1) in place of full debug information: that took a third of the cold build's
# time, and -g1 costs next to nothing over none while backtraces and profiles keep their names
# and lines.
# Only the harness and what it links: the tests and benchmarks are the test command's work.
GLIMMERBOX_BUILD_TARGETS=glimmerbox_engine_harness "$root/scripts/build.sh" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" "$@"
exec "$GLIMMERBOX_BUILD_DIR/glimmerbox-engine/glimmerbox-engine-harness" --port "${GLIMMERBOX_PORT:-3030}"
