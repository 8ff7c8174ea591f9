#!/usr/bin/python3
"""Who owns a link from this host, end to end, where the kernel's socket
table cannot be asked over netlink (a unit's RestrictAddressFamilies=
without AF_NETLINK, a kernel or container without inet_diag): jxagent as
root with the simulated server, under an LD_PRELOAD shim that the test
compiles and that refuses socket(AF_NETLINK, ..., NETLINK_SOCK_DIAG); a
second shim also refuses opening /proc/net/tcp and tcp6, so that no source
names an owner; a third leaves netlink open but answers as a kernel without
inet_diag; a fourth refuses netlink and hands the agent the /proc files of
another network namespace (a process's of its own), which read but show
none of the agent's sockets. Each class runs one agent; the class without
a shim is the control.

What each shows: the start line (none with netlink; 2001310 naming the
/proc files the owners come from; 2001311 when nothing names them, also
when the files are another namespace's: the start says what its reports
then meet); a root
job's report with the real messenger (jxjobmsg TYP=E RET=5) counts within
10 s beside the test user's 40 idle links, of which the agent keeps at most
16 (the rest reset, his flood logged under his uid) - or, with no source,
is refused as the README says, and root's own idle links are bounded as no
one's (an unknown owner is never root), the agent running on."""
import fcntl
import re
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import flood_client  # noqa: E402
import sim_server  # noqa: E402
import test_user  # noqa: E402
from agent_harness import DEFAULT_TIMEOUT, Agent  # noqa: E402
from hostile_test import accept_queue, job_messages, read_line_of  # noqa: E402
from sim_server import SimServer  # noqa: E402

# The shim: the kernel's socket table over netlink refused as a unit's
# RestrictAddressFamilies= refuses it; with NO_INET_DIAG a netlink socket is
# made but answers every question as a kernel without inet_diag does (no
# such entry: ENOENT); with REFUSE_TABLE the /proc files are refused too;
# with OTHER_TABLE they are those of the process JX7_TEST_TABLE_PID names.
SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef NO_INET_DIAG
// The kernel's end of the last such socket: a datagram pair stands for it.
static int fake = -1, kernel = -1;
#endif

int socket(int domain, int type, int protocol) {
  static int (*real)(int, int, int);
  if (domain == AF_NETLINK && protocol == NETLINK_SOCK_DIAG) {
#ifdef NO_INET_DIAG
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | (type & SOCK_CLOEXEC), 0, pair) != 0) return -1;
    if (kernel >= 0) close(kernel);
    fake = pair[0];
    kernel = pair[1];
    return fake;
#else
    errno = EAFNOSUPPORT;
    return -1;
#endif
  }
  if (!real) real = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
  return real(domain, type, protocol);
}

#ifdef NO_INET_DIAG
ssize_t sendto(int fd, const void* data, size_t size, int flags, const struct sockaddr* to,
               socklen_t length) {
  static ssize_t (*real)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
  if (fd == fake && size >= sizeof(struct nlmsghdr)) {
    struct {
      struct nlmsghdr header;
      struct nlmsgerr error;
    } answer;
    memset(&answer, 0, sizeof answer);
    answer.header.nlmsg_len = sizeof answer;
    answer.header.nlmsg_type = NLMSG_ERROR;
    memcpy(&answer.error.msg, data, sizeof answer.error.msg);
    answer.header.nlmsg_seq = answer.error.msg.nlmsg_seq;
    answer.error.error = -ENOENT;
    return send(kernel, &answer, sizeof answer, 0) < 0 ? -1 : (ssize_t)size;
  }
  if (!real) {
    real = (ssize_t(*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t))dlsym(
        RTLD_NEXT, "sendto");
  }
  return real(fd, data, size, flags, to, length);
}
#endif

static int refused(const char* path) {
#ifdef REFUSE_TABLE
  return path != NULL && strncmp(path, "/proc/", 6) == 0 && strstr(path, "/net/tcp") != NULL;
#else
  (void)path;
  return 0;
#endif
}

// The next openat, unless the path is refused; every open goes through it.
static int next_openat(int dir, const char* path, int flags, mode_t mode) {
  static int (*real)(int, const char*, int, ...);
  if (refused(path)) {
    errno = EACCES;
    return -1;
  }
#ifdef OTHER_TABLE
  char other[64];
  if (path != NULL && strncmp(path, "/proc/net/tcp", 13) == 0 &&
      (path[13] == 0 || strcmp(path + 13, "6") == 0)) {
    snprintf(other, sizeof other, "/proc/%s/net/%s", getenv("JX7_TEST_TABLE_PID"), path + 10);
    path = other;
  }
#endif
  if (!real) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
  return real(dir, path, flags, mode);
}

