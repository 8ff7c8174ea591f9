#!/usr/bin/python3
"""Agent benchmark: a real jxagent logged on to the simulated server
(tests/peers/sim_server.py) runs command-line jobs `sh -c true` (anonymous,
each with its report file) at 1 and at 20 in flight, deleting each job with
JOB_DEL once its EXSTAJ came, as a server does, with its job root on tmpfs and
on disk (an agent for each), beside a spawn loop that does the same work
without the agent (posix_spawn of `sh -c true` with its standard output on a
new report file, waitpid), measured in the same run in alternating rounds;
then EXQUERY round trips. Prints jobs per second and the ratio to the spawn
loop, the latencies EXAKTJ -> EXAKTJQU -> EXSTAJ (medians; at 1 in flight
also from a phase without JOB_DEL, for the difference JOB_DEL makes), and
the agent's own CPU time (its threads' schedstat, nanoseconds; the keepers
and jobs are its children and not counted there, but printed beside it from
the children's times) per job and per query.

Usage: agent_bench.py [--build DIR]... [--jobs N] [--queries N] [--rounds N] [--breakdown]
                      [--queries-only] [--job-root-in DIR]... [--no-job-del]
  --breakdown  instead: 20 jobs at 1 in flight with the job trace on (level 3)
           and where each one's time goes, from the trace's millisecond stamps
  --queries-only  instead: EXQUERY round trips alone, --rounds rounds (give 20
           or more) of --queries queries each, the builds' agents taking turns
           (the order reversed every round); medians of the agent CPU per query
           and, with two builds, the median of the rounds' ratios (on a shared
           machine a round's figure swings with the load; pairs of rounds
           side by side do much less)
  --build  a build directory with agent/core/jxagent (default: build/release
           of this checkout); give it twice to compare two builds in one run
  --job-root-in  where the agents' job roots are made, one agent of each build
           per directory (default /dev/shm and /var/tmp: the default job root
           /run/jx7/jobs lies on tmpfs on a usual host, /var/tmp on disk shows
           the cost of job records there); --breakdown, --queries-only,
           --perf and --strace use the first
  --no-job-del  no JOB_DEL: each job stays in the agent's ended list (the
           bench before it sent JOB_DEL)
Not a test: it judges nothing; the goals are printed beside the figures.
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

import sim_server  # noqa: E402
from agent_harness import Agent  # noqa: E402
from sim_server import SimServer  # noqa: E402

TABLE = sim_server.TABLE
TICK = os.sysconf("SC_CLK_TCK")


def exstrtq2():
    values = {
        "system_name": "SYS1", "major": 12, "release_id": "12.2", "rep_type": "DB",
        "anonymous_job": "Y", "anonymous_ft": "N", "log_to_db": "N", "enc_comp": "N",
        "ft_use_md5": "N", "keep_alive": 3600, "report": 30, "blksize": 1024,
        "cmd_timeout": 60, "check_interval": 10, "ft_rst_life": 1, "rb_rt_time": 1,
        "ft_stat_timer": 1, "ft_rst_timer": 1, "ft_con_timeout": 1, "ft_report_time": 1,
        "job_check": 3600,
    }
    return TABLE.build("EXSTRTQ2", values, version=2)


def thread_cpu(pid):
    """{thread id: its CPU in seconds} from each thread's schedstat
    (nanoseconds, where /proc/<pid>/stat counts in ticks of 10 ms)."""
    times = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                times[tid] = int(f.read().split()[0]) / 1e9
        except OSError:
            pass
    return times


class CpuMeter:
    """The agent's CPU over a phase: the sum of its threads' schedstat when
    every thread seen at the start is still there at the end (threads made
    meanwhile count whole), else the coarse /proc/<pid>/stat figure."""

    def __init__(self, pid):
        self.pid = pid
        self.start = thread_cpu(pid)
        self.coarse = cpu_seconds(pid)

    def seconds(self):
        end = thread_cpu(self.pid)
        if not set(self.start) <= set(end):
            return cpu_seconds(self.pid) - self.coarse
        return sum(end.values()) - sum(self.start.values())


def cpu_seconds(pid, children=False):
    """utime + stime of the process (all its threads), in seconds; with
    `children` that of its reaped children instead (the keepers, and through
    them the jobs)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    first = 13 if children else 11
    return (int(fields[first]) + int(fields[first + 1])) / TICK


