/*
 * korClientSessionRequest.cpp: requests with replies (correlation ids, request slots and
 * their time-outs), replies, the session's inbox topic (and the one a listening session gives
 * its peer), the end of every request still waiting for its reply when the session goes down or
 * away, and updates of the client's name and description while connected.
 */
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "_korClientCondition.h"
#include "_korClientContext.h"
#include "_korClientFailure.h"
#include "_korClientKwp.h"
#include "_korClientMsg.h"
#include "_korClientProps.h"
#include "_korClientSession.h"
#include "_korClientSubscription.h"

/* ==== inbox topics ==== */

extern "C" {

// Builds "#P2P/host/client", or "#P2P/host/port/client" with includePort, and hands it to the
// subscription storage as this session's inbox. With host "h1", port 55555 and client name "c1"
// the longer form is "#P2P/h1/55555/c1". A non-empty vridName_a takes the place of the computer
// name, so the operating system is asked just when it is empty.
korClient_returnCode_t _korClient_defaultP2PTopic(_korClient_session_pt session_p, bool includePort)
{
  char host_a[65];
  const char *hostId_p = session_p->connectProps.vridName_a;
  if (hostId_p[0] == '\0') {
    if (_korClient_getComputerName(host_a, sizeof(host_a)) != KORCLIENT_OK) {
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_ERROR,
                                  "Session '%s' unable to retrieve computer name", session_p->debugName_a);
    }
    // Terminates the name whatever the lookup wrote, because the formatting below reads it as a C
    // string.
    host_a[sizeof(host_a) - 1] = '\0';
    hostId_p = host_a;
  }
  const char *clientName_p = session_p->shared_p->sessionProps.clientName_a;
  char topic_a[256];
  if (includePort) {
    // A curHost below 0 or past the table falls back to entry 0, so the index into connectAddr_a
    // stays in range. With curHost at -1, h is 0.
    int h = session_p->curHost >= 0 && session_p->curHost < _KORCLIENT_MAX_HOSTS ? session_p->curHost : 0;
    // The address holds the port in network byte order, so it is converted before being printed as
    // a decimal number.
    unsigned port = ntohs(_korClient_sockaddr_port(&session_p->connectProps.connectAddr_a[h].addr_storage));
    snprintf(topic_a, sizeof(topic_a), "%s/%s/%u/%s", "#P2P", hostId_p, port, clientName_p);
  } else {
    snprintf(topic_a, sizeof(topic_a), "%s/%s/%s", "#P2P", hostId_p, clientName_p);
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_defaultP2PTopic set to %s for session '%s'", topic_a,
                     session_p->debugName_a);
  // The length is taken from the finished buffer, so it matches the text even when snprintf had to
  // cut it to 255 characters.
  return _korClient_subscriptionStorage_setP2PTopic(session_p, topic_a, strlen(topic_a));
}

// Writes the inbox topic meant for the peer into the caller's buffer and returns 0, or -1 on
// failure. Unlike _korClient_defaultP2PTopic it leaves vridName_a and the port out, stores nothing
// in the session, and accepts a session without a shared segment, whose client name then counts as
// empty.
int _korClient_createP2PTopicForPeer(_korClient_session_pt session_p, char *buf_p, size_t bufSize)
{
  // With no room even for a terminator the buffer must not be touched. With any other size it is
  // emptied first, so a failed name lookup leaves a valid empty string.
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

} /* extern "C" */

/* ==== request and reply ==== */

namespace {

// Starts each id that korClient_session_sendRequest makes, such as "#KOR17".
// _korClient_session_replyReceived tells its own replies from other messages by this prefix, so
// both must keep using the same constant.
constexpr char kRequestIdPrefix[] = "#KOR";
constexpr const char *kSendRequest = "korClient_session_sendRequest";

/* Frees a slot the requester holds; the caller holds the session mutex. A reply still in the
 * slot (one that nobody took) is freed with it. */
void freeRequestSlot(_korClient_requestInfo_t &requests, _korClient_concurrentRequests_t &slot)
{
  slot.requestOutstanding = false;
  slot.correlationId[0] = '\0';
  // A reply is still here when the requester passed no replyMsg_p or when no handle could be made
  // for it. A reply that was handed over has already been cleared from the slot.
  if (slot.rxMsg != nullptr) {
    _korClient_msg_freeWithHandle(slot.rxMsg);
    slot.rxMsg = nullptr;
  }
  // Wakes requesters that wait for a free slot. They cannot look at the table until the mutex is
  // released, by which time inUse and numRequests below are up to date.
  _korClient_condition_releaseBlockedWaiters(&requests.requestCond, kSendRequest);
  slot.inUse = false;
  if (requests.numRequests > 0) requests.numRequests--;
}

/* True when another slot in use carries this correlation id. */
bool correlationIdInUse(const _korClient_requestInfo_t &requests, const char *id_p)
{
  for (uint32_t i = 0; i < requests.numSlots; i++) {
    const _korClient_concurrentRequests_t &s = requests.sentRequests_ap[i];
    // Slots whose reply has been matched have an empty id and so never match. The same holds for
    // the slot being filled, which the requester blanks before it asks.
    if (s.inUse && strcmp(s.correlationId, id_p) == 0) return true;
  }
  return false;
}

/* The next correlation number, as a signed 32-bit counter that wraps. */
int32_t nextCorrelation(_korClient_sessionShared_pt shared_p)
{
  // The addition is done unsigned because signed overflow is undefined in C++. After 2147483647
  // comes -2147483648, which gives the id "#KOR-2147483648".
  shared_p->requestCorrelation = (int32_t)((uint32_t)shared_p->requestCorrelation + 1u);
  return shared_p->requestCorrelation;
}

/* Gives back the reference a waiting requester holds on the shared segment; under the mutex. */
void dropRequestReference(_korClient_sessionShared_pt shared_p)
{
  // Waiters on refCountCond are woken when the last reference goes. While other requesters still
  // hold theirs, the count just drops.
  if (--shared_p->refCount <= 0) {
    shared_p->refCount = 0;
    _korClient_condition_releaseBlockedWaiters(&shared_p->refCountCond, kSendRequest);
  }
}

/* The message's reply-to, when it has one (the last error is left as it was). */
bool hasReplyTo(korClient_opaqueMsg_pt opaqueMsg_p)
{
  // A message without a reply-to is an ordinary case for this probe, so the failure it causes must
  // not replace an error the application may still want to read.
  korClient_errorInfo_t saved = *korClient_getLastErrorInfo();
  korClient_destination_t dest;
  bool has = korClient_msg_getReplyTo(opaqueMsg_p, &dest, sizeof(dest)) == KORCLIENT_OK;
  _korClient_error_storeErrorInfo(&saved);
  return has;
}

} // namespace

