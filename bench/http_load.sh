#!/usr/bin/env bash
# Load benchmark of the real server on loopback, next to a minimal Beast
# server started in the same run:
#   1. GET /healthz with wrk (HTTP/1.1) at 1 and 64 connections, ours against
#      the minimal server (goal: ours at least 70% of its rate);
#   2. POST /mcp/bench tools/list, tools/call morvane_brain_memory_search and
#      tools/call morvane_brain_context on a brain of 10k memories, wrk
#      (HTTP/1.1, Lua script for the body) and h2load (HTTP/2 prior
#      knowledge), at 1 and 64 connections: requests/s, p50 and p99, and for
#      the two brain calls the rate at 64 connections over the rate at 1
#      (goal: at least 4) and p99 over p50 at 64 (goal: under 10). The
#      context call is made without ambient hints: collecting them runs git
#      twice per call, which would measure process start-up, not the brain;
#   3. the same search in-process (the tool layer the server calls) and over
#      one HTTP/1.1 connection in back-to-back pairs (goal: HTTP adds at most
#      1 ms at p50), next to the wrk and h2load p50 at 1 connection;
#   4. the server's resident memory idle, under load and at its peak;
#   5. a soak at 64 connections (wrk, then h2load) counting errors, non-2xx
#      replies, timeouts and request outcomes other than "ok" in /metrics
#      (goal: none).
# Usage: bench/http_load.sh [build-dir]. Builds nothing: needs the server and
# the two helpers of bench/load/ (built by `make bench`), wrk and h2load.
# Knobs (seconds): HTTP_LOAD_SECONDS per measured point (default 5),
# HTTP_LOAD_SOAK_SECONDS per soak run (default 60), HTTP_LOAD_QUICK=1 for a
# short run (2 and 10); HTTP_LOAD_MEMORIES (default 10000); HTTP_LOAD_CPUS, a
# CPU list for taskset (e.g. 2-7), pins the server to those cores.
set -euo pipefail
build="${1:-build}"
bin="$build/morvane-remote"
mini="$build/bench/minimal_beast_server"
brain="$build/bench/load_brain"
for need in "$bin" "$mini" "$brain"; do
  if [ ! -x "$need" ]; then echo "skipped: needs $need (make bench builds it)"; exit 0; fi
done
for tool in wrk h2load curl python3; do
  if ! command -v "$tool" >/dev/null; then echo "skipped: needs $tool"; exit 0; fi
done

quick="${HTTP_LOAD_QUICK:-}"
secs="${HTTP_LOAD_SECONDS:-$([ -n "$quick" ] && echo 2 || echo 5)}"
soak="${HTTP_LOAD_SOAK_SECONDS:-$([ -n "$quick" ] && echo 10 || echo 60)}"
memories="${HTTP_LOAD_MEMORIES:-10000}"
token="bench-token"
query="sqlite migration cache worker token parser"
context_query="how do I run the sqlite migration before the worker starts"

dir="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

verdict_now() { if awk "BEGIN { exit !($1) }"; then echo "met"; else echo "MISSED"; fi; }
concurrency_rows=()
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

export HOME="$dir" MORVANE_BRAIN_EMBEDDER=off

echo "load average at start: $(loadavg) ($(nproc) CPUs)"
echo "-- seeding a brain of $memories memories"
"$brain" seed "$dir/data/bench" "$memories"

port="$(free_port)"
pin=()
[ -n "${HTTP_LOAD_CPUS:-}" ] && pin=(taskset -c "$HTTP_LOAD_CPUS")
"${pin[@]}" "$bin" serve --addr "127.0.0.1:$port" --data "$dir/data" --token "$token" --rate-limit 0 --reranker off \
  --log error >"$dir/server.out" 2>&1 &
pid=$!
pids+=("$pid")
server_cpus="$(taskset -cp "$pid" 2>/dev/null | awk -F': ' '{ print $2 }')"
server_cores="$(python3 -c "import os; print(len(os.sched_getaffinity($pid)))" 2>/dev/null || nproc)"
# The load generators (wrk, h2load) run with this script's own affinity:
# sharing the server's cores, they take part of what the server could use.
client_cpus="$(taskset -cp $$ 2>/dev/null | awk -F': ' '{ print $2 }')"
echo "server runs on $server_cores cores (${server_cpus:-all}); wrk and h2load on ${client_cpus:-all}"
"$mini" 127.0.0.1 0 >"$dir/mini.out" 2>&1 &
pids+=("$!")
base="http://127.0.0.1:$port"
for _ in $(seq 200); do
  curl -sf "$base/healthz" >/dev/null 2>&1 && grep -q '^port ' "$dir/mini.out" && break
  sleep 0.05