# Trace lines that mark the steps of one job at 1 in flight, in order.
MARKS = [
    ("EXAKTJ taken (loop thread)", "U02000005 "),
    ("on a worker", "--> jp::launchJob"),
    ("account, job file, report, environment", "CreateProcess("),
    ("platform start: job, keeper, process ready", "<-- jp::launchJob"),
    ("resumed on the worker, its exec waited for; back on the loop thread",
     "--> jp::JobModule::finishStart"),
    ("the program runs (builds before 2026-12-15 resumed here, on the loop thread)",
     "U02001041 "),
    ("announced to the job watcher (a guard thread before), EXAKTJQU queued",
     "<-- jp::JobModule::finishStart"),
    ("the job ran and ended; the watcher (the guard before) saw it",
     "--> jp::JobModule::JobTerminated"),
    ("EXSTAJ queued", "sending EXSTAJ"),
]


def stamp(line):
    """Milliseconds of a trace line's "yyyymmdd/hhmmss.mmm" stamp."""
    t = line.split()[1].split("/")[1]
    return (int(t[0:2]) * 3600 + int(t[2:4]) * 60 + int(t[4:6])) * 1000 + int(t[7:10])


def breakdown(build, count):
    trace = os.path.join(tempfile.mkdtemp(prefix="agent-bench-trace-"), "trace.txt")
    a = BenchAgent(build, {"TRACE": {"file": trace, "jcl": "3"}})
    try:
        a.jobs(5, 1)
        with open(trace, errors="replace") as f:
            f.seek(0, 2)
            skip = f.tell()
        a.jobs(count, 1)
    finally:
        a.close()
    with open(trace, errors="replace") as f:
        f.seek(skip)
        lines = f.read().splitlines()
    steps = [[] for _ in MARKS]
    i = 0
    while i < len(lines):
        if MARKS[0][1] not in lines[i]:
            i += 1
            continue
        times = [stamp(lines[i])]
        for _, mark in MARKS[1:]:
            while i < len(lines) and mark not in lines[i]:
                i += 1
            if i == len(lines):
                break
            times.append(stamp(lines[i]))
        if len(times) == len(MARKS):
            for k in range(1, len(MARKS)):
                steps[k].append(times[k] - times[k - 1])
    print("\n%s: where a job's time goes at 1 in flight (medians of %d jobs, ms; the trace "
          "itself costs a little)" % (build, len(steps[1])))
    total = 0
    for k in range(1, len(MARKS)):
        m = statistics.median(steps[k]) if steps[k] else float("nan")
        total += m
        print("  %6.1f  %s" % (m, MARKS[k][0]))
    print("  %6.1f  EXAKTJ to EXSTAJ" % total)


JOB_ROOTS_IN = ["/dev/shm", "/var/tmp"]
JOB_DEL = [True]


