/*
 * _korClientFlow.h: the consumer flow record, as far as the runtime, the guaranteed-control
 * builders and the session object use it, and the hooks the session engine calls (a session's
 * flow table is in _korClientSessionTables.h). The flow module grows this header with the flow
 * record and its operations; keep the fields named here.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_FLOW_H
#define _KORCLIENT_FLOW_H

#include "_korClientFsm.h"
#include "_korClientOS.h"
#include "_korClientSession.h"

struct _korClient_transactedFlow;

/* "FLOW_FORWARDING_MODE" */
typedef enum _korClient_flowForwardingMode {
  _KORCLIENT_FLOW_STORE_AND_FORWARD = 1,
  _KORCLIENT_FLOW_CUT_THROUGH = 2
} _korClient_flowForwardingMode_t;

/* Where a replay asked for by "FLOW_REPLAY_START_LOCATION" starts. */
typedef enum _korClient_replayType {
  _KORCLIENT_MESSAGE_REPLAY_NONE = 0,
  _KORCLIENT_MESSAGE_REPLAY_TIME = 1,
  _KORCLIENT_MESSAGE_REPLAY_BEGINNING = 2,
  _KORCLIENT_MESSAGE_REPLAY_RGMID = 3
} _korClient_replayType_t;

#define _KORCLIENT_FLOW_NAME_SIZE 251
/* flowId while the flow holds none */
#define _KORCLIENT_FLOW_NO_FLOW_ID 0xFFFFFFFFu

/* The flow's properties ("FLOW_" and "ENDPOINT_" keys). */
typedef struct _korClient_flowProperties {
  char bindName[_KORCLIENT_FLOW_NAME_SIZE]; /* endpoint name */
  char topic[_KORCLIENT_FLOW_NAME_SIZE];    /* topic of a topic endpoint; empty when none */
  char *selector_p;                         /* owned copy, or NULL */
  bool bindEntityDurable;
  bool browserMode;
  bool noLocal;
  bool wantActiveFlowInd;
  bool consumerRedelivery; /* a negative settlement outcome was asked for */
  _korClient_flowBindEntity_t bindEntity;
  int32_t maxUnackedMsgs; /* -1: no limit of unacknowledged messages */
  _korClient_flowForwardingMode_t forwardingMode;
  _korClient_endpointAttrs_t attrs; /* asked of a non-durable endpoint */
  _korClient_replayType_t messageReplayType;
  uint64_t messageReplayStartTime; /* ns since 1970-01-01T00:00:00Z */
} _korClient_flowProperties_t;

/* One consumer flow (its record, not its state machine). */
typedef struct _korClient_flowFsm {
  struct _korClient_flowFsm *nextFlow_p;
  _korClient_session_pt session_p;
  korClient_opaqueFlow_pt opaqueFlow_p;
  bool hasBeenBound;         /* while false a replay start location goes with the binds */
  bool isEndpointErrorIdSet; /* lastEndpointErrorId goes with binds and unbinds */
  _korClient_flowProperties_t flowProps;
  uint32_t flowId;                            /* router-assigned; _KORCLIENT_FLOW_NO_FLOW_ID while it holds none */
  uint32_t flowNum;                           /* 1 to 0xFFFFFF: correlates bind responses */
  int32_t windowSize;                         /* offered to the router; 0 while the flow is stopped */
  int32_t curUnackedWindowSize;               /* further messages the application may hold unacknowledged */
  uint64_t lastMsgIdRx;                       /* the last guaranteed message received */
  char flowName_a[_KORCLIENT_FLOW_NAME_SIZE]; /* the endpoint name of the bind response */
  struct _korClient_transactedFlow *transactedFlow_p; /* NULL for a plain flow */
  uint64_t lastEndpointErrorId;
  uint16_t partitionGroupId;
  bool isPartitionGroupIdSet;  /* partitionGroupId goes with the binds */
  _korClient_fsm_pt flowFSM_p; /* the flow's state machine; NULL before it exists */
  korClient_replicationGroupMessageId_t startLocationRgmid;
} _korClient_flowFsm_t, *_korClient_flowFsm_pt;

/* What an unbind carries besides the flow id. */
typedef struct _korClient_unbindAckInfo {
  uint64_t endpointErrorId;
} _korClient_unbindAckInfo_t;

extern "C" {

/* The context-thread teardown of a flow (run by the FLOWDESTROY_FUNC command). */
korClient_returnCode_t _korClient_doFlowDestroy(struct _korClient_flowFsm *flow_p);
/* The flow's state machine is in a bound transfer state ("FlowXfer" or "FlowXferInactive"). */
bool _korClient_isFlowXfer(_korClient_flowFsm_pt flow_p);

/* ---- hooks the session engine calls ---- */

/* Session creation: an empty table with its mutexes and unbind condition. */
korClient_returnCode_t _korClient_initFlowInfo(struct _korClient_session *session_p);
/* The session went down (or is torn down) into sessionState (a _korClient_sessionState_t). */
void _korClient_flow_sessionDown(struct _korClient_session *session_p, int sessionState);
/* The session is up again, and a new router (the flows forget their message history). */
void _korClient_flow_sessionUp(struct _korClient_session *session_p);
void _korClient_flow_reset(struct _korClient_session *session_p);
/* The context-thread disconnect of the session. */
void _korClient_flow_sessionDisconnect(struct _korClient_session *session_p);
/* First step of session destruction: no application callback of a flow runs again. */
void _korClient_session_stubFlowCallbacks(struct _korClient_session *session_p);
/* Session destruction: destroys every flow of the session. */
void _korClient_destroyFlows(struct _korClient_session *session_p);
/* Last step of session destruction: frees every flow record and the table's mutexes. */
void _korClient_deallocateFlows(struct _korClient_session *session_p);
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
