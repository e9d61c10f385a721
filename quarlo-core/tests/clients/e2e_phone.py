"""The phone's side of the end-to-end channel, written from the wire format
alone with python3-cryptography (X25519, ChaCha20-Poly1305, HMAC) and the
pure-Python Ed25519ph verifier beside it: an independent check of the
daemon's handshake and records.

As a program it runs one command and prints one JSON line (or exits 1 with
the reason on standard error):

  handshake FIXTURE        check a recorded handshake: recompute the
                           transcript and keys, open and verify the
                           signature; every one-byte change of the reply
                           must fail the check
  seal KEYHEX OUT LEN...   seal payloads of these lengths (phone to host,
                           key id 1, counters from 0) into OUT
  seal-frame KEYHEX OUT N  one frame text of N bytes, in fragments, into OUT
  open KEYHEX IN           open the host's records (key id 2) from IN and
                           reassemble frames; prints their lengths and
                           SHA-256 digests

Record files hold records one after another, each behind its length as four
big-endian bytes. Payload and frame contents are `pattern(n)`.
"""

import hashlib
import hmac
import json
import os
import struct
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ed25519ph  # noqa: E402

LABEL = b"quarlo-e2e-channel1"
INFO_HS = b"quarlo-e2e-channel1:hs"
INFO_P2H = b"quarlo-e2e-channel1:p2h"
INFO_H2P = b"quarlo-e2e-channel1:h2p"
MAX_PAYLOAD = 1048576
MAX_FRAGMENT = MAX_PAYLOAD - 1


class Refused(Exception):
    pass


def raw_public(private):
    return private.public_key().public_bytes(serialization.Encoding.Raw,
                                             serialization.PublicFormat.Raw)


