#!/usr/bin/python3
"""jxsvcmgr end to end: the command line; the daemon's status datagrams on
a NOTIFY_SOCKET of the test's, its stop by SIGTERM with a managed program
still running; a run without any request channel; type-5 requests over the
Unix socket (also in pieces) and TCP through svcmgr_client; the self-restart after a deployment (an exec
in place: same pid, the managed program re-attached with its capture
pipe)."""
import os
import re
import shlex
import select
import shutil
import ssl
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bind_mount  # noqa: E402
import svcmgr_client  # noqa: E402
from agent_harness import (Agent, build_time_problem, ipv6_available,  # noqa: E402
                           reserve_port as free_port, version_line)
import link_peer  # noqa: E402
import test_user  # noqa: E402

BINARY_DIR = os.environ.get("JX_BINARY_DIR", "build/check")
JXSVCMGR = os.path.join(BINARY_DIR, "svcmgr", "jxsvcmgr")
JXJOBMSG = os.path.join(BINARY_DIR, "jobmsg", "jxjobmsg")
SETUP = os.path.join(BINARY_DIR, "setup", "setup")
CHILD = os.path.join(BINARY_DIR, "svcmgr", "svcmgr_test_child")
JXAGENT = os.path.join(BINARY_DIR, "agent", "core", "jxagent")
SQUATTER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "port_squatter.py")
PKI_STANDIN = os.path.join(BINARY_DIR, "tests", "peers", "pki_standin", "openssl", "libmvpki.so")
REAL_PKI = ("libmvpki.so", "libmvpki_thread.so", "libmvopenssl_crypto.so",
            "libmvopenssl_ssl.so")
SAFETY = 120  # seconds: a net under event waits, never a measure


class Setup:
    """A temporary directory with the manager's ini, definition file and
    start list."""

    def __init__(self, test, port="0", pipe_dir=None, defs=(), starts=(), extra="",
                 log="svc.log", file_keys=True):
        self.tmp = tempfile.TemporaryDirectory()
        test.addCleanup(self.tmp.cleanup)
        self.dir = self.tmp.name
        self.ini = self.path("jxsvcmgr.ini")
        self.log = self.path(log)
        # Without file_keys the process files are the defaults beside the ini.
        keys = "deffile=%s\ncmdfile=%s\n" % (self.path("JX7.smd"), self.path("JX7.smc"))
        with open(self.ini, "w") as f:
            f.write("[GLOBAL]\nport=%s\npipe_dir=%s\nlogging=%s\n%s" %
                    (port, pipe_dir or self.dir, self.log, keys if file_keys else "") + extra)
        with open(self.path("JX7.smd"), "w") as f:
            f.writelines("DEFINE %s;%s\r\n" % d for d in defs)
        with open(self.path("JX7.smc"), "w") as f:
            f.writelines("CREATE %s\r\n" % s for s in starts)

    def path(self, name):
        return os.path.join(self.dir, name)

    def log_text(self, name=None):
        with open(self.path(name) if name else self.log, "rb") as f:
            return f.read().decode("latin-1")


def start(test, args, env=None, prefix=(), cwd=None):
    """jxsvcmgr with the arguments, behind `prefix` (a command that execs
    it, such as setpriv), in `cwd`; its output on a pipe, stopped at the end."""
    p = subprocess.Popen(list(prefix) + [os.path.abspath(JXSVCMGR)] + args,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, env=env, cwd=cwd)

    def cleanup():
        if p.poll() is None:
            p.kill()
        p.wait()
        p.stdout.close()
    test.addCleanup(cleanup)
    return p


def fifo_in_temp_dir(test, name):
    """A FIFO of that name in a new temporary directory; its path."""
    d = tempfile.TemporaryDirectory()
    test.addCleanup(d.cleanup)
    path = os.path.join(d.name, name)
    os.mkfifo(path)
    return path


def start_daemon(test, setup):
    """The daemon with a NOTIFY_SOCKET of the test's; the process and a
    function that returns the next status datagram (descriptor store
    datagrams passed over)."""
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    test.addCleanup(notify.close)
    notify.bind(setup.path("notify"))
    notify.settimeout(SAFETY)
    env = dict(os.environ, NOTIFY_SOCKET=setup.path("notify"))
    # The command line -install writes for the default installation.
    p = start(test, ["-i" + setup.ini], env=env)

    def state():
        # The agents' sockets the store gets (svcmgr_port_test.py's FdStore)
        # are no state; received without room for them, they are closed.
        while True:
            text = notify.recv(4096).decode()
            if not text.startswith("FDSTORE"):
                return text
    return p, state


class CommandLine(unittest.TestCase):
    def run_program(self, *args, env=None):
        r = subprocess.run([JXSVCMGR] + list(args), stdin=subprocess.DEVNULL, env=env,
                           capture_output=True, timeout=SAFETY)
        return r.returncode, r.stdout, r.stderr

    def test_version_and_unknown_options(self):
        """An option it does not know is named on standard error, the usage
        after it, and the exit code is 64; nothing on standard output."""
        self.assertEqual(self.run_program("-v"),
                         (0, version_line(b"jxsvcmgr", b"12.2.0+build.1197") + b"\n", b""))
        for option in ("--bogus", "-inst", "-x", "/iX"):
            with self.subTest(option=option):
                code, out, err = self.run_program(option, "-i/nonexistent/x.ini")
                self.assertEqual((code, out), (64, b""))
                lines = err.decode().split("\n")
                self.assertEqual(lines[:3], ["jxsvcmgr: unknown option '%s'" % option,
                                             "JX7.ServiceManager:", ""])
                self.assertTrue(err.endswith(b"\nPlease enter correct command.\n"), err)

    def test_help_and_version_of_every_program_exit_0_at_once(self):
        """--help, -h and --version as a user types them: usage or version
        on standard output, nothing on standard error, exit code 0, and
        nothing else done (setup keeps the log of its last run; the job
        messenger tries no agent)."""
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        log = os.path.join(tmp.name, "mvpki_install.log")
        with open(log, "w") as f:
            f.write("the last run\n")
        env = dict(os.environ, TMPDIR=tmp.name, JX_REGISTRY_ROOT=os.path.join(tmp.name, "reg"))
        usage = {JXSVCMGR: b"    -console [name] [-ifile]  Run the service manager",
                 JXJOBMSG: b"\nOUTFILE\tRegister output file.\n",
                 SETUP: b"       env=none|user|all"}
        versions = {JXSVCMGR: version_line(b"jxsvcmgr", b"12.2.0+build.1197") + b"\n",
                    JXJOBMSG: version_line(b"jxjobmsg") + b"\n",
                    SETUP: version_line(b"setup", b"5.2.4") + b"\n"}
        for program in (JXSVCMGR, JXJOBMSG, SETUP):
            for word in ("--help", "-h", "-help", "--version"):
                with self.subTest(program=os.path.basename(program), word=word):
                    r = subprocess.run([program, word], stdin=subprocess.DEVNULL, env=env,
                                       cwd=tmp.name, capture_output=True, timeout=SAFETY)
                    self.assertEqual((r.returncode, r.stderr), (0, b""), r.stdout)
                    if word == "--version":
                        self.assertEqual(r.stdout, versions[program])
                    else:
                        self.assertIn(usage[program], r.stdout)
                        self.assertIn(b"--help", r.stdout)
                        self.assertNotIn(b"Unable to connect", r.stdout)
        with open(log) as f:
            self.assertEqual(f.read(), "the last run\n")
        self.assertEqual(sorted(os.listdir(tmp.name)), ["mvpki_install.log"])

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

    def test_a_first_start_by_hand_shows_the_usage_and_writes_nothing(self):
        # A copy of the program in a directory of its own: a service run
        # would write its ini file and log beside it.
        with tempfile.TemporaryDirectory() as d:
            program = os.path.join(d, "jxsvcmgr")
            shutil.copy2(JXSVCMGR, program)
            env = {k: v for k, v in os.environ.items()
                   if k not in ("NOTIFY_SOCKET", "INVOCATION_ID", "JX7_SYSTEMCTL")}
            r = subprocess.run([program], env=env, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=SAFETY)
            self.assertEqual((r.returncode, r.stderr), (0, b""))
            self.assertTrue(r.stdout.startswith(b"JX7.ServiceManager:\n\njxsvcmgr -command\n"))
            self.assertIn(b"\nPlease enter correct command.\n", r.stdout)
            self.assertTrue(r.stdout.endswith(
                b"\nNot started by systemd: the service does not run here. Install it with "
                b"jxsvcmgr -install, or try it in this window with jxsvcmgr -console.\n"),
                r.stdout)
            self.assertEqual(os.listdir(d), ["jxsvcmgr"])
            # The service's own command line, the default installation with
            # its ini file (what -install writes into the unit), typed by
            # hand is a usage error: 64, the usage on standard error with
            # the command lines that take it, nothing written.
            ini = os.path.join(d, "my jx7.ini")
            r = subprocess.run([program, "-i" + ini], env=env, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=SAFETY)
            self.assertEqual((r.returncode, r.stdout), (64, b""))
            word = "'-i%s'" % ini
            self.assertTrue(r.stderr.startswith(
                ("jxsvcmgr: %s is the service's command line, which systemd alone starts: try "
                 "it in this window with jxsvcmgr -console %s, or install it with jxsvcmgr "
                 "-install %s.\nJX7.ServiceManager:\n" % (word, word, word)).encode()), r.stderr)
            self.assertTrue(r.stderr.endswith(b"\nPlease enter correct command.\n"), r.stderr)
            self.assertEqual(os.listdir(d), ["jxsvcmgr"])
            if os.path.exists("/run/systemd/system"):
                return  # remove would talk to the host's systemd
            with tempfile.TemporaryDirectory() as units:
                env["JX7_SYSTEMD_UNIT_DIR"] = units
                r = subprocess.run([program, "-remove"], env=env, stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=SAFETY)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout,
                                 b'"JX7.ServiceManager" remove from Service Manager ...\n')
                self.assertEqual(r.stderr.decode(),
                                 'The service "JX7.ServiceManager" is not installed: its unit file '
                                 '%s/JX7.ServiceManager.service does not exist (No such file or '
                                 'directory).\n' % units)

    def test_install_into_the_unit_directory_of_the_environment(self):
        with tempfile.TemporaryDirectory() as units:
            env = dict(os.environ, JX7_SYSTEMD_UNIT_DIR=units)
            env.pop("JX7_SYSTEMCTL", None)
            r = subprocess.run([JXSVCMGR, "-install", "Ops", "-i/etc/jx7/ops.ini"], env=env,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=SAFETY)
            self.assertEqual((r.returncode, r.stderr), (0, b""))
            self.assertTrue(r.stdout.endswith(b"\"INSTALL\" successful done !\n"), r.stdout)
            with open(os.path.join(units, "JX7.ServiceManager.Ops.service")) as f:
                unit = f.read()
            self.assertIn("\nExecStart=%s Ops -i/etc/jx7/ops.ini\n" %
                          os.path.realpath(JXSVCMGR), unit)
            # Back after a crash or a failed start, once the network is up.
            for line in ("Restart=on-failure", "Wants=network-online.target",
                         "After=network-online.target"):
                self.assertIn("\n%s\n" % line, unit)
            prefix = os.path.dirname(os.path.dirname(os.path.realpath(JXSVCMGR)))
            self.assertIn("\nDocumentation=file:%s/share/jx7/README.md\n" % prefix, unit)
            # Once more over it: refused in Linux's words, exit 1, the unit as it was.
            r = subprocess.run([JXSVCMGR, "-install", "Ops", "-i/etc/jx7/other.ini"], env=env,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=SAFETY)
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertEqual(r.stdout, b"\"JX7.ServiceManager [Ops]\" install as Service ...\n")
            self.assertEqual(r.stderr.decode(),
                             "The unit file %s exists already (File exists): the service "
                             "\"JX7.ServiceManager.Ops\" is installed. Remove it first (jxsvcmgr "
                             "-remove Ops), then install it again.\n" %
                             os.path.join(units, "JX7.ServiceManager.Ops.service"))
            with open(os.path.join(units, "JX7.ServiceManager.Ops.service")) as f:
                self.assertEqual(f.read(), unit)

    def test_the_default_installation_with_its_ini_and_its_removal(self):
        """-install -i<ini> writes a command line systemd splits into the
        program and the absolute ini file, no empty word between them; that
        command line runs the service. -remove removes the unit; once more
        it says there is none, in Linux's words, and exits with 1."""
        with tempfile.TemporaryDirectory() as d:
            units = os.path.join(d, "units")
            os.mkdir(units)
            # A stand-in for systemctl: the host's systemd is none of the test's business.
            systemctl = os.path.join(d, "systemctl")
            with open(systemctl, "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(systemctl, 0o755)
            env = dict(os.environ, JX7_SYSTEMD_UNIT_DIR=units, JX7_SYSTEMCTL=systemctl)
            os.mkdir(os.path.join(d, "my dir"))
            r = subprocess.run([JXSVCMGR, "-install", "-imy dir/svc.ini"], env=env,
                               cwd=d, stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=SAFETY)
            self.assertEqual((r.returncode, r.stderr), (0, b""), r.stdout)
            self.assertEqual(r.stdout, b"\"JX7.ServiceManager\" install as Service ...\n"
                             b"\"INSTALL\" successful done !\n")
            unit = os.path.join(units, "JX7.ServiceManager.service")
            with open(unit) as f:
                (start,) = [line[len("ExecStart="):] for line in f.read().split("\n")
                            if line.startswith("ExecStart=")]
            self.assertEqual(shlex.split(start), [os.path.realpath(JXSVCMGR),
                                                  "-i" + os.path.join(d, "my dir", "svc.ini")])
            remove = [JXSVCMGR, "-remove"]
            r = subprocess.run(remove, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=SAFETY)
            self.assertEqual((r.returncode, r.stderr), (0, b""), r.stdout)
            self.assertTrue(r.stdout.endswith(b"\"REMOVE\" successful done !\n"), r.stdout)
            self.assertFalse(os.path.exists(unit))
            r = subprocess.run(remove, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=SAFETY)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stdout, b"\"JX7.ServiceManager\" remove from Service Manager ...\n")
            self.assertEqual(r.stderr.decode(),
                             "The service \"JX7.ServiceManager\" is not installed: its unit file "
                             "%s does not exist (No such file or directory).\n" % unit)


