#!/usr/bin/python3
"""End to end: jxjobmsg from the build under test against the agent double;
every frame is decoded from the message's tables (agent_double.decode)."""
import os
import select
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from agent_double import ANSWER, AgentDouble, decode  # noqa: E402
from foreign_listener import ForeignListener  # noqa: E402
from link_peer import agent_data  # noqa: E402
from agent_harness import version_line  # noqa: E402

PROGRAM = os.path.join(os.environ.get("JX_BINARY_DIR", "build/check"), "jobmsg", "jxjobmsg")
DEFAULT_TIMEOUT = 60.0
# x86-64 system call numbers of a wait for a descriptor.
POLL_CALLS = {"7", "271"}  # poll, ppoll


def waits_in_poll(pid):
    """The process is blocked in poll (the first field of its system call)."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            return f.read().split(" ", 1)[0] in POLL_CALLS
    except OSError:
        return False


class Frames(unittest.TestCase):
    def setUp(self):
        self.agent = AgentDouble("greet")
        self.root = tempfile.TemporaryDirectory()
        self.env = dict(os.environ, JX7_JOB_ROOT=self.root.name)

    def tearDown(self):
        self.agent.close()
        self.root.cleanup()

    def send(self, *words):
        """Runs the messenger with the words; its exit code and the decoded frame."""
        run = subprocess.run([PROGRAM, "IPA=127.0.0.1", "PNR=%d" % self.agent.port] + list(words),
                             stdout=subprocess.PIPE, env=self.env, cwd=self.root.name, check=False)
        self.assertEqual(run.returncode, 0, run.stdout)
        return decode(self.agent.next_link())

    def test_frame_and_addresses(self):
        f = self.send("JNR=4711", "RET=3", "TYP=E")
        self.assertEqual(int(f["length_digits"]), f["frame_length"])
        self.assertEqual(f["eyecatcher"], b"JX7:global")
        self.assertEqual(f["header_version"], b"001")
        self.assertEqual(f["protocol"], b"NAT")
        self.assertEqual(f["routine"], b"JPAKTJ_R")
        # The messenger's parent is this process: its first six digits.
        self.assertEqual(f["server"], b"*M" + str(os.getpid()).encode()[:6])
        self.assertEqual(f["content_kind"], 0xFE)
        self.assertEqual(f["body_length"], 604)
        self.assertEqual((f["name"], f["version"], f["client"], f["user_id"]),
                         (b"EXMLDJ2 ", b"01", 0, 0))
        self.assertEqual((f["ah_idnr"], f["retcode"]), (4711, 3))
        self.assertEqual((f["vers_major"], f["vers_minor"], f["vers_patch"]), (12, 2, 0))
        self.assertEqual(f["stepListCount"], 1)
        # The report's identity in the step list's two words: never 0, and
        # another call's is another.
        self.assertNotEqual(f["identity"], 0)
        self.assertNotEqual(self.send("JNR=4711", "RET=3", "TYP=E")["identity"], f["identity"])
        self.assertEqual(f["infotext"], bytes(32))
        self.assertEqual((f["variable_dist"], f["variable_len"]), (0, 0))
        self.assertGreaterEqual(f["cputime"], 0)
        self.assertEqual(f["iocount"], 0)

    def test_fields_by_words(self):
        long_text = "T" * 20 + "U" * 20
        cases = [
            (["TYP=S"], {"status": b"R"}),
            (["TYP=E"], {"status": b"E"}),
            (["TYP=x"], {"status": b"x"}),
            ([], {"status": b"\0"}),
            (["TXT=" + long_text], {"infotext": long_text[:32].encode()}),
            (["TXT=AB"], {"infotext": b"AB" + b" " * 30}),
            (["TYP=O", "ULOGIN=Y", "OUTFILE=/data/out.txt"],
             {"fileNameFlag": b"Y", "fileName": b"/data/out.txt".ljust(512, b"\0")}),
            (["TYP=O", "OUTFILE=/data/out.txt"],
             {"fileNameFlag": b"\0", "fileName": b"/data/out.txt".ljust(512, b"\0")}),
            (["TYP=O", "OUTFILE=" + "f" * 600], {"fileName": b"f" * 511 + b"\0"}),
            (["TYP=E", "ULOGIN=Y", "OUTFILE=/data/out.txt"],
             {"fileNameFlag": b"\0", "fileName": bytes(512)}),
            (["MNR=40000"], {"client": 40000}),
            (["MNR=70000"], {"client": 70000 & 0xFFFF}),
            (["MNR=0"], {"client": 0}),
            (["VALUE=only"], {"body_length": 604, "variable_dist": 0, "variable_len": 0}),
            (["NAME=v1"], {"body_length": 1829, "variable_dist": 604, "variable_len": 1225,
                           "var_name": b"v1".ljust(200, b"\0"), "var_value": bytes(1024),
                           "var_type": b" "}),
            (["TYP=V", "NAME=" + "n" * 250, "VALUE=" + "w" * 1100, "VTYPE=N"],
             {"body_length": 1829, "var_name": b"n" * 199 + b"\0",
              "var_value": b"w" * 1023 + b"\0", "var_type": b"N", "status": b"V"}),
        ]
        for words, expected in cases:
            with self.subTest(words=" ".join(words)[:40]):
                f = self.send(*words)
                for key, value in expected.items():
                    self.assertEqual(f[key], value, key)

    def test_extended_counters_fill_the_io_count(self):
        f = self.send("TYP=E", "EXT=1")
        self.assertGreater(f["iocount"], 0)


class Links(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.TemporaryDirectory()
        self.addCleanup(self.root.cleanup)
        self.env = dict(os.environ, JX7_JOB_ROOT=self.root.name)

    def test_an_agent_that_closes_at_once_still_gets_the_message(self):
        """It reads no greeting and no answer: the message goes out, again
        at the next attempt with its identity, and the messenger says that
        the agent did not confirm it (not 0)."""
        agent = AgentDouble("close")
        try:
            run = subprocess.run([PROGRAM, "IPA=127.0.0.1", "PNR=%d" % agent.port, "TYP=x",
                                  "TXT=STEP9", "DBG=1", "MAXCNN=3"], capture_output=True,
                                 env=self.env, check=False)
            self.assertIn(b"No data from agent received.\n", run.stdout)
            self.assertEqual(run.returncode, 4, run.stdout)
            self.assertEqual(run.stderr, b"jxjobmsg: the agent did not confirm the report (the "
                             b"link ended without an answer); it may not count\n")
            first, second = decode(agent.next_link()), decode(agent.next_link())
            self.assertEqual(first["infotext"][:6], b"STEP9 ")
            self.assertEqual(second["identity"], first["identity"])
            # The links end in either order.
            self.assertEqual(sorted((first["stepListCount"], second["stepListCount"])), [1, 2])
        finally:
            agent.close()

    def test_a_report_whose_answer_was_lost_is_sent_again_and_counts(self):
        """The link ends after the report went out and before its answer: the
        messenger sends it again (the same identity) and exits 0 on the
        second answer; the control, answered at once, goes out once."""
        for mode, links in (("drop-first", 2), ("greet", 1)):
            with self.subTest(mode=mode):
                agent = AgentDouble(mode)
                self.addCleanup(agent.close)
                run = subprocess.run([PROGRAM, "IPA=127.0.0.1", "PNR=%d" % agent.port, "JNR=7",
                                      "TYP=O", "OUTFILE=/data/out7"], capture_output=True,
                                     env=self.env, cwd=self.root.name, check=False)
                self.assertEqual((run.returncode, run.stderr), (0, b""), run.stdout)
                sent = [decode(agent.next_link()) for _ in range(links)]
                self.assertEqual({f["identity"] for f in sent}, {sent[0]["identity"]})
                self.assertTrue(agent.links.empty())
                self.assertEqual(run.stdout.count(b"it is sent again"), links - 1)

    @unittest.skipUnless(os.geteuid() == 0, "a listener of another account needs root")
    def test_a_listener_of_another_account_gets_no_report(self):
        """Another account's process holds the agent's port: the messenger
        reads its greeting, asks the kernel whose socket took the link, sends
        it nothing and tries again within its attempts; then it says why and
        exits 5. The control: the same listener run by root gets the report."""
        for uid, code in ((65534, 5), (0, 0)):
            with self.subTest(uid=uid), ForeignListener(uid, uid, agent_data(b"AGENTDBL", 0),
                                                        ANSWER) as listener:
                port = listener.port
                run = subprocess.run([PROGRAM, "IPA=127.0.0.1", "PNR=%d" % port, "JNR=7",
                                      "TYP=E", "RET=2", "MAXCNN=3"], capture_output=True,
                                     env=self.env, cwd=self.root.name, check=False)
                self.assertEqual(run.returncode, code, run)
                if code == 0:
                    self.assertGreater(listener.next_link(), 604)
                    continue
                # Two links, not a byte of a report on either.
                self.assertEqual([listener.next_link(), listener.next_link()], [0, 0])
                self.assertEqual(run.stdout.count(b"Error 'The report is not given to the "
                                                  b"listener at the agent's port', reason: "
                                                  b"local user 65534 holds 127.0.0.1:%d" % port),
                                 2, run.stdout)
                self.assertRegex(run.stderr, rb"^jxjobmsg: the report was not given to the "
                                             rb"listener at the agent's port: local user 65534 "
                                             rb"holds 127\.0\.0\.1:\d+, not root nor the agent's "
                                             rb"account \(uid 0\)\n$")

    def test_a_refused_report_fails_the_call_with_the_agents_reason(self):
        """The agent's "NK": its text on standard error, exit code 3, so that
        the script's `|| exit 9` fires; the report line is in the job's
        report all the same, the status block does not end normally."""
        agent = AgentDouble("refuse")
        self.addCleanup(agent.close)
        script = ("%s IPA=127.0.0.1 PNR=%d JNR=4711 TYP=E RET=2 || exit 9\nexit 0\n"
                  % (PROGRAM, agent.port))
        run = subprocess.run(["/bin/sh", "-c", script], capture_output=True, env=self.env,
                             cwd=self.root.name, check=False)
        self.assertEqual(run.returncode, 9, run)
        self.assertEqual(run.stderr, b"jxjobmsg: the agent refused the report: U02001006 There "
                         b"is no job 4711.\n")
        self.assertIn(b"RET-CODE:          2 ", run.stdout)
        self.assertNotIn(b"terminated normally", run.stdout)
        self.assertEqual(decode(agent.next_link())["ah_idnr"], 4711)

    def test_a_report_counts_only_once_the_agent_answered_it(self):
        """The agent answers a report once it is in the job's record: the
        messenger, and so the job's script, goes on only then (a job that
        ended right after a report it had sent could end before the report
        was taken). The messenger reads the answer whole: its close resets
        nothing."""
        agent = AgentDouble("hold")
        self.addCleanup(agent.close)
        messenger = subprocess.Popen([PROGRAM, "IPA=127.0.0.1", "PNR=%d" % agent.port, "TYP=O",
                                      "OUTFILE=/data/out.txt", "DBG=1"],
                                     stdout=subprocess.PIPE, env=self.env, cwd=self.root.name)
        self.addCleanup(messenger.wait)
        self.addCleanup(messenger.stdout.close)
        self.addCleanup(lambda: messenger.poll() is not None or messenger.kill())
        decode(agent.frames.get(timeout=DEFAULT_TIMEOUT))
        # The report is whole at the agent: the messenger waits on the link
        # for the answer (blocked in poll), or it has ended without one.
        pidfd = os.pidfd_open(messenger.pid)
        self.addCleanup(os.close, pidfd)
        deadline = time.monotonic() + DEFAULT_TIMEOUT
        while not select.select([pidfd], [], [], 0.01)[0] and not waits_in_poll(messenger.pid):
            self.assertLess(time.monotonic(), deadline, "the messenger neither waits nor ends")
        self.assertIsNone(messenger.poll(), "the messenger ended before the agent's answer")
        agent.release()
        output = messenger.stdout.read()
        self.assertEqual(messenger.wait(timeout=DEFAULT_TIMEOUT), 0, output)
        self.assertIn(b"bytes of the answer received.\n", output)
        decode(agent.next_link())
        self.assertEqual(agent.resets, 0)

    def test_outside_a_job_it_ends_at_once_and_says_why(self):
        """A user at a shell: no job (no JX7_JOB_ROOT), so no agent waits for
        the report; and inside a job without IPA there is nobody to try."""
        outside = {k: v for k, v in os.environ.items() if k != "JX7_JOB_ROOT"}
        cases = [(outside, ["JNR=1", "TYP=E"],
                  b"Error 'jxjobmsg runs only inside a job that the agent started', reason: "
                  b"JX7_JOB_ROOT is not set\n"),
                 (self.env, ["TYP=x"],
                  b"Error 'Unable to connect agent', reason: 10039 - EDESTADDRREQ: "
                  b"Destination address required\n")]
        for env, words, output in cases:
            with self.subTest(words=words):
                run = subprocess.run([PROGRAM] + words, stdout=subprocess.PIPE, env=env,
                                     cwd=self.root.name, check=False)
                self.assertEqual((run.returncode, run.stdout), (2, output))

    def test_help_version_and_unknown_options(self):
        """What was asked for goes to standard output; a wrong command line is
        named on standard error, never in the job's report (standard output),
        with a usage line and 64."""
        usage = b"usage: %s KEY=value ... (JNR=, TYP=, IPA=, PNR=, ...; --help lists them)\n"
        cases = [(["--help"], 0, b"Program connects the Agent", b""),
                 (["--version"], 0, version_line(b"jxjobmsg") + b"\n", b""),
                 (["--verbose"], 64, b"", b"jxjobmsg: unknown option '--verbose'\n" + usage),
                 (["JNR=1", "TYP=E", "-x"], 64, b"", b"jxjobmsg: unknown option '-x'\n" + usage)]
        for words, code, out, err in cases:
            with self.subTest(words=words):
                run = subprocess.run([PROGRAM] + words, capture_output=True, env=self.env,
                                     cwd=self.root.name, check=False)
                self.assertEqual(run.returncode, code)
                self.assertTrue(run.stdout.startswith(out) and (out or not run.stdout),
                                run.stdout)
                self.assertEqual(run.stderr, err.replace(b"%s", PROGRAM.encode()))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
