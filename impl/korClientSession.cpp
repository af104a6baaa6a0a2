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
