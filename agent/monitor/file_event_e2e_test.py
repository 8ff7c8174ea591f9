#!/usr/bin/python3
"""The file-event module end to end: one jxagent logged on to the simulated
server (tests/peers/sim_server.py) with [GLOBAL] logon off and a test user of
its own (tests/peers/test_user.py, root only). The server sends FH_PINF,
FH_DEL, FSCAN and the file events' FH_CHK, FH_CONT and FH_WADEL to "JXFHEX";
the requests are written and the answers (FH_HIT among them) read with
struct at the offsets of the messages' layouts, written out here. The
oracles: os.walk and os.statvfs for directory information, grep -F for plain
search texts and a Python reading of the search rules for the others, the
files' own sizes and the time for the events' hits. The file-event version
is switched by a new logon answer. Every wait is for an event: a frame or a
log line."""
import calendar
import fcntl
import os
import re
import shutil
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
from agent_harness import Agent  # noqa: E402
from sim_server import SimServer  # noqa: E402

AGENT = b"E2EAGENT"
SYSTEM = "SYS1"
MODULE = b"JXFHEX"
SENDER = b"JXSRVTST"
SKIPPED = "System Volume Information"


# --- Messages, at their layouts' offsets ------------------------------------

def header(name, version=b"01", client=0x0102, user=4711):
    return struct.pack("<8s2sHi", name.ljust(8), version, client, user)


def with_variable(fixed, dist_at, data):
    """The fixed part with `data` behind it, placed by its dist and len fields."""
    if not data:
        return fixed
    fixed = bytearray(fixed)
    struct.pack_into("<ii", fixed, dist_at, len(fixed), len(data))
    return bytes(fixed) + data


def fh_pinf(path, number, subdirectories, login="", cipher=b""):
    # logininfo 16, passw 216, unused 279, path 280, ah_idnr 536,
    # inclSubDir 540, filler 541, pwd_dist 544, pwd_len 548: 552 bytes.
    fixed = header(b"FH_PINF") + struct.pack(
        "<200s63sc256sib3sii", login.encode().ljust(200), bytes(63), b" ",
        path.encode().ljust(256), number, 1 if subdirectories else 0, bytes(3), 0, 0)
    assert len(fixed) == 552
    return with_variable(fixed, 544, cipher)


def fh_del(path, number, login="", cipher=b""):
    # filename 16, logininfo 272, passw 472, filler 535, ah_idnr 536,
    # pwd_dist 540, pwd_len 544: 548 bytes.
    fixed = header(b"FH_DEL") + struct.pack("<256s200s63sxiii", path.encode().ljust(256),
                                            login.encode().ljust(200), bytes(63), number, 0, 0)
    assert len(fixed) == 548
    return with_variable(fixed, 540, cipher)


def fscan(number, condition, criteria, login="", cipher=b"", declared=None):
    # ah_idnr 16, logininfo 20, passw 220, condition 283, cont_entries 284,
    # cont_dist 288, code_dist 292, code_len 296, filler 300, pwd_dist 304,
    # pwd_len 308: 312 bytes; FSC_CONT: filename 0, chars 256, type 512,
    # filler 513: 520 bytes each.
    records = b"".join(struct.pack("<256s256sc7x", name.encode().ljust(256),
                                   text.encode().ljust(256), kind.encode())
                       for name, text, kind in criteria)
    fixed = header(b"FSCAN") + struct.pack(
        "<i200s63sciiii4xii", number, login.encode().ljust(200), bytes(63), condition.encode(),
        len(criteria) if declared is None else declared, 312, 0, 0, 0, 0)
    assert len(fixed) == 312
    message = fixed + records
    if cipher:
        message = bytearray(message)
        struct.pack_into("<ii", message, 304, len(message), len(cipher))
        message = bytes(message) + cipher
    return message


def fh_chk(number, filename, type_="1", type2="0", op="1", size=0, hours=0, minutes=0,
           all_files="2", subdirectories="2", login="", cipher=b""):
    # ah_idnr 16, filename 20, logininfo 275, passw 475, incsubdirs 538,
    # type 539, op 540, filler 541, size 544, durhour 552, durminute 554,
    # type2 556, considerallfiles 557, filler 558, pwd_dist 560, pwd_len
    # 564: 568 bytes. The header's 32-bit field carries the id, so that
    # every answer names its event.
    fixed = header(b"FH_CHK", user=number) + struct.pack(
        "<i255s200s63sccc3sQhhcc2sii", number, filename.encode().ljust(255),
        login.encode().ljust(200), bytes(63), subdirectories.encode(), type_.encode(),
        op.encode(), bytes(3), size, hours, minutes, type2.encode(), all_files.encode(),
        bytes(2), 0, 0)
    assert len(fixed) == 568
    return with_variable(fixed, 560, cipher)


def fh_cont(number):
    return header(b"FH_CONT", user=number) + struct.pack("<i4x", number)


def fh_wadel(number):
    return header(b"FH_WADEL", user=number) + struct.pack("<i", number)


def read_hit(raw):
    # ah_idnr 16, count 20, timestamp 24 (year, month, day, hour, minute,
    # second: 16 bits each, ns 32 bits), file_name 40, file_size 296,
    # file_count 304, result 308, filler 309: 312 bytes.
    assert raw[:8] == b"FH_HIT  " and len(raw) == 312, raw[:16]
    values = struct.unpack("<8s2sHi ii 6hi 256s q i c 3s", raw)
    return {"header": raw[8:16], "ah_idnr": values[4], "count": values[5],
            "time": values[6:12], "ns": values[12], "file_name": values[13].rstrip(b" ").decode(),
            "file_size": values[14], "file_count": values[15], "result": values[16],
            "filler": values[17]}


