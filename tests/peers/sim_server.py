#!/usr/bin/python3
"""The simulated scheduling server: one CP per instance, on loopback, for
tests that run jxagent against it. Its lower half: it listens, sends the
CP's ServerData record, reads the agent's AgentData greeting, opens the
security context as the initiator (qop 0-6, with or without the sequence
flag), seals and unseals bodies, and sends key store commands. Each test
scripts the dialogue itself. Run as a script, it plays the sample run's
server (`sample`, below).

Messages are built and read by name over shared-c/msgtab.layouts by this
module's own reader of that file (never the agent's code), so that later
tests add their messages as data. The handshake, sealing and key store
bytes come from the project's independent peers in
agent/protocol/testdata/ (gss_peer.py, key_store_peer.py).

    server = SimServer()
    agent = Agent({"TCP/IP": {"cp": "127.0.0.1:%d" % server.port}, ...})
    agent.start()
    cp = server.accept()
    cp.send_server_data("CP1", "SYS1", 0)
    greeting = cp.read_records()
    cp.handshake(name_key, b"E2EAGENT", qop=3)
    cp.send_message("EXQUERY", {...}, module="JXEXVAR")
"""
import argparse
import calendar
import os
import select
import socket
import struct
import sys
import time

_HERE = os.path.dirname(os.path.abspath(__file__))
_ROOT = os.path.join(_HERE, "..", "..")
sys.path.insert(0, os.path.join(_ROOT, "agent", "protocol", "testdata"))
sys.path.insert(0, _HERE)

import gss_peer  # noqa: E402
import key_store_peer  # noqa: E402
import link_peer  # noqa: E402
from agent_harness import Agent, FixedLimit, Link  # noqa: E402

DEFAULT_TIMEOUT = 60.0
HEADER_SIZE = link_peer.HEADER_SIZE
MESSAGE_HEADER_SIZE = 16

# Record types of the frame body.
ROUTINE_NAME = 0x01
CONVERSATIONS_ADDR = 0x02
SERVER_NAME_VAR = 0x03
AGENT_DATA = 0x04
CLOSE_CONN = 0x07
SERVER_DATA = 0x41
CP_SERVER_LIST = 0x44
SYS_SHUTDOWN = 0xF9
CALL_BACK_INFO = 0xFD
USER_DATA = 0xFE
USER_DATA_LONG = 0xFF

# The protection the initiator's flags ask for.
SEQUENCE_FLAG = 8
CONFIDENTIALITY_FLAG = 16


# --- The message table ------------------------------------------------------

_LAYOUTS = os.path.join(_ROOT, "shared-c", "msgtab.layouts")
_FIXED = {"int", "uint", "padded", "ascii", "binary", "filler", "zoned", "const", "sized"}


class MessageTable:
    """The rows of msgtab.layouts: each element's offset and size, up to the
    first element whose place or size depends on the message's values."""

    def __init__(self, path=_LAYOUTS):
        self.rows = {}
        row = None
        with open(path) as f:
            for line in f:
                line = line.split("|", 1)[0].rstrip()
                if not line or line.startswith("#"):
                    continue
                if not line[0].isspace():
                    name, kind = line.split()[:2]
                    row = self.rows.setdefault(name, {"kind": kind, "elements": []})
                    continue
                words = line.split()
                element = {"name": words[1], "type": words[2], "size": None, "repeat": 1,
                           "version": 0, "variable": False, "overlay": False}
                rest = words[3:]
                if element["type"] == "struct":
                    element["struct"] = rest[0].upper()
                    rest = rest[1:]
                elif rest:
                    if rest[0].startswith("#"):
                        element["variable"] = True
                    else:
                        element["size"] = int(rest[0])
                    rest = rest[1:]
                for attribute in rest:
                    key, _, value = attribute.partition("=")
                    if key == "x":
                        if value.startswith("#"):
                            element["variable"] = True
                        else:
                            element["repeat"] = int(value)
                    elif key == "at":
                        element["variable"] = True
                    elif key == "v":
                        element["version"] = int(value)
                    elif key == "res":
                        element["overlay"] = True
                    elif key == "size":
                        if value.startswith("#"):
                            element["variable"] = True
                        else:
                            element["size"] = int(value)
                row["elements"].append(element)

    def size_of(self, row_name, version=1):
        """The size of a row's fixed part (a message's without its header)."""
        return self.layout(row_name, version, 0)[1]

    def message_size(self, name, version=1):
        """The size of a message's fixed part with its header: the offset
        of the first variable part behind it."""
        return self.layout(name, version)[1]

    def layout(self, row_name, version=1, base=MESSAGE_HEADER_SIZE):
        """{element: (offset, size, type)} of the fixed part, and its end."""
        fields = {}
        at = base
        for e in self.rows[row_name]["elements"]:
            if e["version"] > version or e["overlay"]:
                continue
            if e["variable"]:
                break
            if e["type"] == "struct":
                inner, end = self.layout(e["struct"], version, 0)
                size = end
                for name, (offset, inner_size, kind) in inner.items():
                    fields.setdefault(name, (at + offset, inner_size, kind))
            else:
                size = e["size"] or 0
            fields[e["name"]] = (at, size * e["repeat"], e["type"])
            at += size * e["repeat"]
        return fields, at

    def build(self, name, values=None, version=1, client=0, user=0):
        """A message in network layout: the 16-byte header, then the fixed
        part with the given values (texts blank-padded, numbers
        little-endian), zeros elsewhere."""
        fields, end = self.layout(name, version)
        data = bytearray(end)
        data[0:8] = name.encode().ljust(8)[:8]
        data[8:10] = b"%02d" % version
        data[10:12] = client.to_bytes(2, "little")
        data[12:16] = user.to_bytes(4, "little", signed=True)
        for key, value in (values or {}).items():
            offset, size, kind = fields[key]
            if isinstance(value, int):
                data[offset:offset + size] = value.to_bytes(size, "little", signed=kind == "int")
            else:
                value = value.encode() if isinstance(value, str) else value
                pad = b" " if kind == "padded" else b"\0"
                data[offset:offset + size] = value.ljust(size, pad)[:size]
        return bytes(data)

    def read(self, data):
        """A received message by name: header fields and the fixed part's
        elements that lie inside it (numbers as int, texts as bytes)."""
        name = data[0:8].decode("latin-1").rstrip()
        version = int(data[8:10]) if data[8:10].isdigit() else 1
        out = {"name": name, "version": version,
               "client": int.from_bytes(data[10:12], "little"),
               "user": int.from_bytes(data[12:16], "little", signed=True)}
        fields, _ = self.layout(name, version)
        for key, (offset, size, kind) in fields.items():
            if offset + size > len(data) or kind in ("struct", "filler"):
                continue
            raw = data[offset:offset + size]
            if kind in ("int", "uint") and size in (1, 2, 4, 8):
                out[key] = int.from_bytes(raw, "little", signed=kind == "int")
            else:
                out[key] = raw.rstrip(b" \0") if kind in ("padded", "ascii") else raw
        return out


