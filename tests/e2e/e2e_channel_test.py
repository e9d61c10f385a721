"""The end-to-end channel against a real `quarlo server`: a phone pairs
(POST /admin/devices/pair, /devices/register), takes the host key and id
from the QR payload, opens ws://127.0.0.1:<port>/e2e, checks the host's
signature, and carries its requests and its session socket inside sealed
records (the independent record code of quarlo-core/tests/clients/
e2e_phone.py, python3-cryptography and python3-websockets).

Each scenario gets a daemon of its own with a temporary HOME.
Usage: e2e_channel_test.py <quarlo binary> <scenario>...
"""

import asyncio
import base64
import json
import os
import signal
import socket
import struct
import sys
import time

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "quarlo-core", "tests", "clients"))
import e2e_phone  # noqa: E402
import pairing_test  # noqa: E402
import ws_client  # noqa: E402
import ws_daemon_test  # noqa: E402
from ws_client import Failed, check  # noqa: E402

TIMEOUT = 20.0
ADMIN_ONLY = '{"error":"admin API is loopback-only"}'
BINARY = None  # the quarlo program, from the command line


def b64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class Paired:
    """A phone paired with the daemon: its signing key, device id, and what
    the QR payload told it about the host."""

    def __init__(self, env):
        r = env.admin("POST", "/admin/devices/pair")
        check(r.status == 201, f"pair: {r}")
        qr = r.json()["qr"]
        self.host_key = b64url(qr["hk"])
        self.host_id = qr["hid"]
        self.phone = env.phone()
        reg = self.phone.register(qr["pair"])
        check(reg.status == 201, f"register: {reg}")

    def signed_headers(self, method, path):
        return self.phone.signature_headers(method, path)


class Channel:
    """One /e2e connection through the websockets library."""

    def __init__(self, paired, ws):
        self.paired = paired
        self.ws = ws
        self.send_counter = 0
        self.recv_counter = 0
        self.records = []  # raw records received, for header checks

    @classmethod
    async def open(cls, port, paired, headers=None, path="/e2e"):
        ws = await websockets.connect(f"ws://127.0.0.1:{port}{path}", max_size=None,
                                      ping_interval=None, open_timeout=TIMEOUT,
                                      extra_headers=headers or {})
        ch = cls(paired, ws)
        secret = os.urandom(32)
        hello = e2e_phone.hello(secret, os.urandom(32))
        await ws.send(hello)
        reply = await asyncio.wait_for(ws.recv(), TIMEOUT)
        check(isinstance(reply, bytes) and len(reply) == 145, f"a 145-byte reply, got {reply!r}")
        ch.p2h, ch.h2p = e2e_phone.check_reply(paired.host_key, paired.host_id, secret, hello,
                                               reply)
        return ch

    async def send_frame(self, frame):
        text = json.dumps(frame, separators=(",", ":")).encode()
        for payload in e2e_phone.fragments(text):
            await self.ws.send(e2e_phone.seal(self.p2h, 1, self.send_counter, payload))
            self.send_counter += 1

    async def recv_frame(self, timeout=TIMEOUT):
        buf = b""
        while True:
            record = await asyncio.wait_for(self.ws.recv(), timeout)
            check(isinstance(record, bytes), f"a binary record, got {record!r}")
            self.records.append(record)
            payload = e2e_phone.open_record(self.h2p, 2, self.recv_counter, record)
            self.recv_counter += 1
            buf += payload[1:]
            if payload[0] == 0:
                return json.loads(buf)

    async def request(self, req_id, method, url, signed=False, **extra):
        frame = {"type": "http_req", "reqId": req_id, "method": method, "url": url}
        if signed:
            frame["headers"] = self.paired.signed_headers(method, url.split("?")[0])
        if "headers" in extra:
            frame.setdefault("headers", {}).update(extra.pop("headers"))
        frame.update(extra)
        await self.send_frame(frame)
        answer = await self.recv_frame()
        check(answer.get("reqId") == req_id, f"answer to {req_id}: {answer}")
        return answer

    async def closed_code(self):
        """The close code the library reports once the channel ends."""
        try:
            while True:
                await asyncio.wait_for(self.ws.recv(), TIMEOUT)
        except websockets.exceptions.ConnectionClosed as e:
            return e.code


