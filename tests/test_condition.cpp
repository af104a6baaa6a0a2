/*
 * Named conditions: time-outs, failing the waiters of a destroyed owner, broadcast wake-ups,
 * the refusal to block on a context or shared-memory thread, and the blocking connect.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "_korClientCondition.h"
#include "_korClientQueue.h"
#include "_korClientSession.h"
#include "_korClientTransactedSession.h"
#include "condfsm_test_util.h"
#include "runtime_test_util.h"

namespace {

// The C structs are built by calloc without a constructor, so every field starts as zero or null.
// The tests lean on that: cmdCount is 0, no thread id is set and the connect block holds no error
// until a test writes one. Release the result with free(), not delete.
template <typename T>
T *zeroed()
{
  return (T *)calloc(1, sizeof(T));
}

/* Owners of every kind, with one mutex that all test conditions are bound to. */
class ConditionTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_EQ(lib_.rc(), KORCLIENT_OK);
    ASSERT_EQ(_korClient_mutexInit(&mutex_), KORCLIENT_OK);
    context_ = zeroed<_korClient_context_t>();
    context_->contextNum = 7;
    shared_ = zeroed<_korClient_sessionShared_t>();
    session_ = zeroed<_korClient_session_t>();
    // This name, the context number 7, the queue number 42 and the transacted session number 3
    // reappear in the expected error texts, so changing one here means changing those strings too.
    strcpy(session_->debugName_a, "(c7,s1)");
    // A session's condition reaches the context's thread ids through this link, and a transacted
    // session's condition through session_p first. The refusal to block on those threads depends
    // on it.
    session_->context_p = context_;
    session_->shared_p = shared_;
    transacted_ = zeroed<_korClient_transactedSession_t>();
    transacted_->session_p = session_;
    transacted_->transactedSessionNum = 3;
    queue_ = zeroed<_korClient_queue_t>();
    queue_->queueNum = 42;
  }
  void TearDown() override
  {
    // Conditions go first because they are bound to the mutex and to the owners that are released
    // after them.
    for (_korClient_condition_data_t *c_p : conds_) {
      _korClient_condition_destroyData(c_p);
      delete c_p;
    }
    _korClient_mutexDestroy(&mutex_);
    free(queue_);
    free(transacted_);
    free(session_);
    free(shared_);
    free(context_);
  }

  // The owner is passed untyped, so its real type has to fit the name: a context for
  // WAIT_FOR_ZERO_SESSION, a queue for DISPATCHER_QUEUE_NOT_EMPTY, a transacted session for the
  // TRANSACTEDSESSION names. The level is the one a time-out is logged at. TearDown destroys and
  // deletes what is returned here.
  _korClient_condition_data_t *cond(_korClient_conditionName_t name, void *owner_p,
                                    korClient_log_level_t level = KORCLIENT_LOG_NOTICE)
  {
    _korClient_condition_data_t *c_p = new _korClient_condition_data_t();
    EXPECT_EQ(_korClient_condition_initData(name, c_p, owner_p, &mutex_, level), KORCLIENT_OK);
    EXPECT_TRUE(c_p->initialized);
    EXPECT_EQ(c_p->timeoutInMs, -1);
    conds_.push_back(c_p);
    return c_p;
  }

  /* One wait under the mutex with a deadline timeoutMs from now (-1: none). */
  korClient_returnCode_t waitOnce(_korClient_condition_data_t *c_p, int timeoutMs, const char *name_p = "caller")
  {
    // The mutex is held from before the deadline is computed until the wait has returned. While
    // the thread sleeps the wait gives it up, which is how waiters() and the waking threads can
    // get in.
    _KORCLIENT_MUTEX_GUARD(&mutex_);
    uint64_t deadline = _korClient_condition_setGuardTimerAndCalcAbsExpTimeInUs(c_p, timeoutMs);
    return _korClient_condition_wait(c_p, deadline, name_p);
  }

  // Reading the count under the mutex matters: a waiter that is seen here has already let go of
  // the mutex inside the wait, so a broadcast sent after that cannot slip in before it sleeps.
  int waiters(_korClient_condition_data_t *c_p)
  {
    _KORCLIENT_MUTEX_GUARD(&mutex_);
    return c_p->numWaiters;
  }

  // Worker threads read this themselves, directly after their own wait, rather than leaving it to
  // the main thread.
  static const korClient_errorInfo_t &lastError() { return *korClient_getLastErrorInfo(); }

  LibraryScope lib_{KORCLIENT_LOG_INFO};
  _korClient_mutex_t mutex_;
  _korClient_context_t *context_ = nullptr;
  _korClient_sessionShared_t *shared_ = nullptr;
  _korClient_session_t *session_ = nullptr;
  _korClient_transactedSession_t *transacted_ = nullptr;
  _korClient_queue_t *queue_ = nullptr;
  std::vector<_korClient_condition_data_t *> conds_;
};

