#!/usr/bin/python3
"""The command module end to end: jxagent logged on to the simulated server
(tests/peers/sim_server.py), which sends EXREQCMD and EXREQCAN and reads the
answers. The agent runs with [GLOBAL] logon off and the server allows
anonymous jobs, so the commands run under the agent's own account. Every
wait is for an event: a log line or a frame."""
import ctypes
import os
import struct
import subprocess
import sys
import unittest

_ROOT = os.environ.get("JX_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                        "..", "..")
sys.path.insert(0, os.path.join(_ROOT, "tests", "peers"))

import sim_server  # noqa: E402
from agent_harness import Agent  # noqa: E402
from sim_server import SimServer  # noqa: E402

AGENT = b"E2EAGENT"
SYSTEM = "SYS1"


def exstrtq2(cmd_timeout):
    values = {
        "system_name": SYSTEM, "major": 12, "release_id": "12.2", "rep_type": "DB",
        "anonymous_job": "Y", "anonymous_ft": "N", "log_to_db": "N", "enc_comp": "N",
        "ft_use_md5": "N", "keep_alive": 3600, "report": 30, "blksize": 1024,
        "cmd_timeout": cmd_timeout, "check_interval": 10, "ft_rst_life": 1, "rb_rt_time": 1,
        "ft_stat_timer": 1, "ft_rst_timer": 1, "ft_con_timeout": 1, "ft_report_time": 1,
    }
    return sim_server.TABLE.build("EXSTRTQ2", values, version=2)


def exreqcmd(command_id, command, report, max_rows=100):
    fixed = bytearray(sim_server.TABLE.build("EXREQCMD", {
        "ah_idnr": command_id, "max_rows": max_rows, "jobreport": report}))
    jcl = command.encode()
    fields, end = sim_server.TABLE.layout("EXREQCMD")
    struct.pack_into("<ii", fixed, fields["jcl_dist"][0], end, len(jcl))
    return bytes(fixed[:end]) + jcl


class Commands(unittest.TestCase):
    def setUp(self):
        self.server = SimServer()
        self.addCleanup(self.server.close)
        agent = Agent({"GLOBAL": {"logon": "0"}})
        self.addCleanup(agent.close)
        agent.settings["GLOBAL"]["job_root"] = os.path.join(agent.dir, "jobs")
        self.agent = agent
        cp = sim_server.start_logged_on(agent, self.server, exstrtq2(60), AGENT, SYSTEM)
        self.cp = cp

    def next_message(self, cp, name):
        """The next message of that name (others the agent sends on its own are passed by)."""
        while True:
            message = cp.read_message()
            self.assertIsNotNone(message, "no %s came" % name)
            if message["name"] == name or (name == "QUITT" and message["name"] == "QUITT"):
                return message

    def send(self, message):
        self.cp.send_sealed(sim_server.user_data(message, b"EXECCMD", 0,
                                                 callback=(b"*SERVER", b"CMDCLNT", 4711)))

    def test_output_comes_back(self):
        report = os.path.join(self.agent.dir, "cmd501.txt")
        self.send(exreqcmd(501, "echo a; echo b", report))
        answer = self.next_message(self.cp, "EXRESCMD")
        self.assertEqual(answer["ah_idnr"], 501)
        self.assertEqual(answer["rep_len"], 6)
        records = [value for kind, value in answer["records"]
                   if kind in (sim_server.USER_DATA, sim_server.USER_DATA_LONG)]
        self.assertEqual(records[0][32:], b"a\r\nb\r\n")
        self.agent.wait_log("U02000180 501|")
        self.assertFalse(os.path.exists(report))

    def test_exit_code_and_cancel_come_back_as_quitt(self):
        self.send(exreqcmd(601, "exit 7", os.path.join(self.agent.dir, "cmd601.txt")))
        answer = self.next_message(self.cp, "QUITT")
        self.assertEqual(answer["quitt"], b"NK")
        self.assertEqual(answer["msgnr"], 2000172)
        self.send(exreqcmd(602, "sleep 100", os.path.join(self.agent.dir, "cmd602.txt")))
        self.agent.wait_log("U02000169 602|")
        cancel = sim_server.TABLE.build("EXREQCAN", {"ah_idnr": 602})
        self.send(cancel)
        answer = self.next_message(self.cp, "QUITT")
        self.assertEqual(answer["msgnr"], 2001091)


def sndmail2(mail_id, subject, items):
    """SNDMAIL2 at the offsets of its layout: the subject (255 bytes, blank
    padded) at 16, the id at 272, the items' offset (288) and count at 276
    and 280; each item type, flag, two unused bytes, its 32-bit length and
    its text."""
    raw = bytearray(288)
    raw[0:16] = b"SNDMAIL201" + struct.pack("<Hi", 7, 99)
    raw[16:271] = subject.ljust(255)
    struct.pack_into("<iii", raw, 272, mail_id, 288, len(items))
    for kind, text in items:
        raw += kind + b" " + bytes(2) + struct.pack("<I", len(text)) + text
    return bytes(raw)


def enter_private_network():
    """A network namespace of this process's own with its loopback up (the
    mail library speaks to port 25 only): false where that is not allowed."""
    if os.geteuid() != 0:
        return False
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x40000000) != 0:  # CLONE_NEWNET
        return False
    return subprocess.run(["ip", "link", "set", "lo", "up"]).returncode == 0


