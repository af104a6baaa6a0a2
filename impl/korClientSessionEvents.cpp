/*
 * korClientSessionEvents.cpp: session events (raised here for every part of the library, folded
 * from child sessions into their parent), the session's receive and transmit counters, the
 * names of events, counters, states and protocols, the one-line network description of a
 * session, and the session dump.
 *
 * Events of a top-level session reach the application's callback on the context thread, one at
 * a time and in the order they were raised, with the raising thread's last error as the
 * callback's. Events of a child go to its parent's callback on the raising thread; the parent
 * counts its established and reconnecting children so that it reports itself up once, down
 * once, and never drives a count below zero.
 */
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <iterator>

#include "_korClientContext.h"
#include "_korClientMsgDump.h"
#include "_korClientSession.h"

namespace {

/* ---- names ---- */

constexpr const char *kEventNames[] = {"Session up",
                                       "Session down",
                                       "Session connection attempt failed",
                                       "Message rejected on session",
                                       "Subscription problem on session",
                                       "Receive message too big on session",
                                       "Message acknowledged",
                                       "Assured delivery up",
                                       "Assured delivery down",
                                       "DTE unsubscribe error",
                                       "DTE unsubscribe ok",
                                       "Ready to send",
                                       "Session reconnecting",
                                       "Session reconnected",
                                       "Endpoint provision error",
                                       "Endpoint provision ok",
                                       "Subscribe or Unsubscribe ok",
                                       "Virtual Router Name changed after reconnect",
                                       "Session Property modification ok",
                                       "Session Property modification failed",
                                       "Session Renumbered and Republished messages on reconnect"};
// Each name table is read by position, so a text must stand at the index equal to its enum value.
// The assertion compares the count alone: an event added without a text stops the build, but two
// texts swapped by mistake still pass.
static_assert(std::size(kEventNames) == KORCLIENT_SESSION_EVENT_REPUBLISH_UNACKED_MESSAGES + 1, "one text per event");

constexpr const char *kRxStatNames[] = {"KORCLIENT_STATS_RX_DIRECT_BYTES",
                                        "KORCLIENT_STATS_RX_DIRECT_MSGS",
                                        "KORCLIENT_STATS_RX_READS",
                                        "KORCLIENT_STATS_RX_DISCARD_IND",
                                        "KORCLIENT_STATS_RX_DISCARD_KWP_UNKNOWN_ELEMENT",
                                        "KORCLIENT_STATS_RX_DISCARD_MSG_TOO_BIG",
                                        "KORCLIENT_STATS_RX_ACKED",
                                        "KORCLIENT_STATS_RX_DISCARD_DUPLICATE",
                                        "KORCLIENT_STATS_RX_DISCARD_NO_MATCHING_FLOW",
                                        "KORCLIENT_STATS_RX_DISCARD_OUTOFORDER",
                                        "KORCLIENT_STATS_RX_PERSISTENT_BYTES",
                                        "KORCLIENT_STATS_RX_PERSISTENT_MSGS",
                                        "KORCLIENT_STATS_RX_NONPERSISTENT_BYTES",
                                        "KORCLIENT_STATS_RX_NONPERSISTENT_MSGS",
                                        "KORCLIENT_STATS_RX_CTL_MSGS",
                                        "KORCLIENT_STATS_RX_CTL_BYTES",
                                        "KORCLIENT_STATS_RX_TOTAL_DATA_BYTES",
                                        "KORCLIENT_STATS_RX_TOTAL_DATA_MSGS",
                                        "KORCLIENT_STATS_RX_COMPRESSED_BYTES",
                                        "KORCLIENT_STATS_RX_REPLY_MSG",
                                        "KORCLIENT_STATS_RX_REPLY_MSG_DISCARD",
                                        "KORCLIENT_STATS_RX_CACHEREQUEST_OK_RESPONSE",
                                        "KORCLIENT_STATS_RX_CACHEREQUEST_FULFILL_DATA",
                                        "KORCLIENT_STATS_RX_CACHEREQUEST_ERROR_RESPONSE",
                                        "KORCLIENT_STATS_RX_CACHEREQUEST_DISCARD_RESPONSE",
                                        "KORCLIENT_STATS_RX_CACHEMSG",
                                        "KORCLIENT_STATS_RX_FOUND_SYNC",
                                        "KORCLIENT_STATS_RX_LOST_SYNC",
                                        "KORCLIENT_STATS_RX_LOST_SYNC_GM",
                                        "KORCLIENT_STATS_RX_OVERFLOW_SYNC_BUFFER",
                                        "KORCLIENT_STATS_RX_ALREADY_CUT_THROUGH",
                                        "KORCLIENT_STATS_RX_DISCARD_FROM_SYNC",
                                        "KORCLIENT_STATS_RX_DISCARD_MSG_FLOW_UNBOUND_PENDING",
                                        "KORCLIENT_STATS_RX_DISCARD_MSG_TRANSACTION_ROLLBACK",
                                        "KORCLIENT_STATS_RX_DISCARD_TRANSACTION_RESPONSE",
                                        "KORCLIENT_STATS_RX_SSL_READ_EVENTS",
                                        "KORCLIENT_STATS_RX_SSL_READ_CALLS",
                                        "KORCLIENT_STATS_RX_SETTLE_ACCEPTED",
                                        "KORCLIENT_STATS_RX_SETTLE_FAILED",
                                        "KORCLIENT_STATS_RX_SETTLE_REJECTED"};
// The receive table has 40 entries and the transmit table 28. getStat and
// korClient_session_logStats size a buffer by the receive count and use it for both directions,
// which works as long as the receive count stays the larger.
static_assert(std::size(kRxStatNames) == KORCLIENT_STATS_RX_NUM_STATS, "one name per receive counter");

constexpr const char *kTxStatNames[] = {"KORCLIENT_STATS_TX_TOTAL_DATA_BYTES",
                                        "KORCLIENT_STATS_TX_TOTAL_DATA_MSGS",
                                        "KORCLIENT_STATS_TX_WOULD_BLOCK",
                                        "KORCLIENT_STATS_TX_SOCKET_FULL",
                                        "KORCLIENT_STATS_TX_DIRECT_BYTES",
                                        "KORCLIENT_STATS_TX_DIRECT_MSGS",
                                        "KORCLIENT_STATS_TX_PERSISTENT_BYTES",
                                        "KORCLIENT_STATS_TX_NONPERSISTENT_BYTES",
                                        "KORCLIENT_STATS_TX_PERSISTENT_MSGS",
                                        "KORCLIENT_STATS_TX_NONPERSISTENT_MSGS",
                                        "KORCLIENT_STATS_TX_PERSISTENT_REDELIVERED",
                                        "KORCLIENT_STATS_TX_NONPERSISTENT_REDELIVERED",
                                        "KORCLIENT_STATS_TX_PERSISTENT_BYTES_REDELIVERED",
                                        "KORCLIENT_STATS_TX_NONPERSISTENT_BYTES_REDELIVERED",
                                        "KORCLIENT_STATS_TX_ACKS_RXED",
                                        "KORCLIENT_STATS_TX_WINDOW_CLOSE",
                                        "KORCLIENT_STATS_TX_ACK_TIMEOUT",
                                        "KORCLIENT_STATS_TX_CTL_MSGS",
                                        "KORCLIENT_STATS_TX_CTL_BYTES",
                                        "KORCLIENT_STATS_TX_COMPRESSED_BYTES",
                                        "KORCLIENT_STATS_TX_TOTAL_CONNECTION_ATTEMPTS",
                                        "KORCLIENT_STATS_TX_REQUEST_SENT",
                                        "KORCLIENT_STATS_TX_REQUEST_TIMEOUT",
                                        "KORCLIENT_STATS_TX_CACHEREQUEST_SENT",
                                        "KORCLIENT_STATS_TX_GUARANTEED_MSGS_SENT_CONFIRMED",
                                        "KORCLIENT_STATS_TX_DISCARD_NO_MATCH",
                                        "KORCLIENT_STATS_TX_DISCARD_CHANNEL_ERROR",
                                        "KORCLIENT_STATS_TX_BLOCKED_ON_SEND"};
static_assert(std::size(kTxStatNames) == KORCLIENT_STATS_TX_NUM_STATS, "one name per transmit counter");

// No assertion ties this table or the two after it to their enums. A state added at the end of its
// enum shows up as the unknown text with its number, while one inserted in the middle shifts the
// names after it.
constexpr const char *kSessionStateNames[] = {
  "IDLE",           "CONNECTING", "ESTABLISHED", "FAILED", "DISCONNECTING", "RECONNECTING", "ESTABLISHED_COMM_FAILURE",
  "FAILED_NO_RETRY"};

constexpr const char *kChannelStateNames[] = {
  "IDLE",   "CONNECTING",    "ESTABLISH_HTTP", "LOGIN",     "ADD_SUBSCRIPTIONS", "ESTABLISHED",
  "FAILED", "DISCONNECTING", "AD_HANDSHAKE",   "LISTENING", "WAIT_FOR_LOGIN",    "SWITCHING_TRANSPORTS"};

// Index 0 has no name, so nameOrUnknown must test the entry as well as the range: protocol 0 gives
// "UNKNOWN_PROTO (0)" and not a null pointer, which the callers' %s could not take.
constexpr const char *kTransportProtoNames[] = {nullptr, "TCP", "SHM", "TCP_LISTEN", "HTTP"};

/* A name from a table, or the unknown text in a buffer of the calling thread (every int fits). */
template <size_t N>
const char *nameOrUnknown(const char *const (&names)[N], int value, const char *unknownFormat_p)
{
  // The sign is tested before the cast to size_t, so a negative value falls through to the unknown
  // text. A known name is a string literal, which the caller may keep for as long as it likes.
  if (value >= 0 && (size_t)value < N && names[value] != nullptr) return names[value];
  // Each table size N has its own copy of this buffer in each thread. The pointer handed out is
  // good until the same thread meets another unknown value of that table, so a caller that keeps
  // the text must copy it. The longest text, "UNKNOWN_PROTO (-2147483648)", takes 27 of the 40
  // bytes.
  static thread_local char unknown_a[40];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  snprintf(unknown_a, sizeof(unknown_a), unknownFormat_p, value);
#pragma GCC diagnostic pop
  return unknown_a;
}

/* ---- events ---- */

bool onShmThread(const _korClient_context_t *context_p)
{
  // The id is read once, so that the test for zero and the comparison see the same value even if
  // the thread starts or ends in between. Zero stands for no context thread, and then no caller
  // counts as being on it.
  _korClient_threadId_t tid = context_p->shmThread.threadId.load();
  return tid != 0 && pthread_equal(tid, pthread_self());
}

/* Decrements a count that is above zero; false (and nothing changed) when it is zero. */
bool decrementAboveZero(std::atomic<uint32_t> &count, uint32_t *before_p)
{
  // A plain fetch_sub would wrap an unsigned zero to 4294967295. A failed exchange reloads v with
  // the current count, so the loop tests again for zero before each new try.
  uint32_t v = count.load();
  while (v > 0) {
    // The exchange makes one thread alone see each step down. Callers test *before_p == 1 to learn
    // that they took the count to zero, so two children that end at the same moment cannot both
    // claim to be the last.
    if (count.compare_exchange_weak(v, v - 1)) {
      *before_p = v;
      return true;
    }
  }
  *before_p = 0;
  return false;
}

// Runs the parent's callback directly on the calling thread, without the command queue that
// top-level sessions use. foldChildEvent calls it after its guarded scopes have closed, so the
// application does not run with the session mutex taken there.
void invokeParent(_korClient_session_pt parent_p, korClient_session_event_t event,
                  korClient_session_responseCode_t responseCode, const char *info_p, void *correlation_p)
{
  if (parent_p->eventCallback_p == nullptr) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                                "Null event callback pointer for session '%s'", parent_p->debugName_a);
    return;
  }
  // The info of an acknowledgement is not printed as a string; the log gets an empty text in its
  // place. The callback still receives the real pointer.
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                     "Invoking multipoint session '%s' event callback '%p' for event %s (%d), response code %u, "
                     "info '%s', user data '%p'",
                     parent_p->debugName_a, (void *)parent_p->eventCallback_p, korClient_session_eventToString(event),
                     (int)event, (unsigned)responseCode, event == KORCLIENT_SESSION_EVENT_ACKNOWLEDGEMENT ? "" : info_p,
                     parent_p->eventCallbackData_p);
  korClient_session_eventCallbackInfo_t eventInfo;
  memset(&eventInfo, 0, sizeof(eventInfo));
  eventInfo.sessionEvent = event;
  eventInfo.responseCode = responseCode;
  eventInfo.info_p = info_p;
  eventInfo.correlation_p = correlation_p;
  _korClient_session_invokeEventCallback(parent_p, parent_p->eventCallback_p, &eventInfo,
                                         parent_p->eventCallbackData_p);
}

