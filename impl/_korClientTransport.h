/*
 * _korClientTransport.h: the transport chain of a connection: one record per layer with a
 * copy of its operation record, and the state of the TCP socket layer at the bottom.
 *
 * A layer's operations follow one contract: "would block" is success with bytes left (write)
 * or with no bytes (read); failures are KORCLIENT_FAIL with the last error stored.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_TRANSPORT_H
#define _KORCLIENT_TRANSPORT_H

#include "_korClientCommonTypes.h"
#include "_korClientOS.h"

extern "C" {

struct _korClient_session;
struct _korClient_transport;

/* ==== I/O vectors ==== */

/* One segment of a gathered write (the KWP encoders build them, the transports write them).
 * Laid out like the system's struct iovec, so a vector goes to writev as it is. */
typedef struct _korClient_ioVector {
  void *base_p;
  size_t len;
} _korClient_ioVector_t, *_korClient_ioVector_pt;

/* ==== transport chain ==== */

/* A layer's operations, in this order. Every slot but the last returns a result code. */
typedef struct _korClient_transport_methods {
  korClient_returnCode_t (*openFunction_p)(struct _korClient_session *session_p,
                                           struct _korClient_transport *transport_p,
                                           _korClient_sockAddr_t *connectAddr_p);
  korClient_returnCode_t (*flushFunction_p)(struct _korClient_transport *transport_p);
  korClient_returnCode_t (*closeFunction_p)(struct _korClient_transport *transport_p);
  /* bytesToWrite_p: on entry the vector's total length, on return the bytes not taken. */
  korClient_returnCode_t (*writeFunction_p)(struct _korClient_transport *transport_p, _korClient_ioVector_pt ioVector,
                                            korClient_uint32_t vectorCount, korClient_uint32_t *bytesToWrite_p);
  /* bytesRead_p: on entry the room in buf_p, on return the bytes placed there. */
  korClient_returnCode_t (*readFunction_p)(struct _korClient_transport *transport_p, korClient_uint8_t *buf_p,
                                           korClient_uint32_t *bytesRead_p);
  korClient_returnCode_t (*registerFunction_p)(struct _korClient_session *session_p,
                                               struct _korClient_transport *transport_p, korClient_fdEvent_t events);
  korClient_returnCode_t (*unregisterFunction_p)(struct _korClient_session *session_p,
                                                 struct _korClient_transport *transport_p, korClient_fdEvent_t events);
  korClient_returnCode_t (*tCntlFunction_p)(struct _korClient_transport *transport_p, korClient_uint64_t command,
                                            void *commandData_p);
  korClient_context_fdCallbackFunc_t fdCallback_p;
} _korClient_transport_methods_t;

/* One layer of a chain (one heap record per layer). */
typedef struct _korClient_transport {
  struct _korClient_transport *nextTransport_p;    /* the next lower layer; NULL at the bottom */
  struct _korClient_transport **prevTransport_pp;  /* the link that points at this layer */
  _korClient_transport_methods_t methods;          /* copied by value when the layer is set or pushed */
  korClient_context_fdCallbackFunc_t fdCallback_p; /* passes descriptor events upward */
  void *callbackData_p;                            /* the layer above's record, or the session */
  void *transData_p;                               /* the layer's own state (lives in the connection) */
  const char *name_p;                              /* "TCP", "SOCKS5", "SSL-client", ... */
  korClient_log_level_t transportFailLogLevel;     /* level of this layer's connection-failure texts */
} _korClient_transport_t, *_korClient_transport_pt;

/* ==== TCP socket layer ==== */

typedef enum _korClient_socketState : int {
  SOCKET_CLOSED = 0,
  SOCKET_NSLOOKUP = 1,
  SOCKET_OPEN = 2,
  SOCKET_ARESOPEN = 3
} _korClient_socketState_t;

/* The TCP layer's state, one per connection (the connection's transDataSocket). */
typedef struct _korClient_transportTCP {
  _korClient_socketState_t state;
  int fd;                                   /* the socket; -1 when there is none */
  korClient_fdEvent_t fdEvents;             /* the event bits registered for the descriptor */
  korClient_log_level_t socketFailLogLevel; /* the read helper logs read errors at this level */
  bool fdRegisterable;                      /* registrations are carried out only while set */
  bool tcpNoDelay;
  struct _korClient_session *session_p;
  _korClient_sockAddr_t connectAddr;                     /* the entry being connected or listened on */
  _korClient_sockAddrStorage_iterator_t connectAddrIter; /* its resolved addresses, and the one tried */
} _korClient_transportSocket_t;

/* ==== proxy layers (SOCKS5, HTTP CONNECT) ==== */

typedef enum _korClient_proxyState : int {
  TRANSPORT_OPEN = 0,
  ID_METHODS_SELECTION = 1,
  AUTHENTICATION = 2,
  CONNECTION_REQUEST = 3,
  TARGET_CONNECTED = 4,
  CONNECT_FLUSH = 5,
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
  unsigned char *recvBuffer_p;
  int32_t connectResponseSize;
  int32_t bytesInBuf;
  _korClient_sockAddr_t connectAddr; /* the proxy server, parsed (and resolved unless the session
                                      * says "SESSION_VALIDATE_HOST" NONE); the socket layer connects here */
  size_t hostSize;                   /* bytes of host_p, terminator included (the cuts put more zeros inside) */
} _korClient_transportProxy_t;

/* Longest proxy user name and password. */
#define _KORCLIENT_PROXY_MAX_AUTH_LEN 254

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

/* Read and gathered write of a socket layer (transData_p is a _korClient_transportSocket_t). */
korClient_returnCode_t _korClient_writeVector(_korClient_transport_t *transport_p, _korClient_ioVector_pt ioVector,
                                              korClient_uint32_t vectorCount, korClient_uint32_t *bytesToWrite_p);
korClient_returnCode_t _korClient_read(_korClient_transport_t *transport_p, korClient_uint8_t *buf_p,
                                       korClient_uint32_t *bytesRead_p);

} /* extern "C" */

#endif /* _KORCLIENT_TRANSPORT_H */
