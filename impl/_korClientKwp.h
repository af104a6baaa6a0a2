/*
 * _korClientKwp.h: the KWP wire format: framing and header parameters, the stream parser that
 * turns a connection's bytes into messages, and the data-message encoder.
 *
 * A KWP message is a basic header (12 bytes in version 3, 8 in version 2), header parameters
 * up to the header length, and a payload up to the total length. Every integer on the wire is
 * big-endian.
 *
 * The stream parser keeps the bytes it reads in one receive data block (part 9 of its receive
 * message). The parts of a received message point into that block without copying. Instead of
 * one atomic increment of the block's count per bound part, the parser holds a reserve of
 * references on the block: binding a part takes one from the reserve; a message nobody kept
 * gives them back; a message that escaped makes them real. The invariant, at every step:
 *
 *   block reference count == real holders + rxMsgDataBlockRefCountAdj
 *
 * Every length, count and offset a peer sends is checked against the bytes that are really
 * there before it is used, in 64-bit arithmetic. A total length above the session's ceiling
 * (_korClient_session_getRxSizeCeiling) is refused before anything is allocated.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_KWP_H
#define _KORCLIENT_KWP_H

#include <stddef.h>
#include <stdint.h>

#include "_korClientCommonTypes.h"
#include "_korClientMsg.h"

struct _korClient_session;
struct _korClient_connectionData;
struct _korClient_msg;
struct _korClient_datab;
struct _korClient_assuredPublisher;
struct _korClient_ioVector;

/* ==== framing ==== */

#define _KORCLIENT_KWP_V3_BASIC_HDR_SIZE 12u
#define _KORCLIENT_KWP_V2_BASIC_HDR_SIZE 8u
/* A version-2 header length counts 32-bit words in 12 bits. */
#define _KORCLIENT_KWP_V2_MAX_HDR_SIZE 16380u
#define _KORCLIENT_KWP_V2_MAX_TOTAL_SIZE 0xFFFFFFu
/* The margin above a maximum message size that a received total length may use for its
 * header (the size ceiling adds it to every announced maximum). */
#define _KORCLIENT_KWP_MAX_HDR_SIZE 65536u
/* The ceiling when neither the session nor its router announced a maximum. */
#define _KORCLIENT_KWP_DEFAULT_MAX_MSG_SIZE (64u * 1024u * 1024u)

/* Protocol numbers (byte 1, bits 5-0). */
#define _KORCLIENT_KWP_PROTOCOL_ADCTRL 9u
#define _KORCLIENT_KWP_PROTOCOL_KEEPALIVE 11u
#define _KORCLIENT_KWP_PROTOCOL_CLIENTCTRL 12u
#define _KORCLIENT_KWP_PROTOCOL_DATA 13u
#define _KORCLIENT_KWP_PROTOCOL_SMP 15u
#define _KORCLIENT_KWP_PROTOCOL_DATA_RX 16u
#define _KORCLIENT_KWP_PROTOCOL_TRANSCTRL 19u
#define _KORCLIENT_KWP_PROTOCOL_TSM 20u

/* Byte 0 of the basic header. */
#define _KORCLIENT_KWP_B0_VERSION_MASK 0x07u
#define _KORCLIENT_KWP_B0_DMQ_ELIGIBLE 0x08u
#define _KORCLIENT_KWP_B0_GUARANTEED 0x10u
#define _KORCLIENT_KWP_B0_DELIVER_TO_ONE 0x20u
#define _KORCLIENT_KWP_B0_ELIDING_ELIGIBLE 0x40u
#define _KORCLIENT_KWP_B0_DISCARD_INDICATION 0x80u
/* Byte 1: bits 7-6 as the builders write them (10 for every builder but the guaranteed-control
 * and transaction-control ones). */
#define _KORCLIENT_KWP_B1_TOP_BITS 0x80u
#define _KORCLIENT_KWP_B1_PROTOCOL_MASK 0x3Fu
/* Byte 3 as written (never read). */
#define _KORCLIENT_KWP_B3_CONTROL 0x01u
#define _KORCLIENT_KWP_B3_DATA 0xFFu

/* Header parameters. A first byte with bits 5-0 clear is padding; bit 5 set is a lightweight
 * parameter (type in bits 4-2, value length in bits 1-0); otherwise a regular parameter (type
 * in bits 4-0) whose next byte is its total length (0: a 4-byte total follows). Bits 7-6 are
 * the unknown-handling code: 1 or 2 discard the message, 0 or 3 skip the parameter. */
