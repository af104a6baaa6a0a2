/*
 * korClientSessionRequest.cpp: request and reply, as far as the session object and its
 * connection engine need it: the session's inbox topic (and the one a listening session gives
 * its peer), the end of every request still waiting for its reply when the session goes down or
 * away, and the answer to an endpoint provisioning request.
 */
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "_korClientCondition.h"
#include "_korClientFailure.h"
#include "_korClientSession.h"
#include "_korClientSubscription.h"

extern "C" int _korClient_endpointResponseReceived(_korClient_session_pt session_p, _korClient_kwpParsing_pt parser_p)
{
  const uint32_t index = parser_p->correlationTag & (_KORCLIENT_SESSION_NUM_CORRELATION_TAGS - 1);
  const corrTagPtr_t *entry_p = &session_p->shared_p->correlationTagPtrs[index];
  if (!entry_p->inUse || entry_p->kwpCorrTag != parser_p->correlationTag) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                       "%s callback for session '%s': Correlation Tag %d now found in outstanding provision requests",
                       session_p->pubData.name_p != nullptr ? session_p->pubData.name_p : "", session_p->debugName_a,
                       (int)parser_p->correlationTag);
  }
  return 0;
}

extern "C" {

korClient_returnCode_t _korClient_defaultP2PTopic(_korClient_session_pt session_p, bool includePort)
{
  char host_a[65];
  const char *hostId_p = session_p->connectProps.vridName_a;
  if (hostId_p[0] == '\0') {
    if (_korClient_getComputerName(host_a, sizeof(host_a)) != KORCLIENT_OK) {
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_ERROR,
                                  "Session '%s' unable to retrieve computer name", session_p->debugName_a);
    }
    host_a[sizeof(host_a) - 1] = '\0';
    hostId_p = host_a;
  }
  const char *clientName_p = session_p->shared_p->sessionProps.clientName_a;
  char topic_a[256];
  if (includePort) {
    int h = session_p->curHost >= 0 && session_p->curHost < _KORCLIENT_MAX_HOSTS ? session_p->curHost : 0;
    unsigned port = ntohs(_korClient_sockaddr_port(&session_p->connectProps.connectAddr_a[h].addr_storage));
    snprintf(topic_a, sizeof(topic_a), "%s/%s/%u/%s", "#P2P", hostId_p, port, clientName_p);
  } else {
    snprintf(topic_a, sizeof(topic_a), "%s/%s/%s", "#P2P", hostId_p, clientName_p);
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_defaultP2PTopic set to %s for session '%s'", topic_a,
                     session_p->debugName_a);
  return _korClient_subscriptionStorage_setP2PTopic(session_p, topic_a, strlen(topic_a));
}

int _korClient_createP2PTopicForPeer(_korClient_session_pt session_p, char *buf_p, size_t bufSize)
{
  if (bufSize == 0) return -1;
  buf_p[0] = '\0';
  char host_a[65];
  if (_korClient_getComputerName(host_a, sizeof(host_a)) != KORCLIENT_OK) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_ERROR,
                                                "Session '%s' unable to retrieve computer name",
                                                session_p->debugName_a);
    return -1;
  }
  host_a[sizeof(host_a) - 1] = '\0';
  snprintf(buf_p, bufSize, "%s/%s/%s", "#P2P", host_a,
           session_p->shared_p != nullptr ? session_p->shared_p->sessionProps.clientName_a : "");
  return 0;
}

void _korClient_cleanup_requestResponseExpected(_korClient_session_pt session_p, bool destroying)
{
  _korClient_requestInfo_t &requests = session_p->shared_p->requests;
  const char *name_p = "_korClient_cleanup_requestResponseExpected";
  if (requests.sentRequests_ap == nullptr) return;
  if (!destroying) {
    _KORCLIENT_MUTEX_GUARD(&session_p->shared_p->sessionMutex);
    for (uint32_t i = 0; i < requests.numSlots; i++) {
      _korClient_concurrentRequests_t &slot = requests.sentRequests_ap[i];
      if (slot.inUse && slot.requestOutstanding) {
        slot.requestOutstanding = false;
        slot.rc = KORCLIENT_INCOMPLETE;
        slot.subCode = KORCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED;
        _korClient_condition_releaseBlockedWaiters(&slot.replyCond, name_p);
      }
    }
    return;
  }
  /* the session goes away: every requester fails, and has left its wait when this returns */
  for (uint32_t i = 0; i < requests.numSlots; i++) {
    _korClient_concurrentRequests_t &slot = requests.sentRequests_ap[i];
    {
      _KORCLIENT_MUTEX_GUARD(&session_p->shared_p->sessionMutex);
      if (slot.inUse) {
        slot.requestOutstanding = false;
        slot.rc = KORCLIENT_FAIL;
        slot.subCode = KORCLIENT_SUBCODE_OBJECT_DESTROYED;
      }
    }
    if (slot.replyCond.initialized) _korClient_condition_failBlockedWaiters(&slot.replyCond, name_p);
  }
}

} /* extern "C" */
