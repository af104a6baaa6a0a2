"""A third party reads the web front: tshark decodes a loopback capture of an HTTP
transport session (create, data, streamed answer, destroy) and a WebSocket session
over a webs listener, with the router's TLS key log, and finds the HTTP heads,
the chunks and the frames that the router meant to write."""

import os
import select
import signal
import socket
import subprocess
import time

from . import vectors as V
from .base import RouterTestCase
from .peers import Certs, missing, need_command
from .webclient import Chan, HttpSession, client_tls_context

WAIT_S = 15.0


class Capture:
    """dumpcap on lo for one port, started and stopped by its process id. Packets
    reach the file late (the capture library hands them over in blocks), so both
    ends of the capture are fenced with a probe connection that must show up."""

    def __init__(self, port, path):
        need_command("dumpcap", "wireshark-common")
        self.tshark = need_command("tshark", "tshark")
        self.port = port
        self.path = path
        self.p = subprocess.Popen(["dumpcap", "-q", "-i", "lo", "-f", f"tcp port {port}", "-w", path],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        end = time.monotonic() + WAIT_S
        err = b""
        while b"Capturing on" not in err:
            r, _, _ = select.select([self.p.stderr], [], [], max(0.0, end - time.monotonic()))
            if not r or self.p.poll() is not None:
                self.stop()
                missing(f"packet capture on lo (dumpcap: {err.decode(errors='replace').strip()[-200:]})")
            err += os.read(self.p.stderr.fileno(), 4096)
        self.fence()

    def fence(self):
        """A probe connection, and a wait until the file holds its first packet; a
        probe sent before the capture really began is lost, so probe again."""
        end = time.monotonic() + WAIT_S
        while time.monotonic() < end:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
            probe = s.getsockname()[1]
            s.close()
            again = min(end, time.monotonic() + 1.5)
            while time.monotonic() < again:
                if self.fields(f"tcp.srcport=={probe}", "frame.number"):
                    return
                time.sleep(0.05)
        raise AssertionError("no probe connection reached the capture file")

    def fields(self, display_filter, *names, keylog=None):
        args = [self.tshark, "-n", "-r", self.path, "-Y", display_filter, "-T", "fields", "-E", "separator=|"]
        if keylog:
            args += ["-o", f"tls.keylog_file:{keylog}", "-o", f"http.tls.port:{self.port}"]
        for n in names:
            args += ["-e", n]
        p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60)
        return [ln.split("|") for ln in p.stdout.decode().splitlines() if ln.strip()]

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGINT)
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait(5)
        self.p.stderr.close()


class ThirdPartyReading(RouterTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.certs = Certs()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.certs.cleanup()

    def test_tshark_reads_heads_chunks_and_frames(self):
        keylog = self.certs.path("web-keylog.txt")
        res = self.ctl.call("listen", kind="webs", opts={"tls": {"cert": self.certs["server_pem"],
                                                                   "key": self.certs["server_key"],
                                                                   "keylog": keylog}})
        host, port = res["addr"].rsplit(":", 1)
        addr = (host, int(port))
        cap = Capture(addr[1], self.certs.path("web.pcapng"))
        try:
            ctx = client_tls_context(self.certs["ca_pem"])
            s = HttpSession(addr, tls_ctx=ctx)
            self.clients.append(s)
            s.create()
            s.send_kwp(V.R3_LOGIN)
            s.open_stream()
            s.stream_kwp()
            s.send_kwp(V.R1_KEEPALIVE_V3)
            s.stream_kwp()
            s.destroy()
            s.rx.read_chunk()
            w = Chan(addr, ctx)
            self.clients.append(w)
            w.upgrade()
            w.read_head()
            w.send_frame(build_ws_login())
            w.recv_frame()
            w.send(bytes.fromhex("8880") + b"\x01\x02\x03\x04")      # a masked close frame
            w.recv_frame()
            cap.fence()
        finally:
            cap.stop()
        tag = s.tag
        http = cap.fields("http", "http.request.method", "http.request.uri", "http.response.code",
                          "http.content_length", "http.transfer_encoding", "http.chunk_size", keylog=keylog)
        requests = [(m, u, int(n) if n else None) for m, u, _c, n, _t, _k in http if m]
        self.assertEqual(requests, [("POST", "/", 22), ("POST", "/" + tag, 22 + len(V.R3_LOGIN)),
                                    ("POST", "/" + tag, 24), ("POST", "/" + tag, 22 + len(V.R1_KEEPALIVE_V3)),
                                    ("POST", "/" + tag, 22), ("GET", "/", None)])
        responses = [(int(c), int(n) if n else None, t or None, k or None) for m, _u, c, n, t, k in http if c]
        self.assertEqual(responses, [
            (200, 23 + len(tag), None, None), (200, 22, None, None), (200, 22, None, None), (200, 22, None, None),
            (200, None, "chunked", f"{22 + len(V.W2_LOGIN_STANDARD)},{len(V.W1_KEEPALIVE_RESP)},0"),
            (101, None, None, None)])
        frames = cap.fields("websocket", "websocket.opcode", "websocket.mask", "websocket.payload_length",
                            "websocket.payload_length_ext_16", "websocket.fin", keylog=keylog)
        got = [(int(op), int(mask), int(ext or n), fin in ("1", "True")) for op, mask, n, ext, fin in frames]
        self.assertEqual(got, [(2, 1, len(build_ws_login()), True), (2, 0, len(V.W2_LOGIN_STANDARD), True),
                               (8, 1, 0, True), (8, 0, 0, True)])


def build_ws_login():
    from .client import build_login
    return build_login("ws1")
