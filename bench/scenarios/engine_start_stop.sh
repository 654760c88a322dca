#!/usr/bin/env bash
# The engine as the main job, on a data folder holding a large database:
#   - start: from launching the harness to the first 200 from GET /health, over RUNS runs
#     (median, max);
#   - stop: from SIGINT to the port refusing connections, and to the process's exit (median, max);
#     then the exit while the coding agent's install waits on a registry that does not answer
#     (INSTALL_RUNS, 3; an exit is cut at 20 s); the other runs' installs ask a closed loopback
#     port, so no public registry is ever asked;
#   - at rest: resident memory and CPU of the engine over IDLE seconds of an unchanging screen
#     (screen capture on, on a private Xvfb showing a fixed text image).
# The copy is settled first (SETTLE=0 skips it; see lib/settle.sh): otherwise the rest window falls
# on the engine's first compaction pass over the generated frames.
# Usage: engine_start_stop.sh <build-dir>. The data folder is a copy of BENCH_DB (default
# /work/bench-data/30d) made under TMPDIR when the disk has room for it, else of
# /work/bench-data/small; the original is never opened. RUNS (10) and IDLE (300) override.
# Needs curl, Xvfb and ImageMagick. The page cache is left as it is (warm after the first run).
set -euo pipefail
source "$(dirname "$0")/lib/display.sh"
source "$(dirname "$0")/lib/settle.sh"
build=${1:-build}
runs=${RUNS:-10}
idle=${IDLE:-300}
harness="$build/glimmerbox-engine/glimmerbox-engine-harness"
[[ -x $harness ]] || { echo "missing $harness (build it first)" >&2; exit 1; }
for tool in curl Xvfb convert; do command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }; done

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# The database: a copy of the large one when it fits with 10 GB to spare.
source_db=${BENCH_DB:-/work/bench-data/30d}
need_kb=$(du -sk "$source_db" | cut -f1)
free_kb=$(df -Pk "$tmp" | awk 'NR==2 {print $4}')
if (( free_kb < need_kb + 10 * 1024 * 1024 )); then
  echo "not enough disk for a copy of $source_db; using /work/bench-data/small" >&2
  source_db=/work/bench-data/small
fi
data="$tmp/data-folder"
mkdir -p "$data"
cp "$source_db/db.sqlite" "$data/db.sqlite"
[[ -d $source_db/jieba_dict ]] && cp -r "$source_db/jieba_dict" "$data/"
frames=$(sqlite3 -readonly "file:$source_db/db.sqlite?immutable=1" "SELECT count(*) FROM frames;" 2>/dev/null || echo "?")
echo "engine_database: $(du -h "$data/db.sqlite" | cut -f1) $frames frames"

# A private X server with a fixed text image as the whole screen.
start_xvfb 1920x1080x24 "$tmp"
convert -size 1920x1080 xc:white -fill black -font DejaVu-Sans -pointsize 40 \
  -draw "text 100,200 'quarterly report of the harbour lantern committee'" "$tmp/screen.png"
# ImageMagick keeps running after painting the root window: paint, then let it go.
DISPLAY=$display display -window root "$tmp/screen.png" >/dev/null 2>&1 &
pids+=("$!")
sleep 2

if [[ ${SETTLE:-1} != 0 ]]; then settle_database "$harness" "$data" "$display" "" "$tmp"; fi

now_ms() { date +%s%3N; }

# The coding agent's install asks a loopback registry: a closed port (refused at once) for the
# runs, a listener that never answers for the runs during an install (no public registry is
# ever asked). Each harness gets a private HOME, so the agent folder is the run's own.
closed_registry=http://127.0.0.1:9/
python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(64)
print(s.getsockname()[1], flush=True)
time.sleep(100000)' >"$tmp/silent-port" &
pids+=("$!")
for _ in $(seq 1 100); do [[ -s $tmp/silent-port ]] && break; sleep 0.05; done
silent_registry="http://127.0.0.1:$(head -1 "$tmp/silent-port")/"
mkdir -p "$tmp/home"

