# Settling a copied database before an engine scenario measures it at rest; sourced by the
# scenarios (bash), not run on its own.
#
# A generated database's frames name snapshot files that were never written, and the engine's
# first compaction pass, a minute after its start, clears each of those pointers: a one-off that
# grows with the database and would otherwise fall inside a rest window. settle_database runs
# the harness (audio off) on the folder until no frame older than the compaction age holds a
# local snapshot (at most SETTLE_LIMIT, 600 s), stops it, and prints one "settle:" line with the
# time and CPU it took. The caller's `pids` array gets the harness, for its clean-up.

# Frames older than the compaction age (10 minutes) that still name a local snapshot.
uncompacted() {
  sqlite3 -readonly "$1" "SELECT count(*) FROM frames WHERE snapshot_path IS NOT NULL AND snapshot_path NOT LIKE 'cloud://%'
    AND timestamp < strftime('%Y-%m-%dT%H:%M:%S', 'now', '-600 seconds');" 2>/dev/null || echo "?"
}

# settle_database <harness> <data folder> <X display> <cores or ""> <folder for its logs>
settle_database() {
  local harness=$1 folder=$2 display=$3 cores=$4 logs=$5
  local pin=() dangling left pid t0 t1 c0 c1 clk
  [[ -n $cores ]] && pin=(taskset -c "$cores")
  clk=$(getconf CLK_TCK)
  dangling=$(uncompacted "$folder/db.sqlite")
  DISPLAY=$display "${pin[@]}" "$harness" --data-dir "$folder" --port 0 --no-agent-install \
    --disable-audio --model-cache-dir "$logs/cache-settle" >"$logs/settle.out" 2>"$logs/settle.err" &
  pid=$!
  pids+=("$pid")
  t0=$(date +%s%3N)
  c0=$(awk '{print $14 + $15 + $16 + $17}' "/proc/$pid/stat")
  left=$dangling
  while (( $(date +%s%3N) - t0 < ${SETTLE_LIMIT:-600} * 1000 )); do
    sleep 2
    kill -0 "$pid" 2>/dev/null || { echo "settling harness exited early" >&2; cat "$logs/settle.err" >&2; exit 1; }
    left=$(uncompacted "$folder/db.sqlite")
    [[ $left == 0 ]] && break
  done
  c1=$(awk '{print $14 + $15 + $16 + $17}' "/proc/$pid/stat")
  t1=$(date +%s%3N)
  kill -INT "$pid"
  wait "$pid" || true
  echo "settle: $dangling frames past the compaction age with a local snapshot, $left left after $(( (t1 - t0) / 1000 )) s;" \
    "engine CPU $(awk -v c=$((c1 - c0)) -v t="$clk" 'BEGIN {printf "%.2f", c / t}') s"
}
