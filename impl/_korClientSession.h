/*
 * _korClientSession.h: the session record, its shared segment with the session properties, and
 * the connection record; the functions of the session object (creation, properties, host lists,
 * events, statistics, names, dumps, test hooks, modification, destroy and disconnect) and those
 * of the connection engine that the session object calls.
 *
 * A session is one connection to a router (or, listening, to one peer). A parent session and its
 * child sessions (one per host list, and one per accepted peer) share one segment: the session
 * mutex and every property. Groups of fields are marked with the part of the library that drives
 * them; keep the fields named here.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_SESSION_H
#define _KORCLIENT_SESSION_H

#include "_korClientCacheSession.h"
#include "_korClientCompression.h"
#include "_korClientCondition.h"
#include "_korClientGssKrb.h"
#include "_korClientHTTP.h"
#include "_korClientKwp.h"
#include "_korClientOS.h"
#include "_korClientProxy.h"
#include "_korClientSSL.h"
#include "_korClientSessionTables.h"
#include "_korClientSharedMem.h"
#include "_korClientSubscription.h"
#include "_korClientTransport.h"

struct _korClient_assuredPublisher;
struct _korClient_msg;
struct _korClient_http_session;
struct _korClient_http_connection;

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

typedef enum _korClient_sessionConnectState {
  _KORCLIENT_SESSION_CONNSTATE_CONNECT = 0,        /* connect to the current host now */
  _KORCLIENT_SESSION_CONNSTATE_CONNECT_TIMEOUT = 1 /* the wait before a retry of the same host runs */
} _korClient_sessionConnectState_t;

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

/* ==== router capabilities ==== */

#define _KORCLIENT_RTRCAP_TEXT_SIZE 128
#define _KORCLIENT_RTRCAP_USERINFO_SIZE 256
#define _KORCLIENT_SESSION_CLIENT_NAME_SIZE 161
#define _KORCLIENT_SESSION_APP_DESCRIPTION_SIZE 256

/* What the router or peer announced at login (reset and filled by every login response); the
 * session sets the first values at creation. */
typedef struct _korClient_rtrCapabilities {
  bool publisherGuaranteed;
  bool subscriberFlowGuaranteed;
  bool temporaryEndpoint;
  bool compression;
  bool selector;
  bool endpointMgmt;
  bool browserFlow;
  bool jndi;
  bool xpeSubscriptions;
  bool kwpV3; /* the router speaks KWP version 3 */
  bool endpointMsgTtl;
  bool queueSubscriptions;
  bool flowRecover;
  bool ipc;
  bool ipcPeerDoesSrcRouting;
  bool subscriptionManager;
  bool eliding;
  bool transactedSession;
  bool noLocal;
  bool flowChangeUpdates;
  bool perTopicSequenceNumber; /* messages carry per-topic sequence numbers */
  bool discardBehaviour;
  bool cutThrough;
  bool openmama;
  bool messageReplay;
  bool compressedSsl;
  bool longSelectors;
  bool sharedSubscriptions;
  bool bindResponseEndpointId;
  bool adAppAckFailed;
  bool variableLengthExendedParam; /* extended parameter streams with variable-length elements */
  char platform_a[_KORCLIENT_RTRCAP_TEXT_SIZE];
  char version_a[_KORCLIENT_RTRCAP_TEXT_SIZE];
  char date_a[_KORCLIENT_RTRCAP_TEXT_SIZE];
  char routerName_a[_KORCLIENT_RTRCAP_TEXT_SIZE];
  char userInfo_a[_KORCLIENT_RTRCAP_USERINFO_SIZE];
  char clientName_a[_KORCLIENT_SESSION_CLIENT_NAME_SIZE]; /* as the router reports it */
  char appDescription_a[_KORCLIENT_SESSION_APP_DESCRIPTION_SIZE];
  uint8_t adCtrlVersionMin;
  uint8_t adCtrlVersionMax;
  uint32_t portSpeed;
  uint32_t portType;
  uint32_t maxDirectMessageSize; /* largest direct message (0: not announced) */
  uint32_t maxGdMessageSize;     /* largest guaranteed message (0: not announced) */
} _korClient_rtrCapabilities_t;

/* ==== endpoint descriptions ==== */

/* What a flow binds to, and the kind of an endpoint. */
typedef enum _korClient_flowBindEntity {
  _KORCLIENT_FLOW_NONE = 0,
  _KORCLIENT_FLOW_SUBSCRIBER = 1,
  _KORCLIENT_FLOW_QUEUE = 2,
  _KORCLIENT_FLOW_DTE = 3, /* topic endpoint */
  _KORCLIENT_FLOW_CLIENTNAME = 4
} _korClient_flowBindEntity_t;

/* How a flow shares its endpoint ("ENDPOINT_ACCESSTYPE"). */
typedef enum _korClient_flowAccessType {
  _KORCLIENT_FLOW_EXCLUSIVE = 1,
  _KORCLIENT_FLOW_NONEXCLUSIVE = 2
} _korClient_flowAccessType_t;

/* "ENDPOINT_DISCARD_BEHAVIOUR" 1: a message that does not fit is rejected to its sender. */
#define _KORCLIENT_ENDPOINT_REJECT_MSG 1u

#define _KORCLIENT_ENDPOINT_NAME_SIZE 251

/* The attributes a client may ask of an endpoint it provisions or binds to as non-durable (from
 * "ENDPOINT_" properties). A value is meaningful only when its Requested flag is set. */
typedef struct _korClient_endpointAttrs {
  bool epRespectsTTL;
  uint32_t epPermissions;
  uint32_t epAccessType;
  uint32_t quotaMb;
  uint32_t maxMsgSz;
  uint32_t discardBehaviour;
  uint32_t maxMsgRedelivery;
  bool epRespectsTTLRequested;
  bool epPermissionsRequested;
  bool epAccessTypeRequested;
  bool quotaMbRequested;
  bool maxMsgSzRequested;
  bool discardBehaviourRequested;
  bool maxMsgRedeliveryRequested;
} _korClient_endpointAttrs_t;

/* One endpoint description (from "ENDPOINT_" properties). */
typedef struct _korClient_endpoint {
  char epName[_KORCLIENT_ENDPOINT_NAME_SIZE];
  _korClient_flowBindEntity_t epId;
  bool epDurable;
  _korClient_endpointAttrs_t attrs;
} _korClient_endpoint_t, *_korClient_endpoint_pt;

/* ==== session properties ==== */

/* "SESSION_VALIDATE_HOST" */
#define _KORCLIENT_VALIDATE_HOST_NONE 0
#define _KORCLIENT_VALIDATE_HOST_ANY 1
#define _KORCLIENT_VALIDATE_HOST_ALL 2

typedef enum _korClient_ackEventMode {
  _KORCLIENT_SESSION_PROP_ACK_EVENT_MODE_PER_MSG_VAL = 0,
  _KORCLIENT_SESSION_PROP_ACK_EVENT_MODE_WINDOWED_VAL = 1
} _korClient_ackEventMode_t;

typedef enum _korClient_authenticationScheme {
  _KORCLIENT_AUTHENTICATION_SCHEME_BASIC = 0,
  _KORCLIENT_AUTHENTICATION_SCHEME_GSS_KERBEROS = 1,
  _KORCLIENT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE = 2,
  _KORCLIENT_AUTHENTICATION_SCHEME_TLS_PSK = 3,
  _KORCLIENT_AUTHENTICATION_SCHEME_OAUTH2 = 4
} _korClient_authenticationScheme_t;

typedef enum _korClient_unbindFailAction {
  _KORCLIENT_UNBIND_FAIL_ACTION_RETRY = 0,
  _KORCLIENT_UNBIND_FAIL_ACTION_DISCONNECT = 1
} _korClient_unbindFailAction_t;

typedef enum _korClient_sslDowngrade : int8_t {
  _KORCLIENT_SSL_DOWNGRADE_NULL = -1, /* none */
  _KORCLIENT_SSL_DOWNGRADE_PLAIN_TEXT = 0
} _korClient_sslDowngrade_t;

typedef enum _korClient_GdReconnectFailAction {
  _KORCLIENT_GD_RECONNECT_FAIL_ACTION_DISCONNECT = 0,
  _KORCLIENT_GD_RECONNECT_FAIL_ACTION_AUTO_RETRY = 1
} _korClient_GdReconnectFailAction_t;

/* Web transport protocols: the codes of the session's try list. Only WS_BINARY carries
 * guaranteed messages. */
