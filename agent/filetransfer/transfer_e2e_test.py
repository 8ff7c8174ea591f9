#!/usr/bin/python3
"""Agent-to-agent transfers end to end: two jxagent processes, AGENTA and
AGENTB, each logged on to a simulated server of its own
(tests/peers/sim_server.py); the server gives AGENTA an FTXSEND, AGENTA
opens a secured link to AGENTB and the files move with the real sender
and receiver threads. `md5sum` over both trees is the oracle; what the
server hears (FTXSENDQ, FTXSTA, FTXWRITE) must agree with it. Every wait
is for an event: a message, a log line, a file."""
import hashlib
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

_ROOT = os.environ.get("JX_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                        "..", "..")
sys.path.insert(0, os.path.join(_ROOT, "tests", "peers"))

import sim_server  # noqa: E402
import test_user  # noqa: E402
from agent_harness import install_program  # noqa: E402
from fault_proxy import UP, FaultProxy  # noqa: E402
from transfer_store import (agent_prefix, owner_mark, read_owner, read_records,  # noqa: E402
                            report_name, store_name, temp_name, write_empty_report)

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
    def agent_settings(cls):
        """Ini sections by agent name over the defaults."""
        return None

    @classmethod
    def setUpClass(cls):
        cls.agents, cls.servers, cls.cps = sim_server.start_transfer_agents(
            (A, B), settings=cls.agent_settings(), system=SYSTEM, ft_con_timeout=120)
        cls.work = tempfile.mkdtemp(prefix="ftx-e2e-")
        os.chmod(cls.work, 0o755)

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

    def final_status(self, sender, number, start=0):
        """The final FTXSTA ('F', 'E' or 'C') of transfer `number` at the
        server of `sender`, among its messages from `start` on."""
        cp = self.cps[sender]

        def final():
            return next((m for m in cp.transfers[start:] if m["name"] == "FTXSTA" and
                         m["ah_idnr"] == number and m["status_flag"] in (b"F", b"E", b"C")), None)
        if final() is None:
            cp.serve(lambda m: final(), what="the final FTXSTA of %d" % number, timeout=300)
        return final()

    def pair_requests(self, number, pairs, target, suffix="", **values):
        """FTXSEND `number` for each (sender, receiver, name) of `pairs`: a
        new source of SIZE random bytes, work/<name><suffix>.src, to
        `target`/<name>. (The messages, the sources' MD5s by name.)"""
        messages, digests = [], {}
        for sender, receiver, name in pairs:
            source = os.path.join(self.work, name + suffix + ".src")
            data = os.urandom(self.SIZE)
            with open(source, "wb") as f:
                f.write(data)
            digests[name] = hashlib.md5(data).hexdigest()
            messages.append(sim_server.ftxsend(
                number, receiver, b"127.0.0.1", self.agents[receiver].port,
                self.token(sender, receiver), dst_host=receiver, src_file=source.encode(),
                dst_file=os.path.join(target, name).encode(), **values))
        return messages, digests

    def wait_end(self, number):
        self.agents[A].wait_log("U00011408 %d" % number, timeout=600)
        self.agents[B].wait_log("U00011408 %d" % number, timeout=600)

    def outcome(self, number, timeout=60):
        """How the transfer ended, within `timeout` seconds: ("SENDQ", number)
        for a start that was refused, ("STA", flag, number) for its final
        FTXSTA; the agent has logged its end (11408 or 11409)."""
        cp = self.cps[A]

        def ended():
            for m in cp.transfers:
                if m.get("ah_idnr") != number:
                    continue
                if m["name"] == "FTXSENDQ" and m["msl_no"] != 0:
                    return ("SENDQ", m["msl_no"])
                if m["name"] == "FTXSTA" and m["status_flag"] in (b"F", b"E", b"C"):
                    return ("STA", m["status_flag"], m["msl_no"])
            return None
        if ended() is None:
            cp.serve(lambda m: ended() is not None, what="the end of %d" % number,
                     timeout=timeout)
        agent = self.agents[A]
        ends = ("U00011408 %d\r" % number, "U00011409 %d\r" % number)
        agent._wait(lambda: True if any(agent.logged(e) for e in ends) else None, timeout,
                    "the logged end of %d" % number)
        return ended()


class Transfers(TransferTestCase):
    """The agents run with [GLOBAL] logon 0 and anonymous transfers allowed;
    as root a test user of their own plants links and is named in requests."""

    user = None

    @classmethod
    def agent_settings(cls):
        if cls.user is None:
            return None
        return {name: {"GLOBAL": {"pam_service": cls.user.service}} for name in (A, B)}

    @classmethod
    def setUpClass(cls):
        if not test_user.available():
            cls.user = test_user.TestUser()
        try:
            super().setUpClass()
        except BaseException:
            if cls.user is not None:
                cls.user.remove()
            raise

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        if cls.user is not None:
            cls.user.remove()

    def need_user(self):
        if self.user is None:
            self.skipTest(test_user.available())

    def final_status(self, number):
        return [m for m in self.server_messages(number) if m["name"] == "FTXSTA"][-1]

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

    def test_links_planted_below_the_bases_lead_nowhere(self):
        """No user named, so the agents act as root: a link the user put into
        his destination tree (into a root-only directory) and one into his
        source tree (to a root 0600 file) are never followed; without the
        links the same transfer moves everything."""
        self.need_user()
        base = os.path.join(self.work, "planted")
        rootonly = os.path.join(base, "rootonly")
        os.makedirs(rootonly)
        os.chmod(base, 0o755)
        os.chmod(rootonly, 0o700)
        secret = os.path.join(base, "secret.dat")
        with open(secret, "wb") as f:
            f.write(b"root's own bytes")
        os.chmod(secret, 0o600)
        src, dst = os.path.join(base, "src"), os.path.join(base, "dst")
        for directory in (src, dst, os.path.join(src, "d00"), os.path.join(src, "d01")):
            os.makedirs(directory)
            self.user.own(directory, 0o755)
        for name in ("d00/a.dat", "d01/b.dat"):
            with open(os.path.join(src, name), "wb") as f:
                f.write(os.urandom(5000))
            self.user.own(os.path.join(src, name), 0o644)
        self.user.symlink(rootonly, os.path.join(dst, "d00"))
        # The leak would land in a plain directory of the destination.
        self.user.symlink(secret, os.path.join(src, "d01", "leak.dat"))
        self.send(7021, src + "/*", dst + "/*", wildcard=b"Y", subdir=b"Y", subdirstruct=1)
        self.assertEqual(self.final_status(7021)["status_flag"], b"E")
        self.assertEqual(os.listdir(rootonly), [])
        with open(os.path.join(dst, "d01", "b.dat"), "rb") as f, \
                open(os.path.join(src, "d01", "b.dat"), "rb") as g:
            self.assertEqual(f.read(), g.read())
        self.assertEqual(sorted(os.listdir(os.path.join(dst, "d01"))), ["b.dat"])
        self.agents[A].wait_log("U00011409 7021")
        # The same transfer without the links.
        os.unlink(os.path.join(dst, "d00"))
        os.unlink(os.path.join(src, "d01", "leak.dat"))
        self.send(7022, src + "/*", dst + "/*", wildcard=b"Y", subdir=b"Y", subdirstruct=1,
                  override=b"Y")
        self.wait_end(7022)
        self.assertEqual(tree_digest(dst), tree_digest(src))
        self.assertEqual(os.listdir(rootonly), [])

    def user_links(self, name):
        """The user's own directory `name` in his home: src/ with his file
        own.dat and dst/, all his; beside it, root's, a root-only (0700)
        directory holding a 0600 file secret.dat. The paths by role."""
        home = os.path.join(self.user.home, name)
        rootonly = os.path.join(self.work, name + "-rootonly")
        os.makedirs(rootonly)
        os.chmod(rootonly, 0o700)
        secret = os.path.join(rootonly, "secret.dat")
        with open(secret, "wb") as f:
            f.write(b"root's own bytes")
        os.chmod(secret, 0o600)
        for directory in (home, os.path.join(home, "src"), os.path.join(home, "dst")):
            os.makedirs(directory, exist_ok=True)
            self.user.own(directory, 0o755)
        own = os.path.join(home, "src", "own.dat")
        with open(own, "wb") as f:
            f.write(b"the user's bytes")
        self.user.own(own, 0o644)
        return home, rootonly, secret, own

    def test_a_users_own_links_lead_root_only_into_his_files(self):
        """No user named, so the agents act as root. Links the user made in
        his own directory, to a root-only directory (the destination's
        `dst/d00`, the source's `src/d00/secret.dat`) and to a root 0600 file
        at the source's own name, are refused: each transfer ends with its
        number, nothing lands in the root-only directory, nothing of the
        secret is written. The same transfers without the links work, and so
        do the user's links to his own directory and file."""
        self.need_user()
        home, rootonly, secret, own = self.user_links("links")
        src, dst = os.path.join(home, "src"), os.path.join(home, "dst")
        mine = os.path.join(home, "mine")
        os.makedirs(mine)
        self.user.own(mine, 0o755)
        self.user.symlink(rootonly, os.path.join(dst, "d00"))
        self.user.symlink(rootonly, os.path.join(src, "d00"))
        self.user.symlink(secret, os.path.join(src, "leak.dat"))
        self.user.symlink(mine, os.path.join(dst, "d01"))
        self.user.symlink(own, os.path.join(src, "mine.dat"))
        # Links at the destination's own name, to root's file and into root's directory.
        self.user.symlink(secret, os.path.join(dst, "over.dat"))
        self.user.symlink(os.path.join(rootonly, "new.dat"), os.path.join(dst, "into.dat"))
        # The destination's refusal is the file's (11483, the report's line),
        # the source's the transfer's own (63018). A link at the destination's
        # own name is a file that exists (63020), or is replaced by the file.
        at_destination = (("STA", b"E", 0), B, "U00011483 %d|" + dst + "/d00|1921 - ")
        at_source = (("SENDQ", 63018), A, "U00063018 %d|" + src)
        exists = (("STA", b"E", 0), B, "U00063020 %d|")
        cases = [
            # (number, source, destination, override, refused: (end, agent, log line), written)
            (7041, own, os.path.join(dst, "d00", "new.dat"), b"N", at_destination, None),
            (7042, os.path.join(src, "d00", "secret.dat"), os.path.join(dst, "a.dat"), b"N",
             at_source, None),
            (7043, os.path.join(src, "leak.dat"), os.path.join(dst, "b.dat"), b"N", at_source,
             None),
            (7044, own, os.path.join(dst, "d01", "new.dat"), b"N", None,
             os.path.join(mine, "new.dat")),
            (7045, os.path.join(src, "mine.dat"), os.path.join(dst, "c.dat"), b"N", None,
             os.path.join(dst, "c.dat")),
            (7046, own, os.path.join(dst, "over.dat"), b"N", exists, None),
            (7047, own, os.path.join(dst, "into.dat"), b"N", exists, None),
            (7048, own, os.path.join(dst, "over.dat"), b"Y", None, os.path.join(dst, "over.dat")),
            (7049, own, os.path.join(dst, "into.dat"), b"Y", None, os.path.join(dst, "into.dat")),
        ]
        for number, source, target, override, refused, written in cases:
            with self.subTest(number=number, source=source, target=target):
                self.send(number, source, target, override=override)
                end = self.outcome(number)
                if refused:
                    self.assertEqual(end, refused[0], end)
                    self.agents[refused[1]].wait_log(refused[2] % number)
                    if refused is not exists:
                        self.assertFalse(os.path.lexists(target), target)
                else:
                    self.assertEqual(end[:2], ("STA", b"F"), end)
                    self.assertFalse(os.path.islink(written))
                    with open(written, "rb") as f:
                        self.assertEqual(f.read(), b"the user's bytes")
                self.assertEqual(os.listdir(rootonly), ["secret.dat"])
                with open(secret, "rb") as f:
                    self.assertEqual(f.read(), b"root's own bytes")
        for path in (os.path.join(dst, "a.dat"), os.path.join(dst, "b.dat")):
            self.assertFalse(os.path.exists(path), path)
        # The same transfers without the links.
        for name in ("d00",):
            os.unlink(os.path.join(dst, name))
            os.unlink(os.path.join(src, name))
            os.makedirs(os.path.join(dst, name))
            os.makedirs(os.path.join(src, name))
        shutil.copy(own, os.path.join(src, "d00", "secret.dat"))
        os.unlink(os.path.join(src, "leak.dat"))
        shutil.copy(own, os.path.join(src, "leak.dat"))
        for number, source, target, _, _, _ in cases[:3]:
            with self.subTest(number=number + 10, source=source, target=target):
                self.send(number + 10, source, target)
                self.assertEqual(self.outcome(number + 10)[:2], ("STA", b"F"))
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), b"the user's bytes")

    # Run by the user: toggles each name between what it is and a link.
    # A link name (argv: "link", path, target, other) is replaced atomically
    # by a link to the other target; a directory (argv: "dir", path, target)
    # is moved aside for a link to the target, and moved back.
    SWAPPER = """import os, sys
items = [sys.argv[i:i + 4] for i in range(1, len(sys.argv), 4)]
i = 0
while True:
    for kind, path, target, other in items:
        try:
            if kind == "link":
                os.symlink((target, other)[i % 2], path + ".new")
                os.rename(path + ".new", path)
            elif os.path.islink(path):
                os.unlink(path)
                os.rename(path + ".away", path)
            elif os.path.isdir(path):
                os.rename(path, path + ".away")
                os.symlink(target, path)
        except OSError:
            pass
    i += 1
"""

    def test_every_tree_send_ends_while_the_user_swaps_his_links(self):
        """No user named. While the user, as fast as he can, swaps his links
        `in` (the source base) between his tree and a root-only one and `out`
        (the destination base) between his directory and a root-only one, and
        puts links to root-only directories in the place of directories of
        his tree and of the destinations' directories, tree sends run two at
        a time: every one ends within 60 s, with its final FTXSTA or the
        number of its refusal; nothing lands in the root-only directories,
        and no file but his own reaches the user's directory."""
        self.need_user()
        home, rootonly, _, _ = self.user_links("race")
        mine, theirs = os.path.join(home, "mine"), os.path.join(self.work, "race-roottree")
        tree = os.path.join(home, "tree")
        os.makedirs(mine)
        self.user.own(mine, 0o755)
        self.make_tree(tree, 60)
        for directory, _, names in os.walk(tree):
            self.user.own(directory, 0o755)
            for name in names:
                self.user.own(os.path.join(directory, name), 0o644)
        self.make_tree(theirs, 20)
        os.chmod(theirs, 0o700)
        before = tree_digest(rootonly) + tree_digest(theirs)
        numbers = list(range(7101, 7121))
        self.user.symlink(tree, os.path.join(home, "in"))
        self.user.symlink(mine, os.path.join(home, "out"))
        items = [("link", os.path.join(home, "in"), tree, theirs),
                 ("link", os.path.join(home, "out"), mine, rootonly)]
        items += [("dir", os.path.join(tree, "d%02d" % i), theirs, "") for i in range(0, 40, 7)]
        items += [("dir", os.path.join(mine, "n%d" % n), rootonly, "") for n in numbers]
        swapper = subprocess.Popen([sys.executable, "-c", self.SWAPPER] +
                                   [a for item in items for a in item],
                                   user=self.user.uid, group=self.user.gid, extra_groups=[])
        self.addCleanup(swapper.wait)
        self.addCleanup(swapper.kill)
        ends = {}
        for first in range(0, len(numbers), 2):
            pair = numbers[first:first + 2]
            for number in pair:
                self.send(number, os.path.join(home, "in") + "/*",
                          os.path.join(home, "out", "n%d" % number) + "/*", wildcard=b"Y",
                          subdir=b"Y", subdirstruct=1, override=b"Y")
            for number in pair:
                ends[number] = self.outcome(number)
        swapper.kill()
        self.assertEqual(sorted(ends), numbers)
        self.assertEqual(tree_digest(rootonly) + tree_digest(theirs), before)
        # Every file that reached the user's directory is one of his own tree's.
        own = {line[:32] for line in tree_digest(tree).split(b"\n") if line[:1] not in b"."}
        arrived = {line[:32] for line in tree_digest(mine).split(b"\n") if line[:1] not in b"."}
        self.assertLessEqual(arrived, own)

    def test_a_named_user_is_logged_on_whatever_the_logon_switch(self):
        """[GLOBAL] logon 0 and anonymous transfers allowed: a request naming
        the user runs as the user."""
        self.need_user()
        home = self.user.home
        src = os.path.join(home, "named.src")
        with open(src, "wb") as f:
            f.write(b"the user's bytes")
        self.user.own(src, 0o600)
        login = self.user.name.encode()

        def send(number, password):
            cipher = self.user.cipher(number, password)
            self.send(number, src, os.path.join(home, "named%d.dst" % number),
                      src_logininfo=login, dst_logininfo=login, src_pwd=cipher, dst_pwd=cipher)
        send(7031, None)
        self.wait_end(7031)
        made = os.stat(os.path.join(home, "named7031.dst"))
        self.assertEqual((made.st_uid, made.st_gid), (self.user.uid, self.user.gid))

    def test_a_refused_logon_gives_its_number_on_both_sides(self):
        """A user the system does not know is 63032 "could not be found", a
        wrong password 63031, on the side that names the user and, through
        FTXRECVQ, the sender's (the server's FTXSENDQ carries the number);
        nothing is written."""
        unknown = b"jxnosuchuser"
        cases = [(7033, unknown, b"", 63032, (A,)), (7034, b"", unknown, 63032, (A, B))]
        if self.user is not None:
            login = self.user.name.encode()
            cases += [(7032, login, login, 63031, (A,)), (7035, b"", login, 63031, (A, B))]
        src = os.path.join(self.work, "refused.src")
        with open(src, "wb") as f:
            f.write(b"bytes nobody receives")
        os.chmod(src, 0o644)
        cp = self.cps[A]
        for number, source_user, destination_user, expected, logged in cases:
            with self.subTest(number=number):
                cipher = test_user.server_cipher(number, "wrong")
                dst = os.path.join(self.work, "refused%d.dst" % number)
                self.send(number, src, dst, src_logininfo=source_user,
                          dst_logininfo=destination_user, src_pwd=cipher if source_user else b"",
                          dst_pwd=cipher if destination_user else b"")

                def refused():
                    return [m for m in cp.transfers
                            if m["name"] == "FTXSENDQ" and m["ah_idnr"] == number]
                if not refused():
                    cp.serve(lambda m: refused(), what="FTXSENDQ of %d" % number)
                self.assertEqual(refused()[0]["msl_no"], expected)
                user = (source_user or destination_user).decode()
                # The reason in this host's words: its account database's, PAM's.
                reason = ("no such user on this host" if expected == 63032
                          else "Authentication failure (pam_authenticate)")
                for name in logged:
                    self.agents[name].wait_log("U%08d %d|%s|%s|" % (expected, number, user, reason))
                self.agents[A].wait_log("U00011409 %d" % number)
                self.assertFalse(os.path.lexists(dst))

    def test_z_both_agents_stop_cleanly(self):
        """Last: both agents stop; the sanitizers found nothing."""
        for name in (A, B):
            self.cps[name].send_shutdown()
            self.cps[name].expect("EXSTOP")
            self.assertEqual(self.agents[name].wait_exit(), 0)
            self.assertNotIn(b"Sanitizer", self.agents[name].output("stderr.txt"))


