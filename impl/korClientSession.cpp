/*
 * korClientSession.cpp: the session object: creation (by the application, as a child for one of
 * several host lists, for a peer accepted by a listening session), its reference count, the
 * application's data pointer, the routine every event callback goes through, and its end:
 * destroy, the teardown on the context thread and disconnect. Also what the session offers the
 * wire format and the send path (the receive-size ceiling, the write of one message).
 *
 * The teardown releases only what the session acquired (flags record what exists), so a
 * creation that fails half way is taken apart by it too. A teardown that finds references still
 * held (flows, transacted sessions, waiting request-reply sends, cache requests) stops before
 * anything they use and finishes when the last reference goes: a session is never left half
 * destroyed. Every thread waiting on a condition of the session is failed before the condition
 * goes away.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "_korClientBase64.h"
#include "_korClientBytes.h"
#include "_korClientCondition.h"
#include "_korClientContext.h"
#include "_korClientFailure.h"
#include "_korClientFlow.h"
#include "_korClientHTTP.h"
#include "_korClientKwp.h"
#include "_korClientLog.h"
#include "_korClientMsg.h"
#include "_korClientPcap.h"
#include "_korClientProxy.h"
#include "_korClientPubFlow.h"
#include "_korClientSession.h"
#include "_korClientTransactedSession.h"
#include "_korClientTransportTcp.h"
#include "_korClientZip.h"

namespace {

/* ---- small helpers ---- */

_korClient_mutex_pt sessionMutexOf(_korClient_session_pt session_p)
{
  // The mutex lies in the shared segment, which a child takes over from its parent, so a whole
  // family locks one and the same mutex. A caller that holds it for one session must not take it
  // again through a relative.
  return &session_p->shared_p->sessionMutex;
}

bool isTopLevel(const _korClient_session_t *session_p)
{
  // The teardown asks this question to decide whether the segment's contents, its waiters and its
  // mutex go too, or stay for the rest of the family.
  return session_p->parent_p == nullptr;
}

/* Releases a condition's waiters; fails them when destroyed (the owner goes away). */
void endWaiters(_korClient_condition_data_t *cond_p, bool destroyed, const char *name_p)
{
  // A condition that was not set up yet has no mutex and nobody waiting on it. Returning here lets
  // the teardown run over a session whose creation stopped before this condition existed.
  if (cond_p->mutex_p == nullptr || !cond_p->initialized) return;
  // The teardown passes true, so a blocked call returns with a failure; the disconnect passes
  // false, because the session and the condition live on and can be waited on again.
  if (destroyed) {
    _korClient_condition_failBlockedWaiters(cond_p, name_p);
  } else {
    _korClient_condition_releaseBlockedWaitersUnlocked(cond_p, name_p);
  }
}

void stopTimer(_korClient_session_pt session_p, korClient_context_timerId_t *timerId_p)
{
  // Creation sets the timer ids to this value before the first step that can end in the teardown,
  // and a stopped timer gets it back below, so stopping the same timer twice does nothing the
  // second time.
  if (*timerId_p == KORCLIENT_CONTEXT_TIMER_ID_INVALID) return;
  // Without a context or its handle there is nothing to stop the timer with; the id is still
  // marked as none below, so no later step takes it for a running timer.
  if (session_p->context_p != nullptr && session_p->context_p->opaqueContext_p != nullptr) {
    (void)korClient_context_stopTimer(session_p->context_p->opaqueContext_p, timerId_p);
  }
  *timerId_p = KORCLIENT_CONTEXT_TIMER_ID_INVALID;
}

/* Lowers the context's count of sessions (never below 0) and wakes a destruction waiting for 0. */
void uncountInContext(_korClient_context_pt context_p, const char *name_p)
{
  // The count changes under the context's mutex, the same one under which creation raises it, so a
  // raise and a drop cannot be lost against each other.
  _KORCLIENT_MUTEX_GUARD_HOLDLOG(&context_p->contextMutex);
  // With a count of 2 this leaves 1 and wakes nobody; with 1 it reaches 0 and wakes the waiter. A
  // drop below 0 is set back to 0, so that a later raise starts from the right number.
  if (--context_p->sessionCount <= 0) {
    context_p->sessionCount = 0;
    _korClient_condition_releaseBlockedWaiters(&context_p->zeroSessionCond, name_p);
  }
}

/* ---- creation ---- */

/* The size of the older callback block: its first two members. */
constexpr size_t kOldFuncInfoSize = offsetof(korClient_session_createFuncInfo_t, rxMsgInfo);

/* Router capabilities until a login says otherwise; the restricted set for a session that shares
 * its family with other children (multi-list parents, second and later children). */
void setInitialCapabilities(_korClient_session_pt session_p)
{
  // Runs for parents and children after the child has joined its parent's list, because the choice
  // between the full and the restricted set is read from that list.
  _korClient_rtrCapabilities_t &c = session_p->rtrCapabilities;
  // A capability that is not named below stays false or 0 after this.
  memset(&c, 0, sizeof(c));
  c.compression = true;
  c.kwpV3 = true;
  c.adCtrlVersionMin = 0;
  c.adCtrlVersionMax = 0;
  c.maxDirectMessageSize = 67108864;
  c.maxGdMessageSize = 10000000;
  c.sharedSubscriptions = true;
  // A new child is put at the head of the list and its nextChild_p is the former head. The first
  // child finds null there and gets the full set; the second finds the first child and is
  // restricted. A top-level session has no children yet at this point and gets the full set.
  bool restricted = session_p->nextChild_p != nullptr;
  bool full = !restricted;
  c.publisherGuaranteed = full;
  c.subscriberFlowGuaranteed = full;
  c.browserFlow = full;
  c.endpointMgmt = full;
  c.queueSubscriptions = full;
  c.subscriptionManager = full;
  c.temporaryEndpoint = full;
  c.selector = full;
  c.flowChangeUpdates = full;
  c.longSelectors = full;
  c.messageReplay = full;
  c.cutThrough = full;
  c.ipc = restricted;
  // The property lies in the shared segment, so the 0 holds for the family. The creation step that
  // allocates the publisher's message list tests this value afterwards and skips the allocation.
  if (restricted) session_p->shared_p->sessionProps.pubWindowSize = 0;
}

/* Step 8: both connections, each with the TCP layer as its chain and its send condition. */
korClient_returnCode_t prepareConnection(_korClient_session_pt session_p, _korClient_connectionData_pt c_p, bool isPub)
{
  // The record comes zeroed and 0 is a valid descriptor, so "no socket" has to be written as -1.
  c_p->transDataSocket.fd = -1;
  c_p->transDataSocket.fdRegisterable = false;
  c_p->transDataSocket.session_p = session_p;
  c_p->state = _KORCLIENT_CHANNEL_STATE_IDLE;
  c_p->keepAliveCount = 0;
  c_p->name_p = "(null)";
  c_p->httpTx = isPub;
  // The send condition uses the family's mutex, the one that also guards the buffered bytes and
  // the session state. A waiter can therefore test both and go to sleep without missing a wake-up
  // in between.
  korClient_returnCode_t rc = _korClient_condition_initData(_KORCLIENT_CONDITION_SESSION_CAN_SEND, &c_p->sendCond,
                                                            session_p, sessionMutexOf(session_p), KORCLIENT_LOG_INFO);
  // The transport is still null after this return. The caller marks the connections as prepared
  // all the same, and the clean-up of a connection tests for a null transport.
  if (rc != KORCLIENT_OK) return rc;
  return _korClient_channel_setTransport(&c_p->transport_p, &_korClient_socketFunctions,
                                         isPub ? _korClient_pubDataFdCallback : _korClient_subDataFdCallback, session_p,
                                         &c_p->transDataSocket, _korClient_getTCPtransportName(), KORCLIENT_LOG_NOTICE);
}

/* Step 9, part 5 to 7: the segment's conditions and request and correlation slots. */
korClient_returnCode_t prepareSharedSegment(_korClient_session_pt session_p, const char *caller_p)
{
  // Called for a top-level session only, after the properties were read, since the time-outs and
  // the number of request slots come from them. A failure returns at once and leaves what was set
  // up so far to the teardown.
  _korClient_sessionShared_pt shared_p = session_p->shared_p;
  _korClient_session_props_t &props = shared_p->sessionProps;
  _korClient_mutex_pt m_p = &shared_p->sessionMutex;
  // These two conditions were initialised earlier in the creation, before the properties were
  // known; only their time-outs are filled in here.
  shared_p->connectBlock.condData.timeoutInMs = session_p->connectProps.connectBlockWaitMs;
  // This bounds how long waitForReferences blocks a thread that may wait for the last reference.
  shared_p->refCountCond.timeoutInMs = session_p->context_p->contextProps.cmdTimeoutMs;
  if (_korClient_condition_initData(_KORCLIENT_CONDITION_CACHE_REQUEST_CREATE, &shared_p->cacheRequests.requestCond,
                                    session_p, m_p, KORCLIENT_LOG_INFO) != KORCLIENT_OK ||
      _korClient_condition_initData(_KORCLIENT_CONDITION_REQUEST_CREATE, &shared_p->requests.requestCond, session_p,
                                    m_p, KORCLIENT_LOG_INFO) != KORCLIENT_OK ||
      _korClient_condition_initData(_KORCLIENT_CONDITION_SESSION_CORRELATION, &shared_p->correlationCond, session_p,
                                    m_p, KORCLIENT_LOG_INFO) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  shared_p->cacheRequests.requestCond.timeoutInMs = props.writeTimeoutMs;
  // With a value below 1 no array is allocated and numSlots stays 0, so the loops over the slots,
  // here and in the teardown, run zero times.
  if (props.maxSendRequests >= 1) {
    shared_p->requests.sentRequests_ap =
      (_korClient_concurrentRequests_t *)calloc((size_t)props.maxSendRequests, sizeof(_korClient_concurrentRequests_t));
    if (shared_p->requests.sentRequests_ap == nullptr) {
      _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_ERROR,
                                                  "%s - Unable to allocate conncurrent requests array for %d requests",
                                                  caller_p, props.maxSendRequests);
      return KORCLIENT_FAIL;
    }
    // Set only after the allocation succeeded, so the number of slots never speaks of an array
    // that is not there.
    shared_p->requests.numSlots = (uint32_t)props.maxSendRequests;
    for (uint32_t i = 0; i < shared_p->requests.numSlots; i++) {
      if (_korClient_condition_initData(_KORCLIENT_CONDITION_REQUEST_REPLY_WAIT,
                                        &shared_p->requests.sentRequests_ap[i].replyCond, session_p, m_p,
                                        KORCLIENT_LOG_NOTICE) != KORCLIENT_OK) {
        return KORCLIENT_FAIL;
      }
    }
  }
  // The correlation slots are a fixed array inside the segment and need no allocation. Each slot's
  // tag starts equal to its index: slot 5 starts with tag 5.
  for (uint32_t i = 0; i < _KORCLIENT_SESSION_NUM_CORRELATION_TAGS; i++) {
    corrTagPtr_t &slot = shared_p->correlationTagPtrs[i];
    slot.kwpCorrTag = i;
    slot.requestTimerId = KORCLIENT_CONTEXT_TIMER_ID_INVALID;
    if (_korClient_condition_initData(_KORCLIENT_CONDITION_SESSION_CORRELATION_WAIT, &slot.condVar, session_p, m_p,
                                      KORCLIENT_LOG_INFO) != KORCLIENT_OK) {
      return KORCLIENT_FAIL;
    }
  }
  return KORCLIENT_OK;
}

