#!/usr/bin/python3
"""Kill and resume of agent-to-agent transfers end to end: two jxagent
processes, AGENTA (sending) and AGENTB (receiving), each logged on to a
simulated server of its own (tests/peers/sim_server.py); AGENTA reaches
AGENTB through the TCP fault proxy (tests/peers/fault_proxy.py), which
counts the bytes of every run. A transfer is killed (`kill -9`) once the
receiver has confirmed a restart point (read from AGENTA's status store at
the offsets of its layout, waited for on the proxy's traffic); the killed
agent starts again in its own directory and logs on, and the server sends
FTXSEND with restart '1' and `ah_idnr2`, the id whose store and temporary
file the killed run left. hashlib is the oracle for the file and for every
restart point's digest. Every wait is for an event: a log line, the
proxy's traffic, the end of a process."""
import hashlib
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import types
import unittest

_ROOT = os.environ.get("JX_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                        "..", "..")
sys.path.insert(0, os.path.join(_ROOT, "tests", "peers"))

import bind_mount  # noqa: E402
import sim_server  # noqa: E402
import test_user  # noqa: E402
from fault_proxy import UP, FaultProxy  # noqa: E402
from transfer_store import (agent_prefix, as_previous_release,  # noqa: E402
                            as_release_before_previous, change_appended, made_count, md5sum,
                            made_record, read_record, read_records, report_name, set_points,
                            set_status, store_name, temp_name, written_records)

A = b"AGENTA"
B = b"AGENTB"
SYSTEM = "SYS1"
MIB = 1 << 20
# The transfers' file: large enough for several restart points (one per
# second of sending) under the sanitizers of the test build.
SIZE = 200 * MIB
# A killed run takes about two restart points (the first sample falls due
# one to two seconds into a file): at this rate well before its end.
KILLED_RUN_RATE = 48 * MIB
def md5_prefix(path, length):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        while length > 0:
            chunk = f.read(min(length, 4 * MIB))
            assert chunk, "the file ends before %d" % length
            digest.update(chunk)
            length -= len(chunk)
    return digest.digest()


def md5_file(path):
    return md5_prefix(path, os.path.getsize(path))


def temp_files(root):
    return sorted(n for n in os.listdir(root) if n.endswith(".tmp"))


def report_numbers(raw):
    """The message numbers of an FTXWRITE's lines: count at 28, lines from
    32 on, each 32 bytes (msl_id at 16, its text's length at 24) and the text."""
    count = struct.unpack_from("<i", raw, 28)[0]
    at, numbers = 32, []
    for _ in range(count):
        numbers.append(struct.unpack_from("<i", raw, at + 16)[0])
        at += 32 + struct.unpack_from("<i", raw, at + 24)[0]
    return numbers


_Case = unittest.TestCase


class RestartTestCase(_Case):
    """Two agents and the proxy, started once per class; the agents start
    again in their own directories after every kill. `USE_MD5` is the
    logon answer's ft_use_md5."""

    USE_MD5 = b"Y"
    SIZE = SIZE
    KILLED_RUN_RATE = KILLED_RUN_RATE
    SETTINGS = None
    INI_PATHS = None
    number = 8000

    @classmethod
    def setUpClass(cls):
        cls.agents, cls.servers, cls.cps = sim_server.start_transfer_agents(
            (A, B), cls.SETTINGS, system=SYSTEM, ini_paths=cls.INI_PATHS, ft_use_md5=cls.USE_MD5,
            ft_rst_timer=1, ft_con_timeout=120)
        cls.addClassCleanup(cls.close_all)
        cls.keys = {name: cp.agent_key for name, cp in cls.cps.items()}
        cls.proxy = FaultProxy(cls.agents[B].port)
        cls.work = tempfile.mkdtemp(prefix="ftx-restart-")
        cls.src = os.path.join(cls.work, "source.bin")
        digest = hashlib.md5()
        with open(cls.src, "wb") as f:
            for _ in range(cls.SIZE // MIB):
                block = os.urandom(MIB)
                digest.update(block)
                f.write(block)
        cls.src_md5 = digest.digest()

    @classmethod
    def close_all(cls):
        cls.proxy.close()
        for agent in cls.agents.values():
            agent.close()
        for server in cls.servers.values():
            server.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def next_number(cls):
        RestartTestCase.number += 1
        return RestartTestCase.number

    def store_path(self, number):
        return os.path.join(self.agents[A].dir, "temp",
                            store_name(number, agent_prefix(self.agents[A])))

    def send(self, number, dst, restart=b"0", first=0, src=None, wildcard=b"N", compress=b"0",
             **values):
        """FTXSEND to AGENTA for AGENTB through the proxy; both sides check
        a file against its restart point (can_continue 'Y')."""
        token = sim_server.delegation(self.keys[A], A, B, self.keys[B])
        message = sim_server.ftxsend(number, B, b"127.0.0.1", self.proxy.port, token, dst_host=B,
                                     src_file=(src or self.src).encode(), dst_file=dst.encode(),
                                     compress=compress, restart=restart, wildcard=wildcard,
                                     can_continue=b"Y", **values,
                                     ah_idnr2=first if restart != b"0" else 0,
                                     async_quit_max=8, async_quit_num=4)
        self.cps[A].send_ftxsend(message)

    def kill(self, name):
        agent = self.agents[name]
        agent.signal(signal.SIGKILL)
        self.assertEqual(agent.wait_exit(), -signal.SIGKILL)

    def restart(self, name):
        """Starts a killed agent again in its own directory and logs it on."""
        agent, server = self.agents[name], self.servers[name]
        agent.start()
        cp = server.accept()
        cp.send_server_data("CP1", SYSTEM, 0)
        cp.read_records()
        agent.wait_log("U02000073 %s|CP1|" % SYSTEM)
        cp.logon(self.keys[name], name, **self.cps[name].environment)
        agent.wait_log("U02001093 Command|")
        cp.agent_name, cp.agent_key = name, self.keys[name]
        self.cps[name] = cp

    def wait_point(self, store, beyond=0):
        """Waits, on the proxy's traffic, until the store's record holds a
        restart point of the partner beyond `beyond`; the record."""
        found = {}

        def confirmed():
            record = read_record(store)
            if record and record["destination"] and record["destination"][0] > beyond:
                found.update(record)
                return True
            return False
        self.proxy.wait(confirmed, timeout=300, what="a restart point beyond %d" % beyond)
        return found

    def check_points(self, record):
        """Both points name the same offset and the MD5 of the source's
        bytes before it."""
        (position, digest), (dst_position, dst_digest) = record["source"], record["destination"]
        self.assertEqual(dst_position, position)
        self.assertGreater(position, 0)
        self.assertLess(position, self.SIZE)
        self.assertEqual(digest, md5_prefix(self.src, position))
        self.assertEqual(dst_digest, digest)

    def wait_end(self, number):
        """Both sides ended the transfer successfully (11408), not 11409."""
        for name in (A, B):
            agent = self.agents[name]
            ended = re.compile(r"U0001140([89]) %d\r?\n" % number)

            def seen():
                found = ended.search(agent.log.read())
                return found.group(1) if found else None
            self.assertEqual(agent._wait(seen, 300, "the end of %d" % number), "8",
                             agent.log.read())

    def final_state(self, number):
        cp = self.cps[A]

        def final(m):
            return (m is not None and m["name"] == "FTXSTA" and m["ah_idnr"] == number and
                    m["status_flag"] in (b"F", b"E", b"C"))
        found = [m for m in cp.transfers if final(m)]
        return found[-1] if found else cp.serve(final, what="the final FTXSTA of %d" % number)

    def accepted(self, number):
        """The FTXSENDQ of `number` took the request (msl_no 0)."""
        cp = self.cps[A]
        found = [m for m in cp.transfers if m["name"] == "FTXSENDQ" and m["ah_idnr"] == number]
        message = found[0] if found else cp.serve(
            lambda m: m is not None and m["name"] == "FTXSENDQ" and m["ah_idnr"] == number,
            what="FTXSENDQ of %d" % number)
        self.assertEqual(message["msl_no"], 0, message)

    def report(self, number):
        """The numbers of the transfer's report lines (FTXREPG answered)."""
        cp = self.cps[A]
        cp.send_request("FTXREPG", {"ah_idnr": number, "block_size": 32000, "last_id": 0},
                        module=b"JXFTXEX", number=11)
        message = cp.serve(lambda m: m["name"] == "FTXWRITE" and m["ah_idnr"] == number,
                           what="FTXWRITE of %d" % number)
        return report_numbers(message["raw"])

    def check_complete(self, dst, number):
        self.wait_end(number)
        self.assertEqual(self.final_state(number)["status_flag"], b"F")
        self.assertEqual(md5_file(dst), self.src_md5)
        self.assertEqual(temp_files(os.path.dirname(dst)), [])

    def killed_run(self, victim, dst, number, first, restart, beyond=0):
        """Runs transfer `number` (restart '1' of `first`, or a new one)
        until its receiver confirmed a restart point beyond `beyond`, then
        kills `victim` and waits until the other side ended the run; the
        store's record and the temporary file's (inode, size)."""
        # Capped, so that a faster host still kills the run before its end.
        self.proxy.set_rate(self.KILLED_RUN_RATE, UP)
        self.addCleanup(self.proxy.set_rate, None)
        self.send(number, dst, restart, first)
        store = self.store_path(first)
        self.wait_point(store, beyond)
        self.kill(victim)
        self.proxy.set_rate(None)
        other = B if victim == A else A
        self.agents[other].wait_log("U00011409 %d" % number, timeout=120)
        # What the killed run left: the next run goes on from there.
        record = read_record(store)
        self.check_points(record)
        temp = os.path.join(os.path.dirname(dst), temp_name(first, 0, agent_prefix(self.agents[B])))
        st = os.stat(temp)
        self.assertGreaterEqual(st.st_size, record["destination"][0])
        self.assertFalse(os.path.exists(dst))
        self.restart(victim)
        return record, temp, (st.st_ino, st.st_size)

    def resumed_run(self, dst, number, first, record, inode):
        """Restart '1' of `first` to its end: fewer bytes than the file cross
        the proxy (only what followed a stored point), the partial file was
        continued (it became the file) and the result is the source."""
        before = self.proxy.count(UP)
        self.send(number, dst, b"1", first)
        self.check_complete(dst, number)
        sent = self.proxy.count(UP) - before
        self.assertLess(sent, self.SIZE)
        # At most what followed the last point seen, and the frames' overhead.
        self.assertLess(sent, (self.SIZE - record["source"][0]) * 1.01 + MIB)
        self.assertEqual(os.stat(dst).st_ino, inode)
        self.agents[A].wait_log("Restarting file '%s', restart point" % self.src)

    def killed_tree(self, name, sizes, within, rate):
        """A tree of random files of `sizes` sent as one wildcard transfer
        at `rate` and killed (AGENTA) once the receiver confirmed a restart
        point in the file `within`; (source and destination directories,
        the run's id, its store, the files' MD5s)."""
        src, dst = os.path.join(self.work, name + "-src"), os.path.join(self.work, name + "-dst")
        os.makedirs(src)
        os.makedirs(dst)
        digests = {}
        for file, size in sizes.items():
            data = os.urandom(size)
            digests[file] = hashlib.md5(data).digest()
            with open(os.path.join(src, file), "wb") as f:
                f.write(data)
        first = self.next_number()
        store = self.store_path(first)
        self.proxy.set_rate(rate, UP)
        self.addCleanup(self.proxy.set_rate, None)
        self.send(first, dst + "/*", src=src + "/*", wildcard=b"Y")
        path = os.path.join(src, within)

        def in_that_file():
            try:
                return any(r["name"] == path and r["destination"] for r in read_records(store))
            except (FileNotFoundError, struct.error):
                return False
        self.proxy.wait(in_that_file, timeout=300, what="a restart point in " + within)
        self.kill(A)
        self.proxy.set_rate(None)
        self.agents[B].wait_log("U00011409 %d" % first, timeout=120)
        return src, dst, first, store, digests


class KillAndResume(RestartTestCase):
    """ft_use_md5 'Y', ft_rst_timer 1: the store's points and the partial
    file carry a transfer over kills of either agent."""

    def test_a_sending_agent_killed_twice_resumes_where_it_was(self):
        dst = os.path.join(self.work, "sender-killed.bin")
        first = self.next_number()
        record, temp, (inode, _) = self.killed_run(A, dst, first, first, b"0")
        # The second run goes on from the first's store and file, and is
        # killed again further on.
        record, _, (inode2, _) = self.killed_run(A, dst, self.next_number(), first, b"1",
                                                 record["destination"][0])
        self.assertEqual(inode2, inode)
        self.resumed_run(dst, self.next_number(), first, record, inode)

    def test_a_receiving_agent_killed_resumes_where_it_was(self):
        dst = os.path.join(self.work, "receiver-killed.bin")
        first = self.next_number()
        record, temp, (inode, _) = self.killed_run(B, dst, first, first, b"0")
        self.resumed_run(dst, self.next_number(), first, record, inode)

    def test_a_resume_through_his_link_continues_roots_own_file(self):
        """No user named: the agents act as root. Through a user's own link
        to his own directory, a transfer replaces ('Y') root's file there
        from an earlier one; killed with its receiver once a restart point
        is confirmed, it is restarted and continues root's own temporary
        file there (one name, root's), as without the link: 'F', MD5-equal,
        and no more sent again than what followed the point."""
        reason = test_user.available()
        if reason:
            self.skipTest(reason)
        user = test_user.TestUser(suffix="k")
        self.addCleanup(user.remove)
        inbox = os.path.join(user.home, "inbox")
        os.makedirs(inbox)
        user.own(inbox, 0o755)
        link = os.path.join(user.home, "in")
        user.symlink(inbox, link)
        size = 32 * MIB
        src = os.path.join(self.work, "his-link.bin")
        with open(src, "wb") as f:
            f.write(os.urandom(size))
        digest = md5_file(src)
        dst = os.path.join(link, "file.bin")
        earlier = self.next_number()
        self.send(earlier, dst, src=src)
        self.wait_end(earlier)
        self.assertEqual(self.final_state(earlier)["status_flag"], b"F")
        killed = self.next_number()
        self.proxy.set_rate(8 * MIB, UP)
        self.addCleanup(self.proxy.set_rate, None)
        self.send(killed, dst, src=src, override=b"Y")
        store = self.store_path(killed)
        self.wait_point(store)
        self.kill(B)
        self.proxy.set_rate(None)
        self.agents[A].wait_log("U00011409 %d" % killed, timeout=120)
        point = read_record(store)["destination"][0]
        temp = os.path.join(inbox, temp_name(killed, 0, agent_prefix(self.agents[B])))
        st = os.lstat(temp)
        self.assertEqual((st.st_uid, st.st_nlink), (0, 1))
        self.restart(B)
        number = self.next_number()
        before = self.proxy.count(UP)
        self.send(number, dst, b"1", killed, src=src, override=b"Y")
        self.wait_end(number)
        self.assertEqual(self.final_state(number)["status_flag"], b"F")
        self.assertEqual(md5_file(dst), digest)
        self.assertLess(self.proxy.count(UP) - before, size - point + MIB)
        self.assertEqual(os.stat(dst).st_ino, st.st_ino)
        self.assertEqual(temp_files(inbox), [])

    def test_a_changed_partial_file_is_sent_whole_again(self):
        dst = os.path.join(self.work, "changed.bin")
        first = self.next_number()
        record, temp, _ = self.killed_run(A, dst, first, first, b"0")
        # One byte of what the receiver confirmed changes: its bytes are no
        # longer the ones written (11498), it answers 'R' and the file comes
        # again whole. What it found is no longer provably its own: it stays,
        # named for an administrator (11499).
        with open(temp, "r+b") as f:
            f.seek(record["destination"][0] // 2)
            byte = f.read(1)
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([byte[0] ^ 0x01]))
        inode = os.stat(temp).st_ino
        before = self.proxy.count(UP)
        number = self.next_number()
        self.send(number, dst, b"1", first)
        self.wait_end(number)
        self.assertEqual(self.final_state(number)["status_flag"], b"F")
        self.assertEqual(md5_file(dst), self.src_md5)
        self.assertGreater(self.proxy.count(UP) - before, self.SIZE)
        self.assertIn(63008, self.report(number))
        for logged in (11498, 11499):
            self.agents[B].wait_log("U000%d %s|other bytes than written|" % (logged, temp))
        self.assertEqual(temp_files(self.work), [os.path.basename(temp)])
        self.assertEqual(os.stat(temp).st_ino, inode)
        os.unlink(temp)


class EveryMode:
    """A transfer in each mode killed with its receiver, then resumed
    (restart '1' of the killed run, or '2'), beside the same transfer
    without the kill (its control): the target holds exactly what it must
    (hashlib, computed here): the source for a new file and a replacement,
    the target's own bytes and then the source for an append, the text with
    its line ends as written (CR LF) for type 'T'. Killed at a restart point
    the receiver confirmed, the resume goes on from there (fewer bytes than
    the file cross the proxy); killed before its first point, or started
    anew (restart '2'), the file comes again whole, and what the killed run
    wrote is not kept twice. Where a byte the killed run appended changed
    meanwhile (another writer of the file), where its owner added bytes
    after the kill, or where nothing records what was appended (the state
    the previous release leaves: its status store, the target with a
    partial append, no record of the receiver's), killed at a point or
    before the first one, the resume is refused (11489, naming why) and
    the target left as it was found (md5sum): never 'F' with other
    bytes."""

    SIZE = 8 * MIB
    KILLED_RUN_RATE = 2 * MIB
    OLD = b"the target's own bytes, kept in front\r\n" * 300
    TEMPORARY = True  # B's [GLOBAL] ft_temp_file

    # (what, override, type, the target before, restart mode, where it is
    # killed: 'p' at a confirmed restart point, 'e' before the first one,
    # 'c' at a point, then a byte it appended changed, 'o' at a point, then
    # 100 bytes of the owner's added, 'r' at a point and 'r-e' before the
    # first, then the receiver's record of what it appended gone)
    MODES = (
        ("new", b"N", b"B", None, b"1", "p"),
        ("replacement", b"Y", b"B", b"other bytes", b"1", "p"),
        ("append", b"A", b"B", OLD, b"1", "p"),
        ("append to no file", b"A", b"B", None, b"1", "p"),
        ("text append", b"A", b"T", OLD, b"1", "p"),
        ("text replacement", b"Y", b"T", b"other bytes", b"1", "p"),
        ("append started anew", b"A", b"B", OLD, b"2", "p"),
        ("append killed early", b"A", b"B", OLD, b"1", "e"),
        ("new killed early", b"N", b"B", None, b"1", "e"),
        ("append to no file killed early", b"A", b"B", None, b"1", "e"),
        ("append changed meanwhile", b"A", b"B", OLD, b"1", "c"),
        ("append, his bytes added after the kill", b"A", b"B", OLD, b"1", "o"),
        ("append of the previous release", b"A", b"B", OLD, b"1", "r"),
        ("append of the previous release killed early", b"A", b"B", OLD, b"1", "r-e"),
    )
    # Why each refused resume is refused (11489's last insert).
    REFUSED = {"c": "other bytes than written", "o": "longer than written",
               "r": "no record of what was appended", "r-e": "no record of what was appended"}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Lines of LF: written with CR LF.
        cls.text = os.path.join(cls.work, "source.txt")
        with open(cls.text, "wb") as f:
            at = 0
            while at < cls.SIZE:
                line = os.urandom(1 + at % 97).hex().encode() + b"\n"
                f.write(line)
                at += len(line)
        with open(cls.src, "rb") as f:
            source = f.read()
        with open(cls.text, "rb") as f:
            text = f.read()
        cls.sources = {b"B": (cls.src, source), b"T": (cls.text, text.replace(b"\n", b"\r\n"))}

    def expected(self, override, kind, before):
        _, written = self.sources[kind]
        return hashlib.md5((before if override == b"A" and before else b"") + written).digest()

    def target(self, what, run, before):
        directory = os.path.join(self.work, "%s-%s" % (what.replace(" ", "-"), run))
        os.makedirs(directory)
        dst = os.path.join(directory, "target")
        if before is not None:
            with open(dst, "wb") as f:
                f.write(before)
        return dst

    def send_mode(self, number, dst, override, kind, restart=b"0", first=0):
        self.send(number, dst, restart, first, src=self.sources[kind][0], override=override,
                  type=kind)

    def recorded(self, dst, first, override, before):
        """How many bytes the receiver's record of what it writes counts so
        far (its partial file, the file made in place or the bytes appended)."""
        directory = os.path.dirname(dst)
        temp = temp_name(first, 0, agent_prefix(self.agents[B]))
        if override == b"A" and before is not None:
            names = [temp + "/into"]
        else:
            names = [temp, "target"]
        counts = [made_count(made_record(self.agents[B], directory, n)) for n in names]
        return max(c or 0 for c in counts)

    def assert_recorded(self, dst, override, before):
        """The receiving agent's record of what the killed run wrote, read
        by its layout: of bytes appended to the target "jx7-made 4", from
        the target's own bytes on, else "jx7-made 3" of the file it made
        (the temporary file, or the target in place); its count of bytes
        there gives its tag under its key (Poly1305 written out in Python).
        A replacement written in place keeps none: the sender's MD5 of each
        point proves what the target holds before it."""
        into = override == b"A" and before is not None
        expected = [("jx7-made 4" if into else "jx7-made 3", len(before) if into else 0, True,
                     True)]
        if before is not None and not into and not self.TEMPORARY:
            expected = []
        self.assertEqual(written_records(self.agents[B], os.path.dirname(dst)), expected)

    def kill_receiver(self, what, dst, override, kind, before, where):
        """The run, killed with its receiver at a confirmed point ('p') or
        once its record counts its first bytes, before any point ('e'); its
        id and the store's record."""
        first = self.next_number()
        store = self.store_path(first)
        self.proxy.set_rate(self.KILLED_RUN_RATE if not where.endswith("e") else 64 * 1024, UP)
        self.addCleanup(self.proxy.set_rate, None)
        self.send_mode(first, dst, override, kind)
        if not where.endswith("e"):
            self.wait_point(store)
        else:
            self.proxy.wait(lambda: self.recorded(dst, first, override, before) > 0,
                            timeout=300, what="the first bytes of " + what)
        self.kill(B)
        self.proxy.set_rate(None)
        self.agents[A].wait_log("U00011409 %d" % first, timeout=120)
        self.restart(B)
        return first, read_record(store)

    def test_each_mode_resumed_writes_what_the_target_must_hold(self):
        for what, override, kind, before, restart, where in self.MODES:
            with self.subTest(mode=what):
                expected = self.expected(override, kind, before)
                # The control: the same transfer, not killed.
                dst = self.target(what, "control", before)
                number = self.next_number()
                whole = self.proxy.count(UP)
                self.send_mode(number, dst, override, kind)
                self.wait_end(number)
                self.assertEqual(self.final_state(number)["status_flag"], b"F")
                self.assertEqual(md5_file(dst), expected)
                whole = self.proxy.count(UP) - whole
                # Killed, then resumed.
                dst = self.target(what, "killed", before)
                inode = os.stat(dst).st_ino if before is not None else None
                first, record = self.kill_receiver(what, dst, override, kind, before, where)
                self.assert_recorded(dst, override, before)
                # The source's offset of the point (text: without line ends).
                point = record["source"][0] if record and record["destination"] else 0
                if not where.endswith("e"):
                    self.assertGreater(point, 0)
                size = os.path.getsize(self.sources[kind][0])
                number = self.next_number()
                if where in self.REFUSED:
                    change_appended(self.agents[B], dst, where[0], len(before) + point // 2)
                    held = md5sum(dst)
                    self.send_mode(number, dst, override, kind, restart, first)
                    self.agents[A].wait_log(
                        "U00011489 %d|target|%s|" % (number, self.REFUSED[where]))
                    self.agents[A].wait_log("U00011409 %d" % number, timeout=120)
                    self.assertEqual(self.final_state(number)["status_flag"], b"E")
                    self.assertEqual(md5sum(dst), held)
                    continue
                sent = self.proxy.count(UP)
                self.send_mode(number, dst, override, kind, restart, first)
                self.wait_end(number)
                self.assertEqual(self.final_state(number)["status_flag"], b"F")
                self.assertEqual(md5_file(dst), expected)
                sent = self.proxy.count(UP) - sent
                if restart == b"1" and point and self.USE_MD5 == b"Y":
                    # Only what followed the point crossed.
                    self.assertLess(sent, whole * (size - point) / size + MIB)
                else:
                    self.assertGreater(sent, whole - MIB)
                if override == b"A" and inode is not None:
                    self.assertEqual(os.stat(dst).st_ino, inode)
                self.assertEqual(os.listdir(os.path.dirname(dst)), ["target"])


class EveryModeTestCase(EveryMode, RestartTestCase):
    pass


class ResumeEveryModeWithTemporaryFiles(EveryModeTestCase):
    """EveryMode with temporary files (the default)."""


class ResumeEveryModeInPlace(EveryModeTestCase):
    """EveryMode without temporary files: every target written in place."""

    TEMPORARY = False
    SETTINGS = {B: {"GLOBAL": {"ft_temp_file": "0"}}}


class ResumeAppendsWithoutDigests(EveryModeTestCase):
    """EveryMode's appends with ft_use_md5 'N' (every point carries the MD5
    of no bytes): what the receiver's record proves goes on, the rest is
    refused as with digests."""

    USE_MD5 = b"N"
    MODES = tuple(m for m in EveryMode.MODES
                  if m[1] == b"A" and m[2] == b"B" and m[3] is not None and m[4] == b"1")


class KillAndResumeTrees(RestartTestCase):
    """KillAndResume's trees and text lines, a ctest entry of their own (the
    two halves run in parallel, each under its own time limit); they bring
    their own files, so the class's source file is small."""

    SIZE = MIB

    def test_a_tree_resumes_in_the_file_it_was_killed_in(self):
        sizes = {"a.bin": 24 * MIB, "b.bin": 120 * MIB, "c.bin": 16 * MIB}
        src, dst, first, store, digests = self.killed_tree("tree", sizes, "b.bin",
                                                           self.KILLED_RUN_RATE)
        middle = os.path.join(src, "b.bin")
        records = {os.path.basename(r["name"]): r for r in read_records(store)}
        self.assertEqual(records["a.bin"]["status"], "C")
        point = records["b.bin"]["source"][0]
        self.assertEqual(records["b.bin"]["source"][1], md5_prefix(middle, point))
        done = os.stat(os.path.join(dst, "a.bin")).st_ino
        partial = os.stat(os.path.join(dst, temp_name(first, records["b.bin"]["oid"],
                                                      agent_prefix(self.agents[B])))).st_ino
        self.restart(A)
        before = self.proxy.count(UP)
        number = self.next_number()
        self.send(number, dst + "/*", b"1", first, src=src + "/*", wildcard=b"Y")
        self.wait_end(number)
        self.assertEqual(self.final_state(number)["status_flag"], b"F")
        sent = self.proxy.count(UP) - before
        # a.bin is not sent again, b.bin goes on from its point.
        self.assertLess(sent, (sizes["b.bin"] - point + sizes["c.bin"]) * 1.01 + MIB)
        self.assertEqual({n: md5_file(os.path.join(dst, n)) for n in os.listdir(dst)}, digests)
        self.assertEqual(os.stat(os.path.join(dst, "a.bin")).st_ino, done)
        self.assertEqual(os.stat(os.path.join(dst, "b.bin")).st_ino, partial)

    def test_a_restart_pass_sends_each_file_answered_r_again(self):
        """The killed run's store edited as an auditor would: the two small
        files get restart points whose source half is right and whose
        destination half matches nothing the receiver holds. The restart
        goes on in the large file from its own point; the receiver answers
        'R' for both small ones, and the restart pass sends each of them
        whole, logging 63008 once for each (and into the report); every
        file arrives MD5-equal."""
        sizes = {"a.bin": 3 * MIB, "b.bin": 3 * MIB, "c.bin": 64 * MIB}
        src, dst, first, store, digests = self.killed_tree("pass", sizes, "c.bin", 16 * MIB)
        large = os.path.join(src, "c.bin")
        again = []
        for index, record in enumerate(read_records(store)):
            if record["name"] == large:
                continue
            point = MIB
            set_points(store, index, (point, md5_prefix(record["name"], point)),
                       (point, bytes(16)))
            set_status(store, index, "A")
            again.append(record["name"])
        self.assertEqual(len(again), 2)
        self.restart(A)
        number = self.next_number()
        self.send(number, dst + "/*", b"1", first, src=src + "/*", wildcard=b"Y")
        self.wait_end(number)
        self.assertEqual(self.final_state(number)["status_flag"], b"F")
        self.assertEqual({n: md5_file(os.path.join(dst, n)) for n in os.listdir(dst)}, digests)
        log = self.agents[A].log.read()
        for name in again:
            self.assertEqual(log.count("U00063008 %d|%s|" % (number, name)), 1, name)
            self.assertEqual(log.count("U00011410 %d|%s|" % (number, name)), 1, name)
        self.assertNotIn("U00063008 %d|%s|" % (number, large), log)
        self.assertEqual(self.report(number).count(63008), 2)

    def test_text_lines_resume_where_they_were_killed(self):
        def line(i):
            return b"line %d %s\n" % (i, b"x" * (i * 7919 % 150))
        self.text_resume("lines", [line(i) for i in range(400000)], b"0", 8 * MIB)

    def test_compressed_text_lines_resume_where_they_were_killed(self):
        # Lines that compress only about twice: the killed run still meets
        # a restart point under the proxy's cap.
        def line(i):
            return b"%d %s\n" % (i, os.urandom(i * 7919 % 60).hex().encode())
        self.text_resume("zlines", [line(i) for i in range(300000)], b"1", 2 * MIB)

    def text_resume(self, name, lines, compress, rate):
        """Lines of LF, written with LF (nl=lf): the file arrives as it is.
        The receiver is killed once it confirmed a point and the transfer
        goes on from there with the same `compress`."""
        src = os.path.join(self.work, name + ".txt")
        dst = os.path.join(self.work, name + ".out")
        with open(src, "wb") as f:
            f.writelines(lines)
        size = os.path.getsize(src)
        text = {"src": src, "type": b"T", "rest": b"2='nl=lf'", "compress": compress}
        first = self.next_number()
        store = self.store_path(first)
        self.proxy.set_rate(rate, UP)
        self.addCleanup(self.proxy.set_rate, None)
        self.send(first, dst, **text)
        self.wait_point(store)
        self.kill(B)
        self.proxy.set_rate(None)
        self.agents[A].wait_log("U00011409 %d" % first, timeout=120)
        record = read_record(store)
        # The sender counts the lines' bytes without their ends, the
        # receiver what it wrote.
        (position, digest), (written, _) = record["source"], record["destination"]
        with open(src, "rb") as f:
            data = f.read()
        lines = data.split(b"\n")
        content = b"".join(lines)
        self.assertEqual(digest, hashlib.md5(content[:position]).digest())
        self.assertEqual(record["destination"][1], md5_prefix(
            os.path.join(self.work, temp_name(first, 0, agent_prefix(self.agents[B]))), written))
        inode = os.stat(os.path.join(self.work, temp_name(first, 0,
                                                          agent_prefix(self.agents[B])))).st_ino
        self.restart(B)
        before = self.proxy.count(UP)
        number = self.next_number()
        self.send(number, dst, b"1", first, **text)
        self.wait_end(number)
        self.assertEqual(self.final_state(number)["status_flag"], b"F")
        # Each line travels as a unit of its own (7 bytes of framing).
        self.assertLess(self.proxy.count(UP) - before, (size - written) + 8 * len(lines) + MIB)
        self.assertEqual(md5_file(dst), hashlib.md5(data).digest())
        self.assertEqual(os.stat(dst).st_ino, inode)
        self.assertEqual(temp_files(self.work), [])


class HisFilesTestCase(test_user.HisFilesAndRoots, RestartTestCase):
    """A case with the test user's directories and files, the receiving
    agent killed in its transfers (AGENTB acts as root)."""

    SIZE = 16 * MIB
    KILLED_RUN_RATE = 2 * MIB

    @classmethod
    def setUpClass(cls):
        reason = test_user.available()
        if reason:
            raise unittest.SkipTest(reason)
        cls.user = test_user.TestUser(suffix="r")
        cls.addClassCleanup(cls.user.remove)
        cls.before_agents()
        super().setUpClass()

    @classmethod
    def before_agents(cls):
        """What a case sets up with the user before its agents start."""

    def killed_beside_roots_secret(self, mnt, name):
        """A transfer into his directory `mnt`/his-`name`, beside root's
        0600 file "secret" of secret bytes, killed with its receiver: an
        object with roots (root's file), secret (its bytes), dst, first
        (the transfer's number), record (its restart record), temp (its
        partial file), inode and size (the partial file's)."""
        run = types.SimpleNamespace(directory=os.path.join(mnt, "his-" + name))
        os.makedirs(run.directory)
        self.user.own(run.directory, 0o755)
        run.roots = os.path.join(run.directory, "secret")
        run.secret = self.roots_secret(run.roots)
        run.dst = os.path.join(run.directory, "file.bin")
        run.first = self.next_number()
        run.record, run.temp, (run.inode, run.size) = self.killed_run(B, run.dst, run.first,
                                                                      run.first, b"0")
        return run

    def refused_restart(self, dst, first, temp, why):
        """Restart '1' of `first` whose partial file `temp` is refused (11498
        with `why`): the file is sent whole again and arrives MD5-equal
        under its name, and what lies at `temp` stays there beside it."""
        before = self.proxy.count(UP)
        number = self.next_number()
        self.send(number, dst, b"1", first)
        self.wait_end(number)
        self.assertEqual(self.final_state(number)["status_flag"], b"F")
        self.assertEqual(md5_file(dst), self.src_md5)
        self.agents[B].wait_log("U00011498 %s|%s|" % (temp, why))
        # Sent whole again: nothing found there counts as the file's start.
        self.assertGreaterEqual(self.proxy.count(UP) - before, self.SIZE)
        self.assertEqual(sorted(os.listdir(os.path.dirname(dst))),
                         sorted([os.path.basename(dst), os.path.basename(temp)]))


class HisTemporaryFile(HisFilesTestCase):
    """Transfers into the test user's directory, the receiving agent killed
    in each (AGENTB acts as root). Its temporary file is root's 0600 there,
    and a restart goes on in it (fewer bytes, the same inode). Once the user
    has put a file of his own in its place (the bytes the partial file
    held, as the source gives them, kept open by him), or root's other
    private file where the file system keeps no extended attributes, the
    restart does not continue it (11498 says why): the file comes again
    whole under another name and arrives MD5-equal, and the file he put
    there stays under its name with its bytes and never becomes the
    target."""

    def test_roots_partial_file_goes_on_and_his_in_its_place_does_not(self):
        dst = os.path.join(self.his_directory("own"), "file.bin")
        first = self.next_number()
        record, temp, (inode, _) = self.killed_run(B, dst, first, first, b"0")
        st = os.stat(temp)
        self.assertEqual((st.st_uid, st.st_mode & 0o7777), (0, 0o600))
        self.resumed_run(dst, self.next_number(), first, record, inode)

        directory = self.his_directory("his")
        dst = os.path.join(directory, "file.bin")
        first = self.next_number()
        record, temp, _ = self.killed_run(B, dst, first, first, b"0")
        point = record["destination"][0]
        with open(self.src, "rb") as f:
            head = f.read(point)
        his = self.his_file(os.path.join(directory, "his"), head, 0o600)
        kept = os.open(his, os.O_RDWR | os.O_CLOEXEC)
        self.addCleanup(os.close, kept)
        self.user.run("mv", his, temp)
        self.refused_restart(dst, first, temp, "owned by %d, not by 0" % self.user.uid)
        st = os.fstat(kept)
        self.assertNotEqual(os.stat(dst).st_ino, st.st_ino)
        self.assertEqual((st.st_uid, st.st_size), (self.user.uid, point))
        self.assertEqual(md5_prefix("/proc/self/fd/%d" % kept, point), md5_prefix(self.src, point))
        self.assertEqual(os.stat(temp).st_ino, st.st_ino)

    def test_a_temporary_file_of_an_older_release_is_named_and_stays(self):
        """After an upgrade: a run killed with its receiver left root's 0600
        partial file in his directory, and the agent's record of it as the
        release before the previous one kept it ("jx7-made 1", without the
        bytes written), or none (a release before records). The restart
        does not continue it (11498), the file comes again whole and arrives
        MD5-equal ('F'), and the partial file stays where it was, named once
        with its path for an administrator (11499)."""
        for kept, why in (("jx7-made 1", "no record of its contents"),
                          ("none", "no record of it")):
            with self.subTest(record=kept):
                directory = self.his_directory("upgrade-" + kept.replace(" ", "-"))
                dst = os.path.join(directory, "file.bin")
                first = self.next_number()
                _, temp, (inode, size) = self.killed_run(B, dst, first, first, b"0")
                record = made_record(self.agents[B], directory, os.path.basename(temp))
                if kept == "none":
                    os.unlink(record)
                else:
                    as_release_before_previous(record)
                self.refused_restart(dst, first, temp, why)
                line = "U00011499 %s|%s|" % (temp, why)
                self.agents[B].wait_log(line)
                self.assertEqual(self.agents[B].log.read().count(line), 1)
                st = os.stat(temp)
                self.assertEqual((st.st_ino, st.st_size, st.st_uid, st.st_mode & 0o7777),
                                 (inode, size, 0, 0o600))

    def test_a_partial_file_recorded_by_the_previous_release_goes_on(self):
        """After an upgrade from the previous release, whose record of the
        partial file holds the count of the bytes written and their SHA-256
        ("jx7-made 2"): the restart proves the file by it and goes on in it
        (fewer bytes, the same inode), MD5-equal. The same record over a
        partial file of which one byte changed is refused (11498: other
        bytes than written), and the file comes again whole."""
        for changed in (False, True):
            with self.subTest(changed=changed):
                directory = self.his_directory("previous-release-%d" % changed)
                dst = os.path.join(directory, "file.bin")
                first = self.next_number()
                record, temp, (inode, _) = self.killed_run(B, dst, first, first, b"0")
                as_previous_release(made_record(self.agents[B], directory,
                                                os.path.basename(temp)), temp)
                if not changed:
                    self.resumed_run(dst, self.next_number(), first, record, inode)
                    continue
                with open(temp, "r+b") as f:
                    f.seek(record["destination"][0] // 2)
                    byte = f.read(1)
                    f.seek(-1, os.SEEK_CUR)
                    f.write(bytes([byte[0] ^ 0x01]))
                self.refused_restart(dst, first, temp, "other bytes than written")

    def test_without_user_attributes_the_records_prove_what_root_made(self):
        """On a file system that keeps no user extended attributes (bindfs
        --xattr-none, or ramfs; NFS 3, 4.0 and 4.1 keep none either), in his
        directory beside a root 0600 file of secret bytes: a restart goes on
        in root's own partial file (fewer bytes, the same inode). Once he
        renamed root's secret file over the partial file, the restart
        refuses it (11498: another file than the one made), the file comes
        again whole and arrives MD5-equal, and root's secret bytes stay in
        root's file, in no target. (A freed inode number that root's file
        takes: ReusedInode.)"""
        # Where he can reach it: in his home.
        under, mnt = os.path.join(self.work, "noxattr-under"), os.path.join(self.user.home, "noxattr")
        os.makedirs(under)
        os.makedirs(mnt)
        # bindfs first: ramfs reports no free space, which the receiver checks.
        mount = bind_mount.NoUserAttributes(under, mnt, bindfs_first=True)
        self.addCleanup(mount.close)
        for attack in ("none", "renamed"):
            with self.subTest(attack=attack):
                run = self.killed_beside_roots_secret(mnt, attack)
                if attack == "none":
                    self.resumed_run(run.dst, self.next_number(), run.first, run.record,
                                     run.inode)
                    continue
                self.user.run("mv", "-f", run.roots, run.temp)
                self.refused_restart(run.dst, run.first, run.temp,
                                     "another file than the one made")
                self.assert_secret_kept(run.temp, run.secret, run.dst)


class ReusedInode(HisFilesTestCase):
    """A freed inode number that root's own file takes, on a file system
    that keeps no user extended attributes: a test of its own, so that where
    no number is handed out again its skip shows as one."""

    def test_a_reused_inode_number_proves_nothing_and_roots_partial_file_goes_on(self):
        """bindfs --xattr-none over a fresh ext4 file system of its own
        (where one can be mounted; else over the host's), which shows
        ext4's inode numbers (handed out again at once) and no birth time,
        in his directory. He removed the partial file of a transfer killed
        with its receiver, and renamed root's private file that took its
        freed inode number over its name: device, inode and owner are the
        ones recorded. The restart refuses it (11498: other bytes than
        written), the file comes again whole and arrives MD5-equal, root's
        secret bytes stay in root's file, in no target, and it stays, named
        for an administrator (11499). Without the attack on the same mount
        the restart goes on in root's own partial file (fewer bytes, the
        same inode)."""
        under, mnt = os.path.join(self.work, "reuse-under"), os.path.join(self.user.home, "reuse")
        os.makedirs(under)
        os.makedirs(mnt)
        self.no_attributes_over_fresh_ext4(under, mnt)
        for attack in (False, True):
            with self.subTest(attack=attack):
                run = self.killed_beside_roots_secret(mnt, "reused-%d" % attack)
                if not attack:
                    self.resumed_run(run.dst, self.next_number(), run.first, run.record,
                                     run.inode)
                    continue
                os.unlink(run.roots)
                # As long as the partial file: its bytes are read back.
                secret = self.roots_secret_at_freed_inode(run.temp, run.size)
                self.refused_restart(run.dst, run.first, run.temp, "other bytes than written")
                self.agents[B].wait_log("U00011499 %s|other bytes than written|" % run.temp)
                self.assert_secret_kept(run.temp, secret, run.dst)


_HisFiles = HisFilesTestCase


class SharedTemporaryPathTestCase(_HisFiles):
    """Both agents' temporary directory ([VARIABLES] JX_EX_PATH_TEMP) is a
    1777 directory of root's, as /tmp is, and the same for both (their ini
    files have one name: their files one prefix). Each agent says so once at
    every start and keeps its stores, reports and records in a directory of
    its own there, root's, 0700, under a name nobody can guess, which its
    next start finds again. The test user plants his directory, his link to
    it or his file at the records' name ("<prefix>made") and his file and
    link at the store's and report's names of the next ids: beside the same
    requests without them, every FTXSEND is taken (FTXSENDQ 0), a transfer
    into his directory killed with its receiver goes on after both agents
    started again (fewer bytes, the same inode, MD5-equal), and what he
    planted stays as he left it."""

    @classmethod
    def before_agents(cls):
        cls.shared = tempfile.mkdtemp(prefix="jxshared-")
        cls.addClassCleanup(shutil.rmtree, cls.shared, True)
        os.chmod(cls.shared, 0o1777)
        cls.SETTINGS = {name: {"VARIABLES": {"JX_EX_PATH_TEMP": cls.shared + "/"}}
                        for name in (A, B)}

    def state_directory(self, name):
        """The directory the agent's start line names (once since its
        start): "<temp>|why|<its own directory>"."""
        lines = re.findall(r"U02001286 ([^|]*)\|([^|]*)\|([^|]*)\|", self.agents[name].log.read())
        self.assertEqual(len(lines), 1, lines)
        temp, why, state = lines[0]
        self.assertEqual((temp, why), (self.shared + "/", "mode 1777"))
        return state

    def store_path(self, number):
        return os.path.join(self.state_directory(A), store_name(number, agent_prefix(self.agents[A])))

    def plant(self, kind, path, target):
        """His `kind` of entry at `path`: (path, what lstat shows of it)."""
        if kind == "directory":
            self.user.run("mkdir", path)
        elif kind == "link":
            self.user.symlink(target, path)
        else:
            self.planted(path)
        return path, os.lstat(path)


class SharedTemporaryPath(SharedTemporaryPathTestCase):
    """The shared temporary directory's cases above."""

    def test_an_earlier_releases_store_there_is_named_and_left_as_it_is(self):
        """After an upgrade an earlier release's store and report of a
        transfer still lie in the shared directory (0644, as it made them;
        here the bytes of a finished transfer's): a restart '1' of it names
        each once in the log (63047) and leaves them as they were, and the
        transfer starts over and finishes."""
        prefix = agent_prefix(self.agents[A])
        done = self.next_number()
        dst = os.path.join(self.work, "earlier.bin")
        self.send(done, dst)
        self.check_complete(dst, done)
        os.remove(dst)
        earlier = self.next_number()
        left = {}
        for name, made in ((store_name, self.store_path(done)),
                           (report_name, os.path.join(self.state_directory(A),
                                                      report_name(done, prefix)))):
            path = os.path.join(self.shared, name(earlier, prefix))
            shutil.copyfile(made, path)
            self.addCleanup(os.remove, path)
            os.chmod(path, 0o644)
            with open(path, "rb") as f:
                left[path] = (os.stat(path), f.read())
        before = self.proxy.count(UP)
        number = self.next_number()
        self.send(number, dst, b"1", earlier)
        self.check_complete(dst, number)
        self.accepted(number)
        self.assertGreaterEqual(self.proxy.count(UP) - before, self.SIZE)
        log = self.agents[A].log.read().splitlines()
        for path, (was, data) in left.items():
            named = [line for line in log if "U00063047 %s: " % path in line]
            self.assertEqual(len(named), 1, named)
            self.assertIn("in a directory others may write", named[0])
            st = os.stat(path)
            self.assertEqual((st.st_ino, st.st_mode, st.st_mtime_ns),
                             (was.st_ino, was.st_mode, was.st_mtime_ns))
            with open(path, "rb") as f:
                self.assertEqual(f.read(), data)

    def test_his_names_in_the_shared_directory_cost_no_transfer_and_no_resume(self):
        prefix = agent_prefix(self.agents[A])
        states = {name: self.state_directory(name) for name in (A, B)}
        self.assertNotEqual(states[A], states[B])
        for state in states.values():
            st = os.lstat(state)
            self.assertTrue(stat.S_ISDIR(st.st_mode))
            self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o700))
            self.assertEqual(os.path.dirname(state), self.shared)
            # The agent's own name and 64 random bits.
            self.assertRegex(os.path.basename(state), r"^agent_state\.[0-9a-f]{16}$")
            # In the sticky directory he can neither rename nor remove it,
            # nor put a name into it.
            for argv in (("mv", state, state + ".his"), ("rmdir", state),
                         ("mkdir", os.path.join(state, "his"))):
                with self.assertRaises(subprocess.CalledProcessError, msg=argv):
                    self.user.run(*argv)
        his = self.his_directory("his")
        his_file = self.his_file(os.path.join(his, "file"), b"his")
        for kind in (None, "directory", "link", "file"):
            with self.subTest(plant=kind):
                first, number = self.next_number(), self.next_number()
                plants = []
                if kind:
                    plants.append(self.plant(kind, os.path.join(self.shared, prefix + "made"), his))
                    # The next ids' store and report names: ids come in sequence.
                    for n in (first, number):
                        plants.append(self.plant("file", os.path.join(
                            self.shared, store_name(n, prefix)), his_file))
                        plants.append(self.plant("link", os.path.join(
                            self.shared, report_name(n, prefix)), his_file))
                dst = os.path.join(self.his_directory("in-%s" % kind), "file.bin")
                record, temp, (inode, _) = self.killed_run(B, dst, first, first, b"0")
                self.accepted(first)
                # Both agents start again: each finds its own directory, and
                # says once where its state is.
                self.kill(A)
                self.restart(A)
                self.assertEqual({name: self.state_directory(name) for name in (A, B)}, states)
                self.resumed_run(dst, number, first, record, inode)
                self.accepted(number)
                for path, was in plants:
                    st = os.lstat(path)
                    self.assertEqual((st.st_ino, st.st_uid, st.st_mode, st.st_size),
                                     (was.st_ino, was.st_uid, was.st_mode, was.st_size), path)
                    if stat.S_ISDIR(st.st_mode):
                        self.assertEqual(os.listdir(path), [])
                    os.rmdir(path) if stat.S_ISDIR(st.st_mode) else os.remove(path)
        # Nothing of theirs lies in the shared directory but their own
        # directories (their logs are elsewhere here).
        self.assertEqual(sorted(os.listdir(self.shared)),
                         sorted(os.path.basename(s) for s in states.values()))


def state_line(agent):
    """The one start line naming where the agent's state went since its
    start: (temporary path, why, state directory)."""
    lines = re.findall(r"U02001286 ([^|]*)\|([^|]*)\|([^|]*)\|", agent.log.read())
    assert len(lines) == 1, lines
    return lines[0]


def only_roots_way(path):
    """Whether nobody but root may change `path` or any directory on its way
    from "/" (each root's, no group or other write bit, no link)."""
    way = "/"
    for part in [p for p in path.split("/") if p]:
        st = os.lstat(way)
        if st.st_uid != 0 or st.st_mode & 0o022:
            return False
        way = os.path.join(way, part)
    st = os.lstat(way)
    return stat.S_ISDIR(st.st_mode) and st.st_uid == 0 and not st.st_mode & 0o022


class StateOutsideHisTemporaryPath(HisFilesTestCase):
    """Both agents' temporary directory is the test user's own 0755
    directory and their ini files lie in a 0777 directory of root's: neither
    may hold the agents' state. Each start says where it went: a directory
    of root's own place below /var/lib, root's 0700 all the way from "/",
    named after the ini file and found again by the next start. He lists his
    directory and tries what worked before: renaming the state directory
    away and putting his link to a directory of root's in its place, and
    his links at the records' name there. Beside the same transfer before
    his attempt (its control), a transfer into his directory killed with
    its receiver goes on after both agents started again (fewer bytes, the
    same inode), every FTXSEND is taken, and root's directory stays
    empty."""

    @classmethod
    def before_agents(cls):
        cls.his_temp = os.path.join(cls.user.home, "temp")
        os.mkdir(cls.his_temp)
        cls.user.own(cls.his_temp, 0o755)
        cls.etc = tempfile.mkdtemp(prefix="jxopen-etc-")
        cls.addClassCleanup(shutil.rmtree, cls.etc, True)
        os.chmod(cls.etc, 0o777)
        cls.SETTINGS = {name: {"VARIABLES": {"JX_EX_PATH_TEMP": cls.his_temp + "/"}}
                        for name in (A, B)}
        cls.INI_PATHS = {name: os.path.join(cls.etc, name.decode().lower() + ".ini")
                         for name in (A, B)}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        for agent in cls.agents.values():
            cls.addClassCleanup(lambda a=agent: shutil.rmtree(state_line(a)[2], True))

    def state_directory(self, name):
        temp, why, state = state_line(self.agents[name])
        self.assertEqual(temp, self.his_temp + "/")
        # His home (and so what lies in it) is his to change.
        self.assertIn("(uid %d, mode 0755) lets others replace" % self.user.uid, why)
        return state

    def store_path(self, number):
        return os.path.join(self.state_directory(A), store_name(number, agent_prefix(self.agents[A])))

    def test_his_directory_and_the_open_ini_directory_hold_no_state(self):
        states = {name: self.state_directory(name) for name in (A, B)}
        for name, state in states.items():
            self.assertEqual(os.path.dirname(state), "/var/lib/jx7/state")
            self.assertRegex(os.path.basename(state), r"^agent[ab]\.[0-9a-f]{16}$")
            self.assertTrue(only_roots_way(state), state)
            self.assertEqual(stat.S_IMODE(os.lstat(state).st_mode), 0o700)
        roots = tempfile.mkdtemp(prefix="jxroots-")
        self.addCleanup(shutil.rmtree, roots, True)
        his_names = {"control": [], "attack": []}
        for run in ("control", "attack"):
            with self.subTest(run=run):
                tried = []
                if run == "attack":
                    # What he sees and does: the state's name is not in his
                    # directory; he renames it away and puts his link in its
                    # place, and his links at the records' names.
                    def as_him(*argv):
                        return subprocess.run(list(argv), user=self.user.uid, group=self.user.gid,
                                              extra_groups=[],
                                              stderr=subprocess.DEVNULL).returncode == 0
                    for name, state in states.items():
                        tried.append(as_him("ls", os.path.dirname(state)))
                        tried.append(as_him("mkdir", os.path.join(state, "his")))
                        moved = as_him("mv", state, state + ".his")
                        tried.append(moved)
                        if moved:
                            self.user.symlink(roots, state)
                    for name in (A, B):
                        link = os.path.join(self.his_temp, agent_prefix(self.agents[name]) + "made")
                        self.user.symlink(roots, link)
                        his_names[run].append(link)
                first, number = self.next_number(), self.next_number()
                dst = os.path.join(self.his_directory("in-" + run), "file.bin")
                record, temp, (inode, _) = self.killed_run(B, dst, first, first, b"0")
                self.accepted(first)
                self.kill(A)
                self.restart(A)
                self.resumed_run(dst, number, first, record, inode)
                self.accepted(number)
                self.assertEqual({name: self.state_directory(name) for name in (A, B)}, states)
                # Nothing went through his links into root's directory.
                self.assertEqual(os.listdir(roots), [])
                self.assertEqual(tried, [False] * len(tried))
                # His directory holds only what he put there; beside the ini
                # files lies no record.
                self.assertEqual(sorted(os.listdir(self.his_temp)),
                                 sorted(os.path.basename(p) for p in his_names[run]))
                self.assertEqual(sorted(os.listdir(self.etc)),
                                 sorted(os.path.basename(p) for p in self.INI_PATHS.values()))
                for name in (A, B):
                    made = os.path.join(states[name], agent_prefix(self.agents[name]) + "made")
                    if name == B:
                        self.assertTrue(os.path.isdir(made) and not os.path.islink(made), made)
        for link in his_names["attack"]:
            os.remove(link)


class StateRemovedWhileTheAgentsRun(SharedTemporaryPathTestCase):
    """The shared 1777 temporary directory of SharedTemporaryPath: while
    both agents run, a cleaner of it (as systemd-tmpfiles or tmpreaper)
    removes their state directories with all in them, and the test user
    makes his own directory under each name at once (0777, so that root's
    writes would show). Beside the same transfer before the cleaning (its
    control), the next transfer is taken, its store and records go to a
    directory each agent makes anew (root's, 0700, another random name,
    said once: 2001315), nothing is written into his directories, and the
    transfer killed with its receiver goes on after both agents started
    again: their next start finds the new directories."""

    current = None

    def store_path(self, number):
        """In the sender's state directory as it is now."""
        state = self.current[A] if self.current else self.state_directory(A)
        return os.path.join(state, store_name(number, agent_prefix(self.agents[A])))

    def test_a_removed_state_directory_is_made_anew_and_his_gets_nothing(self):
        states = {name: self.state_directory(name) for name in (A, B)}
        self.current = states
        his = []
        for run in ("control", "cleaned"):
            with self.subTest(run=run):
                if run == "cleaned":
                    for name, state in states.items():
                        shutil.rmtree(state)
                        self.user.run("mkdir", "-m", "0777", state)
                        his.append(state)
                first, number = self.next_number(), self.next_number()
                dst = os.path.join(self.his_directory("after-" + run), "file.bin")
                # The sender's store is looked for where its start line
                # says until it is made anew: ask the log then.
                self.send(first, dst)
                self.accepted(first)
                self.check_complete(dst, first)
                for name in (A, B):
                    remade = re.findall(r"U02001315 ([^|]*)\|([^|]*)\|([^|]*)\|",
                                        self.agents[name].log.read())
                    if run == "control":
                        self.assertEqual(remade, [])
                        continue
                    self.assertEqual(len(remade), 1, remade)
                    old, why, new = remade[0]
                    self.assertEqual(old, states[name])
                    self.assertIn(why, ("removed", "removed or renamed",
                                        "another entry is in its place (uid %d, mode 0777)"
                                        % self.user.uid))
                    self.assertNotEqual(new, old)
                    self.assertEqual(os.path.dirname(new), self.shared)
                    self.assertRegex(os.path.basename(new), r"^agent_state\.[0-9a-f]{16}$")
                    st = os.lstat(new)
                    self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o700))
                    states[name] = new
                # Nothing in his directories.
                for path in his:
                    self.assertEqual(os.listdir(path), [])
                    self.assertEqual(os.lstat(path).st_uid, self.user.uid)
                # A transfer killed with its receiver goes on after both
                # agents started again: each finds its directory again.
                dst = os.path.join(self.his_directory("killed-" + run), "file.bin")
                first, number = self.next_number(), self.next_number()
                record, temp, (inode, _) = self.killed_run(B, dst, first, first, b"0")
                self.kill(A)
                self.restart(A)
                for name in (A, B):
                    self.assertEqual(state_line(self.agents[name])[2], states[name])
                self.resumed_run(dst, number, first, record, inode)
                self.accepted(number)
                for path in his:
                    self.assertEqual(os.listdir(path), [])
        for path in his:
            os.rmdir(path)

    def remade(self, name, old):
        """Waits until the agent says that it made its state directory
        `old` again (2001315); the new one."""
        agent = self.agents[name]
        pattern = re.compile(r"U02001315 %s\|[^|]*\|([^|]*)\|" % re.escape(old))

        def seen():
            found = pattern.search(agent.log.read())
            return found.group(1) if found else None
        return agent._wait(seen, 120, "%s made again" % old)

    def test_a_state_directory_removed_while_a_transfer_runs_keeps_it_resumable(self):
        """While a transfer runs (a restart point confirmed), a cleaner
        removes both agents' state directories with all in them. Each agent
        makes its directory again (another name, said once: 2001315) when it
        next writes the transfer's state, and puts the store, its report and
        the record of the partial file there: beside the same run without
        the removal, the transfer killed with its receiver then goes on
        after both agents started again (fewer bytes, the same inode,
        MD5-equal), and no partial file stays."""
        for run in ("control", "removed"):
            with self.subTest(run=run):
                self.current = {name: self.state_directory(name) for name in (A, B)}
                dst = os.path.join(self.his_directory("running-" + run), "file.bin")
                first, number = self.next_number(), self.next_number()
                self.proxy.set_rate(self.KILLED_RUN_RATE, UP)
                self.addCleanup(self.proxy.set_rate, None)
                self.send(first, dst)
                record = self.wait_point(self.store_path(first))
                if run == "removed":
                    for name in (A, B):
                        # As a cleaner does: the agent may put a file there
                        # meanwhile, which the next pass takes.
                        while os.path.lexists(self.current[name]):
                            shutil.rmtree(self.current[name], ignore_errors=True)
                    for name in (A, B):
                        self.current[name] = self.remade(name, self.current[name])
                    # A point confirmed after the removal: in the store where
                    # the sender keeps it now.
                    record = self.wait_point(self.store_path(first), record["destination"][0])
                self.kill(B)
                self.proxy.set_rate(None)
                self.agents[A].wait_log("U00011409 %d" % first, timeout=120)
                record = read_record(self.store_path(first))
                self.check_points(record)
                temp = os.path.join(os.path.dirname(dst),
                                    temp_name(first, 0, agent_prefix(self.agents[B])))
                inode = os.stat(temp).st_ino
                self.kill(A)
                self.restart(A)
                self.restart(B)
                for name in (A, B):
                    self.assertEqual(state_line(self.agents[name])[2], self.current[name])
                self.resumed_run(dst, number, first, record, inode)
                self.accepted(number)


