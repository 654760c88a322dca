#!/usr/bin/env bash
# Builds the interface project: installs its npm packages from the lockfile (only when the
# lockfile changed since the last install), type-checks and bundles the pages into OUT.
#
# usage: build-app-ui.sh UI_DIR OUT_DIR STAMP_FILE NPM_CACHE API_DOC
# (API_DOC: the engine's OpenAPI document the build wrote, which the pages' engine types follow)
set -euo pipefail
ui=$1 out=$2 stamp=$3 cache=$4 api_doc=$5

lock_hash=$(sha256sum "$ui/package-lock.json" | cut -d' ' -f1)
marker="$ui/node_modules/.glimmerbox-lock-sha256"
if [[ ! -f $marker || $(cat "$marker") != "$lock_hash" ]]; then
  echo "app-ui: npm ci (lockfile changed or packages missing)"
  (cd "$ui" && npm ci --ignore-scripts --no-audit --no-fund --cache "$cache" --loglevel=error)
  echo "$lock_hash" >"$marker"
fi
cd "$ui"
# The pages' declaration of the shell's answers must be the one its contract gives.
node scripts/command-contract.mjs --check
# And their types of the engine's answers the ones its document gives, never a cast of their own.
node scripts/engine-contract.mjs --check "$api_doc"
node_modules/.bin/tsc --noEmit -p tsconfig.json
GLIMMERBOX_UI_OUT="$out" node_modules/.bin/vite build --logLevel warn
touch "$stamp"
