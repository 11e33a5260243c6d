#!/usr/bin/env python3
"""Runs a command with a new pseudo-terminal as its standard streams and ends with its exit status.

Usage: on_terminal.py COMMAND [ARGUMENTS...]

For the tests of console services under Wine, which gives a program a console only when it starts on
a terminal. What the command writes is copied to our standard output; the command is ended after 120 s.
"""
import os
import select
import subprocess
import sys
import time

TIME_LIMIT = 120


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    master, slave = os.openpty()
    try:
        child = subprocess.Popen(sys.argv[1:], stdin=slave, stdout=slave, stderr=slave,
                                 start_new_session=True)
    finally:
        os.close(slave)
    deadline = time.monotonic() + TIME_LIMIT
    out = sys.stdout.buffer
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([master], [], [], min(left, 1.0))
        if not ready:
            if child.poll() is not None:
                break
            continue
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: every holder of the terminal has closed it
            break
        if not chunk:
            break
        out.write(chunk)
    out.flush()
    os.close(master)
    try:
        status = child.wait(timeout=max(1.0, deadline - time.monotonic()))
        if status != 0:
            print(f"on_terminal.py: the command ended with status {status}", file=sys.stderr)
        return status
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
        print("on_terminal.py: time limit reached", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
