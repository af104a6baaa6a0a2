"""Listeners: loopback-only listening sockets with their front (tcp, tls, web, webs),
their options and accept policies."""

import asyncio
import ipaddress
import socket

from . import tls as TLS
from .conn import Conn
from .sock import ConnUpper, Sock

KINDS = ("tcp", "tls", "web", "webs")
POLICIES = ("accept", "hold", "close", "rst", "refuse")
OPT_KEYS = {"rcvbuf", "sndbuf", "compress", "tls", "web", "krb5", "psk_front"}


class ListenError(Exception):
    pass


def parse_addr(addr):
    """(family, host, port) of "127.0.0.1:0" or "[::1]:0"; loopback addresses only."""
    if not isinstance(addr, str) or ":" not in addr:
        raise ListenError(f"bad address {addr!r}")
    if addr.startswith("["):
        end = addr.find("]")
        if end < 0 or addr[end + 1:end + 2] != ":":
            raise ListenError(f"bad address {addr!r}")
        host, port = addr[1:end], addr[end + 2:]
    else:
        host, port = addr.rsplit(":", 1)
    try:
        ip = ipaddress.ip_address(host)
        port = int(port)
    except ValueError:
        raise ListenError(f"bad address {addr!r}: a numeric loopback address and a port are required") from None
    if not ip.is_loopback:
        raise ListenError(f"address {host} is not a loopback address")
    if not 0 <= port <= 65535:
        raise ListenError(f"bad port {port}")
    return (socket.AF_INET6 if ip.version == 6 else socket.AF_INET), host, port


class Listener:
    def __init__(self, proc, router, kind, addr, opts=None):
        if kind not in KINDS:
            raise ListenError(f"unknown listener kind '{kind}'")
        opts = opts or {}
        if not isinstance(opts, dict):
            raise ListenError("'opts' is an object")
        unknown = set(opts) - OPT_KEYS
        if unknown:
            raise ListenError(f"unknown listener option '{sorted(unknown)[0]}'")
        self.tls_ctx = check_opts(kind, opts)
        self.family, self.host, self.port = parse_addr(addr)
        self.proc = proc
        self.router = router
        self.kind = kind
        self.opts = opts
        self.id = proc.next_id("listener")
        self.server = None
        self.policy = "accept"
        self.policy_count = 0
        self.accepted = 0

    @property
    def addr(self):
        return f"[{self.host}]:{self.port}" if self.family == socket.AF_INET6 else f"{self.host}:{self.port}"

    def describe(self):
        return {"id": self.id, "kind": self.kind, "addr": self.addr, "router": self.router.name,
                "policy": self.policy, "listening": self.server is not None, "accepted": self.accepted}

    async def start(self):
        sock = socket.socket(self.family, socket.SOCK_STREAM)
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if "rcvbuf" in self.opts:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, int(self.opts["rcvbuf"]))
            if "sndbuf" in self.opts:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, int(self.opts["sndbuf"]))
            sock.bind((self.host, self.port))
            sock.listen(128)
            sock.setblocking(False)
        except OSError as e:
            sock.close()
            raise ListenError(f"cannot listen on {self.addr}: {e}") from None
        self.port = sock.getsockname()[1]
        self.server = await asyncio.get_running_loop().create_server(self._factory, sock=sock)

    def _factory(self):
        self.accepted += 1
        policy = "accept"
        if self.policy in ("hold", "close", "rst"):
            policy = self.policy
            if self.policy_count > 0:
                self.policy_count -= 1
                if self.policy_count == 0:
                    self.policy = "accept"
        return Sock(self.proc, self, policy)

    def on_accept(self, sock):
        """A new socket: its layers and its consumer, the accept record, the policy."""
        if self.kind in ("tls", "webs"):
            sock.layers.append(TLS.new_layer(sock, self.tls_ctx, self.opts["tls"]))
        conn = None
        if self.kind in ("tcp", "tls"):
            conn = Conn(self.proc, self, sock, sock.policy)
            sock.conn = conn
            sock.upper = ConnUpper(conn)
        else:
            from .web import WebFront, wcfg
            if self.opts.get("compress") and wcfg(self, "compress_layer") == "below":
                from .deflate import DeflateLayer
                sock.layers.append(DeflateLayer())
            sock.upper = WebFront(sock, self)
        sock.event("tcp", "accept", {"peer": sock.peer, "listener": self.id, "policy": sock.policy,
                                     "kind": self.kind})
        if sock.policy in ("close", "rst"):
            (conn or sock).close(sock.policy)
            return
        if sock.policy == "hold":
            if conn is not None:
                conn.closing = True
            sock.pause_reading("hold")
            return
        if conn is not None:
            if self.opts.get("compress"):
                conn.start_compression("first_byte")
            conn.start()

    async def set_policy(self, policy, count=0):
        if policy not in POLICIES:
            raise ListenError(f"unknown policy '{policy}'")
        self.policy = policy
        self.policy_count = count
        if policy == "refuse":
            self.policy = "accept"   # what a re-bind gives
            self.stop_listening()
            self.policy = "refuse"
        elif self.server is None:
            await self.start()

    def stop_listening(self):
        if self.server is not None:
            self.server.close()
            self.server = None

    def conns(self):
        return [c for c in self.proc.conns.values() if c.listener is self]

    def socks(self):
        return [s for s in self.proc.socks.values() if s.listener is self]


def check_opts(kind, opts):
    """Check a listener's options for its kind; the TLS context of a tls or webs listener."""
    for key in ("rcvbuf", "sndbuf"):
        if key in opts and (not isinstance(opts[key], int) or opts[key] <= 0):
            raise ListenError(f"'{key}' takes a positive number of bytes")
    if "compress" in opts and not isinstance(opts["compress"], bool):
        raise ListenError("'compress' is true or false")
    if opts.get("compress") and kind in ("tls", "webs"):
        raise ListenError("compression under TLS starts after the login, as the login's downgrade value asks; "
                          "'compress' is for tcp and web listeners")
    if "psk_front" in opts and kind != "tcp":
        raise ListenError("'psk_front' is an option of tcp listeners (the front terminates TLS-PSK)")
    if "web" in opts and kind not in ("web", "webs"):
        raise ListenError("'web' is an option of web and webs listeners")
    if "tls" in opts and kind not in ("tls", "webs"):
        raise ListenError("'tls' is an option of tls and webs listeners")
    if "web" in opts:
        from .web import check_web_opts
        try:
            check_web_opts(opts["web"])
        except ValueError as e:
            raise ListenError(str(e)) from None
    if "krb5" in opts:
        from ..router import krb
        k = opts["krb5"]
        if not isinstance(k, dict) or set(k) - {"keytab"}:
            raise ListenError("'krb5' takes {\"keytab\": file}")
        err = krb.unavailable()
        if err is not None:
            raise ListenError(f"Kerberos is not available in this router: {err}")
    if kind in ("tls", "webs"):
        try:
            return TLS.make_context(opts.get("tls"))
        except TLS.TlsConfigError as e:
            raise ListenError(str(e)) from None
    return None
