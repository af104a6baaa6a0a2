/*
 * korClient.h: the public C interface of the client library: return codes, sub-codes,
 * opaque handles and shared types, library start-up and cleanup, last error, log,
 * version, contexts, descriptors and timers, sessions, flows and transacted sessions.
 *
 * Plain C (C99 and later) and usable from C++.
 */
#ifndef KORCLIENT_H
#define KORCLIENT_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KORCLIENT_DLL_EXPORT __attribute__((visibility("default")))
#else
#define KORCLIENT_DLL_EXPORT
#endif

/* In C++ the public enumerations have int as their fixed underlying type, as they have in
 * practice in C: any int value, also one the library does not know, can be passed in them
 * and is answered with an error or an "Unknown" text, never undefined behaviour. */
#if defined(__cplusplus)
#define KORCLIENT_ENUM_INT : int
#else
#define KORCLIENT_ENUM_INT
#endif

/* ==== return codes and sub-codes ==== */

/* Result of every operation. */
typedef enum korClient_returnCode KORCLIENT_ENUM_INT {
  KORCLIENT_OK = 0,          /* the call succeeded */
  KORCLIENT_WOULD_BLOCK = 1, /* the call could not complete without blocking (or timed out) */
  KORCLIENT_IN_PROGRESS = 2, /* the operation has started and completes later */
  KORCLIENT_NOT_READY = 3,   /* the object is not in a state that allows the call */
  KORCLIENT_EOS = 4,         /* end of a stream or map reached */
  KORCLIENT_NOT_FOUND = 5,   /* the thing asked for is absent */
  KORCLIENT_NOEVENT = 6,     /* nothing happened that needs processing */
  KORCLIENT_INCOMPLETE = 7,  /* the operation finished only in part */
  KORCLIENT_ROLLBACK = 8,    /* the transaction was rolled back */
  KORCLIENT_FAIL = -1        /* the call failed; see korClient_getLastErrorInfo() */
} korClient_returnCode_t;

/* The detail of a failure, stored with the calling thread's last error.
 * korClient_subCodeToString() gives each value its enumerator name. */
typedef enum korClient_subCode KORCLIENT_ENUM_INT {
  KORCLIENT_SUBCODE_OK = 0,
  KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE = 1,
  KORCLIENT_SUBCODE_PARAM_NULL_PTR = 2,
  KORCLIENT_SUBCODE_PARAM_CONFLICT = 3,
  KORCLIENT_SUBCODE_INSUFFICIENT_SPACE = 4,
  KORCLIENT_SUBCODE_OUT_OF_RESOURCES = 5,
  KORCLIENT_SUBCODE_INTERNAL_ERROR = 6,
  KORCLIENT_SUBCODE_OUT_OF_MEMORY = 7,
  KORCLIENT_SUBCODE_PROTOCOL_ERROR = 8,
  KORCLIENT_SUBCODE_INIT_NOT_CALLED = 9,
  KORCLIENT_SUBCODE_TIMEOUT = 10,
  KORCLIENT_SUBCODE_KEEP_ALIVE_FAILURE = 11,
  KORCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED = 12,
  KORCLIENT_SUBCODE_OS_ERROR = 13,
  KORCLIENT_SUBCODE_COMMUNICATION_ERROR = 14,
  KORCLIENT_SUBCODE_USER_DATA_TOO_LARGE = 15,
  KORCLIENT_SUBCODE_TOPIC_TOO_LARGE = 16,
  KORCLIENT_SUBCODE_INVALID_TOPIC_SYNTAX = 17,
  KORCLIENT_SUBCODE_XML_PARSE_ERROR = 18,
  KORCLIENT_SUBCODE_LOGIN_FAILURE = 19,
  KORCLIENT_SUBCODE_INVALID_VIRTUAL_ADDRESS = 20,
  KORCLIENT_SUBCODE_CLIENT_DELETE_IN_PROGRESS = 21,
  KORCLIENT_SUBCODE_TOO_MANY_CLIENTS = 22,
  KORCLIENT_SUBCODE_SUBSCRIPTION_ALREADY_PRESENT = 23,
  KORCLIENT_SUBCODE_SUBSCRIPTION_NOT_FOUND = 24,
  KORCLIENT_SUBCODE_SUBSCRIPTION_INVALID = 25,
  KORCLIENT_SUBCODE_SUBSCRIPTION_OTHER = 26,
  KORCLIENT_SUBCODE_CONTROL_OTHER = 27,
  KORCLIENT_SUBCODE_DATA_OTHER = 28,
  KORCLIENT_SUBCODE_LOG_FILE_ERROR = 29,
  KORCLIENT_SUBCODE_MESSAGE_TOO_LARGE = 30,
  KORCLIENT_SUBCODE_SUBSCRIPTION_TOO_MANY = 31,
  KORCLIENT_SUBCODE_INVALID_SESSION_OPERATION = 32,
  KORCLIENT_SUBCODE_TOPIC_MISSING = 33,
  KORCLIENT_SUBCODE_ASSURED_MESSAGING_NOT_ESTABLISHED = 34,
  KORCLIENT_SUBCODE_ASSURED_MESSAGING_STATE_ERROR = 35,
  KORCLIENT_SUBCODE_QUEUENAME_TOPIC_CONFLICT = 36,
  KORCLIENT_SUBCODE_QUEUENAME_TOO_LARGE = 37,
  KORCLIENT_SUBCODE_QUEUENAME_INVALID_MODE = 38,
  KORCLIENT_SUBCODE_MAX_TOTAL_MSGSIZE_EXCEEDED = 39,
  KORCLIENT_SUBCODE_DBLOCK_ALREADY_EXISTS = 40,
  KORCLIENT_SUBCODE_NO_STRUCTURED_DATA = 41,
  KORCLIENT_SUBCODE_CONTAINER_BUSY = 42,
  KORCLIENT_SUBCODE_INVALID_DATA_CONVERSION = 43,
  KORCLIENT_SUBCODE_CANNOT_MODIFY_WHILE_NOT_IDLE = 44,
  KORCLIENT_SUBCODE_MSG_VPN_NOT_ALLOWED = 45,
  KORCLIENT_SUBCODE_CLIENT_NAME_INVALID = 46,
  KORCLIENT_SUBCODE_MSG_VPN_UNAVAILABLE = 47,
  KORCLIENT_SUBCODE_CLIENT_USERNAME_IS_SHUTDOWN = 48,
  KORCLIENT_SUBCODE_DYNAMIC_CLIENTS_NOT_ALLOWED = 49,
  KORCLIENT_SUBCODE_CLIENT_NAME_ALREADY_IN_USE = 50,
  KORCLIENT_SUBCODE_CACHE_NO_DATA = 51,
  KORCLIENT_SUBCODE_CACHE_SUSPECT_DATA = 52,
  KORCLIENT_SUBCODE_CACHE_ERROR_RESPONSE = 53,
  KORCLIENT_SUBCODE_CACHE_INVALID_SESSION = 54,
  KORCLIENT_SUBCODE_CACHE_TIMEOUT = 55,
  KORCLIENT_SUBCODE_CACHE_LIVEDATA_FULFILL = 56,
  KORCLIENT_SUBCODE_CACHE_ALREADY_IN_PROGRESS = 57,
  KORCLIENT_SUBCODE_MISSING_REPLY_TO = 58,
  KORCLIENT_SUBCODE_CANNOT_BIND_TO_QUEUE = 59,
  KORCLIENT_SUBCODE_INVALID_TOPIC_NAME_FOR_TE = 60,
  KORCLIENT_SUBCODE_UNKNOWN_QUEUE_NAME = 61,
  KORCLIENT_SUBCODE_UNKNOWN_TE_NAME = 62,
  KORCLIENT_SUBCODE_MAX_CLIENTS_FOR_QUEUE = 63,
  KORCLIENT_SUBCODE_MAX_CLIENTS_FOR_TE = 64,
  KORCLIENT_SUBCODE_UNEXPECTED_UNBIND = 65,
  KORCLIENT_SUBCODE_QUEUE_NOT_FOUND = 66,
  KORCLIENT_SUBCODE_CLIENT_ACL_DENIED = 67,
  KORCLIENT_SUBCODE_SUBSCRIPTION_ACL_DENIED = 68,
  KORCLIENT_SUBCODE_PUBLISH_ACL_DENIED = 69,
  KORCLIENT_SUBCODE_DELIVER_TO_ONE_INVALID = 70,
  KORCLIENT_SUBCODE_SPOOL_OVER_QUOTA = 71,
  KORCLIENT_SUBCODE_QUEUE_SHUTDOWN = 72,
  KORCLIENT_SUBCODE_TE_SHUTDOWN = 73,
  KORCLIENT_SUBCODE_NO_MORE_NON_DURABLE_QUEUE_OR_TE = 74,
  KORCLIENT_SUBCODE_ENDPOINT_ALREADY_EXISTS = 75,
  KORCLIENT_SUBCODE_PERMISSION_NOT_ALLOWED = 76,
  KORCLIENT_SUBCODE_INVALID_SELECTOR = 77,
  KORCLIENT_SUBCODE_MAX_MESSAGE_USAGE_EXCEEDED = 78,
  KORCLIENT_SUBCODE_ENDPOINT_PROPERTY_MISMATCH = 79,
  KORCLIENT_SUBCODE_SUBSCRIPTION_MANAGER_DENIED = 80,
  KORCLIENT_SUBCODE_UNKNOWN_CLIENT_NAME = 81,
  KORCLIENT_SUBCODE_QUOTA_OUT_OF_RANGE = 82,
  KORCLIENT_SUBCODE_SUBSCRIPTION_ATTRIBUTES_CONFLICT = 83,
  KORCLIENT_SUBCODE_INVALID_KWP_MESSAGE = 84,
  KORCLIENT_SUBCODE_NO_LOCAL_NOT_SUPPORTED = 85,
  KORCLIENT_SUBCODE_UNSUBSCRIBE_NOT_ALLOWED_CLIENTS_BOUND = 86,
  KORCLIENT_SUBCODE_CANNOT_BLOCK_IN_CONTEXT = 87,
  KORCLIENT_SUBCODE_FLOW_ACTIVE_FLOW_INDICATION_UNSUPPORTED = 88,
  KORCLIENT_SUBCODE_UNRESOLVED_HOST = 89,
  KORCLIENT_SUBCODE_CUT_THROUGH_UNSUPPORTED = 90,
  KORCLIENT_SUBCODE_CUT_THROUGH_ALREADY_BOUND = 91,
  KORCLIENT_SUBCODE_CUT_THROUGH_INCOMPATIBLE_WITH_SESSION = 92,
  KORCLIENT_SUBCODE_INVALID_FLOW_OPERATION = 93,
  KORCLIENT_SUBCODE_UNKNOWN_FLOW_NAME = 94,
  KORCLIENT_SUBCODE_REPLICATION_IS_STANDBY = 95,
  KORCLIENT_SUBCODE_LOW_PRIORITY_MSG_CONGESTION = 96,
  KORCLIENT_SUBCODE_LIBRARY_NOT_LOADED = 97,
  KORCLIENT_SUBCODE_FAILED_LOADING_TRUSTSTORE = 98,
  KORCLIENT_SUBCODE_UNTRUSTED_CERTIFICATE = 99,
  KORCLIENT_SUBCODE_UNTRUSTED_COMMONNAME = 100,
  KORCLIENT_SUBCODE_CERTIFICATE_DATE_INVALID = 101,
  KORCLIENT_SUBCODE_FAILED_LOADING_CERTIFICATE_AND_KEY = 102,
  KORCLIENT_SUBCODE_BASIC_AUTHENTICATION_IS_SHUTDOWN = 103,
  KORCLIENT_SUBCODE_CLIENT_CERTIFICATE_AUTHENTICATION_IS_SHUTDOWN = 104,
  KORCLIENT_SUBCODE_UNTRUSTED_CLIENT_CERTIFICATE = 105,
  KORCLIENT_SUBCODE_CLIENT_CERTIFICATE_DATE_INVALID = 106,
  KORCLIENT_SUBCODE_CACHE_REQUEST_CANCELLED = 107,
  KORCLIENT_SUBCODE_DELIVERY_MODE_UNSUPPORTED = 108,
  KORCLIENT_SUBCODE_PUBLISHER_NOT_CREATED = 109,
  KORCLIENT_SUBCODE_FLOW_UNBOUND = 110,
  KORCLIENT_SUBCODE_INVALID_TRANSACTED_SESSION_ID = 111,
  KORCLIENT_SUBCODE_INVALID_TRANSACTION_ID = 112,
  KORCLIENT_SUBCODE_MAX_TRANSACTED_SESSIONS_EXCEEDED = 113,
  KORCLIENT_SUBCODE_TRANSACTED_SESSION_NAME_IN_USE = 114,
  KORCLIENT_SUBCODE_SERVICE_UNAVAILABLE = 115,
  KORCLIENT_SUBCODE_NO_TRANSACTION_STARTED = 116,
  KORCLIENT_SUBCODE_PUBLISHER_NOT_ESTABLISHED = 117,
  KORCLIENT_SUBCODE_MESSAGE_PUBLISH_FAILURE = 118,
  KORCLIENT_SUBCODE_TRANSACTION_FAILURE = 119,
  KORCLIENT_SUBCODE_MESSAGE_CONSUME_FAILURE = 120,
  KORCLIENT_SUBCODE_ENDPOINT_MODIFIED = 121,
  KORCLIENT_SUBCODE_INVALID_CONNECTION_OWNER = 122,
  KORCLIENT_SUBCODE_KERBEROS_AUTHENTICATION_IS_SHUTDOWN = 123,
  KORCLIENT_SUBCODE_COMMIT_OR_ROLLBACK_IN_PROGRESS = 124,
  KORCLIENT_SUBCODE_UNBIND_RESPONSE_LOST = 125,
  KORCLIENT_SUBCODE_MAX_TRANSACTIONS_EXCEEDED = 126,
  KORCLIENT_SUBCODE_COMMIT_STATUS_UNKNOWN = 127,
  KORCLIENT_SUBCODE_PROXY_AUTH_REQUIRED = 128,
  KORCLIENT_SUBCODE_PROXY_AUTH_FAILURE = 129,
  KORCLIENT_SUBCODE_NO_SUBSCRIPTION_MATCH = 130,
  KORCLIENT_SUBCODE_SUBSCRIPTION_MATCH_ERROR = 131,
  KORCLIENT_SUBCODE_SELECTOR_MATCH_ERROR = 132,
  KORCLIENT_SUBCODE_REPLAY_NOT_SUPPORTED = 133,
  KORCLIENT_SUBCODE_REPLAY_DISABLED = 134,
  KORCLIENT_SUBCODE_CLIENT_INITIATED_REPLAY_NON_EXCLUSIVE_NOT_ALLOWED = 135,
  KORCLIENT_SUBCODE_CLIENT_INITIATED_REPLAY_INACTIVE_FLOW_NOT_ALLOWED = 136,
  KORCLIENT_SUBCODE_CLIENT_INITIATED_REPLAY_BROWSER_FLOW_NOT_ALLOWED = 137,
  KORCLIENT_SUBCODE_REPLAY_TEMPORARY_NOT_SUPPORTED = 138,
  KORCLIENT_SUBCODE_UNKNOWN_START_LOCATION_TYPE = 139,
  KORCLIENT_SUBCODE_REPLAY_MESSAGE_UNAVAILABLE = 140,
  KORCLIENT_SUBCODE_REPLAY_STARTED = 141,
  KORCLIENT_SUBCODE_REPLAY_CANCELLED = 142,
  KORCLIENT_SUBCODE_REPLAY_START_TIME_NOT_AVAILABLE = 143,
  KORCLIENT_SUBCODE_REPLAY_MESSAGE_REJECTED = 144,
  KORCLIENT_SUBCODE_REPLAY_LOG_MODIFIED = 145,
  KORCLIENT_SUBCODE_MISMATCHED_ENDPOINT_ERROR_ID = 146,
  KORCLIENT_SUBCODE_OUT_OF_REPLAY_RESOURCES = 147,
  KORCLIENT_SUBCODE_TOPIC_OR_SELECTOR_MODIFIED_ON_DURABLE_TOPIC_ENDPOINT = 148,
  KORCLIENT_SUBCODE_REPLAY_FAILED = 149,
  KORCLIENT_SUBCODE_COMPRESSED_SSL_NOT_SUPPORTED = 150,
  KORCLIENT_SUBCODE_SHARED_SUBSCRIPTIONS_NOT_SUPPORTED = 151,
  KORCLIENT_SUBCODE_SHARED_SUBSCRIPTIONS_NOT_ALLOWED = 152,
  KORCLIENT_SUBCODE_SHARED_SUBSCRIPTIONS_ENDPOINT_NOT_ALLOWED = 153,
  KORCLIENT_SUBCODE_OBJECT_DESTROYED = 154,
  KORCLIENT_SUBCODE_DELIVERY_COUNT_NOT_SUPPORTED = 155,
  KORCLIENT_SUBCODE_REPLAY_START_MESSAGE_UNAVAILABLE = 156,
  KORCLIENT_SUBCODE_MESSAGE_ID_NOT_COMPARABLE = 157,
  KORCLIENT_SUBCODE_REPLAY_ANONYMOUS_NOT_SUPPORTED = 158,
  KORCLIENT_SUBCODE_BROWSING_NOT_SUPPORTED_ON_PARTITIONED_QUEUE = 159,
  KORCLIENT_SUBCODE_SELECTORS_NOT_SUPPORTED_ON_PARTITIONED_QUEUE = 160,
  KORCLIENT_SUBCODE_SYNC_REPLICATION_INELIGIBLE = 161,
  KORCLIENT_SUBCODE_ENDPOINT_SHUTDOWN = 162,
  KORCLIENT_SUBCODE_AD_APP_ACK_FAILED_NOT_SUPPORTED = 163,
  KORCLIENT_SUBCODE_INVALID_DURABILITY = 164,
  /* older spellings of three topic-endpoint codes */
  KORCLIENT_SUBCODE_INVALID_TOPIC_NAME_FOR_DTE = KORCLIENT_SUBCODE_INVALID_TOPIC_NAME_FOR_TE,
  KORCLIENT_SUBCODE_UNKNOWN_DTE_NAME = KORCLIENT_SUBCODE_UNKNOWN_TE_NAME,
  KORCLIENT_SUBCODE_MAX_CLIENTS_FOR_DTE = KORCLIENT_SUBCODE_MAX_CLIENTS_FOR_TE
} korClient_subCode_t;

