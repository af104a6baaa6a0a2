"""Guaranteed-control payloads (protocol 9; transaction control uses the same layout):
the four versions, the parameters, the reader and the builders.

Versions 1 and 2: version byte, message type in the high nibble of byte 1 with bits
11-8 of the length in 32-bit words in its low nibble, bits 7-0 in byte 2, parameters
from byte 3, zero padding to a multiple of 4 counted in the length.
Versions 3 and 4: version byte, type byte, 4-byte length in bytes from offset 0,
parameters from byte 6, no padding.
A parameter: flags in bits 7-6 and type in bits 5-0 of its first byte, its total
length in the next byte (0: a 4-byte total, 6 header bytes included, follows; 1 is
invalid), the value. A first byte whose type bits are 0 is padding and ends the list.
"""

from dataclasses import dataclass, field

from . import framing as F
from . import params as P

HANDSHAKE = 0
CLIENTACK = 3
BIND = 4
UNBIND = 5
UNSUBSCRIBE = 6
CLOSEFLOW = 7
EP_CREATE = 8
EP_DELETE = 9
TXN_CTRL = 11
FLOW_CHANGE = 12

TYPE_NAMES = {HANDSHAKE: "handshake", CLIENTACK: "ack", BIND: "bind", UNBIND: "unbind",
              UNSUBSCRIBE: "dte_unsub", CLOSEFLOW: "close_flow", EP_CREATE: "ep_create",
              EP_DELETE: "ep_delete", TXN_CTRL: "txn", FLOW_CHANGE: "flow_change"}

VERSIONS = (1, 2, 3, 4)

# Parameter types: name, value-length rule, how the value reads.
# Rules: ("eq", n), ("range", lo, hi), ("min", n), None (any length).
# Forms: "u" unsigned big-endian, "text" text with its terminating zero (kept when
# absent), "flag" no value, "hex" raw, and the composite forms below.
PARAMS = {
    1: ("last_msg_id_sent", ("eq", 8), "u"),
    2: ("last_msg_id_acked", ("eq", 8), "u"),
    3: ("window", ("eq", 1), "u"),
    5: ("ack_range", ("range", 16, 17), "range"),
    6: ("flow_id", ("eq", 4), "u"),
    7: ("queue_name", None, "text"),
    8: ("te_name", None, "text"),
    9: ("topic", None, "text"),
    10: ("flow_name", None, "text"),
    11: ("durability", ("eq", 1), "u"),
    12: ("access_type", ("eq", 1), "u"),
    13: ("selector", None, "text"),
    16: ("last_msg_id_received", ("eq", 8), "u"),
    17: ("permissions", ("eq", 4), "u"),
    18: ("flow_type", ("eq", 1), "u"),
    19: ("quota_mb", ("eq", 4), "u"),
    20: ("max_msg_size", ("eq", 4), "u"),
    21: ("granted_perms", ("eq", 4), "u"),
    22: ("respects_ttl", ("eq", 1), "u"),
    23: ("txn_ctrl_type", ("eq", 1), "u"),
    24: ("txn_session_id", ("eq", 4), "u"),
    25: ("txn_session_name", None, "text"),
    26: ("txn_id", ("eq", 8), "pair"),
    27: ("txn_state", ("eq", 1), "u"),
    28: ("txn_pub_desc", ("eq", 16), "hex"),
    29: ("txn_pub_ack", ("eq", 16), "pub_ack"),
    30: ("txn_consumer_desc", None, "hex"),
    31: ("no_local", ("eq", 0), "flag"),
    32: ("active", ("eq", 1), "u"),
    33: ("active_wanted", ("eq", 1), "u"),
    34: ("endpoint_behaviour", ("eq", 2), "hex"),
    35: ("publisher_id", ("eq", 4), "u"),
    36: ("ack_range_pub", ("range", 20, 21), "range_pub"),
    38: ("cut_through", ("eq", 0), "flag"),
    42: ("max_redelivery", ("eq", 1), "u"),
    49: ("max_delivered_unacked", ("eq", 4), "u"),
    51: ("replay_start", ("min", 1), "hex"),
    52: ("endpoint_error_id", ("eq", 8), "u"),
    53: ("retransmit_request", ("eq", 0), "flag"),
    54: ("spooler_id", ("eq", 8), "u"),
    55: ("get_txn_state", ("eq", 0), "flag"),
    56: ("partition_group_id", ("eq", 2), "u"),
}
NAMES = {v[0]: k for k, v in PARAMS.items()}
RANGE_TYPES = (5, 36)

