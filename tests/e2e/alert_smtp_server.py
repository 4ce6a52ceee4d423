#!/usr/bin/env python3
"""A mail server on 127.0.0.1 for the alert tests, built on aiosmtpd.

--tls starttls   offers STARTTLS and refuses mail and AUTH before it (auth LOGIN/PLAIN)
--tls implicit   TLS from the first byte (smtps)
--tls none       no TLS at all, and takes mail without a login: a client that insists on TLS
                 must send nothing here
Every message taken is recorded as one JSON line in --log: envelope, login, whether TLS was on,
and the message's bytes in base64.
"""
import argparse
import base64
import json
import logging
import os
import signal
import socket
import ssl
import threading
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


class Recorder:
    def __init__(self, log_path):
        self.log_path = log_path
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        entry = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "login": session.auth_data.login.decode() if session.auth_data else None,
            # STARTTLS sets session.ssl; implicit TLS shows only on the transport.
            "tls": session.ssl is not None or
            server.transport.get_extra_info("ssl_object") is not None,
            "data": base64.b64encode(envelope.original_content or envelope.content).decode(),
        }
        with self.lock, open(self.log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry) + "\n")
        return "250 Message accepted for delivery"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    # aiosmtpd warns of the implicit-TLS setting above and of its own deprecated login_data.
    warnings.simplefilter("ignore")
    logging.getLogger("mail.log").setLevel(logging.ERROR)
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls", choices=["starttls", "implicit", "none"], required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = isinstance(auth_data, LoginPassword) and \
            auth_data.login == args.user.encode() and auth_data.password == args.password.encode()
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    common = dict(hostname="127.0.0.1", port=free_port(), authenticator=authenticator)
    handler = Recorder(args.log)
    if args.tls == "starttls":
        controller = Controller(handler, tls_context=context, require_starttls=True,
                                auth_required=True, auth_require_tls=True, **common)
    elif args.tls == "implicit":
        # aiosmtpd cannot tell a connection that was TLS from the start, so it is told not to ask.
        controller = Controller(handler, ssl_context=context, auth_required=True,
                                auth_require_tls=False, **common)
    else:
        controller = Controller(handler, auth_required=False, auth_require_tls=False, **common)
    controller.start()

    temp = args.port_file + ".tmp"
    with open(temp, "w") as f:
        f.write(str(controller.port))
    os.rename(temp, args.port_file)
    signal.sigwait({signal.SIGTERM, signal.SIGINT})
    controller.stop()


if __name__ == "__main__":
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
    main()
