/*
 * korClientFlow.cpp: consumer flows. Until flows can be created a session has none: nothing is
 * handed to their teardown, the session's hooks find no flow, and a guaranteed message for a
 * flow is counted as one without a matching flow and dropped.
 */
#include <string.h>

#include "_korClientFlow.h"
#include "_korClientKwp.h"
#include "_korClientSession.h"

extern "C" korClient_returnCode_t _korClient_doFlowDestroy(struct _korClient_flowFsm *flow_p)
{
  (void)flow_p;
  return KORCLIENT_OK;
}

extern "C" void _korClient_flow_sessionDown(struct _korClient_session *session_p, int newSessionState)
{
  (void)session_p;
  (void)newSessionState;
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

extern "C" bool _korClient_isFlowXfer(_korClient_flowFsm_pt flow_p)
{
  if (flow_p == nullptr || flow_p->flowFSM_p == nullptr || flow_p->flowFSM_p->curState == nullptr) return false;
  const char *state_p = flow_p->flowFSM_p->curState->name_a;
  return strcmp(state_p, "FlowXfer") == 0 || strcmp(state_p, "FlowXferInactive") == 0;
}