class Daemon(unittest.TestCase):
    def test_status_datagrams_and_a_stop_by_sigterm(self):
        fifo = fifo_in_temp_dir(self, "child.out")
        s = Setup(self, defs=[("T", "%s term %s" % (CHILD, fifo))], starts=["T"])
        p, datagram = start_daemon(self, s)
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
        self.assertEqual(p.wait(timeout=SAFETY), 1)
        self.assertIn(b"\njxsvcmgr: no request channel could be opened", p.stdout.read())
        log = s.log_text()
        self.assertIn("U00022013 ", log)
        self.assertIn("U00022002 ", log)
        self.assertNotIn("U00022017 ", log)


class Restarts(unittest.TestCase):
    def test_a_program_killed_by_sigkill_is_restarted_and_the_ini_stays_as_it_was(self):
        fifo = fifo_in_temp_dir(self, "child.out")
        # The process files are the defaults beside the ini, which names
        # neither: the run must not write them into it.
        s = Setup(self, defs=[("T", "%s term %s" % (CHILD, fifo))], starts=["T"],
                  extra="restart_delay=1\n", file_keys=False)
        with open(s.ini, "rb") as f:
            ini = f.read()
        p = start(self, ["-console", "-i" + s.ini])
        # Read and written here too: the program's end is no end of the FIFO.
        out = os.fdopen(os.open(fifo, os.O_RDWR), "rb")
        self.addCleanup(out.close)
        self.assertEqual(out.readline(), b"ready\n")

        def pid_of_t():
            reply = svcmgr_client.exchange(svcmgr_client.connect_unix(s.path("jx7svcmgr.0")),
                                           svcmgr_client.process_list_request())
            (t,) = svcmgr_client.parse_process_list(reply)
            return t["pid_or_wait"] if t["state"] == "R" else None
        first = pid_of_t()
        os.kill(first, signal.SIGKILL)
        self.assertEqual(out.readline(), b"ready\n")  # its next run
        second = pid_of_t()
        self.assertNotIn(second, (None, first))
        p.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(timeout=SAFETY), 0)
        log = s.log_text()
        self.assertIn("U00022022 Process T ended with exit code 137.", log)
        self.assertIn("U02001300 Process T (process id %d) was ended by signal 9 (SIGKILL), not by "
                      "the service manager: the restart rule of exit code 47 applies, with a delay "
                      "of 5 seconds at most." % first, log)
        self.assertIn("U00022038 Process T is started again in 1 seconds.", log)
        self.assertEqual(log.count("U00022007 Process T started"), 2, log)
        with open(s.ini, "rb") as f:
            self.assertEqual(f.read(), ini)

    def test_files_another_user_cannot_read_give_no_start(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run the manager as another user")
        for unreadable, what in (("jxsvcmgr.ini", "settings file"), ("JX7.smd", "definition file")):
            with self.subTest(unreadable):
                s = Setup(self, defs=[("T", "/bin/true")], file_keys=False,
                          log="logs/svc.log")
                os.mkdir(s.path("logs"))
                os.chown(s.path("logs"), 65534, 65534)
                for name in ("jxsvcmgr.ini", "JX7.smd", "JX7.smc"):
                    os.chmod(s.path(name), 0o600 if name == unreadable else 0o644)
                # "nobody" has no home: the ini file's directory, his, holds
                # the lock.
                os.chmod(s.dir, 0o755)
                os.chown(s.dir, 65534, 65534)
                r = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup",
                                    "--clear-groups", os.path.abspath(JXSVCMGR), "-console",
                                    "-i" + s.ini], cwd="/", stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=SAFETY)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertEqual(r.stderr.decode(), "jxsvcmgr: cannot read the %s %s: Permission "
                                 "denied; the service manager does not start.\n" %
                                 (what, s.path(unreadable)))
                self.assertNotIn(b"U00022017 ", r.stdout)
                self.assertFalse(os.path.exists(s.path("jx7svcmgr.0")))
                if unreadable != "jxsvcmgr.ini":  # else the log's name is unknown
                    # "nobody" may not reach the message library beside the
                    # program (a tree under a private directory): its lines
                    # then carry the bare number.
                    log = s.log_text()
                    self.assertRegex(log, r"U0*2001301 ")
                    self.assertRegex(log, r"U0*22002 ")


class SelfRestart(unittest.TestCase):
    def test_a_deployment_execs_the_manager_in_place(self):
        # D's working directory: its run count, the FIFO it reads, the
        # deployment file and what the deployment's command makes.
        feed = fifo_in_temp_dir(self, "feed")
        work = os.path.dirname(feed)
        marker = os.path.join(work, "deployed")
        command = '%s redeploy - %s %s "touch %s"' % (
            CHILD, os.path.join(work, "runs"), feed, marker)
        # A, named as the agent (the test program under its name), whose
        # port the manager holds: across the exec too. It reads its whole
        # command line as its ini file's name.
        agent_dir = os.path.join(work, "agent")
        os.mkdir(agent_dir)
        shutil.copy2(CHILD, os.path.join(agent_dir, "jxagent"))
        port = free_port()
        with open(os.path.join(agent_dir, "term -"), "w") as f:
            f.write("[TCP/IP]\nport=%d\n" % port)
        # Each start of the program begins a log generation: svc00.log is
        # the current one, svc01.log the one before the exec.
        s = Setup(self, extra="jxprot=50\nrestart_delay=0\nlogcount=2\n",
                  defs=[("A", "%s term -;%s" % (os.path.join(agent_dir, "jxagent"), agent_dir)),
                        ("D", command + ";" + work)], starts=["A", "D"], log="svc##.log")
        p, datagram = start_daemon(self, s)
        starting = ["EXTEND_TIMEOUT_USEC=3000000", "EXTEND_TIMEOUT_USEC=2000000", "READY=1"]
        self.assertEqual([datagram() for _ in starting], starting)
        # D's first run leaves a deployment file and ends with 248: D runs
        # again, the file's command runs, and the manager executes itself.
        self.assertRegex(datagram(), r"^RELOADING=1\nMONOTONIC_USEC=[0-9]+$")
        self.assertEqual([datagram() for _ in starting], starting)
        self.assertIsNone(p.poll())  # the same process throughout
        self.assertTrue(os.path.exists(marker))
        self.assertFalse(os.path.exists(os.path.join(work, "deployment.txt")))

        path = s.path("jx7svcmgr.0")

        def listing():
            reply = svcmgr_client.exchange(svcmgr_client.connect_unix(path),
                                           svcmgr_client.process_list_request())
            return {r["name"]: r for r in svcmgr_client.parse_process_list(reply)}
        d = listing()["D"]
        self.assertEqual(d["state"], "R")
        pid = d["pid_or_wait"]
        before = s.log_text("svc01.log")
        self.assertEqual(len(re.findall(r"U00022007 [^\n]*\bD\b", before)), 2, before)
        self.assertIn("touch %s" % marker, before)
        self.assertIn("Self-restart: ", before)
        self.assertNotIn("U00022049 ", before)
        log = s.log_text("svc00.log")
        self.assertRegex(log, r"U00022048 [^\n]*\bD\b[^\n]*\b%d\b" % pid)
        self.assertNotIn("U00022007 ", log)  # nothing started twice
        # A's socket came across the exec: its next start after a kill -9
        # gets it as descriptor 4, nothing bound anew.
        self.assertIn("Process A: the service manager holds the listen socket ", before)
        first = listing()["A"]
        self.assertEqual(first["state"], "R", s.log_text("svc00.log"))
        a = first["pid_or_wait"]
        os.kill(a, signal.SIGKILL)
        deadline = time.monotonic() + SAFETY
        while "U00022007 Process A started" not in s.log_text("svc00.log"):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        again = listing()["A"]
        self.assertEqual(again["state"], "R")
        self.assertTrue(os.readlink("/proc/%d/fd/4" % again["pid_or_wait"]).startswith("socket:"))
        self.assertNotIn("listen socket", s.log_text("svc00.log"))
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taker:
            taker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.assertRaises(OSError, taker.bind, ("0.0.0.0", port))
        # The new image holds the run's lock on: another manager of the ini
        # file does not start.
        second = start_service(self, s)
        self.assertEqual(second.wait(timeout=SAFETY), 69)
        self.assertIn(b"runs already (process id %d)" % p.pid, second.stdout.read())

        # D writes into the capture pipe it got before the exec: the new
        # image holds its lines.
        with open(feed, "w") as f:
            f.write("one\ntwo\n")
            f.flush()
            deadline = time.monotonic() + SAFETY
            while listing()["D"]["held_lines"] != 2:
                self.assertLess(time.monotonic(), deadline)
            f.write("exit 47\n")
        # Still the manager's child: its exit code 47 restarts it at once.
        deadline = time.monotonic() + SAFETY
        while True:
            d = listing()["D"]
            if d["state"] == "R" and d["pid_or_wait"] != pid:
                break
            self.assertLess(time.monotonic(), deadline)
        with open(feed, "w") as f:
            f.write("exit 0\n")
        while listing()["D"]["state"] == "R":
            self.assertLess(time.monotonic(), deadline)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=SAFETY), 0)
        log = s.log_text("svc00.log")
        self.assertRegex(log, r"U00022022 [^\n]*\bD\b[^\n]*\b47\b")
        self.assertRegex(log, r"U00022038 [^\n]*\bD\b")
        self.assertEqual(len(re.findall(r"U00022007 [^\n]*\bD\b", log)), 1, log)


def start_with_pki_standin(test, setup, real=False):
    """The manager on the console with the OpenSSL stand-in of the PKI
    library (or the built library and its companions) as MVPKIHOME's, once
    its request channels are open."""
    home = setup.path("pkihome")
    lib = os.path.join(home, "MVPKI5", "Linux", "x86_64", "64", "lib")
    os.makedirs(lib)
    if real:
        for name in REAL_PKI:
            os.symlink(os.path.abspath(os.path.join(BINARY_DIR, "pki", name)),
                       os.path.join(lib, name))
    else:
        os.symlink(os.path.abspath(PKI_STANDIN), os.path.join(lib, "libmvpki.so"))
    p = start(test, ["-console", "-i" + setup.ini], env=dict(os.environ, MVPKIHOME=home))
    for line in p.stdout:
        if b"U00022017 " in line:
            break
    return p


