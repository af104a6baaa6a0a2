/*
 * _korClientPubFlow.h: the assured publisher (one per session, one per publishing transacted
 * session): its record with the window of message slots, and the plain getters the wire-format
 * builders read. The guaranteed-messaging module grows this header with the publisher's send,
 * acknowledgement and state machine.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_PUBFLOW_H
#define _KORCLIENT_PUBFLOW_H

#include "_korClientCondition.h"

struct _korClient_session;
struct _korClient_transactedSession;
struct _korClient_msg;

typedef enum _korClient_relPubState {
  _KORCLIENT_RELPUB_STATE_INIT = 0,
  _KORCLIENT_RELPUB_STATE_UNBOUND = 1,
  _KORCLIENT_RELPUB_STATE_XFER = 2,
  _KORCLIENT_RELPUB_STATE_RETRANS = 3,
  _KORCLIENT_RELPUB_STATE_FLOWCONTROLLED = 4,
  _KORCLIENT_RELPUB_STATE_RETRANS_FLOWCONTROLLED = 5,
  _KORCLIENT_RELPUB_STATE_NOT_SUPPORTED = 6
} _korClient_relPubState_t;

typedef enum _korClient_relPubXferSubstate {
  _KORCLIENT_RELPUB_SUBSTATE_NORMAL = 0,
  _KORCLIENT_RELPUB_SUBSTATE_RETURNEDWOULDBLOCK = 1
} _korClient_relPubXferSubstate_t;

typedef uint32_t korClient_msgSlotStateInfo_t;
#define _KORCLIENT_RELPUB_SLOT_FREE 0x1u        /* the slot holds no message */
#define _KORCLIENT_RELPUB_SLOT_TRANSMITTED 0x2u /* written at least once */

#define _KORCLIENT_RELPUB_NUM_BUFINFO 13
#define _KORCLIENT_RELPUB_FLOWNAME_SIZE 251
#define _KORCLIENT_RELPUB_NO_PUBLISHER_ID 0xFFFFFFFFu

/* One window slot. */
typedef struct _korClient_relPubMsgInfo {
  korClient_msgSlotStateInfo_t stateInfo;
  uint64_t msgId;
  korClient_bufInfo_t bufInfo[_KORCLIENT_RELPUB_NUM_BUFINFO];
  uint32_t bufInfoSize;
  uint32_t flags;
  struct _korClient_msg *msg_p; /* the publisher's own copy, freed when the slot is released */
} _korClient_relPubMsgInfo_t;

typedef struct _korClient_assuredPublisher {
  _korClient_relPubState_t state;
  _korClient_relPubXferSubstate_t subState;
  _korClient_mutex_t mutex; /* guards every field below */
  uint32_t nextSlot;
  uint32_t curRetrySlot;
  uint32_t firstUnAcked;
  _korClient_condition_data_t windowClosedCond; /* SESSION_WINDOW_OPEN */
  uint32_t windowSize;
  uint64_t lastMsgIdSent;
  uint64_t lastMsgIdTransmitted;
  uint64_t lastMsgIdAcked;
  uint32_t numMsgSent;
  uint64_t sendSeqNum; /* read without the mutex: through __atomic operations only */
  uint64_t handShakeAck;
  uint64_t handShakeTransportAck;
  korClient_context_timerId_t pubAckTimerId;
  _korClient_relPubMsgInfo_t *msgList; /* windowSize slots */
  uint32_t flowId;
  uint32_t adPublisherId;
  char flowName_a[_KORCLIENT_RELPUB_FLOWNAME_SIZE];
  int32_t priority; /* -1: none */
  struct _korClient_session *session_p;
  struct _korClient_transactedSession *transactedSession_p;
  uint32_t remainingWindow;
  uint64_t enterRetransmitId;
  uint64_t exitRetransmitId;
  bool rollbackOnly;
} _korClient_assuredPublisher_t, *_korClient_assuredPublisher_pt;

/* What the session engine tells its publisher. */
typedef enum _korClient_pubFlow_Event {
  pubEvent_Writeable = 0,
  pubEvent_StartPublishing = 1,
  pubEvent_LoginComplete = 2,
  pubEvent_SessionUp = 3,
  pubEvent_SessionDown = 4,
  pubEvent_SessionReconnect = 5,
  pubEvent_SessionDisconnect = 6
} _korClient_pubFlow_Event_t;

