#!/usr/bin/python3
"""A scriptable OpenAI-compatible chat-completions server for tests.

It serves GET /v1/models and POST /v1/chat/completions, as one JSON body or
as a server-sent event stream, on 127.0.0.1 over plain HTTP or TLS. Replies
come from a JSON script file, chosen by the first rule whose conditions all
hold for the request; every request (method, path, headers, body) is
appended to a log file as one JSON line before it is answered.

Usage:
  fake_chat_server.py [--port N] [--script FILE] [--log FILE]
                      [--cert PEM --key PEM] [--api-key KEY]

With --port 0 (the default) the system picks the port; the first line on
standard output is "LISTENING <port>".

Script (every member optional):
  {
    "models": ["id", ...],               ids listed by GET /v1/models
    "rules": [ {"when": {...}, "reply": {...}}            first match wins
             | {"when": {...}, "replies": [{...}, ...]} ],  one per match, last repeats
    "default": {...}                      reply when no rule matches
  }
  when: "path", "model", "stream" (bool), "body_contains" (text),
        "body_excludes" (text), "header": {"name": "value"}, "nth" (1-based
        number of the request among those that reach this rule's path).
  reply:
    "status"            HTTP status (200)
    "headers"           extra response headers
    "content"           answer text, wrapped as one choice
    "directive"         JSON value, sent as compact JSON in "content"
    "finish_reason"     ("stop"); null allowed
    "reasoning"         reasoning text (streamed as reasoning_content)
    "body"              exact body text (anything, malformed on purpose)
    "body_size"         body of this many bytes ("x" filler in a JSON string)
    "content_length"    declared Content-Length overriding the real one
    "no_content_length" true: close-delimited body without a length
    "stream"            "auto" (the request's "stream"), true or false
    "deltas"            stream these content pieces instead of splitting
    "chunk_size"        pieces of this many characters when splitting (8)
    "raw_chunks"        write these texts as the body, one write each
    "chunk_delay_ms"    pause between streamed writes
    "delay_ms"          pause before the response head
    "hang"              true: after the head (and any chunks) never finish
    "done"              false: omit "data: [DONE]" at the end of a stream
    "location"          sets a Location header (for redirects)
"""
import argparse
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class State:
    def __init__(self, script_path, log_path, api_key):
        self.script_path = script_path
        self.log_path = log_path
        self.api_key = api_key
        self.lock = threading.Lock()
        self.counts = {}
        self.rule_uses = {}
        self.extra_check = None  # hook for the inference stand-in

    def script(self):
        # Read on every request so a test can rewrite the script between calls.
        if not self.script_path:
            return {}
        try:
            with open(self.script_path, "rb") as f:
                return json.loads(f.read().decode("utf-8"))
        except (OSError, ValueError):
            return {}

    def log(self, record):
        if not self.log_path:
            return
        line = json.dumps(record, sort_keys=True) + "\n"
        with self.lock:
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(line)
                f.flush()


def completion_body(content, finish_reason, model):
    return {
        "id": "chatcmpl-fake",
        "object": "chat.completion",
        "created": 0,
        "model": model,
        "choices": [{
            "index": 0,
            "finish_reason": finish_reason,
            "message": {"role": "assistant", "content": content},
        }],
    }


def chunk_event(model, delta=None, reasoning=None, finish_reason=None):
    d = {}
    if delta is not None:
        d["content"] = delta
    if reasoning is not None:
        d["reasoning_content"] = reasoning
    obj = {
        "id": "chatcmpl-fake",
        "object": "chat.completion.chunk",
        "created": 0,
        "model": model,
        "choices": [{"index": 0, "delta": d, "finish_reason": finish_reason}],
    }
    return "data: " + json.dumps(obj, separators=(",", ":")) + "\n\n"


def split(text, size):
    size = max(1, int(size))
    return [text[i:i + size] for i in range(0, len(text), size)] or [""]


def rule_matches(state, rule_index, when, path, headers, body_text, request):
    if "path" in when and when["path"] != path:
        return False
    if "model" in when and request.get("model") != when["model"]:
        return False
    if "stream" in when and bool(request.get("stream")) != bool(when["stream"]):
        return False
    if "body_contains" in when and when["body_contains"] not in body_text:
        return False
    if "body_excludes" in when and when["body_excludes"] in body_text:
        return False
    for name, value in when.get("header", {}).items():
        if headers.get(name.lower()) != value:
            return False
    if "nth" in when and state.counts.get(path, 0) != int(when["nth"]):
        return False
    return True


