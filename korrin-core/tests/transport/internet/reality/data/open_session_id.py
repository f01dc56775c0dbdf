#!/usr/bin/env python3
"""Opens the sealed session id of a REALITY ClientHello, independently of our C++ code.

Usage: open_session_id.py HELLO_HEX SERVER_PRIVATE_KEY_HEX
Prints JSON: version, unix_time, short_id (hex), zero (byte 3).
"""
import json
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def client_x25519(hello: bytes) -> bytes:
    # type(1) length(3) version(2) random(32) session id
    at = 4 + 2 + 32
    at += 1 + hello[at]
    (suites_len,) = struct.unpack_from(">H", hello, at)
    at += 2 + suites_len
    at += 1 + hello[at]
    (ext_total,) = struct.unpack_from(">H", hello, at)
    at += 2
    end = at + ext_total
    hybrid = None
    while at < end:
        ext_type, ext_len = struct.unpack_from(">HH", hello, at)
        body = hello[at + 4 : at + 4 + ext_len]
        at += 4 + ext_len
        if ext_type != 51:
            continue
        p = 2
        while p < len(body):
            group, klen = struct.unpack_from(">HH", body, p)
            key = body[p + 4 : p + 4 + klen]
            p += 4 + klen
            if group == 29:
                return key
            if group == 0x11EC:
                hybrid = key[-32:]
    if hybrid is None:
        raise SystemExit("no X25519 share")
    return hybrid


def main() -> None:
    hello = bytes.fromhex(sys.argv[1])
    server = X25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[2]))
    shared = server.exchange(X25519PublicKey.from_public_bytes(client_x25519(hello)))
    random = hello[6:38]
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=random[:20], info=b"REALITY").derive(shared)
    assert hello[38] == 32, "session id of another length"
    sealed = hello[39:71]
    aad = hello[:39] + bytes(32) + hello[71:]
    plain = AESGCM(key).decrypt(random[20:], sealed, aad)
    print(json.dumps({
        "version": list(plain[0:3]),
        "zero": plain[3],
        "unix_time": struct.unpack(">I", plain[4:8])[0],
        "short_id": plain[8:16].hex(),
        "auth_key": key.hex(),
    }))


if __name__ == "__main__":
    main()
