#!/usr/bin/python3
"""FTXSEND and FT_SEND without compression, this build against a previous
release built from git, side by side in one run.

The previous release (--previous, a commit) is checked out with `git
worktree add` into a directory of its own outside the repository (--cache,
default /var/tmp/jx-bench/<commit>) and built there (Release, -DJX_TESTS=OFF
-DJX_BENCH=ON, the agent only); a later run finds it built. Each side gets
its pairs of agents: for FTXSEND two agents each logged on to a simulated
server of its own (transfer_bench.Agents), for FT_SEND two agents linked by
their server's CONNECT (ft_e2e_test's set-up), once without restart
records and once with them (ft_send_restart: the destination saves its
record of the file before each block's answer); on request FTXSEND also
appending to a file that is there (ftxsend_append: the receiver records
the bytes of each write before it makes it). Every run sends the same
file once through each pair and kind, the order alternating run by run
(new first, then previous first), and times each transfer to the later of
both agents' end lines (11408); every copy is checked by MD5. Printed: each
run's times, and per kind the median throughput of each side, the ratio
new/previous (median, min-max of the per-run ratios; and over the quiet
runs alone, where no thread of either pair waited on a run queue for more
than 2% (--quiet) of the transfer's time: on a shared machine the waits
for a CPU set most of the spread), the ratio of each side's fastest
transfer (the least disturbed), and the receiving agent's CPU seconds
per GB, its busiest thread (the one that receives and writes an FTXSEND;
the loop thread of FT_SEND, which unseals) and the rest, from each
thread's schedstat, with the whole agent's CPU new / previous per run
(median, min-max).

    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DJX_TESTS=OFF -DJX_BENCH=ON
    cmake --build build/release --target jxagent
    /usr/bin/python3 bench/filetransfer/against_release.py [--previous c67d8c6] [--mb 256]
        [--runs 5] [--cpus 4-7] [--agent-cpus 6,7] [--quiet 2]
        [--kinds ftxsend,ft_send,ft_send_restart[,ftxsend_append]] [--cache DIR] [--build-only]
        [--work /dev/shm]

--work puts the source and the copies in that directory (a tmpfs takes the
disk's write-back out of the figures); the agents' own directories stay in
/tmp. --agent-cpus holds every agent (every thread, and the threads it
starts later) to those cores and nothing else: with two cores for both
agents of a transfer, a thread that works beside the receiving one takes
its time from the two agents' own, as on a host whose cores are busy. The
agents then also wait for each other's core now and then (when the
scheduler puts the sending and the receiving thread on one core, a
transfer takes up to twice as long, with either build): --quiet 5 keeps
the runs where that did not happen. --agent-cpus 6:7 holds the sending
agents to core 6 and the receiving ones to core 7: no such waits, and a
receiving agent's CPU sets its speed.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

_HERE = os.path.dirname(os.path.abspath(__file__))
_ROOT = os.path.abspath(os.path.join(_HERE, "..", ".."))
os.environ.setdefault("JX_SOURCE_DIR", _ROOT)
os.environ.setdefault("JX_BINARY_DIR", os.path.join(_ROOT, "build", "release"))
sys.path.insert(0, os.path.join(_ROOT, "agent", "filetransfer"))
sys.path.insert(0, os.path.join(_ROOT, "tests", "peers"))
sys.path.insert(0, _HERE)

import agent_harness  # noqa: E402
import ft_e2e_test as ft  # noqa: E402
from transfer_bench import (A, B, MiB, Agents, cpu_list, load_average, md5,  # noqa: E402
                            median, write_random)


def run(args, **kw):
    print("  $ %s" % " ".join(args), flush=True)
    subprocess.run(args, check=True, **kw)


def previous_build(commit, cache):
    """The jxagent of `commit`, built in `cache` (a worktree of this
    repository and its build directory) unless it is there already."""
    full = subprocess.run(["git", "-C", _ROOT, "rev-parse", "--verify", commit + "^{commit}"],
                          check=True, capture_output=True, text=True).stdout.strip()
    base = os.path.join(cache or "/var/tmp/jx-bench", full[:12])
    source, build = os.path.join(base, "src"), os.path.join(base, "build")
    program = os.path.join(build, "agent", "core", "jxagent")
    stamp = os.path.join(base, "built")
    if os.path.exists(stamp) and os.path.exists(program):
        return program
    os.makedirs(base, exist_ok=True)
    if not os.path.exists(os.path.join(source, ".git")):
        add = ["git", "-C", _ROOT, "worktree", "add", "--detach", source, full]
        try:
            run(add)
        except subprocess.CalledProcessError:
            # A stale registration (its directory removed) refuses the add.
            run(["git", "-C", _ROOT, "worktree", "prune"])
            run(add)
    env = dict(os.environ, CCACHE_BASEDIR=source, CCACHE_NOHASHDIR="1")
    run(["cmake", "-S", source, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         "-DJX_TESTS=OFF", "-DJX_BENCH=ON"], env=env, stdout=subprocess.DEVNULL)
    run(["cmake", "--build", build, "-j4", "--target", "jxagent"], env=env)
    open(stamp, "w").close()
    return program


class FtPair(ft.TwoAgentsTestCase):
    """Two agents of `program` linked for FT_SEND (ft_e2e_test's set-up)."""
    program = None

    @classmethod
    def start_agent(cls, name, settings):
        # As the test case does, with this pair's program.
        original = agent_harness.Agent.start

        def start(agent, *a, **kw):
            agent.program = cls.program
            return original(agent, *a, **kw)
        agent_harness.Agent.start = start
        try:
            return super().start_agent(name, settings)
        finally:
            agent_harness.Agent.start = original

    def runTest(self):
        pass


def ft_pair(program):
    pair = type("FtPair", (FtPair,), {"program": program})
    pair.setUpClass()
    return pair()


def hold_to(pid, cpus):
    """Holds every thread of the process `pid` to `cpus`; the threads it
    starts later inherit it from the one that starts them."""
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            os.sched_setaffinity(int(tid), cpus)
        except (ProcessLookupError, FileNotFoundError):
            pass  # a thread that ended meanwhile


def agent_cores(text):
    """The cores of the sending and of the receiving agent: "6,7" both on
    both, "6:7" the sending agent on 6 and the receiving one on 7."""
    sending, _, receiving = text.partition(":")
    return cpu_list(sending), cpu_list(receiving or sending)


class Threads:
    """The threads of the agents while a transfer runs, from their
    schedstat (read every 20 ms: a thread that ends keeps its last
    reading): CPU seconds of each thread of the receiving agent, and the
    seconds the threads of both agents waited on a run queue (another
    program had their CPU)."""

    def __init__(self, sending, receiving):
        self.pids = (sending, receiving)
        self.seen = {}
        self.before = self.read()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.sample)
        self.thread.start()

    def read(self):
        out = {}
        for pid in self.pids:
            for tid in os.listdir("/proc/%d/task" % pid):
                try:
                    with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                        run, wait = f.read().split()[:2]
                    out[(pid, tid)] = (int(run) / 1e9, int(wait) / 1e9)
                except (OSError, ValueError):
                    pass
        return out

    def sample(self):
        while not self.stop.is_set():
            self.seen.update(self.read())
            time.sleep(0.02)

    def end(self):
        """(CPU seconds of the receiving agent's busiest thread, of the
        rest of it, seconds waited for a CPU by both agents)."""
        self.stop.set()
        self.thread.join()
        self.seen.update(self.read())
        grown = {key: (value[0] - self.before.get(key, (0, 0))[0],
                       value[1] - self.before.get(key, (0, 0))[1])
                 for key, value in self.seen.items()}
        receiving = sorted((run for (pid, _), (run, _) in grown.items()
                            if pid == self.pids[1]), reverse=True)
        return (receiving[0], sum(receiving[1:]), sum(wait for _, wait in grown.values()))


