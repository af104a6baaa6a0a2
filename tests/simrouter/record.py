"""The record: every frame and event in both directions, decode errors,
nonconformance notes and internal errors; filters and waiters."""

import asyncio
import fnmatch
import hashlib
import time

_MISSING = object()


def lookup(entry, path):
    node = entry
    for part in path.split("."):
        if isinstance(node, dict) and part in node:
            node = node[part]
        elif isinstance(node, list) and part.isdigit() and int(part) < len(node):
            node = node[int(part)]
        else:
            return _MISSING
    return node


def matches(entry, where):
    """Equality on top-level fields and dotted paths; a text beginning "glob:" matches
    with * and ?."""
    if not where:
        return True
    for key, want in where.items():
        got = lookup(entry, key)
        if got is _MISSING:
            if want is None:
                continue
            return False
        if isinstance(want, str) and want.startswith("glob:"):
            if not isinstance(got, str) or not fnmatch.fnmatchcase(got, want[5:]):
                return False
        elif got != want:
            return False
    return True


class Record:
    def __init__(self):
        self.t0 = time.monotonic()
        self.next_seq = 1
        self.entries = []
        self.errors = []
        self.waiters = []
        self.max_bytes = 65536
        self.internal_count = 0

    def now_ms(self):
        return int((time.monotonic() - self.t0) * 1000)

    def add(self, entry, raw=None, max_bytes=None):
        """Append an entry; `raw` (bytes) fills hex and len, cut to max_bytes with a hash."""
        entry["seq"] = self.next_seq
        self.next_seq += 1
        entry["t_ms"] = self.now_ms()
        if raw is not None:
            limit = self.max_bytes if max_bytes is None else max_bytes
            entry["len"] = len(raw)
            if len(raw) > limit:
                entry["hex"] = raw[:limit].hex()
                entry["truncated"] = True
                entry["sha256"] = hashlib.sha256(raw).hexdigest()
            else:
                entry["hex"] = raw.hex()
        self.entries.append(entry)
        self._notify(entry)
        return entry

    def error(self, kind, **fields):
        e = {"kind": kind, "seq": fields.pop("seq", self.next_seq - 1), "t_ms": self.now_ms()}
        e.update(fields)
        self.errors.append(e)
        if kind == "internal":
            self.internal_count += 1
        return e

    def clear(self):
        self.entries = []
        self.errors = []

    def query(self, where=None, since=0, limit=1000, decoded=True):
        out = []
        nxt = since
        for e in self.entries:
            if e["seq"] < since:
                continue
            nxt = e["seq"] + 1
            if matches(e, where):
                out.append(e if decoded else {k: v for k, v in e.items() if k not in ("d", "params")})
                if len(out) >= limit:
                    break
        else:
            nxt = self.next_seq
        return out, nxt

    def select_errors(self, since=0, kinds=None):
        return [e for e in self.errors if e["seq"] >= since and (not kinds or e["kind"] in kinds)]

    async def wait(self, where, since, count, timeout_s):
        """The first `count` entries from `since` that match; raises TimeoutError with
        the matches seen so far."""
        found = [e for e in self.entries if e["seq"] >= since and matches(e, where)]
        if len(found) >= count:
            return found[:count]
        fut = asyncio.get_running_loop().create_future()
        w = {"where": where, "since": since, "count": count, "found": found, "fut": fut}
        self.waiters.append(w)
        try:
            return await asyncio.wait_for(asyncio.shield(fut), timeout_s)
        except asyncio.TimeoutError:
            raise TimeoutError(list(w["found"])) from None
        finally:
            if w in self.waiters:
                self.waiters.remove(w)

    def _notify(self, entry):
        for w in list(self.waiters):
            if w["fut"].done() or entry["seq"] < w["since"] or not matches(entry, w["where"]):
                continue
            w["found"].append(entry)
            if len(w["found"]) >= w["count"]:
                w["fut"].set_result(w["found"][:w["count"]])
                self.waiters.remove(w)