/* A child's event, folded into its parent's. */
void foldChildEvent(_korClient_session_pt child_p, korClient_session_event_t event,
                    korClient_session_responseCode_t responseCode, const char *info_p, void *correlation_p)
{
  // Two variables carry the outcome out of the switch: sendToParent says whether the parent
  // reports anything, and up says which event it reports. An event with no case of its own keeps
  // both defaults and passes through unchanged.
  _korClient_session_pt parent_p = child_p->parent_p;
  bool sendToParent = true;
  korClient_session_event_t up = event;
  switch (event) {
    case KORCLIENT_SESSION_EVENT_UP_NOTICE:
    case KORCLIENT_SESSION_EVENT_RECONNECTED_NOTICE: {
      uint32_t before = 0;
      // A returning child leaves the reconnecting count before it joins the established one. The
      // flag on the child ensures that it gives back just what it added itself, however often the
      // event is repeated.
      if (child_p->reconnectingInParent) {
        child_p->reconnectingInParent = false;
        decrementAboveZero(parent_p->childReconnectingCount, &before);
      }
      // A second up event from the same child must not raise the count again, because that child
      // will later take off one at most and the parent could then never reach zero.
      if (child_p->countedEstablishedInParent) {
        sendToParent = false; /* already counted as up */
        break;
      }
      child_p->countedEstablishedInParent = true;
      // fetch_add returns the count before the addition, so 0 marks the child that brings the
      // parent up. With two children, the first sees 0 and is reported, while the second sees 1
      // and stays silent.
      before = parent_p->childEstablishedCount.fetch_add(1);
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Session event %s, established count %d for session '%s'",
                         korClient_session_eventToString(event), (int)(before + 1), child_p->debugName_a);
      if (before != 0) {
        sendToParent = false;
        break;
      }
      if (child_p->rtrCapabilities.maxDirectMessageSize < parent_p->rtrCapabilities.maxDirectMessageSize) {
        parent_p->rtrCapabilities.maxDirectMessageSize = child_p->rtrCapabilities.maxDirectMessageSize;
      }
      _KORCLIENT_MUTEX_GUARD(&parent_p->shared_p->sessionMutex);
      // The parent's own state picks the event, not the child's event. If the child that left was
      // reconnecting but a different one comes up with a first-time up notice, the application
      // still hears that the session reconnected. The state is read and replaced under the mutex
      // as one step.
      up = parent_p->sessionState == _KORCLIENT_SESSION_STATE_RECONNECT ? KORCLIENT_SESSION_EVENT_RECONNECTED_NOTICE
                                                                        : KORCLIENT_SESSION_EVENT_UP_NOTICE;
      parent_p->sessionState = _KORCLIENT_SESSION_STATE_ESTABLISHED;
      // Start of the parent's uptime, in timer ticks; dumpBlock subtracts it from the current
      // tick.
      parent_p->uptimeTimestampInTicks = parent_p->context_p->timerProcInfo.currentTick.load();
      break;
    }
    case KORCLIENT_SESSION_EVENT_DOWN_ERROR:
    case KORCLIENT_SESSION_EVENT_RECONNECTING_NOTICE:
    case KORCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR: {
      // Receives the count as it was before each decrement. decrementAboveZero sets it to 0 when
      // nothing was taken off, so a stale value cannot pass for the last child.
      uint32_t before = 0;
      bool ended = false; /* this child was the last one up, connecting, or coming back */
      if (event == KORCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR) {
        // The decrement has to come first in this condition, since it fills the value tested after
        // it. With two children connecting, the first failure sees 2 and is swallowed; the second
        // sees 1 and ends the attempt for the parent.
        ended = decrementAboveZero(parent_p->childEstablishingCount, &before) && before == 1;
      } else {
        // A down event takes one from the connecting count too, whether or not the child had been
        // up; at zero the count stays as it is. The result is not used to decide whether the
        // parent ends.
        if (event == KORCLIENT_SESSION_EVENT_DOWN_ERROR) decrementAboveZero(parent_p->childEstablishingCount, &before);
        // Example with two children up. The first starts reconnecting: established goes from 2 to
        // 1, reconnecting becomes 1, and the parent reports nothing. The second goes down:
        // established goes from 1 to 0, so the parent turns to reconnecting on account of the
        // first. If the first then gives up, both counts are 0 and the parent reports itself down.
        if (child_p->countedEstablishedInParent) {
          child_p->countedEstablishedInParent = false;
          ended = decrementAboveZero(parent_p->childEstablishedCount, &before) && before == 1;
          if (event == KORCLIENT_SESSION_EVENT_RECONNECTING_NOTICE) {
            child_p->reconnectingInParent = true;
            // This must happen before the parent's state is chosen below, which reads the count.
            // Otherwise a sole child that starts to reconnect would find 0 there and mark the
            // parent as failed.
            parent_p->childReconnectingCount.fetch_add(1);
          }
        } else if (child_p->reconnectingInParent && event == KORCLIENT_SESSION_EVENT_DOWN_ERROR) {
          /* a child that was coming back gave up: the last one takes the parent down */
          child_p->reconnectingInParent = false;
          decrementAboveZero(parent_p->childReconnectingCount, &before);
          // Both counts must be zero: a child that gives up while another is up, or is still
          // coming back, leaves the parent as it is.
          ended = parent_p->childReconnectingCount == 0 && parent_p->childEstablishedCount == 0;
        }
      }
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                         "Session event %s, established count %d, sendToParent (%d:%s) for session '%s'",
                         korClient_session_eventToString(event), (int)parent_p->childEstablishedCount.load(),
                         (int)ended, ended ? "yes" : "no", child_p->debugName_a);
      if (!ended) {
        sendToParent = false;
        break;
      }
      // The child's own event is not passed on. Whether the last child failed to connect, went
      // down or began to reconnect, the parent reports a down event unless the reconnect branch
      // below replaces it.
      up = KORCLIENT_SESSION_EVENT_DOWN_ERROR;
      // The mutex covers the parent's state change and is released at the end of this case, before
      // invokeParent runs the application's callback.
      _KORCLIENT_MUTEX_GUARD(&parent_p->shared_p->sessionMutex);
      _KORCLIENT_LOG_SDK(
        KORCLIENT_LOG_DEBUG, "Handle session event %s, session state '%s', parent state '%s' for session '%s'",
        korClient_session_eventToString(event), _korClient_getSessionStateString(child_p->sessionState),
        _korClient_getSessionStateString(parent_p->sessionState), child_p->debugName_a);
      // A parent that is established can turn to reconnecting or failed, and one that is
      // reconnecting can turn to failed. In any other state, such as during a first connection
      // attempt, the state is left alone and just the event goes out.
      if (parent_p->sessionState == _KORCLIENT_SESSION_STATE_ESTABLISHED) {
        /* the parent reconnects while a child of it does; one that went down for good takes
         * the parent down with it */
        if (parent_p->connectProps.reconnectRetries != 0 && parent_p->childReconnectingCount > 0) {
          // connectDone is cleared together with the state, so that both tell the same story to
          // whoever takes the mutex next.
          parent_p->sessionState = _KORCLIENT_SESSION_STATE_RECONNECT;
          parent_p->connectDone = false;
          up = KORCLIENT_SESSION_EVENT_RECONNECTING_NOTICE;
        } else {
          parent_p->sessionState = _KORCLIENT_SESSION_STATE_FAILED;
        }
      } else if (parent_p->sessionState == _KORCLIENT_SESSION_STATE_RECONNECT) {
        parent_p->sessionState = _KORCLIENT_SESSION_STATE_FAILED;
      }
      break;
    }
    default:
      break;
  }
  if (sendToParent) invokeParent(parent_p, up, responseCode, info_p, correlation_p);
}

