/*
 * korClientSessionShm.cpp: four services around a connection: the switch of a connection to a
 * peer process on the same host from TCP to shared memory; suspending and resuming the reading
 * of an established connection; handing the receive descriptor to an application that polls it
 * itself; and the descriptor callback of a listening session.
 */
#include <string.h>

#include "_korClientContext.h"
#include "_korClientFailure.h"
#include "_korClientSession.h"
#include "korClientSessionPending.h"

namespace {

inline const char *connName(const _korClient_connectionData_t *conData_p)
{
  return conData_p->name_p != nullptr ? conData_p->name_p : "";
}

/* The connection that receives: subData when the session tunnels over two HTTP connections. */
inline _korClient_connectionData_pt rxConnOf(_korClient_session_pt session_p)
{
  return _korClient_session_isSplitHttp(session_p) ? &session_p->subData : &session_p->pubData;
}

inline bool hostIsHttp(_korClient_session_pt session_p)
{
  return session_p->curHost >= 0 && session_p->curHost < _KORCLIENT_MAX_HOSTS &&
         session_p->connectProps.connectAddr_a[session_p->curHost].httpOn;
}

} // namespace

/* ===================================================================================== */
/* ==== shared memory                                                                 ==== */
/* ===================================================================================== */

extern "C" korClient_returnCode_t _korClient_finalizeChangeTransport(_korClient_session_pt session_p)
{
  if (session_p->curProto != _KORCLIENT_TRANSPORT_PROTOCOL_SHM) {
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
      "Unknown transport protocol %d for session '%s' in _korClient_finalizeChangeTransport", (int)session_p->curProto,
      session_p->debugName_a);
  } else {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                                "Session '%s' has no shared-memory transport to activate",
                                                session_p->debugName_a);
  }
  session_p->pubData.transDataSocket.fdRegisterable = false;
  session_p->pubData.state = _KORCLIENT_CHANNEL_STATE_FAILED;
  _korClient_updateSessionState(session_p);
  return KORCLIENT_FAIL;
}

/* ===================================================================================== */
/* ==== suspend and resume                                                            ==== */
/* ===================================================================================== */

extern "C" korClient_returnCode_t _korClient_suspendConnection(_korClient_session_pt session_p)
{
  _korClient_connectionData_pt rx_p = rxConnOf(session_p);
  _KORCLIENT_MUTEX_GUARD(&session_p->shared_p->sessionMutex);
  switch (rx_p->state) {
    case _KORCLIENT_CHANNEL_STATE_SUSPENDED:
      return KORCLIENT_OK;
    case _KORCLIENT_CHANNEL_STATE_ESTABLISHED: {
      rx_p->state = _KORCLIENT_CHANNEL_STATE_SUSPENDED;
      session_p->pubData.state = _KORCLIENT_CHANNEL_STATE_SUSPENDED;
      _korClient_transport_pt top_p = rx_p->transport_p;
      _KORCLIENT_MUTEX_UNLOCK(&session_p->shared_p->sessionMutex);
      korClient_returnCode_t rc = top_p != nullptr && top_p->methods.unregisterFunction_p != nullptr
                                    ? top_p->methods.unregisterFunction_p(session_p, top_p, KORCLIENT_FD_EVENT_READ)
                                    : KORCLIENT_FAIL;
      _KORCLIENT_MUTEX_LOCK(&session_p->shared_p->sessionMutex);
      if (rc == KORCLIENT_OK) return KORCLIENT_OK;
      rx_p->state = _KORCLIENT_CHANNEL_STATE_ESTABLISHED;
      session_p->pubData.state = _KORCLIENT_CHANNEL_STATE_ESTABLISHED;
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INVALID_SESSION_OPERATION, KORCLIENT_LOG_WARNING,
                                  "Attempt to call _korClient_suspendConnection when channel '%s' does not support "
                                  "flow control",
                                  connName(rx_p));
    }
    default:
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                         "Attempt to call _korClient_suspendConnection when channel '%s' not established, current "
                         "session state = %s",
                         connName(rx_p), _korClient_getChannelStateString(rx_p->state));
      return KORCLIENT_OK;
  }
}

extern "C" korClient_returnCode_t _korClient_resumeConnection(_korClient_session_pt session_p)
{
  _korClient_connectionData_pt rx_p = rxConnOf(session_p);
  _korClient_transport_pt top_p;
  {
    _KORCLIENT_MUTEX_GUARD(&session_p->shared_p->sessionMutex);
    if (rx_p->state != _KORCLIENT_CHANNEL_STATE_SUSPENDED) return KORCLIENT_OK;
    rx_p->state = _KORCLIENT_CHANNEL_STATE_ESTABLISHED;
    session_p->pubData.state = _KORCLIENT_CHANNEL_STATE_ESTABLISHED;
    top_p = rx_p->transport_p;
  }
  /* RESUMEREAD: the loop calls the connection once even without new bytes, so that what
   * arrived while it was suspended is parsed now */
  return top_p->methods.registerFunction_p(session_p, top_p, KORCLIENT_FD_EVENT_READ | KORCLIENT_FD_EVENT_RESUMEREAD);
}

extern "C" bool _korClient_isConnectionSuspended(_korClient_session_pt session_p)
{
  return rxConnOf(session_p)->state == _KORCLIENT_CHANNEL_STATE_SUSPENDED;
}

extern "C" korClient_returnCode_t korClient_session_suspend(korClient_opaqueSession_pt opaqueSession_p)
{
  _korClient_session_pt session_p = _KORCLIENT_RESOLVE(_korClient_session_t, opaqueSession_p);
  if (session_p == nullptr) return KORCLIENT_FAIL;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "korClient_session_suspend called, session '%s'", session_p->debugName_a);
  return _korClient_suspendConnection(session_p);
}

