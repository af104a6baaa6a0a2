/*
 * korClientCondition.cpp: named blocking conditions.
 *
 * A condition is bound to its owner's mutex. The owner kind (context, session, queue,
 * transacted session) follows from the condition's name and decides two things: how the owner
 * is described in texts, and which context's threads may not block on it.
 */
#include <stdio.h>
#include <string.h>

#include "_korClientCondition.h"
#include "_korClientQueue.h"
#include "_korClientSession.h"
#include "_korClientTransactedSession.h"

namespace {

// One table row. The kind also says what type owner_p points to, so a wrong kind makes the
// functions below cast the owner to the wrong type.
struct conditionNameInfo {
  const char *text_p;
  // ZERO_SESSION_CONTEXT has a context as owner just like CONTEXT; only the description differs.
  enum ownerKind { CONTEXT, ZERO_SESSION_CONTEXT, SESSION, QUEUE, TRANSACTED_SESSION } kind;
};

/* Indexed by _korClient_conditionName_t. */
constexpr conditionNameInfo conditionNames_s[] = {
  {"connection in progress", conditionNameInfo::SESSION},
  {"can send to socket", conditionNameInfo::SESSION},
  {"assured delivery send window not open", conditionNameInfo::SESSION},
  {"(un)subscribe window or response", conditionNameInfo::SESSION},
  {"flow fsm state update", conditionNameInfo::SESSION},
  {"request create", conditionNameInfo::SESSION},
  {"request reply wait", conditionNameInfo::SESSION},
  {"cache request create", conditionNameInfo::SESSION},
  {"cache request reply", conditionNameInfo::SESSION},
  {"wait for context cmd to complete", conditionNameInfo::CONTEXT},
  {"wait for free correlation Tag", conditionNameInfo::SESSION},
  {"wait for response to message with correlation tag", conditionNameInfo::SESSION},
  {"wait for session property modification done", conditionNameInfo::SESSION},
  {"wait for HTTP Transport Session destroy", conditionNameInfo::SESSION},
  {"wait for zero session", conditionNameInfo::ZERO_SESSION_CONTEXT},
  {"queue not empty", conditionNameInfo::QUEUE},
  {"dispatcher queue not empty", conditionNameInfo::QUEUE},
  {"a transaction reply", conditionNameInfo::TRANSACTED_SESSION},
  {"wait for no session reference", conditionNameInfo::SESSION},
  {"wait for no transacted session reference", conditionNameInfo::TRANSACTED_SESSION},
  {"wait for all flow destroy to complete", conditionNameInfo::SESSION},
  {"wait for compressing transport to flush", conditionNameInfo::SESSION},
  {"wait for transacted publisher to flush (for commit)", conditionNameInfo::TRANSACTED_SESSION},
  {"wait for transacted publisher to finish retransmitting (for commit)", conditionNameInfo::TRANSACTED_SESSION},
};
constexpr int numConditionNames_s = (int)(sizeof(conditionNames_s) / sizeof(conditionNames_s[0]));
// Checks the number of rows against the last name in the enum, not their order. A new name needs
// its row at the same position, and this line must name the new last one.
static_assert(numConditionNames_s == _KORCLIENT_CONDITION_TRANSACTEDSESSION_RETRANSMIT_FINISHED + 1,
              "one row per condition name");

/* The owner's description is at most 93 characters. */
constexpr size_t ownerDescSize_s = 94;

/* Once the owner is being destroyed, failBlockedWaiters polls for the waiters to leave at
 * this period and complains at the second interval while some remain. */
constexpr int failPollUs_s = 2000;
// 60 seconds, which is about 30000 polls of 2 ms.
constexpr uint64_t failComplainUs_s = 60000000;

// Guards every index into the table; the name is taken as an int so that a negative value fails as
// well.
bool validName(int condName)
{
  return condName >= 0 && condName < numConditionNames_s;
}

const char *ownerSessionName(const _korClient_session *session_p)
{
  return session_p != NULL ? session_p->debugName_a : "";
}

/* Fills desc_a with the owner's description; "" for a name outside the table. */
void describeOwner(const _korClient_condition_data_t *condData_p, char (&desc_a)[ownerDescSize_s])
{
  // Set first, so the early return for an unknown name leaves a valid empty string.
  desc_a[0] = '\0';
  int condName = (int)condData_p->condName;
  void *owner_p = condData_p->owner_p;
  if (!validName(condName)) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "Unhandled condition type %d (%s); obj '%p'", condName,
                       _korClient_condition_nameToString(condData_p->condName), owner_p);
    return;
  }
  switch (conditionNames_s[condName].kind) {
    case conditionNameInfo::CONTEXT:
      // A NULL owner is described with number 0. snprintf cuts a longer text to the array and
      // still terminates it.
      snprintf(desc_a, sizeof(desc_a), "context %u",
               owner_p != NULL ? ((_korClient_context_pt)owner_p)->contextNum : 0u);
      break;
    case conditionNameInfo::ZERO_SESSION_CONTEXT:
      snprintf(desc_a, sizeof(desc_a), "zeroSessionCondition, context  %u",
               owner_p != NULL ? ((_korClient_context_pt)owner_p)->contextNum : 0u);
      break;
    case conditionNameInfo::QUEUE:
      snprintf(desc_a, sizeof(desc_a), "queue %u", owner_p != NULL ? ((_korClient_queue_pt)owner_p)->queueNum : 0u);
      break;
    case conditionNameInfo::TRANSACTED_SESSION: {
      // Two pointers can be NULL here, the transacted session and its session; each gives an empty
      // name instead of a crash.
      const _korClient_transactedSession *ts_p = (const _korClient_transactedSession *)owner_p;
      snprintf(desc_a, sizeof(desc_a), "transactedSession %s %u", ts_p != NULL ? ownerSessionName(ts_p->session_p) : "",
               ts_p != NULL ? ts_p->transactedSessionNum : 0u);
      break;
    }
    case conditionNameInfo::SESSION:
      snprintf(desc_a, sizeof(desc_a), "session '%s'", ownerSessionName((const _korClient_session *)owner_p));
      break;
  }
}

