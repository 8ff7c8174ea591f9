#!/usr/bin/python3
"""jxsvcmgr end to end: the command line; the daemon's status datagrams on
a NOTIFY_SOCKET of the test's, its stop by SIGTERM with a managed program
still running; a run without any request channel; type-5 requests over the
Unix socket (also in pieces) and TCP through svcmgr_client."""
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import svcmgr_client  # noqa: E402

BINARY_DIR = os.environ.get("JX_BINARY_DIR", "build/check")
JXSVCMGR = os.path.join(BINARY_DIR, "svcmgr", "jxsvcmgr")
CHILD = os.path.join(BINARY_DIR, "svcmgr", "svcmgr_test_child")
SAFETY = 120  # seconds: a net under event waits, never a measure


def free_port():
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
        return s.getsockname()[1]


class Setup:
    """A temporary directory with the manager's ini, definition file and
    start list."""

    def __init__(self, test, port="0", pipe_dir=None, defs=(), starts=()):
        self.tmp = tempfile.TemporaryDirectory()
        test.addCleanup(self.tmp.cleanup)
        self.dir = self.tmp.name
        self.ini = self.path("jxsvcmgr.ini")
        self.log = self.path("svc.log")
        with open(self.ini, "w") as f:
            f.write("[GLOBAL]\nport=%s\npipe_dir=%s\nlogging=%s\ndeffile=%s\ncmdfile=%s\n" %
                    (port, pipe_dir or self.dir, self.log, self.path("JX7.smd"),
                     self.path("JX7.smc")))
        with open(self.path("JX7.smd"), "w") as f:
            f.writelines("DEFINE %s;%s\r\n" % d for d in defs)
        with open(self.path("JX7.smc"), "w") as f:
            f.writelines("CREATE %s\r\n" % s for s in starts)

    def path(self, name):
        return os.path.join(self.dir, name)

    def log_text(self):
        with open(self.log, "rb") as f:
            return f.read().decode("latin-1")


def start(test, args, env=None):
    p = subprocess.Popen([JXSVCMGR] + args, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)

    def cleanup():
        if p.poll() is None:
            p.kill()
        p.wait()
        p.stdout.close()
    test.addCleanup(cleanup)
    return p


class CommandLine(unittest.TestCase):
    def run_program(self, *args):
        r = subprocess.run([JXSVCMGR] + list(args), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=SAFETY)
        return r.returncode, r.stdout

    def test_version_and_unknown_actions(self):
        self.assertEqual(self.run_program("-v"),
                         (0, b"jxsvcmgr version 12.2.0+build.1197\n"))
        code, out = self.run_program("-inst")
        self.assertEqual(code, 1)
        self.assertTrue(out.startswith(b"JX7.ServiceManager:\n\njxsvcmgr -command\n"))
        self.assertTrue(out.endswith(b"\nPlease enter correct command.\n"))
        self.assertEqual(self.run_program("/?")[0], 1)

    def test_a_key_at_the_terminal_ends_the_service_start(self):
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        p = subprocess.Popen([JXSVCMGR], stdin=slave, stdout=slave, stderr=slave)
        os.close(slave)
        seen = b""
        while b"Press any key to terminate the program.\n" not in seen.replace(b"\r", b""):
            seen += os.read(master, 4096)
        self.assertIn(b"Please enter correct command.", seen)
        os.write(master, b"x")
        self.assertEqual(p.wait(timeout=SAFETY), 1)

    def test_install_into_the_unit_directory_of_the_environment(self):
        with tempfile.TemporaryDirectory() as units:
            env = dict(os.environ, JX7_SYSTEMD_UNIT_DIR=units)
            env.pop("JX7_SYSTEMCTL", None)
            r = subprocess.run([JXSVCMGR, "-install", "Ops", "-i/etc/jx7/ops.ini"], env=env,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=SAFETY)
            self.assertEqual(r.returncode, 0)
            self.assertTrue(r.stdout.endswith(b"\"INSTALL\" successful done !"), r.stdout)
            with open(os.path.join(units, "JX7.ServiceManager.Ops.service")) as f:
                unit = f.read()
            self.assertIn("\nExecStart=%s Ops -i/etc/jx7/ops.ini\n" %
                          os.path.realpath(JXSVCMGR), unit)


