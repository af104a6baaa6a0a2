"""The control commands: argument checking and replies."""

import asyncio
import copy

from .. import config as C
from ..codec import framing as F
from ..codec import msgdesc as MD
from ..net.listeners import ListenError
from ..router import direct
from ..router import endpoints as EP
from ..router.topics import match as topic_match
from .faults import TARGET_KEYS, FaultError, check_target, target_fits
from .rules import RuleError

MAX_WAIT_MS = 120000

# Commands of later router stages: named so that a test gets a clear answer.
LATER = {"deliver", "flow_change", "flow_unbind", "pub_ack", "pub_close", "pub_forget", "replay_start",
         "spool", "flows", "pub_flows", "txns", "txn_set",
         "cache_add", "cache_store"}


class CmdError(Exception):
    def __init__(self, code, message, **extra):
        super().__init__(message)
        self.code = code
        self.message = message
        self.extra = extra


def bad(message):
    return CmdError("bad_args", message)


def _keys(args, allowed, required=()):
    unknown = set(args) - set(allowed)
    if unknown:
        raise bad(f"unknown key '{sorted(unknown)[0]}'")
    for k in required:
        if k not in args:
            raise bad(f"missing key '{k}'")


def _router(proc, name, default=True):
    if name is None and default:
        if len(proc.routers) == 1:
            return next(iter(proc.routers.values()))
        if "r1" in proc.routers:
            return proc.routers["r1"]
    if name not in proc.routers:
        raise CmdError("not_found", f"no router '{name}'")
    return proc.routers[name]


def _listener(proc, lid):
    if lid not in proc.listeners:
        raise CmdError("not_found", f"no listener {lid}")
    return proc.listeners[lid]


def _target(args):
    """The target of a command: a "target" object or one target key given inline."""
    if "target" in args:
        t = args["target"]
    else:
        keys = [k for k in TARGET_KEYS if k in args]
        if len(keys) != 1:
            raise bad("one target is needed: conn, client, router or listener")
        t = {keys[0]: args[keys[0]]}
    try:
        return check_target(t)
    except FaultError as e:
        raise bad(str(e)) from None


def _target_conns(proc, t):
    return [c for c in sorted(proc.conns.values(), key=lambda c: c.id) if target_fits(t, c)]


def _one_conn(proc, args):
    t = _target(args)
    if "conn" not in t and "client" not in t:
        raise bad("this command takes a conn or client target")
    conns = _target_conns(proc, t)
    if not conns:
        raise CmdError("not_found", f"no connection for {t}")
    return conns[-1]


def _rest(args, drop):
    return {k: v for k, v in args.items() if k not in drop}


# ---- lifecycle and configuration ----

def cmd_ping(proc, args):
    _keys(args, ())
    return {"pong": True, "uptime_ms": proc.record.now_ms()}


def cmd_status(proc, args):
    _keys(args, ())
    routers = {}
    for name, r in proc.routers.items():
        routers[name] = {"listeners": [lst.describe() for lst in r.listeners()],
                         "conns": len(r.conns()), "clients": sorted(r.clients)}
    counts = {"decode": 0, "nonconformance": 0, "internal": 0}
    for e in proc.record.errors:
        counts[e["kind"]] = counts.get(e["kind"], 0) + 1
    return {"routers": routers, "record_seq": proc.record.next_seq - 1, "errors": counts,
            "features": features()}


async def cmd_reset(proc, args):
    _keys(args, ("router", "keep_listeners"))
    name = args.get("router")
    if name is not None:
        _router(proc, name, default=False)
    await proc.reset(name, bool(args.get("keep_listeners", True)))
    return {}


def cmd_shutdown(proc, args):
    _keys(args, ("how", "grace_ms"))
    how = args.get("how", "fin")
    if how not in ("fin", "rst"):
        raise bad("'how' is fin or rst")
    grace = int(args.get("grace_ms", 500))
    return {}, (lambda: asyncio.get_running_loop().create_task(proc.shutdown(how, grace)))


def cmd_router_add(proc, args):
    _keys(args, ("name", "config"), ("name",))
    name = args["name"]
    if not isinstance(name, str) or not name or name in proc.routers:
        raise bad(f"router name '{name}' is empty or in use")
    try:
        proc.add_router(name, args.get("config") or {})
    except C.ConfigError as e:
        raise bad(str(e)) from None
    return {"name": name}


def cmd_config_set(proc, args):
    _keys(args, ("router", "set"), ("set",))
    r = _router(proc, args.get("router"))
    try:
        trial = copy.deepcopy(r.cfg)
        changed = C.apply(trial, args["set"])
    except C.ConfigError as e:
        raise bad(str(e)) from None
    r.cfg = trial
    return {"changed": changed}


