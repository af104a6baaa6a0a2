"""A KWP client for the transport tests: TLS on memory BIOs over a plain socket (so
that a test can put its close_notify and the first plain bytes into one TCP
segment), raw deflate in both directions, switched on where the test says."""

import socket
import ssl
import time
import zlib

from ..codec import framing as F

TIMEOUT = 10.0


def recv_chunk(sock, end):
    """The next bytes from the router before the monotonic deadline `end`."""
    left = end - time.monotonic()
    if left <= 0:
        raise TimeoutError("nothing more from the router")
    sock.settimeout(left)
    chunk = sock.recv(65536)
    if not chunk:
        raise ConnectionError("router closed the connection")
    return chunk


class StreamClient:
    def __init__(self, addr, tls_ctx=None, server_hostname="localhost"):
        self.sock = socket.create_connection(addr, timeout=TIMEOUT)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.tls = None
        self.raw_in = bytearray()          # bytes received below TLS, not yet given to it
        self.plain = bytearray()           # bytes above TLS (and below deflate)
        self.inflater = None
        self.deflater = None
        self.splitter = F.Splitter()
        self.msgs = []
        if tls_ctx is not None:
            self.inc, self.out = ssl.MemoryBIO(), ssl.MemoryBIO()
            self.tls = tls_ctx.wrap_bio(self.inc, self.out, server_hostname=server_hostname)
            self._handshake()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    # ---- below ----

    def _recv_raw(self, end):
        return recv_chunk(self.sock, end)

    def _flush_tls(self):
        data = self.out.read()
        if data:
            self.sock.sendall(data)

    def _handshake(self):
        end = time.monotonic() + TIMEOUT
        while True:
            try:
                self.tls.do_handshake()
                self._flush_tls()
                return
            except ssl.SSLWantReadError:
                self._flush_tls()
                self.inc.write(self._recv_raw(end))

    def compress(self):
        """Deflate from the next byte on, both directions."""
        self.inflater = zlib.decompressobj(-15)
        self.deflater = zlib.compressobj(6, zlib.DEFLATED, -13)

    # ---- sending ----

    def encode(self, data):
        if self.deflater is not None:
            data = self.deflater.compress(data) + self.deflater.flush(zlib.Z_SYNC_FLUSH)
        return data

    def send(self, data, raw=False):
        """KWP bytes through deflate (unless `raw`) and TLS (while it is up)."""
        if not raw:
            data = self.encode(data)
        if self.tls is not None:
            self.tls.write(data)
            self._flush_tls()
        else:
            self.sock.sendall(data)

    # ---- receiving ----

    def _take_plain(self, data):
        if self.inflater is not None:
            data = self.inflater.decompress(data)
        msgs, err = self.splitter.feed(data)
        if err:
            raise err
        self.msgs.extend(msgs)

    def _pump(self, end):
        chunk = self._recv_raw(end)
        if self.tls is None:
            self._take_plain(chunk)
            return
        self.inc.write(chunk)
        while True:
            try:
                data = self.tls.read(65536)
            except ssl.SSLWantReadError:
                return
            if not data:
                raise ConnectionError("TLS closed by the router")
            self._take_plain(data)

    def recv(self, timeout=TIMEOUT):
        end = time.monotonic() + timeout
        while not self.msgs:
            self._pump(end)
        return self.msgs.pop(0)

    def recv_decoded(self, timeout=TIMEOUT):
        return F.decode_message(self.recv(timeout))

    # ---- the downgrade ----

    def downgrade(self, then=b"", compress=False, timeout=TIMEOUT):
        """Close TLS: the close_notify and `then` (plain KWP bytes, deflated when
        `compress`) in one TCP segment; then wait for the router's close_notify.
        Returns how long the router took to answer it, in seconds."""
        try:
            self.tls.unwrap()
        except ssl.SSLWantReadError:
            pass
        close_notify = self.out.read()
        tls, self.tls = self.tls, None
        if compress:
            self.compress()
        t0 = time.monotonic()
        self.sock.sendall(close_notify + (self.encode(then) if then else b""))
        end = t0 + timeout
        while True:
            try:
                tls.unwrap()
                break
            except ssl.SSLWantReadError:
                self.inc.write(self._recv_raw(end))
        took = time.monotonic() - t0
        rest = self.inc.read()
        if rest:
            self._take_plain(rest)
        return took
