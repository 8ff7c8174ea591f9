"""What the test peers share: AES (ECB, no padding) from python3-cryptography,
MD5 from hashlib, and the request loop. One request per line on standard
input: an operation and key=value fields (byte strings in hex, the fields
named as texts as they stand). One answer per line: "ok" and key=value fields
(bytes in hex), or "error" and a text.
"""
import hashlib
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


class PeerError(Exception):
    pass


def expect(condition, text):
    if not condition:
        raise PeerError(text)


def ecb(key, data, encrypt=True):
    cipher = Cipher(algorithms.AES(bytes(key)), modes.ECB())
    op = cipher.encryptor() if encrypt else cipher.decryptor()
    return op.update(bytes(data)) + op.finalize()


def md5(data):
    return hashlib.md5(bytes(data)).digest()


def serve(operations, texts):
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        fields = {}
        for word in words[1:]:
            k, _, v = word.partition("=")
            fields[k] = v if k in texts else bytes.fromhex(v)
        try:
            answer = operations[words[0]](fields)
            out = ["ok"] + ["%s=%s" % (k, v.hex() if isinstance(v, bytes) else v)
                            for k, v in answer.items()]
            print(" ".join(out), flush=True)
        except Exception as e:  # noqa: BLE001 - every failure goes back as one line
            print("error " + ("%s: %s" % (type(e).__name__, e)).replace(" ", "_"), flush=True)
