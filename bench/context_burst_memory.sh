#!/usr/bin/env bash
# Resident memory the real server keeps after a burst of context calls: a
# brain of 100k memories, 64 context calls at once (the blocking pool's
# default size), then the server left idle until the brain caches have
# dropped every entry (75 s: past their one-minute idle close and the sweep
# after it). Prints the resident memory idle before the burst, at its peak,
# right after it and after the idle wait, and what the burst left above the
# level before it (goal: under 64 MiB), and how long the burst took. With
# CONTEXT_BURST_MALLOC_STATS=1 and gdb at hand, also prints glibc's per-arena
# figures after the wait (the server's malloc_stats, read through gdb), what
# a malloc_trim(0) would give back, and the largest resident mappings.
# Usage: bench/context_burst_memory.sh [build-dir]. Builds nothing: needs the
# server and bench/load/load_brain (built by `make bench`). Knobs:
# CONTEXT_BURST_MEMORIES (default 100000), CONTEXT_BURST_CALLS (64),
# CONTEXT_BURST_ROUNDS (bursts one after another, default 1),
# CONTEXT_BURST_IDLE_SECONDS (75).
set -euo pipefail
build="${1:-build}"
bin="$build/morvane-remote"
brain="$build/bench/load_brain"
for need in "$bin" "$brain"; do
  if [ ! -x "$need" ]; then echo "skipped: needs $need (make bench builds it)"; exit 0; fi
done
if ! command -v python3 >/dev/null; then echo "skipped: needs python3"; exit 0; fi
memories="${CONTEXT_BURST_MEMORIES:-100000}"
calls="${CONTEXT_BURST_CALLS:-64}"
rounds="${CONTEXT_BURST_ROUNDS:-1}"
idle="${CONTEXT_BURST_IDLE_SECONDS:-75}"
token="bench-token"

dir="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

export HOME="$dir" MORVANE_BRAIN_EMBEDDER=off
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "-- seeding a brain of $memories memories"
"$brain" seed "$dir/data/bench" "$memories"

port="$(free_port)"
"$bin" serve --addr "127.0.0.1:$port" --data "$dir/data" --token "$token" --rate-limit 0 --reranker off \
  --log error >"$dir/server.out" 2>&1 &
pid=$!
for _ in $(seq 200); do
  curl -sf "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break
  sleep 0.05
done
curl -sf "http://127.0.0.1:$port/healthz" >/dev/null || { echo "server did not start:"; cat "$dir/server.out"; exit 1; }
sleep 2  # the warm-up thread's scan of the data directory
before="$(status_kib "$pid" VmRSS)"

# $calls context calls at once, each with its own query, released together.
burst() {
  python3 - "$port" "$token" "$calls" "$1" <<'EOF'
import http.client, json, sys, threading
port, token, calls, round_ = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
words = ["sqlite", "migration", "cache", "worker", "token", "parser", "build", "deploy", "index", "schema",
         "retry", "timeout", "config", "release", "test", "lint", "format", "branch", "merge", "review"]
gate = threading.Barrier(calls)
failures = []
def call(i):
    query = "how do I fix the %s %s %s before the %s runs" % tuple(words[(i * 7 + round_ + k * 3) % len(words)] for k in range(4))
    body = json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                       "params": {"name": "morvane_brain_context", "arguments": {"query": query}}})
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    gate.wait()
    conn.request("POST", "/mcp/bench", body, {"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    reply = conn.getresponse()
    data = reply.read()
    if reply.status != 200 or b'"error"' in data[:200]:
        failures.append((reply.status, data[:200]))
threads = [threading.Thread(target=call, args=(i,)) for i in range(calls)]
for t in threads: t.start()
for t in threads: t.join()
if failures:
    print("failed calls:", len(failures), failures[0])
    sys.exit(1)
EOF
}

started="$(date +%s.%N)"
for r in $(seq "$rounds"); do burst "$r"; done
burst_seconds="$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')"
after_burst="$(status_kib "$pid" VmRSS)"
peak="$(status_kib "$pid" VmHWM)"
# Resident memory every 5 s of the wait (MiB).
series=""
waited=0
while [ "$waited" -lt "$idle" ]; do
  step=$((idle - waited < 5 ? idle - waited : 5))
  sleep "$step"
  waited=$((waited + step))
  series="$series $(mib "$(status_kib "$pid" VmRSS)")"
done
after_idle="$(status_kib "$pid" VmRSS)"
left=$((after_idle - before))
printf '%-28s %8s MiB\n' "idle before the burst" "$(mib "$before")"
printf '%-28s %8s s\n' "burst took" "$burst_seconds"
printf '%-28s %8s MiB\n' "peak" "$(mib "$peak")"
printf '%-28s %8s MiB\n' "right after the burst" "$(mib "$after_burst")"
printf '%-28s %8s MiB\n' "after ${idle} s idle" "$(mib "$after_idle")"
printf 'every 5 s of the wait (MiB):%s\n' "$series"
verdict="met"; [ "$left" -lt $((64 * 1024)) ] || verdict="MISSED"
printf 'kept above the level before: %s MiB (goal < 64 MiB: %s)\n' "$(mib "$left")" "$verdict"
if [ "${CONTEXT_BURST_MALLOC_STATS:-}" = "1" ] && command -v gdb >/dev/null; then
  gdb -p "$pid" -batch -ex 'call (void)malloc_stats()' >/dev/null 2>&1 || true
  echo "-- glibc malloc_stats after the wait"
  grep -E '^(Arena|system bytes|in use bytes|Total)' "$dir/server.out" | paste - - - | head -80 || true
  gdb -p "$pid" -batch -ex 'call (int)malloc_trim(0)' >/dev/null 2>&1 || true
  echo "resident after a malloc_trim(0) through gdb: $(mib "$(status_kib "$pid" VmRSS)") MiB"
  echo "-- the largest resident mappings (KiB: size rss, name)"
  awk '/^[0-9a-f]+-[0-9a-f]+ / { name = $6; next }
       /^Size:/ { size = $2 } /^Rss:/ { print size, $2, (name == "" ? "[anon]" : name) }' "/proc/$pid/smaps" |
    sort -k2 -n -r | head -12
  awk '/^[0-9a-f]+-[0-9a-f]+ / { name = $6 } /^Size:/ { size = $2 } /^Rss:/ { if (size == 8192) { n++; rss += $2 } }
       END { printf "8 MiB mappings (thread stacks): %d, resident %.1f MiB\n", n, rss / 1024 }' "/proc/$pid/smaps"
fi
