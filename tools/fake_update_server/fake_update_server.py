#!/usr/bin/env python3
"""A stand-in for the update service, for tests on 127.0.0.1.

Serves the files of --dir. Prints "PORT <n>" on its first line once listening.
Each request is appended to <dir>/requests.log as "GET /path". The optional
<dir>/behaviour.json maps a path to how it is served:
  {"status": 404}                       answer with that status and no body
  {"chunk": 300, "delay": 0.2}          send the body in chunks, pausing between
  {"no_length": true}                   send no Content-Length (connection close)
  {"redirect": "/other"}                answer 302 with that Location
  {"length": 99}                        declare that Content-Length whatever the body
With --cert and --key it serves HTTPS.

publish.sh beside this file signs a package and writes the manifest that
offers it, in the documented trusted-comment format.
It is re-read on every request, so a test may change it while the server runs.
"""
import argparse
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    root = os.path.abspath(args.dir)
    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_GET(self):
            with lock:
                with open(os.path.join(root, "requests.log"), "a") as log:
                    log.write("GET %s\n" % self.path)
            behaviour = {}
            try:
                with open(os.path.join(root, "behaviour.json")) as f:
                    behaviour = json.load(f).get(self.path, {})
            except FileNotFoundError:
                pass
            if behaviour.get("redirect"):
                self.send_response(302)
                self.send_header("Location", behaviour["redirect"])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            status = behaviour.get("status")
            target = os.path.normpath(os.path.join(root, self.path.lstrip("/")))
            if status is None and (not target.startswith(root + os.sep) or not os.path.isfile(target)):
                status = 404
            if status is not None and status != 200:
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            with open(target, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if behaviour.get("no_length"):
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(behaviour.get("length", len(body))))
            self.end_headers()
            chunk = behaviour.get("chunk") or len(body) or 1
            delay = behaviour.get("delay", 0)
            try:
                for i in range(0, len(body), chunk):
                    self.wfile.write(body[i:i + chunk])
                    self.wfile.flush()
                    if delay and i + chunk < len(body):
                        time.sleep(delay)
            except (BrokenPipeError, ConnectionResetError):
                pass

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    # Stops when the test closes our standard input.
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