def tls_context(client=None, trust=None):
    """A client context without host-name check (the manager's
    subjectAltName is empty): trusting `trust`, or anything; presenting the
    (certificate, key) pair `client` when given."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    if trust:
        context.load_verify_locations(trust)
    else:
        context.verify_mode = ssl.CERT_NONE
    if client:
        context.load_cert_chain(*client)
    return context


def self_signed(work, name, directory):
    """`openssl req -x509`: the certificate in `directory`, the key in
    `work`; their paths."""
    key, cert = os.path.join(work, name + ".key"), os.path.join(directory, name + ".pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                    "/CN=" + name, "-days", "2", "-keyout", key, "-out", cert],
                   check=True, capture_output=True, timeout=SAFETY)
    return cert, key


def read_to_end(sock):
    """What arrives until the peer closes (a reset or a TLS error counts as
    the close)."""
    out = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, ssl.SSLError):
            return out
        if not chunk:
            return out
        out += chunk


def exchange_as_nobody(path, data, user="nobody", group="nogroup"):
    """One request over the Unix socket from a client running as `nobody`
    (or another user and group, by name or number); the reply."""
    code = ("import socket, sys\n"
            "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
            "s.settimeout(%d)\n"
            "s.connect(sys.argv[1])\n"
            "s.sendall(bytes.fromhex(sys.argv[2]))\n"
            "out = b''\n"
            "while True:\n"
            "    try:\n"
            "        chunk = s.recv(65536)\n"
            "    except ConnectionResetError:\n"
            "        break\n"
            "    if not chunk:\n"
            "        break\n"
            "    out += chunk\n"
            "print(out.hex())\n" % SAFETY)
    r = subprocess.run(["setpriv", "--reuid=%s" % user, "--regid=%s" % group, "--clear-groups",
                        sys.executable, "-c", code, path, data.hex()], cwd="/",
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=SAFETY, check=True)
    return bytes.fromhex(r.stdout.decode().strip())


def start_service(test, setup, name=""):
    """The manager as systemd starts it (INVOCATION_ID, no console), for the
    installation `name`: what it writes to standard error, which the
    journal would show, comes on its stdout pipe."""
    env = dict(os.environ, INVOCATION_ID="e2e")
    env.pop("NOTIFY_SOCKET", None)
    return start(test, [name, "-i" + setup.ini], env=env)


def stop_process_request(name, mode=b"S"):
    """Type 4: name at 4, the stop mode at 69, the password field at 85 and
    the two client texts at 102 and 167."""
    f = svcmgr_client.text_field
    return svcmgr_client.request(svcmgr_client.STOP_PROCESS,
                                 f(name, 65) + mode + b"\0" * 15 +
                                 svcmgr_client.password_field(b"") + f("e2e", 65) + f("", 65))


class JournalLines:
    def wait_for_line(self, p, wanted, seen):
        """Lines of the manager's standard error until `wanted` came; all
        lines so far."""
        return self.wait_for_lines(p, lambda lines: lines[-1] == wanted, seen, repr(wanted))

    def wait_for_lines(self, p, done, seen, what="the lines wanted"):
        """Lines of the manager's standard error until `done(lines)` holds
        after a line; all lines so far."""
        for line in p.stdout:
            seen.append(line.decode("latin-1").rstrip("\n"))
            if done(seen):
                return seen
        self.fail("no %s in %r" % (what, seen))


class Journal(JournalLines, unittest.TestCase):
    """Service mode: the manager's start, end and failure lines and what its
    programs write to standard error reach its standard error (the journal)
    with their priorities, and its log; SIGHUP opens the log anew and
    reaches the programs; settings it would misread stop its start."""

    def test_failures_and_program_lines_go_to_the_journal_and_sighup_reopens_the_log(self):
        # F fails as an agent whose handshake failed: one line, an error for
        # the journal, exit code 70.
        failing = ("%s stderr /dev/null 70 \"<3>jxagent: the security handshake with the server "
                   "failed\\n\"" % CHILD)
        # A is the real agent that cannot start: its one line, exit code 63.
        missing = os.path.join(tempfile.gettempdir(), "jx-missing-dir", "jxagent.ini")
        # H takes SIGHUP ("HUP" into its file); its job in its process group
        # blocks it, so a signal to the group would wait there.
        hup_out = os.path.join(tempfile.mkdtemp(), "h.out")
        self.addCleanup(shutil.rmtree, os.path.dirname(hup_out))
        s = Setup(self, defs=[("F", failing), ("A", "%s -I %s" % (os.path.abspath(JXAGENT),
                                                                  missing)),
                              ("T", "%s term /dev/null" % CHILD), ("H", "%s hup %s" % (CHILD,
                                                                                       hup_out))],
                  starts=["F", "A", "T", "H"], extra="restart_dealy=5\n")
        p = start_service(self, s)
        seen = []
        # Failures are errors ("<3>") for the journal, the start and the
        # readiness information ("<6>"), warnings "<4>". A program that said
        # why it fails, as an error, has the one error line of its end: the
        # manager's line of that end is a notice ("<5>").
        ended = {"F": "<5>jxsvcmgr: U00022022 Process F ended with exit code 70. It is not "
                      "started again.",
                 "A": "<5>jxsvcmgr: U00022022 Process A ended with exit code 63. It is not "
                      "started again."}
        while not all(line in seen for line in ended.values()):
            self.wait_for_line(p, ended["A"] if ended["F"] in seen else ended["F"], seen)
        # The program's own priority stays at the start of its line.
        said = {"F": "<3>F: jxagent: the security handshake with the server failed"}
        # The agent's line names the ini file (its wording is the agent's).
        (said["A"],) = [line for line in seen if re.match(r"(<\d>)?A: jxagent: ", line) and
                        missing in line]
        for name in ("F", "A"):
            # The program's own line comes before the manager's line of its end.
            self.assertLess(seen.index(said[name]), seen.index(ended[name]), seen)
            # It is the one error line of that end, as `journalctl -p err` shows them.
            errors = [line for line in seen if re.match(r"<[0-3]>(%s: |jxsvcmgr: .*Process %s )"
                                                        % (name, name), line)]
            self.assertEqual(errors, [said[name]], seen)
        self.assertIn("<4>jxsvcmgr: warning: The key restart_dealy in [GLOBAL] is not known to "
                      "the service manager and is ignored.", seen)
        self.assertTrue(seen[0].startswith("<6>jxsvcmgr: U00022000 Service manager version "),
                        seen)
        self.assertIn("<6>jxsvcmgr: U00022017 Service manager version 12.2.0+build.1197 is ready "
                      "for requests.", seen)
        log = s.log_text()
        # The start names the program's own build time: its seconds in the
        # log's 22000, its date and time in the log's 22045, and in the
        # journal as --version names it, in UTC.
        (epoch,) = re.findall(r" - U00022000 Service manager version 12\.2\.0\+build\.1197 "
                              r"\(built (\d+)\) started\.\r\n", log)
        (shown,) = re.findall(r" - U00022045 Built on (\S+) at (\S+)\.\r\n", log)
        self.assertIsNone(build_time_problem(JXSVCMGR, epoch, *shown))
        utc = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(int(epoch)))
        self.assertEqual(seen[0], "<6>jxsvcmgr: U00022000 Service manager version "
                         "12.2.0+build.1197 (built %s) started." % utc)
        version = subprocess.run([JXSVCMGR, "--version"], capture_output=True, text=True).stdout
        self.assertIn("(built %s" % utc, version)
        for name in ("F", "A"):
            # The log's line has no priority prefix.
            at = log.index(" - %s\r\n" % re.sub(r"^<\d>", "", said[name]) if name == "F"
                           else missing)
            self.assertLess(at, log.index(" - %s\r\n" % ended[name][len("<3>jxsvcmgr: "):]
                                          .split(" It is ")[0]))
        self.assertEqual(log.count("restart_dealy in [GLOBAL] is not known"), 1)
        deadline = time.monotonic() + SAFETY
        while "ready\n" not in open(hup_out).read():
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        job = open(hup_out).readline().split()[1]

        # logrotate: rename, then SIGHUP (systemctl reload); the manager runs
        # on in a new file, and passes the reload on to H, not to H's job.
        os.rename(s.log, s.log + ".1")
        p.send_signal(signal.SIGHUP)
        opened = "U02001284 The log file %s was opened anew (SIGHUP)." % s.log
        passed = re.compile(r" - SIGHUP passed on to H \(process id \d+\)\.\r\n")
        while not (os.path.exists(s.log) and opened in s.log_text() and
                   passed.search(s.log_text()) and "HUP\n" in open(hup_out).read()):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        self.assertIsNone(p.poll())
        self.assertNotIn(opened, s.log_text("svc.log.1"))
        with open("/proc/%s/status" % job) as f:
            pending = dict(line.split(":", 1) for line in f if line.startswith(("SigPnd", "ShdPnd")))
        for name, mask in pending.items():
            self.assertEqual(int(mask, 16) & 1, 0, name)  # no SIGHUP waits in the job
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=SAFETY), 0)
        rest = [line.decode("latin-1").rstrip("\n") for line in p.stdout]
        self.assertEqual(rest[-1], "<6>jxsvcmgr: U00022001 Service manager version "
                         "12.2.0+build.1197 ended.", rest)
        log = s.log_text()
        self.assertIn("U00022010 Process T", log)  # the stop went into the new file
        self.assertIn("U00022001 ", log)

    def test_a_port_it_cannot_use_stops_the_start(self):
        why = "[GLOBAL] port=70000 is not 0, a port from 1 to 65535 or a range \"(first,last)\""
        s = Setup(self, defs=[("T", "/bin/true")], starts=["T"], port="70000")
        p = start_service(self, s)
        self.assertEqual(p.wait(timeout=SAFETY), 1)
        out = p.stdout.read().decode("latin-1")
        line = "<3>jxsvcmgr: %s; the service manager does not start.\n" % why
        self.assertIn(line, out)
        self.assertIn("U00022002 ", out)
        log = s.log_text()
        self.assertIn(" - %s; the service manager does not start.\r\n" % why, log)
        self.assertNotIn("U00022004 ", log)  # nothing was started
        self.assertFalse(os.path.exists(s.path("jx7svcmgr.0")))

    def test_a_value_read_in_part_is_named_and_the_manager_serves(self):
        # Its leading number counts, as the manager's settings read it.
        s = Setup(self, extra='restart_delay="60s" ; seconds\n')
        p = start_service(self, s)
        warning = ("<4>jxsvcmgr: warning: [GLOBAL] restart_delay='60s' is used as 60: the key "
                   "takes only what it can read of this text.")
        seen = self.wait_for_line(p, "<6>jxsvcmgr: U00022017 Service manager version "
                                  "12.2.0+build.1197 is ready for requests.", [])
        self.assertIn(warning, seen)
        self.assertIn(" - " + warning[len("<4>jxsvcmgr: warning: "):] + "\r\n", s.log_text())
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=SAFETY), 0)

    def test_values_used_other_than_written_are_named_with_the_value_used(self):
        """Keys by the forms of their values: each value used other than as
        written (a number beyond its key's range, text left out) is named
        once, in the journal and the log, with the value used; the log's
        generations on disk are the ones named. A port "(0,0)" is no port,
        as 0 is."""
        ready = "<6>jxsvcmgr: U00022017 Service manager version 12.2.0+build.1197 is ready for " \
                "requests."
        cases = [
            ("(0,0)", "restart_delay=99999999999999999999\njxprot=70000\n"
                      "restart_limit=(60,-1)\nlogcount=5000\n[TRACE]\ntrccount=-1\n",
             ["[GLOBAL] restart_delay='99999999999999999999' is used as 1048576: the key takes "
              "values from 1 to 1048576.",
              "[GLOBAL] restart_limit='(60,-1)' is used as (60,0): the key takes numbers from 0 "
              "to 1048576.",
              "[GLOBAL] logcount='5000' is used as 999: the key takes values from 0 to 999.",
              "[GLOBAL] jxprot='70000' is used as 65535: the key takes values from 0 to 65535."],
             4, 5),
            ("0", "restart_delay=0 ; at once\njxprot=-1x\nlogcount=2\n",
             ["[GLOBAL] restart_delay='0' is used as 1: the key takes values from 1 to 1048576.",
              "[GLOBAL] jxprot='-1x' is used as 0: the key takes only what it can read of this "
              "text, and the key takes values from 0 to 65535."],
             1, 2),
        ]
        # (port, keys, warnings, log files before, log files after the start)
        for port, extra, warnings, before, generations in cases:
            with self.subTest(extra=extra):
                s = Setup(self, port=port, extra=extra, log="svc##.log")
                for n in range(before):
                    with open(s.path("svc%02d.log" % n), "w") as f:
                        f.write("an old log\n")
                p = start_service(self, s)
                seen = self.wait_for_line(p, ready, [])
                p.send_signal(signal.SIGTERM)
                self.assertEqual(p.wait(timeout=SAFETY), 0)
                said = [line[len("<4>jxsvcmgr: warning: "):] for line in seen
                        if line.startswith("<4>jxsvcmgr: warning: [")]
                self.assertEqual(said, warnings)
                log = s.log_text("svc00.log")
                for warning in warnings:
                    self.assertEqual(log.count(" - %s\r\n" % warning), 1, warning)
                self.assertEqual(sorted(f for f in os.listdir(s.dir) if f.startswith("svc")),
                                 ["svc%02d.log" % n for n in range(generations)])

    def test_a_byte_order_mark_and_flawed_lines_are_read_as_the_agent_reads_them(self):
        """An ini file an editor saved with a UTF-8 byte-order mark: its
        first section is read (the log where [GLOBAL] logging says); a
        section in round brackets is read and named, a header without its
        ']' is named and none."""
        s = Setup(self)
        with open(s.ini, "rb") as f:
            text = f.read()
        with open(s.ini, "wb") as f:
            f.write(b"\xEF\xBB\xBF" + text + b"(TRACE)\ncmd=0\n[MVPKI\nfile=x\n")
        lines = (text + b"(TRACE)").count(b"\n") + 1
        p = start_service(self, s)
        seen = self.wait_for_line(p, "<6>jxsvcmgr: U00022017 Service manager version "
                                  "12.2.0+build.1197 is ready for requests.", [])
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=SAFETY), 0)
        flaws = ["Line %d of the ini file %s, '(TRACE)', is read as the section header [TRACE]."
                 % (lines, s.ini),
                 "Line %d of the ini file %s, '[MVPKI', is no section header (its closing "
                 "bracket is missing, or it holds '='): the lines after it belong to [TRACE]."
                 % (lines + 2, s.ini)]
        for flaw in flaws:
            self.assertIn("<4>jxsvcmgr: warning: " + flaw, seen)
        log = s.log_text()  # where [GLOBAL] logging, behind the mark, says
        for flaw in flaws:
            self.assertEqual(log.count(" - %s\r\n" % flaw), 1, flaw)
        # file= stays in [TRACE], which takes file: no unknown key.
        self.assertNotIn("The key file in", log)

    def test_no_secret_of_the_ini_file_reaches_the_log_or_the_journal(self):
        """Control bytes before, after and within the manager's secret keys,
        and secret lines with each flaw the reader names: no secret reaches
        any file the run leaves (the log with its copy of the ini file) or
        its standard error (the journal); the flaws are named by line."""
        s = Setup(self)
        lines = [b"\x1frequest_key=Secret01", b"request\x02_key\x03=Secret02",
                 b"\x04password\x05 = Secret03", b"pass\x06word=Secret04",
                 b";\x07request_key=Secret05", b"password=Secret06\x00",
                 b"\x00request_key=Secret07", b"Secret08\x00", b"[password=Secret09",
                 b"(request_key)=Secret10", b"[TRACE", b"\x1f#password=Secret11"]
        with open(s.ini, "ab") as f:
            f.write(b"\n".join(lines) + b"\n")
        with open(s.ini, "rb") as f:
            first = f.read().count(b"\n") - len(lines) + 1  # the number of lines[0]
        p = start_service(self, s)
        seen = self.wait_for_line(p, "<6>jxsvcmgr: U00022017 Service manager version "
                                  "12.2.0+build.1197 is ready for requests.", [])
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=SAFETY), 0)
        journal = "\n".join(seen).encode("latin-1") + p.stdout.read()
        self.assertNotIn(b"Secret", journal)
        for name in os.listdir(s.dir):
            if s.path(name) != s.ini and os.path.isfile(s.path(name)):
                with open(s.path(name), "rb") as f:
                    self.assertNotIn(b"Secret", f.read(), name)
        for index in (5, 6, 7):
            self.assertIn(b"<4>jxsvcmgr: warning: Line %d of the ini file %s holds a NUL byte and "
                          b"is not read." % (first + index, s.ini.encode()), journal)
        self.assertIn(b"<4>jxsvcmgr: warning: Line %d of the ini file %s, '[password=...', is no "
                      b"section header" % (first + 8, s.ini.encode()), journal)
        log = s.log_text()
        for shown in ("request_key=???", "request?_key=???", "password=???", "pass?word=???",
                      "???"):
            self.assertIn(" - %s\r\n" % shown, log)

    def test_the_definition_files_are_named_in_the_journal(self):
        """A missing definition file counts as empty, a CREATE of an entry
        it does not define starts nothing: each is a warning naming it. A
        definition file that is a directory stops the start (exit 1)."""
        s = Setup(self, starts=["Nobody"])
        os.unlink(s.path("JX7.smd"))
        p = start_service(self, s)
        seen = self.wait_for_line(p, "<6>jxsvcmgr: U00022017 Service manager version "
                                  "12.2.0+build.1197 is ready for requests.", [])
        self.assertIn("<4>jxsvcmgr: The definition file %s is missing (No such file or "
                      "directory): it counts as empty." % s.path("JX7.smd"), seen)
        self.assertIn("<4>jxsvcmgr: The start list %s line 1 names the process Nobody, which the "
                      "definition file does not define: it is not started." % s.path("JX7.smc"),
                      seen)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=SAFETY), 0)

        os.mkdir(s.path("JX7.smd"))
        p = start_service(self, s)
        self.assertEqual(p.wait(timeout=SAFETY), 1)
        out = p.stdout.read().decode("latin-1")
        self.assertIn("\n<3>jxsvcmgr: cannot read the definition file %s: Is a directory; the "
                      "service manager does not start.\n" % s.path("JX7.smd"), out)
        self.assertFalse(os.path.exists(s.path("jx7svcmgr.0")))


class Instances(JournalLines, unittest.TestCase):
    """One manager per ini file: a second manager of the same file (as the
    unit starts it, under another path to the file: a symbolic link, a hard
    link beside it or elsewhere, the file renamed or moved, a bind mount of
    its directory; or -console) refuses to start, naming the one that runs
    and the lock of the file's own identity, and starts or writes nothing; a
    manager of another ini file runs beside it. The lock lies where only
    root writes: no local user can hold it. A manager of the previous
    release, which named its lock after the ini file's path, stops the start
    too."""

    READY = "<6>jxsvcmgr: U00022017 Service manager version 12.2.0+build.1197 is ready for " \
            "requests."

    @staticmethod
    def earlier_release_lock(directory, ini):
        """Where the previous release locked an ini file: FNV-1a (64 bits)
        of its canonical path, 16 hex digits, ".lock"."""
        h = 0xcbf29ce484222325
        for b in os.path.realpath(ini).encode():
            h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
        return os.path.join(directory, "%016x.lock" % h)

    @staticmethod
    def hold_as_earlier_release(test, path, ini, owner=None):
        """The lock a manager of the previous release holds: the file made
        0600 (given to `owner`, (uid, gid)), an exclusive flock, "<pid>\n
        <ini>\n" with this process's pid. Returns the end of that manager (the
        file removed, the lock let go)."""
        import fcntl
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        held = [fd]
        if owner:
            os.fchown(fd, *owner)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        os.write(fd, b"%d\n%s\n" % (os.getpid(), os.path.realpath(ini).encode()))

        def end():
            if held:
                os.unlink(path)
                os.close(held.pop())
        test.addCleanup(end)
        return end

    def test_a_second_manager_of_an_ini_file_starts_nothing(self):
        s = Setup(self, defs=[("T", "%s term /dev/null" % CHILD)], starts=["T"])
        p = start_service(self, s)
        self.wait_for_line(p, self.READY, [])
        deadline = time.monotonic() + SAFETY
        while "U00022007 " not in s.log_text():  # T runs
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        before = s.log_text()
        link = s.path("other-name.ini")
        os.symlink(s.ini, link)
        elsewhere = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, elsewhere)
        hard_links = [s.path("hard.ini"), os.path.join(elsewhere, "jxsvcmgr.ini")]
        for path in hard_links:
            os.link(s.ini, path)
        # The lock of the file's own identity, as stat shows it.
        st = os.stat(s.ini)
        lock = "/run/jx7/svcmgr/ini-%d-%d.lock" % (st.st_dev, st.st_ino)
        env = dict(os.environ)
        env.pop("NOTIFY_SOCKET", None)
        env.pop("INVOCATION_ID", None)
        ini = os.path.realpath(s.ini)

        def refused(q, path, prefix="<3>"):
            self.assertEqual(q.wait(timeout=SAFETY), 69)
            self.assertEqual(q.stdout.read().decode("latin-1"),
                             "%sjxsvcmgr: the service manager of %s runs already (process id %d): "
                             "this one does not start and starts nothing (lock %s).\n"
                             % (prefix, os.path.realpath(path), p.pid, lock))
        for args, env_of, prefix in (([], None, "<3>"), (["Ops"], None, "<3>"),
                                     (["-console"], env, "")):
            for path in (s.ini, link):
                with self.subTest(args=args, path=path):
                    if env_of is None:
                        q = start(self, args + ["-i" + path],
                                  env=dict(os.environ, INVOCATION_ID="e2e"))
                    else:
                        q = start(self, args + ["-i" + path], env=env_of)
                    refused(q, path, prefix)
        # Whatever the environment says, and however the path is spelt
        # (relative, a hard link beside it or elsewhere, through a bind
        # mount of its directory).
        spellings = [(s.ini, None), ("jxsvcmgr.ini", s.dir)] + [(h, None) for h in hard_links]
        mnt = tempfile.mkdtemp()
        self.addCleanup(os.rmdir, mnt)
        if subprocess.run(["mount", "--bind", s.dir, mnt], capture_output=True).returncode == 0:
            self.addCleanup(subprocess.run, ["umount", "-l", mnt], capture_output=True)
            spellings.append((os.path.join(mnt, "jxsvcmgr.ini"), None))
        for more in ({"XDG_RUNTIME_DIR": s.dir}, {"HOME": s.dir, "TMPDIR": s.dir}):
            for path, cwd in spellings:
                with self.subTest(env=more, path=path):
                    q = start(self, ["-i" + path], env=dict(os.environ, INVOCATION_ID="e2e", **more),
                              cwd=cwd)
                    refused(q, os.path.join(cwd or "/", path))
        # The file renamed, and moved into another directory: still the one.
        for moved in (s.path("renamed.ini"), os.path.join(elsewhere, "moved.ini")):
            with self.subTest(moved=moved):
                os.rename(s.ini, moved)
                try:
                    refused(start(self, ["-i" + moved], env=dict(os.environ, INVOCATION_ID="e2e")),
                            moved)
                finally:
                    os.rename(moved, s.ini)
        self.assertEqual(s.log_text(), before)  # no log rotated or written
        self.assertEqual(len(re.findall(r"U00022007 ", s.log_text())), 1)  # T once
        # Where only root writes; no other user may open it to hold it. The
        # name the previous release locked is held too, naming the holder.
        old = self.earlier_release_lock("/run/jx7/svcmgr", s.ini)
        for path, mode in ((lock, 0o600), (old, 0o600), (os.path.dirname(lock), 0o700)):
            st = os.lstat(path)
            self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, mode), path)
        st = os.lstat("/run/jx7")
        self.assertEqual(st.st_mode & 0o022, 0)
        for path in (lock, old):
            with open(path) as f:
                self.assertEqual(f.read(), "%d\n%s\n" % (p.pid, ini))
        if not test_user.available():
            user = test_user.TestUser()
            self.addCleanup(user.remove)
            self.assertFalse(user.can_read(lock))

        # Another ini file: its own manager runs beside the first.
        other = Setup(self)
        q = start_service(self, other)
        self.wait_for_line(q, self.READY, [])
        q.send_signal(signal.SIGTERM)
        self.assertEqual(q.wait(timeout=SAFETY), 0)
        # The first one's end frees its ini file: the locks' files go, and
        # the next manager of it starts.
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=SAFETY), 0)
        self.assertFalse(os.path.exists(lock))
        self.assertFalse(os.path.exists(old))
        p = start_service(self, s)
        self.wait_for_line(p, self.READY, [])
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=SAFETY), 0)

    def test_a_manager_of_the_previous_release_stops_the_start(self):
        """Its lock held under the name that release gave it (the ini file's
        path, hashed) in /run/jx7/svcmgr: no start, nothing written; the
        same start once it ended serves, and holds that name, so that a
        manager of the previous release finds its lock held."""
        import fcntl
        s = Setup(self)
        for directory, mode in (("/run/jx7", 0o711), ("/run/jx7/svcmgr", 0o700)):
            try:
                os.mkdir(directory, mode)
            except FileExistsError:
                pass
        old = self.earlier_release_lock("/run/jx7/svcmgr", s.ini)
        end = self.hold_as_earlier_release(self, old, s.ini)
        q = start_service(self, s)
        self.assertEqual(q.wait(timeout=SAFETY), 69)
        self.assertEqual(q.stdout.read().decode("latin-1"),
                         "<3>jxsvcmgr: the service manager of %s runs already (process id %d): "
                         "this one does not start and starts nothing (lock %s).\n"
                         % (os.path.realpath(s.ini), os.getpid(), old))
        self.assertFalse(os.path.exists(s.log))
        end()
        p = start_service(self, s)
        self.wait_for_line(p, self.READY, [])
        # The previous release's take: open (made when missing), flock
        # without waiting; its refusal names the holder the file names.
        fd = os.open(old, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        try:
            self.assertRaises(BlockingIOError, fcntl.flock, fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            self.assertEqual(os.read(fd, 4096).decode(),
                             "%d\n%s\n" % (p.pid, os.path.realpath(s.ini)))
        finally:
            os.close(fd)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=SAFETY), 0)
        self.assertFalse(os.path.exists(old))

    def test_an_ini_file_on_a_fuse_mount(self):
        """The lock is taken where the manager keeps it, not on the ini
        file's file system: on a FUSE mount one manager runs too."""
        s = Setup(self)
        mnt = tempfile.mkdtemp()
        self.addCleanup(os.rmdir, mnt)
        mount = bind_mount.BindMount(s.dir, mnt, rename_flags_refused=False)
        self.addCleanup(mount.close)
        ini = os.path.join(mnt, "jxsvcmgr.ini")
        env = dict(os.environ, INVOCATION_ID="e2e")
        p = start(self, ["-i" + ini], env=env)
        self.wait_for_line(p, self.READY, [])
        q = start(self, ["-i" + ini], env=env)
        self.assertEqual(q.wait(timeout=SAFETY), 69)
        self.assertIn(b"runs already (process id %d)" % p.pid, q.stdout.read())
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=SAFETY), 0)


