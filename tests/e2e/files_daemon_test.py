"""The file routes of a real `quarlo server` on a free loopback port, fetched
with curl and signed by the independent client in ws_client.py.

Usage: files_daemon_test.py <quarlo binary> <scenario>...
Scenarios: download
"""

import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ws_client  # noqa: E402
from ws_client import Failed, check  # noqa: E402
from ws_daemon_test import PHONE, Daemon, write_devices  # noqa: E402

MIB = 1048576
_nonce = [0]


def signed_headers(method, target):
    device, seed = PHONE
    ts = str(int(time.time() * 1000))
    _nonce[0] += 1
    nonce = f"files-e2e-{os.getpid()}-{_nonce[0]}"
    sig = ws_client.sign(seed, f"{method}\n{target}\n{ts}\n{nonce}")
    return {"x-device-id": device, "x-timestamp": ts, "x-nonce": nonce, "x-signature": sig}


def curl(port, target, method="GET"):
    """Status, lower-case headers and body of one request made by curl."""
    cmd = ["curl", "-s", "-S", "--noproxy", "*", "-X", method, "-D", "-", "-o", "-",
           f"http://127.0.0.1:{port}{target}"]
    for name, value in signed_headers(method, target).items():
        cmd += ["-H", f"{name}: {value}"]
    out = subprocess.run(cmd, capture_output=True, timeout=60, check=True).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body


def admin(port, home, method, path, body=None):
    with open(os.path.join(home, ".quarlo", "token")) as f:
        token = f.read().strip()
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                 data=json.dumps(body).encode() if body is not None else None)
    req.add_header("Authorization", f"Bearer {token}")
    if body is not None:
        req.add_header("Content-Type", "application/json")
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(req, timeout=30) as r:
        return r.status, r.read()


def scenario_download(port, home):
    folder = os.path.join(home, "w")
    os.makedirs(folder)
    content = bytes((i * 7 + i // 251) % 256 for i in range(3000000))
    with open(os.path.join(folder, "b.bin"), "wb") as f:
        f.write(content)
    status, _ = admin(port, home, "POST", "/admin/sessions", {"id": "t1", "cwd": folder})
    check(status == 201, f"session started, got {status}")
    try:
        got = b""
        versions = set()
        for offset in (0, MIB, 2 * MIB):
            status, headers, body = curl(port, f"/fs/download?session=t1&path=b.bin&offset={offset}")
            check(status == 200, f"chunk at {offset}: {status} {body[:200]!r}")
            check(headers.get("content-type") == "application/octet-stream", f"type {headers}")
            check(headers.get("content-disposition") == "attachment", f"disposition {headers}")
            check(headers.get("x-content-type-options") == "nosniff", f"nosniff {headers}")
            check(headers.get("cache-control") == "no-store", f"cache {headers}")
            check(headers.get("x-file-size") == "3000000", f"size {headers}")
            versions.add(headers.get("x-file-version"))
            got += body
        check(got == content, "the chunks make the file")
        st = os.stat(os.path.join(folder, "b.bin"))
        text = (f"{st.st_dev}:{st.st_ino}:{st.st_size}:{st.st_mtime_ns // 10**9}."
                f"{st.st_mtime_ns % 10**9}:{st.st_ctime_ns // 10**9}.{st.st_ctime_ns % 10**9}")
        check(versions == {hashlib.sha256(text.encode()).hexdigest()[:32]},
              f"one version by the rule, got {versions}")
        status, _, body = curl(port, "/fs/download?session=t1&path=b.bin&offset=%2B1")
        check((status, body) == (400, b'{"error":"invalid offset"}'), f"offset +1: {status} {body!r}")
        status, _, body = curl(port, "/fs/download?session=t1&path=..%2F.quarlo%2Ftoken")
        check((status, body) == (404, b'{"error":"not found"}'), f"token: {status} {body!r}")
    finally:
        admin(port, home, "DELETE", "/admin/sessions/t1")


SCENARIOS = {"download": scenario_download}


def main():
    binary, scenarios = sys.argv[1], sys.argv[2:]
    with tempfile.TemporaryDirectory() as home:
        write_devices(home)
        daemon = Daemon(binary, home)
        try:
            for name in scenarios:
                started = time.monotonic()
                try:
                    SCENARIOS[name](daemon.port, home)
                except (Failed, subprocess.CalledProcessError) as e:
                    print(f"{name}: FAILED: {e}\ndaemon stderr:\n{''.join(daemon.err)}",
                          file=sys.stderr)
                    sys.exit(1)
                print(f"{name}: ok ({time.monotonic() - started:.1f} s)")
        finally:
            daemon.stop()


if __name__ == "__main__":
    main()
