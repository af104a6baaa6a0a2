"""Structured data and meta blocks against the hand-worked vectors, both directions;
the reader's refusals with their texts; messages that carry them."""

import unittest

from ..codec import adctl as ADC
from ..codec import data as DATA
from ..codec import framing as F
from ..codec import meta as META
from ..codec import msgdesc as MD
from ..codec import sdt as S
from . import vectors as V
from .test_adctl_vectors import load


class StructuredData(unittest.TestCase):
    def test_fields_both_directions(self):
        for name, raw, typed, way in V.SDT_ROWS:
            with self.subTest(field=name):
                self.assertEqual(S.decode(raw), typed)
                if way == "both":
                    self.assertEqual(S.encode(typed).hex(), raw.hex())

    def test_refusals_give_the_readers_texts(self):
        for name, raw, text in V.SDT_BAD:
            with self.subTest(field=name):
                with self.assertRaises(S.SdtError) as cm:
                    S.decode(raw)
                self.assertEqual(str(cm.exception), text)

    def test_width_rule_boundaries(self):
        # n value bytes: one length byte up to 253, two up to 65532, three up to 16777211.
        for n, w in ((253, 1), (254, 2), (65532, 2), (65533, 3)):
            with self.subTest(n=n):
                raw = S.enc_var(S.T_BYTES, bytes(n))
                self.assertEqual((raw[0], len(raw)), (S.T_BYTES | (w - 1), n + 1 + w))
                self.assertEqual(S.decode(raw), {"bytes": bytes(n).hex()})
        self.assertEqual(S.width_for(16777211), 3)
        self.assertEqual(S.width_for(16777212), 4)

    def test_nesting_is_bounded(self):
        raw = S.encode({"stream": []})
        for _ in range(S.MAX_DEPTH - 1):
            raw = S.enc_container(S.T_STREAM, raw)
        S.decode(raw)
        with self.assertRaises(S.SdtError):
            S.decode(S.enc_container(S.T_STREAM, raw))

    def test_destination_types(self):
        rows = [("#P2P/QTMP/abc", 0, 3), ("#P2P/QTMP", 0, 0), ("q1", 1, 1)]
        for name, kind, want in rows:
            with self.subTest(name=name):
                raw = S.encode({"dest": {"kind": kind, "name": name}})
                self.assertEqual(S.dest_type(S.decode(raw)["dest"]), want)
        self.assertEqual(S.dest_type(None), -1)
        self.assertEqual(S.encode({"dest": {"kind": 0, "name": "#P2P/QTMP/abc"}}).hex(),
                         "201100235032502f51544d502f61626300")

    def test_shorthand_values(self):
        self.assertEqual(S.coerce({"a": 1, "b": [True, "x"], "c": {"u8": 2}, "d": None}),
                         {"map": [["a", {"i64": 1}], ["b", {"stream": [{"bool": True}, {"str": "x"}]}],
                                  ["c", {"u8": 2}], ["d", {"null": None}]]})
        self.assertEqual(S.plain(S.decode(V.R32_CACHE_STREAM)), [16, 1, "a/b", 1000000, 1, 0, False, False, 10])


class MetaBlocks(unittest.TestCase):
    def test_blocks_both_directions(self):
        rows = [
            # block, attachment type, reply, header map, user property map (typed)
            (V.META_STUB, 0, False, None, None),
            (V.W29_META_REPLY, 0, True, None, None),
            (V.META_MI, 0, False, {"mi": {"str": "a"}}, None),
            (V.META_RT, 0, False, {"rt": {"dest": {"kind": 0, "name": "#P2P/v:r1/c1/_"}}}, None),
            (V.META_SN, 0, False, {"sn": {"i64": 1}}, None),
            (V.META_H_P, 0, True, {"ci": {"str": "#KOR7"}}, {"n": {"u32": 5}}),
            (V.META_MAP_ATTACHMENT, META.ATT_MAP, False, None, None),
        ]
        for raw, att, reply, hmap, pmap in rows:
            with self.subTest(block=raw.hex()[:60]):
                m = META.parse(raw)
                self.assertEqual((m["att_type"], m["reply"], m["h"], m["p"]),
                                 (META.att_byte(att), reply, hmap, pmap))
                self.assertEqual(META.layout_faults(raw), [])
                self.assertEqual(META.build(att, reply, hmap, pmap).hex(), raw.hex())
        self.assertEqual(META.map_part(META.NAME_H, {"mi": {"str": "a"}}), V.R33_HDR_MI)

    def test_attachment_type_as_written(self):
        self.assertEqual([META.att_byte(t) for t in (0, 0x40, 7, 10, 11)], [0x80, 0xC0, 7, 10, 11])

    def test_blocks_the_reader_drops_or_refuses(self):
        stub = V.META_STUB
        rows = [
            ("byte 1 not 0", b"\x01\x01" + stub[2:], "unrecognized", None),
            ("shorter than the head", stub[:6], "unrecognized", None),
            ("attachment field past the block", stub[:11] + b"\xff" + stub[12:], "unrecognized", None),
            ("header map past the block", stub + bytes.fromhex("1c0468002b000000ff"), "error",
             "Bad Length '259' in korvane header map"),
            ("user property map below its header", stub + bytes.fromhex("1c0470002b00000004"), "error",
             "Bad Length '8' in user property map"),
        ]
        for name, raw, how, text in rows:
            with self.subTest(block=name):
                if how == "unrecognized":
                    self.assertIn("unrecognized", META.parse(raw))
                else:
                    with self.assertRaises(META.MetaError) as cm:
                        META.parse(raw)
                    self.assertEqual(str(cm.exception), text)
                self.assertNotEqual(META.layout_faults(raw), [])

    def test_header_map_that_is_a_stream(self):
        m = META.parse(V.META_STUB + bytes.fromhex("1c0468002f00000005"))
        self.assertIsNone(m["h"])
        self.assertEqual(len(m["warnings"]), 1)

    def test_header_shorthand(self):
        rows = [("ci", "#KOR1", {"str": "#KOR1"}), ("sn", 5, {"i64": 5}), ("ctx", "0102", {"bytes": "0102"}),
                ("rt", {"topic": "t"}, {"dest": {"kind": 0, "name": "t"}}),
                ("rt", {"queue": "q"}, {"dest": {"kind": 1, "name": "q"}}), ("x", {"u8": 1}, {"u8": 1})]
        for key, value, typed in rows:
            with self.subTest(key=key):
                self.assertEqual(META.header_value(key, value), typed)