class OwnPlaces(JournalLines, unittest.TestCase):
    """A manager of another user than root keeps its lock and its Unix
    socket in a directory of his own: his home directory (the account's),
    else the ini file's directory (a directory of each host's in .jx7
    there); never at a name in /tmp, where another user could take it
    first, and never where the environment points ($XDG_RUNTIME_DIR, $HOME,
    $TMPDIR), so that a second manager of the ini file started in another
    session finds the first one's lock. What another account plants at the
    names in /tmp of earlier releases stops nothing, and one manager per ini
    file holds."""

    READY = Instances.READY

    def setUp(self):
        reason = test_user.available()
        if reason:
            self.skipTest(reason)
        self.user = test_user.TestUser()
        self.addCleanup(self.user.remove)
        self.attacker = test_user.TestUser(suffix="x")
        self.addCleanup(self.attacker.remove)
        s = Setup(self)
        os.chmod(s.dir, 0o755)
        # The catalogue beside the program may lie under a directory only
        # root can enter (a checkout in a private temporary directory).
        shutil.copyfile(os.path.join(os.path.dirname(JXSVCMGR), "JX.msl"), s.path("JX.msl"))
        os.chmod(s.path("JX.msl"), 0o644)
        os.mkdir(s.path("logs"))
        self.user.own(s.path("logs"))
        with open(s.ini, "w") as f:  # no pipe_dir: the default
            f.write("[GLOBAL]\nport=0\nlogging=%s\ndeffile=%s\ncmdfile=%s\nhelplib=%s\n" %
                    (s.path("logs/svc.log"), s.path("JX7.smd"), s.path("JX7.smc"),
                     s.path("JX.msl")))
        self.s = s

    def manager(self, runtime=None, more=None, ini=None):
        """The manager of the ini file (or `ini`) as the user, as systemd
        starts it, with XDG_RUNTIME_DIR `runtime` (None: unset), the
        attacker's home as $HOME (the account's own is the one that counts)
        and `more` variables."""
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "INVOCATION_ID": "e2e",
               "HOME": self.attacker.home}
        if runtime is not None:
            env["XDG_RUNTIME_DIR"] = runtime
        env.update(more or {})
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        return start(self, ["-i" + (ini or self.s.ini)], env=env,
                     prefix=["setpriv", "--reuid=%d" % self.user.uid, "--regid=%d" % self.user.gid,
                             "--clear-groups"])

    def serving(self, runtime=None, ini=None):
        p = self.manager(runtime, ini=ini)
        self.wait_for_line(p, self.READY, [])
        return p

    def stop(self, p):
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=SAFETY), 0)

    def refused(self, first, lock, runtime=None, more=None):
        """A second manager of the ini file starts nothing, naming the first
        (a process, or its pid) and its lock."""
        q = self.manager(runtime, more)
        self.assertEqual(q.wait(timeout=SAFETY), 69)
        self.assertEqual(q.stdout.read().decode("latin-1"),
                         "<3>jxsvcmgr: the service manager of %s runs already (process id %d): "
                         "this one does not start and starts nothing (lock %s).\n"
                         % (os.path.realpath(self.s.ini), getattr(first, "pid", first), lock))

    @staticmethod
    def own_places(directory):
        """The directories of the socket and the locks in a directory of the
        user's own: each host has its own (homes are shared over NFS)."""
        base = os.path.join(directory, ".jx7")
        host = os.uname().nodename
        return os.path.join(base, "sockets." + host), os.path.join(base, "locks." + host)

    def assert_places(self, base, locks, modes=(0o711, 0o700)):
        """The socket in `base`, answering, the locks in `locks` (the ini
        file's identity's, its place's, its path's), both the user's and
        closed to others; the path of the identity's lock."""
        for path, mode in zip((base, locks), modes):
            st = os.lstat(path)
            self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (self.user.uid, mode), path)
        reply = svcmgr_client.exchange(
            svcmgr_client.connect_unix(os.path.join(base, "jx7svcmgr.0")),
            svcmgr_client.service_name_request())
        self.assertEqual(svcmgr_client.parse_service_name(reply)["port"], 0)
        names = os.listdir(locks)
        self.assertEqual(len(names), 3, names)
        for name in names:
            st = os.lstat(os.path.join(locks, name))
            self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (self.user.uid, 0o600))
        st = os.stat(self.s.ini)
        self.assertIn("ini-%d-%d.lock" % (st.st_dev, st.st_ino), names)
        return os.path.join(locks, "ini-%d-%d.lock" % (st.st_dev, st.st_ino))

    def test_names_planted_in_tmp_stop_nothing(self):
        """The names of earlier releases, taken by another account (a
        directory, a link, a file), and the same start without them."""
        names = ["/tmp/jx7-%d-svcmgr" % self.user.uid, "/tmp/jx7-%d" % self.user.uid]
        for name in names:
            if os.path.lexists(name):
                self.skipTest(name + " exists already")
        his = os.path.join(self.attacker.home, "target")
        self.attacker.run("mkdir", his)

        def remove_plants():
            for name in names:
                if os.path.isdir(name) and not os.path.islink(name):
                    shutil.rmtree(name)
                elif os.path.lexists(name):
                    os.unlink(name)
        self.addCleanup(remove_plants)
        plants = {None: None, "directory": lambda path: self.attacker.run("mkdir", path),
                  "link": lambda path: self.attacker.symlink(his, path),
                  "file": lambda path: self.attacker.run("touch", path)}
        for kind, plant in plants.items():
            with self.subTest(planted=kind):
                remove_plants()
                for name in names:
                    if plant:
                        plant(name)
                p = self.serving()
                lock = self.assert_places(*self.own_places(self.user.home))
                self.refused(p, lock)
                self.stop(p)
                self.assertFalse(os.path.exists(lock))
                for name in names:
                    self.assertEqual(os.lstat(name).st_uid if plant else None,
                                     self.attacker.uid if plant else None)
                    if kind == "directory":
                        self.assertEqual(os.listdir(name), [])

    def test_no_environment_moves_the_lock_or_the_socket(self):
        """Started with and without a runtime directory of his own (mode
        0700), of someone else's, one his group may write, with another
        $HOME, $TMPDIR or ini path: one place, one manager. The start line
        names the lock and the socket."""
        theirs = os.path.join(self.attacker.home, "run")
        self.attacker.run("mkdir", "-m", "0700", theirs)
        shared = os.path.join(self.user.home, "shared-run")
        os.mkdir(shared)
        self.user.own(shared, 0o770)
        own = os.path.join(self.user.home, "run")
        os.mkdir(own)
        self.user.own(own, 0o700)
        tmp = os.path.join(self.user.home, "tmp")
        os.mkdir(tmp)
        self.user.own(tmp, 0o700)
        for first in (None, own):
            with self.subTest(first=first):
                p = self.serving(first)
                lock = self.assert_places(*self.own_places(self.user.home))
                socket_path = os.path.join(self.own_places(self.user.home)[0], "jx7svcmgr.0")
                self.wait_for_line(
                    p, "<6>jxsvcmgr: The service manager of %s holds its lock %s; its Unix "
                    "socket is %s." % (os.path.realpath(self.s.ini), lock, socket_path), [])
                # A client finds the socket from the ini file, whatever its
                # environment says.
                r = subprocess.run(
                    ["/usr/bin/python3", self.user.tool(svcmgr_client.__file__), "--ini",
                     self.s.ini, "service-name"], user=self.user.uid, group=self.user.gid, extra_groups=[],
                    env={"PATH": "/usr/bin:/bin", "HOME": self.attacker.home,
                         "XDG_RUNTIME_DIR": first or own, "TMPDIR": tmp},
                    capture_output=True, timeout=SAFETY)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(b"'port': 0", r.stdout)
                others = (own, theirs, shared, "relative/run") if first is None else (None,)
                for runtime in others:
                    with self.subTest(runtime=runtime):
                        self.refused(p, lock, runtime)
                self.refused(p, lock, None if first else own, {"HOME": own, "TMPDIR": tmp})
                self.stop(p)
                for d in (own, theirs, shared, tmp):
                    self.assertEqual(os.listdir(d), [])

    def test_without_a_home_of_his_own_the_ini_files_directory_else_no_start(self):
        os.chmod(self.user.home, 0o775)
        q = self.manager()
        self.assertEqual(q.wait(timeout=SAFETY), 1)
        self.assertEqual(
            q.stdout.read().decode("latin-1"),
            "<3>jxsvcmgr: no directory of uid %d's own (the home "
            "directory %s: mode 0775; the ini file's directory %s: owned by uid 0): the service "
            "manager has no place for its lock where no other user could take it first, cannot "
            "make sure that it runs alone for %s and does not start.\n"
            % (self.user.uid, self.user.home, os.path.realpath(self.s.dir),
               os.path.realpath(self.s.ini)))
        self.user.own(self.s.dir)
        p = self.serving()
        lock = self.assert_places(*self.own_places(os.path.realpath(self.s.dir)))
        self.refused(p, lock)
        self.stop(p)

    def test_a_home_that_appears_and_an_earlier_release_in_his_session(self):
        """His home missing at the first start and there at the second
        (with and without a runtime directory): both runs lock the ini
        file's directory, the second finds the first's lock there and leaves
        nothing in his home; another ini file of his runs beside. A manager
        of the previous release that keeps its lock in his session's runtime
        directory stops the start; once it ended, the same start serves."""
        self.user.own(self.s.dir)
        home = self.user.home
        away = home + ".away"
        os.rename(home, away)
        self.addCleanup(lambda: os.path.isdir(away) and os.rename(away, home))
        p = self.serving()
        lock = self.assert_places(*self.own_places(os.path.realpath(self.s.dir)))
        os.rename(away, home)
        runtime = os.path.join(home, "run")
        os.mkdir(runtime)
        self.user.own(runtime, 0o700)
        for session in (None, runtime):
            with self.subTest(runtime=session):
                self.refused(p, lock, session)
        self.assertEqual(os.listdir(self.own_places(home)[1]), [])
        # Another ini file of his: its own manager, beside.
        other = os.path.join(home, "other")
        os.mkdir(other)
        self.user.own(other, 0o755)
        other_ini = os.path.join(other, "jxsvcmgr.ini")
        with open(other_ini, "w") as f:
            f.write("[GLOBAL]\nport=0\nlogging=%s\nhelplib=%s\n" %
                    (os.path.join(other, "svc.log"), self.s.path("JX.msl")))
        self.user.own(other_ini)
        self.stop(self.serving(ini=other_ini))
        self.stop(p)

        # The previous release's manager, its lock in his runtime directory.
        old_places = os.path.join(runtime, "jx7-svcmgr")
        os.mkdir(old_places)
        self.user.own(old_places, 0o700)
        old = Instances.earlier_release_lock(old_places, self.s.ini)
        end = Instances.hold_as_earlier_release(self, old, self.s.ini,
                                                (self.user.uid, self.user.gid))
        self.refused(os.getpid(), old, runtime)
        end()
        self.stop(self.serving(runtime))
        self.assertEqual(os.listdir(old_places), [])  # looked at, nothing made

