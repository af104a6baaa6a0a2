/*
 * korClientSessionTx.cpp: the send path of a session. Every byte a session sends is written
 * here, under the session mutex, through the connection's framing and the top of its transport
 * chain; what the transport does not take is copied into the connection's buffered transmit
 * data and written when the context thread sees the descriptor writable. Also the public send
 * variants (raw parts, batches, pre-encoded KWP).
 *
 * The write primitive decides by its send flags what happens when the session is not
 * established (fail, drop, wait) and when the buffer is full (WOULD_BLOCK or wait for room). A
 * connection is never failed on an application thread: a write failure is handed to the
 * context thread (_korClient_sendSessionFailCmdForGeneration) with the generation of the
 * connection that failed, so that it cannot fail a later connection of the same record.
 */
#include <string.h>

#include <algorithm>

#include "_korClientBytes.h"
#include "_korClientCondition.h"
#include "_korClientContext.h"
#include "_korClientFailure.h"
#include "_korClientKwp.h"
#include "_korClientMsg.h"
#include "_korClientMsgMeta.h"
#include "_korClientPcap.h"
#include "_korClientPubFlow.h"
#include "_korClientSession.h"
#include "korClientSessionPending.h"

namespace {

// Size of the flush's on-stack vector. A longer chain goes out in several writes: 25 full blocks
// leave as 10, 10 and 5, as long as the transport takes each write whole and no offer limit
// applies.
constexpr uint32_t kFlushVectorMax = 10;
// Bounds the fixed arrays of the batch calls (the resolved handles, the KWP vector and both spaces
// of Batch). The public calls check their message count against it before they index, so raising
// it also raises their stack use and the size of the Batch allocation.
constexpr uint32_t kMaxBatch = 50;
// The application passes its own sizeof to korClient_session_sendMultiple and it must equal this
// one. With another layout, stepping through the caller's array would read the entries from the
// wrong places.
constexpr uint32_t kSendMultipleStructSize = sizeof(korClient_sendMultiple_t);
constexpr korClient_fdEvent_t kWrite = KORCLIENT_FD_EVENT_WRITE;

// A connection record has no use of its own for the session here: the way back from it leads
// through its parser, so that link must be set before anything is sent on the connection.
inline _korClient_session_pt sessionOf(_korClient_connectionData_pt conData_p)
{
  return conData_p->parser.session_p;
}

// An unnamed connection gives an empty text, so the result can be handed to a %s as it is.
inline const char *connName(const _korClient_connectionData_t *conData_p)
{
  return conData_p->name_p != nullptr ? conData_p->name_p : "";
}

inline const char *topName(const _korClient_connectionData_t *conData_p)
{
  return conData_p->transport_p != nullptr && conData_p->transport_p->name_p != nullptr ? conData_p->transport_p->name_p
                                                                                        : "";
}

// The properties lie in the shared block, next to the session mutex, not in the session itself.
// Sessions that point at the same shared block therefore read the same send settings and are
// serialised by the same mutex.
inline _korClient_session_props_t &propsOf(_korClient_session_pt session_p)
{
  return session_p->shared_p->sessionProps;
}

// curHost is -1 while no host is current, hence the range check before the address array is
// indexed. In the send path the answer picks the log text; the framing itself is chosen by
// _korClient_conn_framing.
inline bool hostIsHttp(const _korClient_session_t *session_p)
{
  return session_p->curHost >= 0 && session_p->curHost < _KORCLIENT_MAX_HOSTS &&
         session_p->connectProps.connectAddr_a[session_p->curHost].httpOn;
}

/* The last error's text, copied (the network text of a log line reuses the scratch buffer). */
struct LastErrorText {
  char text[KORCLIENT_ERRORINFO_STR_SIZE];
  LastErrorText() { snprintf(text, sizeof(text), "%s", korClient_getLastErrorInfo()->errorStr); }
};

/* Sends the send-path failure of the connection to the context thread: the session mutex is
 * released around the posting, as the fail command takes it. */
void failUnderMutex(_korClient_session_pt session_p, _korClient_connectionData_pt conData_p, uint32_t generation)
{
  // The error is copied before the mutex is released, because the pointer leads to the library's
  // last-error record, which later calls can overwrite. While the mutex is free other threads may
  // change the session, so a caller must not rely on connection state it read earlier; the callers
  // here return or go back to the checks for an established session.
  korClient_errorInfo_t error = *korClient_getLastErrorInfo();
  _KORCLIENT_MUTEX_UNLOCK(&session_p->shared_p->sessionMutex);
  _korClient_sendSessionFailCmdForGeneration(conData_p, &error, generation);
  _KORCLIENT_MUTEX_LOCK(&session_p->shared_p->sessionMutex);
}

/* Bytes in a vector (64-bit: a caller's lengths cannot wrap). */
uint64_t vectorBytes(const _korClient_ioVector_t *vector_p, uint32_t vectorCount)
{
  // Two lengths of 0x80000000 add up to 0x100000000 here, where a 32-bit sum would give 0 and
  // could match a wrong byte count in _korClient_addToBufferedTxData.
  uint64_t total = 0;
  for (uint32_t i = 0; i < vectorCount; i++) total += vector_p[i].len;
  return total;
}

/* Stamps the session's next direct sequence number (big-endian) and advances it. */
inline void stampSeqNum(_korClient_session_pt session_p, korClient_uint64_t *seqNumPtr)
{
  // A null pointer means the message carries no direct number, and then none is used up. The
  // caller holds the session mutex and stamps just before the bytes are written or copied, so that
  // the numbers follow the order of the bytes on the connection. A message that goes round again
  // after a reconnect is stamped again with a newer number.
  if (seqNumPtr != nullptr) {
    _korClient_storeBe64(seqNumPtr, session_p->directSendSeqNum);
    session_p->directSendSeqNum++;
  }
}

// Called once the whole message has been taken, be it written, buffered or split between the two.
// The flush does not capture, so a buffered message is recorded when it enters the buffer and not
// a second time when it leaves.
inline void capture(_korClient_session_pt session_p, uint32_t bytes, _korClient_ioVector_pt vector_p,
                    uint32_t vectorCount)
{
  if (_korClient_pcapIsRunning()) _korClient_packetCaptureVector(session_p, bytes, vector_p, vectorCount);
}

/* Writes through the connection's framing: plain KWP to the top layer, or HTTP and WebSocket
 * framing. *left_p: the bytes not taken. */
korClient_returnCode_t frameAndWrite(_korClient_connectionData_pt conData_p, _korClient_ioVector_pt vector_p,
                                     uint32_t vectorCount, uint32_t *left_p)
{
  // The sub code matters: _korClient_doSendAddSeqNo reads COMMUNICATION_ERROR as a lost connection
  // and then applies the caller's drop or wait flags instead of returning a plain failure.
  if (conData_p->transport_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_NOTICE,
                                "No transport to write to on %s of session '%s'", connName(conData_p),
                                sessionOf(conData_p) != nullptr ? sessionOf(conData_p)->debugName_a : "");
  }
  // The callers set *left_p to the full byte count beforehand and work out what was taken as the
  // total minus what is left, so a framing has to count in the bytes of this vector and not in
  // those it adds around them.
  return _korClient_conn_framing(conData_p)->send_p(conData_p, vector_p, vectorCount, left_p);
}

inline korClient_returnCode_t registerWrite(_korClient_session_pt session_p, _korClient_connectionData_pt conData_p)
{
  _korClient_transport_pt top_p = conData_p->transport_p;
  // A transport with no way to register counts as success; a registration that is tried and fails
  // is treated by the callers as a failed connection, since the buffered bytes would otherwise
  // have no event to send them.
  if (top_p == nullptr || top_p->methods.registerFunction_p == nullptr) return KORCLIENT_OK;
  return top_p->methods.registerFunction_p(session_p, top_p, kWrite);
}

inline void unregisterWrite(_korClient_session_pt session_p, _korClient_connectionData_pt conData_p)
{
  _korClient_transport_pt top_p = conData_p->transport_p;
  if (top_p != nullptr && top_p->methods.unregisterFunction_p != nullptr) {
    top_p->methods.unregisterFunction_p(session_p, top_p, kWrite);
  }
}

/* The send flags of an application's message. */
inline uint32_t appSendFlags(_korClient_session_pt session_p, uint32_t msgFlags)
{
  // Zero means none of the special treatments: the send returns WOULD_BLOCK on a full buffer and
  // NOT_READY on a session that is not up, without waiting and without asking for a can-send
  // event. The message's own flag takes precedence over the session's sendBlocking property.
  if ((msgFlags & _KORCLIENT_MSG_FLAG_SEND_NONBLOCKING) != 0) return 0;
  return propsOf(session_p).sendBlocking ? _KORCLIENT_SEND_FLAGS_APP_BLOCKING : _KORCLIENT_SEND_FLAGS_APP_NON_BLOCKING;
}

/*
 * The most the flush offers the transport in one write. With a small socket send buffer set
 * (the system doubles the size asked for), a larger write leaves a single segment of up to the
 * whole offer in flight, which the receiver acknowledges only when its delayed-acknowledgement
 * timer runs out (tens of milliseconds); writes of at most half the system's buffer keep two
 * segments in flight, and a receiver acknowledges every second one at once. HTTP framing makes
 * a request of each write and keeps its own sizes.
 */
inline uint32_t flushOfferLimit(_korClient_session_pt session_p, const _korClient_connectionData_t *conData_p)
{
  // With socketSendBufSize at 64000, plain framing gets at most 64000 bytes a write. UINT32_MAX
  // stands for no limit, used when the property is not positive or the connection has a framing of
  // its own.
  const int sendBuf = propsOf(session_p).socketSendBufSize;
  return sendBuf > 0 && conData_p->framing_p == nullptr ? (uint32_t)sendBuf : UINT32_MAX;
}

// Called after a send returned OK, so it counts what was accepted, including bytes that still wait
// in the transmit buffer. A batch is added in one step with its message count.
inline void countDirect(_korClient_session_pt session_p, uint32_t msgs, uint32_t bytes)
{
  _korClient_statAdd(session_p->txStats[KORCLIENT_STATS_TX_DIRECT_MSGS], msgs);
  _korClient_statAdd(session_p->txStats[KORCLIENT_STATS_TX_DIRECT_BYTES], bytes);
}

} // namespace

/* ===================================================================================== */
/* ==== buffered transmit data                                                        ==== */
/* ===================================================================================== */

extern "C" void _korClient_initTxData(_korClient_session_txData_t *txData_p)
{
  // All zero is the empty state: no head, no tail, no bytes. Nothing is released here, so a chain
  // that still holds blocks has to go through _korClient_freeTxBufferedData instead.
  memset(txData_p, 0, sizeof(*txData_p));
}

// The chain takes over the caller's reference to the block, which the flush or
// _korClient_freeTxBufferedData releases later. Append only when the present tail is full: from
// then on the old tail is no longer measured by bytesInLastBuf, and the flush sends it up to its
// dbSize.
extern "C" void _korClient_appendTxBlock(_korClient_session_txData_t *txData_p, _korClient_datab_pt db_p)
{
  db_p->entry.next_p = nullptr;
  if (txData_p->tail_p == nullptr) {
    txData_p->head_p = db_p;
    // The offset belongs to the head block, so it is reset just when the new block becomes the
    // head. With a chain in place, the head may be partly written and its offset must stay.
    txData_p->writeOffset = 0;
  } else {
    txData_p->tail_p->entry.next_p = &db_p->entry;
  }
  txData_p->tail_p = db_p;
  txData_p->bytesInLastBuf = 0;
}

