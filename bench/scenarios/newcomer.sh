#!/usr/bin/env bash
# Times what a newcomer sees: a fresh clone of this repository, then the README's main command,
# until the local interface answers a search with 200. Dependencies are installed first (and
# not counted); the compiler cache is left as it is, so run it once with CCACHE_DISABLE=1 for
# the cold figure. Usage: bench/scenarios/newcomer.sh [port]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
port=${1:-3037}
"$root/scripts/install-deps.sh" >/dev/null
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill -INT "$pid" 2>/dev/null; [ -n "$pid" ] && wait "$pid" 2>/dev/null; rm -rf "$work"' EXIT
start=$(date +%s.%N)
git clone -q "$root" "$work/clone"
GLIMMERBOX_DATA_DIR="$work/data" GLIMMERBOX_PORT=$port env -u DISPLAY \
  "$work/clone/scripts/run.sh" >"$work/run.log" 2>&1 &
pid=$!
until [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/search?q=a&limit=1")" = 200 ]; do
  if ! kill -0 "$pid" 2>/dev/null; then tail -20 "$work/run.log"; echo "main command ended"; exit 1; fi
  sleep 0.5
done
end=$(date +%s.%N)
printf 'fresh clone to first 200 from /search: %.1f s\n' "$(echo "$end - $start" | bc)"
if [ -f "$work/clone/build/.ninja_log" ]; then
  echo "slowest compile steps (s):"
  awk 'NR>1 {printf "%7.1f %s\n", ($2-$1)/1000, $4}' "$work/clone/build/.ninja_log" | sort -rn | head -15
fi
