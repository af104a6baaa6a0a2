"""The codec against the hand-worked vectors, in both directions: decoding a vector
gives the listed fields, encoding those fields gives the vector's bytes."""

import base64
import unittest

from .. import config as C
from ..codec import clientctl as CC
from ..codec import data as DATA
from ..codec import framing as F
from ..codec import msgdesc as MD
from ..codec import params as P
from ..codec import smp as SMP
from ..router import login as L
from . import vectors as V


class FramingVectors(unittest.TestCase):
    def test_headers_decode(self):
        rows = [
            # vector, version, proto, hlen, tlen, b3
            (V.R1_KEEPALIVE_V3, 3, 11, 12, 12, 1),
            (V.R2_KEEPALIVE_V2, 2, 11, 8, 8, 2),
            (V.R3_LOGIN, 3, 12, 28, 106, 1),
            (V.R6_SUB_ADD, 3, 15, 16, 26, 1),
            (V.R9_PUBLISH, 3, 13, 18, 23, 255),
            (V.R13_GD_PUBLISH, 3, 13, 64, 65, 255),
            (V.R14_TOO_LARGE, 3, 13, 39, 39, 1),
            (V.W1_KEEPALIVE_RESP, 3, 11, 20, 20, 1),
        ]
        for raw, v, proto, hlen, tlen, b3 in rows:
            with self.subTest(raw=raw.hex()):
                m = F.decode_message(raw)
                self.assertIsNone(m.error)
                self.assertEqual((m.hdr.v, m.proto, m.hdr.hlen, m.hdr.tlen, m.hdr.b3), (v, proto, hlen, tlen, b3))
                self.assertEqual(F.encode_message(m), raw)

    def test_fixed_messages_encode(self):
        self.assertEqual(F.build(F.PROTO_KEEPALIVE), V.R1_KEEPALIVE_V3)
        self.assertEqual(F.build(F.PROTO_KEEPALIVE, version=2), V.R2_KEEPALIVE_V2)
        self.assertEqual(F.KEEPALIVE_V3, V.R1_KEEPALIVE_V3)
        self.assertEqual(F.KEEPALIVE_V2, V.R2_KEEPALIVE_V2)
        self.assertEqual(F.KEEPALIVE_RESP, V.W1_KEEPALIVE_RESP)
        self.assertEqual(F.generic_response(F.PROTO_KEEPALIVE, 200, "OK"), V.W1_KEEPALIVE_RESP)

    def test_version2_header_word_count(self):
        # A 12-byte version-2 header (basic header and a tag) has 3 words in byte 3.
        raw = F.build(F.PROTO_SMP, [P.enc_tag(5)], b"", version=2)
        self.assertEqual(raw[:8].hex(), "028f00030100000c")
        m = F.decode_message(raw)
        self.assertEqual((m.hdr.hlen, m.tag), (12, 5))

    def test_generic_responses(self):
        rows = [(V.R14_TOO_LARGE, 13, 400, "Document Is Too Large"),
                (V.W10_REJECT_403, 13, 403, "Publish ACL Denied"),
                (V.W1_KEEPALIVE_RESP, 11, 200, "OK")]
        for raw, proto, code, text in rows:
            with self.subTest(text=text):
                self.assertEqual(F.decode_message(raw).response, (code, text))
                self.assertEqual(F.generic_response(proto, code, text), raw)


