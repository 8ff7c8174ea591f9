#!/usr/bin/python3
"""The fault proxy against real loopback sockets: the test holds both ends
(a client of the proxy and the target's accepted socket) and checks what
crosses, byte by byte."""
import hashlib
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fault_proxy import DOWN, UP, FaultProxy  # noqa: E402

TIMEOUT = 30.0


class Target:
    """A loopback listener standing for the proxied server."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(TIMEOUT)
        self.port = self.listener.getsockname()[1]

    def accept(self):
        sock, _ = self.listener.accept()
        sock.settimeout(TIMEOUT)
        return sock

    def close(self):
        self.listener.close()


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    return sock


def recv_exact(sock, n):
    parts = []
    while n > 0:
        data = sock.recv(min(n, 1 << 16))
        if not data:
            raise EOFError("end after %d more bytes were due" % n)
        parts.append(data)
        n -= len(data)
    return b"".join(parts)


def recv_to_end(sock):
    """Everything until the end; returns (bytes, "eof" or "reset")."""
    parts = []
    while True:
        try:
            data = sock.recv(1 << 16)
        except ConnectionResetError:
            return b"".join(parts), "reset"
        if not data:
            return b"".join(parts), "eof"
        parts.append(data)


def sender(sock, data):
    t = threading.Thread(target=sock.sendall, args=(data,), daemon=True)
    t.start()
    return t


class ProxyCase(unittest.TestCase):
    def setUp(self):
        self.target = Target()
        self.addCleanup(self.target.close)

    def proxy(self, **kw):
        proxy = FaultProxy(self.target.port, **kw)
        self.addCleanup(proxy.close)
        return proxy

    def link(self, proxy):
        """(client end, target end) of a new link through the proxy."""
        client = connect(proxy.port)
        self.addCleanup(client.close)
        server = self.target.accept()
        self.addCleanup(server.close)
        return client, server


class PassThrough(ProxyCase):
    def test_both_ways_at_once_and_half_close(self):
        proxy = self.proxy(buffer_size=64 * 1024)
        client, server = self.link(proxy)
        up, down = os.urandom(3 << 20), os.urandom(2 << 20)
        threads = [sender(client, up), sender(server, down)]
        got_down = []
        reader = threading.Thread(target=lambda: got_down.append(recv_exact(client, len(down))))
        reader.start()
        got_up = recv_exact(server, len(up))
        reader.join(TIMEOUT)
        for t in threads:
            t.join(TIMEOUT)
        self.assertEqual(hashlib.md5(got_up).digest(), hashlib.md5(up).digest())
        self.assertEqual(hashlib.md5(got_down[0]).digest(), hashlib.md5(down).digest())
        proxy.wait_count(DOWN, len(down))
        self.assertEqual(proxy.counts(), {UP: len(up), DOWN: len(down)})

        # The client's end reaches the target; the target may still answer.
        client.shutdown(socket.SHUT_WR)
        self.assertEqual(server.recv(10), b"")
        server.sendall(b"last words")
        server.close()
        self.assertEqual(recv_to_end(client), (b"last words", "eof"))
        proxy.wait_closed()
        self.assertFalse(proxy.links[0].reset)
        self.assertEqual(proxy.links[0].count, {UP: len(up), DOWN: len(down) + 10})

    def test_target_not_listening_resets_the_client(self):
        port = self.target.port
        self.target.close()
        with FaultProxy(port) as proxy:
            try:
                with connect(proxy.port) as client:
                    self.assertEqual(recv_to_end(client), (b"", "reset"))
            except ConnectionResetError:
                pass  # the reset came before connect() returned
            proxy.wait(lambda: proxy.refused == 1)

    def test_links_over_the_cap_are_reset(self):
        proxy = self.proxy(max_links=2)
        first, first_server = self.link(proxy)
        second, _ = self.link(proxy)
        proxy.wait(lambda: proxy.live_links() == 2)
        try:
            with connect(proxy.port) as third:
                self.assertEqual(recv_to_end(third), (b"", "reset"))
        except ConnectionResetError:
            pass  # the reset came before connect() returned
        proxy.wait(lambda: proxy.refused == 1)
        # A link that ends makes room for the next.
        first.close()
        self.assertEqual(first_server.recv(1), b"")
        first_server.close()
        proxy.wait(lambda: proxy.live_links() == 1)
        fourth, fourth_server = self.link(proxy)
        fourth.sendall(b"ping")
        self.assertEqual(recv_exact(fourth_server, 4), b"ping")

    def test_loopback_only(self):
        for kw in ({"target_host": "192.0.2.1"}, {"listen_host": "0.0.0.0"}):
            with self.subTest(**kw), self.assertRaises(ValueError):
                FaultProxy(self.target.port, **kw)

    def test_close_ends_links_and_listener(self):
        proxy = self.proxy()
        client, server = self.link(proxy)
        client.sendall(b"a")
        self.assertEqual(server.recv(1), b"a")
        proxy.close()
        self.assertEqual(recv_to_end(client)[0], b"")
        self.assertEqual(recv_to_end(server)[0], b"")
        with self.assertRaises(ConnectionRefusedError):
            connect(proxy.port)

    def test_as_a_script(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fault_proxy.py")
        proc = subprocess.Popen(["/usr/bin/python3", script, str(self.target.port)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            line = proc.stdout.readline()
            self.assertRegex(line, r"^port=\d+\n$")
            client, server = self.link_to(int(line[5:]))
            client.sendall(b"x" * 1000)
            recv_exact(server, 1000)
            server.sendall(b"y" * 7)
            recv_exact(client, 7)
            client.close()
            server.close()
            proc.stdin.close()
            self.assertEqual(proc.stdout.read(), "up=1000 down=7\n")
            self.assertEqual(proc.wait(TIMEOUT), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()

    def link_to(self, port):
        client = connect(port)
        self.addCleanup(client.close)
        server = self.target.accept()
        self.addCleanup(server.close)
        return client, server


class Faults(ProxyCase):
    def test_flip_one_byte_once(self):
        # Offsets inside the first read and beyond it, in both directions.
        size = 200000
        for direction, offset in ((UP, 0), (UP, 150001), (DOWN, 5), (DOWN, size - 1)):
            with self.subTest(direction=direction, offset=offset):
                proxy = self.proxy()
                rule = proxy.flip_at(direction, offset, xor=0x21)
                for n in range(2):
                    client, server = self.link(proxy)
                    src, dst = (client, server) if direction == UP else (server, client)
                    data = os.urandom(size)
                    t = sender(src, data)
                    got = recv_exact(dst, size)
                    t.join(TIMEOUT)
                    diff = [i for i in range(size) if got[i] != data[i]]
                    if n == 0:
                        self.assertEqual(diff, [offset])
                        self.assertEqual(got[offset], data[offset] ^ 0x21)
                    else:
                        self.assertEqual(diff, [], "fires once")
                self.assertEqual(rule.fired, 1)
                self.assertEqual(proxy.events, [("flip", direction, offset, 0)])

    def test_flip_armed_while_running(self):
        proxy = self.proxy()
        client, server = self.link(proxy)
        client.sendall(b"\0" * 1000)
        self.assertEqual(recv_exact(server, 1000), b"\0" * 1000)
        proxy.flip_at(UP, 1500)
        client.sendall(b"\0" * 1000)
        self.assertEqual(recv_exact(server, 1000), b"\0" * 500 + b"\xff" + b"\0" * 499)

    def test_reset_at_once(self):
        proxy = self.proxy()
        rule = proxy.reset_after(UP, 0)
        try:
            with connect(proxy.port) as client:
                self.assertEqual(recv_to_end(client), (b"", "reset"))
        except ConnectionResetError:
            pass  # the reset came before connect() returned
        with self.target.accept() as server:
            self.assertEqual(recv_to_end(server), (b"", "reset"))
        proxy.wait_fired(rule)

    def test_reset_after_n_bytes(self):
        for direction, count in ((UP, 1), (UP, 5000), (DOWN, 70001)):
            with self.subTest(direction=direction, count=count):
                proxy = self.proxy()
                rule = proxy.reset_after(direction, count)
                client, server = self.link(proxy)
                src, dst = (client, server) if direction == UP else (server, client)
                data = os.urandom(100000)
                reset_on_send = False
                try:
                    src.sendall(data)
                except (ConnectionResetError, BrokenPipeError):
                    reset_on_send = True  # the reset came before the last byte left
                got, end = recv_to_end(dst)
                self.assertEqual(got, data[:count])
                self.assertEqual(end, "reset")
                got, end = recv_to_end(src)
                self.assertEqual(got, b"")
                # Once a send has reported it, the reset reads as an end.
                self.assertEqual(end, "eof" if reset_on_send else "reset")
                proxy.wait_fired(rule)
                self.assertTrue(proxy.links[0].reset)
                self.assertEqual(proxy.count(direction), count)
                # Once: the next link passes everything.
                client, server = self.link(proxy)
                client.sendall(data)
                self.assertEqual(recv_exact(server, len(data)), data)

    def test_stall_holds_a_bounded_buffer_until_resume(self):
        buffer = 64 * 1024
        proxy = self.proxy(buffer_size=buffer)
        client, server = self.link(proxy)
        proxy.stall(UP)
        # Fill everything on the way: the client's send buffer, the proxy's.
        client.setblocking(False)
        block = os.urandom(1 << 16)
        sent = []
        try:
            while True:
                sent.append(block[:client.send(block)])
        except BlockingIOError:
            pass
        client.setblocking(True)
        client.settimeout(TIMEOUT)
        proxy.wait_received(UP, buffer)
        self.assertLessEqual(proxy.received(UP), buffer)
        # The other way still flows; once that crossed, the held bytes had
        # their chance to slip through.
        server.sendall(b"marker")
        self.assertEqual(recv_exact(client, 6), b"marker")
        server.setblocking(False)
        with self.assertRaises(BlockingIOError):
            server.recv(1)
        server.setblocking(True)
        server.settimeout(TIMEOUT)
        self.assertEqual(proxy.count(UP), 0)

        proxy.resume()
        up = b"".join(sent)
        self.assertEqual(recv_exact(server, len(up)), up)
        self.assertEqual(proxy.count(UP), len(up))

    def test_stall_after_n_bytes_holds_the_rest_until_resume(self):
        for direction, count in ((UP, 0), (UP, 5000), (DOWN, 70001)):
            with self.subTest(direction=direction, count=count):
                proxy = self.proxy()
                rule = proxy.stall_after(direction, count)
                client, server = self.link(proxy)
                src, dst = (client, server) if direction == UP else (server, client)
                data = os.urandom(100000)
                done = sender(src, data)
                self.assertEqual(recv_exact(dst, count), data[:count])
                proxy.wait_fired(rule)
                proxy.wait_received(direction, count + 1)
                # The other way still flows; once that crossed, held bytes
                # had their chance to slip through.
                dst.sendall(b"marker")
                self.assertEqual(recv_exact(src, 6), b"marker")
                self.assertEqual(proxy.count(direction), count)
                proxy.resume(direction)
                self.assertEqual(recv_exact(dst, len(data) - count), data[count:])
                done.join(TIMEOUT)
                # Once: the next link passes everything.
                client, server = self.link(proxy)
                client.sendall(data)
                self.assertEqual(recv_exact(server, len(data)), data)

    def test_stall_both_ways_and_resume_one(self):
        proxy = self.proxy()
        client, server = self.link(proxy)
        proxy.stall()
        client.sendall(b"up")
        server.sendall(b"down")
        proxy.wait_received(UP, 2)
        proxy.wait_received(DOWN, 4)
        proxy.resume(DOWN)
        self.assertEqual(recv_exact(client, 4), b"down")
        self.assertEqual(proxy.count(UP), 0)
        proxy.resume(UP)
        self.assertEqual(recv_exact(server, 2), b"up")

    def test_delay_each_way(self):
        proxy = self.proxy()
        client, server = self.link(proxy)
        proxy.set_delay(0.15)
        start = time.monotonic()
        client.sendall(b"?")
        recv_exact(server, 1)
        server.sendall(b"!")
        recv_exact(client, 1)
        self.assertGreaterEqual(time.monotonic() - start, 0.3)

    def test_rate_cap(self):
        proxy = self.proxy()
        client, server = self.link(proxy)
        proxy.set_rate(100000, UP)
        data = os.urandom(60000)
        start = time.monotonic()
        t = sender(client, data)
        self.assertEqual(recv_exact(server, len(data)), data)
        t.join(TIMEOUT)
        # 0.6 s at the cap, less one slice that may leave at once.
        self.assertGreaterEqual(time.monotonic() - start, 0.55)
        # Lifted: the same bytes come back the other way at once.
        proxy.clear_faults()
        server.sendall(data)
        self.assertEqual(recv_exact(client, len(data)), data)

    def test_rate_after_n_bytes(self):
        proxy = self.proxy()
        rule = proxy.rate_after(UP, 50000, 100000)
        client, server = self.link(proxy)
        data = os.urandom(110000)
        t = sender(client, data)
        self.assertEqual(recv_exact(server, 50000), data[:50000])
        proxy.wait_fired(rule)
        self.assertEqual(proxy.events, [("rate", UP, 50000, 0)])
        # From there the cap holds: 0.6 s for the rest, less one slice.
        start = time.monotonic()
        self.assertEqual(recv_exact(server, 60000), data[50000:])
        self.assertGreaterEqual(time.monotonic() - start, 0.55)
        t.join(TIMEOUT)
        # The other way is not capped.
        server.sendall(data)
        self.assertEqual(recv_exact(client, len(data)), data)

    def test_reset_all(self):
        proxy = self.proxy()
        pairs = [self.link(proxy) for _ in range(3)]
        proxy.wait(lambda: proxy.live_links() == 3)
        proxy.reset_all()
        for client, server in pairs:
            self.assertEqual(recv_to_end(client), (b"", "reset"))
            self.assertEqual(recv_to_end(server), (b"", "reset"))
        proxy.wait_closed()

    def test_wrong_arguments(self):
        proxy = self.proxy()
        for call in (lambda: proxy.flip_at("sideways", 1), lambda: proxy.flip_at(UP, -1),
                     lambda: proxy.reset_after(DOWN, -5), lambda: proxy.stall_after(UP, -1),
                     lambda: proxy.set_rate(0), lambda: proxy.rate_after(UP, 1, 0)):
            with self.assertRaises(ValueError):
                call()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
