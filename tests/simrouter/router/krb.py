"""The Kerberos acceptor, on python3-gssapi. The module is imported on first use:
a router run by an interpreter without it serves everything else and reports
Kerberos as unavailable (`status`, and a refused Kerberos login with a note)."""

import sys

_state = {"loaded": False, "gssapi": None, "error": None}


def _load():
    if _state["loaded"]:
        return _state["gssapi"]
    _state["loaded"] = True
    try:
        import gssapi
        _state["gssapi"] = gssapi
    except Exception as e:           # ImportError, or a broken GSSAPI library below it
        _state["error"] = f"python3-gssapi cannot be imported by {sys.executable}: {type(e).__name__}: {e}"
    return _state["gssapi"]


def unavailable():
    """None when Kerberos logins can be accepted, else why not."""
    _load()
    return _state["error"]


class Result:
    def __init__(self, ok, user=None, reply=b"", detail=None):
        self.ok = ok
        self.user = user
        self.reply = reply
        self.detail = detail


def accept(token, keytab=None):
    """One acceptor step on the client's token with credentials from `keytab` (or
    the default keytab: KRB5_KTNAME). The exchange has one round trip, so a context
    that is not complete after this step is a refusal."""
    gssapi = _load()
    if gssapi is None:
        return Result(False, detail=_state["error"])
    try:
        if keytab:
            creds = gssapi.Credentials(usage="accept", store={"keytab": keytab})
        else:
            creds = gssapi.Credentials(usage="accept")
        ctx = gssapi.SecurityContext(creds=creds, usage="accept")
        out = ctx.step(bytes(token))
        if not ctx.complete:
            return Result(False, detail="the security context is not complete after the client's token")
        return Result(True, user=str(ctx.initiator_name), reply=bytes(out or b""))
    except gssapi.exceptions.GSSError as e:
        return Result(False, detail=f"{type(e).__name__}: {e}")
