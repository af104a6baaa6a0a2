/*
 * _korClientCompression.h: the stream compression layer ("compression", korClientCompression.cpp)
 * and its state.
 *
 * The zlib streams and payload compression are in _korClientZip.h.
 *
 * The layer sits at the top of a session's main connection. It is transparent until the
 * session engine sends it 'COM\0' 1 (START); from then on every byte written is deflated and
 * every byte read is inflated, one endless raw deflate stream per direction (RFC 1951, no
 * header or trailer): egress at the session's compression level with an 8 KB window (window
 * bits 13, memory level 6), ingress accepting windows up to 32 KB. Every write ends on a sync
 * flush, so the peer can inflate each message as soon as it arrives.
 *
 * Writes (application threads, under the session mutex) deflate into a chain of pooled data
 * blocks (txData) and write it out from there, up to 10 blocks in one gathered write; what the
 * layer below does not take waits for WRITE, and a new write meanwhile takes nothing (the
 * caller's would-block handling applies). The descriptor callback (context thread) drains the
 * chain on WRITE. txDataMutex guards txData, socketError, the deflate stream and the event
 * bookkeeping between the two; flushCond (bound to it) wakes a flush when the chain empties or
 * a failure is recorded.
 *
 * Reads (context thread) take compressed bytes from the layer below into rxData and inflate
 * into the caller's buffer; inflated bytes that do not fit stay as pending input, and the layer
 * asks the event loop to call the read path again (READ with RESUMEREAD) although the socket
 * may show nothing new.
 *
 * The first failure is kept in socketError; every later write, read and flush returns it.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_COMPRESSION_H
#define _KORCLIENT_COMPRESSION_H

#include "_korClientMsg.h"
#include "_korClientTransport.h"

struct z_stream_s;
struct _korClient_connectionData;

extern "C" {

/* ==== buffers ==== */

/* Compressed bytes read from the layer below and not yet inflated: bytesInBuf of them, from
 * readOffset on, in buf_p (bufSize bytes). */
typedef struct _korClient_session_rxData {
  uint32_t bytesInBuf;
  uint32_t readOffset;
  uint8_t *buf_p;
  uint32_t bufSize;
} _korClient_session_rxData_t;

/* Bytes not yet taken by the layer below: a chain of data blocks linked through their
 * entry.next_p, writeOffset bytes of the first already written, bytesInLastBuf bytes of the last
 * in use, bytesInBuf in all. */
typedef struct _korClient_session_txData {
  uint32_t bytesInBuf;
  uint32_t bytesInLastBuf;
  uint32_t writeOffset;
  _korClient_datab_pt head_p;
  _korClient_datab_pt tail_p;
} _korClient_session_txData_t;

/* ==== the layer's state (the connection's transDataComp) ==== */

typedef struct _korClient_compressing {
  struct _korClient_session *session_p;
  _korClient_session_rxData_t rxData;  /* inflate input, context thread only */
  _korClient_session_txData_t txData;  /* under txDataMutex */
  struct z_stream_s *ingressZStream_p; /* inflate, context thread only */
  struct z_stream_s *egressZStream_p;  /* deflate, under txDataMutex */
  korClient_returnCode_t socketError;  /* the first failure; under txDataMutex */
  bool active;                         /* START received */
  _korClient_mutex_t txDataMutex;
  _korClient_condition_data_t flushCond; /* "Compression flush" */
  bool syncInitialized;                  /* txDataMutex and flushCond exist (first open) */
  bool ownsRxBuffer;                     /* rxData.buf_p was allocated by the layer's open */
  bool ingressEnded;                     /* the peer ended its deflate stream: the next read fails */
} _korClient_compressing_t;

/* The rxData size used when the session engine has not allocated one ("SESSION_RX_DECOMPRESS_BUFFER_SIZE"). */
#define _KORCLIENT_DEFAULT_RX_DECOMPRESS_BUFFER_SIZE 32768u
/* Segments longer than this end on a sync flush even when more follow. */
#define _KORCLIENT_COMPRESSION_SYNC_FLUSH_MIN_SEGMENT 512u
/* Blocks of txData written in one gathered write. */
#define _KORCLIENT_COMPRESSION_MAX_TX_SEGMENTS 10u

/* ==== the layer ==== */

extern const _korClient_transport_methods_t _korClient_compressionFunctions;

/* flush, on the application thread only: waits (the condition's time-out) until txData has
 * gone out or a failure is recorded, then flushes the layer below.
 * close: discards what is buffered both ways, destroys the streams, wakes flush waiters, then
 * closes the layer below. socketError stays NOT_READY until the next open.
 * unregisterForFdEvents: write interest stays registered below while compressed bytes wait to
 * go out.
 * tControl: 'COM\0' 1 starts compressing; every other command goes down. */
_KORCLIENT_LAYER_OPERATIONS(compression, tControl);
_KORCLIENT_LAYER_DATA_OPERATIONS(compression);
_KORCLIENT_LAYER_STEP(_korClient_compression_flush);
_KORCLIENT_LAYER_CALLBACK(compressionFdCallback);
/* Destroys what the layer keeps across opens (its mutex and condition, a receive buffer it
 * allocated), failing any flush still waiting; the session engine calls it when it frees the
 * connection. The layer must be closed. */
void _korClient_compression_cleanUp(_korClient_compressing_t *compressing_p);

} /* extern "C" */

#endif /* _KORCLIENT_COMPRESSION_H */