class MessagesWithMeta(unittest.TestCase):
    def test_direct_reply_both_directions(self):
        d = DATA.decode(F.decode_message(V.R35_PUBLISH_REPLY))
        self.assertEqual((d["topic"], d["priority"], d["attachment"]), ("a/b", 4, "6869"))
        self.assertEqual((d["meta"]["reply"], d["meta"]["att_type"], d["meta"]["h"]), (True, 0x80, {"ci": "#KOR7"}))
        desc = {"proto": 13, "topic": "a/b", "priority": 4, "payload": {"text": "hi"},
                "meta": {"reply": True, "h": {"ci": "#KOR7"}}}
        self.assertEqual(MD.build(desc).hex(), V.R35_PUBLISH_REPLY.hex())

    def test_stream_attachment_both_directions(self):
        d = DATA.decode(F.decode_message(V.W28_CACHE_ANSWER))
        self.assertEqual((d["meta"]["att_type"], d["meta"]["reply"], d["meta"]["h"]), (0x0B, True, {"ci": "#CRQ5"}))
        self.assertEqual(d["structured"], [17, 1, 1, "", "a/b", 0, False, False, False, [], [V.W28_EMBEDDED.hex()]])
        stream = [{"u32": 17}, {"u32": 1}, {"u32": 1}, {"str": ""}, {"str": "a/b"}, {"u32": 0}, {"bool": False},
                  {"bool": False}, {"bool": False}, {"stream": []}, {"stream": [{"kwp": V.W28_EMBEDDED.hex()}]}]
        desc = {"topic": "#P2P/v:r1/c1/_", "payload": {"stream": stream}, "meta": {"reply": True, "h": {"ci": "#CRQ5"}}}
        self.assertEqual(MD.build(desc).hex(), V.W28_CACHE_ANSWER.hex())

    def test_structured_payload_sets_the_attachment_type(self):
        raw = MD.build({"topic": "a", "payload": {"map": {"k": {"u8": 1}}}})
        d = DATA.decode(F.decode_message(raw))
        self.assertEqual((d["meta"]["att_type"], d["meta"]["reply"], d["structured"]), (META.ATT_MAP, False, {"k": 1}))


if __name__ == "__main__":
    unittest.main()


class MutatedInput(unittest.TestCase):
    def test_readers_refuse_with_their_own_errors_only(self):
        # Every byte changed and every cut of the vectors: each reader either reads the
        # bytes or refuses them with its own error; nothing else escapes.
        sdt_seeds = [raw for _n, raw, _t, _w in V.SDT_ROWS if len(raw) < 80]
        meta_seeds = [V.META_H_P, V.META_RT, V.META_SN, V.W29_META_REPLY]
        ad_seeds = [F.decode_message(bytes.fromhex(r["hex"])).payload for r in load()["rows"]]
        readers = [(S.decode, S.SdtError, sdt_seeds), (META.parse, META.MetaError, meta_seeds),
                   (ADC.parse_payload, F.DecodeError, ad_seeds)]
        for read, err, seeds in readers:
            for seed in seeds:
                variants = [seed[:n] for n in range(len(seed))]
                for i in range(len(seed)):
                    for b in (0x00, 0x01, 0x7F, 0x80, 0xFF, seed[i] ^ 0x04):
                        variants.append(seed[:i] + bytes([b]) + seed[i + 1:])
                for raw in variants:
                    try:
                        read(raw)
                    except err:
                        pass