// The mode argument, which only a file being made has.
#define MODE(flags)                                                  \
  ({                                                                 \
    mode_t mode = 0;                                                 \
    if (((flags) & O_CREAT) || ((flags) & O_TMPFILE) == O_TMPFILE) { \
      va_list ap;                                                    \
      va_start(ap, flags);                                           \
      mode = (mode_t)va_arg(ap, int);                                \
      va_end(ap);                                                    \
    }                                                                \
    mode;                                                            \
  })
int open(const char* path, int flags, ...) {
  return next_openat(AT_FDCWD, path, flags, MODE(flags));
}
int open64(const char* path, int flags, ...) {
  return next_openat(AT_FDCWD, path, flags, MODE(flags));
}
int openat(int dir, const char* path, int flags, ...) {
  return next_openat(dir, path, flags, MODE(flags));
}
int openat64(int dir, const char* path, int flags, ...) {
  return next_openat(dir, path, flags, MODE(flags));
}

#define FOPEN(name)                                                               \
  FILE* name(const char* path, const char* how) {                                 \
    static FILE* (*real)(const char*, const char*);                               \
    if (refused(path)) {                                                          \
      errno = EACCES;                                                             \
      return NULL;                                                                \
    }                                                                             \
    if (!real) real = (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, #name); \
    return real(path, how);                                                       \
  }
FOPEN(fopen)
FOPEN(fopen64)
"""

REPORT_LIMIT = 10.0  # seconds from the job's call of the messenger to the line that counts it
IDLE_LINKS = 40
BOUND = 16  # kUnprovenLinksPerUser


def build_shim(directory, mode):
    """The shim library for `mode` ("netlink", "nodiag" or "table"),
    compiled by gcc into `directory`."""
    source = os.path.join(directory, "shim.c")
    with open(source, "w") as f:
        f.write(SHIM)
    target = os.path.join(directory, "shim-%s.so" % mode)
    defines = {"netlink": [], "nodiag": ["-DNO_INET_DIAG"], "table": ["-DREFUSE_TABLE"],
               "elsewhere": ["-DOTHER_TABLE"]}[mode]
    subprocess.run(["gcc", "-shared", "-fPIC", "-O1", *defines, "-o", target, source, "-ldl"],
                   check=True)
    os.chmod(directory, 0o755)
    return target


def own_address():
    """An IPv4 address of one of this host's interfaces other than loopback
    (None when it has none): a local user reaches the agent from it too."""
    for _, name in socket.if_nameindex():
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                request = struct.pack("256s", name.encode()[:15])
                answer = fcntl.ioctl(s.fileno(), 0x8915, request)  # SIOCGIFADDR
        except OSError:
            continue
        address = socket.inet_ntoa(answer[20:24])
        if not address.startswith("127."):
            return address
    return None


class DoorSources:
    """One agent under a shim (None, "netlink", "nodiag" or "table") and what it
    says at start (its line, "U0200131x ", or None); a test user."""

    shim = None
    start_line = None
    table_error = None  # with 2001311: why the /proc files name no one

    @classmethod
    def setUpClass(cls):
        env = {}
        cls.shim_dir = tempfile.mkdtemp(prefix="jx7-shim-")
        cls.elsewhere = None
        if cls.shim == "elsewhere":
            # A process in a network namespace of its own, whose /proc files
            # the agent is handed.
            cls.elsewhere = subprocess.Popen(["unshare", "--net", "sleep", "3600"])
            ours = os.readlink("/proc/self/ns/net")
            deadline = time.monotonic() + DEFAULT_TIMEOUT
            while True:
                try:
                    if os.readlink("/proc/%d/ns/net" % cls.elsewhere.pid) != ours:
                        break
                except OSError:
                    pass
                if cls.elsewhere.poll() is not None or time.monotonic() > deadline:
                    cls.tearDownClass()
                    raise unittest.SkipTest("no network namespace of its own here")
                time.sleep(0.01)
            env["JX7_TEST_TABLE_PID"] = str(cls.elsewhere.pid)
        if cls.shim:
            env["LD_PRELOAD"] = build_shim(cls.shim_dir, cls.shim)
            # The checked build's runtime wants to come first; the shim does.
            env["ASAN_OPTIONS"] = ":".join(
                o for o in (os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0") if o)
        cls.agent = Agent({"GLOBAL": {"logon": "0"}})
        cls.agent.settings["GLOBAL"]["job_root"] = os.path.join(cls.agent.dir, "jobs")
        cls.server = SimServer()
        cls.user = test_user.TestUser()
        # The server names this host's own address as one of its own: links
        # from there pass the address rules (as where the server runs here).
        cls.own_address = own_address()
        servers = ("127.0.0.1;%s" % cls.own_address if cls.own_address else "127.0.0.1").encode()
        exstrtq2 = sim_server.TABLE.build("EXSTRTQ2", dict(
            sim_server.EXSTRTQ2_VALUES, log_to_db=b"N", anonymous_job=b"Y",
            ip_dist=sim_server.TABLE.message_size("EXSTRTQ2", 2), ip_len=len(servers)),
            version=2) + servers
        try:
            cls.cp = sim_server.start_logged_on(cls.agent, cls.server, exstrtq2, env=env)
            cls.agent.wait_log("U02001093 Command|")
        except BaseException:
            cls.tearDownClass()
            raise
        cls.messenger = os.path.join(os.environ["JX_BINARY_DIR"], "jobmsg", "jxjobmsg")

    @classmethod
    def tearDownClass(cls):
        for closing in ("agent", "server"):
            if hasattr(cls, closing):
                getattr(cls, closing).close()
        if hasattr(cls, "user"):
            cls.user.remove()
        if cls.elsewhere is not None:
            cls.elsewhere.kill()
            cls.elsewhere.wait()
        shutil.rmtree(cls.shim_dir, ignore_errors=True)

    def job(self, number, ipa="127.0.0.1", prefix=""):
        """A root job that reports its end with the messenger to the agent at
        `ipa` (TYP=E RET=5, `|| exit 9`), the messenger's call after
        `prefix`; the time of its call of the messenger."""
        ready = os.path.join(self.agent.dir, "ready%d" % number)
        os.mkfifo(ready)
        self.addCleanup(os.unlink, ready)
        jcl = ("echo go > %s\n%s%s IPA=%s PNR=%d JNR=%d MNR=7 TYP=E RET=5 || exit 9\n"
               "exit 0\n" % (ready, prefix, self.messenger, ipa, self.agent.port, number))
        path = os.path.join(self.agent.dir, "job%d" % number)
        self.cp.send_request("EXAKTJ", module=b"JPAKTJ_R", raw=sim_server.exaktj(
            number, path, path + ".txt", jcl=jcl.encode(), rest="1 |%s|" % self.agent.dir))
        self.assertEqual(job_messages(self.cp, "EXAKTJQU", "QUITT")["name"], "EXAKTJQU")
        self.assertEqual(read_line_of(ready), "go")
        return time.monotonic()

    def waiting_job(self, number):
        """A root job that waits at a FIFO until the test lets it end (exit
        0); started once it runs. The FIFO's path."""
        ready = os.path.join(self.agent.dir, "ready%d" % number)
        gate = os.path.join(self.agent.dir, "gate%d" % number)
        for fifo in (ready, gate):
            os.mkfifo(fifo)
            self.addCleanup(os.unlink, fifo)
        jcl = "echo go > %s\nread x < %s\nexit 0\n" % (ready, gate)
        path = os.path.join(self.agent.dir, "job%d" % number)
        self.cp.send_request("EXAKTJ", module=b"JPAKTJ_R", raw=sim_server.exaktj(
            number, path, path + ".txt", jcl=jcl.encode(), rest="1 |%s|" % self.agent.dir))
        self.assertEqual(job_messages(self.cp, "EXAKTJQU", "QUITT")["name"], "EXAKTJQU")
        self.assertEqual(read_line_of(ready), "go")
        return gate

    def job_end(self, number):
        """The job's end as the server hears it: its return code."""
        while True:
            raw = job_messages(self.cp, "EXSTAJ")["raw"]
            # (the job check sends the ends of earlier jobs again)
            if raw[30:31] == b"E" and struct.unpack_from("<i", raw, 16)[0] == number:
                return struct.unpack_from("<i", raw, 32)[0]

    def idle_links(self, count, user=None):
        """`count` idle links from 127.0.0.1 (as `user`, else as root), held
        until the test ends: how many of them the agent keeps, once it has
        greeted or ended each (the flood's own links tell: the kernel's
        socket table, read while the agent resets the rest, is no snapshot
        and may show a link twice or not at all)."""
        command = [sys.executable, flood_client.__file__, str(self.agent.port), str(count),
                   "--source", "127.0.0.1", "--timeout", "30", "--settle"]
        if user is not None:
            command += ["--user", "%d:%d" % (user.uid, user.gid)]
        flood = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 text=True, cwd="/")

        def stop():
            flood.stdin.close()
            flood.wait(timeout=DEFAULT_TIMEOUT)
            flood.stdout.close()
            deadline = time.monotonic() + DEFAULT_TIMEOUT
            while accept_queue(self.agent.port) > 0 and time.monotonic() < deadline:
                time.sleep(0.05)
        self.addCleanup(stop)
        # Its connects made (those the agent has reset already are not
        # counted as open).
        opened = flood.stdout.readline()
        self.assertTrue(opened.startswith("open ") and opened.strip().endswith("of %d" % count),
                        opened)
        held = flood.stdout.readline().split()
        self.assertEqual(held[:1], ["held"], "the agent did not greet or end every link; "
                         "log:\n%s" % self.agent.log.read())
        return int(held[1])

    def test_his_report_for_roots_job_from_this_hosts_address_is_refused(self):
        # From one of this host's addresses that the address rules let in,
        # his messenger claims the end of a job of root's.
        if self.own_address is None:
            self.skipTest("this host has no address but loopback")
        gate = self.waiting_job(43)
        root = tempfile.mkdtemp(prefix="jx7-his-")
        self.addCleanup(os.rmdir, root)
        self.user.own(root)
        # His copy of the messenger: the build tree may lie where he cannot
        # reach it (a clone in a private directory).
        his = os.path.join(root, "jxjobmsg")
        shutil.copy2(self.messenger, his)
        self.addCleanup(os.unlink, his)
        run = subprocess.run([his, "IPA=" + self.own_address,
                              "PNR=%d" % self.agent.port, "JNR=43", "MNR=7", "TYP=E", "RET=0"],
                             user=self.user.uid, group=self.user.gid, extra_groups=[],
                             env={"JX7_JOB_ROOT": root, "PATH": os.environ["PATH"]},
                             capture_output=True, cwd=root, check=False)
        self.assertEqual(run.returncode, 3, run)  # the agent refused it
        self.assertIn(b"refused the report", run.stderr)
        log = self.agent.log.read()
        # Named as him, or as no one where no source names him; where his
        # idle links of an earlier case spent his share of log lines in this
        # interval, counted and said when it ends.
        sender = "unknown" if self.start_line == "U02001311 " else str(self.user.uid)
        if "U02001320 43|local user %s|" % sender not in log:
            self.agent.wait_log("|local user %s|10|43|" % sender)
            log = self.agent.log.read()
        self.assertNotIn("U02001013 43|", log)
        # The job goes on to its own end.
        with open(gate, "w") as f:
            f.write("go\n")
        self.assertEqual(self.job_end(43), 0)

    def test_the_start_line(self):
        log = self.agent.log.read()
        stderr = self.agent.output("stderr.txt").decode()
        for line in ("U02001310 ", "U02001311 "):
            if line == self.start_line:
                self.assertEqual(log.count(line), 1, log)
                self.assertIn(line, stderr)
            else:
                self.assertNotIn(line, log)
                self.assertNotIn(line, stderr)
        if self.start_line == "U02001310 ":
            # Why netlink is not used, and where the owners come from.
            self.assertIn("U02001310 %s|/proc/net/tcp and /proc/net/tcp6|" % self.netlink_error,
                          log)
        if self.start_line == "U02001311 ":
            self.assertIn("U02001311 EAFNOSUPPORT: Address family not supported by protocol|"
                          "/proc/net/tcp and /proc/net/tcp6|%s|16|" % self.table_error, log)


