/*
 * korClientSessionEndpoint.cpp: endpoint descriptions (the "ENDPOINT_" properties) and the
 * router's capabilities as a session reports them.
 */
#include <stddef.h>
#include <string.h>
#include <strings.h>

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
  int64_t v = 0;
  if (!_korClient_props_number(call_p, &v)) return _KORCLIENT_PROP_INVALID;
  Endpoint *ep_p = (Endpoint *)call_p->record_p;
  ep_p->epAccessType = v != 0 ? _KORCLIENT_FLOW_EXCLUSIVE : _KORCLIENT_FLOW_NONEXCLUSIVE;
  ep_p->epAccessTypeRequested = true;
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
  _korClient_propBool("ENDPOINT_RESPECTS_MSG_TTL", _KORCLIENT_PROP_AT(Endpoint, epRespectsTTL), nullptr)
    .setsFlag(_KORCLIENT_PROP_AT(Endpoint, epRespectsTTLRequested)),
  _korClient_propEnum("ENDPOINT_PERMISSION", _KORCLIENT_PROP_AT(Endpoint, epPermissions), kPermissions, nullptr)
    .setsFlag(_KORCLIENT_PROP_AT(Endpoint, epPermissionsRequested)),
  _korClient_propInt("ENDPOINT_QUOTA_MB", _KORCLIENT_PROP_AT(Endpoint, quotaMb), 0, UINT32_MAX, nullptr)
    .setsFlag(_KORCLIENT_PROP_AT(Endpoint, quotaMbRequested)),
  _korClient_propInt("ENDPOINT_MAXMSG_SIZE", _KORCLIENT_PROP_AT(Endpoint, maxMsgSz), 0, UINT32_MAX, nullptr)
    .setsFlag(_KORCLIENT_PROP_AT(Endpoint, maxMsgSzRequested)),
  _korClient_propInt("ENDPOINT_DISCARD_BEHAVIOR", _KORCLIENT_PROP_AT(Endpoint, discardBehaviour), 1, 2, nullptr)
    .setsFlag(_KORCLIENT_PROP_AT(Endpoint, discardBehaviourRequested)),
  _korClient_propInt("ENDPOINT_MAXMSG_REDELIVERY", _KORCLIENT_PROP_AT(Endpoint, maxMsgRedelivery), 0, 255, nullptr)
    .setsFlag(_KORCLIENT_PROP_AT(Endpoint, maxMsgRedeliveryRequested)),
};

/* strtol's notation: leading blanks, a sign, base 0; the empty text reads as 0. */
constexpr _korClient_propTable_t kEndpointTable = {"ENDPOINT_", kEndpointRows, std::size(kEndpointRows),
                                                   _KORCLIENT_NUM_SIGNED | _KORCLIENT_NUM_EMPTY_IS_ZERO,
                                                   &kEndpointTexts};

/* A queue's network name; a queue endpoint is named without it. */
constexpr char kQueuePrefix[] = "#P2P/QUE/";
constexpr size_t kQueuePrefixLen = sizeof(kQueuePrefix) - 1;

/* ==== capabilities ==== */

enum class CapKind : uint8_t { kBool, kUint8, kUint32, kText, kEthernet };

struct Capability {
  const char *name_p;
  CapKind kind;
  size_t offset; /* in _korClient_rtrCapabilities_t */
};

#define CAP(name, kind, member)                                                                                        \
  {                                                                                                                    \
    name, CapKind::kind, offsetof(_korClient_rtrCapabilities_t, member)                                                \
  }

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

const Capability *findCapability(const char *name_p)
{
  for (const Capability &c : kCapabilities) {
    if (strcasecmp(c.name_p, name_p) == 0) return &c;
  }
  return nullptr;
}

} // namespace

extern "C" korClient_returnCode_t _korClient_handleEndpointProps(_korClient_endpoint_pt endpoint_p,
                                                                 korClient_propertyArray_pt props,
                                                                 _korClient_flowBindEntity_t defaultEpId)
{
  /* Every value starts cleared, so a field whose Requested flag is off holds no stale value. */
  memset(endpoint_p, 0, sizeof(*endpoint_p));
  endpoint_p->epId = defaultEpId;
  endpoint_p->epDurable = true;
  if (_korClient_props_read(&kEndpointTable, endpoint_p, props, nullptr, nullptr) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  if (endpoint_p->epId == _KORCLIENT_FLOW_QUEUE && strncmp(endpoint_p->epName, kQueuePrefix, kQueuePrefixLen) == 0) {
    memmove(endpoint_p->epName, endpoint_p->epName + kQueuePrefixLen, strlen(endpoint_p->epName + kQueuePrefixLen) + 1);
  }
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_session_getCapability(korClient_opaqueSession_pt opaqueSession_p,
                                                                  const char *capabilityName_p,
                                                                  korClient_field_t *field_p, size_t fieldSize)
{
  if (field_p == nullptr) return _KORCLIENT_FAIL_NULL("Null field pointer");
  if (fieldSize < sizeof(korClient_field_t)) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING, "Buffer size of %u not valid",
                           (unsigned)fieldSize);
  }
  _korClient_session_pt session_p = _KORCLIENT_RESOLVE(_korClient_session_t, opaqueSession_p);
  if (session_p == nullptr) return KORCLIENT_FAIL;
  if (capabilityName_p == nullptr) return _KORCLIENT_FAIL_NULL("Null property name pointer");
  const Capability *cap_p = findCapability(capabilityName_p);
  if (cap_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Unknown router capability '%s' for session '%s'", capabilityName_p,
                                session_p->debugName_a);
  }
  const char *caps_p = (const char *)&session_p->rtrCapabilities;
  const char *member_p = caps_p + cap_p->offset;
  switch (cap_p->kind) {
    case CapKind::kBool: {
      bool b;
      memcpy(&b, member_p, sizeof(b));
      field_p->type = KORCLIENT_BOOL;
      field_p->length = 1;
      field_p->value.boolean = b ? 1 : 0;
      break;
    }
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
      field_p->length = (korClient_uint32_t)strnlen(member_p, _KORCLIENT_RTR_CAP_TEXT_SIZE - 1);
      field_p->value.string = member_p;
      break;
    case CapKind::kEthernet:
      field_p->type = KORCLIENT_STRING;
      field_p->length = 8;
      field_p->value.string = "Ethernet";
      break;
  }
  return KORCLIENT_OK;
}

extern "C" korClient_bool_t korClient_session_isCapable(korClient_opaqueSession_pt opaqueSession_p,
                                                        const char *capabilityName_p)
{
  korClient_field_t field;
  if (korClient_session_getCapability(opaqueSession_p, capabilityName_p, &field, sizeof(field)) != KORCLIENT_OK) {
    return 0;
  }
  return field.type == KORCLIENT_BOOL && field.value.boolean != 0;
}

extern "C" korClient_returnCode_t korClient_session_getContext(korClient_opaqueSession_pt opaqueSession_p,
                                                               korClient_opaqueContext_pt *opaqueContext_p)
{
  _korClient_session_pt session_p = _KORCLIENT_RESOLVE(_korClient_session_t, opaqueSession_p);
  if (session_p == nullptr) return KORCLIENT_FAIL;
  if (opaqueContext_p == nullptr) return _KORCLIENT_FAIL_NULL("Null context reference");
  *opaqueContext_p = session_p->context_p != nullptr ? session_p->context_p->opaqueContext_p : nullptr;
  return KORCLIENT_OK;
}
