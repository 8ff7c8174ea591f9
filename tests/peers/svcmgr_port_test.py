#!/usr/bin/python3
"""The agent's port across the end of its service manager, end to end with
the real manager and real agents, root's, beside another account that tries
to take the port all along (port_squatter.py):

- Takeover: the manager killed (kill -9, as the unit's KillMode=process
  leaves the agent running) and a new one started: the new manager takes the
  running agent's listening socket, ends it and starts its own agent on it,
  so the other account never binds the port; the agent then is the new
  manager's (killed, it comes back; the manager stopped, no agent of the ini
  file is left). The same with no record of the agent (a manager of an
  earlier release). The control: the agent the killed manager left, killed
  too with no new manager: the port is the other account's at once.
- PortTaken: a user holds the port across the manager's restart: the
  manager names him (uid and program), tries again after its delay however
  often that takes (restart_limit does not count it) and the agent listens
  soon after he lets the port go, with restart_delay 60 and 2.
- ClosedPort: an agent the admin stopped, and the manager's end, leave its
  port closed: a connect is refused at once and a job's messenger fails at
  once with the reason; the control, the agent running, takes the report's
  link.
"""
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import svcmgr_client  # noqa: E402
import test_user  # noqa: E402
from agent_harness import Agent  # noqa: E402
from jxsvcmgr_test import (CHILD, JXAGENT, JXJOBMSG, JXSVCMGR, SAFETY, SQUATTER,  # noqa: E402
                           Setup, agent_name_of, greeting, stop_process_request, wait_until)


def agent_pids(ini_path):
    """The processes of the agent program that read `ini_path`."""
    program = os.path.realpath(JXAGENT)
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % name)
            with open("/proc/%s/cmdline" % name, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if exe.replace(" (deleted)", "") == program and ini_path.encode() in args:
            pids.append(int(name))
    return pids


def ended(pid):
    """Waits for the end of a process of any parent."""
    try:
        watch = os.pidfd_open(pid)
    except ProcessLookupError:
        return
    try:
        select.select([watch], [], [], SAFETY)
    finally:
        os.close(watch)


def refused(port, host="127.0.0.1"):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        try:
            s.connect((host, port))
        except ConnectionRefusedError:
            return True
        return False


class Manager:
    """jxsvcmgr as systemd starts it: its journal lines (standard error) go
    to a file of the setup."""

    def __init__(self, test, setup, journal="journal.txt"):
        self.setup = setup
        self.journal_path = setup.path(journal)
        self.out = open(self.journal_path, "ab")
        env = dict(os.environ, INVOCATION_ID="e2e")
        env.pop("NOTIFY_SOCKET", None)
        self.process = subprocess.Popen([os.path.abspath(JXSVCMGR), "-i" + setup.ini],
                                        stdin=subprocess.DEVNULL, stdout=self.out,
                                        stderr=subprocess.STDOUT, env=env)
        test.addCleanup(self.close)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.out.close()

    def journal(self):
        with open(self.journal_path, "rb") as f:
            return f.read().decode("latin-1")

    def ready(self):
        wait_until(lambda: "U00022017 " in self.journal(), "the manager's start")
        return self

    def lock(self):
        return re.search(r"holds its lock (\S+);", self.journal()).group(1)

    def request(self, data):
        return svcmgr_client.exchange(svcmgr_client.connect_unix(
            self.setup.path("jx7svcmgr.0"), timeout=SAFETY), data)

    def running_pid(self, name, other_than=()):
        """The pid of the entry's run once it runs (and is none of `other_than`)."""
        def ready():
            for r in svcmgr_client.parse_process_list(
                    self.request(svcmgr_client.process_list_request())):
                if r["name"] == name and r["state"] == "R" and \
                        r["pid_or_wait"] not in other_than:
                    return r["pid_or_wait"]
            return None
        return wait_until(ready, "a run of " + name)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=SAFETY)


class Squatter:
    """The other account's loop on the port, from now until stop()."""

    def __init__(self, test, user, port, first=False):
        self.process = subprocess.Popen(
            ["/usr/bin/python3", user.tool(SQUATTER), str(port), str(SAFETY * 3)] +
            (["--first"] if first else []),
            user=user.uid, group=user.gid, extra_groups=[], stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE)
        test.addCleanup(lambda: self.process.poll() is None and self.process.kill())
        test.addCleanup(self.process.stdout.close)
        assert self.process.stdout.readline() == b"ready\n"

    def stop(self):
        """What it got: its lines but "tries"."""
        if self.process.poll() is None:
            self.process.terminate()
        out = self.process.communicate(timeout=SAFETY)[0].decode()
        return [line for line in out.splitlines() if not line.startswith("tries ")]


