"""The web front: HTTP transport sessions (create, data, data token, stream token,
destroy; errors; HTTP/1.0) and WebSocket (upgrade, frames both ways, close, modes),
driven by a raw client so that every byte the router writes is checked."""

from ..codec import framing as F
from ..codec import tsm as TSM
from ..codec import ws as WS
from . import vectors as V
from .base import RouterTestCase
from .client import build_login
from .webclient import Chan, HttpSession

SUBPROTOCOL = "kwp.transport.invalid"


def with_sid(vector, sid):
    """A vector worked for session id 1, for another session id."""
    return vector[:14] + sid.to_bytes(8, "big") + vector[22:]


def barrier(name):
    from ..codec import smp as SMP
    return SMP.build_request(SMP.ADD_TOPIC, f"#P2P/v:r1/{name}/>", tag=1)


class WebTestCase(RouterTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        host, port = cls.ctl.call("listen", kind="web")["addr"].rsplit(":", 1)
        cls.web = (host, int(port))

    def session(self, path="/"):
        s = HttpSession(self.web, path)
        self.clients.append(s)
        return s

    def chan(self):
        c = Chan(self.web)
        self.clients.append(c)
        return c


class HttpTransportSessions(WebTestCase):
    def test_create_data_stream_and_destroy(self):
        self.ctl.call("config_set", set={"web.router_tag": "?r"})      # a 2-byte tag, as in the vector
        s = self.session()
        headers, body = s.create()
        self.assertEqual(headers["content-length"], "25")
        self.assertEqual(headers["content-type"], "application/octet-stream")
        self.assertEqual(body, with_sid(V.H2_CREATE_RESP_BODY, s.sid)[:-2] + b"?r")
        self.assertEqual(s.tag, "?r")
        # The login in a data POST; the POST is answered with a data token.
        self.assertEqual(s.send_kwp(V.R3_LOGIN), with_sid(V.H4_DATA_TOKEN, s.sid))
        status, _reason, headers, lines = s.open_stream()
        self.assertEqual((status, headers.get("transfer-encoding"), "content-length" in headers),
                         (200, "chunked", False))
        # The first chunk: the endless data message, then the login answer that waited.
        self.assertEqual(s.stream_kwp(), V.W2_LOGIN_STANDARD)
        s.send_kwp(barrier("c1"))
        self.assertEqual(F.decode_message(s.stream_kwp()).response, (200, "OK"))
        self.ctl.wait({"layer": "note", "kind": "established"})
        status, _reason, _h, body = s.destroy()
        self.assertEqual((status, body), (200, with_sid(V.H7_DESTROY_RESP, s.sid)))
        self.assertEqual(s.rx.read_chunk(), b"")            # the stream ends with the zero-size chunk
        self.ctl.wait({"layer": "note", "kind": "http_destroyed"})
        self.assertEqual(self.ctl.call("conns")["conns"], [])
        self.assertEqual(self.ctl.call("http_sessions")["sessions"], [])
        kinds = [f["kind"] for f in self.ctl.call("frames", where={"layer": "http", "dir": "in"})["frames"]]
        self.assertEqual(kinds, ["http_create", "http_data", "http_stream_token", "http_data", "http_destroy"])
        self.assertEqual(self.ctl.call("errors")["errors"], [])

    def test_data_tokens(self):
        s = self.session()
        s.create()
        s.send_kwp(V.R3_LOGIN)
        self.assertEqual(s.token_kwp(), V.W2_LOGIN_STANDARD)       # bytes waiting: answered at once
        # A token with nothing to send is held until there is.
        s.rx.post(s.target(), TSM.request(TSM.DATA_TOKEN, s.sid))
        self.ctl.wait({"kind": "http_token"}, count=2)
        s.send_kwp(V.R1_KEEPALIVE_V3)
        status, _r, _h, body = s.rx.read_response()
        self.assertEqual((status, body), (200, TSM.data(s.sid, V.W1_KEEPALIVE_RESP)))
        self.assertEqual(body[:12].hex(), "039400010000000c" + (22 + 20).to_bytes(4, "big").hex())
        # With a poll time-out an idle token is answered with an empty data message.
        self.ctl.call("config_set", set={"web.poll_timeout_ms": 50})
        self.assertEqual(s.token_kwp(), b"")
        # A destroy answers a held token the same way.
        self.ctl.call("config_set", set={"web.poll_timeout_ms": 0})
        s.rx.post(s.target(), TSM.request(TSM.DATA_TOKEN, s.sid))
        self.ctl.wait({"kind": "http_token"}, count=4)
        self.assertEqual(s.destroy()[0], 200)
        self.assertEqual(s.rx.read_response()[3], TSM.data(s.sid))

    def test_requests_are_handled_by_session_not_by_socket(self):
        a, b = self.session(), self.session()
        a.create()
        b.create()
        # b's login travels over a's socket, a's over b's (each is closed once, by its session).
        b.tx, a.tx = a.tx, b.tx
        a.send_kwp(build_login("ca"))
        b.send_kwp(build_login("cb"))
        self.assertEqual(F.decode_message(a.token_kwp()).response, (200, "OK"))
        self.assertEqual(F.decode_message(b.token_kwp()).response, (200, "OK"))
        clients = sorted((c["client"], c["stack"]) for c in self.ctl.call("conns")["conns"])
        self.assertEqual(clients, [("ca", "tcp,http"), ("cb", "tcp,http")])

    def test_stream_ends(self):
        s = self.session()
        s.create()
        s.send_kwp(V.R3_LOGIN)
        s.open_stream()
        s.stream_kwp()
        sid = s.sid
        self.ctl.call("http_end_stream", sid=sid)
        self.assertEqual(s.rx.read_chunk(), b"")
        with self.assertRaises(Exception) as cm:
            self.ctl.call("http_end_stream", sid=sid)
        self.assertEqual(cm.exception.code, "state")
        # After N streamed bytes the router ends the stream itself.
        self.ctl.call("config_set", set={"web.stream_end_after_bytes": 1})
        s._stream_started = False
        s.open_stream()
        s.send_kwp(V.R1_KEEPALIVE_V3)
        self.assertEqual(s.stream_kwp(), V.W1_KEEPALIVE_RESP)
        self.assertEqual(s.rx.read_chunk(), b"")

    def test_errors(self):
        s = self.session()
        s.create()
        c = self.chan()
        rows = [
            # what is sent, the status line's code and reason
            (("/" + s.tag, TSM.request(TSM.DATA_TOKEN, 999)), 400, "Transport session not found"),
            (("/elsewhere", TSM.request(TSM.CREATE)), 404, "Not Found"),
        ]
        for (target, body), code, reason in rows:
            with self.subTest(reason=reason):
                c.post(target, body)
                status, got, headers, rbody = c.read_response()
                self.assertEqual((status, got, headers["content-length"], rbody), (code, reason, "0", b""))
        self.ctl.call("http_fail", sid=s.sid, code=503, reason="Service Unavailable")
        s.tx.post(s.target(), TSM.data(s.sid, V.R1_KEEPALIVE_V3))
        self.assertEqual(s.tx.read_response()[:2], (503, "Service Unavailable"))
        # Any answer at all: here a destroy response with a response option of 400 and session id 0.
        body = TSM.build(TSM.DESTROY_RESP, 0, response=(400, "Bad"))
        raw = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body
        self.ctl.call("http_fail", sid=s.sid, raw=raw.hex())
        s.tx.post(s.target(), TSM.data(s.sid, V.R1_KEEPALIVE_V3))
        self.assertEqual(s.tx.read_response()[3], body)
        self.assertEqual(body[12:21].hex(), "080900000190" + b"Bad".hex())
        self.ctl.call("config_set", set={"web.max_sessions": 1})
        c.post("/", TSM.request(TSM.CREATE))
        self.assertEqual(c.read_response()[:2], (400, "Max Num Transport Sessions Exceeded"))
        # A rule answers a request kind with any status.
        self.ctl.call("rule", match={"kind": "http_data"}, do=[{"error": {"code": 503, "text": "Busy"}}])
        s.tx.post(s.target(), TSM.data(s.sid, V.R1_KEEPALIVE_V3))
        self.assertEqual(s.tx.read_response()[:2], (503, "Busy"))

    def test_the_router_closes_a_session(self):
        s = self.session()
        s.create()
        s.send_kwp(V.R3_LOGIN)
        s.token_kwp()
        conn = self.ctl.call("conns")["conns"][0]
        self.assertEqual(len(conn["socks"]), 2)
        self.assertEqual(self.ctl.call("close", conn=conn["conn"])["closed"], [conn["conn"]])
        self.assertTrue(s.tx.closed_by_peer())
        self.assertTrue(s.rx.closed_by_peer())
        self.assertEqual(self.ctl.call("http_sessions")["sessions"], [])

    def test_malformed_requests_are_refused_and_closed(self):
        rows = [
            ("http", b"POST /\r\nHost: x\r\n\r\n"),                              # no version
            ("http", b"POST / HTTP/1.1\r\nHost: x\r\n\r\n"),                     # no Content-Length
            ("http", b"POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n"),
            ("tsm_proto", b"POST / HTTP/1.1\r\nContent-Length: 22\r\n\r\n" + V.R1_KEEPALIVE_V3 + bytes(10)),
        ]
        for rule, raw in rows:
            with self.subTest(raw=raw[:30]):
                since = self.ctl.call("mark")["seq"]
                c = self.chan()
                c.send(raw)
                self.assertEqual(c.read_head()[0], 400)
                self.assertTrue(c.closed_by_peer())
                errs = self.ctl.call("errors", since=since, kinds=["decode"])["errors"]
                self.assertEqual([e["rule"] for e in errs], [rule])
        self.ctl.call("record_clear")

    def test_http_1_0(self):
        s = self.session()
        s.create()
        s.tx.post(s.target(), TSM.data(s.sid, V.R3_LOGIN), minor=0)
        self.assertEqual(s.tx.read_head()[3][0], "HTTP/1.0 200 OK")
        self.ctl.call("config_set", set={"web.http10_close": True})
        s.tx.post(s.target(), TSM.data(s.sid, V.R1_KEEPALIVE_V3), minor=0)
        self.assertEqual(s.tx.read_response()[0], 200)
        self.assertTrue(s.tx.closed_by_peer())
        # The session outlives its socket: the client re-opens one.
        s.tx.close()
        s.tx = Chan(self.web)
        self.assertEqual(s.token_kwp()[:len(V.W2_LOGIN_STANDARD)], V.W2_LOGIN_STANDARD)

    def test_requests_the_library_would_not_write_are_noted(self):
        s = self.session()
        s.create()
        rows = [
            # check, target, body, extra header lines put before Host
            ("HTTP-2", "/", TSM.data(s.sid, V.R1_KEEPALIVE_V3), None),
            ("HTTP-1", s.target(), TSM.data(s.sid, V.R1_KEEPALIVE_V3)[:8] + b"\x00\x00\x00\x30"
             + TSM.data(s.sid, V.R1_KEEPALIVE_V3)[12:], None),
            ("HTTP-3", s.target(), TSM.data(s.sid, V.R1_KEEPALIVE_V3), "X-First: 1\r\n"),
        ]
        for check, target, body, before in rows:
            with self.subTest(check=check):
                since = self.ctl.call("mark")["seq"]
                if before is None:
                    s.tx.post(target, body)
                else:
                    head = (f"POST {target} HTTP/1.1\r\n{before}Host: localhost\r\nCache-Control: no-cache\r\n"
                            f"Content-Type: application/octet-stream\r\nContent-Length: {len(body)}\r\n\r\n")
                    s.tx.send(head.encode() + body)
                self.assertEqual(s.tx.read_response()[0], 200)
                self.assertEqual(self.nonconformance(since), [check])
        self.ctl.call("record_clear")


class WebSocketFront(WebTestCase):
    def upgrade(self, **kw):
        c = self.chan()
        c.upgrade(**kw)
        return c

    def test_upgrade_frames_and_close(self):
        c = self.upgrade(key=V.H8_WS_KEY, protocols=(SUBPROTOCOL, "other"))
        head = []
        while True:
            line = c.read_line()
            if not line:
                break
            head.append(line.decode())
        self.assertEqual(head, ["HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade",
                                f"Sec-WebSocket-Accept: {V.H8_WS_ACCEPT}", f"Sec-WebSocket-Protocol: {SUBPROTOCOL}"])
        c.send_frame(V.R3_LOGIN, mask=None)                  # unmasked client frames are taken too
        h, payload = c.recv_frame()
        self.assertEqual((h["opcode"], h["fin"], h["masked"], payload), (2, True, False, V.W2_LOGIN_STANDARD))
        c.send(V.H9_WS_CLIENT_R1)
        frame = c.read_exact(2 + len(V.W1_KEEPALIVE_RESP))
        self.assertEqual(frame, V.H10_WS_ROUTER_HEAD + V.W1_KEEPALIVE_RESP)
        # One message over a final frame and its continuation: read, and noted.
        since = self.ctl.call("mark")["seq"]
        c.send_frame(V.R1_KEEPALIVE_V3[:5], fin=False)
        c.send_frame(V.R1_KEEPALIVE_V3[5:], opcode=WS.OP_CONT)
        self.assertEqual(c.recv_frame()[1], V.W1_KEEPALIVE_RESP)
        self.assertEqual(self.nonconformance(since), ["WS-2", "WS-2"])
        c.send(V.H11_WS_CLOSE)
        h, payload = c.recv_frame()
        self.assertEqual((h["opcode"], payload), (WS.OP_CLOSE, b""))
        self.assertTrue(c.closed_by_peer())
        self.ctl.wait({"layer": "ws", "kind": "ws_close"})
        self.ctl.call("record_clear")

    def test_frames_that_end_inside_a_message_are_noted(self):
        c = self.upgrade()
        c.read_head()
        c.send_frame(V.R1_KEEPALIVE_V3[:7])
        c.send_frame(V.R1_KEEPALIVE_V3[7:])
        self.assertEqual(c.recv_frame()[1], V.W1_KEEPALIVE_RESP)
        self.assertEqual(self.nonconformance(), ["WS-3"])
        c.send_frame(b"ping!", opcode=WS.OP_PING)
        h, payload = c.recv_frame()
        self.assertEqual((h["opcode"], payload), (WS.OP_PONG, b"ping!"))
        self.ctl.call("record_clear")

    def test_bad_frames_close_the_connection(self):
        rows = [("ws_length", bytes.fromhex("82ff00000001000000000102030401")),
                ("ws_opcode", bytes.fromhex("8300")), ("ws_control", bytes.fromhex("09810102030404"))]
        for rule, raw in rows:
            with self.subTest(rule=rule):
                since = self.ctl.call("mark")["seq"]
                c = self.upgrade()
                c.read_head()
                c.send(raw)
                self.assertTrue(c.closed_by_peer())
                errs = self.ctl.call("errors", since=since)["errors"]
                self.assertEqual([e["rule"] for e in errs], [rule])
        self.ctl.call("record_clear")

    def test_upgrade_modes_and_subprotocols(self):
        rows = [
            # settings, offered subprotocols, the status, the subprotocol answered
            ({}, ("b", "a"), 101, "b"),
            ({"web.ws_subprotocol": "a"}, ("b", "a"), 101, "a"),
            ({"web.ws_subprotocol": "a"}, ("b",), 400, None),
            ({"web.ws": "reject"}, (SUBPROTOCOL,), 404, None),
        ]
        for settings, offered, status, sub in rows:
            with self.subTest(settings=settings, offered=offered):
                self.ctl.call("reset")
                if settings:
                    self.ctl.call("config_set", set=settings)
                c = self.upgrade(protocols=offered)
                got, _reason, headers, _lines = c.read_head()
                self.assertEqual((got, headers.get("sec-websocket-protocol")), (status, sub))
        # Ignored: the upgrade is recorded and never answered.
        self.ctl.call("config_set", set={"web.ws": "ignore"})
        c = self.upgrade()
        self.ctl.wait({"kind": "ws_upgrade"})
        with self.assertRaises(TimeoutError):
            c.read_line(timeout=0.3)

    def test_a_key_that_is_not_16_bytes_is_noted(self):
        c = self.upgrade(key="A" * 24)
        self.assertEqual(c.read_head()[0], 101)
        self.assertEqual(self.nonconformance(), ["WS-1"])
        self.ctl.call("record_clear")

    def test_ws_send_writes_any_frame(self):
        c = self.upgrade()
        c.read_head()
        c.send_frame(V.R3_LOGIN)
        c.recv_frame()
        conn = self.ctl.call("conns")["conns"][0]["conn"]
        rows = [
            ({"opcode": 9, "hex": "6869"}, "89026869"),
            ({"hex": "0102", "mask": "0a0b0c0d"}, "82820a0b0c0d0b09"),
            ({"hex": "01", "fin": False, "form": 64}, "027f000000000000000101"),
            ({"hex": "01", "length": 200, "form": 16}, "827e00c801"),
        ]
        for args, want in rows:
            with self.subTest(args=args):
                self.ctl.call("ws_send", conn=conn, **args)
                got = c.read_exact(len(want) // 2)
                self.assertEqual(got.hex(), want)
        with self.assertRaises(Exception):
            self.ctl.call("ws_send", conn=conn, hex="00", mask="01")


class RandomInput(WebTestCase):
    """Bytes no client would send: the fronts record what they cannot read and close,
    and never fail inside (the fixture checks that no internal error was recorded)."""

    def test_random_bytes_never_break_the_fronts(self):
        import random
        import socket
        rnd = random.Random(19)
        zaddr = self.ctl.call("listen", kind="tcp", opts={"compress": True})["addr"].rsplit(":", 1)
        targets = [self.web, (zaddr[0], int(zaddr[1]))]
        heads = [b"", b"POST / HTTP/1.1\r\nContent-Length: 30\r\n\r\n", b"GET / HTTP/1.1\r\nUpgrade: websocket\r\n"
                 b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"]
        since = self.ctl.call("mark")["seq"]
        n = 0
        for i in range(60):
            addr = targets[i % 2]
            data = (heads[rnd.randrange(3)] if addr == self.web else b"") + rnd.randbytes(rnd.randrange(1, 400))
            s = socket.create_connection(addr, timeout=10)
            s.sendall(data)
            s.close()
            n += 1
        # Every socket has ended (one close or reset each), so every byte of it has been handled.
        self.ctl.wait({"layer": "tcp", "kind": "glob:[cr]*"}, since=since, count=n, timeout_ms=20000)
        self.ctl.call("record_clear")