class ParameterVectors(unittest.TestCase):
    def test_content_summary(self):
        params, _ = P.parse_params(V.R11_SUMMARY, 0, len(V.R11_SUMMARY))
        self.assertEqual(P.parse_summary(params[0].value), [(1, 256, 2), (2, 3, 1)])
        self.assertEqual(P.enc_summary([(1, 256), (2, 3)]), V.R11_SUMMARY)

    def test_trace_context_stream(self):
        ctx = bytes(range(32))
        raw = V.R12_TRACE_START + ctx
        params, _ = P.parse_params(raw, 0, len(raw))
        elems, stopped = P.parse_ext_stream(params[0].value)
        self.assertEqual((elems[0]["type"], elems[0]["value"], stopped), (54, ctx, False))
        self.assertEqual(P.enc_reg(0x1F, P.enc_ext_element(54, ctx)), raw)

    def test_kerberos_streams(self):
        rows = [(V.R4_KRB_STREAM, b"ABCD", 4), (V.W6_KRB_REPLY, b"WXYZ", 1)]
        for raw, token, form in rows:
            with self.subTest(token=token):
                params, _ = P.parse_params(raw, 0, len(raw))
                self.assertEqual(params[0].form, form)
                elems, _ = P.parse_ext_stream(params[0].value)
                self.assertEqual((elems[0]["type"], elems[0]["value"]), (40, token))
        self.assertEqual(P.enc_reg4(0x1F, P.enc_ext_element(40, b"ABCD")), V.R4_KRB_STREAM)
        self.assertEqual(P.enc_reg(0x1F, P.enc_ext_element(40, b"WXYZ")), V.W6_KRB_REPLY)

    def test_guaranteed_publish_parameters(self):
        m = F.decode_message(V.R13_GD_PUBLISH)
        d = DATA.decode(m)
        self.assertEqual((d["topic"], d["queue"], d["persistent"], d["flow_id"], d["publisher_id"],
                          d["prev_id"], d["msg_id"], d["attachment"]),
                         ("#P2P/QUE/q1", "q1", True, 0x10, 0x20, 0, 1, "78"))
        self.assertEqual(m.lw(P.LW_QUEUE_OFFSET).value, b"\x09\x02")
        params = [P.enc_topic("#P2P/QUE/q1"), bytes([0x90, 3, 1]), P.enc_reg(0x17, (0x10).to_bytes(4, "big")),
                  P.enc_reg(0x01, (0x20).to_bytes(4, "big")), P.enc_reg(0x92, bytes(8)),
                  P.enc_reg(0x91, (1).to_bytes(8, "big")), bytes([0x2A, 9, 2])]
        self.assertEqual(F.build(F.PROTO_DATA, params, b"x", b0=0x13, b1=0x8D), V.R13_GD_PUBLISH)


class ClientControlVectors(unittest.TestCase):
    def test_login_request(self):
        m = F.decode_message(V.R3_LOGIN)
        mtype, ccp = CC.parse_payload(m.payload)
        d = CC.decode_login(m, mtype, ccp)
        want = {"user": "alice", "password": "pw", "version": "v", "date": "d", "platform": "p",
                "user_id": "u", "app_desc": "a", "client_name": "c1", "vpn": "default",
                "client_caps": "03e0", "keepalive_interval": 3, "scheme": "basic"}
        self.assertEqual({k: d.get(k) for k in want}, want)
        self.assertEqual(d["param_order"], [0, 1, 2, 3, 4, 5, 6, 23, 24])
        self.assertEqual(d["param_flags"], {"6": True})
        # The same fields, written: header parameters then the payload parameters.
        hp = [P.enc_reg(0x06, base64.b64encode(b"alice")), P.enc_reg(0x07, base64.b64encode(b"pw"))]
        cp = [CC.enc_param(t, s) for t, s in enumerate("vdpua")] + [
            CC.enc_param(5, "c1"), CC.enc_param(6, "default", flag=True), CC.enc_param(23, b"\x03\xe0"),
            CC.enc_param(24, (3).to_bytes(4, "big"))]
        self.assertEqual(F.build(12, hp, CC.build_payload(0, cp)), V.R3_LOGIN)

    def test_kerberos_payload_parameters(self):
        self.assertEqual(CC.enc_param(17, b"\x02", flag=True), V.R4_KRB_SCHEME)
        self.assertEqual(CC.enc_param(20, b"", flag=True), V.R4_KRB_MARKER)

    def test_update_request(self):
        m = F.decode_message(V.R5_UPDATE)
        mtype, ccp = CC.parse_payload(m.payload)
        self.assertEqual((mtype, [(p.type, p.value) for p in ccp]), (1, [(5, b"c2\x00")]))
        self.assertEqual(F.build(12, [], CC.build_payload(1, [CC.enc_param(5, "c2")])), V.R5_UPDATE)

    def _answer_params(self, raw):
        m = F.decode_message(raw)
        mtype, ccp = CC.parse_payload(m.payload)
        return m, mtype, {p.type: p.value for p in ccp}, [p.type for p in ccp]

    def test_login_answer_standard(self):
        m, mtype, params, order = self._answer_params(V.W2_LOGIN_STANDARD)
        self.assertEqual((m.response, mtype, order), ((200, "OK"), 0, [0, 1, 2, 12, 10, 6, 9, 19]))
        count, names, typed = CC.decode_caps(params[9])
        self.assertEqual(count, 27)
        self.assertEqual(names, set(CC.CAPABILITY_NAMES) - {"publisherGuaranteed"})
        self.assertEqual(typed, {2: (10000000).to_bytes(4, "big"), 3: (67108864).to_bytes(4, "big")})
        self.assertEqual(params[19], b"\x00\x04\x00\x00\x00\x07\x01\x04")
        self.assertEqual(L.login_answer(C.defaults_for("r1"), {"vpn": "default"}), V.W2_LOGIN_STANDARD)

    def test_login_answer_minimal(self):
        m, mtype, params, order = self._answer_params(V.W3_LOGIN_MINIMAL)
        self.assertEqual(order, [10, 9])
        self.assertEqual(CC.decode_caps(params[9])[1], {"compression", "variableLengthExendedParam"})
        cfg = C.defaults_for("r1")
        C.apply(cfg, {"identity": {"version": None, "date": None, "platform": None, "router_name": None},
                      "login.vpn": None, "capabilities.profile": "minimal", "capabilities.max_gd": None,
                      "capabilities.ad_max": None})
        self.assertEqual(L.login_answer(cfg, {}), V.W3_LOGIN_MINIMAL)

    def test_refusal_and_update_answers(self):
        cfg = C.defaults_for("r1")
        self.assertEqual(F.decode_message(V.W4_LOGIN_401).response, (401, "Unauthorized"))
        self.assertEqual(L.refusal(cfg, 401, "Unauthorized"), V.W4_LOGIN_401)
        self.assertEqual(F.decode_message(V.W7_UPDATE_200).payload, b"\x81\x01\x00\x00\x00\x06")
        self.assertEqual(L.update_answer(cfg, "c2"), V.W7_UPDATE_200)

    def test_answer_parameters(self):
        self.assertEqual(CC.enc_param(15, b"\x01"), V.W5_NO_LOCAL)
        self.assertEqual(CC.enc_param(21, b"\x00"), V.W5_DOWNGRADE_0)


