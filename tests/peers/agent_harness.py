"""Runs jxagent for end-to-end tests: each Agent has its own directory, ini
file, log and ports, starts the program from the build under test
(JX_BINARY_DIR), waits on events only (log lines through inotify, the
program's end through a pidfd, frames through socket reads), and stops
every process it started (close(), or the end of a `with` block).

    with Agent() as agent:
        agent.start()
        agent.wait_log("U02000072 ")
        link = agent.connect()
        greeting = link.read_frame()
        assert agent.stop() == 0

Log lines of numbered messages read "U0<number> <inserts>": the harness
gives the agent a message library without texts.
"""
import calendar
import ctypes
import errno
import fcntl
import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import link_peer

# How long a wait may take before the test fails: generous, since a waiting
# test only ends early when the event comes.
DEFAULT_TIMEOUT = 60.0
# A wait for progress ends at the latest after this many of its limits.
PROGRESS_WAIT_CAP = 5

_IN_NONBLOCK = 0o4000
_IN_CLOEXEC = 0o2000000
_IN_MODIFY = 0x002
_IN_CLOSE_WRITE = 0x008
_IN_MOVED_TO = 0x080
_IN_CREATE = 0x100

_libc = ctypes.CDLL(None, use_errno=True)


def binary_dir():
    return os.environ["JX_BINARY_DIR"]


def build_identity():
    """What each program of the build shows beside its version (`built
    <time> UTC, commit <hash>`), as bytes: the build tree's note of it."""
    with open(os.path.join(binary_dir(), "build_id", "text"), "rb") as f:
        return f.read().strip()


def version_line(program, version=b"12.2.0+build.1034"):
    """A program's --version line of this build, without its line end."""
    return b"%s version %s (%s)" % (program, version, build_identity())


def jxagent_path():
    return os.path.join(binary_dir(), "agent", "core", "jxagent")


# Ports for the programs a test starts (tests/support/test_port.h does the
# same for C++ tests, with the same lock files): below the system's ephemeral
# range, which the kernel hands to anybody's connection between a test's
# choice and the program's bind. Each port is held, by a lock file, for the
# life of the test process that took it.
PORT_LOCKS = "/tmp/jx7-test-ports"
PORT_COUNT = 4096  # below the ephemeral range; flood_client's sources lie below these
_reserved = []


def ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _bindable(family, port):
    """Nothing is bound to the port on the family's any-address."""
    try:
        s = socket.socket(family, socket.SOCK_STREAM)
    except OSError:
        return family == socket.AF_INET6
    with s:
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        try:
            s.bind(("::" if family == socket.AF_INET6 else "0.0.0.0", port))
        except OSError as e:
            return family == socket.AF_INET6 and e.errno == errno.EADDRNOTAVAIL
    return True


def _port_range():
    high = ephemeral_low()
    low = max(1024, high - PORT_COUNT)
    count = high - low
    start = (os.getpid() * 7919) % count
    n = 0
    while n < count:
        yield low + (start + n) % count
        n += 1


_PORTS = None
# Tests that start agents from several threads take their ports in turn: the
# range is one generator for the process.
_PORTS_LOCK = threading.Lock()


def service_free_environment():
    """The environment without what tells a program that systemd reads its
    standard error (jxagent's lines then carry a priority prefix)."""
    return {k: v for k, v in os.environ.items() if k not in ("INVOCATION_ID", "JOURNAL_STREAM")}


def build_time_problem(program, epoch, date_text, clock_text):
    """What is wrong with the build time a program shows (None when nothing
    is): in seconds since 1970 (`epoch`), and as date and time in local
    time. It is its build's: SOURCE_DATE_EPOCH when the environment sets it
    (a reproducible build), else the time the build tree's identity names,
    made before the program was linked (its modification time)."""
    try:
        shown = time.mktime(time.strptime("%s %s" % (date_text, clock_text),
                                          "%Y-%m-%d %H:%M:%S"))
    except ValueError:
        return "%r %r is no date and time" % (date_text, clock_text)
    if int(shown) != int(epoch):
        return "%s %s is not the time %s in local time" % (date_text, clock_text, epoch)
    if os.environ.get("SOURCE_DATE_EPOCH"):
        wanted = int(os.environ["SOURCE_DATE_EPOCH"])
        return None if int(epoch) == wanted else "%s is not SOURCE_DATE_EPOCH %d" % (epoch, wanted)
    identity = build_identity().decode()
    named = calendar.timegm(time.strptime(identity.split(" UTC")[0], "built %Y-%m-%d %H:%M:%S"))
    if int(epoch) != named:
        return "%s %s is not the time of the build's identity (%s)" % (date_text, clock_text,
                                                                       identity)
    linked = os.stat(program).st_mtime
    if int(epoch) > linked + 1:
        return "%s %s is later than the link of %s (%s)" % (
            date_text, clock_text, program, time.strftime("%Y-%m-%d %H:%M:%S",
                                                          time.localtime(linked)))
    return None


