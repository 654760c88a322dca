#!/usr/bin/env bash
# Installs the npm WebSocket client `ws` (pinned) into a cache folder outside the source tree,
# once, and prints the node_modules folder that holds it. Used by the end-to-end tests, which
# judge the engine's WebSocket answers with a client written by others.
set -euo pipefail
WS_VERSION=8.18.0
dir="${GLIMMERBOX_DEPS_DIR:-/var/cache/glimmerbox-deps}/npm-test-clients"
if [[ ! -w "$(dirname "$dir")" ]]; then dir="${XDG_CACHE_HOME:-$HOME/.cache}/glimmerbox-npm-test-clients"; fi
mkdir -p "$dir"
(
  # One installer at a time: tests run in parallel.
  flock 9
  if [[ "$(node -p "try{require('$dir/node_modules/ws/package.json').version}catch(e){''}" 2>/dev/null)" != "$WS_VERSION" ]]; then
    npm install --prefix "$dir" --ignore-scripts --no-audit --no-fund --no-save "ws@$WS_VERSION" >"$dir/install.log" 2>&1 \
      || { cat "$dir/install.log" >&2; exit 1; }
  fi
) 9>"$dir/.lock"
echo "$dir/node_modules"
