/*
 * korClientSessionConnect.cpp: the connection engine of a session: the session state machine
 * (derived from the channel states of its connections), the tear-down of a session's
 * connections, the failure command any thread uses to fail a connection, connect and the host
 * walk with its retries and waits, the building of a connection's transport chain, the login
 * step, disconnect, keep-alive, the transport-failure path and the web-protocol downgrade.
 *
 * Everything here runs on the context thread, except korClient_session_connect and
 * korClient_session_disconnect (application threads; they hand their work over as commands)
 * and _korClient_sendSessionFailCmd (any thread). The session mutex is taken only for the
 * stores that application threads read (session state, connectDone) and while waiters are
 * released; it is never held across a call into flows, the publisher, the host walk or an
 * event callback.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "_korClientCacheSession.h"
#include "_korClientCondition.h"
#include "_korClientContext.h"
#include "_korClientFailure.h"
#include "_korClientFlow.h"
#include "_korClientHTTP.h"
#include "_korClientKwp.h"
#include "_korClientPubFlow.h"
#include "_korClientSession.h"
#include "_korClientSubscription.h"
#include "_korClientTransactedSession.h"
#include "_korClientTransportTcp.h"
#include "korClientSessionPending.h"

namespace {

// Marks a timer field as not running. The callbacks of one-shot timers store this value
// themselves, so that a later stopTimer on the same field does nothing.
constexpr korClient_context_timerId_t kNoTimer = KORCLIENT_CONTEXT_TIMER_ID_INVALID;
// Used in place of the configured interval when that is zero or negative but the keep-alive must
// still run, which is the case for HTTP with separate send and receive connections.
constexpr int kDefaultKeepAliveMs = 3000;
// Size of the stack buffers that hold the text of _korClient_formatConnectInfo. A longer text is
// cut at 255 characters, because _korClient_session_appendText stops at the end of the buffer.
constexpr size_t kConnectInfoSize = 256;

// The mutex lives in the shared block, so a parent and its children lock the same one. Code that
// holds it must not call a helper that takes it again, such as setSessionState, setCurHost or
// storeConnectError.
inline _korClient_mutex_pt mutexOf(_korClient_session_pt session_p)
{
  return &session_p->shared_p->sessionMutex;
}

// The properties are also in the shared block. A change made through one session, for example to
// transportProtocolInUse or transportProtocolIndexLastOk, is seen by the whole family.
inline _korClient_session_props_t &propsOf(_korClient_session_pt session_p)
{
  return session_p->shared_p->sessionProps;
}

/* The reason a connect ended is shared by every session of the family and by the application
 * threads waiting in a connect, which write it too when their wait fails: it is read and written
 * under the session mutex. */
inline korClient_errorInfo_t connectErrorOf(_korClient_session_pt session_p)
{
  _KORCLIENT_MUTEX_GUARD(mutexOf(session_p));
  return session_p->shared_p->connectBlock.errorInfo;
}

// Copies the calling thread's last error into the shared connect block. The caller must therefore
// still have the real reason as its last error; a call in between that stores another error would
// change what the application is told.
inline void storeConnectError(_korClient_session_pt session_p)
{
  _KORCLIENT_MUTEX_GUARD(mutexOf(session_p));
  session_p->shared_p->connectBlock.errorInfo = *korClient_getLastErrorInfo();
}

inline korClient_opaqueContext_pt contextHandle(_korClient_session_pt session_p)
{
  return session_p->context_p->opaqueContext_p;
}

// A connection has no name until _korClient_setConDataNames has run, and a null pointer must not
// reach a %s in a log format.
inline const char *connName(const _korClient_connectionData_t *conData_p)
{
  return conData_p->name_p != nullptr ? conData_p->name_p : "";
}

/* The current host entry, or NULL. */
inline _korClient_sockAddr_t *curHostOf(_korClient_session_pt session_p)
{
  // curHost is -1 before the first host of a pass and while the walk waits between passes, so
  // callers have to handle a null result.
  if (session_p->curHost < 0 || session_p->curHost >= _KORCLIENT_MAX_HOSTS) return nullptr;
  return &session_p->connectProps.connectAddr_a[session_p->curHost];
}

inline bool hostIsHttp(_korClient_session_pt session_p)
{
  const _korClient_sockAddr_t *host_p = curHostOf(session_p);
  return host_p != nullptr && host_p->httpOn;
}

// Resets the field whether or not a timer was running, so the call can be repeated in clean-up
// paths that overlap.
void stopTimer(_korClient_session_pt session_p, korClient_context_timerId_t *id_p)
{
  if (*id_p != kNoTimer) korClient_context_stopTimer(contextHandle(session_p), id_p);
  *id_p = kNoTimer;
}

// The timer's id is written through id_p, which points into the session, so that the clean-up can
// find and stop the timer. The duration is cast to unsigned, so a negative ms would become a very
// long one.
korClient_returnCode_t startTimer(_korClient_session_pt session_p, korClient_context_timerMode_t mode, int ms,
                                  korClient_context_timerCallbackFunc_t callback_p, void *user_p,
                                  korClient_context_timerId_t *id_p)
{
  return korClient_context_startTimer(contextHandle(session_p), mode, (korClient_uint32_t)ms, callback_p, user_p, id_p);
}

/* The last error's text, copied before a network text reuses the scratch buffer. */
struct LastErrorText {
  char text[KORCLIENT_ERRORINFO_STR_SIZE];
  LastErrorText() { snprintf(text, sizeof(text), "%s", korClient_getLastErrorInfo()->errorStr); }
};

/* The session whose connectDone a blocking connect waits for: the parent of a child. */
inline _korClient_session_pt anchorOf(_korClient_session_pt session_p)
{
  return session_p->parent_p != nullptr ? session_p->parent_p : session_p;
}

/* The host walk moves curHost under the session mutex: a blocked sender reads it there. */
inline void setCurHost(_korClient_session_pt session_p, int curHost)
{
  _KORCLIENT_MUTEX_GUARD(mutexOf(session_p));
  session_p->curHost = curHost;
}

// Bars the socket from being registered for events again and marks the channel FAILED. It does
// nothing more: the session reacts when _korClient_updateSessionState next looks at the channel
// state. It takes no mutex itself; the failure command, which may run on any thread, calls it with
// the session mutex held.
inline void markFailed(_korClient_connectionData_pt conData_p)
{
  conData_p->transDataSocket.fdRegisterable = false;
  conData_p->state = _KORCLIENT_CHANNEL_STATE_FAILED;
}

/* Releases a blocking connect: the attempt has reached an end. */
void connectEnded(_korClient_session_pt session_p)
{
  // The flag is set on the parent, while the condition lies in the block shared by the family.
  // Setting the flag and waking the waiters under one hold of the mutex keeps a waiter from seeing
  // one without the other.
  _korClient_session_pt anchor_p = anchorOf(session_p);
  _KORCLIENT_MUTEX_GUARD(mutexOf(session_p));
  anchor_p->connectDone = true;
  _korClient_condition_releaseBlockedWaiters(&session_p->shared_p->connectBlock.condData,
                                             "_korClient_updateSessionState");
}

// Application threads read the state under the session mutex, so it is stored there. The function
// locks for itself and must not be called with the mutex held.
void setSessionState(_korClient_session_pt session_p, _korClient_sessionState_t state)
{
  _KORCLIENT_MUTEX_GUARD(mutexOf(session_p));
  session_p->sessionState = state;
}

void resetDebugName(_korClient_session_pt session_p)
{
  _korClient_setSessionDebugName(session_p, propsOf(session_p).vpnName_a);
}

/* The up event: UP_NOTICE after a first connect, RECONNECTED_NOTICE after a reconnect. */
void raiseUpEvent(_korClient_session_pt session_p, _korClient_sessionState_t oldState)
{
  // The function's address is tested first, so the steps below serve a program in which it is
  // absent. They pick the event from the state the session had before it came up, which is why the
  // caller passes oldState and not the current state.
  if (_korClient_sendSessionUpEvent != nullptr) {
    _korClient_sendSessionUpEvent(session_p, oldState);
    return;
  }
  char info_a[kConnectInfoSize];
  _korClient_formatConnectInfo(session_p, info_a, sizeof(info_a), oldState);
  _korClient_sendSessionEvent(session_p,
                              oldState == _KORCLIENT_SESSION_STATE_CONNECT ? KORCLIENT_SESSION_EVENT_UP_NOTICE
                                                                           : KORCLIENT_SESSION_EVENT_RECONNECTED_NOTICE,
                              0, info_a, nullptr);
  // The event has now gone out, so a delay that sessionCameUp may have requested for unbound
  // transacted sessions is over.
  session_p->delaySessionUpEvent = false;
}

} // namespace

/* ===================================================================================== */
/* ==== small services                                                                ==== */
/* ===================================================================================== */

extern "C" void _korClient_session_appendText(char *buf_p, size_t size, size_t *len_p, const char *format_p, ...)
{
  // Appends at *len_p and keeps *len_p below size, so calls can be chained without checks by the
  // caller. With room for nothing but the terminating zero the call leaves the text as it is.
  if (*len_p + 1 >= size) return;
  va_list ap;
  va_start(ap, format_p);
  int n = vsnprintf(buf_p + *len_p, size - *len_p, format_p, ap);
  va_end(ap);
  // vsnprintf returns the length the full text would have had. With size 10 and *len_p 6 there are
  // 4 bytes left: a text of 3 gives length 9, and a text of 20 is cut and also gives 9, which is
  // size - 1. A negative result leaves the length unchanged.
  if (n > 0) *len_p = (size_t)n >= size - *len_p ? size - 1 : *len_p + (size_t)n;
}

// True when the session needs two connections: pubData to send and subData to receive. That holds
// for a web host under the HTTP protocols, but not under WebSocket, where one connection carries
// both directions. The state machine, the login and the keep-alive default depend on this answer.
extern "C" bool _korClient_session_isSplitHttp(const _korClient_session_t *session_p)
{
  if (session_p->curHost < 0 || session_p->curHost >= _KORCLIENT_MAX_HOSTS) return false;
  return session_p->connectProps.connectAddr_a[session_p->curHost].httpOn &&
         session_p->shared_p->sessionProps.transportProtocolInUse != _KORCLIENT_WEB_TRANSPORT_PROTOCOL_WS_BINARY;
}

// Chooses the names used in logs from the host entry, its TLS flag and the web protocol in use.
// The names are string literals, so nobody frees them. It has to run again when the protocol
// changes, or the logs would show the earlier one.
extern "C" void _korClient_setConDataNames(_korClient_session_pt session_p)
{
  // Before a host is chosen curHost is -1; the first entry then supplies the names.
  const int index = session_p->curHost >= 0 ? session_p->curHost : 0;
  const _korClient_sockAddr_t *host_p = &session_p->connectProps.connectAddr_a[index];
  const bool ssl = host_p->sslOn;
  const char *pub_p;
  // Stays in place for every transport that uses one connection for both directions; the two HTTP
  // protocols replace it.
  const char *sub_p = "unused";
  if (host_p->httpOn) {
    switch (propsOf(session_p).transportProtocolInUse) {
      case _KORCLIENT_WEB_TRANSPORT_PROTOCOL_HTTP_BINARY_STREAMING:
        pub_p = ssl ? "https_binary_streaming_Tx" : "http_binary_streaming_Tx";
        sub_p = ssl ? "https_binary_streaming_Rx" : "http_binary_streaming_Rx";
        break;
      case _KORCLIENT_WEB_TRANSPORT_PROTOCOL_HTTP_BINARY:
        pub_p = ssl ? "https_binary_Tx" : "http_binary_Tx";
        sub_p = ssl ? "https_binary_Rx" : "http_binary_Rx";
        break;
      default:
        pub_p = ssl ? "wss_binary_TxRx" : "ws_binary_TxRx";
        break;
    }
  } else if (host_p->transProto == _KORCLIENT_TRANSPORT_PROTOCOL_SHM) {
    pub_p = ssl ? "shms_TxRx" : "shm_TxRx";
  } else if (host_p->transProto == _KORCLIENT_TRANSPORT_PROTOCOL_TCP_LISTEN) {
    pub_p = ssl ? "listens" : "listen";
  } else {
    pub_p = ssl ? "tcps_TxRx" : "tcp_TxRx";
  }
  session_p->pubData.name_p = pub_p;
  session_p->subData.name_p = sub_p;
}

