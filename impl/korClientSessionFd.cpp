/*
 * korClientSessionFd.cpp: the descriptor callbacks of a session's two connections. The event
 * loop (or, for shared memory, the shared-memory thread) calls them when the bottom layer of a
 * connection reports events; they act on the connection's channel state: complete the TCP
 * connect and start the login, read and parse (the parser hands every message to the receive
 * dispatch), write buffered transmit data when the socket is writable again, continue the
 * subscription reapply, and take the failure paths.
 *
 * The session mutex is held only around the write of buffered data: reading, parsing and the
 * application's receive callbacks run without it. A callback ends as soon as it has taken a
 * failure path, which may have destroyed the session.
 */
#include "_korClientCacheSession.h"
#include "_korClientFailure.h"
#include "_korClientHTTP.h"
#include "_korClientPubFlow.h"
#include "_korClientSession.h"
#include "_korClientTransactedSession.h"

namespace {

// Events arrive as a bit mask, so one call can carry several of these. Each is tested with &, and
// the order of the tests decides what is handled first: a call with both kRead and kError on
// pubData parses the data before it takes the error path.
constexpr korClient_fdEvent_t kRead = KORCLIENT_FD_EVENT_READ;
constexpr korClient_fdEvent_t kWrite = KORCLIENT_FD_EVENT_WRITE;
constexpr korClient_fdEvent_t kError = KORCLIENT_FD_EVENT_ERROR;

// The name goes to %s in log and error texts, where a null pointer would be undefined behaviour,
// so a connection without a name yields an empty string.
inline const char *connName(const _korClient_connectionData_t *conData_p)
{
  return conData_p->name_p != nullptr ? conData_p->name_p : "";
}

inline void unregisterAll(_korClient_session_pt session_p, _korClient_connectionData_pt conData_p)
{
  // Without a transport, or with one that has no unregister method, this does nothing, so the
  // callbacks can call it in the IDLE and FAILED states with no check of their own.
  _korClient_transport_pt top_p = conData_p->transport_p;
  if (top_p != nullptr && top_p->methods.unregisterFunction_p != nullptr) {
    top_p->methods.unregisterFunction_p(session_p, top_p, KORCLIENT_FD_EVENT_ALL);
  }
}

inline void unregisterWrite(_korClient_session_pt session_p, _korClient_connectionData_pt conData_p)
{
  // Only the write interest goes; read and error events keep coming. It is called once the TCP
  // connect has completed, because a connected socket tends to stay writable and would keep
  // causing callbacks with nothing to write.
  _korClient_transport_pt top_p = conData_p->transport_p;
  if (top_p != nullptr && top_p->methods.unregisterFunction_p != nullptr) {
    top_p->methods.unregisterFunction_p(session_p, top_p, kWrite);
  }
}

/* Nothing waits to be written on the connection (senders add to it under the session mutex). */
inline bool drained(_korClient_session_pt session_p, _korClient_connectionData_pt conData_p)
{
  // The guard covers both tests, so they describe the same moment. The framing may hold output of
  // its own, so bytesInBuf being 0 is not enough. The answer can be out of date as soon as the
  // guard is released, since a sender may add data then.
  _KORCLIENT_MUTEX_GUARD(&session_p->shared_p->sessionMutex);
  return conData_p->txData.bytesInBuf == 0 && !_korClient_conn_framing(conData_p)->hasPendingTx_p(conData_p);
}

/* Writes buffered data under the session mutex; the result of the write. */
korClient_returnCode_t flushBuffered(_korClient_session_pt session_p, _korClient_connectionData_pt conData_p)
{
  // The guard ends with this function, so callers raise events and take failure paths without the
  // mutex. KORCLIENT_OK says only that the write did not fail, not that the buffer is empty;
  // callers that need to know that ask drained() afterwards.
  _KORCLIENT_MUTEX_GUARD(&session_p->shared_p->sessionMutex);
  return _korClient_sendBufferedDataNonBlocking(session_p, conData_p, true) == 0 ? KORCLIENT_OK : KORCLIENT_FAIL;
}

/* CAN_SEND once, when a sender asked for it and everything has been written. */
void raiseCanSendIfAsked(_korClient_session_pt session_p)
{
  // fetch_and clears the bit and returns the old flags in one atomic step, so if two threads get
  // here together only one sees the bit set and raises the event. The other flags survive.
  // Clearing comes before the event, so a request made from within the application's callback sets
  // the bit anew and is not lost.
  if ((session_p->actionsOnWritable.fetch_and(~_KORCLIENT_SESSION_ON_WRITABLE_CAN_SEND) &
       _KORCLIENT_SESSION_ON_WRITABLE_CAN_SEND) != 0) {
    _korClient_sendSessionEvent(session_p, KORCLIENT_SESSION_EVENT_CAN_SEND, 0, "", nullptr);
  }
}

/* Reads and parses; false when the callback must end (the failure path was taken). */
bool readConnection(_korClient_session_pt session_p, _korClient_connectionData_pt conData_p, bool isPubData)
{
  korClient_returnCode_t rc = _korClient_readAndParse(conData_p);
  if (rc == KORCLIENT_OK) return true;
  // KORCLIENT_OK here means the connection is to be reconnected, so the session is not failed. The
  // result is still false, because the remaining event bits belong to the connection that has just
  // broken.
  if (_korClient_checkIfShouldReconnectTransport(conData_p, rc) == KORCLIENT_OK) return false;
  if (isPubData) {
    _korClient_session_transportFail(session_p);
  } else {
    _korClient_checkForLoginProtocolError(conData_p);
    conData_p->transDataSocket.fdRegisterable = false;
    conData_p->state = _KORCLIENT_CHANNEL_STATE_FAILED;
    _korClient_updateSessionState(session_p);
  }
  return false;
}

/* The read and error events of pubData; false when the callback must end. */
bool pubDataReadOrError(_korClient_session_pt session_p, korClient_fdEvent_t events, korClient_log_level_t errorLevel)
{
  // Reading comes before the error test so that data the peer sent before the connection broke
  // still reaches the parser. If reading fails, the error bit is not looked at.
  if ((events & kRead) != 0 && !readConnection(session_p, &session_p->pubData, true)) return false;
  if ((events & kError) != 0) {
    // The log line reads the session's name and network information, so it has to come before
    // transportFail. The level is the caller's choice: NOTICE for an established connection, INFO
    // for one still coming up.
    _KORCLIENT_LOG_SDK(errorLevel, "Session '%s' error on transport connection, %s", session_p->debugName_a,
                       _korClient_getNetworkInfoString(session_p));
    _korClient_session_transportFail(session_p);
    return false;
  }
  return true;
}

/* pubData established (or suspended). */
void pubDataEstablished(_korClient_session_pt session_p, korClient_fdEvent_t events)
{
  _korClient_connectionData_pt conData_p = &session_p->pubData;
  if (!pubDataReadOrError(session_p, events, KORCLIENT_LOG_NOTICE) || (events & kWrite) == 0) return;
  // During a reconnect, a write event is taken as the sign that the new transport connection is
  // up, so it completes the reconnect and buffered data is not flushed in this call.
  if (conData_p->reconnecting) {
    if (_korClient_transportReconnected(conData_p) != KORCLIENT_OK) _korClient_session_transportFail(session_p);
    return;
  }
  // The result is kept and acted on at the very end: transportFail may destroy the session, which
  // the steps in between still use.
  korClient_returnCode_t rc = flushBuffered(session_p, conData_p);
  // After a partial write the flags stay set, and a later write event that finds everything
  // written acts on them.
  if (drained(session_p, conData_p)) {
    raiseCanSendIfAsked(session_p);
    // This test leaves the bit set, unlike the one for CAN_SEND, which clears it.
    if ((session_p->actionsOnWritable & _KORCLIENT_SESSION_ON_WRITABLE_CACHE_REQUESTS) != 0) {
      _korClient_session_unBlockCacheIo(session_p);
    }
  }
  // The publishers hear of each write event that gets this far, even if data is still buffered;
  // they do not depend on the drained() test above.
  _korClient_pubFlow_handleEvent(session_p->relPubFsm_p, pubEvent_Writeable);
  _korClient_notifyAllTrPublishers(session_p, (int)pubEvent_Writeable);
  if (rc != KORCLIENT_OK) _korClient_session_transportFail(session_p);
}

/* pubData on its way up (HTTP set-up, login, handshake, reapply, a peer's login). */
void pubDataConnecting(_korClient_session_pt session_p, korClient_fdEvent_t events)
{
  _korClient_connectionData_pt conData_p = &session_p->pubData;
  if (!pubDataReadOrError(session_p, events, KORCLIENT_LOG_INFO)) return;
  if ((events & kWrite) != 0) {
    // Unlike in the established state, a successful reconnect does not end the callback: control
    // goes on to the login check at the end.
    if (conData_p->reconnecting) {
      if (_korClient_transportReconnected(conData_p) != KORCLIENT_OK) {
        _korClient_session_transportFail(session_p);
        return;
      }
    } else {
      korClient_returnCode_t rc = flushBuffered(session_p, conData_p);
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                         "_korClient_sendBufferedDataNonBlocking() in state %s due to write event, rc = %s",
                         _korClient_getChannelStateString(conData_p->state), korClient_returnCodeToString(rc));
      if (rc != KORCLIENT_OK) {
        _korClient_session_transportFail(session_p);
        return;
      }
      // Subscriptions are reapplied in portions, the next one on a write event after the flush has
      // succeeded. Only -1 is a failure; with other results the callback carries on.
      if (conData_p->state == _KORCLIENT_CHANNEL_STATE_ADD_SUBSCRIPTIONS &&
          _korClient_doMoreSubscriptionReapply(session_p, conData_p) == -1) {
        _korClient_session_transportFail(session_p);
        return;
      }
    }
  }
  /* the router has answered the transport session's create (or the upgrade): the login goes */
  if (conData_p->state == _KORCLIENT_CHANNEL_STATE_ESTABLISH_HTTP && session_p->http_p != nullptr &&
      session_p->http_p->sid_u != 0 && _korClient_pubDataSendLogin(session_p) != KORCLIENT_OK) {
    // The condition is tested after reads as well as writes, because parsing the router's answer
    // can be what makes sid_u nonzero. While sid_u is 0 the callback simply ends and a later event
    // tests it again.
    _korClient_session_transportFail(session_p);
  }
}

} // namespace

