#!/usr/bin/python3
"""The job module end to end: jxagent logged on to the simulated server
(tests/peers/sim_server.py), which sends EXAKTJ and reads EXAKTJQU or QUITT
and then EXSTAJ. User jobs run as a test user of their own (root only),
logged on through a PAM service of the test's own; anonymous jobs run under
the agent's account. Every wait is for an event: a frame or a log line."""
import os
import pwd
import re
import select
import shutil
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import unittest.mock

_ROOT = os.environ.get("JX_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                        "..", "..")
sys.path.insert(0, os.path.join(_ROOT, "tests", "peers"))

import bind_mount  # noqa: E402
import link_peer  # noqa: E402
import sim_server  # noqa: E402
from agent_harness import Agent  # noqa: E402
from kernel_test import KernelCase  # noqa: E402
from reception_test import AGENT as KERNEL_AGENT  # noqa: E402
from sim_server import SimServer  # noqa: E402
from test_user import PASSWORD, TestUser  # noqa: E402

AGENT = b"E2EAGENT"
SYSTEM = "SYS1"
TABLE = sim_server.TABLE


def exstrtq2(anonymous):
    values = {
        "system_name": SYSTEM, "major": 12, "release_id": "12.2", "rep_type": "DB",
        "anonymous_job": "Y" if anonymous else "N", "anonymous_ft": "N", "log_to_db": "N",
        "enc_comp": "N", "ft_use_md5": "N", "keep_alive": 3600, "report": 30, "blksize": 1024,
        "cmd_timeout": 60, "check_interval": 10, "ft_rst_life": 1, "rb_rt_time": 1,
        "ft_stat_timer": 1, "ft_rst_timer": 1, "ft_con_timeout": 1, "ft_report_time": 1,
        # The timer's job table check stays out of the tests' way.
        "job_check": 3600,
    }
    return TABLE.build("EXSTRTQ2", values, version=2)


def encipher(key_id, plain):
    """The password as the server sends it: ten digits of the cipher's length,
    then AES-256-ECB under the key id's 32-digit text (openssl as the oracle),
    the text NUL-padded to whole blocks."""
    data = plain.encode()
    data += b"\0" * (16 - len(data) % 16)
    key = (b"%032d" % key_id).hex()
    cipher = subprocess.run(["openssl", "enc", "-aes-256-ecb", "-nopad", "-K", key],
                            input=data, stdout=subprocess.PIPE, check=True).stdout
    return b"%010d" % len(cipher) + cipher


exaktj = sim_server.exaktj


def computer_name():
    return socket.gethostname().split(".")[0]


class JobAgent:
    """A jxagent logged on to a simulated server; its job root in its
    directory (unless the settings name one), or with `own_root` False the
    default one of its `name`."""

    def __init__(self, test, anonymous, settings=None, pam_service=None, name=AGENT,
                 own_root=True, env=None):
        self.server = SimServer()
        test.addCleanup(self.server.close)
        agent = Agent(settings)
        test.addCleanup(agent.close)
        os.chmod(agent.dir, 0o755)
        agent.settings["GLOBAL"]["name"] = name.decode()
        if own_root and "job_root" not in agent.settings["GLOBAL"]:
            agent.settings["GLOBAL"]["job_root"] = os.path.join(agent.dir, "jobs")
        agent.settings["GLOBAL"]["logon"] = "0" if anonymous else "1"
        if pam_service:
            agent.settings["GLOBAL"]["pam_service"] = pam_service
        self.name = name
        self.agent = agent
        self.cp = sim_server.start_logged_on(agent, self.server, exstrtq2(anonymous), name,
                                             SYSTEM, env=env)

    def next_message(self, *names):
        while True:
            message = self.cp.read_message()
            assert message is not None, "no %s came" % (names,)
            if message["name"] in names:
                return message

    def send(self, message):
        self.cp.send_sealed(sim_server.user_data(message, b"JPAKTJ_R", 0,
                                                 callback=(b"*SERVER", b"JOBCLNT", 4711)))


def make_user(test, service_text=None):
    """The test's own account (tests/peers/test_user.py) without a home
    directory of its own: jobs see HOME=/nonexistent."""
    user = TestUser(service_text=service_text, home="/nonexistent")
    test.addCleanup(user.remove)
    return user


def field(raw, offset, size):
    return raw[offset:offset + size]


def le32(raw, offset):
    return struct.unpack_from("<i", raw, offset)[0]


@unittest.skipUnless(os.geteuid() == 0, "user jobs need root")
class UserJobs(unittest.TestCase):
    def setUp(self):
        self.user = make_user(self)
        self.start_agent()

    def start_agent(self, settings=None, env=None):
        # A WinBatch program in a directory that does not exist.
        settings = dict({"GLOBAL": {"ECPEXE": "/nonexistent-dir/wbt", "WBT": "wbt"}},
                        **(settings or {}))
        self.server = JobAgent(self, anonymous=False, settings=settings,
                               pam_service=self.user.service, env=env)
        self.work = os.path.join(self.server.agent.dir, "work")
        os.mkdir(self.work, 0o700)
        os.chown(self.work, self.user.uid, -1)

    def login(self):
        return "*OWN\\" + self.user.name

    def path(self, name):
        return os.path.join(self.work, name)

    def test_batch_file_job_runs_as_the_user_and_its_end_comes_back(self):
        s = self.server
        jcl = (b"id -un\nreadlink /proc/$$/fd/0\nexit 3\n")
        s.send(exaktj(11, self.path("job11"), self.path("job11.txt"), self.login(), jcl=jcl,
                      password=encipher(11, PASSWORD)))
        answer = s.next_message("EXAKTJQU", "QUITT")
        raw = answer["raw"]
        self.assertEqual(answer["name"], "EXAKTJQU", answer)
        self.assertEqual(raw[8:16], b"01" + struct.pack("<Hi", 7, 99))
        pid = field(raw, 16, 10)
        self.assertRegex(pid, rb"^[0-9]+ *$")
        self.assertEqual(le32(raw, 48), 260)  # restart_dist
        self.assertEqual(raw[260:264], b"%%RI")
        self.assertEqual(le32(raw, 44), len(raw) - 260)
        self.assertEqual(field(raw, 60, 200),
                         ("%s\\%s" % (computer_name(), self.user.name)).encode().ljust(200))
        self.assertEqual(field(raw, 52, 8), b" " * 8)
        end = s.next_message("EXSTAJ")
        raw = end["raw"]
        self.assertEqual(end["module"], b"JPEXEC_R")
        self.assertEqual(raw[8:10], b"04")
        self.assertEqual(le32(raw, 16), 11)
        self.assertEqual(field(raw, 20, 10), pid)
        self.assertEqual(raw[30:31], b"E")
        self.assertEqual(le32(raw, 32), 3)  # retcode
        self.assertEqual(le32(raw, 36), le32(raw, 40) + le32(raw, 44))  # cputime
        self.assertEqual(le32(raw, 52), 1)  # cnt
        self.assertEqual(le32(raw, 508), 512)  # outfile_dist
        self.assertEqual(len(raw), 512)
        # The job's files are the user's; its standard input is /dev/null.
        with open(self.path("job11.txt")) as f:
            self.assertEqual(f.read().split(), [self.user.name, "/dev/null"])
        for name in ("job11.txt", "job11.BAT"):
            self.assertEqual(os.stat(self.path(name)).st_uid, self.user.uid, name)

    def test_a_user_job_sees_its_own_environment(self):
        # An agent with a report variable and secrets of its own, tracing jobs.
        trace_dir = tempfile.mkdtemp(prefix="jxtrace-")
        self.addCleanup(shutil.rmtree, trace_dir, True)
        trace = os.path.join(trace_dir, "trace.txt")
        secrets = {"JX_JobReport": "/inherited", "E2E_PASSWORD": "pw-value-1",
                   "E2E_SECRET_KEY": "secret-value-2", "E2E_TOKEN": "token-value-3"}
        with unittest.mock.patch.dict(os.environ, secrets):
            self.start_agent({"TRACE": {"CaptureDump": "n", "file": trace, "jcl": "3"}})
        s = self.server
        report = self.path("job13.txt")
        # The environment as the job's shell got it, in its order.
        s.send(exaktj(13, self.path("job13"), report, self.login(),
                      jcl=b"tr '\\0' '\\n' < /proc/$$/environ\nexit 0\n",
                      rest=b"L |1|", password=encipher(13, PASSWORD)))
        self.assertEqual(s.next_message("EXAKTJQU", "QUITT")["name"], "EXAKTJQU")
        self.assertEqual(s.next_message("EXSTAJ")["raw"][30:31], b"E")
        with open(report) as f:
            lines = f.read().splitlines()
        names = [line.split("=", 1)[0] for line in lines]
        self.assertEqual(names.count("JX_JobReport"), 1)
        env = dict(line.split("=", 1) for line in lines if "=" in line)
        self.assertEqual(env["JX_JobReport"], report)
        for key, want in (("HOME", "/nonexistent"), ("USER", self.user.name),
                          ("LOGNAME", self.user.name), ("USERNAME", self.user.name),
                          ("USERDOMAIN", computer_name())):
            self.assertEqual(env.get(key), want, key)
        # Last of the agent's block (the job's keeper adds its job root behind it).
        self.assertEqual([n for n in names if n != "JX7_JOB_ROOT"][-1], "JX_JobReport")
        for key, value in secrets.items():
            if key != "JX_JobReport":
                self.assertEqual(env[key], value, key)
        # The agent's own environment is the one it started with.
        with open("/proc/%d/environ" % s.agent.process.pid, "rb") as f:
            self.assertIn(b"JX_JobReport=/inherited\0", f.read())
        # The trace shows the job's environment, its secrets masked.
        with open(trace, errors="replace") as f:
            text = f.read()
        self.assertIn("E2E_TOKEN=********", text)
        for value in ("pw-value-1", "secret-value-2", "token-value-3"):
            self.assertNotIn(value, text)

    def test_a_user_jobs_resources_are_written_as_the_user_and_told_in_its_report(self):
        s = self.server
        cache = os.path.join(s.agent.dir, "cache")
        task = os.path.join(cache, "tasks", "15")
        client = os.path.join(cache, "client")
        out = self.path("out15")
        jcl = ("cat a.txt %s/c.bin > %s\nstat -c %%U a.txt .\nexit 0\n" % (client, out)).encode()
        resources = [sim_server.bintab(b"OBJ15", b"A.TXT", b"a.txt", b"T"),
                     sim_server.bintab(b"OBJ15", b"C.BIN", b"c.bin", b"C")]
        s.send(sim_server.exaktj_with_resources(
            15, self.path("job15"), self.path("job15.txt"), resources, task + "/", client + "/",
            login=self.login(), password=encipher(15, PASSWORD), jcl=jcl,
            rest=b"1 |%s|" % task.encode()))
        ids = sim_server.bin_gets(s.cp, 2)
        sim_server.bin_data(s.cp, ids[b"A.TXT"], b"task ")
        sim_server.bin_data(s.cp, ids[b"C.BIN"], b"client")
        self.assertEqual(s.next_message("EXAKTJQU", "QUITT")["name"], "EXAKTJQU")
        self.assertEqual(s.next_message("EXSTAJ")["raw"][30:31], b"E")
        with open(out) as f:
            self.assertEqual(f.read(), "task client")
        # The resources' messages open the report, then comes the job's
        # output: the task-cache file and its directory were the user's.
        with open(self.path("job15.txt")) as f:
            lines = f.read().splitlines()
        numbers = [re.search(r" - U0(\d{7}) ", line) for line in lines[:4]]
        self.assertEqual([m and m.group(1) for m in numbers],
                         ["2001095", "2001094", "2001096", "2001097"], lines)
        self.assertIn(os.path.join(task, "a.txt"), lines[3])
        self.assertIn(os.path.join(client, "c.bin"), lines[2])
        self.assertEqual(lines[4:], [self.user.name, self.user.name])
        # Told in the report, not in the agent's log.
        self.assertFalse(s.agent.logged("U02001097"))
        self.assertFalse(os.path.exists(task))

    def test_a_job_that_asks_for_the_desktop_runs(self):
        s = self.server
        s.send(exaktj(14, self.path("job14"), self.path("job14.txt"), self.login(),
                      jcl=b"exit 2\n", rest=b"H |1|", password=encipher(14, PASSWORD)))
        self.assertEqual(s.next_message("EXAKTJQU", "QUITT")["name"], "EXAKTJQU")
        raw = s.next_message("EXSTAJ")["raw"]
        self.assertEqual((le32(raw, 16), raw[30:31], le32(raw, 32)), (14, b"E", 2))

    def test_command_line_job(self):
        s = self.server
        s.send(exaktj(12, self.path("job12"), self.path("job12.txt"), self.login(),
                      rest=b"2 |1|5 #echo hi; exit 0#", password=encipher(12, PASSWORD)))
        self.assertEqual(s.next_message("EXAKTJQU", "QUITT")["name"], "EXAKTJQU")
        raw = s.next_message("EXSTAJ")["raw"]
        self.assertEqual(raw[30:31], b"E")
        self.assertEqual(le32(raw, 32), 0)
        with open(self.path("job12.txt")) as f:
            self.assertEqual(f.read(), "hi\n")

    def refusal(self, number, login, **values):
        s = self.server
        s.send(exaktj(number, values.pop("jobfile", self.path("job%d" % number)),
                      self.path("job%d.txt" % number), login, jcl=b"exit 0\n", **values))
        answer = s.next_message("EXAKTJQU", "QUITT")
        self.assertEqual(answer["name"], "QUITT", answer)
        self.assertEqual(answer["quitt"], b"NK")
        return answer["msgnr"], answer["msg_insert"]

    def test_refusals(self):
        user = self.user.name
        pw = lambda n: encipher(n, PASSWORD)  # noqa: E731
        host = computer_name()
        locked = os.path.join(self.server.agent.dir, "locked")
        os.mkdir(locked, 0o755)
        cases = [
            (21, dict(login=self.login(), password=encipher(21, "wrong")),
             2001007, "%s\\%s|" % (host, user)),
            (22, dict(login=self.login(), password=pw(22), rest=b"1 |/nonexistent/dir|"),
             2001011, "/nonexistent/dir|"),
            # No user, and no leave to run without one: said so, never with
            # the text of "no error".
            (23, dict(login="", password=pw(23)), 2000096, ""),
            (24, dict(login=self.login(), password=pw(24),
                      jobfile=os.path.join(locked, "job24")), 2000065, locked + "/job24.BAT|5|"),
            (25, dict(login=self.login(), password=pw(25), rest=b"2 |2|"),
             2001010, self.path("job25") + ".wbt|"),
        ]
        for number, values, want, insert in cases:
            got, text = self.refusal(number, **values)
            self.assertEqual(got, want, (number, text))
            self.assertTrue(text.startswith(insert.encode()), (number, text, insert))
        self.assertFalse(os.path.exists(os.path.join(locked, "job24.BAT")))

    def test_a_report_from_the_jobs_user_is_taken(self):
        s = self.server
        gate = self.path("gate95")
        os.mkfifo(gate)
        os.chown(gate, self.user.uid, -1)
        self.addCleanup(release, gate)
        s.send(exaktj(95, self.path("job95"), self.path("job95.txt"), self.login(),
                      jcl=("read x < %s\nexit 0\n" % gate).encode(),
                      password=encipher(95, PASSWORD)))
        self.assertEqual(s.next_message("EXAKTJQU", "QUITT")["name"], "EXAKTJQU")
        send_as(self, self.user.uid, s.agent.port, exmldj2(95, b"E", retcode=6))
        s.agent.wait_log("U02001013 95|E|6|")
        raw = s.next_message("EXSTAJ")["raw"]
        self.assertEqual((le32(raw, 16), raw[30:31], le32(raw, 32)), (95, b"R", 6))
        with open(gate, "w") as f:
            f.write("go\n")
        raw = s.next_message("EXSTAJ")["raw"]
        # The messenger's code stays the job's.
        self.assertEqual((le32(raw, 16), raw[30:31], le32(raw, 32)), (95, b"E", 6))

    def test_a_jobs_record_is_read_by_its_user_and_no_other(self):
        """A job's record (its pids, exit code, CPU times) is root's and the
        job's own: the real messenger, run by a job of the user, reads its
        job's counters and its report is taken, and the end comes back;
        another user neither lists the job root nor reads the record, not
        even one whose primary group is the job user's."""
        s = self.server
        messenger = self.path("jxjobmsg")
        shutil.copy(os.path.join(os.environ.get("JX_BINARY_DIR", os.path.join(_ROOT, "build",
                                                                              "check")),
                                 "jobmsg", "jxjobmsg"), messenger)
        os.chmod(messenger, 0o755)
        ready, gate = self.path("ready96"), self.path("gate96")
        for fifo in (ready, gate):
            os.mkfifo(fifo)
            os.chown(fifo, self.user.uid, -1)
            self.addCleanup(release, fifo)
        jcl = ("%s IPA=127.0.0.1 PNR=%d JNR=96 MNR=7 TYP=S DBG=1 || exit 9\n"
               "echo sent > %s\nread x < %s\nexit 5\n" % (messenger, s.agent.port, ready, gate))
        s.send(exaktj(96, self.path("job96"), self.path("job96.txt"), self.login(),
                      jcl=jcl.encode(), password=encipher(96, PASSWORD)))
        self.assertEqual(s.next_message("EXAKTJQU", "QUITT")["name"], "EXAKTJQU")
        self.assertEqual(read_line_of(ready), "sent")
        raw = s.next_message("EXSTAJ")["raw"]
        self.assertEqual((le32(raw, 16), raw[30:31]), (96, b"R"))

        root = s.agent.settings["GLOBAL"]["job_root"]
        record = os.path.join(root, "Global%5CJX7_JobObject_96")
        self.assertIn(os.path.basename(record), os.listdir(root))

        def may(ids, code, path):
            """Whether a process of the user and group `ids` does `code` to `path`."""
            return subprocess.run(["/usr/bin/python3", "-c", code, path], user=ids[0],
                                  group=ids[1], extra_groups=[], cwd="/",
                                  stderr=subprocess.DEVNULL).returncode == 0
        listing = "import os, sys; os.listdir(sys.argv[1])"
        reading = "import sys; open(sys.argv[1], 'rb')"
        status = os.path.join(record, "status")
        # A second account whose primary group is the job user's (as on hosts
        # without a group per user): he reads nothing of the job.
        mate = TestUser(suffix="g")
        self.addCleanup(mate.remove)
        mate.set_primary_group(self.user.gid)
        jobs_user, stranger = (self.user.uid, self.user.gid), (65534, 65534)
        groupmate = (mate.uid, mate.gid)
        self.assertEqual([may(ids, code, path) for ids in (jobs_user, stranger, groupmate)
                          for code, path in ((listing, root), (reading, status))],
                         [False, True, False, False, False, False])
        cgroup = os.path.join(record, "cgroup")
        if os.path.exists(cgroup):
            self.assertEqual([may(ids, reading, cgroup) for ids in (jobs_user, groupmate)],
                             [True, False])

        with open(gate, "w") as f:
            f.write("go\n")
        raw = s.next_message("EXSTAJ")["raw"]
        self.assertEqual((le32(raw, 16), raw[30:31], le32(raw, 32)), (96, b"E", 5))
        # The messenger opened its job and read its counters (as its user).
        with open(self.path("job96.txt"), "rb") as f:
            report = f.read()
        self.assertIn(b"Process is in group.", report)
        self.assertNotIn(b"General error", report)

    def test_where_the_job_root_takes_no_entries_the_record_is_roots_and_the_job_reports(self):
        """A job root on a file system that takes no access-control entries
        (ramfs, or bindfs without extended attributes): the job's record
        stays root's alone, its own user reads it no more than anyone, and
        the job runs and reports as anywhere (the messenger's report counts;
        its status block says why it has no counters)."""
        under, mnt = self.path("under"), self.path("ram")
        os.mkdir(under)
        os.mkdir(mnt)
        mount = bind_mount.NoUserAttributes(under, mnt)
        self.addCleanup(mount.close)
        self.server.agent.stop()
        self.start_agent({"GLOBAL": {"job_root": os.path.join(mnt, "jobs")}})
        s = self.server
        messenger = self.path("jxjobmsg")
        shutil.copy(os.path.join(os.environ.get("JX_BINARY_DIR", os.path.join(_ROOT, "build",
                                                                              "check")),
                                 "jobmsg", "jxjobmsg"), messenger)
        os.chmod(messenger, 0o755)
        ready, gate = self.path("ready97"), self.path("gate97")
        for fifo in (ready, gate):
            os.mkfifo(fifo)
            os.chown(fifo, self.user.uid, -1)
            self.addCleanup(release, fifo)
        record = os.path.join(mnt, "jobs", "Global%5CJX7_JobObject_97")
        jcl = ("%s IPA=127.0.0.1 PNR=%d JNR=97 MNR=7 TYP=S || exit 9\n"
               "cat %s/status > /dev/null 2>&1 && exit 8\n"
               "echo sent > %s\nread x < %s\nexit 5\n"
               % (messenger, s.agent.port, record, ready, gate))
        s.send(exaktj(97, self.path("job97"), self.path("job97.txt"), self.login(),
                      jcl=jcl.encode(), password=encipher(97, PASSWORD)))
        self.assertEqual(s.next_message("EXAKTJQU", "QUITT")["name"], "EXAKTJQU")
        self.assertEqual(read_line_of(ready), "sent")
        raw = s.next_message("EXSTAJ")["raw"]
        self.assertEqual((le32(raw, 16), raw[30:31]), (97, b"R"))
        for path, mode in ((record, 0o700), (os.path.join(record, "status"), 0o600)):
            st = os.stat(path)
            self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, mode), path)
        self.assertFalse(self.user.can_read(os.path.join(record, "status")))
        with open(gate, "w") as f:
            f.write("go\n")
        raw = s.next_message("EXSTAJ")["raw"]
        self.assertEqual((le32(raw, 16), raw[30:31], le32(raw, 32)), (97, b"E", 5))
        with open(self.path("job97.txt"), "rb") as f:
            report = f.read()
        self.assertIn(b"General error at loading process", report)
        self.assertIn(b"terminated normally", report)
        # Its modes hold there: the start named nothing.
        self.assertNotIn("U02001335 ", self.server.agent.log.read())

    def test_a_job_root_whose_file_system_ignores_modes_is_named_and_the_job_runs(self):
        """A job root on a file system that shows and grants modes of its own
        (bindfs --perms=a+rX: everyone reads every file): what the keeper
        leaves root's alone is open to every user. The start says so once,
        a warning (under systemd in the journal), naming the root and what
        gave it away (2001335); the job runs and its end counts as
        anywhere; and what the start says is so: the test user, no account
        of the job's, reads the job's record. (Beside it, the test above:
        a root whose file system keeps the modes is named nowhere.)"""
        top = tempfile.mkdtemp(prefix="jxopenroot-")
        self.addCleanup(shutil.rmtree, top, True)
        os.chmod(top, 0o755)
        under, mnt = os.path.join(top, "under"), os.path.join(top, "open")
        os.mkdir(under, 0o755)
        os.mkdir(mnt, 0o755)
        mount = bind_mount.BindMount(under, mnt, ("--perms=a+rX",), rename_flags_refused=False)
        self.addCleanup(mount.close)
        root = os.path.join(mnt, "jobs")
        self.server.agent.stop()
        self.start_agent({"GLOBAL": {"job_root": root}}, env={"INVOCATION_ID": "e2e"})
        s = self.server
        s.agent.wait_log("U02001335 %s|uid 65534 reads a file made with mode 0600 there|" % root)
        ready, gate = self.path("ready98"), self.path("gate98")
        for fifo in (ready, gate):
            os.mkfifo(fifo)
            os.chown(fifo, self.user.uid, -1)
            self.addCleanup(release, fifo)
        s.send(exaktj(98, self.path("job98"), self.path("job98.txt"), self.login(),
                      jcl=("echo started > %s\nread x < %s\nexit 6\n" % (ready, gate)).encode(),
                      password=encipher(98, PASSWORD)))
        self.assertEqual(s.next_message("EXAKTJQU", "QUITT")["name"], "EXAKTJQU")
        self.assertEqual(read_line_of(ready), "started")
        status = os.path.join(root, "Global%5CJX7_JobObject_98", "status")
        self.assertTrue(self.user.can_read(status))
        with open(gate, "w") as f:
            f.write("go\n")
        raw = s.next_message("EXSTAJ")["raw"]
        while raw[30:31] != b"E":
            raw = s.next_message("EXSTAJ")["raw"]
        self.assertEqual((le32(raw, 16), le32(raw, 32)), (98, 6))
        s.agent.stop()
        lines = s.agent.output("stderr.txt").decode().splitlines()
        self.assertEqual([line for line in lines if "U02001335" in line],
                         ["<4>jxagent: warning: U02001335 %s|uid 65534 reads a file made with "
                          "mode 0600 there" % root])
        self.assertEqual(s.agent.log.read().count("U02001335 "), 1)

    def test_user_listed_no_start_is_refused(self):
        self.server.agent.stop()
        self.start_agent({"USERID": {"%s/*OWN" % self.user.name: "NO_START"}})
        got, text = self.refusal(31, self.login(), password=encipher(31, PASSWORD))
        self.assertEqual((got, text), (2001042, ("%s|*OWN|" % self.user.name).encode()))

    def test_a_link_at_the_job_files_path_is_not_followed(self):
        target = os.path.join(self.server.agent.dir, "target")
        with open(target, "w") as f:
            f.write("keep")
        os.symlink(target, self.path("job41.BAT"))
        got, _ = self.refusal(41, self.login(), password=encipher(41, PASSWORD))
        self.assertEqual(got, 2000065)
        os.symlink(target, self.path("job42.txt"))
        s = self.server
        s.send(exaktj(42, self.path("job42"), self.path("job42.txt"), self.login(),
                      jcl=b"echo x\nexit 4\n", password=encipher(42, PASSWORD)))
        self.assertEqual(s.next_message("EXAKTJQU", "QUITT")["name"], "EXAKTJQU")
        self.assertEqual(le32(s.next_message("EXSTAJ")["raw"], 32), 4)
        s.agent.wait_log("U02001012 " + self.path("job42.txt"))
        with open(target) as f:
            self.assertEqual(f.read(), "keep")


