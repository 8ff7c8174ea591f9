#!/usr/bin/python3
"""The other side of the agent's security layer, for its tests: builds and
checks the handshake tokens and sealed messages from their byte layouts alone,
with AES (ECB, no padding) from python3-cryptography and MD5 from hashlib.

One request per line on standard input: an operation and key=value fields
(byte strings in hex, numbers in decimal). One answer per line: "ok" and
key=value fields, or "error" and a text.
"""
import os

from peer_common import ecb, expect, md5, serve

# 60 81 94 framing, 06 0b and the token identifier; the variant byte follows.
INITIAL_HEAD = bytes.fromhex("608194060b2b0601040181f53e0103")
CRY1 = b"CRY1"


def be32(value):
    return value.to_bytes(4, "big")


def int32(data):
    return int.from_bytes(bytes(data), "big")


def initial_token(name_key, name, flags, plugin, variant=0):
    """The 151-byte initial token; returns it with its session key and id."""
    session_key = os.urandom(32)
    context_id = int32(os.urandom(4))
    t = bytearray(151)
    t[0:15] = INITIAL_HEAD
    t[15] = variant
    t[16:18] = b"\x03\x85"
    t[34:38] = CRY1
    t[38] = 1
    t[39:43] = be32(context_id)
    t[43:47] = be32(1)
    t[47:51] = be32(flags)
    t[55:87] = ecb(name_key, name.ljust(32, b"\0")[:32])
    t[87:119] = ecb(name_key, session_key)
    t[119:151] = plugin.ljust(32, b"\0")[:32]
    t[18:34] = md5(t[34:151])
    t[18:146] = ecb(name_key, t[18:146])
    return bytes(t), session_key, context_id


def credential_token(name_key, flags, name, delegated_key):
    """The 255-byte credential token delegating `name` (whose key is
    delegated_key); returns it with the delegated context's session key and id."""
    token, session_key, context_id = initial_token(delegated_key, name, flags, b"")
    c = bytearray(255)
    c[0:3] = b"\x03\x81\xdc"
    c[19:23] = CRY1
    c[23] = 4
    c[24:28] = be32(context_id)
    c[28:32] = be32(1)
    c[32:36] = be32(flags)
    c[36:40] = CRY1
    c[40:72] = name.ljust(32, b"\0")[:32]
    c[72:104] = session_key
    c[104:255] = token
    c[3:19] = md5(c[19:255])
    c[31:255] = ecb(name_key, c[31:255])
    return bytes(c), session_key, context_id, token


def op_initiate(f):
    key, name, flags = f["name_key"], f["name"], int(f["flags"])
    plugin = f.get("plugin", b"")
    if "delegate_name" not in f:
        token, session_key, context_id = initial_token(key, name, flags, plugin)
        return {"token": token, "session_key": session_key, "id": context_id}
    token, session_key, context_id = initial_token(key, name, flags, plugin, variant=1)
    cred, d_key, d_id, d_token = credential_token(
        key, flags & ~1, f["delegate_name"], f["delegate_key"])
    return {"token": token + cred, "session_key": session_key, "id": context_id,
            "delegated_session_key": d_key, "delegated_id": d_id, "delegated_token": d_token}


def open_reply(reply, session_key):
    expect(len(reply) == 100, "reply of %d bytes" % len(reply))
    r = bytearray(reply)
    r[3:99] = ecb(session_key, r[3:99], encrypt=False)
    expect(r[0:2] == b"\x03\x62", "reply tag")
    expect(r[19:23] == CRY1, "reply CRY1")
    expect(r[23] == 2, "reply kind")
    expect(r[2] == 0, "reply status %d" % r[2])
    expect(md5(r[19:100]) == bytes(r[3:19]), "reply digest")
    expect(int32(r[28:32]) == 1 and int32(r[32:36]) == 0, "reply fixed fields")
    expect(r[84:100] == bytes(16), "reply tail")
    return r


def op_check_reply(f):
    r = open_reply(f["reply"], f["session_key"])
    return {"acceptor_id": int32(r[24:28]),
            "acceptor_random": ecb(f["session_key"], r[36:68], encrypt=False),
            "pi_hash": bytes(r[68:84])}