class HostileTestCase(test_user.HisFilesAndRoots, TransferTestCase):
    """A case with the test user's files and root's beside them."""


class HostileUser(HostileTestCase):
    """No user named: both agents act as root, and AGENTA reaches AGENTB
    through the fault proxy, which holds a transfer's stream at a known point
    with the target's file open on B. A test user, with his own ids, puts a
    hard link to a file of root's in the place of the temporary file or the
    target while B writes into his directory (or before the transfer), and
    swaps his own file with a root 0600 file under his link while transfers
    read it. Root's files keep their bytes, owner and mode, none of their
    bytes is sent; the same transfers without the attack work, and so does
    his link to his own file."""

    OLD = b"his old bytes\n"
    HIS = b"the user's own bytes, his alone\n"
    ROOTS = b"root's 0600 bytes, never the user's\n"
    SIZE = 4 << 20
    # The stream stops here, far past the file's open (the sender has at most
    # async_quit_max blocks of 32 KiB unconfirmed) and well before its end.
    HOLD_AT = 1 << 20
    # Transfers the swap race runs (four at a time): on code that opens a
    # checked name again about one in forty of them sent root's file.
    RACE_ROUNDS = 200

    @classmethod
    def setUpClass(cls):
        reason = test_user.available()
        if reason:
            raise unittest.SkipTest(reason)
        cls.user = test_user.TestUser(suffix="h")
        try:
            super().setUpClass()
            cls.proxy = FaultProxy(cls.agents[B].port)
        except BaseException:
            cls.user.remove()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.proxy.close()
        super().tearDownClass()
        cls.user.remove()

    def send(self, number, src, dst, **values):
        """FTXSEND with AGENTB's address the proxy's."""
        message = sim_server.ftxsend(number, B, b"127.0.0.1", self.proxy.port,
                                     self.token(A, B), dst_host=B, src_file=src.encode(),
                                     dst_file=dst.encode(), **values)
        self.cps[A].send_ftxsend(message)

    def held_transfer(self, number, src, dst, attack, **values):
        """The transfer, its stream held at HOLD_AT while `attack()` runs;
        how it ended (outcome)."""
        rule = self.proxy.stall_after(UP, self.HOLD_AT)
        self.addCleanup(self.proxy.clear_faults)
        self.send(number, src, dst, **values)
        self.proxy.wait_fired(rule, timeout=120)
        self.agents[B].wait_log("U00011411 %d|" % number)
        attack()
        self.proxy.clear_faults()
        return self.outcome(number, timeout=120)

    def test_a_hard_link_to_roots_file_in_place_of_what_root_writes(self):
        """Replace (override 'Y', through the temporary file) and append
        ('A', in place) into his own file: while the stream is held he
        replaces the temporary file, or the target, with a hard link to a
        file of root's; or the target is such a link before the transfer.
        With fs.protected_hardlinks 1 he may link only a file he may write
        (root's 0666), with 0 any (root's 0600). Root's file keeps its bytes,
        owner and mode: the move of a swapped temporary file is refused
        (63039), a replaced target is replaced by the file with his old
        file's owner and mode, the append goes to his file that was opened,
        a target linked before is refused (63018); without the attack both
        work."""
        src = os.path.join(self.work, "hard.src")
        with open(src, "wb") as f:
            f.write(os.urandom(self.SIZE))
        with open(src, "rb") as f:
            data = f.read()

        def temporary(directory):
            names = [n for n in os.listdir(directory) if n.endswith(".tmp")]
            self.assertEqual(len(names), 1, names)
            return os.path.join(directory, names[0])

        def target(directory):
            return os.path.join(directory, "f.dat")
        cases = [
            # (override, the name he replaces while B writes (None: the target
            # before), ends, B's log line, what his old file holds, what the target holds)
            (b"Y", temporary, b"E", "U00063039 %d|", self.OLD, self.OLD),
            (b"Y", target, b"F", None, self.OLD, data),
            (b"A", target, b"F", None, self.OLD + data, None),
            (b"Y", None, b"E", "U00063018 %d|", self.OLD, None),
            (b"A", None, b"E", "U00063018 %d|", self.OLD, None),
        ]
        number = 7600
        for protected, mode in ((1, 0o666), (0, 0o600)):
            for override, replaced, ends, logged, kept, written in cases:
                number += 1
                with self.subTest(protected=protected, override=override, replaced=replaced), \
                        test_user.protected_hardlinks(protected):
                    directory = self.his_directory("hard%d" % number)
                    dst = self.his_file(os.path.join(directory, "f.dat"), self.OLD)
                    # His second name of his file: where what went to it is seen.
                    os.link(dst, os.path.join(directory, "kept"))
                    roots = self.roots_file(directory + ".root", mode)
                    if replaced is None:
                        self.user.hard_link(roots, dst)
                        self.send(number, src, dst, override=override)
                        end = self.outcome(number)
                    else:
                        end = self.held_transfer(
                            number, src, dst,
                            lambda: self.user.hard_link(roots, replaced(directory)),
                            override=override)
                    self.assert_roots(roots, mode)
                    with open(os.path.join(directory, "kept"), "rb") as f:
                        self.assertEqual(f.read(), kept)
                    self.assertEqual(end[:2], ("STA", ends), end)
                    if logged:
                        self.agents[B].wait_log(logged % number)
                    if written is not None:
                        with open(dst, "rb") as f:
                            self.assertEqual(f.read(), written)
                        st = os.stat(dst)
                        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)),
                                         (self.user.uid, self.user.gid, 0o640))
        for override, written in ((b"Y", data), (b"A", self.OLD + data)):
            number += 1
            with self.subTest(override=override, attack=None):
                directory = self.his_directory("hard%d" % number)
                dst = self.his_file(os.path.join(directory, "f.dat"), self.OLD)
                self.send(number, src, dst, override=override)
                self.assertEqual(self.outcome(number)[:2], ("STA", b"F"))
                with open(dst, "rb") as f:
                    self.assertEqual(f.read(), written)
                st = os.stat(dst)
                self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)),
                                 (self.user.uid, self.user.gid, 0o640))
                self.assertEqual(os.listdir(directory), ["f.dat"])

    def test_second_names_in_tmp_are_neither_read_nor_written(self):
        """With fs.protected_hardlinks 0 he puts a hard link to a root 0600
        file in /tmp, root's sticky directory: as the target of an append
        ('A') or a replacement ('Y') it is refused on B (63018), as a source
        on A (63018): root's file keeps its bytes, owner and mode and none of
        them is sent. The same transfers on a file of his own in /tmp work."""
        src = os.path.join(self.work, "tmp.src")
        with open(src, "wb") as f:
            f.write(self.HIS * 1000)
        roots = self.roots_file(os.path.join(self.work, "tmp.root"))
        names = []

        def in_tmp(name):
            path = "/tmp/jx7-ftx-%d-%s" % (os.getpid(), name)
            names.append(path)
            return path
        self.addCleanup(lambda: [os.unlink(p) for p in names if os.path.lexists(p)])
        number = 7920
        for override in (b"A", b"Y"):
            with self.subTest(override=override):
                number += 1
                linked = in_tmp("hl-" + override.decode())
                with test_user.protected_hardlinks(0):
                    self.user.hard_link(roots, linked, replace=False)
                    self.send(number, src, linked, override=override)
                    self.assertEqual(self.outcome(number)[:2], ("STA", b"E"))
                self.agents[B].wait_log("U00063018 %d|" % number)
                self.assert_roots(roots)
                number += 1
                his = self.his_file(in_tmp("his-" + override.decode()), self.OLD)
                self.send(number, src, his, override=override)
                self.assertEqual(self.outcome(number)[:2], ("STA", b"F"))
                with open(his, "rb") as f:
                    self.assertEqual(f.read(), (self.OLD if override == b"A" else b"") +
                                     self.HIS * 1000)
        number += 1
        linked = in_tmp("hl-source")
        dst = os.path.join(self.work, "tmp-source.dst")
        with test_user.protected_hardlinks(0):
            self.user.hard_link(roots, linked, replace=False)
            self.send(number, linked, dst)
            self.assertEqual(self.outcome(number), ("SENDQ", 63018))
        self.agents[A].wait_log("U00063018 %d|%s|" % (number, linked))
        self.assertFalse(os.path.exists(dst))
        self.assert_roots(roots)
        number += 1
        his = self.his_file(in_tmp("his-source"), self.HIS)
        self.send(number, his, dst)
        self.assertEqual(self.outcome(number)[:2], ("STA", b"F"))
        with open(dst, "rb") as f:
            self.assertEqual(f.read(), self.HIS)

    def test_a_temporary_name_he_planted_costs_only_another_name(self):
        """Transfer ids come in sequence: he makes the temporary name of the
        next transfer's file in /tmp before it begins. A new file (override
        'N') and a replacement ('Y') there end 'F' with the source's bytes,
        written under another name, and his file keeps his bytes under its
        name; the same transfers without his file work."""
        src = os.path.join(self.work, "planted.src")
        with open(src, "wb") as f:
            f.write(os.urandom(300000))
        with open(src, "rb") as f:
            data = f.read()
        number = 7940
        for override in (b"N", b"Y"):
            for planted in (False, True):
                with self.subTest(override=override, planted=planted):
                    number += 1
                    dst = "/tmp/jx7-ftx-%d-%d" % (os.getpid(), number)
                    temp = os.path.join("/tmp", temp_name(number, 0, agent_prefix(self.agents[B])))
                    for path in (dst, temp):
                        self.addCleanup(lambda p=path: os.path.lexists(p) and os.unlink(p))
                    if override == b"Y":
                        with open(dst, "wb") as f:
                            f.write(b"old")
                    if planted:
                        inode = self.planted(temp)
                    self.send(number, src, dst, override=override)
                    self.assertEqual(self.outcome(number)[:2], ("STA", b"F"))
                    with open(dst, "rb") as f:
                        self.assertEqual(f.read(), data)
                    if planted:
                        self.assert_planted(temp, inode)
                    else:
                        self.assertFalse(os.path.exists(temp))

    def test_root_writes_again_through_his_link_to_his_directory(self):
        """His link `in` leads to his own directory. A first transfer
        through it makes root's file there; a second replaces it ('Y') and
        a third appends to it ('A'): each ends 'F' with the file as sent, as
        the same transfers without the link do. Root's file there is still
        not read through his link: the source is refused (63018), the line
        naming why (not the link owner's file)."""
        inbox = self.his_directory("inbox")
        link = os.path.join(self.user.home, "in")
        self.user.symlink(inbox, link)
        first, second = os.path.join(self.work, "again1.src"), os.path.join(self.work, "again2.src")
        for path, size in ((first, 70000), (second, 90000)):
            with open(path, "wb") as f:
                f.write(os.urandom(size))
        data = {}
        for path in (first, second):
            with open(path, "rb") as f:
                data[path] = f.read()
        number = 7970
        for via in (link, inbox):
            with self.subTest(via=via):
                dst = os.path.join(via, "again-%s.dat" % os.path.basename(via))
                for src, override, expected in (
                        (first, b"N", data[first]), (second, b"Y", data[second]),
                        (first, b"A", data[second] + data[first])):
                    number += 1
                    self.send(number, src, dst, override=override)
                    self.assertEqual(self.outcome(number)[:2], ("STA", b"F"))
                    with open(dst, "rb") as f:
                        self.assertEqual(f.read(), expected)
                st = os.stat(dst)
                self.assertEqual((st.st_uid, st.st_nlink), (0, 1))
                self.assertEqual(sorted(n for n in os.listdir(inbox) if n.endswith(".tmp")), [])
        number += 1
        source = os.path.join(link, "again-inbox.dat")
        self.send(number, source, os.path.join(self.work, "again.dat"))
        self.assertEqual(self.outcome(number), ("SENDQ", 63018))
        self.agents[A].wait_log("U00063018 %d|%s|" % (number, source))
        self.assertIn("not the link owner's file", self.agents[A].log.read())
        self.assertFalse(os.path.exists(os.path.join(self.work, "again.dat")))

    def test_the_temporary_file_of_a_replacement_is_roots_alone_while_written(self):
        """Override 'Y' of a root 0600 file in a root 0755 directory, and a
        new file beside it: while the stream is held, the temporary file is
        root's 0600 and the user's open of it fails (EACCES), where it used
        to give him the new bytes; at the end the replacement has the
        replaced file's owner and mode, the new file 0666 less the umask."""
        src = os.path.join(self.work, "private.src")
        with open(src, "wb") as f:
            f.write(os.urandom(self.SIZE))
        with open(src, "rb") as f:
            data = f.read()
        folder = os.path.join(self.work, "private")
        os.makedirs(folder)
        os.chmod(folder, 0o755)
        mask = os.umask(0)
        os.umask(mask)
        for number, name, replaced, mode in ((7951, "f.dat", True, 0o600),
                                             (7952, "new.dat", False, 0o666 & ~mask)):
            with self.subTest(replaced=replaced):
                dst = os.path.join(folder, name)
                if replaced:
                    self.roots_file(dst)
                seen = []

                def look():
                    names = [n for n in os.listdir(folder) if n.endswith(".tmp")]
                    self.assertEqual(len(names), 1, names)
                    temp = os.path.join(folder, names[0])
                    st = os.stat(temp)
                    seen.append((st.st_uid, stat.S_IMODE(st.st_mode)))
                    self.assertFalse(self.user.can_read(temp), temp)
                end = self.held_transfer(number, src, dst, look, override=b"Y")
                self.assertEqual(seen, [(0, 0o600)])
                self.assertEqual(end[:2], ("STA", b"F"), end)
                with open(dst, "rb") as f:
                    self.assertEqual(f.read(), data)
                st = os.stat(dst)
                self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, mode))
        self.assertEqual(sorted(os.listdir(folder)), ["f.dat", "new.dat"])

    def test_swapping_his_file_with_roots_under_his_link(self):
        """The source is named through his link to his own file; beside it
        in his directory lies a root 0600 file. His link works; then, while
        a process of his swaps the two names (RENAME_EXCHANGE) as fast as it
        can, transfer after transfer (four at a time) through the link either
        delivers his bytes or is refused: none delivers root's, and the sizes
        the server hears are his file's."""
        directory = self.his_directory("race")
        mine = self.his_file(os.path.join(directory, "mine"), self.HIS, 0o644)
        secret = self.roots_file(os.path.join(directory, "secret"))
        link = os.path.join(directory, "link")
        self.user.symlink(mine, link)
        out = os.path.join(self.work, "race")
        os.makedirs(out)
        self.send(7700, link, os.path.join(out, "first.dat"))
        self.assertEqual(self.outcome(7700)[:2], ("STA", b"F"))
        with open(os.path.join(out, "first.dat"), "rb") as f:
            self.assertEqual(f.read(), self.HIS)
        swapper = self.user.swapper(mine, secret)
        self.addCleanup(swapper.stop)
        numbers = list(range(7701, 7701 + self.RACE_ROUNDS))
        ends = {}
        for first in range(0, len(numbers), 4):
            batch = numbers[first:first + 4]
            for number in batch:
                self.send(number, link, os.path.join(out, "%d.dat" % number))
            for number in batch:
                ends[number] = self.outcome(number)
        swapper.stop()
        delivered = []
        for number in numbers:
            path = os.path.join(out, "%d.dat" % number)
            got = None
            if os.path.exists(path):
                with open(path, "rb") as f:
                    got = f.read()
            delivered.append(got)
            self.assertNotEqual(got, self.ROOTS, number)
            if ends[number][:2] == ("STA", b"F"):
                self.assertEqual(got, self.HIS, number)
        self.assertIn(self.HIS, delivered)
        for m in self.cps[A].transfers:
            if m["name"] == "FTXSENDQ" and m.get("ah_idnr") in ends and m["msl_no"] == 0:
                self.assertEqual(m["size_total"], len(self.HIS), m)
        for path in (mine, secret):
            if os.stat(path).st_uid == 0:
                self.assert_roots(path)