@unittest.skipUnless(os.geteuid() == 0, "user jobs need root")
class PamSessions(unittest.TestCase):
    """A user job holds a PAM session of its account for its life: limits and
    variables of the session's modules reach it, the session is closed after
    it, and an account the account rules refuse runs nothing."""

    def test_a_job_runs_in_its_accounts_session_and_an_expired_account_is_refused(self):
        conf = tempfile.mkdtemp(prefix="jxpam-")
        self.addCleanup(shutil.rmtree, conf, True)
        os.chmod(conf, 0o755)
        limits, env = os.path.join(conf, "limits.conf"), os.path.join(conf, "env.conf")
        sessions, recorder = os.path.join(conf, "sessions"), os.path.join(conf, "record.sh")
        with open(recorder, "w") as f:
            f.write('echo "$PAM_TYPE $PAM_USER" >> %s\n' % sessions)
        with open(env, "w") as f:
            f.write("JX_PAM_VALUE DEFAULT=from-pam-env\n")
        user = make_user(self, service_text=(
            "auth required pam_unix.so nodelay\n"
            "account required pam_unix.so\n"
            "session required pam_limits.so conf=%s\n"
            "session required pam_env.so conffile=%s readenv=0 user_readenv=0\n"
            "session required pam_exec.so quiet /bin/sh %s\n" % (limits, env, recorder)))
        with open(limits, "w") as f:
            f.write("%s - nofile 321\n" % user.name)
        s = JobAgent(self, anonymous=False, pam_service=user.service)
        work = os.path.join(s.agent.dir, "work")
        os.mkdir(work, 0o700)
        os.chown(work, user.uid, -1)
        login = "*OWN\\" + user.name
        out = os.path.join(work, "job61.txt")
        s.send(exaktj(61, os.path.join(work, "job61"), out, login,
                      jcl=b'ulimit -n\necho "$JX_PAM_VALUE"\nid -un\nexit 0\n',
                      password=encipher(61, PASSWORD)))
        self.assertEqual(s.next_message("EXAKTJQU", "QUITT")["name"], "EXAKTJQU")
        raw = s.next_message("EXSTAJ")["raw"]
        self.assertEqual((le32(raw, 16), raw[30:31], le32(raw, 32)), (61, b"E", 0))
        with open(out) as f:
            self.assertEqual(f.read().split(), ["321", "from-pam-env", user.name])
        # Opened before the job, closed after it (before its end was told).
        with open(sessions) as f:
            self.assertEqual(f.read().splitlines(),
                             ["open_session " + user.name, "close_session " + user.name])

        # An expired account: refused as a failed logon, PAM's words in the log.
        subprocess.run(["chage", "-E", "0", user.name], check=True)
        s.send(exaktj(62, os.path.join(work, "job62"), os.path.join(work, "job62.txt"), login,
                      jcl=b"exit 0\n", password=encipher(62, PASSWORD)))
        answer = s.next_message("EXAKTJQU", "QUITT")
        self.assertEqual((answer["name"], answer["quitt"], answer["msgnr"]),
                         ("QUITT", b"NK", 2001007), answer)
        self.assertTrue(answer["msg_insert"].endswith(("\\%s|" % user.name).encode()), answer)
        s.agent.wait_log("U02001040 pam_acct_mgmt|13|")
        self.assertFalse(os.path.exists(os.path.join(work, "job62.txt")))
        with open(sessions) as f:
            self.assertEqual(len(f.read().splitlines()), 2)