/* Step 9, part 3: the certificates given in memory become the properties' own copies. */
korClient_returnCode_t copyCertificates(_korClient_session_pt session_p,
                                        const _korClient_ssl_clientCertAndPkey_t *clientCert_p,
                                        const _korClient_ssl_ASN1Data_t *chainCerts_a, uint32_t numChainCerts,
                                        const _korClient_ssl_ASN1Data_t *trustedCerts_a, uint32_t numTrustedCerts)
{
  _korClient_session_props_t &props = session_p->shared_p->sessionProps;
  // A pkeyType of 0 means that no client certificate was given, even if the pointer is set. The
  // trusted and chain certificates below are copied in either case.
  if (clientCert_p != nullptr && clientCert_p->pkeyType != 0 &&
      _korClient_ssl_clientCertAndPkey_deepCopy(&props.sslClientCertAndPkey, clientCert_p) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  // The counts are written together with the arrays into the properties. If the second copy fails,
  // the first stays in the properties, and the creation's failure path has freeCertificates
  // release it.
  if (_korClient_copyASN1DataArray(trustedCerts_a, numTrustedCerts, &props.sslTrustedCerts_a, &props.numTrustedCerts) !=
        KORCLIENT_OK ||
      _korClient_copyASN1DataArray(chainCerts_a, numChainCerts, &props.sslChainCerts_a, &props.numChainCerts) !=
        KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  return KORCLIENT_OK;
}

// Undoes copyCertificates, also after it stopped half way. The data of the entries goes before the
// array that holds them, and pointers and counts are reset, so a second call finds nothing left to
// release.
void freeCertificates(_korClient_session_props_t &props)
{
  _korClient_ssl_clientCertAndPkey_cleanupCopy(&props.sslClientCertAndPkey);
  for (uint32_t i = 0; i < props.numTrustedCerts && props.sslTrustedCerts_a != nullptr; i++) {
    _korClient_ssl_ASN1Data_cleanupCopy(&props.sslTrustedCerts_a[i], false);
  }
  free(props.sslTrustedCerts_a);
  props.sslTrustedCerts_a = nullptr;
  props.numTrustedCerts = 0;
  for (uint32_t i = 0; i < props.numChainCerts && props.sslChainCerts_a != nullptr; i++) {
    _korClient_ssl_ASN1Data_cleanupCopy(&props.sslChainCerts_a[i], false);
  }
  free(props.sslChainCerts_a);
  props.sslChainCerts_a = nullptr;
  props.numChainCerts = 0;
}

/* Step 12: what the authentication scheme needs of the host list and the libraries. */
korClient_returnCode_t configureSslGssKrb(_korClient_session_pt session_p)
{
  // Refuses schemes that need a secured connection before any library is set up for them. It needs
  // the properties and the host list, which is why creation runs it near the end, and it is
  // skipped for peers accepted by a listening session.
  const _korClient_session_props_t &props = session_p->shared_p->sessionProps;
  if (props.nonSsl && props.authScheme == _KORCLIENT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE) {
    return _KORCLIENT_FAIL_TEXT(
      KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
      "Session '%s': Client Certificate Authentication is not supported on unsecured sessions", session_p->debugName_a);
  }
  if (props.nonSsl && props.authScheme == _KORCLIENT_AUTHENTICATION_SCHEME_OAUTH2) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Session '%s': OAuth2 Authentication is not supported on unsecured sessions",
                                session_p->debugName_a);
  }
  // Kept as a separate function outside this namespace, so that the scheme can be bound without
  // repeating the two tests above.
  return _korClient_session_bindAuthScheme(session_p);
}

/* A child's copy of its parent's host entries gets texts of its own. */
bool ownHostEntries(_korClient_session_pt session_p)
{
  // The caller has just copied the parent's connectProps as a plain structure, so at this point
  // each used entry still points at the parent's text. This loop must give every one of them a new
  // text or clear it before the child can be torn down.
  bool ok = true;
  for (_korClient_sockAddr_t &addr : session_p->connectProps.connectAddr_a) {
    // An unused entry has no text and nothing to copy.
    if (addr.host_p == nullptr) continue;
    const char *old_p = addr.host_p;
    // After the first failed copy no further one is tried, but the loop goes on: the remaining
    // entries must still be cleared, or the child's teardown would release text that the parent
    // uses.
    char *copy_p = ok ? strdup(old_p) : nullptr;
    if (copy_p == nullptr) {
      if (ok) {
        _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                                    "Could not allocate memory for session '%s' host entry '%s'",
                                                    session_p->debugName_a, "");
      }
      ok = false;
      memset(&addr, 0, sizeof(addr)); /* never the parent's text */
      continue;
    }
    // hostname_p and path_p point into the text of host_p, so they move by the same offset. If
    // hostname_p was 6 characters into the old text, it becomes copy_p + 6. Both must be computed
    // while old_p still names the old text.
    if (addr.hostname_p != nullptr) addr.hostname_p = copy_p + (addr.hostname_p - old_p);
    if (addr.path_p != nullptr) addr.path_p = copy_p + (addr.path_p - old_p);
    addr.host_p = copy_p;
  }
  return ok;
}

/* Frees what exists of a session that never got a handle (creation steps 1 to 3). */
void freeUnbornSession(_korClient_session_pt session_p, bool ownsShared)
{
  // A child passes false here, because its segment belongs to the parent; so does a top-level
  // session whose segment could not be allocated. After the handle exists, failures go through the
  // ordinary teardown instead.
  if (ownsShared && session_p->shared_p != nullptr) {
    if (session_p->shared_p->sessionMutexCreated) _korClient_mutexDestroy(&session_p->shared_p->sessionMutex);
    _korClient_condition_destroyData(&session_p->shared_p->connectBlock.condData);
    free(session_p->shared_p);
  }
  free(session_p);
}

/* ---- destroy ---- */

/* The connection's buffered bytes that the transport took no part of yet (the send path's
 * chain, and what a layer below the top one holds is pushed by the flush). */
uint32_t bufferedBytes(const _korClient_connectionData_t &c)
{
  return c.txData.bytesInBuf;
}

/* Writes what the session still buffers for the transport before its connection goes: on a
 * thread that may wait, up to the session's write time-out; on the context thread, what the
 * transport takes at once. Returns the bytes left. */
uint32_t flushBeforeClose(_korClient_session_pt session_p, const char *caller_p)
{
  // Only the pubData connection is flushed. The order is: push what the layers hold, send the
  // session's own buffer, wait for the rest if this thread may, then push the layers again. The
  // session mutex is not held around the calls into the flush function.
  _korClient_connectionData_pt c_p = &session_p->pubData;
  uint64_t deadline = 0;
  bool established;
  {
    _KORCLIENT_MUTEX_GUARD(sessionMutexOf(session_p));
    established = session_p->sessionState == _KORCLIENT_SESSION_STATE_ESTABLISHED;
    if (established) {
      // One deadline is computed for the whole flush. However many wake-ups follow, the waits
      // together stay within writeTimeoutMs.
      deadline = _korClient_condition_setGuardTimerAndCalcAbsExpTimeInUs(
        &c_p->sendCond, session_p->shared_p->sessionProps.writeTimeoutMs);
    }
  }
  // Without an established session nothing can be sent. The bytes are only counted, so that the
  // disconnect can still report them as discarded.
  if (!established) {
    _KORCLIENT_MUTEX_GUARD(sessionMutexOf(session_p));
    return bufferedBytes(*c_p);
  }
  if (c_p->transport_p != nullptr && c_p->transport_p->methods.flushFunction_p != nullptr) {
    (void)c_p->transport_p->methods.flushFunction_p(c_p->transport_p);
  }
  // The last error as it stands here is put back at the end. A send that could not finish or a
  // wait that timed out is expected here and must not replace the error the caller will look at.
  korClient_errorInfo_t saved = *korClient_getLastErrorInfo();
  uint32_t left;
  {
    _KORCLIENT_MUTEX_GUARD(sessionMutexOf(session_p));
    if (bufferedBytes(*c_p) > 0) (void)_korClient_sendBufferedDataNonBlocking(session_p, c_p, false);
    // The context thread itself writes the remaining bytes when the descriptor becomes writable.
    // If it waited here, nobody would make progress and the wait could only end by its time-out.
    if (_korClient_canThreadWait(session_p->context_p)) {
      /* the context thread writes the rest as the descriptor becomes writable */
      while (bufferedBytes(*c_p) > 0 && session_p->sessionState == _KORCLIENT_SESSION_STATE_ESTABLISHED) {
        // The wait gives up the session mutex, which lets the context thread drain the buffer. On
        // each wake-up the loop tests the bytes and the state again; a lost connection ends it
        // with bytes left, and so does the deadline.
        if (_korClient_condition_wait(&c_p->sendCond, deadline, caller_p) != KORCLIENT_OK) break;
      }
    }
    left = bufferedBytes(*c_p);
  }
  // The sends above may have moved bytes from the session's buffer into the layers, so these are
  // pushed once more. The number returned was taken before this and counts the session's own
  // buffer only.
  if (c_p->transport_p != nullptr && c_p->transport_p->methods.flushFunction_p != nullptr) {
    (void)c_p->transport_p->methods.flushFunction_p(c_p->transport_p);
  }
  _korClient_error_storeErrorInfo(&saved);
  return left;
}

void reportUnsent(_korClient_session_pt session_p, uint32_t bytes, const char *why_p)
{
  // An ordinary close with an empty buffer logs nothing.
  if (bytes == 0) return;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_WARNING,
                     "Session '%s' %s with %u bytes of accepted messages not written; they are discarded",
                     session_p->debugName_a, why_p, (unsigned)bytes);
}

/* Teardown steps 1 to 7: nothing they release is used by what may still hold a reference. Run
 * once, also when the teardown finishes later. */
