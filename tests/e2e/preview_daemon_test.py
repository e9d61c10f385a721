"""Web previews against a real `quarlo server` on a free loopback port, with
Python's own http.server as the development server and curl as the phone's
browser: a phone asks for a token, the query token becomes a cookie, pages
and their follow-up requests come through the preview listener, rewritten
for the address the browser used.

Each scenario gets a daemon of its own with a temporary HOME.
Usage: preview_daemon_test.py <quarlo binary> <scenario>...
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import phone  # noqa: E402
import ws_client  # noqa: E402
import ws_daemon_test  # noqa: E402
from pairing_test import run_scenarios  # noqa: E402
from ws_client import check  # noqa: E402

PHONE = ("phone-1", 31)
TOKEN = re.compile(r"^[A-Za-z0-9_-]{24}$")


def write_devices(home):
    data = os.path.join(home, ".quarlo")
    os.makedirs(data, mode=0o700, exist_ok=True)
    device_id, seed = PHONE
    record = {"id": device_id, "label": device_id, "createdAt": "2026-01-01T00:00:00Z",
              "publicKey": ws_client.public_key_text(seed)}
    path = os.path.join(data, "device-keys.json")
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        json.dump([record], f)


class DevServer:
    """python3 -m http.server on 127.0.0.1 serving a folder of its own."""

    def __init__(self, files):
        self.dir = tempfile.mkdtemp()
        for name, text in files.items():
            with open(os.path.join(self.dir, name), "w") as f:
                f.write(text)
        self.port = ws_daemon_test.free_port()
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", "-u", "-m", "http.server", str(self.port), "--bind", "127.0.0.1",
             "--directory", self.dir],
            cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        for line in self.proc.stdout:
            if "Serving HTTP" in line:
                break
        else:
            raise ws_client.Failed("http.server did not start")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


def curl(*args):
    # Bytes, decoded here: text mode would turn the answer's CR LF into LF.
    r = subprocess.run(["curl", "-s", "--max-time", "30", *args], capture_output=True)
    check(r.returncode == 0, f"curl {args}: exit {r.returncode} {r.stderr!r}")
    return r.stdout.decode()


def ask_token(env, port):
    p = phone.Phone(env.port, ws_client.device_key(PHONE[1]))
    p.device_id = PHONE[0]
    return p.signed("POST", "/preview-token", {"port": port})


PAGE = ('<html><a href="http://localhost:3000/x">1</a><a href="http://localhost:3000/y">2</a>'
        '<a href="http://localhost:3000/z">3</a></html>')


def curl_gets_the_page(env):
    dev = DevServer({"page.html": PAGE, "plain.txt": "plain text"})
    try:
        r = ask_token(env, dev.port)
        check(r.status == 200, f"token: {r}")
        check(r.keys() == ["allow", "previewPort", "previewTunnel", "token"], f"keys: {r.keys()}")
        body = r.json()
        check(body["allow"] == [3000, 3001, 4200, 4321, 5173, 8000, 8080], f"allow: {body}")
        check(body["previewTunnel"] is None, f"tunnel: {body}")
        check(TOKEN.match(body["token"]) is not None, f"token: {body}")
        p, t = body["previewPort"], body["token"]
        status = env.admin("GET", "/admin/status")
        check(status.json()["previewPort"] == p, f"status: {status.text}")

        # The query token becomes a cookie by a redirect.
        head = curl("-i", f"http://127.0.0.1:{p}/plain.txt?pt={t}&a=1")
        check(head.startswith("HTTP/1.1 302 Found\r\nLocation: /plain.txt?a=1\r\n"), head)
        check(f"Set-Cookie: pv={t}; Path=/; HttpOnly; SameSite=Lax\r\n" in head, head)
        # A browser follows it with the cookie.
        jar = os.path.join(env.home, "jar")
        check(curl("-L", "-c", jar, "-b", jar, f"http://127.0.0.1:{p}/plain.txt?pt={t}")
              == "plain text", "followed redirect")
        # The cookie alone, two pages on one kept connection; the page is
        # pointed at the address curl used.
        both = curl("-b", f"pv={t}", f"http://127.0.0.1:{p}/plain.txt",
                    f"http://127.0.0.1:{p}/page.html")
        want = PAGE.replace("http://localhost:3000", f"http://127.0.0.1:{p}")
        check(both == "plain text" + want, both)
        # Without a token: the proxy's own 401.
        check(curl(f"http://127.0.0.1:{p}/plain.txt") == "preview: unauthorized", "401")
    finally:
        dev.stop()


def ports_lists_the_dev_server(env):
    dev = DevServer({"index.html": "<html><title>Dev\n  App</title></html>"})
    try:
        p = phone.Phone(env.port, ws_client.device_key(PHONE[1]))
        p.device_id = PHONE[0]
        r = p.signed("GET", "/preview/ports")
        check(r.status == 200, f"ports: {r}")
        entries = r.json()["ports"]
        mine = [e for e in entries if e["port"] == dev.port]
        want = {"cwd": os.path.realpath(dev.dir), "inSessionFolder": False, "kind": "html",
                "ownedBySession": False, "pid": dev.proc.pid, "port": dev.port,
                "printedBySession": False, "process": "python3", "score": 15, "title": "Dev App"}
        check(mine == [want], f"entry: {mine}")
        check(all(e["port"] != env.port for e in entries), f"own port listed: {entries}")
        # Sorted keys, every key present.
        check(all(list(e.keys()) == sorted(want.keys()) for e in entries), f"keys: {entries}")
    finally:
        dev.stop()


SCENARIOS = {"curl": curl_gets_the_page, "ports": ports_lists_the_dev_server}
BEFORE_START = {"curl": write_devices, "ports": write_devices}


def main():
    run_scenarios(sys.argv[1], sys.argv[2:], SCENARIOS, BEFORE_START)


if __name__ == "__main__":
    main()
