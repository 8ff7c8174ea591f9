#!/usr/bin/python3
"""The message-based file transfer ("JXFTEX") measured: two jxagents of a
release build on loopback, linked by the simulated server's CONNECT (the
end-to-end test's set-up, agent/filetransfer/ft_e2e_test.py).

1. Throughput of FT_SEND from disk to disk with compress 0, 1 and 2, against
   a plain TCP copy of the same file over loopback in the same run (what a
   user would do by hand). The agent-to-agent transfer (FTXSEND) is the
   anchor the issue names; it is not built yet, so the TCP copy stands in.
2. The keep-alive path while a transfer runs: the simulated server's
   EXQUERY answered by EXINFO, idle and during a 1 GiB transfer in the
   performance test mode ([TEST] FT_Performance_Test: the source sends test
   data, the destination counts it), as ratios.

    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DJX_TESTS=OFF
    cmake --build build/release --target jxagent
    JX_BINARY_DIR=build/release /usr/bin/python3 bench/filetransfer/ft_bench.py [--mb 256]
"""
import argparse
import os
import socket
import statistics
import struct
import sys
import threading
import time

_HERE = os.path.dirname(os.path.abspath(__file__))
_ROOT = os.path.join(_HERE, "..", "..")
os.environ.setdefault("JX_SOURCE_DIR", _ROOT)
sys.path.insert(0, os.path.join(_ROOT, "agent", "filetransfer"))

import ft_e2e_test as ft  # noqa: E402
import sim_server  # noqa: E402


class Bench(ft.TwoAgentsTestCase):
    @classmethod
    def settings_for(cls, name):
        return {"TEST": {"FT_Performance_Test": "1"}}

    def runTest(self):
        pass


def tcp_copy(src, dst):
    """Seconds to copy the file over a loopback TCP connection (sendfile)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)

    def receive():
        peer, _ = listener.accept()
        with peer, open(dst, "wb") as f:
            while True:
                chunk = peer.recv(1 << 20)
                if not chunk:
                    break
                f.write(chunk)
    thread = threading.Thread(target=receive)
    start = time.monotonic()
    thread.start()
    with socket.create_connection(listener.getsockname()) as out, open(src, "rb") as f:
        out.sendfile(f)
    thread.join()
    listener.close()
    return time.monotonic() - start


def exquery_round(cp, until=None):
    """One EXQUERY answered: seconds; `until(message)` is told of the others."""
    start = time.monotonic()
    cp.send_request("EXQUERY", {"srvtime": sim_server.timestamp()}, number=9)
    while True:
        m = cp.read_message()
        if m["name"] == "EXINFO":
            return time.monotonic() - start
        cp._answer(m)
        if until is not None:
            until(m)


def describe(samples):
    samples = sorted(samples)
    p95 = samples[min(len(samples) - 1, int(len(samples) * 0.95))]
    return "median %.2f ms, p95 %.2f ms, max %.2f ms (%d)" % (
        statistics.median(samples) * 1000, p95 * 1000, samples[-1] * 1000, len(samples))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mb", type=int, default=256, help="size of the file sent")
    parser.add_argument("--test-mb", type=int, default=1024, help="size of the test-mode transfer")
    args = parser.parse_args()
    Bench.setUpClass()
    try:
        b = Bench()
        src = b.path("bench.src")
        chunk = os.urandom(1 << 20)
        with open(src, "wb") as f:
            for i in range(args.mb):
                # Three quarters repeat a megabyte, the rest is new: compressible, not trivial.
                f.write(chunk if i % 4 else os.urandom(1 << 20))
        size = os.path.getsize(src) / 1e6
        dst = b.path("bench.dst")
        anchor = min(tcp_copy(src, dst) for _ in range(3))
        print("file of %.0f MB; plain TCP copy over loopback: %.1f MB/s" % (size, size / anchor))
        for compress in (b"0", b"1", b"2"):
            start = time.monotonic()
            quit, statuses = b.transfer(src, dst, compress=compress)
            seconds = time.monotonic() - start
            assert quit["msgnr"] == 0, quit
            assert ft.md5(dst) == ft.md5(src)
            print("FT_SEND compress %s: %.1f MB/s (%.2fx the TCP copy), %.1f%% of the bytes "
                  "sent, %d FT_STA" % (compress.decode(), size / seconds, anchor / seconds,
                                       100.0 * quit["anzahl_compr"] / quit["anzahl"],
                                       len(statuses)))
            os.unlink(dst)

        cp = b.cp_a
        idle = [exquery_round(cp) for _ in range(200)]
        print("EXQUERY idle: " + describe(idle))
        # The performance test mode: test data from the source, counted at the destination.
        open(b.path("jx7_testdata"), "wb").close()
        for compress in (b"0", b"1"):
            transfer, number = b.next_number(), b.next_number()
            b.send(ft.ft_send(transfer, b.path("jx7_testdata_%d" % args.test_mb),
                              b.path("jx7_testdata_receive"), compress=compress), number)
            done = []

            def until(m):
                if m["name"] == "FT_QUIT" and struct.unpack_from("<I", m["raw"], 16)[0] == transfer:
                    done.append(ft.read_quit(m["raw"]))
            start = time.monotonic()
            busy = []
            while not done:
                busy.append(exquery_round(cp, until))
                time.sleep(0.005)
            seconds = time.monotonic() - start
            assert done[0]["msgnr"] == 0, done[0]
            print("EXQUERY during a %d MB test-mode transfer (compress %s, %.1f MB/s): %s; "
                  "median %.1fx idle" % (args.test_mb, compress.decode(),
                                         args.test_mb * 1.048576 / seconds, describe(busy),
                                         statistics.median(busy) / statistics.median(idle)))
    finally:
        Bench.doClassCleanups()


if __name__ == "__main__":
    main()
