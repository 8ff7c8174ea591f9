#!/usr/bin/python3
"""The message-based file transfer ("JXFTEX") end to end: two jxagents, each
logged on to a simulated server of its own (tests/peers/sim_server.py); the
server of agent A links A to B with CONNECT and asks A for transfers
(FT_SEND), cancels (FT_CAN), stops (FT_STOP) and listings (FT_DIR). The
FT_* messages are built and read here with struct at the offsets written
out from the messages' layouts, never through the message table. Files are
compared with hashlib, listings with `find`. A test class reuses its two
agents; every wait is for an event (a message, a log line, a file)."""
import ctypes
import hashlib
import os
import re
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time
import types
import unittest

_ROOT = os.environ.get("JX_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                        "..", "..")
sys.path.insert(0, os.path.join(_ROOT, "tests", "peers"))

import bind_mount  # noqa: E402
import sim_server  # noqa: E402  (it puts agent/protocol/testdata on the path)
import test_user  # noqa: E402
sys.path.insert(0, os.path.join(_ROOT, "agent", "protocol", "compress"))
import compress_oracle_test as oracle  # noqa: E402
from agent_harness import Agent  # noqa: E402
from sim_server import SimServer  # noqa: E402
from transfer_store import (change_appended, md5sum, own_prefix,  # noqa: E402
                            written_records)

AGENT_A, AGENT_B = b"FTAGENTA", b"FTAGENTB"
SYSTEM = "SYS1"
REQUESTER = sim_server.SERVER_MODULE
AH_IDNR = sim_server.EXSTRTQ2_VALUES["ah_idnr"]
PASSWORD = "Jx7-ft-Pw!"
# A code table that maps every byte to itself (256 values, 256 flags of 1).
IDENTITY = bytes(range(256)) + b"\1" * 256

# --- The layouts, written out ----------------------------------------------

HEADER = struct.Struct("<8s2sHi")
# FT_SEND / FT_RECV: the fixed part is 1200 bytes; (offset, size) of fields.
SEND_FIELDS = {
    "ah_idnr": (16, "i"), "src_file": (20, 255), "src_logininfo": (276, 200),
    "dst_host": (476, 32), "dst_file": (508, 255), "dst_logininfo": (764, 200),
    "type": (964, 1), "ov": (965, 1), "erase": (966, 1), "folder": (967, 1),
    "compress": (968, 1), "flag": (1134, 1),
}
SEND_PARTS = {"rest": 1152, "src_code": 1160, "dst_code": 1168, "cont": 1176,
              "src_pwd": 1184, "dst_pwd": 1192}
SEND_SIZE = 1200


def ft_send(transfer, src, dst, dst_host=AGENT_B, type=b"B", ov=b"1", erase=b"0", folder=b"0",
            compress=b"0", flag=b"0", version=2, name=b"FT_SEND ", client=7, user=99,
            src_login=b"", dst_login=b"", **parts):
    """FT_SEND at the given version; `parts` (rest, src_code, dst_code,
    cont, src_pwd, dst_pwd) follow the fixed part, placed by offset and
    length. Both code tables are the identity unless given."""
    m = bytearray(SEND_SIZE)
    HEADER.pack_into(m, 0, name, b"%02d" % version, client, user)
    values = {"ah_idnr": transfer, "src_file": src, "dst_host": dst_host, "dst_file": dst,
              "type": type, "ov": ov, "erase": erase, "folder": folder, "compress": compress,
              "flag": flag, "src_logininfo": src_login, "dst_logininfo": dst_login}
    for key, value in values.items():
        at, size = SEND_FIELDS[key]
        if size == "i":
            struct.pack_into("<i", m, at, value)
        else:
            value = value.encode() if isinstance(value, str) else value
            m[at:at + size] = value.ljust(size, b" ")[:size]
    parts.setdefault("src_code", IDENTITY)
    parts.setdefault("dst_code", IDENTITY)
    for key, data in parts.items():
        if data:
            struct.pack_into("<ii", m, SEND_PARTS[key], len(m), len(data))
            m += data
    return bytes(m)


def header(raw):
    name, version, client, user = HEADER.unpack_from(raw)
    return {"name": name.decode().rstrip(), "version": version, "client": client, "user": user,
            "size": len(raw)}


def stp_of(raw, at):
    dist, length = struct.unpack_from("<ii", raw, at)
    return raw[dist:dist + length] if dist and length else b""


def read_quit(raw):
    m = header(raw)
    m.update(zip(("ah_idnr", "acv"), struct.unpack_from("<II", raw, 16)))
    m["msgnr"], = struct.unpack_from("<i", raw, 56)
    m["msg_insert"] = raw[60:316].rstrip(b" ")
    m["flagResume"] = raw[316:317]
    m.update(zip(("filesize", "anzahl", "records", "anzahl_compr"),
                 struct.unpack_from("<qqqq", raw, 320)))
    m["stp"] = stp_of(raw, 352) if len(raw) >= 360 else b""
    return m


def read_sta(raw):
    m = header(raw)
    m.update(zip(("ah_idnr", "cnt", "filesize", "anzahl", "records", "anzahl_compr"),
                 struct.unpack_from("<iiqqqq", raw, 16)))
    m["stp"] = stp_of(raw, 56) if len(raw) >= 64 else b""
    return m


def read_end(raw):
    m = header(raw)
    m["i4transid"], = struct.unpack_from("<I", raw, 16)
    m["cRecDelim"] = raw[20:21]
    m["i4retcode"], = struct.unpack_from("<i", raw, 36)
    m["crettext"] = raw[40:296].rstrip(b" ")
    m["stp"] = stp_of(raw, 296) if len(raw) >= 304 else b""
    return m


def restart_record(position, path, records=0, temp_id=0, flags=0, login=None, password=b"",
                   mark=b"\0"):
    """A restart record: the count of the bytes that follow, the position,
    the path with its NUL padded to an even field, records, temporary id,
    flags, and a destination's login part."""
    path = path.encode() if isinstance(path, str) else path
    field = path + b"\0" * (1 if len(path) % 2 else 2)
    body = struct.pack("<q", position) + field + struct.pack("<qii", records, temp_id, flags)
    if login is not None:
        body += login.ljust(200, b" ") + struct.pack("<i", len(password)) + password + mark
    return struct.pack("<h", len(body)) + body


def read_records(data):
    """The restart records one after the other."""
    out = []
    while data:
        count, = struct.unpack_from("<h", data)
        body, data = data[2:2 + count], data[2 + count:]
        position, = struct.unpack_from("<q", body)
        end = body.index(b"\0", 8)
        field = (end - 8 + 2) & ~1
        records, temp_id, flags = struct.unpack_from("<qii", body, 8 + field)
        out.append({"position": position, "path": body[8:end], "L": field, "records": records,
                    "temp_id": temp_id, "flags": flags, "size": 2 + count})
    return out


def mark_as_made(path, transfer):
    """The mark a destination puts on what it makes for a transfer: an
    extended attribute with the id in decimal (name and form written out
    here). Where the file system keeps none, nothing is marked, as there."""
    try:
        os.setxattr(path, "user.jx7.made", str(transfer).encode())
    except OSError:
        pass


def md5(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def b26(value):
    """Seven letters A-Z, most significant first."""
    letters = ""
    for _ in range(7):
        letters = chr(ord("A") + value % 26) + letters
        value //= 26
    return letters


# The agents' ini files are the harness's agent.ini: a destination's
# temporary file carries that agent's prefix.
PREFIX = own_prefix("agent.ini")


def temp_name(transfer):
    """A destination's temporary file: its agent's prefix, "T" and the
    transfer id in seven letters."""
    return PREFIX + "T" + b26(transfer)


# --- A destination agent played by the test ----------------------------------

class FakeDestination:
    """The partner agent of a transfer, played here: it takes the agent's
    secured link (CONNECT with the name the server delegates), unseals what
    the agent sends and seals its answers, so a test sees every FT_RECV,
    FT_DATA and FT_END and answers as it likes."""

    def __init__(self, name=b"FTPEER01"):
        self.name = name
        self.peer = sim_server.PeerAgent(name=name)
        self.send_seq = 0

    def close(self):
        self.peer.close()

    def link(self, cp, agent, agent_name):
        token = self.peer.delegation(agent.name_key, agent_name)
        base = sim_server.TABLE.message_size("CONNECT")
        cp.send_request("CONNECT", {"name": self.name, "ipaddr": b"127.0.0.1",
                                    "port": self.peer.port, "gss_dist": base,
                                    "gss_len": len(token)}, tail=token, number=22)
        self.sock, greeting = self.peer.link(flags=0xE0)
        accepted = self.peer.accept_context(self.sock)
        self.session_key = accepted["session_key"]
        self.agent_id = accepted["initiator_id"]
        self.own_id = accepted["acceptor_id"]
        answer = cp.expect("QUITT")
        assert (answer["quitt"], answer["msgnr"]) == (b"OK", 0), answer

    def read(self, timeout=sim_server.DEFAULT_TIMEOUT):
        """The next message: its bytes, the receiver module and conversation
        and the sender route of its CallBackInfo."""
        frame = self.sock.read_frame(timeout)
        assert frame, "the agent ended the link"
        opened = sim_server.gss_peer.op_unseal({"session_key": self.session_key,
                                               "sealed": frame[sim_server.HEADER_SIZE:]})
        assert opened["receiver"] == self.own_id
        found = sim_server.records(opened["data"])
        raw = next(v for k, v in found if k in (sim_server.USER_DATA, sim_server.USER_DATA_LONG))
        conversation = next((int.from_bytes(v, "little") for k, v in found
                             if k == sim_server.CONVERSATIONS_ADDR), 0)
        back = dict(sim_server.records(next((v for k, v in found
                                             if k == sim_server.CALL_BACK_INFO), b"")))
        return {"raw": raw, "name": raw[:8].decode().rstrip(), "conversation": conversation,
                "sender": (back.get(sim_server.SERVER_NAME_VAR, b"").rstrip(),
                           back.get(sim_server.ROUTINE_NAME, b"").rstrip(),
                           int.from_bytes(back.get(sim_server.CONVERSATIONS_ADDR, b"\0"),
                                          "little"))}

    def expect(self, name):
        message = self.read()
        assert message["name"] == name, (name, message["raw"][:40])
        return message

    def send(self, message, conversation=0, sender_number=0):
        body = sim_server.user_data(message, b"JXFTEX", conversation,
                                    callback=(self.name, b"JXFTEX" if sender_number else b"",
                                              sender_number))
        self.send_seq += 1
        sealed = sim_server.gss_peer.op_seal({"session_key": self.session_key, "qop": 0,
                                             "conf": 0, "data": body, "seq": self.send_seq,
                                             "receiver": self.agent_id})["sealed"]
        self.sock.send(sim_server.link_peer.frame(sealed))


def ft_quit(request_raw, transfer, acv, msgnr=0, insert=b"", flag_resume=b"\0", stp=b"",
            version=None):
    """FT_QUIT as a destination answers: the request's header, 352 bytes
    (version 1) or 360 with stp (version 2)."""
    version = version or request_raw[8:10]
    m = bytearray(352 if version == b"01" else 360)
    m[0:16] = b"FT_QUIT " + version + request_raw[10:16]
    struct.pack_into("<II", m, 16, transfer, acv)
    struct.pack_into("<i256sc", m, 56, msgnr, insert.ljust(256, b" "), flag_resume)
    if stp and len(m) == 360:
        struct.pack_into("<ii", m, 352, 360, len(stp))
        m += stp
    return bytes(m)


# --- Two agents -------------------------------------------------------------

_Case = unittest.TestCase  # (the shared base below is no test class of its own)


class TwoAgentsTestCase(_Case):
    """Agents A and B, each logged on to a simulated server of its own;
    A's server has linked A to B. Subclasses add ini settings."""

    # A side that hears nothing of its partner for ft_con_timeout seconds
    # while it waits ends its transfer: longer than any gate a test holds.
    exstrtq2 = {"anonymous_ft": b"Y", "log_to_db": b"N", "ft_con_timeout": 120}
    # B is a jxagent, or (False) the test plays the destination.
    with_b = True
    number = 100

    @classmethod
    def settings_for(cls, name):
        """Ini settings of agent A or B (the work directory exists)."""
        return {}

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="ft-e2e-")
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        os.chmod(cls.work, 0o755)
        cls.agent_a, cls.cp_a = cls.start_agent(AGENT_A, cls.settings_for(AGENT_A))
        if cls.with_b:
            cls.agent_b, cls.cp_b = cls.start_agent(AGENT_B, cls.settings_for(AGENT_B))
            cls.connect()
        else:
            cls.fake = FakeDestination()
            cls.addClassCleanup(cls.fake.close)
            cls.fake.link(cls.cp_a, cls.agent_a, AGENT_A)

    @classmethod
    def start_agent(cls, name, settings):
        server = SimServer()
        cls.addClassCleanup(server.close)
        merged = {"GLOBAL": {"name": name.decode()}}
        for section, values in settings.items():
            merged.setdefault(section, {}).update(values)
        agent = Agent(merged)
        cls.addClassCleanup(agent.close)
        name_key = os.urandom(32)
        package = os.path.join(agent.dir, "initial.pkg")
        with open(package, "w") as f:
            f.write(sim_server.initial_package(name, SYSTEM, name_key, os.urandom(32)))
        agent.settings["AUTHORIZATION"]["InitialPackage"] = package
        agent.settings["TCP/IP"]["cp"] = "127.0.0.1:%d" % server.port
        agent.write_ini()
        agent.start()
        cp = server.accept()
        cp.send_server_data("CP1", SYSTEM, 0)
        cp.read_records()
        agent.wait_log("U02000073 SYS1|CP1|")
        cp.logon(name_key, name, **cls.exstrtq2)
        agent.wait_log("U02001093 Command|")
        agent.name_key = name_key
        agent.server = server
        return agent, cp

    @classmethod
    def restart(cls, agent, name):
        """Starts a stopped agent again, logs it on and links A to B anew."""
        agent.start()
        cp = agent.server.accept()
        cp.send_server_data("CP1", SYSTEM, 0)
        cp.read_records()
        agent.wait_log("U02000073 SYS1|CP1|")
        cp.logon(agent.name_key, name, **cls.exstrtq2)
        agent.wait_log("U02001093 Command|")
        cls.connect()
        return cp

    @classmethod
    def connect(cls):
        # The server delegates B's name to A: A's link to B is secured.
        token = sim_server.gss_peer.op_initiate({
            "name_key": cls.agent_a.name_key, "name": AGENT_A,
            "flags": sim_server.SEQUENCE_FLAG | 1, "delegate_name": AGENT_B,
            "delegate_key": cls.agent_b.name_key})["token"]
        base = sim_server.TABLE.message_size("CONNECT")
        cls.cp_a.send_request("CONNECT", {"name": AGENT_B, "ipaddr": b"127.0.0.1",
                                          "port": cls.agent_b.port, "gss_dist": base,
                                          "gss_len": len(token)}, tail=token, number=21)
        answer = cls.cp_a.expect("QUITT")
        assert (answer["quitt"], answer["msgnr"]) == (b"OK", 0), answer
        cls.agent_b.wait_log("U02000006 FTAGENTA|")

    @classmethod
    def next_number(cls):
        TwoAgentsTestCase.number += 1
        return TwoAgentsTestCase.number

    def restart_b(self, **test_keys):
        """B stops and starts again with these [TEST] keys (read at its
        start) over its own; A's link to B is made anew."""
        self.cp_b.send_shutdown()
        self.cp_b.expect("EXSTOP")
        self.assertEqual(self.agent_b.wait_exit(), 0)
        settings = {"FT_TestGate": self.path("gate_b")}
        settings.update(test_keys)
        self.agent_b.settings["TEST"] = settings
        self.agent_b.write_ini()
        type(self).cp_b = self.restart(self.agent_b, AGENT_B)

    def path(self, *names):
        return os.path.join(self.work, *names)

    def write(self, name, data):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def send(self, message, number=0, cp=None):
        (cp or self.cp_a).send_request(None, raw=message, module=b"JXFTEX", number=number)

    def result(self, number, cp=None, transfer=None):
        """Serves A's server until the final FT_QUIT for the conversation
        `number` arrives; (that FT_QUIT, the FT_STAs before it), read here.
        The wait follows progress: every FT_STA that counts more bytes than
        any before it gives the transfer a new time limit."""
        cp = cp or self.cp_a
        start = len(cp.received)
        done, counted = [], {}

        def step(m):
            if m is None:
                return False
            if m["name"] == "FT_STA":
                sta = read_sta(m["raw"])
                progress = (sta["anzahl"], sta["anzahl_compr"])
                if progress > counted.get(sta["ah_idnr"], (-1, -1)):
                    counted[sta["ah_idnr"]] = progress
                    return True
                return False
            if m["name"] != "FT_QUIT":
                return False
            callback = int.from_bytes(next((v for k, v in m["records"]
                                            if k == sim_server.CONVERSATIONS_ADDR), b"\0"),
                                      "little")
            if callback == number:
                done.append(m)
            return bool(done)
        while not done:
            cp.serve(step, what="the FT_QUIT of %d" % number)
        quit = done[0]
        statuses = [read_sta(m["raw"]) for m in cp.received[start:] if m["name"] == "FT_STA"]
        if transfer is not None:
            statuses = [s for s in statuses if s["ah_idnr"] == transfer]
        return read_quit(quit["raw"]), statuses

    def statuses_with_records(self, transfer, count):
        """Serves A's server until `count` FT_STAs of the transfer carry
        restart records; those FT_STAs."""
        found = []

        def enough(m):
            if m is not None and m["name"] == "FT_STA":
                sta = read_sta(m["raw"])
                if sta["ah_idnr"] == transfer and sta["stp"]:
                    found.append(sta)
            return len(found) >= count
        self.cp_a.serve(enough, what="%d FT_STA with records" % count)
        return found

    def earlier_run(self, directory, src, name="f.dst"):
        """An earlier run of a binary transfer from `src` to
        `directory`/`name` with restart records, cancelled (FT_CAN) while B
        holds its fourth block at its gate (so B's gate must be set): what
        it leaves, its temporary file (root's 0600, as B made it) and the
        records of its last FT_STA for `cont`. An object with transfer, dst,
        temp, cont, sent (the source's position) and written (the
        destination's)."""
        # Blocks of 32256 bytes at most: the run must not have ended.
        self.assertGreater(os.path.getsize(src), 4 * 32256)
        gate = Gate(self.path("gate_b"))
        run = types.SimpleNamespace(transfer=self.next_number(),
                                    dst=os.path.join(directory, name))
        number = self.next_number()
        try:
            self.send(ft_send(run.transfer, src, run.dst, flag=b"1"), number)
            gate.let(1 + 3)  # the opening and three blocks
            last = self.statuses_with_records(run.transfer, 1 + 3)[-1]
            self.send(struct.pack("<8s2sHii", b"FT_CAN  ", b"02", 7, 99, run.transfer),
                      self.next_number())
            answer = self.cp_a.expect("QUITT")
            self.assertEqual((answer["quitt"], answer["msgnr"]), (b"OK", 11425), answer)
        finally:
            gate.open()
        quit, _ = self.result(number)
        self.assertEqual(quit["msgnr"], 1850, quit)
        self.agent_b.wait_log("U00011409 %d|" % run.transfer)
        own, theirs = read_records(last["stp"])
        run.cont, run.sent, run.written = last["stp"], own["position"], theirs["position"] // 2
        self.assertGreater(run.written, 0)
        run.temp = os.path.join(directory, temp_name(run.transfer))
        st = os.stat(run.temp)
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o600))
        self.assertGreaterEqual(st.st_size, run.written)
        return run

    def mount(self, kind, name):
        """A mount of `kind` (bind_mount's BindMount, Tmpfs or
        NoUserAttributes) at work/`name`, over work/`name`-under where it
        shows another directory, undone at the test's end; its path."""
        under, mnt = self.path(name + "-under"), self.path(name)
        os.makedirs(under)
        os.makedirs(mnt)
        mount = kind(under, mnt)
        self.addCleanup(mount.close)
        return mnt

    def failed_move(self, src, final, block):
        """FT_SEND with restart records from `src` to `final`, whose final
        move fails: `block(final)` puts a directory at the final name while
        B holds the opened file at its gate. The final FT_QUIT (11471)."""
        gate = Gate(self.path("gate_b"))
        self.addCleanup(lambda: os.path.exists(gate.path) and gate.open())
        transfer, number = self.next_number(), self.next_number()
        self.send(ft_send(transfer, src, final, flag=b"1"), number)
        gate.let()  # the opening
        self.agent_b.wait_log("U00011411 %d|" % transfer)
        block(final)  # the move cannot replace it
        gate.open()
        quit, _ = self.result(number)
        self.assertEqual(quit["msgnr"], 11471)
        self.assertEqual(quit["ah_idnr"], transfer)
        return quit

    def resumed(self, run, src, data):
        """The transfer of an earlier run resumed from its records: it goes
        on in that run's temporary file (the same inode becomes the target),
        only the rest is sent, and the target holds `data`."""
        inode = os.stat(run.temp).st_ino
        quit, _ = self.transfer(src, run.dst, flag=b"1", cont=run.cont, transfer=run.transfer)
        self.assertEqual((quit["msgnr"], quit["flagResume"]), (0, b"2"), quit)
        self.assertEqual(quit["anzahl"], len(data) - run.sent)
        self.assertEqual(os.stat(run.dst).st_ino, inode)
        self.assertEqual(md5(run.dst), hashlib.md5(data).hexdigest())
        self.assertFalse(os.path.exists(run.temp))

    def transfer(self, src, dst, **kw):
        """One FT_SEND from A's server; the final FT_QUIT and the FT_STAs."""
        transfer = kw.pop("transfer", None) or self.next_number()
        number = self.next_number()
        self.send(ft_send(transfer, src, dst, **kw), number)
        quit, statuses = self.result(number, transfer=transfer)
        self.assertEqual(quit["ah_idnr"], transfer)
        return quit, statuses