class Ends(JournalLines, unittest.TestCase):
    """Service mode: every end of a program is one line with its priority
    (what ended it, and whether and when it runs again), a restart a line of
    its own; what the manager cannot start or read, or passes over, is
    named."""

    def test_every_end_and_restart_and_what_the_manager_passes_over(self):
        missing = os.path.join(tempfile.gettempdir(), "jx-missing-dir", "jxagnt")
        runs = os.path.join(tempfile.mkdtemp(), "runs")
        self.addCleanup(shutil.rmtree, os.path.dirname(runs))
        # Z ends as an agent after the server's shutdown (0); R asks for its
        # restart (47), once allowed, then refused; K is killed by a signal
        # not of the manager's, runs again and waits; M's program is missing;
        # U's LOGON user does not exist (LOGON needs root).
        nobody = "jxnosuch%d" % os.getpid()
        logon = [("U", "/bin/true;;LOGON=(%s,secret,)" % nobody)] if os.geteuid() == 0 else []
        s = Setup(self, defs=[("Z", "%s exit /dev/null 0" % CHILD),
                              ("R", "%s exit /dev/null 47" % CHILD),
                              ("K", "%s sequence /dev/null %s s9 wait" % (CHILD, runs)),
                              ("M", missing)] + logon,
                  starts=["Z", "R", "K", "M"] + [name for name, _ in logon],
                  extra="restart_delay=1\nrestart_limit=(60,1)\n")
        # The named installation's own section names the same files as [GLOBAL].
        with open(s.ini, "a") as f:
            f.write("[Destination Ops]\ndeffile=%s\ncmdfile=%s\n" %
                    (s.path("JX7.smd"), s.path("JX7.smc")))
        with open(s.path("JX7.smd"), "a") as f:
            f.write("DEFNE X;/bin/true\r\n")  # the line after the DEFINEs
        p = start_service(self, s, "Ops")
        seen = []
        refused = ("<3>jxsvcmgr: U00022022 Process R ended with exit code 47. It is not started "
                   "again: it was restarted 1 time within 60 minutes ([GLOBAL] restart_limit).")
        self.wait_for_lines(p, lambda lines: refused in lines and any(
            line.startswith("<6>jxsvcmgr: Process K was started again") for line in lines), seen)
        killed = [line for line in seen if line.startswith("<3>jxsvcmgr: U02001300 Process K ")]
        self.assertEqual(len(killed), 1, seen)
        self.assertRegex(killed[0], r" was ended by signal 9 \(SIGKILL\), not by the service "
                                    r"manager: .* It is started again in 1 second\.$")
        again = re.compile(r"<6>jxsvcmgr: Process (R|K) was started again \(process id \d+\)\.$")
        in_order = {"R": ["<4>jxsvcmgr: U00022022 Process R ended with exit code 47. It is started "
                          "again in 1 second.", "<6>jxsvcmgr: Process R was started again",
                          refused],
                    "K": [killed[0], "<6>jxsvcmgr: Process K was started again"]}
        for name, wanted in in_order.items():
            at = [next(i for i, line in enumerate(seen) if line.startswith(w)) for w in wanted]
            self.assertEqual(at, sorted(at), (name, seen))
        self.assertEqual(len([line for line in seen if again.match(line)]), 2, seen)
        # One cause, one line: what could not be started and what to
        # correct (22008 with its code stays in the log).
        cannot = ["<3>jxsvcmgr: Process M: its program %s cannot be run (ENOENT: No such file "
                  "or directory): correct its definition (DEFINE M in %s)." %
                  (missing, s.path("JX7.smd"))]
        if logon:
            cannot.append("<3>jxsvcmgr: Process U: its LOGON user %s does not exist on this host "
                          "(no such user): correct the LOGON option of its definition (DEFINE U "
                          "in %s)." % (nobody, s.path("JX7.smd")))
        self.assertEqual(sorted(line for line in seen if missing in line or nobody in line),
                         sorted(cannot), seen)
        self.assertEqual([line for line in seen if "U00022008" in line], [], seen)
        for line in ("<4>jxsvcmgr: U00022022 Process Z ended with exit code 0. It is not started "
                     "again.",
                     "<4>jxsvcmgr: The definition file %s line %d is skipped: it begins with no "
                     "keyword the manager knows (VAR, DEFINE): DEFNE X;/bin/true" %
                     (s.path("JX7.smd"), 5 + len(logon)),
                     "<4>jxsvcmgr: [GLOBAL] deffile and cmdfile of %s are not read by the "
                     "installation Ops, which takes deffile and cmdfile from [Destination Ops] "
                     "only: it reads the definition file %s and the start list %s. Set them in "
                     "[Destination Ops]." % (s.ini, s.path("JX7.smd"), s.path("JX7.smc"))):
            self.assertEqual(seen.count(line), 1, (line, seen))
        # Every line carries its priority.
        self.assertEqual([line for line in seen if not re.match(r"<[346]>", line)], [], seen)
        # The stop ends K: its end is a line too, before the manager's last.
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=SAFETY), 0)
        rest = [line.decode("latin-1").rstrip("\n") for line in p.stdout]
        self.assertEqual(rest[-2:], ["<6>jxsvcmgr: U00022022 Process K ended with exit code 143. "
                                     "The service manager stopped it.",
                                     "<6>jxsvcmgr: U00022001 Service manager version "
                                     "12.2.0+build.1197 ended."], rest)


