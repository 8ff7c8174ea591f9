#!/usr/bin/python3
"""A local user's flood of job messenger reports (raw EXMLDJ2 frames, each
named as the messenger names itself, so that the agent answers it) for jobs
that are not his: on each of LINKS links it sends frame after frame as fast
as the agent takes them, and when the agent ends a link it connects again at
once, as an attacker does. With --kind it floods with another kind of input
instead (KINDS: a frame that is none, a message the link may not carry, a
request nobody serves, a second greeting, ...). To the agent on 127.0.0.1,
or on --host (an address of the test's own network namespace). Every link it
opens is closed at its end. Waits are on the links (selectors), never on
sleeps.

    report_flood_client.py PORT LINKS JOB... [--user UID:GID] [--seconds N]
                           [--kind KIND] [--host ADDRESS]

Link i reports on JOB[i % len(JOB)]. It says "flooding" once as many links
as LINKS have had their connects answered (their first frames sent, or
ended by the agent), so that the flood is under way whatever the network
made a connect wait for, "flooded N" once it has flooded for --say N
seconds after that, and ends when its standard input ends (or after
--seconds, also when it never got to flooding, or once the links it was to
open in all, --until N, have ended) with one line of counts:
    links <opened> ended <ended by the agent> answers <QUITTs read>
    most <QUITTs read on one link> bytes <sent>
With --reset he sends nothing: each link, once greeted, is reset by him
(SO_LINGER 0) and opened again. With --once JOB it sends one report on JOB (return code
--retcode, default 8) on one link instead, and says what came back:
    answer <OK|NK> <message number> <its text>[ then <end|more>]
(after "NK" it sends another report on the link: "end", the agent had ended
the link after its answer; "more", it answered that one too)."""
import argparse
import encodings.idna  # noqa: F401  (loaded before the user change: a host name's codec)
import errno
import os
import random
import selectors
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import link_peer  # noqa: E402
import sim_server  # noqa: E402

# Frames written to a link at once, at most BURST_BYTES of them but one
# frame at least; the agent reads what it takes.
BURST = 64
BURST_BYTES = 1 << 20
# An unknown message's bytes, as large as a frame may be (maxMsgSize 500,000).
HUGE = 490000
MAX_CONNECTS = 500000


def report(job, retcode=8, status=b"E", info=b"", identity=0, file=b"", variable=None):
    """EXMLDJ2 as the messenger writes it (604 bytes at its layout's
    offsets: version 12, the status, the info text blank-padded, the
    identity in the step list's words, an output file's name; with a
    variable (name, value, type) 1829, the variable's record at 604), in a
    frame named "*M"."""
    raw = bytearray(604 if variable is None else 1829)
    raw[0:16] = b"EXMLDJ2 01" + struct.pack("<Hi", 7, 0)
    struct.pack_into("<ii", raw, 16, job, retcode)
    raw[32:64] = info.ljust(32, b" ")[:32]
    struct.pack_into("<II", raw, 64, identity & 0xFFFFFFFF, identity >> 32)
    struct.pack_into("<h", raw, 76, 12)
    raw[82:84] = status + b"\0"
    raw[84:84 + len(file)] = file
    if variable is not None:
        name, value, kind = variable
        struct.pack_into("<ii", raw, 596, 604, 1225)
        raw[604:604 + len(name)] = name
        raw[804:804 + len(value)] = value
        raw[1828:1829] = kind
    body = sim_server.record(sim_server.SERVER_NAME_VAR, b"*M%d" % os.getpid())
    body += sim_server.user_data(bytes(raw), b"JPAKTJ_R")
    return link_peer.frame(body)


def message(name, module, values=None, sender=b""):
    """A message in a frame to `module`, named by `sender` when given."""
    body = sim_server.record(sim_server.SERVER_NAME_VAR, sender) if sender else b""
    return link_peer.frame(body + sim_server.user_data(sim_server.TABLE.build(name, values or {}),
                                                       module))


def greeting(name=b"PARTNER1"):
    """AgentData with a proof that is no one's."""
    return link_peer.agent_data(name, 2300, proof=bytes(range(16)))


def gss_frame():
    return link_peer.frame(b"\x55" * 64, b"GSS")


