#!/usr/bin/env python3
"""An echo target on 127.0.0.1 and ::1, one port for both, for tunnels through proxies.

echo_peer.py

Prints "PORT <n>" and echoes every connection it accepts, on either address, until that
connection's peer closes it. It exits at end of its standard input.
"""
import selectors
import socket
import sys
import threading


def listeners():
    """A port free on both loopback addresses, with a listening socket on each."""
    for _ in range(50):
        v4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        v4.bind(("127.0.0.1", 0))
        port = v4.getsockname()[1]
        v6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        try:
            v6.bind(("::1", port))
        except OSError:
            v4.close()
            v6.close()
            continue
        v4.listen(16)
        v6.listen(16)
        return port, [v4, v6]
    raise SystemExit("no port free on both loopback addresses")


def echo(conn):
    with conn:
        while True:
            data = conn.recv(65536)
            if not data:
                return
            conn.sendall(data)


def main():
    port, socks = listeners()
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_READ)

    def serve():
        while True:
            for key, _ in sel.select():
                conn, _ = key.fileobj.accept()
                threading.Thread(target=echo, args=(conn,), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    sys.stdout.write("PORT %d\n" % port)
    sys.stdout.flush()
    for _ in sys.stdin:
        pass


if __name__ == "__main__":
    main()