class OneIniName(TransferTestCase):
    """Two receiving agents whose ini files share a name (each installation
    has its `agent.ini`, so their temporary files carry one prefix; two
    hosts' default agents writing into one NFS directory are alike), each
    sent transfer 7 by a sender of its own, whose servers number alike:
    both write into one directory at once, and neither takes the other's
    temporary name. Three rounds (each replacing the files of the round
    before): every transfer ends 'F' with its file."""

    SENDERS = (S1, S2) = (b"SENDER1", b"SENDER2")
    RECEIVERS = (R1, R2) = (b"RECEIVER1", b"RECEIVER2")
    SIZE = 4 << 20

    @classmethod
    def setUpClass(cls):
        cls.agents, cls.servers, cls.cps = sim_server.start_transfer_agents(
            cls.SENDERS + cls.RECEIVERS, system=SYSTEM, ft_con_timeout=120)
        cls.work = tempfile.mkdtemp(prefix="ftx-one-ini-name-")
        os.chmod(cls.work, 0o755)

    def test_two_agents_of_one_ini_name_write_transfer_7_into_one_directory(self):
        prefixes = {agent_prefix(self.agents[r]) for r in self.RECEIVERS}
        self.assertEqual(len(prefixes), 1, prefixes)
        target = os.path.join(self.work, "in")
        os.mkdir(target)
        number = 7
        pairs = ((self.S1, self.R1, "a"), (self.S2, self.R2, "b"))
        for turn in range(3):
            with self.subTest(round=turn):
                seen = {s: len(self.cps[s].transfers) for s, _, _ in pairs}
                messages, digests = self.pair_requests(number, pairs, target, str(turn),
                                                       override=b"Y")
                for (sender, _, _), message in zip(pairs, messages):
                    self.cps[sender].send_ftxsend(message)
                for sender, receiver, name in pairs:
                    final = self.final_status(sender, number, seen[sender])
                    self.assertEqual((final["status_flag"], final["files_successful"]),
                                     (b"F", 1), (sender, final))
                    self.agents[receiver].wait_log("U00011408 %d" % number, count=turn + 1)
                    with open(os.path.join(target, name), "rb") as f:
                        self.assertEqual(hashlib.md5(f.read()).hexdigest(), digests[name], name)
                self.assertEqual(sorted(os.listdir(target)), ["a", "b"])  # no temporary file


