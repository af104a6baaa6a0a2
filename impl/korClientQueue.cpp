/*
 * korClientQueue.cpp: the blocking event queue and the message-dispatcher thread body.
 */
#include <stdlib.h>
#include <string.h>

#include "_korClientMessageDispatcher.h"
#include "_korClientMsg.h"
#include "_korClientQueue.h"
#include "korclient/korClientMsg.h"

namespace {

// Indexed directly by opcode, so the order here must follow the enum's values; a new opcode needs
// its name at the matching place.
constexpr const char *opcodeNames_s[] = {
  "_KORCLIENT_QUEUE_EVENT_WAKEUP",
  "_KORCLIENT_QUEUE_EVENT_SESSION_MSG_DISPATCH",
  "_KORCLIENT_QUEUE_EVENT_FLOW_MSG_DISPATCH",
  "_KORCLIENT_QUEUE_EVENT_DISPATCHER_FLOW_DESTROY",
  "_KORCLIENT_QUEUE_EVENT_INVOKE_USER_CALLBACK",
  "_KORCLIENT_QUEUE_EVENT_SHUTDOWN",
};

// The bound comes from the table itself: with six names, opcodes 0 to 5 are looked up and 6 gives
// "Unknown" instead of a read past the end.
const char *opcodeName(_korClient_queueEventOpcode_t opcode)
{
  return opcode < sizeof(opcodeNames_s) / sizeof(opcodeNames_s[0]) ? opcodeNames_s[opcode] : "Unknown";
}

// Prefers a used record from the process-wide free list and falls back to malloc, so null means
// the list was empty and memory ran out. The contents are stale or uninitialised: the caller has
// to set both the link and the event.
_korClient_queueEvent_pt takeRecord(void)
{
  _korClient_queueEvent_pt rec_p =
    (_korClient_queueEvent_pt)_korClient_lifoPop(&_korClient_globalInfo_g.freeQueueEventList);
  if (rec_p == NULL) {
    rec_p = (_korClient_queueEvent_pt)malloc(sizeof(_korClient_queueEvent_t));
  }
  return rec_p;
}

// Puts the record on the shared free list rather than freeing it, so any queue may pick it up at
// once. The caller must not touch it afterwards.
void recycleRecord(_korClient_queueEvent_pt rec_p)
{
  _korClient_lifoPush(&_korClient_globalInfo_g.freeQueueEventList, &rec_p->entry);
}

/* What a flush does with an event when the queue's owner gave no flush handler. */
void disposeFlushedEvent(_korClient_queue_pt queue_p, _korClient_event_t *event_p)
{
  switch (event_p->opcode) {
    case _KORCLIENT_QUEUE_EVENT_SESSION_MSG_DISPATCH:
      _korClient_msg_freeWithHandle(event_p->u.sessionMsgDispatch.msg_p);
      break;
    case _KORCLIENT_QUEUE_EVENT_FLOW_MSG_DISPATCH:
      _korClient_msg_freeWithHandle(event_p->u.flowMsgDispatch.msg_p);
      break;
    case _KORCLIENT_QUEUE_EVENT_DISPATCHER_FLOW_DESTROY:
    case _KORCLIENT_QUEUE_EVENT_INVOKE_USER_CALLBACK:
      /* Work that now never happens: a flow that is not released, a callback that never runs. */
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_WARNING,
                         "_korClient_queue_flush: dropped '%s' from queue %u, nobody is left to carry it out",
                         opcodeName(event_p->opcode), queue_p->queueNum);
      break;
    default:
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "_korClient_queue_flush: flushed '%s' from queue",
                         opcodeName(event_p->opcode));
      break;
  }
}

} /* namespace */

