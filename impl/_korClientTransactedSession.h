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

#endif /* _KORCLIENT_TRANSACTED_SESSION_H */
