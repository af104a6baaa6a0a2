/*
 * korClientTimer.cpp: context timers.
 *
 * Time is counted in ticks of the context's timer resolution on the monotonic clock. All
 * entries live in one array linked by 24-bit indexes into a running list (in expiry order)
 * and a free list; a timer id is its entry index with an 8-bit sequence number above, and
 * stays valid exactly while the entry holds it. Start and stop may be called from any thread;
 * expiry runs on the context thread with the timer mutex released around each callback.
 */
#include <stdlib.h>
#include <string.h>

#include "_korClientContext.h"
#include "_korClientLog.h"
#include "_korClientOS.h"

namespace {

// Marks an entry as free when stored in its timerId, and is what callers get back for a timer that
// was not started or has been stopped.
constexpr korClient_context_timerId_t kNoTimer = KORCLIENT_CONTEXT_TIMER_ID_INVALID;
// Ends the lists, and also serves as the mask that takes the index out of a timer id.
constexpr _korClient_context_timerIndex_t kNone = _KORCLIENT_TIMER_INDEX_NONE;
// Sixty seconds. A larger step between two clock readings, in either direction, is taken as a
// clock jump and not as elapsed time.
constexpr int64_t kClockJumpUs = 60000000;

// Added to each clock reading of every context in the process.
std::atomic<int64_t> clockOffsetUs_s{0};

// The reference is good only until the array grows, since realloc may move it. The index is not
// checked.
inline _korClient_context_timerEntry_t &at(_korClient_timerProcInfo_t *info_p, _korClient_context_timerIndex_t i)
{
  return info_p->array_p[i];
}

// Takes an entry out in constant time. The caller holds the timer mutex and the entry must be on
// the running list. Its timerId stays, so the caller can still read it or link the entry again.
void unlinkRunning(_korClient_timerProcInfo_t *info_p, _korClient_context_timerIndex_t i)
{
  _korClient_context_timerEntry_t &e = at(info_p, i);
  if (e.prevIndex == kNone) {
    info_p->headIndex = e.nextIndex;
  } else {
    at(info_p, e.prevIndex).nextIndex = e.nextIndex;
  }
  if (e.nextIndex == kNone) {
    info_p->tailIndex = e.prevIndex;
  } else {
    at(info_p, e.nextIndex).prevIndex = e.prevIndex;
  }
  e.nextIndex = e.prevIndex = kNone;
}

/* Freed entries go to the tail and new timers take the head, so an index is reused as late as
 * possible: together with the sequence number this keeps a stale id from matching. */
void appendFree(_korClient_timerProcInfo_t *info_p, _korClient_context_timerIndex_t i)
{
  _korClient_context_timerEntry_t &e = at(info_p, i);
  // Clearing the id is what makes stop and the validity check see the timer as gone.
  e.timerId = kNoTimer;
  e.nextIndex = kNone;
  e.prevIndex = info_p->freeTailIndex;
  if (info_p->freeTailIndex == kNone) {
    info_p->freeHeadIndex = i;
  } else {
    at(info_p, info_p->freeTailIndex).nextIndex = i;
  }
  info_p->freeTailIndex = i;
}

// Takes the entry that has been free longest, or returns kNone if none is free. The entry has no
// id until the caller assigns one.
_korClient_context_timerIndex_t popFree(_korClient_timerProcInfo_t *info_p)
{
  _korClient_context_timerIndex_t i = info_p->freeHeadIndex;
  if (i == kNone) {
    return kNone;
  }
  _korClient_context_timerEntry_t &e = at(info_p, i);
  info_p->freeHeadIndex = e.nextIndex;
  // When the last free entry leaves, the tail must be cleared as well, or the next freed entry
  // would be linked behind one that is in use.
  if (e.nextIndex == kNone) {
    info_p->freeTailIndex = kNone;
  } else {
    at(info_p, e.nextIndex).prevIndex = kNone;
  }
  e.nextIndex = e.prevIndex = kNone;
  return i;
}

} // namespace

