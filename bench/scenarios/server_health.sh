#!/usr/bin/env bash
# The engine server under load, against a minimal Beast server in the same run:
#   - GET /health on the engine harness with wrk, 50 connections for 30 s: throughput, p50, p99;
#   - the same against bench_baseline_http_bench (a fixed 200 answer);
#   - CPU used by the engine while 100 /ws/metrics clients (npm `ws`) stay connected for 30 s;
#   - with BEFORE_HARNESS (another build's glimmerbox-engine-harness, e.g. a copy of main's),
#     /health on it too, and the ratio of the two: before and after a change in one run. On a
#     shared machine the load moves between measurements, so ROUNDS (1) alternates the three
#     servers that many times, DURATION each, and the figures are the means over the rounds.
# Usage: server_health.sh <build-dir>. Needs wrk and node. DURATION overrides the 30 s; CORES
# ("0-3"), when set, pins the servers and wrk to those cores with taskset.
set -euo pipefail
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

# wrk figures of one round: requests/s, p50 and p99 in ms, added to the name's sums.
declare -A sum_rps=() sum_p50=() sum_p99=()
measure_round() {
  local name=$1 url=$2
  local report
  report=$("${pin[@]}" wrk -t4 -c50 -d"${duration}s" --latency "$url")
  local rps p50 p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$report")
  p50=$(to_ms "$(awk '$1=="50%" {print $2}' <<<"$report")")
  p99=$(to_ms "$(awk '$1=="99%" {print $2}' <<<"$report")")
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

start_server harness "$harness" --data-dir "$tmp/data" --port 0 --no-agent-install --disable-vision
engine_pid=$started_pid engine_port=$started_port
start_server baseline "$baseline" --port 0
baseline_port=$started_port
if [[ -n $before ]]; then
  start_server before "$before" --data-dir "$tmp/before-data" --port 0 --disable-vision
  before_port=$started_port
fi

echo "cores: $(nproc)"
rounds=${ROUNDS:-1}
for _ in $(seq 1 "$rounds"); do
  measure_round engine_health "http://127.0.0.1:$engine_port/health"
  [[ -n $before ]] && measure_round before_engine_health "http://127.0.0.1:$before_port/health"
  measure_round baseline "http://127.0.0.1:$baseline_port/"
done
echo "rounds: $rounds of $duration s"
report engine_health
report baseline
awk -v e="$engine_health_rps" -v b="$baseline_rps" 'BEGIN { printf "engine_to_baseline_throughput: %.2f ratio\n", e / b }'
if [[ -n $before ]]; then
  report before_engine_health
  awk -v e="$before_engine_health_rps" -v b="$baseline_rps" \
    'BEGIN { printf "before_engine_to_baseline_throughput: %.2f ratio\n", e / b }'
  awk -v a="$engine_health_rps" -v b="$before_engine_health_rps" \
    'BEGIN { printf "engine_after_to_before_throughput: %.2f ratio\n", a / b }'
fi

# CPU of the engine with 100 metrics clients connected.
modules=$(bash "$root/glimmerbox-engine/tests/e2e/support/ensure_ws.sh")
ticks() { awk '{print $14 + $15}' "/proc/$engine_pid/stat"; }
WS_NODE_MODULES="$modules" node --input-type=module - "$engine_port" "$duration" >"$tmp/ws.out" 2>&1 <<'JS' &
import { createRequire } from "module";
const require = createRequire(process.env.WS_NODE_MODULES + "/");
const WebSocket = require("ws");
const [port, seconds] = process.argv.slice(2);
let messages = 0, open = 0;
const sockets = [];
for (let i = 0; i < 100; i++) {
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
before=$(ticks)
sleep "$duration"
after=$(ticks)
wait "$client" || true
hz=$(getconf CLK_TCK)
awk -v t=$((after - before)) -v hz="$hz" -v d="$duration" \
  'BEGIN { printf "engine_cpu_100_metrics_clients: %.2f %% of one core\n", 100 * t / hz / d }'
echo "metrics_clients: $(cat "$tmp/ws.out")"
