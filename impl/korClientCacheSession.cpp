/*
 * korClientCacheSession.cpp: cache sessions: destruction, and what a session's destruction and
 * connection loss do to its cache requests (until requests can be made there are none).
 */
#include <stdlib.h>
#include <string.h>

#include "_korClientCacheSession.h"
#include "_korClientContext.h"
#include "_korClientSession.h"

namespace {

void freeCacheSession(korClient_opaqueCacheSession_pt opaque_p, _korClient_cacheSession_pt cs_p)
{
  _korClient_safePtr_free(opaque_p);
  free(cs_p);
}

/* Runs on the context thread: the handle is resolved again, as the cache session may be gone. */
korClient_returnCode_t doCacheSessionDestroy(void *user_p)
{
  korClient_opaqueCacheSession_pt opaque_p = (korClient_opaqueCacheSession_pt)user_p;
  _korClient_cacheSession_pt cs_p = _korClient_handle_resolve<_korClient_cacheSession_t>(opaque_p);
  if (cs_p == nullptr) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Cache session '%p' already destroyed", opaque_p);
    return KORCLIENT_OK;
  }
  freeCacheSession(opaque_p, cs_p);
  return KORCLIENT_OK;
}

} // namespace

extern "C" {

korClient_returnCode_t korClient_cacheSession_destroy(korClient_opaqueCacheSession_pt *opaqueCacheSession_p)
{
  korClient_opaqueCacheSession_pt opaque_p = opaqueCacheSession_p != nullptr ? *opaqueCacheSession_p : nullptr;
  _korClient_cacheSession_pt cs_p = _KORCLIENT_RESOLVE(_korClient_cacheSession_t, opaque_p);
  if (cs_p == nullptr) {
    return KORCLIENT_FAIL;
  }
  *opaqueCacheSession_p = nullptr;
  _korClient_session_pt session_p = _korClient_handle_resolve<_korClient_session_t>(cs_p->opaqueSession_p);
  if (session_p == nullptr || session_p->context_p == nullptr) {
    /* Its session is gone (as at the last cleanup, after every context): nothing else can
     * reach the cache session any more. */
    freeCacheSession(opaque_p, cs_p);
    return KORCLIENT_OK;
  }
  cs_p->inSessionDestroy = true;
  return _korClient_postCacheSessionFuncCmd(session_p->context_p, opaque_p, doCacheSessionDestroy,
                                            _KORCLIENT_CMD_CONFIRMED | _KORCLIENT_CMD_DELAYED,
                                            "korClient_cacheSession_destroy");
}

/* ==== a session's cache requests ==== */

void _korClient_session_stubCacheCallbacks(struct _korClient_session *session_p)
{
  (void)session_p;
}

void _korClient_session_clearCacheRequests(struct _korClient_session *session_p)
{
  _korClient_cacheRequestInfo_t &requests = session_p->shared_p->cacheRequests;
  requests.canSendEvent = false;
}

void _korClient_session_completeAllCacheRequests(struct _korClient_session *session_p, korClient_subCode_t subCode)
{
  (void)subCode;
  if (session_p->shared_p == nullptr) return;
  _KORCLIENT_MUTEX_GUARD(&session_p->shared_p->sessionMutex);
  session_p->shared_p->cacheRequests.canSendEvent = false;
}

void _korClient_session_unBlockCacheIo(struct _korClient_session *session_p)
{
  session_p->actionsOnWritable &= ~_KORCLIENT_SESSION_ON_WRITABLE_CACHE_REQUESTS;
}

int _korClient_cacheSession_handleResponseForCacheRequest(struct _korClient_session *session_p,
                                                          struct _korClient_msg *msg_p)
{
  (void)session_p;
  (void)msg_p;
  return 0;
}

int _korClient_cacheSession_handleDataForCacheRequest(struct _korClient_session *session_p,
                                                      korClient_opaqueMsg_pt opaqueMsg_p)
{
  (void)session_p;
  (void)opaqueMsg_p;
  return 0;
}

} /* extern "C" */
