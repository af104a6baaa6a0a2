/*
 * korClientCompression.cpp: the stream compression layer. Transparent until START; then every
 * write is deflated into the transmit chain and drained to the layer below, and every read is
 * inflated from the bytes taken from the layer below. See _korClientCompression.h for who runs
 * what on which thread.
 *
 * Lock order: the session mutex (held by senders) before txDataMutex before the context's locks
 * (taken by registrations below). txDataMutex is never held while events go up.
 */
#include <stdlib.h>
#include <string.h>

#include "_korClientCondition.h"
#include "_korClientOS.h"
#include "_korClientSession.h"
#include "_korClientZip.h"

namespace {

// Flush, wakeFlushWaiters and cleanUp all pass this name, so the log lines of one flush wait and
// its wake-up can be matched.
constexpr const char *kFlushCondName = "Compression flush";

inline _korClient_compressing_t *compOf(const _korClient_transport_t *transport_p)
{
  return (_korClient_compressing_t *)transport_p->transData_p;
}

/* The connection whose streams these are: the session's main connection. */
inline _korClient_connectionData_t *connOf(_korClient_compressing_t *comp_p)
{
  // Needs session_p, which open sets before the first call; close tests it for NULL before coming
  // this way.
  return &comp_p->session_p->pubData;
}

const char *sessionName(const _korClient_compressing_t *comp_p)
{
  return comp_p->session_p != nullptr ? comp_p->session_p->debugName_a : "";
}

// Every caller holds txDataMutex, the mutex flushCond is bound to. A woken flush tests the chain
// and socketError again, so an extra wake-up costs one loop round, while a missed one could leave
// the flush asleep.
void wakeFlushWaiters(_korClient_compressing_t *comp_p)
{
  _korClient_condition_releaseBlockedWaiters(&comp_p->flushCond, kFlushCondName);
}

/* The bytes of block db_p still to be written (the first from writeOffset, the last to
 * bytesInLastBuf). */
uint32_t remainingIn(const _korClient_session_txData_t *tx_p, const _korClient_datab_t *db_p, bool first)
{
  // Only the tail may be partly filled; an earlier block counts as full up to dbSize. A single
  // block that is both head and tail, with writeOffset 100 and bytesInLastBuf 300, has 300 - 100 =
  // 200 bytes left.
  uint32_t end = db_p == tx_p->tail_p ? tx_p->bytesInLastBuf : db_p->dbSize;
  uint32_t start = first ? tx_p->writeOffset : 0;
  // The values are unsigned, so a start past the end has to give 0 here instead of wrapping to a
  // huge count.
  return end > start ? end - start : 0;
}

inline _korClient_datab_pt nextOf(const _korClient_datab_t *db_p)
{
  return (_korClient_datab_pt)db_p->entry.next_p;
}

/* Releases the first n bytes of the chain: every block they cover whole is unlinked and its
 * reference released; a block covered only in part stays first with writeOffset advanced. */
void freeSomeTxData(_korClient_session_txData_t *tx_p, uint32_t n)
{
  if (n > tx_p->bytesInBuf) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "Trying to free %u bytes from txData with only %u bytes.", n,
                       tx_p->bytesInBuf);
    // Clamping keeps the subtraction below from wrapping.
    n = tx_p->bytesInBuf;
  }
  tx_p->bytesInBuf -= n;
  // Example: a head of dbSize 1000 with writeOffset 100 and a tail holding 200 make bytesInBuf
  // 1100. Freeing 950 uses up the head's 900, releases it and restarts writeOffset at 0; the
  // remaining 50 become the tail's writeOffset, and bytesInBuf is 150.
  while (tx_p->head_p != nullptr) {
    _korClient_datab_pt db_p = tx_p->head_p;
    uint32_t left = remainingIn(tx_p, db_p, true);
    // The comparison is strict, so a block whose last byte is covered is released too, and so is a
    // block with nothing left when n is 0.
    if (n < left) {
      tx_p->writeOffset += n;
      break;
    }
    n -= left;
    // The successor is read before the release, as the block may not be touched after its
    // reference is given up.
    tx_p->head_p = nextOf(db_p);
    if (tx_p->head_p == nullptr) tx_p->tail_p = nullptr;
    db_p->entry.next_p = nullptr;
    _korClient_datablock_release(db_p);
    // writeOffset belongs to whichever block is first, so it starts again at 0 for the new head.
    tx_p->writeOffset = 0;
  }
  // An emptied chain gets the same zero counts and offset that discardTxData leaves, so no stale
  // tail length is applied to the next block.
  if (tx_p->head_p == nullptr) {
    tx_p->tail_p = nullptr;
    tx_p->bytesInBuf = 0;
    tx_p->bytesInLastBuf = 0;
    tx_p->writeOffset = 0;
  }
}