// Builds the text that describes the current host and how far the walk has got. sessionState
// selects the wording: CONNECT counts against connectRetries, another state against
// reconnectRetries. The caller passes it because the session's own state may have moved on, as
// when the up event is raised.
extern "C" void _korClient_formatConnectInfo(_korClient_session_pt session_p, char *buf_p, size_t bufSize,
                                             _korClient_sessionState_t sessionState)
{
  if (buf_p == nullptr || bufSize == 0) return;
  buf_p[0] = '\0';
  size_t len = 0;
  const _korClient_session_connectProps_t &cp = session_p->connectProps;
  const _korClient_session_props_t &props = propsOf(session_p);
  const _korClient_sockAddr_t *host_p = curHostOf(session_p);
  char addr_a[65];
  addr_a[0] = '\0';
  if (host_p != nullptr && host_p->transProto != _KORCLIENT_TRANSPORT_PROTOCOL_NULL) {
    int added = 0;
    // This text is also built while a failure is being handled. Formatting the address may store
    // an error of its own, so the thread's last error is put back afterwards.
    korClient_errorInfo_t saved = *korClient_getLastErrorInfo();
    if (_korClient_getSockAddrAsString(host_p, addr_a, sizeof(addr_a), &added) != KORCLIENT_OK) addr_a[0] = '\0';
    _korClient_error_storeErrorInfo(&saved);
  }
  // Without a host list there are no attempts to count, so the address alone is given.
  if (cp.numHosts < 1) {
    _korClient_session_appendText(buf_p, bufSize, &len, "remote %s", addr_a);
    return;
  }
  if (host_p == nullptr) {
    _korClient_session_appendText(buf_p, bufSize, &len, "host '%s', %s", "unknown: curHost=-1", addr_a);
  } else {
    /* the proxy's user information never reaches a text */
    _korClient_maskedHostEntry entry(host_p->host_p != nullptr ? host_p->host_p : "");
    _korClient_session_appendText(buf_p, bufSize, &len, "host '%s', %s", entry.text, addr_a);
  }
  _korClient_session_appendText(buf_p, bufSize, &len, " (host %d of %d)", session_p->curHost + 1, cp.numHosts);
  // The countdown starts at connectRetriesPerHost and falls by one for each retry. With 2 retries
  // it runs 2, 1, 0, which prints as attempt 1, 2 and 3 of 3.
  _korClient_session_appendText(buf_p, bufSize, &len, " (host connection attempt %d of %d)",
                                props.connectRetriesPerHost - session_p->hostConnectCountdown + 1,
                                props.connectRetriesPerHost + 1);
  if (sessionState == _KORCLIENT_SESSION_STATE_CONNECT) {
    // The countdown starts at connectRetries + 1. With connectRetries 3 it starts at 4, and 3 + 1
    // - 4 + 1 gives attempt 1 of 4; after one full pass over the hosts it is 3, which gives
    // attempt 2.
    _korClient_session_appendText(buf_p, bufSize, &len, " (total connection attempt %d of %d)",
                                  cp.connectRetries + 1 - session_p->connectAttemptCountdown + 1,
                                  cp.connectRetries + 1);
  } else {
    // A reconnect starts its countdown at reconnectRetries itself, without the extra one. With 5
    // retries the first pass prints attempt 1 of 5.
    _korClient_session_appendText(buf_p, bufSize, &len, " (total reconnection attempt %d of %d)",
                                  cp.reconnectRetries - session_p->connectAttemptCountdown + 1, cp.reconnectRetries);
  }
}

// Writes a hint to the log and changes no state. It judges by the channel state in which the error
// came up, so it must be called before the connection is marked FAILED or returned to IDLE;
// otherwise neither condition would match.
extern "C" void _korClient_checkForLoginProtocolError(_korClient_connectionData_pt conData_p)
{
  _korClient_session_pt session_p = conData_p->parser.session_p;
  const korClient_subCode_t subCode = korClient_getLastErrorInfo()->subCode;
  if ((subCode == KORCLIENT_SUBCODE_COMMUNICATION_ERROR &&
       (conData_p->state == _KORCLIENT_CHANNEL_STATE_CONNECT_TCP ||
        conData_p->state == _KORCLIENT_CHANNEL_STATE_ESTABLISH_HTTP)) ||
      (subCode == KORCLIENT_SUBCODE_PROTOCOL_ERROR && conData_p->state == _KORCLIENT_CHANNEL_STATE_LOGIN)) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE,
                       "Protocol or communication error when attempting to login for session '%s'; are session HOST "
                       "and PORT correct? %s",
                       session_p->debugName_a, _korClient_getNetworkInfoString(session_p));
  }
}

/* ===================================================================================== */
/* ==== the state machine                                                             ==== */
/* ===================================================================================== */

namespace {

/* The last steps of a clean-up: both connections closed and returned to IDLE. */
void closeConnections(_korClient_session_pt session_p, _korClient_sessionState_t newSessionState)
{
  /* What the layers refuse while they are taken down (the rings cannot stop read events) is no
   * reason of the caller's: the reason the connection closes stays the thread's last error. */
  const korClient_errorInfo_t saved = *korClient_getLastErrorInfo();
  // Events are cancelled before the rings are freed and the transports closed, so that no
  // descriptor stays registered for a transport that is being taken down. This call also stores
  // the new session state.
  _korClient_cancelAllSessionFdEvents(session_p, newSessionState);
  _korClient_freeShmResources(session_p);
  // Besides closing the transport, this gives each connection a new generation number, which is
  // how failure commands still in the queue are later recognised as belonging to the old
  // connection.
  _korClient_idleConData(session_p, &session_p->pubData);
  _korClient_idleConData(session_p, &session_p->subData);
  session_p->proxyDescription_a[0] = '\0';
  _korClient_error_storeErrorInfo(&saved);
}

/* Fails every outstanding request of request and reply (the session went down). */
void failWaitingRequests(_korClient_session_pt session_p)
{
  _korClient_cleanup_requestResponseExpected(session_p, false);
}

/* An established session whose connection went down. */
int sessionWentDown(_korClient_session_pt session_p)
{
  _korClient_sessionShared_pt shared_p = session_p->shared_p;
  // The keep-alive belongs to an established session. Left running, it would send on a connection
  // that is gone and count towards a failure of the next one.
  stopTimer(session_p, &session_p->keepAliveTimerId);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "session '%s' down, session state = %s", session_p->debugName_a,
                     _korClient_getSessionStateString(session_p->sessionState));
  korClient_session_event_t event = KORCLIENT_SESSION_EVENT_DOWN_ERROR;
  // A value of -1 means reconnecting without limit, a positive value that many passes over the
  // host list, and 0 no reconnect at all. FAILED_NORETRY rules a reconnect out whatever the
  // setting.
  const int reconnectRetries = session_p->connectProps.reconnectRetries;
  if (session_p->sessionState == _KORCLIENT_SESSION_STATE_FAILED_NORETRY ||
      !(reconnectRetries == -1 || reconnectRetries > 0)) {
    {
      // The state change and the wake-up share one hold of the mutex, so a thread that wakes on
      // the connect condition already finds the session FAILED.
      _KORCLIENT_MUTEX_GUARD(mutexOf(session_p));
      session_p->sessionState = _KORCLIENT_SESSION_STATE_FAILED;
      _korClient_condition_releaseBlockedWaiters(&shared_p->connectBlock.condData, "_korClient_updateSessionState");
      if (session_p->nextChild_p == nullptr) session_p->sourceRouting = false;
    }
    /* The session will not come back: its connection is closed now, not when the
     * application gets round to disconnecting or destroying it. */
    closeConnections(session_p, _KORCLIENT_SESSION_STATE_FAILED);
    _korClient_session_completeAllCacheRequests(session_p, korClient_getLastErrorInfo()->subCode);
    _korClient_pubFlow_handleEvent(session_p->relPubFsm_p, pubEvent_SessionDown);
  } else if (!session_p->destroyOnFailure) {
    // Starts the host walk from the beginning. Zero means an attempt or a wait is under way, so
    // the application hears RECONNECTING; otherwise the list was used up at once and it hears
    // DOWN_ERROR. With destroyOnFailure no walk starts and the event stays DOWN_ERROR.
    event = _korClient_initConnectToNextHost(session_p, _KORCLIENT_SESSION_STATE_RECONNECT) == 0
              ? KORCLIENT_SESSION_EVENT_RECONNECTING_NOTICE
              : KORCLIENT_SESSION_EVENT_DOWN_ERROR;
  }
  failWaitingRequests(session_p);
  _korClient_cleanup_endpointResponseExpected(session_p);
  // The reason is read from the connect block, where _korClient_updateSessionState stored it on
  // entry, and not from the thread's last error, which the calls above may have replaced.
  const korClient_errorInfo_t error = connectErrorOf(session_p);
  _korClient_sendSessionEvent(session_p, event, error.responseCode, error.errorStr, nullptr);
  {
    _KORCLIENT_MUTEX_GUARD(mutexOf(session_p));
    // Senders blocked on a full buffer are woken so that they look at the session state again; the
    // connection they were waiting for has gone.
    _korClient_condition_releaseBlockedWaiters(&session_p->pubData.sendCond, "_korClient_updateSessionState");
  }
  // The flows and transacted sessions get the state as it is now, which is RECONNECT when a walk
  // was started above and FAILED when the session is finished. It must therefore come after that
  // decision.
  _korClient_flow_sessionDown(session_p, session_p->sessionState);
  _korClient_transactedSession_sessionDown(session_p, session_p->sessionState);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "clearing pubFlowsById.");
  _korClient_clearPubFlowsById(session_p);
  return 0;
}

/* A connecting session whose connections are all established. */
int sessionCameUp(_korClient_session_pt session_p)
{
  _korClient_session_props_t &props = propsOf(session_p);
  // Both limits belong to the attempt that has just succeeded. The connect timer, if it fired now,
  // would mark a working connection as failed.
  stopTimer(session_p, &session_p->connectTimerId);
  stopTimer(session_p, &session_p->transportDowngradeTimerId);
  if (hostIsHttp(session_p)) {
    // Remembers which web protocol worked, so that a retry of the same host or a new connect
    // starts with it instead of going through the downgrades again.
    props.transportProtocolIndexLastOk = (uint8_t)session_p->webProtocols.curIndex;
  }
  int interval = props.keepAliveIntMs;
  bool keepAlive = true;
  if (interval <= 0) {
    // A keep-alive interval of zero or less turns the keep-alive off, except with split HTTP,
    // where it runs at 3000 ms.
    if (_korClient_session_isSplitHttp(session_p)) {
      interval = kDefaultKeepAliveMs;
    } else {
      keepAlive = false;
    }
  }
  if (keepAlive) {
    // The count rises with each keep-alive and fails the session at keepAliveLimit, so a count
    // left from an earlier connection would shorten the first detection period.
    session_p->pubData.keepAliveCount = 0;
    session_p->subData.keepAliveCount = 0;
    // The timer is started before the session is declared established. If it cannot start, the
    // session goes to FAILED and the up event is never raised, so the application does not see an
    // up followed at once by a failure.
    if (startTimer(session_p, KORCLIENT_CONTEXT_TIMER_ONE_SHOT, interval, _korClient_sessionKeepAliveTimeoutCallback,
                   session_p, &session_p->keepAliveTimerId) != KORCLIENT_OK) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR,
                         "_korClient_updateSessionState for session '%s' could not start keep-alive timer",
                         session_p->debugName_a);
      _korClient_sessionState_t oldState;
      {
        _KORCLIENT_MUTEX_GUARD(mutexOf(session_p));
        oldState = session_p->sessionState;
        session_p->sessionState = _KORCLIENT_SESSION_STATE_FAILED;
      }
      _korClient_sendSessionEvent(session_p,
                                  oldState == _KORCLIENT_SESSION_STATE_CONNECT
                                    ? KORCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR
                                    : KORCLIENT_SESSION_EVENT_DOWN_ERROR,
                                  0, "Internal timer error", nullptr);
      return -1;
    }
  }
  _korClient_sessionState_t oldState;
  {
    _KORCLIENT_MUTEX_GUARD(mutexOf(session_p));
    // The previous state is taken in the same hold of the mutex that stores the new one. It still
    // distinguishes a first connect from a reconnect, which decides the event sent below.
    oldState = session_p->sessionState;
    session_p->sessionState = _KORCLIENT_SESSION_STATE_ESTABLISHED;
    session_p->uptimeTimestampInTicks = session_p->context_p->timerProcInfo.currentTick.load();
  }
  // After a reconnect with transacted sessions still unbound, the up event is held back and a flag
  // records that it is due. A first connect raises the event at once.
  if (oldState != _KORCLIENT_SESSION_STATE_CONNECT && _korClient_transactedSession_hasUnbound(session_p)) {
    session_p->delaySessionUpEvent = true;
  } else {
    raiseUpEvent(session_p, oldState);
  }
  // After a change of the router's name the flows and transacted sessions are reset before they
  // are told that the session is up. In the other order they would resume with what they kept from
  // the previous router and be reset afterwards.
  if (session_p->connectProps.vridNameChange) {
    _korClient_sendSessionEvent(session_p, KORCLIENT_SESSION_EVENT_VIRTUAL_ROUTER_NAME_CHANGED, 0,
                                session_p->connectProps.vridName_a, nullptr);
    _korClient_flow_reset(session_p);
    _korClient_transactedSession_reset(session_p);
  }
  _korClient_flow_sessionUp(session_p);
  _korClient_transactedSession_sessionUp(session_p);
  _korClient_pubFlow_handleEvent(session_p->relPubFsm_p, pubEvent_SessionUp);
  return 0;
}

