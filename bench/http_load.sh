#!/usr/bin/env bash
# HTTP load figures of the real server on loopback: h2load (HTTP/2 prior
# knowledge) and wrk (HTTP/1.1) against /healthz and the MCP endpoint.
set -euo pipefail
build="${1:-build}"
bin="$build/morvane-remote"
if [ ! -x "$bin" ] || ! command -v h2load >/dev/null || ! command -v wrk >/dev/null; then
  echo "skipped: needs $bin, h2load and wrk"
  exit 0
fi
dir="$(mktemp -d)"
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
MORVANE_BRAIN_EMBEDDER=off HOME="$dir" "$bin" serve --addr "127.0.0.1:$port" --data "$dir/data" \
  --token bench-token --rate-limit 0 --reranker off --log error >"$dir/out" 2>&1 &
pid=$!
for _ in $(seq 100); do curl -s "http://127.0.0.1:$port/healthz" >/dev/null && break; sleep 0.05; done
base="http://127.0.0.1:$port"
printf '{"jsonrpc":"2.0","id":1,"method":"tools/list"}' >"$dir/list.json"
curl -s -H "Authorization: Bearer bench-token" -d @"$dir/list.json" "$base/mcp/bench" >/dev/null  # creates the brain

echo "-- h2load /healthz (8 connections x 16 streams)"
h2load -n 50000 -c 8 -m 16 "$base/healthz" | grep -E 'finished in|requests:|time for request'
echo "-- h2load POST /mcp/bench tools/list (8 connections x 4 streams)"
h2load -n 5000 -c 8 -m 4 -d "$dir/list.json" -H "authorization: Bearer bench-token" "$base/mcp/bench" \
  | grep -E 'finished in|requests:|status codes|time for request'
echo "-- wrk HTTP/1.1 /healthz (2 threads, 32 connections, 5 s)"
wrk -t2 -c32 -d5s "$base/healthz" | grep -E 'Requests/sec|Latency'
