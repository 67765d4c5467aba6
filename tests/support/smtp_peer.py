"""An SMTP server with implicit TLS and PLAIN authentication for the API tests.

Writes its port to DIR/port once it listens, and each message it accepts to DIR/NNNN.json:
the envelope, the login, the raw message and its parsed headers and body.
Run with Debian's /usr/bin/python3 (python3-aiosmtpd).
"""
import argparse
import asyncio
import email
import email.policy
import json
import os
import ssl

from aiosmtpd.smtp import SMTP, AuthResult


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--refuse", action="append", default=[])
    p.add_argument("--port", type=int, default=0)
    args = p.parse_args()
    # A restarted server goes on numbering after the messages its predecessor recorded.
    count = len([f for f in os.listdir(args.dir) if f.endswith(".json")])

    class Recorder:
        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            if address in args.refuse:
                return "550 5.1.1 mailbox unavailable"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            nonlocal count
            count += 1
            raw = envelope.original_content
            msg = email.message_from_bytes(raw, policy=email.policy.default)
            record = {
                "mail_from": envelope.mail_from,
                "rcpt_tos": envelope.rcpt_tos,
                "login": session.auth_data.login.decode() if session.auth_data else "",
                "raw": raw.decode("utf-8", "replace"),
                "from": str(msg["From"]),
                "to": str(msg["To"]),
                "subject": str(msg["Subject"]),
                "date": str(msg["Date"]),
                "message_id": str(msg["Message-ID"]),
                "content_type": msg.get_content_type(),
                "charset": msg.get_content_charset() or "",
                "body": msg.get_content().replace("\r\n", "\n"),
                "defects": [type(d).__name__ for d in msg.defects],
            }
            path = os.path.join(args.dir, "%04d.json" % count)
            with open(path + ".tmp", "w", encoding="utf-8") as f:
                json.dump(record, f, ensure_ascii=False)
            os.rename(path + ".tmp", path)
            return "250 Message accepted"

    def authenticate(server, session, envelope, mechanism, auth_data):
        if mechanism == "PLAIN" and auth_data.login == args.user.encode() and \
                auth_data.password == args.password.encode():
            return AuthResult(success=True, auth_data=auth_data)
        return AuthResult(success=False, handled=False)

    # The whole connection is TLS from the first byte, so AUTH needs no STARTTLS first.
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(args.cert, args.key)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(
        lambda: SMTP(Recorder(), hostname="mail.test", authenticator=authenticate,
                     auth_required=True, auth_require_tls=False, loop=loop),
        host="127.0.0.1", port=args.port, ssl=ctx))
    port = server.sockets[0].getsockname()[1]
    with open(os.path.join(args.dir, "port.tmp"), "w") as f:
        f.write(str(port))
    os.rename(os.path.join(args.dir, "port.tmp"), os.path.join(args.dir, "port"))
    loop.run_forever()


if __name__ == "__main__":
    main()
