#!/usr/bin/python3
"""Agent-to-agent transfers (FTXSEND) measured: two jxagents of a release
build on loopback, each logged on to a simulated server of its own
(tests/peers/sim_server.py, the set-up of
agent/filetransfer/transfer_e2e_test.py); the server gives AGENTA an
FTXSEND and the file goes disk to disk to AGENTB. Against, in the same run,
interleaved:
  pipe  bench/filetransfer/sealed_pipe: the same file over one loopback TCP
        connection, each end one process doing the same protection work per
        frame as a transfer session (the security layer's seal and unseal:
        AES and MD5 over each body of about 32 KiB): the protocol's limit
        on one core per side;
  scp   `scp -c aes128-gcm@openssh.com` to an sshd this benchmark starts on
        a free loopback port with its own host key and configuration;
  rsync `rsync -a`, locally and over that sshd (the 10,000 small files).
Every figure is a whole-process time (request to the last end log line of
both agents; process start to exit for the others), the median of several
runs; ratios are taken per run, side by side. CPU seconds per GB of file of
each agent come from /proc/<pid>/stat before and after.

Parts (--parts, default all): loopback (1 GiB random and 1 GiB log-like
text, compress 0 and 1, against pipe and scp), proxy (the same through
bench/filetransfer/pacing_proxy capped at 1 Gbit/s and 100 Mbit/s), files
(10,000 files of 10 KiB against rsync -a), resume (a 1 GiB transfer killed
at 900 MiB and continued with restart '1' and ah_idnr2, against a full
resend), window (async_quit_max 4/16/64 through the proxy at 1 and 10 ms
one-way delay).

    bench/filetransfer/setup_peers.sh      # openssh-server, rsync
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DJX_TESTS=OFF -DJX_BENCH=ON
    cmake --build build/release --target jxagent sealed_pipe pacing_proxy
    /usr/bin/python3 bench/filetransfer/transfer_bench.py [--mb 1024] [--runs 3] [--parts ...]
        [--compress 0,1] [--before OTHER/jxagent] [--cpus 5-7]
--before runs a second pair of agents from another build beside ours
(compress 0), for a before/after comparison in one run; --cpus pins the
benchmark and everything it starts.

Loopback only; every process it starts (agents, sshd, proxies, pipes) is
ended at the end, each bounded by a time-out.
"""
import argparse
import os
import random
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

_HERE = os.path.dirname(os.path.abspath(__file__))
_ROOT = os.path.normpath(os.path.join(_HERE, "..", ".."))
os.environ.setdefault("JX_SOURCE_DIR", _ROOT)
os.environ.setdefault("JX_BINARY_DIR", os.path.join(_ROOT, "build", "release"))
sys.path.insert(0, os.path.join(_ROOT, "tests", "peers"))

import agent_harness  # noqa: E402
import sim_server  # noqa: E402

A = b"AGENTA"
B = b"AGENTB"
SYSTEM = "SYS1"
MiB = 1 << 20
TIMEOUT = 1800  # no single step of the benchmark takes longer


def cpu_list(text):
    """The CPUs of a list such as "5-7" or "0,2-3"."""
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def binary(name):
    return os.path.join(os.environ["JX_BINARY_DIR"], "bench", "filetransfer", name)


