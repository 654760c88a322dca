#!/usr/bin/env bash
# Fuzzing campaigns with AFL++, for developers (CI only replays the corpora, see
# CMakeLists.txt). Builds the harnesses with AFL++'s GCC plugin compiler and ASan + UBSan into
# their own build folder, then runs afl-fuzz on each for the given number of seconds, at most
# as many at once as there are cores listed, each pinned to its own core.
#
#   tests/fuzz/run.sh [seconds] [target...]     default: 1800 seconds, every target
#
# Environment:
#   GLIMMERBOX_FUZZ_BUILD_DIR  campaign build folder (default <root>/build-fuzz)
#   GLIMMERBOX_FUZZ_OUT        afl-fuzz output folders, one per target (default <build>/out)
#   GLIMMERBOX_FUZZ_CORES      cores to pin the fuzzers to (default "5 6 7"; "any": one fuzzer at a
#                              time, pinned to none, as the test command's campaign runs on a
#                              machine whose cores others share)
#   GLIMMERBOX_FUZZ_PROGRAM_SUFFIX  what the harness executables' names end with (the test
#                              command's campaign builds fuzz_<target>_afl in the normal build)
#   GLIMMERBOX_FUZZ_JOBS       parallel compile jobs (default 3)
#   GLIMMERBOX_FUZZ_BUILD_ONLY=1  build the harnesses and stop
#   GLIMMERBOX_FUZZ_NO_BUILD=1    run what an earlier call built (while another call builds more)
# Crashes and hangs land in <out>/<target>/default/{crashes,hangs}; replay one with
# <build>/tests/fuzz/fuzz_<target> < file. A fixed crash input goes into corpus/<target>/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${GLIMMERBOX_FUZZ_BUILD_DIR:-$root/build-fuzz}
out=${GLIMMERBOX_FUZZ_OUT:-$build/out}
read -r -a cores <<<"${GLIMMERBOX_FUZZ_CORES:-5 6 7}"
jobs=${GLIMMERBOX_FUZZ_JOBS:-3}
seconds=${1:-1800}
shift || true
all_targets=(json_body query_string time_params ws_messages raw_sql vault_file pipe_files http_server)
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=("${all_targets[@]}")

if [[ ${GLIMMERBOX_FUZZ_NO_BUILD:-0} != 1 ]]; then
toolchain=$build/afl-toolchain
"$here/afl_toolchain.sh" "$toolchain"

echo "== configuring the campaign build in $build"
# The libraries build exactly as in the normal build (compiler, flags, compiler cache settings
# of scripts/build.sh), so they come from the shared cache; only the harnesses and the decoder
# sources they list are compiled with AFL++'s compiler and the sanitizers (CMakeLists.txt).
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros,include_file_mtime,include_file_ctime"
cmake -S "$root" -B "$build" -G Ninja -DGLIMMERBOX_FUZZ=ON -DGLIMMERBOX_AFL_TOOLCHAIN="$toolchain" >/dev/null
echo "== building ${targets[*]}"
build_targets=()
for t in "${targets[@]}"; do build_targets+=(--target "fuzz_$t"); done
AFL_QUIET=1 cmake --build "$build" -j "$jobs" "${build_targets[@]}"
fi
if [[ ${GLIMMERBOX_FUZZ_BUILD_ONLY:-0} == 1 ]]; then exit 0; fi

# AFL++ needs ASan to abort (not exit) and not to symbolize; leaks are not what these
# campaigns look for (the corpus replay in the normal build reports them).
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:symbolize=0
export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1

run_one() {  # target core
  local t=$1 core=$2 opts=() timeout=2000 pin=()
  [[ -f $here/dict/$t.dict ]] && opts=(-x "$here/dict/$t.dict")
  # The raw SQL harness migrates its database on the first input each fuzzed process reads
  # (about 3 s instrumented, past 10 s on a loaded machine, where afl-fuzz then took every seed
  # for a hang); its statements stop at their own 100 ms limit.
  [[ $t == raw_sql ]] && timeout=30000
  # The server harness's own limits end a connection within 4 s; a hang it finds is its abort.
  [[ $t == http_server ]] && timeout=10000
  mkdir -p "$out"
  echo "== fuzzing $t on core $core for $seconds s"
  if [[ $core == any ]]; then
    export AFL_NO_AFFINITY=1
  else
    pin=(taskset -c "$core")
    opts+=(-b "$core")
  fi
  "${pin[@]}" afl-fuzz -V "$seconds" -m none -t "$timeout" "${opts[@]}" \
    -i "$here/corpus/$t" -o "$out/$t" -- "$build/tests/fuzz/fuzz_$t${GLIMMERBOX_FUZZ_PROGRAM_SUFFIX:-}" >"$out/$t.log" 2>&1 || true
}

queue=("${targets[@]}")
declare -A busy=()  # core -> pid
while [[ ${#queue[@]} -gt 0 || ${#busy[@]} -gt 0 ]]; do
  for core in "${cores[@]}"; do
    if [[ -n ${busy[$core]:-} ]] && ! kill -0 "${busy[$core]}" 2>/dev/null; then unset "busy[$core]"; fi
    if [[ -z ${busy[$core]:-} && ${#queue[@]} -gt 0 ]]; then
      run_one "${queue[0]}" "$core" &
      busy[$core]=$!
      queue=("${queue[@]:1}")
    fi
  done
  sleep 5
done

echo "== results"
printf '%-14s %9s %12s %7s %8s %6s\n' target run_time_s execs_done corpus crashes hangs
for t in "${targets[@]}"; do
  stats=$out/$t/default/fuzzer_stats
  [[ -f $stats ]] || { echo "$t: no fuzzer_stats (see $out/$t.log)"; continue; }
  get() { awk -F' *: *' -v k="$1" '$1 == k { print $2 }' "$stats"; }
  printf '%-14s %9s %12s %7s %8s %6s\n' "$t" "$(get run_time)" "$(get execs_done)" "$(get corpus_count)" \
    "$(get saved_crashes)" "$(get saved_hangs)"
done
