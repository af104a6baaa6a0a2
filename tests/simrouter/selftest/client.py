"""Helpers of the router's own tests: a router process with its control channel, and
a small scripted KWP client. Every wait is bounded."""

import base64
import json
import os
import select
import socket
import subprocess
import sys
import tempfile
import time

from ..codec import clientctl as CC
from ..codec import framing as F
from ..codec import params as P
from ..codec import smp as SMP

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TIMEOUT = 10.0


class ControlError(Exception):
    def __init__(self, error):
        super().__init__(f"{error.get('code')}: {error.get('message')}")
        self.error = error
        self.code = error.get("code")


class Control:
    """Blocking control client; replies are matched to requests by id."""

    def __init__(self, addr):
        if addr.startswith("unix:"):
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.connect(addr[5:])
        else:
            host, port = addr[4:].rsplit(":", 1)
            self.sock = socket.create_connection((host, int(port)))
        self.buf = b""
        self.next_id = 0
        self.pending = {}

    def close(self):
        self.sock.close()

    def send(self, cmd, **args):
        self.next_id += 1
        self.sock.sendall((json.dumps({"id": self.next_id, "cmd": cmd, "args": args}) + "\n").encode())
        return self.next_id

    def send_line(self, line):
        self.sock.sendall(line.encode() + b"\n")

    def read_reply(self, timeout=TIMEOUT):
        end = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError("no control reply")
            r, _, _ = select.select([self.sock], [], [], left)
            if r:
                chunk = self.sock.recv(1 << 20)
                if not chunk:
                    raise ConnectionError("control socket closed")
                self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def reply_for(self, rid, timeout=TIMEOUT):
        if rid in self.pending:
            return self.pending.pop(rid)
        while True:
            rep = self.read_reply(timeout)
            if rep.get("id") == rid:
                return rep
            self.pending[rep.get("id")] = rep

    def call(self, cmd, timeout=TIMEOUT, **args):
        rep = self.reply_for(self.send(cmd, **args), timeout)
        if not rep["ok"]:
            raise ControlError(rep["error"])
        return rep["result"]

    def wait(self, where, count=1, since=0, timeout_ms=5000):
        return self.call("wait", timeout=timeout_ms / 1000.0 + 5, where=where, count=count, since=since,
                         timeout_ms=timeout_ms)["frames"]


class RouterProc:
    """A router process for one test class: started on loopback, stopped by its pid."""

    def __init__(self, extra_args=(), listen=("r1:tcp:127.0.0.1:0",), env=None):
        self.tmp = tempfile.TemporaryDirectory(prefix="simrouter-")
        self.ctl_path = os.path.join(self.tmp.name, "ctl.sock")
        args = [sys.executable, "-m", "simrouter", "--control", f"unix:{self.ctl_path}", "--exit-on-stdin-eof",
                "--log-level", "warning"]
        for lst in listen:
            args += ["--listen", lst]
        args += list(extra_args)
        self.p = subprocess.Popen(args, cwd=TESTS_DIR, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=None if env is None else dict(os.environ, **env))
        self.ready = self._read_ready()
        self.ctl = Control(self.ready["control"])

    def _read_ready(self):
        end = time.monotonic() + TIMEOUT
        buf = b""
        while b"\n" not in buf:
            left = end - time.monotonic()
            r, _, _ = select.select([self.p.stdout], [], [], max(0, left))
            if not r:
                self.kill()
                raise TimeoutError("router did not get ready")
            chunk = os.read(self.p.stdout.fileno(), 4096)
            if not chunk:
                err = self.p.stderr.read().decode(errors="replace")
                raise RuntimeError(f"router exited: {err}")
            buf += chunk
        return json.loads(buf.split(b"\n", 1)[0])

    def addr(self, router="r1", index=0):
        a = self.ready["routers"][router]["listeners"][index]["addr"]
        host, port = a.rsplit(":", 1)
        return host.strip("[]"), int(port)

    def stop(self, timeout=5.0):
        """Graceful shutdown; returns the exit status (killed by pid after the wait)."""
        try:
            self.ctl.call("shutdown")
        except Exception:
            pass
        try:
            return self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            return None
        finally:
            self._cleanup()

    def kill(self):
        try:
            os.kill(self.p.pid, 9)
            self.p.wait(5)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            pass
        self._cleanup()

    def _cleanup(self):
        for f in (self.p.stdin, self.p.stdout, self.p.stderr):
            try:
                f.close()
            except Exception:
                pass
        try:
            self.ctl.close()
        except Exception:
            pass
        self.tmp.cleanup()


