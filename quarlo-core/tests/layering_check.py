#!/usr/bin/env python3
"""Fails when an include runs against the layering of the three programs.

Given the project's root, it reads quarlo-core/src, quarlo-cli/src and
quarlo-desktop/ (when present). Every include names a folder
(`#include "live/hub.h"`).

The core library, lowest folder first: lib, platform, foundation,
session_host, auth, server, the subsystem folders, daemon. A file may include
headers of its own folder and of lower ones. The subsystem folders stand side
by side and may include one another as long as no loop forms between them.
The terminal emulator (session_host/emu) knows nothing of the host: it
includes only lib/, its own folder and the wire protocol's records
(session_host/protocol.h). The core includes nothing of either program.

The command-line program (quarlo-cli/src) holds main.cpp and folders only:
- app/ (the command tree, output and texts, prompts, child runs) includes the
  core and app/;
- client/, service/ and attach/ include the core, app/ and one another, as
  long as no loop forms between them;
- commands/, menu/ and tui/ include all of the above and one another: they
  are the program's three faces of the same commands (the dispatcher in
  commands/ opens the menu or the full-screen view, `pair` is drawn by tui/,
  and the menu and the view reuse the families' own calls and words);
- main.cpp may include anything.

The desktop program (quarlo-desktop/) includes the core by folder
("lib/files.h") and its own files by their path from the checkout's root
("quarlo-desktop/src/lib/assets.h"), so neither is taken for the other; its
tests also include the core's test harnesses ("support/xvfb.h") and files of
their own folder. It never includes the command-line program: what both need
lives in the core. Its library (src/lib) includes neither the shell
(src/shell) nor GTK, GDK, GLib or WebKit headers: those stay in the shell.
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

# The command-line program's folders and what each may include of its own.
CLI_LEVELS = {"app": 0, "client": 1, "service": 1, "attach": 1,
              "commands": 2, "menu": 2, "tui": 2}
CLI_SIDE_BY_SIDE = {"client", "service", "attach"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s+<([^>]+)>', re.M)
# The toolkit's headers, which the desktop library must not see.
TOOLKIT = ("gtk/", "gdk/", "gdk-pixbuf/", "glib", "gio/", "webkit", "jsc/", "JavaScriptCore/", "libsoup/")
SOURCE = (".h", ".hpp", ".cpp", ".cc", ".c")


def folder_of(rel):
    parts = rel.split("/")
    if len(parts) < 2:
        return None
    if parts[0] == "session_host" and parts[1] == "emu" and len(parts) > 2:
        return "session_host/emu"
    return parts[0]


def level(folder):
    return LEVELS["session_host"] if folder == "session_host/emu" else LEVELS.get(folder)


def sources(top):
    for dirpath, dirnames, names in os.walk(top):
        # Generated and installed page files are not the program's sources.
        dirnames[:] = [d for d in dirnames if d not in ("node_modules", "dist", "build")]
        for name in sorted(names):
            if name.endswith(SOURCE):
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    yield os.path.relpath(path, top), INCLUDE.findall(f.read())


def find_loops(edges, what, problems):
    state = {}

    def visit(node, trail):
        state[node] = 1
        for nxt, why in edges.get(node, {}).items():
            if state.get(nxt) == 1:
                loop = trail[trail.index(nxt):] if nxt in trail else [nxt]
                problems.append(f"{what} include one another in a loop: " +
                                " -> ".join(loop + [node, nxt]) + f" ({why})")
            elif state.get(nxt) is None:
                visit(nxt, trail + [node])
        state[node] = 2

    for node in sorted(edges):
        if state.get(node) is None:
            visit(node, [])


def check_core(src, cli_src, problems):
    edges = {}
    for rel, targets in sources(src):
        mine = folder_of(rel)
        if mine is None or level(mine) is None:
            problems.append(f"quarlo-core/src/{rel}: not in a known folder")
            continue
        for target in targets:
            theirs = folder_of(target)
            if theirs in CLI_LEVELS or os.path.exists(os.path.join(cli_src, target)):
                problems.append(f"quarlo-core/src/{rel}: the core includes \"{target}\" "
                                "of the command-line program")
                continue
            if theirs is None or level(theirs) is None:
                problems.append(f"quarlo-core/src/{rel}: includes \"{target}\", which names no folder")
                continue
            if mine == "session_host/emu" and theirs not in ("lib", "session_host/emu") \
                    and target != "session_host/protocol.h":
                problems.append(f"quarlo-core/src/{rel}: the emulator includes \"{target}\"")
            elif level(theirs) > level(mine):
                problems.append(f"quarlo-core/src/{rel} ({mine}) includes \"{target}\" "
                                f"({theirs}), a higher folder")
            elif mine != theirs and mine in SUBSYSTEMS and theirs in SUBSYSTEMS:
                edges.setdefault(mine, {}).setdefault(theirs, f"{rel} includes \"{target}\"")
    find_loops(edges, "subsystem folders", problems)


def check_cli(src, core_src, problems):
    edges = {}
    for rel, targets in sources(src):
        if rel == "main.cpp":
            continue
        mine = folder_of(rel)
        if mine not in CLI_LEVELS:
            problems.append(f"quarlo-cli/src/{rel}: not in a known folder")
            continue
        for target in targets:
            theirs = folder_of(target)
            if theirs in CLI_LEVELS:
                if CLI_LEVELS[theirs] > CLI_LEVELS[mine] or \
                        (CLI_LEVELS[theirs] == CLI_LEVELS[mine] == 0 and theirs != mine):
                    problems.append(f"quarlo-cli/src/{rel} ({mine}) includes \"{target}\" "
                                    f"({theirs}), a higher folder")
                elif mine != theirs and mine in CLI_SIDE_BY_SIDE and theirs in CLI_SIDE_BY_SIDE:
                    edges.setdefault(mine, {}).setdefault(theirs, f"{rel} includes \"{target}\"")
            elif theirs is None or level(theirs) is None:
                problems.append(f"quarlo-cli/src/{rel}: includes \"{target}\", which names no folder")
    find_loops(edges, "command-line folders", problems)


def check_desktop(top, cli_src, core_src, problems):
    root = os.path.dirname(os.path.abspath(top))
    for rel, targets in sources(top):
        in_lib = rel.startswith("src/lib/")
        in_tests = rel.startswith("tests/")
        for target in targets:
            if "quarlo-cli" in target:
                problems.append(f"quarlo-desktop/{rel}: includes \"{target}\" of the "
                                "command-line program")
                continue
            if target.startswith("quarlo-desktop/"):
                if not os.path.exists(os.path.join(root, target)):
                    problems.append(f"quarlo-desktop/{rel}: includes \"{target}\", which is not there")
                elif in_lib and not target.startswith("quarlo-desktop/src/lib/"):
                    problems.append(f"quarlo-desktop/{rel}: the desktop library includes \"{target}\"")
                continue
            if target.startswith("quarlo-core/"):
                problems.append(f"quarlo-desktop/{rel}: includes \"{target}\" by its path; the core's "
                                "headers are included by folder (\"lib/files.h\")")
                continue
            if in_tests and (folder_of(target) == "support" or
                             os.path.exists(os.path.join(top, os.path.dirname(rel), target))):
                continue
            theirs = folder_of(target)
            if theirs in CLI_LEVELS or os.path.exists(os.path.join(cli_src, target)):
                problems.append(f"quarlo-desktop/{rel}: includes \"{target}\" of the "
                                "command-line program; what both need lives in the core")
            elif theirs is None or level(theirs) is None:
                problems.append(f"quarlo-desktop/{rel}: includes \"{target}\", which names no folder")
        if in_lib:
            with open(os.path.join(top, rel), encoding="utf-8", errors="replace") as f:
                for header in SYSTEM_INCLUDE.findall(f.read()):
                    if header.startswith(TOOLKIT):
                        problems.append(f"quarlo-desktop/{rel}: the desktop library includes <{header}>")


def main(root):
    core_src = os.path.join(root, "quarlo-core", "src")
    cli_src = os.path.join(root, "quarlo-cli", "src")
    desktop = os.path.join(root, "quarlo-desktop")
    problems = []
    check_core(core_src, cli_src, problems)
    if os.path.isdir(cli_src):
        check_cli(cli_src, core_src, problems)
    if os.path.isdir(desktop):
        check_desktop(desktop, cli_src, core_src, problems)
    for p in problems:
        print(p)
    return 1 if problems else 0


def self_test():
    """The check itself must be able to fail: a tree with one include of each
    wrong kind is refused, line by line, and the same tree mended passes."""
    import contextlib
    import io
    import tempfile

    core = "quarlo-core/src/"
    cli = "quarlo-cli/src/"
    desk = "quarlo-desktop/src/"
    files = {
        core + "lib/a.h": '#include "lib/b.h"\n',
        core + "lib/b.h": "",
        core + "foundation/f.h": '#include "server/s.h"\n',
        core + "server/s.h": '#include "lib/a.h"\n',
        core + "session_host/emu/e.h": '#include "session_host/host.h"\n#include "session_host/protocol.h"\n',
        core + "session_host/host.h": "",
        core + "session_host/protocol.h": "",
        core + "live/l.h": '#include "devices/d.h"\n',
        core + "devices/d.h": '#include "live/l.h"\n',
        core + "daemon/x.cpp": '#include "live/l.h"\n#include "nowhere.h"\n',
        core + "daemon/y.cpp": '#include "app/cli_output.h"\n',
        cli + "main.cpp": '#include "commands/commands.h"\n#include "tui/manager.h"\n',
        cli + "app/cli_output.h": '#include "lib/a.h"\n',
        cli + "app/command_tree.cpp": '#include "app/cli_output.h"\n#include "commands/commands.h"\n',
        cli + "client/admin_client.h": '#include "service/service_control.h"\n',
        cli + "service/service_control.h": '#include "client/admin_client.h"\n',
        cli + "attach/native_attach.cpp": '#include "tui/manager.h"\n',
        cli + "commands/commands.h": '#include "tui/manager.h"\n#include "client/admin_client.h"\n',
        cli + "tui/manager.h": '#include "commands/commands.h"\n#include "app/cli_output.h"\n',
        cli + "menu/simple_menu.cpp": '#include "commands/commands.h"\n',
        cli + "stray.cpp": "",
        desk + "lib/paths.cpp": '#include "quarlo-desktop/src/lib/paths.h"\n#include "lib/a.h"\n'
                                '#include <string>\n',
        desk + "lib/paths.h": "",
        desk + "lib/view.cpp": '#include "quarlo-desktop/src/shell/window.h"\n#include <gtk/gtk.h>\n',
        desk + "shell/window.h": '#include "app/cli_output.h"\n',
        desk + "shell/window.cpp": '#include "../../quarlo-cli/src/app/cli_output.h"\n'
                                   '#include "quarlo-desktop/src/lib/paths.h"\n#include <gtk/gtk.h>\n',
        desk + "shell/stray.cpp": '#include "shell/window.h"\n#include "quarlo-core/src/lib/a.h"\n'
                                  '#include "quarlo-desktop/src/shell/gone.h"\n',
    }
    expected = ["quarlo-core/src/foundation/f.h (foundation) includes \"server/s.h\"",
                "quarlo-core/src/session_host/emu/e.h: the emulator includes \"session_host/host.h\"",
                "subsystem folders include one another in a loop",
                "quarlo-core/src/daemon/x.cpp: includes \"nowhere.h\"",
                "quarlo-core/src/daemon/y.cpp: the core includes \"app/cli_output.h\"",
                "quarlo-cli/src/app/command_tree.cpp (app) includes \"commands/commands.h\"",
                "command-line folders include one another in a loop",
                "quarlo-cli/src/attach/native_attach.cpp (attach) includes \"tui/manager.h\"",
                "quarlo-cli/src/stray.cpp: not in a known folder",
                "quarlo-desktop/src/shell/window.h: includes \"app/cli_output.h\"",
                "quarlo-desktop/src/shell/window.cpp: includes \"../../quarlo-cli/src/app/cli_output.h\"",
                "quarlo-desktop/src/lib/view.cpp: the desktop library includes \"quarlo-desktop/src/shell/window.h\"",
                "quarlo-desktop/src/lib/view.cpp: the desktop library includes <gtk/gtk.h>",
                "quarlo-desktop/src/shell/stray.cpp: includes \"shell/window.h\", which names no folder",
                "quarlo-desktop/src/shell/stray.cpp: includes \"quarlo-core/src/lib/a.h\" by its path",
                "quarlo-desktop/src/shell/stray.cpp: includes \"quarlo-desktop/src/shell/gone.h\", which is not there"]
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
        for rel in (core + "foundation/f.h", core + "devices/d.h", core + "daemon/x.cpp",
                    core + "daemon/y.cpp", cli + "app/command_tree.cpp",
                    cli + "service/service_control.h", cli + "attach/native_attach.cpp",
                    cli + "stray.cpp", desk + "shell/window.h", desk + "lib/view.cpp", desk + "shell/stray.cpp"):
            os.remove(os.path.join(root, rel))
        with open(os.path.join(root, core + "session_host/emu/e.h"), "w") as f:
            f.write('#include "session_host/protocol.h"\n')
        with open(os.path.join(root, desk + "shell/window.cpp"), "w") as f:
            f.write('#include "quarlo-desktop/src/lib/paths.h"\n#include "lib/a.h"\n#include <gtk/gtk.h>\n')
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            if main(root) != 0:
                print("the check refused a tree that keeps the layering:", out.getvalue())
                return 1
    return 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(self_test())
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else
                  os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")))
