/*
 * korClientSessionRequest.cpp: what a session's connection engine needs of request and reply,
 * endpoint provisioning and router capabilities: failing the requesters that wait for a reply
 * when the session goes down, the session's P2P inbox names and the answer to a provisioning
 * request. The request and provisioning calls of the application grow here.
 */
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "_korClientCondition.h"
#include "_korClientFailure.h"
#include "_korClientSession.h"
#include "_korClientSubscription.h"

extern "C" void _korClient_cleanup_requestResponseExpected(_korClient_session_pt session_p, bool destroying)
{
  _korClient_sessionShared_pt shared_p = session_p->shared_p;
  _korClient_concurrentRequests_t *slots_p = shared_p->requests.sentRequests_ap;
  if (slots_p == nullptr) return;
  const int n = shared_p->sessionProps.maxSendRequests;
  {
    _KORCLIENT_MUTEX_GUARD(&shared_p->sessionMutex);
    for (int i = 0; i < n; i++) {
      if (!slots_p[i].requestOutstanding) continue;
      slots_p[i].requestOutstanding = false;
      slots_p[i].rc = KORCLIENT_INCOMPLETE;
      slots_p[i].subCode = KORCLIENT_SUBCODE_COMMUNICATION_ERROR;
    }
    if (!destroying) {
      for (int i = 0; i < n; i++) {
        _korClient_condition_releaseBlockedWaiters(&slots_p[i].replyCond, "_korClient_cleanup_requestResponseExpected");
      }
      return;
    }
  }
  for (int i = 0; i < n; i++) {
    _korClient_condition_failBlockedWaiters(&slots_p[i].replyCond, "_korClient_cleanup_requestResponseExpected");
  }
}

extern "C" korClient_returnCode_t _korClient_defaultP2PTopic(_korClient_session_pt session_p, bool includePort)
{
  char hostId_a[65];
  if (session_p->connectProps.vridName_a[0] != '\0') {
    snprintf(hostId_a, sizeof(hostId_a), "%.64s", session_p->connectProps.vridName_a);
  } else if (_korClient_getComputerName(hostId_a, sizeof(hostId_a)) != KORCLIENT_OK) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_ERROR,
                                "Session '%s' unable to retrieve computer name", session_p->debugName_a);
  }
  char topic_a[256];
  const char *clientName_p = session_p->shared_p->sessionProps.clientName_a;
  if (includePort && session_p->curHost >= 0 && session_p->curHost < _KORCLIENT_MAX_HOSTS) {
    const unsigned port =
      ntohs(_korClient_sockaddr_port(&session_p->connectProps.connectAddr_a[session_p->curHost].addr_storage));
    snprintf(topic_a, sizeof(topic_a), "%s/%s/%u/%s", "#P2P", hostId_a, port, clientName_p);
  } else {
    snprintf(topic_a, sizeof(topic_a), "%s/%s/%s", "#P2P", hostId_a, clientName_p);
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_defaultP2PTopic set to %s for session '%s'", topic_a,
                     session_p->debugName_a);
  return _korClient_subscriptionStorage_setP2PTopic(session_p, topic_a, (uint32_t)strlen(topic_a) + 1);
}

extern "C" korClient_returnCode_t _korClient_createP2PTopicForPeer(_korClient_session_pt session_p, char *buf_p,
                                                                   size_t bufSize)
{
  if (buf_p == nullptr || bufSize == 0) return KORCLIENT_FAIL;
  buf_p[0] = '\0';
  char host_a[65];
  if (_korClient_getComputerName(host_a, sizeof(host_a)) != KORCLIENT_OK) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_ERROR,
                                "Session '%s' unable to retrieve computer name", session_p->debugName_a);
  }
  snprintf(buf_p, bufSize, "%s/%s/%s", "#P2P", host_a, session_p->shared_p->sessionProps.clientName_a);
  buf_p[bufSize - 1] = '\0';
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_createP2PTopicForPeer returned '%s' for session '%s'", buf_p,
                     session_p->debugName_a);
  return KORCLIENT_OK;
}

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