/* The owner's description, made on first use: most waits and wake-ups never show it. */
class ownerDesc {
public:
  // Keeps only the pointer, so the object must not outlive the condition data. The functions below
  // create it as a local for one call.
  explicit ownerDesc(const _korClient_condition_data_t *condData_p) : condData_p_(condData_p) {}
  const char *get()
  {
    // The text is built once, so later calls return the same description even if the owner has
    // changed meanwhile. desc_a_ holds nothing usable before that.
    if (!done_) {
      describeOwner(condData_p_, desc_a_);
      done_ = true;
    }
    return desc_a_;
  }

private:
  const _korClient_condition_data_t *condData_p_;
  bool done_ = false;
  char desc_a_[ownerDescSize_s];
};

/* The context whose threads may not block on this condition; NULL means every context thread. */
_korClient_context_pt blockingContext(const _korClient_condition_data_t *condData_p)
{
  void *owner_p = condData_p->owner_p;
  // Without an owner or a known name no single context can be picked, so the strictest answer is
  // given.
  if (owner_p == NULL || !validName((int)condData_p->condName)) {
    return NULL;
  }
  switch (conditionNames_s[condData_p->condName].kind) {
    case conditionNameInfo::CONTEXT:
    case conditionNameInfo::ZERO_SESSION_CONTEXT:
      return (_korClient_context_pt)owner_p;
    // A queue is not tied to one context here, so no context thread may block on it.
    case conditionNameInfo::QUEUE:
      return NULL;
    case conditionNameInfo::TRANSACTED_SESSION: {
      const _korClient_session *session_p = ((const _korClient_transactedSession *)owner_p)->session_p;
      // The context is reached through the session; if that is missing, the result again bars
      // every context thread.
      return session_p != NULL ? session_p->context_p : NULL;
    }
    case conditionNameInfo::SESSION:
      return ((const _korClient_session *)owner_p)->context_p;
  }
  return NULL;
}

// Used by failBlockedWaitersEvery, which polls without the mutex. The acquire load pairs with the
// release in addWaiters, so a count of 0 also shows what the leaving waiter did before it.
int loadWaiters(const _korClient_condition_data_t *condData_p)
{
  return __atomic_load_n(&condData_p->numWaiters, __ATOMIC_ACQUIRE);
}

