/*
 * _korClientTransactedSession.h: the transacted session record and a session's table of
 * transacted sessions, as far as the runtime and the session object use them (the texts and the
 * blocking rule of the conditions, the session hooks, the test hooks). The transacted-session
 * module grows these records; keep the fields named here.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_TRANSACTED_SESSION_H
#define _KORCLIENT_TRANSACTED_SESSION_H

#include "_korClientOS.h"

struct _korClient_session;

typedef struct _korClient_transactedSession {
  struct _korClient_session *session_p; /* its session: whose context's threads may not block on
                                           its conditions, and whose debug name the texts show */
  uint32_t transactedSessionNum;
  struct _korClient_transactedSession *next_p; /* the session's unboundSessionList */
  struct _korClient_transactedSession *prev_p;
  korClient_opaqueTransactedSession_pt opaqueTransactedSession_p;
  /* test hooks: requests or responses still to be discarded */
  uint32_t openRequestsToDrop;
  uint32_t openResponsesToDrop;
  uint32_t commitRequestsToDrop;
  uint32_t commitResponsesToDrop;
  uint32_t rollbackRequestsToDrop;
  uint32_t rollbackResponsesToDrop;
  bool reconnectAfterDrop; /* a dropped commit or rollback forces a session failure */
  uint32_t flowRequestsToDrop;
  uint32_t flowResponsesToDrop;
} _korClient_transactedSession_t, *_korClient_transactedSession_pt;

/* A session's transacted sessions (the session record's transactedSessionInfo). */
typedef struct _korClient_transactedSessionInfo {
  uint32_t numTransactedSessions;
  uint32_t nextTransactedSessionNum; /* 1 at session creation */
  bool trSesNumRollOver;
  struct _korClient_transactedSession *activeSessionList;  /* opened on the router */
  struct _korClient_transactedSession *unboundSessionList; /* not opened on the router, newest first */
  _korClient_mutex_t mutex;                                /* guards both collections and the counters */
  void *closePendingCorrelationIdList_p;                   /* closes sent and not yet answered */
  korClient_context_timerId_t closeResendTimerId;          /* -1 when not running */
  bool mutexCreated;                                       /* mutex exists */
} _korClient_transactedSessionInfo_t;

extern "C" {

/* ---- hooks the session engine calls ---- */

/* Session (or child session) creation: an empty table and its mutex; the mutex's result. */
korClient_returnCode_t _korClient_initTransactedSessionInfo(_korClient_transactedSessionInfo_t *info_p);
/* The session went down (or is torn down) into sessionState (a _korClient_sessionState_t). */
void _korClient_transactedSession_sessionDown(struct _korClient_session *session_p, int sessionState);
/* Session destruction, in this order: fail every waiter, tear down the transacted flows, tear
 * down the transacted sessions. */
void _korClient_transactedSession_failAllThreads(struct _korClient_session *session_p);
void _korClient_transactedSession_cleanupFlows(struct _korClient_session *session_p);
void _korClient_transactedSession_cleanupSessions(struct _korClient_session *session_p);

/* ---- test hooks: how many requests or responses of a kind to discard ---- */

korClient_returnCode_t __korClient_transactedSession_setOpenRequestsToDrop(
  korClient_opaqueTransactedSession_pt opaqueTransactedSession_p, korClient_uint32_t num);
korClient_returnCode_t __korClient_transactedSession_setOpenResponsesToDrop(
  korClient_opaqueTransactedSession_pt opaqueTransactedSession_p, korClient_uint32_t num);
korClient_returnCode_t __korClient_transactedSession_setCommitRequestsToDrop(
  korClient_opaqueTransactedSession_pt opaqueTransactedSession_p, korClient_uint32_t num,
  korClient_bool_t thenReconnect);
korClient_returnCode_t __korClient_transactedSession_setCommitResponsesToDrop(
  korClient_opaqueTransactedSession_pt opaqueTransactedSession_p, korClient_uint32_t num,
  korClient_bool_t thenReconnect);
korClient_returnCode_t __korClient_transactedSession_setRollbackRequestsToDrop(
  korClient_opaqueTransactedSession_pt opaqueTransactedSession_p, korClient_uint32_t num,
  korClient_bool_t thenReconnect);
korClient_returnCode_t __korClient_transactedSession_setRollbackResponsesToDrop(
  korClient_opaqueTransactedSession_pt opaqueTransactedSession_p, korClient_uint32_t num,
  korClient_bool_t thenReconnect);
korClient_returnCode_t __korClient_transactedSession_setFlowRequestsToDrop(
  korClient_opaqueTransactedSession_pt opaqueTransactedSession_p, korClient_uint32_t num);
korClient_returnCode_t __korClient_transactedSession_setFlowResponsesToDrop(
  korClient_opaqueTransactedSession_pt opaqueTransactedSession_p, korClient_uint32_t num);

} /* extern "C" */

#endif /* _KORCLIENT_TRANSACTED_SESSION_H */
