/*
 * korClientSessionShm.cpp: four services around a connection: the switch of a connection to a
 * peer process on the same host from TCP to shared memory; suspending and resuming the reading
 * of an established connection; handing the receive descriptor to an application that polls it
 * itself; and the descriptor callback of a listening session.
 */
#include <string.h>

#include "_korClientContext.h"
#include "_korClientFailure.h"
#include "_korClientSession.h"
#include "_korClientSharedMem.h"
#include "korClientSessionPending.h"

namespace {

// Gives log calls a string they can print with %s: a connection without a name yields "", since
// passing a null pointer to %s is undefined.
inline const char *connName(const _korClient_connectionData_t *conData_p)
{
  return conData_p->name_p != nullptr ? conData_p->name_p : "";
}

/* The connection that receives: subData when the session tunnels over two HTTP connections. */
inline _korClient_connectionData_pt rxConnOf(_korClient_session_pt session_p)
{
  // For a session that is not split, this is pubData itself, so callers that write both the
  // returned connection's state and pubData's state simply write the same field twice.
  return _korClient_session_isSplitHttp(session_p) ? &session_p->subData : &session_p->pubData;
}

// The range test comes first because curHost indexes connectAddr_a. A curHost of -1, or one equal
// to _KORCLIENT_MAX_HOSTS, answers false without touching the array.
inline bool hostIsHttp(_korClient_session_pt session_p)
{
  return session_p->curHost >= 0 && session_p->curHost < _KORCLIENT_MAX_HOSTS &&
         session_p->connectProps.connectAddr_a[session_p->curHost].httpOn;
}

} // namespace

/* ===================================================================================== */
/* ==== shared memory                                                                 ==== */
/* ===================================================================================== */

namespace {

/* The ring sizes of a connecting session: its socket buffer sizes, or these. */
constexpr uint32_t kDefaultShmTxSize = 90000;
constexpr uint32_t kDefaultShmRxSize = 150000;

/* Takes the connection's ring pair off the context's channels (nothing when it is not there);
 * the parent's count of shared-memory children drops once for the one time it was added. */
void removeShmChannel(_korClient_session_pt session_p)
{
  // May run twice for one connection, first from the failure path and later when the rings are
  // freed. shmChannelAdded is cleared before the parent's count drops, so the second run returns
  // early and the count falls by one, not two.
  _korClient_connectionData_pt conData_p = &session_p->pubData;
  _korClient_contextSharedMemDelChan(session_p->context_p, &conData_p->transDataSHM);
  if (!conData_p->shmChannelAdded) return;
  conData_p->shmChannelAdded = false;
  if (session_p->parent_p != nullptr) session_p->parent_p->IPCEstablishedCount.fetch_sub(1);
}

// Body of the command that _korClient_session_shmTransportFail posts. It runs later, from the
// command, and not inside the call that noticed the failure.
korClient_returnCode_t shmIpcFailedCmd(_korClient_session_pt session_p)
{
  return _korClient_shmIpcFailed(session_p);
}

} // namespace

// Creating side of the ring pair. The segment name is built from the context number and the
// context's name sequence number, then made specific by the session number and a fresh ring
// sequence number. _korClient_freeShmResources rebuilds the name from the same parts, so a change
// to the scheme must be made in both places.
extern "C" korClient_returnCode_t _korClient_session_createShmRings(_korClient_session_pt session_p)
{
  _korClient_context_pt context_p = session_p->context_p;
  // Has to succeed before the rings are allocated, because theSem_p and useSem from the context's
  // collection are handed to the allocation below.
  if (_korClient_contextAllocShmSemaphore(context_p) != KORCLIENT_OK) return KORCLIENT_FAIL;
  char base_a[_KORCLIENT_SHM_NAME_SIZE];
  _korClient_setTransportName(base_a, sizeof(base_a), context_p->contextNum, context_p->shmCollection.shmNameSeqNum, 0);
  const _korClient_session_props_t &props = session_p->shared_p->sessionProps;
  // Zero and negative settings both select the default, and the test precedes the cast so that a
  // negative value can't wrap to a huge unsigned size. A send buffer of 65536 gives a 65536-byte
  // transmit size; 0 or -1 gives 90000.
  const uint32_t txSize = props.socketSendBufSize > 0 ? (uint32_t)props.socketSendBufSize : kDefaultShmTxSize;
  const uint32_t rxSize = props.socketRcvBufSize > 0 ? (uint32_t)props.socketRcvBufSize : kDefaultShmRxSize;
  return _korClient_fifo_allocSharedMemBiDirFifo(
    session_p, base_a, session_p->sessionNum, _korClient_fifo_nextShmSeqNum(), true, &session_p->pubData.transDataSHM,
    txSize, rxSize, context_p->shmCollection.theSem_p, context_p->shmCollection.useSem);
}

