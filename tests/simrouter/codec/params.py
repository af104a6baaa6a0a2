"""KWP header parameters: lightweight and regular forms, the 4-byte length form,
extended parameter streams and content summaries."""

from dataclasses import dataclass

# Lightweight types (first byte bit 5 set; type in bits 4-2, value length in bits 1-0).
LW_TAG = 0
LW_TOPIC_OFFSET = 1
LW_QUEUE_OFFSET = 2
LW_ACK_IMMEDIATELY = 3

# Regular types (bits 4-0).
REG_PUBLISHER_ID = 1
REG_PUBLISHER_MSG_ID = 2
REG_PRIORITY = 3
REG_USER_DATA = 4
REG_USER_NAME = 6
REG_PASSWORD = 7
REG_RESPONSE = 8
REG_ATTACHMENT_LEN = 12
REG_DELIVERY_MODE = 16
REG_MSG_ID = 17
REG_PREV_MSG_ID = 18
REG_REDELIVERED = 19
REG_GD_TTL = 20
REG_CONTENT_SUMMARY = 22
REG_FLOW_ID = 23
REG_TOPIC = 24
REG_FLOW_REDELIVERED = 25
REG_TTL_MS = 28
REG_TOPIC_SEQ = 30
REG_EXT_STREAM = 31

LW_NAMES = {LW_TAG: "correlation_tag", LW_TOPIC_OFFSET: "topic_offset",
            LW_QUEUE_OFFSET: "queue_offset", LW_ACK_IMMEDIATELY: "ack_immediately"}

REG_NAMES = {
    REG_PUBLISHER_ID: "publisher_id", REG_PUBLISHER_MSG_ID: "publisher_msg_id",
    REG_PRIORITY: "priority", REG_USER_DATA: "user_data", REG_USER_NAME: "user_name",
    REG_PASSWORD: "password", REG_RESPONSE: "response", REG_ATTACHMENT_LEN: "attachment_length",
    REG_DELIVERY_MODE: "delivery_mode", REG_MSG_ID: "msg_id", REG_PREV_MSG_ID: "prev_msg_id",
    REG_REDELIVERED: "redelivered", REG_GD_TTL: "gd_ttl", REG_CONTENT_SUMMARY: "content_summary",
    REG_FLOW_ID: "flow_id", REG_TOPIC: "topic", REG_FLOW_REDELIVERED: "flow_redelivered",
    REG_TTL_MS: "ttl_ms", REG_TOPIC_SEQ: "topic_seq", REG_EXT_STREAM: "ext_stream",
}

# Value-length rules of the regular types the library's reader knows:
# ("eq", n) exactly n bytes, ("min", n) at least n, None any.
REG_RULES = {
    REG_PUBLISHER_ID: ("eq", 4), REG_PUBLISHER_MSG_ID: ("eq", 8), REG_PRIORITY: None,
    REG_USER_DATA: ("min", 1), REG_USER_NAME: None, REG_PASSWORD: None, REG_RESPONSE: ("min", 4),
    REG_ATTACHMENT_LEN: ("range", 1, 4), REG_DELIVERY_MODE: ("eq", 1), REG_MSG_ID: ("eq", 8),
    REG_PREV_MSG_ID: ("eq", 8), REG_REDELIVERED: ("eq", 0), REG_GD_TTL: ("eq", 4),
    REG_CONTENT_SUMMARY: None, REG_FLOW_ID: ("eq", 4), REG_TOPIC: ("min", 2),
    REG_FLOW_REDELIVERED: ("eq", 0), REG_TTL_MS: ("eq", 8), REG_TOPIC_SEQ: ("eq", 8),
    REG_EXT_STREAM: None,
}
KNOWN_REG = frozenset(REG_RULES)
KNOWN_LW = frozenset(LW_NAMES)

