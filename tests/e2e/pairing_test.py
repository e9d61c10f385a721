"""Pairing against a real `quarlo server` on a free loopback port: the
administrator's pairing code and QR payload, and phones (phone.py)
redeeming codes at /devices/register.

Each scenario gets a daemon of its own with a temporary HOME.
Usage: pairing_test.py <quarlo binary> <scenario>...
"""

import base64
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import phone  # noqa: E402
import ws_daemon_test  # noqa: E402
from ws_client import Failed, check  # noqa: E402

DASH = "\u2014"
SPENT = ('{"error":"this pairing code has already been used ' + DASH +
         ' generate a new QR","reason":"spent"}')
EXPIRED = ('{"error":"this pairing code has expired ' + DASH +
           ' generate a new QR","reason":"expired"}')
UNKNOWN = '{"error":"invalid or expired pairing code","reason":"unknown"}'
REQUIRED = '{"error":"code + publicKey required"}'
TOO_MANY = '{"error":"too many failed attempts"}'
FLAGS = ("canCreate", "canWriteFiles", "canGit", "canCapture", "canKill", "canPreview",
         "canBrowseFiles", "canReadHistory", "canPush")
MS_TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")


class Env:
    def __init__(self, binary, home, env_extra=None):
        self.binary = binary
        self.home = home
        self.data = os.path.join(home, ".quarlo")
        self.daemon = ws_daemon_test.Daemon(binary, home, env_extra)
        self.port = self.daemon.port
        with open(os.path.join(self.data, "token")) as f:
            self.token = f.read().strip()

    def path(self, name):
        return os.path.join(self.data, name)

    def admin(self, method, path, body=None, headers=None, content_type="application/json"):
        hdrs = {"Authorization": f"Bearer {self.token}"}
        hdrs.update(headers or {})
        return phone.call(self.port, method, path, body, hdrs, content_type)

    def pair(self, body=None, content_type="application/json"):
        r = self.admin("POST", "/admin/devices/pair", body, content_type=content_type)
        check(r.status == 201, f"pair: 201, got {r}")
        return r.json()["code"]

    def entries(self):
        with open(self.path("pairing.json")) as f:
            return json.load(f)

    def devices(self):
        with open(self.path("device-keys.json")) as f:
            return {d["id"]: d for d in json.load(f)}

    def stderr_has(self, text, timeout=20.0):
        # The line is written before the answer; the reader thread may lag.
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in "".join(self.daemon.err):
                return True
            time.sleep(0.02)
        return False

    def phone(self):
        return phone.Phone(self.port)


def expect(r, status, body=None, what=""):
    check(r.status == status, f"{what}: {status}, got {r}")
    if body is not None:
        check(r.text == body, f"{what}: body {body!r}, got {r.text!r}")


def sha256_hex(text):
    return hashlib.sha256(text.encode()).hexdigest()


def add_expired_code(env):
    """A code that lapsed a minute ago, written into pairing.json."""
    code = "expired-code-for-tests"
    entries = env.entries()
    entries.append({"codeHash": sha256_hex(code), "label": "pair",
                    "expiresAt": int(time.time() * 1000) - 60000})
    with open(env.path("pairing.json"), "w") as f:
        json.dump(entries, f)
    return code


# ---- the administrator's code ----


def scenario_pair(env):
    before = int(time.time() * 1000)
    r = env.admin("POST", "/admin/devices/pair")
    after = int(time.time() * 1000)
    expect(r, 201, what="pair without a body")
    check(r.keys() == ["code", "qr", "ttlMs"], f"members {r.keys()}")
    answer = r.json()
    code, qr = answer["code"], answer["qr"]
    check(answer["ttlMs"] == 900000, f"ttlMs {answer['ttlMs']!r}")
    check(re.fullmatch(r"[A-Za-z0-9_-]{22}", code), f"code {code!r}")
    qr_keys = [k for k, _ in json.loads(r.text, object_pairs_hook=list)[1][1]]
    check(qr_keys == ["hid", "hk", "pair", "url", "v"], f"qr members {qr_keys}")
    check(qr["v"] == 1 and qr["pair"] == code, f"qr {qr}")
    with open(env.path("host-id")) as f:
        check(qr["hid"] == f.read().strip(), f"hid {qr['hid']!r}")
    check(re.fullmatch(r"[A-Za-z0-9_-]{43}", qr["hk"]), f"hk {qr['hk']!r}")
    with open(env.path("host-key"), "rb") as f:
        seed = f.read()[:32]
    host_public = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    check(base64.urlsafe_b64decode(qr["hk"] + "=") == host_public, "hk is the host key")
    # Started with --port and without PORT: the address carries the bound port.
    check(qr["url"].startswith("ws://") and qr["url"].endswith(f":{env.port}/ws"),
          f"url {qr['url']!r}")

    mode = stat.S_IMODE(os.stat(env.path("pairing.json")).st_mode)
    check(mode == 0o600, f"pairing.json mode {oct(mode)}")
    with open(env.path("pairing.json")) as f:
        check(code not in f.read(), "the code itself is never stored")
    newest = env.entries()[-1]
    check(newest["label"] == "pair" and newest["codeHash"] == sha256_hex(code), f"entry {newest}")
    check(before + 900000 <= newest["expiresAt"] <= after + 900000, f"expiresAt {newest}")
    check("deviceTtlDays" not in newest and "allowedRoots" not in newest, f"entry {newest}")

    # The same host key and id from call to call.
    again = env.admin("POST", "/admin/devices/pair").json()["qr"]
    check((again["hk"], again["hid"]) == (qr["hk"], qr["hid"]), "stable host key and id")


