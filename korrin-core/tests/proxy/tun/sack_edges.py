"""Plays the application's side of one connection on a TUN interface, with
SACK blocks the stack must weigh: the stack sends 8000 bytes; the first
acknowledgement reports the second 1000 bytes missing, together with blocks
that lie beyond what was sent, reversed, empty, and below the cumulative
acknowledgement. Prints the offsets (from the first data byte) and lengths
of what the stack sent again before everything was acknowledged, one
"resent OFFSET LENGTH" line each, then "done" or "stuck".

usage: sack_edges.py IFNAME
"""
import struct
import sys
import time

from scapy.all import IP, TCP, AsyncSniffer, Raw, conf, sendp

conf.verb = 0
iface = sys.argv[1]
me, far, sport, dport = "169.254.30.2", "198.51.100.8", 42500, 80
seen = []


def keep(p):
    b = bytes(p)
    if not b or b[0] >> 4 != 4 or b[9] != 6:
        return
    t = b[(b[0] & 15) * 4:]
    if struct.unpack("!H", t[2:4])[0] == sport:
        seen.append(t)


def send(flags, seq, ack, options=b""):
    pad = options + b"\x00" * (-len(options) % 4)
    tcp = TCP(sport=sport, dport=dport, flags=flags, seq=seq, ack=ack, window=65535, options=[])
    tcp.dataofs = 5 + len(pad) // 4
    sendp(Raw(bytes(IP(src=me, dst=far) / tcp / Raw(pad))), iface=iface)


def wait(cond, secs=5.0):
    end = time.time() + secs
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.01)
    return False


def seq(t):
    return struct.unpack("!I", t[4:8])[0]


def payload(t):
    return len(t) - (t[12] >> 4) * 4


def sack(*blocks):
    body = b"".join(struct.pack("!II", a & 0xFFFFFFFF, b & 0xFFFFFFFF) for a, b in blocks)
    return b"\x01\x01\x05" + bytes([2 + len(body)]) + body


sn = AsyncSniffer(iface=iface, store=False, prn=keep)
sn.start()
time.sleep(0.2)
send("S", 5000, 0, b"\x02\x04\x03\xe8\x04\x02")  # MSS 1000, SACK-permitted
if not wait(lambda: any(t[13] & 0x12 == 0x12 for t in seen)):
    print("stuck no syn-ack")
    sys.exit(0)
synack = next(t for t in seen if t[13] & 0x12 == 0x12)
base = seq(synack) + 1
send("A", 5001, base)
if not wait(lambda: sum(payload(t) for t in seen) >= 8000):
    print("stuck data", sum(payload(t) for t in seen))
    sys.exit(0)
first = len(seen)
# The second 1000 bytes went missing; the rest arrived. Around the one true
# block: beyond what was sent, reversed, empty, and below the acknowledgement.
send("A", 5001, base + 1000,
     sack((base + 2000, base + 8000), (base + 9000, base + 12000), (base + 7000, base + 6000), (base + 500, base + 500)))
send("A", 5001, base + 1000, sack((base + 100, base + 900)))
if not wait(lambda: any(payload(t) > 0 for t in seen[first:]), 3.0):
    print("stuck no resend")
    sys.exit(0)
time.sleep(0.3)
for t in seen[first:]:
    if payload(t) > 0:
        print("resent", (seq(t) - base) & 0xFFFFFFFF, payload(t))
send("A", 5001, base + 8000)
send("FA", 5001, base + 8000)
print("done")
sn.stop()
