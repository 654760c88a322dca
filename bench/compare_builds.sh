#!/usr/bin/env bash
# Runs two builds of one benchmark by turns, ROUNDS times each (before, after, before, ...), and
# prints the figure KEY ("KEY: value" on the benchmark's standard output) of every run with the
# load average before it, then each side's median and the after/before ratio of the medians.
# Pin it to the cores given to you: taskset -c 5,6 bench/compare_builds.sh ...
#
# Usage: bench/compare_builds.sh KEY ROUNDS BEFORE_EXE AFTER_EXE [ARGS...]
# e.g.   bench/compare_builds.sh stream_over_direct 5 /tmp/before/build/bench/bench_stream_frames_bench \
#          build/bench/bench_stream_frames_bench --runs 15
set -euo pipefail
if (($# < 4)); then
  sed -n '2,9p' "$0" >&2
  exit 2
fi
key=$1 rounds=$2 before=$3 after=$4
shift 4
declare -a before_values after_values
run_one() {
  local side=$1 exe=$2 out value
  local load
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  out=$("$exe" "$@" 2>/dev/null) || { echo "$side: $exe failed" >&2; exit 1; }
  value=$(printf '%s\n' "$out" | sed -n "s/^$key: *\([0-9.eE+-]*\).*/\1/p" | tail -1)
  [[ -n "$value" ]] || { echo "$side: no '$key:' line from $exe" >&2; exit 1; }
  printf '%-6s %s  (load %s)\n' "$side" "$value" "$load"
  printf '%s\n' "$out" | grep -E "ratio over|_iqr:" | sed "s/^/         /" || true
  if [[ $side == before ]]; then before_values+=("$value"); else after_values+=("$value"); fi
}
for ((round = 1; round <= rounds; ++round)); do
  echo "round $round"
  run_one before "$before" "$@"
  run_one after "$after" "$@"
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
b=$(median "${before_values[@]}")
a=$(median "${after_values[@]}")
echo "before_median_$key: $b (runs: ${before_values[*]})"
echo "after_median_$key: $a (runs: ${after_values[*]})"
awk -v a="$a" -v b="$b" 'BEGIN {printf "after_over_before: %.3f\n", a / b}'