def scenario_pair_command(env):
    """`quarlo pair`: the code it prints pairs a phone, once."""
    run_env = {k: v for k, v in os.environ.items()
               if not k.startswith("QUARLO_") or k == "QUARLO_FORBID_REAL_HOME"}
    for name in ("NO_QR", "NO_COLOR", "PORT"):
        run_env.pop(name, None)
    run_env["HOME"] = env.home
    r = subprocess.run([env.binary, "pair", "--port", str(env.port)], env=run_env,
                       capture_output=True, text=True, timeout=60)
    check(r.returncode == 0 and r.stderr == "", f"pair: {r.returncode} {r.stderr!r}")
    address = re.search(r"^Address: {8}(\S+)$", r.stdout, re.M)
    code = re.search(r"^One-time code: {2}(\S+)$", r.stdout, re.M)
    check(address and code, f"no address or code in {r.stdout!r}")
    check(address.group(1).startswith("ws://") and address.group(1).endswith(f":{env.port}/ws"),
          f"address {address.group(1)!r}")
    expect(phone.Phone(env.port).register(code.group(1)), 201, what="the printed code")
    expect(phone.Phone(env.port).register(code.group(1)), 401, SPENT, "the printed code again")


def scenario_pair_body(env):
    def stored(body, content_type="application/json"):
        code = env.pair(body, content_type)
        newest = env.entries()[-1]
        check(newest["codeHash"] == sha256_hex(code), "the newest entry is the new code")
        return newest

    check(stored({"label": "  Office "})["label"] == "Office", "label trimmed")
    check(stored({"label": "   "})["label"] == "pair", "blank label")
    check(stored({"label": 7})["label"] == "pair", "label not text")
    half = stored({"ttlDays": 0.5})["deviceTtlDays"]
    check(half == 0.5, f"ttlDays 0.5: {half!r}")
    thirty = stored({"ttlDays": 30})["deviceTtlDays"]
    check(type(thirty) is float and thirty == 30.0, f"ttlDays 30 written as 30.0: {thirty!r}")
    check("deviceTtlDays" not in stored({"ttlDays": None}), "null: no lifetime")
    check("allowedRoots" not in stored({"allowedRoots": []}), "[]: no restriction")
    check(stored({"allowedRoots": [env.home]})["allowedRoots"] == [os.path.realpath(env.home)],
          "folders stored normalised")
    for text in ("not json", "[1, 2]", '"text"'):
        newest = stored(text)
        check(newest["label"] == "pair" and "deviceTtlDays" not in newest, f"{text!r}: defaults")
    check(stored({"label": "Any type"}, "text/plain")["label"] == "Any type",
          "the body is read whatever its content type")

    refusals = [
        ({"ttlDays": 0}, '{"error":"ttlDays must be a positive number"}'),
        ({"ttlDays": -1}, '{"error":"ttlDays must be a positive number"}'),
        ({"ttlDays": "7"}, '{"error":"ttlDays must be a positive number"}'),
        ({"ttlDays": True}, '{"error":"ttlDays must be a positive number"}'),
        ({"allowedRoots": "x"},
         '{"error":"allowedRoots must be null or an array of absolute paths"}'),
        ({"allowedRoots": ["rel"]}, '{"error":"\\"rel\\" must be an absolute path (or ~/...)"}'),
    ]
    for body, answer in refusals:
        count = len(env.entries())
        expect(env.admin("POST", "/admin/devices/pair", body), 400, answer, json.dumps(body))
        check(len(env.entries()) == count, f"{json.dumps(body)}: nothing stored")


