#!/usr/bin/python3
"""The server's side of the agent's key store, for its tests: builds key
packages and start packages, checks answer packages and computes the name key
of the exchange, and reads key store files, all from the layouts alone, with
AES (ECB, no padding) from python3-cryptography and MD5 from hashlib. The
requests are those of peer_common.serve.
"""
import os
import re

from peer_common import ecb, expect, md5, serve


def be64(value):
    return value.to_bytes(8, "big")


def field32(text):
    expect(len(text) < 32, "name too long for its field")
    return text.ljust(32, b"\0")


def primes():
    """The 256 consecutive primes from 818143 on, by trial division."""
    found = []
    n = 818143
    while len(found) < 256:
        if all(n % d for d in range(2, int(n ** 0.5) + 1)):
            found.append(n)
        n += 1
    return found


PRIMES = primes()


def exchange_primes(key):
    n = len(key)
    c, i = key[84 % n], key[169 % n]
    j = i ^ key[23 % n]
    a, b = PRIMES[j], PRIMES[i ^ c]
    return min(a, b), max(a, b)


def company_key(f):
    """The default company key: the material under MD5 of the system name."""
    return {"key": ecb(md5(f["system"]), f["material"])}


def key_package(f):
    """A key package: tab, then "CRY1", number, flags, three texts, the
    plug-in digest, the company key and the name key, padded to whole
    blocks, enciphered under the pass phrase when one is given."""
    body = b"CRY1" + int(f["number"]).to_bytes(4, "big") + int(f["flags"]).to_bytes(4, "big")
    body += f["agent"] + b"\0" + f.get("plugin", b"") + b"\0" + f.get("file", b"") + b"\0"
    body += f.get("digest", bytes(16)) + f["company"] + f["name_key"]
    body += os.urandom(-len(body) % 16)
    phrase = f.get("pass", b"")
    if phrase:
        size = (len(phrase) // 16 + 1) * 16
        body = ecb(phrase.ljust(size, b"\0"), body)
    return {"package": b"\t" + body}


def start_package(f):
    """A start package with fresh secret exponents; the public values are
    g^a mod p of the company key's primes unless given."""
    key, encipher = f["key"], f["encipher"] == "1"
    g, p = exchange_primes(key)
    secrets, publics = [], []
    while len(secrets) < 4:
        # An honest server's values lie in [2, p - 2]; the agent refuses others.
        a = int.from_bytes(os.urandom(8), "big") % (p - 2) + 1
        if g == p or 2 <= pow(g, a, p) <= p - 2:
            secrets.append(a)
            publics.append(pow(g, a, p))
    if "publics" in f:
        publics = [int(v) for v in f["publics"].split(",")]
    t = bytearray(os.urandom(180))  # the bytes not examined are random
    t[0:3] = b"\x03\x81\xb1"
    t[3] = 0x80 if encipher else 0
    t[21:53] = field32(f.get("plugin", b""))
    t[53:85] = b"".join(be64(v) for v in publics)
    t[85:117] = field32(f["agent"])
    t[117:149] = field32(f.get("file", b""))
    t[4:20] = md5(t[20:180])
    if encipher:
        t[4:180] = ecb(key, t[4:180])
    return {"package": bytes(t), "secrets": ",".join(map(str, secrets)), "g": g, "p": p}


def answer(f):
    """Checks an answer package and returns the name key it agrees on."""
    key, a, encipher = f["key"], bytearray(f["answer"]), f["encipher"] == "1"
    g, p = exchange_primes(key)
    expect(len(a) == 115 and a[0:2] == b"\x03\x71", "answer header")
    if encipher:
        expect(a[2] == 0x81, "answer not marked enciphered")
        a[3:115] = ecb(key, a[3:115], encrypt=False)
    else:
        expect(a[2] == 0x01, "answer marked enciphered")
    expect(md5(a[19:115]) == a[3:19], "answer digest")
    expect(a[19] == 0x11 and a[20] == 0, "answer tag or status")
    expect(a[53:85] == bytes(32) and a[101:115] == bytes(14), "answer zero fields")
    plugin = bytes(16)
    if "plugin_file" in f:
        with open(f["plugin_file"].decode(), "rb") as library:
            plugin = md5(library.read())
    expect(a[85:101] == plugin, "plug-in digest")
    publics = [int.from_bytes(a[21 + 8 * i:29 + 8 * i], "big") for i in range(4)]
    expect(all(1 <= b < p for b in publics), "public value out of range")
    secrets = [int(v) for v in f["secrets"].split(",")]
    name_key = b"".join(be64(pow(b, s, p)) for b, s in zip(publics, secrets))
    return {"name_key": name_key, "publics": ",".join(map(str, publics))}


def read_store(f):
    """Section and key lookup as the key store file defines it; the value of
    key 2.0 of [CompanyKey] and, when asked, the named key of the agent's
    section deciphered under it (or under the company key given)."""
    sections = {}
    current = None
    with open(f["path"].decode(), "rb") as store:
        for raw in store.read().split(b"\n"):
            line = raw.rstrip(b"\r").lstrip()
            if not line or line[:1] in b"#%;":
                continue
            if line.startswith(b"["):
                current = sections.setdefault(line.lower(), {})
                continue
            key, _, value = line.partition(b"=")
            expect(current is not None and _, "entry outside a section")
            current.setdefault(key.strip().lower(), []).append(value.strip())
    out = {}
    key = f.get("company_key")
    company = sections.get(b"[companykey]", {}).get(b"2.0")
    if company:
        expect(len(company) == 1, "company key twice")
        expect(re.fullmatch(rb"[0-9A-F]{64}", company[0]), "company key text")
        out["company"] = bytes.fromhex(company[0].decode())
        key = key or out["company"]
    if "section" in f:
        entries = sections.get(b"[" + f["section"].lower() + b"]", {}).get(f["key"].lower())
        if entries:
            expect(len(entries) == 1, "name key twice")
            expect(key, "no company key")
            out["name_key"] = ecb(key, bytes.fromhex(entries[0].decode()), encrypt=False)
    return out


def encrypt(f):
    return {"data": ecb(f["key"], f["data"])}


OPERATIONS = {
    "encrypt": encrypt,
    "company_key": company_key,
    "key_package": key_package,
    "start": start_package,
    "answer": answer,
    "read_store": read_store,
}
# Comma-separated numbers and decimal numbers travel as texts.
TEXTS = {"secrets", "publics", "number", "flags", "encipher"}


def main():
    serve(OPERATIONS, TEXTS)


if __name__ == "__main__":
    main()