def ft_send_once(pair, src, dst, flag=b"0"):
    transfer = pair.next_number()
    threads = Threads(pair.agent_a.process.pid, pair.agent_b.process.pid)
    start = time.monotonic()
    quit, _ = pair.transfer(src, dst, compress=b"0", flag=flag, transfer=transfer)
    assert quit["msgnr"] == 0, quit
    for agent in (pair.agent_a, pair.agent_b):
        agent.wait_log("U00011408 %d|" % transfer, timeout=600)
    return (time.monotonic() - start,) + threads.end()


def ft_send_restart_once(pair, src, dst):
    # Restart records kept: the destination's record of the file saved
    # before each block's answer.
    return ft_send_once(pair, src, dst, flag=b"1")


def ftxsend_once(agents, src, dst):
    threads = Threads(agents.pid(A), agents.pid(B))
    seconds, _, _, ok = agents.transfer(src, dst, compress=b"0")
    assert ok, agents.tail()
    return (seconds,) + threads.end()


def ftxsend_append_once(agents, src, dst):
    # Appended to a file that is there (empty, so that the copy is the
    # source): the receiver records the bytes of each write before it.
    open(dst, "wb").close()
    threads = Threads(agents.pid(A), agents.pid(B))
    seconds, _, _, ok = agents.transfer(src, dst, compress=b"0", override=b"A")
    assert ok, agents.tail()
    return (seconds,) + threads.end()


