"""Ed25519ph verification with a context (RFC 8032, sections 5.1 and 5.1.7),
in plain Python: independent of OpenSSL and libsodium, slow, for tests only.
`self_check()` holds it against the Ed25519ph test vector of RFC 8032,
section 7.3, before anyone trusts its answer."""

import hashlib

P = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
D = -121665 * pow(121666, P - 2, P) % P
SQRT_M1 = pow(2, (P - 1) // 4, P)
DOM2_PREFIX = b"SigEd25519 no Ed25519 collisions"


def _inv(x):
    return pow(x, P - 2, P)


def _add(a, b):
    # Extended homogeneous coordinates (X, Y, Z, T).
    x1, y1, z1, t1 = a
    x2, y2, z2, t2 = b
    aa = (y1 - x1) * (y2 - x2) % P
    bb = (y1 + x1) * (y2 + x2) % P
    cc = 2 * t1 * t2 * D % P
    dd = 2 * z1 * z2 % P
    e, f, g, h = bb - aa, dd - cc, dd + cc, bb + aa
    return (e * f % P, g * h % P, f * g % P, e * h % P)


def _mul(s, point):
    q = (0, 1, 1, 0)
    while s > 0:
        if s & 1:
            q = _add(q, point)
        point = _add(point, point)
        s >>= 1
    return q


def _same(a, b):
    return (a[0] * b[2] - b[0] * a[2]) % P == 0 and (a[1] * b[2] - b[1] * a[2]) % P == 0


def _recover_x(y, sign):
    if y >= P:
        return None
    x2 = (y * y - 1) * _inv(D * y * y + 1) % P
    if x2 == 0:
        return None if sign else 0
    x = pow(x2, (P + 3) // 8, P)
    if (x * x - x2) % P != 0:
        x = x * SQRT_M1 % P
    if (x * x - x2) % P != 0:
        return None
    if (x & 1) != sign:
        x = P - x
    return x


def _decompress(b):
    if len(b) != 32:
        return None
    y = int.from_bytes(b, "little")
    sign = y >> 255
    y &= (1 << 255) - 1
    x = _recover_x(y, sign)
    if x is None:
        return None
    return (x, y, 1, x * y % P)


_GY = 4 * _inv(5) % P
_GX = _recover_x(_GY, 0)
BASE = (_GX, _GY, 1, _GX * _GY % P)


def verify_ph(public, message, signature, context=b""):
    """True when `signature` is an Ed25519ph signature of `message` with
    `context` by `public` (32 bytes)."""
    if len(public) != 32 or len(signature) != 64 or len(context) > 255:
        return False
    a = _decompress(public)
    r = _decompress(signature[:32])
    if a is None or r is None:
        return False
    s = int.from_bytes(signature[32:], "little")
    if s >= L:
        return False
    dom2 = DOM2_PREFIX + bytes([1, len(context)]) + context
    ph = hashlib.sha512(message).digest()
    k = int.from_bytes(hashlib.sha512(dom2 + signature[:32] + public + ph).digest(), "little") % L
    return _same(_mul(s, BASE), _add(r, _mul(k, a)))


# RFC 8032, section 7.3, "TEST abc" (Ed25519ph, empty context).
RFC8032_PH_PUBLIC = bytes.fromhex(
    "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf")
RFC8032_PH_MESSAGE = bytes.fromhex("616263")
RFC8032_PH_SIGNATURE = bytes.fromhex(
    "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae41"
    "31f85042463c2a355a2003d062adf5aaa10b8c61e636062aaad11c2a26083406")


def self_check():
    """Raises unless the vector verifies and its near misses do not."""
    assert verify_ph(RFC8032_PH_PUBLIC, RFC8032_PH_MESSAGE, RFC8032_PH_SIGNATURE)
    bent = bytearray(RFC8032_PH_SIGNATURE)
    bent[40] ^= 1
    assert not verify_ph(RFC8032_PH_PUBLIC, RFC8032_PH_MESSAGE, bytes(bent))
    assert not verify_ph(RFC8032_PH_PUBLIC, b"abd", RFC8032_PH_SIGNATURE)
    assert not verify_ph(RFC8032_PH_PUBLIC, RFC8032_PH_MESSAGE, RFC8032_PH_SIGNATURE, b"x")
