"""Routing of direct messages among the connected clients of one router instance:
fan-out, no-local, shared groups, deliver-to-one, rejection."""

import fnmatch

from ..codec import data as DATA
from ..codec import framing as F
from ..codec import params as P
from . import topics as T


def rejection(router, code, text, topic=None):
    extra = []
    if topic is not None and router.cfg["routing"]["reject_topic_param"]:
        extra.append(P.enc_topic(topic))
    return F.generic_response(F.PROTO_DATA, code, text, extra_params=extra)


def check(router, msg, d):
    """None when the router takes the message, else (code, text) of the rejection."""
    topic = d.get("topic")
    if topic is None:
        return 400, "Topic Parse Error"
    rcfg = router.cfg["routing"]
    if any(fnmatch.fnmatchcase(topic, pat) for pat in rcfg["publish_deny"]):
        return 403, "Publish ACL Denied"
    max_direct = router.cfg["capabilities"]["max_direct"]
    if max_direct is not None and len(msg.payload) > int(max_direct):
        return 400, "Document Is Too Large"
    if "queue" in d and ("queue", d["queue"]) not in router.endpoints:
        return 400, "Queue Not Found"
    return None


def handle(router, conn, msg, d, entry):
    refused = check(router, msg, d)
    if refused is not None:
        return [(rejection(router, *refused, topic=d.get("topic")), "reject")]
    if "queue" in d:
        # Queues spool guaranteed messages only: a direct message to one goes nowhere.
        entry["delivered_to"] = []
        return []
    delivered = route(router, msg.raw, d["topic"], bool(d.get("dto")), conn)
    entry["delivered_to"] = delivered
    return []


def error(router, conn, msg, d, code, text):
    return [(rejection(router, code, text, topic=d.get("topic")), "reject")]


def recipients(router, topic, dto, publisher):
    """The connections that get one published message, in connection order."""
    rcfg = router.cfg["routing"]
    gt = rcfg["gt_suffix"]
    normal = []        # (conn, rx_all, earliest matching subscription)
    groups = {}        # share key -> [(seq, conn)]
    for c in router.conns():
        s = c.session
        if s is None or not s.logged_in or c.closing:
            continue
        if c is publisher and s.no_local:
            continue
        hit = False
        rx_all = False
        first = None
        for sub in s.subs.values():
            if not T.match(sub.topic, topic, gt):
                continue
            if sub.group is not None:
                groups.setdefault(sub.group, []).append((sub.seq, c))
                continue
            hit = True
            rx_all = rx_all or bool(sub.flags & 0x10)
            first = sub.seq if first is None else min(first, sub.seq)
        if hit:
            normal.append((c, rx_all, first))
    chosen = []
    if dto:
        chosen = [c for c, rx_all, _ in normal if rx_all]
        cands = [(c, first) for c, rx_all, first in normal if not rx_all]
        if cands:
            if rcfg["dto_select"] == "round_robin":
                key = lambda cf: (cf[0].session.last_dto, cf[1])
            else:
                key = lambda cf: (cf[0].session.priority, cf[0].session.last_dto, cf[1])
            pick = min(cands, key=key)[0]
            router.dto_seq += 1
            pick.session.last_dto = router.dto_seq
            chosen.append(pick)
    else:
        chosen = [c for c, _, _ in normal]
    for key, members in groups.items():
        members.sort(key=lambda m: m[0])
        last = router.share_last.get(key, 0)
        nxt = next((m for m in members if m[0] > last), members[0])
        router.share_last[key] = nxt[0]
        if nxt[1] not in chosen:
            chosen.append(nxt[1])
    chosen.sort(key=lambda c: c.id)
    return chosen


def deliver(router, c, raw, d=None):
    rcfg = router.cfg["routing"]
    discard = c.discard_pending and rcfg["discard_indication"]
    c.discard_pending = False
    out = DATA.forward(raw, proto=rcfg["data_proto"], discard=discard,
                       keep_publisher_discard=rcfg["forward_discard_bit"])
    c.send(out, "deliver", d=d)


def route(router, raw, topic, dto, publisher):
    ids = []
    for c in recipients(router, topic, dto, publisher):
        deliver(router, c, raw, {"topic": topic, "from": None if publisher is None else publisher.id})
        ids.append(c.id)
    return ids