class Transfers(TwoAgentsTestCase):
    """Two jxagents: A reads, B writes. As root a test user of the class
    plants links."""

    user = None

    @classmethod
    def setUpClass(cls):
        if not test_user.available():
            cls.user = test_user.TestUser(suffix="p")
            cls.addClassCleanup(cls.user.remove)
        super().setUpClass()

    @classmethod
    def settings_for(cls, name):
        if name == AGENT_A:
            # [TEST] keys are read again at every send: a test may switch them.
            return {"TEST": {"ReadAgain": "1", "FT_READERROR": "0"}}
        return {"TEST": {"FT_TestGate": os.path.join(cls.work, "gate_b")}}

    def set_read_error(self, n):
        self.agent_a.settings["TEST"]["FT_READERROR"] = str(n)
        self.agent_a.write_ini()

    def test_binary_with_each_compression(self):
        data = os.urandom(300000) + bytes(200000) + b"abc" * 50000
        src = self.write("bin.src", data)
        for compress, name in ((b"0", b"FT_SEND "), (b"1", b"FT_SEND2"), (b"2", b"FT_SEND ")):
            with self.subTest(compress=compress, name=name):
                dst = self.path("bin.dst" + compress.decode())
                quit, statuses = self.transfer(src, dst, compress=compress, name=name)
                self.assertEqual(quit["msgnr"], 0, quit)
                self.assertEqual(self.read(dst), data)
                self.assertEqual((quit["filesize"], quit["anzahl"], quit["size"]),
                                 (len(data), len(data), 360))
                if compress == b"0":
                    self.assertEqual(quit["anzahl_compr"], len(data))
                else:
                    self.assertLess(quit["anzahl_compr"], len(data))
                # An FT_STA for every acknowledged block, the last with the final count.
                self.assertGreaterEqual(len(statuses), (quit["anzahl_compr"] + 32255) // 32256)
                self.assertEqual([s["cnt"] for s in statuses], list(range(1, len(statuses) + 1)))
                self.assertLessEqual(statuses[-1]["anzahl"], len(data))

    def test_hundred_megabytes(self):
        chunk = os.urandom(1 << 20)
        src = self.path("hundred.src")
        with open(src, "wb") as f:
            for i in range(100):
                # Mostly repeats with a little change: compressible, never trivial.
                f.write(chunk if i % 4 else os.urandom(1 << 20))
                f.write(b"%08d" % i)
        dst = self.path("hundred.dst")
        quit, statuses = self.transfer(src, dst, compress=b"1")
        self.assertEqual(quit["msgnr"], 0, quit)
        self.assertEqual(md5(dst), md5(src))
        self.assertEqual(quit["anzahl"], os.path.getsize(src))
        os.unlink(dst)

    def test_text_files(self):
        cases = [
            # name, content, destination suffix, expected, records, bytes counted
            ("last.txt", b"one\r\ntwo\r\nthree", ";nl=lf", b"one\ntwo\nthree", 3, 15),
            ("ended.txt", b"one\ntwo\n", "", b"one\r\ntwo\r\n", 2, 8),
            ("none.txt", b"a\nb\n", ";nl=none", b"ab", 2, 4),
            ("empty.txt", b"", "", b"", 0, 0),
            ("ctrlz.txt", b"x\r\ny\x1a", ";nl=lf", b"x\ny", 2, 5),
            # A CR at the end of the file is dropped (and not counted).
            ("crs.txt", b"a\rb\r\n\r", ";nl=lf", b"a\rb\n", 1, 5),
            ("max.txt", b"m" * 31744 + b"\n", ";nl=lf", b"m" * 31744 + b"\n", 1, 31745),
        ]
        for name, content, suffix, expected, records, counted in cases:
            for compress in (b"0", b"1"):
                with self.subTest(name=name, compress=compress):
                    src = self.write(name, content)
                    dst = self.path(name + ".out" + compress.decode())
                    quit, _ = self.transfer(src, dst + suffix, type=b"T", compress=compress)
                    self.assertEqual(quit["msgnr"], 0, quit)
                    self.assertEqual(self.read(dst), expected)
                    self.assertEqual((quit["anzahl"], quit["records"]), (counted, records))
                    if name == "ctrlz.txt" and compress == b"0":
                        # Two records behind their lengths; the dropped Ctrl-Z counts too.
                        self.assertEqual(quit["anzahl_compr"], 2 * (2 + 1) + 1)
        # A line of 31745 bytes ends the transfer with 11420.
        src = self.write("toolong.txt", b"n" * 31745 + b"\n")
        quit, _ = self.transfer(src, self.path("toolong.out"), type=b"T")
        self.assertEqual((quit["msgnr"], quit["msg_insert"]), (11420, b"31744|"))
        self.assertFalse(os.path.exists(self.path("toolong.out")))

    def test_name_options(self):
        content = b"".join(b"%079d\n" % i for i in range(5))  # five lines of 80
        src = self.write("fixed.dat", content)
        # ";reclen=80" reads 80-byte records from the file without the suffix.
        quit, _ = self.transfer(src + ";reclen=80", self.path("fixed.out;nl=lf"), type=b"T")
        self.assertEqual((quit["msgnr"], quit["records"]), (0, 5))
        # The records hold their LF; a line end follows every one.
        self.assertEqual(self.read(self.path("fixed.out")),
                         b"\n".join(content[i:i + 80] for i in range(0, 400, 80)) + b"\n")
        # The same item in `rest` instead of the name.
        quit, _ = self.transfer(src, self.path("rest.out"), type=b"T",
                                rest=b"1x|reclen=80|2x|nl=lf|")
        self.assertEqual(self.read(self.path("rest.out")), self.read(self.path("fixed.out")))
        # ";reclen=0" and ";nl=lf" on a source stay part of its name.
        for suffix in (";reclen=0", ";nl=lf"):
            odd = self.write("odd.dat" + suffix, b"odd\n")
            quit, _ = self.transfer(odd, self.path("odd.out;"), type=b"T")
            self.assertEqual(quit["msgnr"], 0, quit)
            self.assertEqual(self.read(self.path("odd.out")), b"odd\r\n")
        # A bare ";" is dropped; "<jxtemp>" in any case is B's temporary directory.
        quit, _ = self.transfer(src + ";", "<jxtemp>moved.out", type=b"B")
        self.assertEqual(quit["msgnr"], 0, quit)
        self.assertEqual(self.read(os.path.join(self.agent_b.dir, "temp", "moved.out")), content)

    def test_dispositions_and_folders(self):
        src = self.write("disp.src", b"new")
        dst = self.write("disp.dst", b"old")
        # ov "0": an existing file stays and the open fails with 11402.
        quit, _ = self.transfer(src, dst, ov=b"0")
        self.assertEqual(quit["msgnr"], 11402)
        self.assertTrue(quit["msg_insert"].startswith(dst.encode() + b"|80|"), quit)
        self.assertEqual(self.read(dst), b"old")
        # ov "2" appends.
        quit, _ = self.transfer(src, dst, ov=b"2")
        self.assertEqual((quit["msgnr"], self.read(dst)), (0, b"oldnew"))
        # ov "1" replaces.
        quit, _ = self.transfer(src, dst, ov=b"1")
        self.assertEqual((quit["msgnr"], self.read(dst)), (0, b"new"))
        # folder "1" creates the missing directories.
        deep = self.path("a", "b", "c", "deep.dst")
        quit, _ = self.transfer(src, deep, folder=b"1")
        self.assertEqual((quit["msgnr"], self.read(deep)), (0, b"new"))
        quit, _ = self.transfer(src, self.path("x", "y", "none.dst"))
        self.assertEqual(quit["msgnr"], 11402)
        self.assertTrue(quit["msg_insert"].endswith(b"|3|ENOENT: No such file or directory|"),
                        quit)

    def test_new_file_is_written_under_a_temporary_name(self):
        gate = Gate(self.path("gate_b"))
        self.addCleanup(lambda: os.path.exists(gate.path) and gate.open())
        folder = self.path("tempname")
        os.makedirs(folder)
        src = self.write("tempname.src", os.urandom(50000))
        transfer, number = self.next_number(), self.next_number()
        self.send(ft_send(transfer, src, os.path.join(folder, "final.dst")), number)
        gate.let()  # the opening
        self.agent_b.wait_log("U00011411 %d|" % transfer)
        # The first block waits at the gate: only the temporary file is there.
        self.cp_a.serve(lambda m: m is not None and m["name"] == "FT_STA")
        self.assertEqual(os.listdir(folder), [temp_name(transfer)])
        gate.open()
        quit, _ = self.result(number)
        self.assertEqual(quit["msgnr"], 0)
        self.assertEqual(os.listdir(folder), ["final.dst"])
        self.assertEqual(self.read(os.path.join(folder, "final.dst")), self.read(src))

    def test_failures_lose_nothing(self):
        data = os.urandom(200000)
        src = self.write("keep.src", data)
        dst = self.write("keep.dst", b"the original")
        # A read failure of the source: the file it was to replace stays as it was.
        self.set_read_error(1)
        try:
            quit, _ = self.transfer(src, dst, ov=b"1", erase=b"1")
        finally:
            self.set_read_error(0)
        self.assertEqual(quit["msgnr"], 11433)
        self.assertEqual(self.read(dst), b"the original")
        self.assertEqual(os.listdir(self.work).count(temp_name(quit["ah_idnr"])), 0)
        # `erase` "1" deletes the source only after the transfer succeeded.
        self.assertEqual(self.read(src), data)
        quit, _ = self.transfer(src, dst, ov=b"1", erase=b"1")
        self.assertEqual(quit["msgnr"], 0)
        self.assertEqual(self.read(dst), data)
        self.assertFalse(os.path.exists(src))

    def test_resume_after_the_destination_was_killed(self):
        gate = Gate(self.path("gate_b"))
        self.addCleanup(lambda: os.path.exists(gate.path) and gate.open())
        src = self.write("resume.src", os.urandom(3 << 20))
        dst = self.path("resume.dst")
        transfer, number = self.next_number(), self.next_number()
        self.send(ft_send(transfer, src, dst, compress=b"1", flag=b"1"), number)
        gate.let(1 + 5)  # the opening and five blocks
        last = self.statuses_with_records(transfer, 1 + 5)[-1]
        # B dies while the sixth block waits at its gate.
        self.agent_b.signal(signal.SIGKILL)
        self.agent_b.wait_exit()
        own, theirs = read_records(last["stp"])
        self.assertEqual((own["path"], theirs["path"]), (src.encode(), dst.encode()))
        self.assertGreater(own["position"], 0)
        self.assertEqual(theirs["flags"] & 4, 4)  # a temporary file
        self.assertTrue(os.path.exists(self.path(temp_name(transfer))))
        # The server stops what A had with B.
        self.send(struct.pack("<8s2sHiI32s12x", b"FT_STOP ", b"01", 0, 0, 0, AGENT_B.ljust(32)))
        quit, _ = self.result(number)
        self.assertEqual(quit["msgnr"], 11416)
        gate.open()
        type(self).cp_b = self.restart(self.agent_b, AGENT_B)
        # The records kept from the last FT_STA go back as `cont`.
        number = self.next_number()
        self.send(ft_send(transfer, src, dst, compress=b"1", flag=b"1", cont=last["stp"]), number)
        quit, _ = self.result(number)
        self.assertEqual((quit["msgnr"], quit["flagResume"]), (0, b"2"))
        self.agent_a.wait_log("U00011445 %d|" % own["position"])
        self.agent_b.wait_log("U00011444 %d|" % (theirs["position"] // 2))
        self.assertEqual(md5(dst), md5(src))
        self.assertFalse(os.path.exists(self.path(temp_name(transfer))))

        # A source shorter than its restart position: 11446.
        short = self.write("short.src", b"s" * 100)
        cont = restart_record(5000, short) + restart_record(0, dst)
        quit, _ = self.transfer(short, dst, flag=b"1", cont=cont)
        self.assertEqual((quit["msgnr"], quit["msg_insert"]), (11446, b"5000|%s|" % short.encode()))
        # A record that names another file: 11448.
        cont = restart_record(10, self.path("other.src")) + restart_record(0, dst)
        quit, _ = self.transfer(short, dst, flag=b"1", cont=cont)
        self.assertEqual(quit["msgnr"], 11448)
        self.assertTrue(quit["msg_insert"].startswith(self.path("other.src").encode() + b"|"))

    def test_a_destination_that_cannot_resume(self):
        """B's file is shorter than its restart point (11446): B starts its
        file over under its own number and A sends from offset 0, whatever
        the compression (the stream begins anew); an append in place, whose
        start B cannot know, ends the transfer instead. (B's own temporary
        file, which holds less than the point asks for, goes: 11498.)"""
        data = os.urandom(40000) + bytes(30000) + b"abc" * 30000
        src = self.write("over.src", data)
        for compress in (b"0", b"1", b"2"):
            with self.subTest(compress=compress):
                # An earlier run's temporary file, and B's record of a point
                # beyond its end.
                run = self.earlier_run(self.work, src, "over%s.dst" % compress.decode())
                own, theirs = read_records(run.cont)
                size = os.path.getsize(run.temp)
                point = size + 1000
                cont = (restart_record(own["position"], own["path"], own["records"],
                                       own["temp_id"], own["flags"]) +
                        restart_record(2 * point + (theirs["position"] & 1), theirs["path"],
                                       theirs["records"], theirs["temp_id"], theirs["flags"]))
                quit, _ = self.transfer(src, run.dst, compress=compress, flag=b"1", cont=cont,
                                        transfer=run.transfer)
                self.agent_b.wait_log("U00011498 %s|written up to %d only|" % (run.temp, size))
                self.agent_b.wait_log("U00011446 %d|%s|" % (point, run.temp))
                self.assertEqual(quit["msgnr"], 0, quit)
                self.assertEqual(md5(run.dst), hashlib.md5(data).hexdigest())
                self.assertEqual((quit["flagResume"], quit["anzahl"]), (b"1", len(data)))
                self.assertFalse(os.path.exists(run.temp))
                self.agent_a.wait_log("U00011446 %d|%s|" % (point, run.temp))
                if compress != b"0":
                    self.assertLess(quit["anzahl_compr"], len(data))
        with self.subTest(ov=b"2"):
            transfer = self.next_number()
            kept = self.write("over2.dst", b"head")
            cont = (restart_record(50000, src, temp_id=transfer) +
                    restart_record(2 * 60000, kept, temp_id=transfer))
            quit, _ = self.transfer(src, kept, ov=b"2", flag=b"1", cont=cont, transfer=transfer)
            self.agent_b.wait_log("U00011446 60000|%s|" % kept)
            self.assertEqual(quit["msgnr"], 11446, quit)
            self.assertEqual(self.read(kept), b"head")

    def test_dontdecompress_keeps_the_stream_as_it_came(self):
        """[TEST] dontdecompress on B: the file holds the data as they
        travelled, the stream's header first; the compression library's
        outside decoder reads the source out of it, for each compression."""
        data = os.urandom(100000) + bytes(100000) + b"abc" * 40000
        src = self.write("raw.src", data)
        self.restart_b(dontdecompress="1")
        self.addCleanup(self.restart_b)
        self.agent_b.wait_log("Warning: [TEST] dontdecompress is set")
        for compress in (b"0", b"1", b"2"):
            with self.subTest(compress=compress):
                dst = self.path("raw.dst" + compress.decode())
                quit, _ = self.transfer(src, dst, compress=compress)
                self.assertEqual((quit["msgnr"], quit["anzahl"]), (0, len(data)), quit)
                kept = self.read(dst)
                self.assertEqual(oracle.decode_stream(kept), data)
                if compress == b"0":
                    self.assertEqual(len(kept), 2 + len(data))
                else:
                    self.assertLess(len(kept), len(data))

    def test_failed_final_move_is_done_later(self):
        folder = self.path("moving")
        os.makedirs(folder)
        final = os.path.join(folder, "final.bin")
        src = self.write("moving.src", os.urandom(5000))
        quit = self.failed_move(src, final, os.mkdir)
        transfer = quit["ah_idnr"]
        own, theirs = read_records(quit["stp"])
        self.assertEqual((own["flags"] & 1, theirs["flags"] & 5, theirs["path"]),
                         (1, 5, final.encode()))
        os.rmdir(final)
        # The kept records: A sends only FT_END with B's record, B moves the file.
        quit, _ = self.transfer(src, final, flag=b"1", cont=quit["stp"], transfer=transfer)
        self.assertEqual(quit["msgnr"], 0)
        self.assertEqual(self.read(final), self.read(src))
        self.assertEqual(os.listdir(folder), ["final.bin"])

    def test_a_file_system_without_rename_flags(self):
        """The destination on a bindfs mount, whose renameat2 refuses its
        flags (EINVAL) as NFS, 9p and CIFS do: new files (`ov` "0", "1",
        "2"), a replacement, an append and the resume of a temporary file
        an earlier run left all end 0 with the source's MD5, and nothing but
        the targets is left."""
        mnt = self.mount(bind_mount.BindMount, "fuse")
        data = os.urandom(200000)
        src = self.write("fuse.src", data)
        expected = {}
        for ov in (b"0", b"1", b"2"):
            with self.subTest(new=ov):
                dst = os.path.join(mnt, "new" + ov.decode())
                quit, _ = self.transfer(src, dst, ov=ov)
                self.assertEqual(quit["msgnr"], 0, quit)
                expected[os.path.basename(dst)] = data
        for ov, before, after in ((b"1", b"before", data), (b"2", b"head", b"head" + data)):
            with self.subTest(existing=ov):
                dst = os.path.join(mnt, "old" + ov.decode())
                with open(dst, "wb") as f:
                    f.write(before)
                quit, _ = self.transfer(src, dst, ov=ov)
                self.assertEqual(quit["msgnr"], 0, quit)
                expected[os.path.basename(dst)] = after
        # An earlier run's records and its temporary file: continued, and it
        # becomes the file.
        run = self.earlier_run(mnt, src)
        self.resumed(run, src, data)
        expected["f.dst"] = data
        for name, content in expected.items():
            self.assertEqual(self.read(os.path.join(mnt, name)), content, name)
        self.assertEqual(sorted(os.listdir(mnt)), sorted(expected))
        self.assertEqual(sorted(os.listdir(self.path("fuse-under"))), sorted(expected))

    def test_roots_own_temporary_file_is_resumed_on_tmpfs_and_without_user_attributes(self):
        """The resume of an earlier run's temporary file, root's own as B
        made it, goes on in it on a tmpfs and on a file system that keeps no
        user extended attributes (ramfs, or bindfs --xattr-none), as it does
        in the work directory and on a FUSE mount: it becomes the target,
        MD5-equal, and only the rest is sent."""
        data = os.urandom(200000)
        src = self.write("kinds.src", data)
        for kind in (bind_mount.Tmpfs, bind_mount.NoUserAttributes):
            with self.subTest(kind=kind.__name__):
                mnt = self.mount(kind, "resume-" + kind.__name__)
                self.resumed(self.earlier_run(mnt, src), src, data)
    def list_tree(self, tree, transfer_id):
        """FT_DIR of every file below `tree` as the agent: its FT_QUIT and the
        paths the FT_FILE messages named."""
        self.cp_a.ft_file_answer = b"OK"
        start = len(self.cp_a.ft_files)
        number = self.next_number()
        self.send(struct.pack("<8s2sHii255sc200s63sx4i", b"FT_DIR  ", b"01", 7, 99, transfer_id,
                              (tree + "/*").encode().ljust(255), b"R", b"".ljust(200), b"",
                              0, 0, 0, 0), number)
        quit, _ = self.result(number)
        self.cp_a.ft_file_answer = None
        return quit, [d + n for d, n in self.cp_a.ft_files[start:]]

    def test_listing(self):
        tree = self.path("tree")
        expected = set()
        for d in range(50):
            sub = os.path.join(tree, "d%02d" % d, "e%d" % (d % 3))
            os.makedirs(sub)
            for i in range(100):
                name = os.path.join(sub, ("F%03d.txt" if i % 2 else "f%03d.TXT") % i)
                with open(name, "w"):
                    pass
        # A Recycle Bin below is left out with everything in it.
        recycler = os.path.join(tree, "d07", "RECYCLER")
        os.makedirs(os.path.join(recycler, "inner"))
        with open(os.path.join(recycler, "desktop.ini"), "w") as f:
            f.write("[.ShellClassInfo]\r\nCLSID={645ff040-5081-101b-9f08-00aa002f954e}\r\n")
        for name in ("gone.txt", os.path.join("inner", "gone.txt")):
            with open(os.path.join(recycler, name), "w"):
                pass
        found = subprocess.run(["find", tree, "-path", recycler, "-prune", "-o", "!", "-type",
                                "d", "-print"], check=True, capture_output=True).stdout
        expected = set(found.split())
        self.assertEqual(len(expected), 5000)
        quit, listed = self.list_tree(tree, 4242)
        self.assertEqual((quit["msgnr"], quit["ah_idnr"]), (0, 4242))
        self.assertEqual(len(listed), 5000)
        self.assertEqual(set(listed), expected)
        files = [m for m in self.cp_a.received if m["name"] == "FT_FILE"]
        self.assertGreater(len(files), 1)
        self.assertTrue(all(len(m["raw"]) <= 32256 for m in files))

    def test_a_desktop_ini_too_large_for_one_counts_as_none(self):
        """A user who may write a listed directory puts a 16 MiB desktop.ini
        of line ends there (read whole, each lookup cost a gigabyte and
        seconds): it is read no further than 64 KiB, the agent's peak memory
        grows by little, and the file counts as holding no entries (its
        Recycle Bin class named first does not leave its directory out);
        one log line names it. A normal desktop.ini beside it still leaves
        its Recycle Bin out."""
        if self.user is None:
            self.skipTest(test_user.available())
        tree = os.path.join(self.user.home, "profiles")
        users = os.path.join(tree, "users")
        recycler = os.path.join(tree, "RECYCLER")
        for directory in (users, recycler):
            os.makedirs(directory)
        self.user.own(users, 0o755)
        clsid = "[.ShellClassInfo]\r\nCLSID={645FF040-5081-101B-9F08-00AA002F954E}\r\n"
        with open(os.path.join(recycler, "desktop.ini"), "w") as f:
            f.write(clsid)
        big = os.path.join(users, "desktop.ini")
        self.user.run(sys.executable, "-c", "import sys\n"
                      "with open(sys.argv[1], 'w') as f:\n"
                      "    f.write(sys.argv[2] + '\\n' * (16 << 20))", big, clsid)
        self.assertGreater(os.path.getsize(big), 16 << 20)
        for name in ("top.txt", "RECYCLER/gone.txt", "users/his.txt"):
            with open(os.path.join(tree, name), "w"):
                pass
        pid = self.agent_a.process.pid
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")  # the peak is the resident size from now on

        def peak_kb():
            with open("/proc/%d/status" % pid) as f:
                return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))
        before = peak_kb()
        quit, listed = self.list_tree(tree, 4343)
        self.assertEqual((quit["msgnr"], quit["ah_idnr"]), (0, 4343))
        self.assertEqual(set(listed), {os.path.join(tree, "top.txt").encode(), big.encode(),
                                  os.path.join(users, "his.txt").encode()})
        self.assertLess(peak_kb() - before, 32 << 10)
        self.agent_a.wait_log("Listing: desktop.ini '%s' is larger than 65536 bytes and counts "
                              "as holding no entries." % big)

    def test_listing_answers(self):
        folder = self.path("few")
        os.makedirs(folder)
        for name in ("a.txt", "B.TXT", "c.bin", "\u00e4u.txt"):
            with open(os.path.join(folder, name), "w"):
                pass

        def listing(pattern, folder_flag=b" ", answer=b"OK"):
            self.cp_a.ft_file_answer = answer
            start = len(self.cp_a.ft_files)
            number = self.next_number()
            self.send(struct.pack("<8s2sHii255sc200s63sx4i", b"FT_DIR  ", b"01", 7, 99, 77,
                                  pattern.encode().ljust(255), folder_flag, b"".ljust(200), b"",
                                  0, 0, 0, 0), number)
            quit, _ = self.result(number)
            self.cp_a.ft_file_answer = None
            return quit, sorted(n.decode() for _, n in self.cp_a.ft_files[start:])

        quit, names = listing(folder + "/*.TXT")
        self.assertEqual((quit["msgnr"], names), (0, ["B.TXT", "a.txt", "\u00e4u.txt"]))
        quit, names = listing(folder + "/\u00c4*")
        self.assertEqual(names, ["\u00e4u.txt"])
        quit, names = listing(folder + "/*.none")
        self.assertEqual((quit["msgnr"], names), (0, []))
        quit, names = listing(folder + "/*.*")
        self.assertEqual(len(names), 4)
        quit, names = listing(self.path("missing") + "/*")
        self.assertEqual(quit["msgnr"], 11436)
        # "NK" ends the listing with its own number.
        self.cp_a.ft_file_answer = None
        number = self.next_number()
        self.send(struct.pack("<8s2sHii255sc200s63sx4i", b"FT_DIR  ", b"01", 7, 99, 78,
                              (folder + "/*").encode().ljust(255), b" ", b"".ljust(200), b"",
                              0, 0, 0, 0), number)
        first = self.cp_a.expect("FT_FILE")
        self.cp_a.answer_ft_file(first, b"NK", 4711, b"enough|")
        quit, _ = self.result(number)
        self.assertEqual((quit["msgnr"], quit["msg_insert"]), (4711, b"enough|"))
        # A QUITT for no listing: MELD to the server.
        quitt = struct.pack("<8s2sHi2s2x8s8si256s8x", b"QUITT   ", b"01", 7, 99, b"OK",
                            b"FT_FILE ", b"", 0, b"".ljust(256))
        self.cp_a.send_sealed(sim_server.user_data(quitt, b"JXFTEX", 999,
                                                   callback=(b"CP1", REQUESTER, 0)))
        meld = self.cp_a.expect("MELD")
        self.assertEqual(meld["module"], b"JXMAIN_R")
        self.assertEqual(struct.unpack_from("<i", meld["raw"], 16)[0], 2000095)
        self.assertEqual(meld["raw"][20:276].rstrip(b" "), b"QUITT|CP1|")

    def test_folders_are_never_made_through_a_link_planted_in_the_way(self):
        """No user named: the destination acts as root. A link another user
        put into a shared directory, in the way of a destination whose
        folders are made (`folder` "1"), is not followed: nothing lands in the
        root-only directory it names; without it the tree is made."""
        if self.user is None:
            self.skipTest(test_user.available())
        src = self.write("planted.src", b"planted bytes")
        shared, rootonly = self.path("shared"), self.path("rootonly")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        os.mkdir(rootonly)
        os.chmod(rootonly, 0o700)
        self.user.symlink(rootonly, os.path.join(shared, "into"))
        target = os.path.join(shared, "into", "sub", "new.bin")
        quit, _ = self.transfer(src, target, folder=b"1")
        self.assertEqual(quit["msgnr"], 11402, quit)
        self.assertIn(b"|1921|", quit["msg_insert"])
        self.assertEqual(os.listdir(rootonly), [])
        os.unlink(os.path.join(shared, "into"))
        quit, _ = self.transfer(src, target, folder=b"1")
        self.assertEqual(quit["msgnr"], 0, quit)
        self.assertEqual(self.read(target), b"planted bytes")
        self.assertEqual(os.listdir(rootonly), [])

    def test_a_users_own_links_lead_root_only_into_his_files(self):
        """No user named: both agents act as root. Links the user made in his
        own directory, to a root-only (0700) directory and to a root 0600
        file, are refused with 1921: the destination through `dst/d00` (with
        and without `folder` "1"), the source through `src/d00/secret.txt`
        and a link at the source's own name; a listing through `src/d00`
        lists nothing. Nothing lands in the root-only directory, nothing of
        the secret reaches the user. The same requests without the links
        work, and so do the user's links to his own directory and file."""
        if self.user is None:
            self.skipTest(test_user.available())
        home = os.path.join(self.user.home, "links")
        rootonly = self.path("links-rootonly")
        os.makedirs(rootonly)
        os.chmod(rootonly, 0o700)
        secret = os.path.join(rootonly, "secret.txt")
        with open(secret, "wb") as f:
            f.write(b"root's own bytes")
        os.chmod(secret, 0o600)
        src, dst, mine = (os.path.join(home, n) for n in ("src", "dst", "mine"))
        for directory in (home, src, dst, mine):
            os.makedirs(directory)
            self.user.own(directory, 0o755)
        own = os.path.join(src, "own.txt")
        with open(own, "wb") as f:
            f.write(b"the user's bytes")
        self.user.own(own, 0o644)
        self.user.symlink(rootonly, os.path.join(dst, "d00"))
        self.user.symlink(rootonly, os.path.join(src, "d00"))
        self.user.symlink(secret, os.path.join(src, "leak.txt"))
        self.user.symlink(mine, os.path.join(dst, "d01"))
        self.user.symlink(own, os.path.join(src, "mine.txt"))
        refused = [
            (own, os.path.join(dst, "d00", "new.bin"), b"0"),
            (own, os.path.join(dst, "d00", "sub", "new.bin"), b"1"),
            (os.path.join(src, "d00", "secret.txt"), os.path.join(dst, "a.bin"), b"0"),
            (os.path.join(src, "leak.txt"), os.path.join(dst, "b.bin"), b"0"),
        ]
        for source, target, folder in refused:
            with self.subTest(source=source, target=target, folder=folder):
                quit, _ = self.transfer(source, target, folder=folder)
                self.assertEqual(quit["msgnr"], 11402, quit)
                self.assertIn(b"|1921|", quit["msg_insert"])
                self.assertFalse(os.path.lexists(target))
        self.assertEqual(os.listdir(rootonly), ["secret.txt"])
        # A listing through the link lists nothing of the root-only directory.
        self.cp_a.ft_file_answer = b"OK"
        start = len(self.cp_a.ft_files)
        number = self.next_number()
        self.send(struct.pack("<8s2sHii255sc200s63sx4i", b"FT_DIR  ", b"01", 7, 99, 4243,
                              (os.path.join(src, "d00") + "/*").encode().ljust(255), b"R",
                              b"".ljust(200), b"", 0, 0, 0, 0), number)
        quit, _ = self.result(number)
        self.cp_a.ft_file_answer = None
        self.assertNotEqual(quit["msgnr"], 0, quit)
        self.assertEqual(self.cp_a.ft_files[start:], [])
        # The user's links to his own directory and file.
        for source, target, written in (
                (own, os.path.join(dst, "d01", "new.bin"), os.path.join(mine, "new.bin")),
                (os.path.join(src, "mine.txt"), os.path.join(dst, "c.bin"), None)):
            with self.subTest(source=source, target=target):
                quit, _ = self.transfer(source, target)
                self.assertEqual(quit["msgnr"], 0, quit)
                self.assertEqual(self.read(written or target), b"the user's bytes")
        # Without the links.
        for name in ("d00",):
            os.unlink(os.path.join(dst, name))
            os.unlink(os.path.join(src, name))
            os.makedirs(os.path.join(dst, name))
            os.makedirs(os.path.join(src, name))
        shutil.copy(own, os.path.join(src, "d00", "secret.txt"))
        os.unlink(os.path.join(src, "leak.txt"))
        shutil.copy(own, os.path.join(src, "leak.txt"))
        for source, target, folder in refused:
            with self.subTest(source=source, target=target, folder=folder, links=False):
                quit, _ = self.transfer(source, target, folder=folder)
                self.assertEqual(quit["msgnr"], 0, quit)
                self.assertEqual(self.read(target), b"the user's bytes")
        self.assertEqual(os.listdir(rootonly), ["secret.txt"])

    def test_z_a_fifo_named_desktop_ini_holds_neither_listings_nor_the_stop(self):
        """Last: FIFOs named desktop.ini (nobody writes them) in a listed
        tree are no profiles. More listings than worker threads are all
        answered, so is the server, and the agent stops as usual."""
        top = self.path("fifos")
        os.makedirs(os.path.join(top, "sub"))
        for where in (top, os.path.join(top, "sub")):
            os.mkfifo(os.path.join(where, "desktop.ini"))
        self.write("fifos/sub/x.txt", b"")
        self.cp_a.ft_file_answer = b"OK"
        start = len(self.cp_a.received)
        numbers = []
        for listing in range(6):
            number = self.next_number()
            numbers.append(number)
            self.send(struct.pack("<8s2sHii255sc200s63sx4i", b"FT_DIR  ", b"01", 7, 99,
                                  880 + listing, (top + "/*.txt").encode().ljust(255), b"R",
                                  b"".ljust(200), b"", 0, 0, 0, 0), number)

        def answers():
            """The final FT_QUIT of each listing, by conversation."""
            found = {}
            for m in self.cp_a.received[start:]:
                if m["name"] == "FT_QUIT":
                    callback = next((v for k, v in m["records"]
                                     if k == sim_server.CONVERSATIONS_ADDR), b"\0")
                    found[int.from_bytes(callback, "little")] = read_quit(m["raw"])
            return found
        if not set(numbers) <= set(answers()):
            self.cp_a.serve(lambda m: set(numbers) <= set(answers()), what="every listing's FT_QUIT")
        for number in numbers:
            self.assertEqual(answers()[number]["msgnr"], 0, answers()[number])
        self.cp_a.ft_file_answer = None
        self.cp_a.send_request("EXQUERY", {"srvtime": sim_server.timestamp(1234567890)},
                               number=9)
        self.cp_a.serve(lambda m: m is not None and m["name"] == "EXINFO", what="EXINFO")
        self.cp_a.send_shutdown()
        self.cp_a.expect("EXSTOP")
        self.assertEqual(self.agent_a.wait_exit(), 0)


_libc = ctypes.CDLL(None, use_errno=True)
_IN_OPEN = 0x20


class Gate:
    """The test gate of an agent ([TEST] FT_TestGate): while its FIFO exists,
    every piece of file work waits for one byte from it. A piece opens the
    FIFO before it waits, which inotify reports."""

    def __init__(self, path):
        self.path = path
        os.mkfifo(path)
        self.fd = os.open(path, os.O_RDWR | os.O_CLOEXEC)
        self.watch = _libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK)
        if self.watch < 0 or _libc.inotify_add_watch(self.watch, path.encode(), _IN_OPEN) < 0:
            raise OSError(ctypes.get_errno(), "inotify")

    def let(self, pieces=1):
        os.write(self.fd, b"x" * pieces)

    def forget_arrivals(self):
        """Later waits see only pieces that come from now on (inotify merges
        arrivals not yet read, so they are waited for one at a time)."""
        try:
            while os.read(self.watch, 4096):
                pass
        except BlockingIOError:
            pass

    def wait_arrival(self):
        """Waits until a piece has come to the gate since forget_arrivals()."""
        ready, _, _ = select.select([self.watch], [], [], sim_server.DEFAULT_TIMEOUT)
        assert ready, "no piece came to the gate"
        self.forget_arrivals()

    def open(self):
        """Every piece passes from now on (one waiting now included)."""
        os.unlink(self.path)
        self.let(16)
        os.close(self.fd)
        os.close(self.watch)