def reserve_port(host="127.0.0.1"):
    """A TCP port below the ephemeral range, free now on every address and
    held by no other test process; this process keeps it. (`host` is kept
    for callers: the port is free on every address.)"""
    with _PORTS_LOCK:
        return _reserve_port()


def _reserve_port():
    global _PORTS
    if _PORTS is None:
        _PORTS = _port_range()
    try:
        os.mkdir(PORT_LOCKS, 0o777)
        os.chmod(PORT_LOCKS, 0o1777)
    except FileExistsError:
        pass
    for port in _PORTS:
        try:
            fd = os.open(os.path.join(PORT_LOCKS, str(port)),
                         os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW, 0o666)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        if not (_bindable(socket.AF_INET, port) and _bindable(socket.AF_INET6, port)):
            os.close(fd)
            continue
        _reserved.append(fd)  # held until the process ends
        return port
    raise OSError(errno.EADDRINUSE, "no free port below the ephemeral range")


def ipv6_available():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def install_program(target, program=None):
    """Copies the program (default: jxagent) into the directory `target`
    beside what it finds in its own directory (keepers, plug-ins, message
    library), as installed: the copy's relative defaults ("../Temp/") then
    lie beside `target`. The copy's path."""
    program = program or jxagent_path()
    source = os.path.dirname(program)
    os.makedirs(target, exist_ok=True)
    for entry in ("jxkeeper", "jxkeeper-session", "libjxkeystore.so", "libjxsmtp.so",
                  "JX.msl", os.path.basename(program)):
        if os.path.exists(os.path.join(source, entry)):
            shutil.copy2(os.path.join(source, entry), target)
    return os.path.join(target, os.path.basename(program))


class LogWatch:
    """Reads a growing text file and waits, through inotify on its
    directory, for a text to appear in it. A file written anew from its
    start (a program that another one started again truncates its log) is
    read from its start again: its first bytes differ from those read."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.head = b""  # the file's first bytes as read
        self.text = ""
        self.fd = _libc.inotify_init1(_IN_NONBLOCK | _IN_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        mask = _IN_MODIFY | _IN_CLOSE_WRITE | _IN_MOVED_TO | _IN_CREATE
        if _libc.inotify_add_watch(self.fd, os.path.dirname(path).encode(), mask) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch")

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    def skip_existing(self):
        """Later waits see only what is written from now on."""
        self.read()
        self.text = ""

    def read(self):
        try:
            with open(self.path, "rb") as f:
                size = os.fstat(f.fileno()).st_size
                if size < self.offset or (self.head and
                                          os.pread(f.fileno(), len(self.head), 0) != self.head):
                    self.offset = 0
                f.seek(self.offset)
                data = f.read()
        except (FileNotFoundError, IsADirectoryError):
            return self.text
        if self.offset == 0:
            self.head = data[:64]
        self.offset += len(data)
        self.text += data.decode("latin-1")
        return self.text

    def drain(self):
        try:
            while os.read(self.fd, 65536):
                pass
        except BlockingIOError:
            pass


class Link:
    """A client link to the agent."""

    def __init__(self, sock):
        self.sock = sock

    def read_frame(self, timeout=DEFAULT_TIMEOUT):
        self.sock.settimeout(timeout)
        return link_peer.read_frame(self.sock)

    def read_end(self, timeout=DEFAULT_TIMEOUT):
        """Waits until the agent ends the link; the bytes that came before."""
        self.sock.settimeout(timeout)
        data = b""
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return data
                data += chunk
        except ConnectionResetError:
            return data

    def send(self, data):
        self.sock.sendall(data)

    def close(self):
        self.sock.close()


class FixedLimit:
    """A wait's limit: `timeout` seconds from now."""

    def __init__(self, timeout):
        self.deadline = time.monotonic() + timeout

    def progressed(self):
        pass

    def left(self):
        """Seconds until the limit (0 or less: reached)."""
        return self.deadline - time.monotonic()


