"""Nonconformance checks: what the library's builders write, checked on every client
message. Each check has an id; a failed check gives (id, detail).

The checks here look at one message; checks that need a connection's history
(such as the order of reapplied subscriptions) live with the router state."""

from . import adctl as ADC
from . import clientctl as CC
from . import data as DATA
from . import framing as F
from . import meta as META
from . import params as P
from . import smp as SMP

CATALOGUE = {
    "HDR-1": "byte 3 is 255 for data, 1 for control and responses (version 3)",
    "HDR-2": "byte 1 bits 7-6 are 10, or 00 for guaranteed and transaction control requests",
    "HDR-3": "after login every message uses header version 3",
    "HDR-4": "a version-2 header is padded with zero bytes to the word count",
    "HDR-5": "parameters end exactly at the header length (no padding in version 3)",
    "HDR-6": "reserved bits of byte 2 are 0",
    "LOGIN-1": "login parameters in the builder's order",
    "LOGIN-2": "flag 0x80 on parameters 6, 17, 20 and 21 and on no others",
    "LOGIN-3": "user name and password in standard base64 with padding, 1-byte length form",
    "LOGIN-4": "client capabilities 03 E0",
    "LOGIN-5": "keep-alive interval of 4 value bytes",
    "LOGIN-6": "Kerberos marker present exactly when the scheme is Kerberos",
    "LOGIN-8": "login payload and parameter lengths consistent",
    "UPD-1": "update header of 12 bytes, only parameters 4 and 5",
    "SMP-1": "flags byte has 0x04, 0x08 exactly when tagged, no other bit but 0x10",
    "SMP-2": "payload length is topic + 7, or name + topic + 10",
    "SMP-3": "header length 12 or 16",
    "SMP-4": "reapplied topics carry no tag and come before the inbox barrier",
    "DATA-1": "data parameters in the encoder's order",
    "DATA-2": "content summary exactly when XML or a meta block is present, minimal widths, in order",
    "DATA-3": "a direct message carries no guaranteed-only parameter",
    "DATA-4": "topic parameter holds the topic and one terminating zero",
    "DATA-5": "a meta block is the head, then the header map and the user property map, with consistent lengths",
    "DATA-6": "a map or stream attachment reads as structured data",
    "AD-1": "the guaranteed-control version is the client's current one",
    "AD-2": "versions 1 and 2 padded with zero bytes to the word count; versions 3 and 4 not padded",
    "AD-3": "guaranteed-control parameters in the builder's order, the required ones present, no others",
    "AD-4": "a correlation tag exactly on the requests whose builder writes one",
    "AD-5": "endpoint and flow names with one terminating zero (a topic endpoint unsubscribe without it), at most 250 characters",
    # transports (checked by the fronts, which know the connection's layers)
    "LOGIN-7": "a login over TLS-PSK carries no credentials, token stream or VPN name",
    "TLS-1": "after a login answer that switches to plain text, the client's next TLS record is its close_notify",
    "HTTP-1": "Content-Length equals the body and the transport-session total length; message lengths 10 or 12",
    "HTTP-2": "the create goes to the path alone, every later POST to the path and the router tag",
    "HTTP-3": "the POST head is the template: request line, Host, extra lines, the common header block",
    "WS-1": "the upgrade key is 24 base64 characters of 16 bytes",
    "WS-2": "data frames are final binary frames, masked as the first one",
    "WS-3": "each frame ends on a KWP message boundary",
}

