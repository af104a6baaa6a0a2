"""Behaviour through the control socket: login decisions, keep-alive, subscriptions
and the inbox barrier, client-name updates."""

from ..codec import clientctl as CC
from ..codec import framing as F
from ..codec import smp as SMP
from . import vectors as V
from .base import RouterTestCase
from .client import build_login, build_update


def answer_params(msg):
    _t, params = CC.parse_payload(msg.payload)
    return {p.type: p.value for p in params}


class LoginDecisions(RouterTestCase):
    def test_accept_answers_the_vector(self):
        c = self.client()
        c.send(V.R3_LOGIN)
        self.assertEqual(c.recv(), V.W2_LOGIN_STANDARD)
        login = self.ctl.wait({"kind": "login"})[0]
        self.assertEqual((login["d"]["user"], login["d"]["client_name"], login["answer"]), ("alice", "c1", login["seq"] + 1))
        self.assertEqual(self.nonconformance(), [])

    def test_refusals(self):
        rows = [
            ({"auth.mode": "basic", "auth.users": {"alice": "other"}}, 401, "Unauthorized"),
            ({"auth.vpns": ["vpn2"]}, 403, "Message VPN Not Allowed"),
            ({"login.max_clients": 1}, 503, "Too Many Clients"),
            ({}, 403, "Client Name Already In Use"),
        ]
        for settings, code, text in rows:
            with self.subTest(text=text):
                self.ctl.call("reset")
                first = self.client()
                first.login("c1")
                if settings:
                    self.ctl.call("config_set", set=settings)
                c = self.client()
                name = "c1" if code == 403 and not settings else "c2"
                c.send(build_login(name))
                m = c.recv_decoded()
                self.assertEqual(m.response, (code, text))
                self.assertEqual(m.payload, b"\x81\x00\x00\x00\x00\x06")
                # Nothing of the refused login stays behind: the connection is still not logged in.
                conns = {x["conn"]: x for x in self.ctl.call("conns")["conns"]}
                self.assertEqual(sorted(x["state"] for x in conns.values()), ["login", "subscribing"])
                self.assertEqual(self.ctl.call("status")["routers"]["r1"]["clients"], ["c1"])

    def test_queued_refusal_then_accept(self):
        self.ctl.call("push_errors", kind="login", errors=[{"code": 503, "text": "Too Many Clients"},
                                                           {"code": 401, "text": "Unauthorized"}])
        c = self.client()
        c.login("c1", expect=503)
        c.login("c1", expect=401)
        c.login("c1", expect=200)

    def test_basic_authentication_accepts_the_right_password(self):
        self.ctl.call("config_set", set={"auth.mode": "basic", "auth.users": {"alice": "pw"}})
        self.client().login("c1")

    def test_name_takeover(self):
        self.ctl.call("config_set", set={"login.client_name_conflict": "takeover"})
        old = self.client()
        old.login("c1")
        new = self.client()
        new.login("c1")
        self.assertTrue(old.closed_by_peer())

    def test_requested_options_are_granted(self):
        c = self.client()
        extra = [CC.enc_param(CC.CC_SUB_PRIORITY, b"\x02\x05"), CC.enc_param(CC.CC_NO_LOCAL, b"\x01")]
        c.send(build_login("c1", extra_params=extra))
        params = answer_params(c.recv_decoded())
        self.assertEqual((params[15], params[7]), (b"\x01", b"\x02\x05"))
        self.assertNotIn(8, params)
        self.ctl.call("config_set", set={"login.p2p_topic": "auto", "login.no_local": "deny"})
        c2 = self.client()
        c2.send(build_login("c2", extra_params=extra[1:]))
        params = answer_params(c2.recv_decoded())
        self.assertEqual(params[8], b"#P2P/v:r1/c2\x00")
        self.assertNotIn(15, params)

    def test_keepalive_answers(self):
        rows = [("response", V.W1_KEEPALIVE_RESP), ("keepalive", V.R1_KEEPALIVE_V3), ("none", None)]
        c = self.client()
        c.login("c1")
        for how, want in rows:
            with self.subTest(how=how):
                self.ctl.call("config_set", set={"keepalive.answer": how})
                since = self.ctl.call("mark")["seq"]
                c.send(V.R1_KEEPALIVE_V3)
                self.ctl.wait({"kind": "keepalive", "dir": "in"}, since=since)
                if want is not None:
                    self.assertEqual(c.recv(), want)
        # A version-2 keep-alive after login is answered and noted.
        self.ctl.call("config_set", set={"keepalive.answer": "response"})
        c.send(V.R2_KEEPALIVE_V2)
        self.assertEqual(c.recv(), V.W1_KEEPALIVE_RESP)
        self.assertEqual(self.nonconformance(), ["HDR-3"])
        # Keep-alive traffic can be left out of the record.
        self.ctl.call("config_set", set={"record.keepalives": False})
        since = self.ctl.call("mark")["seq"]
        c.send(V.R1_KEEPALIVE_V3 + V.R6_SUB_ADD)
        self.assertEqual(c.recv(), V.W1_KEEPALIVE_RESP)
        c.recv()
        frames = self.ctl.call("frames", since=since, where={"layer": "kwp"})["frames"]
        self.assertEqual([f["kind"] for f in frames], ["sub_add", "sub_resp"])


