#!/usr/bin/python3
"""The agent's links seen from the far side, for tests that talk to jxagent:
frames (the 48-byte header and the records around a body), the AgentData
greeting that the agent sends first on every accepted link, and the peer
proof in it. Written from the layouts alone; AES and MD5 come from the
project's independent peers (agent/protocol/testdata/peer_common.py).

As a script it answers one request per line (peer_common.serve):
  greeting name=<hex> port=<n> [name_key=<hex>]  ->  ok frame=<hex>
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "agent",
                                "protocol", "testdata"))

from peer_common import ecb, md5, serve  # noqa: E402

HEADER_SIZE = 48
AGENT_DATA_SIZE = 122


def header(total, protocol=b"NAT"):
    """Eight length digits, the eyecatcher, the version, the protocol, blanks."""
    return b"%08d" % total + b"JX7:global" + b"001" + protocol + b" " * 24


def frame(body, protocol=b"NAT"):
    return header(HEADER_SIZE + len(body), protocol) + body


def peer_proof(name, name_key):
    """MD5 of the blank-padded 32-byte name, enciphered under the name key."""
    return ecb(name_key, md5(name.ljust(32, b" ")[:32]))


def agent_data(name, port, proof=bytes(16), flags=0xE0):
    """The greeting: record 4 of 72 bytes: name, port, flags (0x80 plain
    links, 0x20 secured ones), proof."""
    value = (name.ljust(32, b" ")[:32] + port.to_bytes(4, "little") + bytes([flags]) + bytes(3) +
             proof + bytes(16))
    return frame(bytes([4, len(value)]) + value)


def read_exactly(sock, n):
    """n bytes, or fewer when the peer ends the link first."""
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def read_frame(sock):
    """One whole frame; b"" when the link ends before its header. Waits as
    long as the socket's timeout allows (socket.timeout beyond it)."""
    head = read_exactly(sock, HEADER_SIZE)
    if len(head) < HEADER_SIZE:
        if head:
            raise ValueError("link ended inside a frame header")
        return b""
    if not head[:8].isdigit():
        raise ValueError("frame length is not eight digits: %r" % head[:8])
    total = int(head[:8])
    body = read_exactly(sock, total - HEADER_SIZE)
    if len(body) != total - HEADER_SIZE:
        raise ValueError("link ended inside a frame")
    return head + body


def op_greeting(f):
    proof = peer_proof(f["name"], f["name_key"]) if "name_key" in f else bytes(16)
    return {"frame": agent_data(f["name"], int(f["port"]), proof)}


def main():
    serve({"greeting": op_greeting}, {"port"})


if __name__ == "__main__":
    main()