# Parameter order of each guaranteed-control builder: first byte -> rank (equal
# ranks are alternatives or may repeat), and the parameters that must be present
# (a tuple is "one of").
AD_ORDER = {
    "pub_handshake": ({0x82: 0, 0x81: 1, 0x83: 2, 0x0A: 3}, (0x82, 0x81, 0x83)),
    "bind": ({0x87: 0, 0x88: 0, 0x89: 1, 0x83: 2, 0x0B: 3, 0x0A: 4, 0x10: 5, 0x92: 6, 0x0D: 7, 0x34: 8, 0x38: 9,
              0xB3: 9, 0x98: 10, 0x1F: 11, 0x21: 12, 0x11: 13, 0x13: 14, 0x14: 15, 0x22: 16, 0x16: 17, 0x2A: 18},
             ((0x87, 0x88), 0x83, 0x0B)),
    "unbind": ({0x86: 0, 0x34: 1}, (0x86,)),
    "ack": ({0x86: 0, 0x82: 1, 0x83: 2, 0x26: 3, 0x85: 4, 0xA4: 4}, (0x86, 0x82, 0x83)),
    "dte_unsub": ({0x88: 0}, (0x88,)),
    "ep_create": ({0x87: 0, 0x88: 0, 0x0B: 1, 0x0C: 2, 0x11: 3, 0x13: 4, 0x14: 5, 0x22: 6, 0x16: 7, 0x2A: 8},
                  ((0x87, 0x88), 0x0B)),
    "ep_delete": ({0x87: 0, 0x88: 0}, ((0x87, 0x88),)),
    "flow_change_resp": ({0x86: 0, 0x20: 1}, (0x86, 0x20)),
}
AD_TAGGED = {"bind": True, "dte_unsub": True, "ep_create": True, "ep_delete": True, "pub_handshake": False,
             "unbind": False, "ack": False, "flow_change_resp": False}
REPEATABLE = (0x85, 0xA4)
MAX_NAME = 250

LOGIN_ORDER = [CC.CC_VERSION, CC.CC_DATE, CC.CC_PLATFORM, CC.CC_USER_ID, CC.CC_APP_DESC,
               CC.CC_CLIENT_NAME, CC.CC_VPN, CC.CC_SUB_PRIORITY, CC.CC_TRANSPORT, CC.CC_NO_LOCAL,
               CC.CC_AUTH_SCHEME, CC.CC_KRB_MARKER, CC.CC_CLIENT_CAPS, CC.CC_TLS_DOWNGRADE,
               CC.CC_KEEPALIVE_INTERVAL]
LOGIN_FLAGGED = {CC.CC_VPN, CC.CC_AUTH_SCHEME, CC.CC_KRB_MARKER, CC.CC_TLS_DOWNGRADE}

# Data parameter order of the encoder, by first byte.
DATA_ORDER = [0x98, 0x96, 0x1E, 0x03, 0x1F, 0x90, 0x2C, 0x17, 0x01, 0x92, 0x91, 0x93, 0x1C, 0x04, 0x26, 0x2A]


def _subsequence(seq, order):
    """True when `seq` follows `order` (items not in `order` are ignored)."""
    pos = -1
    for x in seq:
        if x not in order:
            continue
        i = order.index(x)
        if i < pos:
            return False
        pos = i
    return True


def header_checks(msg, logged_in):
    out = []
    h = msg.hdr
    is_resp = msg.reg(P.REG_RESPONSE) is not None
    if h.v == 3:
        want = 255 if (h.proto in F.DATA_PROTOS and not is_resp) else 1
        if h.b3 != want:
            out.append(("HDR-1", f"byte 3 is {h.b3}, {want} expected"))
        if h.b2 & 0xCE:
            out.append(("HDR-6", f"byte 2 is 0x{h.b2:02x}"))
        if msg.pad:
            out.append(("HDR-5", f"{len(msg.pad)} padding bytes in a version-3 header"))
    else:
        if h.b2 & 0xC0:
            out.append(("HDR-6", f"byte 2 is 0x{h.b2:02x}"))
        if len(msg.pad) >= 4 or any(msg.pad):
            out.append(("HDR-4", f"padding {msg.pad.hex()} in a version-2 header"))
        if logged_in:
            out.append(("HDR-3", "version-2 header after login"))
    top = h.b1 >> 6
    want_top = 0 if (h.proto in (F.PROTO_ADCTL, F.PROTO_TXNCTL) and not is_resp) else 2
    if top != want_top:
        out.append(("HDR-2", f"byte 1 is 0x{h.b1:02x}"))
    return out