extern "C" {

// The output is set to null first and filled in last, so after a failure the caller holds null and
// not a half-built queue.
korClient_returnCode_t _korClient_queue_create(_korClient_queue_pt *queuePtr_p)
{
  if (queuePtr_p == NULL) return _KORCLIENT_FAIL_NULL_IN("korClient_queue_create", "Null queue reference");
  *queuePtr_p = NULL;
  _korClient_queue_pt queue_p = (_korClient_queue_pt)calloc(1, sizeof(_korClient_queue_t));
  if (queue_p == NULL) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                "_korClient_queue_internalCreate: could not allocate memory for a new queue");
  }
  // The atomic add returns the previous value, so two threads creating queues at once get
  // different numbers. A creation that fails further down still uses up its number.
  queue_p->queueNum = _korClient_globalInfo_g.queueInfo.nextQueueNum.fetch_add(1);
  if (_korClient_mutexInit(&queue_p->mutex) != KORCLIENT_OK) {
    free(queue_p);
    return KORCLIENT_FAIL;
  }
  if (_korClient_condition_initData(_KORCLIENT_CONDITION_QUEUE_NOT_EMPTY, &queue_p->cond, queue_p, &queue_p->mutex,
                                    KORCLIENT_LOG_INFO) != KORCLIENT_OK) {
    _korClient_mutexDestroy(&queue_p->mutex);
    free(queue_p);
    return KORCLIENT_FAIL;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "korClient_queue_create: queue (%d) with pointer '%p' is created.",
                     (int)queue_p->queueNum, (void *)queue_p);
  *queuePtr_p = queue_p;
  return KORCLIENT_OK;
}

// Copies the event into a record and appends it, all under the queue's mutex. The chain counts as
// empty when head_p is null, whatever tail_p holds. Take events A and B: A becomes head and tail,
// then B is linked behind A and becomes the tail. Once both are dequeued, head_p is null while
// tail_p still points at B's old record, so the next event must replace both.
korClient_returnCode_t _korClient_queue_enqueue(_korClient_queue_pt queue_p, _korClient_event_pt event_p)
{
  if (queue_p == NULL || event_p == NULL) return _KORCLIENT_FAIL_NULL_IN("korClient_queue_enqueue", "Null reference");
  _KORCLIENT_MUTEX_GUARD(&queue_p->mutex);
  // The plug-in runs with the queue's mutex held and sees the caller's event before it is copied.
  // If it declines the event, the caller still gets KORCLIENT_OK and cannot tell that nothing was
  // queued.
  if (queue_p->plugIn_p != NULL && queue_p->plugIn_p(event_p, queue_p->user_p) == KORCLIENT_QUEUE_PLUGIN_NO_ENQUEUE) {
    _KORCLIENT_LOG_SDK(
      KORCLIENT_LOG_DEBUG,
      "korClient_queue_enqueue: the Queue PlugIn returns KORCLIENT_QUEUE_PLUGIN_NO_ENQUEUE, queue (%d)",
      (int)queue_p->queueNum);
    return KORCLIENT_OK;
  }
  _korClient_queueEvent_pt rec_p = takeRecord();
  if (rec_p == NULL) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                "_korClient_queue_enqueue: could not allocate memory for a queue event");
  }
  // A recycled record still carries an old link, which would tie foreign records to the end of
  // this chain.
  rec_p->entry.next_p = NULL;
  rec_p->event = *event_p;
  if (queue_p->head_p == NULL) {
    queue_p->head_p = rec_p;
  } else {
    queue_p->tail_p->entry.next_p = &rec_p->entry;
  }
  queue_p->tail_p = rec_p;
  queue_p->queueSize++;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "korClient_queue_enqueue: enqueue an event, queue %d",
                     (int)queue_p->queueNum);
  _korClient_condition_releaseBlockedWaiters(&queue_p->cond, "_korClient_queue_enqueue");
  return KORCLIENT_OK;
}

