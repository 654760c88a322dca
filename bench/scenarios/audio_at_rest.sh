#!/usr/bin/env bash
# The engine at rest with audio on against audio off, in one run, on a copy of a large database
# and an unchanging screen (a private Xvfb showing a fixed text image): a private pulseaudio
# with a silent microphone and silent speakers, speech-to-text through an OpenAI-compatible
# address where nothing listens and speaker-model addresses that do not answer (a new user's
# machine without their network); then the same with no sound server at all (what is left of
# the audio side without capture: reconciliation, model retries, the device monitor, runtime
# memory). For each phase: CPU of the engine and the children it ran
# (ffmpeg) as % of one core over its first minute and over the IDLE seconds after it, resident
# memory at the end and its peak, and per thread name the CPU and the wake-ups at rest.
# Usage: audio_at_rest.sh <build-dir>. BENCH_DB (default /work/bench-data/30d, else
# /work/bench-data/small) is copied, never opened; IDLE (300) overrides; CORES (0,1) pins the
# engine with taskset. BEFORE_HARNESS, when set, is another build's harness (the commit before a
# change, say) run as a fourth phase with audio on (BEFORE_AUDIO=off: with audio off, against
# the audio-off phase), so before and after come from one run.
# Before the phases the copy is settled once (SETTLE=0 skips it): a generated database's frames
# name snapshot files that were never written, and the engine's first compaction pass, a
# minute after its start, clears each of those pointers, a one-off that grows with the database
# and would otherwise fall inside the rest window. The settling run (audio off, the "before"
# harness when given, so every phase migrates the copy itself) goes on until no frame older
# than the compaction age holds a local snapshot (at most SETTLE_LIMIT, 600 s); its time and
# CPU are reported on their own, and every phase starts from the settled copy.
# At the end of each rest window the engine's smaps is kept and summarised (where its resident
# memory lies: scenarios/smaps_summary.py), in SMAPS=dir when given; wake-ups are also given as
# a rate per thread name: switches a second, the threads of that name, and the rate of each.
# Needs curl, Xvfb, ImageMagick, pulseaudio and pactl.
set -euo pipefail
source "$(dirname "$0")/lib/display.sh"
source "$(dirname "$0")/lib/sound.sh"
source "$(dirname "$0")/lib/settle.sh"
build=${1:-build}
idle=${IDLE:-300}
cores=${CORES:-0,1}
harness="$build/glimmerbox-engine/glimmerbox-engine-harness"
[[ -x $harness ]] || { echo "missing $harness (build it first)" >&2; exit 1; }
for tool in curl Xvfb convert pulseaudio pactl taskset; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

source_db=${BENCH_DB:-/work/bench-data/30d}
[[ -f $source_db/db.sqlite ]] || source_db=/work/bench-data/small
frames=$(sqlite3 -readonly "file:$source_db/db.sqlite?immutable=1" "SELECT count(*) FROM frames;" 2>/dev/null || echo "?")
chunks=$(sqlite3 -readonly "file:$source_db/db.sqlite?immutable=1" "SELECT count(*) FROM audio_chunks;" 2>/dev/null || echo "?")
echo "database: $(du -h "$source_db/db.sqlite" | cut -f1), $frames frames, $chunks audio chunks"
# The settled copy and one phase's copy are on the disk at once; 10 GB must stay free beside them.
need_kb=$(( $(du -sk "$source_db" | cut -f1) * $([[ ${SETTLE:-1} != 0 ]] && echo 2 || echo 1) + 10 * 1024 * 1024 ))
free_kb=$(df -Pk "$tmp" | awk 'NR==2 {print $4}')
if (( free_kb < need_kb )); then
  echo "not enough free disk under $tmp for the copies of $source_db: $((free_kb / 1024 / 1024)) GB free, $((need_kb / 1024 / 1024)) GB needed" >&2
  exit 1
fi
echo "cores: $cores"

# A private X server with a fixed text image as the whole screen.
start_xvfb 1920x1080x24 "$tmp"
convert -size 1920x1080 xc:white -fill black -font DejaVu-Sans -pointsize 40 \
  -draw "text 100,200 'quarterly report of the harbour lantern committee'" "$tmp/screen.png"
DISPLAY=$display display -window root "$tmp/screen.png" >/dev/null 2>&1 &
pids+=("$!")

# A private sound server: speakers and a microphone, both silent.
start_private_pulse "$tmp/pulse"

now_ms() { date +%s%3N; }
ticks=$(getconf CLK_TCK)
# The process's CPU ticks, its reaped children's included.
cpu_ticks() { awk '{print $14 + $15 + $16 + $17}' "/proc/$1/stat"; }
percent() { awk -v c="$1" -v t="$ticks" -v w="$2" 'BEGIN {printf "%.2f", 100 * c / t / (w / 1000)}'; }

