#!/usr/bin/env python3
"""Host-side HTTPS server for the Windows HTTP tests under wine.

Two TLS 1.2 listeners on 127.0.0.1 (wine's schannel offers 1.2 at most):
one with the test authority's localhost certificate, one with a certificate
from an authority that nothing trusts. Writes "TRUSTED_PORT UNTRUSTED_PORT"
to the port file once both listen. Answers:

  /redirect?status=N&to=URL   status N with Location URL
  /loop/N                     302 to /loop/N+1
  /stats                      JSON: requests the untrusted listener served
  anything else               "secure METHOD TARGET [BODY]"

Ends on SIGTERM, or by itself after --lifetime seconds so that a test run
that died cannot leave it behind for long.
"""

import argparse
import http.server
import json
import os
import signal
import ssl
import sys
import threading
import urllib.parse

untrusted_requests = 0
counter_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    untrusted = False

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % ("untrusted" if self.untrusted else "trusted", fmt % args))

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        global untrusted_requests
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.untrusted:
            with counter_lock:
                untrusted_requests += 1
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path == "/redirect":
            status = int(query.get("status", ["302"])[0])
            return self.answer(status, headers=[("Location", query["to"][0])])
        if url.path.startswith("/loop/"):
            step = int(url.path[len("/loop/"):])
            return self.answer(302, headers=[("Location", "/loop/%d" % (step + 1))])
        if url.path == "/stats":
            with counter_lock:
                text = json.dumps({"untrusted_requests": untrusted_requests})
            return self.answer(200, text.encode(), [("Content-Type", "application/json")])
        text = "secure %s %s [%s]" % (self.command, self.path, body.decode("utf-8", "replace"))
        return self.answer(200, text.encode(), [("Content-Type", "text/plain; charset=utf-8")])

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any


def listener(cert, key, untrusted):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    handler = type("UntrustedHandler" if untrusted else "TrustedHandler", (Handler,), {"untrusted": untrusted})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True)
    return server


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", required=True, help="folder of the certificate fixtures")
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--lifetime", type=float, default=1800)
    args = parser.parse_args()

    trusted = listener(os.path.join(args.data, "server.pem"), os.path.join(args.data, "server.key"), False)
    untrusted = listener(os.path.join(args.data, "untrusted-server.pem"),
                         os.path.join(args.data, "untrusted-server.key"), True)
    servers = [trusted, untrusted]
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    temp = args.port_file + ".new"
    with open(temp, "w") as f:
        f.write("%d %d\n" % (trusted.server_address[1], untrusted.server_address[1]))
    os.replace(temp, args.port_file)
    done.wait(args.lifetime)
    for s in servers:
        s.shutdown()


if __name__ == "__main__":
    main()
