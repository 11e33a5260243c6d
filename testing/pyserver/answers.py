"""How the Python test peers write an answer: as scripted, padded, without end, or as a redirect.

The options come from the peer's script entry:
  "pad_to": N        the body is followed by spaces up to N bytes (JSON white space)
  "endless": true    the body, then spaces without end and without a declared length, until the client
                     hangs up (or a minute has passed)
  "location": PATH   a Location header (with a 3xx status: a redirect)
  "trickle_ms": N    the body, with its declared length, written one byte at a time N ms apart, until
                     the client hangs up
"""

import time

_SPACES = b" " * 65536


def send(handler, status, data, content_type, entry):
    handler.send_response(status)
    handler.send_header("Content-Type", content_type)
    if "location" in entry:
        handler.send_header("Location", entry["location"])
    if entry.get("endless"):
        handler.close_connection = True
        handler.send_header("Connection", "close")
        handler.end_headers()
        deadline = time.monotonic() + 60
        try:
            handler.wfile.write(data)
            while time.monotonic() < deadline:
                handler.wfile.write(_SPACES)
        except OSError:
            pass  # the client stopped reading: what the test wants to see
        return
    pad_to = entry.get("pad_to", 0)
    if len(data) < pad_to:
        data += b" " * (pad_to - len(data))
    handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    try:
        if entry.get("trickle_ms"):
            for i in range(len(data)):
                handler.wfile.write(data[i:i + 1])
                time.sleep(entry["trickle_ms"] / 1000)
        else:
            handler.wfile.write(data)
    except OSError:
        pass  # a client that refuses a declared length hangs up before the body