TABLE = MessageTable()


# --- Records ----------------------------------------------------------------

def record(kind, value):
    """One record with the length form its type takes."""
    if kind < 0x41 or 0x5B <= kind <= 0x9F:
        assert len(value) < 256
        return bytes([kind, len(value)]) + value
    if kind <= 0x5A:
        return bytes([kind]) + b"%07d" % len(value) + value
    if kind < 0xFF:
        return bytes([kind]) + len(value).to_bytes(2, "little") + value
    return bytes([kind]) + len(value).to_bytes(4, "little") + value


def records(body):
    """[(type, value)] of a frame body."""
    out = []
    at = 0
    while at < len(body):
        kind = body[at]
        if 0x41 <= kind <= 0x5A:
            n, head = int(body[at + 1:at + 8]), 8
        elif kind < 0xA0:
            n, head = body[at + 1], 2
        elif kind < 0xFF:
            n, head = int.from_bytes(body[at + 1:at + 3], "little"), 3
        else:
            n, head = int.from_bytes(body[at + 1:at + 5], "little"), 5
        out.append((kind, bytes(body[at + head:at + head + n])))
        at += head + n
    return out


def server_data(cp_name, system, selection, cp_list=b""):
    """The CP's ServerData record: name, system, 8 unread bytes, the
    selection number as four digits and the CP list text."""
    value = (cp_name.ljust(32)[:32] + system.ljust(32)[:32] + b" " * 8 +
             b"%04d" % selection + cp_list)
    return record(SERVER_DATA, value)


def user_data(message, module=b"", conversation=0, callback=None):
    """RoutineName, ConversationsAddr, the message and the sender's address
    (CallBackInfo {connection, module, conversation})."""
    body = b""
    if module:
        body += record(ROUTINE_NAME, module.ljust(8)[:8])
    if conversation:
        body += record(CONVERSATIONS_ADDR, conversation.to_bytes(4, "little"))
    body += record(USER_DATA if len(message) <= 0xFFFF else USER_DATA_LONG, message)
    if callback:
        connection, routine, number = callback
        inner = record(SERVER_NAME_VAR, connection)
        if routine:
            inner += record(ROUTINE_NAME, routine.ljust(8)[:8])
        if number:
            inner += record(CONVERSATIONS_ADDR, number.to_bytes(4, "little"))
        body += record(CALL_BACK_INFO, inner)
    return body


# --- Server messages --------------------------------------------------------

# The module the server's requests come from (replies go back to it).
SERVER_MODULE = b"JXSRVTST"

# The EXSTRTQ2 a test server answers with: every checked element valid, log
# forwarding on, keep-alive and report far off so that tests bring them
# about on purpose.
EXSTRTQ2_VALUES = {
    "system_name": b"SYS1", "major": 12, "minor": 2, "release_id": b"+build.sim",
    "rep_type": b"LOGAGENT", "anonymous_job": b"N", "anonymous_ft": b"N",
    "log_to_db": b"Y", "enc_comp": b"N", "ah_idnr": 1000, "job_check": 60,
    "keep_alive": 3600, "reconnect": 60, "report": 3600, "blksize": 8000,
    "cmd_timeout": 60, "check_interval": 60, "ft_rst_life": 1, "rb_rt_time": 1,
    "ft_stat_timer": 1, "ft_rst_timer": 1, "ft_con_timeout": 1, "ft_report_time": 1,
    "ft_use_md5": b"N", "fe_version": b"1",
}


def abs_time(when):
    """An abs_time structure of the logon answer (hh, mm, ss as 16-bit
    words) for the local time of `when` (seconds since 1970)."""
    t = time.localtime(when)
    return struct.pack("<3h", t.tm_hour, t.tm_min, t.tm_sec)


def exaktj(number, jobfile, report, login="", jcl=b"", rest=b"", password=None, name=None,
           client=7, user=99):
    """EXAKTJ (version 2): the fixed part, then the job parameter text, an
    identity code table (the job file's content as it is), the job file's
    content and the enciphered password, each placed by its offset and
    length."""
    fixed = bytearray(TABLE.build("EXAKTJ", {
        "ah_idnr": number, "name": name or "JOB%d" % number, "jobfile": jobfile,
        "jobreport": report, "logininfo": login, "loggtyp": "JOBS"},
        version=2, client=client, user=user))
    fields, end = TABLE.layout("EXAKTJ", 2)
    code = bytes(range(256)) + b"\1" * 256
    tail = b""
    for dist, length, data in (("rest_dist", "rest_len", _b(rest)),
                               ("code_dist", "code_len", code),
                               ("jcl_dist", "jcl_len", _b(jcl)),
                               ("pwd_dist", "pwd_len", password or b"")):
        if data:
            struct.pack_into("<i", fixed, fields[dist][0], end + len(tail))
            struct.pack_into("<i", fixed, fields[length][0], len(data))
            tail += data
    return bytes(fixed[:end]) + tail


def timestamp(when=None):
    """A TIMESTAMP record (UTC, ns 0)."""
    t = time.gmtime(when)
    return struct.pack("<6hi", t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, 0)


