#!/usr/bin/python3
"""A flood of links to a listen port, for the hostile tests and the
benchmark: loopback only, from a source address of the caller's choice in
127.0.0.0/8 (127.0.0.66 stands for a host that is not on the agent's allowed
list; the agent treats only 127.0.0.1 as this host), or between the two ends
of a test's own network namespace's veth pair (10.213.0.0/16 and
fd00:213::/32, see peer_flood_test.Namespace), at most MAX_LINKS links, and
every link it
opened is closed by close() or at the end of a `with` block. Waits are on
the links themselves (epoll), never on sleeps.

    with Flood(agent.port, source="127.0.0.66") as flood:
        flood.open(2000)                        # connected, idle
        flood.send_all(announce(480000))        # each begins a big frame
        flood.wait_ended(2000)                  # the agent closed them all

As a script it holds a flood until its standard input ends:
    flood_client.py PORT COUNT [--source 127.0.0.66] [--announce BYTES] [--settle]
With --settle it then waits until the agent has greeted or ended each link
and says how many it holds ("held N": greeted, not ended): the agent greets
every link it admits at once and resets one it refuses unread, so the
links' own ends tell what it keeps, whatever the kernel's tables show.
With --refill it keeps COUNT idle links open or under way, each one the far
end ends replaced at once by a new connect, as an attacker refills what the
agent closes; a line "queue N" on its standard input fires N more connects at
once (refilled alike), answered "queued N". --user UID:GID makes it that user
(after raising its descriptor limit as root), --userns then root of a user
namespace of its own. It stops by itself after
--seconds, or after MAX_CONNECTS connects in all.
"""
import argparse
import errno
import os
import resource
import select
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import agent_harness  # noqa: E402
import link_peer  # noqa: E402

MAX_LINKS = 20000
# Connects a refilling flood makes in all, at most.
MAX_CONNECTS = 2000000
DEFAULT_TIMEOUT = 60.0


def _local_ports():
    """Source ports below the system's ephemeral range and below the ports
    tests reserve for their listeners (agent_harness.reserve_port), taken in
    turn: other links use the ephemeral range, and a flood's link on
    127.0.0.66:P would keep a listener on the any-address from binding P."""
    low = agent_harness.ephemeral_low() - agent_harness.PORT_COUNT
    first = max(1024, low - MAX_LINKS - 2048)
    count = low - first
    start = (os.getpid() * 7919) % count
    n = 0
    while True:
        yield first + (start + n) % count
        n += 1


_PORTS = _local_ports()


def test_address(address):
    """Loopback, or an address of the tests' network namespaces' veth pairs."""
    return address.startswith(("127.", "10.213.", "fd00:213:")) or address == "::1"


def bind_source(sock, source):
    """Binds to `source` and a port from _local_ports (skipping ports in use)."""
    for _ in range(MAX_LINKS + 2048):
        try:
            sock.bind((source, next(_PORTS)))
            return
        except OSError as e:
            if e.errno != errno.EADDRINUSE:
                raise
    raise OSError(errno.EADDRINUSE, "no source port left below the ephemeral range")


def announce(length, sent=1024):
    """The start of a NAT frame that announces `length` bytes: its header
    and `sent` bytes of a record that never ends."""
    head = link_peer.header(length)
    body = bytes([0xFF]) + (length - 53).to_bytes(4, "little") + b"x" * max(0, sent - 5)
    return head + body[:sent]


