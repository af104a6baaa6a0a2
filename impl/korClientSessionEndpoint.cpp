/*
 * korClientSessionEndpoint.cpp: endpoint descriptions (the "ENDPOINT_" properties) and the
 * router's capabilities as a session reports them.
 */
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "_korClientCondition.h"
#include "_korClientContext.h"
#include "_korClientFailure.h"
#include "_korClientProps.h"
#include "_korClientSession.h"

namespace {

/* ==== the "ENDPOINT_" properties ==== */

using Endpoint = _korClient_endpoint_t;

/* Every reader of endpoint properties reports with these texts, whoever called it. */
constexpr _korClient_propTexts_t kEndpointTexts = {
  .noProps = {"No properties specified for _korClient_session_endpointProvision", -1, KORCLIENT_LOG_WARNING},
  .nullValue = {"Endpoint property: '%s' has null data value pointer"},
  .setting = {"Setting flow property '%s', value '%s'"},
  .unknown = {"Ignoring unknown endpoint property '%s'"},
  .invalid = {"Endpoint property '%s' has invalid value '%s'"},
  .tooLong = {"Endpoint property '%s' with value '%s' of string length %u exceeds maximum length of %u"},
};

/* Access type: any non-zero value asks for an exclusive endpoint. */
_korClient_propResult_t setAccessType(const _korClient_propCall_t *call_p)
{
  // The setter handles the property itself because the stored value is one of two flow constants
  // rather than the number given: "1" and "-5" both give _KORCLIENT_FLOW_EXCLUSIVE, "0" gives
  // _KORCLIENT_FLOW_NONEXCLUSIVE.
  int64_t v = 0;
  // A value that does not parse returns before the record is touched, so neither the access type
  // nor its Requested flag changes.
  if (!_korClient_props_number(call_p, &v)) return _KORCLIENT_PROP_INVALID;
  Endpoint *ep_p = (Endpoint *)call_p->record_p;
  ep_p->attrs.epAccessType = v != 0 ? _KORCLIENT_FLOW_EXCLUSIVE : _KORCLIENT_FLOW_NONEXCLUSIVE;
  // The flag is set for "0" as well, so an explicit request for non-exclusive access stays
  // distinct from a property that was not given.
  ep_p->attrs.epAccessTypeRequested = true;
  return _KORCLIENT_PROP_OK;
}

/* The permission others get, by its letter: none, read, consume, modify topic, delete. */
constexpr _korClient_propName_t kPermissions[] = {{"n", 0}, {"r", 1}, {"c", 3}, {"m", 7}, {"d", 15}};

/* Booleans take any integer, and any value but 0 reads as true: 256 is as true as 1. */
constexpr _korClient_propRow_t kEndpointRows[] = {
  _korClient_propText("ENDPOINT_NAME", _KORCLIENT_PROP_AT(Endpoint, epName), 0, _KORCLIENT_ENDPOINT_NAME_SIZE - 1,
                      nullptr),
  _korClient_propInt("ENDPOINT_ID", _KORCLIENT_PROP_AT(Endpoint, epId), _KORCLIENT_FLOW_SUBSCRIBER,
                     _KORCLIENT_FLOW_CLIENTNAME, nullptr),
  _korClient_propBool("ENDPOINT_DURABLE", _KORCLIENT_PROP_AT(Endpoint, epDurable), nullptr),
  _korClient_propCustom("ENDPOINT_ACCESSTYPE", _korClient_propNoField, setAccessType, nullptr, INT64_MIN, INT64_MAX,
                        nullptr),
  _korClient_propBool("ENDPOINT_RESPECTS_MSG_TTL", _KORCLIENT_PROP_AT(Endpoint, attrs.epRespectsTTL), nullptr)
    .setsFlag(_KORCLIENT_PROP_AT(Endpoint, attrs.epRespectsTTLRequested)),
  _korClient_propEnum("ENDPOINT_PERMISSION", _KORCLIENT_PROP_AT(Endpoint, attrs.epPermissions), kPermissions, nullptr)
    .setsFlag(_KORCLIENT_PROP_AT(Endpoint, attrs.epPermissionsRequested)),
  _korClient_propInt("ENDPOINT_QUOTA_MB", _KORCLIENT_PROP_AT(Endpoint, attrs.quotaMb), 0, UINT32_MAX, nullptr)
    .setsFlag(_KORCLIENT_PROP_AT(Endpoint, attrs.quotaMbRequested)),
  _korClient_propInt("ENDPOINT_MAXMSG_SIZE", _KORCLIENT_PROP_AT(Endpoint, attrs.maxMsgSz), 0, UINT32_MAX, nullptr)
    .setsFlag(_KORCLIENT_PROP_AT(Endpoint, attrs.maxMsgSzRequested)),
  _korClient_propInt("ENDPOINT_DISCARD_BEHAVIOR", _KORCLIENT_PROP_AT(Endpoint, attrs.discardBehaviour), 1, 2, nullptr)
    .setsFlag(_KORCLIENT_PROP_AT(Endpoint, attrs.discardBehaviourRequested)),
  _korClient_propInt("ENDPOINT_MAXMSG_REDELIVERY", _KORCLIENT_PROP_AT(Endpoint, attrs.maxMsgRedelivery), 0, 255,
                     nullptr)
    .setsFlag(_KORCLIENT_PROP_AT(Endpoint, attrs.maxMsgRedeliveryRequested)),
};

/* strtol's notation: leading blanks, a sign, base 0; the empty text reads as 0. */
constexpr _korClient_propTable_t kEndpointTable = {"ENDPOINT_", kEndpointRows, std::size(kEndpointRows),
                                                   _KORCLIENT_NUM_SIGNED | _KORCLIENT_NUM_EMPTY_IS_ZERO,
                                                   &kEndpointTexts};

/* A queue's network name; a queue endpoint is named without it. */
constexpr char kQueuePrefix[] = "#P2P/QUE/";
// sizeof counts the terminating zero, so one is taken off: the prefix is 9 characters long.
constexpr size_t kQueuePrefixLen = sizeof(kQueuePrefix) - 1;

/* ==== capabilities ==== */

enum class CapKind : uint8_t { kBool, kUint8, kUint32, kText, kEthernet };

// One row of the capability table: the public name, how the member is to be read and where it
// lies. The kind must match the member's real type, because the reader copies raw bytes from the
// offset and nothing checks the two against each other.
struct Capability {
  const char *name_p;
  // Selects the branch in korClient_session_getCapability, and with it the type of the field that
  // the caller gets.
  CapKind kind;
  size_t offset; /* in _korClient_rtrCapabilities_t */
};

// Takes the offset from the member's own name, so that reordering _korClient_rtrCapabilities_t
// cannot put the table out of step. The macro is undefined again right after the table.
#define CAP(name, kind, member)                                                                                        \
  {                                                                                                                    \
    name, CapKind::kind, offsetof(_korClient_rtrCapabilities_t, member)                                                \
  }

// A new capability needs only a row here, as long as its member fits one of the existing kinds.
// Names must be unique without regard to case, since the search stops at the first match. Two
// names may share a member, as the two spellings for longSelectors do.
constexpr Capability kCapabilities[] = {
  CAP("SESSION_CAPABILITY_PUB_GUARANTEED", kBool, publisherGuaranteed),
  CAP("SESSION_CAPABILITY_SUB_FLOW_GUARANTEED", kBool, subscriberFlowGuaranteed),
  CAP("SESSION_CAPABILITY_TEMP_ENDPOINT", kBool, temporaryEndpoint),
  CAP("SESSION_CAPABILITY_COMPRESSION", kBool, compression),
  CAP("SESSION_CAPABILITY_SELECTOR", kBool, selector),
  CAP("SESSION_CAPABILITY_ENDPOINT_MANAGEMENT", kBool, endpointMgmt),
  CAP("SESSION_CAPABILITY_BROWSER", kBool, browserFlow),
  CAP("SESSION_CAPABILITY_JNDI", kBool, jndi),
  CAP("SESSION_CAPABILITY_SUPPORTS_XPE_SUBSCRIPTIONS", kBool, xpeSubscriptions),
  CAP("SESSION_CAPABILITY_ENDPOINT_MESSAGE_TTL", kBool, endpointMsgTtl),
  CAP("SESSION_CAPABILITY_QUEUE_SUBSCRIPTIONS", kBool, queueSubscriptions),
  CAP("SESSION_CAPABILITY_IPC", kBool, ipc),
  CAP("SESSION_CAPABILITY_SUBSCRIPTION_MANAGER", kBool, subscriptionManager),
  CAP("SESSION_CAPABILITY_MESSAGE_ELIDING", kBool, eliding),
  CAP("SESSION_CAPABILITY_TRANSACTED_SESSION", kBool, transactedSession),
  CAP("SESSION_CAPABILITY_NO_LOCAL", kBool, noLocal),
  CAP("SESSION_CAPABILITY_ACTIVE_FLOW_INDICATION", kBool, flowChangeUpdates),
  CAP("SESSION_CAPABILITY_PER_TOPIC_SEQUENCE_NUMBERING", kBool, perTopicSequenceNumber),
  CAP("SESSION_CAPABILITY_ENDPOINT_DISCARD_BEHAVIOR", kBool, discardBehaviour),
  CAP("SESSION_CAPABILITY_CUT_THROUGH", kBool, cutThrough),
  CAP("SESSION_CAPABILITY_OPENMAMA", kBool, openmama),
  CAP("SESSION_CAPABILITY_MESSAGE_REPLAY", kBool, messageReplay),
  CAP("SESSION_CAPABILITY_COMPRESSED_SSL", kBool, compressedSsl),
  CAP("SESSION_CAPABILITY_LONG_SELECTORS", kBool, longSelectors),
  CAP("SESSION_CAPABILITY_LONG_SELETORS", kBool, longSelectors), /* an older spelling */
  CAP("SESSION_CAPABILITY_SHARED_SUBSCRIPTIONS", kBool, sharedSubscriptions),
  CAP("SESSION_CAPABILITY_BR_REPLAY_ERRORID", kBool, bindResponseEndpointId),
  CAP("SESSION_CAPABILITY_AD_APP_ACK_FAILED", kBool, adAppAckFailed),
  CAP("SESSION_CAPABILITY_VAR_LEN_EXT_PARAM", kBool, variableLengthExendedParam),
  CAP("SESSION_CAPABILITY_MAX_DIRECT_MSG_SIZE", kUint32, maxDirectMessageSize),
  CAP("SESSION_CAPABILITY_MAX_GUARANTEED_MSG_SIZE", kUint32, maxGdMessageSize),
  CAP("SESSION_CAPABILITY_ADCTRL_VERSION_MIN", kUint8, adCtrlVersionMin),
  CAP("SESSION_CAPABILITY_ADCTRL_VERSION_MAX", kUint8, adCtrlVersionMax),
  CAP("SESSION_PEER_PORT_SPEED", kUint32, portSpeed),
  CAP("SESSION_PEER_PORT_TYPE", kEthernet, portType),
  CAP("SESSION_PEER_PLATFORM", kText, platform_a),
  CAP("SESSION_PEER_SOFTWARE_VERSION", kText, version_a),
  CAP("SESSION_PEER_SOFTWARE_DATE", kText, date_a),
  CAP("SESSION_PEER_ROUTER_NAME", kText, routerName_a),
};

#undef CAP

// Walks the table from the top and compares whole names without regard to case, so
// "session_peer_platform" finds its row but a mere prefix does not. The result points into the
// constant table and needs no release; an unknown name gives null. The name itself must not be
// null, which the caller checks first.
const Capability *findCapability(const char *name_p)
{
  for (const Capability &c : kCapabilities) {
    if (strcasecmp(c.name_p, name_p) == 0) return &c;
  }
  return nullptr;
}

} // namespace