extern "C" void _korClient_freeTxBufferedData(_korClient_session_txData_t *txData_p)
{
  _korClient_datab_pt db_p = txData_p->head_p;
  while (db_p != nullptr) {
    // The next pointer is read before the release, as the block may be gone afterwards. A block
    // whose reference count is already below 1 is logged and passed over rather than released once
    // more, and the walk goes on with the rest of the chain.
    _korClient_datab_pt next_p = (_korClient_datab_pt)db_p->entry.next_p;
    int32_t refs = db_p->dbRefCount.load(std::memory_order_relaxed);
    if (refs < 1) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_CRITICAL, "datablock already free '%p', refcount=%d %s:%d", (void *)db_p,
                         (int)refs, __FILE__, __LINE__);
    } else {
      db_p->entry.next_p = nullptr;
      _korClient_datablock_release(db_p);
    }
    db_p = next_p;
  }
  _korClient_initTxData(txData_p);
}

extern "C" korClient_returnCode_t _korClient_addToBufferedTxData(_korClient_connectionData_pt conData_p,
                                                                 uint32_t bytesToWrite, uint32_t bytesToSkip,
                                                                 _korClient_ioVector_pt vector_p, uint32_t vectorCount)
{
  // Copies the tail of a message behind what is buffered: the first bytesToSkip bytes are already
  // on the wire. The tail block is filled first and new blocks are added as needed. The session
  // mutex must be held, since the chain and its counters have no other protection.
  _korClient_session_pt session_p = sessionOf(conData_p);
  _korClient_session_txData_t *tx_p = &conData_p->txData;
  // The copy loop relies on this match. It limits each chunk by the element and the block but not
  // by toCopy, so toCopy reaches 0 exactly at the end of the vector only if the lengths add up to
  // bytesToWrite.
  if (vectorBytes(vector_p, vectorCount) != bytesToWrite || bytesToSkip > bytesToWrite) {
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
      "_korClient_addToBufferedTxData found byte count mismatch; remaining count %u, bytesToSkip %u vectorCount %u "
      "for session '%s'",
      bytesToWrite, bytesToSkip, vectorCount, session_p->debugName_a);
    for (uint32_t i = 0; i < vectorCount; i++) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "vector[%d].len = %lx", (int)i, (unsigned long)vector_p[i].len);
    }
    return KORCLIENT_FAIL;
  }
  uint32_t toCopy = bytesToWrite - bytesToSkip;
  uint32_t skip = bytesToSkip;
  uint32_t i = 0;
  size_t offset = 0; /* within vector_p[i] */
  /* the part already written is not copied */
  while (i < vectorCount && skip >= vector_p[i].len) {
    // For elements of 20 and 100 bytes with 50 bytes written, the first element is passed and skip
    // drops to 30; copying then starts at offset 30 of the second element and takes the remaining
    // 70 bytes. Empty elements are passed as well.
    skip -= (uint32_t)vector_p[i].len;
    i++;
  }
  offset = skip;
  while (toCopy > 0) {
    _korClient_datab_pt tail_p = tx_p->tail_p;
    // Space left in the tail block. An empty chain gives 0, which leads to the same allocation as
    // a full tail. This is also what keeps the rule that a block is appended only behind a full
    // one.
    uint32_t room = tail_p != nullptr ? tail_p->dbSize - tx_p->bytesInLastBuf : 0;
    if (room == 0) {
      _korClient_datab_pt db_p = nullptr;
      // The whole remainder is asked for, but the loop does not depend on getting it in one block:
      // if dbSize is smaller, the room runs out and the next pass allocates again; if it is
      // larger, later messages use the rest.
      if (_korClient_datablock_alloc(&db_p, toCopy) != KORCLIENT_OK) {
        _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                                    "_korClient_addToBufferedTxData unable to allocate %u bytes to "
                                                    "buffer transmit data on session '%s', session disconnected",
                                                    toCopy, session_p->debugName_a);
        /* The connection cannot carry the message whole any more: receive nothing further and
         * make the session fail through its ordinary read and write handling. */
        session_p->rxDiscarding = true;
        if (__korClient_session_forceFailure != nullptr) {
          // The error is saved around the call and stored again afterwards, so that the sender
          // sees the out-of-memory error and not whatever the forced failure left behind.
          korClient_errorInfo_t error = *korClient_getLastErrorInfo();
          __korClient_session_forceFailure(session_p->opaqueSession_p, false);
          _korClient_error_storeErrorInfo(&error);
        }
        return KORCLIENT_FAIL;
      }
      _korClient_appendTxBlock(tx_p, db_p);
      tail_p = db_p;
      room = db_p->dbSize;
    }
    uint32_t n = 0;
    // Fills one block from as many elements as fit. An element may be split between two blocks: i
    // and offset live outside this loop and keep the position for the next block. An empty element
    // yields a chunk of 0 and is stepped over.
    while (n < room && toCopy > 0 && i < vectorCount) {
      size_t avail = vector_p[i].len - offset;
      uint32_t chunk = (uint32_t)std::min<size_t>(avail, room - n);
      memcpy(tail_p->dbData_p + tx_p->bytesInLastBuf + n, (const uint8_t *)vector_p[i].base_p + offset, chunk);
      n += chunk;
      toCopy -= chunk;
      offset += chunk;
      if (offset == vector_p[i].len) {
        i++;
        offset = 0;
      }
    }
    // The fill is advanced after the inner loop, which is why the copy address above adds n to
    // bytesInLastBuf. bytesInBuf is the sum over the whole chain and is what senders compare with
    // the buffer limit.
    tx_p->bytesInLastBuf += n;
    tx_p->bytesInBuf += n;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                     "Message copied (%u bytes, %u bytes now buffered) to %s transmit buffer on "
                     "session '%s'",
                     bytesToWrite - bytesToSkip, tx_p->bytesInBuf, connName(conData_p), session_p->debugName_a);
  return KORCLIENT_OK;
}

/* ===================================================================================== */
/* ==== waiting for the session                                                       ==== */
/* ===================================================================================== */

extern "C" korClient_returnCode_t _korClient_session_waitForSessionEstablished(_korClient_session_pt session_p)
{
  // Blocks until the connect condition is signalled or its time runs out. OK says that the wait
  // ended well, not that the session is still up, so the callers in the send path go back and look
  // at the state again.
  const _korClient_session_props_t &props = propsOf(session_p);
  const _korClient_session_connectProps_t &cp = session_p->connectProps;
  if (props.blockWhileConnecting) {
    /* Between two passes over the host list of a (re)connect no host is current: that session
     * has started and is waited for like one that is trying a host. */
    const bool walking = session_p->sessionState == _KORCLIENT_SESSION_STATE_CONNECT ||
                         session_p->sessionState == _KORCLIENT_SESSION_STATE_RECONNECT;
    // A session without a current host that is neither connecting nor reconnecting would have
    // nothing to signal the condition, so waiting could end only by timeout. It is refused at
    // once.
    if (session_p->curHost == -1 && !walking) {
      _korClient_logAndStoreSubCodeAndErrorString(
        KORCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED, KORCLIENT_LOG_DEBUG,
        "_korClient_session_waitForSessionEstablished: Refusing to wait for session establishment because it hasn't "
        "even started. Session '%s' ",
        session_p->debugName_a);
      return KORCLIENT_NOT_READY;
    }
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                       "_korClient_session_waitForSessionEstablished called. numhosts:%d curhost:%d", cp.numHosts,
                       session_p->curHost);
    // Evaluated first so that connectAddr_a is not indexed with -1. Between two passes there is no
    // host whose protocol could be checked, and it is enough that the list is not empty.
    const bool betweenPasses = session_p->curHost == -1 && cp.numHosts > 0;
    if (betweenPasses ||
        (cp.numHosts > 0 && session_p->curHost < cp.numHosts && session_p->curHost < _KORCLIENT_MAX_HOSTS &&
         cp.connectAddr_a[session_p->curHost].transProto != _KORCLIENT_TRANSPORT_PROTOCOL_NULL &&
         cp.connectAddr_a[session_p->curHost].transProto != _KORCLIENT_TRANSPORT_PROTOCOL_TCP_LISTEN)) {
      // The expiry time is worked out anew on each call, so a send that loses its session again
      // after a wait gets a full new wait. A current host that only listens does not come here: it
      // falls through to NOT_READY below.
      _korClient_condition_data_t *cond_p = &session_p->shared_p->connectBlock.condData;
      korClient_returnCode_t rc = _korClient_condition_wait(cond_p, _korClient_condition_calcAbsExpTimeInUs(cond_p),
                                                            "_korClient_waitForSessionEstablished");
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                         "_korClient_condition_wait done in _korClient_session_waitForSessionEstablished");
      return rc;
    }
    // The wait was refused for the current host; these branches only log which condition failed. A
    // listening host matches none of them and is reported by the common text below. Each path ends
    // in NOT_READY.
    if (cp.numHosts <= 0) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR,
                         "KOR-107972 in progress: numHosts is zero in _korClient_session_waitForSessionEstablished");
    } else if (session_p->curHost >= cp.numHosts) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR,
                         "KOR-107972 in progress: curHost (%d) more than numHosts (%d) 0 in "
                         "_korClient_session_waitForSessionEstablished",
                         session_p->curHost, cp.numHosts);
    } else if (cp.connectAddr_a[session_p->curHost].transProto == _KORCLIENT_TRANSPORT_PROTOCOL_NULL) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR,
                         "KOR-107972 in progress: transProto is unset in _korClient_session_waitForSessionEstablished. "
                         "numHosts is %d, curHost is %d",
                         cp.numHosts, session_p->curHost);
    }
  }
  _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED, KORCLIENT_LOG_DEBUG,
                                              "Non-blocking session '%s' may not wait to be established",
                                              session_p->debugName_a);
  return KORCLIENT_NOT_READY;
}

/* ===================================================================================== */
/* ==== the write primitive                                                           ==== */
/* ===================================================================================== */

extern "C" korClient_returnCode_t _korClient_doSendAddSeqNo(_korClient_connectionData_pt conData_p,
                                                            uint32_t bytesToWrite, _korClient_ioVector_pt vector_p,
                                                            uint32_t vectorCount, uint32_t flags,
                                                            korClient_uint64_t *seqNumPtr,
                                                            struct _korClient_assuredPublisher *publisher_p)
{
  (void)publisher_p;
  // The caller holds the session mutex. It does not stay held throughout: posting a failure
  // releases it, and the session can change during either wait. For that reason the state, the
  // buffer fill and the connection's generation are read again after these points and not carried
  // over.
  _korClient_session_pt session_p = sessionOf(conData_p);
  const _korClient_session_props_t &props = propsOf(session_p);
  _korClient_session_txData_t *tx_p = &conData_p->txData;
  // The deadline is set at the first wait for room and kept for the rest of the call, so that
  // being woken repeatedly while other senders take the room does not lengthen the wait.
  bool haveDeadline = false;
  uint64_t deadline = 0;