def choose_reply(state, path, headers, body_text, request):
    script = state.script()
    for i, rule in enumerate(script.get("rules", [])):
        if rule_matches(state, i, rule.get("when", {}), path, headers, body_text, request):
            if "replies" in rule:
                with state.lock:
                    used = state.rule_uses.get(i, 0)
                    state.rule_uses[i] = used + 1
                replies = rule["replies"]
                return replies[min(used, len(replies) - 1)]
            return rule.get("reply", {})
    return script.get("default", {"content": json.dumps({"type": "final", "text": "ok"})})


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-chat"
    sys_version = ""

    def log_message(self, *args):
        pass

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        data = b""
        while len(data) < length:
            part = self.rfile.read(length - len(data))
            if not part:
                break
            data += part
        return data

    def record(self, body):
        st = self.server.state
        with st.lock:
            st.counts[self.path] = st.counts.get(self.path, 0) + 1
        headers = {k.lower(): v for k, v in self.headers.items()}
        st.log({
            "method": self.command,
            "path": self.path,
            "headers": headers,
            "body": body.decode("utf-8", "replace"),
        })
        return headers

    def authorised(self, headers):
        key = self.server.state.api_key
        if key is None:
            return True
        if headers.get("authorization") == "Bearer " + key:
            return True
        self.send_plain(401, {"error": {"message": "Invalid API Key", "type": "authentication_error"}})
        return False

    def send_plain(self, status, obj, extra=None):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        headers = self.record(b"")
        if not self.authorised(headers):
            return
        if self.path.split("?")[0] == "/v1/models":
            script = self.server.state.script()
            ids = script.get("models", self.server.default_models)
            reply = script.get("models_reply")
            if reply is not None:
                return self.send_reply(reply, {}, "", False)
            self.send_plain(200, {"object": "list",
                                  "data": [{"id": m, "object": "model", "owned_by": "fake"} for m in ids]})
            return
        self.send_plain(404, {"error": {"message": "not found"}})

    def do_POST(self):
        body = self.read_body()
        headers = self.record(body)
        if not self.authorised(headers):
            return
        body_text = body.decode("utf-8", "replace")
        try:
            request = json.loads(body_text)
            if not isinstance(request, dict):
                request = {}
        except ValueError:
            request = {}
        check = self.server.state.extra_check
        if check is not None:
            refusal = check(self.path, request)
            if refusal is not None:
                self.send_plain(refusal[0], refusal[1])
                return
        if self.path.split("?")[0] != "/v1/chat/completions":
            self.send_plain(404, {"error": {"message": "not found"}})
            return
        reply = choose_reply(self.server.state, self.path, headers, body_text, request)
        self.send_reply(reply, request, body_text, bool(request.get("stream")))

    def send_reply(self, reply, request, body_text, wants_stream):
        model = request.get("model", "fake-model")
        delay = reply.get("delay_ms", 0)
        if delay:
            time.sleep(delay / 1000.0)
        status = int(reply.get("status", 200))
        stream = reply.get("stream", "auto")
        stream = wants_stream if stream == "auto" else bool(stream)
        content = reply.get("content")
        if "directive" in reply:
            content = json.dumps(reply["directive"], separators=(",", ":"))
        if content is None:
            content = ""
        finish = reply.get("finish_reason", "stop")
        chunks = None
        if "raw_chunks" in reply:
            chunks = [c.encode("utf-8") for c in reply["raw_chunks"]]
        elif "body" in reply:
            chunks = [reply["body"].encode("utf-8")]
        elif "body_size" in reply:
            n = int(reply["body_size"])
            prefix, suffix = b'{"pad":"', b'"}'
            fill = max(0, n - len(prefix) - len(suffix))
            data = (prefix + b"x" * fill + suffix)[:n] if n >= len(prefix) + len(suffix) else b"x" * n
            chunks = [data[i:i + 65536] for i in range(0, len(data), 65536)] or [b""]
        elif stream:
            chunks = []
            reasoning = reply.get("reasoning")
            if reasoning:
                for piece in split(reasoning, reply.get("chunk_size", 8)):
                    chunks.append(chunk_event(model, reasoning=piece).encode())
            pieces = reply.get("deltas")
            if pieces is None:
                pieces = split(content, reply.get("chunk_size", 8))
            for piece in pieces:
                chunks.append(chunk_event(model, delta=piece).encode())
            chunks.append(chunk_event(model, delta="", finish_reason=finish).encode())
            if reply.get("done", True):
                chunks.append(b"data: [DONE]\n\n")
        else:
            chunks = [json.dumps(completion_body(content, finish, model)).encode()]

        total = sum(len(c) for c in chunks)
        self.send_response(status)
        if stream and "body" not in reply and "raw_chunks" not in reply and "body_size" not in reply:
            self.send_header("Content-Type", "text/event-stream")
        else:
            self.send_header("Content-Type", "application/json")
        close_delimited = bool(reply.get("no_content_length")) or (stream and "content_length" not in reply)
        if "content_length" in reply:
            self.send_header("Content-Length", str(int(reply["content_length"])))
        elif not close_delimited:
            self.send_header("Content-Length", str(total))
        if close_delimited:
            self.send_header("Connection", "close")
            self.close_connection = True
        if "location" in reply:
            self.send_header("Location", reply["location"])
        for k, v in reply.get("headers", {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.flush()
        gap = reply.get("chunk_delay_ms", 0)
        try:
            for i, c in enumerate(chunks):
                if i and gap:
                    time.sleep(gap / 1000.0)
                self.wfile.write(c)
                self.wfile.flush()
            if reply.get("hang"):
                while True:
                    time.sleep(0.05)
                    # A closed peer makes this write fail and ends the thread.
                    self.wfile.write(b"\n" if stream else b" ")
                    self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True
            return
        if "content_length" in reply:
            self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


def serve(host, port, state, cert=None, key=None, default_models=(), announce=True):
    server = Server((host, port), Handler)
    server.state = state
    server.default_models = list(default_models)
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    if announce:
        sys.stdout.write("LISTENING %d\n" % server.server_address[1])
        sys.stdout.flush()
    server.serve_forever()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--script")
    p.add_argument("--log")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--api-key")
    a = p.parse_args()
    state = State(a.script, a.log, a.api_key)
    serve(a.host, a.port, state, a.cert, a.key, default_models=["gpt-5.4-mini"])


if __name__ == "__main__":
    main()
