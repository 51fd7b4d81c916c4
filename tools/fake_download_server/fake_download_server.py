#!/usr/bin/env python3
"""A stand-in for the model download host, for tests on 127.0.0.1.

Serves the files of --dir over plain HTTP. Prints "PORT <n>" on its first line
once listening and runs until it is terminated. Each request is appended to
<dir>/requests.log as "GET /path". The optional <dir>/behaviour.json (re-read on
every request) maps a path to how it is served:
  {"status": 404}           answer with that status and no body
  {"redirect": "http://…"}  answer 302 with that Location
  {"cut": 100}              declare the whole length, send 100 bytes, close
  {"extra": 50}             send the file and 50 more bytes, no Content-Length
  {"no_length": true}       send no Content-Length (connection close)
  {"chunk": 300}            send the body in pieces of that size
  {"stall": 10}             send the head and 10 body bytes, then nothing more
"""
import argparse
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    root = os.path.abspath(args.dir)
    lock = threading.Lock()
    never = threading.Event()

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
            extra = behaviour.get("extra", 0)
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if behaviour.get("no_length") or extra:
                self.send_header("Connection", "close")
                self.close_connection = True
                body = body + b"x" * extra
            else:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                if "cut" in behaviour:
                    self.wfile.write(body[:behaviour["cut"]])
                    self.wfile.flush()
                    self.close_connection = True
                    return
                if "stall" in behaviour:
                    self.wfile.write(body[:behaviour["stall"]])
                    self.wfile.flush()
                    never.wait()
                    return
                chunk = behaviour.get("chunk") or len(body) or 1
                for i in range(0, len(body), chunk):
                    self.wfile.write(body[i:i + chunk])
                    self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError):
                pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