TEST_F(ConditionTest, TimeoutReportsOwnerConditionAndLevel)
{
  struct Row {
    _korClient_conditionName_t name;
    int owner; /* 0 session, 1 context, 2 queue, 3 transacted session */
    korClient_log_level_t level;
    const char *text;
  };
  const Row rows[] = {
    {_KORCLIENT_CONDITION_SESSION_CAN_SEND, 0, KORCLIENT_LOG_NOTICE,
     "caller for session '(c7,s1)', timed out waiting for can send to socket"},
    {_KORCLIENT_CONDITION_CACHE_REQUEST_REPLY, 0, KORCLIENT_LOG_ERROR,
     "caller for session '(c7,s1)', timed out waiting for cache request reply"},
    {_KORCLIENT_CONDITION_WAIT_FOR_ZERO_SESSION, 1, KORCLIENT_LOG_NOTICE,
     "caller for zeroSessionCondition, context  7, timed out waiting for wait for zero session"},
    {_KORCLIENT_CONDITION_DISPATCHER_QUEUE_NOT_EMPTY, 2, KORCLIENT_LOG_INFO,
     "caller for queue 42, timed out waiting for dispatcher queue not empty"},
    {_KORCLIENT_CONDITION_TRANSACTEDSESSION_FLUSH, 3, KORCLIENT_LOG_INFO,
     "caller for transactedSession (c7,s1) 3, timed out waiting for wait for transacted publisher to flush (for "
     "commit)"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text);
    // The order has to match the owner codes in Row.
    void *owners[] = {session_, context_, queue_, transacted_};
    _korClient_condition_data_t *c_p = cond(row.name, owners[row.owner], row.level);
    // A fresh capture for each row keeps the level lookup from matching a line logged by an
    // earlier one.
    LogCapture log;
    // Nobody signals the condition, so the 30 ms run out. A time-out is reported as WOULD_BLOCK,
    // with the sub code telling it from other reasons.
    EXPECT_EQ(waitOnce(c_p, 30), KORCLIENT_WOULD_BLOCK);
    EXPECT_EQ(lastError().subCode, KORCLIENT_SUBCODE_TIMEOUT);
    EXPECT_STREQ(lastError().errorStr, row.text);
    EXPECT_EQ(log.levelOf(row.text), (int)row.level);
    EXPECT_EQ(waiters(c_p), 0);
  }
}