// Takes the oldest event. A timeout of 0 returns KORCLIENT_NOT_FOUND at once on an empty queue;
// any other value leads to a wait, whose failure code is passed on. The output is zeroed first, so
// it holds no stale event when the call fails. An event already present is returned whatever the
// timeout.
korClient_returnCode_t _korClient_queue_dequeue(_korClient_queue_pt queue_p, _korClient_event_pt event_p, int timeout)
{
  if (queue_p == NULL || event_p == NULL) return _KORCLIENT_FAIL_NULL_IN("korClient_queue_dequeue", "Null reference");
  memset((void *)event_p, 0, sizeof(*event_p));

  _KORCLIENT_MUTEX_LOCK(&queue_p->mutex);
  bool tested = false;
  bool mayBlock = false;
  uint64_t absExpTimeInUs = 0;
  // A loop and not a single test, because another consumer may take the event between the wake-up
  // and this thread getting the mutex back.
  while (queue_p->head_p == NULL) {
    if (timeout == 0) {
      _KORCLIENT_MUTEX_UNLOCK(&queue_p->mutex);
      return KORCLIENT_NOT_FOUND;
    }
    if (!tested) {
      /* The blocking test for a queue looks at every context, under the global mutex, which
       * must not be taken under the queue's: a thread holding it may be enqueueing. Test with
       * the queue unlocked, counted as a waiter meanwhile so the queue cannot be destroyed
       * under us. */
      absExpTimeInUs = _korClient_condition_setGuardTimerAndCalcAbsExpTimeInUs(&queue_p->cond, timeout);
      __atomic_fetch_add(&queue_p->cond.numWaiters, 1, __ATOMIC_RELEASE);
      _KORCLIENT_MUTEX_UNLOCK(&queue_p->mutex);
      mayBlock = _korClient_canThreadWait(NULL);
      _KORCLIENT_MUTEX_LOCK(&queue_p->mutex);
      __atomic_fetch_sub(&queue_p->cond.numWaiters, 1, __ATOMIC_RELEASE);
      tested = true;
      // The mutex was released during the test, so an event may have arrived meanwhile. Going back
      // to the loop condition picks it up instead of sleeping past its signal.
      continue;
    }
    korClient_returnCode_t rc =
      _korClient_condition_waitPretested(&queue_p->cond, absExpTimeInUs, "_korClient_queue_dequeue", mayBlock);
    if (rc != KORCLIENT_OK) {
      _KORCLIENT_MUTEX_UNLOCK(&queue_p->mutex);
      return rc;
    }
  }
  _korClient_queueEvent_pt rec_p = queue_p->head_p;
  // The cast from link to record relies on entry being the first member of the record. tail_p is
  // left alone even when this was the last record, as enqueue reads it only when head_p is set.
  queue_p->head_p = (_korClient_queueEvent_pt)rec_p->entry.next_p;
  queue_p->queueSize--;
  // Copied while the lock is held, because the queue may be destroyed as soon as it is released
  // and the log line below still needs the number.
  uint32_t queueNum = queue_p->queueNum;
  _KORCLIENT_MUTEX_UNLOCK(&queue_p->mutex);

  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "korClient_queue_dequeue called from thread with id %llu on queue %d",
                     _korClient_threadIdForLog(), (int)queueNum);
  *event_p = rec_p->event;
  // The record left the chain under the lock, so the event could be copied out without it.
  // Recycling has to come after that copy, since another thread may reuse the record immediately.
  recycleRecord(rec_p);
  return KORCLIENT_OK;
}

// Copies the oldest event and leaves it queued, so a later dequeue delivers the same event and a
// message it points to still belongs to the queue. On an empty queue the output is not written,
// unlike in dequeue.
korClient_returnCode_t _korClient_queue_peek(_korClient_queue_pt queue_p, _korClient_event_pt event_p)
{
  if (queue_p == NULL || event_p == NULL) return _KORCLIENT_FAIL_NULL_IN("korClient_queue_peek", "Null reference");
  _KORCLIENT_MUTEX_GUARD(&queue_p->mutex);
  if (queue_p->head_p == NULL) {
    return KORCLIENT_NOT_FOUND;
  }
  *event_p = queue_p->head_p->event;
  return KORCLIENT_OK;
}

