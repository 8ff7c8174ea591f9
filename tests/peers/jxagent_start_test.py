#!/usr/bin/python3
"""jxagent end to end: the command line, the start-up failures and their
exit codes, the greeting on accepted links, the stop by SIGTERM and a
restart on the same port. Each test starts its own agent (agent_harness)."""
import os
import re
import select
import signal
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import link_peer  # noqa: E402
from agent_harness import Agent, ipv6_available, jxagent_path  # noqa: E402

VERSION_LINE = b"jxagent version 12.2.0+build.1034"


def kill_if_alive(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class CommandLine(unittest.TestCase):
    def run_agent(self, *args):
        agent = Agent()
        self.addCleanup(agent.close)
        agent.start(*args)
        return agent, agent.wait_exit()

    def test_version_into_a_file_without_line_end(self):
        cases = [("-V{file}",), ("-v{file}",), ("-V", "{file}")]
        for case in cases:
            with self.subTest(case=case):
                agent = Agent()
                self.addCleanup(agent.close)
                target = os.path.join(agent.dir, "version.txt")
                agent.start(*(a.format(file=target) for a in case))
                self.assertEqual(agent.wait_exit(), 0)
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), VERSION_LINE)

    def test_version_to_standard_output(self):
        agent, code = self.run_agent("-V")
        self.assertEqual(code, 0)
        self.assertEqual(agent.output("stdout.txt"), VERSION_LINE + b"\n")

    def test_no_file_named_ends_with_63(self):
        for args in [("?",), ("-I",), ("-I", "   "), ("/nonexistent/agent.ini",)]:
            with self.subTest(args=args):
                agent, code = self.run_agent(*args)
                self.assertEqual(code, 63)
                self.assertIn(b"Unable to open INI File, path '", agent.output("stderr.txt"))

    def test_help_version_and_unknown_options(self):
        agent, code = self.run_agent("--help")
        self.assertEqual(code, 0)
        usage = agent.output("stdout.txt")
        self.assertTrue(usage.startswith(b"usage: jxagent [<ini file> | -I <ini file>]\n"), usage)
        self.assertIn(("%s.ini" % jxagent_path()).encode(), usage)
        agent, code = self.run_agent("-h")
        self.assertEqual((code, agent.output("stdout.txt")), (0, usage))
        agent, code = self.run_agent("--version")
        self.assertEqual((code, agent.output("stdout.txt")), (0, VERSION_LINE + b"\n"))
        for option in ("-x", "--verbose"):
            with self.subTest(option=option):
                agent, code = self.run_agent(option)
                self.assertEqual(code, 63)
                self.assertIn(b"Unknown option '%s': expected an ini file, -I <ini file>, "
                              b"-V [<file>], --version or --help." % option.encode(),
                              agent.output("stderr.txt"))

    def test_capture_option_is_cut_off(self):
        # Only the capture option: the default ini file beside the program.
        agent, code = self.run_agent("-$$l1A2B\\7")
        self.assertEqual(code, 63)
        expected = "path '%s.ini'" % jxagent_path()
        self.assertIn(expected.encode(), agent.output("stderr.txt"))

    def test_capture_descriptor_is_kept_and_never_written(self):
        agent = Agent()
        self.addCleanup(agent.close)
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        agent.start("-I", agent.ini_path, "-$$l%X\\%x" % (os.getpid(), write_end),
                    pass_fds=(write_end,))
        os.close(write_end)
        agent.wait_log("U02000072 ")
        # The agent holds the write end: no end of file, and nothing written.
        self.assertEqual(select.select([read_end], [], [], 0)[0], [])
        self.assertEqual(agent.stop(), 0)
        self.assertEqual(os.read(read_end, 100), b"")


