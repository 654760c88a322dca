#!/usr/bin/env bash
# What the README's test command costs on a fresh clone, with the dependencies installed first
# and not counted. Phases (all by default, or the ones named as arguments):
#   all   cold, on every core of the machine, with the compiler cache disabled;
#   two   cold, pinned to two cores (taskset -c 0,1), with the compiler cache disabled;
#   warm  on every core, with a compiler cache that an earlier build of the same commit filled
#         (a private cache folder, filled first by an untimed build of another fresh clone);
#   warmtwo  the same, pinned to two cores.
# Each phase prints `name: value unit` lines: the wall time of the whole command and of its
# build, configure and test steps; compile CPU-seconds split into product, tests and
# benchmarks, and per 1,000 lines of product code; the link steps' summed wall time; the time
# ctest takes to discover the tests; and, for the cold phases, the 20 slowest units.
#
# Compile CPU is measured by a compiler launcher (compile_cpu_launcher.sh) that records each
# step's user and system time, which stays true when the machine is busy or oversubscribed,
# unlike the wall times in .ninja_log (contention between hyperthreads still raises it somewhat:
# compare figures taken under the same load).
#
# Usage: bench/scenarios/ci_cost.sh [--rev REV] [--cores LIST] [all] [two] [warm] [warmtwo]
#   --rev REV     clone that commit instead of HEAD (e.g. to measure a baseline beside it)
#   --cores LIST  the two cores of the pinned phases, as taskset takes them (default 0,1)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
launcher="$root/bench/scenarios/lib/compile_cpu_launcher.sh"
rev=HEAD
cores=0,1
phases=()
while [ $# -gt 0 ]; do
  case $1 in
    --rev) rev=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    *) phases+=("$1"); shift ;;
  esac
