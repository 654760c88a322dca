#!/usr/bin/env bash
# The pipes section in headless chromium with 100 pipes of 50 runs each (app-ui/e2e/pipes-bench.mjs):
# first paint and scroll frame times, against the same list rendered as plain rows. Usage:
# bench/scenarios/pipes_ui.sh BUILD_DIR (PIPES, RUNS_PER_PIPE, LOADS override sizes; pin to two
# cores with taskset, e.g. taskset -c 6,7).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cd "$root/app-ui"
GLIMMERBOX_UI_OUT="$build/app-ui/out" exec node e2e/pipes-bench.mjs
