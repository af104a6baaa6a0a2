"""One router instance: its configuration, clients, rules, and the dispatch of every
incoming KWP message by protocol and kind."""

import copy

from .. import config as C
from ..codec import adctl as ADC
from ..codec import checks as CHK
from ..codec import clientctl as CC
from ..codec import data as DATA
from ..codec import framing as F
from ..codec import params as P
from ..codec import smp as SMP
from ..control.rules import Rules, apply_override
from . import direct, endpoints, keepalive, login, subs
from .session import Session

HANDLERS = {
    "login": (login.handle_login, login.error_login),
    "update": (login.handle_update, login.error_update),
    "keepalive": (keepalive.handle, keepalive.error),
    "sub_add": (subs.handle, subs.error), "sub_remove": (subs.handle, subs.error),
    "qsub_add": (subs.handle, subs.error), "qsub_remove": (subs.handle, subs.error),
    "csub_add": (subs.handle, subs.error), "csub_remove": (subs.handle, subs.error),
    "publish": (direct.handle, direct.error),
    "ep_create": (endpoints.handle_provision, endpoints.error_answer),
    "ep_delete": (endpoints.handle_deprovision, endpoints.error_answer),
    "dte_unsub": (endpoints.handle_dte_unsub, endpoints.error_answer),
}
# Guaranteed-control and transaction-control requests by message type (and, for
# transaction control, by control type).
AD_KINDS = {ADC.CLIENTACK: "ack", ADC.BIND: "bind", ADC.UNBIND: "unbind", ADC.UNSUBSCRIBE: "dte_unsub",
            ADC.EP_CREATE: "ep_create", ADC.EP_DELETE: "ep_delete"}
TXN_KINDS = {0: "txn_open", 1: "txn_close", 2: "commit", 3: "rollback", 6: "txn_resume"}
# What a client may send before its login is accepted.
BEFORE_LOGIN = {"login", "keepalive", "keepalive_resp", "client_resp", "unknown", "discard"}


def classify(msg):
    """(kind, decoded view, client-control parameters) of an incoming message. A
    payload that cannot be read leaves its reason in the view; a broken content
    summary raises DecodeError."""
    proto = msg.proto
    resp = msg.response
    if proto in (F.PROTO_ADCTL, F.PROTO_TXNCTL) and msg.payload:
        return classify_adctl(msg)
    if resp is not None and proto != F.PROTO_KEEPALIVE:
        return "client_resp", {"code": resp[0], "text": resp[1], "proto": proto}, None
    if proto == F.PROTO_CLIENTCTL:
        try:
            mtype, ccparams = CC.parse_payload(msg.payload)
        except CC.CCError as e:
            kind = "update" if msg.payload[1:2] == b"\x01" else "login"
            return kind, {"cc_error": str(e), "payload_len": len(msg.payload)}, None
        kind = "login" if mtype == CC.TYPE_LOGIN else "update"
        return kind, CC.decode_login(msg, mtype, ccparams), ccparams
    if proto == F.PROTO_KEEPALIVE:
        if resp is not None:
            return "keepalive_resp", {"code": resp[0], "text": resp[1]}, None
        return "keepalive", {}, None
    if proto == F.PROTO_SMP:
        kind = SMP.kind_of(msg.payload)
        try:
            d = SMP.parse_request(msg.payload)
        except SMP.SmpError as e:
            rtype = msg.payload[0] if msg.payload else 0
            return kind, {"smp_error": str(e), "add": rtype in (SMP.ADD_TOPIC, SMP.ADD_QUEUE, SMP.ADD_CLIENT),
                          "payload_len": len(msg.payload)}, None
        d["tag"] = msg.tag
        return kind, d, None
    if proto in F.DATA_PROTOS:
        d = DATA.decode(msg)
        return ("publish_gd" if d["gd"] else "publish"), d, None
    return "unknown", {"proto": proto}, None


