#!/usr/bin/env python3
"""Keeps the list of OpenSSL stubs exact.

The programs reach OpenSSL only through stubs, one for each function in
src/lib/openssl_functions.txt. Every OpenSSL function their objects call
must be listed (a missing one would fail the link, or worse, a later link
that happens to find the library some other way), and every listed one must
be called (the list is what the build generates, nothing more).

usage: openssl_stubs_check.py LIST LIBCRYPTO LIBSSL FOLDER...
       openssl_stubs_check.py --self-test
Each FOLDER is searched for object files (.o), outside folders named tests
(test programs link OpenSSL itself); a missing FOLDER is skipped.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from openssl_stubs import exported_functions, read_list  # noqa: E402


def undefined_symbols(folders):
    objects = []
    for folder in folders:
        for root, dirs, files in os.walk(folder):
            # Test programs link OpenSSL itself.
            dirs[:] = [d for d in dirs if d != "tests"]
            objects += [os.path.join(root, f) for f in files if f.endswith(".o")]
    names = set()
    # Many objects per call: nm starts once per batch, not once per file.
    for i in range(0, len(objects), 200):
        out = subprocess.run(["nm", "-u", *objects[i:i + 200]], check=True,
                             capture_output=True, text=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 2 and parts[0] == "U":
                names.add(parts[1])
    return names, len(objects)


def problems(listed, called):
    """What is wrong with the list, given the OpenSSL functions called."""
    out = []
    missing = sorted(called - set(listed))
    unused = sorted(set(listed) - called)
    if missing:
        out.append("called but not in the list (add them): " + " ".join(missing))
    if unused:
        out.append("listed but never called (remove them): " + " ".join(unused))
    return out


def self_test():
    assert problems(["EVP_a", "SSL_b"], {"EVP_a", "SSL_b"}) == []
    assert problems(["EVP_a"], {"EVP_a", "SSL_b"}) == [
        "called but not in the list (add them): SSL_b"]
    assert problems(["EVP_a", "SSL_b"], {"EVP_a"}) == [
        "listed but never called (remove them): SSL_b"]
    print("the check reports a missing and an unused name")


def main(argv):
    if argv[1:] == ["--self-test"]:
        self_test()
        return 0
    if len(argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    list_path, crypto, ssl, *folders = argv[1:]
    listed = read_list(list_path)
    openssl = exported_functions(crypto) | exported_functions(ssl)
    undefined, objects = undefined_symbols(folders)
    if objects == 0:
        print("no object files found in " + " ".join(folders), file=sys.stderr)
        return 1
    found = problems(listed, undefined & openssl)
    for p in found:
        print(f"{list_path}: {p}", file=sys.stderr)
    if found:
        return 1
    print(f"{len(listed)} OpenSSL functions listed, each called, in {objects} objects")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
