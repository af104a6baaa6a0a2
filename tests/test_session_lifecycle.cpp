/*
 * Session lifecycle: creation's argument checks and what a failed creation leaves (nothing),
 * the application data pointer, names, and destroy: the handle goes stale at once, threads
 * blocked on the session are failed before anything they wait on goes, a destroy that finds
 * references held finishes once the last one goes (with and without a context thread), a
 * destroy from the context thread itself, children going with their parent, disconnect.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "_korClientPubFlow.h"
#include "session_fixture_util.h"

namespace {

// Adds to the shared fixture a valid set of callbacks and the text expected for a bad handle. The
// events go to the fixture's own log, where the tests can count them after a destroy.
class SessionLifecycle : public SessionFixture {
protected:
  // Returns a complete and valid argument by value, so that a test can blank a single member of
  // its copy and check the one error that follows. The event callback gets the fixture's log as
  // its user pointer, so the log has to outlive the sessions.
  korClient_session_createFuncInfo_t funcInfo()
  {
    korClient_session_createFuncInfo_t info = {};
    info.rxMsgInfo.callback_p = ignoreMsg;
    info.eventInfo.callback_p = EventLog::callback;
    info.eventInfo.user_p = &events_;
    return info;
  }
  // Builds the message with the same %p form that the expected errors use. For a null or an
  // invented handle the text follows from the pointer value alone; the pointer is not followed.
  std::string bad(const char *what_p, void *h_p, const char *where_p)
  {
    char text_a[160];
    snprintf(text_a, sizeof(text_a), "Bad %s pointer '%p' in %s", what_p, h_p, where_p);
    return text_a;
  }
};

// Has the signature of the older receive callback and does nothing, since the tests compare just
// its address.
void oldRx(korClient_opaqueSession_pt, korClient_bufInfo_pt, korClient_session_rxCallbackInfo_pt, void *)
{
}

TEST_F(SessionLifecycle, CreationChecksItsArgumentsAndLeavesNothingWhenItFails)
{
  korClient_session_createFuncInfo_t info = funcInfo();
  // Starts as a non-null dummy, so the null expected after the second call shows that a failed
  // creation clears the caller's handle.
  korClient_opaqueSession_pt s = (korClient_opaqueSession_pt)0x1;
  // The baseline for the whole test: after the series of failures the number of allocated handles
  // has to be the same, so a leak in one of them shows at the end.
  uint32_t handles = _korClient_getNumAllocatedPtrs();
  EXPECT_EQ(korClient_session_create(nullptr, context_, nullptr, &info, sizeof(info)), KORCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Null session reference in korClient_session_create");
  EXPECT_EQ(korClient_session_create(nullptr, context_, &s, nullptr, sizeof(info)), KORCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Null function information pointer in korClient_session_create");
  EXPECT_EQ(s, nullptr);
  // An invented value that belongs to no context. The library has to refuse it by looking it up,
  // because reading through it would crash.
  korClient_opaqueContext_pt staleContext = (korClient_opaqueContext_pt)0x7000123;
  EXPECT_EQ(korClient_session_create(nullptr, staleContext, &s, &info, sizeof(info)), KORCLIENT_FAIL);
  EXPECT_EQ(lastError(), bad("context", staleContext, "korClient_session_create"));
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_PARAM_NULL_PTR);
  /* a size between the two layouts names itself and the current one */
  size_t between = sizeof(info) - sizeof(void *);
  EXPECT_EQ(korClient_session_create(nullptr, context_, &s, &info, between), KORCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Function information data is not correct (received " + std::to_string(between) +
                           ", expected " + std::to_string(sizeof(info)) + ") in korClient_session_create");
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
  // Blanks a copy, so that info stays valid for the later calls.
  korClient_session_createFuncInfo_t noRx = info;
  noRx.rxMsgInfo.callback_p = nullptr;
  EXPECT_EQ(korClient_session_create(nullptr, context_, &s, &noRx, sizeof(noRx)), KORCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Null rx callback pointer in korClient_session_create");
  korClient_session_createFuncInfo_t noEvent = info;
  noEvent.eventInfo.callback_p = nullptr;
  EXPECT_EQ(korClient_session_create(nullptr, context_, &s, &noEvent, sizeof(noEvent)), KORCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Null event callback pointer in korClient_session_create");
  /* a context being destroyed takes no session, and its count is unchanged */
  context()->inContextDestroy = true;
  EXPECT_EQ(korClient_session_create(nullptr, context_, &s, &info, sizeof(info)), KORCLIENT_FAIL);
  EXPECT_EQ(lastError(), bad("context", context_, "korClient_session_create") + " as context is being destroyed");
  context()->inContextDestroy = false;
  /* a creation that fails late is taken apart whole */
  const char *props_a[] = {"SESSION_HOST", "127.0.0.1,,", nullptr};
  EXPECT_EQ(korClient_session_create(props_a, context_, &s, &info, sizeof(info)), KORCLIENT_FAIL);
  EXPECT_NE(lastError().find("has invalid part"), std::string::npos) << lastError();
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(sessionCount(), 0);
  EXPECT_EQ(context()->sessionInfo.numSessions, 0);
  // An empty list head shows that the half-made session was also unlinked, not merely taken off
  // the count.
  EXPECT_EQ(context()->sessionInfo.head_p, nullptr);
  EXPECT_EQ(_korClient_getNumAllocatedPtrs(), handles);
}

TEST_F(SessionLifecycle, TheOlderCallbackLayoutAndTheOlderReceiveCallbackAreTaken)
{
  // Lays out the older argument: receive callback first, event callback second, with no message
  // callback. The library can tell the two layouts apart just by the size passed in, so the cast
  // works only together with sizeof(older).
  struct {
    korClient_session_createRxCallbackFuncInfo_t rxInfo;
    korClient_session_createEventCallbackFuncInfo_t eventInfo;
  } older = {{oldRx, (void *)0x11}, {EventLog::callback, &events_}};
  korClient_opaqueSession_pt s = nullptr;
  ASSERT_EQ(
    korClient_session_create(nullptr, context_, &s, (korClient_session_createFuncInfo_t *)&older, sizeof(older)),
    KORCLIENT_OK)
    << lastError();
  EXPECT_EQ(record(s)->rxCallback_p, oldRx);
  EXPECT_EQ(record(s)->rxMsgCallback_p, nullptr);
  // The 0x11 and 0x22 used here are markers for comparison; nothing reads through them.
  EXPECT_EQ(record(s)->rxCallbackData_p, (void *)0x11);
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
  /* with both receive callbacks, the older one wins */
  korClient_session_createFuncInfo_t both = funcInfo();
  both.rxInfo = {oldRx, (void *)0x22};
  ASSERT_EQ(korClient_session_create(nullptr, context_, &s, &both, sizeof(both)), KORCLIENT_OK);
  EXPECT_EQ(record(s)->rxCallback_p, oldRx);
  EXPECT_EQ(record(s)->rxMsgCallback_p, nullptr);
  EXPECT_EQ(record(s)->rxCallbackData_p, (void *)0x22);
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
}

TEST_F(SessionLifecycle, ApplicationDataAndNames)
{
  korClient_opaqueSession_pt s = create({"SESSION_VPN_NAME", "vpn-a"});
  ASSERT_NE(s, nullptr) << lastError();
  _korClient_session_pt s_p = record(s);
  // With a VPN name the debug name gets a suffix, as in "(c1,s1)_vpn-a".
  EXPECT_EQ(std::string(s_p->debugName_a),
            "(c" + std::to_string(context()->contextNum) + ",s" + std::to_string(s_p->sessionNum) + ")_vpn-a");
  void *data_p = nullptr;
  EXPECT_EQ(korClient_session_getApplicationData(s, &data_p), KORCLIENT_OK);
  // A session on which no data was set reads as null and still returns OK, so the caller cannot
  // take the null for a failure.
  EXPECT_EQ(data_p, nullptr);
  // The pointer is stored as an opaque value and read back unchanged; 0x1234 is not a valid
  // address.
  EXPECT_EQ(korClient_session_setApplicationData(s, (void *)0x1234), KORCLIENT_OK);
  EXPECT_EQ(korClient_session_getApplicationData(s, &data_p), KORCLIENT_OK);
  EXPECT_EQ(data_p, (void *)0x1234);
  EXPECT_EQ(korClient_session_getApplicationData(s, nullptr), KORCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Bad application data pointer '(nil)' in korClient_session_getApplicationData");
  /* a long VPN name is cut to the name's 64 characters */
  _korClient_setSessionDebugName(s_p, std::string(100, 'v').c_str());
  EXPECT_EQ(strlen(s_p->debugName_a), 64u);
  // Copied before the destroy sets s to null, to show that both accessors refuse the old value.
  korClient_opaqueSession_pt stale = s;
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
  EXPECT_EQ(korClient_session_setApplicationData(stale, nullptr), KORCLIENT_FAIL);
  EXPECT_EQ(lastError(), bad("session", stale, "korClient_session_setApplicationData"));
  EXPECT_EQ(korClient_session_getApplicationData(stale, &data_p), KORCLIENT_FAIL);
  EXPECT_EQ(lastError(), bad("session", stale, "korClient_session_getApplicationData"));
}

TEST_F(SessionLifecycle, DestroyMakesTheHandleStaleAndReleasesEverything)
{
  // Taken after the fixture's context exists, because that context may hold handles of its own.
  uint32_t handles = _korClient_getNumAllocatedPtrs();
  // Two lists give a parent and two children, so the checks at the end cover the handles and
  // records of the whole family.
  korClient_opaqueSession_pt s = create({"SESSION_HOST", "127.0.0.1:1;127.0.0.1:2"});
  ASSERT_NE(s, nullptr) << lastError();
  korClient_opaqueSession_pt old = s;
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
  EXPECT_EQ(s, nullptr);
  // The second destroy has to fail by lookup and leave old as it was, since the expected text in
  // the next check is built from it.
  EXPECT_EQ(korClient_session_destroy(&old), KORCLIENT_FAIL);
  EXPECT_EQ(lastError(), bad("session", old, "korClient_session_destroy"));
  EXPECT_EQ(korClient_session_destroy(nullptr), KORCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Null session reference in korClient_session_destroy");
  EXPECT_EQ(_korClient_getNumAllocatedPtrs(), handles);
  EXPECT_EQ(sessionCount(), 0);
  EXPECT_EQ(context()->sessionInfo.numSessions, 0);
}

/* The session lends its decompression buffer (of the configured size) to its main connection's
 * compression layer; the layer's clean-up leaves it, the session's destroy frees it once. */
TEST_F(SessionLifecycle, TheMainConnectionDecompressesIntoTheSessionsOwnBuffer)
{
  korClient_opaqueSession_pt s = create(
    {"SESSION_HOST", "127.0.0.1", "SESSION_COMPRESSION_LEVEL", "5", "SESSION_RX_DECOMPRESS_BUFFER_SIZE", "40000"});
  ASSERT_NE(s, nullptr) << lastError();
  // Points into the session's record, so it is valid only until the destroy.
  _korClient_compressing_t *comp_p = &record(s)->pubData.transDataComp;
  EXPECT_NE(comp_p->rxData.buf_p, nullptr);
  EXPECT_EQ(comp_p->rxData.bufSize, 40000u);
  // This flag is what tells the clean-up below that the buffer is borrowed. The subscriber
  // channel's compression data gets no buffer at all.
  EXPECT_FALSE(comp_p->ownsRxBuffer);
  EXPECT_EQ(record(s)->subData.transDataComp.rxData.buf_p, nullptr);
  // Run by hand ahead of the destroy. If it freed the lent buffer, the destroy would free the same
  // memory a second time.
  _korClient_compression_cleanUp(comp_p);
  EXPECT_NE(comp_p->rxData.buf_p, nullptr);
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);

  // Without a compression level no buffer is lent, so the pointer stays null.
  korClient_opaqueSession_pt plain = create({"SESSION_HOST", "127.0.0.1"});
  ASSERT_NE(plain, nullptr) << lastError();
  EXPECT_EQ(record(plain)->pubData.transDataComp.rxData.buf_p, nullptr);
  EXPECT_EQ(korClient_session_destroy(&plain), KORCLIENT_OK);
}

/* A thread blocked on one of the session's conditions, as a send, a connect, a request or a
 * provisioning waits. */
struct Waiter {
  // Has to be joined before the Waiter goes out of scope, because destroying a joinable
  // std::thread ends the program. The thread also uses this object's address, so a started Waiter
  // must stay where it is.
  std::thread thread;
  std::atomic<bool> waiting{false};
  // Plain fields written by the waiting thread. Reading them is sound after join(), which orders
  // the writes before the reads.
  korClient_returnCode_t rc = KORCLIENT_OK;
  korClient_subCode_t subCode = KORCLIENT_SUBCODE_OK;

  // Returns once the new thread is counted as a waiter on the condition, or fails the test when
  // the bounded wait runs out. Without this the destroy could run before the thread blocks, and
  // nothing would be tested.
  void start(_korClient_condition_data_t *cond_p, _korClient_mutex_pt mutex_p)
  {
    thread = std::thread([this, cond_p, mutex_p] {
      // The condition wait needs its mutex held on entry and gives it up while blocked, which is
      // how several waiters can share the session mutex.
      _korClient_mutexLockDbg(mutex_p, __FILE__, __LINE__);
      waiting = true;
      rc = _korClient_condition_wait(cond_p, 0, "test waiter");
      // Read in the waiting thread straight after the wait, before another call can replace the
      // error.
      subCode = korClient_getLastErrorInfo()->subCode;
      _korClient_mutexUnlockDbg(mutex_p, __FILE__, __LINE__);
    });
    // The flag alone is not enough, since it is set shortly before the wait begins; the waiter
    // count closes that gap. The count is loaded atomically because this thread does not hold the
    // mutex.
    EXPECT_TRUE(waitUntil(
      [this, cond_p] { return waiting.load() && __atomic_load_n(&cond_p->numWaiters, __ATOMIC_ACQUIRE) > 0; }));
  }
};

TEST_F(SessionLifecycle, EveryThreadBlockedOnTheSessionIsFailedBeforeItsConditionGoes)
{
  startContext(true);
  korClient_opaqueSession_pt s = create({});
  ASSERT_NE(s, nullptr) << lastError();
  _korClient_session_pt s_p = record(s);
  _korClient_sessionShared_pt shared_p = s_p->shared_p;
  _korClient_mutex_pt m_p = &shared_p->sessionMutex;
  {
    // The inner block releases the mutex before the waiters start; with the guard still held they
    // could not get past their own lock.
    _KORCLIENT_MUTEX_GUARD(m_p);
    s_p->sessionState = _KORCLIENT_SESSION_STATE_CONNECT; /* a blocking connect waits */
  }
  // Seven waiters on seven conditions. The first five share the session mutex, while the client
  // change and the publisher window each have a mutex of their own. Request slot 3 and tag slot 5
  // are not the first of their arrays, so waking just the first entry would not be enough.
  Waiter w[7];
  w[0].start(&s_p->pubData.sendCond, m_p);
  w[1].start(&shared_p->connectBlock.condData, m_p);
  w[2].start(&shared_p->requests.sentRequests_ap[3].replyCond, m_p);
  w[3].start(&shared_p->correlationTagPtrs[5].condVar, m_p);
  w[4].start(&shared_p->requests.requestCond, m_p);
  w[5].start(&s_p->clientChangeInfo.condVar, &s_p->clientChangeInfo.mutex);
  w[6].start(&s_p->relPubFsm_p->windowClosedCond, &s_p->relPubFsm_p->mutex);
  // Has to wake the waiters and let them leave before it frees the conditions and mutexes they are
  // using.
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
  for (Waiter &x : w) {
    x.thread.join();
    EXPECT_EQ(x.rc, KORCLIENT_FAIL);
    // The sub code lets a blocked caller tell a destroyed session from an ordinary failure such as
    // a timeout.
    EXPECT_EQ(x.subCode, KORCLIENT_SUBCODE_OBJECT_DESTROYED);
  }
  EXPECT_EQ(sessionCount(), 0);
}

TEST_F(SessionLifecycle, ADestroyThatFindsReferencesFinishesWhenTheLastOneGoes)
{
  /* with a context thread: the destroy returns at once and the teardown finishes later */
  startContext(true);
  uint32_t handles = _korClient_getNumAllocatedPtrs();
  korClient_opaqueSession_pt s = create({});
  ASSERT_NE(s, nullptr) << lastError();
  _korClient_session_pt s_p = record(s);
  // The extra reference plays the part of other code still using the session. It also keeps s_p
  // valid for the checks after the destroy.
  _korClient_session_incRefCount(s_p);
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(sessionCount(), 1); /* still there, and still counted */
  EXPECT_TRUE(s_p->teardownPending);
  // From here s_p must not be touched: the context thread may free the record at once. The test
  // therefore polls the session count instead of the record.
  _korClient_session_decRefCount(s_p);
  EXPECT_TRUE(waitUntil([this] { return sessionCount() == 0; }));
  EXPECT_EQ(_korClient_getNumAllocatedPtrs(), handles);

  /* without one: the destroy waits for the references, up to the command wait time */
  startContext(false);
  s = create({});
  ASSERT_NE(s, nullptr) << lastError();
  s_p = record(s);
  _korClient_session_incRefCount(s_p);
  // The reference has to be given back from another thread, because the destroy blocks this one.
  // The 50 ms make it likely that the destroy is already waiting by then; the result is the same
  // if it is not.
  std::thread release([s_p] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    _korClient_session_decRefCount(s_p);
  });
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK) << lastError();
  release.join();
  EXPECT_EQ(sessionCount(), 0);
}

TEST_F(SessionLifecycle, AReferenceNeverGivenBackFailsTheDestroyAfterTheWaitButLeavesNoHalfSession)
{
  // Replaces the fixture's context with one that has no thread and a command wait of 5000 ms. The
  // destroy below runs into that limit, so this test takes about five seconds.
  if (context_ != nullptr) korClient_context_destroy(&context_);
  context_ = makeContext({"CONTEXT_CREATE_THREAD", "0", "CONTEXT_CMD_WAIT_TIME_MS", "5000"});
  ASSERT_NE(context_, nullptr);
  korClient_opaqueSession_pt s = create({});
  ASSERT_NE(s, nullptr) << lastError();
  _korClient_session_pt s_p = record(s);
  _korClient_session_incRefCount(s_p);
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_FAIL);
  // The count in the message is the number of sessions that could not be finished in time, here
  // the one with the open reference.
  EXPECT_EQ(lastError(), "Failed to destroy 1 sessions");
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_INTERNAL_ERROR);
  EXPECT_EQ(s, nullptr); /* the application's handle is gone all the same */
  /* the reference's holder goes at last: the teardown finishes then */
  _korClient_session_decRefCount(s_p);
  EXPECT_TRUE(waitUntil([this] { return sessionCount() == 0; }));
  EXPECT_EQ(context()->sessionInfo.numSessions, 0);
}

