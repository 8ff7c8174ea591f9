#!/usr/bin/python3
"""The message-based file transfer ("JXFTEX") end to end: two jxagents, each
logged on to a simulated server of its own (tests/peers/sim_server.py); the
server of agent A links A to B with CONNECT and asks A for transfers
(FT_SEND), cancels (FT_CAN), stops (FT_STOP) and listings (FT_DIR). The
FT_* messages are built and read here with struct at the offsets written
out from the messages' layouts, never through the message table. Files are
compared with hashlib, listings with `find`. A test class reuses its two
agents; every wait is for an event (a message, a log line, a file)."""
import hashlib
import os
import pwd
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import unittest

_ROOT = os.environ.get("JX_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                        "..", "..")
sys.path.insert(0, os.path.join(_ROOT, "tests", "peers"))
sys.path.insert(0, os.path.join(_ROOT, "agent", "files"))

import sim_server  # noqa: E402  (it puts agent/protocol/testdata on the path)
import key_store_peer  # noqa: E402
from agent_harness import Agent  # noqa: E402
from sim_server import SimServer  # noqa: E402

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


# --- Two agents -------------------------------------------------------------

_Case = unittest.TestCase  # (the shared base below is no test class of its own)


class TwoAgentsTestCase(_Case):
    """Agents A and B, each logged on to a simulated server of its own;
    A's server has linked A to B. Subclasses add ini settings."""

    settings_a = {}
    settings_b = {}
    exstrtq2 = {"anonymous_ft": b"Y", "log_to_db": b"N"}
    number = 100

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="ft-e2e-")
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        os.chmod(cls.work, 0o755)
        cls.agent_a, cls.cp_a = cls.start_agent(AGENT_A, cls.settings_a)
        cls.agent_b, cls.cp_b = cls.start_agent(AGENT_B, cls.settings_b)
        cls.connect()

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
        return agent, cp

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
        `number` arrives; (that FT_QUIT, the FT_STAs before it), read here."""
        cp = cp or self.cp_a
        start = len(cp.received)

        def final(m):
            if m is None or m["name"] != "FT_QUIT":
                return False
            callback = int.from_bytes(next((v for k, v in m["records"]
                                            if k == sim_server.CONVERSATIONS_ADDR), b"\0"),
                                      "little")
            return callback == number
        quit = cp.serve(final, what="the FT_QUIT of %d" % number)
        statuses = [read_sta(m["raw"]) for m in cp.received[start:] if m["name"] == "FT_STA"]
        if transfer is not None:
            statuses = [s for s in statuses if s["ah_idnr"] == transfer]
        return read_quit(quit["raw"]), statuses

    def transfer(self, src, dst, **kw):
        """One FT_SEND from A's server; the final FT_QUIT and the FT_STAs."""
        transfer = kw.pop("transfer", None) or self.next_number()
        number = self.next_number()
        self.send(ft_send(transfer, src, dst, **kw), number)
        quit, statuses = self.result(number, transfer=transfer)
        self.assertEqual(quit["ah_idnr"], transfer)
        return quit, statuses


class Transfers(TwoAgentsTestCase):
    def test_binary_with_each_compression(self):
        data = os.urandom(300000) + bytes(200000) + b"abc" * 50000
        src = self.write("bin.src", data)
        for compress in (b"0", b"1", b"2"):
            with self.subTest(compress=compress):
                dst = self.path("bin.dst" + compress.decode())
                quit, statuses = self.transfer(src, dst, compress=compress)
                self.assertEqual(quit["msgnr"], 0, quit)
                self.assertEqual(self.read(dst), data)
                self.assertEqual((quit["filesize"], quit["anzahl"]), (len(data), len(data)))
                self.assertEqual(quit["size"], 360)
                self.assertGreater(len(statuses), 0)


if __name__ == "__main__":
    unittest.main()
