#!/usr/bin/env python3
"""Writes an Ed25519 certificate whose signature field is HMAC-SHA512(auth key, public key).

Usage: make_hmac_cert.py AUTH_KEY_HEX CERT_PEM_OUT KEY_PEM_OUT
"""
import datetime
import hashlib
import hmac
import sys

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.x509.oid import NameOID


def der_len(n: int) -> bytes:
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def main() -> None:
    auth_key = bytes.fromhex(sys.argv[1])
    key = Ed25519PrivateKey.generate()
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "hmac leaf")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30)).sign(key, None))
    pub = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    mac = hmac.new(auth_key, pub, hashlib.sha512).digest()
    tbs = cert.tbs_certificate_bytes
    alg = bytes([0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70])
    bits = b"\x03" + der_len(len(mac) + 1) + b"\x00" + mac
    body = tbs + alg + bits
    der = b"\x30" + der_len(len(body)) + body
    forged = x509.load_der_x509_certificate(der)
    with open(sys.argv[2], "wb") as f:
        f.write(forged.public_bytes(serialization.Encoding.PEM))
    with open(sys.argv[3], "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))


if __name__ == "__main__":
    main()