TEST_F(SessionLifecycle, ADestroyFromTheContextThreadRunsThere)
{
  startContext(true);
  korClient_opaqueSession_pt s = create({});
  ASSERT_NE(s, nullptr) << lastError();
  // Starts as a failure, so the OK expected below shows that the call really ran.
  korClient_returnCode_t rc = KORCLIENT_FAIL;
  std::thread::id where;
  // The call and the variables it captures are locals, so the test relies on the post returning
  // after the call has run. If the destroy inside queued work to the context thread and waited for
  // it, it would wait for itself and never return.
  GenericCall call{[&] {
    where = std::this_thread::get_id();
    rc = korClient_session_destroy(&s);
    return KORCLIENT_OK;
  }};
  EXPECT_EQ(postGeneric(context_, &call, true), KORCLIENT_OK);
  EXPECT_EQ(rc, KORCLIENT_OK);
  // Confirms that the destroy ran on a thread other than the test's own.
  EXPECT_NE(where, std::this_thread::get_id());
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(sessionCount(), 0);
}

TEST_F(SessionLifecycle, EventsQueuedBeforeADestroyAreNotDeliveredAfterIt)
{
  startContext(true);
  korClient_opaqueSession_pt s = create({});
  ASSERT_NE(s, nullptr) << lastError();
  _korClient_session_pt s_p = record(s);
  // Keeps the context thread occupied, so that the five events stay in the queue until release().
  BusyContextThread busy(context_);
  for (int i = 0; i < 5; i++) _korClient_sendSessionEvent(s_p, KORCLIENT_SESSION_EVENT_CAN_SEND, 0, "queued", nullptr);
  // A second copy of the handle, because the other thread changes s while this one is polling.
  korClient_opaqueSession_pt h = s;
  // Runs on a thread of its own, because the destroy needs the context thread, which is still
  // held. s is captured by reference and must not be read here until get() has returned.
  auto destroyed = std::async(std::launch::async, [&s] { return korClient_session_destroy(&s); });
  /* the application's handle goes stale before the teardown is queued */
  EXPECT_TRUE(waitUntil([h] { return _korClient_handle_resolve<_korClient_session_t>(h) == nullptr; }));
  // Released only after the handle is seen to be stale; earlier, the queued events could still
  // have found their session and been delivered.
  busy.release();
  EXPECT_EQ(destroyed.get(), KORCLIENT_OK);
  size_t seen = events_.events().size();
  /* whatever ran before the destroy ran; nothing more arrives */
  GenericCall flush{[] { return KORCLIENT_OK; }};
  EXPECT_EQ(postGeneric(context_, &flush, true), KORCLIENT_OK);
  EXPECT_EQ(events_.events().size(), seen);
  EXPECT_EQ(seen, 0u); /* their handle went stale before they ran */
}

