#!/usr/bin/python3
"""The event-log watcher end to end: jxagent logged on to the simulated
server (tests/peers/sim_server.py), which opens logs with EV_WOPEN, reads
the EV_WEVNT records (by this file's own reader, at the offsets of the
message's layout written out here), confirms them with EVENTQU and closes
logs with EV_WCLOS. One agent per class: log files in a directory of the
test's own, and journal files written by systemd-journal-remote from
export-format input. Every wait is for an event: a frame or a log line."""
import calendar
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

_ROOT = os.environ.get("JX_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                        "..", "..")
sys.path.insert(0, os.path.join(_ROOT, "tests", "peers"))

import sim_server  # noqa: E402
import test_user  # noqa: E402
from agent_harness import Agent  # noqa: E402
from sim_server import SimServer  # noqa: E402

MODULE = b"EVJXON"
SERVER_MODULE = b"JXSRVEV"
JOURNAL_REMOTE = "/lib/systemd/systemd-journal-remote"


def read_wevnt(raw):
    """EV_WEVNT by its layout: the 188-byte fixed part, then the strings."""
    assert raw[:8] == b"EV_WEVNT" and raw[8:10] == b"01", raw[:16]
    count, eh, styp, recnr = struct.unpack_from("<i2s2si", raw, 16)
    year, month, day, hour, minute, second, ns = struct.unpack_from("<6hi", raw, 28)
    source = raw[44:76]
    eventtyp, eventid, category = struct.unpack_from("<iih", raw, 76)
    categoryx, userid, computer = raw[86:118], raw[118:150], raw[150:182]
    insertcnt, insertoffset = struct.unpack_from("<hh", raw, 182)
    assert raw[186:188] == b"\0\0"
    inserts, at = [], insertoffset
    for _ in range(insertcnt):
        end = raw.index(b"\0", at)
        inserts.append(raw[at:end])
        at = end + 1
    assert at == len(raw), "bytes behind the strings"
    return {
        "count": count, "eh_eventtyp": eh, "styp": styp.decode(), "recnr": recnr,
        "time": calendar.timegm((year, month, day, hour, minute, second)), "ns": ns,
        "source": source.rstrip(b" ").decode(), "eventtyp": eventtyp, "eventid": eventid,
        "category": category, "categoryx": categoryx.rstrip(b" ").decode(),
        "userid": userid.rstrip(b" ").decode(), "computer": computer.rstrip(b" ").decode(),
        "insertoffset": insertoffset, "inserts": inserts, "length": len(raw),
    }


def exstrtq2():
    return sim_server.TABLE.build("EXSTRTQ2", dict(sim_server.EXSTRTQ2_VALUES), version=2)


class EventLogAgent:
    """The class's agent and its CP link, with the requests of the module."""

    def __init__(self, settings, env=None):
        self.server = SimServer()
        self.agent = Agent(settings)
        self.cp = sim_server.start_logged_on(self.agent, self.server, exstrtq2(), env=env)
        self.agent.wait_log("U02001093 ")
        self.confirmed = set()

    def close(self):
        self.agent.close()
        self.server.close()

    def request(self, name, code, number=11):
        self.cp.send_request(name, {"eventtyp": b"CN", "styp": code}, module=MODULE,
                             sender=SERVER_MODULE, number=number)

    def answer(self, name, code):
        """The QUITT that answers a request (the frames meanwhile are kept)."""
        self.request(name, code)
        quitt = self.cp.serve(lambda m: m["name"] == "QUITT" and m["msg"].startswith(name.encode()),
                              what="the QUITT of " + name)
        assert quitt["module"] == SERVER_MODULE, quitt["module"]
        return quitt

    def records(self, n, timeout=60):
        """The next `n` EV_WEVNT, read, with the route they came with."""
        got = []

        def done(message):
            if message["name"] == "EV_WEVNT":
                record = read_wevnt(message["raw"])
                callback = dict(sim_server.records(next(
                    v for k, v in message["records"] if k == sim_server.CALL_BACK_INFO)))
                record["module"] = message["module"]
                record["from"] = (callback[sim_server.SERVER_NAME_VAR].rstrip(),
                                  callback[sim_server.ROUTINE_NAME].rstrip(),
                                  int.from_bytes(callback[sim_server.CONVERSATIONS_ADDR],
                                                 "little"))
                got.append(record)
            return len(got) >= n
        self.cp.serve(done, timeout, "%d EV_WEVNT" % n)
        return got

    def confirm(self, count):
        message = sim_server.TABLE.build("EVENTQU", {"ah_idnr": 1, "count": count}, version=2)
        self.cp.send_sealed(sim_server.user_data(message, MODULE, count,
                                                 callback=(self.cp.cp_name, SERVER_MODULE, 0)))
        self.confirmed.add(count)
        self.agent.wait_log("U02001034 %d|" % count)

    def wait_log(self, text, count=1):
        self.agent.wait_log(text, count=count)

    def wait_after(self, anchor, text):
        """Waits until `text` is logged behind the line `anchor`."""
        self.agent.wait_log(anchor)

        def ready():
            log = self.agent.log.read()
            return True if text in log[log.index(anchor):] else None
        self.agent._wait(ready, 60, "%r after %r" % (text, anchor))


def append(path, data):
    with open(path, "ab") as f:
        f.write(data)


class FileEvents(unittest.TestCase):
    """Log files: three logs, the sixth by an unknown code, a code without a
    source, rotation and truncation, a long line, a backlog of 100 MB."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="jx-evlog-")
        cls.sys_log = os.path.join(cls.dir, "sys.log")
        cls.auth_log = os.path.join(cls.dir, "auth.log")
        cls.frs_log = os.path.join(cls.dir, "frs.log")
        cls.big_log = os.path.join(cls.dir, "big.log")
        append(cls.sys_log, b"old line 1\nold line 2\n")
        for path in (cls.auth_log, cls.frs_log, cls.big_log):
            append(path, b"")
        cls.pending_cap = 8
        cls.ev = EventLogAgent({
            "GLOBAL": {"logon": "0"},
            "EVENTLOG": {"EY": cls.sys_log, "EC": cls.auth_log, "EA": cls.big_log,
                         "EF": cls.frs_log, "ED": "", "MaxPending": str(cls.pending_cap)},
        }, env={"TZ": "UTC"})

    @classmethod
    def tearDownClass(cls):
        cls.ev.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def message(self, record):
        self.assertEqual(len(record["inserts"]), 1)
        return record["inserts"][0]

    def test_1_new_lines_of_a_file(self):
        ev = self.ev
        quitt = ev.answer("EV_WOPEN", "EY")
        self.assertEqual((quitt["quitt"], quitt["msgnr"]), (b"OK", 0))
        ev.wait_log("U02001030 System")
        ev.wait_log("U02001028 ")
        before = time.time()
        append(self.sys_log, b"2024-05-06T07:08:09.5+02:00 hostA sshd[99]: Accepted publickey\n"
                             b"May  6 07:08:09 hostB cron[5]: (root) CMD run\n"
                             b"neither form: just text\n")
        records = ev.records(3)
        after = time.time()
        self.assertEqual([r["count"] for r in records], [1, 2, 3])
        self.assertEqual([r["recnr"] for r in records], [1, 2, 3])
        for r in records:
            self.assertEqual((r["eh_eventtyp"], r["styp"], r["eventtyp"], r["eventid"]),
                             (b"CN", "EY", 4, 0))
            self.assertEqual((r["category"], r["categoryx"], r["userid"]), (0, "None", "N/A"))
            self.assertEqual((r["insertoffset"], r["ns"]), (188, 0))
            self.assertEqual(r["module"], SERVER_MODULE)
            self.assertEqual(r["from"], (b"E2EAGENT", MODULE, r["count"]))
            self.assertEqual(r["length"], 188 + len(self.message(r)) + 1)
        first, second, third = records
        self.assertEqual((first["time"], first["source"], first["computer"], self.message(first)),
                         (calendar.timegm((2024, 5, 6, 5, 8, 9)), "sshd", "hostA",
                          b"Accepted publickey"))
        # No year in the traditional form: the one that puts it least far ahead.
        now = int(after)
        year = max(y for y in (time.gmtime(now).tm_year + d for d in (-1, 0, 1))
                   if calendar.timegm((y, 5, 6, 7, 8, 9)) <= now + 86400)
        self.assertEqual((second["time"], second["source"], second["computer"],
                          self.message(second)),
                         (calendar.timegm((year, 5, 6, 7, 8, 9)), "cron", "hostB",
                          b"(root) CMD run"))
        self.assertEqual(self.message(third), b"neither form: just text")
        self.assertEqual(third["source"], "")
        self.assertEqual(third["computer"], socket.gethostname()[:32])
        self.assertTrue(int(before) - 1 <= third["time"] <= int(after) + 1)
        ev.wait_log("U02001033 3(3)|")
        ev.confirm(2)

    def test_2_two_logs_the_sixth_and_a_code_without_source(self):
        ev = self.ev
        self.assertEqual(ev.answer("EV_WOPEN", "EC")["quitt"], b"OK")
        ev.wait_log("U02001028 ", count=2)
        sent = time.monotonic()
        append(self.auth_log, b"2024-05-06T07:08:09Z hostC su: to root\n")
        [record] = ev.records(1)
        # Each log wakes the watcher: no wait for the 10-second time-out.
        self.assertLess(time.monotonic() - sent, 9)
        self.assertEqual((record["styp"], record["count"], record["recnr"], self.message(record)),
                         ("EC", 4, 1, b"to root"))

        quitt = ev.answer("EV_WOPEN", "XX")
        self.assertEqual(quitt["quitt"], b"OK")
        ev.wait_log("U02001030 File Replication Service")
        ev.wait_log("U02001028 ", count=3)
        append(self.frs_log, b"replicated\n")
        [record] = ev.records(1)
        self.assertEqual((record["styp"], self.message(record)), ("EF", b"replicated"))

        quitt = ev.answer("EV_WOPEN", "ED")
        self.assertEqual((quitt["quitt"], quitt["msgnr"]), (b"NK", 2001035))
        self.assertEqual(quitt["msg_insert"],
                         b"Directory Service|2|ENOENT: No such file or directory|")

    def test_3_truncation_and_rotation(self):
        ev = self.ev
        # Cut: reopened at its end, the old lines are not read again.
        os.truncate(self.sys_log, 0)
        ev.wait_log("U02001031 System")
        ev.wait_log("U02001030 System", count=2)
        append(self.sys_log, b"after the cut\n")
        [record] = ev.records(1)
        self.assertEqual((record["styp"], self.message(record)), ("EY", b"after the cut"))
        # Renamed: what is written to the old file meanwhile still comes; the
        # new file is read from its first line.
        os.rename(self.sys_log, self.sys_log + ".1")
        ev.wait_log("U02001031 System", count=2)
        append(self.sys_log + ".1", b"late line\n")
        [record] = ev.records(1)
        self.assertEqual(self.message(record), b"late line")
        append(self.sys_log, b"first in the new file\n")
        ev.wait_log("U02001030 System", count=3)
        [record] = ev.records(1)
        self.assertEqual(self.message(record), b"first in the new file")

    def test_3a_a_cut_while_the_log_grows_sends_no_piece_of_a_line(self):
        ev = self.ev
        append(self.sys_log, b"line A\n")
        [record] = ev.records(1)
        self.assertEqual(self.message(record), b"line A")
        opened = ev.agent.log.read().count("U02001030 System")
        # Cut and written past the read position at once: the watcher reads
        # a moment after its wake, and finds the log longer than it was.
        with open(self.sys_log, "r+b") as f:
            f.truncate(0)
            f.write(b"after the cut: line A is long enough\n")
        ev.wait_log("U02001030 System", count=opened + 1)
        append(self.sys_log, b"next whole line\n")
        got = []
        while not got or got[-1] != b"next whole line":
            [record] = ev.records(1)
            got.append(self.message(record))
        # Whole lines only (the first, should the watcher have read between
        # the cut and the write); never "ut: line A is long enough".
        self.assertIn(got, [[b"next whole line"],
                            [b"after the cut: line A is long enough", b"next whole line"]])

    def test_4_a_line_longer_than_the_message(self):
        ev = self.ev
        line = bytes(ord("a") + i % 26 for i in range(40000))
        append(self.sys_log, line + b"\n")
        [record] = ev.records(1)
        self.assertLessEqual(record["length"], 32768)
        self.assertGreater(record["length"], 32000)
        self.assertEqual(self.message(record), line[:len(self.message(record))])

    def test_5_exquery_during_a_backlog_of_100_mb(self):
        ev = self.ev
        self.assertEqual(ev.answer("EV_WOPEN", "EA")["quitt"], b"OK")
        ev.wait_log("U02001030 Application")
        ev.wait_log("U02001028 ", count=4)
        lines = 50
        block = b"b" * (2 * 1024 * 1024 - 1) + b"\n"
        with open(self.big_log, "ab") as f:
            for _ in range(lines):
                f.write(block)
        ev.cp.send_request("EXQUERY", {"srvtime": sim_server.timestamp(1234567890)}, number=9)
        got = []

        def done(message):
            if message["name"] == "EV_WEVNT":
                got.append(read_wevnt(message["raw"]))
            return len(got) == lines and ev.cp.names("EXINFO")
        ev.cp.serve(done, what="EXINFO and %d records" % lines)
        self.assertTrue(all(r["styp"] == "EA" and r["length"] <= 32768 for r in got))
        self.assertEqual([r["recnr"] for r in got], list(range(1, lines + 1)))
        os.truncate(self.big_log, 0)
        ev.wait_log("U02001031 Application")

    def test_6_closing(self):
        ev = self.ev
        stopped = ev.agent.log.read().count("U02001029 ")
        started = ev.agent.log.read().count("U02001028 ")
        quitt = ev.answer("EV_WCLOS", "EY")
        self.assertEqual((quitt["quitt"], quitt["msg"].rstrip()), (b"OK", b"EV_WCLOS"))
        ev.wait_log("U02001029 ", count=stopped + 1)
        ev.wait_log("U02001028 ", count=started + 1)
        self.assertEqual(ev.answer("EV_WCLOS", "EY")["quitt"], b"OK")
        append(self.sys_log, b"not watched\n")
        append(self.auth_log, b"still watched\n")
        [record] = ev.records(1)
        self.assertEqual((record["styp"], self.message(record)), ("EC", b"still watched"))

    def test_7_pending_records_at_the_end(self):
        ev = self.ev
        # The pending list held the newest unconfirmed records up to its cap.
        seen = sorted(read_wevnt(m["raw"])["count"] for m in ev.cp.names("EV_WEVNT"))
        self.assertEqual(seen, list(range(1, len(seen) + 1)))
        unconfirmed = [c for c in seen if c not in ev.confirmed]
        dropped = unconfirmed[:-self.pending_cap]
        kept = unconfirmed[-self.pending_cap:]
        for count in dropped:
            ev.wait_log("U02001036 %d|" % count)
        text = ev.agent.log.read()
        self.assertFalse(any("U02001036 %d|" % c in text for c in kept))
        self.assertEqual(ev.agent.stop(), 0)
        text = ev.agent.log.read()
        for count in kept:
            self.assertIn("U02001036 %d|" % count, text)
        for count in ev.confirmed:
            self.assertNotIn("U02001036 %d|" % count, text)
        self.assertIn("U02001031 Security", text)


def proc_kb(pid, key):
    """A value of /proc/<pid>/status in kB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


class UsersDirectory:
    """The test user and a directory of his in a directory of the test's
    (0755), both removed by close()."""

    def __init__(self, prefix):
        self.user = test_user.TestUser()
        self.dir = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.dir, 0o755)
        self.user_dir = os.path.join(self.dir, "userdir")
        os.mkdir(self.user_dir)
        self.user.own(self.user_dir, 0o755)

    @classmethod
    def given_to(cls, test_class, prefix):
        """One for a test class: its place, user, dir and user_dir."""
        place = test_class.place = cls(prefix)
        test_class.user, test_class.dir, test_class.user_dir = place.user, place.dir, place.user_dir

    def empty_file(self, name):
        """An empty file of root's in the user's directory."""
        path = os.path.join(self.user_dir, name)
        append(path, b"")
        return path

    def run(self, command):
        """A shell command as the user, in his directory."""
        subprocess.run(["/bin/sh", "-c", command], cwd=self.user_dir, user=self.user.uid,
                       group=self.user.gid, extra_groups=[], check=True)

    def close(self):
        self.user.remove()
        shutil.rmtree(self.dir, ignore_errors=True)