TEST_F(ConditionTest, ZeroTimeoutHasAlreadyPassedAndNegativeMeansNoDeadline)
{
  _korClient_condition_data_t *c_p = cond(_KORCLIENT_CONDITION_SESSION_SUBSCRIBE, session_);
  // A new condition has timeoutInMs -1, and the deadline 0 stands for none.
  EXPECT_EQ(_korClient_condition_calcAbsExpTimeInUs(c_p), 0u);
  EXPECT_EQ(_korClient_condition_setGuardTimerAndCalcAbsExpTimeInUs(c_p, -1), 0u);
  // A time-out of 0 ms must give the current time as deadline, not the value 0; otherwise this
  // wait would have no deadline and never return.
  EXPECT_EQ(waitOnce(c_p, 0), KORCLIENT_WOULD_BLOCK);
  uint64_t before = _korClient_getMonotonicTimeInUs();
  c_p->timeoutInMs = 1500;
  uint64_t deadline = _korClient_condition_calcAbsExpTimeInUs(c_p);
  // 1500 ms become 1,500,000 us on the monotonic clock. The deadline is bracketed by one clock
  // reading before the call and one after it, so the check needs no tolerance for a slow machine.
  EXPECT_GE(deadline, before + 1500000u);
  EXPECT_LE(deadline, _korClient_getMonotonicTimeInUs() + 1500000u);
}

TEST_F(ConditionTest, DestroyedOwnerFailsEveryWaiterAndLaterWaits)
{
  _korClient_condition_data_t *c_p = cond(_KORCLIENT_CONDITION_REQUEST_REPLY_WAIT, session_);
  constexpr int numThreads = 4;
  std::atomic<int> failedDestroyed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < numThreads; i++) {
    threads.emplace_back([&] {
      // The waits have no deadline, so only the destruction can end them. Result, sub code and
      // text are all checked on the waiting thread, and the atomic counter carries the verdict
      // out.
      if (waitOnce(c_p, -1, "replyWaiter") == KORCLIENT_FAIL &&
          lastError().subCode == KORCLIENT_SUBCODE_OBJECT_DESTROYED &&
          strstr(
            lastError().errorStr,
            "replyWaiter for session '(c7,s1)', condition variable destroyed while waiting for request reply wait") !=
            nullptr) {
        failedDestroyed++;
      }
    });
  }
  // All four must be asleep first. A thread arriving later would fail through the check for an
  // already destroyed condition, which is tested separately below.
  ASSERT_TRUE(eventually([&] { return waiters(c_p) == numThreads; }));
  // Called without the mutex, since the waiters need it to wake up and leave.
  _korClient_condition_failBlockedWaiters(c_p, "destroyer");
  /* Returning means every waiter has left the wait. */
  EXPECT_EQ(waiters(c_p), 0);
  for (std::thread &t : threads) {
    t.join();
  }
  EXPECT_EQ(failedDestroyed.load(), numThreads);
  EXPECT_TRUE(c_p->destroyed);

  /* A wait that starts afterwards fails at once instead of sleeping until its deadline. */
  EXPECT_EQ(waitOnce(c_p, -1), KORCLIENT_FAIL);
  EXPECT_EQ(lastError().subCode, KORCLIENT_SUBCODE_OBJECT_DESTROYED);
}

TEST_F(ConditionTest, FailWithoutWaitersReturnsAtOnce)
{
  _korClient_condition_data_t *c_p = cond(_KORCLIENT_CONDITION_SESSION_REFERENCE_COUNT, session_);
  _korClient_condition_failBlockedWaiters(c_p, "destroyer");
  EXPECT_TRUE(c_p->destroyed);
  // A successful try-lock takes the mutex, so it has to be unlocked again before TearDown destroys
  // it.
  EXPECT_EQ(_korClient_mutexTryLock(&mutex_), KORCLIENT_OK); /* the mutex was given back */
  _KORCLIENT_MUTEX_UNLOCK(&mutex_);
}

/* The owner is freed once failing returns, so it must not return while a thread still counts
 * as waiting, however long that takes. */
