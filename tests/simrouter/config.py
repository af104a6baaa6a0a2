"""Router configuration: the default tree, dotted keys, validation."""

import copy

DEFAULTS = {
    "identity": {"router_name": "r1", "vrid": "v:r1", "version": "1.0", "date": "2027-01-01",
                 "platform": "simrouter"},
    "capabilities": {"profile": "standard", "set": [], "clear": [], "count": 27,
                     "max_direct": 67108864, "max_gd": 10000000, "ad_min": 1, "ad_max": 4},
    "login": {"vpn": "echo", "p2p_topic": None, "tls_downgrade": "echo", "no_local": "grant",
              "refusal_payload": "empty", "client_name_conflict": "reject", "max_clients": 0,
              "krb_stream_form": "auto", "krb_reply": "send"},
    "auth": {"mode": "any", "users": {}, "vpns": None, "oauth": {}, "cert_user": "cn", "psk_user": None},
    "acl": {"provision": True},
    "tls": {"after_downgrade_compress": "by_value"},
    "conn": {"on_eof": "close"},
    "keepalive": {"answer": "response"},
    "subs": {"duplicate_add": "error", "remove_missing": "error", "untagged": "silent", "echo": "request",
             "max_per_client": 0, "deny": []},
    "routing": {"data_proto": 16, "dto_select": "priority", "discard_indication": True,
                "forward_discard_bit": False, "gd_to_direct": "strip", "publish_deny": [],
                "reject_topic_param": False, "gt_suffix": "literal"},
    "pub": {"ack": "each", "window_max": 255, "handshake_last_received": "auto", "publisher_id": False,
            "initial_last_acked": 0, "no_match": "ack", "gap": "retransmit"},
    "spool": {"auto_create": False, "temp_grace_ms": 60000, "promote_direct": False, "max_frame": 67108864},
    "consume": {"redeliver_id": "new", "prev_id": "chain", "rebind_flow_id": "new",
                "max_delivered_unacked": None, "granted_perms": 15, "spooler_id": None,
                "browser_ack": "remove", "window_rule": "transport", "delivery_count": False},
    "txn": {"resume_grace_ms": 60000, "poisoned": "fail",
            "types": {"commit": 2, "rollback": 3, "close": 1, "open_v4": 4, "resume": 7}, "proto": 19},
    "web": {"path": "/", "ws": "accept", "http": "accept", "streaming": "accept", "ws_subprotocol": None,
            "router_tag": "?ts=%d", "poll_timeout_ms": 0, "stream_end_after_bytes": 0, "max_sessions": 0,
            "max_body": 1048576, "http10_close": False, "compress_layer": "below"},
    "wire": {"adctl_b1": "00", "adctl_version": "auto"},
    "record": {"max_bytes": 65536, "keepalives": True},
    "checks": {"disable": []},
}

# Keys whose value is a free-form object: setting them replaces the whole value.
FREE = {"auth.users", "auth.oauth", "txn.types"}

CHOICES = {
    "capabilities.profile": {"standard", "minimal", "full"},
    "login.no_local": {"grant", "deny"},
    "login.refusal_payload": {"empty", "none"},
    "login.client_name_conflict": {"reject", "takeover"},
    "auth.mode": {"any", "basic"},
    "conn.on_eof": {"close", "keep"},
    "keepalive.answer": {"response", "keepalive", "none"},
    "subs.duplicate_add": {"error", "ok"},
    "subs.remove_missing": {"error", "ok"},
    "subs.untagged": {"silent", "errors"},
    "subs.echo": {"request", "topic"},
    "routing.data_proto": {13, 16},
    "routing.dto_select": {"priority", "round_robin"},
    "routing.gd_to_direct": {"strip", "none", "as_is"},
    "routing.gt_suffix": {"literal", "wildcard"},
    "wire.adctl_b1": {"00", "10"},
    "wire.adctl_version": {"auto", 1, 2, 3, 4},
    # transports and authentication schemes
    "login.tls_downgrade": {"echo", "omit", 0, 1, 2},
    "login.krb_stream_form": {"auto", "4byte"},
    "login.krb_reply": {"send", "omit", "corrupt"},
    "tls.after_downgrade_compress": {"by_value", "by_request"},
    "auth.cert_user": {"cn"},
    "web.ws": {"accept", "ignore", "reject"},
    "web.http": {"accept", "ignore", "reject"},
    "web.streaming": {"accept", "ignore", "reject"},
    "web.compress_layer": {"below", "inside"},
}


class ConfigError(Exception):
    pass


def defaults_for(name):
    """The default tree of a router instance: identity texts follow its name."""
    cfg = copy.deepcopy(DEFAULTS)
    cfg["identity"]["router_name"] = name
    cfg["identity"]["vrid"] = f"v:{name}"
    return cfg


def _walk(tree, key):
    parts = key.split(".")
    node = tree
    for p in parts[:-1]:
        if not isinstance(node, dict) or p not in node:
            raise ConfigError(f"unknown configuration key '{key}'")
        node = node[p]
    if not isinstance(node, dict) or parts[-1] not in node:
        raise ConfigError(f"unknown configuration key '{key}'")
    return node, parts[-1]


def _validate(key, value):
    if key in CHOICES and value not in CHOICES[key]:
        raise ConfigError(f"'{key}' takes one of {sorted(map(str, CHOICES[key]))}, not {value!r}")
    if key in ("capabilities.set", "capabilities.clear"):
        from .codec.clientctl import CAP_INDEX
        if not isinstance(value, list):
            raise ConfigError(f"'{key}' takes a list of capability names")
        for n in value:
            if n not in CAP_INDEX:
                raise ConfigError(f"unknown capability '{n}'")


def set_key(tree, key, value):
    """Set one dotted key. A structured node (an object in the defaults that is not
    free-form) takes an object whose keys are merged one by one."""
    node, leaf = _walk(tree, key)
    cur = node[leaf]
    if isinstance(cur, dict) and key not in FREE:
        if not isinstance(value, dict):
            raise ConfigError(f"'{key}' takes an object")
        changed = []
        for k, v in value.items():
            changed += set_key(tree, f"{key}.{k}", v)
        return changed
    _validate(key, value)
    node[leaf] = copy.deepcopy(value)
    return [key]


def get_key(tree, key):
    node, leaf = _walk(tree, key)
    return node[leaf]


def apply(tree, settings):
    """Apply an object of dotted keys (or nested trees) to a configuration tree."""
    if not isinstance(settings, dict):
        raise ConfigError("configuration must be an object")
    changed = []
    for k, v in settings.items():
        changed += set_key(tree, k, v)
    return changed
