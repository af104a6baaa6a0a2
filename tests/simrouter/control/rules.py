"""Rules: a match on incoming requests and the actions that replace or change the
router's default handling. Queued errors are rules too."""

import fnmatch

from ..codec import adctl as ADC
from ..codec import framing as F
from ..codec import msgdesc as MD
from ..codec import params as P
from ..record import matches

MATCH_KEYS = {"kind", "conn", "client", "topic", "name", "nth", "where"}
ACTION_KEYS = {"answer", "error", "mute", "drop", "delay_ms", "overtake", "twice", "override", "raw",
               "close", "when"}
OVERRIDE_KEYS = {"tag", "response", "b0", "b1", "b2", "b3", "payload", "params", "remove", "adctl"}
ADCTL_OVERRIDE_KEYS = {"version", "type", "params"}


class RuleError(Exception):
    pass


class Plan:
    """What to do with one request: the answer mode and its modifiers."""

    def __init__(self):
        self.mode = "default"     # default, error, mute, drop, raw
        self.error = None
        self.raw = None
        self.delay_ms = 0
        self.overtake = False
        self.twice = False
        self.override = None
        self.close = None         # (how, when)


def parse_actions(do):
    if not isinstance(do, list) or not do:
        raise RuleError("'do' must be a non-empty list of actions")
    plan = Plan()
    for a in do:
        if not isinstance(a, dict) or not a:
            raise RuleError("each action is an object")
        unknown = set(a) - ACTION_KEYS
        if unknown:
            raise RuleError(f"unknown action key '{sorted(unknown)[0]}'")
        if "answer" in a:
            if a["answer"] != "default":
                raise RuleError("'answer' takes \"default\"")
        if "error" in a:
            e = a["error"]
            if not isinstance(e, dict) or "code" not in e or set(e) - {"code", "text"}:
                raise RuleError("'error' takes {\"code\": N, \"text\": \"...\"}")
            plan.mode = "error"
            plan.error = (int(e["code"]), str(e.get("text", "")))
        if a.get("mute"):
            plan.mode = "mute"
        if a.get("drop"):
            plan.mode = "drop"
        if "raw" in a:
            try:
                plan.raw = MD.hexbytes(a["raw"], "raw")
            except MD.DescError as ex:
                raise RuleError(str(ex)) from None
            plan.mode = "raw"
        if "delay_ms" in a:
            plan.delay_ms = int(a["delay_ms"])
            plan.overtake = bool(a.get("overtake", False))
        if a.get("twice"):
            plan.twice = True
        if "override" in a:
            ov = a["override"]
            if not isinstance(ov, dict):
                raise RuleError("'override' takes an object")
            unknown = set(ov) - OVERRIDE_KEYS
            if unknown:
                raise RuleError(f"unknown override key '{sorted(unknown)[0]}'")
            _check_adctl_override(ov.get("adctl"))
            plan.override = ov
        if "close" in a:
            how = a["close"]
            when = a.get("when", "after")
            if how not in ("fin", "rst") or when not in ("before", "after"):
                raise RuleError("'close' takes fin or rst, 'when' before or after")
            plan.close = (how, when)
    return plan


def _check_adctl_override(ad):
    if ad is None:
        return
    if not isinstance(ad, dict) or set(ad) - ADCTL_OVERRIDE_KEYS:
        raise RuleError("'adctl' takes version, type and params {\"add\": [...], \"remove\": [first bytes]}")
    if "version" in ad and ad["version"] not in ADC.VERSIONS:
        raise RuleError("adctl.version is 1 to 4")
    prm = ad.get("params", {})
    if not isinstance(prm, dict) or set(prm) - {"add", "remove"}:
        raise RuleError("adctl.params takes add and remove")
    try:
        for pdesc in prm.get("add", []):
            MD.ad_param(pdesc)
    except MD.DescError as e:
        raise RuleError(str(e)) from None


def _override_adctl(payload, ad):
    """The guaranteed-control part rewritten: another version or type, parameters
    removed by first byte and added at the end."""
    try:
        msg = ADC.parse_payload(payload)
    except F.DecodeError:
        return payload
    prm = ad.get("params", {})
    gone = {int(x, 16) if isinstance(x, str) else int(x) for x in prm.get("remove", [])}
    params = [p.raw for p in msg.params if p.first not in gone]
    params += [MD.ad_param(pdesc) for pdesc in prm.get("add", [])]
    return ADC.build_payload(ad.get("version", msg.version), ad.get("type", msg.type), params)


