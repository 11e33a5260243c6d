#!/usr/bin/env python3
"""Fake JSON-RPC bridge for tests: answers scripted calls on 127.0.0.1 at a free port.

Usage: fakebridge.py SCRIPT LOG

SCRIPT is a JSON file {"methods": {"morvane_getBlockTemplate": [ANSWER, ...], ...}}. The calls of one
method take its answers in order; once they run out the last one is given again. An ANSWER is one of
  {"result": VALUE}           -> 200, {"id": <request id>, "jsonrpc": "2.0", "result": VALUE}
  {"error": VALUE}            -> 200, {"error": VALUE, "id": <request id>, "jsonrpc": "2.0"}
  {"body": TEXT}              -> TEXT as it stands ("body_hex" sends raw bytes instead)
with optional "status" (200 by default), "delay_ms" (the answer waits that long) and the options of
testing/pyserver/answers.py ("pad_to", "endless", "location"). A call of a method that has no answers
gets the JSON-RPC error -32601. GET requests are answered like POST requests (their empty body names no
method), so that a call that lost its method and body shows in the log.

Every request is appended to LOG as one JSON line (method, path, peer_port: the client's port, so
calls on one connection share it; content_type, user_agent, body) before it is answered. The port is
printed as "PORT <n>" on the standard output. The server ends when its standard input is closed, so it
never outlives the test that started it.
"""

import http.server
import json
import os
import sys
import threading
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
# Started isolated (-I), which keeps this folder off the module path: the shared modules are found by place.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pyserver"))
import answers  # noqa: E402
import peer  # noqa: E402


def main():
    script_path, log_path = sys.argv[1], sys.argv[2]
    with open(script_path, encoding="utf-8") as f:
        methods = json.load(f)["methods"]
    served = {name: 0 for name in methods}
    lock = threading.Lock()

    def next_answer(method):
        with lock:
            answers = methods.get(method)
            if not answers:
                return None
            n = served[method]
            served[method] = n + 1
            return answers[min(n, len(answers) - 1)]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer_call(self):
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length else b""
            body = raw.decode("utf-8", "replace")
            entry = {
                "method": self.command,
                "path": self.path,
                "peer_port": self.client_address[1],
                "content_type": self.headers.get("Content-Type", ""),
                "user_agent": self.headers.get("User-Agent", ""),
                "body": body,
            }
            peer.log_request(log_path, entry)
            try:
                call = json.loads(body)
                method, call_id = call.get("method"), call.get("id")
            except (ValueError, AttributeError):
                method, call_id = None, None

            answer = next_answer(method)
            if answer is None:
                answer = {"error": {"code": -32601, "message": "Method not found"}}
            if answer.get("delay_ms"):
                time.sleep(answer["delay_ms"] / 1000.0)
            if "result" in answer:
                data = json.dumps({"id": call_id, "jsonrpc": "2.0", "result": answer["result"]}).encode()
            elif "error" in answer:
                data = json.dumps({"error": answer["error"], "id": call_id, "jsonrpc": "2.0"}).encode()
            elif "body_hex" in answer:
                data = bytes.fromhex(answer["body_hex"])
            else:
                data = answer.get("body", "").encode("utf-8")
            answers.send(self, answer.get("status", 200), data, "application/json", answer)

        do_GET = answer_call
        do_POST = answer_call

    peer.serve(Handler)


if __name__ == "__main__":
    main()