def classify_adctl(msg):
    """Kind and view of a guaranteed-control or transaction-control message. A payload
    that breaks a reading rule raises bad_adctl (recorded, not acted on)."""
    ad = ADC.parse_payload(msg.payload)
    d = ADC.describe(ad)
    d["tag"] = msg.tag
    d["_ad"] = ad
    resp = msg.response
    f = d["f"]
    if resp is not None:
        d["code"], d["text"] = resp
        kind = "flow_change_resp" if ad.type == ADC.FLOW_CHANGE else "client_resp"
    elif ad.type == ADC.TXN_CTRL or msg.proto == F.PROTO_TXNCTL:
        kind = TXN_KINDS.get(f.get("txn_ctrl_type"), "unknown")
    elif ad.type == ADC.HANDSHAKE:
        kind = "txn_flow_open" if "txn_session_id" in f else "pub_handshake"
    elif ad.type == ADC.CLOSEFLOW and "txn_session_id" in f:
        kind = "txn_flow_close"
    else:
        kind = AD_KINDS.get(ad.type, "unknown")
    name = f.get("queue_name", f.get("te_name"))
    if name is not None:
        d["name"] = name
        d["endpoint"] = ("queue:" if "queue_name" in f else "te:") + name
    if msg.discard is None:
        msg.discard = ADC.discard_reason(ad)
    return kind, d, None


def _jsonable(d):
    return {k: v for k, v in d.items() if not isinstance(v, (bytes, bytearray)) and not k.startswith("_")}