class ProgressLimit:
    """A wait's limit that counts an agent's idle time alone: the wall time
    less what its threads ran or waited for a CPU (/proc/<pid>/task/*/
    schedstat, where a cgroup's throttling counts as waiting), reset
    whenever the agent shows progress (its log grew, or the caller saw
    something of it: progressed()). A loaded machine, which makes the agent
    wait for a CPU, ends no wait; an agent that sleeps without doing what
    the wait waits for for `timeout` seconds does, and every wait ends
    after PROGRESS_WAIT_CAP limits in all."""

    SLICE = 1.0  # seconds: how often the idle time is taken while nothing happens

    def __init__(self, agent, timeout):
        self.agent = agent
        self.timeout = timeout
        self.start = time.monotonic()
        self.progressed()

    def busy(self):
        """Seconds the agent's threads ran or waited for a CPU (their sum)."""
        total = 0
        pid = self.agent.process.pid
        try:
            threads = os.listdir("/proc/%d/task" % pid)
        except OSError:
            return 0.0
        for tid in threads:
            try:
                with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                    run, delay = f.read().split()[:2]
                total += int(run) + int(delay)
            except (OSError, ValueError):
                pass  # a thread that ended meanwhile
        return total / 1e9

    def progressed(self):
        self.since = time.monotonic()
        self.busy_since = self.busy()
        self.grown = self.agent.log.offset

    def left(self):
        """Seconds of idle time left (0 or less: reached), at most a slice."""
        if self.agent.log.read() and self.agent.log.offset != self.grown:
            self.progressed()
        now = time.monotonic()
        wall = now - self.since
        idle = wall - max(0.0, min(wall, self.busy() - self.busy_since))
        total = self.start + PROGRESS_WAIT_CAP * self.timeout - now
        return min(self.timeout - idle, total, self.SLICE)