def read_quitt(raw):
    # result 16, filler 18, message 20, message2 28, number 36, inserts 40: 304 bytes.
    assert raw[:8] == b"QUITT   " and len(raw) == 304, raw[:16]
    result, message, number, inserts = struct.unpack_from("<2s2x8s8xi256s", raw, 16)
    return {"header": raw[8:16], "result": result, "message": message, "number": number,
            "inserts": inserts.rstrip(b" \0").decode()}


def read_apinf(raw):
    assert raw[:8] == b"FH_APINF" and len(raw) == 336, raw[:16]
    keys = ("total", "used", "free", "files", "folders", "size", "used_size", "relable",
            "bytes_per_unit")
    values = struct.unpack_from("<qqqiiqqqi4x256s", raw, 16)
    out = dict(zip(keys, values[:9]))
    out["filename"] = values[9]
    out["header"] = raw[8:16]
    return out


def read_aquit(raw):
    assert raw[:8] == b"FH_AQUIT" and len(raw) == 544, raw[:16]
    number, insert, text, ah_idnr, msg_type = struct.unpack_from("<i256s256si8s", raw, 16)
    return {"number": number, "insert": insert.rstrip(b" ").decode(),
            "text": text.rstrip(b" ").decode(), "ah_idnr": ah_idnr, "msg_type": msg_type,
            "header": raw[8:16]}


def read_fscanqu(raw):
    assert raw[:10] == b"FSCANQU 01" and len(raw) == 288, raw[:16]
    ah_idnr, retcode, msgnr, insert = struct.unpack_from("<ii4xi256s", raw, 16)
    return {"ah_idnr": ah_idnr, "retcode": retcode, "msgnr": msgnr,
            "insert": insert.rstrip(b" ").decode()}


# --- Oracles ----------------------------------------------------------------

def mask_match(text, mask, fold):
    """The whole text against '*' (any run) and '?' (one character)."""
    pattern = "".join(".*" if c == "*" else "." if c == "?" else re.escape(c) for c in mask)
    return re.fullmatch(pattern, text, re.DOTALL | (re.IGNORECASE if fold else 0)) is not None


def walk_counts(top, subdirectories, name_filter="*"):
    """Files, folders and the files' bytes below `top` as os.walk sees them:
    links are files of their own size, "System Volume Information" is left out."""
    files = folders = size = 0
    for root, dirs, names in os.walk(top):
        # os.walk lists links to directories as directories: they are files here.
        for d in list(dirs):
            if os.path.islink(os.path.join(root, d)):
                dirs.remove(d)
                names.append(d)
        dirs[:] = [d for d in dirs if d != SKIPPED]
        folders += len(dirs)
        for name in names:
            if mask_match(name, name_filter, True):
                files += 1
                size += os.lstat(os.path.join(root, name)).st_size
        if not subdirectories:
            break
    return files, folders, size


def lines_of(path):
    """The lines the search reads: LF ends a line, a CR before it goes; empty
    lines are skipped."""
    with open(path, "rb") as f:
        data = f.read().decode("latin-1")
    lines = [line[:-1] if line.endswith("\r") else line for line in data.split("\n")]
    return [line for line in lines if line]


def cut(line, first):
    for c in "\r\n":
        at = line.find(c) if first else line.rfind(c)
        if at >= 0:
            return line[:at]
    return line


def wildcard_found(text, lines):
    """The search rules for texts with '*' or '?'."""
    pieces = [p for p in text.split("*") if p] if "*" in text else []
    if pieces:
        current = 0
        for line in lines:
            position = 0
            while current < len(pieces):
                piece = pieces[current]
                if "?" in piece:
                    if not mask_match(cut(line, True), piece, False):
                        break
                    position = len(line) + 1
                else:
                    if position > len(line):
                        break
                    at = line.find(piece, position)
                    if at < 0:
                        break
                    position = at + len(piece) + 1
                current += 1
            if current == len(pieces):
                return True
        return False
    if "?" in text:
        return any(mask_match(cut(line, False), "*" + text + "*", False) for line in lines)
    return any(text in line for line in lines)


def grep_found(text, path, kind):
    """grep -F: -q for a text that must occur, -L for one that must not."""
    if kind == "C":
        return subprocess.run(["grep", "-F", "-q", "-e", text, path]).returncode == 0
    listed = subprocess.run(["grep", "-F", "-L", "-e", text, path], stdout=subprocess.PIPE,
                            check=False).stdout.decode().splitlines()
    return path in listed


# --- The agent --------------------------------------------------------------

# A logon's PAM step that waits while the test holds the lock file "gate".
GATE_SCRIPT = "#!/bin/sh\nflock -s %(gate)s true\nexit 0\n"