def read_timestamp(data):
    """The seconds since 1970 of a TIMESTAMP record."""
    year, month, day, hour, minute, second, _ = struct.unpack("<6hi", data[:16])
    return calendar.timegm((year, month, day, hour, minute, second, 0, 0, 0))


def write_lines(message):
    """The log lines a WRITE carries (each sent followed by CR LF)."""
    raw = message["raw"]
    content = raw[message["inhalt_dist"]:message["inhalt_dist"] + message["inhalt_len"]]
    assert content.endswith(b"\r\n"), content[-40:]
    return content[:-2].split(b"\r\n")


# --- Keys -------------------------------------------------------------------

def initial_package(agent_name, system, name_key, company_key=None):
    """The hex text of a key package for [AUTHORIZATION] InitialPackage
    that gives the agent `name_key` (its pass phrase is the system name)."""
    company_key = company_key or os.urandom(32)
    package = key_store_peer.key_package({
        "number": 0, "flags": 2, "agent": agent_name, "company": company_key,
        "name_key": name_key, "pass": system.upper().encode()})["package"]
    return package.hex()


# --- The CP's link ----------------------------------------------------------

class CpLink(Link):
    """The server's end of one link to the agent (reads and sends as the
    harness's client links do)."""

    def __init__(self, sock):
        super().__init__(sock)
        self.sock.settimeout(DEFAULT_TIMEOUT)
        self.session_key = None
        self.own_id = 0       # the initiator's context id (receiver of the agent's seals)
        self.agent_id = 0     # the acceptor's (receiver of ours)
        self.send_seq = 0
        self.qop = 0
        self.cp_name = b"CP1"
        self.received = []     # every message read by serve()
        self.log_lines = []    # the log lines of the WRITEs received
        self.answer_ping = True
        self.answer_chglogr = True
        # The agent at the link's other end, when serve()'s limit is to
        # count its idle time (Agent.limit; its messages are progress too).
        self.agent = None
        self.ah_idnr = EXSTRTQ2_VALUES["ah_idnr"]
        self.environment = None
        # FT_FILE (a directory listing) is acknowledged with a QUITT of this
        # answer (b"OK" or b"NK") while it is set; the entries are kept.
        self.ft_file_answer = None
        self.ft_files = []
        # The transfer engine's messages to the server (FTXSENDQ, FTXSTA,
        # FTXWRITE), in order.
        self.transfers = []

    def send_frame(self, body, protocol=b"NAT"):
        self.send(link_peer.frame(body, protocol))

    def send_server_data(self, cp_name, system, selection, cp_list=b""):
        self.cp_name = _b(cp_name)
        self.send_frame(server_data(_b(cp_name), _b(system), selection, _b(cp_list)))

    def read_records(self, timeout=DEFAULT_TIMEOUT):
        """The records of the next frame (unsealed once the context is open)."""
        frame = self.read_frame(timeout)
        if not frame:
            return None
        body = frame[HEADER_SIZE:]
        if self.session_key is not None and frame[21:24] == b"NAT":
            body = self.unseal(body)
        return records(body)

    # The handshake, the server being the initiator.
    def handshake(self, name_key, agent_name, qop=3, flags=SEQUENCE_FLAG, behind=b""):
        """Opens the context; `behind` goes out in the same send as the
        initial token."""
        token, self.session_key, self.own_id = gss_peer.initial_token(
            name_key, _b(agent_name), flags, b"")
        head = bytearray(link_peer.header(HEADER_SIZE + len(token), b"GSS"))
        head[24:26] = b"Q%d" % qop
        self.send(bytes(head) + token + behind)
        reply = self.read_frame()
        if not reply:
            raise AssertionError("the agent ended the link instead of answering the handshake")
        assert reply[21:24] == b"GSS", reply[:48]
        checked = gss_peer.op_check_reply({"reply": reply[HEADER_SIZE:],
                                           "session_key": self.session_key})
        self.agent_id = checked["acceptor_id"]
        self.qop = qop
        self.send_seq = 1  # the initial token was the first of the sequence

    def seal(self, data, conf=None):
        self.send_seq += 1
        return gss_peer.op_seal({"session_key": self.session_key, "qop": self.qop,
                                 "conf": (1 if self.qop else 0) if conf is None else conf,
                                 "data": data, "seq": self.send_seq,
                                 "receiver": self.agent_id})["sealed"]

    @staticmethod
    def sealed_length(length, qop):
        """The sealed size of `length` bytes (it does not depend on the key)."""
        return len(gss_peer.op_seal({"session_key": bytes(32), "qop": qop, "conf": 1 if qop else 0,
                                     "data": bytes(length), "seq": 1, "receiver": 0})["sealed"])

    def unseal(self, sealed):
        opened = gss_peer.op_unseal({"session_key": self.session_key, "sealed": sealed})
        assert opened["receiver"] == self.own_id, "sealed for another context"
        return opened["data"]

    def send_sealed(self, body):
        self.send_frame(self.seal(body))

    def send_message(self, name, values=None, module=b"", conversation=0, version=1,
                     callback=None, sealed=True):
        message = TABLE.build(name, values, version)
        body = user_data(message, _b(module), conversation, callback)
        if sealed and self.session_key is not None:
            self.send_sealed(body)
        else:
            self.send_frame(body)

    def read_message(self, timeout=DEFAULT_TIMEOUT):
        """The next frame's message, read by name, with its records, its
        bytes ("raw") and the module it is addressed to ("module")."""
        found = self.read_records(timeout)
        if found is None:
            return None
        module = next((v.rstrip(b" \0") for k, v in found if k == ROUTINE_NAME), b"")
        for kind, value in found:
            if kind in (USER_DATA, USER_DATA_LONG):
                message = TABLE.read(value)
                message.update(records=found, raw=value, module=module)
                return message
        return {"name": None, "records": found, "raw": b"", "module": module}

    # Key store commands (before the context is open).
    def key_store_command(self, package):
        self.send_frame(package, b"GSS")
        reply = self.read_frame()
        if not reply:
            return None
        assert reply[21:24] == b"GSS", reply[:48]
        return reply[HEADER_SIZE:]


    # --- The server's upper half: logon, requests, keep-alive, log ------

    def send_request(self, name, values=None, version=1, tail=b"", module=b"JXEXVAR",
                     sender=SERVER_MODULE, number=0, raw=None):
        """A server request to the agent's module; the CallBackInfo names
        this CP's link, so that the agent's immediate reply comes back on
        it (to `sender`, with `number`). `tail` follows the fixed part;
        `raw` is a whole message built elsewhere."""
        message = raw if raw is not None else TABLE.build(name, values, version) + tail
        callback = (self.cp_name, sender, number) if sender else (self.cp_name, b"", 0)
        self.send_sealed(user_data(message, module, 0, callback))

    def logon(self, name_key, agent_name, qop=3, answer=True, **values):
        """Opens the security context and reads EXSTART2; answers it with
        EXSTRTQ2 (`values` over EXSTRTQ2_VALUES) unless `answer` is false.
        The EXSTART2 message."""
        self.handshake(name_key, agent_name, qop)
        exstart2 = self.expect("EXSTART2")
        if answer:
            self.send_exstrtq2(**values)
        return exstart2

    def send_exstrtq2(self, ip_list=b"127.0.0.1", **values):
        """EXSTRTQ2: the values of the last one on this link (at first
        EXSTRTQ2_VALUES) with `values` changed."""
        fields = dict(self.environment or EXSTRTQ2_VALUES, **values)
        self.environment = fields
        fields["ip_dist"] = TABLE.message_size("EXSTRTQ2", 2)
        fields["ip_len"] = len(ip_list)
        self.send_request("EXSTRTQ2", fields, version=2, tail=ip_list, sender=b"")

    def refuse_logon(self, number, text=b"", name=b"EXSTART2"):
        """The QUITT "NK" that refuses the pending logon."""
        self.send_request("QUITT", {"quitt": b"NK", "msg": name, "msgnr": number,
                                    "msg_insert": text}, sender=b"")

    def send_shutdown(self, number=0, text=b""):
        """The SysShutDown record; a message number and text ride along
        behind 36 bytes when the number is not 0."""
        value = bytes(36) + number.to_bytes(4, "little") + _b(text).ljust(256, b"\0")[:256]
        self.send_sealed(record(SYS_SHUTDOWN, value))

    def expect(self, name, timeout=DEFAULT_TIMEOUT):
        """Serves until a message of that name arrives; that message."""
        return self.serve(lambda m: m["name"] == name, timeout, "a %s message" % name)

    def serve(self, until, timeout=DEFAULT_TIMEOUT, what="a message"):
        """Reads the agent's messages, answering as a server does (SRVQUERY
        with SRVINFO while `answer_ping`, CHGLOGR with CHGLOGQU while
        `answer_chglogr`), records them (`received`, WRITE lines in
        `log_lines`) until `until(message)` holds; that message. The end
        of the link fails the wait unless `until` accepts None."""
        limit = self.agent.limit(timeout) if self.agent is not None else FixedLimit(timeout)
        while True:
            left = limit.left()
            if left <= 0:
                raise AssertionError("timed out waiting for %s; received %s" %
                                     (what, [m["name"] for m in self.received]))
            # A frame is read whole once it begins: only the wait for its
            # first bytes is cut into the limit's slices.
            if not select.select([self.sock], [], [], left)[0]:
                continue
            try:
                message = self.read_message(timeout)
            except socket.timeout:
                continue
            if message is None:
                if until(None):
                    return None
                raise AssertionError("the agent ended the link before %s; received %s" %
                                     (what, [m["name"] for m in self.received]))
            message["read_at"] = time.monotonic()
            self.received.append(message)
            self._answer(message)
            if until(message):
                return message
            limit.progressed()

    def _answer(self, message):
        name = message["name"]
        if name == "SRVQUERY" and self.answer_ping:
            extime = message["raw"][16:32]
            self.send_request("SRVINFO", {"extime": extime, "srtime": timestamp()}, sender=b"")
        elif name == "CHGLOGR" and self.answer_chglogr:
            self.ah_idnr += 1
            self.send_request("CHGLOGQU", {"ah_idnr_old": message["ah_idnr_old"],
                                           "ah_idnr_new": self.ah_idnr,
                                           "timestamp": timestamp()}, sender=b"")
        elif name == "WRITE":
            self.log_lines.extend(write_lines(message))
        elif name in ("FTXSENDQ", "FTXSTA", "FTXWRITE"):
            self.transfers.append(message)
        elif name == "FT_FILE" and self.ft_file_answer:
            self.ft_files.extend(ft_file_entries(message["raw"]))
            self.answer_ft_file(message, self.ft_file_answer)

    def send_ftxsend(self, message, number=31):
        """A transfer request (ftxsend()) to the transfer module, answered
        to the server's module with `number`."""
        self.send_request(None, raw=message, module=b"JXFTXEX", number=number)

    def answer_ft_file(self, message, quitt, number=0, text=b""):
        """Acknowledges an FT_FILE with QUITT (b"OK" or b"NK") to the
        listing that sent it (its CallBackInfo's module and conversation)."""
        back = dict(records(next(v for k, v in message["records"] if k == CALL_BACK_INFO)))
        answer = struct.pack("<8s2sHi2s2x8s8si256s8x", b"QUITT   ", b"01", message["client"],
                             message["user"], quitt, b"FT_FILE ", b"", number, text.ljust(256))
        self.send_sealed(user_data(answer, back[ROUTINE_NAME],
                                   int.from_bytes(back[CONVERSATIONS_ADDR], "little"),
                                   callback=(self.cp_name, SERVER_MODULE, 0)))

    def names(self, name):
        """The messages of that name received so far."""
        return [m for m in self.received if m["name"] == name]



