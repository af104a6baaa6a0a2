"""The binary meta block of a data message: the attachment type, the reply flag, and
the header map ("h") and user property map ("p") in structured data.

Layout: 01 00, 3-byte count of the bytes after offset 4, a stream field (2F and a
4-byte length) holding a 4-byte byte-array field (18 04, attachment type, flags) and
a map field (2B and a 4-byte length) whose entries are "h" and "p". All lengths are
big-endian and include their field's own header."""

from . import sdt as S

REPLY = 0x80
ATT_RAW = 0x80          # how attachment type 0 (raw bytes) is written
ATT_COMPRESSED_RAW = 0xC0
ATT_STRING = 0x07
ATT_MAP = 0x0A
ATT_STREAM = 0x0B
STUB_LEN = 19
MAX_COUNT = 0xFFFFFF    # the 3-byte count at offsets 2-4

NAME_H = bytes.fromhex("1c046800")
NAME_P = bytes.fromhex("1c047000")

# Header-map keys and the type each is stored as.
HEADER_KEYS = {"mi": "str", "ci": "str", "si": "str", "mt": "str", "sn": "i64", "ts": "i64", "ex": "i64",
               "rt": "dest", "ct": "str", "ce": "str", "ctx": "bytes", "bag": "str"}


class MetaError(Exception):
    """A meta block the reader refuses (with the library's text where it has one)."""


# ---- writing ----

def att_byte(att_type):
    """The attachment type as written: 0 is raw bytes (0x80), 0x40 compressed raw
    bytes (0xC0), any other value as it is."""
    if not att_type:
        return ATT_RAW
    if att_type == 0x40:
        return ATT_COMPRESSED_RAW
    return att_type & 0xFF


def map_part(name, entries):
    """The "h" or "p" entry: the name field, then the map field."""
    return name + S.encode({"map": entries})


def build(att_type=0, reply=False, h=None, p=None):
    """The whole block. `h` and `p` are typed map entries (object or list of pairs),
    or None when the message has no such map."""
    hp = map_part(NAME_H, h) if h is not None else b""
    pp = map_part(NAME_P, p) if p is not None else b""
    t = len(hp) + len(pp)
    if 14 + t > MAX_COUNT:
        raise MetaError(f"meta block of {STUB_LEN + t} bytes does not fit its 3-byte length")
    head = bytearray.fromhex("0100000000 2f00000000 1804 0000 2b00000000")
    head[2:5] = (14 + t).to_bytes(3, "big")
    head[6:10] = (14 + t).to_bytes(4, "big")
    head[12] = att_byte(att_type)
    head[13] = REPLY if reply else 0
    head[15:19] = (5 + t).to_bytes(4, "big")
    return bytes(head) + hp + pp


def header_value(key, v):
    """A header-map value from a test's shorthand: the key's own type for the known
    keys ("rt" takes a topic text, {"topic": t}, {"queue": q} or {"kind", "name"}),
    a typed value as it is."""
    if isinstance(v, dict) and len(v) == 1 and next(iter(v)) in S.TYPED_KEYS:
        return S.coerce(v)
    want = HEADER_KEYS.get(key)
    if want == "str" and isinstance(v, str):
        return {"str": v}
    if want == "i64" and isinstance(v, int) and not isinstance(v, bool):
        return {"i64": v}
    if want == "bytes" and isinstance(v, str):
        return {"bytes": v}
    if want == "dest":
        if isinstance(v, str):
            return {"dest": {"kind": 0, "name": v}}
        if isinstance(v, dict) and set(v) == {"topic"}:
            return {"dest": {"kind": 0, "name": v["topic"]}}
        if isinstance(v, dict) and set(v) == {"queue"}:
            return {"dest": {"kind": 1, "name": v["queue"]}}
        if isinstance(v, dict) and set(v) <= {"kind", "name"}:
            return {"dest": v}
    return S.coerce(v)


# ---- reading ----

