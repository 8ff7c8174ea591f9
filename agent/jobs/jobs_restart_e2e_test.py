#!/usr/bin/python3
"""Jobs across an agent restart, end to end: jxagent A starts a job for the
simulated server and is killed; the job runs on in its job; jxagent B, on the
same directory, gets JOB_INF with the restart information that A's EXAKTJQU
gave the server and takes the job over, or reports the end that the job's
keeper kept or that the job messenger wrote into the report. Every wait is
for an event: a frame, a log line or a process's end."""
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import time
import unittest

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, _HERE)

import jobs_e2e_test as jobs  # noqa: E402
import sim_server  # noqa: E402  (on the path through jobs_e2e_test)
import svcmgr_client  # noqa: E402
from agent_harness import Agent, service_free_environment  # noqa: E402
from sim_server import SimServer  # noqa: E402

TABLE = sim_server.TABLE
REPORTS = os.path.join(_HERE, "testdata", "reports")
REPORT_CLIENT = os.path.join(_HERE, "..", "..", "tests", "peers", "report_flood_client.py")


def blob(items):
    """Restart information built here: "%%RI", version 1, total length, then
    items of 0xFF, type, value length, value and the NUL-terminated name."""
    body = b""
    for kind, name, value in items:
        if kind == b"I":
            value = struct.pack("<i", value)
        elif kind == b"S":
            value = value.encode() + b"\0"
        body += b"\xff" + kind + struct.pack("<I", len(value)) + value + name + b"\0"
    return b"%%RI" + struct.pack("<II", 1, 12 + len(body)) + body


def job_inf(number, restart, cnt=1):
    fixed = bytearray(TABLE.build("JOB_INF", {"ah_idnr": number, "status": "R", "cnt": cnt},
                                  client=7, user=99))
    fields, end = TABLE.layout("JOB_INF")
    struct.pack_into("<i", fixed, fields["restart_len"][0], len(restart))
    struct.pack_into("<i", fixed, fields["restart_dist"][0], end)
    return bytes(fixed[:end]) + restart


def parent_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def wait_ended(pid):
    fd = os.pidfd_open(pid)
    try:
        assert select.select([fd], [], [], sim_server.DEFAULT_TIMEOUT)[0], "%d did not end" % pid
    finally:
        os.close(fd)


class JobSteps(unittest.TestCase):
    """Steps on a logged-on agent (jobs_e2e_test.JobAgent), self.s by default."""

    def path(self, name, s=None):
        return os.path.join((s or self.s).agent.dir, name)

    def start_job(self, number, s=None):
        """A job that waits on a FIFO, then exits 5; its process id and the
        restart information of its EXAKTJQU."""
        s = s or self.s
        gate = self.path("gate%d" % number, s)
        os.mkfifo(gate)
        self.addCleanup(jobs.release, gate)
        s.send(sim_server.exaktj(number, self.path("job%d" % number, s),
                                 self.path("job%d.txt" % number, s),
                                 jcl=("read x < %s\nexit 5\n" % gate).encode()))
        answer = s.next_message("EXAKTJQU", "QUITT")
        self.assertEqual(answer["name"], "EXAKTJQU", answer)
        raw = answer["raw"]
        restart = raw[jobs.le32(raw, 48):jobs.le32(raw, 48) + jobs.le32(raw, 44)]
        self.assertEqual(restart[:4], b"%%RI")
        pid = int(answer["processid"])
        self.addCleanup(lambda: jobs.ended(pid, 0) or os.kill(pid, 9))
        return gate, pid, restart

    def kill_agent(self, s=None):
        agent = (s or self.s).agent
        agent.process.kill()
        agent._reap()

    def restart_agent(self, s=None):
        """The next agent: the same directory and settings, a new server session."""
        s = s or self.s
        s.server = SimServer()
        self.addCleanup(s.server.close)
        s.cp = sim_server.start_logged_on(s.agent, s.server, jobs.exstrtq2(True), s.name,
                                          jobs.SYSTEM)

    def answer(self, message, s=None):
        s = s or self.s
        s.send(message)
        return s.next_message("QUITT")

    def take_over(self, number, restart, pid, gate):
        """JOB_INF re-attaches the running job, whose gate then lets it end:
        its EXSTAJ."""
        self.assertEqual(self.answer(job_inf(number, restart))["quitt"], b"OK")
        self.s.agent.wait_log("U02000190 %d|" % pid)
        with open(gate, "w") as f:
            f.write("go\n")
        return self.s.next_message("EXSTAJ")["raw"]


