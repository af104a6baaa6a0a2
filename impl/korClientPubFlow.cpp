/*
 * korClientPubFlow.cpp: the assured publisher: its creation with a session, its window and its
 * release, the events a session hands it, and the plain getters the wire-format builders read.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "_korClientFailure.h"
#include "_korClientMsg.h"
#include "_korClientPubFlow.h"
#include "_korClientSession.h"

extern "C" {

// Gives back what the publisher holds inside itself: the condition data and the slot array. The
// struct is left to the caller. A null publisher is accepted. Messages still held in slots are
// released by _korClient_pubFlow_destroy, which has to run first, because after this call the
// array that leads to them is gone.
void _korClient_pubFlow_cleanup(_korClient_assuredPublisher_pt relFsm_p)
{
  if (relFsm_p == nullptr) {
    return;
  }
  _korClient_condition_destroyData(&relFsm_p->windowClosedCond);
  free(relFsm_p->msgList);
  // With the pointer null and the size 0, the two first-unacked getters take their no-window
  // branch instead of reading freed memory.
  relFsm_p->msgList = nullptr;
  relFsm_p->windowSize = 0;
}

// The relaxed atomic load yields a whole 64-bit value without the mutex, but gives no ordering
// with the publisher's other fields. A new publisher starts at 1.
uint64_t _korClient_pubFlow_getSendSeqNum(_korClient_assuredPublisher_pt relFsm_p)
{
  return __atomic_load_n(&relFsm_p->sendSeqNum, __ATOMIC_RELAXED);
}

// False for a newly created publisher; _korClient_pubFlow_allocateMsgList is what moves the state
// to INIT.
bool _korClient_pubFlow_isInit(_korClient_assuredPublisher_pt relFsm_p)
{
  return relFsm_p->state == _KORCLIENT_RELPUB_STATE_INIT;
}

// True when there is no window at all or when the slot at firstUnAcked carries the free bit. A new
// publisher has windowSize 0 and firstUnAcked 0, so the range test 0 >= 0 alone already answers
// true.
bool _korClient_pubFlow_isFirstUnAckedEmpty(_korClient_assuredPublisher_pt relFsm_p)
{
  if (relFsm_p->msgList == nullptr || relFsm_p->firstUnAcked >= relFsm_p->windowSize) {
    return true;
  }
  return (relFsm_p->msgList[relFsm_p->firstUnAcked].stateInfo & _KORCLIENT_RELPUB_SLOT_FREE) != 0;
}

// Returns 0 when there is no window. It does not look at the free bit, so for a free slot it
// returns whatever id is stored there; _korClient_pubFlow_isFirstUnAckedEmpty tells the two cases
// apart.
uint64_t _korClient_pubFlow_getFirstUnAckedId(_korClient_assuredPublisher_pt relFsm_p)
{
  if (relFsm_p->msgList == nullptr || relFsm_p->firstUnAcked >= relFsm_p->windowSize) {
    return 0;
  }
  return relFsm_p->msgList[relFsm_p->firstUnAcked].msgId;
}

uint32_t _korClient_pubFlow_getWindowSize(_korClient_assuredPublisher_pt relFsm_p)
{
  return relFsm_p->windowSize;
}

uint32_t _korClient_pubFlow_getFlowId(_korClient_assuredPublisher_pt relFsm_p)
{
  return relFsm_p->flowId;
}

int32_t _korClient_pubFlow_getPriority(_korClient_assuredPublisher_pt relFsm_p)
{
  return relFsm_p->priority;
}

// The pointer leads into the publisher itself: it is valid as long as the publisher is, and
// _korClient_pubFlow_setFlowName rewrites the text behind it in place.
const char *_korClient_pubFlow_getFlowName(_korClient_assuredPublisher_pt relFsm_p)
{
  return relFsm_p->flowName_a;
}

uint64_t _korClient_pubFlow_getLastMsgIdSent(_korClient_assuredPublisher_pt relFsm_p)
{
  return relFsm_p->lastMsgIdSent;
}

uint64_t _korClient_pubFlow_getLastMsgIdAcked(_korClient_assuredPublisher_pt relFsm_p)
{
  return relFsm_p->lastMsgIdAcked;
}

uint32_t _korClient_pubFlow_getNumMsgSent(_korClient_assuredPublisher_pt relFsm_p)
{
  return relFsm_p->numMsgSent;
}

// Until an id is assigned this is _KORCLIENT_RELPUB_NO_PUBLISHER_ID, set at creation, so callers
// have to allow for that marker.
uint32_t _korClient_pubFlow_getAdPublisherId(_korClient_assuredPublisher_pt relFsm_p)
{
  return relFsm_p->adPublisherId;
}

bool _korClient_pubFlow_isRollbackOnly(_korClient_assuredPublisher_pt relFsm_p)
{
  return relFsm_p->rollbackOnly;
}

// Both paths refuse the message and leave the sequence number output unwritten. A null publisher
// is reported as not created, an existing one as not established with KORCLIENT_NOT_READY, so a
// caller can tell the two apart by return code and subcode.
korClient_returnCode_t _korClient_pubFlow_fastSend(_korClient_assuredPublisher_pt relFsm_p,
                                                   korClient_bufInfo_pt bufInfo_p, uint32_t bufInfoSize, uint32_t flags,
                                                   korClient_uint64_t *seqNumPtr, struct _korClient_msg *msg_p)
{
  (void)bufInfo_p;
  (void)bufInfoSize;
  (void)flags;
  (void)seqNumPtr;
  (void)msg_p;
  if (relFsm_p == nullptr) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PUBLISHER_NOT_CREATED, KORCLIENT_LOG_WARNING,
                           "Guaranteed message sent without a publisher");
  }
  /* no publisher reaches its transfer state before the session engine runs its handshake */
  _korClient_logAndStoreSubCodeAndErrorString(
    KORCLIENT_SUBCODE_PUBLISHER_NOT_ESTABLISHED, KORCLIENT_LOG_NOTICE,
    "Guaranteed publisher of session '%s' not established in _korClient_pubFlow_fastSend",
    relFsm_p->session_p != nullptr ? relFsm_p->session_p->debugName_a : "");
  return KORCLIENT_NOT_READY;
}

