#!/usr/bin/python3
"""Stand-in for the local inference server program, for tests.

It accepts the server program's command line as the application launches
it (host, port, alias, API key (or a file holding it), model, projector, TLS key and certificate
files, context and slot options) and "--version". It serves HTTPS on the
given loopback port with the given certificate, requires
"Authorization: Bearer <api key>" on every request, lists the alias on
GET /v1/models once ready, refuses an "id_slot" outside 0..np-1, and answers
chat completions from a script exactly like the fake chat server.

The application passes only its fixed command line, so scripting comes from
the environment or, when the launch clears the environment, from files next
to this program:
  TAVLINOR_FAKE_SCRIPT   or <program dir>/fake-script.json   reply script
  TAVLINOR_FAKE_LOG      or <program dir>/fake-log.jsonl      request log
  TAVLINOR_FAKE_ARGS     or <program dir>/fake-args.json      the argv seen
  TAVLINOR_FAKE_READY_DELAY_MS  (or "ready_delay_ms" in the script): serve
                         /v1/models without the alias until this long after start
  TAVLINOR_FAKE_EXIT     ("at-start": exit 1 at once, before listening)
"""
import json
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fake_chat_server"))
# Installed copies carry the chat server module beside them.
sys.path.insert(0, HERE)
import fake_chat_server as chat  # noqa: E402

VERSION_TEXT = "version: 9496 (fake)\nbuilt with fake stand-in for x86_64-linux-gnu\n"

FLAGS_WITHOUT_VALUE = {"-kvu", "--jinja", "--version", "--no-webui", "--verbose"}


def setting(env_name, file_name):
    v = os.environ.get(env_name)
    if v:
        return v
    prog_dir = os.path.dirname(os.path.abspath(sys.argv[0]))
    return os.path.join(prog_dir, file_name)


def parse(argv):
    opts = {}
    i = 0
    while i < len(argv):
        a = argv[i]
        nxt = argv[i + 1] if i + 1 < len(argv) else None
        # A flag followed by another flag (not a negative number) takes no value.
        flag_follows = nxt is not None and nxt.startswith("-") and not nxt.lstrip("-").replace(".", "").isdigit()
        if a in FLAGS_WITHOUT_VALUE or not a.startswith("-") or flag_follows:
            opts[a] = True
            i += 1
            continue
        if nxt is None:
            sys.stderr.write("missing value for %s\n" % a)
            sys.exit(2)
        opts[a] = argv[i + 1]
        i += 2
    return opts


def main():
    argv = sys.argv[1:]
    if "--version" in argv:
        sys.stdout.write(VERSION_TEXT)
        return 0
    args_file = setting("TAVLINOR_FAKE_ARGS", "fake-args.json")
    try:
        with open(args_file, "w") as f:
            json.dump(argv, f)
    except OSError:
        pass
    if os.environ.get("TAVLINOR_FAKE_EXIT") == "at-start":
        return 1
    opts = parse(argv)
    if "--api-key-file" in opts and "--api-key" not in opts:
        with open(opts["--api-key-file"]) as f:
            opts["--api-key"] = f.read().strip()
    for required in ("--host", "--port", "--alias", "--api-key", "-m"):
        if required not in opts:
            sys.stderr.write("missing %s\n" % required)
            return 2
    if opts["--host"] != "127.0.0.1":
        sys.stderr.write("refusing a non-loopback host\n")
        return 2
    if not os.path.exists(opts["-m"]):
        sys.stderr.write("model file not found\n")
        return 1
    slots = int(opts.get("-np", "1"))
    alias = opts["--alias"]
    script_path = setting("TAVLINOR_FAKE_SCRIPT", "fake-script.json")
    state = chat.State(script_path, setting("TAVLINOR_FAKE_LOG", "fake-log.jsonl"), opts["--api-key"])
    started = time.monotonic()
    delay_ms = int(os.environ.get("TAVLINOR_FAKE_READY_DELAY_MS") or state.script().get("ready_delay_ms", 0))

    def check(path, request):
        slot = request.get("id_slot")
        if slot is not None and (not isinstance(slot, int) or slot < 0 or slot >= slots):
            return (400, {"error": {"code": 400, "message": "invalid slot id", "type": "invalid_request_error"}})
        return None

    state.extra_check = check


    # Readiness: the alias appears in the model list only after the delay.
    orig_script = state.script

    def script_with_models():
        s = orig_script()
        if "models" not in s:
            ready = (time.monotonic() - started) * 1000 >= delay_ms
            s["models"] = [alias] if ready else []
        return s

    state.script = script_with_models
    cert, key = opts.get("--ssl-cert-file"), opts.get("--ssl-key-file")
    chat.serve("127.0.0.1", int(opts["--port"]), state, cert, key, announce=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