// Fills the record in three steps: clear it, set the defaults, then let the property table
// overwrite what the caller named. A queue name given in its network form is finally cut back to
// the plain name, so that later code can put the prefix in front without doubling it.
extern "C" korClient_returnCode_t _korClient_handleEndpointProps(_korClient_endpoint_pt endpoint_p,
                                                                 korClient_propertyArray_pt props,
                                                                 _korClient_flowBindEntity_t defaultEpId)
{
  /* Every value starts cleared, so a field whose Requested flag is off holds no stale value. */
  memset(endpoint_p, 0, sizeof(*endpoint_p));
  // The defaults have to come after the clearing and before the properties are read; in any other
  // order they would be wiped out or would override the caller's values.
  endpoint_p->epId = defaultEpId;
  endpoint_p->epDurable = true;
  if (_korClient_props_read(&kEndpointTable, endpoint_p, props, nullptr, nullptr) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  // Only queues are shortened, and the comparison is case-sensitive. The test must follow the
  // reading of all properties, because ENDPOINT_ID may come after ENDPOINT_NAME in the array.
  if (endpoint_p->epId == _KORCLIENT_FLOW_QUEUE && strncmp(endpoint_p->epName, kQueuePrefix, kQueuePrefixLen) == 0) {
    // Source and destination overlap, hence memmove. The extra byte carries the terminating zero:
    // for "#P2P/QUE/orders" 7 bytes move and "orders" remains. A name that is nothing but the
    // prefix becomes empty, which the provisioning call then rejects as a missing name.
    memmove(endpoint_p->epName, endpoint_p->epName + kQueuePrefixLen, strlen(endpoint_p->epName + kQueuePrefixLen) + 1);
  }
  return KORCLIENT_OK;
}

// Looks the name up in the capability table, then reads the member at the row's offset from the
// session's rtrCapabilities and converts it to a typed field. The field is written only after
// every check has passed, so a failed call leaves it as it was.
extern "C" korClient_returnCode_t korClient_session_getCapability(korClient_opaqueSession_pt opaqueSession_p,
                                                                  const char *capabilityName_p,
                                                                  korClient_field_t *field_p, size_t fieldSize)
{
  if (field_p == nullptr) return _KORCLIENT_FAIL_NULL("Null field pointer");
  // A larger buffer is accepted and only a korClient_field_t is written into it; a smaller one
  // would be overrun.
  if (fieldSize < sizeof(korClient_field_t)) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING, "Buffer size of %u not valid",
                           (unsigned)fieldSize);
  }
  _korClient_session_pt session_p = _KORCLIENT_RESOLVE(_korClient_session_t, opaqueSession_p);
  if (session_p == nullptr) return KORCLIENT_FAIL;
  // This has to precede the search, which hands the name straight to strcasecmp.
  if (capabilityName_p == nullptr) return _KORCLIENT_FAIL_NULL("Null property name pointer");
  const Capability *cap_p = findCapability(capabilityName_p);
  if (cap_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Unknown router capability '%s' for session '%s'", capabilityName_p,
                                session_p->debugName_a);
  }
  // The offsets in the table are in bytes, so the structure is addressed through a char pointer.
  const char *caps_p = (const char *)&session_p->rtrCapabilities;
  const char *member_p = caps_p + cap_p->offset;
  switch (cap_p->kind) {
    case CapKind::kBool: {
      bool b;
      // Copied by size into a local of the member's type, so that no pointer cast to that type is
      // needed. The same is done for the numbers below.
      memcpy(&b, member_p, sizeof(b));
      field_p->type = KORCLIENT_BOOL;
      field_p->length = 1;
      field_p->value.boolean = b ? 1 : 0;
      break;
    }
    // Both widths are reported as KORCLIENT_UINT32, so callers need not know how narrow the member
    // is. The 8-bit value is read into its own variable first: copying one byte straight into v
    // would give the wrong number on a big-endian machine.
    case CapKind::kUint8:
    case CapKind::kUint32: {
      uint8_t small = 0;
      uint32_t v = 0;
      if (cap_p->kind == CapKind::kUint8) {
        memcpy(&small, member_p, sizeof(small));
        v = small;
      } else {
        memcpy(&v, member_p, sizeof(v));
      }
      field_p->type = KORCLIENT_UINT32;
      field_p->length = 4;
      field_p->value.uint32 = v;
      break;
    }
    case CapKind::kText:
      field_p->type = KORCLIENT_STRING;
      // The length leaves out the terminating zero and is capped at one less than the member's
      // room, so the scan stays inside the member even if no zero is found.
      field_p->length = (korClient_uint32_t)strnlen(member_p, _KORCLIENT_RTRCAP_TEXT_SIZE - 1);
      // The text is not copied: the caller gets a pointer into the session's own capabilities, so
      // it must not be used once the session is gone, and it shows whatever is stored there later.
      field_p->value.string = member_p;
      break;
    // The member's value is not consulted for this kind; the answer is a constant text of 8
    // characters.
    case CapKind::kEthernet:
      field_p->type = KORCLIENT_STRING;
      field_p->length = 8;
      field_p->value.string = "Ethernet";
      break;
  }
  return KORCLIENT_OK;
}