  // Goes round again after a successful wait for the session, with every check made afresh. The
  // other ways out of the body return.
  for (;;) {
    /* 1. not established */
    if (session_p->sessionState != _KORCLIENT_SESSION_STATE_ESTABLISHED &&
        (flags & _KORCLIENT_SEND_FLAG_WHILE_NOT_UP) == 0) {
      goto notEstablished;
    }
    {
      /* 2. room */
      bool append = false;
      // Decides between writing now and appending. It repeats after a wait for room, since a
      // wake-up does not promise that there is enough of it.
      for (;;) {
        // An empty buffer takes a message of any size, even one above txBufferSize: it is written
        // at once and the remainder is buffered without a check. With bytes waiting, the message
        // must go behind them, or it would overtake them and break into a message that is half
        // sent.
        if ((flags & _KORCLIENT_SEND_FLAG_APPEND_NO_CHECK) != 0 || tx_p->bytesInBuf == 0) {
          append = tx_p->bytesInBuf != 0;
          break;
        }
        // The comparison is strict: with a txBufferSize of 90000 and 80000 bytes waiting, 9999
        // more fit and 10000 do not. The sum is 64-bit, so a huge message cannot wrap round to a
        // small number and appear to fit.
        if ((uint64_t)tx_p->bytesInBuf + bytesToWrite < (uint64_t)(uint32_t)props.txBufferSize) {
          append = true;
          break;
        }
        // The context thread is the one that empties the buffer on write events. If it waited here
        // for room, nothing would make any, so its message is appended beyond the limit.
        if (props.alwaysBufferInContext && props.sendBlocking && !_korClient_canThreadWait(session_p->context_p)) {
          append = true; /* the context thread never blocks */
          break;
        }
        if ((flags & _KORCLIENT_SEND_FLAG_BLOCK) != 0) {
          _korClient_statAdd(session_p->txStats[KORCLIENT_STATS_TX_BLOCKED_ON_SEND], 1);
          if (!haveDeadline) {
            deadline = _korClient_condition_calcAbsExpTimeInUs(&conData_p->sendCond);
            haveDeadline = true;
          }
          // Taken before the wait, because the connection record may carry a newer connection by
          // the time it ends. A failure posted with the old generation then does not hit the new
          // connection.
          const uint32_t generation = conData_p->generation;
          korClient_returnCode_t rc = _korClient_condition_wait(&conData_p->sendCond, deadline, "_korClient_doSend");
          if (rc != KORCLIENT_OK) {
            // Being refused the wait says nothing about the connection, so the error is just
            // returned. Other wait failures, a timeout among them, are treated as a connection
            // that no longer drains and make the session fail.
            if (korClient_getLastErrorInfo()->subCode == KORCLIENT_SUBCODE_CANNOT_BLOCK_IN_CONTEXT) return rc;
            failUnderMutex(session_p, conData_p, generation);
            return KORCLIENT_FAIL;
          }
          // Waiters are also woken when the flush fails, so the wake-up may mean that the session
          // went down. The caller's drop and wait flags then decide, as if it had been down from
          // the start.
          if (session_p->sessionState != _KORCLIENT_SESSION_STATE_ESTABLISHED) goto notEstablished;
          continue;
        }
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                           "Could not accept another due to %s buffered data in _korClient_doSend for session '%s'",
                           connName(conData_p), session_p->debugName_a);
        // Remembers that a sender was turned away, so that the write event can tell the
        // application when to try again. The bit is not set for sends without the flag, the
        // SEND_NONBLOCKING ones included.
        if ((flags & _KORCLIENT_SEND_FLAG_CAN_SEND_EVENT) != 0) {
          session_p->actionsOnWritable |= _KORCLIENT_SESSION_ON_WRITABLE_CAN_SEND;
        }
        // A full buffer is no error, so the sub code is stored as OK; the application finds this
        // text and not the leftovers of an earlier failure.
        _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_OK, KORCLIENT_LOG_DEBUG,
                                                    "Transmit buffer of session '%s' is full", session_p->debugName_a);
        return KORCLIENT_WOULD_BLOCK;
      }

      if (append) {
        /* 5. behind what is buffered: it goes out on the next write event */
        stampSeqNum(session_p, seqNumPtr);
        // No write event is registered here. Within this path an empty buffer gets its first bytes
        // in step 4, which registers, and the flush unregisters only once the buffer is empty, so
        // a buffer with bytes in it already has its event.
        korClient_returnCode_t rc = _korClient_addToBufferedTxData(conData_p, bytesToWrite, 0, vector_p, vectorCount);
        if (rc == KORCLIENT_OK) capture(session_p, bytesToWrite, vector_p, vectorCount);
        return rc;
      }

      /* 3. write now */
      stampSeqNum(session_p, seqNumPtr);
      if (hostIsHttp(session_p)) {
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Sending message (%d bytes) through HTTP on %s of session '%s'",
                           (int)bytesToWrite, connName(conData_p), session_p->debugName_a);
      } else {
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Sending message (%d bytes) on %s of session '%s'", (int)bytesToWrite,
                           connName(conData_p), session_p->debugName_a);
      }
      const uint32_t generation = conData_p->generation;
      // Starts at the full count, so that nothing counts as sent unless the framing says so.
      uint32_t left = bytesToWrite;
      korClient_returnCode_t rc = frameAndWrite(conData_p, vector_p, vectorCount, &left);

      /* 4. after the write */
      if (rc != KORCLIENT_OK) {
        // The transport can be missing, which frameAndWrite reports as an error of its own; the
        // level then falls back to NOTICE.
        korClient_log_level_t level =
          conData_p->transport_p != nullptr ? conData_p->transport_p->transportFailLogLevel : KORCLIENT_LOG_NOTICE;
        if (_KORCLIENT_LOG_IS_ON(KORCLIENT_LOG_CATEGORY_SDK, level)) {
          LastErrorText reason;
          _KORCLIENT_LOG_SDK(level,
                             "Could not write message to %s transport '%s', error '%s', when trying to send in "
                             "_korClient_doSend for session '%s', %s",
                             connName(conData_p), topName(conData_p), reason.text, session_p->debugName_a,
                             _korClient_getNetworkInfoString(session_p));
        }
        // A lost connection is handled like a session that is not up: with the wait flag the
        // message waits for the reconnect and is sent again from the start, and with the drop flag
        // it counts as sent. Sends allowed while the session is not up do not take this way, as
        // they belong to the connection that has just failed.
        if (korClient_getLastErrorInfo()->subCode == KORCLIENT_SUBCODE_COMMUNICATION_ERROR &&
            (flags & _KORCLIENT_SEND_FLAG_WHILE_NOT_UP) == 0) {
          failUnderMutex(session_p, conData_p, generation);
          goto notEstablished;
        }
        // Other write errors end the send, since trying again would not help. The connection is
        // failed all the same, because it may have taken part of the message.
        failUnderMutex(session_p, conData_p, generation);
        return KORCLIENT_FAIL;
      }
      if (left == 0) {
        capture(session_p, bytesToWrite, vector_p, vectorCount);
        return KORCLIENT_OK;
      }
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Saving remainder of message (%d bytes) on session '%s'", (int)left,
                         session_p->debugName_a);
      // From here on the message counts as accepted. If 700 of 1000 bytes were taken, left is 300,
      // the copy skips 700 and buffers the last 300, and the next message finds the buffer in use
      // and queues behind them.
      _korClient_statAdd(session_p->txStats[KORCLIENT_STATS_TX_SOCKET_FULL], 1);
      /* the number is stamped already: the remainder is copied as written */
      rc = _korClient_addToBufferedTxData(conData_p, bytesToWrite, bytesToWrite - left, vector_p, vectorCount);
      // Registered before the result of the copy is looked at. A copy that failed has forced a
      // failure which works through the read and write handling, so the event is wanted in that
      // case too.
      if (registerWrite(session_p, conData_p) != KORCLIENT_OK) {
        failUnderMutex(session_p, conData_p, generation);
        return KORCLIENT_FAIL;
      }
      if (rc == KORCLIENT_OK) capture(session_p, bytesToWrite, vector_p, vectorCount);
      return rc;
    }

  notEstablished:
    /* 7. the session is not established */
    if ((flags & _KORCLIENT_SEND_FLAG_DROP_IF_NOT_UP) != 0) return KORCLIENT_OK;
    // A child session does not wait by itself: it returns NOT_READY, and routeToPeers, which sees
    // all the peers, does the waiting on the parent. A dropped message has already returned OK
    // above and is not counted as discarded.
    if ((flags & _KORCLIENT_SEND_FLAG_WAIT_FOR_UP) != 0 && session_p->parent_p == nullptr) {
      korClient_returnCode_t rc = _korClient_session_waitForSessionEstablished(session_p);
      if (rc != KORCLIENT_OK) {
        _korClient_statAdd(session_p->txStats[KORCLIENT_STATS_TX_DISCARD_CHANNEL_ERROR], 1);
        return rc;
      }
      continue; /* up again: from the start */
    }
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED, KORCLIENT_LOG_DEBUG,
                                                "Unable to send on session '%s' while it is not established",
                                                session_p->debugName_a);
    _korClient_statAdd(session_p->txStats[KORCLIENT_STATS_TX_DISCARD_CHANNEL_ERROR], 1);
    return KORCLIENT_NOT_READY;
  }
}

extern "C" korClient_returnCode_t _korClient_doSendAppMsg(_korClient_connectionData_pt conData_p, uint32_t bytesToWrite,
                                                          _korClient_ioVector_pt vector_p, uint32_t vectorCount,
                                                          uint32_t doSendFlags, korClient_uint64_t *seqNumPtr,
                                                          struct _korClient_assuredPublisher *publisher_p)
{
  // Adds the WOULD_BLOCK count to the write primitive. Control sends call the primitive directly,
  // so that statistic shows refused application messages alone. The session mutex is held by the
  // caller.
  korClient_returnCode_t rc =
    _korClient_doSendAddSeqNo(conData_p, bytesToWrite, vector_p, vectorCount, doSendFlags, seqNumPtr, publisher_p);
  if (rc == KORCLIENT_WOULD_BLOCK) _korClient_statAdd(sessionOf(conData_p)->txStats[KORCLIENT_STATS_TX_WOULD_BLOCK], 1);
  return rc;
}

extern "C" korClient_returnCode_t _korClient_doSendUnlocked(_korClient_connectionData_pt conData_p,
                                                            uint32_t bytesToWrite, _korClient_ioVector_pt vector_p,
                                                            uint32_t vectorCount, uint32_t doSendFlags)
{
  _korClient_session_pt session_p = sessionOf(conData_p);
  // For callers that do not hold the session mutex. This is the one hold that the primitive gives
  // up and takes back when it posts a failure, so do not wrap it in another.
  _KORCLIENT_MUTEX_GUARD(&session_p->shared_p->sessionMutex);
  return _korClient_doSendAddSeqNo(conData_p, bytesToWrite, vector_p, vectorCount, doSendFlags, nullptr, nullptr);
}

extern "C" korClient_returnCode_t _korClient_doSendAppMsgUnlocked(_korClient_connectionData_pt conData_p,
                                                                  uint32_t bytesToWrite,
                                                                  _korClient_ioVector_pt vector_p, uint32_t vectorCount,
                                                                  uint32_t doSendFlags, korClient_uint64_t *seqNumPtr)
{
  _korClient_session_pt session_p = sessionOf(conData_p);
  // Covers the whole send, stamping included, so that two threads cannot swap the order of their
  // numbers and their bytes.
  _KORCLIENT_MUTEX_GUARD(&session_p->shared_p->sessionMutex);
  return _korClient_doSendAppMsg(conData_p, bytesToWrite, vector_p, vectorCount, doSendFlags, seqNumPtr, nullptr);
}