def cmd_config_get(proc, args):
    _keys(args, ("router", "key"))
    r = _router(proc, args.get("router"))
    if "key" not in args:
        return r.cfg
    try:
        return {"value": C.get_key(r.cfg, args["key"])}
    except C.ConfigError as e:
        raise bad(str(e)) from None


# ---- listeners ----

async def cmd_listen(proc, args):
    _keys(args, ("router", "kind", "addr", "opts"))
    r = _router(proc, args.get("router"))
    try:
        lst = await proc.add_listener(r, args.get("kind", "tcp"), args.get("addr", "127.0.0.1:0"), args.get("opts"))
    except ListenError as e:
        raise bad(str(e)) from None
    return {"listener": lst.id, "addr": lst.addr}


async def cmd_listener_policy(proc, args):
    _keys(args, ("listener", "policy", "count"), ("listener", "policy"))
    lst = _listener(proc, args["listener"])
    try:
        await lst.set_policy(args["policy"], int(args.get("count", 0)))
    except ListenError as e:
        raise CmdError("state" if "cannot listen" in str(e) else "bad_args", str(e)) from None
    return {}


def cmd_unlisten(proc, args):
    _keys(args, ("listener",), ("listener",))
    lst = _listener(proc, args["listener"])
    lst.stop_listening()
    del proc.listeners[lst.id]
    return {}


# ---- connections, faults, record ----

def cmd_conns(proc, args):
    _keys(args, ("router",))
    routers = [_router(proc, args["router"], default=False)] if "router" in args else list(proc.routers.values())
    out = []
    for r in routers:
        for c in r.conns():
            s = c.session.describe() if c.session else {}
            out.append({"conn": c.id, "socks": c.sock_ids(), "listener": c.listener.id, "router": r.name,
                        "peer": c.peer, "stack": c.stack(), "client": s.get("client"), "user": s.get("user"),
                        "vpn": s.get("vpn"), "state": s.get("state", c.policy),
                        "adctl_version": s.get("adctl_version"), "subscriptions": s.get("subscriptions", []),
                        "queued_out": c.queued(), "reading": not c.pause_reasons, "frozen": c.frozen})
    return {"conns": out}


def cmd_close(proc, args):
    t = _target(args)
    _keys(args, set(TARGET_KEYS) | {"target", "how", "when"})
    how = args.get("how", "fin")
    when = args.get("when", "now")
    if how not in ("fin", "rst") or when not in ("now", "after_flush"):
        raise bad("'how' is fin or rst, 'when' now or after_flush")
    conns = _target_conns(proc, t)
    for c in conns:
        c.close(how, when)
    return {"closed": [c.id for c in conns]}


def cmd_fault(proc, args):
    t = _target(args)
    if "type" not in args:
        raise bad("missing key 'type'")
    try:
        fid = proc.faults.add(t, args["type"], _rest(args, set(TARGET_KEYS) | {"target", "type"}))
    except FaultError as e:
        raise bad(str(e)) from None
    return {"fault": fid}


def cmd_fault_clear(proc, args):
    if "fault" in args:
        _keys(args, ("fault",))
        ok = proc.faults.clear(fid=args["fault"])
    else:
        t = _target(args)
        _keys(args, set(TARGET_KEYS) | {"target"})
        ok = proc.faults.clear(target=t)
    if not ok and "fault" in args:
        raise CmdError("not_found", f"no fault {args['fault']}")
    return {}


def cmd_faults(proc, args):
    _keys(args, ())
    return {"faults": proc.faults.describe()}


def cmd_mark(proc, args):
    _keys(args, ())
    return {"seq": proc.record.next_seq}


def cmd_frames(proc, args):
    _keys(args, ("where", "since", "limit", "decoded"))
    frames, nxt = proc.record.query(args.get("where"), int(args.get("since", 0)), int(args.get("limit", 1000)),
                                    bool(args.get("decoded", True)))
    return {"frames": frames, "next": nxt}


async def cmd_wait(proc, args):
    _keys(args, ("where", "since", "count", "timeout_ms"), ("timeout_ms",))
    t = int(args["timeout_ms"])
    if not 0 <= t <= MAX_WAIT_MS:
        raise bad(f"timeout_ms must be 0 to {MAX_WAIT_MS}")
    try:
        frames = await proc.record.wait(args.get("where"), int(args.get("since", 0)), int(args.get("count", 1)),
                                        t / 1000.0)
    except TimeoutError as e:
        raise CmdError("timeout", f"wait ended after {t} ms", seen=e.args[0] if e.args else []) from None
    return {"frames": frames}


