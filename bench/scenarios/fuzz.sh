#!/usr/bin/env bash
# Coverage-guided fuzzing of the decoders that read outside input: builds the harnesses of
# tests/fuzz/ with AFL++'s GCC plugin, AddressSanitizer and UndefinedBehaviorSanitizer (Debian's
# afl++ package) and runs afl-fuzz on each for SECONDS (default 1800: 30 CPU-minutes), each
# fuzzer pinned to one core of CORES (default "5 6 7"; at most as many at once as there are
# cores listed), through tests/fuzz/run.sh. Then prints per harness: average executions per
# second, executions, run time, corpus size, edges found of the instrumented total and the
# bitmap coverage, crashes and hangs saved.
#
# Usage: fuzz.sh [targets...]    (default: every harness)
# Environment: SECONDS_PER_TARGET (1800), CORES ("5 6 7"), JOBS (compile jobs, 3),
#   FUZZ_BUILD (the campaign build folder, default <root>/build-fuzz),
#   REPORT_ONLY=1 (only print the figures of an earlier run in FUZZ_BUILD/out).
# A crash or hang is saved in <build>/out/<target>/default/{crashes,hangs}: replay it with
# <build>/tests/fuzz/fuzz_<target> < file, fix the fault and add the file to
# tests/fuzz/corpus/<target>/, which the normal build replays as a unit test.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${FUZZ_BUILD:-$root/build-fuzz}
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(json_body query_string time_params ws_messages raw_sql vault_file pipe_files http_server)

if [[ ${REPORT_ONLY:-0} != 1 ]]; then
  GLIMMERBOX_FUZZ_BUILD_DIR=$build GLIMMERBOX_FUZZ_CORES=${CORES:-5 6 7} GLIMMERBOX_FUZZ_JOBS=${JOBS:-3} \
    "$root/tests/fuzz/run.sh" "${SECONDS_PER_TARGET:-1800}" "${targets[@]}" >&2
fi

for t in "${targets[@]}"; do
  stats=$build/out/$t/default/fuzzer_stats
  if [[ ! -f $stats ]]; then
    echo "${t}_missing: 1 (no fuzzer_stats in $build/out/$t)"
    continue
  fi
  get() { awk -F' *: *' -v k="$1" '$1 == k { print $2 }' "$stats"; }
  run_time=$(get run_time)
  execs=$(get execs_done)
  echo "${t}_execs_per_second: $(awk -v e="$execs" -v s="$run_time" 'BEGIN { printf "%.0f", (s > 0 ? e / s : 0) }') exec/s"
  echo "${t}_executions: $execs"
  echo "${t}_run_time: $run_time s"
  echo "${t}_corpus: $(get corpus_count) inputs"
  echo "${t}_edges: $(get edges_found) of $(get total_edges)"
  echo "${t}_bitmap_coverage: $(get bitmap_cvg)"
  echo "${t}_crashes: $(get saved_crashes)"
  echo "${t}_hangs: $(get saved_hangs)"
done
