"""Structured data: the type-length-value encoding of maps, streams and every field
type, its reader and writer, and the plain view the record shows.

A field is a type byte (type code << 2 | width - 1), a big-endian length of `width`
bytes counting the whole field, and the value. Fixed-size values are written with a
one-byte length, maps and streams with a four-byte length, everything else with the
narrowest length that holds the whole field.

Typed values are one-key objects: {"null": None}, {"bool": b}, {"i8".."i64": n},
{"u8".."u64": n}, {"f32": x}, {"f64": x}, {"wchar": n}, {"bytes": hex},
{"str": text or None}, {"dest": {"kind": k, "name": text} or None}, {"kwp": hex},
{"map": {key: value} or [[key, value], ...]}, {"stream": [value, ...]},
{"unknown": hex of the whole field}. A text that is not UTF-8 is {"str_hex": hex};
a float that is not finite is {"f32_bits": hex} or {"f64_bits": hex}.
"""

import math
import struct

T_NULL = 0x00
T_BOOL = 0x04
T_INT = 0x08
T_UINT = 0x0C
T_FLOAT = 0x10
T_WCHAR = 0x14
T_BYTES = 0x18
T_STRING = 0x1C
T_DEST = 0x20
T_KWP = 0x24
T_MAP = 0x2B
T_STREAM = 0x2F

# Fixed-size types: the total lengths the reader accepts (one-byte length only).
FIXED_TOTALS = {T_NULL: (2,), T_BOOL: (2, 3), T_INT: (2, 3, 4, 6, 10), T_UINT: (2, 3, 4, 6, 10),
                T_FLOAT: (2, 6, 10), T_WCHAR: (2, 4)}
INT_NAMES = {2: "8", 3: "8", 4: "16", 6: "32", 10: "64"}
INT_WIDTHS = {"8": 1, "16": 2, "32": 4, "64": 8}

# Nesting deeper than this is refused: a peer's bytes never decide the depth of the
# reader's call stack.
MAX_DEPTH = 64

TEMP_QUEUE_PREFIX = "#P2P/QTMP/"

BAD_LEN = "Bad length in structured data TLV"


class SdtError(Exception):
    """Structured data that breaks a reading rule; the text is the one the library
    reports for the same fault."""


def _room_check(buf, pos, end):
    room = end - pos
    if room <= 1:
        raise SdtError("a field needs at least two bytes")
    return room


def _total(buf, pos, room):
    """(width, total length) of the field at pos, checked against the room."""
    tb = buf[pos]
    w = (tb & 3) + 1
    if buf[pos + 1] > room:
        raise SdtError(f"Bad Length '{buf[pos + 1]}' in structured data TLV")
    if 1 + w > room:
        raise SdtError(BAD_LEN)
    total = int.from_bytes(buf[pos + 1:pos + 1 + w], "big")
    if total < 1 + w or total > room:
        raise SdtError(BAD_LEN)
    return w, total


def _text(raw):
    """A text value with its one terminating NUL (already checked) as a typed value."""
    try:
        return {"str": raw[:-1].decode("utf-8")}
    except UnicodeDecodeError:
        return {"str_hex": raw[:-1].hex()}


def decode_field(buf, pos, end, depth=0):
    """The typed value of the field at buf[pos:end] and the field's total length."""
    room = _room_check(buf, pos, end)
    tb = buf[pos]
    w, total = _total(buf, pos, room)
    value = bytes(buf[pos + 1 + w:pos + total])
    if tb in FIXED_TOTALS:
        if total not in FIXED_TOTALS[tb]:
            raise SdtError(BAD_LEN)
        return _fixed(tb, total, value), total
    base = tb & 0xFC
    if base == T_BYTES:
        return {"bytes": value.hex()}, total
    if base == T_STRING:
        if not value:
            return {"str": None}, total
        if value[-1] != 0 or 0 in value[:-1]:
            raise SdtError(BAD_LEN)
        return _text(value), total
    if tb in (T_DEST, T_DEST | 1):
        if not value:
            return {"dest": None}, total
        name = value[1:]
        if not name or name[-1] != 0 or 0 in name[:-1]:
            raise SdtError(BAD_LEN)
        return {"dest": {"kind": value[0], "name": name[:-1].decode("utf-8", "replace")}}, total
    if base == T_KWP:
        return {"kwp": value.hex()}, total
    if tb in (T_MAP, T_STREAM):
        if depth >= MAX_DEPTH:
            raise SdtError(f"structured data nested deeper than {MAX_DEPTH} levels")
        if tb == T_MAP:
            return {"map": decode_map_content(buf, pos + 5, pos + total, depth + 1)}, total
        return {"stream": decode_stream_content(buf, pos + 5, pos + total, depth + 1)}, total
    return {"unknown": bytes(buf[pos:pos + total]).hex()}, total