// Empties the queue without waking or failing its waiters. Events enqueued after the chain has
// been detached are not part of this flush and stay in the queue.
korClient_returnCode_t _korClient_queue_flush(_korClient_queue_pt queue_p)
{
  if (queue_p == NULL) return _KORCLIENT_FAIL_NULL_IN("korClient_queue_flush", "Null queue reference");
  /* Take the whole chain under the mutex, then dispose of it without: freeing a message or
   * running the owner's handler must not happen under the queue's lock. */
  _KORCLIENT_MUTEX_LOCK(&queue_p->mutex);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_queue_flush: queenNum %d, size %d", (int)queue_p->queueNum,
                     (int)queue_p->queueSize);
  _korClient_queueEvent_pt rec_p = queue_p->head_p;
  queue_p->head_p = NULL;
  queue_p->tail_p = NULL;
  queue_p->queueSize = 0;
  // Handler and user pointer are read as a pair under the lock, so a concurrent
  // _korClient_queue_setFlushHandler cannot mix an old one with a new one.
  _korClient_queue_flushFunc_t flushFunc_p = queue_p->flushFunc_p;
  void *flushUser_p = queue_p->flushUser_p;
  _KORCLIENT_MUTEX_UNLOCK(&queue_p->mutex);

  while (rec_p != NULL) {
    // Read before the record is recycled, since from then on its link belongs to the free list or
    // to another queue.
    _korClient_queueEvent_pt next_p = (_korClient_queueEvent_pt)rec_p->entry.next_p;
    if (flushFunc_p != NULL) {
      // The handler replaces the default disposal completely, so releasing the event's message is
      // up to it. The event lies in a record that is recycled right after, so the handler must not
      // keep the pointer.
      flushFunc_p(&rec_p->event, flushUser_p);
    } else {
      disposeFlushedEvent(queue_p, &rec_p->event);
    }
    recycleRecord(rec_p);
    rec_p = next_p;
  }
  return KORCLIENT_OK;
}

// Flushes, drives out the blocked consumers, flushes again and then frees the queue and clears the
// caller's pointer. A reference that already holds null returns KORCLIENT_OK, so a repeated call
// through the same variable does nothing. No other thread may start using the queue once this has
// begun.
korClient_returnCode_t _korClient_queue_destroy(_korClient_queue_pt *queuePtr_p)
{
  if (queuePtr_p == NULL) return _KORCLIENT_FAIL_NULL_IN("korClient_queue_destroy", "Null queue reference");
  _korClient_queue_pt queue_p = *queuePtr_p;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "korClient_queue_destroy: queue (%d) with pointer '%p' is destroyed.",
                     queue_p != NULL ? (int)queue_p->queueNum : 0, (void *)queue_p);
  if (queue_p == NULL) {
    return KORCLIENT_OK;
  }
  _korClient_queue_flush(queue_p);
  // Must precede the release of condition and mutex: threads leaving their wait, or counted as
  // waiters by dequeue, still use both.
  _korClient_condition_failBlockedWaiters(&queue_p->cond, "_korClient_queue_destroy");
  /* Whatever arrived while the waiters were leaving. */
  _korClient_queue_flush(queue_p);
  _korClient_condition_destroyData(&queue_p->cond);
  _korClient_mutexDestroy(&queue_p->mutex);
  free(queue_p);
  *queuePtr_p = NULL;
  return KORCLIENT_OK;
}

// Ends the waits of blocked consumers but keeps the queued events and the queue itself.
void _korClient_queue_failBlockedWaiters(_korClient_queue_pt queue_p)
{
  if (queue_p == NULL) {
    _KORCLIENT_FAIL_NULL_IN("korClient_queue_failBlockedWaiters", "Null queue reference");
    return;
  }
  // The mutex is taken just to read a consistent size for the log, so it is skipped when debug
  // logging is off. The inner block releases it before the waiters are failed.
  if (_KORCLIENT_LOG_IS_ON(KORCLIENT_LOG_CATEGORY_SDK, KORCLIENT_LOG_DEBUG)) {
    int32_t queueSize;
    {
      _KORCLIENT_MUTEX_GUARD(&queue_p->mutex);
      queueSize = queue_p->queueSize;
    }
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_queue_failBlockedWaiters: queenNum %d, size %d",
                       (int)queue_p->queueNum, (int)queueSize);
  }
  _korClient_condition_failBlockedWaiters(&queue_p->cond, "_korClient_queue_failBlockedWaiters");
}