// Drops the chain without looking at the counts, whatever has been sent. The memset comes after
// the loop because the loop still needs head_p.
void discardTxData(_korClient_session_txData_t *tx_p)
{
  while (tx_p->head_p != nullptr) {
    _korClient_datab_pt db_p = tx_p->head_p;
    tx_p->head_p = nextOf(db_p);
    db_p->entry.next_p = nullptr;
    _korClient_datablock_release(db_p);
  }
  memset(tx_p, 0, sizeof(*tx_p));
}

/* The layer's own WRITE interest, kept while compressed bytes wait. Under txDataMutex. */
korClient_returnCode_t wantWrite(_korClient_transport_t *transport_p, bool want)
{
  korClient_fdEvent_t own =
    want ? (transport_p->ownEvents | KORCLIENT_FD_EVENT_WRITE) : (transport_p->ownEvents & ~KORCLIENT_FD_EVENT_WRITE);
  // Unchanged interest ends here, so writeTxData can call this after each drain without a
  // registration call every time.
  if (own == transport_p->ownEvents) return KORCLIENT_OK;
  transport_p->ownEvents = own;
  return _korClient_transport_syncEvents(compOf(transport_p)->session_p, transport_p, 0);
}

/* Writes the chain out through the layer below, up to 10 blocks at a time, until it is empty or
 * the layer below would block (then write interest is registered). Under txDataMutex. */
korClient_returnCode_t writeTxData(_korClient_transport_t *transport_p)
{
  _korClient_compressing_t *comp_p = compOf(transport_p);
  _korClient_session_txData_t *tx_p = &comp_p->txData;
  _korClient_transport_t *lower_p = transport_p->nextTransport_p;
  // Each round offers one batch. With 12 filled blocks the first round offers 10 and, if the layer
  // below takes them all, the second offers the other 2.
  while (tx_p->head_p != nullptr) {
    _korClient_ioVector_t v[_KORCLIENT_COMPRESSION_MAX_TX_SEGMENTS];
    korClient_uint32_t count = 0;
    korClient_uint32_t total = 0;
    bool first = true;
    for (_korClient_datab_pt db_p = tx_p->head_p; db_p != nullptr && count < _KORCLIENT_COMPRESSION_MAX_TX_SEGMENTS;
         db_p = nextOf(db_p), first = false) {
      uint32_t n = remainingIn(tx_p, db_p, first);
      // The for step still runs on this continue, so first turns false even when the head is
      // empty, and writeOffset is not applied to the block after it.
      if (n == 0) continue;
      v[count].base_p = db_p->dbData_p + (first ? tx_p->writeOffset : 0);
      v[count].len = n;
      total += n;
      count++;
    }
    // The walk stops early only on a full batch, so a count of 0 means that no block in the whole
    // chain holds bytes. Without this the loop would offer empty batches forever.
    if (count == 0) {
      freeSomeTxData(tx_p, 0); /* drops blocks that hold nothing */
      continue;
    }
    // Goes in as the batch size and comes back as what was not taken: if 4000 bytes are offered
    // and left returns 1500, 2500 are freed.
    korClient_uint32_t left = total;
    korClient_returnCode_t rc = lower_p->methods.writeFunction_p(lower_p, v, count, &left);
    if (rc != KORCLIENT_OK) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Compressing layer write_txData: next layer write error: %d", (int)rc);
      // The error is kept in the layer, so later writes, reads and flushes see it. The chain stays
      // as it is, and waking the flush waiters is left to the caller.
      comp_p->socketError = rc;
      return rc;
    }
    freeSomeTxData(tx_p, total - left);
    // A short write means the layer below is full. The rest waits in the chain, and
    // compressionFdCallback resumes it on the next WRITE event.
    if (left != 0 && tx_p->head_p != nullptr) {
      return wantWrite(transport_p, true);
    }
  }
  return wantWrite(transport_p, false);
}

} // namespace