TEST_F(SessionLifecycle, AChildsCountersGoToItsParentAndDestroyingTheParentTakesTheChildren)
{
  korClient_opaqueSession_pt s = create({"SESSION_HOST", "127.0.0.1:1;127.0.0.1:2"});
  ASSERT_NE(s, nullptr) << lastError();
  _korClient_session_pt s_p = record(s);
  // The head of the chain is the newest child; the older one has to survive its destruction.
  _korClient_session_pt c1_p = s_p->nextChild_p;
  ASSERT_NE(c1_p, nullptr);
  // Two different numbers in two different tables, written straight into the child, so that a
  // mix-up of receive and send counters would show in the parent.
  c1_p->rxStats[KORCLIENT_STATS_RX_DIRECT_MSGS] = 7;
  c1_p->txStats[KORCLIENT_STATS_TX_CTL_MSGS] = 3;
  // Destroying a child through its own handle has to unlink it from the parent and add its
  // counters there before its record goes.
  korClient_opaqueSession_pt c1 = c1_p->opaqueSession_p;
  EXPECT_EQ(korClient_session_destroy(&c1), KORCLIENT_OK);
  EXPECT_EQ(s_p->rxStats[KORCLIENT_STATS_RX_DIRECT_MSGS], 7u);
  EXPECT_EQ(s_p->txStats[KORCLIENT_STATS_TX_CTL_MSGS], 3u);
  ASSERT_NE(s_p->nextChild_p, nullptr);
  EXPECT_EQ(s_p->nextChild_p->nextChild_p, nullptr);
  // The parent and the remaining child.
  EXPECT_EQ(sessionCount(), 2);
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
  EXPECT_EQ(sessionCount(), 0);
  EXPECT_EQ(context()->sessionInfo.numSessions, 0);
}