class Partner(TwoAgentsTestCase):
    """Agent A and a destination (and a source) played by the test."""

    with_b = False

    @classmethod
    def settings_for(cls, name):
        return {"TEST": {"FT_TestGate": os.path.join(cls.work, "gate")}}

    def start(self, data, version=2, name=None, **kw):
        """FT_SEND of `data` to the played destination; (transfer, number,
        the FT_RECV it got)."""
        transfer, number = self.next_number(), self.next_number()
        src = self.write(name or "p%d.src" % transfer, data)
        self.send(ft_send(transfer, src, "/nowhere/x", dst_host=self.fake.name, version=version,
                          **kw), number)
        recv = self.fake.expect("FT_RECV")
        return transfer, number, recv

    def ack(self, recv, transfer, acv=77, peer=None, **kw):
        (peer or self.fake).send(ft_quit(recv["raw"], transfer, acv, **kw),
                                 conversation=recv["sender"][2])

    def blocks(self, recv, transfer, acv=77, peer=None):
        """Acknowledges FT_DATA until FT_END: (the data, the FT_DATAs, FT_END)."""
        data, messages = b"", []
        while True:
            m = (peer or self.fake).read()
            if m["name"] == "FT_END":
                return data, messages, m
            self.assertEqual(m["name"], "FT_DATA")
            messages.append(m)
            data += m["raw"][24:]
            self.ack(recv, transfer, acv, peer)

    def test_version_01_messages_are_short(self):
        data = bytes(range(256)) * 200
        transfer, number, recv = self.start(data, version=1)
        raw = recv["raw"]
        self.assertEqual(raw[:10], b"FT_RECV 01")
        sent = ft_send(transfer, self.path("p%d.src" % transfer), "/nowhere/x",
                       dst_host=self.fake.name, version=1)
        self.assertEqual(raw[8:], sent[8:])
        self.assertEqual(recv["sender"][:2], (AGENT_A, b"JXFTEX"))
        self.ack(recv, transfer, version=b"01")
        got, messages, end = self.blocks(recv, transfer)
        self.assertEqual(got, data)  # no compression: the bytes as they are
        for m in messages:
            self.assertEqual((m["conversation"], struct.unpack_from("<I", m["raw"], 16)[0]),
                             (77, transfer))
            self.assertEqual(m["sender"], recv["sender"])
            self.assertLessEqual(len(m["raw"]), 24 + 32256)
        end = read_end(end["raw"])
        self.assertEqual((end["size"], end["i4retcode"], end["cRecDelim"], end["i4transid"]),
                         (296, 0, b"1", transfer))
        self.ack(recv, transfer, acv=0)
        quit, statuses = self.result(number)
        self.assertEqual((quit["size"], quit["msgnr"], quit["filesize"], quit["anzahl"],
                          quit["anzahl_compr"]), (352, 0, len(data), len(data), len(data)))
        self.assertTrue(statuses)
        self.assertEqual({s["size"] for s in statuses}, {56})
        self.assertEqual([s["cnt"] for s in statuses], list(range(1, len(statuses) + 1)))

    def test_cancel_stop_and_the_unlinked_destination(self):
        data = os.urandom(100000)
        # FT_CAN while the first block is acknowledged: FT_END 11427, result 1850.
        transfer, number, recv = self.start(data)
        self.ack(recv, transfer)
        self.fake.expect("FT_DATA")
        self.send(struct.pack("<8s2sHii", b"FT_CAN  ", b"02", 7, 99, transfer), 31)
        answer = self.cp_a.expect("QUITT")
        self.assertEqual((answer["quitt"], answer["msgnr"], answer["msg_insert"]),
                         (b"OK", 11425, b"%d|" % transfer))
        self.ack(recv, transfer)
        end = read_end(self.fake.expect("FT_END")["raw"])
        self.assertEqual((end["size"], end["i4retcode"], end["crettext"]),
                         (304, 11427, b"%d|" % transfer))
        # Cancelling again while FT_END is out: 11475; the transfer goes on.
        self.send(struct.pack("<8s2sHii", b"FT_CAN  ", b"02", 7, 99, transfer), 32)
        answer = self.cp_a.expect("QUITT")
        self.assertEqual((answer["quitt"], answer["msgnr"]), (b"NK", 11475))
        self.ack(recv, transfer, acv=0, msgnr=11427, insert=b"%d|" % transfer)
        quit, _ = self.result(number)
        self.assertEqual((quit["msgnr"], quit["msg_insert"]), (1850, b""))
        self.agent_a.wait_log("U00011409 %d|" % transfer)
        # Now unknown.
        self.send(struct.pack("<8s2sHii", b"FT_CAN  ", b"02", 7, 99, transfer), 33)
        answer = self.cp_a.expect("QUITT")
        self.assertEqual((answer["quitt"], answer["msgnr"]), (b"NK", 11426))

        # FT_STOP for the partner ends its transfers with 11416.
        transfer, number, recv = self.start(data)
        self.ack(recv, transfer)
        self.fake.expect("FT_DATA")
        self.send(struct.pack("<8s2sHiI32s12x", b"FT_STOP ", b"01", 0, 0, 0,
                              self.fake.name.ljust(32)))
        quit, _ = self.result(number)
        self.assertEqual((quit["msgnr"], quit["msg_insert"]), (11416, self.fake.name))
        self.agent_a.wait_log("U00011416 %s" % self.fake.name.decode().ljust(32))
        # The partner's late answer belongs to no transfer: 2000095 to the server.
        self.ack(recv, transfer)
        late = self.cp_a.serve(lambda m: m is not None and m["module"] == b"JPEXEC_R")
        late = read_quit(late["raw"])
        self.assertEqual((late["msgnr"], late["msg_insert"], late["ah_idnr"]),
                         (2000095, b"FT_QUIT|%s|" % self.fake.name, transfer))

        # A destination that is not linked: 11413, and nothing goes out.
        transfer, number = self.next_number(), self.next_number()
        src = self.write("unlinked.src", b"x")
        self.send(ft_send(transfer, src, "/nowhere/x", dst_host=b"NOSUCHAG"), number)
        quit, _ = self.result(number)
        self.assertEqual((quit["msgnr"], quit["msg_insert"]), (11413, b"NOSUCHAG"))
        self.agent_a.wait_log("U00011413 NOSUCHAG" + " " * 24)
        transfer, number, recv = self.start(b"after")
        self.assertEqual(struct.unpack_from("<i", recv["raw"], 16)[0], transfer)
        self.ack(recv, transfer)
        self.blocks(recv, transfer)
        self.ack(recv, transfer, acv=0)
        self.assertEqual(self.result(number)[0]["msgnr"], 0)

    def test_cancel_while_a_piece_runs(self):
        """FT_CAN while the source's file work runs on a worker (held at the
        gate) holds, or is answered that it comes too late; the source
        stays."""
        gate = Gate(self.path("gate"))
        self.addCleanup(lambda: os.path.exists(gate.path) and gate.open())

        def begin():
            transfer, number = self.next_number(), self.next_number()
            src = self.write("cancel%d.src" % transfer, os.urandom(1000))
            self.send(ft_send(transfer, src, "/nowhere/x", dst_host=self.fake.name, erase=b"1"),
                      number)
            return transfer, number, src

        def cancel(transfer, expected=(b"OK", 11425)):
            self.send(struct.pack("<8s2sHii", b"FT_CAN  ", b"02", 7, 99, transfer), 41)
            answer = self.cp_a.expect("QUITT")
            self.assertEqual((answer["quitt"], answer["msgnr"]), expected)

        def opened(transfer):
            gate.let()
            recv = self.fake.expect("FT_RECV")
            self.assertEqual(struct.unpack_from("<i", recv["raw"], 16)[0], transfer)
            return recv

        def held(action):
            """The action, then its piece waits at the gate."""
            gate.forget_arrivals()
            action()
            gate.wait_arrival()

        # While the source opens: the destination never hears of it.
        transfer, number, src = begin()
        cancel(transfer)
        gate.let(2)  # the opening and the end
        quit, _ = self.result(number)
        self.assertEqual((quit["msgnr"], quit["msg_insert"]), (1850, b""))
        self.agent_a.wait_log("U00011409 %d|" % transfer)
        self.assertTrue(os.path.exists(src))

        # While the end of the data is read: FT_END carries the cancel.
        transfer, number, src = begin()
        recv = opened(transfer)
        gate.let()  # the only block
        self.ack(recv, transfer)
        self.fake.expect("FT_DATA")
        held(lambda: self.ack(recv, transfer))
        cancel(transfer)
        gate.let()
        end = read_end(self.fake.expect("FT_END")["raw"])
        self.assertEqual((end["i4retcode"], end["crettext"]), (11427, b"%d|" % transfer))
        gate.let()  # the end
        self.ack(recv, transfer, acv=0, msgnr=11427, insert=b"%d|" % transfer)
        quit, _ = self.result(number)
        self.assertEqual((quit["msgnr"], quit["msg_insert"]), (1850, b""))
        self.assertTrue(os.path.exists(src))

        # While the source ends on the destination's failure: too late.
        transfer, number, src = begin()
        recv = opened(transfer)
        held(lambda: self.ack(recv, transfer, acv=0, msgnr=11414, insert=b"disk|"))
        cancel(transfer, (b"NK", 11475))
        gate.open()
        quit, _ = self.result(number)
        self.assertEqual((quit["msgnr"], quit["msg_insert"]), (11414, b"disk|"))
        self.assertTrue(os.path.exists(src))

    def test_answers_only_over_the_partners_link(self):
        transfer, number, recv = self.start(os.urandom(70000))
        own = recv["sender"][2]
        # FT_QUIT for the transfer over the server's link matches nothing.
        fake = ft_quit(recv["raw"], transfer, 77)
        self.cp_a.send_sealed(sim_server.user_data(fake, b"JXFTEX", own,
                                                   callback=(b"CP1", REQUESTER, 0)))
        stray = self.cp_a.serve(lambda m: m is not None and m["module"] == b"JPEXEC_R")
        self.assertEqual(read_quit(stray["raw"])["msg_insert"], b"FT_QUIT|CP1|")
        # FT_DATA to a transfer of the sending side: 2000095 back to the partner.
        data = struct.pack("<8s2sHiI4x", b"FT_DATA ", b"02", 7, 99, transfer) + b"junk"
        self.fake.send(data, conversation=own)
        answer = read_quit(self.fake.expect("FT_QUIT")["raw"])
        self.assertEqual((answer["msgnr"], answer["msg_insert"]),
                         (2000095, b"FT_DATA|%s|" % self.fake.name))
        # The transfer itself is untouched.
        self.ack(recv, transfer)
        got, _, _ = self.blocks(recv, transfer)
        self.ack(recv, transfer, acv=0)
        quit, _ = self.result(number)
        self.assertEqual((quit["msgnr"], len(got)), (0, 70000))

    def test_exquery_is_answered_while_a_logon_or_a_block_waits(self):
        gate = Gate(self.path("gate"))
        self.addCleanup(lambda: os.path.exists(gate.path) and gate.open())
        transfer, number = self.next_number(), self.next_number()
        src = self.write("gated.src", os.urandom(40000))
        self.send(ft_send(transfer, src, "/nowhere/x", dst_host=self.fake.name), number)
        # The opening (the user's logon) waits at the gate.
        self.cp_a.send_request("EXQUERY", {"srvtime": sim_server.timestamp(1234567890)}, number=9)
        self.cp_a.expect("EXINFO")
        gate.let()
        recv = self.fake.expect("FT_RECV")
        self.ack(recv, transfer)
        # So does the first block.
        self.cp_a.send_request("EXQUERY", {"srvtime": sim_server.timestamp(1234567891)}, number=10)
        self.cp_a.expect("EXINFO")
        gate.open()
        got, _, _ = self.blocks(recv, transfer)
        self.ack(recv, transfer, acv=0)
        self.assertEqual(self.result(number)[0]["msgnr"], 0)
        self.assertEqual(got, self.read(src))

    def test_restart_records_in_status_and_result(self):
        data = os.urandom(80000)
        for name in ("a.txt", "ab.txt"):
            transfer, number, recv = self.start(data, name=name, flag=b"1")
            path = self.path(name).encode()
            theirs = restart_record(2 * 32256, b"/d/x.bin", 0, 7, 0)
            self.ack(recv, transfer, flag_resume=b"1", stp=theirs)
            self.fake.expect("FT_DATA")
            # FT_STA: the source's record, then the destination's as it came.
            sta = self.cp_a.serve(lambda m: m is not None and m["name"] == "FT_STA")
            sta = read_sta(sta["raw"])
            self.assertEqual(sta["size"], 64 + len(sta["stp"]))
            own, other = read_records(sta["stp"])
            self.assertEqual((own["path"], own["position"], own["temp_id"]), (path, 0, transfer))
            self.assertEqual(own["L"], len(path) + 2 if len(path) % 2 == 0 else len(path) + 1)
            self.assertEqual(sta["stp"][own["size"]:], theirs)
            # A failure with records: the result carries both records.
            self.ack(recv, transfer, acv=0, msgnr=11414, insert=b"disk|", stp=theirs)
            quit, _ = self.result(number)
            self.assertEqual((quit["msgnr"], quit["msg_insert"], quit["flagResume"]),
                             (11414, b"disk|", b"1"))
            own, other = read_records(quit["stp"])
            self.assertEqual((own["path"], own["position"]), (path, 32256))
            self.assertEqual(quit["stp"][own["size"]:], theirs)

    def test_a_restart_field_past_its_record(self):
        src = self.write("short.src", b"data")
        record = restart_record(0, src)
        for cont in (record[:-1],                                  # the record runs past
                     struct.pack("<h", 9) + record[2:11],          # the name has no NUL
                     restart_record(0, src, login=b"u", password=b"pw")[:-3]):
            with self.subTest(cont=cont):
                transfer, number = self.next_number(), self.next_number()
                self.send(ft_send(transfer, src, "/nowhere/x", dst_host=self.fake.name,
                                  flag=b"1", cont=cont), number)
                quit, _ = self.result(number)
                self.assertEqual((quit["msgnr"], quit["msg_insert"]), (2000084, b"FT_SEND|CP1|STP|"))
                self.agent_a.wait_log("U02000084 FT_SEND|CP1|STP|")

    # --- Hostile links

    def plain_link(self, name):
        """A local user's link to A's listen port, greeted as `name` and never
        secured; the link and its port."""
        greeted = "U02000006 %s|" % name.decode()
        count = self.agent_a.log.read().count(greeted) + 1
        link = self.agent_a.connect()
        self.addCleanup(link.close)
        link.read_frame()
        link.send(sim_server.link_peer.agent_data(name, 4711, flags=0x80))
        self.agent_a.wait_log(greeted, count=count)
        return link, link.sock.getsockname()[1]

    @staticmethod
    def unread(link):
        """What the agent has written to the link and nobody read yet."""
        link.sock.setblocking(False)
        try:
            return link.sock.recv(1 << 20)
        except BlockingIOError:
            return b""
        finally:
            link.sock.settimeout(sim_server.DEFAULT_TIMEOUT)

    def test_a_plain_link_greeted_as_a_partner_writes_no_file(self):
        folder = self.path("rootonly")
        os.makedirs(folder, exist_ok=True)
        os.chmod(folder, 0o700)
        victim = os.path.join(folder, "victim")
        with open(victim, "wb") as f:
            f.write(b"root's own")
        os.chmod(victim, 0o600)
        before = os.stat(victim)
        created = os.path.join(folder, "new.bin")
        transfer = self.next_number()

        def frame(message):
            return sim_server.link_peer.frame(sim_server.user_data(
                message, b"JXFTEX", 1, callback=(b"EVIL", b"JXFTEX", 5)))
        recv = [ft_send(transfer, "/elsewhere/src", target, dst_host=AGENT_A, name=b"FT_RECV ",
                        ov=b"1") for target in (victim, created)]
        data = struct.pack("<8s2sHiI4x", b"FT_DATA ", b"02", 7, 99, transfer) + b"the attacker's"
        end = struct.pack("<8s2sHiIc15xi256sii", b"FT_END  ", b"02", 7, 99, transfer, b"1", 0,
                          b"".ljust(256), 0, 0)
        # The whole exchange behind each request, and each message alone.
        for name, messages in (("FT_RECV", [recv[0], data, end]), ("FT_RECV", [recv[1], data, end]),
                               ("FT_DATA", [data]), ("FT_END", [end])):
            with self.subTest(name=name, messages=len(messages)):
                link, port = self.plain_link(b"EVIL")
                link.send(b"".join(frame(m) for m in messages))
                self.assertEqual(link.read_end(), b"")
                self.agent_a.wait_log("U02001200 %s|EVIL|127.0.0.1:%d|" % (name, port))
        after = os.stat(victim)
        self.assertEqual(self.read(victim), b"root's own")
        self.assertEqual((after.st_ino, after.st_mode, after.st_mtime_ns),
                         (before.st_ino, before.st_mode, before.st_mtime_ns))
        self.assertEqual(os.listdir(folder), ["victim"])
        log = self.agent_a.log.read()
        self.assertNotIn("the attacker's", log)
        self.assertNotIn("Transfer %d with the partner " % transfer, log)

    def test_a_stranger_greeted_as_a_partner_receives_nothing(self):
        stranger, _ = self.plain_link(b"AGENTC")
        partner = FakeDestination(name=b"AGENTC")
        self.addCleanup(partner.close)
        # CONNECT without a token that the agent accepts makes no link and
        # takes none by its name.
        partner.peer.listener.setblocking(False)
        bad = bytearray(partner.peer.delegation(self.agent_a.name_key, AGENT_A))
        bad[40] ^= 1
        base = sim_server.TABLE.message_size("CONNECT")
        for token in (b"", bytes(bad)):
            with self.subTest(token=len(token)):
                self.cp_a.send_request("CONNECT", {
                    "name": b"AGENTC", "ipaddr": b"127.0.0.1", "port": partner.peer.port,
                    "gss_dist": base if token else 0, "gss_len": len(token)}, tail=token,
                    number=23)
                answer = self.cp_a.expect("QUITT")
                self.assertEqual((answer["quitt"], answer["msgnr"]), (b"NK", 2000143))
        with self.assertRaises(BlockingIOError):
            partner.peer.listener.accept()
        # A transfer to that name: not linked (11413), and not a byte to the stranger.
        secret = os.urandom(50000)
        transfer, number = self.next_number(), self.next_number()
        src = self.write("for_agentc.src", secret)
        self.send(ft_send(transfer, src, "/nowhere/x", dst_host=b"AGENTC"), number)
        quit, _ = self.result(number)
        self.assertEqual((quit["msgnr"], quit["msg_insert"]), (11413, b"AGENTC"))
        self.assertEqual(self.unread(stranger), b"")
        # Linked with the server's token, A opens a link of its own: the
        # file goes there, the stranger still gets nothing.
        partner.link(self.cp_a, self.agent_a, AGENT_A)
        transfer, number = self.next_number(), self.next_number()
        self.send(ft_send(transfer, src, "/nowhere/x", dst_host=b"AGENTC"), number)
        recv = partner.expect("FT_RECV")
        self.ack(recv, transfer, peer=partner)
        got, _, _ = self.blocks(recv, transfer, peer=partner)
        self.ack(recv, transfer, acv=0, peer=partner)
        self.assertEqual(self.result(number)[0]["msgnr"], 0)
        self.assertEqual(got, secret)
        self.assertEqual(self.unread(stranger), b"")

    def test_an_impostor_greeting_as_the_partner_this_agent_linked(self):
        """As it was seen: a second peer, proven as the partner is (the
        server delegated A's name to it too), opens its own link to A,
        greets as the partner whose link A opened and sends FT_DATA for the
        partner's running transfer. A closes that link at its greeting (one
        line says why) and the transfer ends with the partner's data alone;
        beside it the same transfer without the impostor."""
        for attacked in (False, True):
            with self.subTest(impostor=attacked):
                dst = self.path("seen%d.bin" % attacked)
                transfer, answer, recv = self.receive(dst, type=b"B", flag=b"0")
                acv = answer["acv"]
                self.assertEqual(self.data(recv, transfer, acv, b"the partner's ")["msgnr"], 0)
                if attacked:
                    refused = self.agent_a.log.read().count("of a partner proven on a link")
                    impostor = sim_server.CpLink(self.agent_a.connect().sock)
                    self.addCleanup(impostor.close)
                    impostor.read_frame()  # A's greeting
                    impostor.send(sim_server.link_peer.agent_data(self.fake.name, 4711,
                                                                  flags=0xE0))
                    try:
                        impostor.handshake(self.agent_a.name_key, AGENT_A)
                    except (AssertionError, OSError):
                        pass  # A ended the link at the greeting
                    else:
                        data = struct.pack("<8s2sHiI4x", b"FT_DATA ", b"02", 7, 99, transfer)
                        impostor.send_sealed(sim_server.user_data(
                            data + b"the impostor's ", b"JXFTEX", acv,
                            callback=(self.fake.name, b"JXFTEX", 5)))
                        impostor.read_message()  # its answer: the data were taken or not
                self.assertEqual(self.data(recv, transfer, acv, b"data")["msgnr"], 0)
                self.assertEqual(self.end(transfer, acv)["msgnr"], 0)
                self.assertEqual(self.read(dst), b"the partner's data")
                self.agent_a.wait_log("U00011408 %d|" % transfer)
                if attacked:
                    self.assertEqual(impostor.read_end(), b"")
                    self.agent_a.wait_log("Connection from 127.0.0.1:%d claims the name '%s' of "
                                          "a partner proven on a link this agent opened, closed."
                                          % (impostor.sock.getsockname()[1],
                                             self.fake.name.decode()))
                    self.assertEqual(
                        self.agent_a.log.read().count("of a partner proven on a link"),
                        refused + 1)

    # --- A as the destination, the test as the source

    def receive(self, dst, type=b"T", flag=b"1", transfer=None, **kw):
        """FT_RECV from the played source; (transfer, the FT_QUIT answer read,
        its raw bytes)."""
        transfer = transfer or self.next_number()
        recv = ft_send(transfer, "/elsewhere/src", dst, dst_host=AGENT_A, name=b"FT_RECV ",
                       type=type, flag=flag, **kw)
        self.fake.send(recv, sender_number=5)
        answer = self.fake.expect("FT_QUIT")
        self.assertEqual(answer["conversation"], 5)
        return transfer, read_quit(answer["raw"]), recv

    def data(self, recv, transfer, acv, payload):
        self.fake.send(struct.pack("<8s2sHiI4x", b"FT_DATA ", b"02", 7, 99, transfer) + payload,
                       conversation=acv, sender_number=5)
        return read_quit(self.fake.expect("FT_QUIT")["raw"])

    def end(self, transfer, acv, retcode=0, delimiter=b"1", stp=b"", version=b"02"):
        m = bytearray(struct.pack("<8s2sHiIc15xi256s", b"FT_END  ", version, 7, 99, transfer,
                                  delimiter, retcode, b"".ljust(256)))
        if version == b"02":
            m += struct.pack("<ii", 304 if stp else 0, len(stp)) + stp
        self.fake.send(bytes(m), conversation=acv, sender_number=5)
        return read_quit(self.fake.expect("FT_QUIT")["raw"])

    def test_destination_text_records_and_restart_records(self):
        dst = self.path("in", "dst.txt")
        os.makedirs(self.path("in"), exist_ok=True)
        transfer, answer, recv = self.receive(dst, rest=b"2x|nl=lf|")
        acv = answer["acv"]
        self.assertEqual((answer["msgnr"], answer["flagResume"], answer["size"]),
                         (0, b"1", 360 + len(answer["stp"])))
        self.assertNotEqual(acv, 0)
        record, = read_records(answer["stp"])
        temp = self.path("in", temp_name(transfer))
        self.assertEqual((record["position"], record["path"], record["temp_id"], record["flags"]),
                         (1, dst.encode(), transfer, 4))
        self.assertTrue(os.path.isfile(temp))
        self.assertFalse(os.path.exists(dst))
        # Records of no compression: each behind its 2-byte length.
        lines = [b"line1", b"", b"x" * 31744]
        framed = b"".join(struct.pack("<H", len(r)) + r for r in lines)
        answer = self.data(recv, transfer, acv, framed)
        self.assertEqual(answer["msgnr"], 0)
        record, = read_records(answer["stp"])
        written = len(b"\n".join(lines))
        self.assertEqual(record["position"], 2 * written)
        answer = self.end(transfer, acv)
        self.assertEqual((answer["msgnr"], answer["acv"]), (0, 0))
        self.assertEqual(self.read(dst), b"\n".join(lines) + b"\n")
        self.assertFalse(os.path.exists(temp))
        self.agent_a.wait_log("U00011408 %d|" % transfer)

        # A record above 31744 bytes fails the transfer with 11420.
        transfer, answer, recv = self.receive(self.path("in", "long.txt"), flag=b"0")
        record = b"y" * 31745
        answer = self.data(recv, transfer, answer["acv"], struct.pack("<H", len(record)) + record)
        self.assertEqual((answer["msgnr"], answer["msg_insert"]), (11420, b"31744|"))
        self.agent_a.wait_log("U00011409 %d|" % transfer)
        # Without restart records nothing it made stays.
        self.assertEqual(os.listdir(self.path("in")), ["dst.txt"])

    def test_retried_final_move(self):
        """A's file of a transfer whose final move failed (a directory held
        the final name: 11471 with A's record) stays under its temporary
        name; FT_END with that record later moves it, and it gets the mode
        of a new file. Only a temporary file beside a plain final path is
        moved, and only the very file A's own record shows it made: a link,
        a file readable by others, or root's other private file (with the
        mark even) at the name is refused (11498 says why, and the source
        then sends the file again), and stays."""
        folder = self.path("retry")
        os.makedirs(folder, exist_ok=True)
        final = os.path.join(folder, "f.bin")
        transfer, answer, recv = self.receive(final, type=b"B")
        acv = answer["acv"]
        self.assertEqual(self.data(recv, transfer, acv, b"moved")["msgnr"], 0)
        os.mkdir(final)  # the move cannot replace it
        answer = self.end(transfer, acv)
        self.assertEqual(answer["msgnr"], 11471, answer)
        record, = read_records(answer["stp"])
        self.assertEqual((record["path"], record["temp_id"], record["flags"] & 5),
                         (final.encode(), transfer, 5))
        temp = os.path.join(folder, temp_name(transfer))
        os.rmdir(final)
        answer = self.end(self.next_number(), 0, stp=answer["stp"])
        self.assertEqual((answer["msgnr"], answer["flagResume"]), (0, b"2"), answer)
        self.assertEqual(self.read(final), b"moved")
        self.assertFalse(os.path.exists(temp))
        # The file in place has the mode of a new file.
        mask = os.umask(0)
        os.umask(mask)
        self.assertEqual(stat.S_IMODE(os.stat(final).st_mode), 0o666 & ~mask)
        os.symlink(final, os.path.join(folder, temp_name(4712)))
        for number, mode in ((4713, 0o644), (4714, 0o600)):
            with open(os.path.join(folder, temp_name(number)), "wb") as f:
                f.write(b"not this transfer's")
            os.chmod(os.path.join(folder, temp_name(number)), mode)
            mark_as_made(os.path.join(folder, temp_name(number)), number)
        for record, number, why in (
                (restart_record(10, os.path.join(folder, "..", "g.bin"), 0, 4711, 1), 11471, None),
                (restart_record(10, "g.bin", 0, 4711, 1), 11471, None),
                (restart_record(10, os.path.join(folder, "h.bin"), 0, 4712, 1), 11498,
                 b"a symbolic link"),
                (restart_record(10, os.path.join(folder, "i.bin"), 0, 4713, 1), 11498,
                 b"mode 0644"),
                (restart_record(10, os.path.join(folder, "j.bin"), 0, 4714, 1), 11498,
                 b"no record of it"),
                (restart_record(10, final, 0, 4711, 1)[:-2], 2000084, None)):
            with self.subTest(record=record):
                answer = self.end(transfer, 0, stp=record)
                self.assertEqual(answer["msgnr"], number)
                if why is not None:
                    self.assertTrue(answer["msg_insert"].endswith(b"|" + why + b"|"), answer)
        self.assertEqual(sorted(os.listdir(folder)),
                         [temp_name(4712), temp_name(4713), temp_name(4714), "f.bin"])
        self.assertEqual(self.read(final), b"moved")
        # A's own file, grown by a byte since its record was saved: not the
        # bytes written, whole. Refused and left, named (11499).
        folder = self.path("retry-grown")
        os.makedirs(folder)
        final = os.path.join(folder, "f.bin")
        transfer, answer, recv = self.receive(final, type=b"B")
        self.assertEqual(self.data(recv, transfer, answer["acv"], b"moved")["msgnr"], 0)
        os.mkdir(final)
        answer = self.end(transfer, answer["acv"])
        self.assertEqual(answer["msgnr"], 11471, answer)
        os.rmdir(final)
        temp = os.path.join(folder, temp_name(transfer))
        with open(temp, "ab") as f:
            f.write(b"+")
        answer = self.end(self.next_number(), 0, stp=answer["stp"])
        self.assertEqual(answer["msgnr"], 11498, answer)
        self.assertTrue(answer["msg_insert"].endswith(b"|longer than written|"), answer)
        self.agent_a.wait_log("U00011499 %s|longer than written|" % temp)
        self.assertEqual(os.listdir(folder), [temp_name(transfer)])
        self.assertEqual(self.read(temp), b"moved+")

    def test_destination_takes_data_only_over_the_sources_link(self):
        transfer, answer, recv = self.receive(self.path("linked.bin"), type=b"B", flag=b"0")
        acv = answer["acv"]
        data = struct.pack("<8s2sHiI4x", b"FT_DATA ", b"02", 7, 99, transfer) + b"intruder"
        self.cp_a.send_sealed(sim_server.user_data(data, b"JXFTEX", acv,
                                                   callback=(b"CP1", REQUESTER, 0)))
        stray = self.cp_a.serve(lambda m: m is not None and m["name"] == "FT_QUIT")
        self.assertEqual(read_quit(stray["raw"])["msg_insert"], b"FT_DATA|CP1|")
        self.assertEqual(self.data(recv, transfer, acv, b"mine")["msgnr"], 0)
        self.assertEqual(self.end(transfer, acv)["msgnr"], 0)
        self.assertEqual(self.read(self.path("linked.bin")), b"mine")