// Sends a request and blocks until its reply arrives. The requester claims a slot, stamps the
// message with the slot's correlation id, sends it and sleeps on the slot's replyCond.
// _korClient_session_replyReceived or _korClient_cleanup_requestResponseExpected then fills in the
// outcome and wakes it. Returns OK with the reply, IN_PROGRESS for a zero timeout, INCOMPLETE for
// a time-out or lost session, or another failure code.
extern "C" korClient_returnCode_t korClient_session_sendRequest(korClient_opaqueSession_pt opaqueSession_p,
                                                                korClient_opaqueMsg_pt opaqueMsg_p,
                                                                korClient_opaqueMsg_pt *replyMsg_p,
                                                                korClient_uint32_t timeout)
{
  // Cleared before the first check, so the caller finds a null handle after each kind of failure.
  if (replyMsg_p != nullptr) *replyMsg_p = nullptr;
  _korClient_session_pt session_p = _KORCLIENT_RESOLVE(_korClient_session_t, opaqueSession_p);
  if (session_p == nullptr) return KORCLIENT_FAIL;
  _korClient_msg_pt msg_p = _KORCLIENT_RESOLVE(_korClient_msg_t, opaqueMsg_p);
  if (msg_p == nullptr) return KORCLIENT_FAIL;

  if (!hasReplyTo(opaqueMsg_p)) {
    // The session's inbox is written into the caller's own message, so the message still has this
    // reply-to after the call.
    korClient_destination_t replyTo = {KORCLIENT_TOPIC_DESTINATION, session_p->p2pReplyTopic};
    korClient_returnCode_t rc = korClient_msg_setReplyTo(opaqueMsg_p, &replyTo, sizeof(replyTo));
    if (rc != KORCLIENT_OK) return rc;
  }
  // A zero timeout takes no slot and sets no correlation id. The reply is therefore not matched
  // here, and IN_PROGRESS says just that the request was sent.
  if (timeout == 0) {
    korClient_returnCode_t rc = korClient_session_sendMsg(opaqueSession_p, opaqueMsg_p);
    return rc != KORCLIENT_OK ? rc : KORCLIENT_IN_PROGRESS;
  }
  /* A requester that cannot wait for its reply does not send the request. */
  if (!_korClient_canThreadWait(session_p->context_p)) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_CANNOT_BLOCK_IN_CONTEXT, KORCLIENT_LOG_INFO,
                           "Session '%s' cannot wait for a reply on a context or shared memory thread",
                           session_p->debugName_a);
  }

  _korClient_sessionShared_pt shared_p = session_p->shared_p;
  if (shared_p->requests.sentRequests_ap == nullptr) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR, "Session '%s' has no request slots",
                           session_p->debugName_a);
  }
  _korClient_requestInfo_t &requests = shared_p->requests;
  /* 2^31 ms and more (negative as a signed number) wait without limit */
  const int timeoutMs = (int)(int32_t)timeout;
  korClient_returnCode_t rc = KORCLIENT_OK;
  _korClient_concurrentRequests_t *slot_p = nullptr;

  _KORCLIENT_MUTEX_LOCK(&shared_p->sessionMutex);
  // Keeps the shared segment counted as in use while this thread waits. Nothing returns between
  // here and dropRequestReference at the end, and a new early exit would have to give the
  // reference back too.
  shared_p->refCount++;
  uint64_t deadline = _korClient_condition_setGuardTimerAndCalcAbsExpTimeInUs(&requests.requestCond, timeoutMs);
  // The topic is printed with a length bounded by bufSize, so the log does not depend on a
  // terminator inside the buffer.
  const korClient_bufInfo_t &topic = msg_p->bufInfo_a[KORCLIENT_BUFINFO_TOPIC_PART];
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                     "korClient_session_sendRequest(topic='%.*s', timeout='%d' ) absExpTimeInUs=%lld",
                     topic.buf_p != nullptr ? (int)strnlen((const char *)topic.buf_p, topic.bufSize) : 0,
                     topic.buf_p != nullptr ? (const char *)topic.buf_p : "", timeoutMs, (long long)deadline);
  // The count is tested again after each wake-up, because another requester may have taken the
  // freed slot first. A failed or expired wait leaves rc set and skips all the steps up to the
  // mapping of the result.
  while (rc == KORCLIENT_OK && requests.numRequests >= requests.numSlots) {
    rc = _korClient_condition_wait(&requests.requestCond, deadline, kSendRequest);
  }
  if (rc == KORCLIENT_OK) {
    for (uint32_t i = 0; i < requests.numSlots && slot_p == nullptr; i++) {
      if (!requests.sentRequests_ap[i].inUse) slot_p = &requests.sentRequests_ap[i];
    }
    int32_t number = nextCorrelation(shared_p);
    // The count said a slot was free but no slot is. That means numRequests and the inUse marks
    // disagree, so it is reported as an internal error.
    if (slot_p == nullptr) {
      rc = _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                "Failed to find a sendReuest slot for session '%s'", session_p->debugName_a);
    } else {
      slot_p->inUse = true;
      /* a live request keeps its id: a number that came round again while one waits is skipped */
      slot_p->correlationId[0] = '\0';
      char id_a[sizeof(slot_p->correlationId)];
      snprintf(id_a, sizeof(id_a), "%s%d", kRequestIdPrefix, number);
      // Matters once the counter has wrapped. If "#KOR5" still waits when 5 comes round again, the
      // new request becomes "#KOR6". The loop ends because at most numSlots ids can be taken.
      while (correlationIdInUse(requests, id_a)) {
        number = nextCorrelation(shared_p);
        snprintf(id_a, sizeof(id_a), "%s%d", kRequestIdPrefix, number);
      }
      memcpy(slot_p->correlationId, id_a, sizeof(id_a));
      // The slot may have served an earlier request that ended in failure, so its old result is
      // wiped before anyone can read it as the result of this one.
      slot_p->rc = KORCLIENT_OK;
      slot_p->subCode = KORCLIENT_SUBCODE_OK;
      slot_p->rxMsg = nullptr;
      rc = korClient_msg_setCorrelationId(opaqueMsg_p, slot_p->correlationId);
      // numRequests has not been raised yet, so the claim is undone by hand. freeRequestSlot would
      // lower the count for a request that was never counted.
      if (rc != KORCLIENT_OK) {
        slot_p->correlationId[0] = '\0';
        slot_p->inUse = false;
        slot_p = nullptr;
      }
    }
  }
  if (rc == KORCLIENT_OK) {
    requests.numRequests++;
    // Must be set before the mutex is released and the message sent. The reply can arrive before
    // sendMsg returns, and _korClient_session_replyReceived passes over slots that are not
    // outstanding.
    slot_p->requestOutstanding = true;
    // Sending happens without the mutex, so that replies can be matched and other requesters
    // served meanwhile. The slot stays this thread's because inUse is set.
    _KORCLIENT_MUTEX_UNLOCK(&shared_p->sessionMutex);
    rc = korClient_session_sendMsg(opaqueSession_p, opaqueMsg_p);
    _KORCLIENT_MUTEX_LOCK(&shared_p->sessionMutex);
    if (rc != KORCLIENT_OK) {
      freeRequestSlot(requests, *slot_p);
      slot_p = nullptr;
    }
  }
  if (rc == KORCLIENT_OK) {
    // The reply gets a full period of its own. With a timeout of 1000 ms, a requester that spent
    // 300 ms waiting for a slot still has 1000 ms from here.
    deadline = _korClient_condition_setGuardTimerAndCalcAbsExpTimeInUs(&slot_p->replyCond, timeoutMs);
    // If the reply came during the send, requestOutstanding is already false and the thread does
    // not sleep at all. Otherwise the flag, not the wake-up, decides when the wait is over.
    while (slot_p->requestOutstanding) {
      rc = _korClient_condition_wait(&slot_p->replyCond, deadline, kSendRequest);
      if (rc != KORCLIENT_OK) break;
    }
    /* A reply matched between the end of the wait and the retaking of the mutex is still the
     * requester's: it is neither lost nor leaked. */
    if (rc != KORCLIENT_OK && !slot_p->requestOutstanding && slot_p->rc == KORCLIENT_OK && slot_p->rxMsg != nullptr) {
      rc = KORCLIENT_OK;
    }
    if (rc == KORCLIENT_OK) {
      // The request was ended by _korClient_cleanup_requestResponseExpected, which left the code
      // and subcode in the slot. They are passed on here as the requester's own result.
      if (slot_p->rc != KORCLIENT_OK) {
        rc = slot_p->rc;
        _korClient_error_storeSubCodeAndErrorString(slot_p->subCode, "Session send request unblocked due to failure");
      } else if (slot_p->rxMsg != nullptr) {
        // A caller that passed no replyMsg_p just learns that the reply came. The message stays in
        // the slot and is freed with it below.
        if (replyMsg_p != nullptr) {
          _korClient_msg_pt reply_p = slot_p->rxMsg;
          if (reply_p->opaqueMsg_p == nullptr) {
            reply_p->opaqueMsg_p = (korClient_opaqueMsg_pt)_korClient_safePtr_alloc(reply_p, _MSG_PTR_TYPE);
          }
          // Without a handle the reply cannot be given out. It stays in rxMsg, so freeRequestSlot
          // frees it and nothing leaks.
          if (reply_p->opaqueMsg_p == nullptr) {
            rc =
              _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_ERROR,
                                   "Could not allocate a handle for the reply of session '%s'", session_p->debugName_a);
          } else {
            *replyMsg_p = reply_p->opaqueMsg_p;
            slot_p->rxMsg = nullptr; /* the caller's now */
          }
        }
      }
    }
    // Frees the slot after success, failure and time-out alike. A reply that arrives after a
    // time-out then finds no matching slot and is counted as discarded.
    freeRequestSlot(requests, *slot_p);
  }
  // Both WOULD_BLOCK and NOT_READY reach the caller as INCOMPLETE. The subcode tells them apart:
  // TIMEOUT for the first, COMMUNICATION_ERROR for the second.
  if (rc == KORCLIENT_WOULD_BLOCK) {
    _korClient_error_storeSubCodeAndErrorString(KORCLIENT_SUBCODE_TIMEOUT, "Session send request timed out");
    rc = KORCLIENT_INCOMPLETE;
  } else if (rc == KORCLIENT_NOT_READY) {
    _korClient_error_storeSubCodeAndErrorString(KORCLIENT_SUBCODE_COMMUNICATION_ERROR,
                                                "Session send request failed due to session failure");
    rc = KORCLIENT_INCOMPLETE;
  }
  // Comes after the slot has been given up, so whoever waits for the count to reach zero no longer
  // finds this requester using the table.
  dropRequestReference(shared_p);
  _KORCLIENT_MUTEX_UNLOCK(&shared_p->sessionMutex);
  return rc;
}

