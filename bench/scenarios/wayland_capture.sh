#!/usr/bin/env bash
# Screen capture of a Wayland session against the X11 path, at the same screen size and with the
# same window: the GTK test window (a label of known words, read through the accessibility
# bus) whose last label changes every CHANGE_MS (2000) ms. Each phase runs the engine harness
# (audio off) for DURATION seconds (120) pinned to CORES (12,13):
#   - x11: a private Xvfb of WIDTHxHEIGHT (1280x720), the window on it, XShm screenshots;
#   - wayland: a private headless sway of the same size (no XWayland, software renderer) with
#     its own session bus, PipeWire, WirePlumber, xdg-desktop-portal and its wlroots backend
#     (the output chooser shares the one output), the window as a native Wayland client, frames
#     through the screen-cast portal.
# Per phase: CPU of the harness as % of one core over the run (after a 10-s warm-up), frames
# stored per minute, and the CPU of the display side beside it (Xvfb; the compositor, the portal
# backend and PipeWire), which the capture's requests cost too; then the ratio of the two
# harness figures (goal: Wayland within 1.5x of X11).
# Usage: wayland_capture.sh <build-dir>; PHASES ("x11 wayland") runs one of them alone. Run as
# root, the compositor runs as "nobody".
set -euo pipefail
build=${1:-build}
duration=${DURATION:-120}
cores=${CORES:-12,13}
change_ms=${CHANGE_MS:-2000}
width=${WIDTH:-1280}
height=${HEIGHT:-720}
warmup=10
phases=" ${PHASES:-x11 wayland} "
x11_cpu=0
wl_cpu=0
harness="$build/glimmerbox-engine/glimmerbox-engine-harness"
window="$build/glimmerbox-a11y/a11y_gtk_test_window"
stand_in="$build/test-support/glimmerbox_screencopy_stand_in.so"
for f in "$harness" "$window" "$stand_in"; do [[ -e $f ]] || { echo "missing $f (build it first)" >&2; exit 1; }; done
for tool in curl Xvfb xdotool dbus-daemon gdbus sway wtype pipewire wireplumber setpriv; do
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

frames_stored() {
  curl -s -X POST "http://127.0.0.1:$1/raw_sql" -H 'Content-Type: application/json' \
    -d '{"query":"SELECT count(*) AS n FROM frames LIMIT 1"}' |
    python3 -c 'import json, sys
try: print(json.load(sys.stdin)[0]["n"])
except Exception: print(0)'
}