class NamedOwners(DoorSources):
    """Where a source names the owners."""

    def test_a_root_jobs_report_counts_beside_his_40_idle_links(self):
        kept = self.idle_links(IDLE_LINKS, self.user)
        self.agent.wait_log("Flood of connections from local user %d:" % self.user.uid)
        self.assertLessEqual(kept, BOUND)
        self.assertGreater(kept, 0, self.agent.log.read())
        called = self.job(41)
        self.agent.wait_log("U02001013 41|E|5|", timeout=REPORT_LIMIT * 3)
        self.assertLess(time.monotonic() - called, REPORT_LIMIT, "the report waited")
        self.assertEqual(self.job_end(41), 5)  # the messenger's return code
        self.assertNotIn("Flood of connections from local user unknown", self.agent.log.read())
        self.assertNotIn("U02001320 ", self.agent.log.read())

    def test_a_root_jobs_report_from_this_hosts_address_counts(self):
        if self.own_address is None:
            self.skipTest("this host has no address but loopback")
        called = self.job(44, self.own_address)
        self.agent.wait_log("U02001013 44|E|5|", timeout=REPORT_LIMIT * 3)
        self.assertLess(time.monotonic() - called, REPORT_LIMIT, "the report waited")
        self.assertEqual(self.job_end(44), 5)


