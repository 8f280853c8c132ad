#!/usr/bin/python3
"""Prints, as one JSON list, the mails a test sink accepted for recipients
in DOMAIN, in arrival order, each parsed with the email module:
{"rcpt", "from", "to", "subject", "date", "content_type", "charset", "body",
 "tls", "auth", "raw_subject"}.
usage: read_mails.py SINKDIR DOMAIN"""
import email, email.header, email.policy, json, os, sys

sink, domain = sys.argv[1], sys.argv[2].lower()
out = []
index = os.path.join(sink, "index.jsonl")
if os.path.exists(index):
    with open(index) as f:
        for line in f:
            rec = json.loads(line)
            if not any(r.lower().endswith("@" + domain) for r in rec["to"]):
                continue
            with open(rec["file"], "rb") as m:
                raw = m.read()
            msg = email.message_from_bytes(raw, policy=email.policy.default)
            body = msg.get_payload(decode=True).decode(msg.get_content_charset() or "utf-8").replace("\r\n", "\n")
            raw_msg = email.message_from_bytes(raw, policy=email.policy.compat32)
            out.append({"rcpt": rec["to"], "from": str(msg["From"]), "to": str(msg["To"]),
                        "subject": str(msg["Subject"]), "raw_subject": raw_msg["Subject"],
                        "date": str(msg["Date"]), "content_type": msg.get_content_type(),
                        "charset": msg.get_content_charset(), "body": body,
                        "tls": rec["tls"], "auth": rec["auth"]})
print(json.dumps(out))
