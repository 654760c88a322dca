#!/usr/bin/env bash
# The main job: installs what is missing and builds. The recording engine and the desktop
# application are started from here once they exist; today the build is the whole job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" "$@"
echo "== built into ${GLIMMERBOX_BUILD_DIR:-$root/build}"