@unittest.skipIf(test_user.available(), test_user.available() or "")
class FileEvents(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="jxfe-")
        os.chmod(cls.work, 0o755)
        cls.gate = os.path.join(cls.work, "gate")
        with open(cls.gate, "w"):
            pass
        os.chmod(cls.gate, 0o644)
        script = os.path.join(cls.work, "gate.sh")
        with open(script, "w") as f:
            f.write(GATE_SCRIPT % {"gate": cls.gate})
        os.chmod(script, 0o755)
        cls.gated_service = ("auth requisite pam_exec.so quiet %s\n"
                             "auth required pam_unix.so nodelay\n"
                             "account required pam_unix.so\n" % script)
        cls.user = test_user.TestUser()
        cls.server = SimServer()
        # [GLOBAL] logon off: a request that names a user still logs him on.
        cls.agent = Agent({"GLOBAL": {"logon": "0", "pam_service": cls.user.service}})
        try:
            values = dict(sim_server.EXSTRTQ2_VALUES, log_to_db=b"N", fe_version=b"1",
                          anonymous_fe=b"N", max_file_count=1000, check_interval=60)
            message = sim_server.TABLE.build("EXSTRTQ2", dict(
                values, ip_dist=sim_server.TABLE.message_size("EXSTRTQ2", 2), ip_len=9),
                version=2) + b"127.0.0.1"
            cls.cp = sim_server.start_logged_on(cls.agent, cls.server, message, AGENT, SYSTEM)
            cls.cp.environment = values
            cls.version = "1"
            cls.agent.wait_log("U02001093 Command|")
        except BaseException:
            cls.tearDownClass()
            raise
        cls.number = 1000

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.server.close()
        cls.user.remove()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        # What an earlier test left unanswered goes before this test's answers.
        self.round_trip()

    # Helpers.
    def next_id(self):
        FileEvents.number += 1
        return FileEvents.number

    def use_version(self, version):
        """A new logon answer with the file-event version; EXQUERY's answer
        shows it was applied."""
        if FileEvents.version == version:
            return
        self.cp.send_exstrtq2(fe_version=version.encode())
        self.round_trip()
        FileEvents.version = version

    def round_trip(self):
        self.cp.send_request("EXQUERY", {"srvtime": sim_server.timestamp(1234567890)}, number=9)
        self.cp.expect("EXINFO")

    def send(self, message):
        self.cp.send_request(None, raw=message, module=MODULE, sender=SENDER, number=31)

    def answer(self, *names):
        message = self.cp.serve(lambda m: m is not None and m["name"] in names,
                                what=" or ".join(names))
        self.assertEqual(message["module"], SENDER)
        return message["raw"]

    def ask(self, message, *names):
        self.send(message)
        return self.answer(*names)

    def pinf(self, path, subdirectories, login=None, password=None):
        """FH_PINF as the test user (with a password of its own), or as
        `login` with the user's password."""
        number = self.next_id()
        cipher = self.user.cipher(number, password) if login != "" else b""
        login = self.user.login() if login is None else login
        raw = self.ask(fh_pinf(path, number, subdirectories, login, cipher), "FH_APINF",
                       "FH_AQUIT")
        return number, raw

    def scan(self, condition, criteria, login=None, cipher=None, number=None):
        number = number or self.next_id()
        if login is None:
            login, cipher = self.user.login(), self.user.cipher(number)
        answer = read_fscanqu(self.ask(fscan(number, condition, criteria, login, cipher or b""),
                                       "FSCANQU"))
        self.assertEqual(answer["ah_idnr"], number)
        return number, answer

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def make(self, path, content=b"", mode=0o644):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, mode)
        return path

    def fixture_tree(self):
        """Nested directories, empty files and directories, "System Volume
        Information" at two levels; no links."""
        top = self.path("tree")
        if os.path.isdir(top):
            return top
        for depth, dirname in enumerate(("a", "a/b", "a/b/c", "a/b/c/d", "e", "e/f", "empty dir")):
            os.makedirs(os.path.join(top, dirname))
            for i in range(3 + depth):
                name = "%s%d.%s" % ("file " if i % 2 else "f", i, "log" if i % 3 else "txt")
                self.make(os.path.join(top, dirname, name), b"x" * (i * 37 + depth))
        for name, size in (("a.log", 11), ("B.TXT", 0), ("top.txt", 300), ("z.LOG", 5)):
            self.make(os.path.join(top, name), b"y" * size)
        for hidden in (SKIPPED, "a/" + SKIPPED):
            self.make(os.path.join(top, hidden, "inside.log"), b"z" * 999)
        return top

    # --- Directory information --------------------------------------------

    def check_volume(self, answer, path):
        vfs = os.statvfs(path)
        self.assertEqual(answer["total"], vfs.f_blocks * vfs.f_frsize)
        # Other tests write meanwhile: free space within a margin of statvfs's.
        self.assertLess(abs(answer["free"] - vfs.f_bfree * vfs.f_frsize), 256 << 20)
        self.assertEqual(answer["used"], answer["total"] - answer["free"])

    def test_directory_information_against_os_walk(self):
        top = self.fixture_tree()
        cases = [
            # (request path, subdirectories, oracle directory, filter, v2 folders)
            (top, True, top, "*", None),
            (top, False, top, "*", "+1"),
            (top + "/", True, top, "*", None),
            (top + "/a", False, top + "/a", "*", "+1"),
            (top + "/*.LOG", False, top, "*.log", None),
            (top + "/*.LOG", True, top, "*.log", None),
            (top + "/a.log", True, top, "a.log", None),
            (top + "/no.such.log", True, top, "no.such.log", None),
        ]
        for version in ("1", "2"):
            self.use_version(version)
            for path, subdirectories, directory, name_filter, v2_folders in cases:
                with self.subTest(version=version, path=path, subdirectories=subdirectories):
                    files, folders, size = walk_counts(directory, subdirectories, name_filter)
                    number, raw = self.pinf(path, subdirectories)
                    if version == "2" and "no.such" in path:
                        # Version 2 lists the missing path itself.
                        self.assertEqual(read_aquit(raw)["number"], 11700)
                        continue
                    answer = read_apinf(raw)
                    if version == "2" and v2_folders:
                        folders += 1
                    self.assertEqual((answer["files"], answer["folders"], answer["used_size"]),
                                     (files, folders, size))
                    self.assertEqual(answer["size"], size if version == "1" else 0)
                    self.assertEqual((answer["bytes_per_unit"], answer["relable"]), (1, 0))
                    self.assertEqual(answer["filename"], bytes(256))
                    self.assertEqual(answer["header"], b"01" + struct.pack("<Hi", 0x0102, 4711))
                    self.check_volume(answer, directory)

            # A file alone; a missing file alone.
            name = os.path.join(top, "top.txt")
            answer = read_apinf(self.pinf(name, False)[1])
            folders = walk_counts(top, False)[1] if version == "1" else 0
            self.assertEqual((answer["files"], answer["folders"], answer["used_size"]),
                             (1, folders, 300))
            answer = read_apinf(self.pinf(top + "/missing.txt", False)[1])
            self.assertEqual((answer["files"], answer["folders"], answer["used_size"]), (0, 0, 0))
            self.check_volume(answer, top)

    def test_links_count_as_files_and_are_never_entered(self):
        top = self.fixture_tree()
        links = self.path("links")
        os.makedirs(links, exist_ok=True)
        self.make(os.path.join(links, "file"), b"1234")
        for name, target in (("to-file", "file"), ("to-tree", top), ("loop", "."),
                             ("dangling", "missing")):
            if not os.path.islink(os.path.join(links, name)):
                os.symlink(target, os.path.join(links, name))
        files, folders, size = walk_counts(links, True)
        self.assertEqual((files, folders), (5, 0))
        for version in ("1", "2"):
            self.use_version(version)
            answer = read_apinf(self.pinf(links, True)[1])
            self.assertEqual((answer["files"], answer["folders"], answer["used_size"]),
                             (files, folders, size), version)

    def test_version_2_as_the_test_user(self):
        self.use_version("2")
        user = self.user
        closed = self.path("closed")
        os.makedirs(closed, exist_ok=True)
        os.chmod(closed, 0o700)
        number, raw = self.pinf(closed, True)
        answer = read_aquit(raw)
        self.assertEqual((answer["number"], answer["insert"], answer["ah_idnr"]),
                         (11700, closed, number))
        self.assertEqual(answer["msg_type"], b"FH_PINF ")
        self.agent.wait_log("U00065011 %d|%s|5 - EACCES: Permission denied|" % (number, closed))

        # A relative path lies under the user's home directory.
        logs = os.path.join(user.home, "logs")
        os.makedirs(os.path.join(logs, "old"), exist_ok=True)
        for name, size in (("logs/a.log", 5), ("logs/old/b.log", 7)):
            path = os.path.join(user.home, name)
            self.make(path, b"l" * size, 0o600)
            user.own(path)
        for d in (logs, os.path.join(logs, "old")):
            user.own(d, 0o700)
        answer = read_apinf(self.pinf("logs", True)[1])
        self.assertEqual((answer["files"], answer["folders"], answer["used_size"]), (2, 1, 12))

        # A wrong password; a user [USERID] refuses (the superuser unless listed).
        number, raw = self.pinf(logs, True, password="wrong")
        answer = read_aquit(raw)
        self.assertEqual(answer["number"], 65005)
        self.assertTrue(answer["insert"].startswith("%d|%s|1326 - " % (number, user.login())),
                        answer["insert"])
        number, raw = self.pinf(logs, True, "root")
        answer = read_aquit(raw)
        self.assertEqual((answer["number"], answer["insert"]), (2001042, "root|*OWN|"))
        # Without a user, where the server allows no work without one: refused.
        self.assertEqual(read_aquit(self.pinf(logs, True, "")[1])["number"], 2000096)

    def test_delete_as_the_test_user(self):
        user = self.user
        mine = self.make(os.path.join(user.home, "mine.txt"), b"x", 0o600)
        user.own(mine)
        guarded = self.make(self.path("guarded", "root.txt"), b"x", 0o666)
        for path, password, expected in ((mine, None, (0, "")),
                                         (guarded, None, (11702, guarded + "|")),
                                         (mine + ".x", "wrong", (11439, None))):
            number = self.next_id()
            answer = read_aquit(self.ask(fh_del(path, number, user.login(),
                                                user.cipher(number, password)), "FH_AQUIT"))
            self.assertEqual((answer["ah_idnr"], answer["msg_type"]), (number, b"FH_DEL  "))
            self.assertEqual(answer["number"], expected[0], answer)
            if expected[1] is not None:
                self.assertEqual(answer["insert"], expected[1])
        self.assertFalse(os.path.exists(mine))
        self.assertTrue(os.path.exists(guarded))
        self.assertTrue(answer["insert"].startswith(user.login() + "|1326|"), answer["insert"])

    def test_deletion_as_the_agent_never_goes_through_a_linked_directory(self):
        """anonymous_fe "Y" with [GLOBAL] logon off: FH_DEL without a user runs
        as root. The user made `logs` in his directory a link to a root-only
        one: the root-only file survives; without the link the user's file
        goes. A request naming the user still runs as the user."""
        user = self.user
        userdir = os.path.join(user.home, "userdir")
        os.makedirs(userdir)
        user.own(userdir, 0o755)
        rootonly = self.path("rootonly")
        os.makedirs(rootonly)
        os.chmod(rootonly, 0o700)
        kept = self.make(os.path.join(rootonly, "old.log"), b"root's", 0o600)
        user.symlink(rootonly, os.path.join(userdir, "logs"))
        target = os.path.join(userdir, "logs", "old.log")
        self.cp.send_exstrtq2(anonymous_fe=b"Y")
        self.round_trip()
        try:
            number = self.next_id()
            answer = read_aquit(self.ask(fh_del(target, number), "FH_AQUIT"))
            self.assertEqual((answer["number"], answer["insert"]), (11702, target + "|"))
            self.assertTrue(os.path.exists(kept))
            # A wrong password is refused although the agent could act itself.
            number = self.next_id()
            answer = read_aquit(self.ask(fh_del(target, number, user.login(),
                                                user.cipher(number, "wrong")), "FH_AQUIT"))
            self.assertEqual(answer["number"], 11439, answer)
            self.assertTrue(os.path.exists(kept))
            # Without the link.
            os.unlink(os.path.join(userdir, "logs"))
            os.makedirs(os.path.join(userdir, "logs"))
            own = self.make(target, b"the user's", 0o644)
            number = self.next_id()
            answer = read_aquit(self.ask(fh_del(target, number), "FH_AQUIT"))
            self.assertEqual(answer["number"], 0, answer)
            self.assertFalse(os.path.exists(own))
        finally:
            self.cp.send_exstrtq2(anonymous_fe=b"N")
            self.round_trip()
        self.assertTrue(os.path.exists(kept))

    def test_a_users_own_links_lead_the_agent_only_into_his_files(self):
        """anonymous_fe "Y" with [GLOBAL] logon off: requests without a user
        run as root. The user made, in his own directory, `logs` a link to a
        root-only directory and `app.log` a link to a root 0600 file there.
        FSCAN, FH_CHK and FH_PINF through them answer alike whether the text
        or the file is there or not (no oracle), with 1921 and nothing of the
        file; the same requests on his own files, also through his links to
        them, work."""
        user = self.user
        userdir = os.path.join(user.home, "linkdir")
        owndir = os.path.join(userdir, "owndir")
        for directory in (userdir, owndir):
            os.makedirs(directory)
            user.own(directory, 0o755)
        rootonly = self.path("linked-rootonly")
        os.makedirs(rootonly)
        os.chmod(rootonly, 0o700)
        secret = self.make(os.path.join(rootonly, "secret.log"), b"the needle of root\n", 0o600)
        own = self.make(os.path.join(owndir, "own.log"), b"the needle of the user\n")
        user.own(own)
        user.symlink(rootonly, os.path.join(userdir, "logs"))
        user.symlink(secret, os.path.join(userdir, "app.log"))
        user.symlink(own, os.path.join(userdir, "mine.log"))
        user.symlink(owndir, os.path.join(userdir, "ownlink"))
        # His links through a root-only directory in his own: whether a name
        # lies in it must not change the answer (his link is walked with his
        # own rights); through his own directories ".." works.
        closed = os.path.join(userdir, "closed")
        os.makedirs(os.path.join(closed, "hidden"))
        os.chmod(closed, 0o700)
        user.symlink("closed/hidden/../../owndir/own.log", os.path.join(userdir, "peek.log"))
        user.symlink("closed/nothere/../../owndir/own.log", os.path.join(userdir, "peek2.log"))
        user.symlink("owndir/../owndir/own.log", os.path.join(userdir, "around.log"))
        linked = [os.path.join(userdir, "app.log"), os.path.join(userdir, "logs", "secret.log"),
                  os.path.join(userdir, "logs", "missing.log"),
                  os.path.join(userdir, "peek.log"), os.path.join(userdir, "peek2.log")]
        mine = [own, os.path.join(userdir, "mine.log"),
                os.path.join(userdir, "ownlink", "own.log"), os.path.join(userdir, "around.log")]
        self.cp.send_exstrtq2(anonymous_fe=b"Y")
        self.round_trip()
        try:
            # FSCAN: the same refusal whether the text is there or not.
            for path in linked + [os.path.join(userdir, "logs") + "/*.log"]:
                answers = set()
                for text in ("needle", "absent"):
                    _, answer = self.scan("A", [(path, text, "C")], "", b"")
                    answers.add((answer["retcode"], answer["msgnr"], answer["insert"]))
                with self.subTest(fscan=path):
                    self.assertEqual(len(answers), 1, answers)
                    retcode, number, insert = answers.pop()
                    self.assertEqual((retcode, number), (2, 2001052 if "*" not in path
                                                         else 2001050), insert)
                    self.assertIn("1921", insert)
            for path in mine:
                for text, found in (("needle", 1), ("absent", 0)):
                    with self.subTest(fscan=path, text=text):
                        _, answer = self.scan("A", [(path, text, "C")], "", b"")
                        self.assertEqual((answer["retcode"], answer["msgnr"]), (found, 0))
            # FH_CHK's size check: no size of the file behind the link.
            for path in linked:
                number = self.next_id()
                self.send(fh_chk(number, path, type_="2", op="3", size=1))
                answer = read_aquit(self.event_answer(number, "FH_HIT", "QUITT", "FH_AQUIT"))
                with self.subTest(fh_chk=path):
                    self.assertEqual(answer["number"], 2000123, answer)
                    self.assertIn("|%s|1921|" % path, answer["insert"])
            for path in mine:
                number = self.next_id()
                self.send(fh_chk(number, path, type_="2", op="3", size=1))
                hit = read_hit(self.event_answer(number, "FH_HIT", "QUITT", "FH_AQUIT"))
                with self.subTest(fh_chk=path):
                    self.assertEqual((hit["file_size"], hit["result"]),
                                     (os.path.getsize(own), b"Y"))
            # FH_PINF of both versions: the same refusal for a file there or not.
            for version in ("1", "2"):
                self.use_version(version)
                for path in linked[1:3]:
                    _, raw = self.pinf(path, False, login="")
                    with self.subTest(version=version, fh_pinf=path):
                        self.assertEqual(read_aquit(raw)["number"], 11700)
                answer = read_apinf(self.pinf(os.path.join(userdir, "ownlink", "own.log"), False,
                                              login="")[1])
                self.assertEqual((answer["files"], answer["used_size"]),
                                 (1, os.path.getsize(own)), version)
        finally:
            self.cp.send_exstrtq2(anonymous_fe=b"N")
            self.round_trip()
        self.assertTrue(os.path.exists(secret))

    def test_swap_race_of_a_users_link_in_fscan(self):
        """anonymous_fe "Y": FSCAN as root names the user's link to his own
        file while the user exchanges that file, in a tight loop, with a root
        0600 file lying in his directory: "found" for a text that only root's
        file holds never comes (his file is read, or the request is refused
        with 1921). Without the race his file is searched."""
        user = self.user
        racedir = os.path.join(user.home, "racedir")
        os.makedirs(racedir)
        user.own(racedir, 0o755)
        his = self.make(os.path.join(racedir, "his.log"), b"the user's line\n")
        user.own(his)
        roots = self.make(os.path.join(racedir, "root.log"), b"root's needle\n", 0o600)
        other = self.make(os.path.join(racedir, "other.log"), b"another line\n")
        user.own(other)
        link = os.path.join(racedir, "link.log")
        user.symlink(his, link)
        self.cp.send_exstrtq2(anonymous_fe=b"Y")
        self.round_trip()
        try:
            rounds, read, found = 300, 0, 0
            swapper = user.swapper(his, roots)
            try:
                for i in range(rounds):
                    # Every other round beside a second file: the files are
                    # then sized for their order before they are read.
                    criteria = [(link, "root's needle", "C")]
                    if i % 2:
                        criteria.append((other, "another", "C"))
                    _, answer = self.scan("A", criteria, "", b"")
                    if answer["retcode"] == 1:
                        found += 1
                    elif answer["retcode"] == 0:
                        read += 1
                    else:
                        # Refused: his link led elsewhere (1921, when the
                        # files are sized 2001050), or the name held another
                        # file when it was read than when sized (5).
                        self.assertIn(answer["msgnr"], (2001050, 2001052), answer)
                        self.assertRegex(answer["insert"], r"(^|\|)(1921|5) - ", answer)
            finally:
                swapper.stop()
            self.assertEqual(found, 0, "root's text was found %d of %d times" % (found, rounds))
            self.assertGreater(read, 0)
            for text, expected in (("the user's line", 1), ("root's needle", 0)):
                _, answer = self.scan("A", [(link, text, "C")], "", b"")
                self.assertEqual((answer["retcode"], answer["msgnr"]), (expected, 0), text)
        finally:
            self.cp.send_exstrtq2(anonymous_fe=b"N")
            self.round_trip()

    # --- Text search ------------------------------------------------------

    def search_files(self):
        d = self.path("texts")
        if os.path.isdir(d):
            return d
        self.make(os.path.join(d, "one.txt"),
                  b"alpha beta\r\ngamma delta\n\nthe x-ray ab cd\nabcd\nabc\nzeta\n")
        self.make(os.path.join(d, "two.txt"),
                  b"a?c literal\nalp ha\nbeta gamma\ncd\nab\n* star\nlast line without end")
        self.make(os.path.join(d, "three.txt"), b"")
        self.make(os.path.join(d, "sub", "four.log"), b"deep text\nalpha\n")
        return d

    def test_text_search_table(self):
        d = self.search_files()
        files = [os.path.join(d, n) for n in ("one.txt", "two.txt", "three.txt")]
        # One request id for the table: its password is enciphered once.
        number = self.next_id()
        cipher = self.user.cipher(number)
        plain = ["alpha", "beta gamma", "x-ray", "alp", "zeta", "last line", "a b"]
        wild = ["al*ha", "ab*cd", "a?pha", "*", "**", "b?ta", "the*x?ray ab cd", "x?ray*zeta",
                "gam*del", "a?c*"]
        for text in plain + wild:
            for kind in ("C", "N"):
                for path in files:
                    if text in plain:
                        found = grep_found(text, path, kind)
                    else:
                        met = wildcard_found(text, lines_of(path))
                        found = met if kind == "C" else not met
                    condition = "A" if len(text) % 2 else "O"
                    with self.subTest(text=text, kind=kind, path=path, condition=condition):
                        _, answer = self.scan(condition, [(path, text, kind)],
                                              self.user.login(), cipher, number)
                        self.assertEqual((answer["retcode"], answer["msgnr"]), (int(found), 0))

        # Two criteria on one file, under both conditions.
        def met(text, kind, path):
            m = wildcard_found(text, lines_of(path))
            return m if kind == "C" else not m
        pairs = [(("alpha", "C"), ("zeta", "C")), (("alpha", "C"), ("zeta", "N")),
                 (("ab*cd", "C"), ("x-ray", "N")), (("nothing", "C"), ("a?pha", "C")),
                 (("alpha", "C"), ("alpha", "N"))]  # the same text with both kinds keeps both
        for first, second in pairs:
            for condition in ("A", "O"):
                for path in files[:2]:
                    a, b = met(*first, path), met(*second, path)
                    expected = (a and b) if condition == "A" else (a or b)
                    with self.subTest(pair=(first, second), condition=condition, path=path):
                        _, answer = self.scan(condition, [(path, first[0], first[1]),
                                                          (path, second[0], second[1])],
                                              self.user.login(), cipher, number)
                        self.assertEqual(answer["retcode"], int(expected))

        # A pattern: every file below, also in subdirectories.
        for condition, text, expected in (("A", "a", 0), ("O", "deep", 1), ("A", "ZZZ", 0)):
            _, answer = self.scan(condition, [(d + "/*.*", text, "C")], self.user.login(),
                                  cipher, number)
            self.assertEqual(answer["retcode"], expected, (condition, text))

    def test_early_stop_and_patterns(self):
        d = self.path("early")
        small = self.make(os.path.join(d, "small.txt"), b"hit\n")
        large = self.make(os.path.join(d, "large.txt"), b"y" * 100000 + b"\n", 0o600)
        # OR: the small file meets; the larger one, which the user cannot
        # open, is never opened.
        number, answer = self.scan("O", [(d + "/*.txt", "hit", "C")])
        self.assertEqual((answer["retcode"], answer["msgnr"]), (1, 0))
        self.agent.wait_log("U02001061 %d|" % number)
        self.assertIn("U02001063 %s|%d|" % (small, number), self.agent.log.read())
        self.assertNotIn("U02001063 %s|%d|" % (large, number), self.agent.log.read())
        self.assertNotIn("U02001052 large.txt|", self.agent.log.read())
        # AND reads it: it cannot be opened.
        number, answer = self.scan("A", [(d + "/*.txt", "hit", "C")])
        self.assertEqual((answer["retcode"], answer["msgnr"], answer["insert"]),
                         (2, 2001052, "large.txt|5 - EACCES: Permission denied|"))
        self.agent.wait_log("U02001062 %d|" % number)

        # A pattern without files; a link loop ends the walk.
        loop = self.path("looped")
        self.make(os.path.join(loop, "inner", "x.txt"), b"found\n")
        if not os.path.islink(os.path.join(loop, "inner", "back")):
            os.symlink(loop, os.path.join(loop, "inner", "back"))
        number, answer = self.scan("A", [(loop + "/*.txt", "found", "C")])
        self.assertEqual(answer["retcode"], 1)
        number, answer = self.scan("A", [(loop + "/*.none", "found", "C")])
        self.assertEqual((answer["retcode"], answer["msgnr"], answer["insert"]),
                         (2, 2001054, loop + "/*.none"))

    def test_file_scan_conditions_and_bad_input(self):
        d = self.search_files()
        one, two = os.path.join(d, "one.txt"), os.path.join(d, "two.txt")
        criteria = [(one, "absent", "C"), (two, "beta gamma", "C")]
        self.assertEqual(self.scan("O", criteria)[1]["retcode"], 1)
        self.assertEqual(self.scan("A", criteria)[1]["retcode"], 0)

        # A wrong password: 2001050 with the logon's text; no evaluation.
        number = self.next_id()
        answer = read_fscanqu(self.ask(fscan(number, "A", criteria, self.user.login(),
                                             self.user.cipher(number, "wrong")), "FSCANQU"))
        self.assertEqual((answer["retcode"], answer["msgnr"]), (2, 2001050))
        self.assertTrue(answer["insert"].startswith("1326 - "), answer["insert"])
        self.agent.wait_log("U02001050 1326 - ")
        self.assertIn("U02001060 %d|" % number, self.agent.log.read())
        self.assertNotIn("U02001061 %d|" % number, self.agent.log.read())

        # The second of three criteria refused: the third (a directory that
        # does not exist: a system error if it were read) is never read.
        none = d + "/*.none"
        number, answer = self.scan("A", [(one, "alpha", "C"), (none, "x", "C"),
                                         (self.path("no", "dir", "*.txt"), "x", "C")])
        self.assertEqual((answer["retcode"], answer["msgnr"], answer["insert"]),
                         (2, 2001054, none))
        self.agent.wait_log("U02001062 %d|" % number)
        self.assertNotIn("U02001061 %d|" % number, self.agent.log.read())

    # --- File events ------------------------------------------------------

    def event_answer(self, number, *names):
        """The next answer of event `number` (its header carries the id)."""
        message = self.cp.serve(lambda m: m is not None and m["name"] in names and
                                m["raw"][12:16] == struct.pack("<i", number),
                                what="%s of event %d" % (" or ".join(names), number))
        self.assertEqual(message["module"], SENDER)
        return message["raw"]

    def test_file_events_in_timer_mode(self):
        self.use_version("1")
        d = self.path("events1")
        big = self.make(os.path.join(d, "big.dat"), b"x" * 5000)
        # A plain size check: its FH_HIT is the answer, no QUITT.
        number = self.next_id()
        # The agent reads the kernel's coarse clock, which lags this one by
        # up to a scheduler tick: its second may still be the one before.
        before = int(time.time()) - 1
        self.send(fh_chk(number, big, type_="2", op="3", size=5000))
        hit = read_hit(self.event_answer(number, "FH_HIT", "QUITT", "FH_AQUIT"))
        after = int(time.time())
        self.assertEqual(hit["header"], b"01" + struct.pack("<Hi", 0x0102, number))
        self.assertEqual((hit["ah_idnr"], hit["count"], hit["file_name"], hit["file_size"],
                          hit["file_count"], hit["result"], hit["filler"], hit["ns"]),
                         (number, 1, big, os.path.getsize(big), 1, b"Y", bytes(3), 0))
        self.assertTrue(before <= calendar.timegm(hit["time"] + (0, 0, 0)) <= after, hit["time"])
        # A hit is logged at the default level: the event, the file, its size.
        self.agent.wait_log("U02000163 %d|%s|5000|" % (number, big))
        # Smaller than asked for: 'N'.
        small = self.next_id()
        self.send(fh_chk(small, big, type_="2", op="1", size=5000))
        hit = read_hit(self.event_answer(small, "FH_HIT", "QUITT", "FH_AQUIT"))
        self.assertEqual((hit["count"], hit["file_count"], hit["result"]), (0, 0, b"N"))
        self.round_trip()
        self.assertFalse([m for m in self.cp.names("QUITT")
                          if m["raw"][12:16] in (struct.pack("<i", number), struct.pack("<i", small))])
        self.assertNotIn("U02000163 %d|" % small, self.agent.log.read())  # no hit

        # A file changed within a minute, under a pattern: QUITT, then the hit.
        self.make(os.path.join(d, "fresh.log"), b"abc")
        number = self.next_id()
        self.send(fh_chk(number, d + "/*.LOG", type2="1", minutes=1))
        quitt = read_quitt(self.event_answer(number, "QUITT"))
        self.assertEqual((quitt["result"], quitt["message"], quitt["number"]),
                         (b"OK", b"FH_CHK  ", 0))
        raw = self.event_answer(number, "FH_HIT", "FH_AQUIT")
        hit = read_hit(raw)
        self.assertEqual((hit["file_name"], hit["file_size"], hit["file_count"], hit["result"]),
                         ("*ONE", 0, 1, b"Y"))
        self.agent.wait_log("U02000160 %d|CHANGED|" % number)
        # The log names the event's path, here its pattern, and how many
        # of its files matched (a pattern has no size).
        self.agent.wait_log("U02000166 %d|%s|1|" % (number, d + "/*.LOG"))
        # A new logon answer: the same hit again.
        self.cp.send_exstrtq2()
        self.assertEqual(self.event_answer(number, "FH_HIT"), raw)
        # FH_CONT and FH_WADEL have no answer; a second FH_WADEL finds nothing.
        self.send(fh_cont(number))
        self.send(fh_wadel(number))
        self.agent.wait_log("U02000162 %d|" % number)
        self.send(fh_wadel(number))
        self.agent.wait_log("U02000165 %d|" % number)

    def test_file_events_in_thread_mode_as_the_test_user(self):
        self.use_version("2")
        d = self.path("events2")
        for name in ("a.csv", "b.csv", "c.txt"):
            self.make(os.path.join(d, name), b"c" * 10)
        os.chmod(d, 0o755)
        # Two or more files, all changed within a minute.
        number = self.next_id()
        self.send(fh_chk(number, d + "/*.csv", type_="3", op="3", size=2, type2="1", minutes=1,
                         all_files="1", login=self.user.login(), cipher=self.user.cipher(number)))
        quitt = read_quitt(self.event_answer(number, "QUITT"))
        self.assertEqual((quitt["result"], quitt["number"]), (b"OK", 0))
        raw = self.event_answer(number, "FH_HIT", "FH_AQUIT")
        hit = read_hit(raw)
        self.assertEqual((hit["ah_idnr"], hit["count"], hit["file_name"], hit["file_size"],
                          hit["file_count"], hit["result"]), (number, 1, "*ALL", 0, 2, b"Y"))
        self.agent.wait_log("U02000160 %d|FILECOUNT + CHANGED|" % number)
        # The thread waits after its hit: a new logon brings it again.
        self.cp.send_exstrtq2()
        self.assertEqual(self.event_answer(number, "FH_HIT"), raw)
        self.send(fh_cont(number))
        self.send(fh_wadel(number))
        self.agent.wait_log("U02000162 %d|" % number)

        # A wrong password: QUITT "NK" 65005 with the logon's text.
        wrong = self.next_id()
        self.send(fh_chk(wrong, d + "/*.csv", type2="2", login=self.user.login(),
                         cipher=self.user.cipher(wrong, "wrong")))
        quitt = read_quitt(self.event_answer(wrong, "QUITT"))
        self.assertEqual((quitt["result"], quitt["number"]), (b"NK", 65005))
        self.assertTrue(quitt["inserts"].startswith("%d|%s|1326 - " % (wrong, self.user.login())),
                        quitt["inserts"])
        self.send(fh_wadel(wrong))
        self.agent.wait_log("U02000162 %d|" % wrong)

    # --- The loop stays free ----------------------------------------------

    def test_requests_held_at_the_logon_leave_exquery_answered(self):
        victim = self.make(os.path.join(self.user.home, "victim.txt"), b"x", 0o600)
        self.user.own(victim)
        texts = self.search_files()
        first, second = self.next_id(), self.next_id()
        # The logons wait at the gate while the test holds its lock.
        self.user.set_service(self.gated_service)
        self.addCleanup(self.user.set_service)
        with open(self.gate) as gate:
            fcntl.flock(gate, fcntl.LOCK_EX)
            self.send(fh_del(victim, first, self.user.login(), self.user.cipher(first)))
            self.send(fscan(second, "O", [(texts + "/one.txt", "alpha", "C")], self.user.login(),
                            self.user.cipher(second)))
            # Both logons wait at the gate; the loop answers the server.
            self.cp.send_request("EXQUERY", {"srvtime": sim_server.timestamp(1234567890)},
                                 number=9)
            self.assertEqual(self.answer("EXINFO", "FH_AQUIT", "FSCANQU")[:8], b"EXINFO  ")
            self.assertTrue(os.path.exists(victim))
        answers = {}
        for _ in range(2):
            raw = self.answer("FH_AQUIT", "FSCANQU")
            answers[raw[:8].rstrip()] = raw
        self.assertEqual(read_aquit(answers[b"FH_AQUIT"])["number"], 0)
        self.assertEqual(read_fscanqu(answers[b"FSCANQU"])["retcode"], 1)
        self.assertFalse(os.path.exists(victim))


if __name__ == "__main__":
    unittest.main()
