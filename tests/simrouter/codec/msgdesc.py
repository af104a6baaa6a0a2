"""Message descriptions: the JSON description of a message that a test asks the router to
send, publish or use as an override, turned into bytes."""

from . import clientctl as CC
from . import framing as F
from . import params as P
from . import smp as SMP


class DescError(Exception):
    """A message description that cannot be built (bad key or value)."""


DATA_KEYS = {"proto", "hdr_version", "b0", "b1", "b2", "b3", "topic", "flags", "tag", "response",
             "user_data", "priority", "ttl_ms", "topic_seq", "xml", "payload", "params", "clientctl", "smp"}
LATER_KEYS = {"meta", "adctl", "txn"}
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
    if v is None:
        return b""
    if isinstance(v, str):
        return hexbytes(v, "payload")
    if isinstance(v, dict):
        if set(v) == {"text"}:
            return v["text"].encode("utf-8")
        if set(v) == {"hex"}:
            return hexbytes(v["hex"], "payload")
        raise DescError(f"payload form {sorted(v)} is not supported")
    raise DescError("payload: hex text or {\"text\": ...} expected")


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


def build(desc, default_proto=F.PROTO_DATA_RX):
    """Bytes of the message a description describes."""
    if not isinstance(desc, dict):
        raise DescError("msg: object expected")
    later = set(desc) & LATER_KEYS
    if later:
        raise DescError(f"msg key '{sorted(later)[0]}' is not supported by this router yet")
    unknown = set(desc) - DATA_KEYS
    if unknown:
        raise DescError(f"msg: unknown key '{sorted(unknown)[0]}'")
    proto = desc.get("proto", default_proto)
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
    if is_data:
        if desc.get("topic") is not None:
            params.append(P.enc_topic(desc["topic"]))
        xml = hexbytes(desc["xml"], "xml") if desc.get("xml") else b""
        att = _payload(desc.get("payload"))
        if xml:
            secs = [(P.CS_XML, len(xml))]
            if att:
                secs.append((P.CS_ATTACHMENT, len(att)))
            params.append(P.enc_summary(secs))
        if desc.get("topic_seq") is not None:
            params.append(P.enc_reg(0x1E, int(desc["topic_seq"]).to_bytes(8, "big")))
        if desc.get("priority") is not None:
            params.append(bytes([0x03, 0x03, int(desc["priority"]) & 0xFF]))
        if desc.get("ttl_ms"):
            params.append(P.enc_reg(0x1C, int(desc["ttl_ms"]).to_bytes(8, "big")))
        if desc.get("user_data"):
            params.append(P.enc_reg(0x04, hexbytes(desc["user_data"], "user_data")))
        payload = xml + att
    elif "payload" in desc:
        payload = _payload(desc["payload"])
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
