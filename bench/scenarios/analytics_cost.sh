#!/usr/bin/env bash
# What the engine's product analytics cost: two engine harnesses recording the same kind of
# screen (each its own private Xvfb; audio off) side by side for SECS seconds (600), one with
# analytics on (--analytics, its events going to a loopback capture fake) and one with them off:
#   - CPU of each engine process as % of one core over the run, and the difference (goal: under
#     0.1 % of one core more with analytics on);
#   - bytes the engine sent to the capture API per hour (request lines, headers and bodies), and
#     the events by name.
# Each harness is pinned to its own cores (CORES_ON, CORES_OFF; default 0,1 and 2,3), so the
# two phases share the same period of the machine's load. Usage: analytics_cost.sh <build-dir>.
set -euo pipefail
build=${1:-build}
secs=${SECS:-600}
warmup=${WARMUP:-20}
cores_on=${CORES_ON:-0,1}
cores_off=${CORES_OFF:-2,3}
harness="$build/glimmerbox-engine/glimmerbox-engine-harness"
[[ -x $harness ]] || { echo "missing $harness (build it first)" >&2; exit 1; }
command -v Xvfb >/dev/null || { echo "Xvfb is not installed" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# The capture API stand-in: records each request's size and event name, answers {"status":1}.
python3 - "$tmp/fake.port" "$tmp/fake.log" <<'PY' &
import http.server, json, sys
port_file, log_file = sys.argv[1], sys.argv[2]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        head = len(self.requestline) + 2 + sum(len(k) + 2 + len(v) + 2 for k, v in self.headers.items()) + 2
        try:
            event = json.loads(body).get("event", "?")
        except ValueError:
            event = "?"
        with open(log_file, "a") as out:
            out.write(f"{head + len(body)} {event}\n")
        answer = b'{"status":1}'
        self.send_response(200)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
open(port_file, "w").write(str(server.server_address[1]))
server.serve_forever()
PY
pids+=($!)
for _ in $(seq 1 100); do [[ -s $tmp/fake.port ]] && break; sleep 0.1; done
fake_port=$(cat "$tmp/fake.port")
touch "$tmp/fake.log"

# Starts a harness on its cores; sets $started_pid.
start_harness() {
  local name=$1 cores=$2; shift 2
  mkdir -p "$tmp/$name"
  env -u DISPLAY GLIMMERBOX_ENGINE_ANALYTICS_KEY=phc_benchmark GLIMMERBOX_ENGINE_ANALYTICS_HOST="http://127.0.0.1:$fake_port" \
    taskset -c "$cores" "$harness" --data-dir "$tmp/$name/data" --port 0 --disable-audio --no-agent-install "$@" \
    >"$tmp/$name.out" 2>&1 &
  started_pid=$!
  pids+=("$started_pid")
  for _ in $(seq 1 600); do
    grep -q "listening on" "$tmp/$name.out" 2>/dev/null && return
    sleep 0.1
  done
  echo "harness $name did not start" >&2
  exit 1
}
start_harness on "$cores_on" --analytics
on_pid=$started_pid
start_harness off "$cores_off"
off_pid=$started_pid

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
sleep "$warmup"
: >"$tmp/fake.log"
on_start=$(ticks "$on_pid") off_start=$(ticks "$off_pid") started=$(date +%s.%N)
sleep "$secs"
on_end=$(ticks "$on_pid") off_end=$(ticks "$off_pid") ended=$(date +%s.%N)
hz=$(getconf CLK_TCK)

echo "cores: on $cores_on, off $cores_off (machine: $(nproc))"
awk -v a="$on_start" -v b="$on_end" -v c="$off_start" -v d="$off_end" -v s="$started" -v e="$ended" -v hz="$hz" 'BEGIN {
  t = e - s
  on = (b - a) / hz / t * 100; off = (d - c) / hz / t * 100
  printf "seconds: %.0f s\n", t
  printf "engine_cpu_analytics_on: %.3f %% of one core\n", on
  printf "engine_cpu_analytics_off: %.3f %% of one core\n", off
  printf "engine_cpu_added: %.3f %% of one core\n", on - off
  printf "engine_cpu_ratio_on_to_off: %.3f ratio\n", (off > 0 ? on / off : 0)
}'
awk -v s="$started" -v e="$ended" '{ bytes += $1; n[$2]++ } END {
  t = e - s
  printf "capture_requests: %d\n", NR
  printf "bytes_sent_per_hour: %.0f bytes\n", bytes / t * 3600
  for (k in n) printf "events_%s_per_hour: %.0f\n", k, n[k] / t * 3600
}' "$tmp/fake.log"