/* ==== with a session ==== */

_korClient_assuredPublisher_pt _korClient_initAssuredFsm(struct _korClient_session *session_p)
{
  _korClient_assuredPublisher_pt relFsm_p = (_korClient_assuredPublisher_pt)calloc(1, sizeof(*relFsm_p));
  if (relFsm_p == nullptr) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                                "Could not allocate memory for the publisher of session '%s'",
                                                session_p != nullptr ? session_p->debugName_a : "");
    return nullptr;
  }
  relFsm_p->state = _KORCLIENT_RELPUB_STATE_NOT_SUPPORTED;
  // The zero left by calloc is not taken to mean "no timer"; _korClient_pubFlow_destroy compares
  // against this constant to decide whether there is a timer to stop.
  relFsm_p->pubAckTimerId = KORCLIENT_CONTEXT_TIMER_ID_INVALID;
  relFsm_p->sendSeqNum = 1;
  relFsm_p->priority = 4;
  relFsm_p->adPublisherId = _KORCLIENT_RELPUB_NO_PUBLISHER_ID;
  relFsm_p->session_p = session_p;
  // The mutex comes first because the condition below is tied to it by address; on failure they
  // are undone in the reverse order.
  if (_korClient_mutexInit(&relFsm_p->mutex) != KORCLIENT_OK) {
    free(relFsm_p);
    return nullptr;
  }
  if (_korClient_condition_initData(_KORCLIENT_CONDITION_SESSION_WINDOW_OPEN, &relFsm_p->windowClosedCond, session_p,
                                    &relFsm_p->mutex, KORCLIENT_LOG_INFO) != KORCLIENT_OK) {
    _korClient_mutexDestroy(&relFsm_p->mutex);
    free(relFsm_p);
    return nullptr;
  }
  return relFsm_p;
}

// Installs a window of the given number of slots and moves the publisher to INIT. The new array is
// allocated and prepared before the lock is taken, so a failed allocation returns false with the
// old window and state untouched. With size 50, the slots are 0 to 49 and remainingWindow starts
// at 50.
bool _korClient_pubFlow_allocateMsgList(_korClient_assuredPublisher_pt relFsm_p, uint32_t size)
{
  _korClient_relPubMsgInfo_t *list_p = (_korClient_relPubMsgInfo_t *)calloc(size, sizeof(_korClient_relPubMsgInfo_t));
  if (list_p == nullptr) return false;
  // A zeroed slot lacks the free bit and would be read as occupied, so every slot has to be
  // marked.
  for (uint32_t i = 0; i < size; i++) list_p[i].stateInfo = _KORCLIENT_RELPUB_SLOT_FREE;
  // Array, size, remaining count and state change under one lock, so a thread holding the mutex
  // cannot see a new size with the old array.
  _KORCLIENT_MUTEX_GUARD(&relFsm_p->mutex);
  free(relFsm_p->msgList);
  relFsm_p->msgList = list_p;
  relFsm_p->windowSize = size;
  relFsm_p->remainingWindow = size;
  relFsm_p->state = _KORCLIENT_RELPUB_STATE_INIT;
  return true;
}

