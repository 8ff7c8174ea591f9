#!/usr/bin/python3
"""What a peer's flood costs the agent's log, end to end: jxagent as root,
logged on to the simulated server, flooded on 12 reconnecting links with
every kind of input it refuses (report_flood_client.py KINDS: a frame that
is none, a message the link may not carry, a request nobody serves, a second
greeting, the server's name, handshake frames, reports not his, links reset
as soon as greeted), and with a request whose answer no link takes. From a
local user (the unprivileged test user) for 5 s, and from another host (a
network namespace of the test's own behind a veth pair, private addresses)
for 4 s: each kind grows the log by at most 1,000 lines while a root job's
report (the real messenger's TYP=E RET=5) counts within 5 s, as it does
without the flood (the control). The agent of the other host's flood keeps
its log small (LogMaxSize=1M, logcount=1): its start line is still there
after every kind. Refused frames of the largest size (490,000 bytes) from
4 local users for 6 s and from another host for 4 s grow the log by at most
1,000 lines and 1 MiB. One agent per class, the kinds one after the other;
waits are for events (log lines, FIFOs, the flood's own lines): a flood's
seconds count from its "flooding" (its links' connects answered, however
long the network made them wait), each kind's clients end with it, and a
root job a failed kind left at its gate is let go to its end."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import test_user  # noqa: E402
from report_flood_test import RootReports, logged_on_agent  # noqa: E402

DEFAULT_TIMEOUT = 60.0
LINKS = 12
# The kinds of report_flood_client.py, and the links reset as soon as greeted.
LOCAL_KINDS = ("report", "not-a-frame", "exaktj", "ftxdata", "exquery", "no-module",
               "not-served", "second-greeting", "server-name", "gss", "greeted-gss", "reset")
# From an address that is not allowed, also a frame larger than a greeting.
REMOTE_KINDS = LOCAL_KINDS + ("oversize",)
# A job number that no record has.
NO_JOB = 59
MAX_LINES = 1000
REPORT_LIMIT = 5


class FloodCase(RootReports):
    """One agent for the class, logged on; the flood's client as the test
    user, or (other_host) as root of another host."""

    seconds = None
    prefix = ()
    settings = None
    # An address the server's logon answer allows (b"": none but this host's).
    allowed = b""

    @classmethod
    def other_host(cls):
        """Sets the flood's host and prefix: its undoing, or None."""
        return None

    @classmethod
    def setUpClass(cls):
        cls.undo = []
        try:
            cls.user = test_user.TestUser()
            cls.undo.append(cls.user.remove)
            removal = cls.other_host()
            if removal is not None:
                cls.undo.append(removal)
            cls.server, cls.agent, cls.cp = logged_on_agent(cls.settings, cls.allowed)
            cls.undo += [cls.server.close, cls.agent.close]
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        while cls.undo:
            cls.undo.pop()()

    def flood(self, kind, job, seconds=None, floods=None):
        """One kind for `seconds` seconds (the class's) while root job `job`
        reports, from each of `floods` ((links, user) pairs; user None: as
        root of the other host behind the class's prefix; by default LINKS
        links of the test user or the other host): the lines and bytes the
        log grew by meanwhile. Each of its clients ends with the kind, also
        when it fails."""
        seconds = seconds or self.seconds
        if floods is None:
            floods = [(LINKS, None if self.prefix else self.user)]
        gate, ready = self.root_job(job)
        lines, size = self.log_size()
        args = ["--reset", "--kind", "report"] if kind == "reset" else ["--kind", kind]
        clients = []
        try:
            for links, user in floods:
                clients.append(self.client(
                    str(links), str(NO_JOB), *args, "--host", self.host, "--say", str(seconds),
                    "--seconds", str(seconds + 60), prefix=() if user else self.prefix,
                    user=user))
            for client in clients:
                self.assertEqual(client.stdout.readline().strip(), "flooding")
            self.report_counts(job, gate, ready, REPORT_LIMIT)
            for client in clients:
                self.assertEqual(client.stdout.readline().strip(), "flooded %g" % seconds)
            after = self.log_size()
            grown = after[0] - lines, after[1] - size
            counts = []
            for client in clients:
                client.stdin.close()
                counts.append(client.stdout.readline().strip())
                self.assertEqual(client.wait(timeout=DEFAULT_TIMEOUT), 0)
        finally:
            for client in clients:
                if client.poll() is None:
                    client.kill()
                    client.wait()
                client.stdout.close()
        sys.stderr.write("%s for %g s: %d log lines, %d bytes, %s\n" % (
            kind, seconds, grown[0], grown[1], "; ".join(counts)))
        self.assertIsNone(self.agent.process.poll(), "the agent ended")
        return grown

    def log_size(self):
        """The log's lines and bytes as its watch has read them."""
        text = self.agent.log.read()
        return text.count("\n"), len(text)

    def every_kind(self, kinds):
        for number, kind in enumerate(kinds, 60):
            with self.subTest(kind=kind):
                self.assertLessEqual(self.flood(kind, number)[0], MAX_LINES)

    def test_a_root_report_counts_without_a_flood(self):
        gate, ready = self.root_job(50)
        self.report_counts(50, gate, ready, REPORT_LIMIT)