// Sends a reply to the place the request names, carrying the request's correlation id. Either
// message may be absent: without rxMsg_p the reply must already have its own destination, and
// without replyMsg_p an empty reply is made here. If neither handle resolves the call fails.
extern "C" korClient_returnCode_t korClient_session_sendReply(korClient_opaqueSession_pt opaqueSession_p,
                                                              korClient_opaqueMsg_pt rxMsg_p,
                                                              korClient_opaqueMsg_pt replyMsg_p)
{
  _korClient_session_pt session_p =
    _KORCLIENT_RESOLVE_IN(_korClient_session_t, opaqueSession_p, "_korClient_session_sendReply");
  if (session_p == nullptr) return KORCLIENT_FAIL;
  // A handle that does not resolve is treated as no request rather than as an error, which permits
  // replies that the caller has addressed itself.
  const bool haveRequest = _korClient_handle_resolve<_korClient_msg_t>(rxMsg_p) != nullptr;
  korClient_opaqueMsg_pt allocated_p = nullptr;
  if (_korClient_handle_resolve<_korClient_msg_t>(replyMsg_p) == nullptr) {
    if (!haveRequest) {
      return _KORCLIENT_FAIL_NULL_IN("korClient_session_sendReply", "One of rxMsg_p or replyMsg_p must be non-NULL");
    }
    if (korClient_msg_alloc(&allocated_p) != KORCLIENT_OK) return KORCLIENT_FAIL;
    replyMsg_p = allocated_p;
  }
  korClient_returnCode_t rc = KORCLIENT_OK;
  if (haveRequest) {
    korClient_destination_t replyTo;
    const char *corrId_p = nullptr;
    // Without a reply-to there is nowhere to send. The code goes on to the end instead of
    // returning, so that a reply allocated above is still freed.
    if (korClient_msg_getReplyTo(rxMsg_p, &replyTo, sizeof(replyTo)) != KORCLIENT_OK) {
      rc = _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_MISSING_REPLY_TO, KORCLIENT_LOG_WARNING,
                                "rxMsg_p in korClient_session_sendReply is missing the reply-to field, cannot send "
                                "reply");
    } else if ((rc = korClient_msg_setDestination(replyMsg_p, &replyTo, sizeof(replyTo))) == KORCLIENT_OK) {
      rc = korClient_msg_getCorrelationId(rxMsg_p, &corrId_p);
      if (rc == KORCLIENT_OK) {
        rc = korClient_msg_setCorrelationId(replyMsg_p, corrId_p);
      } else if (rc == KORCLIENT_NOT_FOUND) {
        // A request need not have a correlation id. The reply then goes out with whatever id it
        // already had, or none.
        rc = KORCLIENT_OK;
      }
    }
  }
  if (rc == KORCLIENT_OK) rc = korClient_msg_setAsReplyMsg(replyMsg_p, 1);
  if (rc == KORCLIENT_OK) rc = korClient_session_sendMsg(opaqueSession_p, replyMsg_p);
  // Frees just the message made in this call, whether or not the send worked. A reply passed in by
  // the caller remains the caller's.
  if (allocated_p != nullptr) korClient_msg_free(&allocated_p);
  return rc;
}

