#!/usr/bin/python3
"""The job messenger's reports across a crash, end to end: jxagent with the
simulated server and the real jxjobmsg in real jobs. A report the messenger
was told counted is in the job's record before the answer: after a `kill -9`
of the agent the next one takes the job over by JOB_INF and its end lists
the report exactly as without the crash, for every report type and job kind.
A report whose answer is lost (a fault proxy resets the link as the answer
comes, or the agent dies with the answer unsent) is sent again and counts
once. Another account that takes the agent's port while the agent is down
gets no report; the agent, back on its port, gets it. Every wait is for an
event: a frame, a log line, a FIFO or a process's end."""
import os
import shutil
import socket
import struct
import sys
import threading
import unittest

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, _HERE)

import jobs_e2e_test as jobs  # noqa: E402
import link_peer  # noqa: E402  (on the path through jobs_e2e_test)
import report_flood_client  # noqa: E402
import sim_server  # noqa: E402
from fault_proxy import DOWN, FaultProxy  # noqa: E402
from foreign_listener import ForeignListener  # noqa: E402
from jobs_restart_e2e_test import JobSteps, job_inf, parent_of, wait_ended  # noqa: E402

le32 = jobs.le32
MESSENGER = os.path.join(os.environ.get("JX_BINARY_DIR", os.path.join(jobs._ROOT, "build",
                                                                        "check")),
                         "jobmsg", "jxjobmsg")

# The kinds of job (the job parameter text of EXAKTJ) and whether a crash
# row's job ends while no agent runs (its end then comes from its keeper)
# or runs on to be re-attached.
KINDS = {
    # name: (parameters, its script is one command line, ends while down)
    "batch": (b"", False, False),
    "batch-report-variable": (b"L |1|", False, True),
    "command-line": (b"2 |1|", True, True),
    "winbatch": (b"2 |2|", False, False),
}


def exstaj_end(raw):
    """What a job's end says of its reports: return code, restart point and
    text, the output files and the variables, as packed at their offsets."""
    return {"status": raw[30:31], "retcode": le32(raw, 32), "info": raw[56:88],
            "files": (le32(raw, 504), raw[le32(raw, 508):le32(raw, 496)] if le32(raw, 500)
                      else raw[le32(raw, 508):]),
            "variables": (le32(raw, 500), raw[le32(raw, 496):])}


class ReportSteps(JobSteps):
    """Jobs that report, on an agent of their own."""

    def setUp(self):
        # A WinBatch job runs its file with the shell.
        self.s = jobs.JobAgent(self, anonymous=True, settings={"GLOBAL": {"ECPEXE": "/bin/sh"}})
        self.ended = {}

    def fifo(self, name):
        path = self.path(name)
        os.mkfifo(path)
        self.addCleanup(jobs.release, path)
        return path

    def call(self, number, port=None):
        return "%s IPA=127.0.0.1 PNR=%d JNR=%d MNR=7" % (MESSENGER, port or self.s.agent.port,
                                                         number)

    def start(self, number, kind, calls):
        """A job of the kind that makes the messenger calls (each `|| exit
        9`), says "ok" through its FIFO ready<n> and waits at gate<n> before
        it exits 0. Its gate, its process id and its restart information."""
        ready, gate = self.fifo("ready%d" % number), self.fifo("gate%d" % number)
        parameters, one_line, _ = KINDS[kind]
        steps = ["%s %s || exit 9" % (self.call(number), words) for words in calls]
        steps += ["echo ok > %s" % ready, "read x < %s" % gate, "exit 0"]
        path = self.path("job%d" % number)
        if one_line:
            message = sim_server.exaktj(number, path, path + ".txt",
                                        rest=parameters + b"5 #" + "; ".join(steps).encode() + b"#")
        else:
            message = sim_server.exaktj(number, path, path + ".txt", rest=parameters,
                                        jcl=("\n".join(steps) + "\n").encode())
        pid, restart = self.started(message)
        self.assertEqual(jobs.read_line_of(ready), "ok", "a report of job %d did not count"
                         % number)
        return gate, pid, restart

    def started(self, exaktj):
        """Sends the EXAKTJ; the job's process id and restart information
        from its EXAKTJQU."""
        self.s.send(exaktj)
        answer = self.next_message("EXAKTJQU", "QUITT")
        self.assertEqual(answer["name"], "EXAKTJQU", answer)
        raw = answer["raw"]
        pid = int(answer["processid"])
        self.addCleanup(lambda: jobs.ended(pid, 0) or os.kill(pid, 9))
        return pid, raw[le32(raw, 48):le32(raw, 48) + le32(raw, 44)]

    def next_message(self, *names):
        """The next of the named messages; a job's end ('E') that comes
        meanwhile is kept for ends()."""
        while True:
            message = self.s.next_message("EXSTAJ", *names)
            raw = message["raw"]
            if message["name"] == "EXSTAJ" and raw[30:31] == b"E":
                self.ended[le32(raw, 16)] = exstaj_end(raw)
            if message["name"] in names:
                return message

    def answer(self, message, s=None):
        self.s.send(message)
        return self.next_message("QUITT")

    def ends(self, numbers):
        """The EXSTAJ of each job's end ('E'), by job number."""
        while not set(numbers) <= set(self.ended):
            self.next_message("EXSTAJ")
        return {number: self.ended.pop(number) for number in numbers}


