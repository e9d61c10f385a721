"""A phone's own device routes against a real `quarlo server` on a free
loopback port, played by the independent phone of phone.py: GET and DELETE
/devices/me, and POST /devices/rotate with its signed rotation statement.
Open session sockets of the device are followed with ws_client.py.

The daemon gets a temporary HOME whose device-keys.json holds the devices
below before it starts; each scenario gets a daemon of its own.
Usage: device_self_test.py <quarlo binary> <scenario>...
"""

import asyncio
import base64
import json
import os
import sys
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import phone  # noqa: E402
import ws_client  # noqa: E402
from pairing_test import expect, run_scenarios  # noqa: E402
from ws_client import Failed, check  # noqa: E402

STATEMENT_LABEL = "quarlo-key-rotation-v1"
UNAUTHORIZED = '{"error":"unauthorized"}'
TOO_MANY = '{"error":"too many failed attempts"}'
REQUIRED = '{"error":"publicKey + installId + signature required"}'
INVALID = '{"error":"invalid public key or install id"}'
TAKEN = '{"error":"that install id belongs to another device"}'

# id, key seed, extra members of the record.
PHONE = ("phone-1", 21, {"installId": "inst-phone", "expiresAt": "2999-01-01T00:00:00.000Z",
                         "allowedSessions": ["s1"], "label": "My phone"})
VIEWER = ("viewer-1", 22, {"role": "view", "canPush": False, "canBrowseFiles": False})
OTHER = ("other-1", 23, {"installId": "inst-other"})
BLOCKED = ("blocked-1", 24, {"installId": "inst-blocked", "revoked": True})


def write_devices(home):
    data = os.path.join(home, ".quarlo")
    os.makedirs(data, mode=0o700, exist_ok=True)
    records = []
    for device_id, seed, extra in (PHONE, VIEWER, OTHER, BLOCKED):
        r = {"id": device_id, "label": device_id, "createdAt": "2026-01-01T00:00:00Z",
             "publicKey": ws_client.public_key_text(seed)}
        r.update(extra)
        records.append(r)
    path = os.path.join(data, "device-keys.json")
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        json.dump(records, f)


def device(env, paired):
    device_id, seed, _ = paired
    p = phone.Phone(env.port, ws_client.device_key(seed))
    p.device_id = device_id
    return p


def devices_rev(env):
    r = env.admin("GET", "/admin/status")
    check(r.status == 200, f"status {r}")
    return r.json()["devicesRev"]


def raw_key_text(key):
    return phone.public_key_text(key)


def spki_key_text(key):
    der = key.public_key().public_bytes(serialization.Encoding.DER,
                                        serialization.PublicFormat.SubjectPublicKeyInfo)
    check(len(der) == 44, f"SubjectPublicKeyInfo of 44 bytes, got {len(der)}")
    return base64.b64encode(der).decode()