/* ==== matching replies, failing requesters, the tables ==== */

namespace {

constexpr const char *kReplyReceived = "_korClient_session_replyReceived";

} // namespace

// Offers a received message to the waiting requesters. Returns 1 when a slot took it, 0 when it
// has a "#KOR" id that nobody waits for, and -1 when it is not a reply of this kind. After 1 the
// message belongs to the slot and the caller must leave it alone; after 0 or -1 it is still the
// caller's.
extern "C" int _korClient_session_replyReceived(_korClient_session_pt session_p, _korClient_msg_pt msg_p,
                                                bool countAsDirect)
{
  if (msg_p == nullptr || msg_p->opaqueMsg_p == nullptr) return -1;
  // Many messages may have no correlation id, so the failed lookup is hidden from the last error.
  korClient_errorInfo_t saved = *korClient_getLastErrorInfo();
  const char *corrId_p = nullptr;
  const bool haveId = korClient_msg_getCorrelationId(msg_p->opaqueMsg_p, &corrId_p) == KORCLIENT_OK;
  _korClient_error_storeErrorInfo(&saved);
  // Compares the 4 prefix characters without the terminator: "#KOR17" goes on to the slot search,
  // while "my-17" returns -1.
  if (!haveId || corrId_p == nullptr || strncmp(corrId_p, kRequestIdPrefix, sizeof(kRequestIdPrefix) - 1) != 0) {
    return -1;
  }
  _korClient_sessionShared_pt shared_p = session_p->shared_p;
  _korClient_requestInfo_t &requests = shared_p->requests;
  _KORCLIENT_MUTEX_LOCK(&shared_p->sessionMutex);
  for (uint32_t i = 0; i < requests.numSlots; i++) {
    _korClient_concurrentRequests_t &slot = requests.sentRequests_ap[i];
    // A slot can be in use but no longer outstanding, when its reply has been matched or its
    // request failed and the requester has not run yet. Such a slot must not take a second
    // message.
    if (!slot.inUse || !slot.requestOutstanding || strcmp(slot.correlationId, corrId_p) != 0) continue;
    // With the id gone, a duplicate reply carrying it finds no slot and ends up in the discard
    // count.
    slot.correlationId[0] = '\0';
    slot.rxMsg = msg_p;
    slot.requestOutstanding = false;
    slot.rc = KORCLIENT_OK;
    // The message, flag and result are written before the wake-up and under the same mutex the
    // requester retakes, so it sees them all together.
    _korClient_condition_releaseBlockedWaiters(&slot.replyCond, kReplyReceived);
    if (countAsDirect) session_p->rxStats[KORCLIENT_STATS_RX_DIRECT_MSGS]++;
    _KORCLIENT_MUTEX_UNLOCK(&shared_p->sessionMutex);
    return 1;
  }
  // The counter is changed under the session mutex. The log line follows the unlock and can still
  // use corrId_p, because a discarded message stays with the caller.
  session_p->rxStats[KORCLIENT_STATS_RX_REPLY_MSG_DISCARD]++;
  _KORCLIENT_MUTEX_UNLOCK(&shared_p->sessionMutex);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                     "Session '%s' discarding reply with correlation id '%s': no request waits for it",
                     session_p->debugName_a, corrId_p);
  return 0;
}

