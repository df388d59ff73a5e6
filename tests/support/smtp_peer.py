"""A real SMTP server on loopback for the mail tests.

Listens on 127.0.0.1 on a free port and prints "PORT <n>" on its first line of output. Every
login attempt is appended to <out>/auth.jsonl and every accepted message is written to
<out>/msg-<n>.eml (the bytes as received) and <out>/msg-<n>.json (the envelope and what
Python's own MIME parser reads from the message), both before the server answers, so a client
that has been told "250" can read them at once.

Modes:
  plain     plain SMTP; AUTH offered on the plain connection
  starttls  STARTTLS offered (needs --cert/--key); AUTH only after it
  implicit  TLS from the first byte (needs --cert/--key); AUTH offered
  silent    accepts connections and never says a word; each one adds a line to
            <out>/connections.log
Recipients whose address begins with "avvist@" are refused with 550.
Options: --user/--password (the one account that logs in), --no-auth (no AUTH offered).
"""

import argparse
import asyncio
import base64
import email
import email.policy
import json
import logging
import os
import signal
import socket
import ssl
import threading
import time
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def write_atomically(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def text(value):
    return value.decode("utf-8", "replace") if isinstance(value, bytes) else value


class Recorder:
    def __init__(self, out, user, password, offer_auth, implicit_tls):
        self.out = out
        self.user = user
        self.password = password
        self.offer_auth = offer_auth
        self.implicit_tls = implicit_tls
        self.count = 0

    def tls_active(self, session):
        return self.implicit_tls or session.ssl is not None

    def authenticate(self, server, session, envelope, mechanism, auth_data):
        login = password = ""
        if isinstance(auth_data, LoginPassword):
            login, password = text(auth_data.login), text(auth_data.password)
        ok = login == self.user and password == self.password
        with open(os.path.join(self.out, "auth.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps({"mechanism": mechanism, "login": login, "password": password,
                                "success": ok, "tls": self.tls_active(session)}) + "\n")
        # A failure must be "not handled", or the server never answers the client.
        return AuthResult(success=ok, handled=False)

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if not self.offer_auth:
            responses = [r for r in responses if not r.startswith("250-AUTH")]
        return responses

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        # A mailbox that does not exist, for the tests of a refused recipient.
        if address.startswith("avvist@"):
            return "550 5.1.1 <%s>: Recipient address rejected: mailbox unavailable" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        raw = envelope.original_content or envelope.content
        base = os.path.join(self.out, "msg-%d" % self.count)
        write_atomically(base + ".eml", raw)
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "authenticated": bool(session.authenticated),
            "tls": self.tls_active(session),
        }
        record.update(parse(raw))
        write_atomically(base + ".json", json.dumps(record, ensure_ascii=False).encode("utf-8"))
        return "250 OK"


def tree(part):
    """The MIME tree as text: multipart/mixed(multipart/alternative(text/plain,text/html),...)."""
    if not part.is_multipart():
        return part.get_content_type()
    return "%s(%s)" % (part.get_content_type(), ",".join(tree(p) for p in part.iter_parts()))


def leaf(p):
    body = p.get_content()
    binary = isinstance(body, bytes)
    return {"content_type": p.get_content_type(),
            "charset": p.get_content_charset(),
            "transfer_encoding": str(p["Content-Transfer-Encoding"]),
            "filename": p.get_filename() or "",
            "binary": binary,
            "body": base64.b64encode(body).decode("ascii") if binary else body}


def parse(raw):
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    sender = msg["From"]
    parts = [p for p in msg.walk() if not p.is_multipart()]
    defects = [type(d).__name__ for p in msg.walk() for d in p.defects]
    return {
        "header_names": list(msg.keys()),
        "subject": str(msg["Subject"]),
        "from_display_name": sender.addresses[0].display_name,
        "from_address": sender.addresses[0].addr_spec,
        "to": str(msg["To"]),
        "date": str(msg["Date"] or ""),
        "date_valid": msg["Date"] is not None and msg["Date"].datetime is not None,
        "message_id": str(msg["Message-ID"] or ""),
        "content_type": msg.get_content_type(),
        "tree": tree(msg),
        "parts": [leaf(p) for p in parts],
        "defects": defects,
    }


async def serve_silently(sock, out):
    held = []

    def accepted(reader, writer):
        held.append(writer)  # keep the connection open and never answer
        with open(os.path.join(out, "connections.log"), "a") as log:
            log.write("accepted\n")

    server = await asyncio.start_server(accepted, sock=sock)
    async with server:
        await asyncio.Event().wait()


def stop_when_gone(folder):
    while os.path.isdir(folder):
        time.sleep(0.2)
    os._exit(0)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", choices=["plain", "starttls", "implicit", "silent"], default="plain")
    ap.add_argument("--out", required=True)
    ap.add_argument("--user", default="")
    ap.add_argument("--password", default="")
    ap.add_argument("--no-auth", action="store_true")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    # For a caller that cannot read the peer's output or send it a signal (the Windows tests
    # under Wine): the port also goes to this file, and the peer ends once its --out folder is gone.
    ap.add_argument("--port-file")
    ap.add_argument("--stop-when-gone", action="store_true")
    args = ap.parse_args()

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    print("PORT %d" % sock.getsockname()[1], flush=True)
    if args.port_file:
        with open(args.port_file + ".part", "w") as f:
            f.write("PORT %d\n" % sock.getsockname()[1])
        os.replace(args.port_file + ".part", args.port_file)
    if args.stop_when_gone:
        threading.Thread(target=stop_when_gone, args=(args.out,), daemon=True).start()

    if args.mode == "silent":
        await serve_silently(sock, args.out)
        return

    context = None
    if args.mode in ("starttls", "implicit"):
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)

    recorder = Recorder(args.out, args.user, args.password, not args.no_auth,
                        args.mode == "implicit")

    def factory():
        return SMTP(recorder,
                    hostname="peer.test",
                    tls_context=context if args.mode == "starttls" else None,
                    auth_require_tls=args.mode == "starttls",
                    authenticator=recorder.authenticate)

    loop = asyncio.get_running_loop()
    server = await loop.create_server(factory, sock=sock,
                                      ssl=context if args.mode == "implicit" else None)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    # The tests read outcomes from the files above; the server's own chatter is noise there.
    warnings.simplefilter("ignore")
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    # Every outcome is on disk before the peer answers, so it may end at once: a clean exit
    # from inside the event loop waits for the sessions' tasks and once hung a test run.
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    asyncio.run(main())