def pattern(n):
    """n bytes of a fixed pattern both sides can make."""
    block = bytes((i * 7 + 3) & 0xFF for i in range(251))
    return (block * (n // 251 + 1))[:n]


# ---- the handshake ----

def hello(phone_secret, phone_nonce):
    return bytes([1]) + raw_public(X25519PrivateKey.from_private_bytes(phone_secret)) + phone_nonce


def transcript_hash(host_id, hello_bytes, reply):
    return hashlib.sha256(LABEL + host_id.encode() + hello_bytes[1:33] + hello_bytes[33:65] +
                          reply[1:33] + reply[33:65]).digest()


def hkdf_one_block(salt, ikm, info):
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    return hmac.new(prk, info + b"\x01", hashlib.sha256).digest()


def check_reply(host_public, host_id, phone_secret, hello_bytes, reply):
    """The phone's keys (p2h, h2p) when the reply is this host's; Refused
    otherwise."""
    if len(reply) != 145 or reply[0] != 1:
        raise Refused("reply shape")
    th = transcript_hash(host_id, hello_bytes, reply)
    shared = X25519PrivateKey.from_private_bytes(phone_secret).exchange(
        X25519PublicKey.from_public_bytes(reply[1:33]))
    keys = [hkdf_one_block(th, shared, info) for info in (INFO_HS, INFO_P2H, INFO_H2P)]
    try:
        signature = ChaCha20Poly1305(keys[0]).decrypt(bytes(12), reply[65:145], th)
    except InvalidTag:
        raise Refused("signature does not open")
    if not ed25519ph.verify_ph(host_public, th, signature, LABEL):
        raise Refused("signature does not verify")
    return keys[1], keys[2]


# ---- records ----

def padded_length(n):
    n += 4
    step = 256 if n <= 16384 else 4096
    return (n + step - 1) // step * step


def seal(key, key_id, counter, payload):
    if len(payload) > MAX_PAYLOAD:
        raise Refused("payload too large")
    header = bytes([1, key_id]) + struct.pack(">Q", counter)
    p = padded_length(len(payload))
    plain = struct.pack(">I", len(payload)) + payload + bytes(p - 4 - len(payload))
    nonce = bytes(4) + struct.pack(">Q", counter)
    return header + ChaCha20Poly1305(key).encrypt(nonce, plain, header)


def open_record(key, key_id, counter, record):
    if len(record) < 282 or len(record) > 1052698:
        raise Refused("record length")
    header = record[:10]
    if header[0] != 1 or header[1] != key_id or struct.unpack(">Q", header[2:10])[0] != counter:
        raise Refused("record header")
    nonce = bytes(4) + header[2:10]
    try:
        plain = ChaCha20Poly1305(key).decrypt(nonce, record[10:], header)
    except InvalidTag:
        raise Refused("record does not open")
    n = struct.unpack(">I", plain[:4])[0]
    if n > MAX_PAYLOAD or n > len(plain) - 4 or padded_length(n) != len(plain) \
            or any(plain[4 + n:]):
        raise Refused("record padding")
    return plain[4:4 + n]


def fragments(text):
    pieces = [text[i:i + MAX_FRAGMENT] for i in range(0, len(text), MAX_FRAGMENT)] or [b""]
    return [bytes([1 if i < len(pieces) - 1 else 0]) + p for i, p in enumerate(pieces)]


def write_records(path, records):
    with open(path, "wb") as f:
        for r in records:
            f.write(struct.pack(">I", len(r)) + r)


def read_records(path):
    data = open(path, "rb").read()
    out, at = [], 0
    while at < len(data):
        n = struct.unpack(">I", data[at:at + 4])[0]
        out.append(data[at + 4:at + 4 + n])
        at += 4 + n
    return out


# ---- commands ----

def cmd_handshake(fixture_path):
    fx = json.load(open(fixture_path))
    seed = bytes.fromhex(fx["hostSeed"])
    host_public = raw_public(Ed25519PrivateKey.from_private_bytes(seed))
    phone_secret = bytes.fromhex(fx["phoneSecret"])
    hello_bytes = hello(phone_secret, bytes.fromhex(fx["phoneNonce"]))
    if hello_bytes.hex() != fx["hello"]:
        raise Refused("the recorded hello is not this phone's")
    reply = bytes.fromhex(fx["reply"])
    p2h, h2p = check_reply(host_public, fx["hostId"], phone_secret, hello_bytes, reply)
    if p2h.hex() != fx["p2hKey"] or h2p.hex() != fx["h2pKey"]:
        raise Refused("keys differ from the host's")
    # Every single-byte change is caught, in the keys or the signature.
    for i in range(len(reply)):
        bent = bytearray(reply)
        bent[i] ^= 0x01
        try:
            check_reply(host_public, fx["hostId"], phone_secret, hello_bytes, bytes(bent))
        except (Refused, ValueError):
            continue
        raise Refused(f"a change of byte {i} went unnoticed")
    # So is a different host id.
    try:
        check_reply(host_public, fx["hostId"] + "x", phone_secret, hello_bytes, reply)
        raise Refused("another host id went unnoticed")
    except Refused as e:
        if "unnoticed" in str(e):
            raise
    return {"ok": True, "p2hKey": p2h.hex(), "h2pKey": h2p.hex()}


def cmd_seal(key_hex, out, lengths):
    key = bytes.fromhex(key_hex)
    write_records(out, [seal(key, 1, i, pattern(n)) for i, n in enumerate(lengths)])
    return {"records": len(lengths)}


def cmd_seal_frame(key_hex, out, n):
    key = bytes.fromhex(key_hex)
    write_records(out, [seal(key, 1, i, p) for i, p in enumerate(fragments(pattern(n)))])
    return {"fragments": len(fragments(pattern(n)))}


def cmd_open(key_hex, path):
    key = bytes.fromhex(key_hex)
    payloads, frames, buf = [], [], b""
    for i, r in enumerate(read_records(path)):
        p = open_record(key, 2, i, r)
        payloads.append(len(p))
        if not p or p[0] > 1:
            raise Refused("fragment flag")
        buf += p[1:]
        if p[0] == 0:
            frames.append({"length": len(buf), "sha256": hashlib.sha256(buf).hexdigest()})
            buf = b""
    return {"payloads": payloads, "frames": frames, "rest": len(buf)}


def main(argv):
    ed25519ph.self_check()
    cmd = argv[0]
    if cmd == "handshake":
        result = cmd_handshake(argv[1])
    elif cmd == "seal":
        result = cmd_seal(argv[1], argv[2], [int(x) for x in argv[3:]])
    elif cmd == "seal-frame":
        result = cmd_seal_frame(argv[1], argv[2], int(argv[3]))
    elif cmd == "open":
        result = cmd_open(argv[1], argv[2])
    else:
        raise SystemExit(f"unknown command {cmd}")
    print(json.dumps(result))


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except Refused as e:
        print(f"refused: {e}", file=sys.stderr)
        sys.exit(1)