ONCE = {"ftxsend": ftxsend_once, "ftxsend_append": ftxsend_append_once, "ft_send": ft_send_once,
        "ft_send_restart": ft_send_restart_once}
TITLE = {"ftxsend": "FTXSEND compress 0", "ftxsend_append": "FTXSEND compress 0, appended",
         "ft_send": "FT_SEND compress 0", "ft_send_restart": "FT_SEND compress 0, restart records"}


def report(kinds, samples, args):
    """The table: throughput of each side (median time), new / previous per
    run (median, min-max), the same over the quiet runs, the ratio of each
    side's fastest transfer, and the receiving agent's CPU per GB: its
    busiest thread (the one that receives and writes), the rest (its other
    threads together), and the whole agent, new / previous per run (median,
    min-max)."""
    per_gb = 1e9 / (args.mb * MiB)
    lines = ["| transfer | new | previous (%s) | new / previous (min-max) | quiet runs "
             "| fastest runs | receiving CPU s/GB, busiest thread + rest: new / previous "
             "| receiving CPU, new / previous (min-max) |" % args.previous,
             "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for kind in kinds:
        new, old = samples[(kind, "new")], samples[(kind, "previous")]
        ratios = sorted(o[0] / n[0] for n, o in zip(new, old))
        # Quiet: neither transfer's threads waited for a CPU more than
        # --quiet percent of its time.
        share = args.quiet / 100
        quiet = sorted(o[0] / n[0] for n, o in zip(new, old)
                       if n[3] < share * n[0] and o[3] < share * o[0])
        cpu = ["%.2f + %.2f" % (median([x[1] for x in side]) * per_gb,
                                median([x[2] for x in side]) * per_gb) for side in (new, old)]
        # The whole receiving agent, per run: its CPU with this build over
        # that with the previous one (above 1: this build spends more).
        spent = sorted((n[1] + n[2]) / (o[1] + o[2]) for n, o in zip(new, old))
        # Each side's fastest transfer: the one least disturbed by others.
        fastest = min(x[0] for x in old) / min(x[0] for x in new)
        lines.append("| %s | %.0f MiB/s | %.0f MiB/s | %.3f (%.3f-%.3f) | %s | %.3f | %s "
                     "| %.3f (%.3f-%.3f) |"
                     % (TITLE[kind], args.mb / median([x[0] for x in new]),
                        args.mb / median([x[0] for x in old]), median(ratios), ratios[0],
                        ratios[-1],
                        "%.3f (%d of %d)" % (median(quiet), len(quiet), len(ratios))
                        if quiet else "none", fastest, " / ".join(cpu), median(spent), spent[0],
                        spent[-1]))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--previous", default="c67d8c6", help="the release compared with")
    parser.add_argument("--cache", default=None,
                        help="where its worktree and build are kept (default /var/tmp/jx-bench)")
    parser.add_argument("--mb", type=int, default=256, help="size of the file sent (MiB)")
    parser.add_argument("--runs", type=int, default=5, help="alternated runs")
    parser.add_argument("--kinds", default="ftxsend,ft_send,ft_send_restart")
    parser.add_argument("--cpus", default=None,
                        help="cores (taskset list) for this process and all it starts")
    parser.add_argument("--agent-cpus", default=None,
                        help="cores (taskset list) every agent is held to, and nothing else; "
                        "SENDING:RECEIVING holds each side's agents to its own")
    parser.add_argument("--quiet", type=float, default=2,
                        help="a run is quiet when no transfer's threads waited for a CPU more "
                        "than this percentage of its time (default 2)")
    parser.add_argument("--work", default=None, help="directory for the files (default /tmp)")
    parser.add_argument("--build-only", action="store_true",
                        help="only build (or find) the previous release")
    args = parser.parse_args()
    previous = previous_build(args.previous, args.cache)
    if args.build_only:
        print(previous)
        return
    ours = agent_harness.jxagent_path()
    assert os.path.exists(ours), "no release build at %s" % ours
    if args.cpus:
        os.sched_setaffinity(0, cpu_list(args.cpus))
    else:
        args.cpus = ",".join(str(c) for c in sorted(os.sched_getaffinity(0)))
    kinds = args.kinds.split(",")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    print("start %s, load %s, cores %s, agents on %s; new %s, previous %s (%s)" % (
        started, load_average(), args.cpus, args.agent_cpus or "the same", ours, previous,
        args.previous), flush=True)
    work = tempfile.mkdtemp(prefix="against-release-", dir=args.work)
    closers = []
    try:
        src = os.path.join(work, "random.src")
        write_random(src, args.mb * MiB)
        digest = md5(src)
        sides = {}
        for side, program in (("new", ours), ("previous", previous)):
            ftxs = [kind for kind in kinds if kind.startswith("ftxsend")]
            if ftxs:
                # One pair serves both kinds of FTXSEND.
                agents = Agents(program=program)
                closers.append(agents.close)
                for kind in ftxs:
                    sides[(kind, side)] = agents
                if args.agent_cpus:
                    for name, cpus in zip((A, B), agent_cores(args.agent_cpus)):
                        hold_to(agents.pid(name), cpus)
            fts = [kind for kind in kinds if kind.startswith("ft_send")]
            if fts:
                # One pair serves both kinds of FT_SEND.
                pair = ft_pair(program)
                closers.append(type(pair).doClassCleanups)
                if args.agent_cpus:
                    for agent, cpus in zip((pair.agent_a, pair.agent_b),
                                           agent_cores(args.agent_cpus)):
                        hold_to(agent.process.pid, cpus)
                for kind in fts:
                    sides[(kind, side)] = pair
        samples = {key: [] for key in sides}
        loads = []
        for number in range(args.runs):
            order = ("new", "previous") if number % 2 == 0 else ("previous", "new")
            line = []
            for kind in kinds:
                for side in order:
                    dst = os.path.join(work, "%s-%s.dst" % (kind, side))
                    once = ONCE[kind]
                    sample = once(sides[(kind, side)], src, dst)
                    assert md5(dst) == digest, "%s %s: the copy differs" % (kind, side)
                    os.unlink(dst)
                    samples[(kind, side)].append(sample)
                    line.append("%s %s %.2f s (busiest %.2f, waited %.2f)" % (
                        kind, side, sample[0], sample[1], sample[3]))
            loads.append(os.getloadavg()[0])
            print("  run %d: %s (load %s)" % (number + 1, ", ".join(line), load_average()),
                  flush=True)
        ended = time.strftime("%H:%M UTC", time.gmtime())
        print("\n%s to %s, %d MiB random, %d runs alternated, cores %s, agents on %s, "
              "load %.1f-%.1f\n" % (started, ended, args.mb, args.runs, args.cpus,
                                     args.agent_cpus or "the same", min(loads), max(loads)))
        print(report(kinds, samples, args))
    finally:
        for closer in reversed(closers):
            try:
                closer()
            except Exception as e:  # noqa: BLE001 - every agent still gets ended
                print("cleanup: %s" % e, file=sys.stderr)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