void teardownFront(_korClient_session_pt session_p)
{
  // Whether the session has a parent decides below which waiters may be failed: a child that goes
  // away must not fail threads that wait for its parent or its siblings.
  const bool top = isTopLevel(session_p);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "_korClient_doSessionDestroy for session '%s'", session_p->debugName_a);
  /* 1. the application hears nothing more */
  session_p->rxCallback_p = _korClient_session_stubRxCallback;
  // The callbacks are replaced by stubs and not set to null, so an event raised by the steps below
  // still finds a function to call. They must be replaced first, since failing waiters and closing
  // flows can raise events.
  session_p->rxMsgCallback_p = _korClient_session_stubRxMsgCallback;
  session_p->eventCallback_p = _korClient_session_stubEventCallback;
  _korClient_session_stubFlowCallbacks(session_p);
  _korClient_session_stubCacheCallbacks(session_p);
  /* 2. every thread blocked on the session fails now, whatever the session's state; the
   * segment's conditions belong to the whole family and go with the top-level session */
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Session '%s', unblocking with fail all blocked threads due to %s",
                     session_p->debugName_a, "korClient_session_destroy");
  const char *why_p = "_korClient_failAllThreads";
  _korClient_sessionShared_pt shared_p = session_p->shared_p;
  if (top) endWaiters(&shared_p->connectBlock.condData, true, why_p);
  endWaiters(&session_p->pubData.sendCond, true, why_p);
  endWaiters(&session_p->subData.sendCond, true, why_p);
  // The publisher's record is null when creation failed before it was made.
  if (session_p->relPubFsm_p != nullptr) endWaiters(&session_p->relPubFsm_p->windowClosedCond, true, why_p);
  if (top) {
    endWaiters(&shared_p->cacheRequests.requestCond, true, why_p);
    // The true marks the session as going away; the disconnect makes the same call with false.
    _korClient_cleanup_requestResponseExpected(session_p, true);
    endWaiters(&shared_p->requests.requestCond, true, why_p);
    endWaiters(&shared_p->correlationCond, true, why_p);
    for (corrTagPtr_t &slot : shared_p->correlationTagPtrs) endWaiters(&slot.condVar, true, why_p);
  }
  endWaiters(&session_p->subscriptionStorage.subCond, true, why_p);
  endWaiters(&session_p->clientChangeInfo.condVar, true, why_p);
  /* 3. */
  _korClient_transactedSession_failAllThreads(session_p);
  /* 4. timers */
  stopTimer(session_p, &session_p->connectTimerId);
  // None of these needs a test: an id that was never started still holds the invalid value.
  stopTimer(session_p, &session_p->adConnectTimerId);
  stopTimer(session_p, &session_p->keepAliveTimerId);
  stopTimer(session_p, &session_p->transportDowngradeTimerId);
  stopTimer(session_p, &session_p->transactedSessionInfo.closeResendTimerId);
  stopTimer(session_p, &session_p->clientChangeInfo.timerId);
  /* 6. no more traffic */
  if (session_p->connectionsPrepared) {
    {
      // Set under the mutex, because flushBeforeClose and other waiters test the state while they
      // hold it. Once they see this value they stop and do not wait for a connection that will not
      // write again.
      _KORCLIENT_MUTEX_GUARD(sessionMutexOf(session_p));
      session_p->sessionState = _KORCLIENT_SESSION_STATE_DISCONNECT;
      session_p->pubData.state = _KORCLIENT_CHANNEL_STATE_DISCONNECT;
      session_p->subData.state = _KORCLIENT_CHANNEL_STATE_DISCONNECT;
    }
    // Taking a descriptor off the event loop can fail on a connection that is already gone. The
    // error that stood before is kept for whoever called the destroy.
    korClient_errorInfo_t saved = *korClient_getLastErrorInfo();
    _korClient_connectionData_pt cons_a[] = {&session_p->subData, &session_p->pubData};
    for (_korClient_connectionData_pt c_p : cons_a) {
      _korClient_transport_pt t_p = c_p->transport_p;
      if (t_p != nullptr && t_p->methods.unregisterFunction_p != nullptr) {
        (void)t_p->methods.unregisterFunction_p(session_p, t_p, KORCLIENT_FD_EVENT_READ | KORCLIENT_FD_EVENT_WRITE);
      }
      // Set back to the value prepareConnection started with, after both events were unregistered.
      c_p->transDataSocket.fdRegisterable = false;
    }
    _korClient_error_storeErrorInfo(&saved);
  }
  /* 7. the publisher, the flows and the transacted sessions */
  if (session_p->relPubFsm_p != nullptr) _korClient_pubFlow_destroy(session_p->relPubFsm_p);
  // Flows and transacted sessions are told that the session is down before they are destroyed.
  // Their memory is not given back here but in teardownBack, since a thread that holds a reference
  // may still look at it.
  _korClient_flow_sessionDown(session_p, _KORCLIENT_SESSION_STATE_DISCONNECT);
  _korClient_transactedSession_sessionDown(session_p, _KORCLIENT_SESSION_STATE_DISCONNECT);
  _korClient_transactedSession_cleanupFlows(session_p);
  _korClient_destroyFlows(session_p);
  _korClient_transactedSession_cleanupSessions(session_p);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "clearing pubFlowsById.");
  _korClient_clearPubFlowsById(session_p);
}

/* Teardown step 8 of a top-level session: true once no reference is held. On the context thread
 * it never waits: the teardown is finished when the last reference goes. */
korClient_returnCode_t waitForReferences(_korClient_session_pt session_p, bool *ready_p)
{
  *ready_p = true;
  // The caller learns two things: whether the back half may run, through ready_p, and the return
  // code. On the context thread ready_p can be false together with KORCLIENT_OK, because a
  // postponed finish is not a failure there.
  _korClient_sessionShared_pt shared_p = session_p->shared_p;
  _KORCLIENT_MUTEX_GUARD(&shared_p->sessionMutex);
  // Cache requests hold references of their own, so they are cleared before the count is looked
  // at; otherwise the teardown would wait for requests that it has to end itself.
  _korClient_session_clearCacheRequests(session_p);
  // The count belongs to the family, so a child cannot tell its own references from the others and
  // does not wait for them. This also guarantees that destroying a child runs to its end, which
  // the loop over a parent's children relies on.
  if (shared_p->refCount <= 0 || !isTopLevel(session_p)) {
    shared_p->refCount = shared_p->refCount < 0 ? 0 : shared_p->refCount;
    return KORCLIENT_OK;
  }
  if (!_korClient_canThreadWait(session_p->context_p)) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                       "Session '%s' destroy waits for %d references; it finishes when the last one is released",
                       session_p->debugName_a, shared_p->refCount);
    // The flag is set under the mutex under which _korClient_session_decRefCount lowers the count
    // and reads the flag. So the last release either came before the test above, and the count was
    // 0, or it sees the flag and posts the finish. No order of the two leaves the session behind.
    session_p->teardownPending = true;
    *ready_p = false;
    return KORCLIENT_OK;
  }
  // One deadline for the whole loop: wake-ups with references left do not extend it.
  uint64_t deadline = _korClient_condition_calcAbsExpTimeInUs(&shared_p->refCountCond);
  // The wait releases the session mutex; without that no other thread could drop its reference,
  // since the drop takes the same mutex.
  while (shared_p->refCount > 0) {
    if (_korClient_condition_wait(&shared_p->refCountCond, deadline, "_korClient_session_doDestroy") != KORCLIENT_OK) {
      break;
    }
  }
  // The time ran out. The session is not taken apart under its users but marked as pending, as on
  // the context thread, and the last release finishes it. The caller gets an error, yet must not
  // destroy the session again.
  if (shared_p->refCount > 0) {
    session_p->teardownPending = true;
    *ready_p = false;
    int count = session_p->context_p != nullptr ? session_p->context_p->sessionCount : 0;
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_NOTICE, "Failed to destroy %d sessions",
                                count);
  }
  return KORCLIENT_OK;
}

/* Teardown steps 9 to 15. */
void teardownBack(_korClient_session_pt session_p)
{
  // Runs once no reference stands in the way and ends by freeing session_p. The order is from the
  // inside out: flows, connections, family, conditions, segment, context list, handle, count, and
  // the memory last. Each step tests a flag or pointer, so a session that was created only in part
  // passes through as well.
  const bool top = isTopLevel(session_p);
  _korClient_sessionShared_pt shared_p = session_p->shared_p;
  _korClient_context_pt context_p = session_p->context_p;
  /* 9. */
  _korClient_deallocateFlows(session_p);
  // The "created" flags exist because a mutex that was never initialised must not be destroyed,
  // and its bytes cannot tell.
  if (session_p->transactedSessionInfo.mutexCreated) {
    _korClient_mutexDestroy(&session_p->transactedSessionInfo.mutex);
    session_p->transactedSessionInfo.mutexCreated = false;
  }
  free(session_p->transactedSessionInfo.closePendingCorrelationIdList_p);
  session_p->transactedSessionInfo.closePendingCorrelationIdList_p = nullptr;
  if (session_p->relPubFsm_p != nullptr) _korClient_pubFlow_cleanup(session_p->relPubFsm_p);
  if (session_p->dteUnsubSemCreated) {
    _korClient_semDestroy(&session_p->dteUnsubSem);
    session_p->dteUnsubSemCreated = false;
  }
  _korClient_freeShmResources(session_p);
  if (session_p->connectionsPrepared) {
    // Reported before the connection is cleaned up, because the clean-up frees the buffer and its
    // count would be lost.
    reportUnsent(session_p, bufferedBytes(session_p->pubData), "destroyed");
    _korClient_cleanUpConData(session_p, &session_p->pubData);
    _korClient_cleanUpConData(session_p, &session_p->subData);
    // Cleared so that nothing after this treats the connections as usable; their transports are
    // deleted by now.
    session_p->connectionsPrepared = false;
  }
  /* the session's own decompression buffer, lent to the main connection's compression layer */
  free(session_p->pubData.transDataComp.rxData.buf_p);
  // _korClient_cleanUpConData leaves this buffer alone on purpose, because a connection can be
  // cleaned while the session lives on. Here the session itself ends, so the buffer goes, and it
  // must go after the compression layer was cleaned.
  session_p->pubData.transDataComp.rxData.buf_p = nullptr;
  session_p->pubData.transDataComp.rxData.bufSize = 0;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_doSessionDestroy '%s' cleanup condata complete",
                     session_p->debugName_a);
  if (session_p->http_p != nullptr) {
    _korClient_http_cleanUpSession(session_p);
  }
  /* the security context and a listener's accept credentials (nothing when never bound) */
  (void)_korClient_gssKrb_cleanUpSession(session_p);
  /* 10. the family */
  if (!top) {
    _korClient_session_pt parent_p = session_p->parent_p;
    bool noChildrenLeft;
    {
      // The list of children, the parent's statistics and the test for an empty list are handled
      // under one lock, so that a child added meanwhile is either seen by the test or comes after
      // it.
      _KORCLIENT_MUTEX_GUARD(&shared_p->sessionMutex);
      _korClient_session_pt *link_pp = &parent_p->nextChild_p;
      while (*link_pp != nullptr && *link_pp != session_p) link_pp = &(*link_pp)->nextChild_p;
      // link_pp is the address of the pointer that leads to this session, so the head needs no
      // special case. With parent to A to B to C, removing B finds the link inside A and sets it
      // to C; removing A changes the parent's nextChild_p. A session that is not in the list
      // leaves it unchanged.
      if (*link_pp == session_p) *link_pp = session_p->nextChild_p;
      session_p->nextChild_p = nullptr;
      // The child's counters are added to the parent's, so the totals of the family do not drop
      // when a child goes away.
      for (int i = 0; i < KORCLIENT_STATS_RX_NUM_STATS; i++) parent_p->rxStats[i] += session_p->rxStats[i];
      for (int i = 0; i < KORCLIENT_STATS_TX_NUM_STATS; i++) parent_p->txStats[i] += session_p->txStats[i];
      noChildrenLeft = parent_p->nextChild_p == nullptr;
    }
    /* what the parent counted of this child goes with it */
    if (session_p->countedEstablishedInParent) {
      // Lowers the counter without going below 0. From 2 the exchange writes 1; if another thread
      // changed the value first, v is reloaded and the loop tries again; at 0 the loop ends
      // without a write, which keeps the unsigned number from wrapping round.
      uint32_t v = parent_p->childEstablishedCount.load();
      while (v > 0 && !parent_p->childEstablishedCount.compare_exchange_weak(v, v - 1)) {
      }
    }
    if (session_p->reconnectingInParent) {
      // The same decrement for a child that was counted as reconnecting. The two flags on the
      // child say which of the parent's counters include it.
      uint32_t v = parent_p->childReconnectingCount.load();
      while (v > 0 && !parent_p->childReconnectingCount.compare_exchange_weak(v, v - 1)) {
      }
    }
    (void)_korClient_subscriptionStorage_removeSubsForSession(session_p, noChildrenLeft);
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Session '%s' no longer child of session '%s'", session_p->debugName_a,
                       parent_p->debugName_a);
  } else {
    // The children use the parent's segment and its mutex, so they have to be gone before the
    // segment's contents are released below.
    _korClient_destroyChildrenOfParent(session_p, true);
  }
  /* 11. */
  _korClient_subscriptionStorage_cleanup(session_p);
  if (session_p->eventCallbackMutexCreated) {
    _korClient_mutexDestroy(&session_p->eventCallbackMutex);
    session_p->eventCallbackMutexCreated = false;
  }
  // The condition refers to this mutex and is destroyed before it.
  if (session_p->clientChangeInfo.mutexCreated) {
    _korClient_condition_destroyData(&session_p->clientChangeInfo.condVar);
    _korClient_mutexDestroy(&session_p->clientChangeInfo.mutex);
    session_p->clientChangeInfo.mutexCreated = false;
  }
  /* 12. the segment's contents go with the top-level session */
  if (top) {
    // From here on the segment is taken apart. The children are gone and no references are left,
    // so nobody else uses its mutex or conditions.
    _korClient_condition_destroyData(&shared_p->connectBlock.condData);
    _korClient_condition_destroyData(&shared_p->refCountCond);
    _korClient_session_freeProps(&shared_p->sessionProps);
    // The certificates are copies owned by the properties and are released separately, after the
    // other properties.
    freeCertificates(shared_p->sessionProps);
    _korClient_condition_destroyData(&shared_p->cacheRequests.requestCond);
    free(shared_p->cacheRequests.requestHash);
    shared_p->cacheRequests.requestHash = nullptr;
    for (uint32_t i = 0; i < shared_p->requests.numSlots && shared_p->requests.sentRequests_ap != nullptr; i++) {
      _korClient_condition_destroyData(&shared_p->requests.sentRequests_ap[i].replyCond);
    }
    free(shared_p->requests.sentRequests_ap);
    shared_p->requests.sentRequests_ap = nullptr;
    _korClient_condition_destroyData(&shared_p->correlationCond);
    for (corrTagPtr_t &slot : shared_p->correlationTagPtrs) {
      // A slot still in use may have a timer running that would fire for a session that no longer
      // exists, so it is stopped before the slot's condition goes.
      if (slot.inUse) stopTimer(session_p, &slot.requestTimerId);
      _korClient_condition_destroyData(&slot.condVar);
    }
    _korClient_condition_destroyData(&shared_p->requests.requestCond);
    // Last in the segment, since the conditions destroyed above were all initialised with this
    // mutex.
    if (shared_p->sessionMutexCreated) {
      _korClient_mutexDestroy(&shared_p->sessionMutex);
      shared_p->sessionMutexCreated = false;
    }
  }
  /* 13. out of the context's list, and out of the handle table */
  if (context_p != nullptr) {
    _KORCLIENT_MUTEX_GUARD_HOLDLOG(&context_p->contextMutex);
    /* the context's own destruction may have taken the session off its list already */
    bool linked =
      session_p->linkedInContext && (context_p->sessionInfo.head_p == session_p || session_p->prev_p != nullptr);
    // A session that is not the head and has no predecessor is on no list any more, and changing
    // the head for it would lose the others. For a head S followed by N, the head becomes N and
    // N's prev_p becomes null.
    if (linked) {
      if (session_p->prev_p != nullptr) {
        session_p->prev_p->next_p = session_p->next_p;
      } else {
        context_p->sessionInfo.head_p = session_p->next_p;
      }
      if (session_p->next_p != nullptr) session_p->next_p->prev_p = session_p->prev_p;
      if (--context_p->sessionInfo.numSessions < 0) context_p->sessionInfo.numSessions = 0;
    }
    session_p->next_p = session_p->prev_p = nullptr;
    session_p->linkedInContext = false;
  }
  // The context's mutex was released before this block. Creation takes the global mutex first and
  // the context's mutex inside it; taking them the other way round here could deadlock the two.
  if (session_p->opaqueSession_p != nullptr) {
    _KORCLIENT_MUTEX_GUARD_HOLDLOG(&_korClient_globalInfo_g.globalInfoMutex);
    // Freed under the global mutex, the one a destroy holds while it resolves a handle, so a
    // handle cannot vanish between its lookup and its use there.
    _korClient_safePtr_free(session_p->opaqueSession_p);
    session_p->opaqueSession_p = nullptr;
  }
  _korClient_session_freeHostEntries(session_p);
  free(session_p->envHost_p);
  session_p->envHost_p = nullptr;
  /* 14. */
  if (context_p != nullptr && session_p->countedInContext) {
    // Set only when the session had joined its context. A top-level creation that failed earlier
    // leaves the flag false, and __korClient_session_create gives back the count it took; so one
    // count is never returned twice. Once the count drops to 0 a waiting context destruction can
    // go on, so nothing below touches the context.
    session_p->countedInContext = false;
    uncountInContext(context_p, "_korClient_session_destroyImpl");
  }
  /* 15. */
  if (top) {
    // The segment held the session's properties. explicit_bzero is used because a plain memset
    // right before free may be removed by the compiler as having no effect.
    explicit_bzero((void *)shared_p, sizeof(*shared_p));
    free(shared_p);
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_doSessionDestroy '%s' complete", session_p->debugName_a);
  free(session_p->relPubFsm_p);
  free(session_p);
}