# One phase: waits for the first frame, warms up, then measures. Prints "cpu_pct frames_per_min side_pct".
measure() {
  local port=$1
  shift
  local side=("$@")
  for _ in $(seq 1 300); do
    [[ $(frames_stored "$port") -gt 0 ]] && break
    sleep 0.1
  done
  sleep "$warmup"
  local f0 t0 s0 f1 t1 s1
  f0=$(frames_stored "$port"); t0=$(ticks "$harness_pid"); s0=$(ticks "${side[@]}")
  sleep "$duration"
  f1=$(frames_stored "$port"); t1=$(ticks "$harness_pid"); s1=$(ticks "${side[@]}")
  awk -v dt=$((t1 - t0)) -v ds=$((s1 - s0)) -v df=$((f1 - f0)) -v hz="$hz" -v d="$duration" \
    'BEGIN { printf "%.2f %.1f %.2f\n", 100 * dt / hz / d, df * 60 / d, 100 * ds / hz / d }'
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
read -r x11_cpu x11_fpm x11_side < <(measure "$port" "$xvfb_pid")
kill "$harness_pid"; wait "$harness_pid" 2>/dev/null || true
echo "wayland_capture_x11_cpu: $x11_cpu % of one core ($(uptime | sed 's/.*load average: //') load)"
echo "wayland_capture_x11_frames_per_minute: $x11_fpm"
echo "wayland_capture_x11_display_cpu: $x11_side % of one core (Xvfb)"
fi

# ---- Wayland ---------------------------------------------------------------------------------
if [[ $phases == *" wayland "* ]]; then
w=$tmp/wayland
mkdir -p "$w/runtime" "$w/config/sway" "$w/config/xdg-desktop-portal-wlr" "$w/home" "$w/data"
chmod 700 "$w/runtime"
chmod 755 "$w/config" "$w/config/sway"
[[ $(id -u) == 0 ]] && chown nobody "$w/runtime"
as_compositor=()
[[ $(id -u) == 0 ]] && as_compositor=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
printf 'output HEADLESS-1 resolution %sx%s\nxwayland disable\ndefault_border none\n' "$width" "$height" >"$w/config/sway/config"
printf '#!/bin/sh\necho HEADLESS-1\n' >"$w/chooser.sh"
chmod 755 "$w/chooser.sh"
printf '[screencast]\nchooser_type=simple\nchooser_cmd=%s\n' "$w/chooser.sh" >"$w/config/xdg-desktop-portal-wlr/config"
session_env=(-u DISPLAY XDG_RUNTIME_DIR="$w/runtime" XDG_CONFIG_HOME="$w/config" HOME="$w/home" XDG_CURRENT_DESKTOP=sway
             XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY=wayland-1)
env "${session_env[@]}" dbus-daemon --session --nofork --print-address=3 3>"$w/bus.address" >/dev/null 2>&1 &
pids+=("$!")
for _ in $(seq 1 100); do [[ -s $w/bus.address ]] && break; sleep 0.1; done
bus=$(head -1 "$w/bus.address")
session_env+=(DBUS_SESSION_BUS_ADDRESS="$bus")
# The headless backend is chosen explicitly: the session's WAYLAND_DISPLAY is the one sway makes.
env "${session_env[@]}" WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
  "${as_compositor[@]}" sway -c "$w/config/sway/config" >"$w/sway.log" 2>&1 &
sway_pid=$!
pids+=("$sway_pid")
for _ in $(seq 1 150); do [[ -S $w/runtime/wayland-1 ]] && break; sleep 0.1; done
env "${session_env[@]}" wtype -s 86400000 -m shift >/dev/null 2>&1 &
pids+=("$!")
env "${session_env[@]}" pipewire >"$w/pipewire.log" 2>&1 &
pw_pid=$!
pids+=("$pw_pid")
for _ in $(seq 1 150); do [[ -S $w/runtime/pipewire-0 ]] && break; sleep 0.1; done
env "${session_env[@]}" wireplumber >"$w/wireplumber.log" 2>&1 &
wp_pid=$!
pids+=("$wp_pid")
preload=()
compgen -G "/dev/dri/renderD*" >/dev/null || preload=(LD_PRELOAD="$(realpath "$stand_in")")
env "${session_env[@]}" "${preload[@]}" /usr/libexec/xdg-desktop-portal-wlr >"$w/xdpw.log" 2>&1 &
xdpw_pid=$!
pids+=("$xdpw_pid")
DBUS_SESSION_BUS_ADDRESS=$bus gdbus wait --session --timeout 15 org.freedesktop.impl.portal.desktop.wlr
env "${session_env[@]}" /usr/libexec/xdg-desktop-portal >"$w/xdp.log" 2>&1 &
pids+=("$!")
DBUS_SESSION_BUS_ADDRESS=$bus gdbus wait --session --timeout 15 org.freedesktop.portal.Desktop
env "${session_env[@]}" "${window_env[@]}" GDK_BACKEND=wayland "$window" "Ledger Test Window" >/dev/null 2>&1 &
pids+=("$!")
sleep 2
start_harness "$w/data" "$w/harness.log" "${session_env[@]}"
read -r wl_cpu wl_fpm wl_side < <(measure "$port" "$sway_pid" "$xdpw_pid" "$pw_pid" "$wp_pid")
kill "$harness_pid"; wait "$harness_pid" 2>/dev/null || true
echo "wayland_capture_wayland_cpu: $wl_cpu % of one core ($(uptime | sed 's/.*load average: //') load)"
echo "wayland_capture_wayland_frames_per_minute: $wl_fpm"
echo "wayland_capture_wayland_display_cpu: $wl_side % of one core (sway, portal backend, PipeWire, WirePlumber)"
fi
awk -v a="$wl_cpu" -v b="$x11_cpu" 'BEGIN { printf "wayland_capture_cpu_ratio: %.2f (goal: at most 1.5)\n", (b > 0 ? a / b : 0) }'
