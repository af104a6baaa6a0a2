"""Outside peers of the transport tests (openssl, tshark, a KDC, python3 modules
from Debian): a test whose peer is missing fails when CI is set and is skipped
with a message otherwise."""

import importlib
import os
import shutil
import sys
import tempfile
import unittest

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SUPPORT_DIR = os.path.join(TESTS_DIR, "support")


def missing(what):
    text = f"{what} is missing"
    if os.environ.get("CI"):
        raise AssertionError(text + " (CI is set, so this is a failure)")
    raise unittest.SkipTest(text)


def need_command(name, package):
    path = shutil.which(name) or (f"/usr/sbin/{name}" if os.path.exists(f"/usr/sbin/{name}") else None)
    if path is None:
        missing(f"the command {name} (Debian package {package})")
    return path


def need_module(name, package):
    try:
        return importlib.import_module(name)
    except ImportError:
        missing(f"the python module {name} (Debian package {package}) in {sys.executable}")


def support_module(name):
    """A helper of tests/support (testcerts, krb5realm)."""
    if SUPPORT_DIR not in sys.path:
        sys.path.insert(0, SUPPORT_DIR)
    return importlib.import_module(name)


class Certs:
    """Test certificates for one test class, in a temporary directory."""

    def __init__(self):
        need_command("openssl", "openssl")
        self.tmp = tempfile.TemporaryDirectory(prefix="simrouter-certs-")
        self.files = support_module("testcerts").make(self.tmp.name, client_cn="carol")

    def __getitem__(self, key):
        return self.files[key]

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def cleanup(self):
        self.tmp.cleanup()
