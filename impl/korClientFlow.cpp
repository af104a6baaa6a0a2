/*
 * korClientFlow.cpp: consumer flows and a session's flow table. Until flows can be created the
 * table holds its mutexes and unbind condition and nothing is handed to a flow's teardown; it
 * grows with the flow record.
 */
#include <string.h>

#include "_korClientCondition.h"
#include "_korClientFlow.h"
#include "_korClientKwp.h"
#include "_korClientSession.h"

// Holds the flow side of a session: it sets up and tears down the session's flowInfo record, and
// most other entry points do nothing or only log. Guaranteed messages and control messages that
// arrive are logged and dropped. _korClient_initFlowInfo must run before the up, down and
// deallocate calls, because they read mutexesCreated to learn whether the mutexes can be used.
// flowInfo.mutex guards sessionState and is also the mutex given to the unbind condition.
extern "C" korClient_returnCode_t _korClient_doFlowDestroy(struct _korClient_flowFsm *flow_p)
{
  (void)flow_p;
  return KORCLIENT_OK;
}

extern "C" void _korClient_flow_sessionUp(struct _korClient_session *session_p)
{
  (void)session_p;
}

extern "C" void _korClient_flow_reset(struct _korClient_session *session_p)
{
  (void)session_p;
}

extern "C" int _korClient_flow_rxMsg(struct _korClient_session *session_p, struct _korClient_kwpParsing *parser_p)
{
  (void)parser_p;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Guaranteed control message of type %d for no flow on session '%s'",
                     (int)parser_p->adCtlMsgType, session_p->debugName_a);
  return 0;
}

extern "C" int _korClient_flow_dispatch(struct _korClient_kwpParsing *parser_p)
{
  _korClient_session_pt session_p = parser_p->session_p;
  // With no flow to look up, each message handed to this dispatcher counts as a discard.
  session_p->rxStats[KORCLIENT_STATS_RX_DISCARD_NO_MATCHING_FLOW]++;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Guaranteed message for flow id %u with no matching flow on session '%s'",
                     parser_p->adFlowId, session_p->debugName_a);
  return 0;
}

extern "C" void _korClient_CTPflow_discardIndRx(struct _korClient_session *session_p)
{
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Received DI in CTP FSM when there is no cut-through flow");
  (void)session_p;
}

extern "C" void _korClient_flow_waitForUnbind(struct _korClient_session *session_p)
{
  (void)session_p;
}

// Tells whether the flow's state machine is in one of two transfer states. The state is matched by
// its name text, so renaming either state in its table changes the answer. A flow without a
// machine or a current state gives false.
extern "C" bool _korClient_isFlowXfer(_korClient_flowFsm_pt flow_p)
{
  if (flow_p == nullptr || flow_p->flowFSM_p == nullptr || flow_p->flowFSM_p->curState == nullptr) return false;
  const char *state_p = flow_p->flowFSM_p->curState->name_a;
  return strcmp(state_p, "FlowXfer") == 0 || strcmp(state_p, "FlowXferInactive") == 0;
}

/* ==== a session's flow table ==== */

extern "C" {

korClient_returnCode_t _korClient_initFlowInfo(struct _korClient_session *session_p)
{
  _korClient_flowInfo_t &info = session_p->flowInfo;
  // Clearing the record also clears mutexesCreated, so a failure before it is set leaves the
  // teardown with nothing to do.
  memset((void *)&info, 0, sizeof(info));
  info.sessionState = _KORCLIENT_SESSION_STATE_IDLE;
  if (_korClient_mutexInit(&info.mutex) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  if (_korClient_mutexInit(&info.hashMutex) != KORCLIENT_OK) {
    _korClient_mutexDestroy(&info.mutex);
    return KORCLIENT_FAIL;
  }
  info.mutexesCreated = true;
  if (_korClient_condition_initData(_KORCLIENT_CONDITION_SESSION_UNBINDFLOWS, &info.unbindCond, session_p, &info.mutex,
                                    KORCLIENT_LOG_INFO) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  info.unbindCond.timeoutInMs = 20000;
  return KORCLIENT_OK;
}

void _korClient_flow_sessionDown(struct _korClient_session *session_p, int sessionState)
{
  (void)sessionState;
  // Without this check a session whose table was never set up, or is already deallocated, would
  // lock a mutex that does not exist.
  if (!session_p->flowInfo.mutexesCreated) return;
  _KORCLIENT_MUTEX_GUARD(&session_p->flowInfo.mutex);
  session_p->flowInfo.sessionState = _KORCLIENT_SESSION_STATE_IDLE;
}

void _korClient_flow_sessionDisconnect(struct _korClient_session *session_p)
{
  _korClient_flow_sessionDown(session_p, _KORCLIENT_SESSION_STATE_IDLE);
}

void _korClient_session_stubFlowCallbacks(struct _korClient_session *session_p)
{
  (void)session_p; /* no flow exists yet */
}

void _korClient_destroyFlows(struct _korClient_session *session_p)
{
  (void)session_p;
}

void _korClient_deallocateFlows(struct _korClient_session *session_p)
{
  _korClient_flowInfo_t &info = session_p->flowInfo;
  if (!info.mutexesCreated) return;
  // Waiters are failed first, because the condition and then its mutex are destroyed beneath them.
  _korClient_condition_failBlockedWaiters(&info.unbindCond, "_korClient_deallocateFlows");
  _korClient_condition_destroyData(&info.unbindCond);
  _korClient_mutexDestroy(&info.hashMutex);
  _korClient_mutexDestroy(&info.mutex);
  // Makes a second call return at once.
  info.mutexesCreated = false;
}

} /* extern "C" */