class Subscriptions(RouterTestCase):
    def test_barrier_after_reapply(self):
        c = self.client()
        c.login("c1")
        for t in ("a/b", "c/>", "#share/g/x"):
            c.subscribe(t, tag=False)
        c.send(V.R7_BARRIER)
        m = c.recv_decoded()
        self.assertEqual((m.tag, m.response), (1, (200, "OK")))
        notes = self.ctl.wait({"layer": "note", "kind": "established"})
        self.assertEqual(notes[0]["d"]["barrier"], "#P2P/v:r1/c1/>")
        conn = self.ctl.call("conns")["conns"][0]
        self.assertEqual((conn["state"], conn["subscriptions"]), ("established", ["a/b", "c/>", "#share/g/x", "#P2P/v:r1/c1/>"]))
        # Untagged requests were not answered: the barrier's answer was the first frame after the login answer.
        outs = self.ctl.call("frames", where={"dir": "out", "layer": "kwp"})["frames"]
        self.assertEqual([f["kind"] for f in outs], ["login_resp", "sub_resp"])
        self.assertEqual(self.nonconformance(), [])

    def test_answers_and_errors(self):
        c = self.client()
        c.connect_session("c1")
        rows = [
            ("add", "a/b", 200, "OK"),
            ("add", "a/b", 400, "Subscription Already Exists"),
            ("remove", "a/b", 200, "OK"),
            ("remove", "a/b", 400, "Subscription Not Found"),
            ("add", "a//b", 400, "Subscription Parse Error"),
        ]
        for op, topic, code, text in rows:
            with self.subTest(op=op, topic=topic, code=code):
                m = c.subscribe(topic, add=op == "add", expect=None)
                self.assertEqual(m.response, (code, text))
                self.assertEqual(m.payload[6:], topic.encode() + b"\x00")
        # Exact bytes for the first two rows of a tagged add of "a/b" with tag 1.
        c2 = self.client()
        c2.login("c2")
        c2.send(V.R6_SUB_ADD)
        self.assertEqual(c2.recv(), V.W8_SUB_200)
        c2.send(V.R6_SUB_ADD)
        self.assertEqual(c2.recv(), V.W9_SUB_EXISTS)

    def test_untagged_errors_only_on_request(self):
        c = self.client()
        c.connect_session("c1")
        c.subscribe("a/b", tag=False)
        c.subscribe("a/b", tag=False)        # a duplicate: silent by default
        self.ctl.call("config_set", set={"subs.untagged": "errors", "subs.echo": "topic"})
        c.subscribe("a/b", tag=False)
        m = c.recv_decoded()
        self.assertEqual((m.tag, m.response), (None, (400, "Subscription Already Exists")))
        self.assertEqual(m.payload, SMP.topic_echo(True, 0x04, "a/b"))

    def test_endpoint_forms(self):
        target = self.client()
        target.connect_session("t1")
        c = self.client()
        c.connect_session("c1")
        rows = [
            (SMP.ADD_CLIENT, "t1", 200, "OK"),
            (SMP.ADD_CLIENT, "nobody", 404, "Unknown Client Name"),
            (SMP.ADD_QUEUE, "q1", 503, "Unknown Queue"),
        ]
        for rtype, name, code, text in rows:
            with self.subTest(name=name):
                c.send(SMP.build_request(rtype, "x/y", tag=50, name=name))
                self.assertEqual(c.recv_decoded().response, (code, text))
        subs = {x["client"]: x["subscriptions"] for x in self.ctl.call("conns")["conns"]}
        self.assertIn("x/y", subs["t1"])

    def test_client_name_update(self):
        c = self.client()
        c.connect_session("c1")
        c.send(build_update("c2"))
        self.assertEqual(c.recv(), V.W7_UPDATE_200)
        c.subscribe("#P2P/v:r1/c1/>", add=False)
        c.subscribe("#P2P/v:r1/c2/>")
        self.assertEqual(self.ctl.call("status")["routers"]["r1"]["clients"], ["c2"])
        self.assertEqual(len(self.ctl.call("frames", where={"kind": "established"})["frames"]), 1)
        other = self.client()
        other.login("c3")
        other.send(build_update("c2"))
        self.assertEqual(other.recv_decoded().response, (403, "Client Name Already In Use"))
        self.assertEqual(self.nonconformance(), [])

    def test_requests_before_login_are_not_acted_on(self):
        c = self.client()
        c.send(V.R6_SUB_ADD)
        self.ctl.wait({"layer": "note", "kind": "not_logged_in"})
        c.login("c1")
        self.assertEqual(self.ctl.call("conns")["conns"][0]["subscriptions"], [])


