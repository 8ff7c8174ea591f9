#!/usr/bin/env python3
"""A scripted HTTP peer for the HTTP client and OCSP transport tests.

  http_peer.py cases <directory>
      Answers each request with the bytes of the file <directory>/<name>
      for a request target ending in "/case/<name>", then closes. The case
      "silent" never answers. A CONNECT request for a host named
      "case.<name>" is answered with that case's file; any other CONNECT
      gets "200 Connection established" and the same connection is served
      again, as if the tunnel led back here.
  http_peer.py relay <cert> <key> <upstream port>
      An HTTPS server (http.server over ssl) that relays each POST to the
      OCSP responder at 127.0.0.1:<upstream port> and returns its answer.

Prints "PORT <n>" when listening on 127.0.0.1 and "REQ <request line>" for
each request, so that a test waits on lines, never on time.
"""
import http.client
import http.server
import os
import socket
import ssl
import sys
import threading

lock = threading.Lock()


def say(text):
    with lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def serve_cases(conn, directory):
    with conn:
        while True:
            head, rest = read_head(conn)
            if head is None:
                return
            lines = head.split("\r\n")
            say("REQ " + lines[0])
            length = 0
            for line in lines[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value)
            while len(rest) < length:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                rest += chunk
            method, target = lines[0].split(" ")[:2]
            if method == "CONNECT":
                host = target.rsplit(":", 1)[0]
                if not host.startswith("case."):
                    conn.sendall(b"HTTP/1.0 200 Connection established\r\n\r\n")
                    continue
                name = host[len("case."):]
            else:
                name = target.split("?")[0].rsplit("/case/", 1)[-1]
            if name == "silent":
                while conn.recv(4096):
                    pass
                return
            with open(os.path.join(directory, os.path.basename(name)), "rb") as f:
                conn.sendall(f.read())
            return


def cases(directory):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    say("PORT %d" % listener.getsockname()[1])
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve_cases, args=(conn, directory), daemon=True).start()


def relay(cert, key, upstream):
    class Relay(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            say("REQ " + self.requestline)
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            client = http.client.HTTPConnection("127.0.0.1", upstream, timeout=30)
            client.request("POST", self.path, body,
                           {"Content-Type": "application/ocsp-request"})
            answer = client.getresponse()
            data = answer.read()
            self.send_response(answer.status)
            self.send_header("Content-Type", answer.getheader("Content-Type", ""))
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Relay)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    say("PORT %d" % server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    if sys.argv[1] == "cases":
        cases(sys.argv[2])
    else:
        relay(sys.argv[2], sys.argv[3], int(sys.argv[4]))
