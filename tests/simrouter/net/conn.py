"""One accepted TCP connection: reads KWP frames and hands them to its router
instance; every outgoing frame passes through `send`, which applies the output
faults, records the frame when it is handed to the socket, and writes it."""

import asyncio
import collections
import socket
import struct

from ..codec import framing as F
from ..codec import params as P

DATA_OUT_KINDS = ("deliver", "deliver_gd")


class OutItem:
    __slots__ = ("data", "kind", "due", "answer_to", "fut", "chunks", "gap_ms", "d")

    def __init__(self, data, kind, due, answer_to=None, fut=None, chunks=None, gap_ms=0, d=None):
        self.data = data
        self.kind = kind
        self.due = due
        self.answer_to = answer_to
        self.fut = fut
        self.chunks = chunks
        self.gap_ms = gap_ms
        self.d = d


def set_rst(transport):
    sock = transport.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass


def describe_out(data):
    """hdr, params and proto of an outgoing frame, when it is one KWP message."""
    try:
        m = F.decode_message(data)
    except Exception:
        return {}
    out = {"proto": m.proto, "hdr": m.hdr.as_dict()}
    if m.error is None:
        out["params"] = P.describe_all(m.params)
    return out


class Conn(asyncio.Protocol):
    def __init__(self, proc, listener, policy="accept"):
        self.proc = proc
        self.listener = listener
        self.router = listener.router
        self.policy = policy
        self.id = proc.next_id("conn")
        self.sock_id = proc.next_id("sock")
        self.transport = None
        self.peer = None
        self.splitter = F.Splitter(self.router.cfg["spool"]["max_frame"])
        self.outq = collections.deque()
        self.writer_task = None
        self.wake = asyncio.Event()
        self.pause_reasons = set()
        self.frozen = False
        self.closing = False          # no more input is acted on
        self.closed = False
        self.close_after = None       # how to close once the queue is empty
        self.discard_pending = False
        self.delay_ms = 0
        self.chunk_fault = None
        self.session = None           # the router's per-connection state

    # ---- asyncio.Protocol ----

    def connection_made(self, transport):
        self.transport = transport
        peer = transport.get_extra_info("peername")
        self.peer = f"{peer[0]}:{peer[1]}" if peer and len(peer) >= 2 else str(peer)
        self.proc.conns[self.id] = self
        self.event("tcp", "accept", {"peer": self.peer, "listener": self.listener.id, "policy": self.policy})
        sock = transport.get_extra_info("socket")
        if sock is not None:
            try:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            except OSError:
                pass
        if self.policy == "close":
            self.close("fin")
            return
        if self.policy == "rst":
            self.close("rst")
            return
        if self.policy == "hold":
            self.closing = True
            self.pause("hold")
            return
        try:
            self.router.on_connect(self)
            self.proc.faults.attach(self)
        except Exception as e:
            self.proc.internal_error("connection_made", e)

    def data_received(self, data):
        if self.closing or self.closed:
            return
        try:
            msgs, err = self.splitter.feed(data)
            for raw in msgs:
                if self.closing:
                    return
                self.router.on_frame(self, raw)
            if err is not None and not self.closing:
                pending = bytes(self.splitter.buf)
                e = self.record_in_error(pending, err)
                self.proc.record.error("decode", seq=e["seq"], conn=self.id, rule=err.rule, detail=err.detail)
                self.close("fin")
        except Exception as e:
            self.proc.internal_error("data_received", e)

    def eof_received(self):
        self.event("tcp", "eof", {})
        try:
            self.router.on_eof(self)
        except Exception as e:
            self.proc.internal_error("eof_received", e)
        return True

    def connection_lost(self, exc):
        was_closed = self.closed
        self.closed = True
        self.closing = True
        if not was_closed:
            if isinstance(exc, ConnectionResetError):
                self.event("tcp", "reset", {"by": "peer"})
            else:
                self.event("tcp", "close", {"by": "peer"})
        for item in self.outq:
            if item.fut is not None and not item.fut.done():
                item.fut.set_result(False)
        self.outq.clear()
        self.wake.set()
        self.proc.conns.pop(self.id, None)
        try:
            self.router.on_disconnect(self)
        except Exception as e:
            self.proc.internal_error("connection_lost", e)

    # ---- record helpers ----

    def base(self, layer, kind, direction):
        return {"router": self.router.name, "conn": self.id, "sock": self.sock_id, "dir": direction,
                "layer": layer, "kind": kind}

    def event(self, layer, kind, d, direction="in"):
        e = self.base(layer, kind, direction)
        e["d"] = d
        return self.proc.record.add(e)

    def note(self, kind, d=None, raw=None):
        e = self.base("note", kind, "out")
        e["d"] = d or {}
        return self.proc.record.add(e, raw)

    def record_in_error(self, raw, err):
        e = self.base("kwp", "undecodable", "in")
        e["error"] = {"rule": err.rule, "detail": err.detail}
        return self.proc.record.add(e, raw[:4096])

    # ---- reading control ----

    def pause(self, reason):
        self.pause_reasons.add(reason)
        if self.transport is not None and not self.closed:
            try:
                self.transport.pause_reading()
            except Exception:
                pass

    def resume(self, reason):
        self.pause_reasons.discard(reason)
        if not self.pause_reasons and self.transport is not None and not self.closed:
            try:
                self.transport.resume_reading()
            except Exception:
                pass

    def set_frozen(self, frozen):
        if frozen == self.frozen:
            return
        self.frozen = frozen
        if frozen:
            self.pause("freeze")
        else:
            self.resume("freeze")
            self._kick()

    # ---- output ----

    def send(self, data, kind, *, answer_to=None, delay_ms=0, overtake=False, fut=None, chunks=None,
             gap_ms=0, d=None, bypass_faults=False):
        """The one path of every outgoing frame."""
        if self.closed:
            if fut is not None and not fut.done():
                fut.set_result(False)
            return
        if overtake and delay_ms > 0:
            asyncio.get_running_loop().call_later(
                delay_ms / 1000.0, lambda: self.send(data, kind, answer_to=answer_to, fut=fut, chunks=chunks,
                                                     gap_ms=gap_ms, d=d, bypass_faults=bypass_faults))
            return
        items = [(data, kind)] if bypass_faults else self.proc.faults.filter_out(self, data, kind)
        loop = asyncio.get_running_loop()
        now = loop.time()
        due = now + delay_ms / 1000.0
        if self.delay_ms:
            due = max(due, now + self.delay_ms / 1000.0)
        if not items and fut is not None and not fut.done():
            fut.set_result(True)
        for i, (payload, pkind) in enumerate(items):
            item = OutItem(payload, pkind, due, answer_to if pkind == kind else None,
                           fut if i == len(items) - 1 else None, chunks, gap_ms, d if pkind == kind else None)
            if (not self.outq and not self.frozen and due <= now and chunks is None and self.chunk_fault is None
                    and (self.writer_task is None or self.writer_task.done())):
                self._write_item(item)
            else:
                self.outq.append(item)
                self._kick()

    def _kick(self):
        if self.writer_task is None or self.writer_task.done():
            self.writer_task = asyncio.get_running_loop().create_task(self._writer())
        else:
            self.wake.set()

    def _write_item(self, item):
        self.record_out(item)
        self.transport.write(item.data)
        if item.fut is not None and not item.fut.done():
            item.fut.set_result(True)

    def record_out(self, item):
        if item.kind in ("keepalive", "keepalive_resp") and not self.router.cfg["record"]["keepalives"]:
            return
        e = self.base("kwp", item.kind, "out")
        e.update(describe_out(item.data))
        if item.d:
            e["d"] = item.d
        if item.answer_to is not None:
            e["answer_to"] = item.answer_to["seq"]
            item.answer_to.setdefault("answer", self.proc.record.next_seq)
        if item.data[:1] and item.kind in DATA_OUT_KINDS and item.data[0] & F.B0_DISCARD:
            e.setdefault("d", {})["discard"] = True
        self.proc.record.add(e, item.data, self.router.cfg["record"]["max_bytes"])

    async def _writer(self):
        loop = asyncio.get_running_loop()
        try:
            while self.outq and not self.closed:
                if self.frozen:
                    self.wake.clear()
                    await self.wake.wait()
                    continue
                item = self.outq[0]
                now = loop.time()
                if item.due > now:
                    self.wake.clear()
                    try:
                        await asyncio.wait_for(self.wake.wait(), item.due - now)
                    except asyncio.TimeoutError:
                        pass
                    continue
                if item.chunks is None and self.chunk_fault is None:
                    self.outq.popleft()
                    self._write_item(item)
                    continue
                if item.chunks is not None:
                    self.outq.popleft()
                    self.record_out(item)
                    await self._write_chunks(item.data, list(item.chunks), item.gap_ms)
                    if item.fut is not None and not item.fut.done():
                        item.fut.set_result(True)
                    continue
                # Output cut into chunks: everything that is due goes out as one stream,
                # so that chunks cross message boundaries.
                ready = []
                while self.outq and self.outq[0].due <= now and self.outq[0].chunks is None:
                    ready.append(self.outq.popleft())
                for it in ready:
                    self.record_out(it)
                cf = self.chunk_fault
                await self._write_chunks(b"".join(it.data for it in ready), cf.args["sizes"],
                                         cf.args.get("gap_ms", 0), cf)
                for it in ready:
                    if it.fut is not None and not it.fut.done():
                        it.fut.set_result(True)
            if not self.outq and self.close_after and not self.closed:
                self._do_close(self.close_after)
        except Exception as e:
            self.proc.internal_error("writer", e)

    async def _write_chunks(self, data, sizes, gap_ms, state=None):
        sizes = [int(s) for s in sizes if int(s) > 0] or [len(data) or 1]
        pos = 0
        idx = 0 if state is None else state.state.get("idx", 0)
        while pos < len(data) and not self.closed:
            n = sizes[idx % len(sizes)]
            idx += 1
            self.transport.write(data[pos:pos + n])
            pos += n
            if pos < len(data):
                await asyncio.sleep(gap_ms / 1000.0)
        if state is not None:
            state.state["idx"] = idx

    def queued(self):
        return len(self.outq)

    # ---- closing ----

    def close(self, how="fin", when="now"):
        """Close with FIN or RST, now or once the outgoing queue is written."""
        if self.closed:
            return
        self.closing = True
        if when == "after_flush" and (self.outq or (self.writer_task and not self.writer_task.done())):
            self.close_after = how
            self._kick()
            return
        self._do_close(how)

    def _do_close(self, how):
        if self.closed:
            return
        self.closed = True
        self.closing = True
        self.event("tcp", "reset" if how == "rst" else "close", {"by": "router", "how": how}, "out")
        for item in self.outq:
            if item.fut is not None and not item.fut.done():
                item.fut.set_result(False)
        self.outq.clear()
        self.wake.set()
        if self.transport is None:
            return
        if how == "rst":
            set_rst(self.transport)
            self.transport.abort()
        else:
            self.transport.close()