void addWaiters(_korClient_condition_data_t *condData_p, int delta)
{
  __atomic_fetch_add(&condData_p->numWaiters, delta, __ATOMIC_RELEASE);
}

/* How the blocking test of a wait is made. */
enum threadTest { TEST_NOW, PRETESTED_MAY_BLOCK, PRETESTED_REFUSED };

// The arguments of one wait, passed by reference through the helpers. desc_p points to a local of
// conditionWait, so the struct is valid only during that call.
struct waitCall {
  _korClient_condition_data_t *condData_p;
  const char *name_p;
  ownerDesc *desc_p;
  const char *condText_p;
  uint64_t absExpTimeInUs;
  threadTest test;
};

/* The refusal to block on a context thread or shared-memory thread. */
korClient_returnCode_t testThread(const waitCall &w)
{
  bool mayBlock;
  switch (w.test) {
    case PRETESTED_MAY_BLOCK:
      mayBlock = true;
      break;
    case PRETESTED_REFUSED:
      mayBlock = false;
      break;
    case TEST_NOW:
    default:
      // The test depends on the calling thread, so it has to run on the thread that is about to
      // block.
      mayBlock = _korClient_canThreadWait(blockingContext(w.condData_p));
      break;
  }
  if (mayBlock) {
    return KORCLIENT_OK;
  }
  return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_CANNOT_BLOCK_IN_CONTEXT, KORCLIENT_LOG_INFO,
                              "%s for %s, trying to block for %s when it is being called from context "
                              "or shared memory thread which is not allowed",
                              w.name_p, w.desc_p->get(), w.condText_p);
}

korClient_returnCode_t failDestroyed(const waitCall &w)
{
  return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OBJECT_DESTROYED, KORCLIENT_LOG_INFO,
                              "%s for %s, condition variable destroyed while waiting for %s", w.name_p, w.desc_p->get(),
                              w.condText_p);
}

/* One OS wait. A destroyed owner fails the wait before it blocks as well as after, so a wait
 * that starts after the owner's waiters were failed does not sleep until its deadline. */
korClient_returnCode_t waitOnce(const waitCall &w)
{
  _korClient_condition_data_t *condData_p = w.condData_p;
  // destroyed is set under the same mutex the waiter holds, so it cannot change between this test
  // and the sleep.
  if (condData_p->destroyed) {
    return failDestroyed(w);
  }
  // The caller must hold the mutex, which is given up during the sleep and held again on return.
  // This is a single wait: OK means only that the thread woke, not that the awaited state is
  // there.
  korClient_returnCode_t rc = _korClient_condTimedWait(&condData_p->cond, condData_p->mutex_p, w.absExpTimeInUs);
  // Tested before the result code, so a wait that ran out just as the owner was destroyed reports
  // the destruction and not a timeout.
  if (condData_p->destroyed) {
    return failDestroyed(w);
  }
  if (rc == KORCLIENT_WOULD_BLOCK) {
    // The level comes from initData, so each condition decides how loudly its timeouts are logged.
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_TIMEOUT, condData_p->timerExpiryLogLevel,
                         "%s for %s, timed out waiting for %s", w.name_p, w.desc_p->get(), w.condText_p);
    return KORCLIENT_WOULD_BLOCK;
  }
  if (rc != KORCLIENT_OK) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "%s for %s, failure when waiting for %s", w.name_p, w.desc_p->get(),
                       w.condText_p);
    return KORCLIENT_FAIL;
  }
  return KORCLIENT_OK;
}

/* A blocking command sender: waits while the owning context has confirmed commands pending.
 * The command path decides itself whether this thread may wait, so there is no thread test. */
korClient_returnCode_t waitForCommands(const waitCall &w)
{
  // The cast holds because the table row of this name has the kind CONTEXT. With no owner there is
  // nothing to wait for, and the result is OK.
  _korClient_context_pt context_p = (_korClient_context_pt)w.condData_p->owner_p;
  // The deadline is absolute, so waking several times while commands are pending does not extend
  // the total wait.
  while (context_p != NULL && context_p->cmdCount != 0) {
    korClient_returnCode_t rc = waitOnce(w);
    if (rc != KORCLIENT_OK) {
      return rc;
    }
  }
  return KORCLIENT_OK;
}

