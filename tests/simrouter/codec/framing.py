"""KWP framing: basic headers (versions 2 and 3), the stream splitter, the message
model with its byte-exact encoder, generic responses and the fixed messages.

All integers on the wire are big-endian.
"""

from dataclasses import dataclass, field

from . import params as P

# Protocol numbers (byte 1 bits 5-0).
PROTO_ADCTL = 9
PROTO_KEEPALIVE = 11
PROTO_CLIENTCTL = 12
PROTO_DATA = 13
PROTO_SMP = 15
PROTO_DATA_RX = 16
PROTO_TXNCTL = 19
PROTO_TSM = 20

DATA_PROTOS = (PROTO_DATA, PROTO_DATA_RX)

# Byte 0 flag bits.
B0_DISCARD = 0x80
B0_ELIDING = 0x40
B0_DTO = 0x20
B0_GD = 0x10
B0_DMQ = 0x08

KEEPALIVE_V3 = bytes.fromhex("038b00010000000c0000000c")
KEEPALIVE_V2 = bytes.fromhex("028b000201000008")
KEEPALIVE_RESP = bytes.fromhex("038b000100000014000000140808000000c84f4b")

# The router's own guard on a single frame.
DEFAULT_MAX_FRAME = 64 * 1024 * 1024


class DecodeError(Exception):
    """A rule of the wire format was broken; `rule` names it for the record."""

    def __init__(self, rule, detail):
        super().__init__(f"{rule}: {detail}")
        self.rule = rule
        self.detail = detail


@dataclass
class Header:
    v: int
    b0: int
    b1: int
    b2: int
    b3: int
    hlen: int
    tlen: int
    b4: int = 1          # version 2 only: written as 1, never read

    @property
    def basic(self):
        return 12 if self.v == 3 else 8

    @property
    def proto(self):
        return self.b1 & 0x3F

    @property
    def cos(self):
        return (self.b2 >> 4) & 3

    def as_dict(self):
        return {"v": self.v, "b0": self.b0, "b1": self.b1, "b2": self.b2, "b3": self.b3,
                "hlen": self.hlen, "tlen": self.tlen}


def header_version(first_byte):
    return first_byte & 0x07


def parse_basic_header(buf, max_frame=DEFAULT_MAX_FRAME):
    """Read the basic header at the start of `buf` (which holds at least the basic
    header's bytes) and check its lengths. Every failure here is fatal for a stream."""
    v = header_version(buf[0])
    if v == 3:
        if len(buf) < 12:
            raise ValueError("short basic header")
        hlen = int.from_bytes(buf[4:8], "big")
        tlen = int.from_bytes(buf[8:12], "big")
        h = Header(3, buf[0], buf[1], buf[2], buf[3], hlen, tlen)
    elif v == 2:
        if len(buf) < 8:
            raise ValueError("short basic header")
        hlen = (((buf[2] & 0x0F) << 8) | buf[3]) * 4
        tlen = int.from_bytes(buf[5:8], "big")
        h = Header(2, buf[0], buf[1], buf[2], buf[3], hlen, tlen, buf[4])
    else:
        raise DecodeError("bad_version", f"version {v} in byte 0x{buf[0]:02x}")
    if hlen < h.basic:
        raise DecodeError("bad_header_len", f"header length {hlen} below the {h.basic}-byte basic header")
    if hlen > tlen:
        raise DecodeError("bad_lengths", f"header length {hlen} above total length {tlen}")
    if tlen > max_frame:
        raise DecodeError("too_large", f"total length {tlen} above the limit {max_frame}")
    return h


class Splitter:
    """Incremental stream splitter: bytes in any split become complete messages."""

    def __init__(self, max_frame=DEFAULT_MAX_FRAME):
        self.buf = bytearray()
        self.max_frame = max_frame
        self.dead = False

    def feed(self, data):
        """Returns (messages, error): the complete messages found, in order, and a
        fatal DecodeError when the stream cannot be framed any more (the bytes from
        the bad message on are kept in `buf` for the record)."""
        if self.dead:
            return [], None
        self.buf += data
        out = []
        while self.buf:
            v = header_version(self.buf[0])
            if v not in (2, 3):
                self.dead = True
                return out, DecodeError("bad_version", f"version {v} in byte 0x{self.buf[0]:02x}")
            basic = 12 if v == 3 else 8
            if len(self.buf) < basic:
                break
            try:
                h = parse_basic_header(self.buf, self.max_frame)
            except DecodeError as e:
                self.dead = True
                return out, e
            if len(self.buf) < h.tlen:
                break
            out.append(bytes(self.buf[:h.tlen]))
            del self.buf[:h.tlen]
        return out, None

    def pending(self):
        return len(self.buf)