# Outcome bytes of acknowledgement ranges.
OUTCOMES = {1: "failed", 3: "rejected"}


def bad(detail):
    return F.DecodeError("bad_adctl", detail)


@dataclass
class AdParam:
    first: int
    type: int
    raw: bytes
    value: bytes
    form: int = 1          # 1: length byte; 4: 4-byte total

    @property
    def flags(self):
        return self.first >> 6

    @property
    def name(self):
        return PARAMS[self.type][0] if self.type in PARAMS else f"type{self.type}"


@dataclass
class AdMsg:
    version: int
    type: int
    length: int
    params: list = field(default_factory=list)
    pad: bytes = b""
    first_byte: int = 0    # byte 0 as received (bits 7-6 are 0 when written by a builder)

    def find(self, ptype):
        return next((p for p in self.params if p.type == ptype), None)

    @property
    def type_name(self):
        return TYPE_NAMES.get(self.type, f"type{self.type}")


def header_len(version):
    return 3 if version in (1, 2) else 6


def parse_payload(payload):
    """Read a guaranteed-control payload; raises bad_adctl before using any byte of a
    field that breaks a rule (version, length field, parameter extents, the value
    lengths of the types this router reads)."""
    payload = bytes(payload)
    if not payload:
        raise bad("empty payload")
    version = payload[0] & 0x3F
    if version not in VERSIONS:
        raise bad(f"version {version}")
    hl = header_len(version)
    if len(payload) < hl:
        raise bad(f"payload of {len(payload)} bytes, shorter than the {hl}-byte version-{version} head")
    if version in (1, 2):
        mtype = payload[1] >> 4
        length = (((payload[1] & 0x0F) << 8) | payload[2]) * 4
    else:
        mtype = payload[1]
        length = int.from_bytes(payload[2:6], "big")
    if length != len(payload):
        raise bad(f"length field says {length} bytes, the payload has {len(payload)}")
    msg = AdMsg(version, mtype, length, first_byte=payload[0])
    msg.params, pad_at = parse_params(payload, hl, len(payload))
    msg.pad = payload[pad_at:]
    return msg


def parse_params(buf, start, end):
    out = []
    i = start
    while i < end:
        b = buf[i]
        ptype = b & 0x3F
        if ptype == 0:
            return out, i
        ln, form, hsize = P.extent(buf, i, end, bad, "parameter", "the payload end")
        value = bytes(buf[i + hsize:i + ln])
        known = PARAMS.get(ptype)
        if known is not None:
            _check_len(known, len(value))
        out.append(AdParam(b, ptype, bytes(buf[i:i + ln]), value, form))
        i += ln
    return out, end


def _check_len(known, n):
    name, rule, _ = known
    if rule is None:
        return
    if rule[0] == "eq" and n != rule[1]:
        raise bad(f"{name}: value of {n} bytes, {rule[1]} required")
    if rule[0] == "range" and not rule[1] <= n <= rule[2]:
        raise bad(f"{name}: value of {n} bytes, {rule[1]} to {rule[2]} required")
    if rule[0] == "min" and n < rule[1]:
        raise bad(f"{name}: value of {n} bytes, at least {rule[1]} required")


def discard_reason(msg):
    """Why a reader discards the message: an unknown parameter whose flag bits are 01
    or 10."""
    for p in msg.params:
        if p.type not in PARAMS and p.flags in (1, 2):
            return f"unknown guaranteed-control parameter 0x{p.first:02x}"
    return None