/* ==== open, control, close ==== */

extern "C" korClient_returnCode_t _korClient_compression_open(struct _korClient_session *session_p,
                                                              _korClient_transport_t *transport_p,
                                                              _korClient_sockAddr_t *connectAddr_p)
{
  _korClient_compressing_t *comp_p = compOf(transport_p);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Compressing layer open() called.");
  // The mutex and condition are made once and outlive close, so a layer that is opened again
  // reuses them; cleanUp destroys them.
  if (!comp_p->syncInitialized) {
    if (_korClient_mutexInit(&comp_p->txDataMutex) != KORCLIENT_OK) return KORCLIENT_FAIL;
    if (_korClient_condition_initData(_KORCLIENT_CONDITION_COMPRESSING_TRANSPORT_FLUSH, &comp_p->flushCond, session_p,
                                      &comp_p->txDataMutex, KORCLIENT_LOG_INFO) != KORCLIENT_OK) {
      // Undone so that syncInitialized being false always means that neither of the two exists.
      _korClient_mutexDestroy(&comp_p->txDataMutex);
      return KORCLIENT_FAIL;
    }
    comp_p->syncInitialized = true;
  }
  korClient_returnCode_t rc;
  {
    _KORCLIENT_MUTEX_GUARD(&comp_p->txDataMutex);
    comp_p->session_p = session_p;
    // Bytes of an earlier connection must not reach the new one, so both directions start empty
    // and the layer starts transparent again.
    discardTxData(&comp_p->txData);
    comp_p->active = false;
    comp_p->ingressEnded = false;
    comp_p->rxData.bytesInBuf = 0;
    comp_p->rxData.readOffset = 0;
    if (comp_p->rxData.buf_p == nullptr) {
      /* the session engine allocates it with the session; a layer opened without one makes its own */
      uint32_t size = session_p->shared_p != nullptr ? session_p->shared_p->sessionProps.rxDecompressBufferSize : 0;
      if (size == 0) size = _KORCLIENT_DEFAULT_RX_DECOMPRESS_BUFFER_SIZE;
      comp_p->rxData.buf_p = (uint8_t *)malloc(size);
      if (comp_p->rxData.buf_p == nullptr) {
        comp_p->socketError =
          _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                               "Could not allocate memory for session '%s' decompression buffer", sessionName(comp_p));
        return comp_p->socketError;
      }
      comp_p->rxData.bufSize = size;
      // Marks the buffer as this layer's own; cleanUp frees it only then. A buffer that was
      // already there is left to its owner.
      comp_p->ownsRxBuffer = true;
    }
    rc = _korClient_initZipStream(connOf(comp_p));
    if (rc != KORCLIENT_OK) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Compressing layer open: initZipStream failed.");
      comp_p->socketError = rc;
      return rc;
    }
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Compressing layer open: initZipStream success.");
    // Cleared only after the buffer and the zip streams exist. Until then the NOT_READY left by an
    // earlier close, or the error just stored, still holds.
    comp_p->socketError = KORCLIENT_OK;
  }
  // The guard's block has ended, so the layers below open without txDataMutex held. The layer's
  // own state is complete by now.
  rc = _korClient_passThrough_open(session_p, transport_p, connectAddr_p);
  if (rc != KORCLIENT_OK) {
    _KORCLIENT_MUTEX_GUARD(&comp_p->txDataMutex);
    // The streams made above are given back when the connection below cannot be opened.
    _korClient_destroyZipStream(connOf(comp_p));
  }
  return rc;
}

