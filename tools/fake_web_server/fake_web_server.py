#!/usr/bin/env python3
"""A stand-in for public web sites and the search page, for tests on 127.0.0.1.

    fake_web_server.py --script FILE --log FILE --cert PEM --key PEM [--port N]

Speaks HTTPS only. Prints "LISTENING <port>" once listening. Every request is
appended to the log as one JSON line: {"method", "path", "headers": [[name,
value], ...], "body"}. The script (re-read on every request, so a test may
change it while the server runs) maps a request path (without query) to an
answer:
  {"status": 200,
   "headers": [["Content-Type", "text/html"]],   sent in this order (an object
                                                 is accepted too)
   "body": "text",                               UTF-8
   "body_hex": "00ff",                           raw bytes instead of body
   "repeat": 3,                                  the body sent this many times
   "length": false,                              no Content-Length (close ends the body)
   "delay": 0.5}                                 seconds to wait before answering
A path missing from the script answers 404 with no body.
"""
import argparse
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--script", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--port", type=int, default=0)
    a = p.parse_args()
    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            path = self.path.split("?", 1)[0]
            with lock:
                with open(a.log, "a") as log:
                    log.write(json.dumps({"method": self.command, "path": self.path,
                                          "headers": [[k, v] for k, v in self.headers.items()],
                                          "body": body.decode("utf-8", "replace")}) + "\n")
            try:
                with open(a.script) as f:
                    entry = json.load(f).get(path)
            except FileNotFoundError:
                entry = None
            if entry is None:
                entry = {"status": 404}
            if entry.get("delay"):
                time.sleep(entry["delay"])
            if "body_hex" in entry:
                payload = bytes.fromhex(entry["body_hex"])
            else:
                payload = entry.get("body", "").encode("utf-8")
            payload = payload * entry.get("repeat", 1)
            self.send_response(entry.get("status", 200))
            headers = entry.get("headers", [])
            if isinstance(headers, dict):
                headers = list(headers.items())
            for name, value in headers:
                self.send_header(name, value)
            if entry.get("length", True):
                self.send_header("Content-Length", str(len(payload)))
            else:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            try:
                self.wfile.write(payload)
                self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                pass

        do_GET = answer
        do_POST = answer

    server = ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("LISTENING %d" % server.server_address[1], flush=True)
    sys.stdout.close()
    server.serve_forever()


if __name__ == "__main__":
    main()
