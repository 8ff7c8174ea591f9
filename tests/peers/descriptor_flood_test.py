#!/usr/bin/python3
"""The agent's descriptors, end to end: jxagent as root, logged on to the
simulated server, started with a soft descriptor limit of 1,024 and a hard
one of 524,288 (as systemd starts a service by default; where the test may
not raise a hard limit, without CAP_SYS_RESOURCE, its own, if above 4,096). Its start names the
raised figure, and its jobs start with the 1,024 it was given. Another host
(a network namespace of the test's own behind a veth pair, not on the
agent's allowed list) holds 6,000 idle links, each one the agent ends opened
again at once, and 1,100 local users hold 2 idle links each (sockets of 1,100
uids that no account needs: the kernel names the uid that made a socket as
its owner): the agent keeps at most 16 of the other host's, leaves its last
64 slots to root's and allowed links, and a root job's report (the real
messenger's TYP=E RET=5) counts within 10 s, as it does without the flood
(the control). From 20 addresses of one IPv6 /64 of the other host, the agent
keeps 16 links: one sender.

Where the raise is refused (an LD_PRELOAD shim the test compiles makes
setrlimit of RLIMIT_NOFILE fail as a sandbox would), the start says so with
the reason and the figure it keeps, and the agent serves a root job's report.

At the limit itself: an agent whose hard limit is 256 keeps at most 128
descriptors (half) for links that have not proven themselves, refuses the
rest of 10 local users' 14 links each, and still greets root's links and
counts a root job's report (its control: the same users' links below the
share all kept).

Waits are for events (log lines, FIFOs, the flood clients' own counts); the
only time measured is the report's, against its bound."""
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import flood_client  # noqa: E402
import sim_server  # noqa: E402
from agent_harness import DEFAULT_TIMEOUT  # noqa: E402
from peer_flood_test import Namespace, namespaces_missing  # noqa: E402
from report_flood_test import RootReports, logged_on_agent  # noqa: E402

SOFT, HARD = 1024, 524288
REPORT_LIMIT = 10
# Senders' links that have not proven themselves, at most (kUnprovenLinksPerSender).
PER_SENDER = 16
TABLE, RESERVED = 2048, 64  # the agent's slots, and the last ones kept
# Synthetic local users: uids no account of this host has.
FIRST_UID = 3100000

# setrlimit of RLIMIT_NOFILE refused, others passed on.
REFUSING_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>

#define NOFILE 7 /* RLIMIT_NOFILE */
#define REFUSE(name)                                                              \
  int name(int resource, const void* limit) {                                    \
    static int (*real)(int, const void*);                                        \
    if (resource == NOFILE) {                                                    \
      errno = EPERM;                                                             \
      return -1;                                                                 \
    }                                                                            \
    if (!real) real = (int (*)(int, const void*))dlsym(RTLD_NEXT, #name);        \
    return real(resource, limit);                                                \
  }
REFUSE(setrlimit)
REFUSE(setrlimit64)
"""


def hard_limit():
    """HARD where this process may give it, else its own hard limit."""
    raised = subprocess.run(["prlimit", "--nofile=%d:%d" % (SOFT, HARD), "--", "true"],
                            capture_output=True)
    return HARD if raised.returncode == 0 else resource.getrlimit(resource.RLIMIT_NOFILE)[1]


def hard_limit_missing():
    hard = hard_limit()
    return "" if hard >= 4096 else "a hard descriptor limit of %d leaves no room" % hard


class Descriptors(RootReports):
    """One agent for the class, started with `limits`."""

    limits = None
    env = None

    @classmethod
    def setUpClass(cls):
        cls.undo = []
        try:
            cls.other_host()
            cls.server, cls.agent, cls.cp = logged_on_agent(
                prefix=("prlimit", "--nofile=%d:%d" % cls.limits, "--"), env=cls.env)
            cls.undo += [cls.server.close, cls.agent.close]
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def other_host(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        while cls.undo:
            cls.undo.pop()()

    def refill(self, count, *options, prefix=()):
        """flood_client's refilling flood of `count` idle links to the agent
        (behind `prefix`: another host), once its connects are made; ended
        with the test."""
        flood = subprocess.Popen(
            [*prefix, sys.executable, flood_client.__file__, str(self.agent.port), str(count),
             "--refill", "--descriptors", str(count), "--seconds", "120", *options],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/")

        def stop():
            flood.stdin.close()
            try:
                flood.wait(timeout=DEFAULT_TIMEOUT)
            except subprocess.TimeoutExpired:
                flood.kill()
                flood.wait()
            flood.stdout.close()
        self.addCleanup(stop)
        opened = flood.stdout.readline()
        self.assertTrue(opened.startswith("open "), opened)
        return flood

    def held(self, flood, command="count"):
        """The flood's links the agent greeted that are still open."""
        flood.stdin.write(command + "\n")
        flood.stdin.flush()
        words = flood.stdout.readline().split()
        self.assertEqual(words[:1], ["held"], words)
        return int(words[1])

    def held_at_least(self, flood, count):
        """Waits (on the flood's links) until the agent holds `count` of them:
        how many."""
        held = self.held(flood, "await %d %d" % (count, DEFAULT_TIMEOUT))
        self.assertGreaterEqual(held, count, "the agent did not take the flood's links")
        return held

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.agent.process.pid))