extern "C" korClient_returnCode_t _korClient_compression_tControl(_korClient_transport_t *transport_p,
                                                                  korClient_uint64_t command, void *commandData_p)
{
  // START ends here and is not passed down. The flag changes under txDataMutex, so no write can be
  // half transparent and half compressed. Any other command goes to the layer below.
  if (command == _KORCLIENT_COMPRESSION_CMD_START) {
    _korClient_compressing_t *comp_p = compOf(transport_p);
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Compressing layer recieved START command.");
    _KORCLIENT_MUTEX_GUARD(&comp_p->txDataMutex);
    comp_p->active = true;
    return KORCLIENT_OK;
  }
  return _korClient_passThrough_control(transport_p, command, commandData_p);
}

extern "C" korClient_returnCode_t _korClient_compression_close(_korClient_transport_t *transport_p)
{
  _korClient_compressing_t *comp_p = compOf(transport_p);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Compressing layer close() called.");
  // A layer that was never opened has no mutex to take and no streams to destroy; only the layer
  // below is closed.
  if (comp_p->syncInitialized) {
    _KORCLIENT_MUTEX_GUARD(&comp_p->txDataMutex);
    // Set before the waiters are woken and under the same mutex, so a flush blocked on the chain
    // wakes, finds this code and returns it instead of taking the emptied chain for a success.
    comp_p->socketError = KORCLIENT_NOT_READY;
    if (comp_p->txData.bytesInBuf != 0) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Compressing layer cleanup discarding %u bytes of outgoing data",
                         comp_p->txData.bytesInBuf);
    }
    discardTxData(&comp_p->txData);
    if (comp_p->rxData.bytesInBuf != 0) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                         "Compressing layer cleanup discarding %u bytes of incoming data (read offset %u)",
                         comp_p->rxData.bytesInBuf, comp_p->rxData.readOffset);
    }
    comp_p->rxData.bytesInBuf = 0;
    comp_p->rxData.readOffset = 0;
    comp_p->active = false;
    if (comp_p->session_p != nullptr) _korClient_destroyZipStream(connOf(comp_p));
    wakeFlushWaiters(comp_p);
  }
  // Called after the mutex is released, as the lower open is.
  return _korClient_passThrough_close(transport_p);
}

extern "C" void _korClient_compression_cleanUp(_korClient_compressing_t *compressing_p)
{
  if (compressing_p == nullptr) return;
  if (compressing_p->syncInitialized) {
    // Returns only when the last waiter has left and released txDataMutex, so the condition and
    // mutex can be destroyed next, in that order. The calling thread must not hold txDataMutex,
    // because this call locks it.
    _korClient_condition_failBlockedWaiters(&compressing_p->flushCond, kFlushCondName);
    _korClient_condition_destroyData(&compressing_p->flushCond);
    _korClient_mutexDestroy(&compressing_p->txDataMutex);
    compressing_p->syncInitialized = false;
  }
  // No lock is taken here, since the mutex is gone by now; no other thread may still be using the
  // layer.
  discardTxData(&compressing_p->txData);
  if (compressing_p->ownsRxBuffer) {
    free(compressing_p->rxData.buf_p);
    compressing_p->rxData.buf_p = nullptr;
    compressing_p->rxData.bufSize = 0;
    compressing_p->ownsRxBuffer = false;
  }
}

/* ==== write and flush ==== */