@unittest.skipUnless(os.geteuid() == 0, "user jobs need root")
class SlowLogon(unittest.TestCase):
    """User jobs whose PAM logon waits at a FIFO until the test releases it."""

    def setUp(self):
        gate_dir = tempfile.mkdtemp(prefix="jxjobs-")
        self.addCleanup(shutil.rmtree, gate_dir, True)
        os.chmod(gate_dir, 0o755)
        self.gate = os.path.join(gate_dir, "gate")
        os.mkfifo(self.gate)
        # The logon says that it waits when a FIFO "waiting" is there.
        self.waiting = os.path.join(gate_dir, "waiting")
        script = os.path.join(gate_dir, "wait.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\n[ -p %s ] && echo waiting > %s\nread line < %s\nexit 0\n" %
                    (self.waiting, self.waiting, self.gate))
        os.chmod(script, 0o755)
        self.user = make_user(self, "auth requisite pam_exec.so quiet %s\n"
                                   "auth required pam_unix.so nodelay\n"
                                   "account required pam_unix.so\n" % script)
        self.s = JobAgent(self, anonymous=False, pam_service=self.user.service)
        self.work = os.path.join(self.s.agent.dir, "work")
        os.mkdir(self.work, 0o700)
        os.chown(self.work, self.user.uid, -1)

    def start_job(self, number, jcl):
        self.s.send(exaktj(number, os.path.join(self.work, "job%d" % number),
                           os.path.join(self.work, "job%d.txt" % number),
                           "*OWN\\" + self.user.name, jcl=jcl,
                           password=encipher(number, PASSWORD)))
        self.s.agent.wait_log("U02000005 JOB%d|%d|" % (number, number))

    def test_a_logon_that_waits_does_not_stall_the_loop(self):
        s, fifo = self.s, self.gate
        self.start_job(51, b"exit 5\n")
        # The logon waits at the FIFO; the loop answers the server meanwhile.
        s.cp.send_request("EXQUERY", {"ping1": 77}, sender=b"JXEXVAR")
        self.assertEqual(s.next_message("EXINFO", "EXAKTJQU")["name"], "EXINFO")
        releaser = threading.Thread(target=lambda: open(fifo, "w").write("go\n"))
        releaser.start()
        self.assertEqual(s.next_message("EXAKTJQU", "QUITT")["name"], "EXAKTJQU")
        releaser.join()
        self.assertEqual(le32(s.next_message("EXSTAJ")["raw"], 32), 5)

    def test_job_can_while_the_job_starts_keeps_it_from_running(self):
        s = self.s
        marker = os.path.join(self.work, "ran52")
        os.mkfifo(self.waiting)
        self.start_job(52, ("touch %s\nexit 0\n" % marker).encode())
        self.assertEqual(read_line_of(self.waiting), "waiting")
        s.send(TABLE.build("JOB_CAN", {"ah_idnr": 52}, client=7, user=99))
        answer = s.next_message("QUITT")
        self.assertEqual((answer["quitt"], answer["msgnr"]), (b"OK", 2001023))
        # A second cancel finds it no longer running.
        s.send(TABLE.build("JOB_CAN", {"ah_idnr": 52}, client=7, user=99))
        answer = s.next_message("QUITT")
        self.assertEqual((answer["quitt"], answer["msgnr"]), (b"NK", 2001022))
        releaser = threading.Thread(target=lambda: open(self.gate, "w").write("go\n"))
        releaser.start()
        raw = s.next_message("EXSTAJ", "EXAKTJQU")["raw"]
        releaser.join()
        self.assertEqual((raw[:8], le32(raw, 16), raw[30:31]), (b"EXSTAJ  ", 52, b"V"))
        self.assertFalse(os.path.exists(marker))
        # It stays in the job table until JOB_DEL.
        s.send(TABLE.build("EXCHKJ", None, client=7, user=99))
        self.assertEqual(s.next_message("EXSTAJ")["raw"][30:31], b"V")