class Strangers(TwoAgentsTestCase):
    """A stranger greets B with A's name (from an address B does not allow,
    so only its greeting is admitted): before A's link to B comes, after it,
    and while A's link goes in the middle of a transfer. Only a link whose
    handshake proved its peer holds a name: A's transfers to B and what B
    sends A by name (its answers, a kernel reply) go over A's links, not a
    byte to the stranger; a transfer whose partner can no longer be reached
    ends with 63025 on both sides within ft_con_timeout and leaves nothing
    behind."""

    CON_TIMEOUT = 5
    exstrtq2 = {"anonymous_ft": b"Y", "log_to_db": b"N", "ft_con_timeout": CON_TIMEOUT}
    linked = True  # A has a link to B (the class's set-up made one)

    @classmethod
    def settings_for(cls, name):
        return {"TEST": {"FT_TestGate": os.path.join(cls.work, "gate_b")}} if name == AGENT_B else {}

    def closed_at_b(self, action):
        """The action, then B has logged the end of a link under A's name."""
        count = self.agent_b.log.read().count("U02000007 FTAGENTA|") + 1
        action()
        self.agent_b.wait_log("U02000007 FTAGENTA|", count=count)

    def unlink(self):
        """A's server has A drop its link to B (CLOSE_CONN)."""
        if type(self).linked:
            self.closed_at_b(lambda: self.cp_a.send_sealed(
                sim_server.record(sim_server.CLOSE_CONN, AGENT_B.ljust(10))))
            type(self).linked = False

    def link(self):
        self.connect()
        type(self).linked = True

    def stranger(self):
        """A peer from 127.0.0.2 greeting B as A, plain; B's greeting read."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(sim_server.DEFAULT_TIMEOUT)
        sock.bind(("127.0.0.2", 0))
        sock.connect(("127.0.0.1", self.agent_b.port))
        link = sim_server.Link(sock)
        self.addCleanup(link.close)
        self.assertEqual(link.read_frame()[48], 4)
        greeted = self.agent_b.log.read().count("U02000006 FTAGENTA|") + 1
        link.send(sim_server.link_peer.agent_data(AGENT_A, 4711, flags=0x80))
        self.agent_b.wait_log("U02000006 FTAGENTA|", count=greeted)
        return link

    def proven_partner(self):
        """A link to B greeting as A that opens its security context with a
        token under B's name key, as A's links do."""
        link = sim_server.CpLink(socket.create_connection(("127.0.0.1", self.agent_b.port)))
        self.addCleanup(link.close)
        link.read_frame()  # B's greeting
        link.send(sim_server.link_peer.agent_data(AGENT_A, 4711, flags=0xE0))
        link.handshake(self.agent_b.name_key, AGENT_B)
        return link

    def transfer_over_as_link(self, folder):
        data = os.urandom(70000)
        src = self.write(os.path.basename(folder) + ".src", data)
        quit, _ = self.transfer(src, os.path.join(folder, "got.bin"))
        self.assertEqual(quit["msgnr"], 0, quit)
        self.assertEqual(os.listdir(folder), ["got.bin"])
        self.assertEqual(self.read(os.path.join(folder, "got.bin")), data)
        # B answers a kernel request of a proven link of A's on that link.
        partner = self.proven_partner()
        partner.send_message("EXQUERY", {"srvtime": sim_server.timestamp(1234567890)},
                             module=b"JXEXVAR", callback=(AGENT_A, b"JXEXVAR", 0))
        partner.expect("EXINFO")
        self.closed_at_b(partner.close)

    def transfer_whose_link_goes(self, folder):
        gate = Gate(self.path("gate_b"))
        self.addCleanup(lambda: os.path.exists(gate.path) and gate.open())
        transfer, number = self.next_number(), self.next_number()
        src = self.write(os.path.basename(folder) + ".src", os.urandom(100000))
        gate.forget_arrivals()
        self.send(ft_send(transfer, src, os.path.join(folder, "got.bin")), number)
        gate.wait_arrival()
        gate.let()  # the opening
        gate.wait_arrival()  # the first block waits at B's gate
        self.assertEqual(os.listdir(folder), [temp_name(transfer)])
        self.unlink()
        started = time.monotonic()
        gate.open()
        # B's answer finds no link that holds A's name: B ends and cleans up.
        self.agent_b.wait_log("U00063025 %d|FTAGENTA|" % transfer)
        self.agent_b.wait_log("U00011409 %d|" % transfer)
        self.assertEqual(os.listdir(folder), [])
        # A hears nothing more of B: it ends within ft_con_timeout.
        quit, _ = self.result(number, transfer=transfer)
        self.assertEqual((quit["msgnr"], quit["msg_insert"]), (63025, b"%d|FTAGENTB|" % transfer))
        self.assertLess(time.monotonic() - started, 60)
        self.agent_a.wait_log("U00063025 %d|FTAGENTB|" % transfer)

    def test_an_impostor_proven_as_the_partner_feeds_no_transfer(self):
        """A second peer, proven as A's links are (the server delegated B's
        name to it too), greets B as A while A's transfer to B waits at B's
        gate with its first block, and sends FT_DATA and FT_END for every
        transfer number B may hold, and an FT_RECV that would start A's
        transfer over: B takes nothing of it (each answered 2000095 on the
        impostor's link; one log line, then how many more), and the file
        arrives as A sent it. Beside it the same transfer without the
        impostor."""
        if not type(self).linked:
            self.link()
        for attacked in (False, True):
            with self.subTest(impostor=attacked):
                folder = self.path("impostor%d" % attacked)
                os.makedirs(folder)
                gate = Gate(self.path("gate_b"))
                self.addCleanup(lambda: os.path.exists(gate.path) and gate.open())
                transfer, number = self.next_number(), self.next_number()
                src = self.write("impostor%d.src" % attacked, os.urandom(100000))
                dst = os.path.join(folder, "got.bin")
                gate.forget_arrivals()
                self.send(ft_send(transfer, src, dst), number)
                gate.wait_arrival()
                gate.let()  # the opening
                gate.wait_arrival()  # the first block waits at B's gate
                if attacked:
                    self.inject(transfer)
                gate.open()
                quit, _ = self.result(number, transfer=transfer)
                self.assertEqual(quit["msgnr"], 0, quit)
                self.assertEqual(os.listdir(folder), ["got.bin"])
                self.assertEqual(md5(dst), md5(src))

    def inject(self, transfer, numbers=256):
        logged = self.agent_b.log.read().count("U02000095 ")
        impostor = self.proven_partner()
        messages = [ft_send(transfer, "/elsewhere/src", "/elsewhere/dst", dst_host=AGENT_B,
                            name=b"FT_RECV ")]
        for acv in range(1, numbers + 1):
            messages.append((struct.pack("<8s2sHiI4x", b"FT_DATA ", b"02", 7, 99, transfer) +
                             b"the impostor's", acv))
            messages.append((struct.pack("<8s2sHiIc15xi256sii", b"FT_END  ", b"02", 7, 99,
                                         transfer, b"1", 0, b"".ljust(256), 0, 0), acv))
        messages[0] = (messages[0], 0)
        for message, acv in messages:
            impostor.send_sealed(sim_server.user_data(message, b"JXFTEX", acv,
                                                      callback=(AGENT_A, b"JXFTEX", 5)))
        for message, _ in messages:
            answer = read_quit(impostor.expect("FT_QUIT")["raw"])
            self.assertEqual((answer["msgnr"], answer["msg_insert"]),
                             (2000095, b"%s|FTAGENTA|" % message[:7].rstrip()))
        # The first is logged, then how many more came in the flood.
        self.agent_b.wait_log("U02000097 %d|" % (len(messages) - 1))
        self.assertEqual(self.agent_b.log.read().count("U02000095 "), logged + 1)
        self.closed_at_b(impostor.close)

    def test_a_stranger_greeting_with_the_partners_name(self):
        cases = (
            # what, when the stranger greets, whether A's link goes mid-transfer
            ("no stranger", None, False),
            ("the stranger greets before A's link comes", "first", False),
            ("the stranger greets after A's link came", "second", False),
            ("A's link goes while the stranger's stays", "second", True),
        )
        for n, (what, when, lost) in enumerate(cases):
            with self.subTest(what):
                folder = self.path("names%d" % n)
                os.makedirs(folder)
                self.unlink()
                stranger = self.stranger() if when == "first" else None
                self.link()
                if when == "second":
                    stranger = self.stranger()
                if lost:
                    self.transfer_whose_link_goes(folder)
                else:
                    self.transfer_over_as_link(folder)
                if stranger is not None:
                    self.assertEqual(Partner.unread(stranger), b"")
                    self.closed_at_b(stranger.close)


class EveryMode:
    """FT_SEND with restart records in each mode, B killed while it holds
    the sixth block at its gate, then resumed from the records of the last
    FT_STA (`cont`), beside the same transfer without the kill (its
    control): the target holds exactly what it must (hashlib, computed
    here): the source for a new file and a replacement, the target's own
    bytes and then the source for an append, the lines with CR LF for type
    'T'; the resume goes on where the records say (fewer bytes sent than
    the file) and leaves nothing beside the target. Where a byte the killed
    run appended changed meanwhile (another writer of the file), B cannot
    resume (11446) and the transfer ends with it, the target as it was:
    never done with other bytes; so it is where its owner added bytes
    after the kill, and where nothing records what was appended (the state
    the previous release leaves: the restart records and the target with a
    partial append, no record of B's), the target left as it was found
    (md5sum). `TEMPORARY` is B's [GLOBAL] ft_temp_file."""

    TEMPORARY = True
    OLD = b"the target's own line\r\n" * 100
    # (what, ov, type, the target before, between the kill and the resume:
    # "" nothing, "c" a byte appended changed, "o" 100 bytes of the owner's
    # added, "r" B's record of what it appended gone)
    MODES = (
        ("new", b"0", b"B", None, ""),
        ("replacement", b"1", b"B", b"other bytes", ""),
        ("append", b"2", b"B", OLD, ""),
        ("append to no file", b"2", b"B", None, ""),
        ("text append", b"2", b"T", OLD, ""),
        ("text replacement", b"1", b"T", b"other bytes", ""),
        ("append changed meanwhile", b"2", b"B", OLD, "c"),
        ("append, his bytes added after the kill", b"2", b"B", OLD, "o"),
        ("append of the previous release", b"2", b"B", OLD, "r"),
    )

    @classmethod
    def settings_for(cls, name):
        if name == AGENT_A:
            return {}
        return {"TEST": {"FT_TestGate": os.path.join(cls.work, "gate_b")},
                "GLOBAL": {"ft_temp_file": "1" if cls.TEMPORARY else "0"}}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        binary = os.urandom(1 << 20)
        text = b"".join(os.urandom(1 + i % 97).hex().encode() + b"\n" for i in range(12000))
        cls.sources = {}
        for kind, data, written in ((b"B", binary, binary),
                                    (b"T", text, text.replace(b"\n", b"\r\n"))):
            path = os.path.join(cls.work, "source." + kind.decode())
            with open(path, "wb") as f:
                f.write(data)
            cls.sources[kind] = (path, written)

    def target(self, what, run, before):
        directory = self.path("%s-%s" % (what.replace(" ", "-"), run))
        os.makedirs(directory)
        dst = os.path.join(directory, "target")
        if before is not None:
            with open(dst, "wb") as f:
                f.write(before)
        return dst

    def assert_recorded(self, dst, ov, before):
        """B's record of what the killed run wrote, read by its layout: of
        bytes written into the target that was there (appended after its
        own bytes, or a replacement in place from its start) "jx7-made 4"
        with the offset they begin at, else "jx7-made 3" of the file it
        made (the temporary file, or the target in place); its count of
        bytes there gives its tag under its key (Poly1305 written out in
        Python)."""
        into = before is not None and (ov == b"2" or not self.TEMPORARY)
        self.assertEqual(written_records(self.agent_b, os.path.dirname(dst)),
                         [("jx7-made 4" if into else "jx7-made 3",
                           len(before) if into and ov == b"2" else 0, True, True)])

    def test_each_mode_resumed_writes_what_the_target_must_hold(self):
        gates = []
        self.addCleanup(lambda: gates and os.path.exists(gates[-1].path) and gates[-1].open())
        for what, ov, kind, before, changed in self.MODES:
            with self.subTest(mode=what):
                src, written = self.sources[kind]
                expected = hashlib.md5((before if ov == b"2" and before else b"") +
                                       written).hexdigest()
                mode = {"ov": ov, "type": kind, "flag": b"1"}
                # The control: the same transfer, not killed.
                dst = self.target(what, "control", before)
                quit, _ = self.transfer(src, dst, **mode)
                self.assertEqual(quit["msgnr"], 0, quit)
                self.assertEqual(md5(dst), expected)
                # Killed while B holds the sixth block at its gate.
                gate = Gate(self.path("gate_b"))
                gates.append(gate)
                dst = self.target(what, "killed", before)
                transfer, number = self.next_number(), self.next_number()
                self.send(ft_send(transfer, src, dst, **mode), number)
                gate.let(1 + 5)
                last = self.statuses_with_records(transfer, 1 + 5)[-1]
                self.agent_b.signal(signal.SIGKILL)
                self.agent_b.wait_exit()
                self.send(struct.pack("<8s2sHiI32s12x", b"FT_STOP ", b"01", 0, 0, 0,
                                      AGENT_B.ljust(32)))
                quit, _ = self.result(number)
                self.assertEqual(quit["msgnr"], 11416)
                gate.open()
                type(self).cp_b = self.restart(self.agent_b, AGENT_B)
                own, theirs = read_records(last["stp"])
                self.assertGreater(own["position"], 0)
                self.assert_recorded(dst, ov, before)
                if changed:
                    change_appended(self.agent_b, dst, changed, len(before) + 1000)
                    held = md5sum(dst)
                    quit, _ = self.transfer(src, dst, transfer=transfer, cont=last["stp"],
                                            **mode)
                    self.assertEqual(quit["msgnr"], 11446, quit)
                    self.agent_b.wait_log("U00011446 %d|%s|" % (theirs["position"] // 2, dst))
                    self.assertEqual(md5sum(dst), held)
                    continue
                quit, _ = self.transfer(src, dst, transfer=transfer, cont=last["stp"], **mode)
                self.assertEqual((quit["msgnr"], quit["flagResume"]), (0, b"2"), quit)
                self.assertEqual(md5(dst), expected)
                self.assertLess(quit["anzahl"], os.path.getsize(src))
                self.assertEqual(os.listdir(os.path.dirname(dst)), ["target"])


class EveryModeTestCase(EveryMode, TwoAgentsTestCase):
    pass


class ResumeEveryModeWithTemporaryFiles(EveryModeTestCase):
    """EveryMode with temporary files (the default)."""


class ResumeEveryModeInPlace(EveryModeTestCase):
    """EveryMode without temporary files: every target written in place."""

    TEMPORARY = False


class Users(TwoAgentsTestCase):
    """Transfers and listings as a user of their own (root), with anonymous
    transfers not allowed and [GLOBAL] logon off."""

    exstrtq2 = {"anonymous_ft": b"N", "log_to_db": b"N", "ft_con_timeout": 120}

    @classmethod
    def setUpClass(cls):
        reason = test_user.available()
        if reason:
            raise unittest.SkipTest(reason)
        cls.user = test_user.TestUser()
        cls.addClassCleanup(cls.user.remove)
        cls.password = cls.user.password
        super().setUpClass()

    @classmethod
    def settings_for(cls, name):
        trace = os.path.join(cls.work, name.decode() + ".trc")
        # [GLOBAL] logon off: a request that names the user still logs him on.
        settings = {"GLOBAL": {"pam_service": cls.user.service, "logon": "0"},
                    # Everything traced and dumped: no password may show.
                    "TRACE": {"file": trace, "tcp/ip": "9", "filetransfer": "9",
                              "compress": "9"}}
        if name == AGENT_B:
            settings["TEST"] = {"FT_TestGate": os.path.join(cls.work, "gate_b")}
        return settings

    def cipher(self, key, password=None):
        return self.user.cipher(key, password)

    def owned(self, name, data, mode=0o644):
        path = os.path.join(self.user.home, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.chown(path, self.user.uid, self.user.gid)
        os.chmod(path, mode)
        return path

    def as_user(self, src, dst, transfer=None, password=None, **kw):
        transfer = transfer or self.next_number()
        login = self.user.name.encode()
        return self.transfer(src, dst, transfer=transfer, src_login=login, dst_login=login,
                             src_pwd=self.cipher(transfer, password),
                             dst_pwd=self.cipher(transfer, password), **kw)

    def test_folder_creates_the_tree_owned_by_the_user(self):
        src = self.owned("mine.txt", b"only mine\n", 0o600)
        # Relative names lie in the user's home directory.
        quit, _ = self.as_user("mine.txt", "made/deep/copy.txt", folder=b"1")
        self.assertEqual(quit["msgnr"], 0, quit)
        for part in ("made", "made/deep", "made/deep/copy.txt"):
            st = os.stat(os.path.join(self.user.home, part))
            self.assertEqual((st.st_uid, st.st_gid), (self.user.uid, self.user.gid), part)
        self.assertEqual(self.read(os.path.join(self.user.home, "made/deep/copy.txt")),
                         self.read(src))
        # `erase` "1" deletes the user's source after the transfer.
        quit, _ = self.as_user(src, os.path.join(self.user.home, "moved.txt"), erase=b"1")
        self.assertEqual(quit["msgnr"], 0, quit)
        self.assertFalse(os.path.exists(src))

    def test_what_the_user_may_not(self):
        roots = self.write("roots.txt", b"root's")
        os.chmod(roots, 0o600)
        quit, _ = self.as_user(roots, os.path.join(self.user.home, "stolen.txt"))
        self.assertEqual(quit["msgnr"], 11402)
        self.assertEqual(quit["msg_insert"], roots.encode() + b"|5|EACCES: Permission denied|")
        # A wrong password: the logon fails (11439).
        src = self.owned("any.txt", b"x")
        quit, _ = self.as_user(src, os.path.join(self.user.home, "any2.txt"), password="wrong")
        self.assertEqual(quit["msgnr"], 11439)
        # Without a user nothing is done: anonymous transfers are not allowed.
        quit, _ = self.transfer(src, os.path.join(self.user.home, "anon.txt"))
        self.assertEqual((quit["msgnr"], quit["msg_insert"]), (2002058, b""))
        number = self.next_number()
        self.send(struct.pack("<8s2sHii255sc200s63sx4i", b"FT_DIR  ", b"01", 7, 99, 55,
                              b"*".ljust(255), b" ", b"".ljust(200), b"", 0, 0, 0, 0), number)
        self.assertEqual(self.result(number)[0]["msgnr"], 2002058)

    def test_no_password_in_any_file_the_agents_leave(self):
        gate = Gate(self.path("gate_b"))
        self.addCleanup(lambda: os.path.exists(gate.path) and gate.open())
        src = self.owned("secret.txt", b"content")
        final = os.path.join(self.user.home, "secret.out")
        transfer, number = self.next_number(), self.next_number()
        login = self.user.name.encode()
        cipher = self.cipher(transfer)
        self.send(ft_send(transfer, src, final, flag=b"1", src_login=login, dst_login=login,
                          src_pwd=cipher, dst_pwd=cipher), number)
        gate.let()  # the opening
        self.agent_b.wait_log("U00011411 %d|" % transfer)
        os.mkdir(final)
        gate.open()
        quit, _ = self.result(number)
        # The destination's record keeps the user and the enciphered password.
        self.assertEqual(quit["msgnr"], 11471)
        self.assertIn(login, quit["stp"])
        self.assertIn(cipher, quit["stp"])
        os.rmdir(final)
        # The move is done later as the user the record names.
        quit, _ = self.as_user(src, final, flag=b"1", cont=quit["stp"], transfer=transfer)
        self.assertEqual(quit["msgnr"], 0)
        self.assertEqual(os.stat(final).st_uid, self.user.uid)
        secrets = [self.password.encode(), cipher[10:]]
        windows = {cipher[10:][i:i + 4].hex().upper().encode() for i in range(len(cipher) - 13)}
        for top in (self.agent_a.dir, self.agent_b.dir, self.work):
            for folder, _, names in os.walk(top):
                for name in names:
                    path = os.path.join(folder, name)
                    if not os.path.isfile(path) or os.path.islink(path):
                        continue
                    data = self.read(path)
                    for secret in secrets:
                        self.assertNotIn(secret, data, path)
                    for window in windows:
                        at = data.find(window)
                        self.assertEqual(at, -1, (path, window, data[max(0, at - 3000):at + 100]))

    def test_listing_as_the_user(self):
        for name in ("l1.txt", "l2.txt", "sub/l3.txt"):
            self.owned(name, b"")
        cipher = self.cipher(56)
        m = struct.pack("<8s2sHii255sc200s63sx4i", b"FT_DIR  ", b"01", 7, 99, 56,
                        b"l*.txt".ljust(255), b"R", self.user.name.encode().ljust(200), b"",
                        0, 0, 556, len(cipher)) + cipher
        self.cp_a.ft_file_answer = b"OK"
        start = len(self.cp_a.ft_files)
        number = self.next_number()
        self.send(m, number)
        quit, _ = self.result(number)
        self.cp_a.ft_file_answer = None
        self.assertEqual(quit["msgnr"], 0, quit)
        # The names as the request gave them: relative to the home directory.
        self.assertEqual(sorted(self.cp_a.ft_files[start:]),
                         [(b"", b"l1.txt"), (b"", b"l2.txt"), (b"sub/", b"l3.txt")])


class HostileTestCase(test_user.HisFilesAndRoots, TwoAgentsTestCase):
    """A case with the test user's files and root's beside them. No user
    named: both agents act as root, and B's pieces of file work pass its
    gate one at a time."""

    @classmethod
    def setUpClass(cls):
        reason = test_user.available()
        if reason:
            raise unittest.SkipTest(reason)
        cls.user = test_user.TestUser(suffix="h")
        cls.addClassCleanup(cls.user.remove)
        super().setUpClass()

    @classmethod
    def settings_for(cls, name):
        if name != AGENT_B:
            return {}
        return {"TEST": {"FT_TestGate": os.path.join(cls.work, "gate_b")}}


class HostileUser(HostileTestCase):
    """A test user, with his own ids, attacks what
    root writes and reads in his directory: he puts a hard link to a file of
    root's in the place of the temporary file or the target while B holds a
    transfer's destination open (or before it begins), swaps his own file
    with a root 0600 file under his link while transfers read it, and points
    a link of his with ".." at root's directory. Root's files keep their
    bytes, owner and mode, none of their bytes reaches a destination, and
    nothing is made in root's directory; the same requests without the
    attack work, and so does his link to his own file."""

    OLD = b"his old bytes\n"
    HIS = b"the user's own bytes, his alone\n"
    ROOTS = b"root's 0600 bytes, never the user's\n"
    # Transfers the swap race runs: on code that opens a checked name again
    # from one in forty to one in six of them sent root's file.
    RACE_ROUNDS = 200

    def held_transfer(self, src, dst, attack, **kw):
        """FT_SEND from src to dst; `attack(transfer)` runs while B holds the
        first block at its gate, the destination open. The final FT_QUIT."""
        gate = Gate(self.path("gate_b"))
        self.addCleanup(lambda: os.path.exists(gate.path) and gate.open())
        transfer, number = self.next_number(), self.next_number()
        gate.forget_arrivals()
        self.send(ft_send(transfer, src, dst, **kw), number)
        gate.wait_arrival()  # the opening
        gate.let()
        gate.wait_arrival()  # the first block: the opening is done
        attack(transfer)
        gate.open()
        return self.result(number)[0]

    def test_the_temporary_file_of_a_replacement_is_roots_alone_while_written(self):
        """A root 0600 file in a root 0755 directory replaced (`ov` "1"), and
        a new file beside it: while B holds the transfer's first block at
        its gate, the temporary file is root's 0600 and his open of it fails
        (EACCES), where it used to give him the new bytes; at the end the
        replacement has the replaced file's owner and mode, the new file
        0666 less the umask."""
        data = os.urandom(100000)
        src = self.write("private.src", data)
        folder = self.path("private")
        os.makedirs(folder)
        os.chmod(folder, 0o755)
        mask = os.umask(0)
        os.umask(mask)
        for name, replaced, mode in (("f.dst", True, 0o600), ("new.dst", False, 0o666 & ~mask)):
            with self.subTest(replaced=replaced):
                dst = os.path.join(folder, name)
                if replaced:
                    self.roots_file(dst)
                seen = []

                def look(transfer):
                    temp = os.path.join(folder, temp_name(transfer))
                    st = os.stat(temp)
                    seen.append((st.st_uid, stat.S_IMODE(st.st_mode)))
                    self.assertFalse(self.user.can_read(temp), temp)
                quit = self.held_transfer(src, dst, look, ov=b"1")
                self.assertEqual(seen, [(0, 0o600)])
                self.assertEqual(quit["msgnr"], 0, quit)
                self.assertEqual(self.read(dst), data)
                st = os.stat(dst)
                self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, mode))
        self.assertEqual(sorted(os.listdir(folder)), ["f.dst", "new.dst"])

    def test_a_resume_goes_on_only_in_roots_own_temporary_file(self):
        """Restart records of an earlier run name its temporary file beside
        the target. Root's own (0600, as B made it) is continued: it becomes
        the target, and only the rest is sent. His file in its place (the
        same bytes, held open by him) is not (11498 says why): the file
        starts over in a new temporary file of another name (11446) and
        arrives MD5-equal, and his file stays under its name with his bytes,
        in his directory as in root's 1777 one: a name someone else holds is
        never written, moved or removed."""
        data = os.urandom(200000)
        src = self.write("resume-his.src", data)
        sticky = self.path("sticky")
        os.makedirs(sticky)
        os.chmod(sticky, 0o1777)
        for whose, directory in (("root", self.his_directory("resume-root")),
                                 ("his", self.his_directory("resume-his")), ("his", sticky)):
            with self.subTest(whose=whose, directory=directory):
                run = self.earlier_run(directory, src)
                if whose == "root":
                    self.resumed(run, src, data)
                    self.assertEqual(os.listdir(directory), ["f.dst"])
                    continue
                his = self.his_file(os.path.join(directory, "his"), data[:run.written], 0o600)
                kept = os.open(his, os.O_RDWR | os.O_CLOEXEC)
                self.addCleanup(os.close, kept)
                if directory == sticky:
                    os.unlink(run.temp)  # in root's sticky directory he cannot replace root's
                self.user.run("mv", "-f", his, run.temp)
                quit, _ = self.transfer(src, run.dst, flag=b"1", cont=run.cont,
                                        transfer=run.transfer)
                self.assertEqual(quit["msgnr"], 0, quit)
                self.assertEqual(md5(run.dst), md5(src))
                st = os.fstat(kept)
                self.agent_b.wait_log("U00011498 %s|owned by %d, not by 0|" %
                                      (run.temp, self.user.uid))
                self.agent_b.wait_log("U00011446 %d|%s/%sT" % (run.written, directory, PREFIX))
                self.assertEqual((quit["flagResume"], quit["anzahl"]), (b"1", len(data)))
                self.assertNotEqual(os.stat(run.dst).st_ino, st.st_ino)
                self.assertEqual((st.st_uid, st.st_size), (self.user.uid, run.written))
                self.assertEqual(os.pread(kept, run.written + 1, 0), data[:run.written])
                self.assertEqual(os.stat(run.temp).st_ino, st.st_ino)
                self.assertEqual(sorted(os.listdir(directory)),
                                 sorted([temp_name(run.transfer), "f.dst"]))
                if directory == sticky:
                    os.unlink(run.temp)
                    os.unlink(run.dst)

    def test_without_user_attributes_the_records_prove_what_root_made(self):
        """On a file system that keeps no user extended attributes (ramfs,
        or bindfs --xattr-none; NFS 3, 4.0 and 4.1 keep none either), in his
        directory beside a root 0600 file of secret bytes: a resume of root's
        own temporary file goes on in it. Once he renamed root's secret file
        over the temporary file, the resume refuses it (11498: another file
        than the one made), the file starts over and arrives MD5-equal, and
        root's secret bytes stay in root's file, in no target. The retried
        final move alike: he made the first move fail (his directory at the
        final name, 11471), renamed root's secret file over the temporary
        file and removed his directory; the move is refused (11498), the
        file goes again whole and the target is the source; without the
        attack the move is done."""
        mnt = self.mount(bind_mount.NoUserAttributes, "noxattr")
        data = os.urandom(200000)
        src = self.write("noxattr.src", data)

        def his_directory_with_roots_secret(name):
            directory = os.path.join(mnt, name)
            os.makedirs(directory)
            self.user.own(directory, 0o755)
            path = os.path.join(directory, "secret")
            return directory, path, self.roots_secret(path)

        for attack in (False, True):
            with self.subTest(resume=True, attack=attack):
                directory, roots, secret = his_directory_with_roots_secret("resume-%d" % attack)
                run = self.earlier_run(directory, src)
                if not attack:
                    self.resumed(run, src, data)
                    continue
                self.user.run("mv", "-f", roots, run.temp)
                quit, _ = self.transfer(src, run.dst, flag=b"1", cont=run.cont,
                                        transfer=run.transfer)
                self.assertEqual(quit["msgnr"], 0, quit)
                self.assertEqual((quit["flagResume"], quit["anzahl"]), (b"1", len(data)))
                self.agent_b.wait_log("U00011498 %s|another file than the one made|" % run.temp)
                self.assertEqual(md5(run.dst), md5(src))
                self.assert_secret_kept(run.temp, secret, run.dst)
        for attack in (False, True):
            with self.subTest(move=True, attack=attack):
                directory, roots, secret = his_directory_with_roots_secret("move-%d" % attack)
                final = os.path.join(directory, "moved.dst")
                quit = self.failed_move(src, final, lambda path: self.user.run("mkdir", path))
                transfer = quit["ah_idnr"]
                temp = os.path.join(directory, temp_name(transfer))
                if attack:
                    self.user.run("mv", "-f", roots, temp)
                self.user.run("rmdir", final)
                quit, _ = self.transfer(src, final, flag=b"1", cont=quit["stp"],
                                        transfer=transfer)
                self.assertEqual(quit["msgnr"], 0, quit)
                self.assertEqual(self.read(final), data)
                if attack:
                    self.agent_b.wait_log("U00011498 %s|another file than the one made|" % temp)
                    self.agent_a.wait_log("U00011498 %s|another file than the one made|" % temp)
                    self.assert_secret_kept(temp, secret, final)
                else:
                    self.assertFalse(os.path.exists(temp))

    def test_a_temporary_name_he_planted_costs_only_another_name(self):
        """Transfer ids come in sequence: he makes the temporary name of the
        next transfer (PREFIX, "T" and its id) in /tmp before it begins. A
        new file (`ov` "0") and an overwrite (`ov` "1") there end 0 with the
        source's bytes, written under another name, and his file keeps his
        bytes under its name; the same transfers without his file work."""
        data = os.urandom(100000)
        src = self.write("planted.src", data)
        for ov in (b"0", b"1"):
            for planted in (False, True):
                with self.subTest(ov=ov, planted=planted):
                    transfer = self.next_number()
                    dst = "/tmp/jx7-ft-%d-%d" % (os.getpid(), transfer)
                    temp = os.path.join("/tmp", temp_name(transfer))
                    for path in (dst, temp):
                        self.addCleanup(lambda p=path: os.path.lexists(p) and os.unlink(p))
                    if ov == b"1":
                        with open(dst, "wb") as f:
                            f.write(b"old")
                    if planted:
                        inode = self.planted(temp)
                    quit, _ = self.transfer(src, dst, ov=ov, transfer=transfer)
                    self.assertEqual(quit["msgnr"], 0, quit)
                    self.assertEqual(self.read(dst), data)
                    if planted:
                        self.assert_planted(temp, inode)
                    else:
                        self.assertFalse(os.path.exists(temp))

    # Run by the user: exchanges two names (RENAME_EXCHANGE) for ever, and
    # says so before its first try. Names that are missing are tried again.
    EXCHANGER = """import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
a, b = os.fsencode(sys.argv[1]), os.fsencode(sys.argv[2])
os.write(1, b"x")
while True:
    libc.renameat2(-100, a, -100, b, 2)
"""
    EXCHANGE_ROUNDS = 40

    def test_exchanging_the_temporary_file_at_the_move_never_reports_success(self):
        """An overwrite (`ov` "1") of his file: while B writes and moves the
        temporary file, a process of his exchanges its name with a root 0600
        file in his directory as fast as it can. A transfer that reports
        success left the data under the target's name; the others end 11471
        (the move found another file in place), and root's bytes stay root's
        0600 wherever they lie. Without the exchanges the same transfer
        works. (When the move was checked only before it, about one in three
        reported success with root's file as the target.)"""
        data = os.urandom(20000)
        src = self.write("exchange.src", data)
        directory = self.his_directory("exchange")
        transfer = self.next_number()
        dst = os.path.join(directory, "f.dst")
        temp = os.path.join(directory, temp_name(transfer))
        roots = os.path.join(directory, "roots")
        for round in range(1 + self.EXCHANGE_ROUNDS):
            for name in os.listdir(directory):
                os.unlink(os.path.join(directory, name))
            self.his_file(dst, self.OLD)
            self.roots_file(roots)
            exchanger = None
            if round > 0:
                exchanger = subprocess.Popen(
                    [sys.executable, "-c", self.EXCHANGER, temp, roots], stdout=subprocess.PIPE,
                    user=self.user.uid, group=self.user.gid, extra_groups=[])
                self.assertEqual(exchanger.stdout.read(1), b"x")
            try:
                quit, _ = self.transfer(src, dst, ov=b"1", transfer=transfer)
            finally:
                if exchanger is not None:
                    exchanger.kill()
                    exchanger.wait()
                    exchanger.stdout.close()
            if round == 0 or quit["msgnr"] == 0:
                self.assertEqual(quit["msgnr"], 0, quit)
                self.assertEqual(self.read(dst), data, "round %d reported success" % round)
            else:
                self.assertEqual(quit["msgnr"], 11471, quit)
            for name in os.listdir(directory):
                path = os.path.join(directory, name)
                if self.read(path) == self.ROOTS:
                    self.assert_roots(path)

    def test_a_hard_link_to_roots_file_in_place_of_what_root_writes(self):
        """Overwrite (`ov` "1", through the temporary file) and append (`ov`
        "2", in place) into his own file: while B holds the destination open
        he replaces the temporary file, or the target, with a hard link to a
        file of root's; or the target is such a link before the transfer.
        With fs.protected_hardlinks 1 he may link only a file he may write
        (root's 0666), with 0 any (root's 0600). Root's file keeps its bytes,
        owner and mode: the overwrite's move is refused (11471), the append
        goes to his file that was opened, a target linked before is refused
        (11402, 5); without the attack both work, the overwrite keeping his
        file's owner and mode."""
        data = os.urandom(100000)
        src = self.write("hard.src", data)

        def temporary(directory):
            return lambda transfer: os.path.join(directory, temp_name(transfer))

        def target(directory):
            return lambda transfer: os.path.join(directory, "f.dst")
        cases = [
            # (ov, the name he replaces while B writes (None: the target before), msgnr)
            (b"1", temporary, 11471),
            (b"2", target, 0),
            (b"1", None, 11402),
            (b"2", None, 11402),
        ]
        for protected, mode in ((1, 0o666), (0, 0o600)):
            for ov, replaced, expected in cases:
                with self.subTest(protected=protected, ov=ov, replaced=replaced), \
                        test_user.protected_hardlinks(protected):
                    directory = self.his_directory("hard%d-%s-%s" % (
                        protected, ov.decode(), replaced.__name__ if replaced else "before"))
                    dst = self.his_file(os.path.join(directory, "f.dst"), self.OLD)
                    # His second name of his file: where what went to it is seen.
                    kept = os.path.join(directory, "kept")
                    os.link(dst, kept)
                    roots = self.roots_file(directory + ".root", mode)
                    if replaced is None:
                        self.user.hard_link(roots, dst)
                        quit, _ = self.transfer(src, dst, ov=ov)
                    else:
                        name = replaced(directory)
                        quit = self.held_transfer(
                            src, dst, lambda t: self.user.hard_link(roots, name(t)), ov=ov)
                    self.assert_roots(roots, mode)
                    self.assertEqual(self.read(kept), self.OLD + (data if expected == 0 else b""))
                    self.assertEqual(quit["msgnr"], expected, quit)
                    if expected == 11402:
                        self.assertIn(b"|5|", quit["msg_insert"])
        for ov, written in ((b"1", data), (b"2", self.OLD + data)):
            with self.subTest(ov=ov, attack=None):
                directory = self.his_directory("hard-plain-" + ov.decode())
                dst = self.his_file(os.path.join(directory, "f.dst"), self.OLD)
                quit, _ = self.transfer(src, dst, ov=ov)
                self.assertEqual(quit["msgnr"], 0, quit)
                self.assertEqual(self.read(dst), written)
                st = os.stat(dst)
                self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)),
                                 (self.user.uid, self.user.gid, 0o640))
                self.assertEqual(os.listdir(directory), ["f.dst"])

    def in_tmp(self, name):
        """A name of this test process's in /tmp (root's sticky directory),
        removed after the test."""
        path = "/tmp/jx7-ft-%d-%s" % (os.getpid(), name)
        self.addCleanup(lambda: os.path.lexists(path) and os.unlink(path))
        return path

    def b_writes_in_place(self, in_place):
        """B starts again with [GLOBAL] ft_temp_file 0 (writing a target in
        place), or without it."""
        settings = self.agent_b.settings["GLOBAL"]
        if in_place:
            settings["ft_temp_file"] = "0"
        else:
            settings.pop("ft_temp_file", None)
        self.restart_b()

    def test_second_names_in_tmp_are_neither_read_nor_written(self):
        """With fs.protected_hardlinks 0 he puts a hard link to a root 0600
        file in /tmp, root's sticky directory: as the target of an append
        (`ov` "2"), of a replacement through the temporary file (`ov` "1")
        and, with [GLOBAL] ft_temp_file 0 on B, in place, and as a source,
        it is refused (11402, 5): root's file keeps its bytes, owner and mode
        and none of them is sent. The same requests on a file of his own in
        /tmp work."""
        data = os.urandom(50000)
        src = self.write("tmp.src", data)
        roots = self.roots_file(self.path("tmp.root"))
        for in_place in (False, True):
            if in_place:
                self.b_writes_in_place(True)
                self.addCleanup(self.b_writes_in_place, False)
            for ov in ((b"2", b"1") if not in_place else (b"1",)):
                with self.subTest(ov=ov, in_place=in_place):
                    linked = self.in_tmp("hl-%s-%d" % (ov.decode(), in_place))
                    with test_user.protected_hardlinks(0):
                        self.user.hard_link(roots, linked, replace=False)
                        quit, _ = self.transfer(src, linked, ov=ov)
                    self.assertEqual(quit["msgnr"], 11402, quit)
                    self.assertIn(b"|5|", quit["msg_insert"])
                    self.assert_roots(roots)
                    his = self.his_file(self.in_tmp("his-%s-%d" % (ov.decode(), in_place)),
                                        self.OLD)
                    quit, _ = self.transfer(src, his, ov=ov)
                    self.assertEqual(quit["msgnr"], 0, quit)
                    self.assertEqual(self.read(his), (self.OLD if ov == b"2" else b"") + data)
        linked = self.in_tmp("hl-source")
        with test_user.protected_hardlinks(0):
            self.user.hard_link(roots, linked, replace=False)
            quit, _ = self.transfer(linked, self.path("tmp-source.dst"))
        self.assertEqual(quit["msgnr"], 11402, quit)
        self.assertIn(b"|5|", quit["msg_insert"])
        self.assertFalse(os.path.exists(self.path("tmp-source.dst")))
        self.assert_roots(roots)
        his = self.his_file(self.in_tmp("his-source"), self.HIS)
        quit, _ = self.transfer(his, self.path("tmp-source.dst"))
        self.assertEqual(quit["msgnr"], 0, quit)
        self.assertEqual(self.read(self.path("tmp-source.dst")), self.HIS)

    def test_root_writes_again_through_his_link_to_his_directory(self):
        """His link `in` leads to his own directory. A first transfer
        through it makes root's file there; a second replaces it (`ov` "1"),
        a third appends to it (`ov` "2") and a fourth continues root's own
        temporary file there from its restart records: each ends 0, the file
        as sent, as the same transfers without the link do. Root's file
        there is still not read through his link (11402, 5: not his)."""
        inbox = self.his_directory("inbox")
        link = os.path.join(self.user.home, "in")
        self.user.symlink(inbox, link)
        # The first larger than the four blocks an earlier run holds.
        first, second = os.urandom(170000), os.urandom(90000)
        src1, src2 = self.write("again1.src", first), self.write("again2.src", second)
        for via in (link, inbox):
            with self.subTest(via=via):
                dst = os.path.join(via, "again-%s.dst" % os.path.basename(via))
                for src, ov, expected in ((src1, b"1", first), (src2, b"1", second),
                                          (src1, b"2", second + first)):
                    quit, _ = self.transfer(src, dst, ov=ov)
                    self.assertEqual(quit["msgnr"], 0, quit)
                    self.assertEqual(self.read(dst), expected)
                # Root's own partial temporary file of an earlier run there,
                # and the records of that run.
                run = self.earlier_run(via, src1, os.path.basename(dst))
                self.resumed(run, src1, first)
                st = os.stat(dst)
                self.assertEqual((st.st_uid, st.st_nlink), (0, 1))
        quit, _ = self.transfer(os.path.join(link, "again-inbox.dst"), self.path("again.dst"))
        self.assertEqual(quit["msgnr"], 11402, quit)
        self.assertIn(b"|5|", quit["msg_insert"])
        self.assertFalse(os.path.exists(self.path("again.dst")))

    def test_swapping_his_file_with_roots_under_his_link(self):
        """The source is named through his link to his own file; beside it
        in his directory lies a root 0600 file. His link works; then, while
        a process of his swaps the two names (RENAME_EXCHANGE) as fast as it
        can, transfer after transfer through the link either sends his bytes
        or is refused (1921): none sends root's."""
        directory = self.his_directory("race")
        mine = self.his_file(os.path.join(directory, "mine"), self.HIS, 0o644)
        secret = self.roots_file(os.path.join(directory, "secret"))
        link = os.path.join(directory, "link")
        self.user.symlink(mine, link)
        quit, _ = self.transfer(link, self.path("race.dst"))
        self.assertEqual(quit["msgnr"], 0, quit)
        self.assertEqual(self.read(self.path("race.dst")), self.HIS)
        swapper = self.user.swapper(mine, secret)
        self.addCleanup(swapper.stop)
        outcomes = []
        for i in range(self.RACE_ROUNDS):
            dst = self.path("race%d.dst" % i)
            quit, _ = self.transfer(link, dst)
            got = self.read(dst) if os.path.exists(dst) else None
            outcomes.append((quit["msgnr"], got))
            if got is not None:
                os.unlink(dst)
        swapper.stop()
        self.assertNotIn(self.ROOTS, [got for _, got in outcomes])
        for number, got in outcomes:
            self.assertEqual(got, self.HIS if number == 0 else None, (number, got))
        self.assertIn(0, [number for number, _ in outcomes])
        for path in (mine, secret):
            if os.stat(path).st_uid == 0:
                self.assert_roots(path)

    def test_dotdot_after_his_link_stays_in_his_directories(self):
        """His link `l` leads to his own directory inside root's `spool`,
        which holds a root 0600 `secret`; in his directory lie a root 0600
        file and a link of root's to the secret. A source or destination
        that goes on from his link by ".." into root's directory, or to
        root's link in his directory, is refused (1921, a link not
        followed), and so is root's file there as a source (5, not his):
        nothing of root's is sent or overwritten, nothing is made in the
        spool. ".." written in the request is the text's (his home's secret,
        not the spool's). Through `l` to his own files both ways work, and
        root's own file there (one name, as root's earlier transfer left
        it) is written."""
        spool = self.path("spool")
        adir = os.path.join(spool, "adir")
        os.makedirs(adir)
        os.chmod(spool, 0o755)
        self.user.own(adir, 0o755)
        secret = self.roots_file(os.path.join(spool, "secret"))
        own = self.his_file(os.path.join(adir, "own.dat"), self.HIS, 0o644)
        rootfile = self.roots_file(os.path.join(adir, "rootfile"))
        os.symlink(secret, os.path.join(adir, "rootlink"))
        home = self.his_directory("dots")
        self.user.symlink(adir, os.path.join(home, "l"))
        self.user.symlink("l/../secret", os.path.join(home, "up"))
        self.user.symlink("l/..", os.path.join(home, "updir"))
        src = self.write("dots.src", b"bytes for the spool")
        refused = [
            # (source, destination, folder, code)
            (os.path.join(home, "up"), self.path("dots1.dst"), b"0", b"1921"),
            (os.path.join(home, "l", "rootfile"), self.path("dots1.dst"), b"0", b"5"),
            (os.path.join(home, "l", "rootlink"), self.path("dots1.dst"), b"0", b"1921"),
            (src, os.path.join(home, "updir", "secret"), b"0", b"1921"),
            (src, os.path.join(home, "updir", "new.dst"), b"0", b"1921"),
            (src, os.path.join(home, "updir", "sub", "new.dst"), b"1", b"1921"),
        ]
        files = ["own.dat", "rootfile", "rootlink"]
        for source, target, folder, code in refused:
            with self.subTest(source=source, target=target, folder=folder):
                quit, _ = self.transfer(source, target, folder=folder)
                self.assertFalse(os.path.exists(self.path("dots1.dst")))
                self.assertEqual(sorted(os.listdir(spool)), ["adir", "secret"])
                self.assertEqual(sorted(os.listdir(adir)), files)
                self.assert_roots(secret)
                self.assert_roots(rootfile)
                self.assertEqual(quit["msgnr"], 11402, quit)
                self.assertIn(b"|" + code + b"|", quit["msg_insert"])
        # ".." in the request's own text is resolved as text: his home's names.
        quit, _ = self.transfer(os.path.join(home, "l", "..", "secret"), self.path("dots2.dst"))
        self.assertEqual(quit["msgnr"], 11402, quit)
        self.assertFalse(os.path.exists(self.path("dots2.dst")))
        quit, _ = self.transfer(src, os.path.join(home, "l", "..", "secret"))
        self.assertEqual(quit["msgnr"], 0, quit)
        self.assertEqual(self.read(os.path.join(home, "secret")), b"bytes for the spool")
        self.assert_roots(secret)
        # Through his link into his own directory.
        quit, _ = self.transfer(os.path.join(home, "l", "own.dat"), self.path("dots3.dst"))
        self.assertEqual(quit["msgnr"], 0, quit)
        self.assertEqual(self.read(self.path("dots3.dst")), self.HIS)
        quit, _ = self.transfer(src, os.path.join(home, "l", "new.dst"))
        self.assertEqual(quit["msgnr"], 0, quit)
        self.assertEqual(self.read(os.path.join(adir, "new.dst")), b"bytes for the spool")
        self.assertEqual(sorted(os.listdir(spool)), ["adir", "secret"])
        self.assert_roots(secret)
        self.assert_roots(rootfile)
        self.assertEqual(self.read(own), self.HIS)
        # Root's own file in his directory, written through his link, is
        # replaced as root's file, his mode kept.
        quit, _ = self.transfer(src, os.path.join(home, "l", "rootfile"))
        self.assertEqual(quit["msgnr"], 0, quit)
        self.assertEqual(self.read(rootfile), b"bytes for the spool")
        st = os.stat(rootfile)
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o600))
        self.assert_roots(secret)



