/*
 * _korClientTransactedSession.h: the transacted session record, as far as the runtime (the
 * texts and the blocking rule of its conditions), the transaction-control builders and the
 * session object (its hooks, the test hooks) use it, and the transacted side of a consumer
 * flow (a session's table of transacted sessions is in _korClientSessionTables.h). The
 * transacted-session module grows these records; keep the fields named here.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_TRANSACTED_SESSION_H
#define _KORCLIENT_TRANSACTED_SESSION_H

#include "_korClientFlow.h"
#include "_korClientPubFlow.h"
#include "_korClientSession.h"

struct _korClient_transactedSession;

/* The transacted side of one consumer flow. */
typedef struct _korClient_transactedFlow {
  struct _korClient_transactedFlow *next_p; /* the transacted session's flow list, or its unbind-pending list */
  struct _korClient_transactedFlow *prev_p;
  _korClient_flowFsm_pt flow_p;
  struct _korClient_transactedSession *transactedSession_p;
  uint64_t lastMsgIdDelivered;  /* router id of the last message given to the application */
  uint64_t firstMsgIdDelivered; /* router id of the first message delivered in the open transaction */
  int32_t numMsgsDelivered;     /* messages delivered in the open transaction */
  bool rollbackOnly;
} _korClient_transactedFlow_t, *_korClient_transactedFlow_pt;

/* The transacted flows of a transacted session: each is on exactly one of the two lists. */
typedef struct _korClient_transactedFlowInfo {
  _korClient_transactedFlow_pt head_p; /* in use, newest first */
  uint32_t numFlows;
  _korClient_transactedFlow_pt unbindPendingFlows_p; /* destroys that wait for the end of the transaction */
} _korClient_transactedFlowInfo_t;

typedef enum _korClient_transactedSessionState {
  _KORCLIENT_TRANSACTED_SESSION_STATE_UNBOUND = 0,
  _KORCLIENT_TRANSACTED_SESSION_STATE_ACTIVE = 1,
  _KORCLIENT_TRANSACTED_SESSION_STATE_COMMITTING = 2,
  _KORCLIENT_TRANSACTED_SESSION_STATE_ROLLING_BACK = 3,
  _KORCLIENT_TRANSACTED_SESSION_STATE_CLOSED = 4,
  _KORCLIENT_TRANSACTED_SESSION_STATE_COMMIT_ROLLING_BACK = 5,
  _KORCLIENT_TRANSACTED_SESSION_STATE_CLOSING_COMMIT = 6,
  _KORCLIENT_TRANSACTED_SESSION_STATE_CLOSING_COMMIT_DONE = 7
} _korClient_transactedSessionState_t;

typedef struct _korClient_transactedSession_props {
  uint8_t hasPublisher; /* "TRANSACTEDSESSION_HAS_PUBLISHER": 1 opens a transacted publisher flow */
} _korClient_transactedSession_props_t;

#define _KORCLIENT_TRANSACTED_SESSION_NAME_SIZE 65
/* transactedSessionId before the first successful open response */
#define _KORCLIENT_TRANSACTED_SESSION_NO_ID 0xFFFFFFFFu

typedef struct _korClient_transactedSession {
  struct _korClient_transactedSession *next_p; /* the session's unbound list */
  struct _korClient_transactedSession *prev_p;
  _korClient_session_pt session_p; /* its session: whose context's threads may not block on its
                                      conditions, and whose debug name the texts show */
  char transactedSessionName_a[_KORCLIENT_TRANSACTED_SESSION_NAME_SIZE]; /* router-assigned; empty until opened */
  uint32_t transactedSessionId;
  uint32_t transactionId; /* of the open transaction, guaranteed-control version 3; 0 in version 4 */
  _korClient_assuredPublisher_pt publisher_p;
  _korClient_transactedFlowInfo_t flowInfo;
  uint32_t transactedSessionNum; /* 1 to 0xFFFFFF: the correlation tag of the open request */
  _korClient_transactedSessionState_t transactedSessionState;
  _korClient_transactedSession_props_t transactedSessionProps;
  uint32_t correlationTag;   /* 24-bit counter of request tags, 1 to 0xFFFFFF, wrapping to 1 */
  uint32_t crCorrelationTag; /* tag of the outstanding commit or rollback */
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
/* The session is up again, and a new router. */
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