extern "C" {

/* A session's publisher: a zeroed record in NOT_SUPPORTED without a window, no acknowledgement
 * timer, send sequence number 1, priority 4, its mutex and window condition; NULL (stored) when
 * any of it cannot be had. */
_korClient_assuredPublisher_pt _korClient_initAssuredFsm(struct _korClient_session *session_p);
/* The window of size zeroed free slots (state INIT); false when it cannot be allocated. */
bool _korClient_pubFlow_allocateMsgList(_korClient_assuredPublisher_pt relFsm_p, uint32_t size);
/* Session destruction: stops the acknowledgement timer, frees every slot's copy, marks every
 * slot free and fails every sender blocked on the window. */
void _korClient_pubFlow_destroy(_korClient_assuredPublisher_pt relFsm_p);
/* Wakes every sender blocked on the window (they look at the session again). */
void _korClient_pubFlow_unBlockAllThreads(_korClient_assuredPublisher_pt relFsm_p);
/* One event of the session (_korClient_pubFlow_Event_t; NULL: nothing to do). */
korClient_returnCode_t _korClient_pubFlow_handleEvent(_korClient_assuredPublisher_pt relFsm_p, int event);
/* Copies at most 250 characters of name_p and a NUL. */
void _korClient_pubFlow_setFlowName(_korClient_assuredPublisher_pt relFsm_p, const char *name_p);
void _korClient_pubFlow_setPriority(_korClient_assuredPublisher_pt relFsm_p, int32_t priority);
_korClient_condition_data_t *_korClient_pubFlow_getWindowClosedCond(_korClient_assuredPublisher_pt relFsm_p);

/* Destroys the window-closed condition and frees the slot array; the caller frees the record. */
void _korClient_pubFlow_cleanup(_korClient_assuredPublisher_pt relFsm_p);

/* The next send sequence number (an atomic 64-bit load: no tearing on 32-bit targets). */
uint64_t _korClient_pubFlow_getSendSeqNum(_korClient_assuredPublisher_pt relFsm_p);
bool _korClient_pubFlow_isInit(_korClient_assuredPublisher_pt relFsm_p);
bool _korClient_pubFlow_isFirstUnAckedEmpty(_korClient_assuredPublisher_pt relFsm_p);
uint64_t _korClient_pubFlow_getFirstUnAckedId(_korClient_assuredPublisher_pt relFsm_p);
uint32_t _korClient_pubFlow_getWindowSize(_korClient_assuredPublisher_pt relFsm_p);
uint32_t _korClient_pubFlow_getFlowId(_korClient_assuredPublisher_pt relFsm_p);
int32_t _korClient_pubFlow_getPriority(_korClient_assuredPublisher_pt relFsm_p);
const char *_korClient_pubFlow_getFlowName(_korClient_assuredPublisher_pt relFsm_p);
uint64_t _korClient_pubFlow_getLastMsgIdSent(_korClient_assuredPublisher_pt relFsm_p);
uint64_t _korClient_pubFlow_getLastMsgIdAcked(_korClient_assuredPublisher_pt relFsm_p);
uint32_t _korClient_pubFlow_getNumMsgSent(_korClient_assuredPublisher_pt relFsm_p);
uint32_t _korClient_pubFlow_getAdPublisherId(_korClient_assuredPublisher_pt relFsm_p);
bool _korClient_pubFlow_isRollbackOnly(_korClient_assuredPublisher_pt relFsm_p);

/* The guaranteed send of one message from its parts (the session's fast send hands it every
 * message with delivery-mode bits). On success the publisher owns msg_p and frees it once it no
 * longer needs it. Until the publisher has completed its handshake with the router it takes
 * nothing: KORCLIENT_NOT_READY (PUBLISHER_NOT_ESTABLISHED), msg_p stays the caller's. */
korClient_returnCode_t _korClient_pubFlow_fastSend(_korClient_assuredPublisher_pt relFsm_p,
                                                   korClient_bufInfo_pt bufInfo_p, uint32_t bufInfoSize, uint32_t flags,
                                                   korClient_uint64_t *seqNumPtr, struct _korClient_msg *msg_p);

struct _korClient_kwpParsing;
struct _korClient_connectionData;

/* A response to a guaranteed message of the publisher's flow; 0, or -1 on a protocol failure. */
int _korClient_pubFlow_handleResponse(_korClient_assuredPublisher_pt relFsm_p, struct _korClient_kwpParsing *parser_p);
/* A guaranteed-delivery control message of the publisher's flow (handshake answer,
 * acknowledgement, close); KORCLIENT_FAIL makes the session fail its connection. */
korClient_returnCode_t _korClient_pubFlow_handleCtrl(_korClient_assuredPublisher_pt relFsm_p,
                                                     struct _korClient_kwpParsing *parser_p);
/* Prepares the publisher for the first handshake of a session. */
korClient_returnCode_t _korClient_pubFlowInit(_korClient_assuredPublisher_pt relFsm_p);
/* A peer's guaranteed-publisher handshake on a listening session's connection. */
int _korClient_pubAdHandshakeReqReceived(struct _korClient_connectionData *conData_p);

} /* extern "C" */

#endif /* _KORCLIENT_PUBFLOW_H */
