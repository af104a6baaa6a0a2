"""Control commands of the transport fronts: HTTP transport sessions and WebSocket
frames."""

import asyncio

from ..codec import msgdesc as MD
from ..codec import ws as WS
from .commands import CmdError, _keys, _one_conn, _router, bad
from .faults import TARGET_KEYS


def _session(proc, args):
    sid = args.get("sid")
    if isinstance(sid, str):
        try:
            sid = int(sid, 16)
        except ValueError:
            raise bad(f"'sid' is a number or hex text, not {sid!r}") from None
    if not isinstance(sid, int):
        raise bad("missing key 'sid'")
    r = _router(proc, args.get("router"))
    s = proc.web_sessions.get((r.name, sid))
    if s is None:
        raise CmdError("not_found", f"no HTTP transport session {sid} on router {r.name}")
    return s


def cmd_http_sessions(proc, args):
    _keys(args, ("router",))
    r = _router(proc, args.get("router"))
    return {"sessions": [s.describe() for (name, _sid), s in sorted(proc.web_sessions.items()) if name == r.name]}


def cmd_http_end_stream(proc, args):
    _keys(args, ("router", "sid"), ("sid",))
    s = _session(proc, args)
    if not s.end_stream():
        raise CmdError("state", f"HTTP transport session {s.sid} has no open stream")
    return {}


def cmd_http_fail(proc, args):
    """The session's next request gets this status (`code`, `reason`), or exactly the
    bytes of `raw` as its whole answer (head and body: a faulty transport-session
    message, a chunk size line with an extension, sizes that do not fit)."""
    _keys(args, ("router", "sid", "code", "reason", "raw"), ("sid",))
    s = _session(proc, args)
    if "raw" in args:
        try:
            s.fail_next = ("raw", MD.hexbytes(args["raw"], "raw"))
        except MD.DescError as e:
            raise bad(str(e)) from None
        return {}
    code = args.get("code")
    if not isinstance(code, int) or not 100 <= code <= 999:
        raise bad("'code' is an HTTP status number (or give 'raw')")
    s.fail_next = (code, str(args.get("reason", "Error")))
    return {}


async def cmd_ws_send(proc, args):
    """A frame as the test describes it: any opcode, final bit, masking key, declared
    length and length form, so that the client's frame reader can be tested."""
    c = _one_conn(proc, args)
    _keys(args, set(TARGET_KEYS) | {"target", "opcode", "fin", "mask", "hex", "length", "form"})
    link = c.link
    if not hasattr(link, "send_frame"):
        raise CmdError("state", f"connection {c.id} is not a WebSocket connection")
    try:
        payload = MD.hexbytes(args.get("hex", ""))
        mask = MD.hexbytes(args["mask"], "mask") if args.get("mask") else None
    except MD.DescError as e:
        raise bad(str(e)) from None
    if mask is not None and len(mask) != 4:
        raise bad("'mask' is 4 bytes of hex")
    opcode = args.get("opcode", WS.OP_BINARY)
    form = args.get("form")
    if not isinstance(opcode, int) or not 0 <= opcode <= 15 or form not in (None, 7, 16, 64):
        raise bad("'opcode' is 0 to 15, 'form' 7, 16 or 64")
    if c.closed:
        raise CmdError("state", f"connection {c.id} is closed")
    link.send_frame(opcode, payload, bool(args.get("fin", True)), mask, form, args.get("length"))
    await asyncio.sleep(0)
    return {"bytes": len(payload)}


COMMANDS = {"http_sessions": cmd_http_sessions, "http_end_stream": cmd_http_end_stream, "http_fail": cmd_http_fail,
            "ws_send": cmd_ws_send}