// Attaching side: the name, session number and sequence number all come from what the peer
// reported in peerTransInfo, so that must be filled in before this call. The false argument marks
// this side as not the creator, and the sizes are passed as 0 because it requests none of its own.
extern "C" korClient_returnCode_t _korClient_session_attachShmRings(_korClient_session_pt session_p)
{
  _korClient_context_pt context_p = session_p->context_p;
  if (_korClient_contextAllocShmSemaphore(context_p) != KORCLIENT_OK) return KORCLIENT_FAIL;
  const _korClient_peerTransInfo_t &peer = session_p->peerTransInfo;
  return _korClient_fifo_allocSharedMemBiDirFifo(session_p, peer.transBaseName, peer.sessionNum, peer.seqNum, false,
                                                 &session_p->pubData.transDataSHM, 0, 0,
                                                 context_p->shmCollection.theSem_p, context_p->shmCollection.useSem);
}

// Having rings allocated is not enough to answer true. The connection's current transport must
// also work on transDataSHM, which is the case only after _korClient_finalizeChangeTransport has
// installed it. While TCP is still in place, transData_p points elsewhere and the result is false.
extern "C" bool _korClient_session_isOnShm(const _korClient_session_t *session_p)
{
  const _korClient_connectionData_t &pub = session_p->pubData;
  return pub.transport_p != nullptr && pub.transport_p->transData_p == (const void *)&pub.transDataSHM &&
         pub.transDataSHM.shmRef != -1;
}

extern "C" void _korClient_freeShmResources(_korClient_session_pt session_p)
{
  _korClient_fifo_biDir_t *pair_p = &session_p->pubData.transDataSHM;
  // Without a mapping there is nothing to release, which covers sessions that never left TCP. The
  // context is needed both for taking the channel off and for rebuilding the creator's name.
  if (pair_p->shmBase_p == nullptr || session_p->context_p == nullptr) return;
  // Must come before the rings are freed: the context's channel list is given the address of
  // transDataSHM, and it should not still hold a pair whose memory is gone.
  removeShmChannel(session_p);
  /* Only the side that created the segment removes its name; the attaching side, which checked
   * its peer and the object before it mapped it, only lets go of its mapping. */
  char base_a[_KORCLIENT_SHM_NAME_SIZE];
  if (pair_p->isCreator) {
    _korClient_context_pt context_p = session_p->context_p;
    // The base name is not stored with the pair, so it is computed again here. The ring sequence
    // number is different: a new one is drawn for each creation, so the value kept in the pair is
    // used.
    _korClient_setTransportName(base_a, sizeof(base_a), context_p->contextNum, context_p->shmCollection.shmNameSeqNum,
                                0);
    _korClient_fifo_freeSharedMemBiDirFifo(session_p, base_a, session_p->sessionNum, pair_p->shmNameSeqNum, pair_p);
  } else {
    const _korClient_peerTransInfo_t &peer = session_p->peerTransInfo;
    _korClient_fifo_freeSharedMemBiDirFifo(session_p, peer.transBaseName, peer.sessionNum, peer.seqNum, pair_p);
  }
}

