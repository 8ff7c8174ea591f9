#!/usr/bin/python3
"""jxagent's report module end to end, against the simulated server
(sim_server.py): a report read block by block (REP_GET, REP_QUIT, REP_END),
REP_STOP, a process-write request, a request naming a user, whose logon
runs off the loop (the server's EXQUERY is answered meanwhile) and whose
answer comes through the send queue, and the diagnostic command shell
("<AGENTSHELL>" names). Every wait is for an event."""
import glob
import os
import re
import resource
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import sim_server  # noqa: E402
from kernel_test import KernelCase  # noqa: E402

REPORT_MODULE = b"JXREPEX"


def lines(count):
    """Lines of 48 characters and CR LF: two fill a block of 100."""
    return b"".join(b"line %-43d\r\n" % i for i in range(1, count + 1))


class ReportRequests:
    def rep_get(self, cp, path, **values):
        fields = {"ah_idnr": 4711, "filename": path, "rep_ah_idnr": 815, "rep_rh_idnr": 816,
                  "rep_type": b"REP", "rep_blk": 0, "blksize": 100, "maxblk": 1000}
        fields.update(values)
        cp.send_request("REP_GET", fields, module=REPORT_MODULE, sender=b"JPEXEC", number=31)

    def rep_quit(self, cp, block, msgnr=0):
        cp.send_request("REP_QUIT", {"ah_idnr": 4711, "rep_ah_idnr": 815, "rep_type": b"REP",
                                     "rep_blk": block, "msgnr": msgnr},
                        module=REPORT_MODULE, sender=b"JXREPRTR", number=31)


class Reports(ReportRequests, KernelCase):
    def test_report_block_by_block(self):
        agent, cp = self.logged_on()
        path = os.path.join(agent.dir, "report.txt")
        content = lines(6)
        with open(path, "wb") as f:
            f.write(content)
        self.rep_get(cp, path, erase=b"1")
        data = cp.expect("REP_DATA")
        self.assertEqual(data["module"], b"JXREPRTR")
        self.assertEqual((data["ah_idnr"], data["rep_blk"]), (4711, 0))
        self.assertEqual((data["totalsize"], data["transfered"], data["reccnt"]), (300, 100, 2))
        self.assertEqual(data["raw"][72:], content[:100])
        callback = dict(sim_server.records(
            next(v for k, v in data["records"] if k == sim_server.CALL_BACK_INFO)))
        self.assertEqual(callback[sim_server.ROUTINE_NAME], b"JXREPEX ")
        got = data["raw"][72:]
        for block in (2, 3):
            self.rep_quit(cp, block)
            data = cp.expect("REP_DATA")
            self.assertEqual(data["rep_blk"], block)
            got += data["raw"][72:]
        self.assertEqual(got, content)
        self.rep_quit(cp, 4)
        end = cp.expect("REP_END")
        self.assertEqual(end["module"], b"JPEXEC_R")
        self.assertEqual((end["msgnr"], end["totalsize"], end["transfered"], end["reccnt"]),
                         (0, 300, 300, 6))
        agent.wait_log("U00029001 4711|")
        self.assertFalse(os.path.exists(path))

        # A FIFO is refused at once; REP_STOP ends an open transfer.
        fifo = os.path.join(agent.dir, "fifo")
        os.mkfifo(fifo)
        self.rep_get(cp, fifo)
        self.assertEqual(cp.expect("REP_END")["msgnr"], 29003)
        with open(path, "wb") as f:
            f.write(content)
        self.rep_get(cp, path)
        cp.expect("REP_DATA")
        cp.send_request("REP_STOP", {}, module=REPORT_MODULE, sender=b"")
        agent.wait_log("U00029002 4711|")
        self.rep_quit(cp, 2)
        self.assertEqual(cp.expect("REP_END")["msgnr"], 29005)

    def test_process_write(self):
        agent, cp = self.logged_on()
        target = os.path.join(agent.dir, "new", "dir", "out.txt")
        text = b"one\r\ntwo\r\n"
        attributes = b"NL=LF"
        fixed = sim_server.TABLE.message_size("PRCWRITE", 1)
        name = target.encode()
        cp.send_request("PRCWRITE", {
            "ah_idnr": 77, "mode": b"A",
            "file_dist": fixed, "file_len": len(name),
            "text_dist": fixed + len(name), "text_len": len(text),
            "attr_dist": fixed + len(name) + len(text), "attr_len": len(attributes),
        }, tail=name + text + attributes, module=REPORT_MODULE, sender=b"JXSRVTST", number=5)
        quitt = cp.expect("QUITT")
        self.assertEqual((quitt["quitt"], quitt["msgnr"], quitt["msg"]),
                         (b"OK", 2000218, b"PRCWRITE"))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"one\ntwo\n")

    def test_a_user_request_answers_through_the_queue(self):
        agent, cp = self.logged_on()
        path = os.path.join(agent.dir, "report.txt")
        with open(path, "wb") as f:
            f.write(lines(2))
        # Passwords that are no user's: the logons on a worker thread fail.
        # The first one's lies past the message's end (it reads as none).
        password = b"0000000016" + b"x" * 16
        fixed = sim_server.TABLE.message_size("REP_GET", 1)
        self.rep_get(cp, path, logininfo=b"nobody", pwd_dist=fixed, pwd_len=len(password))
        fields = {"ah_idnr": 4712, "filename": path, "rep_ah_idnr": 815, "rep_type": b"REP",
                  "blksize": 100, "maxblk": 1000, "logininfo": b"nobody",
                  "pwd_dist": fixed, "pwd_len": len(password)}
        cp.send_request("REP_GET", fields, tail=password, module=REPORT_MODULE,
                        sender=b"JPEXEC", number=32)
        cp.send_request("EXQUERY", {"srvtime": sim_server.timestamp(1234567890)}, number=9)
        ends = []
        cp.serve(lambda m: m is not None and m["name"] == "REP_END" and
                 (ends.append(m) or len(ends) == 2), what="two REP_END")
        self.assertIn("EXINFO", [m["name"] for m in cp.received])
        self.assertEqual(sorted((m["ah_idnr"], m["msgnr"]) for m in ends),
                         [(4711, 29003), (4712, 29003)])
        agent.wait_log("U00029003 " + path + "|1326|")


