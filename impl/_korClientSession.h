/*
 * _korClientSession.h: the session record, its shared segment and session properties, as far
 * as the runtime, messages, wire format and transports use them. The session engine grows
 * these records; keep the fields named here.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_SESSION_H
#define _KORCLIENT_SESSION_H

#include "_korClientHTTP.h"
#include "_korClientOS.h"
#include "_korClientTransport.h"

/* ==== session state ==== */

typedef enum _korClient_sessionState {
  _KORCLIENT_SESSION_STATE_IDLE = 0,
  _KORCLIENT_SESSION_STATE_CONNECT = 1,
  _KORCLIENT_SESSION_STATE_ESTABLISHED = 2,
  _KORCLIENT_SESSION_STATE_FAILED = 3,
  _KORCLIENT_SESSION_STATE_DISCONNECT = 4,
  _KORCLIENT_SESSION_STATE_RECONNECT = 5,
  _KORCLIENT_SESSION_STATE_ESTABLISHED_ERROR = 6,
  _KORCLIENT_SESSION_STATE_FAILED_NORETRY = 7
} _korClient_sessionState_t;

/* ==== router capabilities ==== */

/* What the router or peer announced at login (reset and filled by every login response). */
typedef struct _korClient_rtrCapabilities {
  bool kwpV3;                  /* the router speaks KWP version 3 */
  bool perTopicSequenceNumber; /* messages carry per-topic sequence numbers */
} _korClient_rtrCapabilities_t;

/* ==== session properties ==== */

/* "SESSION_VALIDATE_HOST" */
#define _KORCLIENT_VALIDATE_HOST_NONE 0
#define _KORCLIENT_VALIDATE_HOST_ANY 1
#define _KORCLIENT_VALIDATE_HOST_ALL 2

typedef struct _korClient_session_props {
  uint32_t port;        /* "SESSION_PORT", 0 when not set */
  int validateHost;     /* "SESSION_VALIDATE_HOST" */
  int compressionLevel; /* "SESSION_COMPRESSION_LEVEL", 0 off (also set by the login reader) */
  /* the TCP layer's settings */
  int socketSendBufSize;          /* "SESSION_SOCKET_SEND_BUF_SIZE", 0 leaves the system's size */
  int socketRcvBufSize;           /* "SESSION_SOCKET_RCV_BUF_SIZE", 0 leaves the system's size */
  _korClient_sockAddr_t bindAddr; /* "SESSION_BIND_IP"; address family 0: no bind */
  bool useAsyncDNS;               /* only logged */
  /* the receive ceiling */
  uint32_t maxMsgSize; /* "SESSION_MAX_MESSAGE_SIZE", 0: no limit of its own */
  /* ---- the HTTP and WebSocket transport ---- */
  int httpVersion;                 /* "SESSION_HTTP_VERSION": minor version of "HTTP/1.%d" (1) */
  int transportProtocolInUse;      /* "SESSION_WEB_TRANSPORT_PROTOCOL_IN_USE", 0 until chosen */
  int transportDowngradeTimeoutMs; /* "SESSION_TRANSPORT_PROTOCOL_DOWNGRADE_TIMEOUT_MS" (3000) */
  bool httpClientSide;             /* false while the session serves a WebSocket peer */
  char *httpExtraHdrContent_p;     /* "SESSION_HTTP_EXTRA_HEADER_CONTENT", with its own CR LF; NULL: none */
  int httpMaxContentLen;           /* "SESSION_HTTP_MAX_CONTENT_LEN" test knob, 0: no limit */
  int httpSwitchChannels;          /* "SESSION_HTTP_SWITCH_CHANNELS" test knob, 0: off */
  int httpDestroyTimeoutMs;        /* "SESSION_HTTP_DESTROY_TIMEOUT_MS" (10000) */
  int httpWSTxMaskEnable;          /* "SESSION_HTTP_WS_MASK" (1); a client masks every frame regardless */
} _korClient_session_props_t;

/* ==== shared segment ==== */

/* A blocking connect waits on condData (SESSION_READY, owner the session, bound to the session
 * mutex); errorInfo holds why the connect failed, for every waiter of it. */
