/*
 * korClientErrorStore.cpp: the per-thread last-error record with its public get and reset,
 * the store operations, and the mapping of a router's response code and text to a sub-code.
 */
#include <string.h>

#include <algorithm>
#include <iterator>

#include "_korClientOS.h"

namespace {

// One record shared by all threads and handed out by pointer through _korClient_getOkErrorInfo, so
// a write by one caller would show up for every other.
korClient_errorInfo_t _korClient_okErrorInfo_s = {KORCLIENT_SUBCODE_OK, 0, "No error occurred."};
/* Returned when no per-thread record can be had; only its sub-code changes. */
korClient_errorInfo_t _korClient_defaultErrorInfo_s = {KORCLIENT_SUBCODE_INTERNAL_ERROR, 0,
                                                       "Thread local storage for last error information not available"};

// dst_p must have room for KORCLIENT_ERRORINFO_STR_SIZE bytes. A null source gives an empty text,
// and a longer source is cut, so the result is terminated in every case.
void copyErrorText(char *dst_p, const char *src_p)
{
  if (src_p == nullptr) {
    dst_p[0] = '\0';
    return;
  }
  // The bound leaves one byte for the terminator and keeps the scan from running past that many
  // bytes of the source. A text of exactly KORCLIENT_ERRORINFO_STR_SIZE characters therefore loses
  // its last one.
  size_t len = strnlen(src_p, KORCLIENT_ERRORINFO_STR_SIZE - 1);
  memmove(dst_p, src_p, len);
  dst_p[len] = '\0';
}

/* A cleared record that holds a sub-code, a router's response code (0: none) and a text. */
void fillErrorInfo(korClient_errorInfo_pt ei_p, korClient_subCode_t subCode,
                   korClient_session_responseCode_t responseCode, const char *text_p)
{
  // The record is wiped before the text is copied, so text_p must not point into the same record:
  // its characters would be gone by the time copyErrorText reads them. The wipe also removes the
  // tail of a longer earlier text.
  memset(ei_p, 0, sizeof(*ei_p));
  ei_p->subCode = subCode;
  ei_p->responseCode = responseCode;
  copyErrorText(ei_p->errorStr, text_p);
}

/* The calling thread's data, or NULL after logging why there is none. */
_korClient_perThreadData_pt threadData(const char *noBlockText_p)
{
  // Tested before the thread data is requested, so that a call made too early gets its own log
  // message and not the caller's text about missing thread storage.
  if (!_korClient_isInitDone()) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "Can't access error info before korClient is initialized");
    return nullptr;
  }
  _korClient_perThreadData_pt td_p = _korClient_getThreadData();
  if (td_p == nullptr) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "%s", noBlockText_p);
  }
  return td_p;
}

/* The calling thread's record, or NULL after logging why there is none. */
korClient_errorInfo_pt threadErrorInfo(const char *noBlockText_p)
{
  _korClient_perThreadData_pt td_p = threadData(noBlockText_p);
  // The record is a part of the thread's data and not a copy, so what the store functions write
  // through this pointer is what korClient_getLastErrorInfo later returns on the same thread.
  return td_p != nullptr ? &td_p->errorInfo : nullptr;
}

} // namespace