class RouterInstance:
    def __init__(self, proc, name, settings=None):
        self.proc = proc
        self.name = name
        self.base_cfg = C.defaults_for(name)
        if settings:
            C.apply(self.base_cfg, settings)
        self.cfg = copy.deepcopy(self.base_cfg)
        self.rules = Rules(proc)
        self.clients = {}
        self.dto_seq = 0
        self.share_last = {}
        self.endpoints = {}           # (kind, name) -> Endpoint

    def reset(self):
        self.cfg = copy.deepcopy(self.base_cfg)
        self.rules.clear()
        self.clients = {}
        self.dto_seq = 0
        self.share_last = {}
        self.endpoints = {}

    def conns(self):
        return sorted((c for c in self.proc.conns.values() if c.router is self), key=lambda c: c.id)

    def listeners(self):
        return [lst for lst in self.proc.listeners.values() if lst.router is self]

    # ---- connection events ----

    def on_connect(self, conn):
        conn.session = Session(conn)

    def on_eof(self, conn):
        if self.cfg["conn"]["on_eof"] == "close":
            conn.close("fin", "after_flush")

    def on_disconnect(self, conn):
        s = conn.session
        if s is not None and s.client_name is not None and self.clients.get(s.client_name) is conn:
            del self.clients[s.client_name]

    # ---- errors and notes ----

    def nonconformance(self, conn, entry, check, detail):
        if check in self.cfg["checks"]["disable"]:
            return
        self.proc.record.error("nonconformance", seq=entry.get("seq"), conn=conn.id, check=check, detail=detail,
                               frame=entry.get("hex", "")[:1024])

    # ---- the dispatch ----

    def on_frame(self, conn, raw):
        msg = F.decode_message(raw)
        entry = conn.base("kwp", "unknown", "in")
        entry["proto"] = msg.proto
        entry["hdr"] = msg.hdr.as_dict()
        entry["params"] = P.describe_all(msg.params)
        rec = self.proc.record
        maxb = self.cfg["record"]["max_bytes"]
        if msg.error is not None:
            entry["error"] = {"rule": msg.error.rule, "detail": msg.error.detail}
            rec.add(entry, raw, maxb)
            rec.error("decode", seq=entry["seq"], conn=conn.id, rule=msg.error.rule, detail=msg.error.detail)
            return
        try:
            kind, d, ccparams = classify(msg)
        except F.DecodeError as e:
            entry["error"] = {"rule": e.rule, "detail": e.detail}
            rec.add(entry, raw, maxb)
            rec.error("decode", seq=entry["seq"], conn=conn.id, rule=e.rule, detail=e.detail)
            return
        entry["kind"] = kind
        entry["d"] = _jsonable(d)
        if msg.discard is not None:
            entry["kind"] = "discard"
            entry["d"]["discarded"] = msg.discard
            entry["d"]["would_be"] = kind
            rec.add(entry, raw, maxb)
            return
        if kind in ("keepalive", "keepalive_resp") and not self.cfg["record"]["keepalives"]:
            entry["seq"] = None
        else:
            rec.add(entry, raw, maxb)
        self.run_checks(conn, msg, kind, d, ccparams, entry)
        sess = conn.session
        faults = self.proc.faults
        dropped = faults.take_drop_in(conn, kind)
        if dropped is not None:
            conn.note("dropped", {"kind": kind, "dir": "in", "fault": dropped.id, "request": entry["seq"]})
            return
        close_on = faults.close_on(conn, kind)
        rule = self.rules.find(conn, kind, entry)
        plan = rule.plan if rule is not None else None
        if rule is not None:
            entry["rule"] = rule.id
        if plan is not None and plan.mode == "drop":
            conn.note("dropped", {"kind": kind, "dir": "in", "rule": rule.id, "request": entry["seq"]})
            return
        if not sess.logged_in and kind not in BEFORE_LOGIN:
            conn.note("not_logged_in", {"kind": kind, "request": entry["seq"]})
            return
        handler, error_builder = HANDLERS.get(kind, (None, None))
        if error_builder is None and "_ad" in d:
            error_builder = endpoints.error_answer
        if plan is not None and plan.mode == "error":
            if error_builder is None:
                outs = [(F.generic_response(msg.proto, *plan.error, tag=msg.tag), "raw")]
            else:
                outs = error_builder(self, conn, msg, d, *plan.error)
        else:
            outs = handler(self, conn, msg, d, entry) if handler is not None else []
            if handler is None and kind not in ("keepalive_resp", "client_resp"):
                conn.note("unhandled", {"kind": kind, "request": entry["seq"]})
        if plan is not None:
            outs = self.apply_plan(plan, outs)
        closing = None
        if close_on is not None:
            closing = close_on
        if plan is not None and plan.close is not None:
            closing = plan.close
        if closing is not None and closing[1] == "before":
            conn.close(closing[0])
            return
        delay = plan.delay_ms if plan is not None else 0
        overtake = plan.overtake if plan is not None else False
        for item in outs:
            if callable(item):
                item()
            else:
                self.send(conn, item[0], item[1], answer_to=entry, delay_ms=delay, overtake=overtake)
        if closing is not None:
            conn.close(closing[0], "after_flush")
        if kind in ("login", "update"):
            self.proc.faults.refresh(conn)     # faults aimed at the client name apply from now on

    def send(self, conn, data, kind, **kw):
        """Every frame the router writes to a client: a guaranteed-control message other
        than an acknowledgement switches the client's guaranteed-control version."""
        if conn.session is not None and len(data) > 1 and data[1] & 0x3F in (F.PROTO_ADCTL, F.PROTO_TXNCTL):
            m, ad = ADC.payload_of(data)
            if ad is not None:
                if ad.type != ADC.CLIENTACK:
                    conn.session.version_sent(ad.version)
                if kw.get("d") is None:
                    d = ADC.describe(ad)
                    d["tag"] = m.tag
                    if m.response is not None:
                        d["code"], d["text"] = m.response
                    kw["d"] = d
        conn.send(data, kind, **kw)

    def apply_plan(self, plan, outs):
        frames = [o for o in outs if not callable(o)]
        notes = [o for o in outs if callable(o)]
        if plan.mode == "mute":
            frames = []
        elif plan.mode == "raw":
            frames = [(plan.raw, "raw")]
        if plan.override:
            frames = [(apply_override(data, plan.override), kind) for data, kind in frames]
        if plan.twice:
            frames = [f for f in frames for _ in (0, 1)]
        return frames + notes

    def run_checks(self, conn, msg, kind, d, ccparams, entry):
        found = CHK.header_checks(msg, conn.session.logged_in)
        if kind == "login":
            if "cc_error" in d:
                found.append(("LOGIN-8", f"client-control payload {d['cc_error']}"))
            else:
                found += CHK.login_checks(msg, ccparams)
        elif kind == "update" and "cc_error" not in d:
            found += CHK.update_checks(msg, ccparams)
        elif kind in SMP.KINDS.values() and "smp_error" not in d:
            found += CHK.smp_checks(msg, d)
        elif kind in ("publish", "publish_gd"):
            found += CHK.data_checks(msg, kind == "publish_gd")
            found += CHK.meta_checks(d["_secs"], d)
        if "_ad" in d:
            found += CHK.adctl_checks(msg, d["_ad"], kind, conn.session)
        for check, detail in found:
            self.nonconformance(conn, entry, check, detail)
