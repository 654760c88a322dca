#!/usr/bin/env bash
# How long the engine's stop takes while the interface is busy: SIGTERM to the engine harness,
# to its exit, RUNS times (30) for each load, the loads taking turns run by run:
#   - idle: nothing asked (the baseline);
#   - raw_sql: 4 callers of /raw_sql running long statements without pause (a recursive count
#     that only its 10 s limit would end, and a GROUP BY over a self-join of the frames);
#   - frames: 4 callers asking /frames/:id for frames inside the H.265 chunk of a seeded day, each
#     frame once (each a cut from the chunk, as a scrub does), with a cold frame cache every run.
# Printed per load: median, max and min stop in ms, the exit statuses other than 0, the max as a
# ratio of the idle max; how many stops left anything in the engine's TMPDIR; the machine's load
# before and after. Goal: every stop under a load under 1 s, each with status 0, none leaving
# anything behind; exits 1 when it is missed.
# Usage: stop_under_load.sh <build-dir>. RUNS (30), LOAD_SECS (1.5, the load before each
# SIGTERM), CORES (the harness's and the callers' cores for taskset, default 2-5), FRAMES (2000,
# the seeded day's frames). Needs curl and python3.
set -euo pipefail
build=${1:-build}
runs=${RUNS:-30}
load_secs=${LOAD_SECS:-1.5}
cores=${CORES:-2-5}
frames=${FRAMES:-2000}
harness="$build/glimmerbox-engine/glimmerbox-engine-harness"
generate="$build/bench/generate_db"
[[ -x $harness ]] || { echo "missing $harness (build it first)" >&2; exit 1; }
[[ -x $generate ]] || { echo "missing $generate (cmake --build $build --target generate_db)" >&2; exit 1; }
for tool in curl python3 taskset; do command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }; done

tmp=$(mktemp -d)
loaders=()
engine=""
cleanup() {
  for pid in "${loaders[@]}"; do kill "$pid" 2>/dev/null || true; done
  [[ -n $engine ]] && kill -KILL "$engine" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

echo "load_before: $(uptime)"
"$generate" --out "$tmp/data" --seeded-day "$frames" --snapshots 100 --transcriptions 40 >"$tmp/seed.json"
last=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["last_frame_id"])' "$tmp/seed.json")
first_video=$((last - frames + 1))
last_video=$((last - 100))
echo "stop_database: $frames frames, chunk frames $first_video..$last_video"

now_ms() { date +%s%3N; }

# Starts the harness; sets `engine` and `port`.
start_engine() {
  local run=$1
  : >"$tmp/out"
  TMPDIR="$tmp/tmp-$run" XDG_CACHE_HOME="$tmp/cache-$run" HF_ENDPOINT=http://127.0.0.1:9 \
    taskset -c "$cores" "$harness" --data-dir "$tmp/data" --port 0 --no-agent-install \
    --disable-vision --disable-audio >"$tmp/out" 2>/dev/null &
  engine=$!
  port=""
  for _ in $(seq 1 600); do
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$tmp/out" | head -1)
    [[ -n $port ]] && break
    sleep 0.05
  done
  [[ -n $port ]] || { echo "the harness did not start" >&2; exit 1; }
}

raw_sql_caller() {
  local port=$1 kind=$2
  local query
  if (( kind % 2 == 0 )); then
    query='WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) AS n FROM c'
  else
    query='SELECT a.app_name, count(*) AS n FROM frames a, frames b GROUP BY a.app_name LIMIT 100'
  fi
  while true; do
    taskset -c "$cores" curl -s -o /dev/null -m 15 -H 'content-type: application/json' \
      -d "{\"query\": \"$query\"}" "http://127.0.0.1:$port/raw_sql" || true
  done
}

frames_caller() {
  local port=$1 from=$2 step=$3
  local id=$from
  while (( id <= last_video )); do
    taskset -c "$cores" curl -s -o /dev/null -m 10 "http://127.0.0.1:$port/frames/$id" || true
    id=$((id + step))
  done
}

declare -A stops statuses
leftovers=0
loads=(idle raw_sql frames)
for run in $(seq 1 "$runs"); do
  for turn in 0 1 2; do
    load=${loads[$(((run + turn) % 3))]}
    mkdir -p "$tmp/tmp-$run"
    start_engine "$run"
    loaders=()
    case $load in
      raw_sql) for k in 0 1 2 3; do raw_sql_caller "$port" "$k" & loaders+=("$!"); done ;;
      frames)
        # Each caller its own quarter of the chunk, from a point of its own in this run.
        offset=$(((run * 37) % 400))
        for k in 0 1 2 3; do frames_caller "$port" $((first_video + offset + k)) 4 & loaders+=("$!"); done
        ;;
    esac
    sleep "$load_secs"
    start=$(now_ms)
    kill -TERM "$engine"
    set +e
    wait "$engine"
    status=$?
    set -e
    took=$(($(now_ms) - start))
    engine=""
    for pid in "${loaders[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${loaders[@]}"; do wait "$pid" 2>/dev/null || true; done
    loaders=()
    stops[$load]+="$took "
    (( status == 0 )) || statuses[$load]+="$status "
    leftover=$(find "$tmp/tmp-$run" -mindepth 1 -maxdepth 1 -printf '%f ')
    if [[ -n $leftover ]]; then
      echo "note: run $run ($load) left in TMPDIR: $leftover" >&2
      leftovers=$((leftovers + 1))
    fi
    rm -rf "$tmp/tmp-$run" "$tmp/cache-$run"
  done
done
echo "load_after: $(uptime)"

failed=0
idle_max=""
for load in idle raw_sql frames; do
  read -r median max min < <(python3 -c '
import statistics, sys
v = [int(x) for x in sys.argv[1:]]
print(int(statistics.median(v)), max(v), min(v))' ${stops[$load]})
  [[ $load == idle ]] && idle_max=$max
  ratio=$(python3 -c "print(f'{$max / max($idle_max, 1):.2f}')")
  echo "stop_${load}_ms: median $median max $max min $min over $runs stops (max ${ratio}x the idle max)"
  echo "stop_${load}_failed_exits: ${statuses[$load]:-none}"
  if [[ $load != idle ]] && (( max >= 1000 )); then
    echo "goal missed: a stop under $load load took $max ms (goal: under 1000 ms)"
    failed=1
  fi
  [[ -z ${statuses[$load]:-} ]] || failed=1
done
echo "stop_leftover_tmpdirs: $leftovers of $((runs * 3)) stops left something in TMPDIR"
if (( leftovers > 0 )); then
  echo "goal missed: a stop left cut pictures behind (goal: nothing)"
  failed=1
fi
exit "$failed"
