/*
 * _korClientSessionTables.h: the tables of consumer flows and of transacted sessions that a
 * session record holds (its flowInfo and transactedSessionInfo). They live apart from the flow
 * and transacted-session headers, which need the session record themselves; the flow and
 * transacted-session modules grow these tables. Keep the fields named here.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_SESSION_TABLES_H
#define _KORCLIENT_SESSION_TABLES_H

#include "_korClientCondition.h"
#include "_korClientOS.h"

struct _korClient_flowFsm;
struct _korClient_transactedSession;

/* A session's table of consumer flows. */
typedef struct _korClient_flowInfo {
  uint32_t numFlows;                      /* flow records allocated (in use and free) */
  uint32_t nextFlowNum;                   /* last flow number handed out */
  struct _korClient_flowFsm *freeFlows;   /* recycled records */
  struct _korClient_flowFsm *flowHash_ja; /* bound flows by flow id */
  struct _korClient_flowFsm *inUseFlows;  /* flows in use, newest first */
  struct _korClient_flowFsm *cutThroughFlow_p;
  _korClient_mutex_t mutex;     /* guards the counts, both lists, cutThroughFlow_p and sessionState */
  _korClient_mutex_t hashMutex; /* guards flowHash_ja */
  int sessionState;             /* _korClient_sessionState_t: the table's view of its session */
  uint32_t numUnbindOutstanding;
  _korClient_condition_data_t unbindCond; /* SESSION_UNBINDFLOWS on mutex */
  bool mutexesCreated;                    /* mutex and hashMutex exist */
} _korClient_flowInfo_t;

/* A session's transacted sessions. */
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

#endif /* _KORCLIENT_SESSION_TABLES_H */