// Ends each request still waiting for its reply. The first pass records the failure in the slots
// under the mutex, and only then are the requesters woken, so each one finds its result in place.
// The slots themselves are freed by their requesters in korClient_session_sendRequest.
extern "C" void _korClient_cleanup_requestResponseExpected(_korClient_session_pt session_p, bool destroying)
{
  _korClient_sessionShared_pt shared_p = session_p->shared_p;
  if (shared_p == nullptr || shared_p->requests.sentRequests_ap == nullptr) return;
  _korClient_requestInfo_t &requests = shared_p->requests;
  _KORCLIENT_MUTEX_LOCK(&shared_p->sessionMutex);
  for (uint32_t i = 0; i < requests.numSlots; i++) {
    _korClient_concurrentRequests_t &slot = requests.sentRequests_ap[i];
    // A slot whose reply has already been matched is passed over, so its requester still gets that
    // reply although the session is going down.
    if (!slot.requestOutstanding) continue;
    slot.requestOutstanding = false;
    slot.rc = KORCLIENT_INCOMPLETE;
    slot.subCode = KORCLIENT_SUBCODE_COMMUNICATION_ERROR;
  }
  // When the session may be used again, the conditions are merely signalled. The woken threads run
  // once the mutex is released, see requestOutstanding false and return INCOMPLETE.
  if (!destroying) {
    for (uint32_t i = 0; i < requests.numSlots; i++) {
      _korClient_condition_releaseBlockedWaiters(&requests.sentRequests_ap[i].replyCond,
                                                 "_korClient_cleanup_requestResponseExpected");
    }
    _KORCLIENT_MUTEX_UNLOCK(&shared_p->sessionMutex);
    return;
  }
  // When the session is being destroyed, the mutex is released before the conditions are failed
  // instead of signalled.
  _KORCLIENT_MUTEX_UNLOCK(&shared_p->sessionMutex);
  for (uint32_t i = 0; i < requests.numSlots; i++) {
    _korClient_condition_data_t &cond = requests.sentRequests_ap[i].replyCond;
    // A condition that was never set up has no waiters and is not touched.
    if (cond.initialized) _korClient_condition_failBlockedWaiters(&cond, "_korClient_cleanup_requestResponseExpected");
  }
}

/* ==== client-information updates ==== */

