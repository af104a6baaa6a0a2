"""Queues and topic endpoints of one router instance: provisioning and deletion by
guaranteed-control request or control command, topic subscriptions of queues, and
the unsubscribe of a durable topic endpoint."""

from ..codec import adctl as ADC

KINDS = ("queue", "te")

# Endpoint properties and the value an endpoint has when it was not given one.
DEFAULT_PROPS = {"durable": True, "access_type": 1, "permissions": 0, "quota_mb": 0, "max_msg_size": 0,
                 "discard": 2, "respects_ttl": False, "max_redelivery": 0}
# The router's own options (used by the consumer side).
OPTION_KEYS = {"spooler_id", "partition_group_id", "endpoint_error_id", "delivery_count", "max_delivered_unacked"}
PROP_CHECKS = {
    "durable": lambda v: isinstance(v, bool),
    "access_type": lambda v: v in (1, 2),
    "permissions": lambda v: v in (0, 1, 3, 7, 15),
    "quota_mb": lambda v: isinstance(v, int) and 0 <= v <= 0xFFFFFFFF,
    "max_msg_size": lambda v: isinstance(v, int) and 0 <= v <= 0xFFFFFFFF,
    "discard": lambda v: v in (1, 2),
    "respects_ttl": lambda v: isinstance(v, bool),
    "max_redelivery": lambda v: isinstance(v, int) and 0 <= v <= 255,
}

UNKNOWN = {"queue": (503, "Unknown Queue"), "te": (503, "Unknown Durable Topic Endpoint")}


class EndpointError(Exception):
    pass


class Endpoint:
    def __init__(self, kind, name, props, given, origin):
        self.kind = kind
        self.name = name
        self.props = props          # every property, defaults filled in
        self.given = given          # the properties its creator named
        self.origin = origin        # "control", or {"conn": id, "client": name}
        self.topics = []            # queue: topic subscriptions; topic endpoint: at most its one topic
        self.flows = []             # bound consumer flows
        self.messages = []          # spooled messages

    @property
    def key(self):
        return f"{self.kind}:{self.name}"

    def describe(self):
        return {"endpoint": self.key, "kind": self.kind, "name": self.name, "props": dict(self.props),
                "given": sorted(self.given), "topics": list(self.topics), "origin": self.origin,
                "flows": len(self.flows), "messages": len(self.messages)}


def check_props(props):
    """Properties of a control command: known keys with valid values."""
    if not isinstance(props, dict):
        raise EndpointError("'props' takes an object")
    for k, v in props.items():
        if k in OPTION_KEYS:
            continue
        if k not in PROP_CHECKS:
            raise EndpointError(f"unknown endpoint property '{k}'")
        if not PROP_CHECKS[k](v):
            raise EndpointError(f"endpoint property '{k}' cannot be {v!r}")
    return props


def create(router, kind, name, props, origin, topics=()):
    if kind not in KINDS:
        raise EndpointError("'kind' is queue or te")
    if not isinstance(name, str) or not name:
        raise EndpointError("an endpoint needs a name")
    given = check_props(dict(props or {}))
    if (kind, name) in router.endpoints:
        raise EndpointError(f"endpoint {kind}:{name} exists")
    topics = list(topics or [])
    if kind == "te" and len(topics) > 1:
        raise EndpointError("a topic endpoint has at most one topic")
    full = dict(DEFAULT_PROPS)
    full.update(given)
    ep = Endpoint(kind, name, full, given, origin)
    ep.topics = topics
    router.endpoints[(kind, name)] = ep
    return ep


def delete(router, kind, name):
    """Remove an endpoint; its bound flows are told by the consumer side."""
    return router.endpoints.pop((kind, name), None)


# ---- guaranteed-control requests ----

def b1_of(router):
    return 0x89 if router.cfg["wire"]["adctl_b1"] == "10" else 0x09


def answer_version(router, request_version):
    v = router.cfg["wire"]["adctl_version"]
    return request_version if v == "auto" else int(v)


