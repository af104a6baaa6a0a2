/*
 * _korClientFlow.h: the consumer flow record and a session's flow table, as far as the runtime
 * and the session object use them. The flow module grows this header with the flow record and
 * its operations.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_FLOW_H
#define _KORCLIENT_FLOW_H

#include "_korClientOS.h"

struct _korClient_flowFsm;
struct _korClient_session;

/* A session's table of consumer flows (the session record's flowInfo). */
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

extern "C" {

/* The context-thread teardown of a flow (run by the FLOWDESTROY_FUNC command). */
korClient_returnCode_t _korClient_doFlowDestroy(struct _korClient_flowFsm *flow_p);

/* ---- hooks the session engine calls ---- */

/* Session creation: an empty table with its mutexes and unbind condition. */
korClient_returnCode_t _korClient_initFlowInfo(struct _korClient_session *session_p);
/* The session went down (or is torn down) into sessionState (a _korClient_sessionState_t). */
void _korClient_flow_sessionDown(struct _korClient_session *session_p, int sessionState);
/* The context-thread disconnect of the session. */
void _korClient_flow_sessionDisconnect(struct _korClient_session *session_p);
/* First step of session destruction: no application callback of a flow runs again. */
void _korClient_session_stubFlowCallbacks(struct _korClient_session *session_p);
/* Session destruction: destroys every flow of the session. */
void _korClient_destroyFlows(struct _korClient_session *session_p);
/* Last step of session destruction: frees every flow record and the table's mutexes. */
void _korClient_deallocateFlows(struct _korClient_session *session_p);

} /* extern "C" */

#endif /* _KORCLIENT_FLOW_H */