/* A connecting session whose connection failed: the next attempt (1), or the end (0). */
int connectFailed(_korClient_session_pt session_p)
{
  const _korClient_sessionState_t oldState = session_p->sessionState; /* the walk may end in FAILED */
  // The failed attempt's timers are stopped first, because the walk below may start a new connect
  // timer in the same field.
  stopTimer(session_p, &session_p->connectTimerId);
  stopTimer(session_p, &session_p->transportDowngradeTimerId);
  // Zero from the walk means that another attempt or a wait has begun. The result 1 tells the
  // state machine not to release a blocking connect yet. A session marked destroyOnFailure gets no
  // further attempt.
  if (!session_p->destroyOnFailure && _korClient_tryConnectingToNextHost(session_p) == 0) {
    return 1;
  }
  _korClient_pubFlow_handleEvent(session_p->relPubFsm_p, pubEvent_SessionDown);
  setSessionState(session_p, _KORCLIENT_SESSION_STATE_FAILED);
  const korClient_errorInfo_t error = connectErrorOf(session_p);
  _korClient_sendSessionEvent(session_p,
                              oldState == _KORCLIENT_SESSION_STATE_CONNECT
                                ? KORCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR
                                : KORCLIENT_SESSION_EVENT_DOWN_ERROR,
                              error.responseCode, error.errorStr, nullptr);
  return 0;
}

} // namespace

// Compares the channel states with the session state and takes the step that follows. Callers
// first change a channel state, for example with markFailed, and then call this on the context
// thread. It returns 0, or -1 when the keep-alive timer, the re-applying of subscriptions or the
// first handshake message failed.
extern "C" int _korClient_updateSessionState(_korClient_session_pt session_p)
{
  // Done before anything else, since the steps below can overwrite the thread's last error.
  // sessionWentDown, connectFailed and a blocked korClient_session_connect take their reason from
  // this copy.
  storeConnectError(session_p);
  const bool split = _korClient_session_isSplitHttp(session_p);
  if (split) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                       "_korClient_updateSessionState for session '%s', current session state = %s, %s state = %s, %s "
                       "state = %s",
                       session_p->debugName_a, _korClient_getSessionStateString(session_p->sessionState),
                       connName(&session_p->pubData), _korClient_getChannelStateString(session_p->pubData.state),
                       connName(&session_p->subData), _korClient_getChannelStateString(session_p->subData.state));
  } else {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                       "_korClient_updateSessionState for session '%s', current session state = %s, %s state = %s",
                       session_p->debugName_a, _korClient_getSessionStateString(session_p->sessionState),
                       connName(&session_p->pubData), _korClient_getChannelStateString(session_p->pubData.state));
  }
  // With split HTTP both connections must be established. Otherwise subData is left out of the
  // test, as it stays unused and would keep the session from ever coming up.
  const bool established = session_p->pubData.state == _KORCLIENT_CHANNEL_STATE_ESTABLISHED &&
                           (!split || session_p->subData.state == _KORCLIENT_CHANNEL_STATE_ESTABLISHED);
  switch (session_p->sessionState) {
    // In these states there is no connection to follow, so a late event or failure command changes
    // nothing here.
    case _KORCLIENT_SESSION_STATE_IDLE:
    case _KORCLIENT_SESSION_STATE_FAILED:
    case _KORCLIENT_SESSION_STATE_DISCONNECT:
      return 0;
    case _KORCLIENT_SESSION_STATE_ESTABLISHED:
    // ESTABLISHED_ERROR is set by the failure command before the context thread gets to the
    // failure. It is handled like ESTABLISHED, so the session still takes the full path down with
    // its events and reconnect.
    case _KORCLIENT_SESSION_STATE_ESTABLISHED_ERROR:
    case _KORCLIENT_SESSION_STATE_FAILED_NORETRY:
      if (established) return 0;
      return sessionWentDown(session_p);
    case _KORCLIENT_SESSION_STATE_CONNECT:
    case _KORCLIENT_SESSION_STATE_RECONNECT: {
      int rc;
      if (established) {
        rc = sessionCameUp(session_p);
      } else if (session_p->pubData.state == _KORCLIENT_CHANNEL_STATE_FAILED ||
                 (split && session_p->subData.state == _KORCLIENT_CHANNEL_STATE_FAILED)) {
        // A further attempt is running or waiting, so the function returns before connectEnded and
        // a blocking connect goes on waiting for the final outcome.
        if (connectFailed(session_p) != 0) return 0;
        rc = 0;
      } else if (session_p->pubData.state == _KORCLIENT_CHANNEL_STATE_ADD_SUBSCRIPTIONS) {
        _korClient_session_pt anchor_p = anchorOf(session_p);
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Session '%s': ready to reapply %u subscriptions",
                           session_p->debugName_a, anchor_p->subscriptionStorage.subscriptionCount);
        stopTimer(session_p, &session_p->transportDowngradeTimerId);
        _korClient_subscriptionStorage_t *store_p = &session_p->subscriptionStorage;
        // Rewinds the re-apply position so that the subscriptions are sent from the start. A
        // position left from an earlier connection would skip subscriptions that the new one has
        // not received.
        store_p->state = SENDING_DIRECT_SUBSCRIPTIONS;
        store_p->reapply.lastCorrelationTag = 0;
        store_p->reapply.nextEntry_p = nullptr;
        store_p->reapply.reapplyCount = 0;
        rc = _korClient_doMoreSubscriptionReapply(session_p, &session_p->pubData);
        // Still in progress: the session stays in CONNECT or RECONNECT, and the waiters are
        // released later, when a channel state change leads back here with an end result.
        if (rc == 0) return 0;
      } else if (session_p->pubData.state == _KORCLIENT_CHANNEL_STATE_PUB_AD_HANDSHAKE) {
        // Each connection gets the full number of handshake attempts; _korClient_sendAdHandshake
        // raises the count itself before it sends.
        session_p->adHandshakeAttemptCount = 0;
        rc = _korClient_sendAdHandshake(session_p);
        if (rc == 0) return 0;
      } else {
        return 0;
      }
      // Reached when the session came up, when the walk ended in failure, or when the
      // subscriptions or the handshake could not be sent. The cases that merely continue have
      // returned above.
      connectEnded(session_p);
      return rc;
    }
    default:
      _korClient_logAndStoreSubCodeAndErrorString(
        KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
        "Unexpected session '%s' state of %d when session state being updated", session_p->debugName_a,
        (int)session_p->sessionState);
      return 0;
  }
}

/* ===================================================================================== */
/* ==== clean-up                                                                      ==== */
/* ===================================================================================== */

extern "C" void _korClient_cleanUpConnection(_korClient_session_pt session_p, _korClient_sessionState_t newSessionState,
                                             bool normalCleanUp)
{
  // Takes a connection down and leaves the session in newSessionState, ready for the next attempt
  // or for its end. normalCleanUp is false for a protocol downgrade: the same attempt goes on
  // then, so the connect timer keeps running and the subscription responses are left alone.
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "_korClient_cleanUpConnection, session '%s', new session state is %s, flag %d",
                     session_p->debugName_a, _korClient_getSessionStateString(newSessionState), (int)normalCleanUp);
  if (normalCleanUp) stopTimer(session_p, &session_p->connectTimerId);
  stopTimer(session_p, &session_p->adConnectTimerId);
  stopTimer(session_p, &session_p->keepAliveTimerId);
  stopTimer(session_p, &session_p->transportDowngradeTimerId);
  /* a login delay still running belongs to the connection torn down here */
  stopTimer(session_p, &session_p->loginDelayTimerId);
  if (newSessionState == _KORCLIENT_SESSION_STATE_RECONNECT) {
    // The publisher is told that a reconnect follows, and senders blocked on the connection are
    // not released, so they wait through the reconnect. Any other new state sends SessionDown and
    // wakes them. In both branches the event is handled before the mutex is taken.
    _korClient_pubFlow_handleEvent(session_p->relPubFsm_p, pubEvent_SessionReconnect);
    _KORCLIENT_MUTEX_LOCK(mutexOf(session_p));
  } else {
    _korClient_pubFlow_handleEvent(session_p->relPubFsm_p, pubEvent_SessionDown);
    _KORCLIENT_MUTEX_LOCK(mutexOf(session_p));
    _korClient_condition_releaseBlockedWaiters(&session_p->pubData.sendCond, "_korClient_cleanUpConnection");
  }
  _korClient_subscriptionStorage_removeSubsForSession(session_p, false);
  // These belong to the connection that is going down. The sequence number in particular has to
  // start again, or the first messages of the next connection would be compared with numbers from
  // the old one.
  session_p->sourceRouting = false;
  session_p->dtoInfo.lastMsgSeq = 0;
  session_p->needDiscardInd = false;
  _KORCLIENT_MUTEX_UNLOCK(mutexOf(session_p));
  if (normalCleanUp) _korClient_subscriptionStorage_updateAllResponses(session_p, (int)newSessionState);
  _korClient_flow_sessionDown(session_p, (int)newSessionState);
  _korClient_transactedSession_sessionDown(session_p, newSessionState);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "clearing pubFlowsById.");
  _korClient_clearPubFlowsById(session_p);
  // The stop message needs an open transport, so it goes before closeConnections. It is limited to
  // an established channel, since earlier stages may have no transport session to end.
  if (hostIsHttp(session_p) && session_p->pubData.state == _KORCLIENT_CHANNEL_STATE_ESTABLISHED) {
    /* the router ends the transport session instead of waiting for it to time out */
    _korClient_http_stopConnection(session_p, &session_p->pubData, "_korClient_cleanUpConnection");
  }
  closeConnections(session_p, newSessionState);
}

// Stops event handling for both connections and stores the new session state. The states and the
// fdRegisterable flags change together under the mutex, before the events are unregistered, so
// that another thread does not register the sockets again in between.
extern "C" void _korClient_cancelAllSessionFdEvents(_korClient_session_pt session_p,
                                                    _korClient_sessionState_t newSessionState)
{
  {
    _KORCLIENT_MUTEX_GUARD(mutexOf(session_p));
    session_p->pubData.state = _KORCLIENT_CHANNEL_STATE_DISCONNECT;
    session_p->pubData.transDataSocket.fdRegisterable = false;
    session_p->subData.state = _KORCLIENT_CHANNEL_STATE_DISCONNECT;
    session_p->subData.transDataSocket.fdRegisterable = false;
    session_p->sessionState = newSessionState;
  }
  for (_korClient_connectionData_pt c_p : {&session_p->subData, &session_p->pubData}) {
    _korClient_transport_pt top_p = c_p->transport_p;
    // A connection that was never built has no transport. This holds for subData in every session
    // that does not use split HTTP.
    if (top_p != nullptr && top_p->methods.unregisterFunction_p != nullptr) {
      top_p->methods.unregisterFunction_p(session_p, top_p, KORCLIENT_FD_EVENT_ALL);
    }
  }
}

// Returns a connection record to its unused state: buffered output is dropped, the parser reset
// and the transport closed. The record and its transport pointer stay, because the next attempt
// uses the same record again.
extern "C" void _korClient_idleConData(_korClient_session_pt session_p, _korClient_connectionData_pt conData_p)
{
  conData_p->state = _KORCLIENT_CHANNEL_STATE_IDLE;
  conData_p->reconnecting = false;
  {
    _KORCLIENT_MUTEX_GUARD(mutexOf(session_p));
    // Freed under the mutex because senders on other threads add to this buffer.
    _korClient_freeTxBufferedData(&conData_p->txData);
    /* a failure seen on this use of the record from now on is a stale one */
    conData_p->generation = ++session_p->connGeneration;
  }
  _korClient_resetParse(&conData_p->parser);
  _korClient_transport_pt top_p = conData_p->transport_p;
  if (top_p != nullptr && top_p->methods.closeFunction_p != nullptr) top_p->methods.closeFunction_p(top_p);
}

/* ===================================================================================== */
/* ==== the failure command                                                           ==== */
/* ===================================================================================== */

extern "C" void _korClient_sendSessionFailCmdForGeneration(_korClient_connectionData_pt conData_p,
                                                           const korClient_errorInfo_t *errorInfo_p,
                                                           uint32_t generation)
{
  _korClient_session_pt session_p = conData_p->parser.session_p;
  // Copied by value at the start, since the reason may be the thread's own last error, which later
  // calls can replace before the command is posted.
  const korClient_errorInfo_t error = errorInfo_p != nullptr ? *errorInfo_p : *korClient_getLastErrorInfo();
  {
    _KORCLIENT_MUTEX_GUARD(mutexOf(session_p));
    // Generation 0 means whatever connection is current. Suppose a connection had generation 7 and
    // a clean-up has since given the record 9: a failure reported for 7 is dropped, so that it
    // cannot bring down the new connection.
    if (generation != 0 && generation != conData_p->generation) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Failure of an earlier connection on %s of session '%s' ignored ('%s')",
                         connName(conData_p), session_p->debugName_a, error.errorStr);
      return;
    }
    // From here on the real number is used, even if the caller passed 0. The connection may be
    // replaced before the context thread reaches the command, which then no longer matches.
    generation = conData_p->generation;
    // The channel is marked at once, on the calling thread, while the session's reaction waits for
    // the context thread. ESTABLISHED_ERROR shows other threads in the meantime that the
    // connection has failed.
    markFailed(conData_p);
    if (session_p->sessionState == _KORCLIENT_SESSION_STATE_ESTABLISHED) {
      session_p->sessionState = _KORCLIENT_SESSION_STATE_ESTABLISHED_ERROR;
    }
  }
  if (session_p->context_p == nullptr) {
    /* no context to finish the failure on: the connection stays FAILED with the reason stored */
    _korClient_error_storeErrorInfo(&error);
    return;
  }
  // Posted after the mutex has been released. The command carries the session's handle and not its
  // address.
  _korClient_postSessionFailCmdForGeneration(session_p->context_p, session_p->opaqueSession_p, &error, generation,
                                             _KORCLIENT_CMD_DELAYED, "_korClient_sendSessionFailCmd");
}

