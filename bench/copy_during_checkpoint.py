#!/usr/bin/env python3
"""A copy written in place over a brain while clients add memories, against
the real server: how often the server's memory search then answers rows
that SQLite (the sqlite3 shell, a fresh connection) does not give for the
file as it is, and for how long.

Each trial: a brain of SEED memories holding "walrus", and a copy of it
whose memories are all gone; three clients add "walrus" memories through
the server (its automatic checkpoint runs every 1,000 pages of log); at a
random moment `dd conv=notrunc` writes the copy over brain.db; the clients
stop; then for 3 s the server's search for "walrus" is compared with the
sqlite3 shell's every 0.25 s. A trial is stale when an answer given 0.5 s
or more after the copy differs from SQLite's.

Usage: bench/copy_during_checkpoint.py BUILD_DIR [TRIALS]
"""
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

TOKEN = "bench-token"
SEED = 300


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def call(port, repo, tool, args):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                       "params": {"name": tool, "arguments": args}}).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}/mcp/{repo}", data=body, method="POST",
                                 headers={"authorization": f"Bearer {TOKEN}", "content-type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        out = json.loads(r.read())
    if "error" in out:
        return {"error": out["error"]}
    text = out["result"]["content"][0]["text"]
    try:
        return json.loads(text)
    except ValueError:
        return {"error": text}


def server_ids(port, repo):
    out = call(port, repo, "morvane_brain_memory_search", {"query": "walrus", "limit": 100})
    if "results" not in out:
        return "error: " + json.dumps(out)[:80]
    return sorted(r["memory_id"] for r in out["results"])


def sqlite_ids(db):
    sql = ("SELECT m.memory_id FROM memories_fts JOIN memories m ON m.memory_id = memories_fts.memory_id "
           "WHERE m.invalidated_at IS NULL AND m.superseded_by IS NULL AND memories_fts MATCH 'walrus*' "
           "ORDER BY bm25(memories_fts) LIMIT 100;")
    r = subprocess.run(["sqlite3", "-batch", "-init", "/dev/null", "-cmd", ".timeout 5000", db, sql],
                       capture_output=True, text=True)
    if r.returncode != 0:
        return "error: " + (r.stderr.strip() or r.stdout.strip())[:80]
    return sorted(line for line in r.stdout.splitlines() if line)


def trial(binary, n):
    work = tempfile.mkdtemp(prefix="copy-during-checkpoint-")
    port = free_port()
    env = dict(os.environ, HOME=work, MORVANE_MCP_ENABLE_WRITE_TOOLS="1", MORVANE_USER_BRAIN="0",
               MORVANE_BRAIN_EMBEDDER="none", MORVANE_BRAIN_AMBIENT="off", HF_ENDPOINT="http://127.0.0.1:9")
    server = subprocess.Popen([binary, "serve", "--addr", f"127.0.0.1:{port}", "--data", f"{work}/data",
                               "--token", TOKEN, "--rate-limit", "0"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        repo = "r"
        for i in range(SEED):
            call(port, repo, "morvane_brain_memory_add",
                 {"scope": "project", "kind": "fact", "text": f"walrus seed {i} " + "tusk " * (i % 40)})
        db = f"{work}/data/{repo}/.morvane/brain.db"
        copy = f"{work}/copy.db"
        subprocess.run(["sqlite3", db, f".backup {copy}"], check=True)
        subprocess.run(["sqlite3", copy, "DELETE FROM memories; DELETE FROM memories_fts; "
                        "PRAGMA wal_checkpoint(TRUNCATE);"], check=True, stdout=subprocess.DEVNULL)
        for _ in range(20):  # warm: the cache builds its index
            server_ids(port, repo)
            time.sleep(0.01)
        stop = threading.Event()

        def client(k):
            i = 0
            while not stop.is_set():
                call(port, repo, "morvane_brain_memory_add",
                     {"scope": "project", "kind": "fact", "text": f"walrus client {k} {i} " + "stripes " * 30})
                i += 1

        clients = [threading.Thread(target=client, args=(k,)) for k in range(3)]
        for c in clients:
            c.start()
        time.sleep(random.uniform(0.3, 1.5))
        subprocess.run(["dd", f"if={copy}", f"of={db}", "conv=notrunc", "status=none"], check=True)
        copied = time.monotonic()
        stop.set()
        for c in clients:
            c.join()
        stale, last_stale = 0, None
        while time.monotonic() - copied < 3.0:
            got, want = server_ids(port, repo), sqlite_ids(db)
            at = time.monotonic() - copied
            both_fail = isinstance(got, str) and isinstance(want, str)
            if got != want and not both_fail and at >= 0.5:
                stale += 1
                last_stale = (at, got if isinstance(got, str) else f"{len(got)} rows",
                              want if isinstance(want, str) else f"{len(want)} rows")
            time.sleep(0.25)
        keep = os.environ.get("KEEP_STALE_DIR")
        if stale and keep:
            os.makedirs(keep, exist_ok=True)
            for suffix in ("", "-wal", "-shm"):
                if os.path.exists(db + suffix):
                    shutil.copy(db + suffix, os.path.join(keep, f"trial{n}.db{suffix}"))
        return stale, last_stale
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    build = sys.argv[1]
    trials = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    binary = os.path.join(build, "morvane-remote")
    stale_trials = 0
    for n in range(trials):
        stale, last = trial(binary, n)
        if stale:
            stale_trials += 1
            print(f"trial {n}: stale in {stale} rounds, last at {last[0]:.2f} s: server {last[1]}, SQLite {last[2]}")
        else:
            print(f"trial {n}: no stale answer")
    print(f"{stale_trials} of {trials} trials answered rows SQLite does not give 0.5 s or more after the copy")


if __name__ == "__main__":
    main()
