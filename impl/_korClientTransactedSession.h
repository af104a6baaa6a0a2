/*
 * _korClientTransactedSession.h: the transacted session record, as far as the runtime uses it
 * (the texts and the blocking rule of its conditions). The transacted-session module grows
 * this record; keep the fields named here.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_TRANSACTED_SESSION_H
#define _KORCLIENT_TRANSACTED_SESSION_H

#include "_korClientSession.h"

typedef struct _korClient_transactedSession {
  _korClient_session_pt session_p; /* its session: whose context's threads may not block on its
                                      conditions, and whose debug name the texts show */
  uint32_t transactedSessionNum;
} _korClient_transactedSession_t, *_korClient_transactedSession_pt;

extern "C" {

/* The session's hooks: down (with the session's new state), up, and a new router. */
void _korClient_transactedSession_sessionDown(_korClient_session_pt session_p, _korClient_sessionState_t newState);
void _korClient_transactedSession_sessionUp(_korClient_session_pt session_p);
void _korClient_transactedSession_reset(_korClient_session_pt session_p);
/* True while some transacted session of the session is not yet bound again after a reconnect
 * (the session's up event then waits for them). */
bool _korClient_transactedSession_hasUnbound(_korClient_session_pt session_p);
/* Passes a publisher event to the publishers of the session's active transacted sessions. */
void _korClient_notifyAllTrPublishers(_korClient_session_pt session_p, int event);
/* Answers of the router: the open of a transacted flow, and transaction control. */
int _korClient_openTransactedFlowResponseReceived(_korClient_session_pt session_p, _korClient_kwpParsing_pt parser_p);
int _korClient_transactionResponseReceived(_korClient_session_pt session_p, _korClient_kwpParsing_pt parser_p);

} /* extern "C" */

#endif /* _KORCLIENT_TRANSACTED_SESSION_H */
