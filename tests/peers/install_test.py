#!/usr/bin/python3
"""The deployment a user makes, minus systemd: `cmake --install` of the
built tree into a staging root (DESTDIR), then the installed jxsvcmgr in
the foreground (-console) with the sample configuration, pointed at the
simulated server, starts the installed jxagent from its definition; the
agent logs on, runs a job, and a service manager request stops it. No
process of the installation maps or holds a file of the build or source
tree, and the agent works in its bin/ directory, so its relative default
directories lie in the installation directory. Then the installed
jxsvcmgr writes its unit (into a directory of the test's), and the
installed uninstall script removes the installation: first keeping the
user's configuration, key store and logs, then, with --purge, all of it."""
import hashlib
import os
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bind_mount  # noqa: E402
import svcmgr_client  # noqa: E402
from agent_harness import build_identity, reserve_port, run_progressing  # noqa: E402
from sim_server import DEFAULT_TIMEOUT, SimServer, initial_package, sample_job  # noqa: E402

PREFIX = "/opt/jx7"
AGENT = "E2EINSTALL"
AGENT_KEY_STORE = "jxagent.kstr"
LOGS = ["jxagent_00.log", "jxsvcmgr_00.log"]
SYSTEM = "E2ESYS"

BIN_FILES = ["jxagent", "jxkeeper", "jxkeeper-session", "jxjobmsg", "jxsvcmgr", "setup", "libjxcore.so",
             "libjxsmtp.so", "libjxkeystore.so", "libjxcompress.so", "JX.msl"]
CONFIG_FILES = ["jxagent.ini", "jxsvcmgr.ini", "JX7.smd", "JX7.smc"]
SHARE_FILES = CONFIG_FILES + ["jx7agent.pam", "logrotate", "README.md", "uninstall", "installed"]
PKI_FILES = ["lib/libmvpki.so", "lib/libmvpki_thread.so", "lib/libmvopenssl_crypto.so",
             "lib/libmvopenssl_ssl.so", "mvpki/log/_mvpki_log.cfg"]


def set_key(path, section, key, value):
    """Sets `key` in `section` of an ini file as a user edits it: the line
    of the key, or of its commented default, becomes key=value; comments
    and the other lines stay."""
    with open(path) as f:
        lines = f.read().split("\n")
    start = next(i for i, line in enumerate(lines)
                 if line.strip().lower() == "[%s]" % section.lower())
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("[")), len(lines))
    pattern = re.compile(r"^;?\s*%s\s*=" % re.escape(key), re.IGNORECASE)
    at = next((i for i in range(start + 1, end) if pattern.match(lines[i])), None)
    if at is None:
        lines.insert(start + 1, "%s=%s" % (key, value))
    else:
        lines[at] = "%s=%s" % (key, value)
    with open(path, "w") as f:
        f.write("\n".join(lines))


def stop_process_request(name, mode=b"S"):
    """Type 4: name at 4, the stop mode at 69, the password field at 85 and
    the two client texts at 102 and 167."""
    f = svcmgr_client.text_field
    return svcmgr_client.request(svcmgr_client.STOP_PROCESS,
                                 f(name, 65) + mode + b"\0" * 15 +
                                 svcmgr_client.password_field(b"") +
                                 f("install test", 65) + f("", 65))


