#!/usr/bin/python3
"""jxagent against hostile peers, end to end: a fake server that answers the
agent's connect (fake_server.py), floods of links from an address that is not
on the allowed list and at the descriptor limit (flood_client.py), a local
user's refilling flood while a root job reports, and a run with a password
whose files are searched for it afterwards. Each class runs one agent. Waits
are for events (log and trace lines, frames, the end of links, the agent's
end); the flood checks look at what the agent does (its CPU time, its log
lines, its memory, whom it greets), and only the local user's flood measures
a time: how long a report of another account waits, against its bound."""
import os
import re
import resource
import select
import signal
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import fake_server  # noqa: E402
import flood_client  # noqa: E402
import sim_server  # noqa: E402
import test_user  # noqa: E402
from agent_harness import Agent, LogWatch, reserve_port  # noqa: E402
from fake_server import FakeServer  # noqa: E402
from sim_server import SimServer  # noqa: E402
from flood_client import Flood  # noqa: E402
from reception_test import AGENT, SYSTEM, AgentCase  # noqa: E402

# An address of this host that the agent does not take for itself (only
# 127.0.0.1 is this host to it) and that no logon puts on its allowed list.
STRANGER = "127.0.0.66"


def read(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


def cp_list_section(ini_path):
    text = read(ini_path, "r")
    return text.split("[CP_LIST]")[1] if "[CP_LIST]" in text else ""


def proc_status(pid, key):
    """A value of /proc/<pid>/status in kB."""
    for line in read("/proc/%d/status" % pid, "r").splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise KeyError(key)


def cpu_seconds(pid):
    """User and system time of a process, in seconds."""
    fields = read("/proc/%d/stat" % pid, "r").rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# The lines that count a peer's lines beyond his share of an interval.
COUNTED = re.compile(r"U0200135[01] \d+\|")


def wait_refusal(agent, line, since):
    """The refusal's line written after `since` (an offset of the log's
    text), or, where its sender (the address of the CP) has spent his
    share of log lines in this interval, its count when the interval ends."""
    def ready():
        text = agent.log.read()
        return True if line in text[since:] or COUNTED.search(text, since) else None
    agent.wait_for(ready, repr(line))


def job_messages(cp, *names):
    return cp.serve(lambda m: m is not None and m["name"] in names, what=" or ".join(names))


class FakeServerAttacks(AgentCase):
    """Whoever answers the agent's connect to its CP before the server
    proves itself: requests in clear, a CP list, a shutdown, a logon answer,
    key store commands that would give it the name key, names that would
    route the server's replies to it. The agent refuses each, keeps its key
    store file and [CP_LIST] as they were, and then serves the real server
    at the same address. The agent's connect interval is 1 s: after each
    refusal it connects again within about a second (its back-off)."""

    def test_the_fake_server_gains_nothing_and_the_real_one_is_served(self):
        fake = FakeServer()
        self.addCleanup(fake.close)
        agent = self.make_agent([fake], tcp={"connect": "1"},
                                settings={"GLOBAL": {"logon": "0", "CheckTimer": "100"}})
        agent.settings["GLOBAL"]["job_root"] = os.path.join(agent.dir, "jobs")
        agent.write_ini()
        agent.start()
        store_path = agent.settings["AUTHORIZATION"]["KeyStore"]
        written = os.path.join(agent.dir, "written-by-the-fake.txt")
        evil_port, real_port = reserve_port(), reserve_port()
        evil_list = b"127.0.0.1:%d" % evil_port

        cp = fake.take_link(cp_list=evil_list)
        store = read(store_path)  # the initial package is in by the greeting
        cp_list = cp_list_section(agent.ini_path)
        attacks = [
            ("message PRCWRITE", fake_server.in_clear(fake_server.prcwrite(written))),
            ("message REP_GET", fake_server.in_clear(fake_server.rep_get("/etc/shadow"))),
            ("message EXSTRTQ2", fake_server.in_clear(fake_server.exstrtq2(), b"JXEXVAR")),
            ("record 0x44", sim_server.record(sim_server.CP_SERVER_LIST, evil_list)),
            ("record 0xF9", sim_server.record(sim_server.SYS_SHUTDOWN, bytes(300))),
        ]
        for n, (what, body) in enumerate(attacks, 1):
            with self.subTest(what):
                if n > 1:
                    cp = fake.take_link(cp_list=evil_list)
                since = len(agent.log.read())
                cp.send_frame(body)
                self.assertEqual(cp.read_end(), b"")
                wait_refusal(agent, "U02000284 %s from 127.0.0.1:" % what, since)

        # Key store commands in clear: values that give a known name key, and
        # any values at all (the company key is configured: key 2.0).
        for n, publics in enumerate([(1, 1, 1, 1), (0, 0, 0, 0), (5, 77, 1234, 4711)], 1):
            with self.subTest(publics=publics):
                cp = fake.take_link()
                since = len(agent.log.read())
                answer = cp.key_store_command(fake_server.weak_start_package(AGENT, publics))
                self.assertIsNone(answer)
                wait_refusal(agent, "U02000366 ", since)
        # Why, unless the CP's address had spent its share of lines by then.
        if not COUNTED.search(agent.log.read()):
            self.assertIn("is not enciphered, and the company key is configured",
                          agent.log.read())

        # The real server at the same address: the name key is the one its
        # package gave, the logon, EXQUERY and a job are served.
        real = fake.take_link(cp_list=b"127.0.0.1:%d" % real_port)
        self.assertEqual(read(store_path), store)
        self.assertEqual(cp_list_section(agent.ini_path), cp_list)
        real.logon(self.name_key, AGENT, anonymous_job=b"Y")
        agent.wait_log("U02001093 Command|")
        real.send_request("EXQUERY", {"srvtime": sim_server.timestamp()}, number=9)
        self.assertEqual(real.expect("EXINFO")["module"], sim_server.SERVER_MODULE)
        os.makedirs(os.path.join(agent.dir, "jobfiles"))
        job = os.path.join(agent.dir, "jobfiles", "JOB1")
        report = os.path.join(agent.dir, "JOB1.txt")
        real.send_request("EXAKTJ", module=b"JPAKTJ_R", raw=sim_server.exaktj(
            1, job, report, jcl=b"echo served\nexit 0\n", rest="1 |%s|" % agent.dir))
        answer = job_messages(real, "EXAKTJQU", "QUITT")
        self.assertEqual(answer["name"], "EXAKTJQU", answer)
        real.expect("EXSTAJ")
        self.assertIn(b"served", read(report))
        # Announced by the server that logged on: now in [CP_LIST].
        self.assertIn("%d=127.0.0.1" % real_port, cp_list_section(agent.ini_path))

        # Links that name themselves after the server, its CP or the agent.
        names = [b"*SERVER", b"*server", b"CP1", AGENT, AGENT.lower()]
        for n, name in enumerate(names, 1):
            with self.subTest(name=name):
                link = fake_server.named_link(agent, name)
                self.assertEqual(link.read_end(), b"")
                agent.wait_log("claims the name", count=n)
        fake_server.named_link(agent, b"PARTNER1")
        agent.wait_log("U02000006 PARTNER1|")
        # The server's replies still reach it.
        real.send_request("EXQUERY", {"srvtime": sim_server.timestamp()}, number=10)
        real.expect("EXINFO")

        log = agent.log.read()
        self.assertFalse(os.path.exists(written))
        for number in ("U02000217 ", "U02000218 ", "U00029000 ", "U02000076 "):
            self.assertNotIn(number, log)
        self.assertNotIn("%d=" % evil_port, read(agent.ini_path, "r"))
        self.assertEqual(read(store_path), store)
        self.assertIsNone(agent.returncode)
        self.assertEqual(agent.stop(), 0)


class FakeServerReconnects(AgentCase):
    """A fake server that refuses to prove itself, link after link: it sends
    a frame in clear before any handshake, which the agent refuses. The
    agent connects again at once the first time, then after 1, 2, 4 ...
    seconds (at most its connect interval), so the fake costs it a bounded
    number of connects; once the real server answers at that address, the
    next connect reaches it. The control: a real server is logged on at
    once, and its link, ended after the handshake, is connected again at
    once."""

    WINDOW = 6.0

    def refused_link(self, fake, agent):
        cp = fake.take_link()
        cp.send_frame(fake_server.in_clear(fake_server.rep_get("/etc/hostname")))
        self.assertEqual(cp.read_end(), b"")
        return cp

    def test_a_fake_server_is_connected_with_a_back_off_and_the_real_one_at_once(self):
        fake = FakeServer()
        self.addCleanup(fake.close)
        agent = self.make_agent([fake], settings={"GLOBAL": {"logon": "0"}})
        agent.start()
        # The control: the real server, at once; its link ended after the
        # handshake is connected again at once, without a back-off.
        real = fake.take_link()
        real.logon(self.name_key, AGENT)
        agent.wait_log("U02001093 Command|")
        real.close()
        real = fake.take_link()
        real.logon(self.name_key, AGENT)
        agent.wait_log("U02001093 Command|", count=2)
        self.assertNotIn("U02001353 ", agent.log.read())
        real.close()

        # The fake: its links in a window of 6 s.
        start = time.monotonic()
        links = 0
        while True:
            left = max(0.0, start + self.WINDOW - time.monotonic())
            if not select.select([fake.listener], [], [], left)[0]:
                break
            self.refused_link(fake, agent)
            links += 1
        sys.stderr.write("fake server: %d links in %.0f s\n" % (links, self.WINDOW))
        # At once, then after 1, 2 and 4 seconds: four links, five at most
        # where the first came at once after the control's.
        self.assertGreaterEqual(links, 2)
        self.assertLessEqual(links, 5)
        # Said (later ones may pass the fake's share of log lines).
        self.assertIn("U02001353 127.0.0.1:%d|2|1|" % fake.port, agent.log.read())

        # The real server at that address now: the next connect reaches it
        # (within the back-off the agent is in), and it is served.
        real = fake.take_link()
        real.logon(self.name_key, AGENT)
        agent.wait_log("U02001093 Command|", count=3)
        real.send_request("EXQUERY", {"srvtime": sim_server.timestamp()}, number=9)
        self.assertEqual(real.expect("EXINFO")["module"], sim_server.SERVER_MODULE)
        self.assertIsNone(agent.returncode)


class Floods(unittest.TestCase):
    """One agent logged on to the simulated server (its allowed list: this
    host and 127.0.0.1): links from an address not on the list, idle or
    announcing big frames, and a flood at the descriptor limit, after which
    the server is still served."""

    @classmethod
    def setUpClass(cls):
        flood_client.raise_descriptor_limit(4500)
        cls.server = SimServer()
        cls.agent = Agent({"TCP/IP": {"connwait": "120"}, "GLOBAL": {"logon": "0"}})
        cls.agent.settings["GLOBAL"]["job_root"] = os.path.join(cls.agent.dir, "jobs")
        cls.trace_path = os.path.join(cls.agent.dir, "agent.trc")
        cls.agent.settings["TRACE"].update({"file": cls.trace_path, "tcp/ip": "2"})
        # No log forwarding: the server reads only what a test asks for.
        exstrtq2 = sim_server.TABLE.build("EXSTRTQ2", dict(
            sim_server.EXSTRTQ2_VALUES, log_to_db=b"N", anonymous_job=b"Y",
            ip_dist=sim_server.TABLE.message_size("EXSTRTQ2", 2), ip_len=9),
            version=2) + b"127.0.0.1"
        try:
            cls.cp = sim_server.start_logged_on(cls.agent, cls.server, exstrtq2)
            cls.agent.wait_log("U02001093 Command|")
        except BaseException:
            cls.tearDownClass()
            raise
        cls.pid = cls.agent.process.pid
        resource.prlimit(cls.pid, resource.RLIMIT_NOFILE, (4500, 4500))

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.server.close()

    def flood(self, source=STRANGER):
        flood = Flood(self.agent.port, source)
        self.addCleanup(flood.close)
        return flood

    def greeted_local_link(self):
        link = self.agent.connect()
        self.assertEqual(link.read_frame()[48], sim_server.AGENT_DATA)
        return link

    def test_a_local_link_is_greeted_while_2100_idle_remote_links_are_open(self):
        flood = self.flood()
        flood.open(2100)
        flood.wait_settled()
        # The last 64 slots are kept: the remote links beyond are closed.
        self.assertLessEqual(flood.greeted(), 2048 - 64)
        self.assertEqual(flood.greeted() + len(flood.ended), 2100)
        self.assertGreater(len(flood.ended), 0)
        self.greeted_local_link().close()
        # Logged once, not once per link.
        refusals = self.agent.log.read().count("refused: the last 64 links are kept")
        self.assertTrue(1 <= refusals <= 2, refusals)

    def test_2000_links_announcing_big_frames_are_closed_unbuffered(self):
        try:
            with open("/proc/%d/clear_refs" % self.pid, "w") as f:
                f.write("5")  # the peak starts again from what is resident now
        except OSError:
            pass
        before = proc_status(self.pid, "VmHWM")
        flood = self.flood()
        flood.open(2000)
        flood.send_all(flood_client.announce(480000, 32768))
        flood.wait_ended(2000)
        grown_mb = (proc_status(self.pid, "VmHWM") - before) / 1024
        self.assertLess(grown_mb, 64, "resident memory grew by %.1f MB" % grown_mb)
        log = self.agent.log.read()
        self.assertIn("U02000100 %s|" % STRANGER, log)
        self.assertIn("A frame of 480000 bytes announced by %s:" % STRANGER,
                      read(self.trace_path, "r"))
        self.greeted_local_link().close()

    def test_at_the_descriptor_limit_the_agent_stays_idle_and_greets_when_a_link_closes(self):
        agent = self.agent
        trace = LogWatch(self.trace_path)
        self.addCleanup(trace.close)
        trace.skip_existing()
        shortage = agent.log.read().count("U02001040 ")
        resource.prlimit(self.pid, resource.RLIMIT_NOFILE, (64, 4500))
        self.addCleanup(resource.prlimit, self.pid, resource.RLIMIT_NOFILE, (4500, 4500))
        flood = self.flood("127.0.0.1")
        # Links until the agent has no descriptor left for the next one.
        while agent.log.read().count("U02001040 ") == shortage:
            self.assertLess(len(flood.links), 64, "no shortage at 64 links")
            link = flood.open(1)[0]
            flood.serve(lambda: flood.is_greeted(link) or
                        agent.log.read().count("U02001040 ") > shortage,
                        what="a greeting or the shortage")
        local = agent.connect()
        # Five retries, a second apart: the agent waits, it does not spin.
        cpu = cpu_seconds(self.pid)
        saved, agent.log = agent.log, trace
        try:
            agent.wait_log("Accepting resumed after a second", count=5)
        finally:
            agent.log = saved
        self.assertLess(cpu_seconds(self.pid) - cpu, 1.0)
        self.assertLessEqual(agent.log.read().count("U02001040 ") - shortage, 2)
        # Links close one by one; the local link is greeted once one is free
        # (the flood's link that waited before it is accepted first).
        accepted_local = "|127.0.0.1:%d|" % local.sock.getsockname()[1]
        for link in [x for x in flood.open_links() if flood.is_greeted(x)]:
            if accepted_local in agent.log.read():
                break
            accepted = agent.log.read().count("U02002039 ")
            flood.close_link(link)
            agent.wait_log("U02002039 ", count=accepted + 1)
        self.assertEqual(local.read_frame()[48], sim_server.AGENT_DATA)
        self.assertLessEqual(agent.log.read().count("U02001040 ") - shortage, 2)
        # Still at the limit, the server is served: EXQUERY and a job (the
        # descriptors accepting left free are there for it).
        self.cp.send_request("EXQUERY", {"srvtime": sim_server.timestamp()}, number=9)
        self.cp.expect("EXINFO")
        os.makedirs(os.path.join(agent.dir, "jobfiles"), exist_ok=True)
        report = os.path.join(agent.dir, "jobfiles", "FLOOD.txt")
        self.cp.send_request("EXAKTJ", module=b"JPAKTJ_R", raw=sim_server.exaktj(
            7, os.path.join(agent.dir, "jobfiles", "FLOOD"), report,
            jcl=b"echo after the flood\nexit 0\n", rest="1 |%s|" % agent.dir))
        answer = job_messages(self.cp, "EXAKTJQU", "QUITT")
        self.assertEqual(answer["name"], "EXAKTJQU", answer)
        self.cp.expect("EXSTAJ")
        self.assertIn(b"after the flood", read(report))
        self.assertIsNone(agent.returncode)


def accept_queue(port):
    """Connections the kernel holds for the listener on `port` that no one
    has accepted yet (a listener's receive queue in /proc/net/tcp{,6})."""
    waiting = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        waiting += int(fields[4].split(":")[1], 16)
        except FileNotFoundError:
            pass
    return waiting


def read_line_of(path, timeout=60.0):
    """The first line a writer puts into the FIFO at `path` (read on a
    thread, so that a writer that never comes fails the test)."""
    got = []

    def read():
        with open(path) as f:
            got.append(f.readline())

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    reader.join(timeout)
    assert got, "nothing came through " + path
    return got[0].strip()


@unittest.skipIf(test_user.available(), test_user.available() or "")
class LocalUserFlood(unittest.TestCase):
    """A local user (the unprivileged test user) at the agent's port from
    127.0.0.1: 2,100 idle links, each one the agent closes refilled at once,
    then 6,000 more connects at once, while a root job reports its end with
    the real messenger (jxjobmsg TYP=E RET=5). His links that have not
    identified themselves are bounded: the report counts within 10 s under
    the idle links and within 35 s with the queued connects (the seconds from
    the job's call of the messenger to the agent's line that counts the
    report, measured), and without the attack it counts at once. The flood
    is logged once, not per link."""

    @classmethod
    def setUpClass(cls):
        cls.user = test_user.TestUser()
        cls.server = SimServer()
        cls.agent = Agent({"GLOBAL": {"logon": "0"}})
        cls.agent.settings["GLOBAL"]["job_root"] = os.path.join(cls.agent.dir, "jobs")
        exstrtq2 = sim_server.TABLE.build("EXSTRTQ2", dict(
            sim_server.EXSTRTQ2_VALUES, log_to_db=b"N", anonymous_job=b"Y"), version=2)
        try:
            cls.cp = sim_server.start_logged_on(cls.agent, cls.server, exstrtq2)
            cls.agent.wait_log("U02001093 Command|")
        except BaseException:
            cls.tearDownClass()
            raise
        cls.messenger = os.path.join(os.environ["JX_BINARY_DIR"], "jobmsg", "jxjobmsg")
        cls.flood_line = "Flood of connections from local user %d:" % cls.user.uid
        cls.flood_end = "Flood of connections from local user %d ended" % cls.user.uid
        cls.nobodys_flood_line = "Flood of connections from local user unknown:"
        cls.nobodys_flood_end = "Flood of connections from local user unknown ended"

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.server.close()
        cls.user.remove()

    def report(self, number, limit):
        """A root job that reports its end with the messenger: the server's
        request is answered, and the report counts, each within `limit`
        seconds (from the request's send, from the job's call of the
        messenger to the agent's line that counts it)."""
        ready = os.path.join(self.agent.dir, "ready%d" % number)
        os.mkfifo(ready)
        self.addCleanup(os.unlink, ready)
        jcl = ("echo go > %s\n%s IPA=127.0.0.1 PNR=%d JNR=%d MNR=7 TYP=E RET=5 || exit 9\n"
               "exit 0\n" % (ready, self.messenger, self.agent.port, number))
        path = os.path.join(self.agent.dir, "job%d" % number)
        sent = time.monotonic()
        self.cp.send_request("EXAKTJ", module=b"JPAKTJ_R", raw=sim_server.exaktj(
            number, path, path + ".txt", jcl=jcl.encode(), rest="1 |%s|" % self.agent.dir))
        answer = job_messages(self.cp, "EXAKTJQU", "QUITT")
        self.assertEqual(answer["name"], "EXAKTJQU", answer)
        self.assertLess(time.monotonic() - sent, limit, "the server's request waited")
        self.assertEqual(read_line_of(ready), "go")
        called = time.monotonic()
        self.agent.wait_log("U02001013 %d|E|5|" % number)
        counted = time.monotonic() - called
        # The job's end: the messenger's return code wins over the exit code.
        while True:
            raw = job_messages(self.cp, "EXSTAJ")["raw"]
            # (the job check sends the ends of earlier jobs again)
            if raw[30:31] == b"E" and struct.unpack_from("<i", raw, 16)[0] == number:
                break
        self.assertEqual(struct.unpack_from("<i", raw, 32)[0], 5)
        self.assertLess(counted, limit, "the report waited")

    def attack(self, links=2100, *options):
        """His refilling flood of idle links, once the agent refuses them;
        the process (its standard input: "queue N" lines)."""
        flood = subprocess.Popen(
            [sys.executable, flood_client.__file__, str(self.agent.port), str(links),
             "--source", "127.0.0.1", "--refill", "--descriptors", "6000", "--seconds", "120",
             "--user", "%d:%d" % (self.user.uid, self.user.gid), *options],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/")

        def stop():
            flood.stdin.close()
            try:
                flood.wait(timeout=60)
            except subprocess.TimeoutExpired:
                flood.kill()
                flood.wait()
            flood.stdout.close()
            # His connects still queued when he ended are taken now, as no
            # one's (their sockets closed): the next case starts after them.
            deadline = time.monotonic() + 60
            while accept_queue(self.agent.port) > 0 and time.monotonic() < deadline:
                time.sleep(0.05)
            # Once quiet, a flood ends with its counts (a next one starts anew).
            log = self.agent.log.read()
            if log.count(self.flood_line) > self.floods:
                self.agent.wait_log(self.flood_end, count=self.floods + 1)
            if log.count(self.nobodys_flood_line) > self.nobodys_floods:
                self.agent.wait_log(self.nobodys_flood_end, count=self.nobodys_floods + 1)
        self.addCleanup(stop)
        opened = flood.stdout.readline()
        if opened.startswith("no user namespace"):
            self.skipTest("the kernel gives this user no namespace of his own")
        self.assertTrue(opened.startswith("open "), opened)
        self.agent.wait_log(self.flood_line, count=self.floods + 1)
        return flood

    def setUp(self):
        log = self.agent.log.read()
        self.floods = log.count(self.flood_line)
        self.nobodys_floods = log.count(self.nobodys_flood_line)
        self.accepted = log.count("U02002039 ")

    def assert_logged_once(self):
        log = self.agent.log.read()
        self.assertEqual(log.count(self.flood_line), self.floods + 1)
        # His links the agent took (at most the bound, while they idle) and
        # the messenger's: a line each, no more.
        self.assertLessEqual(log.count("U02002039 ") - self.accepted, 16 + 1)

    def test_a_report_counts_at_once_without_the_attack(self):
        self.report(31, 10)

    def test_a_report_counts_within_10_s_under_2100_idle_links_refilled(self):
        self.attack()
        self.report(32, 10)
        self.assert_logged_once()

    def test_root_of_his_own_user_namespace_is_bounded_as_himself(self):
        # Root there, his own uid to the host's kernel: the door names him.
        self.attack(200, "--userns")
        self.report(34, 10)
        self.assert_logged_once()

    def test_a_report_counts_within_35_s_with_6000_queued_connects(self):
        flood = self.attack()
        flood.stdin.write("queue 6000\n")
        flood.stdin.flush()
        self.assertEqual(flood.stdout.readline().strip(), "queued 6000")
        self.report(33, 35)
        self.assert_logged_once()


def dump_bytes(text):
    """The bytes of every hex dump in a trace or log text, in order: the
    rows' hex columns read back."""
    out = bytearray()
    for match in re.finditer(r"^ {23}[0-9A-F]{8}[ =]  ((?:[0-9A-F ]){35,44}?) >",
                             text, re.MULTILINE):
        out += bytes.fromhex(match.group(1).replace(" ", ""))
    return bytes(out)


@unittest.skipIf(test_user.available(), test_user.available() or "")
class Secrets(AgentCase):
    """A job with a password, a conversion error that forces a trace with
    the message areas, and a crash whose state dump shows them: neither the
    password nor its cipher text is in any file the run leaves, in clear, as
    hex, or inside a dump."""

    def test_no_file_holds_the_password_or_its_cipher(self):
        user = test_user.TestUser()
        self.addCleanup(user.remove)
        server = self.server()
        agent = self.make_agent([server], trace_level="9", settings={"GLOBAL": {
            "logon": "1", "pam_service": user.service}})
        os.chmod(agent.dir, 0o755)
        agent.settings["GLOBAL"]["job_root"] = os.path.join(agent.dir, "jobs")
        agent.write_ini()
        agent.start()
        cipher = user.cipher(21)

        def logged_on():
            cp = server.accept()
            cp.send_server_data("CP1", SYSTEM, 0)
            cp.read_records()
            cp.logon(self.name_key, AGENT)
            return cp

        work = os.path.join(agent.dir, "work")
        os.mkdir(work)
        user.own(work, 0o700)

        def exaktj(number, **values):
            job = os.path.join(work, "JOB%d" % number)
            report = os.path.join(work, "JOB%d.txt" % number)
            return sim_server.exaktj(number, job, report, login=user.login(), **values)

        cp = logged_on()
        # 1. The job runs as the user.
        cp.send_request("EXAKTJ", module=b"JPAKTJ_R", raw=exaktj(
            21, jcl=b"id -un\nexit 0\n", password=cipher))
        answer = job_messages(cp, "EXAKTJQU", "QUITT")
        self.assertEqual(answer["name"], "EXAKTJQU", answer)
        cp.expect("EXSTAJ")
        self.assertIn(user.name.encode(), read(os.path.join(work, "JOB21.txt")))
        # 2. An EXAKTJ whose password runs past its end: the conversion
        # fails, a forced trace shows the areas, the link is dropped.
        bad = bytearray(exaktj(22, jcl=b"exit 0\n", password=cipher))
        fields, _ = sim_server.TABLE.layout("EXAKTJ", 2)
        at = fields["pwd_len"][0]
        bad[at:at + 4] = (len(cipher) + 7).to_bytes(4, "little")
        cp.send_request("EXAKTJ", module=b"JPAKTJ_R", raw=bytes(bad))
        self.assertEqual(cp.read_end(), b"")
        temp = agent.settings["VARIABLES"]["JX_EX_PATH_TEMP"]
        forced = [n for n in os.listdir(temp) if n.startswith("agent_trc_")]  # agent.ini's
        self.assertEqual(len(forced), 1, os.listdir(temp))
        self.assertIn(b"Input Area", read(os.path.join(temp, forced[0])))
        # 3. The job's message in the input area, then a crash.
        cp = logged_on()
        cp.send_request("EXAKTJ", module=b"JPAKTJ_R", raw=exaktj(
            23, jcl=b"exit 0\n", password=cipher))
        job_messages(cp, "EXAKTJQU", "QUITT")
        agent.signal(signal.SIGSEGV)
        self.assertEqual(agent.wait_exit(), -signal.SIGSEGV)
        self.assertIn("DUMP: Input area", agent.log.read())

        plain = user.password.encode()
        secrets = {"password": plain, "cipher": cipher[10:]}
        found = []
        for root, _, files in os.walk(agent.dir):
            for name in files:
                path = os.path.join(root, name)
                content = read(path)
                text = content.decode("latin-1")
                forms = [content, dump_bytes(text)]
                for what, secret in secrets.items():
                    pieces = [secret[i:i + 8] for i in range(len(secret) - 7)]
                    hexes = [secret.hex().encode(), secret.hex().upper().encode()]
                    if any(p in form for form in forms for p in pieces) or \
                            any(h in content for h in hexes):
                        found.append("%s in %s" % (what, os.path.relpath(path, agent.dir)))
        self.assertEqual(found, [])
        # The search can find: the dumps hold the messages themselves.
        self.assertIn(b"EXAKTJ", dump_bytes(read(self.trace_path).decode("latin-1")))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:2] if len(sys.argv) > 1 else sys.argv)