def run_progressing(args, timeout=DEFAULT_TIMEOUT, **kw):
    """subprocess.run (output captured) whose limit counts the program's idle
    time: it ends the program (TimeoutExpired) only when neither it nor a
    child it reaped ran or waited for a CPU for `timeout` seconds, or after
    PROGRESS_WAIT_CAP limits in all. A script that is slow on a loaded
    machine (its children wait for a CPU) still ends, a hung one does not."""
    start = time.monotonic()
    with subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw) as p:

        def busy():
            # utime, stime, cutime, cstime, and the process's own run and
            # wait time (ns).
            try:
                with open("/proc/%d/stat" % p.pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open("/proc/%d/schedstat" % p.pid) as f:
                    run, delay = f.read().split()[:2]
                return (sum(int(v) for v in fields[11:15]), int(run) + int(delay))
            except (OSError, ValueError, IndexError):
                return None
        seen, since = busy(), time.monotonic()
        while True:
            try:
                out, err = p.communicate(timeout=1.0)
                return subprocess.CompletedProcess(args, p.returncode, out, err)
            except subprocess.TimeoutExpired:
                pass
            now, current = time.monotonic(), busy()
            if current != seen:
                seen, since = current, now
            elif now - since >= timeout or now - start >= PROGRESS_WAIT_CAP * timeout:
                p.kill()
                out, err = p.communicate()
                raise subprocess.TimeoutExpired(args, now - start, out, err)


class Agent:
    """One jxagent with its own directory, ini file and ports."""

    def __init__(self, settings=None, port=None):
        self.dir = tempfile.mkdtemp(prefix="jxagent-")
        self.port = port if port is not None else reserve_port()
        self.cp_port = reserve_port()  # nothing listens there
        self.log_path = os.path.join(self.dir, "agent.log")
        self.ini_path = os.path.join(self.dir, "agent.ini")
        with open(os.path.join(self.dir, "none.msl"), "w") as f:
            f.write("00000001EIunused\n")
        self.settings = {
            "GLOBAL": {
                "name": "E2EAGENT",
                "system": "SYS1",
                "logging": self.log_path,
                "helplib": os.path.join(self.dir, "none.msl"),
            },
            "TCP/IP": {"port": str(self.port), "cp": "127.0.0.1:%d" % self.cp_port},
            "VARIABLES": {
                "JX_EX_PATH_TEMP": os.path.join(self.dir, "temp") + "/",
                "JX_EX_PATH_BACKUP": os.path.join(self.dir, "backup") + "/",
                "JX_EX_PATH_CACHE": os.path.join(self.dir, "cache") + "/",
            },
            "AUTHORIZATION": {"KeyStore": os.path.join(self.dir, "agent.kstr")},
            "TRACE": {"CaptureDump": "n"},
        }
        for section, values in (settings or {}).items():
            current = self.settings.setdefault(section, {})
            for key, value in values.items():
                if value is None:
                    current.pop(key, None)
                else:
                    current[key] = value
        self.write_ini()
        self.log = LogWatch(self.log_path)
        # The program to run: jxagent, or a test build of it beside jxagent.
        self.program = jxagent_path()
        self.process = None
        self.pidfd = -1
        self.links = []
        self.returncode = None
        # With progress_waits a wait's limit counts the agent's idle time
        # (ProgressLimit), not the time since the wait's start: a loaded
        # machine that slows the agent down ends no wait, an agent that
        # stands still does.
        self.progress_waits = False

    def copy_program(self, name="bin"):
        """Runs a copy of the program from <dir>/<name>/, beside copies of what
        it finds in its own directory (keepers, plug-ins, message library), as
        installed: relative defaults then lie in the agent's directory."""
        target = os.path.join(self.dir, name)
        self.program = install_program(target, self.program)
        return target

    def write_ini(self):
        lines = []
        for section, values in self.settings.items():
            lines.append("[%s]" % section)
            lines.extend("%s=%s" % item for item in values.items())
        with open(self.ini_path, "w") as f:
            f.write("\n".join(lines) + "\n")

    def start(self, *args, pass_fds=(), env=None, cwd=None, prefix=()):
        """Starts jxagent with the arguments (default: "-I <ini>"), with
        `env` over the environment, in `cwd` (default: its directory), behind
        `prefix` (a command that execs it, such as setpriv). Not in service
        mode (INVOCATION_ID and JOURNAL_STREAM taken out of the environment,
        even when the tests run under systemd) unless `env` sets them."""
        assert self.process is None or self.process.poll() is not None
        self.log.skip_existing()
        if not args:
            args = ("-I", self.ini_path)
        self.stdout = open(os.path.join(self.dir, "stdout.txt"), "wb")
        self.stderr = open(os.path.join(self.dir, "stderr.txt"), "wb")
        self.process = subprocess.Popen([*prefix, self.program, *args], cwd=cwd or self.dir,
                                        stdout=self.stdout, stderr=self.stderr,
                                        stdin=subprocess.DEVNULL, pass_fds=pass_fds,
                                        env=dict(service_free_environment(), **(env or {})))
        self.pidfd = os.pidfd_open(self.process.pid)
        self.returncode = None

    def limit(self, timeout):
        """The limit of a wait on this agent: its idle time with
        progress_waits, else the time since now."""
        return ProgressLimit(self, timeout) if self.progress_waits else FixedLimit(timeout)

    def _wait(self, ready, timeout, what):
        limit = self.limit(timeout)
        poller = select.poll()
        poller.register(self.log.fd, select.POLLIN)
        if self.pidfd >= 0:
            poller.register(self.pidfd, select.POLLIN)
        while True:
            result = ready()
            if result is not None:
                return result
            left = limit.left()
            if left <= 0:
                raise AssertionError("timed out waiting for %s; log:\n%s" % (what, self.log.text))
            events = poller.poll(left * 1000)
            self.log.drain()
            if self.pidfd >= 0 and any(fd == self.pidfd for fd, _ in events):
                # The program ended: what it wrote is all there will be.
                result = ready()
                if result is not None:
                    return result
                self._reap()
                raise AssertionError("jxagent ended (%s) before %s; log:\n%s" %
                                     (self.returncode, what, self.log.text))

    def wait_for(self, ready, what, timeout=DEFAULT_TIMEOUT):
        """Waits, as wait_log does, until `ready()` gives something else
        than None; that."""
        return self._wait(ready, timeout, what)

    def wait_log(self, text, timeout=DEFAULT_TIMEOUT, count=1):
        """Waits until the log holds `text` `count` times since start()."""
        def ready():
            return True if self.log.read().count(text) >= count else None
        return self._wait(ready, timeout, repr(text))

    def logged(self, text):
        return text in self.log.read()

    def _reap(self):
        if self.process is not None and self.returncode is None:
            self.returncode = self.process.wait()
            os.close(self.pidfd)
            self.pidfd = -1
            self.stdout.close()
            self.stderr.close()
        return self.returncode

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        """The exit code once the program has ended."""
        if self.returncode is not None:
            return self.returncode
        if self.progress_waits:
            return self._wait(lambda: self._reap() if self.process.poll() is not None else None,
                              timeout, "the program's end")
        ready, _, _ = select.select([self.pidfd], [], [], timeout)
        if not ready:
            raise AssertionError("jxagent did not end; log:\n%s" % self.log.read())
        return self._reap()

    def signal(self, signo):
        self.process.send_signal(signo)

    def stop(self, timeout=DEFAULT_TIMEOUT):
        """SIGTERM, then the exit code."""
        if self.returncode is None:
            self.signal(signal.SIGTERM)
        return self.wait_exit(timeout)

    def output(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    def connect(self, host="127.0.0.1", port=None):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        sock = socket.socket(family, socket.SOCK_STREAM)
        sock.settimeout(DEFAULT_TIMEOUT)
        sock.connect((host, port or self.port))
        link = Link(sock)
        self.links.append(link)
        return link

    def close(self):
        for link in self.links:
            link.close()
        self.links = []
        if self.process is not None and self.returncode is None:
            self.process.kill()
            self._reap()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