class StartupFailures(unittest.TestCase):
    def run_agent(self, settings=None):
        agent = Agent(settings)
        self.addCleanup(agent.close)
        agent.start()
        return agent, agent.wait_exit()

    def test_configuration_failures(self):
        cases = [
            ("no port", {"TCP/IP": {"port": None}}, 65, None),
            ("port 0", {"TCP/IP": {"port": "0"}}, 65, None),
            ("no CP", {"TCP/IP": {"cp": None}}, 65, "U02000074 SYS1|"),
            ("bad bind address", {"TCP/IP": {"bindaddr": "host.invalid"}}, 65, None),
        ]
        for name, settings, code, line in cases:
            with self.subTest(case=name):
                agent, got = self.run_agent(settings=settings)
                self.assertEqual(got, code)
                if line:
                    self.assertIn(line, agent.log.read())

    def test_log_that_cannot_be_opened_ends_with_66(self):
        agent = Agent()
        self.addCleanup(agent.close)
        os.mkdir(os.path.join(agent.dir, "agent.log"))  # a directory in its place
        agent.start()
        self.assertEqual(agent.wait_exit(), 66)

    def test_port_in_use_ends_with_70(self):
        agent = Agent()
        self.addCleanup(agent.close)
        # An IPv4 listener keeps the agent's dual-stack socket off the port too.
        with socket.socket(socket.AF_INET) as holder:
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            holder.bind(("0.0.0.0", agent.port))
            holder.listen(1)
            agent.start()
            self.assertEqual(agent.wait_exit(), 70)
        self.assertIn("U02001017 %d|" % agent.port, agent.log.read())


class Links(unittest.TestCase):
    def start_agent(self, settings=None, port=None):
        agent = Agent(settings, port)
        self.addCleanup(agent.close)
        agent.start()
        agent.wait_log("U02000072 ")
        return agent

    def test_greeting_on_every_listen_address(self):
        agent = self.start_agent()
        hosts = ["127.0.0.1"] + (["::1"] if ipv6_available() else [])
        expected = link_peer.agent_data(b"E2EAGENT", agent.port)
        for host in hosts:
            with self.subTest(host=host):
                greeting = agent.connect(host).read_frame()
                self.assertEqual(greeting, expected)
        # No key store: the proof is zero and the reason logged.
        self.assertIn("Get Key failed, reason: '", agent.log.read())

    def test_sigterm_stops_the_agent(self):
        agent = self.start_agent()
        link = agent.connect()
        link.read_frame()
        self.assertEqual(agent.stop(), 0)
        self.assertEqual(link.read_end(), b"")

    def test_sigint_and_sighup_stop_the_agent(self):
        for signo in (signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=signo):
                agent = self.start_agent()
                agent.signal(signo)
                self.assertEqual(agent.wait_exit(), 0)

    def test_only_the_configured_parent_is_stopped(self):
        # The agent runs under a shell that exits with 42 on SIGTERM.
        for configured, expected in [("parent", 42), ("1", 0)]:
            with self.subTest(parent_pid=configured):
                agent = Agent()
                self.addCleanup(agent.close)
                script = 'trap "exit 42" TERM; read go; "$0" -I "$1" & wait $!'
                parent = subprocess.Popen(["/bin/sh", "-c", script, jxagent_path(),
                                           agent.ini_path], stdin=subprocess.PIPE)
                self.addCleanup(lambda p=parent: p.poll() is None and p.kill())
                pid = str(parent.pid) if configured == "parent" else configured
                agent.settings["GLOBAL"]["parent_pid"] = pid
                agent.write_ini()
                parent.stdin.write(b"go\n")
                parent.stdin.close()
                agent.wait_log("U02000072 ")
                started = re.search(r"U02000360 E2EAGENT\|(\d+)\|", agent.log.read())
                agent_pid = int(started.group(1))
                self.addCleanup(kill_if_alive, agent_pid)
                watch = os.pidfd_open(agent_pid)
                self.addCleanup(os.close, watch)
                os.kill(agent_pid, signal.SIGTERM)
                self.assertEqual(parent.wait(timeout=60), expected)
                self.assertTrue(select.select([watch], [], [], 60)[0])  # the agent has ended too
                if expected == 0:
                    self.assertIn("parent_pid 1 is not the agent's parent", agent.log.read())

    def test_restart_binds_the_port_again(self):
        first = self.start_agent()
        link = first.connect()
        link.read_frame()
        self.assertEqual(first.stop(), 0)
        link.read_end()
        # The closed link leaves the port in TIME_WAIT; the new agent binds it all the same.
        second = self.start_agent(port=first.port)
        self.assertEqual(len(second.connect().read_frame()), link_peer.AGENT_DATA_SIZE)
        self.assertEqual(second.stop(), 0)


if __name__ == "__main__":
    unittest.main()