@dataclass
class Message:
    """A decoded KWP message that can be written back byte for byte."""
    hdr: Header
    params: list = field(default_factory=list)
    pad: bytes = b""          # header bytes from a padding byte to the header end
    payload: bytes = b""
    raw: bytes = b""
    error: DecodeError = None  # a per-message decode error (the message is not acted on)
    discard: str = None        # why a reader must discard the message (unknown must-understand content)

    @property
    def proto(self):
        return self.hdr.proto

    def find(self, first=None, kind=None, ptype=None):
        for p in self.params:
            if first is not None and p.first != first:
                continue
            if kind is not None and p.kind != kind:
                continue
            if ptype is not None and p.type != ptype:
                continue
            return p
        return None

    def reg(self, ptype):
        return self.find(kind="reg", ptype=ptype)

    def lw(self, ptype):
        return self.find(kind="lw", ptype=ptype)

    @property
    def tag(self):
        p = self.lw(P.LW_TAG)
        return None if p is None else P.tag_value(p)

    @property
    def response(self):
        p = self.reg(P.REG_RESPONSE)
        return None if p is None else P.response_value(p)


def decode_message(raw, known_reg=None):
    """Decode one complete message. A broken parameter rule leaves `error` set (the
    header stays readable for the record); a fatal framing error raises DecodeError."""
    h = parse_basic_header(raw, max(len(raw), DEFAULT_MAX_FRAME))
    if h.tlen != len(raw):
        raise DecodeError("bad_lengths", f"total length {h.tlen} but {len(raw)} bytes")
    m = Message(hdr=h, raw=bytes(raw), payload=bytes(raw[h.hlen:]))
    try:
        m.params, pad_at = P.parse_params(raw, h.basic, h.hlen)
        m.pad = bytes(raw[pad_at:h.hlen])
        m.discard = P.discard_reason(m.params, known_reg)
    except DecodeError as e:
        m.error = e
    return m


def encode_header(v, b0, b1, b2, b3, hlen, tlen, b4=1):
    if v == 3:
        return bytes([b0, b1, b2, b3]) + hlen.to_bytes(4, "big") + tlen.to_bytes(4, "big")
    words = hlen // 4
    return bytes([b0, b1, (b2 & 0xF0) | ((words >> 8) & 0x0F), words & 0xFF, b4]) + tlen.to_bytes(3, "big")


def encode_message(m):
    """Write a message model back: its basic-header bytes, its parameters' raw bytes,
    any padding and the payload, with the lengths recomputed."""
    body = b"".join(p.raw for p in m.params) + m.pad
    hlen = m.hdr.basic + len(body)
    tlen = hlen + len(m.payload)
    return encode_header(m.hdr.v, m.hdr.b0, m.hdr.b1, m.hdr.b2, m.hdr.b3, hlen, tlen, m.hdr.b4) + body + m.payload


def default_b1(proto):
    # Guaranteed-control and transaction-control builders write bits 7-6 as 00,
    # every other builder as 10.
    return proto if proto in (PROTO_ADCTL, PROTO_TXNCTL) else 0x80 | proto


def build(proto, params=(), payload=b"", *, b0=None, b1=None, b2=0, b3=None, version=3):
    """Build a message from parameter byte strings and a payload. Version 2 headers
    are padded with zero bytes to a multiple of 4."""
    body = b"".join(params)
    if b0 is None:
        b0 = version
    if b1 is None:
        b1 = default_b1(proto)
    if version == 2:
        basic = 8
        while (basic + len(body)) % 4:
            body += b"\x00"
        if b3 is None:
            b3 = 0   # replaced by the word count
    else:
        basic = 12
        if b3 is None:
            b3 = 255 if proto in DATA_PROTOS else 1
    hlen = basic + len(body)
    tlen = hlen + len(payload)
    if version == 2:
        if hlen > 16380 or tlen > 0xFFFFFF:
            raise ValueError("message too large for a version-2 header")
        return encode_header(2, b0, b1, b2, b3, hlen, tlen) + body + payload
    return encode_header(3, b0, b1, b2, b3, hlen, tlen) + body + payload


def generic_response(proto, code, text, tag=None, payload=b"", extra_params=()):
    """Version-3 response: byte 1 = protocol | 0x80, byte 2 = 0, byte 3 = 1, then the
    optional correlation tag, the response parameter, any extra parameters."""
    params = []
    if tag is not None:
        params.append(P.enc_tag(tag))
    params.append(P.enc_response(code, text))
    params.extend(extra_params)
    return build(proto, params, payload, b1=0x80 | proto, b2=0, b3=1)