SECRET = b"root:$6$jxsecret$c2VjcmV0IGhhc2g:19000:0:99999:7:::\n"
PENDING_BUDGET = 16 * 1024 * 1024


@unittest.skipIf(test_user.available(), test_user.available())
class HostileLogs(unittest.TestCase):
    """A log that root writes in a directory that an unprivileged user owns:
    the user replaces it by a link to a root-only file, then by a file of
    its own; neither is read (nothing of them reaches the server) and the
    old file is read on, while root's own rotation is followed. Last, 12,000
    lines of 32 KB while the server link is down: the pending records keep
    to their byte budget and the agent's resident memory to it plus 32 MB."""

    @classmethod
    def setUpClass(cls):
        UsersDirectory.given_to(cls, "jx-evhostile-")
        cls.log = cls.place.empty_file("app.log")
        private = os.path.join(cls.dir, "rootonly")
        os.mkdir(private, 0o700)
        cls.secret = os.path.join(private, "shadow")
        append(cls.secret, SECRET)
        os.chmod(cls.secret, 0o600)
        cls.flood_log = os.path.join(cls.dir, "flood.log")
        append(cls.flood_log, b"")
        # Replaced by the user before the log is opened: a link to the
        # root-only file; and his own log, named through his link to it.
        cls.linked_log = os.path.join(cls.user_dir, "sys.log")
        cls.own_log = os.path.join(cls.user_dir, "own.log")
        cls.own_file = os.path.join(cls.user_dir, "own.real")
        append(cls.own_file, b"")
        cls.user.own(cls.own_file, 0o644)
        for target, link in ((cls.secret, cls.linked_log), (cls.own_file, cls.own_log)):
            cls.user.symlink(target, link)
        # The swap race: his link to his own file, and a root 0600 file in
        # his directory that he exchanges it with.
        cls.race_log = os.path.join(cls.user_dir, "race.log")
        cls.race_his = os.path.join(cls.user_dir, "race.his")
        cls.race_root = os.path.join(cls.user_dir, "race.root")
        append(cls.race_his, b"")
        cls.user.own(cls.race_his, 0o644)
        append(cls.race_root, b"")
        os.chmod(cls.race_root, 0o600)
        cls.user.symlink(cls.race_his, cls.race_log)
        # Without the sanitizer's quarantine of freed blocks, the resident
        # figure is what the agent keeps.
        asan = os.environ.get("ASAN_OPTIONS", "")
        cls.ev = EventLogAgent({
            "GLOBAL": {"logon": "0"},
            "EVENTLOG": {"EE": cls.log, "EA": cls.flood_log, "EY": cls.linked_log,
                         "EF": cls.own_log, "ED": cls.race_log},
        }, env={"ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=0"})

    @classmethod
    def tearDownClass(cls):
        cls.ev.close()
        cls.place.close()

    def as_user(self, command):
        self.place.run(command)

    def message(self, record):
        return record["inserts"][0]

    def assert_nothing_of(self, text):
        for m in self.ev.cp.names("EV_WEVNT"):
            self.assertNotIn(text, m["raw"])

    def test_1_a_link_to_a_root_only_file(self):
        ev = self.ev
        self.assertEqual(ev.answer("EV_WOPEN", "EE")["quitt"], b"OK")
        ev.wait_log("U02001030 DNS Server")
        append(self.log, b"before\n")
        self.assertEqual(self.message(ev.records(1)[0]), b"before")
        # The name stays empty until the agent has seen it so: whatever
        # comes under it next would be read from its first line.
        self.as_user("mv app.log app.log.1")
        ev.wait_log("U02001035 DNS Server|2|")
        self.as_user("ln -s %s app.log" % self.secret)
        ev.wait_log("U02001240 DNS Server|%s|" % self.log)
        append(self.secret, SECRET.replace(b"root", b"toor"))
        append(self.log + ".1", b"the old file goes on\n")
        self.assertEqual(self.message(ev.records(1)[0]), b"the old file goes on")
        self.assert_nothing_of(b"jxsecret")

    def test_2_a_file_of_the_users_own(self):
        ev = self.ev
        self.as_user("printf 'forged 1\\n' > app.new && mv -f app.new app.log")
        ev.wait_log("U02001241 DNS Server|%s|" % self.log)
        self.as_user("printf 'forged 2\\n' >> app.log")
        append(self.log + ".1", b"still the old file\n")
        self.assertEqual(self.message(ev.records(1)[0]), b"still the old file")
        self.assert_nothing_of(b"forged")
        # Each replacement is refused once, not at every wake.
        self.assertEqual(ev.agent.log.read().count("U02001241 "), 1)

    def test_3_roots_rotation_is_followed(self):
        ev = self.ev
        os.unlink(self.log)
        append(self.log, b"root's new file\n")
        self.assertEqual(self.message(ev.records(1)[0]), b"root's new file")
        ev.wait_log("U02001030 DNS Server", count=2)
        os.rename(self.log, self.log + ".2")
        ev.wait_log("U02001035 DNS Server|2|", count=2)
        append(self.log, b"after the rotation\n")
        self.assertEqual(self.message(ev.records(1)[0]), b"after the rotation")
        self.assertNotIn("U02001240 ", ev.agent.log.read().split("U02001241 ")[1])

    def test_3b_logs_that_are_links_when_they_are_opened(self):
        """The log was a link of the user's to the root-only file before it
        was opened: the open is refused with 1921 and the configured path,
        and nothing of the file is read; his link to a log of his own is
        read."""
        ev = self.ev
        refused = ev.answer("EV_WOPEN", "EY")
        self.assertEqual((refused["quitt"], refused["msgnr"]), (b"NK", 2001035))
        self.assertTrue(refused["msg_insert"].startswith(b"System|1921|"), refused)
        self.assertIn(self.linked_log.encode() + b"|", refused["msg_insert"])
        ev.wait_log("U02001035 System|1921|")
        append(self.secret, SECRET.replace(b"root", b"ro0t"))
        self.assertEqual(ev.answer("EV_WOPEN", "EF")["quitt"], b"OK")
        ev.wait_log("U02001030 File Replication Service")
        append(self.own_file, b"the user's own line\n")
        self.assertEqual(self.message(ev.records(1)[0]), b"the user's own line")
        self.assert_nothing_of(b"jxsecret")
        self.assert_nothing_of(b"ro0t")

    def test_3c_a_swap_race_at_the_first_open(self):
        """EV_WOPEN of a log named by the user's link to his own file while
        he exchanges that file, in a tight loop, with a root 0600 file lying
        in his directory: the log opens on his file (or is refused with
        1921), never on root's. After each open the exchanges stop and a
        line goes into each file: the line read is his."""
        ev = self.ev
        # Written through descriptors: each file whatever its name by then.
        his = os.open(self.race_his, os.O_WRONLY | os.O_APPEND)
        roots = os.open(self.race_root, os.O_WRONLY | os.O_APPEND)
        rounds, opened, leaked = 200, 0, 0
        swapper = self.user.swapper(self.race_his, self.race_root)
        try:
            for i in range(rounds):
                quitt = ev.answer("EV_WOPEN", "ED")
                swapper.pause()
                if quitt["quitt"] == b"OK":
                    opened += 1
                    os.write(roots, b"root's line %d\n" % i)
                    os.write(his, b"his line %d\n" % i)
                    record = self.next_of("ED")
                    if self.message(record) != b"his line %d" % i:
                        leaked += 1
                    self.assertEqual(ev.answer("EV_WCLOS", "ED")["quitt"], b"OK")
                else:
                    self.assertEqual(quitt["msgnr"], 2001035, quitt)
                    self.assertTrue(quitt["msg_insert"].startswith(b"Directory Service|1921|"),
                                    quitt)
                swapper.resume()
        finally:
            swapper.stop()
            os.close(his)
            os.close(roots)
        self.assertEqual(leaked, 0, "root's lines were read %d of %d times" % (leaked, rounds))
        self.assertGreater(opened, 0)

    def next_of(self, code):
        """The next EV_WEVNT of the log `code`."""
        got = []

        def done(message):
            if message is not None and message["name"] == "EV_WEVNT":
                record = read_wevnt(message["raw"])
                if record["styp"] == code:
                    got.append(record)
            return bool(got)
        self.ev.cp.serve(done, 60, "an EV_WEVNT of " + code)
        return got[0]

    def test_4_a_flood_while_the_server_link_is_down(self):
        ev = self.ev
        self.assertEqual(ev.answer("EV_WOPEN", "EA")["quitt"], b"OK")
        ev.wait_after("U02001030 Application", "U02001028 ")
        sent = max([read_wevnt(m["raw"])["count"] for m in ev.cp.names("EV_WEVNT")], default=0)
        # The server goes away: the link closes and reconnecting fails.
        ev.cp.close()
        ev.server.listener.close()
        ev.wait_log("U02000010 CP1|")
        ev.wait_log("U02000074 ")
        pid = ev.agent.process.pid
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")  # the peak starts again from what is resident now
        before = proc_kb(pid, "VmRSS")
        lines = 12000
        with open(self.flood_log, "ab") as f:
            for i in range(1, lines + 1):
                f.write(b"%05d " % i + b"f" * (32 * 1024 - 7) + b"\n")
        ev.agent.wait_log("U02001033 %d(%d)|" % (sent + lines, lines), timeout=600)
        grown = proc_kb(pid, "VmHWM") - before
        self.assertLess(grown * 1024, PENDING_BUDGET + 32 * 1024 * 1024,
                        "resident memory grew by %d kB" % grown)
        # The oldest records were dropped, each logged; what is kept fits the budget.
        dropped = sorted(int(n) for n in re.findall(r"U02001036 (\d+)\|", ev.agent.log.read()))
        self.assertEqual(dropped, list(range(1, len(dropped) + 1)))
        kept = sent + lines - len(dropped)
        self.assertLessEqual(kept * 32768, PENDING_BUDGET)
        self.assertGreater(kept * 32768, PENDING_BUDGET - 2 * 32768)


