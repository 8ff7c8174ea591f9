#!/usr/bin/python3
"""The self-update and the resource cache end to end: jxagent_busy (jxagent
built by agent/core/testdata/busy_agent.cpp with a stand-in job module that is busy with task 4711 and lists EXAKTJ
until a message it handles reaches it) logged on to the simulated server
(tests/peers/sim_server.py), which sends EX_UPGRD, answers the BIN_GETs
with BIN_DATA, and sends EX_UPCAN and EX_CLEAN. Every wait is for an event:
a log line, a frame or the end of the program; its limit counts from the
agent's last sign of progress (a log line, a message), so that a loaded
machine that slows the agent down fails no wait."""
import hashlib
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import sim_server  # noqa: E402
from agent_harness import binary_dir  # noqa: E402
from kernel_test import KernelCase  # noqa: E402

UPDATE_MODULE = b"UPGRD"
JOB_MODULE = b"JPAKTJ_R"
REQUESTER = b"JXUPDSRV"
NOBODY = 65534


def bintab(object_name, resource_name, file_name):
    """One BINTAB record (936 bytes) at its declared layout."""
    return (object_name.ljust(200) + resource_name.ljust(200) + file_name.ljust(512) +
            sim_server.timestamp(1700000000) + b"C" + bytes(7))