#define _KORCLIENT_KWP_PARAM_UH_MUST_UNDERSTAND 0x80u
#define _KORCLIENT_KWP_LW_CORRELATION_TAG 0
#define _KORCLIENT_KWP_LW_TOPIC_OFFSET 1
#define _KORCLIENT_KWP_LW_QUEUE_OFFSET 2
#define _KORCLIENT_KWP_LW_ACK_IMMEDIATELY 3
#define _KORCLIENT_KWP_PARAM_PUBLISHER_ID 1
#define _KORCLIENT_KWP_PARAM_PUBLISHER_MSG_ID 2
#define _KORCLIENT_KWP_PARAM_PRIORITY 3
#define _KORCLIENT_KWP_PARAM_USER_DATA 4
#define _KORCLIENT_KWP_PARAM_USER_NAME 6
#define _KORCLIENT_KWP_PARAM_PASSWORD 7
#define _KORCLIENT_KWP_PARAM_RESPONSE 8
#define _KORCLIENT_KWP_PARAM_ATTACHMENT_LENGTH 12
#define _KORCLIENT_KWP_PARAM_DELIVERY_MODE 16
#define _KORCLIENT_KWP_PARAM_MSG_ID 17
#define _KORCLIENT_KWP_PARAM_PREV_MSG_ID 18
#define _KORCLIENT_KWP_PARAM_REDELIVERED 19
#define _KORCLIENT_KWP_PARAM_AD_TTL 20
#define _KORCLIENT_KWP_PARAM_CONTENT_SUMMARY 22
#define _KORCLIENT_KWP_PARAM_FLOW_ID 23
#define _KORCLIENT_KWP_PARAM_TOPIC 24
#define _KORCLIENT_KWP_PARAM_FLOW_REDELIVERED 25
#define _KORCLIENT_KWP_PARAM_TTL_MS 28
#define _KORCLIENT_KWP_PARAM_TOPIC_SEQ_NUM 30
#define _KORCLIENT_KWP_PARAM_EXTENDED_STREAM 31

/* Elements of an extended parameter stream (12-bit types). */
#define _KORCLIENT_KWP_EXT_KERBEROS_TOKEN 40
#define _KORCLIENT_KWP_EXT_AD_ACK_MSG_ID 41
#define _KORCLIENT_KWP_EXT_SPOOLER_UNIQUE_ID 44
#define _KORCLIENT_KWP_EXT_REPL_MATE_ACK_MSG_ID 45
#define _KORCLIENT_KWP_EXT_REDELIVERY_COUNT 46
#define _KORCLIENT_KWP_EXT_OAUTH_ISSUER 47
#define _KORCLIENT_KWP_EXT_OIDC_ID_TOKEN 48
#define _KORCLIENT_KWP_EXT_OAUTH_ACCESS_TOKEN 49
#define _KORCLIENT_KWP_EXT_TRACE_CONTEXT 54
#define _KORCLIENT_KWP_EXT_TRACE_CONTEXT_MIN_SIZE 32u

/* Sections a content summary names. */
#define _KORCLIENT_KWP_SUMMARY_XML 1
#define _KORCLIENT_KWP_SUMMARY_ATTACHMENT 2
#define _KORCLIENT_KWP_SUMMARY_BINARY_META 4

/* The fixed messages. */
#define _KORCLIENT_KWP_KEEPALIVE_V3_SIZE 12u
#define _KORCLIENT_KWP_KEEPALIVE_V2_SIZE 8u
#define _KORCLIENT_KWP_KEEPALIVE_RESP_SIZE 20u
/* The longest response text a generic response carries. */
#define _KORCLIENT_KWP_MAX_RESPONSE_TEXT 249u

/* ==== data-message encoder ==== */

/* Room one data message's header may take in the caller's header area: the basic header, a
 * topic or queue name of up to 250 bytes, a trace context of up to 544 bytes and every other
 * parameter the encoder writes. */
#define _KORCLIENT_KWP_MAX_DATA_HDR_SIZE 1024u
/* I/O vector elements one data message may take: header, XML, attachment, and the meta block
 * as parts 8, 10 and 7. */
#define _KORCLIENT_KWP_MAX_DATA_VECTORS 6u
#define _KORCLIENT_KWP_MAX_TOPIC_SIZE 250u
#define _KORCLIENT_KWP_MAX_USER_DATA_SIZE 36u
#define _KORCLIENT_KWP_MAX_QUEUE_NAME_SIZE 241u
#define _KORCLIENT_KWP_MAX_BINARY_META_SIZE 0xFFFFFFu

/* Send flags of the encoder beyond the message flags word: a retransmission. */
#define _KORCLIENT_KWP_SEND_FLAG_REDELIVERED 0x80000000u

/* ==== stream parser ==== */

typedef enum _korClient_parseState {
  _KORCLIENT_PARSE_READING_BASIC_HEADER = 0,
  _KORCLIENT_PARSE_PARSING_HEADER_OPTIONS = 1, /* never entered */
  _KORCLIENT_PARSE_READING_MSG_BODY = 2,
  _KORCLIENT_PARSE_FINALIZE_MSG = 3,
  _KORCLIENT_PARSE_SKIPPING_MESSAGE = 4
} _korClient_parseState_t;