def raise_descriptor_limit(needed):
    """Makes room for `needed` more descriptors in this process."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = len(os.listdir("/proc/self/fd")) + needed + 64
    if soft < want:
        if hard != resource.RLIM_INFINITY and hard < want:
            hard = want  # root may raise it
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


class Flood:
    """Links from `source` to host:port (several sources separated by
    commas: one after the other)."""

    def __init__(self, port, source="127.0.0.1", host="127.0.0.1"):
        self.sources = source.split(",")
        assert all(test_address(a) for a in self.sources + [host]), \
            "loopback or a test's namespace only"
        self.port = port
        self.host = host
        self.family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.links = []
        self.by_fd = {}      # fd -> link, for the links still watched
        self.ended = set()   # links the far end has closed
        self.closed = set()  # links closed here
        self.data = {}       # link -> bytes received
        self.epoll = select.epoll()

    # --- opening -----------------------------------------------------------

    def open(self, count, timeout=DEFAULT_TIMEOUT, require_all=True):
        """Opens `count` more links; returns them once all are connected (or,
        without `require_all`, those connected when the timeout passed: a
        listener that accepts nothing more leaves the rest in SYN_SENT)."""
        assert len(self.links) + count <= MAX_LINKS, "a flood is bounded"
        raise_descriptor_limit(count)
        opened = []
        waiting = {}
        poller = select.epoll()
        try:
            for n in range(count):
                s = socket.socket(self.family, socket.SOCK_STREAM)
                s.setblocking(False)
                bind_source(s, self.sources[n % len(self.sources)])
                try:
                    s.connect((self.host, self.port))
                except BlockingIOError:
                    pass
                opened.append(s)
                self.links.append(s)
                waiting[s.fileno()] = s
                poller.register(s.fileno(), select.EPOLLOUT)
            deadline = time.monotonic() + timeout
            while waiting:
                left = deadline - time.monotonic()
                if left <= 0:
                    if require_all:
                        raise AssertionError("%d of %d links not connected" % (
                            len(waiting), count))
                    break
                for fd, _ in poller.poll(left):
                    s = waiting.pop(fd)
                    poller.unregister(fd)
                    if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                        self.ended.add(s)  # refused or reset: the far end ended it
        finally:
            poller.close()
        for s in opened:
            if s in self.ended:
                continue
            self.by_fd[s.fileno()] = s
            self.epoll.register(s.fileno(), select.EPOLLIN | select.EPOLLRDHUP)
        return [s for s in opened if s.fileno() not in waiting and s not in self.ended]

    # --- sending and reading ----------------------------------------------

    def send_all(self, data, links=None):
        """Sends `data` on each link (as much as it takes at once)."""
        for s in links if links is not None else self.links:
            if s in self.ended or s in self.closed:
                continue
            try:
                s.send(data)
            except (BlockingIOError, ConnectionError, OSError):
                pass

    def _read(self, s):
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    self.ended.add(s)
                    return
                self.data[s] = self.data.get(s, b"") + chunk
        except BlockingIOError:
            return
        except ConnectionError:
            self.ended.add(s)

    def serve(self, until, timeout=DEFAULT_TIMEOUT, what="the flood"):
        """Reads what comes on the links until `until()` holds."""
        deadline = time.monotonic() + timeout
        while not until():
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out waiting for %s: %d links ended, %d greeted" % (
                    what, len(self.ended), self.greeted()))
            for fd, _ in self.epoll.poll(min(left, 1.0)):
                s = self.by_fd.get(fd)
                if s is None:
                    continue
                self._read(s)
                if s in self.ended:
                    self.epoll.unregister(fd)
                    del self.by_fd[fd]

    def greeted(self):
        """Links that hold the agent's whole greeting (122 bytes)."""
        return sum(1 for d in self.data.values() if len(d) >= 122)

    def is_greeted(self, s):
        return len(self.data.get(s, b"")) >= 122

    def wait_ended(self, count, timeout=DEFAULT_TIMEOUT):
        self.serve(lambda: len(self.ended) >= count, timeout, "%d links ended" % count)

    def wait_settled(self, timeout=DEFAULT_TIMEOUT):
        """Until every open link is greeted or ended."""
        def settled():
            return all(s in self.ended or s in self.closed or self.is_greeted(s)
                       for s in self.links)
        self.serve(settled, timeout, "every link greeted or ended")

    def open_links(self):
        """The links that neither end has closed."""
        return [s for s in self.links if s not in self.ended and s not in self.closed]

    def close_link(self, s):
        if s in self.closed:
            return
        fd = s.fileno()
        if fd in self.by_fd:
            self.epoll.unregister(fd)
            del self.by_fd[fd]
        s.close()
        self.closed.add(s)

    def close(self):
        for s in self.links:
            self.close_link(s)
        self.links = []
        self.epoll.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class Refill:
    """Idle links from `source` kept at a number: each one the far end ends
    (closed, reset, refused) is replaced at once by a new connect, which is
    not waited for; what the agent sends (its greeting) is read and dropped.
    With `uids` (as root) link i is a socket of uids[i % len(uids)], and so
    is its replacement. Bounded by `seconds` and MAX_CONNECTS."""

    def __init__(self, port, source="127.0.0.1", host="127.0.0.1", seconds=120.0, uids=None):
        assert test_address(source) and test_address(host), "loopback or a test's namespace only"
        self.port, self.source, self.host = port, source, host
        self.uids = uids
        self.deadline = time.monotonic() + seconds
        self.epoll = select.epoll()
        self.links = {}  # fd -> (socket, its uid or None)
        self.received = {}  # fd -> bytes the agent sent on it
        self.connects = 0
        self.ended = 0

    def _socket(self, uid):
        """A socket of `uid` (None: this process's): the kernel records the
        effective uid of its maker as its owner."""
        if uid is None:
            return socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        os.seteuid(uid)
        try:
            return socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        finally:
            os.seteuid(0)

    def _open(self, uid=None):
        s = self._socket(uid)
        s.setblocking(False)
        try:
            bind_source(s, self.source)
            s.connect((self.host, self.port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            self.ended += 1
            return
        self.connects += 1
        self.links[s.fileno()] = (s, uid)
        self.received[s.fileno()] = 0
        self.epoll.register(s.fileno(), select.EPOLLIN | select.EPOLLRDHUP)

    def add(self, count):
        """`count` more links (fired at once)."""
        for _ in range(count):
            if self.connects >= MAX_CONNECTS:
                return
            self._open(self.uids[self.connects % len(self.uids)] if self.uids else None)

    def held(self):
        """Its links the agent greeted that are still open."""
        return sum(1 for n in self.received.values() if n >= 122)

    def _serve(self, fd):
        s, uid = self.links[fd]
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                self.received[fd] += len(chunk)
        except BlockingIOError:
            return
        except OSError:
            pass
        self.epoll.unregister(fd)
        del self.links[fd]
        del self.received[fd]
        s.close()
        self.ended += 1
        if self.connects < MAX_CONNECTS:
            self._open(uid)  # refilled at once, by the same user

    def run(self, commands):
        """Refills until `commands` (a readable file) ends or the time is up;
        its lines "queue N" add N links, "count" asks how many are held,
        "await N SECONDS" waits for N held first, as long as the agent takes
        one more within SECONDS of the last (a loaded machine is slow, not
        stuck)."""
        self.epoll.register(commands.fileno(), select.EPOLLIN)
        awaited = None  # [links, seconds, deadline, held when it was set]
        try:
            while time.monotonic() < self.deadline and self.connects < MAX_CONNECTS:
                for fd, _ in self.epoll.poll(0.1 if awaited else 1.0):
                    if fd != commands.fileno():
                        if fd in self.links:
                            self._serve(fd)
                        continue
                    line = commands.readline()
                    if not line:
                        return
                    words = line.split()
                    if len(words) == 2 and words[0] == "queue":
                        self.add(int(words[1]))
                        print("queued %s" % words[1], flush=True)
                    elif words == ["count"]:
                        print("held %d" % self.held(), flush=True)
                    elif len(words) == 3 and words[0] == "await":
                        awaited = [int(words[1]), float(words[2]),
                                   time.monotonic() + float(words[2]), self.held()]
                if awaited:
                    held = self.held()
                    if held > awaited[3]:
                        awaited[2], awaited[3] = time.monotonic() + awaited[1], held
                    if held >= awaited[0] or time.monotonic() > awaited[2]:
                        print("held %d" % held, flush=True)
                        awaited = None
        finally:
            self.close()

    def close(self):
        for s, _ in self.links.values():
            s.close()
        self.links = {}
        self.epoll.close()


def become(user):
    """This process becomes the user "UID:GID" (from root): its own ids only."""
    uid, gid = (int(x) for x in user.split(":"))
    os.setgroups([])
    os.setgid(gid)
    os.setuid(uid)


def root_in_own_namespace():
    """This (unprivileged) process becomes root of a user namespace of its
    own, as any user may: its own uid mapped to 0 there. False when the
    kernel does not let it."""
    import ctypes
    uid, gid = os.getuid(), os.getgid()
    libc = ctypes.CDLL(None, use_errno=True)
    # A process that changed its ids is not dumpable, and its /proc files
    # are root's: it could not write its own maps.
    libc.prctl(4, 1, 0, 0, 0)  # PR_SET_DUMPABLE
    if libc.unshare(0x10000000) != 0:  # CLONE_NEWUSER
        return False
    for name, text in (("uid_map", "0 %d 1" % uid), ("setgroups", "deny"),
                       ("gid_map", "0 %d 1" % gid)):
        with open("/proc/self/" + name, "w") as f:
            f.write(text)
    return os.getuid() == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("port", type=int)
    parser.add_argument("count", type=int)
    parser.add_argument("--source", default="127.0.0.66")
    parser.add_argument("--host", default="127.0.0.1", help="the address connected to")
    parser.add_argument("--uids", help="FIRST:COUNT: link i is a socket of uid FIRST + i %% COUNT")
    parser.add_argument("--announce", type=int, default=0,
                        help="each link begins a frame of this many bytes (32 KiB of it sent)")
    parser.add_argument("--timeout", type=float, default=10.0,
                        help="seconds to wait for the connects")
    parser.add_argument("--settle", action="store_true",
                        help="then say how many links the agent holds (greeted, not ended)")
    parser.add_argument("--refill", action="store_true",
                        help="keep COUNT idle links, each one ended replaced by a new connect")
    parser.add_argument("--descriptors", type=int, default=0,
                        help="links to make room for beyond COUNT (queued ones)")
    parser.add_argument("--seconds", type=float, default=120.0,
                        help="a refilling flood stops by itself after this long")
    parser.add_argument("--user", help="UID:GID to run as (from root)")
    parser.add_argument("--userns", action="store_true",
                        help="then become root of a user namespace of its own")
    args = parser.parse_args()
    raise_descriptor_limit(args.count + args.descriptors)
    if args.user:
        become(args.user)
    if args.userns and not root_in_own_namespace():
        print("no user namespace", flush=True)
        return
    if args.refill:
        uids = None
        if args.uids:
            first, count = (int(x) for x in args.uids.split(":"))
            uids = list(range(first, first + count))
        refill = Refill(args.port, args.source, args.host, args.seconds, uids)
        refill.add(args.count)
        print("open %d of %d" % (len(refill.links), args.count), flush=True)
        refill.run(sys.stdin)
        return
    with Flood(args.port, args.source, args.host) as flood:
        connected = flood.open(args.count, args.timeout, require_all=False)
        if args.announce:
            flood.send_all(announce(args.announce, min(32768, args.announce)), connected)
        print("open %d of %d" % (len(connected), args.count), flush=True)
        if args.settle:
            flood.wait_settled(args.timeout)
            held = sum(1 for s in flood.open_links() if flood.is_greeted(s))
            print("held %d" % held, flush=True)
        sys.stdin.read()


if __name__ == "__main__":
    try:
        main()
    except OSError as e:
        if e.errno != errno.EPIPE:
            raise
