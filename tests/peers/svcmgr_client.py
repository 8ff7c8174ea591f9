#!/usr/bin/python3
"""A client of the service manager's request protocol, written from the
protocol's tables (not from the manager's code).

A request is a 16-bit little-endian total length, a 16-bit type and the
type's body; one connection carries one request and its reply, then the
manager closes it. Channels: the Unix stream socket
<pipe_dir>/jx7svcmgr.<n>, a TCP connection, or a UDP datagram (type 16
only, no reply).

    svcmgr_client.py --unix PATH service-name
    svcmgr_client.py --tcp HOST:PORT service-name
    svcmgr_client.py --unix PATH list
    svcmgr_client.py --ini INI list      # the socket of that ini file's manager

Without --unix the socket is found where the manager places it, whatever
the caller's environment ($XDG_RUNTIME_DIR, $HOME and $TMPDIR count for
neither): [GLOBAL] pipe_dir of its ini file, else /run/jx7 for root, else
.jx7/sockets.<host> in the account's home directory (from the account
database), else in the ini file's directory.
"""

import argparse
import configparser
import os
import pwd
import socket
import struct
import sys
import time

# Request types.
STOP = 1
GET_PROCESS_LIST = 2
START_PROCESS = 3
STOP_PROCESS = 4
GET_SERVICE_NAME = 5
GET_PROCESS_DATA = 6
SET_PROCESS_DATA = 7
DUPLICATE_ENTRY = 9
DELETE_ENTRY = 10
RENAME_ENTRY = 11
MOVEDOWN_ENTRY = 12
MOVEUP_ENTRY = 13
CLIENT_LOG_LINE = 14
SET_PASSWORD = 15
SECOND_NAME = 16
GET_PROCESS_LIST_V2 = 17
START_PROCESS_V2 = 18
GET_PROCESS_DATA_V2 = 19
SET_PROCESS_DATA_V2 = 20

REQUEST_MAX = 7167      # Unix socket and TCP
DATAGRAM_MAX = 7168     # UDP
PASSWORD_FIELD = 17     # width of a request's password field
NAME_FIELD = 65
REQUEST_KEY = b"jx7SvcMgr#1"  # RC4 key of enciphered fields ([GLOBAL] request_key's default)


def text_field(text, width):
    """A fixed-width, NUL-terminated text field."""
    data = text.encode("latin-1") if isinstance(text, str) else bytes(text)
    if len(data) >= width:
        raise ValueError("text too long for a field of %d bytes" % width)
    return data + b"\0" * (width - len(data))


def request(rtype, body=b""):
    """A whole request: length, type, body."""
    return struct.pack("<HH", 4 + len(body), rtype) + body


def service_name_request():
    return request(GET_SERVICE_NAME)


def second_name_request(pid, name):
    """Type 16: a running program announces its second name."""
    return request(SECOND_NAME, struct.pack("<I", pid) + text_field(name[:64], NAME_FIELD))


def rc4(key, data):
    """RC4 (key schedule, then the keystream XORed over the data)."""
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 255
        s[i], s[j] = s[j], s[i]
    i = j = 0
    out = bytearray()
    for b in data:
        i = (i + 1) & 255
        j = (j + s[i]) & 255
        s[i], s[j] = s[j], s[i]
        out.append(b ^ s[(s[i] + s[j]) & 255])
    return bytes(out)


def time_stamp_password(when=None, key=REQUEST_KEY):
    """A whole password field holding the UTC time (now, or `when` in
    seconds since 1970) as "YYYYMMDD\x01hhmmss", NUL-padded to 17 bytes and
    enciphered with RC4."""
    t = time.gmtime(when)
    text = time.strftime("%Y%m%d", t).encode() + b"\x01" + time.strftime("%H%M%S", t).encode()
    return rc4(key, text.ljust(PASSWORD_FIELD, b"\0"))


def password_field(password):
    """A whole 17-byte field is taken as it is (an enciphered one), a
    shorter text is NUL-padded."""
    if len(password) == PASSWORD_FIELD and not isinstance(password, str):
        return bytes(password)
    return text_field(password, PASSWORD_FIELD)


def start_process_request(name, password=b"", text1="", text2=""):
    """Type 3: name at 4, password field at 69, client texts at 86 and 151."""
    return request(START_PROCESS, text_field(name, NAME_FIELD) +
                   password_field(password) +
                   text_field(text1, NAME_FIELD) + text_field(text2, NAME_FIELD))


def process_list_request(v2=False):
    return request(GET_PROCESS_LIST_V2 if v2 else GET_PROCESS_LIST)


def _text(data):
    return data.split(b"\0", 1)[0].decode("latin-1")


def _time(data):
    """16 bytes: year, month, day of week, day, hour, minute, second, ms."""
    return struct.unpack("<8H", data)