TEST_F(ConditionTest, FailKeepsWaitingForAStuckWaiter)
{
  _korClient_condition_data_t *c_p = cond(_KORCLIENT_CONDITION_SESSION_UNBINDFLOWS, session_);
  {
    _KORCLIENT_MUTEX_GUARD(&mutex_);
    // Only the count is raised; no thread sleeps behind it, so no broadcast can bring it down
    // again.
    __atomic_fetch_add(&c_p->numWaiters, 1, __ATOMIC_RELEASE); /* a waiter that does not leave */
  }
  LogCapture log;
  std::atomic<bool> returned{false};
  std::thread failer([&] {
    _korClient_condition_failBlockedWaitersEvery(c_p, "destroyer", 20000);
    returned = true;
  });
  /* Several complaint intervals pass, each logged, and it still waits. */
  ASSERT_TRUE(eventually([&] {
    int n = 0;
    for (const LogCapture::Line &l : log.lines()) {
      // The comparison adds 1 for a matching line and 0 for any other.
      n += l.text.find("Unable to unblock all threads in session destroy, 1 still waiting") != std::string::npos;
    }
    return n >= 3;
  }));
  // At least three complaints have been logged by now and the count is still 1, so the call must
  // still be inside its loop.
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(log.levelOf("Unable to unblock all threads in session destroy"), (int)KORCLIENT_LOG_ERROR);
  {
    _KORCLIENT_MUTEX_GUARD(&mutex_);
    // Nothing is signalled here, so the failing call has to notice the lowered count by itself.
    __atomic_fetch_sub(&c_p->numWaiters, 1, __ATOMIC_RELEASE);
  }
  failer.join();
  EXPECT_TRUE(returned.load());
}

TEST_F(ConditionTest, BroadcastWakesEveryWaiterAndEachRetestsItsPredicate)
{
  _korClient_condition_data_t *c_p = cond(_KORCLIENT_CONDITION_SESSION_CORRELATION_WAIT, session_);
  bool flagA = false, flagB = false; /* guarded by mutex_ */
  std::atomic<bool> doneA{false}, doneB{false};
  auto waitFor = [&](bool &flag, std::atomic<bool> &done) {
    _KORCLIENT_MUTEX_GUARD(&mutex_);
    // The deadline is computed once, outside the loop, so waking up for nothing does not extend
    // the 10 seconds.
    uint64_t deadline = _korClient_condition_setGuardTimerAndCalcAbsExpTimeInUs(c_p, 10000);
    // An OK from this wait only means that the thread was woken. The flag decides whether it may
    // go on, and it is tested under the same mutex that guards its change.
    while (!flag) {
      if (_korClient_condition_wait(c_p, deadline, "correlationWaiter") != KORCLIENT_OK) {
        // Leaving here keeps done false, so a time-out shows up as a failed expectation after the
        // join.
        return;
      }
    }
    done = true;
  };
  std::thread a([&] { waitFor(flagA, doneA); });
  std::thread b([&] { waitFor(flagB, doneB); });
  ASSERT_TRUE(eventually([&] { return waiters(c_p) == 2; }));

  {
    _KORCLIENT_MUTEX_GUARD(&mutex_);
    // Setting the flag under the mutex closes the gap between a waiter's test of it and its sleep,
    // in which a wake-up would be lost.
    flagA = true;
    _korClient_condition_releaseBlockedWaiters(c_p, "responder");
  }
  a.join();
  EXPECT_TRUE(doneA.load());
  /* B woke too, found its predicate false and waits again. */
  ASSERT_TRUE(eventually([&] { return waiters(c_p) == 1; }));
  EXPECT_FALSE(doneB.load());

  {
    _KORCLIENT_MUTEX_GUARD(&mutex_);
    flagB = true;
  }
  // This variant is called after the guard's scope has ended, while releaseBlockedWaiters is
  // called with the mutex held.
  _korClient_condition_releaseBlockedWaitersUnlocked(c_p, "responder");
  b.join();
  EXPECT_TRUE(doneB.load());
  EXPECT_EQ(waiters(c_p), 0);
}