class BenchAgent:
    def __init__(self, build, settings=None, job_root_in=None):
        os.environ["JX_BINARY_DIR"] = build
        self.server = SimServer()
        self.agent = Agent(settings)
        self.agent.program = os.path.join(build, "agent", "core", "jxagent")
        self.job_root = tempfile.mkdtemp(prefix="agent-bench-jobs-",
                                         dir=job_root_in or JOB_ROOTS_IN[0])
        self.agent.settings["GLOBAL"]["job_root"] = self.job_root
        self.agent.settings["GLOBAL"]["logon"] = "0"
        if os.environ.get("AGENT_BENCH_NO_CGROUP"):  # to see what the cgroup costs
            self.agent.settings["GLOBAL"]["cgroup_root"] = ""
        self.cp = sim_server.start_logged_on(self.agent, self.server, exstrtq2(), b"E2EAGENT",
                                             "SYS1")
        self.pid = self.agent.process.pid
        self.number = 1000
        self.work = os.path.join(self.agent.dir, "work")
        os.mkdir(self.work)

    def close(self):
        self.agent.close()
        self.server.close()
        shutil.rmtree(self.job_root, ignore_errors=True)

    def send_job(self):
        self.number += 1
        n = self.number
        path = os.path.join(self.work, "job%d" % n)
        message = sim_server.exaktj(n, path, path + ".txt", rest=b"2 |1|5 #true#")
        self.cp.send_sealed(sim_server.user_data(message, b"JPAKTJ_R", 0,
                                                 callback=(b"*SERVER", b"JOBCLNT", 4711)))
        return n

    def next(self):
        """(name, job number or process id) of the next job message: EXSTAJ
        names the job and its process, EXAKTJQU only the process."""
        while True:
            m = self.cp.read_message()
            assert m is not None, "the agent sent nothing"
            raw = m["raw"]
            if m["name"] == "EXAKTJQU":
                return "EXAKTJQU", int(raw[16:26].strip(b" \0"))
            if m["name"] == "EXSTAJ":
                return "EXSTAJ", (int.from_bytes(raw[16:20], "little"),
                                  int(raw[20:30].strip(b" \0")))
            if m["name"] == "QUITT":
                raise AssertionError("a job was refused: %r" % (m,))

    def delete_job(self, n):
        """JOB_DEL, as a server sends it once it has read the job's end."""
        message = TABLE.build("JOB_DEL", {"ah_idnr": n}, client=7, user=99)
        self.cp.send_sealed(sim_server.user_data(message, b"JPAKTJ_R", 0,
                                                 callback=(b"*SERVER", b"JOBCLNT", 4711)))

    def jobs(self, count, in_flight, delete=None):
        """Runs `count` jobs with at most `in_flight` at once, each deleted
        once its EXSTAJ came unless `delete` is false (default: --no-job-del
        decides); returns the elapsed seconds, the agent's CPU seconds and
        the latencies."""
        delete = JOB_DEL[0] if delete is None else delete
        sent, answered, ended, by_pid = {}, {}, {}, {}
        meter = CpuMeter(self.pid)
        children0 = cpu_seconds(self.pid, True)
        t0 = time.monotonic()
        started = 0
        while len(ended) < count:
            while started < count and started - len(ended) < in_flight:
                n = self.send_job()
                sent[n] = time.monotonic()
                started += 1
            name, what = self.next()
            if name == "EXAKTJQU":
                by_pid[what] = time.monotonic()
            else:
                n, pid = what
                ended[n] = time.monotonic()
                if delete:
                    self.delete_job(n)
                if pid in by_pid:
                    answered[n] = by_pid.pop(pid)
        elapsed = time.monotonic() - t0
        cpu = meter.seconds()
        self.children_cpu = cpu_seconds(self.pid, True) - children0
        to_answer = [answered[n] - sent[n] for n in sent if n in answered]
        to_end = [ended[n] - sent[n] for n in sent]
        return elapsed, cpu, to_answer, to_end

    def queries(self, count):
        meter = CpuMeter(self.pid)
        t0 = time.monotonic()
        for i in range(count):
            self.cp.send_request("EXQUERY", {"ping1": i}, number=9)
            self.cp.expect("EXINFO")
        return time.monotonic() - t0, meter.seconds()


def queries_only(builds, count, rounds):
    agents = [BenchAgent(b) for b in builds]
    cpu = [[] for _ in builds]
    try:
        for a in agents:
            a.queries(300)  # warm-up
        for i in range(rounds):
            order = list(range(len(agents)))
            if i % 2:
                order.reverse()
            for k in order:
                cpu[k].append(agents[k].queries(count)[1] / count * 1e6)
    finally:
        for a in agents:
            a.close()
    for build, c in zip(builds, cpu):
        print("\n%s\n  EXQUERY -> EXINFO: agent CPU %.1f us a query (median of %d rounds; "
              "quartiles %.1f-%.1f; goal 30)" % (build, statistics.median(c), rounds,
                                                 *statistics.quantiles(c, n=4)[0::2]))
    if len(cpu) == 2:
        print("\nsecond / first, median of the rounds' ratios: %.3f" %
              statistics.median(b / a for a, b in zip(cpu[0], cpu[1])))
    print("load average at the end %s" % " ".join("%.1f" % x for x in os.getloadavg()))