# Extended parameter stream elements.
EXT_KRB_TOKEN = 40
EXT_ACK_MSG_ID = 41
EXT_SPOOLER_ID = 44
EXT_REPL_MATE_ACK = 45
EXT_REDELIVERY_COUNT = 46
EXT_OAUTH_ISSUER = 47
EXT_OIDC_TOKEN = 48
EXT_OAUTH_TOKEN = 49
EXT_TRACE_CONTEXT = 54
EXT_NAMES = {EXT_KRB_TOKEN: "krb_token", EXT_ACK_MSG_ID: "ack_msg_id", EXT_SPOOLER_ID: "spooler_id",
             EXT_REPL_MATE_ACK: "repl_mate_ack_msg_id", EXT_REDELIVERY_COUNT: "redelivery_count",
             EXT_OAUTH_ISSUER: "oauth_issuer", EXT_OIDC_TOKEN: "oidc_token",
             EXT_OAUTH_TOKEN: "oauth_token", EXT_TRACE_CONTEXT: "trace_context"}
EXT_RULES = {EXT_ACK_MSG_ID: ("eq", 8), EXT_SPOOLER_ID: ("eq", 8), EXT_REPL_MATE_ACK: ("eq", 8),
             EXT_REDELIVERY_COUNT: ("eq", 4), EXT_TRACE_CONTEXT: ("min", 32)}

# Content summary element types.
CS_XML = 1
CS_ATTACHMENT = 2
CS_META = 4


@dataclass
class Param:
    first: int
    kind: str       # "lw" or "reg"
    type: int
    raw: bytes      # the whole parameter as it was on the wire
    value: bytes
    form: int = 1   # regular parameters: 1 (length byte) or 4 (4-byte total)

    @property
    def uh(self):
        """Unknown-handling code (bits 7-6)."""
        return (self.first >> 6) & 3

    @property
    def name(self):
        if self.kind == "lw":
            return LW_NAMES.get(self.type, f"lw{self.type}")
        return REG_NAMES.get(self.type, f"reg{self.type}")


def _err(detail):
    from .framing import DecodeError
    return DecodeError("bad_param", detail)


def _check_len(rule, n, what):
    if rule is None:
        return
    if rule[0] == "eq" and n != rule[1]:
        raise _err(f"{what}: value of {n} bytes, {rule[1]} required")
    if rule[0] == "min" and n < rule[1]:
        raise _err(f"{what}: value of {n} bytes, at least {rule[1]} required")
    if rule[0] == "range" and not rule[1] <= n <= rule[2]:
        raise _err(f"{what}: value of {n} bytes, {rule[1]} to {rule[2]} required")


def extent(buf, i, end, fail, what, limit):
    """(total, form, header size) of a parameter in the regular form at buf[i]: a
    length byte, or 0 and a 4-byte total counting its 6 header bytes; 1 is invalid.
    `fail(text)` makes the error raised when the parameter does not fit before `end`."""
    b = buf[i]
    if i + 2 > end:
        raise fail(f"{what} 0x{b:02x} at offset {i}: length byte past {limit} {end}")
    ln = buf[i + 1]
    if ln == 1:
        raise fail(f"{what} 0x{b:02x} at offset {i}: length byte 1")
    form, hsize = 1, 2
    if ln == 0:
        if i + 6 > end:
            raise fail(f"{what} 0x{b:02x} at offset {i}: 4-byte length past {limit} {end}")
        ln = int.from_bytes(buf[i + 2:i + 6], "big")
        form, hsize = 4, 6
        if ln < 6:
            raise fail(f"{what} 0x{b:02x} at offset {i}: 4-byte total {ln} below 6")
    if i + ln > end:
        raise fail(f"{what} 0x{b:02x} at offset {i}: total {ln} runs past {limit} {end}")
    return ln, form, hsize