/* Guaranteed-delivery control message types. */
/* A byte wide: a peer's type byte is stored as it came. */
typedef enum _korClient_adMsgType : uint8_t {
  _KORCLIENT_KWPv2_ADCTL_HANDSHAKE_MSG_TYPE = 0, /* publisher handshake */
  _KORCLIENT_KWPv2_ADCTL_OPENFLOW_MSG_TYPE = 0,  /* transacted publisher flow open */
  _KORCLIENT_KWPv2_ADCTL_CLIENTACK_MSG_TYPE = 3,
  _KORCLIENT_KWPv2_ADCTL_BIND_MSG_TYPE = 4,
  _KORCLIENT_KWPv2_ADCTL_UNBIND_MSG_TYPE = 5,
  _KORCLIENT_KWPv2_ADCTL_UNSUBSCRIBE_MSG_TYPE = 6,
  _KORCLIENT_KWPv2_ADCTL_CLOSEFLOW_MSG_TYPE = 7,
  _KORCLIENT_KWPv2_ADCTL_EP_CREATE_TYPE = 8,
  _KORCLIENT_KWPv2_ADCTL_EP_DELETE_TYPE = 9,
  _KORCLIENT_KWPv2_ADCTL_TRANSACTION_CTRL_MSG_TYPE = 11,
  _KORCLIENT_KWPv2_ADCTL_FLOW_CHANGE_UPDATE_MSG_TYPE = 12
} _korClient_adMsgType_t;

/* The publisher acknowledgement of a transaction response. */
typedef struct _korClient_transactionFlowDescriptorPubAck {
  uint32_t flowId;
  uint64_t lastMsgId; /* the last publisher message id the router acknowledged in the transaction */
  uint32_t windowSize;
} _korClient_transactionFlowDescriptorPubAck_t;

/* Bits of the parser's internalFlags: what the current message carried. */
#define _KORCLIENT_PARSE_FLAG_CORRELATION_TAG 0x00000001u
#define _KORCLIENT_PARSE_FLAG_DISCARD 0x00000002u /* unknown content that must be understood */
#define _KORCLIENT_PARSE_FLAG_RESPONSE 0x00000004u
#define _KORCLIENT_PARSE_FLAG_PREV_MSG_ID 0x00000020u
#define _KORCLIENT_PARSE_FLAG_FLOW_ID 0x00000040u
#define _KORCLIENT_PARSE_FLAG_WINDOW_SIZE 0x00000080u
#define _KORCLIENT_PARSE_FLAG_LAST_MSG_ID_ACKED 0x00000100u
#define _KORCLIENT_PARSE_FLAG_CACHE_SUSPECT 0x00000200u /* kept from message to message */
#define _KORCLIENT_PARSE_FLAG_ACCESS_TYPE 0x00000400u
#define _KORCLIENT_PARSE_FLAG_GRANTED_PERMS 0x00000800u
#define _KORCLIENT_PARSE_FLAG_ACTIVE_FLOW 0x00001000u
#define _KORCLIENT_PARSE_FLAG_PUBLISHER_ID 0x00002000u
#define _KORCLIENT_PARSE_FLAG_PUBLISHER_MSG_ID 0x00004000u
#define _KORCLIENT_PARSE_FLAG_TRANSACTED_SESSION_ID 0x00008000u /* a transacted-flow open response */
#define _KORCLIENT_PARSE_FLAG_TRANSACTION_ID 0x00010000u
#define _KORCLIENT_PARSE_FLAG_MAX_DELIVERED_UNACKED 0x00020000u
#define _KORCLIENT_PARSE_FLAG_ENDPOINT_ERROR_ID 0x00040000u
#define _KORCLIENT_PARSE_FLAG_DELIVERY_COUNT_ENABLED 0x00080000u
#define _KORCLIENT_PARSE_FLAG_RETRANSMIT_REQUEST 0x00100000u
#define _KORCLIENT_PARSE_FLAG_TRANSACTION_PUB_ACK 0x00200000u
#define _KORCLIENT_PARSE_FLAG_TRANSACTED_SESSION_NAME 0x00400000u
#define _KORCLIENT_PARSE_FLAG_LAST_MSG_ID_RECEIVED 0x00800000u
#define _KORCLIENT_PARSE_FLAG_SPOOLER_UNIQUE_ID 0x01000000u
#define _KORCLIENT_PARSE_FLAG_PARTITION_GROUP_ID 0x02000000u
/* The transaction id pair of a response (the reader logs the flags with this mask). */
#define _KORCLIENT_RX_INT_FLAGS_TRANSACTION_ID_MASK _KORCLIENT_PARSE_FLAG_TRANSACTION_ID

/* The reserve of references the parser takes on each receive block. */
#define _KORCLIENT_PARSE_REF_RESERVE 999999999
/* Bytes at the end of each receive block that reads never fill. */
#define _KORCLIENT_PARSE_BLOCK_TAIL 256u
/* The receive block of a connection whose session asks for no particular size. */
#define _KORCLIENT_PARSE_DEFAULT_BUFFER_SIZE 268u
/* A block with fewer usable bytes than this is replaced after a message that escaped. */
#define _KORCLIENT_PARSE_MIN_USABLE 12u
#define _KORCLIENT_PARSE_RESPONSE_SIZE 250u
#define _KORCLIENT_PARSE_NAME_SIZE 251u
#define _KORCLIENT_PARSE_TRANSACTED_SESSION_NAME_SIZE 65u