extern "C" korClient_returnCode_t _korClient_compression_writeVector(_korClient_transport_t *transport_p,
                                                                     _korClient_ioVector_pt ioVector,
                                                                     korClient_uint32_t vectorCount,
                                                                     korClient_uint32_t *bytesToWrite_p)
{
  // On return *bytesToWrite_p holds the bytes not taken: unchanged under backpressure, 0 once the
  // input has been deflated. The mutex covers the transparent path too, so START cannot fall into
  // the middle of a write.
  _korClient_compressing_t *comp_p = compOf(transport_p);
  _KORCLIENT_MUTEX_GUARD(&comp_p->txDataMutex);
  if (!comp_p->active) {
    return _korClient_passThrough_writeVector(transport_p, ioVector, vectorCount, bytesToWrite_p);
  }
  if (comp_p->socketError != KORCLIENT_OK) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Compressing layer write: socket died already.");
    return comp_p->socketError;
  }
  if (comp_p->txData.head_p != nullptr) {
    /* nothing is taken: the caller keeps its bytes and waits for WRITE */
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Compressing layer write: buffer not empty, backpressuring.");
    return KORCLIENT_OK;
  }
  // The whole vector is deflated into the chain, which is empty at this point because of the test
  // above. The chain thus never holds more than the output of one write.
  korClient_returnCode_t rc =
    _korClient_doCompressionTo(connOf(comp_p), *bytesToWrite_p, ioVector, vectorCount, &comp_p->txData);
  if (rc != KORCLIENT_OK) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Compressing layer write: zlib error: %d", (int)rc);
    comp_p->socketError = rc;
    wakeFlushWaiters(comp_p);
    return rc;
  }
  *bytesToWrite_p = 0;
  // The input already counts as taken, even if the layer below accepts only part of the output;
  // the remainder is the fd callback's to send.
  rc = writeTxData(transport_p);
  if (comp_p->txData.head_p == nullptr || comp_p->socketError != KORCLIENT_OK) wakeFlushWaiters(comp_p);
  return rc;
}

extern "C" korClient_returnCode_t _korClient_compression_flush(_korClient_transport_t *transport_p)
{
  _korClient_compressing_t *comp_p = compOf(transport_p);
  _korClient_transport_t *lower_p = transport_p->nextTransport_p;
  korClient_returnCode_t waitRc = KORCLIENT_OK;
  {
    _KORCLIENT_MUTEX_GUARD(&comp_p->txDataMutex);
    if (comp_p->socketError != KORCLIENT_OK) return comp_p->socketError;
    // Tested again after every wake-up, because another write may have refilled the chain before
    // this thread got the mutex back.
    while (comp_p->active && comp_p->socketError == KORCLIENT_OK && comp_p->txData.head_p != nullptr) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Compressing layer flushing %u bytes from txData.",
                         comp_p->txData.bytesInBuf);
      // The condition gives up txDataMutex while it sleeps, so writers and the fd callback can
      // drain the chain. It belongs to the session, so the wait is refused on a thread of the
      // session's context.
      waitRc = _korClient_condition_wait(&comp_p->flushCond,
                                         _korClient_condition_calcAbsExpTimeInUs(&comp_p->flushCond), kFlushCondName);
      if (waitRc != KORCLIENT_OK) {
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE,
                           "Compressing layer could not flush buffered data, error '%s', for session '%s'",
                           korClient_getLastErrorInfo()->errorStr, sessionName(comp_p));
        break;
      }
    }
    if (comp_p->socketError != KORCLIENT_OK) return comp_p->socketError;
  }
  // The layer below is flushed even when the wait failed, and without txDataMutex. The wait's code
  // still wins: a timed-out wait followed by a good lower flush returns the timeout.
  korClient_returnCode_t rc = lower_p->methods.flushFunction_p(lower_p);
  return waitRc != KORCLIENT_OK ? waitRc : rc;
}

/* ==== read ==== */

