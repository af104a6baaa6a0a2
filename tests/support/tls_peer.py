#!/usr/bin/env python3
"""A scripted loopback TLS server that a test drives line by line over stdin.

tls_peer.py --cert C --key K [--ca CA] [--tls 1.2|1.3] [--rcvbuf N] [--plain]

Listens on 127.0.0.1, port 0, and prints "PORT <n>". TLS runs over memory buffers, so the
peer decides exactly which bytes go on the wire and when, and reads the client's bytes one TLS
record at a time (the bytes after a close notice stay in the socket). Commands, one per line,
each answered by one line:
  ACCEPT            accept one connection, handshake  -> "ACCEPTED <version> sni=<name or ->"
                                                         / "FAILED <reason>"
  ACCEPT_RAW        accept one connection, no TLS     -> "ACCEPTED"
  SEND <hex>        send the bytes over TLS            -> "SENT <n>"
  RECV <n>          read exactly n bytes over TLS      -> "DATA <hex>" / "EOF <hex>"
  PEERFIRST <marker hex> <clear hex>
                    send the marker over TLS, then the close notice and the clear bytes in the
                    same write; then take the client's close notice -> "UNWRAPPED"
  CLIENTFIRST <marker hex> <clear hex>
                    send the marker over TLS, wait for the client's close notice, then send
                    the answering close notice and the clear bytes in one write -> "UNWRAPPED"
  BADNOTIFY <marker hex>
                    send the marker, wait for the client's close notice, answer with a record
                    that does not decrypt                               -> "SENT"
  CLEARSEND <hex>   send the bytes as they are          -> "SENT <n>"
  CLEARRECV <n>     read exactly n bytes as they are    -> "DATA <hex>" / "EOF <hex>"
  RAWREAD <n>       read up to n bytes within a moment  -> "DATA <hex>"
  READHELLO         read the first record (the client's hello) -> "HELLO <n>"
  ECHOSERVE         (--plain) accept one connection and echo until its end -> "ECHOED <n>"
  CLOSE             close the connection (no close notice) -> "CLOSED"
It exits at end of input.
"""
import argparse
import select
import socket
import ssl
import struct
import sys


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def recv_exactly(conn, n):
    data = bytearray()
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return bytes(data), True
        data += chunk
    return bytes(data), False