@unittest.skipIf(namespaces_missing(), namespaces_missing())
@unittest.skipIf(hard_limit_missing(), hard_limit_missing())
class DescriptorFlood(Descriptors, unittest.TestCase):
    """Soft 1,024, hard 524,288; another host's 6,000 links and 1,100 local
    users' 2,200."""

    limits = (SOFT, hard_limit())

    @classmethod
    def other_host(cls):
        cls.namespace = Namespace()
        cls.undo.append(cls.namespace.remove)
        # IPv6 on the pair too: this host at ::1 of a /64 of fd00:213::/32,
        # the other host at 20 addresses of it (a host hands out addresses
        # of its /64 at will).
        net = "fd00:213:%x:" % (os.getpid() & 0xFFFF)
        cls.here6 = net + ":1"
        cls.there6 = [net + ":%x" % n for n in range(2, 22)]
        for command in ([cls.namespace.outer, cls.here6], *(
                [cls.namespace.inner, a, "-n", cls.namespace.name] for a in cls.there6)):
            device, address, *where = command
            subprocess.run(["ip", *where, "-6", "addr", "add", address + "/64", "dev", device,
                            "nodad"], check=True, capture_output=True)

    def test_a_the_start_names_the_raised_limit_and_a_job_gets_the_given_one(self):
        hard = self.limits[1]
        self.assertIn("U02001360 %d|%d|%d|" % (hard, SOFT, hard), self.agent.log.read())
        seen = os.path.join(self.agent.dir, "limits.txt")
        jcl = "cat /proc/self/limits > %s\nexit 0\n" % seen
        path = os.path.join(self.agent.dir, "job21")
        self.cp.send_request("EXAKTJ", module=b"JPAKTJ_R", raw=sim_server.exaktj(
            21, path, path + ".txt", jcl=jcl.encode(), rest="1 |%s|" % self.agent.dir))
        self.assertEqual(self.job_message("EXAKTJQU", "QUITT")["name"], "EXAKTJQU")
        self.agent.wait_for(lambda: True if os.path.exists(seen) and
                            os.path.getsize(seen) > 0 else None, "the job's limits")
        with open(seen) as f:
            line = next(x for x in f if x.startswith("Max open files"))
        self.assertEqual(line.split()[3:5], [str(SOFT), str(hard)], line)

    def test_b_a_root_report_counts_without_a_flood(self):
        gate, ready = self.root_job(22)
        self.report_counts(22, gate, ready, REPORT_LIMIT)

    def test_c_one_ipv6_64_of_another_host_is_one_sender(self):
        # Two idle links from each of 20 addresses of its /64: one sender.
        flood = subprocess.Popen(
            [*self.namespace.prefix, sys.executable, flood_client.__file__, str(self.agent.port),
             "40", "--source", ",".join(self.there6), "--host", self.here6, "--settle"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/")
        self.addCleanup(flood.wait, DEFAULT_TIMEOUT)
        self.addCleanup(flood.stdin.close)
        opened = flood.stdout.readline()
        self.assertTrue(opened.startswith("open "), opened)
        words = flood.stdout.readline().split()
        flood.stdout.close()
        self.assertEqual(words[:1], ["held"], words)
        self.assertEqual(int(words[1]), PER_SENDER)
        self.agent.wait_log("Flood of connections from %s::/64: %d of its links" % (
            self.here6.rsplit("::", 1)[0], PER_SENDER))

    def test_d_a_root_report_counts_while_another_host_and_1100_users_hold_links(self):
        there = self.namespace.there
        remote = self.refill(6000, "--source", there, "--host", self.namespace.here,
                             prefix=self.namespace.prefix)
        # Its flood's line comes first, before the local users' lines take the
        # log's share of all senders.
        self.agent.wait_log("Flood of connections from %s: %d of its links" % (there, PER_SENDER))
        local = self.refill(2200, "--source", "127.0.0.1", "--uids", "%d:1100" % FIRST_UID)
        # The table's share for links that have not proven themselves is
        # taken: all but its last slots (and the server's, root's own).
        share = TABLE - RESERVED - 2 * PER_SENDER
        self.held_at_least(local, share - self.held(remote))
        gate, ready = self.root_job(23)
        self.report_counts(23, gate, ready, REPORT_LIMIT)
        remote_held, local_held = self.held(remote), self.held(local)
        sys.stderr.write("held: %d of the other host's, %d of the local users'; the agent has "
                         "%d descriptors\n" % (remote_held, local_held, self.descriptors()))
        self.assertLessEqual(remote_held, PER_SENDER)
        self.assertLessEqual(remote_held + local_held, TABLE - RESERVED)
        self.assertLess(self.descriptors(), TABLE + 100)
        self.assertIsNone(self.agent.process.poll(), "the agent ended")


class RaiseRefused(Descriptors, unittest.TestCase):
    """Soft 1,024, hard 4,096, and the raise refused."""

    limits = (SOFT, 4096)

    @classmethod
    def other_host(cls):
        directory = tempfile.mkdtemp(prefix="jx7-shim-")
        cls.undo.append(lambda: shutil.rmtree(directory, ignore_errors=True))
        source, shim = os.path.join(directory, "shim.c"), os.path.join(directory, "shim.so")
        with open(source, "w") as f:
            f.write(REFUSING_SHIM)
        subprocess.run(["gcc", "-shared", "-fPIC", "-O1", "-o", shim, source, "-ldl"], check=True)
        os.chmod(directory, 0o755)
        # The checked build's runtime wants to come first; the shim does.
        cls.env = {"LD_PRELOAD": shim, "ASAN_OPTIONS": ":".join(
            o for o in (os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0") if o)}

    def test_the_start_says_so_and_a_root_report_counts(self):
        log = self.agent.log.read()
        self.assertIn("U02001360 %d|%d|4096|" % (SOFT, SOFT), log)
        self.assertIn("U02001361 %d|4096|EPERM: Operation not permitted|" % SOFT, log)
        self.assertIn("U02001361 ", self.agent.output("stderr.txt").decode())
        gate, ready = self.root_job(25)
        self.report_counts(25, gate, ready, REPORT_LIMIT)


class AtTheDescriptorLimit(Descriptors, unittest.TestCase):
    """A hard limit of 256: half of it for links that have not proven
    themselves."""

    limits = (256, 256)
    users = 10

    def test_a_below_the_share_every_users_links_are_kept(self):
        self.assertIn("U02001360 256|256|256|", self.agent.log.read())
        flood = self.refill(self.users * 4, "--source", "127.0.0.1",
                            "--uids", "%d:%d" % (FIRST_UID, self.users))
        self.assertEqual(self.held_at_least(flood, self.users * 4), self.users * 4)

    def test_b_over_the_share_root_still_comes_in_and_reports(self):
        flood = self.refill(self.users * 14, "--source", "127.0.0.1",
                            "--uids", "%d:%d" % (FIRST_UID, self.users))
        held = self.held_at_least(flood, 256 // 2 - 4)
        self.assertLessEqual(held, 256 // 2)
        # Root's links: every one greeted.
        with flood_client.Flood(self.agent.port) as own:
            own.open(20)
            own.wait_settled()
            self.assertEqual(own.greeted(), 20)
        gate, ready = self.root_job(24)
        self.report_counts(24, gate, ready, REPORT_LIMIT)
        self.assertLessEqual(self.held(flood), 256 // 2)
        self.assertIsNone(self.agent.process.poll(), "the agent ended")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
