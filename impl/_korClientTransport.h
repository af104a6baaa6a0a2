/*
 * _korClientTransport.h: the transport chain of a connection and the contract every layer
 * follows. Read this header and the pass-through layer (korClientTransport.cpp) before writing a
 * layer; docs/internals/layer-chain.md shows the chain at work.
 *
 * A connection's bytes move through a chain of layers: the bottom layer owns the descriptor (a
 * TCP socket, a listening or accepted socket, or a shared-memory ring pair); above it the session
 * engine may push, in this order, a proxy layer (SOCKS5 or HTTP CONNECT), TLS and compression.
 * The connection record holds only the top of the chain; each layer knows the one below it.
 * Calls go down (open, write, read, register, control), descriptor events come up (the event
 * loop calls the bottom layer's callback, and each layer hands what is left to the one above,
 * up to the session's connection callback).
 *
 * Writing a layer
 *   1. Keep the layer's state in the connection record (the chain never frees it).
 *   2. Fill one constant _korClient_transport_methods_t. For every slot the layer does not
 *      change, use the pass-through operation of the same slot (_korClient_passThrough_*): a
 *      proxy whose handshake is over, for example, is a pass-through layer by construction.
 *   3. Pick a control-command tag with _KORCLIENT_TRANSPORT_TAG, or own none; pass every command
 *      whose high word is not the layer's tag to the layer below (_korClient_passThrough_control).
 *   4. Keep the descriptor events this layer needs for itself (ownEvents) apart from those it
 *      holds for the layer above (aboveEvents) and change the lower registration only through
 *      _korClient_transport_syncEvents, which registers and withdraws the difference between
 *      their union and what is registered below (belowEvents). A WRITE lost on the way down
 *      stalls a connection; a READ never withdrawn wakes the event loop on every pass.
 *
 * The operations, in slot order; every slot but the last returns a result code:
 *   open(session, layer, address)   Prepares this layer, then opens the layer below with the same
 *                                   arguments; the bottom layer starts the connection. OK means
 *                                   under way or up: completion arrives as WRITE, failure as
 *                                   ERROR. A successful open leaves WRITE registered below on the
 *                                   chain's behalf until someone withdraws it (see below). On
 *                                   failure a layer frees what its own open allocated and returns
 *                                   the failure of whichever layer failed.
 *   flush(layer)                    Pushes out bytes this layer still holds (or passes the call
 *                                   down, or is OK with nothing to do).
 *   close(layer)                    Closes this layer's own state, then the layer below; the
 *                                   bottom layer closes its descriptor. The records stay linked.
 *   write(layer, vector, count, bytes)
 *                                   Gathered write. On entry *bytes holds the vector's total
 *                                   length, on return the bytes not taken. OK with 0 left: all
 *                                   taken. OK with bytes left: would block; the caller keeps the
 *                                   tail, registers WRITE and writes again when WRITE comes. FAIL:
 *                                   the connection failed, the last error says why.
 *   read(layer, buf, bytes)         On entry *bytes holds the room in buf, on return the bytes
 *                                   placed there. OK with 0: nothing now; wait for READ. FAIL: the
 *                                   connection failed or the peer closed it (last error stored).
 *   register(session, layer, events)
 *                                   Adds the events for which the layer above wants to be called;
 *                                   the bottom layer has the context watch its descriptor.
 *                                   RESUMEREAD travels with READ (5): it puts the descriptor on
 *                                   the event loop's must-read list once, for a layer that holds
 *                                   bytes already taken from the descriptor.
 *   unregister(session, layer, events)
 *                                   Removes the bits; a layer keeps what it still needs itself
 *                                   and withdraws below only what nobody needs any more.
 *   control(layer, command, data)   A 64-bit command: the high word a tag naming the layer kind
 *                                   that understands it, the low word its number. A layer acts
 *                                   only on its own tag and passes everything else down with the
 *                                   same data; a bottom layer answers whatever it does not know
 *                                   through _korClient_channel_defaultTransportControlHandler.
 *   fdCallback(context, fd, events, layer)
 *                                   The layer's own event handler. It is never called through the
 *                                   layer's own record: when the layer is pushed, the layer below
 *                                   calls it, with this layer's record as user data. It does its
 *                                   part and calls fdCallback_p(context, fd, remaining events,
 *                                   callbackData_p) for the rest.
 *
 * Events: READ 1, WRITE 2, RESUMEREAD 4, ERROR 8. WRITE after an open means the connection is up
 * (for TLS: the handshake is complete), later that the descriptor is writable again. ERROR goes up
 * when the connection could not be made. The connect-time WRITE is registered by the bottom layer
 * itself; every layer above counts it as registered below and as asked for by the layer above
 * (the pass-through open does this), so whoever consumes the connect event withdraws it through
 * the ordinary unregister. A layer that consumes it itself (a proxy, TLS) moves it from
 * aboveEvents to ownEvents after the open.
 *
 * Concurrency: the chain has no lock of its own. The session engine serialises every operation on
 * a connection's chain (its session mutex and the context thread); descriptor callbacks run on
 * the context thread, or on the shared-memory thread for a shared-memory chain.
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
struct _korClient_connectionData;

/* ==== I/O vectors ==== */

