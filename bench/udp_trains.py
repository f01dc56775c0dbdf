#!/usr/bin/env python3
"""UDP with the kernel's segmentation offload, which iperf3 (3.12) lacks.

  udp_trains.py send HOST PORT SECS [SEGMENT [COUNT]]
      sends trains of COUNT datagrams of SEGMENT bytes (default 1400 x 40)
      in one send each (UDP_SEGMENT) for SECS seconds
  udp_trains.py recv HOST PORT SECS
      counts what arrives from the first datagram on for SECS seconds, then
      prints the goodput in Mbit/s and the datagrams received
"""
import socket
import sys
import time

UDP_SEGMENT = 103


def send(host, port, secs, segment=1400, count=40):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.connect((host, port))
    s.setsockopt(socket.SOL_UDP, UDP_SEGMENT, segment)
    train = bytes(segment * count)
    end = time.monotonic() + secs
    while time.monotonic() < end:
        try:
            s.send(train)
        except (BlockingIOError, ConnectionRefusedError, OSError):
            pass


def recv(host, port, secs):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.bind((host, port))
    s.settimeout(secs + 10)
    buf = bytearray(65536)
    got = datagrams = 0
    start = last = time.monotonic()
    try:
        got = s.recv_into(buf)
        datagrams = 1
        start = last = time.monotonic()
        s.settimeout(1)
        while last - start < secs:
            got += s.recv_into(buf)
            datagrams += 1
            last = time.monotonic()
    except socket.timeout:
        pass  # the sender stopped early
    took = max(last - start, 1e-6)
    print("%.0f %d" % (got * 8 / took / 1e6, datagrams))


if __name__ == "__main__":
    mode, host, port, secs = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    if mode == "send":
        send(host, port, secs, *[int(a) for a in sys.argv[5:7]])
    else:
        recv(host, port, secs)
