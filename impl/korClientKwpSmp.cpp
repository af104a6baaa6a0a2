/*
 * korClientKwpSmp.cpp: subscription management (protocol 15): the topic, queue and
 * client-name subscription requests, the listening side's response, and the text a received
 * response is shown by.
 *
 * A request's payload is its type (0x80 add topic, 0x81 remove, 0x82/0x83 on a queue,
 * 0x84/0x85 for a client name), a 4-byte length counting the whole payload, a flags byte, and
 * the topic with its zero; the queue and client-name forms put a length byte and the name with
 * its zero, then a length byte, before the topic.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "_korClientBytes.h"
#include "_korClientFailure.h"
#include "_korClientKwp.h"
#include "_korClientSession.h"

namespace {

enum : uint8_t {
  kAddTopic = 0x80,
  kRemoveTopic = 0x81,
  kAddQueueTopic = 0x82,
  kRemoveQueueTopic = 0x83,
  kAddClientTopic = 0x84,
  kRemoveClientTopic = 0x85
};

/* The flags byte of a request. */
constexpr uint8_t kFlagAlways = 0x04;
constexpr uint8_t kFlagTagged = 0x08;
constexpr uint8_t kFlagRxAllDeliverToOne = 0x10;

/* type, length and flags */
constexpr uint32_t kPayloadHead = 6;
/* The longest response text an answer carries. */
constexpr size_t kMaxRespText = 248;
/* An answer's fixed bytes: basic header, tag (always counted), response parameter head,
 * payload head and the topic's zero. */
constexpr uint32_t kRespFixed = 29;
/* The longest topic a subscription has. */
constexpr size_t kMaxTopic = _KORCLIENT_SMP_TOPIC_BUF_SIZE - 1;

inline const char *sessionName(const _korClient_session_t *session_p)
{
  return session_p != nullptr ? session_p->debugName_a : "";
}

uint8_t requestFlags(uint32_t subscribeFlags, uint32_t correlationTag)
{
  uint8_t f = kFlagAlways;
  if (correlationTag != 0) f |= kFlagTagged;
  if ((subscribeFlags & KORCLIENT_SUBSCRIBE_FLAGS_RX_ALL_DELIVER_TO_ONE) != 0) f |= kFlagRxAllDeliverToOne;
  return f;
}

/* The version-3 header with its tag and the payload's head up to its flags byte; the lengths
 * are filled in by endRequest. Returns the header's length. */
size_t beginRequest(_korClient_writeCursor &w, uint32_t correlationTag, uint8_t type, uint32_t subscribeFlags)
{
  w.u8(3);
  w.u8((uint8_t)(_KORCLIENT_KWP_B1_TOP_BITS | _KORCLIENT_KWP_PROTOCOL_SMP));
  w.u8(0);
  w.u8(_KORCLIENT_KWP_B3_CONTROL);
  w.reserve(8);
  if (correlationTag != 0) {
    w.u8(0x23);
    w.be24(correlationTag & 0xFFFFFFu);
  }
  const size_t hdrLen = w.pos();
  w.u8(type);
  w.reserve(4);
  w.u8(requestFlags(subscribeFlags, correlationTag));
  return hdrLen;
}

/* A text and its zero; with its length byte (counting the zero) in the endpoint forms. */
void zeroText(_korClient_writeCursor &w, const char *text_p, size_t n)
{
  w.bytes(text_p, n);
  w.u8(0);
}
void lengthText(_korClient_writeCursor &w, const char *text_p, size_t n)
{
  w.u8((uint8_t)(n + 1));
  zeroText(w, text_p, n);
}

bool endRequest(_korClient_writeCursor &w, uint8_t *msg_p, size_t hdrLen, uint32_t *bufLen_p)
{
  if (w.failed()) {
    *bufLen_p = 0;
    return false;
  }
  _korClient_storeBe32(msg_p + 4, (uint32_t)hdrLen);
  _korClient_storeBe32(msg_p + 8, (uint32_t)w.pos());
  _korClient_storeBe32(msg_p + hdrLen + 1, (uint32_t)(w.pos() - hdrLen));
  *bufLen_p = (uint32_t)w.pos();
  return true;
}

/* Appends to a text of size bytes at *len_p while room is left; it stays terminated. */
_KORCLIENT_PRINTF(4, 5) void appendText(char *buf_p, size_t size, size_t *len_p, const char *format_p, ...)
{
  if (*len_p + 1 >= size) return;
  va_list ap;
  va_start(ap, format_p);
  const int n = vsnprintf(buf_p + *len_p, size - *len_p, format_p, ap);
  va_end(ap);
  if (n > 0) *len_p = (size_t)n >= size - *len_p ? size - 1 : *len_p + (size_t)n;
}

/* A text of an echoed request: its bytes up to a zero, bounded by the payload (whose last byte
 * counts as a zero). */
struct EchoText {
  const char *p = "";
  size_t len = 0;
};