// Reduces the lookup to yes or no. An unknown name, a session that does not resolve and a
// capability that is not a boolean all give 0, so 0 alone does not show that the router lacks the
// feature. In the failing cases the error recorded by korClient_session_getCapability remains for
// the caller to inspect.
extern "C" korClient_bool_t korClient_session_isCapable(korClient_opaqueSession_pt opaqueSession_p,
                                                        const char *capabilityName_p)
{
  korClient_field_t field;
  if (korClient_session_getCapability(opaqueSession_p, capabilityName_p, &field, sizeof(field)) != KORCLIENT_OK) {
    return 0;
  }
  // The type is tested first because value.boolean is filled in only for boolean capabilities;
  // SESSION_PEER_PORT_SPEED, for example, yields 0 whatever the speed.
  return field.type == KORCLIENT_BOOL && field.value.boolean != 0;
}

// A session without a context is not an error here: the call succeeds and hands back null, so
// callers must test the pointer as well as the return code.
extern "C" korClient_returnCode_t korClient_session_getContext(korClient_opaqueSession_pt opaqueSession_p,
                                                               korClient_opaqueContext_pt *opaqueContext_p)
{
  _korClient_session_pt session_p = _KORCLIENT_RESOLVE(_korClient_session_t, opaqueSession_p);
  if (session_p == nullptr) return KORCLIENT_FAIL;
  if (opaqueContext_p == nullptr) return _KORCLIENT_FAIL_NULL("Null context reference");
  *opaqueContext_p = session_p->context_p != nullptr ? session_p->context_p->opaqueContext_p : nullptr;
  return KORCLIENT_OK;
}