def scenario_pair_refusals(env):
    expect(phone.call(env.port, "POST", "/admin/devices/pair"), 401,
           '{"error":"unauthorized"}', "no token")
    expect(env.admin("POST", "/admin/devices/pair", headers={"X-Forwarded-For": "10.0.0.9"}),
           403, '{"error":"admin API is loopback-only"}', "forwarded")

    os.makedirs(env.path("pairing.json"))
    expect(env.admin("POST", "/admin/devices/pair"), 500,
           '{"error":"Could not create a pairing code. Try again."}', "store not writable")
    check(env.stderr_has("pairing: could not create a pairing code: "), "the log line")
    os.rmdir(env.path("pairing.json"))
    env.pair()


# ---- the phone's registration ----


def scenario_register(env):
    folder = os.path.realpath(env.home)
    code = env.pair({"label": "Office", "allowedRoots": [folder]})
    p = env.phone()
    r = p.register(code)
    expect(r, 201, what="live code")
    check(r.keys() == ["deviceId", "expiresAt"], f"members {r.keys()}")
    check(re.fullmatch(r"[0-9a-f]{32}", r.json()["deviceId"]), f"id {r.text}")
    check(r.json()["expiresAt"] is None, f"no lifetime {r.text}")

    d = env.devices()[p.device_id]
    check(d["label"] == "Office" and d["role"] == "full", f"record {d}")
    check(all(d.get(f, True) is True for f in FLAGS) and d["canCreate"] is True, f"flags {d}")
    check("allowedSessions" not in d and "allowedAgents" not in d, f"lists {d}")
    check(d["allowedRoots"] == [folder], f"folders {d}")
    check(d["publicKey"] == p.public_key, "the key as sent")
    entry = [e for e in env.entries() if e["codeHash"] == sha256_hex(code)][0]
    check(MS_TIME.match(entry.get("consumedAt", "")), f"consumedAt {entry}")

    expect(p.signed("GET", "/sessions"), 200, what="the new device signs a request")

    # The same code again, an expired one, an unknown one.
    expect(env.phone().register(code), 401, SPENT, "spent")
    expired_code = add_expired_code(env)
    expect(env.phone().register(expired_code), 401, EXPIRED, "expired")
    expect(env.phone().register("no-such-code"), 401, UNKNOWN, "unknown")

    # The body's members.
    live = env.pair()
    for body in ({"publicKey": p.public_key}, {"code": "", "publicKey": p.public_key},
                 {"code": live, "publicKey": 7}, {"code": live}, {"code": 5, "publicKey": "k"}):
        expect(phone.call(env.port, "POST", "/devices/register", body), 400, REQUIRED,
               json.dumps(body))
    bad = phone.call(env.port, "POST", "/devices/register", "{")
    check(bad.status == 400 and bad.text.startswith("Failed to parse the request body as JSON: "),
          f"not JSON: {bad}")
    expect(phone.call(env.port, "POST", "/devices/register", {"code": live, "publicKey": "k"},
                      content_type="text/plain"), 415, what="content type")
    expect(env.phone().register(live), 201, what="the code outlived the refusals")


def scenario_names(env):
    cases = [
        ({"label": "Office"}, "Pixel", "Office"),
        ({}, "Pixel", "Pixel"),
        ({}, None, "device"),
        ({}, "   ", "device"),
        ({}, "  Pixel 7  ", "Pixel 7"),
        ({}, "Pi\u001b[31mxel", "Pi[31mxel"),
        ({}, "x" * 70, "x" * 64),
    ]
    for code_body, label, want in cases:
        p = env.phone()
        expect(p.register(env.pair(code_body), label=label), 201, what=f"label {label!r}")
        got = env.devices()[p.device_id]["label"]
        check(got == want, f"code {code_body} with label {label!r}: {want!r}, got {got!r}")


def scenario_installs(env):
    # device-keys.json was written before the start: "blocked-1" is a blocked
    # device of the installation "inst-blocked".
    first = env.phone()
    expect(first.register(env.pair({"label": "Office"}), install_id="inst-A"), 201, what="first")

    live = env.pair()
    want = ('{"alreadyPaired":true,"deviceId":"' + first.device_id +
            '","error":"this device is already paired as \'Office\'"}')
    expect(env.phone().register("no-such-code", install_id="inst-A"), 409, want, "unknown code")
    expect(env.phone().register(live, install_id="inst-A"), 409, want, "live code")
    entry = [e for e in env.entries() if e["codeHash"] == sha256_hex(live)][0]
    check("consumedAt" not in entry, "the live code was not touched")
    expect(env.phone().register(live, install_id="inst-B"), 201, what="the code stays usable")

    again = env.phone()
    expect(again.register(env.pair(), install_id="inst-blocked"), 201,
           what="an installation held only by a blocked device")
    check(env.devices()[again.device_id]["installId"] == "inst-blocked", "install id stored")

    before = int(time.time() * 1000)
    p = env.phone()
    r = p.register(env.pair({"ttlDays": 30}))
    after = int(time.time() * 1000)
    expect(r, 201, what="ttlDays 30")
    text = r.json()["expiresAt"]
    check(MS_TIME.match(text), f"expiresAt {text!r}")
    check(env.devices()[p.device_id]["expiresAt"] == text, "expiresAt stored")
    ms = int(time.mktime(time.strptime(text[:19], "%Y-%m-%dT%H:%M:%S")) - time.timezone) * 1000 \
        + int(text[20:23])
    lifetime = 2592000000
    check(before + lifetime - 1000 <= ms <= after + lifetime + 1000, f"30 days: {text}")