/* One segment of a gathered write (the KWP encoders build them, the transports write them).
 * Laid out like the system's struct iovec, so a vector goes to writev as it is. */
typedef struct _korClient_ioVector {
  void *base_p;
  size_t len;
} _korClient_ioVector_t, *_korClient_ioVector_pt;

/* ==== transport chain ==== */

/* A layer's operations, in this order (see the contract above). */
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
  korClient_context_fdCallbackFunc_t fdCallback_p; /* NULL for a layer that never has one above it */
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
  /* Event bookkeeping of a layer that has one below it (the bottom layer keeps its own): */
  korClient_fdEvent_t ownEvents;   /* READ/WRITE this layer needs for its own work */
  korClient_fdEvent_t aboveEvents; /* READ/WRITE it holds for the layer above */
  korClient_fdEvent_t belowEvents; /* READ/WRITE registered with the layer below on its account */
} _korClient_transport_t, *_korClient_transport_pt;

/* Declarations of a layer's operations, one macro per slot type of
 * _korClient_transport_methods_t, so that every layer states them alike. */
#define _KORCLIENT_LAYER_OPEN(name)                                                                                    \
  korClient_returnCode_t name(struct _korClient_session *session_p, _korClient_transport_t *transport_p,               \
                              _korClient_sockAddr_t *connectAddr_p)
/* flush and close */
#define _KORCLIENT_LAYER_STEP(name) korClient_returnCode_t name(_korClient_transport_t *transport_p)
#define _KORCLIENT_LAYER_WRITE(name)                                                                                   \
  korClient_returnCode_t name(_korClient_transport_t *transport_p, _korClient_ioVector_pt ioVector,                    \
                              korClient_uint32_t vectorCount, korClient_uint32_t *bytesToWrite_p)
#define _KORCLIENT_LAYER_READ(name)                                                                                    \
  korClient_returnCode_t name(_korClient_transport_t *transport_p, korClient_uint8_t *buf_p,                           \
                              korClient_uint32_t *bytesRead_p)
/* registerForFdEvents and unregisterForFdEvents */
#define _KORCLIENT_LAYER_EVENTS(name)                                                                                  \
  korClient_returnCode_t name(struct _korClient_session *session_p, _korClient_transport_t *transport_p,               \
                              korClient_fdEvent_t events)
#define _KORCLIENT_LAYER_CONTROL(name)                                                                                 \
  korClient_returnCode_t name(_korClient_transport_t *transport_p, korClient_uint64_t command, void *commandData_p)
#define _KORCLIENT_LAYER_CALLBACK(name)                                                                                \
  void name(korClient_opaqueContext_pt opaqueContext_p, int fd, korClient_fdEvent_t events, void *user_p)

/* _korClient_<layer>_open, _close, _registerForFdEvents, _unregisterForFdEvents and
 * _<control> (the layers name it tControl). */