def _b(text):
    return text.encode() if isinstance(text, str) else text


# --- Agent-to-agent links the server asks for -------------------------------

def delegation(agent_key, agent_name, partner_name, partner_key, flags=SEQUENCE_FLAG):
    """The token of a request that has an agent open a secured link to a
    partner (CONNECT, FTXSEND): an initial token for the agent (its name
    key) and a credential token that delegates the partner's name (the
    partner's name key: a PeerAgent's, or a real agent's)."""
    return gss_peer.op_initiate({"name_key": agent_key, "name": _b(agent_name),
                                 "flags": flags | 1, "delegate_name": _b(partner_name),
                                 "delegate_key": partner_key})["token"]


FTXSNDRCV_PARTS = ("src_file", "dst_file", "src_code", "dst_code", "gss", "rest",
                   "src_pwd", "dst_pwd")


def ftxsend(number, connect_name, connect_ip, connect_port, token, dst_host=b"PARTNER",
            src_file=b"/data/file", dst_file=b"/target/file", rest=b"", client=7, user=99,
            name="FTXSEND", **values):
    """FTXSEND (or FTXRECV by `name`): the header, FTXSNDRCV from the
    message table with `values` over sensible defaults, and the variable
    parts behind the fixed 784 bytes (`src_file`, `dst_file`, `gss` = the
    token, `rest`, and any `<part>=bytes` of FTXSNDRCV_PARTS in `values`)."""
    parts = {"src_file": _b(src_file), "dst_file": _b(dst_file), "gss": token, "rest": _b(rest)}
    for part in FTXSNDRCV_PARTS:
        if part in values:
            parts[part] = _b(values.pop(part))
    fields = dict({"ah_idnr": number, "dst_host": _b(dst_host), "type": b"B", "override": b"N",
                   "erase": b"N", "subdir": b"N", "compress": b"0", "restart": b"0",
                   "wildcard": b"N", "file_attributes": b"N", "connect_name": _b(connect_name),
                   "connect_ip": _b(connect_ip), "connect_port": connect_port,
                   "async_quit_max": 4, "async_quit_num": 2, "abort_on_error": b"N",
                   "can_continue": b"N"}, **values)
    message = bytearray(TABLE.build("FTXSEND", fields, client=client, user=user))
    message[0:8] = name.encode().ljust(8)
    layout, _ = TABLE.layout("FTXSEND")
    tail = b""
    for part in FTXSNDRCV_PARTS:
        value = parts.get(part) or b""
        if not value:
            continue
        struct.pack_into("<ii", message, layout[part + "_dist"][0], len(message) + len(tail),
                         len(value))
        tail += value
    return bytes(message) + tail


