#!/usr/bin/env python3
"""Writes ipaddress_table.inc: texts parsed by Python's ipaddress module, as
the reference that address_table_test.cc checks ParseAddress against.

Run from this folder after changing the cases; the output is checked in and the
tests never run Python:  python3 gen_ipaddress_table.py > ipaddress_table.inc
Standard library only; the seed is fixed so that the table is reproducible.
"""
import ipaddress
import random

rng = random.Random(20240611)
EDGE_OCTETS = [0, 1, 9, 10, 99, 100, 127, 199, 200, 249, 250, 254, 255]
SPACES = [" ", "\t", "  ", "\n", "\r\n"]


def octet():
    return rng.choice(EDGE_OCTETS) if rng.random() < 0.4 else rng.randrange(256)


def dotted(octets):
    return ".".join(str(o) for o in octets)


def hextet():
    r = rng.random()
    if r < 0.4:
        return 0
    if r < 0.6:
        return rng.randrange(1, 16)
    return rng.randrange(0x10000)


def hextets_text(words, pad):
    out = []
    for w in words:
        h = "%x" % w
        if pad == "full":
            h = "%04x" % w
        elif pad == "some" and rng.random() < 0.5:
            h = h.rjust(rng.randrange(len(h), 5), "0")
        out.append(h)
    return out


def random_case(s):
    return "".join(c.upper() if rng.random() < 0.5 else c for c in s)


def ipv6_input(words):
    """One of several valid spellings of the 8 words."""
    form = rng.randrange(6)
    if form == 0:
        return str(ipaddress.IPv6Address(words_to_int(words)))
    if form == 1:
        return ipaddress.IPv6Address(words_to_int(words)).exploded
    if form == 2:
        return random_case(str(ipaddress.IPv6Address(words_to_int(words))))
    if form == 3:
        return ":".join(hextets_text(words, "some"))
    if form == 4:
        # Compress some run of zeros (not always the longest one).
        runs = [(i, j) for i in range(8) for j in range(i + 1, 9) if all(w == 0 for w in words[i:j])]
        if not runs:
            return ":".join(hextets_text(words, "none"))
        i, j = rng.choice(runs)
        return ":".join(hextets_text(words[:i], "none")) + "::" + ":".join(hextets_text(words[j:], "none"))
    # Dotted tail.
    tail = dotted([words[6] >> 8, words[6] & 0xFF, words[7] >> 8, words[7] & 0xFF])
    return ":".join(hextets_text(words[:6], "none")) + ":" + tail


def words_to_int(words):
    v = 0
    for w in words:
        v = v << 16 | w
    return v


def decorate(text):
    r = rng.random()
    if r < 0.1:
        return "[" + text + "]"
    if r < 0.2:
        return rng.choice(SPACES) + text + rng.choice(SPACES)
    return text


def cases():
    for _ in range(90):
        yield decorate(dotted([octet() for _ in range(4)]))
    for _ in range(120):
        words = [hextet() for _ in range(8)]
        if words[:5] == [0] * 5 and words[5] == 0xFFFF:
            continue
        yield decorate(ipv6_input(words))
    for _ in range(40):
        o = [octet() for _ in range(4)]
        w = [0, 0, 0, 0, 0, 0xFFFF, o[0] << 8 | o[1], o[2] << 8 | o[3]]
        yield decorate(rng.choice([
            "::ffff:" + dotted(o),
            "::FFFF:" + dotted(o),
            "0:0:0:0:0:ffff:" + dotted(o),
            ipv6_input(w),
        ]))
    # First 96 bits zero: RFC 5952 prints these in hex, glibc with a dotted tail.
    for _ in range(20):
        o = [octet() for _ in range(4)]
        yield rng.choice(["::" + dotted(o), "::%x:%x" % (o[0] << 8 | o[1], o[2] << 8 | o[3])])
    yield from ["::", "::1", "::0.0.0.1", "::1:0", "1::", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8"]
    # Texts that are not IP literals.
    labels = ["example", "a", "x-1", "xn--bcher-kva", "test", "localhost", "cdn3", "UPPER"]
    for _ in range(25):
        name = ".".join(rng.choice(labels) for _ in range(rng.randrange(1, 4)))
        yield decorate(name)
    yield from [
        "1.2.3", "1.2.3.4.5", "256.0.0.1", "01.2.3.4", "1.2.3.04", "0x7f.0.0.1", "1.2.3.-1",
        "1::2::3", "12345::", ":1:2", "1:2:3:4:5:6:7:8:9", "gggg::1", "::ffff:1.2.3.256",
        "1.2.3.4:80", "1.2.3.4.", ".1.2.3.4", "1..2.3", "::1 ::2", "[::1", "::1]", "[[::1]]",
        "[ 10.0.0.1 ]", " [::1] ", "a b", "1.2.3.4a", "2001:db8::g",
    ]


def is_alnum_ascii(c):
    return c.isascii() and c.isalnum()


def prepare(text):
    """Brackets off, then ASCII white space trimmed unless the text starts and
    ends with a letter or digit (only ASCII white space is generated)."""
    if len(text) >= 2 and text[0] == "[" and text[-1] == "]":
        text = text[1:-1]
    if text and not (is_alnum_ascii(text[0]) and is_alnum_ascii(text[-1])):
        text = text.strip(" \t\n\r\v\f")
    return text


def expected(text):
    t = prepare(text)
    try:
        ip = ipaddress.ip_address(t)
    except ValueError:
        return "d", t, ""
    if isinstance(ip, ipaddress.IPv6Address) and ip.ipv4_mapped is not None:
        ip = ip.ipv4_mapped
    if isinstance(ip, ipaddress.IPv4Address):
        return "4", str(ip), ip.packed.hex()
    return "6", "[" + str(ip) + "]", ip.packed.hex()


def c_string(s):
    out = []
    for c in s:
        if c in '\\"':
            out.append("\\" + c)
        elif " " <= c <= "~":
            out.append(c)
        else:
            out.append("\\%03o" % ord(c))
    return '"' + "".join(out) + '"'


def main():
    print("// Generated by gen_ipaddress_table.py from Python's ipaddress module; do not edit.")
    print("// {input, kind ('4', '6' or 'd'omain), String(), IP bytes in hex}")
    seen = set()
    for text in cases():
        if text in seen:
            continue
        seen.add(text)
        kind, s, hexbytes = expected(text)
        print("{%s, '%s', %s, \"%s\"}," % (c_string(text), kind, c_string(s), hexbytes))


if __name__ == "__main__":
    main()
