#!/usr/bin/env bash
# The engine server under load, against a minimal Beast server in the same run:
#   - GET /health on the engine harness (audio on, recording the scenario's own silent sound
#     server, screen capture off) with wrk, 50 connections for DURATION (30) s: throughput, p50,
#     p99;
#   - the same against bench_baseline_http_bench (a fixed 200 answer);
#   - with BEFORE_HARNESS (another build's glimmerbox-engine-harness, e.g. a copy of main's),
#     /health on it too, and the ratio of the two: before and after a change in one run;
#   - CPU of the engine (with the children it ran and reaped) while 100 /ws/metrics clients
#     (npm `ws`) stay connected for DURATION s, against its CPU at rest over as long, in turns.
# The servers take turns: ROUNDS (3) rounds, each measuring every server once, the order
# rotating from round to round, so that a change of the machine's load falls on each alike; the
# ratios are taken within each round and their median is the figure, with the range beside it.
# The ratio of the engine's throughput to the baseline's is printed last. Goal: at least
# GOAL_RATIO (0.25) of the baseline's throughput; exits 1 when it is missed.
# Usage: server_health.sh <build-dir>. Needs wrk, node, pulseaudio and pactl. CORES ("0-3"),
# when set, pins the servers and wrk to those cores with taskset.
set -euo pipefail
source "$(dirname "$0")/lib/sound.sh"
build=${1:-build}
root=$(cd "$(dirname "$0")/../.." && pwd)
duration=${DURATION:-30}
harness="$build/glimmerbox-engine/glimmerbox-engine-harness"
before=${BEFORE_HARNESS:-}
pin=()
[[ -n ${CORES:-} ]] && pin=(taskset -c "$CORES")
baseline="$build/bench/bench_baseline_http_bench"
# Benchmark executables are built on request, not by the default build.
cmake --build "$build" --target bench_baseline_http_bench >/dev/null
for exe in "$harness" "$baseline"; do [[ -x $exe ]] || { echo "missing $exe (build it first)" >&2; exit 1; }; done
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
start_private_pulse "$tmp/pulse"

# Starts a server printing "listening on 127.0.0.1:<port>"; sets $started_pid and $started_port.
start_server() {
  local out="$tmp/$1.out"; shift
  "${pin[@]}" "$@" >"$out" 2>/dev/null &
  started_pid=$!
  pids+=("$started_pid")
  for _ in $(seq 1 300); do
    if grep -q "listening on" "$out" 2>/dev/null; then break; fi
    sleep 0.1
  done
  started_port=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$out" | head -1)
  [[ -n $started_port ]] || { echo "server $1 did not start" >&2; exit 1; }
}

# wrk figures of one round: requests/s, p50 and p99 in ms, added to the name's sums; the round's
# requests/s is kept in round_rps[name].
declare -A sum_rps=() sum_p50=() sum_p99=() round_rps=()
measure_round() {
  local name=$1 url=$2
  local report
  report=$("${pin[@]}" wrk -t4 -c50 -d"${duration}s" --latency "$url")
  local rps p50 p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$report")
  p50=$(to_ms "$(awk '$1=="50%" {print $2}' <<<"$report")")
  p99=$(to_ms "$(awk '$1=="99%" {print $2}' <<<"$report")")
  round_rps[$name]=$rps
  sum_rps[$name]=$(awk -v a="${sum_rps[$name]:-0}" -v b="$rps" 'BEGIN { print a + b }')
  sum_p50[$name]=$(awk -v a="${sum_p50[$name]:-0}" -v b="$p50" 'BEGIN { print a + b }')
  sum_p99[$name]=$(awk -v a="${sum_p99[$name]:-0}" -v b="$p99" 'BEGIN { print a + b }')
}
# The means over the rounds; sets ${name}_rps.
report() {
  local name=$1 rps
  rps=$(awk -v s="${sum_rps[$name]}" -v r="$rounds" 'BEGIN { printf "%.2f", s / r }')
  echo "${name}_throughput: $rps req/s"
  awk -v s="${sum_p50[$name]}" -v r="$rounds" -v n="$name" 'BEGIN { printf "%s_p50: %.3f ms\n", n, s / r }'
  awk -v s="${sum_p99[$name]}" -v r="$rounds" -v n="$name" 'BEGIN { printf "%s_p99: %.3f ms\n", n, s / r }'
  eval "${name}_rps=$rps"
}
to_ms() {
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) { sub(/us$/, "", v); printf "%.3f", v / 1000 }
    else if (v ~ /ms$/) { sub(/ms$/, "", v); printf "%.3f", v }
    else if (v ~ /s$/) { sub(/s$/, "", v); printf "%.3f", v * 1000 }
    else printf "%s", v }'
}

start_server harness "$harness" --data-dir "$tmp/data" --port 0 --no-agent-install --disable-vision \
  --model-cache-dir "$tmp/cache" "${audio_on[@]}"
engine_pid=$started_pid engine_port=$started_port
start_server baseline "$baseline" --port 0
baseline_port=$started_port
if [[ -n $before ]]; then
  start_server before "$before" --data-dir "$tmp/before-data" --port 0 --no-agent-install --disable-vision \
    --model-cache-dir "$tmp/before-cache" "${audio_on[@]}"
  before_port=$started_port