def apply_override(data, ov):
    """Change an answer: tag (a value, or null to remove it), response, header bytes,
    payload, extra parameters (appended) and parameters removed by first byte."""
    m = F.decode_message(data)
    if m.error is not None:
        return data
    params = list(m.params)
    if "remove" in ov:
        firsts = {int(x, 16) if isinstance(x, str) else int(x) for x in ov["remove"]}
        params = [p for p in params if p.first not in firsts]
    if "tag" in ov:
        params = [p for p in params if not (p.kind == "lw" and p.type == P.LW_TAG)]
        if ov["tag"] is not None:
            raw = P.enc_tag(int(ov["tag"]))
            params.insert(0, P.Param(raw[0], "lw", P.LW_TAG, raw, raw[1:], 0))
    if "response" in ov:
        r = ov["response"]
        raw = P.enc_response(int(r.get("code", 200)), r.get("text", "OK"))
        new = P.Param(raw[0], "reg", P.REG_RESPONSE, raw, raw[2:], 1)
        idx = next((i for i, p in enumerate(params) if p.kind == "reg" and p.type == P.REG_RESPONSE), None)
        if idx is None:
            params.append(new)
        else:
            params[idx] = new
    for extra in ov.get("params", []) or []:
        raw = MD.hexbytes(extra["hex"] if isinstance(extra, dict) else extra, "params")
        params.append(P.Param(raw[0] if raw else 0, "raw", -1, raw, raw, 1))
    m.params = params
    if "payload" in ov:
        m.payload = MD.payload_bytes(ov["payload"])
    if ov.get("adctl") is not None:
        m.payload = _override_adctl(m.payload, ov["adctl"])
    out = bytearray(F.encode_message(m))
    for i, key in enumerate(("b0", "b1", "b2", "b3")):
        if ov.get(key) is not None:
            out[i] = int(ov[key]) & 0xFF
    return bytes(out)


class Rule:
    def __init__(self, rid, match, plan, do, times, priority, order):
        self.id = rid
        self.match = match
        self.plan = plan
        self.do = do
        self.times = times
        self.priority = priority
        self.order = order
        self.hits = 0
        self.seen = 0

    def describe(self):
        return {"rule": self.id, "match": self.match, "do": self.do, "times": self.times,
                "priority": self.priority, "hits": self.hits}

    def fits(self, conn, kind, entry):
        m = self.match
        if m["kind"] != kind:
            return False
        if "conn" in m and m["conn"] != conn.id:
            return False
        d = entry.get("d") or {}
        if "client" in m and (conn.session is None or conn.session.client_name != m["client"]) \
                and d.get("client_name") != m["client"]:
            return False
        if "topic" in m and not (isinstance(d.get("topic"), str) and fnmatch.fnmatchcase(d["topic"], m["topic"])):
            return False
        if "name" in m and d.get("name", d.get("client_name")) != m["name"]:
            return False
        if "where" in m and not matches(entry, m["where"]):
            return False
        return True


class Rules:
    def __init__(self, proc):
        self.proc = proc
        self.rules = []
        self.order = 0

    def add(self, match, do, times=1, priority=0):
        if not isinstance(match, dict) or "kind" not in match:
            raise RuleError("'match' needs a 'kind'")
        unknown = set(match) - MATCH_KEYS
        if unknown:
            raise RuleError(f"unknown match key '{sorted(unknown)[0]}'")
        plan = parse_actions(do)
        self.order += 1
        r = Rule(self.proc.next_id("rule"), dict(match), plan, do, int(times), int(priority), self.order)
        self.rules.append(r)
        return r.id

    def remove(self, rid):
        before = len(self.rules)
        self.rules = [r for r in self.rules if r.id != rid]
        return len(self.rules) != before

    def clear(self):
        self.rules = []

    def find(self, conn, kind, entry):
        """The first rule (by priority, then creation) whose match fits and whose
        times are not used up; counts its hit."""
        for r in sorted(self.rules, key=lambda r: (-r.priority, r.order)):
            if r.times and r.hits >= r.times:
                continue
            if not r.fits(conn, kind, entry):
                continue
            if "nth" in r.match:
                r.seen += 1
                if r.seen != int(r.match["nth"]):
                    continue
            r.hits += 1
            return r
        return None