async def closed_without_reply(ws):
    try:
        extra = await asyncio.wait_for(ws.recv(), TIMEOUT)
    except websockets.exceptions.ConnectionClosed as e:
        return e.code
    raise Failed(f"a reply came: {extra!r}")


def raw_upgrade(port, headers=()):
    """A raw upgrade of /e2e: the socket and the answer's head."""
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    key = base64.b64encode(os.urandom(16)).decode()
    lines = ["GET /e2e HTTP/1.1", "Host: x", "Connection: Upgrade", "Upgrade: websocket",
             "Sec-WebSocket-Version: 13", f"Sec-WebSocket-Key: {key}", *headers]
    s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    raw = ws_client.Raw.__new__(ws_client.Raw)
    raw.sock, raw.buf = s, b""
    head = raw._read_until(b"\r\n\r\n")
    return raw, head


def upgrade_status(port, headers=()):
    """The status and JSON body of a raw upgrade; the connection closed at once."""
    raw, head = raw_upgrade(port, headers)
    status = int(head.split()[1])
    body = None
    if status != 101:
        n = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                n = int(value)
        body = json.loads(raw._read_exact(n))
    raw.sock.close()
    return status, body


# ---- scenarios ----


def scenario_handshake(env):
    paired = Paired(env)

    async def go():
        ch = await Channel.open(env.port, paired)
        for i in range(3):
            answer = await ch.request(f"h{i}", "GET", "/health")
            check(answer["status"] == 200, f"health {answer}")
        for i, record in enumerate(ch.records):
            check(record[0] == 1 and record[1] == 2, f"record {i} header {record[:2].hex()}")
            check(struct.unpack(">Q", record[2:10])[0] == i, f"record {i} counter")
        await ch.ws.close()
    asyncio.run(go())


def scenario_requests(env):
    paired = Paired(env)
    host = ws_daemon_test.start_host(BINARY, env.home, "s1")
    try:
        asyncio.run(requests(env, paired))
    finally:
        os.killpg(host.pid, signal.SIGKILL)
        host.wait()


