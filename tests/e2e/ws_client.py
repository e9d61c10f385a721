"""An independent client of the session socket (GET /ws), for tests.

Two clients live here: the `websockets` library for well-behaved
connections, and a small raw client on a plain socket for the misbehaving
ones (one that never answers pings, one that stops reading) and for exact
handshake headers.

Run as a program it plays one scenario against a daemon on 127.0.0.1 and
exits 0 when every check held; a failed check prints what it saw and exits 1.
Devices are named by id and a one-byte key seed (the key is 32 such bytes).
"""

import argparse
import asyncio
import base64
import json
import os
import socket
import struct
import sys
import time

import websockets
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization

TIMEOUT = 20.0


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)


def device_key(seed_byte):
    return Ed25519PrivateKey.from_private_bytes(bytes([seed_byte]) * 32)


def public_key_text(seed_byte):
    raw = device_key(seed_byte).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return base64.b64encode(raw).decode()


def sign(seed_byte, text):
    return base64.b64encode(device_key(seed_byte).sign(text.encode())).decode()


# ---- the websockets client ----


async def connect(port, protocols=("sig.v1",)):
    return await websockets.connect(
        f"ws://127.0.0.1:{port}/ws",
        subprotocols=list(protocols),
        ping_interval=None,
        max_size=None,
        open_timeout=TIMEOUT,
    )


async def recv_json(ws, timeout=TIMEOUT):
    text = await asyncio.wait_for(ws.recv(), timeout)
    check(isinstance(text, str), f"a text frame, got {text!r}")
    return json.loads(text)


async def send_json(ws, obj):
    await ws.send(json.dumps(obj))


async def authenticate(ws, device_id, seed):
    challenge = await recv_json(ws)
    check(challenge.get("type") == "challenge", f"challenge first, got {challenge}")
    nonce = challenge["nonce"]
    check(len(nonce) == 32 and all(c in "0123456789abcdef" for c in nonce), f"nonce {nonce!r}")
    await send_json(ws, {"type": "auth", "deviceId": device_id, "signature": sign(seed, nonce)})
    ok = await recv_json(ws)
    check(ok == {"type": "auth_ok"}, f"auth_ok, got {ok}")
    return nonce


async def expect_closed(ws, what):
    try:
        extra = await asyncio.wait_for(ws.recv(), TIMEOUT)
    except websockets.exceptions.ConnectionClosed:
        return
    raise Failed(f"{what}: the connection stayed open and sent {extra!r}")


async def collect_until(ws, predicate, what, timeout=TIMEOUT):
    """Messages until one makes predicate(text so far) true; the output text."""
    deadline = time.monotonic() + timeout
    out = ""
    seen = []
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise Failed(f"{what}: not seen; got types {seen[-20:]} output {out[-400:]!r}")
        try:
            m = await recv_json(ws, left)
        except asyncio.TimeoutError:
            continue
        seen.append(m.get("type"))
        if m.get("type") in ("stdout", "replay"):
            out += m["data"]
        if m.get("type") == "error":
            raise Failed(f"{what}: error {m}")
        if predicate(out, m):
            return out


# ---- the raw client ----


