#!/usr/bin/env bash
# Screen capture of a Wayland session against the X11 path, at the same screen size and with the
# same window: the GTK test window (a label of known words, read through the accessibility
# bus) whose last label changes every CHANGE_MS (2000) ms. Each phase runs the engine harness
# (audio off) pinned to CORES (12,13):
#   - x11: a private Xvfb of WIDTHxHEIGHT (1280x720), the window on it, XShm screenshots;
#   - wayland: the project's headless Wayland session of the same size (glimmerbox-wayland-session:
#     sway without XWayland on the software renderer, its own session bus, PipeWire, WirePlumber,
#     xdg-desktop-portal and its wlroots backend, the output chooser sharing the one output, the
#     same held keyboard as the tests), the window as a native Wayland client, frames through the
#     screen-cast portal;
#   - recovery (in the same session and harness): the portal's backend killed and kept down past
#     the engine's back-off (DOWN_SECS, 35, and 11 s more each round, so that the return falls at
#     another point of the retry cycle), then started again, ROUNDS (3) times: the time from
#     the backend's return to the first new frame, against the back-off of 30 s (the product's own);
#     goal within the back-off plus 10 s, nobody asked again;
#   - names (same session): once the session is SESSION_SECS (600) old, the frames of the next
#     minute must all name the GTK window (its name comes from the accessibility bus, which needs
#     the window active, which needs the session's keyboard held that long).
# Per capture phase, for DURATION seconds (120) after a 10-s warm-up: CPU of the harness as % of
# one core, frames stored per minute, and the CPU of the display side beside it (Xvfb; the
# compositor, the portal backend and PipeWire), which the capture's requests cost too; then the
# ratio of the two harness figures (goal: Wayland within 1.5x of X11). A phase that stores no
# frame, a recovery past its goal or a frame without its name fails the run (exit 1).
# Usage: wayland_capture.sh <build-dir>; PHASES ("x11 wayland recovery names") runs some of them
# (recovery and names start the wayland session without measuring it when wayland is left out).
# Run as root, the compositor runs as "nobody".
set -euo pipefail
build=${1:-build}
duration=${DURATION:-120}
cores=${CORES:-12,13}
change_ms=${CHANGE_MS:-2000}
width=${WIDTH:-1280}
height=${HEIGHT:-720}
rounds=${ROUNDS:-3}
down_secs=${DOWN_SECS:-35}
session_secs=${SESSION_SECS:-600}
backoff=30  # the engine's own: the harness is given no --screen-share-retry
warmup=10
phases=" ${PHASES:-x11 wayland recovery names} "
x11_cpu=0
wl_cpu=0
failed=0
harness="$build/glimmerbox-engine/glimmerbox-engine-harness"
window="$build/glimmerbox-a11y/a11y_gtk_test_window"
session_tool="$build/test-support/glimmerbox-wayland-session"
for f in "$harness" "$window" "$session_tool"; do [[ -e $f ]] || { echo "missing $f (build it first)" >&2; exit 1; }; done
for tool in curl python3 Xvfb xdotool dbus-daemon gdbus sway wtype pipewire wireplumber setpriv; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