bool sessionConnecting(const _korClient_session *session_p)
{
  switch (session_p->sessionState) {
    case _KORCLIENT_SESSION_STATE_CONNECT:
    case _KORCLIENT_SESSION_STATE_RECONNECT:
    case _KORCLIENT_SESSION_STATE_ESTABLISHED_ERROR:
      return true;
    // An established session still counts as connecting until connectDone is set, so a blocking
    // connect does not return at the state change alone.
    case _KORCLIENT_SESSION_STATE_ESTABLISHED:
      return !session_p->connectDone;
    default:
      return false;
  }
}

/* A blocking connect: waits while the owning session is connecting. */
korClient_returnCode_t waitForSessionReady(const waitCall &w)
{
  _korClient_session *session_p = (_korClient_session *)w.condData_p->owner_p;
  if (session_p == NULL) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                "Invalid condition type of %d for %s", (int)w.condData_p->condName, w.desc_p->get());
  }
  bool waited = false;
  // Example: a waiter starts in CONNECT and sleeps, wakes in ESTABLISHED with connectDone still
  // false and sleeps again, then wakes with it set and returns OK.
  for (;;) {
    if (sessionConnecting(session_p)) {
      // The thread is tested only when the wait would really block, so a context thread gets OK at
      // once for a session that is already established.
      korClient_returnCode_t rc = testThread(w);
      if (rc == KORCLIENT_OK) {
        rc = waitOnce(w);
      }
      if (rc != KORCLIENT_OK) {
        /* Other waiters of the same connect see why this one gave up. */
        if (session_p->shared_p != NULL) {
          session_p->shared_p->connectBlock.errorInfo = *korClient_getLastErrorInfo();
        }
        return rc;
      }
      waited = true;
      continue;
    }
    // sessionConnecting was false, so this state can only be seen here with connectDone set.
    if (session_p->sessionState == _KORCLIENT_SESSION_STATE_ESTABLISHED) {
      return KORCLIENT_OK; /* and connectDone is set */
    }
    // A thread that slept through a failed connect has no error of its own, so it takes over the
    // one recorded for the session. A thread that never waited reports that the session is not
    // being established.
    if (waited && session_p->shared_p != NULL) {
      _korClient_error_storeErrorInfo(&session_p->shared_p->connectBlock.errorInfo);
    } else {
      _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED, KORCLIENT_LOG_DEBUG,
                           "Unable to wait for session '%s' to be established", session_p->debugName_a);
    }
    return KORCLIENT_NOT_READY;
  }
}

korClient_returnCode_t conditionWait(_korClient_condition_data_t *condData_p, uint64_t absExpTimeInUs,
                                     const char *name_p, threadTest test)
{
  if (condData_p == NULL) {
    return _KORCLIENT_FAIL_NULL_IN(name_p, "Null condition reference");
  }
  if (name_p == NULL) {
    name_p = "";
  }
  ownerDesc desc(condData_p);
  const char *condText_p = _korClient_condition_nameToString(condData_p->condName);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "%s for %s, blocking calling thread while %s, num other waiters = %d", name_p,
                     desc.get(), condText_p, condData_p->numWaiters);
  // Rejected before the waiter is counted, as the table offers no kind for such a name.
  if (!validName((int)condData_p->condName)) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                "Invalid condition type of %d for %s", (int)condData_p->condName, desc.get());
  }
  waitCall w = {condData_p, name_p, &desc, condText_p, absExpTimeInUs, test};
  // Counted before the thread test and the sleep: releaseBlockedWaiters signals only when the
  // count is above 0, and failBlockedWaitersEvery returns only when it has dropped to 0.
  addWaiters(condData_p, 1);
  korClient_returnCode_t rc;
  switch (condData_p->condName) {
    case _KORCLIENT_CONDITION_WAIT_FOR_CMD:
      rc = waitForCommands(w);
      break;
    case _KORCLIENT_CONDITION_SESSION_READY:
      rc = waitForSessionReady(w);
      break;
    // Other conditions get one test and one wait, so their callers must check their own state in a
    // loop, as the compression flush does.
    default:
      rc = testThread(w);
      if (rc == KORCLIENT_OK) {
        rc = waitOnce(w);
      }
      break;
  }
  // Reached on every path since the increment. condData_p is not touched after it, because the
  // owner may be freed soon after the count reaches 0.
  addWaiters(condData_p, -1);
  return rc;
}

