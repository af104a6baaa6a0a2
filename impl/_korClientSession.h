/*
 * _korClientSession.h: the session record, its shared segment and session properties, as far
 * as the runtime, messages, wire format and transports use them. The session engine grows
 * these records; keep the fields named here.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_SESSION_H
#define _KORCLIENT_SESSION_H

#include "_korClientGssKrb.h"
#include "_korClientOS.h"
#include "_korClientSharedMem.h"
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

/* "SESSION_AUTHENTICATION_SCHEME" */
typedef enum _korClient_authenticationScheme {
  _KORCLIENT_AUTHENTICATION_SCHEME_BASIC = 0,
  _KORCLIENT_AUTHENTICATION_SCHEME_GSS_KERBEROS = 1,
  _KORCLIENT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE = 2,
  _KORCLIENT_AUTHENTICATION_SCHEME_TLS_PSK = 3,
  _KORCLIENT_AUTHENTICATION_SCHEME_OAUTH2 = 4
} _korClient_authenticationScheme_t;

#define _KORCLIENT_SESSION_CLIENT_NAME_SIZE 161
#define _KORCLIENT_SESSION_VPN_NAME_SIZE 33
#define _KORCLIENT_SESSION_KRB_SERVICE_NAME_SIZE 257

typedef struct _korClient_session_props {
  uint32_t port;        /* "SESSION_PORT", 0 when not set */
  int validateHost;     /* "SESSION_VALIDATE_HOST" */
  int compressionLevel; /* "SESSION_COMPRESSION_LEVEL", 0 off (also set by the login reader) */
  /* the TCP layer's settings */
  int socketSendBufSize;          /* "SESSION_SOCKET_SEND_BUF_SIZE", 0 leaves the system's size */
  int socketRcvBufSize;           /* "SESSION_SOCKET_RCV_BUF_SIZE", 0 leaves the system's size */
  _korClient_sockAddr_t bindAddr; /* "SESSION_BIND_IP"; address family 0: no bind */
  bool useAsyncDNS;               /* only logged */
  /* identity and authentication */
  char clientName_a[_KORCLIENT_SESSION_CLIENT_NAME_SIZE];             /* "SESSION_CLIENT_NAME" */
  char vpnName_a[_KORCLIENT_SESSION_VPN_NAME_SIZE];                   /* "SESSION_VPN_NAME" */
  _korClient_authenticationScheme_t authScheme;                       /* "SESSION_AUTHENTICATION_SCHEME" */
  bool gssKrbMutualAuth;                                              /* "SESSION_KRB_MUTUAL_AUTH" */
  char gssKrbServiceName_a[_KORCLIENT_SESSION_KRB_SERVICE_NAME_SIZE]; /* "SESSION_KRB_SERVICE_NAME" */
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

/* One connection of a session. */
typedef struct _korClient_connectionData {
  /* Head of the transport chain. The first field, so the record's address is the head link. */
  _korClient_transport_t *transport_p;
  /* What carries KWP bytes to and from the chain; NULL means plain KWP (_korClient_conn_framing). */
  const _korClient_connFraming_methods_t *framing_p;
  const char *name_p;                           /* the connection's name in texts */
  _korClient_transportSocket_t transDataSocket; /* the TCP layer's state */
  _korClient_fifo_biDir_t transDataSHM;         /* the ring pair of a shared-memory connection */
} _korClient_connectionData_t, *_korClient_connectionData_pt;

static inline const _korClient_connFraming_methods_t *_korClient_conn_framing(const _korClient_connectionData_t *c_p)
{
  return c_p->framing_p != nullptr ? c_p->framing_p : &_korClient_plainKwpFraming;
}

/* ==== session ==== */

struct _korClient_assuredPublisher;

#define _KORCLIENT_SESSION_PEER_BASE_NAME_SIZE 64

/* How a shared-memory peer named its objects (from the login exchange). */
typedef struct _korClient_peerTransInfo {
  _korClient_transportProtocol_t transProto;
  uint32_t sessionNum;
  uint32_t seqNum;
  char transBaseName[_KORCLIENT_SESSION_PEER_BASE_NAME_SIZE];
} _korClient_peerTransInfo_t;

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
  /* transports of the connection: shared memory and Kerberos */
  _korClient_transportProtocol_t curProto;  /* TCP until a switch to shared memory */
  _korClient_peerTransInfo_t peerTransInfo; /* the shared-memory peer's names */
  _korClient_gssKrb_context_t gssKrb;       /* the Kerberos token exchange */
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
/* A one-line description of the session's connection (client name, VPN name, peer, connection
 * names and local addresses) in the calling thread's scratch text, for log and failure texts;
 * "" when the thread has no scratch text. Leaves the thread's last error as it was. */
const char *_korClient_getNetworkInfoString(_korClient_session_pt session_p);
/* Calls a session event callback with the session's handle (SESSION_EVENTCALLBACK). */
void _korClient_session_invokeEventCallback(_korClient_session_pt session_p,
                                            korClient_session_eventCallbackFunc_t callback_p,
                                            korClient_session_eventCallbackInfo_pt eventInfo_p, void *user_p);

} /* extern "C" */

#endif /* _KORCLIENT_SESSION_H */