@unittest.skipIf(test_user.available(), test_user.available())
class SparseLogs(unittest.TestCase):
    """The test user's log and root's log, both watched by one agent (as
    root): he grows his log by a hole of 16 GiB, then of 15 TiB, and writes
    a line after each. Root's next line still comes within 2 s, his own
    line comes too (its first 40,000 bytes are zeros, sent as blanks), and
    after the 15 TiB SIGTERM ends the agent within 5 s. The same two logs
    without the attack first."""

    ROOTS_LINE_LIMIT = 2.0
    STOP_LIMIT = 5.0
    # His line behind a hole of any size: its holes are passed over unread
    # (reading 16 GiB of zeros took the checked build some 40 s).
    HIS_LINE_LIMIT = 10.0

    @classmethod
    def setUpClass(cls):
        UsersDirectory.given_to(cls, "jx-evsparse-")
        cls.his_log = cls.place.empty_file("his.log")
        cls.user.own(cls.his_log, 0o644)
        cls.roots_log = os.path.join(cls.dir, "root.log")
        append(cls.roots_log, b"")
        cls.ev = EventLogAgent({
            "GLOBAL": {"logon": "0"},
            "EVENTLOG": {"EE": cls.his_log, "EY": cls.roots_log},
        })
        for code in ("EE", "EY"):
            assert cls.ev.answer("EV_WOPEN", code)["quitt"] == b"OK"
        cls.ev.wait_after("U02001030 System", "U02001028 ")

    @classmethod
    def tearDownClass(cls):
        cls.ev.close()
        cls.place.close()

    def records_of(self, wanted):
        """Waits for an EV_WEVNT of each log code in `wanted`; code: (record,
        seconds from now to its arrival)."""
        start = time.monotonic()
        got = {}

        def done(message):
            if message["name"] == "EV_WEVNT":
                record = read_wevnt(message["raw"])
                if record["styp"] in wanted and record["styp"] not in got:
                    got[record["styp"]] = (record, time.monotonic() - start)
            return len(got) == len(wanted)
        self.ev.cp.serve(done, 120, "EV_WEVNT of " + " and ".join(wanted))
        return got

    def attack(self, hole, name):
        """He grows his log by `hole`, writes a line; root writes one at once."""
        self.place.run("truncate -s +%s his.log && printf '%s\\n' >> his.log" % (hole, name))
        append(self.roots_log, b"root's line after " + name.encode() + b"\n")
        got = self.records_of(("EY", "EE"))
        record, seconds = got["EY"]
        self.assertEqual(record["inserts"], [b"root's line after " + name.encode()])
        self.assertLess(seconds, self.ROOTS_LINE_LIMIT,
                        "root's line came %.1f s after it was written" % seconds)
        # His line: what a record keeps of it are the hole's zeros, as blanks.
        his, seconds = got["EE"][0]["inserts"][0], got["EE"][1]
        self.assertEqual(his, b" " * len(his))
        self.assertLess(seconds, self.HIS_LINE_LIMIT,
                        "his line came %.1f s after root's was written" % seconds)
        self.assertGreater(len(his), 30000)

    def test_1_both_logs_without_an_attack(self):
        self.place.run("printf 'his line\\n' >> his.log")
        append(self.roots_log, b"root's line\n")
        got = self.records_of(("EY", "EE"))
        self.assertEqual(got["EE"][0]["inserts"], [b"his line"])
        self.assertEqual(got["EY"][0]["inserts"], [b"root's line"])

    def test_2_a_hole_of_16_gib(self):
        self.attack("16G", "16 GiB")

    def test_3_a_hole_of_15_tib_and_the_stop(self):
        probe = os.path.join(self.dir, "probe")
        with open(probe, "wb") as f:
            try:
                f.truncate(16 * 2 ** 40 - 2 ** 30)
            except OSError as e:
                self.skipTest("the test directory's file system holds no 15 TiB file: %s" % e)
        os.unlink(probe)
        self.attack("15T", "15 TiB")
        stopping = time.monotonic()
        self.assertEqual(self.ev.agent.stop(timeout=60), 0)
        seconds = time.monotonic() - stopping
        self.assertLess(seconds, self.STOP_LIMIT, "SIGTERM ended the agent after %.1f s" % seconds)