namespace {

constexpr const char *kModifyClientInfo = "korClient_session_modifyClientInfo";
constexpr const char *kClientNameKey = "SESSION_CLIENT_NAME";
constexpr const char *kAppDescriptionKey = "SESSION_APPLICATION_DESCRIPTION";
/* the room of an update request */
constexpr uint32_t kClientUpdateBufSize = 512;
// The one flag accepted. It chooses between blocking for the router's answer and getting it later
// as a session event.
constexpr korClient_modifyPropFlags_t kWaitForConfirmation = KORCLIENT_MODIFYPROP_FLAGS_WAITFORCONFIRM;

/* The session's inbox subscription (its inbox topic and "/>"), which both completion events
 * carry. */
const char *inboxSubscription(const _korClient_session_t *session_p)
{
  return session_p->subscriptionStorage.p2pTopic;
}

/* Ends the outstanding update; the caller holds clientChangeInfo.mutex, which is released.
 * ok: the router took it (MODIFYPROP_OK 200); else it failed with responseCode, subCode and
 * text. The event of an asynchronous update is raised with the mutex released. */
void settleUpdate(_korClient_session_pt session_p, bool ok, korClient_session_responseCode_t responseCode,
                  korClient_subCode_t subCode, const char *text_p, const char *name_p)
{
  _korClient_clientChangeInfo_t &info = session_p->clientChangeInfo;
  // No update is outstanding, for instance because it has already timed out. The late answer is
  // dropped, so no second result or event follows.
  if (!info.inUse) {
    _KORCLIENT_MUTEX_UNLOCK(&info.mutex);
    return;
  }
  info.inUse = false;
  // A blocking caller reads its result from the record, so the result is stored before the wake-up
  // and no event is raised. Callers queueing for the record sleep on the same condition and are
  // woken too.
  if ((info.flag & kWaitForConfirmation) != 0) {
    info.rc = ok ? KORCLIENT_OK : KORCLIENT_FAIL;
    info.subCode = ok ? KORCLIENT_SUBCODE_OK : subCode;
    snprintf(info.errorStr, sizeof(info.errorStr), "%s", ok ? "" : text_p);
    _korClient_condition_releaseBlockedWaiters(&info.condVar, name_p);
    _KORCLIENT_MUTEX_UNLOCK(&info.mutex);
    return;
  }
  /* on the context thread, which also runs the timer: it stops at once */
  if (info.timerId != KORCLIENT_CONTEXT_TIMER_ID_INVALID && session_p->context_p != nullptr) {
    // A failure to stop the timer must not overwrite the last error, which after a refusal
    // describes the router's answer and can still be read when the event is raised.
    korClient_errorInfo_t saved = *korClient_getLastErrorInfo();
    (void)korClient_context_stopTimer(session_p->context_p->opaqueContext_p, &info.timerId);
    _korClient_error_storeErrorInfo(&saved);
  }
  info.timerId = KORCLIENT_CONTEXT_TIMER_ID_INVALID;
  // Copied while the mutex is held, because another thread may start an update and overwrite the
  // field once it is released. An event handler can itself start the next update, since inUse is
  // already false.
  void *correlation_p = info.correlation_p;
  _korClient_condition_releaseBlockedWaiters(&info.condVar, name_p);
  _KORCLIENT_MUTEX_UNLOCK(&info.mutex);
  _korClient_sendSessionEvent(session_p,
                              ok ? KORCLIENT_SESSION_EVENT_MODIFYPROP_OK : KORCLIENT_SESSION_EVENT_MODIFYPROP_FAIL,
                              ok ? 200 : responseCode, inboxSubscription(session_p), correlation_p);
}

/* Applies one pair to the session's properties; FAIL after a reported failure. */
korClient_returnCode_t applyClientInfo(_korClient_session_pt session_p, const char *key_p, const char *value_p,
                                       bool *nameChanged_p, bool *descChanged_p)
{
  _korClient_session_props_t &props = session_p->shared_p->sessionProps;
  /* the value is shown as every property dump shows it: a secret given by mistake stays hidden */
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                     "Modifying configuration property '%s', value '%s' for session '%s' in "
                     "korClient_session_modifyClientInfo",
                     key_p, korClient_utils_dumpProperty(key_p, value_p), session_p->debugName_a);
  // Property names are compared without regard to case. Anything but the two supported names is
  // refused.
  const bool isDesc = strcasecmp(key_p, kAppDescriptionKey) == 0;
  const bool isName = !isDesc && strcasecmp(key_p, kClientNameKey) == 0;
  if (!isDesc && !isName) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Attempt to modify unsupported configuration property '%s' for session '%s' in "
                                "korClient_session_modifyClientInfo",
                                key_p, session_p->debugName_a);
  }
  if (value_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                                "Attempt to modify configuration property '%s' with null data value for session '%s' "
                                "in korClient_session_modifyClientInfo",
                                key_p, session_p->debugName_a);
  }
  char *field_p = isDesc ? props.appDescription_a : props.clientName_a;
  // One byte of the field is kept for the terminator. A longer value is refused rather than cut: a
  // 10-byte field would take 9 characters and reject 10.
  const size_t maxLen = (isDesc ? sizeof(props.appDescription_a) : sizeof(props.clientName_a)) - 1;
  const size_t len = strlen(value_p);
  if (len > maxLen) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Session '%s' configuration property '%s' with value '%s' of string length %u exceeds "
                                "maximum length of %u",
                                session_p->debugName_a, key_p, value_p, (unsigned)len, (unsigned)maxLen);
  }
  // An empty client name asks for a generated default. An empty description is stored as it is and
  // so clears the old one.
  if (isName && len == 0) {
    if (_korClient_generateAndStoreDefaultClientName(session_p) != KORCLIENT_OK) return KORCLIENT_FAIL;
  } else {
    // Copies the terminator as well, which fits because len is at most maxLen.
    memcpy(field_p, value_p, len + 1);
  }
  (isDesc ? *descChanged_p : *nameChanged_p) = true;
  return KORCLIENT_OK;
}

} // namespace