/* ===================================================================================== */
/* ==== flush of buffered data                                                        ==== */
/* ===================================================================================== */

extern "C" int _korClient_sendBufferedDataNonBlocking(_korClient_session_pt session_p,
                                                      _korClient_connectionData_pt conData_p, bool dueToWriteEvent)
{
  // Runs under the session mutex, from a write event or directly. It does not wait: it writes
  // while the transport takes everything offered, leaves the rest in the chain and sees to it that
  // a write event is registered for that rest. Zero is success; other values are return codes.
  _korClient_session_txData_t *tx_p = &conData_p->txData;
  const _korClient_connFraming_methods_t *framing_p = _korClient_conn_framing(conData_p);
  korClient_returnCode_t rc = KORCLIENT_OK;

  /* 1. a framed request half written goes first */
  if (framing_p->hasPendingTx_p(conData_p)) {
    // The rest of a framed request has to leave before new bytes, or the two would be mixed on the
    // wire. If some of it is still pending afterwards, doMore below is false and the chain is left
    // alone.
    rc = framing_p->flushPending_p(conData_p);
    if (rc != KORCLIENT_OK) {
      // Senders waiting for room would otherwise sleep until their deadline on a connection that
      // has failed; once woken, they check the session state.
      _korClient_condition_releaseBlockedWaiters(&conData_p->sendCond, "_korClient_sendBufferedDataNonBlocking");
      return rc;
    }
  }

  /* 2. the chain, at most kFlushVectorMax blocks a write, while the transport takes all */
  bool doMore = tx_p->bytesInBuf != 0 && !framing_p->hasPendingTx_p(conData_p);
  const uint32_t maxOffer = flushOfferLimit(session_p, conData_p);
  while (doMore) {
    _korClient_ioVector_t vector_a[kFlushVectorMax];
    uint32_t count = 0;
    uint32_t offered = 0;
    // Collects the unsent parts of the blocks without changing the chain, since how much will be
    // taken is not yet known.
    for (_korClient_datab_pt db_p = tx_p->head_p; db_p != nullptr && count < kFlushVectorMax && offered < maxOffer;
         db_p = (_korClient_datab_pt)db_p->entry.next_p) {
      // Just the head can be partly written and just the tail partly filled. With a head of 1000
      // bytes written up to 400 and a tail filled to 200, the elements are 600 and 200 bytes long.
      // A single block is both head and tail, and both limits apply to it.
      uint32_t start = db_p == tx_p->head_p ? tx_p->writeOffset : 0;
      uint32_t end = db_p == tx_p->tail_p ? tx_p->bytesInLastBuf : db_p->dbSize;
      if (end <= start) continue;
      // Cuts the last element at the offer limit: with a limit of 700 the 600 and 200 bytes above
      // become 600 and 100. The other 100 go out in the next write.
      const uint32_t len = std::min(end - start, maxOffer - offered);
      vector_a[count].base_p = db_p->dbData_p + start;
      vector_a[count].len = len;
      offered += len;
      count++;
    }
    // The byte count says there is data but the blocks hold none. Resetting both to empty ends the
    // disagreement; otherwise the flush would come back to this point on every write event.
    if (count == 0) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                         "_korClient_sendBufferedDataNonBlocking found no buffered data with byte count of %u for "
                         "session '%s'",
                         tx_p->bytesInBuf, session_p->debugName_a);
      _korClient_freeTxBufferedData(tx_p);
      break;
    }
    uint32_t left = offered;
    rc = frameAndWrite(conData_p, vector_a, count, &left);
    if (rc != KORCLIENT_OK) break;
    uint32_t written = offered - left;
    // Compared with bytesInBuf before the written bytes are taken off it, so this has to stay
    // above the subtraction. With 5000 buffered and 3000 offered and taken, the loop goes on; if a
    // single byte was left, the transport is full and it stops.
    doMore = left == 0 && written < tx_p->bytesInBuf;
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Wrote %u of %u buffered bytes, doMore = '%u', for session '%s'", written,
                       tx_p->bytesInBuf, (unsigned)doMore, session_p->debugName_a);
    if (doMore) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                         "Unfinished txBuffer and socket still writable: vectorCount=%d, head_p '%p', tail_p '%p', "
                         "cur_p '%p',  for session '%s'",
                         (int)count, (void *)tx_p->head_p, (void *)tx_p->tail_p, vector_a[count - 1].base_p,
                         session_p->debugName_a);
    }
    tx_p->bytesInBuf -= written;
    /* release what was written */
    while (written > 0 && tx_p->head_p != nullptr) {
      // Walks off the written bytes block by block. With 600 unsent bytes in the head and 700
      // written, the head is released, the next block becomes the head with offset 0, and the
      // remaining 100 become its writeOffset. The end of a block is worked out just as when the
      // vector was built.
      _korClient_datab_pt head_p = tx_p->head_p;
      uint32_t end = head_p == tx_p->tail_p ? tx_p->bytesInLastBuf : head_p->dbSize;
      uint32_t inHead = end - tx_p->writeOffset;
      if (written < inHead) {
        tx_p->writeOffset += written;
        written = 0;
        break;
      }
      written -= inHead;
      tx_p->head_p = (_korClient_datab_pt)head_p->entry.next_p;
      // The block is unlinked before its release, so that it takes no pointer into the chain with
      // it. When it was the tail as well, the tail is cleared, and the next append starts a fresh
      // chain instead of linking to a released block.
      head_p->entry.next_p = nullptr;
      if (head_p == tx_p->tail_p) {
        tx_p->tail_p = nullptr;
        tx_p->bytesInLastBuf = 0;
      }
      tx_p->writeOffset = 0;
      _korClient_datablock_release(head_p);
    }
    // Catches a last block with nothing unsent in it, which the loop above leaves in place because
    // it stops as soon as written reaches 0.
    if (tx_p->bytesInBuf == 0 && tx_p->head_p != nullptr && tx_p->head_p == tx_p->tail_p &&
        tx_p->writeOffset == tx_p->bytesInLastBuf) {
      /* the tail block is written to its fill: drop it */
      _korClient_freeTxBufferedData(tx_p);
    }
    if (dueToWriteEvent) {
      conData_p->keepAliveCount = 0; /* the peer is reading */
    } else if (tx_p->bytesInBuf != 0 && !doMore) {
      // Only for a direct call: on a write event the registration is already there. Without it the
      // remaining bytes would wait until some other send came along.
      _korClient_statAdd(session_p->txStats[KORCLIENT_STATS_TX_SOCKET_FULL], 1);
      if (registerWrite(session_p, conData_p) != KORCLIENT_OK) {
        rc = KORCLIENT_FAIL;
        break;
      }
    }
  }

  /* 3. drained: no more write events; blocked senders look again in every case */
  if (dueToWriteEvent && rc == KORCLIENT_OK && tx_p->bytesInBuf == 0 && !framing_p->hasPendingTx_p(conData_p)) {
    // A descriptor that stays registered would go on reporting that it can be written while there
    // is nothing to send. The pending framed request is part of the condition, as its rest needs
    // the event just as much as the buffer does.
    unregisterWrite(session_p, conData_p);
  }
  // Done after a failure too. Each waiter checks the state and the room for itself, so waking one
  // for nothing costs a further pass and no more.
  _korClient_condition_releaseBlockedWaiters(&conData_p->sendCond, "_korClient_sendBufferedDataNonBlocking");
  return rc;
}

/* ===================================================================================== */
/* ==== control sends                                                                 ==== */
/* ===================================================================================== */

extern "C" korClient_returnCode_t _korClient_sendAdAssuredCtrl(_korClient_connectionData_pt conData_p,
                                                               const uint8_t *msg_p, uint32_t size,
                                                               uint32_t doSendFlags)
{
  // Sends one ready-made control message and counts it under the control statistics, not the
  // direct ones. The mutex is taken inside, so the caller must not be holding it.
  _korClient_session_pt session_p = sessionOf(conData_p);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "sendAdAssuredCtrl on %s, doSendFlags=%x, size=%d", connName(conData_p),
                     doSendFlags, (int)size);
  // The vector type wants a pointer to non-const. No sequence number is stamped on this path, so
  // the send primitive does not write into the message.
  _korClient_ioVector_t vector = {(void *)msg_p, size};
  korClient_returnCode_t rc = _korClient_doSendUnlocked(conData_p, size, &vector, 1, doSendFlags);
  if (rc == KORCLIENT_OK) {
    _korClient_statAdd(session_p->txStats[KORCLIENT_STATS_TX_CTL_MSGS], 1);
    _korClient_statAdd(session_p->txStats[KORCLIENT_STATS_TX_CTL_BYTES], size);
  } else {
    LastErrorText reason;
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                       "Could not write Assured Ctrl message, error '%s', to transport '%s' for session '%s', "
                       "session state = %s",
                       reason.text, topName(conData_p), session_p->debugName_a,
                       _korClient_getSessionStateString(session_p->sessionState));
  }
  return rc;
}

extern "C" korClient_returnCode_t _korClient_session_mcastSend(_korClient_session_pt session_p,
                                                               _korClient_connectionData_pt conData_p,
                                                               uint32_t bytesToWrite, _korClient_ioVector_pt vector_p,
                                                               uint32_t vectorCount, uint32_t doSendFlags)
{
  // Without children the message goes out on the given connection. With children conData_p is not
  // used, and each child gets the message on its own pubData.
  if (session_p->nextChild_p == nullptr) {
    korClient_returnCode_t rc = _korClient_doSendUnlocked(conData_p, bytesToWrite, vector_p, vectorCount, doSendFlags);
    if (rc == KORCLIENT_OK) {
      _korClient_statAdd(session_p->txStats[KORCLIENT_STATS_TX_CTL_MSGS], 1);
      _korClient_statAdd(session_p->txStats[KORCLIENT_STATS_TX_CTL_BYTES], bytesToWrite);
    }
    return rc;
  }
  bool taken = false;
  _KORCLIENT_MUTEX_GUARD(&session_p->shared_p->sessionMutex);
  for (_korClient_session_pt child_p = session_p->nextChild_p; child_p != nullptr; child_p = child_p->nextChild_p) {
    if (child_p->curHost >= 0 && child_p->curHost < _KORCLIENT_MAX_HOSTS &&
        child_p->connectProps.connectAddr_a[child_p->curHost].transProto == _KORCLIENT_TRANSPORT_PROTOCOL_TCP_LISTEN) {
      // A child whose current host is a listener accepts connections and has no peer to send to.
      continue;
    }
    // One child's failure does not stop the others. The result is OK as soon as one took the
    // message and NOT_READY if none did, whatever the separate codes were: with one child full and
    // another accepting, the caller sees OK.
    if (_korClient_doSendAddSeqNo(&child_p->pubData, bytesToWrite, vector_p, vectorCount, doSendFlags, nullptr,
                                  nullptr) == KORCLIENT_OK) {
      _korClient_statAdd(child_p->txStats[KORCLIENT_STATS_TX_CTL_MSGS], 1);
      _korClient_statAdd(child_p->txStats[KORCLIENT_STATS_TX_CTL_BYTES], bytesToWrite);
      taken = true;
    }
  }
  return taken ? KORCLIENT_OK : KORCLIENT_NOT_READY;
}