/* ---- statistics ---- */

/* The totals are sums of counters the context thread and senders add to while this runs: read
 * and store them atomically like every other counter. */
void refreshDerived(_korClient_session_pt s_p)
{
  // Relaxed order is enough because each counter stands by itself. A total may miss an addition
  // made while the three parts are being read; the next refresh picks it up, since the total is
  // computed anew and not added to.
  auto sum3 = [](korClient_stats_t *st, int total, int a, int b, int c) {
    __atomic_store_n(&st[total], _korClient_statGet(st[a]) + _korClient_statGet(st[b]) + _korClient_statGet(st[c]),
                     __ATOMIC_RELAXED);
  };
  korClient_stats_t *rx = s_p->rxStats;
  // The total slots are overwritten from their parts on each refresh, so anything added straight
  // to a total slot would be lost. A kind of message that should count towards a total has to be
  // one of these parts.
  sum3(rx, KORCLIENT_STATS_RX_TOTAL_DATA_BYTES, KORCLIENT_STATS_RX_DIRECT_BYTES, KORCLIENT_STATS_RX_PERSISTENT_BYTES,
       KORCLIENT_STATS_RX_NONPERSISTENT_BYTES);
  sum3(rx, KORCLIENT_STATS_RX_TOTAL_DATA_MSGS, KORCLIENT_STATS_RX_DIRECT_MSGS, KORCLIENT_STATS_RX_PERSISTENT_MSGS,
       KORCLIENT_STATS_RX_NONPERSISTENT_MSGS);
  korClient_stats_t *tx = s_p->txStats;
  sum3(tx, KORCLIENT_STATS_TX_TOTAL_DATA_BYTES, KORCLIENT_STATS_TX_DIRECT_BYTES, KORCLIENT_STATS_TX_PERSISTENT_BYTES,
       KORCLIENT_STATS_TX_NONPERSISTENT_BYTES);
  sum3(tx, KORCLIENT_STATS_TX_TOTAL_DATA_MSGS, KORCLIENT_STATS_TX_DIRECT_MSGS, KORCLIENT_STATS_TX_PERSISTENT_MSGS,
       KORCLIENT_STATS_TX_NONPERSISTENT_MSGS);
}

