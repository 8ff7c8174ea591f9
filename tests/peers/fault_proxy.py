#!/usr/bin/python3
"""A TCP fault proxy for end-to-end tests: it listens on a loopback port
(ephemeral unless told), forwards every accepted link to a loopback target,
and injects the faults a test asks for, changeable while links run. One
thread serves every link with non-blocking sockets; memory is bounded (at
most `max_links` links, at most `buffer_size` bytes held per direction of a
link); the test ends it (close(), or the end of a `with` block).

    with FaultProxy(agent_b.port) as proxy:      # agent A connects to proxy.port
        proxy.stall(UP)                           # hold what A sends
        ...
        proxy.resume()
        proxy.flip_at(DOWN, 200)                  # B's byte 200 reaches A inverted
        proxy.reset_after(UP, 1 << 20)            # both ends reset after 1 MiB
        proxy.stall_after(UP, 1 << 20)            # UP held after 1 MiB, until resume()
        proxy.rate_after(UP, 1 << 20, 65536)      # UP capped at 64 KiB/s after 1 MiB
        proxy.wait_count(UP, 4096)                # 4096 bytes forwarded A -> B

Directions: UP is from the link's client (who connected to the proxy) to
the target, DOWN the way back. Offsets and counts of a link start at 0 with
its first byte in that direction; `count()` sums every link's forwarded
bytes. Flip, reset, stall and rate rules fire once (the first link that
reaches the offset), unless armed with once=False.

As a script, a pass-through (optionally delayed or capped) for benchmarks:
    fault_proxy.py TARGET_PORT [--listen PORT] [--delay S] [--rate BYTES_PER_S]
It prints "port=N", runs until its standard input ends, then prints
"up=N down=N".
"""
import argparse
import collections
import errno
import ipaddress
import os
import selectors
import socket
import struct
import sys
import threading
import time

UP = "up"
DOWN = "down"
BOTH = (UP, DOWN)

DEFAULT_TIMEOUT = 60.0
# A wait ends at the latest after this many of its timeouts, progress or not.
PROGRESS_WAIT_CAP = 5
DEFAULT_BUFFER = 256 * 1024
DEFAULT_MAX_LINKS = 16
# A capped direction sends at most this share of a second's bytes at once.
_RATE_SLICE = 0.005


def _directions(direction):
    if direction is None or direction == BOTH:
        return BOTH
    if direction not in BOTH:
        raise ValueError("direction must be UP, DOWN or None (both): %r" % (direction,))
    return (direction,)


def _check_loopback(host):
    if not ipaddress.ip_address(host).is_loopback:
        raise ValueError("fault proxy works on loopback only, not %s" % host)


