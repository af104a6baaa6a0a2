"""Provisioning, deletion, topic-endpoint unsubscribe and queue subscriptions driven
through a live connection and the control socket; answers compared with the rows of
vectors/adctl.json."""

from ..codec import adctl as ADC
from ..codec import framing as F
from ..codec import smp as SMP
from . import vectors as V
from .base import RouterTestCase
from .client import ControlError
from .test_adctl_vectors import load

ROWS = {r["name"]: bytes.fromhex(r["hex"]) for r in load()["rows"]}
BAD = {r["name"]: bytes.fromhex(r["hex"]) for r in load()["malformed"]}


def provision(name, tag, version=3, kind="queue", extra=(), mtype=ADC.EP_CREATE):
    first = 0x87 if kind == "queue" else 0x88
    params = [ADC.enc_text(first, name)]
    if mtype == ADC.EP_CREATE:
        params.append(bytes.fromhex("0b0301"))
    return ADC.build(version, mtype, params + list(extra), tag=tag)


def dte_unsub(name, tag, version=3):
    return ADC.build(version, ADC.UNSUBSCRIBE, [ADC.enc_text(0x88, name, nul=False)], tag=tag)


class Provisioning(RouterTestCase):
    def setUp(self):
        super().setUp()
        self.ctl.call("config_set", set={"capabilities.ad_max": 3})
        self.c = self.session("c1")

    def ask(self, raw, c=None):
        c = c or self.c
        c.send(raw)
        return c.recv()

    def test_provision_and_deprovision_answers(self):
        rows = [
            (ROWS["provision_queue_v3"], "provision_answer_v3"),
            (ROWS["provision_queue_v3"], "provision_already_exists_v3"),
            (ROWS["deprovision_queue_v3"], "deprovision_answer_v3"),
            (ROWS["deprovision_queue_v3"], "deprovision_unknown_queue_v3"),
        ]
        for raw, want in rows:
            with self.subTest(answer=want):
                self.assertEqual(self.ask(raw).hex(), ROWS[want].hex())
        self.assertEqual(self.nonconformance(), [])
        answers = self.ctl.call("frames", where={"dir": "out", "kind": "ep_resp", "d.tag": 33})["frames"]
        self.assertEqual([(f["d"]["type_name"], f["d"]["code"]) for f in answers],
                         [("ep_create", 200), ("ep_create", 400), ("ep_delete", 200), ("ep_delete", 503)])

    def test_provisioned_endpoint_and_property_mismatch(self):
        full = ROWS["provision_te_all_properties_v4"]
        self.ctl.call("config_set", set={"capabilities.ad_max": 4})
        c = self.session("c2")
        self.assertEqual(F.decode_message(self.ask(full, c)).response, (200, "OK"))
        ep, = self.ctl.call("endpoints")["endpoints"]
        self.assertEqual((ep["endpoint"], ep["origin"]["client"]), ("te:te1", "c2"))
        self.assertEqual(ep["props"], {"durable": True, "access_type": 2, "permissions": 7, "quota_mb": 100,
                                       "max_msg_size": 65536, "discard": 1, "respects_ttl": True, "max_redelivery": 5})
        rows = [
            # the same request again; a subset of its properties; another value; a property it left at its default
            (full, "Already Exists"),
            (provision("te1", 0x22, 4, "te", [bytes.fromhex("0c0302")]), "Already Exists"),
            (provision("te1", 0x22, 4, "te", [bytes.fromhex("0c0301")]), "Endpoint Property Mismatch"),
        ]
        for raw, text in rows:
            with self.subTest(text=text, raw=raw.hex()):
                self.assertEqual(F.decode_message(self.ask(raw, c)).response, (400, text))
        mismatch = self.ask(provision("te1", 0x22, 4, "te", [bytes.fromhex("11060000000f")]), c)
        self.assertEqual(mismatch.hex(), ROWS["provision_property_mismatch_v4"].hex())
        self.assertEqual(self.nonconformance(), [])

    def test_provisioning_refused_by_acl(self):
        self.ctl.call("config_set", set={"acl.provision": False})
        self.assertEqual(self.ask(ROWS["provision_queue_v3"]).hex(), ROWS["provision_not_allowed_v3"].hex())
        self.assertEqual(self.ctl.call("endpoints")["endpoints"], [])

    def test_answer_follows_the_request_version(self):
        # The router switches the client to version 2 with a flow-change update; the
        # client's version-2 request is answered in version 2.
        self.ctl.call("send", client="c1", msg={"adctl": {"version": 2, "type": 12, "params": [
            {"first": "0x86", "u32": 0x20}, {"first": "0x20", "u8": 0}]}})
        self.assertEqual(self.c.recv().hex(), ROWS["flow_change_update_v2"].hex())
        conn, = [x for x in self.ctl.call("conns")["conns"] if x["client"] == "c1"]
        self.assertEqual(conn["adctl_version"], 2)
        self.assertEqual(self.ask(ROWS["provision_queue_v2"]).hex(), ROWS["provision_answer_v2"].hex())
        self.assertEqual(self.nonconformance(), [])
        # A version-3 request now is a nonconformance, and is still answered in its version.
        self.assertEqual(F.decode_message(self.ask(provision("q2", 5))).payload[:1], b"\x03")
        self.assertEqual(self.nonconformance(), ["AD-1"])

    def test_rule_override_switches_the_dialect(self):
        self.ctl.call("rule", match={"kind": "ep_create"}, do=[{"override": {"adctl": {"version": 2}}}])
        got = self.ask(ROWS["provision_queue_v3"])
        self.assertEqual(got.hex(), ROWS["provision_answer_v2"].hex())
        conn, = [x for x in self.ctl.call("conns")["conns"] if x["client"] == "c1"]
        self.assertEqual(conn["adctl_version"], 2)

    def test_queued_errors_take_the_answer_form(self):
        self.ctl.call("push_errors", kind="ep_delete", errors=[{"code": 503, "text": "Unknown Queue"}])
        self.ctl.call("endpoint_create", kind="queue", name="q1")
        self.assertEqual(self.ask(ROWS["deprovision_queue_v3"]).hex(), ROWS["deprovision_unknown_queue_v3"].hex())
        self.assertEqual(len(self.ctl.call("endpoints")["endpoints"]), 1)   # state unchanged
        self.assertEqual(F.decode_message(self.ask(ROWS["deprovision_queue_v3"])).response, (200, "OK"))
        self.assertEqual(self.ctl.call("endpoints")["endpoints"], [])

    def test_checks_on_provisioning_requests(self):
        rows = [
            # request, check it breaks
            (ADC.build(3, ADC.EP_CREATE, [ADC.enc_text(0x87, "q1"), bytes.fromhex("0b0301")]), "AD-4"),   # no tag
            (ADC.build(3, ADC.EP_CREATE, [bytes.fromhex("0b0301"), ADC.enc_text(0x87, "q1")], tag=1), "AD-3"),
            (ADC.build(3, ADC.EP_CREATE, [ADC.enc_text(0x87, "q1", nul=False), bytes.fromhex("0b0301")], tag=1),
             "AD-5"),
            (ADC.build(3, ADC.EP_CREATE, [ADC.enc_text(0x87, "q" * 251), bytes.fromhex("0b0301")], tag=1), "AD-5"),
            (ADC.build(3, ADC.EP_DELETE, [ADC.enc_text(0x87, "q1"), bytes.fromhex("0b0301")], tag=1), "AD-3"),
            (F.build(F.PROTO_ADCTL, [bytes.fromhex("23000001")], bytes.fromhex("03090000000c 8705713100 00")), "AD-2"),
            (ADC.build(2, ADC.EP_DELETE, [ADC.enc_text(0x87, "q1")], tag=1), "AD-1"),
        ]
        for raw, check in rows:
            with self.subTest(check=check, raw=raw.hex()):
                since = self.ctl.call("mark")["seq"]
                self.c.send(raw)
                self.c.recv()
                self.assertEqual(self.nonconformance(since), [check])

    def test_malformed_requests_get_no_answer_and_keep_the_connection(self):
        for name in ("length_field_one_word_short_v2", "version_0", "version_5", "parameter_past_payload",
                     "flow_id_of_3_bytes"):
            with self.subTest(row=name):
                since = self.ctl.call("mark")["seq"]
                self.c.send(BAD[name] + ROWS["provision_queue_v3"])
                self.assertEqual(F.decode_message(self.c.recv()).tag, 33)    # only the good request is answered
                errs = self.ctl.call("errors", since=since, kinds=["decode"])["errors"]
                self.assertEqual([e["rule"] for e in errs], ["bad_adctl"])
                self.ctl.call("endpoint_delete", kind="queue", name="q1")
        self.assertEqual(self.ctl.call("errors", kinds=["nonconformance"])["errors"], [])