extern "C" {

/* The refusals of a replay, which both the control answers and an unbind carry, and the
 * failures of a replay under way, carried the same two ways. */
/* clang-format off */
#define REPLAY_REFUSAL_ROWS \
  {403, "Client Initiated Replay Not Allowed on Non-Exclusive Topic Endpoint", \
   KORCLIENT_SUBCODE_CLIENT_INITIATED_REPLAY_NON_EXCLUSIVE_NOT_ALLOWED}, \
  {403, "Client Initiated Replay Not Allowed on Non-Exclusive Queue", \
   KORCLIENT_SUBCODE_CLIENT_INITIATED_REPLAY_NON_EXCLUSIVE_NOT_ALLOWED}, \
  {403, "Client Initiated Replay from Inactive Flow Not Allowed", \
   KORCLIENT_SUBCODE_CLIENT_INITIATED_REPLAY_INACTIVE_FLOW_NOT_ALLOWED}, \
  {403, "Client Initiated Replay from Browser Flow Not Allowed", \
   KORCLIENT_SUBCODE_CLIENT_INITIATED_REPLAY_BROWSER_FLOW_NOT_ALLOWED}, \
  {403, "Replay Not Supported on Temporary Topic Endpoint", KORCLIENT_SUBCODE_REPLAY_TEMPORARY_NOT_SUPPORTED}, \
  {403, "Replay Not Supported on Temporary Queue", KORCLIENT_SUBCODE_REPLAY_TEMPORARY_NOT_SUPPORTED}, \
  {403, "Replay Not Supported on Anonymous Queue", KORCLIENT_SUBCODE_REPLAY_ANONYMOUS_NOT_SUPPORTED}, \
  {403, "Unknown Start Location Type", KORCLIENT_SUBCODE_UNKNOWN_START_LOCATION_TYPE}
// Neither macro ends in a comma; the table that uses it adds one. A row added here goes into both
// the control and the unbind table, and their sizes follow because they are computed from the
// arrays.
#define REPLAY_FAILURE_ROWS \
  {503, "Replay Cancelled", KORCLIENT_SUBCODE_REPLAY_CANCELLED}, \
  {503, "Replay Message Unavailable", KORCLIENT_SUBCODE_REPLAY_MESSAGE_UNAVAILABLE}, \
  {503, "Replay Started", KORCLIENT_SUBCODE_REPLAY_STARTED}, \
  {503, "Replayed Message Rejected by Topic Endpoint", KORCLIENT_SUBCODE_REPLAY_MESSAGE_REJECTED}, \
  {503, "Replayed Message Rejected by Queue", KORCLIENT_SUBCODE_REPLAY_MESSAGE_REJECTED}, \
  {503, "Replay Log Modified", KORCLIENT_SUBCODE_REPLAY_LOG_MODIFIED}, \
  {503, "Mismatched Endpoint Error ID", KORCLIENT_SUBCODE_MISMATCHED_ENDPOINT_ERROR_ID}, \
  {503, "Out of Replay Resources", KORCLIENT_SUBCODE_OUT_OF_REPLAY_RESOURCES}, \
  {503, "Topic or Selector Modified on Durable Topic Endpoint", \
   KORCLIENT_SUBCODE_TOPIC_OR_SELECTOR_MODIFIED_ON_DURABLE_TOPIC_ENDPOINT}, \
  {503, "Replay Failed", KORCLIENT_SUBCODE_REPLAY_FAILED}
/* clang-format on */

/* Router response -> sub-code; rows are tried in order, the first match wins. */
const _korClient_mappingTable_t _korClient_controlMappingTable[] = {
  {200, "OK", KORCLIENT_SUBCODE_OK},
  {401, "Untrusted Certificate", KORCLIENT_SUBCODE_UNTRUSTED_CLIENT_CERTIFICATE},
  {401, "Certificate Chain Too Long", KORCLIENT_SUBCODE_UNTRUSTED_CLIENT_CERTIFICATE},
  {401, "Certificate Error", KORCLIENT_SUBCODE_UNTRUSTED_CLIENT_CERTIFICATE},
  {401, "Certificate Not Yet Valid", KORCLIENT_SUBCODE_CLIENT_CERTIFICATE_DATE_INVALID},
  {401, "Certificate Expired", KORCLIENT_SUBCODE_CLIENT_CERTIFICATE_DATE_INVALID},
  {401, NULL, KORCLIENT_SUBCODE_LOGIN_FAILURE},
  {404, NULL, KORCLIENT_SUBCODE_LOGIN_FAILURE},
  {400, "Unsubscribe not allowed, client(s) bound to DTE", KORCLIENT_SUBCODE_UNSUBSCRIBE_NOT_ALLOWED_CLIENTS_BOUND},
  {403, "Invalid Virtual Router Address", KORCLIENT_SUBCODE_INVALID_VIRTUAL_ADDRESS},
  {400, "Client Name Parse Error", KORCLIENT_SUBCODE_CLIENT_NAME_INVALID},
  {403, "Message VPN Not Allowed", KORCLIENT_SUBCODE_MSG_VPN_NOT_ALLOWED},
  {403, "Client Username Is Shutdown", KORCLIENT_SUBCODE_CLIENT_USERNAME_IS_SHUTDOWN},
  {403, "Dynamic Clients Not Allowed", KORCLIENT_SUBCODE_DYNAMIC_CLIENTS_NOT_ALLOWED},
  {403, "Client Name Already In Use", KORCLIENT_SUBCODE_CLIENT_NAME_ALREADY_IN_USE},
  {403, "Publisher Name Already In Use", KORCLIENT_SUBCODE_CLIENT_NAME_ALREADY_IN_USE},
  {403, "Subscriber Name Already In Use", KORCLIENT_SUBCODE_CLIENT_NAME_ALREADY_IN_USE},
  {400, "Already Exists", KORCLIENT_SUBCODE_ENDPOINT_ALREADY_EXISTS},
  {400, "Endpoint Property Mismatch", KORCLIENT_SUBCODE_ENDPOINT_PROPERTY_MISMATCH},
  {403, "Permission Not Allowed", KORCLIENT_SUBCODE_PERMISSION_NOT_ALLOWED},
  {503, "Subscriber Delete In Progress", KORCLIENT_SUBCODE_CLIENT_DELETE_IN_PROGRESS},
  {503, "Too Many Clients", KORCLIENT_SUBCODE_TOO_MANY_CLIENTS},
  {503, "Too Many Publishers", KORCLIENT_SUBCODE_TOO_MANY_CLIENTS},
  {503, "Too Many Subscribers", KORCLIENT_SUBCODE_TOO_MANY_CLIENTS},
  {503, "Message VPN Unavailable", KORCLIENT_SUBCODE_MSG_VPN_UNAVAILABLE},
  {400, "Cannot bind to another subscriber's topic queue", KORCLIENT_SUBCODE_CANNOT_BIND_TO_QUEUE},
  {400, "Already Bound", KORCLIENT_SUBCODE_CANNOT_BIND_TO_QUEUE},
  {400, "Invalid Topic Name", KORCLIENT_SUBCODE_INVALID_TOPIC_NAME_FOR_TE},
  {400, "Invalid Selector", KORCLIENT_SUBCODE_INVALID_SELECTOR},
  {503, "Max clients exceeded for queue", KORCLIENT_SUBCODE_MAX_CLIENTS_FOR_QUEUE},
  {503, "Max clients exceeded for durable topic endpoint", KORCLIENT_SUBCODE_MAX_CLIENTS_FOR_TE},
  {503, "Max clients exceeded for topic endpoint", KORCLIENT_SUBCODE_MAX_CLIENTS_FOR_TE},
  {503, "Unknown Queue", KORCLIENT_SUBCODE_UNKNOWN_QUEUE_NAME},
  {503, "Unknown Durable Topic Endpoint", KORCLIENT_SUBCODE_UNKNOWN_TE_NAME},
  {403, "Subscription Does Not Match", KORCLIENT_SUBCODE_SUBSCRIPTION_MATCH_ERROR},
  {403, "Selector Does Not Match", KORCLIENT_SUBCODE_SELECTOR_MATCH_ERROR},
  {503, "Unknown Durable Topic Endpoint", KORCLIENT_SUBCODE_UNKNOWN_TE_NAME},
  {403, "Forbidden", KORCLIENT_SUBCODE_CLIENT_ACL_DENIED},
  {503, "Queue Shutdown", KORCLIENT_SUBCODE_QUEUE_SHUTDOWN},
  {503, "Durable Topic Endpoint Shutdown", KORCLIENT_SUBCODE_TE_SHUTDOWN},
  {503, "No More Non-Durable Queue or Topic Endpoint", KORCLIENT_SUBCODE_NO_MORE_NON_DURABLE_QUEUE_OR_TE},
  {400, "Quota Out Of Range", KORCLIENT_SUBCODE_QUOTA_OUT_OF_RANGE},
  {400, "Unknown Flow Name", KORCLIENT_SUBCODE_UNKNOWN_FLOW_NAME},
  {403, "Replication Is Standby", KORCLIENT_SUBCODE_REPLICATION_IS_STANDBY},
  {503, "Low Priority Msg Congestion", KORCLIENT_SUBCODE_LOW_PRIORITY_MSG_CONGESTION},
  {403, "Basic Authentication Is Shutdown", KORCLIENT_SUBCODE_BASIC_AUTHENTICATION_IS_SHUTDOWN},
  {403, "Client Certificate Authentication Is Shutdown",
   KORCLIENT_SUBCODE_CLIENT_CERTIFICATE_AUTHENTICATION_IS_SHUTDOWN},
  {403, "Kerberos Authentication Is Shutdown", KORCLIENT_SUBCODE_KERBEROS_AUTHENTICATION_IS_SHUTDOWN},
  {400, "TransactedSessionName In Use", KORCLIENT_SUBCODE_TRANSACTED_SESSION_NAME_IN_USE},
  {400, "Invalid TransactedSessionId", KORCLIENT_SUBCODE_INVALID_TRANSACTED_SESSION_ID},
  {400, "No Transaction Started", KORCLIENT_SUBCODE_NO_TRANSACTION_STARTED},
  {400, "Invalid Transaction Id", KORCLIENT_SUBCODE_INVALID_TRANSACTION_ID},
  {503, "Service Unavailable", KORCLIENT_SUBCODE_SERVICE_UNAVAILABLE},
  {503, "Max Transacted Sessions Exceeded", KORCLIENT_SUBCODE_MAX_TRANSACTED_SESSIONS_EXCEEDED},
  {503, "Message Publish Failure", KORCLIENT_SUBCODE_MESSAGE_PUBLISH_FAILURE},
  {503, "Transaction Failure", KORCLIENT_SUBCODE_TRANSACTION_FAILURE},
  {400, "Queue Not Found", KORCLIENT_SUBCODE_QUEUE_NOT_FOUND},
  {503, "Queue Shutdown", KORCLIENT_SUBCODE_QUEUE_SHUTDOWN},
  {503, "Message Consume Failure", KORCLIENT_SUBCODE_MESSAGE_CONSUME_FAILURE},
  {503, "Spool Over Quota", KORCLIENT_SUBCODE_SPOOL_OVER_QUOTA},
  {400, "Document Is Too Large", KORCLIENT_SUBCODE_MESSAGE_TOO_LARGE},
  {400, "Message Too Long", KORCLIENT_SUBCODE_MESSAGE_TOO_LARGE},
  {503, "Replication Is Standby", KORCLIENT_SUBCODE_REPLICATION_IS_STANDBY},
  {403, "GSS Invalid Authentication", KORCLIENT_SUBCODE_LOGIN_FAILURE},
  {400, "Too Many Subscribers", KORCLIENT_SUBCODE_TOO_MANY_CLIENTS},
  {503, "Endpoint Modified", KORCLIENT_SUBCODE_ENDPOINT_MODIFIED},
  {400, "Invalid Connection Owner", KORCLIENT_SUBCODE_INVALID_CONNECTION_OWNER},
  {503, "Max Transactions Exceeded", KORCLIENT_SUBCODE_MAX_TRANSACTIONS_EXCEEDED},
  {403, "SSL Downgrade Not Allowed", KORCLIENT_SUBCODE_LOGIN_FAILURE},
  {400, "Unknown Parameter", KORCLIENT_SUBCODE_LOGIN_FAILURE},
  {403, "Subscription ACL Denied", KORCLIENT_SUBCODE_SUBSCRIPTION_ACL_DENIED},
  {403, "Shared Subscriptions Not Supported On Topic Endpoints",
   KORCLIENT_SUBCODE_SHARED_SUBSCRIPTIONS_ENDPOINT_NOT_ALLOWED},
  {503, "Endpoint Shutdown", KORCLIENT_SUBCODE_ENDPOINT_SHUTDOWN},
  {503, "TE Shutdown", KORCLIENT_SUBCODE_TE_SHUTDOWN},
  {503, "No Subscription Match", KORCLIENT_SUBCODE_NO_SUBSCRIPTION_MATCH},
  {403, "Mismatched Endpoint Error ID", KORCLIENT_SUBCODE_MISMATCHED_ENDPOINT_ERROR_ID},
  {503, "Replay Disabled", KORCLIENT_SUBCODE_REPLAY_DISABLED},
  REPLAY_REFUSAL_ROWS,
  {403, "Replay Start Message Unavailable", KORCLIENT_SUBCODE_REPLAY_START_MESSAGE_UNAVAILABLE},
  REPLAY_FAILURE_ROWS,
  {403, "Browsing Not Supported on Partitioned Queue", KORCLIENT_SUBCODE_BROWSING_NOT_SUPPORTED_ON_PARTITIONED_QUEUE},
  {403, "Selectors Not Supported on Partitioned Queue", KORCLIENT_SUBCODE_SELECTORS_NOT_SUPPORTED_ON_PARTITIONED_QUEUE},
  {503, "Sync Replication Ineligible", KORCLIENT_SUBCODE_SYNC_REPLICATION_INELIGIBLE},
  {400, "Invalid Queue or Topic Endpoint Durability", KORCLIENT_SUBCODE_INVALID_DURABILITY},
};
// Row order in the control table matters in two places. The 401 row with a NULL text accepts any
// text, so the certificate rows must stay above it, or an expired certificate would be reported as
// a login failure. "Durable Topic Endpoint Shutdown" contains "Endpoint Shutdown", so its row must
// stay above the shorter one to give the TE sub-code.
const size_t _korClient_controlMappingTable_size =
  sizeof(_korClient_controlMappingTable) / sizeof(_korClient_controlMappingTable[0]); /* 100 rows */

// A row matches only its own response code, which is why "Publish ACL Denied" is listed under both
// 400 and 403. No row has a NULL text, so an unlisted text ends as DATA_OTHER. There is no row for
// "Durable Topic Endpoint Shutdown" either: with code 503 that text matches "Endpoint Shutdown"
// here, while the control table gives it the TE sub-code.
const _korClient_mappingTable_t _korClient_dataMappingTable[] = {
  {200, "OK", KORCLIENT_SUBCODE_OK},
  {400, "XML Parse Error", KORCLIENT_SUBCODE_XML_PARSE_ERROR},
  {400, "Document Is Too Large", KORCLIENT_SUBCODE_MESSAGE_TOO_LARGE},
  {400, "Message Too Long", KORCLIENT_SUBCODE_MESSAGE_TOO_LARGE},
  {400, "Topic Parse Error", KORCLIENT_SUBCODE_INVALID_TOPIC_SYNTAX},
  {400, "Queue Not Found", KORCLIENT_SUBCODE_QUEUE_NOT_FOUND},
  {400, "Publish ACL Denied", KORCLIENT_SUBCODE_PUBLISH_ACL_DENIED},
  {403, "Publish ACL Denied", KORCLIENT_SUBCODE_PUBLISH_ACL_DENIED},
  {503, "Max message usage exceeded", KORCLIENT_SUBCODE_MAX_MESSAGE_USAGE_EXCEEDED},
  {503, "Spool Over Quota", KORCLIENT_SUBCODE_SPOOL_OVER_QUOTA},
  {503, "Queue Shutdown", KORCLIENT_SUBCODE_QUEUE_SHUTDOWN},
  {503, "Message Publish Failure", KORCLIENT_SUBCODE_MESSAGE_PUBLISH_FAILURE},
  {503, "Replication Is Standby", KORCLIENT_SUBCODE_REPLICATION_IS_STANDBY},
  {503, "Endpoint Shutdown", KORCLIENT_SUBCODE_ENDPOINT_SHUTDOWN},
  {503, "TE Shutdown", KORCLIENT_SUBCODE_TE_SHUTDOWN},
  {503, "No Subscription Match", KORCLIENT_SUBCODE_NO_SUBSCRIPTION_MATCH},
  {503, "Sync Replication Ineligible", KORCLIENT_SUBCODE_SYNC_REPLICATION_INELIGIBLE},
  {503, "Low Priority Msg Congestion", KORCLIENT_SUBCODE_LOW_PRIORITY_MSG_CONGESTION},
};
const size_t _korClient_dataMappingTable_size =
  sizeof(_korClient_dataMappingTable) / sizeof(_korClient_dataMappingTable[0]); /* 18 rows */

// The comparison is case-sensitive, so "already exists" does not cover "Subscription Already
// Exists", and both forms need a row; the same goes for "not found" and "parse error". The short
// forms match anywhere in a longer text. The 401 row with a NULL text takes every 401, whatever
// the router wrote.
const _korClient_mappingTable_t _korClient_wrlpMappingTable[] = {
  {400, "already exists", KORCLIENT_SUBCODE_SUBSCRIPTION_ALREADY_PRESENT},
  {400, "Subscription Already Exists", KORCLIENT_SUBCODE_SUBSCRIPTION_ALREADY_PRESENT},
  {400, "not found", KORCLIENT_SUBCODE_SUBSCRIPTION_NOT_FOUND},
  {400, "Subscription Not Found", KORCLIENT_SUBCODE_SUBSCRIPTION_NOT_FOUND},
  {400, "not supported", KORCLIENT_SUBCODE_SUBSCRIPTION_INVALID},
  {400, "parse error", KORCLIENT_SUBCODE_SUBSCRIPTION_INVALID},
  {400, "Subscription Parse Error", KORCLIENT_SUBCODE_SUBSCRIPTION_INVALID},
  {400, "Subscription Attributes Conflict With Existing Subscription",
   KORCLIENT_SUBCODE_SUBSCRIPTION_ATTRIBUTES_CONFLICT},
  {401, NULL, KORCLIENT_SUBCODE_LOGIN_FAILURE},
  {400, "Max Num Subscriptions Exceeded", KORCLIENT_SUBCODE_SUBSCRIPTION_TOO_MANY},
  {400, "Not Enough Space", KORCLIENT_SUBCODE_OUT_OF_RESOURCES},
  {400, "Unknown Queue", KORCLIENT_SUBCODE_UNKNOWN_QUEUE_NAME},
  {403, "Permission Not Allowed", KORCLIENT_SUBCODE_PERMISSION_NOT_ALLOWED},
  {403, "Subscription ACL Denied", KORCLIENT_SUBCODE_SUBSCRIPTION_ACL_DENIED},
  {403, "Subscription Manager Denied", KORCLIENT_SUBCODE_SUBSCRIPTION_MANAGER_DENIED},
  {403, "Shared Subscription Permission Denied", KORCLIENT_SUBCODE_SHARED_SUBSCRIPTIONS_NOT_ALLOWED},
  {403, "Shared Subscriptions Not Supported On Queues", KORCLIENT_SUBCODE_SHARED_SUBSCRIPTIONS_ENDPOINT_NOT_ALLOWED},
  {404, "Unknown Client Name", KORCLIENT_SUBCODE_UNKNOWN_CLIENT_NAME},
  {503, "Unknown Queue", KORCLIENT_SUBCODE_UNKNOWN_QUEUE_NAME},
  {503, "Replication Is Standby", KORCLIENT_SUBCODE_REPLICATION_IS_STANDBY},
};
const size_t _korClient_wrlpMappingTable_size =
  sizeof(_korClient_wrlpMappingTable) / sizeof(_korClient_wrlpMappingTable[0]); /* 20 rows */

// Both rows require code 400. The same texts under another code, or any other text, end as
// CONTROL_OTHER, the fallback this class shares with the control and unbind classes.
const _korClient_mappingTable_t _korClient_tsMappingTable[] = {
  {400, "Transport session not found", KORCLIENT_SUBCODE_COMMUNICATION_ERROR},
  {400, "Max Num Transport Sessions Exceeded", KORCLIENT_SUBCODE_TOO_MANY_CLIENTS},
};
const size_t _korClient_tsMappingTable_size =
  sizeof(_korClient_tsMappingTable) / sizeof(_korClient_tsMappingTable[0]); /* 2 rows */

// An unbind needs its own table because the same response can mean something else here: 503
// "Service Unavailable" gives UNEXPECTED_UNBIND, but SERVICE_UNAVAILABLE in the control table.
// "Replay Start Message Unavailable" is matched with 503 here and with 403 there.
const _korClient_mappingTable_t _korClient_adUnbindMappingTable[] = {
  {503, "Service Unavailable", KORCLIENT_SUBCODE_UNEXPECTED_UNBIND},
  {503, "Replay Start Time Not Available", KORCLIENT_SUBCODE_REPLAY_START_TIME_NOT_AVAILABLE},
  REPLAY_REFUSAL_ROWS,
  {503, "Replay Start Message Unavailable", KORCLIENT_SUBCODE_REPLAY_START_MESSAGE_UNAVAILABLE},
  REPLAY_FAILURE_ROWS,
};
const size_t _korClient_adUnbindMappingTable_size =
  sizeof(_korClient_adUnbindMappingTable) / sizeof(_korClient_adUnbindMappingTable[0]); /* 21 rows */

// The result is never null. Normally it points at the calling thread's live record, so a later
// store or reset on that thread changes what the caller sees; copy the fields to keep them. The
// two failure paths return a record shared by all threads.
korClient_errorInfo_pt korClient_getLastErrorInfo(void)
{
  if (!_korClient_isInitDone()) {
    // Several threads can get here at once and write the same shared field, so the store is
    // atomic. Relaxed order is enough, as no other data is published along with it.
    __atomic_store_n(&_korClient_defaultErrorInfo_s.subCode, KORCLIENT_SUBCODE_INIT_NOT_CALLED, __ATOMIC_RELAXED);
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "Can't access error info before korClient is initialized");
    return &_korClient_defaultErrorInfo_s;
  }
  _korClient_perThreadData_pt td_p = _korClient_getThreadData();
  if (td_p == nullptr) {
    // Set again even though it is the initial value, because an earlier call made before
    // initialization may have left INIT_NOT_CALLED in the shared record.
    __atomic_store_n(&_korClient_defaultErrorInfo_s.subCode, KORCLIENT_SUBCODE_INTERNAL_ERROR, __ATOMIC_RELAXED);
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "korClient_getLastErrorInfo could not get thread local storage");
    return &_korClient_defaultErrorInfo_s;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "korClient_getLastErrorInfo called, threadData_p = '%p'", (void *)td_p);
  return &td_p->errorInfo;
}

