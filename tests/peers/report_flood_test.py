#!/usr/bin/python3
"""A local user's reports for jobs that are not his, end to end: jxagent as
root, logged on to the simulated server, and the unprivileged test user
sending raw job messenger reports (report_flood_client.py) for a root job and
for a job number no record has. One report is refused with its reason for
the messenger, one line in the log, and its link ended by the agent; a flood
of them on 12 links for 10 s grows the log by at most 1,000 lines, the
refusals stay visible there (lines of their own, then a line counting the
rest), and a root job's report (the real messenger's TYP=E RET=5) counts
within 5 s meanwhile, as it does at once without the flood. Links he resets
as soon as they are greeted: one has its line, 5,000 of them in his flood at
the door cost at most 1,000 lines. Waits are for events (log lines, FIFOs,
the flood's own lines); the only times measured are the report's, against
its bound."""
import os
import select
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import report_flood_client  # noqa: E402
import sim_server  # noqa: E402
import test_user  # noqa: E402
from agent_harness import Agent  # noqa: E402
from hostile_test import read_line_of  # noqa: E402
from sim_server import SimServer  # noqa: E402

DEFAULT_TIMEOUT = 60.0
# A job number that no record has.
NO_JOB = 59


def write_line_to(path, line):
    with open(path, "w") as f:
        f.write(line + "\n")


def logged_on_agent(settings=None, allowed=b"", prefix=(), env=None):
    """An agent as root that runs jobs without a user, logged on to a
    simulated server (started behind `prefix`, a command that execs it, with
    `env` over its environment) whose logon answer puts the address
    `allowed` (when given) on its allowed list: (server, agent, its CP
    link). The caller closes the server and the agent."""
    merged = {"GLOBAL": {"logon": "0"}}
    for section, values in (settings or {}).items():
        merged.setdefault(section, {}).update(values)
    server = SimServer()
    agent = Agent(merged)
    agent.settings["GLOBAL"]["job_root"] = os.path.join(agent.dir, "jobs")
    try:
        values = dict(sim_server.EXSTRTQ2_VALUES, log_to_db=b"N", anonymous_job=b"Y")
        if allowed:
            values.update(ip_dist=sim_server.TABLE.message_size("EXSTRTQ2", 2),
                          ip_len=len(allowed))
        exstrtq2 = sim_server.TABLE.build("EXSTRTQ2", values, version=2) + allowed
        cp = sim_server.start_logged_on(agent, server, exstrtq2, env=env, prefix=prefix)
        agent.wait_log("U02001093 Command|")
    except BaseException:
        agent.close()
        server.close()
        raise
    return server, agent, cp


