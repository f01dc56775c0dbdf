#!/usr/bin/env python3
"""Both ends of one TCP connection for a close-order case, kernel sockets.

  close_orders.py server CASE ADDR PORT   (serves one connection, then exits)
  close_orders.py client CASE ADDR PORT

Each side prints one JSON object: the monotonic times of what it did
("sent_fin", "reset") and of what it saw ("eof", "reset_seen"), the bytes it
read, and "error" when the case went wrong. CLOCK_MONOTONIC is the same in
every namespace, so the caller compares one side's times with the other's.

Cases:
  server-first  the server sends 1 MiB and closes at once (data in flight)
  client-first  the client sends a request and half-closes; the server reads
                to the end, then answers 1 MiB and closes
  both          each side sends 64 KiB and half-closes at the same moment
  server-reset  the server answers a little, then resets
  client-reset  the client sends a little, then resets
"""
import json
import socket
import struct
import sys
import time

BIG = 1 << 20
SMALL = 64 << 10


def now():
    return time.monotonic()


def reset(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def drain(s, out, deadline=20.0):
    """Reads to the end; records the bytes and how the stream ended."""
    s.settimeout(deadline)
    n = 0
    try:
        while True:
            b = s.recv(65536)
            if not b:
                out["eof"] = now()
                break
            n += len(b)
    except ConnectionResetError:
        out["reset_seen"] = now()
    except socket.timeout:
        out["error"] = "no end of stream within %.0f s" % deadline
    out["read"] = out.get("read", 0) + n


def read_exactly(s, n):
    got = 0
    s.settimeout(20.0)
    while got < n:
        b = s.recv(min(65536, n - got))
        if not b:
            raise EOFError("stream ended after %d of %d bytes" % (got, n))
        got += len(b)


def server(case, addr, port):
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((addr, port))
    ls.listen(1)
    print("listening", flush=True, file=sys.stderr)
    ls.settimeout(30.0)
    s, _ = ls.accept()
    out = {}
    try:
        read_exactly(s, 5)  # every client starts with "hello"
        if case == "server-first":
            s.sendall(b"s" * BIG)
            out["sent_fin"] = now()
            s.shutdown(socket.SHUT_WR)
            drain(s, out)
        elif case == "client-first":
            drain(s, out)
            s.sendall(b"s" * BIG)
            out["sent_fin"] = now()
            s.shutdown(socket.SHUT_WR)
        elif case == "both":
            s.sendall(b"s" * SMALL)
            out["sent_fin"] = now()
            s.shutdown(socket.SHUT_WR)
            drain(s, out)
        elif case == "server-reset":
            s.sendall(b"s" * 1000)
            time.sleep(0.3)
            out["reset"] = now()
            reset(s)
            s = None
        elif case == "client-reset":
            drain(s, out)
    except (OSError, EOFError) as e:
        out["error"] = repr(e)
    if s is not None:
        s.close()
    print(json.dumps(out), flush=True)


def client(case, addr, port):
    out = {}
    s = socket.create_connection((addr, port), timeout=10)
    try:
        s.sendall(b"hello")
        if case == "server-first":
            drain(s, out)
        elif case == "client-first":
            s.sendall(b"c" * SMALL)
            out["sent_fin"] = now()
            s.shutdown(socket.SHUT_WR)
            drain(s, out)
        elif case == "both":
            s.sendall(b"c" * SMALL)
            out["sent_fin"] = now()
            s.shutdown(socket.SHUT_WR)
            drain(s, out)
        elif case == "server-reset":
            drain(s, out)
        elif case == "client-reset":
            s.sendall(b"c" * 1000)
            time.sleep(0.3)
            out["reset"] = now()
            reset(s)
            s = None
    except OSError as e:
        out["error"] = repr(e)
    if s is not None:
        s.close()
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    role, case, addr, port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    (server if role == "server" else client)(case, addr, port)