#define _KORCLIENT_WEB_TRANSPORT_PROTOCOL_NULL 0
#define _KORCLIENT_WEB_TRANSPORT_PROTOCOL_WS_BINARY 1
#define _KORCLIENT_WEB_TRANSPORT_PROTOCOL_HTTP_BINARY_STREAMING 2
#define _KORCLIENT_WEB_TRANSPORT_PROTOCOL_HTTP_BINARY 3
#define _KORCLIENT_MAX_WEB_TRANSPORT_PROTOCOLS 3
#define _KORCLIENT_WEB_TRANSPORT_PROTOCOL_NAME_SIZE 31

#define _KORCLIENT_SESSION_USERNAME_SIZE 190
#define _KORCLIENT_SESSION_VPN_NAME_SIZE 33
#define _KORCLIENT_SESSION_KRB_SERVICE_NAME_SIZE 257

/* The TLS layer's send buffer ("sslSendBufferSize_m"); no property changes it. */
#define _KORCLIENT_SSL_SEND_BUFFER_SIZE 16000

/* sslCipherList_p is one allocation: the translated cipher list (library names, comma-separated)
 * in an area of this size, then the value as the application gave it. The area holds every
 * cipher the library knows, once. */
#define _KORCLIENT_SSL_CIPHER_LIST_AREA_SIZE 352

/* The trusted common names hold at most this many names. */
#define _KORCLIENT_SSL_MAX_TRUSTED_COMMON_NAMES 16

/* What the send path adds to each message it sends. */
typedef struct _korClient_session_sendAutoGen {
  bool autoGenForSendEnabled; /* any of the three below is on */
  bool includeSendTimestamp;  /* "SESSION_SEND_TIMESTAMP" */
  bool includeSenderId;       /* "SESSION_SEND_SENDER_ID" */
  bool includeSequenceNumber; /* "SESSION_SEND_SEQUENCE_NUMBER" */
} _korClient_session_sendAutoGen_t;

/* Every setting of a session family; the keys and their rules are the session property table
 * (korClientSessionProps.cpp). Secrets are wiped before their memory is released. */
typedef struct _korClient_session_props {
  char username_a[_KORCLIENT_SESSION_USERNAME_SIZE];
  char password_a[129];
  char bindip_a[65];
  char appDescription_a[_KORCLIENT_SESSION_APP_DESCRIPTION_SIZE];
  char clientName_a[_KORCLIENT_SESSION_CLIENT_NAME_SIZE];
  char vpnName_a[_KORCLIENT_SESSION_VPN_NAME_SIZE];
  bool clientMode;
  bool includeRcvTimestamp; /* "SESSION_RCV_TIMESTAMP" */
  bool connectBlocking;
  bool sendBlocking;
  bool subscribeBlocking;
  bool blockWhileConnecting;
  bool tcpNoDelay;
  bool ignoreDupSubError;
  bool discardTxOnDisconnect;
  bool reapplySubscriptions;
  bool topicDispatch;
  bool multipoint;
  bool noReplyFilter;
  bool calculateExpiration; /* "SESSION_CALCULATE_MESSAGE_EXPIRATION" */
  bool propagateDiscInd;    /* "SESSION_PROPAGATE_DISC_IND" */
  bool noLocal;
  bool noLocalReturned;
  bool adPubRouterWindowedAck;
  bool ssl;    /* the host list holds a TLS host */
  bool nonSsl; /* the host list holds a plain host */
  bool sslValidateCertificate;
  bool sslValidateCertificateDate;
  bool sslValidateCertificateHost;
  int opensslSecurityLevel;
  bool usernameSet;
  bool passwordSet;
  bool alwaysBufferInContext;
  int port;         /* "SESSION_PORT", 0 when not set */
  int validateHost; /* "SESSION_VALIDATE_HOST": _KORCLIENT_VALIDATE_HOST_... */
  int connectRetries;
  int connectRetriesPerHost;
  int reconnectRetries;
  int reconnectRetryWaitMs;
  int txBufferSize;
  int rxDecompressBufferSize;
  int socketSendBufSize; /* "SESSION_SOCKET_SEND_BUF_SIZE", 0 leaves the system's size */
  int socketRcvBufSize;  /* "SESSION_SOCKET_RCV_BUF_SIZE", 0 leaves the system's size */
  int writeTimeoutMs;
  int subConfirmTimeoutMs;
  int connectTimeoutMs;
  int adHandshakeTimeoutMs;
  int adHandshakeLimit;
  int keepAliveIntMs;
  int pubAckTimerMs;
  int pubWindowSize;
  int maxFlows;
  int subscriberLocalPriority;
  int subscriberNetworkPriority;
  int compressionLevel;        /* "SESSION_COMPRESSION_LEVEL", 0 off (also set by the login reader) */
  int payloadCompressionLevel; /* "SESSION_PAYLOAD_COMPRESSION_LEVEL", 0 off */
  int requestReplyTimeoutMs;
  int keepAliveLimit;
  uint32_t initialReceiveBufferSize; /* "SESSION_INITIAL_RECEIVE_BUFFER_SIZE", 0: the parser's default */
  uint32_t maxMsgSize;               /* "SESSION_MAX_MESSAGE_SIZE", 0: no limit of its own */
  uint32_t wrlpInFlightLimit;
  uint32_t smpInFlightRespLimit;
  uint32_t requestMsgLimit;
  uint32_t subReapplyLimit;
  int provisionTimeoutMs;
  int transportDowngradeTimeoutMs;
  _korClient_session_sendAutoGen_t sendAutoGen;
  _korClient_sockAddr_t bindAddr; /* "SESSION_BIND_IP"; address family 0: no bind */
  bool subscriberPriorityRequested;
  uint8_t httpVersion; /* 0 HTTP/1.0, 1 HTTP/1.1 */
  uint8_t transportProtocol;
  bool transportProtocolSet;
  uint8_t transportProtocolInUse;
  uint8_t transportProtocolIndexLastOk;
  bool httpWSTxMaskEnable;
  bool httpClientSide;
  bool subscriptionFilter;
  bool srcRoutingP2PDto;
  bool guaranteedWithWebTransport;
  bool useAsyncDNS; /* only logged */
  char *httpExtraHdrContent_p;
  int httpSwitchChannels;
  int httpMaxContentLen;
  int httpDestroyTimeoutMs;
  int modifyPropInMs;
  int sslSendBufferSize_m; /* _KORCLIENT_SSL_SEND_BUFFER_SIZE */
  int sslMaxChainDepth;
  char *sslCipherList_p; /* see _KORCLIENT_SSL_CIPHER_LIST_AREA_SIZE */
  char *sslTrustStore_p;
  char *sslCommonNameList_p;
  uint32_t sslProtocolMask;
  uint32_t sslExcludedProtocolMask;
  uint32_t tlsMinVersion;
  uint32_t tlsMaxVersion;
  char *sslClientCertFile_p;
  char *sslClientKeyFile_p;
  char *sslClientKeyFilePasswd_p;
  char *sslClientPsk_p;
  _korClient_ssl_clientCertAndPkey_t sslClientCertAndPkey;
  uint32_t numChainCerts;
  _korClient_ssl_ASN1Data_t *sslChainCerts_a;
  uint32_t numTrustedCerts;
  _korClient_ssl_ASN1Data_t *sslTrustedCerts_a;
  char *nonIpcPeerSubList_p; /* NULL: the default list (nonIpcPeerSubListSet false) or none */
  bool nonIpcPeerSubListSet; /* the application gave the key */
  _korClient_ackEventMode_t ackEventMode;
  bool gssKrbMutualAuth;
  char gssKrbServiceName_a[_KORCLIENT_SESSION_KRB_SERVICE_NAME_SIZE];
  _korClient_authenticationScheme_t authScheme;
  _korClient_unbindFailAction_t unbindFailAction;
  char webTransportProtocolList_a[_KORCLIENT_MAX_WEB_TRANSPORT_PROTOCOLS][_KORCLIENT_WEB_TRANSPORT_PROTOCOL_NAME_SIZE];
  bool webTransportProtocolListSet;
  int numWebTransportProtocols;
  int loginDelayTimeMs;
  int maxSendRequests;
  /* The switch to plain text after login: what the login exchange agreed
   * (sslConnectionDowngrade, also set by the login reader), and whether the application asked
   * for it ("SESSION_SSL_CONNECTION_DOWNGRADE_TO" "PLAIN_TEXT"; only that property sets it). The
   * TLS layer drops TLS only when both say so. */
  _korClient_sslDowngrade_t sslConnectionDowngrade;
  bool sslConnectionDowngradeRequested;
  _korClient_GdReconnectFailAction_t gdReconnectFailAction;
  char *overrideUserId_p;
  char *openIdConnectIdToken_p;
  char *oauthAccessToken_p;
  char *oauthIssuerIdentifier_p;
} _korClient_session_props_t;