// Fails the connection that is current at the time of the call. With a null errorInfo_p the
// calling thread's last error is the reason, so it must have been stored just before.
extern "C" void _korClient_sendSessionFailCmd(_korClient_connectionData_pt conData_p,
                                              const korClient_errorInfo_t *errorInfo_p)
{
  _korClient_sendSessionFailCmdForGeneration(conData_p, errorInfo_p, 0);
}

extern "C" korClient_returnCode_t _korClient_doSessionFailCmdForGeneration(_korClient_session_pt session_p,
                                                                           uint32_t generation)
{
  // A session without its shared block has neither mutex nor properties left, and everything below
  // needs them.
  if (session_p->shared_p == nullptr) return KORCLIENT_OK;
  // The command does not say which connection failed, so a match with either one is enough. It is
  // stale when both have been given new numbers since it was posted.
  if (generation != 0 && generation != session_p->pubData.generation && generation != session_p->subData.generation) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Failure of an earlier connection of session '%s' ignored",
                       session_p->debugName_a);
    return KORCLIENT_OK;
  }
  // On a web transport the input that has already arrived is parsed before the failure is acted
  // on, because the tear-down that follows resets the parser and closes the connection. The result
  // is ignored, as the failure is handled in any case.
  if (hostIsHttp(session_p) && session_p->pubData.transport_p != nullptr) {
    (void)_korClient_readAndParse(&session_p->pubData);
  }
  korClient_returnCode_t rc = _korClient_updateSessionState(session_p) == 0 ? KORCLIENT_OK : KORCLIENT_FAIL;
  // Destroying the session comes last and the result is already held in rc, so nothing reads the
  // session after this call.
  if (session_p->destroyOnFailure) _korClient_doSessionDestroy(session_p);
  return rc;
}

extern "C" korClient_returnCode_t _korClient_doSessionFailCmd(_korClient_session_pt session_p)
{
  return _korClient_doSessionFailCmdForGeneration(session_p, 0);
}

/* ===================================================================================== */
/* ==== timers of the connect and the handshake                                      ==== */
/* ===================================================================================== */

extern "C" void _korClient_sessionConnectTimeoutCallback(korClient_opaqueContext_pt opaqueContext_p, void *user_p)
{
  (void)opaqueContext_p;
  _korClient_session_pt session_p = (_korClient_session_pt)user_p;
  // Stored first, because _korClient_updateSessionState takes the thread's last error as the
  // reason reported to the application.
  _korClient_error_storeSubCodeAndErrorString(KORCLIENT_SUBCODE_TIMEOUT, "Session connect timeout");
  const _korClient_sockAddr_t *host_p = curHostOf(session_p);
  _korClient_maskedHostEntry entry(host_p != nullptr && host_p->host_p != nullptr ? host_p->host_p : "");
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "Connect attempt for host '%s' for session '%s(%s)' timed out", entry.text,
                     session_p->debugName_a, _korClient_getNetworkInfoString(session_p));
  // The timer was a one-shot and has fired. Clearing the id keeps the clean-up from stopping a
  // timer that no longer exists.
  session_p->connectTimerId = kNoTimer;
  // Marking the send connection is enough, also with split HTTP: the state machine treats a
  // failure of either connection as a failure of the attempt.
  markFailed(&session_p->pubData);
  _korClient_updateSessionState(session_p);
}

// Ends the pause between two attempts. The connection is marked FAILED although nothing new went
// wrong, because that sends the state machine through connectFailed into the host walk, which
// makes the next attempt.
extern "C" void _korClient_sessionReconnectTimeoutCallback(korClient_opaqueContext_pt opaqueContext_p, void *user_p)
{
  (void)opaqueContext_p;
  _korClient_session_pt session_p = (_korClient_session_pt)user_p;
  session_p->connectTimerId = kNoTimer;
  markFailed(&session_p->pubData);
  _korClient_updateSessionState(session_p);
}

// Sends one handshake message and makes sure the repeating timer runs that sends the next. The
// state machine makes the first call with the count at 0; the later ones come from the timer
// callback until the limit is passed. Returns 0, or -1 when the handshake cannot continue.
extern "C" int _korClient_sendAdHandshake(_korClient_session_pt session_p)
{
  _korClient_session_props_t &props = propsOf(session_p);
  // The publisher is initialised before each message until one has been sent; after that its state
  // must survive the repeats.
  if (!session_p->sentAdMsg) _korClient_pubFlowInit(session_p->relPubFsm_p);
  session_p->adHandshakeAttemptCount++;
  // With a limit of 3 the calls raise the count to 1, 2 and 3 and send a message each time. The
  // fourth call finds 4 and fails the connection, so the last message also gets a full timer
  // period for its answer.
  if (session_p->adHandshakeAttemptCount > props.adHandshakeLimit) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_PROTOCOL_ERROR, KORCLIENT_LOG_NOTICE,
                                                "No response to AD handshake after %d attempts for session '%s', %s",
                                                props.adHandshakeLimit, session_p->debugName_a,
                                                _korClient_getNetworkInfoString(session_p));
    // The null argument makes the failure command use the error stored just above.
    _korClient_sendSessionFailCmd(&session_p->pubData, nullptr);
    stopTimer(session_p, &session_p->adConnectTimerId);
    return -1;
  }
  uint8_t msg_a[600];
  // On entry length is the room in the buffer, after the call the length of the message, which is
  // what gets sent.
  uint32_t length = sizeof(msg_a);
  korClient_returnCode_t rc;
  rc = _korClient_createADCtlPubHandshake(msg_a, &length, session_p);
  if (rc == KORCLIENT_OK) rc = _korClient_sendSessionEstablishmentMessage(&session_p->pubData, msg_a, length);
  if (rc != KORCLIENT_OK) {
    stopTimer(session_p, &session_p->adConnectTimerId);
    return -1;
  }
  session_p->sentAdMsg = true;
  // The timer repeats by itself. Starting another on each resend would overwrite the id of the
  // running one, which could then no longer be stopped.
  if (session_p->adConnectTimerId != kNoTimer) return 0;
  if (startTimer(session_p, KORCLIENT_CONTEXT_TIMER_REPEAT, props.adHandshakeTimeoutMs,
                 _korClient_sessionADConnectTimeoutCallback, session_p, &session_p->adConnectTimerId) != KORCLIENT_OK) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR,
                       "_korCient_sendAdHandshake for session '%s' could not start ad connect timer",
                       session_p->debugName_a);
    return -1;
  }
  return 0;
}

// Fires once for each period without an answer. The id is kept, unlike in the one-shot callbacks,
// because the timer is still running; _korClient_sendAdHandshake stops it when the limit is
// passed.
extern "C" void _korClient_sessionADConnectTimeoutCallback(korClient_opaqueContext_pt opaqueContext_p, void *user_p)
{
  (void)opaqueContext_p;
  _korClient_session_pt session_p = (_korClient_session_pt)user_p;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                     "AD handshake response timer expired for session '%s', handshake attempt count = %d, limit = %d",
                     session_p->debugName_a, session_p->adHandshakeAttemptCount, propsOf(session_p).adHandshakeLimit);
  _korClient_sendAdHandshake(session_p);
}

// Sends the next batch of stored subscriptions on a new connection. 0 means either that all were
// sent and the last confirmation is awaited, or that the socket or window is full and sending has
// to resume later. -1 means that the subscriptions could not be re-applied.
extern "C" int _korClient_doMoreSubscriptionReapply(_korClient_session_pt session_p,
                                                    _korClient_connectionData_pt conData_p)
{
  korClient_returnCode_t rc = _korClient_subscriptionStorage_reapplyNextSubscriptions(session_p);
  if (rc == KORCLIENT_OK) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                       "%s fd callback for session '%s': waiting for confirm for last subscription to be re-applied",
                       connName(conData_p), session_p->debugName_a);
    return 0;
  }
  if (rc == KORCLIENT_IN_PROGRESS) {
    _KORCLIENT_LOG_SDK(
      KORCLIENT_LOG_INFO,
      "%s fd callback for session '%s': re-applying subscriptions and blocked on full socket or window",
      connName(conData_p), session_p->debugName_a);
    return 0;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "%s fd callback for session '%s': failed to re-apply subscriptions, %s",
                     connName(conData_p), session_p->debugName_a, _korClient_getNetworkInfoString(session_p));
  return -1;
}

// Ends the provisioning requests that were open when the session went down. A thread blocked on a
// request gets the error in its entry; a request without a waiting thread is reported through an
// event. The table is shared by the family, so the entries of other sessions are skipped.
extern "C" korClient_returnCode_t _korClient_cleanup_endpointResponseExpected(_korClient_session_pt session_p)
{
  _korClient_sessionShared_pt shared_p = session_p->shared_p;
  if (session_p->numCorrTags == 0) return KORCLIENT_OK;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                     "_korClient_cleanup_endpointResponseExpected() for session '%s':", session_p->debugName_a);
  // Copied before the loop, since the events and timer calls inside it may change the thread's
  // last error, and all waiters are to get the same reason.
  const korClient_errorInfo_t error = *korClient_getLastErrorInfo();
  _KORCLIENT_MUTEX_LOCK(mutexOf(session_p));
  for (uint32_t i = 0; i < _KORCLIENT_SESSION_NUM_CORRELATION_TAGS; i++) {
    corrTagPtr_t *entry_p = &shared_p->correlationTagPtrs[i];
    if (!entry_p->inUse || entry_p->session_p != session_p) continue;
    // The result is placed in the entry before waiting is cleared and the thread is woken. The
    // entry stays in use here, so it is not handed to a new request while it still holds this
    // result.
    if (entry_p->waiting) {
      entry_p->errorInfo = error;
      entry_p->rc = KORCLIENT_FAIL;
      entry_p->waiting = false;
      _korClient_condition_releaseBlockedWaiters(&entry_p->condVar, "_korClient_cleanup_endpointResponseExpected");
      continue;
    }
    // The tag is read while the mutex is held. The mutex is then released, because the event
    // callback runs application code that may call back into the session, and it is taken again
    // before the entry is given up.
    void *correlation_p = entry_p->correlationTag;
    _KORCLIENT_MUTEX_UNLOCK(mutexOf(session_p));
    stopTimer(session_p, &entry_p->requestTimerId);
    _korClient_sendSessionEvent(session_p, KORCLIENT_SESSION_EVENT_PROVISION_ERROR, 0,
                                "Session disconnected while provision command outstanding", correlation_p);
    _KORCLIENT_MUTEX_LOCK(mutexOf(session_p));
    entry_p->inUse = false;
    // Compares the count before it is lowered: only the step down from a full table wakes threads
    // waiting for a free entry, because with fewer tags in use there was one to be had already.
    if (session_p->numCorrTags-- == _KORCLIENT_SESSION_NUM_CORRELATION_TAGS) {
      _korClient_condition_releaseBlockedWaiters(&shared_p->correlationCond,
                                                 "_korClient_cleanup_endpointResponseExpected");
    }
  }
  _KORCLIENT_MUTEX_UNLOCK(mutexOf(session_p));
  return KORCLIENT_OK;
}

/* ===================================================================================== */
/* ==== connect and the host walk                                                     ==== */
/* ===================================================================================== */

namespace {

/* Disconnects on the context thread (the session's lifecycle does the work). */
korClient_returnCode_t doDisconnect(_korClient_session_pt session_p)
{
  // The address is tested first, so the steps below are a disconnect for a program without that
  // function. They close the connection, finish the open requests, wake the blocked threads and
  // end in IDLE, the state from which a new connect can start.
  if (_korClient_doSessionDisconnect != nullptr) return _korClient_doSessionDisconnect(session_p);
  _korClient_cleanUpConnection(session_p, _KORCLIENT_SESSION_STATE_DISCONNECT, true);
  session_p->connectProps.vpnNameInUse_a[0] = '\0';
  _korClient_session_completeAllCacheRequests(session_p, KORCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED);
  {
    _KORCLIENT_MUTEX_GUARD(mutexOf(session_p));
    // A connect that is still waiting must end too. The flag is set under the same hold of the
    // mutex that wakes the waiters on the connect condition and on both send conditions.
    session_p->connectDone = true;
    _korClient_condition_releaseBlockedWaiters(&session_p->shared_p->connectBlock.condData,
                                               "_korClient_unblockAllThreads");
    _korClient_condition_releaseBlockedWaiters(&session_p->pubData.sendCond, "_korClient_unblockAllThreads");
    _korClient_condition_releaseBlockedWaiters(&session_p->subData.sendCond, "_korClient_unblockAllThreads");
  }
  _korClient_cleanup_requestResponseExpected(session_p, false);
  session_p->actionsOnWritable = 0;
  _korClient_pubFlow_handleEvent(session_p->relPubFsm_p, pubEvent_SessionDisconnect);
  // Stored last, so that the session does not appear ready for a new connect while its requests
  // and its publisher are still being wound up.
  setSessionState(session_p, _KORCLIENT_SESSION_STATE_IDLE);
  return KORCLIENT_OK;
}

/* The host walk, posted to the context thread by a walk that found itself on the
 * shared-memory thread. */
korClient_returnCode_t walkOnContextThread(_korClient_session_pt session_p)
{
  if (_korClient_tryConnectingToNextHost(session_p) != 0) {
    /* the host list is used up: the state machine reports it */
    markFailed(&session_p->pubData);
    _korClient_updateSessionState(session_p);
  }
  return KORCLIENT_OK;
}

/* The login after the login delay: the timer carries the session's handle, so that a timer
 * that outlives its session (or its connection) finds nothing to do. */
void loginDelayExpired(korClient_opaqueContext_pt opaqueContext_p, void *user_p)
{
  _korClient_session_pt session_p = _korClient_handle_resolve<_korClient_session_t>(user_p);
  if (session_p == nullptr) return;
  session_p->loginDelayTimerId = kNoTimer;
  // A connection that was torn down or has failed during the delay is no longer in CONNECT_TCP. A
  // login sent then would go out in the wrong stage of the connection.
  if (session_p->pubData.state != _KORCLIENT_CHANNEL_STATE_CONNECT_TCP) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Login delay of session '%s' ended in channel state %s; no login sent",
                       session_p->debugName_a, _korClient_getChannelStateString(session_p->pubData.state));
    return;
  }
  _korClient_sessionSendLogin(opaqueContext_p, session_p);
}