// Hands conData_p back unchanged, so a callback can log the event and pick its connection in a
// single expression.
extern "C" _korClient_connectionData_pt _korClient_session_logFdEvent(_korClient_session_pt session_p,
                                                                      _korClient_connectionData_pt conData_p, int fd,
                                                                      korClient_fdEvent_t events)
{
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Fd %d event(s) %x received in %s state %s for session '%s'", fd,
                     (unsigned)events, connName(conData_p), _korClient_getChannelStateString(conData_p->state),
                     session_p->debugName_a);
  return conData_p;
}

extern "C" void _korClient_session_storeBadChannelState(_korClient_session_pt session_p,
                                                        _korClient_connectionData_pt conData_p)
{
  // This only records the error. The channel state stays as it is, and the caller takes its own
  // failure path: transportFail for pubData, the FAILED state for subData.
  _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                              "Bad %s state of %d for session '%s'", connName(conData_p),
                                              (int)conData_p->state, session_p->debugName_a);
}

extern "C" void _korClient_pubDataFdCallback(korClient_opaqueContext_pt, int fd, korClient_fdEvent_t events,
                                             void *user_p)
{
  // The registered user pointer is the session itself and is used without a check, so this
  // callback must not run once the session has been freed.
  _korClient_session_pt session_p = (_korClient_session_pt)user_p;
  _korClient_connectionData_pt conData_p = _korClient_session_logFdEvent(session_p, &session_p->pubData, fd, events);
  switch (conData_p->state) {
    case _KORCLIENT_CHANNEL_STATE_IDLE:
      unregisterAll(session_p, conData_p);
      return;
    case _KORCLIENT_CHANNEL_STATE_CONNECT_TCP:
      // The error is tested before writability because a failed connect can report both at once;
      // with kError and kWrite together the session must fail, not start a login.
      if ((events & kError) != 0) {
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "Session '%s' error attempting transport connection, %s",
                           session_p->debugName_a, _korClient_getNetworkInfoString(session_p));
        _korClient_session_transportFail(session_p);
        return;
      }
      if ((events & kWrite) != 0) {
        // The write interest is dropped before the login starts; in the reverse order, an interest
        // registered by the login would be cancelled again.
        unregisterWrite(session_p, conData_p);
        _korClient_session_startLogin(session_p);
      }
      return;
    case _KORCLIENT_CHANNEL_STATE_ESTABLISHED:
    case _KORCLIENT_CHANNEL_STATE_SUSPENDED:
      pubDataEstablished(session_p, events);
      return;
    case _KORCLIENT_CHANNEL_STATE_FAILED:
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Session '%s' shut down due to error", session_p->debugName_a);
      unregisterAll(session_p, conData_p);
      _korClient_session_transportFail(session_p);
      return;
    case _KORCLIENT_CHANNEL_STATE_DISCONNECT:
      return;
    case _KORCLIENT_CHANNEL_STATE_SWITCHING_TRANSPORTS:
      // The event bits are not examined here: whichever event arrives moves the channel on to the
      // subscription reapply, and later events are handled by pubDataConnecting.
      conData_p->state = _KORCLIENT_CHANNEL_STATE_ADD_SUBSCRIPTIONS;
      _korClient_updateSessionState(session_p);
      return;
    case _KORCLIENT_CHANNEL_STATE_ESTABLISH_HTTP:
    case _KORCLIENT_CHANNEL_STATE_LOGIN:
    case _KORCLIENT_CHANNEL_STATE_ADD_SUBSCRIPTIONS:
    case _KORCLIENT_CHANNEL_STATE_PUB_AD_HANDSHAKE:
    case _KORCLIENT_CHANNEL_STATE_WAIT_FOR_LOGIN:
      pubDataConnecting(session_p, events);
      return;
    case _KORCLIENT_CHANNEL_STATE_LISTENING:
    default:
      _korClient_session_storeBadChannelState(session_p, conData_p);
      _korClient_session_transportFail(session_p);
      return;
  }
}

