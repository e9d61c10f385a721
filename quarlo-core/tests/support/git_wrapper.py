#!/usr/bin/python3
"""A stand-in for `git` that tests put first on PATH: it notes every call
(its arguments, hex-encoded so any bytes survive, the two variables the
push sets, the descriptors above 2 it was given and the signals it starts
with blocked or ignored) in the file GITWRAP_LOG, can sleep before or fail one subcommand
(GITWRAP_SLEEP="commit:3", GITWRAP_FAIL="rev-parse", saying GITWRAP_FAIL_TEXT
when set), and then runs the real git named by GITWRAP_REAL with the same
arguments."""

import json
import os
import sys
import time


def given_fds():
    found = []
    for fd in range(3, 1024):
        try:
            os.fstat(fd)
            found.append(fd)
        except OSError:
            pass
    return found


def signal_masks():
    masks = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("SigBlk", "SigIgn"):
                masks[key] = int(value.strip(), 16)
    return masks


fds = given_fds()
args = [os.fsencode(a) for a in sys.argv[1:]]
sub = args[2].decode(errors="replace") if len(args) > 2 and args[0] == b"-C" else ""
log = os.environ.get("GITWRAP_LOG")
if log:
    record = {"argv": [a.hex() for a in args],
              "env": {k: os.environ.get(k) for k in ("GIT_TERMINAL_PROMPT", "GIT_SSH_COMMAND")},
              "fds": fds, **signal_masks()}
    with open(log, "a") as f:
        f.write(json.dumps(record) + "\n")
sleep = os.environ.get("GITWRAP_SLEEP", "")
if sleep and sleep.split(":")[0] == sub:
    time.sleep(float(sleep.split(":")[1]))
if os.environ.get("GITWRAP_FAIL") == sub:
    sys.stderr.write(os.environ.get("GITWRAP_FAIL_TEXT", "fatal: failing on purpose") + "\n")
    sys.exit(128)
real = os.environ["GITWRAP_REAL"]
os.execv(real, [real] + sys.argv[1:])
