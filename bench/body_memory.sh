#!/usr/bin/env bash
# Resident memory of the real server while clients pin request bodies, each
# shape on a fresh server (so one shape's freed heap does not hide another's):
#   h1-no-token   200 HTTP/1.1 connections, each declaring a 2 MiB body and
#                 sending 2 MiB - 1 bytes of it, without a token;
#   h1-token      the same with a valid token;
#   h2-no-token   2 HTTP/2 connections x 100 streams, each stream the same
#                 body (flow control honoured), without a token;
#   h2-token      the same with a valid token;
#   h2-keepalive  1 HTTP/2 connection, 100 streams with a token, each sent
#                 2 MiB - 1 bytes, then kept alive with an empty DATA frame on
#                 every stream each second; measured once the bodies are in
#                 and again after the body limit (60 s) has passed;
#   h2-refs       100 HTTP/2 connections without a token, each with 100
#                 streams answered 401 on their header and left open (their
#                 bodies dropped), every header list 1,800 fields of one
#                 byte each (references to one HPACK table entry, 61 KiB as
#                 the header limit counts them): about 19 MB sent;
#   no-token      400 HTTP/2 connections shaped as h2-refs, each also keeping
#                 a header list of the same kind under way (a HEADERS frame
#                 without END_HEADERS): past the bound on connections without
#                 a request with a token (256) the rest are turned away;
#   no-token-tls  the same over TLS (ALPN h2).
# Prints per shape the resident memory idle and at its peak while the bodies
# are held (sampled every 50 ms), the growth, and how the requests were
# answered; the goal is growth within the body budget (64 MiB) plus a few MB,
# and for the last three, what clients without a token can make the server
# hold: within the README's bound for such connections (256 x 400 KiB).
# Usage: bench/body_memory.sh [build-dir]. Builds nothing. Knob:
# BODY_MEMORY_KEEPALIVE_SECONDS (default 65) for the last shape's wait.
set -euo pipefail
build="${1:-build}"
bin="$build/morvane-remote"
if [ ! -x "$bin" ]; then echo "skipped: needs $bin"; exit 0; fi
if ! command -v python3 >/dev/null; then echo "skipped: needs python3"; exit 0; fi
keepalive="${BODY_MEMORY_KEEPALIVE_SECONDS:-65}"

dir="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-13s %10s %10s %10s  %s\n' shape "idle MB" "peak MB" "growth MB" answers
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$dir/key.pem" \
  -out "$dir/cert.pem" -days 1 -subj /CN=localhost >/dev/null 2>&1
shapes="${BODY_MEMORY_SHAPES:-h1-no-token h1-token h2-no-token h2-token h2-keepalive h2-refs no-token no-token-tls}"
for shape in $shapes; do
  port="$(free_port)"
  rm -rf "$dir/data"
  tls=()
  if [ "$shape" = no-token-tls ]; then tls=(--tls-cert "$dir/cert.pem" --tls-key "$dir/key.pem"); fi
  MORVANE_BRAIN_EMBEDDER=off HOME="$dir" "$bin" serve --addr "127.0.0.1:$port" --data "$dir/data" \
    --token bench-token --rate-limit 0 --reranker off "${tls[@]}" >"$dir/server.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 100); do
    if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$port)).close()" 2>/dev/null; then break; fi
    sleep 0.1
  done
  python3 - "$shape" "$port" "$pid" "$keepalive" <<'EOF'
import select, socket, ssl, struct, sys, threading, time

shape, port, pid, keepalive = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
DECLARED = 2 * 1024 * 1024
SENT = DECLARED - 1
TOKEN = "bench-token"

def rss_mb():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0

peak = [0.0]
sampling = [True]
def sampler():
    while sampling[0]:
        peak[0] = max(peak[0], rss_mb())
        time.sleep(0.05)

