"""Authentication of a login by its scheme: basic (user name and password),
client certificate (the TLS client certificate's common name), Kerberos (a GSSAPI
token accepted with the router's keytab), TLS-PSK (the key stands for the
credentials: terminated by the router's own TLS-PSK layer, or by a front) and
OAuth 2.0 (tokens compared with the configured ones)."""

from ..codec import params as P
from . import krb

UNAUTHORIZED = (401, "Unauthorized")
SCHEME_CERT = 1
SCHEME_KRB = 2
SCHEME_PSK = 5
SCHEME_OAUTH = 10


class Outcome:
    """refusal: None or (code, text); user: the authenticated user; reply: a
    Kerberos reply token for the answer (None when there is none)."""

    def __init__(self, scheme, refusal=None, user=None, reply=None, detail=None, vpn=None):
        self.scheme = scheme
        self.refusal = refusal
        self.user = user
        self.reply = reply
        self.detail = detail
        self.vpn = vpn            # the VPN a TLS-PSK identity names

    def view(self):
        out = {"scheme": self.scheme, "ok": self.refusal is None, "user": self.user}
        if self.vpn is not None:
            out["vpn"] = self.vpn
        if self.reply is not None:
            out["reply_token_len"] = len(self.reply)
        if self.detail:
            out["detail"] = self.detail
        return out


def krb_token(msg):
    """The Kerberos token of a login's header stream (element 40), or None."""
    for hp in msg.params:
        if hp.kind == "reg" and hp.type == P.REG_EXT_STREAM:
            elems, _ = P.parse_ext_stream(hp.value)
            for e in elems:
                if e["type"] == P.EXT_KRB_TOKEN:
                    return e["value"]
    return None


def _basic(router, d):
    auth = router.cfg["auth"]
    if auth["mode"] == "basic":
        users = auth["users"] or {}
        if d.get("user") not in users or users[d.get("user")] != d.get("password"):
            return Outcome("basic", UNAUTHORIZED, d.get("user"), detail="user name or password refused")
    return Outcome("basic", None, d.get("user"))


def _psk_checks(router, conn, msg, d, entry):
    """Behind a PSK front the library leaves out everything the pre-shared key stands for."""
    found = []
    for hp in msg.params:
        if hp.kind == "reg" and hp.type in (P.REG_USER_NAME, P.REG_PASSWORD, P.REG_EXT_STREAM):
            found.append(hp.name)
    if "vpn" in d:
        found.append("VPN name")
    if found:
        router.nonconformance(conn, entry, "LOGIN-7", "login over TLS-PSK carries " + ", ".join(found))


def authenticate(router, conn, msg, d, entry):
    scheme = d.get("auth_scheme")
    tls = conn.link.tls_layer() if hasattr(conn.link, "tls_layer") else None
    psk = tls if tls is not None and hasattr(tls, "identity_parts") else None
    if psk is not None or conn.listener.opts.get("psk_front"):
        # The pre-shared key stands for the credentials: the identity "psk:<user>?<VPN>"
        # names the user and the VPN (behind an outside front, `auth.psk_user` does).
        _psk_checks(router, conn, msg, d, entry)
        if scheme not in (None, SCHEME_PSK):
            return Outcome(d.get("scheme"), UNAUTHORIZED, detail=f"scheme {scheme} over TLS-PSK")
        user, vpn = psk.identity_parts() if psk is not None else (None, None)
        return Outcome("tls_psk", None, router.cfg["auth"]["psk_user"] or user, vpn=vpn)
    if scheme is None:
        return _basic(router, d)
    if scheme == SCHEME_CERT:
        cn = tls.client_cn if tls is not None else None
        if cn is None:
            return Outcome("client_certificate", UNAUTHORIZED, detail="no verified client certificate")
        return Outcome("client_certificate", None, cn)
    if scheme == SCHEME_KRB:
        token = krb_token(msg)
        if not token:
            return Outcome("kerberos", UNAUTHORIZED, detail="no Kerberos token in the login")
        keytab = (conn.listener.opts.get("krb5") or {}).get("keytab")
        res = krb.accept(token, keytab)
        if not res.ok:
            if krb.unavailable() is not None:
                conn.note("krb_unavailable", {"detail": res.detail})
            return Outcome("kerberos", UNAUTHORIZED, detail=res.detail)
        return Outcome("kerberos", None, res.user, res.reply or None)
    if scheme == SCHEME_OAUTH:
        want = router.cfg["auth"]["oauth"] or {}
        got = {"issuer": d.get("oauth_issuer"), "access_token": d.get("oauth_token"),
               "id_token": d.get("oidc_token")}
        wrong = [k for k in ("issuer", "access_token", "id_token") if k in want and want[k] != got[k]]
        if wrong:
            return Outcome("oauth2", UNAUTHORIZED, d.get("user"), detail="mismatch: " + ", ".join(wrong))
        return Outcome("oauth2", None, d.get("user"))
    if scheme == SCHEME_PSK:
        return Outcome("tls_psk", UNAUTHORIZED, detail="TLS-PSK scheme on a connection without TLS-PSK")
    return Outcome(d.get("scheme", "unknown"), UNAUTHORIZED, detail=f"unknown authentication scheme {scheme}")
