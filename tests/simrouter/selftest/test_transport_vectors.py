"""The transport codecs against the hand-worked vectors, in both directions: the
transport-session messages, WebSocket frames and handshake values, the login
parameters of the authentication schemes and the TLS downgrade, the Kerberos reply
stream, and raw deflate."""

import unittest

from .. import config as C
from ..codec import clientctl as CC
from ..codec import framing as F
from ..codec import params as P
from ..codec import tsm as TSM
from ..codec import ws as WS
from ..net.deflate import DeflateLayer
from ..router import login as L
from . import vectors as V
from .client import build_login


class TransportSessionVectors(unittest.TestCase):
    def test_messages_the_router_reads(self):
        rows = [
            # body, type, session id, KWP bytes after the message, the client's builder
            (V.H1_CREATE, TSM.CREATE, 0, b"", TSM.request(TSM.CREATE)),
            (V.H3_DATA_HEAD + V.R1_KEEPALIVE_V3, TSM.DATA, 1, V.R1_KEEPALIVE_V3, TSM.data(1, V.R1_KEEPALIVE_V3)),
            (V.H5_STREAM_TOKEN, TSM.STREAM_TOKEN, 1, b"", TSM.request(TSM.STREAM_TOKEN, 1)),
        ]
        for body, mtype, sid, data, built in rows:
            with self.subTest(type=mtype):
                m = TSM.parse(body)
                self.assertEqual((m["type"], m["sid"], m["data"], m["tlen"], m["hlen"]),
                                 (mtype, sid, data, len(body), 12))
                self.assertEqual(built, body)

    def test_messages_the_router_writes(self):
        rows = [
            (V.H2_CREATE_RESP_BODY, TSM.create_response(1, "r1"), TSM.CREATE_RESP),
            (V.H4_DATA_TOKEN, TSM.data_token(1), TSM.DATA_TOKEN),
            (V.H6_STREAM_HEAD, TSM.stream_head(1), TSM.DATA),
            (V.H7_DESTROY_RESP, TSM.destroy_response(1), TSM.DESTROY_RESP),
        ]
        for want, built, mtype in rows:
            with self.subTest(type=mtype):
                self.assertEqual(built, want)
                m = TSM.parse(want)
                self.assertEqual((m["type"], m["sid"], m["flag"]), (mtype, 1, True))
        # The create answer's tag: a length byte and the tag, message length 11 + T.
        m = TSM.parse(V.H2_CREATE_RESP_BODY)
        self.assertEqual((m["length"], m["extra"]), (13, b"\x02r1"))
        # A streamed answer's first message declares the endless total length.
        self.assertEqual(TSM.parse(V.H6_STREAM_HEAD)["tlen"], 0xFFFFFFFF)

    def test_unreadable_bodies(self):
        rows = [
            ("tsm_short", V.H1_CREATE[:11]),
            ("tsm_version", b"\x04" + V.H1_CREATE[1:]),
            ("tsm_proto", V.H1_CREATE[:1] + b"\x93" + V.H1_CREATE[2:]),
            ("tsm_lengths", V.H1_CREATE[:4] + b"\xff\xff\xff\xf8" + V.H1_CREATE[8:]),   # no wrap at 2^32
            ("tsm_msg_len", V.H1_CREATE[:13] + b"\x09" + V.H1_CREATE[14:]),
            ("tsm_msg_len", V.H1_CREATE[:13] + b"\x0b" + V.H1_CREATE[14:]),
        ]
        for rule, body in rows:
            with self.subTest(rule=rule):
                with self.assertRaises(TSM.TsmError) as cm:
                    TSM.parse(body)
                self.assertEqual(cm.exception.rule, rule)


class WebSocketVectors(unittest.TestCase):
    def test_accept_value(self):
        self.assertEqual(WS.accept_value(V.H8_WS_KEY), V.H8_WS_ACCEPT)
        self.assertTrue(WS.key_is_valid(V.H8_WS_KEY))
        self.assertFalse(WS.key_is_valid(V.H8_WS_KEY[:-2]))
        self.assertFalse(WS.key_is_valid("A" * 24))          # 24 characters, but 18 bytes

    def test_frames(self):
        h = WS.parse_header(V.H9_WS_CLIENT_R1)
        self.assertEqual((h["fin"], h["opcode"], h["masked"], h["mask"], h["length"], h["hlen"]),
                         (True, 2, True, b"\x01\x02\x03\x04", 12, 6))
        self.assertEqual(WS.unmask(V.H9_WS_CLIENT_R1[6:], h["mask"]), V.R1_KEEPALIVE_V3)
        self.assertEqual(WS.frame(V.R1_KEEPALIVE_V3, mask=b"\x01\x02\x03\x04"), V.H9_WS_CLIENT_R1)
        self.assertEqual(WS.frame(V.W1_KEEPALIVE_RESP), V.H10_WS_ROUTER_HEAD + V.W1_KEEPALIVE_RESP)
        close = WS.parse_header(V.H11_WS_CLOSE)
        self.assertEqual((close["opcode"], close["length"], close["masked"]), (WS.OP_CLOSE, 0, False))

    def test_length_forms(self):
        rows = [(125, "827d"), (126, "827e007e"), (65535, "827effff"), (65536, "827f0000000000010000")]
        for n, head in rows:
            with self.subTest(n=n):
                self.assertEqual(WS.header(n).hex(), head)
                self.assertEqual(WS.parse_header(bytes.fromhex(head))["length"], n)
        with self.assertRaises(WS.WsError):
            WS.parse_header(bytes.fromhex("827f0000000100000000"))     # high word not zero
        self.assertIsNone(WS.parse_header(bytes.fromhex("82fe00")))    # incomplete header

    def test_unmask_keeps_the_key_phase(self):
        data = bytes(range(256)) * 40
        mask = b"\xa1\xb2\xc3\xd4"
        masked = WS.unmask(data, mask)
        self.assertEqual(WS.unmask(masked[:1001], mask, 0) + WS.unmask(masked[1001:], mask, 1001), data)