// Handles a failure in two steps. The channel leaves the context at once, so the failed pair is no
// longer among its channels, while the state change and a possible destroy wait for the posted
// command. That keeps the session from being destroyed underneath the caller. The result only
// tells whether posting worked.
extern "C" korClient_returnCode_t _korClient_session_shmTransportFail(_korClient_session_pt session_p)
{
  removeShmChannel(session_p);
  return _korClient_postSessionFuncCmd(session_p->context_p, session_p->opaqueSession_p, shmIpcFailedCmd,
                                       _KORCLIENT_CMD_DELAYED, "_korClient_pubDataFdCallback");
}

extern "C" korClient_returnCode_t _korClient_shmIpcFailed(_korClient_session_pt session_p)
{
  // The failed state and the error text are both set before the session state is updated, so that
  // the update works from the failed channel and the error is already stored.
  session_p->pubData.state = _KORCLIENT_CHANNEL_STATE_FAILED;
  _korClient_error_storeSubCodeAndErrorString(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, "Session failed on shared memory");
  _korClient_updateSessionState(session_p);
  // Kept as the last use of session_p, since the session may no longer exist afterwards. The
  // return value is therefore a constant and not read from the session.
  if (session_p->destroyOnFailure) _korClient_doSessionDestroy(session_p);
  return KORCLIENT_OK;
}

// Replaces the TCP transport with the shared-memory one on the same connection. The rings in
// transDataSHM must already have been created or attached. Each step runs only if the one before
// it succeeded, and every failure ends in the common block at the bottom, which marks the channel
// failed.
extern "C" korClient_returnCode_t _korClient_finalizeChangeTransport(_korClient_session_pt session_p)
{
  _korClient_connectionData_pt conData_p = &session_p->pubData;
  _korClient_context_pt context_p = session_p->context_p;
  korClient_returnCode_t rc = KORCLIENT_FAIL;
  if (session_p->curProto != _KORCLIENT_TRANSPORT_PROTOCOL_SHM) {
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
      "Unknown transport protocol %d for session '%s' in _korClient_finalizeChangeTransport", (int)session_p->curProto,
      session_p->debugName_a);
  } else {
    // Set before the socket is closed, so that during the change the channel reads as switching
    // and not as established.
    conData_p->state = _KORCLIENT_CHANNEL_STATE_SWITCHING_TRANSPORTS;
    _korClient_transport_pt top_p = conData_p->transport_p;
    int fd = -1;
    // The descriptor is fetched only for the log line; a transport that cannot supply one is
    // closed just the same.
    if (top_p != nullptr && top_p->methods.tCntlFunction_p(top_p, _KORCLIENT_SOCKET_CMD_GET_FD, &fd) == KORCLIENT_OK &&
        fd != -1) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Activating transport %s for session '%s', closing fd %d",
                         _korClient_fifo_getTransportName(), session_p->debugName_a, fd);
    } else {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Activating transport %s for session '%s', closing unknown fd",
                         _korClient_fifo_getTransportName(), session_p->debugName_a);
    }
    // From here on there is no way back to TCP: if a later step fails, the session fails instead
    // of continuing on the old socket.
    if (top_p != nullptr) top_p->methods.closeFunction_p(top_p);
    rc = _korClient_channel_setTransport(&conData_p->transport_p, &_korClient_fifoFunctions,
                                         _korClient_pubDataFdCallback, session_p, &conData_p->transDataSHM,
                                         _korClient_fifo_getTransportName(), KORCLIENT_LOG_NOTICE);
    if (rc == KORCLIENT_OK) {
      // Read again because _korClient_channel_setTransport was given the address of transport_p
      // and has changed it; the earlier top_p is the closed TCP transport.
      top_p = conData_p->transport_p;
      rc = top_p->methods.openFunction_p(session_p, top_p, nullptr);
    }
    if (rc == KORCLIENT_OK) {
      // Runs after the new transport is open, so that the names are set with shared memory in
      // place, and before the context gets the channel.
      _korClient_setConDataNames(session_p);
      rc = _korClient_contextSharedMemAddChan(context_p, &conData_p->transDataSHM);
    }
    if (rc == KORCLIENT_OK) {
      // Flag and count change together, and only once the context has accepted the channel.
      // removeShmChannel relies on this: a set flag means exactly one increment is waiting to be
      // undone.
      conData_p->shmChannelAdded = true;
      if (session_p->parent_p != nullptr) session_p->parent_p->IPCEstablishedCount.fetch_add(1);
      return KORCLIENT_OK;
    }
  }
  // Reached by an unexpected protocol as well as by a failed step. Clearing fdRegisterable and
  // marking the channel failed come before the session state update, which then sees the final
  // values.
  conData_p->transDataSocket.fdRegisterable = false;
  conData_p->state = _KORCLIENT_CHANNEL_STATE_FAILED;
  _korClient_updateSessionState(session_p);
  return KORCLIENT_FAIL;
}