/* Starts the connect timer or the wait before the next try; FAIL when it cannot start. */
korClient_returnCode_t startConnectTimer(_korClient_session_pt session_p, int ms,
                                         korClient_context_timerCallbackFunc_t callback_p)
{
  // The time limit of an attempt and the pause between attempts use the same timer field. They
  // never run together, and a single stopTimer in the clean-up ends whichever is active.
  if (startTimer(session_p, KORCLIENT_CONTEXT_TIMER_ONE_SHOT, ms, callback_p, session_p, &session_p->connectTimerId) ==
      KORCLIENT_OK) {
    return KORCLIENT_OK;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR,
                     "korClient_session_connect for session '%s' could not start connect timer for duration of %d ms",
                     session_p->debugName_a, ms);
  return KORCLIENT_FAIL;
}

/* The host list is used up (or the walk cannot go on): the session has failed. */
int walkExhausted(_korClient_session_pt session_p)
{
  setSessionState(session_p, _KORCLIENT_SESSION_STATE_FAILED);
  // The clean-up may replace the last error, yet the caller reports it as the reason for the
  // failed connect. It is saved here and put back at the end.
  korClient_errorInfo_t error = *korClient_getLastErrorInfo();
  _korClient_cleanUpConnection(session_p, _KORCLIENT_SESSION_STATE_FAILED, true);
  _korClient_session_completeAllCacheRequests(session_p, error.subCode);
  // The VPN name in use belonged to the connection that has been given up. It is cleared and the
  // debug name goes back to the configured VPN name, so that later logs do not show the old one.
  session_p->connectProps.vpnNameInUse_a[0] = '\0';
  resetDebugName(session_p);
  _korClient_error_storeErrorInfo(&error);
  return -1;
}

} // namespace

// Hands the connect to the context thread. A non-blocking session returns IN_PROGRESS and learns
// the outcome from events. A blocking one waits on the connect condition, for as long as the
// timeout set by _korClient_initConnectToNextHost allows.
extern "C" korClient_returnCode_t korClient_session_connect(korClient_opaqueSession_pt opaqueSession_p)
{
  _korClient_session_pt session_p = _korClient_handle_resolve<_korClient_session_t>(opaqueSession_p);
  if (session_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                                "Bad session pointer '%p'in korClient_session_connect", opaqueSession_p);
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "korClient_session_connect called for session '%s'", session_p->debugName_a);
  {
    _KORCLIENT_MUTEX_GUARD(mutexOf(session_p));
    // Cleared before the command is posted. Clearing it afterwards could wipe out the result of an
    // attempt that the context thread has already finished.
    session_p->connectDone = false;
  }
  korClient_returnCode_t rc =
    _korClient_postSessionFuncCmd(session_p->context_p, opaqueSession_p, _korClient_doSessionConnect,
                                  _KORCLIENT_CMD_CONFIRMED | _KORCLIENT_CMD_DELAYED, "korClient_session_connect");
  if (rc != KORCLIENT_OK) return rc;
  if (!propsOf(session_p).connectBlocking) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "korClient_session_connect for session '%s', connection in progress",
                       session_p->debugName_a);
    return KORCLIENT_IN_PROGRESS;
  }
  korClient_errorInfo_t connectError;
  {
    _KORCLIENT_MUTEX_GUARD(mutexOf(session_p));
    _korClient_condition_data_t *cond_p = &session_p->shared_p->connectBlock.condData;
    rc =
      _korClient_condition_wait(cond_p, _korClient_condition_calcAbsExpTimeInUs(cond_p), "korClient_session_connect");
    // Copied in the same hold of the mutex in which the wait returned, before a later attempt or
    // the disconnect below can store another reason.
    connectError = session_p->shared_p->connectBlock.errorInfo;
  }
  if (rc != KORCLIENT_OK) {
    if (_korClient_handle_resolve<_korClient_session_t>(opaqueSession_p) != nullptr) {
      korClient_session_disconnect(opaqueSession_p);
    }
    // The disconnect may have stored errors of its own. The application is given the reason the
    // connect failed.
    _korClient_error_storeErrorInfo(&connectError);
    // WOULD_BLOCK would read as a connect still in progress, but the attempt has just been
    // abandoned, so a blocking caller gets FAIL.
    if (rc == KORCLIENT_WOULD_BLOCK) rc = KORCLIENT_FAIL;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "korClient_session_connect for session '%s', connection state is %s",
                     session_p->debugName_a, _korClient_getSessionStateString(session_p->sessionState));
  return rc;
}

// Runs a connect on the context thread, for a parent and then for its children. Zero from the walk
// means that an attempt has been started, not that the session is up.
extern "C" korClient_returnCode_t _korClient_doSessionConnect(_korClient_session_pt session_p)
{
  if (session_p->sessionState != _KORCLIENT_SESSION_STATE_IDLE) {
    // A session left FAILED by an earlier attempt is an ordinary case and is logged at debug
    // level. Connecting from any other state than IDLE is worth a notice.
    _KORCLIENT_LOG_SDK(session_p->sessionState == _KORCLIENT_SESSION_STATE_FAILED ? KORCLIENT_LOG_DEBUG
                                                                                  : KORCLIENT_LOG_NOTICE,
                       "korClient_session_connect called on session '%s' which was not idle, current session state = "
                       "%s, cleaning up session",
                       session_p->debugName_a, _korClient_getSessionStateString(session_p->sessionState));
    doDisconnect(session_p);
  }
  int rc = _korClient_initConnectToNextHost(session_p, _KORCLIENT_SESSION_STATE_CONNECT);
  // The walk ended without any attempt under way. The disconnect returns the session to IDLE so
  // that the application can connect again; the reason is saved around it because the disconnect
  // may replace it.
  if (rc != 0) {
    korClient_errorInfo_t error = *korClient_getLastErrorInfo();
    if (error.errorStr[0] != '\0') {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "Failure in connecting session '%s', reason '%s'",
                         session_p->debugName_a, error.errorStr);
    } else {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "Failure in connecting session '%s'", session_p->debugName_a);
    }
    doDisconnect(session_p);
    _korClient_error_storeErrorInfo(&error);
  }
  // A child stops here. Otherwise it would go on along nextChild_p and connect the siblings that
  // the parent's loop is already going through.
  if (session_p->parent_p != nullptr) return rc == 0 ? KORCLIENT_OK : KORCLIENT_FAIL;
  for (_korClient_session_pt child_p = session_p->nextChild_p; child_p != nullptr; child_p = child_p->nextChild_p) {
    // Counts the children whose attempt could be started, not those that are established.
    if (_korClient_doSessionConnect(child_p) == KORCLIENT_OK) session_p->childEstablishingCount++;
  }
  return rc == 0 ? KORCLIENT_OK : KORCLIENT_FAIL;
}

// Resets the host walk and makes its first step. It is used for a connect by the application and
// for the reconnect after an established session went down; newSessionState tells the two apart
// and selects the retry count and the blocking time.
extern "C" int _korClient_initConnectToNextHost(_korClient_session_pt session_p,
                                                _korClient_sessionState_t newSessionState)
{
  _korClient_session_props_t &props = propsOf(session_p);
  _korClient_session_connectProps_t &cp = session_p->connectProps;
  if (newSessionState == _KORCLIENT_SESSION_STATE_CONNECT) {
    session_p->webProtocols.curIndex = props.transportProtocolIndexLastOk;
    // The index is checked before it is used, so with an empty protocol list
    // transportProtocolInUse keeps its value.
    if (session_p->webProtocols.curIndex >= 0 &&
        session_p->webProtocols.curIndex < session_p->webProtocols.numProtocols) {
      props.transportProtocolInUse = session_p->webProtocols.list[session_p->webProtocols.curIndex];
    }
  }
  {
    _KORCLIENT_MUTEX_GUARD(mutexOf(session_p));
    session_p->curHost = -1; /* a blocked sender reads it under the mutex */
    session_p->sessionState = newSessionState;
    session_p->sessionConnectState = _KORCLIENT_SESSION_CONNSTATE_CONNECT;
    session_p->connectDone = false;
  }
  if (newSessionState == _KORCLIENT_SESSION_STATE_CONNECT) {
    // The countdown counts passes over the host list, and the first pass is not a retry:
    // connectRetries 2 gives 3 passes. -1 stands for no limit and is kept as it is. The largest
    // int is kept too, as adding one would overflow.
    session_p->connectAttemptCountdown =
      cp.connectRetries == -1 || cp.connectRetries == 0x7fffffff ? cp.connectRetries : cp.connectRetries + 1;
  } else {
    // In a reconnect each pass counts as a retry, so reconnectRetries 2 gives 2 passes.
    session_p->connectAttemptCountdown = cp.reconnectRetries;
  }
  // With this at 0 and curHost at -1 the walk takes its next-host branch and begins with host 0.
  session_p->hostConnectCountdown = 0;
  // The time a thread blocked on the connect condition may wait. A listening host later replaces
  // it with -1.
  session_p->shared_p->connectBlock.condData.timeoutInMs =
    newSessionState == _KORCLIENT_SESSION_STATE_CONNECT ? cp.connectBlockWaitMs : cp.reconnectBlockWaitMs;
  return _korClient_tryConnectingToNextHost(session_p);
}