/* The default peer subscription list, used when the application does not give one. */
#define _KORCLIENT_SESSION_DEFAULT_NON_IPC_PEER_SUB_LIST ">;RX_ALL_DTO,#P2P/>;RX_ALL_DTO"

/* ==== shared segment ==== */

/* A blocking connect waits on condData (SESSION_READY, owner the session, bound to the session
 * mutex); errorInfo holds why the connect failed, for every waiter of it. */
typedef struct _korClient_connectBlock {
  _korClient_condition_data_t condData;
  korClient_errorInfo_t errorInfo;
} _korClient_connectBlock_t, _korClient_connectBlockInfo_t;

/* One waited request (request and reply). */
typedef struct _korClient_concurrentRequests {
  char correlationId[16]; /* "#KOR" and a decimal number; empty when no reply is expected */
  struct _korClient_msg *rxMsg;
  bool inUse;
  bool requestOutstanding;
  korClient_returnCode_t rc;
  korClient_subCode_t subCode;
  _korClient_condition_data_t replyCond; /* REQUEST_REPLY_WAIT on the session mutex */
} _korClient_concurrentRequests_t;

typedef struct _korClient_requestInfo {
  _korClient_condition_data_t requestCond; /* REQUEST_CREATE: a requester waits for a free slot */
  uint32_t numRequests;                    /* slots in use */
  uint32_t numSlots;                       /* slots allocated ("SESSION_MAX_SIMULTANEOUS_SENDREQUEST") */
  _korClient_concurrentRequests_t *sentRequests_ap;
} _korClient_requestInfo_t;

#define _KORCLIENT_SESSION_NUM_CORRELATION_TAGS 32

/* One provisioning request entry; wire tag kwpCorrTag, whose low five bits are its index. */
typedef struct corrTagPtr {
  void *correlationTag; /* the application's correlation pointer */
  uint32_t kwpCorrTag;
  volatile bool inUse;
  bool waiting;
  korClient_subCode_t subCodeToIgnore;
  korClient_errorInfo_t errorInfo;
  korClient_returnCode_t rc;
  struct _korClient_session *session_p;
  korClient_context_timerId_t requestTimerId;
  _korClient_condition_data_t condVar; /* SESSION_CORRELATION_WAIT on the session mutex */
} corrTagPtr_t;

/* Shared by a parent session and its children. */
typedef struct _korClient_sessionShared {
  _korClient_mutex_t sessionMutex; /* the connections, the sends, the child list, refCount */
  bool sessionMutexCreated;
  int refCount; /* flows, transacted sessions, waiting request-reply sends, cache requests in flight */
  _korClient_condition_data_t refCountCond; /* SESSION_REFERENCE_COUNT on the session mutex */
  _korClient_connectBlock_t connectBlock;
  _korClient_session_props_t sessionProps;
  int32_t requestCorrelation; /* counter of "#KOR" and "#CRQ" ids */
  _korClient_cacheRequestInfo_t cacheRequests;
  _korClient_requestInfo_t requests;
  corrTagPtr_t correlationTagPtrs[_KORCLIENT_SESSION_NUM_CORRELATION_TAGS];
  _korClient_condition_data_t correlationCond; /* SESSION_CORRELATION */
} _korClient_sessionShared_t, *_korClient_sessionShared_pt;

/* ==== connection data of a session ==== */

#define _KORCLIENT_SESSION_VRID_NAME_SIZE 67

typedef struct _korClient_session_connectProps {
  char vpnNameInUse_a[_KORCLIENT_SESSION_VPN_NAME_SIZE]; /* the VPN the router put the session in */
  char vridName_a[_KORCLIENT_SESSION_VRID_NAME_SIZE];    /* the router's virtual router name */
  bool vridNameChange;
  _korClient_sockAddr_t connectAddr_a[_KORCLIENT_MAX_HOSTS]; /* host-list entries; host_p owned */
  int numHosts;
  int portInUse;
  int connectRetries;
  int reconnectRetries;
  int connectBlockWaitMs;   /* -1: a blocking connect waits without limit */
  int reconnectBlockWaitMs; /* -1: without limit */
  int adCtrlVersion;        /* the guaranteed-control version in use */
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
  /* ---- the connection engine ---- */
  /* the state: suspend and resume set it on the application's thread while the context thread's
   * parser and descriptor callbacks read it without the session mutex */
  std::atomic<_korClient_channelState_t> state; /* SUSPENDED stops the parser at a message boundary */
  bool httpTx;                                  /* the connection that transmits HTTP requests */
  std::atomic<bool> reconnecting;               /* the HTTP transport is re-opening its TCP connection */
  _korClient_kwpParsing_t parser;               /* its session_p names the connection's session */
  int keepAliveCount;                           /* keep-alives sent since a byte was last received */
  _korClient_transportProxy_t transDataSOCKS5;  /* the SOCKS5 layer's state */
  _korClient_transportProxy_t transDataHttpC;   /* the HTTP CONNECT layer's state */
  _korClient_compressing_t transDataComp;       /* the compression layer's state */
  struct _korClient_http_connection *http_p;
  _korClient_session_txData_t txData;
  _korClient_condition_data_t sendCond; /* SESSION_CAN_SEND on the session mutex */
  _korClient_ssl_t ssl;                 /* the TLS layer's state */
  _korClient_fifo_biDir_t transDataSHM; /* the ring pair of a shared-memory connection */
  /* ---- the connection engine ---- */
  /* Names one use of this record: a new value each time the connection is returned to IDLE,
   * so that a failure seen on an earlier use (and posted from another thread) is known for
   * what it is when it arrives. Written under the session mutex. */
  uint32_t generation;
  bool shmChannelAdded; /* the ring pair is on the context's shared-memory channel list */
} _korClient_connectionData_t, *_korClient_connectionData_pt;

static inline const _korClient_connFraming_methods_t *_korClient_conn_framing(const _korClient_connectionData_t *c_p)
{
  return c_p->framing_p != nullptr ? c_p->framing_p : &_korClient_plainKwpFraming;
}

/* ==== session ==== */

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

/* actionsOnWritable */
#define _KORCLIENT_SESSION_ON_WRITABLE_CAN_SEND 0x1u
#define _KORCLIENT_SESSION_ON_WRITABLE_CACHE_REQUESTS 0x2u

typedef struct _korClient_session_dtoInfo {
  uint64_t lastMsgSeq;
  uint8_t priority; /* 1 at creation */
} _korClient_session_dtoInfo_t;

/* The assured publishers of a session by the flow id the router gave each. Guarded by its own
 * mutex: the receive dispatch looks publishers up while they enter and leave. */
typedef struct _korClient_pubFlowEntry {
  uint32_t flowId;
  struct _korClient_assuredPublisher *publisher_p;
} _korClient_pubFlowEntry_t;

typedef struct _korClient_pubFlowTable {
  _korClient_mutex_t mutex;
  bool mutexInitialized;
  uint32_t count;
  uint32_t capacity;
  _korClient_pubFlowEntry_t *entries_p;
} _korClient_pubFlowTable_t;

/* The one outstanding client-information change of a session. */
typedef struct _korClient_clientChangeInfo {
  uint32_t waiters;
  int flag; /* 0 asynchronous, 1 wait for confirmation */
  _korClient_mutex_t mutex;
  _korClient_condition_data_t condVar; /* SESSION_MODIFY_PROP on mutex */
  void *correlation_p;
  korClient_context_timerId_t timerId;
  char errorStr[256];
  korClient_subCode_t subCode;
  korClient_returnCode_t rc;
  volatile bool inUse;
  bool mutexCreated;
} _korClient_clientChangeInfo_t;

