#!/usr/bin/python3
"""jxagent end to end: the command line, the start-up failures and their
exit codes, the greeting on accepted links, the stop by SIGTERM and a
restart on the same port. Each test starts its own agent (agent_harness)."""
import configparser
import os
import pwd
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import link_peer  # noqa: E402
import sim_server  # noqa: E402
from agent_harness import (Agent, LogWatch, build_time_problem, ipv6_available,  # noqa: E402
                           jxagent_path, reserve_port, version_line)

VERSION_LINE = version_line(b"jxagent")
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def kill_if_alive(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def start_under_a_parent(test, agent, write_ini):
    """Starts the agent under a shell that exits with 42 on SIGTERM, once
    write_ini(the shell's process id) has written its ini file. The shell
    and the agent's process id, once it serves."""
    script = 'trap "exit 42" TERM; read go; "$0" -I "$1" & wait $!'
    parent = subprocess.Popen(["/bin/sh", "-c", script, jxagent_path(), agent.ini_path],
                              stdin=subprocess.PIPE)
    test.addCleanup(lambda: parent.poll() is None and parent.kill())
    write_ini(parent.pid)
    parent.stdin.write(b"go\n")
    parent.stdin.close()
    agent.wait_log("U02000072 ")
    started = re.search(r"U02000360 E2EAGENT\|(\d+)\|", agent.log.read())
    agent_pid = int(started.group(1))
    test.addCleanup(kill_if_alive, agent_pid)
    return parent, agent_pid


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
                self.assertEqual(code, 64)
                self.assertEqual(agent.output("stderr.txt").decode().splitlines(),
                                 ["jxagent: Unknown option '%s': expected an ini file, -I <ini "
                                  "file>, -V [<file>], --version or --help." % option,
                                  "usage: jxagent [<ini file> | -I <ini file>]",
                                  "       jxagent -V [<file>] | --version",
                                  "       jxagent -h | --help"])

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
    """A start that cannot serve ends non-zero with one line on standard
    error, and the same line in the log, naming what failed, the file or key
    and the system's reason; it leaves nothing behind but its log."""

    def run_agent(self, settings=None, prepare=None, args=(), prefix=(), env=None):
        agent = Agent(settings)
        self.addCleanup(agent.close)
        agent.progress_waits = True  # a loaded machine ends no wait
        if prepare:
            prepare(agent)
        before = set(os.listdir(agent.dir))
        agent.start(*args, prefix=prefix, env=env)
        code = agent.wait_exit()
        self.made = set(os.listdir(agent.dir)) - before - {"stdout.txt", "stderr.txt", "agent.log"}
        return agent, code

    def failure_line(self, agent, code, got):
        """The one line on standard error (warnings aside), without the
        program's name; the same line is in the log."""
        stderr = agent.output("stderr.txt").decode()
        self.assertEqual(got, code, stderr)
        lines = [line for line in stderr.splitlines()
                 if line.startswith("jxagent: ") and not line.startswith("jxagent: warning: ")]
        self.assertEqual(len(lines), 1, stderr)
        return lines[0][len("jxagent: "):]

    def failure_cases(self):
        """(case, settings, prepare, exit code, parts of the line)"""
        def directory_store(agent):
            os.mkdir(os.path.join(agent.dir, "agent.kstr"))

        def misspelt_package(agent):
            agent.settings["AUTHORIZATION"]["InitialPackage"] = agent.dir + "/initial.pkx"
            agent.write_ini()

        def damaged_store(agent):
            with open(os.path.join(agent.dir, "agent.kstr"), "w") as f:
                f.write("[CompanyKey]\n2.0 = %s\n[E2EAGENT]\n0.0 = not a key\n" % ("AB" * 32))

        def package_of(agent_name, system):
            def prepare(agent):
                package = os.path.join(agent.dir, "initial.pkg")
                with open(package, "w") as f:
                    f.write(sim_server.initial_package(agent_name.encode(), system, os.urandom(32)))
                agent.settings["AUTHORIZATION"]["InitialPackage"] = package
                agent.write_ini()
            return prepare

        host = socket.gethostname().split(".")[0].upper()[:32]

        cases = [
            # (case, settings, prepare, exit code, parts of the line)
            ("key store is a directory", None, directory_store, 1,
             ["Unable to open the key store '{dir}/agent.kstr' ([AUTHORIZATION] KeyStore)",
              "reason: 'it is a directory'"]),
            ("initial package misspelt", None, misspelt_package, 1,
             ["initial key package '{dir}/initial.pkx' ([AUTHORIZATION] InitialPackage)",
              "reason: 'ENOENT: No such file or directory'"]),
            ("key store damaged", None, damaged_store, 1,
             ["Unable to open the key store '{dir}/agent.kstr' ([AUTHORIZATION] KeyStore)",
              "reason: 'it is damaged: the key [E2EAGENT] 0.0 is no hexadecimal key (line 4)'"]),
            ("package of another agent, no name", {"GLOBAL": {"name": None}},
             package_of("E2EAGENT", "SYS1"), 1,
             ["Unable to import the initial key package '{dir}/initial.pkg'",
              "reason: 'the package is made for the agent E2EAGENT; this agent is %s (the "
              "host's name: [GLOBAL] name is not set)'. Set [GLOBAL] name=E2EAGENT, or "
              "[AUTHORIZATION] InitialPackage to the package the server made for %s." %
              (host, host)]),
            ("package of another agent", {"GLOBAL": {"name": "OTHER"}},
             package_of("E2EAGENT", "SYS1"), 1,
             ["the package is made for the agent E2EAGENT; this agent is OTHER ([GLOBAL] "
              "name)'. Set [GLOBAL] name=E2EAGENT"]),
            ("package of another system", None, package_of("E2EAGENT", "SYS2"), 1,
             ["reason: 'the package does not read under the system name SYS1 ([GLOBAL] "
              "system): it is made for another system, or damaged'. Set [GLOBAL] system to "]),
            ("no cp", {"TCP/IP": {"cp": None}}, None, 65, ["[TCP/IP] cp is not set"]),
            ("no system", {"GLOBAL": {"system": None}}, None, 65,
             ["Wrong configuration, [GLOBAL] system is not set"]),
            ("cp without a port", {"TCP/IP": {"cp": "127.0.0.1"}}, None, 65,
             ["[TCP/IP] cp='127.0.0.1' is not the host and port"]),
            ("no port", {"TCP/IP": {"port": None}}, None, 65,
             ["TCP/IP port cannot be found in INI file"]),
            # A value that does not read is refused, naming section, key and value.
            ("port 0", {"TCP/IP": {"port": "0"}}, None, 65,
             ["bad definition of parameter 'port' in section [TCP/IP]",
              "port='0' is not a port from 1 to 65535"]),
            ("port above 65535", {"TCP/IP": {"port": "70000"}}, None, 65,
             ["port='70000' is not a port from 1 to 65535"]),
            ("port that is no number", {"TCP/IP": {"port": "abc"}}, None, 65,
             ["port='abc' is not a port from 1 to 65535"]),
            ("cp port that is no number", {"TCP/IP": {"cp": "127.0.0.1:x ; the CP"}}, None, 65,
             ["[TCP/IP] cp='127.0.0.1:x' is not the host and port"]),
            # A name no server takes: taken without quotes and comment, it still
            # holds a blank or ';'.
            ("name with a blank", {"GLOBAL": {"name": '"H8 CASE" ; the agent'}}, None, 65,
             ["Wrong configuration, [GLOBAL] name='H8 CASE' holds a double quote, ';' or a "
              "blank, which no server takes in a name."]),
            ("system with a ';' in quotes", {"GLOBAL": {"system": '"SYS;1"'}}, None, 65,
             ["[GLOBAL] system='SYS;1' holds a double quote"]),
            ("bad bind address", {"TCP/IP": {"bindaddr": "host.invalid"}}, None, 65,
             ["parameter 'bindaddr'"]),
        ]
        return cases

    def test_failures_name_what_failed(self):
        for name, settings, prepare, code, parts in self.failure_cases():
            with self.subTest(case=name):
                agent, got = self.run_agent(settings, prepare)
                line = self.failure_line(agent, code, got)
                for part in parts:
                    self.assertIn(part.replace("{dir}", agent.dir), line)
                self.assertIn("U02001280 %s|" % line, agent.log.read())
                # Neither the key store nor the work directories were made.
                self.assertEqual(self.made, set())

    def test_in_service_mode_one_cause_is_one_journal_line(self):
        """Under systemd, or the service manager (the journal reads standard
        error by its "<N>" prefixes): a start that cannot serve writes one
        error line for its cause, the line that says what to do; the numbered
        line its log gets for the same cause, and the key store's code of a
        refused package, stay in the log."""
        def port_in_use(agent):
            # An IPv4 listener keeps the agent's dual-stack socket off the port too.
            holder = socket.socket(socket.AF_INET)
            self.addCleanup(holder.close)
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            holder.bind(("0.0.0.0", agent.port))
            holder.listen(1)

        logged = {"port in use": "U02001017 ", "package of another agent": "5011",
                  "package of another system": "5011"}
        cases = [(name, settings, prepare, code) for name, settings, prepare, code, _ in
                 self.failure_cases() if name in logged or name == "no cp"]
        cases.append(("port in use", None, port_in_use, 70))
        # The texts and types ('E', 'W') of the installed message library.
        library = os.path.join(os.path.dirname(jxagent_path()), "JX.msl")
        for name, settings, prepare, code in cases:
            with self.subTest(case=name):
                settings = {section: dict(values) for section, values in (settings or {}).items()}
                settings.setdefault("GLOBAL", {})["helplib"] = library
                agent, got = self.run_agent(settings, prepare, env={"INVOCATION_ID": "e2e"})
                stderr = agent.output("stderr.txt").decode()
                self.assertEqual(got, code, stderr)
                lines = stderr.splitlines()
                self.assertEqual([line for line in lines if not re.match(r"<[346]>jxagent: ", line)],
                                 [], stderr)
                errors = [line for line in lines if line.startswith("<3>")]
                self.assertEqual(len(errors), 1, stderr)
                log = agent.log.read()
                # The log has that line in 2001280's text.
                self.assertIn("U02001280 The agent cannot start: %s\r\n" %
                              errors[0][len("<3>jxagent: "):], log)
                if name in logged:
                    self.assertIn(logged[name], log)

    def test_a_misspelt_cp_key_is_named_twice(self):
        agent, got = self.run_agent({"TCP/IP": {"cp": None, "cps": "127.0.0.1:1"}})
        self.assertIn("[TCP/IP] cp is not set", self.failure_line(agent, 65, got))
        self.assertIn(b"jxagent: warning: U02001282 cps|TCP/IP\n", agent.output("stderr.txt"))
        log = agent.log.read()
        self.assertIn("U02001282 cps|TCP/IP|", log)
        self.assertIn("U02000074 SYS1|", log)

    def test_message_library_that_cannot_be_read_ends_with_1(self):
        agent, got = self.run_agent({"GLOBAL": {"helplib": "/nonexistent/JX.msl"}})
        line = self.failure_line(agent, 1, got)
        self.assertTrue(line.startswith("Unable to open Message File '/nonexistent/JX.msl' "
                                        "([GLOBAL] helplib), reason - '"), line)
        self.assertIn(line, agent.log.read())
        self.assertEqual(self.made, set())

    def test_ini_file_that_cannot_be_read_ends_with_63(self):
        agent, got = self.run_agent(args=("-I", "/"))  # a directory opens, but is no file
        self.assertIn("Unable to read INI File, path '/', reason: '5 - EISDIR: Is a directory'",
                      self.failure_line(agent, 63, got))
        agent, got = self.run_agent(args=("-I", "/nonexistent/agent.ini"))
        self.assertEqual(self.failure_line(agent, 63, got),
                         "Unable to open INI File, path '/nonexistent/agent.ini', reason: "
                         "'ENOENT: No such file or directory'.")

    def test_log_that_cannot_be_opened_ends_with_66(self):
        agent, got = self.run_agent(prepare=lambda a: os.mkdir(a.log_path))
        self.assertIn("Unable to open Log file '%s" % agent.log_path,
                      self.failure_line(agent, 66, got))

    def test_a_misspelt_log_directory_is_named_not_made(self):
        agent = Agent()
        self.addCleanup(agent.close)
        misspelt = os.path.join(agent.dir, "lgos", "agent.log")
        agent.settings["GLOBAL"]["logging"] = misspelt
        agent.write_ini()
        agent.start()
        self.assertEqual(agent.wait_exit(), 66)
        self.assertEqual(agent.output("stderr.txt").decode().splitlines(),
                         ["jxagent: Unable to open Log file '%s' ([GLOBAL] logging), reason: "
                          "'the directory '%s/lgos' cannot be used: ENOENT: No such file or "
                          "directory'." % (misspelt, agent.dir)])
        self.assertFalse(os.path.exists(os.path.join(agent.dir, "lgos")))

    def test_port_in_use_ends_with_70(self):
        agent = Agent()
        self.addCleanup(agent.close)
        # An IPv4 listener keeps the agent's dual-stack socket off the port too.
        with socket.socket(socket.AF_INET) as holder:
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            holder.bind(("0.0.0.0", agent.port))
            holder.listen(1)
            agent.start()
            got = agent.wait_exit()
        self.assertEqual(self.failure_line(agent, 70, got),
                         "The listen port %d ([TCP/IP] port) is in use by another program "
                         "(EADDRINUSE: Address already in use): stop that program, or give this "
                         "agent another port." % agent.port)
        self.assertIn("U02001017 %d|" % agent.port, agent.log.read())
        self.assertFalse(os.path.exists(os.path.join(agent.dir, "agent.kstr")))

    def test_key_store_the_agents_user_cannot_open(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("the agent runs as another user: needs root and setpriv")
        nobody = pwd.getpwnam("nobody")

        def prepare(agent):
            store = os.path.join(agent.dir, "agent.kstr")
            with open(store, "w") as f:
                f.write("[CompanyKey]\n")
            os.chmod(store, 0o600)  # root's
            for name in [""] + os.listdir(agent.dir):
                if name != "agent.kstr":
                    os.chown(os.path.join(agent.dir, name), nobody.pw_uid, nobody.pw_gid)

        agent, got = self.run_agent(prepare=prepare, prefix=(
            "setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid,
            "--clear-groups", "--"))
        self.assertEqual(self.failure_line(agent, 1, got),
                         "Unable to open the key store '%s/agent.kstr' ([AUTHORIZATION] KeyStore), "
                         "reason: 'EACCES: Permission denied'." % agent.dir)

    def test_a_default_log_the_agents_user_cannot_write_is_named_with_its_key(self):
        """As installed, not run as root: the default log goes to Temp/,
        root's; the line names the file, that it is the default, the key
        that would name another, and why."""
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("the agent runs as another user: needs root and setpriv")
        nobody = pwd.getpwnam("nobody")

        def prepare(agent):
            agent.copy_program()
            del agent.settings["GLOBAL"]["logging"]
            agent.write_ini()
            for name in [""] + os.listdir(agent.dir):
                os.chown(os.path.join(agent.dir, name), nobody.pw_uid, nobody.pw_gid)
            os.mkdir(os.path.join(agent.dir, "Temp"), 0o755)  # root's

        agent, got = self.run_agent(prepare=prepare, prefix=(
            "setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid,
            "--clear-groups", "--"))
        self.assertEqual(self.failure_line(agent, 66, got),
                         "Unable to open Log file '%s/Temp/agent_00.log' (the default log, "
                         "[GLOBAL] logging not set), reason: '5 - EACCES: Permission denied'."
                         % agent.dir)

    def test_warnings_name_the_missing_name_and_unknown_keys(self):
        # "off" reads as off (it was taken as on): as root the agent warns of it.
        agent = Agent({"GLOBAL": {"name": None, "nmae": "E2EAGENT", "logon": "off"},
                       "TRACE": {"CaptureDumps": "n"}, "VARIABLES": {"ANY_KEY": "1"}})
        self.addCleanup(agent.close)
        agent.start()
        agent.wait_log("U02000072 ")
        host = socket.gethostname().split(".")[0].upper()
        warnings = [b"U02001281 %s|" % host.encode(), b"U02001282 nmae|GLOBAL|",
                    b"U02001282 CaptureDumps|TRACE|"]
        self.assertEqual(agent.stop(), 0)
        stderr = agent.output("stderr.txt")
        log = agent.log.read()
        for warning in warnings:
            # The line a person reads has no bar behind the last insert.
            self.assertEqual(stderr.count(b"jxagent: warning: " + warning[:-1] + b"\n"), 1, stderr)
            self.assertEqual(log.count(warning.decode()), 1)
        self.assertNotIn(b"ANY_KEY", stderr)  # [VARIABLES] takes any key
        root = os.geteuid() == 0
        self.assertEqual(stderr.count(b"jxagent: warning: U02001296"), 1 if root else 0, stderr)
        self.assertEqual(log.count("U02001296"), 1 if root else 0)

    def test_a_crash_directory_the_agent_cannot_write_is_named_once(self):
        """An agent of another user than the owner of its Temp/ could leave no
        crash file (nor core dump) there: it says so once at its start, in
        the log and on standard error, naming the directory and the reason.
        Its own Temp/ gives no such line."""
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("the agent runs as another user: needs root and setpriv")
        nobody = pwd.getpwnam("nobody")
        for owner in ("root", "nobody"):
            with self.subTest(temp=owner):
                # With dumps on: 2000228 says crash files are written.
                agent = Agent({"TRACE": {"CaptureDump": "y"}})
                self.addCleanup(agent.close)
                agent.settings["GLOBAL"]["job_root"] = os.path.join(agent.dir, "jobs")
                agent.write_ini()
                temp = os.path.join(agent.dir, "temp")
                os.mkdir(temp, 0o755)
                for name in [""] + os.listdir(agent.dir):
                    if name != "temp" or owner == "nobody":
                        os.chown(os.path.join(agent.dir, name), nobody.pw_uid, nobody.pw_gid)
                agent.start(prefix=("setpriv", "--reuid=%d" % nobody.pw_uid,
                                    "--regid=%d" % nobody.pw_gid, "--clear-groups", "--"))
                agent.wait_log("U02000072 ")
                self.assertEqual(agent.stop(), 0)
                stderr = agent.output("stderr.txt").decode()
                log = agent.log.read()
                warned = [line for line in stderr.splitlines() if "U02001289 " in line]
                logged = [line for line in log.splitlines() if "U02001289 " in line]
                # A warning is followed only by lines that agree with it.
                self.assertEqual("U02000228" in log, owner == "nobody", log)
                if owner == "nobody":
                    self.assertEqual(warned, [], stderr)
                    self.assertEqual(logged, [], log)
                    continue
                self.assertEqual(len(warned), 1, stderr)
                self.assertRegex(warned[0], r"^jxagent: warning: U02001289 %s/?\|EACCES: "
                                 r"Permission denied$" % re.escape(temp))
                self.assertEqual(len(logged), 1, log)
                self.assertRegex(logged[0], r"U02001289 %s/?\|EACCES: Permission denied\|"
                                 % re.escape(temp))


class SettingsAsTheyRead(unittest.TestCase):
    """Every value a reader gives a meaning starts the agent and acts as it is
    read: in quotes, with a comment behind it, counts of 0 or below (their
    least); what a reading leaves out, and a number beyond its key's range,
    is named once on standard error and in the log, with the value used, and
    the value named is the value used."""

    def test_the_agent_starts_with_them_and_names_what_it_left_out(self):
        agent = Agent({"GLOBAL": {"name": '"h8case" ; the agent', "logcount": '"3"',
                                  "LogMaxSize": '"1M" ; one megabyte', "file_event_version": "abc",
                                  "FileProcessingMaxDepth": "12ab", "job_keep_days": "7 ; a week",
                                  "logon": '"yes"', "jobdelete": "on ; delete them",
                                  "CheckTimer": "0"},
                       "TRACE": {"tcp/ip": "1 ; connections", "trccount": "0",
                                 "TraceMaxSize": "10MB"},
                       "TCP/IP": {"connect": '"60"', "RecvBufferSize": "0",
                                  "SendBufferSize": "64K"},
                       "EVENTLOG": {"MaxPending": "0"}})
        self.addCleanup(agent.close)
        trace = os.path.join(agent.dir, "agent##.trc")
        agent.settings["GLOBAL"]["job_root"] = os.path.join(agent.dir, "jobs") + " ; its own"
        agent.settings["TRACE"]["file"] = '"%s" ; the trace' % trace
        agent.settings["TCP/IP"]["port"] = '"%d" ; the listen port' % agent.port
        agent.settings["TCP/IP"]["cp"] = "127.0.0.1:%dx ; the CP" % agent.cp_port
        agent.write_ini()
        agent.start()
        agent.wait_log("U02000072 ")
        self.assertEqual(agent.stop(), 0)
        part = "the key takes only what it can read of this text"
        # TraceMaxSize=10MB is ten megabytes: as written, named nowhere.
        warned = ["GLOBAL|file_event_version|abc|0|" + part,
                  "GLOBAL|FileProcessingMaxDepth|12ab|12|" + part,
                  "GLOBAL|CheckTimer|0|10|the key takes values from 10 to 2147483647",
                  "TRACE|trccount|0|2|the key takes values from 1 to 100, below them its default",
                  "TCP/IP|RecvBufferSize|0|32768|the key takes values from 32768 to 1073741824",
                  "EVENTLOG|MaxPending|0|1|the key takes values from 1 to 9223372036854775807",
                  "TCP/IP|cp|127.0.0.1:%dx|%d|%s" % (agent.cp_port, agent.cp_port, part)]
        stderr = agent.output("stderr.txt").decode()
        self.assertEqual(sorted(line for line in stderr.splitlines() if "U02001290" in line),
                         sorted("jxagent: warning: U02001290 " + w for w in warned))
        log = agent.log.read()
        for w in warned:
            self.assertEqual(log.count("U02001290 %s|" % w), 1, w)
        # The name without its quotes and comment; the trace (trccount 0: two
        # files in its set) and the job root where their values say.
        self.assertIn("U02000000 H8CASE|", log)
        self.assertTrue(os.path.exists(trace.replace("##", "00")))
        self.assertTrue(os.path.isdir(os.path.join(agent.dir, "jobs")))

    def test_no_secret_of_the_ini_file_reaches_the_log_or_standard_error(self):
        """Control bytes before, after and within the agent's secret keys,
        and secret lines with each flaw the reader names: the agent reads
        what it reads, and no secret reaches any file its run leaves (the
        log with its copy of the ini file, standard error) but the ini file
        itself."""
        agent = Agent()
        self.addCleanup(agent.close)
        lines = [b"[MAIL]", b"\x1fprofile=(scott,Secret01)", b"pro\x01file = (scott,Secret02)",
                 b"\x02PASSWORD\x03=Secret03", b"PASS\x04WORD=Secret04", b"db_secret\x05=Secret05",
                 b"api\x06token=Secret06", b"[\x07PASS\x08WORD\x0b]", b"user=Secret07", b"[TEST]",
                 b"password=Secret08\x00", b"\x00token=Secret09", b"Secret10\x00",
                 b"[password=Secret11", b"(token)=Secret12", b"[TEST", b"\x1f;password=Secret13"]
        with open(agent.ini_path, "ab") as f:
            f.write(b"\n".join(lines) + b"\n")
        with open(agent.ini_path, "rb") as f:
            first = f.read().count(b"\n") - len(lines) + 1  # the number of lines[0]
        agent.start()
        agent.wait_log("U02000072 ")
        self.assertEqual(agent.stop(), 0)
        for root, _, files in os.walk(agent.dir):
            for name in files:
                path = os.path.join(root, name)
                if path == agent.ini_path:
                    continue
                with open(path, "rb") as f:
                    self.assertNotIn(b"Secret", f.read(), path)
        # A line no reader takes is named by its number and its flaw; a
        # flawed entry by what stands before its '='.
        stderr = agent.output("stderr.txt").decode("latin-1").splitlines()
        for index in (10, 11, 12):
            self.assertIn("jxagent: warning: U02001298 %d|%s|holds a NUL byte and is not read"
                          % (first + index, agent.ini_path), stderr)
        self.assertIn("jxagent: warning: U02001297 %d|%s|[password=...|is no section header "
                      "(its closing bracket is missing, or it holds '='): the lines after it "
                      "belong to [TEST]" % (first + 13, agent.ini_path), stderr)
        # The copy shows the settings in force, the secrets masked.
        log = agent.log.read()
        self.assertIn("PASSWORD=********", log)
        self.assertIn("profile=(scott,********)", log)
        self.assertNotIn("user=", log)


def kernel_limit(name):
    with open("/proc/sys/net/core/" + name) as f:
        return int(f.read())


def socket_buffers(local_port, peer_port):
    """The kernel's send and receive buffer of the TCP socket on local_port
    linked to peer_port (ss: skmem tb and rb), as the kernel keeps them."""
    out = subprocess.run(["ss", "-tmnH", "state", "established",
                          "( sport = :%d and dport = :%d )" % (local_port, peer_port)],
                         capture_output=True, text=True, check=True).stdout
    found = re.search(r"skmem:\(r\d+,rb(\d+),t\d+,tb(\d+)", out)
    assert found, out
    return int(found.group(2)), int(found.group(1))


class SettingsUsedAsNamed(unittest.TestCase):
    """Keys by the forms of their values, each agent started as a user runs
    it: a value used other than as written is named once, on standard error
    and in the log, with the value then used, and that value is the one
    used: the kernel's buffers of a link, the generations on disk, the CP
    the agent connects to, its name on the wire. Values used as written are
    named nowhere."""

    PART = "the key takes only what it can read of this text"

    def run_case(self, settings, names, kept_logs, kept_traces):
        """Starts an agent with `settings` over ten log and four trace
        generations; `names` maps "section|key|text" to "value|why" (None:
        no warning). Returns the agent, stopped, and the link it greeted."""
        agent = Agent(settings)
        self.addCleanup(agent.close)
        log = os.path.join(agent.dir, "agent##.log")
        trace = os.path.join(agent.dir, "agent##.trc")
        agent.settings["GLOBAL"].update({"logging": log,
                                         "job_root": os.path.join(agent.dir, "jobs")})
        agent.settings["TRACE"].update({"file": trace, "tcp/ip": "1"})
        agent.write_ini()
        for n in range(10):
            with open(log.replace("##", "%02d" % n), "w") as f:
                f.write("an old log\n")
        for n in range(4):
            with open(trace.replace("##", "%02d" % n), "w") as f:
                f.write("an old trace\n")
        agent.log.close()
        agent.log_path = log.replace("##", "00")
        agent.log = LogWatch(agent.log_path)
        # The CP: the agent connects where the port it names says.
        cp = socket.socket()
        self.addCleanup(cp.close)
        cp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        cp.bind(("127.0.0.1", agent.cp_port))
        cp.listen(1)
        agent.start()
        agent.wait_log("U02000072 ")
        cp.settimeout(60)
        cp.accept()[0].close()
        # Two links: the first one's options are set once the second greets.
        first = agent.connect()
        greeting = first.read_frame()
        agent.connect().read_frame()
        buffers = socket_buffers(agent.port, first.sock.getsockname()[1])
        self.assertEqual(agent.stop(), 0)
        stderr = agent.output("stderr.txt").decode()
        text = agent.log.read()
        warned = sorted(line for line in stderr.splitlines() if " U02001290 " in line)
        expected = sorted("jxagent: warning: U02001290 %s|%s" % (case, used)
                          for case, used in names.items() if used is not None)
        self.assertEqual(warned, expected)
        for case, used in names.items():
            self.assertEqual(text.count("U02001290 %s|" % case), 0 if used is None else 1, case)
        logs = sorted(f for f in os.listdir(agent.dir) if re.fullmatch(r"agent\d\d\.log", f))
        traces = sorted(f for f in os.listdir(agent.dir) if re.fullmatch(r"agent\d\d\.trc", f))
        self.assertEqual(logs, ["agent%02d.log" % n for n in range(kept_logs)])
        self.assertEqual(traces, ["agent%02d.trc" % n for n in range(kept_traces)])
        return greeting, buffers

    def test_keys_by_the_forms_of_their_values(self):
        wmem, rmem = kernel_limit("wmem_max"), kernel_limit("rmem_max")

        def cut(asked, limit, name):
            if asked <= limit:
                return None
            return "%d|the kernel grants a link's buffer at most %d bytes (net.core.%s)" % (
                limit, limit, name)

        long_name = "Agent_with_a_name_longer_than_32_characters"
        cases = [
            # (settings, names, kept logs, kept traces, send buffer, receive buffer, name)
            # 0 is 32768 on this link as on transfer links; trccount 0 the
            # default, two.
            ({"TCP/IP": {"SendBufferSize": "0", "RecvBufferSize": "64K"},
              "GLOBAL": {"logcount": "3000000000"}, "TRACE": {"trccount": "0"}},
             {"TCP/IP|SendBufferSize|0":
              "32768|the key takes values from 32768 to 1073741824",
              "TCP/IP|RecvBufferSize|64K": None,
              "GLOBAL|logcount|3000000000": "100|the key takes values from 1 to 100",
              "TRACE|trccount|0": "2|the key takes values from 1 to 100, below them its default"},
             11, 2, 32768, 65536, b"E2EAGENT"),
            ({"TCP/IP": {"SendBufferSize": "64KB", "RecvBufferSize": "4096 ; bytes"},
              "GLOBAL": {"logcount": "-1", "name": long_name},
              "TRACE": {"trccount": "3000000000"}},
             {"TCP/IP|SendBufferSize|64KB": None,
              "TCP/IP|RecvBufferSize|4096":
              "32768|the key takes values from 32768 to 1073741824",
              "GLOBAL|logcount|-1": "1|the key takes values from 1 to 100",
              "TRACE|trccount|3000000000":
              "100|the key takes values from 1 to 100, below them its default",
              "GLOBAL|name|" + long_name: long_name.upper()[:32] +
              "|the agent's name takes at most 32 characters"},
             1, 5, 65536, 32768, long_name.upper()[:32].encode()),
            ({"TCP/IP": {"SendBufferSize": '"48K" ; bytes', "RecvBufferSize": "40000x"},
              "GLOBAL": {"logcount": "five"}, "TRACE": {"trccount": "2 files"}},
             {"TCP/IP|SendBufferSize|48K": None,
              "TCP/IP|RecvBufferSize|40000x": "32768|a size is a number, a fraction behind a "
              "point and K, M, G or B, so the key takes its default",
              "GLOBAL|logcount|five": "1|%s, and the key takes values from 1 to 100" % self.PART,
              "TRACE|trccount|2 files": "2|" + self.PART},
             1, 2, 49152, 32768, b"E2EAGENT"),
            # Above the kernel's limit (its own words read from /proc): its
            # limit, named once whatever the number of links; a fraction
            # before the unit.
            ({"TCP/IP": {"SendBufferSize": "1G", "RecvBufferSize": "2.5M"}},
             {"TCP/IP|SendBufferSize|1G": cut(1 << 30, wmem, "wmem_max"),
              "TCP/IP|RecvBufferSize|2.5M": cut(2621440, rmem, "rmem_max")},
             1, 2, 1 << 30, 2621440, b"E2EAGENT"),
        ]
        for settings, names, logs, traces, send, receive, name in cases:
            with self.subTest(names=sorted(names)):
                greeting, buffers = self.run_case(settings, names, logs, traces)
                # The kernel keeps twice the size asked for, within its limit.
                self.assertEqual(buffers, (2 * min(send, wmem), 2 * min(receive, rmem)))
                self.assertEqual(greeting[50:82], name.ljust(32, b" "))

    def test_the_cp_read_in_part_is_named_and_connected_to(self):
        """A CP port with text behind it: its number is connected to, and
        the start says so (what the first case of the table above checks
        for each start, here by itself)."""
        agent = Agent()
        self.addCleanup(agent.close)
        agent.settings["TCP/IP"]["cp"] = "127.0.0.1:%dx" % agent.cp_port
        agent.write_ini()
        cp = socket.socket()
        self.addCleanup(cp.close)
        cp.bind(("127.0.0.1", agent.cp_port))
        cp.listen(1)
        agent.start()
        cp.settimeout(60)
        cp.accept()[0].close()
        agent.wait_log("U02000072 ")
        self.assertEqual(agent.stop(), 0)
        line = ("jxagent: warning: U02001290 TCP/IP|cp|127.0.0.1:%dx|%d|%s"
                % (agent.cp_port, agent.cp_port, self.PART))
        self.assertEqual(agent.output("stderr.txt").decode().splitlines().count(line), 1)

    def test_a_byte_order_mark_and_flawed_headers_are_read_one_way(self):
        """The ini file as an editor may save it: a UTF-8 byte-order mark
        before [GLOBAL], a section in round brackets, a header without its
        ']'. The start reads it as every later reader does (parent_pid,
        read anew at the stop, stops the parent) and names each flawed line."""
        agent = Agent()
        self.addCleanup(agent.close)
        tcp = agent.settings.pop("TCP/IP")
        lines = []

        def write_ini(parent_pid):
            agent.settings["GLOBAL"]["parent_pid"] = str(parent_pid)
            for section, values in agent.settings.items():
                lines.append("[%s]" % section)
                lines.extend("%s=%s" % item for item in values.items())
            lines.extend(["(TCP/IP)"] + ["%s=%s" % item for item in tcp.items()])
            lines.extend(["[MAIL", "newsession=1"])
            with open(agent.ini_path, "wb") as f:
                f.write(b"\xEF\xBB\xBF" + "\n".join(lines).encode() + b"\n")

        parent, agent_pid = start_under_a_parent(self, agent, write_ini)
        # The round header names the listen port.
        self.assertEqual(len(agent.connect().read_frame()), link_peer.AGENT_DATA_SIZE)
        os.kill(agent_pid, signal.SIGTERM)
        self.assertEqual(parent.wait(timeout=60), 42)
        round_line = lines.index("(TCP/IP)") + 1
        flaws = ["%d|%s|(TCP/IP)|is read as the section header [TCP/IP]"
                 % (round_line, agent.ini_path),
                 "%d|%s|[MAIL|is no section header (its closing bracket is missing, or it "
                 "holds '='): the lines after it belong to [TCP/IP]"
                 % (round_line + len(tcp) + 1, agent.ini_path)]
        log = agent.log.read()
        for flaw in flaws:
            self.assertEqual(log.count("U02001297 %s|" % flaw), 1, log)


class ProgramDirectory(unittest.TestCase):
    """Relative settings and defaults lie beside the program, wherever it is
    started; a run that fails makes none of them."""

    def test_defaults_beside_the_program(self):
        agent = Agent({"VARIABLES": {"JX_EX_PATH_TEMP": None, "JX_EX_PATH_BACKUP": None,
                                     "JX_EX_PATH_CACHE": None},
                       "GLOBAL": {"helplib": None}, "AUTHORIZATION": {"KeyStore": None},
                       "TCP/IP": {"cp": None}})
        self.addCleanup(agent.close)
        agent.copy_program("bin")
        elsewhere = os.path.join(agent.dir, "run", "elsewhere")
        os.makedirs(elsewhere)
        # "jxagent agent.ini" from the ini file's directory, with no CP: it fails.
        agent.start("agent.ini", cwd=agent.dir)
        self.assertEqual(agent.wait_exit(), 65)
        self.assertEqual(sorted(os.listdir(agent.dir)),
                         ["agent.ini", "agent.log", "bin", "none.msl", "run", "stderr.txt",
                          "stdout.txt"])
        # With a CP it serves: the defaults are made beside bin/, the key store
        # beside the ini file, nothing where it was started.
        agent.settings["TCP/IP"]["cp"] = "127.0.0.1:%d" % agent.cp_port
        agent.write_ini()
        agent.start("-I", agent.ini_path, cwd=elsewhere)
        agent.wait_log("U02000355 ")
        log = agent.log.read()
        self.assertEqual(agent.stop(), 0)
        for made in ("Temp", "Backup", "agent.kstr"):
            self.assertTrue(os.path.exists(os.path.join(agent.dir, made)), made)
        self.assertEqual(os.listdir(elsewhere), [])
        # The texts came from the message library beside the program.
        self.assertIn("Agent E2EAGENT version ", log)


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

    def test_sigint_stops_the_agent(self):
        agent = self.start_agent()
        agent.signal(signal.SIGINT)
        self.assertEqual(agent.wait_exit(), 0)

    def test_only_the_configured_parent_is_stopped(self):
        # The agent runs under a shell that exits with 42 on SIGTERM.
        for configured, expected in [("parent", 42), ("1", 0)]:
            with self.subTest(parent_pid=configured):
                agent = Agent()
                self.addCleanup(agent.close)

                def write_ini(parent_pid, configured=configured):
                    agent.settings["GLOBAL"]["parent_pid"] = (
                        str(parent_pid) if configured == "parent" else configured)
                    agent.write_ini()

                parent, agent_pid = start_under_a_parent(self, agent, write_ini)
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

    def test_a_handed_listening_socket_is_served_and_outlives_the_agent(self):
        """The service manager's socket of the agent's port (JX7_LISTEN_FDS):
        the agent listens on it rather than binding its own, so that the port
        stays bound while no agent runs (after a kill -9 and after a stop);
        a connection that came before the agent is served by it, and one
        made after its end by the next.
        A handed socket of another port is no socket of the agent's: it binds
        its own."""
        agent = Agent()
        self.addCleanup(agent.close)
        family = socket.AF_INET6 if ipv6_available() else socket.AF_INET
        held = socket.socket(family, socket.SOCK_STREAM)
        self.addCleanup(held.close)
        if family == socket.AF_INET6:
            held.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        held.bind(("::" if family == socket.AF_INET6 else "0.0.0.0", agent.port))
        held.listen(16)
        # As the manager's: its links' ends leave the port to the agent's own bind.
        held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        env = {"JX7_LISTEN_FDS": str(held.fileno())}
        expected = link_peer.agent_data(b"E2EAGENT", agent.port)
        for run in range(2):
            with self.subTest(run=run):
                early = agent.connect()  # waits in the held socket's queue
                agent.start(pass_fds=(held.fileno(),), env=env)
                self.assertEqual(early.read_frame(), expected)
                agent.wait_log("U02000072 ")
                self.assertIn("The listen socket %s:%d was taken over from the service manager."
                              % ("[::]" if family == socket.AF_INET6 else "0.0.0.0", agent.port),
                              agent.log.read())
                self.assertEqual(agent.connect("127.0.0.1").read_frame(), expected)
                # Killed, then stopped: either way the socket listens on.
                if run == 0:
                    agent.signal(signal.SIGKILL)
                    agent.wait_exit()
                else:
                    self.assertEqual(agent.stop(), 0)
                early.read_end()
                self.assertEqual(held.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN), 1)

        # The control: a socket of another port is left, the agent's own bound.
        held.close()
        other = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(other.close)
        other.bind(("127.0.0.1", reserve_port()))
        other.listen(1)
        agent.start(pass_fds=(other.fileno(),), env={"JX7_LISTEN_FDS": str(other.fileno())})
        agent.wait_log("U02000072 ")
        self.assertNotIn("taken over from the service manager", agent.log.read())
        self.assertEqual(agent.connect().read_frame(), expected)
        self.assertEqual(agent.stop(), 0)


class Logs(unittest.TestCase):
    """The logs under logrotate (a rename, then SIGHUP) and on a full disk."""

    def test_sighup_reopens_the_logs_after_a_rotation(self):
        agent = Agent({"TRACE": {"tcp/ip": "1"}})
        self.addCleanup(agent.close)
        trace = os.path.join(agent.dir, "agent.trc")
        agent.settings["TRACE"]["file"] = trace
        agent.write_ini()
        agent.start()
        agent.wait_log("U02000072 ")
        os.rename(agent.log_path, agent.log_path + ".1")
        os.rename(trace, trace + ".1")
        agent.log.close()
        agent.log = LogWatch(agent.log_path)
        agent.signal(signal.SIGHUP)
        agent.wait_log("U02001284 %s|" % agent.log_path)
        agent.wait_log("U02001284 %s|" % trace)
        self.assertIsNone(agent.process.poll())  # it runs on
        link = agent.connect()
        self.assertEqual(len(link.read_frame()), link_peer.AGENT_DATA_SIZE)
        self.assertEqual(agent.stop(), 0)
        with open(agent.log_path + ".1", encoding="latin-1") as f:
            rotated = f.read()
        self.assertIn("U02000072 ", rotated)
        self.assertNotIn("U02001284 ", rotated)
        with open(trace, encoding="latin-1") as f:
            self.assertIn("U02001284 %s|" % trace, f.read())
        # The log and the trace begin with the program's own build time (the
        # seconds of 2000000, the date and time of 2000232).
        with open(trace + ".1", encoding="latin-1") as f:
            traced = f.read()
        for text in (rotated, traced):
            (epoch,) = re.findall(r"U02000000 E2EAGENT\|[^|]*\|(\d+)\|", text)
            (shown,) = re.findall(r"U02000232 ([^|]*)\|([^|]*)\|", text)
            self.assertIsNone(build_time_problem(agent.program, epoch, *shown))

    def test_lines_lost_on_a_full_disk_are_counted(self):
        """A full log disk: the lost lines are counted in the log once it
        takes lines again; under systemd the journal hears of it once, and
        of its end, and again when the disk fills anew."""
        if os.geteuid() != 0:
            self.skipTest("a small file system of its own needs root")
        # The trace keeps a copy of every log line, lost or not.
        agent = Agent({"TRACE": {"tcp/ip": "1"}})
        self.addCleanup(agent.close)
        logs = os.path.join(agent.dir, "logs")
        os.mkdir(logs)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=128k,mode=0700", "tmpfs", logs],
                          stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("no tmpfs can be mounted here")
        self.addCleanup(subprocess.run, ["umount", "-l", logs])
        trace = LogWatch(os.path.join(agent.dir, "agent.trc"))
        self.addCleanup(trace.close)
        agent.settings["TRACE"]["file"] = trace.path
        agent.settings["GLOBAL"]["logging"] = agent.log_path = os.path.join(logs, "agent.log")
        agent.write_ini()
        agent.log.close()
        agent.log = LogWatch(agent.log_path)
        agent.start(env={"INVOCATION_ID": "e2e"})
        agent.wait_log("U02000072 ")
        filler = os.path.join(logs, "filler")

        def fill():
            fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
            try:
                while os.write(fd, b"\0" * 4096) > 0:
                    pass
            except OSError:
                pass  # the disk is full
            finally:
                os.close(fd)

        def lose_lines():
            # Accepted links log a line each: more than the log's last page takes.
            trace.skip_existing()
            links = 150
            for _ in range(links):
                link = agent.connect()
                link.read_frame()
                link.close()
            wait_for(trace, lambda text: text.count("U02002039 ") >= links)
        fill()
        lose_lines()
        os.remove(filler)
        agent.connect().read_frame()  # one more line, and the count before it
        agent.wait_log("U02001283 ")
        lost = int(re.search(r"U02001283 (\d+)\|", agent.log.read()).group(1))
        self.assertGreater(lost, 0)
        self.assertLessEqual(lost, trace.read().count("\n"))  # no more than were written
        # Full again: told again.
        fill()
        lose_lines()
        os.remove(filler)
        agent.connect().read_frame()
        agent.wait_log("U02001283 ", count=2)
        self.assertEqual(agent.stop(), 0)
        lines = [line for line in agent.output("stderr.txt").decode().splitlines()
                 if re.search(r"U0200129[45] ", line)]
        full = "<4>jxagent: warning: U02001294 %s|ENOSPC: No space left on device|" % \
            agent.log_path
        again = "<6>jxagent: U02001295 %s|%d|" % (agent.log_path, lost)
        self.assertEqual(lines[:3], [full, again, full], lines)
        # Once per cause until the log is written again: a warning and the
        # line that counts, by turns (a short line may still fit into the
        # full disk's last page, and a longer one then fail again).
        written_again = r"^<6>jxagent: U02001295 %s\|[1-9]\d*\|$" % re.escape(agent.log_path)
        self.assertEqual(len(lines) % 2, 0, lines)
        for warning, count in zip(lines[2::2], lines[3::2]):
            self.assertEqual(warning, full, lines)
            self.assertRegex(count, written_again)


    def test_two_agents_of_one_installation_keep_their_own_logs_across_a_rotation(self):
        # One installation (bin/ with the program, Temp/ beside it), two ini
        # files that name no log, trace or key store.
        first = Agent()
        self.addCleanup(first.close)
        bin_dir = first.copy_program("bin")
        temp = os.path.join(first.dir, "Temp")
        os.mkdir(temp)
        agents = {}
        for name in ("a1", "a2", "a3"):
            agent = first if name == "a1" else Agent()
            if agent is not first:
                self.addCleanup(agent.close)
            agent.program = first.program
            agent.ini_path = os.path.join(bin_dir, name + ".ini")
            agent.settings["GLOBAL"] = {"name": name.upper(), "system": "SYS1"}
            agent.settings["AUTHORIZATION"] = {}
            agent.settings["TRACE"] = {"CaptureDump": "n", "tcp/ip": "1"}
            agent.write_ini()
            agent.log.close()
            agent.log = LogWatch(os.path.join(temp, name + "_00.log"))
            agents[name] = agent
        # The third names the first one's log, as a copy of an older ini would.
        agents["a3"].settings["GLOBAL"]["logging"] = "../Temp/a1_##.log"
        agents["a3"].write_ini()
        a1, a2, a3 = agents["a1"], agents["a2"], agents["a3"]
        for agent in (a1, a2):
            agent.start("-I", agent.ini_path)
        for agent in (a1, a2):
            agent.wait_log("U02000072 ")
        self.assertEqual(sorted(os.listdir(temp)),
                         ["a1_00.log", "a1_00.trc", "a2_00.log", "a2_00.trc"])

        # A second agent given the first one's log does not start, and moves nothing.
        a3.start("-I", a3.ini_path)
        self.assertEqual(a3.wait_exit(), 66)
        self.assertIn(b"jxagent: Unable to open Log file '%s/a1_00.log' ([GLOBAL] logging), "
                      b"reason: 'another program writes it'." % temp.encode(),
                      a3.output("stderr.txt"))
        self.assertEqual(sorted(os.listdir(temp)),
                         ["a1_00.log", "a1_00.trc", "a2_00.log", "a2_00.trc"])

        # logrotate: rename, then SIGHUP; each opens its own name anew.
        for name, agent in (("a1", a1), ("a2", a2)):
            for kind in ("log", "trc"):
                path = os.path.join(temp, "%s_00.%s" % (name, kind))
                os.rename(path, path + ".1")
            agent.log.close()
            agent.log = LogWatch(os.path.join(temp, name + "_00.log"))
            agent.signal(signal.SIGHUP)
        for name, agent in (("a1", a1), ("a2", a2)):
            agent.wait_log("U02001284 The log file %s/%s_00.log was opened anew" % (temp, name))
            agent.wait_log("U02001284 The log file %s/%s_00.trc was opened anew" % (temp, name))
            agent.connect().read_frame()
            agent.wait_log("U02002039 ")
        pids = {name: agent.process.pid for name, agent in (("a1", a1), ("a2", a2))}
        for agent in (a1, a2):
            self.assertEqual(agent.stop(), 0)
        for name, other in (("a1", "a2"), ("a2", "a1")):
            for kind in ("log", "trc", "log.1", "trc.1"):
                with open(os.path.join(temp, "%s_00.%s" % (name, kind)), "rb") as f:
                    text = f.read().decode("latin-1")
                # Only its own agent's lines, each ending in CR LF (the other's
                # name not as a piece of a hex number: dumps show addresses).
                self.assertIsNone(re.search(r"(?<![0-9A-Fa-f])%s(?![0-9A-Fa-f])" % other.upper(),
                                            text), kind)
                self.assertNotIn("process %d." % pids[other], text)
                self.assertEqual(text.count("\n"), text.count("\r\n"), kind)
                if kind.startswith("log"):
                    self.assertEqual("U02001284 " in text, kind == "log", kind)
            with open(os.path.join(temp, name + "_00.log.1"), encoding="latin-1") as f:
                self.assertIn("Agent %s runs as process %d." % (name.upper(), pids[name]), f.read())

    def test_log_names_planted_in_an_open_directory_are_refused(self):
        agent = Agent()
        self.addCleanup(agent.close)
        logs = os.path.join(agent.dir, "logs")
        os.mkdir(logs)
        os.chmod(logs, 0o777)  # others may write it, without the sticky bit
        agent.settings["GLOBAL"]["logging"] = agent.log_path = os.path.join(logs, "agent.log")
        agent.write_ini()
        # The harness reads the log: not what is planted there (a FIFO would hold it).
        agent.log.close()
        agent.log = LogWatch(os.path.join(logs, "unused.log"))
        victim = os.path.join(agent.dir, "victim.conf")
        with open(victim, "w") as f:
            f.write("secret=1\n")
        os.chmod(victim, 0o600)

        def another_users_file(path):
            with open(path, "w") as f:
                f.write("theirs\n")
            os.chown(path, pwd.getpwnam("nobody").pw_uid, -1)

        cases = [("a link to another file", lambda p: os.symlink(victim, p),
                  "it is a symbolic link"),
                 ("a FIFO", os.mkfifo, "it is not a regular file"),
                 ("a second name of another file", lambda p: os.link(victim, p),
                  "it has other names (hard links)")]
        if os.geteuid() == 0:
            cases.append(("another user's file", another_users_file, "it belongs to another user"))
        for name, plant, reason in cases:
            with self.subTest(case=name):
                plant(agent.log_path)
                agent.start()
                self.assertEqual(agent.wait_exit(), 66)
                self.assertIn(b"jxagent: Unable to open Log file '%s' ([GLOBAL] logging), reason: "
                              b"'%s'." % (agent.log_path.encode(), reason.encode()),
                              agent.output("stderr.txt"))
                with open(victim) as f:
                    self.assertEqual(f.read(), "secret=1\n")
                if name == "another user's file":
                    with open(agent.log_path) as f:
                        self.assertEqual(f.read(), "theirs\n")
                os.remove(agent.log_path)

        # Nothing planted: it runs, and warns of the directory.
        agent.log.close()
        agent.log = LogWatch(agent.log_path)
        agent.start()
        agent.wait_log("U02000072 ")
        self.assertIn(b"jxagent: warning: U02001285 %s\n" % logs.encode(),
                      agent.output("stderr.txt"))
        # Planted at the reopen after a rotation: refused, the old file written on.
        os.rename(agent.log_path, agent.log_path + ".1")
        os.symlink(victim, agent.log_path)
        rotated = LogWatch(agent.log_path + ".1")
        self.addCleanup(rotated.close)
        agent.signal(signal.SIGHUP)
        wait_for(rotated, lambda text: "Unable to open the log file '%s' again (it is a symbolic "
                                       "link)" % agent.log_path in text)
        with open(victim) as f:
            self.assertEqual(f.read(), "secret=1\n")
        # The same reopen without the plant works.
        os.remove(agent.log_path)
        agent.signal(signal.SIGHUP)
        agent.wait_log("U02001284 %s|" % agent.log_path)
        self.assertEqual(agent.stop(), 0)


class Journal(unittest.TestCase):
    """Under systemd (INVOCATION_ID) the warnings and errors of the log reach
    standard error with their priority, once per cause, not per retry."""

    def test_an_unreachable_cp_is_told_once_until_the_server_is_reached(self):
        msl = os.path.join(os.path.dirname(jxagent_path()), "JX.msl")
        agent = Agent({"GLOBAL": {"helplib": msl}, "TCP/IP": {"connect": "1"},
                       "CP_LIST": {"2217": "nowhere.invalid"}})
        self.addCleanup(agent.close)
        agent.start(env={"INVOCATION_ID": "e2e"})
        agent.wait_log("U02000074 ", count=3)  # three rounds of retries
        with sim_server.SimServer(port=agent.cp_port) as server:
            cp = server.accept()
            cp.send_server_data("CP1", "SYS1", 0)
            cp.read_records()
            agent.wait_log("U02000073 ")
            before = agent.log.read().count("U02000074 ")
        # The server goes: the agent retries again.
        agent.wait_log("U02000074 ", count=before + 2)
        self.assertEqual(agent.stop(), 0)
        stderr = agent.output("stderr.txt").decode()
        lines = stderr.splitlines()
        unreachable = ("<4>jxagent: warning: U02000012 The CP 127.0.0.1:%d could not be reached."
                       % agent.cp_port)
        unresolved = "<4>jxagent: warning: Unable to obtain address for 'nowhere.invalid'"
        connected = "<6>jxagent: Connected to the system SYS1 through the CP CP1."
        # Once before the server was reached and once after; never per retry.
        self.assertEqual(lines.count(unreachable), 2, stderr)
        self.assertEqual(len([l for l in lines if l.startswith(unresolved)]), 2, stderr)
        self.assertEqual(lines.count(connected), 1, stderr)
        self.assertLess(lines.index(connected), len(lines) - 1 - lines[::-1].index(unreachable))
        # Every line carries its priority.
        self.assertEqual([l for l in lines if not re.match(r"<[346]>jxagent: ", l)], [], stderr)


    def test_the_samples_placeholders_and_a_missing_key_are_told_at_start(self):
        """The sample's name and server as shipped, no key package, [GLOBAL]
        logon off as root: a warning each, once, with its priority, and in
        the log."""
        sample = configparser.ConfigParser(interpolation=None, strict=False)
        sample.read(os.path.join(SOURCE_DIR, "install", "jxagent.ini"))
        self.assertIsNone(sample["AUTHORIZATION"].get("InitialPackage"))
        msl = os.path.join(os.path.dirname(jxagent_path()), "JX.msl")
        agent = Agent({"GLOBAL": {"name": sample["GLOBAL"]["name"], "logon": "0",
                                  "helplib": msl},
                       "TCP/IP": {"cp": sample["TCP/IP"]["cp"], "connect": "3600"}})
        self.addCleanup(agent.close)
        agent.start(env={"INVOCATION_ID": "e2e"})
        agent.wait_log("U02000072 ")
        self.assertEqual(agent.stop(), 0)
        lines = agent.output("stderr.txt").decode().splitlines()
        store = os.path.join(agent.dir, "agent.kstr")
        warnings = {
            2001292: "[GLOBAL] name is AGENT01, the sample's placeholder: set the agent's own "
                     "name, the one the server made its key package for.",
            2001293: "[TCP/IP] cp names scheduler.example.com, the sample's placeholder: set the "
                     "host and port of the server's CP.",
            2001291: "The key store %s holds no key of this agent and [AUTHORIZATION] "
                     "InitialPackage names no key package: the agent cannot pass the server's "
                     "security handshake until it has its key (the key package the server made "
                     "for it)." % store,
        }
        if os.geteuid() == 0:
            warnings[2001296] = ("[GLOBAL] logon is off and the agent runs as root: jobs, "
                                 "commands and transfers that the server sends without a user "
                                 "run as root.")
        log = agent.log.read()
        for number, text in warnings.items():
            self.assertEqual(lines.count("<4>jxagent: warning: " + text), 1, lines)
            self.assertEqual(log.count("U0%d %s" % (number, text)), 1, log)
        self.assertEqual([line for line in lines if not re.match(r"<[346]>jxagent: ", line)], [])

    def test_a_temporary_directory_others_may_change_is_told_once_with_the_agents_own(self):
        """[VARIABLES] JX_EX_PATH_TEMP a 1777 directory of root's (as /tmp
        is): one warning at each start names it, the key and the directory
        the agent keeps its state in instead: root's, 0700, its own name and
        64 random bits, the same at the next start; a second agent of the
        same ini name has its own. Beside it the same agent with a directory
        of its own: no warning, nothing made in it."""
        msl = os.path.join(os.path.dirname(jxagent_path()), "JX.msl")
        shared = tempfile.mkdtemp(prefix="jxshared-")
        self.addCleanup(shutil.rmtree, shared, True)
        os.chmod(shared, 0o1777)

        def started(agent):
            agent.start(env={"INVOCATION_ID": "e2e"})
            agent.wait_log("U02000072 ")
            self.assertEqual(agent.stop(), 0)
            lines = agent.output("stderr.txt").decode().splitlines()
            told = [line for line in lines if "JX_EX_PATH_TEMP" in line]
            self.assertEqual([line for line in lines if not re.match(r"<[346]>jxagent: ", line)],
                             [], lines)
            return told, agent.log.read()

        states = []
        for agent in (Agent({"GLOBAL": {"helplib": msl}, "TCP/IP": {"connect": "3600"},
                             "VARIABLES": {"JX_EX_PATH_TEMP": shared + "/"}}) for _ in range(2)):
            self.addCleanup(agent.close)
            for start in range(2):
                told, log = started(agent)
                self.assertEqual(len(told), 1, told)
                found = re.fullmatch(
                    r"<4>jxagent: warning: The temporary directory %s/ \(\[VARIABLES\] "
                    r"JX_EX_PATH_TEMP\) may be changed by other users \(mode 1777\): the agent "
                    r"keeps its status stores, reports and records in a directory of its own, "
                    r"(%s/agent_state\.[0-9a-f]{16})\." % (re.escape(shared), re.escape(shared)),
                    told[0])
                self.assertIsNotNone(found, told[0])
                self.assertEqual(log.count("U02001286 "), 1, log)
                st = os.lstat(found.group(1))
                self.assertTrue(stat.S_ISDIR(st.st_mode))
                self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (os.geteuid(), 0o700))
                if start:
                    self.assertEqual(found.group(1), states[-1])
                else:
                    states.append(found.group(1))
        self.assertNotEqual(states[0], states[1])
        self.assertEqual(sorted(os.listdir(shared)), sorted(os.path.basename(s) for s in states))

        own = Agent({"GLOBAL": {"helplib": msl}, "TCP/IP": {"connect": "3600"}})
        self.addCleanup(own.close)
        told, log = started(own)
        self.assertEqual(told, [])
        self.assertNotIn("U02001286 ", log)
        self.assertEqual(os.listdir(os.path.join(own.dir, "temp")), [])


def wait_for(watch, ready, timeout=60):
    """Waits, on the watch's inotify events, until `ready(text)` holds."""
    while not ready(watch.read()):
        if not select.select([watch.fd], [], [], timeout)[0]:
            raise AssertionError("timed out; text:\n" + watch.text)
        watch.drain()


if __name__ == "__main__":
    unittest.main()