/* ==== provisioning ==== */

namespace {

// The number of requests that can be outstanding at once on a session; further callers wait or are
// turned away.
constexpr uint32_t kNumEntries = _KORCLIENT_SESSION_NUM_CORRELATION_TAGS;
// Masking with kNumEntries - 1 equals the remainder only for a power of two. With 32 entries the
// mask is 31, so tag 69 (2 * 32 + 5) belongs to entry 5.
static_assert((kNumEntries & (kNumEntries - 1)) == 0, "the entry index is the low bits of a tag");
constexpr uint32_t kTagMask = 0xFFFFFFu; /* tags are 24-bit on the wire */
constexpr uint32_t kProvisionWait = KORCLIENT_PROVISION_FLAGS_WAITFORCONFIRM;
constexpr uint32_t kProvisionIgnoreExistence = KORCLIENT_PROVISION_FLAGS_IGNORE_EXIST_ERRORS;
/* the room of a provisioning or deletion request */
constexpr uint32_t kProvisionBufSize = 600;

// The mutex lies in the session's shared part. It guards the tag entries and numCorrTags, and
// everything below that reads or changes them takes it first.
inline _korClient_mutex_pt sessionMutexOf(_korClient_session_pt session_p)
{
  return &session_p->shared_p->sessionMutex;
}

/* The next tag of an entry: 32 further, so that the low five bits still name it, and never 0,
 * which on the wire means that a message carries no tag. */
uint32_t nextTag(uint32_t tag)
{
  // Tag 5 is followed by 37, then 69. At the top of the range 0xFFFFE5 wraps to 5, which still
  // names entry 5. Only entry 0 can reach 0, from 0xFFFFE0, and it goes on with 32 instead.
  uint32_t next = (tag + kNumEntries) & kTagMask;
  if (next == 0) next = kNumEntries;
  return next;
}

/* Frees an entry; the caller holds the session mutex. */
void freeEntryLocked(_korClient_session_pt session_p, corrTagPtr_t *entry_p, const char *name_p)
{
  // kwpCorrTag is left alone on purpose: the next use of the entry counts on from it, which is how
  // a late answer to the old request is told apart from the new one.
  entry_p->inUse = false;
  entry_p->waiting = false;
  entry_p->requestTimerId = KORCLIENT_CONTEXT_TIMER_ID_INVALID;
  // The comparison sees the count before it is lowered, so waiters are woken just when a full
  // table gets its first free entry, 32 to 31. Callers block only on a full table, so other
  // releases need no wake-up. The test for 0 keeps the unsigned count from wrapping.
  if (session_p->numCorrTags > 0 && session_p->numCorrTags-- == kNumEntries) {
    _korClient_condition_releaseBlockedWaiters(&session_p->shared_p->correlationCond, name_p);
  }
}

/* Stops a timer of the context without changing the caller's last error. */
void stopTimerKeepingError(_korClient_session_pt session_p, korClient_context_timerId_t *timerId_p)
{
  if (*timerId_p == KORCLIENT_CONTEXT_TIMER_ID_INVALID || session_p->context_p == nullptr) return;
  // A copy of the structure, not the pointer, because stopping the timer may overwrite the error
  // record it points to.
  korClient_errorInfo_t saved = *korClient_getLastErrorInfo();
  (void)korClient_context_stopTimer(session_p->context_p->opaqueContext_p, timerId_p);
  _korClient_error_storeErrorInfo(&saved);
  *timerId_p = KORCLIENT_CONTEXT_TIMER_ID_INVALID;
}

/* Ends the caller's own use of an entry after its request could not go out. An asynchronous
 * entry's timer is stopped first, with the mutex free (its callback takes the mutex), and the
 * entry is freed only afterwards: until then it cannot be taken by another request that a
 * late firing of this timer would end. When the timer fired meanwhile, its callback has
 * already ended the entry. */
void releaseUnsentEntry(_korClient_session_pt session_p, corrTagPtr_t *entry_p, uint32_t tag, const char *name_p)
{
  _KORCLIENT_MUTEX_LOCK(sessionMutexOf(session_p));
  // Being in use is not enough: the entry may have been ended and taken again by another request.
  // The tag differs then, and the entry is no longer this caller's to free.
  if (!entry_p->inUse || entry_p->kwpCorrTag != tag) {
    _KORCLIENT_MUTEX_UNLOCK(sessionMutexOf(session_p));
    return;
  }
  // The identifier is copied while the mutex is held, since the entry may change hands as soon as
  // it is released.
  korClient_context_timerId_t timerId = entry_p->requestTimerId;
  if (timerId != KORCLIENT_CONTEXT_TIMER_ID_INVALID) {
    _KORCLIENT_MUTEX_UNLOCK(sessionMutexOf(session_p));
    stopTimerKeepingError(session_p, &timerId);
    _KORCLIENT_MUTEX_LOCK(sessionMutexOf(session_p));
    // Everything learned before the mutex was given up is out of date, so ownership is checked
    // afresh. If the timer callback freed the entry in between, freeing it again would lower
    // numCorrTags twice for one request.
    if (!entry_p->inUse || entry_p->kwpCorrTag != tag) {
      _KORCLIENT_MUTEX_UNLOCK(sessionMutexOf(session_p));
      return;
    }
  }
  freeEntryLocked(session_p, entry_p, name_p);
  _KORCLIENT_MUTEX_UNLOCK(sessionMutexOf(session_p));
}

/* The router's response text, terminated within the room the parser gives it. */
void copyResponseText(char *text_p, size_t size, const _korClient_kwpParsing_t *parser_p)
{
  // The room must be at least 1, as size - 1 would otherwise wrap. With a room of 8 and a reported
  // size of 8, n becomes 7 and the last byte is left for the terminator.
  size_t n = parser_p->responseTxtSize;
  if (n >= size) n = size - 1;
  // The reported size may include a zero or padding after it; the copy ends at the first zero, if
  // there is one within n.
  n = strnlen(parser_p->response_a, n);
  memcpy(text_p, parser_p->response_a, n);
  text_p[n] = '\0';
}

} // namespace