// Every field becomes zero and the text empty; the "No error occurred." text of the OK record is
// not copied in. Without initialization or thread data the call only logs.
void korClient_resetLastErrorInfo(void)
{
  _korClient_perThreadData_pt td_p = threadData("korClient_resetLastErrorInfo could not get thread local storage");
  if (td_p == nullptr) {
    return;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "korClient_resetLastErrorInfo called, threadData_p='%p'", (void *)td_p);
  memset(&td_p->errorInfo, 0, sizeof(td_p->errorInfo));
}

// Works without initialization or thread data, and neither reads nor changes the calling thread's
// own record.
korClient_errorInfo_pt _korClient_getOkErrorInfo(void)
{
  return &_korClient_okErrorInfo_s;
}

void _korClient_error_storeErrorInfo(const korClient_errorInfo_t *errorInfo_p)
{
  korClient_errorInfo_pt ei_p = threadErrorInfo("Could not access per-thead data to store error information");
  // The thread's record is fetched first, so a missing one is logged even when errorInfo_p is
  // null. A caller may pass the pointer it got from korClient_getLastErrorInfo; source and target
  // are then the same and there is nothing to copy.
  if (ei_p == nullptr || errorInfo_p == nullptr || ei_p == errorInfo_p) {
    return;
  }
  ei_p->subCode = errorInfo_p->subCode;
  ei_p->responseCode = errorInfo_p->responseCode;
  // Unlike fillErrorInfo, this path does not clear the record first, so bytes after the new
  // terminator may still hold parts of an older, longer text.
  copyErrorText(ei_p->errorStr, errorInfo_p->errorStr);
}