def build_login(client_name="c1", user="alice", password="pw", vpn="default", keepalive_s=3,
                texts=("v", "d", "p", "u", "a"), extra_params=(), hdr_params=()):
    """A login request in the library's builder order."""
    hp = []
    if user is not None:
        hp.append(P.enc_reg(0x06, base64.b64encode(user.encode())))
    if password is not None:
        hp.append(P.enc_reg(0x07, base64.b64encode(password.encode())))
    hp.extend(hdr_params)
    cp = [CC.enc_param(t, texts[t]) for t in range(5)]
    if client_name is not None:
        cp.append(CC.enc_param(CC.CC_CLIENT_NAME, client_name))
    if vpn is not None:
        cp.append(CC.enc_param(CC.CC_VPN, vpn, flag=True))
    cp.extend(extra_params)
    cp.append(CC.enc_param(CC.CC_CLIENT_CAPS, b"\x03\xe0"))
    if keepalive_s is not None:
        cp.append(CC.enc_param(CC.CC_KEEPALIVE_INTERVAL, keepalive_s.to_bytes(4, "big")))
    return F.build(F.PROTO_CLIENTCTL, hp, CC.build_payload(CC.TYPE_LOGIN, cp), b1=0x8C, b2=0, b3=1)


def build_update(client_name):
    return F.build(F.PROTO_CLIENTCTL, [], CC.build_payload(CC.TYPE_UPDATE, [CC.enc_param(CC.CC_CLIENT_NAME, client_name)]),
                   b1=0x8C, b2=0, b3=1)


def build_publish(topic, payload=b"", dto=False, priority=None):
    params = [P.enc_topic(topic)]
    if priority is not None:
        params.append(bytes([0x03, 0x03, priority]))
    return F.build(F.PROTO_DATA, params, payload, b0=0x03 | (F.B0_DTO if dto else 0), b1=0x8D, b3=255)


class KwpClient:
    """A blocking KWP peer on a router listener."""

    def __init__(self, addr, rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(TIMEOUT)
        self.sock.connect(addr)
        self.splitter = F.Splitter()
        self.msgs = []
        self.tag = 0

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def recv(self, timeout=TIMEOUT):
        """The next complete message, as bytes."""
        end = time.monotonic() + timeout
        while not self.msgs:
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError("no message from the router")
            self.sock.settimeout(left)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("router closed the connection")
            msgs, err = self.splitter.feed(chunk)
            if err:
                raise err
            self.msgs.extend(msgs)
        return self.msgs.pop(0)

    def recv_decoded(self, timeout=TIMEOUT):
        return F.decode_message(self.recv(timeout))

    def closed_by_peer(self, timeout=TIMEOUT):
        """True when the router closes the connection (FIN or RST) within the time."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.sock.settimeout(max(0.01, end - time.monotonic()))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return False
            except ConnectionResetError:
                return True
            if not chunk:
                return True
            msgs, _ = self.splitter.feed(chunk)
            self.msgs.extend(msgs)
        return False

    def login(self, client_name="c1", expect=200, **kw):
        self.send(build_login(client_name, **kw))
        m = self.recv_decoded()
        assert m.proto == F.PROTO_CLIENTCTL, m
        assert m.response[0] == expect, m.response
        return m

    def subscribe(self, topic, tag=True, add=True, flags=None, expect=200):
        t = None
        if tag:
            self.tag += 1
            t = self.tag
        self.send(SMP.build_request(SMP.ADD_TOPIC if add else SMP.REMOVE_TOPIC, topic, tag=t, flags=flags))
        if not tag:
            return None
        m = self.recv_decoded()
        assert m.proto == F.PROTO_SMP and m.tag == t, m
        if expect is not None:
            assert m.response[0] == expect, m.response
        return m

    def connect_session(self, client_name, vrid="v:r1", subs=()):
        """Login, untagged subscriptions, then the tagged inbox barrier."""
        self.login(client_name)
        for s in subs:
            self.subscribe(s, tag=False)
        self.subscribe(f"#P2P/{vrid}/{client_name}/>")