extern "C" korClient_returnCode_t _korClient_compression_read(_korClient_transport_t *transport_p,
                                                              korClient_uint8_t *buf_p, korClient_uint32_t *bytesRead_p)
{
  _korClient_compressing_t *comp_p = compOf(transport_p);
  korClient_uint32_t room = *bytesRead_p;
  korClient_returnCode_t failed;
  bool active;
  {
    // Both values are copied and the mutex released, so reading from below and inflating do not
    // hold up senders.
    _KORCLIENT_MUTEX_GUARD(&comp_p->txDataMutex);
    failed = comp_p->socketError;
    active = comp_p->active;
  }
  if (failed != KORCLIENT_OK) {
    *bytesRead_p = 0;
    return failed;
  }
  if (!active) return _korClient_passThrough_read(transport_p, buf_p, bytesRead_p);
  *bytesRead_p = 0;
  // The read that met the end of the stream has already delivered its bytes, so the error is
  // raised only now, with a count of 0.
  if (comp_p->ingressEnded) {
    _KORCLIENT_MUTEX_GUARD(&comp_p->txDataMutex);
    comp_p->socketError =
      _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PROTOCOL_ERROR, KORCLIENT_LOG_NOTICE,
                           "Compressing layer read: the peer ended its compressed stream on session '%s', %s",
                           sessionName(comp_p), _korClient_getNetworkInfoString(comp_p->session_p));
    wakeFlushWaiters(comp_p);
    return comp_p->socketError;
  }
  _korClient_session_rxData_t *rx_p = &comp_p->rxData;
  // New input is fetched only when the old is used up, so resetting readOffset loses nothing.
  if (rx_p->bytesInBuf == 0) {
    _korClient_transport_t *lower_p = transport_p->nextTransport_p;
    korClient_uint32_t n = rx_p->bufSize;
    rx_p->readOffset = 0;
    korClient_returnCode_t rc = lower_p->methods.readFunction_p(lower_p, rx_p->buf_p, &n);
    if (rc != KORCLIENT_OK) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Compressing layer read: next layer read error: %d", (int)rc);
      _KORCLIENT_MUTEX_GUARD(&comp_p->txDataMutex);
      comp_p->socketError = rc;
      wakeFlushWaiters(comp_p);
      return rc;
    }
    rx_p->bytesInBuf = n;
  }
  /* Inflate even without new input: the stream may still hold output of earlier input. */
  korClient_uint32_t produced = room;
  korClient_returnCode_t rc = _korClient_doDecompressionFromTo(connOf(comp_p), rx_p, buf_p, &produced);
  *bytesRead_p = produced;
  if (rc == KORCLIENT_EOS) {
    /* the bytes before the end go up; the next read fails */
    comp_p->ingressEnded = true;
    rc = KORCLIENT_IN_PROGRESS;
  }
  if (rc == KORCLIENT_IN_PROGRESS) {
    /* Input left that the socket will not announce again: have the read path called anyway. */
    _KORCLIENT_MUTEX_GUARD(&comp_p->txDataMutex);
    // RESUMEREAD goes in as an extra event for this call and is not added to ownEvents. After an
    // end of stream with 40 bytes, those 40 are returned, this brings another read, and that one
    // fails above.
    return _korClient_transport_syncEvents(comp_p->session_p, transport_p, KORCLIENT_FD_EVENT_RESUMEREAD);
  }
  // An inflate error is final for the layer and reports no bytes, even if some were produced.
  if (rc != KORCLIENT_OK) {
    _KORCLIENT_MUTEX_GUARD(&comp_p->txDataMutex);
    comp_p->socketError = rc;
    wakeFlushWaiters(comp_p);
    *bytesRead_p = 0;
  }
  return rc;
}

/* ==== events ==== */

extern "C" _KORCLIENT_LAYER_EVENTS(_korClient_compression_registerForFdEvents)
{
  _korClient_compressing_t *comp_p = compOf(transport_p);
  // Before the first open there is no mutex. Afterwards registrations take it, since wantWrite
  // changes the layer's own interest under it.
  if (!comp_p->syncInitialized) return _korClient_passThrough_registerForFdEvents(session_p, transport_p, events);
  _KORCLIENT_MUTEX_GUARD(&comp_p->txDataMutex);
  return _korClient_passThrough_registerForFdEvents(session_p, transport_p, events);
}

