"""The web front of web and webs listeners: HTTP transport sessions (the two HTTP
protocols) and WebSocket, on every socket of the listener.

The front is request-oriented: a POST is handled by the transport-session message
at the start of its body (type and session id), never by the socket that carried it,
because the client may re-open sockets and even swap them between sessions. Each
transport session is one KWP connection; its bytes for the client wait until a data
token asks for them (one response) or go out as chunks of an open stream. A
WebSocket upgrade turns its socket into one KWP connection carried in binary frames.

Responses on a socket go out in the order of its requests."""

import asyncio
import collections

from ..codec import httpmsg as H
from ..codec import tsm as TSM
from ..codec import ws as WS
from .conn import Conn

WEB_KEYS = ("path", "ws", "http", "streaming", "ws_subprotocol", "router_tag", "poll_timeout_ms",
            "stream_end_after_bytes", "max_sessions", "max_body", "http10_close", "compress_layer")
MODES = ("accept", "ignore", "reject")


def check_web_opts(opts):
    if not isinstance(opts, dict):
        raise ValueError("'web' takes an object")
    unknown = set(opts) - set(WEB_KEYS)
    if unknown:
        raise ValueError(f"unknown web option '{sorted(unknown)[0]}'")
    for key in ("ws", "http", "streaming"):
        if key in opts and opts[key] not in MODES:
            raise ValueError(f"'{key}' is one of {list(MODES)}")
    if "compress_layer" in opts and opts["compress_layer"] not in ("below", "inside"):
        raise ValueError("'compress_layer' is below or inside")


def wcfg(listener, key):
    """A web setting: the listener's own option, else the router instance's."""
    own = listener.opts.get("web") or {}
    return own[key] if key in own else listener.router.cfg["web"][key]


def path_of(target):
    return target.split("?", 1)[0]


class RuleConn:
    """What the rules see of a request that has no connection yet."""

    def __init__(self, conn):
        self.id = None if conn is None else conn.id
        self.session = None if conn is None else conn.session


class Slot:
    """One response on a socket, in request order."""

    def __init__(self, req):
        self.req = req
        self.minor = req["minor"] if req else 1
        self.data = bytearray()
        self.done = False
        self.close_after = False
        self.streaming = False


def new_conn(listener, link):
    """The KWP connection of a transport session or an upgraded socket; with
    compression inside the web framing it compresses the KWP bytes themselves."""
    conn = Conn(listener.proc, listener, link)
    if listener.opts.get("compress") and wcfg(listener, "compress_layer") == "inside":
        conn.start_compression("first_byte")
    return conn


