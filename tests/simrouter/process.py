"""The router process: its router instances, listeners, connections, faults and the
shared record."""

import asyncio
import collections
import json
import logging
import os
import traceback

from .control.faults import Faults
from .net.listeners import Listener
from .record import Record
from .router.instance import RouterInstance

log = logging.getLogger("simrouter")


class Process:
    def __init__(self, seed=1, record_file=None):
        self.record = Record()
        self.routers = {}
        self.listeners = {}
        self.conns = {}
        self.socks = {}           # accepted sockets (a web socket may carry no connection yet)
        self.web_sessions = {}    # HTTP transport sessions by (router name, session id)
        self.faults = Faults(self)
        self.counters = collections.defaultdict(int)
        self.seed = seed
        self.record_file = record_file
        self.startup_listeners = set()
        self.exit_code = None
        self.done = None
        self.control_addr = None

    def next_id(self, kind):
        self.counters[kind] += 1
        return self.counters[kind]

    def internal_error(self, where, exc):
        trace = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
        log.error("internal error in %s: %s", where, trace)
        self.record.error("internal", where=where, detail=f"{type(exc).__name__}: {exc}", trace=trace[-4000:])

    def add_router(self, name, settings=None):
        r = RouterInstance(self, name, settings)
        self.routers[name] = r
        return r

    async def add_listener(self, router, kind, addr, opts=None):
        lst = Listener(self, router, kind, addr, opts)
        await lst.start()
        self.listeners[lst.id] = lst
        return lst

    def ready_info(self):
        routers = {}
        for name, r in self.routers.items():
            routers[name] = {"listeners": [{"id": lst.id, "kind": lst.kind, "addr": lst.addr}
                                           for lst in r.listeners()]}
        return {"event": "ready", "pid": os.getpid(), "control": self.control_addr, "routers": routers}

    async def _settle(self, conns, timeout_s, socks=()):
        loop = asyncio.get_running_loop()
        end = loop.time() + timeout_s
        while (any(c.id in self.conns for c in conns) or any(s.id in self.socks for s in socks)) \
                and loop.time() < end:
            await asyncio.sleep(0.005)

    async def reset(self, router=None, keep_listeners=True):
        routers = [self.routers[router]] if router else list(self.routers.values())
        conns = [c for c in list(self.conns.values()) if c.router in routers]
        for c in conns:
            c.close("rst")
        socks = [s for s in list(self.socks.values()) if s.router in routers]
        for s in socks:
            s.close("rst")
        await self._settle(conns, 2.0, socks)
        for c in conns:       # a socket that never reported its loss is forgotten anyway
            self.conns.pop(c.id, None)
        for s in socks:
            self.socks.pop(s.id, None)
        for r in routers:
            r.reset()
        if router is None:
            self.faults.clear_all()
            self.record.clear()
        else:
            ids = {lst.id for lst in routers[0].listeners()}
            self.faults.faults = [f for f in self.faults.faults
                                  if f.target != {"router": router} and f.target.get("listener") not in ids]
        for lst in [x for r in routers for x in r.listeners()]:
            if not keep_listeners and lst.id not in self.startup_listeners:
                lst.stop_listening()
                del self.listeners[lst.id]
                continue
            lst.policy, lst.policy_count = "accept", 0
            if lst.server is None:
                await lst.start()

    async def shutdown(self, how="fin", grace_ms=500):
        for lst in list(self.listeners.values()):
            lst.stop_listening()
        conns = list(self.conns.values())
        for c in conns:
            c.close(how, "after_flush" if how == "fin" else "now")
        await self._settle(conns, max(0, grace_ms) / 1000.0)
        for c in list(self.conns.values()):
            c.close("rst")
        for s in list(self.socks.values()):
            s.close(how)
        self.write_record()
        self.exit_code = 3 if self.record.internal_count else 0
        if self.done is not None and not self.done.done():
            self.done.set_result(self.exit_code)

    def write_record(self):
        if not self.record_file:
            return
        tmp = self.record_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            for e in self.record.entries:
                f.write(json.dumps(e) + "\n")
            for e in self.record.errors:
                f.write(json.dumps({"error": e}) + "\n")
        os.replace(tmp, self.record_file)