class ReportsAcrossACrash(ReportSteps):
    def test_reports_counted_before_a_kill_are_in_the_jobs_end(self):
        """Each kind of job makes every kind of report: its start (S), an
        output file (O), a variable (V), a restart point (TXT alone) and its
        end (E, or A) with its return code and text. Its twin runs the same
        on the same agent without a crash: the control. Then the agent is
        killed right after the reports counted; jobs of two kinds end while
        no agent runs, the others run on; the next agent takes each over by
        JOB_INF, and each end says what its twin's says."""
        rows = []
        for i, kind in enumerate(KINDS):
            end = "TYP=E RET=5" if i % 2 == 0 else "TYP=A RET=7"
            calls = ["TYP=S", "TYP=O OUTFILE=/data/out-%s ULOGIN=Y" % kind,
                     "TYP=V NAME=KIND VALUE=%s VTYPE=S" % kind, "TXT=RP%06d" % i,
                     end + " TXT=done-" + kind]
            rows.append((kind, calls))
        control = {}
        for i, (kind, calls) in enumerate(rows):
            gate, _, _ = self.start(300 + i, kind, calls)
            with open(gate, "w") as f:
                f.write("go\n")
            control[kind] = self.ends([300 + i])[300 + i]
        crashed = []
        for i, (kind, calls) in enumerate(rows):
            crashed.append((kind, 310 + i) + self.start(310 + i, kind, calls))
        self.kill_agent()
        # A write the crash cut, as a full disk or a crash of the machine
        # may leave one: half an entry after the last whole one. It is no
        # report, and the reports before it stand.
        record = os.path.join(self.s.agent.settings["GLOBAL"]["job_root"],
                              "Global%%5CJX7_JobObject_%d" % crashed[-1][1], "reports")
        with open(record, "rb") as f:
            first = f.read(8)
            first += f.read(le32(first, 4) + 16)  # magic, body length; body, digest
        with open(record, "ab") as f:
            f.write(first[:len(first) // 2])
        for kind, _, gate, pid, _ in crashed:
            if KINDS[kind][2]:
                keeper = parent_of(pid)
                with open(gate, "w") as f:
                    f.write("go\n")
                wait_ended(keeper)  # it recorded the end and left
        self.restart_agent()
        for kind, number, gate, pid, restart in crashed:
            self.assertEqual(self.answer(job_inf(number, restart))["quitt"], b"OK", kind)
            if not KINDS[kind][2]:
                self.s.agent.wait_log("U02000190 %d|" % pid)
                with open(gate, "w") as f:
                    f.write("go\n")
        after = self.ends([number for _, number, _, _, _ in crashed])
        for kind, number, _, _, _ in crashed:
            with self.subTest(kind=kind):
                self.assertEqual(after[number], control[kind])
                end = control[kind]
                self.assertEqual(end["retcode"], 5 if kind in ("batch", "command-line") else 7)
                self.assertEqual(end["files"][0], 1)
                self.assertIn(b"/data/out-" + kind.encode() + b"\0", end["files"][1])
                self.assertEqual(end["variables"], (1, b"KIND\0" + kind.encode() + b"\0S"))
                # The restart point stays; the end's text from its ninth
                # character on.
                text = ("done-" + kind).encode().ljust(32)
                self.assertEqual(end["info"], b"RP%06d" % (number - 310) + text[8:])

    def greeting_length(self):
        """The bytes of the agent's greeting, read on a link of the test's."""
        link = self.s.agent.connect()
        try:
            return len(link.read_frame())
        finally:
            link.close()

    def lose_next_answer(self, proxy, greeting):
        """The proxy holds what the agent sends after its greeting on the
        next link: a function that, once the agent's answer is there (the
        report counted), resets the link (the answer is lost with it) and
        lets the later links through."""
        rule = proxy.stall_after(DOWN, greeting)

        def lose():
            proxy.wait_fired(rule)
            link = proxy.links[-1]
            proxy.wait(lambda: link.pipes[DOWN].read > greeting, what="the agent's answer")
            proxy.reset_all()
            proxy.wait(lambda: link.closed, what="the reset")
            proxy.resume(DOWN)
        return lose

    def test_a_report_whose_answer_is_lost_counts_once(self):
        """Through a fault proxy that holds the agent's answer and then
        resets the link: the agent took the report, the messenger never
        hears so, sends it again (the proxy passes the second link) and
        exits 0; the report counts once: the output file is in the job's
        end once, the variable's report logged once. The control: the same
        calls through the proxy without the fault, one link each."""
        greeting = self.greeting_length()
        with FaultProxy(self.s.agent.port) as proxy:
            fifos = [self.fifo(name) for name in ("ready401", "gate401", "again401", "more401")]
            ready, gate, again, more = fifos
            call = self.call(401, proxy.port)
            steps = ["%s TYP=O OUTFILE=/data/lost401 || exit 9" % call,
                     "echo ok > %s" % ready, "read x < %s" % gate,
                     "%s TYP=V NAME=N VALUE=1 || exit 9" % call,
                     "echo ok > %s" % again, "read x < %s" % more,
                     "%s TYP=O OUTFILE=/data/plain401 || exit 9" % call,
                     "%s TYP=E RET=3 || exit 9" % call, "exit 0"]
            path = self.path("job401")
            lose = self.lose_next_answer(proxy, greeting)
            self.started(sim_server.exaktj(401, path, path + ".txt",
                                           jcl=("\n".join(steps) + "\n").encode()))
            lose()
            self.assertEqual(jobs.read_line_of(ready), "ok")
            self.assertEqual(len(proxy.links), 2)  # the report, sent again
            lose = self.lose_next_answer(proxy, greeting)
            with open(gate, "w") as f:
                f.write("go\n")
            lose()
            self.assertEqual(jobs.read_line_of(again), "ok")
            self.assertEqual(len(proxy.links), 4)
            with open(more, "w") as f:
                f.write("go\n")
            end = self.ends([401])[401]
            self.assertEqual(len(proxy.links), 6)  # the control: once each
        self.assertEqual(end["retcode"], 3)
        self.assertEqual(end["files"], (2, b"\0/data/lost401\0\0/data/plain401\0"))
        self.assertEqual(end["variables"], (1, b"N\x001\0 "))
        log = self.s.agent.log.read()
        self.assertEqual(log.count("U02001013 401|V|0|"), 1, log)
        self.assertEqual(log.count("U02001013 401|E|3|"), 1, log)
        with open(path + ".txt", "rb") as f:
            report = f.read()
        self.assertEqual(report.count(b"it is sent again"), 2, report)

    def test_a_report_sent_again_to_the_next_agent_counts_once(self):
        """The agent takes a report and dies before its answer goes out (the
        proxy holds the answer, the agent is killed): the messenger sends
        the report again to the next agent, before the server's JOB_INF; that
        agent finds it in the job's record (its identity), answers it and
        keeps it once; the job's end after JOB_INF lists the file once."""
        greeting = self.greeting_length()
        with FaultProxy(self.s.agent.port) as proxy:
            ready, gate = self.fifo("ready402"), self.fifo("gate402")
            steps = ["%s TYP=O OUTFILE=/data/again402 || exit 9" % self.call(402, proxy.port),
                     "%s TYP=R RET=4 || exit 9" % self.call(402, proxy.port),
                     "echo ok > %s" % ready, "read x < %s" % gate, "exit 0"]
            path = self.path("job402")
            # The first answer is held: the first report counts, its
            # messenger waits. A command-line job: its report is not read
            # back, the record of reports is all there is.
            held = proxy.stall_after(DOWN, greeting)
            pid, restart = self.started(sim_server.exaktj(
                402, path, path + ".txt", rest=b"2 |1|5 #" + "; ".join(steps).encode() + b"#"))
            proxy.wait_fired(held)
            link = proxy.links[-1]
            proxy.wait(lambda: link.pipes[DOWN].read > greeting, what="the held answer")
            self.kill_agent()
            proxy.reset_all()
            proxy.wait(lambda: link.closed, what="the reset")
            proxy.resume(DOWN)
            self.restart_agent()
            self.assertEqual(jobs.read_line_of(ready), "ok", "a report did not count")
        self.assertEqual(self.answer(job_inf(402, restart))["quitt"], b"OK")
        self.s.agent.wait_log("U02000190 %d|" % pid)
        with open(gate, "w") as f:
            f.write("go\n")
        end = self.ends([402])[402]
        self.assertEqual((end["retcode"], end["files"]), (4, (1, b"\0/data/again402\0")))
        with open(path + ".txt", "rb") as f:
            self.assertIn(b"it is sent again", f.read())

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"),
                         "another account's listener needs root and setpriv")
    def test_another_account_on_the_agents_port_gets_no_report(self):
        """The agent is killed; a process of another account listens on its
        port at once and greets every link as the agent does. A root job's
        messenger reaches it, finds that the socket that took its link is
        not root's, sends nothing and tries again; once that account lets the
        port go and the agent is back on it, the report counts (the control:
        the agent's own listener gets it) and is in the job's end."""
        user = jobs.make_user(self)
        ready, gate, go = self.fifo("ready403"), self.fifo("gate403"), self.fifo("go403")
        steps = ["read x < %s" % go,
                 "%s TYP=O OUTFILE=/data/squat403 || exit 9" % self.call(403),
                 "echo ok > %s" % ready, "read x < %s" % gate, "exit 0"]
        path = self.path("job403")
        pid, restart = self.started(sim_server.exaktj(
            403, path, path + ".txt", jcl=("\n".join(steps) + "\n").encode()))
        link = self.s.agent.connect()
        greeting = link.read_frame()
        link.close()
        self.kill_agent()
        with ForeignListener(user.uid, user.gid, greeting, port=self.s.agent.port) as squatter:
            jobs.release(go)
            # His link brings nothing: the messenger sends its report to no
            # one but root or the agent's account.
            self.assertEqual(squatter.next_link(), 0)
        # His listener ended: the port is free for the agent again.
        self.restart_agent()
        self.assertEqual(jobs.read_line_of(ready), "ok", "the report did not count")
        with open(path + ".txt", "rb") as f:
            report = f.read()
        self.assertIn(b"Error 'The report is not given to the listener at the agent's port', "
                      b"reason: local user %d holds 127.0.0.1:%d, not root nor the agent's "
                      b"account (uid 0)" % (user.uid, self.s.agent.port), report)
        self.assertEqual(self.answer(job_inf(403, restart))["quitt"], b"OK")
        self.s.agent.wait_log("U02000190 %d|" % pid)
        with open(gate, "w") as f:
            f.write("go\n")
        end = self.ends([403])[403]
        self.assertEqual(end["files"], (1, b"\0/data/squat403\0"))


class ReportsOnAndOn(ReportSteps):
    """A job that reports for as long as it runs (a test of its own: it
    runs beside the others)."""

    def report_all(self, frames, batch=100):
        """Sends the messenger's reports (whole frames) on one link of root's,
        `batch` at a time; the answer to each, "OK" or "NK", in order."""
        sock = socket.create_connection(("127.0.0.1", self.s.agent.port),
                                        timeout=sim_server.DEFAULT_TIMEOUT)
        answers = []
        try:
            link_peer.read_frame(sock)  # the greeting
            for at in range(0, len(frames), batch):
                sock.sendall(b"".join(frames[at:at + batch]))
                for _ in frames[at:at + batch]:
                    # A QUITT's result at 16 in the message.
                    answer = link_peer.read_frame(sock)
                    quitt = answer.find(b"QUITT   ", link_peer.HEADER_SIZE)
                    answers.append(answer[quitt + 16:quitt + 18] if quitt > 0 else answer)
        finally:
            sock.close()
        return answers

    def drain_exstaj(self, count):
        """Reads the frames the agent sends the server, unread, until `count`
        came (a job's EXSTAJ for each of its reports)."""
        for _ in range(count):
            self.assertTrue(link_peer.read_frame(self.s.cp.sock), "the server's link ended")

    def test_a_job_that_reports_on_and_on_ends_with_what_its_reports_left(self):
        """A job reports 3 output files, 100,000 restart points, 10,000
        variables (then new values for 100 of them) and its end, through a
        peer that speaks the messenger's frame: every report counts, and the
        record of its reports stays small (what the end needs, not every
        report). The agent is killed; the next one finds in the record
        every output file, the latest restart point and each variable's
        latest value: two reports sent again (an output file and a
        variable, each with its identity) count once, and the job's end
        after JOB_INF carries them all. The other tests of this class are
        the controls: few reports, the same rules."""
        points, variables, changed = 100000, 10000, 100
        ready, gate = self.fifo("ready501"), self.fifo("gate501")
        path = self.path("job501")
        pid, restart = self.started(sim_server.exaktj(
            501, path, path + ".txt", jcl=("echo ok > %s\nread x < %s\nexit 0\n"
                                            % (ready, gate)).encode()))
        self.assertEqual(jobs.read_line_of(ready), "ok")
        report = report_flood_client.report
        files = [report(501, 0, b"O", identity=1 + i, file=b"/data/out%d-501" % i)
                 for i in range(3)]
        frames = files + [report(501, i % 7, b"R", b"RP%06dpoint %d" % (i, i), 100 + i)
                          for i in range(points)]
        frames += [report(501, 0, b"V", identity=200000 + i,
                          variable=(b"VAR%05d" % i, b"value %d" % i, b"S"))
                   for i in range(variables)]
        frames += [report(501, 0, b"V", identity=300000 + i,
                          variable=(b"VAR%05d" % i, b"latest %d" % i, b"N"))
                   for i in range(changed)]
        # The latest restart point (a variable's report without one takes the
        # point's place, as it takes the text's), and the end.
        frames.append(report(501, 0, b"R", b"RP%06dthe last point" % points, 100 + points))
        frames.append(report(501, 3, b"E", b"RP999999the end of it", 400000))
        drain = threading.Thread(target=self.drain_exstaj, args=(points + 2,), daemon=True)
        drain.start()
        answers = self.report_all(frames)
        drain.join(sim_server.DEFAULT_TIMEOUT)
        self.assertFalse(drain.is_alive(), "the EXSTAJ of every report did not come")
        self.assertEqual(answers.count(b"OK"), len(frames))
        record = os.path.join(self.s.agent.settings["GLOBAL"]["job_root"],
                              "Global%5CJX7_JobObject_501", "reports")
        # Every report kept: 8.8 MB; what the end needs: the variables' 1 MB.
        self.assertLess(os.path.getsize(record), 3 << 20)
        self.kill_agent()
        self.restart_agent()
        # Sent again to the next agent, before JOB_INF: counted already (the
        # variable's first value, replaced since, does not come back).
        again = [files[1], frames[3 + points]]
        self.assertEqual(self.report_all(again), [b"OK", b"OK"])
        self.assertEqual(self.answer(job_inf(501, restart))["quitt"], b"OK")
        self.s.agent.wait_log("U02000190 %d|" % pid)
        with open(gate, "w") as f:
            f.write("go\n")
        end = self.ends([501])[501]
        self.assertEqual(end["retcode"], 3)
        # The end's text from the ninth character, the last restart point before it.
        self.assertEqual(end["info"], b"RP%06d" % points + b"the end of it".ljust(24))
        self.assertEqual(end["files"], (3, b"".join(b"\0/data/out%d-501\0" % i for i in range(3))))
        count, packed = end["variables"]
        self.assertEqual(count, variables)
        expected = b"".join(b"VAR%05d\0%s\0S" % (i, b"latest %d" % i if i < changed
                                                    else b"value %d" % i)
                            for i in range(variables))
        self.assertEqual(packed, expected)


if __name__ == "__main__":
    unittest.main()
