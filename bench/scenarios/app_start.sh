#!/usr/bin/env bash
# The desktop application on one private Xvfb display and session bus (screen capture on, audio
# without a sound server, input and accessibility capture off), on a seeded day of frames:
#   - cold start, over RUNS runs (median, max), each on a fresh copy of the day: from launching
#     to the first timeline frame painted in its window (bench_app_start_probe: the application
#     as the executable runs it, its pages given a probe that logs the moment), and to the
#     engine's first 200 from GET /health;
#   - stop: from SIGTERM to the process's end, same runs;
#   - baseline in the same run: a bare WebKit view (bench_app_bridge_bench --bare-cold-start)
#     loading the same built page from disk, from its launch to load-finished as this script
#     sees it (the application is timed alike, from its launch to the painted frame it reports),
#     RUNS fresh processes; the ratio is the application's first painted frame over it;
#   - recording: resident memory of the application with its WebKit processes, one window,
#     after IDLE seconds of recording the display (600), beside the engine harness for scale;
#     also their proportional set size, in which a shared library page is divided among the
#     processes mapping it, over the floor's (the bare view below and the harness), and their
#     footprint (each resident page once), which other programs on the machine do not lower.
#     The engine's first compaction starts 60 s after its start: an IDLE near 60 counts its
#     ffmpeg child (over 100 MB) in the application and not in the harness, started earlier.
#   - at rest: each process's share of one core over the recording from 30 s after its launch,
#     the web processes' sum the goal's figure; beside it the bare view's web process at rest.
# Prints "name: value unit" lines. Usage: app_start.sh <build-dir>; RUNS (10), IDLE (600),
# SAMPLE, CHANGE, SMAPS, APP_LOG and BEFORE (below) override; APP_WRAP="perf record -o f --" (say) runs
# the application under a profiler or tracer; PROFILE=1 prints what each page did at rest (the
# probe's timers, animation frames, socket messages and changed elements, every 30 s). Pin it to
# 2 to 4 cores with taskset. Needs curl, Xvfb, dbus-daemon, ffmpeg and ImageMagick (xterm and
# xdotool for CHANGE). Goals: first frame within 2.5x the bare view, start under 1.5 s, stop
# under 1 s, memory (footprint) under 400 MB, PSS within 1.15x the floor, web processes at rest
# under 1 % of one core; the verdict and the ratios last, exit 1 when one is missed.
set -euo pipefail
source "$(dirname "$0")/lib/display.sh"
build=${1:-build}
runs=${RUNS:-10}
idle=${IDLE:-600}
app="$build/bench/bench_app_start_probe"
# Benchmark executables are built on request, not by the default build.
cmake --build "$build" --target bench_app_start_probe bench_app_bridge_bench >/dev/null
bare="$build/bench/bench_app_bridge_bench"
harness="$build/glimmerbox-engine/glimmerbox-engine-harness"
generate="$build/bench/generate_db"
page="$build/app-ui/out/home.html"
for program in "$app" "$bare" "$harness" "$generate"; do
  [[ -x $program ]] || { echo "missing $program (build it first)" >&2; exit 1; }
done
[[ -f $page ]] || { echo "missing $page (build app_ui first)" >&2; exit 1; }
for tool in curl Xvfb dbus-daemon ffmpeg convert ${CHANGE:+xterm xdotool}; do command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }; done

tmp=$(mktemp -d)
pids=()
cleanup() {
  # Newest first: the programs end before the display and bus they run on (an engine that loses
  # its display while stopping may wait on it).
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

start_xvfb 1920x1080x24 "$tmp"
bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 | head -2)
bus_address=$(echo "$bus" | sed -n 1p)
pids+=("$(echo "$bus" | sed -n 2p)")

