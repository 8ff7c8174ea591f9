#!/usr/bin/python3
"""An account that tries to take another program's TCP port, as a local
attacker waits for an agent's restart: in a loop until its time is up, a
listener on the port in every form the kernel might let through beside
another listener (the any-addresses of both stacks, IPv6 alone, a loopback
address, one of 127/8 beside it, each with SO_REUSEADDR or SO_REUSEPORT).
A listener it gets keeps listening and serving: each connection it accepts
is reported with the bytes that came within a moment.

    port_squatter.py PORT SECONDS [--first]

Prints "ready" once the loop runs, "bound <form>" for each listener it got,
"connection <form> <bytes>" for each connection, and "tries <n>" at the end.
With --first it ends at the first listener it gets (the control: a port
nobody holds)."""
import select
import socket
import sys
import time

FORMS = [
    # (name, family, address, v6only, reuseaddr, reuseport)
    ("any6", socket.AF_INET6, "::", 0, 1, 0),
    ("any6-only", socket.AF_INET6, "::", 1, 1, 0),
    ("any6-reuseport", socket.AF_INET6, "::", 0, 1, 1),
    ("any4", socket.AF_INET, "0.0.0.0", None, 1, 0),
    ("any4-plain", socket.AF_INET, "0.0.0.0", None, 0, 0),
    ("any4-reuseport", socket.AF_INET, "0.0.0.0", None, 0, 1),
    ("loop4", socket.AF_INET, "127.0.0.1", None, 1, 0),
    ("loop4-reuseport", socket.AF_INET, "127.0.0.1", None, 1, 1),
    ("loop4-other", socket.AF_INET, "127.0.0.2", None, 1, 0),
    ("loop6", socket.AF_INET6, "::1", 1, 1, 0),
    ("loop6-reuseport", socket.AF_INET6, "::1", 1, 1, 1),
    ("mapped6", socket.AF_INET6, "::ffff:127.0.0.1", 0, 1, 0),
]


def attempt(form, port):
    name, family, address, v6only, reuseaddr, reuseport = form
    try:
        s = socket.socket(family, socket.SOCK_STREAM)
    except OSError:
        return None
    try:
        if v6only is not None:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, v6only)
        if reuseaddr:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if reuseport:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.bind((address, port))
        s.listen(16)
        s.setblocking(False)
        return s
    except OSError:
        s.close()
        return None


def main(argv):
    port, seconds = int(argv[1]), float(argv[2])
    first = "--first" in argv
    print("ready", flush=True)
    held = {}
    tries = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for form in FORMS:
            if form[0] in held:
                continue
            tries += 1
            s = attempt(form, port)
            if s is not None:
                held[form[0]] = s
                print("bound " + form[0], flush=True)
                if first:
                    print("tries %d" % tries, flush=True)
                    return 0
        # What a listener of ours got: served as the agent would be.
        ready, _, _ = select.select(list(held.values()), [], [], 0.001 if not held else 0.01)
        for s in ready:
            name = next(k for k, v in held.items() if v is s)
            try:
                conn, _ = s.accept()
            except OSError:
                continue
            conn.settimeout(0.5)
            try:
                data = conn.recv(4096)
            except OSError:
                data = b""
            print("connection %s %d" % (name, len(data)), flush=True)
            conn.close()
    print("tries %d" % tries, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