class Restart(JobSteps):
    def setUp(self):
        self.s = jobs.JobAgent(self, anonymous=True)
        self.dir = self.s.agent.dir

    def test_a_running_job_is_taken_over_by_the_next_agent(self):
        gate, pid, restart = self.start_job(101)
        self.kill_agent()
        self.assertFalse(jobs.ended(pid, 0), "the job ended with its agent")
        self.restart_agent()
        answer = self.answer(job_inf(101, restart, cnt=1))
        self.assertEqual((answer["quitt"], answer["msgnr"]), (b"OK", 0))
        self.s.agent.wait_log("U02000190 %d|" % pid)
        with open(gate, "w") as f:
            f.write("go\n")
        raw = self.s.next_message("EXSTAJ")["raw"]
        self.assertEqual((jobs.le32(raw, 16), raw[30:31], jobs.le32(raw, 32), jobs.le32(raw, 52)),
                         (101, b"E", 5, 2))
        # Known now: a second JOB_INF needs no restart information.
        self.assertEqual(self.answer(job_inf(101, b""))["quitt"], b"OK")

    def test_a_report_before_the_servers_job_inf_is_kept_for_the_job(self):
        """The agent is killed while a job runs; the next agent knows the job
        by its record in its job root alone until the server's JOB_INF. The
        job's messenger reports its output file meanwhile: the agent keeps
        the report for the job (the messenger exits 0), never refuses it as
        one of no job, and the file is in the job's end once JOB_INF has
        taken the job over. A command-line job: its report is not read back,
        so the kept report is the file's only trace."""
        gate, later = self.path("gate106"), self.path("later106")
        ready = self.path("ready106")
        for fifo in (gate, later, ready):
            os.mkfifo(fifo)
            self.addCleanup(jobs.release, fifo)
        out = self.path("out106.txt")
        messenger = os.path.join(os.environ.get("JX_BINARY_DIR", os.path.join(
            jobs._ROOT, "build", "check")), "jobmsg", "jxjobmsg")
        command = ("read x < %s; %s IPA=127.0.0.1 PNR=%d JNR=106 MNR=7 TYP=O OUTFILE=%s; "
                   "echo $? > %s; read x < %s; exit 0"
                   % (gate, messenger, self.s.agent.port, out, ready, later))
        self.s.send(sim_server.exaktj(106, self.path("job106"), self.path("job106.txt"),
                                      rest=("2 |1|5 #%s#" % command).encode()))
        answer = self.s.next_message("EXAKTJQU", "QUITT")
        self.assertEqual(answer["name"], "EXAKTJQU", answer)
        raw = answer["raw"]
        restart = raw[jobs.le32(raw, 48):jobs.le32(raw, 48) + jobs.le32(raw, 44)]
        pid = int(answer["processid"])
        self.addCleanup(lambda: jobs.ended(pid, 0) or os.kill(pid, 9))
        self.kill_agent()
        self.restart_agent()
        with open(gate, "w") as f:
            f.write("go\n")
        self.assertEqual(jobs.read_line_of(ready), "0", "the messenger's report did not count")
        self.assertFalse(self.s.agent.logged("U02001006 106|"))
        raw = self.take_over(106, restart, pid, later)
        self.assertEqual((jobs.le32(raw, 16), raw[30:31], jobs.le32(raw, 32)), (106, b"E", 0))
        name = out.encode()
        self.assertEqual((jobs.le32(raw, 504), jobs.le32(raw, 508)), (1, 512))
        self.assertEqual(raw[512:512 + len(name) + 2], b"\0" + name + b"\0")

    @unittest.skipUnless(os.geteuid() == 0, "needs a test user")
    def test_another_users_report_for_a_job_known_by_its_record_alone_is_refused(self):
        """The agent is killed while a root job runs; the next agent knows
        the job by its record alone. Another local user's report for it
        (the test user's, over a link of his own) is refused: the messenger
        hears why, the log says it once, the link ends, nothing is kept.
        Root's report beside it is kept, and is in the job's end once JOB_INF
        has taken the job over."""
        user = jobs.make_user(self)
        gate, pid, restart = self.start_job(107)
        self.kill_agent()
        self.restart_agent()

        def report(retcode, *who):
            run = subprocess.run(
                [sys.executable, REPORT_CLIENT, str(self.s.agent.port), "--once", "107",
                 "--retcode", str(retcode), *who],
                stdout=subprocess.PIPE, text=True, check=True, timeout=sim_server.DEFAULT_TIMEOUT)
            return run.stdout.strip()

        self.assertRegex(report(8, "--user", "%d:%d" % (user.uid, user.gid)),
                         r"^answer NK 2001006 U02001006 .*\b107\b.* then end$")
        line = "U02001320 107|local user %d|" % user.uid
        self.s.agent.wait_log(line)
        self.assertEqual(report(6), "answer OK 0")
        raw = self.take_over(107, restart, pid, gate)
        self.assertEqual((jobs.le32(raw, 16), raw[30:31], jobs.le32(raw, 32)), (107, b"E", 6))
        self.assertEqual(self.s.agent.log.read().count(line), 1)
        self.assertFalse(self.s.agent.logged("U02001013 107|E|8|"))

    def job_directory(self, pid):
        """The job record under the job root whose status names `pid` as its main process."""
        root = self.s.agent.settings["GLOBAL"]["job_root"]
        for name in os.listdir(root):
            try:
                with open(os.path.join(root, name, "status")) as f:
                    if "main=%d\n" % pid in f.read():
                        return os.path.join(root, name)
            except (FileNotFoundError, NotADirectoryError):
                pass
        self.fail("no job record names %d" % pid)

    def test_a_job_that_ended_while_no_agent_ran_is_reported_from_its_keeper(self):
        gate, pid, restart = self.start_job(102)
        keeper = parent_of(pid)
        # Job 103 ends too, and its record is left more than job_keep_days
        # (7) old: the next agent sweeps it at start.
        stale_gate, stale_pid, _ = self.start_job(103)
        stale_keeper = parent_of(stale_pid)
        stale = self.job_directory(stale_pid)
        self.kill_agent()
        for path in (gate, stale_gate):
            with open(path, "w") as f:
                f.write("go\n")
        wait_ended(keeper)  # it recorded the end and left
        wait_ended(stale_keeper)
        old = os.stat(os.path.join(stale, "status")).st_mtime - 8 * 86400
        os.utime(os.path.join(stale, "status"), (old, old))
        self.restart_agent()
        self.assertFalse(os.path.exists(stale), "the stale job record was not swept")
        self.assertTrue(os.path.exists(self.job_directory(pid)))
        self.assertEqual(self.answer(job_inf(102, restart))["quitt"], b"OK")
        self.s.agent.wait_log("U02000189 %d|" % pid)
        raw = self.s.next_message("EXSTAJ")["raw"]
        self.assertEqual((jobs.le32(raw, 16), raw[30:31], jobs.le32(raw, 32)), (102, b"E", 5))

    def test_an_ended_job_without_a_kept_end_is_read_from_its_report(self):
        abend = os.path.join(REPORTS, "abend.txt")
        empty = self.path("empty.txt")
        with open(empty, "w") as f:
            f.write("no end lines\n")
        job = self.path("job104")
        with open(job + ".BAT", "w") as f:
            f.write("exit 0\n")

        def restart(number, report, jobfile=""):
            return blob([(b"I", b"pid", 0), (b"I", b"id", number), (b"S", b"name", "J%d" % number),
                         (b"S", b"jclf", jobfile), (b"S", b"repf", report)])

        self.assertEqual(self.answer(job_inf(103, restart(103, abend)))["quitt"], b"NK")
        self.assertEqual(self.answer(job_inf(4711, restart(4711, abend)))["quitt"], b"OK")
        raw = self.s.next_message("EXSTAJ")["raw"]
        self.assertEqual((jobs.le32(raw, 16), raw[30:31], jobs.le32(raw, 32)), (4711, b"E", 12))
        answer = self.answer(job_inf(104, restart(104, empty, job)))
        self.assertEqual(answer["quitt"], b"NK")
        self.s.agent.wait_log("U02000188 104|")
        self.assertFalse(os.path.exists(job + ".BAT"))
        # Cut and corrupt restart information: refused, and the agent goes on.
        good = restart(105, abend)
        for bad in (good[:20], good[:-3], good[:14] + b"\xff\xff" + good[16:]):
            message = job_inf(105, bad)
            self.assertEqual(self.answer(message)["quitt"], b"NK")


