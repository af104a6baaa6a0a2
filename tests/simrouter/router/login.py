"""Login and client-name updates: the decisions and the answers."""

from ..codec import clientctl as CC
from ..codec import params as P
from . import auth as AUTH

PROFILES = {
    "standard": set(CC.CAPABILITY_NAMES) - {"publisherGuaranteed"},
    "minimal": {"compression", "variableLengthExendedParam"},
    "full": set(CC.CAPABILITY_NAMES),
}


def capabilities(cfg):
    c = cfg["capabilities"]
    names = set(PROFILES[c["profile"]])
    names |= set(c["set"])
    names -= set(c["clear"])
    return names


def caps_value(cfg):
    c = cfg["capabilities"]
    typed = []
    if c["max_gd"] is not None:
        typed.append((CC.TYPED_MAX_GD, int(c["max_gd"]).to_bytes(4, "big")))
    if c["max_direct"] is not None:
        typed.append((CC.TYPED_MAX_DIRECT, int(c["max_direct"]).to_bytes(4, "big")))
    return CC.encode_caps(capabilities(cfg), int(c["count"]), typed)


def adctl_version(cfg):
    """The guaranteed-control version the client decides on from the answer."""
    ad_max = cfg["capabilities"]["ad_max"]
    return 2 if not ad_max else min(int(ad_max), 4)


def p2p_value(cfg, client_name):
    """The inbox base the answer names (parameter 8), or None when it is omitted."""
    v = cfg["login"]["p2p_topic"]
    if v is None:
        return None
    if v == "auto":
        vrid = cfg["identity"]["vrid"] or f"v:{cfg['identity']['router_name']}"
        return f"#P2P/{vrid}/{client_name or ''}"
    return v


def expected_p2p_base(cfg, client_name):
    sent = p2p_value(cfg, client_name)
    if sent is not None:
        return sent
    vrid = cfg["identity"]["vrid"]
    if vrid is None or client_name is None:
        return None
    return f"#P2P/{vrid}/{client_name}"


def downgrade_answer(cfg, d, tls_listener):
    """The TLS downgrade value the answer carries (parameter 21), or None: on a TLS
    listener, the requested value echoed, or the configured one (sent even when the
    client asked for none, to test a client that must not follow it)."""
    if not tls_listener:
        return None
    how = cfg["login"]["tls_downgrade"]
    requested = d.get("tls_downgrade")
    if how == "omit":
        return None
    if how == "echo":
        return requested if isinstance(requested, int) else None
    return int(how)


