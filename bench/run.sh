#!/usr/bin/env bash
# Runs every micro benchmark and every end-to-end scenario against an existing build
# (GLIMMERBOX_BUILD_DIR, default ./build). Extra arguments go to the micro benchmarks,
# e.g. --benchmark_filter=Channel. The scenarios are the scripts directly in bench/scenarios/
# (their helpers live in bench/scenarios/lib/). One that fails does not stop the others: each
# failure is named at the end, and the run exits 1 if there was any.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${GLIMMERBOX_BUILD_DIR:-$root/build}

# The benchmark executables are not part of the default build.
cmake --build "$build" --target benchmarks || exit 1
failed=()
for exe in "$build"/bench/bench_*; do
  [ -x "$exe" ] || continue
  echo "== $(basename "$exe")"
  "$exe" "$@"
  rc=$?
  ((rc == 0)) || failed+=("$(basename "$exe") (exit $rc)")
done
for scenario in "$root"/bench/scenarios/*.sh; do
  [ -f "$scenario" ] || continue
  echo "== $(basename "$scenario" .sh)"
  bash "$scenario" "$build"
  rc=$?
  ((rc == 0)) || failed+=("$(basename "$scenario" .sh) (exit $rc)")
done
if ((${#failed[@]})); then
  echo "failed: ${failed[*]}"
  exit 1
fi