/* Inserts into the running list in expiry order (serial comparison of ticks). */
extern "C" korClient_returnCode_t _korClient_putTimerOnTimerList(_korClient_context_pt context_p,
                                                                 _korClient_context_timerIndex_t i, const char *name_p)
{
  // The caller holds the timer mutex, has set expiryTick and has taken the entry off whichever
  // list it was on.
  _korClient_timerProcInfo_t *info_p = &context_p->timerProcInfo;
  _korClient_context_timerEntry_t &e = at(info_p, i);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                     "%s: timer id %x, mode %s, duration %u ticks, expiring at tick time %u (current tick time %u) in "
                     "context %u",
                     name_p, (unsigned)e.timerId, e.timerMode == KORCLIENT_CONTEXT_TIMER_REPEAT ? "repeat" : "one-shot",
                     e.numTicks, e.expiryTick, info_p->currentTick.load(std::memory_order_relaxed),
                     context_p->contextNum);
  if (info_p->headIndex == kNone) {
    e.prevIndex = e.nextIndex = kNone;
    info_p->headIndex = info_p->tailIndex = i;
    return KORCLIENT_OK;
  }
  // Shortcut for a timer that expires no earlier than the last one, which avoids the walk. With a
  // tail at tick 40, a new timer for tick 40 goes behind it.
  if (!_korClient_tickBefore(e.expiryTick, at(info_p, info_p->tailIndex).expiryTick)) {
    e.prevIndex = info_p->tailIndex;
    e.nextIndex = kNone;
    at(info_p, info_p->tailIndex).nextIndex = i;
    info_p->tailIndex = i;
    return KORCLIENT_OK;
  }
  uint32_t steps = 0;
  // The step count ends the walk even if damaged links form a loop.
  for (_korClient_context_timerIndex_t cur = info_p->headIndex; cur != kNone && steps <= info_p->arraySize;
       cur = at(info_p, cur).nextIndex, steps++) {
    // Stops at the first entry that is not earlier, so the new timer goes ahead of those with the
    // same tick. In a list of 10, 20, 20, 30 a new 20 is placed before the first 20.
    if (!_korClient_tickBefore(at(info_p, cur).expiryTick, e.expiryTick)) {
      _korClient_context_timerEntry_t &c = at(info_p, cur);
      e.nextIndex = cur;
      e.prevIndex = c.prevIndex;
      if (c.prevIndex == kNone) {
        info_p->headIndex = i;
      } else {
        at(info_p, c.prevIndex).nextIndex = i;
      }
      c.prevIndex = i;
      return KORCLIENT_OK;
    }
  }
  // An intact list never gets here, because the tail is already known to expire later than the new
  // entry.
  _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                       "Internal corruption in context timer list for context %u", context_p->contextNum);
  // The entry goes back to the free list, so the caller must not free it again.
  appendFree(info_p, i);
  return KORCLIENT_FAIL;
}

// Grows the array and queues the new entries as free. The caller holds the timer mutex. On failure
// the old array, its size and all running timers are unchanged.
extern "C" korClient_returnCode_t _korClient_allocateMoreTimers(_korClient_context_pt context_p)
{
  _korClient_timerProcInfo_t *info_p = &context_p->timerProcInfo;
  uint32_t oldCount = info_p->arraySize;
  if (oldCount >= _KORCLIENT_TIMER_MAX_ENTRIES) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_RESOURCES, KORCLIENT_LOG_WARNING,
                                "korClient_context_startTimer ran out of timers for context %u, %u "
                                "(maximum) timers already allocated",
                                context_p->contextNum, oldCount);
  }
  // Sizes go 16, 32, 64 and so on up to the maximum. The comparison with oldCount below catches a
  // doubling that wraps in 32 bits.
  uint32_t newCount = oldCount == 0 ? 16 : oldCount * 2;
  if (newCount > _KORCLIENT_TIMER_MAX_ENTRIES || newCount < oldCount) {
    newCount = _KORCLIENT_TIMER_MAX_ENTRIES;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Context %u is allocating %u more timers, new timer count is %u",
                     context_p->contextNum, newCount - oldCount, newCount);
  // The block may move, which is why the lists link entries by index: indexes survive the move,
  // pointers into the old array do not. A failed realloc leaves the old block valid, so array_p is
  // replaced only after the check.
  _korClient_context_timerEntry_t *array_p = (_korClient_context_timerEntry_t *)realloc(
    info_p->array_p, (size_t)newCount * sizeof(_korClient_context_timerEntry_t));
  if (array_p == NULL) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                "korClient_context_startTimer ran out of timers for context %u, %u "
                                "timers already allocated, could not allocate %u more",
                                context_p->contextNum, oldCount, newCount - oldCount);
  }
  info_p->array_p = array_p;
  info_p->arraySize = newCount;
  // Queued in ascending order, so the lowest new index is handed out first.
  for (uint32_t i = oldCount; i < newCount; i++) {
    memset((void *)&array_p[i], 0, sizeof(array_p[i]));
    appendFree(info_p, i);
  }
  return KORCLIENT_OK;
}