class MailThroughTheAgent(unittest.TestCase):
    """A mail request through jxagent with the real libjxsmtp.so beside it,
    to the SMTP sink on 127.0.0.1:25 in a network namespace of the test's
    own (the simulated server and the agent live there too)."""

    @classmethod
    def setUpClass(cls):
        if not enter_private_network():
            raise unittest.SkipTest("needs root and a network namespace of its own")

    def setUp(self):
        self.sink = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(_ROOT, "tests", "peers", "smtp_sink.py"),
             "--listen", "127.0.0.1:25"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(self.sink.wait)
        self.addCleanup(self.sink.stdout.close)
        self.addCleanup(self.sink.stdin.close)
        self.assertTrue(self.sink.stdout.readline().startswith(b"ready "))
        self.server = SimServer()
        self.addCleanup(self.server.close)
        agent = Agent({"GLOBAL": {"logon": "0"}})
        self.addCleanup(agent.close)
        self.agent = agent
        self.cp = sim_server.start_logged_on(agent, self.server, exstrtq2(60), AGENT, SYSTEM)

    def test_a_mail_request_reaches_the_smtp_server(self):
        self.cp.send_sealed(sim_server.user_data(
            sndmail2(4242, b"Nightly run", [
                (b"S", b"127.0.0.1"), (b"F", b"agent@example.org"),
                (b"R", b"ops@example.org;dev@example.org"),
                (b"T", b"All jobs ended.\r\n.leading dot\r\n")]),
            b"JXEXVAR", 0, callback=(b"*SERVER", b"MAILCLNT", 77)))
        while True:
            answer = self.cp.read_message()
            self.assertIsNotNone(answer, "no answer to SNDMAIL2")
            if answer["name"] == "QUITT":
                break
        self.assertEqual((answer["quitt"], answer["msgnr"], answer["msg"]),
                         (b"OK", 0, b"SNDMAIL2"))
        record = self.sink.stdout.readline().split()
        self.assertEqual(record[0], b"message")
        fields = dict(item.split(b"=", 1) for item in record[1:])
        self.assertEqual(bytes.fromhex(fields[b"from"].decode()), b"agent@example.org")
        self.assertEqual([bytes.fromhex(x.decode()) for x in fields[b"to"].split(b",")],
                         [b"ops@example.org", b"dev@example.org"])
        data = bytes.fromhex(fields[b"data"].decode())
        self.assertIn(b"Subject: Nightly run", data)
        self.assertIn(b"\r\n\r\nAll jobs ended.\r\n.leading dot\r\n", data)


if __name__ == "__main__":
    unittest.main()