/* Number of sub-codes: valid values are 0 to KORCLIENT_SUBCODE_COUNT - 1. */
#define KORCLIENT_SUBCODE_COUNT 165

/* The router's response code that came with a failure, or 0. */
typedef uint32_t korClient_session_responseCode_t;

/* A thread's last-error record (one per thread, read with korClient_getLastErrorInfo()). */
#define KORCLIENT_ERRORINFO_STR_SIZE 256
typedef struct korClient_errorInfo {
  korClient_subCode_t subCode;                   /* what went wrong */
  korClient_session_responseCode_t responseCode; /* the router's response code, or 0 */
  char errorStr[KORCLIENT_ERRORINFO_STR_SIZE];   /* NUL-terminated text, at most 255 characters */
} korClient_errorInfo_t, *korClient_errorInfo_pt;

/* Name of a sub-code ("KORCLIENT_SUBCODE_..."; for the three values with two names, the
 * TE spelling), or "Unknown (<value>)" for any other value. The text is constant, except
 * for an unknown value, whose text lives in a per-thread buffer until the next such call. */
KORCLIENT_DLL_EXPORT const char *korClient_subCodeToString(korClient_subCode_t subCode);

/* Text of a return code ("Ok", "Would block", ... "Fail"), or "Unknown (<value>)". */
KORCLIENT_DLL_EXPORT const char *korClient_returnCodeToString(korClient_returnCode_t returnCode);

/* ==== opaque handles and shared types ==== */

/* Fixed-width basic types used throughout the interface. */
typedef uint8_t korClient_uint8_t;
typedef int8_t korClient_int8_t;
typedef uint16_t korClient_uint16_t;
typedef int16_t korClient_int16_t;
typedef uint32_t korClient_uint32_t;
typedef int32_t korClient_int32_t;
typedef uint64_t korClient_uint64_t;
typedef int64_t korClient_int64_t;
typedef uint8_t korClient_bool_t; /* 0 false, 1 true */
typedef wint_t korClient_wchar_t; /* a character field carries 16 bits of it */

/* Opaque handles. Each holds a 32-bit value that the library resolves through its handle
 * table, so a stale or wrongly typed handle is detected instead of being followed. */
typedef void *korClient_opaqueContext_pt;
typedef void *korClient_opaqueSession_pt;
typedef void *korClient_opaqueFlow_pt;
typedef void *korClient_opaqueMsg_pt;
typedef void *korClient_opaqueContainer_pt;
typedef void *korClient_opaqueCacheSession_pt;
typedef void *korClient_opaqueTransactedSession_pt;
/* A data block is known by its address, not by a handle. */
typedef void *korClient_opaqueDatablock_pt;
/* Where a call returns a pointer into library memory (a void ** argument). */
typedef void **korClient_opaquePointer_pt;

/* A NULL-terminated array of alternating property names and values, all C strings. */
typedef const char **korClient_propertyArray_pt;

/* Log levels: a line is written when its level is at or below the category's filter level. */
typedef enum korClient_log_level KORCLIENT_ENUM_INT {
  KORCLIENT_LOG_EMERGENCY = 0,
  KORCLIENT_LOG_ALERT = 1,
  KORCLIENT_LOG_CRITICAL = 2,
  KORCLIENT_LOG_ERROR = 3,
  KORCLIENT_LOG_WARNING = 4,
  KORCLIENT_LOG_NOTICE = 5,
  KORCLIENT_LOG_INFO = 6,
  KORCLIENT_LOG_DEBUG = 7
} korClient_log_level_t;

/* Log categories: the library's own lines (SDK) and lines logged for the application (APP);
 * ALL names both when setting a filter. */
typedef enum korClient_log_category KORCLIENT_ENUM_INT {
  KORCLIENT_LOG_CATEGORY_ALL = 0,
  KORCLIENT_LOG_CATEGORY_SDK = 1,
  KORCLIENT_LOG_CATEGORY_APP = 2
} korClient_log_category_t;

/* Descriptor event bits. */
typedef korClient_uint32_t korClient_fdEvent_t;
#define KORCLIENT_FD_EVENT_READ ((korClient_fdEvent_t)0x01)  /* readable */
#define KORCLIENT_FD_EVENT_WRITE ((korClient_fdEvent_t)0x02) /* writable */
#define KORCLIENT_FD_EVENT_RESUMEREAD                                                                                  \
  ((korClient_fdEvent_t)0x04) /* read again: bytes are already buffered above the descriptor */
#define KORCLIENT_FD_EVENT_ERROR ((korClient_fdEvent_t)0x08) /* the transport connection could not be made or failed */
#define KORCLIENT_FD_EVENT_ALL (KORCLIENT_FD_EVENT_READ | KORCLIENT_FD_EVENT_WRITE)

/* Called by a context's event loop when a watched descriptor is ready. */
typedef void (*korClient_context_fdCallbackFunc_t)(korClient_opaqueContext_pt opaqueContext_p, int fd,
                                                   korClient_fdEvent_t events, void *user_p);

/* A context timer id: entry index in the low 24 bits, a sequence number above. */
typedef korClient_uint32_t korClient_context_timerId_t;
#define KORCLIENT_CONTEXT_TIMER_ID_INVALID ((korClient_context_timerId_t)0xffffffffu)

/* One part of a message, or one buffer handed to or from the library: pointer and length. */
typedef struct korClient_bufInfo {
  void *buf_p;
  korClient_uint32_t bufSize; /* 0: the part is empty */
} korClient_bufInfo_t, *korClient_bufInfo_pt;

/* The public parts of a message, indexes into its array of korClient_bufInfo_t. */
typedef enum korClient_bufInfo_index KORCLIENT_ENUM_INT {
  KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART = 0,
  KORCLIENT_BUFINFO_TOPIC_PART = 1,
  KORCLIENT_BUFINFO_CONSUMER_ID_PART = 2,
  KORCLIENT_BUFINFO_USER_DATA_PART = 3,
  KORCLIENT_BUFINFO_XML_PART = 4,
  KORCLIENT_BUFINFO_CORRELATION_TAG_PART = 5,
  KORCLIENT_BUFINFO_QUEUENAME_PART = 6,
  KORCLIENT_BUFINFO_USER_PROPERTY_PART = 7,
  KORCLIENT_BUFINFO_MAX_PARTS = 8
} korClient_bufInfo_index_t;

/* A guaranteed message id. */
typedef korClient_uint64_t korClient_msgId_t;