/* The finish of a teardown that waited for references (context thread). */
korClient_returnCode_t finishPendingTeardown(_korClient_session_pt session_p)
{
  // The front half is not repeated, because teardownStarted is set. The references are tested
  // again, and if a new one was taken meanwhile the teardown stays pending and this is posted once
  // more by its release.
  return _korClient_doSessionDestroy(session_p);
}

/* ---- accepting peers ---- */

/* A peer session that could not be set up goes later, on the context thread. */
void delayedSessionDestroy(_korClient_session_pt child_p)
{
  // The command is posted with the handle and not with the bare pointer. The accept callback can
  // return at once, and the peer is taken apart later in a command of its own.
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "_korClient_delayedSessionDestroy called, session '%s'", child_p->debugName_a);
  (void)_korClient_postSessionFuncCmd(child_p->context_p, child_p->opaqueSession_p, _korClient_doSessionDestroy,
                                      _KORCLIENT_CMD_DELAYED, "_korClient_delayedSessionDestroy");
}

} // namespace

extern "C" {

/* ==== creation ==== */

korClient_returnCode_t _korClient_internalSessionCreate(
  korClient_propertyArray_pt props, _korClient_context_pt context_p, _korClient_session_pt *session_pp,
  korClient_session_createFuncInfo_t *funcInfo_p, _korClient_session_pt parent_p, const char *caller_p,
  bool configSslGssKrb, const _korClient_ssl_clientCertAndPkey_t *clientCert_p,
  const _korClient_ssl_ASN1Data_t *chainCerts_a, uint32_t numChainCerts,
  const _korClient_ssl_ASN1Data_t *trustedCerts_a, uint32_t numTrustedCerts)
{
  *session_pp = nullptr;
  /* 1. to 3.: the record, its segment and its handle */
  _korClient_session_pt session_p = (_korClient_session_pt)calloc(1, sizeof(_korClient_session_t));
  // The record is zeroed, so each "created" flag starts false and each pointer null. The teardown
  // depends on this to know what exists.
  if (session_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                "Could not allocate memory for new session in %s", caller_p);
  }
  session_p->context_p = context_p;
  if (parent_p != nullptr) {
    // The child only borrows the segment: mutex, properties, request slots and reference count are
    // those of the parent. The parent therefore has to outlive its children.
    session_p->shared_p = parent_p->shared_p;
  } else {
    session_p->shared_p = (_korClient_sessionShared_pt)calloc(1, sizeof(_korClient_sessionShared_t));
    if (session_p->shared_p == nullptr) {
      // There is no segment to release yet, hence false.
      freeUnbornSession(session_p, false);
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                  "Could not allocate memory for new session shared segment in %s", caller_p);
    }
    // The mutex comes first because the conditions of the segment are bound to it when they are
    // initialised.
    if (_korClient_mutexInit(&session_p->shared_p->sessionMutex) != KORCLIENT_OK) {
      freeUnbornSession(session_p, true);
      return KORCLIENT_FAIL;
    }
    session_p->shared_p->sessionMutexCreated = true;
    if (_korClient_condition_initData(_KORCLIENT_CONDITION_SESSION_READY, &session_p->shared_p->connectBlock.condData,
                                      session_p, &session_p->shared_p->sessionMutex,
                                      KORCLIENT_LOG_INFO) != KORCLIENT_OK) {
      freeUnbornSession(session_p, true);
      return KORCLIENT_FAIL;
    }
  }
  session_p->opaqueSession_p = _korClient_safePtr_alloc(session_p, _SESSION_PTR_TYPE);
  // This is the last failure that is undone by hand. Later ones break out of the block below and
  // are taken apart by _korClient_doSessionDestroy.
  if (session_p->opaqueSession_p == nullptr) {
    freeUnbornSession(session_p, parent_p == nullptr);
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                "Could not allocate pointer for new session in %s", caller_p);
  }
  /* every timer id is "none" before anything can fail */
  session_p->connectTimerId = KORCLIENT_CONTEXT_TIMER_ID_INVALID;
  // Zero from the allocation is not the same as "none" for a timer id; without these lines
  // stopTimer could try to stop timers that were never started.
  session_p->adConnectTimerId = KORCLIENT_CONTEXT_TIMER_ID_INVALID;
  session_p->keepAliveTimerId = KORCLIENT_CONTEXT_TIMER_ID_INVALID;
  session_p->transportDowngradeTimerId = KORCLIENT_CONTEXT_TIMER_ID_INVALID;
  session_p->loginDelayTimerId = KORCLIENT_CONTEXT_TIMER_ID_INVALID;
  /* nor is there a ring pair or a peer semaphore */
  for (_korClient_fifo_biDir_t *pair_p : {&session_p->pubData.transDataSHM, &session_p->subData.transDataSHM}) {
    // As with descriptors, 0 may be a real reference, so "none" is written as -1.
    pair_p->shmRef = -1;
    pair_p->peerSemShmRef = -1;
  }
  session_p->clientChangeInfo.timerId = KORCLIENT_CONTEXT_TIMER_ID_INVALID;
  session_p->transactedSessionInfo.closeResendTimerId = KORCLIENT_CONTEXT_TIMER_ID_INVALID;
  session_p->returnedFd = -1;
  // No host chosen yet. Code that needs an entry anyway falls back to entry 0, as the accept path
  // does.
  session_p->curHost = -1;
  /* 4. */
  {
    _KORCLIENT_MUTEX_GUARD_HOLDLOG(&context_p->contextMutex);
    // The number is drawn under the context's mutex, so two sessions created at the same time get
    // different ones. It goes into the debug name and into the default client name.
    session_p->sessionNum = context_p->sessionInfo.nextSessionNum++;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "%s called, session %u being created in context %u", caller_p,
                     session_p->sessionNum, context_p->contextNum);
  // The result is a failure until the last step has been passed; each break below therefore leads
  // to the teardown without setting anything.
  korClient_returnCode_t rc = KORCLIENT_FAIL;
  const char *host_p = nullptr;
  do {
    /* 5. */
    if (_korClient_mutexInit(&session_p->eventCallbackMutex) != KORCLIENT_OK) break;
    session_p->eventCallbackMutexCreated = true;
    if (parent_p != nullptr) {
      // A child reports to the application through the callbacks and user pointers of its parent.
      // funcInfo_p may be null for a child and is read only in the other branch.
      session_p->rxCallback_p = parent_p->rxCallback_p;
      session_p->rxMsgCallback_p = parent_p->rxMsgCallback_p;
      session_p->rxCallbackData_p = parent_p->rxCallbackData_p;
      session_p->eventCallback_p = parent_p->eventCallback_p;
      session_p->eventCallbackData_p = parent_p->eventCallbackData_p;
    } else {
      // Only one of the two receive callbacks is installed, and rxInfo wins if both are given.
      // Both share rxCallbackData_p for the user pointer.
      if (funcInfo_p->rxInfo.callback_p != nullptr) {
        session_p->rxCallback_p = funcInfo_p->rxInfo.callback_p;
        session_p->rxCallbackData_p = funcInfo_p->rxInfo.user_p;
      } else {
        session_p->rxMsgCallback_p = funcInfo_p->rxMsgInfo.callback_p;
        session_p->rxCallbackData_p = funcInfo_p->rxMsgInfo.user_p;
      }
      session_p->eventCallback_p = funcInfo_p->eventInfo.callback_p;
      session_p->eventCallbackData_p = funcInfo_p->eventInfo.user_p;
    }
    /* 6. */
    session_p->dtoInfo.priority = 1;
    session_p->directSendSeqNum = 1;
    session_p->sessionState = _KORCLIENT_SESSION_STATE_IDLE;
    /* 7. */
    _korClient_gssKrb_initSession(session_p);
    if (_korClient_subscriptionStorage_earlyInit(session_p) != KORCLIENT_OK) break;
    session_p->relPubFsm_p = _korClient_initAssuredFsm(session_p);
    // The allocation of the publisher's record is the only sign of success here; no return code
    // exists.
    if (session_p->relPubFsm_p == nullptr) break;
    if (_korClient_initFlowInfo(session_p) != KORCLIENT_OK) break;
    if (_korClient_initTransactedSessionInfo(&session_p->transactedSessionInfo) != KORCLIENT_OK) break;
    if (_korClient_mutexInit(&session_p->clientChangeInfo.mutex) != KORCLIENT_OK) break;
    session_p->clientChangeInfo.mutexCreated = true;
    // This condition is bound to a mutex of its own and not to the session mutex, so waiting for a
    // property change does not use the family's lock.
    if (_korClient_condition_initData(_KORCLIENT_CONDITION_SESSION_MODIFY_PROP, &session_p->clientChangeInfo.condVar,
                                      session_p, &session_p->clientChangeInfo.mutex,
                                      KORCLIENT_LOG_INFO) != KORCLIENT_OK) {
      break;
    }
    // A child has no such condition of its own; the one in the parent's segment serves the family
    // and must not be initialised a second time.
    if (parent_p == nullptr && _korClient_condition_initData(
                                 _KORCLIENT_CONDITION_SESSION_REFERENCE_COUNT, &session_p->shared_p->refCountCond,
                                 session_p, &session_p->shared_p->sessionMutex, KORCLIENT_LOG_NOTICE) != KORCLIENT_OK) {
      break;
    }
    if (_korClient_semInit(&session_p->dteUnsubSem, 1, 1) != KORCLIENT_OK) break;
    session_p->dteUnsubSemCreated = true;
    /* 8. */
    if (prepareConnection(session_p, &session_p->pubData, true) != KORCLIENT_OK ||
        prepareConnection(session_p, &session_p->subData, false) != KORCLIENT_OK) {
      session_p->connectionsPrepared = true; /* what exists of them is released by the teardown */
      break;
    }
    session_p->connectionsPrepared = true;
    if (parent_p == nullptr) {
      /* 9. the properties, certificates, inbox topic, host lists and the segment's slots */
      if (_korClient_handleSessionProps(session_p, props, &host_p) != KORCLIENT_OK) break;
      const _korClient_session_props_t &sp = session_p->shared_p->sessionProps;
      // One of the two tokens is enough: with only the ID token set the test passes, with neither
      // the creation fails here and not at the first login.
      if (sp.authScheme == _KORCLIENT_AUTHENTICATION_SCHEME_OAUTH2 && sp.oauthAccessToken_p == nullptr &&
          sp.openIdConnectIdToken_p == nullptr) {
        _korClient_logAndStoreSubCodeAndErrorString(
          KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
          "When 'AUTHENTICATION_SCHEME_OAUTH2' is used, at least one of 'SESSION_OAUTH2_ACCESS_TOKEN' or "
          "'SESSION_OIDC_ID_TOKEN' must also be set.");
        break;
      }
      if (copyCertificates(session_p, clientCert_p, chainCerts_a, numChainCerts, trustedCerts_a, numTrustedCerts) !=
          KORCLIENT_OK) {
        break;
      }
      // The steps here build on each other: properties first, then what is derived from them, then
      // the host list, and at the end the segment's slots, whose number and time-outs are
      // properties.
      if (_korClient_defaultP2PTopic(session_p, false) != KORCLIENT_OK) break;
      if (_korClient_handleHostProperty(session_p, host_p) != KORCLIENT_OK) break;
      // The text is needed no longer than until the host property has been handled.
      free(session_p->envHost_p);
      session_p->envHost_p = nullptr;
      if (prepareSharedSegment(session_p, caller_p) != KORCLIENT_OK) break;
    } else {
      /* 10. the child joins its parent */
      {
        _KORCLIENT_MUTEX_GUARD(sessionMutexOf(session_p));
        // Inserted at the head under the family's mutex. The value stored here is also what
        // setInitialCapabilities reads to find out whether this is the first child.
        session_p->nextChild_p = parent_p->nextChild_p;
        parent_p->nextChild_p = session_p;
      }
      session_p->parent_p = parent_p;
      session_p->webProtocols = parent_p->webProtocols;
      // A plain copy of the structure: the host entries point at the parent's texts until
      // ownHostEntries has replaced them, so nothing that can fail may come between the two lines.
      session_p->connectProps = parent_p->connectProps;
      if (!ownHostEntries(session_p)) break;
      const char *base_p = parent_p->subscriptionStorage.p2pTopicBase;
      if (_korClient_subscriptionStorage_setP2PTopic(session_p, base_p, strlen(base_p)) != KORCLIENT_OK) break;
      // Must come after parent_p was set, because the name of a child also contains the number of
      // its parent.
      _korClient_setSessionDebugName(session_p, session_p->shared_p->sessionProps.vpnName_a);
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Automatically created session '%s'", session_p->debugName_a);
    }
    /* 11. */
    setInitialCapabilities(session_p);
    const _korClient_session_props_t &sp = session_p->shared_p->sessionProps;
    // subData has tcpNoDelay on in any case; only pubData follows the property.
    session_p->subData.transDataSocket.tcpNoDelay = true;
    session_p->pubData.transDataSocket.tcpNoDelay = sp.tcpNoDelay;
    _korClient_setConDataNames(session_p);
    session_p->adData_p = &session_p->pubData;
    // The conditions were initialised before the properties were read, so their time-outs are
    // filled in here. A child takes the same values from the shared segment.
    if (session_p->relPubFsm_p != nullptr) session_p->relPubFsm_p->windowClosedCond.timeoutInMs = sp.writeTimeoutMs;
    session_p->pubData.sendCond.timeoutInMs = sp.writeTimeoutMs;
    session_p->subData.sendCond.timeoutInMs = sp.writeTimeoutMs;
    _korClient_initTxData(&session_p->pubData.txData);
    _korClient_initTxData(&session_p->subData.txData);
    // The buffer belongs to the session and is needed only with a compression level above 0. It
    // survives a clean-up of the connection and is freed by teardownBack.
    if (sp.compressionLevel > 0 && _korClient_allocateRxData(&session_p->pubData.transDataComp.rxData,
                                                             (uint32_t)sp.rxDecompressBufferSize) != KORCLIENT_OK) {
      break;
    }
    if (_korClient_subscriptionStorage_initialize(session_p) != KORCLIENT_OK) break;
    // Only the parser of pubData is set up here. The clean-up of a connection looks at the
    // parser's session_p to see whether there is one to reset.
    if (_korClient_initParse(&session_p->pubData.parser, session_p, _korClient_clientRxCallback, 1, KORCLIENT_LOG_ERROR,
                             "ClientdataParser") != KORCLIENT_OK) {
      break;
    }
    // Both conditions are false for a restricted child: its capability is off and the window size
    // was set to 0. With a window size of 50 and the full set, room for 50 messages is allocated.
    if (sp.pubWindowSize > 0 && session_p->rtrCapabilities.publisherGuaranteed &&
        !_korClient_pubFlow_allocateMsgList(session_p->relPubFsm_p, (uint32_t)sp.pubWindowSize)) {
      _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_ERROR,
                                                  "%s - unable to allocate MsgInfo array for windowize %d", caller_p,
                                                  sp.pubWindowSize);
      break;
    }
    /* 12. */
    if (configSslGssKrb && configureSslGssKrb(session_p) != KORCLIENT_OK) break;
    /* 13. the session joins its context */
    {
      _KORCLIENT_MUTEX_GUARD_HOLDLOG(&context_p->contextMutex);
      // The first test for this was made when the call began, and the context's destruction may
      // have started since. Testing again under the same lock that adds the session to the list
      // means that no session joins a context that is being destroyed.
      if (context_p->inContextDestroy) {
        _korClient_logAndStoreSubCodeAndErrorString(
          KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
          "Bad context pointer '%p' in korClient_session_create as context is being destroyed",
          (void *)context_p->opaqueContext_p);
        break;
      }
      context_p->sessionInfo.numSessions++;
      session_p->prev_p = nullptr;
      session_p->next_p = context_p->sessionInfo.head_p;
      // The former head gets this session as predecessor. The removal in teardownBack tells a
      // linked session from an unlinked one by these pointers.
      if (session_p->next_p != nullptr) session_p->next_p->prev_p = session_p;
      context_p->sessionInfo.head_p = session_p;
      session_p->linkedInContext = true;
      /* a child counts by itself; a top-level session carries the count its creator took */
      if (parent_p != nullptr) context_p->sessionCount++;
      session_p->countedInContext = true;
    }
    rc = KORCLIENT_OK;
  } while (false);
  if (rc == KORCLIENT_OK) {
    *session_pp = session_p;
    return KORCLIENT_OK;
  }
  /* 14. the ordinary teardown takes apart what exists; the creation's error stays */
  korClient_errorInfo_t saved = *korClient_getLastErrorInfo();
  // Marks the session as already going, so that a destroy arriving by another path does not start
  // a second teardown. session_p must not be used after the next call.
  session_p->inSessionDestroy = true;
  (void)_korClient_doSessionDestroy(session_p);
  _korClient_error_storeErrorInfo(&saved);
  return KORCLIENT_FAIL;
}

