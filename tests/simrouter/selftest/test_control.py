"""The control channel and the process life cycle."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest

from . import vectors as V
from .base import RouterTestCase
from .client import TESTS_DIR, KwpClient, RouterProc


class ControlChannel(RouterTestCase):
    def test_bad_requests(self):
        rows = [
            ('{"id": 1, "cmd": "nosuch"}', "bad_args", "unknown command"),
            ('{"id": 2, "cmd": "ping", "args": {"x": 1}}', "bad_args", "unknown key 'x'"),
            ('{"id": 3, "cmd": "ping", "arg": {}}', "bad_args", "unknown key 'arg'"),
            ('{"id": 4, "cmd": "config_set", "args": {"set": {"identity.vird": "x"}}}', "bad_args", "identity.vird"),
            ('{"id": 5, "cmd": "config_set", "args": {"set": {"keepalive.answer": "maybe"}}}', "bad_args", "keepalive.answer"),
            ('{"id": 6, "cmd": "deliver", "args": {}}', "bad_args", "not supported"),
            ('{"id": 7, "cmd": "rule", "args": {"match": {"kind": "login"}, "do": [{"eror": {}}]}}', "bad_args", "eror"),
            ('{"id": 8, "cmd": "fault", "args": {"conn": 1, "type": "freze"}}', "bad_args", "freze"),
            ('{"id": 9, "cmd": "wait", "args": {"where": {}}}', "bad_args", "timeout_ms"),
            ('{"id": 10, "cmd": "close", "args": {"router": "nosuch"}}', None, None),
            ("not json", "bad_args", "not JSON"),
        ]
        for line, code, text in rows:
            with self.subTest(line=line):
                self.ctl.send_line(line)
                rep = self.ctl.read_reply()
                if code is None:
                    self.assertTrue(rep["ok"])
                    continue
                self.assertEqual((rep["ok"], rep["error"]["code"]), (False, code))
                self.assertIn(text, rep["error"]["message"])

    def test_wait_timeout_reports_what_it_saw(self):
        c = self.client()
        c.login("c1")
        rep = self.ctl.reply_for(self.ctl.send("wait", where={"kind": "login"}, count=2, timeout_ms=100))
        self.assertEqual(rep["error"]["code"], "timeout")
        self.assertEqual([f["kind"] for f in rep["error"]["seen"]], ["login"])

    def test_concurrent_wait_and_command(self):
        wid = self.ctl.send("wait", where={"kind": "login"}, timeout_ms=5000)
        self.assertTrue(self.ctl.call("ping")["pong"])          # not held up by the wait
        c = self.client()
        c.login("c1")
        self.assertEqual(self.ctl.reply_for(wid)["result"]["frames"][0]["d"]["client_name"], "c1")

    def test_config_get_set_and_routers(self):
        self.assertEqual(self.ctl.call("config_get", key="identity.vrid")["value"], "v:r1")
        res = self.ctl.call("config_set", set={"identity": {"vrid": None}, "subs.echo": "topic"})
        self.assertEqual(sorted(res["changed"]), ["identity.vrid", "subs.echo"])
        self.assertIsNone(self.ctl.call("config_get", key="identity.vrid")["value"])
        self.ctl.call("router_add", name="r9", config={"identity.platform": "other"})
        lst = self.ctl.call("listen", router="r9")
        host, port = lst["addr"].rsplit(":", 1)
        c = KwpClient((host, int(port)))
        self.clients.append(c)
        c.send(V.R3_LOGIN)
        self.assertIn(b"other\x00", c.recv())
        self.ctl.call("reset")
        self.assertEqual(self.ctl.call("config_get", key="identity.vrid")["value"], "v:r1")

    def test_mark_frames_and_record_clear(self):
        c = self.client()
        c.login("c1")
        mark = self.ctl.call("mark")["seq"]
        c.send(V.R1_KEEPALIVE_V3)
        c.recv()
        res = self.ctl.call("frames", since=mark, decoded=False)
        self.assertEqual([f["kind"] for f in res["frames"]], ["keepalive", "keepalive_resp"])
        self.assertNotIn("params", res["frames"][0])
        self.assertEqual(self.ctl.call("frames", where={"hex": "glob:038b*", "dir": "out"})["frames"][0]["hex"],
                         V.W1_KEEPALIVE_RESP.hex())
        self.ctl.call("record_clear")
        self.assertEqual(self.ctl.call("frames")["frames"], [])


class LifeCycle(unittest.TestCase):
    def run_router(self, *args, stdin=subprocess.PIPE):
        return subprocess.Popen([sys.executable, "-m", "simrouter", *args], cwd=TESTS_DIR, stdin=stdin,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def test_ready_line_and_shutdown(self):
        with tempfile.TemporaryDirectory() as tmp:
            ready = os.path.join(tmp, "ready.json")
            record = os.path.join(tmp, "record.jsonl")
            r = RouterProc(("--ready-file", ready, "--record-file", record, "--listen", "r2:tcp:[::1]:0"))
            info = r.ready
            self.assertEqual((info["event"], info["pid"], sorted(info["routers"])), ("ready", r.p.pid, ["r1", "r2"]))
            self.assertTrue(info["routers"]["r2"]["listeners"][0]["addr"].startswith("[::1]:"))
            with open(ready) as f:
                self.assertEqual(json.loads(f.read()), info)
            c = KwpClient(r.addr())
            c.login("c1")
            c.close()
            self.assertEqual(r.stop(), 0)
            with open(record) as f:
                kinds = [json.loads(line).get("kind") for line in f]
            self.assertIn("login", kinds)

    def test_exit_statuses(self):
        r = RouterProc()
        rep = r.ctl.reply_for(r.ctl.send("selftest_fail"))
        self.assertEqual(rep["error"]["code"], "internal")
        self.assertEqual(len(r.ctl.call("errors", kinds=["internal"])["errors"]), 1)
        self.assertEqual(r.stop(), 3)
        bad = self.run_router("--control", "unix:/nonexistent/dir/ctl.sock")
        self.assertEqual(bad.wait(10), 2)
        bad.stdout.close(), bad.stderr.close(), bad.stdin.close()
        bad = self.run_router("--control", "unix:/tmp/x.sock", "--listen", "r1:tcp:10.1.2.3:0")
        self.assertEqual(bad.wait(10), 2)
        bad.stdout.close(), bad.stderr.close(), bad.stdin.close()

    def test_stdin_eof_and_sigterm_end_the_router(self):
        for how in ("stdin", "sigterm"):
            with self.subTest(how=how):
                r = RouterProc()
                if how == "stdin":
                    r.p.stdin.close()
                else:
                    os.kill(r.p.pid, signal.SIGTERM)
                try:
                    self.assertEqual(r.p.wait(10), 0)
                finally:
                    r.kill()

    def test_config_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            cfg = os.path.join(tmp, "cfg.json")
            with open(cfg, "w") as f:
                json.dump({"routers": {"a": {"config": {"identity": {"router_name": "alpha"}},
                                             "listeners": [{"kind": "tcp", "addr": "127.0.0.1:0"}]}}}, f)
            r = RouterProc(("--config", cfg), listen=())
            try:
                c = KwpClient(r.addr("a"))
                c.send(V.R3_LOGIN)
                answer = c.recv()
                self.assertIn(b"alpha\x00", answer)
                self.assertIn(b"v:a\x00", answer)
                c.close()
            finally:
                self.assertEqual(r.stop(), 0)