namespace {

// Rounds up to whole ticks so that a timer is not shortened: 120 ms at a resolution of 50 ms is
// (120 + 49) / 50 = 3 ticks. The 64-bit sum keeps durations near the 32-bit limit from wrapping.
// The resolution must be greater than zero.
uint32_t durationTicks(int32_t resolutionMs, uint32_t durationMs)
{
  if (durationMs == 0) {
    return 0;
  }
  return (uint32_t)(((uint64_t)durationMs + (uint64_t)resolutionMs - 1) / (uint64_t)resolutionMs);
}

// The thread id is 0 until _korClient_processTimers first runs, and until then no thread counts as
// the context thread.
bool onContextThread(_korClient_context_pt context_p)
{
  _korClient_threadId_t tid = context_p->contextThread.threadId.load();
  return tid != 0 && pthread_equal(tid, pthread_self());
}

} // namespace

extern "C" uint64_t _korClient_timer_nowUs(void)
{
  // The sum is formed signed so that a negative offset works.
  return (uint64_t)((int64_t)_korClient_getMonotonicTimeInUs() + clockOffsetUs_s.load(std::memory_order_relaxed));
}

extern "C" void __korClient_timer_adjustClock(int64_t deltaUs)
{
  // Adjustments add up: two calls with 5 move the clock by 10.
  clockOffsetUs_s.fetch_add(deltaUs, std::memory_order_relaxed);
}

// Sets plain values only and creates nothing. With mutexInitialized false, destroying or stubbing
// the timers is possible before the mutex exists.
extern "C" void _korClient_initTimerProcInfo(_korClient_timerProcInfo_t *info_p)
{
  info_p->currentTick.store(0, std::memory_order_relaxed);
  info_p->sequenceNum = 0;
  info_p->headIndex = info_p->tailIndex = kNone;
  info_p->freeHeadIndex = info_p->freeTailIndex = kNone;
  info_p->array_p = NULL;
  info_p->arraySize = 0;
  info_p->lastTimestamp = 0;
  info_p->dispatchTimerId.store(kNoTimer, std::memory_order_relaxed);
  info_p->mutexInitialized = false;
}

