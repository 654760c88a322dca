#!/usr/bin/env bash
# Runs every micro benchmark and every end-to-end scenario against an existing build
# (GLIMMERBOX_BUILD_DIR, default ./build). Extra arguments go to the micro benchmarks,
# e.g. --benchmark_filter=Channel.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${GLIMMERBOX_BUILD_DIR:-$root/build}

# The benchmark executables are not part of the default build.
cmake --build "$build" --target benchmarks
for exe in "$build"/bench/bench_*; do
  [ -x "$exe" ] || continue
  echo "== $(basename "$exe")"
  "$exe" "$@"
done
for scenario in "$root"/bench/scenarios/*.sh; do
  [ -f "$scenario" ] || continue
  echo "== $(basename "$scenario" .sh)"
  bash "$scenario" "$build"
done