// Sets function and argument together under the mutex that enqueue holds while calling the
// plug-in, so a call never pairs one plug-in with another's argument. Null removes the plug-in;
// events already queued are not affected.
korClient_returnCode_t _korClient_queue_setPlugIn(_korClient_queue_pt queue_p, _korClient_queue_plugInFunc_t plugIn_p,
                                                  void *user_p)
{
  if (queue_p == NULL) return _KORCLIENT_FAIL_NULL("Null queue reference");
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "korClient_queue_setPlugIn: set a PlugIn=%p  for queue %d", (void *)plugIn_p,
                     (int)queue_p->queueNum);
  _KORCLIENT_MUTEX_GUARD(&queue_p->mutex);
  queue_p->plugIn_p = plugIn_p;
  queue_p->user_p = user_p;
  return KORCLIENT_OK;
}

_korClient_queuePlugIn_returnCode_t _korClient_queue_stubEnqueuePlugIn(_korClient_event_pt, void *)
{
  return KORCLIENT_QUEUE_PLUGIN_NO_ENQUEUE;
}

// From here on enqueue drops new events while still returning KORCLIENT_OK. Events queued earlier
// can still be dequeued or flushed. The old user pointer stays in place, which is harmless as the
// stub ignores it.
korClient_returnCode_t _korClient_queue_stubPlugIn(_korClient_queue_pt queue_p)
{
  if (queue_p == NULL) return _KORCLIENT_FAIL_NULL("Null queue reference");
  _KORCLIENT_MUTEX_GUARD(&queue_p->mutex);
  queue_p->plugIn_p = _korClient_queue_stubEnqueuePlugIn;
  return KORCLIENT_OK;
}

// Chooses who disposes of flushed events; a null function brings back disposeFlushedEvent. To
// cover the events dropped by _korClient_queue_destroy, it has to be set before that call.
korClient_returnCode_t _korClient_queue_setFlushHandler(_korClient_queue_pt queue_p,
                                                        _korClient_queue_flushFunc_t flushFunc_p, void *user_p)
{
  if (queue_p == NULL) return _KORCLIENT_FAIL_NULL("Null queue reference");
  _KORCLIENT_MUTEX_GUARD(&queue_p->mutex);
  queue_p->flushFunc_p = flushFunc_p;
  queue_p->flushUser_p = user_p;
  return KORCLIENT_OK;
}

// Thread body: processes the dispatcher's events until processing fails or the running flag is
// cleared. The dispatcher must outlive the thread, as its name is still read for the exit log. The
// attach and detach hooks enclose the whole run, and both exits from the loop pass the detach
// hook.
void *_korClient_messageDispatchingThread(void *param_p)
{
  _korClient_messageDispatcher_pt dispatcher_p = (_korClient_messageDispatcher_pt)param_p;
  _korClient_callAttachThreadHook();
  unsigned long long threadId = _korClient_threadIdForLog();
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Entering internal dispatcher thread %08llx, for dispatcher '%s'", threadId,
                     dispatcher_p->name);
  for (;;) {
    if (_korClient_messageDispatcher_processQueueEventsWait(dispatcher_p, -1) != KORCLIENT_OK) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR,
                         "Could not process events in message dispatcher thread %08llx for dispatcher %s", threadId,
                         dispatcher_p->name);
      break;
    }
    // Looked at after each processing call returns, so a thread inside that call notices a cleared
    // flag only once the call ends; whoever stops the thread must also see to it that it wakes up.
    if (!dispatcher_p->thread.threadRunning.load()) {
      break;
    }
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Exiting internal dispatcher thread %08llx for dispatcher '%s'", threadId,
                     dispatcher_p->name);
  _korClient_callDetachThreadHook();
  return NULL;
}

} /* extern "C" */
