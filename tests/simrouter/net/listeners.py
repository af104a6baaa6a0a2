"""Listeners: loopback-only listening sockets with their accept policies."""

import asyncio
import ipaddress
import socket

from .conn import Conn

KINDS_NOW = ("tcp",)
KINDS_LATER = ("tls", "web", "webs")
POLICIES = ("accept", "hold", "close", "rst", "refuse")
OPT_KEYS = {"rcvbuf", "sndbuf"}
OPT_KEYS_LATER = {"compress", "tls", "web", "krb5", "psk_front"}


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
        if kind in KINDS_LATER:
            raise ListenError(f"listener kind '{kind}' is not supported by this router yet")
        if kind not in KINDS_NOW:
            raise ListenError(f"unknown listener kind '{kind}'")
        opts = opts or {}
        unknown = set(opts) - OPT_KEYS - OPT_KEYS_LATER
        if unknown:
            raise ListenError(f"unknown listener option '{sorted(unknown)[0]}'")
        later = set(opts) & OPT_KEYS_LATER
        if later:
            raise ListenError(f"listener option '{sorted(later)[0]}' is not supported by this router yet")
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
        return Conn(self.proc, self, policy)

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