extern "C" korClient_returnCode_t _korClient_createTimerProcInfo(_korClient_timerProcInfo_t *info_p)
{
  // Elapsed time is counted from this moment, so the first processing run sees only the time since
  // creation.
  info_p->lastTimestamp = _korClient_timer_nowUs();
  if (_korClient_mutexInit(&info_p->timerMutex) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  info_p->mutexInitialized = true;
  return KORCLIENT_OK;
}

extern "C" void _korClient_destroyTimerProcInfo(_korClient_timerProcInfo_t *info_p)
{
  // The mutex is not taken here, so no other thread may still be using the timers. A second call
  // does nothing, as the pointer is NULL and the flag false by then.
  free(info_p->array_p);
  info_p->array_p = NULL;
  info_p->arraySize = 0;
  info_p->headIndex = info_p->tailIndex = kNone;
  info_p->freeHeadIndex = info_p->freeTailIndex = kNone;
  if (info_p->mutexInitialized) {
    _korClient_mutexDestroy(&info_p->timerMutex);
    info_p->mutexInitialized = false;
  }
}

extern "C" uint32_t _korClient_msToTimerTicks(_korClient_context_pt context_p, uint32_t durationMs)
{
  if (durationMs == 0) {
    return 0;
  }
  // One tick is added because the current tick may be partly over, which would otherwise end the
  // wait early: 100 ms at 50 ms gives 3 ticks, not 2. A duration of 0 stays 0.
  return durationTicks(context_p->contextProps.timerResolutionMs, durationMs) + 1;
}

extern "C" void _korClient_timer_stubCallback(korClient_opaqueContext_pt opaqueContext, void *user_p)
{
  (void)opaqueContext;
  (void)user_p;
}

// Makes the existing timers harmless without stopping them: they keep their ids and still expire,
// but into a callback that does nothing. A callback that the context thread has already fetched
// still runs, and a timer started later has its own callback.
extern "C" void _korClient_context_stubTimerCallbacks(_korClient_context_pt context_p)
{
  _korClient_timerProcInfo_t *info_p = &context_p->timerProcInfo;
  if (!info_p->mutexInitialized) {
    return;
  }
  _KORCLIENT_MUTEX_GUARD_HOLDLOG(&info_p->timerMutex);
  for (uint32_t i = 0; i < info_p->arraySize; i++) {
    info_p->array_p[i].callback_p = _korClient_timer_stubCallback;
  }
}

// Checks the arguments, takes a free entry, gives it an id and an expiry tick and links it. The
// caller's id is set to invalid before the checks, so it holds a usable value only after OK.
extern "C" korClient_returnCode_t korClient_context_startTimer(korClient_opaqueContext_pt opaqueContext,
                                                               korClient_context_timerMode_t timerMode,
                                                               korClient_uint32_t durationMs,
                                                               korClient_context_timerCallbackFunc_t callback_p,
                                                               void *user_p, korClient_context_timerId_t *timerId_p)
{
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "korClient_context_startTimer called for timerId %p", (void *)timerId_p);
  _korClient_context_pt context_p = _KORCLIENT_RESOLVE(_korClient_context_t, opaqueContext);
  if (timerId_p != NULL) {
    *timerId_p = kNoTimer;
  }
  if (context_p == NULL) {
    return KORCLIENT_FAIL;
  }
  if (callback_p == NULL) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                                "Null callback pointer in korClient_context_startTimer for context %u",
                                context_p->contextNum);
  }
  if (timerId_p == NULL) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                                "Null timer id pointer in korClient_context_startTimer for context %u",
                                context_p->contextNum);
  }
  // The unsigned cast lets one comparison reject negative modes as well.
  if ((unsigned)timerMode > KORCLIENT_CONTEXT_TIMER_REPEAT) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Bad timer mode of %d in korClient_context_startTimer for context %u", (int)timerMode,
                                context_p->contextNum);
  }
  // A repeat timer of 0 ticks would be due again at the same tick, and the expiry loop would never
  // finish.
  if (timerMode == KORCLIENT_CONTEXT_TIMER_REPEAT && durationMs == 0) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "the repeat timer has 0 duration in korClient_context_startTimer for "
                                "context %u",
                                context_p->contextNum);
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                     "korClient_context_startTimer called for context %u, timer mode = %d, duration = %u ms",
                     context_p->contextNum, (int)timerMode, (unsigned)durationMs);

  _korClient_timerProcInfo_t *info_p = &context_p->timerProcInfo;
  // Held to the end of the call, so the entry is never seen half filled and the array cannot move
  // under the reference taken below.
  _KORCLIENT_MUTEX_GUARD_HOLDLOG(&info_p->timerMutex);
  // After this the free list has at least one entry, so popFree cannot return kNone.
  if (info_p->freeHeadIndex == kNone && _korClient_allocateMoreTimers(context_p) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  _korClient_context_timerIndex_t i = popFree(info_p);
  // Index 5 with sequence number 3 gives the id 0x03000005. The sequence number is counted per
  // context, not per entry, and goes back to 0 after 255.
  korClient_context_timerId_t id = (korClient_context_timerId_t)(i | (info_p->sequenceNum << 24));
  info_p->sequenceNum = (info_p->sequenceNum + 1) & 255;
  _korClient_context_timerEntry_t &e = at(info_p, i);
  e.timerId = id;
  e.callback_p = callback_p;
  e.user_p = user_p;
  e.timerMode = timerMode;
  int32_t res = context_p->contextProps.timerResolutionMs;
  e.numTicks = durationTicks(res, durationMs);
  uint32_t cur = info_p->currentTick.load(std::memory_order_relaxed);
  if (durationMs == 0) {
    // Already due, but not run from here: the callback waits until a processing run has counted at
    // least one tick.
    e.expiryTick = cur;
  } else {
    uint64_t now = _korClient_timer_nowUs();
    // The unsigned difference read as signed is negative when the clock has gone back.
    int64_t delta = (int64_t)(now - info_p->lastTimestamp);
    if (delta >= 0 && delta <= kClockJumpUs) {
      /* Ticks that have passed on the clock but are not processed yet: measure from now. */
      uint32_t elapsedMs = (uint32_t)((delta + 999) / 1000);
      // With 50 ms ticks, current tick 10, a 100 ms timer and 120 ms not yet processed, this gives
      // 10 + 2 + 3 = 15. Without the last term it would be 12, and the next run, which counts 2
      // ticks, would expire the timer almost at once.
      e.expiryTick = cur + e.numTicks + durationTicks(res, elapsedMs);
    } else if (delta < 0 && delta >= -kClockJumpUs) {
      // After a small step back no time is pending. lastTimestamp stays, and the clock catches up
      // with it.
      e.expiryTick = cur + e.numTicks;
    } else {
      // Starting afresh from now keeps the jump from being counted as elapsed ticks later.
      info_p->lastTimestamp = now;
      e.expiryTick = cur + e.numTicks;
    }
  }
  *timerId_p = id;
  // On failure the entry has already been returned to the free list, so only the caller's id needs
  // resetting.
  if (_korClient_putTimerOnTimerList(context_p, i, "korClient_context_startTimer") != KORCLIENT_OK) {
    *timerId_p = kNoTimer;
    return KORCLIENT_FAIL;
  }
  return KORCLIENT_OK;
}

