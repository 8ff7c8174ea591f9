#!/usr/bin/python3
"""The file-request module end to end: jxagent logged on to the simulated
server (tests/peers/sim_server.py), which sends XML file requests to
"GETFILE" and reads the XML replies. The request records are built here with
struct and base64, the replies read with xml.etree. Anonymous requests run
as the agent; with [GLOBAL] logon on, the agent asks for the login object
(RES_GET) and the server answers with RES_DATA (a test user of its own, when
root) or refuses with QUITT "NK". Every wait is for an event: a frame or a
log line."""
import base64
import os
import shutil
import struct
import sys
import unittest
import xml.etree.ElementTree as ET

_ROOT = os.environ.get("JX_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                        "..", "..")
sys.path.insert(0, os.path.join(_ROOT, "tests", "peers"))

import sim_server  # noqa: E402  (it puts agent/protocol/testdata on the path)
import key_store_peer  # noqa: E402
from kernel_test import KernelCase  # noqa: E402
import test_user  # noqa: E402
from test_user import PASSWORD, TestUser  # noqa: E402

MODULE = b"GETFILE"
REQUESTER = b"JXFILE"
AH_IDNR = sim_server.EXSTRTQ2_VALUES["ah_idnr"]
CAP = 64  # open requests at one time


def request_xml(request_id, filename, blocksize, pos=0, filetype=b"B", direction=b" ",
                records=0, login=b"LOGIN.OBJECT"):
    """A file request: the 740-byte record in base64 in the envelope."""
    record = struct.pack("<8s512siiq200shcc", b"GETFILE ", filename.encode(), blocksize, records,
                         pos, login.ljust(200, b" "), 1, filetype, direction)
    assert len(record) == 740
    return (b'<jx-env request="' + request_id.encode() + b'" useridnr="4711"><request><![CDATA[' +
            base64.b64encode(record) + b"]]></request></jx-env>")


def crc32_bzip2(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if crc & 0x80000000 else \
                (crc << 1) & 0xFFFFFFFF
    return crc ^ 0xFFFFFFFF


def key_of(request_id):
    return crc32_bzip2(request_id.encode()[:63].ljust(64, b"\0"))


def read_reply(data):
    """("data", remaining, pos, bytes) or ("error", msgnr, insert), with the id."""
    env = ET.fromstring(data)
    error = env.find("error")
    if error.get("msgnr") is not None:
        return env.get("request"), ("error", int(error.get("msgnr")), error.get("insert"))
    block = base64.b64decode(env.find("response").text, validate=True)
    remaining, pos, length = struct.unpack("<qqi", block[:20])
    assert length == len(block) - 20
    return env.get("request"), ("data", remaining, pos, block[20:])


class Files(KernelCase):
    def send_xml(self, cp, message, number=31):
        cp.send_sealed(sim_server.user_data(message, MODULE, 0,
                                            callback=(cp.cp_name, REQUESTER, number)))

    def next_reply(self, cp):
        """The agent's next XML reply or RES_GET (others are served as a
        server does): ("xml", id, reply, module, conversation) or ("RES_GET", message)."""
        while True:
            found = cp.read_records()
            self.assertIsNotNone(found, "the agent ended the link")
            data = next((v for k, v in found
                         if k in (sim_server.USER_DATA, sim_server.USER_DATA_LONG)), None)
            if data is None:
                continue
            module = next((v for k, v in found if k == sim_server.ROUTINE_NAME), b"").rstrip()
            conversation = next((int.from_bytes(v, "little") for k, v in found
                                 if k == sim_server.CONVERSATIONS_ADDR), 0)
            if data[:1] == b"<":
                request_id, reply = read_reply(data)
                return ("xml", request_id, reply, module, conversation)
            message = sim_server.TABLE.read(data)
            message.update(records=found, raw=data, module=module)
            # RES_GET has an element "name" (the login object) of its own.
            if data[:8] == b"RES_GET ":
                return ("RES_GET", message)
            cp.received.append(message)
            cp._answer(message)

    def expect_xml(self, cp, request_id):
        kind, got_id, reply, module, conversation = self.next_reply(cp)
        self.assertEqual((kind, got_id, module), ("xml", request_id, REQUESTER))
        return reply, conversation

    def read_file(self, cp, request_id, path, blocksize):
        """Reads the file block by block; the blocks' (remaining, pos, data)."""
        pos, blocks = 0, []
        while True:
            self.send_xml(cp, request_xml(request_id, path, blocksize, pos))
            reply, _ = self.expect_xml(cp, request_id)
            self.assertEqual(reply[0], "data", reply)
            blocks.append(reply[1:])
            pos = reply[2]
            if reply[1] == 0:
                return blocks

    def test_anonymous_reads_refusal_and_cap(self):
        agent, cp = self.logged_on({"GLOBAL": {"logon": "0"}}, anonymous_job=b"Y",
                                   log_to_db=b"N")
        path = os.path.join(agent.dir, "ten.bin")
        with open(path, "wb") as f:
            f.write(b"0123456789")
        self.assertEqual(self.read_file(cp, "a&<1", path, 4),
                         [(6, 4, b"0123"), (2, 8, b"4567"), (0, 10, b"89")])
        agent.wait_log("U02000257 %s|" % path)

        # A FIFO is refused at once, the reply to the request's key.
        fifo = os.path.join(agent.dir, "fifo")
        os.mkfifo(fifo)
        self.send_xml(cp, request_xml("fifo", fifo, 4))
        reply, conversation = self.expect_xml(cp, "fifo")
        self.assertEqual(reply, ("error", 11402, fifo + "|5|EACCES: Permission denied|"))
        self.assertEqual(conversation, key_of("fifo"))

        # Open requests are capped; the server's link stays served meanwhile.
        two = os.path.join(agent.dir, "two.bin")
        with open(two, "wb") as f:
            f.write(b"01")
        for i in range(CAP):
            self.send_xml(cp, request_xml("cap%d" % i, two, 1))
        # Answered as their worker threads finish: in any order.
        replies = {}
        for _ in range(CAP):
            kind, request_id, reply, module, _ = self.next_reply(cp)
            self.assertEqual((kind, module, reply), ("xml", REQUESTER, ("data", 1, 1, b"0")))
            replies[request_id] = reply
        self.assertEqual(sorted(replies), sorted("cap%d" % i for i in range(CAP)))
        self.send_xml(cp, request_xml("one-more", two, 1))
        reply, _ = self.expect_xml(cp, "one-more")
        self.assertEqual(reply, ("error", 11402, two + "|4|EMFILE: Too many open files|"))
        cp.send_request("EXQUERY", {"srvtime": sim_server.timestamp(1234567890)}, number=9)
        cp.expect("EXINFO")
        # The capped requests end as they are read to their ends.
        for i in range(CAP):
            self.send_xml(cp, request_xml("cap%d" % i, two, 1, pos=1))
            self.assertEqual(self.expect_xml(cp, "cap%d" % i)[0], ("data", 0, 2, b"1"))
        self.links_of_a_user(agent, cp)

    def links_of_a_user(self, agent, cp):
        """Acting as root for nobody: a user's links in his own directory, to
        a root 0600 file (`app.log`) and to a root-only directory (`logs`),
        are refused with 1921; his own file, also through his link, and the
        root file named as it is are read. Root's 0600 file in his directory
        is read as it is named, but not through his link to his directory
        (5: not his). With fs.protected_hardlinks 0 he links root's own link
        to the root file into his directory and into /tmp: neither second
        name of it is followed (1921), where root's link itself is."""
        if os.geteuid() != 0 or not shutil.which("useradd"):
            return
        user = TestUser(suffix="g")
        self.addCleanup(user.remove)
        rootonly = os.path.join(agent.dir, "rootonly")
        os.makedirs(rootonly, mode=0o700)
        secret = os.path.join(rootonly, "app.log")
        with open(secret, "wb") as f:
            f.write(b"root's lines\n")
        os.chmod(secret, 0o600)
        own = os.path.join(user.home, "own.log")
        with open(own, "wb") as f:
            f.write(b"his lines\n")
        user.own(own, 0o600)
        user.symlink(secret, os.path.join(user.home, "app.log"))
        user.symlink(rootonly, os.path.join(user.home, "logs"))
        user.symlink(own, os.path.join(user.home, "mine.log"))
        user.symlink(user.home, os.path.join(user.home, "self"))
        made = os.path.join(user.home, "made.log")
        with open(made, "wb") as f:
            f.write(b"root's lines in his\n")
        os.chmod(made, 0o600)
        # Root's link in a directory of root's that he may search.
        os.chmod(agent.dir, 0o755)
        rootlink = os.path.join(agent.dir, "rootlink")
        os.symlink(secret, rootlink)
        second = os.path.join(user.home, "second")
        in_tmp = "/tmp/jx7-files-%d-second" % os.getpid()
        self.addCleanup(lambda: os.path.lexists(in_tmp) and os.unlink(in_tmp))
        with test_user.protected_hardlinks(0):
            user.hard_link(rootlink, second, follow_symlinks=False)
            user.hard_link(rootlink, in_tmp, replace=False, follow_symlinks=False)
        self.assertEqual(os.lstat(rootlink).st_nlink, 3)
        for request_id, path, expected in (
                ("l1", os.path.join(user.home, "app.log"), None),
                ("l2", os.path.join(user.home, "logs", "app.log"), None),
                ("l3", os.path.join(user.home, "logs", "none.log"), None),
                ("l4", own, ("data", 0, 10, b"his lines\n")),
                ("l5", os.path.join(user.home, "mine.log"), ("data", 0, 10, b"his lines\n")),
                ("l6", secret, ("data", 0, 13, b"root's lines\n")),
                ("l7", os.path.join(user.home, "self", "made.log"), 5),
                ("l8", made, ("data", 0, 20, b"root's lines in his\n")),
                ("l9", second, None),
                ("l10", in_tmp, None),
                ("l11", rootlink, ("data", 0, 13, b"root's lines\n"))):
            for filetype in (b"B", b"T"):
                with self.subTest(path=path, filetype=filetype):
                    self.send_xml(cp, request_xml(request_id, path, 100, filetype=filetype,
                                                  records=5))
                    reply, _ = self.expect_xml(cp, request_id)
                    if expected is None or expected == 5:
                        self.assertEqual(reply[:2], ("error", 11402))
                        code = "|1921|" if expected is None else "|5|"
                        self.assertTrue(reply[2].startswith(path + code), reply)
                    else:
                        self.assertEqual(reply, expected)
        self.swap_race(cp, user)

    def swap_race(self, cp, user):
        """While the user exchanges his own file with a root 0600 file lying
        in his directory, in a tight loop, requests name his link to his
        file: what comes back is his file or a refusal, never root's bytes.
        Without the race the same request reads his file."""
        his = os.path.join(user.home, "race.log")
        with open(his, "wb") as f:
            f.write(b"his lines\n")
        user.own(his, 0o644)
        roots = os.path.join(user.home, "root.log")
        with open(roots, "wb") as f:
            f.write(b"root's secret lines\n")
        os.chmod(roots, 0o600)
        link = os.path.join(user.home, "race-link")
        user.symlink(his, link)
        rounds, served, leaked = 300, 0, 0
        swapper = user.swapper(his, roots)
        try:
            for _ in range(rounds):
                self.send_xml(cp, request_xml("race", link, 100))
                reply, _ = self.expect_xml(cp, "race")
                if reply[0] == "data":
                    if reply[3] == b"his lines\n":
                        served += 1
                    else:
                        leaked += 1
                else:
                    self.assertEqual(reply[:2], ("error", 11402))
                    self.assertTrue(reply[2].startswith(link + "|1921|"), reply)
        finally:
            swapper.stop()
        self.assertEqual(leaked, 0, "root's bytes came back %d of %d times" % (leaked, rounds))
        self.assertGreater(served, 0)
        self.send_xml(cp, request_xml("race", link, 100))
        self.assertEqual(self.expect_xml(cp, "race")[0], ("data", 0, 10, b"his lines\n"))

    def test_login_object_refused(self):
        agent, cp = self.logged_on(log_to_db=b"N")
        path = os.path.join(agent.dir, "f.txt")
        with open(path, "wb") as f:
            f.write(b"text\n")
        self.send_xml(cp, request_xml("ask", path, 100, filetype=b"T", records=1))
        kind, get = self.next_reply(cp)
        self.assertEqual(kind, "RES_GET")
        self.assertEqual((get["module"], get["type"], get["name"], get["key"], get["user"]),
                         (b"JXVAREXR", b"LOGIN", b"LOGIN.OBJECT", AH_IDNR, 4711))
        callback = dict(sim_server.records(
            next(v for k, v in get["records"] if k == sim_server.CALL_BACK_INFO)))
        self.assertEqual(callback[sim_server.ROUTINE_NAME], b"GETFILE ")
        conversation = int.from_bytes(callback[sim_server.CONVERSATIONS_ADDR], "little")
        self.assertEqual(conversation, key_of("ask"))
        quitt = sim_server.TABLE.build("QUITT", {"quitt": b"NK", "msg": b"RES_GET",
                                                 "msgnr": 2000096, "msg_insert": b"no|"})
        cp.send_sealed(sim_server.user_data(quitt, MODULE, conversation,
                                            callback=(cp.cp_name, b"JXVAREXR", 0)))
        reply, number = self.expect_xml(cp, "ask")
        self.assertEqual((reply, number), (("error", 2000096, "no|"), conversation))
        agent.wait_log("U02000258 %s|" % path)

    def test_read_as_the_test_user(self):
        if os.geteuid() != 0 or not shutil.which("useradd"):
            self.skipTest("a user of its own needs root and useradd")
        user = TestUser()
        self.addCleanup(user.remove)
        agent, cp = self.logged_on({"GLOBAL": {"pam_service": user.service}}, log_to_db=b"N")
        mine = os.path.join(user.home, "mine.txt")
        with open(mine, "wb") as f:
            f.write(b"only the user\n")
        os.chown(mine, user.uid, user.gid)
        os.chmod(mine, 0o600)
        roots = os.path.join(user.home, "roots.txt")
        with open(roots, "wb") as f:
            f.write(b"root's\n")
        os.chmod(roots, 0o600)
        cipher = key_store_peer.encrypt({"key": b"%032d" % AH_IDNR,
                                         "data": PASSWORD.encode().ljust(16, b"\0")})["data"]
        login = user.name.encode().ljust(200, b"\0") + b"%010d" % len(cipher) + cipher
        for request_id, name, expected in (
                ("mine", "mine.txt", ("data", 0, 14, b"only the user\n")),
                ("roots", roots, ("error", 11402, roots + "|5|EACCES: Permission denied|"))):
            self.send_xml(cp, request_xml(request_id, name, 100))
            kind, get = self.next_reply(cp)
            self.assertEqual(kind, "RES_GET")
            data = sim_server.TABLE.build("RES_DATA", {
                "type": b"LOGIN", "name": b"LOGIN.OBJECT",
                "content_dist": sim_server.TABLE.message_size("RES_DATA"),
                "content_len": len(login)}) + login
            cp.send_sealed(sim_server.user_data(data, MODULE, key_of(request_id),
                                                callback=(cp.cp_name, b"JXVAREXR", 0)))
            # The logon runs off the loop thread: EXQUERY is answered meanwhile.
            cp.send_request("EXQUERY", {"srvtime": sim_server.timestamp(1234567890)}, number=9)
            reply, _ = self.expect_xml(cp, request_id)
            self.assertEqual(reply, expected)
        if not cp.names("EXINFO"):
            cp.expect("EXINFO")


if __name__ == "__main__":
    unittest.main()
