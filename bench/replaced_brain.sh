#!/usr/bin/env bash
# Descriptors and disk space the real server holds while an operator restores
# a brain in use again and again by renaming a copy over it: RENAMES (default
# 300) times, a copy of a brain of about 6 MB renamed over `brain.db`, then a
# memory search, a context call and a read by the sqlite3 shell. Prints the
# server's descriptors (all, and those on removed files), the bytes of the
# removed files it holds open and the growth of the disk space in use, before
# the renames, after them, and after IDLE_SECONDS (default 2) without use.
# With CLIENTS (default 0) more clients search the brain without pause all
# along, and the most removed files held at once is sampled after each rename.
# Usage: bench/replaced_brain.sh [build-dir]. Builds nothing.
set -euo pipefail
build="${1:-build}"
bin="$build/morvane-remote"
renames="${RENAMES:-300}"
idle="${IDLE_SECONDS:-2}"
clients="${CLIENTS:-0}"
for tool in curl sqlite3 python3; do
  if ! command -v "$tool" >/dev/null; then echo "skipped: needs $tool"; exit 0; fi
done
if [ ! -x "$bin" ]; then echo "skipped: needs $bin"; exit 0; fi

dir="$(mktemp -d)"
pid=""
loaders=()
cleanup() {
  for l in "${loaders[@]}"; do kill "$l" 2>/dev/null || true; done
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
MORVANE_BRAIN_EMBEDDER=off MORVANE_MCP_ENABLE_WRITE_TOOLS=1 HOME="$dir" "$bin" serve --addr "127.0.0.1:$port" \
  --data "$dir/data" --token bench-token --rate-limit 0 --reranker off >"$dir/server.log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
  if curl -s -o /dev/null "http://127.0.0.1:$port/healthz"; then break; fi
  sleep 0.1
done

call() {  # tool, arguments (JSON)
  curl -s -X POST "http://127.0.0.1:$port/mcp/restored" -H 'authorization: Bearer bench-token' \
    -H 'content-type: application/json' \
    -d "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"$1\",\"arguments\":$2}}"
}

state="$dir/data/restored/.morvane"
brain="$state/brain.db"
call morvane_brain_memory_add '{"scope":"project","kind":"fact","text":"the walrus keeps its tusks"}' >/dev/null
# About 6 MB of memories written as another program would, with their
# full-text rows, then a consistent copy to restore from.
sqlite3 -cmd '.timeout 5000' "$brain" >/dev/null <<'EOF'
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2700),
words(w) AS (SELECT 'walrus cmake parser ctest build cache ice tusk runner linker flags ' ||
  'release debug narwhal index query brain memory'),
rows(i, text) AS (SELECT i, 'memory ' || i || ' ' || substr((SELECT w FROM words), 1 + i % 40) || ' ' ||
  hex(randomblob(120)) FROM n)
INSERT INTO memories (memory_id, scope, kind, text, normalized_text, confidence, provenance_snapshot_json,
  created_at) SELECT 'bulk' || i, 'project', 'fact', text, lower(text), 0.8, '{}', '2026-01-01T00:00:00Z' FROM rows;
INSERT INTO memories_fts (memory_id, text, kind, scope) SELECT memory_id, text, kind, scope FROM memories
  WHERE memory_id LIKE 'bulk%';
PRAGMA wal_checkpoint(TRUNCATE);
EOF
sqlite3 "$brain" ".backup $dir/backup.db"

# Descriptors come and go while they are listed: find's complaints are dropped.
fds() { (find "/proc/$pid/fd" -mindepth 1 2>/dev/null || true) | wc -l; }
removed_fds() { (find "/proc/$pid/fd" -mindepth 1 -lname '*(deleted)' 2>/dev/null || true) | wc -l; }
removed_bytes() {  # of distinct removed files held open
  (find "/proc/$pid/fd" -mindepth 1 -lname '*(deleted)' -exec stat -L -c '%d:%i %s' {} + 2>/dev/null || true) |
    sort -u | awk '{ s += $2 } END { print s + 0 }'
}
disk_used() { df --output=used -B1 "$dir" | tail -1; }
report() {
  printf '%-22s %8s %12s %16s %14s\n' "$1" "$(fds)" "$(removed_fds)" \
    "$(( $(removed_bytes) / 1048576 ))" "$(( ($(disk_used) - disk0) / 1048576 ))"
}

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); brain copy $(( $(stat -c %s "$dir/backup.db") / 1024 )) KiB"
call morvane_brain_memory_search '{"query":"walrus"}' >/dev/null
disk0="$(disk_used)"
printf '%-22s %8s %12s %16s %14s\n' "" descriptors "on removed" "removed MiB held" "disk +MiB"
report "before"
failures=0
most_removed=0
for _ in $(seq 1 "$clients"); do
  ( while :; do call morvane_brain_memory_search '{"query":"walrus cmake"}' >/dev/null || true; done ) &
  loaders+=("$!")
done
start="$(date +%s.%N)"
for i in $(seq 1 "$renames"); do
  cp "$dir/backup.db" "$state/brain.db.restore"
  mv "$state/brain.db.restore" "$brain"
  out="$(call morvane_brain_memory_search '{"query":"walrus tusks"}')"
  case "$out" in *'"error"'*|*isError*true*) failures=$((failures + 1)) ;; esac
  out="$(call morvane_brain_context '{"query":"walrus tusks","min_score":0}')"
  case "$out" in *'"error"'*|*isError*true*) failures=$((failures + 1)) ;; esac
  sqlite3 "$brain" 'SELECT count(*) FROM memories;' >/dev/null || failures=$((failures + 1))
  held="$( (find "/proc/$pid/fd" -mindepth 1 -lname '*(deleted)' -exec stat -L -c '%d:%i' {} + 2>/dev/null || true) |
    sort -u | wc -l)"
  if [ "$held" -gt "$most_removed" ]; then most_removed="$held"; fi
done
end="$(date +%s.%N)"
for l in "${loaders[@]}"; do kill "$l" 2>/dev/null || true; done
loaders=()
report "after $renames renames"
sleep "$idle"
report "after ${idle} s idle"
echo "most removed files held at once: $most_removed; failed calls: $failures; $(python3 -c "print(round(($end - $start) * 1000 / $renames, 1))") ms per rename and its three reads"