typedef struct _korClient_session {
  struct _korClient_session *next_p; /* the context's session list */
  struct _korClient_session *prev_p;
  struct _korClient_session *parent_p; /* NULL for a session the application created */
  /* swapped by destroy under the global mutex while the context thread reads it to post */
  std::atomic<korClient_opaqueSession_pt> opaqueSession_p;
  struct _korClient_session *nextChild_p; /* a parent: its first child; a child: the next sibling */
  uint32_t sessionNum;
  bool destroyOnFailure; /* destroyed instead of reconnected when its connection fails */
  bool sourceRouting;
  bool needDiscardInd;
  bool rxDiscarding;
  bool hasCutThrough;
  bool inSessionDestroy; /* destroy has begun; never cleared */
  _korClient_sessionState_t sessionState;
  _korClient_transportProtocol_t curProto;
  _korClient_sessionConnectState_t sessionConnectState;
  std::atomic<uint32_t>
    actionsOnWritable; /* _KORCLIENT_SESSION_ON_WRITABLE_...: senders set, the context thread clears */
  _korClient_context_pt context_p;
  korClient_session_rxCallbackFunc_t rxCallback_p; /* the older form; NULL when rxMsgCallback_p is used */
  korClient_session_rxMsgCallbackFunc_t rxMsgCallback_p;
  void *rxCallbackData_p;
  korClient_session_eventCallbackFunc_t eventCallback_p; /* NULL: events are not reported */
  void *eventCallbackData_p;
  _korClient_sessionShared_pt shared_p;
  _korClient_session_connectProps_t connectProps;
  char debugName_a[_KORCLIENT_SESSION_DEBUG_NAME_SIZE];
  _korClient_connectionData_t pubData; /* the transmit and main connection */
  _korClient_connectionData_t subData; /* the HTTP receive connection */
  _korClient_connectionData_t *adData_p;
  korClient_stats_t rxStats[KORCLIENT_STATS_RX_NUM_STATS];
  korClient_stats_t txStats[KORCLIENT_STATS_TX_NUM_STATS];
  struct _korClient_http_session *http_p; /* HTTP session state of the transport; NULL until used */
  korClient_context_timerId_t connectTimerId;
  korClient_context_timerId_t adConnectTimerId;
  korClient_context_timerId_t keepAliveTimerId;
  korClient_context_timerId_t transportDowngradeTimerId;
  struct _korClient_assuredPublisher *relPubFsm_p;
  _korClient_flowInfo_t flowInfo;
  int returnedFd; /* the receive descriptor once handed to the application, else -1 */
  _korClient_subscriptionStorage_t subscriptionStorage;
  /* The reply-topic prefix: the P2P inbox base followed by "/_". */
  char p2pReplyTopic[_KORCLIENT_SESSION_P2P_REPLY_TOPIC_SIZE];
  /* "via proxy: " with the proxy scheme and host, written by the proxy layers; part of the
   * login's user id. Never holds the proxy's user information. */
  char proxyDescription_a[_KORCLIENT_SESSION_PROXY_DESCRIPTION_SIZE];
  bool connectDone;
  int curHost; /* index of the host entry in use, -1 when none */
  int connectAttemptCountdown;
  int hostConnectCountdown;
  int adHandshakeAttemptCount;
  _korClient_rtrCapabilities_t rtrCapabilities;
  _korClient_peerTransInfo_t peerTransInfo;
  _korClient_semaphore_t dteUnsubSem;
  void *dteUnsubCorr;
  std::atomic<uint32_t> childEstablishedCount;  /* a parent: children established */
  std::atomic<uint32_t> childEstablishingCount; /* children connecting */
  std::atomic<uint32_t> IPCEstablishedCount;    /* children on shared memory */
  _korClient_session_dtoInfo_t dtoInfo;
  uint32_t numCorrTags;
  _korClient_clientChangeInfo_t clientChangeInfo;
  bool sentAdMsg;
  _korClient_transactedSessionInfo_t transactedSessionInfo;
  _korClient_pubFlowTable_t pubFlowsById; /* publishers by flow id */
  uint32_t uptimeTimestampInTicks;
  void *applicationData_p;
  _korClient_http_transportProtocols_t webProtocols; /* the web protocols to try, and the one in use */
  _korClient_mutex_t eventCallbackMutex;             /* serialises event callbacks while a shared-memory thread runs */
  bool delaySessionUpEvent;
  uint64_t directSendSeqNum; /* the next sequence number of a direct message (under the session mutex) */
  /* ---- the session object's own bookkeeping ---- */
  bool countedInContext; /* counted in the context's sessionCount */
  bool linkedInContext;  /* in the context's session list */
  bool eventCallbackMutexCreated;
  bool dteUnsubSemCreated;
  bool connectionsPrepared;                     /* both connections' conditions and chains exist */
  char *envHost_p;                              /* the environment's host list while the session is created */
  bool teardownStarted;                         /* the steps before the wait for references have run */
  bool teardownPending;                         /* a teardown waits for references */
  uint32_t teardownRetries;                     /* times a waiting teardown looked at the references */
  bool countedEstablishedInParent;              /* a child counted in its parent's childEstablishedCount */
  bool reconnectingInParent;                    /* a child counted in its parent's childReconnectingCount */
  std::atomic<uint32_t> childReconnectingCount; /* a parent: children reconnecting after being up */
  _korClient_gssKrb_context_t gssKrb;           /* the Kerberos token exchange */
  /* ---- the connection engine ---- */
  korClient_context_timerId_t loginDelayTimerId; /* login delay after the TCP connect */
  uint32_t connGeneration;                       /* source of the connections' generations */
  /* The parser whose message the receive dispatch is handling (context thread): in split HTTP
   * mode the answers to pubData's requests arrive in subData's parser. NULL outside it. */
  struct _korClient_kwpParsing *rxParser_p;
} _korClient_session_t, *_korClient_session_pt;

/* ==== test hooks ==== */

/* The two shapes of the transacted-session drop hooks: a count, and for commits and rollbacks
 * also whether a drop fails the session. */
typedef korClient_returnCode_t (*_korClient_tsDropHook_t)(korClient_opaqueTransactedSession_pt ts_p,
                                                          korClient_uint32_t num);
typedef korClient_returnCode_t (*_korClient_tsDropReconnectHook_t)(korClient_opaqueTransactedSession_pt ts_p,
                                                                   korClient_uint32_t num,
                                                                   korClient_bool_t thenReconnect);

/* The fault-injection hooks, in their table's order. The slots of the transacted-session hooks
 * take the transacted session's handle. */
typedef struct _korClient_backdoorEntries {
  korClient_returnCode_t (*session_forceFailure)(korClient_opaqueSession_pt opaqueSession_p,
                                                 korClient_bool_t closeSocket);
  korClient_returnCode_t (*session_forceKAFailure)(korClient_opaqueSession_pt opaqueSession_p);
  korClient_returnCode_t (*session_getTransportCount)(korClient_opaqueSession_pt opaqueSession_p,
                                                      korClient_uint32_t *count_p);
  korClient_returnCode_t (*msg_setDropThisMessage)(korClient_opaqueMsg_pt opaqueMsg_p, int32_t dropCount);
  _korClient_tsDropHook_t transactedSession_setOpenRequestsToDrop;
  _korClient_tsDropHook_t transactedSession_setOpenResponsesToDrop;
  _korClient_tsDropReconnectHook_t transactedSession_setCommitRequestsToDrop;
  _korClient_tsDropReconnectHook_t transactedSession_setCommitResponsesToDrop;
  _korClient_tsDropReconnectHook_t transactedSession_setRollbackRequestsToDrop;
  _korClient_tsDropReconnectHook_t transactedSession_setRollbackResponsesToDrop;
  _korClient_tsDropHook_t transactedSession_setFlowRequestsToDrop;
  _korClient_tsDropHook_t transactedSession_setFlowResponsesToDrop;
  korClient_returnCode_t (*session_setAdCtrlVersion)(korClient_opaqueSession_pt opaqueSession_p, uint8_t version);
} _korClient_backdoorEntries_t;

