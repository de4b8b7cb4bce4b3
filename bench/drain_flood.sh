#!/usr/bin/env bash
# What clients without a token cost authenticated ones when they make the
# server drop what they send. The server runs pinned to a few cores, the
# clients on others; during each flood one authenticated client posts
# tools/call morvane_brain_memory_search (brain of 2,000 memories) over
# HTTP/1.1 back to back, and its p50 and p99 are taken beside the server's
# CPU use:
#   quiet       no flood;
#   plain       wrk, N connections, GET /healthz (the reference);
#   h1-drain    wrk, N connections, POST /healthz with a 1 MiB body and no
#               token: answered 405 on its header, the body read and dropped;
#   h1-read     the same bodies posted to /mcp/bench with the token by half
#               as many connections (so that they fit in the 64 MiB body
#               budget): read whole into memory, then refused as no JSON;
#               the cost per byte of reading a body beside that of dropping
#               one;
#   h2-empty    8 HTTP/2 connections, each with a POST /mcp/bench stream
#               without a token (answered 401 on its header) followed by
#               empty DATA frames as fast as the socket takes them; a
#               connection the server closes is opened again at once;
#   h2-tiny     the same with DATA frames of 1 byte (a body dropped in the
#               smallest pieces: costs what reading such a body costs).
# Goal for every flood: p50 within 2x the plain flood's p50 plus 20 ms.
# Usage: bench/drain_flood.sh [build-dir]. Builds nothing: needs the server
# and bench/load's load_brain (built by `make bench`), wrk and python3.
# Knobs: DRAIN_FLOOD_SECONDS per run (default 10), DRAIN_FLOOD_CONNECTIONS
# (default 64), DRAIN_FLOOD_SERVER_CPUS (default 0-1) and
# DRAIN_FLOOD_CLIENT_CPUS (default 2-5), CPU lists for taskset.
set -euo pipefail
build="${1:-build}"
bin="$build/morvane-remote"
brain="$build/bench/load_brain"
for need in "$bin" "$brain"; do
  if [ ! -x "$need" ]; then echo "skipped: needs $need (make bench builds it)"; exit 0; fi
done
for tool in wrk curl python3 taskset; do
  if ! command -v "$tool" >/dev/null; then echo "skipped: needs $tool"; exit 0; fi
done
secs="${DRAIN_FLOOD_SECONDS:-10}"
[ "$secs" -ge 4 ] || { echo "DRAIN_FLOOD_SECONDS must be 4 or more"; exit 1; }
conns="${DRAIN_FLOOD_CONNECTIONS:-64}"
server_cpus="${DRAIN_FLOOD_SERVER_CPUS:-0-1}"
client_cpus="${DRAIN_FLOOD_CLIENT_CPUS:-2-5}"
token="bench-token"
cpus_available() {  # cpu-list: every CPU of it is one this script may use
  python3 -c 'import os, sys
want = set()
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    want.update(range(int(a), int(b or a) + 1))
sys.exit(0 if want <= os.sched_getaffinity(0) else 1)' "$1" 2>/dev/null
}
for cpus in "$server_cpus" "$client_cpus"; do
  if ! cpus_available "$cpus"; then
    echo "skipped: CPUs $cpus are not available (set DRAIN_FLOOD_SERVER_CPUS and DRAIN_FLOOD_CLIENT_CPUS)"
    exit 0
  fi
done

dir="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

export HOME="$dir" MORVANE_BRAIN_EMBEDDER=off
"$brain" seed "$dir/data/bench" 2000 >/dev/null
port="$(free_port)"
taskset -c "$server_cpus" "$bin" serve --addr "127.0.0.1:$port" --data "$dir/data" --token "$token" --rate-limit 0 \
  --reranker off --log error >"$dir/server.out" 2>&1 &
pid=$!
pids+=("$pid")
base="http://127.0.0.1:$port"
for _ in $(seq 200); do curl -sf "$base/healthz" >/dev/null 2>&1 && break; sleep 0.05; done
curl -sf "$base/healthz" >/dev/null || { echo "server did not start:"; cat "$dir/server.out"; exit 1; }

printf '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"morvane_brain_memory_search","arguments":{"query":"sqlite migration cache worker token parser"}}}' \
  >"$dir/search.json"