uint64_t deadlineFromNow(int timeoutInMs)
{
  // A negative timeout means no deadline, while 0 gives the current time and so expires at once.
  // 500 ms gives now plus 500000 us.
  if (timeoutInMs < 0) {
    return 0;
  }
  // Widened before multiplying, as a timeout of 3000000 ms times 1000 would overflow an int.
  uint64_t deadline = _korClient_getMonotonicTimeInUs() + (uint64_t)timeoutInMs * 1000u;
  return deadline != 0 ? deadline : 1; /* 0 would mean "no deadline" */
}

} /* namespace */

extern "C" {

const char *_korClient_condition_nameToString(_korClient_conditionName_t condName)
{
  return validName((int)condName) ? conditionNames_s[condName].text_p : "unknown";
}

korClient_returnCode_t _korClient_condition_initData(_korClient_conditionName_t condName,
                                                     _korClient_condition_data_t *condData_p, void *owner_p,
                                                     _korClient_mutex_pt mutex_p,
                                                     korClient_log_level_t timerExpiryLogLevel)
{
  if (condData_p == NULL) {
    return _KORCLIENT_FAIL_NULL("Null condition reference");
  }
  // Clears the waiter count and the destroyed flag, so it may not run while a thread waits. It is
  // also the only step here that makes a destroyed condition usable for waits again.
  memset((void *)condData_p, 0, sizeof(*condData_p));
  condData_p->condName = condName;
  // No deadline until a guard timer is set.
  condData_p->timeoutInMs = -1;
  condData_p->timerExpiryLogLevel = timerExpiryLogLevel;
  condData_p->owner_p = owner_p;
  condData_p->mutex_p = mutex_p;
  korClient_returnCode_t rc = _korClient_condInit(&condData_p->cond);
  // Records whether the OS condition exists; destroyData and wakeAll leave it alone otherwise.
  condData_p->initialized = (rc == KORCLIENT_OK);
  return rc;
}

void _korClient_condition_destroyData(_korClient_condition_data_t *condData_p)
{
  // Clearing the flag makes a second call do nothing.
  if (condData_p != NULL && condData_p->initialized) {
    _korClient_condDestroy(&condData_p->cond);
    condData_p->initialized = false;
  }
}

uint64_t _korClient_condition_calcAbsExpTimeInUs(_korClient_condition_data_t *condData_p)
{
  return deadlineFromNow(condData_p->timeoutInMs);
}

uint64_t _korClient_condition_setGuardTimerAndCalcAbsExpTimeInUs(_korClient_condition_data_t *condData_p,
                                                                 int timeoutInMs)
{
  // Stored as well as used, so later calls of calcAbsExpTimeInUs work with the same timeout.
  condData_p->timeoutInMs = timeoutInMs;
  return deadlineFromNow(timeoutInMs);
}

korClient_returnCode_t _korClient_condition_wait(_korClient_condition_data_t *condData_p, uint64_t absExpTimeInUs,
                                                 const char *name_p)
{
  return conditionWait(condData_p, absExpTimeInUs, name_p, TEST_NOW);
}

korClient_returnCode_t _korClient_condition_waitPretested(_korClient_condition_data_t *condData_p,
                                                          uint64_t absExpTimeInUs, const char *name_p, bool mayBlock)
{
  // For a caller that has already tested its thread. A wait for commands ignores the answer, and a
  // wait for the session uses it only while the session is connecting.
  return conditionWait(condData_p, absExpTimeInUs, name_p, mayBlock ? PRETESTED_MAY_BLOCK : PRETESTED_REFUSED);
}

void _korClient_condition_releaseBlockedWaiters(_korClient_condition_data_t *condData_p, const char *name_p)
{
  if (condData_p == NULL) {
    return;
  }
  if (name_p == NULL) {
    name_p = "";
  }
  ownerDesc desc(condData_p);
  const char *condText_p = _korClient_condition_nameToString(condData_p->condName);
  // The caller holds the condition's mutex; the variant below takes it for callers that do not.
  // Changing the awaited state under that mutex before calling keeps a waiter from missing it.
  int numWaiters = condData_p->numWaiters;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "%s for %s, unblocking other waiters (%d) for %s", name_p, desc.get(),
                     numWaiters, condText_p);
  if (numWaiters > 0) {
    if (_korClient_condSignal(&condData_p->cond) != KORCLIENT_OK) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "%s for %s, could not signal other waiters for %s", name_p, desc.get(),
                         condText_p);
    }
  } else if (numWaiters < 0) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "%s for %s, synchronization error, waiters < 0 (value = %d) for %s", name_p,
                       desc.get(), numWaiters, condText_p);
    // Put back to 0 so that later waiters are counted correctly again.
    __atomic_store_n(&condData_p->numWaiters, 0, __ATOMIC_RELEASE);
  }
}

