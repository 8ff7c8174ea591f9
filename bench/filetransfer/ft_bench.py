#!/usr/bin/python3
"""The message-based file transfer ("JXFTEX") measured: two jxagents of a
release build on loopback, linked by the simulated server's CONNECT (the
end-to-end test's set-up, agent/filetransfer/ft_e2e_test.py).

1. FT_SEND from disk to disk with compress 0, 1 and 2, against, in the same
   run and interleaved run by run:
     pipe   bench/filetransfer/sealed_pipe: the same file over one loopback
            TCP connection, one process each end, each frame of about 32 KiB
            sealed and unsealed with the protection of the agents' link (the
            link takes the qop of the server's logon, 3: AES-256 and MD5 per
            body): the protocol's limit on one core per side;
     plain  an unprotected loopback TCP copy (sendfile), for scale.
   Each FT_SEND is timed from the request to the later of both agents' end
   lines (11408); CPU seconds per GB of file of each agent from
   /proc/<pid>/stat before and after, of the pipe's ends from wait4.
2. The keep-alive path while a transfer runs: the simulated server's
   EXQUERY answered by EXINFO, idle and during a transfer in the
   performance test mode ([TEST] FT_Performance_Test: the source sends test
   data, the destination counts it), as ratios.
Every copy is checked by MD5; the load average stands beside every figure.

    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DJX_TESTS=OFF -DJX_BENCH=ON
    cmake --build build/release --target jxagent sealed_pipe
    JX_BINARY_DIR=$PWD/build/release /usr/bin/python3 bench/filetransfer/ft_bench.py [--mb 256]
        [--runs 3] [--test-mb 1024] [--cpus 4-7] [--markdown FILE]
"""
import argparse
import os
import signal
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
from transfer_bench import (MiB, Table, cpu_list, cpu_seconds, load_average,  # noqa: E402
                            md5, median, pipe_copy, spread)

# sealed_pipe seals with qop 3 unless told otherwise; the agents' link
# seals with the qop of their server's logon.
PIPE_QOP = 3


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


def ft_send(b, src, dst, compress):
    """(seconds, CPU of A, CPU of B, FT_QUIT, FT_STAs) of one FT_SEND, to the
    later of both agents' end lines."""
    a_pid, b_pid = b.agent_a.process.pid, b.agent_b.process.pid
    cpu_a, cpu_b = cpu_seconds(a_pid), cpu_seconds(b_pid)
    transfer = b.next_number()
    start = time.monotonic()
    quit, statuses = b.transfer(src, dst, compress=compress, transfer=transfer)
    assert quit["msgnr"] == 0, quit
    for agent in (b.agent_a, b.agent_b):
        agent.wait_log("U00011408 %d|" % transfer, timeout=600)
    seconds = time.monotonic() - start
    return (seconds, cpu_seconds(a_pid) - cpu_a, cpu_seconds(b_pid) - cpu_b, quit, statuses)


def load_range(loads):
    return "%.1f-%.1f" % (min(loads), max(loads)) if loads else ""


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


