/*
 * _korClientSession.h: the session record, its shared segment and session properties, as far
 * as the runtime, messages, wire format and transports use them. The session engine grows
 * these records; keep the fields named here.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_SESSION_H
#define _KORCLIENT_SESSION_H

#include "_korClientCompression.h"
#include "_korClientGssKrb.h"
#include "_korClientHTTP.h"
#include "_korClientKwp.h"
#include "_korClientOS.h"
#include "_korClientProxy.h"
#include "_korClientSSL.h"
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

/* How a flow shares its endpoint ("ENDPOINT_ACCESSTYPE"). */
typedef enum _korClient_flowAccessType {
  _KORCLIENT_FLOW_EXCLUSIVE = 1,
  _KORCLIENT_FLOW_NONEXCLUSIVE = 2
} _korClient_flowAccessType_t;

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
  /* ---- request and reply, provisioning, client-information updates ---- */
  uint32_t maxSendRequests; /* "SESSION_MAX_SIMULTANEOUS_SENDREQUEST" (64), above 0 */
  bool noReplyFilter;       /* "SESSION_NO_REPLY_FILTER": replies go to the receive callbacks */
  bool sendBlocking;        /* "SESSION_SEND_BLOCKING" */
  int provisionTimeoutMs;   /* "SESSION_PROVISION_TIMEOUT_MS" (3000) */
  int modifyPropInMs;       /* "SESSION_MODIFYPROP_TIMEOUT_MS" (10000) */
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

/* ==== request and reply, provisioning, client-information updates ==== */

struct _korClient_msg;
struct _korClient_session;

/* "#KOR" and a decimal correlation number, with its NUL. */
#define _KORCLIENT_REQUEST_CORRELATION_ID_SIZE 16
/* Outstanding provisioning requests per session family; the low five bits of a wire tag name
 * the entry. */
#define _KORCLIENT_SESSION_NUM_CORRELATION_TAGS 32
#define _KORCLIENT_CLIENT_CHANGE_ERROR_SIZE 256

/* One waited request. Under the session mutex. */
typedef struct _korClient_concurrentRequests {
  char correlationId[_KORCLIENT_REQUEST_CORRELATION_ID_SIZE]; /* empty when no reply is expected */
  struct _korClient_msg *rxMsg;                               /* the reply, until its requester takes it */
  bool inUse;                                                 /* the slot belongs to a requester */
  bool requestOutstanding;                                    /* sent, reply not yet received */
  korClient_returnCode_t rc;                                  /* handed to the requester */
  korClient_subCode_t subCode;
  _korClient_condition_data_t replyCond; /* REQUEST_REPLY_WAIT, on the session mutex */
} _korClient_concurrentRequests_t;

typedef struct _korClient_requestInfo {
  _korClient_condition_data_t requestCond; /* REQUEST_CREATE: waiting for a free slot */
  uint32_t numRequests;                    /* slots in use */
  uint32_t numSlots;                       /* "SESSION_MAX_SIMULTANEOUS_SENDREQUEST" at creation */
  _korClient_concurrentRequests_t *sentRequests_ap;
} _korClient_requestInfo_t;

/* One provisioning or deletion request. Under the session mutex. */
typedef struct corrTagPtr {
  void *correlationTag;                /* the application's, handed back in the event */
  uint32_t kwpCorrTag;                 /* the 24-bit wire tag; low five bits: the entry's index; never 0 */
  volatile bool inUse;                 /* from reservation to freeing */
  bool waiting;                        /* a caller blocks on condVar */
  korClient_subCode_t subCodeToIgnore; /* a refusal that counts as success, or -1 */
  korClient_errorInfo_t errorInfo;     /* handed from the answering thread to the waiter */
  korClient_returnCode_t rc;
  struct _korClient_session *session_p;       /* for the time-out callback */
  korClient_context_timerId_t requestTimerId; /* an asynchronous request's timer, or INVALID */
  _korClient_condition_data_t condVar;        /* SESSION_CORRELATION_WAIT, on the session mutex */
} corrTagPtr_t;

