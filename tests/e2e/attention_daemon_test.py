"""Attention on a real `quarlo server`: a viewed agent session that prints
shows as running in the phone's session list, a plain shell that prints as
much stays idle, and an agent whose program ends leaves the list.

The daemon gets a temporary HOME with the test's device and an agents.json
that defines the agent "fake": a small script that says it is ready, prints
500 bytes when given a line and ends at the next one.
Usage: attention_daemon_test.py <quarlo binary>
"""

import asyncio
import http.client
import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ws_client  # noqa: E402
import ws_daemon_test  # noqa: E402

FAKE_AGENT = (
    "echo ready\n"
    "read line\n"
    "i=0; while [ $i -lt 10 ]; do printf 'fake agent output line %02d, fifty bytes long, ok..\\n' $i;"
    " i=$((i+1)); done\n"
    "read line\n"
)
DEVICE, SEED = ws_daemon_test.PHONE
WAIT = 20.0


def request(port, method, path, headers=None, body=None):
    # A plain connection: no proxy may stand between the test and loopback.
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
    payload = json.dumps(body).encode() if body is not None else None
    h = dict(headers or {})
    if payload is not None:
        h["Content-Type"] = "application/json"
    conn.request(method, path, body=payload, headers=h)
    r = conn.getresponse()
    data = r.read().decode()
    conn.close()
    return r.status, data


def signed(path, method="GET"):
    stamp = str(int(time.time() * 1000))
    nonce = os.urandom(16).hex()
    return {"x-device-id": DEVICE, "x-timestamp": stamp, "x-nonce": nonce,
            "x-signature": ws_client.sign(SEED, f"{method}\n{path}\n{stamp}\n{nonce}")}


def sessions(port):
    status, body = request(port, "GET", "/sessions", signed("/sessions"))
    ws_client.check(status == 200, f"GET /sessions: {status} {body}")
    return {s["id"]: s for s in json.loads(body)["sessions"]}, body


def wait_for(what, probe):
    deadline = time.monotonic() + WAIT
    while True:
        got = probe()
        if got:
            return got
        if time.monotonic() > deadline:
            raise ws_client.Failed(f"{what}: not seen")
        time.sleep(0.05)


async def attached(port, session):
    ws = await ws_client.connect(port)
    await ws_client.authenticate(ws, DEVICE, SEED)
    await ws_client.send_json(ws, {"type": "attach", "sessionId": session, "cols": 100, "rows": 30})
    return ws


async def scenario(port, token, home):
    admin = {"Authorization": f"Bearer {token}"}
    for sid, agent in (("f1", "fake"), ("sh1", "shell")):
        status, body = request(port, "POST", "/admin/sessions", admin,
                               {"id": sid, "cwd": home, "agent": agent})
        ws_client.check(status == 201, f"start {sid}: {status} {body}")

    # The agent, viewed: running once its output counts.
    agent = await attached(port, "f1")
    await ws_client.collect_until(agent, ws_client.screen_has("ready"), "the fake agent's ready")
    await ws_client.send_json(agent, {"type": "stdin", "data": "go\r"})
    await ws_client.collect_until(agent, ws_client.screen_has("line 09"), "the fake agent's output")
    listed = wait_for("f1 running",
                      lambda: (lambda s: s if s[0]["f1"]["attention"]["state"] == "running"
                               else None)(sessions(port)))
    state = listed[0]["f1"]["attention"]
    ws_client.check(list(state) == ["state", "since"] and isinstance(state["since"], int),
                    f"the running state: {state}")
    ws_client.check('"attention":{"state":"running","since":' in listed[1], listed[1])

    # A shell that prints as much, seen by its viewer: still idle.
    shell = await attached(port, "sh1")
    await ws_client.send_json(shell, {"type": "stdin", "data": "printf '%0500d\\n' 7\r"})
    await ws_client.collect_until(shell, ws_client.screen_has("0" * 499 + "7"), "500 bytes")
    state = sessions(port)[0]["sh1"]["attention"]
    ws_client.check(state["state"] == "idle", f"the shell's state: {state}")

    # The agent's program ends: the viewer is told, and the session leaves the list.
    await ws_client.send_json(agent, {"type": "stdin", "data": "end\r"})
    await ws_client.collect_until(agent, lambda out, m: m.get("type") == "exit", "exit")
    wait_for("f1 gone", lambda: "f1" not in sessions(port)[0])
    await agent.close()
    await shell.close()


def main():
    binary = sys.argv[1]
    with tempfile.TemporaryDirectory() as home:
        ws_daemon_test.write_devices(home)
        data = os.path.join(home, ".quarlo")
        script = os.path.join(home, "fake.sh")
        with open(script, "w") as f:
            f.write(FAKE_AGENT)
        with open(os.path.join(data, "agents.json"), "w") as f:
            json.dump([{"id": "fake", "label": "Fake", "command": f"sh {script}"}], f)
        os.environ["SHELL"] = "/bin/sh"
        daemon = ws_daemon_test.Daemon(binary, home)
        try:
            with open(os.path.join(data, "token")) as f:
                token = f.read().strip()
            started = time.monotonic()
            asyncio.run(scenario(daemon.port, token, home))
            print(f"attention: ok ({time.monotonic() - started:.1f} s)")
        except ws_client.Failed as e:
            print(f"attention: FAILED: {e}\ndaemon stderr:\n{''.join(daemon.err)}", file=sys.stderr)
            sys.exit(1)
        finally:
            daemon.stop()
            # The daemon never owns its session hosts: end them here.
            for sid in ("f1", "sh1"):
                kill_host(home, sid)


def kill_host(home, session):
    """Ends the session host of `session` found through /proc, if it still runs."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if b"session-host" in argv and session.encode() in argv and \
                f"HOME={home}".encode() in env:
            try:
                os.kill(int(pid), 9)
            except OSError:
                pass


if __name__ == "__main__":
    main()
