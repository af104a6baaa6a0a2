/*
 * korClientSessionPending.h: functions of the modules that are being built beside the
 * connection engine (the session object). They are declared weak
 * here so that the library links before those modules land; a call checks for the function
 * first. Each declaration goes away as its module lands.
 *
 * Internal header (C++ only), included by the connection engine's modules alone.
 */
#ifndef KORCLIENT_SESSION_PENDING_H
#define KORCLIENT_SESSION_PENDING_H

#include "_korClientSession.h"

extern "C" {

/* the session object */
korClient_returnCode_t __korClient_session_forceFailure(korClient_opaqueSession_pt opaqueSession_p,
                                                        korClient_bool_t closeSocket) __attribute__((weak));
korClient_returnCode_t _korClient_doSessionDisconnect(_korClient_session_pt session_p) __attribute__((weak));
int _korClient_listenFdCallbackImpl(_korClient_session_pt session_p, int fd) __attribute__((weak));
void _korClient_sendSessionUpEvent(_korClient_session_pt session_p, _korClient_sessionState_t state)
  __attribute__((weak));

} /* extern "C" */

#endif /* KORCLIENT_SESSION_PENDING_H */