def cpu_seconds(pid):
    """User and system CPU of a process (all its threads), in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def md5(path):
    return subprocess.run(["md5sum", path], check=True, capture_output=True,
                          timeout=TIMEOUT).stdout.split()[0]


def load_average():
    return "%.1f %.1f %.1f" % os.getloadavg()


# --- Test data ----------------------------------------------------------------

def write_random(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 4 * MiB)
            f.write(os.urandom(n))
            left -= n


_LEVELS = ("INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR")
_WORDS = ("job", "task", "session", "report", "transfer", "queue", "agent", "user", "file")
_ACTIONS = ("started", "ended", "waiting", "resumed", "sent", "received", "checked", "skipped")


def write_log_text(path, size):
    """Log-like lines: time stamps, levels, threads, ids, words and numbers,
    every line different (as a real log compresses, not a repeated block)."""
    rng = random.Random(4711)
    stamp = 1765760000.0
    with open(path, "wb") as f:
        written = 0
        while written < size:
            lines = []
            for _ in range(20000):
                stamp += rng.random() * 0.01
                t = time.gmtime(stamp)
                lines.append("%04d-%02d-%02d %02d:%02d:%02d.%03d %-5s [worker-%d] %s %d %s on "
                             "host%02d pid=%d status=%d duration=%dms path=/var/jx/%s/%08x.dat\n"
                             % (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                                int(stamp * 1000) % 1000, rng.choice(_LEVELS),
                                rng.randrange(16), rng.choice(_WORDS), rng.randrange(1000000),
                                rng.choice(_ACTIONS), rng.randrange(40),
                                rng.randrange(2, 65536), rng.choice((0, 0, 0, 1, 4)),
                                int(rng.expovariate(0.02)), rng.choice(_WORDS),
                                rng.getrandbits(32)))
            chunk = "".join(lines).encode()[:size - written]
            f.write(chunk)
            written += len(chunk)


def make_files(root, count, size):
    os.makedirs(root)
    for i in range(count):
        with open(os.path.join(root, "f%05d.dat" % i), "wb") as f:
            f.write(os.urandom(size))


# --- Processes of the benchmark -------------------------------------------------

class Proxy:
    """bench/filetransfer/pacing_proxy: a capped or delayed pass-through to
    a loopback port, ended with its standard input (the Python fault proxy
    of the tests tops out near 300 Mbit/s)."""

    def __init__(self, target_port, rate=None, delay=None, buffer=None):
        args = [binary("pacing_proxy"), str(target_port)]
        if rate:
            args += ["--rate", str(rate)]
        if delay:
            args += ["--delay", str(delay)]
        if buffer:
            args += ["--buffer", str(buffer)]
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.process.stdout.readline().decode()
        assert line.startswith("port="), line
        self.port = int(line[5:])

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()


class Sshd:
    """An sshd of the benchmark's own on a free loopback port: its own host
    key, client key and configuration in a private directory; root logs on
    with the key only."""

    def __init__(self, work):
        self.dir = tempfile.mkdtemp(prefix="sshd-", dir=work)
        os.chmod(self.dir, 0o700)
        for key in ("host_key", "client_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                            os.path.join(self.dir, key)], check=True, timeout=60)
        shutil.copy(os.path.join(self.dir, "client_key.pub"),
                    os.path.join(self.dir, "authorized_keys"))
        self.port = agent_harness.reserve_port()
        config = os.path.join(self.dir, "sshd_config")
        with open(config, "w") as f:
            f.write("Port %d\nListenAddress 127.0.0.1\nHostKey %s\nPidFile %s\n"
                    "AuthorizedKeysFile %s\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                    "PermitRootLogin prohibit-password\nUsePAM no\nStrictModes no\n"
                    "Subsystem sftp internal-sftp\nLogLevel ERROR\nMaxStartups 50\n"
                    % (self.port, os.path.join(self.dir, "host_key"),
                       os.path.join(self.dir, "sshd.pid"),
                       os.path.join(self.dir, "authorized_keys")))
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.process = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config],
                                        stdin=subprocess.DEVNULL,
                                        stderr=open(os.path.join(self.dir, "sshd.log"), "wb"))
        self.ssh = ["-i", os.path.join(self.dir, "client_key"), "-o", "BatchMode=yes",
                    "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                    "-o", "LogLevel=ERROR", "-c", "aes128-gcm@openssh.com"]
        deadline = time.monotonic() + 30
        while subprocess.run(["ssh", *self.ssh, "-p", str(self.port), "root@127.0.0.1", "true"],
                             capture_output=True, timeout=60).returncode != 0:
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("sshd did not start: %s" % self.log())
            time.sleep(0.1)

    def log(self):
        with open(os.path.join(self.dir, "sshd.log"), "rb") as f:
            return f.read().decode(errors="replace")

    def scp(self, src, dst, port=None):
        """Seconds for scp of one file to the loopback sshd (through `port`)."""
        start = time.monotonic()
        subprocess.run(["scp", "-q", *self.ssh, "-P", str(port or self.port), src,
                        "root@127.0.0.1:" + dst], check=True, timeout=TIMEOUT)
        return time.monotonic() - start

    def rsync(self, src, dst):
        start = time.monotonic()
        subprocess.run(["rsync", "-a", "-e", " ".join(["ssh", *self.ssh, "-p", str(self.port)]),
                        src + "/", "root@127.0.0.1:" + dst + "/"], check=True, timeout=TIMEOUT)
        return time.monotonic() - start

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def wait_cpu(process, timeout=TIMEOUT):
    """Waits for a child (bounded); its exit code and CPU seconds."""
    deadline = time.monotonic() + timeout
    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid:
            process.returncode = os.waitstatus_to_exitcode(status)
            return process.returncode, usage.ru_utime + usage.ru_stime
        if time.monotonic() > deadline:
            process.kill()
            raise AssertionError("%s did not end" % process.args)
        time.sleep(0.002)


def pipe_copy(src, dst, via=None):
    """(seconds, sender CPU, receiver CPU) of sealed_pipe, one process each
    end, from start to both exits; `via(port)` may put a proxy in front of
    the receiver."""
    start = time.monotonic()
    receiver = subprocess.Popen([binary("sealed_pipe"), "recv", dst], stdout=subprocess.PIPE)
    sender = proxy = None
    try:
        line = receiver.stdout.readline().decode()
        assert line.startswith("port="), line
        port = int(line[5:])
        if via is not None:
            proxy = via(port)
            port = proxy.port
        sender = subprocess.Popen([binary("sealed_pipe"), "send", str(port), src],
                                  stdout=subprocess.DEVNULL)
        code, cpu_send = wait_cpu(sender)
        assert code == 0, code
        code, cpu_receive = wait_cpu(receiver)
        assert code == 0, code
        return time.monotonic() - start, cpu_send, cpu_receive
    finally:
        for process in (sender, receiver):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()
        receiver.stdout.close()
        if proxy is not None:
            proxy.close()


# --- The two agents ---------------------------------------------------------------

class Agents:
    """AGENTA and AGENTB, each logged on to a simulated server of its own
    (start_transfer_agents); `values` go into the logon answer."""

    def __init__(self, program=None, **values):
        self.values = dict(ft_con_timeout=120, **values)
        self.agents, self.servers, self.cps = sim_server.start_transfer_agents(
            (A, B), program=program, system=SYSTEM, **self.values)
        self.number = 7000 + random.randrange(100000) * 10
        self.pending = {}

    def next_number(self):
        self.number += 1
        return self.number

    def pid(self, name):
        return self.agents[name].process.pid

    @staticmethod
    def end_texts(number):
        return ("U00011408 %d" % number, "U00011409 %d" % number, "U00011427 %d" % number)

    def end_counts(self, number, name):
        log = self.agents[name].log.read()
        return [log.count(text) for text in self.end_texts(number)]

    def send(self, number, src, dst, port=None, **values):
        """FTXSEND to AGENTA; its end lines are counted from here on (a
        restart may reuse the id)."""
        self.pending[number] = {name: self.end_counts(number, name) for name in (A, B)}
        agent_b = self.agents[B]
        token = sim_server.delegation(self.cps[A].agent_key, A, B, self.cps[B].agent_key)
        message = sim_server.ftxsend(number, B, b"127.0.0.1", port or agent_b.port, token,
                                     dst_host=B, src_file=src.encode(), dst_file=dst.encode(),
                                     **values)
        self.cps[A].send_ftxsend(message)

    def count(self, name, text):
        return self.agents[name].log.read().count(text)

    def start(self, number, src, dst, port=None, timeout=120, **values):
        """send(), until the sender's session has begun: a request refused
        because a session of that id still runs (63048; a restart reusing
        the id while the earlier run is ending) goes again after FTXDEL of
        that session."""
        deadline = time.monotonic() + timeout
        while True:
            refused = self.count(A, "U00063048 %d|" % number)
            began = self.count(A, "Transfer %d with the partner " % number)
            self.send(number, src, dst, port, **values)
            while True:
                if self.count(A, "U00063048 %d|" % number) > refused:
                    break
                if (self.count(A, "Transfer %d with the partner " % number) > began or
                        self.ended(number, A) is not None):
                    return
                assert time.monotonic() < deadline, "transfer %d did not begin" % number
                time.sleep(0.005)
            # As a server does to restart a transfer still running: its
            # session is deleted; its store stays.
            self.cps[A].send_request("FTXDEL", {"ah_idnr": number}, module=b"JXFTXEX", number=32)
            self.drain()
            time.sleep(0.1)

    def ended(self, number, name):
        """None while the agent has not ended the transfer since it was
        sent; else True for success (11408), False for another end."""
        before = self.pending[number][name]
        now = self.end_counts(number, name)
        if now[0] > before[0]:
            return True
        if now[1] > before[1] or now[2] > before[2]:
            return False
        return None

    def wait_end(self, number, names=(A, B), timeout=TIMEOUT):
        """Waits for the final log line of the transfer on each agent named:
        True when every one ended it with 11408. A sender that failed may
        have had no partner session: the receiver is then given a short wait."""
        ok = True
        for name in names:
            agent = self.agents[name]
            if ok:
                found = agent._wait(lambda: self.ended(number, name), timeout,
                                    "the end of transfer %d" % number)
            else:
                try:
                    found = agent._wait(lambda: self.ended(number, name), 10, "")
                except AssertionError:
                    found = False
            ok = ok and found
        self.drain()
        return ok

    def transfer(self, src, dst, port=None, **values):
        """(seconds, CPU of A, CPU of B, success) of one transfer."""
        number = self.next_number()
        cpu_a, cpu_b = cpu_seconds(self.pid(A)), cpu_seconds(self.pid(B))
        start = time.monotonic()
        self.send(number, src, dst, port, **values)
        ok = self.wait_end(number)
        seconds = time.monotonic() - start
        return (seconds, cpu_seconds(self.pid(A)) - cpu_a, cpu_seconds(self.pid(B)) - cpu_b, ok)

    def drain(self):
        """Reads what the agents sent their servers (FTXSTA, WRITE, ...)."""
        for cp in self.cps.values():
            while select.select([cp.sock], [], [], 0)[0]:
                message = cp.read_message(10)
                if message is None:
                    break
                cp._answer(message)

    def tail(self, lines=25):
        """The last lines of both logs (for a failure's message)."""
        return "\n".join("%s:\n%s" % (name.decode(), "\n".join(
            self.agents[name].log.read().splitlines()[-lines:])) for name in (A, B))

    def kill(self, name):
        agent = self.agents[name]
        agent.signal(signal.SIGKILL)
        agent.wait_exit(60)

    def restart(self, name):
        """Starts a killed agent again in its directory and logs it on."""
        agent, server, old = self.agents[name], self.servers[name], self.cps[name]
        old.close()
        agent.start()
        cp = server.accept()
        cp.send_server_data("CP1", SYSTEM, 0)
        cp.read_records()
        agent.wait_log("U02000073 %s|CP1|" % SYSTEM)
        cp.logon(old.agent_key, name, **old.environment)
        agent.wait_log("U02001093 Command|")
        cp.agent_name, cp.agent_key = old.agent_name, old.agent_key
        self.cps[name] = cp

    def close(self):
        for agent in self.agents.values():
            agent.close()
        for server in self.servers.values():
            server.close()


def temp_files(directory):
    return [os.path.join(directory, n) for n in os.listdir(directory) if n.endswith(".tmp")]


def is_open_by(pid, path):
    """Whether the process holds `path` open (its /proc fd links)."""
    fds = "/proc/%d/fd" % pid
    try:
        names = os.listdir(fds)
    except FileNotFoundError:
        return False
    for fd in names:
        try:
            if os.readlink(os.path.join(fds, fd)) == path:
                return True
        except OSError:
            pass
    return False


# --- Figures ----------------------------------------------------------------------

def median(values):
    return statistics.median(values) if values else float("nan")


def spread(values):
    values = sorted(values)
    return "%.2f (%.2f-%.2f)" % (median(values), values[0], values[-1])


class Table:
    def __init__(self, title):
        self.title = title
        self.rows = []

    def add(self, *cells):
        self.rows.append(cells)
        print("  " + " | ".join(str(c) for c in cells), flush=True)

    def markdown(self, head):
        lines = ["### " + self.title, "", "| " + " | ".join(head) + " |",
                 "|" + "---|" * len(head)]
        lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in self.rows]
        return "\n".join(lines) + "\n"