head -c 1048576 /dev/zero | tr '\0' 'x' >"$dir/mib.txt"
cat >"$dir/post.lua" <<'LUA'
local f = assert(io.open(os.getenv("WRK_BODY_FILE"), "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
local token = os.getenv("WRK_TOKEN")
if token and token ~= "" then wrk.headers["Authorization"] = "Bearer " .. token end
wrk.headers["Content-Type"] = "application/json"
done = function(summary, latency, requests)
  io.write(string.format("FIGURES %d %d %d %d\n", summary.requests, latency:percentile(50), latency:percentile(99),
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.status))
end
LUA

# HTTP/2 flooders: each thread keeps one connection with one stream answered
# 401 on its header, then sends DATA frames of `size` bytes, no END_STREAM.
cat >"$dir/h2flood.py" <<'PY'
import socket, struct, sys, threading, time
port, size, conns, secs = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
def frame(t, flags, sid, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([t, flags]) + struct.pack(">I", sid) + payload
def lit(n, v):
    return b"\x00" + bytes([len(n)]) + n.encode() + bytes([len(v)]) + v.encode()
head = lit(":method", "POST") + lit(":scheme", "http") + lit(":authority", "x") + lit(":path", "/mcp/bench")
unit = frame(0, 0, 1, b"x" * size)
blob = unit * (65536 // len(unit))
opened = [0]
def drain(s):
    try:
        while s.recv(65536):
            pass
    except OSError:
        pass
def flood(end):
    while time.time() < end:
        try:
            s = socket.create_connection(("127.0.0.1", port))
            opened[0] += 1
            threading.Thread(target=drain, args=(s,), daemon=True).start()
            s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0) + frame(4, 1, 0) + frame(1, 4, 1, head))
            while time.time() < end:
                s.sendall(blob)
        except OSError:
            pass
        finally:
            s.close()
end = time.time() + secs
threads = [threading.Thread(target=flood, args=(end,)) for _ in range(conns)]
for t in threads: t.start()
for t in threads: t.join()
print(f"connections opened {opened[0]}")
PY

# One row: the authenticated client's p50 and p99, its requests, its errors,
# the server's CPU over the whole flood, what the flood did, and for the
# HTTP/1.1 floods the server's CPU time per request of the flood (all of it,
# the authenticated client's share included).
measure() {  # name flood-command...
  local name="$1"; shift
  local flood_pid="" t0 t1 started ended
  t0="$(cpu_ticks "$pid")"
  started="$(date +%s.%N)"
  if [ $# -gt 0 ]; then
    taskset -c "$client_cpus" "$@" >"$dir/flood.out" 2>&1 &
    flood_pid=$!
    pids+=("$flood_pid")
    sleep 1
  fi
  local figures
  figures="$(WRK_BODY_FILE="$dir/search.json" WRK_TOKEN="$token" taskset -c "$client_cpus" \
    wrk -t1 -c1 -d"$((secs - 2))s" --timeout 10s -s "$dir/post.lua" "$base/mcp/bench" | awk '$1 == "FIGURES"')"
  if [ -n "$flood_pid" ]; then wait "$flood_pid" 2>/dev/null || true; fi
  t1="$(cpu_ticks "$pid")"
  ended="$(date +%s.%N)"
  local note="" flood_requests=""
  if [ -n "$flood_pid" ]; then
    flood_requests="$(awk '/requests in/ { print $1 }' "$dir/flood.out")"
    note="$(grep -o 'connections opened [0-9]*' "$dir/flood.out" || true)"
    [ -n "$flood_requests" ] && note="$flood_requests requests"
    rm -f "$dir/flood.out"
  fi
  read -r _ n p50 p99 errs <<<"$figures"
  local hz cpu_s per
  hz="$(getconf CLK_TCK)"
  cpu_s="$(awk -v a="$t0" -v b="$t1" -v hz="$hz" 'BEGIN { print (b - a) / hz }')"
  per=""
  if [ -n "$flood_requests" ] && [ "$flood_requests" -gt 0 ]; then
    per="$(awk -v c="$cpu_s" -v r="$flood_requests" 'BEGIN { printf ", %.3f ms CPU per request", 1000 * c / r }')"
  fi
  printf '%-9s %9.1f %9.1f %9d %7d %9.0f%%  %s%s\n' "$name" "$(awk -v v="$p50" 'BEGIN { print v / 1000 }')" \
    "$(awk -v v="$p99" 'BEGIN { print v / 1000 }')" "$n" "$errs" \
    "$(awk -v c="$cpu_s" -v a="$started" -v b="$ended" 'BEGIN { print 100 * c / (b - a) }')" "$note" "$per"
  echo "$name $p50" >>"$dir/p50s"
}

echo "server on CPUs $server_cpus, clients on $client_cpus; $conns connections per wrk flood; load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-9s %9s %9s %9s %7s %10s  %s\n' flood "p50 ms" "p99 ms" requests errors "server CPU" "flood"
measure quiet
measure plain wrk -t4 -c"$conns" -d"${secs}s" "$base/healthz"
body_flood=(wrk -t4 -d"${secs}s" --timeout 10s -s "$dir/post.lua")
measure h1-drain env WRK_BODY_FILE="$dir/mib.txt" WRK_TOKEN= "${body_flood[@]}" -c"$conns" "$base/healthz"
measure h1-read env WRK_BODY_FILE="$dir/mib.txt" WRK_TOKEN="$token" "${body_flood[@]}" -c"$((conns / 2))" \
  "$base/mcp/bench"
measure h2-empty python3 "$dir/h2flood.py" "$port" 0 8 "$secs"
measure h2-tiny python3 "$dir/h2flood.py" "$port" 1 8 "$secs"

plain="$(awk '$1 == "plain" { print $2 }' "$dir/p50s")"
echo
for f in h1-drain h1-read h2-empty h2-tiny; do
  v="$(awk -v f="$f" '$1 == f { print $2 }' "$dir/p50s")"
  awk -v f="$f" -v v="$v" -v p="$plain" 'BEGIN {
    goal = 2 * p / 1000 + 20
    printf "%s: p50 %.1f ms against %.1f ms (2x the plain flood %.1f ms + 20 ms): %s\n", f, v / 1000, goal, p / 1000,
      (v / 1000 <= goal) ? "met" : "MISSED" }'
done