/* ===================================================================================== */
/* ==== direct messages                                                               ==== */
/* ===================================================================================== */

namespace {

/* The match set a routed message goes to; false (failure stored) when it cannot grow. */
bool addMatch(_korClient_subscriptionStorage_callbackMatches_t *set_p, void *session_p)
{
  // The array grows when it is full, to 32 entries and then by doubling: 64, 128 and so on. It
  // stays with the set after the send; the next message resets the count alone and uses the memory
  // again.
  if (set_p->numMatches == set_p->matchArraySize) {
    uint32_t newSize = set_p->matchArraySize == 0 ? 32u : set_p->matchArraySize * 2u;
    // The result is kept apart from set_p->matches, so that after a failure the set still owns its
    // old array with its old size.
    void *grown_p = realloc(set_p->matches, newSize * sizeof(_korClient_subscriptionStorage_callbackMatch_t));
    if (grown_p == nullptr) {
      _korClient_logAndStoreSubCodeAndErrorString(
        KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
        "Could not allocate memory to change topic match array size from %d to %d entries", (int)set_p->matchArraySize,
        (int)newSize);
      return false;
    }
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Changed topic match array size from %d to %d entries",
                       (int)set_p->matchArraySize, (int)newSize);
    set_p->matches = grown_p;
    set_p->matchArraySize = newSize;
  }
  _korClient_subscriptionStorage_callbackMatch_t *m_p =
    (_korClient_subscriptionStorage_callbackMatch_t *)set_p->matches + set_p->numMatches++;
  // The storage type is made for subscription callbacks; in a routing set this field carries the
  // target session, and routeToPeers casts it back.
  m_p->callback_p = session_p;
  m_p->user_p = nullptr;
  return true;
}

/* A message routed to the listening session's peers (the session mutex is held). */
korClient_returnCode_t routeToPeers(_korClient_session_pt session_p, _korClient_ioVector_pt vector_p,
                                    uint32_t vectorCount, const char *topic_p, uint32_t topicLen, uint32_t bytesToWrite,
                                    korClient_uint64_t *seqNumPtr, uint32_t msgFlags, const char *callerName_p)
{
  // Builds the list of target sessions, offers the message to each of them and reports OK if at
  // least one took it. If none was up and the session sends blocking, it waits and starts over
  // with a new list.
  const _korClient_session_props_t &props = propsOf(session_p);
  const uint32_t sendFlags = appSendFlags(session_p, msgFlags);
  // The first byte of the encoded message is changed for each target, so its original value is
  // kept here, outside the loop, and put back before the function returns or tries again. The
  // bytes behind the first element must therefore be writable.
  uint8_t *kwpFirstByte_p = vectorCount > 0 ? (uint8_t *)vector_p[0].base_p : nullptr;
  const uint8_t encodedFirstByte = kwpFirstByte_p != nullptr ? *kwpFirstByte_p : 0;
  for (;;) {
    _korClient_perThreadData_pt td_p = _korClient_getThreadData();
    if (td_p == nullptr) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "Failure to send message in %s for session '%s', reason '%s'",
                         callerName_p, session_p->debugName_a, korClient_getLastErrorInfo()->errorStr);
      return KORCLIENT_FAIL;
    }
    // The set belongs to the calling thread, so another thread that sends while this one waits for
    // room does not overwrite the list. The count is reset on each pass, because peers may have
    // come or gone during a wait.
    _korClient_subscriptionStorage_callbackMatches_t *set_p = &td_p->srcRoutingMatches;
    set_p->numMatches = 0;
    if (topic_p != nullptr && topicLen != 0) {
      // Delivery to one target is asked for by the message's flag or, with the srcRoutingP2PDto
      // property, by a topic that begins with the five characters #P2P/. The length is checked
      // first, so that a shorter topic is not compared.
      bool dto = (msgFlags & _KORCLIENT_MSG_FLAG_DELIVER_TO_ONE) != 0 ||
                 (props.srcRoutingP2PDto && topicLen >= 5 && strncmp(topic_p, "#P2P/", 5) == 0);
      if (_korClient_subscriptionStorage_lookupTopic(session_p->subscriptionStorage.srcTopicRouting, set_p, topic_p,
                                                     topicLen, dto) != KORCLIENT_OK) {
        return KORCLIENT_FAIL;
      }
    } else if (session_p->nextChild_p == nullptr) {
      // Without a topic there is nothing to look up: the targets are all children that do not
      // listen or, if there are no children, the session itself.
      if (!addMatch(set_p, session_p)) return KORCLIENT_FAIL;
    } else {
      for (_korClient_session_pt c_p = session_p->nextChild_p; c_p != nullptr; c_p = c_p->nextChild_p) {
        if (c_p->curHost >= 0 && c_p->curHost < _KORCLIENT_MAX_HOSTS &&
            c_p->connectProps.connectAddr_a[c_p->curHost].transProto == _KORCLIENT_TRANSPORT_PROTOCOL_TCP_LISTEN) {
          continue;
        }
        if (!addMatch(set_p, c_p)) return KORCLIENT_FAIL;
      }
    }
    const uint32_t n = set_p->numMatches;
    // No peer wants the topic. That is no error for the sender: the message is counted as
    // discarded and reported as sent.
    if (n == 0) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "%s: No match found in srcTopicRouting table for topic %s",
                         session_p->debugName_a, topic_p != nullptr && topicLen != 0 ? topic_p : "<no topic>");
      _korClient_statAdd(session_p->txStats[KORCLIENT_STATS_TX_DISCARD_NO_MATCH], 1);
      return KORCLIENT_OK;
    }
    /* round robin: the first target moves on with every message, the direction alternates */
    uint32_t start = session_p->subscriptionStorage.srcRoutingStartingIndex++;
    bool upward = (start & 1u) != 0;
    uint32_t index = start % n;
    bool taken = false;
    korClient_returnCode_t failure = KORCLIENT_OK;
    for (uint32_t k = 0; k < n; k++) {
      _korClient_session_pt target_p =
        (_korClient_session_pt)((_korClient_subscriptionStorage_callbackMatch_t *)set_p->matches)[index].callback_p;
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Sending message on session '%s' (session %u of %u, index %u)",
                         target_p->debugName_a, k + 1, n, index);
      // A target that missed an earlier message gets the discard indication bit in this one; the
      // others get the byte as it was encoded.
      if (kwpFirstByte_p != nullptr) {
        *kwpFirstByte_p = target_p->needDiscardInd ? (uint8_t)(encodedFirstByte | _KORCLIENT_KWP_B0_DISCARD_INDICATION)
                                                   : encodedFirstByte;
      }
      korClient_returnCode_t rc =
        _korClient_doSendAppMsg(&target_p->pubData, bytesToWrite, vector_p, vectorCount, sendFlags, seqNumPtr, nullptr);
      if (rc == KORCLIENT_OK) {
        countDirect(target_p, 1, bytesToWrite);
        // The peer now has the indication, so it is cleared. It stays set when the send fails, and
        // the next message that is taken carries it.
        target_p->needDiscardInd = false;
        taken = true;
        seqNumPtr = nullptr; /* the number is stamped once */
      } else {
        // Kept for the loss of a message at a full buffer, and for peers with the ipc capability.
        // Another result does not set it.
        if (rc == KORCLIENT_WOULD_BLOCK && target_p->rtrCapabilities.ipc) target_p->needDiscardInd = true;
        // FAIL sticks once seen; otherwise the last code wins. NOT_READY followed by WOULD_BLOCK
        // gives WOULD_BLOCK, so the wait below is entered when the last unsuccessful target was
        // not up and none failed outright.
        if (failure != KORCLIENT_FAIL) failure = rc;
      }
      index = upward ? (index + 1) % n : (index + n - 1) % n;
    }
    // The caller may send the same buffer again, and the next pass of the loop starts from the
    // encoded byte too.
    if (kwpFirstByte_p != nullptr) *kwpFirstByte_p = encodedFirstByte;
    if (taken) return KORCLIENT_OK;
    if (props.sendBlocking && failure == KORCLIENT_NOT_READY) {
      /* No peer was up: wait for the session, then route again; a message is never reported
       * sent that no peer took. */
      korClient_returnCode_t rc = _korClient_session_waitForSessionEstablished(session_p);
      // The wait is made on this session, because its children do not wait in the send primitive.
      // A failed wait is reported as NOT_READY whatever its own code was.
      if (rc != KORCLIENT_OK) {
        _korClient_statAdd(session_p->txStats[KORCLIENT_STATS_TX_DISCARD_CHANNEL_ERROR], 1);
        return KORCLIENT_NOT_READY;
      }
      continue;
    }
    if (failure == KORCLIENT_FAIL) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "Failure to send message in %s for session '%s', reason '%s'",
                         callerName_p, session_p->debugName_a, korClient_getLastErrorInfo()->errorStr);
    }
    return failure;
  }
}

korClient_returnCode_t sendDirect(_korClient_session_pt session_p, _korClient_ioVector_pt vector_p,
                                  uint32_t vectorCount, const char *topic_p, uint32_t topicLen, uint32_t bytesToWrite,
                                  korClient_uint64_t *seqNumPtr, uint32_t msgFlags, const char *callerName_p)
{
  // The session mutex is held by the caller. With source routing the topic selects the peers;
  // without it the topic is not looked at and the message goes out on the session's own publish
  // connection. FAIL is logged at NOTICE, while WOULD_BLOCK and NOT_READY are ordinary answers and
  // are left to the caller.
  if (session_p->sourceRouting) {
    return routeToPeers(session_p, vector_p, vectorCount, topic_p, topicLen, bytesToWrite, seqNumPtr, msgFlags,
                        callerName_p);
  }
  korClient_returnCode_t rc =
    _korClient_doSendAppMsg(&session_p->pubData, bytesToWrite, vector_p, vectorCount, appSendFlags(session_p, msgFlags),
                            seqNumPtr, session_p->relPubFsm_p);
  if (rc == KORCLIENT_OK) {
    countDirect(session_p, 1, bytesToWrite);
  } else if (rc == KORCLIENT_FAIL) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "Failure to send message in %s for session '%s', reason '%s'",
                       callerName_p, session_p->debugName_a, korClient_getLastErrorInfo()->errorStr);
  }
  return rc;
}

} // namespace

extern "C" korClient_returnCode_t _korClient_session_fastSendDirect(_korClient_session_pt session_p,
                                                                    _korClient_ioVector_pt vector_p,
                                                                    uint32_t vectorCount, const char *topic_p,
                                                                    uint32_t topicLen, uint32_t bytesToWrite,
                                                                    korClient_uint64_t *seqNumPtr, uint32_t msgFlags)
{
  // Expects the session mutex to be held, as _korClient_session_fastSend does; the name passed on
  // is for the log texts.
  return sendDirect(session_p, vector_p, vectorCount, topic_p, topicLen, bytesToWrite, seqNumPtr, msgFlags,
                    "korClient_session_send");
}

