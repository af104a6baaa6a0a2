#!/usr/bin/env python3
"""A loopback TCP peer that a test drives line by line over stdin.

tcp_peer.py [--host 127.0.0.1|::1] [--rcvbuf N] [--connect PORT]

Listens on HOST, port 0 (or, with --connect, connects to HOST:PORT) and prints "PORT <n>".
Commands, one per line, each answered by one line:
  ACCEPT          accept one connection                 -> "ACCEPTED <peer address>"
  SEND <hex>      send the bytes                         -> "SENT <n>"
  RECV <n>        read exactly n bytes                   -> "DATA <hex>" (or "EOF <hex>")
  DRAIN <n>       read exactly n bytes                   -> "DRAINED <n> <adler32>" (or "EOF ...")
  READALL         read to end of stream                  -> "EOF <n> <adler32>"
  CLOSE           close the connection (FIN)             -> "CLOSED"
  RESET           close with a reset (RST)               -> "RESET"
It exits at end of input.
"""
import argparse
import socket
import struct
import sys
import zlib


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def read_exactly(conn, n):
    data = bytearray()
    while len(data) < n:
        chunk = conn.recv(min(65536, n - len(data)))
        if not chunk:
            return bytes(data), True
        data += chunk
    return bytes(data), False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--rcvbuf", type=int, default=0)
    ap.add_argument("--connect", type=int, default=0)
    args = ap.parse_args()
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    conn = None
    if args.connect:
        conn = socket.create_connection((args.host, args.connect))
        out("PORT %d" % conn.getsockname()[1])
    else:
        lsock = socket.socket(family, socket.SOCK_STREAM)
        if args.rcvbuf:
            lsock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.rcvbuf)
        lsock.bind((args.host, 0))
        lsock.listen(4)
        out("PORT %d" % lsock.getsockname()[1])
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd = words[0]
        if cmd == "ACCEPT":
            conn, peer = lsock.accept()
            out("ACCEPTED %s" % peer[0])
        elif cmd == "SEND":
            data = bytes.fromhex(words[1]) if len(words) > 1 else b""
            conn.sendall(data)
            out("SENT %d" % len(data))
        elif cmd == "RECV":
            data, eof = read_exactly(conn, int(words[1]))
            out("%s %s" % ("EOF" if eof else "DATA", data.hex()))
        elif cmd == "DRAIN":
            data, eof = read_exactly(conn, int(words[1]))
            out("%s %d %s" % ("EOF" if eof else "DRAINED", len(data), "%08x" % zlib.adler32(data)))
        elif cmd == "READALL":
            data = bytearray()
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
            out("EOF %d %s" % (len(data), "%08x" % zlib.adler32(bytes(data))))
        elif cmd == "CLOSE":
            conn.close()
            out("CLOSED")
        elif cmd == "RESET":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
            out("RESET")
        else:
            out("ERROR unknown command")


if __name__ == "__main__":
    main()
