"""One KWP peer connection: reads KWP frames from its link and hands them to its
router instance; every outgoing frame passes through `send`, which applies the output
faults, records the frame when it is handed to the link, and writes it.

A link carries the connection's bytes: a TCP socket with its byte layers (plain or
TLS), one WebSocket, or an HTTP transport session that may use several sockets. The
connection may add byte layers of its own (stream compression), switched on at a
KWP message boundary."""

import asyncio
import collections

from ..codec import clientctl as CC
from ..codec import framing as F
from ..codec import params as P
from .deflate import DeflateLayer
from .layers import LayerError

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


def downgrade_param(answer):
    """The TLS downgrade value a login answer carries (parameter 21), or None."""
    try:
        m = F.decode_message(answer)
        if m.response is None or m.response[0] != 200:
            return None
        _t, params = CC.parse_payload(m.payload)
    except Exception:
        return None
    for p in params:
        if p.type == CC.CC_TLS_DOWNGRADE and len(p.value) == 1:
            return p.value[0]
    return None


class Conn:
    def __init__(self, proc, listener, link, policy="accept"):
        self.proc = proc
        self.listener = listener
        self.router = listener.router
        self.link = link
        self.policy = policy
        self.id = proc.next_id("conn")
        self.layers = []              # byte layers of this connection (compression), bottom to top
        self.splitter = F.Splitter(self.router.cfg["spool"]["max_frame"])
        self.inq = collections.deque()  # split messages not yet handled
        self.handling = False
        self.split_error = None
        self.outq = collections.deque()
        self.writer_task = None
        self.wake = asyncio.Event()
        self.pause_reasons = set()
        self.out_holds = set()        # reasons the output waits (a layer switch in progress)
        self.frozen = False
        self.closing = False          # no more input is acted on
        self.closed = False
        self.close_after = None       # how to close once the queue is empty
        self.discard_pending = False
        self.delay_ms = 0
        self.chunk_fault = None
        self.session = None           # the router's per-connection state
        proc.conns[self.id] = self

    # ---- identity ----

    @property
    def peer(self):
        return self.link.peer

    @property
    def sock_id(self):
        return self.link.sock_id

    def sock_ids(self):
        return self.link.sock_ids()

    def stack(self):
        return ",".join(self.link.stack_names() + [layer.name for layer in self.layers])

    # ---- from the link ----

    def start(self):
        """The connection is accepted: the router instance takes it."""
        try:
            self.router.on_connect(self)
            self.proc.faults.attach(self)
        except Exception as e:
            self.proc.internal_error("connection start", e)

    def on_bytes(self, data):
        """Bytes from the link, below this connection's own layers."""
        if self.closing or self.closed:
            return
        try:
            for layer in self.layers:
                data = layer.decode(data)
                if not data:
                    return
            self._split(data)
        except LayerError as e:
            self.layer_failed(e)
        except Exception as e:
            self.proc.internal_error("data_received", e)

    def _split(self, data):
        msgs, err = self.splitter.feed(data)
        self.inq.extend(msgs)
        if err is not None:
            self.split_error = (self.splitter, err)
        if self.handling:
            return          # a switch in the middle of handling feeds the queue; the loop below takes it
        self.handling = True
        try:
            while self.inq and not self.closing:
                self.router.on_frame(self, self.inq.popleft())
        finally:
            self.handling = False
        # A layer switch while handling takes the rest of the stream out of the splitter
        # that found the error: such an error is not the stream's.
        if self.split_error is not None and not self.closing:
            splitter, err = self.split_error
            self.split_error = None
            if splitter is self.splitter:
                e = self.record_in_error(bytes(splitter.buf), err)
                self.proc.record.error("decode", seq=e["seq"], conn=self.id, rule=err.rule, detail=err.detail)
                self.close("fin")

    def take_unhandled(self):
        """The bytes above this connection's layers not handled yet: split messages in
        the queue and a partial message. They are fed again after a layer switch."""
        data = b"".join(self.inq) + bytes(self.splitter.buf)
        self.inq.clear()
        self.splitter = F.Splitter(self.splitter.max_frame)
        return data

    def layer_failed(self, err):
        e = self.base(err.layer, "error", "in")
        e["d"] = {"rule": err.rule, "detail": err.detail}
        self.proc.record.add(e)
        self.proc.record.error("decode", seq=e["seq"], conn=self.id, rule=err.rule, detail=err.detail)
        self.close("fin")

    def on_eof(self):
        try:
            self.router.on_eof(self)
        except Exception as e:
            self.proc.internal_error("eof_received", e)

    def link_lost(self):
        """The link is gone (the peer closed it, or the router did)."""
        self.closed = True
        self.closing = True
        for item in self.outq:
            if item.fut is not None and not item.fut.done():
                item.fut.set_result(False)
        self.outq.clear()
        self.wake.set()
        if self.proc.conns.pop(self.id, None) is None:
            return
        try:
            self.router.on_disconnect(self)
        except Exception as e:
            self.proc.internal_error("connection_lost", e)

    # ---- record helpers ----

    def base(self, layer, kind, direction):
        return {"router": self.router.name, "conn": self.id, "sock": self.link.sock_id, "dir": direction,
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

    def nonconformance(self, entry, check, detail):
        self.router.nonconformance(self, entry or {}, check, detail)

    # ---- reading control ----

    def pause(self, reason):
        self.pause_reasons.add(reason)
        if not self.closed:
            self.link.pause_reading()

    def resume(self, reason):
        self.pause_reasons.discard(reason)
        if not self.pause_reasons and not self.closed:
            self.link.resume_reading()

    def set_frozen(self, frozen):
        if frozen == self.frozen:
            return
        self.frozen = frozen
        if frozen:
            self.pause("freeze")
        else:
            self.resume("freeze")
            self._kick()

    def hold_out(self, reason):
        self.out_holds.add(reason)

    def release_out(self, reason):
        self.out_holds.discard(reason)
        if self.outq:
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
            if (not self.outq and not self.frozen and not self.out_holds and due <= now and chunks is None
                    and self.chunk_fault is None and (self.writer_task is None or self.writer_task.done())):
                self._write_item(item)
            else:
                self.outq.append(item)
                self._kick()

    def _kick(self):
        if self.writer_task is None or self.writer_task.done():
            self.writer_task = asyncio.get_running_loop().create_task(self._writer())
        else:
            self.wake.set()

    def _emit(self, data):
        """Bytes to the link, through this connection's own layers."""
        for layer in reversed(self.layers):
            data = layer.encode(data)
        self.link.write(data)

    def _write_item(self, item):
        self.record_out(item)
        self._emit(item.data)
        if item.fut is not None and not item.fut.done():
            item.fut.set_result(True)
        self._written(item)

    def _written(self, item):
        if item.kind == "login_resp" and not self.closed:
            self._after_login_answer(item.data)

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
                if self.frozen or self.out_holds:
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
                    self._written(item)
                    continue
                # Output cut into chunks: everything that is due goes out as one stream,
                # so that chunks cross message boundaries; a login answer ends the batch,
                # because the bytes after it may go through another layer.
                ready = []
                while self.outq and self.outq[0].due <= now and self.outq[0].chunks is None:
                    ready.append(self.outq.popleft())
                    if ready[-1].kind == "login_resp":
                        break
                for it in ready:
                    self.record_out(it)
                cf = self.chunk_fault
                await self._write_chunks(b"".join(it.data for it in ready), cf.args["sizes"],
                                         cf.args.get("gap_ms", 0), cf)
                for it in ready:
                    if it.fut is not None and not it.fut.done():
                        it.fut.set_result(True)
                    self._written(it)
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
            self._emit(data[pos:pos + n])
            pos += n
            if pos < len(data):
                await asyncio.sleep(gap_ms / 1000.0)
        if state is not None:
            state.state["idx"] = idx

    def queued(self):
        return len(self.outq)

    # ---- layer switches after the login ----

    def _after_login_answer(self, answer):
        """An accepted login's answer has gone out: on a TLS link, switch to plain text
        or start compression as the downgrade value says (the one answered, else the
        one requested). Nothing happens for a refused login."""
        sess = self.session
        if sess is None or not sess.logged_in or not self.link.has_tls():
            return
        requested = (sess.login or {}).get("tls_downgrade")
        if not isinstance(requested, int):
            requested = None
        answered = downgrade_param(answer)
        value = answered if answered is not None else requested
        if value == 2:
            self.start_compression("after_login")
        elif value in (0, 1):
            compress = value == 1
            if value == 0 and self.router.cfg["tls"]["after_downgrade_compress"] == "by_request":
                compress = requested in (1, 2)
            self.hold_out("downgrade")
            self.link.expect_downgrade(self, compress)

    def start_compression(self, when):
        """Raw deflate on both directions from this KWP boundary on: bytes already
        received past the boundary go through the new inflater."""
        if any(isinstance(layer, DeflateLayer) for layer in self.layers):
            return
        rest = self.take_unhandled()
        self.layers.append(DeflateLayer())
        self.note("compression_on", {"when": when})
        if rest:
            self.on_bytes(rest)

    def downgraded(self, compress):
        """The TLS layer below is gone: plain text (compressed when asked) from here."""
        self.note("downgraded", {"compress": compress})
        if compress:
            self.start_compression("after_downgrade")
        self.release_out("downgrade")

    def downgrade_refused(self, detail):
        """The client went on with application data over TLS instead of closing it."""
        entry = self.note("downgrade_refused", {"detail": detail})
        self.nonconformance(entry, "TLS-1", detail)
        self.release_out("downgrade")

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
        for item in self.outq:
            if item.fut is not None and not item.fut.done():
                item.fut.set_result(False)
        self.outq.clear()
        self.wake.set()
        self.link.close(how, by_conn=self)