def files_of(pid):
    """The paths a process maps and holds open, and its program."""
    paths = {os.readlink("/proc/%d/exe" % pid)}
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            fields = line.split(None, 5)
            if len(fields) == 6 and fields[5].startswith("/"):
                paths.add(fields[5].strip())
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            paths.add(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except OSError:
            pass  # closed meanwhile
    return paths


def wait_for(what, condition, timeout=DEFAULT_TIMEOUT):
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for %s" % what)
        time.sleep(0.05)


class Installed(unittest.TestCase):
    def setUp(self):
        self.build = os.environ["JX_BINARY_DIR"]
        self.source = os.environ["JX_SOURCE_DIR"]
        self.tmp = tempfile.mkdtemp(prefix="jx-install.")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.root = os.path.join(self.tmp, "root")
        self.home = self.root + PREFIX

    def install(self, prefix=PREFIX):
        cmake = os.environ.get("JX_CMAKE", "cmake")
        r = subprocess.run([cmake, "--install", self.build, "--prefix", prefix],
                           env=dict(os.environ, DESTDIR=self.root), capture_output=True,
                           timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout.decode(errors="replace")

    def check_tree(self):
        for name in BIN_FILES + CONFIG_FILES:
            self.assertTrue(os.path.isfile(os.path.join(self.home, "bin", name)), name)
        for name in CONFIG_FILES:
            mode = stat.S_IMODE(os.stat(os.path.join(self.home, "bin", name)).st_mode)
            self.assertEqual(mode, 0o600, name)
            with open(os.path.join(self.source, "install", name), "rb") as f:
                sample = f.read()
            with open(os.path.join(self.home, "share", "jx7", name), "rb") as f:
                self.assertEqual(f.read(), sample, name)
        for name in PKI_FILES:
            path = os.path.join(self.home, "MVPKI/MVPKI5/Linux/x86_64/64", name)
            self.assertTrue(os.path.isfile(path), name)
        for name in SHARE_FILES:
            self.assertTrue(os.path.isfile(os.path.join(self.home, "share/jx7", name)), name)
        # The agent's relative defaults exist before its first run.
        for name in ("Temp", "Backup", "Resources"):
            self.assertTrue(os.path.isdir(os.path.join(self.home, name)), name)
        # A system prefix: the PAM service file into the system's directory;
        # the host's common rules decide.
        with open(os.path.join(self.root, "etc/pam.d/jx7agent")) as f:
            rules = [line.split() for line in f if line.strip() and not line.startswith("#")]
        self.assertEqual([r for r in rules if r[0] == "@include"],
                         [["@include", "common-auth"], ["@include", "common-account"],
                          ["@include", "common-session-noninteractive"]])
        self.assertNotIn("pam_unix.so", [word for r in rules for word in r])
        # The logrotate rules for this prefix, the same in share/jx7/.
        with open(os.path.join(self.root, "etc/logrotate.d/jx7")) as f:
            rules = f.read()
        with open(os.path.join(self.home, "share/jx7/logrotate")) as f:
            self.assertEqual(f.read(), rules)
        self.assertIn('"%s/Temp/*_00.log"' % PREFIX, rules)
        self.assertNotIn("@PREFIX@", rules)
        # Nothing else outside the prefix.
        outside = []
        for directory, _, names in os.walk(self.root):
            for name in names:
                path = os.path.join(directory, name)
                if not path.startswith(self.home + "/"):
                    outside.append(os.path.relpath(path, self.root))
        self.assertEqual(sorted(outside), ["etc/logrotate.d/jx7", "etc/pam.d/jx7agent"])
        self.check_readme_table()
        # The programs and libraries find their companions beside them.
        for name in ["jxagent", "jxsvcmgr", "libjxsmtp.so"]:
            r = subprocess.run(["readelf", "-d", os.path.join(self.home, "bin", name)],
                               capture_output=True, check=True)
            self.assertNotIn(self.build.encode(), r.stdout, name)

    def readme_table(self):
        """The README's install table: [(where paths, what names)], each the
        texts in backquotes of its column."""
        with open(os.path.join(self.source, "README.md")) as f:
            text = f.read()
        table = text[text.index("\n| where | what |\n"):]
        table = table[:table.index("\n\n")]
        rows = []
        for line in table.splitlines()[3:]:
            where, what = line.strip("|").split(" | ", 1)
            rows.append((re.findall(r"`([^`]+)`", where), re.findall(r"`([^`]+)`", what)))
        return rows

    def check_readme_table(self):
        """Every file and directory the install wrote, in the prefix and
        outside it, is named by the README's install table: a file inside
        the prefix by its row's place and its name there."""
        rows = self.readme_table()
        places = [place for where, _ in rows for place in where]
        for directory, dirs, names in os.walk(self.root):
            for name in names + dirs:
                path = os.path.join(directory, name)
                if not path.startswith(self.home + "/"):
                    if name in names:
                        self.assertIn("/" + os.path.relpath(path, self.root), places)
                    continue
                relative = os.path.relpath(path, self.home) + ("/" if name in dirs else "")
                covering = [(place, what) for where, what in rows for place in where
                            if relative.startswith(place)]
                if name in dirs:
                    # A directory: one of the table's places, or on the way to one.
                    self.assertTrue(covering or any(p.startswith(relative) for p in places),
                                    relative)
                    continue
                self.assertEqual(len(covering), 1, relative)
                place, what = covering[0]
                self.assertIn(relative[len(place):], what, "README: %s in %s" % (relative, place))

    def check_command_lines(self):
        """Every installed program (the executables of bin/ and the uninstall
        script) as a user tries it: --help and --version exit 0 and name it,
        with nothing on standard error; an unknown option ends with the usage
        code 64, named on standard error with a usage line."""
        programs = sorted(os.path.join(self.home, "bin", name)
                          for name in os.listdir(os.path.join(self.home, "bin"))
                          if not name.endswith(".so")
                          and os.access(os.path.join(self.home, "bin", name), os.X_OK))
        programs.append(os.path.join(self.home, "share", "jx7", "uninstall"))
        self.assertEqual([os.path.basename(p) for p in programs],
                         ["jxagent", "jxjobmsg", "jxkeeper", "jxkeeper-session", "jxsvcmgr",
                          "setup", "uninstall"])
        work = os.path.join(self.tmp, "command-lines")
        os.mkdir(work)
        env = dict(os.environ, TMPDIR=work, JX_REGISTRY_ROOT=os.path.join(work, "reg"))
        versions = set()
        for program in programs:
            name = os.path.basename(program).encode()
            for words, code in ((["--help"], 0), (["--version"], 0),
                                (["--no-such-option"], 64)):
                with self.subTest(program=name, words=words):
                    r = subprocess.run([program] + words, stdin=subprocess.DEVNULL, env=env,
                                       cwd=work, capture_output=True, timeout=60)
                    self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                    if code == 0:
                        self.assertEqual(r.stderr, b"")
                        self.assertIn(name, r.stdout)
                    else:
                        # Named on standard error, as Linux programs do.
                        self.assertIn(name, r.stderr)
                        self.assertIn(b"--no-such-option", r.stderr)
                    if words == ["--version"]:
                        # Each names the build it came from, beside its version.
                        build = b" (%s)\n" % build_identity()
                        self.assertTrue(r.stdout.endswith(build), r.stdout)
                        versions.add(r.stdout[:-len(build)].split(b"version ")[-1])
        # The programs of one release say one version (setup's is the PKI set's;
        # the service manager keeps its own numbering).
        self.assertEqual(len(versions - {b"5.2.4", b"12.2.0+build.1197"}), 1, versions)

    def configure(self, cp_port, agent_port):
        """The edits the README asks of a user, and a private job root and
        socket directory so that the test meets no other run."""
        name_key = os.urandom(32)
        package = os.path.join(self.tmp, "initial.pkg")
        with open(package, "w") as f:
            f.write(initial_package(AGENT.encode(), SYSTEM, name_key))
        os.chmod(package, 0o600)
        ini = os.path.join(self.home, "bin", "jxagent.ini")
        for section, key, value in [
                ("GLOBAL", "name", AGENT), ("GLOBAL", "system", SYSTEM),
                ("GLOBAL", "logon", "0"),
                ("GLOBAL", "job_root", os.path.join(self.tmp, "jobroot")),
                ("TCP/IP", "port", str(agent_port)),
                ("TCP/IP", "cp", "127.0.0.1:%d" % cp_port),
                ("AUTHORIZATION", "InitialPackage", package)]:
            set_key(ini, section, key, value)
        set_key(os.path.join(self.home, "bin", "jxsvcmgr.ini"), "GLOBAL", "pipe_dir",
                os.path.join(self.tmp, "run"))
        return name_key

    def test_installed_tree_runs_the_agent_under_the_service_manager(self):
        self.install()
        self.check_tree()
        self.check_command_lines()

        with SimServer() as server:
            agent_port = reserve_port()
            name_key = self.configure(server.port, agent_port)
            # As systemd starts it (a reload is a SIGHUP, which would end a
            # console run).
            svcmgr = subprocess.Popen([os.path.join(self.home, "bin", "jxsvcmgr")],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, cwd=self.tmp,
                                      env=dict(os.environ, INVOCATION_ID="e2e-install"))

            def end_svcmgr():
                if svcmgr.poll() is None:
                    svcmgr.kill()
                svcmgr.wait()
            self.addCleanup(end_svcmgr)

            cp = server.accept(DEFAULT_TIMEOUT)
            cp.send_server_data("CP1", SYSTEM, 0)
            self.assertTrue(cp.read_records(), "no greeting from the agent")
            exstart2 = cp.logon(name_key, AGENT, report=1, anonymous_job=b"Y")
            raw = exstart2["raw"]
            count, dist = struct.unpack_from("<ii", raw, 1032)
            words = raw[dist:].split(b"\0")[:2 * count]
            variables = {k.decode(): v.decode() for k, v in zip(words[0::2], words[1::2])}
            # The relative defaults land in the installation directory.
            self.assertEqual(variables["JX_EX_PATH_BACKUP"], self.home + "/Backup")
            self.assertEqual(variables["JX_EX_PATH_CACHE"], self.home + "/Resources")
            self.assertEqual(variables["JX_EX_JOB_MD"], self.home + "/bin/jxjobmsg")

            sock = os.path.join(self.tmp, "run", "jx7svcmgr.0")
            listing = svcmgr_client.exchange(svcmgr_client.connect_unix(sock),
                                             svcmgr_client.process_list_request())
            (entry,) = svcmgr_client.parse_process_list(listing)
            self.assertEqual((entry["name"], entry["state"]), ("JXAGENT", "R"))
            agent_pid = entry["pid_or_wait"]

            def end_agent():
                # The manager leaves its processes running when it ends.
                try:
                    if os.readlink("/proc/%d/exe" % agent_pid).startswith(self.home + "/"):
                        os.kill(agent_pid, signal.SIGKILL)
                except OSError:
                    pass  # already gone
            self.addCleanup(end_agent)
            self.assertEqual(os.readlink("/proc/%d/cwd" % agent_pid), self.home + "/bin")
            for pid in (svcmgr.pid, agent_pid):
                for path in files_of(pid):
                    self.assertFalse(path.startswith((self.build + "/", self.source + "/")),
                                     "process %d uses %s" % (pid, path))
            self.assertEqual(os.readlink("/proc/%d/exe" % agent_pid),
                             self.home + "/bin/jxagent")

            sample_job(cp, self.tmp, lambda text: None)
            # The installed agent's job root: its jobs' users pass through,
            # nobody else lists it.
            root_mode = os.stat(os.path.join(self.tmp, "jobroot")).st_mode
            self.assertEqual(stat.S_IMODE(root_mode), 0o711)
            self.rotate_logs(svcmgr.pid)

            svcmgr_client.exchange(svcmgr_client.connect_unix(sock),
                                   stop_process_request("JXAGENT"))
            cp.expect("EXSTOP")
            cp.serve(lambda m: m is None, what="the end of the link")

        log = os.path.join(self.home, "Temp", "jxsvcmgr_00.log")

        def ended():
            with open(log, "rb") as f:
                return re.search(rb"JXAGENT ended with exit code (\d+)", f.read())
        self.assertEqual(wait_for("the agent's end in the manager's log", ended).group(1), b"0")
        for d in ("Backup", "Resources"):
            self.assertTrue(os.path.isdir(os.path.join(self.home, d)), d)
        # The agent's start went into the log logrotate renamed.
        with open(os.path.join(self.home, "Temp", "jxagent_00.log.1"), "rb") as f:
            self.assertIn(b"U02000000 Agent %s" % AGENT.encode(), f.read())
        svcmgr.send_signal(signal.SIGTERM)
        self.assertEqual(svcmgr.wait(timeout=DEFAULT_TIMEOUT), 0)

        # A second installation keeps the configuration a user made, and
        # places every file of its own again, also one whose size and times
        # are those of the file it replaces (a release built or checked out in
        # the same second); it names a file an earlier release placed that
        # it does not ship.
        with open(os.path.join(self.home, "bin", "jxagent.ini")) as f:
            configured = f.read()
        placed = self.spoil_placed_files()
        with open(os.path.join(self.home, "share/jx7/installed"), "a") as f:
            f.write("f bin/libjxold.so\n")
        with open(os.path.join(self.home, "bin/libjxold.so"), "w") as f:
            f.write("an earlier release's\n")
        out = self.install()
        self.assertIn("Kept: ", out)
        self.assertNotIn("Up-to-date", out)
        self.assertIn("-- Not of this release, left in place (remove it by hand once nothing "
                      "uses it): %s/bin/libjxold.so\n" % PREFIX, out)
        for path, digest in placed.items():
            with open(path, "rb") as f:
                self.assertEqual(hashlib.md5(f.read()).hexdigest(), digest, path)
        with open(os.path.join(self.home, "bin", "jxagent.ini")) as f:
            self.assertEqual(f.read(), configured)
        self.uninstall_twice()

    def spoil_placed_files(self):
        """Each file the record says the install placed in the prefix gets
        its last byte changed, its size and times kept; their MD5s before."""
        with open(os.path.join(self.home, "share/jx7/installed")) as f:
            names = [line[2:].strip() for line in f if line.startswith("f ")]
        placed = {}
        for name in names:
            if name.startswith("/"):
                continue
            path = os.path.join(self.home, name)
            st = os.stat(path)
            with open(path, "r+b") as f:
                data = f.read()
                placed[path] = hashlib.md5(data).hexdigest()
                f.seek(len(data) - 1)
                f.write(bytes([data[-1] ^ 0xFF]))
            os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
        self.assertIn(os.path.join(self.home, "bin/jxagent"), placed)
        self.assertIn(os.path.join(self.home, "bin/JX.msl"), placed)
        return placed

    def test_another_prefix_names_the_host_files_it_does_not_place(self):
        out = self.install("/srv/jx7")
        self.assertIn("-- Not placed (the prefix /srv/jx7 is no system directory): "
                      "/etc/pam.d/jx7agent (copy /srv/jx7/share/jx7/jx7agent.pam) and "
                      "/etc/logrotate.d/jx7 (copy /srv/jx7/share/jx7/logrotate)\n", out)
        self.assertEqual(os.listdir(self.root), ["srv"])
        for name in ("jx7agent.pam", "logrotate"):
            self.assertTrue(os.path.isfile(os.path.join(self.root, "srv/jx7/share/jx7", name)))

    def rotate_logs(self, svcmgr_pid):
        """logrotate with the installed rules (their prefix the staging
        root's) and a systemctl that sends the reload to the manager: the
        manager's and the agent's logs are renamed, and both go on in new
        files under the old names."""
        temp = os.path.join(self.home, "Temp")
        with open(os.path.join(self.home, "share/jx7/logrotate")) as f:
            rules = f.read().replace(PREFIX + "/", self.home + "/")
        config = os.path.join(self.tmp, "logrotate.conf")
        with open(config, "w") as f:
            f.write(rules)
        stand_in = os.path.join(self.tmp, "path", "systemctl")
        os.makedirs(os.path.dirname(stand_in))
        with open(stand_in, "w") as f:
            f.write("#!/bin/sh\necho \"$@\" >>%s.args\nexec kill -HUP %d\n" %
                    (stand_in, svcmgr_pid))
        os.chmod(stand_in, 0o755)
        env = dict(os.environ, PATH=os.path.dirname(stand_in) + ":" + os.environ["PATH"])
        r = subprocess.run(["logrotate", "--force", "--state", os.path.join(self.tmp, "state"),
                            config], env=env, capture_output=True, timeout=DEFAULT_TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(stand_in + ".args") as f:
            self.assertEqual(f.read(), "reload JX7.ServiceManager.service "
                             "JX7.ServiceManager.*.service\n")
        for name in LOGS:
            self.assertTrue(os.path.exists(os.path.join(temp, name + ".1")), name)

        def logged(name, pattern):
            path = os.path.join(temp, name)
            if not os.path.exists(path):
                return False
            with open(path, "rb") as f:
                return re.search(pattern, f.read())
        for name in LOGS:
            wait_for("%s opened anew" % name, lambda: logged(name, rb"U02001284 "))
        wait_for("the reload passed on", lambda: logged(
            "jxsvcmgr_00.log", rb" - SIGHUP passed on to JXAGENT \(process id \d+\)\."))
        # The older generations are the programs' own: not rotated.
        self.assertEqual(sorted(n for n in os.listdir(temp) if n.endswith(".1")),
                         sorted(n + ".1" for n in LOGS))

    def uninstall_twice(self):
        """The unit of the installed manager, then the installed uninstall
        script: without --purge and with it."""
        units = os.path.join(self.tmp, "units")
        os.mkdir(units)
        env = {k: v for k, v in os.environ.items() if k not in ("JX7_SYSTEMCTL", "DESTDIR")}
        env["JX7_SYSTEMD_UNIT_DIR"] = units
        if os.path.exists("/run/systemd/system"):
            # A stand-in: the host's systemd is none of the test's business.
            stand_in = os.path.join(self.tmp, "systemctl")
            with open(stand_in, "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(stand_in, 0o755)
            env["JX7_SYSTEMCTL"] = stand_in
        r = subprocess.run([os.path.join(self.home, "bin", "jxsvcmgr"), "-install"], env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=DEFAULT_TIMEOUT)
        self.assertTrue(r.stdout.endswith(b'"INSTALL" successful done !\n'), r.stdout)
        with open(os.path.join(units, "JX7.ServiceManager.service")) as f:
            unit = f.read().split("\n")
        for line in ("Restart=on-failure", "Wants=network-online.target",
                     "After=network-online.target",
                     "ExecStart=%s/bin/jxsvcmgr" % self.home):
            self.assertIn(line, unit)
        (documentation,) = [line for line in unit if line.startswith("Documentation=")]
        self.assertEqual(documentation, "Documentation=file:%s/share/jx7/README.md" % self.home)
        recipes, unknown = self.add_recipes(env)

        def digests(paths):
            found = {}
            for path in paths:
                with open(path, "rb") as f:
                    found[path] = f.read()
            return found
        bin_dir = os.path.join(self.home, "bin")
        users = [os.path.join(bin_dir, name) for name in CONFIG_FILES + [AGENT_KEY_STORE]]
        users += [os.path.join(self.home, "Temp", name + rotated) for name in LOGS
                  for rotated in ("", ".1")]
        users.append(os.path.join(self.root, "etc/pam.d/jx7agent"))
        # The logrotate rules stay with the logs they rotate.
        users.append(os.path.join(self.root, "etc/logrotate.d/jx7"))
        users += recipes + [unknown]
        before = digests(users)

        env["DESTDIR"] = self.root
        uninstall = os.path.join(self.home, "share", "jx7", "uninstall")
        r = run_progressing([uninstall], env=env, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(os.listdir(units), [])
        self.assertEqual(digests(users), before)
        for name in BIN_FILES:
            self.assertFalse(os.path.exists(os.path.join(bin_dir, name)), name)
        self.assertFalse(os.path.exists(os.path.join(self.home, "MVPKI")))
        # What stays is the user's, the record and the script that can finish.
        left = sorted(os.path.relpath(os.path.join(d, n), self.root)
                      for d, _, names in os.walk(self.root) for n in names)
        self.assertEqual(left, sorted(
            [os.path.relpath(p, self.root) for p in users] +
            [os.path.relpath(os.path.join(self.home, "share/jx7", n), self.root)
             for n in ("installed", "uninstall")]), r.stdout)
        self.assert_no_empty_directory()
        # Each file of the configuration is named as kept, the recipes' too.
        kept = r.stdout.decode().split("\n")
        for path in [os.path.join(bin_dir, name) for name in CONFIG_FILES] + recipes:
            if not path.endswith((".kstr", ".log")):
                self.assertIn("  " + path, kept)
        self.assertIn("  " + os.path.join(self.root, "etc/logrotate.d/jx7"), kept)

        # A core dump an earlier release's crash left in bin/ (an ELF file of
        # type core); the checkout's copy of the script, given the prefix,
        # finishes and takes it too.
        with open(os.path.join(bin_dir, "core"), "wb") as f:
            f.write(b"\x7fELF\x02\x01\x01" + bytes(9) + b"\x04\x00" + bytes(46))
        r = run_progressing([os.path.join(self.source, "scripts", "uninstall"), "--purge", PREFIX],
                            env=env, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # Everything goes, the directories the install made (etc/ of the
        # staging root among them) too, but for the file nothing of the
        # installation names, which is named with why it stays.
        left = sorted(os.path.relpath(os.path.join(d, n), self.root)
                      for d, dirs, names in os.walk(self.root) for n in dirs + names)
        self.assertEqual(left, ["opt", "opt/jx7", "opt/jx7/bin", "opt/jx7/bin/notes.txt"],
                         r.stdout)
        self.assertIn(b"\n  %s (neither made by the install nor named by a file of the "
                      b"installation: kept)\n" % unknown.encode(), r.stdout)

    def add_recipes(self, env):
        """A second agent as the README's Configure section makes it (its ini
        file, a DEFINE and a CREATE line), a named service manager as
        install/README.md makes it (an ini file with its [Destination] and
        its unit, its definition file and start list naming a third agent),
        the files their programs make (key stores, logs, the restart state),
        and a file nothing of the installation names. The recipes' files and
        the unknown one."""
        bin_dir = os.path.join(self.home, "bin")

        def write(name, text, mode="w"):
            path = os.path.join(bin_dir, name)
            with open(path, mode) as f:
                f.write(text)
            os.chmod(path, 0o600)
            return path
        with open(os.path.join(bin_dir, "jxagent.ini")) as f:
            agent_ini = f.read()
        recipes = [write("agent2.ini", agent_ini), write("agent3.ini", agent_ini)]
        write("JX7.smd", "DEFINE AGENT2;*OWN/jxagent -I *OWN/agent2.ini;*OWN;"
              "INI=*OWN/agent2.ini\n", "a")
        write("JX7.smc", "CREATE AGENT2\n", "a")
        with open(os.path.join(bin_dir, "jxsvcmgr.ini")) as f:
            manager_ini = f.read()
        recipes.append(write("ops.ini", manager_ini + "\n[Destination Ops]\n"
                             "deffile=*OWN/ops.smd ; its own\ncmdfile=\"*OWN/ops.smc\"\n"))
        recipes.append(write("ops.smd", "! The named manager's agent.\n"
                             "DEFINE AGENT3;*OWN/jxagent *OWN/agent3.ini;*OWN;INI=*OWN/agent3.ini\n"))
        recipes.append(write("ops.smc", "CREATE AGENT3\n"))
        recipes += [write(name, "made by the programs\n")
                    for name in ("ops.smr", "agent2.kstr", "agent3.kstr")]
        for name in ("agent2_00.log", "agent3_00.log"):
            path = os.path.join(self.home, "Temp", name)
            with open(path, "w") as f:
                f.write("a log\n")
            recipes.append(path)
        r = subprocess.run([os.path.join(bin_dir, "jxsvcmgr"), "-install", "Ops",
                            "-i" + os.path.join(bin_dir, "ops.ini")], env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=DEFAULT_TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(os.path.exists(os.path.join(env["JX7_SYSTEMD_UNIT_DIR"],
                                                    "JX7.ServiceManager.Ops.service")))
        return recipes, write("notes.txt", "the admin's\n")

    def assert_no_empty_directory(self):
        for directory, subdirs, names in os.walk(self.root):
            self.assertTrue(subdirs or names, "%s is empty" % directory)


def fnv(text):
    """FNV-1a (64 bits) of the text's UTF-8 bytes, as 16 hex digits: the
    digits of an agent's state directory in root's place."""
    h = 0xcbf29ce484222325
    for b in text.encode():
        h = ((h ^ b) * 0x100000001b3) % (1 << 64)
    return "%016x" % h


def uninstall_staged(test, root, *args, units=None, systemctl=None):
    """The checkout's uninstall script on the installation at PREFIX below
    the staging root `root`, with a unit directory of the test's (`units`,
    else an empty one) and a systemctl stand-in when given."""
    if units is None:
        units = tempfile.mkdtemp(prefix="jx-units.")
        test.addCleanup(shutil.rmtree, units, True)
    env = {k: v for k, v in os.environ.items() if k != "JX7_SYSTEMCTL"}
    env.update(DESTDIR=root, JX7_SYSTEMD_UNIT_DIR=units)
    if systemctl:
        env["JX7_SYSTEMCTL"] = systemctl
    script = os.path.join(os.environ["JX_SOURCE_DIR"], "scripts", "uninstall")
    return run_progressing([script] + list(args) + [PREFIX], env=env, stdin=subprocess.DEVNULL,
                           text=True)


def needed_libraries(path):
    """The DT_NEEDED entries of an ELF file (64-bit, little-endian), read from
    its program headers and dynamic section: None for a file that is no ELF
    file, [] for one without a dynamic section or without such entries."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF":
        return None
    if data[4:6] != b"\x02\x01":
        raise AssertionError("%s is no 64-bit little-endian ELF file" % path)
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    loads, dynamic = [], None
    for i in range(phnum):
        kind, _, offset, vaddr, _, filesz = struct.unpack_from("<IIQQQQ", data,
                                                               phoff + i * phentsize)
        if kind == 1:  # PT_LOAD
            loads.append((vaddr, offset, filesz))
        elif kind == 2:  # PT_DYNAMIC
            dynamic = (offset, filesz)
    if dynamic is None:
        return []
    names, strtab = [], None
    for at in range(dynamic[0], dynamic[0] + dynamic[1], 16):
        tag, value = struct.unpack_from("<qQ", data, at)
        if tag == 0:  # DT_NULL
            break
        if tag == 1:  # DT_NEEDED
            names.append(value)
        elif tag == 5:  # DT_STRTAB, an address
            strtab = value
    if not names:
        return []
    (base,) = [strtab - vaddr + offset for vaddr, offset, size in loads
               if vaddr <= strtab < vaddr + size]
    return [data[base + n:data.index(b"\0", base + n)].decode() for n in names]


class Linking(unittest.TestCase):
    """Each installed program and library needs (DT_NEEDED) exactly the
    shared libraries that tests/peers/installed_needed.txt lists for it:
    what it uses, and no library it was merely linked beside (the PKI and
    mail libraries and the job messenger without the journal, the PKI
    library and the messenger without PAM). Every ELF file of the
    installation is listed, and every listed one installed."""

    def test_each_installed_file_needs_the_libraries_listed_for_it(self):
        build = os.environ["JX_BINARY_DIR"]
        tmp = tempfile.mkdtemp(prefix="jx-linking.")
        self.addCleanup(shutil.rmtree, tmp, True)
        r = subprocess.run([os.environ.get("JX_CMAKE", "cmake"), "--install", build, "--prefix",
                            PREFIX], env=dict(os.environ, DESTDIR=tmp), capture_output=True,
                           timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            sanitized = "JX_SANITIZE:BOOL=ON\n" in f.read()
        listed, runtime, sanitizers = {}, set(), set()
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                               "installed_needed.txt")) as f:
            for line in f:
                line = line.split("#", 1)[0].strip()
                if not line:
                    continue
                name, libraries = line.split(":", 1)
                if name == "runtime":
                    runtime = set(libraries.split())
                elif name == "sanitized":
                    sanitizers = set(libraries.split())
                else:
                    listed[name] = set(libraries.split())
        ignored = runtime | (sanitizers if sanitized else set())
        home = tmp + PREFIX
        found = {}
        for directory, _, names in os.walk(home):
            for name in names:
                path = os.path.join(directory, name)
                needed = needed_libraries(path)
                if needed is not None:
                    found[os.path.relpath(path, home)] = set(needed) - ignored
        self.assertEqual(sorted(found), sorted(listed))
        for name, needed in sorted(found.items()):
            with self.subTest(name):
                self.assertEqual(sorted(needed), sorted(listed[name]))


class HostileRecord(unittest.TestCase):
    """The uninstall script with a record an attacker could have written or
    filled: refused when others may write it, and of a record it takes only
    the names below the prefix, the PAM file and the logrotate rules go."""

    RECORD = ["d .", "d bin", "d share", "d share/jx7", "f bin/x", "c bin/y",
              "f %s/bin/z" % PREFIX, "c /etc/pam.d/jx7agent", "d /etc/pam.d", "d /etc",
              "f /etc/logrotate.d/jx7", "d /etc/logrotate.d",
              # Names that lead outside the prefix.
              "f /etc/passwd", "f /etc/pam.d/other", "d /etc/cron.d", "f out/victim",
              "f /victim", "f ../escape", "f /etc/logrotate.d/other"]
    INSIDE = ["opt/jx7/bin/x", "opt/jx7/bin/y", "opt/jx7/bin/z", "etc/pam.d/jx7agent",
              "etc/logrotate.d/jx7"]
    OUTSIDE = ["etc/passwd", "etc/pam.d/other", "outside/victim", "victim", "opt/escape",
               "etc/logrotate.d/other"]

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to give the record to another user")

    def tree(self):
        """A staging root with an installation at PREFIX, its record, and
        files outside it; the root."""
        tmp = tempfile.mkdtemp(prefix="jx-uninstall.")
        self.addCleanup(shutil.rmtree, tmp, True)
        root = os.path.join(tmp, "root")
        home = root + PREFIX
        for d in ("bin", "share/jx7"):
            os.makedirs(os.path.join(home, d))
        for d in ("etc/pam.d", "etc/cron.d", "etc/logrotate.d", "outside"):
            os.makedirs(os.path.join(root, d))
        for name in self.INSIDE + self.OUTSIDE:
            with open(os.path.join(root, name), "w") as f:
                f.write(name)
        os.symlink(os.path.join(root, "outside"), os.path.join(home, "out"))
        self.record = os.path.join(home, "share/jx7/installed")
        with open(self.record, "w") as f:
            f.write("\n".join(self.RECORD) + "\n")
        os.chmod(self.record, 0o644)
        return root

    def uninstall(self, root, *args):
        return uninstall_staged(self, root, *args)

    def present(self, root):
        return [n for n in self.INSIDE + self.OUTSIDE if os.path.exists(os.path.join(root, n))]

    def test_a_record_others_may_write_is_refused_and_nothing_goes(self):
        def writable(root):
            os.chmod(root + PREFIX + "/share/jx7/installed", 0o666)

        def group_writable(root):
            os.chown(root + PREFIX + "/share/jx7/installed", 0, 65534)
            os.chmod(root + PREFIX + "/share/jx7/installed", 0o664)

        def foreign(root):
            os.chown(root + PREFIX + "/share/jx7/installed", 65534, 65534)

        def linked(root):
            record = root + PREFIX + "/share/jx7/installed"
            os.rename(record, root + "/record")
            os.symlink(root + "/record", record)

        def open_directory(root):
            os.chmod(root + PREFIX + "/share/jx7", 0o777)
        cases = [(writable, "others may write %s/share/jx7/installed (mode 666"),
                 (group_writable, "others may write %s/share/jx7/installed (mode 664, group 65534)"),
                 (foreign, "%s/share/jx7/installed belongs to uid 65534"),
                 (linked, "it is a symbolic link"),
                 (open_directory, "others may write %s/share/jx7 (mode 777")]
        for spoil, why in cases:
            with self.subTest(spoil.__name__):
                root = self.tree()
                spoil(root)
                for purge in ([], ["--purge"]):
                    r = self.uninstall(root, *purge)
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    if "%s" in why:
                        why = why % (root + PREFIX)
                    self.assertIn("is refused: " + why, r.stderr)
                    self.assertIn("nothing was removed", r.stderr)
                    self.assertEqual(self.present(root), self.INSIDE + self.OUTSIDE)

    def test_names_outside_the_prefix_are_left_alone(self):
        root = self.tree()
        r = self.uninstall(root, "--purge")
        # The rest went; the names left alone make the end a failure.
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertEqual(self.present(root), self.OUTSIDE)
        for name in ("/etc/passwd", "/etc/pam.d/other", "/etc/cron.d", "out/victim", "/victim",
                     "../escape", "/etc/logrotate.d/other"):
            self.assertIn("uninstall: left alone: %s (" % name, r.stderr)
        self.assertTrue(os.path.isdir(os.path.join(root, "etc/cron.d")))
        # The link the installation does not know stays, and with it the prefix.
        self.assertEqual(os.listdir(root + PREFIX), ["out"])

    def test_only_the_installations_own_files_name_files_it_removes(self):
        """The service manager's ini file names a definition file in bin/
        (taken), and names leading out of bin/ (left alone); the definition
        file others may write is taken but not read: the ini file it names
        stays, named."""
        root = self.tree()
        home = root + PREFIX
        with open(self.record, "a") as f:
            f.write("c bin/jxsvcmgr.ini\n")
        for name, text, mode in [
                ("jxsvcmgr.ini", "[GLOBAL]\ndeffile=*OWN/../out/victim\ncmdfile=/etc/passwd\n"
                 "[Destination A]\ndeffile=*OWN/a.smd ; its own\n", 0o600),
                ("a.smd", "DEFINE X;*OWN/jxagent -I *OWN/planted.ini;*OWN\n", 0o666),
                ("planted.ini", "[GLOBAL]\n", 0o600)]:
            with open(os.path.join(home, "bin", name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(home, "bin", name), mode)
        r = self.uninstall(root, "--purge")
        self.assertEqual(self.present(root), self.OUTSIDE)
        self.assertEqual(sorted(os.listdir(home)), ["bin", "out"])
        self.assertEqual(os.listdir(os.path.join(home, "bin")), ["planted.ini"])
        self.assertIn("\n  %s/bin/planted.ini (neither made by the install nor named by a file "
                      "of the installation: kept)\n" % home, r.stdout)


class FailedRemovals(unittest.TestCase):
    """A removal that fails stops nothing: --purge removes all else (the
    logs too), names what it could not remove, keeps the record and the
    script, and ends with 1; once the cause is gone, the kept script
    finishes. Beside it the same tree without the fault goes whole."""

    LOGS = ["Temp/jxagent_00.log", "Temp/jxsvcmgr_00.log"]
    RECORD = ["d .", "d bin", "d share", "d share/jx7", "d Temp", "d Backup", "d MVPKI",
              "f bin/jxagent", "c bin/jxagent.ini", "c bin/JX7.smd", "c bin/jxsvcmgr.ini",
              "f share/jx7/README.md", "f share/jx7/uninstall"]

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to make what another user cannot remove")

    def tree(self, owner=0):
        """An installation at PREFIX below a staging root, with logs in
        Temp/, owned by `owner`; the root and the tree."""
        tmp = tempfile.mkdtemp(prefix="jx-failed.")
        self.addCleanup(shutil.rmtree, tmp, True)
        os.chmod(tmp, 0o755)
        root = os.path.join(tmp, "root")
        home = root + PREFIX
        for name in ["bin/jxagent", "bin/jxagent.ini", "bin/JX7.smd", "bin/jxsvcmgr.ini",
                     "share/jx7/README.md", "Backup/old.ini", "MVPKI/mvpki.cfg"] + self.LOGS:
            os.makedirs(os.path.dirname(os.path.join(home, name)), exist_ok=True)
            with open(os.path.join(home, name), "w") as f:
                f.write(name + "\n")
        shutil.copy(os.path.join(os.environ["JX_SOURCE_DIR"], "scripts", "uninstall"),
                    os.path.join(home, "share/jx7/uninstall"))
        with open(os.path.join(home, "share/jx7/installed"), "w") as f:
            f.write("\n".join(self.RECORD) + "\n")
        for directory, dirs, names in os.walk(root):
            for name in dirs + names:
                os.chown(os.path.join(directory, name), owner, owner)
                os.chmod(os.path.join(directory, name), 0o755 if name in dirs else 0o644)
        os.chmod(os.path.join(home, "share/jx7/uninstall"), 0o755)
        return root, home

    def purge(self, root, home, owner=0):
        """The installed script with --purge, as `owner`."""
        units = tempfile.mkdtemp(prefix="jx-units.")
        self.addCleanup(shutil.rmtree, units, True)
        env = {k: v for k, v in os.environ.items() if k != "JX7_SYSTEMCTL"}
        env.update(DESTDIR=root, JX7_SYSTEMD_UNIT_DIR=units)
        who = {} if owner == 0 else {"user": owner, "group": owner, "extra_groups": []}
        return run_progressing([os.path.join(home, "share/jx7/uninstall"), "--purge"], env=env,
                               stdin=subprocess.DEVNULL, text=True, cwd="/", **who)

    def test_purge_removes_all_it_can_names_the_rest_and_can_finish_later(self):
        nobody = 65534

        # Each fault: what the end names, what rm names, the file that
        # stays, and what to remove so that the next run finishes.
        def configuration_made_a_directory(home):
            # rm -f cannot remove it, whoever runs it.
            path = os.path.join(home, "bin/jxagent.ini")
            os.unlink(path)
            os.mkdir(path)
            with open(os.path.join(path, "held"), "w") as f:
                f.write("held\n")
            return path, path, os.path.join(path, "held"), path

        def roots_directory_among_the_logs(home):
            # A directory of root's in the user's Temp/: he cannot empty it.
            held = os.path.join(home, "Temp/keeper/root.log")
            os.mkdir(os.path.dirname(held), 0o755)
            with open(held, "w") as f:
                f.write("root's\n")
            return os.path.join(home, "Temp") + "/ (in part)", held, held, held

        cases = [(None, 0), (configuration_made_a_directory, 0),
                 (None, nobody), (roots_directory_among_the_logs, nobody)]
        for fault, owner in cases:
            with self.subTest(fault=fault and fault.__name__, owner=owner):
                root, home = self.tree(owner)
                named = fault(home) if fault else None
                r = self.purge(root, home, owner)
                if named is None:
                    # The control: all of it goes.
                    self.assertEqual((r.returncode, r.stderr), (0, ""), r.stdout)
                    self.assertIn("uninstall: %s removed\n" % home, r.stdout)
                    self.assertFalse(os.path.lexists(home))
                    continue
                shown, refused, stays, cause = named
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                # All else went, the logs among it; the record and the
                # script stay for the next run.
                left = sorted(os.path.relpath(os.path.join(d, n), home)
                              for d, _, names in os.walk(home) for n in names)
                self.assertEqual(left, sorted([os.path.relpath(stays, home),
                                               "share/jx7/installed", "share/jx7/uninstall"]),
                                 r.stderr)
                self.assertIn("rm: cannot remove '%s'" % refused, r.stderr)
                self.assertIn("uninstall: could not remove (the lines of rm above say why):\n"
                              "  %s\n" % shown, r.stderr)
                self.assertIn("uninstall: %s/share/jx7/uninstall --purge removes them once they "
                              "can go\n" % home, r.stderr)
                self.assertNotIn("neither made by the install", r.stdout)
                if os.path.isdir(cause):
                    shutil.rmtree(cause)
                else:
                    os.unlink(cause)
                r = self.purge(root, home, owner)
                self.assertEqual((r.returncode, r.stderr), (0, ""), r.stdout)
                self.assertIn("uninstall: %s removed\n" % home, r.stdout)
                self.assertFalse(os.path.lexists(home))


class JobRoots(unittest.TestCase):
    """--purge removes the job roots that root's agents of the installation
    keep in /run/jx7/jobs/<name> (each name from an agent's ini file: the
    default one and those a definition file names), and no other: not
    another agent's, not one reached through a link or made by another
    user, not one below a directory others may change, not one that
    [GLOBAL] job_root names (named); a link within is removed, not
    followed. A plain uninstall keeps them all."""

    AGENTS = [("jxagent.ini", "name=main"), ("linked.ini", "name=Linked"),
              ("foreign.ini", "name=foreign"), ("hosted.ini", ";name="),
              ("blank.ini", 'name="a b" ; two words'),
              ("chosen.ini", "name=chosen\njob_root=/srv/jobs")]

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to give a job root to another user")

    def tree(self):
        """A staged installation whose agents' job roots lie in the staging
        root's run/jx7/jobs/, a target outside that links lead to; the
        root and the paths of the job roots by agent name."""
        tmp = tempfile.mkdtemp(prefix="jx-jobroots.")
        self.addCleanup(shutil.rmtree, tmp, True)
        root = os.path.join(tmp, "root")
        home = root + PREFIX
        bin_dir = os.path.join(home, "bin")
        os.makedirs(bin_dir)
        os.makedirs(os.path.join(home, "share/jx7"))
        with open(os.path.join(home, "share/jx7/installed"), "w") as f:
            f.write("d .\nd bin\nd share\nd share/jx7\nc bin/jxagent.ini\nc bin/JX7.smd\n"
                    "c bin/jxsvcmgr.ini\n")
        defines = ""
        for ini, settings in self.AGENTS:
            with open(os.path.join(bin_dir, ini), "w") as f:
                f.write("\ufeff[GLOBAL]\n%s\n[GLOBAL]\nname=later\n" % settings)
            if ini != "jxagent.ini":
                # As the README's recipe: the ini file named twice.
                defines += "DEFINE %s;*OWN/jxagent -I *OWN/%s;*OWN;INI=*OWN/%s\n" % (
                    ini[:-4].upper(), ini, ini)
        with open(os.path.join(bin_dir, "JX7.smd"), "w") as f:
            f.write(defines)
        with open(os.path.join(bin_dir, "jxsvcmgr.ini"), "w") as f:
            f.write("[GLOBAL]\n")
        for name in os.listdir(bin_dir):
            os.chmod(os.path.join(bin_dir, name), 0o600)
        outside = os.path.join(tmp, "outside")
        os.makedirs(os.path.join(outside, "7"))
        with open(os.path.join(outside, "7", "status"), "w") as f:
            f.write("not the installation's\n")
        jobs = os.path.join(root, "run/jx7/jobs")
        host = socket.gethostname().split(".")[0].upper()[:32]
        host = "".join(c if c.isalnum() and c.isascii() or c in "_-" or (c == "." and i)
                       else "%%%02X" % ord(c) for i, c in enumerate(host))
        roots = {name: os.path.join(jobs, name)
                 for name in ("MAIN", "LINKED", "FOREIGN", host, "A%20B", "CHOSEN", "OTHER")}
        for name, path in roots.items():
            if name == "LINKED":
                os.makedirs(jobs, exist_ok=True)
                os.symlink(outside, path)
                continue
            os.makedirs(os.path.join(path, "1"))
            with open(os.path.join(path, "1", "status"), "w") as f:
                f.write("a job's record\n")
            os.symlink(os.path.join(outside, "7"), os.path.join(path, "1", "link"))
        os.chown(roots["FOREIGN"], 65534, 65534)
        self.outside = outside
        self.host = host
        return root, roots

    def test_purge_removes_the_installations_job_roots_alone(self):
        root, roots = self.tree()
        r = uninstall_staged(self, root)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(all(os.path.lexists(p) for p in roots.values()), r.stdout)
        r = uninstall_staged(self, root, "--purge")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        gone = sorted(n for n, p in roots.items() if not os.path.lexists(p))
        self.assertEqual(gone, sorted(["MAIN", self.host, "A%20B"]), r.stdout)
        for name in gone:
            self.assertIn("uninstall: removed the job root %s\n" % roots[name], r.stdout)
        for name in ("LINKED", "FOREIGN"):
            self.assertIn("uninstall: left alone: %s (no directory of root's)\n" % roots[name],
                          r.stdout)
        self.assertIn("uninstall: left alone: the job root /srv/jobs ([GLOBAL] job_root of "
                      "bin/chosen.ini)", r.stdout)
        # Nothing behind the links went.
        with open(os.path.join(self.outside, "7", "status")) as f:
            self.assertEqual(f.read(), "not the installation's\n")
        self.assertTrue(os.path.isdir(os.path.join(roots["FOREIGN"], "1")))

    def test_purge_removes_the_locks_of_the_installations_managers_alone(self):
        root, _ = self.tree()
        home = root + PREFIX
        locks = os.path.join(root, "run/jx7/svcmgr")
        os.makedirs(locks, mode=0o700)
        named = {"ours": os.path.join(home, "bin", "jxsvcmgr.ini"),
                 "other": "/opt/other/bin/jxsvcmgr.ini"}
        for name, ini in named.items():
            with open(os.path.join(locks, name + ".lock"), "w") as f:
                f.write("4711\n%s\n" % ini)
            # The records of the agents a killed manager ran, beside its lock.
            with open(os.path.join(locks, name + ".agents"), "w") as f:
                f.write("jx7svcmgr agents 1\n%s\n4712 133 41\n" % ini)
        # A link to a lock file of ours is no lock of root's.
        os.symlink(os.path.join(locks, "ours.lock"), os.path.join(locks, "linked.lock"))
        r = uninstall_staged(self, root)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(sorted(os.listdir(locks)), ["linked.lock", "other.agents", "other.lock",
                                                     "ours.agents", "ours.lock"])
        r = uninstall_staged(self, root, "--purge")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(sorted(os.listdir(locks)), ["linked.lock", "other.agents", "other.lock"],
                         r.stdout)
        self.assertIn("uninstall: removed the lock %s\n" % os.path.join(locks, "ours.lock"),
                      r.stdout)
        self.assertIn("uninstall: removed the records of the agents %s\n" %
                      os.path.join(locks, "ours.agents"), r.stdout)
        # The last lock gone, the directories go too.
        for name in ("linked.lock", "other.lock", "other.agents"):
            os.unlink(os.path.join(locks, name))
        os.makedirs(os.path.join(home, "share/jx7"), exist_ok=True)
        with open(os.path.join(home, "share/jx7/installed"), "w") as f:
            f.write("d .\nd share\nd share/jx7\n")
        with open(os.path.join(locks, "ours.lock"), "w") as f:
            f.write("4711\n%s\n" % named["ours"])
        r = uninstall_staged(self, root, "--purge")
        self.assertFalse(os.path.lexists(locks), r.stdout + r.stderr)

    def test_purge_removes_the_installations_state_directories_alone(self):
        # Root's place of the agents' state: <ini name>.<FNV-1a of the ini
        # file's path, 64 bits, 16 hex digits>, the ini file at the prefix.
        root, _ = self.tree()
        base = os.path.join(root, "var/lib/jx7/state")
        os.makedirs(base, mode=0o700)
        places = {ini: os.path.join(base, "%s.%s" % (ini[:-4], fnv(PREFIX + "/bin/" + ini)))
                  for ini in ("jxagent.ini", "linked.ini", "foreign.ini", "hosted.ini")}
        places["other"] = os.path.join(base, "jxagent." + fnv("/opt/other/bin/jxagent.ini"))
        for ini, path in places.items():
            if ini == "linked.ini":
                os.symlink(self.outside, path)
                continue
            os.makedirs(os.path.join(path, "jxagent_made"))
            with open(os.path.join(path, "jxagent_made", "1"), "w") as f:
                f.write("a record\n")
        os.chown(places["foreign.ini"], 65534, 65534)
        r = uninstall_staged(self, root)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(all(os.path.lexists(p) for p in places.values()), r.stdout)
        r = uninstall_staged(self, root, "--purge")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        gone = sorted(n for n, p in places.items() if not os.path.lexists(p))
        self.assertEqual(gone, ["hosted.ini", "jxagent.ini"], r.stdout)
        for ini in gone:
            self.assertIn("uninstall: removed the agent's state directory %s\n" % places[ini],
                          r.stdout)
        for ini in ("linked.ini", "foreign.ini"):
            self.assertIn("uninstall: left alone: %s (no directory of root's)\n" % places[ini],
                          r.stdout)
        with open(os.path.join(self.outside, "7", "status")) as f:
            self.assertEqual(f.read(), "not the installation's\n")
        # Once the last one goes, so do the directories.
        for ini in ("linked.ini", "foreign.ini", "other"):
            if os.path.islink(places[ini]):
                os.unlink(places[ini])
            else:
                shutil.rmtree(places[ini])
        os.makedirs(os.path.join(places["jxagent.ini"], "jxagent_made"))
        home = root + PREFIX
        os.makedirs(os.path.join(home, "bin"), exist_ok=True)
        os.makedirs(os.path.join(home, "share/jx7"), exist_ok=True)
        with open(os.path.join(home, "bin", "jxagent.ini"), "w") as f:
            f.write("[GLOBAL]\nname=main\n")
        with open(os.path.join(home, "share/jx7/installed"), "w") as f:
            f.write("d .\nd bin\nd share\nd share/jx7\nc bin/jxagent.ini\n")
        r = uninstall_staged(self, root, "--purge")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertFalse(os.path.lexists(os.path.join(root, "var/lib/jx7")), r.stdout)

    def state_place(self, root, ini):
        """Root's state directory of the agent of bin/`ini`, made with a
        record in it; its path."""
        path = os.path.join(root, "var/lib/jx7/state",
                            "%s.%s" % (ini.rsplit(".", 1)[0], fnv(PREFIX + "/bin/" + ini)))
        os.makedirs(os.path.join(path, "jxagent_made"), exist_ok=True)
        os.chmod(os.path.join(root, "var/lib/jx7/state"), 0o700)
        with open(os.path.join(path, "jxagent_made", "1"), "w") as f:
            f.write("a record\n")
        return path

    def test_a_bin_others_may_change_stops_the_purge_while_job_roots_are_there(self):
        """bin/ that others may change: its ini files are not read, so the
        agents' job roots cannot be named; while /run/jx7/jobs holds any the
        purge removes nothing and says why. Beside it, the same bin/ made
        root's alone: all goes; and without any job root there the purge
        goes on and finds the agent's state by its path alone."""
        for case in ("group may write bin", "root's alone", "no job roots"):
            with self.subTest(case):
                root, roots = self.tree()
                home = root + PREFIX
                bin_dir = os.path.join(home, "bin")
                place = self.state_place(root, "jxagent.ini")
                if case != "root's alone":
                    os.chown(bin_dir, 0, 65534)
                    os.chmod(bin_dir, 0o775)
                if case == "no job roots":
                    shutil.rmtree(os.path.join(root, "run/jx7/jobs"))
                r = uninstall_staged(self, root, "--purge")
                if case == "group may write bin":
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    self.assertIn("uninstall: --purge removed nothing: the names of the "
                                  "installation's agents are not read", r.stderr)
                    self.assertIn("\n  others may write %s (mode 775, group 65534)\n" % bin_dir,
                                  r.stderr)
                    self.assertNotIn("removed", r.stdout)
                    self.assertTrue(os.path.isdir(place))
                    self.assertTrue(all(os.path.lexists(p) for p in roots.values()))
                    self.assertEqual(len(os.listdir(bin_dir)), len(self.AGENTS) + 2)
                    continue
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn("uninstall: removed the agent's state directory %s\n" % place,
                              r.stdout)
                self.assertFalse(os.path.lexists(os.path.join(root, "var/lib/jx7")))
                if case == "root's alone":
                    self.assertIn("uninstall: %s removed\n" % home, r.stdout)
                    self.assertFalse(os.path.lexists(roots["MAIN"]), r.stdout)
                else:
                    # The agents' ini files that the definition file names
                    # are not known: kept, named.
                    self.assertIn("uninstall: %s removed but for files the installation does "
                                  "not know:\n" % home, r.stdout)
                    self.assertIn("\n  %s/hosted.ini (neither made" % bin_dir, r.stdout)

    def test_a_second_purge_finishes_what_a_failed_one_left(self):
        """An immutable file in a job root and in a state directory: the
        first purge removes all else (the ini files that named them among
        it) and fails naming both; once the files may go, the second run
        finds both again and finishes."""
        root, roots = self.tree()
        home = root + PREFIX
        place = self.state_place(root, "hosted.ini")
        held = [os.path.join(roots["MAIN"], "1", "status"),
                os.path.join(place, "jxagent_made", "1")]

        def mutable():
            subprocess.run(["chattr", "-i"] + [p for p in held if os.path.exists(p)],
                           capture_output=True)
        for path in held:
            done = subprocess.run(["chattr", "+i", path], capture_output=True)
            if done.returncode != 0:
                mutable()
                self.skipTest("no immutable files here: %s" % done.stderr.decode().strip())
            self.addCleanup(mutable)
        r = uninstall_staged(self, root, "--purge")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("uninstall: could not remove (the lines of rm above say why):\n", r.stderr)
        for path in (roots["MAIN"], place):
            self.assertIn("\n  %s/ (in part)\n" % path, r.stderr)
        self.assertNotIn("uninstall: %s removed" % home, r.stdout)
        self.assertFalse(os.path.lexists(os.path.join(home, "bin", "jxagent.ini")))
        self.assertFalse(os.path.lexists(os.path.join(home, "bin", "hosted.ini")))
        mutable()
        r = uninstall_staged(self, root, "--purge")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("uninstall: removed the job root %s\n" % roots["MAIN"], r.stdout)
        self.assertIn("uninstall: removed the agent's state directory %s\n" % place, r.stdout)
        self.assertIn("uninstall: %s removed\n" % home, r.stdout)
        for name in ("MAIN", self.host, "A%20B"):
            self.assertFalse(os.path.lexists(roots[name]), r.stdout)
        self.assertFalse(os.path.lexists(os.path.join(root, "var/lib/jx7")))

    def test_the_purge_never_crosses_a_mount_point(self):
        """A bind mount (one file system on both sides) in a state directory
        and a tmpfs in a job root: what is mounted stays untouched and is
        named, all else goes; once unmounted, the next run finishes."""
        root, roots = self.tree()
        home = root + PREFIX
        place = self.state_place(root, "jxagent.ini")
        precious = os.path.join(self.outside, "precious")
        os.makedirs(precious)
        with open(os.path.join(precious, "file"), "w") as f:
            f.write("not the installation's\n")
        bound = os.path.join(place, "deep", "bound")
        os.makedirs(bound)
        bind = bind_mount.KernelBind(precious, bound)
        self.addCleanup(bind.close)
        tmp = os.path.join(roots["MAIN"], "1", "tmp")
        os.makedirs(tmp)
        tmpfs = bind_mount.Tmpfs(None, tmp, size="1m")
        self.addCleanup(tmpfs.close)
        with open(os.path.join(tmp, "file"), "w") as f:
            f.write("on the tmpfs\n")
        r = uninstall_staged(self, root, "--purge")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        for point, path in ((bound, place), (tmp, roots["MAIN"])):
            self.assertIn("uninstall: left alone: %s (mounted within %s; unmount it, then run "
                          "this again)\n" % (point, path), r.stderr)
            self.assertIn("\n  %s/ (in part)\n" % path, r.stderr)
        with open(os.path.join(precious, "file")) as f:
            self.assertEqual(f.read(), "not the installation's\n")
        with open(os.path.join(tmp, "file")) as f:
            self.assertEqual(f.read(), "on the tmpfs\n")
        # All but the mount points and the directories that lead to them.
        self.assertEqual(sorted(os.listdir(place)), ["deep"])
        self.assertEqual(sorted(os.listdir(roots["MAIN"])), ["1"])
        self.assertEqual(sorted(os.listdir(os.path.join(roots["MAIN"], "1"))), ["tmp"])
        bind.close()
        tmpfs.close()
        r = uninstall_staged(self, root, "--purge")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertFalse(os.path.lexists(place))
        self.assertFalse(os.path.lexists(roots["MAIN"]))
        self.assertTrue(os.path.isfile(os.path.join(precious, "file")))

    def test_the_state_directories_the_records_name_and_setups_lock(self):
        """A record in bin/ naming the agent's own state directory beside
        its ini file: it goes; one naming a directory in a temporary
        directory others may write: named, left. The lock of the PKI set's
        setup in /var/lib/jx7 goes when nothing else is there, else is
        named. The default ini file named by a definition too is read
        once."""
        for registry in (False, True):
            with self.subTest(registry=registry):
                root, roots = self.tree()
                home = root + PREFIX
                bin_dir = os.path.join(home, "bin")
                with open(os.path.join(bin_dir, "JX7.smd"), "a") as f:
                    f.write("DEFINE MAIN;*OWN/jxagent -I *OWN/jxagent.ini;*OWN\n")
                with open(os.path.join(bin_dir, "jxagent.ini"), "w") as f:
                    f.write("[GLOBAL]\nname=main\njob_root=/srv/main\n")
                beside = "jxagent_state.0123456789abcdef"
                os.makedirs(os.path.join(bin_dir, beside, "jxagent_made"))
                shared = "/tmp/hosted_state.fedcba9876543210"
                os.makedirs(root + shared)
                for record, path in (("jxagent.state", PREFIX + "/bin/" + beside),
                                     ("hosted.state", shared)):
                    with open(os.path.join(bin_dir, record), "w") as f:
                        f.write("jx7-state 1\n%s\n2049 4711\n" % path)
                    os.chmod(os.path.join(bin_dir, record), 0o600)
                lib = os.path.join(root, "var/lib/jx7")
                os.makedirs(lib)
                with open(os.path.join(lib, "MV_MVPKI_Installer"), "w"):
                    pass
                if registry:
                    os.makedirs(os.path.join(lib, "registry/HKLM"))
                r = uninstall_staged(self, root, "--purge")
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn("uninstall: removed the agent's state directory %s\n"
                              % os.path.join(bin_dir, beside), r.stdout)
                self.assertIn("uninstall: left alone: the state directory %s (bin/hosted.state "
                              "names it, in a temporary directory others may write); remove it "
                              "by hand\n" % (root + shared), r.stdout)
                self.assertTrue(os.path.isdir(root + shared))
                self.assertEqual(r.stdout.count("left alone: the job root /srv/main"), 1,
                                 r.stdout)
                self.assertIn("uninstall: %s removed\n" % home, r.stdout)
                if registry:
                    self.assertIn("uninstall: left alone: %s/MV_MVPKI_Installer (the lock of "
                                  "the PKI set's setup, shared by the installations of the "
                                  "host, kept while %s/ holds more: registry)\n" % (lib, lib),
                                  r.stdout)
                    self.assertEqual(sorted(os.listdir(lib)), ["MV_MVPKI_Installer", "registry"])
                else:
                    self.assertIn("uninstall: removed the lock of the PKI set's setup "
                                  "%s/MV_MVPKI_Installer\n" % lib, r.stdout)
                    self.assertFalse(os.path.lexists(lib))

    def test_job_roots_below_a_directory_others_may_change_stay(self):
        root, roots = self.tree()
        os.chmod(os.path.join(root, "run/jx7/jobs"), 0o777)
        r = uninstall_staged(self, root, "--purge")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(all(os.path.lexists(p) for p in roots.values()), r.stdout)
        self.assertNotIn("removed the job root", r.stdout)


def staged_installation(test, prefix, installed):
    """An installation's bare tree at PREFIX below a new staging root (the
    temporary directory's name starts with `prefix`): its bin/ and its
    record of the names `installed`; the root and the tree."""
    tmp = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, tmp, True)
    root = os.path.join(tmp, "root")
    home = root + PREFIX
    os.makedirs(os.path.join(home, "share/jx7"))
    os.makedirs(os.path.join(home, "bin"))
    with open(os.path.join(home, "share/jx7/installed"), "w") as f:
        f.write("d bin\n" + "".join("f bin/%s\n" % name for name in installed))
    return root, home


class RunningPrograms(unittest.TestCase):
    """A program of the installation that runs, however it was started (here
    by hand, as no unit knows it), stops the uninstall before it removes
    anything; it is found by its program, also once that file was replaced,
    in a tree whose path holds a pattern's characters."""

    def test_a_running_program_of_the_installation_stops_the_uninstall(self):
        root, home = staged_installation(self, "jx-uninstall[*?].", ["jxagent"])
        program = os.path.join(home, "bin", "jxagent")
        shutil.copy(shutil.which("sleep"), program)
        started = subprocess.Popen([program, "600"])

        def end():
            started.kill()
            started.wait()
        self.addCleanup(end)
        for replaced in (False, True):
            if replaced:
                # A reinstall replaced the file: the process runs the old one.
                os.unlink(program)
                shutil.copy(shutil.which("true"), program)
            r = uninstall_staged(self, root)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn("uninstall: programs of %s still run (process %d: %s%s); stop them "
                          "first\n" % (home, started.pid, program,
                                        " (deleted)" if replaced else ""), r.stderr)
            self.assertTrue(os.path.exists(program))
        end()
        r = uninstall_staged(self, root)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertFalse(os.path.exists(program))

    def test_a_running_program_is_found_before_the_units_go(self):
        """A unit of the installation's manager and a job's keeper that runs
        on: the uninstall refuses before it removes the unit, naming the
        keeper's program. The programs the unit's manager started (its
        children: its stop ends them) are passed over then; the control,
        without the keeper, removes the unit."""
        root, home = staged_installation(self, "jx-uninstall.", ["jxagent", "jxkeeper"])
        tmp = os.path.dirname(root)
        for name in ("jxagent", "jxkeeper"):
            shutil.copy(shutil.which("sleep"), os.path.join(home, "bin", name))
        units = os.path.join(tmp, "units")
        os.mkdir(units)
        unit = os.path.join(units, "JX7.ServiceManager.service")
        with open(unit, "w") as f:
            f.write("[Service]\nExecStart=%s/bin/jxsvcmgr -i%s/bin/jxsvcmgr.ini\n" % (home, home))
        # The unit's manager: a process that started the agent as its child.
        manager = subprocess.Popen(["/bin/sh", "-c", '"$0" 600 & wait', os.path.join(
            home, "bin", "jxagent")])
        keeper = subprocess.Popen([os.path.join(home, "bin", "jxkeeper"), "600"])
        for p in (manager, keeper):
            self.addCleanup(p.wait)
            self.addCleanup(p.kill)
        systemctl = os.path.join(tmp, "systemctl")
        with open(systemctl, "w") as f:
            f.write('#!/bin/sh\n[ "$1 $2 $3 $4 $5" = "show -p MainPID --value '
                    'JX7.ServiceManager.service" ] && echo %d\nexit 0\n' % manager.pid)
        os.chmod(systemctl, 0o755)
        def children():
            with open("/proc/%d/task/%d/children" % (manager.pid, manager.pid)) as f:
                return [int(c) for c in f.read().split()]
        agent = wait_for("the manager's agent", children)[0]
        self.addCleanup(lambda: subprocess.run(["kill", "-9", str(agent)], check=False))
        r = uninstall_staged(self, root, units=units, systemctl=systemctl)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertEqual(r.stderr, "uninstall: programs of %s still run (process %d: %s/bin/"
                         "jxkeeper); stop them first\n" % (home, keeper.pid, home))
        self.assertTrue(os.path.exists(unit))
        # The control: the keeper gone, the unit goes (the stand-in's manager
        # leaves its agent running, which the check after the removal finds).
        keeper.kill()
        keeper.wait()
        r = uninstall_staged(self, root, units=units, systemctl=systemctl)
        self.assertFalse(os.path.exists(unit))
        self.assertEqual(r.stderr, "uninstall: programs of %s still run (process %d: %s/bin/"
                         "jxagent); stop them first\n" % (home, agent, home))


if __name__ == "__main__":
    unittest.main()