/* Called once per complete message with (owner, parser record): the owner is the connection
 * record for connection and cache parsers, NULL for the stand-alone decoder. Anything but
 * KORCLIENT_OK ends the parse with a failure. The callback sets appOwnsMessage to 1 when it
 * kept the receive message. */
typedef korClient_returnCode_t (*_korClient_parseCallbackFunc_t)(void *owner_p, void *parser_p);

/* The KWP stream parser of one connection (and of the cache and decode owners). */
typedef struct _korClient_kwpParsing {
  struct _korClient_session *session_p; /* properties, statistics, name and events */
  _korClient_parseCallbackFunc_t callback_p;
  _korClient_parseState_t state;
  uint32_t protocol;      /* of the current message */
  uint32_t internalFlags; /* _KORCLIENT_PARSE_FLAG_* of the current message */
  uint32_t basicHdrSize;  /* 8 or 12 */
  uint32_t hdrSize;       /* the header length; once the header is read, the parameter area's */
  uint32_t msgSize;       /* the total length; once the header is read, the payload's; when
                           * skipping, the bytes still to skip */
  uint32_t correlationTag;
  korClient_session_responseCode_t responseCode;
  uint32_t responseTxtSize;
  char response_a[_KORCLIENT_PARSE_RESPONSE_SIZE]; /* at most 249 bytes and a NUL */
  uint32_t bytesInBuf;                             /* unparsed bytes held at buf_p */
  uint8_t *buf_p;                                  /* where the unparsed bytes begin in the receive block */
  uint32_t bufSize;                                /* usable bytes from buf_p to the end of the block's usable area */
  uint32_t rxStatsEnabled;
  uint32_t allocateDataBuffer; /* the parser may replace its receive block */
  uint64_t adPrevMsgId;
  uint64_t adLastMsgIdAcked;
  uint64_t adLastMsgIdReceived;
  uint32_t adWindowSize;
  uint32_t adFlowId;
  int32_t adPublisherId;
  uint64_t adPubMsgId;
  uint32_t adAccessType;
  uint32_t adGrantedPerms;
  uint64_t adEndpointErrorId;
  _korClient_adMsgType_t adCtlMsgType;
  char adFlowName_a[_KORCLIENT_PARSE_NAME_SIZE];
  char adTeName_a[_KORCLIENT_PARSE_NAME_SIZE];
  struct _korClient_msg *rxMsg;       /* the receive message being filled */
  korClient_opaqueMsg_pt opaqueRxMsg; /* its handle */
  int32_t rxMsgDataBlockRefCountAdj;  /* references still held in reserve on the receive block */
  int32_t rxMsgDataBlockRefCountPrev; /* the reserve as it stood when the current message began */
  uint32_t appOwnsMessage;            /* set by the callback when it kept the receive message */
  uint64_t rcvTimestamp;              /* ms, of the bytes being parsed; 0 when not recorded */
  uint64_t cacheRequestId;
  const char *parserName_p; /* the first word of the parser's log texts */
  uint32_t numMsgInBuf;     /* decode owner: data messages it accepted */
  korClient_log_level_t protocolErrLogLevel;
  const uint8_t *gssToken_p;
  int32_t tokenLen;
  uint8_t transactionCtlMsgType;
  char transactedSessionName_a[_KORCLIENT_PARSE_TRANSACTED_SESSION_NAME_SIZE];
  uint32_t transactedSessionId;
  uint32_t transactionId_A;
  uint32_t transactionId_B;
  uint8_t transactedSessionState;
  _korClient_transactionFlowDescriptorPubAck_t transactionPubAck;
  uint32_t maxDeliveredUnackedMsg;
  korClient_log_level_t dumpBufLogLevel;
  uint64_t adSpoolerUniqueId;
  uint16_t partitionGroupId;
  /* ---- the parser's own book-keeping ---- */
  struct _korClient_datab *rxBlock_p; /* the receive block buf_p points into */
  uint32_t numMsgSkipped;             /* complete messages refused with a stored text */
  uint32_t numMsgDiscarded;           /* complete messages dropped for unknown content */
  struct _korClient_msg *firstMsg_p;  /* decode owner: the first message it accepted */
  uint32_t boundParts;                /* bit i: the parser bound part i of the receive message */
} _korClient_kwpParsing_t, *_korClient_kwpParsing_pt;

/* ==== what the KWP modules share inside ==== */

/* Short names of the message parts the parser and the encoders bind. */
namespace _korClient_kwpParts {
constexpr uint32_t kAttachPart = KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART;
constexpr uint32_t kTopicPart = KORCLIENT_BUFINFO_TOPIC_PART;
constexpr uint32_t kUserDataPart = KORCLIENT_BUFINFO_USER_DATA_PART;
constexpr uint32_t kXmlPart = KORCLIENT_BUFINFO_XML_PART;
constexpr uint32_t kQueuePart = KORCLIENT_BUFINFO_QUEUENAME_PART;
constexpr uint32_t kUserPropPart = KORCLIENT_BUFINFO_USER_PROPERTY_PART;
constexpr uint32_t kMetaPart = _KORCLIENT_BUFINFO_BINARY_META_PART;
constexpr uint32_t kKwpPart = _KORCLIENT_BUFINFO_KWP_PART;
constexpr uint32_t kHdrPart = _KORCLIENT_BUFINFO_HDR_MAP_PART;
constexpr uint32_t kQueuePrefixPart = _KORCLIENT_BUFINFO_QUEUE_PREFIX_PART;
constexpr uint32_t kTracePart = _KORCLIENT_BUFINFO_TRANSPORT_TRACE_PART;
} /* namespace _korClient_kwpParts */

