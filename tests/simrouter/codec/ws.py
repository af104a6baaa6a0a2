"""WebSocket frames and handshake values (RFC 6455)."""

import base64
import hashlib

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

OP_CONT = 0
OP_TEXT = 1
OP_BINARY = 2
OP_CLOSE = 8
OP_PING = 9
OP_PONG = 10
OPCODES = {OP_CONT: "continuation", OP_TEXT: "text", OP_BINARY: "binary", OP_CLOSE: "close",
           OP_PING: "ping", OP_PONG: "pong"}


class WsError(Exception):
    def __init__(self, rule, detail):
        super().__init__(f"{rule}: {detail}")
        self.rule = rule
        self.detail = detail


def accept_value(key):
    """Sec-WebSocket-Accept for a Sec-WebSocket-Key: base64 of SHA-1 of the key text
    followed by the protocol's GUID."""
    if isinstance(key, str):
        key = key.encode("ascii")
    return base64.b64encode(hashlib.sha1(key + GUID).digest()).decode("ascii")


def key_is_valid(key):
    """A key is 24 base64 characters that decode to 16 bytes."""
    if not isinstance(key, str) or len(key) != 24:
        return False
    try:
        return len(base64.b64decode(key, validate=True)) == 16
    except ValueError:
        return False


def parse_header(buf, max_len=None):
    """The frame header at the start of `buf`: None while incomplete, else {fin, rsv,
    opcode, masked, mask, length, hlen}. A 64-bit length with a non-zero high word or
    above `max_len` raises WsError."""
    if len(buf) < 2:
        return None
    b0, b1 = buf[0], buf[1]
    masked = bool(b1 & 0x80)
    code = b1 & 0x7F
    hlen = 2 + (2 if code == 126 else 8 if code == 127 else 0) + (4 if masked else 0)
    if len(buf) < hlen:
        return None
    if code == 126:
        length = int.from_bytes(buf[2:4], "big")
        pos = 4
    elif code == 127:
        high = int.from_bytes(buf[2:6], "big")
        if high:
            raise WsError("ws_length", f"64-bit length with high word 0x{high:08x}")
        length = int.from_bytes(buf[6:10], "big")
        pos = 10
    else:
        length = code
        pos = 2
    if max_len is not None and length > max_len:
        raise WsError("too_large", f"frame payload of {length} bytes above the limit {max_len}")
    mask = bytes(buf[pos:pos + 4]) if masked else None
    return {"fin": bool(b0 & 0x80), "rsv": (b0 >> 4) & 7, "opcode": b0 & 0x0F, "masked": masked,
            "mask": mask, "length": length, "hlen": hlen, "len_code": code}


def unmask(data, mask, phase=0):
    """XOR `data` with the 4-byte key, starting at key byte `phase`."""
    if not mask or not data:
        return bytes(data)
    key = (mask[phase % 4:] + mask[:phase % 4]) * (len(data) // 4 + 1)
    n = len(data)
    return (int.from_bytes(data, "big") ^ int.from_bytes(key[:n], "big")).to_bytes(n, "big")


def header(length, opcode=OP_BINARY, fin=True, mask=None, form=None):
    """A frame header. `form` forces the length form: 7 (in byte 1), 16 (126 and 2
    bytes) or 64 (127 and 8 bytes); by default the shortest that holds `length`."""
    if form is None:
        form = 7 if length <= 125 else 16 if length <= 0xFFFF else 64
    b0 = (0x80 if fin else 0) | (opcode & 0x0F)
    mbit = 0x80 if mask else 0
    if form == 7:
        out = bytes([b0, mbit | (length & 0x7F)])
    elif form == 16:
        out = bytes([b0, mbit | 126]) + (length & 0xFFFF).to_bytes(2, "big")
    else:
        out = bytes([b0, mbit | 127]) + (length & (2 ** 64 - 1)).to_bytes(8, "big")
    return out + (bytes(mask) if mask else b"")


def frame(payload, opcode=OP_BINARY, fin=True, mask=None, form=None, length=None):
    """A whole frame; `length` overrides the declared length (for faulty frames)."""
    payload = bytes(payload)
    n = len(payload) if length is None else length
    return header(n, opcode, fin, mask, form) + (unmask(payload, mask) if mask else payload)