def krb_reply_stream(cfg, token):
    """The Kerberos reply token as a header stream: element 40 with a 2-byte total,
    in a stream parameter of the 1-byte length form when it fits (or always the
    4-byte form)."""
    how = cfg["login"]["krb_reply"]
    if token is None or how == "omit":
        return None
    token = bytearray(token)
    if how == "corrupt" and token:
        token[len(token) // 2] ^= 0xFF
    elem = P.enc_ext_element(P.EXT_KRB_TOKEN, bytes(token))
    if cfg["login"]["krb_stream_form"] == "4byte":
        return P.enc_reg4(0x1F, elem)
    return P.enc_reg(0x1F, elem)


def login_answer(cfg, d, tls_listener=False, krb_reply=None):
    """The accepted login's answer: identity texts, router name, virtual router name,
    VPN, capabilities, extended capabilities, then what the request asked for."""
    idn = cfg["identity"]
    params = []
    for ptype, key in ((CC.CC_VERSION, "version"), (CC.CC_DATE, "date"), (CC.CC_PLATFORM, "platform"),
                       (CC.CC_ROUTER_NAME, "router_name"), (CC.CC_VRID, "vrid")):
        if idn[key] is not None:
            params.append(CC.enc_param(ptype, idn[key]))
    vpn = cfg["login"]["vpn"]
    if vpn == "echo":
        vpn = d.get("vpn") or "default"
    if vpn is not None:
        params.append(CC.enc_param(CC.CC_VPN, vpn))
    params.append(CC.enc_param(CC.CC_CAPABILITIES, caps_value(cfg)))
    c = cfg["capabilities"]
    if c["ad_max"] is not None:
        params.append(CC.enc_param(CC.CC_EXT_CAPABILITIES, CC.encode_ext_caps(int(c["ad_min"] or 0), int(c["ad_max"]))))
    if "no_local" in d and cfg["login"]["no_local"] == "grant":
        params.append(CC.enc_param(CC.CC_NO_LOCAL, b"\x01"))
    if "sub_priority" in d:
        params.append(CC.enc_param(CC.CC_SUB_PRIORITY, bytes(d["sub_priority"])))
    downgrade = downgrade_answer(cfg, d, tls_listener)
    if downgrade is not None:
        params.append(CC.enc_param(CC.CC_TLS_DOWNGRADE, bytes([downgrade & 0xFF])))
    p2p = p2p_value(cfg, d.get("client_name"))
    if p2p is not None:
        params.append(CC.enc_param(CC.CC_P2P_TOPIC, p2p))
    stream = krb_reply_stream(cfg, krb_reply)
    return CC.build_answer(200, "OK", CC.build_payload(CC.TYPE_LOGIN, params),
                           hdr_params=[] if stream is None else [stream])


def refusal(cfg, code, text, mtype=CC.TYPE_LOGIN):
    payload = CC.build_payload(mtype) if cfg["login"]["refusal_payload"] == "empty" else b""
    return CC.build_answer(code, text, payload)


def update_answer(cfg, client_name):
    params = []
    p2p = p2p_value(cfg, client_name)
    if p2p is not None:
        params.append(CC.enc_param(CC.CC_P2P_TOPIC, p2p))
    return CC.build_answer(200, "OK", CC.build_payload(CC.TYPE_UPDATE, params))


def decide(router, conn, d, outcome=None):
    """None to accept, else (code, text) of the refusal. `outcome` is the result of
    the authentication by scheme (basic when none is given)."""
    cfg = router.cfg
    auth = cfg["auth"]
    if outcome is None:
        outcome = AUTH._basic(router, d)
    if outcome.refusal is not None:
        return outcome.refusal
    if auth["vpns"] is not None and (d.get("vpn") or "default") not in auth["vpns"]:
        return 403, "Message VPN Not Allowed"
    name = d.get("client_name")
    other = router.clients.get(name) if name is not None else None
    if other is not None and other is not conn and not other.closed:
        if cfg["login"]["client_name_conflict"] == "reject":
            return 403, "Client Name Already In Use"
    limit = cfg["login"]["max_clients"]
    if limit:
        logged = [c for c in router.conns() if c is not conn and c.session and c.session.logged_in]
        if len(logged) >= limit:
            return 503, "Too Many Clients"
    tls = conn.link.tls_layer() if hasattr(conn.link, "tls_layer") else None
    if tls is not None and tls.opts.get("downgrade") == "refuse" and d.get("tls_downgrade") in (0, 1):
        return 403, "SSL Downgrade Not Allowed"
    return None


def handle_login(router, conn, msg, d, entry):
    if "cc_error" in d:
        return [(refusal(router.cfg, 400, "Parse Error"), "login_resp")]
    outcome = AUTH.authenticate(router, conn, msg, d, entry)
    entry.setdefault("d", {})["auth"] = outcome.view()
    if outcome.vpn is not None and d.get("vpn") is None:
        d["vpn"] = outcome.vpn
    refused = decide(router, conn, d, outcome)
    if refused is not None:
        return [(refusal(router.cfg, *refused), "login_resp")]
    cfg = router.cfg
    sess = conn.session
    name = d.get("client_name")
    other = router.clients.get(name) if name is not None else None
    if other is not None and other is not conn and not other.closed:
        other.note("takeover", {"by_conn": conn.id, "client": name})
        other.close("fin")
    if sess.client_name is not None and router.clients.get(sess.client_name) is conn:
        del router.clients[sess.client_name]
    sess.state = "subscribing"
    sess.logins += 1
    sess.established_noted = False
    sess.client_name = name
    sess.user = outcome.user
    sess.vpn = d.get("vpn") or "default"
    sess.login = d
    sess.no_local = "no_local" in d and cfg["login"]["no_local"] == "grant"
    sess.priority = d["sub_priority"][0] if d.get("sub_priority") else 1
    sess.p2p_base = expected_p2p_base(cfg, name)
    sess.adctl_version = adctl_version(cfg)
    sess.adctl_prev = None
    sess.subs.clear()
    if name is not None:
        router.clients[name] = conn
    tls_listener = hasattr(conn.link, "has_tls") and conn.link.has_tls()
    return [(login_answer(cfg, d, tls_listener, outcome.reply), "login_resp")]


def handle_update(router, conn, msg, d, entry):
    if "cc_error" in d:
        return [(refusal(router.cfg, 400, "Parse Error", CC.TYPE_UPDATE), "update_resp")]
    sess = conn.session
    name = d.get("client_name")
    if name is not None:
        other = router.clients.get(name)
        if other is not None and other is not conn and not other.closed:
            return [(refusal(router.cfg, 403, "Client Name Already In Use", CC.TYPE_UPDATE), "update_resp")]
        if sess.client_name is not None and router.clients.get(sess.client_name) is conn:
            del router.clients[sess.client_name]
        sess.client_name = name
        router.clients[name] = conn
        sess.p2p_base = expected_p2p_base(router.cfg, name)
    if "app_desc" in d:
        (sess.login or {})["app_desc"] = d["app_desc"]
    return [(update_answer(router.cfg, sess.client_name), "update_resp")]


def error_login(router, conn, msg, d, code, text):
    return [(refusal(router.cfg, code, text), "login_resp")]


def error_update(router, conn, msg, d, code, text):
    return [(refusal(router.cfg, code, text, CC.TYPE_UPDATE), "update_resp")]