def answer(router, msg, d, code, text, params=()):
    """A response in the request's guaranteed-control version and type, with the
    request's tag."""
    ad = d["_ad"]
    return ADC.build(answer_version(router, ad.version), ad.type, params, tag=msg.tag, response=(code, text),
                     b1=b1_of(router), proto=msg.proto)


def error_answer(router, conn, msg, d, code, text):
    """The answer form a rule's error takes for any guaranteed-control request."""
    kind = {ADC.EP_CREATE: "ep_resp", ADC.EP_DELETE: "ep_resp", ADC.UNSUBSCRIBE: "dte_unsub_resp"}
    return [(answer(router, msg, d, code, text), kind.get(d["_ad"].type, "raw"))]


def requested(ad):
    """(kind, name, given properties) of a provisioning or deletion request; the
    name is None when the request names no endpoint."""
    q, te = ad.find(7), ad.find(8)
    p = q or te
    kind = "queue" if p is q else "te"
    name = None if p is None else ADC.value_of(p)
    given = {}
    for ptype, key in ((11, "durable"), (12, "access_type"), (17, "permissions"), (19, "quota_mb"),
                       (20, "max_msg_size"), (22, "respects_ttl"), (42, "max_redelivery")):
        prm = ad.find(ptype)
        if prm is not None:
            v = ADC.value_of(prm)
            given[key] = (v == 1) if key == "durable" else bool(v) if key == "respects_ttl" else v
    beh = ad.find(34)
    if beh is not None:
        if beh.value[0] & 0x20:
            given["discard"] = 1
        elif beh.value[0] & 0x10:
            given["discard"] = 2
    return kind, name, given


def _refused(router, msg, d, name):
    """The answer to a provisioning or deletion request refused before it is looked
    at, or None."""
    if not name:
        return [(answer(router, msg, d, 400, "Parse Error"), "ep_resp")]
    if not router.cfg["acl"]["provision"]:
        return [(answer(router, msg, d, 403, "Permission Not Allowed"), "ep_resp")]
    return None


def handle_provision(router, conn, msg, d, entry):
    kind, name, given = requested(d["_ad"])
    refused = _refused(router, msg, d, name)
    if refused:
        return refused
    ep = router.endpoints.get((kind, name))
    if ep is not None:
        same = all(ep.props.get(k) == v for k, v in given.items())
        text = "Already Exists" if same else "Endpoint Property Mismatch"
        return [(answer(router, msg, d, 400, text), "ep_resp")]
    origin = {"conn": conn.id, "client": conn.session.client_name}
    create(router, kind, name, given, origin)
    entry["endpoint"] = f"{kind}:{name}"
    return [(answer(router, msg, d, 200, "OK"), "ep_resp")]


def handle_deprovision(router, conn, msg, d, entry):
    kind, name, _ = requested(d["_ad"])
    refused = _refused(router, msg, d, name)
    if refused:
        return refused
    if delete(router, kind, name) is None:
        return [(answer(router, msg, d, *UNKNOWN[kind]), "ep_resp")]
    entry["endpoint"] = f"{kind}:{name}"
    return [(answer(router, msg, d, 200, "OK"), "ep_resp")]


def handle_dte_unsub(router, conn, msg, d, entry):
    p = d["_ad"].find(8)
    name = None if p is None else ADC.value_of(p)
    ep = router.endpoints.get(("te", name)) if name else None
    if ep is None:
        return [(answer(router, msg, d, *UNKNOWN["te"]), "dte_unsub_resp")]
    if ep.flows:
        return [(answer(router, msg, d, 400, "Unsubscribe not allowed, client(s) bound to DTE"), "dte_unsub_resp")]
    entry["endpoint"] = ep.key
    entry["removed"] = {"topics": list(ep.topics), "messages": len(ep.messages)}
    ep.topics = []
    ep.messages = []
    return [(answer(router, msg, d, 200, "OK"), "dte_unsub_resp")]