class WebFront:
    """The consumer of one web socket's bytes."""

    def __init__(self, sock, listener):
        self.sock = sock
        self.listener = listener
        self.proc = sock.proc
        self.router = listener.router
        self.buf = bytearray()
        self.state = "http"          # http, ws, ignored (an upgrade never answered), dead
        self.body_need = None        # (request, head, content length)
        self.slots = collections.deque()
        self.ws = None               # the WebSocket link once upgraded
        self.sessions = set()        # transport sessions with a request on this socket

    # ---- from the socket ----

    def on_bytes(self, data):
        if self.state in ("dead", "ignored"):
            return          # nothing more is read: a refused request, or an upgrade left unanswered
        self.buf += data
        try:
            if self.state == "ws":
                self.ws.parse()
            else:
                self._parse_http()
        except Exception as e:
            self.proc.internal_error("web front", e)

    def on_eof(self):
        if self.state == "ws" and self.ws.conn is not None:
            self.ws.conn.on_eof()
            return
        self._flush()
        if not self.slots:
            self.sock.close("fin")
        else:
            self.slots[-1].close_after = True

    def on_lost(self, _sock):
        self.state = "dead"
        for s in list(self.sessions):
            s.front_lost(self)
        if self.ws is not None and self.ws.conn is not None:
            self.ws.conn.link_lost()

    # ---- record ----

    def record(self, kind, direction, d, raw=None, conn=None):
        e = self.sock.base("http", kind, direction)
        if conn is not None:
            e["conn"] = conn.id
        e["d"] = d
        return self.proc.record.add(e, raw, self.router.cfg["record"]["max_bytes"])

    def decode_error(self, entry, rule, detail):
        self.proc.record.error("decode", seq=entry["seq"], conn=entry.get("conn"), rule=rule, detail=detail)

    def nonconformance(self, entry, check, detail):
        if check in self.router.cfg["checks"]["disable"]:
            return
        self.proc.record.error("nonconformance", seq=entry.get("seq"), conn=entry.get("conn"), check=check,
                               detail=detail, frame=entry.get("hex", "")[:1024])

    # ---- HTTP requests ----

    def _parse_http(self):
        while self.state == "http":
            if self.body_need is None:
                while self.buf[:2] == b"\r\n":
                    del self.buf[:2]
                end = H.head_end(self.buf)
                if end < 0:
                    if len(self.buf) > H.MAX_HEAD:
                        self._refuse(None, b"", H.HttpError(431, "Request Header Fields Too Large",
                                                            f"no end of the head in {len(self.buf)} bytes"))
                    return
                head = bytes(self.buf[:end])
                del self.buf[:end]
                try:
                    req = H.parse_request_head(head)
                except H.HttpError as e:
                    self._refuse(None, head, e)
                    return
                if req["method"] == "GET" and (H.header(req, "Upgrade") or "").lower() == "websocket":
                    self._upgrade(req, head)
                    if self.state == "ws":
                        if self.buf:
                            self.ws.parse()
                        return
                    continue
                if req["method"] != "POST":
                    self._simple(req, head, "http_request", 405, "Method Not Allowed")
                    continue
                try:
                    n = H.content_length(req, self.router.cfg["spool"]["max_frame"] + 64)
                except H.HttpError as e:
                    self._refuse(req, head, e)
                    return
                if n is None:
                    self._refuse(req, head, H.HttpError(400, "Bad Request", "POST without Content-Length"))
                    return
                self.body_need = (req, head, n)
            req, head, n = self.body_need
            if len(self.buf) < n:
                return
            body = bytes(self.buf[:n])
            del self.buf[:n]
            self.body_need = None
            self._post(req, head, body)

    def _refuse(self, req, head, err):
        """A request that cannot be read: the error status, then the socket closes."""
        e = self.record("http_bad", "in", {"status": err.status, "detail": err.detail,
                                           "request_line": (req or {}).get("lines", [None])[0]}, head)
        self.decode_error(e, "http", err.detail)
        slot = self._slot(req)
        self._respond(slot, err.status, err.reason, close=True)
        self.state = "dead"

    def _simple(self, req, head, kind, status, reason, body=b""):
        self.record(kind, "in", self._view(req), head + body)
        self._respond(self._slot(req), status, reason)

    def _view(self, req, body=None):
        d = {"method": req["method"], "target": req["target"], "minor": req["minor"],
             "headers": [[n, v] for n, v in req["headers"]]}
        if body is not None:
            d["content_length"] = len(body)
        return d

    def _post(self, req, head, body):
        cfg_http = wcfg(self.listener, "http")
        base = wcfg(self.listener, "path")
        try:
            msg = TSM.parse(body)
        except TSM.TsmError as err:
            e = self.record("http_bad", "in", dict(self._view(req, body), detail=err.detail), head + body)
            self.decode_error(e, err.rule, err.detail)
            self._respond(self._slot(req), 400, "Bad Request", close=True)
            self.state = "dead"
            return
        kind = TSM.REQUEST_KINDS.get(msg["type"], "http_unknown")
        session = self.proc.web_sessions.get((self.router.name, msg["sid"]))
        d = self._view(req, body)
        d["tsm"] = {k: v for k, v in msg.items() if k not in ("data", "extra")}
        d["tsm"]["data_len"] = len(msg["data"])
        d["sid"] = msg["sid"]
        entry = self.record(kind, "in", d, head + body, conn=None if session is None else session.conn)
        slot = self._slot(req)
        if wcfg(self.listener, "http10_close") and req["minor"] == 0:
            slot.close_after = True
        if cfg_http == "ignore":
            return
        if cfg_http == "reject" or path_of(req["target"]) != path_of(base):
            self._respond(slot, 404, "Not Found")
            return
        self._check_post(entry, req, head, body, msg, session)
        rule = self.router.rules.find(RuleConn(None if session is None else session.conn), kind, entry)
        if rule is not None:
            entry["rule"] = rule.id
            plan = rule.plan
            if plan.close is not None and plan.close[1] == "before":
                self.sock.close(plan.close[0])
                return
            if plan.mode in ("mute", "drop"):
                return
            if plan.mode == "error":
                self._answer_later(plan.delay_ms, lambda: self._respond(slot, plan.error[0], plan.error[1],
                                                                        close=plan.close is not None))
                return
        if session is not None and session.fail_next is not None:
            fail, session.fail_next = session.fail_next, None
            if fail[0] == "raw":
                self.record("http_resp", "out", {"raw": True, "for": req["target"]}, fail[1], conn=session.conn)
                slot.data += fail[1]
                slot.done = True
                self._flush()
            else:
                self._respond(slot, fail[0], fail[1])
            return
        t = msg["type"]
        if t == TSM.CREATE:
            self._create(slot, entry, msg)
            return
        if t not in (TSM.DATA, TSM.DATA_TOKEN, TSM.STREAM_TOKEN, TSM.DESTROY):
            self._respond(slot, 400, "Bad Request")
            return
        if session is None:
            self._respond(slot, 400, "Transport session not found")
            return
        session.attach(self)
        if t == TSM.DATA:
            session.data_in(msg["data"])
            self._respond(slot, 200, "OK", TSM.data_token(session.sid), for_conn=session.conn)
        elif t == TSM.DATA_TOKEN:
            session.hold_token(self, slot)
        elif t == TSM.STREAM_TOKEN:
            mode = wcfg(self.listener, "streaming")
            if mode == "ignore":
                return
            if mode == "reject":
                self._respond(slot, 404, "Not Found")
                return
            session.open_stream(self, slot)
        else:
            session.destroy(self, slot)

    def _answer_later(self, delay_ms, fn):
        if delay_ms > 0:
            asyncio.get_running_loop().call_later(delay_ms / 1000.0, fn)
        else:
            fn()

    def _check_post(self, entry, req, head, body, msg, session):
        if msg["tlen"] != len(body):
            self.nonconformance(entry, "HTTP-1", f"Content-Length {len(body)}, transport-session total length "
                                                 f"{msg['tlen']}")
        base = wcfg(self.listener, "path")
        if msg["type"] == TSM.CREATE:
            if req["target"] != base:
                self.nonconformance(entry, "HTTP-2", f"create sent to {req['target']!r}, {base!r} expected")
            if msg["sid"] != 0:
                self.nonconformance(entry, "HTTP-2", f"create with session id {msg['sid']}")
        elif session is not None and req["target"] != base + session.tag:
            self.nonconformance(entry, "HTTP-2", f"POST to {req['target']!r}, {base + session.tag!r} expected")
        lines = req["lines"]
        want_first = f"POST {req['target']} HTTP/1.{req['minor']}"
        tail = H.COMMON_TAIL + f"{len(body)}\r\n\r\n"
        text = head.decode("latin-1")
        if lines[0] != want_first or len(lines) < 2 or not lines[1].startswith("Host: ") \
                or not text.endswith(tail) or text.find("\r\nCache-Control:") < text.find("\r\nHost: "):
            self.nonconformance(entry, "HTTP-3", "head " + " | ".join(lines)[:300])
        want_len = {TSM.STREAM_TOKEN: 12}.get(msg["type"], 10)
        if msg["length"] != want_len or not msg["flag"] or msg["hlen"] != 12:
            self.nonconformance(entry, "HTTP-1", f"transport-session message type {msg['type']} length "
                                                 f"{msg['length']}, header {msg['hlen']}")

    def _create(self, slot, entry, msg):
        limit = wcfg(self.listener, "max_sessions")
        mine = [s for (r, _sid), s in self.proc.web_sessions.items() if r == self.router.name]
        if limit and len(mine) >= limit:
            self._respond(slot, 400, "Max Num Transport Sessions Exceeded")
            return
        sid = self.proc.next_id(f"http_sid:{self.router.name}")
        tag = wcfg(self.listener, "router_tag")
        tag = tag % sid if "%d" in tag else tag
        session = HttpSession(self, sid, tag)
        entry["conn"] = session.conn.id
        self._respond(slot, 200, "OK", TSM.create_response(sid, tag), for_conn=session.conn)
        session.conn.start()

    # ---- responses ----

    def _slot(self, req):
        slot = Slot(req)
        self.slots.append(slot)
        return slot

    def _respond(self, slot, status, reason, body=b"", close=False, for_conn=None):
        headers = [("Content-Type", "application/octet-stream")] if body else []
        headers.append(("Content-Length", str(len(body))))
        head = H.response_head(status, reason, headers, slot.minor)
        self.record("http_resp", "out", {"status": status, "reason": reason, "content_length": len(body),
                                          "for": None if slot.req is None else slot.req["target"]},
                    head + body, conn=for_conn)
        slot.data += head + body
        slot.done = True
        slot.close_after = slot.close_after or close
        self._flush()

    def open_chunked(self, slot, conn):
        head = H.response_head(200, "OK", [("Content-Type", "application/octet-stream"),
                                           ("Transfer-Encoding", "chunked")], slot.minor)
        self.record("http_resp", "out", {"status": 200, "reason": "OK", "chunked": True,
                                          "for": slot.req["target"]}, head, conn=conn)
        slot.data += head
        slot.streaming = True
        self._flush()

    def send_chunk(self, slot, data, conn):
        self.record("http_chunk", "out", {"size": len(data)}, conn=conn)
        slot.data += H.chunk(data)
        if not data:
            slot.done = True
        self._flush()

    def _flush(self):
        while self.slots and not self.sock.closed:
            s = self.slots[0]
            if s.data:
                data = bytes(s.data)
                s.data.clear()
                self.sock.write(data)
            if not s.done:
                return
            self.slots.popleft()
            if s.close_after:
                self.sock.close("fin")
                return

    # ---- WebSocket ----

    def _upgrade(self, req, head):
        d = self._view(req)
        entry = self.record("ws_upgrade", "in", d, head)
        mode = wcfg(self.listener, "ws")
        if mode == "ignore":
            self.state = "ignored"
            return
        slot = self._slot(req)
        if mode == "reject" or path_of(req["target"]) != path_of(wcfg(self.listener, "path")):
            self._respond(slot, 404, "Not Found")
            return
        key = H.header(req, "Sec-WebSocket-Key")
        if key is None or H.header(req, "Sec-WebSocket-Version") != "13" \
                or "upgrade" not in [t.lower() for t in H.tokens(H.header(req, "Connection"))]:
            self.decode_error(entry, "ws_upgrade", "upgrade without key, version 13 or Connection: Upgrade")
            self._respond(slot, 400, "Bad Request", close=True)
            return
        if not WS.key_is_valid(key):
            self.nonconformance(entry, "WS-1", f"Sec-WebSocket-Key {key!r}")
        offered = H.tokens(H.header(req, "Sec-WebSocket-Protocol"))
        want = wcfg(self.listener, "ws_subprotocol")
        if want is None:
            sub = offered[0] if offered else None
        elif want.lower() in [o.lower() for o in offered]:
            sub = want
        else:
            self._respond(slot, 400, "Bad Request")
            return
        headers = [("Upgrade", "websocket"), ("Connection", "Upgrade"),
                   ("Sec-WebSocket-Accept", WS.accept_value(key))]
        if sub is not None:
            headers.append(("Sec-WebSocket-Protocol", sub))
        out = H.response_head(101, "Switching Protocols", headers, 1)
        self.ws = WsLink(self)
        conn = new_conn(self.listener, self.ws)
        self.ws.conn = conn
        self.sock.conn = conn
        entry["conn"] = conn.id
        entry["d"]["subprotocol"] = sub
        self.record("ws_accept", "out", {"status": 101, "subprotocol": sub}, out, conn=conn)
        slot.data += out
        slot.done = True
        self.state = "ws"
        self._flush()
        conn.start()