// Does the work for both provisioning and deletion, told apart by creating. It validates the
// request, takes a tag entry under the session mutex, sends the command with the mutex free, and
// then either returns KORCLIENT_IN_PROGRESS or waits for _korClient_endpointResponseReceived to
// fill the entry. Whoever ends the request frees the entry: this function when it waits or cannot
// send, otherwise the response handler or the timer.
extern "C" korClient_returnCode_t _korClient_session_endpointProvision(korClient_propertyArray_pt props,
                                                                       korClient_opaqueSession_pt opaqueSession_p,
                                                                       korClient_uint32_t provFlags,
                                                                       void *correlationTag, char *queueNetworkName_p,
                                                                       size_t qnnSize, bool creating)
{
  const char *name_p = creating ? "korClient_session_endpointProvision" : "korClient_session_endpointDeprovision";
  _korClient_session_pt session_p =
    _KORCLIENT_RESOLVE_IN(_korClient_session_t, opaqueSession_p, "korClient_session_endpointProvision");
  if (session_p == nullptr) return KORCLIENT_FAIL;
  _korClient_endpoint_t endpoint;
  // Without an ENDPOINT_ID property the request is for a _KORCLIENT_FLOW_DTE endpoint.
  if (_korClient_handleEndpointProps(&endpoint, props, _KORCLIENT_FLOW_DTE) != KORCLIENT_OK) return KORCLIENT_FAIL;
  // Durable is the default, so this rejects only callers that turned ENDPOINT_DURABLE off
  // themselves.
  if (!endpoint.epDurable) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_CONFLICT, KORCLIENT_LOG_WARNING,
                                "Attempt to provision a temporary endpoint in korClient_session_endpointProvision");
  }
  // The property table accepts identifiers up to _KORCLIENT_FLOW_CLIENTNAME because other callers
  // may need them; provisioning stops at _KORCLIENT_FLOW_DTE. The test relies on the numeric order
  // of these constants.
  if (endpoint.epId > _KORCLIENT_FLOW_DTE) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Endpoint property '%s' has invalid value '%d'", "ENDPOINT_ID", (int)endpoint.epId);
  }
  if (endpoint.epName[0] == '\0') {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Missing endpoint name in provision request");
  }
  if (endpoint.epId == _KORCLIENT_FLOW_SUBSCRIBER) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_CONFLICT, KORCLIENT_LOG_WARNING,
                                "Attempt to provision a subscriber endpoint in korClient_session_endpointProvision");
  }
  // The name itself is not used here; only its absence matters, and that ends the request.
  if (_korClient_session_vridNameFor(session_p, "non-durable queue name") == nullptr) return KORCLIENT_FAIL;
  // The output buffer is optional, and deprovisioning passes none. It is filled before the
  // capability checks and the sending, so a name in it does not mean that the request succeeded.
  if (queueNetworkName_p != nullptr) {
    if (endpoint.epId == _KORCLIENT_FLOW_QUEUE) {
      int n = snprintf(queueNetworkName_p, qnnSize, "%s%s", kQueuePrefix, endpoint.epName);
      // snprintf returns the length it needed without the terminator, so a result equal to the
      // room is already cut short. "orders" becomes the 15 characters "#P2P/QUE/orders" and needs
      // qnnSize of at least 16.
      if (n < 0 || (size_t)n >= qnnSize) {
        // Leaves an empty text rather than a truncated name that could pass for another queue.
        // With a room of 0 there is no byte to write.
        if (qnnSize > 0) queueNetworkName_p[0] = '\0';
        return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INSUFFICIENT_SPACE, KORCLIENT_LOG_WARNING,
                                    "Session '%s' queue name %s too long for provisioning", session_p->debugName_a,
                                    endpoint.epName);
      }
    } else if (qnnSize > 0) {
      // Only queues have a network name, so for the other kind the caller gets an empty text
      // instead of whatever the buffer held.
      queueNetworkName_p[0] = '\0';
    }
  }
  const _korClient_rtrCapabilities_t &caps = session_p->rtrCapabilities;
  if (!caps.endpointMgmt) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PERMISSION_NOT_ALLOWED, KORCLIENT_LOG_WARNING,
                                "Endpoint provisioning not allowed or not supported on  session %s",
                                session_p->debugName_a);
  }
  // Checked only when the caller set the property, so routers without this feature still accept
  // requests that do not mention it.
  if (endpoint.attrs.discardBehaviourRequested && !caps.discardBehaviour) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PERMISSION_NOT_ALLOWED, KORCLIENT_LOG_WARNING,
                                "Endpoint discardBehavior configuration not allowed or not supported on  session %s",
                                session_p->debugName_a);
  }
  const bool wait = (provFlags & kProvisionWait) != 0;
  /* A caller that cannot wait for the answer does not send the request. */
  if (wait && !_korClient_canThreadWait(session_p->context_p)) {
    return _KORCLIENT_FAIL_IN(name_p, KORCLIENT_SUBCODE_CANNOT_BLOCK_IN_CONTEXT, KORCLIENT_LOG_INFO,
                              "Session '%s' cannot wait for the router's answer on a context or shared memory thread",
                              session_p->debugName_a);
  }

  _korClient_sessionShared_pt shared_p = session_p->shared_p;
  if (!shared_p->correlationCond.initialized) {
    return _KORCLIENT_FAIL_IN(name_p, KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                              "Session '%s' has no provisioning table", session_p->debugName_a);
  }
  const int timeoutMs = shared_p->sessionProps.provisionTimeoutMs;
  // The deadline is absolute and computed once, so being woken without getting an entry does not
  // lengthen the wait.
  uint64_t deadline = _korClient_condition_setGuardTimerAndCalcAbsExpTimeInUs(&shared_p->correlationCond, timeoutMs);
  _KORCLIENT_MUTEX_LOCK(&shared_p->sessionMutex);
  corrTagPtr_t *entry_p = nullptr;
  // Runs until a free entry is found, and leaves the loop with the mutex held. After each wake-up
  // the count is tested again, because another thread may have taken the freed entry first.
  for (;;) {
    if (session_p->numCorrTags < kNumEntries) {
      for (uint32_t i = 0; i < kNumEntries && entry_p == nullptr; i++) {
        if (!shared_p->correlationTagPtrs[i].inUse) entry_p = &shared_p->correlationTagPtrs[i];
      }
      // A count below 32 promises a free entry. Finding none means that the count and the inUse
      // flags disagree, which is reported as an internal error.
      if (entry_p != nullptr) break;
      _KORCLIENT_MUTEX_UNLOCK(&shared_p->sessionMutex);
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                  "Unable to find correlation tag entry");
    }
    // A caller that did not ask to wait is turned away at once when all 32 entries are taken;
    // nothing has been changed or sent by then.
    if (!wait) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                         "%s(): Could not accept another request as maximum number of requests are already "
                         "outstanding for session '%s'",
                         name_p, session_p->debugName_a);
      _KORCLIENT_MUTEX_UNLOCK(&shared_p->sessionMutex);
      return KORCLIENT_WOULD_BLOCK;
    }
    korClient_returnCode_t rc = _korClient_condition_wait(&shared_p->correlationCond, deadline, name_p);
    if (rc != KORCLIENT_OK) {
      _KORCLIENT_MUTEX_UNLOCK(&shared_p->sessionMutex);
      return rc;
    }
  }
  /* Counted only once an entry is really taken. */
  session_p->numCorrTags++;
  entry_p->inUse = true;
  // Each use of an entry gets a new tag. Since nextTag keeps the low bits, the tag must carry the
  // entry's index from the start for answers to find their way back.
  entry_p->kwpCorrTag = nextTag(entry_p->kwpCorrTag);
  // Kept in a local because the entry may be freed and reused once the mutex is released; the copy
  // still identifies this request.
  const uint32_t tag = entry_p->kwpCorrTag;
  // Decides who ends the request. While it is true, the response handler only deposits the answer
  // and wakes the caller, and the timer callback keeps away; when it is false from the start, the
  // outcome is delivered as a session event.
  entry_p->waiting = wait;
  entry_p->correlationTag = correlationTag;
  entry_p->subCodeToIgnore = (korClient_subCode_t)-1;
  // With the flag set, the one error that means the goal is already met counts as success:
  // "already exists" when creating, and the unknown-name error for a queue or topic endpoint when
  // deleting.
  if ((provFlags & kProvisionIgnoreExistence) != 0) {
    entry_p->subCodeToIgnore = creating                                 ? KORCLIENT_SUBCODE_ENDPOINT_ALREADY_EXISTS
                               : endpoint.epId == _KORCLIENT_FLOW_QUEUE ? KORCLIENT_SUBCODE_UNKNOWN_QUEUE_NAME
                                                                        : KORCLIENT_SUBCODE_UNKNOWN_TE_NAME;
  }
  // The entry may still hold the result of its previous request, which must not be taken for this
  // one's.
  entry_p->rc = KORCLIENT_OK;
  memset(&entry_p->errorInfo, 0, sizeof(entry_p->errorInfo));
  // The timer callback receives nothing but the entry, and finds the session and its mutex through
  // this field.
  entry_p->session_p = session_p;
  entry_p->requestTimerId = KORCLIENT_CONTEXT_TIMER_ID_INVALID;
  /* The entry is complete, timer included, before its request can be answered. */
  if (!wait) {
    // Started while the mutex is held: a timer that fires at once has to wait in its callback
    // until requestTimerId is stored and the entry is complete. A waiting caller needs no timer,
    // as its own deadline covers the time limit.
    if (korClient_context_startTimer(session_p->context_p->opaqueContext_p, KORCLIENT_CONTEXT_TIMER_ONE_SHOT,
                                     (korClient_uint32_t)timeoutMs, _korClient_provisionTimeoutCallback, entry_p,
                                     &entry_p->requestTimerId) != KORCLIENT_OK) {
      entry_p->requestTimerId = KORCLIENT_CONTEXT_TIMER_ID_INVALID;
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR,
                         "_korClient_session_endpointProvision for session '%s' could not startthe timer",
                         session_p->debugName_a);
    }
  }
  // The mutex must be free while sending, since the answer is processed under it and may arrive
  // before the send call returns.
  _KORCLIENT_MUTEX_UNLOCK(&shared_p->sessionMutex);

  uint8_t msg_a[kProvisionBufSize];
  // Goes in as the room of the buffer; afterwards it is the length that is passed on for sending.
  uint32_t msgLen = sizeof(msg_a);
  korClient_returnCode_t rc = creating ? _korClient_createADProvisionCmd(msg_a, &msgLen, session_p, &endpoint, tag)
                                       : _korClient_createADDeleteEPCmd(msg_a, &msgLen, session_p, &endpoint, tag);
  if (rc == KORCLIENT_OK) {
    const uint32_t sendFlags = shared_p->sessionProps.sendBlocking ? 0x31u : 0x01u;
    rc = _korClient_sendAdAssuredCtrl(&session_p->pubData, msg_a, msgLen, sendFlags);
  }
  // Covers a command that could not be built as well as one that could not be sent. In both cases
  // no answer is to be expected, so the entry is given back here.
  if (rc != KORCLIENT_OK) {
    releaseUnsentEntry(session_p, entry_p, tag, name_p);
    return rc;
  }
  // From here on the entry belongs to the response handler and the timer callback; this thread
  // must not touch it again.
  if (!wait) return KORCLIENT_IN_PROGRESS;

  _KORCLIENT_MUTEX_LOCK(&shared_p->sessionMutex);
  // The wait for the answer gets a deadline of its own. With a timeout of 3000 ms a caller may
  // thus spend up to 3 seconds waiting for an entry and then 3 more waiting for the router.
  deadline = _korClient_condition_setGuardTimerAndCalcAbsExpTimeInUs(&entry_p->condVar, timeoutMs);
  // The flag is tested before the first wait, so an answer that came between sending and locking
  // is not missed. Testing it again after each wake-up guards against waking for no reason.
  while (entry_p->waiting) {
    rc = _korClient_condition_wait(&entry_p->condVar, deadline, name_p);
    if (rc != KORCLIENT_OK) break;
  }
  korClient_errorInfo_t answer;
  // The flag, not the result of the last wait, tells whether an answer came.
  const bool answered = !entry_p->waiting;
  if (answered) {
    /* an answer that came as the wait ended still counts */
    answer = entry_p->errorInfo;
    rc = entry_p->rc;
  } else if (rc == KORCLIENT_WOULD_BLOCK) {
    rc = KORCLIENT_FAIL; /* the wait stored TIMEOUT */
  }
  /* Freed before the mutex is given back: a session being destroyed may be gone after that. */
  freeEntryLocked(session_p, entry_p, name_p);
  _KORCLIENT_MUTEX_UNLOCK(&shared_p->sessionMutex);
  // The last error was recorded on the thread that processed the answer. It is stored again here
  // so that the caller finds it on its own thread.
  if (answered) _korClient_error_storeErrorInfo(&answer);
  return rc;
}

