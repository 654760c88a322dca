#!/usr/bin/env bash
# A fresh install to recording, on one private Xvfb display and session bus (screen capture on,
# audio, input and accessibility capture off), over RUNS runs (median, max), each on a fresh
# data folder holding only the engine's port (no onboarding record):
#   - the application as the executable runs it (bench_app_start_probe with
#     GLIMMERBOX_BENCH_PROBE=onboarding: sign-in skipped by a probe as soon as the page offers it;
#     the welcome page's link back handed over by a second start, the show shortcut pressed with
#     xdotool, each as soon as its step is shown; no waits of its own): from launching to
#     the engine's first 200 from GET /health (recording engine up), and to the onboarding
#     record completed in store.bin;
#   - baseline in the same run: the engine harness alone on a fresh folder of the same kind,
#     from launching to its first 200 from GET /health.
# Prints "name: value unit" lines. Usage: onboarding_start.sh <build-dir>; RUNS (5) overrides.
# Pin it to 2 to 4 cores with taskset. Needs curl, Xvfb, dbus-daemon, xdotool and python3. Goal: to
# recording within 2 s of the harness alone.
set -euo pipefail
source "$(dirname "$0")/lib/display.sh"
build=${1:-build}
runs=${RUNS:-5}
app="$build/bench/bench_app_start_probe"
# Benchmark executables are built on request, not by the default build.
cmake --build "$build" --target bench_app_start_probe >/dev/null
harness="$build/glimmerbox-engine/glimmerbox-engine-harness"
for program in "$app" "$harness"; do
  [[ -x $program ]] || { echo "missing $program (build it first)" >&2; exit 1; }
done
for tool in curl Xvfb dbus-daemon xdotool python3; do command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }; done

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

start_xvfb 1920x1080x24 "$tmp"
bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 | head -2)
bus_address=$(echo "$bus" | sed -n 1p)
pids+=("$(echo "$bus" | sed -n 2p)")

now_ms() { date +%s%3N; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# The engine serving its health answer: the recording engine is up (an idle Xvfb screen gives no
# new frames, so a frame status of "ok" may never come on a test display).
recording() { [[ $(curl -s --max-time 1 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$1/health") == 200 ]]; }
completed() {
  python3 - "$1" <<'EOF' 2>/dev/null
import json, sys
sys.exit(0 if json.load(open(sys.argv[1])).get("onboarding", {}).get("isCompleted") else 1)
EOF
}

app_run() {  # prints "recording_ms completed_ms"
  local folder="$tmp/app-$1" port t0 pid rec="" done_ms=""
  port=$(free_port)
  mkdir -p "$folder/data" "$folder/run"
  chmod 700 "$folder/run"
  printf '{"settings":{"port":%s,"disableAudio":true,"enableInputCapture":false,"enableAccessibility":false,"autoStartEnabled":false}}' \
    "$port" >"$folder/data/store.bin"
  t0=$(now_ms)
  local session=(GLIMMERBOX_BENCH_PROBE=onboarding GLIMMERBOX_COMPANION_PORT=0 DISPLAY=$display
    DBUS_SESSION_BUS_ADDRESS=$bus_address GLIMMERBOX_DATA_DIR=$folder/data XDG_RUNTIME_DIR=$folder/run
    XDG_DATA_HOME=$folder/share XDG_CONFIG_HOME=$folder/config XDG_CACHE_HOME=$folder/cache HOME=$folder
    NO_COLOR=1 GLIMMERBOX_SOFTWARE_RENDERING=1 NO_AT_BRIDGE=1)
  # Started as a plain command, so that $! is the application itself: a shell function run in
  # the background is a subshell, and stopping it left the application running, holding the
  # show shortcut's key grab, so the next run's application could not register it.
  env "${session[@]}" "$app" >"$folder/out" 2>&1 &
  pid=$!
  local linked=""
  while [[ -z $rec || -z $done_ms ]]; do
    if [[ -z $linked ]] && grep -qs "probe: step read" "$folder/out"; then
      env "${session[@]}" "$app" "brindlewood://onboarding-read-complete" >/dev/null 2>&1
      linked=1
    fi
    grep -qs "probe: step shortcut" "$folder/out" && [[ -z $done_ms ]] && { DISPLAY=$display xdotool key alt+s || true; }
    kill -0 "$pid" 2>/dev/null || { echo "the application exited early" >&2; tail -20 "$folder/out" >&2; exit 1; }
    if (( $(now_ms) - t0 > 180000 )); then
      echo "not recording and onboarded after 180 s; the steps shown:" >&2
      grep "probe: step" "$folder/out" >&2 || true
      kill -TERM "$pid"
      exit 1
    fi
    [[ -z $rec ]] && recording "$port" && rec=$(( $(now_ms) - t0 ))
    [[ -z $done_ms ]] && completed "$folder/data/store.bin" && done_ms=$(( $(now_ms) - t0 ))
    sleep 0.01
  done
  kill -TERM "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.01; done
  echo "$rec" "$done_ms"
}

harness_run() {  # prints "recording_ms"
  local folder="$tmp/harness-$1" port t0 pid
  port=$(free_port)
  mkdir -p "$folder"
  t0=$(now_ms)
  DISPLAY=$display "$harness" --data-dir "$folder" --port "$port" --disable-audio --no-agent-install >"$folder.out" 2>&1 &
  pid=$!
  until recording "$port"; do
    kill -0 "$pid" 2>/dev/null || { echo "the harness exited early" >&2; tail -20 "$folder.out" >&2; exit 1; }
    (( $(now_ms) - t0 > 180000 )) && { echo "the harness did not record after 180 s" >&2; exit 1; }
    sleep 0.01
  done
  echo $(( $(now_ms) - t0 ))
  kill -INT "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.01; done
}

stat() {  # median and max
  printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {m = (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2; print m, v[NR]}'
}

recs=(); dones=(); bases=()
for ((i = 1; i <= runs; i++)); do
  read -r r d < <(app_run "$i")
  recs+=("$r"); dones+=("$d")
  bases+=("$(harness_run "$i")")
done
read -r rec_med rec_max < <(stat "${recs[@]}")
read -r done_med done_max < <(stat "${dones[@]}")
read -r base_med base_max < <(stat "${bases[@]}")
echo "fresh_install_recording_median: $rec_med ms (max $rec_max ms, $runs runs)"
echo "fresh_install_onboarding_completed_median: $done_med ms (max $done_max ms)"
echo "harness_alone_recording_median: $base_med ms (max $base_max ms)"
awk -v a="$rec_med" -v b="$base_med" 'BEGIN {printf "recording_after_harness: %+d ms (ratio %.2f; goal within 2000 ms)\n", a - b, a / b}'
