"""A test case base with one router process per test class, reset before each test."""

import unittest

from .client import KwpClient, RouterProc


class RouterTestCase(unittest.TestCase):
    router_args = ()
    listen = ("r1:tcp:127.0.0.1:0",)
    router_env = None             # further environment of the router process

    @classmethod
    def setUpClass(cls):
        cls.router = RouterProc(cls.router_args, cls.listen, cls.router_env)
        cls.ctl = cls.router.ctl

    @classmethod
    def tearDownClass(cls):
        status = cls.router.stop()
        if status != 0:
            raise AssertionError(f"router exit status {status}")

    def setUp(self):
        self.ctl.call("reset")
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        internal = self.ctl.call("errors", kinds=["internal"])["errors"]
        self.assertEqual(internal, [], "the router recorded internal errors")

    def client(self, router="r1", index=0, **kw):
        c = KwpClient(self.router.addr(router, index), **kw)
        self.clients.append(c)
        return c

    def session(self, name, subs=(), router="r1"):
        c = self.client(router)
        c.connect_session(name, vrid=f"v:{router}", subs=subs)
        return c

    def nonconformance(self, since=0):
        return [e["check"] for e in self.ctl.call("errors", since=since, kinds=["nonconformance"])["errors"]]
