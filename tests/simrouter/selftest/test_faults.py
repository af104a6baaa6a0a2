"""Faults, rules and listener policies."""

import socket

from ..codec import framing as F
from ..codec import smp as SMP
from . import vectors as V
from .base import RouterTestCase
from .client import KwpClient, build_publish


class Faults(RouterTestCase):
    def setUp(self):
        super().setUp()
        self.sub = self.session("sub", subs=["t/>"])
        self.pub = self.session("pub")
        self.sub_conn = next(x["conn"] for x in self.ctl.call("conns")["conns"] if x["client"] == "sub")

    def publish(self, *names):
        for n in names:
            self.pub.send(build_publish(f"t/{n}", n.encode()))

    def received(self, n):
        return [self.sub.recv_decoded().payload.decode() for _ in range(n)]

    def test_freeze_then_thaw_releases_in_order(self):
        self.ctl.call("fault", conn=self.sub_conn, type="freeze")
        self.publish("m1", "m2", "m3")
        self.ctl.wait({"dir": "in", "kind": "publish"}, count=3)
        conn = next(x for x in self.ctl.call("conns")["conns"] if x["conn"] == self.sub_conn)
        self.assertEqual((conn["frozen"], conn["queued_out"]), (True, 3))
        self.ctl.call("fault", conn=self.sub_conn, type="thaw")
        self.assertEqual(self.received(3), ["m1", "m2", "m3"])

    def test_output_faults(self):
        rows = [
            # fault arguments, published, received, discard bit on each received
            ({"type": "drop_out", "count": 1, "kinds": ["deliver"]}, ["m1", "m2", "m3"], ["m2", "m3"], [True, False]),
            ({"type": "duplicate_out", "count": 1}, ["m1", "m2"], ["m1", "m1", "m2"], [False] * 3),
            ({"type": "reorder_out", "count": 3, "order": "reverse"}, ["m1", "m2", "m3"], ["m3", "m2", "m1"], [False] * 3),
            ({"type": "reorder_out", "count": 3, "order": [1, 2, 0]}, ["m1", "m2", "m3"], ["m2", "m3", "m1"], [False] * 3),
            ({"type": "delay_out", "ms": 30}, ["m1", "m2", "m3"], ["m1", "m2", "m3"], [False] * 3),
            ({"type": "chunk_out", "sizes": [1, 3], "gap_ms": 1}, ["m1", "m2", "m3"], ["m1", "m2", "m3"], [False] * 3),
        ]
        for args, sent, want, discard in rows:
            with self.subTest(fault=args["type"], order=args.get("order")):
                self.ctl.call("fault", conn=self.sub_conn, **args)
                self.publish(*sent)
                msgs = [self.sub.recv_decoded() for _ in want]
                self.assertEqual([m.payload.decode() for m in msgs], want)
                self.assertEqual([bool(m.hdr.b0 & 0x80) for m in msgs], discard)
                self.ctl.call("fault_clear", conn=self.sub_conn)
        self.assertEqual(len(self.ctl.call("frames", where={"kind": "dropped"})["frames"]), 1)

    def test_client_fault_set_before_its_login(self):
        self.ctl.call("fault", client="late", type="freeze")
        c = self.client()
        c.login("late")                      # the answer leaves before the freeze applies
        self.publish("m1")
        self.ctl.wait({"dir": "in", "kind": "publish"})
        conn = next(x for x in self.ctl.call("conns")["conns"] if x["client"] == "late")
        self.assertTrue(conn["frozen"])
        self.ctl.call("fault", client="late", type="thaw")
        c.subscribe("#P2P/v:r1/late/>")
        self.assertTrue(self.ctl.call("conns")["conns"][-1]["reading"])

    def test_discard_indication_on_request(self):
        self.ctl.call("fault", client="sub", type="discard_ind")
        self.publish("m1", "m2")
        self.assertEqual([bool(self.sub.recv_decoded().hdr.b0 & 0x80) for _ in range(2)], [True, False])

    def test_stop_reading_fills_the_client_socket(self):
        lst = self.ctl.call("listen", opts={"rcvbuf": 4096})
        host, port = lst["addr"].rsplit(":", 1)
        c = KwpClient((host, int(port)))
        self.clients.append(c)
        c.login("slow")
        conn = next(x["conn"] for x in self.ctl.call("conns")["conns"] if x["client"] == "slow")
        self.ctl.call("fault", conn=conn, type="stop_reading")
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        big = build_publish("x/y", bytes(2 * 1024 * 1024))
        c.sock.setblocking(False)
        sent = 0
        try:
            while sent < len(big):
                sent += c.sock.send(big[sent:])
        except BlockingIOError:
            pass
        self.assertLess(sent, len(big))
        self.ctl.call("fault", conn=conn, type="resume_reading")
        c.sock.setblocking(True)
        c.sock.sendall(big[sent:])
        f = self.ctl.wait({"kind": "publish", "conn": conn})[0]
        self.assertEqual(f["len"], len(big))

    def test_input_faults(self):
        self.ctl.call("fault", client="sub", type="drop_in", count=1, kinds=["sub_add"])
        self.sub.send(SMP.build_request(SMP.ADD_TOPIC, "u/1", tag=90))
        self.sub.subscribe("u/2")                     # answered: the first one was dropped
        self.assertEqual(len(self.ctl.call("frames", where={"kind": "dropped", "d.dir": "in"})["frames"]), 1)
        rows = [("before", None), ("after", 200)]
        for when, code in rows:
            with self.subTest(when=when):
                c = self.session(f"c-{when}")
                self.ctl.call("fault", client=f"c-{when}", type="close_on", kind="sub_add", when=when)
                c.send(SMP.build_request(SMP.ADD_TOPIC, "v/1", tag=91))
                if code is not None:
                    self.assertEqual(c.recv_decoded().response[0], code)
                self.assertTrue(c.closed_by_peer())
                self.assertEqual(c.msgs, [])

    def test_rules(self):
        rows = [
            ({"mute": True}, None),
            ({"twice": True}, [(200, 95), (200, 95)]),
            ({"override": {"tag": 7, "response": {"code": 503, "text": "Service Unavailable"}}},
             [(503, 7)]),
            ({"error": {"code": 403, "text": "Subscription ACL Denied"}}, [(403, 95)]),
            ({"raw": V.R1_KEEPALIVE_V3.hex()}, "raw"),
        ]
        for action, want in rows:
            with self.subTest(action=next(iter(action))):
                self.ctl.call("rule", match={"kind": "sub_add", "client": "sub", "topic": "w/*"}, do=[action])
                since = self.ctl.call("mark")["seq"]
                self.sub.send(SMP.build_request(SMP.ADD_TOPIC, "w/x", tag=95))
                self.sub.send(SMP.build_request(SMP.REMOVE_TOPIC, "z/0", tag=96))   # a marker answered after it
                got = []
                while True:
                    m = self.sub.recv_decoded()
                    if m.tag == 96 and m.payload[6:9] == b"z/0":
                        break
                    got.append(m)
                if want is None:
                    self.assertEqual(got, [])
                elif want == "raw":
                    self.assertEqual([m.raw for m in got], [V.R1_KEEPALIVE_V3])
                else:
                    self.assertEqual([(m.response[0], m.tag) for m in got], want)
                req = self.ctl.call("frames", since=since, where={"kind": "sub_add", "d.topic": "w/x"})["frames"][0]
                self.assertIn("rule", req)
                self.ctl.call("rules_clear")
                self.sub.send(SMP.build_request(SMP.REMOVE_TOPIC, "w/x", tag=97))
                self.assertEqual(self.sub.recv_decoded().tag, 97)

    def test_delay_rules_keep_or_break_order(self):
        rows = [(False, ["d/1", "d/2"]), (True, ["d/2", "d/1"])]
        for overtake, order in rows:
            with self.subTest(overtake=overtake):
                self.ctl.call("rule", match={"kind": "sub_add", "topic": "d/1"},
                              do=[{"delay_ms": 80, "overtake": overtake}])
                self.sub.send(SMP.build_request(SMP.ADD_TOPIC, "d/1", tag=61))
                self.sub.send(SMP.build_request(SMP.ADD_TOPIC, "d/2", tag=62))
                got = [self.sub.recv_decoded().payload[6:9].decode() for _ in range(2)]
                self.assertEqual(got, order)
                for t in ("d/1", "d/2"):
                    self.sub.subscribe(t, add=False)

    def test_close_command(self):
        rows = [("fin", True), ("rst", True)]
        for how, _ in rows:
            with self.subTest(how=how):
                c = self.session(f"x-{how}")
                res = self.ctl.call("close", client=f"x-{how}", how=how)
                self.assertEqual(len(res["closed"]), 1)
                self.assertTrue(c.closed_by_peer())
                self.ctl.wait({"layer": "tcp", "kind": "close" if how == "fin" else "reset", "conn": res["closed"][0]})

    def test_send_raw_in_chunks(self):
        res = self.ctl.call("send_raw", client="sub", hex=V.W1_KEEPALIVE_RESP.hex(), chunks=[1, 2, 5], gap_ms=1)
        self.assertEqual(res["bytes"], 20)
        self.assertEqual(self.sub.recv(), V.W1_KEEPALIVE_RESP)
        res = self.ctl.call("send", client="sub", msg={"topic": "t/inj", "payload": {"text": "i"}, "priority": 1})
        self.assertEqual(self.sub.recv().hex(), res["hex"])