/* The session's one outstanding client-information update, under its own mutex. */
typedef struct _korClient_clientChangeInfo {
  uint32_t waiters;                 /* callers waiting for the record to become free */
  korClient_modifyPropFlags_t flag; /* of the outstanding update: 1 waits for confirmation */
  _korClient_mutex_t mutex;
  _korClient_condition_data_t condVar; /* SESSION_MODIFY_PROP, on mutex */
  void *correlation_p;
  korClient_context_timerId_t timerId; /* an asynchronous update's timer, or INVALID */
  char errorStr[_KORCLIENT_CLIENT_CHANGE_ERROR_SIZE];
  korClient_subCode_t subCode;
  korClient_returnCode_t rc;
  volatile bool inUse; /* an update is outstanding */
  bool initialized;    /* mutex and condition exist */
} _korClient_clientChangeInfo_t;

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
  /* ---- request and reply, provisioning (shared by every session of one parent) ---- */
  _korClient_condition_data_t refCountCond; /* SESSION_REFERENCE_COUNT: refCount reached 0 */
  int32_t requestCorrelation;               /* the last correlation number used (wraps) */
  _korClient_requestInfo_t requests;
  corrTagPtr_t correlationTagPtrs[_KORCLIENT_SESSION_NUM_CORRELATION_TAGS];
  _korClient_condition_data_t correlationCond; /* SESSION_CORRELATION: waiting for a free entry */
  bool requestTablesInitialized;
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
  _korClient_connTxData_t txData;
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
  struct {
    uint8_t priority; /* deliver-to-one priority the router gave the session; 1 before login */
  } dtoInfo;
  _korClient_gssKrb_context_t gssKrb; /* the Kerberos token exchange */
  /* ---- provisioning and client-information updates ---- */
  uint32_t numCorrTags; /* provisioning entries in use, 0 to 32 (under the session mutex) */
  _korClient_clientChangeInfo_t clientChangeInfo;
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
/* Raises a session event to the session's event callback. */
void _korClient_sendSessionEvent(_korClient_session_pt session_p, korClient_session_event_t sessionEvent,
                                 korClient_session_responseCode_t responseCode, const char *info_p,
                                 void *correlation_p);
/* Writes a gathered vector of bytesToWrite bytes on the connection under the session mutex.
 * KORCLIENT_WOULD_BLOCK when the transport took nothing; a transport that takes part of it
 * fails the write (COMMUNICATION_ERROR), as buffered transmit data is not kept here. */
korClient_returnCode_t _korClient_doSendUnlocked(_korClient_connectionData_pt conData_p, uint32_t bytesToWrite,
                                                 _korClient_ioVector_pt vector_p, uint32_t vectorCount,
                                                 uint32_t doSendFlags);
/* Sends one message from its parts: a guaranteed one (delivery-mode bits 0x30 of flags) through
 * the session's assured publisher, a direct one encoded and written on the main connection.
 * With seqNumPtr, the direct send stores directSendSeqNum there (big-endian) under the session
 * mutex just before the write and advances it. */
korClient_returnCode_t _korClient_session_fastSend(_korClient_session_pt session_p, korClient_bufInfo_pt bufInfo_p,
                                                   uint32_t bufInfoSize, uint32_t flags, korClient_uint64_t *seqNumPtr,
                                                   struct _korClient_msg *msg_p);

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

/* ==== endpoints, capabilities, request and reply, provisioning, client updates ==== */

/* Sets up the shared segment's request slots (numSlots of them), the provisioning table (entry i
 * starts at tag i), their conditions and the reference-count condition, once per segment; the
 * conditions belong to owner_p, the session that creates the segment (its context decides who
 * may wait). FAIL after a reported failure. Session creation calls it. */
korClient_returnCode_t _korClient_sessionShared_initRequests(_korClient_session_pt owner_p, uint32_t numSlots);
/* Fails every waiter still on those conditions and frees what the call above set up (replies
 * nobody took included), when it did. Without the session mutex. */
void _korClient_sessionShared_destroyRequests(_korClient_sessionShared_pt shared_p);
/* Sets up and tears down the session's client-information update record. */
korClient_returnCode_t _korClient_clientChangeInfo_init(_korClient_session_pt session_p);
void _korClient_clientChangeInfo_destroy(_korClient_session_pt session_p);

/* A received reply offered to the waiting requesters. -1: not a waited request's reply (no
 * "#KOR" correlation id): dispatch it as any message. 1: matched; the message is now the
 * requester's and the receive path must not free it (countAsDirect counts it as a received
 * direct message). 0: no requester waits for it (late, or another process's): counted in
 * KORCLIENT_STATS_RX_REPLY_MSG_DISCARD; the receive path drops and frees it. Context thread. */
int _korClient_session_replyReceived(_korClient_session_pt session_p, struct _korClient_msg *msg_p, bool countAsDirect);
/* Ends every outstanding waited request: the session went down (destroying false: each
 * requester returns INCOMPLETE, COMMUNICATION_ERROR) or is being destroyed (every waiter fails,
 * OBJECT_DESTROYED). */
void _korClient_cleanup_requestResponseExpected(_korClient_session_pt session_p, bool destroying);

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
/* Stops the timers of the provisioning entries still in use (session destruction). */
void _korClient_session_stopProvisionTimers(_korClient_session_pt session_p);

/* Completion of the outstanding client-information update, if any: the router took it (the
 * inbox topic is in place), or it refused it with responseCode and text (the sub-code is the
 * calling thread's last error). */
void _korClient_session_clientInfoUpdateDone(_korClient_session_pt session_p);
void _korClient_session_clientInfoUpdateRefused(_korClient_session_pt session_p,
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

/* The name of a connection's channel state ("UNKNOWN (%d)" in a per-thread buffer for others). */
const char *_korClient_getChannelStateString(int channelState);
/* The one-shot timer the HTTP transport starts while a web connection proves its protocol: moves
 * the session to the next web protocol and connects again, or fails the connection. */
void _korClient_transportDowngradeTimeoutCallback(korClient_opaqueContext_pt opaqueContext_p, void *user_p);

} /* extern "C" */

#endif /* _KORCLIENT_SESSION_H */