TEST_F(ConditionTest, NegativeWaiterCountIsReportedAndReset)
{
  _korClient_condition_data_t *c_p = cond(_KORCLIENT_CONDITION_SESSION_WINDOW_OPEN, session_);
  LogCapture log;
  // The guard lasts until the test ends, so the count is read directly below; waiters() would lock
  // the same mutex a second time.
  _KORCLIENT_MUTEX_GUARD(&mutex_);
  // No thread is waiting. The release finds -2, logs that value as an error and sets the count to
  // 0, so later waits count from a sound start.
  c_p->numWaiters = -2;
  _korClient_condition_releaseBlockedWaiters(c_p, "publisher");
  EXPECT_EQ(c_p->numWaiters, 0);
  EXPECT_EQ(log.levelOf("publisher for session '(c7,s1)', synchronization error, waiters < 0 (value = -2) for "
                        "assured delivery send window not open"),
            (int)KORCLIENT_LOG_ERROR);
}

TEST_F(ConditionTest, RefusesToBlockOnContextOrSharedMemoryThread)
{
  struct Row {
    _korClient_conditionName_t name;
    int owner; /* 0 session, 1 context, 3 transacted session */
    bool shm;  /* the caller is the shared-memory thread instead of the context thread */
    const char *desc;
  };
  const Row rows[] = {
    {_KORCLIENT_CONDITION_SESSION_CAN_SEND, 0, false, "session '(c7,s1)'"},
    {_KORCLIENT_CONDITION_SESSION_CAN_SEND, 0, true, "session '(c7,s1)'"},
    {_KORCLIENT_CONDITION_WAIT_FOR_ZERO_SESSION, 1, false, "zeroSessionCondition, context  7"},
    {_KORCLIENT_CONDITION_TRANSACTION_REQUEST_REPLY, 3, false, "transactedSession (c7,s1) 3"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.desc);
    // The null at index 2 keeps the transacted session at 3, the same code as in the time-out
    // test; no row uses the queue.
    void *owners[] = {session_, context_, nullptr, transacted_};
    _korClient_condition_data_t *c_p = cond(row.name, owners[row.owner]);
    (row.shm ? context_->shmThread : context_->contextThread).threadId.store(pthread_self());
    // This test's own thread id is now stored as the context or shared-memory thread, so the wait
    // sees itself called from there.
    EXPECT_EQ(waitOnce(c_p, -1, "blocker"), KORCLIENT_FAIL); /* at once: no deadline was given */
    EXPECT_EQ(lastError().subCode, KORCLIENT_SUBCODE_CANNOT_BLOCK_IN_CONTEXT);
    EXPECT_EQ(std::string(lastError().errorStr),
              std::string("blocker for ") + row.desc + ", trying to block for " +
                _korClient_condition_nameToString(row.name) +
                " when it is being called from context or shared memory thread which is not allowed");
    EXPECT_EQ(waiters(c_p), 0);
    // Both ids are cleared so that the next row is refused because of the one id it sets, not a
    // leftover.
    context_->shmThread.threadId.store(0);
    context_->contextThread.threadId.store(0);
  }
}

/* The command sender waits on any thread (the command path decides), and only while commands
 * are pending. */
TEST_F(ConditionTest, CommandWaitSkipsThreadTestAndEndsWhenNoCommandIsPending)
{
  _korClient_condition_data_t *c_p = cond(_KORCLIENT_CONDITION_WAIT_FOR_CMD, context_);
  context_->contextThread.threadId.store(pthread_self());
  // cmdCount is 0, so the wait returns OK without sleeping, although it has no deadline and runs
  // on what counts as the context thread.
  EXPECT_EQ(waitOnce(c_p, -1), KORCLIENT_OK);
  context_->cmdCount = 1;
  // With one command pending the same thread does sleep, and times out instead of being refused.
  EXPECT_EQ(waitOnce(c_p, 20), KORCLIENT_WOULD_BLOCK);
  context_->contextThread.threadId.store(0);

  // Starting from FAIL means that OK can only come from the wait itself.
  std::atomic<korClient_returnCode_t> rc{KORCLIENT_FAIL};
  std::thread sender([&] { rc = waitOnce(c_p, 10000, "sender"); });
  ASSERT_TRUE(eventually([&] { return waiters(c_p) == 1; }));
  {
    _KORCLIENT_MUTEX_GUARD(&mutex_);
    _korClient_condition_releaseBlockedWaiters(c_p, "spurious"); /* still pending: waits on */
  }
  {
    _KORCLIENT_MUTEX_GUARD(&mutex_);
    // The count changes before the broadcast and under the same mutex, so the woken sender finds 0
    // and returns OK. With the count still at 1 it goes back to sleep inside the wait, without a
    // loop in the caller.
    context_->cmdCount = 0;
    _korClient_condition_releaseBlockedWaiters(c_p, "_korClient_executeInterThreadCmd");
  }
  sender.join();
  EXPECT_EQ(rc.load(), KORCLIENT_OK);
}