class SharedInstallations(TransferTestCase):
    """Two installations made as install/README.md's recipe for several
    agents makes them: in each, the default agent (bin/jxagent.ini) and a
    second one (bin/agent2.ini) run one copy of the program and share its
    Temp/. Every agent has a server of its own, and the servers number their
    transfers alike: the senders' servers send FTXSEND 7 at once, each to its
    sender, which sends to its partner of the other installation, and both
    receivers write into one directory. Planted in the senders' Temp/: old
    stores and reports of the default agent, of the second and of a third
    that does not run, and stores as the layout writes them (as an earlier
    release wrote them) for FTXINF. The second sender's housekeeping is due
    soon after its logon, the default one's not for hours."""

    SENDERS = (S1, S2) = (b"SENDER1", b"SENDER2")
    RECEIVERS = (R1, R2) = (b"RECEIVER1", b"RECEIVER2")
    SIZE = 8 << 20
    LEAD_SECONDS = 4
    OLD = range(5000, 5020)
    GOLDEN = os.path.join(_ROOT, "agent", "filetransfer", "testdata", "status_store_golden.py")

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="ftx-installations-")
        os.chmod(cls.work, 0o755)
        programs, ini_paths, settings, cls.temp = {}, {}, {}, {}
        try:
            for installation, names in (("senders", cls.SENDERS), ("receivers", cls.RECEIVERS)):
                bin_dir = os.path.join(cls.work, installation, "bin")
                program = install_program(bin_dir)
                temp = os.path.join(cls.work, installation, "Temp")
                os.mkdir(temp)
                for name, ini in zip(names, ("jxagent.ini", "agent2.ini")):
                    programs[name], ini_paths[name] = program, os.path.join(bin_dir, ini)
                    cls.temp[name] = temp
                    # Temp/ as the program's relative default names it.
                    settings[name] = {"VARIABLES": {"JX_EX_PATH_TEMP": None}}
            cls.plant(cls.temp[cls.S1])
            # The time of day taken when the logon answer goes.
            environments = {
                cls.S2: {"ft_rst_check": lambda: sim_server.abs_time(time.time() +
                                                                     cls.LEAD_SECONDS)},
                cls.S1: {"ft_rst_check": lambda: sim_server.abs_time(time.time() + 12 * 3600)}}
            cls.agents, cls.servers, cls.cps = sim_server.start_transfer_agents(
                cls.SENDERS + cls.RECEIVERS, settings=settings, program=programs,
                ini_paths=ini_paths, environments=environments, system=SYSTEM,
                ft_con_timeout=120, ft_rst_life=1)
        except BaseException:
            shutil.rmtree(cls.work, ignore_errors=True)
            raise

    @classmethod
    def plant(cls, temp):
        old = time.time() - 10 * 86400
        for prefix in ("", "agent2_", "agent3_"):
            for number in cls.OLD:
                for name in (store_name(number, prefix), report_name(number, prefix)):
                    path = os.path.join(temp, name)
                    with open(path, "w"):
                        pass
                    os.utime(path, (old, old))
        source = os.path.join(cls.work, "earlier.src")
        with open(source, "wb") as f:
            f.write(b"earlier")
        # 8 as an earlier release wrote it (no owner, readable by others), 10
        # recording the default agent, 9 under the second agent's prefix.
        for prefix, number, owner in (("", 8, []), ("agent2_", 9, []), ("", 10, ["SENDER1"])):
            subprocess.run(["/usr/bin/python3", cls.GOLDEN,
                            os.path.join(temp, store_name(number, prefix)), str(number), "7", "99",
                            source, source, "one", "", "0", "0"] + owner, check=True)
            write_empty_report(os.path.join(temp, report_name(number, prefix)), number)
            for name in (store_name(number, prefix), report_name(number, prefix)):
                os.chmod(os.path.join(temp, name), 0o644)

    def test_transfers_of_one_number_at_once_end_right_under_each_agents_names(self):
        number = 7
        target = os.path.join(self.work, "in")
        os.mkdir(target)
        pairs = ((self.S1, self.R1, "a"), (self.S2, self.R2, "b"))
        messages, digests = self.pair_requests(number, pairs, target)
        for (sender, _, _), message in zip(pairs, messages):
            self.cps[sender].send_ftxsend(message)

        for sender, receiver, name in pairs:
            final = self.final_status(sender, number)
            self.assertEqual((final["status_flag"], final["files_total"],
                              final["files_successful"], final["sent_size"]),
                             (b"F", 1, 1, self.SIZE), sender)
            sendq = [m for m in self.cps[sender].transfers
                     if m["name"] == "FTXSENDQ" and m["ah_idnr"] == number]
            self.assertEqual([(m["msl_no"], m["files_total"], m["size_total"]) for m in sendq],
                             [(0, 1, self.SIZE)], sender)
            self.agents[receiver].wait_log("U00011408 %d" % number)
            with open(os.path.join(target, name), "rb") as f:
                self.assertEqual(hashlib.md5(f.read()).hexdigest(), digests[name], name)
        self.assertEqual(sorted(os.listdir(target)), ["a", "b"])  # no temporary file left

        # Each sender's store and report under its own names, holding its own source.
        temp = self.temp[self.S1]
        for store, report, name in (("FT7.sts", "O7.ftx", "a"),
                                    ("agent2_FT7.sts", "agent2_O7.ftx", "b")):
            records = read_records(os.path.join(temp, store))
            self.assertEqual([(r["name"], r["status"]) for r in records],
                             [(os.path.join(self.work, name + ".src"), "C")], store)
            self.assertTrue(os.path.exists(os.path.join(temp, report)), report)
        receivers = os.listdir(self.temp[self.R1])
        self.assertEqual([n for n in receivers if n.endswith((".sts", ".ftx"))], [])

    def test_each_agent_finds_its_own_stores_only(self):
        # FT8.sts and FT10.sts are named as the default agent names its
        # stores, and as every agent named them before; agent2_FT9.sts as the
        # second one does. FT8.sts records no owner, as an earlier release
        # left it, and nothing else in it tells which agent made it: FTXINF,
        # which names nothing but the id, does not answer with it (63047,
        # logged once) and leaves it and its report exactly as they lie.
        temp = self.temp[self.S1]
        names = (store_name(8), report_name(8))
        before = {name: os.stat(os.path.join(temp, name)) for name in names}
        planted = self.snapshot(*names)
        for sender, number, found in ((self.S1, 8, False), (self.S2, 8, False),
                                      (self.S2, 9, True), (self.S1, 9, False),
                                      (self.S1, 10, True), (self.S2, 10, False)):
            answer = self.information(sender, number)
            self.assertEqual(answer["quitt"], b"OK" if found else b"NK", (sender, number, answer))
        self.round_trip(self.S1)
        said = self.refusals(store_name(8))
        self.assertEqual(len(said), 1, said)
        self.assertIn("earlier release, no source", said[0])
        self.assertEqual([m for m in self.cps[self.S1].transfers if m.get("ah_idnr") == 8], [])
        self.assertEqual(self.snapshot(*names), planted)
        for name in names:
            after = os.stat(os.path.join(temp, name))
            self.assertEqual(
                (after.st_mode, after.st_uid, after.st_ino, after.st_mtime_ns, after.st_ctime_ns),
                (before[name].st_mode, before[name].st_uid, before[name].st_ino,
                 before[name].st_mtime_ns, before[name].st_ctime_ns), name)
            self.assertEqual(stat.S_IMODE(after.st_mode), 0o644, name)

    def test_one_agents_housekeeping_leaves_the_others_stores(self):
        temp = self.temp[self.S2]

        def planted(prefix):
            return [os.path.join(temp, name(number, prefix)) for number in self.OLD
                    for name in (store_name, report_name)]
        prefix = agent_prefix(self.agents[self.S2])
        self.assertEqual(prefix, "agent2_")
        deadline = time.monotonic() + self.LEAD_SECONDS + 120
        while any(os.path.exists(path) for path in planted(prefix)):
            self.assertLess(time.monotonic(), deadline, "the second agent's old stores are there")
            self.round_trip(self.S2)
        for other in ("", "agent3_"):
            for path in planted(other):
                self.assertTrue(os.path.exists(path), path)
        self.assertFalse(self.agents[self.S2].logged("U00011494"))

    # Stores under the names every agent used before agents had prefixes,
    # which the default agent still uses: after an upgrade those the second
    # agent left lie there beside the default agent's own. A store is the
    # default agent's only when it records it as its owner or, where an
    # earlier release recorded none, when the request's source is the
    # store's; anything else stays as it is, named once in the log.

    def small_transfer(self, sender, number, source, data, **values):
        """FTXSEND of `data` written to `source`, from `sender` to the other
        installation's agent of its kind; the numbers of its FTXSENDQ, the
        final FTXSTA's state and counts, and whether the file arrived whole."""
        receiver = self.RECEIVERS[self.SENDERS.index(sender)]
        with open(source, "wb") as f:
            f.write(data)
        target = os.path.join(self.work, "in-stores", "%s-%d" % (sender.decode(), number))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        self.cps[sender].send_ftxsend(sim_server.ftxsend(
            number, receiver, b"127.0.0.1", self.agents[receiver].port,
            self.token(sender, receiver), dst_host=receiver, src_file=source.encode(),
            dst_file=target.encode(), **values))
        final = self.final_status(sender, number)
        sendq = [m["msl_no"] for m in self.cps[sender].transfers
                 if m["name"] == "FTXSENDQ" and m["ah_idnr"] == number]
        self.agents[receiver].wait_log("U00011408 %d" % number)
        with open(target, "rb") as f:
            arrived = f.read() == data
        return sendq, (final["status_flag"], final["files_total"], final["files_successful"]), \
            arrived

    def information(self, sender, number):
        cp = self.cps[sender]
        cp.send_request("FTXINF", {"ah_idnr": number}, module=b"JXFTXEX", number=number)
        return cp.serve(lambda m: m is not None and m["name"] == "QUITT", what="QUITT")

    def refusals(self, name):
        """What the default agent's 63047 lines say after the path of its
        Temp/ file `name`, line by line."""
        return [line.split("/%s: " % name, 1)[1] for line in
                self.agents[self.S1].log.read().splitlines()
                if "U00063047 " in line and "/%s: " % name in line]

    def snapshot(self, *names):
        temp = self.temp[self.S1]
        found = {}
        for name in names:
            with open(os.path.join(temp, name), "rb") as f:
                found[name] = f.read()
        return found

    def test_the_second_agents_stores_under_the_earlier_naming_stay_its_own(self):
        temp, default = self.temp[self.S1], self.agents[self.S1]
        second_prefix = "%s_" % os.path.splitext(os.path.basename(default.program))[0]
        # The second agent's transfers 31 and 32, its stores and reports then
        # put under the earlier naming, as it left them before the upgrade.
        for number in (31, 32):
            source = os.path.join(self.work, "second-%d.src" % number)
            self.assertEqual(self.small_transfer(self.S2, number, source, b"theirs" * 999),
                             ([0], (b"F", 1, 1), True))
            for name in (store_name, report_name):
                shutil.copyfile(os.path.join(temp, name(number, "agent2_")),
                                os.path.join(temp, name(number)))
                # Each records the agent that made it.
                self.assertEqual(read_owner(os.path.join(temp, name(number))),
                                 owner_mark("SENDER2"))
        theirs = self.snapshot(*[name(n) for n in (31, 32) for name in (store_name, report_name)])

        # FTXINF: not answered with the second agent's transfer, and said once.
        answer = self.information(self.S1, 31)
        self.assertEqual((answer["quitt"], answer["msgnr"]), (b"NK", 63047))
        self.round_trip(self.S1)
        said = self.refusals(store_name(31))
        self.assertEqual(len(said), 1, said)
        self.assertIn("another agent's store", said[0])
        self.assertEqual([m for m in self.cps[self.S1].transfers if m.get("ah_idnr") == 31], [])

        # Its own FTXSEND 31 is taken and ends right; its files go under its
        # second prefix (the request that met the store says so once more).
        mine = os.path.join(self.work, "default-31.src")
        self.assertEqual(self.small_transfer(self.S1, 31, mine, b"mine" * 1234),
                         ([0], (b"F", 1, 1), True))
        self.assertEqual(len(self.refusals(store_name(31))), 2)
        own = os.path.join(temp, store_name(31, second_prefix))
        self.assertEqual([(r["name"], r["status"]) for r in read_records(own)], [(mine, "C")])
        self.assertEqual(read_owner(own), owner_mark("SENDER1"))
        self.assertTrue(os.path.exists(os.path.join(temp, report_name(31, second_prefix))))

        # A restart '1' of its transfer 32, whose name holds the second
        # agent's: it starts over with its own source.
        mine = os.path.join(self.work, "default-32.src")
        self.assertEqual(self.small_transfer(self.S1, 32, mine, b"more" * 2345, restart=b"1",
                                             ah_idnr2=32), ([0], (b"F", 1, 1), True))
        said = self.refusals(store_name(32))
        self.assertEqual(len(said), 1, said)
        self.assertIn("another agent's store", said[0])
        self.assertTrue(default.logged("U00011410 32|%s|" % mine))
        self.assertFalse(default.logged("U00011410 32|%s" % os.path.join(self.work, "second")))
        self.assertEqual([(r["name"], r["status"])
                          for r in read_records(os.path.join(temp, store_name(32, second_prefix)))],
                         [(mine, "C")])
        self.assertEqual(self.snapshot(*theirs), theirs)

    def test_an_earlier_releases_store_is_continued_for_its_own_source_only(self):
        temp, default = self.temp[self.S1], self.agents[self.S1]
        second_prefix = "%s_" % os.path.splitext(os.path.basename(default.program))[0]
        other = os.path.join(self.work, "earlier-other.src")
        with open(other, "wb") as f:
            f.write(b"another agent's file")
        sources = {n: os.path.join(self.work, "earlier-%d.src" % n)
                   for n in (33, 34, 35, 36, 39)}
        with open(sources[34], "wb") as f:
            f.write(b"its own from before" * 500)
        # As an earlier release wrote them, recording no owner: 33, 35 and 40
        # of another source, 34 of the source the default agent's request names.
        for number, source in ((33, other), (34, sources[34]), (35, other), (40, other)):
            path = os.path.join(temp, store_name(number))
            subprocess.run(["/usr/bin/python3", self.GOLDEN, path, str(number), "7", "99",
                            source, source, "one", "", "0", "0"], check=True)
            # What the run's start counted into its statistic (at 1056):
            # files_total at +20, file_size at +32.
            with open(path, "r+b") as f:
                f.seek(1056 + 20)
                f.write(struct.pack("<i", 1))
                f.seek(1056 + 32)
                f.write(struct.pack("<q", os.path.getsize(source)))
            write_empty_report(os.path.join(temp, report_name(number)), number)
        theirs = self.snapshot(*[name(n) for n in (33, 35, 40)
                                 for name in (store_name, report_name)])

        # A restart '1', a new transfer of those numbers and a restart '2'
        # that would remove one start over; the stores stay.
        self.assertEqual(self.small_transfer(self.S1, 33, sources[33], b"a" * 3000, restart=b"1",
                                             ah_idnr2=33), ([0], (b"F", 1, 1), True))
        said = self.refusals(store_name(33))
        self.assertEqual(len(said), 1, said)
        self.assertIn("earlier release, other source", said[0])
        self.assertEqual(self.small_transfer(self.S1, 35, sources[35], b"b" * 3000),
                         ([0], (b"F", 1, 1), True))
        said = self.refusals(store_name(35))
        self.assertEqual(len(said), 1, said)
        self.assertIn("earlier release, other source", said[0])
        self.assertEqual(self.small_transfer(self.S1, 39, sources[39], b"d" * 3000, restart=b"2",
                                             ah_idnr2=40), ([0], (b"F", 1, 1), True))
        said = self.refusals(store_name(40))
        self.assertEqual(len(said), 1, said)
        self.assertIn("earlier release, other source", said[0])
        self.assertEqual([(r["name"], r["status"]) for r in read_records(
            os.path.join(temp, store_name(39)))], [(sources[39], "C")])
        for number in (33, 35):
            self.assertEqual([(r["name"], r["status"]) for r in read_records(
                os.path.join(temp, store_name(number, second_prefix)))],
                [(sources[number], "C")])
        self.assertEqual(self.snapshot(*theirs), theirs)

        # Its own store from before is continued (and records it from now on).
        with open(sources[34], "rb") as f:
            data = f.read()
        self.assertEqual(self.small_transfer(self.S1, 34, sources[34], data, restart=b"1",
                                             ah_idnr2=34), ([0], (b"F", 1, 1), True))
        own = os.path.join(temp, store_name(34))
        self.assertEqual(self.refusals(store_name(34)), [])
        self.assertEqual([(r["name"], r["status"]) for r in read_records(own)],
                         [(sources[34], "C")])
        self.assertEqual(read_owner(own), owner_mark("SENDER1"))
        self.assertFalse(os.path.exists(os.path.join(temp, store_name(34, second_prefix))))

        # Without a store of another's: a transfer under its plain name.
        self.assertEqual(self.small_transfer(self.S1, 36, sources[36], b"c" * 3000),
                         ([0], (b"F", 1, 1), True))
        own = os.path.join(temp, store_name(36))
        self.assertEqual([(r["name"], r["status"]) for r in read_records(own)],
                         [(sources[36], "C")])
        self.assertEqual(read_owner(own), owner_mark("SENDER1"))
        self.assertFalse(os.path.exists(os.path.join(temp, store_name(36, second_prefix))))


if __name__ == "__main__":
    unittest.main()
