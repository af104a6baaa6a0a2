"""Kerberos logins against the router's acceptor, with python3-gssapi as the
initiator and a throw-away realm (tests/support/krb5realm.py) on loopback.

Run by /usr/bin/python3 (Debian's python3-gssapi is visible only to it); the router
it starts runs under the same interpreter."""

import tempfile

from ..codec import clientctl as CC
from ..codec import params as P
from .base import RouterTestCase
from .client import KwpClient, build_login
from .peers import missing, need_module, support_module


def krb_login(name, token):
    """A Kerberos login as the library builds it: the user name, the token in a
    header stream of the 4-byte form, the scheme and the marker."""
    stream = P.enc_reg4(0x1F, P.enc_ext_element(P.EXT_KRB_TOKEN, token))
    extra = [CC.enc_param(CC.CC_AUTH_SCHEME, b"\x02", flag=True), CC.enc_param(CC.CC_KRB_MARKER, b"", flag=True)]
    return build_login(name, password=None, hdr_params=[stream], extra_params=extra)


def reply_token(answer):
    for p in answer.params:
        if p.kind == "reg" and p.type == P.REG_EXT_STREAM:
            elems, _ = P.parse_ext_stream(p.value)
            return p, elems[0]["value"]
    return None, None


class KerberosLogins(RouterTestCase):
    @classmethod
    def setUpClass(cls):
        cls.gssapi = need_module("gssapi", "python3-gssapi")
        realm_mod = support_module("krb5realm")
        if realm_mod.missing_tools():
            missing("the Kerberos commands " + ", ".join(realm_mod.missing_tools()))
        cls.tmp = tempfile.TemporaryDirectory(prefix="simrouter-krb5-")
        cls.realm = realm_mod.Realm(cls.tmp.name).start()
        cls.router_env = cls.realm.env()
        try:
            super().setUpClass()
        except Exception:
            cls.realm.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.realm.stop()
            cls.tmp.cleanup()

    def initiator(self, mutual=True, target="korvane@localhost"):
        import os
        os.environ.update(self.realm.env())
        g = self.gssapi
        # Without the mutual flag the acceptor has no proof to send back.
        flags = [g.RequirementFlag.mutual_authentication] if mutual else [g.RequirementFlag.integrity]
        ctx = g.SecurityContext(name=g.Name(target, g.NameType.hostbased_service), usage="initiate", flags=flags)
        return ctx, ctx.step()

    def test_login_with_and_without_mutual_authentication(self):
        for mutual in (True, False):
            with self.subTest(mutual=mutual):
                self.ctl.call("reset")
                ctx, token = self.initiator(mutual)
                c = self.client()
                c.send(krb_login("c1", token))
                m = c.recv_decoded()
                self.assertEqual(m.response, (200, "OK"))
                param, reply = reply_token(m)
                if mutual:
                    # The reply stream follows the response parameter, in the shortest length form.
                    self.assertEqual([p.first for p in m.params], [0x08, 0x1F])
                    self.assertEqual(param.form, 4 if len(reply) + 4 + 2 > 255 else 1)
                    ctx.step(reply)                   # the initiator takes the router's proof
                    self.assertTrue(ctx.complete)
                else:
                    self.assertIsNone(param)
                    self.assertTrue(ctx.complete)
                login = self.ctl.wait({"kind": "login"})[0]
                self.assertEqual(login["d"]["auth"]["user"], f"alice@{self.realm.realm}")
                self.assertEqual(self.ctl.call("conns")["conns"][0]["user"], f"alice@{self.realm.realm}")
                self.assertEqual(self.nonconformance(), [])

    def test_refusals(self):
        _ctx, token = self.initiator()
        corrupt = bytearray(token)
        corrupt[len(corrupt) // 2] ^= 0x55
        no_token = build_login("c1", password=None, extra_params=[
            CC.enc_param(CC.CC_AUTH_SCHEME, b"\x02", flag=True), CC.enc_param(CC.CC_KRB_MARKER, b"", flag=True)])
        rows = [("corrupted token", krb_login("c1", bytes(corrupt))), ("no token", no_token)]
        for what, login in rows:
            with self.subTest(what):
                c = self.client()
                c.send(login)
                self.assertEqual(c.recv_decoded().response, (401, "Unauthorized"))
        # The same token a second time is a replay.
        c = self.client()
        c.send(krb_login("c2", token))
        self.assertEqual(c.recv_decoded().response, (200, "OK"))
        c = self.client()
        c.send(krb_login("c3", token))
        self.assertEqual(c.recv_decoded().response, (401, "Unauthorized"))
        detail = self.ctl.wait({"kind": "login", "d.client_name": "c3"})[0]["d"]["auth"]["detail"]
        self.assertTrue(detail)
        # A listener's own keytab takes the place of KRB5_KTNAME: one without the
        # service's key refuses the login.
        other = self.ctl.call("listen", kind="tcp", opts={"krb5": {"keytab": self.realm.path("none.keytab")}})
        host, port = other["addr"].rsplit(":", 1)
        _ctx, token = self.initiator()
        c = KwpClient((host, int(port)))
        self.clients.append(c)
        c.send(krb_login("c4", token))
        self.assertEqual(c.recv_decoded().response, (401, "Unauthorized"))
        _ctx, token = self.initiator()
        keyed = self.ctl.call("listen", kind="tcp", opts={"krb5": {"keytab": self.realm.path("service.keytab")}})
        host, port = keyed["addr"].rsplit(":", 1)
        c = KwpClient((host, int(port)))
        self.clients.append(c)
        c.send(krb_login("c5", token))
        self.assertEqual(c.recv_decoded().response, (200, "OK"))

    def test_reply_token_forms(self):
        rows = [({"login.krb_reply": "omit"}, None), ({"login.krb_stream_form": "4byte"}, 4),
                ({"login.krb_reply": "corrupt"}, "rejected")]
        for settings, want in rows:
            with self.subTest(settings=settings):
                self.ctl.call("reset")
                self.ctl.call("config_set", set=settings)
                ctx, token = self.initiator()
                c = self.client()
                c.send(krb_login("c1", token))
                m = c.recv_decoded()
                self.assertEqual(m.response, (200, "OK"))
                param, reply = reply_token(m)
                if want is None:
                    self.assertIsNone(param)
                elif want == 4:
                    self.assertEqual(param.raw[:2], b"\x1f\x00")
                    ctx.step(reply)
                    self.assertTrue(ctx.complete)
                else:
                    with self.assertRaises(self.gssapi.exceptions.GSSError):
                        ctx.step(reply)