EchoText echoText(const uint8_t *at_p, size_t room)
{
  EchoText t;
  if (room == 0) return t;
  const void *nul_p = memchr(at_p, '\0', room - 1);
  t.p = (const char *)at_p;
  t.len = nul_p != nullptr ? (size_t)((const uint8_t *)nul_p - at_p) : room - 1;
  return t;
}

} /* namespace */

extern "C" korClient_returnCode_t _korClient_createSmpTopicSubscribeMsg(uint8_t *msg_p, uint32_t *bufLen_p,
                                                                        struct _korClient_session *session_p,
                                                                        const char *topic_p, uint32_t topicLength,
                                                                        uint32_t flags, uint32_t addFlag,
                                                                        uint32_t correlationTag, const char *name_p)
{
  const uint32_t capacity = *bufLen_p;
  _korClient_writeCursor w(msg_p, capacity);
  const size_t hdrLen = beginRequest(w, correlationTag, addFlag != 0 ? kAddTopic : kRemoveTopic, flags);
  zeroText(w, topic_p, topicLength);
  if (!endRequest(w, msg_p, hdrLen, bufLen_p)) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INSUFFICIENT_SPACE, KORCLIENT_LOG_ERROR,
                                "Buffer of length %d, not large enough for subscription to topic '%.*s' in %s for "
                                "session '%s'",
                                (int)capacity, (int)topicLength, topic_p, name_p != nullptr ? name_p : "",
                                sessionName(session_p));
  }
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_createSmpEndpointSubscriptionMsg(
  uint8_t *msg_p, uint32_t *bufLen_p, struct _korClient_session *session_p, const char *topic_p, uint32_t topicLength,
  const char *epName, uint32_t epId, uint32_t flags, uint32_t addFlag, uint32_t correlationTag, const char *name_p)
{
  const char *caller_p = name_p != nullptr ? name_p : "";
  const uint32_t capacity = *bufLen_p;
  uint8_t type;
  if (epId == _KORCLIENT_FLOW_QUEUE) {
    type = addFlag != 0 ? kAddQueueTopic : kRemoveQueueTopic;
  } else if (epId == _KORCLIENT_FLOW_CLIENTNAME) {
    type = addFlag != 0 ? kAddClientTopic : kRemoveClientTopic;
  } else {
    *bufLen_p = 0;
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Bad endpoint kind %u for subscription to topic '%.*s' in %s for session '%s'",
                                (unsigned)epId, (int)topicLength, topic_p, caller_p, sessionName(session_p));
  }
  const size_t epNameLen = strlen(epName);
  /* each length byte counts its text and zero: a longer one would wrap and misframe */
  if (epNameLen + 1 > 255 || (size_t)topicLength + 1 > 255) {
    *bufLen_p = 0;
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Endpoint name of length %u or topic of length %u too long for subscription in %s for "
                                "session '%s'",
                                (unsigned)epNameLen, (unsigned)topicLength, caller_p, sessionName(session_p));
  }
  _korClient_writeCursor w(msg_p, capacity);
  const size_t hdrLen = beginRequest(w, correlationTag, type, flags);
  lengthText(w, epName, epNameLen);
  lengthText(w, topic_p, topicLength);
  if (!endRequest(w, msg_p, hdrLen, bufLen_p)) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INSUFFICIENT_SPACE, KORCLIENT_LOG_ERROR,
                                "Buffer of length %d, not large enough for subscription of endpoint '%s' to topic "
                                "'%.*s' in %s for session '%s'",
                                (int)capacity, epName, (int)topicLength, topic_p, caller_p, sessionName(session_p));
  }
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_createSmpTopicSubscribeRespMsg(uint8_t *msg_p, uint32_t *bufLen_p,
                                                                            const char *topic_p, uint8_t smpFlags,
                                                                            uint32_t addFlag, int wantCorrelationTag,
                                                                            uint32_t correlationTag, int32_t respCode,
                                                                            const char *resp_p)
{
  const uint32_t capacity = *bufLen_p;
  const size_t topicLen = strlen(topic_p);
  size_t textLen = resp_p != nullptr ? strlen(resp_p) : 0;
  if (textLen > kMaxRespText) textLen = kMaxRespText;
  const uint64_t need = (uint64_t)topicLen + textLen + kRespFixed;
  if (need > capacity) {
    const uint64_t shortBy = need - capacity;
    if (shortBy > textLen) {
      *bufLen_p = 0;
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INSUFFICIENT_SPACE, KORCLIENT_LOG_ERROR,
                                  "Buffer of length %d, not large enough for SMP Response", (int)capacity);
    }
    textLen -= (size_t)shortBy;
  }
  char text_a[kMaxRespText + 1];
  memcpy(text_a, resp_p != nullptr ? resp_p : "", textLen);
  text_a[textLen] = '\0';
  /* the echoed request in topic form, which the response carries as its payload */
  const size_t echoLen = topicLen + 7;
  uint8_t echo_a[_KORCLIENT_SMP_TOPIC_BUF_SIZE + 8];
  uint8_t *echoHeap_p = nullptr;
  uint8_t *echo_p = echo_a;
  if (echoLen > sizeof(echo_a)) {
    echoHeap_p = (uint8_t *)malloc(echoLen);
    if (echoHeap_p == nullptr) {
      *bufLen_p = 0;
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                  "Could not allocate %u bytes for SMP Response", (unsigned)echoLen);
    }
    echo_p = echoHeap_p;
  }
  echo_p[0] = addFlag != 0 ? kAddTopic : kRemoveTopic;
  _korClient_storeBe32(echo_p + 1, (uint32_t)echoLen);
  echo_p[5] = smpFlags;
  memcpy(echo_p + kPayloadHead, topic_p, topicLen + 1);
  const korClient_bufInfo_t echo = {echo_p, (uint32_t)echoLen};
  _korClient_createRespMsg(msg_p, bufLen_p, _KORCLIENT_KWP_PROTOCOL_SMP, wantCorrelationTag, correlationTag, respCode,
                           text_a, &echo);
  free(echoHeap_p);
  return KORCLIENT_OK;
}

