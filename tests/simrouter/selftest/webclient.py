"""A raw HTTP and WebSocket client for the router's web front tests: it writes the
requests the way the library's templates lay them out and reads responses and
frames byte by byte, so that a test sees exactly what the router sent. Every wait
is bounded."""

import base64
import os
import socket
import ssl
import time

from ..codec import framing as F
from ..codec import tsm as TSM
from ..codec import ws as WS
from .streamclient import recv_chunk

TIMEOUT = 10.0
COMMON = "Cache-Control: no-cache\r\nContent-Type: application/octet-stream\r\nContent-Length: "


class Chan:
    """One socket to a web listener (plain, or TLS with `tls_ctx`)."""

    def __init__(self, addr, tls_ctx=None, server_hostname="localhost"):
        self.sock = socket.create_connection(addr, timeout=TIMEOUT)
        if tls_ctx is not None:
            self.sock = tls_ctx.wrap_socket(self.sock, server_hostname=server_hostname)
        self.buf = bytearray()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self, end):
        self.buf += recv_chunk(self.sock, end)

    def read_exact(self, n, timeout=TIMEOUT):
        end = time.monotonic() + timeout
        while len(self.buf) < n:
            self._fill(end)
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def read_line(self, timeout=TIMEOUT):
        end = time.monotonic() + timeout
        while b"\r\n" not in self.buf:
            self._fill(end)
        i = self.buf.index(b"\r\n")
        out = bytes(self.buf[:i])
        del self.buf[:i + 2]
        return out

    def closed_by_peer(self, timeout=TIMEOUT):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                self._fill(end)
            except (ConnectionError, OSError):
                return True
            except TimeoutError:
                return False
        return False

    # ---- HTTP ----

    def post(self, target, body, minor=1, host="localhost", extra=""):
        head = f"POST {target} HTTP/1.{minor}\r\nHost: {host}\r\n{extra}{COMMON}{len(body)}\r\n\r\n"
        self.send(head.encode("latin-1") + body)
        return head.encode("latin-1")

    def read_head(self, timeout=TIMEOUT):
        """(status, reason, {lower-case name: value}, [raw lines])."""
        lines = []
        while True:
            ln = self.read_line(timeout)
            if not ln:
                break
            lines.append(ln.decode("latin-1"))
        version, status, reason = (lines[0].split(" ", 2) + [""])[:3]
        headers = {}
        for ln in lines[1:]:
            n, _, v = ln.partition(":")
            headers[n.strip().lower()] = v.strip()
        return int(status), reason, headers, lines

    def read_response(self, timeout=TIMEOUT):
        status, reason, headers, lines = self.read_head(timeout)
        body = self.read_exact(int(headers.get("content-length", "0")), timeout)
        return status, reason, headers, body

    def read_chunk(self, timeout=TIMEOUT):
        size_line = self.read_line(timeout)
        n = int(size_line, 16)
        data = self.read_exact(n, timeout)
        if self.read_exact(2, timeout) != b"\r\n":
            raise AssertionError("chunk without its CR LF")
        return data

    # ---- WebSocket ----

    def upgrade(self, path="/", protocols=("kwp.transport.invalid",), key=None, extra=""):
        key = key or base64.b64encode(os.urandom(16)).decode()
        lines = [f"GET {path} HTTP/1.1", "Host: localhost", "Upgrade: websocket", "Connection: Upgrade",
                 f"Sec-WebSocket-Key: {key}"]
        if protocols:
            lines.append("Sec-WebSocket-Protocol: " + ", ".join(protocols))
        lines.append("Sec-WebSocket-Version: 13")
        self.send(("\r\n".join(lines) + "\r\n" + extra + "\r\n").encode())
        return key

    def send_frame(self, payload, mask=b"\x01\x02\x03\x04", opcode=WS.OP_BINARY, fin=True):
        self.send(WS.frame(payload, opcode, fin, mask))

    def recv_frame(self, timeout=TIMEOUT):
        """(header dict, payload) of the next frame from the router."""
        end = time.monotonic() + timeout
        while True:
            h = WS.parse_header(self.buf)
            if h is not None and len(self.buf) >= h["hlen"] + h["length"]:
                break
            self._fill(end)
        payload = bytes(self.buf[h["hlen"]:h["hlen"] + h["length"]])
        del self.buf[:h["hlen"] + h["length"]]
        return h, WS.unmask(payload, h["mask"])


class HttpSession:
    """A KWP session over the two HTTP protocols: a transmit channel for the create
    and the data POSTs, a receive channel for tokens."""

    def __init__(self, addr, path="/", tls_ctx=None):
        self.addr = addr
        self.path = path
        self.tls_ctx = tls_ctx
        self.tx = Chan(addr, tls_ctx)
        self.rx = None
        self.sid = None
        self.tag = None
        self.splitter = F.Splitter()
        self.msgs = []

    def close(self):
        for c in (self.tx, self.rx):
            if c is not None:
                c.close()

    def create(self):
        self.tx.post(self.path, TSM.request(TSM.CREATE))
        status, _reason, headers, body = self.tx.read_response()
        assert status == 200, (status, body)
        msg = TSM.parse(body)
        self.sid = msg["sid"]
        self.tag = msg["extra"][1:1 + msg["extra"][0]].decode()
        return headers, body

    def target(self):
        return self.path + self.tag

    def send_kwp(self, data):
        """A data POST; returns the data token's body."""
        self.tx.post(self.target(), TSM.data(self.sid, data))
        status, _reason, _h, body = self.tx.read_response()
        assert status == 200, (status, body)
        return body

    def open_stream(self):
        self.rx = self.rx or Chan(self.addr, self.tls_ctx)
        self.rx.post(self.target(), TSM.request(TSM.STREAM_TOKEN, self.sid))
        return self.rx.read_head()

    def stream_kwp(self, timeout=TIMEOUT):
        """The next complete KWP message from the stream: the first chunk starts with
        the 22-byte data header, later chunks are KWP bytes."""
        end = time.monotonic() + timeout
        while not self.msgs:
            chunk = self.rx.read_chunk(max(0.01, end - time.monotonic()))
            if not getattr(self, "_stream_started", False):
                assert chunk[:22] == TSM.stream_head(self.sid), chunk[:22].hex()
                chunk = chunk[22:]
                self._stream_started = True
            msgs, err = self.splitter.feed(chunk)
            assert err is None, err
            self.msgs.extend(msgs)
        return self.msgs.pop(0)

    def token_kwp(self, timeout=TIMEOUT):
        """One data token on the receive channel; the KWP bytes of its answer."""
        self.rx = self.rx or Chan(self.addr, self.tls_ctx)
        self.rx.post(self.target(), TSM.request(TSM.DATA_TOKEN, self.sid))
        status, _reason, _h, body = self.rx.read_response(timeout)
        assert status == 200, (status, body)
        msg = TSM.parse(body)
        assert msg["type"] == TSM.DATA, msg
        return msg["data"]

    def destroy(self):
        self.tx.post(self.target(), TSM.request(TSM.DESTROY, self.sid))
        return self.tx.read_response()


def client_tls_context(ca_file):
    ctx = ssl.create_default_context(cafile=ca_file)
    return ctx