class AnonymousJobs(unittest.TestCase):
    def test_anonymous_job_runs_as_the_agent(self):
        s = JobAgent(self, anonymous=True)
        report = os.path.join(s.agent.dir, "job61.txt")
        s.send(exaktj(61, os.path.join(s.agent.dir, "job61"), report,
                      jcl=b"id -u\necho $JX_JobReport\n", rest=b"L |1|"))
        answer = s.next_message("EXAKTJQU", "QUITT")
        self.assertEqual(answer["name"], "EXAKTJQU", answer)
        me = pwd.getpwuid(os.geteuid()).pw_name
        self.assertEqual(field(answer["raw"], 60, 200),
                         ("%s\\%s" % (computer_name(), me)).encode().ljust(200))
        raw = s.next_message("EXSTAJ")["raw"]
        self.assertEqual((raw[30:31], le32(raw, 32)), (b"E", 0))
        with open(report) as f:
            self.assertEqual(f.read().split(), [str(os.geteuid()), report])
        self.assertEqual(stat.S_IMODE(os.stat(report).st_mode) & 0o077, 0)

    def test_a_job_in_a_job_object_with_a_child_that_outlives_its_main_process(self):
        s = JobAgent(self, anonymous=True)
        fifo = os.path.join(s.agent.dir, "gate")
        os.mkfifo(fifo)
        report = os.path.join(s.agent.dir, "job63.txt")
        jcl = ("(read x < %s; echo late) &\necho main\nexit 0\n" % fifo).encode()
        s.send(exaktj(63, os.path.join(s.agent.dir, "job63"), report, jcl=jcl, rest=b"r |1|"))
        answer = s.next_message("EXAKTJQU", "QUITT")
        self.assertEqual(answer["name"], "EXAKTJQU", answer)
        # The job's main process ends first; its child goes on until released.
        try:
            pidfd = os.pidfd_open(int(answer["processid"]))
            select.select([pidfd], [], [], sim_server.DEFAULT_TIMEOUT)
            os.close(pidfd)
        except ProcessLookupError:
            pass
        with open(fifo, "w") as f:
            f.write("go\n")
        raw = s.next_message("EXSTAJ")["raw"]
        self.assertEqual((raw[30:31], le32(raw, 32)), (b"E", 0))
        with open(report) as f:
            self.assertEqual(f.read().split(), ["main", "late"])

    def test_winbatch_job_without_a_program_is_refused(self):
        s = JobAgent(self, anonymous=True)
        job = os.path.join(s.agent.dir, "job62")
        s.send(exaktj(62, job, job + ".txt", jcl=b"x", rest=b"2 |2|"))
        answer = s.next_message("EXAKTJQU", "QUITT")
        self.assertEqual((answer["name"], answer["msgnr"]), ("QUITT", 2001048))
        self.assertFalse(os.path.exists(job + "."))