/* Receive information passed to the older receive callback form. */
typedef struct korClient_session_rxCallbackInfo {
  korClient_uint32_t flags;
  korClient_msgId_t msgId;
  korClient_uint64_t rcvTimestamp; /* milliseconds; 0 when not known */
} korClient_session_rxCallbackInfo_t, *korClient_session_rxCallbackInfo_pt;

/* Destination kinds. */
typedef enum korClient_destinationType KORCLIENT_ENUM_INT {
  KORCLIENT_NULL_DESTINATION = -1,
  KORCLIENT_TOPIC_DESTINATION = 0,
  KORCLIENT_QUEUE_DESTINATION = 1,
  KORCLIENT_TOPIC_TEMP_DESTINATION = 2,
  KORCLIENT_QUEUE_TEMP_DESTINATION = 3
} korClient_destinationType_t;

/* Longest destination name, without its NUL. */
#define KORCLIENT_DESTINATION_MAX_NAME_LEN 250

/* A destination: kind and NUL-terminated name. Calls that take one also take its size,
 * which must be sizeof(korClient_destination_t). */
typedef struct korClient_destination {
  korClient_destinationType_t destType;
  const char *dest;
} korClient_destination_t, *korClient_destination_pt;

/* The type of one structured-data field. */
typedef enum korClient_fieldType KORCLIENT_ENUM_INT {
  KORCLIENT_BOOL = 0,
  KORCLIENT_UINT8 = 1,
  KORCLIENT_INT8 = 2,
  KORCLIENT_UINT16 = 3,
  KORCLIENT_INT16 = 4,
  KORCLIENT_UINT32 = 5,
  KORCLIENT_INT32 = 6,
  KORCLIENT_UINT64 = 7,
  KORCLIENT_INT64 = 8,
  KORCLIENT_WCHAR = 9,
  KORCLIENT_STRING = 10,
  KORCLIENT_BYTEARRAY = 11,
  KORCLIENT_FLOAT = 12,
  KORCLIENT_DOUBLE = 13,
  KORCLIENT_MAP = 14,
  KORCLIENT_STREAM = 15,
  KORCLIENT_NULL = 16,
  KORCLIENT_DESTINATION = 17,
  KORCLIENT_KWP = 18,
  KORCLIENT_UNKNOWN = -1
} korClient_fieldType_t;

/* One typed field value. Pointers point into the encoding the field was read from and stay
 * valid while that encoding is neither changed nor released. Calls that take one also take
 * its size, which must be sizeof(korClient_field_t). */
typedef struct korClient_field {
  korClient_fieldType_t type;
  korClient_uint32_t length;
  union {
    korClient_bool_t boolean;
    korClient_uint8_t uint8;
    korClient_int8_t int8;
    korClient_uint16_t uint16;
    korClient_int16_t int16;
    korClient_uint32_t uint32;
    korClient_int32_t int32;
    korClient_uint64_t uint64;
    korClient_int64_t int64;
    korClient_wchar_t wchar;
    float float32;
    double float64;
    const char *string;
    korClient_uint8_t *bytearray;
    korClient_uint8_t *kwp;
    korClient_destination_t dest;
    korClient_opaqueContainer_pt map;
    korClient_opaqueContainer_pt stream;
    korClient_uint8_t *unknownField; /* the unknown field's whole encoding, type byte first */
  } value;
} korClient_field_t, *korClient_field_pt;

/* A replication group message id: an 8-byte origin then an 8-byte message number, both
 * big-endian. */
typedef struct korClient_replicationGroupMessageId {
  korClient_uint8_t replicationGroupMessageId[16];
} korClient_replicationGroupMessageId_t, *korClient_replicationGroupMessageId_pt;

/* What a receive callback returns: whether the library frees the message (OK) or the
 * application keeps it and frees it itself later (TAKE_MSG). */
typedef enum korClient_rxMsgCallback_returnCode KORCLIENT_ENUM_INT {
  KORCLIENT_CALLBACK_OK = 0,
  KORCLIENT_CALLBACK_TAKE_MSG = 1
} korClient_rxMsgCallback_returnCode_t;

/* Subscribe flags of the session and flow subscribe calls. */
typedef korClient_uint32_t korClient_subscribeFlags_t;
#define KORCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM                                                                       \
  ((korClient_subscribeFlags_t)0x02) /* block until the router confirms */
#define KORCLIENT_SUBSCRIBE_FLAGS_RX_ALL_DELIVER_TO_ONE                                                                \
  ((korClient_subscribeFlags_t)0x04) /* receive every deliver-to-one message */
#define KORCLIENT_SUBSCRIBE_FLAGS_LOCAL_DISPATCH_ONLY                                                                  \
  ((korClient_subscribeFlags_t)0x08) /* register the callback only; tell the router nothing */
#define KORCLIENT_SUBSCRIBE_FLAGS_REQUEST_CONFIRM                                                                      \
  ((korClient_subscribeFlags_t)0x10) /* return IN_PROGRESS; the answer comes as an event */

/* How a per-topic receive registration is dispatched. */
typedef enum korClient_dispatchType KORCLIENT_ENUM_INT {
  KORCLIENT_DISPATCH_TYPE_CALLBACK = 1
} korClient_dispatchType_t;

/* ==== library start-up, cleanup, last error, log and version ==== */

/* What an application log callback receives: the complete line with its prefix. */
typedef struct korClient_log_callbackInfo {
  korClient_log_category_t category;
  korClient_log_level_t level;
  const char *msg_p;
} korClient_log_callbackInfo_t, *korClient_log_callbackInfo_pt;

/*
 * An application log callback. It may call any function of the library, on any thread it is
 * called on: start-up and cleanup (korClient_initialize, korClient_cleanup), contexts
 * (korClient_context_create, korClient_context_destroy, descriptor registration, timers),
 * messages, the log settings, the last error. The library never calls it while it holds a
 * lock of its own that such calls take (the start-up lock, the global lock, a context's lock
 * and its timer lock): a line logged under one of them reaches the callback once the lock has
 * been released, before the call that logged it returns.
 * - Lines the library logs on the callback's own thread while the callback runs (because the
 *   callback called it) are not passed to the callback; they are dropped.
 * - The callback runs without the log's lock held, so it is called on several threads at once
 *   when they log at the same time; it must be safe for that. It must not wait for another
 *   thread that is itself inside the callback.
 * - korClient_log_setCallback and korClient_log_unsetCallback return only once every call of
 *   the old callback under way on other threads has returned; after that it is not called
 *   again. Called from within the callback, they do not wait for the caller's own call.
 * - msg_p is valid only during the call.
 */
typedef void (*korClient_log_callbackFunc_t)(korClient_log_callbackInfo_pt logInfo_p, void *user_p);

/* The library's version texts. */
typedef struct korClient_version_info {
  const char *version_p;
  const char *dateTime_p;
  const char *variant_p;
} korClient_version_info_t, *korClient_version_info_pt;

/* Thread hooks: every thread the library creates calls the attach hook first and the
 * detach hook last. */
typedef korClient_returnCode_t (*korClient_globalCallbackFunc_t)(void *user_p);
typedef struct korClient_globalCallbackFuncInfo {
  korClient_globalCallbackFunc_t func_p;
  void *user_p;
} korClient_globalCallbackFuncInfo_t;
typedef struct korClient_globalCallbacks {
  korClient_globalCallbackFuncInfo_t attachCurrentThreadInfo;
  korClient_globalCallbackFuncInfo_t detachCurrentThreadInfo;
} korClient_globalCallbacks_t, *korClient_globalCallbacks_pt;

/* A random (version 4) UUID, 16 bytes; the multi-byte fields are in host byte order. */
typedef struct korClient_uuid {
  korClient_uint32_t timeLow;
  korClient_uint16_t timeMid;
  korClient_uint16_t timeHiAndVersion;
  korClient_uint8_t clockSeqHiAndReserved;
  korClient_uint8_t clockSeqLow;
  korClient_uint8_t node[6];
} korClient_uuid_t;

