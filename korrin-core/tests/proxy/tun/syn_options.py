"""Sends crafted SYNs straight onto a TUN interface and prints the options of
each SYN-ACK the stack answers with, one line per case:

    NAME KIND[:VALUE] ... win=WINDOW

(an option without a value prints its kind alone), or "NAME none" when no
answer came. The answers go to addresses the namespace does not own, so its
kernel drops them quietly instead of resetting the stack's half-open ends.

usage: syn_options.py IFNAME
"""
import struct
import sys

from scapy.all import IP, TCP, IPv6, AsyncSniffer, Raw, conf, sendp

conf.verb = 0
iface = sys.argv[1]

# Raw option bytes, so that malformed layouts reach the stack as written.
cases = [
    ("none", 4, b""),
    ("all", 4, b"\x02\x04\x03\xe8" + b"\x01\x03\x03\x09" + b"\x04\x02" + b"\x08\x0a" + bytes(8)),
    ("tiny_mss", 4, b"\x02\x04\x00\x1e"),
    ("scale_20", 4, b"\x03\x03\x14\x04\x02\x00"),
    ("eol_first", 4, b"\x00\x04\x02\x00"),
    ("length_one", 4, b"\x1e\x01\x04\x02"),
    ("overlong", 4, b"\x04\x02\x1e\x28\x01\x01"),
    ("unknown_skipped", 4, b"\x1e\x04\xaa\xbb\x03\x03\x07\x00"),
    ("sack_odd_length", 4, b"\x04\x03\x00\x00"),
    ("truncated_tail", 4, b"\x04\x02\x02\x04\x05"),
    ("scale_bad_length", 4, b"\x03\x04\x07\x00"),
    ("v6_all", 6, b"\x02\x04\x03\xe8" + b"\x01\x03\x03\x09" + b"\x04\x02"),
]


def options(tcp_bytes):
    off = (tcp_bytes[12] >> 4) * 4
    raw = tcp_bytes[20:off]
    out, i = [], 0
    while i < len(raw):
        k = raw[i]
        if k in (0, 1):
            out.append(str(k))
            i += 1
            continue
        n = raw[i + 1]
        body = raw[i + 2:i + n]
        if k == 2:
            out.append("2:%d" % struct.unpack("!H", body)[0])
        elif k == 3:
            out.append("3:%d" % body[0])
        else:
            out.append(str(k))
        i += n
    return out


def answer(pkt, sport):
    b = bytes(pkt)
    if not b:
        return None
    if b[0] >> 4 == 4:
        ihl, proto = (b[0] & 15) * 4, b[9]
    elif b[0] >> 4 == 6:
        ihl, proto = 40, b[6]
    else:
        return None
    t = b[ihl:]
    if proto != 6 or len(t) < 20 or struct.unpack("!H", t[2:4])[0] != sport:
        return None
    if t[13] & 0x12 != 0x12:
        return None
    return t


for n, (name, family, opts) in enumerate(cases):
    sport = 41000 + n
    pad = opts + b"\x00" * (-len(opts) % 4)
    tcp = TCP(sport=sport, dport=80, flags="S", seq=1000, window=29200, options=[])
    tcp.dataofs = 5 + len(pad) // 4
    if family == 4:
        pkt = IP(src="169.254.20.2", dst="198.51.100.7") / tcp / Raw(pad)
    else:
        pkt = IPv6(src="fd77::2:2", dst="fd77::7") / tcp / Raw(pad)
    got = []
    sn = AsyncSniffer(iface=iface, store=False, prn=lambda p: got.append(answer(p, sport)) if answer(p, sport) else None)
    sn.start()
    sn.join(0.2)
    sendp(Raw(bytes(pkt)), iface=iface)
    for _ in range(40):
        if got:
            break
        sn.join(0.05)
    sn.stop()
    if not got:
        print(name, "none")
    else:
        t = got[0]
        print(name, " ".join(options(t)), "win=%d" % struct.unpack("!H", t[14:16])[0])
    sys.stdout.flush()