// Stops a timer and clears the caller's id. An id that has expired or whose entry has been reused
// is not an error and returns OK, so callers need not know whether the timer has already run.
extern "C" korClient_returnCode_t korClient_context_stopTimer(korClient_opaqueContext_pt opaqueContext,
                                                              korClient_context_timerId_t *timerId_p)
{
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "korClient_context_stopTimer called for timerId %p", (void *)timerId_p);
  _korClient_context_pt context_p = _KORCLIENT_RESOLVE(_korClient_context_t, opaqueContext);
  if (context_p == NULL) {
    if (timerId_p != NULL) {
      *timerId_p = kNoTimer;
    }
    return KORCLIENT_FAIL;
  }
  if (timerId_p == NULL) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                                "Null timer id pointer in korClient_context_stopTimer for context %u",
                                context_p->contextNum);
  }
  // Copied first, because the caller's variable is cleared next while the id is still needed for
  // the lookup and the wait.
  korClient_context_timerId_t id = *timerId_p;
  *timerId_p = kNoTimer;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "korClient_context_stopTimer called for context %u, timer id %x",
                     context_p->contextNum, (unsigned)id);
  _korClient_timerProcInfo_t *info_p = &context_p->timerProcInfo;
  _korClient_context_timerIndex_t i = id & kNone;
  {
    /* arraySize and the array change when a start grows it: read both under the mutex. */
    _KORCLIENT_MUTEX_GUARD_HOLDLOG(&info_p->timerMutex);
    // An index outside the array cannot come from a start in this context, so unlike an expired id
    // it is reported as an error.
    if (i >= info_p->arraySize) {
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                  "Bad timer id %x (max index %u) in korClient_context_stopTimer for "
                                  "context %u",
                                  (unsigned)id, info_p->arraySize - 1, context_p->contextNum);
    }
    _korClient_context_timerEntry_t &e = at(info_p, i);
    if (e.timerId == kNoTimer) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "korClient_context_stopTimer, timer id %x already expired in context %u",
                         (unsigned)id, context_p->contextNum);
    } else if (e.timerId != id) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                         "korClient_context_stopTimer, timer id %x already re-allocated in context %u", (unsigned)id,
                         context_p->contextNum);
    } else {
      // An entry that still holds the id is on the running list, even when its repeat callback is
      // executing, because it is linked again before the callback. Removing it here prevents
      // further expiries.
      unlinkRunning(info_p, i);
      appendFree(info_p, i);
    }
  }
  /* The timer's callback may be running on the context thread right now: another thread waits
   * for it to return, so that once stop returns the callback's data may be released. The
   * context thread itself never waits (it would be waiting for itself). */
  if (!onContextThread(context_p)) {
    // The mutex has been released by now, and must be: the context thread takes it again after the
    // callback before it clears dispatchTimerId, so waiting with it held would deadlock. The loop
    // checks the value again after each wakeup.
    while (info_p->dispatchTimerId.load() == id) {
      info_p->dispatchTimerId.wait(id);
    }
  }
  return KORCLIENT_OK;
}