extern "C" korClient_returnCode_t korClient_session_endpointProvision(korClient_propertyArray_pt props,
                                                                      korClient_opaqueSession_pt opaqueSession_p,
                                                                      korClient_uint32_t provFlags,
                                                                      void *correlationTag, char *queueNetworkName_p,
                                                                      size_t qnnSize)
{
  return _korClient_session_endpointProvision(props, opaqueSession_p, provFlags, correlationTag, queueNetworkName_p,
                                              qnnSize, true);
}

extern "C" korClient_returnCode_t korClient_session_endpointDeprovision(korClient_propertyArray_pt props,
                                                                        korClient_opaqueSession_pt opaqueSession_p,
                                                                        korClient_uint32_t provFlags,
                                                                        void *correlationTag)
{
  // Deletion goes through the same path with no room for a queue network name, so that step is
  // skipped.
  return _korClient_session_endpointProvision(props, opaqueSession_p, provFlags, correlationTag, nullptr, 0, false);
}

// Matches a provisioning answer to its entry by tag and ends the request in one of two ways: a
// waiting caller gets the result through the entry and frees it itself, while an asynchronous
// request has its timer stopped, its event sent and its entry freed here. The return value is 0 on
// every path, including answers that are dropped.
extern "C" int _korClient_endpointResponseReceived(_korClient_session_pt session_p, _korClient_kwpParsing_pt parser_p)
{
  const char *connName_p = session_p->pubData.name_p != nullptr ? session_p->pubData.name_p : "";
  if ((parser_p->internalFlags & _KORCLIENT_PARSE_FLAG_CORRELATION_TAG) == 0) {
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_PROTOCOL_ERROR, KORCLIENT_LOG_ERROR,
      "%s callback for session '%s': No correlation tag in provision response, %s", connName_p, session_p->debugName_a,
      _korClient_getNetworkInfoString(session_p));
    return 0;
  }
  const uint32_t tag = parser_p->correlationTag;
  // The low bits pick the entry directly, so no search is needed, and any tag value gives an index
  // within the table.
  corrTagPtr_t *entry_p = &session_p->shared_p->correlationTagPtrs[tag & (kNumEntries - 1)];
  char text_a[sizeof(parser_p->response_a)];
  copyResponseText(text_a, sizeof(text_a), parser_p);
  const int32_t code = (int32_t)parser_p->responseCode;

  _KORCLIENT_MUTEX_LOCK(sessionMutexOf(session_p));
  // The index alone proves nothing. If entry 5 timed out with tag 37 and now serves tag 69, a late
  // answer with tag 37 lands on the same entry and is dropped here.
  if (!entry_p->inUse || entry_p->kwpCorrTag != tag) {
    _KORCLIENT_MUTEX_UNLOCK(sessionMutexOf(session_p));
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                       "%s callback for session '%s': Correlation Tag %d now found in outstanding provision requests",
                       connName_p, session_p->debugName_a, (int)tag);
    return 0;
  }
  korClient_returnCode_t rc = KORCLIENT_OK;
  korClient_session_event_t event = KORCLIENT_SESSION_EVENT_PROVISION_OK;
  /* A waiting caller is handed this thread's last error: an answer that counts as success
   * hands it a clear one. */
  korClient_resetLastErrorInfo();
  const char *eventText_p = "";
  // Code 200 is success and skips the error handling. For other codes the call gets the subcode to
  // ignore, and a result of 0 leaves the answer counted as success.
  if (code != 200 && _korClient_error_storeSubCodeAndRouterResponse(_KORCLIENT_ERROR_CONTROL_CLASS, code, text_a,
                                                                    (int)entry_p->subCodeToIgnore) != 0) {
    rc = KORCLIENT_FAIL;
    event = KORCLIENT_SESSION_EVENT_PROVISION_ERROR;
    eventText_p = text_a;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "message callback for session '%s': respCode = %d, response string = '%s'",
                     session_p->debugName_a, (int)code, text_a);
  if (entry_p->waiting) {
    // This must be copied before waiting is cleared and the caller woken, because the caller reads
    // rc and errorInfo as soon as it sees the flag down.
    entry_p->errorInfo = *korClient_getLastErrorInfo();
    entry_p->rc = rc;
    entry_p->waiting = false;
    _korClient_condition_releaseBlockedWaiters(&entry_p->condVar, "_korClient_endpointResponseReceived");
    _KORCLIENT_MUTEX_UNLOCK(sessionMutexOf(session_p));
    return 0;
  }
  // What the event and the timer need is taken out under the mutex, as the entry is not read again
  // until it is locked once more.
  void *correlation_p = entry_p->correlationTag;
  korClient_context_timerId_t timerId = entry_p->requestTimerId;
  // Clearing the identifier in the entry leaves the local copy as the only one, so the timer is
  // stopped through a single owner.
  entry_p->requestTimerId = KORCLIENT_CONTEXT_TIMER_ID_INVALID;
  _KORCLIENT_MUTEX_UNLOCK(sessionMutexOf(session_p));
  /* on the context thread, which also runs the timer: it stops at once */
  stopTimerKeepingError(session_p, &timerId);
  // Sent without the mutex, so that an application callback may call back into the session. The
  // entry stays in use until afterwards and cannot be given to a new request meanwhile.
  _korClient_sendSessionEvent(session_p, event, (korClient_session_responseCode_t)code, eventText_p, correlation_p);
  _KORCLIENT_MUTEX_LOCK(sessionMutexOf(session_p));
  // The mutex was free during the event, so the entry is freed only if it still belongs to this
  // tag.
  if (entry_p->inUse && entry_p->kwpCorrTag == tag)
    freeEntryLocked(session_p, entry_p, "_korClient_endpointResponseReceived");
  _KORCLIENT_MUTEX_UNLOCK(sessionMutexOf(session_p));
  return 0;
}