class SubscriptionVectors(unittest.TestCase):
    def test_requests(self):
        rows = [
            # vector, type, tag, flags, topic, name, encode arguments
            (V.R6_SUB_ADD, SMP.ADD_TOPIC, 1, 0x0C, "a/b", None),
            (V.R7_BARRIER, SMP.ADD_TOPIC, 1, 0x0C, "#P2P/v:r1/c1/>", None),
            (V.R8_QSUB_ADD, SMP.ADD_QUEUE, None, 0x04, "a/b", "q1"),
        ]
        for raw, rtype, tag, flags, topic, name in rows:
            with self.subTest(topic=topic):
                m = F.decode_message(raw)
                d = SMP.parse_request(m.payload)
                self.assertEqual((d["type"], m.tag, d["flags"], d["topic"], d.get("name")),
                                 (rtype, tag, flags, topic, name))
                self.assertEqual(SMP.build_request(rtype, topic, tag=tag, name=name), raw)

    def test_responses(self):
        echo = F.decode_message(V.R6_SUB_ADD).payload
        rows = [(V.W8_SUB_200, 200, "OK"), (V.W9_SUB_EXISTS, 400, "Subscription Already Exists")]
        for raw, code, text in rows:
            with self.subTest(code=code):
                m = F.decode_message(raw)
                self.assertEqual((m.tag, m.response, m.payload), (1, (code, text), echo))
                self.assertEqual(SMP.build_response(code, text, echo, tag=1), raw)


class DataVectors(unittest.TestCase):
    def test_direct_publishes(self):
        rows = [(V.R9_PUBLISH, None), (V.R10_PUBLISH_PRIO, 4)]
        for raw, prio in rows:
            with self.subTest(prio=prio):
                d = DATA.decode(F.decode_message(raw))
                self.assertEqual((d["topic"], d.get("priority"), d["attachment"], d["gd"]),
                                 ("a/b", prio, b"hello".hex(), False))
                desc = {"proto": 13, "topic": "a/b", "payload": {"text": "hello"}, "priority": prio}
                self.assertEqual(MD.build(desc), raw)

    def test_forward_form(self):
        # Delivered as protocol 16: byte 1 0x90; the router's own discard bit in byte 0.
        out = DATA.forward(V.R9_PUBLISH)
        self.assertEqual(out[:2], b"\x03\x90")
        self.assertEqual(out[2:], V.R9_PUBLISH[2:])
        self.assertEqual(DATA.forward(V.R9_PUBLISH, discard=True)[0], 0x83)
        self.assertEqual(DATA.forward(V.R9_PUBLISH, proto=13)[1], 0x8D)


if __name__ == "__main__":
    unittest.main()