def parse(block):
    """Read a block as the library's reader does, with every offset checked first.
    Returns {"att_type", "reply", "h", "p", "entries"} (typed maps or None), or
    {"unrecognized": reason} for a block the reader drops. A broken "h" or "p" entry,
    or a broken field among the entries, raises MetaError."""
    n = len(block)
    if n < 2 or block[0] != 0x01 or block[1] != 0x00:
        return {"unrecognized": "the block does not begin 01 00"}
    if n < STUB_LEN:
        return {"unrecognized": f"block of {n} bytes, shorter than its {STUB_LEN}-byte head"}
    w = (block[10] & 3) + 1
    a = int.from_bytes(block[11:11 + w], "big")
    if a < 3 or 15 + a > n:
        return {"unrecognized": f"attachment field length {a} does not fit the block of {n} bytes"}
    out = {"att_type": block[11 + w], "reply": a != 3 and bool(block[12 + w] & REPLY),
           "h": None, "p": None, "entries": []}
    pos = 15 + a
    while pos < n:
        try:
            key, klen = S.decode_key(block, pos, n)
        except S.SdtError as e:
            raise MetaError(str(e)) from None
        if klen == 4 and key in ("h", "p"):
            what = "korvane header map" if key == "h" else "user property map"
            size = 4 + int.from_bytes(block[pos + 5:pos + 9], "big") if pos + 9 <= n else 0
            if pos + 9 > n or size < 9 or size > n - pos:
                raise MetaError(f"Bad Length '{size}' in {what}")
            try:
                val, _ = S.decode_field(block, pos + 4, pos + size)
            except S.SdtError as e:
                raise MetaError(f"{what}: {e}") from None
            out["entries"].append(key)
            if "map" in val:
                out[key] = val["map"]
            else:
                out.setdefault("warnings", []).append(f"{what} is a {next(iter(val))}, not a map")
            pos += size
            continue
        pos += klen
        if pos >= n:
            raise MetaError(f"entry '{key}' has no value")
        try:
            _val, vlen = S.decode_field(block, pos, n)
        except S.SdtError as e:
            raise MetaError(str(e)) from None
        out["entries"].append(key)
        pos += vlen
    return out


def describe(block):
    """The record's view: attachment type, reply flag, the header fields and user
    properties in plain form, and both maps typed."""
    try:
        m = parse(block)
    except MetaError as e:
        return {"error": str(e), "len": len(block)}
    if "unrecognized" in m:
        return {"unrecognized": m["unrecognized"], "len": len(block)}
    d = {"att_type": m["att_type"], "reply": m["reply"], "len": len(block)}
    typed = {}
    for key in ("h", "p"):
        if m[key] is not None:
            d[key] = S.plain({"map": m[key]})
            typed[key] = m[key]
    if typed:
        d["typed"] = typed
    if m["entries"] not in ([], ["h"], ["p"], ["h", "p"]):
        d["entries"] = m["entries"]
    if "warnings" in m:
        d["warnings"] = m["warnings"]
    return d


def layout_faults(block):
    """How a block differs from what the library's writer produces: the head with
    consistent lengths, then "h" and "p" in that order and nothing else."""
    out = []
    n = len(block)
    if n < STUB_LEN or block[:2] != b"\x01\x00":
        return ["the block does not begin with the 19-byte head"]
    if int.from_bytes(block[2:5], "big") != n - 5:
        out.append(f"count at offset 2 is {int.from_bytes(block[2:5], 'big')}, {n - 5} expected")
    if block[5] != 0x2F or int.from_bytes(block[6:10], "big") != n - 5:
        out.append("the stream field at offset 5 does not span the block")
    if block[10:12] != b"\x18\x04":
        out.append(f"attachment field begins {block[10:12].hex()}, 1804 expected")
    if block[13] not in (0, REPLY):
        out.append(f"flags byte 0x{block[13]:02x}")
    if block[14] != 0x2B or int.from_bytes(block[15:19], "big") != n - 14:
        out.append("the map field at offset 14 does not span the rest of the block")
    if not out:
        try:
            m = parse(block)
            if m.get("entries") not in ([], ["h"], ["p"], ["h", "p"]):
                out.append(f"map entries {m.get('entries')}")
        except MetaError as e:
            out.append(str(e))
    return out