async def requests(env, paired):
    ch = await Channel.open(env.port, paired)
    ok = await ch.request("s", "GET", "/sessions", signed=True)
    check(ok["status"] == 200 and "s1" in ok["body"], f"signed /sessions {ok}")
    refused = await ch.request("u", "GET", "/sessions")
    check(refused["status"] == 401, f"unsigned /sessions {refused}")
    admin = await ch.request("a", "GET", "/admin/status")
    check(admin["status"] == 403 and admin["body"] == ADMIN_ONLY, f"admin {admin}")
    check(admin["headers"] == {"content-type": "application/json"}, f"admin headers {admin}")
    escaped = await ch.request("e", "GET", "/%61dmin")
    check(escaped["status"] == 404, f"/%61dmin {escaped}")
    surface = await ch.request("p", "GET", "/", surface="preview")
    check(surface["status"] == 400 and
          json.loads(surface["body"]) == {"error": "surface is not allowed on the e2e channel"},
          f"surface {surface}")
    b64 = await ch.request("b", "POST", "/push/register", isBase64=True, body="e30",
                           headers={"content-type": "application/json"})
    check(b64["status"] == 400 and json.loads(b64["body"]) == {"error": "body is not base64"},
          f"base64 {b64}")
    # The channel stayed open through the refusals.
    await ch.send_frame({"type": "http_req", "reqId": "d", "method": "GET", "url": "/health",
                         "stream": True})
    start = await ch.recv_frame()
    check(start["type"] == "http_res_start" and start["status"] == 200, f"start {start}")
    body = b""
    while True:
        f = await ch.recv_frame()
        if f["type"] != "http_res_chunk":
            break
        body += base64.b64decode(f["b64"])
    check(f == {"type": "http_res_end", "reqId": "d"}, f"end {f}")
    check(json.loads(body) == {"ok": True}, f"streamed body {body!r}")

    await ch.send_frame({"type": "ws_open", "streamId": "w", "url": "/E2E"})
    nested = await ch.recv_frame()
    check(nested == {"type": "ws_close", "streamId": "w", "code": 1008,
                     "reason": "nested e2e channel"}, f"nested {nested}")

    # A whole session inside the channel.
    await ch.send_frame({"type": "ws_open", "streamId": "t", "url": "/ws",
                         "headers": {"sec-websocket-protocol": "sig.v1"}})

    async def message():
        f = await ch.recv_frame()
        check(f["type"] == "ws_data" and f["streamId"] == "t", f"stream data {f}")
        return json.loads(f["data"])

    async def send(m):
        await ch.send_frame({"type": "ws_data", "streamId": "t", "data": json.dumps(m)})

    challenge = await message()
    check(challenge["type"] == "challenge", f"challenge {challenge}")
    signature = base64.b64encode(paired.phone.key.sign(challenge["nonce"].encode())).decode()
    await send({"type": "auth", "deviceId": paired.phone.device_id, "signature": signature})
    while (await message())["type"] != "auth_ok":
        pass
    await send({"type": "attach", "sessionId": "s1", "cols": 80, "rows": 24})
    await send({"type": "stdin", "data": "echo $((6*7))\r"})
    out = ""
    deadline = time.monotonic() + TIMEOUT
    while "\n42" not in out.replace("\r", ""):
        check(time.monotonic() < deadline, f"no 42 in {out[-300:]!r}")
        m = await message()
        if m["type"] in ("stdout", "replay"):
            out += m["data"]
    await ch.ws.close()


def scenario_big_frame(env):
    paired = Paired(env)

    async def go():
        ch = await Channel.open(env.port, paired)
        body = json.dumps({"token": "x" * (3 * 1024 * 1024)})
        answer = await ch.request("big", "POST", "/push/register", signed=True, body=body,
                                  headers={"content-type": "application/json"})
        check(answer["status"] == 413, f"big body {answer['status']}")
        check(answer["body"] == "Failed to buffer the request body: length limit exceeded",
              f"413 body {answer['body']!r}")
        check(ch.send_counter >= 4, f"sent in fragments: {ch.send_counter} records")
        await ch.ws.close()
    asyncio.run(go())


def scenario_refused_handshakes(env):
    async def hello_then_code(hello):
        async with websockets.connect(f"ws://127.0.0.1:{env.port}/e2e", ping_interval=None,
                                      open_timeout=TIMEOUT) as ws:
            await ws.send(hello)
            return await closed_without_reply(ws)

    good_key = e2e_phone.hello(os.urandom(32), os.urandom(32))
    cases = [
        (bytes(64), "e2e: Malformed"),
        (bytes([2]) + good_key[1:], "e2e: Version"),
        (bytes([1]) + bytes(32) + os.urandom(32), "e2e: LowOrder"),
    ]
    for hello, text in cases:
        code = asyncio.run(hello_then_code(hello))
        check(code == 1006, f"{text}: dropped without a close frame, got {code}")
        line = f"e2e: handshake refused ({text})\n"
        check(env.stderr_has(line), f"log line {line!r}")
    before = "".join(env.daemon.err)

    async def text_instead():
        async with websockets.connect(f"ws://127.0.0.1:{env.port}/e2e", ping_interval=None,
                                      open_timeout=TIMEOUT) as ws:
            await ws.send("hello")
            return await closed_without_reply(ws)
    check(asyncio.run(text_instead()) == 1006, "a text hello is dropped")

    async def silent():
        async with websockets.connect(f"ws://127.0.0.1:{env.port}/e2e", ping_interval=None,
                                      open_timeout=TIMEOUT) as ws:
            started = time.monotonic()

            async def pinger():
                while True:
                    await asyncio.sleep(1)
                    await ws.ping()
            task = asyncio.create_task(pinger())
            try:
                code = await closed_without_reply(ws)
            finally:
                task.cancel()
            return code, time.monotonic() - started
    code, waited = asyncio.run(silent())
    check(code == 1006, f"silence: dropped, got {code}")
    check(waited >= 9.5, f"silence: dropped after {waited:.1f} s, pings moved no deadline")
    check("".join(env.daemon.err) == before, "no log line for a text hello or silence")


