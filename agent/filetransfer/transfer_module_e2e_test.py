#!/usr/bin/python3
"""The agent-to-agent transfer module ("JXFTXEX") end to end: one jxagent
logged on to the simulated server (tests/peers/sim_server.py) with [GLOBAL]
logon on and a test user of its own (tests/peers/test_user.py, root only).
The server sends FTXSEND, FTXREPG, FTXCANC, FTXDEL and FTXINF; requests are
written and answers read with struct at the offsets of the messages'
layouts, written out here. The partner is a PeerAgent of the simulated
server: the agent opens a secured link to it with the token the server
delegates, and the sending session starts once the link is up; its thread
logs the user on (a PAM step the test holds with a lock file), opens the
status store and asks the partner to receive (FTXRECV); the partner never
answers, so the sender waits until its link closes. Every wait is for an
event: a frame or a log line."""
import fcntl
import os
import shutil
import struct
import sys
import tempfile
import unittest

_ROOT = os.environ.get("JX_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                        "..", "..")
sys.path.insert(0, os.path.join(_ROOT, "tests", "peers"))

import sim_server  # noqa: E402
import test_user  # noqa: E402
from agent_harness import Agent  # noqa: E402
from sim_server import SimServer  # noqa: E402

AGENT = b"E2EAGENT"
SYSTEM = "SYS1"
MODULE = b"JXFTXEX"
SENDER = b"JPEXEC_R"

# A logon's PAM step that waits while the test holds the lock file "gate".
GATE_SCRIPT = "#!/bin/sh\nflock -s %(gate)s true\nexit 0\n"


# --- Messages, at their layouts' offsets ------------------------------------

def header(name, client=7, user=99):
    return struct.pack("<8s2sHi", name.ljust(8), b"01", client, user)


def ftxsend(number, src_file, login, cipher, wildcard=b"N", rest=b"", port=5555, token=b"G" * 200):
    """FTXSEND: the header, FTXSNDRCV (768 bytes) and its variable parts."""
    body = bytearray(header(b"FTXSEND") + bytes(768))
    struct.pack_into("<i", body, 16, number)
    body[40:240] = login.encode().ljust(200)
    body[304:504] = b" " * 200
    body[568:600] = b"PARTNER".ljust(32)
    body[604:612] = b"BNNN0" + b"0" + wildcard + b"N"
    body[612:644] = b"PARTNER".ljust(32)
    body[644:708] = b"127.0.0.1".ljust(64)
    struct.pack_into("<iiii", body, 708, port, 1, 4, 2)
    body[758:760] = b"NN"
    parts = []

    def part(at, value):
        if value:
            struct.pack_into("<ii", body, at, len(body) + sum(len(p) for p in parts), len(value))
            parts.append(value)

    part(24, src_file.encode())
    part(32, b"/target/")
    part(740, token)
    part(748, rest)
    part(768, cipher)
    return bytes(body) + b"".join(parts)


def small(name, number, *ints):
    return header(name) + struct.pack("<i%di" % len(ints), number, *ints)


def read_sendq(raw):
    number, dist, length = struct.unpack_from("<iii", raw, 36)
    return {"ah_idnr": struct.unpack_from("<i", raw, 16)[0], "msl_no": number,
            "text": raw[dist:dist + length]}


def read_quitt(raw):
    return {"quitt": raw[16:18], "msg": raw[20:28], "msgnr": struct.unpack_from("<i", raw, 36)[0]}


# --- The agent --------------------------------------------------------------

@unittest.skipIf(test_user.available(), test_user.available() or "")
class TransferModule(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="jxftx-")
        os.chmod(cls.work, 0o755)
        cls.gate = os.path.join(cls.work, "gate")
        with open(cls.gate, "w"):
            pass
        os.chmod(cls.gate, 0o644)
        script = os.path.join(cls.work, "gate.sh")
        with open(script, "w") as f:
            f.write(GATE_SCRIPT % {"gate": cls.gate})
        os.chmod(script, 0o755)
        cls.gated_service = ("auth requisite pam_exec.so quiet %s\n"
                             "auth required pam_unix.so nodelay\n"
                             "account required pam_unix.so\n" % script)
        cls.user = test_user.TestUser(cls.gated_service)
        # What the senders read: a file and a directory the user may read.
        cls.source = os.path.join(cls.user.home, "x.txt")
        with open(cls.source, "w") as f:
            f.write("x\n")
        os.chmod(cls.source, 0o644)
        os.makedirs(os.path.join(cls.user.home, "in"), mode=0o755, exist_ok=True)
        cls.server = SimServer()
        cls.peer = sim_server.PeerAgent(name=b"PARTNER")
        cls.agent = Agent({"GLOBAL": {"logon": "1", "pam_service": cls.user.service}})
        try:
            values = dict(sim_server.EXSTRTQ2_VALUES, log_to_db=b"N", anonymous_ft=b"N",
                          ft_stat_timer=60, ft_report_time=60, ft_con_timeout=600)
            message = sim_server.TABLE.build("EXSTRTQ2", dict(
                values, ip_dist=sim_server.TABLE.message_size("EXSTRTQ2", 2), ip_len=9),
                version=2) + b"127.0.0.1"
            cls.cp = sim_server.start_logged_on(cls.agent, cls.server, message, AGENT, SYSTEM)
            cls.cp.environment = values
            cls.agent.wait_log("U02001093 Command|")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.server.close()
        cls.peer.close()
        cls.user.remove()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.round_trip()

    def round_trip(self):
        """EXQUERY answered: the loop is free, and no answer came first.
        (FTXSTA and FTXWRITE of the sessions' own timers may come any time.)"""
        self.cp.send_request("EXQUERY", {"srvtime": sim_server.timestamp(1234567890)}, number=9)
        message = self.cp.serve(lambda m: m is not None and m["name"] in (
            "EXINFO", "FTXSENDQ", "QUITT"), what="EXINFO")
        self.assertEqual(message["name"], "EXINFO")

    def send(self, message):
        self.cp.send_request(None, raw=message, module=MODULE, sender=SENDER, number=31)

    def answer(self, *names):
        message = self.cp.serve(lambda m: m is not None and m["name"] in names,
                                what=" or ".join(names))
        return message["raw"]

    def request(self, number, src_file=None, wildcard=b"N", password=None):
        """FTXSEND to PARTNER with the token the server delegates for it."""
        src_file = self.source if src_file is None else src_file
        return ftxsend(number, src_file, self.user.login(), self.user.cipher(number, password),
                       wildcard, port=self.peer.port,
                       token=self.peer.delegation(self.cp.agent_key, AGENT))

    def link_partner(self):
        """The agent's link to the partner, greeted and secured: the
        session starts."""
        link, _ = self.peer.link(flags=0xE0)
        self.peer.accept_context(link)
        return link

    def start_sender(self, number, src_file=None, wildcard=b"N"):
        """The sending session's link (closing it ends the session's wait)."""
        self.send(self.request(number, src_file, wildcard))
        return self.link_partner()

    # --- Tests ------------------------------------------------------------

    def test_duplicates_unknown_names_and_ids(self):
        link = self.start_sender(5001)
        self.agent.wait_log("U02000229 5001|")
        self.agent.wait_log("Transfer 5001 runs as ")
        self.send(self.request(5001))
        refused = read_sendq(self.answer("FTXSENDQ"))
        self.assertEqual((refused["ah_idnr"], refused["msl_no"], refused["text"]),
                         (5001, 63048, b"5001|"))
        # Names the module does not handle and ids without a session: nothing.
        for message in (small(b"FTXDATA", 5001), small(b"FTXCANC", 9999),
                        small(b"FTXDEL", 9999), small(b"FTXREPG", 9999, 4096, 0, 0)):
            self.send(message)
        self.round_trip()
        # FTXDEL marks it; the timer reaps it; the id may come again.
        # The sender ends its transfer (FTXEND) and ends once the link goes.
        self.send(small(b"FTXDEL", 5001))
        link.close()
        self.agent.wait_log("U02000230 5001|")
        link = self.start_sender(5001)
        self.agent.wait_log("U02000229 5001|", count=2)
        self.send(small(b"FTXDEL", 5001))
        link.close()
        self.agent.wait_log("U02000230 5001|", count=2)

    def test_a_session_held_at_its_logon_then_reported_deleted_and_reopened(self):
        number = 5002
        with open(self.gate) as gate:
            fcntl.flock(gate, fcntl.LOCK_EX)
            link = self.start_sender(number, "in/*.log", b"Y")
            self.agent.wait_log("U02000229 %d|" % number)
            # The logon waits at the gate; the loop answers the server. The
            # store and its report are opened before the logon, so a report
            # request may already be answered.
            self.send(small(b"FTXREPG", number, 4096, 0, 0))
            self.cp.send_request("EXQUERY", {"srvtime": sim_server.timestamp(1234567890)},
                                 number=9)
            held = []
            self.cp.serve(lambda m: m is not None and (held.append(m) or m["name"] == "EXINFO"),
                          what="EXINFO")
        blocks = [m["raw"] for m in held if m["name"] == "FTXWRITE"]
        # The source is the user's, relative to the user's home.
        self.agent.wait_log("Transfer %d runs as '%s', source '%s'." % (
            number, self.user.login(), os.path.join(self.user.home, "in")))
        # While the transfer runs a block may wait for more lines: a later
        # request sends it.
        block = None
        for _ in range(3):
            # A block already taken is acknowledged by its last id (at 24).
            last = struct.unpack_from("<i", blocks[-1], 24)[0] if blocks else 0
            self.send(small(b"FTXREPG", number, 4096, last, 0))
            self.cp.send_request("EXQUERY", {"srvtime": sim_server.timestamp(1234567890)},
                                 number=9)
            seen = []
            self.cp.serve(lambda m: seen.append(m) or m["name"] == "EXINFO", what="EXINFO")
            blocks += [m["raw"] for m in seen if m["name"] == "FTXWRITE"]
            # The lines: the first block that holds any.
            block = next((b for b in blocks if struct.unpack_from("<i", b, 28)[0] >= 1), None)
            if block:
                break
        self.assertIsNotNone(block, "no FTXWRITE answered")
        self.assertEqual(struct.unpack_from("<i", block, 16)[0], number)
        self.assertGreaterEqual(struct.unpack_from("<i", block, 28)[0], 1, block)
        self.assertIn(b"in/*.log", block)
        # Block size 0: no answer.
        self.send(small(b"FTXREPG", number, 0, 0, 0))
        self.round_trip()

        self.send(small(b"FTXDEL", number))
        link.close()
        self.agent.wait_log("U02000230 %d|" % number)
        self.round_trip()

    def test_a_user_the_password_does_not_log_on_ends_with_ftxsendq(self):
        number = 5003
        self.send(self.request(number, password="wrong password"))
        self.link_partner()
        refused = read_sendq(self.answer("FTXSENDQ"))
        self.assertEqual((refused["ah_idnr"], refused["msl_no"]), (number, 63031))
        self.agent.wait_log("U02000230 %d|" % number)
        self.assertNotIn(b"wrong password", refused["text"])

    def test_z_shutdown_with_sessions_starting_running_and_cancelled(self):
        """Last: the agent stops. A session held at its logon is only asked
        to stop and ends as one that never had a state, also when its logon
        then fails; a running one ends 'E', a cancelled one is left alone."""
        links = []
        for number in (5011, 5012):
            links.append(self.start_sender(number))
            self.agent.wait_log("Transfer %d runs as " % number)
        self.send(small(b"FTXCANC", 5012))
        self.agent.wait_log("U00011424 5012")
        # The cancelled sender waits for the partner's FTXENDQ, which this
        # partner never sends: its link closes instead.
        links[1].close()
        with open(self.gate) as gate:
            fcntl.flock(gate, fcntl.LOCK_EX)
            # The logon of 5014 fails once it passes the gate.
            for number, password in ((5010, None), (5014, "wrong password")):
                self.send(self.request(number, password=password))
                self.link_partner()
                self.agent.wait_log("U02000229 %d|" % number)
            self.cp.send_shutdown()
            # The close has asked every session; the held logons may go on.
            self.agent.wait_log("U00063051 5010")
            self.agent.wait_log("U00063051 5014")
        self.cp.expect("EXSTOP")
        self.assertEqual(self.agent.wait_exit(), 0, self.agent.output("stderr.txt")[-4000:])
        log = self.agent.log.read()
        self.assertIn("U00063051 5011", log)
        self.assertNotIn("U00063051 5012", log)
        # Neither held session ever had a state, though the logon of one failed.
        self.assertIn("U00063031 5014|", log)
        self.assertIn("U00063049 5010", log)
        self.assertIn("U00063049 5014", log)
        self.assertIn("Waiting for File Transfer threads ...", log)
        self.assertGreaterEqual(log.count("U02000135 "), 4)
        errors = self.agent.output("stderr.txt")
        self.assertNotIn(b"Sanitizer", errors)


if __name__ == "__main__":
    unittest.main()