// Changes the name or description and tells the router. The session has a single update record, so
// updates go one at a time: claim the record, apply the pairs, build and send the message, then
// either block for the answer or start a timer. Without the wait flag a sent update returns
// IN_PROGRESS, and a later event carries correlation_p.
extern "C" korClient_returnCode_t korClient_session_modifyClientInfo(korClient_opaqueSession_pt opaqueSession_p,
                                                                     korClient_propertyArray_pt props,
                                                                     korClient_modifyPropFlags_t flags,
                                                                     void *correlation_p)
{
  if (flags != 0 && flags != kWaitForConfirmation) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "invalid flag(%d) in korClient_session_modifyClientInfo", (int)flags);
  }
  _korClient_session_pt session_p = _KORCLIENT_RESOLVE(_korClient_session_t, opaqueSession_p);
  if (session_p == nullptr) return KORCLIENT_FAIL;
  if (props == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                                "Null properties pointer in korClient_session_modifyClientInfo for session '%s' ",
                                session_p->debugName_a);
  }
  const bool wait = flags == kWaitForConfirmation;
  // Refused before anything changes. The answer is handled on the context thread, which could not
  // process it while blocked here waiting for it.
  if (wait && !_korClient_canThreadWait(session_p->context_p)) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_CANNOT_BLOCK_IN_CONTEXT, KORCLIENT_LOG_INFO,
                           "Session '%s' cannot wait for the router's confirmation on a context or shared memory "
                           "thread",
                           session_p->debugName_a);
  }
  _korClient_clientChangeInfo_t &info = session_p->clientChangeInfo;
  // Checked before the first lock, since the mutex must exist before it can be taken.
  if (!info.mutexCreated) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                           "Session '%s' has no client-information update record", session_p->debugName_a);
  }
  // One setting limits the wait for the record, the wait for the answer and the timer. Each starts
  // its own period.
  const int timeoutMs = session_p->shared_p->sessionProps.modifyPropInMs;
  _KORCLIENT_MUTEX_LOCK(&info.mutex);
  if (info.inUse) {
    // A caller that did not ask to wait is not made to queue either. It gets WOULD_BLOCK and its
    // properties are not applied.
    if (!wait) {
      _KORCLIENT_MUTEX_UNLOCK(&info.mutex);
      return KORCLIENT_WOULD_BLOCK;
    }
    info.waiters++;
    const uint64_t deadline = _korClient_condition_setGuardTimerAndCalcAbsExpTimeInUs(&info.condVar, timeoutMs);
    korClient_returnCode_t rc = KORCLIENT_OK;
    while (rc == KORCLIENT_OK && info.inUse) rc = _korClient_condition_wait(&info.condVar, deadline, kModifyClientInfo);
    info.waiters--;
    // If the wait expired just as the record came free, the call goes on. It gives up only while
    // another update still holds the record.
    if (rc != KORCLIENT_OK && info.inUse) {
      _KORCLIENT_MUTEX_UNLOCK(&info.mutex);
      return rc;
    }
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "korClient_session_modifyClientInfo called, session '%s'",
                     session_p->debugName_a);
  bool nameChanged = false;
  bool descChanged = false;
  // The array holds name and value in turn and ends with a null name: {"SESSION_CLIENT_NAME",
  // "c1", nullptr} is applied at i = 0 and stops at i = 2. A null value makes applyClientInfo
  // fail, so the loop cannot step over an end marker found in a value's place.
  for (size_t i = 0; props[i] != nullptr; i += 2) {
    if (applyClientInfo(session_p, props[i], props[i + 1], &nameChanged, &descChanged) != KORCLIENT_OK) {
      _KORCLIENT_MUTEX_UNLOCK(&info.mutex);
      return KORCLIENT_FAIL;
    }
  }
  uint8_t msg_a[kClientUpdateBufSize];
  uint32_t msgLen = sizeof(msg_a);
  // msgLen goes in as the room in msg_a, 512 bytes, and is used afterwards as the length to send.
  // A return of 0 means that no message was built.
  if (_korClient_createClientUpdateMsg(nameChanged, descChanged, msg_a, &msgLen, session_p) == 0) {
    _KORCLIENT_MUTEX_UNLOCK(&info.mutex);
    return KORCLIENT_FAIL;
  }
  /* Outstanding before it is sent: the router's answer, which needs this record's mutex, then
   * finds the update it settles. */
  info.inUse = true;
  info.rc = KORCLIENT_OK;
  info.subCode = KORCLIENT_SUBCODE_OK;
  info.errorStr[0] = '\0';
  // settleUpdate reads this to decide between storing the result for a blocked caller and raising
  // an event.
  info.flag = (int)flags;
  info.correlation_p = correlation_p;
  info.timerId = KORCLIENT_CONTEXT_TIMER_ID_INVALID;
  _korClient_ioVector_t vector = {msg_a, msgLen};
  // Sent with the record's mutex held. An answer that comes back at once has to wait for it, so it
  // cannot settle the update before the timer is recorded or the wait below has begun.
  korClient_returnCode_t rc = _korClient_session_mcastSend(session_p, &session_p->pubData, msgLen, &vector, 1, 0x01);
  if (rc != KORCLIENT_OK) {
    // Nothing was sent, so no answer will come. The record is freed and the callers queueing for
    // it are woken; the send's code is returned unchanged, and the branches below differ just in
    // what they log.
    info.inUse = false;
    _korClient_condition_releaseBlockedWaiters(&info.condVar, kModifyClientInfo);
    if (rc == KORCLIENT_WOULD_BLOCK) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                         "korClient_session_modifyClientInfo: Could not send update message for session '%s' as "
                         "message could not be buffered",
                         session_p->debugName_a);
    } else if (rc == KORCLIENT_NOT_READY) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                         "korClient_session_modifyClientInfo: Not sending update message for session '%s' as session "
                         "not established",
                         session_p->debugName_a);
    } else {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE,
                         "korClient_session_modifyClientInfo: Error sending update message for session '%s', reason "
                         "'%s'",
                         session_p->debugName_a, korClient_getLastErrorInfo()->errorStr);
    }
    _KORCLIENT_MUTEX_UNLOCK(&info.mutex);
    return rc;
  }
  if (!wait) {
    // Started while the mutex is held, so the callback, which takes the same mutex, cannot run its
    // body before timerId has been stored.
    if (korClient_context_startTimer(session_p->context_p->opaqueContext_p, KORCLIENT_CONTEXT_TIMER_ONE_SHOT,
                                     (korClient_uint32_t)timeoutMs, _korClient_clientInfoTimeoutCallback, session_p,
                                     &info.timerId) != KORCLIENT_OK) {
      // Marks that no timer runs, so settleUpdate will not try to stop one.
      info.timerId = KORCLIENT_CONTEXT_TIMER_ID_INVALID;
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR,
                         "korClient_session_modifyClientInfo for session '%s' could not startthe timer",
                         session_p->debugName_a);
    }
    _KORCLIENT_MUTEX_UNLOCK(&info.mutex);
    return KORCLIENT_IN_PROGRESS;
  }
  // The wait gives up the mutex while it sleeps, which is what lets settleUpdate store the answer.
  const uint64_t deadline = _korClient_condition_setGuardTimerAndCalcAbsExpTimeInUs(&info.condVar, timeoutMs);
  while (rc == KORCLIENT_OK && info.inUse) rc = _korClient_condition_wait(&info.condVar, deadline, kModifyClientInfo);
  if (info.inUse) {
    /* no answer in time: the update is no longer outstanding */
    info.inUse = false;
    // Callers queueing for the record share this condition and can now go on. rc still holds the
    // code with which the wait ended.
    _korClient_condition_releaseBlockedWaiters(&info.condVar, kModifyClientInfo);
  } else {
    /* settled, perhaps just as the wait ended */
    rc = info.rc;
    // The refusal was recorded by the thread that handled the router's answer, so its subcode and
    // text are copied into the last error for the caller of this function.
    if (rc != KORCLIENT_OK) {
      korClient_errorInfo_t error = {};
      error.subCode = info.subCode;
      snprintf(error.errorStr, sizeof(error.errorStr), "%s", info.errorStr);
      _korClient_error_storeErrorInfo(&error);
    }
  }
  _KORCLIENT_MUTEX_UNLOCK(&info.mutex);
  return rc;
}