def read_line_of(path):
    """The first line a writer puts into the FIFO at `path` (a thread waits
    for it, so that a test whose writer never comes fails instead of
    hanging)."""
    got = []

    def read():
        with open(path) as f:
            got.append(f.readline())

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    reader.join(sim_server.DEFAULT_TIMEOUT)
    assert got, "nothing came through " + path
    return got[0].strip()


def ended(pid, timeout=sim_server.DEFAULT_TIMEOUT):
    """True once the process `pid` has ended (at once when it is gone)."""
    try:
        pidfd = os.pidfd_open(pid)
    except ProcessLookupError:
        return True
    try:
        return bool(select.select([pidfd], [], [], timeout)[0])
    finally:
        os.close(pidfd)


def exmldj2(number, status, retcode=0, info=b"", file_name=b"", flag=b"\0", variable=None):
    """The job messenger's report, written at the offsets of its layout: 604
    bytes, and with a variable (name, value, type) 1829."""
    raw = bytearray(604)
    raw[0:16] = b"EXMLDJ2 01" + struct.pack("<Hi", 7, 99)
    struct.pack_into("<ii", raw, 16, number, retcode)
    raw[32:64] = info.ljust(32)
    struct.pack_into("<h", raw, 76, 12)
    raw[82:84] = status + flag
    raw[84:84 + len(file_name)] = file_name
    if variable:
        name, value, kind = variable
        struct.pack_into("<ii", raw, 596, 604, 1225)
        raw += name.ljust(200, b"\0") + value.ljust(1024, b"\0") + kind
    return bytes(raw)


# Sends a frame from a process of another user: connects to the agent, reads
# its greeting, sends the frame and keeps the link until its input ends.
SEND_AS = """
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
head = b""
while len(head) < 8:
    head += s.recv(8 - len(head))
left = int(head) - 8
while left > 0:
    left -= len(s.recv(left))
s.sendall(bytes.fromhex(sys.argv[2]))
sys.stdin.read()
"""


def send_as(test, uid, port, message):
    """EXMLDJ2 from a process of the user `uid` over a link of its own."""
    frame = link_peer.frame(sim_server.user_data(message, b"JPAKTJ_R"))
    sender = subprocess.Popen(
        ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups",
         "/usr/bin/python3", "-c", SEND_AS, str(port), frame.hex()],
        stdin=subprocess.PIPE, cwd="/")
    test.addCleanup(sender.wait)
    test.addCleanup(sender.stdin.close)