// Makes the next step of the walk: retry the current host, move to the next, or wait after a full
// pass. It returns 0 when an attempt or a wait is under way and -1 when the list is used up. With
// 2 hosts, 1 retry per host and 2 passes the hosts tried are 0, 0, 1, 1, a wait, then 0, 0, 1, 1.
extern "C" int _korClient_tryConnectingToNextHost(_korClient_session_pt session_p)
{
  _korClient_session_props_t &props = propsOf(session_p);
  _korClient_session_connectProps_t &cp = session_p->connectProps;
  // With no host to dial this counts as under way, and the blocking time is set to -1 as it is for
  // a listener.
  if (cp.numHosts == 0) {
    session_p->shared_p->connectBlock.condData.timeoutInMs = -1;
    return 0;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                     "session '%s' cur host index = %d, num hosts = %d, connect attempt countdown = %d",
                     session_p->debugName_a, session_p->curHost, cp.numHosts, session_p->connectAttemptCountdown);
  // Neither passes nor retries of the current host remain. The test comes before the clean-up and
  // the timers, so a finished walk does not begin anything new.
  if (session_p->connectAttemptCountdown == 0 && session_p->hostConnectCountdown == 0) return walkExhausted(session_p);
  /* The walk belongs to the context thread. A walk that finds itself on the shared-memory
   * thread hands itself over before anything is torn down, so that no connect is lost. */
  _korClient_context_pt context_p = session_p->context_p;
  if (context_p->shmThread.threadRunning.load() &&
      pthread_equal(pthread_self(), context_p->shmThread.threadId.load()) != 0) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "_korClient_tryConnectingToNextHost called in shm thread");
    _korClient_postSessionFuncCmd(context_p, session_p->opaqueSession_p, walkOnContextThread, _KORCLIENT_CMD_DELAYED,
                                  "_korClient_tryConnectingToNextHost");
    return 0;
  }
  // Each turn is one attempt. The loop goes round only when _korClient_connectToHost fails at
  // once; an attempt or wait that was started returns, and its timer or a later failure calls the
  // function again. The counters below change on each step, so the turns come to an end.
  for (;;) {
    cp.vridNameChange = false;
    // The last host is reached and has no retries left. A fresh walk with curHost -1 does not
    // match, because -1 is below numHosts - 1 for any list with a host in it.
    if (session_p->hostConnectCountdown == 0 && session_p->curHost >= cp.numHosts - 1) {
      /* the end of a pass over the host list */
      setCurHost(session_p, -1);
      // The remembered protocol worked for one particular host. With several hosts the next pass
      // starts from the first protocol again; with a single host it is kept.
      if (cp.numHosts > 1) props.transportProtocolIndexLastOk = 0;
      if (!(session_p->connectAttemptCountdown == -1 || session_p->connectAttemptCountdown > 0)) {
        _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                                    "Unexpected connect attempt countdown value of %d",
                                                    session_p->connectAttemptCountdown);
        return walkExhausted(session_p);
      }
      // A countdown of -1 fails the first test and is not lowered, so the passes go on without
      // end. A countdown of 2 becomes 1 and another pass follows; a countdown of 1 becomes 0 and
      // the walk is over.
      if (session_p->connectAttemptCountdown > 0 && session_p->connectAttemptCountdown-- == 1) {
        return walkExhausted(session_p);
      }
      session_p->hostConnectCountdown = 0;
      korClient_errorInfo_t error = *korClient_getLastErrorInfo();
      // Passing the session's own state keeps it in CONNECT or RECONNECT through the wait. The
      // clean-up also stops the connect timer, so it has to come before the timer for the wait is
      // started.
      _korClient_cleanUpConnection(session_p, session_p->sessionState, true);
      _korClient_error_storeErrorInfo(&error);
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Waiting %d ms before trying to connect again for session '%s'",
                         props.reconnectRetryWaitMs, session_p->debugName_a);
      if (startConnectTimer(session_p, props.reconnectRetryWaitMs, _korClient_sessionReconnectTimeoutCallback) !=
          KORCLIENT_OK) {
        return walkExhausted(session_p);
      }
      return 0;
    }
    {
      korClient_errorInfo_t error = *korClient_getLastErrorInfo();
      // The remains of the previous attempt are removed before every new one, including its timers
      // and transports. The last error is kept around it, because it may turn out to be the final
      // reason if no later attempt replaces it.
      _korClient_cleanUpConnection(session_p, session_p->sessionState, true);
      _korClient_error_storeErrorInfo(&error);
    }
    if (session_p->hostConnectCountdown != 0) {
      /* the same host again */
      session_p->webProtocols.curIndex = props.transportProtocolIndexLastOk;
      // Goes back to the protocol that last worked, which undoes any downgrade made during the
      // failed attempt.
      if (session_p->webProtocols.curIndex < session_p->webProtocols.numProtocols) {
        props.transportProtocolInUse = session_p->webProtocols.list[session_p->webProtocols.curIndex];
      }
      // A retry of the same host takes two steps. The first sets CONNECT_TIMEOUT, starts the pause
      // and returns. When the pause ends the walk comes here again, finds that state, and goes on
      // to the attempt itself. Without the marker it would pause for ever.
      if (session_p->sessionConnectState != _KORCLIENT_SESSION_CONNSTATE_CONNECT_TIMEOUT) {
        session_p->sessionConnectState = _KORCLIENT_SESSION_CONNSTATE_CONNECT_TIMEOUT;
        if (startConnectTimer(session_p, props.reconnectRetryWaitMs, _korClient_sessionReconnectTimeoutCallback) !=
            KORCLIENT_OK) {
          return walkExhausted(session_p);
        }
        return 0;
      }
      // Lowered when the retry is made, not when its pause starts. -1 is left alone, so the walk
      // then stays on this host without limit.
      if (session_p->hostConnectCountdown != -1) session_p->hostConnectCountdown--;
      session_p->sessionConnectState = _KORCLIENT_SESSION_CONNSTATE_CONNECT;
    } else {
      /* the next host, from the first web transport protocol */
      if (session_p->curHost != -1) props.transportProtocolIndexLastOk = 0;
      session_p->webProtocols.curIndex = props.transportProtocolIndexLastOk;
      if (session_p->webProtocols.curIndex < session_p->webProtocols.numProtocols) {
        props.transportProtocolInUse = session_p->webProtocols.list[session_p->webProtocols.curIndex];
      }
      setCurHost(session_p, session_p->curHost + 1);
      session_p->hostConnectCountdown = props.connectRetriesPerHost;
    }
    korClient_returnCode_t rc = _korClient_connectToHost(session_p);
    if (rc == KORCLIENT_OK) {
      const _korClient_sockAddr_t *host_p = curHostOf(session_p);
      // A listener waits for a peer to connect and has no time limit. A connectTimeoutMs of 0
      // likewise starts no timer.
      const int ms = host_p != nullptr && host_p->transProto == _KORCLIENT_TRANSPORT_PROTOCOL_TCP_LISTEN
                       ? 0
                       : props.connectTimeoutMs;
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Waiting %d ms while connecting to next host for session '%s'", ms,
                         session_p->debugName_a);
      if (ms == 0) return 0;
      if (startConnectTimer(session_p, ms, _korClient_sessionConnectTimeoutCallback) != KORCLIENT_OK) {
        return walkExhausted(session_p);
      }
      return 0;
    }
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "Session '%s' error attempting transport connection, %s",
                       session_p->debugName_a, _korClient_getNetworkInfoString(session_p));
    // _korClient_connectChannel leaves a failed channel in IDLE. The state is set back to the
    // connecting stage because the check that follows gives its hint about host and port only for
    // that stage.
    session_p->pubData.state = _KORCLIENT_CHANNEL_STATE_CONNECT_TCP;
    _korClient_checkForLoginProtocolError(&session_p->pubData);
  }
}

namespace {

/* A Kerberos token for the current host: a listener takes its accept credentials, a client
 * starts a new security context. */
korClient_returnCode_t kerberosToken(_korClient_session_pt session_p)
{
  const _korClient_sockAddr_t *host_p = curHostOf(session_p);
  // The token is made out for the host's name, so an entry without one cannot be used with this
  // scheme.
  if (host_p == nullptr || host_p->hostname_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_LOGIN_FAILURE, KORCLIENT_LOG_NOTICE,
                                "Session '%s' has no host name for a Kerberos token", session_p->debugName_a);
  }
  if (host_p->transProto == _KORCLIENT_TRANSPORT_PROTOCOL_TCP_LISTEN) {
    return _korClient_gssKrb_acquireServiceCreds(session_p, host_p->hostname_p, host_p->hostname_len);
  }
  return _korClient_gssKrb_initSecContext(session_p, host_p->hostname_p, host_p->hostname_len);
}

} // namespace

// Makes one attempt on the current host, with the protocol already chosen. The host walk and the
// downgrade both use it; it touches neither the retry counters nor the timers. OK means that the
// connection was started, and the login follows once it is complete.
extern "C" korClient_returnCode_t _korClient_connectToHost(_korClient_session_pt session_p)
{
  char info_a[kConnectInfoSize];
  _korClient_formatConnectInfo(session_p, info_a, sizeof(info_a), session_p->sessionState);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Attempting to connect session '%s' to %s", session_p->debugName_a, info_a);
  // The token is obtained for each attempt, before anything is opened, because it depends on the
  // host. A failure counts as a failed attempt, and the walk goes on from there.
  if (propsOf(session_p).authScheme == _KORCLIENT_AUTHENTICATION_SCHEME_GSS_KERBEROS &&
      kerberosToken(session_p) != KORCLIENT_OK) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Failed to generate a GSS Kerberos token on session '%s'",
                       session_p->debugName_a);
    return KORCLIENT_FAIL;
  }
  _korClient_setConDataNames(session_p);
  korClient_returnCode_t rc = _korClient_connectChannel(&session_p->pubData, _korClient_pubDataFdCallback);
  // Gets a more precise log text but no special treatment: the code is returned, and the host walk
  // handles it like any other failed attempt.
  if (rc == KORCLIENT_NOT_READY) {
    const _korClient_sockAddr_t *host_p = curHostOf(session_p);
    _korClient_maskedHostEntry entry(host_p != nullptr && host_p->host_p != nullptr ? host_p->host_p : "");
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                       "%s: EBUSY returned from connect - Line card is still booting properties of: host '%s' and "
                       "port %d for host index %d",
                       session_p->debugName_a, entry.text, session_p->connectProps.portInUse, session_p->curHost);
  }
  return rc;
}

/* ===================================================================================== */
/* ==== the transport chain                                                           ==== */
namespace {

/* The layers above TCP for a host entry, bottom to top: a proxy (SOCKS5 or HTTP CONNECT), TLS,
 * compression. */
korClient_returnCode_t addUpperLayers(_korClient_connectionData_pt conData_p, const _korClient_sockAddr_t *host_p)
{
  // Each added layer becomes the new top of the chain, which is what transport_p points to. The
  // order therefore fixes the order on the wire: data is compressed first, then encrypted, then
  // sent through the proxy's tunnel.
  _korClient_transport_t **chain_pp = &conData_p->transport_p;
  if (host_p->socks5ProxyOn) {
    if (_korClient_channel_addTransport(chain_pp, &_korClient_socks5Functions, &conData_p->transDataSOCKS5, "SOCKS5") !=
        KORCLIENT_OK) {
      return KORCLIENT_FAIL;
    }
  } else if (host_p->httpcProxyOn) {
    if (_korClient_channel_addTransport(chain_pp, &_korClient_httpcFunctions, &conData_p->transDataHttpC, "HTTPC") !=
        KORCLIENT_OK) {
      return KORCLIENT_FAIL;
    }
  }
  if (host_p->sslOn && _korClient_channel_addTransport(chain_pp, &_korClient_sslFunctions, &conData_p->ssl,
                                                       "SSL-client") != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  if (host_p->compressionOn &&
      _korClient_channel_addTransport(chain_pp, &_korClient_compressionFunctions, &conData_p->transDataComp,
                                      "compression") != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  return KORCLIENT_OK;
}

} // namespace

/* ===================================================================================== */

extern "C" korClient_returnCode_t _korClient_connectChannel(_korClient_connectionData_pt conData_p,
                                                            korClient_context_fdCallbackFunc_t fdCallback_p)
{
  // Builds the transport chain of one connection for the current host and opens it. Used for
  // pubData and, with split HTTP, again for subData. On failure the channel is returned to IDLE;
  // on success it is in CONNECT_TCP, or in LISTENING for a listener.
  _korClient_session_pt session_p = conData_p->parser.session_p;
  _korClient_sockAddr_t *host_p = curHostOf(session_p);
  session_p->curProto = _KORCLIENT_TRANSPORT_PROTOCOL_TCP;
  const _korClient_transportProtocol_t finalProto =
    host_p != nullptr ? host_p->transProto : _KORCLIENT_TRANSPORT_PROTOCOL_NULL;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                     "Connect channel (%s), current transport %s, final transport %s for session '%s'",
                     connName(conData_p), _korClient_getTransportProtoString(_KORCLIENT_TRANSPORT_PROTOCOL_TCP),
                     _korClient_getTransportProtoString(finalProto), session_p->debugName_a);
  // Counted per connection, so a split HTTP session adds one for each of its two connections.
  _korClient_statAdd(session_p->txStats[KORCLIENT_STATS_TX_TOTAL_CONNECTION_ATTEMPTS], 1);
  _korClient_transportSocket_t *sock_p = &conData_p->transDataSocket;
  // subData has the TCP delay switched off whatever the session property says; the property
  // applies to pubData.
  sock_p->tcpNoDelay = conData_p == &session_p->subData ? true : propsOf(session_p).tcpNoDelay;
  switch (finalProto) {
    case _KORCLIENT_TRANSPORT_PROTOCOL_SHM:
      /* the login goes over TCP; the rings and the semaphore exist before it */
      if (conData_p == &session_p->pubData && _korClient_session_createShmRings(session_p) != KORCLIENT_OK) {
        conData_p->state = _KORCLIENT_CHANNEL_STATE_IDLE;
        return KORCLIENT_FAIL;
      }
      break;
    case _KORCLIENT_TRANSPORT_PROTOCOL_TCP:
      break;
    case _KORCLIENT_TRANSPORT_PROTOCOL_HTTP:
      // Has to come before the transport is built and the names are used, because the choice of
      // protocol decides both.
      if (_korClient_http_setProtocol(session_p, true) != 0) {
        conData_p->state = _KORCLIENT_CHANNEL_STATE_IDLE;
        return KORCLIENT_FAIL;
      }
      /* the protocol may have changed the connections' names */
      _korClient_setConDataNames(session_p);
      break;
    case _KORCLIENT_TRANSPORT_PROTOCOL_TCP_LISTEN: {
      // A listener may wait for its peer for any length of time, so the blocking time set for the
      // connect is replaced.
      session_p->shared_p->connectBlock.condData.timeoutInMs = -1;
      if (_korClient_channel_setTransport(&conData_p->transport_p, &_korClient_lsocketFunctions,
                                          _korClient_listenFdCallback, session_p, sock_p, "LISTEN",
                                          KORCLIENT_LOG_NOTICE) != KORCLIENT_OK) {
        conData_p->state = _KORCLIENT_CHANNEL_STATE_IDLE;
        return KORCLIENT_FAIL;
      }
      // Set before the socket is opened and registered, so that an event arriving straight away
      // finds the channel listening.
      conData_p->state = _KORCLIENT_CHANNEL_STATE_LISTENING;
      _korClient_transport_pt top_p = conData_p->transport_p;
      korClient_returnCode_t rc = top_p->methods.openFunction_p(session_p, top_p, host_p);
      if (rc != KORCLIENT_OK) {
        conData_p->state = _KORCLIENT_CHANNEL_STATE_IDLE;
        return rc;
      }
      int fd = -1;
      _korClient_maskedHostEntry entry(host_p->host_p != nullptr ? host_p->host_p : "");
      // The descriptor is fetched for the log text alone. Failing to get it does not fail the
      // listener.
      if (top_p->methods.tCntlFunction_p(top_p, _KORCLIENT_SOCKET_CMD_GET_FD, &fd) == KORCLIENT_OK && fd != -1) {
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Session '%s', listening on fd %d for %s", session_p->debugName_a, fd,
                           entry.text);
      } else {
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Session '%s', listening on unknown file descriptor for %s",
                           session_p->debugName_a, entry.text);
      }
      // A peer that connects makes the listening socket readable, so the read event is what leads
      // to the accept. This branch returns here: the layers for an outgoing connection are not
      // built.
      rc = top_p->methods.registerFunction_p(session_p, top_p, KORCLIENT_FD_EVENT_READ);
      if (rc != KORCLIENT_OK) conData_p->state = _KORCLIENT_CHANNEL_STATE_IDLE;
      return rc;
    }
    default:
      _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                                  "Invalid initial transport protocol %s (%d) for session '%s'",
                                                  _korClient_getTransportProtoString(finalProto), (int)finalProto,
                                                  session_p->debugName_a);
      conData_p->state = _KORCLIENT_CHANNEL_STATE_IDLE;
      return KORCLIENT_FAIL;
  }
  // Set before the transport is opened, since the callback and the login delay both go by this
  // state.
  conData_p->state = _KORCLIENT_CHANNEL_STATE_CONNECT_TCP;
  if (_korClient_channel_setTransport(&conData_p->transport_p, &_korClient_socketFunctions, fdCallback_p, session_p,
                                      sock_p, _korClient_getTCPtransportName(), KORCLIENT_LOG_NOTICE) != KORCLIENT_OK) {
    conData_p->state = _KORCLIENT_CHANNEL_STATE_IDLE;
    return KORCLIENT_FAIL;
  }
  if (session_p->curHost >= 0 && host_p != nullptr && addUpperLayers(conData_p, host_p) != KORCLIENT_OK) {
    conData_p->state = _KORCLIENT_CHANNEL_STATE_IDLE;
    return KORCLIENT_FAIL;
  }
  // Read after the upper layers were added, since each of them moves transport_p. Opening the top
  // layer opens the chain below it.
  _korClient_transport_pt top_p = conData_p->transport_p;
  korClient_returnCode_t rc = top_p->methods.openFunction_p(session_p, top_p, host_p);
  if (rc != KORCLIENT_OK) {
    _korClient_maskedHostEntry entry(host_p != nullptr && host_p->host_p != nullptr ? host_p->host_p : "");
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "Session '%s', could not open transport for %s", session_p->debugName_a,
                       entry.text);
    conData_p->state = _KORCLIENT_CHANNEL_STATE_IDLE;
    return rc;
  }
  /* Without TLS the stream is compressed from its first byte; with TLS only once the login
   * has been answered. */
  if (host_p != nullptr && host_p->compressionOn && !host_p->sslOn) {
    rc = conData_p->transport_p->methods.tCntlFunction_p(conData_p->transport_p, _KORCLIENT_COMPRESSION_CMD_START,
                                                         nullptr);
    if (rc != KORCLIENT_OK) {
      // The transport was opened successfully just above, so it has to be closed here; the other
      // error paths return before there is an open transport.
      conData_p->transport_p->methods.closeFunction_p(conData_p->transport_p);
      conData_p->state = _KORCLIENT_CHANNEL_STATE_IDLE;
      return rc;
    }
  }
  return KORCLIENT_OK;
}

