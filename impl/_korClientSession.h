/*
 * _korClientSession.h: the session record, its shared segment and session properties, as far
 * as the runtime, messages, wire format and transports use them. The session engine grows
 * these records; keep the fields named here.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_SESSION_H
#define _KORCLIENT_SESSION_H

#include "_korClientCacheSession.h"
#include "_korClientCompression.h"
#include "_korClientGssKrb.h"
#include "_korClientHTTP.h"
#include "_korClientKwp.h"
#include "_korClientOS.h"
#include "_korClientProxy.h"
#include "_korClientSSL.h"
#include "_korClientSharedMem.h"
#include "_korClientSubscription.h"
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

/* Sizes of the texts a peer reports at login. */
#define _KORCLIENT_RTR_CAP_TEXT_SIZE 128
#define _KORCLIENT_RTR_CAP_USER_INFO_SIZE 256
#define _KORCLIENT_RTR_CAP_CLIENT_NAME_SIZE 161
#define _KORCLIENT_RTR_CAP_APP_DESC_SIZE 256

/* What the router or peer announced at login: reset and filled by every login response (and,
 * on the listening side, by a peer's login request). Every KWP builder reads kwpV3, which the
 * reset sets again, so only a session that never logged in can lack it. */
typedef struct _korClient_rtrCapabilities {
  bool publisherGuaranteed;      /* guaranteed publishing */
  bool subscriberFlowGuaranteed; /* guaranteed consumer flows */
  bool temporaryEndpoint;
  bool compression; /* stream compression */
  bool selector;    /* selectors on flows */
  bool endpointMgmt;
  bool browserFlow;
  bool jndi;
  bool xpeSubscriptions; /* reset at login; no bit sets it */
  bool kwpV3;            /* the router reads the 12-byte version-3 KWP header */
  bool endpointMsgTtl;
  bool queueSubscriptions;
  bool flowRecover;
  bool ipc;                   /* the peer is another client library (its platform text has "SDK") */
  bool ipcPeerDoesSrcRouting; /* ... one of this kind, which routes by source itself */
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
  bool compressedSsl; /* compression inside TLS */
  bool longSelectors;
  bool sharedSubscriptions;
  bool bindResponseEndpointId;
  bool adAppAckFailed;
  bool variableLengthExendedParam; /* extended parameter streams with variable-length elements */
  char platform_a[_KORCLIENT_RTR_CAP_TEXT_SIZE];
  char version_a[_KORCLIENT_RTR_CAP_TEXT_SIZE];
  char date_a[_KORCLIENT_RTR_CAP_TEXT_SIZE];
  char routerName_a[_KORCLIENT_RTR_CAP_TEXT_SIZE];
  char userInfo_a[_KORCLIENT_RTR_CAP_USER_INFO_SIZE];
  char clientName_a[_KORCLIENT_RTR_CAP_CLIENT_NAME_SIZE];
  char appDescription_a[_KORCLIENT_RTR_CAP_APP_DESC_SIZE];
  uint8_t adCtrlVersionMin; /* guaranteed-control versions the router supports (0: not reported) */
  uint8_t adCtrlVersionMax;
  uint32_t portSpeed;
  uint32_t portType;
  uint32_t maxDirectMessageSize; /* largest direct message (0: not announced) */
  uint32_t maxGdMessageSize;     /* largest guaranteed message (0: not announced) */
} _korClient_rtrCapabilities_t;

/* How a peer named its shared-memory transport in the login exchange. */
#define _KORCLIENT_TRANS_BASE_NAME_SIZE 64
typedef struct _korClient_peerTransInfo {
  _korClient_transportProtocol_t transProto;
  uint32_t sessionNum;
  uint32_t seqNum;
  char transBaseName[_KORCLIENT_TRANS_BASE_NAME_SIZE];
} _korClient_peerTransInfo_t;

/* ==== endpoint descriptions ==== */

/* What a flow binds to, and the kind of an endpoint. */
typedef enum _korClient_flowBindEntity {
  _KORCLIENT_FLOW_NONE = 0,
  _KORCLIENT_FLOW_SUBSCRIBER = 1,
  _KORCLIENT_FLOW_QUEUE = 2,
  _KORCLIENT_FLOW_DTE = 3, /* topic endpoint */
  _KORCLIENT_FLOW_CLIENTNAME = 4
} _korClient_flowBindEntity_t;