done
mini_base="http://127.0.0.1:$(awk '/^port / { print $2 }' "$dir/mini.out")"
curl -sf "$base/healthz" >/dev/null || { echo "server did not start:"; cat "$dir/server.out"; exit 1; }
curl -sf "$mini_base/healthz" >/dev/null || { echo "minimal server did not start:"; cat "$dir/mini.out"; exit 1; }

printf '{"jsonrpc":"2.0","id":1,"method":"tools/list"}' >"$dir/list.json"
printf '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"morvane_brain_memory_search","arguments":{"query":"%s"}}}' \
  "$query" >"$dir/search.json"
printf '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"morvane_brain_context","arguments":{"query":"%s","budget_tokens":4000,"include_ambient":false}}}' \
  "$context_query" >"$dir/context.json"
mcp() { curl -sf -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -d @"$1" "$base/mcp/bench"; }
mcp "$dir/list.json" >"$dir/list.out"
mcp "$dir/search.json" >"$dir/search.out"
mcp "$dir/context.json" >"$dir/context.out"
if ! grep -q 'capsules' "$dir/context.out"; then echo "unexpected context reply:"; head -c 400 "$dir/context.out"; echo; exit 1; fi
if ! grep -q '"tools"' "$dir/list.out" || ! grep -q '\\"results\\"' "$dir/search.out" || grep -q '"error"' "$dir/search.out"; then
  echo "unexpected MCP replies:"; head -c 400 "$dir/list.out"; echo; head -c 400 "$dir/search.out"; echo
  exit 1
fi
echo "tools/list reply $(wc -c <"$dir/list.out") bytes, memory search reply $(wc -c <"$dir/search.out") bytes" \
  "($(grep -o '\\"count\\": [0-9]*' "$dir/search.out" | grep -o '[0-9]*$') hits)"

idle_rss="$(status_kib "$pid" VmRSS)"

# wrk: one Lua script per body ("" for GET); done() prints one line of
# figures (latencies in microseconds).
cat >"$dir/figures.lua" <<'LUA'
local body_file = os.getenv("WRK_BODY_FILE")
if body_file and body_file ~= "" then
  local f = assert(io.open(body_file, "rb"))
  wrk.method = "POST"
  wrk.body = f:read("*a")
  f:close()
  wrk.headers["Content-Type"] = "application/json"
  wrk.headers["Authorization"] = "Bearer " .. os.getenv("WRK_TOKEN")
end
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("FIGURES %d %d %d %d %d %d %d %d\n", summary.requests, summary.duration,
    latency:percentile(50), latency:percentile(99), e.connect + e.read + e.write, e.status, e.timeout, 0))
end
LUA

# Prints: rps p50_ms p99_ms errors non2xx timeouts
run_wrk() {  # conns seconds url [body-file]
  local c="$1" d="$2" url="$3" body="${4:-}" t=$(( $1 < 4 ? $1 : 4 ))
  WRK_BODY_FILE="$body" WRK_TOKEN="$token" wrk -t"$t" -c"$c" -d"${d}s" --timeout 10s -s "$dir/figures.lua" "$url" \
    | awk '$1 == "FIGURES" { printf "%.0f %.3f %.3f %d %d %d\n", $2 * 1e6 / $3, $4 / 1000, $5 / 1000, $6, $7, $8 }'
}

percentile_ms() {  # sorted-file p
  awk -v p="$2" '{ v[NR] = $1 } END { if (NR == 0) { print "nan"; exit } i = int(p * (NR - 1) + 0.5) + 1; printf "%.3f", v[i] / 1000 }' "$1"
}

