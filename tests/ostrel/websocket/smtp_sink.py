#!/usr/bin/python3
"""A loopback SMTP server for the mail tests (aiosmtpd).

Every accepted mail is written to OUT/<n>.json with the envelope, the raw
message, whether the session was under TLS and who logged in. The port is
written to the ready file once the server answers.
"""
import argparse
import asyncio
import json
import os
import socket
import ssl
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Sink:
    def __init__(self, out):
        self.out = out
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        login = getattr(session, "veltra_login", None)
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "data": envelope.content.decode("utf-8", "replace"),
            "tls": server.transport.get_extra_info("ssl_object") is not None,
            "login": login,
        }
        path = os.path.join(self.out, "%d.json" % self.count)
        with open(path + ".tmp", "w") as f:
            json.dump(record, f)
        os.rename(path + ".tmp", path)
        return "250 OK"


def authenticator(accepted):
    def check(server, session, envelope, mechanism, auth_data):
        login = auth_data.login.decode()
        ok = "%s:%s" % (login, auth_data.password.decode()) == accepted
        if ok:
            session.veltra_login = login
        return AuthResult(success=ok)
    return check


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--out", required=True)
    p.add_argument("--ready", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--mode", choices=["plain", "starttls", "ssl"], default="plain")
    p.add_argument("--auth")
    a = p.parse_args()
    kwargs = {}
    if a.mode != "plain":
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(a.cert, a.key)
        if a.mode == "ssl":
            kwargs["ssl_context"] = ctx
        else:
            kwargs["tls_context"] = ctx
            kwargs["require_starttls"] = True
    if a.auth:
        kwargs["authenticator"] = authenticator(a.auth)
        kwargs["auth_require_tls"] = a.mode != "plain"
    port = free_port()
    controller = Controller(Sink(a.out), hostname="127.0.0.1", port=port, **kwargs)
    controller.start()
    with open(a.ready + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(a.ready + ".tmp", a.ready)
    try:
        while True:
            time.sleep(1)
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
