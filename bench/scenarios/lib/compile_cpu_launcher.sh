#!/usr/bin/env bash
# Compiler launcher of ci_cost.sh: runs one compile step and appends its CPU time to
# $GLIMMERBOX_CPU_LOG as "<cpu seconds> <source>" (the source is the argument of -c). The CPU
# time is the child's user plus system time as the shell counts it, so it does not grow when the
# machine is oversubscribed the way the wall time in .ninja_log does.
"$@"
rc=$?
if [ -n "${GLIMMERBOX_CPU_LOG:-}" ]; then
  src=
  prev=
  for arg in "$@"; do
    [ "$prev" = -c ] && src=$arg
    prev=$arg
  done
  # The second line of `times` is the CPU used by the children of this shell: the compiler.
  # `times` must run in this shell, not in a subshell of a pipe, to see the compiler.
  times_file="$GLIMMERBOX_CPU_LOG.$$"
  times >"$times_file"
  read -r user sys < <(tail -n 1 "$times_file")
  rm -f "$times_file"
  secs() { local m=${1%%m*} s=${1#*m}; echo "$m * 60 + ${s%s}"; }
  printf '%s %s\n' "$(echo "$(secs "$user") + $(secs "$sys")" | bc)" "${src:-?}" >>"$GLIMMERBOX_CPU_LOG"
fi
exit $rc
