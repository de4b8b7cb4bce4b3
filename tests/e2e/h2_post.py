#!/usr/bin/python3
# Sends one HTTP/2 request with python-h2 (Debian's python3-h2) the way an
# ordinary client does: the body goes out as fast as flow control allows
# while replies are read, and a reply that arrives before the body is all
# sent is kept. Prints the reply's status and body length, or "no reply".
#
# usage: h2_post.py URL METHOD BODY_BYTES [AUTHORIZATION] [DECLARED_LENGTH]
# URL is http://127.0.0.1:PORT/path (prior knowledge) or https://... (ALPN h2,
# the certificate is not checked).
import socket
import ssl
import sys
import urllib.parse

import h2.config
import h2.connection
import h2.events
import h2.exceptions


def main():
    url = urllib.parse.urlsplit(sys.argv[1])
    method = sys.argv[2]
    body = b" " * int(sys.argv[3])
    authorization = sys.argv[4] if len(sys.argv) > 4 else ""
    declared = int(sys.argv[5]) if len(sys.argv) > 5 else len(body)

    sock = socket.create_connection((url.hostname, url.port), timeout=30)
    if url.scheme == "https":
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["h2"])
        sock = ctx.wrap_socket(sock, server_hostname=url.hostname)

    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    headers = [(":method", method), (":scheme", url.scheme), (":authority", url.netloc), (":path", url.path),
               ("content-length", str(declared))]
    if authorization:
        headers.append(("authorization", authorization))
    stream = conn.get_next_available_stream_id()
    conn.send_headers(stream, headers, end_stream=not body)
    sock.sendall(conn.data_to_send())

    status = None
    received = 0
    sent = 0
    sending = bool(body)
    finished = False
    while not finished:
        while sending:
            room = min(conn.local_flow_control_window(stream), conn.max_outbound_frame_size, len(body) - sent)
            if room <= 0:
                break
            try:
                conn.send_data(stream, body[sent:sent + room], end_stream=sent + room == len(body))
            except h2.exceptions.StreamClosedError:
                sending = False
                break
            sent += room
            sending = sent < len(body)
        sock.sendall(conn.data_to_send())
        data = sock.recv(65536)
        if not data:
            break
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.ResponseReceived):
                status = dict(event.headers).get(b":status", b"?").decode()
            elif isinstance(event, h2.events.DataReceived):
                received += len(event.data)
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset, h2.events.ConnectionTerminated)):
                finished = True
        sock.sendall(conn.data_to_send())
    print(f"{status} {received}" if status else "no reply")


if __name__ == "__main__":
    main()