class WsLink:
    """One upgraded socket: the link of its KWP connection, and the reader of the
    client's frames."""

    def __init__(self, front):
        self.front = front
        self.sock = front.sock
        self.proc = front.proc
        self.conn = None
        self.hdr = None            # the frame being read
        self.entry = None          # its record entry
        self.got = 0
        self.control = bytearray()
        self.in_message = False    # a non-final data frame was read
        self.masked = None         # whether the client masks (from its first frame)

    # ---- link interface ----

    @property
    def peer(self):
        return self.sock.peer

    @property
    def sock_id(self):
        return self.sock.id

    def sock_ids(self):
        return [self.sock.id]

    def stack_names(self):
        return self.sock.stack_names() + ["ws"]

    def has_tls(self):
        return False       # a downgrade is not offered on web transports

    def write(self, data):
        self.send_frame(WS.OP_BINARY, data)

    def send_frame(self, opcode, payload, fin=True, mask=None, form=None, length=None):
        frame = WS.frame(payload, opcode, fin, mask, form, length)
        hlen = len(frame) - len(payload)
        e = self.sock.base("ws", WS.OPCODES.get(opcode, f"op{opcode}"), "out")
        e["d"] = {"fin": fin, "opcode": opcode, "masked": bool(mask), "length": len(payload)}
        self.proc.record.add(e, frame[:hlen])
        self.sock.write(frame)

    def pause_reading(self):
        self.sock.pause_reading("conn")

    def resume_reading(self):
        self.sock.resume_reading("conn")

    def close(self, how="fin", by_conn=None):
        self.sock.close(how)

    # ---- frames from the client ----

    def _error(self, entry, rule, detail):
        if entry is None:
            entry = self.proc.record.add(dict(self.sock.base("ws", "error", "in"), d={"rule": rule, "detail": detail}))
        self.front.decode_error(entry, rule, detail)
        self.conn.close("fin")
        self.front.state = "dead"

    def parse(self):
        buf = self.front.buf
        limit = self.front.router.cfg["spool"]["max_frame"]
        while buf and self.front.state == "ws" and not self.conn.closed:
            if self.hdr is None:
                try:
                    h = WS.parse_header(buf, limit)
                except WS.WsError as err:
                    self._error(None, err.rule, err.detail)
                    return
                if h is None:
                    return
                raw = bytes(buf[:h["hlen"]])
                del buf[:h["hlen"]]
                e = self.sock.base("ws", WS.OPCODES.get(h["opcode"], f"op{h['opcode']}"), "in")
                e["d"] = {k: h[k] for k in ("fin", "opcode", "masked", "length")}
                e["d"]["mask"] = None if h["mask"] is None else h["mask"].hex()
                entry = self.proc.record.add(e, raw)
                if not self._frame_start(h, entry):
                    return
                self.hdr, self.got, self.entry = h, 0, entry
                self.control = bytearray()
            h = self.hdr
            take = min(len(buf), h["length"] - self.got)
            data = WS.unmask(bytes(buf[:take]), h["mask"], self.got)
            del buf[:take]
            self.got += take
            if h["opcode"] in (WS.OP_BINARY, WS.OP_CONT, WS.OP_TEXT):
                if data:
                    self.conn.on_bytes(data)
            else:
                self.control += data
            if self.got == h["length"]:
                self.hdr = None
                self._frame_end(h, self.entry)

    def _frame_start(self, h, entry):
        op = h["opcode"]
        if op not in WS.OPCODES or h["rsv"]:
            self._error(entry, "ws_opcode", f"opcode {op}, reserved bits {h['rsv']}")
            return False
        if op >= WS.OP_CLOSE:
            if h["length"] > 125 or not h["fin"]:
                self._error(entry, "ws_control", f"control frame of {h['length']} bytes, fin {h['fin']}")
                return False
            return True
        if self.masked is None:
            self.masked = h["masked"]
        problems = []
        if h["masked"] != self.masked:
            problems.append("masking differs from the first frame")
        if op == WS.OP_TEXT:
            problems.append("text frame")
        if op == WS.OP_CONT and not self.in_message:
            problems.append("continuation without a message to continue")
        if op != WS.OP_CONT and self.in_message:
            problems.append("new data frame where a continuation was expected")
        if not h["fin"]:
            problems.append("non-final frame")
        if problems:
            self.front.nonconformance(entry, "WS-2", "; ".join(problems))
        self.in_message = not h["fin"]
        return True

    def _frame_end(self, h, entry):
        op = h["opcode"]
        if op == WS.OP_CLOSE:
            entry["kind"] = "ws_close"
            if len(self.control) >= 2:
                entry["d"]["close_code"] = int.from_bytes(self.control[:2], "big")
            self.send_frame(WS.OP_CLOSE, bytes(self.control[:2]))
            self.conn.close("fin")
            return
        if op == WS.OP_PING:
            self.send_frame(WS.OP_PONG, bytes(self.control))
            return
        if op == WS.OP_PONG:
            return
        if h["fin"] and self.conn.splitter.pending():
            self.front.nonconformance(entry, "WS-3", f"a frame ended inside a KWP message "
                                                     f"({self.conn.splitter.pending()} bytes of it so far)")