def cmd_errors(proc, args):
    _keys(args, ("since", "kinds"))
    return {"errors": proc.record.select_errors(int(args.get("since", 0)), args.get("kinds"))}


def cmd_record_clear(proc, args):
    _keys(args, ())
    proc.record.clear()
    return {}


# ---- scripting ----

def cmd_rule(proc, args):
    _keys(args, ("router", "match", "do", "times", "priority"), ("match", "do"))
    r = _router(proc, args.get("router"))
    try:
        rid = r.rules.add(args["match"], args["do"], args.get("times", 1), args.get("priority", 0))
    except (RuleError, ValueError, TypeError) as e:
        raise bad(str(e)) from None
    return {"rule": rid}


def cmd_rule_remove(proc, args):
    _keys(args, ("rule",), ("rule",))
    for r in proc.routers.values():
        if r.rules.remove(args["rule"]):
            return {}
    raise CmdError("not_found", f"no rule {args['rule']}")


def cmd_rules_clear(proc, args):
    _keys(args, ("router",))
    _router(proc, args.get("router")).rules.clear()
    return {}


def cmd_rules(proc, args):
    _keys(args, ("router",))
    return {"rules": [x.describe() for x in _router(proc, args.get("router")).rules.rules]}


def cmd_push_errors(proc, args):
    """One error rule per listed error, each used once; they are consumed in the
    listed order (equal priority, creation order) ahead of ordinary rules."""
    _keys(args, ("router", "kind", "errors", "match"), ("kind", "errors"))
    r = _router(proc, args.get("router"))
    errs = args["errors"]
    if not isinstance(errs, list) or not errs:
        raise bad("'errors' takes a non-empty list")
    match = dict(args.get("match") or {})
    match["kind"] = args["kind"]
    ids = []
    try:
        for e in errs:
            ids.append(r.rules.add(match, [{"error": e}], 1, 1000))
    except (RuleError, ValueError, TypeError) as e:
        for rid in ids:
            r.rules.remove(rid)
        raise bad(str(e)) from None
    return {"rules": ids}


# ---- injection ----

async def cmd_send_raw(proc, args):
    c = _one_conn(proc, args)
    _keys(args, set(TARGET_KEYS) | {"target", "hex", "chunks", "gap_ms"}, ("hex",))
    try:
        data = MD.hexbytes(args["hex"])
    except MD.DescError as e:
        raise bad(str(e)) from None
    chunks = args.get("chunks")
    if chunks is not None and (not isinstance(chunks, list) or not chunks or any(int(x) <= 0 for x in chunks)):
        raise bad("'chunks' takes a list of positive write sizes")
    fut = asyncio.get_running_loop().create_future()
    c.router.send(c, data, "raw", fut=fut, chunks=chunks, gap_ms=int(args.get("gap_ms", 0)),
                  bypass_faults=chunks is not None)
    ok = await fut
    if not ok:
        raise CmdError("state", f"connection {c.id} closed before the bytes were written")
    return {"bytes": len(data)}


async def cmd_send(proc, args):
    c = _one_conn(proc, args)
    _keys(args, set(TARGET_KEYS) | {"target", "msg", "kind"}, ("msg",))
    desc = args["msg"]
    if isinstance(desc, dict) and "adctl" in desc and "b1" not in desc:
        # Guaranteed-control messages the router starts: byte 1 as configured, and the
        # client's current version unless the description names one.
        desc = dict(desc, b1=EP.b1_of(c.router))
    try:
        data = MD.build(desc, adctl_version=_started_version(c))
    except (MD.DescError, ValueError, TypeError) as e:
        raise bad(str(e)) from None
    kind = args.get("kind") or ("deliver" if F.header_version(data[0]) in (2, 3) and data[1] & 0x3F in F.DATA_PROTOS
                                 else "raw")
    fut = asyncio.get_running_loop().create_future()
    c.router.send(c, data, kind, fut=fut)
    await fut
    return {"hex": data.hex()}