def login_checks(msg, ccparams):
    out = []
    types = [p.type for p in ccparams]
    if not _subsequence(types, LOGIN_ORDER):
        out.append(("LOGIN-1", f"parameter order {types}"))
    for p in ccparams:
        if p.flag != (p.type in LOGIN_FLAGGED):
            out.append(("LOGIN-2", f"parameter {p.type} written as 0x{p.first:02x}"))
    for hp in msg.params:
        if hp.kind == "reg" and hp.type in (P.REG_USER_NAME, P.REG_PASSWORD):
            what = "user name" if hp.type == P.REG_USER_NAME else "password"
            if hp.form != 1:
                out.append(("LOGIN-3", f"{what} in the 4-byte length form"))
            if CC.b64_strict(hp.value) is None:
                out.append(("LOGIN-3", f"{what} is not standard base64 with padding"))
    hdr_types = [hp.type for hp in msg.params if hp.kind == "reg"]
    if not _subsequence(hdr_types, [P.REG_USER_NAME, P.REG_PASSWORD, P.REG_EXT_STREAM]):
        out.append(("LOGIN-1", f"header parameter order {hdr_types}"))
    scheme = None
    for p in ccparams:
        if p.type == CC.CC_CLIENT_CAPS and p.value != b"\x03\xe0":
            out.append(("LOGIN-4", f"client capabilities {p.value.hex()}"))
        if p.type == CC.CC_KEEPALIVE_INTERVAL and len(p.value) != 4:
            out.append(("LOGIN-5", f"keep-alive interval of {len(p.value)} bytes"))
        if p.type == CC.CC_AUTH_SCHEME and len(p.value) == 1:
            scheme = p.value[0]
    has_marker = CC.CC_KRB_MARKER in types
    if has_marker != (scheme == 2):
        out.append(("LOGIN-6", f"Kerberos marker {'present' if has_marker else 'absent'} with scheme {scheme}"))
    if has_marker:
        marker = next(p for p in ccparams if p.type == CC.CC_KRB_MARKER)
        if marker.value:
            out.append(("LOGIN-6", "Kerberos marker with a value"))
    return out


def update_checks(msg, ccparams):
    out = []
    if msg.hdr.hlen != 12:
        out.append(("UPD-1", f"update header of {msg.hdr.hlen} bytes"))
    bad = [p.type for p in ccparams if p.type not in (CC.CC_APP_DESC, CC.CC_CLIENT_NAME)]
    if bad:
        out.append(("UPD-1", f"update parameters {bad}"))
    return out


def smp_checks(msg, d):
    out = []
    tagged = msg.lw(P.LW_TAG) is not None
    flags = d["flags"]
    if not flags & SMP.FLAG_ALWAYS or bool(flags & SMP.FLAG_TAGGED) != tagged or flags & ~0x1C:
        out.append(("SMP-1", f"flags 0x{flags:02x} on a {'tagged' if tagged else 'untagged'} request"))
    tlen = len(d["topic_bytes"])
    want = tlen + 7 if d["form"] == "topic" else (d["name_len"] - 1) + tlen + 10
    if d["length"] != want:
        out.append(("SMP-2", f"payload length {d['length']}, {want} expected"))
    if msg.hdr.hlen not in (12, 16) or (msg.hdr.hlen == 16) != tagged:
        out.append(("SMP-3", f"header length {msg.hdr.hlen}"))
    return out


