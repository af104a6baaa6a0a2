/*
 * _korClientTransportTcp.h: the TCP socket layer, the bottom layer of every network connection
 * (korClientTransportTcp.cpp). Its state is _korClient_transportSocket_t (_korClientTransport.h),
 * held in the connection's transDataSocket.
 *
 * One state record and most operations serve three roles, each with its own operation record:
 *   _korClient_socketFunctions        client connection to a router ("TCP"), also each HTTP channel
 *   _korClient_lsocketFunctions       listening socket of a listening session ("LISTEN")
 *   _korClient_socketServerFunctions  connection accepted by a listening session (named by the
 *                                     session engine)
 * They differ only in their open.
 *
 * A client open resolves the host field of the entry (IPv4 and IPv6, in resolver order) and
 * connects over the addresses one after the other without blocking: a refused or failed attempt
 * moves on to the next address silently, and only when none is left does ERROR reach the layer
 * above; a connect that completes reaches it as WRITE.
 *
 * Registrations reach the event loop as inter-thread commands. From another thread they are
 * queued without waiting for the context thread: the sender often holds the session mutex, which
 * the context thread's callbacks take, so waiting there could stall both threads. On the context
 * thread they are carried out at once and report their result.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_TRANSPORT_TCP_H
#define _KORCLIENT_TRANSPORT_TCP_H

#include "_korClientTransport.h"

extern "C" {

extern const _korClient_transport_methods_t _korClient_socketFunctions;
extern const _korClient_transport_methods_t _korClient_lsocketFunctions;
extern const _korClient_transport_methods_t _korClient_socketServerFunctions;

/* open (client): resolves the entry's host field and starts a non-blocking connect to the first
 * address that takes one; on OK connectAddr_p's address is that of the attempt under way.
 * close: withdraws what is still registered, drops the context's queued registrations for the
 * descriptor and closes it (in that order, under the context mutex, so the number cannot be
 * reused before the purge), frees the host copy and sets SOCKET_CLOSED.
 * tControl: the 'SOCK' commands; anything else goes to the default handler. Reads and writes are
 * the channel's plain descriptor operations. */
_KORCLIENT_LAYER_OPERATIONS(socket, tControl);
_KORCLIENT_LAYER_STEP(_korClient_socket_flush);
/* Listening open: creates, binds and listens ("*" is the dual-stack IPv6 wildcard). */
_KORCLIENT_LAYER_OPEN(_korClient_lsocket_open);
/* Accepted open: prepares the descriptor the session engine put in fd and registers WRITE. */
_KORCLIENT_LAYER_OPEN(_korClient_socketServer_open);
/* Tries the resolved addresses from connectAddrIter.curAddrIndex on: OK once a connect is under
 * way and WRITE is registered, FAIL when none is left. */
korClient_returnCode_t _korClient_socket_tryOpenSocket(_korClient_transport_t *transport_p);
/* The layer's own handler, named for the descriptor while WRITE is registered: completes a
 * connect (or moves to the next address) and passes the events up. */
_KORCLIENT_LAYER_CALLBACK(socketFdCallback);

} /* extern "C" */

#endif /* _KORCLIENT_TRANSPORT_TCP_H */
