#!/usr/bin/env python3
"""An independent reader of a shared-memory ring segment, written from the segment layout alone
(no code of the library): two rings, each an 18-byte header followed by its bytes,

    offset  size  field
         0     4  readIndex        (host byte order)
         4     4  writeIndex
         8     4  queueSize
        12     1  writeFull
        13     1  writeableSent
        14     1  writerDisconnected
        15     1  useReadSem
        16     1  useWriteWakeUpSem
        17     1  wakeUpBlockedWriter
        18     -  the ring's bytes

ring A at offset 0 (written by the creator), ring B at (ring A's queueSize + 28) rounded down to a
multiple of 8 (written by the other side), segment size = both queue sizes + 48.

    shm_layout.py NAME [TEXT]

prints one line "key=value ..." describing the segment NAME (as given to shm_open, with its
leading "/"): its size and mode, both headers, and the bytes that ring A holds between its read
and write index (hexadecimal). With TEXT it then writes TEXT into ring B as ring B's writer does:
the bytes at its write index, wrapping at its size, then the new write index."""

import mmap
import os
import stat
import struct
import sys

HEADER = struct.Struct("=IIIBBBBBB")
FIELDS = ("read", "write", "size", "writeFull", "writeableSent", "writerDisconnected", "useReadSem",
          "useWriteWakeUpSem", "wakeUpBlockedWriter")


def header(m, offset):
    return dict(zip(FIELDS, HEADER.unpack_from(m, offset)))


def held(m, offset, h):
    """The bytes between the read and the write index."""
    q = offset + 18
    r, w, n = h["read"], h["write"], h["size"]
    if w >= r:
        return bytes(m[q + r:q + w])
    return bytes(m[q + r:q + n]) + bytes(m[q:q + w])


def main():
    name = sys.argv[1]
    path = "/dev/shm/" + name.lstrip("/")
    fd = os.open(path, os.O_RDWR)
    st = os.fstat(fd)
    m = mmap.mmap(fd, st.st_size)
    a = header(m, 0)
    offset_b = (a["size"] + 28) & ~7
    b = header(m, offset_b)
    out = {"segment": st.st_size, "mode": "%o" % stat.S_IMODE(st.st_mode), "uid": st.st_uid, "offsetB": offset_b,
           "fits": int(a["size"] + b["size"] + 48 == st.st_size)}
    for ring, h in (("a", a), ("b", b)):
        for k, v in h.items():
            out[ring + "." + k] = v
    out["a.held"] = held(m, 0, a).hex() or "-"
    print(" ".join(f"{k}={v}" for k, v in out.items()), flush=True)
    if len(sys.argv) > 2:
        data = sys.argv[2].encode()
        q = offset_b + 18
        w, n = b["write"], b["size"]
        for i, c in enumerate(data):
            m[q + (w + i) % n] = c
        struct.pack_into("=I", m, offset_b + 4, (w + len(data)) % n)
    m.close()
    os.close(fd)


if __name__ == "__main__":
    main()
