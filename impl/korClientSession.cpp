/*
 * korClientSession.cpp: sessions: the shared segment and the session property defaults, and
 * what the session offers the wire format and the send path (names and texts, the receive-size
 * ceiling, events, the write of one message).
 */
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "_korClientBytes.h"
#include "_korClientCondition.h"
#include "_korClientContext.h"
#include "_korClientFailure.h"
#include "_korClientHTTP.h"
#include "_korClientKwp.h"
#include "_korClientMsg.h"
#include "_korClientPcap.h"
#include "_korClientPubFlow.h"
#include "_korClientSession.h"

extern "C" {

void _korClient_handleSessionDefaultProps(_korClient_session_pt session_p)
{
  if (session_p == nullptr) {
    return;
  }
  if (session_p->shared_p == nullptr) {
    _korClient_sessionShared_pt shared_p = (_korClient_sessionShared_pt)calloc(1, sizeof(_korClient_sessionShared_t));
    if (shared_p == nullptr) {
      _KORCLIENT_FAIL(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                      "Could not allocate memory for session shared segment");
      return;
    }
    session_p->shared_p = shared_p;
  }
  _korClient_session_props_t *props_p = &session_p->shared_p->sessionProps;
  props_p->port = 0;
  props_p->validateHost = _KORCLIENT_VALIDATE_HOST_ANY;
  props_p->maxMsgSize = 0;
  props_p->httpVersion = 1;
  props_p->transportProtocolInUse = _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_NULL;
  props_p->transportDowngradeTimeoutMs = 3000;
  props_p->httpClientSide = true;
  props_p->httpExtraHdrContent_p = nullptr;
  props_p->httpMaxContentLen = 0;
  props_p->httpSwitchChannels = 0;
  props_p->httpDestroyTimeoutMs = 10000;
  props_p->httpWSTxMaskEnable = 1;
  /* The web protocols to try follow from the properties too: WebSocket first, then the two
   * HTTP protocols. */
  session_p->webProtocols.numProtocols = 3;
  session_p->webProtocols.curIndex = 0;
  session_p->webProtocols.list[0] = _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_WS_BINARY;
  session_p->webProtocols.list[1] = _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_HTTP_BINARY_STREAMING;
  session_p->webProtocols.list[2] = _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_HTTP_BINARY;
  session_p->transportDowngradeTimerId = KORCLIENT_CONTEXT_TIMER_ID_INVALID;
}

} /* extern "C" */

/* ==== destroy, failure and events on the context thread ==== */

extern "C" korClient_returnCode_t _korClient_session_destroyImpl(korClient_opaqueSession_pt *opaqueSession_p,
                                                                 bool haveGlobalLock)
{
  _korClient_session_pt session_p = _KORCLIENT_RESOLVE_IN(
    _korClient_session_t, opaqueSession_p != nullptr ? *opaqueSession_p : nullptr, "korClient_session_destroy");
  if (session_p == nullptr) {
    return KORCLIENT_FAIL;
  }
  if (session_p->inSessionDestroy) {
    return KORCLIENT_OK;
  }
  session_p->inSessionDestroy = true;
  /* The public handle is stale from here on; the teardown reaches the session by a new one. */
  _korClient_safePtr_free(session_p->opaqueSession_p);
  session_p->opaqueSession_p = _korClient_safePtr_alloc(session_p, _SESSION_PTR_TYPE);
  if (haveGlobalLock) {
    _KORCLIENT_MUTEX_UNLOCK(&_korClient_globalInfo_g.globalInfoMutex);
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "korClient_session_destroy called, session '%s'", session_p->debugName_a);
  korClient_returnCode_t rc;
  if (session_p->opaqueSession_p == nullptr) {
    rc = _korClient_doSessionDestroy(session_p); /* no handle for the command: tear down here */
  } else {
    rc = _korClient_postSessionFuncCmd(session_p->context_p, session_p->opaqueSession_p, _korClient_doSessionDestroy,
                                       _KORCLIENT_CMD_CONFIRMED, "korClient_session_destroy");
  }
  *opaqueSession_p = nullptr;
  if (haveGlobalLock) {
    _KORCLIENT_MUTEX_LOCK(&_korClient_globalInfo_g.globalInfoMutex);
  }
  return rc;
}

