/*
 * korClientSession.cpp: sessions: the shared segment and the session property defaults.
 */
#include <stdlib.h>
#include <string.h>

#include "_korClientCondition.h"
#include "_korClientContext.h"
#include "_korClientHTTP.h"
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
    _korClient_eventProcCommands_t cmd;
    memset((void *)&cmd, 0, sizeof(cmd));
    cmd.u.sessionFunc.common.opcode = _KORCLIENT_EVENTPROC_SESSION_FUNC;
    cmd.u.sessionFunc.common.confirmed = true;
    cmd.u.sessionFunc.session_p = session_p->opaqueSession_p;
    cmd.u.sessionFunc.sessionFunc_p = _korClient_doSessionDestroy;
    rc = _korClient_sendInterThreadCmd(session_p->context_p, &cmd, sizeof(cmd.u.sessionFunc), false,
                                       "korClient_session_destroy");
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

/* ==== services to the transports ==== */

namespace {

/* Without a size of the session's own, a peer may announce up to 64 MiB of message and the
 * largest KWP header (a version-3 header length is a 32-bit field, but no reader accepts more
 * than a 16 MiB header). */
constexpr uint64_t kDefaultMaxMsgSize = 64ull << 20;
constexpr uint64_t kMaxKwpHeaderSize = 16ull << 20;

} // namespace

extern "C" uint64_t _korClient_session_getRxSizeCeiling(const _korClient_session_t *session_p)
{
  if (session_p != nullptr && session_p->shared_p != nullptr && session_p->shared_p->sessionProps.maxMsgSize != 0) {
    return session_p->shared_p->sessionProps.maxMsgSize;
  }
  return kDefaultMaxMsgSize + kMaxKwpHeaderSize;
}

extern "C" const char *_korClient_getNetworkInfoString(_korClient_session_pt session_p)
{
  _korClient_perThreadData_pt td_p = _korClient_getThreadData();
  if (td_p == nullptr) {
    return "";
  }
  char *buf_p = td_p->tmpStr;
  const size_t size = sizeof(td_p->tmpStr);
  buf_p[0] = '\0';
  if (session_p == nullptr) {
    return buf_p;
  }
  int n = snprintf(buf_p, size, "client name '%s'", session_p->debugName_a);
  if (n >= 0 && (size_t)n < size && session_p->curHost >= 0 && session_p->curHost < _KORCLIENT_MAX_HOSTS) {
    const _korClient_sockAddr_t *addr_p = &session_p->connectProps.connectAddr_a[session_p->curHost];
    if (addr_p->hostname_p != nullptr) {
      snprintf(buf_p + n, size - (size_t)n, ", peer host '%.*s'", (int)addr_p->hostname_len, addr_p->hostname_p);
    }
  }
  return buf_p;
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
