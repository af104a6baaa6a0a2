/*
 * _korClientFlow.h: the consumer flow record, as far as the runtime uses it. The flow module
 * grows this header with the flow record and its operations.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_FLOW_H
#define _KORCLIENT_FLOW_H

#include "_korClientOS.h"

struct _korClient_flowFsm;

extern "C" {

/* The context-thread teardown of a flow (run by the FLOWDESTROY_FUNC command). */
korClient_returnCode_t _korClient_doFlowDestroy(struct _korClient_flowFsm *flow_p);

} /* extern "C" */

#endif /* _KORCLIENT_FLOW_H */
