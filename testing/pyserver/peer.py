"""The server loop of the Python test peers (fakesite.py, fakebridge.py).

A peer binds 127.0.0.1 at a free port, prints "PORT <n>" on its standard output and ends when its
standard input is closed, so it never outlives the process that started it. Every request is appended
to the request log as one JSON line before it is answered.
"""

import http.server
import json
import sys
import threading

_log_lock = threading.Lock()


def log_request(log_path, entry):
    with _log_lock, open(log_path, "a", encoding="utf-8") as log:
        log.write(json.dumps(entry) + "\n")


def serve(handler_class):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler_class)
    server.daemon_threads = True
    print(f"PORT {server.server_address[1]}", flush=True)

    def stop_on_eof():
        sys.stdin.read()
        server.shutdown()

    threading.Thread(target=stop_on_eof, daemon=True).start()
    server.serve_forever(poll_interval=0.05)