def read_ftxsendq(raw):
    """FTXSENDQ read by the message table, with its text (msl_dist, msl_len)."""
    message = TABLE.read(raw)
    message["text"] = raw[message["msl_dist"]:message["msl_dist"] + message["msl_len"]]
    return message


def ft_file_entries(raw):
    """The entries of an FT_FILE, read from its bytes: fileanz at 16, then
    packed entries from 24 on, each "directory\0name\0"; [(directory, name)]."""
    count = struct.unpack_from("<i", raw, 20)[0]
    parts = raw[24:].split(b"\0")
    assert len(parts) == 2 * count + 1 and parts[-1] == b"", (count, raw[24:80])
    return [(parts[2 * i], parts[2 * i + 1]) for i in range(count)]


class PeerAgent:
    """The partner agent that a CONNECT names, passive as an agent's listen
    port is: `link()` takes the agent's link, greets it with its own
    AgentData (flags 0x80: plain only; 0xE0: it accepts a secured link) and
    reads the agent's greeting; `accept_context()` accepts the security
    context that the agent opens with the credential the server delegated
    (the delegated token of gss_peer.py's credential token, under this
    agent's name key)."""

    def __init__(self, name=b"PEERAGT1", name_key=None, host="127.0.0.1"):
        self.name = name
        self.name_key = name_key or os.urandom(32)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.links = []

    def delegation(self, agent_key, agent_name, flags=SEQUENCE_FLAG):
        """The token a CONNECT carries: an initial token for the agent and
        a credential token that delegates this partner's name."""
        return delegation(agent_key, agent_name, self.name, self.name_key, flags)

    def link(self, flags=0x80, timeout=DEFAULT_TIMEOUT):
        """The agent's next link, greeted; (link, the agent's greeting records)."""
        self.listener.settimeout(timeout)
        sock, _ = self.listener.accept()
        link = Link(sock)
        self.links.append(link)
        link.send(link_peer.agent_data(self.name, self.port, flags=flags))
        frame = link.read_frame(timeout)
        return link, records(frame[HEADER_SIZE:]) if frame else None

    def accept_context(self, link, timeout=DEFAULT_TIMEOUT):
        """Accepts the agent's initial token and answers it; the accepted
        context's fields (its name, flags, session key)."""
        frame = link.read_frame(timeout)
        assert frame and frame[21:24] == b"GSS", frame[:48]
        accepted = gss_peer.op_accept({"token": frame[HEADER_SIZE:], "name_key": self.name_key})
        link.send(link_peer.frame(accepted["reply"], b"GSS"))
        return accepted

    def close(self):
        for link in self.links:
            link.close()
        self.listener.close()


class SimServer:
    """One CP: a listener on loopback and the links the agent opens to it."""

    def __init__(self, host="127.0.0.1", port=0):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.links = []

    def accept(self, timeout=DEFAULT_TIMEOUT, agent=None):
        """The next link the agent opens (socket.timeout when none comes);
        with the harness's `agent` the wait has that agent's limit, and the
        link's waits too."""
        limit = agent.limit(timeout) if agent is not None else FixedLimit(timeout)
        while True:
            left = limit.left()
            if left <= 0:
                raise socket.timeout("no link from the agent")
            if select.select([self.listener], [], [], left)[0]:
                break
        self.listener.settimeout(timeout)
        sock, _ = self.listener.accept()
        link = CpLink(sock)
        link.agent = agent
        self.links.append(link)
        return link

    def close(self):
        for link in self.links:
            link.close()
        self.listener.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


# --- The sample run ---------------------------------------------------------