def scenario_channel_errors(env):
    paired = Paired(env)

    async def counter_five():
        ch = await Channel.open(env.port, paired)
        await ch.ws.send(e2e_phone.seal(ch.p2h, 1, 5, b"\x00{}"))
        return await ch.closed_code()

    async def bad_frame():
        ch = await Channel.open(env.port, paired)
        await ch.send_frame({"type": "ws_open", "streamId": "w", "url": "/ws"})
        await ch.send_frame({"type": "HTTP_REQ"})
        return await ch.closed_code()
    check(asyncio.run(counter_five()) == 1005, "counter 5: a close without status")
    check(asyncio.run(bad_frame()) == 1005, "an unreadable frame: a close without status")


def closed_upgrade(port, headers=()):
    """An upgrade that the phone ends before its hello: the status, and the
    JSON body of a refusal. After a 101 it waits until the daemon has
    dropped the connection (and with it the channel's slot)."""
    raw, head = raw_upgrade(port, headers)
    status = int(head.split()[1])
    body = None
    if status == 101:
        raw.sock.shutdown(socket.SHUT_WR)
        while raw.sock.recv(4096):
            pass
    else:
        n = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                n = int(value)
        body = json.loads(raw._read_exact(n))
    raw.sock.close()
    return status, body


SLOW_DOWN = {"error": "slow down"}
TOO_MANY = {"error": "too many e2e channels"}


def scenario_attempts(env):
    first = time.monotonic()
    for i in range(20):
        status, body = closed_upgrade(env.port)
        check(status == 101, f"upgrade {i + 1}: {status} {body}")
    status, body = closed_upgrade(env.port)
    check((status, body) == (429, SLOW_DOWN), f"21st: {status} {body}")
    # Another client key has its own window.
    check(closed_upgrade(env.port, ["cf-connecting-ip: 198.51.100.7"])[0] == 101, "other key")
    # The window does not slide: ten seconds after the first attempt a new
    # one starts.
    time.sleep(max(0.0, 10.1 - (time.monotonic() - first)))
    check(closed_upgrade(env.port)[0] == 101, "a new window")


def scenario_refusals_count(env):
    """An attempt refused with 503 uses up one of the 20 too."""
    paired = Paired(env)

    async def go():
        keep = [await Channel.open(env.port, paired) for _ in range(4)]
        statuses = [closed_upgrade(env.port) for _ in range(17)]
        check(statuses == [(503, TOO_MANY)] * 16 + [(429, SLOW_DOWN)], f"statuses {statuses}")
        for ch in keep:
            await ch.ws.close()
    asyncio.run(go())


async def open_when_free(port, paired, headers=None):
    """A channel, once a slot is free (a closed channel gives its slot back
    as it ends, which the phone cannot see)."""
    for _ in range(100):
        try:
            return await Channel.open(port, paired, headers)
        except websockets.exceptions.InvalidStatusCode as e:
            check(e.status_code == 503, f"only 503 while slots free up, got {e.status_code}")
            await asyncio.sleep(0.05)
    raise Failed("no slot came free")