def h1(token):
    socks, answers = [], {}
    head = f"POST /mcp/bench HTTP/1.1\r\nhost: x\r\ncontent-length: {DECLARED}\r\n"
    if token:
        head += f"authorization: Bearer {TOKEN}\r\n"
    head = (head + "\r\n").encode()
    for _ in range(200):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(head)
        socks.append(s)
    chunk = b" " * 65536
    left = {s: SENT for s in socks}
    while left:
        _, writable, _ = select.select([], list(left), [], 5)
        if not writable:
            break  # the rest are not read: their room was refused or is full
        for s in writable:
            try:
                n = s.send(chunk[: min(len(chunk), left[s])])
                left[s] -= n
                if left[s] == 0:
                    del left[s]
            except OSError:
                del left[s]
    time.sleep(1)
    for s in socks:
        s.setblocking(False)
        try:
            data = s.recv(200)
            status = data.split(b" ")[1].decode() if data.startswith(b"HTTP/1.1 ") else "closed"
        except BlockingIOError:
            status = "pending"
        except OSError:
            status = "reset"
        answers[status] = answers.get(status, 0) + 1
    return socks, answers

def frame(t, flags, sid, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([t, flags]) + struct.pack(">I", sid) + payload

def literal(name, value):
    def n(v):
        assert len(v) < 127
        return bytes([len(v)]) + v
    return b"\x00" + n(name.encode()) + n(value.encode())

class H2:
    def __init__(self):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0))
        self.buf = b""
        self.conn_window = 65535
        self.windows = {}
        self.initial = 65535
        self.reset = {}
        self.answered = set()
        self.closed = False

    def pump(self, timeout):
        r, _, _ = select.select([self.s], [], [], timeout)
        if not r:
            return
        try:
            data = self.s.recv(1 << 16)
        except OSError:
            data = b""
        if not data:
            self.closed = True
            return
        self.buf += data
        while len(self.buf) >= 9:
            n = int.from_bytes(self.buf[:3], "big")
            if len(self.buf) < 9 + n:
                break
            t, flags, sid = self.buf[3], self.buf[4], int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF
            p = self.buf[9 : 9 + n]
            self.buf = self.buf[9 + n :]
            if t == 4 and not flags & 1:
                for i in range(0, len(p), 6):
                    if int.from_bytes(p[i : i + 2], "big") == 4:
                        self.initial = int.from_bytes(p[i + 2 : i + 6], "big")
                self.s.sendall(frame(4, 1, 0))
            elif t == 8:
                inc = int.from_bytes(p[:4], "big") & 0x7FFFFFFF
                if sid == 0:
                    self.conn_window += inc
                elif sid in self.windows:
                    self.windows[sid] += inc
            elif t == 1:
                self.answered.add(sid)
            elif t == 3:
                self.reset[sid] = int.from_bytes(p[:4], "big")
            elif t == 7:
                self.closed = True

    def open_streams(self, count, token, first=1):
        ids = []
        for i in range(count):
            sid = first + 2 * i
            block = literal(":method", "POST") + literal(":scheme", "http") + literal(":authority", "x")
            block += literal(":path", "/mcp/bench") + literal("content-length", str(DECLARED))
            if token:
                block += literal("authorization", "Bearer " + TOKEN)
            self.s.sendall(frame(1, 4, sid, block))
            self.windows[sid] = self.initial
            ids.append(sid)
        return ids

    def send_bodies(self, ids):
        left = {sid: SENT for sid in ids}
        idle_since = time.time()
        while left and not self.closed:
            progressed = False
            for sid in list(left):
                if sid in self.reset:
                    del left[sid]
                    continue
                n = min(16384, left[sid], self.windows[sid], self.conn_window)
                if n <= 0:
                    continue
                self.s.sendall(frame(0, 0, sid, b" " * n))
                self.windows[sid] -= n
                self.conn_window -= n
                left[sid] -= n
                progressed = True
                if left[sid] == 0:
                    del left[sid]
            self.pump(0 if progressed else 0.5)
            if progressed:
                idle_since = time.time()
            elif time.time() - idle_since > 5:
                break  # no window granted for 5 s: the rest is not read

def h2(token, connections):
    conns = [H2() for _ in range(connections)]
    for c in conns:
        c.pump(1)
    for c in conns:
        c.ids = c.open_streams(100, token)
    threads = [threading.Thread(target=c.send_bodies, args=(c.ids,)) for c in conns]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for c in conns:
        c.pump(0.5)
    answers = {}
    for c in conns:
        for sid in c.ids:
            key = "reset" if sid in c.reset else "answered" if sid in c.answered else "held"
            answers[key] = answers.get(key, 0) + 1
    return conns, answers

