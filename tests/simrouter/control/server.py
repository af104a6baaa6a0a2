"""The control socket: one JSON request per line, one JSON reply per line. Each
request runs as its own task, so a long `wait` does not hold up other commands."""

import asyncio
import inspect
import json
import logging
import os

from .commands import COMMANDS, LATER, CmdError

log = logging.getLogger("simrouter.control")
LINE_LIMIT = 64 * 1024 * 1024


class ControlServer:
    def __init__(self, proc):
        self.proc = proc
        self.server = None
        self.path = None
        self.tasks = set()

    async def start(self, desc):
        """desc: "unix:PATH" or "tcp:127.0.0.1:PORT". Returns the address text."""
        if desc.startswith("unix:"):
            path = desc[5:]
            if os.path.exists(path):
                os.unlink(path)
            old = os.umask(0o177)
            try:
                self.server = await asyncio.start_unix_server(self._client, path=path, limit=LINE_LIMIT)
            finally:
                os.umask(old)
            os.chmod(path, 0o600)
            self.path = path
            return f"unix:{path}"
        if desc.startswith("tcp:"):
            host, port = desc[4:].rsplit(":", 1)
            if host not in ("127.0.0.1", "::1", "[::1]"):
                raise ValueError("the control socket listens on loopback only")
            self.server = await asyncio.start_server(self._client, host.strip("[]"), int(port), limit=LINE_LIMIT)
            addr = self.server.sockets[0].getsockname()
            return f"tcp:{host}:{addr[1]}"
        raise ValueError(f"bad control address {desc!r}")

    def close(self):
        if self.server is not None:
            self.server.close()
        if self.path and os.path.exists(self.path):
            try:
                os.unlink(self.path)
            except OSError:
                pass

    async def _client(self, reader, writer):
        try:
            while True:
                try:
                    line = await reader.readline()
                except (asyncio.LimitOverrunError, ValueError):
                    self._reply(writer, {"id": None, "ok": False,
                                         "error": {"code": "bad_args", "message": "request line too long"}})
                    break
                if not line:
                    break
                if not line.strip():
                    continue
                t = asyncio.get_running_loop().create_task(self._one(line, writer))
                self.tasks.add(t)
                t.add_done_callback(self.tasks.discard)
        except ConnectionError:
            pass
        finally:
            try:
                writer.close()
            except Exception:
                pass

    def _reply(self, writer, obj):
        if writer.is_closing():
            return
        writer.write((json.dumps(obj, separators=(",", ":")) + "\n").encode("utf-8"))

    async def _one(self, line, writer):
        rid = None
        after = None
        try:
            try:
                req = json.loads(line)
            except ValueError as e:
                raise CmdError("bad_args", f"not JSON: {e}") from None
            if not isinstance(req, dict):
                raise CmdError("bad_args", "a request is a JSON object")
            rid = req.get("id")
            unknown = set(req) - {"id", "cmd", "args"}
            if unknown:
                raise CmdError("bad_args", f"unknown key '{sorted(unknown)[0]}'")
            cmd = req.get("cmd")
            args = req.get("args") or {}
            if not isinstance(args, dict):
                raise CmdError("bad_args", "'args' is an object")
            if cmd in LATER:
                raise CmdError("bad_args", f"command '{cmd}' is not supported by this router yet")
            fn = COMMANDS.get(cmd)
            if fn is None:
                raise CmdError("bad_args", f"unknown command '{cmd}'")
            result = fn(self.proc, args)
            if inspect.isawaitable(result):
                result = await result
            if isinstance(result, tuple):
                result, after = result
            reply = {"id": rid, "ok": True, "result": result}
        except CmdError as e:
            err = {"code": e.code, "message": e.message}
            err.update(e.extra)
            reply = {"id": rid, "ok": False, "error": err}
        except Exception as e:
            self.proc.internal_error(f"control command {line[:200]!r}", e)
            reply = {"id": rid, "ok": False, "error": {"code": "internal", "message": f"{type(e).__name__}: {e}"}}
        try:
            self._reply(writer, reply)
            await writer.drain()
        except (ConnectionError, RuntimeError):
            pass
        if after is not None:
            after()