class Raw:
    """One WebSocket connection on a plain socket, client side."""

    def __init__(self, port, protocol="sig.v1", extra_headers=(), recv_buffer=None):
        if recv_buffer:
            # Set before connecting, so the window the daemon sees stays small.
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, recv_buffer)
            self.sock.settimeout(TIMEOUT)
            self.sock.connect(("127.0.0.1", port))
        else:
            self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        key = base64.b64encode(os.urandom(16)).decode()
        lines = [
            "GET /ws HTTP/1.1",
            f"Host: 127.0.0.1:{port}",
            "Connection: Upgrade",
            "Upgrade: websocket",
            "Sec-WebSocket-Version: 13",
            f"Sec-WebSocket-Key: {key}",
        ]
        if protocol is not None:
            lines.append(f"Sec-WebSocket-Protocol: {protocol}")
        lines.extend(extra_headers)
        # Latin-1, so a test can send header bytes beyond ASCII.
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
        self.buf = b""
        head = self._read_until(b"\r\n\r\n")
        status_line, *header_lines = head.decode("latin-1").split("\r\n")
        self.status = int(status_line.split()[1])
        self.headers = {}
        for h in header_lines:
            name, _, value = h.partition(":")
            self.headers.setdefault(name.strip().lower(), value.strip())
        self.body = b""
        if self.status != 101:
            n = int(self.headers.get("content-length", "0"))
            while len(self.buf) < n:
                more = self.sock.recv(65536)
                if not more:
                    break
                self.buf += more
            self.body, self.buf = self.buf[:n], self.buf[n:]

    def _read_until(self, mark):
        while mark not in self.buf:
            more = self.sock.recv(65536)
            if not more:
                raise Failed(f"the connection ended before {mark!r}: {self.buf!r}")
            self.buf += more
        head, _, self.buf = self.buf.partition(mark)
        return head

    def _read_exact(self, n):
        while len(self.buf) < n:
            more = self.sock.recv(1 << 20)
            if not more:
                raise EOFError
            self.buf += more
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def send_text(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        head = bytes([0x81])
        n = len(payload)
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack("!H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack("!Q", n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + mask + masked)

    def send_json(self, obj):
        self.send_text(json.dumps(obj))

    def frame(self):
        """(opcode, payload); EOFError when the stream ended."""
        b0, b1 = self._read_exact(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self._read_exact(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._read_exact(8))[0]
        return b0 & 0x0F, self._read_exact(n)

    def json(self):
        while True:
            op, payload = self.frame()
            if op == 0x1:
                return json.loads(payload)
            if op == 0x8:
                raise Failed(f"closed: {payload!r}")

    def authenticate(self, device_id, seed):
        challenge = self.json()
        check(challenge.get("type") == "challenge", f"challenge first, got {challenge}")
        self.send_json({"type": "auth", "deviceId": device_id,
                        "signature": sign(seed, challenge["nonce"])})
        ok = self.json()
        check(ok == {"type": "auth_ok"}, f"auth_ok, got {ok}")


# ---- scenarios ----


def scenario_subprotocols(a):
    # (header value or None, expected status, echoed subprotocol)
    cases = [
        ("sig.v1", 101, "sig.v1"),
        ("chat ,  sig.v1 ", 101, "sig.v1"),
        ("SIG.V1", 401, None),
        ("sig.v2", 401, None),
        (None, 401, None),
        ("", 401, None),
        ("bearer.", 401, None),
        ("bearer.not-a-device-token", 401, None),
        ("bearer.not-a-device-token, sig.v1", 401, None),
        ("bearer., sig.v1", 401, None),
        # A byte beyond ASCII: the HTTP layer lets it through, the route
        # takes the value as empty. (Control bytes are the HTTP layer's 400.)
        ("sig.v1, \xe9", 401, None),
    ]
    for value, status, echoed in cases:
        r = Raw(a.port, value)
        check(r.status == status, f"{value!r}: status {r.status}, wanted {status}")
        if status == 101:
            got = r.headers.get("sec-websocket-protocol")
            check(got == echoed, f"{value!r}: echoed {got!r}")
            first = r.json()
            check(first.get("type") == "challenge", f"{value!r}: first message {first}")
        else:
            check(json.loads(r.body) == {"error": "unauthorized"}, f"{value!r}: body {r.body!r}")
        r.sock.close()
    # Not an upgrade at all: the HTTP layer's refusal, not 401.
    s = socket.create_connection(("127.0.0.1", a.port), timeout=TIMEOUT)
    s.sendall(b"GET /ws HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Protocol: sig.v1\r\n\r\n")
    reply = s.recv(4096).decode("latin-1")
    check(reply.startswith("HTTP/1.1 400"), f"plain GET /ws: {reply!r}")
    s.close()


async def scenario_auth(a):
    ws = await connect(a.port)
    check(ws.subprotocol == "sig.v1", f"subprotocol {ws.subprotocol!r}")
    challenge = await recv_json(ws)
    check(challenge.get("type") == "challenge", f"challenge first, got {challenge}")
    # A ping is answered before authentication.
    await send_json(ws, {"type": "ping", "id": 7})
    pong = await recv_json(ws)
    check(pong == {"type": "pong", "id": 7}, f"pong before auth, got {pong}")
    await send_json(ws, {"type": "auth", "deviceId": a.device,
                         "signature": sign(a.seed, challenge["nonce"])})
    ok = await recv_json(ws)
    check(ok == {"type": "auth_ok"}, f"auth_ok, got {ok}")
    # auth_ok comes alone: the next message is the answer to this ping.
    await send_json(ws, {"type": "ping", "id": "after"})
    nxt = await recv_json(ws)
    check(nxt == {"type": "pong", "id": "after"}, f"nothing between auth_ok and pong, got {nxt}")
    # Not a client message: ignored, the connection stays.
    await send_json(ws, {"type": "ws_data", "data": "x"})
    await ws.send("not json")
    await send_json(ws, {"type": "ping", "id": 3})
    check(await recv_json(ws) == {"type": "pong", "id": 3}, "ignored junk")
    await ws.close()

    # A signature over anything but the nonce, and an unknown device.
    for device, signed in ((a.device, "something else"), ("no-such-device", None)):
        ws = await connect(a.port)
        challenge = await recv_json(ws)
        text = signed if signed is not None else challenge["nonce"]
        await send_json(ws, {"type": "auth", "deviceId": device, "signature": sign(a.seed, text)})
        err = await recv_json(ws)
        check(err == {"type": "error", "message": "unauthorized"}, f"refused auth: {err}")
        await expect_closed(ws, "after a refused auth")

    # Anything but auth or ping before auth ends the connection unanswered.
    ws = await connect(a.port)
    await recv_json(ws)
    await send_json(ws, {"type": "stdin", "data": "ls\r"})
    await expect_closed(ws, "stdin before auth")

    # A binary frame ends it too, also after auth.
    ws = await connect(a.port)
    await authenticate(ws, a.device, a.seed)
    await ws.send(b"\x00\x01")
    await expect_closed(ws, "a binary frame")


async def scenario_scope(a):
    """The device may not open the session (a.session): scope errors, the
    connection stays."""
    ws = await connect(a.port)
    await authenticate(ws, a.device, a.seed)
    await send_json(ws, {"type": "attach", "sessionId": a.session, "cols": 80, "rows": 24})
    err = await recv_json(ws)
    check(err == {"type": "error", "code": "scope", "message": "session: not permitted"},
          f"scope error, got {err}")
    # Typing without an attachment is dropped silently.
    await send_json(ws, {"type": "stdin", "data": "x"})
    await send_json(ws, {"type": "ping", "id": 1})
    check(await recv_json(ws) == {"type": "pong", "id": 1}, "the connection stays after scope")
    await ws.close()


async def scenario_perms(a):
    """The test changes the device record and names the device on the
    device-change broadcast: `perms` follows; once the record is gone, the
    next change ends the connection with "device revoked". `--signal` is a
    file written once `perms` came."""
    ws = await connect(a.port)
    await authenticate(ws, a.device, a.seed)
    deadline = time.monotonic() + TIMEOUT
    while True:
        m = await recv_json(ws, max(0.1, deadline - time.monotonic()))
        if m.get("type") == "perms":
            break
        check(time.monotonic() < deadline, "no perms")
    me = m["me"]
    check(me.get("role") == "view" and me.get("deviceId") == a.device, f"perms {m}")
    with open(a.signal, "w") as f:
        f.write("perms")
    while True:
        try:
            m = await recv_json(ws, TIMEOUT)
        except websockets.exceptions.ConnectionClosed:
            raise Failed("closed without the revocation error")
        if m.get("type") == "error":
            check(m == {"type": "error", "message": "device revoked"}, f"revocation {m}")
            break
    try:
        await recv_json(ws, TIMEOUT)
        raise Failed("the connection stayed after the revocation")
    except websockets.exceptions.ConnectionClosed:
        pass


async def scenario_watch(a):
    """Follows the device's session socket for a test that changes the
    device: appends "authenticated" to the --signal file once in, then each
    message the daemon sends as a line, then "closed" and the close code
    when the daemon ends the connection. Gives up after --pause seconds."""
    ws = await connect(a.port)
    await authenticate(ws, a.device, a.seed)
    with open(a.signal, "a") as out:
        def line(text):
            out.write(text + "\n")
            out.flush()

        line("authenticated")

        async def follow():
            while True:
                try:
                    line(await ws.recv())
                except websockets.exceptions.ConnectionClosed as e:
                    received = getattr(e, "rcvd", None)
                    code = received.code if received is not None else getattr(e, "code", None)
                    line("closed %s" % code)
                    return

        try:
            await asyncio.wait_for(follow(), a.pause)
        except asyncio.TimeoutError:
            line("gave up")


def screen_has(marker):
    return lambda out, m: marker in out


async def scenario_attach(a):
    ws = await connect(a.port)
    await authenticate(ws, a.device, a.seed)
    await send_json(ws, {"type": "attach", "sessionId": a.session, "cols": 100, "rows": 30})
    # The session's size follows this viewer once the host takes it.
    await collect_until(ws, lambda out, m: m == {"type": "size", "cols": 100, "rows": 30},
                        "size 100x30")
    await send_json(ws, {"type": "stdin", "data": "stty size\r"})
    await collect_until(ws, screen_has("30 100"), "stty size 30 100")
    await send_json(ws, {"type": "stdin", "data": "echo $((6*7))\r"})
    # Typed before the prompt, the answer follows the prompt on its line;
    # the command's own echo never holds "42".
    await collect_until(ws, lambda out, m: "42" in out, "42 from the shell")
    await send_json(ws, {"type": "resize", "cols": 120, "rows": 40})
    await send_json(ws, {"type": "stdin", "data": "stty size\r"})
    await collect_until(ws, screen_has("40 120"), "stty size 40 120")

    # A second viewer gets the recent output first, as a replay.
    ws2 = await connect(a.port)
    await authenticate(ws2, a.device, a.seed)
    await send_json(ws2, {"type": "attach", "sessionId": a.session})
    first = await recv_json(ws2)
    check(first.get("type") == "replay", f"replay first, got {first}")
    check("42" in first["data"] and "40 120" in first["data"], f"replay holds the output: {first}")
    # Attaching again to the same session changes nothing (no second replay).
    await send_json(ws2, {"type": "attach", "sessionId": a.session, "cols": 50, "rows": 20})
    await send_json(ws2, {"type": "ping", "id": "x"})
    await collect_until(ws2, lambda out, m: m.get("type") == "pong", "pong",)
    if getattr(a, "native_attach", False):
        # Both viewers share the one attach client of the session.
        clients = attach_clients(a.session)
        check(len(clients) == 1, f"attach clients of {a.session}: {clients}")
    await ws2.close()

    # Live output reaches the first viewer still.
    await send_json(ws, {"type": "stdin", "data": "echo live-$((2+3))\r"})
    await collect_until(ws, screen_has("live-5"), "live output")
    if getattr(a, "native_attach", False):
        # The session's end: the rest of the output, then the exit message.
        await send_json(ws, {"type": "stdin", "data": "echo bye-$((3+4)); exit\r"})
        out = await collect_until(ws, lambda out, m: m.get("type") == "exit", "exit")
        check("bye-7" in out, f"the rest of the output before the exit: {out[-200:]!r}")
    await ws.close()


async def scenario_paste(a):
    """Pastes --bytes bytes (more than a terminal takes at once) in a few
    large stdin messages into a program that copies its raw input to --out;
    every byte arrives, in order."""
    ws = await connect(a.port)
    await authenticate(ws, a.device, a.seed)
    await send_json(ws, {"type": "attach", "sessionId": a.session})
    await send_json(ws, {"type": "stdin", "data": "stty raw -echo; echo RAW-$((2+2))\r"})
    await collect_until(ws, screen_has("RAW-4"), "raw mode")
    # The paste starts once the shell runs the line: a shell reading its
    # next line would take the pasted bytes for commands.
    await send_json(ws, {"type": "stdin",
                         "data": f"echo GO-$((3+3)); head -c {a.bytes} > {a.out}; "
                                 "echo PASTED-$((1+1))\n"})
    await collect_until(ws, screen_has("GO-6"), "the copy's start")
    pattern = "".join(chr(ord("a") + i % 26) + str(i % 10) for i in range(4096))
    data = (pattern * (a.bytes // len(pattern) + 1))[:a.bytes]
    piece = 60000
    for i in range(0, len(data), piece):
        await send_json(ws, {"type": "stdin", "data": data[i:i + piece]})
    await collect_until(ws, screen_has("PASTED-2"), "the paste's end")
    with open(a.out) as f:
        got = f.read()
    check(len(got) == len(data), f"{len(got)} of {len(data)} bytes arrived")
    first_wrong = next((i for i, (x, y) in enumerate(zip(got, data)) if x != y), None)
    check(first_wrong is None, f"the paste differs from byte {first_wrong}")
    await ws.close()


def attach_clients(session):
    """Processes running the embedded attach client of a session."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if b"native-attach" in argv and b"--embedded" in argv and session.encode() in argv:
            found.append(int(pid))
    return found


def scenario_flood(a):
    """A viewer that stops reading while the session floods is given up:
    closed with 1013 "output backlog" once it reads again."""
    r = Raw(a.port)
    r.authenticate(a.device, a.seed)
    r.send_json({"type": "attach", "sessionId": a.session, "cols": 80, "rows": 24})
    r.send_json({"type": "stdin", "data": "head -c 200000000 /dev/zero | tr '\\0' x\r"})
    # Stop reading long enough for the daemon's buffers and the viewer's
    # queue to fill behind this client.
    time.sleep(a.pause)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        try:
            op, payload = r.frame()
        except EOFError:
            raise Failed("the connection ended without a close frame")
        if op == 0x8:
            code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
            reason = payload[2:].decode()
            check(code == 1013 and reason == "output backlog", f"close {code} {reason!r}")
            return
    raise Failed("no close frame")


def scenario_liveness(a):
    """A client that sends nothing, not even pongs, is dropped within two
    ping periods; one that answers the pings stays."""
    import threading

    silent = Raw(a.port)
    silent.json()  # the challenge
    answering = Raw(a.port)
    answering.json()
    answering.sock.settimeout(60)
    answered = []
    answering_ended = []

    def answer_pings():
        try:
            while len(answered) < 2:
                op, payload = answering.frame()
                if op == 0x9:
                    mask = os.urandom(4)
                    answering.sock.sendall(bytes([0x8A, 0x80 | len(payload)]) + mask + bytes(
                        b ^ mask[i % 4] for i, b in enumerate(payload)))
                    answered.append(time.monotonic())
        except (EOFError, OSError) as e:
            answering_ended.append(repr(e))

    t = threading.Thread(target=answer_pings)
    t.start()
    start = time.monotonic()
    silent.sock.settimeout(60)
    pings = 0
    while True:
        try:
            op, payload = silent.frame()
        except EOFError:
            break
        check(op == 0x9, f"only pings, got opcode {op}")
        pings += 1
    gone_after = time.monotonic() - start
    t.join(60)
    check(pings >= 1, "a ping before the drop")
    check(20 <= gone_after <= 45, f"dropped after {gone_after:.1f} s")
    # The second ping comes at the tick that dropped the silent client.
    check(not answering_ended and len(answered) == 2,
          f"the answering client stays: answered {len(answered)}, ended {answering_ended}")


def scenario_big_before_auth(a):
    """A message far over the limit before sign-in is refused with 1009 on
    each of several connections, without the daemon holding it."""
    conns = [Raw(a.port) for _ in range(a.count)]
    for r in conns:
        r.json()  # the challenge
    big = "x" * (1 << 20)
    for r in conns:
        # The daemon may refuse on the header and close before the rest is
        # sent; its close frame is still waiting to be read.
        try:
            r.send_text(big)
        except (BrokenPipeError, ConnectionResetError):
            pass
    for r in conns:
        while True:
            try:
                op, payload = r.frame()
            except (EOFError, OSError):
                raise Failed("the connection ended without a close frame")
            if op == 0x8:
                code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
                check(code == 1009, f"close code {code}")
                break
    if a.signal:
        with open(a.signal, "w") as f:
            f.write("done")


def server_send_queue(server_port, client_port):
    """Bytes the daemon's side of this connection has queued and not yet
    had acknowledged (from /proc/net/tcp)."""
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local, remote = fields[1], fields[2]
            if (int(local.split(":")[1], 16) == server_port
                    and int(remote.split(":")[1], 16) == client_port):
                return int(fields[4].split(":")[0], 16)
    return 0


def scenario_stalled_reader(a):
    """A viewer that stops reading but keeps pinging is let go once a send
    has been stuck for the liveness window: once it reads again it finds
    the output that did go out, then the close 1013 "output backlog"."""
    import threading

    r = Raw(a.port, recv_buffer=4096)
    r.authenticate(a.device, a.seed)
    r.send_json({"type": "attach", "sessionId": a.session, "cols": 80, "rows": 24})
    # Output in small portions until the daemon's send is stuck (its socket's
    # send queue stops growing), then no more: the viewer's queue must not
    # fill, so only the stuck send can end the connection.
    client_port = r.sock.getsockname()[1]
    last = -1
    for _ in range(200):
        r.send_json({"type": "stdin", "data": "head -c 131072 /dev/zero | tr '\\0' x\r"})
        time.sleep(0.3)
        queued = server_send_queue(a.port, client_port)
        if queued > 0 and queued == last:
            break
        last = queued
    else:
        raise Failed("the daemon's send queue never stopped growing")
    stop = threading.Event()

    def keep_pinging():
        while not stop.wait(2):
            mask = os.urandom(4)
            try:
                r.sock.sendall(bytes([0x89, 0x80]) + mask)
            except OSError:
                return

    t = threading.Thread(target=keep_pinging)
    t.start()
    time.sleep(a.pause)
    stop.set()
    t.join()
    if a.signal:
        with open(a.signal, "w") as f:
            f.write("reading")
    r.sock.settimeout(60)
    while True:
        try:
            op, payload = r.frame()
        except (EOFError, OSError) as e:
            raise Failed(f"the connection ended without a close frame ({e!r})")
        if op == 0x8:
            code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
            reason = payload[2:].decode()
            check(code == 1013 and reason == "output backlog", f"close {code} {reason!r}")
            return


def scenario_silent_reader(a):
    """A viewer that never reads the session's output, though it pings to
    show it is there: the output the kernel took for it waits unread, no
    send of the daemon gets stuck, and once the oldest of it has waited the
    liveness window the daemon gives the viewer up. When it reads at last
    it finds the output, then the close 1013 "output backlog"."""
    import threading

    r = Raw(a.port, recv_buffer=4096)
    r.authenticate(a.device, a.seed)
    r.send_json({"type": "attach", "sessionId": a.session, "cols": 80, "rows": 24})
    # From here on nothing is read until the test says the daemon gave up.
    with open(a.signal + ".typed", "w") as f:
        f.write("typed")
    r.send_json({"type": "stdin", "data": "head -c 12000 /dev/zero | tr '\\0' x\r"})
    stop = threading.Event()

    def keep_pinging():
        while not stop.wait(2):
            mask = os.urandom(4)
            try:
                r.sock.sendall(bytes([0x89, 0x80]) + mask)
            except OSError:
                return

    t = threading.Thread(target=keep_pinging)
    t.start()
    deadline = time.monotonic() + 90
    while not os.path.exists(a.signal) and time.monotonic() < deadline:
        time.sleep(0.1)
    stop.set()
    t.join()
    check(os.path.exists(a.signal), "the daemon never gave the viewer up")
    # The daemon's close frame waits behind the output it sent.
    r.sock.settimeout(60)
    while True:
        try:
            op, payload = r.frame()
        except (EOFError, OSError) as e:
            raise Failed(f"the connection ended without a close frame ({e!r})")
        if op == 0x8:
            code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
            reason = payload[2:].decode()
            check(code == 1013 and reason == "output backlog", f"close {code} {reason!r}")
            return


async def scenario_final_screen(a):
    """Attaches, starts the session's program with a key, and keeps every
    byte of output (the replay included) until the session's `exit`; the
    bytes go to --out for the caller to render."""
    ws = await connect(a.port)
    await authenticate(ws, a.device, a.seed)
    await send_json(ws, {"type": "attach", "sessionId": a.session, "cols": 80, "rows": 24})
    await send_json(ws, {"type": "stdin", "data": "\r"})
    out = []
    while True:
        m = await recv_json(ws, 60)
        if m.get("type") in ("stdout", "replay"):
            out.append(m["data"])
        elif m.get("type") == "exit":
            break
        elif m.get("type") == "error":
            raise Failed(f"error {m}")
    with open(a.out, "w", encoding="utf-8") as f:
        f.write("".join(out))
    await ws.close()


async def scenario_first_output(a):
    """Attaches with a size and waits for the session's first output, while
    the session's host may still be taking that size."""
    ws = await connect(a.port)
    await authenticate(ws, a.device, a.seed)
    await send_json(ws, {"type": "attach", "sessionId": a.session, "cols": 100, "rows": 30})
    await collect_until(ws, lambda out, m: out != "", "the first output")
    await ws.close()


async def scenario_type(a):
    """Types "ls" and Enter into a session as two messages and waits until
    the daemon has taken them (its pong comes after them). Then, with
    `--then close`, closes at once; with `--then hold`, tells the test
    through the `--signal` file and stays until the daemon closes the
    connection or the `--release` file appears."""
    ws = await connect(a.port)
    await authenticate(ws, a.device, a.seed)
    await send_json(ws, {"type": "attach", "sessionId": a.session})
    await send_json(ws, {"type": "stdin", "data": "ls"})
    await send_json(ws, {"type": "stdin", "data": "\r"})
    await send_json(ws, {"type": "ping", "id": "typed"})
    await collect_until(ws, lambda out, m: m == {"type": "pong", "id": "typed"}, "pong")
    if a.then == "close":
        await ws.close()
        return
    with open(a.signal, "w") as f:
        f.write("typed")
    while not os.path.exists(a.release):
        try:
            await asyncio.wait_for(ws.recv(), 0.05)
        except asyncio.TimeoutError:
            continue
        except websockets.exceptions.ConnectionClosed:
            return
    await ws.close()


async def scenario_reattach(a):
    """Attaches to --session, then the same socket to --other-session, then a
    second socket to --session; each step waits until the daemon has taken
    the attach (its pong comes after it)."""
    async def attach(ws, session, mark):
        await send_json(ws, {"type": "attach", "sessionId": session})
        await send_json(ws, {"type": "ping", "id": mark})
        await collect_until(ws, lambda out, m: m == {"type": "pong", "id": mark}, mark)

    ws = await connect(a.port)
    await authenticate(ws, a.device, a.seed)
    await attach(ws, a.session, "first")
    await attach(ws, a.other_session, "moved")
    ws2 = await connect(a.port)
    await authenticate(ws2, a.device, a.seed)
    await attach(ws2, a.session, "second")
    await ws2.close()
    await ws.close()


async def scenario_watch_exit(a):
    """Attaches to a session, tells the test through the `--signal` file, and
    waits for the session's exit message."""
    ws = await connect(a.port)
    await authenticate(ws, a.device, a.seed)
    await send_json(ws, {"type": "attach", "sessionId": a.session})
    await send_json(ws, {"type": "ping", "id": "attached"})
    await collect_until(ws, lambda out, m: m == {"type": "pong", "id": "attached"}, "pong")
    with open(a.signal, "w") as f:
        f.write("attached")
    await collect_until(ws, lambda out, m: m.get("type") == "exit", "exit", timeout=60)
    await ws.close()


async def scenario_exit(a):
    """Types `exit` into a session's shell and waits for the exit message."""
    ws = await connect(a.port)
    await authenticate(ws, a.device, a.seed)
    await send_json(ws, {"type": "attach", "sessionId": a.session})
    await send_json(ws, {"type": "stdin", "data": "exit\r"})
    await collect_until(ws, lambda out, m: m.get("type") == "exit", "exit", timeout=60)
    await ws.close()


def is_mirror_frame(m):
    """A mirror_frame message whose id is 32 lowercase hex digits and whose
    data is the base64 of a JPEG picture."""
    if m.get("type") != "mirror_frame" or set(m) != {"type", "data", "frameId"}:
        return False
    fid = m["frameId"]
    if len(fid) != 32 or any(c not in "0123456789abcdef" for c in fid):
        return False
    return base64.b64decode(m["data"], validate=True)[:3] == b"\xff\xd8\xff"


def mirror_subscribe_message(a):
    m = {"type": "mirror_subscribe"}
    if a.fps >= 0:
        m["fps"] = a.fps
    if a.mirror_device:
        m["device"] = a.mirror_device
    return m


async def scenario_mirror(a):
    """Subscribes to a device's frames and checks `--frames` of them. With
    `--expect-error` the subscription must be refused with that text
    instead. `--then unsubscribe` ends the subscription and checks that no
    frame follows its pong; `--then hold` tells the test through `--signal`
    and reads frames until `--release` appears, or, with
    `--expect-error-later`, until that error comes, after which no frame may
    follow."""
    ws = await connect(a.port)
    await authenticate(ws, a.device, a.seed)
    await send_json(ws, mirror_subscribe_message(a))
    if a.expect_error:
        m = await recv_json(ws)
        check(m == {"type": "error", "message": a.expect_error}, f"error, got {m}")
        await send_json(ws, {"type": "ping", "id": "after"})
        m = await recv_json(ws)
        check(m == {"type": "pong", "id": "after"}, f"nothing but the pong, got {m}")
        await ws.close()
        return
    for i in range(a.frames):
        m = await recv_json(ws, 60)
        check(is_mirror_frame(m), f"frame {i}: {str(m)[:200]}")
    if a.then == "unsubscribe":
        await send_json(ws, {"type": "mirror_unsubscribe"})
        await send_json(ws, {"type": "ping", "id": "released"})
        while True:
            m = await recv_json(ws)
            if m == {"type": "pong", "id": "released"}:
                break
            check(m.get("type") == "mirror_frame", f"frames or the pong, got {str(m)[:200]}")
        try:
            m = await asyncio.wait_for(ws.recv(), 3)
            raise Failed(f"a message after the release: {str(m)[:200]}")
        except asyncio.TimeoutError:
            pass
    elif a.then == "hold":
        with open(a.signal, "w") as f:
            f.write("receiving")
        while not (a.release and os.path.exists(a.release)):
            try:
                m = json.loads(await asyncio.wait_for(ws.recv(), 0.05))
            except asyncio.TimeoutError:
                continue
            if m.get("type") == "perms":
                continue  # a device change tells the new permissions first
            if m.get("type") == "error":
                check(a.expect_error_later and m["message"] == a.expect_error_later,
                      f"error {m}")
                # Released with the error: no frame follows it.
                end = time.monotonic() + 3
                while time.monotonic() < end:
                    try:
                        m = json.loads(await asyncio.wait_for(ws.recv(), end - time.monotonic()))
                    except asyncio.TimeoutError:
                        break
                    check(m.get("type") != "mirror_frame", "a frame after the error")
                break
            check(is_mirror_frame(m), f"a frame, got {str(m)[:200]}")
        else:
            check(not a.expect_error_later, "the error never came")
    await ws.close()


def scenario_mirror_stall(a):
    """Subscribes at `--fps` and then reads nothing until `--release`."""
    r = Raw(a.port)
    r.authenticate(a.device, a.seed)
    r.send_json(mirror_subscribe_message(a))
    with open(a.signal, "w") as f:
        f.write("stalled")
    while not os.path.exists(a.release):
        time.sleep(0.1)


SCENARIOS = {
    "final_screen": scenario_final_screen,
    "big_before_auth": scenario_big_before_auth,
    "stalled_reader": scenario_stalled_reader,
    "silent_reader": scenario_silent_reader,
    "subprotocols": scenario_subprotocols,
    "auth": scenario_auth,
    "scope": scenario_scope,
    "attach": scenario_attach,
    "flood": scenario_flood,
    "liveness": scenario_liveness,
    "perms": scenario_perms,
    "watch": scenario_watch,
    "type": scenario_type,
    "paste": scenario_paste,
    "first_output": scenario_first_output,
    "reattach": scenario_reattach,
    "watch_exit": scenario_watch_exit,
    "exit": scenario_exit,
    "mirror": scenario_mirror,
    "mirror_stall": scenario_mirror_stall,
}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("scenario", choices=sorted(SCENARIOS))
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--device", default="phone-1")
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--session", default="s1")
    p.add_argument("--other-session", default="s2")
    p.add_argument("--pause", type=float, default=3.0)
    p.add_argument("--signal", default="")
    p.add_argument("--release", default="")
    p.add_argument("--then", choices=("close", "hold", "unsubscribe", "none"), default="close")
    p.add_argument("--fps", type=int, default=-1)
    p.add_argument("--mirror-device", default="")
    p.add_argument("--frames", type=int, default=3)
    p.add_argument("--expect-error", default="")
    p.add_argument("--expect-error-later", default="")
    p.add_argument("--count", type=int, default=1)
    p.add_argument("--out", default="")
    p.add_argument("--bytes", type=int, default=3000000)
    a = p.parse_args()
    run = SCENARIOS[a.scenario]
    try:
        if asyncio.iscoroutinefunction(run):
            asyncio.run(run(a))
        else:
            run(a)
    except Failed as e:
        print(f"{a.scenario}: FAILED: {e}", file=sys.stderr)
        sys.exit(1)
    print(f"{a.scenario}: ok")


if __name__ == "__main__":
    main()
