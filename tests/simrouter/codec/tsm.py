"""HTTP transport-session messages (protocol 20): the control unit at the start of
every HTTP body of the two HTTP web protocols.

Layout: the version-3 basic header 03 94 00 01, header length (12, or more with
options), total length; then the message: type | 0x80, its length from that byte
(10, or 12 for a stream token), the 8-byte transport session id (big-endian), and
for a stream token two zero bytes. Data (type 4) carries KWP bytes after the
22-byte message, counted in the total length."""

from . import params as P

CREATE = 0
CREATE_RESP = 1
DESTROY = 2
DESTROY_RESP = 3
DATA = 4
DATA_TOKEN = 5
STREAM_TOKEN = 6

NAMES = {CREATE: "create", CREATE_RESP: "create_resp", DESTROY: "destroy", DESTROY_RESP: "destroy_resp",
         DATA: "data", DATA_TOKEN: "data_token", STREAM_TOKEN: "stream_token"}

# The kinds of the requests a client sends, for the record and for rules.
REQUEST_KINDS = {CREATE: "http_create", DATA: "http_data", DATA_TOKEN: "http_token",
                 STREAM_TOKEN: "http_stream_token", DESTROY: "http_destroy"}

PROTO = 20
HEAD = bytes([0x03, 0x80 | PROTO, 0x00, 0x01])
ENDLESS = 0xFFFFFFFF       # the total length of a streamed response's first message


class TsmError(Exception):
    """A body that does not start with a readable transport-session message."""

    def __init__(self, rule, detail):
        super().__init__(f"{rule}: {detail}")
        self.rule = rule
        self.detail = detail


def parse(body):
    """The transport-session message at the start of a request body: {type, length,
    sid, hlen, tlen, options, data}. `data` is what follows the message (the KWP bytes
    of a data request). Raises TsmError when the body cannot be read as one."""
    if len(body) < 12:
        raise TsmError("tsm_short", f"body of {len(body)} bytes, a 12-byte header is needed")
    if body[0] & 0x07 != 3:
        raise TsmError("tsm_version", f"version {body[0] & 0x07} in byte 0x{body[0]:02x}")
    if body[1] & 0x3F != PROTO:
        raise TsmError("tsm_proto", f"protocol {body[1] & 0x3F}, 20 expected")
    hlen = int.from_bytes(body[4:8], "big")
    tlen = int.from_bytes(body[8:12], "big")
    if hlen < 12 or hlen + 10 > len(body):
        raise TsmError("tsm_lengths", f"header length {hlen} with a body of {len(body)} bytes")
    try:
        options, _ = P.parse_params(body, 12, hlen)
    except Exception as e:      # a broken option is the message's fault, not the router's
        raise TsmError("tsm_option", str(getattr(e, "detail", e))) from None
    mtype = body[hlen] & 0x7F
    length = body[hlen + 1]
    if length < 10 or hlen + length > len(body):
        raise TsmError("tsm_msg_len", f"message length {length} with {len(body) - hlen} bytes after the header")
    sid = int.from_bytes(body[hlen + 2:hlen + 10], "big")
    return {"type": mtype, "name": NAMES.get(mtype, f"type{mtype}"), "flag": bool(body[hlen] & 0x80),
            "length": length, "sid": sid, "hlen": hlen, "tlen": tlen,
            "options": [{"first": f"0x{p.first:02x}", "value": P.describe(p)} for p in options],
            "extra": bytes(body[hlen + 10:hlen + length]), "data": bytes(body[hlen + length:])}


def build(mtype, sid, data=b"", tlen=None, response=None, extra=b""):
    """A message the router writes: type | 0x80, length 10 (plus `extra`), the session
    id; `data` follows and is counted in the total length unless `tlen` is given.
    `response` (code, text) adds a response option to the header."""
    opts = P.enc_response(*response) if response is not None else b""
    hlen = 12 + len(opts)
    msg = bytes([0x80 | mtype, 10 + len(extra)]) + (sid & (2 ** 64 - 1)).to_bytes(8, "big") + extra
    if tlen is None:
        tlen = hlen + len(msg) + len(data)
    return HEAD + hlen.to_bytes(4, "big") + tlen.to_bytes(4, "big") + opts + msg + data


def create_response(sid, tag, response=None):
    """Answer to a create: the session id and the router tag (length byte, then the
    tag's bytes); total length 23 + T."""
    tag = tag.encode("ascii") if isinstance(tag, str) else bytes(tag)
    return build(CREATE_RESP, sid, extra=bytes([len(tag)]) + tag, response=response)


def data_token(sid):
    return build(DATA_TOKEN, sid)


def destroy_response(sid):
    return build(DESTROY_RESP, sid)


def data(sid, payload=b""):
    return build(DATA, sid, payload)


def stream_head(sid):
    """The first message of a streamed response: total length 0xFFFFFFFF, then KWP
    bytes for as long as the stream lasts."""
    return build(DATA, sid, tlen=ENDLESS)


def request(mtype, sid=0):
    """A client's request message (used by the router's own tests as a client)."""
    extra = b"\x00\x00" if mtype == STREAM_TOKEN else b""
    return build(mtype, sid, extra=extra)
