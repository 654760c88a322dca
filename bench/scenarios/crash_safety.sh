#!/usr/bin/env bash
# Crash safety of the recording: the engine harness records a private Xvfb whose screen changes
# while xdotool clicks and types into it (frames, UI events and their full-text rows written
# all the time), and is killed with SIGKILL at a random moment, TRIALS times (100) on the same
# data folder. After each kill:
#   - `PRAGMA integrity_check` by the sqlite3 shell must answer "ok";
#   - every frame the engine acknowledged before the kill must still be there. A frame counts
#     as acknowledged once the engine's own /raw_sql returned it: a read connection sees only
#     committed rows. The frames up to the highest id seen are counted again after the kill.
# Then the harness starts again on the same folder (recovery at start is part of the trial).
# Prints trials, corrupt databases, acknowledged frames lost, frames acknowledged in total.
# Usage: crash_safety.sh <build-dir>. Needs Xvfb, xdotool, xsetroot, curl and sqlite3.
# TRIALS overrides 100; KILL_MAX_MS (3000) bounds the random moment after the first poll.
set -euo pipefail
source "$(dirname "$0")/lib/display.sh"
build=${1:-build}
trials=${TRIALS:-100}
kill_max_ms=${KILL_MAX_MS:-3000}
harness="$build/glimmerbox-engine/glimmerbox-engine-harness"
[[ -x $harness ]] || { echo "missing $harness (build it first)" >&2; exit 1; }
# The schema calls the tokenizer's and sqlite-vec's functions: the shell loads both.
extension="$build/glimmerbox-db/libglimmerbox_sqlite_ext.so"
vec=$(sed -n 's/^set(GLIMMERBOX_SQLITE_VEC_PATH "\(.*\)")$/\1/p' "${GLIMMERBOX_DEPS_DIR:-/var/cache/glimmerbox-deps}/deps.cmake")
for file in "$extension" "$vec"; do [[ -f $file ]] || { echo "missing $file" >&2; exit 1; }; done
shell() { sqlite3 -cmd ".load $vec" -cmd ".load $extension" "$@"; }
for tool in Xvfb xdotool xsetroot curl sqlite3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

tmp=$(mktemp -d)
pids=()
harness_pid=
cleanup() {
  [[ -n $harness_pid ]] && kill -9 "$harness_pid" 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

start_xvfb 1280x720x24 "$tmp"
data="$tmp/data"
mkdir -p "$data"

# The screen changes and input arrives all the time, so capture keeps writing.
(
  while true; do
    DISPLAY=$display xsetroot -solid "#$(printf '%02x%02x%02x' $((RANDOM % 256)) $((RANDOM % 256)) $((RANDOM % 256)))"
    DISPLAY=$display xdotool mousemove $((RANDOM % 1200)) $((RANDOM % 700)) click 1 type "note $RANDOM" 2>/dev/null || true
    sleep 0.1
  done
) &
pids+=("$!")

# Highest frame id and number of frames up to it, as the engine answers them: "max count".
acknowledged() {
  curl -s -m 2 -X POST -H 'content-type: application/json' \
    -d '{"query":"SELECT COALESCE(MAX(id), 0) AS m, COUNT(*) AS n FROM frames LIMIT 1"}' \
    "http://127.0.0.1:$1/raw_sql" | sed -n 's/.*"m":\([0-9]*\).*"n":\([0-9]*\).*/\1 \2/p'
}

corrupt=0 lost=0 ack_max=0 ack_count=0 started=0
for trial in $(seq 1 "$trials"); do
  out="$tmp/harness.out"
  DISPLAY=$display "$harness" --data-dir "$data" --port 0 --no-agent-install --enable-input-capture >"$out" 2>"$tmp/harness.err" &
  harness_pid=$!
  port=""
  for _ in $(seq 1 600); do
    port=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$out" | head -1)
    [[ -n $port ]] && break
    kill -0 "$harness_pid" 2>/dev/null || break
    sleep 0.05
  done
  [[ -n $port ]] || { echo "trial $trial: the harness did not start" >&2; tail -5 "$tmp/harness.err" >&2; exit 1; }
  started=$((started + 1))
  # Poll what is committed until the random moment, then kill at once.
  deadline=$(($(date +%s%3N) + RANDOM % kill_max_ms + 200))
  while (($(date +%s%3N) < deadline)); do
    m="" n=""
    read -r m n <<<"$(acknowledged "$port")" || true
    if [[ -n ${m:-} && $m -ge $ack_max ]]; then ack_max=$m ack_count=$n; fi
    sleep 0.05
  done
  kill -9 "$harness_pid"
  wait "$harness_pid" 2>/dev/null || true
  harness_pid=
  check=$(shell "$data/db.sqlite" "PRAGMA integrity_check;" 2>&1 | head -3 || true)
  if [[ $check != ok ]]; then
    corrupt=$((corrupt + 1))
    echo "trial $trial: integrity_check: $check" >&2
  fi
  kept=$(shell "$data/db.sqlite" "SELECT COUNT(*) FROM frames WHERE id <= $ack_max;" 2>&1 || true)
  if [[ $kept != "$ack_count" ]]; then
    [[ $kept =~ ^[0-9]+$ ]] && lost=$((lost + ack_count - kept)) || corrupt=$((corrupt + 1))
    echo "trial $trial: $ack_count frames acknowledged up to id $ack_max, $kept left" >&2
  fi
done

echo "cores: $(nproc)"
echo "crash_trials: $started"
echo "crash_corrupt_databases: $corrupt"
echo "crash_acknowledged_frames_lost: $lost"
echo "crash_frames_acknowledged: $ack_count"
echo "crash_frames_in_database: $(shell "$data/db.sqlite" "SELECT COUNT(*) FROM frames;")"