def release(path):
    """Lets a job that reads the FIFO at `path` go on (nothing when none does)."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
    except OSError:
        return
    try:
        os.write(fd, b"go\n")
    except BrokenPipeError:
        pass  # the job ended between the open and the write
    finally:
        os.close(fd)


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"),
                     "an agent of another user needs root and setpriv")
class PrivateJobRoot(unittest.TestCase):
    """An agent that does not run as root keeps its jobs where no other user
    reaches them: a root that another user made first at the predictable
    place in /tmp ends its start with a line naming it, and the session's
    runtime directory, when there is one, serves instead."""

    def setUp(self):
        self.user = pwd.getpwnam("nobody")
        self.name = "JRP%06d" % (os.getpid() % 1000000)
        # Made first by another user (root), as an attacker would.
        self.squatted = "/tmp/jx7-jobs-%d-%s" % (self.user.pw_uid, self.name)
        os.mkdir(self.squatted, 0o777)
        os.chmod(self.squatted, 0o777)
        self.addCleanup(shutil.rmtree, self.squatted, True)

    def agent(self, env):
        """An agent of the user, without [GLOBAL] job_root, started with `env`."""
        agent = Agent({"GLOBAL": {"name": self.name, "logon": "0"}})
        self.addCleanup(agent.close)
        # The user may not reach the build tree (a clone in root's 0700
        # directory): he runs copies of the programs and plug-ins he owns.
        agent.copy_program()
        start = agent.start
        own = env

        def start_as_user(*args, env=None, **kwargs):
            for directory, _, names in os.walk(agent.dir):
                for name in [""] + names:
                    os.chown(os.path.join(directory, name), self.user.pw_uid, self.user.pw_gid)
            start(*args, env=dict(own, **(env or {})), **kwargs, prefix=(
                "setpriv", "--reuid=%d" % self.user.pw_uid, "--regid=%d" % self.user.pw_gid,
                "--clear-groups", "--"))
        agent.start = start_as_user
        return agent

    def test_a_squatted_root_ends_the_start_naming_it(self):
        agent = self.agent({"XDG_RUNTIME_DIR": ""})
        agent.start()
        self.assertEqual(agent.wait_exit(), 65)
        stderr = agent.output("stderr.txt").decode()
        self.assertIn("jxagent: The job root '%s' cannot be used: '%s' belongs to another user "
                      "(uid 0)" % (self.squatted, self.squatted), stderr)
        self.assertIn("U02001280 The job root '%s'" % self.squatted, agent.log.read())
        self.assertEqual(os.listdir(self.squatted), [])

    def test_the_runtime_directory_keeps_the_jobs_of_its_user(self):
        runtime = tempfile.mkdtemp(prefix="jxruntime-")
        self.addCleanup(shutil.rmtree, runtime, True)
        os.chown(runtime, self.user.pw_uid, self.user.pw_gid)
        agent = self.agent({"XDG_RUNTIME_DIR": runtime})
        server = SimServer()
        self.addCleanup(server.close)
        cp = sim_server.start_logged_on(agent, server, exstrtq2(True), self.name.encode(),
                                        SYSTEM)
        cp.send_sealed(sim_server.user_data(
            exaktj(31, os.path.join(agent.dir, "job31"), os.path.join(agent.dir, "job31.txt"),
                   jcl=b"id -u\nexit 4\n"),
            b"JPAKTJ_R", 0, callback=(b"*SERVER", b"JOBCLNT", 4711)))
        names = ("EXAKTJQU", "QUITT", "EXSTAJ")
        seen = {}
        while "EXSTAJ" not in seen:
            message = cp.read_message()
            self.assertIsNotNone(message, seen)
            if message["name"] in names:
                seen[message["name"]] = message
        self.assertIn("EXAKTJQU", seen)
        raw = seen["EXSTAJ"]["raw"]
        self.assertEqual((le32(raw, 16), raw[30:31], le32(raw, 32)), (31, b"E", 4))
        with open(os.path.join(agent.dir, "job31.txt")) as f:
            self.assertEqual(f.read().split(), [str(self.user.pw_uid)])
        root = os.path.join(runtime, "jx7", "jobs", self.name)
        for path in (os.path.join(runtime, "jx7"), os.path.join(runtime, "jx7", "jobs"), root):
            st = os.lstat(path)
            self.assertTrue(stat.S_ISDIR(st.st_mode), path)
            self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (self.user.pw_uid, 0o700),
                             path)
        self.assertEqual(os.listdir(self.squatted), [])


class AgentJobs(unittest.TestCase):
    """Jobs of the agent's own account: the helpers of the cases below."""

    def setUp(self):
        self.s = JobAgent(self, anonymous=True)
        self.dir = self.s.agent.dir

    def path(self, name):
        return os.path.join(self.dir, name)

    def fifo(self, name):
        path = self.path(name)
        os.mkfifo(path)
        self.addCleanup(release, path)
        return path

    def kill_later(self, pid):
        """A process of a failed test does not outlive it."""
        self.addCleanup(lambda: ended(pid, 0) or os.kill(pid, 9))

    def job(self, number, jcl, rest=b""):
        self.s.send(exaktj(number, self.path("job%d" % number), self.path("job%d.txt" % number),
                           jcl=jcl, rest=rest))
        answer = self.s.next_message("EXAKTJQU", "QUITT")
        self.assertEqual(answer["name"], "EXAKTJQU", answer)
        return int(answer["processid"])

    def exstaj(self):
        raw = self.s.next_message("EXSTAJ")["raw"]
        return le32(raw, 16), raw[30:31], le32(raw, 32), le32(raw, 52)

    def control(self, name, number=None):
        values = None if number is None else {"ah_idnr": number}
        self.s.send(TABLE.build(name, values, client=7, user=99))

    def cancel(self, number):
        self.control("JOB_CAN", number)
        answer = self.s.next_message("QUITT")
        return answer["quitt"], answer["msgnr"]