extern "C" korClient_returnCode_t _korClient_session_fastSend(_korClient_session_pt session_p,
                                                              korClient_bufInfo_pt bufInfo_p, uint32_t bufInfoSize,
                                                              uint32_t flags, korClient_uint64_t *seqNumPtr,
                                                              struct _korClient_msg *msg_p)
{
  // Messages with a delivery mode leave here, before the session mutex is taken, and go to the
  // publisher flow. What remains is direct.
  if ((flags & _KORCLIENT_MSG_FLAG_DELIVERY_MODE_MASK) != 0) {
    return _korClient_pubFlow_fastSend(session_p->relPubFsm_p, bufInfo_p, bufInfoSize, flags, seqNumPtr, msg_p);
  }
  // The header is encoded on the stack, and the vector points to it and to the application's own
  // parts. Both need to last only for this call, as the send primitive copies whatever the
  // transport does not take.
  uint8_t header_a[_KORCLIENT_KWP_MAX_DATA_HDR_SIZE];
  _korClient_ioVector_t vector_a[_KORCLIENT_KWP_MAX_DATA_VECTORS];
  uint32_t vectorCount = 0;
  uint32_t bytesToWrite = 0;
  uint8_t *hdr_p = header_a;
  // Encoding comes before the lock, which keeps the mutex hold short. Its result is looked at
  // after the lock, because the discard count is changed under it.
  korClient_returnCode_t rc = _korClient_createDirectMsgForPublish(session_p, bufInfo_p, bufInfoSize, flags, msg_p,
                                                                   vector_a, &vectorCount, &hdr_p, &bytesToWrite);
  _KORCLIENT_MUTEX_GUARD(&session_p->shared_p->sessionMutex);
  if (rc != KORCLIENT_OK) {
    if (rc == KORCLIENT_NOT_READY) _korClient_statAdd(session_p->txStats[KORCLIENT_STATS_TX_DISCARD_CHANNEL_ERROR], 1);
    return rc;
  }
  const char *topic_p = nullptr;
  uint32_t topicLen = 0;
  // A caller may pass the attachment alone, so the topic entry is read only if the array reaches
  // that far. An empty topic counts as none, which with source routing means every peer that does
  // not listen.
  if (bufInfoSize >= 2 && bufInfo_p[KORCLIENT_BUFINFO_TOPIC_PART].bufSize != 0) {
    topic_p = (const char *)bufInfo_p[KORCLIENT_BUFINFO_TOPIC_PART].buf_p;
    topicLen = bufInfo_p[KORCLIENT_BUFINFO_TOPIC_PART].bufSize;
  }
  // Lets a test lose the next dropCount sends of this message: each is reported as sent without
  // writing anything.
  if (msg_p != nullptr && msg_p->dropCount > 0) {
    msg_p->dropCount--;
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Testsuite backdoor dropping message!");
    return KORCLIENT_OK;
  }
  return _korClient_session_fastSendDirect(session_p, vector_a, vectorCount, topic_p, topicLen, bytesToWrite, seqNumPtr,
                                           flags);
}

/* ===================================================================================== */
/* ==== public send variants                                                          ==== */
/* ===================================================================================== */

extern "C" korClient_returnCode_t korClient_session_send(korClient_opaqueSession_pt opaqueSession_p,
                                                         korClient_bufInfo_pt bufInfo_p, korClient_uint32_t bufInfoSize,
                                                         korClient_sendFlags_t flags)
{
  // Checks the arguments and hands the parts to _korClient_session_fastSend. Each refusal stores a
  // text naming the call, and nothing has been encoded or sent by then.
  _korClient_session_pt session_p = _KORCLIENT_RESOLVE(_korClient_session_t, opaqueSession_p);
  if (session_p == nullptr) return KORCLIENT_FAIL;
  if (bufInfo_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                                "Null bufInfo pointer in korClient_session_send for session '%s'",
                                session_p->debugName_a);
  }
  if (bufInfoSize == 0) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Invalid value of %u for bufInfoSize in korClient_session_send for session '%s'",
                                bufInfoSize, session_p->debugName_a);
  }
  // Accepts the low ten bits and the discard indication. Any other bit is refused and not ignored,
  // so that a wrong flag shows at the first call.
  if ((flags & ~(0x3FFu | _KORCLIENT_MSG_FLAG_DISCARD_INDICATION)) != 0) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Invalid value of %u for flags in korClient_session_send for session '%s'", flags,
                                session_p->debugName_a);
  }
  // With all bits of the class-of-service field set, the value names no valid class. The delivery
  // mode field below follows the same pattern: one mode or none may be set, not both.
  if ((flags & _KORCLIENT_MSG_FLAG_COS_MASK) == _KORCLIENT_MSG_FLAG_COS_MASK) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Invalid setting of COS flags (%d) in korClient_session_send for session '%s'",
                                (int)(flags & _KORCLIENT_MSG_FLAG_COS_MASK), session_p->debugName_a);
  }
  if ((flags & _KORCLIENT_MSG_FLAG_DELIVERY_MODE_MASK) == _KORCLIENT_MSG_FLAG_DELIVERY_MODE_MASK) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Invalid setting of both persistent and non-persistent for flags in "
                                "korClient_session_send for session '%s'",
                                session_p->debugName_a);
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "korClient_session_send called on session '%s'", session_p->debugName_a);
  return _korClient_session_fastSend(session_p, bufInfo_p, bufInfoSize, flags, nullptr, nullptr);
}

namespace {

/* Payload parts of at most this many bytes in all are copied behind their message's header in
 * the batch's gathering space, so that a batch of small messages is one run of bytes: the
 * transport would otherwise copy the many small segments together itself, or the kernel take
 * them one by one. Larger payloads stay where they are and are pointed at. */
constexpr uint32_t kInlinePayloadMax = 512;
/* The most of the gathering space one message takes: its header and an inlined payload. */
constexpr uint32_t kBatchSlot = _KORCLIENT_KWP_MAX_DATA_HDR_SIZE + kInlinePayloadMax;

/* A batch of direct messages gathered into one vector. Allocated without value-initialisation
 * (`new Batch`, not `new Batch()`): the gathering and vector space would otherwise be zeroed
 * on every call, and only the parts the batch fills are ever read. */
struct Batch {
  // One slot of kBatchSlot bytes for each possible message. A message uses at most its header and
  // 512 payload bytes here, so cursor_p stays inside the array without a check for each message.
  uint8_t gather_a[kMaxBatch * kBatchSlot];
  _korClient_ioVector_t vector_a[kMaxBatch * _KORCLIENT_KWP_MAX_DATA_VECTORS];
  uint8_t *cursor_p = gather_a; /* where the next header goes */
  uint32_t vectorCount = 0;
  uint32_t bytes = 0;
  uint32_t msgs = 0;
  bool lastIsRun = false; /* the last element is a run of the gathering space ending at cursor_p */

  void clear()
  {
    // Makes the object ready for the messages that follow a written batch. The two arrays are left
    // as they are; the counters and the cursor say which part of them is valid.
    cursor_p = gather_a;
    vectorCount = 0;
    bytes = 0;
    msgs = 0;
    lastIsRun = false;
  }
  korClient_returnCode_t add(_korClient_session_pt session_p, korClient_bufInfo_pt parts_p, uint32_t numParts,
                             uint32_t flags, _korClient_msg_pt msg_p)
  {
    /* each message leaves at least kBatchSlot bytes for the ones after it */
    uint8_t *hdr_p = cursor_p;
    // These two mark where the message begins in the vector and in the byte count, so that its own
    // size and its elements can be told apart from those already gathered.
    const uint32_t first = vectorCount;
    const uint32_t before = bytes;
    // Encodes the header at cursor_p and moves the cursor behind it, appends the elements and adds
    // to the byte count. After a failure the batch is not put back to its earlier state; the
    // callers give it up without writing it.
    korClient_returnCode_t rc = _korClient_createDirectMsgForPublish(session_p, parts_p, numParts, flags, msg_p,
                                                                     vector_a, &vectorCount, &cursor_p, &bytes);
    if (rc != KORCLIENT_OK) return rc;
    msgs++;
    const uint32_t msgBytes = bytes - before;
    // The first element is the header, so the difference is the payload. A header of 30 bytes and
    // a message of 130 make a payload of 100, which is copied; a payload of 600 keeps its own
    // elements, and the next header cannot be joined to it.
    if (msgBytes - (uint32_t)vector_a[first].len > kInlinePayloadMax) {
      lastIsRun = false;
      return KORCLIENT_OK;
    }
    /* the payload behind its header, the message one element, joined to the run before it */
    for (uint32_t i = first + 1; i < vectorCount; i++) {
      memcpy(cursor_p, vector_a[i].base_p, vector_a[i].len);
      cursor_p += vector_a[i].len;
    }
    // The previous run ends exactly where this header began, so it is enough to lengthen that
    // element and drop the ones just added. Small messages of 130, 90 and 200 bytes end up as a
    // single element of 420.
    if (lastIsRun) {
      vector_a[first - 1].len += msgBytes;
      vectorCount = first;
    } else {
      vector_a[first] = {hdr_p, msgBytes};
      vectorCount = first + 1;
    }
    lastIsRun = true;
    return KORCLIENT_OK;
  }
};

/* Writes a batch in one call; the texts name the public call. */
korClient_returnCode_t writeBatch(_korClient_session_pt session_p, Batch &batch, const char *callerName_p)
{
  // An empty batch is a success, which lets the caller write before each guaranteed message
  // without checking whether anything was gathered.
  if (batch.msgs == 0) return KORCLIENT_OK;
  // The send primitive sees the batch as one message: it is accepted whole or refused whole, so
  // WOULD_BLOCK means that none of it was sent. The null pointer leaves the direct number
  // unstamped here.
  korClient_returnCode_t rc = _korClient_doSendAppMsgUnlocked(&session_p->pubData, batch.bytes, batch.vector_a,
                                                              batch.vectorCount, appSendFlags(session_p, 0), nullptr);
  if (rc == KORCLIENT_OK) {
    countDirect(session_p, batch.msgs, batch.bytes);
    // Cleared on success alone. Callers that need the message count have to read it before this
    // call.
    batch.clear();
  } else if (rc == KORCLIENT_FAIL) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE,
                       strcmp(callerName_p, "korClient_session_sendMultiple") == 0
                         ? "Failure to send messages in %s for session '%s', reason '%s'"
                         : "Failure to send message in %s for session '%s', reason '%s'",
                       callerName_p, session_p->debugName_a, korClient_getLastErrorInfo()->errorStr);
  } else if (rc == KORCLIENT_NOT_READY) {
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED, KORCLIENT_LOG_NOTICE,
      "Attempt to call %s when session '%s' not established, current session state = %s", callerName_p,
      session_p->debugName_a, _korClient_getSessionStateString(session_p->sessionState));
  }
  return rc;
}

/*
 * What the messages of one batch call share while they are prepared: one reading of the clock
 * (their timestamps and expiration times are those of the call), and the sequence numbers of
 * the messages that want one, taken from the session in one hold of its mutex for the run of
 * direct messages ahead. Numbers a failed call leaves unused go back to the session when no
 * other send has taken one since.
 */
class BatchPrep {
public:
  // The properties are held by reference, so the object must not outlive the session; it lives
  // inside one batch call.
  explicit BatchPrep(_korClient_session_pt session_p) : session_p_(session_p), props_(propsOf(session_p)) {}
  // Does the giving back on each way out of the scope, also when the loop stops at a failed
  // message.
  ~BatchPrep() { giveBackSeqNums(); }
  // A copy would hold the same range of numbers and could hand them out or give them back a second
  // time.
  BatchPrep(const BatchPrep &) = delete;
  BatchPrep &operator=(const BatchPrep &) = delete;