/* The first n counters of the session, with its children's added for a top-level session; the
 * caller holds the session mutex. */
void sumStats(_korClient_session_pt session_p, bool rx, korClient_stats_t *out_p, uint32_t n)
{
  // The refresh has to come before the copy, or the totals in the output would be those of the
  // last query.
  refreshDerived(session_p);
  const korClient_stats_t *own_p = rx ? session_p->rxStats : session_p->txStats;
  for (uint32_t i = 0; i < n; i++) out_p[i] = _korClient_statGet(own_p[i]);
  // A child's nextChild_p is its next sibling, as the loop below shows. Without this return, a
  // query on a child would add in the siblings that follow it.
  if (session_p->parent_p != nullptr) return;
  for (_korClient_session_pt c_p = session_p->nextChild_p; c_p != nullptr; c_p = c_p->nextChild_p) {
    // Each child's totals need their own refresh, because they are added like any other slot. With
    // 0 direct messages on the parent and 3 and 4 on two children, both the direct and the total
    // slot come out as 7 if no other kind was received.
    refreshDerived(c_p);
    const korClient_stats_t *child_p = rx ? c_p->rxStats : c_p->txStats;
    for (uint32_t i = 0; i < n; i++) out_p[i] += _korClient_statGet(child_p[i]);
  }
}

// Shared by the receive and transmit calls, with rx choosing the direction and the function name
// used in logs and errors. A bad handle or null array fails before anything is written.
korClient_returnCode_t getStats(korClient_opaqueSession_pt opaqueSession_p, korClient_stats_t *array_p,
                                uint32_t arraySize, bool rx)
{
  const char *where_p = rx ? "korClient_session_getRxStats" : "korClient_session_getTxStats";
  _korClient_session_pt session_p = _KORCLIENT_RESOLVE_IN(_korClient_session_t, opaqueSession_p, where_p);
  if (session_p == nullptr) return KORCLIENT_FAIL;
  if (array_p == nullptr) return _KORCLIENT_FAIL_NULL_IN(where_p, "Null stats array pointer");
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "%s called for session '%s', stats array size %u", where_p,
                     session_p->debugName_a, (unsigned)arraySize);
  uint32_t max = rx ? (uint32_t)KORCLIENT_STATS_RX_NUM_STATS : (uint32_t)KORCLIENT_STATS_TX_NUM_STATS;
  // The caller's array may be shorter or longer than the counter set. A receive array of 10 gets
  // the first 10 counters; one of 100 gets 40, and the other 60 elements are not touched. A size
  // of 0 succeeds and writes nothing.
  uint32_t n = arraySize < max ? arraySize : max;
  // The mutex keeps the list of children steady while sumStats walks it. It does not stop the
  // counting, which goes on with atomic additions.
  _KORCLIENT_MUTEX_GUARD(&session_p->shared_p->sessionMutex);
  sumStats(session_p, rx, array_p, n);
  return KORCLIENT_OK;
}

korClient_returnCode_t getStat(korClient_opaqueSession_pt opaqueSession_p, int type, korClient_stats_t *value_p,
                               bool rx)
{
  const char *where_p = rx ? "korClient_session_getRxStat" : "korClient_session_getTxStat";
  _korClient_session_pt session_p = _KORCLIENT_RESOLVE_IN(_korClient_session_t, opaqueSession_p, where_p);
  if (session_p == nullptr) return KORCLIENT_FAIL;
  if (value_p == nullptr) return _KORCLIENT_FAIL_NULL_IN(where_p, "Null stat pointer");
  uint32_t max = rx ? (uint32_t)KORCLIENT_STATS_RX_NUM_STATS : (uint32_t)KORCLIENT_STATS_TX_NUM_STATS;
  // The cast turns a negative type into a large number, so one comparison covers both ends: -1
  // becomes 4294967295 and is refused. The output is set to 0 in that case, so a caller that
  // ignores the return code does not read an unset value.
  if ((unsigned)type >= max) {
    *value_p = 0;
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Invalid stat type %d in %s for session '%s'", type, where_p, session_p->debugName_a);
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "%s called for session '%s', stat type %d", where_p, session_p->debugName_a,
                     type);
  // Sized for the larger receive set but used for either direction. If the transmit counters ever
  // outnumber the receive ones, sumStats would write past its end.
  korClient_stats_t all_a[KORCLIENT_STATS_RX_NUM_STATS];
  _KORCLIENT_MUTEX_GUARD(&session_p->shared_p->sessionMutex);
  // The whole set is summed even though one value is wanted, so that a total or a counter shared
  // with children comes out the same as through getStats.
  sumStats(session_p, rx, all_a, max);
  *value_p = all_a[type];
  return KORCLIENT_OK;
}

// Writes one line per counter, each starting with a newline, so the text opens with a line break
// and does not end with one. logStatsText relies on this when it looks for places to cut.
void formatStats(const korClient_stats_t *stats_p, uint32_t n, const char *const *names_p, char *buf_p, size_t size)
{
  if (buf_p == nullptr || size == 0) return;
  buf_p[0] = '\0';
  size_t len = 0;
  for (uint32_t i = 0; i < n; i++) {
    char line_a[128];
    int l = snprintf(line_a, sizeof(line_a), "\n%-55s= %lld", names_p[i], (long long)stats_p[i]);
    // A line goes in whole or ends the text. A one-digit value makes 59 characters: a newline, 55
    // columns, "= " and the digit. In a buffer of 100 the first line needs 60 bytes with its
    // terminator and fits; the second would need 119, so the loop stops.
    if (l < 0 || len + (size_t)l + 1 > size) break;
    // The extra byte copies the terminator, which the next line then overwrites, so the text is a
    // valid string after each step.
    memcpy(buf_p + len, line_a, (size_t)l + 1);
    len += (size_t)l;
  }
  buf_p[size - 1] = '\0';
}

/* Logs a formatted counter text in lines the log takes whole: each line carries the heading and
 * as many counters as fit. */
