"""The guaranteed-control codec against the hand-worked rows of vectors/adctl.json (the
library's tests read the same file): each row decodes to its listed fields and its
fields encode to its bytes; every malformed row is refused."""

import json
import os
import unittest

from ..codec import adctl as ADC
from ..codec import framing as F

VECTORS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "vectors", "adctl.json")


def load():
    with open(VECTORS, encoding="utf-8") as f:
        return json.load(f)


def param_bytes(entry):
    first, value = int(entry[0], 16), bytes.fromhex(entry[1])
    return ADC.enc_param4(first, value) if entry[2:] == ["4"] else ADC.enc_param(first, value)


class GuaranteedControlRows(unittest.TestCase):
    doc = load()

    def test_rows_decode_to_their_fields(self):
        for row in self.doc["rows"]:
            with self.subTest(row=row["name"]):
                raw = bytes.fromhex(row["hex"])
                m = F.decode_message(raw)
                self.assertIsNone(m.error)
                k = row["kwp"]
                resp = None if m.response is None else list(m.response)
                self.assertEqual((m.hdr.v, m.hdr.b1, m.tag, resp), (k["v"], k["b1"], k["tag"], k["response"]))
                ad = ADC.parse_payload(m.payload)
                want = row["adctl"]
                self.assertEqual((ad.version, ad.type), (want["version"], want["type"]))
                self.assertEqual([[f"{p.first:02x}", p.value.hex()] + (["4"] if p.form == 4 else []) for p in ad.params],
                                 want["params"])
                self.assertEqual(ad.pad.hex(), want.get("pad", ""))
                self.assertEqual(ADC.fields(ad), row["fields"])
                self.assertIsNone(ADC.discard_reason(ad))

    def test_fields_encode_to_the_row(self):
        for row in self.doc["rows"]:
            with self.subTest(row=row["name"]):
                k, want = row["kwp"], row["adctl"]
                raw = ADC.build(want["version"], want["type"], [param_bytes(e) for e in want["params"]],
                                tag=k["tag"], response=None if k["response"] is None else tuple(k["response"]),
                                hdr_version=k["v"], b1=k["b1"])
                self.assertEqual(raw.hex(), row["hex"])

    def test_single_parameters(self):
        builders = {"ack_range_failed": lambda: ADC.enc_range(2, 2, outcome=1),
                    "ack_range_publisher": lambda: ADC.enc_range(1, 10, outcome=1, publisher_id=0x55),
                    "ack_range_rejected": lambda: ADC.enc_range(3, 4, outcome=3)}
        for row in self.doc["params"]:
            with self.subTest(param=row["name"]):
                raw = bytes.fromhex(row["hex"])
                params, end = ADC.parse_params(raw, 0, len(raw))
                self.assertEqual((len(params), end), (1, len(raw)))
                self.assertEqual(ADC.value_of(params[0]), row["value"])
                self.assertEqual(param_bytes(row["param"]), raw)
                self.assertEqual(builders[row["name"]](), raw)

    def test_malformed_messages_are_refused(self):
        for row in self.doc["malformed"]:
            with self.subTest(row=row["name"]):
                m = F.decode_message(bytes.fromhex(row["hex"]))
                self.assertIsNone(m.error)
                with self.assertRaises(F.DecodeError) as cm:
                    ADC.parse_payload(m.payload)
                self.assertEqual(cm.exception.rule, "bad_adctl")

    def test_every_message_type_has_a_row(self):
        types = {(r["dir"], r["adctl"]["type"]) for r in self.doc["rows"]}
        self.assertLessEqual({("from_client", t) for t in (0, 3, 4, 5, 6, 8, 9, 12)}, types)
        self.assertLessEqual({("from_router", t) for t in (0, 3, 4, 5, 6, 7, 8, 12)}, types)
        self.assertEqual({r["adctl"]["version"] for r in self.doc["rows"]}, {1, 2, 3, 4})


class LengthForms(unittest.TestCase):
    def test_four_byte_form_and_its_boundary(self):
        # A selector of 252 characters with its zero fills the 1-byte form (total 255);
        # one of 253 characters needs the 4-byte form (total 253 + 7).
        short = ADC.enc_text(0x0D, "a" * 252)
        self.assertEqual(short[:2].hex(), "0dff")
        long_ = ADC.enc_text(0x0D, "a" * 253)
        self.assertEqual(long_[:6].hex(), "0d0000000104")
        self.assertEqual(len(long_), 260)
        payload = ADC.build_payload(3, ADC.BIND, [long_])
        ad = ADC.parse_payload(payload)
        self.assertEqual((ad.params[0].form, ADC.value_of(ad.params[0])), (4, "a" * 253))

    def test_version_2_word_count_limit(self):
        # 12 bits of words: a payload of 0xFFF words fits, one more does not.
        ADC.build_payload(2, ADC.BIND, [ADC.enc_param4(0x0D, bytes(4 * 0xFFF - 3 - 6))])
        with self.assertRaises(ValueError):
            ADC.build_payload(2, ADC.BIND, [ADC.enc_param4(0x0D, bytes(4 * 0xFFF - 3 - 5))])

    def test_unknown_parameters_by_flag_bits(self):
        rows = [("3f02", None), ("7f02", "unknown"), ("bf02", "unknown"), ("ff02", None)]
        for raw, why in rows:
            with self.subTest(first=raw[:2]):
                ad = ADC.parse_payload(ADC.build_payload(3, ADC.UNBIND, [bytes.fromhex("860600000007"), bytes.fromhex(raw)]))
                reason = ADC.discard_reason(ad)
                self.assertEqual(reason is not None, why is not None, reason)


if __name__ == "__main__":
    unittest.main()
