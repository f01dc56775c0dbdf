#!/usr/bin/env python3
"""Opens idle TCP flows to an HTTP origin and holds them; then, on request,
asks for a page on each flow still open and counts the answers.

  hold_flows.py ADDR COUNT STATE_DIR

Writes STATE_DIR/opened ("OPENED REFUSED") once every connect has ended.
Then waits for STATE_DIR/ask, sends one request on each open flow, and
writes STATE_DIR/answered ("ANSWERED RESET UNANSWERED"). Holds the flows
until STATE_DIR/stop exists (or 600 s pass), then closes them all.
"""
import os
import resource
import selectors
import socket
import sys
import time

addr, count, state = sys.argv[1], int(sys.argv[2]), sys.argv[3]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
MARK = b"Hello from the origin"


def put(name, text):
    tmp = os.path.join(state, name + ".tmp")
    with open(tmp, "w") as f:
        f.write(text + "\n")
    os.rename(tmp, os.path.join(state, name))


def wait_for(name, limit):
    end = time.monotonic() + limit
    while not os.path.exists(os.path.join(state, name)) and time.monotonic() < end:
        time.sleep(0.05)


socks, refused = [], 0
for i in range(count):
    s = socket.socket()
    s.settimeout(10)
    try:
        s.connect((addr, 80))
        s.setblocking(False)
        socks.append(s)
    except OSError:
        refused += 1
        s.close()
put("opened", "%d %d" % (len(socks), refused))

wait_for("ask", 600)
sel = selectors.DefaultSelector()
got, answered, reset = {}, 0, 0
for s in socks:
    try:
        s.send(b"GET /index.html HTTP/1.1\r\nHost: www.demo.test\r\n\r\n")
        sel.register(s, selectors.EVENT_READ)
        got[s] = b""
    except OSError:
        reset += 1
end = time.monotonic() + 60
while sel.get_map() and time.monotonic() < end:
    for key, _ in sel.select(timeout=0.5):
        s = key.fileobj
        try:
            b = s.recv(65536)
        except BlockingIOError:
            continue
        except OSError:
            b = None
        if b:
            got[s] += b
            if MARK not in got[s]:
                continue
            answered += 1
        else:
            reset += 1  # reset or closed without the page
        sel.unregister(s)
put("answered", "%d %d %d" % (answered, reset, len(sel.get_map())))

wait_for("stop", 600)
for s in socks:
    s.close()