/* ===================================================================================== */
/* ==== login                                                                         ==== */
/* ===================================================================================== */

extern "C" korClient_returnCode_t _korClient_sendSessionEstablishmentMessage(_korClient_connectionData_pt conData_p,
                                                                             const uint8_t *msg_p, uint32_t size)
{
  // Sends one message of the connection set-up, such as the login or the handshake. The
  // establishment flag distinguishes it from ordinary traffic, as the session is not yet up. The
  // statistics count it only when the send was accepted.
  _korClient_session_pt session_p = conData_p->parser.session_p;
  _korClient_ioVector_t vector = {(void *)msg_p, size};
  korClient_returnCode_t rc =
    _korClient_doSendUnlocked(conData_p, size, &vector, 1, _KORCLIENT_SEND_FLAGS_ESTABLISHMENT);
  if (rc == KORCLIENT_OK) {
    _korClient_statAdd(session_p->txStats[KORCLIENT_STATS_TX_CTL_MSGS], 1);
    _korClient_statAdd(session_p->txStats[KORCLIENT_STATS_TX_CTL_BYTES], size);
  } else {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "Could not write %d bytes to %s transport '%s' for session '%s', %s",
                       (int)size, connName(conData_p),
                       conData_p->transport_p != nullptr ? conData_p->transport_p->name_p : "", session_p->debugName_a,
                       _korClient_getNetworkInfoString(session_p));
  }
  return rc;
}

// Builds and sends the login on pubData and moves the channel to LOGIN. With split HTTP it then
// opens the receive connection, so that the router's answer has a way back. A failure after the
// login was sent is also reported as FAIL.
extern "C" korClient_returnCode_t _korClient_pubDataSendLogin(_korClient_session_pt session_p)
{
  _korClient_sockAddr_t *host_p = curHostOf(session_p);
  uint32_t length = 0;
  uint8_t *msg_p = nullptr;
  if (host_p != nullptr) {
    msg_p = _korClient_createClientLoginMsg(session_p, host_p, &length);
  }
  // Covers a missing host entry as well as a failed allocation, as both leave the pointer null.
  if (msg_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                "Could not allocate memory for client control login on session '%s'",
                                session_p->debugName_a);
  }
  korClient_returnCode_t rc = _korClient_sendSessionEstablishmentMessage(&session_p->pubData, msg_p, length);
  /* the request carries the credentials: wiped before it is let go */
  explicit_bzero(msg_p, length);
  free(msg_p);
  if (rc != KORCLIENT_OK) {
    // The login did not go out, so the channel is put back to the connecting stage. A
    // communication error is then recognised by _korClient_checkForLoginProtocolError.
    session_p->pubData.state = _KORCLIENT_CHANNEL_STATE_CONNECT_TCP;
    return rc;
  }
  session_p->pubData.state = _KORCLIENT_CHANNEL_STATE_LOGIN;
  if (_korClient_session_isSplitHttp(session_p)) {
    /* the router's data comes on a connection of its own; everything it carries is
     * dispatched as if it had come on pubData */
    _korClient_connectionData_pt sub_p = &session_p->subData;
    // The parser and the buffer of subData are set up when it has no HTTP state yet. Later
    // connects find them in place, and the parser is not initialised a second time once it has its
    // session.
    if (sub_p->http_p == nullptr) {
      _korClient_initTxData(&sub_p->txData);
      if (sub_p->parser.session_p == nullptr &&
          _korClient_initParse(&sub_p->parser, session_p, _korClient_httpRxCallback, 1, KORCLIENT_LOG_ERROR,
                               "SubdataParser") != KORCLIENT_OK) {
        return KORCLIENT_FAIL;
      }
      sub_p->parser.callback_p = _korClient_httpRxCallback;
      // Both connections deliver to the HTTP callback, which handles what they carry in one place.
      session_p->pubData.parser.callback_p = _korClient_httpRxCallback;
    }
    if (_korClient_connectChannel(sub_p, _korClient_subDataFdCallback) != KORCLIENT_OK) return KORCLIENT_FAIL;
  }
  return KORCLIENT_OK;
}

// Starts the login on a transport that has just connected. It has the signature of a timer
// callback but is also called directly. A plain TCP host gets the login at once, a web host first
// needs its transport session or upgrade. Errors go to _korClient_session_transportFail, so
// nothing is returned.
extern "C" void _korClient_sessionSendLogin(korClient_opaqueContext_pt opaqueContext_p, void *user_p)
{
  (void)opaqueContext_p;
  _korClient_session_pt session_p = (_korClient_session_pt)user_p;
  _korClient_connectionData_pt conData_p = &session_p->pubData;
  if (hostIsHttp(session_p)) {
    /* the transport session (or the upgrade) first; the login goes once the router has
     * answered it */
    if (_korClient_http_initConnection(session_p, conData_p) != KORCLIENT_OK) {
      _korClient_session_transportFail(session_p);
      return;
    }
    // Set before the request is sent, so that the answer finds the channel in the right stage. If
    // the send fails the state goes back to CONNECT_TCP before the failure is handled.
    conData_p->state = _KORCLIENT_CHANNEL_STATE_ESTABLISH_HTTP;
    if (_korClient_http_startConnection(session_p, conData_p) != KORCLIENT_OK) {
      conData_p->state = _KORCLIENT_CHANNEL_STATE_CONNECT_TCP;
      _korClient_session_transportFail(session_p);
      return;
    }
  } else if (_korClient_pubDataSendLogin(session_p) != KORCLIENT_OK) {
    _korClient_session_transportFail(session_p);
    return;
  }
  // Taken after the sends succeeded. The error paths have returned by then, which matters because
  // transportFail may tear the chain down and build another one.
  _korClient_transport_pt top_p = conData_p->transport_p;
  top_p->methods.registerFunction_p(session_p, top_p, KORCLIENT_FD_EVENT_READ);
}

/* The login after the TCP connect completed: at once, or after "SESSION_LOGIN_DELAY_TIME_MS". */
extern "C" void _korClient_session_startLogin(_korClient_session_pt session_p)
{
  // Reads the delay and either starts a one-shot timer or logs in directly. If the timer cannot
  // start, the login is sent without the delay rather than not at all.
  const int delay = propsOf(session_p).loginDelayTimeMs;
  if (delay > 0) {
    stopTimer(session_p, &session_p->loginDelayTimerId);
    // The user pointer is the session's handle and not its address. loginDelayExpired resolves it
    // and stops if the session is gone.
    if (startTimer(session_p, KORCLIENT_CONTEXT_TIMER_ONE_SHOT, delay, loginDelayExpired, session_p->opaqueSession_p,
                   &session_p->loginDelayTimerId) == KORCLIENT_OK) {
      return;
    }
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "Session '%s' could not start _korClient_sessionSendLoginTimeout",
                       session_p->debugName_a);
  }
  _korClient_sessionSendLogin(contextHandle(session_p), session_p);
}

/* ===================================================================================== */
/* ==== disconnect                                                                    ==== */
/* ===================================================================================== */

extern "C" void _korClient_flushBufferedDataOnDisconnect(_korClient_session_pt session_p, bool shouldFlushTxData,
                                                         const char *callerName_p)
{
  {
    // Waits on the calling thread until the buffered output has been written, then lets the
    // transport flush. The wait releases the mutex so that the context thread can do the writing;
    // running this on the context thread would block the very work it waits for.
    _KORCLIENT_MUTEX_GUARD(mutexOf(session_p));
    _korClient_connectionData_pt conData_p = &session_p->pubData;
    bool haveDeadline = false;
    uint64_t deadline = 0;
    // The state is tested again after each wake-up. When the connection fails the state leaves
    // ESTABLISHED and the wait ends, since the remaining data can no longer be sent on it.
    while (shouldFlushTxData && session_p->sessionState == _KORCLIENT_SESSION_STATE_ESTABLISHED &&
           (conData_p->txData.bytesInBuf != 0 || _korClient_conn_framing(conData_p)->hasPendingTx_p(conData_p))) {
      // The deadline is worked out once. If it were renewed on each wake-up, a connection that
      // drains slowly could hold the disconnect up far beyond the configured time.
      if (!haveDeadline) {
        deadline = _korClient_condition_calcAbsExpTimeInUs(&conData_p->sendCond);
        haveDeadline = true;
      }
      if (_korClient_condition_wait(&conData_p->sendCond, deadline, callerName_p) != KORCLIENT_OK) {
        // Copies the error text first, because the network information in the same log line may
        // overwrite the buffer it lies in.
        LastErrorText reason;
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "Could not flush buffered data in %s, error '%s', for session '%s'",
                           callerName_p, reason.text, session_p->debugName_a);
        break;
      }
    }
  }
  _korClient_transport_pt top_p = session_p->pubData.transport_p;
  if (top_p != nullptr && top_p->methods.flushFunction_p != nullptr) top_p->methods.flushFunction_p(top_p);
}

// Lets buffered output go, waits for the flows to unbind and then has the context thread
// disconnect. The waiting is done here, on the application's thread, before the command is posted,
// so the context thread stays free to write data and handle answers.
extern "C" korClient_returnCode_t korClient_session_disconnect(korClient_opaqueSession_pt opaqueSession_p)
{
  _korClient_session_pt session_p = _KORCLIENT_RESOLVE(_korClient_session_t, opaqueSession_p);
  if (session_p == nullptr) return KORCLIENT_FAIL;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "korClient_session_disconnect called for session '%s'",
                     session_p->debugName_a);
  if (_korClient_isConnectionSuspended(session_p)) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INVALID_SESSION_OPERATION, KORCLIENT_LOG_WARNING,
                                "korClient_session_disconnect called on a suspended session '%p'", opaqueSession_p);
  }
  // With discardTxOnDisconnect set the wait for buffered data is skipped, and what is still in the
  // buffer is dropped by the clean-up.
  const bool flush = !propsOf(session_p).discardTxOnDisconnect;
  _korClient_flushBufferedDataOnDisconnect(session_p, flush, "korClient_session_disconnect");
  _KORCLIENT_MUTEX_LOCK(mutexOf(session_p));
  for (_korClient_session_pt child_p = session_p->nextChild_p; child_p != nullptr; child_p = child_p->nextChild_p) {
    // The mutex protects the list of children but is released for the flush, which takes it
    // itself. It is held again when the loop reads the next pointer.
    _KORCLIENT_MUTEX_UNLOCK(mutexOf(session_p));
    _korClient_flushBufferedDataOnDisconnect(child_p, flush, "korClient_session_disconnect");
    _KORCLIENT_MUTEX_LOCK(mutexOf(session_p));
  }
  _KORCLIENT_MUTEX_UNLOCK(mutexOf(session_p));
  _korClient_flow_waitForUnbind(session_p);
  // Confirmed, so the call returns after the context thread has carried out the disconnect and not
  // merely queued it.
  return _korClient_postSessionFuncCmd(session_p->context_p, opaqueSession_p, doDisconnect, _KORCLIENT_CMD_CONFIRMED,
                                       "korClient_session_disconnect");
}