def data_checks(msg, gd):
    out = []
    firsts = [p.first for p in msg.params]
    if not _subsequence(firsts, DATA_ORDER):
        out.append(("DATA-1", "parameter order " + " ".join(f"{x:02x}" for x in firsts)))
    cs = msg.reg(P.REG_CONTENT_SUMMARY)
    if cs is not None:
        elems = P.parse_summary(cs.value)
        types = [e for e, _s, _w in elems]
        if not any(e in (P.CS_XML, P.CS_META) and s > 0 for e, s, _w in elems):
            out.append(("DATA-2", "content summary without an XML part or a meta block"))
        for e, s, w in elems:
            if w != P.size_width(s):
                out.append(("DATA-2", f"element of type {e} and size {s} with {w} size bytes"))
        if not _subsequence(types, [P.CS_XML, P.CS_ATTACHMENT, P.CS_META]) or len(set(types)) != len(types):
            out.append(("DATA-2", f"content summary element order {types}"))
    if not gd:
        bad = [f"{x:02x}" for x in firsts if x in DATA.GD_ONLY_FIRSTS]
        if bad:
            out.append(("DATA-3", "guaranteed-only parameters " + " ".join(bad)))
    tp = msg.reg(P.REG_TOPIC)
    if tp is not None and (tp.value[-1:] != b"\x00" or b"\x00" in tp.value[:-1]):
        out.append(("DATA-4", f"topic parameter value {tp.value.hex()}"))
    if tp is not None and tp.first != 0x98:
        out.append(("DATA-4", f"topic parameter written as 0x{tp.first:02x}"))
    return out


def _order_faults(firsts, ranks, required):
    out = []
    pos = -1
    seen = set()
    for x in firsts:
        if x not in ranks:
            out.append(f"parameter 0x{x:02x} is not one this request carries")
            continue
        if ranks[x] < pos or (x in seen and x not in REPEATABLE):
            out.append("parameter order " + " ".join(f"{y:02x}" for y in firsts))
            break
        pos = ranks[x]
        seen.add(x)
    for r in required:
        alts = r if isinstance(r, tuple) else (r,)
        if not any(a in firsts for a in alts):
            out.append("missing parameter " + " or ".join(f"0x{a:02x}" for a in alts))
    return out


def adctl_checks(msg, ad, kind, sess):
    """What every guaranteed-control builder writes: the session's version, the
    padding of its layout, its parameters in order, its tag and its names."""
    out = []
    if sess is not None and sess.logged_in and not sess.version_seen(ad.version):
        out.append(("AD-1", f"version {ad.version}, the client's is {sess.adctl_version}"))
    if ad.version in (1, 2):
        if len(ad.pad) >= 4 or any(ad.pad):
            out.append(("AD-2", f"padding {ad.pad.hex()} in a version-{ad.version} payload"))
    elif ad.pad:
        out.append(("AD-2", f"padding {ad.pad.hex()} in a version-{ad.version} payload"))
    if ad.first_byte & 0xC0:
        out.append(("AD-2", f"version byte 0x{ad.first_byte:02x}"))
    if kind not in AD_ORDER:
        return out
    ranks, required = AD_ORDER[kind]
    for detail in _order_faults([p.first for p in ad.params], ranks, required):
        out.append(("AD-3", detail))
    tagged = msg.lw(P.LW_TAG) is not None
    if tagged != AD_TAGGED[kind]:
        out.append(("AD-4", f"{kind} {'with' if tagged else 'without'} a correlation tag"))
    for p in ad.params:
        if p.type not in (7, 8, 9, 10):
            continue
        nul = kind != "dte_unsub"
        v = p.value
        if nul and (not v or v[-1] != 0 or 0 in v[:-1]):
            out.append(("AD-5", f"{p.name} {v.hex()} without exactly one terminating zero"))
        elif not nul and 0 in v:
            out.append(("AD-5", f"{p.name} {v.hex()} with a zero byte"))
        elif len(v) - (1 if nul else 0) > MAX_NAME:
            out.append(("AD-5", f"{p.name} of {len(v) - (1 if nul else 0)} characters"))
    return out


def meta_checks(secs, decoded):
    """DATA-5 and DATA-6 on a data message's meta block and structured attachment."""
    out = []
    if secs["meta"] is not None:
        for detail in META.layout_faults(secs["meta"]):
            out.append(("DATA-5", detail))
    if "structured_error" in decoded:
        out.append(("DATA-6", decoded["structured_error"]))
    return out