class Floods(JournalLines, unittest.TestCase):
    """A journal nobody reads and another user's requests without end: the
    manager serves on, and its log grows by a bounded amount."""

    def test_a_journal_nobody_reads_never_holds_the_manager(self):
        """Standard error a pipe that is full and that nobody reads, a
        program flooding its own: the manager starts, answers, and a SIGTERM
        stops it; what did not fit is counted in a line once there is room."""
        fifo = fifo_in_temp_dir(self, "child.out")
        s = Setup(self, defs=[("F", "%s flood /dev/null 20000 0" % CHILD),
                              ("E", "%s exit /dev/null 3" % CHILD),
                              ("T", "%s term %s" % (CHILD, fifo))], starts=["F", "T"])
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        self.addCleanup(os.close, write_end)
        os.set_blocking(read_end, False)

        def fill():
            # Through a description of its own: the manager's stays blocking.
            filler = os.open("/proc/self/fd/%d" % write_end, os.O_WRONLY | os.O_NONBLOCK)
            try:
                while True:
                    os.write(filler, b"x" * 4096)
            except BlockingIOError:
                pass
            os.close(filler)

        def drain():
            out = b""
            while True:
                try:
                    chunk = os.read(read_end, 65536)
                except BlockingIOError:
                    return out
                out += chunk
        fill()
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(notify.close)
        notify.bind(s.path("notify"))
        notify.settimeout(SAFETY)
        env = dict(os.environ, NOTIFY_SOCKET=s.path("notify"))
        p = subprocess.Popen([JXSVCMGR, "", "-i" + s.ini], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=write_end, env=env)
        self.addCleanup(p.wait)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        while notify.recv(4096) != b"READY=1":
            pass
        with open(fifo, "rb") as out:
            self.assertEqual(out.readline(), b"ready\n")
            path = s.path("jx7svcmgr.0")
            names = [r["name"] for r in svcmgr_client.parse_process_list(svcmgr_client.exchange(
                svcmgr_client.connect_unix(path, SAFETY), svcmgr_client.process_list_request()))]
            self.assertEqual(names, ["F", "E", "T"])
            # Room again: the count of what was dropped comes before the next line.
            # The manager may write while the filler's bytes are read (F's end
            # comes late on a loaded machine): whatever follows them counts.
            journal = drain().lstrip(b"x")
            svcmgr_client.exchange(svcmgr_client.connect_unix(path, SAFETY),
                                   svcmgr_client.start_process_request("E"))
            ended = b"<3>jxsvcmgr: U00022022 Process E ended with exit code 3. It is not started " \
                    b"again.\n"
            deadline = time.monotonic() + SAFETY
            while ended not in journal:
                self.assertLess(time.monotonic(), deadline, journal)
                journal += drain()
                time.sleep(0.01)
            self.assertRegex(journal, rb"^<4>jxsvcmgr: \d+ lines for standard error were "
                                      rb"dropped: it took no more\.\n")
            # Full again: the stop goes through all the same.
            fill()
            p.send_signal(signal.SIGTERM)
            self.assertEqual(out.readline(), b"TERM\n")
        self.assertEqual(p.wait(timeout=SAFETY), 0)
        self.assertIn("U00022001 ", s.log_text())

    def test_another_users_request_flood_leaves_the_log_bounded(self):
        """20,000 type-14 lines from a local user: all served, few logged,
        one line on the rest; root's requests are logged as ever."""
        reason = test_user.available()
        if reason:
            self.skipTest(reason)
        user = test_user.TestUser()
        self.addCleanup(user.remove)
        s = Setup(self)
        os.chmod(s.dir, 0o755)  # the user reaches the socket
        p = start_service(self, s)
        self.wait_for_line(p, "<6>jxsvcmgr: U00022017 Service manager version 12.2.0+build.1197 "
                           "is ready for requests.", [])
        before = os.path.getsize(s.log)
        line = svcmgr_client.request(svcmgr_client.CLIENT_LOG_LINE,
                                     svcmgr_client.text_field("flood", 33) +
                                     svcmgr_client.text_field("a line for the log", 255))
        code = ("import socket, sys\n"
                "for i in range(20000):\n"
                "    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                "    s.settimeout(%d)\n"
                "    s.connect(sys.argv[1])\n"
                "    s.sendall(bytes.fromhex(sys.argv[2]))\n"
                "    s.recv(1)\n"  # the manager closes: the request was served
                "    s.close()\n" % SAFETY)
        subprocess.run(["setpriv", "--reuid=%d" % user.uid, "--regid=%d" % user.gid,
                        "--clear-groups", sys.executable, "-c", code, s.path("jx7svcmgr.0"),
                        line.hex()], cwd="/", stdin=subprocess.DEVNULL, timeout=10 * SAFETY,
                       check=True)
        grown = os.path.getsize(s.log) - before
        self.assertLess(grown, 20000)  # 20 lines of about 110 bytes, and some more
        for _ in range(30):
            svcmgr_client.exchange(svcmgr_client.connect_unix(s.path("jx7svcmgr.0")), line)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=SAFETY), 0)
        log = s.log_text()
        logged = log.count("U00022018 ")
        self.assertGreaterEqual(logged, 20 + 30)
        self.assertLess(logged, 1000)
        told = re.findall(r" - (\d+) requests? of uid %d wrote nothing into the log: over 20 at "
                          r"once, or more than one a second\.\r\n" % user.uid, log)
        self.assertEqual(sum(int(n) for n in told) + logged - 30, 20000)


