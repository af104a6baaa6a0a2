/*
 * _korClientHTTP.h: KWP carried through web infrastructure: HTTP/1.x transport sessions (two
 * connections, requests and responses) and WebSocket (RFC 6455, one connection, binary frames),
 * above a connection's transport chain (korClientHTTP.cpp: records, start, framing of what is
 * sent, tokens, destroy, reconnect, downgrade; korClientHTTPParse.cpp: the receive parser).
 *
 * The framing sits between the session engine and the chain's top layer, in the connection's
 * framing slot (_korClient_httpFraming, installed by _korClient_http_initConnection): the session
 * engine sends KWP bytes and reads KWP bytes through it and never sees HTTP or WebSocket.
 *
 *   session engine ── KWP bytes ──▶ HTTP framing ── POST bodies / frames ──▶ chain (TLS, TCP)
 *   stream parser  ◀── KWP bytes ── receive parser ◀── responses / frames ── chain
 *
 * Web transport protocols, in the session's list (default WS_BINARY, HTTP_BINARY_STREAMING,
 * HTTP_BINARY): with WebSocket the session's pubData carries both directions; with the two HTTP
 * protocols pubData transmits (requests with a transport-session message and the KWP bytes) and
 * subData receives (one data token or data stream token outstanding at a time). A connection
 * that does not prove its protocol within "SESSION_TRANSPORT_PROTOCOL_DOWNGRADE_TIMEOUT_MS" is
 * moved to the next protocol of the list by the session engine.
 *
 * Threads and locks. Everything runs on the context thread except _korClient_http_send and
 * _korClient_http_writeToTransport, which the session engine calls with the session mutex held
 * (on the sending thread or the context thread). The parser takes the session mutex around
 * every write it triggers (tokens, upgrade answer, pong, destroy) and around every change of a
 * transmit connection's state, so a connection's transmit half is only ever touched under that
 * mutex. The channel state is atomic so that either side may read it without the lock.
 *
 * Sizes a peer announces (Content-Length, chunk sizes, frame lengths, transport-session
 * lengths) are compared in 64 bits with the session's receive ceiling
 * (_korClient_session_getRxSizeCeiling) before anything uses them.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_HTTP_H
#define _KORCLIENT_HTTP_H

#include <atomic>

#include "_korClientOS.h"
#include "_korClientRecvBuffer.h"
#include "_korClientTransport.h"

struct _korClient_session;
struct _korClient_connectionData;

/* ==== web transport protocols ==== */

typedef enum _korClient_http_transportProtocol : int {
  _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_NULL = 0,
  _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_WS_BINARY = 1,             /* one WebSocket connection */
  _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_HTTP_BINARY_STREAMING = 2, /* two connections, chunked streams */
  _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_HTTP_BINARY = 3            /* two connections, one response per token */
} _korClient_http_transportProtocol_t;

#define _KORCLIENT_HTTP_MAX_TRANSPORT_PROTOCOLS 3

/* The session's list of web transport protocols and the index of the one in use. */
typedef struct _korClient_http_transportProtocols {
  int numProtocols;
  int curIndex;
  int list[_KORCLIENT_HTTP_MAX_TRANSPORT_PROTOCOLS];
} _korClient_http_transportProtocols_t;

/* ==== the library's WebSocket subprotocol ==== */

/* Sent in the upgrade request, required in the upgrade response and answered by the listening
 * side. A fixed domain-style name of 21 characters. */
#define _KORCLIENT_HTTP_WS_SUBPROTOCOL "kwpws.korvanelabs.com"

/* ==== channel and parser states ==== */