/* ===================================================================================== */
/* ==== suspend and resume                                                            ==== */
/* ===================================================================================== */

extern "C" korClient_returnCode_t _korClient_suspendConnection(_korClient_session_pt session_p)
{
  // On a split HTTP session this is subData, and the state is copied to pubData too, so both
  // connections show the same suspended or established state.
  _korClient_connectionData_pt rx_p = rxConnOf(session_p);
  _KORCLIENT_MUTEX_GUARD(&session_p->shared_p->sessionMutex);
  switch (rx_p->state) {
    // Suspending twice is harmless: the second call succeeds without unregistering again.
    case _KORCLIENT_CHANNEL_STATE_SUSPENDED:
      return KORCLIENT_OK;
    case _KORCLIENT_CHANNEL_STATE_ESTABLISHED: {
      // The state changes before the mutex is released, so a second caller arriving during the
      // unregister call finds SUSPENDED and returns instead of unregistering too.
      rx_p->state = _KORCLIENT_CHANNEL_STATE_SUSPENDED;
      session_p->pubData.state = _KORCLIENT_CHANNEL_STATE_SUSPENDED;
      _korClient_transport_pt top_p = rx_p->transport_p;
      // The transport is called without the session mutex held. top_p was copied beforehand, under
      // the lock.
      _KORCLIENT_MUTEX_UNLOCK(&session_p->shared_p->sessionMutex);
      korClient_returnCode_t rc = top_p != nullptr && top_p->methods.unregisterFunction_p != nullptr
                                    ? top_p->methods.unregisterFunction_p(session_p, top_p, KORCLIENT_FD_EVENT_READ)
                                    : KORCLIENT_FAIL;
      // Taken again for two reasons: the rollback below writes shared state, and the guard at the
      // top of the function expects to hold the mutex when it goes out of scope.
      _KORCLIENT_MUTEX_LOCK(&session_p->shared_p->sessionMutex);
      if (rc == KORCLIENT_OK) return KORCLIENT_OK;
      // Reading was not stopped, so the state is put back. Otherwise the session would claim to be
      // suspended while data still arrived.
      rx_p->state = _KORCLIENT_CHANNEL_STATE_ESTABLISHED;
      session_p->pubData.state = _KORCLIENT_CHANNEL_STATE_ESTABLISHED;
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INVALID_SESSION_OPERATION, KORCLIENT_LOG_WARNING,
                                  "Attempt to call _korClient_suspendConnection when channel '%s' does not support "
                                  "flow control",
                                  connName(rx_p));
    }
    // A channel in another state, such as one still connecting, is left alone. The caller gets OK,
    // so OK alone does not prove that the connection is suspended.
    default:
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                         "Attempt to call _korClient_suspendConnection when channel '%s' not established, current "
                         "session state = %s",
                         connName(rx_p), _korClient_getChannelStateString(rx_p->state));
      return KORCLIENT_OK;
  }
}

extern "C" korClient_returnCode_t _korClient_resumeConnection(_korClient_session_pt session_p)
{
  _korClient_connectionData_pt rx_p = rxConnOf(session_p);
  _korClient_transport_pt top_p;
  {
    // The inner block limits the lock to the state change and the copy of the transport pointer;
    // registration happens after it is released. A connection that isn't suspended returns here,
    // so reading is not registered a second time.
    _KORCLIENT_MUTEX_GUARD(&session_p->shared_p->sessionMutex);
    if (rx_p->state != _KORCLIENT_CHANNEL_STATE_SUSPENDED) return KORCLIENT_OK;
    rx_p->state = _KORCLIENT_CHANNEL_STATE_ESTABLISHED;
    session_p->pubData.state = _KORCLIENT_CHANNEL_STATE_ESTABLISHED;
    top_p = rx_p->transport_p;
  }
  /* RESUMEREAD: the loop calls the connection once even without new bytes, so that what
   * arrived while it was suspended is parsed now */
  return top_p->methods.registerFunction_p(session_p, top_p, KORCLIENT_FD_EVENT_READ | KORCLIENT_FD_EVENT_RESUMEREAD);
}