@unittest.skipIf(test_user.available(), test_user.available() or "")
class LocalFlood(FloodCase, unittest.TestCase):
    """The test user on 127.0.0.1."""

    seconds = 5
    host = "127.0.0.1"

    def test_every_kind_costs_at_most_1000_lines_while_a_root_report_counts(self):
        self.every_kind(LOCAL_KINDS)
        # His lines beyond his share were counted, and said.
        self.agent.wait_log("|local user %d|10|" % self.user.uid)


class Namespace:
    """A network namespace behind a veth pair: this host at .1, the other
    host at .2 of a /30 of 10.213.0.0/16 chosen by the process id. Removed
    (with its pair) by remove(), also after a failed set-up."""

    def __init__(self):
        pid = os.getpid()
        self.name = "jxpf%d" % pid
        base = (pid % 16384) * 4
        self.here = "10.213.%d.%d" % (base >> 8, (base & 0xFF) + 1)
        self.there = "10.213.%d.%d" % (base >> 8, (base & 0xFF) + 2)
        self.outer, self.inner = outer, inner = "jxpf%da" % pid, "jxpf%db" % pid
        self.remove()
        try:
            for command in (["netns", "add", self.name],
                            ["link", "add", outer, "type", "veth", "peer", "name", inner],
                            ["link", "set", inner, "netns", self.name],
                            ["addr", "add", self.here + "/30", "dev", outer],
                            ["link", "set", outer, "up"],
                            ["-n", self.name, "addr", "add", self.there + "/30", "dev", inner],
                            ["-n", self.name, "link", "set", inner, "up"],
                            ["-n", self.name, "link", "set", "lo", "up"]):
                subprocess.run(["ip", *command], check=True, capture_output=True, text=True)
        except BaseException:
            self.remove()
            raise
        self.prefix = ("ip", "netns", "exec", self.name)

    def remove(self):
        # The pair goes with the namespace.
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)


def namespaces_missing():
    if os.geteuid() != 0:
        return "a network namespace needs root"
    try:
        subprocess.run(["ip", "-V"], check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError):
        return "iproute2 is missing"
    return ""


@unittest.skipIf(namespaces_missing(), namespaces_missing())
@unittest.skipIf(test_user.available(), test_user.available() or "")
class RemoteFlood(FloodCase, unittest.TestCase):
    """Another host: the namespace's address, not on the agent's allowed list."""

    seconds = 4

    settings = {"GLOBAL": {"LogMaxSize": "1M", "logcount": "1"}}

    @classmethod
    def other_host(cls):
        cls.namespace = Namespace()
        cls.host, cls.prefix = cls.namespace.here, cls.namespace.prefix
        return cls.namespace.remove

    def test_every_kind_costs_at_most_1000_lines_while_a_root_report_counts(self):
        self.every_kind(REMOTE_KINDS)
        self.agent.wait_log("|%s|10|" % self.namespace.there)
        # The log was never turned over: its start is still there.
        with open(self.agent.log_path, encoding="latin-1") as f:
            self.assertIn("U02000000 ", f.read())


@unittest.skipIf(namespaces_missing(), namespaces_missing())
@unittest.skipIf(test_user.available(), test_user.available() or "")
class HugeFrames(FloodCase, unittest.TestCase):
    """Refused frames of the largest size: unknown messages of 490,000
    bytes (report_flood_client.py's "huge-unknown"), from 4 local users at
    once for 6 s and for 4 s from another host, one the server's logon
    answer allows (so that its frames are read whole before they are
    refused, as this host's are). The log grows by at most 1,000 lines and
    1 MiB each time, and a root report counts within 5 s."""

    seconds = 4
    USERS = 4
    MAX_BYTES = 1 << 20

    @classmethod
    def other_host(cls):
        cls.users = [cls.user]
        for n in range(1, cls.USERS):
            cls.users.append(test_user.TestUser(suffix="hf%d" % n))
            cls.undo.append(cls.users[-1].remove)
        cls.namespace = Namespace()
        cls.host, cls.prefix = "127.0.0.1", cls.namespace.prefix
        cls.allowed = cls.namespace.there.encode()
        return cls.namespace.remove

    def bounded(self, grown):
        self.assertLessEqual(grown[0], MAX_LINES)
        self.assertLessEqual(grown[1], self.MAX_BYTES)

    def test_4_local_users_for_6_s(self):
        self.bounded(self.flood("huge-unknown", 80, seconds=6,
                                floods=[(LINKS // self.USERS, user) for user in self.users]))
        # Their first refusals are there, each dump cut.
        log = self.agent.log.read()
        self.assertIn("DUMP: Invalid Message Body", log)
        self.assertIn("256 of 490000 bytes shown", log)
        self.assertNotIn(" " * 23 + "%08X" % ((490000 - 1) // 16 * 16), log)

    def test_another_host_for_4_s(self):
        self.host = self.namespace.here
        self.bounded(self.flood("huge-unknown", 81))
        self.agent.wait_log("|%s|10|" % self.namespace.there)
        self.assertIn("U01002200 *UNKNOWN|%s:" % self.namespace.there, self.agent.log.read())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
