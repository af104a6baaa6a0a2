"""Direct routing among connected clients: fan-out, no-local, shared groups,
deliver-to-one, rejection, injected messages, two router instances."""

from ..codec import clientctl as CC
from ..codec import framing as F
from ..codec import smp as SMP
from . import vectors as V
from .base import RouterTestCase
from .client import build_login, build_publish

R9_DELIVERED = V.R9_PUBLISH[:1] + b"\x90" + V.R9_PUBLISH[2:]


def login_with(c, name, priority=None, no_local=False):
    extra = []
    if priority is not None:
        extra.append(CC.enc_param(CC.CC_SUB_PRIORITY, bytes([priority, 0])))
    if no_local:
        extra.append(CC.enc_param(CC.CC_NO_LOCAL, b"\x01"))
    c.send(build_login(name, extra_params=extra))
    assert c.recv_decoded().response[0] == 200
    c.subscribe(f"#P2P/v:r1/{name}/>")


class Routing(RouterTestCase):
    router_args = ("--listen", "r2:tcp:127.0.0.1:0")

    def deliveries(self, since=0):
        return self.ctl.call("frames", since=since, where={"dir": "out", "kind": "deliver"})["frames"]

    def conn_of(self, name):
        return next(x["conn"] for x in self.ctl.call("conns")["conns"] if x["client"] == name)

    def test_fan_out_once_per_connection_and_no_local(self):
        sub = self.session("sub", subs=["a/b", "a/>", "a/*"])
        pub = self.client()
        login_with(pub, "pub", no_local=True)
        pub.subscribe("a/>")
        echo = self.client()
        login_with(echo, "echo")
        echo.subscribe("a/b")
        echo.send(V.R9_PUBLISH)
        pub.send(V.R9_PUBLISH)
        self.assertEqual([sub.recv(), sub.recv()], [R9_DELIVERED, R9_DELIVERED])
        self.assertEqual([echo.recv(), echo.recv()], [R9_DELIVERED, R9_DELIVERED])  # its own and pub's
        frames = self.deliveries()
        self.assertEqual(sorted(f["conn"] for f in frames),
                         sorted([self.conn_of("sub")] * 2 + [self.conn_of("echo")] * 2 + [self.conn_of("pub")]))

    def test_delivery_protocol_choice(self):
        sub = self.session("sub", subs=["a/b"])
        self.ctl.call("config_set", set={"routing.data_proto": 13})
        pub = self.session("pub")
        pub.send(V.R9_PUBLISH)
        self.assertEqual(sub.recv(), V.R9_PUBLISH)

    def test_shared_group_takes_turns(self):
        members = [self.session(n, subs=["#share/g/a/>"]) for n in ("m1", "m2", "m3")]
        other = self.session("plain", subs=["a/>"])
        pub = self.session("pub")
        for i in range(6):
            pub.send(build_publish(f"a/{i}", b"x"))
        frames = self.ctl.wait({"dir": "out", "kind": "deliver"}, count=12)
        ids = [self.conn_of(n) for n in ("m1", "m2", "m3")]
        got = [f["conn"] for f in frames if f["conn"] in ids]
        self.assertEqual(got, ids * 2)
        self.assertEqual(len([f for f in frames if f["conn"] == self.conn_of("plain")]), 6)
        del members, other

    def test_deliver_to_one(self):
        a, b, c, d = (self.client() for _ in range(4))
        for cl, name, prio in ((a, "a", 1), (b, "b", 1), (c, "c", 2), (d, "d", 5)):
            login_with(cl, name, prio)
        for cl in (a, b, c):
            cl.subscribe("q/>", tag=False)
        d.subscribe("q/>", tag=False, flags=SMP.FLAG_ALWAYS | SMP.FLAG_RX_ALL_DTO)
        pub = self.session("pub")
        for i in range(4):
            pub.send(build_publish(f"q/{i}", b"x", dto=True))
        frames = self.ctl.wait({"dir": "out", "kind": "deliver"}, count=8)
        ca, cb, cd = self.conn_of("a"), self.conn_of("b"), self.conn_of("d")
        self.assertEqual([f["conn"] for f in frames if f["conn"] != cd], [ca, cb, ca, cb])
        self.assertEqual(len([f for f in frames if f["conn"] == cd]), 4)
        self.ctl.call("config_set", set={"routing.dto_select": "round_robin"})
        since = self.ctl.call("mark")["seq"]
        for i in range(3):
            pub.send(build_publish(f"q/{i}", b"x", dto=True))
        frames = self.ctl.wait({"dir": "out", "kind": "deliver"}, count=6, since=since)
        self.assertIn(self.conn_of("c"), [f["conn"] for f in frames])

    def test_rejections(self):
        pub = self.session("pub")
        self.ctl.call("config_set", set={"routing.publish_deny": ["a/*"]})
        pub.send(V.R9_PUBLISH)
        self.assertEqual(pub.recv(), V.W10_REJECT_403)
        rows = [
            ({"capabilities.max_direct": 4}, "a/b", (400, "Document Is Too Large")),
            ({"capabilities.max_direct": 67108864}, "#P2P/QUE/q1", (400, "Queue Not Found")),
        ]
        self.ctl.call("config_set", set={"routing.publish_deny": [], "routing.reject_topic_param": True})
        for settings, topic, resp in rows:
            with self.subTest(topic=topic):
                if settings:
                    self.ctl.call("config_set", set=settings)
                pub.send(build_publish(topic, b"hello"))
                m = pub.recv_decoded()
                self.assertEqual((m.proto, m.response, m.reg(24).value), (13, resp, topic.encode() + b"\x00"))

    def test_injected_publish(self):
        sub = self.session("sub", subs=["x/>"])
        res = self.ctl.call("publish", msg={"topic": "x/1", "payload": {"text": "hi"}})
        self.assertEqual(res["delivered_to"], [self.conn_of("sub")])
        m = sub.recv_decoded()
        self.assertEqual((m.hdr.b1, m.payload), (0x90, b"hi"))
        res = self.ctl.call("publish", msg={"topic": "y/1", "payload": "00"}, to={"client": "sub"})
        self.assertEqual((res["delivered_to"], sub.recv_decoded().payload), ([self.conn_of("sub")], b"\x00"))
        self.assertEqual(self.ctl.call("publish", msg={"topic": "x/2"}, as_conn=self.conn_of("sub"))["delivered_to"],
                         [self.conn_of("sub")])

    def test_two_router_instances(self):
        s1 = self.session("c1", subs=["a/b"])
        s2 = self.session("c1", subs=["a/b"], router="r2")   # the same name on another instance
        frame = self.ctl.call("frames", where={"kind": "login_resp", "router": "r2"})["frames"][0]
        answer = F.decode_message(bytes.fromhex(frame["hex"]))
        _t, params = CC.parse_payload(answer.payload)
        names = {p.type: p.value for p in params}
        self.assertEqual((names[12], names[10]), (b"r2\x00", b"v:r2\x00"))
        s2.send(V.R9_PUBLISH)
        self.assertEqual(s2.recv(), R9_DELIVERED)
        self.assertEqual([f["router"] for f in self.deliveries()], ["r2"])
        del s1
