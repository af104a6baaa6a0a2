/*
 * korClientTransactedSession.cpp: transacted sessions. Until they can be created a session's
 * table of them holds its mutex, the session hooks find none, and the test hooks set the drop
 * counters of a transacted session named by its handle.
 */
#include <string.h>

#include "_korClientSession.h"
#include "_korClientTransactedSession.h"

namespace {

using Ts = _korClient_transactedSession_t;

/* Sets one drop counter (and, for commits and rollbacks, whether a drop fails the session) of the
 * transacted session the handle names. A stale handle fails with "Bad transacted session pointer
 * '%p' in " and the hook's name with one leading underscore. */
template <uint32_t Ts::*kCounter>
korClient_returnCode_t setDrop(korClient_opaqueTransactedSession_pt opaque_p, korClient_uint32_t num,
                               const char *where_p, const korClient_bool_t *thenReconnect_p)
{
  _korClient_transactedSession_pt ts_p = _KORCLIENT_RESOLVE_IN(Ts, opaque_p, where_p);
  if (ts_p == nullptr) return KORCLIENT_FAIL;
  ts_p->*kCounter = num;
  if (thenReconnect_p != nullptr) ts_p->reconnectAfterDrop = *thenReconnect_p != 0;
  return KORCLIENT_OK;
}

} // namespace

extern "C" {

korClient_returnCode_t _korClient_initTransactedSessionInfo(_korClient_transactedSessionInfo_t *info_p)
{
  memset((void *)info_p, 0, sizeof(*info_p));
  info_p->nextTransactedSessionNum = 1;
  info_p->closeResendTimerId = KORCLIENT_CONTEXT_TIMER_ID_INVALID;
  korClient_returnCode_t rc = _korClient_mutexInit(&info_p->mutex);
  info_p->mutexCreated = rc == KORCLIENT_OK;
  return rc;
}

void _korClient_transactedSession_sessionDown(struct _korClient_session *session_p, int sessionState)
{
  (void)session_p;
  (void)sessionState;
}

void _korClient_transactedSession_failAllThreads(struct _korClient_session *session_p)
{
  (void)session_p;
}

void _korClient_transactedSession_cleanupFlows(struct _korClient_session *session_p)
{
  (void)session_p;
}

void _korClient_transactedSession_cleanupSessions(struct _korClient_session *session_p)
{
  (void)session_p;
}

/* The drop hooks; each names itself in its failure with one leading underscore. */
#define _KORCLIENT_TS_SET_DROP(name, counter)                                                                          \
  korClient_returnCode_t __korClient_transactedSession_##name(korClient_opaqueTransactedSession_pt opaque_p,           \
                                                              korClient_uint32_t num)                                  \
  {                                                                                                                    \
    return setDrop<&Ts::counter>(opaque_p, num, "_korClient_transactedSession_" #name, nullptr);                       \
  }
#define _KORCLIENT_TS_SET_DROP_RECONNECT(name, counter)                                                                \
  korClient_returnCode_t __korClient_transactedSession_##name(korClient_opaqueTransactedSession_pt opaque_p,           \
                                                              korClient_uint32_t num, korClient_bool_t thenReconnect)  \
  {                                                                                                                    \
    return setDrop<&Ts::counter>(opaque_p, num, "_korClient_transactedSession_" #name, &thenReconnect);                \
  }

_KORCLIENT_TS_SET_DROP(setOpenRequestsToDrop, openRequestsToDrop)
_KORCLIENT_TS_SET_DROP(setOpenResponsesToDrop, openResponsesToDrop)
_KORCLIENT_TS_SET_DROP_RECONNECT(setCommitRequestsToDrop, commitRequestsToDrop)
_KORCLIENT_TS_SET_DROP_RECONNECT(setCommitResponsesToDrop, commitResponsesToDrop)
_KORCLIENT_TS_SET_DROP_RECONNECT(setRollbackRequestsToDrop, rollbackRequestsToDrop)
_KORCLIENT_TS_SET_DROP_RECONNECT(setRollbackResponsesToDrop, rollbackResponsesToDrop)
_KORCLIENT_TS_SET_DROP(setFlowRequestsToDrop, flowRequestsToDrop)
_KORCLIENT_TS_SET_DROP(setFlowResponsesToDrop, flowResponsesToDrop)

#undef _KORCLIENT_TS_SET_DROP
#undef _KORCLIENT_TS_SET_DROP_RECONNECT

void _korClient_transactedSession_sessionUp(_korClient_session_pt session_p)
{
  (void)session_p;
}

void _korClient_transactedSession_reset(_korClient_session_pt session_p)
{
  (void)session_p;
}

bool _korClient_transactedSession_hasUnbound(_korClient_session_pt session_p)
{
  (void)session_p;
  return false;
}

void _korClient_notifyAllTrPublishers(_korClient_session_pt session_p, int event)
{
  (void)session_p;
  (void)event;
}

int _korClient_openTransactedFlowResponseReceived(_korClient_session_pt session_p, _korClient_kwpParsing_pt parser_p)
{
  (void)parser_p;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Transacted flow open response for no transacted session on session '%s'",
                     session_p->debugName_a);
  return 0;
}

int _korClient_transactionResponseReceived(_korClient_session_pt session_p, _korClient_kwpParsing_pt parser_p)
{
  (void)parser_p;
  _korClient_statAdd(session_p->rxStats[KORCLIENT_STATS_RX_DISCARD_TRANSACTION_RESPONSE], 1);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Transaction response for no transacted session on session '%s'",
                     session_p->debugName_a);
  return 0;
}

} /* extern "C" */