class HttpSession:
    """One HTTP transport session: the link of its KWP connection."""

    def __init__(self, front, sid, tag):
        self.proc = front.proc
        self.router = front.router
        self.listener = front.listener
        self.sid = sid
        self.tag = tag
        self.out = bytearray()       # KWP bytes for the client, not yet sent
        self.token = None            # (front, slot, timer) of a held data token
        self.stream = None           # {"front", "slot", "first", "bytes"} of an open stream
        self.fronts = set()
        self.cur = front
        self.fail_next = None
        self.ended = False
        self.paused = False
        self.attach(front)
        self.proc.web_sessions[(self.router.name, sid)] = self
        self.conn = new_conn(self.listener, self)

    def attach(self, front):
        self.fronts.add(front)
        front.sessions.add(self)
        self.cur = front
        if self.paused:
            front.sock.pause_reading("conn")

    def front_lost(self, front):
        self.fronts.discard(front)
        if self.token is not None and self.token[0] is front:
            self._cancel_token()
        if self.stream is not None and self.stream["front"] is front:
            self.stream = None

    # ---- link interface ----

    @property
    def peer(self):
        return self.cur.sock.peer

    @property
    def sock_id(self):
        return self.cur.sock.id

    def sock_ids(self):
        return sorted(f.sock.id for f in self.fronts)

    def stack_names(self):
        return self.cur.sock.stack_names() + ["http"]

    def has_tls(self):
        return False

    def write(self, data):
        self.out += data
        self.pump()

    def pause_reading(self):
        self.paused = True
        for f in self.fronts:
            f.sock.pause_reading("conn")

    def resume_reading(self):
        self.paused = False
        for f in self.fronts:
            f.sock.resume_reading("conn")

    def close(self, how="fin", by_conn=None):
        """The router ends the session: its sockets close."""
        fronts = list(self.fronts)
        self._end()
        for f in fronts:
            f.sock.close(how)
        self.conn.link_lost()

    # ---- requests ----

    def data_in(self, data):
        if data:
            self.conn.on_bytes(data)

    def hold_token(self, front, slot):
        if self.token is not None:
            self._answer_token(b"")
        timer = None
        ms = wcfg(self.listener, "poll_timeout_ms")
        if ms:
            timer = asyncio.get_running_loop().call_later(ms / 1000.0, self._token_timeout, slot)
        self.token = (front, slot, timer)
        self.pump()

    def _token_timeout(self, slot):
        if self.token is not None and self.token[1] is slot:
            self._answer_token(b"")

    def _cancel_token(self):
        if self.token is not None and self.token[2] is not None:
            self.token[2].cancel()
        self.token = None

    def _answer_token(self, data):
        front, slot, _timer = self.token
        self._cancel_token()
        front._respond(slot, 200, "OK", TSM.data(self.sid, data), for_conn=self.conn)

    def open_stream(self, front, slot):
        if self.stream is not None:
            self.end_stream()
        front.open_chunked(slot, self.conn)
        self.stream = {"front": front, "slot": slot, "first": True, "bytes": 0}
        self.pump()

    def end_stream(self):
        if self.stream is None:
            return False
        st, self.stream = self.stream, None
        st["front"].send_chunk(st["slot"], b"", self.conn)
        return True

    def destroy(self, front, slot):
        front._respond(slot, 200, "OK", TSM.destroy_response(self.sid), for_conn=self.conn)
        self.conn.note("http_destroyed", {"sid": self.sid})
        self._end()
        self.conn.link_lost()

    def _end(self):
        if self.ended:
            return
        self.ended = True
        self.end_stream()
        if self.token is not None:
            self._answer_token(b"")
        self.proc.web_sessions.pop((self.router.name, self.sid), None)
        for f in self.fronts:
            f.sessions.discard(self)

    # ---- bytes for the client ----

    def pump(self):
        if self.ended or not self.out:
            return
        if self.stream is not None:
            data = bytes(self.out)
            self.out.clear()
            st = self.stream
            chunk = (TSM.stream_head(self.sid) + data) if st["first"] else data
            st["first"] = False
            st["front"].send_chunk(st["slot"], chunk, self.conn)
            st["bytes"] += len(data)
            limit = wcfg(self.listener, "stream_end_after_bytes")
            if limit and st["bytes"] >= limit:
                self.end_stream()
            return
        if self.token is not None:
            n = min(len(self.out), max(1, wcfg(self.listener, "max_body")))
            data = bytes(self.out[:n])
            del self.out[:n]
            self._answer_token(data)

    def describe(self):
        return {"sid": self.sid, "sid_hex": self.sid.to_bytes(8, "big").hex(), "tag": self.tag,
                "conn": self.conn.id, "socks": self.sock_ids(), "pending_out": len(self.out),
                "token_held": self.token is not None, "stream_open": self.stream is not None,
                "stream_bytes": None if self.stream is None else self.stream["bytes"]}