// Settles the outstanding update as accepted. There is no unlock here because settleUpdate
// releases the mutex on each of its paths.
extern "C" void _korClient_session_clientInfoUpdateDone(_korClient_session_pt session_p)
{
  if (!session_p->clientChangeInfo.mutexCreated) return;
  _KORCLIENT_MUTEX_LOCK(&session_p->clientChangeInfo.mutex);
  settleUpdate(session_p, true, 200, KORCLIENT_SUBCODE_OK, "", "_korClient_session_clientInfoUpdateDone");
}

extern "C" void _korClient_session_clientInfoUpdateRefused(_korClient_session_pt session_p,
                                                           korClient_session_responseCode_t responseCode,
                                                           const char *text_p)
{
  if (!session_p->clientChangeInfo.mutexCreated) return;
  // The subcode is taken from the last error, so the caller must have stored the router's error
  // before calling. It is read first, ahead of the lock and of anything else that might change it.
  korClient_subCode_t subCode = korClient_getLastErrorInfo()->subCode;
  _KORCLIENT_MUTEX_LOCK(&session_p->clientChangeInfo.mutex);
  settleUpdate(session_p, false, responseCode, subCode, text_p != nullptr ? text_p : "",
               "_korClient_session_clientInfoUpdateRefused");
}

// Ends an update that got no answer in time. The timer is started just for updates without the
// wait flag, so the outcome is always reported as an event and not through the record.
extern "C" void _korClient_clientInfoTimeoutCallback(korClient_opaqueContext_pt opaqueContext_p, void *user_p)
{
  (void)opaqueContext_p;
  _korClient_session_pt session_p = (_korClient_session_pt)user_p;
  _korClient_clientChangeInfo_t &info = session_p->clientChangeInfo;
  _KORCLIENT_MUTEX_LOCK(&info.mutex);
  info.timerId = KORCLIENT_CONTEXT_TIMER_ID_INVALID; /* it has fired */
  // The answer was handled before this callback got the mutex, and its event has been or is being
  // raised. Reporting a time-out as well would give two results for one update.
  if (!info.inUse) {
    _KORCLIENT_MUTEX_UNLOCK(&info.mutex);
    return;
  }
  info.inUse = false;
  // Saved before the unlock, after which a new update may replace it.
  void *correlation_p = info.correlation_p;
  _korClient_condition_releaseBlockedWaiters(&info.condVar, "_korClient_clientInfoTimeoutCallback");
  // The time-out becomes the last error before the event is raised, so that an event handler can
  // read the reason.
  _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_TIMEOUT, KORCLIENT_LOG_INFO,
                                              "Session '%s' timed out waiting for Client Name Modification",
                                              session_p->debugName_a);
  _KORCLIENT_MUTEX_UNLOCK(&info.mutex);
  // The router sent no response code, so a fixed 403 goes with the failure. The mutex is already
  // free, which lets the handler start another update.
  _korClient_sendSessionEvent(session_p, KORCLIENT_SESSION_EVENT_MODIFYPROP_FAIL, 403, inboxSubscription(session_p),
                              correlation_p);
}
