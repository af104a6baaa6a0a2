"""Subscriptions per connection: topic, queue and client-name forms, correlation tags,
the inbox barrier."""

import fnmatch

from ..codec import smp as SMP
from . import endpoints as EP
from . import topics as T
from .login import capabilities
from .session import Sub, next_sub_seq

PARSE_ERROR = (400, "Subscription Parse Error")


def _echo(router, msg, d, add):
    if router.cfg["subs"]["echo"] == "topic" and d and "topic_bytes" in d:
        return SMP.topic_echo(add, d["flags"], d["topic_bytes"])
    return msg.payload


def answer(router, conn, msg, d, code, text):
    add = bool(d.get("add", True)) if d else True
    return SMP.build_response(code, text, _echo(router, msg, d, add), tag=msg.tag)


def _refusal(cfg, add, text, present, full=False):
    """(code, text) of an add or remove that does not go ahead, or None."""
    if add:
        if any(fnmatch.fnmatchcase(text, pat) for pat in cfg["deny"]):
            return 403, "Subscription ACL Denied"
        if present:
            return (400, "Subscription Already Exists") if cfg["duplicate_add"] == "error" else (200, "OK")
        if full:
            return 400, "Max Num Subscriptions Exceeded"
        return None
    if not present:
        return (400, "Subscription Not Found") if cfg["remove_missing"] == "error" else (200, "OK")
    return None


def _store(router, sess, d):
    """Add or remove one subscription on a session; (code, text)."""
    cfg = router.cfg["subs"]
    text = d["topic"]
    full = bool(cfg["max_per_client"]) and len(sess.subs) >= cfg["max_per_client"]
    refused = _refusal(cfg, d["add"], text, text in sess.subs, full)
    if refused is not None:
        return refused
    if d["add"]:
        shared = "sharedSubscriptions" in capabilities(router.cfg)
        topic, group = T.split_share(text, shared)
        sess.subs[text] = Sub(text, topic, group, d["flags"], next_sub_seq())
    else:
        del sess.subs[text]
    return 200, "OK"


def _store_queue(router, d):
    """Add or remove a topic subscription of a queue (it outlives the connection)."""
    q = router.endpoints.get(("queue", d["name"]))
    if q is None:
        return EP.UNKNOWN["queue"]
    topic = d["topic"]
    refused = _refusal(router.cfg["subs"], d["add"], topic, topic in q.topics)
    if refused is not None:
        return refused
    if d["add"]:
        q.topics.append(topic)
    else:
        q.topics.remove(topic)
    return 200, "OK"


def decide(router, conn, d):
    if "smp_error" in d:
        return PARSE_ERROR
    if T.syntax_error(d["topic_bytes"]) is not None:
        return PARSE_ERROR
    caps = capabilities(router.cfg)
    if d["form"] == "queue":
        if "queueSubscriptions" not in caps:
            return 400, "Queue Subscriptions not supported"
        return _store_queue(router, d)
    if d["form"] == "client":
        if "subscriptionManager" not in caps:
            return 403, "Subscription Manager Denied"
        target = router.clients.get(d["name"])
        if target is None or target.closed or not target.session.logged_in:
            return 404, "Unknown Client Name"
        return _store(router, target.session, d)
    return _store(router, conn.session, d)


def handle(router, conn, msg, d, entry):
    sess = conn.session
    tagged = msg.tag is not None
    if (tagged and d.get("form") == "topic" and not sess.established_noted and "smp_error" not in d
            and not (d.get("add") and sess.is_barrier(d["topic"]))):
        router.nonconformance(conn, entry, "SMP-4", "tagged subscription request before the inbox barrier")
    code, text = decide(router, conn, d)
    out = []
    if tagged or (code != 200 and router.cfg["subs"]["untagged"] == "errors"):
        out.append((answer(router, conn, msg, d, code, text), "sub_resp"))
    if (code == 200 and tagged and d.get("form") == "topic" and d.get("add")
            and not sess.established_noted and sess.is_barrier(d["topic"])):
        sess.state = "established"
        sess.established_noted = True
        out.append(lambda: conn.note("established", {"client": sess.client_name, "barrier": d["topic"]}))
    return out


def error(router, conn, msg, d, code, text):
    return [(answer(router, conn, msg, d, code, text), "sub_resp")]
