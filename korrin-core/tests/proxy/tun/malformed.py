"""Writes malformed packets straight onto a TUN interface (a packet socket
sends them as they are, past the kernel's own IP output), so that the stack
reading the other end sees exactly these bytes.

usage: malformed.py IFNAME
"""
import sys

from scapy.all import ICMP, IP, UDP, IPv6, Raw, conf, sendp

conf.verb = 0
iface = sys.argv[1]
src, dst = "169.254.10.2", "198.51.100.9"


def raw(pkt):
    return bytes(pkt)


packets = [
    # Bad checksums.
    raw(IP(src=src, dst=dst, chksum=0x1234) / UDP(sport=4000, dport=4001) / Raw(b"x")),
    raw(IP(src=src, dst=dst) / UDP(sport=4000, dport=4001, chksum=0x1234) / Raw(b"x")),
    raw(IP(src=src, dst=dst) / ICMP(type=8, chksum=0x1234) / Raw(b"ping")),
    # Bad lengths.
    raw(IP(src=src, dst=dst, len=200) / UDP(sport=4000, dport=4001) / Raw(b"short")),
    raw(IP(src=src, dst=dst, len=12) / UDP(sport=4000, dport=4001)),
    raw(IP(src=src, dst=dst, ihl=4) / UDP(sport=4000, dport=4001)),
    raw(IP(src=src, dst=dst, ihl=15, len=40) / UDP(sport=4000, dport=4001) / Raw(b"1234")),
    raw(IP(src=src, dst=dst) / UDP(sport=4000, dport=4001, len=100) / Raw(b"x")),
    bytes([0x55]) + bytes(39),
    raw(IPv6(src="fd77::1", dst="fd77::99", nh=0) / Raw(b"\x11\x05" + bytes(6))),
    # Overlapping fragments: the second overlaps the first, the datagram is
    # abandoned and its last fragment alone completes nothing.
    raw(IP(src=src, dst=dst, id=77, flags="MF", frag=0, proto=17) / Raw(b"A" * 16)),
    raw(IP(src=src, dst=dst, id=77, flags="MF", frag=1, proto=17) / Raw(b"B" * 16)),
    raw(IP(src=src, dst=dst, id=77, frag=3, proto=17) / Raw(b"C" * 8)),
    # A tiny non-last fragment (not a multiple of 8), one beyond 65535 bytes.
    raw(IP(src=src, dst=dst, id=78, flags="MF", frag=0, proto=17) / Raw(b"D" * 12)),
    raw(IP(src=src, dst=dst, id=79, frag=8189, proto=17) / Raw(b"E" * 8)),
    # A protocol nobody handles.
    raw(IP(src=src, dst=dst, proto=47) / Raw(b"gre!")),
]

for p in packets:
    sendp(Raw(p), iface=iface)
