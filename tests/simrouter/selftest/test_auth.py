"""Login schemes that need no outside peer: OAuth 2.0 tokens compared with the
configured ones, and a Kerberos login on a router that cannot accept one (its
interpreter lacks python3-gssapi), which it refuses and reports."""

import importlib.util
import sys
import unittest

from ..codec import clientctl as CC
from . import vectors as V
from .base import RouterTestCase
from .client import build_login


def oauth_login(name="c1", stream=V.T2_OAUTH_STREAM):
    return build_login(name, password=None, hdr_params=[stream], extra_params=[V.T1_SCHEME_OAUTH])


class OAuth(RouterTestCase):
    def test_tokens_are_compared_with_the_configured_ones(self):
        rows = [
            ({}, 200),
            ({"issuer": "iss", "access_token": "at", "id_token": "it"}, 200),
            ({"access_token": "at"}, 200),
            ({"access_token": "other"}, 401),
            ({"issuer": "other", "access_token": "at"}, 401),
        ]
        for oauth, code in rows:
            with self.subTest(oauth=oauth):
                self.ctl.call("reset")
                self.ctl.call("config_set", set={"auth.oauth": oauth})
                c = self.client()
                c.send(oauth_login())
                self.assertEqual(c.recv_decoded().response[0], code)
                login = self.ctl.wait({"kind": "login"})[0]
                self.assertEqual((login["d"]["auth"]["scheme"], login["d"]["auth"]["ok"]), ("oauth2", code == 200))
                self.assertEqual(self.nonconformance(), [])

    def test_a_scheme_the_router_does_not_know_is_refused(self):
        c = self.client()
        c.send(build_login("c1", extra_params=[CC.enc_param(CC.CC_AUTH_SCHEME, b"\x07", flag=True)]))
        self.assertEqual(c.recv_decoded().response, (401, "Unauthorized"))


@unittest.skipIf(importlib.util.find_spec("gssapi") is not None,
                 f"{sys.executable} has python3-gssapi: the router it runs accepts Kerberos logins")
class KerberosUnavailable(RouterTestCase):
    def test_refused_and_reported(self):
        features = self.ctl.call("status")["features"]
        self.assertFalse(features["kerberos"])
        self.assertIn("gssapi", features["kerberos_detail"])
        extra = [V.R4_KRB_SCHEME, V.R4_KRB_MARKER]
        c = self.client()
        c.send(build_login("c1", password=None, hdr_params=[V.R4_KRB_STREAM], extra_params=extra))
        self.assertEqual(c.recv_decoded().response, (401, "Unauthorized"))
        self.ctl.wait({"layer": "note", "kind": "krb_unavailable"})
        rep = self.ctl.reply_for(self.ctl.send("listen", kind="tcp", opts={"krb5": {"keytab": "/nonexistent"}}))
        self.assertEqual(rep["error"]["code"], "bad_args")
        self.assertIn("Kerberos is not available", rep["error"]["message"])
        # Everything else is served.
        self.client().login("c2")