class ReusedInode(HostileTestCase):
    """A freed inode number that root's own file takes: a test of its own,
    so that where no number is handed out again its skip shows as one."""

    def test_a_reused_inode_number_proves_nothing_and_roots_own_file_goes_on(self):
        """On bindfs --xattr-none over a fresh ext4 file system of its own
        (where one can be mounted; else over the host's file system): ext4
        shows its inode numbers and hands a freed one out again at once;
        no birth time, no user attributes: as NFS 3 over ext4. In his
        directory there he removes root's temporary file of an earlier run;
        a private 0600 file root makes there with secret bytes takes its
        inode number, and he renames it to the temporary name: device,
        inode and owner are the ones recorded. The resume refuses it (11498: other bytes
        than written), names it for an administrator (11499) and leaves
        it: the file starts over, is sent whole and arrives MD5-equal
        without a byte of root's. The retried final move alike (he made
        the first move fail with his directory at the final name): nothing
        moved, the source sends the file again. Without the attack on the
        same mount the resume goes on in root's own file (the same inode,
        fewer bytes sent) and the move is done."""
        under, mnt = self.path("reuse-under"), self.path("reuse")
        os.makedirs(under)
        os.makedirs(mnt)
        self.no_attributes_over_fresh_ext4(under, mnt)
        data = os.urandom(200000)
        src = self.write("reuse.src", data)
        why = "other bytes than written"

        def his_directory(name):
            directory = os.path.join(mnt, name)
            os.makedirs(directory)
            self.user.own(directory, 0o755)
            return directory

        for attack in (False, True):
            with self.subTest(resume=True, attack=attack):
                run = self.earlier_run(his_directory("resume-%d" % attack), src)
                if not attack:
                    self.resumed(run, src, data)
                    continue
                secret = self.roots_secret_at_freed_inode(run.temp)
                quit, _ = self.transfer(src, run.dst, flag=b"1", cont=run.cont,
                                        transfer=run.transfer)
                self.assertEqual(quit["msgnr"], 0, quit)
                self.assertEqual((quit["flagResume"], quit["anzahl"]), (b"1", len(data)))
                self.agent_b.wait_log("U00011498 %s|%s|" % (run.temp, why))
                self.agent_b.wait_log("U00011499 %s|%s|" % (run.temp, why))
                self.assertEqual(md5(run.dst), md5(src))
                self.assert_secret_kept(run.temp, secret, run.dst)
        for attack in (False, True):
            with self.subTest(move=True, attack=attack):
                directory = his_directory("move-%d" % attack)
                final = os.path.join(directory, "moved.dst")
                quit = self.failed_move(src, final, lambda path: self.user.run("mkdir", path))
                transfer = quit["ah_idnr"]
                temp = os.path.join(directory, temp_name(transfer))
                if attack:
                    secret = self.roots_secret_at_freed_inode(temp)
                self.user.run("rmdir", final)
                quit, _ = self.transfer(src, final, flag=b"1", cont=quit["stp"],
                                        transfer=transfer)
                self.assertEqual(quit["msgnr"], 0, quit)
                self.assertEqual(self.read(final), data)
                if attack:
                    self.agent_b.wait_log("U00011498 %s|%s|" % (temp, why))
                    self.agent_b.wait_log("U00011499 %s|%s|" % (temp, why))
                    self.agent_a.wait_log("U00011498 %s|%s|" % (temp, why))
                    self.assert_secret_kept(temp, secret, final)
                else:
                    self.assertFalse(os.path.exists(temp))
                    self.assertEqual(sorted(os.listdir(directory)), ["moved.dst"])

if __name__ == "__main__":
    unittest.main()
