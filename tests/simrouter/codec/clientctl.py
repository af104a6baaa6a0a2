"""Client control (protocol 12): the payload with its parameters, login and client
update requests and answers, router capabilities."""

import base64
import binascii

from . import framing as F
from . import params as P

TYPE_LOGIN = 0
TYPE_UPDATE = 1

# Payload parameter types.
CC_VERSION = 0
CC_DATE = 1
CC_PLATFORM = 2
CC_USER_ID = 3
CC_APP_DESC = 4
CC_CLIENT_NAME = 5
CC_VPN = 6
CC_SUB_PRIORITY = 7
CC_P2P_TOPIC = 8
CC_CAPABILITIES = 9
CC_VRID = 10
CC_TRANSPORT = 11
CC_ROUTER_NAME = 12
CC_NO_LOCAL = 15
CC_AUTH_SCHEME = 17
CC_EXT_CAPABILITIES = 19
CC_KRB_MARKER = 20
CC_TLS_DOWNGRADE = 21
CC_CLIENT_CAPS = 23
CC_KEEPALIVE_INTERVAL = 24

CC_NAMES = {CC_VERSION: "version", CC_DATE: "date", CC_PLATFORM: "platform", CC_USER_ID: "user_id",
            CC_APP_DESC: "app_desc", CC_CLIENT_NAME: "client_name", CC_VPN: "vpn",
            CC_SUB_PRIORITY: "sub_priority", CC_P2P_TOPIC: "p2p_topic", CC_CAPABILITIES: "capabilities",
            CC_VRID: "vrid", CC_TRANSPORT: "transport", CC_ROUTER_NAME: "router_name",
            CC_NO_LOCAL: "no_local", CC_AUTH_SCHEME: "auth_scheme", CC_EXT_CAPABILITIES: "ext_capabilities",
            CC_KRB_MARKER: "krb_marker", CC_TLS_DOWNGRADE: "tls_downgrade", CC_CLIENT_CAPS: "client_caps",
            CC_KEEPALIVE_INTERVAL: "keepalive_interval"}

SCHEMES = {1: "client_certificate", 2: "kerberos", 5: "tls_psk", 10: "oauth2"}

# Router capability bits, by index (capability 0 is the most significant bit of the first byte).
CAPABILITY_NAMES = [
    "jndi", "compression", "subscriberFlowGuaranteed", "temporaryEndpoint", "publisherGuaranteed",
    "browserFlow", "endpointMgmt", "selector", "endpointMsgTtl", "queueSubscriptions", "flowRecover",
    "subscriptionManager", "eliding", "transactedSession", "noLocal", "flowChangeUpdates",
    "perTopicSequenceNumber", "discardBehaviour", "cutThrough", "openmama", "messageReplay",
    "compressedSsl", "longSelectors", "sharedSubscriptions", "bindResponseEndpointId",
    "adAppAckFailed", "variableLengthExendedParam",
]
CAP_INDEX = {n: i for i, n in enumerate(CAPABILITY_NAMES)}

TYPED_PORT_SPEED = 0
TYPED_PORT_TYPE = 1
TYPED_MAX_GD = 2
TYPED_MAX_DIRECT = 3
TYPED_AD_VERSIONS = 4


class CCError(Exception):
    """A client-control payload that breaks a reading rule."""


class CCParam:
    __slots__ = ("flag", "type", "value", "offset")

    def __init__(self, flag, ptype, value, offset):
        self.flag = flag
        self.type = ptype
        self.value = value
        self.offset = offset

    @property
    def first(self):
        return (0x80 if self.flag else 0) | self.type


def parse_payload(payload):
    """(type, params). Raises CCError for a payload of 5 bytes or less, a bad version,
    a bad message type, a length field that differs from the payload's size, or a
    parameter whose length is below 5 or above what remains."""
    if payload is None or len(payload) <= 5:
        raise CCError(f"invalid length of {0 if payload is None else len(payload)}")
    if payload[0] & 0x07 != 1:
        raise CCError(f"invalid version of {payload[0] & 0x07}")
    mtype = payload[1]
    if mtype not in (TYPE_LOGIN, TYPE_UPDATE):
        raise CCError(f"invalid message type of {mtype}")
    ln = int.from_bytes(payload[2:6], "big")
    if ln != len(payload):
        raise CCError(f"invalid size of {ln} (expected {len(payload)})")
    out = []
    i = 6
    while i < len(payload):
        if len(payload) - i < 5:
            raise CCError(f"bad format at parameter 255, {len(payload) - i} bytes left")
        b = payload[i]
        plen = int.from_bytes(payload[i + 1:i + 5], "big")
        if plen < 5 or plen > len(payload) - i:
            raise CCError(f"bad format at parameter {b & 0x7F}, paramSize={plen}")
        out.append(CCParam(bool(b & 0x80), b & 0x7F, bytes(payload[i + 5:i + plen]), i))
        i += plen
    return mtype, out


def enc_param(ptype, value, flag=False):
    if isinstance(value, str):
        value = value.encode("utf-8") + b"\x00"
    value = bytes(value)
    return bytes([(0x80 if flag else 0) | ptype]) + (len(value) + 5).to_bytes(4, "big") + value


def build_payload(mtype, params=()):
    body = b"".join(params)
    return bytes([0x81, mtype]) + (len(body) + 6).to_bytes(4, "big") + body