class RootReports:
    """What a test of a flood does with the agent (self.agent, self.cp) and
    the test user (self.user): a root job that reports with the messenger,
    the flood's client as that user."""

    messenger = os.path.join(os.environ.get("JX_BINARY_DIR", ""), "jobmsg", "jxjobmsg")

    def fifo(self, name):
        path = os.path.join(self.agent.dir, name)
        os.mkfifo(path)
        self.addCleanup(os.unlink, path)
        return path

    def root_job(self, number):
        """A root job that waits at a gate, says "go" and reports its end with
        the messenger (TYP=E RET=5); the gate and the FIFO it says "go" into,
        once the server's request is answered."""
        gate, ready = self.fifo("gate%d" % number), self.fifo("ready%d" % number)
        jcl = ("read x < %s\necho go > %s\n%s IPA=127.0.0.1 PNR=%d JNR=%d MNR=7 TYP=E RET=5 "
               "|| exit 9\nexit 0\n" % (gate, ready, self.messenger, self.agent.port, number))
        path = os.path.join(self.agent.dir, "job%d" % number)
        self.cp.send_request("EXAKTJ", module=b"JPAKTJ_R", raw=sim_server.exaktj(
            number, path, path + ".txt", jcl=jcl.encode(), rest="1 |%s|" % self.agent.dir))
        answer = self.job_message("EXAKTJQU", "QUITT")
        self.assertEqual(answer["name"], "EXAKTJQU", answer)
        self.addCleanup(self.release, gate, ready)
        return gate, ready

    def release(self, gate, ready):
        """A root job that a failed test left before its gate goes on to its
        end: "go" waits in the gate, and both FIFOs stay open here (a FIFO
        opened to read and write never waits) until the job has said "go"."""
        if gate in self.__dict__.setdefault("released", set()):
            return
        fds = [os.open(path, os.O_RDWR | os.O_NONBLOCK) for path in (ready, gate)]
        try:
            os.write(fds[1], b"go\n")
            select.select([fds[0]], [], [], DEFAULT_TIMEOUT)
        finally:
            for fd in fds:
                os.close(fd)

    def job_message(self, *names):
        return self.cp.serve(lambda m: m is not None and m["name"] in names,
                             what=" or ".join(names))

    def report_counts(self, number, gate, ready, limit):
        """Lets the root job go: its report counts within `limit` seconds
        (from the job's call of the messenger to the agent's line that counts
        it), and its end carries the messenger's return code."""
        write_line_to(gate, "go")
        self.__dict__.setdefault("released", set()).add(gate)
        self.assertEqual(read_line_of(ready), "go")
        called = time.monotonic()
        self.agent.wait_log("U02001013 %d|E|5|" % number)
        counted = time.monotonic() - called
        sys.stderr.write("job %d's report counted in %.2f s\n" % (number, counted))
        # Its end; an agent of a class sends the ends of earlier jobs again
        # at its job check (the simulated server confirms none).
        while True:
            raw = self.job_message("EXSTAJ")["raw"]
            if raw[30:31] == b"E" and struct.unpack_from("<i", raw, 16)[0] == number:
                break
        self.assertEqual(struct.unpack_from("<i", raw, 32)[0], 5)
        if counted >= limit:
            # What the messenger said of its links, and the agent's lines meanwhile.
            output = os.path.join(self.agent.dir, "job%d.txt" % number)
            said = ""
            if os.path.exists(output):
                with open(output, errors="replace") as text:
                    said = text.read()
            log = self.agent.log.read().splitlines()[-80:]
            self.fail("the report waited %.2f s; the job's output:\n%s\nthe agent's last lines:\n%s"
                      % (counted, said[-4000:], "\n".join(log)))

    def client(self, *args, prefix=(), user=None):
        """The flood's client as the test user (or `user`); behind `prefix`
        (a command that runs it elsewhere, as another host) as root there."""
        user = user or self.user
        user = () if prefix else ("--user", "%d:%d" % (user.uid, user.gid))
        return subprocess.Popen(
            [*prefix, sys.executable, report_flood_client.__file__, str(self.agent.port), *args,
             *user], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/")

    def agent_cpu(self):
        with open("/proc/%d/stat" % self.agent.process.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@unittest.skipIf(test_user.available(), test_user.available() or "")
class RefusedReports(RootReports, unittest.TestCase):
    """One agent per test: a sender's share of lines in an interval is the
    agent's state."""

    @classmethod
    def setUpClass(cls):
        cls.user = test_user.TestUser()
        cls.his = "local user %d" % cls.user.uid

    @classmethod
    def tearDownClass(cls):
        cls.user.remove()

    def setUp(self):
        self.server, self.agent, self.cp = logged_on_agent()
        self.addCleanup(self.server.close)
        self.addCleanup(self.agent.close)

    def his_report(self, job):
        """One report of the test user for `job`: what the client saw."""
        once = self.client("--once", str(job))
        out, _ = once.communicate(timeout=DEFAULT_TIMEOUT)
        self.assertEqual(once.returncode, 0, out)
        return out.strip()

    def test_a_root_jobs_report_counts_and_his_are_refused_with_a_line_each(self):
        gate, ready = self.root_job(41)
        # His report for it, and one for a job that is not there: the
        # messenger's reason, one line each, the link ended by the agent.
        for job, line in ((41, "U02001320 41|%s|" % self.his), (NO_JOB, "U02001006 %d|" % NO_JOB)):
            before = self.agent.log.read().count(line)
            answer = self.his_report(job)
            self.assertRegex(answer, r"^answer NK 2001006 U02001006 .*\b%d\b.* then end$" % job)
            self.agent.wait_log(line, count=before + 1)
            self.assertEqual(self.agent.log.read().count(line), before + 1)
        self.report_counts(41, gate, ready, 10)

    def test_a_flood_of_10_s_on_12_links_costs_few_lines_and_a_root_report_counts(self):
        gate, ready = self.root_job(42)
        lines = self.agent.log.read().count("\n")
        cpu = self.agent_cpu()
        flood = self.client("12", "42", str(NO_JOB), "--say", "10")
        self.addCleanup(lambda: flood.poll() is not None or flood.kill())
        self.addCleanup(flood.stdout.close)
        self.assertEqual(flood.stdout.readline().strip(), "flooding")
        # The root job's report while he floods.
        self.report_counts(42, gate, ready, 5)
        # Ten seconds of it: what the log took meanwhile.
        self.assertEqual(flood.stdout.readline().strip(), "flooded 10")
        grown = self.agent.log.read().count("\n") - lines
        sys.stderr.write("flood of 10 s: %d log lines, agent CPU %.1f s\n"
                         % (grown, self.agent_cpu() - cpu))
        self.assertLessEqual(grown, 1000)
        # On until his interval's count is said (at his first refusal after it).
        self.agent.wait_log("|%s|10|" % self.his)
        flood.stdin.close()
        counts = flood.stdout.readline().split()
        self.assertEqual(flood.wait(timeout=DEFAULT_TIMEOUT), 0)
        counts = dict(zip(counts[::2], (int(n) for n in counts[1::2])))
        self.flood_ended()
        log = self.agent.log.read()
        self.assertLessEqual(log.count("\n") - lines, 1000)
        # The agent ended his links, each after one answer.
        self.assertGreaterEqual(counts["ended"], 12, counts)
        self.assertGreaterEqual(counts["answers"], 12, counts)
        self.assertEqual(counts["most"], 1, counts)
        # Refused, and visible: lines of their own, then his count.
        own = log.count("U02001320 42|%s|" % self.his) + log.count("U02001006 %d|" % NO_JOB)
        self.assertGreaterEqual(own, 1)
        self.assertRegex(log, r"U02001321 \d+\|%s\|10\|(42|%d)\|" % (self.his, NO_JOB))

    def test_his_links_reset_as_soon_as_greeted_cost_few_lines(self):
        lines = self.agent.log.read().count("\n")
        resets = self.agent.log.read().count("U02000042 ")
        # One link he resets: its line.
        self.assertEqual(self.his_links("1", "--until", "1")["links"], 1)
        self.agent.wait_log("U02000042 ", count=resets + 1)
        # 5,000 of them on 12 links: what his flood at the door counts has no
        # line of its own.
        self.assertEqual(self.his_links("12", "--until", "5000")["links"], 5000)
        self.flood_ended()
        log = self.agent.log.read()
        sys.stderr.write("5,001 reset links: %d log lines, %d resets logged\n"
                         % (log.count("\n") - lines, log.count("U02000042 ") - resets))
        self.assertLessEqual(log.count("\n") - lines, 1000)

    def flood_ended(self):
        """The door's line of his flood, if it saw one, has its end too."""
        if "Flood of connections from local user %d:" % self.user.uid in self.agent.log.read():
            self.agent.wait_log("Flood of connections from local user %d ended" % self.user.uid)

    def his_links(self, *args):
        """His links reset as soon as the agent has greeted them: the counts."""
        flood = self.client(*args[:1], str(NO_JOB), "--reset", *args[1:])
        self.addCleanup(lambda: flood.poll() is not None or flood.kill())
        with flood.stdin, flood.stdout:
            out = flood.stdout.read()  # its standard input open: it ends by itself
        self.assertEqual(flood.wait(timeout=DEFAULT_TIMEOUT), 0, out)
        counts = out.strip().splitlines()[-1].split()
        return dict(zip(counts[::2], (int(n) for n in counts[1::2])))


if __name__ == "__main__":
    unittest.main()