class TopicEndpointUnsubscribe(RouterTestCase):
    def setUp(self):
        super().setUp()
        self.ctl.call("config_set", set={"capabilities.ad_max": 3})
        self.c = self.session("c1")

    def test_answers(self):
        self.c.send(dte_unsub("te1", 13))
        self.assertEqual(self.c.recv().hex(), ROWS["dte_unsubscribe_unknown_v3"].hex())
        self.ctl.call("endpoint_create", kind="te", name="te1", topics=["a/b"])
        self.c.send(dte_unsub("te1", 13))
        self.assertEqual(self.c.recv().hex(), ROWS["dte_unsubscribe_answer_v3"].hex())
        ep, = self.ctl.call("endpoints")["endpoints"]
        self.assertEqual(ep["topics"], [])
        f, = self.ctl.call("frames", where={"kind": "dte_unsub", "dir": "in"})["frames"][-1:]
        self.assertEqual((f["d"]["name"], f["removed"]["topics"]), ("te1", ["a/b"]))
        self.assertEqual(self.nonconformance(), [])

    def test_vector_request_and_version_2(self):
        self.ctl.call("endpoint_create", kind="te", name="te1")
        self.c.send(ROWS["dte_unsubscribe_v3"])
        self.assertEqual(F.decode_message(self.c.recv()).tag, 9)
        self.ctl.call("config_set", set={"capabilities.ad_max": 2})
        c2 = self.session("c2")
        c2.send(ROWS["dte_unsubscribe_v2"])
        self.assertEqual(c2.recv().hex(), ROWS["dte_unsubscribe_answer_v2"].hex())
        self.assertEqual(self.nonconformance(), [])

    def test_name_with_a_zero_is_a_nonconformance(self):
        self.ctl.call("endpoint_create", kind="te", name="te1")
        self.c.send(ADC.build(3, ADC.UNSUBSCRIBE, [ADC.enc_text(0x88, "te1")], tag=13))
        self.assertEqual(F.decode_message(self.c.recv()).response, (200, "OK"))
        self.assertEqual(self.nonconformance(), ["AD-5"])