# "<ticks> <thread name>" for every thread of the process.
thread_ticks() {
  local stat
  for stat in /proc/"$1"/task/*/stat; do
    sed -E 's/^[0-9]+ \((.*)\) [A-Za-z] (.*)$/\1\t\2/' "$stat" 2>/dev/null |
      awk -F '\t' '{split($2, f, " "); print f[11] + f[12], $1}'
  done
}

# "<context switches> <thread name>" for every thread: each switch is a sleep or a preemption,
# so at rest they count the thread's wake-ups.
thread_switches() {
  local task
  for task in /proc/"$1"/task/*; do
    awk -v name="$(cat "$task/comm" 2>/dev/null)" '/ctxt_switches/ {n += $2} END {print n, name}' "$task/status" 2>/dev/null
  done
}

# Per thread name: what grew between two listings (threads started meanwhile count from zero).
rest_delta() {
  awk 'NR == FNR {n = $0; sub(/^[^ ]+ /, "", n); before[n] += $1; next}
       {n = $0; sub(/^[^ ]+ /, "", n); after[n] += $1}
       END {for (n in after) if (after[n] - before[n] > 0) print after[n] - before[n], n}' "$1" "$2" | sort -rn | head -8
}

# Per thread name: wake-ups a second over the rest window (switches from two listings), how
# many threads carry that name at its end, and the rate of each.
rest_rates() {
  awk -v secs="$3" 'NR == FNR {n = $0; sub(/^[^ ]+ /, "", n); before[n] += $1; next}
       {n = $0; sub(/^[^ ]+ /, "", n); after[n] += $1; threads[n]++}
       END {for (n in after) if (after[n] - before[n] > 0) {
              r = (after[n] - before[n]) / secs
              printf "%.2f %s: %.1f/s over %d (%.2f each)\n", r, n, r, threads[n], r / threads[n]}}' "$1" "$2" |
    sort -rn | cut -d' ' -f2- | head -10
}

# One phase: prints "first_minute_cpu rest_cpu rss_mb peak_mb"; the busiest threads at rest go to
# $tmp/<name>.threads.
phase() {
  local name=$1; shift
  local data="$tmp/data-$name"
  mkdir -p "$data"
  cp "$phase_db/db.sqlite" "$data/db.sqlite"
  [[ -d $phase_db/jieba_dict ]] && cp -r "$phase_db/jieba_dict" "$data/"
  PULSE_SERVER=${phase_pulse:-$PULSE_SERVER} DISPLAY=$display taskset -c "$cores" "${phase_harness:-$harness}" --data-dir "$data" --port 0 --no-agent-install \
    --model-cache-dir "$tmp/cache-$name" "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" &
  local pid=$! port=""
  pids+=("$pid")
  local t0 c0
  t0=$(now_ms); c0=$(cpu_ticks "$pid")
  while [[ -z $port ]]; do
    port=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$tmp/$name.out" | head -1)
    kill -0 "$pid" 2>/dev/null || { echo "harness exited early" >&2; cat "$tmp/$name.err" >&2; exit 1; }
    [[ -n $port ]] || sleep 0.05
  done
  until [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/health") == 200 ]]; do sleep 0.05; done
  local peak_kb=0 rss_kb
  sample_rss() {
    rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
    (( rss_kb > peak_kb )) && peak_kb=$rss_kb
    return 0
  }
  while (( $(now_ms) - t0 < 60000 )); do sample_rss; sleep 1; done
  local t1 c1 t2 c2
  t1=$(now_ms); c1=$(cpu_ticks "$pid")
  thread_ticks "$pid" >"$tmp/$name.t1"
  thread_switches "$pid" >"$tmp/$name.s1"
  for _ in $(seq 1 "$idle"); do sample_rss; sleep 1; done
  t2=$(now_ms); c2=$(cpu_ticks "$pid")
  thread_ticks "$pid" >"$tmp/$name.t2"
  thread_switches "$pid" >"$tmp/$name.s2"
  rest_delta "$tmp/$name.t1" "$tmp/$name.t2" >"$tmp/$name.threads"
  rest_delta "$tmp/$name.s1" "$tmp/$name.s2" >"$tmp/$name.switches"
  rest_rates "$tmp/$name.s1" "$tmp/$name.s2" "$(( (t2 - t1) / 1000 ))" >"$tmp/$name.rates"
  sample_rss
  cp "/proc/$pid/smaps" "$tmp/$name.smaps" 2>/dev/null || true
  curl -s "http://127.0.0.1:$port/health" >"$tmp/$name.health"
  kill -INT "$pid"
  wait "$pid" || true
  # One phase's copy at a time: a 30-day database is about 8.5 GB.
  rm -rf "$data"
  echo "$(percent $((c1 - c0)) $((t1 - t0))) $(percent $((c2 - c1)) $((t2 - t1))) $((rss_kb / 1024)) $((peak_kb / 1024))"
}

phase_db=$source_db
if [[ ${SETTLE:-1} != 0 ]]; then
  settled="$tmp/settled"
  mkdir -p "$settled"
  cp "$source_db/db.sqlite" "$settled/db.sqlite"
  [[ -d $source_db/jieba_dict ]] && cp -r "$source_db/jieba_dict" "$settled/"
  settle_database "${BEFORE_HARNESS:-$harness}" "$settled" "$display" "$cores" "$tmp"
  phase_db=$settled
fi

read -r off_first off_rest off_rss off_peak < <(phase off --disable-audio)
read -r on_first on_rest on_rss on_peak < <(phase on "${audio_on[@]}")
phase_pulse="unix:$tmp/no-sound-server"
read -r bare_first bare_rest bare_rss bare_peak < <(phase bare "${audio_on[@]}")
phase_pulse=""
before_audio=${BEFORE_AUDIO:-on}
before_args=("${audio_on[@]}")
[[ $before_audio == off ]] && before_args=(--disable-audio)
if [[ -n ${BEFORE_HARNESS:-} ]]; then
  phase_harness=$BEFORE_HARNESS
  read -r before_first before_rest before_rss before_peak < <(phase before "${before_args[@]}")
  phase_harness=""
fi
echo "audio_off_cpu_first_minute: $off_first % of one core"
echo "audio_off_cpu_at_rest: $off_rest % of one core"
echo "audio_off_rss: $off_rss MB (peak $off_peak MB)"
echo "audio_on_cpu_first_minute: $on_first % of one core"
echo "audio_on_cpu_at_rest: $on_rest % of one core"
echo "audio_on_rss: $on_rss MB (peak $on_peak MB)"
echo "audio_on_no_sound_server_cpu_first_minute: $bare_first % of one core"
echo "audio_on_no_sound_server_cpu_at_rest: $bare_rest % of one core"
echo "audio_on_no_sound_server_rss: $bare_rss MB (peak $bare_peak MB)"
awk -v a="$on_rest" -v b="$off_rest" 'BEGIN {printf "audio_on_minus_off_cpu_at_rest: %.2f %% of one core\n", a - b}'
echo "audio_on_minus_off_rss: $((on_rss - off_rss)) MB"
names="off on bare"
if [[ -n ${BEFORE_HARNESS:-} ]]; then
  names+=" before"
  echo "audio_${before_audio}_before_cpu_first_minute: $before_first % of one core"
  echo "audio_${before_audio}_before_cpu_at_rest: $before_rest % of one core"
  echo "audio_${before_audio}_before_rss: $before_rss MB (peak $before_peak MB)"
fi
echo "audio_on_health: $(head -c 600 "$tmp/on.health")"
for name in $names; do
  echo "busiest_threads_at_rest_audio_$name (ticks of 1/$ticks s): $(paste -sd ';' "$tmp/$name.threads")"
  echo "wakeups_at_rest_audio_$name (context switches in ${idle} s): $(paste -sd ';' "$tmp/$name.switches")"
  echo "wakeups_per_second_audio_$name: $(paste -sd ';' "$tmp/$name.rates")"
  echo "compaction_selections_audio_$name (whole run): $(cat "$tmp/$name.out" "$tmp/$name.err" | grep -c 'snapshot compaction: found' || true)"
done
for name in $names; do
  [[ -s $tmp/$name.smaps ]] || { echo "smaps_audio_$name: missing" >&2; exit 1; }
  [[ -n ${SMAPS:-} ]] && { mkdir -p "$SMAPS"; cp "$tmp/$name.smaps" "$SMAPS/"; }
  echo "smaps_audio_$name (MB at the end of the rest window):"
  python3 "$(dirname "$0")/lib/smaps_summary.py" "$tmp/$name.smaps" 14 | sed 's/^/  /'
done

# Last, the figure against its baseline and the goals: audio on under 0.5 % of one core at rest
# and under 120 MB; exits 1 when one is missed.
verdict=$(awk -v c="$on_rest" -v r="$on_rss" 'BEGIN { print (c < 0.5 && r < 120) ? "met" : "missed" }')
awk -v a="$on_rest" -v b="$off_rest" -v r="$on_rss" -v v="$verdict" 'BEGIN {
  printf "audio_on_over_off_cpu_at_rest: %.2f ratio (%.2f %% against %.2f %% of one core; %d MB; goals under 0.5 %% and 120 MB): %s\n",
    (b > 0 ? a / b : 0), a, b, r, v }'
[[ $verdict == met ]]
