#!/usr/bin/python3
"""Agent-to-agent transfers end to end: two jxagent processes, AGENTA and
AGENTB, each logged on to a simulated server of its own
(tests/peers/sim_server.py); the server gives AGENTA an FTXSEND, AGENTA
opens a secured link to AGENTB and the files move with the real sender
and receiver threads. `md5sum` over both trees is the oracle; what the
server hears (FTXSENDQ, FTXSTA, FTXWRITE) must agree with it. Every wait
is for an event: a message, a log line, a file."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

_ROOT = os.environ.get("JX_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                        "..", "..")
sys.path.insert(0, os.path.join(_ROOT, "tests", "peers"))

import sim_server  # noqa: E402

A = b"AGENTA"
B = b"AGENTB"
SYSTEM = "SYS1"


def tree_digest(root):
    """'md5  ./path' of every file, sorted, then every directory."""
    files = subprocess.run("cd '%s' && find . -type f -print0 | sort -z | xargs -0 -r md5sum"
                           % root, shell=True, check=True, capture_output=True).stdout
    dirs = subprocess.run("cd '%s' && find . -type d | sort" % root, shell=True, check=True,
                          capture_output=True).stdout
    return files + dirs


def report_numbers(raw):
    """The message numbers of an FTXWRITE's lines: count at 28, lines from
    32 on, each 32 bytes (msl_id at 16, its text's length at 24) and the text."""
    count = struct.unpack_from("<i", raw, 28)[0]
    at, numbers = 32, []
    for _ in range(count):
        numbers.append(struct.unpack_from("<i", raw, at + 16)[0])
        at += 32 + struct.unpack_from("<i", raw, at + 24)[0]
    return numbers


def temp_files(root):
    found = []
    for directory, _, names in os.walk(root):
        found += [os.path.join(directory, n) for n in names if n.endswith(".tmp")]
    return found


_Case = unittest.TestCase


class TransferTestCase(_Case):
    """Two agents started once per class."""

    @classmethod
    def setUpClass(cls):
        cls.agents, cls.servers, cls.cps = sim_server.start_transfer_agents(
            (A, B), system=SYSTEM, ft_con_timeout=120)
        cls.work = tempfile.mkdtemp(prefix="ftx-e2e-")

    @classmethod
    def tearDownClass(cls):
        for agent in cls.agents.values():
            agent.close()
        for server in cls.servers.values():
            server.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def token(self, opener, partner):
        return sim_server.delegation(self.cps[opener].agent_key, opener, partner,
                                     self.cps[partner].agent_key)

    def send(self, number, src, dst, **values):
        message = sim_server.ftxsend(number, B, b"127.0.0.1", self.agents[B].port,
                                     self.token(A, B), dst_host=B, src_file=src.encode(),
                                     dst_file=dst.encode(), **values)
        self.cps[A].send_ftxsend(message)

    def round_trip(self, name):
        """EXQUERY answered: the agent's loop is free."""
        cp = self.cps[name]
        cp.send_request("EXQUERY", {"srvtime": sim_server.timestamp(1234567890)}, number=9)
        cp.serve(lambda m: m is not None and m["name"] == "EXINFO", what="EXINFO")

    def server_messages(self, number, until_final=True):
        """FTXSENDQ, FTXSTA and FTXWRITE of the transfer up to its final
        FTXSTA ('F', 'E' or 'C')."""
        cp = self.cps[A]

        def final():
            return any(m["name"] == "FTXSTA" and m["ah_idnr"] == number and
                       m["status_flag"] in (b"F", b"E", b"C") for m in cp.transfers)
        if until_final and not final():
            cp.serve(lambda m: final(), what="the final FTXSTA of %d" % number, timeout=600)
        return [m for m in cp.transfers if m.get("ah_idnr") == number]

    def wait_end(self, number):
        self.agents[A].wait_log("U00011408 %d" % number, timeout=600)
        self.agents[B].wait_log("U00011408 %d" % number, timeout=600)


class Transfers(TransferTestCase):

    def make_tree(self, root, files):
        os.makedirs(os.path.join(root, "empty"))
        for i in range(files):
            sub = os.path.join(root, "d%02d" % (i % 40), "e%d" % (i % 3))
            os.makedirs(sub, exist_ok=True)
            size = 0 if i % 17 == 0 else (i * 131) % 9000
            with open(os.path.join(sub, "f%04d.dat" % i), "wb") as f:
                f.write(os.urandom(size))

    def check_server_view(self, number, src):
        messages = self.server_messages(number)
        sendq = [m for m in messages if m["name"] == "FTXSENDQ"]
        self.assertEqual(len(sendq), 1)
        count = sum(len(names) for _, _, names in os.walk(src))
        size = sum(os.path.getsize(os.path.join(d, n)) for d, _, ns in os.walk(src) for n in ns)
        self.assertEqual((sendq[0]["msl_no"], sendq[0]["files_total"], sendq[0]["size_total"]),
                         (0, count, size))
        final = [m for m in messages if m["name"] == "FTXSTA"][-1]
        self.assertEqual(final["status_flag"], b"F")
        self.assertEqual((final["files_total"], final["files_successful"]), (count, count))
        self.assertEqual(final["sent_size"], size)
        # The server asks for the report: it ends with the final number.
        cp = self.cps[A]
        cp.send_request("FTXREPG", {"ah_idnr": number, "block_size": 32000, "last_id": 0},
                        module=b"JXFTXEX", number=11)

        def reported():
            return any(m["name"] == "FTXWRITE" and m["ah_idnr"] == number and
                       11408 in report_numbers(m["raw"]) for m in cp.transfers)
        if not reported():
            cp.serve(lambda m: reported(), what="FTXWRITE with 11408", timeout=120)

    def test_a_large_file_arrives_byte_identical_while_both_agents_serve(self):
        src = os.path.join(self.work, "big", "src")
        dst = os.path.join(self.work, "big", "dst")
        os.makedirs(src)
        os.makedirs(dst)
        with open(os.path.join(src, "random.bin"), "wb") as f:
            for _ in range(100):
                f.write(os.urandom(1 << 20))
        self.send(7001, src + "/random.bin", dst + "/random.bin", compress=b"0")
        # Both loops answer while the data flows; the file is written under
        # its temporary name meanwhile.
        self.agents[B].wait_log("U00011411 7001|")
        self.round_trip(A)
        self.round_trip(B)
        self.wait_end(7001)
        self.assertEqual(tree_digest(dst), tree_digest(src))
        self.assertEqual(temp_files(dst), [])
        self.check_server_view(7001, src)

    def test_a_tree_arrives_byte_identical_with_and_without_compression(self):
        for number, compress in ((7011, b"0"), (7012, b"1")):
            with self.subTest(compress=compress):
                base = os.path.join(self.work, "tree%d" % number)
                src, dst = os.path.join(base, "src"), os.path.join(base, "dst")
                self.make_tree(src, 2000)
                os.makedirs(dst)
                self.send(number, src + "/*", dst + "/*", compress=compress, wildcard=b"Y",
                          subdir=b"Y", subdirstruct=1, async_quit_max=16, async_quit_num=4)
                self.wait_end(number)
                self.round_trip(A)
                self.round_trip(B)
                self.assertEqual(tree_digest(dst), tree_digest(src))
                self.assertEqual(temp_files(dst), [])
                messages = self.server_messages(number)
                final = [m for m in messages if m["name"] == "FTXSTA"][-1]
                self.assertEqual(final["status_flag"], b"F")

    def test_z_both_agents_stop_cleanly(self):
        """Last: both agents stop; the sanitizers found nothing."""
        for name in (A, B):
            self.cps[name].send_shutdown()
            self.cps[name].expect("EXSTOP")
            self.assertEqual(self.agents[name].wait_exit(), 0)
            self.assertNotIn(b"Sanitizer", self.agents[name].output("stderr.txt"))


if __name__ == "__main__":
    unittest.main()