# Same figures as run_wrk, from h2load's summary and per-request log.
run_h2load() {  # conns seconds url [body-file]
  local c="$1" d="$2" url="$3" body="${4:-}" t=$(( $1 < 4 ? $1 : 4 )) out log
  out="$dir/h2load.out" log="$dir/h2load.log"
  rm -f "$log"  # h2load appends to its log file
  local args=(-D "$d" -c "$c" -t "$t" -m 1 --log-file="$log")
  [ -n "$body" ] && args+=(-d "$body" -H "authorization: Bearer $token" -H "content-type: application/json")
  h2load "${args[@]}" "$url" >"$out" 2>&1 || true
  cut -f3 "$log" | sort -n >"$log.sorted"
  local rps failed errored timeout non2xx
  rps="$(awk '/^finished in/ { gsub(",", "", $4); print $4 }' "$out")"
  read -r failed errored timeout < <(awk '/^requests:/ { print $10, $12, $14 }' "$out")
  non2xx="$(awk '/^status codes:/ { print $5 + $7 + $9 }' "$out")"
  printf '%.0f %s %s %d %d %d\n' "${rps:-0}" "$(percentile_ms "$log.sorted" 0.5)" "$(percentile_ms "$log.sorted" 0.99)" \
    "$(( ${failed:-0} + ${errored:-0} ))" "${non2xx:-0}" "${timeout:-0}"
}

header() { printf '%-9s %-30s %5s %10s %9s %9s %6s %6s %8s\n' "$@"; }
row() {  # proto what conns figures...
  local proto="$1" what="$2" c="$3"
  read -r rps p50 p99 err non2xx tmo <<<"$4"
  printf '%-9s %-30s %5s %10s %9s %9s %6s %6s %8s\n' "$proto" "$what" "$c" "$rps" "$p50" "$p99" "$err" "$non2xx" "$tmo"
}

echo
echo "-- /healthz, ours against the minimal Beast server (wrk, ${secs} s per run, best of two)"
declare -A health
for c in 1 64; do
  for which in ours mini ours mini; do
    url="$base/healthz"; [ "$which" = mini ] && url="$mini_base/healthz"
    f="$(run_wrk "$c" "$secs" "$url")"
    rps="${f%% *}"
    if [ "${rps:-0}" -gt "${health[$which$c]:-0}" ]; then health[$which$c]="$rps"; health[row$which$c]="$f"; fi
  done
done
header protocol target conns "req/s" "p50 ms" "p99 ms" errors non2xx timeouts
for c in 1 64; do
  row http/1.1 "/healthz (morvane-remote)" "$c" "${health[rowours$c]}"
  row http/1.1 "/healthz (minimal Beast)" "$c" "${health[rowmini$c]}"
done

echo
echo "-- MCP on a brain of $memories memories (${secs} s per run)"
header protocol target conns "req/s" "p50 ms" "p99 ms" errors non2xx timeouts
declare -A mcp_rows
for what in list search context; do
  for c in 1 64; do
    label="tools/list"; [ "$what" = search ] && label="tools/call memory search"
    [ "$what" = context ] && label="tools/call context"
    f="$(run_wrk "$c" "$secs" "$base/mcp/bench" "$dir/$what.json")"; mcp_rows[h1$what$c]="$f"
    row http/1.1 "$label" "$c" "$f"
    [ "$c" = 64 ] && load_rss="$(status_kib "$pid" VmRSS)"
    f="$(run_h2load "$c" "$secs" "$base/mcp/bench" "$dir/$what.json")"; mcp_rows[h2$what$c]="$f"
    row h2 "$label" "$c" "$f"
  done
done

echo
echo "-- concurrency of the brain calls ($server_cores server cores ${server_cpus:-all}, clients on ${client_cpus:-all}, load average $(loadavg))"
printf '%-9s %-26s %12s %12s %8s %14s\n' protocol target "req/s at 1" "req/s at 64" ratio "p99/p50 at 64"
for what in search context; do
  label="memory search"; [ "$what" = context ] && label="context"
  for proto in h1 h2; do
    read -r r1 _ _ _ _ _ <<<"${mcp_rows[$proto${what}1]}"
    read -r r64 p50 p99 _ _ _ <<<"${mcp_rows[$proto${what}64]}"
    name=http/1.1; [ "$proto" = h2 ] && name=h2
    ratio="$(awk -v a="$r64" -v b="$r1" 'BEGIN { printf "%.1f", (b > 0) ? a / b : 0 }')"
    spread="$(awk -v a="$p99" -v b="$p50" 'BEGIN { printf "%.1f", (b > 0) ? a / b : 0 }')"
    printf '%-9s %-26s %12s %12s %8s %14s\n' "$name" "$label" "$r1" "$r64" "$ratio" "$spread"
    concurrency_rows+=("$name $label: 64/1 = $ratio (goal >= 4): $(verdict_now "$ratio >= 4"); p99/p50 = $spread (goal < 10): $(verdict_now "$spread < 10")")
  done