def value_of(p):
    """JSON-friendly value of one parameter."""
    known = PARAMS.get(p.type)
    if known is None:
        return p.value.hex()
    form = known[2]
    v = p.value
    if form == "u":
        return int.from_bytes(v, "big")
    if form == "text":
        return P.text_value(v)
    if form == "flag":
        return True
    if form == "range":
        r = {"first": int.from_bytes(v[0:8], "big"), "last": int.from_bytes(v[8:16], "big")}
        if len(v) == 17:
            r["outcome"] = v[16]
        return r
    if form == "range_pub":
        r = {"publisher_id": int.from_bytes(v[0:4], "big"), "first": int.from_bytes(v[4:12], "big"),
             "last": int.from_bytes(v[12:20], "big")}
        if len(v) == 21:
            r["outcome"] = v[20]
        return r
    if form == "pair":
        return [int.from_bytes(v[0:4], "big"), int.from_bytes(v[4:8], "big")]
    if form == "pub_ack":
        return {"flow_id": int.from_bytes(v[0:4], "big"), "last_id": int.from_bytes(v[4:12], "big"),
                "window": int.from_bytes(v[12:16], "big")}
    return v.hex()


def fields(msg):
    """Parameters by name; acknowledgement ranges of both kinds, in order, under
    "ranges"."""
    out = {}
    for p in msg.params:
        if p.type in RANGE_TYPES:
            out.setdefault("ranges", []).append(value_of(p))
        elif p.name not in out:
            out[p.name] = value_of(p)
    return out


def describe(msg):
    return {"version": msg.version, "type": msg.type, "type_name": msg.type_name, "length": msg.length,
            "order": [f"0x{p.first:02x}" for p in msg.params], "f": fields(msg)}


# ---- writing ----

def enc_param(first, value):
    """A parameter in the 1-byte length form when its total is at most 255, else in
    the 4-byte form."""
    value = bytes(value)
    if len(value) + 2 <= 255:
        return bytes([first & 0xFF, len(value) + 2]) + value
    return enc_param4(first, value)


def enc_param4(first, value):
    value = bytes(value)
    return bytes([first & 0xFF, 0]) + (len(value) + 6).to_bytes(4, "big") + value


def enc_u(first, n, width):
    return enc_param(first, int(n).to_bytes(width, "big"))


def enc_text(first, text, nul=True):
    raw = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    return enc_param(first, raw + (b"\x00" if nul else b""))


def enc_range(first_id, last_id, outcome=None, publisher_id=None):
    v = first_id.to_bytes(8, "big") + last_id.to_bytes(8, "big")
    if publisher_id is not None:
        v = publisher_id.to_bytes(4, "big") + v
    if outcome is not None:
        v += bytes([outcome])
    return enc_param(0xA4 if publisher_id is not None else 0x85, v)


def build_payload(version, mtype, params=()):
    body = b"".join(params)
    if version in (1, 2):
        n = 3 + len(body)
        pad = (-n) % 4
        words = (n + pad) // 4
        if words > 0xFFF:
            raise ValueError(f"version-{version} payload of {n + pad} bytes does not fit its 12-bit word count")
        return bytes([version, ((mtype & 0x0F) << 4) | (words >> 8), words & 0xFF]) + body + bytes(pad)
    if version in (3, 4):
        return bytes([version, mtype & 0xFF]) + (6 + len(body)).to_bytes(4, "big") + body
    raise ValueError(f"guaranteed-control version {version}")


def build(version, mtype, params=(), *, tag=None, response=None, hdr_version=3, b1=0x09, proto=F.PROTO_ADCTL,
          b0=None):
    """A whole KWP message: header parameters (tag, then response), the payload."""
    hp = []
    if tag is not None:
        hp.append(P.enc_tag(tag))
    if response is not None:
        hp.append(P.enc_response(*response))
    return F.build(proto, hp, build_payload(version, mtype, params), b0=b0, b1=b1, b2=0, version=hdr_version)


def payload_of(raw):
    """(KWP message, guaranteed-control payload) of a message, or (message, None)
    when it is not one or does not read."""
    try:
        m = F.decode_message(raw)
    except F.DecodeError:
        return None, None
    if m.error is not None or m.proto not in (F.PROTO_ADCTL, F.PROTO_TXNCTL) or not m.payload:
        return m, None
    try:
        return m, parse_payload(m.payload)
    except F.DecodeError:
        return m, None
