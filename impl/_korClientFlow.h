/*
 * _korClientFlow.h: the consumer flow record, as far as the runtime and the session engine use
 * it. The flow module grows this header with the flow record and its operations.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_FLOW_H
#define _KORCLIENT_FLOW_H

#include "_korClientOS.h"

struct _korClient_flowFsm;
struct _korClient_session;
struct _korClient_kwpParsing;

extern "C" {

/* The context-thread teardown of a flow (run by the FLOWDESTROY_FUNC command). */
korClient_returnCode_t _korClient_doFlowDestroy(struct _korClient_flowFsm *flow_p);

/* The session's hooks: down (with the session's new state), up, and a new router (the flows
 * forget their message history). */
void _korClient_flow_sessionDown(struct _korClient_session *session_p, int newSessionState);
void _korClient_flow_sessionUp(struct _korClient_session *session_p);
void _korClient_flow_reset(struct _korClient_session *session_p);
/* A guaranteed-control message for the flows (bind, unbind, unsubscribe, flow change, ...). */
int _korClient_flow_rxMsg(struct _korClient_session *session_p, struct _korClient_kwpParsing *parser_p);
/* A guaranteed data message for the flow its flow id names; 0 when handled. */
int _korClient_flow_dispatch(struct _korClient_kwpParsing *parser_p);
/* A discard indication on a session with a cut-through flow. */
void _korClient_CTPflow_discardIndRx(struct _korClient_session *session_p);
/* Waits for the session's outstanding flow unbinds (before a disconnect). */
void _korClient_flow_waitForUnbind(struct _korClient_session *session_p);

} /* extern "C" */

#endif /* _KORCLIENT_FLOW_H */