def scenario_lockout(env):
    p = env.phone()
    spent = env.pair()
    expect(p.register(spent), 201, what="first use")
    expired = add_expired_code(env)
    # None of these count as failed credentials.
    for _ in range(12):
        expect(env.phone().register(spent), 401, SPENT, "spent")
        expect(env.phone().register(expired), 401, EXPIRED, "expired")
    # Ten unknown codes reach the limit; each is still answered.
    for i in range(10):
        expect(env.phone().register(f"no-such-code-{i}"), 401, UNKNOWN, f"unknown {i}")
    expect(env.phone().register(env.pair()), 429, TOO_MANY, "locked out, even with a live code")


def scenario_installs_do_not_count(env):
    first = env.phone()
    expect(first.register(env.pair(), install_id="inst-A"), 201, what="first")
    for _ in range(12):
        expect(env.phone().register("no-such-code", install_id="inst-A"), 409, what="paired")
    expect(env.phone().register(env.pair()), 201, what="nothing was counted")


def scenario_race(env):
    for round_no in range(20):
        code = env.pair()
        phones = [env.phone(), env.phone()]
        replies = [None, None]
        start = threading.Barrier(2)

        def go(i):
            start.wait()
            replies[i] = phones[i].register(code)

        threads = [threading.Thread(target=go, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        statuses = sorted(r.status for r in replies)
        check(statuses == [201, 401], f"round {round_no}: {replies}")
        loser = [r for r in replies if r.status == 401][0]
        check(loser.text == SPENT, f"round {round_no}: {loser.text}")


def write_blocked_device(home):
    data = os.path.join(home, ".quarlo")
    os.makedirs(data, mode=0o700, exist_ok=True)
    record = {"id": "blocked-1", "label": "old phone", "createdAt": "2026-01-01T00:00:00Z",
              "publicKey": phone.public_key_text(Ed25519PrivateKey.generate()),
              "installId": "inst-blocked", "revoked": True}
    path = os.path.join(data, "device-keys.json")
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        json.dump([record], f)


SCENARIOS = {
    "pair": scenario_pair,
    "pair_command": scenario_pair_command,
    "pair_body": scenario_pair_body,
    "pair_refusals": scenario_pair_refusals,
    "register": scenario_register,
    "names": scenario_names,
    "installs": scenario_installs,
    "installs_do_not_count": scenario_installs_do_not_count,
    "lockout": scenario_lockout,
    "race": scenario_race,
}
BEFORE_START = {"installs": write_blocked_device}
# Forwarded requests reach the admin check only while relayed plaintext is
# allowed; otherwise the request gate answers them first.
DAEMON_ENV = {"pair_refusals": {"QUARLO_RELAY_PLAINTEXT": "allow"}}


def run_scenarios(binary, names, scenarios, before_start=None, daemon_env=None):
    """Runs each named scenario against a daemon of its own with a fresh
    temporary HOME (prepared by before_start[name] when given) and exits 1 at
    the first failure, with the daemon's standard error."""
    os.environ.pop("PORT", None)  # the daemon's port comes from --port alone
    for name in names:
        home = tempfile.mkdtemp()
        env = None
        started = time.monotonic()
        try:
            if before_start and name in before_start:
                before_start[name](home)
            env = Env(binary, home, (daemon_env or {}).get(name))
            scenarios[name](env)
        except Failed as e:
            err = "".join(env.daemon.err) if env else ""
            print(f"{name}: FAILED: {e}\ndaemon stderr:\n{err}", file=sys.stderr)
            sys.exit(1)
        finally:
            if env:
                env.daemon.stop()
            shutil.rmtree(home, ignore_errors=True)
        print(f"{name}: ok ({time.monotonic() - started:.1f} s)")


def main():
    run_scenarios(sys.argv[1], sys.argv[2:], SCENARIOS, BEFORE_START, DAEMON_ENV)


if __name__ == "__main__":
    main()
