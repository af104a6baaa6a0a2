/*
 * _korClientProxy.h: the proxy layers, SOCKS5 ("SOCKS5") and HTTP CONNECT ("HTTPC")
 * (korClientProxy.cpp), and the parse of a proxied host entry they share.
 *
 * A proxy layer sits directly above the TCP layer. Its open makes the TCP layer connect to the
 * proxy instead of the router; once that connect completes (WRITE from below), the layer runs
 * its handshake with the proxy on the context thread, driven by descriptor events, until the
 * proxy has opened a tunnel to the router. Then it passes WRITE up, exactly as a plain TCP
 * connect would, and from there on every operation and every event passes through unchanged.
 * Nothing above the layer knows that a proxy is in use.
 *
 * Events during the handshake are the layer's own (ownEvents): it takes the connect-time WRITE
 * over from the layer above at open, and gives it back when the tunnel is up, so that the layer
 * above withdraws it with an ordinary unregister. Before then a write takes nothing (would
 * block) and a read delivers nothing, so no byte of the layer above can mix with the handshake.
 *
 * A handshake message the layer below does not take whole is kept and its rest written on the
 * next WRITE. Replies are read into the layer's reply buffer, never more than the reply can
 * hold, through the receive-buffer helper; every field is read through the byte cursor.
 *
 * Failures end the handshake: the layer withdraws its own events, stores the reason (sub-code
 * and text) and passes ERROR up; the layer above tears the chain down. Texts that show the host
 * entry show its user information masked; the password is never shown, and every buffer that
 * held it is wiped before it is freed.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_PROXY_H
#define _KORCLIENT_PROXY_H

#include "_korClientTransport.h"

extern "C" {

/* ==== state ==== */

typedef enum _korClient_proxyState : int {
  TRANSPORT_OPEN = 0,       /* waiting for the TCP connect to the proxy */
  ID_METHODS_SELECTION = 1, /* SOCKS5: greeting sent, waiting for the method */
  AUTHENTICATION = 2,       /* SOCKS5: user name and password sent */
  CONNECTION_REQUEST = 3,   /* connect request sent, waiting for the reply */
  TARGET_CONNECTED = 4,     /* the tunnel is up: pass-through */
  CONNECT_FLUSH = 5,        /* kept for the numbering; no path enters it (a 2xx reply's body is ignored) */
  CLOSED = 6
} _korClient_proxyState_t;

/* The state of one proxy layer (the connection's transDataSOCKS5 or transDataHttpC). host_p is
 * a private copy of the host entry from its host field on, cut in place into the pieces below;
 * it holds the proxy password, so it is wiped when released. */
typedef struct _korClient_transportProxy {
  char *host_p;
  char *targetHost_p;   /* the router's host as written (an IPv6 literal keeps its brackets) */
  char *authUserName_p; /* NULL without user information */
  char *authPassword_p;
  int32_t targetPort; /* host byte order */
  bool authenticationRequired;
  _korClient_proxyState_t state;
  struct _korClient_session *session_p;
  unsigned char *recvBuffer_p;       /* the reply buffer, from open to close */
  int32_t connectResponseSize;       /* reply bytes the current step waits for */
  int32_t bytesInBuf;                /* reply bytes received so far in the current step */
  _korClient_sockAddr_t connectAddr; /* the proxy server, parsed (and resolved unless the session
                                      * says "SESSION_VALIDATE_HOST" NONE); the socket layer connects here */
  size_t hostSize;                   /* bytes of host_p, terminator included (the cuts put more zeros inside) */
  /* The part of the last handshake message the layer below has not taken yet (heap; it may hold
   * credentials, so it is wiped when released). */
  unsigned char *txPending_p;
  uint32_t txPendingLen;
  uint32_t txPendingOffset;
  bool handshakeFailed; /* ERROR went up: later events of the handshake are ignored */
} _korClient_transportProxy_t;

/* Longest proxy user name and password. */
#define _KORCLIENT_PROXY_MAX_AUTH_LEN 254
/* Reply buffers. */
#define _KORCLIENT_SOCKS5_RECV_BUFFER_SIZE 600
#define _KORCLIENT_HTTPC_RECV_BUFFER_SIZE 10000
/* The longest HTTP CONNECT reply head the buffer takes (one byte stays free). */
#define _KORCLIENT_HTTPC_MAX_RESPONSE_HEAD 9999
/* Default proxy ports. */
#define _KORCLIENT_SOCKS5_DEFAULT_PORT 1080
#define _KORCLIENT_HTTPC_DEFAULT_PORT 3128

/* ==== the proxied host entry ==== */

/* Takes a proxied host entry apart for a proxy layer: entry_p is the entry from its host field
 * on ("router:port/path%schema[user:password@]proxy[:port]"), schema_p "socks5://" or
 * "httpc://", defaultPort the proxy port used when the entry names none. Writes the session's
 * proxy description. On failure the copy is released and the last error holds the reason, with
 * the user information masked. */
korClient_returnCode_t _korClient_proxy_initInetSocketStruct(const char *entry_p, int32_t targetPort,
                                                             struct _korClient_session *session_p,
                                                             _korClient_transportProxy_t *proxy_p, const char *schema_p,
                                                             int32_t defaultPort);
/* Wipes and frees the entry copy and clears every pointer into it. */
void _korClient_proxy_releaseHostCopy(_korClient_transportProxy_t *proxy_p);

/* ==== the layers ==== */

extern const _korClient_transport_methods_t _korClient_socks5Functions;
extern const _korClient_transport_methods_t _korClient_httpcFunctions;

/* open: starts at TRANSPORT_OPEN, allocates the reply buffer, takes the entry
 * (connectAddr_p->hostname_p on) apart and opens the layer below towards the proxy. The router's
 * port is the entry's (its address's port).
 * close: CLOSED, releases the entry copy, the reply buffer and any unsent handshake bytes, then
 * closes the layer below and returns its result.
 * The other slots both layers leave to the layer below (once the tunnel is up). Before that, a
 * write takes nothing and a read delivers nothing. Neither layer owns a control-command tag;
 * the SOCKS5 layer flushes with the HTTP CONNECT layer's flush. */
_KORCLIENT_LAYER_OPERATIONS(socks5, tControl);
_KORCLIENT_LAYER_DATA_OPERATIONS(socks5);
_KORCLIENT_LAYER_OPERATIONS(httpc, tControl);
_KORCLIENT_LAYER_DATA_OPERATIONS(httpc);
_KORCLIENT_LAYER_STEP(_korClient_httpc_flush);
/* The handshakes, as the layer below's upward callbacks (user data: the proxy layer). */
_KORCLIENT_LAYER_CALLBACK(socks5FdCallback);
_KORCLIENT_LAYER_CALLBACK(httpcFdCallback);
/* Builds and sends the CONNECT request ("CONNECT host:port HTTP/1.1", Host, Proxy-Connection,
 * Accept-Encoding, User-Agent and, with user information, Proxy-Authorization Basic). */
korClient_returnCode_t _korClient_httpc_sendConnectionRequest(_korClient_transport_t *transport_p);

/* How an HTTP CONNECT failure's reason phrase maps to a sub-code (compared without regard to
 * case over the row's length); the last row has no text. */
typedef struct _korClient_httpc_statusToError {
  const char *reason_p;
  korClient_subCode_t subCode;
} _korClient_httpc_statusToError_t;
extern const _korClient_httpc_statusToError_t korClient_httpc_statusToErrror_as[];

} /* extern "C" */

#endif /* _KORCLIENT_PROXY_H */