def op_accept(f):
    token, key = f["token"], f["name_key"]
    expect(len(token) == 151, "initial token of %d bytes" % len(token))
    t = bytearray(token)
    expect(t[0:15] == INITIAL_HEAD and t[15] == 0 and t[16:18] == b"\x03\x85", "token framing")
    t[18:146] = ecb(key, t[18:146], encrypt=False)
    expect(t[34:38] == CRY1, "token CRY1 (wrong name key)")
    expect(t[38] == 1, "token kind")
    expect(md5(t[34:151]) == bytes(t[18:34]), "token digest")
    expect(int32(t[43:47]) == 1 and int32(t[51:55]) == 0, "token fixed fields")
    name = ecb(key, t[55:87], encrypt=False)
    session_key = ecb(key, t[87:119], encrypt=False)
    acceptor_id = int32(os.urandom(4))
    acceptor_random = os.urandom(32)
    r = bytearray(100)
    r[0:2] = b"\x03\x62"
    r[19:23] = CRY1
    r[23] = 2
    r[24:28] = be32(acceptor_id)
    r[28:32] = be32(1)
    r[36:68] = ecb(session_key, acceptor_random)
    r[3:19] = md5(r[19:100])
    r[3:99] = ecb(session_key, r[3:99])
    return {"reply": bytes(r), "session_key": session_key, "initiator_id": int32(t[39:43]),
            "flags": int32(t[47:51]), "name": name, "plugin": bytes(t[119:151]),
            "acceptor_id": acceptor_id, "acceptor_random": acceptor_random}


def data_key(session_key, qop):
    return session_key[:16] if qop == 1 else session_key[:24] if qop == 2 else session_key


def der_length(n, size=0):
    """The shortest form, or the long form with `size` bytes (leading zeros)."""
    if n < 0x80 and not size:
        return bytes([n])
    size = size or (n.bit_length() + 7) // 8
    return bytes([0x80 + size]) + n.to_bytes(size, "big")


def op_seal(f):
    key, qop, conf, data = f["session_key"], int(f["qop"]), int(f["conf"]), f["data"]
    n = len(data)
    p = max(16, (n + 15) // 16 * 16)
    padded = data + bytes(p - n)
    if conf:
        padded = ecb(data_key(key, qop), padded)
    c = bytearray(34) + padded
    c[0] = 3
    c[17:21] = CRY1
    c[21] = qop if conf else 0
    c[22:26] = be32(n)
    c[26:30] = be32(int(f["seq"]))
    c[30:34] = be32(int(f["receiver"]))
    c[1:17] = md5(c[17:])
    c[1:33] = ecb(key, c[1:33])
    return {"sealed": b"\x03" + der_length(len(c), int(f.get("length_bytes", 0))) + bytes(c)}


def op_unseal(f):
    key, m = f["session_key"], f["sealed"]
    expect(len(m) > 2 and m[0] == 3, "sealed tag")
    if m[1] < 0x80:
        L, h = m[1], 2
    else:
        size = m[1] - 0x80
        L, h = int.from_bytes(m[2:2 + size], "big"), 2 + size
    expect(m[h] == 3, "inner tag")
    expect(L % 16 == 2 and len(m) == h + L, "sealed lengths")
    block = ecb(key, m[h + 1:h + 33], encrypt=False)
    expect(block[16:20] == CRY1, "sealed CRY1")
    expect(md5(block[16:32] + m[h + 33:]) == block[0:16], "sealed digest")
    qop, n = block[20], int32(block[21:25])
    expect(L - 50 <= n <= L - 34, "plain length")
    data = m[h + 34:]
    if qop:
        data = ecb(data_key(key, qop), data, encrypt=False)
    return {"qop": qop, "n": n, "seq": int32(block[25:29]),
            "receiver": int32(block[29:32] + m[h + 33:h + 34]), "data": data[:n],
            "length": len(m)}


OPERATIONS = {"initiate": op_initiate, "check_reply": op_check_reply, "accept": op_accept,
              "seal": op_seal, "unseal": op_unseal}
NUMBERS = {"flags", "qop", "conf", "seq", "receiver", "length_bytes"}


def main():
    serve(OPERATIONS, NUMBERS)


if __name__ == "__main__":
    main()