done
[ ${#phases[@]} -gt 0 ] || phases=(all two warm)

"$root/scripts/install-deps.sh" >/dev/null
work=$(mktemp -d)
# GLIMMERBOX_CI_COST_LOGS=DIR keeps each phase's full log (build output, ctest's per-test times).
keep_logs=${GLIMMERBOX_CI_COST_LOGS:-}
trap '[ -z "$keep_logs" ] || { mkdir -p "$keep_logs"; cp "$work"/*.log "$work"/*.cpu "$keep_logs"/ 2>/dev/null || true; }; rm -rf "$work"' EXIT

# Product code: the components' own sources and headers, tests excluded.
product_lines=$(cd "$root" && git ls-tree -r --name-only "$rev" \
  | grep -E '^(glimmerbox-[a-z0-9]+|sonaduct|app)/(src|include)/.*\.(cpp|h|c)$' \
  | while read -r f; do git show "$rev:$f"; done | wc -l)
echo "product code: $product_lines lines"

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc; }

# Runs the README's test command in a fresh clone, timing configure, build and test apart.
#   $1 phase name; $2 clone folder; the rest: a command prefix (taskset ...) or nothing.
run_test_command() {
  local phase=$1 clone=$2
  shift 2
  git clone -q "$root" "$clone"
  git -C "$clone" checkout -q "$(git -C "$root" rev-parse "$rev")"
  local log="$work/$phase.log" t0 t1 t2 t3
  # Other work on the machine slows a phase: its load average at the start and the end.
  printf '%s load average at start: %s\n' "$phase" "$(cut -d' ' -f1-3 /proc/loadavg)"
  t0=$(now)
  # scripts/test.sh is install + configure + build + ctest; run its steps apart to time them.
  "$@" "$clone/scripts/install-deps.sh" >"$log" 2>&1
  t1=$(now)
  "$@" env GLIMMERBOX_BUILD_DIR="$clone/build" "$clone/scripts/build.sh" "${cmake_args[@]}" >>"$log" 2>&1
  t2=$(now)
  local rc=0
  # The test step as the clone's test command runs it (its parallel level), or, for a commit
  # from before scripts/run-tests.sh, as scripts/test.sh then ran it.
  if [ -x "$clone/scripts/run-tests.sh" ]; then
    "$@" env GLIMMERBOX_BUILD_DIR="$clone/build" "$clone/scripts/run-tests.sh" >>"$log" 2>&1 || rc=$?
  else
    "$@" ctest --test-dir "$clone/build" --output-on-failure --timeout 600 -j "$("$@" nproc)" >>"$log" 2>&1 || rc=$?
  fi
  t3=$(now)
  printf '%s load average at end: %s\n' "$phase" "$(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%s whole command: %.0f s\n' "$phase" "$(elapsed "$t0" "$t3")"
  printf '%s install check: %.1f s\n' "$phase" "$(elapsed "$t0" "$t1")"
  printf '%s configure and build: %.0f s\n' "$phase" "$(elapsed "$t1" "$t2")"
  printf '%s tests: %.0f s\n' "$phase" "$(elapsed "$t2" "$t3")"
  grep -E '^[0-9]+% tests passed' "$log" | sed "s/^/$phase /" || true
  [ $rc -eq 0 ] || { echo "$phase: some tests failed (see below)"; grep -E '\(Failed\)|\(Timeout\)|Not Run' "$log" | head -20; }
  local t4 t5
  t4=$(now)
  ctest --test-dir "$clone/build" -N >/dev/null 2>&1 || true
  t5=$(now)
  printf '%s test discovery (ctest -N): %.1f s\n' "$phase" "$(elapsed "$t4" "$t5")"
  awk -v p="$phase" 'NR>1 && $4 !~ /\.(o|gch)$/ && $4 !~ /\.ninja|build\.ninja|CMakeFiles\/[^/]*\.dir\/?$/ { s += ($2-$1)/1000 }
                     END { printf "%s link and other steps summed wall: %.0f s\n", p, s }' "$clone/build/.ninja_log"
}

# Sums the launcher's log by kind of source.
report_cpu() {
  local phase=$1 cpu_log=$2 clone=$3
  awk -v p="$phase" -v root="$clone/" -v lines="$product_lines" '
    { src = $2; sub(root, "", src)
      # A unity batch is compiled from the build folder: its target names its kind.
      kind = (src ~ /(^|\/)tests\/|_tests\.dir\// ? "tests" : (src ~ /^bench\/|^build\/bench\// ? "benchmarks" : "product"))
      cpu[kind] += $1; total += $1 }
    END {
      printf "%s compile CPU product: %.0f s\n", p, cpu["product"]
      printf "%s compile CPU tests: %.0f s\n", p, cpu["tests"]
      printf "%s compile CPU benchmarks: %.0f s\n", p, cpu["benchmarks"]
      printf "%s compile CPU total: %.0f s\n", p, total
      printf "%s compile CPU per 1000 lines of product code: %.1f s\n", p, total * 1000 / lines
    }' "$cpu_log"
  echo "$phase: slowest units (CPU s):"
  sort -rn "$cpu_log" | head -20 | sed "s|$clone/||" | awk '{ printf "  %7.1f %s\n", $1, $2 }'
}

for phase in "${phases[@]}"; do
  case $phase in
    all | two)
      cpu_log="$work/$phase.cpu"
      : >"$cpu_log"
      cmake_args=(-DGLIMMERBOX_CCACHE="$launcher")
      prefix=()
      [ "$phase" = two ] && prefix=(taskset -c "$cores")
      CCACHE_DISABLE=1 GLIMMERBOX_CPU_LOG="$cpu_log" run_test_command "$phase" "$work/$phase" "${prefix[@]}"
      report_cpu "$phase" "$cpu_log" "$work/$phase"
      rm -rf "$work/$phase"
      ;;
    warm | warmtwo)
      export CCACHE_DIR="$work/ccache"
      cmake_args=()
      prefix=()
      [ "$phase" = warmtwo ] && prefix=(taskset -c "$cores")
      # One fill serves both warm phases: the timed builds hit the cache and add nothing to it.
      if [ ! -d "$CCACHE_DIR" ]; then
        echo "$phase: filling a private compiler cache (untimed)"
        git clone -q "$root" "$work/fill"
        git -C "$work/fill" checkout -q "$(git -C "$root" rev-parse "$rev")"
        (cd "$work/fill" && scripts/build.sh >"$work/fill.log" 2>&1)
        rm -rf "$work/fill"
      fi
      ccache --zero-stats >/dev/null 2>&1 || true
      run_test_command "$phase" "$work/$phase" "${prefix[@]}"
      ccache --show-stats 2>/dev/null | grep -iE 'hits|misses' | sed "s/^/$phase ccache /" || true
      rm -rf "$work/$phase"
      unset CCACHE_DIR
      ;;
    *) echo "unknown phase: $phase (all, two, warm or warmtwo)" >&2; exit 2 ;;
  esac
done
