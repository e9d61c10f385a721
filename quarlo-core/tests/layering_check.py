#!/usr/bin/env python3
"""Fails when an include in the core library runs against the layering.

Folders, lowest first: lib, platform, foundation, session_host, auth, server,
the subsystem folders, daemon. A file may include headers of its own folder
and of lower ones. The subsystem folders stand side by side and may include
one another as long as no loop forms between them. The terminal emulator
(session_host/emu) knows nothing of the host: it includes only lib/, its own
folder and the wire protocol's records (session_host/protocol.h).
"""
import os
import re
import sys

LEVELS = {
    "lib": 0,
    "platform": 1,
    "foundation": 2,
    "session_host": 3,
    "auth": 4,
    "server": 5,
    "daemon": 7,
}
SUBSYSTEMS = {"session_backend", "live", "devices", "attention", "files", "preview",
              "capture", "usage", "cloud"}
for name in SUBSYSTEMS:
    LEVELS[name] = 6

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(rel):
    parts = rel.split("/")
    if len(parts) < 2:
        return None
    if parts[0] == "session_host" and parts[1] == "emu" and len(parts) > 2:
        return "session_host/emu"
    return parts[0]


def level(folder):
    return LEVELS["session_host"] if folder == "session_host/emu" else LEVELS.get(folder)


def main(src):
    problems = []
    edges = {}
    for dirpath, _, names in os.walk(src):
        for name in sorted(names):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src)
            mine = folder_of(rel)
            if mine is None or level(mine) is None:
                problems.append(f"{rel}: not in a known folder")
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for target in INCLUDE.findall(text):
                theirs = folder_of(target)
                if theirs is None or level(theirs) is None:
                    problems.append(f"{rel}: includes \"{target}\", which names no folder")
                    continue
                if mine == "session_host/emu" and theirs not in ("lib", "session_host/emu") \
                        and target != "session_host/protocol.h":
                    problems.append(f"{rel}: the emulator includes \"{target}\"")
                elif level(theirs) > level(mine):
                    problems.append(f"{rel} ({mine}) includes \"{target}\" ({theirs}), a higher folder")
                elif mine != theirs and mine in SUBSYSTEMS and theirs in SUBSYSTEMS:
                    edges.setdefault(mine, {}).setdefault(theirs, f"{rel} includes \"{target}\"")
    # A loop between subsystem folders.
    state = {}

    def visit(node, trail):
        state[node] = 1
        for nxt, why in edges.get(node, {}).items():
            if state.get(nxt) == 1:
                loop = trail[trail.index(nxt):] if nxt in trail else [nxt]
                problems.append("subsystem folders include one another in a loop: " +
                                " -> ".join(loop + [node, nxt]) + f" ({why})")
            elif state.get(nxt) is None:
                visit(nxt, trail + [node])
        state[node] = 2

    for node in sorted(edges):
        if state.get(node) is None:
            visit(node, [])
    for p in problems:
        print(p)
    return 1 if problems else 0


def self_test():
    """The check itself must be able to fail: a tree with one include of each
    wrong kind is refused, line by line, and the same tree mended passes."""
    import contextlib
    import io
    import tempfile

    files = {
        "lib/a.h": '#include "lib/b.h"\n',
        "lib/b.h": "",
        "foundation/f.h": '#include "server/s.h"\n',
        "server/s.h": '#include "lib/a.h"\n',
        "session_host/emu/e.h": '#include "session_host/host.h"\n#include "session_host/protocol.h"\n',
        "session_host/host.h": "",
        "session_host/protocol.h": "",
        "live/l.h": '#include "devices/d.h"\n',
        "devices/d.h": '#include "live/l.h"\n',
        "daemon/x.cpp": '#include "live/l.h"\n#include "nowhere.h"\n',
    }
    expected = ["foundation/f.h (foundation) includes \"server/s.h\"",
                "session_host/emu/e.h: the emulator includes \"session_host/host.h\"",
                "loop", "daemon/x.cpp: includes \"nowhere.h\""]
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w") as f:
                f.write(text)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            rc = main(root)
        lines = out.getvalue().splitlines()
        missing = [e for e in expected if not any(e in line for line in lines)]
        if rc != 1 or missing or len(lines) != len(expected):
            print("the check missed a wrong include:", missing, lines)
            return 1
        for rel in ("foundation/f.h", "devices/d.h", "daemon/x.cpp"):
            os.remove(os.path.join(root, rel))
        with open(os.path.join(root, "session_host/emu/e.h"), "w") as f:
            f.write('#include "session_host/protocol.h"\n')
        with contextlib.redirect_stdout(io.StringIO()):
            if main(root) != 0:
                print("the check refused a tree that keeps the layering")
                return 1
    return 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(self_test())
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else
                  os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")))