def _reset(sock):
    """Closes with a reset (RST) instead of an orderly end."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


class _Rule:
    def __init__(self, kind, direction, offset, once, xor=0, rate=None):
        self.kind = kind
        self.direction = direction
        self.offset = offset
        self.once = once
        self.xor = xor
        self.rate = rate
        self.fired = 0


# Rules that stop a pipe exactly at their offset until they fire.
_AT_OFFSET = ("reset", "stall", "rate")


class _Pipe:
    """One direction of a link: bytes read from `src`, held with their
    arrival time, written to `dst`."""

    def __init__(self, direction, src, dst):
        self.direction = direction
        self.src = src
        self.dst = dst
        self.chunks = collections.deque()  # [arrival, bytes]
        self.held = 0
        self.read = 0  # bytes read from src (stream offset of the next byte)
        self.sent = 0  # bytes written to dst
        self.eof = False  # src ended its side
        self.shut = False  # the end passed on to dst
        self.next_free = 0.0  # rate cap: earliest time of the next send


class Link:
    """A proxied connection; `count[UP]`, `count[DOWN]` are its forwarded
    bytes, `closed` says whether it has ended (and `reset` whether by a reset)."""

    def __init__(self, number, client, upstream):
        self.number = number
        self.client = client
        self.upstream = upstream
        self.connecting = True
        self.pipes = {UP: _Pipe(UP, client, upstream), DOWN: _Pipe(DOWN, upstream, client)}
        self.closed = False
        self.reset = False

    @property
    def count(self):
        return {d: p.sent for d, p in self.pipes.items()}

    def __repr__(self):
        return "Link(%d, up=%d, down=%d%s)" % (
            self.number, self.pipes[UP].sent, self.pipes[DOWN].sent,
            ", reset" if self.reset else ", closed" if self.closed else "")


class FaultProxy:
    def __init__(self, target_port, target_host="127.0.0.1", *, listen_host="127.0.0.1",
                 listen_port=0, max_links=DEFAULT_MAX_LINKS, buffer_size=DEFAULT_BUFFER):
        _check_loopback(target_host)
        _check_loopback(listen_host)
        if max_links < 1 or buffer_size < 1:
            raise ValueError("max_links and buffer_size must be positive")
        self.target = (target_host, target_port)
        self.max_links = max_links
        self.buffer_size = buffer_size
        family = socket.AF_INET6 if ":" in listen_host else socket.AF_INET
        self._listener = socket.socket(family, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((listen_host, listen_port))
        self._listener.listen(64)
        self._listener.setblocking(False)
        self.host = listen_host
        self.port = self._listener.getsockname()[1]
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._wake_w.setblocking(False)
        self._cv = threading.Condition()
        self._stopping = False
        self._links = []  # live links
        self.links = []  # every link, in accept order
        self.refused = 0  # links reset at once: over max_links or target unreachable
        self.events = []  # (kind, direction, offset, link number) of fired faults
        self._totals = {UP: 0, DOWN: 0}
        self._stalled = {UP: False, DOWN: False}
        self._delay = {UP: 0.0, DOWN: 0.0}
        self._rate = {UP: None, DOWN: None}
        self._rules = []
        self._reset_pending = False
        self._failure = None
        self._sel = None
        self._thread = threading.Thread(target=self._run, name="fault-proxy-%d" % self.port,
                                        daemon=True)
        self._thread.start()

    # -- the test's side ---------------------------------------------------

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def address(self):
        return (self.host, self.port)

    def close(self):
        """Stops the thread and closes the listener and every link."""
        with self._cv:
            if self._stopping:
                return
            self._stopping = True
        self._wake()
        self._thread.join()
        self._wake_r.close()
        self._wake_w.close()

    def _change(self, fn):
        with self._cv:
            if self._failure is not None:
                raise RuntimeError("fault proxy thread failed") from self._failure
            fn()
            self._cv.notify_all()
        self._wake()

    def stall(self, direction=None):
        """Stops forwarding a direction (None: both) until resume(); what
        arrives meanwhile is held up to the buffer, then the sender waits."""
        def fn():
            for d in _directions(direction):
                self._stalled[d] = True
        self._change(fn)

    def resume(self, direction=None):
        def fn():
            for d in _directions(direction):
                self._stalled[d] = False
        self._change(fn)

    def set_delay(self, seconds, direction=None):
        """Holds each byte `seconds` after its arrival (latency; the
        throughput is then at most buffer_size / seconds)."""
        def fn():
            for d in _directions(direction):
                self._delay[d] = float(seconds)
        self._change(fn)

    def set_rate(self, bytes_per_second, direction=None):
        """Caps each link's direction at `bytes_per_second` (None: no cap)."""
        if bytes_per_second is not None and bytes_per_second <= 0:
            raise ValueError("rate must be positive or None")

        def fn():
            for d in _directions(direction):
                self._rate[d] = bytes_per_second
        self._change(fn)

    def flip_at(self, direction, offset, xor=0xFF, once=True):
        """Inverts (xor) the byte at `offset` of a link's stream in `direction`."""
        if not 0 <= offset or not 0 < xor <= 0xFF:
            raise ValueError("offset must be >= 0 and xor in 1..255")
        rule = _Rule("flip", _directions(direction)[0], offset, once, xor)
        self._change(lambda: self._rules.append(rule))
        return rule

    def reset_after(self, direction, count, once=True):
        """Forwards `count` bytes of a link's stream in `direction`, then
        resets both ends of that link."""
        if count < 0:
            raise ValueError("count must be >= 0")
        rule = _Rule("reset", _directions(direction)[0], count, once)
        self._change(lambda: self._rules.append(rule))
        return rule

    def stall_after(self, direction, count, once=True):
        """Forwards `count` bytes of a link's stream in `direction`, then
        stalls that direction as stall() does, until resume(): a peer held
        at a known point of its stream."""
        if count < 0:
            raise ValueError("count must be >= 0")
        rule = _Rule("stall", _directions(direction)[0], count, once)
        self._change(lambda: self._rules.append(rule))
        return rule

    def rate_after(self, direction, count, bytes_per_second, once=True):
        """Forwards `count` bytes of a link's stream in `direction`, then caps
        that direction at `bytes_per_second` as set_rate() does: a pace that
        changes at a known point of the stream, however late the test looks."""
        if count < 0 or bytes_per_second <= 0:
            raise ValueError("count must be >= 0 and the rate positive")
        rule = _Rule("rate", _directions(direction)[0], count, once, rate=bytes_per_second)
        self._change(lambda: self._rules.append(rule))
        return rule

    def clear_faults(self):
        """Removes every rule, delay, cap and stall: plain pass-through."""
        def fn():
            self._rules.clear()
            for d in BOTH:
                self._stalled[d] = False
                self._delay[d] = 0.0
                self._rate[d] = None
        self._change(fn)

    def reset_all(self):
        """Resets every live link now."""
        def fn():
            self._reset_pending = True
        self._change(fn)

    def count(self, direction):
        """Bytes forwarded in `direction` over every link so far."""
        with self._cv:
            return self._totals[direction]

    def counts(self):
        with self._cv:
            return dict(self._totals)

    def received(self, direction):
        """Bytes read from the sending side in `direction` (forwarded or held)."""
        with self._cv:
            return sum(link.pipes[direction].read for link in self.links)

    def live_links(self):
        with self._cv:
            return len(self._links)

    def wait(self, predicate, timeout=DEFAULT_TIMEOUT, what="condition"):
        """Waits until predicate() holds (evaluated under the proxy's lock
        after each change); raises TimeoutError when nothing crossed the
        proxy and no link came for `timeout` seconds (traffic is the
        programs' progress, which a loaded machine slows down), or after
        PROGRESS_WAIT_CAP times `timeout` in all."""
        start = since = time.monotonic()
        with self._cv:
            seen = None
            while not predicate():
                if self._failure is not None:
                    raise RuntimeError("fault proxy thread failed") from self._failure
                now = time.monotonic()
                current = (self._totals[UP], self._totals[DOWN], len(self.links))
                if current != seen:
                    seen, since = current, now
                left = min(since, start + (PROGRESS_WAIT_CAP - 1) * timeout) + timeout - now
                if left <= 0:
                    raise TimeoutError("fault proxy: no %s (nothing crossed for %.1f s)" %
                                       (what, now - since))
                self._cv.wait(left)

    def wait_count(self, direction, count, timeout=DEFAULT_TIMEOUT):
        self.wait(lambda: self._totals[direction] >= count, timeout,
                  "%d bytes %s" % (count, direction))

    def wait_received(self, direction, count, timeout=DEFAULT_TIMEOUT):
        self.wait(lambda: sum(l.pipes[direction].read for l in self.links) >= count,
                  timeout, "%d bytes read %s" % (count, direction))

    def wait_links(self, count, timeout=DEFAULT_TIMEOUT):
        """Waits until `count` links have been accepted (in all)."""
        self.wait(lambda: len(self.links) >= count, timeout, "%d links" % count)

    def wait_closed(self, timeout=DEFAULT_TIMEOUT):
        """Waits until no link is live."""
        self.wait(lambda: not self._links, timeout, "end of every link")

    def wait_fired(self, rule, timeout=DEFAULT_TIMEOUT):
        self.wait(lambda: rule.fired > 0, timeout, "%s at %d" % (rule.kind, rule.offset))

    # -- the proxy's thread ------------------------------------------------

    def _wake(self):
        try:
            self._wake_w.send(b"x")
        except (BlockingIOError, OSError):
            pass  # a wake-up is pending already, or the proxy has ended

    def _run(self):
        sel = self._sel = selectors.DefaultSelector()
        try:
            sel.register(self._wake_r, selectors.EVENT_READ, None)
            sel.register(self._listener, selectors.EVENT_READ, None)
            while True:
                with self._cv:
                    if self._stopping:
                        break
                    timeout = self._interests(sel)
                ready = sel.select(timeout)
                with self._cv:
                    if self._reset_pending:
                        self._reset_pending = False
                        for link in list(self._links):
                            self._close_link(link, reset=True)
                    for key, mask in ready:
                        if key.fileobj is self._wake_r:
                            try:
                                while self._wake_r.recv(4096):
                                    pass
                            except BlockingIOError:
                                pass
                        elif key.fileobj is self._listener:
                            self._accept()
                        else:
                            self._serve(key.data, key.fileobj, mask)
                    self._pump_all()
                    self._cv.notify_all()
        except BaseException as e:  # noqa: B902 - waiting tests must learn of it
            with self._cv:
                self._failure = e
                self._cv.notify_all()
            raise
        finally:
            with self._cv:
                for link in list(self._links):
                    self._close_link(link, reset=False)
                self._cv.notify_all()
            sel.close()
            self._listener.close()

    def _interests(self, sel):
        """Registers what each live link's sockets wait for; returns the
        select timeout up to the next delayed or capped send."""
        now = time.monotonic()
        timeout = None
        wanted = {}
        for link in self._links:
            if link.connecting:
                wanted[link.upstream] = (selectors.EVENT_WRITE, link)
                wanted.setdefault(link.client, (0, link))
                continue
            for pipe in link.pipes.values():
                ev, _ = wanted.get(pipe.src, (0, link))
                if not pipe.eof and pipe.held < self.buffer_size:
                    ev |= selectors.EVENT_READ
                wanted[pipe.src] = (ev, link)
                ev, _ = wanted.get(pipe.dst, (0, link))
                due = self._due(pipe, now)
                if due is not None:
                    if due <= now:
                        ev |= selectors.EVENT_WRITE
                    else:
                        timeout = due - now if timeout is None else min(timeout, due - now)
                wanted[pipe.dst] = (ev, link)
        for key in list(sel.get_map().values()):
            if key.data is not None and key.fileobj not in wanted:
                sel.unregister(key.fileobj)
        for sock, (ev, link) in wanted.items():
            try:
                key = sel.get_key(sock)
            except KeyError:
                key = None
            if ev == 0:
                if key is not None:
                    sel.unregister(sock)
            elif key is None:
                sel.register(sock, ev, link)
            elif key.events != ev:
                sel.modify(sock, ev, link)
        return timeout

    def _due(self, pipe, now):
        """When the pipe may write next (None: nothing to write)."""
        if self._stalled[pipe.direction]:
            return None
        if not pipe.chunks:
            return now if pipe.eof and not pipe.shut else None
        due = pipe.chunks[0][0] + self._delay[pipe.direction]
        if self._rate[pipe.direction] is not None:
            due = max(due, pipe.next_free)
        return due

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError as e:
                if e.errno in (errno.EMFILE, errno.ENFILE, errno.ECONNABORTED):
                    return
                raise
            if len(self._links) >= self.max_links:
                self.refused += 1
                _reset(client)
                continue
            client.setblocking(False)
            upstream = socket.socket(socket.AF_INET6 if ":" in self.target[0]
                                     else socket.AF_INET, socket.SOCK_STREAM)
            upstream.setblocking(False)
            for s in (client, upstream):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            link = Link(len(self.links), client, upstream)
            self.links.append(link)
            self._links.append(link)
            err = upstream.connect_ex(self.target)
            if err not in (0, errno.EINPROGRESS):
                self.refused += 1
                self._close_link(link, reset=True)

    def _serve(self, link, sock, mask):
        if link.closed:
            return
        if link.connecting:
            if sock is link.upstream and mask & selectors.EVENT_WRITE:
                err = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    self.refused += 1
                    self._close_link(link, reset=True)
                    return
                link.connecting = False
                self._check_resets(link)
            return
        if mask & selectors.EVENT_READ:
            for pipe in link.pipes.values():
                if pipe.src is sock and not link.closed:
                    self._read(link, pipe)

    def _read(self, link, pipe):
        room = self.buffer_size - pipe.held
        if room <= 0 or pipe.eof:
            return
        try:
            data = pipe.src.recv(min(room, 65536))
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            self._close_link(link, reset=True)
            return
        if not data:
            pipe.eof = True
            return
        start = pipe.read
        pipe.read += len(data)
        for rule in self._rules:
            if (rule.kind == "flip" and rule.direction == pipe.direction
                    and start <= rule.offset < pipe.read and not (rule.once and rule.fired)):
                data = bytearray(data)
                data[rule.offset - start] ^= rule.xor
                rule.fired += 1
                self.events.append(("flip", pipe.direction, rule.offset, link.number))
        pipe.chunks.append([time.monotonic(), bytes(data)])
        pipe.held += len(data)

    def _pump_all(self):
        for link in list(self._links):
            if link.connecting or link.closed:
                continue
            for pipe in link.pipes.values():
                if not link.closed:
                    self._pump(link, pipe)
            if not link.closed and all(p.shut for p in link.pipes.values()):
                self._close_link(link, reset=False)

    def _limit(self, link, pipe):
        """Bytes the pipe may forward before a reset, stall or rate rule
        fires (None: no limit)."""
        limit = None
        for rule in self._rules:
            if (rule.kind in _AT_OFFSET and rule.direction == pipe.direction
                    and not (rule.once and rule.fired)):
                if rule.offset < pipe.sent:
                    continue  # armed after this link had passed it
                left = rule.offset - pipe.sent
                limit = left if limit is None else min(limit, left)
        return limit

    def _check_resets(self, link):
        """Fires the reset, stall and rate rules a pipe has reached; True
        when the link was reset."""
        for pipe in link.pipes.values():
            for rule in self._rules:
                if (rule.kind in _AT_OFFSET and rule.direction == pipe.direction
                        and not (rule.once and rule.fired) and pipe.sent == rule.offset):
                    rule.fired += 1
                    self.events.append((rule.kind, pipe.direction, rule.offset, link.number))
                    if rule.kind == "stall":
                        self._stalled[pipe.direction] = True
                        continue
                    if rule.kind == "rate":
                        self._rate[pipe.direction] = rule.rate
                        continue
                    self._close_link(link, reset=True)
                    return True
        return False

    def _pump(self, link, pipe):
        now = time.monotonic()
        while not link.closed:
            if self._check_resets(link):
                return
            due = self._due(pipe, now)
            if due is None or due > now:
                return
            if not pipe.chunks:  # the source's end, all bytes forwarded
                try:
                    pipe.dst.shutdown(socket.SHUT_WR)
                except OSError:
                    self._close_link(link, reset=True)
                    return
                pipe.shut = True
                return
            chunk = pipe.chunks[0]
            data = chunk[1]
            size = len(data)
            rate = self._rate[pipe.direction]
            if rate is not None:
                size = min(size, max(1, int(rate * _RATE_SLICE)))
            limit = self._limit(link, pipe)
            if limit is not None:
                size = min(size, limit)
            try:
                n = pipe.dst.send(data[:size])
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                self._close_link(link, reset=True)
                return
            pipe.sent += n
            pipe.held -= n
            self._totals[pipe.direction] += n
            if rate is not None:
                pipe.next_free = max(pipe.next_free, now) + n / rate
            if n == len(data):
                pipe.chunks.popleft()
            else:
                chunk[1] = data[n:]
            if n < size:
                return  # the destination's buffer is full

    def _close_link(self, link, reset):
        if link.closed:
            return
        link.closed = True
        link.reset = reset
        for pipe in link.pipes.values():  # what was held is dropped, not kept
            pipe.chunks.clear()
            pipe.held = 0
        for sock in (link.client, link.upstream):
            # Before the close: a new socket may get the same descriptor.
            try:
                self._sel.unregister(sock)
            except (KeyError, ValueError):
                pass
            if reset:
                _reset(sock)
            else:
                sock.close()
        if link in self._links:
            self._links.remove(link)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("target_port", type=int)
    parser.add_argument("--target-host", default="127.0.0.1")
    parser.add_argument("--listen", type=int, default=0)
    parser.add_argument("--delay", type=float, default=0.0)
    parser.add_argument("--rate", type=float, default=None, help="bytes per second")
    parser.add_argument("--buffer", type=int, default=DEFAULT_BUFFER)
    args = parser.parse_args(argv)
    with FaultProxy(args.target_port, args.target_host, listen_port=args.listen,
                    buffer_size=args.buffer) as proxy:
        if args.delay:
            proxy.set_delay(args.delay)
        if args.rate:
            proxy.set_rate(args.rate)
        print("port=%d" % proxy.port, flush=True)
        while os.read(0, 4096):
            pass
        counts = proxy.counts()
    print("up=%d down=%d" % (counts[UP], counts[DOWN]), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
