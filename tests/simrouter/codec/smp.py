"""Subscription management (protocol 15): requests and responses."""

from . import framing as F
from . import params as P

ADD_TOPIC = 0x80
REMOVE_TOPIC = 0x81
ADD_QUEUE = 0x82
REMOVE_QUEUE = 0x83
ADD_CLIENT = 0x84
REMOVE_CLIENT = 0x85

KINDS = {ADD_TOPIC: "sub_add", REMOVE_TOPIC: "sub_remove", ADD_QUEUE: "qsub_add",
         REMOVE_QUEUE: "qsub_remove", ADD_CLIENT: "csub_add", REMOVE_CLIENT: "csub_remove"}

FLAG_ALWAYS = 0x04
FLAG_TAGGED = 0x08
FLAG_RX_ALL_DTO = 0x10


class SmpError(Exception):
    """A subscription request payload that cannot be read."""


def kind_of(payload):
    if payload:
        return KINDS.get(payload[0], "unknown")
    return "unknown"


def _text(raw, what):
    if not raw or raw[-1] != 0:
        raise SmpError(f"{what} without its terminating zero")
    return raw[:-1]


def parse_request(payload):
    """{type, add, form, length, flags, topic, name}. Raises SmpError when the payload's
    structure (length field, name and topic lengths, terminating zeros) is broken."""
    if len(payload) < 7:
        raise SmpError(f"payload of {len(payload)} bytes")
    rtype = payload[0]
    if rtype not in KINDS:
        raise SmpError(f"unknown request type 0x{rtype:02x}")
    ln = int.from_bytes(payload[1:5], "big")
    if ln != len(payload):
        raise SmpError(f"payload length field {ln} but {len(payload)} bytes")
    flags = payload[5]
    d = {"type": rtype, "add": rtype in (ADD_TOPIC, ADD_QUEUE, ADD_CLIENT), "length": ln, "flags": flags,
         "form": {ADD_TOPIC: "topic", REMOVE_TOPIC: "topic", ADD_QUEUE: "queue", REMOVE_QUEUE: "queue",
                  ADD_CLIENT: "client", REMOVE_CLIENT: "client"}[rtype]}
    if d["form"] == "topic":
        topic = _text(payload[6:], "topic")
    else:
        nl = payload[6]
        if 7 + nl + 1 > len(payload):
            raise SmpError(f"name length {nl} runs past the payload")
        name = _text(payload[7:7 + nl], "name")
        tl = payload[7 + nl]
        if 8 + nl + tl != len(payload):
            raise SmpError(f"topic length {tl} does not end at the payload end")
        topic = _text(payload[8 + nl:], "topic")
        d["name"] = name.decode("utf-8", "replace")
        d["name_len"] = nl
    d["topic_bytes"] = topic
    d["topic"] = topic.decode("utf-8", "replace")
    return d


def build_request(rtype, topic, *, tag=None, flags=None, name=None, length=None):
    """A subscription request as the library builds it (used by scripted clients)."""
    t = topic.encode("utf-8") if isinstance(topic, str) else topic
    if flags is None:
        flags = FLAG_ALWAYS | (FLAG_TAGGED if tag is not None else 0)
    if rtype in (ADD_TOPIC, REMOVE_TOPIC):
        body = bytes([flags]) + t + b"\x00"
    else:
        n = name.encode("utf-8") if isinstance(name, str) else name
        body = bytes([flags, len(n) + 1]) + n + b"\x00" + bytes([len(t) + 1]) + t + b"\x00"
    ln = len(body) + 5 if length is None else length
    payload = bytes([rtype]) + ln.to_bytes(4, "big") + body
    params = [P.enc_tag(tag)] if tag is not None else []
    return F.build(F.PROTO_SMP, params, payload, b1=0x8F, b2=0, b3=1)


def topic_echo(add, flags, topic):
    t = topic.encode("utf-8") if isinstance(topic, str) else topic
    return bytes([ADD_TOPIC if add else REMOVE_TOPIC]) + (len(t) + 7).to_bytes(4, "big") + bytes([flags]) + t + b"\x00"


def build_response(code, text, echo, tag=None):
    """Header 03 8F 00 01, the request's tag, the response parameter, the echo."""
    return F.generic_response(F.PROTO_SMP, code, text, tag=tag, payload=echo)