def root_setup(test, agent, name, extra=""):
    return Setup(test, defs=[(name, "%s -I %s;%s" % (os.path.abspath(JXAGENT), agent.ini_path,
                                                     agent.dir))],
                 starts=[name], extra=extra)


def managed_agent(test, name, extra=""):
    """An agent of root's under a manager of its own, serving: the agent,
    its setup, the manager and the agent's process id."""
    agent = Agent({"GLOBAL": {"name": name}})
    test.addCleanup(agent.close)
    setup = root_setup(test, agent, name, extra)
    manager = Manager(test, setup).ready()
    pid = manager.running_pid(name)
    test.assertEqual(agent_name_of(greeting(agent.port)), name.encode())
    return agent, setup, manager, pid


def needs_root_and_test_users():
    if os.geteuid() != 0:
        raise unittest.SkipTest("the manager runs the agents as root")
    reason = test_user.available()
    if reason:
        raise unittest.SkipTest(reason)


class Takeover(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        needs_root_and_test_users()
        cls.attacker = test_user.TestUser(suffix="t")
        cls.addClassCleanup(cls.attacker.remove)

    def takeover(self, recorded):
        agent, setup, first, old = managed_agent(self, "TAKEAGT", "restart_delay=2\n")
        records = first.lock()[:-len(".lock")] + ".agents"
        wait_until(lambda: os.path.exists(records), "the agent's record")
        squatter = Squatter(self, self.attacker, agent.port)

        first.process.kill()
        first.process.wait()
        # The agent runs on, unmanaged, holding its port.
        self.assertEqual(agent_pids(agent.ini_path), [old])
        if not recorded:
            os.unlink(records)  # as a manager of an earlier release left it
        second = Manager(self, setup, "journal2.txt").ready()
        new = second.running_pid("TAKEAGT", other_than=(old,))
        ended(old)
        self.assertEqual(agent_name_of(greeting(agent.port)), b"TAKEAGT")
        journal = second.journal()
        self.assertRegex(journal, r"U00022062 Process TAKEAGT: the agent an earlier run of the "
                         r"service manager left running \(process id %d\) is taken over: the "
                         r"service manager holds its listen sockets \(\S+:%d\), ends it \(%s\)"
                         % (old, agent.port, "SIGTERM" if recorded else "SIGKILL"))
        self.assertIn("U00022065 Process TAKEAGT: the agent an earlier run of the service "
                      "manager left (process id %d) has ended" % old, journal)
        self.assertIn("The listen socket %s was taken over from the service manager." %
                      re.search(r"listen sockets \((\S+)\)", journal).group(1),
                      agent.log.read())

        # The agent is the new manager's: killed, it comes back.
        os.kill(new, signal.SIGKILL)
        ended(new)
        again = second.running_pid("TAKEAGT", other_than=(old, new))
        self.assertEqual(agent_name_of(greeting(agent.port)), b"TAKEAGT")
        self.assertEqual(squatter.stop(), [])
        # Its manager stopped: no agent of the ini file is left, the port is free.
        second.process.send_signal(signal.SIGTERM)
        self.assertEqual(second.process.wait(timeout=SAFETY), 0)
        ended(again)
        self.assertEqual(agent_pids(agent.ini_path), [])
        self.assertTrue(refused(agent.port))
        self.assertFalse(os.path.exists(records))

    def test_a_new_manager_takes_over_the_agent_the_killed_one_left(self):
        self.takeover(recorded=True)

    def test_an_agent_without_a_record_is_taken_over_too(self):
        self.takeover(recorded=False)

    def test_control_the_left_agent_killed_with_no_new_manager_frees_the_port(self):
        agent, _, first, old = managed_agent(self, "LEFTAGT")
        squatter = Squatter(self, self.attacker, agent.port, first=True)
        first.process.kill()
        first.process.wait()
        os.kill(old, signal.SIGKILL)
        ended(old)
        squatter.process.wait(timeout=SAFETY)
        self.assertRegex(squatter.stop()[0], r"^bound \S+$")


class PortTaken(unittest.TestCase):
    """Two managers side by side, restart_delay 60 and 2, both with
    restart_limit (60,1): a user holds each agent's port for 15 s from the
    stop of its manager across the start of the next."""

    HOLD = 15

    @classmethod
    def setUpClass(cls):
        needs_root_and_test_users()
        cls.user = test_user.TestUser(suffix="h")
        cls.addClassCleanup(cls.user.remove)

    def hold_across_restart(self, name, delay, results):
        agent = Agent({"GLOBAL": {"name": name}})
        self.addCleanup(agent.close)
        setup = root_setup(self, agent, name,
                           "restart_limit=(60,1)\n" +
                           ("restart_delay=%d\n" % delay if delay else ""))
        first = Manager(self, setup).ready()
        first.running_pid(name)
        self.assertEqual(first.stop(), 0)
        holder = subprocess.Popen(
            ["/usr/bin/python3", "-c",
             "import socket, sys, time\n"
             "s = socket.socket(socket.AF_INET6)\n"
             "s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)\n"
             "s.bind(('::', %d)); s.listen(4)\n"
             "print('held', flush=True); time.sleep(%d)\n" % (agent.port, self.HOLD)],
            user=self.user.uid, group=self.user.gid, extra_groups=[], stdout=subprocess.PIPE)
        self.addCleanup(lambda: holder.poll() is None and holder.kill())
        self.addCleanup(holder.stdout.close)
        self.assertEqual(holder.stdout.readline(), b"held\n")
        second = Manager(self, setup, "journal2.txt").ready()
        holder.wait(timeout=SAFETY)
        released = time.monotonic()
        self.assertEqual(agent_name_of(greeting(agent.port)), name.encode())
        results[name] = (time.monotonic() - released, holder.pid, second.journal(),
                         setup.log_text())
        self.assertEqual(second.stop(), 0)

    def test_a_user_holding_the_port_across_the_restart_only_delays_the_agent(self):
        results = {}
        failures = []

        def run(name, delay):
            try:
                self.hold_across_restart(name, delay, results)
            except Exception as e:  # noqa: BLE001 - reported below
                failures.append("%s: %r" % (name, e))
        threads = [threading.Thread(target=run, args=a) for a in (("WAIT60", 0), ("WAIT2", 2))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        for name, (after, pid, journal, log) in results.items():
            with self.subTest(name=name):
                self.assertLess(after, 90)
                said = ("U00022060 Process %s is not started: its listen port \\S+ is held by "
                        "uid %d \\(process id %d, /usr/bin/python3[.\\d]*\\)\\. It is tried again "
                        "in %d seconds\\." % (name, self.user.uid, pid, 2 if name == "WAIT2" else 5))
                self.assertRegex(journal, "<4>jxsvcmgr: " + said)
                self.assertRegex(log, said)
                # Named once however many tries, none counted against the limit.
                self.assertEqual(len(re.findall("U00022060 ", log)), 1, log)
                self.assertNotIn("U00022039 ", log)
                self.assertRegex(log, r"U00022061 Process %s: its listen port is free again "
                                      r"after \d+ tries; it is started\." % name)


class NotifyPeer:
    """systemd's side of NOTIFY_SOCKET as far as the manager uses it: the
    datagrams' texts, and a descriptor store (FDSTORE=1 with FDNAME=, a
    descriptor each; FDSTOREREMOVE=1 closes those of the name)."""

    def __init__(self, test, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.path = path
        self.texts = []
        self.store = {}  # name -> [fd]
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        test.addCleanup(self.close)

    def read(self):
        while True:
            try:
                data, ancdata, _, _ = self.sock.recvmsg(4096, socket.CMSG_SPACE(16 * 4))
            except OSError:
                return
            fds = []
            for level, kind, payload in ancdata:
                if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                    fds += list(struct.unpack("%di" % (len(payload) // 4), payload))
            fields = dict(line.split("=", 1) for line in data.decode().split("\n") if "=" in line)
            with self.lock:
                self.texts.append(data.decode())
                name = fields.get("FDNAME", "stored")
                if fields.get("FDSTORE") == "1":
                    kept = self.store.setdefault(name, [])
                    for fd in fds:
                        # As systemd: the same socket once.
                        if any(os.fstat(k).st_ino == os.fstat(fd).st_ino for k in kept):
                            os.close(fd)
                        else:
                            kept.append(fd)
                else:
                    for fd in fds:
                        os.close(fd)
                if fields.get("FDSTOREREMOVE") == "1":
                    for fd in self.store.pop(name, []):
                        os.close(fd)

    def stored(self):
        with self.lock:
            return {name: list(fds) for name, fds in self.store.items()}

    def close(self):
        self.sock.close()
        with self.lock:
            for fds in self.store.values():
                for fd in fds:
                    os.close(fd)
            self.store.clear()


class FdStore(unittest.TestCase):
    """Under systemd the manager keeps each held socket in the descriptor
    store too: the agent and the manager killed at once (nothing of
    theirs holds the port), the store's socket keeps it, and the next start
    of the service, handed the store (LISTEN_FDS), serves on that very
    socket. The agent stopped by the admin takes its socket out of the
    store (the port closed). The control: the same kills with the store
    emptied, as systemd empties it once the service is stopped: the other
    account gets the port."""

    @classmethod
    def setUpClass(cls):
        needs_root_and_test_users()
        cls.attacker = test_user.TestUser(suffix="f")
        cls.addClassCleanup(cls.attacker.remove)

    def manager(self, setup, notify, journal, stored=None):
        """The service with NOTIFY_SOCKET, handed the stored sockets as
        systemd hands them (descriptors 3, ..., LISTEN_PID its own)."""
        out = open(setup.path(journal), "ab")
        self.addCleanup(out.close)
        env = dict(os.environ, NOTIFY_SOCKET=notify.path)
        moves = ""
        if stored:
            env.update(LISTEN_FDS=str(len(stored)), LISTEN_FDNAMES=":".join(n for n, _ in stored))
            # Moved to 3, ... alone, as systemd hands them.
            moves = "".join("exec %d<&%d %d<&-; " % (3 + i, fd, fd)
                            for i, (_, fd) in enumerate(stored) if fd != 3 + i)
        p = subprocess.Popen(["/bin/bash", "-c", moves + 'LISTEN_PID=$$ exec "$0" -i"$1"',
                              os.path.abspath(JXSVCMGR), setup.ini],
                             stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                             env=env, pass_fds=[fd for _, fd in stored or []])
        self.addCleanup(lambda: (p.poll() is None and p.kill(), p.wait()))
        def started():
            with open(setup.path(journal), "rb") as f:
                text = f.read()
            if p.poll() is not None:
                raise AssertionError("the manager ended (%d): %s" % (p.returncode, text))
            return b"U00022017 " in text
        wait_until(started, "the manager's start")
        return p

    def running_pid(self, setup, name, other_than=()):
        def ready():
            reply = svcmgr_client.exchange(svcmgr_client.connect_unix(
                setup.path("jx7svcmgr.0"), timeout=SAFETY), svcmgr_client.process_list_request())
            for r in svcmgr_client.parse_process_list(reply):
                if r["name"] == name and r["state"] == "R" and \
                        r["pid_or_wait"] not in other_than:
                    return r["pid_or_wait"]
            return None
        return wait_until(ready, "a run of " + name)

    def kill_both(self, manager, agent_pid):
        os.kill(agent_pid, signal.SIGKILL)
        manager.kill()
        manager.wait()
        ended(agent_pid)

    def test_the_store_holds_the_port_while_neither_manager_nor_agent_runs(self):
        agent = Agent({"GLOBAL": {"name": "STOREAGT"}})
        self.addCleanup(agent.close)
        setup = root_setup(self, agent, "STOREAGT")
        notify = NotifyPeer(self, setup.path("notify"))
        first = self.manager(setup, notify, "journal.txt")
        pid = self.running_pid(setup, "STOREAGT")
        self.assertEqual(agent_name_of(greeting(agent.port)), b"STOREAGT")
        stored = wait_until(lambda: notify.stored(), "the socket in the store")
        ((name, (fd,)),) = stored.items()
        self.assertTrue(name.startswith("agent-") and name.endswith("_%d" % agent.port), name)
        inode = "socket:[%d]" % os.fstat(fd).st_ino
        self.assertEqual(os.readlink("/proc/%d/fd/4" % pid), inode)
        squatter = Squatter(self, self.attacker, agent.port)

        self.kill_both(first, pid)
        second = self.manager(setup, notify, "journal2.txt", stored=[(name, fd)])
        new = self.running_pid(setup, "STOREAGT", other_than=(pid,))
        self.assertEqual(agent_name_of(greeting(agent.port)), b"STOREAGT")
        self.assertEqual(os.readlink("/proc/%d/fd/4" % new), inode)
        self.assertEqual(squatter.stop(), [])
        with open("/proc/%d/environ" % new, "rb") as f:
            environment = f.read().split(b"\0")
        self.assertEqual([v for v in environment if v.startswith(b"LISTEN_")], [])

        # Stopped by the admin: out of the store, the port closed.
        svcmgr_client.exchange(svcmgr_client.connect_unix(setup.path("jx7svcmgr.0"),
                                                          timeout=SAFETY),
                               stop_process_request("STOREAGT"))
        ended(new)
        wait_until(lambda: not notify.stored(), "the socket out of the store")
        wait_until(lambda: refused(agent.port), "the port's close")
        self.assertIn("FDSTOREREMOVE=1\nFDNAME=" + name, notify.texts)
        second.send_signal(signal.SIGTERM)
        self.assertEqual(second.wait(timeout=SAFETY), 0)

    def test_control_without_the_store_the_port_is_free_once_both_are_killed(self):
        agent = Agent({"GLOBAL": {"name": "NOSTORE"}})
        self.addCleanup(agent.close)
        setup = root_setup(self, agent, "NOSTORE")
        notify = NotifyPeer(self, setup.path("notify"))
        first = self.manager(setup, notify, "journal.txt")
        pid = self.running_pid(setup, "NOSTORE")
        wait_until(lambda: notify.stored(), "the socket in the store")
        notify.close()
        squatter = Squatter(self, self.attacker, agent.port, first=True)
        self.kill_both(first, pid)
        squatter.process.wait(timeout=SAFETY)
        self.assertRegex(squatter.stop()[0], r"^bound \S+$")


class Status(unittest.TestCase):
    """The service's status (STATUS=) names a program the restart limit gave
    up on, which leaves the service "ready" with it not running; its next
    start clears it."""

    def test_the_status_names_what_the_manager_gave_up_on(self):
        setup = Setup(self, defs=[("E47", "%s exit /dev/null 47" % os.path.abspath(CHILD))],
                      starts=["E47"], extra="restart_delay=1\nrestart_limit=(60,1)\n")
        notify = NotifyPeer(self, setup.path("notify"))
        out = open(setup.path("journal.txt"), "ab")
        self.addCleanup(out.close)
        p = subprocess.Popen([os.path.abspath(JXSVCMGR), "-i" + setup.ini], stdin=subprocess.DEVNULL,
                             stdout=out, stderr=subprocess.STDOUT,
                             env=dict(os.environ, NOTIFY_SOCKET=notify.path))
        self.addCleanup(lambda: (p.poll() is None and p.kill(), p.wait()))
        said = "STATUS=Process E47 is not started again (restart_limit)."
        wait_until(lambda: said in notify.texts, "the status")
        self.assertLess(notify.texts.index("READY=1"), notify.texts.index(said))
        svcmgr_client.exchange(svcmgr_client.connect_unix(setup.path("jx7svcmgr.0"),
                                                          timeout=SAFETY),
                               svcmgr_client.start_process_request("E47"))
        wait_until(lambda: notify.texts[notify.texts.index(said) + 1:].count("STATUS=") == 1,
                   "the status cleared")
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=SAFETY), 0)


class ClosedPort(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the manager runs the agent as root")

    def messenger(self, port):
        """A job's report to the port, one connect attempt."""
        root = self.enterContext(__import__("tempfile").TemporaryDirectory())
        started = time.monotonic()
        run = subprocess.run([os.path.abspath(JXJOBMSG), "IPA=127.0.0.1", "PNR=%d" % port, "JNR=7", "TYP=E",
                              "RET=0", "MAXCNN=2"], capture_output=True, cwd=root,
                             env=dict(os.environ, JX7_JOB_ROOT=root), timeout=SAFETY)
        return run, time.monotonic() - started

    def test_a_stopped_agents_port_is_closed_and_a_report_fails_at_once(self):
        # The control: the agent runs and greets.
        agent, setup, manager, pid = managed_agent(self, "STOPAGT")
        for stop in ("entry", "manager"):
            with self.subTest(stop=stop):
                if stop == "entry":
                    manager.request(stop_process_request("STOPAGT"))
                else:
                    self.assertEqual(agent_name_of(greeting(agent.port)), b"STOPAGT")
                    manager.process.send_signal(signal.SIGTERM)
                    self.assertEqual(manager.process.wait(timeout=SAFETY), 0)
                ended(pid)
                wait_until(lambda: refused(agent.port), "the port's close")
                run, took = self.messenger(agent.port)
                self.assertEqual(run.returncode, 2, run)
                self.assertIn(b"Error 'Unable to connect agent', reason: ", run.stdout)
                self.assertIn(b"Connection refused", run.stdout)
                self.assertLess(took, 10)
                if stop == "entry":
                    self.assertIn("Process STOPAGT: the listen socket ", setup.log_text())
                    self.assertIn(" is closed: the agent does not run and is not started "
                                  "again.", setup.log_text())
                    self.assertEqual(manager.request(
                        svcmgr_client.start_process_request("STOPAGT")), b"")
                    pid = manager.running_pid("STOPAGT", other_than=(pid,))
        self.assertIn(" is closed: the service manager ends.", setup.log_text())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:2], verbosity=2)