def scenario_channel_limits(env):
    paired = Paired(env)

    async def go():
        keep = [await Channel.open(env.port, paired) for _ in range(4)]
        check(closed_upgrade(env.port) == (503, TOO_MANY), "a fifth for 127.0.0.1")
        for i in range(12):
            keep.append(await Channel.open(env.port, paired,
                                           {"cf-connecting-ip": f"198.51.100.{i + 1}"}))
        for key in ("203.0.113.1", "203.0.113.2"):
            check(closed_upgrade(env.port, [f"cf-connecting-ip: {key}"]) == (503, TOO_MANY),
                  f"a 17th channel ({key})")
        await keep.pop().ws.close()
        keep.append(await open_when_free(env.port, paired, {"cf-connecting-ip": "203.0.113.3"}))
        for ch in keep:
            await ch.ws.close()
        # Every slot came back, none went below zero: 16 again, 4 of them
        # for 127.0.0.1, and no more.
        again = [await open_when_free(env.port, paired) for _ in range(4)]
        for i in range(12):
            again.append(await open_when_free(env.port, paired,
                                              {"cf-connecting-ip": f"192.0.2.{i + 1}"}))
        check(closed_upgrade(env.port, ["cf-connecting-ip: 192.0.2.99"]) == (503, TOO_MANY),
              "still 16 at most")
        for ch in again:
            await ch.ws.close()
    asyncio.run(go())


def scenario_shutdown(env):
    paired = Paired(env)

    async def go():
        chans = [await Channel.open(env.port, paired) for _ in range(3)]
        env.daemon.proc.send_signal(signal.SIGTERM)
        codes = [await ch.closed_code() for ch in chans]
        check(codes == [1005, 1005, 1005], f"each writer's close without status: {codes}")
    asyncio.run(go())
    env.daemon.proc.wait(20)


def scenario_reset(env):
    """A phone whose connection breaks while answers flow: the channel ends
    and gives its slot back."""
    paired = Paired(env)

    async def go():
        for _ in range(4):
            ch = await Channel.open(env.port, paired)
            for i in range(40):
                await ch.send_frame({"type": "http_req", "reqId": f"r{i}", "method": "GET",
                                     "url": "/health"})
            sock = ch.ws.transport.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            ch.ws.transport.abort()
        # All four slots of 127.0.0.1 come free again.
        again = [await open_when_free(env.port, paired) for _ in range(4)]
        for ch in again:
            await ch.ws.close()
    asyncio.run(go())


def scenario_idle(env):
    """The real 90 s: a phone that sends nothing, and does not answer the
    host's pings, is closed with a close without status; the host pinged it
    every 30 s meanwhile."""
    paired = Paired(env)
    raw, head = raw_upgrade(env.port)
    check(head.startswith(b"HTTP/1.1 101"), f"upgrade {head!r}")
    secret = os.urandom(32)
    hello = e2e_phone.hello(secret, os.urandom(32))
    mask = os.urandom(4)
    raw.sock.sendall(bytes([0x82, 0x80 | len(hello)]) + mask +
                     bytes(b ^ mask[i % 4] for i, b in enumerate(hello)))
    op, reply = raw.frame()
    check(op == 0x2, f"binary reply, op {op}")
    e2e_phone.check_reply(paired.host_key, paired.host_id, secret, hello, reply)
    started = time.monotonic()
    pings = 0
    while True:
        op, payload = raw.frame()
        if op == 0x9:
            check(payload == b"", f"an empty ping, got {payload!r}")
            pings += 1
            continue
        check(op == 0x8, f"only pings, then the close; op {op}")
        check(payload == b"", f"a close without status, got {payload!r}")
        break
    waited = time.monotonic() - started
    check(85 <= waited <= 110, f"closed after {waited:.1f} s")
    check(pings >= 2, f"pings every 30 s: {pings}")
    raw.sock.close()


SCENARIOS = {
    "handshake": scenario_handshake,
    "requests": scenario_requests,
    "big_frame": scenario_big_frame,
    "refused_handshakes": scenario_refused_handshakes,
    "channel_errors": scenario_channel_errors,
    "attempts": scenario_attempts,
    "refusals_count": scenario_refusals_count,
    "channel_limits": scenario_channel_limits,
    "shutdown": scenario_shutdown,
    "reset": scenario_reset,
    "idle": scenario_idle,
}


def main():
    global BINARY
    BINARY = sys.argv[1]
    pairing_test.run_scenarios(sys.argv[1], sys.argv[2:], SCENARIOS)


if __name__ == "__main__":
    main()
