"""Injected replies and the decoded meta block in the record, through a live session
and the control socket."""

from ..codec import data as DATA
from ..codec import framing as F
from ..codec import meta as META
from ..codec import msgdesc as MD
from . import vectors as V
from .base import RouterTestCase


def delivered(raw):
    """A published message as a subscriber receives it (protocol 16)."""
    return raw[:1] + b"\x90" + raw[2:]


class InjectedReplies(RouterTestCase):
    def test_reply_to_a_request(self):
        # The requester names its inbox in "rt" and its correlation id in "ci"; the test
        # answers as the replier would, and the reply reaches the requester's inbox.
        req = self.session("req")
        srv = self.session("srv", subs=["svc/>"])
        req.send(MD.build({"proto": 13, "topic": "svc/a", "payload": {"text": "q"},
                           "meta": {"h": {"rt": {"topic": "#P2P/v:r1/req/_"}, "ci": "#KOR1"}}}))
        srv.recv()
        f, = self.ctl.wait({"kind": "publish", "d.topic": "svc/a"})
        h = f["d"]["meta"]["h"]
        self.assertEqual(h, {"rt": {"kind": 0, "name": "#P2P/v:r1/req/_"}, "ci": "#KOR1"})
        res = self.ctl.call("publish", msg={"topic": h["rt"]["name"], "payload": {"text": "a"},
                                            "meta": {"reply": True, "h": {"ci": h["ci"]}}})
        self.assertEqual(res["delivered_to"], [c["conn"] for c in self.ctl.call("conns")["conns"]
                                               if c["client"] == "req"])
        m = req.recv_decoded()
        self.assertEqual(m.hdr.b1, 0x90)
        meta = META.parse(DATA.sections(m)["meta"])
        self.assertEqual((meta["reply"], meta["h"]), (True, {"ci": {"str": "#KOR1"}}))

    def test_injected_message_matches_the_vector(self):
        sub = self.session("sub", subs=["a/b"])
        self.ctl.call("publish", msg={"topic": "a/b", "priority": 4, "payload": {"text": "hi"},
                                      "meta": {"reply": True, "h": {"ci": "#KOR7"}}})
        self.assertEqual(sub.recv().hex(), delivered(V.R35_PUBLISH_REPLY).hex())
        self.ctl.call("send", client="sub", msg={"topic": "#P2P/v:r1/c1/_", "payload": {"stream": [
            {"u32": 17}, {"u32": 1}, {"u32": 1}, {"str": ""}, {"str": "a/b"}, {"u32": 0}, {"bool": False},
            {"bool": False}, {"bool": False}, {"stream": []}, {"stream": [{"kwp": V.W28_EMBEDDED.hex()}]}]},
            "meta": {"reply": True, "h": {"ci": "#CRQ5"}}})
        self.assertEqual(sub.recv().hex(), V.W28_CACHE_ANSWER.hex())


class MetaInTheRecord(RouterTestCase):
    def test_client_messages_show_their_meta_block(self):
        sub = self.session("sub", subs=["a/b", "#P2P/v:r1/c1/_"])
        pub = self.session("pub")
        pub.send(V.R35_PUBLISH_REPLY)
        self.assertEqual(sub.recv().hex(), delivered(V.R35_PUBLISH_REPLY).hex())
        f, = self.ctl.wait({"kind": "publish", "d.meta.h.ci": "#KOR7"})
        self.assertEqual((f["d"]["meta"]["reply"], f["d"]["meta"]["att_type"], f["d"]["sizes"]),
                         (True, 0x80, {"xml": 0, "attachment": 2, "meta": 41}))
        pub.send(F.decode_message(V.W28_CACHE_ANSWER).raw[:1] + b"\x8d" + V.W28_CACHE_ANSWER[2:])
        sub.recv()
        f, = self.ctl.wait({"kind": "publish", "d.meta.h.ci": "#CRQ5"})
        self.assertEqual(f["d"]["structured"][:5], [17, 1, 1, "", "a/b"])
        self.assertEqual(f["d"]["structured_typed"]["stream"][10], {"stream": [{"kwp": V.W28_EMBEDDED.hex()}]})
        props = MD.build({"proto": 13, "topic": "a/b", "meta": {"p": {"n": {"u32": 5}, "s": "x"}}})
        pub.send(props)
        sub.recv()
        f, = self.ctl.wait({"kind": "publish", "d.meta.p.s": "x"})
        self.assertEqual((f["d"]["meta"]["p"], f["d"]["meta"]["typed"]["p"]),
                         ({"n": 5, "s": "x"}, {"n": {"u32": 5}, "s": {"str": "x"}}))
        self.assertEqual(self.nonconformance(), [])

    def test_faulty_meta_blocks_are_nonconformance_and_still_routed(self):
        sub = self.session("sub", subs=["a/b"])
        pub = self.session("pub")
        rows = [
            # the meta block, the check it breaks, what the record says about it
            (V.META_STUB[:11] + b"\xff" + V.META_STUB[12:], "DATA-5", "unrecognized"),
            (V.META_STUB + bytes.fromhex("1c0468002b000000ff"), "DATA-5", "error"),
            (bytes.fromhex("0100000011 2f00000011 1804 8000 2b00000008 1c0361 00"), "DATA-5", "error"),
            (V.META_MAP_ATTACHMENT, "DATA-6", None),     # a map attachment that is not one
        ]
        for block, check, key in rows:
            with self.subTest(block=block.hex()):
                since = self.ctl.call("mark")["seq"]
                params = [bytes.fromhex("9806612f6200"), bytes.fromhex("96062203") + bytes([0x42, len(block)])]
                pub.send(F.build(F.PROTO_DATA, params, b"abc" + block, b0=3, b1=0x8D))
                sub.recv()
                self.assertEqual(set(self.nonconformance(since)), {check})
                f, = self.ctl.call("frames", since=since, where={"kind": "publish"})["frames"]
                if key is not None:
                    self.assertIn(key, f["d"]["meta"])
                else:
                    self.assertIn("structured_error", f["d"])