def huge_unknown():
    """A frame of HUGE bytes: a user message of a name no table knows, its
    bytes drawn from a generator of a fixed seed."""
    value = b"NOSUCHMS" + random.Random(4711).randbytes(HUGE - link_peer.HEADER_SIZE - 5 - 8)
    return link_peer.frame(bytes([0xFF]) + len(value).to_bytes(4, "little") + value)


# What a link of each kind sends: once, then its unit (for job JOB) again
# and again. Refused input of every kind, and a request the agent serves
# but whose answer no link takes (the link stays).
KINDS = {
    "report": (b"", report),
    "not-a-frame": (b"", lambda job: b"GET / HTTP/1.1\r\nHost: agent\r\n\r\n" + b"x" * 40),
    "exaktj": (b"", lambda job: message("EXAKTJ", b"JPAKTJ_R")),
    "ftxdata": (b"", lambda job: message("FTXDATA", b"FT_TASK")),
    "exquery": (greeting(), lambda job: message("EXQUERY", b"JXEXVAR")),
    "no-module": (greeting(), lambda job: message("EXQUERY", b"NOSUCHMD")),
    "not-served": (greeting(), lambda job: message("EXQUERY", b"JPAKTJ_R")),
    "second-greeting": (greeting(), lambda job: greeting()),
    "server-name": (b"", lambda job: greeting(b"*SERVER")),
    "gss": (b"", lambda job: gss_frame()),
    "greeted-gss": (greeting(), lambda job: gss_frame()),
    # From an address that is not allowed, a frame larger than a greeting.
    "oversize": (b"", lambda job: link_peer.header(5000) + b"\xff" * 100),
    "huge-unknown": (b"", lambda job: huge_unknown()),
}


class Link:
    def __init__(self, flood, job):
        self.flood = flood
        self.job = job
        first = flood.kind[0]
        self.burst = flood.burst(job)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setblocking(False)
        err = self.sock.connect_ex((flood.host, flood.port))
        if err not in (0, errno.EINPROGRESS):
            raise OSError(err, os.strerror(err))
        self.pending = memoryview(first + self.burst)
        self.received = b""
        self.frames = 0  # read, the greeting first
        self.sent = False
        self.answered = False  # its first frame sent, or ended by the agent
        flood.opened += 1
        flood.selector.register(self.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, self)

    def close(self):
        self.flood.selector.unregister(self.sock)
        self.sock.close()

    def ended(self, by_agent=True):
        """The agent (or, `by_agent` False, he) ended the link: its answers
        counted, a new one in its place."""
        flood = self.flood
        flood.ended += 1 if by_agent else 0
        self.answer()
        answers = max(0, self.frames - 1)
        flood.answers += answers
        flood.most = max(flood.most, answers)
        self.close()
        at = flood.links.index(self)
        if flood.until is not None and flood.opened >= flood.until:
            del flood.links[at]  # as many as he was to open
        else:
            flood.links[at] = Link(flood, self.job)

    def answer(self):
        if not self.answered:
            self.answered = True
            self.flood.answered += 1

    def readable(self):
        try:
            data = self.sock.recv(65536)
        except (ConnectionResetError, BrokenPipeError):
            data = b""
        except BlockingIOError:
            return
        if not data:
            self.ended()
            return
        self.received += data
        while len(self.received) >= link_peer.HEADER_SIZE:
            total = int(self.received[:8])
            if len(self.received) < total:
                break
            self.received = self.received[total:]
            self.frames += 1
        if self.flood.reset and self.frames > 0:
            # Greeted: he resets the link himself and connects again.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.ended(by_agent=False)

    def writable(self):
        if self.flood.reset:
            if not self.sent:
                self.sent = True
                self.flood.sent += 1
                self.answer()
            self.flood.selector.modify(self.sock, selectors.EVENT_READ, self)
            return
        try:
            n = self.sock.send(self.pending)
        except (ConnectionResetError, BrokenPipeError):
            self.ended()
            return
        except BlockingIOError:
            return
        except OSError as e:
            if e.errno in (errno.ECONNREFUSED, errno.ENOTCONN):
                self.ended()
                return
            raise
        self.flood.bytes += n
        if not self.sent:
            self.sent = True
            self.flood.sent += 1
            self.answer()
        self.pending = self.pending[n:]
        if not self.pending:
            self.pending = memoryview(self.burst)