class ConformanceChecks(RouterTestCase):
    def test_vectors_are_conformant(self):
        c = self.client()
        for raw in (V.R3_LOGIN, V.R7_BARRIER, V.R6_SUB_ADD, V.R8_QSUB_ADD, V.R9_PUBLISH, V.R10_PUBLISH_PRIO,
                    V.R1_KEEPALIVE_V3, V.R5_UPDATE, V.R14_TOO_LARGE):
            c.send(raw)
        self.ctl.wait({"kind": "client_resp"})
        self.assertEqual(self.nonconformance(), [])

    def test_deviations_are_noted(self):
        login = F.decode_message(V.R3_LOGIN)
        rows = [
            ("HDR-1", V.R6_SUB_ADD[:3] + b"\xff" + V.R6_SUB_ADD[4:]),
            ("HDR-2", V.R6_SUB_ADD[:1] + b"\x0f" + V.R6_SUB_ADD[2:]),
            ("HDR-6", V.R6_SUB_ADD[:2] + b"\x02" + V.R6_SUB_ADD[3:]),
            ("HDR-5", F.build(15, [bytes.fromhex("23000009"), b"\x00\x00\x00\x00"],
                              SMP.topic_echo(True, 0x0C, "a/c"))),
            ("SMP-1", SMP.build_request(SMP.ADD_TOPIC, "a/d", tag=3, flags=0x04)),
            ("SMP-3", F.build(15, [bytes.fromhex("23000004"), bytes.fromhex("030304")],
                              SMP.topic_echo(True, 0x0C, "a/e"))),
            ("LOGIN-3", F.build(12, [b"\x06\x07YWxp\x00"], login.payload)),
            ("LOGIN-4", F.build(12, [], login.payload.replace(b"\x03\xe0", b"\x03\xe1"))),
            ("LOGIN-2", F.build(12, [], login.payload.replace(b"\x86\x00\x00\x00\x0d", b"\x06\x00\x00\x00\x0d"))),
            ("DATA-3", F.build(13, [bytes.fromhex("9806612f6200"), bytes.fromhex("910a0000000000000001")], b"x")),
            ("DATA-1", F.build(13, [bytes.fromhex("030304"), bytes.fromhex("9806612f6200")], b"x")),
            ("DATA-4", F.build(13, [bytes.fromhex("9807612f620000")], b"x")),
            ("UPD-1", F.build(12, [bytes.fromhex("23000001")], F.decode_message(V.R5_UPDATE).payload)),
        ]
        c = self.client()
        c.login("c1")
        for check, raw in rows:
            with self.subTest(check=check):
                since = self.ctl.call("mark")["seq"]
                c.send(raw)
                self.ctl.wait({"dir": "in", "layer": "kwp"}, since=since)
                self.assertIn(check, self.nonconformance(since))