TEST_F(SessionLifecycle, BytesSendsAcceptedThatCannotBeWrittenAreReportedNotDroppedSilently)
{
  LogCapture log;
  korClient_opaqueSession_pt s = create({});
  ASSERT_NE(s, nullptr) << lastError();
  // Copied because the record is gone when the second message is checked.
  std::string name = record(s)->debugName_a;
  record(s)->pubData.txData.bytesInBuf = 123; /* what the send path still buffers */
  EXPECT_EQ(_korClient_doSessionDisconnect(record(s)), KORCLIENT_OK);
  EXPECT_EQ(log.levelOf("Session '" + name +
                        "' disconnected with 123 bytes of accepted messages not written; they "
                        "are discarded"),
            KORCLIENT_LOG_WARNING);
  // A different number from the first, so the two warnings cannot be confused. Just the counter is
  // set; there are no buffered bytes behind it.
  record(s)->pubData.txData.bytesInBuf = 45;
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
  EXPECT_EQ(log.levelOf("Session '" + name +
                        "' destroyed with 45 bytes of accepted messages not written; they are "
                        "discarded"),
            KORCLIENT_LOG_WARNING);
}

TEST_F(SessionLifecycle, ADisconnectDestroysAcceptedPeersAndDisconnectsOtherChildren)
{
  korClient_opaqueSession_pt s = create({"SESSION_HOST", "127.0.0.1:1;127.0.0.1:2"});
  ASSERT_NE(s, nullptr) << lastError();
  _korClient_session_pt s_p = record(s);
  // The newest child is turned into an accepted peer simply by setting its destroyOnFailure flag,
  // without a real connection.
  _korClient_session_pt peer_p = s_p->nextChild_p;
  peer_p->destroyOnFailure = true;
  // Non-zero counts are planted so that the zeros expected later show a reset and not a starting
  // value.
  s_p->childEstablishedCount = 2;
  s_p->childEstablishingCount = 1;
  s_p->IPCEstablishedCount = 1;
  EXPECT_EQ(_korClient_doSessionDisconnect(s_p), KORCLIENT_OK);
  ASSERT_NE(s_p->nextChild_p, nullptr);
  // peer_p is only compared here; its record has been destroyed and must not be read.
  EXPECT_NE(s_p->nextChild_p, peer_p);
  EXPECT_EQ(s_p->nextChild_p->nextChild_p, nullptr);
  EXPECT_EQ(s_p->childEstablishedCount, 0u);
  // The other child is still in the chain, now alone: a disconnect keeps configured children, so
  // the session can use them again.
  EXPECT_EQ(s_p->childEstablishingCount, 0u);
  EXPECT_EQ(s_p->IPCEstablishedCount, 0u);
  EXPECT_EQ(s_p->sessionState, _KORCLIENT_SESSION_STATE_IDLE);
  // The disconnect also marks the connect as finished, with the session back in its idle state.
  EXPECT_TRUE(s_p->connectDone);
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
  EXPECT_EQ(sessionCount(), 0);
}