class LoginSchemeVectors(unittest.TestCase):
    def test_scheme_and_downgrade_parameters(self):
        rows = [(V.T1_SCHEME_CERT, 17, 1), (V.T1_SCHEME_PSK, 17, 5), (V.T1_SCHEME_OAUTH, 17, 10),
                (V.R4_KRB_SCHEME, 17, 2), (V.T3_DOWNGRADE_0, 21, 0), (V.T3_DOWNGRADE_1, 21, 1),
                (V.T3_DOWNGRADE_2, 21, 2)]
        for raw, ptype, value in rows:
            with self.subTest(raw=raw.hex()):
                self.assertEqual(CC.enc_param(ptype, bytes([value]), flag=True), raw)
                m = F.decode_message(build_login("c1", extra_params=[raw]))
                mt, ccp = CC.parse_payload(m.payload)
                d = CC.decode_login(m, mt, ccp)
                key = "auth_scheme" if ptype == 17 else "tls_downgrade"
                self.assertEqual(d[key], value)

    def test_oauth_stream(self):
        params, _ = P.parse_params(V.T2_OAUTH_STREAM, 0, len(V.T2_OAUTH_STREAM))
        self.assertEqual(params[0].form, 4)
        elems, _ = P.parse_ext_stream(params[0].value)
        self.assertEqual([(e["type"], e["must"], e["value"]) for e in elems],
                         [(47, True, b"iss\x00"), (49, False, b"at\x00"), (48, False, b"it\x00")])
        built = P.enc_reg4(0x1F, P.enc_ext_element(47, b"iss\x00", must=True) + P.enc_ext_element(49, b"at\x00")
                           + P.enc_ext_element(48, b"it\x00"))
        self.assertEqual(built, V.T2_OAUTH_STREAM)
        m = F.decode_message(build_login("c1", password=None, hdr_params=[V.T2_OAUTH_STREAM],
                                         extra_params=[V.T1_SCHEME_OAUTH]))
        mt, ccp = CC.parse_payload(m.payload)
        d = CC.decode_login(m, mt, ccp)
        self.assertEqual((d["oauth_issuer"], d["oauth_token"], d["oidc_token"], d["scheme"]),
                         ("iss", "at", "it", "oauth2"))

    def test_kerberos_reply_streams(self):
        cfg = C.defaults_for("r1")
        self.assertEqual(L.krb_reply_stream(cfg, b"WXYZ"), V.W6_KRB_REPLY)
        token = bytes(range(44)) * 6 + bytes(range(36))
        self.assertEqual(len(token), 300)
        self.assertEqual(L.krb_reply_stream(cfg, token), V.T4_KRB_REPLY_LONG_HEAD + token)
        C.apply(cfg, {"login.krb_stream_form": "4byte"})
        self.assertEqual(L.krb_reply_stream(cfg, b"WXYZ"), bytes.fromhex("1f000000000e60280008") + b"WXYZ")
        # The answer carries the stream after the response parameter.
        ans = F.decode_message(L.login_answer(C.defaults_for("r1"), {}, krb_reply=b"WXYZ"))
        self.assertEqual([p.first for p in ans.params], [0x08, 0x1F])
        self.assertEqual(ans.params[1].raw, V.W6_KRB_REPLY)

    def test_downgrade_answers(self):
        rows = [({"tls_downgrade": 0}, True, V.W5_DOWNGRADE_0), ({"tls_downgrade": 1}, True, V.T5_DOWNGRADE_ANSWER_1),
                ({"tls_downgrade": 2}, True, V.T5_DOWNGRADE_ANSWER_2), ({"tls_downgrade": 2}, False, None), ({}, True, None)]
        for d, tls, want in rows:
            with self.subTest(d=d, tls=tls):
                m = F.decode_message(L.login_answer(C.defaults_for("r1"), d, tls_listener=tls))
                _t, ccp = CC.parse_payload(m.payload)
                got = [CC.enc_param(p.type, p.value) for p in ccp if p.type == 21]
                self.assertEqual(got, [want] if want else [])


class DeflateVectors(unittest.TestCase):
    def test_stored_blocks_inflate_across_message_boundaries(self):
        stream = V.D1_STORED_KEEPALIVE + V.D2_SYNC_FLUSH
        for cut in (1, 5, 9, 17, len(stream) - 1):
            with self.subTest(cut=cut):
                layer = DeflateLayer()
                self.assertEqual(layer.decode(stream[:cut]) + layer.decode(stream[cut:]), V.R1_KEEPALIVE_V3)

    def test_every_write_ends_on_a_sync_flush(self):
        import zlib
        layer = DeflateLayer()
        peer = zlib.decompressobj(-15)
        for msg in (V.W1_KEEPALIVE_RESP, V.W2_LOGIN_STANDARD, V.W1_KEEPALIVE_RESP):
            out = layer.encode(msg)
            self.assertEqual(out[-4:], V.D2_SYNC_FLUSH[1:])
            self.assertEqual(peer.decompress(out), msg)      # each write inflates completely on its own


if __name__ == "__main__":
    unittest.main()