class SecondNames(unittest.TestCase):
    def test_another_user_cannot_give_a_process_an_entrys_name(self):
        """A local user sends type 16 over the 0666 socket naming OTHER's
        process "AGENT": refused. Root's stop of AGENT then stops AGENT, not
        OTHER."""
        reason = test_user.available()
        if reason:
            self.skipTest(reason)
        user = test_user.TestUser()
        self.addCleanup(user.remove)
        s = Setup(self, defs=[("AGENT", "%s term /dev/null" % CHILD),
                              ("OTHER", "%s term /dev/null" % CHILD)], starts=["AGENT", "OTHER"])
        os.chmod(s.dir, 0o755)  # the user reaches the socket
        p = start(self, ["-console", "-i" + s.ini])
        path = s.path("jx7svcmgr.0")

        def listing():
            reply = svcmgr_client.exchange(svcmgr_client.connect_unix(path),
                                           svcmgr_client.process_list_request())
            return {r["name"]: r for r in svcmgr_client.parse_process_list(reply)}
        for line in p.stdout:
            if b"U00022017 " in line:
                break
        deadline = time.monotonic() + SAFETY
        while any(r["state"] != "R" for r in listing().values()):
            self.assertLess(time.monotonic(), deadline)
        other = listing()["OTHER"]["pid_or_wait"]
        self.assertEqual(exchange_as_nobody(path, svcmgr_client.second_name_request(other, "AGENT"),
                                            user=user.uid, group=user.gid), b"")
        self.assertEqual(listing()["OTHER"]["second_name"], "")
        svcmgr_client.exchange(svcmgr_client.connect_unix(path), stop_process_request("AGENT"))
        while listing()["AGENT"]["state"] == "R":
            self.assertLess(time.monotonic(), deadline)
        self.assertEqual(listing()["OTHER"]["state"], "R")
        p.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(timeout=SAFETY), 0)
        log = s.log_text()
        self.assertIn("Second name AGENT for process %d refused: local uid %d (process " %
                      (other, user.uid), log)
        self.assertRegex(log, r"U00022010 Process AGENT \(process id \d+\) is being stopped")
        self.assertNotRegex(log, r"U00022010 Process OTHER[^\n]* mode S")


class Tls(unittest.TestCase):
    """TCP with the OpenSSL stand-in of the PKI library as MVPKIHOME's."""

    def test_tls_on_tcp_and_the_service_name_elsewhere(self):
        port = free_port()
        s = Setup(self, port="(%d,%d)" % (port, port))
        p = start_with_pki_standin(self, s)
        env = dict(os.environ, MVPKIHOME=s.path("pkihome"))
        log = s.log_text()
        self.assertIn("U00022071 ", log)
        cert, key = s.path("jxsvcmgr_certificate.pem"), s.path("jxsvcmgr_key.pem")
        self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)

        want = {"name": "", "protocol": "2", "password": False, "tls": True, "port": port}
        # Python's ssl with the certificate as its trust anchor; the host
        # name is not checked (the subjectAltName is empty).
        context = tls_context(trust=cert)
        # A plain TCP client gets nothing; the next TLS client is served.
        plain = svcmgr_client.exchange(svcmgr_client.connect_tcp("127.0.0.1", port),
                                       svcmgr_client.service_name_request())
        self.assertEqual(plain, b"")
        with context.wrap_socket(svcmgr_client.connect_tcp("127.0.0.1", port)) as t:
            self.assertGreaterEqual(t.version(), "TLSv1.2")
            reply = svcmgr_client.exchange(t, svcmgr_client.service_name_request())
        self.assertEqual(svcmgr_client.parse_service_name(reply), want)
        # The openssl command line as a client.
        r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-quiet",
                            "-ign_eof"], input=svcmgr_client.service_name_request(),
                           capture_output=True, timeout=SAFETY)
        self.assertEqual(svcmgr_client.parse_service_name(r.stdout), want)
        # The Unix socket tells of TLS; root is served in full there.
        path = s.path("jx7svcmgr.0")
        reply = svcmgr_client.exchange(svcmgr_client.connect_unix(path),
                                       svcmgr_client.service_name_request())
        self.assertEqual(svcmgr_client.parse_service_name(reply), want)
        if os.geteuid() == 0:
            reply = svcmgr_client.exchange(svcmgr_client.connect_unix(path),
                                           svcmgr_client.start_process_request("X"))
            self.assertEqual(reply, struct.pack("<HHI", 264, 0xFFFF, 147) + bytes(256))
        p.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(timeout=SAFETY), 0)
        # A second start creates nothing.
        with open(cert, "rb") as f:
            first = f.read()
        p = start(self, ["-console", "-i" + s.ini], env=env)
        for line in p.stdout:
            if b"U00022017 " in line:
                break
        p.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(timeout=SAFETY), 0)
        with open(cert, "rb") as f:
            self.assertEqual(f.read(), first)


    def test_a_trusted_client_certificate_authenticates_the_channel(self):
        port = free_port()
        work = os.path.dirname(fifo_in_temp_dir(self, "unused"))
        trusted = os.path.join(work, "trusted")
        os.mkdir(trusted)
        good = self_signed(work, "good", trusted)
        bad = self_signed(work, "bad", work)
        s = Setup(self, port="(%d,%d)" % (port, port),
                  extra="[MVPKI]\nTRUSTED_CERT_FOLDER=%s\n" % trusted)
        p = start_with_pki_standin(self, s)

        def start_x(client):
            try:
                with tls_context(client).wrap_socket(
                        svcmgr_client.connect_tcp("127.0.0.1", port)) as t:
                    return svcmgr_client.exchange(t, svcmgr_client.start_process_request("X"))
            except (ssl.SSLError, ConnectionResetError, BrokenPipeError):
                return b""
        # No password is configured: START is served only on an
        # authenticated channel (here: not found, 147), else refused (112).
        self.assertEqual(start_x(good), struct.pack("<HHI", 264, 0xFFFF, 147) + bytes(256))
        self.assertEqual(start_x(None), struct.pack("<HHI", 264, 0xFFFF, 112) + bytes(256))
        self.assertEqual(start_x(bad), b"")
        p.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(timeout=SAFETY), 0)

    def test_other_local_users_get_the_service_name_alone(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run a client as another user")
        port = free_port()
        s = Setup(self, port="(%d,%d)" % (port, port))
        os.chmod(s.dir, 0o755)  # the other user reaches the socket
        p = start_with_pki_standin(self, s)
        path = s.path("jx7svcmgr.0")
        reply = exchange_as_nobody(path, svcmgr_client.service_name_request())
        self.assertEqual(svcmgr_client.parse_service_name(reply),
                         {"name": "", "protocol": "2", "password": False, "tls": True,
                          "port": port})
        # Any other type is not answered (root gets 147 for the start).
        for request in (svcmgr_client.process_list_request(),
                        svcmgr_client.process_list_request(v2=True),
                        svcmgr_client.start_process_request("X")):
            self.assertEqual(exchange_as_nobody(path, request), b"", request[:4])
        p.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(timeout=SAFETY), 0)

    def test_silent_clients_leave_the_next_one_served(self):
        port = free_port()
        s = Setup(self, port="(%d,%d)" % (port, port))
        p = start_with_pki_standin(self, s)
        context = tls_context(trust=s.path("jxsvcmgr_certificate.pem"))
        # Silent during its handshake: the header of a ClientHello record
        # whose body never comes.
        during = svcmgr_client.connect_tcp("127.0.0.1", port, timeout=SAFETY)
        self.addCleanup(during.close)
        during.sendall(b"\x16\x03\x01\x00\xc8")
        # Silent after it: a finished handshake and no request.
        after = context.wrap_socket(svcmgr_client.connect_tcp("127.0.0.1", port,
                                                              timeout=SAFETY))
        self.addCleanup(after.close)
        # The next client is served while both are connected.
        with context.wrap_socket(svcmgr_client.connect_tcp("127.0.0.1", port,
                                                           timeout=SAFETY)) as t:
            reply = svcmgr_client.exchange(t, svcmgr_client.service_name_request())
        self.assertTrue(svcmgr_client.parse_service_name(reply)["tls"])
        # Both silent connections are closed without an answer.
        self.assertIn(read_to_end(during)[:1], (b"", b"\x15"))  # at most an alert
        self.assertEqual(read_to_end(after), b"")
        p.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(timeout=SAFETY), 0)

    def test_a_time_stamp_password_needs_a_trusted_client_certificate(self):
        port = free_port()
        work = os.path.dirname(fifo_in_temp_dir(self, "unused"))
        trusted = os.path.join(work, "trusted")
        os.mkdir(trusted)
        good = self_signed(work, "good", trusted)
        s = Setup(self, port="(%d,%d)" % (port, port),
                  extra="password=Secret\n[MVPKI]\nTRUSTED_CERT_FOLDER=%s\n" % trusted)
        p = start_with_pki_standin(self, s)

        def start_x(client, password):
            with tls_context(client).wrap_socket(
                    svcmgr_client.connect_tcp("127.0.0.1", port, timeout=SAFETY)) as t:
                return svcmgr_client.exchange(t, svcmgr_client.start_process_request("X", password))
        served = struct.pack("<HHI", 264, 0xFFFF, 147) + bytes(256)  # not found
        refused = struct.pack("<HHI", 264, 0xFFFF, 112) + bytes(256)
        now = svcmgr_client.time_stamp_password()
        stale = svcmgr_client.time_stamp_password(time.time() - 3600)
        enciphered = svcmgr_client.rc4(svcmgr_client.REQUEST_KEY, b"Secret".ljust(17, b"\0"))
        cases = [(good, now, served), (None, now, refused), (good, stale, refused),
                 (None, enciphered, served), (None, b"Secret", served)]
        for client, password, want in cases:
            self.assertEqual(start_x(client, password), want, (client, password))
        p.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(timeout=SAFETY), 0)


# Run as another user: holds `count` idle connections on each of the Unix
# socket, plain TCP and TLS (TLS ones finish their handshake, then stay
# silent), waits until the manager has refused what passes its limit for
# one user, prints how many it still holds, and does so again for every line
# it reads.
IDLE_HOLDER = r"""
import select, socket, ssl, sys, time
unix, plain, tls, count, limit, safety = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), \
    int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6])
held = {"tls": [], "unix": [], "tcp": []}
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
for _ in range(count):
    raw = socket.create_connection(("127.0.0.1", tls), timeout=safety)
    try:
        held["tls"].append(context.wrap_socket(raw))
    except (ssl.SSLError, OSError):
        raw.close()  # refused at once
for _ in range(count):
    u = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    u.connect(unix)
    held["unix"].append(u)
for _ in range(count):
    held["tcp"].append(socket.create_connection(("127.0.0.1", plain), timeout=safety))

def is_open(sock):
    # The manager sends an idle client nothing but its end (TLS: after the
    # handshake's own records, such as session tickets).
    sock.setblocking(False)
    try:
        if isinstance(sock, ssl.SSLSocket):
            sock.recv(1)
        else:
            sock.recv(1, socket.MSG_PEEK)
    except (BlockingIOError, ssl.SSLWantReadError):
        return True
    except OSError:
        pass
    return False

def still_open(kind):
    return sum(1 for sock in held[kind] if is_open(sock))

deadline = time.monotonic() + safety
while (still_open("unix") > limit or still_open("tcp") > limit) and time.monotonic() < deadline:
    select.select(held["unix"] + held["tcp"], [], [], 0.05)
while True:
    print(still_open("unix"), still_open("tcp"), still_open("tls"), flush=True)
    if not sys.stdin.readline():
        break
"""


class ClassScope:
    """What Setup and start need of a test, for a class's shared ones: their
    cleanups run when the class is done."""

    def __init__(self, cls):
        self.cls = cls

    def addCleanup(self, function, *args):
        self.cls.addClassCleanup(function, *args)


