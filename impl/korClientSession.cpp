/*
 * korClientSession.cpp: sessions: the shared segment and the session property defaults.
 */
#include <stdlib.h>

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
      _korClient_logAndStoreSubCodeAndErrorString(
        KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
        "Could not allocate memory for session shared segment in _korClient_handleSessionDefaultProps");
      return;
    }
    session_p->shared_p = shared_p;
  }
  _korClient_session_props_t *props_p = &session_p->shared_p->sessionProps;
  props_p->port = 0;
  props_p->validateHost = _KORCLIENT_VALIDATE_HOST_ANY;
}

} /* extern "C" */
