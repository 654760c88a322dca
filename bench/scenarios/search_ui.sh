#!/usr/bin/env bash
# The search road in headless chromium (app-ui/e2e/search-bench.mjs) against the engine harness on
# a generated 30-day recording with a seeded day of real media: typing a word to the first
# result card painted, against the same keyword request fetched by the page itself, and a chosen
# result to its frame painted on the timeline. Usage: bench/scenarios/search_ui.sh BUILD_DIR
# (DAYS, FRAMES, QUERIES override sizes; pin to cores with taskset -c 0-3).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cd "$root/app-ui"
GLIMMERBOX_GENERATE_DB="$build/bench/generate_db" \
GLIMMERBOX_ENGINE_HARNESS="$build/glimmerbox-engine/glimmerbox-engine-harness" \
GLIMMERBOX_UI_OUT="$build/app-ui/out" \
  exec node e2e/search-bench.mjs