void logStatsText(korClient_log_level_t level, const char *heading_p, const char *session_p, const char *network_p,
                  const char *text_p)
{
  // Upper bound for the counter text of one log line; the heading and the names come on top of it.
  constexpr size_t kChunk = 1400;
  const char *p = text_p;
  do {
    size_t len = strlen(p);
    if (len > kChunk) {
      // The search runs backwards from the limit to a newline, and that newline opens the next
      // piece. With 40 counters of 59 characters the text is 2360 long: the cut falls at 1357,
      // after 23 counters, and the remaining 17 go out in a second line.
      len = kChunk;
      while (len > 0 && p[len] != '\n') len--;
      // Reached when no newline lies beyond the start of the piece, or just the one it begins
      // with. The text is then cut at the limit, because a length of 0 would keep the loop from
      // moving on.
      if (len == 0) len = kChunk;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // heading_p is the format itself and must hold %s, %s and %.*s in that order. The format check
    // is switched off here, so a heading that does not match would go unnoticed until it runs. The
    // precision keeps the output to this piece, as p is not terminated at the cut.
    _korClient_log_output_detail(KORCLIENT_LOG_CATEGORY_APP, level, __FILE__, __LINE__, heading_p, session_p, network_p,
                                 (int)len, p);
#pragma GCC diagnostic pop
    p += len;
  } while (*p != '\0');
}

/* ---- the dump ---- */

/* One session's block, indented by indent. */
void dumpBlock(_korClient_session_pt s_p, char *buf_p, size_t size, int indent)
{
  // Both callers hold the session mutex while this runs, which keeps the session's fields and the
  // child itself in place. Emptying the buffer first drops the block of the session dumped before.
  size_t left = size;
  buf_p[0] = '\0';
  _korClient_dump(buf_p, size, &left, indent, "%-40s: %s\n", "Session", s_p->debugName_a);
  _korClient_dump(buf_p, size, &left, indent, "%-40s: %s\n", "Session State",
                  _korClient_getSessionStateString(s_p->sessionState));
  const _korClient_rtrCapabilities_t &caps = s_p->rtrCapabilities;
  if (caps.clientName_a[0] != '\0')
    _korClient_dump(buf_p, size, &left, indent, "%-40s: %s\n", "Client", caps.clientName_a);
  if (s_p->sessionState == _KORCLIENT_SESSION_STATE_ESTABLISHED && s_p->context_p != nullptr) {
    // The subtraction is taken modulo 2^32, so the uptime survives a wrap of the tick counter: a
    // start at 4294967290 and a current tick of 5 give 11 ticks. At a resolution of 50 ms that is
    // 550 ms.
    uint32_t ticks = s_p->context_p->timerProcInfo.currentTick.load() - s_p->uptimeTimestampInTicks;
    uint64_t ms = (uint64_t)ticks * (uint64_t)s_p->context_p->contextProps.timerResolutionMs;
    // Rounds to the nearest second, so 550 ms shows as 1 s and 499 ms as 0 s. The split that
    // follows turns 90061 seconds into 1d 1h 1m 1s.
    uint64_t secs = (ms + 500) / 1000;
    _korClient_dump(buf_p, size, &left, indent, "%-40s: %dd %dh %dm %ds\n", "Uptime", (int)(secs / 86400),
                    (int)(secs / 3600 % 24), (int)(secs / 60 % 60), (int)(secs % 60));
  }
  // curHost can lie outside the table, for instance at -1 when no host is chosen, so the range
  // must be tested before the entry is touched.
  if (s_p->curHost >= 0 && s_p->curHost < _KORCLIENT_MAX_HOSTS &&
      s_p->connectProps.connectAddr_a[s_p->curHost].host_p != nullptr) {
    _korClient_maskedHostEntry masked(s_p->connectProps.connectAddr_a[s_p->curHost].host_p);
    _korClient_dump(buf_p, size, &left, indent, "%-40s: %s\n", "Host", masked.text);
  }
  struct {
    const char *label_p;
    const char *value_p;
  } peer[] = {{"Peer User", caps.userInfo_a},
              {"Peer Description", caps.appDescription_a},
              {"Peer Software Version", caps.version_a},
              {"Peer Software Date", caps.date_a},
              {"Peer Platform", caps.platform_a}};
  // Texts the peer has not supplied are empty and get no line, so the number of lines in a block
  // varies.
  for (const auto &p : peer) {
    if (p.value_p[0] != '\0') _korClient_dump(buf_p, size, &left, indent, "%-40s: %s\n", p.label_p, p.value_p);
  }
  _korClient_dump(buf_p, size, &left, indent, "%-40s: %d\n", "Deliver To One Local Priority",
                  (int)s_p->dtoInfo.priority);
  // The description comes back in a buffer of this thread that the next call reuses, so it is
  // consumed at once here. Building it also puts questions to the transport, and that happens with
  // the session mutex held.
  _korClient_dump(buf_p, size, &left, indent, "%-40s: %s\n", "Connection", _korClient_getNetworkInfoString(s_p));
}

/* The session of a call that logs at a level, or NULL (the fault stored) where either is bad. */
_korClient_session_pt resolveForLog(korClient_opaqueSession_pt opaqueSession_p, korClient_log_level_t level,
                                    const char *funcName_p)
{
  _korClient_session_pt session_p = _KORCLIENT_RESOLVE_IN(_korClient_session_t, opaqueSession_p, funcName_p);
  if (session_p == nullptr) return nullptr;
  // The unsigned comparison refuses negative levels together with those above debug, the highest
  // one accepted.
  if ((unsigned)level > KORCLIENT_LOG_DEBUG) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                                "Bad log level of %d in %s for session '%s'", (int)level, funcName_p,
                                                session_p->debugName_a);
    return nullptr;
  }
  return session_p;
}

/* The index-th child (from 0), or NULL; the caller holds the session mutex. */
_korClient_session_pt childAt(_korClient_session_pt parent_p, int index)
{
  // Walks from the head on each call, because korClient_session_dumpExt releases the mutex between
  // children and a pointer kept from the last round might no longer be in the list.
  _korClient_session_pt c_p = parent_p->nextChild_p;
  for (int i = 0; c_p != nullptr && i < index; i++) c_p = c_p->nextChild_p;
  return c_p;
}

/* The context thread and senders keep counting while the application clears: each counter is
 * stored atomically, as they add to it. */
void zeroStats(_korClient_session_pt session_p)
{
  for (korClient_stats_t &stat : session_p->rxStats) __atomic_store_n(&stat, 0, __ATOMIC_RELAXED);
  for (korClient_stats_t &stat : session_p->txStats) __atomic_store_n(&stat, 0, __ATOMIC_RELAXED);
}

} // namespace