/* "ENDPOINT_DISCARD_BEHAVIOUR" 1: a message that does not fit is rejected to its sender. */
#define _KORCLIENT_ENDPOINT_REJECT_MSG 1u

#define _KORCLIENT_ENDPOINT_NAME_SIZE 251

/* One endpoint description (from "ENDPOINT_" properties). A value is meaningful only when its
 * Requested flag is set. */
typedef struct _korClient_endpoint {
  char epName[_KORCLIENT_ENDPOINT_NAME_SIZE];
  _korClient_flowBindEntity_t epId;
  bool epDurable;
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
} _korClient_endpoint_t, *_korClient_endpoint_pt;

/* ==== session properties ==== */

/* "SESSION_VALIDATE_HOST" */
#define _KORCLIENT_VALIDATE_HOST_NONE 0
#define _KORCLIENT_VALIDATE_HOST_ANY 1
#define _KORCLIENT_VALIDATE_HOST_ALL 2

/* What the send path adds to each message it sends. */
typedef struct _korClient_session_sendAutoGen {
  bool autoGenForSendEnabled; /* any of the three below is on */
  bool includeSendTimestamp;  /* "SESSION_SEND_TIMESTAMP" */
  bool includeSenderId;       /* "SESSION_SEND_SENDER_ID" */
  bool includeSequenceNumber; /* "SESSION_SEND_SEQUENCE_NUMBER" */
} _korClient_session_sendAutoGen_t;

#define _KORCLIENT_SESSION_CLIENT_NAME_SIZE 161
#define _KORCLIENT_SESSION_USERNAME_SIZE 190
#define _KORCLIENT_SESSION_PASSWORD_SIZE 129
#define _KORCLIENT_SESSION_APP_DESC_SIZE 256
#define _KORCLIENT_SESSION_VPN_NAME_SIZE 33
/* "SESSION_GD_RECONNECT_FAIL_ACTION" */
typedef enum _korClient_GdReconnectFailAction {
  _KORCLIENT_GD_RECONNECT_FAIL_ACTION_DISCONNECT = 0,
  _KORCLIENT_GD_RECONNECT_FAIL_ACTION_AUTO_RETRY = 1
} _korClient_GdReconnectFailAction_t;

/* Web transport protocols ("SESSION_WEB_TRANSPORT_PROTOCOL"). */
#define _KORCLIENT_WEB_TRANSPORT_PROTOCOL_NULL 0
#define _KORCLIENT_WEB_TRANSPORT_PROTOCOL_WS_BINARY 1
#define _KORCLIENT_WEB_TRANSPORT_PROTOCOL_HTTP_BINARY_STREAMING 2
#define _KORCLIENT_WEB_TRANSPORT_PROTOCOL_HTTP_BINARY 3
#define _KORCLIENT_MAX_WEB_TRANSPORT_PROTOCOLS 3

/* "SESSION_AUTHENTICATION_SCHEME" */
typedef enum _korClient_authenticationScheme : int {
  _KORCLIENT_AUTHENTICATION_SCHEME_BASIC = 0,
  _KORCLIENT_AUTHENTICATION_SCHEME_GSS_KERBEROS = 1,
  _KORCLIENT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE = 2,
  _KORCLIENT_AUTHENTICATION_SCHEME_TLS_PSK = 3,
  _KORCLIENT_AUTHENTICATION_SCHEME_OAUTH2 = 4
} _korClient_authenticationScheme_t;

/* "SESSION_SSL_CONNECTION_DOWNGRADE_TO" */
typedef enum _korClient_sslDowngrade : int {
  _KORCLIENT_SSL_DOWNGRADE_NULL = -1,
  _KORCLIENT_SSL_DOWNGRADE_PLAIN_TEXT = 0
} _korClient_sslDowngrade_t;

/* The TLS layer's send buffer ("sslSendBufferSize_m"); no property changes it. */
#define _KORCLIENT_SSL_SEND_BUFFER_SIZE 16000
#define _KORCLIENT_SESSION_KRB_SERVICE_NAME_SIZE 257

