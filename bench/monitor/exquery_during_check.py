#!/usr/bin/python3
"""EXQUERY against a real jxagent while it checks a file event over a large
tree, against the same agent idle.

One jxagent logged on to the simulated server (tests/peers/sim_server.py),
file events in timer mode without a file-count limit. Each round sends a
FILECOUNT FH_CHK over a tree of --files files ("*.log" through all levels;
its first check hits, so its FH_HIT marks the check's end) and meanwhile
sends EXQUERY after EXQUERY, one in flight, timing each to its EXINFO; then
as many idle. Prints medians, 99th percentiles and the worst, and the load.

  --pin same     the whole agent on one core (taskset -c of --cpus' first)
  --pin apart    the agent's loop thread on the first of --cpus, every other
                 thread (the check's worker) on the second
  --pin none     (default) as the scheduler likes

Usage: /usr/bin/python3 bench/monitor/exquery_during_check.py
       [--build build/release] [--files 100000] [--rounds 5]
       [--pin none|same|apart] [--cpus 5,6] [--dir D]
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(_ROOT, "tests", "peers"))
sys.path.insert(0, os.path.join(_ROOT, "agent", "monitor"))

import sim_server  # noqa: E402
from agent_harness import Agent  # noqa: E402
from file_event_e2e_test import fh_chk, fh_wadel, read_hit  # noqa: E402
from sim_server import SimServer  # noqa: E402

MODULE = b"JXFHEX"
SENDER = b"JXSRVTST"


def make_tree(top, files):
    """Files of a few hundred bytes in directories of 200, two levels deep;
    one in ten not "*.log"."""
    made = 0
    a = 0
    while made < files:
        for b in range(10):
            sub = os.path.join(top, "d%d" % a, "sub%d" % b)
            os.makedirs(sub, exist_ok=True)
            for f in range(200):
                if made == files:
                    return
                name = os.path.join(sub, "file%d%s" % (f, ".log" if f % 10 else ".txt"))
                with open(name, "wb") as out:
                    out.write(b"x" * ((made * 37) % 4096))
                made += 1
        a += 1


def pin(pid, mode, cpus):
    if mode == "none":
        return
    for tid in os.listdir("/proc/%d/task" % pid):
        tid = int(tid)
        core = cpus[0] if mode == "same" or tid == pid else cpus[1]
        os.sched_setaffinity(tid, {core})


def logged_on(build):
    os.environ["JX_BINARY_DIR"] = build
    server = SimServer()
    agent = Agent({"GLOBAL": {"logon": "0"}})
    agent.program = os.path.join(build, "agent", "core", "jxagent")
    values = dict(sim_server.EXSTRTQ2_VALUES, log_to_db=b"N", fe_version=b"1",
                  anonymous_fe=b"Y", max_file_count=0, check_interval=3600)
    message = sim_server.TABLE.build("EXSTRTQ2", dict(
        values, ip_dist=sim_server.TABLE.message_size("EXSTRTQ2", 2), ip_len=9),
        version=2) + b"127.0.0.1"
    cp = sim_server.start_logged_on(agent, server, message, b"E2EAGENT", "SYS1")
    return server, agent, cp


def query(cp, i):
    t0 = time.perf_counter()
    cp.send_request("EXQUERY", {"ping1": i}, number=9)
    while True:
        m = cp.read_message()
        assert m is not None, "the agent sent nothing"
        if m["name"] == "EXINFO":
            return time.perf_counter() - t0, None
        if m["name"] == "FH_HIT":
            # The check ended while this query was out; its EXINFO follows.
            cp.expect("EXINFO")
            return time.perf_counter() - t0, read_hit(m["raw"])


def during_check(cp, number, pattern):
    """EXQUERY times from FH_CHK until the check's FH_HIT; the hit."""
    cp.send_request(None, raw=fh_chk(number, pattern, type_="3", type2="1", op="3", size=1,
                                           hours=1, subdirectories="1"),
                    module=MODULE, sender=SENDER, number=31)
    times, hit, i = [], None, 0
    while hit is None:
        seconds, hit = query(cp, i)
        times.append(seconds)
        i += 1
    cp.send_request(None, raw=fh_wadel(number), module=MODULE, sender=SENDER, number=31)
    return times, hit


def report(name, values):
    values = sorted(values)
    p99 = values[min(len(values) - 1, int(0.99 * len(values)))]
    print("  %-16s %5d queries  median %7.1f us  p99 %7.1f us  max %7.1f us" % (
        name, len(values), statistics.median(values) * 1e6, p99 * 1e6, values[-1] * 1e6))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(_ROOT, "build", "release"))
    parser.add_argument("--files", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--pin", choices=("none", "same", "apart"), default="none")
    parser.add_argument("--cpus", default="5,6")
    parser.add_argument("--dir")
    args = parser.parse_args()
    cpus = [int(c) for c in args.cpus.split(",")]
    work = args.dir or tempfile.mkdtemp(prefix="exquery-check-")
    top = os.path.join(work, "tree")
    if not os.path.isdir(top):
        make_tree(top, args.files)
    server, agent, cp = logged_on(os.path.abspath(args.build))
    try:
        pattern = os.path.join(top, "*.log")
        during, idle, hits = [], [], []
        during_check(cp, 1, pattern)  # warm-up: the page cache and the workers
        pin(agent.process.pid, args.pin, cpus)
        for r in range(args.rounds):
            times, hit = during_check(cp, 2 + r, pattern)
            during += times
            hits.append(hit["file_count"])
            idle += [query(cp, i)[0] for i in range(len(times))]
        print("EXQUERY round trips, %d files (counted %s), pin %s%s, load %s" % (
            args.files, sorted(set(hits)), args.pin,
            "" if args.pin == "none" else " " + args.cpus,
            " ".join("%.1f" % v for v in os.getloadavg())))
        report("during a check", during)
        report("idle", idle)
    finally:
        agent.close()
        server.close()
        if not args.dir:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