// Turns the time since the last run into ticks and calls the callbacks that have become due, in
// expiry order. It also adjusts the caller's event threshold to how fast time is passing, and
// resets the event count only when at least one tick has gone by.
extern "C" korClient_returnCode_t _korClient_processTimers(_korClient_context_pt context_p, uint32_t *eventThreshold_p,
                                                           uint32_t *eventCount_p)
{
  // The first thread to process timers is recorded as the context thread, which lets stop
  // recognise a call made from inside a callback.
  if (context_p->contextThread.threadId.load() == 0) {
    _korClient_getThreadData();
    context_p->contextThread.threadId.store(pthread_self());
  }
  _korClient_timerProcInfo_t *info_p = &context_p->timerProcInfo;
  uint32_t res = (uint32_t)context_p->contextProps.timerResolutionMs;
  // Locked and unlocked by hand, not by a guard, because the mutex is released around each
  // callback.
  _KORCLIENT_MUTEX_LOCK_HOLDLOG(&info_p->timerMutex);
  uint64_t now = _korClient_timer_nowUs();
  int64_t delta = (int64_t)(now - info_p->lastTimestamp);
  uint64_t elapsedMs = 0;
  // A jump sets a new starting point and counts no ticks, so it expires no timers. A small step
  // back also counts none, but leaves lastTimestamp where it is.
  if (delta > kClockJumpUs || delta < -kClockJumpUs) {
    info_p->lastTimestamp = now;
  } else if (delta > 0) {
    elapsedMs = (uint64_t)delta / 1000;
  }
  // For example, 120 ms at 50 ms per tick is 2 ticks with 20 ms over.
  uint32_t ticks = (uint32_t)(elapsedMs / res);
  uint32_t rem = (uint32_t)(elapsedMs % res);
  if (ticks == 0) {
    // Called too early, so the threshold grows by the time left in the tick: 10 with 20 of 50 ms
    // gone becomes 40. A sum that wraps is held at UINT32_MAX.
    uint32_t t = *eventThreshold_p + (res - rem);
    *eventThreshold_p = t < *eventThreshold_p ? UINT32_MAX : t;
    _KORCLIENT_MUTEX_UNLOCK_HOLDLOG(&info_p->timerMutex);
    return KORCLIENT_OK;
  }
  // Called late, so the threshold shrinks but never below 1: one tick and 20 ms turns 100 into 80,
  // and two ticks turn it into 50. Exactly one tick leaves it as it is.
  if (ticks == 1 && rem != 0) {
    *eventThreshold_p = *eventThreshold_p > rem ? *eventThreshold_p - rem : 1;
  } else if (ticks > 1) {
    *eventThreshold_p = *eventThreshold_p > ticks ? *eventThreshold_p / ticks : 1;
  }
  *eventCount_p = 0;
  // Advances by whole ticks only. Of 120 ms, 100 are consumed and 20 count towards the next run,
  // so the remainders are not lost and the ticks do not drift.
  info_p->lastTimestamp += (uint64_t)ticks * res * 1000u;
  uint32_t cur = info_p->currentTick.load(std::memory_order_relaxed) + ticks;
  info_p->currentTick.store(cur, std::memory_order_release);

  // The head is read afresh on each pass because callbacks and other threads can change the list
  // while the mutex is released. A zero-duration timer started by a callback is due at this same
  // tick and runs in this loop.
  while (info_p->headIndex != kNone && _korClient_tickReached(cur, at(info_p, info_p->headIndex).expiryTick)) {
    _korClient_context_timerIndex_t i = info_p->headIndex;
    unlinkRunning(info_p, i);
    _korClient_context_timerEntry_t &e = at(info_p, i);
    // Copied while the mutex is held. Once it is released the array may move and the entry may be
    // reused, so the reference must not be used after the callback.
    korClient_context_timerCallbackFunc_t cb_p = e.callback_p;
    void *user_p = e.user_p;
    korClient_context_timerId_t id = e.timerId;
    if (e.timerMode == KORCLIENT_CONTEXT_TIMER_REPEAT) {
      // Counted from the planned expiry and not from now, so the period does not drift. A late run
      // makes up for missed ones: due at 10 every 2 ticks with the current tick at 15, the
      // callback runs for 10, 12 and 14, and 16 stays pending.
      e.expiryTick += e.numTicks;
      // Linked again before the callback, so the callback can stop its own repeat timer by id.
      _korClient_putTimerOnTimerList(context_p, i, "_korClient_processTimers");
    } else {
      /* The id is stale before the callback runs, so the callback may start a new timer. */
      appendFree(info_p, i);
    }
    // Set before the mutex is released. A stop on another thread that finds the one-shot entry
    // already freed therefore still sees that its callback is in progress and waits.
    info_p->dispatchTimerId.store(id);
    if (cb_p == NULL) {
      _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                           "Null callback for timer id %x in context %u when trying to expire "
                           "timer",
                           (unsigned)id, context_p->contextNum);
    } else {
      // Callbacks may start and stop timers, which takes this mutex, so it cannot be held during
      // the call.
      _KORCLIENT_MUTEX_UNLOCK_HOLDLOG(&info_p->timerMutex);
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                         "Invoking context %u timer expiry callback '%p' for timer id %x, user "
                         "data '%p'",
                         context_p->contextNum, (void *)cb_p, (unsigned)id, user_p);
      cb_p(context_p->opaqueContext_p, user_p);
      _KORCLIENT_MUTEX_LOCK_HOLDLOG(&info_p->timerMutex);
    }
    // Only after the callback has returned may threads waiting in stop go on. The store alone
    // would not wake them, so the notification has to follow it.
    info_p->dispatchTimerId.store(kNoTimer);
    info_p->dispatchTimerId.notify_all();
  }
  _KORCLIENT_MUTEX_UNLOCK_HOLDLOG(&info_p->timerMutex);
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_context_timerTick(korClient_opaqueContext_pt opaqueContext)
{
  _korClient_context_pt context_p = _KORCLIENT_RESOLVE(_korClient_context_t, opaqueContext);
  if (context_p == NULL) {
    return KORCLIENT_FAIL;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "korClient_context_timerTick called for context %u", context_p->contextNum);
  // Timers are processed between entering and leaving the context's loop. If entering fails
  // nothing is processed, and leaveLoop turns the processing result into the return value.
  if (_korClient_context_enterLoop(context_p, "korClient_context_timerTick") != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  // Stand-alone values that meet the parameters of _korClient_processTimers. Whatever it writes to
  // them is dropped.
  uint32_t threshold = 1;
  uint32_t count = 0;
  korClient_returnCode_t rc = _korClient_processTimers(context_p, &threshold, &count);
  return _korClient_context_leaveLoop(context_p, rc);
}

extern "C" uint32_t _korClient_context_timerAllocCount(korClient_opaqueContext_pt opaqueContext)
{
  _korClient_context_pt context_p = _KORCLIENT_RESOLVE(_korClient_context_t, opaqueContext);
  if (context_p == NULL) {
    return 0;
  }
  _KORCLIENT_MUTEX_GUARD_HOLDLOG(&context_p->timerProcInfo.timerMutex);
  // Counts all entries, free ones included, so it is 16 after the first timer is started. A handle
  // that does not resolve gives 0.
  return context_p->timerProcInfo.arraySize;
}

extern "C" bool _korClient_context_isTimerValid(korClient_opaqueContext_pt opaqueContext,
                                                korClient_context_timerId_t timerId)
{
  _korClient_context_pt context_p = _KORCLIENT_RESOLVE(_korClient_context_t, opaqueContext);
  if (context_p == NULL) {
    return false;
  }
  /* Under the mutex: a concurrent start may move the array. */
  _korClient_timerProcInfo_t *info_p = &context_p->timerProcInfo;
  _KORCLIENT_MUTEX_GUARD_HOLDLOG(&info_p->timerMutex);
  _korClient_context_timerIndex_t i = timerId & kNone;
  // The range test must come first, since it guards the array access. Free entries hold kNoTimer,
  // so without the last test that value could match one. A one-shot timer is no longer valid
  // during its own callback, whereas a repeat timer is.
  return i < info_p->arraySize && info_p->array_p[i].timerId == timerId && timerId != kNoTimer;
}
