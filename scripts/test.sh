#!/usr/bin/env bash
# The one test command: installs what is missing, builds, and runs every test (unit,
# integration and end-to-end; the tests start and stop whatever they need themselves).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${GLIMMERBOX_BUILD_DIR:-$root/build}

"$root/scripts/build.sh" "$@"

echo "== testing"
GLIMMERBOX_BUILD_DIR="$build" "$root/scripts/run-tests.sh"