fi

# Median and range of the arguments: "median min max".
spread() {
  printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {m = (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2; printf "%.2f %.2f %.2f\n", m, v[1], v[NR]}'
}

# CPU of the engine, its reaped children's included, over `duration` seconds, as % of one core;
# with CLIENTS=100 while that many /ws/metrics clients stay connected.
modules=$(bash "$root/glimmerbox-engine/tests/e2e/support/ensure_ws.sh")
ticks() { awk '{print $14 + $15 + $16 + $17}' "/proc/$engine_pid/stat"; }
hz=$(getconf CLK_TCK)
engine_cpu() {
  local clients=$1 client="" before after
  if (( clients > 0 )); then
    WS_NODE_MODULES="$modules" node --input-type=module - "$engine_port" "$duration" "$clients" >"$tmp/ws.out" 2>&1 <<'JS' &
import { createRequire } from "module";
const require = createRequire(process.env.WS_NODE_MODULES + "/");
const WebSocket = require("ws");
const [port, seconds, count] = process.argv.slice(2);
let messages = 0, open = 0;
const sockets = [];
for (let i = 0; i < Number(count); i++) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/ws/metrics`);
  ws.on("open", () => open++);
  ws.on("message", () => messages++);
  sockets.push(ws);
}
setTimeout(() => {
  console.log(`open=${open} messages=${messages}`);
  for (const ws of sockets) ws.terminate();
  process.exit(0);
}, Number(seconds) * 1000 + 1000);
JS
    client=$!
    sleep 1
  fi
  before=$(ticks)
  sleep "$duration"
  after=$(ticks)
  [[ -n $client ]] && { wait "$client" || true; }
  awk -v t=$((after - before)) -v hz="$hz" -v d="$duration" 'BEGIN { printf "%.2f", 100 * t / hz / d }'
}

echo "cores: $(nproc)${CORES:+, pinned to $CORES}; load: $(cut -d' ' -f1-3 /proc/loadavg)"
rounds=${ROUNDS:-3}
servers=(engine_health baseline)
declare -A url=([engine_health]="http://127.0.0.1:$engine_port/health" [baseline]="http://127.0.0.1:$baseline_port/")
if [[ -n $before ]]; then
  servers+=(before_engine_health)
  url[before_engine_health]="http://127.0.0.1:$before_port/health"
fi
ratios=() before_ratios=() after_before=() cpu_clients=() cpu_rest=()
for r in $(seq 0 $((rounds - 1))); do
  n=${#servers[@]}
  for k in $(seq 0 $((n - 1))); do
    name=${servers[$(( (r + k) % n ))]}
    measure_round "$name" "${url[$name]}"
  done
  ratios+=("$(awk -v e="${round_rps[engine_health]}" -v b="${round_rps[baseline]}" 'BEGIN { print e / b }')")
  if [[ -n $before ]]; then
    before_ratios+=("$(awk -v e="${round_rps[before_engine_health]}" -v b="${round_rps[baseline]}" 'BEGIN { print e / b }')")
    after_before+=("$(awk -v a="${round_rps[engine_health]}" -v b="${round_rps[before_engine_health]}" 'BEGIN { print a / b }')")
  fi
  # The metrics clients' CPU and its baseline, the engine at rest, in turns too.
  if (( r % 2 == 0 )); then
    cpu_clients+=("$(engine_cpu 100)"); cpu_rest+=("$(engine_cpu 0)")
  else
    cpu_rest+=("$(engine_cpu 0)"); cpu_clients+=("$(engine_cpu 100)")
  fi
  echo "round $((r + 1)): engine ${round_rps[engine_health]} req/s, baseline ${round_rps[baseline]} req/s${before:+, before ${round_rps[before_engine_health]} req/s}; engine CPU ${cpu_clients[-1]} % with 100 metrics clients, ${cpu_rest[-1]} % at rest"
done
echo "rounds: $rounds of $duration s"
report engine_health
report baseline
read -r cpu_med cpu_min cpu_max < <(spread "${cpu_clients[@]}")
read -r rest_med rest_min rest_max < <(spread "${cpu_rest[@]}")
echo "engine_cpu_100_metrics_clients: $cpu_med % of one core (range $cpu_min-$cpu_max), at rest $rest_med % ($rest_min-$rest_max)"
echo "metrics_clients: $(cat "$tmp/ws.out")"
if [[ -n $before ]]; then
  report before_engine_health
  read -r med lo hi < <(spread "${before_ratios[@]}")
  echo "before_engine_to_baseline_throughput: $med ratio (range $lo-$hi)"
  read -r med lo hi < <(spread "${after_before[@]}")
  echo "engine_after_to_before_throughput: $med ratio (range $lo-$hi)"
fi
read -r med lo hi < <(spread "${ratios[@]}")
goal=${GOAL_RATIO:-0.25}
verdict=$(awk -v m="$med" -v g="$goal" 'BEGIN { print (m >= g) ? "met" : "missed" }')
echo "engine_to_baseline_throughput: $med ratio, median of the rounds (range $lo-$hi; goal at least $goal): $verdict"
[[ $verdict == met ]]