  /* Gives msgs_p[0] the fields a single send generates, its expiration and its meta block;
   * msgs_p[1..count) are the messages after it, resolved (null from a stale one on). */
  korClient_returnCode_t prepare(_korClient_msg_pt const *msgs_p, uint32_t count)
  {
    _korClient_msg_pt msg_p = msgs_p[0];
    const bool autoGen = props_.sendAutoGen.autoGenForSendEnabled;
    const bool wantTs = autoGen && props_.sendAutoGen.includeSendTimestamp &&
                        (msg_p->internalFlags & _KORCLIENT_MSG_IFLAG_SENDER_TS) == 0;
    // The clock is read only if a timestamp or an expiration needs it; otherwise 0 is passed on.
    const uint64_t now = wantTs || (msg_p->timeToLive != 0 && props_.calculateExpiration) ? nowMs() : 0;
    if (autoGen && _korClient_msg_generateSenderFields(session_p_, msg_p, now) != KORCLIENT_OK) return KORCLIENT_FAIL;
    if (msg_p->timeToLive != 0) {
      // With the clock at 1000000 ms and a time to live of 500, the message expires at 1000500.
      // When the session does not calculate expirations the field is set to 0, which also removes
      // a value left from an earlier send.
      msg_p->expirationTime = props_.calculateExpiration ? (int64_t)now + msg_p->timeToLive : 0;
    } else if (msg_p->expirationTime != 0 && _korClient_msg_setMessageExpiration(msg_p) != KORCLIENT_OK) {
      return KORCLIENT_FAIL;
    }
    if (wantsSeqNum(msg_p)) {
      // Runs when the reserved range is used up: at the first message that wants a number, and
      // again behind a guaranteed message. Because the range covers the run ahead, the mutex is
      // not taken for each message.
      if (next_ == end_) reserveSeqNums(msgs_p, count);
      if (korClient_msg_setSequenceNumber(msg_p->opaqueMsg_p, next_++) != KORCLIENT_OK) return KORCLIENT_FAIL;
      // Marks the number as generated and not as set by the application. wantsSeqNum then answers
      // yes again when the same message is sent another time, and it gets a new number.
      msg_p->internalFlags = (msg_p->internalFlags | _KORCLIENT_MSG_IFLAG_GEN_SEQ_NUM) & ~_KORCLIENT_MSG_IFLAG_SEQ_NUM;
    }
    /* a message with nothing to carry in its meta block is left alone, as a single send leaves it */
    if (_korClient_msg_binaryMetaIsBare(msg_p)) return KORCLIENT_OK;
    return _korClient_createBinaryMeta(msg_p);
  }

private:
  uint64_t nowMs()
  {
    // The first caller's reading is kept for the rest of the batch, converted from microseconds to
    // milliseconds.
    if (!haveNow_) {
      nowMs_ = _korClient_getTimeInUs() / 1000u;
      haveNow_ = true;
    }
    return nowMs_;
  }
  bool wantsSeqNum(const _korClient_msg_t *msg_p) const
  {
    // A number that the application set itself is left alone.
    return props_.sendAutoGen.autoGenForSendEnabled && props_.sendAutoGen.includeSequenceNumber &&
           (msg_p->internalFlags & _KORCLIENT_MSG_IFLAG_SEQ_NUM) == 0;
  }
  /* Numbers for the direct messages from msgs_p[0] up to the first guaranteed or stale one. */
  void reserveSeqNums(_korClient_msg_pt const *msgs_p, uint32_t count)
  {
    // For two direct messages, a guaranteed one and another direct one, the first count is 2. The
    // fourth message finds the range empty and reserves 1 when its turn comes, after the
    // guaranteed one has been sent.
    uint32_t want = 0;
    for (uint32_t i = 0; i < count && msgs_p[i] != nullptr; i++) {
      if ((msgs_p[i]->msgInfo.flags & _KORCLIENT_MSG_FLAG_DELIVERY_MODE_MASK) != 0) break;
      if (wantsSeqNum(msgs_p[i])) want++;
    }
    _KORCLIENT_MUTEX_GUARD(&session_p_->shared_p->sessionMutex);
    // Moving the session's counter under the mutex makes the range this call's own: with the
    // counter at 100 and 2 wanted, the batch has 100 and 101, and another thread's next send takes
    // 102.
    next_ = session_p_->directSendSeqNum;
    end_ = next_ + want;
    session_p_->directSendSeqNum = end_;
  }
  void giveBackSeqNums()
  {
    if (next_ == end_) return;
    _KORCLIENT_MUTEX_GUARD(&session_p_->shared_p->sessionMutex);
    // With 100 to 104 reserved and three used, next_ is 103 and end_ 105. If the counter still
    // stands at 105 it goes back to 103. If another send has moved it on, it stays, and 103 and
    // 104 are skipped, since going back would give out a number twice.
    if (session_p_->directSendSeqNum == end_) session_p_->directSendSeqNum = next_;
    // Empties the range, so that a second call has nothing to give back.
    next_ = end_;
  }

  _korClient_session_pt session_p_;
  const _korClient_session_props_t &props_;
  uint64_t nowMs_ = 0;
  bool haveNow_ = false;
  uint64_t next_ = 0; /* reserved numbers: [next_, end_) */
  uint64_t end_ = 0;
};

} // namespace

extern "C" korClient_returnCode_t korClient_session_sendMultipleMsg(korClient_opaqueSession_pt opaqueSession_p,
                                                                    korClient_opaqueMsg_pt *msgArray_p,
                                                                    korClient_uint32_t numberOfMessages,
                                                                    korClient_uint32_t *numberOfMessagesWritten)
{
  // Sends up to 50 messages, with runs of direct ones gathered into one write each.
  // *numberOfMessagesWritten counts the messages accepted from the start of the array, so after an
  // error the caller can go on from that index.
  static constexpr const char *kName = "korClient_session_sendMultipleMsg";
  _korClient_session_pt session_p = _KORCLIENT_RESOLVE(_korClient_session_t, opaqueSession_p);
  if (session_p == nullptr) return KORCLIENT_FAIL;
  if (msgArray_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                                "Null msg_p array pointer in korClient_session_sendMultipleMsg");
  }
  if (numberOfMessages < 1 || numberOfMessages > kMaxBatch) {
    return _KORCLIENT_FAIL_TEXT(
      KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
      "Invalid value of %u for number of messages in korClient_session_sendMultipleMsg for session '%s'",
      numberOfMessages, session_p->debugName_a);
  }
  if (numberOfMessagesWritten == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                                "Null number of messages written pointer in korClient_session_sendMultipleMsg");
  }
  *numberOfMessagesWritten = 0;
  // On the heap because of its size: the gathering space alone takes more than 50 times 512 bytes.
  // From here on the function leaves by break and not by return, so that the delete at the end is
  // reached.
  Batch *batch_p = new (std::nothrow) Batch;
  if (batch_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                "Could not allocate memory for a batch in korClient_session_sendMultipleMsg");
  }
  Batch &batch = *batch_p;
  /* the handles in one pass (a stale one fails with its text when its turn comes): the
   * numbering looks ahead at the messages of the batch */
  _korClient_msg_pt msgs_a[kMaxBatch];
  for (uint32_t i = 0; i < numberOfMessages; i++)
    msgs_a[i] = _korClient_handle_resolve<_korClient_msg_t>(msgArray_p[i]);
  korClient_returnCode_t rc = KORCLIENT_OK;
  uint32_t handled = 0; /* messages written before the batch now being gathered */
  {
    BatchPrep prep(session_p);
    for (uint32_t i = 0; i < numberOfMessages && rc == KORCLIENT_OK; i++) {
      // The second lookup is made for its error text, stored under the name of the public call.
      // The messages before the stale one that are still in the batch are not written and not
      // counted.
      _korClient_msg_pt msg_p = msgs_a[i] != nullptr ? msgs_a[i] : _korClient_msg_resolveChecked(msgArray_p[i], kName);
      if (msg_p == nullptr) {
        rc = KORCLIENT_FAIL;
        break;
      }
      const bool guaranteed = (msg_p->msgInfo.flags & _KORCLIENT_MSG_FLAG_DELIVERY_MODE_MASK) != 0;
      // Such a message goes through the single send, which has the publisher flow and the routing
      // by topic. The batch gathered so far has to be written first, or the message would overtake
      // those before it.
      if (guaranteed || session_p->sourceRouting) {
        // Read before the write, as a successful writeBatch clears the count.
        const uint32_t inBatch = batch.msgs;
        rc = writeBatch(session_p, batch, kName);
        if (rc != KORCLIENT_OK) break;
        // For two direct messages, a guaranteed one and another direct one, the count goes to 2
        // here, to 3 after the single send and to 4 with the last batch. If the single send fails
        // it stays at 2.
        handled += inBatch;
        *numberOfMessagesWritten = handled;
        rc = korClient_session_sendMsg(opaqueSession_p, msgArray_p[i]);
        if (rc != KORCLIENT_OK) break;
        *numberOfMessagesWritten = ++handled;
        continue;
      }
      // Fills in the generated fields before the message is encoded, since the encoding reads
      // them. The pointer and the count cover the rest of the array, which the numbering looks
      // through.
      rc = prep.prepare(&msgs_a[i], numberOfMessages - i);
      if (rc == KORCLIENT_OK) {
        rc = batch.add(session_p, msg_p->bufInfo_a, _KORCLIENT_BUFINFO_NUM_PARTS, msg_p->msgInfo.flags, msg_p);
      }
    }
  }
  // Writes the last run. After an error the messages still gathered are given up, and the count
  // already stored covers those written before.
  if (rc == KORCLIENT_OK) {
    uint32_t inBatch = batch.msgs;
    rc = writeBatch(session_p, batch, kName);
    if (rc == KORCLIENT_OK) *numberOfMessagesWritten = handled + inBatch;
  }
  delete batch_p;
  return rc;
}