# The coding agent's install check (once the first page has loaded) asks the package registry:
# here a stand-in on the loopback interface that knows no package, so no run reaches the
# public registry and every run waits the same.
python3 - 3>"$tmp/registry-port" <<'PY' &
import http.server, os
class NoPackages(http.server.BaseHTTPRequestHandler):
    def answer(self):
        body = b'{"error":"Not found"}'
        self.send_response(404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
    do_GET = do_HEAD = do_POST = do_PUT = answer
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), NoPackages)
with os.fdopen(3, "w") as out:
    out.write(f"{server.server_address[1]}\n")
server.serve_forever()
PY
pids+=("$!")
for _ in $(seq 1 100); do [[ -s $tmp/registry-port ]] && break; sleep 0.1; done
registry="http://127.0.0.1:$(head -1 "$tmp/registry-port")/"

now_ms() { date +%s%3N; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Whether a process still runs: an ended process whose parent has gone stays a zombie until the
# system's first process reaps it, which can take seconds, and is not running.
running() {
  local state
  state=$(sed -n 's/^.*) \(.\).*/\1/p' "/proc/$1/stat" 2>/dev/null)
  [[ -n $state && $state != Z ]]
}
healthy() { [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$1/health") == 200 ]]; }
# One field (kB) of /proc/PID/<file>, summed over a process and all its descendants: VmRSS of
# status is resident memory; Pss of smaps_rollup is the proportional set size, in which a page
# mapped by n processes counts 1/n in each, so the libraries the three WebKit processes share
# are not counted three times over (other programs mapping the same libraries lower it further).
tree_kb() {  # pid file field
  local total pid
  total=$(awk -v field="$3:" '$1 == field {print $2}' "/proc/$1/$2" 2>/dev/null || true)
  total=${total:-0}
  for pid in $(pgrep -P "$1" 2>/dev/null || true); do total=$((total + $(tree_kb "$pid" "$2" "$3"))); done
  echo "$total"
}

# The resident pages of a set of processes, each counted once (lib/set_footprint.py): unlike the
# summed PSS, it does not fall when other programs on the machine map the same libraries, so the
# application and the floor, measured minutes apart on a shared machine, compare alike. Prints
# "<MB> MB (anonymous <MB>, files <MB>; ...)" or "?" without root.
footprint_mb() {  # pid...
  local total anon files
  read -r total anon files < <(python3 "$(dirname "$0")/lib/set_footprint.py" "$@" 2>/dev/null || echo "? ? ?")
  if [[ $total == "?" ]]; then echo "? (reading page frames needs root)"; return; fi
  echo "$total MB (anonymous $anon, files $files; each resident page once, however many of the processes map it)"
}

# Processor time (user and system, seconds) a process has used since it started.
cpu_seconds() {
  awk -v tick="$(getconf CLK_TCK)" '{sub(/^.*\) /, ""); printf "%.1f", ($12 + $13) / tick}' "/proc/$1/stat" 2>/dev/null || echo "?"
}
# The same in clock ticks, for the difference over a window.
cpu_ticks() {
  awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$1/stat" 2>/dev/null || echo 0
}

# One seeded day (the newest frames as JPEG snapshots, the older ones in an H.265 chunk),
# copied afresh for every run.
"$generate" --out "$tmp/day" --seeded-day 40 --snapshots 20 >/dev/null

# A fresh copy of the day whose settings put the engine on `port`.
app_folder() {
  local folder=$1 port=$2
  mkdir -p "$folder/run"
  chmod 700 "$folder/run"
  cp -a "$tmp/day" "$folder/data"
  # The generated rows name their files in the day's own folder: moved into the copy, so that the
  # pages read the pictures from the data folder as a user's application does (the shell serves
  # no file outside it, and the first picture would fall back to the engine's rendering).
  python3 - "$folder/data/db.sqlite" "$tmp/day/" "$folder/data/" <<'PY'
import sqlite3, sys
db, old, new = sys.argv[1:]
with sqlite3.connect(db) as c:
    for table, column in (("frames", "snapshot_path"), ("video_chunks", "file_path"), ("audio_chunks", "file_path")):
        c.execute(f"UPDATE {table} SET {column} = ? || substr({column}, ?) WHERE substr({column}, 1, ?) = ?",
                  (new, len(old) + 1, len(old), old))
PY
  printf '{"settings":{"port":%s,"enableInputCapture":false,"enableAccessibility":false,"autoStartEnabled":false},"onboarding":{"isCompleted":true}}' \
    "$port" >"$folder/data/store.bin"
}

start_app() {  # folder port [executable, this build's probe] [probe kind] -> pid (stdout to folder/out)
  local folder=$1 executable=${3:-$app}
  GLIMMERBOX_BENCH_PROBE=${4:-} GLIMMERBOX_COMPANION_PORT=0 DISPLAY=$display DBUS_SESSION_BUS_ADDRESS=$bus_address GLIMMERBOX_DATA_DIR=$folder/data \
    XDG_RUNTIME_DIR=$folder/run XDG_DATA_HOME=$folder/share XDG_CONFIG_HOME=$folder/config \
    XDG_CACHE_HOME=$folder/cache HOME=$folder NPM_CONFIG_REGISTRY=$registry \
    NO_COLOR=1 GLIMMERBOX_SOFTWARE_RENDERING=1 NO_AT_BRIDGE=1 ${APP_WRAP:-} "$executable" >"$folder/out" 2>&1 &
  echo $!
}

app_run() {  # name [executable]; prints "frame_ms engine_ms stop_ms nav_ms page_ms"
  local folder="$tmp/app-$1" port t0 pid engine_ms="" frame_ms="" t1
  port=$(free_port)
  app_folder "$folder" "$port"
  t0=$(now_ms)
  pid=$(start_app "$folder" "$port" "${2:-$app}")
  while [[ -z $engine_ms || -z $frame_ms ]]; do
    running "$pid" || { echo "the application exited early" >&2; cat "$folder/out" >&2; exit 1; }
    (( $(now_ms) - t0 > 120000 )) && { echo "no painted frame after 120 s" >&2; tail -20 "$folder/out" >&2; exit 1; }
    [[ -z $engine_ms ]] && healthy "$port" && engine_ms=$(( $(now_ms) - t0 ))
    [[ -z $frame_ms ]] && grep -q "probe: timeline frame painted" "$folder/out" && frame_ms=$(( $(now_ms) - t0 ))
    sleep 0.005
  done
  t1=$(now_ms)
  kill -TERM "$pid"
  # Started in a subshell, so not ours to wait for: poll until it has ended.
  while running "$pid"; do sleep 0.005; done
  local stop_ms=$(( $(now_ms) - t1 )) origin painted
  # The page's navigation start (its time origin, epoch ms) after launch: what the start-up
  # spent before any page work.
  origin=$(grep -o '"time-origin":[0-9]*' "$folder/out" | head -1 | cut -d: -f2)
  # And the page's own time from there to the painted frame, which the launch's noise leaves out.
  painted=$(grep -o '"painted":[0-9]*' "$folder/out" | head -1 | cut -d: -f2)
  echo "$frame_ms" "$engine_ms" "$stop_ms" $(( ${origin:-0} > 0 ? origin - t0 : -1 )) "${painted:--1}"
}

# The bare view timed as the application is: from before its launch to the moment this script
# sees its line of the page loaded (the application's is the probe's painted frame), polled alike.
bare_run() {
  local t0 pid ms="" out="$tmp/bare.err"
  rm -f "$out"
  t0=$(now_ms)
  DISPLAY=$display DBUS_SESSION_BUS_ADDRESS=$bus_address NO_AT_BRIDGE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1 \
    XDG_CACHE_HOME=$tmp/bare-cache XDG_DATA_HOME=$tmp/bare-share "$bare" --bare-cold-start "$page" >/dev/null 2>"$out" &
  pid=$!
  while [[ -z $ms ]]; do
    grep -q "bare view: page loaded" "$out" 2>/dev/null && ms=$(( $(now_ms) - t0 ))
    kill -0 "$pid" 2>/dev/null || { [[ -n $ms ]] || { echo "the bare view exited early" >&2; exit 1; }; }
    sleep 0.005
  done
  wait "$pid" || true
  echo "$ms"
}

stat() {  # median and max
  printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {m = (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2; print m, v[NR]}'
}

frames=(); engines=(); stops=(); bares=(); navs=(); pages=(); base_frames=(); base_navs=(); base_pages=()
# BEFORE=path: another build of bench_app_start_probe (a copy made before a change, say),
# started in turn with this build's in every start run (and recording first, below), so that both are measured on the same cores
# under the same load; its figures are printed beside this build's.
baseline=${BEFORE:-}
[[ -z $baseline || -x $baseline ]] || { echo "BEFORE $baseline is not an executable" >&2; exit 1; }
# RUNS=0 measures memory while recording only.
for ((i = 1; i <= runs; i++)); do
  read -r f e s n p < <(app_run "$i")
  frames+=("$f"); engines+=("$e"); stops+=("$s"); navs+=("$n"); pages+=("$p")
  if [[ -n $baseline ]]; then
    read -r f _ _ n p < <(app_run "baseline-$i" "$baseline")
    base_frames+=("$f"); base_navs+=("$n"); base_pages+=("$p")
  fi
  bares+=("$(bare_run)")
done
if ((runs > 0)); then
  read -r frame_med frame_max < <(stat "${frames[@]}")
  read -r eng_med eng_max < <(stat "${engines[@]}")
  read -r nav_med nav_max < <(stat "${navs[@]}")
  read -r page_med page_max < <(stat "${pages[@]}")
  read -r stop_med stop_max < <(stat "${stops[@]}")
  read -r bare_med _ < <(stat "${bares[@]}")
  echo "app_first_frame_painted_median: $frame_med ms (max $frame_max ms, $runs runs)"
  echo "app_engine_healthy_median: $eng_med ms (max $eng_max ms)"
  echo "app_page_navigation_start_median: $nav_med ms after launch (max $nav_max ms)"
  echo "app_page_painted_median: $page_med ms after the navigation start (max $page_max ms)"
  echo "app_stop_median: $stop_med ms (max $stop_max ms)"
  echo "bare_webkit_page_loaded_median: $bare_med ms"
  awk -v a="$frame_med" -v b="$bare_med" 'BEGIN {printf "first_frame_ratio: %.2f (added %d ms to the bare view)\n", a / b, a - b}'
  if [[ -n $baseline ]]; then
    read -r base_med base_max < <(stat "${base_frames[@]}")
    echo "baseline_app_first_frame_painted_median: $base_med ms (max $base_max ms; $baseline)"
    echo "baseline_app_page_navigation_start_median: $(stat "${base_navs[@]}" | cut -d' ' -f1) ms after launch"
    echo "baseline_app_page_painted_median: $(stat "${base_pages[@]}" | cut -d' ' -f1) ms after the navigation start"
    awk -v a="$base_med" -v b="$bare_med" -v c="$frame_med" \
      'BEGIN {printf "baseline_first_frame_ratio: %.2f (this build %.2f of the baseline)\n", a / b, c / a}'
  fi
  # Where the last run spent its start-up: the shell's steps (ms after launch) and the page's
  # own marks (ms after its navigation began).
  grep -o 'start-up: .*\|first page loaded.*' "$tmp/app-$runs/out" | sed 's/^/app_startup_step: /' || true
  grep -o 'probe: marks .*' "$tmp/app-$runs/out" | sed 's/^probe: marks /app_page_marks: /' | head -1 || true
fi

# Recording, one window, beside the harness: the application built before a change first when
# BEFORE names its probe executable (a copy of bench_app_start_probe from that build), then this
# build's, one after the other on the same display and cores, so that the two are compared in
# one run and neither's pages share memory with the other's.
mkdir -p "$tmp/harness-rest"
DISPLAY=$display NPM_CONFIG_REGISTRY=$registry "$harness" --data-dir "$tmp/harness-rest" --port 0 --no-agent-install >/dev/null 2>&1 &
harness_pid=$!; pids+=("$harness_pid")
# CHANGE=n puts a terminal over most of the screen whose text changes every n seconds, so that
# the recording keeps storing frames and the open timeline keeps receiving them.
if [[ -n ${CHANGE:-} ]]; then
  # Raised and focused each time, since frames of the application's own window are not shown.
  DISPLAY=$display xterm -geometry 200x60+0+0 -e sh -c \
    "while :; do clear; ls -la /usr/bin | shuf -n 58; xdotool windowraise \$WINDOWID windowfocus \$WINDOWID; sleep $CHANGE; done" &
  pids+=("$!")
fi

recording() {  # label (prefix of the printed names, "" for this build) executable
  local label=$1 executable=$2 folder port app_pid t line pid name anon rss pss processes=()
  folder="$tmp/app-rest$label"; port=$(free_port); app_folder "$folder" "$port"
  app_pid=$(start_app "$folder" "$port" "$executable" "${PROFILE:+activity}"); pids+=("$app_pid")
  # The processor time of each process over the idle is counted from `warm` seconds after the
  # launch, once the start-up and the day's first load are over: what the application costs
  # while the user does nothing.
  local warm=$((idle < 60 ? idle / 2 : 30)) ticks_at=() window pid_ticks
  sleep "$warm"
  for pid in "$app_pid" $(pgrep -P "$app_pid" 2>/dev/null || true); do ticks_at+=("$pid:$(cpu_ticks "$pid")"); done
  # SAMPLE=n prints every n seconds of the idle the resident anonymous memory (RssAnon) and the
  # proportional set size of each of the application's processes, to show growth over time.
  if [[ -n ${SAMPLE:-} ]]; then
    for ((t = warm + SAMPLE; t <= idle; t += SAMPLE)); do
      sleep "$SAMPLE"
      line="${label}app_recording_sample: ${t} s"
      for pid in "$app_pid" $(pgrep -P "$app_pid" 2>/dev/null || true); do
        name=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
        anon=$(awk '$1 == "RssAnon:" {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
        pss=$(awk '$1 == "Pss:" {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)
        line+=" $name anon $((${anon:-0} / 1024)) MB pss $((${pss:-0} / 1024)) MB;"
      done
      echo "$line"
    done
    sleep $(((idle - warm) % SAMPLE))
  else
    sleep $((idle - warm))
  fi
  # Each process's share of one core over the idle; the web processes' sum is the goal's figure
  # (the pages' timers, animations and renders while nothing changes on the screen).
  window=$((idle - warm))
  local web_ticks=0 tick
  tick=$(getconf CLK_TCK)
  line="${label}app_idle_cpu: over ${window} s"
  for pid_ticks in "${ticks_at[@]}"; do
    pid=${pid_ticks%%:*}
    name=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
    local used=$(($(cpu_ticks "$pid") - ${pid_ticks#*:}))
    [[ $name == WebKitWebProces* ]] && web_ticks=$((web_ticks + used))
    line+=" $name $(awk -v u="$used" -v t="$tick" -v w="$window" 'BEGIN {printf "%.2f", 100 * u / t / w}') %;"
  done
  echo "$line"
  awk -v u="$web_ticks" -v t="$tick" -v w="$window" -v l="$label" \
    'BEGIN {printf "%sapp_idle_web_process_cpu: %.2f %% of one core (%.1f s of CPU in %d s)\n", l, 100 * u / t / w, u / t, w}'
  echo "$web_ticks $tick $window" >"$tmp/idle$label"
  # PROFILE=1 gives the pages the activity probe (bench_app_start_probe): what each page did in
  # every 30 s of the idle, by timer, animation frame, socket and element.
  if [[ -n ${PROFILE:-} ]]; then
    grep -o 'probe: activity .*' "$folder/out" | sed "s/^probe: activity /${label}app_idle_activity: /" || true
  fi
  # SMAPS=dir keeps each of the application's processes' smaps (and the harness's) at the end of
  # the idle in dir (dir/before for BEFORE's), and prints where each one's resident memory lies
  # (smaps_summary.py), then the same summed over the application's processes: the place each
  # megabyte of the summed figures below lies.
  if [[ -n ${SMAPS:-} ]]; then
    local keep="$SMAPS${label:+/${label%_}}"
    mkdir -p "$keep"
    for pid in "$app_pid" $(pgrep -P "$app_pid" 2>/dev/null || true) "$harness_pid"; do
      name=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
      cp "/proc/$pid/smaps" "$keep/$name.smaps" 2>/dev/null || continue
      grep -E '^(Threads|VmRSS|RssAnon|RssFile):' "/proc/$pid/status" >"$keep/$name.status" 2>/dev/null || true
      echo "${label}app_recording_smaps: $name ($(tr '\n' ' ' <"$keep/$name.status"))"
      python3 "$(dirname "$0")/lib/smaps_summary.py" "$keep/$name.smaps" 25 | sed 's/^/  /'
      [[ $pid != "$harness_pid" ]] && processes+=("$keep/$name.smaps")
    done
    echo "${label}app_recording_smaps: summed over the application's ${#processes[@]} processes"
    python3 "$(dirname "$0")/lib/smaps_summary.py" "${processes[@]}" 40 | sed 's/^/  /'
  fi
  # Every process counted, with its share: a child the engine runs at that moment (an encoder)
  # counts too.
  line="${label}app_recording_processes:"
  for pid in "$app_pid" $(pgrep -P "$app_pid" 2>/dev/null || true); do
    name=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
    rss=$(awk '$1 == "VmRSS:" {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    pss=$(awk '$1 == "Pss:" {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)
    line+=" $name rss $((${rss:-0} / 1024)) MB pss $((${pss:-0} / 1024)) MB cpu $(cpu_seconds "$pid") s;"
  done
  echo "$line"
  local app_kb app_pss_kb frames_recorded
  app_kb=$(tree_kb "$app_pid" status VmRSS)
  app_pss_kb=$(tree_kb "$app_pid" smaps_rollup Pss)
  frames_recorded=$(curl -s "http://127.0.0.1:$port/health" | python3 -c 'import json,sys; print(json.load(sys.stdin).get("last_frame_timestamp"))' 2>/dev/null || echo "?")
  echo "${label}app_recording_rss: $((app_kb / 1024)) MB after ${idle} s recording (application and its WebKit processes; last frame $frames_recorded)"
  echo "${label}app_recording_pss: $((app_pss_kb / 1024)) MB (the same processes, each shared page divided among its mappers)"
  local footprint
  footprint=$(footprint_mb "$app_pid" $(pgrep -P "$app_pid" 2>/dev/null || true))
  echo "${label}app_recording_footprint: $footprint"
  echo "$app_kb $app_pss_kb ${footprint%% *}" >"$tmp/recording$label"
  # Ended before the next one starts, as a user's only instance would be.
  kill -TERM "$app_pid" 2>/dev/null || true
  for ((t = 0; t < 600; t++)); do running "$app_pid" || break; sleep 0.05; done
  running "$app_pid" && { echo "${label}application still running 30 s after SIGTERM" >&2; kill -KILL "$app_pid"; }
  if [[ -n ${APP_LOG:-} ]]; then cp "$folder/out" "$APP_LOG${label:+.${label%_}}"; fi
}

if [[ -n ${BEFORE:-} ]]; then
  [[ -x $BEFORE ]] || { echo "missing $BEFORE" >&2; exit 1; }
  recording before_ "$BEFORE"
fi
recording "" "$app"
if [[ -n ${BEFORE:-} ]]; then
  read -r before_rss before_pss before_footprint <"$tmp/recordingbefore_"
  read -r after_rss after_pss after_footprint <"$tmp/recording"
  awk -v a="$after_rss" -v b="$before_rss" -v c="$after_pss" -v d="$before_pss" -v e="$after_footprint" -v f="$before_footprint" \
    'BEGIN {printf "app_recording_ratio: rss %.2f, pss %.2f", a / b, c / d; if (f + 0 > 0) printf ", footprint %.2f", e / f; print " of the build before"}'
fi
harness_kb=$(tree_kb "$harness_pid" status VmRSS)
harness_pss_kb=$(tree_kb "$harness_pid" smaps_rollup Pss)
echo "harness_recording_rss: $((harness_kb / 1024)) MB after the recording (pss $((harness_pss_kb / 1024)) MB)"

# The floor under any page of ours: a bare WebKit view with a one-line page (GTK, its web and
# network processes, nothing of ours), 30 s after its load; with the harness's figure beside
# it, what the application would take if its pages and shell cost nothing.
DISPLAY=$display DBUS_SESSION_BUS_ADDRESS=$bus_address NO_AT_BRIDGE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1 \
  XDG_CACHE_HOME=$tmp/bare-cache XDG_DATA_HOME=$tmp/bare-share "$bare" --bare-hold 60 &
bare_pid=$!; pids+=("$bare_pid")
# Its web process's processor time from 10 s to 30 s after the launch: what WebKit itself spends
# at rest on a page that does nothing (its memory and cache housekeeping), for scale beside the
# application's.
sleep 10
bare_web=$(pgrep -P "$bare_pid" -f WebKitWebProcess | head -1 || true)
bare_ticks=$(cpu_ticks "${bare_web:-0}")
sleep 20
if [[ -n $bare_web ]]; then
  awk -v u="$(($(cpu_ticks "$bare_web") - bare_ticks))" -v t="$(getconf CLK_TCK)" \
    'BEGIN {printf "bare_webkit_idle_web_process_cpu: %.2f %% of one core (a one-line page, over 20 s)\n", 100 * u / t / 20}'
fi
if [[ -n ${SMAPS:-} ]]; then
  mkdir -p "$SMAPS/bare"
  bare_processes=()
  for pid in "$bare_pid" $(pgrep -P "$bare_pid" 2>/dev/null || true); do
    name=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
    cp "/proc/$pid/smaps" "$SMAPS/bare/$name.smaps" 2>/dev/null && bare_processes+=("$SMAPS/bare/$name.smaps")
  done
  echo "bare_webkit_smaps: summed over the bare view's ${#bare_processes[@]} processes"
  python3 "$(dirname "$0")/lib/smaps_summary.py" "${bare_processes[@]}" 15 | sed 's/^/  /'
fi
bare_kb=$(tree_kb "$bare_pid" status VmRSS)
bare_pss_kb=$(tree_kb "$bare_pid" smaps_rollup Pss)
# Process by process, to set beside the application's: its first process against the harness and
# the bare view's first process together, its web and network processes against the bare view's.
line="bare_webkit_processes:"
for pid in "$bare_pid" $(pgrep -P "$bare_pid" 2>/dev/null || true) "$harness_pid" $(pgrep -P "$harness_pid" 2>/dev/null || true); do
  name=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
  rss=$(awk '$1 == "VmRSS:" {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
  pss=$(awk '$1 == "Pss:" {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)
  anon=$(awk '$1 == "RssAnon:" {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
  line+=" $name rss $((${rss:-0} / 1024)) MB pss $((${pss:-0} / 1024)) MB anon $((${anon:-0} / 1024)) MB;"
done
echo "$line (the harness and its children last)"
echo "bare_webkit_rss: $((bare_kb / 1024)) MB (pss $((bare_pss_kb / 1024)) MB; a bare WebKit view with a one-line page, 30 s after its load)"
floor_pss_kb=$((bare_pss_kb + harness_pss_kb))
echo "floor_rss: $(((bare_kb + harness_kb) / 1024)) MB (pss $((floor_pss_kb / 1024)) MB; the bare view and the engine harness together)"
floor_footprint=$(footprint_mb "$bare_pid" $(pgrep -P "$bare_pid" 2>/dev/null || true) "$harness_pid" $(pgrep -P "$harness_pid" 2>/dev/null || true))
echo "floor_footprint: $floor_footprint (the bare view's processes and the harness's)"
# The goal's figure: the application's summed PSS over the floor's. Both depend on what else the
# machine runs at that moment; the footprints' ratio does not.
for label in before_ ""; do
  [[ -f $tmp/recording$label ]] || continue
  read -r _ pss footprint <"$tmp/recording$label"
  awk -v label="$label" -v p="$pss" -v fp="$floor_pss_kb" -v f="$footprint" -v ff="${floor_footprint%% *}" \
    'BEGIN {printf "%sapp_pss_ratio: %.2f of the floor", label, p / fp; if (ff + 0 > 0 && f + 0 > 0) printf " (footprint %.2f of the floor'"'"'s)", f / ff; print ""}'
done

# The goals' verdict, with the ratios last: the first frame within 2.5x the bare view's load, the
# summed PSS within 1.15x the floor's, the web processes under 1 % of one core at rest; and start
# under 1.5 s, stop under 1 s, memory under 400 MB. Exits 1 when one is missed.
missed=()
over() { awk -v a="$1" -v b="$2" 'BEGIN {exit !(a > b)}'; }
if ((runs > 0)); then
  over "$frame_med" 1500 && missed+=("start ${frame_med} ms over 1500 ms")
  over "$stop_med" 1000 && missed+=("stop ${stop_med} ms over 1000 ms")
  first_frame_ratio=$(awk -v a="$frame_med" -v b="$bare_med" 'BEGIN {printf "%.2f", a / b}')
  over "$first_frame_ratio" 2.5 && missed+=("first frame ${first_frame_ratio}x the bare view, over 2.5x")
fi
# Memory is the footprint (each resident page once), which needs root; else the summed PSS. The
# summed RSS counts the libraries the three processes share three times over.
read -r _ rec_pss rec_footprint <"$tmp/recording"
memory_mb=$rec_footprint
[[ $memory_mb == "?" || -z $memory_mb ]] && memory_mb=$((rec_pss / 1024))
over "$memory_mb" 400 && missed+=("memory ${memory_mb} MB over 400 MB")
pss_ratio=$(awk -v p="$rec_pss" -v f="$floor_pss_kb" 'BEGIN {printf "%.2f", p / f}')
over "$pss_ratio" 1.15 && missed+=("PSS ${pss_ratio}x the floor, over 1.15x")
read -r web_ticks tick window <"$tmp/idle"
web_cpu=$(awk -v u="$web_ticks" -v t="$tick" -v w="$window" 'BEGIN {printf "%.2f", 100 * u / t / w}')
over "$web_cpu" 1 && missed+=("web processes at rest ${web_cpu} % of one core, over 1 %")
echo "load: $(uptime)"
if ((${#missed[@]} > 0)); then
  verdict="missed: $(IFS=';'; echo "${missed[*]}")"
else
  verdict="every goal met"
fi
echo "app_start_verdict: $verdict"
echo "app_ratios: first frame ${first_frame_ratio:-?}x the bare view (goal 2.5), PSS ${pss_ratio}x the floor (goal 1.15), web processes at rest ${web_cpu} % of one core (goal 1)"
((${#missed[@]} == 0))
