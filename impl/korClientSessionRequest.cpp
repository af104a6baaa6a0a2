/*
 * korClientSessionRequest.cpp: what a session's connection engine needs of request and reply,
 * endpoint provisioning and router capabilities: failing the requesters that wait for a reply
 * when the session goes down, and the answer to a provisioning request. The request and provisioning calls of the application grow here.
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
  const int n = (int)shared_p->requests.numSlots;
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