/* Starts the library (reference counted). initialLogLevel sets both log filters; props is NULL
 * or a NULL-terminated array of "GLOBAL_" name/value pairs; callbacks_p is NULL or the thread
 * hooks. A later call only counts the start-up and ignores its arguments. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_initializeExt(korClient_log_level_t initialLogLevel,
                                                                    korClient_propertyArray_pt props,
                                                                    const korClient_globalCallbacks_t *callbacks_p);
/* The same without thread hooks. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_initialize(korClient_log_level_t initialLogLevel,
                                                                 korClient_propertyArray_pt props);
/* Uncounts one start-up; the last one destroys every context and tears the library down. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_cleanup(void);

/* Random version-4 UUIDs. The text form is 36 lower-case characters and a NUL (37 bytes). */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_generateUUID(korClient_uuid_t *uuid_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_generateUUIDString(char *buf_p, size_t bufferSize);
/* Writes prefix_p followed by a UUID text. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_appendUUIDString(const char *prefix_p, char *buf_p,
                                                                       size_t bufferSize);

/* The calling thread's last-error record (never NULL). */
KORCLIENT_DLL_EXPORT korClient_errorInfo_pt korClient_getLastErrorInfo(void);
/* Clears the calling thread's last-error record. */
KORCLIENT_DLL_EXPORT void korClient_resetLastErrorInfo(void);

/* Sets the filter of one category, or of both with KORCLIENT_LOG_CATEGORY_ALL. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_log_setFilterLevel(korClient_log_category_t category,
                                                                         korClient_log_level_t level);
/* Every log line goes to the callback (NULL removes it); it may be set before start-up. What
 * the callback may do is described at korClient_log_callbackFunc_t. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_log_setCallback(korClient_log_callbackFunc_t callback_p,
                                                                      void *user_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_log_unsetCallback(void);
/* Log lines go to this file (truncated on open), or to standard error for NULL or "". */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_log_setFile(const char *logFileName_p);
KORCLIENT_DLL_EXPORT const char *korClient_log_levelToString(korClient_log_level_t level);
KORCLIENT_DLL_EXPORT const char *korClient_log_categoryToString(korClient_log_category_t category);

/* Hands out the library's version record. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_version_get(korClient_version_info_pt *version_p);

/* ==== packet capture ==== */

/* What a capture does when its ring buffer has no room for a record. */
typedef enum _korClient_pcap_fullaction KORCLIENT_ENUM_INT {
  KORCLIENT_PCAP_DISCARD = 0, /* keep only the record's 16-byte header (its length 0) */
  KORCLIENT_PCAP_STOP = 1     /* end the capture */
} _korClient_pcap_fullaction_t;

/* Records every KWP message the process's sessions send or receive, one pcap record each, in a
 * classic pcap file (Ethernet link type) that standard packet tools read. The file holds logins
 * and payloads as they travel inside TLS, so it is created readable by its owner only, never
 * through a symbolic link. filename_p: at most 255 characters, NULL or "" for "dravik.pcap" in
 * the working directory. bufferSize: bytes of the ring between the senders and the writer
 * thread. snapLen: the longest record, its 14-byte Ethernet header included; 1 to 13 keep part
 * of that header only, 0 means 262144. One capture per process. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_startPcap(const char *filename_p, korClient_uint32_t bufferSize,
                                                                _korClient_pcap_fullaction_t fullAction,
                                                                korClient_uint32_t snapLen);
/* Stops the capture and closes its file; nothing happens when none runs. */
KORCLIENT_DLL_EXPORT void korClient_stopPcap(void);

/* ==== contexts, descriptors and timers ==== */

/* Context property names ("CONTEXT_" prefix, compared without regard to case). */
#define KORCLIENT_CONTEXT_PROP_TIME_RES_MS "CONTEXT_TIME_RES_MS"         /* timer tick, 10..10000 ms, default 50 */
#define KORCLIENT_CONTEXT_PROP_CREATE_THREAD "CONTEXT_CREATE_THREAD"     /* non-zero: the context runs its own thread */
#define KORCLIENT_CONTEXT_PROP_THREAD_AFFINITY "CONTEXT_THREAD_AFFINITY" /* CPU mask of the context thread */
#define KORCLIENT_CONTEXT_PROP_THREAD_AFFINITY_CPU_LIST "CONTEXT_THREAD_AFFINITY_CPU_LIST"
#define KORCLIENT_CONTEXT_PROP_IPC_SHM_THREAD_AFFINITY "CONTEXT_IPC_SHM_THREAD_AFFINITY"
#define KORCLIENT_CONTEXT_PROP_IPC_SHM_THREAD_AFFINITY_CPU_LIST "CONTEXT_IPC_SHM_THREAD_AFFINITY_CPU_LIST"
#define KORCLIENT_CONTEXT_PROP_IPC_SHM_SPIN "CONTEXT_IPC_SHM_SPIN"                   /* -1: no semaphore, poll */
#define KORCLIENT_CONTEXT_PROP_INTER_THREAD_PROTOCOL "CONTEXT_INTER_THREAD_PROTOCOL" /* "UDP" (default) or "TCP" */
#define KORCLIENT_CONTEXT_PROP_CMD_WAIT_TIME_MS "CONTEXT_CMD_WAIT_TIME_MS"           /* at least 5000, default 10000 */
#define KORCLIENT_CONTEXT_PROP_MAX_FLOWS "CONTEXT_MAX_FLOWS"                         /* accepted and ignored */
#define KORCLIENT_CONTEXT_PROP_MAX_APP_TIMERS "CONTEXT_MAX_APP_TIMERS"               /* accepted and ignored */
#define KORCLIENT_CONTEXT_PROP_MAX_APP_FDS "CONTEXT_MAX_APP_FDS"                     /* accepted and ignored */
#define KORCLIENT_CONTEXT_PROP_MAX_SESSIONS "CONTEXT_MAX_SESSIONS"                   /* accepted and ignored */
#define KORCLIENT_CONTEXT_PROP_MULTI_THREAD "CONTEXT_MULTI_THREAD"                   /* accepted and ignored */

/* An application that runs its own descriptor loop gives the context a pair of functions;
 * the context then watches no descriptor itself and hands every registration to them. */
typedef korClient_returnCode_t (*korClient_context_registerFdFunc_t)(void *user_p, int fd, korClient_fdEvent_t events,
                                                                     korClient_context_fdCallbackFunc_t callback_p,
                                                                     void *callbackUser_p);
typedef korClient_returnCode_t (*korClient_context_unregisterFdFunc_t)(void *user_p, int fd,
                                                                       korClient_fdEvent_t events);

typedef struct korClient_context_createRegisterFdFuncInfo {
  korClient_context_registerFdFunc_t regFdFunc_p;     /* NULL, or the application's registration */
  korClient_context_unregisterFdFunc_t unregFdFunc_p; /* NULL, or the application's unregistration */
  void *user_p;                                       /* passed to both */
} korClient_context_createRegisterFdFuncInfo_t;

/* Passed to korClient_context_create with its size (sizeof of this record). */
typedef struct korClient_context_createFuncInfo {
  korClient_context_createRegisterFdFuncInfo_t regFdInfo;
} korClient_context_createFuncInfo_t, *korClient_context_createFuncInfo_pt;

#define KORCLIENT_CONTEXT_CREATEFUNC_INITIALIZER                                                                       \
  {                                                                                                                    \
    {                                                                                                                  \
      NULL, NULL, NULL                                                                                                 \
    }                                                                                                                  \
  }

typedef enum korClient_context_timerMode KORCLIENT_ENUM_INT {
  KORCLIENT_CONTEXT_TIMER_ONE_SHOT = 0, /* fires once */
  KORCLIENT_CONTEXT_TIMER_REPEAT = 1    /* fires every period until stopped */
} korClient_context_timerMode_t;

/* Runs on the context thread when a timer expires. */
typedef void (*korClient_context_timerCallbackFunc_t)(korClient_opaqueContext_pt opaqueContext_p, void *user_p);

/* Creates a context from "CONTEXT_" properties (NULL-terminated name/value pairs, or NULL). */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_context_create(korClient_propertyArray_pt props,
                                                                     korClient_opaqueContext_pt *opaqueContext_p,
                                                                     korClient_context_createFuncInfo_t *funcInfo_p,
                                                                     size_t funcInfoSize);
/* Destroys a context, its sessions and its thread; clears *opaqueContext_p on success.
 * Called from a callback on the context's own thread, the final release of the context
 * happens when that thread leaves its current loop pass. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_context_destroy(korClient_opaqueContext_pt *opaqueContext_p);
/* One pass of the event loop for a context without its own thread; wait: wait up to one
 * timer tick for events (true) or only poll (false, returns KORCLIENT_NOEVENT when idle). */
KORCLIENT_DLL_EXPORT korClient_returnCode_t
korClient_context_processEventsWait(korClient_opaqueContext_pt opaqueContext, korClient_bool_t wait);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_context_processEvents(korClient_opaqueContext_pt opaqueContext);
/* Watches fd for events (READ, WRITE or both) and calls callback_p on the context thread. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t
korClient_context_registerForFdEvents(korClient_opaqueContext_pt opaqueContext, int fd, korClient_fdEvent_t events,
                                      korClient_context_fdCallbackFunc_t callback_p, void *user_p);
/* Stops watching fd for the given events; returns once the context thread has done so. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t
korClient_context_unregisterForFdEvents(korClient_opaqueContext_pt opaqueContext, int fd, korClient_fdEvent_t events);
/* Starts a timer; *timerId_p receives its id (KORCLIENT_CONTEXT_TIMER_ID_INVALID on failure). */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_context_startTimer(
  korClient_opaqueContext_pt opaqueContext, korClient_context_timerMode_t timerMode, korClient_uint32_t durationMs,
  korClient_context_timerCallbackFunc_t callback_p, void *user_p, korClient_context_timerId_t *timerId_p);
/* Stops the timer *timerId_p names and sets *timerId_p to KORCLIENT_CONTEXT_TIMER_ID_INVALID.
 * Called from another thread while the timer's callback runs, it returns once the callback
 * has finished, so the callback's data may be released afterwards. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_context_stopTimer(korClient_opaqueContext_pt opaqueContext,
                                                                        korClient_context_timerId_t *timerId_p);
/* Runs the timers once; for an application that drives a context from its own loop. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_context_timerTick(korClient_opaqueContext_pt opaqueContext);

/* ==== string and property utilities ==== */

/* Resolves C escapes (\\ \a \b \f \n \r \t \v, \xHH, three octal digits) of input_p into
 * output_p (outSize bytes, terminator included); output_p may be input_p. A sequence that is
 * no escape is copied as it is. An escape whose value is 0, or an output too small, fails and
 * leaves output_p empty. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_utils_unescapeString(const char *input_p, char *output_p,
                                                                           size_t outSize);

/* Called for each topic of a subscription list with its flags; anything but KORCLIENT_OK ends
 * the parse with that result. */
typedef korClient_returnCode_t (*korClient_utils_parseSubscriptionListCallbackFunc_t)(const char *topic_p,
                                                                                      korClient_subscribeFlags_t flags,
                                                                                      void *user_p);
/* Parses "topic[;flags],topic[;flags],..." (flags: numbers or RX_ALL_DTO joined by "|") and calls
 * callback_p for each topic, unescaped. flags bit 0x1: ";" is part of the topic; bit 0x2: topics
 * are not unescaped. info_p ends every failure text (for example "of SESSION_NON_IPC_PEER_SUB_LIST"). */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_utils_parseSubscriptionList(
  const char *input_p, korClient_utils_parseSubscriptionListCallbackFunc_t callback_p, void *user_p,
  korClient_uint32_t flags, const char *info_p);

/* The text to log for a property's value: "<hidden>" for secrets, the value with the user
 * information of proxies masked for a host list, "<Null Value>" for NULL, else the value. A
 * masked host list lives in a buffer of the calling thread until its next call. */
KORCLIENT_DLL_EXPORT const char *korClient_utils_dumpProperty(const char *property_p, const char *value_p);

/* ==== sessions ==== */

/* Session events, as korClient_session_eventCallbackInfo_t.sessionEvent. */
typedef enum korClient_session_event KORCLIENT_ENUM_INT {
  KORCLIENT_SESSION_EVENT_UP_NOTICE = 0,
  KORCLIENT_SESSION_EVENT_DOWN_ERROR = 1,
  KORCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR = 2,
  KORCLIENT_SESSION_EVENT_REJECTED_MSG_ERROR = 3,
  KORCLIENT_SESSION_EVENT_SUBSCRIPTION_ERROR = 4,
  KORCLIENT_SESSION_EVENT_RX_MSG_TOO_BIG_ERROR = 5,
  KORCLIENT_SESSION_EVENT_ACKNOWLEDGEMENT = 6,
  KORCLIENT_SESSION_EVENT_ASSURED_PUBLISHING_UP = 7,
  KORCLIENT_SESSION_EVENT_ASSURED_DELIVERY_DOWN = 8,
  KORCLIENT_SESSION_EVENT_TE_UNSUBSCRIBE_ERROR = 9,
  KORCLIENT_SESSION_EVENT_TE_UNSUBSCRIBE_OK = 10,
  KORCLIENT_SESSION_EVENT_CAN_SEND = 11,
  KORCLIENT_SESSION_EVENT_RECONNECTING_NOTICE = 12,
  KORCLIENT_SESSION_EVENT_RECONNECTED_NOTICE = 13,
  KORCLIENT_SESSION_EVENT_PROVISION_ERROR = 14,
  KORCLIENT_SESSION_EVENT_PROVISION_OK = 15,
  KORCLIENT_SESSION_EVENT_SUBSCRIPTION_OK = 16,
  KORCLIENT_SESSION_EVENT_VIRTUAL_ROUTER_NAME_CHANGED = 17,
  KORCLIENT_SESSION_EVENT_MODIFYPROP_OK = 18,
  KORCLIENT_SESSION_EVENT_MODIFYPROP_FAIL = 19,
  KORCLIENT_SESSION_EVENT_REPUBLISH_UNACKED_MESSAGES = 20,
  /* older names */
  KORCLIENT_SESSION_EVENT_ASSURED_CONNECT_FAILED = KORCLIENT_SESSION_EVENT_ASSURED_DELIVERY_DOWN,
  KORCLIENT_SESSION_EVENT_DTE_UNSUBSCRIBE_ERROR = KORCLIENT_SESSION_EVENT_TE_UNSUBSCRIBE_ERROR,
  KORCLIENT_SESSION_EVENT_DTE_UNSUBSCRIBE_OK = KORCLIENT_SESSION_EVENT_TE_UNSUBSCRIBE_OK
} korClient_session_event_t;

/* What the session event callback receives. */
typedef struct korClient_session_eventCallbackInfo {
  korClient_session_event_t sessionEvent;
  korClient_session_responseCode_t responseCode; /* the router's code, or 0 */
  const char *info_p;  /* a text (empty when none); for ACKNOWLEDGEMENT the correlation pointer of the send */
  void *correlation_p; /* the correlation pointer of the call that caused the event */
} korClient_session_eventCallbackInfo_t, *korClient_session_eventCallbackInfo_pt;

/* Session callbacks. */
typedef korClient_rxMsgCallback_returnCode_t (*korClient_session_rxMsgCallbackFunc_t)(
  korClient_opaqueSession_pt opaqueSession_p, korClient_opaqueMsg_pt msg_p, void *user_p);
typedef void (*korClient_session_eventCallbackFunc_t)(korClient_opaqueSession_pt opaqueSession_p,
                                                      korClient_session_eventCallbackInfo_pt eventInfo_p, void *user_p);
/* The older receive callback form: the message's parts and receive information; the
 * library keeps the message. Also used for flows. */
typedef void (*korClient_session_rxCallbackFunc_t)(korClient_opaqueSession_pt opaqueSession_p,
                                                   korClient_bufInfo_pt bufInfo_p,
                                                   korClient_session_rxCallbackInfo_pt rxInfo_p, void *user_p);

typedef struct korClient_session_createRxCallbackFuncInfo {
  korClient_session_rxCallbackFunc_t callback_p;
  void *user_p;
} korClient_session_createRxCallbackFuncInfo_t;
typedef struct korClient_session_createEventCallbackFuncInfo {
  korClient_session_eventCallbackFunc_t callback_p;
  void *user_p;
} korClient_session_createEventCallbackFuncInfo_t;
typedef struct korClient_session_createRxMsgCallbackFuncInfo {
  korClient_session_rxMsgCallbackFunc_t callback_p;
  void *user_p;
} korClient_session_createRxMsgCallbackFuncInfo_t;

/* The callbacks given to session creation, with its size: sizeof(korClient_session_createFuncInfo_t),
 * or the size of the older layout of its first two members. */
typedef struct korClient_session_createFuncInfo {
  korClient_session_createRxCallbackFuncInfo_t rxInfo; /* older receive callback; wins when set */
  korClient_session_createEventCallbackFuncInfo_t eventInfo;
  korClient_session_createRxMsgCallbackFuncInfo_t rxMsgInfo;
} korClient_session_createFuncInfo_t;

/* A receive callback for the messages of one topic subscription. */
typedef struct korClient_session_rxMsgDispatchFuncInfo {
  korClient_dispatchType_t dispatchType; /* KORCLIENT_DISPATCH_TYPE_CALLBACK */
  korClient_session_rxMsgCallbackFunc_t callback_p;
  void *user_p;
  void *rfu_p; /* unused; NULL */
} korClient_session_rxMsgDispatchFuncInfo_t;

/* ---- router capabilities, requests and replies, endpoints, client information ---- */

/* Router capability names ("SESSION_CAPABILITY_..." and "SESSION_PEER_...", compared without
 * regard to case), read with korClient_session_getCapability. */
#define KORCLIENT_SESSION_CAPABILITY_PUB_GUARANTEED "SESSION_CAPABILITY_PUB_GUARANTEED"
#define KORCLIENT_SESSION_CAPABILITY_SUB_FLOW_GUARANTEED "SESSION_CAPABILITY_SUB_FLOW_GUARANTEED"
#define KORCLIENT_SESSION_CAPABILITY_TEMP_ENDPOINT "SESSION_CAPABILITY_TEMP_ENDPOINT"
#define KORCLIENT_SESSION_CAPABILITY_COMPRESSION "SESSION_CAPABILITY_COMPRESSION"
#define KORCLIENT_SESSION_CAPABILITY_SELECTOR "SESSION_CAPABILITY_SELECTOR"
#define KORCLIENT_SESSION_CAPABILITY_ENDPOINT_MANAGEMENT "SESSION_CAPABILITY_ENDPOINT_MANAGEMENT"
#define KORCLIENT_SESSION_CAPABILITY_BROWSER "SESSION_CAPABILITY_BROWSER"
#define KORCLIENT_SESSION_CAPABILITY_JNDI "SESSION_CAPABILITY_JNDI"
#define KORCLIENT_SESSION_CAPABILITY_SUPPORTS_XPE_SUBSCRIPTIONS "SESSION_CAPABILITY_SUPPORTS_XPE_SUBSCRIPTIONS"
#define KORCLIENT_SESSION_CAPABILITY_ENDPOINT_MESSAGE_TTL "SESSION_CAPABILITY_ENDPOINT_MESSAGE_TTL"
#define KORCLIENT_SESSION_CAPABILITY_QUEUE_SUBSCRIPTIONS "SESSION_CAPABILITY_QUEUE_SUBSCRIPTIONS"
#define KORCLIENT_SESSION_CAPABILITY_IPC "SESSION_CAPABILITY_IPC"
#define KORCLIENT_SESSION_CAPABILITY_SUBSCRIPTION_MANAGER "SESSION_CAPABILITY_SUBSCRIPTION_MANAGER"
#define KORCLIENT_SESSION_CAPABILITY_MESSAGE_ELIDING "SESSION_CAPABILITY_MESSAGE_ELIDING"
#define KORCLIENT_SESSION_CAPABILITY_TRANSACTED_SESSION "SESSION_CAPABILITY_TRANSACTED_SESSION"
#define KORCLIENT_SESSION_CAPABILITY_NO_LOCAL "SESSION_CAPABILITY_NO_LOCAL"
#define KORCLIENT_SESSION_CAPABILITY_ACTIVE_FLOW_INDICATION "SESSION_CAPABILITY_ACTIVE_FLOW_INDICATION"
#define KORCLIENT_SESSION_CAPABILITY_PER_TOPIC_SEQUENCE_NUMBERING "SESSION_CAPABILITY_PER_TOPIC_SEQUENCE_NUMBERING"
#define KORCLIENT_SESSION_CAPABILITY_ENDPOINT_DISCARD_BEHAVIOR "SESSION_CAPABILITY_ENDPOINT_DISCARD_BEHAVIOR"
#define KORCLIENT_SESSION_CAPABILITY_CUT_THROUGH "SESSION_CAPABILITY_CUT_THROUGH"
#define KORCLIENT_SESSION_CAPABILITY_OPENMAMA "SESSION_CAPABILITY_OPENMAMA"
#define KORCLIENT_SESSION_CAPABILITY_MESSAGE_REPLAY "SESSION_CAPABILITY_MESSAGE_REPLAY"
#define KORCLIENT_SESSION_CAPABILITY_COMPRESSED_SSL "SESSION_CAPABILITY_COMPRESSED_SSL"
#define KORCLIENT_SESSION_CAPABILITY_LONG_SELECTORS "SESSION_CAPABILITY_LONG_SELECTORS"
#define KORCLIENT_SESSION_CAPABILITY_SHARED_SUBSCRIPTIONS "SESSION_CAPABILITY_SHARED_SUBSCRIPTIONS"
#define KORCLIENT_SESSION_CAPABILITY_BR_REPLAY_ERRORID "SESSION_CAPABILITY_BR_REPLAY_ERRORID"
#define KORCLIENT_SESSION_CAPABILITY_AD_APP_ACK_FAILED "SESSION_CAPABILITY_AD_APP_ACK_FAILED"
#define KORCLIENT_SESSION_CAPABILITY_VAR_LEN_EXT_PARAM "SESSION_CAPABILITY_VAR_LEN_EXT_PARAM"
#define KORCLIENT_SESSION_CAPABILITY_MAX_DIRECT_MSG_SIZE "SESSION_CAPABILITY_MAX_DIRECT_MSG_SIZE"
#define KORCLIENT_SESSION_CAPABILITY_MAX_GUARANTEED_MSG_SIZE "SESSION_CAPABILITY_MAX_GUARANTEED_MSG_SIZE"
#define KORCLIENT_SESSION_CAPABILITY_ADCTRL_VERSION_MIN "SESSION_CAPABILITY_ADCTRL_VERSION_MIN"
#define KORCLIENT_SESSION_CAPABILITY_ADCTRL_VERSION_MAX "SESSION_CAPABILITY_ADCTRL_VERSION_MAX"
#define KORCLIENT_SESSION_PEER_PORT_SPEED "SESSION_PEER_PORT_SPEED"
#define KORCLIENT_SESSION_PEER_PORT_TYPE "SESSION_PEER_PORT_TYPE"
#define KORCLIENT_SESSION_PEER_PLATFORM "SESSION_PEER_PLATFORM"
#define KORCLIENT_SESSION_PEER_SOFTWARE_VERSION "SESSION_PEER_SOFTWARE_VERSION"
#define KORCLIENT_SESSION_PEER_SOFTWARE_DATE "SESSION_PEER_SOFTWARE_DATE"
#define KORCLIENT_SESSION_PEER_ROUTER_NAME "SESSION_PEER_ROUTER_NAME"

/* Endpoint property names ("ENDPOINT_" prefix, compared without regard to case), for
 * provisioning and deprovisioning (pairs of other prefixes in the same array are skipped). */
#define KORCLIENT_ENDPOINT_PROP_NAME "ENDPOINT_NAME"             /* at most 250 characters */
#define KORCLIENT_ENDPOINT_PROP_ID "ENDPOINT_ID"                 /* 2 queue, 3 topic endpoint (the default) */
#define KORCLIENT_ENDPOINT_PROP_DURABLE "ENDPOINT_DURABLE"       /* provisioning needs 1, the default */
#define KORCLIENT_ENDPOINT_PROP_ACCESSTYPE "ENDPOINT_ACCESSTYPE" /* 1 exclusive, 0 non-exclusive */
#define KORCLIENT_ENDPOINT_PROP_RESPECTS_MSG_TTL "ENDPOINT_RESPECTS_MSG_TTL"
#define KORCLIENT_ENDPOINT_PROP_PERMISSION "ENDPOINT_PERMISSION" /* "n", "r", "c", "m" or "d" */
#define KORCLIENT_ENDPOINT_PROP_QUOTA_MB "ENDPOINT_QUOTA_MB"
#define KORCLIENT_ENDPOINT_PROP_MAXMSG_SIZE "ENDPOINT_MAXMSG_SIZE"
#define KORCLIENT_ENDPOINT_PROP_DISCARD_BEHAVIOR "ENDPOINT_DISCARD_BEHAVIOR"   /* 1 reject to sender, 2 discard */
#define KORCLIENT_ENDPOINT_PROP_MAXMSG_REDELIVERY "ENDPOINT_MAXMSG_REDELIVERY" /* 0 to 255 */

/* Provision flags: wait for the router's answer (else it comes as KORCLIENT_SESSION_EVENT_PROVISION_OK
 * or _PROVISION_ERROR with the correlation pointer); an endpoint that already exists (provisioning)
 * or is unknown (deprovisioning) counts as success. */
#define KORCLIENT_PROVISION_FLAGS_WAITFORCONFIRM 0x01u
#define KORCLIENT_PROVISION_FLAGS_IGNORE_EXIST_ERRORS 0x02u

/* Flags of a client-information update: 0 asynchronous (KORCLIENT_SESSION_EVENT_MODIFYPROP_OK or
 * _FAIL follows), or wait for the router's confirmation. */
typedef korClient_uint32_t korClient_modifyPropFlags_t;
#define KORCLIENT_MODIFYPROP_FLAGS_WAITFORCONFIRM 0x01u

/* What the router reported at the last login (before one: the initial values). A boolean
 * reads as KORCLIENT_BOOL, a number as KORCLIENT_UINT32, a text as KORCLIENT_STRING pointing
 * at the session's own copy. fieldSize: sizeof(korClient_field_t). */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_session_getCapability(korClient_opaqueSession_pt opaqueSession_p,
                                                                            const char *capabilityName_p,
                                                                            korClient_field_t *field_p,
                                                                            size_t fieldSize);
/* True only for a boolean capability that is on. */
KORCLIENT_DLL_EXPORT korClient_bool_t korClient_session_isCapable(korClient_opaqueSession_pt opaqueSession_p,
                                                                  const char *capabilityName_p);
/* Names of temporary destinations: "#P2P/TTMP/<virtual router>/<UUID>" and
 * "#P2P/QTMP/<virtual router>/<UUID>", once the session has logged in. A name that does not fit
 * the buffer (with its NUL) fails with KORCLIENT_SUBCODE_INSUFFICIENT_SPACE. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_session_createTemporaryTopicName(
  korClient_opaqueSession_pt opaqueSession_p, char *topicName_p, size_t length);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_session_createTemporaryQueueName(
  korClient_opaqueSession_pt opaqueSession_p, char *queueName_p, size_t length);
/* A queue's network name: durable "#P2P/QUE/<name>", else "#P2P/QTMP/<host id>/<name>" with the
 * session's virtual router name when hostId_p is NULL. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_createQueueNetworkName(const char *queueName_p,
                                                                             const char *hostId_p,
                                                                             korClient_opaqueSession_pt opaqueSession_p,
                                                                             korClient_bool_t durable, char *buf_p,
                                                                             size_t length);
/* Sends a request and, with a time-out above 0, waits for its reply (timeout in ms; 2^31 and
 * above: no limit). A message without a reply-to gets the session's reply topic; a waited one
 * gets a "#KOR" correlation id. KORCLIENT_OK: *replyMsg_p (when given) holds the reply, which
 * the caller frees. KORCLIENT_IN_PROGRESS: sent without waiting (timeout 0).
 * KORCLIENT_INCOMPLETE: no reply (KORCLIENT_SUBCODE_TIMEOUT, or COMMUNICATION_ERROR when the
 * session went down). Not from a context thread. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_session_sendRequest(korClient_opaqueSession_pt opaqueSession_p,
                                                                          korClient_opaqueMsg_pt msg_p,
                                                                          korClient_opaqueMsg_pt *replyMsg_p,
                                                                          korClient_uint32_t timeout);
/* Answers a received request: replyMsg_p (or, when NULL, a new empty message) goes to the
 * request's reply-to with its correlation id, marked as a reply. Without rxMsg_p the reply goes
 * to the destination set on it. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_session_sendReply(korClient_opaqueSession_pt opaqueSession_p,
                                                                        korClient_opaqueMsg_pt rxMsg_p,
                                                                        korClient_opaqueMsg_pt replyMsg_p);
/* Asks the router to create a durable queue or topic endpoint described by "ENDPOINT_"
 * properties. KORCLIENT_OK: confirmed (flag WAITFORCONFIRM); KORCLIENT_IN_PROGRESS: the answer
 * comes as an event with correlationTag; KORCLIENT_WOULD_BLOCK: too many outstanding. A queue's
 * network name goes into queueNetworkName_p when given. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_session_endpointProvision(
  korClient_propertyArray_pt props, korClient_opaqueSession_pt opaqueSession_p, korClient_uint32_t provFlags,
  void *correlationTag, char *queueNetworkName_p, size_t qnnSize);
/* Asks the router to delete a durable endpoint; results as above. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t
korClient_session_endpointDeprovision(korClient_propertyArray_pt props, korClient_opaqueSession_pt opaqueSession_p,
                                      korClient_uint32_t provFlags, void *correlationTag);
/* Changes "SESSION_CLIENT_NAME" (empty: the generated default) and/or
 * "SESSION_APPLICATION_DESCRIPTION" and tells the router. One update is outstanding at a time:
 * flags 0 gives KORCLIENT_WOULD_BLOCK meanwhile and KORCLIENT_IN_PROGRESS once sent (the
 * outcome comes as MODIFYPROP_OK or _FAIL with correlation_p); WAITFORCONFIRM waits. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t
korClient_session_modifyClientInfo(korClient_opaqueSession_pt opaqueSession_p, korClient_propertyArray_pt props,
                                   korClient_modifyPropFlags_t flags, void *correlation_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_session_getContext(korClient_opaqueSession_pt opaqueSession_p,
                                                                         korClient_opaqueContext_pt *opaqueContext_p);

/* A session's 64-bit counters. */
typedef korClient_uint64_t korClient_stats_t;

/* Indexes of the receive counters. */
typedef enum korClient_stats_rx KORCLIENT_ENUM_INT {
  KORCLIENT_STATS_RX_DIRECT_BYTES = 0,
  KORCLIENT_STATS_RX_DIRECT_MSGS = 1,
  KORCLIENT_STATS_RX_READS = 2,
  KORCLIENT_STATS_RX_DISCARD_IND = 3,
  KORCLIENT_STATS_RX_DISCARD_KWP_UNKNOWN_ELEMENT = 4,
  KORCLIENT_STATS_RX_DISCARD_MSG_TOO_BIG = 5,
  KORCLIENT_STATS_RX_ACKED = 6,
  KORCLIENT_STATS_RX_DISCARD_DUPLICATE = 7,
  KORCLIENT_STATS_RX_DISCARD_NO_MATCHING_FLOW = 8,
  KORCLIENT_STATS_RX_DISCARD_OUTOFORDER = 9,
  KORCLIENT_STATS_RX_PERSISTENT_BYTES = 10,
  KORCLIENT_STATS_RX_PERSISTENT_MSGS = 11,
  KORCLIENT_STATS_RX_NONPERSISTENT_BYTES = 12,
  KORCLIENT_STATS_RX_NONPERSISTENT_MSGS = 13,
  KORCLIENT_STATS_RX_CTL_MSGS = 14,
  KORCLIENT_STATS_RX_CTL_BYTES = 15,
  KORCLIENT_STATS_RX_TOTAL_DATA_BYTES = 16,
  KORCLIENT_STATS_RX_TOTAL_DATA_MSGS = 17,
  KORCLIENT_STATS_RX_COMPRESSED_BYTES = 18,
  KORCLIENT_STATS_RX_REPLY_MSG = 19,
  KORCLIENT_STATS_RX_REPLY_MSG_DISCARD = 20,
  KORCLIENT_STATS_RX_CACHEREQUEST_OK_RESPONSE = 21,
  KORCLIENT_STATS_RX_CACHEREQUEST_FULFILL_DATA = 22,
  KORCLIENT_STATS_RX_CACHEREQUEST_ERROR_RESPONSE = 23,
  KORCLIENT_STATS_RX_CACHEREQUEST_DISCARD_RESPONSE = 24,
  KORCLIENT_STATS_RX_CACHEMSG = 25,
  KORCLIENT_STATS_RX_FOUND_SYNC = 26,
  KORCLIENT_STATS_RX_LOST_SYNC = 27,
  KORCLIENT_STATS_RX_LOST_SYNC_GM = 28,
  KORCLIENT_STATS_RX_OVERFLOW_SYNC_BUFFER = 29,
  KORCLIENT_STATS_RX_ALREADY_CUT_THROUGH = 30,
  KORCLIENT_STATS_RX_DISCARD_FROM_SYNC = 31,
  KORCLIENT_STATS_RX_DISCARD_MSG_FLOW_UNBOUND_PENDING = 32,
  KORCLIENT_STATS_RX_DISCARD_MSG_TRANSACTION_ROLLBACK = 33,
  KORCLIENT_STATS_RX_DISCARD_TRANSACTION_RESPONSE = 34,
  KORCLIENT_STATS_RX_SSL_READ_EVENTS = 35,
  KORCLIENT_STATS_RX_SSL_READ_CALLS = 36,
  KORCLIENT_STATS_RX_SETTLE_ACCEPTED = 37,
  KORCLIENT_STATS_RX_SETTLE_FAILED = 38,
  KORCLIENT_STATS_RX_SETTLE_REJECTED = 39,
  KORCLIENT_STATS_RX_NUM_STATS = 40,
  /* other names */
  KORCLIENT_STATS_RX_BYTES = KORCLIENT_STATS_RX_DIRECT_BYTES,
  KORCLIENT_STATS_RX_MSGS = KORCLIENT_STATS_RX_DIRECT_MSGS,
  KORCLIENT_STATS_RX_DISCARD_MSG_HDR_ERROR = KORCLIENT_STATS_RX_DISCARD_KWP_UNKNOWN_ELEMENT,
  KORCLIENT_STATS_RX_FOUND_CTSYNC = KORCLIENT_STATS_RX_FOUND_SYNC,
  KORCLIENT_STATS_RX_LOST_CTSYNC = KORCLIENT_STATS_RX_LOST_SYNC,
  KORCLIENT_STATS_RX_LOST_CTSYNC_GM = KORCLIENT_STATS_RX_LOST_SYNC_GM,
  KORCLIENT_STATS_RX_OVERFLOW_CTSYNC_BUFFER = KORCLIENT_STATS_RX_OVERFLOW_SYNC_BUFFER,
  KORCLIENT_STATS_RX_DISCARD_FROM_CTSYNC = KORCLIENT_STATS_RX_DISCARD_FROM_SYNC
} korClient_stats_rx_t;

/* Indexes of the transmit counters. */
typedef enum korClient_stats_tx KORCLIENT_ENUM_INT {
  KORCLIENT_STATS_TX_TOTAL_DATA_BYTES = 0,
  KORCLIENT_STATS_TX_TOTAL_DATA_MSGS = 1,
  KORCLIENT_STATS_TX_WOULD_BLOCK = 2,
  KORCLIENT_STATS_TX_SOCKET_FULL = 3,
  KORCLIENT_STATS_TX_DIRECT_BYTES = 4,
  KORCLIENT_STATS_TX_DIRECT_MSGS = 5,
  KORCLIENT_STATS_TX_PERSISTENT_BYTES = 6,
  KORCLIENT_STATS_TX_NONPERSISTENT_BYTES = 7,
  KORCLIENT_STATS_TX_PERSISTENT_MSGS = 8,
  KORCLIENT_STATS_TX_NONPERSISTENT_MSGS = 9,
  KORCLIENT_STATS_TX_PERSISTENT_REDELIVERED = 10,
  KORCLIENT_STATS_TX_NONPERSISTENT_REDELIVERED = 11,
  KORCLIENT_STATS_TX_PERSISTENT_BYTES_REDELIVERED = 12,
  KORCLIENT_STATS_TX_NONPERSISTENT_BYTES_REDELIVERED = 13,
  KORCLIENT_STATS_TX_ACKS_RXED = 14,
  KORCLIENT_STATS_TX_WINDOW_CLOSE = 15,
  KORCLIENT_STATS_TX_ACK_TIMEOUT = 16,
  KORCLIENT_STATS_TX_CTL_MSGS = 17,
  KORCLIENT_STATS_TX_CTL_BYTES = 18,
  KORCLIENT_STATS_TX_COMPRESSED_BYTES = 19,
  KORCLIENT_STATS_TX_TOTAL_CONNECTION_ATTEMPTS = 20,
  KORCLIENT_STATS_TX_REQUEST_SENT = 21,
  KORCLIENT_STATS_TX_REQUEST_TIMEOUT = 22,
  KORCLIENT_STATS_TX_CACHEREQUEST_SENT = 23,
  KORCLIENT_STATS_TX_GUARANTEED_MSGS_SENT_CONFIRMED = 24,
  KORCLIENT_STATS_TX_DISCARD_NO_MATCH = 25,
  KORCLIENT_STATS_TX_DISCARD_CHANNEL_ERROR = 26,
  KORCLIENT_STATS_TX_BLOCKED_ON_SEND = 27,
  KORCLIENT_STATS_TX_NUM_STATS = 28,
  /* other names */
  KORCLIENT_STATS_TX_BYTES = KORCLIENT_STATS_TX_TOTAL_DATA_BYTES,
  KORCLIENT_STATS_TX_MSGS = KORCLIENT_STATS_TX_TOTAL_DATA_MSGS
} korClient_stats_tx_t;

/* Session property names ("SESSION_" prefix, compared without regard to case). A first
 * session needs only SESSION_HOST (default "127.0.0.1"; "tcp://host:port", several entries
 * separated by ",") and, for a router that asks for them, SESSION_USERNAME, SESSION_PASSWORD and
 * SESSION_VPN_NAME. Secrets (the password, the key password, the pre-shared key, the tokens and
 * the extra HTTP header lines) never appear in logs and read back as "<hidden>". */
#define KORCLIENT_SESSION_PROP_HOST "SESSION_HOST"
#define KORCLIENT_SESSION_PROP_PORT "SESSION_PORT"
#define KORCLIENT_SESSION_PROP_USERNAME "SESSION_USERNAME"
#define KORCLIENT_SESSION_PROP_PASSWORD "SESSION_PASSWORD"
#define KORCLIENT_SESSION_PROP_VPN_NAME "SESSION_VPN_NAME"
#define KORCLIENT_SESSION_PROP_CLIENT_NAME "SESSION_CLIENT_NAME"
#define KORCLIENT_SESSION_PROP_APPLICATION_DESCRIPTION "SESSION_APPLICATION_DESCRIPTION"
#define KORCLIENT_SESSION_PROP_BIND_IP "SESSION_BIND_IP"
#define KORCLIENT_SESSION_PROP_VALIDATE_HOST "SESSION_VALIDATE_HOST"
#define KORCLIENT_SESSION_PROP_ASYNC_DNS "SESSION_ASYNC_DNS"
#define KORCLIENT_SESSION_PROP_CLIENT_MODE "SESSION_CLIENT_MODE"
#define KORCLIENT_SESSION_PROP_MULTIPOINT "SESSION_MULTIPOINT"
#define KORCLIENT_SESSION_PROP_CONNECT_RETRIES "SESSION_CONNECT_RETRIES"
#define KORCLIENT_SESSION_PROP_CONNECT_RETRIES_PER_HOST "SESSION_CONNECT_RETRIES_PER_HOST"
#define KORCLIENT_SESSION_PROP_RECONNECT_RETRIES "SESSION_RECONNECT_RETRIES"
#define KORCLIENT_SESSION_PROP_RECONNECT_RETRY_WAIT_MS "SESSION_RECONNECT_RETRY_WAIT_MS"
#define KORCLIENT_SESSION_PROP_CONNECT_TIMEOUT_MS "SESSION_CONNECT_TIMEOUT_MS"
#define KORCLIENT_SESSION_PROP_LOGIN_DELAY_TIME_MS "SESSION_LOGIN_DELAY_TIME_MS"
#define KORCLIENT_SESSION_PROP_CONNECT_BLOCKING "SESSION_CONNECT_BLOCKING"
#define KORCLIENT_SESSION_PROP_BLOCK_WHILE_CONNECTING "SESSION_BLOCK_WHILE_CONNECTING"
#define KORCLIENT_SESSION_PROP_KEEP_ALIVE_INTERVAL_MS "SESSION_KEEP_ALIVE_INTERVAL_MS"
#define KORCLIENT_SESSION_PROP_KEEP_ALIVE_LIMIT "SESSION_KEEP_ALIVE_LIMIT"
#define KORCLIENT_SESSION_PROP_TCP_NODELAY "SESSION_TCP_NODELAY"
#define KORCLIENT_SESSION_PROP_SOCKET_SEND_BUF_SIZE "SESSION_SOCKET_SEND_BUF_SIZE"
#define KORCLIENT_SESSION_PROP_SOCKET_RCV_BUF_SIZE "SESSION_SOCKET_RCV_BUF_SIZE"
#define KORCLIENT_SESSION_PROP_BUFFER_SIZE "SESSION_BUFFER_SIZE"
#define KORCLIENT_SESSION_PROP_RX_DECOMPRESS_BUFFER_SIZE "SESSION_RX_DECOMPRESS_BUFFER_SIZE"
#define KORCLIENT_SESSION_PROP_INITIAL_RECEIVE_BUFFER_SIZE "SESSION_INITIAL_RECEIVE_BUFFER_SIZE"
#define KORCLIENT_SESSION_PROP_MAX_MESSAGE_SIZE "SESSION_MAX_MESSAGE_SIZE"
#define KORCLIENT_SESSION_PROP_COMPRESSION_LEVEL "SESSION_COMPRESSION_LEVEL"
#define KORCLIENT_SESSION_PROP_PAYLOAD_COMPRESSION_LEVEL "SESSION_PAYLOAD_COMPRESSION_LEVEL"
#define KORCLIENT_SESSION_PROP_WRITE_TIMEOUT_MS "SESSION_WRITE_TIMEOUT_MS"
#define KORCLIENT_SESSION_PROP_SEND_BLOCKING "SESSION_SEND_BLOCKING"
#define KORCLIENT_SESSION_PROP_ALWAYS_BUFFER_IN_CONTEXT "SESSION_ALWAYS_BUFFER_IN_CONTEXT"
#define KORCLIENT_SESSION_PROP_DISCARD_TX_MSGS_ON_DISCONNECT "SESSION_DISCARD_TX_MSGS_ON_DISCONNECT"
#define KORCLIENT_SESSION_PROP_MODIFYPROP_TIMEOUT_MS "SESSION_MODIFYPROP_TIMEOUT_MS"
#define KORCLIENT_SESSION_PROP_PROVISION_TIMEOUT_MS "SESSION_PROVISION_TIMEOUT_MS"
#define KORCLIENT_SESSION_PROP_MAX_SIMULTANEOUS_SENDREQUEST "SESSION_MAX_SIMULTANEOUS_SENDREQUEST"
#define KORCLIENT_SESSION_PROP_REQUEST_MSG_LIMIT "SESSION_REQUEST_MSG_LIMIT"
#define KORCLIENT_SESSION_PROP_RCV_TIMESTAMP "SESSION_RCV_TIMESTAMP"
#define KORCLIENT_SESSION_PROP_SEND_TIMESTAMP "SESSION_SEND_TIMESTAMP"
#define KORCLIENT_SESSION_PROP_SEND_SENDER_ID "SESSION_SEND_SENDER_ID"
#define KORCLIENT_SESSION_PROP_SEND_SEQUENCE_NUMBER "SESSION_SEND_SEQUENCE_NUMBER"
#define KORCLIENT_SESSION_PROP_CALCULATE_MESSAGE_EXPIRATION "SESSION_CALCULATE_MESSAGE_EXPIRATION"
#define KORCLIENT_SESSION_PROP_PROPAGATE_DISC_IND "SESSION_PROPAGATE_DISC_IND"
#define KORCLIENT_SESSION_PROP_NO_LOCAL "SESSION_NO_LOCAL"
#define KORCLIENT_SESSION_PROP_NO_REPLY_FILTER "SESSION_NO_REPLY_FILTER"
#define KORCLIENT_SESSION_PROP_SUBSCRIBE_BLOCKING "SESSION_SUBSCRIBE_BLOCKING"
#define KORCLIENT_SESSION_PROP_SUBCONFIRM_TIMEOUT_MS "SESSION_SUBCONFIRM_TIMEOUT_MS"
#define KORCLIENT_SESSION_PROP_IGNORE_DUP_SUBSCRIPTION_ERROR "SESSION_IGNORE_DUP_SUBSCRIPTION_ERROR"
#define KORCLIENT_SESSION_PROP_REAPPLY_SUBSCRIPTIONS "SESSION_REAPPLY_SUBSCRIPTIONS"
#define KORCLIENT_SESSION_PROP_TOPIC_DISPATCH "SESSION_TOPIC_DISPATCH"
#define KORCLIENT_SESSION_PROP_SUBSCRIPTION_FILTER "SESSION_SUBSCRIPTION_FILTER"
#define KORCLIENT_SESSION_PROP_SUBSCRIPTION_REAPPLY_LIMIT "SESSION_SUBSCRIPTION_REAPPLY_LIMIT"
#define KORCLIENT_SESSION_PROP_SMP_RESPONSE_LIMIT "SESSION_SMP_RESPONSE_LIMIT"
#define KORCLIENT_SESSION_PROP_WRLP_IN_FLIGHT_LIMIT "SESSION_WRLP_IN_FLIGHT_LIMIT"
#define KORCLIENT_SESSION_PROP_SUBSCRIBER_LOCAL_PRIORITY "SESSION_SUBSCRIBER_LOCAL_PRIORITY"
#define KORCLIENT_SESSION_PROP_SUBSCRIBER_NETWORK_PRIORITY "SESSION_SUBSCRIBER_NETWORK_PRIORITY"
#define KORCLIENT_SESSION_PROP_P2P_DELIVER_TO_ONE "SESSION_P2P_DELIVER_TO_ONE"
#define KORCLIENT_SESSION_PROP_NON_IPC_PEER_SUB_LIST "SESSION_NON_IPC_PEER_SUB_LIST"
#define KORCLIENT_SESSION_PROP_PUB_WINDOW_SIZE "SESSION_PUB_WINDOW_SIZE"
#define KORCLIENT_SESSION_PROP_PUB_ACK_TIMER "SESSION_PUB_ACK_TIMER"
#define KORCLIENT_SESSION_PROP_PUB_MESSAGE_PRIORITY "SESSION_PUB_MESSAGE_PRIORITY"
#define KORCLIENT_SESSION_PROP_MAX_FLOWS "SESSION_MAX_FLOWS"
#define KORCLIENT_SESSION_PROP_AD_HANDSHAKE_TIMEOUT_MS "SESSION_AD_HANDSHAKE_TIMEOUT_MS"
#define KORCLIENT_SESSION_PROP_AD_HANDSHAKE_LIMIT "SESSION_AD_HANDSHAKE_LIMIT"
#define KORCLIENT_SESSION_PROP_AD_PUB_ROUTER_WINDOWED_ACK "SESSION_AD_PUB_ROUTER_WINDOWED_ACK"
#define KORCLIENT_SESSION_PROP_ACK_EVENT_MODE "SESSION_ACK_EVENT_MODE"
#define KORCLIENT_SESSION_PROP_UNBIND_FAIL_ACTION "SESSION_UNBIND_FAIL_ACTION"
#define KORCLIENT_SESSION_PROP_GD_RECONNECT_FAIL_ACTION "SESSION_GD_RECONNECT_FAIL_ACTION"
#define KORCLIENT_SESSION_PROP_GUARANTEED_WITH_WEB_TRANSPORT "SESSION_GUARANTEED_WITH_WEB_TRANSPORT"
#define KORCLIENT_SESSION_PROP_PUB_FLOW_NAME "SESSION_PUB_FLOW_NAME"
#define KORCLIENT_SESSION_PROP_WEB_TRANSPORT_PROTOCOL "SESSION_WEB_TRANSPORT_PROTOCOL"
#define KORCLIENT_SESSION_PROP_WEB_TRANSPORT_PROTOCOL_LIST "SESSION_WEB_TRANSPORT_PROTOCOL_LIST"
#define KORCLIENT_SESSION_PROP_TRANSPORT_PROTOCOL_DOWNGRADE_TIMEOUT_MS "SESSION_TRANSPORT_PROTOCOL_DOWNGRADE_TIMEOUT_MS"
#define KORCLIENT_SESSION_PROP_HTTP_VERSION "SESSION_HTTP_VERSION"
#define KORCLIENT_SESSION_PROP_HTTP_EXTRA_HEADER_CONTENT "SESSION_HTTP_EXTRA_HEADER_CONTENT"
#define KORCLIENT_SESSION_PROP_HTTP_MAX_CONTENT_LEN "SESSION_HTTP_MAX_CONTENT_LEN"
#define KORCLIENT_SESSION_PROP_HTTP_SWITCH_CHANNELS "SESSION_HTTP_SWITCH_CHANNELS"
#define KORCLIENT_SESSION_PROP_HTTP_DESTROY_TIMEOUT_MS "SESSION_HTTP_DESTROY_TIMEOUT_MS"
#define KORCLIENT_SESSION_PROP_HTTP_WS_MASK "SESSION_HTTP_WS_MASK"
#define KORCLIENT_SESSION_PROP_AUTHENTICATION_SCHEME "SESSION_AUTHENTICATION_SCHEME"
#define KORCLIENT_SESSION_PROP_SSL_CIPHER_SUITES "SESSION_SSL_CIPHER_SUITES"
#define KORCLIENT_SESSION_PROP_SSL_PROTOCOL "SESSION_SSL_PROTOCOL"
#define KORCLIENT_SESSION_PROP_SSL_EXCLUDED_PROTOCOLS "SESSION_SSL_EXCLUDED_PROTOCOLS"
#define KORCLIENT_SESSION_PROP_MINIMUM_TLS_PROTOCOL_VERSION "SESSION_MINIMUM_TLS_PROTOCOL_VERSION"
#define KORCLIENT_SESSION_PROP_MAXIMUM_TLS_PROTOCOL_VERSION "SESSION_MAXIMUM_TLS_PROTOCOL_VERSION"
#define KORCLIENT_SESSION_PROP_SSL_VALIDATE_CERTIFICATE "SESSION_SSL_VALIDATE_CERTIFICATE"
#define KORCLIENT_SESSION_PROP_SSL_VALIDATE_CERTIFICATE_DATE "SESSION_SSL_VALIDATE_CERTIFICATE_DATE"
#define KORCLIENT_SESSION_PROP_SSL_VALIDATE_CERTIFICATE_HOST "SESSION_SSL_VALIDATE_CERTIFICATE_HOST"
#define KORCLIENT_SESSION_PROP_OPENSSL_SECURITY_LEVEL "SESSION_OPENSSL_SECURITY_LEVEL"
#define KORCLIENT_SESSION_PROP_SSL_TRUST_STORE_DIR "SESSION_SSL_TRUST_STORE_DIR"
#define KORCLIENT_SESSION_PROP_SSL_TRUSTED_COMMON_NAME_LIST "SESSION_SSL_TRUSTED_COMMON_NAME_LIST"
#define KORCLIENT_SESSION_PROP_SSL_MAX_CHAIN_DEPTH "SESSION_SSL_MAX_CHAIN_DEPTH"
#define KORCLIENT_SESSION_PROP_SSL_CLIENT_CERTIFICATE_FILE "SESSION_SSL_CLIENT_CERTIFICATE_FILE"
#define KORCLIENT_SESSION_PROP_SSL_CLIENT_PRIVATE_KEY_FILE "SESSION_SSL_CLIENT_PRIVATE_KEY_FILE"
#define KORCLIENT_SESSION_PROP_SSL_CLIENT_PRIVATE_KEY_FILE_PASSWORD "SESSION_SSL_CLIENT_PRIVATE_KEY_FILE_PASSWORD"
#define KORCLIENT_SESSION_PROP_SSL_CLIENT_PSK "SESSION_SSL_CLIENT_PSK"
#define KORCLIENT_SESSION_PROP_SSL_CONNECTION_DOWNGRADE_TO "SESSION_SSL_CONNECTION_DOWNGRADE_TO"
#define KORCLIENT_SESSION_PROP_KRB_MUTUAL_AUTH "SESSION_KRB_MUTUAL_AUTH"
#define KORCLIENT_SESSION_PROP_KRB_SERVICE_NAME "SESSION_KRB_SERVICE_NAME"
#define KORCLIENT_SESSION_PROP_OVERRIDE_USER_ID "SESSION_OVERRIDE_USER_ID"
#define KORCLIENT_SESSION_PROP_OAUTH2_ACCESS_TOKEN "SESSION_OAUTH2_ACCESS_TOKEN"
#define KORCLIENT_SESSION_PROP_OIDC_ID_TOKEN "SESSION_OIDC_ID_TOKEN"
#define KORCLIENT_SESSION_PROP_OAUTH2_ISSUER_IDENTIFIER "SESSION_OAUTH2_ISSUER_IDENTIFIER"
#define KORCLIENT_SESSION_PROP_USER_ID "SESSION_USER_ID"
#define KORCLIENT_SESSION_PROP_REPLY_TO_DEFAULT_DEST "SESSION_REPLY_TO_DEFAULT_DEST"
#define KORCLIENT_SESSION_PROP_WEB_TRANSPORT_PROTOCOL_IN_USE "SESSION_WEB_TRANSPORT_PROTOCOL_IN_USE"
#define KORCLIENT_SESSION_PROP_VPN_NAME_IN_USE "SESSION_VPN_NAME_IN_USE"
#define KORCLIENT_SESSION_PROP_VIRTUAL_ROUTER_NAME "SESSION_VIRTUAL_ROUTER_NAME"

/* Creates a session in a context from "SESSION_" properties and its callbacks (funcInfoSize:
 * sizeof(korClient_session_createFuncInfo_t), or the size of its first two members). */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_session_create(korClient_propertyArray_pt props,
                                                                     korClient_opaqueContext_pt opaqueContext_p,
                                                                     korClient_opaqueSession_pt *opaqueSession_p,
                                                                     korClient_session_createFuncInfo_t *funcInfo_p,
                                                                     size_t funcInfoSize);
/* Destroys a session (its handle is stale at once) and sets *opaqueSession_p to NULL. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_session_destroy(korClient_opaqueSession_pt *opaqueSession_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t
korClient_session_setApplicationData(korClient_opaqueSession_pt opaqueSession_p, void *appData_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t
korClient_session_getApplicationData(korClient_opaqueSession_pt opaqueSession_p, void **appData_pp);
/* The property's value as text, with its terminator, in buf_p (secrets as "<hidden>"). */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_session_getProperty(korClient_opaqueSession_pt opaqueSession_p,
                                                                          const char *propertyName_p, char *buf_p,
                                                                          size_t bufSize);
/* Changes properties after creation: SESSION_APPLICATION_DESCRIPTION, SESSION_CLIENT_NAME,
 * SESSION_HOST and SESSION_PORT (while idle), SESSION_PUB_FLOW_NAME, SESSION_PUB_MESSAGE_PRIORITY,
 * SESSION_AUTHENTICATION_SCHEME, SESSION_SSL_CIPHER_SUITES, SESSION_SSL_CLIENT_PSK,
 * SESSION_OAUTH2_ACCESS_TOKEN, SESSION_OIDC_ID_TOKEN. Every pair is checked first: a refused
 * one changes nothing. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t
korClient_session_modifyProperties(korClient_opaqueSession_pt opaqueSession_p, korClient_propertyArray_pt props);

/* The session's counters (with its child sessions' added), the first arraySize of them. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_session_getRxStats(korClient_opaqueSession_pt opaqueSession_p,
                                                                         korClient_stats_t *rxStats_p,
                                                                         korClient_uint32_t arraySize);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_session_getTxStats(korClient_opaqueSession_pt opaqueSession_p,
                                                                         korClient_stats_t *txStats_p,
                                                                         korClient_uint32_t arraySize);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_session_getRxStat(korClient_opaqueSession_pt opaqueSession_p,
                                                                        korClient_stats_rx_t rxStatType,
                                                                        korClient_stats_t *rxStat_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_session_getTxStat(korClient_opaqueSession_pt opaqueSession_p,
                                                                        korClient_stats_tx_t txStatType,
                                                                        korClient_stats_t *txStat_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_session_clearStats(korClient_opaqueSession_pt opaqueSession_p);
/* Logs both counter sets in the application's log category at level. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_session_logStats(korClient_opaqueSession_pt opaqueSession_p,
                                                                       korClient_log_level_t level);

/* Receives a dump text by text; anything but KORCLIENT_OK ends the dump with that result. */
typedef korClient_returnCode_t (*korClient_dumpCallbackFunc_t)(const char *text_p, void *user_p);
/* flags 0x1: the session and each child session; 0x2: the session's routing to peer sessions. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_session_dumpExt(korClient_opaqueSession_pt opaqueSession_p,
                                                                      korClient_dumpCallbackFunc_t callback_p,
                                                                      void *user_p, korClient_uint32_t flags);

/* Names of events and counters ("Unknown (%d)" for other values). */
KORCLIENT_DLL_EXPORT const char *korClient_session_eventToString(korClient_session_event_t sessionEvent);
KORCLIENT_DLL_EXPORT const char *korClient_rxStatToString(korClient_stats_rx_t rxStat);
KORCLIENT_DLL_EXPORT const char *korClient_txStatToString(korClient_stats_tx_t txStat);
/* ---- connecting, sending, suspending ---- */

/* Connects the session over its host list. With "SESSION_CONNECT_BLOCKING" (the default) it
 * returns once the session is up (KORCLIENT_OK) or the attempt has ended without it
 * (KORCLIENT_NOT_READY, the reason as the last error); otherwise KORCLIENT_IN_PROGRESS at once,
 * and the outcome arrives as KORCLIENT_SESSION_EVENT_UP_NOTICE or _CONNECT_FAILED_ERROR. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_session_connect(korClient_opaqueSession_pt opaqueSession_p);
/* Writes what is still buffered (unless "SESSION_DISCARD_TX_MSGS_ON_DISCONNECT"), then
 * disconnects; the session stays usable (IDLE). Refused on a suspended session. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_session_disconnect(korClient_opaqueSession_pt opaqueSession_p);
/* Stops and restarts reading on an established session: messages that arrive meanwhile stay
 * in the transport until the session is resumed. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_session_suspend(korClient_opaqueSession_pt opaqueSession_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_session_resume(korClient_opaqueSession_pt opaqueSession_p);
/* Hands the established session's receive descriptor to an application that polls it itself:
 * when it is readable, call (*callback_p)(context, *fd_p, KORCLIENT_FD_EVENT_READ, *user_p).
 * Once per session; not on HTTP or WebSocket sessions. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_session_controlMessageReceiveFd(
  korClient_opaqueSession_pt opaqueSession_p, int *fd_p, korClient_context_fdCallbackFunc_t *callback_p, void **user_p);

/* Message flags of the raw send calls (the message flags word). */
typedef korClient_uint32_t korClient_sendFlags_t;

/* One element of korClient_session_sendMultiple: a topic, a payload and its flags. Deprecated. */
typedef struct korClient_sendMultiple {
  korClient_sendFlags_t flags;
  korClient_bufInfo_t topic;
  korClient_bufInfo_t binaryAttachment;
} korClient_sendMultiple_t, *korClient_sendMultiple_pt;

/* Sends one message made of raw buffer parts (indexes korClient_bufInfo_index_t). */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_session_send(korClient_opaqueSession_pt opaqueSession_p,
                                                                   korClient_bufInfo_pt bufInfo_p,
                                                                   korClient_uint32_t bufInfoSize,
                                                                   korClient_sendFlags_t flags);
/* Sends 1 to 50 messages; direct ones go out in one write, so all of them are taken, buffered
 * or refused together. *numberOfMessagesWritten: how many went out. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t
korClient_session_sendMultipleMsg(korClient_opaqueSession_pt opaqueSession_p, korClient_opaqueMsg_pt *msgArray_p,
                                  korClient_uint32_t numberOfMessages, korClient_uint32_t *numberOfMessagesWritten);
/* Sends 1 to 50 direct messages of topic and payload in one write; sendMultipleStructSize is
 * sizeof(korClient_sendMultiple_t). Deprecated. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_session_sendMultiple(korClient_opaqueSession_pt opaqueSession_p,
                                                                           korClient_sendMultiple_pt msgArray_p,
                                                                           korClient_uint32_t numberOfMessages,
                                                                           korClient_uint32_t sendMultipleStructSize);
/* Sends one (or 1 to 50) direct messages the application encoded in KWP itself; each buffer
 * must hold exactly one direct data message. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_session_sendKwp(korClient_opaqueSession_pt opaqueSession_p,
                                                                      korClient_bufInfo_pt kwpBuf_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_session_sendMultipleKwp(
  korClient_opaqueSession_pt opaqueSession_p, korClient_bufInfo_pt kwpBufs_p, korClient_uint32_t numberOfMessages);
/* Sends one message the application encoded in KWP, without a check; the topic only decides
 * where a listening session routes it. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_session_sendBytes(korClient_opaqueSession_pt opaqueSession_p,
                                                                        korClient_bufInfo_pt kwpBuf_p,
                                                                        const char *topic_p,
                                                                        korClient_uint32_t topicLength,
                                                                        korClient_sendFlags_t flags);

/* ==== flows ==== */

/* Flow events, as korClient_flow_eventCallbackInfo_t.flowEvent. */
typedef enum korClient_flow_event KORCLIENT_ENUM_INT {
  KORCLIENT_FLOW_EVENT_UP_NOTICE = 0,
  KORCLIENT_FLOW_EVENT_DOWN_ERROR = 1,
  KORCLIENT_FLOW_EVENT_BIND_FAILED_ERROR = 2,
  KORCLIENT_FLOW_EVENT_REJECTED_MSG_ERROR = 3,
  KORCLIENT_FLOW_EVENT_SESSION_DOWN = 4,
  KORCLIENT_FLOW_EVENT_ACTIVE = 5,
  KORCLIENT_FLOW_EVENT_INACTIVE = 6,
  KORCLIENT_FLOW_EVENT_RECONNECTING = 7,
  KORCLIENT_FLOW_EVENT_RECONNECTED = 8
} korClient_flow_event_t;

/* What the flow event callback receives. */
typedef struct korClient_flow_eventCallbackInfo {
  korClient_flow_event_t flowEvent;
  korClient_session_responseCode_t responseCode; /* the router's code, or 0 */
  const char *info_p;                            /* a text; empty when none */
} korClient_flow_eventCallbackInfo_t, *korClient_flow_eventCallbackInfo_pt;

/* Flow callbacks. The older receive callback form is korClient_session_rxCallbackFunc_t,
 * called with the flow's handle. */
typedef korClient_rxMsgCallback_returnCode_t (*korClient_flow_rxMsgCallbackFunc_t)(korClient_opaqueFlow_pt opaqueFlow_p,
                                                                                   korClient_opaqueMsg_pt msg_p,
                                                                                   void *user_p);
typedef void (*korClient_flow_eventCallbackFunc_t)(korClient_opaqueFlow_pt opaqueFlow_p,
                                                   korClient_flow_eventCallbackInfo_pt eventInfo_p, void *user_p);

typedef struct korClient_flow_createRxCallbackFuncInfo {
  korClient_session_rxCallbackFunc_t callback_p;
  void *user_p;
} korClient_flow_createRxCallbackFuncInfo_t;
typedef struct korClient_flow_createEventCallbackFuncInfo {
  korClient_flow_eventCallbackFunc_t callback_p;
  void *user_p;
} korClient_flow_createEventCallbackFuncInfo_t;
typedef struct korClient_flow_createRxMsgCallbackFuncInfo {
  korClient_flow_rxMsgCallbackFunc_t callback_p;
  void *user_p;
} korClient_flow_createRxMsgCallbackFuncInfo_t;

/* The callbacks given to flow creation, with its size: sizeof(korClient_flow_createFuncInfo_t),
 * or the size of the older layout of its first two members. */
typedef struct korClient_flow_createFuncInfo {
  korClient_flow_createRxCallbackFuncInfo_t rxInfo; /* older receive callback */
  korClient_flow_createEventCallbackFuncInfo_t eventInfo;
  korClient_flow_createRxMsgCallbackFuncInfo_t rxMsgInfo;
} korClient_flow_createFuncInfo_t;

/* A receive callback for the messages of one topic subscription on a flow. */
typedef struct korClient_flow_rxMsgDispatchFuncInfo {
  korClient_dispatchType_t dispatchType; /* KORCLIENT_DISPATCH_TYPE_CALLBACK */
  korClient_flow_rxMsgCallbackFunc_t callback_p;
  void *user_p;
  void *rfu_p; /* unused; NULL */
} korClient_flow_rxMsgDispatchFuncInfo_t;

/* Settlement outcomes of a received guaranteed message. */
typedef enum korClient_msgOutcome KORCLIENT_ENUM_INT {
  KORCLIENT_OUTCOME_ACCEPTED = 0,
  KORCLIENT_OUTCOME_FAILED = 2,
  KORCLIENT_OUTCOME_REJECTED = 3
} korClient_msgOutcome_t;

/* ==== transacted sessions ==== */

#ifdef __cplusplus
}
#endif

#endif /* KORCLIENT_H */
