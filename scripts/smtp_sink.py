#!/usr/bin/python3
"""SMTP sinks for the tests, all in one process (run with /usr/bin/python3).

usage: smtp_sink.py OUTDIR CERT KEY OTHERCERT OTHERKEY USER PASS \
           STARTTLS_PORT TLS_PORT BADCERT_PORT PLAIN_PORT REMOTE_PORT

  starttls  127.0.0.1  STARTTLS required; AUTH PLAIN/LOGIN offered after TLS (not required)
  tls       127.0.0.1  implicit TLS; AUTH offered
  badcert   127.0.0.1  implicit TLS with a certificate for another name
  plain     127.0.0.1  no TLS, no AUTH
  remote    127.0.0.2  no TLS, AUTH offered without TLS (a client must not use it)

Every sink refuses a recipient whose address starts with "refuse". Each
accepted message goes to OUTDIR/<sink>/<n>.eml with a line in
OUTDIR/<sink>/index.jsonl: file, from, to, tls, auth (mechanism or null).
"""
import json, os, signal, ssl, sys, threading
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

# The LOGIN challenges that common servers send (aiosmtpd's own differ).
SMTP.AuthLoginUsernameChallenge = "Username:"
SMTP.AuthLoginPasswordChallenge = "Password:"

(out, cert, key, ocert, okey, user, pw,
 p_starttls, p_tls, p_badcert, p_plain, p_remote) = sys.argv[1:13]
user, pw = user.encode(), pw.encode()
lock = threading.Lock()


class Sink:
    def __init__(self, name, tls):
        self.name, self.tls, self.n = name, tls, 0
        self.dir = os.path.join(out, name)
        os.makedirs(self.dir, exist_ok=True)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower().startswith("refuse"):
            return "550 5.1.1 mailbox refused"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with lock:
            self.n += 1
            path = os.path.join(self.dir, f"{self.n:06d}.eml")
            with open(path, "wb") as f:
                f.write(envelope.original_content or envelope.content)
            rec = {"file": path, "from": envelope.mail_from, "to": envelope.rcpt_tos,
                   "tls": self.tls or session.ssl is not None,
                   "auth": getattr(session, "tarni_auth", None)}
            with open(os.path.join(self.dir, "index.jsonl"), "a") as f:
                f.write(json.dumps(rec) + "\n")
        return "250 Message accepted"


def auth(server, session, envelope, mechanism, data):
    ok = isinstance(data, LoginPassword) and data.login == user and data.password == pw
    if ok:
        session.tarni_auth = mechanism
    return AuthResult(success=ok, handled=False)


def ctx(c, k):
    x = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    x.load_cert_chain(c, k)
    return x


controllers = [
    Controller(Sink("starttls", False), hostname="127.0.0.1", port=int(p_starttls), tls_context=ctx(cert, key),
               require_starttls=True, authenticator=auth, auth_required=False, auth_require_tls=True),
    Controller(Sink("tls", True), hostname="127.0.0.1", port=int(p_tls), ssl_context=ctx(cert, key),
               authenticator=auth, auth_required=False, auth_require_tls=False),
    Controller(Sink("badcert", True), hostname="127.0.0.1", port=int(p_badcert), ssl_context=ctx(ocert, okey),
               authenticator=auth, auth_required=False, auth_require_tls=False),
    Controller(Sink("plain", False), hostname="127.0.0.1", port=int(p_plain)),
    Controller(Sink("remote", False), hostname="127.0.0.2", port=int(p_remote),
               authenticator=auth, auth_required=False, auth_require_tls=False),
]
for c in controllers:
    c.start()
print("smtp sinks listening", flush=True)
stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *a: stop.set())
signal.signal(signal.SIGINT, lambda *a: stop.set())
stop.wait()
for c in controllers:
    c.stop()