def sample(directory, agent_name, partner_name, system, shown_lines):
    """The server of tests/peers/run_sample.sh: writes the initial key
    packages of the agent and its partner into `directory`
    ("initial-<name>.pkg"), prints "listening <cp port> <agent port>
    <partner's cp port> <partner port>", logs both on (each to a CP of its
    own), shows what the agent sends, then has it run a job, send a file to
    the partner and watch a directory for a file, each with a line of what
    happened, and stops both with a SysShutDown record."""
    from agent_harness import reserve_port

    def say(text):
        sys.stdout.write(text + "\n")
        sys.stdout.flush()

    keys = {}
    for name in (agent_name, partner_name):
        keys[name] = os.urandom(32)
        package = os.path.join(directory, "initial-%s.pkg" % name)
        with open(package, "w") as f:
            f.write(initial_package(_b(name), system, keys[name]))
        os.chmod(package, 0o600)

    with SimServer() as server, SimServer() as partner_server:
        ports = {agent_name: reserve_port(), partner_name: reserve_port()}
        say("listening %d %d %d %d" % (server.port, ports[agent_name], partner_server.port,
                                       ports[partner_name]))
        # The agent runs anonymous jobs, transfers and file events (each on
        # a thread of its own, fe_version 2, checked every second); its
        # partner takes transfers.
        cp = _sample_logon(server, agent_name, system, keys[agent_name], say, True,
                           report=1, anonymous_job=b"Y", anonymous_ft=b"Y", anonymous_fe=b"Y",
                           fe_version=b"2", max_file_count=1000, check_interval=1,
                           **SAMPLE_TRANSFER_VALUES)
        partner = _sample_logon(partner_server, partner_name, system, keys[partner_name], say,
                                False, log_to_db=b"N", anonymous_ft=b"Y",
                                **SAMPLE_TRANSFER_VALUES)
        cp.expect("WRITE")
        for line in cp.log_lines[:shown_lines]:
            say("server: agent log: %s" % line.decode(errors="replace").rstrip())
        sample_job(cp, directory, say)
        sample_transfer(cp, keys[agent_name], agent_name, partner_name, keys[partner_name],
                        ports[partner_name], directory, say)
        sample_file_event(cp, directory, say)
        for name, link in ((agent_name, cp), (partner_name, partner)):
            say("server: stopping %s (SysShutDown)" % name)
            link.send_shutdown()
            link.expect("EXSTOP")
            say("server: EXSTOP from %s" % name)
            link.serve(lambda m: m is None, what="the end of the link")
            say("server: %s closed its link" % name)


# What the sample's logon answers say of transfers: a partner link may take
# its time to come up; no status or report rounds in between.
SAMPLE_TRANSFER_VALUES = {"ft_con_timeout": 120, "ft_stat_timer": 3600, "ft_report_time": 3600}


def _sample_logon(server, name, system, name_key, say, show_all, **values):
    """Takes the agent's link to `server`, reads its greeting, logs it on
    with EXSTRTQ2 `values` and waits until it has applied them (EXQUERY
    answered); the CP link. Shows the logon in full with `show_all`."""
    cp = server.accept(DEFAULT_TIMEOUT)
    if show_all:
        say("server: the agent connected from %s:%d" % cp.sock.getpeername()[:2])
    cp.send_server_data("CP1", system, 0)
    greeting = cp.read_records()
    if not greeting or greeting[0][0] != AGENT_DATA:
        raise SystemExit("server: no AgentData greeting from %s" % name)
    if show_all:
        say("server: greeting from %s" % greeting[0][1][:32].rstrip().decode())
    exstart2 = cp.logon(name_key, name, **values)
    raw = exstart2["raw"]
    count, dist = struct.unpack_from("<ii", raw, 1032)
    variables = raw[dist:].split(b"\0")[:2 * count]
    say("server: logon EXSTART2 from %s: %s, %s, version %d.%d.%d%s, start type %s, "
        "process %s, %d variables" % (
            exstart2["host"].decode(), exstart2["sw"].decode(), exstart2["hw"].decode(),
            exstart2["major"], exstart2["minor"], exstart2["patch"],
            exstart2["release_id"].decode(), exstart2["starttype"].decode(),
            exstart2["processid"].decode(), count))
    if show_all:
        for key, value in zip(variables[0::2], variables[1::2]):
            say("server:   %s=%s" % (key.decode(errors="replace"),
                                     value.decode(errors="replace")))
    cp.send_request("EXQUERY", {"srvtime": timestamp()}, number=9)
    cp.expect("EXINFO")
    say("server: logon accepted: %s (EXSTRTQ2 sent)" % name)
    return cp


def sample_transfer(cp, agent_key, agent_name, partner_name, partner_key, partner_port,
                    directory, say, number=2):
    """An agent-to-agent transfer: FTXSEND has the agent on `cp` open a
    secured link to its partner (the token delegates the partner's name)
    and send it a file; FTXSENDQ and the final FTXSTA come back, and the
    file that arrived is compared with the one sent."""
    import hashlib
    source = os.path.join(directory, "outbox", "orders.csv")
    target = os.path.join(directory, "inbox", "orders.csv")
    for path in (source, target):
        os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(source, "w") as f:
        f.write("order,item,quantity\n")
        f.writelines("%d,item-%d,%d\n" % (n, n % 97, n % 13 + 1) for n in range(1, 5001))
    token = delegation(agent_key, agent_name, partner_name, partner_key)
    cp.send_ftxsend(ftxsend(number, partner_name, b"127.0.0.1", partner_port, token,
                            dst_host=partner_name, src_file=source, dst_file=target))
    say("server: FTXSEND sent: transfer %d, %s sends %s to %s as %s" % (
        number, agent_name, source, partner_name, target))

    def ours(name):
        return [m for m in cp.transfers if m["name"] == name and m["ah_idnr"] == number]

    def ended():
        return [m for m in ours("FTXSTA") if m["status_flag"] in (b"F", b"E", b"C")]
    if not ended():
        cp.serve(lambda m: bool(ended()), what="the end of transfer %d" % number)
    for accepted in ours("FTXSENDQ"):
        say("server: FTXSENDQ: transfer %d accepted, %d file(s), %d bytes" % (
            number, accepted["files_total"], accepted["size_total"]))
    final = ended()[-1]
    say("server: FTXSTA: transfer %d ended, status %s, %d of %d file(s), %d bytes sent" % (
        number, final["status_flag"].decode(), final["files_successful"],
        final["files_total"], final["sent_size"]))
    if final["status_flag"] != b"F":
        raise SystemExit("server: transfer %d failed" % number)
    digests = []
    for path in (source, target):
        with open(path, "rb") as f:
            digests.append(hashlib.md5(f.read()).hexdigest())
    say("server: %s arrived, %d bytes, MD5 %s the source's" % (
        target, os.path.getsize(target), "equal to" if digests[0] == digests[1] else "NOT"))
    if digests[0] != digests[1]:
        raise SystemExit("server: the file that arrived differs from the one sent")