@unittest.skipIf(test_user.available(), test_user.available() or "")
class Netlink(NamedOwners, unittest.TestCase):
    """The control: netlink names the owners; nothing is said at start."""


@unittest.skipIf(test_user.available(), test_user.available() or "")
class NetlinkRefused(NamedOwners, unittest.TestCase):
    """Netlink refused: the owners come from /proc, said once at start."""

    shim = "netlink"
    start_line = "U02001310 "
    netlink_error = "EAFNOSUPPORT: Address family not supported by protocol"


@unittest.skipIf(test_user.available(), test_user.available() or "")
class NoInetDiag(NamedOwners, unittest.TestCase):
    """A netlink socket whose kernel has no inet_diag: it answers every
    question, the one about a peer included, with "no such entry"; the
    owners come from /proc all the same."""

    shim = "nodiag"
    start_line = "U02001310 "
    netlink_error = "ENOENT: No such file or directory"


@unittest.skipIf(test_user.available(), test_user.available() or "")
class NoSource(DoorSources, unittest.TestCase):
    """Netlink and the /proc files refused: said at start with its cost; a
    local job's report is refused, and every local link, root's included,
    is bounded as no one's. The agent runs on."""

    shim = "table"
    start_line = "U02001311 "
    table_error = "EACCES: Permission denied"

    def test_an_unknown_owner_is_never_root(self):
        # A root job's messenger, which the agent's environment leaves as
        # blind as the agent (the shim), cannot tell whose socket took its
        # link either: it gives its report to no one, says why and fails
        # the call at once; the agent hears nothing of it.
        self.job(46)
        self.assertEqual(self.job_end(46), 9)
        with open(os.path.join(self.agent.dir, "job46.txt"), "rb") as f:
            report = f.read()
        self.assertRegex(report, rb"\njxjobmsg: the report was not given to the listener at the "
                                 rb"agent's port: its owner at 127\.0\.0\.1:%d cannot be told: "
                                 rb"the kernel's socket table cannot be asked \([^)]*\), nor "
                                 rb"read \(%s\)\n" % (self.agent.port,
                                                        re.escape(self.table_error.encode())))
        log = self.agent.log.read()
        self.assertNotIn("U02001320 46|", log)
        self.assertNotIn("U02001013 46|", log)
        # Run without the shim, the messenger reaches the agent: a root job's
        # report is refused as one whose sender is unknown, and the messenger
        # hears why (not that there is no such job); the job's `|| exit 9`
        # fires, and the agent runs on.
        self.job(42, prefix="env -u LD_PRELOAD ")
        self.assertEqual(self.job_end(42), 9)
        log = self.agent.log.read()
        self.assertIn("U02001320 42|local user unknown|", log)
        self.assertNotIn("U02001013 42|", log)
        with open(os.path.join(self.agent.dir, "job42.txt"), "rb") as f:
            report = f.read()
        self.assertRegex(report, rb"\njxjobmsg: the agent refused the report: U02001320 "
                                 rb"[^\n]*\b42\b[^\n]*local user unknown")
        self.assertNotIn(b"U02001006", report)
        # Root's own idle links are bounded as no one's.
        kept = self.idle_links(IDLE_LINKS)
        self.agent.wait_log("Flood of connections from local user unknown:")
        self.assertLessEqual(kept, BOUND)
        self.assertNotIn("Flood of connections from local user 0", self.agent.log.read())
        self.assertIsNone(self.agent.process.poll())


@unittest.skipIf(test_user.available(), test_user.available() or "")
class OtherNamespaceTable(NoSource):
    """Netlink refused and /proc files that read but are another network
    namespace's: no source either, said so at start (not 2001310), and root's
    report meets what the start said."""

    shim = "elsewhere"
    table_error = ("they do not show this agent's own loopback link: another network "
                   "namespace's")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
