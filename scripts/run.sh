#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the desktop application, which starts
# the recording engine (screen capture, audio, the local interface on localhost:3030) and shows
# its home page. Without a display it runs on a private Xvfb display of its own; without a
# session bus it runs inside a D-Bus session of its own. Ctrl+C stops it cleanly. Arguments are
# passed to CMake.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The same build folder as the test command (./build unless GLIMMERBOX_BUILD_DIR says otherwise):
# both build the libraries with the same flags, so whichever runs second reuses them.
export GLIMMERBOX_BUILD_DIR="${GLIMMERBOX_BUILD_DIR:-$root/build}"
# Only the application and what it links: the tests and benchmarks are the test command's work.
GLIMMERBOX_BUILD_TARGETS=glimmerbox_app_main "$root/scripts/build.sh" "$@"
app="$GLIMMERBOX_BUILD_DIR/app/glimmerbox-app"
if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
  exec dbus-run-session -- "$app"
fi
exec "$app"