def wait_until(ready, what, timeout=SAFETY, pause=0.02):
    """Polls `ready` until it holds (its value); fails after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        value = ready()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(pause)


def greeting(port, host="127.0.0.1", timeout=SAFETY):
    """The first frame on a link to the port (an agent's AgentData); the
    link is opened again while nothing listens there, until `timeout`."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    deadline = time.monotonic() + timeout
    while True:
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            try:
                s.connect((host, port))
            except ConnectionRefusedError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
                continue
            return link_peer.read_frame(s)


def agent_name_of(frame):
    """The name in an AgentData frame (record 4 at the body's start)."""
    return frame[50:82].rstrip(b" ") if len(frame) > 82 and frame[48] == 4 else None


class AgentPort(unittest.TestCase):
    """The agent's port stays its own while its manager starts it again: the
    root manager holds the agent's listening socket, hands it to each start
    and keeps it while the agent is down, so that another account trying
    the port in every form for 20 s from a kill -9 of the agent gets nothing
    (beside it, the same attack on an agent run without the manager takes
    the port at once), and a peer that connects meanwhile is served by the
    next agent; an agent whose port another program holds is not started,
    the holder named, and is tried again after its delay until it serves
    once the port is free; a port changed in the agent's ini file is bound
    at its next start, the old one freed; an agent stopped by a client
    leaves its port closed. One manager and its agents for the class."""

    NAMES = ("MAINAGT", "LATEAGT", "MOVEAGT")

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the manager runs the agents as root")
        reason = test_user.available()
        if reason:
            raise unittest.SkipTest(reason)
        scope = ClassScope(cls)
        cls.attacker = test_user.TestUser(suffix="p")
        cls.addClassCleanup(cls.attacker.remove)
        cls.agents = {}
        for name in cls.NAMES:
            agent = Agent({"GLOBAL": {"name": name}})
            cls.addClassCleanup(agent.close)
            cls.agents[name] = agent
        defs = [(name, "%s -I %s;%s" % (os.path.abspath(JXAGENT), a.ini_path, a.dir))
                for name, a in cls.agents.items()]
        cls.setup = Setup(scope, defs=defs, starts=["MAINAGT"], extra="restart_delay=2\n")
        out = open(cls.setup.path("console.txt"), "wb")
        cls.addClassCleanup(out.close)
        cls.manager = subprocess.Popen([os.path.abspath(JXSVCMGR), "-console", "-i" + cls.setup.ini],
                                       stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=subprocess.STDOUT)

    @classmethod
    def tearDownClass(cls):
        cls.manager.send_signal(signal.SIGTERM)
        cls.manager.wait(timeout=SAFETY)

    def request(self, data):
        return svcmgr_client.exchange(
            svcmgr_client.connect_unix(wait_until(
                lambda: os.path.exists(self.setup.path("jx7svcmgr.0")) and
                self.setup.path("jx7svcmgr.0"), "the manager's socket"), timeout=SAFETY), data)

    def running_pid(self, name, other_than=None):
        """The pid of the entry's run once it runs (and is not `other_than`)."""
        def ready():
            for r in svcmgr_client.parse_process_list(
                    self.request(svcmgr_client.process_list_request())):
                if r["name"] == name and r["state"] == "R" and r["pid_or_wait"] != other_than:
                    return r["pid_or_wait"]
            return None
        return wait_until(ready, "a run of " + name)

    def kill_and_wait(self, pid):
        """kill -9, and the process's end (its sockets are closed then)."""
        watch = os.pidfd_open(pid)
        try:
            os.kill(pid, signal.SIGKILL)
            self.assertTrue(select.select([watch], [], [], SAFETY)[0])
        finally:
            os.close(watch)

    def squat(self, port, seconds, first=False):
        """The attacker's loop on the port (port_squatter.py), running."""
        p = subprocess.Popen(["/usr/bin/python3", self.attacker.tool(SQUATTER), str(port),
                              str(seconds)] +
                             (["--first"] if first else []),
                             user=self.attacker.uid, group=self.attacker.gid, extra_groups=[],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        self.addCleanup(p.stdout.close)
        self.assertEqual(p.stdout.readline(), b"ready\n")
        return p

    def test_another_account_gets_nothing_of_the_port_while_the_agent_restarts(self):
        agent = self.agents["MAINAGT"]
        self.assertEqual(agent_name_of(greeting(agent.port)), b"MAINAGT")
        first = self.running_pid("MAINAGT")
        squatter = self.squat(agent.port, 20)
        self.kill_and_wait(first)
        # A peer that connects while no agent runs (a messenger with its
        # report): its link waits for the next agent, on both stacks.
        hosts = ["127.0.0.1"] + (["::1"] if ipv6_available() else [])
        for host in hosts:
            with self.subTest(host=host):
                self.assertEqual(agent_name_of(greeting(agent.port, host)), b"MAINAGT")
        self.running_pid("MAINAGT", other_than=first)
        out = squatter.communicate(timeout=SAFETY)[0].decode()
        lines = out.splitlines()
        self.assertEqual([l for l in lines if not l.startswith("tries ")], [], out)
        self.assertGreater(int(lines[-1].split()[1]), 0)
        log = self.setup.log_text()
        self.assertIn("U02001300 Process MAINAGT (process id %d) was ended by signal 9" % first, log)
        self.assertIn("U00022038 Process MAINAGT is started again in 2 seconds.", log)
        self.assertIn("The listen socket %s:%d was taken over from the service manager." %
                      ("[::]" if ipv6_available() else "0.0.0.0", agent.port),
                      agent.log.read())

        # The control: the same attack on an agent that runs without the
        # manager takes the port as soon as the agent is gone.
        alone = Agent()
        self.addCleanup(alone.close)
        alone.start()
        alone.wait_log("U02000072 ")
        squatter = self.squat(alone.port, 20, first=True)
        alone.signal(signal.SIGKILL)
        alone.wait_exit()
        out = squatter.communicate(timeout=SAFETY)[0].decode()
        self.assertRegex(out, r"^bound \S+\ntries \d+\n$")

    def test_an_agent_whose_port_is_taken_serves_once_it_is_free(self):
        agent = self.agents["LATEAGT"]
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(holder.close)
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("0.0.0.0", agent.port))
        holder.listen(1)
        self.assertEqual(self.request(svcmgr_client.start_process_request("LATEAGT")), b"")
        said = (r"U00022060 Process LATEAGT is not started: its listen port \S+:%d is held by "
                r"uid 0 \(process id %d, %s\)\. It is tried again in 2 seconds\." %
                (agent.port, os.getpid(), re.escape(os.path.realpath(sys.executable))))
        wait_until(lambda: re.search(said, self.setup.log_text()), "the holder named")
        holder.close()
        self.assertEqual(agent_name_of(greeting(agent.port)), b"LATEAGT")
        log = self.setup.log_text()
        self.assertNotIn("U00022022 Process LATEAGT ended with exit code 70.", log)
        self.assertEqual(len(re.findall(said, log)), 1)
        self.assertRegex(log, r"U00022061 Process LATEAGT: its listen port is free again after "
                              r"\d+ tries; it is started\.")
        self.assertIn("Process LATEAGT: the service manager holds the listen socket ", log)
        self.request(stop_process_request("LATEAGT"))

    def test_a_port_changed_in_the_ini_file_is_bound_at_the_next_start(self):
        agent = self.agents["MOVEAGT"]
        old = agent.port
        self.assertEqual(self.request(svcmgr_client.start_process_request("MOVEAGT")), b"")
        self.assertEqual(agent_name_of(greeting(old)), b"MOVEAGT")
        first = self.running_pid("MOVEAGT")
        agent.settings["TCP/IP"]["port"] = str(free_port())
        agent.write_ini()
        self.kill_and_wait(first)
        new = int(agent.settings["TCP/IP"]["port"])
        self.assertEqual(agent_name_of(greeting(new)), b"MOVEAGT")
        # The old port is free again: anybody may bind it.
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", old))
            s.listen(1)
        self.assertRegex(self.setup.log_text(), r"Process MOVEAGT: the listen socket \S+:%d is "
                         r"closed: the agent's ini file %s no longer names it\." %
                         (old, re.escape(agent.ini_path)))
        # Stopped by a client (SIGTERM, its own end): it is not started
        # again, so its port is closed (a peer is refused at once rather
        # than left waiting), and the next start binds it again.
        second = self.running_pid("MOVEAGT")
        self.request(stop_process_request("MOVEAGT"))
        watch = os.pidfd_open(second)
        self.addCleanup(os.close, watch)
        self.assertTrue(select.select([watch], [], [], SAFETY)[0])
        wait_until(lambda: re.search(r"Process MOVEAGT: the listen socket \S+:%d is closed: the "
                                     r"agent does not run and is not started again\." % new,
                                     self.setup.log_text()), "the stopped agent's port closed")
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            self.assertRaises(ConnectionRefusedError, s.connect, ("127.0.0.1", new))
        self.assertEqual(self.request(svcmgr_client.start_process_request("MOVEAGT")), b"")
        self.assertEqual(agent_name_of(greeting(new)), b"MOVEAGT")
        self.request(stop_process_request("MOVEAGT"))


class Clients(unittest.TestCase):
    """Two managers with 3,000 entries (not running), one on plain TCP, one
    with TLS through the built PKI library (the Tls class has the stand-in):
    long replies to slow clients, and another user's idle connections."""

    ENTRIES = 3000

    @classmethod
    def setUpClass(cls):
        defs = [("P%d" % i, "/bin/true") for i in range(cls.ENTRIES)]
        scope = ClassScope(cls)
        cls.plain_port, cls.tls_port = free_port(), free_port()
        cls.plain = Setup(scope, port="(%d,%d)" % (cls.plain_port, cls.plain_port), defs=defs)
        cls.secure = Setup(scope, port="(%d,%d)" % (cls.tls_port, cls.tls_port), defs=defs)
        for setup in (cls.plain, cls.secure):
            os.chmod(setup.dir, 0o755)  # another user reaches the socket
        cls.plain_process = start(scope, ["-console", "-i" + cls.plain.ini])
        for line in cls.plain_process.stdout:
            if b"U00022017 " in line:
                break
        cls.secure_process = start_with_pki_standin(scope, cls.secure, real=True)
        cls.context = tls_context(trust=cls.secure.path("jxsvcmgr_certificate.pem"))

    @classmethod
    def tearDownClass(cls):
        for p in (cls.plain_process, cls.secure_process):
            p.send_signal(signal.SIGINT)
            p.wait(timeout=SAFETY)

    def connect(self, transport):
        if transport == "unix":
            return svcmgr_client.connect_unix(self.plain.path("jx7svcmgr.0"), timeout=SAFETY)
        if transport == "tcp":
            return svcmgr_client.connect_tcp("127.0.0.1", self.plain_port, timeout=SAFETY)
        return self.context.wrap_socket(
            svcmgr_client.connect_tcp("127.0.0.1", self.tls_port, timeout=SAFETY))

    def test_long_lists_arrive_whole_at_slow_clients(self):
        replies = {}

        def slow(transport):
            sock = self.connect(transport)
            sock.sendall(svcmgr_client.process_list_request())
            replies[transport] = svcmgr_client.read_slowly(sock)
        threads = [threading.Thread(target=slow, args=(t,)) for t in ("unix", "tcp", "tls")]
        for t in threads:
            t.start()
        for t in threads:
            t.join(SAFETY)
        want = ["P%d" % i for i in range(self.ENTRIES)]
        for transport in ("unix", "tcp", "tls"):
            records = svcmgr_client.parse_process_list(replies[transport])
            self.assertEqual([r["name"] for r in records], want, transport)

    def test_another_users_idle_connections_leave_root_served(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to hold connections as another user")
        holder = subprocess.Popen(
            ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", sys.executable,
             "-c", IDLE_HOLDER, self.plain.path("jx7svcmgr.0"), str(self.plain_port),
             str(self.tls_port), "16", "4", str(SAFETY)],
            cwd="/", stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.wait, SAFETY)
        self.addCleanup(holder.stdin.close)
        # One user holds at most four of each; the rest were refused.
        self.assertEqual(holder.stdout.readline().split(), ["4", "4", "4"])
        for transport in ("unix", "tcp", "tls"):
            reply = svcmgr_client.exchange(self.connect(transport),
                                           svcmgr_client.service_name_request())
            self.assertEqual(svcmgr_client.parse_service_name(reply)["port"],
                             self.tls_port if transport == "tls" else self.plain_port)
        # Answered while the idle ones were still connected.
        holder.stdin.write("again\n")
        holder.stdin.flush()
        self.assertEqual(holder.stdout.readline().split(), ["4", "4", "4"])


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
