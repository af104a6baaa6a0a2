/*
 * korClientSession.cpp: sessions: the shared segment and the session property defaults.
 */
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
  props_p->authScheme = _KORCLIENT_AUTHENTICATION_SCHEME_BASIC;
  props_p->sslValidateCertificate = true;
  props_p->sslValidateCertificateDate = true;
  props_p->sslValidateCertificateHost = true;
  props_p->opensslSecurityLevel = _KORCLIENT_SSL_SECURITY_LEVEL_SYSTEM;
  props_p->sslSendBufferSize_m = _KORCLIENT_SSL_SEND_BUFFER_SIZE;
  props_p->sslMaxChainDepth = 3;
  props_p->sslProtocolMask = 0;
  props_p->sslExcludedProtocolMask = 0;
  props_p->tlsMinVersion = _KORCLIENT_SSL_PROTOCOL_TLSV1_2;
  props_p->tlsMaxVersion = 0;
  props_p->sslConnectionDowngrade = _KORCLIENT_SSL_DOWNGRADE_NULL;
  props_p->sslConnectionDowngradeRequested = false;
}

int _korClient_getFieldFromList(const char **begin_pp, const char **end_pp, const char **next_pp, char separator)
{
  if (begin_pp == nullptr || end_pp == nullptr || next_pp == nullptr || *begin_pp == nullptr) {
    return -1;
  }
  const char *text_p = *begin_pp;
  size_t len = strlen(text_p);
  if (len == 0 || text_p[0] == separator || text_p[len - 1] == separator) {
    return -1;
  }
  const char *sep_p = strchr(text_p, separator);
  const char *end_p = sep_p != nullptr ? sep_p : text_p + len;
  while (text_p < end_p && (*text_p == ' ' || *text_p == '\t')) {
    text_p++;
  }
  while (end_p > text_p && (end_p[-1] == ' ' || end_p[-1] == '\t')) {
    end_p--;
  }
  *begin_pp = text_p;
  *end_pp = end_p;
  *next_pp = sep_p != nullptr ? sep_p + 1 : nullptr;
  return 0;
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