def build_answer(code, text, payload, tag=None, hdr_params=()):
    """Login or update answer: header 03 8C 00 01, optional tag, the response
    parameter, any further header parameters (a Kerberos reply stream), the payload."""
    params = []
    if tag is not None:
        params.append(P.enc_tag(tag))
    params.append(P.enc_response(code, text))
    params.extend(hdr_params)
    return F.build(F.PROTO_CLIENTCTL, params, payload, b1=0x8C, b2=0, b3=1)


def encode_caps(names, count=27, typed=()):
    """Capability parameter value: count, (count + 7) / 8 bit bytes, typed capabilities."""
    nbytes = (count + 7) // 8
    bits = bytearray(nbytes)
    for n in names:
        i = CAP_INDEX[n]
        if i < count:
            bits[i // 8] |= 0x80 >> (i % 8)
    out = bytes([count & 0xFF]) + bytes(bits)
    for ttype, tval in typed:
        out += bytes([ttype]) + (len(tval) + 5).to_bytes(4, "big") + bytes(tval)
    return out


def decode_caps(value):
    """(count, set of names, {typed type: bytes})."""
    count = value[0]
    nbytes = (count + 7) // 8
    if 1 + nbytes > len(value):
        raise CCError("capability bits past the parameter end")
    names = set()
    for i in range(min(count, len(CAPABILITY_NAMES))):
        if value[1 + i // 8] & (0x80 >> (i % 8)):
            names.add(CAPABILITY_NAMES[i])
    typed = {}
    i = 1 + nbytes
    while i < len(value):
        if len(value) - i < 5:
            raise CCError("typed capability header past the parameter end")
        ln = int.from_bytes(value[i + 1:i + 5], "big")
        if ln < 5 or i + ln > len(value):
            raise CCError(f"typed capability {value[i]} of length {ln}")
        typed[value[i]] = bytes(value[i + 5:i + ln])
        i += ln
    return count, names, typed


def encode_ext_caps(ad_min, ad_max):
    return bytes([0]) + bytes([TYPED_AD_VERSIONS]) + (7).to_bytes(4, "big") + bytes([ad_min & 0xFF, ad_max & 0xFF])


def b64_strict(raw):
    """Decode standard base64 with padding; None when the text is not that."""
    try:
        text = raw.decode("ascii")
    except UnicodeDecodeError:
        return None
    if len(text) % 4:
        return None
    try:
        return base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        return None


def _text(v):
    return P.text_value(v)


def decode_login(msg, mtype, ccparams):
    """The decoded view of a login or update request for the record."""
    d = {"type": "login" if mtype == TYPE_LOGIN else "update",
         "param_order": [p.type for p in ccparams],
         "param_flags": {str(p.type): p.flag for p in ccparams if p.flag}}
    for hp in msg.params:
        if hp.kind == "reg" and hp.type == P.REG_USER_NAME:
            dec = b64_strict(hp.value)
            d["user_b64"] = hp.value.decode("latin-1")
            d["user"] = None if dec is None else dec.decode("utf-8", "replace")
        elif hp.kind == "reg" and hp.type == P.REG_PASSWORD:
            dec = b64_strict(hp.value)
            d["password_b64"] = hp.value.decode("latin-1")
            d["password"] = None if dec is None else dec.decode("utf-8", "replace")
        elif hp.kind == "reg" and hp.type == P.REG_EXT_STREAM:
            elems, _ = P.parse_ext_stream(hp.value)
            for e in elems:
                if e["type"] == P.EXT_KRB_TOKEN:
                    d["krb_token_len"] = len(e["value"])
                elif e["type"] == P.EXT_OAUTH_ISSUER:
                    d["oauth_issuer"] = _text(e["value"])
                elif e["type"] == P.EXT_OIDC_TOKEN:
                    d["oidc_token"] = _text(e["value"])
                elif e["type"] == P.EXT_OAUTH_TOKEN:
                    d["oauth_token"] = _text(e["value"])
    unknown = []
    for p in ccparams:
        t, v = p.type, p.value
        if t in (CC_VERSION, CC_DATE, CC_PLATFORM, CC_USER_ID, CC_APP_DESC, CC_CLIENT_NAME, CC_VPN,
                 CC_P2P_TOPIC, CC_VRID, CC_ROUTER_NAME):
            d[CC_NAMES[t]] = _text(v)
        elif t == CC_SUB_PRIORITY:
            d["sub_priority"] = list(v)
        elif t == CC_TRANSPORT:
            d["transport"] = v[0] if v else None
            d["transport_hex"] = v.hex()
        elif t == CC_NO_LOCAL:
            d["no_local"] = v[0] if len(v) == 1 else v.hex()
        elif t == CC_AUTH_SCHEME:
            d["auth_scheme"] = v[0] if len(v) == 1 else v.hex()
            d["scheme"] = SCHEMES.get(d["auth_scheme"], "unknown")
        elif t == CC_KRB_MARKER:
            d["krb_marker"] = True
        elif t == CC_TLS_DOWNGRADE:
            d["tls_downgrade"] = v[0] if len(v) == 1 else v.hex()
        elif t == CC_CLIENT_CAPS:
            d["client_caps"] = v.hex()
        elif t == CC_KEEPALIVE_INTERVAL:
            d["keepalive_interval"] = int.from_bytes(v, "big") if v else None
            d["keepalive_interval_len"] = len(v)
        else:
            unknown.append(t)
    d.setdefault("scheme", "basic")
    if unknown:
        d["unknown_params"] = unknown
    return d
