#!/usr/bin/env bash
# The memory of raw SQL answers: 4, 8 and 12 callers at once asking POST /raw_sql for a 64 MB
# answer (10,000 rows of 6,400 characters), half of them reading slowly (RATE MB/s each,
# default 8), against one caller alone reading as fast as it can, on the engine harness without
# capture, pinned to CORES (default 9,10; the callers run on CLIENT_CORES, default 11). Then the
# large-row phase: 8 callers at once asking for 4 rows of 16 MB each (the hex text of an 8 MB
# blob, so SQLite holds the blob, the row before and the new one while a row is read), against
# one caller alone asking the same.
# Per phase: the engine's peak resident memory over its memory at rest (goal: under 200 MB),
# answers received whole, 503 refusals and anything else (goal: none), and the answered bytes
# per second against one caller alone.
# Usage: raw_sql_memory.sh <build-dir>.
set -euo pipefail
build=${1:-build}
harness="$build/glimmerbox-engine/glimmerbox-engine-harness"
[[ -x $harness ]] || { echo "missing $harness (build it first)" >&2; exit 1; }
cores=${CORES:-9,10}
client_cores=${CLIENT_CORES:-11}
rate=${RATE:-8}

tmp=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

HF_ENDPOINT=http://127.0.0.1:9 GLIMMERBOX_API_BASE_URL=http://127.0.0.1:9 XDG_CACHE_HOME="$tmp/cache" \
  taskset -c "$cores" "$harness" --data-dir "$tmp/data" --port 0 --no-agent-install --disable-vision \
  --disable-audio >"$tmp/harness.out" 2>/dev/null &
pid=$!
for _ in $(seq 1 300); do
  grep -q "listening on" "$tmp/harness.out" 2>/dev/null && break
  sleep 0.1
done
port=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$tmp/harness.out" | head -1)
[[ -n $port ]] || { echo "the harness did not start" >&2; exit 1; }
sleep 2

taskset -c "$client_cores" python3 - "$port" "$pid" "$rate" <<'PY'
import json, socket, sys, threading, time

port, pid, rate = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]) * 1e6
def request_of(query):
    body = json.dumps({"query": query}).encode()
    return (f"POST /raw_sql HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
            f"Connection: close\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body

many_rows = request_of("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 10000) "
                       "SELECT i, printf('%.6400c', 'x') AS pad FROM c")
large_rows = request_of("select hex(zeroblob(8000000)) as a from (select 1 union all select 2 union all "
                        "select 3 union all select 4) limit 4")

def status_kb(key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])

def call(request, slow, out):
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(120)
    s.sendall(request)
    data, head, length, started = bytearray(), None, None, time.monotonic()
    while True:
        chunk = s.recv(256 * 1024 if slow else 4 << 20)
        if not chunk:
            break
        data += chunk
        if head is None and b"\r\n\r\n" in data:
            head, _, rest = bytes(data).partition(b"\r\n\r\n")
            data = bytearray(rest)
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
        if length is not None and len(data) >= length:
            break
        if slow and head is not None:
            # Paced: as much as RATE allows since the answer began.
            delay = started + len(data) / rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
    s.close()
    status = int(head.split(b" ")[1]) if head else 0
    out.append((status, len(data) if length is not None and len(data) >= length else -1))

def phase(callers, request=many_rows):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")  # resets the peak
    results, threads = [], []
    start = time.monotonic()
    for i in range(callers):
        t = threading.Thread(target=call, args=(request, callers > 1 and i % 2 == 1, results))
        t.start()
        threads.append(t)
    for t in threads:
        t.join()
    took = time.monotonic() - start
    answered = [n for status, n in results if status == 200 and n > 64_000_000]
    refused = sum(1 for status, _ in results if status == 503)
    other = len(results) - len(answered) - refused
    return status_kb("VmHWM:") * 1024 / 1e6, len(answered), refused, other, sum(answered) / took / 1e6

idle = status_kb("VmRSS:") * 1024 / 1e6
print(f"idle_rss: {idle:.0f} MB")
_, _, _, _, alone = phase(1)
print(f"one_caller_throughput: {alone:.0f} MB/s")
def report(name, measured, alone):
    peak, answered, refused, other, throughput = measured
    print(f"{name}_peak_over_idle: {peak - idle:.0f} MB")
    print(f"{name}_answered: {answered}")
    print(f"{name}_refused_503: {refused}")
    print(f"{name}_other: {other}")
    print(f"{name}_throughput: {throughput:.0f} MB/s")
    print(f"{name}_throughput_ratio: {throughput / alone:.2f}")

for callers in (4, 8, 12):
    report(f"callers_{callers}", phase(callers), alone)

_, _, _, _, large_alone = phase(1, large_rows)
print(f"large_rows_one_caller_throughput: {large_alone:.0f} MB/s")
report("large_rows_callers_8", phase(8, large_rows), large_alone)
PY
