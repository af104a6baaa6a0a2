"""Message descriptions: the JSON description of a message that a test asks the router to
send, publish or use as an override, turned into bytes."""

from . import adctl as ADC
from . import clientctl as CC
from . import framing as F
from . import meta as META
from . import params as P
from . import sdt as S
from . import smp as SMP


class DescError(Exception):
    """A message description that cannot be built (bad key or value)."""


DATA_KEYS = {"proto", "hdr_version", "b0", "b1", "b2", "b3", "topic", "flags", "tag", "response",
             "user_data", "priority", "ttl_ms", "topic_seq", "xml", "payload", "params", "clientctl", "smp",
             "meta", "adctl"}
LATER_KEYS = {"txn"}
META_KEYS = {"reply", "att_type", "h", "p"}
ADCTL_KEYS = {"version", "type", "params"}
AD_PARAM_VALUES = {"hex", "text", "u8", "u16", "u32", "u64"}
FLAG_KEYS = {"dto", "dmq", "eliding", "discard", "cos", "gd"}


def hexbytes(s, what="hex"):
    if isinstance(s, (bytes, bytearray)):
        return bytes(s)
    if not isinstance(s, str):
        raise DescError(f"{what}: hex text expected")
    try:
        return bytes.fromhex("".join(s.split()))
    except ValueError:
        raise DescError(f"{what}: not hex: {s[:40]!r}") from None


def _payload(v):
    """(bytes, attachment type): raw bytes are type 0, a structured map 10, a stream 11."""
    if v is None:
        return b"", 0
    if isinstance(v, str):
        return hexbytes(v, "payload"), 0
    if isinstance(v, dict):
        if set(v) == {"text"}:
            return v["text"].encode("utf-8"), 0
        if set(v) == {"hex"}:
            return hexbytes(v["hex"], "payload"), 0
        if set(v) in ({"map"}, {"stream"}):
            try:
                return S.encode(S.coerce(v)), META.ATT_MAP if "map" in v else META.ATT_STREAM
            except S.SdtError as e:
                raise DescError(f"payload: {e}") from None
        raise DescError(f"payload form {sorted(v)} is not supported")
    raise DescError("payload: hex text, {\"text\": ...}, {\"hex\": ...}, {\"map\": ...} or {\"stream\": ...} expected")


def payload_bytes(v):
    return _payload(v)[0]


def meta_block(desc, att_type):
    """The meta block a description asks for: its reply flag, attachment type (a
    structured payload's type unless given) and maps; header-map values may use the
    header keys' own types."""
    if not isinstance(desc, dict):
        raise DescError("meta: object expected")
    unknown = set(desc) - META_KEYS
    if unknown:
        raise DescError(f"meta: unknown key '{sorted(unknown)[0]}'")
    try:
        h = desc.get("h")
        if h is not None:
            if not isinstance(h, dict):
                raise DescError("meta.h: object expected")
            h = [[k, META.header_value(k, v)] for k, v in h.items()]
        p = desc.get("p")
        if p is not None:
            if not isinstance(p, dict):
                raise DescError("meta.p: object expected")
            p = S.coerce({"map": p})["map"]
        at = desc.get("att_type")
        return META.build(att_type if at is None else int(at), bool(desc.get("reply")), h, p)
    except (S.SdtError, META.MetaError, ValueError, TypeError) as e:
        raise DescError(f"meta: {e}") from None


def ad_param(pdesc):
    """One guaranteed-control parameter: {"first": "0x86", one of hex, text (a zero
    is appended), u8, u16, u32, u64; "form": 4 for the 4-byte length}, or {"raw": hex}."""
    if not isinstance(pdesc, dict):
        raise DescError("adctl parameter: object expected")
    if set(pdesc) == {"raw"}:
        return hexbytes(pdesc["raw"], "adctl parameter")
    vals = set(pdesc) & AD_PARAM_VALUES
    if "first" not in pdesc or len(vals) > 1 or set(pdesc) - AD_PARAM_VALUES - {"first", "form"}:
        raise DescError("adctl parameter: {\"first\", one of hex, text, u8, u16, u32, u64, \"form\"} expected")
    first = pdesc["first"]
    first = int(first, 16) if isinstance(first, str) else int(first)
    if not vals:
        value = b""
    else:
        key = vals.pop()
        x = pdesc[key]
        if key == "hex":
            value = hexbytes(x, "adctl parameter")
        elif key == "text":
            value = str(x).encode("utf-8") + b"\x00"
        else:
            try:
                value = int(x).to_bytes({"u8": 1, "u16": 2, "u32": 4, "u64": 8}[key], "big")
            except OverflowError:
                raise DescError(f"adctl parameter: {x} does not fit {key}") from None
    return ADC.enc_param4(first, value) if pdesc.get("form") == 4 else ADC.enc_param(first, value)


def adctl_payload(desc, default_version=3):
    if not isinstance(desc, dict):
        raise DescError("adctl: object expected")
    unknown = set(desc) - ADCTL_KEYS
    if unknown:
        raise DescError(f"adctl: unknown key '{sorted(unknown)[0]}'")
    version = desc.get("version", default_version)
    if version not in ADC.VERSIONS:
        raise DescError("adctl.version is 1 to 4")
    params = [ad_param(x) for x in desc.get("params", []) or []]
    try:
        return ADC.build_payload(version, int(desc.get("type", 0)), params)
    except ValueError as e:
        raise DescError(f"adctl: {e}") from None