/* ===================================================================================== */
/* ==== keep-alive                                                                    ==== */
/* ===================================================================================== */

extern "C" void _korClient_sessionKeepAliveTimeoutCallback(korClient_opaqueContext_pt opaqueContext_p, void *user_p)
{
  (void)opaqueContext_p;
  // Sends one keep-alive on pubData and starts the next one-shot timer. Restarting after each
  // send, instead of using a repeating timer, means that no further keep-alive comes once the
  // failure of the connection has been reported.
  _korClient_session_pt session_p = (_korClient_session_pt)user_p;
  session_p->keepAliveTimerId = kNoTimer;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Session '%s' keep-alive timer expired, %s keep-alive count = %d",
                     session_p->debugName_a, connName(&session_p->pubData), session_p->pubData.keepAliveCount);
  const uint8_t *msg_p = nullptr;
  uint32_t length = 0;
  _korClient_returnKeepAliveMsg(&msg_p, &length, session_p);
  if (_korClient_sendKeepAliveAndCheckCount(&session_p->pubData, msg_p, length) != KORCLIENT_OK) return;
  // The default is needed here as well: sessionCameUp also starts this timer for split HTTP when
  // the configured interval is zero or less.
  const int interval = propsOf(session_p).keepAliveIntMs > 0 ? propsOf(session_p).keepAliveIntMs : kDefaultKeepAliveMs;
  if (startTimer(session_p, KORCLIENT_CONTEXT_TIMER_ONE_SHOT, interval, _korClient_sessionKeepAliveTimeoutCallback,
                 session_p, &session_p->keepAliveTimerId) != KORCLIENT_OK) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR,
                       "_korClient_sessionKeepAliveTimeoutCallback for session '%s' could not start keep-alive timer",
                       session_p->debugName_a);
    // Without the timer a dead connection would go unnoticed, so the session is failed rather than
    // left running without its keep-alive.
    _korClient_sendSessionFailCmd(&session_p->pubData, nullptr);
  }
}

// Sends a keep-alive and counts it as unanswered. With an interval of 3000 ms, a limit of 3 and a
// count that is not reset in between, the sends at 3, 6 and 9 seconds raise the count to 1, 2 and
// 3, and the session is failed at 9 seconds.
extern "C" int _korClient_sendKeepAliveAndCheckCount(_korClient_connectionData_pt conData_p, const uint8_t *msg_p,
                                                     uint32_t length)
{
  _korClient_session_pt session_p = conData_p->parser.session_p;
  _korClient_ioVector_t vector = {(void *)msg_p, length};
  korClient_returnCode_t rc = _korClient_doSendUnlocked(conData_p, length, &vector, 1, 0);
  if (rc == KORCLIENT_OK || rc == KORCLIENT_WOULD_BLOCK) {
    // A full socket counts too: a peer that no longer reads is as suspect as one that no longer
    // answers. A suspended session is not counted, as it is not expected to get answers.
    if (!_korClient_isConnectionSuspended(session_p)) conData_p->keepAliveCount++;
    if (rc == KORCLIENT_OK) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Sent keepalive # %d on %s(%s)", conData_p->keepAliveCount,
                         session_p->debugName_a, connName(conData_p));
      _korClient_statAdd(session_p->txStats[KORCLIENT_STATS_TX_CTL_MSGS], 1);
      _korClient_statAdd(session_p->txStats[KORCLIENT_STATS_TX_CTL_BYTES], length);
    } else {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Did not send keepalive # %d on %s(%s) as socket was full",
                         conData_p->keepAliveCount, session_p->debugName_a, connName(conData_p));
    }
    if (conData_p->keepAliveCount >= propsOf(session_p).keepAliveLimit) {
      _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_KEEP_ALIVE_FAILURE, KORCLIENT_LOG_NOTICE,
                                                  "Session '%s' keep-alive on %s detected session down, %s",
                                                  session_p->debugName_a, connName(conData_p),
                                                  _korClient_getNetworkInfoString(session_p));
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "At time of failure: bytesInBuf=%d", (int)conData_p->txData.bytesInBuf);
      // The failure goes out as a command instead of a direct call to the state machine, so the
      // connection is not torn down while this function and its caller still use it. The null
      // argument passes on the error stored above.
      _korClient_sendSessionFailCmd(&session_p->pubData, nullptr);
      return KORCLIENT_FAIL;
    }
    return KORCLIENT_OK;
  }
  // The connection cannot take data at all, so waiting for the count to reach its limit would gain
  // nothing and the failure is reported immediately.
  if (rc == KORCLIENT_NOT_READY) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Session '%s' not ready to send keep-alive for %s in session state %s",
                       session_p->debugName_a, connName(conData_p),
                       _korClient_getSessionStateString(session_p->sessionState));
    _korClient_sendSessionFailCmd(&session_p->pubData, nullptr);
    return KORCLIENT_FAIL;
  }
  LastErrorText reason;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "Error sending keep-alive for %s for session '%s', reason '%s'",
                     connName(conData_p), session_p->debugName_a, reason.text);
  return rc;
}

/* ===================================================================================== */
/* ==== transport failure, HTTP reconnect and downgrade                               ==== */
/* ===================================================================================== */

extern "C" korClient_returnCode_t _korClient_attemptTransportDowngrade(_korClient_session_pt session_p,
                                                                       const char *reason_p)
{
  /* Only a web transport has further protocols to try on the same host. */
  if (!hostIsHttp(session_p) || !_korClient_http_canDowngradeProtocol(session_p, &session_p->pubData, reason_p)) {
    return KORCLIENT_FAIL;
  }
  /* the same host with the next protocol; the connect timer keeps running */
  _korClient_cleanUpConnection(session_p, session_p->sessionState, false);
  // Connects directly and not through the host walk, so a downgrade uses up neither a retry of the
  // host nor a pass over the list.
  return _korClient_connectToHost(session_p) == KORCLIENT_OK ? KORCLIENT_OK : KORCLIENT_FAIL;
}

// Handles a transport that failed while connecting or logging in. Another web protocol on the same
// host is tried first; only when there is none does the failure reach the state machine, which
// goes on with the host walk.
extern "C" void _korClient_session_transportFail(_korClient_session_pt session_p)
{
  if (_korClient_attemptTransportDowngrade(session_p, "Connection Failure") == KORCLIENT_OK) return;
  // Must come before markFailed, because it reads the channel state to tell at which stage the
  // connection failed.
  _korClient_checkForLoginProtocolError(&session_p->pubData);
  markFailed(&session_p->pubData);
  /* On shared memory this may run on the shared-memory thread: the rest runs on the context
   * thread. */
  if (_korClient_session_isOnShm(session_p)) {
    _korClient_session_shmTransportFail(session_p);
    return;
  }
  _korClient_updateSessionState(session_p);
  // Comes last, after the state machine has sent its events, because the session may not be used
  // afterwards.
  if (session_p->destroyOnFailure) _korClient_doSessionDestroy(session_p);
}

// The current web protocol got no answer in time. The next protocol is tried if there is one;
// otherwise the connection is failed with a timeout as the reason, and the state machine moves on
// to the next attempt.
extern "C" void _korClient_transportDowngradeTimeoutCallback(korClient_opaqueContext_pt opaqueContext_p, void *user_p)
{
  (void)opaqueContext_p;
  _korClient_session_pt session_p = (_korClient_session_pt)user_p;
  session_p->transportDowngradeTimerId = kNoTimer;
  if (_korClient_attemptTransportDowngrade(session_p, "Timeout") == KORCLIENT_OK) return;
  _korClient_error_storeSubCodeAndErrorString(KORCLIENT_SUBCODE_TIMEOUT,
                                              "Session transport protocol downgrade timeout");
  if (session_p->curHost != -1) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE,
                       "Transport protocol downgrade for session '%s' timed out (no more downgrades possible), %s",
                       session_p->debugName_a, _korClient_getNetworkInfoString(session_p));
  }
  markFailed(&session_p->pubData);
  _korClient_updateSessionState(session_p);
}

// Decides what a closed or broken connection means. OK tells the caller that the case is dealt
// with and the session goes on; another result is to be treated as a transport failure. Under the
// plain HTTP protocols a close between requests is normal, under WebSocket it ends the session's
// only connection.
extern "C" korClient_returnCode_t _korClient_checkIfShouldReconnectTransport(_korClient_connectionData_pt conData_p,
                                                                             korClient_returnCode_t rcFromParse)
{
  _korClient_session_pt session_p = conData_p->parser.session_p;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Channel: '%p:%s', rc='%s', ", (void *)conData_p, connName(conData_p),
                     korClient_returnCodeToString(rcFromParse));
  if (!hostIsHttp(session_p)) return KORCLIENT_FAIL;
  _korClient_transport_pt top_p = conData_p->transport_p;
  if (propsOf(session_p).transportProtocolInUse != _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_WS_BINARY) {
    // NOT_READY stands for a close by the peer. Any other code is a real failure: a thread waiting
    // for the transport session to be destroyed is woken, since the answer it waits for will not
    // come on this connection.
    if (rcFromParse != KORCLIENT_NOT_READY) {
      if (session_p->http_p != nullptr && session_p->http_p->condInitialized) {
        _KORCLIENT_MUTEX_GUARD(mutexOf(session_p));
        _korClient_condition_releaseBlockedWaiters(&session_p->http_p->transSessionDestroyCond,
                                                   "_korClient_checkIfShouldReconnectTransport");
      }
      return KORCLIENT_FAIL;
    }
    /* the web server closed the TCP connection between requests: open it again */
    if (top_p == nullptr) return KORCLIENT_FAIL;
    // The events are removed before the close, while the descriptor is still valid. After the
    // close its number could be given to another socket.
    top_p->methods.unregisterFunction_p(session_p, top_p, KORCLIENT_FD_EVENT_ALL);
    const bool receiveSide = conData_p == &session_p->subData;
    // The transport session is being ended, so the receive connection is not needed again. The
    // close is expected and reported as OK.
    if (session_p->http_p != nullptr && session_p->http_p->destroySession && receiveSide) return KORCLIENT_OK;
    /* senders on other threads write to this connection under the session mutex */
    _KORCLIENT_MUTEX_GUARD(mutexOf(session_p));
    top_p->methods.closeFunction_p(top_p);
    korClient_returnCode_t rc = top_p->methods.openFunction_p(session_p, top_p, curHostOf(session_p));
    // Records that the next completed connect on this record is a reopening.
    // _korClient_transportReconnected then resumes the traffic; the session state does not change
    // and no new login is sent here.
    if (rc == KORCLIENT_OK) conData_p->reconnecting = true;
    return rc;
  }
  if (rcFromParse == KORCLIENT_NOT_READY) {
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_COMMUNICATION_ERROR, top_p != nullptr ? top_p->transportFailLogLevel : KORCLIENT_LOG_NOTICE,
      "WebSocket transport disconnected by peer for session '%s', connection '%s', %s", session_p->debugName_a,
      connName(conData_p), _korClient_getNetworkInfoString(session_p));
  }
  return KORCLIENT_FAIL;
}

// Resumes traffic on an HTTP connection that was reopened by
// _korClient_checkIfShouldReconnectTransport. Under WebSocket or without a web host no reopening
// takes place, so arriving here then is logged as an error and returns FAIL.
extern "C" korClient_returnCode_t _korClient_transportReconnected(_korClient_connectionData_pt conData_p)
{
  _korClient_session_pt session_p = conData_p->parser.session_p;
  conData_p->reconnecting = false;
  if (hostIsHttp(session_p) &&
      propsOf(session_p).transportProtocolInUse != _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_WS_BINARY) {
    _korClient_transport_pt top_p = conData_p->transport_p;
    bool idle;
    {
      _KORCLIENT_MUTEX_GUARD(mutexOf(session_p));
      // Read under the mutex, because senders on other threads add to the buffer.
      idle = conData_p->txData.bytesInBuf == 0 && !_korClient_http_hasPendingTx(conData_p);
    }
    // Write events are dropped only when nothing waits to be sent. With output still pending they
    // stay registered, as they are what gets the rest written on the reopened connection.
    if (idle) top_p->methods.unregisterFunction_p(session_p, top_p, KORCLIENT_FD_EVENT_WRITE);
    korClient_returnCode_t rc = top_p->methods.registerFunction_p(session_p, top_p, KORCLIENT_FD_EVENT_READ);
    if (rc != KORCLIENT_OK) return rc;
    return _korClient_http_transportReconnected(conData_p);
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR,
                     "Got transport re-connected event when not running HTTP for session '%s', connection '%s'",
                     session_p->debugName_a, connName(conData_p));
  return KORCLIENT_FAIL;
}