extern "C" {

/* ==== names ==== */

const char *korClient_session_eventToString(korClient_session_event_t sessionEvent)
{
  return nameOrUnknown(kEventNames, (int)sessionEvent, "Unknown (%d)");
}

const char *korClient_rxStatToString(korClient_stats_rx_t rxStat)
{
  return nameOrUnknown(kRxStatNames, (int)rxStat, "Unknown (%d)");
}

const char *korClient_txStatToString(korClient_stats_tx_t txStat)
{
  return nameOrUnknown(kTxStatNames, (int)txStat, "Unknown (%d)");
}

const char *_korClient_getSessionStateString(_korClient_sessionState_t sessionState)
{
  return nameOrUnknown(kSessionStateNames, (int)sessionState, "UNKNOWN (%d)");
}

const char *_korClient_getChannelStateString(int channelState)
{
  return nameOrUnknown(kChannelStateNames, (int)channelState, "UNKNOWN (%d)");
}

const char *_korClient_getTransportProtoString(_korClient_transportProtocol_t transProto)
{
  return nameOrUnknown(kTransportProtoNames, (int)transProto, "UNKNOWN_PROTO (%d)");
}

/* ==== events ==== */

void _korClient_sendSessionEventImpl(_korClient_session_pt session_p, korClient_session_event_t sessionEvent,
                                     korClient_session_responseCode_t responseCode, const char *info_p,
                                     void *correlation_p, bool deferOnContext)
{
  // From here on the path depends on the session: one without a context calls back directly, a
  // child is folded into its parent, and a top-level session calls back directly or through the
  // context's queue.
  if (session_p == nullptr) return;
  // Replaced once at the top, so that every path below can log the info with %s and the
  // application does not get a null pointer.
  if (info_p == nullptr) info_p = "";
  if (session_p->context_p == nullptr) {
    /* a session of no context (the library's own decode session): its events, if anyone
     * listens, go straight to the callback */
    if (session_p->eventCallback_p != nullptr) {
      // The values are set by position, so their order has to match the fields of the structure;
      // the other places here fill the fields by name.
      korClient_session_eventCallbackInfo_t eventInfo = {sessionEvent, responseCode, info_p, correlation_p};
      _korClient_session_invokeEventCallback(session_p, session_p->eventCallback_p, &eventInfo,
                                             session_p->eventCallbackData_p);
    }
    return;
  }
  // This test comes before the one for a callback, because a child's own callback is not
  // consulted. deferOnContext is dropped on this path: a child's event is handled at once on the
  // raising thread even when deferral was asked for.
  if (session_p->parent_p != nullptr) {
    foldChildEvent(session_p, sessionEvent, responseCode, info_p, correlation_p);
    return;
  }
  if (session_p->eventCallback_p == nullptr) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                                "Null event callback pointer for session '%s'", session_p->debugName_a);
    return;
  }
  const bool isAck = sessionEvent == KORCLIENT_SESSION_EVENT_ACKNOWLEDGEMENT;
  // The level is tested first so that the names and texts are not prepared for a line that would
  // be thrown away. An acknowledgement logs the address of its info, since that info is not
  // treated as text.
  if (_KORCLIENT_LOG_IS_ON(KORCLIENT_LOG_CATEGORY_SDK, KORCLIENT_LOG_INFO)) {
    if (isAck) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                         "Invoking session '%s' event callback '%p' for event %s (%d), response code %u, info '%p', "
                         "user data '%p'",
                         session_p->debugName_a, (void *)session_p->eventCallback_p,
                         korClient_session_eventToString(sessionEvent), (int)sessionEvent, (unsigned)responseCode,
                         (const void *)info_p, session_p->eventCallbackData_p);
    } else {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                         "Invoking session '%s' event callback '%p' for event %s (%d), response code %u, info '%s', "
                         "user data '%p'",
                         session_p->debugName_a, (void *)session_p->eventCallback_p,
                         korClient_session_eventToString(sessionEvent), (int)sessionEvent, (unsigned)responseCode,
                         info_p, session_p->eventCallbackData_p);
    }
  }
  korClient_session_eventCallbackInfo_t eventInfo;
  memset(&eventInfo, 0, sizeof(eventInfo));
  eventInfo.sessionEvent = sessionEvent;
  eventInfo.responseCode = responseCode;
  eventInfo.info_p = info_p;
  eventInfo.correlation_p = correlation_p;
  _korClient_context_pt context_p = session_p->context_p;
  // On the context thread the callback can run right away. Any other thread posts a command, as
  // does the context thread itself when the caller asked for deferral, for example to finish its
  // own work before the application runs. The posted command names the session by its opaque
  // handle and not by its pointer.
  if (!deferOnContext && onShmThread(context_p)) {
    _korClient_session_invokeEventCallback(session_p, session_p->eventCallback_p, &eventInfo,
                                           session_p->eventCallbackData_p);
    return;
  }
  (void)_korClient_postSessionEventCallbackCmd(
    context_p, session_p->opaqueSession_p, nullptr, &eventInfo, session_p->eventCallback_p,
    session_p->eventCallbackData_p, deferOnContext ? _KORCLIENT_CMD_DELAYED : 0u, "_korClient_sendSessionEventImpl");
}

void _korClient_sendSessionEvent(_korClient_session_pt session_p, korClient_session_event_t sessionEvent,
                                 korClient_session_responseCode_t responseCode, const char *info_p, void *correlation_p)
{
  _korClient_sendSessionEventImpl(session_p, sessionEvent, responseCode, info_p, correlation_p, false);
}

// Differs from _korClient_sendSessionEvent in that a top-level session's event is queued even when
// raised on the context thread, so the callback does not run inside this call.
void _korClient_sendSessionEventContext(_korClient_session_pt session_p, korClient_session_event_t sessionEvent,
                                        korClient_session_responseCode_t responseCode, const char *info_p,
                                        void *correlation_p)
{
  _korClient_sendSessionEventImpl(session_p, sessionEvent, responseCode, info_p, correlation_p, true);
}

// Builds the info text for an established connection and raises the matching event: an up notice
// if state is the connecting state, a reconnected notice for any other. The session and its shared
// part must exist, as neither is tested.
void _korClient_sendSessionUpEvent(_korClient_session_pt session_p, _korClient_sessionState_t state)
{
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_sendSessionUpEvent: session state %d,  session '%s'", (int)state,
                     session_p->debugName_a);
  constexpr size_t kInfoSize = 256;
  char info_a[kInfoSize];
  size_t len = 0;
  info_a[0] = '\0';
  /* each piece goes in whole or not at all */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  auto add = [&](const char *format_p, ...) {
    char piece_a[kInfoSize];
    va_list ap;
    va_start(ap, format_p);
    int n = vsnprintf(piece_a, sizeof(piece_a), format_p, ap);
    va_end(ap);
    // vsnprintf returns the length the piece needs, so this also refuses a piece that was cut in
    // piece_a. With 200 characters in place, a piece of 60 would reach 260 and is dropped, while a
    // later one of 50 still fits.
    if (n < 0 || len + (size_t)n >= kInfoSize) return;
    memcpy(info_a + len, piece_a, (size_t)n + 1);
    len += (size_t)n;
  };
#pragma GCC diagnostic pop
  const _korClient_session_connectProps_t &cp = session_p->connectProps;
  char addr_a[128];
  addr_a[0] = '\0';
  const _korClient_sockAddr_t *cur_p = nullptr;
  // cur_p stays null if no host is current; the lines below then print a fixed text for the host
  // and leave the address empty.
  if (session_p->curHost >= 0 && session_p->curHost < _KORCLIENT_MAX_HOSTS) {
    cur_p = &cp.connectAddr_a[session_p->curHost];
    int n = 0;
    if (_korClient_getSockAddrAsString(cur_p, addr_a, sizeof(addr_a), &n) != KORCLIENT_OK) addr_a[0] = '\0';
  }
  if (cp.numHosts == 0) {
    add("remote %s", addr_a);
  } else {
    // The object is built even without a host, from an empty string, because its text must outlive
    // the call to add that prints it.
    _korClient_maskedHostEntry masked(cur_p != nullptr && cur_p->host_p != nullptr ? cur_p->host_p : "");
    add("host '%s', %s", cur_p != nullptr ? masked.text : "unknown: curHost=-1", addr_a);
    const _korClient_session_props_t &props = session_p->shared_p->sessionProps;
    // curHost counts from 0 and the text from 1, so index 0 of 2 hosts reads "host 1 of 2".
    add(" (host %d of %d)", session_p->curHost + 1, cp.numHosts);
    // The countdown is turned into a rising number. With 3 retries per host, a countdown of 3
    // reads "1 of 4" and one of 0 reads "4 of 4"; the extra one is the first try, which is not a
    // retry.
    add(" (host connection attempt %d of %d)", props.connectRetriesPerHost - session_p->hostConnectCountdown + 1,
        props.connectRetriesPerHost + 1);
    // The two countdowns have different offsets. For a connection with 3 retries, 4 left reads "1
    // of 4" and 1 left reads "4 of 4", as the first try comes on top. For a reconnection with 3
    // retries, 3 left reads "1 of 3" and 1 left reads "3 of 3".
    if (state == _KORCLIENT_SESSION_STATE_CONNECT) {
      add(" (total connection attempt %d of %d)", cp.connectRetries - session_p->connectAttemptCountdown + 2,
          cp.connectRetries + 1);
    } else {
      add(" (total reconnection attempt %d of %d)", cp.reconnectRetries - session_p->connectAttemptCountdown + 1,
          cp.reconnectRetries);
    }
  }
  _korClient_sendSessionEvent(session_p,
                              state == _KORCLIENT_SESSION_STATE_CONNECT ? KORCLIENT_SESSION_EVENT_UP_NOTICE
                                                                        : KORCLIENT_SESSION_EVENT_RECONNECTED_NOTICE,
                              0, info_a, nullptr);
  // Cleared after the event has been raised, so that a postponed up event is no longer pending
  // once this returns.
  session_p->delaySessionUpEvent = false;
}