class JobControl(AgentJobs):
    """The server's job table check, JOB_CAN and JOB_DEL on jobs of the
    agent's own account."""

    def test_the_job_table_check_repeats_every_job_until_job_del(self):
        self.job(71, b"exit 0\n")
        self.assertEqual(self.exstaj(), (71, b"E", 0, 1))
        self.job(72, b"exit 1\n")
        self.assertEqual(self.exstaj(), (72, b"E", 1, 1))
        # Every end line names the return code, 0 too.
        for line in ("U02000009 JOB71|71|0|", "U02000009 JOB72|72|1|"):
            self.s.agent.wait_log(line)
        gate = self.fifo("gate73")
        self.job(73, ("read x < %s\nexit 0\n" % gate).encode())
        for count, name in enumerate(("EXCHKJ", "EXCHKJ_2"), 2):
            self.control(name)
            self.assertEqual([self.exstaj() for _ in range(3)],
                             [(71, b"E", 0, count), (72, b"E", 1, count), (73, b"R", 0, count - 1)])
            self.s.agent.wait_log("U02000015", count=count - 1)
        self.assertEqual(self.s.agent.log.read().count("U02000015"), 2)
        self.assertTrue(os.path.exists(self.path("job71.BAT")))
        self.control("JOB_DEL", 71)
        self.s.agent.wait_log("U02001026 JOB71|71|")
        self.control("JOB_DEL", 79)
        self.s.agent.wait_log("U02001006 79|")  # JOB_DEL 71 is done by now
        self.assertFalse(os.path.exists(self.path("job71.BAT")))
        self.control("EXCHKJ")
        self.assertEqual([self.exstaj() for _ in range(2)], [(72, b"E", 1, 4), (73, b"R", 0, 3)])
        with open(gate, "w") as f:
            f.write("go\n")
        self.assertEqual(self.exstaj(), (73, b"E", 0, 4))

    def test_job_can_kills_the_whole_job_in_a_job_object(self):
        pids = self.fifo("pids81")
        jcl = ("setsid sh -c 'echo $$ > %s; exec sleep 100' &\nexec sleep 100\n" % pids).encode()
        main = self.job(81, jcl, rest=b"r |1|")
        self.kill_later(main)
        detached = int(read_line_of(pids))
        self.kill_later(detached)
        self.assertEqual(self.cancel(81), (b"OK", 2001023))
        self.assertEqual(self.exstaj()[:3], (81, b"V", 102))
        self.assertTrue(ended(main))
        self.assertTrue(ended(detached), "a process of the job is left")
        # Cancelled already, and a job that no record has.
        self.assertEqual(self.cancel(81), (b"NK", 2001022))
        self.assertEqual(self.cancel(89), (b"NK", 2001021))

    def test_job_can_without_a_job_object_kills_the_main_process_only(self):
        pids = self.fifo("pids82")
        jcl = ("sh -c 'echo $$ > %s; exec sleep 100' &\nexec sleep 100\n" % pids).encode()
        main = self.job(82, jcl, rest=b"r |0|")
        self.kill_later(main)
        child = int(read_line_of(pids))
        self.kill_later(child)
        self.assertEqual(self.cancel(82), (b"OK", 2001023))
        self.assertEqual(self.exstaj()[:3], (82, b"V", 102))
        self.assertTrue(ended(main))
        self.assertFalse(ended(child, 0))

    def report(self, message):
        """EXMLDJ2 from a link of this (root) process, without a sender."""
        link = self.s.agent.connect()
        self.addCleanup(link.close)
        link.read_frame()
        link.send(link_peer.frame(sim_server.user_data(message, b"JPAKTJ_R")))

    def test_messenger_reports(self):
        gate = self.fifo("gate91")
        # The gate's release can come before the shell opens it: the job goes
        # with the test.
        self.kill_later(self.job(91, ("read x < %s\nexit 0\n" % gate).encode()))
        self.report(exmldj2(91, b"V", variable=(b"RESULT", b"first", b"S")))
        self.report(exmldj2(91, b"V", variable=(b"COUNT", b"42", b"N")))
        self.report(exmldj2(91, b"V", variable=(b"RESULT", b"second", b"T")))
        self.report(exmldj2(91, b"O", file_name=b"OUT91", flag=b"L"))
        self.report(exmldj2(91, b"O", file_name=b"Z"))
        self.report(exmldj2(91, b"E", retcode=4, info=b"NEWRP123the new text"))
        self.s.agent.wait_log("U02001013 91|E|4|")
        raw = self.s.next_message("EXSTAJ")["raw"]
        self.assertEqual((le32(raw, 16), raw[30:31], le32(raw, 32)), (91, b"R", 4))
        # The restart point stays; the text is the messenger's.
        self.assertEqual(raw[56:88], b" " * 8 + b"the new text".ljust(24))
        # The output files packed at 512 (flag, name, NUL), then the
        # variables (name, NUL, value, NUL, type); a variable reported again
        # keeps its place and type.
        self.assertEqual((le32(raw, 504), le32(raw, 508)), (2, 512))
        self.assertEqual(raw[512:522], b"\1OUT91\0" + b"\0Z\0")
        self.assertEqual((le32(raw, 496), le32(raw, 500)), (522, 2))
        self.assertEqual(raw[522:], b"RESULT\0second\0S" + b"COUNT\0" + b"42\0N")
        self.s.agent.wait_log("U02000031 |the new text|")
        # Another version, and a job that no record has.
        self.report(exmldj2(92, b"E"))
        self.s.agent.wait_log("U02001006 92|")

    def messenger_call(self, number):
        """The real messenger's call for job `number` (its client, MNR, is
        the EXAKTJ's)."""
        messenger = os.path.join(os.environ.get("JX_BINARY_DIR", os.path.join(_ROOT, "build",
                                                                              "check")),
                                 "jobmsg", "jxjobmsg")
        return "%s IPA=127.0.0.1 PNR=%d JNR=%d MNR=7" % (messenger, self.s.agent.port, number)

    def test_the_real_messenger_in_a_job_reports_into_exstaj(self):
        ready = self.fifo("ready95")
        gate = self.fifo("gate95")
        out = self.path("out95.txt")
        call = self.messenger_call(95)
        # An output file, a variable, a restart point; then the job waits.
        jcl = ("%s TYP=O OUTFILE=%s ULOGIN=Y || exit 9\n"
               "%s TYP=V NAME=RESULT VALUE=42 VTYPE=N || exit 9\n"
               "%s TXT=NIGHTLY1 || exit 9\n"
               "echo sent > %s\nread x < %s\nexit 0\n" % (call, out, call, call, ready,
                                                             gate)).encode()
        self.kill_later(self.job(95, jcl))
        self.assertEqual(read_line_of(ready), "sent")
        # The restart point's status (the job runs): each report came in
        # before the next one's link was even accepted, so all are in.
        raw = self.s.next_message("EXSTAJ")["raw"]
        self.assertEqual((le32(raw, 16), raw[30:31], raw[56:64]), (95, b"R", b"NIGHTLY1"))
        with open(gate, "w") as f:
            f.write("go\n")
        raw = self.s.next_message("EXSTAJ")["raw"]
        self.assertEqual((le32(raw, 16), raw[30:31], le32(raw, 32)), (95, b"E", 0))
        # One output file packed at 512 (flag, name, NUL), then the variable.
        name = out.encode()
        self.assertEqual((le32(raw, 504), le32(raw, 508)), (1, 512))
        self.assertEqual(raw[512:512 + len(name) + 2], b"\1" + name + b"\0")
        self.assertEqual((le32(raw, 496), le32(raw, 500)), (512 + len(name) + 2, 1))
        self.assertEqual(raw[512 + len(name) + 2:], b"RESULT\0" + b"42\0N")
        # The restart point the messenger gave.
        self.assertEqual(raw[56:64], b"NIGHTLY1")
        # The messenger's report lines are in the job's report.
        with open(self.path("job95.txt"), "rb") as f:
            lines = [line for line in f.read().split(b"\n") if line.startswith(b"JXMDJP:")]
        self.assertEqual(lines[0], b"JXMDJP: ** OUTFILE: Y" + name)
        self.assertEqual([line.split()[1:4] for line in lines[1:]],
                         [[b"*" * 69], [b"**", b"RESTART:", b"NIGHTLY1"], [b"*" * 69]])

    def test_reports_right_before_the_end_are_in_the_final_exstaj(self):
        # The messenger returns once the agent has taken its report: the job
        # cannot end before it counts, however soon it ends.
        call = self.messenger_call(96)
        jcl = ("%s TYP=O OUTFILE=/data/out96 DBG=1 || exit 9\n"
               "%s TYP=E RET=5 || exit 9\nexit 0\n" % (call, call)).encode()
        self.job(96, jcl)
        while True:
            raw = self.s.next_message("EXSTAJ")["raw"]
            # (the job check sends the ends of earlier jobs again)
            if raw[30:31] == b"E" and le32(raw, 16) == 96:
                break
        # The messenger's return code wins over the exit code.
        self.assertEqual((le32(raw, 16), le32(raw, 32)), (96, 5))
        self.assertEqual((le32(raw, 504), le32(raw, 508)), (1, 512))
        self.assertEqual(raw[512:526], b"\0/data/out96\0")
        with open(self.path("job96.txt"), "rb") as f:
            self.assertIn(b" bytes of the answer received.\n", f.read())

    def test_a_refused_report_fails_the_messengers_call(self):
        """The real messenger reports an output file of a job the agent does
        not know: the agent refuses it, the messenger says why on standard
        error (into the job's report) and exits non-zero, so the job's
        `|| exit 9` fires."""
        call = self.messenger_call(98)
        jcl = ("%s TYP=O OUTFILE=/data/out98 || exit 9\nexit 0\n"
               % call.replace("JNR=98", "JNR=99")).encode()
        self.job(98, jcl)
        self.assertEqual(self.exstaj()[:3], (98, b"E", 9))
        self.s.agent.wait_log("U02001006 99|")
        with open(self.path("job98.txt"), "rb") as f:
            report = f.read()
        self.assertIn(b"jxjobmsg: the agent refused the report: U02001006 ", report)
        self.assertIn(b"JXMDJP: ** OUTFILE: \0/data/out98\n", report)

    @unittest.skipUnless(os.geteuid() == 0, "needs a test user")
    def test_a_report_from_another_user_is_refused(self):
        user = make_user(self)
        gate = self.fifo("gate93")
        # The gate's release can come before the shell opens it: the job goes
        # with the test.
        self.kill_later(self.job(93, ("read x < %s\nexit 0\n" % gate).encode()))
        send_as(self, user.uid, self.s.agent.port, exmldj2(93, b"E", retcode=8))
        # One line, naming him.
        self.s.agent.wait_log("U02001320 93|local user %d|" % user.uid)
        self.assertFalse(self.s.agent.logged("U02001006 93|"))
        self.assertFalse(self.s.agent.logged("U02001013 93|"))

    def test_job_del_of_a_running_job_leaves_it_running(self):
        gate = self.fifo("gate83")
        ready = self.fifo("ready83")
        main = self.job(83, ("echo running > %s\nread x < %s\nexit 0\n" % (ready, gate)).encode(),
                        rest=b"r |1|")
        # JOB_DEL deletes the job file: only once the shell has read it.
        self.assertEqual(read_line_of(ready), "running")
        self.control("JOB_DEL", 83)
        self.s.agent.wait_log("U02001026 JOB83|83|")
        # Process ids in decimal, as the system's tools show them.
        self.assertTrue(self.s.agent.logged("U02001041 %d|" % main))
        self.s.agent.wait_log("U02000053 %d|" % main)
        self.assertFalse(ended(main, 0))
        with open(gate, "w") as f:
            f.write("go\n")
        self.assertTrue(ended(main))
        # A later job's end comes back alone: none for the deleted job.
        self.job(84, b"exit 0\n")
        self.assertEqual(self.exstaj(), (84, b"E", 0, 1))
        self.control("EXCHKJ")
        self.assertEqual(self.exstaj(), (84, b"E", 0, 2))


class UpdateWhileAJobRuns(AgentJobs):
    """A self-update waits for the running job: EXAKTJ is refused meanwhile,
    and the update deploys once JOB_CAN has ended the job."""

    def setUp(self):
        self.bin = tempfile.mkdtemp(prefix="jxbin-")
        self.addCleanup(shutil.rmtree, self.bin, True)
        self.s = JobAgent(self, anonymous=True,
                          settings={"VARIABLES": {"JX_EX_PATH_BIN": self.bin + "/"}})
        self.dir = self.s.agent.dir

    def test_exaktj_is_refused_until_the_job_is_cancelled_then_the_update_deploys(self):
        s = self.s
        program = os.path.join(self.bin, "prog.bin")
        with open(program, "wb") as f:
            f.write(b"old program")
        main = self.job(91, b"exec sleep 100\n")
        self.kill_later(main)
        fixed = TABLE.message_size("EX_UPGRD")
        s.cp.send_request("EX_UPGRD", {"ah_idnr": 77, "cau_report": b"update.txt",
                                       "bintab_dist": fixed, "bintab_entries": 1},
                          tail=sim_server.bintab(b"AGENT", b"PROG", b"prog.bin"),
                          module=b"UPGRD", sender=b"JXUPDSRV", number=77)
        conversation = sim_server.bin_gets(s.cp, 1)[b"PROG"]
        sim_server.bin_data(s.cp, conversation, b"new program")
        s.agent.wait_log("U02000287 91|")
        s.send(exaktj(92, self.path("job92"), self.path("job92.txt"), jcl=b"exit 0\n"))
        refusal = s.next_message("QUITT", "EXAKTJQU")
        self.assertEqual((refusal["name"], refusal["quitt"], refusal["msgnr"], refusal["msg"]),
                         ("QUITT", b"NK", 65, b"EXAKTJ"))
        self.assertEqual(self.cancel(91), (b"OK", 2001023))
        self.assertEqual(self.exstaj()[:2], (91, b"V"))
        self.assertEqual(s.agent.wait_exit(), 248)
        self.assertTrue(ended(main))
        with open(program, "rb") as f:
            self.assertEqual(f.read(), b"new program")
        self.assertFalse(os.path.exists(self.path("job92.BAT")))


