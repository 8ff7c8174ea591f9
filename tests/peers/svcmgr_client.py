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
"""

import argparse
import socket
import struct
import sys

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


def start_process_request(name, password=b"", text1="", text2=""):
    """Type 3: name at 4, password field at 69, client texts at 86 and 151."""
    return request(START_PROCESS, text_field(name, NAME_FIELD) +
                   text_field(password, PASSWORD_FIELD) +
                   text_field(text1, NAME_FIELD) + text_field(text2, NAME_FIELD))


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


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    where = p.add_mutually_exclusive_group(required=True)
    where.add_argument("--unix")
    where.add_argument("--tcp")
    p.add_argument("what", choices=["service-name"])
    a = p.parse_args(argv)
    if a.unix:
        s = connect_unix(a.unix)
    else:
        host, _, port = a.tcp.rpartition(":")
        s = connect_tcp(host or "127.0.0.1", int(port))
    print(parse_service_name(exchange(s, service_name_request())))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
