/*
 * korClientPubFlow.cpp: the assured publisher: release of its window, and the plain getters
 * the wire-format builders read.
 */
#include <stdlib.h>

#include "_korClientFailure.h"
#include "_korClientPubFlow.h"
#include "_korClientSession.h"

extern "C" {

void _korClient_pubFlow_cleanup(_korClient_assuredPublisher_pt relFsm_p)
{
  if (relFsm_p == nullptr) {
    return;
  }
  _korClient_condition_destroyData(&relFsm_p->windowClosedCond);
  free(relFsm_p->msgList);
  relFsm_p->msgList = nullptr;
  relFsm_p->windowSize = 0;
}

uint64_t _korClient_pubFlow_getSendSeqNum(_korClient_assuredPublisher_pt relFsm_p)
{
  return __atomic_load_n(&relFsm_p->sendSeqNum, __ATOMIC_RELAXED);
}

bool _korClient_pubFlow_isInit(_korClient_assuredPublisher_pt relFsm_p)
{
  return relFsm_p->state == _KORCLIENT_RELPUB_STATE_INIT;
}

bool _korClient_pubFlow_isFirstUnAckedEmpty(_korClient_assuredPublisher_pt relFsm_p)
{
  if (relFsm_p->msgList == nullptr || relFsm_p->firstUnAcked >= relFsm_p->windowSize) {
    return true;
  }
  return (relFsm_p->msgList[relFsm_p->firstUnAcked].stateInfo & _KORCLIENT_RELPUB_SLOT_FREE) != 0;
}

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

uint32_t _korClient_pubFlow_getAdPublisherId(_korClient_assuredPublisher_pt relFsm_p)
{
  return relFsm_p->adPublisherId;
}

bool _korClient_pubFlow_isRollbackOnly(_korClient_assuredPublisher_pt relFsm_p)
{
  return relFsm_p->rollbackOnly;
}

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

} /* extern "C" */