typedef struct _korClient_session_props {
  uint32_t port;        /* "SESSION_PORT", 0 when not set */
  int validateHost;     /* "SESSION_VALIDATE_HOST" */
  int compressionLevel; /* "SESSION_COMPRESSION_LEVEL", 0 off (also set by the login reader) */
  char clientName_a[_KORCLIENT_SESSION_CLIENT_NAME_SIZE]; /* "SESSION_CLIENT_NAME" (network description) */
  /* stream and payload compression */
  int payloadCompressionLevel;     /* "SESSION_PAYLOAD_COMPRESSION_LEVEL", 0 off */
  uint32_t rxDecompressBufferSize; /* "SESSION_RX_DECOMPRESS_BUFFER_SIZE" */
  /* the TCP layer's settings */
  int socketSendBufSize;          /* "SESSION_SOCKET_SEND_BUF_SIZE", 0 leaves the system's size */
  int socketRcvBufSize;           /* "SESSION_SOCKET_RCV_BUF_SIZE", 0 leaves the system's size */
  _korClient_sockAddr_t bindAddr; /* "SESSION_BIND_IP"; address family 0: no bind */
  bool useAsyncDNS;               /* only logged */
  /* ---- read by the KWP stream parser, the data encoder and the message send ---- */
  _korClient_session_sendAutoGen_t sendAutoGen;
  bool calculateExpiration;          /* "SESSION_CALCULATE_MESSAGE_EXPIRATION" */
  bool includeRcvTimestamp;          /* "SESSION_RCV_TIMESTAMP" */
  bool propagateDiscInd;             /* "SESSION_PROPAGATE_DISC_IND" */
  uint32_t maxMsgSize;               /* "SESSION_MAX_MESSAGE_SIZE", 0: no limit of its own */
  uint32_t initialReceiveBufferSize; /* "SESSION_INITIAL_RECEIVE_BUFFER_SIZE", 0: the parser's default */
  /* ---- read by the login, control and guaranteed-control builders and readers ---- */
  char username_a[_KORCLIENT_SESSION_USERNAME_SIZE];       /* "SESSION_USERNAME" */
  char password_a[_KORCLIENT_SESSION_PASSWORD_SIZE];       /* "SESSION_PASSWORD" (a secret) */
  char appDescription_a[_KORCLIENT_SESSION_APP_DESC_SIZE]; /* "SESSION_APPLICATION_DESCRIPTION" */
  char vpnName_a[_KORCLIENT_SESSION_VPN_NAME_SIZE];        /* "SESSION_VPN_NAME" */
  bool usernameSet;
  bool passwordSet;
  _korClient_authenticationScheme_t authScheme;     /* "SESSION_AUTHENTICATION_SCHEME" */
  char *oauthIssuerIdentifier_p;                    /* "SESSION_OAUTH2_ISSUER_IDENTIFIER" */
  char *oauthAccessToken_p;                         /* "SESSION_OAUTH2_ACCESS_TOKEN" (a secret) */
  char *openIdConnectIdToken_p;                     /* "SESSION_OIDC_ID_TOKEN" (a secret) */
  char *overrideUserId_p;                           /* "SESSION_OVERRIDE_USER_ID" */
  bool subscriberPriorityRequested;                 /* a subscriber priority key was given */
  int subscriberLocalPriority;                      /* "SESSION_SUBSCRIBER_LOCAL_PRIORITY" */
  int subscriberNetworkPriority;                    /* "SESSION_SUBSCRIBER_NETWORK_PRIORITY" */
  bool noLocal;                                     /* "SESSION_NO_LOCAL" */
  bool noLocalReturned;                             /* the router granted no-local delivery */
  int keepAliveIntMs;                               /* "SESSION_KEEP_ALIVE_INTERVAL_MS" */
  _korClient_sslDowngrade_t sslConnectionDowngrade; /* "SESSION_SSL_CONNECTION_DOWNGRADE_TO" */
  bool gssKrbMutualAuth;                            /* "SESSION_KRB_MUTUAL_AUTH" */
  bool guaranteedWithWebTransport;                  /* "SESSION_GUARANTEED_WITH_WEB_TRANSPORT" */
  bool adPubRouterWindowedAck;                      /* "SESSION_AD_PUB_ROUTER_WINDOWED_ACK" */
  /* ---- read by the connection engine (connect, keep-alive, send path, receive dispatch) ---- */
  bool connectBlocking;                 /* "SESSION_CONNECT_BLOCKING" */
  bool sendBlocking;                    /* "SESSION_SEND_BLOCKING" */
  bool blockWhileConnecting;            /* "SESSION_BLOCK_WHILE_CONNECTING" */
  bool tcpNoDelay;                      /* "SESSION_TCP_NODELAY" */
  bool ignoreDupSubError;               /* "SESSION_IGNORE_DUP_SUBSCRIPTION_ERROR" */
  bool discardTxOnDisconnect;           /* "SESSION_DISCARD_TX_MSGS_ON_DISCONNECT" */
  bool multipoint;                      /* "SESSION_MULTIPOINT" */
  bool noReplyFilter;                   /* "SESSION_NO_REPLY_FILTER" */
  bool alwaysBufferInContext;           /* "SESSION_ALWAYS_BUFFER_IN_CONTEXT" */
  bool srcRoutingP2PDto;                /* "SESSION_P2P_DELIVER_TO_ONE" */
  int connectRetries;                   /* "SESSION_CONNECT_RETRIES" */
  int connectRetriesPerHost;            /* "SESSION_CONNECT_RETRIES_PER_HOST" */
  int reconnectRetries;                 /* "SESSION_RECONNECT_RETRIES" */
  int reconnectRetryWaitMs;             /* "SESSION_RECONNECT_RETRY_WAIT_MS" */
  int txBufferSize;                     /* "SESSION_BUFFER_SIZE" */
  int writeTimeoutMs;                   /* "SESSION_WRITE_TIMEOUT_MS" */
  int connectTimeoutMs;                 /* "SESSION_CONNECT_TIMEOUT_MS" */
  int adHandshakeTimeoutMs;             /* "SESSION_AD_HANDSHAKE_TIMEOUT_MS" */
  int adHandshakeLimit;                 /* "SESSION_AD_HANDSHAKE_LIMIT" */
  int keepAliveLimit;                   /* "SESSION_KEEP_ALIVE_LIMIT" */
  int pubWindowSize;                    /* "SESSION_PUB_WINDOW_SIZE" */
  int loginDelayTimeMs;                 /* "SESSION_LOGIN_DELAY_TIME_MS", 0 none */
  int maxSendRequests;                  /* "SESSION_MAX_SIMULTANEOUS_SENDREQUEST" */
  uint8_t transportProtocolIndexLastOk; /* index in the try list of the one that last worked */
  char *nonIpcPeerSubList_p;            /* "SESSION_NON_IPC_PEER_SUB_LIST", NULL: none */
  _korClient_GdReconnectFailAction_t gdReconnectFailAction;
  /* ---- TLS ---- */
  bool sslValidateCertificate;     /* "SESSION_SSL_VALIDATE_CERTIFICATE" (1) */
  bool sslValidateCertificateDate; /* "SESSION_SSL_VALIDATE_CERTIFICATE_DATE" (1) */
  bool sslValidateCertificateHost; /* "SESSION_SSL_VALIDATE_CERTIFICATE_HOST" (1) */
  /* "SESSION_OPENSSL_SECURITY_LEVEL" 0 to 5; _KORCLIENT_SSL_SECURITY_LEVEL_SYSTEM (the default)
   * keeps the level of the system's OpenSSL configuration */
  int opensslSecurityLevel;
  int sslSendBufferSize_m;   /* _KORCLIENT_SSL_SEND_BUFFER_SIZE */
  int sslMaxChainDepth;      /* "SESSION_SSL_MAX_CHAIN_DEPTH" (3) */
  char *sslCipherList_p;     /* "SESSION_SSL_CIPHER_SUITES": OpenSSL's names, comma-separated */
  char *sslTrustStore_p;     /* "SESSION_SSL_TRUST_STORE_DIR" ("hashed:" and a hashed directory) */
  char *sslCommonNameList_p; /* "SESSION_SSL_TRUSTED_COMMON_NAME_LIST", comma-separated */
  /* protocol bits (_KORCLIENT_SSL_PROTOCOL_*): "SESSION_SSL_PROTOCOL" (0: not used),
   * "SESSION_SSL_EXCLUDED_PROTOCOLS", "SESSION_MINIMUM_TLS_PROTOCOL_VERSION" (TLSv1.2),
   * "SESSION_MAXIMUM_TLS_PROTOCOL_VERSION" (0: no limit) */
  uint32_t sslProtocolMask;
  uint32_t sslExcludedProtocolMask;
  uint32_t tlsMinVersion;
  uint32_t tlsMaxVersion;
  char *sslClientCertFile_p;      /* "SESSION_SSL_CLIENT_CERTIFICATE_FILE" (a server's own, too) */
  char *sslClientKeyFile_p;       /* "SESSION_SSL_CLIENT_PRIVATE_KEY_FILE" */
  char *sslClientKeyFilePasswd_p; /* "SESSION_SSL_CLIENT_PRIVATE_KEY_FILE_PASSWORD" (a secret) */
  char *sslClientPsk_p;           /* "SESSION_SSL_CLIENT_PSK", base64 (a secret) */
  _korClient_ssl_clientCertAndPkey_t sslClientCertAndPkey; /* given in memory; the session's copies */
  uint32_t numChainCerts;
  _korClient_ssl_ASN1Data_t *sslChainCerts_a;
  uint32_t numTrustedCerts;
  _korClient_ssl_ASN1Data_t *sslTrustedCerts_a;
  /* The switch to plain text after login: what the login exchange agreed
   * (sslConnectionDowngrade, set by the login reader), and whether the application asked for
   * it ("SESSION_SSL_CONNECTION_DOWNGRADE_TO" "PLAIN_TEXT"; only that property sets it). The
   * TLS layer drops TLS only when both say so. */
  bool sslConnectionDowngradeRequested;
  char gssKrbServiceName_a[_KORCLIENT_SESSION_KRB_SERVICE_NAME_SIZE]; /* "SESSION_KRB_SERVICE_NAME" */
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

/* One waited request of request and reply. */
typedef struct _korClient_concurrentRequests {
  char correlationId[16]; /* "#KOR" and the number; empty when no reply is expected */
  struct _korClient_msg *rxMsg;
  bool inUse;
  bool requestOutstanding;
  korClient_returnCode_t rc;
  korClient_subCode_t subCode;
  _korClient_condition_data_t replyCond; /* REQUEST_REPLY_WAIT, on the session mutex */
} _korClient_concurrentRequests_t;

typedef struct _korClient_requestInfo {
  _korClient_condition_data_t requestCond; /* REQUEST_CREATE */
  uint32_t numRequests;
  uint32_t numSlots;                                /* slots allocated ("SESSION_MAX_SIMULTANEOUS_SENDREQUEST") */
  _korClient_concurrentRequests_t *sentRequests_ap; /* NULL when none */
} _korClient_requestInfo_t;

/* One entry of the endpoint provisioning table (slot i carries wire tag i in its low bits). */
#define _KORCLIENT_SESSION_NUM_CORRELATION_TAGS 32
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
  _korClient_condition_data_t condVar; /* SESSION_CORRELATION_WAIT */
} corrTagPtr_t;

