#!/usr/bin/env bash
# The settings dialog: opened to a section painted in headless chromium on the engine harness
# (app-ui/e2e/settings-bench.mjs), then a port change applied in the real application window
# to the engine healthy on the new port, both p50/p95 over RUNS (20). Usage:
# bench/scenarios/settings_ui.sh BUILD_DIR (pin to two cores with taskset -c 0,1).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${RUNS:-20}
(cd "$root/app-ui" &&
  RUNS=$runs \
  GLIMMERBOX_GENERATE_DB="$build/bench/generate_db" \
  GLIMMERBOX_ENGINE_HARNESS="$build/glimmerbox-engine/glimmerbox-engine-harness" \
  GLIMMERBOX_UI_OUT="$build/app-ui/out" \
    node e2e/settings-bench.mjs)
GLIMMERBOX_SETTINGS_RESTARTS=$runs "$build/app/app_integration_tests" \
  --gtest_filter='AppSession.APortChangedInTheSettingsDialogRestartsTheEngineOnIt' | grep -E '^settings_restart'
