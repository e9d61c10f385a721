"""A phone away from home: a real `quarlo server` with remote access on,
linked to `quarlo-fake-cloud`, which also plays the relay hub on its origin.
The daemon claims a tunnel and holds it; the phone pairs on loopback, then
reaches the daemon only through the hub: its end-to-end channel at
ws://<cloud>/phone/e2e (the hub opens the stream /e2e on the tunnel), and
plain requests at http://<cloud>/phone-http/<path>.

Usage: remote_phone_test.py <quarlo binary> <quarlo-fake-cloud binary>
"""

import asyncio
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import e2e_channel_test  # noqa: E402
import pairing_test  # noqa: E402
import phone  # noqa: E402
from ws_client import Failed, check  # noqa: E402

TIMEOUT = 30.0
CLAIM = "/api/native/tunnel/claim"
TUNNEL = {"hostname": "h.example", "publicUrl": "https://h.example", "token": "tt"}
E2E_REQUIRED = {"error": "e2e_required",
                "message": "this computer accepts only end-to-end encrypted remote connections"}


class FakeCloud:
    """quarlo-fake-cloud with a script; it stops when its standard input closes."""

    def __init__(self, binary, folder):
        script = os.path.join(folder, "cloud.json")
        with open(script, "w") as f:
            json.dump({"routes": [{"method": "POST", "path": CLAIM,
                                   "answers": [{"status": 200, "body": json.dumps(TUNNEL)}]}],
                       "hub": True}, f)
        self.proc = subprocess.Popen([binary, script], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline()
        check(first.startswith("fake cloud listening on 127.0.0.1:"), f"fake cloud: {first!r}")
        self.port = int(first.rsplit(":", 1)[1])
        self.requests = []
        threading.Thread(target=lambda: self.requests.extend(
            json.loads(line) for line in self.proc.stdout), daemon=True).start()

    def stop(self):
        self.proc.stdin.close()
        check(self.proc.wait(20) == 0, "the fake cloud ends cleanly")


def wait_for(what, probe):
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        got = probe()
        if got:
            return got
        time.sleep(0.05)
    raise Failed(f"timed out waiting for {what}")


def remote_status(env):
    try:
        with open(env.path("remote-status.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def scenario(env, cloud):
    linked = env.admin("POST", "/admin/cloud/link", {"url": "https://elsewhere.test",
                                                     "token": "link-tok"})
    check(linked.status == 200, f"link: {linked}")
    status = wait_for("remote access on",
                      lambda: (lambda s: s if s and s.get("state") == "on" else None)(
                          remote_status(env)))
    check(status == {"state": "on", "hostname": "h.example", "pid": env.daemon.proc.pid},
          f"remote-status.json {status}")
    claims = [r for r in cloud.requests if r["target"] == CLAIM]
    check(claims and claims[0]["method"] == "POST"
          and claims[0]["headers"].get("authorization") == "Bearer link-tok",
          f"the claim as the cloud saw it: {claims}")

    # Paired at home; the QR names the tunnel's public address.
    pair = env.admin("POST", "/admin/devices/pair")
    check(pair.status == 201 and pair.json()["qr"]["url"] == "wss://h.example/ws",
          f"pair: {pair}")
    paired = e2e_channel_test.Paired(env)
    started = env.admin("POST", "/admin/sessions", {"id": "far1", "cwd": env.home})
    check(started.status == 201, f"session started: {started}")

    async def away():
        # The channel checks the host's signature with the QR's hk, so a hub
        # that answered by itself would fail here.
        ch = await e2e_channel_test.Channel.open(cloud.port, paired, path="/phone/e2e")
        listed = await ch.request("l", "GET", "/sessions", signed=True)
        check(listed["status"] == 200, f"signed /sessions through the hub: {listed}")
        ids = [s.get("id") for s in json.loads(listed["body"]).get("sessions", [])]
        check("far1" in ids, f"the session in the list: {listed['body']}")
        unsigned = await ch.request("u", "GET", "/sessions")
        check(unsigned["status"] == 401, f"unsigned /sessions through the hub: {unsigned}")
        await ch.ws.close()
    try:
        asyncio.run(away())
    finally:
        env.admin("DELETE", "/admin/sessions/far1")

    # Plain requests through the hub: health is open, the rest wants the channel.
    health = phone.call(cloud.port, "GET", "/phone-http/health")
    check(health.status == 200, f"/phone-http/health: {health}")
    refused = phone.call(cloud.port, "GET", "/phone-http/sessions")
    check(refused.status == 426 and refused.json() == E2E_REQUIRED,
          f"/phone-http/sessions: {refused}")
    # The fake prints what it saw a little after it passed it on.
    bridged = wait_for("the cloud's record of the phone", lambda: (
        lambda seen: seen if len(seen) >= 3 else None)(
            [r["target"] for r in cloud.requests if r["target"].startswith("/phone")]))
    check(bridged == ["/phone/e2e", "/phone-http/health", "/phone-http/sessions"],
          f"the phone went through the cloud's origin: {bridged}")


def main():
    binary, cloud_binary = sys.argv[1], sys.argv[2]
    os.environ.pop("PORT", None)
    home = tempfile.mkdtemp()
    cloud = env = None
    try:
        os.makedirs(os.path.join(home, ".quarlo"), mode=0o700)
        with open(os.path.join(home, ".quarlo", "config.json"), "w") as f:
            json.dump({"remote": True}, f)
        cloud = FakeCloud(cloud_binary, home)
        env = pairing_test.Env(binary, home,
                               {"QUARLO_TEST_CLOUD_ORIGIN": f"http://127.0.0.1:{cloud.port}"})
        scenario(env, cloud)
    except Failed as e:
        err = "".join(env.daemon.err) if env else ""
        print(f"remote phone: FAILED: {e}\ndaemon stderr:\n{err}", file=sys.stderr)
        sys.exit(1)
    finally:
        if env:
            env.daemon.stop()
        if cloud:
            cloud.stop()
        shutil.rmtree(home, ignore_errors=True)
    print("remote phone: ok")


if __name__ == "__main__":
    main()