def throughput(b, args, size):
    """Part 1: the table of FT_SEND against the pipe and the plain copy."""
    src = b.path("bench.src")
    chunk = os.urandom(MiB)
    with open(src, "wb") as f:
        for i in range(args.mb):
            # Three quarters repeat a megabyte, the rest is new: compressible, not trivial.
            f.write(chunk if i % 4 else os.urandom(MiB))
    digest = md5(src)
    dst = b.path("bench.dst")
    keys = ("pipe", "plain", "0", "1", "2")
    times = {k: [] for k in keys}
    ratios = {k: [] for k in keys}
    cpu = {k: [] for k in keys}
    loads = {k: [] for k in keys}
    sent, stas = {}, {}

    def checked(key):
        assert md5(dst) == digest, "%s: the copy differs" % key
        os.unlink(dst)
        loads[key].append(os.getloadavg()[0])

    for run in range(args.runs):
        pipe, cpu_send, cpu_receive = pipe_copy(src, dst)
        checked("pipe")
        times["pipe"].append(pipe)
        cpu["pipe"].append((cpu_send, cpu_receive, pipe))
        times["plain"].append(tcp_copy(src, dst))
        checked("plain")
        line = ["pipe %.2f s" % pipe, "plain %.2f s" % times["plain"][-1]]
        for compress in ("0", "1", "2"):
            seconds, cpu_a, cpu_b, quit, statuses = ft_send(b, src, dst, compress.encode())
            checked(compress)
            times[compress].append(seconds)
            cpu[compress].append((cpu_a, cpu_b, seconds))
            sent[compress] = 100.0 * quit["anzahl_compr"] / quit["anzahl"]
            stas[compress] = len(statuses)
            line.append("c%s %.2f s" % (compress, seconds))
        for key in keys:
            ratios[key].append(pipe / times[key][-1])
        print("    run %d: %s (load %s)" % (run + 1, ", ".join(line), load_average()), flush=True)

    per_gb = 1e9 / size

    def cpu_cells(key):
        if not cpu[key]:
            return "", ""
        send = median([c[0] for c in cpu[key]]) * per_gb
        receive = median([c[1] for c in cpu[key]]) * per_gb
        busy = median([max(c[0], c[1]) / c[2] for c in cpu[key]])
        return "%.2f / %.2f" % (send, receive), "%.0f%%" % (100 * busy)

    table = Table("FT_SEND, %d MiB (three quarters repeated megabytes), medians of %d runs"
                  % (args.mb, args.runs))
    names = {"pipe": "sealed_pipe (qop %d, same protection)" % PIPE_QOP,
             "plain": "plain TCP copy (sendfile, unprotected)",
             "0": "FT_SEND compress 0", "1": "FT_SEND compress 1 (LZP)",
             "2": "FT_SEND compress 2 (strong)"}
    for key in keys:
        per_gb_cells = cpu_cells(key)
        table.add(names[key], "%.1f MiB/s" % (size / MiB / median(times[key])),
                  spread(ratios[key]) + "×", per_gb_cells[0], per_gb_cells[1],
                  "%.1f%%" % sent[key] if key in sent else "",
                  str(stas[key]) if key in stas else "", load_range(loads[key]))
    return table.markdown(("what", "throughput", "× pipe (min-max)",
                           "CPU s/GB sending / receiving", "busier side on a CPU",
                           "bytes sent", "FT_STA", "load"))


def keep_alive(b, args):
    """Part 2: EXQUERY idle and during test-mode transfers."""
    cp = b.cp_a
    idle = [exquery_round(cp) for _ in range(200)]
    lines = ["EXQUERY idle: %s (load %s)" % (describe(idle), load_average())]
    print(lines[-1], flush=True)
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
        lines.append("EXQUERY during a %d MiB test-mode transfer (compress %s, %.1f MiB/s): %s; "
                     "median %.1fx idle (load %s)" % (
                         args.test_mb, compress.decode(), args.test_mb / seconds, describe(busy),
                         statistics.median(busy) / statistics.median(idle), load_average()))
        print(lines[-1], flush=True)
    return "### The keep-alive path (EXQUERY → EXINFO)\n\n" + "".join(
        "- %s\n" % line for line in lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mb", type=int, default=256, help="size of the file sent (MiB)")
    parser.add_argument("--runs", type=int, default=3, help="interleaved runs of part 1")
    parser.add_argument("--test-mb", type=int, default=1024,
                        help="size of the test-mode transfers (MiB)")
    parser.add_argument("--cpus", default=None,
                        help="cores (taskset list, e.g. 4-7) for this process and every "
                        "process it starts")
    parser.add_argument("--markdown", default=None, help="also write the tables here")
    args = parser.parse_args()
    if args.cpus:
        # Set before the first process starts: each one inherits it.
        os.sched_setaffinity(0, cpu_list(args.cpus))
    else:
        args.cpus = ",".join(str(c) for c in sorted(os.sched_getaffinity(0)))
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    print("start %s, load %s, cores %s" % (started, load_average(), args.cpus),
          flush=True)
    out = []
    # A stop (Ctrl-C, SIGTERM) still ends the agents.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        Bench.setUpClass()
        b = Bench()
        qop = b.cp_a.qop
        assert qop == PIPE_QOP, "the agents' link seals with qop %d, the pipe with %d" % (
            qop, PIPE_QOP)
        out.append(throughput(b, args, args.mb * MiB))
        out.append(keep_alive(b, args))
    finally:
        Bench.doClassCleanups()
        text = "%s to %s, cores %s, load at the end %s\n\n" % (
            started, time.strftime("%H:%M UTC", time.gmtime()), args.cpus,
            load_average()) + "\n".join(out)
        print("\n" + text)
        if args.markdown:
            with open(args.markdown, "w") as f:
                f.write(text)


if __name__ == "__main__":
    main()