korClient_returnCode_t __korClient_session_create(
  korClient_propertyArray_pt props, korClient_opaqueContext_pt opaqueContext_p,
  korClient_opaqueSession_pt *opaqueSession_p, korClient_session_createFuncInfo_t *funcInfo_p, size_t funcInfoSize,
  const _korClient_ssl_clientCertAndPkey_t *clientCert_p, const _korClient_ssl_ASN1Data_t *chainCerts_a,
  uint32_t numChainCerts, const _korClient_ssl_ASN1Data_t *trustedCerts_a, uint32_t numTrustedCerts)
{
  if (!_korClient_isInitDone()) return _KORCLIENT_NOT_INITIALIZED_IN("korClient_session_create");
  /* 1. */
  if (opaqueSession_p == nullptr) {
    return _KORCLIENT_FAIL_NULL_IN("korClient_session_create", "Null session reference");
  }
  *opaqueSession_p = nullptr;
  if (funcInfo_p == nullptr) {
    return _KORCLIENT_FAIL_NULL_IN("korClient_session_create", "Null function information pointer");
  }
  /* 2. the context, counted as creating a session before the global mutex is let go */
  _korClient_context_pt context_p;
  {
    // Held while the handle is resolved and the count is raised, so the context cannot be
    // destroyed between the two. The context's mutex is taken inside the global one, and other
    // code must keep this order.
    _KORCLIENT_MUTEX_GUARD_HOLDLOG(&_korClient_globalInfo_g.globalInfoMutex);
    context_p = _korClient_context_fromHandle(opaqueContext_p);
    if (context_p == nullptr) {
      return _KORCLIENT_FAIL_NULL_IN("korClient_session_create", "Bad context pointer '%p'", opaqueContext_p);
    }
    _KORCLIENT_MUTEX_GUARD_HOLDLOG(&context_p->contextMutex);
    if (context_p->inContextDestroy) {
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                                  "Bad context pointer '%p' in korClient_session_create as context is being destroyed",
                                  opaqueContext_p);
    }
    // From here on a context destruction that waits for 0 sessions has to wait for this call. On
    // success the count passes to the new session and is returned by its teardown; on failure it
    // is returned at the end of this function.
    context_p->sessionCount++;
  }
  korClient_returnCode_t rc = KORCLIENT_FAIL;
  do {
    /* 3. the callback block's layout */
    korClient_session_createFuncInfo_t funcInfo;
    // Zeroed first, so that a member the caller's shorter block does not have reads as null and
    // not as whatever was on the stack.
    memset(&funcInfo, 0, sizeof(funcInfo));
    // The size tells which layout the caller was built with. The short one has no rxMsgInfo; a
    // caller that uses it and leaves the rxInfo callback null therefore ends at the test for a
    // missing receive callback below. Any other size is refused, since the members could not be
    // located.
    if (funcInfoSize == sizeof(korClient_session_createFuncInfo_t)) {
      funcInfo = *funcInfo_p;
    } else if (funcInfoSize == kOldFuncInfoSize) {
      memcpy(&funcInfo, funcInfo_p, kOldFuncInfoSize);
    } else {
      _korClient_logAndStoreSubCodeAndErrorString(
        KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
        "Function information data is not correct (received %d, expected %d) in korClient_session_create",
        (int)funcInfoSize, (int)sizeof(korClient_session_createFuncInfo_t));
      break;
    }
    /* 4. */
    if (funcInfo.rxInfo.callback_p != nullptr) {
      memset(&funcInfo.rxMsgInfo, 0, sizeof(funcInfo.rxMsgInfo));
    }
    if (funcInfo.rxInfo.callback_p == nullptr && funcInfo.rxMsgInfo.callback_p == nullptr) {
      _KORCLIENT_FAIL_NULL_IN("korClient_session_create", "Null rx callback pointer");
      break;
    }
    // An event callback is required in both layouts.
    if (funcInfo.eventInfo.callback_p == nullptr) {
      _KORCLIENT_FAIL_NULL_IN("korClient_session_create", "Null event callback pointer");
      break;
    }
    /* 5. */
    _korClient_session_pt session_p = nullptr;
    // The null parent makes this a top-level session, and the true asks for the checks of the
    // authentication scheme.
    if (_korClient_internalSessionCreate(props, context_p, &session_p, &funcInfo, nullptr, "korClient_session_create",
                                         true, clientCert_p, chainCerts_a, numChainCerts, trustedCerts_a,
                                         numTrustedCerts) != KORCLIENT_OK) {
      break;
    }
    *opaqueSession_p = session_p->opaqueSession_p;
    rc = KORCLIENT_OK;
  } while (false);
  if (rc != KORCLIENT_OK) {
    /* 6. exactly the count taken above goes */
    uncountInContext(context_p, "korClient_session_create");
    *opaqueSession_p = nullptr;
  }
  return rc;
}