/* A table of parameter rules looked up by type: each Rule names its type (below Types), and
 * a type without a rule finds nullptr. Built at compile time from the table. */
template <typename Rule, size_t Types>
struct _korClient_ruleIndex {
  const Rule *byType[Types] = {};
  template <size_t N>
  constexpr explicit _korClient_ruleIndex(const Rule (&rules_a)[N])
  {
    for (const Rule &r : rules_a) byType[r.type] = &r;
  }
};

extern "C" {

/* ==== framing ==== */

/* Writes a version-3 generic response: the correlation tag when wanted, the response parameter
 * (code, text of at most 249 bytes) and bufInfo_p's bytes (may be NULL) as payload. The caller
 * provides room for all of it. Returns the length, also stored in *bufLen_p. */
uint32_t _korClient_createRespMsg(uint8_t *msg_p, uint32_t *bufLen_p, uint32_t protocol, int wantCorrelationTag,
                                  uint32_t correlationTag, int32_t respCode, const char *resp_p,
                                  const korClient_bufInfo_t *bufInfo_p);
/* The constant keep-alive the session's router reads (version 3, or version 2 without kwpV3). */
void _korClient_returnKeepAliveMsg(const uint8_t **msg_p, uint32_t *bufLen_p, struct _korClient_session *session_p);
/* The constant 20-byte keep-alive response (200 "OK"). */
void _korClient_returnKeepAliveRespMsg(const uint8_t **msg_p, uint32_t *bufLen_p);

/* ==== stream parser ==== */

/* Connection set-up: an empty parser with its receive message and a receive block of
 * "SESSION_INITIAL_RECEIVE_BUFFER_SIZE" bytes (268 when 0). KORCLIENT_FAIL (OUT_OF_MEMORY). */
korClient_returnCode_t _korClient_initParse(_korClient_kwpParsing_pt parse_p, struct _korClient_session *session_p,
                                            _korClient_parseCallbackFunc_t callbackFunc_p, uint32_t rxStatsEnabled,
                                            korClient_log_level_t protocolErrLogLevel, const char *name_p);
/* Cache set-up: the parser shares the cache answer's receive block (rxMsg's part 9) and never
 * replaces it; the caller then sets buf_p, bufSize and bytesInBuf over the embedded messages. */
korClient_returnCode_t _korClient_initCacheParse(_korClient_kwpParsing_pt parse_p, struct _korClient_session *session_p,
                                                 _korClient_parseCallbackFunc_t callbackFunc_p,
                                                 struct _korClient_msg *rxMsg);
/* Decode set-up: a private copy of the caller's bytes, parsed with callbackFunc_p. */
korClient_returnCode_t _korClient_initKwpParse(_korClient_kwpParsing_pt parse_p, struct _korClient_session *session_p,
                                               _korClient_parseCallbackFunc_t callbackFunc_p,
                                               const korClient_bufInfo_t *kwpBufinfo_p);
/* Parses every complete message held at buf_p and calls the callback for each; a partial one
 * stays for the next read. KORCLIENT_FAIL on a fatal error (the owner drops the connection),
 * a callback failure or a message above the session's maximum size. conData_p may be NULL. */
korClient_returnCode_t _korClient_kwpParse(struct _korClient_connectionData *conData_p,
                                           _korClient_kwpParsing_pt parse_p);
/* Reads what the connection's top transport layer holds into its parser and parses it. */
korClient_returnCode_t _korClient_readAndParse(struct _korClient_connectionData *conData_p);
/* Drops any partial message and returns to reading a basic header, keeping the block. */
void _korClient_resetParse(_korClient_kwpParsing_pt parse_p);
/* Frees the receive message and gives back the reserve; the block goes when its last holder
 * lets it go. */
korClient_returnCode_t _korClient_cleanUpParse(_korClient_kwpParsing_pt parse_p);
/* Replaces the receive block with one of msgSize + 256 bytes, moving the bytesAvail bytes at
 * *cur_p to its start; *cur_p then points there. KORCLIENT_FAIL when no block can be had. */
korClient_returnCode_t _korClient_getNewParseBuffer(_korClient_kwpParsing_pt parse_p, uint8_t **cur_p,
                                                    uint32_t bytesAvail);
/* Hex dump of the bytes [ptr_p, ptr_p + length) of a receive block, at most 512 of them, when
 * they lie inside the block. */
void _korClient_dumpBuf(korClient_log_level_t level, const uint8_t *ptr_p, uint32_t length,
                        struct _korClient_datab *datab_p);

/* ==== data-message encoder ==== */

/* Appends one data message (protocol 13) to a gathered-write vector: its header is written at
 * *curKwpHdr_p (which advances past it; room _KORCLIENT_KWP_MAX_DATA_HDR_SIZE), one element for
 * it and one per payload section are appended at vector_p[*vectorCount_p] (room
 * _KORCLIENT_KWP_MAX_DATA_VECTORS), and *totalSize_p grows by the message's length. The payload
 * is not copied. msgId is the guaranteed message id (ignored for a direct message); msg_p may be
 * NULL; adPublisher_p NULL means the session's publisher. KORCLIENT_FAIL after a validation
 * failure, with nothing appended. */
korClient_returnCode_t _korClient_createMsgForPublish(struct _korClient_session *session_p,
                                                      const korClient_bufInfo_t *bufInfo_p, uint32_t bufInfoSize,
                                                      uint32_t flags, uint64_t msgId, struct _korClient_msg *msg_p,
                                                      struct _korClient_ioVector *vector_p, uint32_t *vectorCount_p,
                                                      uint8_t **curKwpHdr_p, uint32_t *totalSize_p,
                                                      struct _korClient_assuredPublisher *adPublisher_p);
/* The same for a direct message (message id 0, the session's publisher). */
korClient_returnCode_t _korClient_createDirectMsgForPublish(struct _korClient_session *session_p,
                                                            const korClient_bufInfo_t *bufInfo_p, uint32_t bufInfoSize,
                                                            uint32_t flags, struct _korClient_msg *msg_p,
                                                            struct _korClient_ioVector *vector_p,
                                                            uint32_t *vectorCount_p, uint8_t **curKwpHdr_p,
                                                            uint32_t *totalSize_p);

/* ==== stand-alone encode and decode ==== */

/* The decoder's parse callback: accepts one plain data message and keeps it. */
korClient_returnCode_t _korClient_decodeKWPCallback(void *syntaxVoid_p, void *parserVoid_p);
korClient_returnCode_t _korClient_msg_encodeToKWP(korClient_opaqueMsg_pt opaqueMsg_p, korClient_bufInfo_pt bufinfo_p,
                                                  korClient_opaqueDatablock_pt *opaqueDatab_p);
korClient_returnCode_t _korClient_msg_decodeFromKwp(korClient_bufInfo_pt bufinfo_p,
                                                    korClient_opaqueMsg_pt *opaqueMsg_p);
/* The sender timestamp (nowMs) and sender id the session generates, each only when the
 * application has not set that field itself. */
korClient_returnCode_t _korClient_msg_generateSenderFields(struct _korClient_session *session_p,
                                                           struct _korClient_msg *msg_p, uint64_t nowMs);
/* Refuses a caller's KWP buffer that is missing, empty or without data, naming where_p. */
korClient_returnCode_t _korClient_checkKwpBufInfo(const korClient_bufInfo_t *bufinfo_p, const char *where_p);

/* ==== guaranteed-delivery and transaction control ==== */

/*
 * Every builder writes into msg_p, whose capacity is *bufLen_p on entry, and stores the
 * message's length in *bufLen_p. A message that does not fit the capacity (or a name too long
 * for its length field) is refused: nothing usable is written, *bufLen_p is 0 and the builder
 * answers KORCLIENT_FAIL after logging why. Names are never cut: a cut name would address
 * another endpoint. The KWP header is version 3 when the session's router has kwpV3, else 2;
 * the payload is in the session's guaranteed-control version (connectProps.adCtrlVersion).
 */

struct _korClient_flowFsm;
struct _korClient_transactedSession;
struct _korClient_endpoint;
struct _korClient_unbindAckInfo;
struct _korClient_sockAddr;

/* Room a flow acknowledgement may take: the callers' buffers hold this many bytes, and the
 * ranges _korClient_addADFlowAppAck appends stop short of it. */
#define _KORCLIENT_AD_FLOW_ACK_BUF_SIZE 1400u
/* Room the largest flow-change response takes. */
#define _KORCLIENT_AD_FLOW_CHANGE_RESP_MAX_SIZE 48u

/* The publisher handshake of the session's assured publisher (type 0). */
korClient_returnCode_t _korClient_createADCtlPubHandshake(uint8_t *msg_p, uint32_t *bufLen_p,
                                                          struct _korClient_session *session_p);
/* The listening side's answer to a peer's publisher handshake: 200 "OK", last acknowledged 0
 * and the publisher's window. */
korClient_returnCode_t _korClient_createADCtlPubHandshakeRespMsg(uint8_t *msg_p, uint32_t *bufLen_p,
                                                                 struct _korClient_session *session_p,
                                                                 int wantCorrelationTag, uint32_t correlationTag);
/* Removes a durable topic endpoint's subscription (type 6; the name without terminator). */
korClient_returnCode_t _korClient_createADCtlDteUnsubscribe(uint8_t *msg_p, uint32_t *bufLen_p,
                                                            struct _korClient_session *session_p, const char *dteName,
                                                            uint32_t correlationTag);
/* Binds the flow (type 4), tagged with its number. */
korClient_returnCode_t _korClient_createADFlowBind(uint8_t *msg_p, uint32_t *bufLen_p,
                                                   struct _korClient_flowFsm *flow_p);
/* Unbinds a flow (type 5), with the endpoint error id when unbindAckInfo_p is given. */
korClient_returnCode_t _korClient_createADFlowUnbind(uint8_t *msg_p, uint32_t *bufLen_p,
                                                     struct _korClient_session *session_p, uint32_t flowId,
                                                     const struct _korClient_unbindAckInfo *unbindAckInfo_p);
/* Starts a flow acknowledgement (type 3) in a buffer of _KORCLIENT_AD_FLOW_ACK_BUF_SIZE bytes:
 * header and fixed parameters; *totalMsgLen_p and *adCtlMsgLen_p receive where the total-length
 * and the payload-length fields lie; *bufLen_p is the length so far. */
korClient_returnCode_t _korClient_createADFlowAck(uint8_t *msg_p, uint32_t *bufLen_p,
                                                  struct _korClient_session *session_p, uint32_t flowId,
                                                  uint32_t windowSize, uint64_t lastMsgIdRx, uint8_t **totalMsgLen_p,
                                                  uint8_t **adCtlMsgLen_p, bool cutThrough_b);
/* Appends one application-acknowledgement range at msg_p + *bufLen_p and returns the new
 * length. Nothing is appended for a last id of 0 or below the first, for a transacted flow
 * without publisher id (0xFFFFFFFF), or when the range would not fit the buffer. Outcome 1
 * writes no outcome byte, 2 writes 1, any other value 3. */
uint32_t _korClient_addADFlowAppAck(struct _korClient_flowFsm *flow_p, uint8_t *msg_p, uint32_t *bufLen_p,
                                    uint64_t firstMsgId, uint64_t lastMsgId, uint32_t publisherId, uint8_t outcome);
/* Finishes the acknowledgement: padding (versions 1 and 2), payload and total length; returns
 * the total length, also in *bufLen_p. */
uint32_t _korClient_ADFlowFinalAppAck(uint8_t *msg_p, uint32_t *bufLen_p, struct _korClient_flowFsm *flow_p,
                                      uint8_t *totalMsgLen_p, uint8_t *adCtlMsgLen_p);
/* Endpoint provisioning (type 8) and deletion (type 9). KORCLIENT_NOT_READY
 * (SESSION_NOT_ESTABLISHED) while the session is not established. */
korClient_returnCode_t _korClient_createADProvisionCmd(uint8_t *msg_p, uint32_t *bufLen_p,
                                                       struct _korClient_session *session_p,
                                                       const struct _korClient_endpoint *endpoint_p, uint32_t corrId);
korClient_returnCode_t _korClient_createADDeleteEPCmd(uint8_t *msg_p, uint32_t *bufLen_p,
                                                      struct _korClient_session *session_p,
                                                      const struct _korClient_endpoint *endpoint_p, uint32_t corrId);
/* Answers a flow change update: 200 "OK" with the flow's activity (result 1 active, 0
 * inactive), or 400 "Unknown Flow Id" for result -1. At most
 * _KORCLIENT_AD_FLOW_CHANGE_RESP_MAX_SIZE bytes. */
korClient_returnCode_t _korClient_createADFlowChangeResponse(uint8_t *msg_p, uint32_t *bufLen_p,
                                                             struct _korClient_session *session_p, uint32_t flowId,
                                                             int result);

/* Transaction control: open (a resume from version 4 when the transacted session has a name),
 * resume, publisher flow open and close, commit or rollback (protocol 19), close. */
korClient_returnCode_t _korClient_createADCtlTransactedSessionOpen(uint8_t *msg_p, uint32_t *bufLen_p,
                                                                   struct _korClient_transactedSession *ts_p);
korClient_returnCode_t _korClient_createADCtlTransactedSessionResume(uint8_t *msg_p, uint32_t *bufLen_p,
                                                                     struct _korClient_transactedSession *ts_p);
/* Advances the transacted session's correlation tag first (16777215 wraps to 1). */
korClient_returnCode_t _korClient_createADCtlFlowOpen(uint8_t *msg_p, uint32_t *bufLen_p,
                                                      struct _korClient_transactedSession *ts_p);
korClient_returnCode_t _korClient_createADCtlTransactionCommitOrRollback(uint8_t *msg_p, uint32_t *bufLen_p,
                                                                         struct _korClient_transactedSession *ts_p,
                                                                         bool isCommitRequest);
korClient_returnCode_t _korClient_createADCtlTransactedSessionClose(uint8_t *msg_p, uint32_t *bufLen_p,
                                                                    struct _korClient_session *session_p,
                                                                    uint32_t transactedSessionNum,
                                                                    const char *transactedSessionName_a,
                                                                    uint32_t transactedSessionId);
korClient_returnCode_t _korClient_createADCtlFlowClose(uint8_t *msg_p, uint32_t *bufLen_p,
                                                       struct _korClient_transactedSession *ts_p);

/* Reads a guaranteed-control or transaction-control payload (cur_p, parse_p->msgSize bytes)
 * into the parser record. The whole payload is checked before anything is stored; the
 * session's guaranteed-control version takes the message's (for any type but 3) only once the
 * message is valid and not discarded. KORCLIENT_FAIL (PROTOCOL_ERROR) is fatal for the
 * connection. */
korClient_returnCode_t _korClient_parseAdCtlParameters(_korClient_kwpParsing_pt parse_p, const uint8_t *cur_p);

/* ==== client control ==== */

/* The user-id text sent at login ("SESSION_OVERRIDE_USER_ID", else the OS user, computer,
 * proxy description and process id), at most bufLen - 1 characters and a zero; its length. */
uint32_t _korClient_getUserIdString(char *msg_p, uint32_t bufLen, struct _korClient_session *session_p);
/* The login request for the host entry, in a buffer it allocates; *bufLen_p receives its
 * length. The buffer holds the credentials: the caller wipes its *bufLen_p bytes
 * (explicit_bzero) before it frees it with free(); nothing else of them is left behind. NULL
 * after a logged failure (no memory, no Kerberos token, a token too long for its element). */
uint8_t *_korClient_createClientLoginMsg(struct _korClient_session *session_p,
                                         const struct _korClient_sockAddr *connectAddr_p, uint32_t *bufLen_p);
/* The listening side's answer to a peer's login into msg_p (capacity *bufLen_p); its length,
 * also in *bufLen_p, or 0 when it does not fit. */
uint32_t _korClient_createClientLoginRespMsg(uint8_t *msg_p, uint32_t *bufLen_p, struct _korClient_session *session_p,
                                             int wantCorrelationTag, uint32_t correlationTag);
/* A client-name and/or application-description update (capacity *bufLen_p); its length, or 0. */
uint32_t _korClient_createClientUpdateMsg(bool updateClientName, bool updateAppDesc, uint8_t *msg_p, uint32_t *bufLen_p,
                                          struct _korClient_session *session_p);
/* The listening side's 200 answer to an update (capacity *bufLen_p); its length, or 0. */
uint32_t _korClient_createClientUpdateRespMsg(uint8_t *msg_p, uint32_t *bufLen_p, struct _korClient_session *session_p,
                                              int wantCorrelationTag, uint32_t correlationTag);
/* Reads the client-control payload of parser_p's message (part 0): a login or update
 * response, or with isReq a peer's request, into the session's router capabilities, VPN and
 * virtual router names and P2P topic. The message is checked whole before anything changes.
 * 0 (or the result of setting the P2P topic), -1 after a logged failure, 5 when a peer's
 * Kerberos token is refused. */
int _korClient_parseClientCtlReqOrResp(struct _korClient_session *session_p, _korClient_kwpParsing_pt parser_p,
                                       bool isReq);

/* ==== subscription management ==== */

/* A topic subscription request (capacity *bufLen_p); correlationTag 0: untagged; name_p names
 * the caller in texts. KORCLIENT_FAIL when it does not fit. */
korClient_returnCode_t _korClient_createSmpTopicSubscribeMsg(uint8_t *msg_p, uint32_t *bufLen_p,
                                                             struct _korClient_session *session_p, const char *topic_p,
                                                             uint32_t topicLength, uint32_t flags, uint32_t addFlag,
                                                             uint32_t correlationTag, const char *name_p);
/* A topic subscription of a queue (epId 2) or of another client (epId 4); any other kind,
 * a name or topic too long for its length byte, or a message that does not fit fails. */
korClient_returnCode_t _korClient_createSmpEndpointSubscriptionMsg(
  uint8_t *msg_p, uint32_t *bufLen_p, struct _korClient_session *session_p, const char *topic_p, uint32_t topicLength,
  const char *epName, uint32_t epId, uint32_t flags, uint32_t addFlag, uint32_t correlationTag, const char *name_p);
/* The listening side's answer to a subscription request: the text (at most 248 characters)
 * is shortened to fit the capacity *bufLen_p, and the builder fails when even the empty text
 * does not. */
korClient_returnCode_t _korClient_createSmpTopicSubscribeRespMsg(uint8_t *msg_p, uint32_t *bufLen_p,
                                                                 const char *topic_p, uint8_t smpFlags,
                                                                 uint32_t addFlag, int wantCorrelationTag,
                                                                 uint32_t correlationTag, int32_t respCode,
                                                                 const char *resp_p);
/* Room topic_p of _korClient_extractSMPResponseInfo must have: a topic and its zero. */
#define _KORCLIENT_SMP_TOPIC_BUF_SIZE 251u
/* Reads the request a received subscription response echoes (bufInfo_p): its topic into
 * topic_p (room _KORCLIENT_SMP_TOPIC_BUF_SIZE; empty when the echo holds none that fits), its
 * flags (4 when it asked for all deliver-to-one messages) and kind (1 add), and a text for
 * events and logs into buf_p (at most bufSize characters with its zero). Returns buf_p. */
char *_korClient_extractSMPResponseInfo(int32_t respCode, const char *resp_p, const korClient_bufInfo_t *bufInfo_p,
                                        char *topic_p, uint32_t *flags_p, uint32_t *addFlag_p, char *buf_p,
                                        size_t bufSize);

} /* extern "C" */

#endif /* _KORCLIENT_KWP_H */