TEST_F(SessionLifecycle, AContextDestroyTakesItsSessionsAndTheirChildren)
{
  startContext(true);
  for (int i = 0; i < 3; i++) {
    // The returned handles are dropped on purpose, which leaves the context as the sole owner that
    // can release these sessions.
    ASSERT_NE(create({"SESSION_HOST", "127.0.0.1:1;127.0.0.1:2"}), nullptr) << lastError();
  }
  // Three sessions, each with a parent and two children, make nine records.
  EXPECT_EQ(sessionCount(), 9);
  EXPECT_EQ(korClient_context_destroy(&context_), KORCLIENT_OK);
  EXPECT_EQ(context_, nullptr);
}

} // namespace

namespace {

/* A listening socket of the test's own on loopback, and a client connected to it. */
struct LoopbackPeer {
  // -1 means no descriptor yet. Both sockets belong to this object, which closes them in its
  // destructor.
  int listenFd = -1;
  int clientFd = -1;
  LoopbackPeer()
  {
    listenFd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    // The port stays 0, so the system picks a free one. getsockname then reads it back into the
    // same address, which the client uses to connect.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    EXPECT_EQ(bind(listenFd, (struct sockaddr *)&a, sizeof(a)), 0);
    EXPECT_EQ(listen(listenFd, 4), 0);
    EXPECT_EQ(getsockname(listenFd, (struct sockaddr *)&a, &len), 0);
    clientFd = socket(AF_INET, SOCK_STREAM, 0);
    // Completes without an accept, because the kernel puts the connection in the listen backlog.
    // One thread can therefore set up both ends, and the accept in the test finds a client
    // waiting.
    EXPECT_EQ(connect(clientFd, (struct sockaddr *)&a, sizeof(a)), 0);
  }
  ~LoopbackPeer()
  {
    close(clientFd);
    close(listenFd);
  }
  /* True when the client sees the end of the stream (bounded wait). */
  bool clientSeesEnd()
  {
    // Waits at most 5 seconds, so a session that keeps its end open fails the check instead of
    // hanging the read.
    struct pollfd p = {clientFd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return false;
    char c;
    // True for an orderly end only: received data returns 1 and a reset connection returns -1, and
    // both count as false.
    return read(clientFd, &c, 1) == 0;
  }
};

TEST_F(SessionLifecycle, AnAcceptedPeerGetsAChildOfItsOwnWaitingForItsLogin)
{
  korClient_opaqueSession_pt s = create({"SESSION_HOST", "listen://127.0.0.1:55998"});
  ASSERT_NE(s, nullptr) << lastError();
  // A listening list with multipoint on lives in a child, so the accept has to be run on that
  // child and not on the parent.
  _korClient_session_pt listener_p = record(s)->nextChild_p;
  ASSERT_NE(listener_p, nullptr);
  LoopbackPeer peer;
  // Calls the accept path directly with the test's own listening socket, so the port in the host
  // text plays no part in reaching the client.
  ASSERT_EQ(_korClient_listenFdCallbackImpl(listener_p, peer.listenFd), 0) << lastError();
  _korClient_session_pt peer_p = record(s)->nextChild_p; /* the newest child */
  ASSERT_NE(peer_p, listener_p);
  EXPECT_TRUE(peer_p->destroyOnFailure);
  EXPECT_EQ(peer_p->parent_p, record(s));
  // The accepted child has no host to connect to, yet its first entry is filled with a description
  // of the remote end, and the current host index points at it.
  EXPECT_EQ(peer_p->connectProps.numHosts, 0);
  EXPECT_EQ(peer_p->curHost, 0);
  EXPECT_EQ(std::string(peer_p->connectProps.connectAddr_a[0].host_p), "client - 127.0.0.1");
  EXPECT_EQ(peer_p->pubData.state, _KORCLIENT_CHANNEL_STATE_WAIT_FOR_LOGIN);
  // The accepted socket now belongs to the child. The timer checked next shows that a time limit
  // is running while the login is awaited.
  EXPECT_GE(peer_p->pubData.transDataSocket.fd, 0);
  EXPECT_NE(peer_p->connectTimerId, KORCLIENT_CONTEXT_TIMER_ID_INVALID);
  EXPECT_EQ(peer_p->sessionState, _KORCLIENT_SESSION_STATE_CONNECT);
  /* the listening child's own entry is untouched */
  EXPECT_EQ(std::string(listener_p->connectProps.connectAddr_a[0].host_p), "listen://127.0.0.1:55998");
  /* its up event names the remote end */
  _korClient_sendSessionUpEvent(peer_p, _KORCLIENT_SESSION_STATE_CONNECT);
  // An assertion that stops the test, because the next line reads the first event.
  ASSERT_EQ(events_.events().size(), 1u);
  // rfind with position 0 looks at the start alone, so this tests that the text begins with
  // "remote ".
  EXPECT_EQ(events_.events()[0].info.rfind("remote ", 0), 0u) << events_.events()[0].info;
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
  // Destroying the parent has to close the accepted socket held by the child, which the client
  // notices as the end of its stream.
  EXPECT_TRUE(peer.clientSeesEnd());
  EXPECT_EQ(sessionCount(), 0);
}

TEST_F(SessionLifecycle, WithoutMultipointTheListeningSessionServesItsFirstPeerItself)
{
  korClient_opaqueSession_pt s = create({"SESSION_HOST", "listen://127.0.0.1:55997", "SESSION_MULTIPOINT", "0"});
  ASSERT_NE(s, nullptr) << lastError();
  _korClient_session_pt s_p = record(s);
  LoopbackPeer peer;
  ASSERT_EQ(_korClient_listenFdCallbackImpl(s_p, peer.listenFd), 0) << lastError();
  // With multipoint off no child is made: the accepted socket and the wait for the login go to the
  // listening session's own publisher channel.
  EXPECT_EQ(s_p->nextChild_p, nullptr);
  EXPECT_EQ(s_p->pubData.state, _KORCLIENT_CHANNEL_STATE_WAIT_FOR_LOGIN);
  EXPECT_GE(s_p->pubData.transDataSocket.fd, 0);
  // Unlike the child of an accepted peer above, the session keeps its listening text here and is
  // not relabelled with the client's address.
  EXPECT_EQ(std::string(s_p->connectProps.connectAddr_a[0].host_p), "listen://127.0.0.1:55997");
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
  EXPECT_TRUE(peer.clientSeesEnd());
}

} // namespace