class JobResources(AgentJobs):
    """Jobs with task-cache resources: downloaded before the job starts,
    removed after it."""

    def setUp(self):
        super().setUp()
        self.tasks = os.path.join(self.dir, "cache", "tasks")

    def send_job(self, number, jcl, files, name=None):
        """EXAKTJ for a job whose task cache holds `files`; the task directory."""
        task = os.path.join(self.tasks, str(number))
        resources = [sim_server.bintab(b"OBJ%d" % number, f.upper().encode(), f.encode(), b"T")
                     for f in files]
        self.s.send(sim_server.exaktj_with_resources(
            number, self.path("job%d" % number), self.path("job%d.txt" % number), resources,
            task + "/", name=name, jcl=jcl))
        return task

    def answers(self):
        """The answers to EXAKTJ that came while the link was served."""
        return [m for m in self.s.cp.received if m["name"] in ("EXAKTJQU", "QUITT")]

    def round_trip(self):
        """EXQUERY and its EXINFO: what was sent before has been handled."""
        self.s.cp.send_request("EXQUERY", {"srvtime": sim_server.timestamp()}, number=9)
        self.s.cp.serve(lambda m: m is not None and m["name"] == "EXINFO", what="EXINFO")

    def test_the_job_starts_after_its_downloads_and_its_task_directory_goes(self):
        s = self.s
        victim = self.path("victim")
        with open(victim, "w") as f:
            f.write("keep")
        out = self.path("out101")
        jcl = ("cd %(t)s\ncat a.txt b.bin > %(o)s\nln -s %(v)s link\necho x > ro\n"
               "chmod 444 ro\nmkdir sub\necho y > sub/f\nchmod 555 sub\nexit 0\n" %
               {"t": os.path.join(self.tasks, "101"), "o": out, "v": victim}).encode()
        task = self.send_job(101, jcl, ["a.txt", "b.bin"], name="RESOURCEJOB")
        ids = sim_server.bin_gets(s.cp, 2)
        self.assertEqual(self.answers(), [])  # no answer before the resources are in
        sim_server.bin_data(s.cp, ids[b"A.TXT"], b"first ")
        sim_server.bin_data(s.cp, ids[b"B.BIN"], b"second")
        answer = s.next_message("EXAKTJQU", "QUITT")
        self.assertEqual((answer["name"], answer["jobname"]), ("EXAKTJQU", b"RESOURCE"))
        self.kill_later(int(answer["processid"]))
        self.assertEqual(self.exstaj(), (101, b"E", 0, 1))
        with open(out) as f:
            self.assertEqual(f.read(), "first second")
        self.assertFalse(os.path.exists(task))
        with open(victim) as f:
            self.assertEqual(f.read(), "keep")

    def test_a_failed_download_refuses_the_job_once_and_it_never_starts(self):
        s = self.s
        marker = self.path("ran102")
        task = os.path.join(self.tasks, "102")
        # A directory where the first file is to go makes its writing fail.
        os.makedirs(os.path.join(task, "a.txt", "in-the-way"))
        self.send_job(102, ("touch %s\n" % marker).encode(), ["a.txt", "b.bin"])
        ids = sim_server.bin_gets(s.cp, 2)
        sim_server.bin_data(s.cp, ids[b"A.TXT"], b"first")
        s.agent.wait_log("U02000254 %d|" % ids[b"A.TXT"])
        sim_server.bin_data(s.cp, ids[b"B.BIN"], b"second")
        # The job withdrew its second download.
        s.agent.wait_log("U02000245 %d|" % ids[b"B.BIN"])
        self.round_trip()
        answers = self.answers()
        self.assertEqual([(m["name"], m["quitt"], m["msgnr"]) for m in answers],
                         [("QUITT", b"NK", 2000254)])
        self.assertFalse(os.path.exists(marker))
        self.assertFalse(os.path.exists(task))
        # Nothing of it is left: the job table check reports no job.
        self.control("EXCHKJ")
        self.round_trip()
        self.assertEqual([m for m in s.cp.received if m["name"] == "EXSTAJ"], [])

    def test_job_can_of_a_job_that_waits_for_its_resources(self):
        s = self.s
        marker = self.path("ran103")
        task = self.send_job(103, ("touch %s\n" % marker).encode(), ["a.txt"])
        conversation = sim_server.bin_gets(s.cp, 1)[b"A.TXT"]
        self.assertEqual(self.cancel(103), (b"OK", 2001023))
        self.assertEqual(self.exstaj()[:2], (103, b"V"))
        sim_server.bin_data(s.cp, conversation, b"late")
        s.agent.wait_log("U02000245 %d|" % conversation)
        self.round_trip()
        self.assertEqual(self.answers(), [])
        self.assertFalse(os.path.exists(marker))
        self.assertFalse(os.path.exists(task))


class ReconnectWhileResourcesLoad(KernelCase):
    """A job that waits for its resources across a new logon: the agent asks
    for them again in the new session (what the old link asked for is gone
    with it), the job runs and ends, and nothing of it keeps the agent busy:
    a self-update deploys at once. The new session gets no EXAKTJQU for the
    old one's EXAKTJ."""

    def test_the_downloads_are_asked_again_and_the_job_runs(self):
        bin_dir = tempfile.mkdtemp(prefix="jxbin-")
        self.addCleanup(shutil.rmtree, bin_dir, True)
        agent, cp = self.logged_on(settings={"GLOBAL": {"logon": "0"},
                                             "VARIABLES": {"JX_EX_PATH_BIN": bin_dir + "/"}},
                                   anonymous_job="Y")
        marker = os.path.join(agent.dir, "ran111")
        task = os.path.join(agent.dir, "cache", "tasks", "111")
        message = sim_server.exaktj_with_resources(
            111, os.path.join(agent.dir, "job111"), os.path.join(agent.dir, "job111.txt"),
            [sim_server.bintab(b"OBJ", b"RES", b"r.txt", b"T")], task + "/",
            jcl=b"cat r.txt > %s\n" % marker.encode(), rest=b"1 |%s|" % task.encode())
        cp.send_sealed(sim_server.user_data(message, b"JPAKTJ_R", 0,
                                            callback=(b"*SERVER", b"JOBCLNT", 4711)))
        old = sim_server.bin_gets(cp, 1)
        cp.close()
        again = self.greet(agent, self.sim)
        again.logon(self.name_key, KERNEL_AGENT, anonymous_job="Y")
        asked = sim_server.bin_gets(again, 1)
        self.assertEqual(asked, old)
        sim_server.bin_data(again, asked[b"RES"], b"resource")
        end = again.serve(lambda m: m is not None and m["name"] == "EXSTAJ", what="EXSTAJ")
        self.assertEqual((le32(end["raw"], 16), end["raw"][30:31]), (111, b"E"))
        self.assertEqual([m["name"] for m in cp.received + again.received
                          if m["name"] in ("EXAKTJQU", "QUITT")], [])
        with open(marker) as f:
            self.assertEqual(f.read(), "resource")
        self.assertEqual(len([m for m in again.received if m["raw"][:8] == b"BIN_GET "]), 1)
        # No module is busy: the update does not wait.
        fixed = TABLE.message_size("EX_UPGRD")
        again.send_request("EX_UPGRD", {"ah_idnr": 78, "cau_report": b"update.txt",
                                        "bintab_dist": fixed, "bintab_entries": 1},
                           tail=sim_server.bintab(b"AGENT", b"PROG", b"prog.bin"),
                           module=b"UPGRD", sender=b"JXUPDSRV", number=78)
        conversation = sim_server.bin_gets(again, 1)[b"PROG"]
        sim_server.bin_data(again, conversation, b"new program")
        self.assertEqual(agent.wait_exit(), 248)
        self.assertFalse(agent.logged("U02000286 "))
        with open(os.path.join(bin_dir, "prog.bin"), "rb") as f:
            self.assertEqual(f.read(), b"new program")


if __name__ == "__main__":
    unittest.main()