extern "C" korClient_returnCode_t korClient_session_sendMultiple(korClient_opaqueSession_pt opaqueSession_p,
                                                                 korClient_sendMultiple_pt msgArray_p,
                                                                 korClient_uint32_t numberOfMessages,
                                                                 korClient_uint32_t sendMultipleStructSize)
{
  // The batch call for plain attachment and topic pairs. All checks come before the batch is
  // built, and the messages go out in a single write, so the call sends all of them or none.
  static constexpr const char *kName = "korClient_session_sendMultiple";
  _korClient_session_pt session_p = _KORCLIENT_RESOLVE(_korClient_session_t, opaqueSession_p);
  if (session_p == nullptr) return KORCLIENT_FAIL;
  if (msgArray_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                                "Null message array pointer in korClient_session_sendMultiple for session '%s'",
                                session_p->debugName_a);
  }
  if (numberOfMessages < 1 || numberOfMessages > kMaxBatch) {
    return _KORCLIENT_FAIL_TEXT(
      KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
      "Invalid value of %u for number of messages in korClient_session_sendMultiple for session '%s'", numberOfMessages,
      session_p->debugName_a);
  }
  if (sendMultipleStructSize != kSendMultipleStructSize) {
    return _KORCLIENT_FAIL_TEXT(
      KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
      "Invalid value of %u for structure size in korClient_session_sendMultiple for session '%s'; expected %u",
      sendMultipleStructSize, session_p->debugName_a, kSendMultipleStructSize);
  }
  // A batch is written to the session's own connection without looking at the topics, whereas
  // source routing has to choose the peers for each message.
  if (session_p->sourceRouting) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_CONFLICT, KORCLIENT_LOG_WARNING,
                                "korClient_session_sendMultiple not supported on peer to peer connections for session "
                                "'%s'",
                                session_p->debugName_a);
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                     "korClient_session_sendMultiple called on session '%s'; number of messages = %u",
                     session_p->debugName_a, numberOfMessages);
  for (uint32_t i = 0; i < numberOfMessages; i++) {
    // Looked at for the whole array first, so that a guaranteed message at the end is refused
    // before any work is done. The text counts messages from 1, not from 0.
    if ((msgArray_p[i].flags & _KORCLIENT_MSG_FLAG_DELIVERY_MODE_MASK) != 0) {
      return _KORCLIENT_FAIL_TEXT(
        KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
        "Guaranteed message not supported in korClient_session_sendMultiple. Found at message "
        "number %u in korClient_session_sendMultiple for session '%s'",
        i + 1, session_p->debugName_a);
    }
  }
  Batch *batch_p = new (std::nothrow) Batch;
  if (batch_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                "Could not allocate memory for a batch in korClient_session_sendMultiple");
  }
  korClient_returnCode_t rc = KORCLIENT_OK;
  for (uint32_t i = 0; i < numberOfMessages && rc == KORCLIENT_OK; i++) {
    // The position is the meaning: the attachment is part 0 and the topic part 1, as the encoder
    // expects. The array may go out of scope after add, because small parts have been copied and
    // larger ones are pointed at in the application's memory.
    korClient_bufInfo_t parts_a[2] = {msgArray_p[i].binaryAttachment, msgArray_p[i].topic};
    rc = batch_p->add(session_p, parts_a, 2, msgArray_p[i].flags, nullptr);
  }
  if (rc == KORCLIENT_OK) rc = writeBatch(session_p, *batch_p, kName);
  delete batch_p;
  return rc;
}

namespace {

/* One buffer: exactly one acceptable message and nothing else. */
korClient_returnCode_t checkKwpBuffer(_korClient_session_pt session_p, const korClient_bufInfo_t &buf)
{
  // Runs the buffer through the ordinary KWP parser without a connection;
  // _korClient_kwpSyntaxCallback counts the messages it finds. The parser is local and zeroed, so
  // nothing of the session's own receive state is touched.
  _korClient_kwpParsing_t parser;
  memset(&parser, 0, sizeof(parser));
  korClient_returnCode_t rc = _korClient_initKwpParse(&parser, session_p, _korClient_kwpSyntaxCallback, &buf);
  if (rc != KORCLIENT_OK) {
    // The clean-up is called after a failed start too, as the start may have got part of the way.
    _korClient_cleanUpParse(&parser);
    return rc;
  }
  parser.protocolErrLogLevel = KORCLIENT_LOG_WARNING;
  parser.parserName_p = "KwpSyntaxParser";
  rc = _korClient_kwpParse(nullptr, &parser);
  // Read before the clean-up. One counted message, none skipped or discarded, no bytes left and a
  // parser waiting for a new header together mean exactly one whole message. Two messages in the
  // buffer give a count of 2 and are refused; a cut-off one leaves bytes or another state behind.
  const bool whole = parser.numMsgInBuf == 1 && parser.numMsgSkipped == 0 && parser.numMsgDiscarded == 0 &&
                     parser.bytesInBuf == 0 && parser.state == _KORCLIENT_PARSE_READING_BASIC_HEADER;
  _korClient_cleanUpParse(&parser);
  if (rc != KORCLIENT_OK) return rc;
  if (!whole) {
    // If the callback has already stored this sub code, its error is kept; otherwise it is stored
    // here, so that a refusal comes with a fitting reason.
    if (korClient_getLastErrorInfo()->subCode != KORCLIENT_SUBCODE_INVALID_KWP_MESSAGE) {
      _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_INVALID_KWP_MESSAGE, KORCLIENT_LOG_WARNING,
                                                  "Invalid KWP message for raw kwp transmission on session '%s'",
                                                  session_p->debugName_a);
    }
    return KORCLIENT_FAIL;
  }
  return KORCLIENT_OK;
}

} // namespace

extern "C" korClient_returnCode_t _korClient_kwpSyntaxCallback(void *syntax_p, void *parser_p)
{
  (void)syntax_p;
  // Called by the parser for each message. An unacceptable one is counted as skipped and still
  // answered with OK, so the parse runs on and checkKwpBuffer gives the verdict from the counters.
  _korClient_kwpParsing_pt p = (_korClient_kwpParsing_pt)parser_p;
  // A parser without a message object gives false here, so the buffer is refused rather than the
  // null pointer followed.
  const bool direct = p->rxMsg != nullptr && (p->rxMsg->msgInfo.flags & _KORCLIENT_MSG_FLAG_DELIVERY_MODE_MASK) == 0 &&
                      (p->rxMsg->msgInfo.flags & _KORCLIENT_MSG_FLAG_GUARANTEED) == 0;
  // Data protocol, not a response, and direct: all three are needed. Guaranteed messages belong to
  // the publisher flow, which keeps its own state, and cannot be slipped in as raw bytes.
  if (p->protocol == _KORCLIENT_KWP_PROTOCOL_DATA && (p->internalFlags & _KORCLIENT_PARSE_FLAG_RESPONSE) == 0 &&
      direct) {
    p->numMsgInBuf++;
  } else {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_INVALID_KWP_MESSAGE, KORCLIENT_LOG_WARNING,
                                                "Invalid KWP message for raw kwp transmission on session '%s'",
                                                p->session_p != nullptr ? p->session_p->debugName_a : "");
    p->numMsgSkipped++;
  }
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_session_sendKwp(korClient_opaqueSession_pt opaqueSession_p,
                                                            korClient_bufInfo_pt kwpBuf_p)
{
  // Sends one message that is already encoded, after checking that the buffer holds just that. The
  // bytes go out as they are, without a new sequence number.
  _korClient_session_pt session_p = _KORCLIENT_RESOLVE(_korClient_session_t, opaqueSession_p);
  if (session_p == nullptr) return KORCLIENT_FAIL;
  korClient_returnCode_t rc = _korClient_checkKwpBufInfo(kwpBuf_p, "korClient_session_sendKwp");
  if (rc != KORCLIENT_OK) return rc;
  rc = checkKwpBuffer(session_p, *kwpBuf_p);
  if (rc != KORCLIENT_OK) return rc;
  // Points at the application's buffer without a copy. Bytes the transport does not take are
  // copied into the transmit buffer before the call returns.
  _korClient_ioVector_t vector = {kwpBuf_p->buf_p, kwpBuf_p->bufSize};
  return _korClient_doSendAppMsgUnlocked(&session_p->pubData, kwpBuf_p->bufSize, &vector, 1, appSendFlags(session_p, 0),
                                         nullptr);
}

extern "C" korClient_returnCode_t korClient_session_sendMultipleKwp(korClient_opaqueSession_pt opaqueSession_p,
                                                                    korClient_bufInfo_pt kwpBufs_p,
                                                                    korClient_uint32_t numberOfMessages)
{
  _korClient_session_pt session_p = _KORCLIENT_RESOLVE(_korClient_session_t, opaqueSession_p);
  if (session_p == nullptr) return KORCLIENT_FAIL;
  if (kwpBufs_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                                "Null KWP bufinfo pointer in korClient_session_sendMultipleKwpfor session '%s'",
                                session_p->debugName_a);
  }
  if (numberOfMessages < 1 || numberOfMessages > kMaxBatch) {
    return _KORCLIENT_FAIL_TEXT(
      KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
      "Invalid value of %u for number of messages in korClient_session_sendMultipleKwpfor session '%s'",
      numberOfMessages, session_p->debugName_a);
  }
  // Each entry is checked and parsed before anything is sent, so a bad buffer at the end stops the
  // whole call with nothing written.
  _korClient_ioVector_t vector_a[kMaxBatch];
  uint64_t total = 0;
  for (uint32_t i = 0; i < numberOfMessages; i++) {
    if (kwpBufs_p[i].bufSize == 0) {
      return _KORCLIENT_FAIL_TEXT(
        KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
        "Zero length KWP buffer at entry %d in korClient_session_sendMultipleKwp for session '%s'", (int)i,
        session_p->debugName_a);
    }
    if (kwpBufs_p[i].buf_p == nullptr) {
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                                  "Null KWP pointer at entry %d in korClient_session_sendMultipleKwp for session '%s'",
                                  (int)i, session_p->debugName_a);
    }
    korClient_returnCode_t rc = checkKwpBuffer(session_p, kwpBufs_p[i]);
    if (rc != KORCLIENT_OK) return rc;
    vector_a[i].base_p = kwpBufs_p[i].buf_p;
    vector_a[i].len = kwpBufs_p[i].bufSize;
    // The sum is 64-bit, while the send primitive takes a 32-bit count. Two buffers of 3000000000
    // bytes add up to 6000000000 and are refused below, where a 32-bit sum would have wrapped to a
    // smaller value.
    total += kwpBufs_p[i].bufSize;
  }
  if (total > UINT32_MAX) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "KWP buffers of %llu bytes in all are too large in korClient_session_sendMultipleKwp "
                                "for session '%s'",
                                (unsigned long long)total, session_p->debugName_a);
  }
  // All buffers go out as one vector and one send: on a full transmit buffer the call returns
  // WOULD_BLOCK for all of them.
  return _korClient_doSendAppMsgUnlocked(&session_p->pubData, (uint32_t)total, vector_a, numberOfMessages,
                                         appSendFlags(session_p, 0), nullptr);
}

extern "C" korClient_returnCode_t korClient_session_sendBytes(korClient_opaqueSession_pt opaqueSession_p,
                                                              korClient_bufInfo_pt kwpBuf_p, const char *topic_p,
                                                              korClient_uint32_t topicLength,
                                                              korClient_sendFlags_t flags)
{
  _korClient_session_pt session_p = _KORCLIENT_RESOLVE(_korClient_session_t, opaqueSession_p);
  if (session_p == nullptr) return KORCLIENT_FAIL;
  // A missing structure, a null pointer and a length of zero are answered alike. Behind this check
  // routeToPeers can read the first byte of the buffer.
  if (kwpBuf_p == nullptr || kwpBuf_p->buf_p == nullptr || kwpBuf_p->bufSize == 0) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                                "Null KWP buffer info in korClient_session_sendBytes");
  }
  // The buffer is not parsed here, unlike in korClient_session_sendKwp; the caller answers for its
  // content. With source routing its first byte is changed for a while and then put back, so it
  // must be writable and must not be shared with another thread during the call.
  _korClient_ioVector_t vector = {kwpBuf_p->buf_p, kwpBuf_p->bufSize};
  // sendDirect and the routing below it expect the mutex to be held. The topic serves to choose
  // the peers with source routing and is not added to the bytes.
  _KORCLIENT_MUTEX_GUARD(&session_p->shared_p->sessionMutex);
  return sendDirect(session_p, &vector, 1, topic_p, topicLength, kwpBuf_p->bufSize, nullptr, flags,
                    "korClient_session_sendBytes");
}