// Stops the ack timer, frees the messages still held in the window and then fails the threads
// waiting for it to open. The slot array and the condition data stay for
// _korClient_pubFlow_cleanup. The publisher must not be null.
void _korClient_pubFlow_destroy(_korClient_assuredPublisher_pt relFsm_p)
{
  {
    _KORCLIENT_MUTEX_GUARD(&relFsm_p->mutex);
    if (relFsm_p->pubAckTimerId != KORCLIENT_CONTEXT_TIMER_ID_INVALID && relFsm_p->session_p != nullptr &&
        relFsm_p->session_p->context_p != nullptr) {
      (void)korClient_context_stopTimer(relFsm_p->session_p->context_p->opaqueContext_p, &relFsm_p->pubAckTimerId);
    }
    relFsm_p->pubAckTimerId = KORCLIENT_CONTEXT_TIMER_ID_INVALID;
    for (uint32_t i = 0; i < relFsm_p->windowSize && relFsm_p->msgList != nullptr; i++) {
      _korClient_relPubMsgInfo_t &slot = relFsm_p->msgList[i];
      if (slot.msg_p != nullptr) {
        _korClient_msg_free(slot.msg_p);
        // Clearing the pointer keeps a second pass over the window from freeing the same message
        // twice.
        slot.msg_p = nullptr;
      }
      slot.stateInfo = _KORCLIENT_RELPUB_SLOT_FREE;
    }
  }
  // Called after the guarded block has ended, since a thread waiting on this condition needs the
  // same mutex to get out of its wait.
  _korClient_condition_failBlockedWaiters(&relFsm_p->windowClosedCond, "_korClient_pubFlow_destroy");
}

void _korClient_pubFlow_unBlockAllThreads(_korClient_assuredPublisher_pt relFsm_p)
{
  _korClient_condition_releaseBlockedWaitersUnlocked(&relFsm_p->windowClosedCond, "pubEvent_SessionDown");
}

// A disconnect and a session going down both release the senders waiting for window space, which
// would otherwise wait for acknowledgements on a lost connection. Other events change nothing, and
// a session without a publisher may pass null.
korClient_returnCode_t _korClient_pubFlow_handleEvent(_korClient_assuredPublisher_pt relFsm_p, int event)
{
  if (relFsm_p == nullptr) return KORCLIENT_OK;
  if (event == pubEvent_SessionDisconnect || event == pubEvent_SessionDown) {
    _korClient_pubFlow_unBlockAllThreads(relFsm_p);
  }
  return KORCLIENT_OK;
}

// A name too long for the array is cut to fit and still terminated; null is stored as an empty
// name.
void _korClient_pubFlow_setFlowName(_korClient_assuredPublisher_pt relFsm_p, const char *name_p)
{
  snprintf(relFsm_p->flowName_a, sizeof(relFsm_p->flowName_a), "%s", name_p != nullptr ? name_p : "");
}

void _korClient_pubFlow_setPriority(_korClient_assuredPublisher_pt relFsm_p, int32_t priority)
{
  relFsm_p->priority = priority;
}

// Hands out the embedded condition, not a copy, so the pointer must not be used after
// _korClient_pubFlow_cleanup. Its waits go with the publisher's mutex.
_korClient_condition_data_t *_korClient_pubFlow_getWindowClosedCond(_korClient_assuredPublisher_pt relFsm_p)
{
  return &relFsm_p->windowClosedCond;
}

int _korClient_pubFlow_handleResponse(_korClient_assuredPublisher_pt relFsm_p, struct _korClient_kwpParsing *parser_p)
{
  (void)relFsm_p;
  (void)parser_p;
  return 0;
}

korClient_returnCode_t _korClient_pubFlow_handleCtrl(_korClient_assuredPublisher_pt relFsm_p,
                                                     struct _korClient_kwpParsing *parser_p)
{
  (void)relFsm_p;
  (void)parser_p;
  return KORCLIENT_OK;
}

korClient_returnCode_t _korClient_pubFlowInit(_korClient_assuredPublisher_pt relFsm_p)
{
  (void)relFsm_p;
  return KORCLIENT_OK;
}

int _korClient_pubAdHandshakeReqReceived(struct _korClient_connectionData *conData_p)
{
  (void)conData_p;
  return 0;
}

} /* extern "C" */
