#!/usr/bin/env python3
"""A loopback peer that echoes a connection, plain until told to compress, with zlib.

zlib_peer.py [--level N] [--sockbuf N]

Listens on 127.0.0.1, port 0, prints "PORT <n>", accepts one connection and echoes what it
receives: unchanged until the command START, from then on as a compressed stream: what arrives
is inflated as one raw deflate stream (any window up to 32 KB) and sent back deflated as one raw
deflate stream with a sync flush after each piece. --sockbuf sets the socket buffers.
Commands on standard input, each answered by one line:
  START   compress from the next byte on        -> "STARTED"
  STATS   what went through                     -> "STATS <plain in> <compressed in> <compressed out> <first hex>"
          (<first hex>: the first two compressed bytes received, "-" when none)
It exits at end of input.
"""
import argparse
import queue
import socket
import sys
import threading
import zlib


class Peer:
    def __init__(self, level):
        self.lock = threading.Lock()
        self.level = level
        self.compressing = False
        self.inflater = None
        self.deflater = None
        self.plain_in = 0
        self.compressed_in = 0
        self.compressed_out = 0
        self.first = b""
        self.error = None

    def start(self):
        with self.lock:
            self.inflater = zlib.decompressobj(-15)
            self.deflater = zlib.compressobj(self.level, zlib.DEFLATED, -15)
            self.compressing = True

    def serve(self, conn):
        # What goes back is sent from a thread of its own, so that receiving never waits for
        # the other direction: with small socket buffers an echo that stops reading while it
        # sends holds both directions at the pace of the TCP timers.
        out_q = queue.Queue()

        def sender():
            while True:
                chunk = out_q.get()
                if chunk is None:
                    return
                conn.sendall(chunk)

        t = threading.Thread(target=sender, daemon=True)
        t.start()
        try:
            self.receive(conn, out_q)
        finally:
            out_q.put(None)
            t.join()

    def receive(self, conn, out_q):
        while True:
            data = conn.recv(65536)
            if not data:
                return
            # acknowledge at once: with small socket buffers a delayed acknowledgement stalls
            # the sender for its whole delay
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
            with self.lock:
                if not self.compressing:
                    self.plain_in += len(data)
                    out = data
                else:
                    if len(self.first) < 2:
                        self.first += data[: 2 - len(self.first)]
                    self.compressed_in += len(data)
                    try:
                        plain = self.inflater.decompress(data)
                    except zlib.error as e:
                        self.error = str(e)
                        return
                    out = self.deflater.compress(plain) + self.deflater.flush(zlib.Z_SYNC_FLUSH) if plain else b""
                    self.compressed_out += len(out)
            if out:
                out_q.put(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--level", type=int, default=6)
    ap.add_argument("--sockbuf", type=int, default=0)
    args = ap.parse_args()
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if args.sockbuf:
        lsock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.sockbuf)
        lsock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, args.sockbuf)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(1)
    peer = Peer(args.level)

    def accept():
        conn, _ = lsock.accept()
        # small echoes go out at once, not held back for the peer's delayed acknowledgement
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with conn:
            peer.serve(conn)

    threading.Thread(target=accept, daemon=True).start()
    print("PORT %d" % lsock.getsockname()[1], flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "START":
            peer.start()
            print("STARTED", flush=True)
        elif words[0] == "STATS":
            with peer.lock:
                print("STATS %d %d %d %s%s" % (peer.plain_in, peer.compressed_in, peer.compressed_out,
                                               peer.first.hex() or "-",
                                               (" ERROR " + peer.error) if peer.error else ""), flush=True)
        else:
            print("ERROR unknown command", flush=True)


if __name__ == "__main__":
    main()