/* ==== statistics ==== */

korClient_returnCode_t korClient_session_getRxStats(korClient_opaqueSession_pt opaqueSession_p,
                                                    korClient_stats_t *rxStats_p, korClient_uint32_t arraySize)
{
  return getStats(opaqueSession_p, rxStats_p, arraySize, true);
}

korClient_returnCode_t korClient_session_getTxStats(korClient_opaqueSession_pt opaqueSession_p,
                                                    korClient_stats_t *txStats_p, korClient_uint32_t arraySize)
{
  return getStats(opaqueSession_p, txStats_p, arraySize, false);
}

korClient_returnCode_t korClient_session_getRxStat(korClient_opaqueSession_pt opaqueSession_p,
                                                   korClient_stats_rx_t rxStatType, korClient_stats_t *rxStat_p)
{
  return getStat(opaqueSession_p, (int)rxStatType, rxStat_p, true);
}

korClient_returnCode_t korClient_session_getTxStat(korClient_opaqueSession_pt opaqueSession_p,
                                                   korClient_stats_tx_t txStatType, korClient_stats_t *txStat_p)
{
  return getStat(opaqueSession_p, (int)txStatType, txStat_p, false);
}

korClient_returnCode_t korClient_session_clearStats(korClient_opaqueSession_pt opaqueSession_p)
{
  _korClient_session_pt session_p =
    _KORCLIENT_RESOLVE_IN(_korClient_session_t, opaqueSession_p, "korClient_session_clearStats");
  if (session_p == nullptr) return KORCLIENT_FAIL;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "korClient_session_clearStats called for session '%s'",
                     session_p->debugName_a);
  // Holds the list of children still and keeps a query from summing half-cleared counters. Senders
  // do not wait for it, so a counter may already be above zero again when the call returns.
  _KORCLIENT_MUTEX_GUARD(&session_p->shared_p->sessionMutex);
  zeroStats(session_p);
  // A top-level session clears its children as well, because its figures include theirs and would
  // otherwise not drop to zero. Clearing a child leaves its parent and siblings as they were.
  if (session_p->parent_p == nullptr) {
    for (_korClient_session_pt c_p = session_p->nextChild_p; c_p != nullptr; c_p = c_p->nextChild_p) zeroStats(c_p);
  }
  return KORCLIENT_OK;
}

// stats_p must hold the full receive set, as no count is passed; the buffer may be of any size and
// takes as many whole lines as fit.
void _korClient_formatRxStats(const korClient_stats_t *stats_p, char *buf_p, size_t bufSize)
{
  formatStats(stats_p, KORCLIENT_STATS_RX_NUM_STATS, kRxStatNames, buf_p, bufSize);
}

void _korClient_formatTxStats(const korClient_stats_t *stats_p, char *buf_p, size_t bufSize)
{
  formatStats(stats_p, KORCLIENT_STATS_TX_NUM_STATS, kTxStatNames, buf_p, bufSize);
}

korClient_returnCode_t korClient_session_logStats(korClient_opaqueSession_pt opaqueSession_p,
                                                  korClient_log_level_t level)
{
  _korClient_session_pt session_p = resolveForLog(opaqueSession_p, level, "korClient_session_logStats");
  if (session_p == nullptr) return KORCLIENT_FAIL;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "korClient_session_logStats called for session '%s'", session_p->debugName_a);
  korClient_stats_t rx_a[KORCLIENT_STATS_RX_NUM_STATS];
  korClient_stats_t tx_a[KORCLIENT_STATS_TX_NUM_STATS];
  {
    // Both sets are copied under one hold of the mutex, so the same children are counted in each.
    // Formatting and logging work on the copies after it is released.
    _KORCLIENT_MUTEX_GUARD(&session_p->shared_p->sessionMutex);
    sumStats(session_p, true, rx_a, KORCLIENT_STATS_RX_NUM_STATS);
    sumStats(session_p, false, tx_a, KORCLIENT_STATS_TX_NUM_STATS);
  }
  // A level that is switched off is a success, not an error; the check just saves the formatting.
  if (!_KORCLIENT_LOG_IS_ON(KORCLIENT_LOG_CATEGORY_APP, level)) return KORCLIENT_OK;
  /* every counter's line fits: a name of at most 55 columns and a 64-bit number */
  char text_a[KORCLIENT_STATS_RX_NUM_STATS * 80];
  char network_a[_KORCLIENT_TMPSTR_SIZE];
  // Copied because the returned text lives in a buffer of this thread that a later call
  // overwrites, while it is needed for both sets of log lines.
  snprintf(network_a, sizeof(network_a), "%s", _korClient_getNetworkInfoString(session_p));
  _korClient_formatRxStats(rx_a, text_a, sizeof(text_a));
  logStatsText(level, "Receive statistics for session '%s' (%s): %.*s", session_p->debugName_a, network_a, text_a);
  // Reuses the text buffer, which is sized for the 40 receive lines and therefore holds the 28
  // transmit lines.
  _korClient_formatTxStats(tx_a, text_a, sizeof(text_a));
  logStatsText(level, "Transmit statistics for session '%s' (%s): %.*s", session_p->debugName_a, network_a, text_a);
  return KORCLIENT_OK;
}

korClient_returnCode_t _korClient_session_logRelPub(korClient_opaqueSession_pt opaqueSession_p,
                                                    korClient_log_level_t level)
{
  _korClient_session_pt session_p = resolveForLog(opaqueSession_p, level, "_korClient_session_logRelPub");
  if (session_p == nullptr) return KORCLIENT_FAIL;
  return KORCLIENT_OK;
}

/* ==== network description ==== */

