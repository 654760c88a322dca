# A private X server for a scenario; sourced by the scenarios (bash), not run on its own.
#
# `Xvfb -displayfd` alone takes the lowest free display number, the one that a test or another
# scenario starting at the same moment also reaches for, and that a program started later with
# a fixed number may expect to be its own. So the number is the caller's (XVFB_DISPLAY, e.g. 491)
# or one picked at random from a range that nothing here assigns (5000-5999) among those with no
# lock file and no socket; when two starts still meet on one number, the one that lost it tries
# another. -displayfd with a number given only tells when the server is ready.

# start_xvfb <screen geometry, e.g. 1920x1080x24> <folder for its files>: starts the server,
# appends its pid to the caller's `pids` array and sets `display` (":N").
start_xvfb() {
  local geometry=$1 folder=$2 number pid tries
  for tries in $(seq 1 20); do
    if [[ -n ${XVFB_DISPLAY:-} ]]; then
      number=${XVFB_DISPLAY#:}
    else
      number=$((5000 + RANDOM % 1000))
      [[ -e /tmp/.X$number-lock || -e /tmp/.X11-unix/X$number ]] && continue
    fi
    rm -f "$folder/xvfb-display"
    Xvfb ":$number" -displayfd 3 -screen 0 "$geometry" -noreset -nolisten tcp 3>"$folder/xvfb-display" 2>"$folder/xvfb.err" &
    pid=$!
    for _ in $(seq 1 100); do
      [[ -s $folder/xvfb-display ]] && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if [[ -s $folder/xvfb-display ]] && kill -0 "$pid" 2>/dev/null; then
      pids+=("$pid")
      display=":$number"
      return 0
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    if [[ -n ${XVFB_DISPLAY:-} ]]; then
      echo "Xvfb could not start on display :$number (XVFB_DISPLAY): $(tail -1 "$folder/xvfb.err")" >&2
      return 1
    fi
  done
  echo "Xvfb found no free display in 5000-5999 after $tries tries: $(tail -1 "$folder/xvfb.err" 2>/dev/null)" >&2
  return 1
}