def export_entries(entries, start_usec):
    """Export-format input of journal entries (dicts of fields)."""
    out = b""
    for i, fields in enumerate(entries):
        usec = start_usec + i
        head = {"__REALTIME_TIMESTAMP": str(usec), "__MONOTONIC_TIMESTAMP": str(usec),
                "_BOOT_ID": "00112233445566778899aabbccddeeff"}
        for key, value in dict(head, **fields).items():
            out += key.encode() + b"=" + str(value).encode() + b"\n"
        out += b"\n"
    return out


@unittest.skipUnless(os.access(JOURNAL_REMOTE, os.X_OK), JOURNAL_REMOTE + " is missing")
class JournalEvents(unittest.TestCase):
    """Journal files that systemd-journal-remote writes into the test's
    directory, read as System, Security and Application; the system's
    journal through logger where it runs."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="jx-evjournal-")
        cls.file = os.path.join(cls.dir, "remote.journal")
        cls.clock = int(time.time()) * 1000000
        cls.write([{"MESSAGE": "before the open", "SYSLOG_FACILITY": 4, "PRIORITY": 6}])
        source = "journal:" + cls.dir
        cls.ev = EventLogAgent({
            "GLOBAL": {"logon": "0"},
            "EVENTLOG": {"EY": source, "EC": source, "EA": source, "ED": "journal"},
        })

    @classmethod
    def tearDownClass(cls):
        cls.ev.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def write(cls, entries):
        data = export_entries(entries, cls.clock)
        cls.clock += len(entries) + 1
        subprocess.run([JOURNAL_REMOTE, "-o", cls.file, "-"], input=data, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def test_1_entries_reach_their_logs(self):
        ev = self.ev
        for code in ("EY", "EC", "EA"):
            self.assertEqual(ev.answer("EV_WOPEN", code)["quitt"], b"OK")
        # A watcher that had not begun takes the newer request: how many
        # started depends on the timing, but one watches behind the last open.
        ev.wait_after("U02001030 Application", "U02001028 ")
        stamp = 1700000000000000  # 2023-11-14 22:13:20 UTC
        common = {"_HOSTNAME": "jhost", "SYSLOG_IDENTIFIER": "tool"}
        entries = [
            ("EC", dict(common, MESSAGE="auth", SYSLOG_FACILITY=4, PRIORITY=3, _UID=0,
                        _SOURCE_REALTIME_TIMESTAMP=stamp)),
            ("EC", dict(common, MESSAGE="authpriv", SYSLOG_FACILITY=10, PRIORITY=4, _UID=65534)),
            ("EA", dict(common, MESSAGE="user", SYSLOG_FACILITY=1, PRIORITY=5, _UID=4000000)),
            ("EA", dict(common, MESSAGE="local0", SYSLOG_FACILITY=16, PRIORITY=6)),
            ("EA", dict(common, MESSAGE="local7", SYSLOG_FACILITY=23, PRIORITY=7)),
            ("EY", dict(common, MESSAGE="daemon", SYSLOG_FACILITY=3, PRIORITY=2)),
            ("EY", {"MESSAGE": "no facility", "_COMM": "bash", "_HOSTNAME": "jhost"}),
        ]
        self.write([fields for _, fields in entries])
        got = {r["inserts"][0].decode(): r for r in ev.records(len(entries))}
        self.assertEqual(sorted(got), sorted(f["MESSAGE"] for _, f in entries))
        for code, fields in entries:
            r = got[fields["MESSAGE"]]
            self.assertEqual(r["styp"], code, fields)
            facility = fields.get("SYSLOG_FACILITY")
            self.assertEqual(r["category"], facility or 0)
            self.assertEqual(r["eventtyp"], {None: 4, 2: 1, 3: 1, 4: 2, 5: 4, 6: 4, 7: 4}[
                fields.get("PRIORITY")])
            self.assertEqual(r["computer"], "jhost")
            self.assertEqual(r["source"], fields.get("SYSLOG_IDENTIFIER", fields.get("_COMM")))
        self.assertEqual([got[m]["categoryx"] for m in ("auth", "authpriv", "user", "local0",
                                                        "local7", "daemon", "no facility")],
                         ["auth", "authpriv", "user", "local0", "local7", "daemon", "None"])
        self.assertEqual([got[m]["userid"] for m in ("auth", "authpriv", "user", "local0")],
                         ["root", "nobody", "N/A", "N/A"])
        self.assertEqual(got["auth"]["time"], stamp // 1000000)
        self.assertNotIn("before the open", got)

    def test_2_entries_added_later(self):
        ev = self.ev
        self.write([{"MESSAGE": "later %d" % i, "SYSLOG_FACILITY": 4} for i in range(3)])
        records = ev.records(3)
        self.assertEqual([r["inserts"][0] for r in records], [b"later 0", b"later 1", b"later 2"])
        self.assertEqual({r["styp"] for r in records}, {"EC"})

    def test_3_logger_reaches_the_system_journal(self):
        if not os.path.exists("/run/systemd/journal"):
            self.skipTest("the system's journal does not run here")
        ev = self.ev
        self.assertEqual(ev.answer("EV_WOPEN", "ED")["quitt"], b"OK")
        ev.wait_log("U02001030 Directory Service")
        marker = "jx-e2e %s" % uuid.uuid4()
        subprocess.run(["logger", "-t", "jxe2e", marker], check=True)

        def found(message):
            return message["name"] == "EV_WEVNT" and \
                read_wevnt(message["raw"])["inserts"][:1] == [marker.encode()]
        record = read_wevnt(ev.cp.serve(found, what="the logger line")["raw"])
        self.assertEqual((record["styp"], record["source"]), ("ED", "jxe2e"))


if __name__ == "__main__":
    unittest.main()