TEST_F(ConditionTest, InvalidNameFailsWithoutCountingAWaiter)
{
  // Initialization accepts the unknown name; it is the wait that rejects it.
  _korClient_condition_data_t *c_p = cond((_korClient_conditionName_t)99, session_);
  LogCapture log;
  EXPECT_EQ(waitOnce(c_p, -1), KORCLIENT_FAIL);
  EXPECT_EQ(lastError().subCode, KORCLIENT_SUBCODE_INTERNAL_ERROR);
  // The text ends after "for " because no owner can be described for an unknown condition type.
  EXPECT_STREQ(lastError().errorStr, "Invalid condition type of 99 for ");
  EXPECT_TRUE(log.contains("Unhandled condition type 99 (unknown)"));
  EXPECT_EQ(waiters(c_p), 0);
}

/* ---- the blocking connect ---- */

class SessionReadyTest : public ConditionTest {
protected:
  void SetUp() override
  {
    // The base comes first, as it creates the session and mutex this condition is bound to. The
    // condition is also in conds_, so the base TearDown releases it.
    ConditionTest::SetUp();
    ready_ = cond(_KORCLIENT_CONDITION_SESSION_READY, session_);
  }
  /* Moves the session on under the mutex and wakes the connect waiters. */
  void setState(_korClient_sessionState_t state, bool connectDone = false)
  {
    // State and connectDone change in one locked step, so a waiter never sees the new state with
    // the old flag. Callers must not hold the mutex.
    _KORCLIENT_MUTEX_GUARD(&mutex_);
    session_->sessionState = state;
    session_->connectDone = connectDone;
    _korClient_condition_releaseBlockedWaiters(ready_, "sessionEngine");
  }
  _korClient_condition_data_t *ready_ = nullptr;
};

TEST_F(SessionReadyTest, ReturnsAtOnceOutsideTheConnectingStates)
{
  struct Row {
    _korClient_sessionState_t state;
    bool connectDone;
    korClient_returnCode_t rc;
  };
  const Row rows[] = {
    {_KORCLIENT_SESSION_STATE_IDLE, false, KORCLIENT_NOT_READY},
    {_KORCLIENT_SESSION_STATE_FAILED, false, KORCLIENT_NOT_READY},
    {_KORCLIENT_SESSION_STATE_DISCONNECT, false, KORCLIENT_NOT_READY},
    {_KORCLIENT_SESSION_STATE_FAILED_NORETRY, false, KORCLIENT_NOT_READY},
    {_KORCLIENT_SESSION_STATE_ESTABLISHED, true, KORCLIENT_OK},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE((int)row.state);
    session_->sessionState = row.state;
    session_->connectDone = row.connectDone;
    // Clearing the previous row's error makes sure that the one checked below comes from this
    // wait.
    korClient_resetLastErrorInfo();
    EXPECT_EQ(waitOnce(ready_, -1), row.rc); /* no deadline: it must not block */
    if (row.rc == KORCLIENT_NOT_READY) {
      EXPECT_EQ(lastError().subCode, KORCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED);
      // The connect block is still zeroed, so there is no stored reason to pass on and the general
      // text is used.
      EXPECT_STREQ(lastError().errorStr, "Unable to wait for session '(c7,s1)' to be established");
    }
  }
}