def spawn_loop(count, in_flight, directory):
    """posix_spawn of `sh -c true`, standard output on a new report file,
    at most `in_flight` at once; the elapsed seconds."""
    running = 0
    t0 = time.monotonic()
    c0 = os.times()
    for i in range(count):
        if running == in_flight:
            os.waitpid(-1, 0)
            running -= 1
        report = os.path.join(directory, "r%d.txt" % i)
        actions = [(os.POSIX_SPAWN_OPEN, 1, report, os.O_WRONLY | os.O_CREAT | os.O_TRUNC,
                    0o600),
                   (os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0)]
        os.posix_spawn("/bin/sh", ["sh", "-c", "true"], os.environ, file_actions=actions)
        running += 1
    while running:
        os.waitpid(-1, 0)
        running -= 1
    c1 = os.times()
    SPAWN_CPU.append((c1.children_user + c1.children_system - c0.children_user -
                      c0.children_system) / count)
    return time.monotonic() - t0


SPAWN_CPU = []


def ms(values):
    return statistics.median(values) * 1000 if values else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", action="append")
    parser.add_argument("--jobs", type=int, default=60)
    parser.add_argument("--queries", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--perf", help="perf record -g the (first) agent into this file "
                        "during one phase: jobs1, jobs20 or queries")
    parser.add_argument("--breakdown", action="store_true")
    parser.add_argument("--queries-only", action="store_true")
    parser.add_argument("--strace", help="count the (first) agent's system calls into this file "
                        "during one phase (strace -c -f), instead of perf")
    parser.add_argument("--perf-phase", default="jobs20")
    parser.add_argument("--job-root-in", action="append")
    parser.add_argument("--no-job-del", action="store_true")
    args = parser.parse_args()
    if args.job_root_in:
        JOB_ROOTS_IN[:] = args.job_root_in
    JOB_DEL[0] = not args.no_job_del
    builds = [os.path.abspath(b) for b in (args.build or [os.path.join(_ROOT, "build",
                                                                        "release")])]
    print("%s; load average %s; %d CPUs; %d jobs a round, %d rounds, %d queries; job roots in "
          "%s; %s" %
          (time.strftime("%Y-%m-%d %H:%M"), " ".join("%.1f" % x for x in os.getloadavg()),
           os.cpu_count(), args.jobs, args.rounds, args.queries, ", ".join(JOB_ROOTS_IN),
           "JOB_DEL after each EXSTAJ" if JOB_DEL[0] else "no JOB_DEL"))
    if args.breakdown:
        for b in builds:
            breakdown(b, 20)
        return
    if args.queries_only:
        queries_only(builds, args.queries, args.rounds)
        return
    if args.perf or args.strace:
        JOB_ROOTS_IN[1:] = []
    labels = ["%s, job root in %s" % (b, root) for b in builds for root in JOB_ROOTS_IN]
    agents = [BenchAgent(b, job_root_in=root) for b in builds for root in JOB_ROOTS_IN]
    results = [{"rate1": [], "rate20": [], "cpu1": [], "cpu20": [], "kcpu": [], "answer": [],
                "end": [], "answer_kept": [],
                "answer20": [], "end20": [], "q": [], "qcpu": []} for _ in agents]
    loop1, loop20 = [], []
    scratch = tempfile.mkdtemp(prefix="agent-bench-")
    try:
        for a in agents:  # warm-up: the page cache, the first keepers
            a.jobs(5, 1)
        spawn_loop(5, 1, scratch)
        if args.perf or args.strace:
            import signal
            import subprocess
            pid = str(agents[0].pid)
            command = (["strace", "-f", "-o", args.strace, "-p", pid] if args.strace else
                       ["perf", "record", "-e", "cpu-clock"] + (["--call-graph", "dwarf,16384"] if os.environ.get("PERF_DWARF") else ["-g"]) + ([] if os.environ.get("PERF_INHERIT") else ["--no-inherit"]) + ["-o", args.perf,
                        "-p", pid])
            perf = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)  # perf attaches
            if args.perf_phase == "queries":
                agents[0].queries(args.queries)
                print("%d queries" % args.queries)
            elif args.perf_phase == "jobs1":
                agents[0].jobs(args.jobs, 1)
                print("%d jobs" % args.jobs)
            else:
                agents[0].jobs(args.jobs * 3, 20)
                print("%d jobs" % (args.jobs * 3))
            perf.send_signal(signal.SIGINT)
            perf.wait()
            return
        for _ in range(args.rounds):
            loop1.append(args.jobs / spawn_loop(args.jobs, 1, scratch))
            for a, r in zip(agents, results):
                elapsed, cpu, to_answer, to_end = a.jobs(args.jobs, 1)
                r["rate1"].append(args.jobs / elapsed)
                r["cpu1"].append(cpu / args.jobs)
                r["kcpu"].append(a.children_cpu / args.jobs)
                r["answer"] += to_answer
                r["end"] += to_end
                if JOB_DEL[0]:
                    # The same jobs left in the ended list: what JOB_DEL costs the next start.
                    r["answer_kept"] += a.jobs(args.jobs, 1, delete=False)[2]
            loop20.append(args.jobs * 3 / spawn_loop(args.jobs * 3, 20, scratch))
            for a, r in zip(agents, results):
                elapsed, cpu, to_answer, to_end = a.jobs(args.jobs * 3, 20)
                r["rate20"].append(args.jobs * 3 / elapsed)
                r["cpu20"].append(cpu / (args.jobs * 3))
                r["answer20"] += to_answer
                r["end20"] += to_end
            for a, r in zip(agents, results):
                elapsed, cpu = a.queries(args.queries)
                r["q"].append(elapsed / args.queries)
                r["qcpu"].append(cpu / args.queries)
    finally:
        for a in agents:
            a.close()
        for name in os.listdir(scratch):
            os.unlink(os.path.join(scratch, name))
        os.rmdir(scratch)
    s1, s20 = statistics.median(loop1), statistics.median(loop20)
    print("\nspawn loop (posix_spawn sh -c true >report): %.1f/s at 1 in flight, %.1f/s at 20; "
          "CPU of sh %.2f ms a job" % (s1, s20, ms(SPAWN_CPU)))
    for label, r in zip(labels, results):
        r1, r20 = statistics.median(r["rate1"]), statistics.median(r["rate20"])
        print("\n%s" % label)
        print("  jobs/s at 1 in flight:  %6.1f  (%.2fx the spawn loop; goal 0.5x)" % (r1, r1 / s1))
        print("  jobs/s at 20 in flight: %6.1f  (%.2fx the spawn loop; goal 0.8x)" %
              (r20, r20 / s20))
        print("  agent CPU per job:      %6.2f ms at 1 in flight, %.2f ms at 20 (goal 1.5 ms)" %
              (ms(r["cpu1"]), ms(r["cpu20"])))
        print("  keeper and job CPU per job: %.2f ms at 1 in flight" % ms(r["kcpu"]))
        print("  1 in flight: EXAKTJ -> EXAKTJQU %.1f ms, -> EXSTAJ %.1f ms (medians)" %
              (ms(r["answer"]), ms(r["end"])))
        if r["answer_kept"]:
            print("  1 in flight, EXAKTJ -> EXAKTJQU without JOB_DEL: %.1f ms; with it %+.1f ms "
                  "(goal: within 2 ms)" % (ms(r["answer_kept"]), ms(r["answer"]) -
                                           ms(r["answer_kept"])))
        print("  20 in flight: EXAKTJ -> EXAKTJQU %.1f ms, -> EXSTAJ %.1f ms (medians)" %
              (ms(r["answer20"]), ms(r["end20"])))
        print("  EXQUERY -> EXINFO: %.1f us a round trip, agent CPU %.1f us a query (goal 30)" %
              (ms(r["q"]) * 1000, ms(r["qcpu"]) * 1000))
    print("\nload average at the end %s" % " ".join("%.1f" % x for x in os.getloadavg()))


if __name__ == "__main__":
    main()