done

echo
echo "-- memory search in-process (the tool layer the server calls, same brain) and over HTTP/1.1, in pairs"
# One in-process call, then the same call over one kept-alive connection,
# back to back: both sides of a pair see the same machine load, so the
# median of the per-pair differences is the steady figure of what HTTP adds.
paired="$("$brain" paired "$dir/data/bench" "$( [ -n "$quick" ] && echo 100 || echo 300 )" "$query" "$port" "$token")"
echo "$paired"
field() { sed -n "s/.*$1=\([0-9.-]*\).*/\1/p" <<<"$2"; }
inproc_p50="$(field inprocess_p50_ms "$paired")"
added_p50="$(field added_p50_ms "$paired")"

echo
echo "-- soak: memory search at 64 connections, ${soak} s with wrk, then ${soak} s with h2load"
metric() { curl -sf "$base/metrics" | awk -v o="outcome=\"$1\"}" 'index($0, o) { print $2 }'; }
not_ok_before=0
for o in unauthorized forbidden rate_limited bad_request error; do not_ok_before=$(( not_ok_before + $(metric "$o") )); done
ok_before="$(metric ok)"
header protocol target conns "req/s" "p50 ms" "p99 ms" errors non2xx timeouts
( sleep "$(( soak / 2 ))"; status_kib "$pid" VmRSS >"$dir/soak_rss" ) &
pids+=("$!")
soak_h1="$(run_wrk 64 "$soak" "$base/mcp/bench" "$dir/search.json")"
row http/1.1 "tools/call memory search" 64 "$soak_h1"
soak_h2="$(run_h2load 64 "$soak" "$base/mcp/bench" "$dir/search.json")"
row h2 "tools/call memory search" 64 "$soak_h2"
not_ok_after=0
for o in unauthorized forbidden rate_limited bad_request error; do not_ok_after=$(( not_ok_after + $(metric "$o") )); done
ok_after="$(metric ok)"
echo "server outcomes during the soak: ok +$(( ok_after - ok_before )), other +$(( not_ok_after - not_ok_before ))"

sleep 1
after_rss="$(status_kib "$pid" VmRSS)"
hwm="$(status_kib "$pid" VmHWM)"
soak_rss="$(cat "$dir/soak_rss" 2>/dev/null || echo 0)"
echo
echo "-- resident memory of morvane-remote (MiB)"
printf '%-34s %8s\n' "idle after start" "$(mib "$idle_rss")" "under load (64 connections)" "$(mib "${load_rss:-0}")" \
  "mid-soak" "$(mib "$soak_rss")" "idle after the runs" "$(mib "$after_rss")" "peak (VmHWM)" "$(mib "$hwm")"

echo
echo "-- against the goals (load average now: $(loadavg))"
verdict() { if awk "BEGIN { exit !($1) }"; then echo "met"; else echo "MISSED"; fi; }
for c in 1 64; do
  ours="${health[ours$c]:-0}" theirs="${health[mini$c]:-0}"
  ratio="$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf("%.0f", (b > 0) ? 100 * a / b : 0) }')"
  echo "/healthz at $c connection(s): ours $ours req/s = $ratio% of the minimal server's $theirs (goal >= 70%): $(verdict "$ratio >= 70")"
done
echo "memory search at 1 connection, p50 of the per-pair differences HTTP/1.1 minus in-process: $(awk -v a="$added_p50" 'BEGIN { printf "%+.3f", a }') ms (goal <= 1 ms): $(verdict "$added_p50 <= 1")"
for proto in h1 h2; do
  http_p50="$(cut -d' ' -f2 <<<"${mcp_rows[${proto}search1]}")"
  name=wrk; [ "$proto" = h2 ] && name=h2load
  echo "  for reference, $name p50 $http_p50 ms against the in-process p50 $inproc_p50 ms of the paired run (taken apart, so noisier)"
done
for line in "${concurrency_rows[@]}"; do echo "$line"; done
bad=0
for f in "$soak_h1" "$soak_h2"; do
  read -r _ _ _ err non2xx tmo <<<"$f"
  bad=$(( bad + err + non2xx + tmo ))
done
bad=$(( bad + not_ok_after - not_ok_before ))
echo "soak at 64 connections: $bad errors, non-2xx replies, timeouts or failed outcomes (goal: none): $(verdict "$bad == 0")"