#define _KORCLIENT_LAYER_OPERATIONS(layer, control)                                                                    \
  _KORCLIENT_LAYER_OPEN(_korClient_##layer##_open);                                                                    \
  _KORCLIENT_LAYER_STEP(_korClient_##layer##_close);                                                                   \
  _KORCLIENT_LAYER_EVENTS(_korClient_##layer##_registerForFdEvents);                                                   \
  _KORCLIENT_LAYER_EVENTS(_korClient_##layer##_unregisterForFdEvents);                                                 \
  _KORCLIENT_LAYER_CONTROL(_korClient_##layer##_##control)
/* _korClient_<layer>_writeVector and _read. */
#define _KORCLIENT_LAYER_DATA_OPERATIONS(layer)                                                                        \
  _KORCLIENT_LAYER_WRITE(_korClient_##layer##_writeVector);                                                            \
  _KORCLIENT_LAYER_READ(_korClient_##layer##_read)

/* A layer's operation record: its own close, registerForFdEvents, unregisterForFdEvents and
 * tControl, with the open, flush, writeVector, read and descriptor callback given; the short form
 * takes the layer's own flush, writeVector and read as well. */
#define _KORCLIENT_LAYER_RECORD(layer, open, flush, write, read, callback)                                             \
  {                                                                                                                    \
    open, flush, _korClient_##layer##_close, write, read, _korClient_##layer##_registerForFdEvents,                    \
      _korClient_##layer##_unregisterForFdEvents, _korClient_##layer##_tControl, callback                              \
  }
#define _KORCLIENT_OWN_LAYER_RECORD(layer, open, callback)                                                             \
  _KORCLIENT_LAYER_RECORD(layer, open, _korClient_##layer##_flush, _korClient_##layer##_writeVector,                   \
                          _korClient_##layer##_read, callback)

/* The event bits a registration keeps (RESUMEREAD is a one-time request, ERROR an outcome). */
#define _KORCLIENT_TRANSPORT_WATCH_EVENTS (KORCLIENT_FD_EVENT_READ | KORCLIENT_FD_EVENT_WRITE)

/* ==== control commands ==== */

/* A tag of four ASCII characters (the fourth may be 0), first character in the high byte. */
#define _KORCLIENT_TRANSPORT_TAG(a, b, c, d)                                                                           \
  ((korClient_uint32_t)(((korClient_uint32_t)(unsigned char)(a) << 24) |                                               \
                        ((korClient_uint32_t)(unsigned char)(b) << 16) |                                               \
                        ((korClient_uint32_t)(unsigned char)(c) << 8) | (korClient_uint32_t)(unsigned char)(d)))
/* A command word: the tag in the high 32 bits, the command number in the low 32. */
#define _KORCLIENT_TRANSPORT_CMD(tag, number)                                                                          \
  ((korClient_uint64_t)(((korClient_uint64_t)(tag) << 32) | (korClient_uint32_t)(number)))
#define _KORCLIENT_TRANSPORT_CMD_TAG(command) ((korClient_uint32_t)((korClient_uint64_t)(command) >> 32))
#define _KORCLIENT_TRANSPORT_CMD_NUMBER(command) ((korClient_uint32_t)(command))

#define _KORCLIENT_SOCKET_TAG _KORCLIENT_TRANSPORT_TAG('S', 'O', 'C', 'K')    /* bottom layers */
#define _KORCLIENT_SSL_TAG _KORCLIENT_TRANSPORT_TAG('S', 'S', 'L', 0)         /* TLS layers */
#define _KORCLIENT_COMPRESSION_TAG _KORCLIENT_TRANSPORT_TAG('C', 'O', 'M', 0) /* compression layer */

/* 'SOCK' commands (data in brackets). */
#define _KORCLIENT_SOCKET_CMD_GET_FD _KORCLIENT_TRANSPORT_CMD(_KORCLIENT_SOCKET_TAG, 1) /* int out */
#define _KORCLIENT_SOCKET_CMD_GET_SOCKNAME                                                                             \
  _KORCLIENT_TRANSPORT_CMD(_KORCLIENT_SOCKET_TAG, 2) /* _korClient_sockAddr_t out */
#define _KORCLIENT_SOCKET_CMD_NO_SWEEP _KORCLIENT_TRANSPORT_CMD(_KORCLIENT_SOCKET_TAG, 3) /* none */
/* the data pointer's value: nonzero non-blocking */
#define _KORCLIENT_SOCKET_CMD_SET_NONBLOCKING _KORCLIENT_TRANSPORT_CMD(_KORCLIENT_SOCKET_TAG, 4)
/* the data pointer's value: nonzero also shuts the reading side down */
#define _KORCLIENT_SOCKET_CMD_FORCE_FAILURE _KORCLIENT_TRANSPORT_CMD(_KORCLIENT_SOCKET_TAG, 5)
/* _korClient_transportCmd_getAddrStringInfo_t out */
#define _KORCLIENT_SOCKET_CMD_GET_ADDR_STRING _KORCLIENT_TRANSPORT_CMD(_KORCLIENT_SOCKET_TAG, 6)
/* drop TLS and carry plain text from now on */
#define _KORCLIENT_SSL_CMD_DOWNGRADE _KORCLIENT_TRANSPORT_CMD(_KORCLIENT_SSL_TAG, 1)
/* start compressing */
#define _KORCLIENT_COMPRESSION_CMD_START _KORCLIENT_TRANSPORT_CMD(_KORCLIENT_COMPRESSION_TAG, 1)

#define _KORCLIENT_TRANSPORT_ADDR_STRING_SIZE 64

/* The answer to 'SOCK' 6: the connection's address as text, always terminated. */
typedef struct _korClient_transportCmd_getAddrStringInfo {
  char addrBuffer[_KORCLIENT_TRANSPORT_ADDR_STRING_SIZE];
} _korClient_transportCmd_getAddrStringInfo_t;

/* ==== building and taking apart a chain ==== */

/* Makes *transport_pp a one-layer chain (freeing the records of any chain already there; nothing
 * is closed). fdCallback_p and callbackData_p receive the bottom layer's events: the session's
 * connection callback and its session. OUT_OF_MEMORY (stored) leaves *transport_pp NULL. */
korClient_returnCode_t _korClient_channel_setTransport(_korClient_transport_t **transport_pp,
                                                       const _korClient_transport_methods_t *methods_p,
                                                       korClient_context_fdCallbackFunc_t fdCallback_p,
                                                       void *callbackData_p, void *transData_p, const char *name_p,
                                                       korClient_log_level_t transportFailLogLevel);
/* Pushes a new top layer onto a non-empty chain: it reports to whoever the old top reported to,
 * at the same log level, and the old top reports to it. An empty chain is refused
 * (INTERNAL_ERROR); OUT_OF_MEMORY leaves the chain as it was. */
korClient_returnCode_t _korClient_channel_addTransport(_korClient_transport_t **transport_pp,
                                                       const _korClient_transport_methods_t *methods_p,
                                                       void *transData_p, const char *name_p);
/* Unlinks and frees a layer that is not the lowest, on its own request; the layer below takes
 * over its upward callback and its link. Its transData_p is not touched. */
void _korClient_channel_dropTransport(_korClient_transport_t *transport_p);
/* Frees the records of the given layer and of every layer below it, the lowest first. Nothing is
 * closed, no transData_p is freed; NULL does nothing. */
void _korClient_channel_deleteTransport(_korClient_transport_t *transport_p);
/* The bottom layers' answer to a command they do not know: COMMUNICATION_ERROR, FAIL. */
korClient_returnCode_t _korClient_channel_defaultTransportControlHandler(_korClient_transport_t *transport_p,
                                                                         korClient_uint64_t transportCommand,
                                                                         void *transportCommandData_p);

/* ==== event bookkeeping ==== */

/* Brings the registration below in line with what this layer needs (ownEvents | aboveEvents):
 * registers the bits not yet registered below and withdraws those nobody needs any more, and
 * records the outcome in belowEvents. RESUMEREAD in `resume` is passed down with READ whether or
 * not READ is already registered. Returns the first failure (those bits stay as they were, so
 * the next sync tries again). */
korClient_returnCode_t _korClient_transport_syncEvents(struct _korClient_session *session_p,
                                                       _korClient_transport_t *transport_p, korClient_fdEvent_t resume);

/* ==== the pass-through layer ==== */

/* Each operation hands its arguments to the same slot of the layer below and returns its
 * result; register and unregister keep the layer above's events in aboveEvents and sync; open
 * counts the connect-time WRITE as registered below for the layer above; close forgets the
 * events (the descriptor below goes away); the callback passes the events up unchanged. Layers
 * use these for the slots they do not change. */
_KORCLIENT_LAYER_OPERATIONS(passThrough, control);
_KORCLIENT_LAYER_DATA_OPERATIONS(passThrough);
_KORCLIENT_LAYER_STEP(_korClient_passThrough_flush);
_KORCLIENT_LAYER_CALLBACK(_korClient_passThrough_fdCallback);

/* A layer made of the pass-through operations only; no chain uses it. */
extern const _korClient_transport_methods_t _korClient_dummyTransportFunctions;

/* ==== framing above the chain ==== */

/*
 * What carries KWP bytes between the session engine and a connection's chain: plain KWP (the
 * default: the bytes go to the top layer as they are) or the HTTP and WebSocket framing. The
 * session engine calls these through the connection's record and never asks which it is.
 */
typedef struct _korClient_connFraming_methods {
  const char *name_p;
  /* Writes KWP bytes; *bytesToWrite_p as in a layer's write. */
  korClient_returnCode_t (*send_p)(struct _korClient_connectionData *conData_p, _korClient_ioVector_pt ioVector,
                                   korClient_uint32_t vectorCount, korClient_uint32_t *bytesToWrite_p);
  /* Delivers KWP bytes into buf_p; *bytesRead_p as in a layer's read. With readFromTransport
   * false only what the framing already holds is delivered. */
  korClient_returnCode_t (*read_p)(struct _korClient_connectionData *conData_p, korClient_uint8_t *buf_p,
                                   korClient_uint32_t *bytesRead_p, bool readFromTransport);
  /* Writes what the framing still holds of earlier sends. */
  korClient_returnCode_t (*flushPending_p)(struct _korClient_connectionData *conData_p);
  /* True while the framing holds bytes not yet taken by the chain. */
  bool (*hasPendingTx_p)(struct _korClient_connectionData *conData_p);
} _korClient_connFraming_methods_t;

/* Plain KWP: straight to and from the connection's top layer. */
korClient_returnCode_t _korClient_plainKwp_send(struct _korClient_connectionData *conData_p,
                                                _korClient_ioVector_pt ioVector, korClient_uint32_t vectorCount,
                                                korClient_uint32_t *bytesToWrite_p);
korClient_returnCode_t _korClient_plainKwp_read(struct _korClient_connectionData *conData_p, korClient_uint8_t *buf_p,
                                                korClient_uint32_t *bytesRead_p, bool readFromTransport);
korClient_returnCode_t _korClient_plainKwp_flushPending(struct _korClient_connectionData *conData_p);
bool _korClient_plainKwp_hasPendingTx(struct _korClient_connectionData *conData_p);
extern const _korClient_connFraming_methods_t _korClient_plainKwpFraming;

/* ==== TCP socket layer ==== */

typedef enum _korClient_socketState : int {
  SOCKET_CLOSED = 0,
  SOCKET_NSLOOKUP = 1, /* kept for the log texts; no path enters it */
  SOCKET_OPEN = 2,
  SOCKET_ARESOPEN = 3 /* kept for the log texts; entered only from SOCKET_NSLOOKUP */
} _korClient_socketState_t;

/* The TCP layer's state, one per connection (the connection's transDataSocket). Before the first
 * open the session engine sets fd -1, fdRegisterable false and tcpNoDelay; for an accepted
 * connection it puts the accepted descriptor in fd. */
typedef struct _korClient_transportTCP {
  _korClient_socketState_t state;
  int fd;                                   /* the socket; -1 when there is none */
  korClient_fdEvent_t fdEvents;             /* the READ/WRITE bits registered for the descriptor */
  korClient_log_level_t socketFailLogLevel; /* the read helper logs read errors at this level */
  bool fdRegisterable;                      /* registrations are carried out only while set */
  bool tcpNoDelay;
  struct _korClient_session *session_p;
  /* The entry being connected or listened on, its address that of the current attempt. After a
   * client open its host_p and hostname_p point at this layer's own copy of the host field,
   * freed by close. */
  _korClient_sockAddr_t connectAddr;
  _korClient_sockAddrStorage_iterator_t connectAddrIter; /* its resolved addresses, and the one tried */
} _korClient_transportSocket_t;

/* Read and gathered write of a socket layer (transData_p is a _korClient_transportSocket_t):
 * writev in chunks of at most 1024 entries, the next chunk only after the previous one was taken
 * whole; would-block is OK with bytes left (write) or with 0 bytes (read); a read of 0 bytes (the
 * peer closed) and every other error fail with COMMUNICATION_ERROR. */
korClient_returnCode_t _korClient_writeVector(_korClient_transport_t *transport_p, _korClient_ioVector_pt ioVector,
                                              korClient_uint32_t vectorCount, korClient_uint32_t *bytesToWrite_p);
korClient_returnCode_t _korClient_read(_korClient_transport_t *transport_p, korClient_uint8_t *buf_p,
                                       korClient_uint32_t *bytesRead_p);

} /* extern "C" */

/* A layer's state name from a table indexed by the state's value: unknown_p for a value past
 * the table or one it leaves without a name. */
template <size_t N>
static inline const char *_korClient_transport_stateText(const char *const (&names)[N], int value,
                                                         const char *unknown_p)
{
  return value >= 0 && (size_t)value < N && names[value] != nullptr ? names[value] : unknown_p;
}

#endif /* _KORCLIENT_TRANSPORT_H */
