#!/usr/bin/env bash
# The README's picture: the application on a seeded day, its timeline open on a frame the search
# window (Alt+K) found, the matches marked, on a private Xvfb
# display under a window manager, written to docs/screenshot.png.
# Usage: scripts/screenshot.sh [build-dir] [output]. Needs a build (scripts/build.sh), Xvfb,
# dbus-daemon, openbox, xdotool, curl, sqlite3 and ImageMagick.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
out=${2:-$root/docs/screenshot.png}
app="$build/app/glimmerbox-app"
generate="$build/bench/generate_db"
cmake --build "$build" --target glimmerbox_app_main generate_db >/dev/null
for tool in Xvfb dbus-daemon openbox xdotool curl import sqlite3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

tmp=$(mktemp -d)
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1440x900x24 -nolisten tcp 3>"$tmp/display" 2>/dev/null &
pids+=("$!")
for _ in $(seq 1 100); do [[ -s $tmp/display ]] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$tmp/display")"
bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 | head -2)
export DBUS_SESSION_BUS_ADDRESS=$(echo "$bus" | sed -n 1p)
pids+=("$(echo "$bus" | sed -n 2p)")
openbox >/dev/null 2>&1 &
pids+=("$!")

# A day of frames; the screen itself is not recorded, so the picture shows only that day.
"$generate" --out "$tmp/data" --seeded-day 60 --snapshots 30 > "$tmp/summary"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf '{"settings":{"port":%s,"disableVision":true,"disableAudio":true,"enableInputCapture":false,"enableAccessibility":false,"autoStartEnabled":false},"onboarding":{"isCompleted":true}}' \
  "$port" >"$tmp/data/store.bin"
mkdir -p "$tmp/run" && chmod 700 "$tmp/run"
GLIMMERBOX_DATA_DIR=$tmp/data XDG_RUNTIME_DIR=$tmp/run XDG_DATA_HOME=$tmp/share XDG_CONFIG_HOME=$tmp/config \
  XDG_CACHE_HOME=$tmp/cache HOME=$tmp GLIMMERBOX_COMPANION_PORT=0 GLIMMERBOX_SOFTWARE_RENDERING=1 NO_AT_BRIDGE=1 \
  LANG=C.UTF-8 LANGUAGE=en "$app" >"$tmp/out" 2>&1 &
pids+=("$!")
for _ in $(seq 1 240); do
  grep -q "first page loaded in window home" "$tmp/out" && break
  sleep 0.5
done
grep -q "first page loaded in window home" "$tmp/out" || { tail -20 "$tmp/out" >&2; echo "the window never loaded" >&2; exit 1; }

# A word of one of the day's frames, typed into the search window.
# (not the newest frame's: the search keeps the last minute out of its range).
word=$(sqlite3 "$tmp/data/db.sqlite" "SELECT text FROM ocr_text ORDER BY frame_id LIMIT 1" | head -1 | cut -d' ' -f1)
# The search window (Alt+K) finds the word and Enter opens its first frame on the timeline, with
# the matches marked on the frame and the search's own bar to step through them.
echo "the engine finds $(curl -s "http://127.0.0.1:$port/search?q=$word&limit=1" | python3 -c 'import json,sys; print(json.load(sys.stdin)["pagination"]["total"])') results for \"$word\"" >&2
xdotool key --clearmodifiers alt+k
sleep 3
xdotool type --delay 60 "$word"
sleep 4
xdotool key Return
sleep 5
mkdir -p "$(dirname "$out")"
import -window root "$out"
echo "wrote $out (searched for \"$word\")"