class QueueSubscriptions(RouterTestCase):
    def test_topics_on_a_queue(self):
        c = self.session("c1")
        rows = [
            # request, answer code and text (tagged), the queue's topics after it
            (SMP.ADD_QUEUE, "a/b", 503, "Unknown Queue", None),
            ("create", None, None, None, []),
            (SMP.ADD_QUEUE, "a/b", 200, "OK", ["a/b"]),
            (SMP.ADD_QUEUE, "a/b", 400, "Subscription Already Exists", ["a/b"]),
            (SMP.ADD_QUEUE, "c/>", 200, "OK", ["a/b", "c/>"]),
            (SMP.REMOVE_QUEUE, "a/b", 200, "OK", ["c/>"]),
            (SMP.REMOVE_QUEUE, "a/b", 400, "Subscription Not Found", ["c/>"]),
        ]
        for i, (rtype, topic, code, text, topics) in enumerate(rows):
            with self.subTest(row=i):
                if rtype == "create":
                    self.ctl.call("endpoint_create", kind="queue", name="q1")
                else:
                    c.send(SMP.build_request(rtype, topic, tag=100 + i, name="q1"))
                    m = c.recv_decoded()
                    self.assertEqual((m.tag, m.response), (100 + i, (code, text)))
                if topics is not None:
                    ep, = self.ctl.call("endpoints")["endpoints"]
                    self.assertEqual(ep["topics"], topics)
        c.send(V.R8_QSUB_ADD)                          # the untagged vector: no answer on success
        self.ctl.wait({"kind": "qsub_add", "d.tag": None}, count=1)
        c.close()
        ep, = self.ctl.call("endpoints")["endpoints"]    # outlives the connection
        self.assertEqual(ep["topics"], ["c/>", "a/b"])

    def test_direct_messages_to_queues(self):
        self.ctl.call("endpoint_create", kind="queue", name="q1")
        c = self.session("c1")
        c.send(F.build(F.PROTO_DATA, [bytes.fromhex("980e") + b"#P2P/QUE/q2\x00"], b"x", b0=3, b1=0x8D))
        self.assertEqual(c.recv_decoded().response, (400, "Queue Not Found"))
        c.send(F.build(F.PROTO_DATA, [bytes.fromhex("980e") + b"#P2P/QUE/q1\x00"], b"x", b0=3, b1=0x8D))
        f, = self.ctl.wait({"kind": "publish", "d.queue": "q1"})
        self.assertEqual(f.get("delivered_to"), [])
        self.assertIsNone(f.get("answer"))


class EndpointCommands(RouterTestCase):
    def test_arguments_and_errors(self):
        ok = self.ctl.call("endpoint_create", kind="queue", name="q1", props={"access_type": 2, "quota_mb": 5},
                           topics=["a/>"])
        self.assertEqual(ok, {"endpoint": "queue:q1"})
        rows = [
            ({"kind": "queue", "name": "q1"}, "state"),
            ({"kind": "queue", "name": "q2", "props": {"access_type": 3}}, "bad_args"),
            ({"kind": "queue", "name": "q2", "props": {"acces_type": 1}}, "bad_args"),
            ({"kind": "box", "name": "q2"}, "bad_args"),
            ({"kind": "te", "name": "t", "topics": ["a", "b"]}, "bad_args"),
            ({"kind": "queue", "name": ""}, "bad_args"),
        ]
        for args, code in rows:
            with self.subTest(args=args):
                with self.assertRaises(ControlError) as cm:
                    self.ctl.call("endpoint_create", **args)
                self.assertEqual(cm.exception.code, code)
        ep, = self.ctl.call("endpoints")["endpoints"]
        self.assertEqual((ep["props"]["access_type"], ep["props"]["quota_mb"], ep["given"], ep["topics"], ep["origin"]),
                         (2, 5, ["access_type", "quota_mb"], ["a/>"], "control"))
        with self.assertRaises(ControlError) as cm:
            self.ctl.call("endpoint_delete", kind="te", name="q1")
        self.assertEqual(cm.exception.code, "not_found")
        self.ctl.call("endpoint_delete", kind="queue", name="q1", unbind_code=503, unbind_text="Queue Shutdown")
        self.assertEqual(self.ctl.call("endpoints")["endpoints"], [])
        self.ctl.call("endpoint_create", kind="queue", name="q1")
        self.ctl.call("reset")
        self.assertEqual(self.ctl.call("endpoints")["endpoints"], [])
