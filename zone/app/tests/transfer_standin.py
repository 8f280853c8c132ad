#!/usr/bin/env python3
"""A stand-in transfer service for the zone's tests.

It serves the zone-facing routes under /tarni/api/v1 on a free loopback
port (written to PORT_FILE), checks every call's zone token with its own
HS256 check (hmac, not the zone's code): algorithm HS256, iss = the zone id,
aud = this service's code name as a plain string, key = salt + zone key.
Control routes (no token): POST /_control sets the key, per-path answers,
the task ids whose states are refused and how "all accepted" is written;
"hold" makes task-state answers wait until "release"; GET /_log lists the
calls received.

usage: transfer_standin.py PORT_FILE CODENAME ZONE_ID ZONE_KEY SALT
"""
import base64
import hashlib
import hmac
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT_FILE, CODENAME, ZONE_ID, KEY, SALT = sys.argv[1:6]

lock = threading.Lock()
state = {"key": KEY, "modes": {}, "refuse": [], "accepted_as": "[]", "log": []}
released = threading.Event()  # task-state answers wait for it while "hold" is on
released.set()


def b64url_decode(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def token_ok(header):
    if not header.startswith("Bearer "):
        return False
    parts = header[len("Bearer "):].split(".")
    if len(parts) != 3:
        return False
    try:
        head = json.loads(b64url_decode(parts[0]))
        claims = json.loads(b64url_decode(parts[1]))
        sig = b64url_decode(parts[2])
    except Exception:  # a malformed token is simply refused
        return False
    if head.get("alg") != "HS256":
        return False
    with lock:
        key = SALT + state["key"]
    want = hmac.new(key.encode(), (parts[0] + "." + parts[1]).encode(), hashlib.sha256).digest()
    if not hmac.compare_digest(sig, want):
        return False
    return claims.get("iss") == ZONE_ID and isinstance(claims.get("aud"), str) and claims["aud"] == CODENAME


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n).decode() if n else ""

    def do_GET(self):
        if self.path == "/_log":
            with lock:
                return self.answer(200, json.dumps(state["log"]))
        self.answer(404, "{}")

    def do_POST(self):
        body = self.read_body()
        if self.path == "/_control":
            c = json.loads(body)
            with lock:
                for k in ("key", "refuse", "accepted_as"):
                    if k in c:
                        state[k] = c[k]
                state["modes"].update(c.get("modes", {}))
            if c.get("hold"):
                released.clear()
            if c.get("release"):
                released.set()
            return self.answer(200, "null")
        if not self.path.startswith("/tarni/api/v1/"):
            return self.answer(404, "{}")
        path = self.path[len("/tarni/api/v1"):]
        authorized = token_ok(self.headers.get("Authorization", ""))
        with lock:
            state["log"].append({"path": path, "body": body, "authorized": authorized})
            mode = state["modes"].get(path)
            refuse = list(state["refuse"])
            accepted_as = state["accepted_as"]
        if not authorized:
            return self.answer(401, '{"errno":101,"errmsg":"unauthorized"}')
        if mode is not None:
            return self.answer(mode[0], mode[1])
        if path == "/tasks/state":
            released.wait(20)
            refused = [s for s in json.loads(body) if s.get("task_id") in refuse]
            return self.answer(200, json.dumps(refused) if refused else accepted_as)
        if path == "/retrieve_ready":
            req = json.loads(body)
            return self.answer(200, json.dumps({"segment_infos": [], "user_id": req.get("user_id", "")}))
        self.answer(200, "null")


srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
srv.daemon_threads = True
with open(PORT_FILE + ".tmp", "w") as f:
    f.write(str(srv.server_address[1]))
import os  # noqa: E402
os.rename(PORT_FILE + ".tmp", PORT_FILE)
srv.serve_forever()
