#!/usr/bin/env python3
"""A stand-in for the service's HTTPS API, for tests.

It enrols devices, hands out one-time challenges and grants a lease only
when the challenge nonce carries a valid Ed25519 signature of the enrolled
key, checked here with python3-cryptography, independently of the app's
own code. --clock-shift moves the service's clock (Date header and lease
expiry) by that many seconds.

The account lists each device with "lastSeenAt", the last time the device
reached the service (enrolment, challenge, lease, lease given back), and
"leaseExpiresAt" while it holds a lease.

Sign-in (proof-of-work challenge checked at /auth/start, password, e-mail
code "123456", browser sign-in approved through /stand-in/approve), GET
/v1/me for the token's user, logout and device removal. Control routes
under /stand-in/ hold a user's /me answers back (delay-me) and drop a
device from its account (drop-device). fail-next makes the next requests to
one route ("me", "devices", "lease", "challenge") fail with a status and a
code; unsolvable-checks makes the next sign-in challenges ones that no
number solves, over the largest range a client searches; lease-shape sets
what a granted lease carries (VLESS settings, gateway id, exit address,
lifetime); GET /stand-in/leases lists the leases granted
and given back, in the order the service took them. --lease-seconds sets
the length of a lease that lease-shape leaves unset; the control route
"gateway" names the gateway (its id, address, port and exit address) that
the following leases hand out, so that a test can move a device to another
gateway at its next renewal; a named gateway wins over lease-shape's gateway
id, exit address and VLESS settings.

The account page's routes: PATCH /v1/me renames the token's user, POST
/v1/me/password changes her password against the current one or the e-mail
code "123456" (and signs out her other sessions), POST /v1/me/password/code
"sends" that code. /stand-in/received lists what they took (never a
password).

GET /v1/app-versions?platform=P answers a manifest signed with an ECDSA
P-256 update key made at start; --update-key-out writes its public half
(standard base64 of the DER SubjectPublicKeyInfo) for the test to trust.
"""

import argparse
import base64
import hashlib
import hmac
import email.utils
import http.server
import json
import secrets
import ssl
import threading
import time

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat, load_pem_public_key
from urllib.parse import parse_qs, urlsplit

MAX_BODY = 64 * 1024
LEASE_SECONDS = 120

state_lock = threading.Lock()
devices = {}     # id -> public key
challenges = {}  # challenge id -> (device id, nonce)
counts = {"verified": 0, "refused": 0, "me": 0, "start": 0, "logout": 0, "enrolled": 0, "returned": 0,
          "challenges": 0, "browser": 0}
check_key = secrets.token_bytes(32)
users = {  # email -> user record and password
    "ana@example.com": {"id": "u-ana", "name": "Ana", "password": "correct horse battery"},
    "ben@example.com": {"id": "u-ben", "name": "Ben", "password": "correct horse battery"},
}
tokens = {}          # token -> user id
owners = {}          # device id -> user id
device_info = {}     # device id -> (name, platform) as enrolled
lease_until = {}     # device id -> its lease's expiry as the account lists it, until returned
last_seen = {}       # device id -> the service's last contact with it, as the account lists it
me_delay = {}        # user id -> seconds to hold /me back
browser = {}         # request id -> {"poll": token, "user": id or None}
CODE = "123456"
update_key = ec.generate_private_key(ec.SECP256R1())
received = {"reliability": [], "feedback": []}  # bodies taken, newest last
gateway = {}         # the gateway leases hand out once a test names one
failures = {}        # route -> [status, code, times left]
lease_shape = {"vless": None, "gatewayId": None, "exitIp": None, "seconds": None}
unsolvable_checks = 0  # sign-in challenges still to hand out that no number solves
lease_log = []       # ["granted" | "returned", device id], oldest first
MAX_LEASE_LOG = 4096
MAX_RECEIVED = 64
FILES = {"macos": "Tivane-VPN-macOS-arm64.dmg", "windows": "Tivane-VPN-Windows-Setup-x64.exe"}


