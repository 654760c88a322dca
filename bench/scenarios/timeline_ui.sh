#!/usr/bin/env bash
# The timeline page in headless chromium on a seeded day (app-ui/e2e/bench.mjs): time to the
# first frame painted, cold and warm, scrubbing rate, against a bare Node client of the same
# engine routes. Usage: bench/scenarios/timeline_ui.sh BUILD_DIR (FRAMES, RUNS override sizes;
# pin to two cores with taskset -c 0,1).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cd "$root/app-ui"
GLIMMERBOX_GENERATE_DB="$build/bench/generate_db" \
GLIMMERBOX_ENGINE_HARNESS="$build/glimmerbox-engine/glimmerbox-engine-harness" \
GLIMMERBOX_UI_OUT="$build/app-ui/out" \
  exec node e2e/bench.mjs