extern "C" korClient_returnCode_t _korClient_doSessionDestroy(_korClient_session_pt session_p)
{
  _korClient_context_pt context_p = session_p->context_p;
  if (session_p->opaqueSession_p != nullptr) {
    _korClient_safePtr_free(session_p->opaqueSession_p);
    session_p->opaqueSession_p = nullptr;
  }
  if (context_p == nullptr) {
    return KORCLIENT_OK;
  }
  _KORCLIENT_MUTEX_GUARD(&context_p->contextMutex);
  bool corrected = false;
  if (--context_p->sessionCount < 0) {
    context_p->sessionCount = 0;
    corrected = true;
  }
  if (context_p->sessionCount == 0 || corrected) {
    _korClient_condition_releaseBlockedWaiters(&context_p->zeroSessionCond, "_korClient_doSessionDestroy");
  }
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_doSessionFailCmd(_korClient_session_pt session_p)
{
  (void)session_p;
  return KORCLIENT_OK;
}

extern "C" void _korClient_session_invokeEventCallback(_korClient_session_pt session_p,
                                                       korClient_session_eventCallbackFunc_t callback_p,
                                                       korClient_session_eventCallbackInfo_pt eventInfo_p, void *user_p)
{
  if (callback_p != nullptr) {
    callback_p(session_p->opaqueSession_p, eventInfo_p, user_p);
  }
}

/* ==== services to the wire format and the send path ==== */

namespace {

/* The text of a failure that names the session and the function. */
const char *sessionName(const _korClient_session_t *session_p)
{
  return session_p != nullptr ? session_p->debugName_a : "";
}

/* Appends to a text of size bytes at *len_p; the text stays terminated and cut at its end. */
_KORCLIENT_PRINTF(4, 5) void appendText(char *buf_p, size_t size, size_t *len_p, const char *format_p, ...)
{
  if (*len_p + 1 >= size) return;
  va_list ap;
  va_start(ap, format_p);
  int n = vsnprintf(buf_p + *len_p, size - *len_p, format_p, ap);
  va_end(ap);
  if (n > 0) *len_p = (size_t)n >= size - *len_p ? size - 1 : *len_p + (size_t)n;
}

} /* namespace */

extern "C" uint64_t _korClient_session_getRxSizeCeiling(const _korClient_session_t *session_p)
{
  if (session_p != nullptr && session_p->shared_p != nullptr && session_p->shared_p->sessionProps.maxMsgSize != 0) {
    return session_p->shared_p->sessionProps.maxMsgSize;
  }
  uint64_t announced = 0;
  if (session_p != nullptr) {
    const _korClient_rtrCapabilities_t &caps = session_p->rtrCapabilities;
    announced = caps.maxDirectMessageSize > caps.maxGdMessageSize ? caps.maxDirectMessageSize : caps.maxGdMessageSize;
  }
  if (announced == 0) announced = _KORCLIENT_KWP_DEFAULT_MAX_MSG_SIZE;
  return announced + _KORCLIENT_KWP_MAX_HDR_SIZE;
}

extern "C" const char *_korClient_getNetworkInfoString(_korClient_session_pt session_p)
{
  _korClient_perThreadData_pt td_p = _korClient_getThreadData();
  if (td_p == nullptr) return "";
  char *buf_p = td_p->tmpStr;
  const size_t size = sizeof(td_p->tmpStr);
  size_t len = 0;
  buf_p[0] = '\0';
  if (session_p == nullptr || session_p->shared_p == nullptr) return buf_p;
  appendText(buf_p, size, &len, "client name '%s'", session_p->shared_p->sessionProps.clientName_a);
  if (session_p->connectProps.vpnNameInUse_a[0] != '\0') {
    appendText(buf_p, size, &len, ", VPN name '%s'", session_p->connectProps.vpnNameInUse_a);
  }
  if (session_p->curHost >= 0 && session_p->curHost < (int)_KORCLIENT_MAX_HOSTS) {
    const _korClient_sockAddr_t &addr = session_p->connectProps.connectAddr_a[session_p->curHost];
    char ip_a[INET6_ADDRSTRLEN + 8];
    ip_a[0] = '\0';
    if (_korClient_sockaddr_family(&addr.addr_storage) == AF_INET ||
        _korClient_sockaddr_family(&addr.addr_storage) == AF_INET6) {
      _korClient_sockAddrStorage_getIpAddrAsString(&addr.addr_storage, ip_a, sizeof(ip_a));
    }
    /* the host field alone: the proxy part of an entry (with its user information) is not shown */
    if (addr.hostname_p != nullptr && addr.hostname_len != 0) {
      int hostLen = addr.hostname_len > 255 ? 255 : (int)addr.hostname_len;
      appendText(buf_p, size, &len, ", peer host '%.*s' address '%s'", hostLen, addr.hostname_p, ip_a);
    } else if (ip_a[0] != '\0') {
      appendText(buf_p, size, &len, ", peer address '%s'", ip_a);
    }
  }
  if (session_p->pubData.name_p != nullptr) {
    appendText(buf_p, size, &len, ", connection '%s'", session_p->pubData.name_p);
  }
  return buf_p;
}

extern "C" const char *_korClient_getSessionStateString(_korClient_sessionState_t sessionState)
{
  static constexpr const char *kNames[] = {"IDLE",
                                           "CONNECTING",
                                           "ESTABLISHED",
                                           "FAILED",
                                           "DISCONNECTING",
                                           "RECONNECTING",
                                           "ESTABLISHED_COMM_FAILURE",
                                           "FAILED_NO_RETRY"};
  const unsigned int index = (unsigned int)sessionState;
  if (index < sizeof(kNames) / sizeof(kNames[0])) return kNames[index];
  static thread_local char unknown_a[32];
  snprintf(unknown_a, sizeof(unknown_a), "UNKNOWN (%d)", (int)sessionState);
  return unknown_a;
}

extern "C" void _korClient_sendSessionEvent(_korClient_session_pt session_p, korClient_session_event_t sessionEvent,
                                            korClient_session_responseCode_t responseCode, const char *info_p,
                                            void *correlation_p)
{
  if (session_p == nullptr || session_p->eventCallback_p == nullptr) return;
  korClient_session_eventCallbackInfo_t eventInfo;
  memset(&eventInfo, 0, sizeof(eventInfo));
  eventInfo.sessionEvent = sessionEvent;
  eventInfo.responseCode = responseCode;
  eventInfo.info_p = info_p;
  eventInfo.correlation_p = correlation_p;
  _korClient_session_invokeEventCallback(session_p, session_p->eventCallback_p, &eventInfo,
                                         session_p->eventCallbackData_p);
}

namespace {

/* Writes the vector through the connection's framing (plain KWP: its top layer); the caller
 * holds the session mutex. */
korClient_returnCode_t writeVector(_korClient_session_pt session_p, _korClient_connectionData_pt conData_p,
                                   uint32_t bytesToWrite, _korClient_ioVector_pt vector_p, uint32_t vectorCount)
{
  _korClient_transport_pt top_p = conData_p->transport_p;
  if (top_p == nullptr || top_p->methods.writeFunction_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED, KORCLIENT_LOG_NOTICE,
                                "No transport to write to for session '%s'", sessionName(session_p));
  }
  korClient_uint32_t left = bytesToWrite;
  korClient_returnCode_t rc = _korClient_conn_framing(conData_p)->send_p(conData_p, vector_p, vectorCount, &left);
  if (rc != KORCLIENT_OK) return rc;
  if (left == 0 && _korClient_pcapIsRunning())
    _korClient_packetCaptureVector(session_p, bytesToWrite, vector_p, vectorCount);
  if (left == 0) return KORCLIENT_OK;
  if (left == bytesToWrite) return KORCLIENT_WOULD_BLOCK;
  return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_WARNING,
                              "Transport '%s' of session '%s' took %u of %u bytes of a message", top_p->name_p,
                              sessionName(session_p), bytesToWrite - left, bytesToWrite);
}