// For errors that carry no router response: the response code is set to 0, which also removes one
// left by an earlier error. A null text is stored as an empty string.
void _korClient_error_storeSubCodeAndErrorString(korClient_subCode_t subCode, const char *errorStr_p)
{
  korClient_errorInfo_pt ei_p = threadErrorInfo("Could not access per-thead data to store sub code and error string");
  if (ei_p == nullptr) {
    return;
  }
  fillErrorInfo(ei_p, subCode, 0, errorStr_p);
}

// Returns 0 only if the response maps to subCodeToIgnore, and the thread's record is then left as
// it was. Every other path returns 1, including an unknown class and a thread without a record, so
// 1 means "not ignored" and not "stored". A subCodeToIgnore that equals no sub-code ignores
// nothing.
int _korClient_error_storeSubCodeAndRouterResponse(_korClient_error_class_t errorClass, int32_t responseCode,
                                                   const char *errorStr_p, int subCodeToIgnore)
{
  /* each class's table, and the sub-code of a response that none of its rows names */
  const struct {
    // The search key. Each class appears once, so the order of the entries has no effect; a new
    // class needs an entry here or its responses end in the invalid class branch.
    _korClient_error_class_t errorClass;
    const _korClient_mappingTable_t *table_p;
    size_t rows;
    korClient_subCode_t otherSubCode;
  } classes_a[] = {
    {_KORCLIENT_ERROR_CONTROL_CLASS, _korClient_controlMappingTable, _korClient_controlMappingTable_size,
     KORCLIENT_SUBCODE_CONTROL_OTHER},
    {_KORCLIENT_ERROR_DATA_CLASS, _korClient_dataMappingTable, _korClient_dataMappingTable_size,
     KORCLIENT_SUBCODE_DATA_OTHER},
    {_KORCLIENT_ERROR_WRLP_CLASS, _korClient_wrlpMappingTable, _korClient_wrlpMappingTable_size,
     KORCLIENT_SUBCODE_SUBSCRIPTION_OTHER},
    {_KORCLIENT_ERROR_TS_CLASS, _korClient_tsMappingTable, _korClient_tsMappingTable_size,
     KORCLIENT_SUBCODE_CONTROL_OTHER},
    {_KORCLIENT_ERROR_ADUNBIND_CLASS, _korClient_adUnbindMappingTable, _korClient_adUnbindMappingTable_size,
     KORCLIENT_SUBCODE_CONTROL_OTHER},
  };
  const auto *class_p = std::find_if(std::begin(classes_a), std::end(classes_a),
                                     [errorClass](const auto &c) { return c.errorClass == errorClass; });
  // Returns before subCodeToIgnore is looked at, so an unknown class is reported whatever the
  // caller chose to ignore.
  if (class_p == std::end(classes_a)) {
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR, "Invalid error class of %d",
                         (int)errorClass);
    return 1;
  }
  const _korClient_mappingTable_t *table_p = class_p->table_p;
  const size_t rows = class_p->rows;
  // Starts as the class's fallback and is replaced only when a row matches.
  korClient_subCode_t subCode = class_p->otherSubCode;
  // strstr needs a real string. With an empty text only rows with a NULL text can match: a control
  // 401 without text becomes LOGIN_FAILURE, a control 403 without text becomes CONTROL_OTHER.
  const char *text_p = errorStr_p != nullptr ? errorStr_p : "";
  // Example for the control class: 401 "Certificate Expired" passes rows 0 to 4 and stops at row 5
  // with CLIENT_CERTIFICATE_DATE_INVALID. 401 "Bad Password" matches none of the certificate texts
  // and stops at row 6, the NULL text, with LOGIN_FAILURE. 403 "Certificate Expired" runs through
  // the whole table, since that text is listed only under 401, and keeps CONTROL_OTHER.
  for (size_t i = 0; i < rows; i++) {
    // The row's text may stand anywhere in the router's text, so words before or after it do no
    // harm, but its case must agree. The null test has to come before strstr, which can't take a
    // null pattern.
    if (table_p[i].responseCode == responseCode &&
        (table_p[i].errorString == nullptr || strstr(text_p, table_p[i].errorString) != nullptr)) {
      subCode = table_p[i].subCode;
      break;
    }
  }
  // Decided before the thread's record is fetched, so an ignored response leaves the last error
  // alone and logs nothing about missing thread data. Example: a WRLP 400 "Subscription Already
  // Exists" with SUBSCRIPTION_ALREADY_PRESENT to ignore returns 0.
  if ((int)subCode == subCodeToIgnore) {
    return 0;
  }
  korClient_errorInfo_pt ei_p =
    threadErrorInfo("Could not access per-thead data to store sub code and router response");
  // Nothing could be stored, but the response was not one to ignore, so the caller still gets 1.
  if (ei_p == nullptr) {
    return 1;
  }
  // Stores the router's own code and its whole text, not the matching row's. When the sub-code is
  // only a fallback such as CONTROL_OTHER, these two fields are what still tells the responses
  // apart.
  fillErrorInfo(ei_p, subCode, (korClient_session_responseCode_t)responseCode, errorStr_p);
  return 1;
}

} /* extern "C" */