class ListenerPolicies(RouterTestCase):
    def test_refuse_then_accept_on_the_same_port(self):
        addr = self.router.addr()
        self.ctl.call("listener_policy", listener=1, policy="refuse")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(addr, timeout=5).close()
        self.ctl.call("listener_policy", listener=1, policy="accept")
        self.client().login("c1")

    def test_close_rst_hold_for_the_next_connections(self):
        for policy in ("close", "rst"):
            with self.subTest(policy=policy):
                self.ctl.call("listener_policy", listener=1, policy=policy, count=1)
                try:
                    c = self.client()
                except ConnectionResetError:
                    pass                         # the reset can arrive before connect() returns
                else:
                    self.assertTrue(c.closed_by_peer())
                self.client().login("c1")        # back to accept after the one connection
                self.ctl.call("reset")
        self.ctl.call("listener_policy", listener=1, policy="hold", count=1)
        held = self.client()
        held.send(V.R3_LOGIN)
        accept = self.ctl.wait({"layer": "tcp", "kind": "accept"})[0]
        self.assertEqual(accept["d"]["policy"], "hold")
        self.client().login("c2")
        logins = self.ctl.call("frames", where={"kind": "login"})["frames"]
        self.assertEqual([f["conn"] for f in logins], [accept["conn"] + 1])

    def test_unknown_kinds_and_non_loopback_addresses_are_refused(self):
        rows = [{"addr": "0.0.0.0:0"}, {"addr": "localhost:0"}, {"kind": "tls"}, {"kind": "udp"},
                {"opts": {"rcvbuff": 1}}]
        for args in rows:
            with self.subTest(args=args):
                rep = self.ctl.reply_for(self.ctl.send("listen", **args))
                self.assertEqual((rep["ok"], rep["error"]["code"]), (False, "bad_args"))
        self.assertEqual(F.decode_message(V.R1_KEEPALIVE_V3).proto, 11)
