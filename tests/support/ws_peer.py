#!/usr/bin/python3
"""A real WebSocket peer for the library's tests, built on Debian's python3-websockets (run it
with /usr/bin/python3, the only interpreter that sees the module). It refuses every frame that
RFC 6455 forbids (an unmasked client frame, a masked server frame, bad lengths and opcodes).

  ws_peer.py server SUBPROTOCOL
      Listens on 127.0.0.1, prints "PORT <n>", and for each client: echoes every binary
      message ("ECHO <bytes>"), pings the client after its first message and reports the
      answer ("PONG" or "NOPONG"), and reports the end ("CLOSED <code> <handshake|nohandshake>").
      Runs until its standard input closes.
  ws_peer.py client SUBPROTOCOL PORT SIZE
      Connects to ws://127.0.0.1:PORT/ offering the subprotocol, sends one binary message of
      SIZE bytes, expects the same bytes back ("ECHO OK" or "ECHO BAD <bytes>"), closes with
      code 1000 and reports the end ("CLOSED <code> <OK|ERROR>").

Every event is one line on standard output."""

import asyncio
import sys

try:
    import websockets
except ImportError:
    print("NOMODULE", flush=True)
    sys.exit(2)


def say(*words):
    print(*words, flush=True)


def pattern(size):
    return bytes((i * 31 + 7) & 0xFF for i in range(size))


async def serve(subprotocol):
    async def handler(ws):
        say("CONNECTED", ws.subprotocol)
        pinged = False
        try:
            async for msg in ws:
                await ws.send(msg)
                say("ECHO", len(msg))
                if not pinged:
                    pinged = True
                    waiter = await ws.ping(b"are you there")
                    try:
                        await asyncio.wait_for(waiter, 5)
                        say("PONG")
                    except asyncio.TimeoutError:
                        say("NOPONG")
        except websockets.ConnectionClosed:
            pass
        handshake = ws.close_rcvd is not None and ws.close_sent is not None
        say("CLOSED", ws.close_code, "handshake" if handshake else "nohandshake")

    async with websockets.serve(handler, "127.0.0.1", 0, subprotocols=[subprotocol], max_size=None,
                                ping_interval=None) as server:
        say("PORT", server.sockets[0].getsockname()[1])
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


async def client(subprotocol, port, size):
    data = pattern(size)
    async with websockets.connect(f"ws://127.0.0.1:{port}/", subprotocols=[subprotocol], max_size=None,
                                  ping_interval=None, open_timeout=10) as ws:
        say("CONNECTED", ws.subprotocol)
        await ws.send(data)
        back = await asyncio.wait_for(ws.recv(), 10)
        say("ECHO OK" if back == data else f"ECHO BAD {len(back)}")
        await ws.close(1000)
    ok = ws.close_rcvd is not None and ws.close_rcvd.code == 1000
    say("CLOSED", ws.close_code, "OK" if ok else "ERROR")


def main():
    if sys.argv[1] == "server":
        asyncio.run(serve(sys.argv[2]))
    else:
        try:
            asyncio.run(asyncio.wait_for(client(sys.argv[2], int(sys.argv[3]), int(sys.argv[4])), 30))
        except Exception as e:  # the test reads why
            say("ERROR", type(e).__name__, str(e).replace("\n", " "))


if __name__ == "__main__":
    main()