def _fixed(tb, total, value):
    if tb == T_NULL:
        return {"null": None}
    if tb == T_BOOL:
        return {"bool": bool(value) and value[0] != 0}
    if tb in (T_INT, T_UINT):
        name = ("i" if tb == T_INT else "u") + INT_NAMES[total]
        return {name: int.from_bytes(value, "big", signed=tb == T_INT) if value else 0}
    if tb == T_FLOAT:
        if total == 2:
            return {"f32": 0.0}
        fmt, name = (">f", "f32") if total == 6 else (">d", "f64")
        x = struct.unpack(fmt, value)[0]
        return {name: x} if math.isfinite(x) else {name + "_bits": value.hex()}
    return {"wchar": int.from_bytes(value, "big") if value else 0}


def decode_key(buf, pos, end):
    """The name of a map entry's key field (None for a key without a name) and the
    key's total length."""
    room = _room_check(buf, pos, end)
    tb = buf[pos]
    if tb & 0xFC != T_STRING:
        raise SdtError(f"Invalid type ({tb}) in TLV string in structured data container")
    w = (tb & 3) + 1
    if 1 + w > room:
        raise SdtError("Bad Length in structured data TLV")
    total = int.from_bytes(buf[pos + 1:pos + 1 + w], "big")
    if total < 1 + w or total > room:
        raise SdtError("Bad Length in structured data TLV")
    raw = bytes(buf[pos + 1 + w:pos + total])
    if not raw:
        return None, total
    if raw[-1] != 0 or 0 in raw[:-1]:
        raise SdtError("Invalid length in TLV string in structured data container")
    return raw[:-1].decode("utf-8", "replace"), total


def decode_map_content(buf, pos, end, depth=0):
    """Entries of a map's content: an object, or a list of [key, value] pairs when a
    key repeats or has no name (an object cannot hold those)."""
    pairs = []
    while pos < end:
        key, klen = decode_key(buf, pos, end)
        pos += klen
        if pos >= end:
            raise SdtError(f"map entry '{key}' has no value")
        val, vlen = decode_field(buf, pos, end, depth)
        pos += vlen
        pairs.append([key, val])
    keys = [k for k, _ in pairs]
    if None in keys or len(set(keys)) != len(keys):
        return pairs
    return {k: v for k, v in pairs}


def decode_stream_content(buf, pos, end, depth=0):
    out = []
    while pos < end:
        val, n = decode_field(buf, pos, end, depth)
        out.append(val)
        pos += n
    return out


def decode(buf):
    """One whole field that fills `buf` exactly."""
    val, n = decode_field(buf, 0, len(buf))
    if n != len(buf):
        raise SdtError(f"{len(buf) - n} bytes after the field")
    return val


# ---- writing ----

def width_for(n):
    """Width of the length field for a value of n bytes (the narrowest that holds the
    whole field)."""
    if n <= 253:
        return 1
    if n <= 65532:
        return 2
    if n <= 16777211:
        return 3
    return 4


def enc_var(base, value):
    value = bytes(value)
    w = width_for(len(value))
    return bytes([base | (w - 1)]) + (len(value) + 1 + w).to_bytes(w, "big") + value


def enc_fixed(tb, value):
    return bytes([tb, len(value) + 2]) + value


def enc_container(tb, content):
    return bytes([tb]) + (len(content) + 5).to_bytes(4, "big") + content


def enc_string(text):
    if text is None:
        return bytes([T_STRING, 2])
    raw = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    return enc_var(T_STRING, raw + b"\x00")


TYPED_KEYS = {"null", "bool", "i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64", "f32", "f64",
              "f32_bits", "f64_bits", "wchar", "bytes", "str", "str_hex", "dest", "kwp", "map", "stream",
              "unknown"}


def _hex(v, what):
    if not isinstance(v, str):
        raise SdtError(f"{what}: hex text expected")
    try:
        return bytes.fromhex("".join(v.split()))
    except ValueError:
        raise SdtError(f"{what}: not hex") from None


