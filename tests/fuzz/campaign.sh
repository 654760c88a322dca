#!/usr/bin/env bash
# The test command's short fuzz campaign (ctest fuzz_<target>_campaign): fuzzes the harness the
# normal build folder's build instrumented for afl-fuzz (fuzz_<target>_afl: the harness and its
# decoder sources with AFL++'s GCC plugin, ASan and UBSan, the libraries as the tests link
# them) for SECONDS from its corpus through run.sh, on no core of its own, at a low
# CPU priority beside the suite, and fails on any crash, and on a hang that a replay of its
# input in the corpus driver confirms (a slow moment of a busy machine is not a hang). What it
# finds stays in <build>/tests/fuzz/campaign/<target>/default/{crashes,hangs}: replay one with
# <build>/tests/fuzz/fuzz_<target> FILE, mend the fault and add FILE to corpus/<target>/.
#
#   tests/fuzz/campaign.sh BUILD TARGET SECONDS
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: campaign.sh BUILD TARGET SECONDS}
target=${2:?usage: campaign.sh BUILD TARGET SECONDS}
seconds=${3:?usage: campaign.sh BUILD TARGET SECONDS}

# Outside CI a missing tool skips the campaign; under CI it fails and names the tool.
missing() {
  echo "$1 not found: install it with scripts/install-deps.sh"
  case "${CI:-}" in '' | false) exit 77 ;; *) exit 1 ;; esac
}
for tool in afl-fuzz afl-cc; do command -v "$tool" >/dev/null || missing "$tool"; done
[[ -f $(gcc -print-file-name=plugin)/include/gcc-plugin.h ]] || missing "the GCC plugin headers (gcc-12-plugin-dev)"

# Built with the rest of the folder, as every test's program is.
program=$build/tests/fuzz/fuzz_${target}_afl
if [[ ! -x $program ]]; then
  echo "the instrumented harness $program is not built: build the folder first (scripts/build.sh)"
  exit 1
fi
started=$(date +%s)

out=$build/tests/fuzz/campaign
rm -rf "${out:?}/$target"
GLIMMERBOX_FUZZ_BUILD_DIR=$build GLIMMERBOX_FUZZ_NO_BUILD=1 GLIMMERBOX_FUZZ_OUT=$out GLIMMERBOX_FUZZ_CORES=any \
  GLIMMERBOX_FUZZ_PROGRAM_SUFFIX=_afl nice -n 10 "$here/run.sh" "$seconds" "$target"

stats=$out/$target/default/fuzzer_stats
if [[ ! -f $stats ]]; then
  echo "afl-fuzz did not run; its output:"
  cat "$out/$target.log" || true
  exit 1
fi
get() { awk -F' *: *' -v k="$1" '$1 == k { print $2 }' "$stats"; }
echo "== $target: $(get execs_done) executions in $(get run_time) s, $(get corpus_count) inputs," \
  "$(get edges_found) of $(get total_edges) edges; campaign $(($(date +%s) - started)) s"

failed=0
for file in "$out/$target/default/crashes"/id:*; do
  [[ -e $file ]] || continue
  echo "crash: $file"
  failed=1
done
for file in "$out/$target/default/hangs"/id:*; do
  [[ -e $file ]] || continue
  if ! timeout 30 "$build/tests/fuzz/fuzz_$target" "$file" >/dev/null 2>&1; then
    echo "hang, or a failure on replay: $file"
    failed=1
  fi
done
exit "$failed"