def parse_params(buf, start, end):
    """Parse the parameter area buf[start:end]. Returns (params, pad_offset): the
    parameters and where padding (or the header end) begins. Raises bad_param
    before using any byte of a parameter that breaks a rule."""
    out = []
    i = start
    while i < end:
        b = buf[i]
        if b & 0x3F == 0:
            return out, i
        if b & 0x20:
            ltype = (b >> 2) & 7
            if ltype == LW_ACK_IMMEDIATELY:
                n = 0
                size = 1
            else:
                n = b & 3
                size = 1 + n
            if i + size > end:
                raise _err(f"lightweight parameter 0x{b:02x} at offset {i} runs past the header length {end}")
            value = bytes(buf[i + 1:i + size])
            if ltype in (LW_TOPIC_OFFSET, LW_QUEUE_OFFSET) and n != 2:
                raise _err(f"{LW_NAMES[ltype]}: value of {n} bytes, 2 required")
            out.append(Param(b, "lw", ltype, bytes(buf[i:i + size]), value, 0))
            i += size
            continue
        rtype = b & 0x1F
        ln, form, hsize = extent(buf, i, end, _err, "regular parameter", "the header length")
        value = bytes(buf[i + hsize:i + ln])
        _check_len(REG_RULES.get(rtype), len(value), REG_NAMES.get(rtype, f"type {rtype}"))
        p = Param(b, "reg", rtype, bytes(buf[i:i + ln]), value, form)
        if rtype == REG_EXT_STREAM:
            parse_ext_stream(value)        # raises on a broken element
        elif rtype == REG_CONTENT_SUMMARY:
            parse_summary(value)
        out.append(p)
        i += ln
    return out, end


def discard_reason(params, known_reg=None):
    """Why a reader must discard the message: an unknown parameter with unknown-handling
    code 1 or 2, an unknown must-understand extended element, or a length code 7
    inside a stream whose parameter has code 1 or 2."""
    known_reg = KNOWN_REG if known_reg is None else known_reg
    for p in params:
        if p.kind == "lw" and p.type not in KNOWN_LW and p.uh in (1, 2):
            return f"unknown lightweight parameter 0x{p.first:02x}"
        if p.kind == "reg" and p.type not in known_reg and p.uh in (1, 2):
            return f"unknown parameter 0x{p.first:02x}"
        if p.kind == "reg" and p.type == REG_EXT_STREAM:
            elems, stopped = parse_ext_stream(p.value)
            for e in elems:
                if e["must"] and e["type"] not in EXT_NAMES:
                    return f"unknown must-understand element {e['type']}"
            if stopped and p.uh in (1, 2):
                return "length code 7 in an extended stream"
    return None


def parse_ext_stream(value):
    """Elements of an extended parameter stream: list of {type, must, code, value}, and
    whether a length code 7 stopped the reading."""
    out = []
    i = 0
    n = len(value)
    while i < n:
        if i + 2 > n:
            raise _err(f"extended element header at {i} runs past the stream end {n}")
        b0, b1 = value[i], value[i + 1]
        code = (b0 >> 4) & 7
        etype = ((b0 & 0x0F) << 8) | b1
        must = bool(b0 & 0x80)
        if code == 7:
            return out, True
        if code <= 4:
            vlen = (0, 1, 2, 4, 8)[code]
            start = i + 2
        elif code == 5:
            if i + 3 > n:
                raise _err(f"extended element {etype}: length byte past the stream end")
            total = value[i + 2]
            if total < 3:
                raise _err(f"extended element {etype}: total {total} below its 3 header bytes")
            vlen = total - 3
            start = i + 3
        else:
            if i + 4 > n:
                raise _err(f"extended element {etype}: length bytes past the stream end")
            total = int.from_bytes(value[i + 2:i + 4], "big")
            if total < 4:
                raise _err(f"extended element {etype}: total {total} below its 4 header bytes")
            vlen = total - 4
            start = i + 4
        if start + vlen > n:
            raise _err(f"extended element {etype}: value runs past the stream end")
        v = bytes(value[start:start + vlen])
        _check_len(EXT_RULES.get(etype), vlen, EXT_NAMES.get(etype, f"element {etype}"))
        out.append({"type": etype, "must": must, "code": code, "value": v})
        i = start + vlen
    return out, False


def parse_summary(value):
    """Content summary elements: list of (type, size, size_bytes). Fewer than 2 bytes
    left end the reading (a single trailing byte is ignored)."""
    from .framing import DecodeError
    out = []
    i = 0
    while len(value) - i >= 2:
        b = value[i]
        etype, ln = b >> 4, b & 0x0F
        if not 2 <= ln <= 5:
            raise DecodeError("bad_summary", f"content summary element length {ln} at {i}")
        if i + ln > len(value):
            raise DecodeError("bad_summary", f"content summary element at {i} runs past the parameter")
        size = int.from_bytes(value[i + 1:i + ln], "big")
        out.append((etype, size, ln - 1))
        i += ln
    return out