korClient_returnCode_t korClient_session_create(korClient_propertyArray_pt props,
                                                korClient_opaqueContext_pt opaqueContext_p,
                                                korClient_opaqueSession_pt *opaqueSession_p,
                                                korClient_session_createFuncInfo_t *funcInfo_p, size_t funcInfoSize)
{
  // The public entry without certificates in memory: null pointers with counts of 0, so
  // copyCertificates finds nothing to copy.
  return __korClient_session_create(props, opaqueContext_p, opaqueSession_p, funcInfo_p, funcInfoSize, nullptr, nullptr,
                                    0, nullptr, 0);
}

korClient_returnCode_t _korClient_session_create(
  korClient_propertyArray_pt props, korClient_opaqueContext_pt opaqueContext_p,
  korClient_opaqueSession_pt *opaqueSession_p, korClient_session_createFuncInfo_t *funcInfo_p, size_t funcInfoSize,
  const unsigned char *const *clientCerts_ap, const korClient_uint32_t *clientCertSizes_a,
  korClient_uint32_t numClientCerts, int pkeyType, const unsigned char *clientPkeyData_p,
  korClient_uint32_t clientPkeySize, const unsigned char *const *trustedCerts_ap,
  const korClient_uint32_t *trustedCertSizes_a, korClient_uint32_t numTrustedCerts)
{
  // Turns the flat arrays of the caller into the structures that __korClient_session_create takes.
  // The bytes are not copied here, only pointed at; the session makes its own copies, so the two
  // helper arrays can be freed as soon as the call returns.
  _korClient_ssl_clientCertAndPkey_t clientCert;
  memset(&clientCert, 0, sizeof(clientCert));
  _korClient_ssl_ASN1Data_t *chain_a = nullptr;
  _korClient_ssl_ASN1Data_t *trusted_a = nullptr;
  uint32_t numChain = 0;
  // The first certificate is the client's own and the rest form its chain. With numClientCerts 3,
  // entry 0 becomes clientCert, numChain is 2, and entries 1 and 2 become chain_a[0] and
  // chain_a[1]. If an array is missing, pkeyType stays 0, which means no client certificate.
  if (numClientCerts > 0 && clientCerts_ap != nullptr && clientCertSizes_a != nullptr) {
    clientCert.pkeyType = pkeyType;
    clientCert.cert = {(unsigned char *)clientCerts_ap[0], clientCertSizes_a[0]};
    clientCert.pkey = {(unsigned char *)clientPkeyData_p, clientPkeySize};
    numChain = numClientCerts - 1;
  }
  if (numChain > 0) chain_a = (_korClient_ssl_ASN1Data_t *)calloc(numChain, sizeof(_korClient_ssl_ASN1Data_t));
  if (numTrustedCerts > 0 && trustedCerts_ap != nullptr && trustedCertSizes_a != nullptr) {
    trusted_a = (_korClient_ssl_ASN1Data_t *)calloc(numTrustedCerts, sizeof(_korClient_ssl_ASN1Data_t));
  } else {
    // A count without its arrays is treated as none, so the loops below do not read through a null
    // pointer.
    numTrustedCerts = 0;
  }
  // A null array is an error only if entries were wanted. Freeing both is right in either case,
  // since free accepts null.
  if ((numChain > 0 && chain_a == nullptr) || (numTrustedCerts > 0 && trusted_a == nullptr)) {
    free(chain_a);
    free(trusted_a);
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                "Could not allocate memory while creating session");
  }
  for (uint32_t i = 0; i < numChain; i++)
    chain_a[i] = {(unsigned char *)clientCerts_ap[i + 1], clientCertSizes_a[i + 1]};
  for (uint32_t i = 0; i < numTrustedCerts; i++) {
    trusted_a[i] = {(unsigned char *)trustedCerts_ap[i], trustedCertSizes_a[i]};
  }
  // With a pkeyType of 0 the client certificate is passed on as null.
  korClient_returnCode_t rc = __korClient_session_create(props, opaqueContext_p, opaqueSession_p, funcInfo_p,
                                                         funcInfoSize, clientCert.pkeyType != 0 ? &clientCert : nullptr,
                                                         chain_a, numChain, trusted_a, numTrustedCerts);
  free(chain_a);
  free(trusted_a);
  return rc;
}

korClient_returnCode_t korClient_session_setApplicationData(korClient_opaqueSession_pt opaqueSession_p, void *appData_p)
{
  _korClient_session_pt session_p =
    _KORCLIENT_RESOLVE_IN(_korClient_session_t, opaqueSession_p, "korClient_session_setApplicationData");
  if (session_p == nullptr) return KORCLIENT_FAIL;
  // Only the pointer is kept. The session neither reads nor frees what it points to, so the
  // application has to keep it alive and release it itself.
  session_p->applicationData_p = appData_p;
  return KORCLIENT_OK;
}

korClient_returnCode_t korClient_session_getApplicationData(korClient_opaqueSession_pt opaqueSession_p,
                                                            void **appData_pp)
{
  _korClient_session_pt session_p =
    _KORCLIENT_RESOLVE_IN(_korClient_session_t, opaqueSession_p, "korClient_session_getApplicationData");
  if (session_p == nullptr) return KORCLIENT_FAIL;
  // The handle is tested first, so a call with two bad arguments reports the bad session.
  if (appData_pp == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                                "Bad application data pointer '%p' in korClient_session_getApplicationData",
                                (void *)appData_pp);
  }
  *appData_pp = session_p->applicationData_p;
  return KORCLIENT_OK;
}

korClient_returnCode_t _korClient_session_bindAuthScheme(_korClient_session_pt session_p)
{
  const _korClient_session_props_t &props = session_p->shared_p->sessionProps;
  // The certificate configuration is checked only if the properties ask for SSL, and the Kerberos
  // library is brought up only for the scheme that uses it; other sessions pass without a library
  // call.
  if (props.ssl && _korClient_ssl_verifyClientCertificateConfig(session_p) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  if (props.authScheme == _KORCLIENT_AUTHENTICATION_SCHEME_GSS_KERBEROS &&
      _korClient_gssKrb_globalInitIfNeeded(session_p) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  return KORCLIENT_OK;
}

void _korClient_setSessionDebugName(_korClient_session_pt session_p, const char *vpnName_p)
{
  // For session 3 in context 1 with the VPN name "demo" and parent 2, the result is "(c1,s3)_demo,
  // parent (c1,s2)". Without a VPN name the part from the underscore to the comma is left out.
  char name_a[_KORCLIENT_SESSION_DEBUG_NAME_SIZE];
  uint32_t contextNum = session_p->context_p != nullptr ? session_p->context_p->contextNum : 0;
  if (vpnName_p != nullptr && vpnName_p[0] != '\0') {
    snprintf(name_a, sizeof(name_a), "(c%u,s%u)_%s", contextNum, session_p->sessionNum, vpnName_p);
  } else {
    snprintf(name_a, sizeof(name_a), "(c%u,s%u)", contextNum, session_p->sessionNum);
  }
  if (session_p->parent_p != nullptr) {
    size_t len = strlen(name_a);
    // snprintf ended the first part within the array, so len is at most the size minus 1 and at
    // least one byte is left. A long VPN name cuts the parent's part short but cannot write past
    // the end.
    snprintf(name_a + len, sizeof(name_a) - len, ", parent (c%u,s%u)", contextNum, session_p->parent_p->sessionNum);
  }
  memcpy(session_p->debugName_a, name_a, sizeof(name_a));
}

korClient_returnCode_t _korClient_generateAndStoreDefaultClientName(_korClient_session_pt session_p)
{
  _korClient_session_props_t &props = session_p->shared_p->sessionProps;
  char computer_a[65];
  if (_korClient_getComputerName(computer_a, sizeof(computer_a)) != KORCLIENT_OK) {
    // An empty name is left behind, so no part of an earlier one is taken for a valid name.
    props.clientName_a[0] = '\0';
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_ERROR,
                                "Session '%s' unable to retrieve computer name", session_p->debugName_a);
  }
  // The array has 65 bytes, so index 32 is inside it; for a shorter name this writes behind its
  // end mark and changes nothing.
  computer_a[32] = '\0'; /* at most 32 characters of it */
  char random_a[12];
  korClient_returnCode_t rc = _korclient_generateRandomString(random_a, (int)sizeof(random_a));
  if (rc != KORCLIENT_OK) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "Failed to generate random string for client name, return code was %d.",
                       (int)rc);
    return KORCLIENT_FAIL;
  }
  uint32_t contextNum = session_p->context_p != nullptr ? session_p->context_p->contextNum : 0;
  char name_a[_KORCLIENT_SESSION_CLIENT_NAME_SIZE];
  // For computer "alpha", process 4242, context 1 and session 10 the name is
  // "alpha/4242/0001000a/" and the random text. The process, context and session numbers keep
  // names on one computer apart, and the random part helps where these numbers repeat.
  snprintf(name_a, sizeof(name_a), "%s/%d/%04x%04x/%s", computer_a, (int)_korClient_globalInfo_g.osProcessId,
           contextNum, session_p->sessionNum, random_a);
  memcpy(props.clientName_a, name_a, sizeof(name_a));
  return KORCLIENT_OK;
}

korClient_returnCode_t _korClient_allocateRxData(_korClient_session_rxData_t *rxData_p, uint32_t bufSize)
{
  rxData_p->bytesInBuf = 0;
  rxData_p->readOffset = 0;
  // The buffer pointer is overwritten below without being freed, so the caller must not have a
  // buffer in this structure already.
  rxData_p->bufSize = bufSize;
  // A size of 0 is no error: the structure is reset and no memory is taken.
  if (bufSize == 0) return KORCLIENT_OK;
  rxData_p->buf_p = (uint8_t *)malloc(bufSize);
  if (rxData_p->buf_p == nullptr) {
    // Size and pointer must agree: after a failure there is neither a buffer nor a size that
    // claims one.
    rxData_p->bufSize = 0;
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                "Could not allocate memory (%u bytes) for session receive buffer", (unsigned)bufSize);
  }
  return KORCLIENT_OK;
}