def signed_manifest(platform, now):
    payload = json.dumps({
        "schema": 1, "platform": platform, "version": "2.5.0", "minimum": None,
        "file": FILES.get(platform, "unknown"), "sha256": "ab" * 32, "size": 1048576,
        "notes": {"en": "Faster connects."}, "issued": int(now) - 60, "expires": int(now) + 86400,
    }).encode()
    signature = update_key.sign(b"tivane-update-v1\n" + payload, ec.ECDSA(hashes.SHA256()))
    return {"keyId": "u1", "payload": base64.b64encode(payload).decode(),
            "signature": base64.b64encode(signature).decode()}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # A client that goes quiet (mid-handshake or between requests on a kept
    # connection) frees its thread instead of holding it for ever.
    timeout = 30

    def log_message(self, *args):
        pass

    def now(self):
        return time.time() + self.server.clock_shift

    def iso(self, t):
        """An instant as the service writes it: ISO 8601 in UTC with milliseconds."""
        return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03dZ" % (int(t * 1000) % 1000)

    def seen(self, device_id):
        with state_lock:
            last_seen[device_id] = self.iso(self.now())

    def date_time_string(self, timestamp=None):
        return email.utils.formatdate(self.now(), usegmt=True)

    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def injected(self, route):
        """Answers with the failure set for `route`, if one is left."""
        with state_lock:
            f = failures.get(route)
            if not f or f[2] <= 0:
                return False
            f[2] -= 1
        self.error(f[0], f[1])
        return True

    def log_lease(self, kind, device_id):
        with state_lock:
            lease_log.append([kind, device_id])
            del lease_log[:-MAX_LEASE_LOG]

    def error(self, status, code):
        self.answer(status, {"error": {"code": code, "message": code.lower()}})

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_BODY:
            raise ValueError("body too large")
        return json.loads(self.rfile.read(length) or b"{}")

    def authorised(self):
        return self.user_id() is not None

    def user_id(self):
        auth = self.headers.get("Authorization", "")
        if auth == "Bearer " + self.server.token:
            return "u-ana"
        with state_lock:
            return tokens.get(auth[len("Bearer "):]) if auth.startswith("Bearer ") else None

    def user_record(self, uid):
        for email, u in users.items():
            if u["id"] == uid:
                return {"id": uid, "name": u["name"], "email": email, "role": "member",
                        "status": "active", "hasPassword": bool(u.get("password"))}
        return None

    def session(self, email):
        token = "tok-" + secrets.token_hex(16)
        with state_lock:
            tokens[token] = users[email]["id"]
        return {"user": self.user_record(users[email]["id"]), "token": token}

    def account(self, uid):
        with state_lock:
            mine = [d for d, o in owners.items() if o == uid]
            until = {d: lease_until[d] for d in mine if d in lease_until}
            seen = {d: last_seen[d] for d in mine if d in last_seen}
            counts["me"] += 1
        return {
            "user": self.user_record(uid),
            "subscription": {"status": "active", "quotaBytes": 10 ** 9, "deviceLimit": 3},
            "usage": {"usedBytes": 0, "uploadBytes": 0, "downloadBytes": 0, "daily": []},
            # A device holding a lease lists its expiry, and one the service has
            # heard from its last contact, as the service's account does.
            "devices": [dict({"id": d, "name": device_info.get(d, ("Mac", "macos"))[0],
                              "platform": device_info.get(d, ("Mac", "macos"))[1]},
                             **({"lastSeenAt": seen[d]} if d in seen else {}),
                             **({"leaseExpiresAt": until[d]} if d in until else {}))
                        for d in mine],
            "gateways": [],
            "locations": [
                {"id": "sg", "name": "Singapore", "country": "SG", "city": "", "protocols": ["vless-reality"],
                 "available": True},
                {"id": "de-" + uid, "name": "Germany", "country": "DE", "city": "", "protocols": ["vless-reality"],
                 "available": True},
            ],
        }

    def auth_challenge(self):
        global unsolvable_checks
        with state_lock:
            counts["challenges"] += 1
            hard = unsolvable_checks > 0
            if hard:
                unsolvable_checks -= 1
        salt = secrets.token_hex(8)
        number = secrets.randbelow(2000)
        # A hard challenge makes the client search the largest range allowed
        # for a digest that no decimal number gives.
        digest = hashlib.sha256((salt + ("-" if hard else str(number))).encode()).hexdigest()
        signature = hmac.new(check_key, (salt + digest).encode(), "sha256").hexdigest()
        self.answer(200, {"algorithm": "SHA-256", "salt": salt, "challenge": digest,
                          "maxNumber": 10000000 if hard else 5000, "signature": signature})

    def proof_ok(self, proof):
        # The signature binds salt and digest; the digest is recomputed here.
        try:
            digest = hashlib.sha256((proof["salt"] + str(int(proof["number"]))).encode()).hexdigest()
            want = hmac.new(check_key, (proof["salt"] + digest).encode(), "sha256").hexdigest()
            return hmac.compare_digest(want, proof["signature"])
        except (KeyError, TypeError, ValueError):
            return False

    def auth(self, route, body):
        email = body.get("email", "")
        if route == "start":
            with state_lock:
                counts["start"] += 1
            if not self.proof_ok(body.get("proof") or {}):
                return self.error(400, "CHECK_FAILED")
            if email in users and body.get("purpose") != "reset":
                return self.answer(200, {"next": "password"})
            return self.answer(200, {"next": "code", "newAccount": email not in users, "expiresInSeconds": 600})
        if route == "login":
            u = users.get(email)
            if u is None or u["password"] != body.get("password"):
                return self.error(401, "INVALID_CREDENTIALS")
            return self.answer(200, self.session(email))
        if route == "verify":
            if body.get("code") != CODE:
                return self.error(400, "INVALID_CODE")
            new = email not in users
            with state_lock:
                if new:
                    users[email] = {"id": "u-" + secrets.token_hex(4), "name": email.split("@")[0],
                                    "password": body.get("password")}
                else:
                    users[email]["password"] = body.get("password")
            return self.answer(200, dict(self.session(email), newAccount=new))
        if route == "browser":
            rid = "b-" + secrets.token_hex(6)
            with state_lock:
                browser[rid] = {"poll": secrets.token_hex(12), "email": None}
                counts["browser"] += 1
            expires = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(self.now() + 600))
            return self.answer(200, {"requestId": rid, "pollToken": browser[rid]["poll"], "code": "WXYZ",
                                     "url": "https://127.0.0.1/approve/" + rid, "expiresAt": expires,
                                     "intervalSeconds": 1})
        if route == "browser/poll":
            with state_lock:
                entry = browser.get(body.get("requestId"))
            if entry is None or entry["poll"] != body.get("pollToken"):
                return self.error(404, "SIGN_IN_NOT_FOUND")
            if entry["email"] is None:
                return self.answer(202, {"status": "pending"})
            return self.answer(200, self.session(entry["email"]))
        self.error(404, "NOT_FOUND")

    def control(self, route, body):
        global unsolvable_checks
        with state_lock:
            if route == "delay-me":
                me_delay[body["userId"]] = float(body["seconds"])
            elif route == "approve":
                browser[body["requestId"]]["email"] = body["email"]
            elif route == "drop-device":
                owners.pop(body["deviceId"], None)
            elif route == "gateway":
                gateway.clear()
                gateway.update({k: body[k] for k in ("gatewayId", "address", "port", "exitIp")})
            elif route == "fail-next":
                failures[body["route"]] = [int(body["status"]), str(body["code"]), int(body.get("times", 1))]
            elif route == "unsolvable-checks":
                unsolvable_checks = int(body["times"])
            elif route == "lease-shape":
                for k in lease_shape:
                    lease_shape[k] = body.get(k)
            else:
                return self.error(404, "NOT_FOUND")
        self.answer(200, {})

    def do_DELETE(self):
        uid = self.user_id()
        if uid is None:
            return self.error(401, "UNAUTHENTICATED")
        parts = self.path.split("/")
        if len(parts) == 4 and parts[:3] == ["", "v1", "devices"]:
            with state_lock:
                if owners.get(parts[3]) != uid:
                    return self.error(404, "DEVICE_NOT_FOUND")
                del owners[parts[3]]
            return self.answer(200, {})
        self.error(404, "NOT_FOUND")

    def do_GET(self):
        if self.path == "/health":
            return self.answer(200, {"ok": True, "service": "tivane-api", "demoMode": False})
        url = urlsplit(self.path)
        if url.path == "/v1/app-versions":
            platform = parse_qs(url.query).get("platform", [""])[0]
            return self.answer(200, {"signed": signed_manifest(platform, self.now())})
        if self.path == "/v1/auth/challenge":
            return self.auth_challenge()
        if self.path == "/v1/me":
            uid = self.user_id()
            if uid is None:
                return self.error(401, "UNAUTHENTICATED")
            if self.injected("me"):
                return
            with state_lock:
                delay = me_delay.get(uid, 0)
            time.sleep(delay)
            return self.answer(200, self.account(uid))
        if self.path == "/stand-in/received":
                return self.answer(200, received)
        if self.path == "/stand-in/leases":
            with state_lock:
                return self.answer(200, {"log": list(lease_log)})
        if self.path == "/stand-in/counts":
            with state_lock:
                return self.answer(200, dict(counts))
        self.error(404, "NOT_FOUND")

    def do_POST(self):
        try:
            body = self.body()
        except ValueError:
            return self.error(400, "BAD_REQUEST")
        if self.path.startswith("/v1/auth/") and self.path != "/v1/auth/logout":
            return self.auth(self.path[len("/v1/auth/"):], body)
        if self.path.startswith("/stand-in/"):
            return self.control(self.path[len("/stand-in/"):], body)
        if not self.authorised():
            return self.error(401, "UNAUTHENTICATED")
        parts = self.path.split("/")
        if self.path == "/v1/auth/logout":
            auth = self.headers.get("Authorization", "")
            with state_lock:
                tokens.pop(auth[len("Bearer "):], None)
                counts["logout"] += 1
            return self.answer(200, {})
        if self.path == "/v1/devices":
            if self.injected("devices"):
                return
            return self.enrol(body)
        if len(parts) == 5 and parts[:3] == ["", "v1", "devices"] and parts[4] == "challenge":
            if self.injected("challenge"):
                return
            return self.challenge(parts[3])
        if len(parts) == 5 and parts[:3] == ["", "v1", "devices"] and parts[4] == "lease":
            if self.injected("lease"):
                return
            return self.lease(parts[3], body)
        if len(parts) == 5 and parts[:3] == ["", "v1", "devices"] and parts[4] == "disconnect":
            with state_lock:
                counts["returned"] += 1
                lease_until.pop(parts[3], None)
            self.seen(parts[3])
            self.log_lease("returned", parts[3])
            return self.answer(200, {})
        if self.path == "/v1/stats/reliability":
            return self.reliability(body)
        if self.path == "/v1/feedback":
            return self.feedback(body)
        if self.path == "/v1/me/password":
            return self.change_password(body)
        if self.path == "/v1/me/password/code":
            with state_lock:
                counts["passwordCodes"] = counts.get("passwordCodes", 0) + 1
            return self.answer(200, {"expiresInSeconds": 600})
        self.error(404, "NOT_FOUND")

    def do_PATCH(self):
        try:
            body = self.body()
        except ValueError:
            return self.error(400, "BAD_REQUEST")
        uid = self.user_id()
        if uid is None:
            return self.error(401, "UNAUTHENTICATED")
        if self.path != "/v1/me":
            return self.error(404, "NOT_FOUND")
        name = body.get("name")
        if (not isinstance(name, str) or name != name.strip()
                or not 1 <= len(name.encode("utf-16-le")) // 2 <= 80
                or any(ord(c) < 32 or ord(c) == 127 for c in name)):
            return self.error(400, "VALIDATION_ERROR")
        with state_lock:
            for u in users.values():
                if u["id"] == uid:
                    u["name"] = name
        keep("profile", {"userId": uid, "name": name})
        self.answer(200, {"user": self.user_record(uid)})

    # The proof is the current password, else the e-mailed code; an account
    # without a password needs neither. The other sessions end.
    def change_password(self, body):
        uid = self.user_id()
        fresh = body.get("newPassword")
        if not isinstance(fresh, str) or not 12 <= len(fresh.encode("utf-16-le")) // 2 <= 128:
            return self.error(400, "VALIDATION_ERROR")
        with state_lock:
            email = next((e for e, u in users.items() if u["id"] == uid), None)
            if email is None:
                return self.error(404, "ACCOUNT_NOT_FOUND")
            current = users[email].get("password")
        if "currentPassword" in body:
            proof = "currentPassword"
            if not current or body["currentPassword"] != current:
                return self.error(400, "INVALID_PASSWORD")
        elif "code" in body:
            proof = "code"
            if body["code"] != CODE:
                return self.error(400, "INVALID_CODE")
        else:
            proof = "none"
            if current:
                return self.error(400, "INVALID_PASSWORD")
        auth = self.headers.get("Authorization", "")[len("Bearer "):]
        with state_lock:
            users[email]["password"] = fresh
            for t in [t for t, o in tokens.items() if o == uid and t != auth]:
                del tokens[t]
        keep("password", {"userId": uid, "proof": proof})
        self.answer(200, {"user": self.user_record(uid)})

    # A batch is checked on its own terms; the batch id picks an outcome for
    # tests: "refuse..." 400 with an error body, "bare400..." 400 without,
    # "down..." 503.
    def reliability(self, body):
        if not valid_batch(body):
            return self.error(400, "VALIDATION_ERROR")
        batch = body["batch"]
        if batch.startswith("refuse"):
            return self.error(400, "VALIDATION_ERROR")
        if batch.startswith("bare400"):
            self.send_response(400)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if batch.startswith("down"):
            return self.error(503, "UNAVAILABLE")
        keep("reliability", body)
        self.answer(200, {"ok": True})

    def feedback(self, body):
        message = body.get("message")
        if (not isinstance(message, str) or len(message.encode("utf-16-le")) // 2 > 2000
                or not isinstance(body.get("platform"), str) or not isinstance(body.get("report"), dict)):
            return self.error(400, "VALIDATION_ERROR")
        keep("feedback", body)
        self.answer(200, {"ok": True})

    def enrol(self, body):
        try:
            key = load_pem_public_key(body["proofPublicKey"].encode())
        except (KeyError, ValueError, AttributeError):
            return self.error(400, "INVALID_KEY")
        if not isinstance(key, Ed25519PublicKey):
            return self.error(400, "INVALID_KEY")
        with state_lock:
            device_id = "d-%d" % (len(devices) + 1)
            devices[device_id] = key
            device_info[device_id] = (str(body.get("name", "")), str(body.get("platform", "")))
            counts["enrolled"] += 1
        owners[device_id] = self.user_id()
        self.seen(device_id)
        self.answer(201, {"device": {"id": device_id, "name": body.get("name", ""),
                                     "platform": body.get("platform", "")}})

    def challenge(self, device_id):
        with state_lock:
            if device_id not in devices:
                return self.error(404, "DEVICE_NOT_FOUND")
            challenge_id = "c-" + secrets.token_hex(8)
            nonce = secrets.token_urlsafe(24)
            challenges[challenge_id] = (device_id, nonce)
        self.seen(device_id)
        self.answer(200, {"challengeId": challenge_id, "nonce": nonce})

    def lease(self, device_id, body):
        with state_lock:
            # One-time: a challenge is gone once it is tried.
            entry = challenges.pop(body.get("challengeId"), None)
            key = devices.get(device_id)
        try:
            if entry is None or entry[0] != device_id or key is None:
                raise InvalidSignature()
            key.verify(base64.b64decode(body.get("signature", ""), validate=True), entry[1].encode())
        except (InvalidSignature, ValueError):
            with state_lock:
                counts["refused"] += 1
            return self.error(403, "INVALID_CHALLENGE")
        with state_lock:
            counts["verified"] += 1
            shape = dict(lease_shape)
            g = dict(gateway)
        seconds = shape["seconds"] if shape["seconds"] is not None else self.server.lease_seconds
        expires = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(self.now() + seconds))
        lease = {"expiresAt": expires, "renewAfterSeconds": max(1, int(seconds) // 2)}
        for k in ("gatewayId", "exitIp"):
            if shape[k] is not None:
                lease[k] = shape[k]
        vless = shape["vless"]
        if g:
            lease.update({"gatewayId": g["gatewayId"], "exitIp": g["exitIp"]})
            vless = {"address": g["address"], "port": g["port"], "id": "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
                     "flow": "VISION", "security": "reality", "serverName": "www.example.com",
                     "publicKey": "A" * 43, "shortId": "0123abcd", "fingerprint": "chrome",
                     "dns": ["192.0.2.1"]}
        with state_lock:
            lease_until[device_id] = expires
        self.seen(device_id)
        self.log_lease("granted", device_id)
        self.answer(200, {"lease": lease, "vless": vless})


def valid_entry(e):
    origins = lambda o: isinstance(o, dict) and set(o) == {"user", "auto"} and all(
        type(v) is int and v >= 0 for v in o.values())
    counts = lambda m: isinstance(m, dict) and all(type(v) is int and v >= 0 for v in m.values())
    ints = lambda l, n: isinstance(l, list) and len(l) == n and all(type(v) is int and v >= 0 for v in l)
    keys = {"day", "version", "attempts", "successes", "connectMs", "failures", "drops", "recoveries",
            "gaveUp", "userDisconnects", "connectedMinutes"}
    return (isinstance(e, dict) and keys <= set(e) <= keys | {"first"}
            and isinstance(e.get("first", False), bool)
            and isinstance(e["day"], str) and time.strptime(e["day"], "%Y-%m-%d")
            and isinstance(e["version"], str)
            and origins(e["attempts"]) and origins(e["successes"])
            and ints(e["connectMs"], 10) and ints(e["recoveries"], 6)
            and counts(e["failures"]) and len(e["failures"]) <= 10 and counts(e["drops"])
            and all(type(e[k]) is int and e[k] >= 0 for k in ("gaveUp", "userDisconnects"))
            and type(e["connectedMinutes"]) is int and 0 <= e["connectedMinutes"] <= 1440)


def valid_batch(b):
    try:
        return (isinstance(b, dict) and set(b) == {"batch", "platform", "entries"}
                and isinstance(b["batch"], str) and len(b["batch"]) == 36
                and b["platform"] in ("android", "macos", "windows")
                and isinstance(b["entries"], list) and 1 <= len(b["entries"]) <= 8
                and all(valid_entry(e) for e in b["entries"]))
    except ValueError:
        return False


def keep(kind, body):
    with state_lock:
        received.setdefault(kind, []).append(body)
        del received[kind][:-MAX_RECEIVED]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--token", required=True)
    p.add_argument("--clock-shift", type=float, default=0)
    p.add_argument("--update-key-out")
    p.add_argument("--lease-seconds", type=int, default=LEASE_SECONDS)
    a = p.parse_args()
    if a.update_key_out:
        der = update_key.public_key().public_bytes(Encoding.DER, PublicFormat.SubjectPublicKeyInfo)
        with open(a.update_key_out + ".tmp", "w") as f:
            f.write(base64.b64encode(der).decode())
        import os
        os.replace(a.update_key_out + ".tmp", a.update_key_out)
    server = http.server.ThreadingHTTPServer((a.host, a.port), Handler)
    server.daemon_threads = True
    server.token = a.token
    server.clock_shift = a.clock_shift
    server.lease_seconds = a.lease_seconds
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(a.cert, a.key)
    # The handshake runs on each connection's own thread: done in accept, one
    # client that stalls in it would stop the server answering anyone else.
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
