"""Data messages (protocols 13 and 16): payload sections, the decoded view for the
record, and the forms the router writes when it delivers."""

from . import framing as F
from . import meta as META
from . import params as P
from . import sdt as S

# Parameters that the data encoder writes only for guaranteed messages.
GD_ONLY_FIRSTS = (0x90, 0x91, 0x92, 0x17, 0x01, 0x2C, 0x93, 0x26, 0x2A)

QUEUE_PREFIX = "#P2P/QUE/"

# Structured attachments larger than this are not decoded into the record.
MAX_DECODED = 65536


def sections(msg):
    """The payload's content parts {xml, attachment, meta} (bytes or None). A section
    beyond the payload is a bad_summary error."""
    payload = msg.payload
    cs = msg.reg(P.REG_CONTENT_SUMMARY)
    out = {"xml": None, "attachment": None, "meta": None}
    if cs is not None:
        cur = 0
        for etype, size, _w in P.parse_summary(cs.value):
            if cur + size > len(payload):
                raise F.DecodeError("bad_summary",
                                    f"section of type {etype} and size {size} at {cur} runs past the payload of {len(payload)}")
            part = payload[cur:cur + size]
            cur += size
            if size == 0:
                continue
            if etype == P.CS_XML:
                out["xml"] = part
            elif etype == P.CS_ATTACHMENT:
                out["attachment"] = part
            elif etype == P.CS_META:
                out["meta"] = part
        return out
    al = msg.reg(P.REG_ATTACHMENT_LEN)
    if al is not None:
        n = int.from_bytes(al.value, "big")
        if n > len(payload):
            raise F.DecodeError("bad_summary", f"binary size {n} exceeds the payload of {len(payload)}")
        if len(payload) - n:
            out["xml"] = payload[:len(payload) - n]
        if n:
            out["attachment"] = payload[len(payload) - n:]
        return out
    if payload:
        out["attachment"] = payload
    return out


def decode(msg):
    """The decoded view of a data message for the record."""
    b0 = msg.hdr.b0
    d = {"dto": bool(b0 & F.B0_DTO), "gd": bool(b0 & F.B0_GD), "dmq": bool(b0 & F.B0_DMQ),
         "eliding": bool(b0 & F.B0_ELIDING), "discard": bool(b0 & F.B0_DISCARD), "cos": msg.hdr.cos}
    if msg.hdr.v == 3 and msg.hdr.b2 & 1:
        d["seq_requested"] = True
    for p in msg.params:
        if p.kind == "reg":
            if p.type == P.REG_TOPIC:
                d["topic"] = P.text_value(p.value)
            elif p.type == P.REG_PRIORITY and p.value:
                d["priority"] = p.value[0]
            elif p.type == P.REG_USER_DATA:
                d["user_data"] = p.value.hex()
            elif p.type == P.REG_TTL_MS:
                d["ttl_ms"] = int.from_bytes(p.value, "big")
            elif p.type == P.REG_TOPIC_SEQ:
                d["topic_seq"] = int.from_bytes(p.value, "big")
            elif p.type == P.REG_DELIVERY_MODE:
                d["persistent"] = p.value == b"\x01"
            elif p.type == P.REG_FLOW_ID:
                d["flow_id"] = int.from_bytes(p.value, "big")
            elif p.type == P.REG_PUBLISHER_ID:
                d["publisher_id"] = int.from_bytes(p.value, "big")
            elif p.type == P.REG_MSG_ID:
                d["msg_id"] = int.from_bytes(p.value, "big")
            elif p.type == P.REG_PREV_MSG_ID:
                d["prev_id"] = int.from_bytes(p.value, "big")
            elif p.type == P.REG_REDELIVERED:
                d["redelivered"] = True
            elif p.type == P.REG_EXT_STREAM:
                elems, _ = P.parse_ext_stream(p.value)
                for e in elems:
                    if e["type"] == P.EXT_TRACE_CONTEXT:
                        d["trace_context"] = e["value"].hex()
        elif p.type == P.LW_ACK_IMMEDIATELY:
            d["ack_immediately"] = True
    topic = d.get("topic")
    if topic is not None and topic.startswith(QUEUE_PREFIX):
        d["queue"] = topic[len(QUEUE_PREFIX):]
    secs = sections(msg)
    d["sizes"] = {k: (0 if v is None else len(v)) for k, v in secs.items()}
    if secs["attachment"] is not None and len(secs["attachment"]) <= 256:
        d["attachment"] = secs["attachment"].hex()
    if secs["xml"] is not None and len(secs["xml"]) <= 256:
        d["xml"] = secs["xml"].hex()
    if secs["meta"] is not None:
        d["meta_hex"] = secs["meta"][:256].hex()
        d["meta"] = META.describe(secs["meta"])
        att_type = d["meta"].get("att_type")
        att = secs["attachment"]
        if att_type in (META.ATT_MAP, META.ATT_STREAM) and att is not None and len(att) <= MAX_DECODED:
            try:
                v = S.decode(att)
                if next(iter(v)) != ("map" if att_type == META.ATT_MAP else "stream"):
                    raise S.SdtError(f"attachment type {att_type} but the attachment is a {next(iter(v))}")
                d["structured"] = S.plain(v)
                d["structured_typed"] = v
            except S.SdtError as e:
                d["structured_error"] = str(e)
    d["_secs"] = secs
    return d


def forward(raw, *, proto=F.PROTO_DATA_RX, discard=False, keep_publisher_discard=False):
    """A published message as the router delivers it: byte 1 names the delivery
    protocol, byte 0 bit 7 carries the router's own discard indication; every other
    header bit, the parameters and the payload are the publisher's."""
    b = bytearray(raw)
    if not keep_publisher_discard:
        b[0] &= ~F.B0_DISCARD & 0xFF
    if discard:
        b[0] |= F.B0_DISCARD
    b[1] = 0x80 | (proto & 0x3F)
    return bytes(b)