class Daemon(unittest.TestCase):
    def test_status_datagrams_and_a_stop_by_sigterm(self):
        fifo_dir = tempfile.TemporaryDirectory()
        self.addCleanup(fifo_dir.cleanup)
        fifo = os.path.join(fifo_dir.name, "child.out")
        os.mkfifo(fifo)
        s = Setup(self, defs=[("T", "%s term %s" % (CHILD, fifo))], starts=["T"])
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(notify.close)
        notify.bind(s.path("notify"))
        notify.settimeout(SAFETY)
        env = dict(os.environ, NOTIFY_SOCKET=s.path("notify"))
        p = start(self, ["", "-i" + s.ini], env=env)

        def datagram():
            return notify.recv(4096).decode()
        self.assertEqual(datagram(), "EXTEND_TIMEOUT_USEC=3000000")
        self.assertEqual(datagram(), "EXTEND_TIMEOUT_USEC=2000000")  # the Unix socket's name
        self.assertEqual(datagram(), "READY=1")
        # The managed program runs once it opens its end of the FIFO.
        with open(fifo, "rb") as out:
            self.assertEqual(out.readline(), b"ready\n")
            p.send_signal(signal.SIGTERM)
            self.assertEqual(datagram(), "STOPPING=1\nEXTEND_TIMEOUT_USEC=20400000")
            self.assertEqual(out.readline(), b"TERM\n")
        self.assertEqual(datagram(), "STOPPING=1\nEXTEND_TIMEOUT_USEC=3000000")
        self.assertEqual(datagram(), "STOPPING=1")
        self.assertEqual(p.wait(timeout=SAFETY), 0)
        log = s.log_text()
        self.assertIn("U00022010 ", log)
        self.assertRegex(log, r"U00022010 [^\n]*T[^\n]*C")
        self.assertIn("U00022017 ", log)
        self.assertIn("U00022001 ", log)
        self.assertNotIn("U00022002 ", log)

    def test_no_socket_and_no_tcp_ends_with_22002(self):
        s = Setup(self)
        blocker = s.path("a-file")
        open(blocker, "w").close()
        s = Setup(self, pipe_dir=os.path.join(blocker, "sub"))
        p = start(self, ["-console", "-i" + s.ini])
        self.assertEqual(p.wait(timeout=SAFETY), 0)
        log = s.log_text()
        self.assertIn("U00022013 ", log)
        self.assertIn("U00022002 ", log)
        self.assertNotIn("U00022017 ", log)


class Transports(unittest.TestCase):
    def test_service_name_over_the_unix_socket_and_tcp(self):
        port = free_port()
        s = Setup(self, port="(%d,%d)" % (port, port))
        p = start(self, ["-console", "Lab", "-i" + s.ini])
        # The console run copies its log lines to standard output.
        for line in p.stdout:
            if b"U00022017 " in line:
                break
        path = s.path("jx7svcmgr.0")
        want = {"name": "Lab", "protocol": "2", "password": False, "tls": False, "port": port}
        reply = svcmgr_client.exchange(svcmgr_client.connect_unix(path),
                                       svcmgr_client.service_name_request())
        self.assertEqual(svcmgr_client.parse_service_name(reply), want)
        reply = svcmgr_client.exchange(svcmgr_client.connect_tcp("127.0.0.1", port),
                                       svcmgr_client.service_name_request())
        self.assertEqual(svcmgr_client.parse_service_name(reply), want)
        reply = svcmgr_client.exchange(svcmgr_client.connect_tcp("::1", port),
                                       svcmgr_client.service_name_request())
        self.assertEqual(svcmgr_client.parse_service_name(reply), want)
        # A start with a wrong password: the error record of access denied
        # (264 bytes: length, type 0xFFFF, code 112, zeros).
        reply = svcmgr_client.exchange(svcmgr_client.connect_unix(path),
                                       svcmgr_client.start_process_request("X", b"pw"))
        self.assertEqual(reply, struct.pack("<HHI", 264, 0xFFFF, 112) + bytes(256))
        p.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(timeout=SAFETY), 0)
        self.assertFalse(os.path.exists(path))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:2], verbosity=2)