def encode(v):
    """The bytes of one typed value."""
    if not isinstance(v, dict) or len(v) != 1 or next(iter(v)) not in TYPED_KEYS:
        raise SdtError(f"not a typed value: {str(v)[:60]}")
    (t, x), = v.items()
    try:
        if t == "null":
            return enc_fixed(T_NULL, b"")
        if t == "bool":
            return enc_fixed(T_BOOL, b"\x01" if x else b"\x00")
        if t[0] in "iu" and t[1:] in INT_WIDTHS:
            return enc_fixed(T_INT if t[0] == "i" else T_UINT,
                             int(x).to_bytes(INT_WIDTHS[t[1:]], "big", signed=t[0] == "i"))
        if t == "f32":
            return enc_fixed(T_FLOAT, struct.pack(">f", float(x)))
        if t == "f64":
            return enc_fixed(T_FLOAT, struct.pack(">d", float(x)))
        if t in ("f32_bits", "f64_bits"):
            return enc_fixed(T_FLOAT, _hex(x, t))
        if t == "wchar":
            return enc_fixed(T_WCHAR, int(x).to_bytes(2, "big"))
    except (OverflowError, TypeError, ValueError, struct.error) as e:
        raise SdtError(f"{t}: {e}") from None
    if t == "bytes":
        return enc_var(T_BYTES, _hex(x, "bytes"))
    if t == "str":
        if x is not None and not isinstance(x, str):
            raise SdtError("str: text or null expected")
        return enc_string(x)
    if t == "str_hex":
        return enc_string(_hex(x, "str_hex"))
    if t == "dest":
        if x is None:
            return bytes([T_DEST, 2])
        if not isinstance(x, dict) or set(x) - {"kind", "name"} or "name" not in x:
            raise SdtError("dest: {\"kind\": k, \"name\": text} expected")
        return enc_var(T_DEST, bytes([int(x.get("kind", 0)) & 0xFF]) + x["name"].encode("utf-8") + b"\x00")
    if t == "kwp":
        return enc_var(T_KWP, _hex(x, "kwp"))
    if t == "map":
        items = x.items() if isinstance(x, dict) else x
        out = bytearray()
        for pair in items:
            k, val = pair
            out += enc_string(k) + encode(val)
        return enc_container(T_MAP, bytes(out))
    if t == "stream":
        if not isinstance(x, list):
            raise SdtError("stream: list expected")
        return enc_container(T_STREAM, b"".join(encode(e) for e in x))
    return _hex(x, "unknown")


def coerce(v):
    """A typed value from a test's shorthand: one-key typed objects as they are;
    text, booleans, integers (as i64), floats (as f64), null, lists (streams) and
    other objects (maps, their values coerced too)."""
    if isinstance(v, dict) and len(v) == 1 and next(iter(v)) in TYPED_KEYS:
        (t, x), = v.items()
        if t == "map":
            items = x.items() if isinstance(x, dict) else x
            return {"map": [[k, coerce(val)] for k, val in items]}
        if t == "stream":
            return {"stream": [coerce(e) for e in x]}
        return v
    if v is None:
        return {"null": None}
    if isinstance(v, bool):
        return {"bool": v}
    if isinstance(v, int):
        return {"i64": v}
    if isinstance(v, float):
        return {"f64": v}
    if isinstance(v, str):
        return {"str": v}
    if isinstance(v, list):
        return {"stream": [coerce(e) for e in v]}
    if isinstance(v, dict):
        return {"map": [[k, coerce(val)] for k, val in v.items()]}
    raise SdtError(f"cannot encode {type(v).__name__}")


def plain(v):
    """The record's plain view of a typed value: numbers, texts, booleans and null as
    they are; bytes, KWP messages and unknown fields as hex; destinations as
    {"kind", "name"}; maps as objects (the last entry of a repeated key wins) and
    streams as lists."""
    (t, x), = v.items()
    if t == "map":
        items = x.items() if isinstance(x, dict) else x
        return {("" if k is None else k): plain(val) for k, val in items}
    if t == "stream":
        return [plain(e) for e in x]
    return x


def dest_type(dest):
    """The destination type a reader reports: the kind byte, except that a name
    beginning "#P2P/QTMP/" is a temporary queue (3); a null destination is -1."""
    if dest is None:
        return -1
    if dest["name"][:len(TEMP_QUEUE_PREFIX)] == TEMP_QUEUE_PREFIX:
        return 3
    return dest["kind"]