def sample_file_event(cp, directory, say, number=3):
    """A file event: FH_CHK has the agent check a directory every second
    for a *.csv file changed within the last minute; the server then puts
    one there, and the agent's FH_HIT tells of it. FH_WADEL ends the
    event."""
    watched = os.path.join(directory, "watch")
    os.makedirs(watched, exist_ok=True)
    pattern = os.path.join(watched, "*.csv")
    message = TABLE.build("FH_CHK", {
        "ah_idnr": number, "filename": pattern, "incsubdirs": "2", "type": "3", "op": "3",
        "size": 1, "durminute": 1, "type2": "1", "considerallfiles": "2"}, user=number)
    cp.send_request(None, raw=message, module=b"JXFHEX", number=number)
    answer = cp.serve(lambda m: m is not None and m["name"] == "QUITT" and m["msg"] == b"FH_CHK",
                      what="the answer to FH_CHK")
    if answer["quitt"] != b"OK":
        raise SystemExit("server: the file event was refused: %d %s" % (
            answer["msgnr"], answer["msg_insert"].decode(errors="replace")))
    say("server: FH_CHK sent and confirmed: event %d watches for %s" % (number, pattern))
    arrived = os.path.join(watched, "delivery.csv")
    with open(arrived, "w") as f:
        f.write("order,item,quantity\n1,item-1,2\n")
    say("server: %s written" % arrived)
    hit = cp.serve(lambda m: m is not None and m["name"] == "FH_HIT" and m["ah_idnr"] == number,
                   what="the hit of event %d" % number)
    say("server: FH_HIT: event %d hit, %d file(s) matching %s, result %s" % (
        number, hit["file_count"], pattern, hit["result"].decode()))
    cp.send_request(None, raw=TABLE.build("FH_WADEL", {"ah_idnr": number}, user=number),
                    module=b"JXFHEX", number=number)


def start_logged_on(agent, server, exstrtq2, agent_name=b"E2EAGENT", system="SYS1", env=None,
                    prefix=()):
    """Starts the harness's `agent` (agent_harness.Agent) with an initial key
    package for `server` (a SimServer) as its CP, logs it on and answers its
    EXSTART2 with the message `exstrtq2` (or what that function returns when
    the answer goes, for values that depend on the time of the logon); the
    CP link. `env` goes over the agent's environment; `prefix` is a command
    that starts it (Agent.start)."""
    name_key = prepare_logon(agent, server, agent_name, system)
    # (A test may have put its own start in place, with its own prefix.)
    agent.start(env=env, **({"prefix": prefix} if prefix else {}))
    return log_on(agent, server, exstrtq2, name_key, agent_name, system)


def prepare_logon(agent, server, agent_name=b"E2EAGENT", system="SYS1"):
    """The ini file of the harness's `agent` with an initial key package for
    `server` as its CP; the name key, for log_on."""
    name_key = os.urandom(32)
    package = os.path.join(agent.dir, "initial.pkg")
    with open(package, "w") as f:
        f.write(initial_package(agent_name, system, name_key))
    agent.settings["AUTHORIZATION"]["InitialPackage"] = package
    agent.settings["TCP/IP"]["cp"] = "127.0.0.1:%d" % server.port
    agent.write_ini()
    return name_key


def log_on(agent, server, exstrtq2, name_key, agent_name=b"E2EAGENT", system="SYS1", count=1):
    """Logs on the agent that prepare_logon made ready and someone started
    (the harness, or another program that may start it again: `count` says
    which of its starts since its log was last skipped, the first is 1); the
    CP link."""
    cp = server.accept(agent=agent)
    cp.send_server_data("CP1", system, 0)
    cp.read_records()
    agent.wait_log("U02000073 %s|CP1|" % system, count=count)
    cp.handshake(name_key, agent_name, 3)
    while True:
        message = cp.read_message()
        assert message is not None, "no EXSTART2 came"
        if message["name"] == "EXSTART2":
            break
    if callable(exstrtq2):
        exstrtq2 = exstrtq2()
    cp.send_sealed(user_data(exstrtq2, b"JXEXVAR"))
    # What a server knows of the agent, for the tokens it makes for it.
    cp.agent_name, cp.agent_key = _b(agent_name), name_key
    return cp