void _korClient_condition_releaseBlockedWaitersUnlocked(_korClient_condition_data_t *condData_p, const char *name_p)
{
  if (condData_p == NULL || condData_p->mutex_p == NULL) {
    return;
  }
  _KORCLIENT_MUTEX_GUARD(condData_p->mutex_p);
  _korClient_condition_releaseBlockedWaiters(condData_p, name_p);
}

void _korClient_condition_failBlockedWaiters(_korClient_condition_data_t *condData_p, const char *name_p)
{
  _korClient_condition_failBlockedWaitersEvery(condData_p, name_p, failComplainUs_s);
}

void _korClient_condition_failBlockedWaitersEvery(_korClient_condition_data_t *condData_p, const char *name_p,
                                                  uint64_t complainUs)
{
  // Without a mutex nothing can be waited for, so the call returns at once.
  if (condData_p == NULL || condData_p->mutex_p == NULL) {
    return;
  }
  if (name_p == NULL) {
    name_p = "";
  }
  ownerDesc desc(condData_p);
  const char *condText_p = _korClient_condition_nameToString(condData_p->condName);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "%s for %s, failing all waiters (%d) for %s", name_p, desc.get(),
                     loadWaiters(condData_p), condText_p);

  // The flag is set under the mutex, so a thread is either before its test in waitOnce and sees
  // it, or already asleep and gets the signal. The lock lasts only for the lambda, as waiters need
  // the mutex to leave.
  auto wakeAll = [condData_p]() {
    _KORCLIENT_MUTEX_GUARD(condData_p->mutex_p);
    condData_p->destroyed = true;
    if (condData_p->initialized) {
      _korClient_condSignal(&condData_p->cond);
    }
  };
  wakeAll();

  /* The owner is freed once this returns, so it must not return while a waiter can still be
   * inside the wait: wait for the last one however long it takes, complaining (and waking
   * again) at every interval. */
  uint64_t lastWakeUs = _korClient_getMonotonicTimeInUs();
  int waiters;
  // The caller must not hold the mutex here: the waiters could then never leave, and this loop
  // would not end.
  while ((waiters = loadWaiters(condData_p)) > 0) {
    if (_korClient_getMonotonicTimeInUs() - lastWakeUs >= complainUs) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "Unable to unblock all threads in session destroy, %d still waiting",
                         waiters);
      wakeAll();
      // Restarted after each complaint, so the next one comes a full interval later and not at the
      // next poll.
      lastWakeUs = _korClient_getMonotonicTimeInUs();
    }
    _korClient_doSleep(failPollUs_s);
  }

  /* The last waiter has left the wait; once it has released the mutex, the owner is free. */
  _KORCLIENT_MUTEX_LOCK(condData_p->mutex_p);
  // A waiter lowers the count while it still holds the mutex, so a count of 0 can be seen just
  // before it unlocks. Taking the mutex once waits out that moment before the owner and its mutex
  // are freed.
  _KORCLIENT_MUTEX_UNLOCK(condData_p->mutex_p);
}

} /* extern "C" */