/* The session of a connection (its parser names it). */
inline _korClient_session_pt sessionOf(_korClient_connectionData_pt conData_p)
{
  return conData_p->parser.session_p;
}

} /* namespace */

extern "C" korClient_returnCode_t _korClient_doSendUnlocked(_korClient_connectionData_pt conData_p,
                                                            uint32_t bytesToWrite, _korClient_ioVector_pt vector_p,
                                                            uint32_t vectorCount, uint32_t doSendFlags)
{
  (void)doSendFlags;
  _korClient_session_pt session_p = sessionOf(conData_p);
  if (session_p == nullptr || session_p->shared_p == nullptr) {
    return writeVector(session_p, conData_p, bytesToWrite, vector_p, vectorCount);
  }
  _KORCLIENT_MUTEX_GUARD(&session_p->shared_p->sessionMutex);
  return writeVector(session_p, conData_p, bytesToWrite, vector_p, vectorCount);
}

extern "C" korClient_returnCode_t _korClient_session_fastSend(_korClient_session_pt session_p,
                                                              korClient_bufInfo_pt bufInfo_p, uint32_t bufInfoSize,
                                                              uint32_t flags, korClient_uint64_t *seqNumPtr,
                                                              struct _korClient_msg *msg_p)
{
  if ((flags & _KORCLIENT_MSG_FLAG_DELIVERY_MODE_MASK) != 0) {
    return _korClient_pubFlow_fastSend(session_p->relPubFsm_p, bufInfo_p, bufInfoSize, flags, seqNumPtr, msg_p);
  }
  uint8_t header_a[_KORCLIENT_KWP_MAX_DATA_HDR_SIZE];
  _korClient_ioVector_t vector_a[_KORCLIENT_KWP_MAX_DATA_VECTORS];
  uint32_t vectorCount = 0;
  uint32_t bytesToWrite = 0;
  uint8_t *hdr_p = header_a;
  korClient_returnCode_t rc = _korClient_createDirectMsgForPublish(session_p, bufInfo_p, bufInfoSize, flags, msg_p,
                                                                   vector_a, &vectorCount, &hdr_p, &bytesToWrite);
  if (rc != KORCLIENT_OK) return rc;
  _KORCLIENT_MUTEX_GUARD(&session_p->shared_p->sessionMutex);
  if (msg_p != nullptr && msg_p->dropCount > 0) {
    msg_p->dropCount--;
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Testsuite backdoor dropping message!");
    return KORCLIENT_OK;
  }
  if (seqNumPtr != nullptr) {
    _korClient_storeBe64(seqNumPtr, session_p->directSendSeqNum);
    session_p->directSendSeqNum++;
  }
  rc = writeVector(session_p, &session_p->pubData, bytesToWrite, vector_a, vectorCount);
  if (rc == KORCLIENT_OK) {
    session_p->txStats[KORCLIENT_STATS_TX_DIRECT_MSGS]++;
    session_p->txStats[KORCLIENT_STATS_TX_DIRECT_BYTES] += bytesToWrite;
  }
  return rc;
}

