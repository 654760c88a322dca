"""An SMTP server on loopback for the e-mail connection test (aiosmtpd). With a certificate it
offers STARTTLS and requires it, and requires AUTH (PLAIN or LOGIN) with the given user and
password after it; with "plain" instead of a certificate it offers neither TLS nor AUTH.
Delivered messages are appended to MAILBOX. Prints "ready <port>" once it listens.

    smtp_peer.py (CERT KEY | plain -) USER PASSWORD MAILBOX
"""
import socket
import threading
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

cert, key, user, password, mailbox = sys.argv[1:6]


class Handler:
    async def handle_DATA(self, server, session, envelope):
        with open(mailbox, "a", encoding="utf-8") as out:
            out.write("FROM %s\nTO %s\n%s\n.\n" % (envelope.mail_from, ",".join(envelope.rcpt_tos),
                                                   envelope.content.decode("utf-8", "replace")))
        return "250 OK"


def authenticate(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login.decode() == user and auth_data.password.decode() == password
    return AuthResult(success=ok)


probe = socket.socket()
probe.bind(("127.0.0.1", 0))
port = probe.getsockname()[1]
probe.close()

options = {}
if cert != "plain":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    options = dict(tls_context=context, require_starttls=True, auth_required=True,
                   auth_require_tls=True, authenticator=authenticate)
controller = Controller(Handler(), hostname="127.0.0.1", port=port, **options)
controller.start()
print("ready", port, flush=True)
threading.Event().wait()
