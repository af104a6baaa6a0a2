/*
 * korClientSessionNames.cpp: the names a session makes for temporary destinations: temporary
 * topics and queues under the router's virtual router name, and the network name of a queue.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "_korClientFailure.h"
#include "_korClientSession.h"

namespace {

// Builds network names for topics and queues by joining a fixed prefix, a router or host name
// where one is needed, and a queue name or generated UUID. The temporary-queue function only
// generates the UUID and leaves the rest to korClient_createQueueNetworkName, while the topic
// function does its own formatting. Names without a host id given by the caller need the session's
// vridName_a, so they fail until that has been filled in. Results go through formatWhole, which
// leaves either a complete name or an empty string.
constexpr char kTempTopicPrefix[] = "#P2P/TTMP/";
constexpr char kTempQueuePrefix[] = "#P2P/QTMP/";
// Durable names carry no router name after the prefix: queue "q1" becomes "#P2P/QUE/q1".
constexpr char kDurableQueuePrefix[] = "#P2P/QUE/";

/* Room for a generated UUID text. */
constexpr size_t kUuidScratchSize = 250;

/* Formats into the caller's buffer; false (and an empty buffer) when the whole text does not
 * fit: a cut name would name another destination. */
_KORCLIENT_PRINTF(3, 4) bool formatWhole(char *buf_p, size_t size, const char *format_p, ...)
{
  va_list ap;
  va_start(ap, format_p);
  int n = vsnprintf(buf_p, size, format_p, ap);
  va_end(ap);
  // vsnprintf returns the length the full text needs without its NUL, so a result equal to size is
  // already too long: ten characters don't fit in ten bytes. size must be at least 1, since the
  // failure path writes buf_p[0]; the callers check that first.
  if (n < 0 || (size_t)n >= size) {
    buf_p[0] = '\0';
    return false;
  }
  return true;
}

} // namespace

extern "C" const char *_korClient_session_vridNameFor(_korClient_session_pt session_p, const char *what_p)
{
  // The pointer returned is the session's own array, so it must not be freed or kept beyond the
  // session. what_p only words the failure text, and a NULL return means the error is already
  // stored.
  if (session_p->connectProps.vridName_a[0] != '\0') return session_p->connectProps.vridName_a;
  _korClient_logAndStoreSubCodeAndErrorString(
    KORCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED, KORCLIENT_LOG_WARNING,
    "Session '%s' No VRID name - attempted to create %s before session ever established", session_p->debugName_a,
    what_p);
  return nullptr;
}

extern "C" korClient_returnCode_t korClient_session_createTemporaryTopicName(korClient_opaqueSession_pt opaqueSession_p,
                                                                             char *topicName_p, size_t length)
{
  _korClient_session_pt session_p = _KORCLIENT_RESOLVE(_korClient_session_t, opaqueSession_p);
  if (session_p == nullptr) return KORCLIENT_FAIL;
  if (topicName_p == nullptr || length == 0) return _KORCLIENT_FAIL_NULL("Null or empty topic name buffer");
  // Emptied before the steps that can fail, so from here on a failure leaves an empty string and
  // not the buffer's old content.
  topicName_p[0] = '\0';
  const char *vrid_p = _korClient_session_vridNameFor(session_p, "non-durable topic");
  if (vrid_p == nullptr) return KORCLIENT_FAIL;
  char uuid_a[kUuidScratchSize];
  if (korClient_generateUUIDString(uuid_a, sizeof(uuid_a)) != KORCLIENT_OK) return KORCLIENT_FAIL;
  // With router name "v1" and UUID text "U" the result is "#P2P/TTMP/v1/U", 14 characters, so
  // length must be at least 15.
  if (!formatWhole(topicName_p, length, "%s%s/%s", kTempTopicPrefix, vrid_p, uuid_a)) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INSUFFICIENT_SPACE, KORCLIENT_LOG_WARNING,
                                "Session '%s' insufficient space in buffer for non-durable topic",
                                session_p->debugName_a);
  }
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_createQueueNetworkName(const char *queueName_p, const char *hostId_p,
                                                                   korClient_opaqueSession_pt opaqueSession_p,
                                                                   korClient_bool_t durable, char *buf_p, size_t length)
{
  if (buf_p == nullptr || length == 0) return _KORCLIENT_FAIL_NULL("Null or empty queue name buffer");
  buf_p[0] = '\0';
  if (queueName_p == nullptr) return _KORCLIENT_FAIL_NULL("Null queue name");
  bool fits;
  // The durable branch reads neither hostId_p nor the session handle, so both may be null for it.
  if (durable) {
    /* a durable queue is known by its name alone */
    fits = formatWhole(buf_p, length, "%s%s", kDurableQueuePrefix, queueName_p);
  } else {
    // A host id given by the caller is used as it is and the session handle is not looked at. Only
    // a null one falls back to the session's router name.
    if (hostId_p == nullptr) {
      _korClient_session_pt session_p = _korClient_handle_resolve<_korClient_session_t>(opaqueSession_p);
      if (session_p == nullptr) {
        return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                                    "NULL hostId and bad session pointer in korClient_createQueueNetworkName");
      }
      hostId_p = _korClient_session_vridNameFor(session_p, "queue network name");
      if (hostId_p == nullptr) return KORCLIENT_FAIL;
    } else if (hostId_p[0] == '\0') {
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                  "Empty hostId in korClient_createQueueNetworkName");
    }
    fits = formatWhole(buf_p, length, "%s%s/%s", kTempQueuePrefix, hostId_p, queueName_p);
  }
  if (!fits) {
    return _KORCLIENT_FAIL_TEXT(
      KORCLIENT_SUBCODE_INSUFFICIENT_SPACE, KORCLIENT_LOG_WARNING,
      "korClient_createQueueNetworkName: insufficient space in buffer for queue network name");
  }
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_session_createTemporaryQueueName(korClient_opaqueSession_pt opaqueSession_p,
                                                                             char *queueName_p, size_t length)
{
  char uuid_a[kUuidScratchSize];
  // Done before the buffer and session are checked, as those checks sit in the function called
  // next. If no UUID can be made, the caller's buffer is left untouched.
  if (korClient_generateUUIDString(uuid_a, sizeof(uuid_a)) != KORCLIENT_OK) return KORCLIENT_FAIL;
  // The null host id selects the session's router name, and the 0 selects the temporary form.
  return korClient_createQueueNetworkName(uuid_a, nullptr, opaqueSession_p, 0, queueName_p, length);
}