typedef struct _korClient_connectBlock {
  _korClient_condition_data_t condData;
  korClient_errorInfo_t errorInfo;
} _korClient_connectBlock_t;

/* Shared by a parent session and its children. */
typedef struct _korClient_sessionShared {
  _korClient_mutex_t sessionMutex;
  int refCount;
  _korClient_connectBlock_t connectBlock;
  _korClient_session_props_t sessionProps;
} _korClient_sessionShared_t, *_korClient_sessionShared_pt;

/* ==== connection data of a session ==== */

typedef struct _korClient_session_connectProps {
  char vpnNameInUse_a[33]; /* the VPN the router put the session in */
  char vridName_a[67];     /* the router's virtual router name */
  bool vridNameChange;
  _korClient_sockAddr_t connectAddr_a[_KORCLIENT_MAX_HOSTS]; /* host-list entries; host_p owned */
  int portInUse;
  int adCtrlVersion;
} _korClient_session_connectProps_t;

/* ==== connections ==== */

/* The state of one connection of a session. */
typedef enum _korClient_channelState {
  _KORCLIENT_CHANNEL_STATE_IDLE = 0,
  _KORCLIENT_CHANNEL_STATE_CONNECT_TCP = 1,
  _KORCLIENT_CHANNEL_STATE_ESTABLISH_HTTP = 2,
  _KORCLIENT_CHANNEL_STATE_LOGIN = 3,
  _KORCLIENT_CHANNEL_STATE_ADD_SUBSCRIPTIONS = 4,
  _KORCLIENT_CHANNEL_STATE_ESTABLISHED = 5,
  _KORCLIENT_CHANNEL_STATE_FAILED = 6,
  _KORCLIENT_CHANNEL_STATE_DISCONNECT = 7,
  _KORCLIENT_CHANNEL_STATE_PUB_AD_HANDSHAKE = 8,
  _KORCLIENT_CHANNEL_STATE_LISTENING = 9,
  _KORCLIENT_CHANNEL_STATE_WAIT_FOR_LOGIN = 10,
  _KORCLIENT_CHANNEL_STATE_SWITCHING_TRANSPORTS = 11,
  _KORCLIENT_CHANNEL_STATE_SUSPENDED = 12 /* reading stopped by the application */
} _korClient_channelState_t;

/* Bytes the session engine holds for a connection because its transport did not take them. */
typedef struct _korClient_connTxData {
  uint32_t bytesInBuf; /* under the session mutex */
} _korClient_connTxData_t;

/* One connection of a session. */
typedef struct _korClient_connectionData {
  /* Head of the transport chain. The first field, so the record's address is the head link. */
  _korClient_transport_t *transport_p;
  /* What carries KWP bytes to and from the chain; NULL means plain KWP (_korClient_conn_framing). */
  const _korClient_connFraming_methods_t *framing_p;
  const char *name_p;                           /* the connection's name in texts */
  _korClient_transportSocket_t transDataSocket; /* the TCP layer's state */
  _korClient_channelState_t state;
  _korClient_connTxData_t txData;
  /* ---- the HTTP and WebSocket transport ---- */
  bool httpTx;                          /* the connection that transmits HTTP requests (pubData) */
  std::atomic<bool> reconnecting;       /* its socket is being re-opened: the HTTP framing writes nothing */
  _korClient_http_connection_pt http_p; /* its HTTP record, NULL while it carries plain KWP */
} _korClient_connectionData_t, *_korClient_connectionData_pt;

static inline const _korClient_connFraming_methods_t *_korClient_conn_framing(const _korClient_connectionData_t *c_p)
{
  return c_p->framing_p != nullptr ? c_p->framing_p : &_korClient_plainKwpFraming;
}

/* ==== session ==== */

struct _korClient_assuredPublisher;

#define _KORCLIENT_SESSION_DEBUG_NAME_SIZE 65
#define _KORCLIENT_SESSION_PROXY_DESCRIPTION_SIZE 64
#define _KORCLIENT_SESSION_P2P_REPLY_TOPIC_SIZE 251