# ---- values ----

def tag_value(p):
    return int.from_bytes(p.value, "big") if p.value else 0


def response_value(p):
    code = int.from_bytes(p.value[:4], "big")
    return code, p.value[4:].decode("utf-8", "replace")


def text_value(value):
    """A text with its terminating zero: the text up to the last byte."""
    if value and value[-1] == 0:
        value = value[:-1]
    return value.decode("utf-8", "replace")


def describe(p):
    """JSON-friendly value of a parameter for the record."""
    if p.kind == "lw":
        if p.type == LW_TAG:
            return tag_value(p)
        if p.type == LW_ACK_IMMEDIATELY:
            return True
        return p.value.hex()
    t = p.type
    if t == REG_RESPONSE:
        code, text = response_value(p)
        return {"code": code, "text": text}
    if t == REG_TOPIC:
        return text_value(p.value)
    if t in (REG_PUBLISHER_ID, REG_FLOW_ID, REG_GD_TTL, REG_PUBLISHER_MSG_ID, REG_MSG_ID,
             REG_PREV_MSG_ID, REG_TTL_MS, REG_TOPIC_SEQ, REG_ATTACHMENT_LEN, REG_DELIVERY_MODE):
        return int.from_bytes(p.value, "big")
    if t == REG_PRIORITY:
        return p.value[0] if p.value else None
    if t in (REG_REDELIVERED, REG_FLOW_REDELIVERED):
        return True
    if t in (REG_USER_NAME, REG_PASSWORD):
        return p.value.decode("latin-1")
    if t == REG_CONTENT_SUMMARY:
        try:
            return [{"type": e, "size": s, "width": w} for e, s, w in parse_summary(p.value)]
        except Exception:
            return p.value.hex()
    if t == REG_EXT_STREAM:
        try:
            elems, _ = parse_ext_stream(p.value)
        except Exception:
            return p.value.hex()
        return [{"type": e["type"], "name": EXT_NAMES.get(e["type"]), "must": e["must"],
                 "len": len(e["value"])} for e in elems]
    return p.value.hex()


def describe_all(params):
    return [{"first": f"0x{p.first:02x}", "name": p.name, "value": describe(p)} for p in params]


# ---- encoders ----

def enc_tag(tag):
    return bytes([0x23]) + (tag & 0xFFFFFF).to_bytes(3, "big")


def enc_reg(first, value):
    """A regular parameter: the 1-byte length form when its total is at most 255,
    else the 4-byte form."""
    value = bytes(value)
    if len(value) + 2 <= 255:
        return bytes([first, len(value) + 2]) + value
    return bytes([first, 0]) + (len(value) + 6).to_bytes(4, "big") + value


def enc_reg4(first, value):
    value = bytes(value)
    return bytes([first, 0]) + (len(value) + 6).to_bytes(4, "big") + value


def enc_response(code, text):
    return enc_reg(0x08, (code & 0xFFFFFFFF).to_bytes(4, "big") + text.encode("utf-8"))


def enc_topic(topic):
    if isinstance(topic, str):
        topic = topic.encode("utf-8")
    return enc_reg(0x98, topic + b"\x00")


def size_width(size):
    return 1 if size < 256 else 2 if size <= 65535 else 4


def enc_summary(sections):
    """sections: list of (type, size); minimal size widths."""
    out = bytearray()
    for etype, size in sections:
        w = size_width(size)
        out.append((etype << 4) | (w + 1))
        out += size.to_bytes(w, "big")
    return enc_reg(0x96, out)


def enc_ext_element(etype, value, must=False, code=None):
    if code is None:
        code = 6
    b0 = (0x80 if must else 0) | (code << 4) | ((etype >> 8) & 0x0F)
    head = bytes([b0, etype & 0xFF])
    if code == 5:
        return head + bytes([len(value) + 3]) + value
    if code == 6:
        return head + (len(value) + 4).to_bytes(2, "big") + value
    return head + value