extern "C" {

/* ==== creation and lifecycle (korClientSession.cpp) ==== */

korClient_returnCode_t __korClient_session_create(
  korClient_propertyArray_pt props, korClient_opaqueContext_pt opaqueContext_p,
  korClient_opaqueSession_pt *opaqueSession_p, korClient_session_createFuncInfo_t *funcInfo_p, size_t funcInfoSize,
  const _korClient_ssl_clientCertAndPkey_t *clientCert_p, const _korClient_ssl_ASN1Data_t *chainCerts_a,
  uint32_t numChainCerts, const _korClient_ssl_ASN1Data_t *trustedCerts_a, uint32_t numTrustedCerts);
/* Session creation with the client certificate (element 0 of clientCerts_ap, with its key),
 * the chain certificates (elements 1 and on) and the trusted certificates given in memory. */
korClient_returnCode_t _korClient_session_create(
  korClient_propertyArray_pt props, korClient_opaqueContext_pt opaqueContext_p,
  korClient_opaqueSession_pt *opaqueSession_p, korClient_session_createFuncInfo_t *funcInfo_p, size_t funcInfoSize,
  const unsigned char *const *clientCerts_ap, const korClient_uint32_t *clientCertSizes_a,
  korClient_uint32_t numClientCerts, int pkeyType, const unsigned char *clientPkeyData_p,
  korClient_uint32_t clientPkeySize, const unsigned char *const *trustedCerts_ap,
  const korClient_uint32_t *trustedCertSizes_a, korClient_uint32_t numTrustedCerts);
/* Creates a session (props NULL, funcInfo_p NULL and no certificates for a child of parent_p).
 * On failure *session_pp is NULL and nothing of the session remains. */
korClient_returnCode_t _korClient_internalSessionCreate(
  korClient_propertyArray_pt props, _korClient_context_pt context_p, _korClient_session_pt *session_pp,
  korClient_session_createFuncInfo_t *funcInfo_p, _korClient_session_pt parent_p, const char *caller_p,
  bool configSslGssKrb, const _korClient_ssl_clientCertAndPkey_t *clientCert_p,
  const _korClient_ssl_ASN1Data_t *chainCerts_a, uint32_t numChainCerts,
  const _korClient_ssl_ASN1Data_t *trustedCerts_a, uint32_t numTrustedCerts);
/* Accepts one peer on a listening session's descriptor (context thread): 0, or -1 when the
 * listening session itself cannot go on. */
int _korClient_listenFdCallbackImpl(_korClient_session_pt session_p, int fd);
void _korClient_session_incRefCount(_korClient_session_pt session_p);
void _korClient_session_decRefCount(_korClient_session_pt session_p);
/* Calls an event callback as callback(handle, info, user), holding eventCallbackMutex while the
 * context's shared-memory thread runs. */
void _korClient_session_invokeEventCallback(_korClient_session_pt session_p,
                                            korClient_session_eventCallbackFunc_t callback_p,
                                            korClient_session_eventCallbackInfo_pt eventInfo_p, void *user_p);
/* Binds what the authentication scheme needs: the client-certificate checks of a TLS host list,
 * the Kerberos library. At creation and when the scheme is changed. */
korClient_returnCode_t _korClient_session_bindAuthScheme(_korClient_session_pt session_p);
/* "(c%u,s%u)", with "_<vpn>" when vpnName_p is not empty, and ", parent (c%u,s%u)" for a child. */
void _korClient_setSessionDebugName(_korClient_session_pt session_p, const char *vpnName_p);
/* "<computer>/<pid>/<context><session>/<random>" into the client-name property. */
korClient_returnCode_t _korClient_generateAndStoreDefaultClientName(_korClient_session_pt session_p);
korClient_returnCode_t _korClient_allocateRxData(_korClient_session_rxData_t *rxData_p, uint32_t bufSize);

/* ---- destroy and disconnect ---- */

/* Destroys a session: makes its public handle stale at once and runs the teardown
 * (_korClient_doSessionDestroy) on the context thread as a confirmed command. With
 * haveGlobalLock the caller holds globalInfoMutex, which is released around that command. */
korClient_returnCode_t _korClient_session_destroyImpl(korClient_opaqueSession_pt *opaqueSession_p, bool haveGlobalLock);
/* The teardown (context thread, or where the caller is already there). A teardown that has to
 * wait for references finishes later by itself; the session never stays half destroyed. */
korClient_returnCode_t _korClient_doSessionDestroy(_korClient_session_pt session_p);
/* The context-thread disconnect: the session becomes IDLE and reusable. */
korClient_returnCode_t _korClient_doSessionDisconnect(_korClient_session_pt session_p);
void _korClient_destroyChildrenOfParent(_korClient_session_pt session_p, bool parentGoingAway);
void _korClient_session_stubRxCallback(korClient_opaqueSession_pt opaqueSession_p, korClient_bufInfo_pt bufInfo_p,
                                       korClient_session_rxCallbackInfo_pt rxInfo_p, void *user_p);
korClient_rxMsgCallback_returnCode_t _korClient_session_stubRxMsgCallback(korClient_opaqueSession_pt opaqueSession_p,
                                                                          korClient_opaqueMsg_pt msg_p, void *user_p);
void _korClient_session_stubEventCallback(korClient_opaqueSession_pt opaqueSession_p,
                                          korClient_session_eventCallbackInfo_pt eventInfo_p, void *user_p);
/* A shared-memory connection leaves its context's channels (and its parent's count of such
 * children) and its ring pair is freed under the names of the side that created it. Nothing
 * without a mapped pair. */
void _korClient_freeShmResources(_korClient_session_pt session_p);
/* Releases one connection: its buffered data, parser, chain and conditions. */
void _korClient_cleanUpConData(_korClient_session_pt session_p, _korClient_connectionData_pt conData_p);

/* ==== properties and host lists (korClientSessionProps.cpp, korClientSessionHosts.cpp) ==== */

/* Allocates the session's shared segment (zeroed) when it has none and sets every session
 * property to its default. Leaves shared_p NULL (OUT_OF_MEMORY stored) when it cannot. */
void _korClient_handleSessionDefaultProps(_korClient_session_pt session_p);
/* Defaults, environment, the property array and the checks between keys; *hostProperty_pp is
 * the host-list text to build, valid until the session's creation ends. */
korClient_returnCode_t _korClient_handleSessionProps(_korClient_session_pt session_p, korClient_propertyArray_pt props,
                                                     const char **hostProperty_pp);
/* Releases what the properties own (wiping the secrets); the record's pointers become NULL. */
void _korClient_session_freeProps(_korClient_session_props_t *props_p);
/* True for the name of a property whose value is a secret (compared without regard to case). */
bool _korClient_session_isSecretProperty(const char *name_p);
korClient_returnCode_t _korClient_session_parseCipherSuites(_korClient_session_pt session_p, const char *value_p);
korClient_returnCode_t _korClient_session_parseClientPSK(_korClient_session_pt session_p, const char *value_p);
korClient_returnCode_t _korClient_session_parseAuthScheme(_korClient_session_pt session_p, const char *value_p);
/* The bit of one TLS protocol name (0 for the empty text), or -1. */
int _korClient_parse_tls_prot(const char *text_p);
/* The bits of a comma list of TLS protocol names (0 for the empty text), or -1. */
int _korClient_parse_tls_protlist(const char *text_p);
korClient_returnCode_t _korClient_copyASN1DataArray(const _korClient_ssl_ASN1Data_t *from_a, uint32_t fromNum,
                                                    _korClient_ssl_ASN1Data_t **to_pa, uint32_t *toNum_p);
/* Checks one topic of "SESSION_NON_IPC_PEER_SUB_LIST" (user_p is the session). */
korClient_returnCode_t _korClient_subscriptionListValidateCallback(const char *topic_p,
                                                                   korClient_subscribeFlags_t flags, void *user_p);

korClient_returnCode_t _korClient_handleHostProperty(_korClient_session_pt session_p, const char *hostProperty_p);
korClient_returnCode_t _korClient_parseNextHostPropertyEntry(const char **cursor_pp, _korClient_session_pt session_p,
                                                             int *numHosts_p, bool *isListenProto_p, bool makeChanges);
korClient_returnCode_t _korClient_parseHostList(const char *listText_p, _korClient_session_pt session_p,
                                                int *numHosts_p, bool *isListenProto_p, bool makeChanges);
void _korClient_computeSessionConnectTimeout(_korClient_session_pt session_p, int numRetries, int *computedTimeInMs_p);
/* The field at *begin_pp up to sep: *end_pp its end, *next_pp what follows the separator (NULL
 * after the last field); -1 for an empty text or field, and for a trailing separator. */
int _korClient_getFieldFromList(const char **begin_pp, const char **end_pp, const char **next_pp, char sep);
/* Frees the host texts of the session's 16 entries and clears the entries. */
void _korClient_session_freeHostEntries(_korClient_session_pt session_p);

/* ==== events, statistics, names and dumps (korClientSessionEvents.cpp) ==== */

void _korClient_sendSessionEvent(_korClient_session_pt session_p, korClient_session_event_t sessionEvent,
                                 korClient_session_responseCode_t responseCode, const char *info_p,
                                 void *correlation_p);
/* The same, always delivered later on the context thread. */
void _korClient_sendSessionEventContext(_korClient_session_pt session_p, korClient_session_event_t sessionEvent,
                                        korClient_session_responseCode_t responseCode, const char *info_p,
                                        void *correlation_p);
void _korClient_sendSessionEventImpl(_korClient_session_pt session_p, korClient_session_event_t sessionEvent,
                                     korClient_session_responseCode_t responseCode, const char *info_p,
                                     void *correlation_p, bool deferOnContext);
/* UP_NOTICE (state CONNECT) or RECONNECTED_NOTICE with a description of the connection. */
void _korClient_sendSessionUpEvent(_korClient_session_pt session_p, _korClient_sessionState_t state);
void _korClient_formatRxStats(const korClient_stats_t *stats_p, char *buf_p, size_t bufSize);
void _korClient_formatTxStats(const korClient_stats_t *stats_p, char *buf_p, size_t bufSize);
korClient_returnCode_t _korClient_session_logRelPub(korClient_opaqueSession_pt opaqueSession_p,
                                                    korClient_log_level_t level);
const char *_korClient_getSessionStateString(_korClient_sessionState_t sessionState);
const char *_korClient_getTransportProtoString(_korClient_transportProtocol_t transProto);
/* The session's connection for log and failure texts ("client name '...'", then the VPN, the
 * peer and the connections when known), in the calling thread's scratch text: use it once per
 * text. Empty when the thread has no per-thread block. Host texts appear without the user
 * information of their proxies. */
const char *_korClient_getNetworkInfoString(_korClient_session_pt session_p);

/* ==== test hooks (korClientSessionHooks.cpp) ==== */

extern _korClient_backdoorEntries_t _korClient_entries;

/* Fills the table; -1 (nothing written) when size is not the table's size. */
int _korClient_getTestHooks(_korClient_backdoorEntries_t *entries_p, size_t size);
korClient_returnCode_t __korClient_session_forceFailure(korClient_opaqueSession_pt opaqueSession_p,
                                                        korClient_bool_t closeSocket);
korClient_returnCode_t __korClient_session_forceKAFailure(korClient_opaqueSession_pt opaqueSession_p);
korClient_returnCode_t __korClient_session_getTransportCount(korClient_opaqueSession_pt opaqueSession_p,
                                                             korClient_uint32_t *count_p);
korClient_returnCode_t __korClient_session_setAdCtrlVersion(korClient_opaqueSession_pt opaqueSession_p,
                                                            uint8_t version);
/* The exported entry points: each reaches its slot of _korClient_entries. */
korClient_returnCode_t _korClient_session_forceFailure(korClient_opaqueSession_pt opaqueSession_p,
                                                       korClient_bool_t closeSocket);
korClient_returnCode_t _korClient_session_forceKAFailure(korClient_opaqueSession_pt opaqueSession_p);
korClient_returnCode_t _korClient_session_getTransportCount(korClient_opaqueSession_pt opaqueSession_p,
                                                            korClient_uint32_t *count_p);
korClient_returnCode_t _korClient_session_setAdCtrlVersion(korClient_opaqueSession_pt opaqueSession_p, uint8_t version);
korClient_returnCode_t _korClient_msg_setDropThisMessage(korClient_opaqueMsg_pt opaqueMsg_p, int32_t dropCount);
korClient_returnCode_t _korClient_transactedSession_setOpenRequestsToDrop(korClient_opaqueTransactedSession_pt ts_p,
                                                                          korClient_uint32_t num);
korClient_returnCode_t _korClient_transactedSession_setOpenResponsesToDrop(korClient_opaqueTransactedSession_pt ts_p,
                                                                           korClient_uint32_t num);
korClient_returnCode_t _korClient_transactedSession_setCommitRequestsToDrop(korClient_opaqueTransactedSession_pt ts_p,
                                                                            korClient_uint32_t num,
                                                                            korClient_bool_t thenReconnect);
korClient_returnCode_t _korClient_transactedSession_setCommitResponsesToDrop(korClient_opaqueTransactedSession_pt ts_p,
                                                                             korClient_uint32_t num,
                                                                             korClient_bool_t thenReconnect);
korClient_returnCode_t _korClient_transactedSession_setRollbackRequestsToDrop(korClient_opaqueTransactedSession_pt ts_p,
                                                                              korClient_uint32_t num,
                                                                              korClient_bool_t thenReconnect);
korClient_returnCode_t _korClient_transactedSession_setRollbackResponsesToDrop(
  korClient_opaqueTransactedSession_pt ts_p, korClient_uint32_t num, korClient_bool_t thenReconnect);
korClient_returnCode_t _korClient_transactedSession_setFlowRequestsToDrop(korClient_opaqueTransactedSession_pt ts_p,
                                                                          korClient_uint32_t num);
korClient_returnCode_t _korClient_transactedSession_setFlowResponsesToDrop(korClient_opaqueTransactedSession_pt ts_p,
                                                                           korClient_uint32_t num);

/* ==== request and reply (korClientSessionRequest.cpp) ==== */

/* The inbox base topic "#P2P/<host id>/<client name>" (with the current host's port when
 * includePort), handed to the subscription store. */
korClient_returnCode_t _korClient_defaultP2PTopic(_korClient_session_pt session_p, bool includePort);
/* "#P2P/" + computer name + "/" + the session's client name into buf_p (cut to bufSize - 1):
 * the topic a listening session gives its peer; 0, or -1 (empty text) after a logged failure. */
int _korClient_createP2PTopicForPeer(_korClient_session_pt session_p, char *buf_p, size_t bufSize);
/* Ends every request waiting for a reply: the session went down (destroying false: each
 * requester returns INCOMPLETE, COMMUNICATION_ERROR) or goes away (every waiter fails,
 * OBJECT_DESTROYED, and has left its wait when this returns). */
void _korClient_cleanup_requestResponseExpected(_korClient_session_pt session_p, bool destroying);

/* ==== services of the session to the wire format and the send path ==== */

/* The largest total length a reader accepts from the session's peer, in bytes: the session's
 * "SESSION_MAX_MESSAGE_SIZE" when set, else the larger of the router's announced maximum
 * message sizes plus the largest header, else 64 MiB plus the largest header. One ceiling for
 * every reader of announced sizes, checked before anything is allocated. */
uint64_t _korClient_session_getRxSizeCeiling(const _korClient_session_t *session_p);
/* Writes a gathered vector of bytesToWrite bytes on the connection under the session mutex.
 * KORCLIENT_WOULD_BLOCK when the transport took nothing; a transport that takes part of it
 * fails the write (COMMUNICATION_ERROR), as buffered transmit data is not kept here. */
korClient_returnCode_t _korClient_doSendUnlocked(_korClient_connectionData_pt conData_p, uint32_t bytesToWrite,
                                                 _korClient_ioVector_pt vector_p, uint32_t vectorCount,
                                                 uint32_t doSendFlags);

/* ==== endpoints, capabilities, request and reply, provisioning, client updates ==== */

/* The router's virtual router name that a non-durable name is made under; NULL while the session
 * has never been established, with SESSION_NOT_ESTABLISHED (WARNING) stored as "Session '<name>'
 * No VRID name - attempted to create <what_p> before session ever established". */
const char *_korClient_session_vridNameFor(_korClient_session_pt session_p, const char *what_p);

/* A received reply offered to the waiting requesters. -1: not a waited request's reply (no
 * "#KOR" correlation id): dispatch it as any message. 1: matched; the message is now the
 * requester's and the receive path must not free it (countAsDirect counts it as a received
 * direct message). 0: no requester waits for it (late, or another process's): counted in
 * KORCLIENT_STATS_RX_REPLY_MSG_DISCARD; the receive path drops and frees it. Context thread. */
int _korClient_session_replyReceived(_korClient_session_pt session_p, struct _korClient_msg *msg_p, bool countAsDirect);

/* Provisioning (creating true) or deletion of a durable endpoint; the public calls wrap it. */
korClient_returnCode_t _korClient_session_endpointProvision(korClient_propertyArray_pt props,
                                                            korClient_opaqueSession_pt opaqueSession_p,
                                                            korClient_uint32_t provFlags, void *correlationTag,
                                                            char *queueNetworkName_p, size_t qnnSize, bool creating);
/* The router's answer to a provisioning or deletion request (a guaranteed-delivery control
 * response of type endpoint create or delete), on the context thread; 0. */
int _korClient_endpointResponseReceived(_korClient_session_pt session_p, _korClient_kwpParsing_pt parser_p);
/* The answer timer of an asynchronous provisioning entry. */
void _korClient_provisionTimeoutCallback(korClient_opaqueContext_pt opaqueContext_p, void *user_p);
/* Ends every outstanding provisioning request when the session goes down: a waiter fails, an
 * asynchronous request raises PROVISION_ERROR. OK. */
korClient_returnCode_t _korClient_cleanup_endpointResponseExpected(_korClient_session_pt session_p);

/* Completion of the outstanding client-information update, if any: the router took it (the
 * inbox topic is in place), or it refused it with responseCode and text (the sub-code is the
 * calling thread's last error). The refusal is true when an update was outstanding and is now
 * settled (its waiter woken or its event raised). */
void _korClient_session_clientInfoUpdateDone(_korClient_session_pt session_p);
bool _korClient_session_clientInfoUpdateRefused(_korClient_session_pt session_p,
                                                korClient_session_responseCode_t responseCode, const char *text_p);
/* The completion timer of an asynchronous client-information update. */
void _korClient_clientInfoTimeoutCallback(korClient_opaqueContext_pt opaqueContext_p, void *user_p);

/* Fills the endpoint description from the "ENDPOINT_" pairs of props (NULL: none; pairs of
 * other prefixes are skipped), starting from a cleared record of kind defaultEpId, durable. A
 * queue's name loses a leading "#P2P/QUE/". FAIL after a reported failure, the record partly
 * filled. */
korClient_returnCode_t _korClient_handleEndpointProps(_korClient_endpoint_pt endpoint_p,
                                                      korClient_propertyArray_pt props,
                                                      _korClient_flowBindEntity_t defaultEpId);

/* ---- services of the session to the transports ---- */

/* The one-shot timer the HTTP transport starts while a web connection proves its protocol: moves
 * the session to the next web protocol and connects again, or fails the connection. */
void _korClient_transportDowngradeTimeoutCallback(korClient_opaqueContext_pt opaqueContext_p, void *user_p);

/* ==== the connection engine ==== */

/* Send flags of the session's write primitive (doSendFlags). */
#define _KORCLIENT_SEND_FLAG_CAN_SEND_EVENT 0x01u    /* on WOULD_BLOCK, ask for CAN_SEND when drained */
#define _KORCLIENT_SEND_FLAG_WHILE_NOT_UP 0x02u      /* may go out while the session is not established */
#define _KORCLIENT_SEND_FLAG_APPEND_NO_CHECK 0x04u   /* behind buffered data, without the size check */
#define _KORCLIENT_SEND_FLAG_DROP_IF_NOT_UP 0x08u    /* dropped (OK) while not established */
#define _KORCLIENT_SEND_FLAG_WAIT_FOR_UP 0x10u       /* wait for the session to come up, then send */
#define _KORCLIENT_SEND_FLAG_BLOCK 0x20u             /* wait for room instead of WOULD_BLOCK */
#define _KORCLIENT_SEND_FLAGS_ESTABLISHMENT 0x06u    /* login, handshake, answers to peers */
#define _KORCLIENT_SEND_FLAGS_APP_BLOCKING 0x31u     /* an application's send with "SESSION_SEND_BLOCKING" */
#define _KORCLIENT_SEND_FLAGS_APP_NON_BLOCKING 0x01u /* an application's send without it */

/* ---- state machine and connection clean-up ---- */

/* Derives the session state from the channel states after any change of one, starts the next
 * connect step, reconnects and raises the session's events. Context thread. */
int _korClient_updateSessionState(_korClient_session_pt session_p);
/* Tears both connections down and moves the session to newSessionState. */
void _korClient_cleanUpConnection(_korClient_session_pt session_p, _korClient_sessionState_t newSessionState,
                                  bool normalCleanUp);
/* Any thread: marks the connection FAILED and hands the failure (errorInfo_p, NULL: the calling
 * thread's last error) to the context thread. The caller does not hold the session mutex. */
void _korClient_sendSessionFailCmd(_korClient_connectionData_pt conData_p, const korClient_errorInfo_t *errorInfo_p);
/* The same for the connection's use named by generation (from when the failure was seen): a
 * failure of an earlier use of the record is logged and dropped. */
void _korClient_sendSessionFailCmdForGeneration(_korClient_connectionData_pt conData_p,
                                                const korClient_errorInfo_t *errorInfo_p, uint32_t generation);
/* The SESSION_FAIL command on the context thread. */
korClient_returnCode_t _korClient_doSessionFailCmd(_korClient_session_pt session_p);
/* The same for the failure of the connection whose use is named by generation (0: the current
 * use of either connection); a failure of an earlier use changes nothing. */
korClient_returnCode_t _korClient_doSessionFailCmdForGeneration(_korClient_session_pt session_p, uint32_t generation);
void _korClient_sessionConnectTimeoutCallback(korClient_opaqueContext_pt opaqueContext_p, void *user_p);
void _korClient_sessionReconnectTimeoutCallback(korClient_opaqueContext_pt opaqueContext_p, void *user_p);
int _korClient_sendAdHandshake(_korClient_session_pt session_p);
void _korClient_sessionADConnectTimeoutCallback(korClient_opaqueContext_pt opaqueContext_p, void *user_p);
int _korClient_doMoreSubscriptionReapply(_korClient_session_pt session_p, _korClient_connectionData_pt conData_p);
void _korClient_cancelAllSessionFdEvents(_korClient_session_pt session_p, _korClient_sessionState_t newSessionState);
void _korClient_idleConData(_korClient_session_pt session_p, _korClient_connectionData_pt conData_p);
/* True when the session tunnels over two HTTP connections (pubData sends, subData receives). */
bool _korClient_session_isSplitHttp(const _korClient_session_t *session_p);

/* ---- connect, host walk, transport chain, disconnect ---- */

korClient_returnCode_t _korClient_doSessionConnect(_korClient_session_pt session_p);
int _korClient_tryConnectingToNextHost(_korClient_session_pt session_p);
korClient_returnCode_t _korClient_connectChannel(_korClient_connectionData_pt conData_p,
                                                 korClient_context_fdCallbackFunc_t fdCallback_p);
void _korClient_setConDataNames(_korClient_session_pt session_p);
void _korClient_formatConnectInfo(_korClient_session_pt session_p, char *buf_p, size_t bufSize,
                                  _korClient_sessionState_t sessionState);
void _korClient_sessionSendLogin(korClient_opaqueContext_pt opaqueContext_p, void *user_p);
korClient_returnCode_t _korClient_sendSessionEstablishmentMessage(_korClient_connectionData_pt conData_p,
                                                                  const uint8_t *msg_p, uint32_t size);
int _korClient_initConnectToNextHost(_korClient_session_pt session_p, _korClient_sessionState_t newSessionState);
korClient_returnCode_t _korClient_connectToHost(_korClient_session_pt session_p);
void _korClient_checkForLoginProtocolError(_korClient_connectionData_pt conData_p);
korClient_returnCode_t _korClient_pubDataSendLogin(_korClient_session_pt session_p);
void _korClient_flushBufferedDataOnDisconnect(_korClient_session_pt session_p, bool shouldFlushTxData,
                                              const char *callerName_p);
/* The login once the TCP connect of pubData has completed: at once, or after the session's
 * login delay (a timer that a clean-up stops and that finds nothing to do once the connection
 * has moved on). */
void _korClient_session_startLogin(_korClient_session_pt session_p);

/* ---- keep-alive, transport failure, HTTP reconnect and downgrade ---- */

void _korClient_sessionKeepAliveTimeoutCallback(korClient_opaqueContext_pt opaqueContext_p, void *user_p);
int _korClient_sendKeepAliveAndCheckCount(_korClient_connectionData_pt conData_p, const uint8_t *msg_p,
                                          uint32_t msgLen);
void _korClient_session_transportFail(_korClient_session_pt session_p);
korClient_returnCode_t _korClient_shmIpcFailed(_korClient_session_pt session_p);
/* Shared memory of a connecting session: the context's semaphore and the ring pair it creates
 * before the TCP connect. */
korClient_returnCode_t _korClient_session_createShmRings(_korClient_session_pt session_p);
/* Shared memory of an accepted peer: attaches to the rings the peer created (after checking
 * that the peer is a process of this user on this host). */
korClient_returnCode_t _korClient_session_attachShmRings(_korClient_session_pt session_p);
/* What a TLS connection does once a login is answered (or, on a listening session, accepted):
 * drop to plain text when the application asked for it and the login agreed, and start
 * compressing when the host entry asks for compression. */
korClient_returnCode_t _korClient_session_afterLoginOnTopLayer(_korClient_session_pt session_p,
                                                               _korClient_connectionData_pt conData_p);
/* Whether the main connection runs over its ring pair. */
bool _korClient_session_isOnShm(const _korClient_session_t *session_p);
/* The part of a connection failure on shared memory that may run on the shared-memory thread:
 * the ring pair leaves the thread's list and the rest is posted to the context thread. */
korClient_returnCode_t _korClient_session_shmTransportFail(_korClient_session_pt session_p);
korClient_returnCode_t _korClient_checkIfShouldReconnectTransport(_korClient_connectionData_pt conData_p,
                                                                  korClient_returnCode_t rcFromParse);
korClient_returnCode_t _korClient_transportReconnected(_korClient_connectionData_pt conData_p);
korClient_returnCode_t _korClient_attemptTransportDowngrade(_korClient_session_pt session_p, const char *reason_p);

/* ---- descriptor callbacks ---- */

void _korClient_pubDataFdCallback(korClient_opaqueContext_pt opaqueContext_p, int fd, korClient_fdEvent_t events,
                                  void *user_p);
void _korClient_subDataFdCallback(korClient_opaqueContext_pt opaqueContext_p, int fd, korClient_fdEvent_t events,
                                  void *user_p);
/* The debug line every connection callback starts with; returns conData_p, the connection the
 * callback then works on. */
_korClient_connectionData_pt _korClient_session_logFdEvent(_korClient_session_pt session_p,
                                                           _korClient_connectionData_pt conData_p, int fd,
                                                           korClient_fdEvent_t events);
/* A descriptor event in a channel state that cannot have one: INTERNAL_ERROR stored with
 * "Bad <connection> state of <n> for session '<name>'". */
void _korClient_session_storeBadChannelState(_korClient_session_pt session_p, _korClient_connectionData_pt conData_p);

/* ---- shared memory, suspend and resume, application-polled descriptor, listening ---- */

korClient_returnCode_t _korClient_finalizeChangeTransport(_korClient_session_pt session_p);
korClient_returnCode_t _korClient_suspendConnection(_korClient_session_pt session_p);
korClient_returnCode_t _korClient_resumeConnection(_korClient_session_pt session_p);
bool _korClient_isConnectionSuspended(_korClient_session_pt session_p);
void _korClient_appControlFdCallback(korClient_opaqueContext_pt opaqueContext_p, int fd, korClient_fdEvent_t events,
                                     void *user_p);
void _korClient_listenFdCallback(korClient_opaqueContext_pt opaqueContext_p, int fd, korClient_fdEvent_t events,
                                 void *user_p);

/* ---- receive dispatch and control handling ---- */

/* The parser callback of a session connection: one complete KWP message (owner: the connection). */
korClient_returnCode_t _korClient_clientRxCallback(void *conData_p, void *parser_p);
korClient_returnCode_t _korClient_httpRxCallback(void *conData_p, void *parser_p);
/* The parser holding the message being dispatched for the connection: the receive dispatch's
 * current one, or the connection's own. */
_korClient_kwpParsing_pt _korClient_session_rxParserOf(_korClient_connectionData_pt conData_p);
korClient_returnCode_t _korClient_handleSubscriptionOrControlResponse(_korClient_connectionData_pt conData_p);
korClient_returnCode_t _korClient_handleSubscriptionOrControlRequest(_korClient_connectionData_pt conData_p);
struct _korClient_assuredPublisher *_korClient_getPubFlowById(_korClient_session_pt session_p, uint32_t flowId);
/* Enters or removes a publisher of the session's publisher-by-flow-id table. */
korClient_returnCode_t _korClient_addPubFlowById(_korClient_session_pt session_p, uint32_t flowId,
                                                 struct _korClient_assuredPublisher *publisher_p);
void _korClient_removePubFlowById(_korClient_session_pt session_p, uint32_t flowId);
/* Empties the table (every session-down and clean-up). */
void _korClient_clearPubFlowsById(_korClient_session_pt session_p);
void _korClient_copyResponseText(char *dest_p, const _korClient_kwpParsing_t *parser_p, size_t destSize);
korClient_returnCode_t _korClient_subscriptionListCallback(const char *topic_p, korClient_subscribeFlags_t flags,
                                                           void *user_p);
korClient_returnCode_t _korClient_unexpectedProtocolReceived(_korClient_connectionData_pt conData_p,
                                                             _korClient_kwpParsing_pt parser_p);
korClient_returnCode_t _korClient_pubAdHandshakeReceived(_korClient_connectionData_pt conData_p);
korClient_returnCode_t _korClient_prepareToSwitchTransports(_korClient_session_pt session_p, bool *changedTrans_p);
korClient_returnCode_t _korClient_handleSubscriptionAfterLogin(_korClient_connectionData_pt conData_p,
                                                               _korClient_session_pt session_p);

/* ---- send path ---- */

/* Sends one message from its parts: a guaranteed one (delivery-mode bits 0x30 of flags) through
 * the session's assured publisher, a direct one encoded and written on the main connection (or
 * routed to the listening session's peers). With seqNumPtr, the write stores directSendSeqNum
 * there (big-endian) under the session mutex as the message is written or buffered. */
korClient_returnCode_t _korClient_session_fastSend(_korClient_session_pt session_p, korClient_bufInfo_pt bufInfo_p,
                                                   uint32_t bufInfoSize, uint32_t flags, korClient_uint64_t *seqNumPtr,
                                                   struct _korClient_msg *msg_p);
/* Writes an encoded direct message, routed when the session routes to peers; the caller holds
 * the session mutex. */
korClient_returnCode_t _korClient_session_fastSendDirect(_korClient_session_pt session_p,
                                                         _korClient_ioVector_pt vector_p, uint32_t vectorCount,
                                                         const char *topic_p, uint32_t topicLen, uint32_t bytesToWrite,
                                                         korClient_uint64_t *seqNumPtr, uint32_t msgFlags);
/* The write primitive and its forms; the caller of the first three holds the session mutex. */
korClient_returnCode_t _korClient_doSendAppMsg(_korClient_connectionData_pt conData_p, uint32_t bytesToWrite,
                                               _korClient_ioVector_pt vector_p, uint32_t vectorCount,
                                               uint32_t doSendFlags, korClient_uint64_t *seqNumPtr,
                                               struct _korClient_assuredPublisher *publisher_p);
korClient_returnCode_t _korClient_doSendAddSeqNo(_korClient_connectionData_pt conData_p, uint32_t bytesToWrite,
                                                 _korClient_ioVector_pt vector_p, uint32_t vectorCount,
                                                 uint32_t doSendFlags, korClient_uint64_t *seqNumPtr,
                                                 struct _korClient_assuredPublisher *publisher_p);
korClient_returnCode_t _korClient_doSendAppMsgUnlocked(_korClient_connectionData_pt conData_p, uint32_t bytesToWrite,
                                                       _korClient_ioVector_pt vector_p, uint32_t vectorCount,
                                                       uint32_t doSendFlags, korClient_uint64_t *seqNumPtr);
korClient_returnCode_t _korClient_sendAdAssuredCtrl(_korClient_connectionData_pt conData_p, const uint8_t *msg_p,
                                                    uint32_t size, uint32_t doSendFlags);
korClient_returnCode_t _korClient_session_mcastSend(_korClient_session_pt session_p,
                                                    _korClient_connectionData_pt conData_p, uint32_t bytesToWrite,
                                                    _korClient_ioVector_pt vector_p, uint32_t vectorCount,
                                                    uint32_t doSendFlags);
korClient_returnCode_t _korClient_addToBufferedTxData(_korClient_connectionData_pt conData_p, uint32_t bytesToWrite,
                                                      uint32_t bytesToSkip, _korClient_ioVector_pt vector_p,
                                                      uint32_t vectorCount);
int _korClient_sendBufferedDataNonBlocking(_korClient_session_pt session_p, _korClient_connectionData_pt conData_p,
                                           bool dueToWriteEvent);
korClient_returnCode_t _korClient_session_waitForSessionEstablished(_korClient_session_pt session_p);
void _korClient_initTxData(_korClient_session_txData_t *txData_p);
void _korClient_freeTxBufferedData(_korClient_session_txData_t *txData_p);
/* Puts an empty block at the end of the buffered transmit data: the block the next bytes go into. */
void _korClient_appendTxBlock(_korClient_session_txData_t *txData_p, struct _korClient_datab *db_p);

/* ---- public send variants ---- */

korClient_returnCode_t _korClient_kwpSyntaxCallback(void *syntax_p, void *parser_p);

/* ---- services of the session to the transports ---- */

/* The name of a connection's channel state ("UNKNOWN (%d)" in a per-thread buffer for others). */
const char *_korClient_getChannelStateString(int channelState);

} /* extern "C" */

/* Counts into a statistic: the context thread and senders count while the application reads
 * (relaxed: each counter is exact, the set is not a snapshot). */
static inline void _korClient_statAdd(korClient_stats_t &stat, uint64_t n)
{
  __atomic_fetch_add(&stat, (korClient_stats_t)n, __ATOMIC_RELAXED);
}
static inline korClient_stats_t _korClient_statGet(const korClient_stats_t &stat)
{
  return __atomic_load_n(&stat, __ATOMIC_RELAXED);
}

/* The session's shared segment is created when its mutex exists. */
static inline bool _korClient_session_hasMutex(const _korClient_session_t *session_p)
{
  return session_p != nullptr && session_p->shared_p != nullptr && session_p->shared_p->sessionMutexCreated;
}

#endif /* _KORCLIENT_SESSION_H */