tmp=$(mktemp -d)
chmod 711 "$tmp"
pids=()
# A process and everything below it, deepest first: the services a session bus started (the
# accessibility bus, the portals' helpers) are the bus's children, not ours.
kill_tree() {
  local child
  for child in $(pgrep -P "$1" 2>/dev/null); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
cleanup() {
  for pid in "${pids[@]}"; do kill_tree "$pid"; done
  # The Wayland session stops everything it started at the end of its input.
  if [[ -n ${wl_pid:-} ]]; then
    exec 7>&- 8<&-
    wait "$wl_pid" 2>/dev/null || true
  fi
  wait 2>/dev/null || true
  [[ -n ${KEEP:-} ]] && echo "kept $tmp" >&2 || rm -rf "$tmp"
}
trap cleanup EXIT
trap "exit 1" INT TERM
hz=$(getconf CLK_TCK)

# CPU ticks (user + system, with reaped children) of the processes named.
ticks() {
  local total=0 pid
  for pid in "$@"; do
    [[ -r /proc/$pid/stat ]] || continue
    total=$((total + $(sed 's/.*) //' "/proc/$pid/stat" | awk '{print $12 + $13 + $14 + $15}')))
  done
  echo "$total"
}

# Starts the harness on `data` with the environment given; sets harness_pid and port.
start_harness() {
  local data=$1 log=$2
  shift 2
  env "$@" XDG_CACHE_HOME="$data/xdg-cache" HF_ENDPOINT=http://127.0.0.1:9 \
    taskset -c "$cores" "$harness" --data-dir "$data" --port 0 --no-agent-install --disable-audio >"$log" 2>&1 &
  harness_pid=$!
  pids+=("$harness_pid")
  for _ in $(seq 1 600); do
    if grep -q "listening on 127.0.0.1:" "$log"; then
      port=$(grep -m1 -o "listening on 127.0.0.1:[0-9]*" "$log" | sed 's/.*://')
      return
    fi
    sleep 0.1
  done
  echo "the harness did not listen; see $log" >&2
  exit 1
}

# One row of /raw_sql's answer for `query`, as "value value ...": the columns named.
sql_row() {
  local port=$1 query=$2
  shift 2
  curl -s -X POST "http://127.0.0.1:$port/raw_sql" -H 'Content-Type: application/json' \
    -d "$(python3 -c 'import json, sys; print(json.dumps({"query": sys.argv[1]}))' "$query")" |
    python3 -c 'import json, sys
cols = sys.argv[1:]
try: row = json.load(sys.stdin)[0]; print(" ".join(str(row[c] if row[c] is not None else 0) for c in cols))
except Exception: print(" ".join("0" for _ in cols))' "$@"
}
frames_stored() { sql_row "$1" "SELECT count(*) AS n FROM frames LIMIT 1" n; }
newest_frame() { sql_row "$1" "SELECT coalesce(max(id), 0) AS id FROM frames LIMIT 1" id; }

# One phase: waits for the first frame, warms up, then measures. Prints "cpu_pct frames_per_min
# side_pct"; a phase that stores no frame fails (its figures would describe nothing).
measure() {
  local port=$1 name=$2
  shift 2
  local side=("$@")
  for _ in $(seq 1 300); do
    [[ $(frames_stored "$port") -gt 0 ]] && break
    sleep 0.1
  done
  if [[ $(frames_stored "$port") -eq 0 ]]; then
    echo "the $name phase stored no frame within 30 s" >&2
    return 1
  fi
  sleep "$warmup"
  local f0 t0 s0 f1 t1 s1
  f0=$(frames_stored "$port"); t0=$(ticks "$harness_pid"); s0=$(ticks "${side[@]}")
  sleep "$duration"
  f1=$(frames_stored "$port"); t1=$(ticks "$harness_pid"); s1=$(ticks "${side[@]}")
  if [[ $f1 -le $f0 ]]; then
    echo "the $name phase stored no frame in its $duration s" >&2
    return 1
  fi
  awk -v dt=$((t1 - t0)) -v ds=$((s1 - s0)) -v df=$((f1 - f0)) -v hz="$hz" -v d="$duration" \
    'BEGIN { printf "%.2f %.1f %.2f\n", 100 * dt / hz / d, df * 60 / d, 100 * ds / hz / d }'
}

load() { uptime | sed 's/.*load average: //'; }

# Measures one capture phase on $port and prints its figures, the display side being the
# processes given (named `side_names`); sets phase_cpu (0, and the run failed, without a frame).
report_phase() {
  local name=$1 side_names=$2 cpu fpm side
  shift 2
  if read -r cpu fpm side < <(measure "$port" "$name" "$@"); then
    echo "wayland_capture_${name}_cpu: $cpu % of one core ($(load) load)"
    echo "wayland_capture_${name}_frames_per_minute: $fpm"
    echo "wayland_capture_${name}_display_cpu: $side % of one core ($side_names)"
    phase_cpu=$cpu
  else
    failed=1
    phase_cpu=0
  fi
}
window_env=(NO_AT_BRIDGE=0 GTK_A11Y=atspi GLIMMERBOX_TEST_WINDOW_TICK="$change_ms")

# ---- X11 -------------------------------------------------------------------------------------
if [[ $phases == *" x11 "* ]]; then
mkdir -p "$tmp/x11/data" "$tmp/x11/run"
chmod 700 "$tmp/x11/run"
Xvfb -displayfd 3 -screen 0 "${width}x${height}x24" -noreset -nolisten tcp 3>"$tmp/x11/display" 2>/dev/null &
xvfb_pid=$!
pids+=("$xvfb_pid")
for _ in $(seq 1 100); do [[ -s $tmp/x11/display ]] && break; sleep 0.1; done
display=":$(head -1 "$tmp/x11/display")"
DISPLAY=$display XDG_RUNTIME_DIR="$tmp/x11/run" dbus-daemon --session --nofork --print-address=3 3>"$tmp/x11/bus.address" >/dev/null 2>&1 &
pids+=("$!")
for _ in $(seq 1 100); do [[ -s $tmp/x11/bus.address ]] && break; sleep 0.1; done
x11_bus=$(head -1 "$tmp/x11/bus.address")
x11_env=(-u WAYLAND_DISPLAY DISPLAY="$display" DBUS_SESSION_BUS_ADDRESS="$x11_bus" XDG_RUNTIME_DIR="$tmp/x11/run")
env "${x11_env[@]}" "${window_env[@]}" GDK_BACKEND=x11 "$window" "Ledger Test Window" >/dev/null 2>&1 &
pids+=("$!")
sleep 2
DISPLAY=$display timeout 10 xdotool search --sync --name "^Ledger Test Window$" windowactivate --sync >/dev/null 2>&1 || true
start_harness "$tmp/x11/data" "$tmp/x11/harness.log" "${x11_env[@]}"
report_phase x11 "Xvfb" "$xvfb_pid"
x11_cpu=$phase_cpu
kill "$harness_pid"; wait "$harness_pid" 2>/dev/null || true
fi

# ---- Wayland ---------------------------------------------------------------------------------
if [[ $phases == *" wayland "* || $phases == *" recovery "* || $phases == *" names "* ]]; then
w=$tmp/wayland
mkdir -p "$w/data"
# The session program reads commands from one pipe and answers on another, both held open here
# (descriptors 7 and 8, which the functions below share with their subshells).
mkfifo "$tmp/session.in" "$tmp/session.out"
"$session_tool" --width "$width" --height "$height" <"$tmp/session.in" >"$tmp/session.out" 2>"$w.session.log" &
wl_pid=$!
exec 7>"$tmp/session.in" 8<"$tmp/session.out"
session_started=$(date +%s)
IFS= read -r -t 90 first <&8 || { echo "the Wayland session did not start; see $w.session.log" >&2; exit 1; }
# Sends one command to the session and prints its answer; fails the run on an error.
session() {
  local answer
  echo "$1" >&7
  IFS= read -r -t 60 answer <&8 || { echo "the Wayland session did not answer $1" >&2; exit 1; }
  if ! python3 -c 'import json, sys; sys.exit(0 if json.loads(sys.argv[1])["ok"] else 1)' "$answer"; then
    echo "the Wayland session: $1: $answer" >&2
    exit 1
  fi
  echo "$answer"
}
asked() { session asked | python3 -c 'import json, sys; print(json.load(sys.stdin)["asked"])'; }
# The session's environment as env(1) arguments: the names it removes first (-u), as env takes
# no option after an assignment.
mapfile -d '' session_env < <(python3 -c 'import json, sys
env = json.loads(sys.argv[1])["env"]
sys.stdout.write("".join("-u\0" + n + "\0" for n, v in env.items() if v is None))
sys.stdout.write("".join(n + "=" + v + "\0" for n, v in env.items() if v is not None))' "$first")
# The display side: the compositor, the portal backend, PipeWire and WirePlumber.
side_pids() {
  session pids | python3 -c 'import json, sys
p = json.load(sys.stdin)["pids"]
print(" ".join(str(p[n]) for n in ("sway", "xdg-desktop-portal-wlr", "pipewire", "wireplumber") if n in p))'
}
env "${session_env[@]}" "${window_env[@]}" GDK_BACKEND=wayland "$window" "Ledger Test Window" >/dev/null 2>&1 &
pids+=("$!")
sleep 2
start_harness "$w/data" "$w/harness.log" "${session_env[@]}"

if [[ $phases == *" wayland "* ]]; then
  read -r -a side < <(side_pids)
  report_phase wayland "sway, portal backend, PipeWire, WirePlumber" "${side[@]}"
  wl_cpu=$phase_cpu
fi

if [[ $phases == *" recovery "* ]]; then
  for _ in $(seq 1 300); do [[ $(frames_stored "$port") -gt 0 ]] && break; sleep 0.1; done
  asked_before=$(asked)
  goal=$((backoff + 10))
  times=()
  for round in $(seq 1 "$rounds"); do
    session stop-backend >/dev/null
    # Each round keeps it down a little longer, so that its return falls at another point of the
    # engine's retry cycle.
    sleep $((down_secs + (round - 1) * 11))
    before=$(newest_frame "$port")
    session start-backend >/dev/null
    back=$(date +%s.%N)
    took=""
    while :; do
      now=$(date +%s.%N)
      if [[ $(newest_frame "$port") -gt $before ]]; then took=$(awk -v a="$back" -v b="$now" 'BEGIN { printf "%.1f", b - a }'); break; fi
      awk -v a="$back" -v b="$now" -v g="$goal" 'BEGIN { exit !(b - a > g + 20) }' && break
      sleep 0.2
    done
    if [[ -z $took ]]; then
      echo "wayland_capture_recovery_round_$round: no frame within $((goal + 20)) s of the backend's return"
      failed=1
      continue
    fi
    echo "wayland_capture_recovery_round_$round: $took s from the backend's return to the first new frame ($(load) load)"
    times+=("$took")
    awk -v t="$took" -v g="$goal" 'BEGIN { exit !(t > g) }' && failed=1
  done
  asked_after=$(asked)
  if [[ ${#times[@]} -gt 0 ]]; then
    printf '%s\n' "${times[@]}" | sort -n | awk -v b="$backoff" -v g="$goal" '{ t[NR] = $1 } END {
      printf "wayland_capture_recovery_secs: median %.1f (min %.1f, max %.1f) of %d rounds; back-off %d s, goal at most %d s\n",
        t[int((NR + 1) / 2)], t[1], t[NR], NR, b, g }'
  fi
  echo "wayland_capture_recovery_asked_again: $((asked_after - asked_before)) (goal 0)"
  [[ $asked_after -eq $asked_before ]] || failed=1
fi

if [[ $phases == *" names "* ]]; then
  # wtype's longest single sleep wraps after about 500 s: the check starts past that age.
  age=$(( $(date +%s) - session_started ))
  [[ $age -lt $session_secs ]] && sleep $((session_secs - age))
  mark=$(newest_frame "$port")
  sleep 60
  read -r total named < <(sql_row "$port" "SELECT count(*) AS n, coalesce(sum(window_name = 'Ledger Test Window'), 0) AS named FROM frames WHERE id > $mark LIMIT 1" n named)
  echo "wayland_capture_named_after_${session_secs}s: $named of $total frames of the minute after name the window (goal: all, at least one)"
  [[ $total -gt 0 && $named -eq $total ]] || failed=1
fi
kill "$harness_pid"; wait "$harness_pid" 2>/dev/null || true
fi
if [[ $phases == *" x11 "* && $phases == *" wayland "* ]]; then
  awk -v a="$wl_cpu" -v b="$x11_cpu" 'BEGIN { printf "wayland_capture_cpu_ratio: %.2f (goal: at most 1.5)\n", (b > 0 ? a / b : 0) }'
fi
exit "$failed"