def default_job_root(name):
    """Where an agent of that name keeps its jobs without [GLOBAL] job_root."""
    if os.geteuid() == 0:
        return "/run/jx7/jobs/" + name
    return "/tmp/jx7-jobs-%d-%s" % (os.geteuid(), name)


class TwoAgents(JobSteps):
    """Two agents on one host, each at its default job root, run the same job
    number side by side; a restarted one re-attaches its own job while the
    other keeps its own."""

    def test_the_same_job_number_on_two_agents_and_a_restart_of_one(self):
        agents = []
        for letter in "AB":
            name = "JR%s%06d" % (letter, os.getpid() % 1000000)
            self.addCleanup(shutil.rmtree, default_job_root(name), True)
            agents.append(jobs.JobAgent(self, anonymous=True, name=name.encode(),
                                        own_root=False))
        first, second = agents
        started = [self.start_job(201, s) for s in agents]
        record = "Global%5CJX7_JobObject_201"
        for s, (_, pid, _) in zip(agents, started):
            with open(os.path.join(default_job_root(s.name.decode()), record, "status")) as f:
                self.assertIn("main=%d\n" % pid, f.read())
        (first_gate, first_pid, first_restart), (second_gate, second_pid, _) = started

        self.kill_agent(first)
        self.assertFalse(jobs.ended(first_pid, 0), "the job ended with its agent")
        self.restart_agent(first)
        answer = self.answer(job_inf(201, first_restart), first)
        self.assertEqual((answer["quitt"], answer["msgnr"]), (b"OK", 0))
        first.agent.wait_log("U02000190 %d|" % first_pid)

        # Each job's end goes to its own agent.
        for s, gate in ((second, second_gate), (first, first_gate)):
            with open(gate, "w") as f:
                f.write("go\n")
            raw = s.next_message("EXSTAJ")["raw"]
            self.assertEqual((jobs.le32(raw, 16), raw[30:31], jobs.le32(raw, 32)), (201, b"E", 5))
            s.agent.wait_log("|201|5|")
            self.assertRegex(s.agent.log.read(), r"U02000009 [^|\n]*\|201\|5\|")
        self.assertNotIn("U02000190 %d|" % second_pid, first.agent.log.read())