# Prints "start_ms stop_port_ms stop_exit_ms" for one run; REGISTRY is the agent's registry.
one_run() {
  local out="$tmp/run.out" t0 t1 t2 t3 port pid deadline
  # The last run's file would give its port until the new harness empties it.
  rm -f "$out"
  t0=$(now_ms)
  DISPLAY=$display HOME="$tmp/home" NPM_CONFIG_REGISTRY=${REGISTRY:-$closed_registry} \
    BUN_CONFIG_REGISTRY=${REGISTRY:-$closed_registry} "$harness" --data-dir "$data" --port 0 >"$out" 2>/dev/null &
  pid=$!
  port=""
  while [[ -z $port ]]; do
    port=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$out" 2>/dev/null | head -1)
    kill -0 "$pid" 2>/dev/null || { echo "harness exited early" >&2; exit 1; }
    [[ -n $port ]] || sleep 0.005
  done
  until [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/health") == 200 ]]; do sleep 0.005; done
  t1=$(now_ms)
  kill -INT "$pid"
  t2=$t1
  while curl -s -o /dev/null "http://127.0.0.1:$port/health" 2>/dev/null; do sleep 0.005; done
  t2=$(now_ms)
  # An exit that takes longer than 20 s is cut there (the harness is killed).
  deadline=$(( $(now_ms) + 20000 ))
  while kill -0 "$pid" 2>/dev/null && (( $(now_ms) < deadline )); do sleep 0.01; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  t3=$(now_ms)
  # Stop time counts from the signal, which went out right after t1.
  echo "$((t1 - t0)) $((t2 - t1)) $((t3 - t1))"
}

starts=(); stops=(); exits=()
for i in $(seq 1 "$runs"); do
  read -r s p e < <(one_run)
  starts+=("$s"); stops+=("$p"); exits+=("$e")
done
stat() {  # median and max of the arguments
  printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {m = (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2; print m, v[NR]}'
}
read -r med max < <(stat "${starts[@]}"); echo "engine_start_to_health_median: $med ms"; echo "engine_start_to_health_max: $max ms"
read -r med max < <(stat "${stops[@]}"); echo "engine_stop_to_port_closed_median: $med ms"; echo "engine_stop_to_port_closed_max: $max ms"
read -r med max < <(stat "${exits[@]}"); echo "engine_stop_to_exit_median: $med ms"; echo "engine_stop_to_exit_max: $max ms"

# The stop while the agent's install waits on a registry that does not answer (a slow or
# unreachable registry, as a user's first start may meet): the stop must not wait for bun.
installing=()
for i in $(seq 1 "${INSTALL_RUNS:-3}"); do
  rm -rf "$tmp/home/.brindlewood"
  read -r s p e < <(REGISTRY=$silent_registry one_run)
  installing+=("$e")
done
read -r med max < <(stat "${installing[@]}")
echo "engine_stop_to_exit_during_agent_install_median: $med ms"; echo "engine_stop_to_exit_during_agent_install_max: $max ms"

# At rest: one engine for `idle` seconds after a 30 s settling period.
DISPLAY=$display HOME="$tmp/home" NPM_CONFIG_REGISTRY=$closed_registry BUN_CONFIG_REGISTRY=$closed_registry \
  "$harness" --data-dir "$data" --port 0 >"$tmp/idle.out" 2>/dev/null &
pid=$!
pids+=("$pid")
sleep 30
ticks=$(getconf CLK_TCK)
# The engine's CPU with that of the children it ran and reaped (the compaction's ffmpeg, say).
cpu_ticks() { awk '{print $14 + $15 + $16 + $17}' "/proc/$pid/stat"; }
c0=$(cpu_ticks); w0=$(now_ms)
peak_kb=0
for _ in $(seq 1 "$idle"); do
  rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  (( rss_kb > peak_kb )) && peak_kb=$rss_kb
  sleep 1
done
c1=$(cpu_ticks); w1=$(now_ms)
rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
idle_cpu=$(awk -v c=$((c1 - c0)) -v t="$ticks" -v w=$((w1 - w0)) 'BEGIN {printf "%.2f", 100 * c / t / (w / 1000)}')
echo "engine_idle_cpu: $idle_cpu % of one core (with its reaped children)"
echo "engine_idle_rss: $((rss_kb / 1024)) MB"
echo "engine_idle_rss_peak: $((peak_kb / 1024)) MB"
kill -INT "$pid"
wait "$pid" || true

# Goals: start < 1 s, stop < 2 s, idle CPU < 1 % of one core, RSS < 250 MB.
missed=()
read -r start_med _ < <(stat "${starts[@]}")
read -r exit_med _ < <(stat "${exits[@]}")
awk -v v="$start_med" 'BEGIN {exit !(v < 1000)}' || missed+=("start ${start_med} ms")
awk -v v="$exit_med" 'BEGIN {exit !(v < 2000)}' || missed+=("stop ${exit_med} ms")
awk -v v="$idle_cpu" 'BEGIN {exit !(v < 1)}' || missed+=("idle CPU ${idle_cpu} %")
(( rss_kb < 250 * 1024 )) || missed+=("RSS $((rss_kb / 1024)) MB")
if (( ${#missed[@]} > 0 )); then
  echo "engine_start_stop_goals: missed (${missed[*]})"
  exit 1
fi
echo "engine_start_stop_goals: met"