TEST_F(SessionReadyTest, WaitsThroughConnectUntilEstablishedAndDone)
{
  session_->sessionState = _KORCLIENT_SESSION_STATE_CONNECT;
  std::atomic<korClient_returnCode_t> rc{KORCLIENT_FAIL};
  std::thread connector([&] { rc = waitOnce(ready_, 10000, "korClient_session_connect"); });
  ASSERT_TRUE(eventually([&] { return waiters(ready_) == 1; }));
  // ESTABLISHED alone does not end the wait; connectDone has to be true as well.
  setState(_KORCLIENT_SESSION_STATE_ESTABLISHED, false); /* up, but the connect is not complete */
  ASSERT_TRUE(eventually([&] { return waiters(ready_) == 1; }));
  setState(_KORCLIENT_SESSION_STATE_ESTABLISHED, true);
  connector.join();
  EXPECT_EQ(rc.load(), KORCLIENT_OK);
}

TEST_F(SessionReadyTest, FailedConnectGivesEveryWaiterTheStoredReason)
{
  session_->sessionState = _KORCLIENT_SESSION_STATE_CONNECT;
  std::vector<std::thread> connectors;
  std::atomic<int> gotReason{0};
  for (int i = 0; i < 2; i++) {
    connectors.emplace_back([&] {
      // Each thread finds the shared reason in its own last error, complete with sub code,
      // response code 401 and text.
      if (waitOnce(ready_, 10000) == KORCLIENT_NOT_READY && lastError().subCode == KORCLIENT_SUBCODE_LOGIN_FAILURE &&
          lastError().responseCode == 401 && strcmp(lastError().errorStr, "Unauthorized") == 0) {
        gotReason++;
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return waiters(ready_) == 2; }));
  {
    _KORCLIENT_MUTEX_GUARD(&mutex_);
    // The reason is stored before the state changes. No broadcast is sent in between, so the
    // waiters wake up to find both in place.
    shared_->connectBlock.errorInfo.subCode = KORCLIENT_SUBCODE_LOGIN_FAILURE;
    shared_->connectBlock.errorInfo.responseCode = 401;
    strcpy(shared_->connectBlock.errorInfo.errorStr, "Unauthorized");
  }
  // This stands outside the guarded block because setState locks the mutex itself.
  setState(_KORCLIENT_SESSION_STATE_FAILED);
  for (std::thread &t : connectors) {
    t.join();
  }
  EXPECT_EQ(gotReason.load(), 2);
}

TEST_F(SessionReadyTest, TimedOutConnectLeavesItsErrorForOtherWaiters)
{
  session_->sessionState = _KORCLIENT_SESSION_STATE_RECONNECT;
  // RECONNECT counts as still connecting, so the wait sleeps until its 20 ms are over.
  EXPECT_EQ(waitOnce(ready_, 20, "korClient_session_connect"), KORCLIENT_WOULD_BLOCK);
  EXPECT_EQ(shared_->connectBlock.errorInfo.subCode, KORCLIENT_SUBCODE_TIMEOUT);
  EXPECT_STREQ(shared_->connectBlock.errorInfo.errorStr,
               "korClient_session_connect for session '(c7,s1)', timed out waiting for connection in progress");

  /* A refused thread test is left there the same way. */
  context_->contextThread.threadId.store(pthread_self());
  // The refusal gives FAIL rather than a time-out, and its error replaces the TIMEOUT left in the
  // connect block by the wait before.
  EXPECT_EQ(waitOnce(ready_, 20), KORCLIENT_FAIL);
  EXPECT_EQ(shared_->connectBlock.errorInfo.subCode, KORCLIENT_SUBCODE_CANNOT_BLOCK_IN_CONTEXT);
  context_->contextThread.threadId.store(0);
}

} /* namespace */