def start_transfer_agents(names, settings=None, program=None, system="SYS1", ini_paths=None,
                          environments=None, **environment):
    """Agents of the given names (agent_harness.Agent), each logged on to a
    simulated server of its own that allows anonymous transfers and hands the
    agent its address (127.0.0.1); `settings` maps a name to ini sections over
    the defaults (a value None removes the key), `program` replaces jxagent
    (a dict: by name), `ini_paths` maps a name to where its ini file goes
    (agents of one installation: ini files side by side, named as the user
    names them), `environment` the logon answer's values and `environments`
    a name to values over those (a function stands for the value it returns
    when the answer goes: a time of day just ahead of the logon). Returns the
    dicts (agents, servers, cps) by name; on a failure everything started
    is closed."""
    agents, servers, cps = {}, {}, {}
    try:
        for name in names:
            server = SimServer()
            servers[name] = server
            ini = {"GLOBAL": {"name": _b(name).decode(), "logon": "0"}}
            for section, values in (settings or {}).get(name, {}).items():
                ini.setdefault(section, {}).update(values)
            agent = Agent(ini)
            chosen = program.get(name) if isinstance(program, dict) else program
            if chosen is not None:
                agent.program = chosen
            if ini_paths and name in ini_paths:
                os.remove(agent.ini_path)
                agent.ini_path = ini_paths[name]
            agents[name] = agent
            values = dict(EXSTRTQ2_VALUES, log_to_db=b"N", anonymous_ft=b"Y", ft_stat_timer=3600,
                          ft_report_time=3600)
            values.update(environment)
            values.update((environments or {}).get(name, {}))
            sent = {}

            def answer(values=values, sent=sent):
                sent.update((k, v() if callable(v) else v) for k, v in values.items())
                return TABLE.build("EXSTRTQ2", dict(
                    sent, ip_dist=TABLE.message_size("EXSTRTQ2", 2), ip_len=9),
                    version=2) + b"127.0.0.1"
            cp = start_logged_on(agent, server, answer, name, system)
            cp.environment = sent
            cps[name] = cp
            agent.wait_log("U02001093 Command|")
    except BaseException:
        for agent in agents.values():
            agent.close()
        for server in servers.values():
            server.close()
        raise
    return agents, servers, cps

def sample_job(cp, directory, say):
    """A batch-file job under the agent's own account: EXAKTJ, its
    EXAKTJQU, its end (EXSTAJ) and its report."""
    job = os.path.join(directory, "jobs", "SAMPLEJOB")
    report = os.path.join(directory, "reports", "SAMPLEJOB.txt")
    # The agent writes the job's file and report, it makes no directory for them.
    for path in (job, report):
        os.makedirs(os.path.dirname(path), exist_ok=True)
    jcl = b"echo Hello from the sample job, running as $(id -un) in $(pwd)\nexit 0\n"
    cp.send_request("EXAKTJ", module=b"JPAKTJ_R", raw=exaktj(
        1, job, report, jcl=jcl, rest="1 |%s|" % directory, name="SAMPLEJOB"))
    say("server: EXAKTJ sent for job 1 (SAMPLEJOB), a batch file of two lines")
    answer = cp.serve(lambda m: m["name"] in ("EXAKTJQU", "QUITT"), what="the job's answer")
    if answer["name"] != "EXAKTJQU":
        raise SystemExit("server: the job was refused: %d %s" % (
            answer["msgnr"], answer["msg_insert"].decode(errors="replace")))
    say("server: EXAKTJQU: job 1 runs as process %s under %s" % (
        answer["processid"].decode(), answer["logininfo"].decode()))
    end = cp.expect("EXSTAJ")
    raw = end["raw"]
    say("server: EXSTAJ: job 1 ended, status %s, return code %d, CPU time %d ms" % (
        raw[30:31].decode(), struct.unpack_from("<i", raw, 32)[0],
        struct.unpack_from("<i", raw, 36)[0]))
    with open(report) as f:
        for line in f.read().splitlines():
            say("server: job report: %s" % line)


def bintab(object_name, resource_name, file_name, cache_type=b"C", mod_time=1700000000):
    """One BINTAB record (936 bytes) at its declared layout."""
    return (_b(object_name).ljust(200) + _b(resource_name).ljust(200) + _b(file_name).ljust(512) +
            timestamp(mod_time) + cache_type + bytes(7))


def bin_gets(cp, count, timeout=DEFAULT_TIMEOUT):
    """The next `count` BIN_GETs on the CP link `cp`, answered EXQUERY and
    the like meanwhile: {resource name: the conversation its BIN_DATA goes
    to}."""
    got = {}

    def done(message):
        # (BIN_GET's element "name" hides the message name in the reader's dict.)
        if message is not None and message["raw"][:8] == b"BIN_GET ":
            callback = dict(records(next(
                v for k, v in message["records"] if k == CALL_BACK_INFO)))
            assert callback[ROUTINE_NAME] == b"JXEXVAR ", callback
            assert message["module"] == b"JXVAREXR", message["module"]
            got[message["subname"]] = int.from_bytes(callback[CONVERSATIONS_ADDR], "little")
        return len(got) == count
    cp.serve(done, timeout, what="%d BIN_GET" % count)
    return got


def bin_data(cp, conversation, content, file_type=b"B", mod_time=1700000000):
    """BIN_DATA with `content` for the download waiting at `conversation`."""
    fixed = TABLE.message_size("BIN_DATA")
    message = TABLE.build("BIN_DATA", {
        "timestamp": timestamp(mod_time), "content_dist": fixed,
        "content_len": len(content), "ah_idnr": 1, "file_type": file_type}) + content
    cp.send_sealed(user_data(message, b"JXEXVAR", conversation))


def exaktj_with_resources(number, jobfile, report, resources, task_cache, client_cache=b"",
                          **values):
    """EXAKTJ (see exaktj) that names resource files: the BINPATHS record
    (task and client cache directories) and one BINTAB record per entry of
    `resources` (bintab records) follow the message, placed by their offsets
    and counts."""
    message = bytearray(exaktj(number, jobfile, report, **values))
    fields, _ = TABLE.layout("EXAKTJ", 2)
    struct.pack_into("<i", message, fields["binpaths_dist"][0], len(message))
    struct.pack_into("<i", message, fields["binpaths_entries"][0], 1)
    message += _b(task_cache).ljust(512, b"\0") + _b(client_cache).ljust(512, b"\0")
    struct.pack_into("<i", message, fields["bintab_dist"][0], len(message))
    struct.pack_into("<i", message, fields["bintab_entries"][0], len(resources))
    return bytes(message) + b"".join(resources)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("mode", choices=["sample"])
    parser.add_argument("--dir", required=True)
    parser.add_argument("--agent", default="SAMPLEAGENT")
    parser.add_argument("--partner", default="SAMPLEPARTNER")
    parser.add_argument("--system", default="SAMPLE")
    parser.add_argument("--lines", type=int, default=8)
    args = parser.parse_args()
    sample(args.dir, args.agent, args.partner, args.system, args.lines)


if __name__ == "__main__":
    main()
