"""The session socket of a real `quarlo server` on a free loopback port,
played by the independent client in ws_client.py.

The daemon gets a temporary HOME whose device-keys.json holds the test's
devices before it starts. Usage: ws_daemon_test.py <quarlo binary> <scenario>...
"""

import hashlib
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ws_client  # noqa: E402

PHONE = ("phone-1", 7)
# A device that may open only session "s2".
SCOPED = ("phone-scoped", 8)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_devices(home):
    data = os.path.join(home, ".quarlo")
    os.makedirs(data, mode=0o700, exist_ok=True)
    records = []
    for (device_id, seed), allowed in ((PHONE, None), (SCOPED, ["s2"])):
        r = {"id": device_id, "label": device_id, "createdAt": "2026-01-01T00:00:00Z",
             "publicKey": ws_client.public_key_text(seed)}
        if allowed is not None:
            r.update(role="full", allowedSessions=allowed)
        records.append(r)
    path = os.path.join(data, "device-keys.json")
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        json.dump(records, f)


class Daemon:
    def __init__(self, binary, home, env_extra=None):
        self.port = free_port()
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("QUARLO_") or k == "QUARLO_FORBID_REAL_HOME"}
        env.update(HOME=home, QUARLO_BIND_HOST="127.0.0.1")
        env.update(env_extra or {})
        self.proc = subprocess.Popen([binary, "server", "--port", str(self.port)], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.err = []
        threading.Thread(target=lambda: self.err.extend(self.proc.stderr), daemon=True).start()
        for line in self.proc.stdout:
            if "listening on" in line:
                break
        else:
            raise ws_client.Failed(f"the daemon did not start: {''.join(self.err)}")
        threading.Thread(target=lambda: [None for _ in self.proc.stdout], daemon=True).start()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Args:
    pass


def host_socket_ready(home, session):
    key = hashlib.sha256(session.encode()).hexdigest()[:12] + ".sock"
    home_hash = hashlib.sha256(home.encode()).hexdigest()[:8]
    dirs = [os.path.join(home, ".quarlo", "run")]
    tmpdir = os.environ.get("TMPDIR")
    if tmpdir:
        dirs.append(os.path.join(tmpdir, f"quarlo-{home_hash}"))
    dirs.append(f"/tmp/quarlo-{os.getuid()}-{home_hash}")
    candidates = [os.path.join(d, "h", key) for d in dirs]
    for path in candidates:
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.connect(path)
                return True
        except OSError:
            pass
    return False


def start_host(binary, home, session):
    """A session host running a shell, started the way the daemon starts one."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUARLO_")}
    env.update(HOME=home, SHELL="/bin/sh", PS1="$ ")
    proc = subprocess.Popen([binary, "session-host", session, "--cwd", home, "--command",
                             "/bin/sh"], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    deadline = time.monotonic() + 20
    while not host_socket_ready(home, session):
        if proc.poll() is not None or time.monotonic() > deadline:
            raise ws_client.Failed(f"session host {session} did not start")
        time.sleep(0.05)
    return proc


def main():
    binary, scenarios = sys.argv[1], sys.argv[2:]
    with tempfile.TemporaryDirectory() as home:
        write_devices(home)
        daemon = Daemon(binary, home)
        hosts = []
        try:
            for name in scenarios:
                a = Args()
                a.port = daemon.port
                a.device, a.seed = SCOPED if name == "scope" else PHONE
                a.session = "s1"
                if name in ("attach", "flood"):
                    a.session = "live-" + name
                    hosts.append(start_host(binary, home, a.session))
                a.pause = 3.0
                a.native_attach = True
                run = ws_client.SCENARIOS[name]
                started = time.monotonic()
                try:
                    if ws_client.asyncio.iscoroutinefunction(run):
                        ws_client.asyncio.run(run(a))
                    else:
                        run(a)
                except ws_client.Failed as e:
                    print(f"{name}: FAILED: {e}\ndaemon stderr:\n{''.join(daemon.err)}",
                          file=sys.stderr)
                    sys.exit(1)
                print(f"{name}: ok ({time.monotonic() - started:.1f} s)")
        finally:
            daemon.stop()
            for h in hosts:
                h.kill()
                h.wait()


if __name__ == "__main__":
    main()
