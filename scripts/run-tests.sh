#!/usr/bin/env bash
# Runs every test of a built tree (GLIMMERBOX_BUILD_DIR, default ./build) the way the test
# command does; scripts/test.sh calls it after the build, bench/scenarios/ci_cost.sh times it.
# Extra arguments go to ctest (e.g. -R app_ui).
#
# Parallel level: GLIMMERBOX_TEST_JOBS, default twice the cores this process may run on (nproc).
# Most of the suite waits rather than computes (on a private display, a sound server, a loopback
# peer, a program's start, a timer): at one test per core, two cores stood half idle through
# the test phase, so each core is given two tests. The whole-application tests count as more
# than one of these slots where there are enough cores (glimmerbox_add_tests' PROCESSORS).
#
# The tests labelled `background` (the benchmarks' build, the fuzz campaign) work at a low CPU
# priority on the time the others leave, for most of the test phase: each gets a slot beyond
# these, or on two cores they took two of the four slots and the rest of the suite ran one test
# a core.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${GLIMMERBOX_BUILD_DIR:-$root/build}
if [ -n "${GLIMMERBOX_TEST_JOBS:-}" ]; then
  jobs=$GLIMMERBOX_TEST_JOBS
else
  # Of the tests this run selects (the same arguments), those in the background.
  background=$(ctest --test-dir "$build" -N "$@" -L '^background$' | sed -n 's/^Total Tests: //p')
  jobs=$((2 * $(nproc) + ${background:-0}))
fi
exec ctest --test-dir "$build" --output-on-failure --timeout 600 -j "$jobs" "$@"
