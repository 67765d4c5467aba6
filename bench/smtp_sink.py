"""The mail server of the outbox scenario of run.sh, and the smtplib loop it is compared with.

  smtp_sink.py serve DIR CERT KEY USER PASSWORD
      aiosmtpd with implicit TLS and AUTH PLAIN on a loopback port (written to DIR/port);
      appends every accepted message to DIR/mails (envelope and raw bytes, one JSON line)
      and counts them in DIR/count.
  smtp_sink.py send DIR PORT CA USER PASSWORD FROM TO
      sends the messages in DIR/mails with index FROM <= i < TO again over one connection
      (smtplib, implicit TLS, one login) and prints the seconds it took.
Run with Debian's /usr/bin/python3 (python3-aiosmtpd).
"""
import asyncio
import json
import os
import smtplib
import ssl
import sys
import time


def serve(folder, cert, key, user, password):
    from aiosmtpd.smtp import SMTP, AuthResult

    out = open(os.path.join(folder, "mails"), "a", encoding="latin-1")
    count = 0

    class Sink:
        async def handle_DATA(self, server, session, envelope):
            nonlocal count
            out.write(json.dumps({"from": envelope.mail_from, "to": envelope.rcpt_tos,
                                  "raw": envelope.original_content.decode("latin-1")}) + "\n")
            out.flush()
            count += 1
            with open(os.path.join(folder, "count.tmp"), "w") as f:
                f.write(str(count))
            os.rename(os.path.join(folder, "count.tmp"), os.path.join(folder, "count"))
            return "250 Message accepted"

    def authenticate(server, session, envelope, mechanism, auth_data):
        if mechanism == "PLAIN" and auth_data.login == user.encode() and \
                auth_data.password == password.encode():
            return AuthResult(success=True, auth_data=auth_data)
        return AuthResult(success=False, handled=False)

    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(
        lambda: SMTP(Sink(), hostname="mail.bench", authenticator=authenticate,
                     auth_required=True, auth_require_tls=False, loop=loop),
        host="127.0.0.1", port=0, ssl=ctx))
    port = server.sockets[0].getsockname()[1]
    with open(os.path.join(folder, "port.tmp"), "w") as f:
        f.write(str(port))
    os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
    loop.run_forever()


def send(folder, port, ca, user, password, first, last):
    with open(os.path.join(folder, "mails"), encoding="latin-1") as f:
        mails = [json.loads(line) for line in f][int(first):int(last)]
    ctx = ssl.create_default_context(cafile=ca)
    start = time.monotonic()
    with smtplib.SMTP_SSL("127.0.0.1", int(port), context=ctx) as s:
        s.login(user, password)
        for m in mails:
            s.sendmail(m["from"], m["to"], m["raw"].encode("latin-1"))
    print("%.3f" % (time.monotonic() - start))


if __name__ == "__main__":
    {"serve": serve, "send": send}[sys.argv[1]](*sys.argv[2:])