typedef enum _korClient_http_channelState : int {
  _KORCLIENT_HTTP_CHANNEL_STATE_IDLE = 0,
  _KORCLIENT_HTTP_CHANNEL_WAIT_CREATE_RESP = 1,
  _KORCLIENT_HTTP_CHANNEL_WAIT_DESTROY_RESP = 2,
  _KORCLIENT_HTTP_CHANNEL_READY_TO_SEND = 3,
  _KORCLIENT_HTTP_CHANNEL_WAIT_DATA_TOKEN = 4,
  _KORCLIENT_HTTP_CHANNEL_WAIT_DATA = 5,
  _KORCLIENT_HTTP_CHANNEL_WAIT_UPGRADE_REQ = 6,
  _KORCLIENT_HTTP_CHANNEL_WAIT_UPGRADE_RESP = 7
} _korClient_http_channelState_t;

typedef enum _korClient_http_parserState : int {
  _KORCLIENT_HTTP_PARSER_STATE_HTTP = 0,     /* status line, headers, chunk framing */
  _KORCLIENT_HTTP_PARSER_STATE_KWP = 1,      /* a transport-session message */
  _KORCLIENT_HTTP_PARSER_STATE_WS = 2,       /* a WebSocket frame header */
  _KORCLIENT_HTTP_PARSER_STATE_PASS_THRU = 3 /* payload bytes for the KWP parser */
} _korClient_http_parserState_t;

typedef enum _korClient_http_parserSubState : int {
  _KORCLIENT_HTTP_PARSER_SUBSTATE_VERSION = 0,
  _KORCLIENT_HTTP_PARSER_SUBSTATE_HTTP_END_OPTION_LINE = 1,
  _KORCLIENT_HTTP_PARSER_SUBSTATE_CHUNK_SIZE = 2,
  _KORCLIENT_HTTP_PARSER_SUBSTATE_END_OF_CHUNK = 3,
  _KORCLIENT_HTTP_PARSER_SUBSTATE_KWP_BASIC_HEADER = 4,
  _KORCLIENT_HTTP_PARSER_SUBSTATE_KWP_HEADER_OPTIONS = 5,
  _KORCLIENT_HTTP_PARSER_SUBSTATE_KWP_MSG_BODY = 6,
  _KORCLIENT_HTTP_PARSER_SUBSTATE_KWP_SKIP = 7,
  _KORCLIENT_HTTP_PARSER_SUBSTATE_WS_BASIC_HEADER = 8
} _korClient_http_parserSubState_t;

/* ==== records ==== */

#define _KORCLIENT_HTTP_BUF_SIZE 16384
/* The transmit buffer holds a refill of masked payload and the frame header in front of it. */
#define _KORCLIENT_HTTP_TX_BUF_SIZE (_KORCLIENT_HTTP_BUF_SIZE + 16)
#define _KORCLIENT_HTTP_ROUTER_TAG_SIZE 256    /* up to 255 characters and the terminator */
#define _KORCLIENT_HTTP_WS_KEY_LEN 24          /* base64 of 16 random bytes */
#define _KORCLIENT_HTTP_RESPONSE_TEXT_SIZE 250 /* a response option's text, terminated */
#define _KORCLIENT_HTTP_WS_MAX_CONTROL 125     /* largest control-frame payload */

/* Upgrade header bits of the receive parser (flags). */
#define _KORCLIENT_HTTP_FLAG_UPGRADE 1     /* "Upgrade: websocket" seen */
#define _KORCLIENT_HTTP_FLAG_ACCEPT 2      /* accept value verified */
#define _KORCLIENT_HTTP_FLAG_KEY 4         /* key received (listening side) */
#define _KORCLIENT_HTTP_FLAG_SUBPROTOCOL 8 /* subprotocol matched */

/* internalFlags of the receive parser. */
#define _KORCLIENT_HTTP_RX_RESPONSE_OPTION 0x10 /* the transport-session message carried a response option */
#define _KORCLIENT_HTTP_RX_SKIP_RESPONSE 0x20   /* an errored response that ends a destroy: its body is skipped */