class WithoutDigests(RestartTestCase):
    """ft_use_md5 'N': every point carries the MD5 of no bytes, so a
    restart sends the whole file again."""

    USE_MD5 = b"N"
    # Every restart here sends the whole file: smaller, with points still.
    SIZE = 64 * MIB
    KILLED_RUN_RATE = 16 * MIB

    def test_a_restart_sends_the_whole_file(self):
        dst = os.path.join(self.work, "nodigest.bin")
        first = self.next_number()
        self.proxy.set_rate(self.KILLED_RUN_RATE, UP)
        self.addCleanup(self.proxy.set_rate, None)
        self.send(first, dst)
        store = self.store_path(first)
        self.wait_point(store)
        self.kill(A)
        self.proxy.set_rate(None)
        record = read_record(store)
        self.agents[B].wait_log("U00011409 %d" % first, timeout=120)
        empty = hashlib.md5().digest()
        self.assertEqual((record["source"][1], record["destination"][1]), (empty, empty))
        self.restart(A)
        before = self.proxy.count(UP)
        number = self.next_number()
        self.send(number, dst, b"1", first)
        self.check_complete(dst, number)
        self.assertGreater(self.proxy.count(UP) - before, self.SIZE)

    def test_restart_2_and_restart_1_without_a_store_send_the_whole_file(self):
        dst = os.path.join(self.work, "anew.bin")
        first = self.next_number()
        self.proxy.set_rate(self.KILLED_RUN_RATE, UP)
        self.addCleanup(self.proxy.set_rate, None)
        self.send(first, dst)
        store = self.store_path(first)
        self.wait_point(store)
        self.kill(A)
        self.proxy.set_rate(None)
        self.agents[B].wait_log("U00011409 %d" % first, timeout=120)
        self.restart(A)
        # Restart '2' deletes the earlier run's store first and starts anew.
        before = self.proxy.count(UP)
        number = self.next_number()
        self.send(number, dst, b"2", first)
        self.check_complete(dst, number)
        self.assertGreater(self.proxy.count(UP) - before, self.SIZE)
        self.assertFalse(os.path.exists(store))
        # Restart '1' of a run whose store is gone is restart '2'.
        os.remove(dst)
        before = self.proxy.count(UP)
        number = self.next_number()
        self.send(number, dst, b"1", first)
        self.check_complete(dst, number)
        self.assertGreater(self.proxy.count(UP) - before, self.SIZE)


if __name__ == "__main__":
    unittest.main()
