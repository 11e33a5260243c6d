#!/usr/bin/env python3
"""Fake pool website for tests: answers scripted routes on 127.0.0.1 at a free port.

Usage: fakesite.py SCRIPT LOG

SCRIPT is a JSON file: {"routes": [{"method": "GET", "path": "/api/config", "status": 200,
"body": "...", "content_type": "application/json"}, ...]}; "body_hex" in place of "body" sends raw
bytes; the options of testing/pyserver/answers.py ("pad_to", "endless", "location") may be added. A
request that matches no route gets 404 "no such route". Every request is appended to LOG
as one JSON line (method, path, user_agent, content_type, body) before it is answered. The port is
printed as "PORT <n>" on the standard output. The server ends when its standard input is closed, so
it never outlives the test that started it.
"""

import http.server
import json
import os
import sys

# Started isolated (-I), which keeps this folder off the module path: the shared loop is found by place.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pyserver"))
import peer  # noqa: E402

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pyserver"))
import answers  # noqa: E402


def main():
    script_path, log_path = sys.argv[1], sys.argv[2]
    with open(script_path, encoding="utf-8") as f:
        routes = json.load(f)["routes"]

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def answer(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
            entry = {
                "method": self.command,
                "path": self.path,
                "user_agent": self.headers.get("User-Agent", ""),
                "content_type": self.headers.get("Content-Type", ""),
                "body": body,
            }
            peer.log_request(log_path, entry)
            route = next((r for r in routes if r.get("method", "GET") == self.command
                          and r["path"] == self.path), None)
            if route is None:
                route = {}
                status, data, ctype = 404, b"no such route", "text/plain"
            else:
                status = route.get("status", 200)
                ctype = route.get("content_type", "application/json")
                if "body_hex" in route:
                    data = bytes.fromhex(route["body_hex"])
                else:
                    data = route.get("body", "").encode("utf-8")
            answers.send(self, status, data, ctype, route)

        do_GET = answer
        do_POST = answer

    peer.serve(Handler)


if __name__ == "__main__":
    main()