def referenced_block(sid, first):
    # One HPACK dynamic-table entry (added by the first block), then 1,800
    # fields that each refer to it in one byte: 34 bytes apiece as the header
    # limit counts them.
    block = literal(":method", "POST") + literal(":scheme", "http") + literal(":authority", "x")
    block += literal(":path", "/mcp/bench") + literal("content-length", str(DECLARED))
    if first:
        block += b"\x40\x01a\x01b"
    return block + bytes([0x80 | 62]) * 1800

def no_token_conns(count, under_way, tls):
    socks = []
    ctx = None
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["h2"])
    for _ in range(count):
        try:
            s = socket.create_connection(("127.0.0.1", port))
            if ctx:
                s = ctx.wrap_socket(s)
            out = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0)
            for i in range(100):
                out += frame(1, 4, 1 + 2 * i, referenced_block(1 + 2 * i, i == 0))
            s.sendall(out)
            socks.append(s)
        except OSError:
            pass
    # The server decodes every header list before it answers: read until
    # nothing has arrived for 2 s, then count the connections still open
    # with no GOAWAY among the frames they got.
    data = {s: b"" for s in socks}
    ended = set()
    quiet_since = time.time()
    while time.time() - quiet_since < 2:
        live = [s for s in socks if s not in ended]
        readable, _, _ = select.select(live, [], [], 0.2) if live else ([], [], [])
        for s in readable:
            try:
                chunk = s.recv(1 << 16)
            except (ssl.SSLWantReadError, BlockingIOError):
                continue
            except OSError:
                chunk = b""
            if not chunk:
                ended.add(s)
            data[s] += chunk
            quiet_since = time.time()
    kept = []
    for s in socks:
        open_, at, d = s not in ended, 0, data[s]
        while open_ and at + 9 <= len(d):
            if d[at + 3] == 7:
                open_ = False
            at += 9 + int.from_bytes(d[at : at + 3], "big")
        if open_:
            kept.append(s)
    # Then each connection kept also has a header list of the same kind
    # under way (HEADERS without END_HEADERS), within the header limit's 10 s.
    if under_way:
        for s in kept:
            try:
                s.sendall(frame(1, 0, 201, referenced_block(201, False)))
            except OSError:
                pass
        time.sleep(2)
    return socks, {"connections kept": len(kept), "closed or turned away": count - len(kept)}

idle = rss_mb()
threading.Thread(target=sampler, daemon=True).start()
if shape == "h1-no-token":
    held, answers = h1(False)
elif shape == "h1-token":
    held, answers = h1(True)
elif shape == "h2-no-token":
    held, answers = h2(False, 2)
elif shape == "h2-token":
    held, answers = h2(True, 2)
elif shape == "h2-refs":
    held, answers = no_token_conns(100, False, False)
elif shape == "no-token":
    held, answers = no_token_conns(400, True, False)
elif shape == "no-token-tls":
    held, answers = no_token_conns(400, True, True)
else:
    held, answers = h2(True, 1)
    c = held[0]
    in_peak = peak[0]
    end = time.time() + keepalive
    while time.time() < end and not c.closed:
        for sid in c.ids:
            if sid not in c.reset:
                c.s.sendall(frame(0, 0, sid))
        c.pump(1)
    answers = {"reset by the body limit": sum(1 for sid in c.ids if sid in c.reset)}
    answers["rss after MB"] = round(rss_mb(), 1)
time.sleep(0.5)
sampling[0] = False
growth = peak[0] - idle
summary = ", ".join(f"{k}: {v}" for k, v in sorted(answers.items()))
print(f"{shape:<13} {idle:10.1f} {peak[0]:10.1f} {growth:10.1f}  {summary}")
EOF
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
done
echo "body budget: 64 MiB (README); goal: growth within it plus a few MB"
echo "connections without a request with a token: 256 at most (README), goal: growth within 256 x 400 KiB (100 MiB)"