def cmd_publish(proc, args):
    _keys(args, ("router", "msg", "as_conn", "to"), ("msg",))
    r = _router(proc, args.get("router"))
    desc = dict(args["msg"])
    desc.setdefault("proto", F.PROTO_DATA)
    try:
        data = MD.build(desc, default_proto=F.PROTO_DATA)
    except (MD.DescError, ValueError, TypeError) as e:
        raise bad(str(e)) from None
    topic = desc.get("topic")
    publisher = None
    if args.get("as_conn") is not None:
        publisher = proc.conns.get(args["as_conn"])
        if publisher is None:
            raise CmdError("not_found", f"no connection {args['as_conn']}")
    if "to" in args:
        try:
            t = check_target(args["to"])
        except FaultError as e:
            raise bad(str(e)) from None
        conns = [c for c in _target_conns(proc, t) if c.router is r]
        for c in conns:
            direct.deliver(r, c, data, {"topic": topic, "injected": True})
        return {"delivered_to": [c.id for c in conns]}
    if topic is None:
        raise bad("a published message needs a topic")
    dto = bool((desc.get("flags") or {}).get("dto"))
    return {"delivered_to": direct.route(r, data, topic, dto, publisher)}


def _started_version(conn):
    v = conn.router.cfg["wire"]["adctl_version"]
    if v != "auto":
        return int(v)
    s = conn.session
    return s.adctl_version if s is not None and s.adctl_version else 3


# ---- endpoints ----

def cmd_endpoint_create(proc, args):
    _keys(args, ("router", "kind", "name", "props", "topics"), ("kind", "name"))
    r = _router(proc, args.get("router"))
    topics = args.get("topics", [])
    if not isinstance(topics, list) or not all(isinstance(t, str) and t for t in topics):
        raise bad("'topics' takes a list of topics")
    if (args["kind"], args["name"]) in r.endpoints:
        raise CmdError("state", f"endpoint {args['kind']}:{args['name']} exists")
    try:
        ep = EP.create(r, args["kind"], args["name"], args.get("props", {}), "control", topics)
    except EP.EndpointError as e:
        raise bad(str(e)) from None
    return {"endpoint": ep.key}


def cmd_endpoint_delete(proc, args):
    _keys(args, ("router", "kind", "name", "unbind_code", "unbind_text"), ("kind", "name"))
    r = _router(proc, args.get("router"))
    if args["kind"] not in EP.KINDS:
        raise bad("'kind' is queue or te")
    if "unbind_code" in args and not isinstance(args["unbind_code"], int):
        raise bad("'unbind_code' takes a response code")
    if EP.delete(r, args["kind"], args["name"]) is None:
        raise CmdError("not_found", f"no endpoint {args['kind']}:{args['name']}")
    return {}


def cmd_endpoints(proc, args):
    _keys(args, ("router",))
    r = _router(proc, args.get("router"))
    return {"endpoints": [ep.describe() for _k, ep in sorted(r.endpoints.items())]}


def cmd_topic_match(proc, args):
    _keys(args, ("router", "sub", "topic"), ("sub", "topic"))
    r = _router(proc, args.get("router"))
    return {"match": topic_match(args["sub"], args["topic"], r.cfg["routing"]["gt_suffix"])}


def cmd_selftest_fail(proc, args):
    """Raises inside the router: the router's own tests check that an internal error
    is recorded and turns the exit status into 3."""
    raise RuntimeError("internal error requested by the control channel")


COMMANDS = {
    "ping": cmd_ping, "status": cmd_status, "reset": cmd_reset, "shutdown": cmd_shutdown,
    "router_add": cmd_router_add, "config_set": cmd_config_set, "config_get": cmd_config_get,
    "listen": cmd_listen, "listener_policy": cmd_listener_policy, "unlisten": cmd_unlisten,
    "conns": cmd_conns, "close": cmd_close, "fault": cmd_fault, "fault_clear": cmd_fault_clear,
    "faults": cmd_faults, "mark": cmd_mark, "frames": cmd_frames, "wait": cmd_wait, "errors": cmd_errors,
    "record_clear": cmd_record_clear, "rule": cmd_rule, "rule_remove": cmd_rule_remove,
    "rules_clear": cmd_rules_clear, "rules": cmd_rules, "push_errors": cmd_push_errors,
    "send_raw": cmd_send_raw, "send": cmd_send, "publish": cmd_publish, "topic_match": cmd_topic_match,
    "endpoint_create": cmd_endpoint_create, "endpoint_delete": cmd_endpoint_delete, "endpoints": cmd_endpoints,
    "selftest_fail": cmd_selftest_fail,
}


# ---- transport fronts ----

def features():
    """What this router process can serve: Kerberos needs python3-gssapi in the
    interpreter that runs it, TLS-PSK the system's OpenSSL."""
    from ..net import psk
    from ..router import krb
    k, p = krb.unavailable(), psk.available()
    return {"kerberos": k is None, "kerberos_detail": k, "tls_psk": p is None, "tls_psk_detail": p}


from . import netcmds  # noqa: E402  (it uses the helpers above)

COMMANDS.update(netcmds.COMMANDS)