class Flood:
    def __init__(self, port, count, jobs, reset=False, until=None, kind="report",
                 host="127.0.0.1"):
        self.port = port
        self.host = host
        self.kind = KINDS[kind]
        self.bursts = {}  # by job: each built once (a huge unit takes a while)
        self.reset = reset
        self.until = until
        self.selector = selectors.DefaultSelector()
        self.opened = self.ended = self.answers = self.most = self.bytes = self.sent = 0
        self.answered = 0
        self.links = []
        for i in range(count):
            self.links.append(Link(self, jobs[i % len(jobs)]))
        self.said = False

    def burst(self, job):
        if job not in self.bursts:
            one = self.kind[1](job)
            self.bursts[job] = one * max(1, min(BURST, BURST_BYTES // len(one)))
        return self.bursts[job]

    def run(self, seconds, say):
        self.selector.register(sys.stdin, selectors.EVENT_READ, None)
        deadline = time.monotonic() + seconds
        start = None  # once flooding
        while time.monotonic() < deadline and self.opened < MAX_CONNECTS and self.links:
            if say is not None and start is not None and time.monotonic() - start >= say:
                print("flooded %g" % say, flush=True)
                say = None
            wait = deadline if say is None or start is None else min(deadline, start + say)
            for key, events in self.selector.select(max(0, wait - time.monotonic())):
                if key.data is None:
                    if not os.read(sys.stdin.fileno(), 4096):
                        return
                    continue
                link = key.data
                if link not in self.links:
                    continue  # replaced by an earlier event of this turn
                if events & selectors.EVENT_READ:
                    link.readable()
                if link in self.links and events & selectors.EVENT_WRITE:
                    link.writable()
            if not self.said and self.answered >= len(self.links):
                self.said = True
                start = time.monotonic()
                print("flooding", flush=True)

    def close(self):
        for link in self.links:
            link.close()


def once(port, job, retcode):
    """One report on one link: the agent's answer, then whether it ended the link."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=60)
    try:
        link_peer.read_frame(sock)  # the greeting
        sock.sendall(report(job, retcode))
        answer = link_peer.read_frame(sock)
        quitt = [v for k, v in sim_server.records(answer[link_peer.HEADER_SIZE:])
                 if k in (sim_server.USER_DATA, sim_server.USER_DATA_LONG)][0]
        assert quitt[:8] == b"QUITT   ", quitt[:8]
        text = quitt[40:296].split(b"\0")[0].decode("latin-1").rstrip()
        result = quitt[16:18].decode()
        then = ""
        if result == "NK":
            # Another report on the link: a second answer, or the end the
            # agent made after the first one.
            try:
                sock.sendall(report(job, retcode))
                then = " then more" if link_peer.read_frame(sock) else " then end"
            except (ConnectionResetError, BrokenPipeError):
                then = " then end"
        print("answer %s %d %s%s" % (result, struct.unpack_from("<i", quitt, 36)[0], text, then),
              flush=True)
    finally:
        sock.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("links", type=int, nargs="?")
    parser.add_argument("jobs", type=int, nargs="*")
    parser.add_argument("--user")
    parser.add_argument("--seconds", type=float, default=120.0)
    parser.add_argument("--say", type=float)
    parser.add_argument("--until", type=int)
    parser.add_argument("--reset", action="store_true")
    parser.add_argument("--once", type=int, metavar="JOB")
    parser.add_argument("--retcode", type=int, default=8)
    parser.add_argument("--kind", choices=sorted(KINDS), default="report")
    parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args()
    if args.user:
        uid, gid = (int(x) for x in args.user.split(":"))
        os.setgroups([])
        os.setgid(gid)
        os.setuid(uid)
    if args.once is not None:
        once(args.port, args.once, args.retcode)
        return
    flood = Flood(args.port, args.links, args.jobs or [0], args.reset, args.until, args.kind,
                  args.host)
    try:
        flood.run(args.seconds, args.say)
    finally:
        flood.close()
    print("links %d ended %d answers %d most %d bytes %d" % (
        flood.opened, flood.ended, flood.answers, flood.most, flood.bytes), flush=True)


if __name__ == "__main__":
    main()