extern "C" bool _korClient_isConnectionSuspended(_korClient_session_pt session_p)
{
  return rxConnOf(session_p)->state == _KORCLIENT_CHANNEL_STATE_SUSPENDED;
}

extern "C" korClient_returnCode_t korClient_session_suspend(korClient_opaqueSession_pt opaqueSession_p)
{
  _korClient_session_pt session_p = _KORCLIENT_RESOLVE(_korClient_session_t, opaqueSession_p);
  if (session_p == nullptr) return KORCLIENT_FAIL;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "korClient_session_suspend called, session '%s'", session_p->debugName_a);
  return _korClient_suspendConnection(session_p);
}

extern "C" korClient_returnCode_t korClient_session_resume(korClient_opaqueSession_pt opaqueSession_p)
{
  _korClient_session_pt session_p = _KORCLIENT_RESOLVE(_korClient_session_t, opaqueSession_p);
  if (session_p == nullptr) return KORCLIENT_FAIL;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "korClient_session_resume called, session '%s'", session_p->debugName_a);
  return _korClient_resumeConnection(session_p);
}

/* ===================================================================================== */
/* ==== the application-polled descriptor                                             ==== */
/* ===================================================================================== */

extern "C" korClient_returnCode_t korClient_session_controlMessageReceiveFd(
  korClient_opaqueSession_pt opaqueSession_p, int *fd_p, korClient_context_fdCallbackFunc_t *callback_p, void **user_p)
{
  _korClient_session_pt session_p = _KORCLIENT_RESOLVE(_korClient_session_t, opaqueSession_p);
  if (session_p == nullptr) return KORCLIENT_FAIL;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "korClient_session_controlMessageReceiveFd called for session '%s'",
                     session_p->debugName_a);
  // Each output is reset as soon as its pointer has passed the check, so a later failure leaves
  // known values. With a null user_p, for example, the caller finds fd -1 and a null callback.
  if (fd_p == nullptr) return _KORCLIENT_FAIL_NULL("Null pointer to fd");
  *fd_p = -1;
  if (callback_p == nullptr) return _KORCLIENT_FAIL_NULL("Null pointer to callback pointer");
  *callback_p = nullptr;
  if (hostIsHttp(session_p)) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INVALID_SESSION_OPERATION, KORCLIENT_LOG_WARNING,
                                "korClient_session_controlMessageReceiveFd: not supported on http/ws session '%s' ",
                                session_p->debugName_a);
  }
  if (user_p == nullptr) return _KORCLIENT_FAIL_NULL("Null pointer to user pointer");
  *user_p = nullptr;
  // This case has its own code, NOT_READY, so the application can tell "try again once
  // established" from a call that fails for another reason.
  if (session_p->sessionState != _KORCLIENT_SESSION_STATE_ESTABLISHED) {
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED, KORCLIENT_LOG_NOTICE,
      "Session '%s' must be established before korClient_session_controlMessageReceiveFd can be called; currentstate "
      "= %s",
      session_p->debugName_a, _korClient_getSessionStateString(session_p->sessionState));
    return KORCLIENT_NOT_READY;
  }
  // returnedFd is -1 until a descriptor has been handed out. A second request is refused, as the
  // application already polls the first.
  if (session_p->returnedFd != -1) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_WARNING,
                                "korClient_session_controlMessageReceiveFd has previously been called for session '%s'",
                                session_p->debugName_a);
  }
  _korClient_transport_pt top_p = session_p->pubData.transport_p;
  int fd = -1;
  // Copied by value, because asking the transport for its descriptor may overwrite the stored
  // error. Putting the copy back keeps a failed probe from replacing what the application would
  // read as its last error.
  korClient_errorInfo_t saved = *korClient_getLastErrorInfo();
  if (top_p == nullptr || top_p->methods.tCntlFunction_p(top_p, _KORCLIENT_SOCKET_CMD_GET_FD, &fd) != KORCLIENT_OK) {
    // Covers a transport that wrote to fd and then reported failure, so that the single test below
    // is enough.
    fd = -1;
  }
  _korClient_error_storeErrorInfo(&saved);
  if (fd == -1) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INVALID_SESSION_OPERATION, KORCLIENT_LOG_WARNING,
                                "Session '%s' does not have a receive fd available in "
                                "korClient_session_controlMessageReceiveFd",
                                session_p->debugName_a);
  }
  *fd_p = fd;
  *callback_p = _korClient_appControlFdCallback;
  *user_p = session_p->opaqueSession_p;
  // Recorded before the unregister command is posted, so from this point further requests are
  // refused whatever that command returns.
  session_p->returnedFd = fd;
  // Takes the descriptor's read event away from the context's own loop, so that loop and
  // application don't both read the same socket. Only READ is named; write events are not part of
  // the request.
  return _korClient_postFdUnregCmd(session_p->context_p, fd, KORCLIENT_FD_EVENT_READ, nullptr, nullptr,
                                   _KORCLIENT_CMD_CONFIRMED, "korClient_session_controlMessageReceiveFd");
}