/* Shared by a parent session and its children. */
typedef struct _korClient_sessionShared {
  _korClient_mutex_t sessionMutex;
  int refCount;
  _korClient_connectBlock_t connectBlock;
  _korClient_session_props_t sessionProps;
  /* ---- the connection engine ---- */
  int32_t requestCorrelation;                  /* numbers the "#KOR" ids of waited requests */
  _korClient_cacheRequestInfo_t cacheRequests; /* cache requests of every session of the segment */
  _korClient_requestInfo_t requests;           /* waited requests of request and reply */
  corrTagPtr_t correlationTagPtrs[_KORCLIENT_SESSION_NUM_CORRELATION_TAGS]; /* endpoint provisioning */
  _korClient_condition_data_t correlationCond;                              /* SESSION_CORRELATION */
} _korClient_sessionShared_t, *_korClient_sessionShared_pt;

/* ==== connection data of a session ==== */

#define _KORCLIENT_SESSION_VRID_NAME_SIZE 67

typedef struct _korClient_session_connectProps {
  char vpnNameInUse_a[_KORCLIENT_SESSION_VPN_NAME_SIZE]; /* the VPN the router put the session in */
  char vridName_a[_KORCLIENT_SESSION_VRID_NAME_SIZE];    /* the router's virtual router name */
  bool vridNameChange;
  _korClient_sockAddr_t connectAddr_a[_KORCLIENT_MAX_HOSTS]; /* host-list entries; host_p owned */
  int portInUse;
  int adCtrlVersion; /* guaranteed-control version, 1 to 4: chosen at login, then as received */
  /* ---- the connection engine ---- */
  int numHosts;             /* entries of connectAddr_a in use; 0 for an accepted peer */
  int connectRetries;       /* passes of a first connect, minus one (-1 for ever) */
  int reconnectRetries;     /* passes of a reconnect (-1 for ever) */
  int connectBlockWaitMs;   /* how long a blocking connect waits (-1 for ever) */
  int reconnectBlockWaitMs; /* how long a sender waits for a reconnect (-1 for ever) */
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

/* A connection's transmit data that the transport did not take yet is a
 * _korClient_session_txData_t (the record the compression layer buffers with): guarded by the
 * session mutex; empty means both pointers NULL and every count 0. */

/* One connection of a session. */
typedef struct _korClient_connectionData {
  /* Head of the transport chain. The first field, so the record's address is the head link. */
  _korClient_transport_t *transport_p;
  /* What carries KWP bytes to and from the chain; NULL means plain KWP (_korClient_conn_framing). */
  const _korClient_connFraming_methods_t *framing_p;
  const char *name_p;                           /* the connection's name in texts */
  _korClient_transportSocket_t transDataSocket; /* the TCP layer's state */
  /* ---- read and written by the KWP stream parser ---- */
  _korClient_channelState_t state;             /* SUSPENDED stops the parser at a message boundary */
  bool httpTx;                                 /* the connection that transmits HTTP requests */
  _korClient_kwpParsing_t parser;              /* its session_p names the connection's session */
  int keepAliveCount;                          /* keep-alives sent since a byte was last received */
  _korClient_transportProxy_t transDataSOCKS5; /* the SOCKS5 layer's state */
  _korClient_transportProxy_t transDataHttpC;  /* the HTTP CONNECT layer's state */
  _korClient_compressing_t transDataComp;      /* the compression layer's state */
  _korClient_ssl_t ssl;                        /* the TLS layer's state */
  _korClient_fifo_biDir_t transDataSHM;        /* the ring pair of a shared-memory connection */
  /* ---- the connection engine ---- */
  _korClient_session_txData_t txData;   /* what the transport has not taken yet */
  _korClient_condition_data_t sendCond; /* SESSION_CAN_SEND: blocked senders and disconnect flushes */
  /* Names one use of this record: a new value each time the connection is returned to IDLE,
   * so that a failure seen on an earlier use (and posted from another thread) is known for
   * what it is when it arrives. Written under the session mutex. */
  uint32_t generation;
  bool shmChannelAdded; /* the ring pair is on the context's shared-memory channel list */
  /* ---- the HTTP and WebSocket transport ---- */
  std::atomic<bool> reconnecting;       /* its socket is being re-opened: the HTTP framing writes nothing */
  _korClient_http_connection_pt http_p; /* its HTTP record, NULL while it carries plain KWP */
} _korClient_connectionData_t, *_korClient_connectionData_pt;

static inline const _korClient_connFraming_methods_t *_korClient_conn_framing(const _korClient_connectionData_t *c_p)
{
  return c_p->framing_p != nullptr ? c_p->framing_p : &_korClient_plainKwpFraming;
}

/* ==== session ==== */

struct _korClient_assuredPublisher;

/* The host walk's state (sessionConnectState). */
typedef enum _korClient_sessionConnectState {
  _KORCLIENT_SESSION_CONNSTATE_CONNECT = 0,         /* connect to the current host now */
  _KORCLIENT_SESSION_CONNSTATE_CONNECT_TIMEOUT = 1, /* the wait before a retry of the same host runs */
} _korClient_sessionConnectState_t;

/* Bits of actionsOnWritable: work deferred until the connection has drained. */
#define _KORCLIENT_SESSION_ON_WRITABLE_CAN_SEND 0x1u       /* raise KORCLIENT_SESSION_EVENT_CAN_SEND */
#define _KORCLIENT_SESSION_ON_WRITABLE_CACHE_REQUESTS 0x2u /* unblock the cache requests */

/* Deliver-to-one arbitration among peer sessions. */
typedef struct _korClient_dtoInfo {
  uint64_t lastMsgSeq;
  uint8_t priority;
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
  /* ---- read and written by the KWP stream parser and the send path ---- */
  korClient_session_eventCallbackFunc_t eventCallback_p; /* NULL: events are not reported */
  void *eventCallbackData_p;
  korClient_stats_t rxStats[KORCLIENT_STATS_RX_NUM_STATS];
  korClient_stats_t txStats[KORCLIENT_STATS_TX_NUM_STATS];
  uint64_t directSendSeqNum; /* the next sequence number of a direct message (under the session mutex) */
  /* ---- read and written by the login exchange ---- */
  korClient_context_timerId_t transportDowngradeTimerId; /* KORCLIENT_CONTEXT_TIMER_ID_INVALID when not running */
  _korClient_transportProtocol_t curProto;               /* the transport the connection runs on */
  _korClient_peerTransInfo_t peerTransInfo;              /* the peer's shared-memory transport */
  _korClient_session_dtoInfo_t dtoInfo; /* deliver-to-one: the priority the router gave (1 before login) */
  _korClient_gssKrb_context_t gssKrb;   /* the Kerberos token exchange */
  /* ---- the connection engine ---- */
  struct _korClient_session *nextChild_p;                /* a parent's first child; a child's next sibling */
  korClient_session_rxCallbackFunc_t rxCallback_p;       /* the older receive callback, or NULL */
  korClient_session_rxMsgCallbackFunc_t rxMsgCallback_p; /* the receive callback */
  void *rxCallbackData_p;
  bool destroyOnFailure;    /* a failed connection destroys the session (accepted peers) */
  bool sourceRouting;       /* published messages are routed to in-process peer sessions */
  bool needDiscardInd;      /* the next message sent to this peer carries the discard indication */
  bool rxDiscarding;        /* received messages are discarded */
  bool hasCutThrough;       /* a cut-through flow exists */
  bool sentAdMsg;           /* a guaranteed-delivery control message has been sent */
  bool delaySessionUpEvent; /* the up event waits for the transacted sessions */
  _korClient_sessionConnectState_t sessionConnectState; /* of the host walk */
  uint32_t actionsOnWritable;                           /* _KORCLIENT_ACTION_ON_WRITABLE_* */
  _korClient_connectionData_t *adData_p;                /* carries guaranteed-delivery control: pubData */
  korClient_context_timerId_t connectTimerId;           /* connect timer, and the wait before a retry */
  korClient_context_timerId_t adConnectTimerId;         /* guaranteed-publisher handshake */
  korClient_context_timerId_t keepAliveTimerId;         /* keep-alive */
  korClient_context_timerId_t loginDelayTimerId;        /* login delay after the TCP connect */
  int connectAttemptCountdown;                          /* passes over the host list left, -1 for ever */
  int hostConnectCountdown;                             /* further tries of the current host, -1 for ever */
  int adHandshakeAttemptCount;
  int returnedFd;                               /* the descriptor handed to the application, -1 until then */
  std::atomic<uint32_t> childEstablishedCount;  /* in a parent: children established */
  std::atomic<uint32_t> childEstablishingCount; /* in a parent: children connecting */
  std::atomic<uint32_t> IPCEstablishedCount;    /* in a parent: children on shared memory */
  uint32_t uptimeTimestampInTicks;              /* the context's tick when the session came up */
  _korClient_pubFlowTable_t pubFlowsById;
  uint32_t connGeneration; /* source of the connections' generations */
  /* The parser whose message the receive dispatch is handling (context thread): in split HTTP
   * mode the answers to pubData's requests arrive in subData's parser. NULL outside it. */
  struct _korClient_kwpParsing *rxParser_p;
  uint32_t numCorrTags; /* provisioning entries in use */
  _korClient_subscriptionStorage_t subscriptionStorage;
  /* ---- the HTTP and WebSocket transport ---- */
  _korClient_http_session_pt http_p;                 /* the transport session, NULL before the first web connect */
  _korClient_http_transportProtocols_t webProtocols; /* the protocols to try, and the one in use */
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
/* Takes the next field of a separated list: on entry *begin_pp is the list's rest; on return
 * the field runs from *begin_pp to *end_pp (exclusive, blanks around it left out) and *next_pp
 * is the text after the separator, or NULL after the last field. -1 for NULL arguments, an
 * empty text, a text that starts with the separator and a separator that ends the text. */
int _korClient_getFieldFromList(const char **begin_pp, const char **end_pp, const char **next_pp, char separator);

/* A one-line description of the session's connection (client name, VPN name, peer, connection
 * names and local addresses) in the calling thread's scratch text, for log and failure texts;
 * "" when the thread has no scratch text. Leaves the thread's last error as it was. */
const char *_korClient_getNetworkInfoString(_korClient_session_pt session_p);
/* Calls a session event callback with the session's handle (SESSION_EVENTCALLBACK). */
void _korClient_session_invokeEventCallback(_korClient_session_pt session_p,
                                            korClient_session_eventCallbackFunc_t callback_p,
                                            korClient_session_eventCallbackInfo_pt eventInfo_p, void *user_p);

/* ---- services of the session to the wire format and the send path ---- */

/* The largest total length a reader accepts from the session's peer, in bytes: the session's
 * "SESSION_MAX_MESSAGE_SIZE" when set, else the larger of the router's announced maximum
 * message sizes plus the largest header, else 64 MiB plus the largest header. One ceiling for
 * every reader of announced sizes, checked before anything is allocated. */
uint64_t _korClient_session_getRxSizeCeiling(const _korClient_session_t *session_p);
/* The name of a session state ("UNKNOWN (%d)" in a per-thread buffer for any other value). */
const char *_korClient_getSessionStateString(_korClient_sessionState_t sessionState);
/* The name of a transport protocol ("UNKNOWN_PROTO (%d)" in a per-thread buffer for any other
 * value). */
const char *_korClient_getTransportProtoString(_korClient_transportProtocol_t transProto);
/* Appends to a text of size bytes at *len_p while there is room; the text stays terminated. */
void _korClient_session_appendText(char *buf_p, size_t size, size_t *len_p, const char *format_p, ...)
  _KORCLIENT_PRINTF(4, 5);
/* Raises a session event to the session's event callback. */
void _korClient_sendSessionEvent(_korClient_session_pt session_p, korClient_session_event_t sessionEvent,
                                 korClient_session_responseCode_t responseCode, const char *info_p,
                                 void *correlation_p);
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
korClient_returnCode_t _korClient_cleanup_endpointResponseExpected(_korClient_session_pt session_p);
void _korClient_cancelAllSessionFdEvents(_korClient_session_pt session_p, _korClient_sessionState_t newSessionState);
void _korClient_freeShmResources(_korClient_session_pt session_p);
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

/* ---- request and reply, endpoint provisioning (what the connection engine needs) ---- */

/* Ends every request waiting for a reply: released with KORCLIENT_INCOMPLETE when the session
 * goes down, failed when it is destroyed. */
void _korClient_cleanup_requestResponseExpected(_korClient_session_pt session_p, bool destroying);
/* The router's answer to an endpoint provisioning request. */
int _korClient_endpointResponseReceived(_korClient_session_pt session_p, _korClient_kwpParsing_pt parser_p);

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
/* The debug line every connection callback starts with. */
void _korClient_session_logFdEvent(_korClient_session_pt session_p, _korClient_connectionData_pt conData_p, int fd,
                                   korClient_fdEvent_t events);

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
korClient_returnCode_t _korClient_doSendUnlocked(_korClient_connectionData_pt conData_p, uint32_t bytesToWrite,
                                                 _korClient_ioVector_pt vector_p, uint32_t vectorCount,
                                                 uint32_t doSendFlags);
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

/* ---- public send variants ---- */

korClient_returnCode_t _korClient_kwpSyntaxCallback(void *syntax_p, void *parser_p);

/* ---- names and P2P topics the login exchange sets ---- */

/* Rebuilds debugName_a: "(c%u,s%u)", then "_" and the VPN name when given, then
 * ", parent (c%u,s%u)" for a child session. */
void _korClient_setSessionDebugName(_korClient_session_pt session_p, const char *vpnName_p);
/* "TCP", "SHM", "TCP_LISTEN", "HTTP", else "UNKNOWN_PROTO (%d)" (a per-thread buffer). */
const char *_korClient_getTransportProtoString(_korClient_transportProtocol_t transProto);
/* Sets the session's P2P topic to "#P2P/" + virtual router name (the computer name when it
 * has none) + "/" [+ port + "/"] + client name; 0, or -1 after a logged failure. */
int _korClient_defaultP2PTopic(_korClient_session_pt session_p, int includePort);
/* "#P2P/" + computer name + "/" + the session's client name into buf_p (cut to bufSize - 1):
 * the topic a listening session gives its peer; 0, or -1 (empty text) after a logged failure. */
int _korClient_createP2PTopicForPeer(_korClient_session_pt session_p, char *buf_p, size_t bufSize);

/* ---- services of the session to the transports ---- */

/* The name of a connection's channel state ("UNKNOWN (%d)" in a per-thread buffer for others). */
const char *_korClient_getChannelStateString(int channelState);
/* The one-shot timer the HTTP transport starts while a web connection proves its protocol: moves
 * the session to the next web protocol and connects again, or fails the connection. */
void _korClient_transportDowngradeTimeoutCallback(korClient_opaqueContext_pt opaqueContext_p, void *user_p);

} /* extern "C" */

#endif /* _KORCLIENT_SESSION_H */
