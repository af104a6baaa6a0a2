#!/usr/bin/env python3
"""Throw-away certificates for TLS tests, made with the openssl command.

    python3 tests/support/testcerts.py DIR [--client-cn alice]

writes into DIR (created owner-only when missing) and prints one JSON object with
the file names:

    ca.pem, ca.key             a self-signed test CA ("kortest CA")
    server.pem, server.key     signed by the CA, CN "localhost", subject alternative
                               names DNS:localhost, IP:127.0.0.1, IP:::1
    client.pem, client.key     signed by the CA, CN from --client-cn (default "alice"),
                               for client-certificate logins
    expired.pem, expired.key   like server.pem, but its validity ended in the past
    other_ca.pem               a second CA that signed nothing here (an untrusted store)
    castore/                   a directory holding ca.pem, for trust-store settings

Keys are RSA 2048 without a password, files mode 0600. Used by the simulated
router's own tests and by the library's TLS tests (start a router's tls listener
with {"tls": {"cert": server.pem, "key": server.key}}; for client certificates add
"ca": ca.pem and "verify_client": "required").

Only the openssl command is needed (Debian package openssl)."""

import argparse
import json
import os
import shutil
import subprocess
import sys


class CertError(Exception):
    pass


def _run(args, cwd):
    p = subprocess.run(["openssl"] + args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    if p.returncode != 0:
        raise CertError(f"openssl {' '.join(args[:2])} failed: {p.stderr.decode(errors='replace')[-500:]}")


def _write(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


def make(directory, client_cn="alice"):
    """Make the files in `directory`; returns {name: absolute path}."""
    if shutil.which("openssl") is None:
        raise CertError("the openssl command is missing (Debian package openssl)")
    os.makedirs(directory, mode=0o700, exist_ok=True)
    d = os.path.abspath(directory)
    _write(os.path.join(d, "server.ext"),
           "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
           "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
    _write(os.path.join(d, "client.ext"),
           "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=clientAuth\n")
    for name, subj in (("ca", "/CN=kortest CA"), ("other_ca", "/CN=kortest other CA")):
        _run(["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.pem",
              "-days", "3650", "-subj", subj, "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"], d)
    leaves = (("server", "/CN=localhost", "server.ext", ["-days", "825"]),
              ("client", f"/CN={client_cn}", "client.ext", ["-days", "825"]),
              ("expired", "/CN=localhost", "server.ext", None))
    for name, subj, ext, days in leaves:
        _run(["req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
              "-subj", subj], d)
        if days is not None:
            _run(["x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                  "-out", f"{name}.pem", "-extfile", ext] + days, d)
        else:
            _backdate(d, name, ext)
        os.unlink(os.path.join(d, f"{name}.csr"))
    store = os.path.join(d, "castore")
    os.makedirs(store, mode=0o700, exist_ok=True)
    shutil.copy(os.path.join(d, "ca.pem"), os.path.join(store, "ca.pem"))
    for f in os.listdir(d):
        p = os.path.join(d, f)
        if os.path.isfile(p):
            os.chmod(p, 0o600)
    names = ("ca.pem", "ca.key", "server.pem", "server.key", "client.pem", "client.key", "expired.pem",
             "expired.key", "other_ca.pem")
    out = {n.replace(".", "_"): os.path.join(d, n) for n in names}
    out["castore"] = store
    out["dir"] = d
    return out


def _backdate(d, name, ext):
    """Sign a certificate whose validity ended in the past (openssl ca takes
    explicit start and end dates; openssl x509 does not)."""
    issued = os.path.join(d, "issued")
    os.makedirs(issued, mode=0o700, exist_ok=True)
    _write(os.path.join(d, "index.txt"), "")
    _write(os.path.join(d, "ca.cnf"),
           "[ca]\ndefault_ca=tca\n[tca]\ndatabase=index.txt\nnew_certs_dir=issued\nserial=ca.srl\n"
           "default_md=sha256\npolicy=any\nunique_subject=no\n[any]\ncommonName=supplied\n")
    _run(["ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key", "-in", f"{name}.csr",
          "-out", f"{name}.pem", "-startdate", "20200101000000Z", "-enddate", "20200102000000Z",
          "-extfile", ext, "-notext"], d)
    shutil.rmtree(issued)
    for f in ("index.txt", "index.txt.attr", "index.txt.old", "ca.cnf", "ca.srl.old"):
        if os.path.exists(os.path.join(d, f)):
            os.unlink(os.path.join(d, f))


def main(argv=None):
    ap = argparse.ArgumentParser(description="make throw-away certificates for TLS tests")
    ap.add_argument("dir")
    ap.add_argument("--client-cn", default="alice")
    opts = ap.parse_args(argv)
    try:
        print(json.dumps(make(opts.dir, opts.client_cn)))
    except (CertError, OSError, subprocess.TimeoutExpired) as e:
        print(f"testcerts: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