// Ends an asynchronous request that got no answer in time: it reports the timeout as an event and
// frees the entry. A router answer that arrives later no longer matches and is dropped by the
// response handler.
extern "C" void _korClient_provisionTimeoutCallback(korClient_opaqueContext_pt opaqueContext_p, void *user_p)
{
  (void)opaqueContext_p;
  corrTagPtr_t *entry_p = (corrTagPtr_t *)user_p;
  _korClient_session_pt session_p = entry_p->session_p;
  if (session_p == nullptr) return;
  _KORCLIENT_MUTEX_LOCK(sessionMutexOf(session_p));
  // An entry already freed has had its outcome reported, and one with a waiting caller is ended by
  // that caller's own deadline.
  if (!entry_p->inUse || entry_p->waiting) {
    _KORCLIENT_MUTEX_UNLOCK(sessionMutexOf(session_p));
    return;
  }
  const uint32_t tag = entry_p->kwpCorrTag;
  void *correlation_p = entry_p->correlationTag;
  entry_p->requestTimerId = KORCLIENT_CONTEXT_TIMER_ID_INVALID; /* it has fired */
  _KORCLIENT_MUTEX_UNLOCK(sessionMutexOf(session_p));
  // Recorded before the event is sent, so that the event handler can find the timeout as the last
  // error.
  _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_TIMEOUT, KORCLIENT_LOG_INFO,
                                              "Endpoint Provision timeout");
  // The response code is 0 because the router sent none.
  _korClient_sendSessionEvent(session_p, KORCLIENT_SESSION_EVENT_PROVISION_ERROR, 0, "Provision command timeout",
                              correlation_p);
  _KORCLIENT_MUTEX_LOCK(sessionMutexOf(session_p));
  // The tag is compared again because the mutex was free while the event was delivered; if the
  // entry has passed to another request, it must be left alone.
  if (entry_p->inUse && entry_p->kwpCorrTag == tag) {
    freeEntryLocked(session_p, entry_p, "_korClient_provisionTimeoutCallback");
  }
  _KORCLIENT_MUTEX_UNLOCK(sessionMutexOf(session_p));
}