/* The session's transport session (one per session, made with its first transmit connection). */
typedef struct _korClient_http_session {
  uint64_t sid_u; /* transport session id, 0 = none (sent and received big-endian) */
  char *path_p;   /* the request path: the host entry's path, or "/" */
  char *host_p;   /* the Host header: the entry's host (and port when it names one), or "hostname" */
  char routerTag[_KORCLIENT_HTTP_ROUTER_TAG_SIZE]; /* appended to the path of every POST */
  char wsKey_a[_KORCLIENT_HTTP_WS_KEY_LEN + 1];    /* the upgrade key sent or received */
  std::atomic<bool> destroySession;                /* a destroy was asked for: stop asking for data */
  std::atomic<bool> sessionDestroyed;              /* the destroy is answered (or the peer ended it) */
  _korClient_condition_data_t transSessionDestroyCond;
  bool condInitialized;
} _korClient_http_session_t, *_korClient_http_session_pt;

/* The transmit half of a connection. buf holds, from its start, the reusable prefix
 * (reuseBytes: the POST template of a transport session, or a whole token POST) and then the
 * head of the message being sent; buf[offset, bytes) is written and not yet taken. */
typedef struct _korClient_http_connectionTx {
  uint32_t offset;
  uint32_t bytes;
  uint32_t reuseBytes;
  uint32_t contentLen; /* bytes of the current POST body or frame payload not yet taken */
  int32_t nextMaxContLen;
  uint32_t txMask; /* the running masking key, in the byte order of the payload it masks */
  bool txMaskEnable;
  bool delayedDestroy;
  /* A control frame (pong, close) that waits for the frame being sent to end. */
  bool ctlPending;
  uint8_t ctlOpcode;
  uint8_t ctlLen;
  uint8_t ctl_a[_KORCLIENT_HTTP_WS_MAX_CONTROL];
  /* Random bytes for masking keys, drawn from the system's secure source in batches. */
  uint8_t random_a[64];
  uint32_t randomLeft;
  uint8_t buf[_KORCLIENT_HTTP_TX_BUF_SIZE];
} _korClient_http_connectionTx_t;

/* The receive half of a connection (the receive parser's state). */
typedef struct _korClient_http_connectionRx {
  _korClient_http_parserState_t state;
  _korClient_http_parserSubState_t subState;
  uint64_t contentLen; /* bytes left in the current body, chunk or frame payload */
  bool chunkedEnc;
  bool firstChunk;
  bool lastChunk;
  bool wsNonContinue;  /* the last WebSocket frame was final */
  uint32_t kwpHdrSize; /* header option bytes of the current transport-session message */
  uint64_t kwpMsgSize; /* message bytes left of it (_KORCLIENT_HTTP_ENDLESS: a stream) */
  uint32_t internalFlags;
  uint32_t responseCode;
  uint32_t responseTxtSize;
  char response_a[_KORCLIENT_HTTP_RESPONSE_TEXT_SIZE];
  uint64_t skipLen; /* bytes still to skip (KWP_SKIP) */
  uint32_t curByte; /* scan position for the end of a line, from the first unparsed byte */
  uint32_t flags;
  uint32_t rxMask; /* the running unmasking key, 0 when the frame is not masked */
  /* A NOT_READY that came with KWP bytes waits for the next call, with its last error, so that
   * the bytes reach the stream parser first. */
  bool notReadyPending;
  korClient_errorInfo_t notReadyError;
  _korClient_recvBuffer rb; /* over buf: the unparsed bytes */
  uint8_t buf[_KORCLIENT_HTTP_BUF_SIZE];
} _korClient_http_connectionRx_t;

/* A message size of this value in a streamed response's first message: the stream is endless. */
#define _KORCLIENT_HTTP_ENDLESS 0xFFFFFFFFu

/* One HTTP or WebSocket connection (kept across re-opens of its socket). */
typedef struct _korClient_http_connection {
  std::atomic<_korClient_http_channelState_t> state;
  struct _korClient_session *session_p;
  _korClient_http_connectionTx_t tx;
  _korClient_http_connectionRx_t rx;
  int32_t chanSwitchCount;
} _korClient_http_connection_t, *_korClient_http_connection_pt;

