"""The TLS front: handshakes with openssl s_client, client certificates, the key log,
TLS-PSK, the downgrade after login (values 0, 1 and 2, the close_notify and the
first plain bytes in one segment, a late answer to the close_notify), and stream
compression at its three start points."""

import os
import select
import ssl
import subprocess
import time
import zlib

from ..codec import clientctl as CC
from ..codec import framing as F
from . import vectors as V
from .base import RouterTestCase
from .client import build_login
from .peers import Certs, need_command
from .streamclient import StreamClient


def downgrade_param(value):
    return CC.enc_param(CC.CC_TLS_DOWNGRADE, bytes([value]), flag=True)


def login_with(name="c1", downgrade=None, scheme=None, **kw):
    extra = []
    if scheme is not None:
        extra.append(CC.enc_param(CC.CC_AUTH_SCHEME, bytes([scheme]), flag=True))
    # The library writes the downgrade value after the client capabilities.
    login = build_login(name, extra_params=extra, **kw)
    if downgrade is None:
        return login
    m = F.decode_message(login)
    payload = m.payload[:-9] + downgrade_param(downgrade) + m.payload[-9:]
    payload = payload[:2] + len(payload).to_bytes(4, "big") + payload[6:]
    return F.build(12, [p.raw for p in m.params], payload)