extern "C" void _korClient_transportDowngradeTimeoutCallback(korClient_opaqueContext_pt opaqueContext_p, void *user_p)
{
  (void)opaqueContext_p;
  _korClient_session_pt session_p = (_korClient_session_pt)user_p;
  session_p->transportDowngradeTimerId = KORCLIENT_CONTEXT_TIMER_ID_INVALID;
  _korClient_connectionData_t *conData_p = &session_p->pubData;
  const bool webHost = session_p->curHost >= 0 && session_p->curHost < _KORCLIENT_MAX_HOSTS &&
                       session_p->connectProps.connectAddr_a[session_p->curHost].httpOn;
  if (webHost && _korClient_http_canDowngradeProtocol(session_p, conData_p, "Timeout")) {
    /* The same host with the next protocol: the chain is opened again from its bottom, and the
     * connect's completion starts the new protocol. */
    _korClient_sockAddr_t *addr_p = &session_p->connectProps.connectAddr_a[session_p->curHost];
    _korClient_transport_t *top_p = conData_p->transport_p;
    char entry_a[256];
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Attempting to connect session '%s' to %s", session_p->debugName_a,
                       _korClient_maskHostEntry(addr_p->host_p, entry_a, sizeof(entry_a)));
    if (top_p != nullptr) {
      top_p->methods.closeFunction_p(top_p);
      conData_p->state = _KORCLIENT_CHANNEL_STATE_CONNECT_TCP;
      if (top_p->methods.openFunction_p(session_p, top_p, addr_p) == KORCLIENT_OK) {
        return;
      }
    }
  }
  _korClient_error_storeSubCodeAndErrorString(KORCLIENT_SUBCODE_TIMEOUT,
                                              "Session transport protocol downgrade timeout");
  if (session_p->curHost != -1) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE,
                       "Transport protocol downgrade for session '%s' timed out (no more downgrades possible), %s",
                       session_p->debugName_a, _korClient_getNetworkInfoString(session_p));
  }
  conData_p->transDataSocket.fdRegisterable = false;
  conData_p->state = _KORCLIENT_CHANNEL_STATE_FAILED;
}
