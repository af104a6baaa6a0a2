"""Faults per target: a connection, a client, a router instance (all its connections)
or a listener (its current and future connections)."""

from ..net.conn import DATA_OUT_KINDS

TYPES = {
    "stop_reading": set(), "resume_reading": set(), "freeze": set(), "thaw": set(),
    "delay_out": {"ms"}, "drop_out": {"count", "kinds"}, "drop_in": {"count", "kinds"},
    "duplicate_out": {"count", "kinds"}, "reorder_out": {"count", "kinds", "order"},
    "chunk_out": {"sizes", "gap_ms"}, "close_on": {"kind", "how", "when", "nth"}, "discard_ind": set(),
}
TARGET_KEYS = ("conn", "client", "router", "listener")


class FaultError(Exception):
    pass


def check_target(target):
    if not isinstance(target, dict) or len(target) != 1 or next(iter(target)) not in TARGET_KEYS:
        raise FaultError("a target is one of {\"conn\": N}, {\"client\": name}, {\"router\": name}, {\"listener\": N}")
    return target


def target_fits(target, conn):
    (k, v), = target.items()
    if k == "conn":
        return conn.id == v
    if k == "client":
        return conn.session is not None and conn.session.client_name == v
    if k == "router":
        return conn.router.name == v
    return conn.listener.id == v


class Fault:
    def __init__(self, fid, ftype, target, args):
        self.id = fid
        self.type = ftype
        self.target = target
        self.args = args
        self.remaining = int(args.get("count", 1))
        self.held = []
        self.seen = 0
        self.state = {}

    def kind_fits(self, kind):
        kinds = self.args.get("kinds")
        return not kinds or kind in kinds

    def describe(self):
        return {"fault": self.id, "type": self.type, "target": self.target, "args": self.args,
                "remaining": self.remaining}


class Faults:
    def __init__(self, proc):
        self.proc = proc
        self.faults = []

    def _conns(self, target):
        return [c for c in list(self.proc.conns.values()) if target_fits(target, c)]

    def add(self, target, ftype, args):
        check_target(target)
        if ftype not in TYPES:
            raise FaultError(f"unknown fault type '{ftype}'")
        unknown = set(args) - TYPES[ftype]
        if unknown:
            raise FaultError(f"unknown argument '{sorted(unknown)[0]}' for fault '{ftype}'")
        fid = self.proc.next_id("fault")
        if ftype in ("resume_reading", "thaw"):
            undo = "stop_reading" if ftype == "resume_reading" else "freeze"
            self.faults = [f for f in self.faults if not (f.type == undo and f.target == target)]
            for c in self._conns(target):
                self.refresh(c)
            return fid
        if ftype == "delay_out":
            self.faults = [f for f in self.faults if not (f.type == "delay_out" and f.target == target)]
            if int(args.get("ms", 0)) == 0:
                for c in self._conns(target):
                    self.refresh(c)
                return fid
        if ftype == "discard_ind":
            for c in self._conns(target):
                c.discard_pending = True
            return fid
        if ftype == "chunk_out":
            sizes = args.get("sizes")
            if not isinstance(sizes, list) or not sizes or any(int(s) <= 0 for s in sizes):
                raise FaultError("'sizes' takes a list of positive write sizes")
        if ftype == "close_on":
            if "kind" not in args:
                raise FaultError("'close_on' needs a 'kind'")
            if args.get("how", "fin") not in ("fin", "rst") or args.get("when", "before") not in ("before", "after"):
                raise FaultError("'close_on' takes how fin or rst, when before or after")
        if ftype == "reorder_out":
            order = args.get("order", "reverse")
            n = int(args.get("count", 1))
            if order != "reverse" and (not isinstance(order, list) or sorted(order) != list(range(n))):
                raise FaultError("'order' is \"reverse\" or a permutation of 0 .. count-1")
        self.faults.append(Fault(fid, ftype, target, dict(args)))
        for c in self._conns(target):
            self.refresh(c)
        return fid

    def clear(self, fid=None, target=None):
        if fid is not None:
            gone = [f for f in self.faults if f.id == fid]
        else:
            check_target(target)
            gone = [f for f in self.faults if f.target == target]
        if not gone:
            return False
        for f in gone:
            self.faults.remove(f)
            for c, data, kind in f.held:
                if not c.closed:
                    c.send(data, kind, bypass_faults=True)
        for c in list(self.proc.conns.values()):
            self.refresh(c)
        return True

    def clear_all(self):
        self.faults = []

    def active(self, conn, ftype):
        return [f for f in self.faults if f.type == ftype and target_fits(f.target, conn)]

    def refresh(self, conn):
        if conn.closed:
            return
        if self.active(conn, "stop_reading"):
            conn.pause("stop_reading")
        else:
            conn.resume("stop_reading")
        conn.set_frozen(bool(self.active(conn, "freeze")))
        delays = [int(f.args.get("ms", 0)) for f in self.active(conn, "delay_out")]
        conn.delay_ms = max(delays) if delays else 0
        chunks = self.active(conn, "chunk_out")
        conn.chunk_fault = chunks[-1] if chunks else None

    def attach(self, conn):
        self.refresh(conn)

    def _use(self, f):
        f.remaining -= 1
        if f.remaining <= 0 and f in self.faults:
            self.faults.remove(f)

    def filter_out(self, conn, data, kind):
        """The frames to send in place of one outgoing frame: none (dropped or held),
        the frame, the frame twice, or held frames released in their new order."""
        for f in self.active(conn, "drop_out"):
            if f.kind_fits(kind):
                self._use(f)
                conn.note("dropped", {"kind": kind, "fault": f.id}, data)
                if kind in DATA_OUT_KINDS:
                    conn.discard_pending = True
                return []
        for f in self.active(conn, "reorder_out"):
            if f.kind_fits(kind):
                f.held.append((conn, data, kind))
                if len(f.held) < int(f.args.get("count", 1)):
                    return []
                self.faults.remove(f)
                order = f.args.get("order", "reverse")
                seq = list(reversed(f.held)) if order == "reverse" else [f.held[i] for i in order]
                conn.note("reordered", {"fault": f.id, "order": order})
                out = []
                for c, d, k in seq:
                    if c is conn:
                        out.append((d, k))
                    elif not c.closed:
                        c.send(d, k, bypass_faults=True)
                return out
        for f in self.active(conn, "duplicate_out"):
            if f.kind_fits(kind):
                self._use(f)
                conn.note("duplicated", {"kind": kind, "fault": f.id})
                return [(data, kind), (data, kind)]
        return [(data, kind)]

    def take_drop_in(self, conn, kind):
        for f in self.active(conn, "drop_in"):
            if f.kind_fits(kind):
                self._use(f)
                return f
        return None

    def close_on(self, conn, kind):
        for f in self.active(conn, "close_on"):
            if f.args["kind"] != kind:
                continue
            f.seen += 1
            if f.seen == int(f.args.get("nth", 1)):
                self.faults.remove(f)
                return f.args.get("how", "fin"), f.args.get("when", "before")
        return None

    def describe(self):
        return [f.describe() for f in self.faults]