extern "C" _KORCLIENT_LAYER_EVENTS(_korClient_compression_unregisterForFdEvents)
{
  _korClient_compressing_t *comp_p = compOf(transport_p);
  if (!comp_p->syncInitialized) return _korClient_passThrough_unregisterForFdEvents(session_p, transport_p, events);
  _KORCLIENT_MUTEX_GUARD(&comp_p->txDataMutex);
  // This branch only logs. The call goes on below in either case, and ownEvents is not touched
  // here.
  if ((events & KORCLIENT_FD_EVENT_WRITE) && comp_p->txData.head_p != nullptr && comp_p->socketError == KORCLIENT_OK) {
    /* the layer's own write interest stays registered below until the chain is drained */
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Compressing layer unregister: have data to flush, swallowing unregister.");
  }
  return _korClient_passThrough_unregisterForFdEvents(session_p, transport_p, events);
}

extern "C" void compressionFdCallback(korClient_opaqueContext_pt opaqueContext_p, int fd, korClient_fdEvent_t events,
                                      void *user_p)
{
  _korClient_transport_t *transport_p = (_korClient_transport_t *)user_p;
  _korClient_compressing_t *comp_p = compOf(transport_p);
  // An event that carries ERROR skips the drain and goes up as it came, as do events that arrive
  // before START.
  if ((events & KORCLIENT_FD_EVENT_WRITE) && !(events & KORCLIENT_FD_EVENT_ERROR) && comp_p->syncInitialized) {
    _KORCLIENT_MUTEX_GUARD(&comp_p->txDataMutex);
    if (comp_p->active) {
      if (comp_p->socketError != KORCLIENT_OK || comp_p->txData.head_p == nullptr) {
        // With an empty chain, waiters are woken only if the socket has failed or the layer's own
        // WRITE interest was still set.
        if (comp_p->socketError != KORCLIENT_OK || (transport_p->ownEvents & KORCLIENT_FD_EVENT_WRITE)) {
          _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                             "Compressing layer can't write buffered data, socket already dead or all flushed: %d",
                             (int)comp_p->socketError);
          wakeFlushWaiters(comp_p);
        }
      } else if (writeTxData(transport_p) != KORCLIENT_OK) {
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                           "Compressing layer FdCallback got error while writing buffered data: %d",
                           (int)comp_p->socketError);
        wakeFlushWaiters(comp_p);
        // Replaces the whole set, so a READ in the same event is not delivered; the layer above
        // sees only the error.
        events = KORCLIENT_FD_EVENT_ERROR;
      } else if (comp_p->txData.head_p == nullptr) {
        wakeFlushWaiters(comp_p);
      }
      /* WRITE goes up only to a layer above that asked for it, and only once the chain is out:
       * before that its writes would take nothing. */
      if ((events & KORCLIENT_FD_EVENT_WRITE) &&
          (comp_p->txData.head_p != nullptr || !(transport_p->aboveEvents & KORCLIENT_FD_EVENT_WRITE))) {
        events &= ~KORCLIENT_FD_EVENT_WRITE;
      }
    }
  }
  // Runs after the mutex is released, because the layer above may write or register from its
  // callback and take it again. Nothing is called when a lone WRITE was used up here.
  if (events != 0) transport_p->fdCallback_p(opaqueContext_p, fd, events, transport_p->callbackData_p);
}

// With extern "C" directly on the declaration this const object has external linkage, which a
// const at namespace scope would otherwise lack.
extern "C" const _korClient_transport_methods_t _korClient_compressionFunctions =
  _KORCLIENT_OWN_LAYER_RECORD(compression, _korClient_compression_open, compressionFdCallback);