SHELL_ON = {"GLOBAL": {"allow_agentshell": "1"}}


def base26(n):
    digits = "0123456789abcdefghijklmnop"
    text = ""
    while True:
        text = digits[n % 26] + text
        n //= 26
        if n == 0:
            return text


class AgentShell(ReportRequests, KernelCase):
    def shell(self, cp, command):
        """Runs a shell command; its output (the report's CR LF lines read
        as LF lines) and the REP_END."""
        self.rep_get(cp, "<AGENTSHELL>" + command, blksize=8192)
        output = b""
        block = 1
        while True:
            m = cp.serve(lambda m: m is not None and m["name"] in ("REP_DATA", "REP_END"),
                         what="REP_DATA or REP_END")
            if m["name"] == "REP_END":
                return output.decode("latin-1").replace("\r\n", "\n"), m
            output += m["raw"][72:]
            block += 1
            self.rep_quit(cp, block)

    def test_get_pid_and_shell_off(self):
        agent, cp = self.logged_on(settings=SHELL_ON)
        agent.wait_log("U00063070")
        output, end = self.shell(cp, "  get_pid  ")
        self.assertEqual(output, "PID=%d\n" % agent.process.pid)
        self.assertEqual(end["msgnr"], 0)
        self.assertFalse(os.path.exists(os.path.join(
            agent.dir, "temp", "agentshell", "agent_A%s.out" % base26(4711))))
        self.assertEqual(base26(27), "11")
        self.assertEqual(base26(15), "f")

        off, cp = self.logged_on()
        output, end = self.shell(cp, "GET_PID")
        self.assertEqual((output, end["msgnr"]), ("", 29003))

    def test_handles_tcp_and_environment(self):
        secrets = {"JXE2E_PASSWORD": "pw-e2e", "JXE2E_SECRET": "sec-e2e",
                   "JXE2E_TOKEN": "tok-e2e"}
        agent, cp = self.logged_on(settings=SHELL_ON, env=dict(secrets, JXE2E_PLAIN="seen"))
        env, _ = self.shell(cp, "GET_ENV")
        for name, value in secrets.items():
            self.assertIn("%s=********\n" % name, env)
            self.assertNotIn(value, env)
        self.assertIn("JXE2E_PLAIN=seen\n", env)

        tcp, _ = self.shell(cp, "GET_TCP_HANDLES")
        agent_end = cp.sock.getpeername()
        server_end = cp.sock.getsockname()
        self.assertIn("State=TCP_STATE_ESTAB; Local=%s:%d; Remote=%s:%d; Created: 0/0/0:00:0.0\n"
                      % (agent_end[0], agent_end[1], server_end[0], server_end[1]), tcp)
        self.assertRegex(tcp, r"State=TCP_STATE_LISTEN; Local=[0-9.]+:%d; " % agent.port)

        handles, _ = self.shell(cp, "GET_HANDLES")
        last = handles.rstrip("\n").rsplit("\n", 1)[-1]
        counters = re.fullmatch(
            r"File=\d+; Socket=(\d+); Directory=\d+; Symlink=0; Pipe=0; Block=0; Char=0; "
            r"Unknown=\d+; Job=0; Process=0; Thread=0; Event=\d+; Section=0; Key=0; ALPC=0; "
            r"Semaphore=0; Mutant=0; Timer=0; IOCompletion=0; TpWorkerFactory=0; "
            r"WindowStation=0;", last)
        self.assertIsNotNone(counters, last)
        self.assertEqual(int(counters.group(1)), handles.count(" Socket: State="))
        self.assertIn(" Socket: State=TCP_STATE_ESTAB; Local=%s:%d;" % agent_end, handles)

    def test_put_bin(self):
        agent, cp = self.logged_on(settings=dict(SHELL_ON, **{"TCP/IP": {"maxMsgSize": "2000"}}))
        path = os.path.join(agent.dir, "Ten.Bin")
        with open(path, "wb") as f:
            f.write(b"0123456789")
        output, end = self.shell(cp, "PUT_BIN 100,STORE1,RES1,N," + path)
        self.assertEqual(output, "Client\t: 100\nStorage\t: STORE1\nRessource\t: RES1\n"
                         "Overwrite\t: N\nFile\t: %s\nFile '%s', 10 bytes loaded into storage "
                         "Object '100:STORE1/RES1'.\n" % (path, path))
        # The message's own "name" element hides its name: read the header.
        def bin_put(m):
            return m is not None and m["raw"][:8] == b"BIN_PUT "
        put = next((m for m in cp.received if bin_put(m)), None) or \
            cp.serve(bin_put, what="BIN_PUT")
        self.assertEqual(len(put["raw"]), 1030)
        self.assertEqual(put["raw"][:10], b"BIN_PUT 01")
        self.assertEqual(put["raw"][1020:], b"0123456789")
        self.assertEqual(put["module"], b"JXVAREXR")
        agent.wait_log("PUT_BIN loads file '%s', 10 bytes" % path)

        big = os.path.join(agent.dir, "big.bin")
        with open(big, "wb") as f:
            f.write(b"x" * 2001)
        output, _ = self.shell(cp, "PUT_BIN 1,S,R,Y," + big)
        self.assertIn("File '%s' exceeds the size limit of 2000 bytes." % big, output)
        agent.wait_log("PUT_BIN refused file '%s' of 2001 bytes" % big)

    def test_crash_dump_ends_the_agent(self):
        agent, cp = self.logged_on(settings=SHELL_ON)
        self.rep_get(cp, "<AGENTSHELL>GO_CRASH_DUMP")
        self.assertEqual(agent.wait_exit(), -signal.SIGFPE)
        self.assertTrue(agent.logged("Agent will abort processing, exception - divide by zero!"))
        # Named after the agent's ini file (agent.ini, not jxagent.ini) and by
        # the local date and time of the crash, as its first line says.
        logs = glob.glob(os.path.join(agent.dir, "temp", "*crash_*.log"))
        self.assertEqual(len(logs), 1, logs)
        name = re.fullmatch(r"agent_crash_(\d{4})-(\d\d)-(\d\d)_(\d\d)-(\d\d)-(\d\d)\.(\d{3})\.log",
                            os.path.basename(logs[0]))
        self.assertIsNotNone(name, logs[0])
        with open(logs[0], "rb") as f:
            crash = f.read()
        y, mo, d, h, mi, s, ms = name.groups()
        self.assertTrue(crash.startswith(("Crash time %s/%s/%s %s:%s:%s.%d\r\n" % (
            d, mo, y, h, mi, s, int(ms))).encode()), crash[:40])
        self.assertIn(b"Exception information, code 0xC000008E - SIGFPE: Floating point exception"
                      b", FPE_FLTDIV: floating-point divide by zero\r\n", crash)
        # Standard error names it too (no prefix: not under systemd; no core: dumps are off).
        self.assertIn(b"\njxagent: The program crashed (SIGFPE: Floating point exception, "
                      b"FPE_FLTDIV: floating-point divide by zero); crash file '%s'.\n"
                      % logs[0].encode(), b"\n" + agent.output("stderr.txt"))
        # The crashing (loop) thread's stack, and the message areas: in the
        # crash file; the log names the file and holds no dump.
        self.assertIn(b"\r\nStack of the crashing thread %d:\r\n\t#0\t" % agent.process.pid, crash)
        log = agent.log.read()
        for title in ("Input area", "Output area"):
            size = re.search(r"DUMP: %s \((\d+) bytes\) in the crash file %s" % (
                title, re.escape(logs[0])), log)
            self.assertIsNotNone(size, log[-3000:])
            self.assertIn(b"\r\nDUMP: %s (%s bytes)\r\n                       00000000" % (
                title.encode(), size.group(1).encode()), crash)
        self.assertNotRegex(log, r" {23}[0-9A-F]{8}[ =]  ")

    def test_a_crash_under_systemd_names_its_files_and_its_core_dump_goes_beside_them(self):
        # The settings ask for dumps (a yes/no word with a comment behind it: the
        # comment is none of the value); systemd (INVOCATION_ID) reads standard error.
        agent, cp = self.logged_on(settings={"TRACE": {"CaptureDump": "on ; dumps wanted"}},
                                   env={"INVOCATION_ID": "e2e"})
        # A small core: where it goes is what counts here.
        resource.prlimit(agent.process.pid, resource.RLIMIT_CORE, (1 << 20, 1 << 20))
        agent.signal(signal.SIGSEGV)
        self.assertEqual(agent.wait_exit(), -signal.SIGSEGV)
        (crash,) = glob.glob(os.path.join(agent.dir, "temp", "agent_crash_*.log"))
        with open(crash, "rb") as f:
            text = f.read().decode("latin-1")
        named = re.search(r"\r\nCore dump is (written|handed) by the system to '([^']*)'\.\r\n",
                          text)
        self.assertIsNotNone(named, text[-600:])
        core = named.group(2)
        where = "core dump handed to '%s'" % core if named.group(1) == "handed" else \
            "core dump '%s'" % core
        stderr = agent.output("stderr.txt").decode("latin-1")
        self.assertIn("<3>jxagent: The program crashed (SIGSEGV: Segmentation fault, SI_USER: "
                      "sent by kill (process %d, user %d)); crash file '%s'; %s.\n"
                      % (os.getpid(), os.getuid(), crash, where), stderr)
        with open("/proc/sys/kernel/core_pattern") as f:
            pattern = f.read().strip()
        if pattern.startswith(("|", "/")):
            return  # the system keeps its cores elsewhere, as the crash file says
        # Beside the crash file, in a directory of this crash; nothing where it ran.
        self.assertEqual(os.path.dirname(core), crash[:-len(".log")] + ".core")
        self.assertTrue(os.path.isfile(core), "the kernel wrote no core at %s" % core)
        self.assertEqual([n for n in os.listdir(agent.dir) if n.startswith("core")], [])

    def test_a_fault_signal_from_outside_lists_where_the_loop_thread_waited(self):
        agent, cp = self.logged_on()
        agent.signal(signal.SIGSEGV)
        self.assertEqual(agent.wait_exit(), -signal.SIGSEGV)
        logs = glob.glob(os.path.join(agent.dir, "temp", "agent_crash_*.log"))
        self.assertEqual(len(logs), 1, logs)
        with open(logs[0], "rb") as f:
            crash = f.read()
        self.assertIn(b"code 0xC0000005 - SIGSEGV: Segmentation fault, SI_USER: sent by kill "
                      b"(process %d, user %d)\r\n" % (os.getpid(), os.getuid()), crash)
        # The loop thread got it: its own stack, from the instruction the
        # signal interrupted on, whatever handlers the ring names last.
        stack = crash.split(b"\r\nStack of the crashing thread %d:\r\n" % agent.process.pid)[1]
        frames = stack.split(b"\r\n\r\n")[0].split(b"\r\n")
        rip = re.search(rb"rip=([0-9A-F]{16}) ", crash).group(1)
        self.assertTrue(frames[0].startswith(b"\t#0\t" + rip + b"\t"), (rip, frames))
        self.assertTrue(frames[-1].startswith(b"\t#%d\t" % (len(frames) - 1)), frames)


if __name__ == "__main__":
    unittest.main()
