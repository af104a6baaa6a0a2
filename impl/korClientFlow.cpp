/*
 * korClientFlow.cpp: consumer flows. Until flows can be created nothing is handed to their
 * teardown; it grows with the flow record.
 */
#include "_korClientFlow.h"

extern "C" korClient_returnCode_t _korClient_doFlowDestroy(struct _korClient_flowFsm *flow_p)
{
  (void)flow_p;
  return KORCLIENT_OK;
}