def off_curve_key_text():
    """32 bytes whose y coordinate has no x on the curve."""
    p = 2 ** 255 - 19
    d = (-121665 * pow(121666, p - 2, p)) % p
    for y in range(2, 1000):
        u = (y * y - 1) % p
        v = (d * y * y + 1) % p
        x2 = u * pow(v, p - 2, p) % p
        if x2 != 0 and pow(x2, (p - 1) // 2, p) == p - 1:
            return base64.b64encode(y.to_bytes(32, "little")).decode()
    raise Failed("no off-curve y found")


def rotate(p, new_key_text, install_id, statement_key=None, headers=None, body=None, nonce=None):
    """POST /devices/rotate signed by `p`, its statement signed with
    `statement_key` (the phone's current key by default)."""
    nonce = nonce or phone.fresh_nonce()
    statement = "\n".join([STATEMENT_LABEL, p.device_id, nonce, new_key_text, install_id])
    signature = base64.b64encode((statement_key or p.key).sign(statement.encode())).decode()
    if body is None:
        body = {"publicKey": new_key_text, "installId": install_id, "signature": signature}
    return p.signed("POST", "/devices/rotate", body, nonce=nonce, headers=headers)


# ---- GET /devices/me ----


def scenario_me(env):
    r = device(env, PHONE).signed("GET", "/devices/me")
    expect(r, 200, what="me")
    check(r.keys() == ["allowedAgents", "allowedRoots", "allowedSessions", "canBrowseFiles",
                       "canCapture", "canCreate", "canDownloadFiles", "canGit", "canKill",
                       "canPreview", "canPush", "canReadHistory", "canWriteFiles", "deviceId",
                       "effectiveRoots", "role"], f"members {r.keys()}")
    me = r.json()
    check(me["deviceId"] == "phone-1" and me["role"] == "full", f"me {me}")
    check(me["allowedSessions"] == ["s1"] and me["allowedRoots"] is None, f"lists {me}")
    check(me["effectiveRoots"] == {"folders": [], "unbounded": True}, f"roots {me}")
    check(me["canDownloadFiles"] is True and me["canBrowseFiles"] is True, f"files {me}")

    v = device(env, VIEWER).signed("GET", "/devices/me").json()
    check(v["role"] == "view" and v["canKill"] is False, f"a viewer cannot kill: {v}")
    check(v["canPush"] is False and v["canBrowseFiles"] is False, f"as stored: {v}")
    check(v["canDownloadFiles"] is False and v["canReadHistory"] is True, f"viewer {v}")


def scenario_me_refusals(env):
    p = device(env, PHONE)
    nonce = phone.fresh_nonce()
    old = str(int(time.time() * 1000) - 61000)
    cases = [
        ("query signed", p.signed("GET", "/devices/me?x=1"), UNAUTHORIZED),
        ("61 s old", p.signed("GET", "/devices/me", timestamp=old),
         '{"error":"stale_signature"}'),
        ("first use of a nonce", p.signed("GET", "/devices/me", nonce=nonce), None),
        ("the nonce again", p.signed("GET", "/devices/me", nonce=nonce),
         '{"error":"replayed_signature"}'),
        ("admin token", env.admin("GET", "/devices/me"), UNAUTHORIZED),
        ("no credentials", phone.call(env.port, "GET", "/devices/me"), UNAUTHORIZED),
    ]
    for what, r, body in cases:
        if body is None:
            expect(r, 200, what=what)
        else:
            expect(r, 401, body, what)


def scenario_me_lockout(env):
    p = device(env, PHONE)
    stranger = Ed25519PrivateKey.generate()
    for i in range(10):
        expect(p.signed("GET", "/devices/me", key=stranger), 401, UNAUTHORIZED, f"bad {i}")
    expect(p.signed("GET", "/devices/me"), 401, UNAUTHORIZED, "GET while locked out")
    expect(p.signed("DELETE", "/devices/me"), 429, TOO_MANY, "DELETE while locked out")
    expect(rotate(p, raw_key_text(Ed25519PrivateKey.generate()), "inst-phone"), 429, TOO_MANY,
           "rotate while locked out")


# ---- DELETE /devices/me ----


async def open_socket(env, paired):
    device_id, seed, _ = paired
    ws = await ws_client.connect(env.port)
    await ws_client.authenticate(ws, device_id, seed)
    return ws


async def next_of_type(ws, kind):
    while True:
        m = await ws_client.recv_json(ws)
        if m.get("type") == kind:
            return m


def scenario_unpair(env):
    p = device(env, PHONE)
    expect(p.signed("POST", "/push/register", {"token": "t" * 24}), 200, what="push token")
    other = device(env, OTHER)
    expect(other.signed("POST", "/push/register", {"token": "o" * 24}), 200, what="other's token")
    rev0 = devices_rev(env)

    async def run():
        ws = await open_socket(env, PHONE)
        r = await asyncio.to_thread(p.signed, "DELETE", "/devices/me")
        expect(r, 204, what="unpair")
        check(r.body == b"", f"empty body, got {r.body!r}")
        m = await next_of_type(ws, "error")
        check(m == {"type": "error", "message": "device revoked"}, f"revocation {m}")
        await ws_client.expect_closed(ws, "after the revocation")

    asyncio.run(run())
    check("phone-1" not in env.devices(), "the record is gone")
    with open(env.path("push-tokens.json")) as f:
        tokens = json.load(f)
    check([t["token"] for t in tokens] == ["o" * 24], f"only the other's token stays: {tokens}")
    check(devices_rev(env) == rev0 + 1, "revision +1")
    expect(p.signed("DELETE", "/devices/me"), 401, UNAUTHORIZED, "a second time")


# ---- POST /devices/rotate ----


def scenario_rotate(env):
    p = device(env, PHONE)
    before = env.devices()["phone-1"]
    rev0 = devices_rev(env)
    new_key = Ed25519PrivateKey.generate()
    new_text = raw_key_text(new_key)

    async def run():
        ws = await open_socket(env, PHONE)
        # Surrounding spaces: in the statement as sent, stored trimmed.
        r = await asyncio.to_thread(rotate, p, new_text, "  inst-new  ")
        expect(r, 200, '{"deviceId":"phone-1","ok":true}', "rotate")
        m = await next_of_type(ws, "perms")
        check(m["me"]["deviceId"] == "phone-1", f"perms {m}")
        # Still open: the next change reaches it too.
        r = await asyncio.to_thread(env.admin, "POST", "/admin/devices/phone-1/role",
                                    {"role": "full"})
        expect(r, 200, what="role")
        await next_of_type(ws, "perms")
        await ws.close()

    asyncio.run(run())
    after = env.devices()["phone-1"]
    check(after["publicKey"] == new_text and after["installId"] == "inst-new", f"after {after}")
    unchanged = {k: v for k, v in before.items() if k not in ("publicKey", "installId")}
    check({k: after.get(k) for k in unchanged} == unchanged, f"the rest stays: {after}")
    check(devices_rev(env) == rev0 + 2, "revision +1 for the rotation, +1 for the role")

    old = device(env, PHONE)
    expect(old.signed("GET", "/devices/me"), 401, UNAUTHORIZED, "the old key")
    p.key = new_key
    expect(p.signed("GET", "/devices/me"), 200, what="the new key")

    # The 44-byte SubjectPublicKeyInfo form; the caller's own install id again.
    newer = Ed25519PrivateKey.generate()
    expect(rotate(p, spki_key_text(newer), "inst-new"), 200, what="SubjectPublicKeyInfo")
    p.key = newer
    expect(p.signed("GET", "/devices/me"), 200, what="signed with the SPKI key")
    # An install id held by a blocked device passes.
    newest = Ed25519PrivateKey.generate()
    expect(rotate(p, raw_key_text(newest), "inst-blocked"), 200, what="blocked device's id")


def scenario_rotate_refusals(env):
    p = device(env, PHONE)
    fresh = raw_key_text(Ed25519PrivateKey.generate())
    current = ws_client.public_key_text(PHONE[1])
    good_signature = "c2lnbmF0dXJl"
    short = base64.b64encode(b"\x01" * 31).decode()
    before = json.dumps(env.devices(), sort_keys=True)
    cases = [
        ("bearer beside a good signature",
         rotate(p, fresh, "inst-phone", headers={"Authorization": "Bearer x"}), 401,
         UNAUTHORIZED),
        ("publicKey missing", rotate(p, fresh, "i", body={"installId": "i",
                                                          "signature": good_signature}), 400,
         REQUIRED),
        ("installId empty", rotate(p, fresh, "i", body={"publicKey": fresh, "installId": "",
                                                        "signature": good_signature}), 400,
         REQUIRED),
        ("signature not text", rotate(p, fresh, "i", body={"publicKey": fresh, "installId": "i",
                                                           "signature": 7}), 400, REQUIRED),
        ("the current key", rotate(p, current, "inst-phone"), 400, INVALID),
        ("31 bytes", rotate(p, short, "inst-phone"), 400, INVALID),
        ("off the curve", rotate(p, off_curve_key_text(), "inst-phone"), 400, INVALID),
        ("not Base64", rotate(p, "not base64!", "inst-phone"), 400, INVALID),
        ("install id of 201 bytes", rotate(p, fresh, " " + "i" * 201 + " "), 400, INVALID),
        ("install id of spaces", rotate(p, fresh, "   "), 400, INVALID),
        ("another device's install id", rotate(p, fresh, "inst-other"), 409, TAKEN),
    ]
    for what, r, status, body in cases:
        expect(r, status, body, what)
    check(json.dumps(env.devices(), sort_keys=True) == before, "nothing changed")
    # None of those counted: a good rotation still passes.
    expect(rotate(p, fresh, "i" * 200), 200, what="200 bytes pass")

    bad = p.signed("POST", "/devices/rotate", "{", content_type="application/json")
    check(bad.status == 400 and bad.text.startswith("Failed to parse the request body as JSON: "),
          f"not JSON: {bad}")
    typed = phone.call(env.port, "POST", "/devices/rotate", "{}", content_type="text/plain")
    expect(typed, 415, "Expected request with `Content-Type: application/json`", "content type")


def scenario_rotate_lockout(env):
    # A request that passes authentication forgets the address's failures,
    # and a rotation passes it before its statement is checked; so a
    # statement's failure shows as one of the ten that lock the address
    # out, the other nine coming from requests that fail authentication.
    p = device(env, PHONE)
    stranger = Ed25519PrivateKey.generate()

    def nine_bad_signatures():
        for i in range(9):
            expect(p.signed("GET", "/devices/me", key=stranger), 401, UNAUTHORIZED, f"bad {i}")

    def fresh_text():
        return raw_key_text(Ed25519PrivateKey.generate())

    not_counted = [
        ("a bearer token", lambda: rotate(p, fresh_text(), "inst-phone",
                                          headers={"Authorization": "Bearer x"}), 401),
        ("an unusable key", lambda: rotate(p, "bad", "inst-phone"), 400),
        ("a taken install id", lambda: rotate(p, fresh_text(), "inst-other"), 409),
        ("a missing member", lambda: p.signed("POST", "/devices/rotate", {"publicKey": "k"}), 400),
    ]
    for what, send, status in not_counted:
        expect(send(), status, what=what)
        nine_bad_signatures()
        expect(p.signed("GET", "/devices/me"), 200, what=f"{what} was not counted")

    # A bad statement counts, also when the new key is bad as well.
    expect(rotate(p, "bad", "inst-phone", statement_key=stranger), 401, UNAUTHORIZED,
           "bad statement and bad key")
    nine_bad_signatures()
    expect(p.signed("GET", "/devices/me"), 401, UNAUTHORIZED, "locked out: GET answers 401")
    expect(rotate(p, fresh_text(), "inst-phone"), 429, TOO_MANY, "locked out: rotation")


SCENARIOS = {
    "me": scenario_me,
    "me_refusals": scenario_me_refusals,
    "me_lockout": scenario_me_lockout,
    "unpair": scenario_unpair,
    "rotate": scenario_rotate,
    "rotate_refusals": scenario_rotate_refusals,
    "rotate_lockout": scenario_rotate_lockout,
}


def main():
    names = sys.argv[2:]
    run_scenarios(sys.argv[1], names, SCENARIOS, {name: write_devices for name in names})


if __name__ == "__main__":
    main()