typedef struct _korClient_session {
  struct _korClient_session *next_p; /* the context's session list */
  struct _korClient_session *prev_p;
  struct _korClient_session *parent_p;
  korClient_opaqueSession_pt opaqueSession_p;
  uint32_t sessionNum;
  bool inSessionDestroy;
  _korClient_sessionState_t sessionState;
  _korClient_context_pt context_p;
  _korClient_sessionShared_pt shared_p;
  _korClient_session_connectProps_t connectProps;
  char debugName_a[_KORCLIENT_SESSION_DEBUG_NAME_SIZE];
  /* "via proxy: " with the proxy scheme and host, written by the proxy layers; part of the
   * login's user id. Never holds the proxy's user information. */
  char proxyDescription_a[_KORCLIENT_SESSION_PROXY_DESCRIPTION_SIZE];
  /* The reply-topic prefix: the router-assigned P2P topic followed by "/_"; empty before. */
  char p2pReplyTopic[_KORCLIENT_SESSION_P2P_REPLY_TOPIC_SIZE];
  struct _korClient_assuredPublisher *relPubFsm_p;
  bool connectDone;
  int curHost; /* index of the host entry in use, -1 when none */
  _korClient_rtrCapabilities_t rtrCapabilities;
  _korClient_connectionData_t pubData; /* the transmit and main connection */
  _korClient_connectionData_t subData; /* the HTTP receive connection */
  /* ---- the HTTP and WebSocket transport ---- */
  _korClient_http_session_pt http_p;                     /* the transport session, NULL before the first web connect */
  _korClient_http_transportProtocols_t webProtocols;     /* the protocols to try, and the one in use */
  korClient_context_timerId_t transportDowngradeTimerId; /* KORCLIENT_CONTEXT_TIMER_ID_INVALID when not running */
} _korClient_session_t, *_korClient_session_pt;

extern "C" {

/* Allocates the session's shared segment (zeroed) when it has none and sets every session
 * property to its default. Leaves shared_p NULL (OUT_OF_MEMORY stored) when it cannot. */
void _korClient_handleSessionDefaultProps(_korClient_session_pt session_p);

/* Destroys a session: makes its public handle stale at once and runs the teardown
 * (_korClient_doSessionDestroy) on the context thread as a confirmed command. With
 * haveGlobalLock the caller holds globalInfoMutex, which is released around that command. */
korClient_returnCode_t _korClient_session_destroyImpl(korClient_opaqueSession_pt *opaqueSession_p, bool haveGlobalLock);
/* The context-thread teardown of a session; ends by lowering its context's sessionCount. */
korClient_returnCode_t _korClient_doSessionDestroy(_korClient_session_pt session_p);
/* A connection failure handed to the context thread (SESSION_FAIL). */
korClient_returnCode_t _korClient_doSessionFailCmd(_korClient_session_pt session_p);
/* Calls a session event callback with the session's handle (SESSION_EVENTCALLBACK). */
void _korClient_session_invokeEventCallback(_korClient_session_pt session_p,
                                            korClient_session_eventCallbackFunc_t callback_p,
                                            korClient_session_eventCallbackInfo_pt eventInfo_p, void *user_p);

/* ---- services of the session to the transports ---- */

/* The largest size a reader accepts from the session's peer, in bytes: "SESSION_MAX_MESSAGE_SIZE"
 * when set, else 64 MiB plus the largest KWP header. One ceiling for every reader of announced
 * sizes, compared in 64 bits before anything is allocated or read. */
uint64_t _korClient_session_getRxSizeCeiling(const _korClient_session_t *session_p);
/* The session's network identity for log and failure texts ("client name '...'", then the peer
 * when known), in the calling thread's scratch text: use it once per text. Empty when the
 * thread has no per-thread block. */
const char *_korClient_getNetworkInfoString(_korClient_session_pt session_p);
/* The name of a connection's channel state ("UNKNOWN (%d)" in a per-thread buffer for others). */
const char *_korClient_getChannelStateString(int channelState);
/* The one-shot timer the HTTP transport starts while a web connection proves its protocol: moves
 * the session to the next web protocol and connects again, or fails the connection. */
void _korClient_transportDowngradeTimeoutCallback(korClient_opaqueContext_pt opaqueContext_p, void *user_p);

} /* extern "C" */

#endif /* _KORCLIENT_SESSION_H */