extern "C" {

/* ==== lifecycle (context thread) ==== */

/* Records whether this side is the HTTP client and, when no web protocol is in use yet, takes
 * the first of the session's list. Returns 0. */
int _korClient_http_setProtocol(struct _korClient_session *session_p, bool clientSide);
/* Creates or resets the session's and the connection's records once the connection's
 * transport has connected, installs the HTTP framing on the connection and takes host and
 * path from the current host entry. OK, or FAIL (OUT_OF_MEMORY, PARAM_OUT_OF_RANGE). */
korClient_returnCode_t _korClient_http_initConnection(struct _korClient_session *session_p,
                                                      struct _korClient_connectionData *conData_p);
/* Sends the connection's first request (upgrade, create, or the receive side's token) and
 * starts the downgrade timer where the connection has to prove its protocol. */
korClient_returnCode_t _korClient_http_startConnection(struct _korClient_session *session_p,
                                                       struct _korClient_connectionData *conData_p);
/* Destroys the transport session (or closes the WebSocket) and, for the HTTP protocols, waits
 * for the answer up to "SESSION_HTTP_DESTROY_TIMEOUT_MS". */
korClient_returnCode_t _korClient_http_stopConnection(struct _korClient_session *session_p,
                                                      struct _korClient_connectionData *conData_p,
                                                      const char *callerName_p);
/* After the session engine re-opened an HTTP channel's socket: the receive side asks for data
 * again, the transmit side repeats a destroy that is still unanswered. */
korClient_returnCode_t _korClient_http_transportReconnected(struct _korClient_connectionData *conData_p);
/* Moves the session to the next web protocol of its list; true when it did (client side only,
 * while connecting or reconnecting, while the connection is still establishing HTTP). */
bool _korClient_http_canDowngradeProtocol(struct _korClient_session *session_p,
                                          struct _korClient_connectionData *conData_p, const char *reason_p);
/* Free the records (the session's condition, host and path included). */
void _korClient_http_cleanUpSession(struct _korClient_session *session_p);
void _korClient_http_cleanUpConnection(struct _korClient_connectionData *conData_p);

/* ==== transmit (session mutex held) ==== */

/* Frames and writes at most one message; *bytesToWrite_p falls by the bytes taken. A send that
 * cannot start a message (channel not ready, head still pending, socket being re-opened) takes
 * nothing and returns OK. */
korClient_returnCode_t _korClient_http_send(struct _korClient_connectionData *conData_p,
                                            _korClient_ioVector_pt ioVector, korClient_uint32_t vectorCount,
                                            korClient_uint32_t *bytesToWrite_p);
/* Writes the unwritten part of the transmit buffer (and a control frame that waited for it). */
korClient_returnCode_t _korClient_http_writeToTransport(struct _korClient_connectionData *conData_p);
/* True while the framing holds bytes the chain has not taken. */
bool _korClient_http_hasPendingTx(struct _korClient_connectionData *conData_p);
/* Sends the data token (or data stream token) of a receive connection, under the session mutex. */
korClient_returnCode_t _korClient_http_sendDataToken(struct _korClient_connectionData *conData_p);
/* Sends the transport-session destroy (WebSocket: the close frame); the caller holds the session
 * mutex. */
korClient_returnCode_t _korClient_http_sendSessionDestroy(struct _korClient_connectionData *conData_p);
/* Writes buf[offset, bytes) and asks for a write event when part of it (or of the bytes the
 * session holds above HTTP) is left; the caller holds the session mutex. */
korClient_returnCode_t _korClient_http_writeBuffered(struct _korClient_connectionData *conData_p);
/* Registers write interest on the connection's top layer. */
korClient_returnCode_t _korClient_http_registerWrite(struct _korClient_connectionData *conData_p);
/* Sends a WebSocket control frame (masked on the client side) at once when no frame is being
 * sent, else as soon as that frame is out; a close supersedes a waiting pong. The caller holds
 * the session mutex. */
korClient_returnCode_t _korClient_http_sendControlFrame(struct _korClient_connectionData *conData_p,
                                                        korClient_uint8_t opcode, const korClient_uint8_t *payload_p,
                                                        korClient_uint32_t len);
/* Formats the POST head up to "Content-Length: " at the start of the transmit buffer as its
 * reusable prefix; false (nothing stored) when it does not fit. */
bool _korClient_http_buildPostTemplate(struct _korClient_connectionData *conData_p);
/* Stops the session's transport-downgrade timer when it runs. */
void _korClient_http_stopDowngradeTimer(struct _korClient_session *session_p);
/* The content-length test knob: the length of the next message for a caller's byteCount. */
korClient_uint32_t _korClient_http_limitContentLen(struct _korClient_connectionData *conData_p,
                                                   korClient_uint32_t byteCount);
/* The channel-switching test knob: counts down and, at zero, trades the connection's socket with
 * its session's other idle connection. */
void _korClient_http_switchChannelsIfAllowed(struct _korClient_connectionData *conData_p);
/* Trades the sockets now when both connections allow it; true when it did. */
bool _korClient_http_switchChannels(struct _korClient_connectionData *conData_p);

/* ==== receive (context thread) ==== */

/* Reads the transport at most once (only with readFromTransport), strips HTTP and WebSocket and
 * delivers KWP bytes into buf_p: *bytesRead_p is the room on entry and the bytes delivered on
 * return. OK (also when it stopped inside a header for want of bytes), NOT_READY (the socket
 * must be re-opened, or the peer closed the WebSocket; it comes without bytes: one that arrives
 * with bytes is answered OK with them and returned by the next call), FAIL (protocol or read
 * error, stored). */
korClient_returnCode_t _korClient_http_readFromTransport(struct _korClient_connectionData *conData_p,
                                                         korClient_uint8_t *buf_p, korClient_uint32_t *bytesRead_p,
                                                         bool readFromTransport);
/* Unparsed received bytes the connection holds (one more while a NOT_READY waits to be
 * returned): call again while it is not 0. */
korClient_uint32_t _korClient_http_unreadBytes(struct _korClient_connectionData *conData_p);

/* The framing record the connection's framing slot names while it carries HTTP or WebSocket. */
extern const _korClient_connFraming_methods_t _korClient_httpFraming;

/* ==== helpers ==== */

/* SHA-1 (FIPS 180-4) of len bytes into digest_a. */
void _korClient_http_calcSHA1(const korClient_uint8_t *msg_p, size_t len, korClient_uint8_t digest_a[20]);
/* One 64-byte block into the five-word state. */
void _korClient_http_SHA1ProcessMessageBlock(korClient_uint32_t state_a[5], const korClient_uint8_t block_a[64]);
/* The accept value of a 24-character key: base64 of SHA-1 of the key and the RFC 6455 GUID (28
 * characters and a terminator). */
void _korClient_http_wsAcceptValue(const char key_a[_KORCLIENT_HTTP_WS_KEY_LEN], char accept_a[29]);
/* XORs len bytes with the running key *mask_p (RFC 6455 masking, both ways), which then names
 * the key byte of the next payload byte. */
void _korClient_http_maskBytes(korClient_uint8_t *data_p, size_t len, korClient_uint32_t *mask_p);
/* The same from src_p into dst_p (the two may be the same, not otherwise overlap). */
void _korClient_http_maskCopy(korClient_uint8_t *dst_p, const korClient_uint8_t *src_p, size_t len,
                              korClient_uint32_t *mask_p);
/* "NULL", "WS_BINARY", "HTTP_BINARY_STREAMING", "HTTP_BINARY", else "UNKNOWN". */
const char *_korClient_http_transportProtocolToString(int protocol);

} /* extern "C" */

#endif /* _KORCLIENT_HTTP_H */