extern "C" void _korClient_subDataFdCallback(korClient_opaqueContext_pt, int fd, korClient_fdEvent_t events,
                                             void *user_p)
{
  _korClient_session_pt session_p = (_korClient_session_pt)user_p;
  _korClient_connectionData_pt conData_p = _korClient_session_logFdEvent(session_p, &session_p->subData, fd, events);
  // Failures of subData set this flag and break to the common block at the end, instead of calling
  // transportFail as pubData does. Paths that end well return or leave it false.
  bool fail = false;
  switch (conData_p->state) {
    case _KORCLIENT_CHANNEL_STATE_IDLE:
      unregisterAll(session_p, conData_p);
      return;
    case _KORCLIENT_CHANNEL_STATE_DISCONNECT:
      return;
    case _KORCLIENT_CHANNEL_STATE_CONNECT_TCP:
      if ((events & kError) != 0) {
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "Session '%s' error attempting transport connection, %s",
                           session_p->debugName_a, _korClient_getNetworkInfoString(session_p));
        fail = true;
        break;
      }
      if ((events & kWrite) == 0) return;
      unregisterWrite(session_p, conData_p);
      /* the receive side of the transport session: it asks the router for data */
      if (_korClient_http_initConnection(session_p, conData_p) != KORCLIENT_OK ||
          _korClient_http_startConnection(session_p, conData_p) != KORCLIENT_OK) {
        fail = true;
        break;
      }
      // The state is set first because updateSessionState works from the channel states. Read
      // interest is registered only when that call returns 0; otherwise the channel goes to FAILED
      // below.
      conData_p->state = _KORCLIENT_CHANNEL_STATE_ESTABLISHED;
      if (_korClient_updateSessionState(session_p) == 0) {
        _korClient_transport_pt top_p = conData_p->transport_p;
        top_p->methods.registerFunction_p(session_p, top_p, kRead);
        return;
      }
      fail = true;
      break;
    case _KORCLIENT_CHANNEL_STATE_LOGIN:
    case _KORCLIENT_CHANNEL_STATE_ESTABLISHED:
    case _KORCLIENT_CHANNEL_STATE_SUSPENDED:
      // A successful read ends the callback, so a call with both kRead and kWrite only reads, and
      // buffered data waits for another write event.
      if ((events & kRead) != 0) {
        korClient_returnCode_t rc = _korClient_readAndParse(conData_p);
        if (rc == KORCLIENT_OK) return;
        if (_korClient_checkIfShouldReconnectTransport(conData_p, rc) == KORCLIENT_OK) return;
        fail = true;
        break;
      }
      if ((events & kWrite) != 0) {
        if (conData_p->reconnecting) {
          fail = _korClient_transportReconnected(conData_p) != KORCLIENT_OK;
        } else {
          fail = flushBuffered(session_p, conData_p) != KORCLIENT_OK;
          // CAN_SEND is held back during LOGIN, even with everything written. The && order also
          // means drained() takes the mutex only after a successful flush outside LOGIN.
          if (!fail && conData_p->state != _KORCLIENT_CHANNEL_STATE_LOGIN && drained(session_p, conData_p)) {
            raiseCanSendIfAsked(session_p);
          }
        }
      }
      break;
    case _KORCLIENT_CHANNEL_STATE_FAILED:
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Session '%s' shut down due to error", session_p->debugName_a);
      unregisterAll(session_p, conData_p);
      fail = true;
      break;
    default:
      _korClient_session_storeBadChannelState(session_p, conData_p);
      fail = true;
      break;
  }
  if (fail) {
    // This runs before the state is overwritten, so it still sees the state in which the
    // connection failed. The session state is recomputed last, once the channel is marked FAILED.
    _korClient_checkForLoginProtocolError(conData_p);
    conData_p->transDataSocket.fdRegisterable = false;
    conData_p->state = _KORCLIENT_CHANNEL_STATE_FAILED;
    _korClient_updateSessionState(session_p);
  }
}
