/*
 * korClientFlow.cpp: consumer flows. Until flows can be created nothing is handed to their
 * teardown; it grows with the flow record.
 */
#include <string.h>

#include "_korClientFlow.h"

extern "C" korClient_returnCode_t _korClient_doFlowDestroy(struct _korClient_flowFsm *flow_p)
{
  (void)flow_p;
  return KORCLIENT_OK;
}

extern "C" bool _korClient_isFlowXfer(_korClient_flowFsm_pt flow_p)
{
  if (flow_p == nullptr || flow_p->flowFSM_p == nullptr || flow_p->flowFSM_p->curState == nullptr) return false;
  const char *state_p = flow_p->flowFSM_p->curState->name_a;
  return strcmp(state_p, "FlowXfer") == 0 || strcmp(state_p, "FlowXferInactive") == 0;
}