def parse_process_list(reply):
    """The records of a list reply (types 2 and 17), one dict each: name,
    second name, state 'R' or 'S', pid (running) or ms until the planned
    start, start time, current time, kernel and user time (100 ns), held
    lines, flags, and the variant names of a type-17 record."""
    records = []
    at = 0
    while at < len(reply):
        length, rtype = struct.unpack_from("<HH", reply, at)
        if rtype not in (GET_PROCESS_LIST, GET_PROCESS_LIST_V2) or length < 192 or \
                at + length > len(reply):
            raise ValueError("not a process-list record at %d" % at)
        rec = reply[at:at + length]
        r = {
            "name": _text(rec[4:69]),
            "second_name": _text(rec[69:134]),
            "state": chr(rec[134]),
            "pid_or_wait": struct.unpack_from("<I", rec, 136)[0],
            "start_time": _time(rec[140:156]),
            "now": _time(rec[156:172]),
            "kernel_time": struct.unpack_from("<Q", rec, 172)[0],
            "user_time": struct.unpack_from("<Q", rec, 180)[0],
            "held_lines": struct.unpack_from("<H", rec, 188)[0],
            "flags": struct.unpack_from("<H", rec, 190)[0],
            "variants": [],
        }
        if rtype == GET_PROCESS_LIST_V2 and length >= 208:
            offset, size = struct.unpack_from("<HH", rec, 192)
            if offset:
                r["variants"] = [v.decode("latin-1")
                                 for v in rec[offset:offset + size].split(b"\0")[:-1]]
        records.append(r)
        at += length
    return records


def parse_service_name(reply):
    """The 26-byte reply of type 5 as a dict; ValueError for anything else."""
    if len(reply) != 26:
        raise ValueError("a service-name reply has 26 bytes, not %d" % len(reply))
    length, rtype = struct.unpack_from("<HH", reply, 0)
    if length != 26 or rtype != GET_SERVICE_NAME:
        raise ValueError("not a service-name reply: length %d, type %d" % (length, rtype))
    name = reply[4:21].split(b"\0", 1)[0].decode("latin-1")
    return {
        "name": name,
        "protocol": chr(reply[21]),
        "password": reply[22] == ord("1"),
        "tls": reply[23] == ord("1"),
        "port": struct.unpack_from("<H", reply, 24)[0],
    }


def exchange(sock, data, pieces=None):
    """Sends the request (in the given piece sizes, each sent once the
    `pieces` callback returned) and reads the reply until the manager
    closes the connection."""
    if pieces:
        at = 0
        for size, after in pieces:
            sock.sendall(data[at:at + size])
            at += size
            if after:
                after()
        sock.sendall(data[at:])
    else:
        sock.sendall(data)
    out = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        out += chunk
    sock.close()
    return out


def read_slowly(sock, pause=0.01):
    """A slow client's reading: a pause before each read, and each read takes
    what has arrived, until the manager closes the connection; what arrived.
    The pauses leave the manager's writes to a full buffer, while each read
    empties it: a starved machine lengthens the pauses, never the time the
    manager waits for room (it cuts a client that takes nothing for 5 s)."""
    out = b""
    while True:
        time.sleep(pause)
        try:
            chunk = sock.recv(1 << 20)
        except ConnectionResetError:
            break
        if not chunk:
            break
        out += chunk
    sock.close()
    return out


def connect_unix(path, timeout=60):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect(path)
    return s


def connect_tcp(host, port, timeout=60):
    s = socket.create_connection((host, port), timeout=timeout)
    return s


def send_udp(host, port, data):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(data, (host, port))


def manager_socket(ini, uid=None):
    """The path of the Unix socket of the manager of `ini` that runs as
    `uid` (default: this process's), as the manager chooses it: the first
    jx7svcmgr.<n> that exists in its socket directory (its .0 when none)."""
    uid = os.geteuid() if uid is None else uid
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    try:
        parser.read(ini, encoding="latin-1")
        named = parser.get("GLOBAL", "pipe_dir", fallback="").split(";")[0].strip().strip('"')
    except (configparser.Error, OSError):
        named = ""
    directories = []
    if named and "*OWN" not in named.upper():
        directories.append(named)
    elif uid == 0:
        directories.append("/run/jx7")
    else:
        host = os.uname().nodename.replace("/", "_") or "localhost"
        for base in (pwd.getpwuid(uid).pw_dir,
                     os.path.dirname(os.path.realpath(os.path.abspath(ini)))):
            directories.append(os.path.join(base, ".jx7", "sockets." + host))
    for directory in directories:
        for n in range(32):
            path = os.path.join(directory, "jx7svcmgr.%d" % n)
            if os.path.exists(path):
                return path
    return os.path.join(directories[0], "jx7svcmgr.0")


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    where = p.add_mutually_exclusive_group(required=True)
    where.add_argument("--unix")
    where.add_argument("--tcp")
    where.add_argument("--ini")
    p.add_argument("what", choices=["service-name", "list"])
    a = p.parse_args(argv)
    if a.unix or a.ini:
        s = connect_unix(a.unix or manager_socket(a.ini))
    else:
        host, _, port = a.tcp.rpartition(":")
        s = connect_tcp(host or "127.0.0.1", int(port))
    if a.what == "list":
        for r in parse_process_list(exchange(s, process_list_request(v2=True))):
            print(r)
    else:
        print(parse_service_name(exchange(s, service_name_request())))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