class Tls:
    def __init__(self, conn, ctx):
        self.conn = conn
        self.inb = ssl.MemoryBIO()
        self.outb = ssl.MemoryBIO()
        self.obj = ctx.wrap_bio(self.inb, self.outb, server_side=True)

    def flush(self, extra=b""):
        data = self.outb.read() + extra
        if data:
            self.conn.sendall(data)

    def read_record(self):
        hdr, eof = recv_exactly(self.conn, 5)
        if eof:
            raise EOFError()
        body, eof = recv_exactly(self.conn, struct.unpack(">H", hdr[3:5])[0])
        if eof:
            raise EOFError()
        self.inb.write(hdr + body)

    def handshake(self):
        while True:
            try:
                self.obj.do_handshake()
                self.flush()
                return
            except ssl.SSLWantReadError:
                self.flush()
                self.read_record()

    def read(self, n):
        data = bytearray()
        while len(data) < n:
            try:
                chunk = self.obj.read(n - len(data))
                if not chunk:  # the close notice
                    return bytes(data), True
                data += chunk
            except ssl.SSLWantReadError:
                self.flush()
                try:
                    self.read_record()
                except EOFError:
                    return bytes(data), True
            except ssl.SSLZeroReturnError:
                return bytes(data), True
        return bytes(data), False

    def await_close_notify(self):
        while True:
            try:
                if not self.obj.read(65536):  # the close notice
                    return
            except ssl.SSLWantReadError:
                self.read_record()
            except ssl.SSLZeroReturnError:
                return

    def unwrap(self):
        try:
            self.obj.unwrap()
            return True
        except ssl.SSLWantReadError:
            return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--ca")
    ap.add_argument("--tls", default="")
    ap.add_argument("--rcvbuf", type=int, default=0)
    ap.add_argument("--plain", action="store_true")
    args = ap.parse_args()

    ctx = None
    seen = {"sni": "-"}
    if not args.plain:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        if args.ca:
            ctx.load_verify_locations(args.ca)
            ctx.verify_mode = ssl.CERT_REQUIRED
        if args.tls == "1.2":
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        elif args.tls == "1.3":
            ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        ctx.num_tickets = 0
        ctx.sni_callback = lambda obj, name, c: seen.__setitem__("sni", name or "-")

    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if args.rcvbuf:
        lsock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.rcvbuf)
        lsock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, args.rcvbuf)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(4)
    out("PORT %d" % lsock.getsockname()[1])

    conn = None
    tls = None
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd = words[0]
        try:
            if cmd == "ACCEPT":
                conn, _ = lsock.accept()
                seen["sni"] = "-"
                tls = Tls(conn, ctx)
                try:
                    tls.handshake()
                    out("ACCEPTED %s sni=%s" % (tls.obj.version(), seen["sni"]))
                except (ssl.SSLError, EOFError, OSError) as e:
                    out("FAILED %s" % (getattr(e, "reason", None) or type(e).__name__))
            elif cmd == "ACCEPT_RAW":
                conn, _ = lsock.accept()
                out("ACCEPTED")
            elif cmd == "SEND":
                data = bytes.fromhex(words[1])
                tls.obj.write(data)
                tls.flush()
                out("SENT %d" % len(data))
            elif cmd == "RECV":
                data, eof = tls.read(int(words[1]))
                out(("EOF %s" if eof else "DATA %s") % data.hex())
            elif cmd == "PEERFIRST":
                tls.obj.write(bytes.fromhex(words[1]))
                tls.unwrap()  # the close notice goes into the buffer; the client's is awaited
                tls.flush(bytes.fromhex(words[2]))
                while True:
                    tls.read_record()
                    if tls.unwrap():
                        break
                out("UNWRAPPED")
            elif cmd == "CLIENTFIRST":
                tls.obj.write(bytes.fromhex(words[1]))
                tls.flush()
                tls.await_close_notify()
                tls.unwrap()
                tls.flush(bytes.fromhex(words[2]))
                out("UNWRAPPED")
            elif cmd == "BADNOTIFY":
                tls.obj.write(bytes.fromhex(words[1]))
                tls.flush()
                tls.await_close_notify()
                conn.sendall(bytes.fromhex("1703030015") + b"\x5a" * 0x15)
                out("SENT")
            elif cmd == "CLEARSEND":
                data = bytes.fromhex(words[1])
                conn.sendall(data)
                out("SENT %d" % len(data))
            elif cmd == "CLEARRECV":
                data, eof = recv_exactly(conn, int(words[1]))
                out(("EOF %s" if eof else "DATA %s") % data.hex())
            elif cmd == "RAWREAD":
                data = b""
                if select.select([conn], [], [], 0.5)[0]:
                    data = conn.recv(int(words[1]))
                out("DATA %s" % data.hex())
            elif cmd == "READHELLO":
                hdr, _ = recv_exactly(conn, 5)
                body, _ = recv_exactly(conn, struct.unpack(">H", hdr[3:5])[0] if len(hdr) == 5 else 0)
                out("HELLO %d" % (len(hdr) + len(body)))
            elif cmd == "ECHOSERVE":
                conn, _ = lsock.accept()
                total = 0
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    conn.sendall(chunk)
                    total += len(chunk)
                conn.close()
                conn = None
                out("ECHOED %d" % total)
            elif cmd == "CLOSE":
                conn.close()
                conn = None
                out("CLOSED")
            else:
                out("UNKNOWN %s" % cmd)
        except (OSError, EOFError, ssl.SSLError) as e:
            out("ERROR %s" % e)


if __name__ == "__main__":
    main()
