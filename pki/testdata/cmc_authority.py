#!/usr/bin/python3
"""A CMC authority for tests, on loopback (plain HTTP, or TLS with a
certificate and key).

Usage: cmc_authority.py DIR [CERT KEY]

Prints "PORT <n>" once listening and serves until its standard input ends.
The n-th POST (from 0) is kept as DIR/req-<n>.head (request line and
header) and DIR/req-<n>.der (body), then answered as DIR/answer-<n> says,
one "key value" per line:

  status 200             the HTTP status (default 200)
  type <text>            the Content-Type value (no field when absent)
  file <path>            the body is this file's bytes
  issue <ca.pem> <ca.key>
                         the body is a certs-only PKCS#7 with the CA's
                         certificate and one issued by `openssl x509 -req`
                         from the PKCS#10 request received
  recover <ca.pem> <ca.key> <key.der> <arc> [missing]
                         the body is a CMC response signed by the CA: the
                         session key of the request's dataReturn, unwrapped
                         with the CA's key, encrypts the key (triple-DES
                         CBC, zero IV) into content 2, which a key recovery
                         response control (object <arc>.3) names after a
                         statusInfo control; with "missing" that control
                         is left out
"""

import http.server
import os
import ssl
import subprocess
import sys
import threading

from der_encoder import oid, tlv


def parse(data):
    """The (tag, content) elements of a DER sequence's content."""
    items = []
    while data:
        tag, n, at = data[0], data[1], 2
        if n & 0x80:
            size = n & 0x7F
            n = int.from_bytes(data[2:2 + size], "big")
            at += size
        items.append((tag, data[at:at + n]))
        data = data[at + n:]
    return items


def control(part, type_oid, value):
    return tlv(0x30, tlv(0x02, bytes([part])) + type_oid + tlv(0x31, tlv(0x04, value)))


def recovery_answer(base, args):
    ca_cert, ca_key, key_file, arc = args[:4]
    run("openssl", "cms", "-verify", "-noverify", "-binary", "-inform", "DER", "-in",
        base + ".der", "-out", base + ".content")
    with open(base + ".content", "rb") as f:
        (_, pki_data), = parse(f.read())
    controls = parse(pki_data)[0][1]
    wrapped = None
    for _, attr in parse(controls):
        _, type_oid, values = parse(attr)
        if tlv(0x06, type_oid[1]) == oid("1.3.6.1.5.5.7.7.4"):
            value = parse(values[1])[0][1]
            wrapped = parse(value)[0][1]
    with open(base + ".wrapped", "wb") as f:
        f.write(wrapped)
    run("openssl", "pkeyutl", "-decrypt", "-inkey", ca_key, "-in", base + ".wrapped", "-out",
        base + ".session")
    with open(base + ".session", "rb") as f:
        session = f.read()
    run("openssl", "enc", "-des-ede3-cbc", "-K", session.hex(), "-iv", "0000000000000000", "-in",
        key_file, "-out", base + ".encrypted")
    with open(base + ".encrypted", "rb") as f:
        encrypted = f.read()
    status = tlv(0x30, tlv(0x02, b"\x00") + tlv(0x30, tlv(0x02, b"\x00")))
    controls = control(1, oid("1.3.6.1.5.5.7.7.1"), status)
    if "missing" not in args:
        controls += control(1, oid(arc + ".3"), tlv(0x30, tlv(0x02, b"\x02")))
    data = tlv(0x30, oid("1.2.840.113549.1.7.1") + tlv(0xA0, tlv(0x04, encrypted)))
    content = tlv(0x30, tlv(0x02, b"\x02") + data)
    body = tlv(0x30, tlv(0x30, controls) + tlv(0x30, content) + tlv(0x30, b""))
    with open(base + ".body", "wb") as f:
        f.write(body)
    run("openssl", "cms", "-sign", "-nodetach", "-binary", "-outform", "DER", "-signer", ca_cert,
        "-inkey", ca_key, "-in", base + ".body", "-out", base + ".answer.der")
    with open(base + ".answer.der", "rb") as f:
        return f.read()


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    count = 0
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def do_POST(self):
        with Handler.lock:
            n = Handler.count
            Handler.count += 1
        base = os.path.join(self.server.dir, "req-%d" % n)
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        with open(base + ".der", "wb") as f:
            f.write(body)
        with open(base + ".head", "w") as f:
            f.write(self.requestline + "\r\n" + str(self.headers))
        answer = {}
        with open(os.path.join(self.server.dir, "answer-%d" % n)) as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition(" ")
                answer[key] = value
        data = b""
        if "file" in answer:
            with open(answer["file"], "rb") as f:
                data = f.read()
        elif "issue" in answer:
            ca_cert, ca_key = answer["issue"].split(" ")
            issued = base + ".issued.pem"
            out = base + ".answer.der"
            run("openssl", "x509", "-req", "-inform", "DER", "-in", base + ".der", "-CA", ca_cert,
                "-CAkey", ca_key, "-set_serial", str(100 + n), "-days", "1", "-out", issued)
            run("openssl", "crl2pkcs7", "-nocrl", "-certfile", ca_cert, "-certfile", issued,
                "-outform", "DER", "-out", out)
            with open(out, "rb") as f:
                data = f.read()
        elif "recover" in answer:
            data = recovery_answer(base, answer["recover"].split(" "))
        self.send_response(int(answer.get("status", "200")))
        if "type" in answer:
            self.send_header("Content-Type", answer["type"])
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True


def main():
    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    server.dir = sys.argv[1]
    if len(sys.argv) > 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    print("PORT %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
