"""One accepted TCP socket: its byte layers (TLS, or compression below the web
framing) and the consumer of its bytes, which is a KWP connection (tcp and tls
listeners) or the web front (web and webs listeners).

The socket records its TCP events (accept, EOF, close, reset) and its TLS events.
For a tcp or tls listener it is also the connection's link."""

import asyncio
import socket
import struct

from .layers import LayerError


def set_rst(transport):
    sock = transport.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass


class Sock(asyncio.Protocol):
    def __init__(self, proc, listener, policy="accept"):
        self.proc = proc
        self.listener = listener
        self.router = listener.router
        self.policy = policy
        self.id = proc.next_id("sock")
        self.transport = None
        self.peer = None
        self.layers = []         # bottom to top
        self.upper = None        # on_bytes, on_eof, on_lost
        self.conn = None         # the KWP connection named in this socket's record entries
        self.closed = False
        self.closed_by_router = False
        self.paused = set()
        self.pending_removal = None

    # ---- asyncio.Protocol ----

    def connection_made(self, transport):
        self.transport = transport
        peer = transport.get_extra_info("peername")
        self.peer = f"{peer[0]}:{peer[1]}" if peer and len(peer) >= 2 else str(peer)
        self.proc.socks[self.id] = self
        sock = transport.get_extra_info("socket")
        if sock is not None:
            try:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            except OSError:
                pass
        try:
            self.listener.on_accept(self)
        except Exception as e:
            self.proc.internal_error("accept", e)

    def data_received(self, data):
        if self.closed:
            return
        try:
            self.feed(data)
        except Exception as e:
            self.proc.internal_error("data_received", e)

    def eof_received(self):
        self.event("tcp", "eof", {})
        if self.upper is not None:
            try:
                self.upper.on_eof()
            except Exception as e:
                self.proc.internal_error("eof_received", e)
        return True

    def connection_lost(self, exc):
        was_closed = self.closed
        self.closed = True
        self.proc.socks.pop(self.id, None)
        for layer in self.layers:
            if hasattr(layer, "free"):
                layer.free()
        if not was_closed:
            if isinstance(exc, ConnectionResetError):
                self.event("tcp", "reset", {"by": "peer"})
            else:
                self.event("tcp", "close", {"by": "peer"})
        if self.upper is not None:
            try:
                self.upper.on_lost(self)
            except Exception as e:
                self.proc.internal_error("connection_lost", e)

    # ---- record ----

    def base(self, layer, kind, direction):
        return {"router": self.router.name, "conn": None if self.conn is None else self.conn.id, "sock": self.id,
                "dir": direction, "layer": layer, "kind": kind}

    def event(self, layer, kind, d, direction="in", raw=None):
        e = self.base(layer, kind, direction)
        e["d"] = d
        return self.proc.record.add(e, raw)

    def tls_event(self, kind, d):
        self.event("tls", kind, d, "out" if d.get("by") == "router" else "in")

    def layer_error(self, err):
        e = self.event(err.layer, "error", {"rule": err.rule, "detail": err.detail})
        self.proc.record.error("decode", seq=e["seq"], conn=None if self.conn is None else self.conn.id,
                               rule=err.rule, detail=err.detail)

    # ---- bytes in ----

    def feed(self, data, start=0):
        """Bytes from below layer `start`, up through the layers to the consumer."""
        i = start
        while i < len(self.layers):
            layer = self.layers[i]
            try:
                data = layer.decode(data)
            except LayerError as e:
                self.layer_error(e)
                self.close("fin")
                return
            if getattr(layer, "removal_pending", False) and self.pending_removal is None:
                self.pending_removal = layer
                if data:
                    self.feed(data, i + 1)
                delay = layer.removal_delay_ms()
                if delay > 0:
                    asyncio.get_running_loop().call_later(delay / 1000.0, self._remove, layer)
                else:
                    self._remove(layer)
                return
            if not data:
                return
            i += 1
        if self.upper is not None and not self.closed:
            self.upper.on_bytes(data)

    def _remove(self, layer):
        """The TLS downgrade: answer the close_notify, drop the layer, and hand the plain
        bytes that followed it to what was above it."""
        if self.closed or layer not in self.layers:
            return
        try:
            rest = layer.finish_downgrade()
            idx = self.layers.index(layer)
            del self.layers[idx]
            self.pending_removal = None
            conn, compress = layer.downgrade
            layer.downgrade = None
            conn.downgraded(compress)
            if rest:
                self.feed(rest, idx)
        except Exception as e:
            self.proc.internal_error("downgrade", e)

    # ---- bytes out ----

    def write_below(self, layer, data):
        """Bytes a layer sends (a handshake, a close_notify): through the layers beneath it."""
        self._write_from(self.layers.index(layer), data)

    def _write_from(self, idx, data):
        for layer in reversed(self.layers[:idx]):
            data = layer.encode(data)
            if not data:
                return
        if self.transport is not None and not self.closed and data:
            self.transport.write(data)

    # ---- the link interface (for the KWP connection of a tcp or tls listener) ----

    @property
    def sock_id(self):
        return self.id

    def sock_ids(self):
        return [self.id]

    def stack_names(self):
        return ["tcp"] + [layer.name for layer in self.layers]

    def has_tls(self):
        return self.tls_layer() is not None

    def tls_layer(self):
        return next((layer for layer in self.layers if hasattr(layer, "finish_downgrade")), None)

    def expect_downgrade(self, conn, compress):
        self.tls_layer().expect_downgrade(conn, compress)

    def write(self, data):
        self._write_from(len(self.layers), data)

    def pause_reading(self, reason="conn"):
        self.paused.add(reason)
        if self.transport is not None and not self.closed:
            try:
                self.transport.pause_reading()
            except Exception:
                pass

    def resume_reading(self, reason="conn"):
        self.paused.discard(reason)
        if not self.paused and self.transport is not None and not self.closed:
            try:
                self.transport.resume_reading()
            except Exception:
                pass

    def close(self, how="fin", by_conn=None):
        if self.closed:
            return
        self.closed = True
        self.closed_by_router = True
        self.event("tcp", "reset" if how == "rst" else "close", {"by": "router", "how": how}, "out")
        if self.transport is None:
            return
        if how == "rst":
            set_rst(self.transport)
            self.transport.abort()
        else:
            self.transport.close()

    def describe(self):
        return {"sock": self.id, "peer": self.peer, "listener": self.listener.id, "stack": self.stack_names(),
                "conn": None if self.conn is None else self.conn.id}


class ConnUpper:
    """The consumer of a tcp or tls socket's bytes: its one KWP connection."""

    def __init__(self, conn):
        self.conn = conn

    def on_bytes(self, data):
        self.conn.on_bytes(data)

    def on_eof(self):
        self.conn.on_eof()

    def on_lost(self, _sock):
        self.conn.link_lost()