class Update(KernelCase):
    def start_agent(self, server, settings=None, tcp=None, env=None, cwd=None):
        self.sim = server
        agent = self.make_agent([server], tcp=tcp, settings=settings)
        agent.program = os.path.join(binary_dir(), "agent", "core", "jxagent_busy")
        self.bin = os.path.join(agent.dir, "bin")
        os.mkdir(self.bin)
        agent.settings["VARIABLES"]["JX_EX_PATH_BIN"] = self.bin + "/"
        agent.write_ini()
        agent.progress_waits = True
        agent.start(env=env, cwd=cwd)
        return agent

    def greet(self, agent, server):
        # Ready to connect (its listen sockets made) before the server's wait.
        agent.wait_log("U02000072 ")
        return super().greet(agent, server)

    def put(self, name, content, mode=0o644):
        path = os.path.join(self.bin, name)
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, mode)
        return path

    def upgrade(self, cp, update_id, files, report=b"update.txt"):
        """EX_UPGRD for `files` [(object, resource, file name)]."""
        fixed = sim_server.TABLE.message_size("EX_UPGRD")
        table = b"".join(bintab(*f) for f in files)
        cp.send_request("EX_UPGRD", {"ah_idnr": update_id, "cau_report": report,
                                     "bintab_dist": fixed, "bintab_entries": len(files)},
                        tail=table, module=UPDATE_MODULE, sender=REQUESTER, number=update_id)

    def bin_gets(self, cp, count):
        """The next `count` BIN_GETs: {resource name: conversation id}."""
        got = {}

        def done(message):
            # (BIN_GET's element "name" hides the message name in the reader's dict.)
            if message is not None and message["raw"][:8] == b"BIN_GET ":
                callback = dict(sim_server.records(next(
                    v for k, v in message["records"] if k == sim_server.CALL_BACK_INFO)))
                self.assertEqual(callback[sim_server.ROUTINE_NAME], b"JXEXVAR ")
                self.assertEqual(message["module"], b"JXVAREXR")
                got[message["subname"]] = int.from_bytes(
                    callback[sim_server.CONVERSATIONS_ADDR], "little")
            return len(got) == count
        cp.serve(done, what="%d BIN_GET" % count)
        return got

    def bin_data(self, cp, conversation, content):
        fixed = sim_server.TABLE.message_size("BIN_DATA")
        message = sim_server.TABLE.build("BIN_DATA", {
            "timestamp": sim_server.timestamp(1700000000), "content_dist": fixed,
            "content_len": len(content), "ah_idnr": 1, "file_type": b"B"}) + content
        cp.send_sealed(sim_server.user_data(message, b"JXEXVAR", conversation))

    def quitt(self, cp):
        return cp.serve(lambda m: m is not None and m["name"] == "QUITT" and
                        m["module"] == REQUESTER, what="a QUITT to the requester")

    def round_trip(self, cp):
        """EXQUERY and its EXINFO: everything sent before has been handled."""
        cp.send_request("EXQUERY", {"srvtime": sim_server.timestamp()}, number=9)
        cp.expect("EXINFO")

    def test_update_waits_for_idle_modules_then_deploys_and_restarts(self):
        agent, cp = self.logged_on()
        old = self.put("prog.bin", b"old program", 0o750)
        os.chown(old, NOBODY, NOBODY)
        self.upgrade(cp, 77, [(b"AGENT", b"PROG", b"prog.bin"), (b"AGENT", b"ADDED", b"added.bin")])
        ids = self.bin_gets(cp, 2)
        new_program = os.urandom(200000)
        self.bin_data(cp, ids[b"PROG"], new_program)
        self.bin_data(cp, ids[b"ADDED"], b"added file")
        agent.wait_log("U02000279 77|")
        agent.wait_log("U02000286 77|")
        agent.wait_log("U02000287 4711|")

        # While the update waits, the job module's listed request is refused.
        cp.send_request("EXAKTJ", {}, module=JOB_MODULE, sender=b"JPEXEC", number=3)
        refusal = cp.expect("QUITT")
        self.assertEqual((refusal["quitt"], refusal["msgnr"], refusal["msg"]), (b"NK", 65, b"EXAKTJ"))
        self.assertTrue(os.path.exists(os.path.join(self.bin, "upgrdcache", "77", "prog.bin")))
        # The module's own work ends; the update goes on at its next timer pass.
        cp.send_request("JOB_CAN", {}, module=JOB_MODULE, sender=b"")
        self.assertEqual(agent.wait_exit(), 248)

        with open(old, "rb") as f:
            self.assertEqual(f.read(), new_program)
        st = os.stat(old)
        self.assertEqual((st.st_mode & 0o7777, st.st_uid, st.st_gid), (0o750, NOBODY, NOBODY))
        with open(old + ".old.77", "rb") as f:
            self.assertEqual(f.read(), b"old program")
        with open(os.path.join(self.bin, "added.bin"), "rb") as f:
            self.assertEqual(f.read(), b"added file")
        self.assertFalse(os.path.exists(os.path.join(self.bin, "upgrdcache", "77")))
        agent.wait_log("File '%s' deployed, SHA-256 %s." % (old, hashlib.sha256(new_program).hexdigest()))
        agent.wait_log("U02000274 %s|" % old)
        with open(os.path.join(agent.dir, "update.txt"), "rb") as f:
            report = f.read().decode()
        numbers = [line[22:31] for line in report.splitlines()]
        self.assertEqual(numbers[0], "U02000268")
        self.assertEqual(numbers[-1], "U02000270")
        self.assertRegex(report.splitlines()[0], r"^\d{8}/\d{6}\.\d{3} - U02000268 77\|$")
        self.assertIn("U02000287", numbers)

    def test_failed_rename_rolls_back(self):
        agent, cp = self.logged_on()
        # The job module becomes idle at once: the update deploys when its files are in.
        cp.send_request("JOB_CAN", {}, module=JOB_MODULE, sender=b"")
        first = self.put("prog.bin", b"old program")
        second = self.put("prog2.bin", b"second program")
        # What stands at the second file's backup name makes its rename fail.
        os.makedirs(os.path.join(self.bin, "prog2.bin.old.78", "in-the-way"))
        self.upgrade(cp, 78, [(b"A", b"P1", b"prog.bin"), (b"A", b"P2", b"added.bin"),
                              (b"A", b"P3", b"prog2.bin")])
        ids = self.bin_gets(cp, 3)
        for resource, conversation in ids.items():
            self.bin_data(cp, conversation, b"new " + resource)
        failure = self.quitt(cp)
        self.assertEqual((failure["quitt"], failure["msgnr"], failure["msg"]),
                         (b"NK", 2000273, b"EX_UPGRD"))
        agent.wait_log("U02000276 %s|" % first)
        agent.wait_log("U02000276 %s|" % os.path.join(self.bin, "added.bin"))
        agent.wait_log("U02000269 78|")
        self.assertFalse(agent.logged("U02000270 78|"))
        self.round_trip(cp)
        with open(first, "rb") as f:
            self.assertEqual(f.read(), b"old program")
        with open(second, "rb") as f:
            self.assertEqual(f.read(), b"second program")
        self.assertFalse(os.path.exists(os.path.join(self.bin, "added.bin")))
        self.assertFalse(os.path.exists(first + ".old.78"))
        self.assertEqual(agent.stop(), 0)

    def test_cancel_clean_and_refusals(self):
        agent, cp = self.logged_on()
        # EX_UPCAN ends a pending update; a late BIN_DATA finds no download.
        self.upgrade(cp, 79, [(b"A", b"P", b"p.bin")])
        conversation = self.bin_gets(cp, 1)[b"P"]
        cp.send_request("EX_UPCAN", {"ah_idnr": 79}, module=UPDATE_MODULE, sender=REQUESTER,
                        number=79)
        answer = self.quitt(cp)
        self.assertEqual((answer["quitt"], answer["msgnr"], answer["msg"]), (b"OK", 0, b"EX_UPCAN"))
        self.assertEqual(answer["raw"][304:], b"79;E2EAGENT")
        agent.wait_log("U02000346 79|")
        self.bin_data(cp, conversation, b"late")
        agent.wait_log("U02000245 %d|" % conversation)
        # An unknown update id: no answer.
        cp.send_request("EX_UPCAN", {"ah_idnr": 999}, module=UPDATE_MODULE, sender=REQUESTER)
        self.round_trip(cp)
        self.assertEqual(len([m for m in cp.received if m["name"] == "QUITT"]), 1)

        # EX_CLEAN deletes the backups of that update only, by exact name.
        for name in ("x.exe.old.17", "x.exe.old.171", "x.exe.OLD.17", "y.old.17x"):
            self.put(name, b"backup")
        cp.send_request("EX_CLEAN", {"ah_idnr": 17}, module=UPDATE_MODULE, sender=b"")
        self.round_trip(cp)
        agent.wait_log("U02000280 %s|17|" % os.path.join(self.bin, "x.exe.old.17"))
        self.assertEqual(sorted(os.listdir(self.bin)),
                         ["upgrdcache", "x.exe.OLD.17", "x.exe.old.171", "y.old.17x"])

    def test_a_newer_update_replaces_a_waiting_one(self):
        agent, cp = self.logged_on()
        self.upgrade(cp, 81, [(b"A", b"P", b"p.bin")])
        self.bin_data(cp, self.bin_gets(cp, 1)[b"P"], b"first")
        agent.wait_log("U02000286 81|")
        self.upgrade(cp, 82, [(b"A", b"P", b"p.bin")], report=b"update82.txt")
        agent.wait_log("U02000282 81|82|")
        agent.wait_log("U02000270 81|")
        self.assertFalse(os.path.exists(os.path.join(self.bin, "upgrdcache", "81")))
        self.bin_data(cp, self.bin_gets(cp, 1)[b"P"], b"second")
        agent.wait_log("U02000279 82|")
        cp.send_request("JOB_CAN", {}, module=JOB_MODULE, sender=b"")
        self.assertEqual(agent.wait_exit(), 248)
        with open(os.path.join(self.bin, "p.bin"), "rb") as f:
            self.assertEqual(f.read(), b"second")

    def test_a_lost_server_link_fails_the_update(self):
        agent, cp = self.logged_on()
        self.upgrade(cp, 90, [(b"A", b"P", b"p.bin")])
        self.bin_gets(cp, 1)
        cp.close()
        agent.wait_log("U02000278 90|")
        agent.wait_log("U02000269 90|")
        with open(os.path.join(agent.dir, "update.txt"), "rb") as f:
            self.assertIn(b" - U02000278 90|\r\n", f.read())

    def test_names_are_confined(self):
        agent, cp = self.logged_on()
        outside = os.path.join(agent.dir, "outside")
        os.mkdir(outside)
        os.symlink(outside, os.path.join(agent.dir, "linked"))
        cases = [
            # (report, file name, refusal)
            (b"/tmp/update-report.txt", b"a.bin", 2000277),
            (b"../update.txt", b"a.bin", 2000277),
            (b"linked/update.txt", b"a.bin", 2000277),
            (b"update.txt", b"../a.bin", 2000253),
            (b"update.txt", b"/etc/a.bin", 2000253),
            (b"update.txt", b"sub\\..\\..\\a.bin", 2000253),
        ]
        for number, (report, name, refusal) in enumerate(cases, 100):
            with self.subTest(report=report, name=name):
                self.upgrade(cp, number, [(b"A", b"P", name)], report=report)
                answer = self.quitt(cp)
                self.assertEqual((answer["quitt"], answer["msgnr"]), (b"NK", refusal))
        self.assertEqual(os.listdir(outside), [])
        self.assertFalse(os.path.exists("/tmp/update-report.txt"))
        # An update without files is refused.
        self.upgrade(cp, 110, [])
        self.assertEqual(self.quitt(cp)["msgnr"], 2000283)
        # A linked directory on the way into the cache: the download fails.
        os.rmdir(os.path.join(self.bin, "upgrdcache"))
        os.symlink(outside, os.path.join(self.bin, "upgrdcache"))
        self.upgrade(cp, 111, [(b"A", b"P", b"sub/a.bin")])
        self.bin_data(cp, self.bin_gets(cp, 1)[b"P"], b"data")
        self.assertEqual(self.quitt(cp)["msgnr"], 2000254)
        self.assertFalse(os.path.exists(os.path.join(outside, "111", "sub", "a.bin")))


if __name__ == "__main__":
    unittest.main()