def _clientctl(desc):
    if not isinstance(desc, dict):
        raise DescError("clientctl: object expected")
    unknown = set(desc) - {"type", "params"}
    if unknown:
        raise DescError(f"clientctl: unknown key '{sorted(unknown)[0]}'")
    params = []
    for p in desc.get("params", []):
        if "type" not in p:
            raise DescError("clientctl parameter without type")
        if "text" in p:
            value = p["text"].encode("utf-8") + b"\x00"
        else:
            value = hexbytes(p.get("hex", ""), "clientctl parameter")
        params.append(CC.enc_param(p["type"] & 0x7F, value, bool(p.get("flag", False))))
    return CC.build_payload(desc.get("type", CC.TYPE_LOGIN), params)


def _smp(desc):
    if not isinstance(desc, dict):
        raise DescError("smp: object expected")
    unknown = set(desc) - {"type", "flags", "topic", "name"}
    if unknown:
        raise DescError(f"smp: unknown key '{sorted(unknown)[0]}'")
    rtype = desc.get("type", SMP.ADD_TOPIC)
    if isinstance(rtype, str):
        names = {v: k for k, v in SMP.KINDS.items()}
        if rtype not in names:
            raise DescError(f"smp: unknown type {rtype!r}")
        rtype = names[rtype]
    topic = desc.get("topic", "").encode("utf-8")
    flags = desc.get("flags", SMP.FLAG_ALWAYS)
    if rtype in (SMP.ADD_TOPIC, SMP.REMOVE_TOPIC):
        return SMP.topic_echo(rtype == SMP.ADD_TOPIC, flags, topic)
    name = desc.get("name", "").encode("utf-8")
    body = bytes([flags, len(name) + 1]) + name + b"\x00" + bytes([len(topic) + 1]) + topic + b"\x00"
    return bytes([rtype]) + (len(body) + 5).to_bytes(4, "big") + body


def build(desc, default_proto=F.PROTO_DATA_RX, adctl_version=3):
    """Bytes of the message a description describes; a guaranteed-control part
    without a version gets `adctl_version`."""
    if not isinstance(desc, dict):
        raise DescError("msg: object expected")
    later = set(desc) & LATER_KEYS
    if later:
        raise DescError(f"msg key '{sorted(later)[0]}' is not supported by this router yet")
    unknown = set(desc) - DATA_KEYS
    if unknown:
        raise DescError(f"msg: unknown key '{sorted(unknown)[0]}'")
    proto = desc.get("proto", F.PROTO_ADCTL if "adctl" in desc else default_proto)
    version = desc.get("hdr_version", 3)
    if version not in (2, 3):
        raise DescError("hdr_version must be 2 or 3")
    flags = desc.get("flags", {}) or {}
    unknown = set(flags) - FLAG_KEYS
    if unknown:
        raise DescError(f"flags: unknown key '{sorted(unknown)[0]}'")
    b0 = version
    b0 |= F.B0_DTO if flags.get("dto") else 0
    b0 |= F.B0_DMQ if flags.get("dmq") else 0
    b0 |= F.B0_ELIDING if flags.get("eliding") else 0
    b0 |= F.B0_DISCARD if flags.get("discard") else 0
    b0 |= F.B0_GD if flags.get("gd") else 0
    b2 = (int(flags.get("cos", 0)) & 3) << 4
    params = []
    if desc.get("tag") is not None:
        params.append(P.enc_tag(int(desc["tag"])))
    if desc.get("response") is not None:
        r = desc["response"]
        params.append(P.enc_response(int(r.get("code", 200)), r.get("text", "OK")))
    payload = b""
    is_data = proto in F.DATA_PROTOS
    if "clientctl" in desc:
        payload = _clientctl(desc["clientctl"])
    elif "smp" in desc:
        payload = _smp(desc["smp"])
    elif "adctl" in desc:
        payload = adctl_payload(desc["adctl"], adctl_version)
    if is_data:
        if desc.get("topic") is not None:
            params.append(P.enc_topic(desc["topic"]))
        xml = hexbytes(desc["xml"], "xml") if desc.get("xml") else b""
        att, att_type = _payload(desc.get("payload"))
        meta = b""
        if desc.get("meta") is not None or att_type:
            meta = meta_block(desc.get("meta") or {}, att_type)
        if xml or meta:
            secs = [(P.CS_XML, len(xml))] if xml else []
            if att:
                secs.append((P.CS_ATTACHMENT, len(att)))
            if meta:
                secs.append((P.CS_META, len(meta)))
            params.append(P.enc_summary(secs))
        if desc.get("topic_seq") is not None:
            params.append(P.enc_reg(0x1E, int(desc["topic_seq"]).to_bytes(8, "big")))
        if desc.get("priority") is not None:
            params.append(bytes([0x03, 0x03, int(desc["priority"]) & 0xFF]))
        if desc.get("ttl_ms"):
            params.append(P.enc_reg(0x1C, int(desc["ttl_ms"]).to_bytes(8, "big")))
        if desc.get("user_data"):
            params.append(P.enc_reg(0x04, hexbytes(desc["user_data"], "user_data")))
        payload = xml + att + meta
    elif "payload" in desc:
        payload = payload_bytes(desc["payload"])
    for extra in desc.get("params", []) or []:
        if not isinstance(extra, dict) or set(extra) != {"hex"}:
            raise DescError("params: list of {\"hex\": ...} expected")
        params.append(hexbytes(extra["hex"], "params"))
    b1 = desc.get("b1")
    out = bytearray(F.build(proto, params, payload, b0=b0, b1=b1, b2=b2, version=version))
    if desc.get("b0") is not None:
        out[0] = int(desc["b0"]) & 0xFF
    if desc.get("b2") is not None:
        out[2] = int(desc["b2"]) & 0xFF
    if desc.get("b3") is not None:
        out[3] = int(desc["b3"]) & 0xFF
    return bytes(out)