class UnderTheServiceManager(unittest.TestCase):
    """The agent as installed: started by jxsvcmgr with its default restart
    settings. A job's messenger reports while the agent is killed
    (SIGKILL); the manager starts the agent again well within the
    messenger's minute of connect attempts, the report reaches the new
    agent and counts (the job's `|| exit 9` does not fire), and the server's
    JOB_INF takes the job over with it."""

    def test_a_report_made_at_the_agents_crash_reaches_the_restarted_agent(self):
        binary = os.environ.get("JX_BINARY_DIR", os.path.join(jobs._ROOT, "build", "check"))
        server = SimServer()
        self.addCleanup(server.close)
        agent = Agent({"GLOBAL": {"name": jobs.AGENT.decode(), "logon": "0"}})
        self.addCleanup(agent.close)
        os.chmod(agent.dir, 0o755)
        agent.settings["GLOBAL"]["job_root"] = os.path.join(agent.dir, "jobs")
        name_key = sim_server.prepare_logon(agent, server, jobs.AGENT, jobs.SYSTEM)
        manager_dir = os.path.join(agent.dir, "svcmgr")
        os.mkdir(manager_dir)
        ini = os.path.join(manager_dir, "jxsvcmgr.ini")
        # No restart_delay nor restart_limit: the defaults.
        with open(ini, "w") as f:
            f.write("[GLOBAL]\nport=0\npipe_dir=%s\nlogging=%s\ndeffile=%s\ncmdfile=%s\n"
                    % (manager_dir, os.path.join(manager_dir, "svc.log"),
                       os.path.join(manager_dir, "JX7.smd"), os.path.join(manager_dir, "JX7.smc")))
        with open(os.path.join(manager_dir, "JX7.smd"), "w") as f:
            f.write("DEFINE A;%s -I %s;%s\n" % (agent.program, agent.ini_path, agent.dir))
        with open(os.path.join(manager_dir, "JX7.smc"), "w") as f:
            f.write("CREATE A\n")
        output = open(os.path.join(manager_dir, "console.txt"), "wb")
        self.addCleanup(output.close)
        manager = subprocess.Popen([os.path.join(binary, "svcmgr", "jxsvcmgr"), "-console",
                                    "-i" + ini], stdin=subprocess.DEVNULL, stdout=output,
                                   stderr=subprocess.STDOUT, env=service_free_environment())
        agents = []

        def end():
            if manager.poll() is None:
                manager.send_signal(signal.SIGINT)
                try:
                    manager.wait(timeout=sim_server.DEFAULT_TIMEOUT)
                except subprocess.TimeoutExpired:
                    manager.kill()
                    manager.wait()
            for pid in agents:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.addCleanup(end)

        def agent_pid():
            """The running agent's process id, from the manager's list."""
            deadline = time.monotonic() + sim_server.DEFAULT_TIMEOUT
            while True:
                reply = svcmgr_client.exchange(
                    svcmgr_client.connect_unix(os.path.join(manager_dir, "jx7svcmgr.0")),
                    svcmgr_client.process_list_request())
                (a,) = svcmgr_client.parse_process_list(reply)
                if a["state"] == "R":
                    agents.append(a["pid_or_wait"])
                    return a["pid_or_wait"]
                self.assertLess(time.monotonic(), deadline, "the agent does not run")
                time.sleep(0.05)

        cp = sim_server.log_on(agent, server, jobs.exstrtq2(True), name_key, jobs.AGENT,
                               jobs.SYSTEM)
        first = agent_pid()
        gate, ready, later = (os.path.join(agent.dir, name) for name in ("gate", "ready", "later"))
        for fifo in (gate, ready, later):
            os.mkfifo(fifo)
            self.addCleanup(jobs.release, fifo)
        out = os.path.join(agent.dir, "out107.txt")
        command = ("read x < %s; %s IPA=127.0.0.1 PNR=%d JNR=107 MNR=7 TYP=O OUTFILE=%s; rc=$?; "
                   "echo $rc > %s; [ $rc = 0 ] || exit 9; read x < %s; exit 0"
                   % (gate, os.path.join(binary, "jobmsg", "jxjobmsg"), agent.port, out, ready,
                      later))

        def send(link, message):
            link.send_sealed(sim_server.user_data(message, b"JPAKTJ_R", 0,
                                                  callback=(b"*SERVER", b"JOBCLNT", 4711)))

        def next_message(link, *names):
            while True:
                message = link.read_message()
                self.assertIsNotNone(message, "no %s came" % (names,))
                if message["name"] in names:
                    return message
        send(cp, sim_server.exaktj(107, os.path.join(agent.dir, "job107"),
                                   os.path.join(agent.dir, "job107.txt"),
                                   rest=("2 |1|5 #%s#" % command).encode()))
        answer = next_message(cp, "EXAKTJQU", "QUITT")
        self.assertEqual(answer["name"], "EXAKTJQU", answer)
        raw = answer["raw"]
        restart = raw[jobs.le32(raw, 48):jobs.le32(raw, 48) + jobs.le32(raw, 44)]
        pid = int(answer["processid"])
        self.addCleanup(lambda: jobs.ended(pid, 0) or os.kill(pid, 9))

        # The crash, and at once the job's report: its messenger tries while
        # no agent listens.
        os.kill(first, signal.SIGKILL)
        with open(gate, "w") as f:
            f.write("go\n")
        # The manager starts the agent again; it logs on anew.
        cp = sim_server.log_on(agent, server, jobs.exstrtq2(True), name_key, jobs.AGENT,
                               jobs.SYSTEM, count=2)
        self.assertNotEqual(agent_pid(), first)
        # The messenger reached it: its report counts, the job goes on.
        self.assertEqual(jobs.read_line_of(ready), "0", "the messenger's report did not count")
        self.assertFalse(agent.logged("U02001006 107|"))
        send(cp, job_inf(107, restart))
        self.assertEqual(next_message(cp, "QUITT")["quitt"], b"OK")
        agent.wait_log("U02000190 %d|" % pid)
        with open(later, "w") as f:
            f.write("go\n")
        raw = next_message(cp, "EXSTAJ")["raw"]
        self.assertEqual((jobs.le32(raw, 16), raw[30:31], jobs.le32(raw, 32)), (107, b"E", 0))
        name = out.encode()
        self.assertEqual((jobs.le32(raw, 504), jobs.le32(raw, 508)), (1, 512))
        self.assertEqual(raw[512:512 + len(name) + 2], b"\0" + name + b"\0")

        manager.send_signal(signal.SIGINT)
        self.assertEqual(manager.wait(timeout=sim_server.DEFAULT_TIMEOUT), 0)
        with open(os.path.join(manager_dir, "svc.log"), "rb") as f:
            log = f.read().decode("latin-1")
        self.assertIn("U02001300 Process A (process id %d) was ended by signal 9 (SIGKILL), not by "
                      "the service manager: the restart rule of exit code 47 applies, with a "
                      "delay of 5 seconds at most." % first, log)
        self.assertIn("U00022038 Process A is started again in 5 seconds.", log)


if __name__ == "__main__":
    unittest.main()