extern "C" char *_korClient_extractSMPResponseInfo(int32_t respCode, const char *resp_p,
                                                   const korClient_bufInfo_t *bufInfo_p, char *topic_p,
                                                   uint32_t *flags_p, uint32_t *addFlag_p, char *buf_p, size_t bufSize)
{
  topic_p[0] = '\0';
  *flags_p = 0;
  *addFlag_p = 0;
  if (bufSize == 0) return buf_p;
  buf_p[0] = '\0';
  size_t len = 0;
  const char *respText_p = resp_p != nullptr ? resp_p : "";
  const uint8_t *echo_p = bufInfo_p != nullptr ? static_cast<const uint8_t *>(bufInfo_p->buf_p) : nullptr;
  const size_t echoLen = echo_p != nullptr ? bufInfo_p->bufSize : 0;
  if (echoLen <= 7) {
    appendText(buf_p, bufSize, &len, "Response code: '%d'; Response string = '%s'; ", (int)respCode, respText_p);
    return buf_p;
  }
  const uint8_t flagsByte = echo_p[5];
  if ((flagsByte & kFlagRxAllDeliverToOne) != 0) *flags_p = KORCLIENT_SUBSCRIBE_FLAGS_RX_ALL_DELIVER_TO_ONE;
  const unsigned type = echo_p[0] & 0x7Fu;
  enum { kTopicForm, kQueueForm, kClientForm } form;
  switch (type) {
    case 0:
    case 1:
      form = kTopicForm;
      break;
    case 2:
    case 3:
      form = kQueueForm;
      break;
    case 4:
    case 5:
      form = kClientForm;
      break;
    default:
      appendText(buf_p, bufSize, &len, "Unknown SMP message type %u", type);
      return buf_p;
  }
  const bool add = (type & 1u) == 0;
  *addFlag_p = add ? 1u : 0u;
  /* every offset inside the echo is bounded by it; its last byte counts as a zero */
  EchoText name;
  EchoText topic;
  if (form == kTopicForm) {
    topic = echoText(echo_p + kPayloadHead, echoLen - kPayloadHead);
  } else {
    const size_t nameLen = echo_p[kPayloadHead];
    const size_t nameAt = kPayloadHead + 1;
    if (nameLen != 0) name = echoText(echo_p + nameAt, nameLen < echoLen - nameAt ? nameLen : echoLen - nameAt);
    const size_t topicLenAt = nameAt + nameLen;
    if (topicLenAt + 1 < echoLen) {
      const size_t topicLen = echo_p[topicLenAt];
      const size_t topicAt = topicLenAt + 1;
      topic = echoText(echo_p + topicAt, topicLen < echoLen - topicAt ? topicLen : echoLen - topicAt);
    }
  }
  /* a topic longer than any subscription's matches none: it is not cut to one that might */
  if (topic.len <= kMaxTopic) {
    memcpy(topic_p, topic.p, topic.len);
    topic_p[topic.len] = '\0';
  }
  if (respCode == 200) {
    appendText(buf_p, bufSize, &len, "%s", topic_p);
    return buf_p;
  }
  appendText(buf_p, bufSize, &len, "%s - Topic '%s'", respText_p, topic_p);
  const int nameLen = (int)name.len;
  if (form == kQueueForm) {
    appendText(buf_p, bufSize, &len, add ? " Queue '%.*s' Subscribe: " : " Queue '%.*s' Unsubscribe: ", nameLen,
               name.p);
  } else if (form == kClientForm) {
    appendText(buf_p, bufSize, &len,
               add ? " Client Name '%.*s' Subscribe: " : " Client Name '%.*s' Unsubscribe: ", nameLen, name.p);
  } else {
    appendText(buf_p, bufSize, &len, add ? " Subscribe: " : " Unsubscribe: ");
  }
  appendText(buf_p, bufSize, &len, "Response code: '%d'; ", (int)respCode);
  appendText(buf_p, bufSize, &len, "Flags: '%x'; ", (unsigned)flagsByte);
  return buf_p;
}