class SClient:
    """openssl s_client carrying KWP bytes on its standard input and output."""

    def __init__(self, addr, *args):
        need_command("openssl", "openssl")
        self.p = subprocess.Popen(["openssl", "s_client", "-connect", addr, "-quiet", "-nocommands"] + list(args),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.splitter = F.Splitter()
        self.msgs = []

    def send(self, data):
        self.p.stdin.write(data)
        self.p.stdin.flush()

    def recv(self, timeout=10.0):
        end = time.monotonic() + timeout
        while not self.msgs:
            r, _, _ = select.select([self.p.stdout], [], [], max(0, end - time.monotonic()))
            if not r:
                raise TimeoutError("no KWP message through s_client")
            chunk = os.read(self.p.stdout.fileno(), 65536)
            if not chunk:
                raise ConnectionError("s_client ended: " + self.p.stderr.read().decode(errors="replace")[-300:])
            msgs, err = self.splitter.feed(chunk)
            self.msgs.extend(msgs)
        return F.decode_message(self.msgs.pop(0))

    def close(self):
        self.p.kill()
        self.p.wait(5)
        for f in (self.p.stdin, self.p.stdout, self.p.stderr):
            f.close()


class TlsTestCase(RouterTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.certs = Certs()
        cls.keylog = cls.certs.path("keylog.txt")
        base = {"cert": cls.certs["server_pem"], "key": cls.certs["server_key"]}
        cls.listeners = {}
        for name, tls in (("tls", dict(base, keylog=cls.keylog)),
                          ("cert", dict(base, ca=cls.certs["ca_pem"], verify_client="required")),
                          ("cert_optional", dict(base, ca=cls.certs["ca_pem"], verify_client="optional")),
                          ("refuse", dict(base, downgrade="refuse")),
                          ("late", dict(base, downgrade_reply_delay_ms=300))):
            res = cls.ctl.call("listen", kind="tls", opts={"tls": tls})
            cls.listeners[name] = res["addr"]

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.certs.cleanup()

    def addr(self, name="tls"):
        host, port = self.listeners[name].rsplit(":", 1)
        return host, int(port)

    def ctx(self, cert=None):
        ctx = ssl.create_default_context(cafile=self.certs["ca_pem"])
        if cert:
            ctx.load_cert_chain(self.certs[f"{cert}_pem"], self.certs[f"{cert}_key"])
        return ctx

    def tls_client(self, name="tls", cert=None):
        c = StreamClient(self.addr(name), self.ctx(cert))
        self.clients.append(c)
        return c


class Handshakes(TlsTestCase):
    def test_openssl_s_client_logs_in(self):
        s = SClient(self.listeners["tls"], "-servername", "localhost", "-CAfile", self.certs["ca_pem"],
                    "-verify_return_error")
        try:
            s.send(V.R3_LOGIN)
            self.assertEqual(s.recv().response, (200, "OK"))
            s.send(V.R1_KEEPALIVE_V3)
            self.assertEqual(s.recv().raw, V.W1_KEEPALIVE_RESP)
            self.assertEqual([c["stack"] for c in self.ctl.call("conns")["conns"]], ["tcp,tls"])
        finally:
            s.close()
        hs = self.ctl.wait({"layer": "tls", "kind": "handshake"})[0]
        self.assertEqual((hs["d"]["sni"], hs["d"]["client_cert"]), ("localhost", None))
        self.assertIn(hs["d"]["version"], ("TLSv1.2", "TLSv1.3"))
        with open(self.keylog) as f:
            self.assertIn("CLIENT_TRAFFIC_SECRET_0", f.read())
        self.assertEqual(os.stat(self.keylog).st_mode & 0o777, 0o600)
        self.assertEqual(self.nonconformance(), [])

    def test_client_certificates(self):
        rows = [
            # listener, client certificate, login scheme, result: the answer's code, or None when TLS fails
            ("cert", "client", 1, 200),
            ("cert", None, 1, None),
            ("cert_optional", None, 1, 401),
            ("tls", None, 1, 401),
            ("cert", "client", None, 200),       # basic login on a verified connection
        ]
        for name, cert, scheme, code in rows:
            with self.subTest(listener=name, cert=cert, scheme=scheme):
                self.ctl.call("reset")
                since = self.ctl.call("mark")["seq"]
                try:
                    c = self.tls_client(name, cert)
                    c.send(login_with("c1", scheme=scheme))
                    got = c.recv_decoded().response[0]
                except (ssl.SSLError, ConnectionError, OSError):
                    got = None
                self.assertEqual(got, code)
                if code is None:
                    self.ctl.wait({"layer": "tls", "kind": "error"}, since=since)
                    self.assertEqual([e["rule"] for e in self.ctl.call("errors", since=since)["errors"]], ["tls"])
                    self.ctl.call("record_clear")
                elif code == 200:
                    # The certificate's common name is the user of a certificate login.
                    user = "carol" if scheme == 1 else "alice"
                    self.assertEqual(self.ctl.call("conns")["conns"][0]["user"], user)
                    hs = self.ctl.wait({"layer": "tls", "kind": "handshake"}, since=since)[0]
                    self.assertEqual(hs["d"]["client_cn"], "carol")

    def test_garbage_instead_of_a_client_hello(self):
        import socket
        s = socket.create_connection(self.addr("tls"), timeout=10)
        try:
            s.sendall(b"\x16\x03\x01\x00\x05hello" + os.urandom(64))
            s.settimeout(10)
            while s.recv(4096):
                pass
        except ConnectionResetError:
            pass
        finally:
            s.close()
        err = self.ctl.wait({"layer": "tls", "kind": "error"})[0]
        self.assertEqual(err["d"]["rule"], "tls")
        self.ctl.wait({"layer": "tcp", "kind": "close", "d.by": "router", "sock": err["sock"]})
        self.ctl.call("record_clear")


class Downgrade(TlsTestCase):
    def test_switch_at_the_login_boundary(self):
        rows = [
            # requested value, settings, compression after the switch, plain text after the switch
            (0, {}, False, True),
            (1, {}, True, True),
            (2, {}, True, False),
            (2, {"login.tls_downgrade": "omit"}, True, False),      # the requested value holds
            (0, {"login.tls_downgrade": 2}, True, False),           # the answered value holds
            (1, {"login.tls_downgrade": 0}, False, True),
            (1, {"login.tls_downgrade": 0, "tls.after_downgrade_compress": "by_request"}, True, True),
        ]
        for value, settings, compress, plain in rows:
            with self.subTest(value=value, settings=settings):
                self.ctl.call("reset")
                if settings:
                    self.ctl.call("config_set", set=settings)
                c = self.tls_client()
                c.send(login_with("c1", downgrade=value))
                self.assertEqual(c.recv_decoded().response, (200, "OK"))
                if plain:
                    # The close_notify and the first plain (maybe deflated) bytes in one segment.
                    c.downgrade(then=V.R1_KEEPALIVE_V3, compress=compress)
                else:
                    if compress:
                        c.compress()
                    c.send(V.R1_KEEPALIVE_V3)
                self.assertEqual(c.recv(), V.W1_KEEPALIVE_RESP)
                conn = self.ctl.call("conns")["conns"][0]
                want = "tcp" + (",tls" if not plain else "") + (",deflate" if compress else "")
                self.assertEqual(conn["stack"], want)
                self.assertEqual(self.nonconformance(), [])

    def test_output_waits_for_the_switch_and_the_close_notify_answer_may_be_late(self):
        for name, late in (("tls", False), ("late", True)):
            with self.subTest(listener=name):
                self.ctl.call("reset")
                c = self.tls_client(name)
                c.send(login_with("c1", downgrade=0))
                self.assertEqual(c.recv_decoded().response, (200, "OK"))
                # Injected while the switch is pending: it must come in plain text after it
                # (the command answers once the bytes are written, so after the switch).
                rid = self.ctl.send("send_raw", client="c1", hex=V.R1_KEEPALIVE_V3.hex())
                took = c.downgrade()
                self.assertEqual(c.recv(), V.R1_KEEPALIVE_V3)
                self.assertTrue(self.ctl.reply_for(rid)["ok"])
                if late:
                    self.assertGreaterEqual(took, 0.3)
                notes = self.ctl.call("frames", where={"layer": "note", "kind": "downgraded"})["frames"]
                self.assertEqual(len(notes), 1)

    def test_application_data_instead_of_the_close_notify(self):
        c = self.tls_client()
        c.send(login_with("c1", downgrade=0))
        self.assertEqual(c.recv_decoded().response, (200, "OK"))
        c.send(V.R1_KEEPALIVE_V3)
        self.assertEqual(c.recv(), V.W1_KEEPALIVE_RESP)       # still over TLS
        self.assertEqual(self.nonconformance(), ["TLS-1"])
        self.assertEqual(self.ctl.call("conns")["conns"][0]["stack"], "tcp,tls")
        self.ctl.call("record_clear")

    def test_a_listener_that_refuses_the_downgrade(self):
        c = self.tls_client("refuse")
        c.send(login_with("c1", downgrade=0))
        self.assertEqual(c.recv_decoded().response, (403, "SSL Downgrade Not Allowed"))
        c2 = self.tls_client("refuse")
        c2.send(login_with("c2", downgrade=2))
        self.assertEqual(c2.recv_decoded().response, (200, "OK"))

    def test_a_refused_login_switches_nothing(self):
        self.ctl.call("push_errors", kind="login", errors=[{"code": 401, "text": "Unauthorized"}])
        c = self.tls_client()
        c.send(login_with("c1", downgrade=0))
        self.assertEqual(c.recv_decoded().response[0], 401)
        c.send(login_with("c1", downgrade=1))
        self.assertEqual(c.recv_decoded().response[0], 200)
        c.downgrade(then=V.R1_KEEPALIVE_V3, compress=True)
        self.assertEqual(c.recv(), V.W1_KEEPALIVE_RESP)


class Compression(RouterTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        host, port = cls.ctl.call("listen", kind="tcp", opts={"compress": True})["addr"].rsplit(":", 1)
        cls.zaddr = (host, int(port))

    def test_from_the_first_byte(self):
        c = StreamClient(self.zaddr)
        self.clients.append(c)
        c.compress()
        c.send(V.R3_LOGIN)
        self.assertEqual(c.recv(), V.W2_LOGIN_STANDARD)
        # The first byte on the wire is a deflate block header, not a KWP header.
        first = self.ctl.wait({"layer": "kwp", "kind": "login"})[0]
        self.assertEqual(self.ctl.call("conns")["conns"][0]["stack"], "tcp,deflate")
        self.assertEqual(first["hex"], V.R3_LOGIN.hex())

    def test_the_inflater_is_fed_across_message_boundaries(self):
        # R1 as stored blocks whose boundaries fall inside and between messages,
        # in writes that cut the blocks again.
        msgs = V.R1_KEEPALIVE_V3 * 3
        blocks = b""
        for part in (msgs[:5], msgs[5:19], msgs[19:]):
            n = len(part)
            blocks += bytes([0]) + n.to_bytes(2, "little") + (n ^ 0xFFFF).to_bytes(2, "little") + part
        c = StreamClient(self.zaddr)
        self.clients.append(c)
        c.inflater = zlib.decompressobj(-15)
        for i in range(0, len(blocks), 7):
            c.send(blocks[i:i + 7], raw=True)
        for _ in range(3):
            self.assertEqual(c.recv(), V.W1_KEEPALIVE_RESP)

    def test_a_broken_stream_closes_the_connection(self):
        c = StreamClient(self.zaddr)
        self.clients.append(c)
        c.send(b"\x07\xff\xff\xff\xff\xff", raw=True)           # block type 3 does not exist
        err = self.ctl.wait({"layer": "deflate", "kind": "error"})[0]
        self.assertEqual(err["d"]["rule"], "deflate_data")
        self.ctl.wait({"layer": "tcp", "kind": "close", "d.by": "router", "conn": err["conn"]})
        self.ctl.call("record_clear")


class PreSharedKeys(RouterTestCase):
    """TLS-PSK terminated by the router: the identity "psk:<user>?<VPN>" names the
    user and the VPN of a login that carries no credentials."""

    KEY = bytes(range(1, 33))

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        import base64
        keys = {"psk:alice?vpn1": base64.b64encode(cls.KEY).decode()}
        cls.addr12 = cls.ctl.call("listen", kind="tls", opts={"tls": {"psk": keys}})["addr"]
        # openssl s_client ties its TLS 1.3 key to SHA-256; the library's is SHA-384.
        cls.addr13 = cls.ctl.call("listen", kind="tls", opts={"tls": {
            "psk": keys, "psk_tls13_cipher": "TLS_AES_128_GCM_SHA256"}})["addr"]

    def s_client(self, addr, version, identity="psk:alice?vpn1"):
        return SClient(addr, "-psk", self.KEY.hex(), "-psk_identity", identity, version)

    def test_login_over_tls_psk(self):
        for addr, version in ((self.addr12, "-tls1_2"), (self.addr13, "-tls1_3")):
            with self.subTest(version=version):
                self.ctl.call("reset")
                s = self.s_client(addr, version)
                try:
                    s.send(login_with("c1", user=None, password=None, vpn=None, scheme=5))
                    m = s.recv()
                    self.assertEqual(m.response, (200, "OK"))
                    _t, params = CC.parse_payload(m.payload)
                    self.assertEqual({p.type: p.value for p in params}[CC.CC_VPN], b"vpn1\x00")
                    conn = self.ctl.call("conns")["conns"][0]
                    self.assertEqual((conn["user"], conn["vpn"], conn["stack"]), ("alice", "vpn1", "tcp,tls-psk"))
                finally:
                    s.close()
                hs = self.ctl.wait({"layer": "tls", "kind": "handshake"})[0]
                self.assertEqual((hs["d"]["psk_identity"], hs["d"]["version"]),
                                 ("psk:alice?vpn1", version[1:].replace("_", ".").replace("tls", "TLSv")))
                self.assertEqual(self.nonconformance(), [])

    def test_credentials_over_tls_psk_are_noted(self):
        s = self.s_client(self.addr12, "-tls1_2")
        try:
            s.send(login_with("c1"))
            self.assertEqual(s.recv().response, (200, "OK"))
        finally:
            s.close()
        notes = self.ctl.call("errors", kinds=["nonconformance"])["errors"]
        self.assertEqual([n["check"] for n in notes], ["LOGIN-7"])
        self.assertIn("user_name", notes[0]["detail"])
        self.ctl.call("record_clear")

    def test_an_unknown_identity_fails_the_handshake(self):
        s = self.s_client(self.addr12, "-tls1_2", identity="psk:mallory?vpn1")
        try:
            s.send(V.R1_KEEPALIVE_V3)
            with self.assertRaises(ConnectionError):
                s.recv()
        finally:
            s.close()
        err = self.ctl.wait({"layer": "tls", "kind": "error"})[0]
        self.assertIn("psk:mallory?vpn1", err["d"]["detail"])
        self.ctl.call("record_clear")
