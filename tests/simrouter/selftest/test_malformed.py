"""Malformed client input: each row on a fresh connection, followed where the row
says by a good message; the record says which rule was broken and the router
carries on as the row expects. The router never raises."""

import random
import socket

from ..codec import framing as F
from ..codec import smp as SMP
from . import vectors as V
from .base import RouterTestCase
from .client import build_login, build_publish
from .test_adctl_vectors import load as load_adctl


def publish_with(params_hex, payload=b"", hlen=None):
    params = bytes.fromhex(params_hex)
    hl = 12 + len(params) if hlen is None else hlen
    tl = 12 + len(params) + len(payload)
    return bytes([0x03, 0x8D, 0x00, 0xFF]) + hl.to_bytes(4, "big") + tl.to_bytes(4, "big") + params + payload


class FramingFaults(RouterTestCase):
    def test_fatal_framing_errors_close_the_connection(self):
        rows = [
            ("bad_version", bytes.fromhex("048b00010000000c0000000c")),
            ("bad_header_len", bytes.fromhex("038b0001000000080000000c")),
            ("bad_lengths", bytes.fromhex("038b0001000000100000000c")),
            ("too_large", bytes.fromhex("038d00ff00000012ffffffff")),
        ]
        for rule, raw in rows:
            with self.subTest(rule=rule):
                since = self.ctl.call("mark")["seq"]
                c = self.client()
                c.send(raw)
                self.assertTrue(c.closed_by_peer())
                errs = self.ctl.call("errors", since=since, kinds=["decode"])["errors"]
                self.assertEqual([e["rule"] for e in errs], [rule])
                self.ctl.wait({"layer": "tcp", "kind": "close", "d.by": "router", "conn": errs[0]["conn"]},
                              since=since)

    def test_per_message_errors_skip_only_that_message(self):
        rows = [
            # rule, bad message, is the good message after it handled
            ("bad_param", publish_with("9801"), True),                    # length byte 1
            ("bad_param", publish_with("980000000005"), True),            # 4-byte total 5
            ("bad_param", publish_with("9806612f6200", b"xy", hlen=16), True),  # runs past the header
            ("bad_summary", publish_with("9806612f620096041600"), True),      # element length 6
            ("bad_summary", publish_with("9806612f6200960422ff", b"abc"), True),  # section past the payload
        ]
        sub = self.session("sub", subs=["a/b"])
        for i, (rule, raw, _) in enumerate(rows):
            with self.subTest(row=i, rule=rule):
                since = self.ctl.call("mark")["seq"]
                c = self.client()
                c.login(f"p{i}")
                c.send(raw + V.R9_PUBLISH)
                self.assertEqual(sub.recv(), V.R9_PUBLISH[:1] + b"\x90" + V.R9_PUBLISH[2:])
                errs = self.ctl.call("errors", since=since, kinds=["decode"])["errors"]
                self.assertEqual([e["rule"] for e in errs], [rule])
                frames = self.ctl.call("frames", since=since, where={"dir": "in", "layer": "kwp"})["frames"]
                self.assertEqual([f.get("error", {}).get("rule") for f in frames], [None, rule, None])

    def test_unknown_must_understand_parameter_is_discarded(self):
        sub = self.session("sub", subs=["a/b"])
        c = self.client()
        c.login("pub")
        c.send(publish_with("9806612f6200850300", b"bad") + V.R9_PUBLISH)
        self.assertTrue(sub.recv().endswith(b"hello"))
        frames = self.ctl.call("frames", where={"dir": "in", "proto": 13})["frames"]
        self.assertEqual([f["kind"] for f in frames], ["discard", "publish"])
        self.assertEqual(frames[1].get("delivered_to"), [sub_conn(self)])
        self.assertEqual(frames[0].get("delivered_to"), None)

    def test_bytes_in_any_split_give_the_same_messages(self):
        views = []
        for split in (True, False):
            since = self.ctl.call("mark")["seq"]
            c = self.client()
            stream = V.R3_LOGIN + V.R6_SUB_ADD + V.R9_PUBLISH
            if split:
                for i in range(len(stream)):
                    c.send(stream[i:i + 1])
            else:
                c.send(stream)
            frames = self.ctl.wait({"dir": "in", "layer": "kwp"}, count=3, since=since)
            views.append([(f["kind"], f["d"], f["hex"]) for f in frames])
            c.recv(), c.recv()      # login and subscription answers
            c.close()
            self.ctl.wait({"layer": "tcp", "kind": "close"}, since=since)
        self.assertEqual(views[0], views[1])
        self.assertEqual([v[0] for v in views[0]], ["login", "sub_add", "publish"])


class MutatedInput(RouterTestCase):
    def test_mutated_messages_never_make_the_router_raise(self):
        # Good messages with a few bytes changed and the lengths mostly kept consistent;
        # tearDown checks that no internal error was recorded.
        rnd = random.Random(5)
        seeds = [V.R3_LOGIN, V.R5_UPDATE, V.R6_SUB_ADD, V.R7_BARRIER, V.R8_QSUB_ADD, V.R9_PUBLISH,
                 V.R13_GD_PUBLISH, V.R14_TOO_LARGE, V.R1_KEEPALIVE_V3, V.R2_KEEPALIVE_V2, V.R35_PUBLISH_REPLY,
                 V.W28_CACHE_ANSWER[:1] + b"\x8d" + V.W28_CACHE_ANSWER[2:]]
        seeds += [bytes.fromhex(r["hex"]) for r in load_adctl()["rows"] if r["dir"] == "from_client"]
        for round_ in range(8):
            c = self.client()
            c.login(f"m{round_}")
            frames = []
            for _ in range(40):
                b = bytearray(rnd.choice(seeds))
                for _ in range(rnd.randint(1, 4)):
                    b[rnd.randrange(12 if len(b) > 12 else 0, len(b))] = rnd.randrange(256)
                if b[0] & 7 == 3 and rnd.random() < 0.9:
                    b[8:12] = len(b).to_bytes(4, "big")
                    if not 12 <= int.from_bytes(b[4:8], "big") <= len(b):
                        b[4:8] = rnd.randint(12, len(b)).to_bytes(4, "big")
                frames.append(bytes(b))
            c.send(b"".join(frames))
            c.sock.shutdown(socket.SHUT_WR)
            self.assertTrue(c.closed_by_peer())   # the router read it all, then closed


def sub_conn(test):
    return next(c["conn"] for c in test.ctl.call("conns")["conns"] if c["client"] == "sub")


class PayloadFaults(RouterTestCase):
    def test_subscription_payload_one_short(self):
        c = self.client()
        c.login("c1")
        bad = SMP.build_request(SMP.ADD_TOPIC, "a/b", tag=7, length=9)
        c.send(bad)
        m = c.recv_decoded()
        self.assertEqual((m.tag, m.response), (7, (400, "Subscription Parse Error")))
        self.assertEqual(m.payload, F.decode_message(bad).payload)

    def test_login_payload_of_five_bytes(self):
        c = self.client()
        login = build_login("c1")
        m = F.decode_message(login)
        short = F.build(F.PROTO_CLIENTCTL, [p.raw for p in m.params], b"\x81\x00\x00\x00\x00", b1=0x8C)
        c.send(short)
        ans = c.recv_decoded()
        self.assertEqual(ans.response, (400, "Parse Error"))
        self.assertIn("LOGIN-8", self.nonconformance())
        c.login("c1")   # the connection stays and takes a good login
