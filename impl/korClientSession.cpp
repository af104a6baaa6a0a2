/*
 * korClientSession.cpp: sessions: the shared segment, the session property defaults and the
 * session's network description for texts.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "_korClientCondition.h"
#include "_korClientContext.h"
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
  props_p->payloadCompressionLevel = 0;
  props_p->rxDecompressBufferSize = _KORCLIENT_DEFAULT_RX_DECOMPRESS_BUFFER_SIZE;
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

/* ==== texts ==== */

extern "C" const char *_korClient_getNetworkInfoString(_korClient_session_pt session_p)
{
  _korClient_perThreadData_pt td_p = _korClient_getThreadData();
  if (td_p == nullptr) {
    return "";
  }
  char *text_p = td_p->tmpStr;
  size_t room = sizeof(td_p->tmpStr);
  text_p[0] = '\0';
  if (session_p == nullptr) {
    return text_p;
  }
  size_t used = 0;
  /* Appends while there is room; the text is cut at its room, never overrun. */
  auto add = [&](const char *format_p, const char *a_p, const char *b_p) {
    if (used + 1 >= room) return;
    int n = snprintf(text_p + used, room - used, format_p, a_p, b_p);
    if (n > 0) used += (size_t)n < room - used ? (size_t)n : room - used - 1;
  };
  const char *clientName_p = session_p->shared_p != nullptr ? session_p->shared_p->sessionProps.clientName_a : "";
  add("client name '%s'%s", clientName_p, "");
  if (session_p->connectProps.vpnNameInUse_a[0] != '\0') {
    add(", VPN name '%s'%s", session_p->connectProps.vpnNameInUse_a, "");
  }
  char address_a[INET6_ADDRSTRLEN] = "";
  const _korClient_transportSocket_t *sock_p = &session_p->pubData.transDataSocket;
  sa_family_t family = sock_p->connectAddr.addr_storage.ss_family;
  if (sock_p->fd != -1 && (family == AF_INET || family == AF_INET6)) {
    _korClient_sockAddrStorage_getIpAddrAsString(&sock_p->connectAddr.addr_storage, address_a, sizeof(address_a));
  }
  const char *host_p = nullptr;
  if (session_p->curHost >= 0 && session_p->curHost < _KORCLIENT_MAX_HOSTS) {
    host_p = session_p->connectProps.connectAddr_a[session_p->curHost].host_p;
  }
  if (host_p != nullptr) {
    _korClient_maskedHostEntry masked(host_p);
    add(", peer host '%s' address '%s'", masked.text, address_a);
  } else if (address_a[0] != '\0') {
    add(", peer address '%s'%s", address_a, "");
  }
  if (session_p->pubData.name_p != nullptr) {
    add(", connection '%s'%s", session_p->pubData.name_p, "");
  }
  return text_p;
}