const char *_korClient_getNetworkInfoString(_korClient_session_pt session_p)
{
  // The result lives in the calling thread's own data, so threads do not disturb each other, but a
  // second call on the same thread replaces the first text. Print or copy it before calling again.
  _korClient_perThreadData_pt td_p = _korClient_getThreadData();
  if (td_p == nullptr) return "";
  char *buf_p = td_p->tmpStr;
  const size_t size = sizeof(td_p->tmpStr);
  buf_p[0] = '\0';
  if (session_p == nullptr || session_p->shared_p == nullptr) return buf_p;
  /* the questions put to the transport below may store failures: the caller's last error stays */
  korClient_errorInfo_t saved = *korClient_getLastErrorInfo();
  // The text is put together here and copied to the thread's buffer at the very end, so a function
  // called on the way that used that buffer could not mix its output into the description.
  char text_a[_KORCLIENT_TMPSTR_SIZE];
  size_t len = 0;
  text_a[0] = '\0';
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // Unlike the helper in _korClient_sendSessionUpEvent, this one cuts a piece that does not fit
  // and keeps its beginning.
  auto add = [&](const char *format_p, ...) {
    if (len + 1 >= sizeof(text_a)) return;
    va_list ap;
    va_start(ap, format_p);
    int n = vsnprintf(text_a + len, sizeof(text_a) - len, format_p, ap);
    va_end(ap);
    // vsnprintf reports the length it wanted, not the length it wrote, so the sum has to be
    // capped. In a buffer of 100 with 90 in use, a piece of 30 gives 120 and len becomes 99; after
    // that each further call returns at the first test.
    if (n > 0) len = len + (size_t)n >= sizeof(text_a) ? sizeof(text_a) - 1 : len + (size_t)n;
  };
#pragma GCC diagnostic pop
  add("client name '%s'", session_p->shared_p->sessionProps.clientName_a);
  if (session_p->connectProps.vpnNameInUse_a[0] != '\0') {
    add(", VPN name '%s'", session_p->connectProps.vpnNameInUse_a);
  }
  // Falls back to the first entry when no host is current, so the reference below is valid in
  // every case.
  int hostIndex = session_p->curHost >= 0 && session_p->curHost < _KORCLIENT_MAX_HOSTS ? session_p->curHost : 0;
  const _korClient_sockAddr_t &entry = session_p->connectProps.connectAddr_a[hostIndex];
  _korClient_transport_pt top_p = session_p->pubData.transport_p;
  // A session with a transport reports the address the transport gives. If the transport cannot
  // answer, no peer is printed at all, because the configured address below is used just when
  // there is no transport to ask.
  if (top_p != nullptr && top_p->methods.tCntlFunction_p != nullptr) {
    _korClient_transportCmd_getAddrStringInfo_t info;
    info.addrBuffer[0] = '\0';
    if (top_p->methods.tCntlFunction_p(top_p, _KORCLIENT_SOCKET_CMD_GET_ADDR_STRING, &info) == KORCLIENT_OK) {
      _korClient_maskedHostEntry masked(entry.host_p != nullptr ? entry.host_p : "");
      add(", peer host '%s' address '%s'", masked.text, info.addrBuffer);
    }
  } else if (entry.host_p != nullptr) {
    char ip_a[INET6_ADDRSTRLEN + 8];
    ip_a[0] = '\0';
    sa_family_t family = _korClient_sockaddr_family(&entry.addr_storage);
    // An address of another family, or one not filled in yet, leaves the text empty and prints as
    // "peer address ''".
    if (family == AF_INET || family == AF_INET6) {
      _korClient_sockAddrStorage_getIpAddrAsString(&entry.addr_storage, ip_a, sizeof(ip_a));
    }
    add(", peer address '%s'", ip_a);
  }
  _korClient_connectionData_pt cons_a[] = {&session_p->pubData, &session_p->subData};
  for (_korClient_connectionData_pt c_p : cons_a) {
    _korClient_transport_pt t_p = c_p->transport_p;
    int fd = -1;
    // The tests run from left to right, so the transport is asked only once its pointer and its
    // control function are known to be there. An answer of success with a negative descriptor
    // still counts as having none.
    bool hasFd = t_p != nullptr && t_p->methods.tCntlFunction_p != nullptr &&
                 t_p->methods.tCntlFunction_p(t_p, _KORCLIENT_SOCKET_CMD_GET_FD, &fd) == KORCLIENT_OK && fd >= 0;
    // A shared-memory session is listed even without a descriptor, and just for its publishing
    // connection, so it appears by name though no local address can be given.
    bool shm = c_p == &session_p->pubData && session_p->curProto == _KORCLIENT_TRANSPORT_PROTOCOL_SHM;
    if (!hasFd && !shm) continue;
    add(", connection '%s'", c_p->name_p != nullptr ? c_p->name_p : "(null)");
    char local_a[128];
    if (hasFd && _korClient_getSockNameAsIpPortString(fd, &entry, local_a, sizeof(local_a)) == KORCLIENT_OK &&
        local_a[0] != '\0') {
      add(" local address '%s'", local_a);
    }
  }
  // Must come after the last question to the transport or the socket, or a failure stored by one
  // of them would replace the error the caller is about to read.
  _korClient_error_storeErrorInfo(&saved);
  memcpy(buf_p, text_a, len + 1 <= size ? len + 1 : size);
  buf_p[size - 1] = '\0';
  return buf_p;
}

/* ==== the dump ==== */

korClient_returnCode_t korClient_session_dumpExt(korClient_opaqueSession_pt opaqueSession_p,
                                                 korClient_dumpCallbackFunc_t callback_p, void *user_p,
                                                 korClient_uint32_t flags)
{
  _korClient_session_pt session_p =
    _KORCLIENT_RESOLVE_IN(_korClient_session_t, opaqueSession_p, "korClient_session_dumpExt");
  if (session_p == nullptr) return KORCLIENT_FAIL;
  if (callback_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                                "Null callback pointer in korClient_session_dumpExt");
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "korClient_session_dumpExt called for session '%s'", session_p->debugName_a);
  // Bit 0 of the flags asks for the output. Flags of 0 or 2 return success without a single call
  // to the callback.
  if ((flags & 0x1u) == 0) return KORCLIENT_OK;
  /* Each block is built under the session mutex and handed to the callback after it, so that the
   * callback may call the library again. */
  char block_a[4096];
  {
    _KORCLIENT_MUTEX_GUARD(&session_p->shared_p->sessionMutex);
    dumpBlock(session_p, block_a, sizeof(block_a), 0);
  }
  korClient_returnCode_t rc = callback_p(block_a, user_p);
  // Any result other than success from the callback ends the dump and becomes the return value. A
  // child's dump stops here, since its nextChild_p leads to siblings and not to children of its
  // own.
  if (rc != KORCLIENT_OK || session_p->parent_p != nullptr) return rc;
  for (int i = 0; i < 9999; i++) {
    char header_a[96];
    {
      _KORCLIENT_MUTEX_GUARD(&session_p->shared_p->sessionMutex);
      // The child is looked up by position on each round and its pointer stays inside the guarded
      // scope. The round that finds no child at that position ends the loop; the bound of 9999
      // merely limits it.
      _korClient_session_pt c_p = childAt(session_p, i);
      if (c_p == nullptr) break;
      // Written under the mutex because it reads the child's destroyOnFailure; the callback later
      // gets the finished text and does not need the child. Children are numbered from 1, so index
      // 0 is "Child IPC session 1".
      snprintf(header_a, sizeof(header_a), "Child IPC session %d%s:\n", i + 1,
               c_p->destroyOnFailure ? " (created due to incoming IPC connection)" : "");
      dumpBlock(c_p, block_a, sizeof(block_a), 2);
    }
    // Header and block go out as two separate calls, and the callback can stop the dump after
    // either one.
    rc = callback_p(header_a, user_p);
    if (rc != KORCLIENT_OK) return rc;
    rc = callback_p(block_a, user_p);
    if (rc != KORCLIENT_OK) return rc;
  }
  return KORCLIENT_OK;
}

} /* extern "C" */
