#!/usr/bin/env python3
"""A webhook endpoint on Python's http.server, at argv[1]: a TCP port on
127.0.0.1 (0 picks one, written to LOG.ready), a Unix socket path, or an
abstract name ("@name"). Each POST is appended to LOG (argv[3]) as one JSON
line {path, headers, body}; every answer has the status argv[2]."""
import http.server
import json
import os
import socket
import socketserver
import sys

where, status, log = sys.argv[1], int(sys.argv[2]), sys.argv[3]


class Hook(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n).decode()
        with open(log, "a") as f:
            f.write(json.dumps({"path": self.path, "headers": dict(self.headers.items()),
                                "body": json.loads(body)}) + "\n")
        self.send_response(status)
        if status in (301, 302):
            self.send_header("Location", "/elsewhere")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass

    def address_string(self):
        return "peer"


class UnixServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


class TCPServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


if where.startswith("@"):
    srv = UnixServer("\0" + where[1:], Hook)
elif where.startswith("/"):
    srv = UnixServer(where, Hook)
else:
    srv = TCPServer(("127.0.0.1", int(where)), Hook)
with open(log + ".ready.tmp", "w") as f:
    f.write(str(srv.server_address[1]) if isinstance(srv, TCPServer) else "unix")
os.rename(log + ".ready.tmp", log + ".ready")
srv.serve_forever()
