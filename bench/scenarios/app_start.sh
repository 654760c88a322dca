#!/usr/bin/env bash
# The desktop application against the engine harness alone, both on one private Xvfb display
# (screen capture on, audio without a sound server, input and accessibility capture off):
#   - cold start: from launching to the engine's first 200 from GET /health and, for the
#     application, to its first window's page loaded (the later of the two), over RUNS runs
#     (median, max), each on a fresh data folder; the harness from launch to its first 200;
#   - at rest: resident memory of all processes (the application with its WebKit processes; the
#     harness) after IDLE seconds, both running side by side.
# Prints the figures and the ratios (application / harness) and the memory added.
# Usage: app_start.sh <build-dir>. RUNS (5) and IDLE (300) override. Needs curl, Xvfb and
# dbus-daemon. Goal: at most 1 s and 500 MB added to the harness.
set -euo pipefail
build=${1:-build}
runs=${RUNS:-5}
idle=${IDLE:-300}
app="$build/app/glimmerbox-app"
harness="$build/glimmerbox-engine/glimmerbox-engine-harness"
for program in "$app" "$harness"; do [[ -x $program ]] || { echo "missing $program (build it first)" >&2; exit 1; }; done
for tool in curl Xvfb dbus-daemon; do command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }; done

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1920x1080x24 -noreset -nolisten tcp 3>"$tmp/display" 2>/dev/null &
pids+=("$!")
for _ in $(seq 1 100); do [[ -s $tmp/display ]] && break; sleep 0.1; done
display=":$(head -1 "$tmp/display")"
bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 | head -2)
bus_address=$(echo "$bus" | sed -n 1p)
pids+=("$(echo "$bus" | sed -n 2p)")

now_ms() { date +%s%3N; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
healthy() { [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$1/health") == 200 ]]; }
# Resident memory (kB) of a process and all its descendants.
tree_rss_kb() {
  local total pid
  total=$(awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || true)
  total=${total:-0}
  for pid in $(pgrep -P "$1" 2>/dev/null || true); do total=$((total + $(tree_rss_kb "$pid"))); done
  echo "$total"
}

# A data folder whose settings match the harness's defaults, on `port`.
app_folder() {
  local folder=$1 port=$2
  mkdir -p "$folder/data" "$folder/run"
  chmod 700 "$folder/run"
  printf '{"settings":{"port":%s,"enableInputCapture":false,"enableAccessibility":false,"autoStartEnabled":false},"onboarding":{"isCompleted":true}}' \
    "$port" >"$folder/data/store.bin"
}

start_app() {  # folder port -> pid (stdout to folder/out)
  local folder=$1
  DISPLAY=$display DBUS_SESSION_BUS_ADDRESS=$bus_address GLIMMERBOX_DATA_DIR=$folder/data \
    XDG_RUNTIME_DIR=$folder/run XDG_DATA_HOME=$folder/share XDG_CONFIG_HOME=$folder/config HOME=$folder \
    NO_COLOR=1 GLIMMERBOX_SOFTWARE_RENDERING=1 NO_AT_BRIDGE=1 "$app" >"$folder/out" 2>&1 &
  echo $!
}

app_run() {  # prints "ms"
  local folder="$tmp/app-$1" port t0 pid engine_ms="" page_ms=""
  port=$(free_port)
  app_folder "$folder" "$port"
  t0=$(now_ms)
  pid=$(start_app "$folder")
  while [[ -z $engine_ms || -z $page_ms ]]; do
    kill -0 "$pid" 2>/dev/null || { echo "the application exited early" >&2; cat "$folder/out" >&2; exit 1; }
    [[ -z $engine_ms ]] && healthy "$port" && engine_ms=$(( $(now_ms) - t0 ))
    [[ -z $page_ms ]] && grep -q "first page loaded in window" "$folder/out" && page_ms=$(( $(now_ms) - t0 ))
    sleep 0.005
  done
  # Started in a subshell, so not ours to wait for: poll until it is gone.
  kill -TERM "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  echo $(( engine_ms > page_ms ? engine_ms : page_ms )) "$engine_ms" "$page_ms"
}

harness_run() {
  local folder="$tmp/harness-$1" out t0 pid port=""
  mkdir -p "$folder"
  out="$folder/out"
  t0=$(now_ms)
  DISPLAY=$display "$harness" --data-dir "$folder" --port 0 >"$out" 2>/dev/null &
  pid=$!
  while [[ -z $port ]]; do
    port=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$out" | head -1)
    kill -0 "$pid" 2>/dev/null || { echo "the harness exited early" >&2; exit 1; }
    [[ -n $port ]] || sleep 0.005
  done
  until healthy "$port"; do sleep 0.005; done
  echo $(( $(now_ms) - t0 ))
  kill -INT "$pid"; wait "$pid" || true
}

stat() {  # median and max
  printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {m = (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2; print m, v[NR]}'
}

apps=(); engines=(); pages=(); harnesses=()
# RUNS=0 measures memory at rest only.
for ((i = 1; i <= runs; i++)); do
  read -r a e p < <(app_run "$i")
  apps+=("$a"); engines+=("$e"); pages+=("$p")
  harnesses+=("$(harness_run "$i")")
done
if ((runs > 0)); then
read -r app_med app_max < <(stat "${apps[@]}")
read -r eng_med _ < <(stat "${engines[@]}")
read -r page_med _ < <(stat "${pages[@]}")
read -r har_med har_max < <(stat "${harnesses[@]}")
echo "app_cold_start_median: $app_med ms (engine healthy $eng_med ms, first page $page_med ms)"
echo "app_cold_start_max: $app_max ms"
echo "harness_cold_start_median: $har_med ms"
echo "harness_cold_start_max: $har_max ms"
awk -v a="$app_med" -v h="$har_med" 'BEGIN {printf "cold_start_ratio: %.2f (added %d ms)\n", a / h, a - h}'
fi

# At rest, side by side.
folder="$tmp/app-rest"; port=$(free_port); app_folder "$folder" "$port"
app_pid=$(start_app "$folder"); pids+=("$app_pid")
mkdir -p "$tmp/harness-rest"
DISPLAY=$display "$harness" --data-dir "$tmp/harness-rest" --port 0 >/dev/null 2>&1 &
harness_pid=$!; pids+=("$harness_pid")
sleep "$idle"
app_kb=$(tree_rss_kb "$app_pid")
harness_kb=$(tree_rss_kb "$harness_pid")
echo "app_rest_rss: $((app_kb / 1024)) MB after ${idle} s (application and its WebKit processes)"
echo "harness_rest_rss: $((harness_kb / 1024)) MB after ${idle} s"
awk -v a="$app_kb" -v h="$harness_kb" 'BEGIN {printf "rest_rss_ratio: %.2f (added %d MB)\n", a / h, (a - h) / 1024}'