extern "C" korClient_returnCode_t korClient_session_resume(korClient_opaqueSession_pt opaqueSession_p)
{
  _korClient_session_pt session_p = _KORCLIENT_RESOLVE(_korClient_session_t, opaqueSession_p);
  if (session_p == nullptr) return KORCLIENT_FAIL;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "korClient_session_resume called, session '%s'", session_p->debugName_a);
  return _korClient_resumeConnection(session_p);
}

/* ===================================================================================== */
/* ==== the application-polled descriptor                                             ==== */
/* ===================================================================================== */

extern "C" korClient_returnCode_t korClient_session_controlMessageReceiveFd(
  korClient_opaqueSession_pt opaqueSession_p, int *fd_p, korClient_context_fdCallbackFunc_t *callback_p, void **user_p)
{
  _korClient_session_pt session_p = _KORCLIENT_RESOLVE(_korClient_session_t, opaqueSession_p);
  if (session_p == nullptr) return KORCLIENT_FAIL;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "korClient_session_controlMessageReceiveFd called for session '%s'",
                     session_p->debugName_a);
  if (fd_p == nullptr) return _KORCLIENT_FAIL_NULL("Null pointer to fd");
  *fd_p = -1;
  if (callback_p == nullptr) return _KORCLIENT_FAIL_NULL("Null pointer to callback pointer");
  *callback_p = nullptr;
  if (hostIsHttp(session_p)) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INVALID_SESSION_OPERATION, KORCLIENT_LOG_WARNING,
                                "korClient_session_controlMessageReceiveFd: not supported on http/ws session '%s' ",
                                session_p->debugName_a);
  }
  if (user_p == nullptr) return _KORCLIENT_FAIL_NULL("Null pointer to user pointer");
  *user_p = nullptr;
  if (session_p->sessionState != _KORCLIENT_SESSION_STATE_ESTABLISHED) {
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED, KORCLIENT_LOG_NOTICE,
      "Session '%s' must be established before korClient_session_controlMessageReceiveFd can be called; currentstate "
      "= %s",
      session_p->debugName_a, _korClient_getSessionStateString(session_p->sessionState));
    return KORCLIENT_NOT_READY;
  }
  if (session_p->returnedFd != -1) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_WARNING,
                                "korClient_session_controlMessageReceiveFd has previously been called for session '%s'",
                                session_p->debugName_a);
  }
  _korClient_transport_pt top_p = session_p->pubData.transport_p;
  int fd = -1;
  korClient_errorInfo_t saved = *korClient_getLastErrorInfo();
  if (top_p == nullptr || top_p->methods.tCntlFunction_p(top_p, _KORCLIENT_SOCKET_CMD_GET_FD, &fd) != KORCLIENT_OK) {
    fd = -1;
  }
  _korClient_error_storeErrorInfo(&saved);
  if (fd == -1) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INVALID_SESSION_OPERATION, KORCLIENT_LOG_WARNING,
                                "Session '%s' does not have a receive fd available in "
                                "korClient_session_controlMessageReceiveFd",
                                session_p->debugName_a);
  }
  *fd_p = fd;
  *callback_p = _korClient_appControlFdCallback;
  *user_p = session_p->opaqueSession_p;
  session_p->returnedFd = fd;
  return _korClient_postFdUnregCmd(session_p->context_p, fd, KORCLIENT_FD_EVENT_READ, nullptr, nullptr,
                                   _KORCLIENT_CMD_CONFIRMED, "korClient_session_controlMessageReceiveFd");
}

extern "C" void _korClient_appControlFdCallback(korClient_opaqueContext_pt opaqueContext_p, int fd,
                                                korClient_fdEvent_t events, void *user_p)
{
  if (!_korClient_isInitDone()) {
    _KORCLIENT_NOT_INITIALIZED();
    return;
  }
  _korClient_session_pt session_p = _KORCLIENT_RESOLVE(_korClient_session_t, user_p);
  if (session_p == nullptr) return;
  if (session_p->pubData.state == _KORCLIENT_CHANNEL_STATE_LISTENING) {
    _korClient_listenFdCallback(opaqueContext_p, fd, events, session_p);
  } else {
    _korClient_pubDataFdCallback(opaqueContext_p, fd, events, session_p);
  }
}

/* ===================================================================================== */
/* ==== the listening socket                                                          ==== */
/* ===================================================================================== */

extern "C" void _korClient_listenFdCallback(korClient_opaqueContext_pt opaqueContext_p, int fd,
                                            korClient_fdEvent_t events, void *user_p)
{
  (void)opaqueContext_p;
  _korClient_session_pt session_p = (_korClient_session_pt)user_p;
  _korClient_connectionData_pt conData_p = &session_p->pubData;
  _korClient_session_logFdEvent(session_p, conData_p, fd, events);
  if (conData_p->state != _KORCLIENT_CHANNEL_STATE_LISTENING) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                                "Bad %s state of %d for session '%s'", connName(conData_p),
                                                (int)conData_p->state, session_p->debugName_a);
    _korClient_session_transportFail(session_p);
    return;
  }
  if ((events & KORCLIENT_FD_EVENT_READ) != 0) {
    if (_korClient_listenFdCallbackImpl == nullptr || _korClient_listenFdCallbackImpl(session_p, fd) != 0) {
      _korClient_session_transportFail(session_p);
      return;
    }
  }
  if ((events & KORCLIENT_FD_EVENT_WRITE) != 0) {
    _korClient_transport_pt top_p = conData_p->transport_p;
    top_p->methods.unregisterFunction_p(session_p, top_p, KORCLIENT_FD_EVENT_ALL);
  }
}
