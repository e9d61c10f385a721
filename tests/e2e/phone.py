"""An independent phone for tests: its own Ed25519 key (python3-cryptography),
plain HTTP through urllib, and request signatures made the way the phone app
makes them: "METHOD\\nPATH\\nTIMESTAMP\\nNONCE" signed with the device key,
sent as x-device-id, x-timestamp, x-nonce and x-signature.

It knows nothing of the daemon's code, so it checks what the daemon really
does with the bytes a phone sends.
"""

import base64
import json
import os
import time
import urllib.error
import urllib.request

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

TIMEOUT = 30.0


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = {k.lower(): v for k, v in headers}
        self.body = body  # bytes

    @property
    def text(self):
        return self.body.decode("utf-8")

    def json(self):
        return json.loads(self.text)

    def keys(self):
        """The member names of the answer's object, in the order sent."""
        return [k for k, _ in json.loads(self.text, object_pairs_hook=list)]

    def __repr__(self):
        return f"Reply({self.status}, {self.body!r})"


def call(port, method, path, body=None, headers=None, content_type="application/json"):
    """One request to 127.0.0.1; `body` is bytes, text or a JSON value."""
    data = None
    hdrs = dict(headers or {})
    if body is not None:
        if isinstance(body, bytes):
            data = body
        elif isinstance(body, str):
            data = body.encode()
        else:
            data = json.dumps(body).encode()
        if content_type is not None:
            hdrs.setdefault("Content-Type", content_type)
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                 headers=hdrs)
    try:
        with urllib.request.urlopen(req, timeout=TIMEOUT) as r:
            return Reply(r.status, r.getheaders(), r.read())
    except urllib.error.HTTPError as e:
        return Reply(e.code, e.headers.items(), e.read())


def public_key_text(private_key):
    raw = private_key.public_key().public_bytes(serialization.Encoding.Raw,
                                                serialization.PublicFormat.Raw)
    return base64.b64encode(raw).decode()


_nonce_counter = [0]


def fresh_nonce():
    _nonce_counter[0] += 1
    return f"{os.getpid()}-{_nonce_counter[0]}-{base64.b16encode(os.urandom(6)).decode()}"


class Phone:
    def __init__(self, port, key=None):
        self.port = port
        self.key = key or Ed25519PrivateKey.generate()
        self.device_id = None

    @property
    def public_key(self):
        return public_key_text(self.key)

    def register(self, code, install_id=None, label=None, public_key=None, headers=None):
        body = {"code": code, "publicKey": public_key or self.public_key}
        if install_id is not None:
            body["installId"] = install_id
        if label is not None:
            body["label"] = label
        r = call(self.port, "POST", "/devices/register", body, headers)
        if r.status == 201:
            self.device_id = r.json()["deviceId"]
        return r

    def signature_headers(self, method, path, timestamp=None, nonce=None, key=None):
        timestamp = timestamp if timestamp is not None else str(int(time.time() * 1000))
        nonce = nonce if nonce is not None else fresh_nonce()
        message = f"{method}\n{path}\n{timestamp}\n{nonce}".encode()
        signature = base64.b64encode((key or self.key).sign(message)).decode()
        return {"x-device-id": self.device_id, "x-timestamp": timestamp, "x-nonce": nonce,
                "x-signature": signature}

    def signed(self, method, path, body=None, sign_path=None, timestamp=None, nonce=None,
               key=None, headers=None, content_type="application/json"):
        """A request signed over `sign_path` (the path itself by default)."""
        hdrs = self.signature_headers(method, sign_path or path, timestamp, nonce, key)
        hdrs.update(headers or {})
        return call(self.port, method, path, body, hdrs, content_type)
