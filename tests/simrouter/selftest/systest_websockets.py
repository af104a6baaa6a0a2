"""python3-websockets as an independent client of the WebSocket front: the upgrade
with a subprotocol, masked binary frames carrying KWP both ways, a clean close, TLS
below (webs), and a faulty server frame that a conforming client refuses.

Run by /usr/bin/python3 (Debian's python3-websockets is visible only to it)."""

import asyncio

from . import vectors as V
from .base import RouterTestCase
from .peers import Certs, need_module

SUBPROTOCOL = "kwp.transport.invalid"


class WebSocketsClient(RouterTestCase):
    @classmethod
    def setUpClass(cls):
        cls.websockets = need_module("websockets", "python3-websockets")
        super().setUpClass()
        cls.certs = Certs()
        cls.web = cls.ctl.call("listen", kind="web")["addr"]
        cls.webs = cls.ctl.call("listen", kind="webs", opts={"tls": {"cert": cls.certs["server_pem"],
                                                                       "key": cls.certs["server_key"]}})["addr"]

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.certs.cleanup()

    def run_client(self, coro):
        return asyncio.run(asyncio.wait_for(coro, 20))

    async def session(self, uri, ssl_ctx=None):
        ws = self.websockets
        async with ws.connect(uri, subprotocols=[SUBPROTOCOL], ssl=ssl_ctx, ping_interval=None,
                              max_size=None) as c:
            await c.send(V.R3_LOGIN)
            login = await c.recv()
            await c.send(V.R1_KEEPALIVE_V3)
            ka = await c.recv()
            return c.subprotocol, login, ka, c

    def test_session_over_web_and_webs(self):
        import ssl
        ctx = ssl.create_default_context(cafile=self.certs["ca_pem"])
        for uri, ssl_ctx in ((f"ws://{self.web}/", None), (f"wss://localhost:{self.webs.rsplit(':', 1)[1]}/", ctx)):
            with self.subTest(uri=uri):
                self.ctl.call("reset")
                sub, login, ka, c = self.run_client(self.session(uri, ssl_ctx))
                self.assertEqual((sub, login, ka), (SUBPROTOCOL, V.W2_LOGIN_STANDARD, V.W1_KEEPALIVE_RESP))
                self.assertEqual(c.close_code, 1000)              # the router answered the close
                frames = self.ctl.call("frames", where={"layer": "ws", "dir": "in"})["frames"]
                self.assertEqual([(f["d"]["opcode"], f["d"]["masked"]) for f in frames],
                                 [(2, True), (2, True), (8, True)])
                self.assertEqual(self.nonconformance(), [])

    def test_a_masked_server_frame_is_refused(self):
        ws = self.websockets

        async def run():
            async with ws.connect(f"ws://{self.web}/", subprotocols=[SUBPROTOCOL], ping_interval=None) as c:
                await c.send(V.R3_LOGIN)
                await c.recv()
                conn = self.ctl.call("conns")["conns"][0]["conn"]
                self.ctl.call("ws_send", conn=conn, hex=V.W1_KEEPALIVE_RESP.hex(), mask="01020304")
                try:
                    await c.recv()
                except ws.exceptions.ConnectionClosedError:
                    return True
                return False
        self.assertTrue(self.run_client(run()))
        # The client failed the connection with a protocol error in its close frame.
        self.assertEqual(self.ctl.wait({"kind": "ws_close"})[0]["d"]["close_code"], 1002)