void _korClient_session_incRefCount(_korClient_session_pt session_p)
{
  _KORCLIENT_MUTEX_GUARD(sessionMutexOf(session_p));
  // The count is the family's: a reference taken through a child holds back the teardown of the
  // top-level session. Each call needs one matching _korClient_session_decRefCount.
  session_p->shared_p->refCount++;
}

void _korClient_session_decRefCount(_korClient_session_pt session_p)
{
  // Only a top-level session waits for references, so the pending flag is looked for there,
  // whichever member of the family the reference was taken through.
  _korClient_session_pt top_p = session_p->parent_p != nullptr ? session_p->parent_p : session_p;
  bool finish = false;
  {
    _KORCLIENT_MUTEX_GUARD(sessionMutexOf(session_p));
    _korClient_sessionShared_pt shared_p = session_p->shared_p;
    // At 0 the waiter in waitForReferences is woken. A count that would go below 0 is set back, so
    // one release too many does not swallow a later reference.
    if (--shared_p->refCount <= 0) {
      shared_p->refCount = 0;
      _korClient_condition_releaseBlockedWaiters(&shared_p->refCountCond, "korClient_flow_destroy");
      finish = top_p->teardownPending;
    }
  }
  // Done after the mutex was released, because the teardown that is posted destroys this very
  // mutex. The flag was read into finish while the lock was still held.
  if (finish) {
    /* a destroy waited for this: it finishes on the context thread */
    (void)_korClient_postSessionFuncCmd(top_p->context_p, top_p->opaqueSession_p, finishPendingTeardown,
                                        _KORCLIENT_CMD_DELAYED, "_korClient_session_doDestroy");
  }
}

void _korClient_session_invokeEventCallback(_korClient_session_pt session_p,
                                            korClient_session_eventCallbackFunc_t callback_p,
                                            korClient_session_eventCallbackInfo_pt eventInfo_p, void *user_p)
{
  if (callback_p == nullptr) return;
  /* decided once: the mutex is released exactly when it was taken */
  bool serialise = session_p->eventCallbackMutexCreated && session_p->context_p != nullptr &&
                   session_p->context_p->shmThread.threadRunning.load();
  // The application's code runs with this mutex held, so a second event for the session waits
  // until the first callback has returned. Without the context's shmThread running the lock is
  // skipped.
  if (serialise) _KORCLIENT_MUTEX_LOCK(&session_p->eventCallbackMutex);
  callback_p(session_p->opaqueSession_p, eventInfo_p, user_p);
  if (serialise) _KORCLIENT_MUTEX_UNLOCK(&session_p->eventCallbackMutex);
}

/* ==== accepting a peer ==== */

int _korClient_listenFdCallbackImpl(_korClient_session_pt session_p, int fd)
{
  _korClient_sockAddr_t accepted;
  memset(&accepted, 0, sizeof(accepted));
  int newFd = -1;
  // A connection that could not be accepted concerns nobody but the peer. Returning 0 leaves the
  // listening session as it is; -1 is returned only when that session itself cannot go on.
  if (_korClient_acceptSocket(fd, &newFd, &accepted) != KORCLIENT_OK) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Could not accept connection on listen fd %d for session '%s'", fd,
                       session_p->debugName_a);
    return 0;
  }
  // An accepted socket says nothing about the layers to use on it, so these settings are taken
  // from the first entry of the listening session's host list.
  const _korClient_sockAddr_t &listenEntry = session_p->connectProps.connectAddr_a[0];
  accepted.compressionOn = listenEntry.compressionOn;
  accepted.sslOn = listenEntry.sslOn;
  accepted.httpOn = listenEntry.httpOn;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                     "Incoming connection from '%s' accepted on listen fd %d, new fd %d for session '%s'",
                     accepted.host_p != nullptr ? accepted.host_p : "", fd, newFd, session_p->debugName_a);
  _korClient_session_pt peer_p = session_p;
  bool newChild = session_p->shared_p->sessionProps.multipoint;
  if (newChild) {
    /* 2. a child of its own */
    _korClient_session_pt anchor_p = session_p->parent_p != nullptr ? session_p->parent_p : session_p;
    // The new session is attached to the top-level one even if a child is listening, so a family
    // has only two levels and one list of children. It passes no properties and no callbacks,
    // since a child takes both from its parent.
    if (_korClient_internalSessionCreate(nullptr, session_p->context_p, &peer_p, nullptr, anchor_p,
                                         "_korClient_listenFdCallback", false, nullptr, nullptr, 0, nullptr,
                                         0) != KORCLIENT_OK) {
      // Nothing has taken over the descriptor or the host text yet, so both are released here.
      _korClient_closeSocket(&newFd);
      free(accepted.host_p);
      return 0; /* the listening session goes on */
    }
    // The peer called in and there is no address to call back, so hosts and retries are set to 0.
    peer_p->connectProps.numHosts = 0;
    peer_p->connectProps.connectRetries = 0;
    peer_p->connectProps.reconnectRetries = 0;
    // The disconnect of the parent reads this flag and destroys the session, where other children
    // are only disconnected.
    peer_p->destroyOnFailure = true;
    // Creation gave the child its own copies of the listening session's host entries. They are
    // freed before entry 0 is overwritten, or the text of that entry would be lost.
    _korClient_session_freeHostEntries(peer_p);
    // The host text in accepted belongs to the peer from here on, so the failure paths below do
    // not free it.
    peer_p->connectProps.connectAddr_a[0] = accepted;
    peer_p->curHost = 0;
    peer_p->sessionState = _KORCLIENT_SESSION_STATE_CONNECT;
    // Limits how long a peer may stay connected without getting through its login.
    if (korClient_context_startTimer(peer_p->context_p->opaqueContext_p, KORCLIENT_CONTEXT_TIMER_ONE_SHOT,
                                     (korClient_uint32_t)peer_p->shared_p->sessionProps.connectTimeoutMs,
                                     _korClient_sessionConnectTimeoutCallback, peer_p->opaqueSession_p,
                                     &peer_p->connectTimerId) != KORCLIENT_OK) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR,
                         "_korClient_listenFdCallback for session '%s' could not start connect timer for duration "
                         "of %d ms",
                         session_p->debugName_a, peer_p->shared_p->sessionProps.connectTimeoutMs);
      // The transport does not know the descriptor yet, so closing the peer would not close it; it
      // is closed here.
      _korClient_closeSocket(&newFd);
      delayedSessionDestroy(peer_p);
      return 0;
    }
  } else {
    /* 3. the listening session serves the peer itself and stops listening */
    _korClient_transport_pt top_p = session_p->pubData.transport_p;
    // The listening socket is taken off the event loop before it is closed, and its layer is
    // replaced below by the one that serves the accepted descriptor. No further peer is accepted
    // after this.
    if (top_p != nullptr) {
      (void)top_p->methods.unregisterFunction_p(session_p, top_p, KORCLIENT_FD_EVENT_READ | KORCLIENT_FD_EVENT_WRITE);
      (void)top_p->methods.closeFunction_p(top_p);
    }
    free(accepted.host_p);
    accepted.host_p = nullptr;
  }
  /* 4. the peer's chain: the server socket layer */
  _korClient_connectionData_pt c_p = &peer_p->pubData;
  korClient_returnCode_t rc = _korClient_channel_setTransport(
    &c_p->transport_p, &_korClient_socketServerFunctions, _korClient_pubDataFdCallback, peer_p, &c_p->transDataSocket,
    _korClient_getTCPtransportName(), KORCLIENT_LOG_INFO);
  if (rc == KORCLIENT_OK) {
    peer_p->curProto = _KORCLIENT_TRANSPORT_PROTOCOL_TCP;
    c_p->transDataSocket.fd = newFd;
    c_p->transDataSocket.session_p = peer_p;
    // The socket layer owns the descriptor now. With newFd at -1 the failure path below does not
    // close it a second time; it closes a real descriptor only if the layer could not be set up.
    newFd = -1;
    _korClient_setConDataNames(peer_p);
    /* 5. */
    c_p->state = _KORCLIENT_CHANNEL_STATE_WAIT_FOR_LOGIN;
    _korClient_sockAddr_t *cur_p = &peer_p->connectProps.connectAddr_a[peer_p->curHost >= 0 ? peer_p->curHost : 0];
    rc = c_p->transport_p->methods.openFunction_p(peer_p, c_p->transport_p, cur_p);
    // Only reading is registered, because the next move is the peer's: the connection waits for
    // its login.
    if (rc == KORCLIENT_OK) {
      rc = c_p->transport_p->methods.registerFunction_p(peer_p, c_p->transport_p, KORCLIENT_FD_EVENT_READ);
    }
  }
  if (rc != KORCLIENT_OK) {
    /* 6. the failure is the peer's alone */
    _korClient_closeSocket(&newFd);
    // A child that failed is removed on its own and the listening session carries on. Without a
    // child the listening socket is already closed, so the failure is reported to the caller with
    // -1.
    if (newChild) {
      delayedSessionDestroy(peer_p);
      return 0;
    }
    return -1;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                     "Accepted new connection on listening session '%s', new fd %d for session '%s'",
                     session_p->debugName_a, c_p->transDataSocket.fd, peer_p->debugName_a);
  return 0;
}

/* ==== destroy ==== */

korClient_returnCode_t _korClient_session_destroyImpl(korClient_opaqueSession_pt *opaqueSession_p, bool haveGlobalLock)
{
  if (!_korClient_isInitDone()) return _KORCLIENT_NOT_INITIALIZED_IN("korClient_session_destroy");
  if (opaqueSession_p == nullptr) {
    return _KORCLIENT_FAIL_NULL_IN("korClient_session_destroy", "Null session reference");
  }
  _korClient_mutex_pt global_p = &_korClient_globalInfo_g.globalInfoMutex;
  // haveGlobalLock says that the caller already holds the global mutex; it is then neither taken
  // here nor released on the early returns.
  if (!haveGlobalLock) _KORCLIENT_MUTEX_LOCK_HOLDLOG(global_p);
  _korClient_session_pt session_p =
    _KORCLIENT_RESOLVE_IN(_korClient_session_t, *opaqueSession_p, "korClient_session_destroy");
  if (session_p == nullptr) {
    if (!haveGlobalLock) _KORCLIENT_MUTEX_UNLOCK_HOLDLOG(global_p);
    return KORCLIENT_FAIL;
  }
  // The teardown was already begun elsewhere. The caller's handle is cleared and the call counts
  // as successful, so the session is not taken apart twice.
  if (session_p->inSessionDestroy) {
    if (!haveGlobalLock) _KORCLIENT_MUTEX_UNLOCK_HOLDLOG(global_p);
    *opaqueSession_p = nullptr;
    return KORCLIENT_OK;
  }
  session_p->inSessionDestroy = true;
  /* the application's handle is stale from here on; the teardown reaches the session by a new one */
  _korClient_safePtr_free(session_p->opaqueSession_p);
  // The command on the context thread needs a handle that resolves to the session, while the
  // application's old one must stop working at once. Both happen under the global mutex.
  session_p->opaqueSession_p = _korClient_safePtr_alloc(session_p, _SESSION_PTR_TYPE);
  korClient_opaqueSession_pt internal_p = session_p->opaqueSession_p;
  _korClient_context_pt context_p = session_p->context_p;
  // Released even if the caller held it on entry. The teardown takes this mutex on the context
  // thread to free the handle, and waiting for the command with the mutex held would block both.
  // Such a caller gets it back below, but must expect that what it guards has changed meanwhile.
  _KORCLIENT_MUTEX_UNLOCK_HOLDLOG(global_p);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "korClient_session_destroy called, session '%s'", session_p->debugName_a);
  /* what sends accepted and the transport still holds goes out first, within the write time-out */
  (void)flushBeforeClose(session_p, "korClient_session_destroy");
  korClient_returnCode_t rc;
  if (internal_p == nullptr) {
    /* no handle for the command: the teardown runs here, where the caller is */
    rc = _korClient_doSessionDestroy(session_p);
  } else {
    // After this call session_p may be freed; only context_p, internal_p and rc are used from
    // here.
    rc = _korClient_postSessionFuncCmd(context_p, internal_p, _korClient_doSessionDestroy, _KORCLIENT_CMD_CONFIRMED,
                                       "korClient_session_destroy");
  }
  *opaqueSession_p = nullptr;
  if (haveGlobalLock) _KORCLIENT_MUTEX_LOCK_HOLDLOG(global_p);
  return rc;
}