def mbps(size, seconds):
    return size / MiB / seconds


# --- Parts ------------------------------------------------------------------------

class Bench:
    def __init__(self, args):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="ftx-bench-", dir=args.work)
        self.closers = []
        self.out = []
        self.agents = None
        self.before = None
        self.sshd = None

    def close(self):
        for closer in reversed(self.closers):
            try:
                closer()
            except Exception as e:  # noqa: BLE001 - every process still gets ended
                print("cleanup: %s" % e, file=sys.stderr)
        shutil.rmtree(self.work, ignore_errors=True)

    def path(self, *names):
        return os.path.join(self.work, *names)

    def pair(self):
        if self.agents is None:
            self.agents = Agents()
            self.closers.append(self.agents.close)
        return self.agents

    def pair_before(self):
        """A second pair from another build (--before), for side-by-side rows."""
        if self.before is None and self.args.before:
            self.before = Agents(program=os.path.abspath(self.args.before))
            self.closers.append(self.before.close)
        return self.before

    def ssh(self):
        if self.sshd is None:
            self.sshd = Sshd(self.work)
            self.closers.append(self.sshd.close)
        return self.sshd

    def data(self, kind, size):
        path = self.path("%s-%d.src" % (kind, size))
        if not os.path.exists(path):
            (write_random if kind == "random" else write_log_text)(path, size)
        return path

    def fresh(self, name):
        path = self.path(name)
        if os.path.isdir(path):
            shutil.rmtree(path)
        elif os.path.exists(path):
            os.unlink(path)
        return path

    def compare_run(self, kind, size, runs, via=None, rate=None):
        """One file against pipe and scp, compress 0 and 1, `runs` times,
        interleaved; via: a proxy factory for each target port."""
        agents, sshd = self.pair(), self.ssh()
        before = self.pair_before()
        compresses = self.args.compress.split(",")
        src = self.data(kind, size)
        digest = md5(src)
        dst = self.path("dst.bin")
        samples = {"pipe": [], "scp": [], "c0": [], "c1": [], "c0b": []}
        cpu = {"pipe": [], "c0": [], "c1": [], "c0b": []}
        ratios = {"c0": [], "c1": [], "c0b": [], "scp": [], "c1/c0": []}
        proxies = []
        try:
            agent_port = ssh_port = before_port = None
            if via is not None:
                proxies.append(via(agents.agents[B].port))
                proxies.append(via(sshd.port))
                agent_port, ssh_port = proxies[0].port, proxies[1].port
                if before is not None:
                    proxies.append(via(before.agents[B].port))
                    before_port = proxies[2].port
            for run in range(runs):
                self.fresh("dst.bin")
                pipe, cpu_send, cpu_receive = pipe_copy(src, dst, via)
                cpu["pipe"].append((cpu_send * 1e9 / size, cpu_receive * 1e9 / size))
                assert md5(dst) == digest, "pipe: copy differs"
                self.fresh("dst.bin")
                scp = sshd.scp(src, dst, ssh_port)
                assert md5(dst) == digest, "scp: copy differs"
                samples["pipe"].append(pipe)
                samples["scp"].append(scp)
                per_run = {}
                rows = [(agents, agent_port, c, "c" + c) for c in compresses]
                if before is not None:
                    rows.insert(1, (before, before_port, "0", "c0b"))
                for pair, port, compress, key in rows:
                    self.fresh("dst.bin")
                    seconds, cpu_a, cpu_b, ok = pair.transfer(
                        src, dst, port, compress=compress.encode(),
                        async_quit_max=self.args.window,
                        async_quit_num=max(1, self.args.window // 2))
                    assert ok and md5(dst) == digest, "agents: transfer %s failed" % key
                    samples[key].append(seconds)
                    cpu[key].append((cpu_a * 1e9 / size, cpu_b * 1e9 / size))
                    ratios[key].append(pipe / seconds)
                    per_run[key] = seconds
                ratios["scp"].append(pipe / scp)
                if "c0" in per_run and "c1" in per_run:
                    ratios["c1/c0"].append(per_run["c0"] / per_run["c1"])
                print("    run %d: pipe %.2f s, scp %.2f s, agents %s (load %s)"
                      % (run + 1, pipe, scp, ", ".join("%s %.2f s" % item for item in
                                                        per_run.items()), load_average()),
                      flush=True)
        finally:
            for proxy in proxies:
                proxy.close()
            self.fresh("dst.bin")
        return samples, cpu, ratios

    def part_loopback(self, via=None, label="loopback", size=None, runs=None):
        size = size or self.args.mb * MiB
        runs = runs or self.args.runs
        table = Table("%s, %d MiB, medians of %d runs" % (label, size // MiB, runs))
        print("%s (load %s)" % (table.title, load_average()), flush=True)
        for kind in ("random", "text"):
            samples, cpu, ratios = self.compare_run(kind, size, runs, via)
            table.add(kind, "pipe (same protection)", "%.0f MiB/s" % mbps(size, median(
                samples["pipe"])), "1", "%.2f / %.2f" % (median([c[0] for c in cpu["pipe"]]),
                                                        median([c[1] for c in cpu["pipe"]])))
            table.add(kind, "scp aes128-gcm", "%.0f MiB/s" % mbps(size, median(samples["scp"])),
                      "%.2f×" % median(ratios["scp"]), "")
            for key, name in (("c0", "agents compress 0"),
                              ("c0b", "agents compress 0, build of --before"),
                              ("c1", "agents compress 1 (LZP)")):
                if not samples[key]:
                    continue
                table.add(kind, name, "%.0f MiB/s" % mbps(size, median(samples[key])),
                          spread(ratios[key]) + "×",
                          "%.2f / %.2f" % (median([c[0] for c in cpu[key]]),
                                           median([c[1] for c in cpu[key]])))
            if ratios["c1/c0"]:
                table.add(kind, "compress 1 vs 0 (time c0 / c1)", "",
                          spread(ratios["c1/c0"]) + "×", "")
        self.out.append(table.markdown(("data", "peer", "throughput", "× pipe (min-max)",
                                        "CPU s/GB sender / receiver")))

    def part_proxy(self):
        for rate, label in ((125000000, "1 Gbit/s"), (12500000, "100 Mbit/s")):
            def via(port, rate=rate):
                return Proxy(port, rate=rate)
            mb = self.args.proxy_mb if rate > 20000000 else self.args.slow_mb
            self.part_loopback(via, "through the proxy capped at %s" % label, mb * MiB,
                               self.args.proxy_runs)

    def part_files(self):
        agents, sshd = self.pair(), self.ssh()
        count, size = self.args.files, 10 * 1024
        src = self.path("files.src")
        if not os.path.isdir(src):
            make_files(src, count, size)
        table = Table("%d files of %d KiB, medians of %d runs" % (count, size // 1024,
                                                                  self.args.runs))
        print("%s (load %s)" % (table.title, load_average()), flush=True)
        times = {"local": [], "ssh": [], "c0": [], "c1": []}
        expected = subprocess.run("cd %s && md5sum * | sort" % src, shell=True, check=True,
                                  capture_output=True).stdout
        for run in range(self.args.runs):
            for key in ("local", "ssh", "c0", "c1"):
                dst = self.fresh("files.dst")
                os.makedirs(dst)
                if key == "local":
                    start = time.monotonic()
                    subprocess.run(["rsync", "-a", src + "/", dst + "/"], check=True,
                                   timeout=TIMEOUT)
                    seconds = time.monotonic() - start
                elif key == "ssh":
                    seconds = sshd.rsync(src, dst)
                else:
                    seconds, _, _, ok = agents.transfer(src + "/*", dst + "/*",
                                                        compress=key[1].encode(), wildcard=b"Y",
                                                        async_quit_max=16, async_quit_num=4)
                    assert ok, "agents: files not all sent"
                got = subprocess.run("cd %s && md5sum * | sort" % dst, shell=True, check=True,
                                     capture_output=True).stdout
                assert got == expected, "%s: the files differ" % key
                times[key].append(seconds)
            print("    run %d: %s (load %s)" % (run + 1, ", ".join(
                "%s %.2f s" % (k, v[-1]) for k, v in times.items()), load_average()), flush=True)
        self.fresh("files.dst")
        for key, name in (("local", "rsync -a, local"), ("ssh", "rsync -a over the loopback sshd"),
                          ("c0", "agents compress 0"), ("c1", "agents compress 1")):
            table.add(name, "%.2f s" % median(times[key]), "%.0f files/s" % (
                count / median(times[key])), "%.2f×" % (median(times["ssh"]) / median(times[key])))
        self.out.append(table.markdown(("peer", "time", "rate", "speed × rsync over ssh")))

    def part_resume(self):
        """Kill -9 of the sending agent once the receiver's temporary file
        holds `--resume-at` MiB, restart, FTXSEND restart '1' with ah_idnr2;
        against a full resend of the same file. ft_use_md5 'Y', ft_rst_timer 1."""
        agents = Agents(ft_use_md5=b"Y", ft_rst_timer=1)
        self.closers.append(agents.close)
        size, at = self.args.mb * MiB, self.args.resume_at * MiB
        src = self.data("random", size)
        digest = md5(src)
        dst_dir = self.path("resume")
        table = Table("resume at %d MiB of %d MiB (ft_use_md5 Y, ft_rst_timer 1), medians of %d"
                      % (at // MiB, size // MiB, self.args.runs))
        print("%s (load %s)" % (table.title, load_average()), flush=True)
        full, resumed, kept = [], [], []
        for run in range(self.args.runs):
            if os.path.isdir(dst_dir):
                shutil.rmtree(dst_dir)
            os.makedirs(dst_dir)
            dst = os.path.join(dst_dir, "file.bin")
            seconds, _, _, ok = agents.transfer(src, dst, compress=b"0")
            assert ok and md5(dst) == digest
            full.append(seconds)
            os.unlink(dst)
            first = agents.next_number()
            agents.send(first, src, dst, compress=b"0")
            deadline = time.monotonic() + TIMEOUT
            while True:
                temps = temp_files(dst_dir)
                if temps and os.path.getsize(temps[0]) >= at:
                    break
                assert time.monotonic() < deadline and agents.ended(first, A) is None, \
                    "the transfer ended before %d MiB" % (at // MiB)
                time.sleep(0.005)
            agents.kill(A)
            written = os.path.getsize(temps[0])
            # The receiver's session sees the link end and ends (before a
            # new one of the same id begins).
            agents.wait_end(first, names=(B,), timeout=120)
            while is_open_by(agents.pid(B), temps[0]):
                assert time.monotonic() < deadline
                time.sleep(0.01)
            agents.restart(A)
            number = first if self.args.same_id else agents.next_number()
            start = time.monotonic()
            agents.start(number, src, dst, compress=b"0", restart=b"1", ah_idnr2=first)
            ok = agents.wait_end(number)
            seconds = time.monotonic() - start
            assert ok, "resumed transfer failed:\n" + agents.tail()
            assert md5(dst) == digest, "resumed transfer differs"
            assert not temp_files(dst_dir)
            resumed.append(seconds)
            points = re.findall(r"restart point Restart point \[(\d+),", agents.agents[A].log.read())
            point = int(points[-1]) if points else 0
            kept.append(point)
            print("    run %d: full %.2f s, resumed %.2f s (killed with %d MiB written, resumed "
                  "from %.1f MiB; load %s)" % (run + 1, full[-1], seconds, written // MiB,
                                               point / MiB, load_average()), flush=True)
        shutil.rmtree(dst_dir, ignore_errors=True)
        table.add("full resend", "%.2f s" % median(full), "1")
        table.add("resumed (restart '1', ah_idnr2) from %.0f MiB (median)" % (
            median(kept) / MiB), "%.2f s" % median(resumed),
                  "%.2f× the time" % median([r / f for r, f in zip(resumed, full)]))
        self.out.append(table.markdown(("run", "time", "vs full")))

    def part_window(self):
        agents = self.pair()
        size = self.args.window_mb * MiB
        src = self.data("random", size)
        digest = md5(src)
        dst = self.path("dst.bin")
        table = Table("async_quit_max through the proxy, %d MiB random, compress 0, medians of %d"
                      % (size // MiB, self.args.proxy_runs))
        print("%s (load %s)" % (table.title, load_average()), flush=True)
        for delay in (0.001, 0.010):
            proxy = Proxy(agents.agents[B].port, delay=delay, buffer=32 * MiB)
            pipe_times = []
            try:
                results = {}
                for run in range(self.args.proxy_runs):
                    self.fresh("dst.bin")
                    pipe_times.append(pipe_copy(src, dst, lambda port: Proxy(
                        port, delay=delay, buffer=32 * MiB))[0])
                    for window in (4, 16, 64):
                        self.fresh("dst.bin")
                        seconds, _, _, ok = agents.transfer(
                            src, dst, proxy.port, async_quit_max=window,
                            async_quit_num=max(1, window // 2))
                        assert ok and md5(dst) == digest
                        results.setdefault(window, []).append(seconds)
                for window in (4, 16, 64):
                    ceiling = window * 32256 / (2 * delay) / MiB
                    table.add("%g ms" % (delay * 1000), window,
                              "%.1f MiB/s" % mbps(size, median(results[window])),
                              "%.1f MiB/s" % ceiling,
                              "%.2f×" % (median(pipe_times) / median(results[window])))
                table.add("%g ms" % (delay * 1000), "pipe (no window)",
                          "%.1f MiB/s" % mbps(size, median(pipe_times)), "", "1")
            finally:
                proxy.close()
        self.fresh("dst.bin")
        self.out.append(table.markdown(("one-way delay", "async_quit_max", "throughput",
                                        "window / round trip", "× pipe")))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mb", type=int, default=1024, help="size of the big files (MiB)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--proxy-mb", type=int, default=1024, help="size through 1 Gbit/s")
    parser.add_argument("--slow-mb", type=int, default=1024, help="size through 100 Mbit/s")
    parser.add_argument("--proxy-runs", type=int, default=3)
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--resume-at", type=int, default=900, help="MiB written at the kill")
    parser.add_argument("--window", type=int, default=16,
                        help="async_quit_max of the throughput parts (async_quit_num half)")
    parser.add_argument("--window-mb", type=int, default=128)
    parser.add_argument("--same-id", action="store_true",
                        help="a resumed run reuses the first run's id (ah_idnr = ah_idnr2); "
                        "default: an id of its own, ah_idnr2 naming the first")
    parser.add_argument("--parts", default="loopback,proxy,files,resume,window")
    parser.add_argument("--work", default=None, help="directory for the files (default /tmp)")
    parser.add_argument("--markdown", default=None, help="also write the tables here")
    parser.add_argument("--compress", default="0,1",
                        help="compress values of the loopback and proxy parts")
    parser.add_argument("--before", default=None, metavar="JXAGENT",
                        help="another jxagent binary: its pair runs compress 0 beside ours")
    parser.add_argument("--cpus", default=None,
                        help="CPU list this benchmark and all it starts run on (taskset -c form)")
    args = parser.parse_args()
    if args.cpus:
        os.sched_setaffinity(0, cpu_list(args.cpus))
    for program in (binary("sealed_pipe"), os.path.join(os.environ["JX_BINARY_DIR"], "agent",
                                                        "core", "jxagent")):
        if not os.path.exists(program):
            sys.exit("missing %s: build the release build with -DJX_BENCH=ON" % program)
    if shutil.which("rsync") is None or not os.path.exists("/usr/sbin/sshd"):
        sys.exit("missing sshd or rsync: run bench/filetransfer/setup_peers.sh")
    bench = Bench(args)
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    print("start %s, load %s" % (started, load_average()), flush=True)
    # A stop (Ctrl-C, SIGTERM) still ends every process started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        for part in args.parts.split(","):
            getattr(bench, "part_" + part)()
    finally:
        bench.close()
        text = "%s to %s, load at the end %s\n\n" % (
            started, time.strftime("%H:%M UTC", time.gmtime()), load_average()) + "\n".join(
                bench.out)
        print("\n" + text)
        if args.markdown:
            with open(args.markdown, "w") as f:
                f.write(text)


if __name__ == "__main__":
    main()
