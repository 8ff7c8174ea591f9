#!/usr/bin/python3
"""Agent-to-agent transfers under network and disk faults, end to end: two
jxagent processes, AGENTA (sender) and AGENTB (receiver), each logged on to a
simulated server of its own (tests/peers/sim_server.py); AGENTA reaches
AGENTB through the TCP fault proxy (tests/peers/fault_proxy.py). Each case
lets a transfer confirm a restart point (read from the sender's status store
at the offsets of its layout and checked against `hashlib`), then breaks it:
a stall, a reset, a flipped byte, a full disk. The run must end in error
with nothing under the final name and its status store and temporary file
kept; a later FTXSEND with restart '1' and `ah_idnr2` naming the first run
continues the temporary file (what lay before the point does not cross the
proxy again) and `md5sum` of the result equals the source's. After a lost
connection every FTXSTA the server gets (the statistic goes each second)
says no more than the receiver confirmed, and the same id may be sent again
at once. Every wait is for an event: a message, a log line, a proxy count,
a change in the store."""
import errno
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

_ROOT = os.environ.get("JX_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                        "..", "..")
sys.path.insert(0, os.path.join(_ROOT, "tests", "peers"))

import bind_mount  # noqa: E402
import sim_server  # noqa: E402
from fault_proxy import UP, FaultProxy  # noqa: E402
from transfer_store import (agent_prefix, read_record, read_records, store_name,  # noqa: E402
                            temp_name)

A = b"AGENTA"
B = b"AGENTB"
SYSTEM = "SYS1"
SIZE = 16 << 20
# Slow enough that a restart point (sampled every second) is confirmed long
# before the end of the file; cleared once the fault is set.
RATE = 2 << 20
CON_TIMEOUT = 3


def md5sum(path):
    return subprocess.run(["md5sum", path], check=True, capture_output=True).stdout.split()[0]


_Case = unittest.TestCase


class FaultTestCase(_Case):
    """Two agents started once per class; a fresh proxy per case."""

    SETTINGS = {}
    CON_TIMEOUT = CON_TIMEOUT

    @classmethod
    def setUpClass(cls):
        cls.agents, cls.servers, cls.cps = sim_server.start_transfer_agents(
            (A, B), cls.SETTINGS, system=SYSTEM, ft_con_timeout=cls.CON_TIMEOUT, ft_use_md5=b"Y",
            ft_rst_timer=1, ft_stat_timer=1)
        cls.work = tempfile.mkdtemp(prefix="ftx-faults-")

    @classmethod
    def tearDownClass(cls):
        for agent in cls.agents.values():
            agent.close()
        for server in cls.servers.values():
            server.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.proxy = FaultProxy(self.agents[B].port)
        self.addCleanup(self.proxy.close)

    def token(self):
        return sim_server.delegation(self.cps[A].agent_key, A, B, self.cps[B].agent_key)

    def send(self, number, src, dst, **values):
        message = sim_server.ftxsend(number, B, b"127.0.0.1", self.proxy.port, self.token(),
                                     dst_host=B, src_file=src.encode(), dst_file=dst.encode(),
                                     **values)
        self.cps[A].send_ftxsend(message)

    def source(self, name, text=False):
        src = os.path.join(self.work, name)
        with open(src, "wb") as f:
            for _ in range(SIZE >> 20):
                if text:
                    # Lines of 1998 characters (each a unit of the stream).
                    chunk = bytearray(os.urandom(1 << 20).hex().encode()[:1 << 20])
                    for at in range(0, len(chunk), 1999):
                        chunk[at] = 10
                    chunk[-1] = 10
                    f.write(chunk)
                else:
                    f.write(os.urandom(1 << 20))
        return src

    def store(self, number):
        return os.path.join(self.agents[A].dir, "temp",
                            store_name(number, agent_prefix(self.agents[A])))

    def statistics(self, number, since=0):
        """The FTXSTA messages of the transfer the server got (from the
        `since`th message of the server's transfer messages on)."""
        return [m for m in self.cps[A].transfers[since:]
                if m["name"] == "FTXSTA" and m["ah_idnr"] == number]

    def final_state(self, number, since=0):
        """The status flag of the transfer's final FTXSTA ('F', 'E' or 'C')."""
        cp = self.cps[A]

        def final():
            for m in self.statistics(number, since):
                if m["status_flag"] in (b"F", b"E", b"C"):
                    return m["status_flag"]
            return None
        if final() is None:
            cp.serve(lambda m: final() is not None, what="the final FTXSTA of %d" % number,
                     timeout=120)
        return final()

    def start_with_restart_point(self, number, src, dst, first=None, beyond=0, **values):
        """Starts the transfer at the proxy's capped rate and returns once
        the sender's store (the first run's for a restart) holds a restart
        point beyond `beyond` that the receiver confirmed."""
        self.proxy.set_rate(RATE, UP)
        if first is not None:
            values.update(restart=b"1", ah_idnr2=first)
        self.send(number, src, dst, **values)
        store = self.store(first or number)

        def confirmed():
            record = read_record(store)
            return record is not None and record["destination"] is not None and \
                record["destination"][0] > beyond
        self.proxy.wait(confirmed, timeout=120, what="a confirmed restart point")
        record = read_record(store)
        position, digest = record["destination"]
        self.assertLess(position, SIZE)
        if values.get("type", b"B") == b"B":
            with open(src, "rb") as f:
                self.assertEqual(digest, hashlib.md5(f.read(position)).digest())
        return record

    def ahead(self, count):
        """The offset `count` bytes ahead in the newest link's stream up."""
        return self.proxy.links[-1].count[UP] + count

    def assert_interrupted(self, number, dst, first=None):
        """The run ended in error on both sides; the file waits under its
        temporary name (of the first run), the store (the first run's) is
        kept and knows it incomplete."""
        self.assertEqual(self.final_state(number), b"E")
        self.agents[A].wait_log("U00011409 %d" % number)
        self.agents[B].wait_log("U00011409 %d" % number)
        self.assertFalse(os.path.exists(dst))
        temp = os.path.join(os.path.dirname(dst),
                            temp_name(first or number, 0, agent_prefix(self.agents[B])))
        self.assertTrue(os.path.isfile(temp), os.listdir(os.path.dirname(dst)))
        record = read_record(self.store(first or number))
        self.assertIsNotNone(record)
        self.assertNotEqual(record["status"], "C")
        self.assertIsNotNone(record["destination"])
        self.point = record["destination"][0]
        return temp

    def resume(self, number, first, src, dst, temp, **values):
        """FTXSEND restart '1' naming the first run: the temporary file is
        continued (what lay before the point does not cross again) and the
        result is the source."""
        self.proxy.clear_faults()
        earlier = len(self.proxy.links)
        cp = self.cps[A]
        since = len(cp.transfers)
        self.send(number, src, dst, restart=b"1", ah_idnr2=first, **values)

        def started():
            """Where this run's FTXSENDQ is: what comes before it may be of
            an earlier run of the id."""
            return next((i for i in range(since, len(cp.transfers))
                         if cp.transfers[i]["name"] == "FTXSENDQ" and
                         cp.transfers[i]["ah_idnr"] == number), None)
        if started() is None:
            cp.serve(lambda m: started() is not None, what="the FTXSENDQ of %d" % number)
        self.assertEqual(cp.transfers[started()]["msl_no"], 0)
        self.assertEqual(self.final_state(number, started()), b"F")
        self.agents[A].wait_log("U00011408 %d" % number)
        self.agents[B].wait_log("U00011408 %d" % number)
        self.assertEqual(md5sum(dst), md5sum(src))
        self.assertFalse(os.path.exists(temp))
        # What lay before the point did not go again (sealing adds little).
        self.assertEqual(len(self.proxy.links), earlier + 1)
        self.assertLess(self.proxy.links[-1].count[UP], SIZE - self.point + SIZE // 50)


class NetworkFaults(FaultTestCase):

    def case_dirs(self, name, text=False):
        dst = os.path.join(self.work, name)
        os.makedirs(dst)
        return self.source(name + ".src", text), os.path.join(dst, "file.bin")

    def test_a_stall_times_out_once_and_a_restart_completes(self):
        src, dst = self.case_dirs("stall")
        self.start_with_restart_point(8101, src, dst)
        self.proxy.stall()
        # Nothing passes either way: each side gives its connection up.
        self.agents[A].wait_log("U00063025 8101|AGENTB|")
        self.agents[B].wait_log("U00063025 8101|AGENTA|")
        self.assertEqual(self.final_state(8101), b"E")
        self.proxy.resume()
        temp = self.assert_interrupted(8101, dst)
        self.resume(8102, 8101, src, dst, temp)
        # Each side gave its connection up once, the restart never.
        for name in (A, B):
            log = self.agents[name].log.read()
            self.assertEqual(log.count("U00063025 8101|"), 1)
            self.assertNotIn("U00063025 8102|", log)

    def test_a_reset_leaves_no_final_file_until_a_restart_completes(self):
        src, dst = self.case_dirs("reset")
        self.start_with_restart_point(8201, src, dst)
        rule = self.proxy.reset_after(UP, self.ahead(256 << 10))
        self.proxy.wait_fired(rule)
        temp = self.assert_interrupted(8201, dst)
        # The restart breaks as well, past a point of its own; the third run
        # goes on from there.
        self.start_with_restart_point(8202, src, dst, first=8201, beyond=self.point)
        rule = self.proxy.reset_after(UP, self.ahead(256 << 10))
        self.proxy.wait_fired(rule)
        self.assertEqual(self.assert_interrupted(8202, dst, first=8201), temp)
        self.resume(8203, 8201, src, dst, temp)

    def test_after_a_reset_the_server_hears_what_was_confirmed_and_the_id_may_come_again(self):
        src, dst = self.case_dirs("again")
        self.start_with_restart_point(8601, src, dst)
        rule = self.proxy.reset_after(UP, self.ahead(256 << 10))
        self.proxy.wait_fired(rule)
        temp = self.assert_interrupted(8601, dst)
        # The ended session stays and its statistic goes on: two more.
        ended = len(self.statistics(8601))
        self.cps[A].serve(lambda m: len(self.statistics(8601)) >= ended + 2,
                          what="the statistic of the ended transfer")
        # What the receiver confirmed of the file under way, as the sender's
        # store keeps it: no size yet, the offset of its last restart point.
        record = read_records(self.store(8601))[0]
        self.assertEqual(record["confirmed"], 0)
        for m in self.statistics(8601):
            self.assertLessEqual(m["sent_size"], self.point, m["status_flag"])
        self.assertEqual(self.statistics(8601)[-1]["status_flag"], b"E")
        self.assertEqual(self.statistics(8601)[-1]["sent_size"], self.point)
        # The same id again, at once: taken (no 63048) and continued.
        self.resume(8601, 8601, src, dst, temp)
        self.assertNotIn("U00063048 ", self.agents[A].log.read())

    def test_a_flipped_data_byte_never_reaches_the_file(self):
        src, dst = self.case_dirs("flip")
        self.start_with_restart_point(8301, src, dst)
        rule = self.proxy.flip_at(UP, self.ahead(256 << 10))
        self.proxy.wait_fired(rule)
        # The receiver refuses the frame and drops the link.
        self.agents[B].wait_log("U02000143 ")
        temp = self.assert_interrupted(8301, dst)
        self.resume(8302, 8301, src, dst, temp)

    def test_a_reset_of_a_text_transfer_then_a_restart(self):
        src, dst = self.case_dirs("text", text=True)
        # Lines end in LF on both sides.
        values = dict(type=b"T", rest=b"2='nl=lf'")
        self.start_with_restart_point(8501, src, dst, **values)
        rule = self.proxy.reset_after(UP, self.ahead(64 << 10))
        self.proxy.wait_fired(rule)
        temp = self.assert_interrupted(8501, dst)
        self.resume(8502, 8501, src, dst, temp, **values)


class TextTrees(FaultTestCase):
    """A text tree's transfer held at chosen points of its stream: a
    connection timeout long enough for a link held still."""

    CON_TIMEOUT = 60

    def test_a_text_trees_statistic_stays_within_its_total(self):
        """Six text files of 128 KiB, lines of one character and LF, written
        with CR LF (the text default: each done file half as large again at
        the destination). Every FTXSTA of the running transfer says no more
        sent than the total, also once four files are done and a fifth is
        under way with a restart point the receiver confirmed (the done
        files' destination sizes alone reach the total); the final one
        says what was written, in both figures."""
        src, dst = os.path.join(self.work, "texts"), os.path.join(self.work, "texts.out")
        os.makedirs(src)
        os.makedirs(dst)
        lines = 64 << 10
        for i in range(6):
            with open(os.path.join(src, "t%d.txt" % i), "wb") as f:
                f.write(b"%d\n" % i * lines)
        total = 6 * 2 * lines
        cp = self.cps[A]
        since = len(cp.transfers)
        # Points of the stream up (a line travels as a record of about
        # eight bytes): from the middle of the fourth file on 128 KiB/s, so
        # that the sender, which samples a restart point every second,
        # has points confirmed in the fifth and sixth; the link is held in
        # the middle of the sixth, so that the transfer cannot end before
        # the test has seen that state and its statistic, however loaded
        # the machine.
        per_file = 8 * lines
        self.proxy.rate_after(UP, 3 * per_file + per_file // 2, 128 << 10)
        self.proxy.stall_after(UP, 5 * per_file + per_file // 2)
        self.send(8701, src + "/*", dst + "/*", type=b"T", wildcard=b"Y")
        store = self.store(8701)

        def done(records):
            return sum(r["status"] == "C" for r in records)

        def late():
            records = read_records(store)
            return done(records) >= 4 and any(
                r["status"] != "C" and r["destination"] is not None and
                r["destination"][0] > 0 for r in records)
        self.proxy.wait(late, timeout=120, what="four files done and one under way")

        def late_statistic():
            return [m for m in self.statistics(8701, since)
                    if m["status_flag"] == b"R" and m["files_successful"] >= 4]
        if not late_statistic():
            cp.serve(lambda m: late_statistic(), what="an FTXSTA with four files done")
        self.proxy.clear_faults()
        # Four or five files done (their destination sizes alone are the
        # total) and part of one more: less than the total by the sources.
        held = late_statistic()[0]
        self.assertLess(held["files_successful"], 6)
        self.assertLess(held["sent_size"], total, held["files_successful"])
        self.assertEqual(self.final_state(8701, since), b"F")
        self.agents[A].wait_log("U00011408 8701")
        self.agents[B].wait_log("U00011408 8701")
        statistics = self.statistics(8701, since)
        for m in statistics:
            if m["status_flag"] == b"R":
                self.assertEqual(m["file_size"], total)
                self.assertLessEqual(m["sent_size"], total, m["files_successful"])
        written = 0
        for i in range(6):
            with open(os.path.join(src, "t%d.txt" % i), "rb") as f, \
                    open(os.path.join(dst, "t%d.txt" % i), "rb") as g:
                text = g.read()
                self.assertEqual(text, f.read().replace(b"\n", b"\r\n"))
                written += len(text)
        finals = [m for m in statistics if m["status_flag"] != b"R"]
        for m in finals:
            self.assertEqual((m["status_flag"], m["sent_size"], m["file_size"]),
                             (b"F", written, written))


class WithoutRenameFlags(FaultTestCase):
    """The destinations lie on a bindfs mount, whose renameat2 refuses its
    flags (EINVAL) as NFS, 9p and CIFS do: a new file, a replacement and an
    append end 'F' with the source's MD5, and a transfer reset after a
    confirmed restart point is continued from its temporary file there by
    a restart '1'; nothing but the targets is left."""

    @classmethod
    def setUpClass(cls):
        reason = bind_mount.unavailable()
        if reason:
            raise unittest.SkipTest(reason)
        super().setUpClass()
        try:
            under, cls.mnt = os.path.join(cls.work, "under"), os.path.join(cls.work, "mnt")
            os.makedirs(under)
            os.makedirs(cls.mnt)
            cls.mount = bind_mount.BindMount(under, cls.mnt)
        except BaseException:
            super().tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.mount.close()
        super().tearDownClass()

    def test_new_replaced_appended_and_resumed_files(self):
        data = os.urandom(300000)
        small = os.path.join(self.work, "small.src")
        with open(small, "wb") as f:
            f.write(data)
        files = os.path.join(self.mnt, "files")
        os.makedirs(files)
        expected = {}
        for number, override, before, after in ((8701, b"N", None, data),
                                                 (8702, b"Y", b"old", data),
                                                 (8703, b"A", b"head", b"head" + data)):
            with self.subTest(override=override, before=before):
                dst = os.path.join(files, "f%d" % number)
                if before is not None:
                    with open(dst, "wb") as f:
                        f.write(before)
                self.send(number, small, dst, override=override)
                self.assertEqual(self.final_state(number), b"F")
                self.agents[B].wait_log("U00011408 %d" % number)
                with open(dst, "rb") as f:
                    self.assertEqual(f.read(), after)
                expected[os.path.basename(dst)] = after
        self.assertEqual(sorted(os.listdir(files)), sorted(expected))
        src = self.source("fuse.src")
        os.makedirs(os.path.join(self.mnt, "resumed"))
        dst = os.path.join(self.mnt, "resumed", "file.bin")
        self.start_with_restart_point(8711, src, dst)
        rule = self.proxy.reset_after(UP, self.ahead(256 << 10))
        self.proxy.wait_fired(rule)
        temp = self.assert_interrupted(8711, dst)
        inode = os.stat(temp).st_ino
        self.resume(8712, 8711, src, dst, temp)
        self.assertEqual(os.stat(dst).st_ino, inode)
        self.assertEqual(os.listdir(os.path.dirname(dst)), ["file.bin"])


class DiskFull(FaultTestCase):
    """The destination lies on a small tmpfs (root only) that fills up
    mid-transfer; the receiver's free-space check is off, so the write
    itself fails."""

    SETTINGS = {B: {"GLOBAL": {"ft_check_free_disk_space": "N"}}}

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("mounting a tmpfs needs root")
        cls.mount = tempfile.mkdtemp(prefix="ftx-tmpfs-")
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % (SIZE + (8 << 20)),
                                 "jx-ft-faults", cls.mount], capture_output=True)
        if result.returncode != 0:
            os.rmdir(cls.mount)
            raise unittest.SkipTest("no tmpfs: %s" % result.stderr.decode(errors="replace"))
        try:
            super().setUpClass()
        except BaseException:
            cls.unmount()
            raise

    @classmethod
    def unmount(cls):
        if subprocess.run(["umount", cls.mount]).returncode != 0:
            subprocess.run(["umount", "-l", cls.mount], check=True)
        os.rmdir(cls.mount)

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.unmount()

    def test_enospc_mid_transfer_then_space_freed_and_a_restart_completes(self):
        src = self.source("disk.src")
        os.makedirs(os.path.join(self.mount, "in"))
        dst = os.path.join(self.mount, "in", "file.bin")
        self.start_with_restart_point(8401, src, dst)
        # The volume fills up under the receiver.
        filler = os.path.join(self.mount, "filler")
        with open(filler, "wb") as f:
            chunk = b"\0" * (1 << 20)
            try:
                while True:
                    f.write(chunk)
                    f.flush()
            except OSError as e:
                self.assertEqual(e.errno, errno.ENOSPC)
        self.agents[B].wait_log("U00063024 8401|")
        self.proxy.clear_faults()
        temp = self.assert_interrupted(8401, dst)
        record = read_record(self.store(8401))
        self.assertEqual((record["status"], record["message"]), ("E", 63024))
        os.unlink(filler)
        self.resume(8402, 8401, src, dst, temp)


if __name__ == "__main__":
    unittest.main()