korClient_returnCode_t korClient_session_destroy(korClient_opaqueSession_pt *opaqueSession_p)
{
  return _korClient_session_destroyImpl(opaqueSession_p, false);
}

korClient_returnCode_t _korClient_doSessionDestroy(_korClient_session_pt session_p)
{
  // Set here too, because this function is also reached without _korClient_session_destroyImpl:
  // for children, for accepted peers and from the disconnect.
  session_p->inSessionDestroy = true;
  // The front half runs on the first call only. A teardown that had to stop for references comes
  // in here again and goes straight to the test of the count.
  if (!session_p->teardownStarted) {
    session_p->teardownStarted = true;
    teardownFront(session_p);
  }
  bool ready = true;
  korClient_returnCode_t rc = waitForReferences(session_p, &ready);
  // The session still exists in this case, whatever rc says: KORCLIENT_OK on the context thread, a
  // failure after a timed-out wait.
  if (!ready) {
    session_p->teardownRetries++;
    return rc; /* it finishes when the last reference goes */
  }
  session_p->teardownPending = false;
  // Frees session_p, so nothing may read it after this line.
  teardownBack(session_p);
  return KORCLIENT_OK;
}

void _korClient_destroyChildrenOfParent(_korClient_session_pt session_p, bool parentGoingAway)
{
  if (session_p->nextChild_p == nullptr) return;
  if (parentGoingAway) {
    // The subscriptions of the family are removed in one step under the mutex before the children
    // go one by one.
    _KORCLIENT_MUTEX_GUARD(sessionMutexOf(session_p));
    (void)_korClient_subscriptionStorage_removeSubsForSession(session_p, true);
  }
  // The head is read anew in each round, because the child just destroyed has been unlinked and
  // freed and its nextChild_p can no longer be followed. The loop ends since a child does not wait
  // for references and so leaves the list each time.
  for (;;) {
    _korClient_session_pt child_p;
    {
      _KORCLIENT_MUTEX_GUARD(sessionMutexOf(session_p));
      child_p = session_p->nextChild_p;
    }
    if (child_p == nullptr) break;
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Session '%s' being destroyed due to destruction of parent session '%s'",
                       child_p->debugName_a, session_p->debugName_a);
    (void)_korClient_doSessionDestroy(child_p); /* unlinks the child from the list */
  }
}

void _korClient_session_stubRxCallback(korClient_opaqueSession_pt opaqueSession_p, korClient_bufInfo_pt bufInfo_p,
                                       korClient_session_rxCallbackInfo_pt rxInfo_p, void *user_p)
{
  (void)opaqueSession_p;
  (void)bufInfo_p;
  (void)rxInfo_p;
  (void)user_p;
}

korClient_rxMsgCallback_returnCode_t _korClient_session_stubRxMsgCallback(korClient_opaqueSession_pt opaqueSession_p,
                                                                          korClient_opaqueMsg_pt msg_p, void *user_p)
{
  (void)opaqueSession_p;
  (void)msg_p;
  (void)user_p;
  return KORCLIENT_CALLBACK_OK;
}

void _korClient_session_stubEventCallback(korClient_opaqueSession_pt opaqueSession_p,
                                          korClient_session_eventCallbackInfo_pt eventInfo_p, void *user_p)
{
  (void)opaqueSession_p;
  (void)eventInfo_p;
  (void)user_p;
}

void _korClient_cleanUpConData(_korClient_session_pt session_p, _korClient_connectionData_pt conData_p)
{
  conData_p->state = _KORCLIENT_CHANNEL_STATE_IDLE;
  conData_p->reconnecting = false;
  {
    // Other threads add to this buffer and count its bytes under the same mutex. The lock is
    // dropped again before the transport is closed.
    _KORCLIENT_MUTEX_GUARD(sessionMutexOf(session_p));
    _korClient_freeTxBufferedData(&conData_p->txData);
  }
  // A zeroed parser has no session, which is the case for a connection whose parser was never set
  // up. The answer is kept in a local, since it is needed again after the reset and the close.
  const bool parserUsed = conData_p->parser.session_p != nullptr;
  if (parserUsed) _korClient_resetParse(&conData_p->parser);
  _korClient_transport_pt top_p = conData_p->transport_p;
  if (top_p != nullptr && top_p->methods.closeFunction_p != nullptr) {
    // Closing a connection that has already failed may store an error of its own; the one that led
    // here is kept.
    korClient_errorInfo_t saved = *korClient_getLastErrorInfo();
    (void)top_p->methods.closeFunction_p(top_p);
    _korClient_error_storeErrorInfo(&saved);
  }
  if (parserUsed) {
    (void)_korClient_cleanUpParse(&conData_p->parser);
    // Zeroed so that session_p reads as null and a second clean-up skips the parser.
    memset(&conData_p->parser, 0, sizeof(conData_p->parser));
  }
  /* the layers keep state across opens: the compression layer its streams, lock and condition
   * (the session's own receive buffer stays lent), the proxy layers their host-entry copies */
  _korClient_destroyZipStream(conData_p);
  _korClient_compression_cleanUp(&conData_p->transDataComp);
  // Only the counters go back to the start. Leftover bytes of the old connection would otherwise
  // be read as the beginning of a new stream.
  conData_p->transDataComp.rxData.bytesInBuf = 0;
  conData_p->transDataComp.rxData.readOffset = 0;
  _korClient_proxy_releaseHostCopy(&conData_p->transDataSOCKS5);
  _korClient_proxy_releaseHostCopy(&conData_p->transDataHttpC);
  _korClient_condition_destroyData(&conData_p->sendCond);
  if (conData_p->http_p != nullptr) {
    _korClient_http_cleanUpConnection(conData_p);
  }
  // Deleted only now, because the close above goes through the transport's own method table.
  _korClient_channel_deleteTransport(conData_p->transport_p);
  conData_p->transport_p = nullptr;
  free(conData_p->transDataSocket.connectAddrIter.list.addr_storage_a);
  conData_p->transDataSocket.connectAddrIter.list.addr_storage_a = nullptr;
  // The address list is reset together with its storage, so the size never speaks of freed memory.
  conData_p->transDataSocket.connectAddrIter.list.size = 0;
}

/* ==== disconnect ==== */

korClient_returnCode_t _korClient_doSessionDisconnect(_korClient_session_pt session_p)
{
  /* 1. what the transport could not take yet is reported, not silently dropped */
  reportUnsent(session_p, flushBeforeClose(session_p, "korClient_session_disconnect"), "disconnected");
  // The order matters: the flush above needs a connection, and the flows are told before the
  // connection is cleaned up here.
  _korClient_flow_sessionDisconnect(session_p);
  _korClient_cleanUpConnection(session_p, _KORCLIENT_SESSION_STATE_DISCONNECT, true);
  session_p->connectProps.vpnNameInUse_a[0] = '\0';
  // An application that waits for a cache answer gets an end to its request with the reason that
  // the session is not established.
  _korClient_session_completeAllCacheRequests(session_p, KORCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED);
  /* 2. */
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Session '%s', unblocking all blocked threads due to %s",
                     session_p->debugName_a, "korClient_session_disconnect");
  if (session_p->relPubFsm_p != nullptr) _korClient_pubFlow_unBlockAllThreads(session_p->relPubFsm_p);
  /* 3. */
  const char *why_p = "_korClient_unblockAllThreads";
  {
    // These waiters are released and not failed, since the conditions stay in use for a later
    // connect. connectDone is set under the same lock before they wake, so a thread waiting for
    // the connect finds it finished.
    _KORCLIENT_MUTEX_GUARD(sessionMutexOf(session_p));
    session_p->connectDone = true;
    _korClient_condition_releaseBlockedWaiters(&session_p->shared_p->connectBlock.condData, why_p);
    _korClient_condition_releaseBlockedWaiters(&session_p->pubData.sendCond, why_p);
    _korClient_condition_releaseBlockedWaiters(&session_p->subData.sendCond, why_p);
    _korClient_condition_releaseBlockedWaiters(&session_p->shared_p->cacheRequests.requestCond, why_p);
  }
  /* 4. */
  _korClient_cleanup_requestResponseExpected(session_p, false);
  endWaiters(&session_p->subscriptionStorage.subCond, false, why_p);
  session_p->actionsOnWritable = 0;
  if (session_p->relPubFsm_p != nullptr)
    (void)_korClient_pubFlow_handleEvent(session_p->relPubFsm_p, pubEvent_SessionDisconnect);
  // Back to the state that creation gave the session: it is not destroyed, only no longer
  // connected.
  session_p->sessionState = _KORCLIENT_SESSION_STATE_IDLE;
  /* 5. the children: accepted peers go, the others disconnect too */
  if (isTopLevel(session_p)) {
    _korClient_session_pt child_p;
    {
      _KORCLIENT_MUTEX_GUARD(sessionMutexOf(session_p));
      child_p = session_p->nextChild_p;
    }
    while (child_p != nullptr) {
      _korClient_session_pt next_p;
      {
        _KORCLIENT_MUTEX_GUARD(sessionMutexOf(session_p));
        // The successor is read before the child is handled, because an accepted peer is freed in
        // the branch below and its link with it.
        next_p = child_p->nextChild_p;
      }
      if (child_p->destroyOnFailure) {
        (void)_korClient_doSessionDestroy(child_p);
      } else {
        (void)_korClient_doSessionDisconnect(child_p);
        // The parent's counters are set to 0 below, so the child must not claim to be part of them
        // any longer. Otherwise its later teardown would subtract from a count that other children
        // have built up since.
        child_p->countedEstablishedInParent = false;
        child_p->reconnectingInParent = false;
      }
      child_p = next_p;
    }
    // Written once, after the loop, so changes that the disconnecting children made to these
    // counters on the way do not matter.
    session_p->childEstablishedCount = 0;
    session_p->childEstablishingCount = 0;
    session_p->IPCEstablishedCount = 0;
    session_p->childReconnectingCount = 0;
  }
  return KORCLIENT_OK;
}

} /* extern "C" */

/* ==== services to the wire format and the send path ==== */

extern "C" uint64_t _korClient_session_getRxSizeCeiling(const _korClient_session_t *session_p)
{
  // A configured size wins and is returned as it is, without the allowance for headers that the
  // other path adds. A null session or segment is accepted and leads to the default below.
  if (session_p != nullptr && session_p->shared_p != nullptr && session_p->shared_p->sessionProps.maxMsgSize != 0) {
    return session_p->shared_p->sessionProps.maxMsgSize;
  }
  uint64_t announced = 0;
  if (session_p != nullptr) {
    const _korClient_rtrCapabilities_t &caps = session_p->rtrCapabilities;
    // The larger of the two limits counts, since the caller does not say which kind of message
    // arrives. With the initial capabilities, 67108864 and 10000000, the first is taken and the
    // maximum header size is added to it.
    announced = caps.maxDirectMessageSize > caps.maxGdMessageSize ? caps.maxDirectMessageSize : caps.maxGdMessageSize;
  }
  // Reached with 0 if there is no session or if both limits are 0; the default keeps the ceiling
  // from shrinking to the header size alone.
  if (announced == 0) announced = _KORCLIENT_KWP_DEFAULT_MAX_MSG_SIZE;
  return announced + _KORCLIENT_KWP_MAX_HDR_SIZE;
}