extern "C" void _korClient_appControlFdCallback(korClient_opaqueContext_pt opaqueContext_p, int fd,
                                                korClient_fdEvent_t events, void *user_p)
{
  // The application calls this from its own polling, so it can arrive when the library is not
  // initialised, and the session pointer must not be resolved then.
  if (!_korClient_isInitDone()) {
    _KORCLIENT_NOT_INITIALIZED();
    return;
  }
  // The application holds the opaque session pointer, while the two internal callbacks take the
  // session itself. Resolving here converts one to the other, and an event for a session that no
  // longer resolves is dropped.
  _korClient_session_pt session_p = _KORCLIENT_RESOLVE(_korClient_session_t, user_p);
  if (session_p == nullptr) return;
  if (session_p->pubData.state == _KORCLIENT_CHANNEL_STATE_LISTENING) {
    _korClient_listenFdCallback(opaqueContext_p, fd, events, session_p);
  } else {
    _korClient_pubDataFdCallback(opaqueContext_p, fd, events, session_p);
  }
}

/* ===================================================================================== */
/* ==== the listening socket                                                          ==== */
/* ===================================================================================== */

extern "C" void _korClient_listenFdCallback(korClient_opaqueContext_pt, int fd, korClient_fdEvent_t events,
                                            void *user_p)
{
  // A plain cast, so user_p must be the session pointer itself and not the opaque one;
  // _korClient_appControlFdCallback resolves it before calling.
  _korClient_session_pt session_p = (_korClient_session_pt)user_p;
  _korClient_connectionData_pt conData_p = _korClient_session_logFdEvent(session_p, &session_p->pubData, fd, events);
  // An event can be delivered after the channel has left the listening state. It is treated as a
  // transport failure and the descriptor is not read.
  if (conData_p->state != _KORCLIENT_CHANNEL_STATE_LISTENING) {
    _korClient_session_storeBadChannelState(session_p, conData_p);
    _korClient_session_transportFail(session_p);
    return;
  }
  if ((events & KORCLIENT_FD_EVENT_READ) != 0) {
    // The accept work sits behind a function pointer that may be unset. A missing function and a
    // nonzero result are handled alike: the transport fails, and the return skips the write
    // handling below.
    if (_korClient_listenFdCallbackImpl == nullptr || _korClient_listenFdCallbackImpl(session_p, fd) != 0) {
      _korClient_session_transportFail(session_p);
      return;
    }
  }
  if ((events & KORCLIENT_FD_EVENT_WRITE) != 0) {
    _korClient_transport_pt top_p = conData_p->transport_p;
    top_p->methods.unregisterFunction_p(session_p, top_p, KORCLIENT_FD_EVENT_ALL);
  }
}
