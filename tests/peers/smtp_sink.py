#!/usr/bin/python3
"""An SMTP sink for the mail library's tests, on Debian's aiosmtpd.

Usage: smtp_sink.py [--listen HOST:PORT]... [--user U --password P]
                    [--mechanisms LOGIN,PLAIN] [--refuse TEXT]

Listens on every --listen address (default 127.0.0.1:0; port 0 picks a free
one), offers AUTH on a plain connection (the mechanisms given; a login is
accepted when it equals --user and --password) and refuses every recipient
whose address contains TEXT with "550 5.1.1 <address> refused".

Standard output, one record a line, each "<event> key=value ...", every value
in hexadecimal (lists: hexadecimal items joined by ","):
  ready ports=<port>,...          once everything listens
  auth mechanism= login= password= responses= ok=    for every AUTH attempt
  message from= to= data= login=  for every mail accepted, before its 250
data is the message as received after DATA, the server having removed the
dot stuffing. The sink ends at the end of its standard input.
"""
import argparse
import asyncio
import logging
import os
import sys
import threading

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def hexed(value):
    if isinstance(value, str):
        value = value.encode("utf-8", "surrogateescape")
    return value.hex()


def emit(event, **fields):
    parts = [event]
    for key, value in fields.items():
        if isinstance(value, (list, tuple)):
            parts.append(f"{key}=" + ",".join(hexed(v) for v in value))
        else:
            parts.append(f"{key}={hexed(value)}")
    sys.stdout.write(" ".join(parts) + "\n")
    sys.stdout.flush()


class RecordingSMTP(SMTP):
    """Challenges as clients expect them, and every client answer recorded."""
    AuthLoginUsernameChallenge = "Username:"
    AuthLoginPasswordChallenge = "Password:"

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.responses = []

    async def challenge_auth(self, *args, **kwargs):
        answer = await super().challenge_auth(*args, **kwargs)
        if isinstance(answer, bytes):
            self.responses.append(answer)
        return answer


class Handler:
    def __init__(self, refuse):
        self.refuse = refuse

    async def handle_RCPT(self, server, session, envelope, address, options):
        if self.refuse and self.refuse in address:
            return f"550 5.1.1 <{address}> refused"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        login = b""
        if session.authenticated and isinstance(session.auth_data, LoginPassword):
            login = session.auth_data.login
        emit("message", **{"from": envelope.mail_from}, to=envelope.rcpt_tos,
             data=envelope.original_content, login=login)
        return "250 OK"


def main():
    logging.getLogger("mail.log").setLevel(logging.ERROR)  # aiosmtpd's own deprecation notes
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", action="append", default=[])
    parser.add_argument("--user", default=None)
    parser.add_argument("--password", default=None)
    parser.add_argument("--mechanisms", default="LOGIN,PLAIN")
    parser.add_argument("--refuse", default=None)
    args = parser.parse_args()
    offered = set(args.mechanisms.split(",")) - {""}

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and args.user is not None
              and auth_data.login == args.user.encode()
              and auth_data.password == (args.password or "").encode())
        login = auth_data.login if isinstance(auth_data, LoginPassword) else b""
        password = auth_data.password if isinstance(auth_data, LoginPassword) else b""
        emit("auth", mechanism=mechanism, login=login, password=password,
             responses=server.responses, ok=b"1" if ok else b"0")
        server.responses = []
        # handled=False: the server answers a refusal itself (535).
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    handler = Handler(args.refuse)

    def factory():
        return RecordingSMTP(handler, hostname="sink.test", auth_require_tls=False,
                             authenticator=authenticator,
                             auth_exclude_mechanism=[m for m in ("LOGIN", "PLAIN")
                                                     if m not in offered])

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    ports = []
    for listen in args.listen or ["127.0.0.1:0"]:
        host, _, port = listen.rpartition(":")
        host = host.strip("[]")
        server = loop.run_until_complete(loop.create_server(factory, host, int(port)))
        ports.append(str(server.sockets[0].getsockname()[1]))
    sys.stdout.write("ready ports=" + ",".join(p.encode().hex() for p in ports) + "\n")
    sys.stdout.flush()

    def watch_stdin():
        while os.read(0, 4096):
            pass
        loop.call_soon_threadsafe(loop.stop)

    threading.Thread(target=watch_stdin, daemon=True).start()
    loop.run_forever()


if __name__ == "__main__":
    main()
