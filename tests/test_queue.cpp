/*
 * The blocking event queue (order, recycling of event records, waits, the enqueue plug-in,
 * flush and destroy) and the message-dispatcher thread body.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "_korClientMessageDispatcher.h"
#include "_korClientMsg.h"
#include "_korClientQueue.h"
#include "condfsm_test_util.h"
#include "runtime_test_util.h"

namespace {

// Exercises the event queue directly through the QueueTest fixture, then through a dispatcher
// thread that serves such a queue. Events are built here: the whole record is zeroed first,
// because sameEvent compares raw bytes, and the two pointers go into the union member that the
// opcode selects; other opcodes ignore them. Tests of blocking run a consumer thread and wait
// until the queue counts one waiter before they enqueue or destroy, so that the blocked path is
// really taken. Messages are tracked by handle, which resolves to null once the message is freed.
_korClient_event_t makeEvent(_korClient_queueEventOpcode_t opcode, void *p1 = nullptr, void *p2 = nullptr)
{
  _korClient_event_t e;
  memset((void *)&e, 0, sizeof(e));
  e.opcode = opcode;
  switch (opcode) {
    case _KORCLIENT_QUEUE_EVENT_SESSION_MSG_DISPATCH:
      e.u.sessionMsgDispatch.session_p = p1;
      e.u.sessionMsgDispatch.msg_p = (struct _korClient_msg *)p2;
      break;
    case _KORCLIENT_QUEUE_EVENT_FLOW_MSG_DISPATCH:
      e.u.flowMsgDispatch.flow_p = p1;
      e.u.flowMsgDispatch.msg_p = (struct _korClient_msg *)p2;
      break;
    case _KORCLIENT_QUEUE_EVENT_DISPATCHER_FLOW_DESTROY:
      e.u.dispatcherFlowDestroy.flow_p = (struct _korClient_flowFsm *)p1;
      break;
    case _KORCLIENT_QUEUE_EVENT_INVOKE_USER_CALLBACK:
      e.u.invokeUserCallback.transactedSession_p = p1;
      e.u.invokeUserCallback.user_p = p2;
      break;
    default:
      break;
  }
  return e;
}

// Compares unused union bytes too, so both sides should come from makeEvent or be copies of such
// an event.
bool sameEvent(const _korClient_event_t &a, const _korClient_event_t &b)
{
  return memcmp(&a, &b, sizeof(a)) == 0;
}

// lib_ is constructed before SetUp and destroyed after TearDown, so the queue is created and
// destroyed while the library scope exists.
class QueueTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_EQ(lib_.rc(), KORCLIENT_OK);
    ASSERT_EQ(_korClient_queue_create(&queue_), KORCLIENT_OK);
    ASSERT_NE(queue_, nullptr);
  }
  // Some tests leave events behind, so this also destroys queues that are not empty.
  void TearDown() override
  {
    EXPECT_EQ(_korClient_queue_destroy(&queue_), KORCLIENT_OK);
    EXPECT_EQ(queue_, nullptr);
  }
  // Reads the count under the queue's mutex, as other threads may be changing it.
  int32_t size()
  {
    _KORCLIENT_MUTEX_GUARD(&queue_->mutex);
    return queue_->queueSize;
  }
  // One waiter means that the consumer has registered on the condition, not that it is asleep: in
  // the global-mutex test the count reaches 1 while the consumer cannot yet finish its blocking
  // test. Taking the queue's mutex here also means this call hangs if the consumer keeps it.
  int waiters()
  {
    _KORCLIENT_MUTEX_GUARD(&queue_->mutex);
    return queue_->cond.numWaiters;
  }
  /* A message with a handle; its record goes into events. */
  korClient_opaqueMsg_pt newMsg()
  {
    korClient_opaqueMsg_pt msg_p = nullptr;
    EXPECT_EQ(korClient_msg_alloc(&msg_p), KORCLIENT_OK);
    return msg_p;
  }
  static const korClient_errorInfo_t &lastError() { return *korClient_getLastErrorInfo(); }

  LibraryScope lib_{KORCLIENT_LOG_INFO};
  _korClient_queue_pt queue_ = nullptr;
};

TEST_F(QueueTest, EventsLeaveInOrderAsCopiesAndRecordsAreRecycled)
{
  // Only the addresses of these variables are used, as distinct pointer values.
  int a, b, c;
  std::vector<_korClient_event_t> sent = {
    makeEvent(_KORCLIENT_QUEUE_EVENT_WAKEUP),
    makeEvent(_KORCLIENT_QUEUE_EVENT_FLOW_MSG_DISPATCH, &a, &b),
    makeEvent(_KORCLIENT_QUEUE_EVENT_INVOKE_USER_CALLBACK, &b, &c),
    makeEvent(_KORCLIENT_QUEUE_EVENT_DISPATCHER_FLOW_DESTROY, &c),
    makeEvent(_KORCLIENT_QUEUE_EVENT_SHUTDOWN),
  };
  // The loop variable is a copy, so overwriting it after the enqueue leaves the expected values in
  // sent intact.
  for (_korClient_event_t e : sent) {
    ASSERT_EQ(_korClient_queue_enqueue(queue_, &e), KORCLIENT_OK);
    memset((void *)&e, 0xee, sizeof(e)); /* the queue keeps its own copy */
  }
  EXPECT_EQ(size(), (int32_t)sent.size());
  _korClient_event_t first;
  // Peek must not remove the event: the first dequeue below still has to return sent[0].
  ASSERT_EQ(_korClient_queue_peek(queue_, &first), KORCLIENT_OK);
  EXPECT_TRUE(sameEvent(first, sent[0]));
  for (const _korClient_event_t &expected : sent) {
    _korClient_event_t got;
    ASSERT_EQ(_korClient_queue_dequeue(queue_, &got, 0), KORCLIENT_OK);
    EXPECT_TRUE(sameEvent(got, expected));
  }
  EXPECT_EQ(size(), 0);
  _korClient_event_t none;
  EXPECT_EQ(_korClient_queue_peek(queue_, &none), KORCLIENT_NOT_FOUND);

  /* The record of the last event dequeued is the one the next enqueue uses. */
  uintptr_t recycled = _korClient_globalInfo_g.freeQueueEventList.head;
  // The free list is last in, first out, and the queue is empty here, so the new event's record
  // becomes head_p and can be compared with the old list head.
  ASSERT_NE(recycled, 0u);
  _korClient_event_t e = makeEvent(_KORCLIENT_QUEUE_EVENT_WAKEUP);
  ASSERT_EQ(_korClient_queue_enqueue(queue_, &e), KORCLIENT_OK);
  EXPECT_EQ((uintptr_t)queue_->head_p, recycled);
}

TEST_F(QueueTest, DequeueFromAnEmptyQueue)
{
  LogCapture log;
  _korClient_event_t e;
  // A non-zero pattern makes the clearing visible. A cleared event has the same bytes as a WAKEUP
  // event, so a caller must go by the return code and not by the opcode.
  memset((void *)&e, 0x55, sizeof(e));
  EXPECT_EQ(_korClient_queue_dequeue(queue_, &e, 0), KORCLIENT_NOT_FOUND);
  EXPECT_TRUE(sameEvent(e, makeEvent(_KORCLIENT_QUEUE_EVENT_WAKEUP))); /* cleared */

  // A timeout of 0 reports NOT_FOUND without waiting, while a positive one that expires reports
  // WOULD_BLOCK with the TIMEOUT subcode and logs the same text at info level.
  EXPECT_EQ(_korClient_queue_dequeue(queue_, &e, 30), KORCLIENT_WOULD_BLOCK);
  EXPECT_EQ(lastError().subCode, KORCLIENT_SUBCODE_TIMEOUT);
  std::string text = "_korClient_queue_dequeue for queue " + std::to_string(queue_->queueNum) +
                     ", timed out waiting for queue not empty";
  EXPECT_STREQ(lastError().errorStr, text.c_str());
  EXPECT_EQ(log.levelOf(text), (int)KORCLIENT_LOG_INFO);
  // A waiter that times out must take itself off the count, or later tests of the count would see
  // a consumer that is gone.
  EXPECT_EQ(waiters(), 0);
}

TEST_F(QueueTest, BlockedDequeueGetsTheNextEvent)
{
  int marker;
  std::atomic<bool> got{false};
  std::thread consumer([&] {
    _korClient_event_t e;
    // A timeout of -1 waits without limit. The event is checked on the consumer thread, and the
    // result is read after the join.
    got = _korClient_queue_dequeue(queue_, &e, -1) == KORCLIENT_OK &&
          e.opcode == _KORCLIENT_QUEUE_EVENT_DISPATCHER_FLOW_DESTROY &&
          e.u.dispatcherFlowDestroy.flow_p == (struct _korClient_flowFsm *)&marker;
  });
  // Without this wait the event could be queued first, and the dequeue would return it without
  // ever blocking.
  ASSERT_TRUE(eventually([&] { return waiters() == 1; }));
  _korClient_event_t e = makeEvent(_KORCLIENT_QUEUE_EVENT_DISPATCHER_FLOW_DESTROY, &marker);
  ASSERT_EQ(_korClient_queue_enqueue(queue_, &e), KORCLIENT_OK);
  consumer.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(size(), 0);
}

/* A thread that holds the global mutex may enqueue while a consumer is about to block: the
 * consumer's blocking test (which takes the global mutex) must not hold the queue's. */
TEST_F(QueueTest, EnqueueUnderTheGlobalMutexDoesNotDeadlockWithABlockingDequeue)
{
  std::atomic<bool> got{false};
  // Taken before the consumer starts and held until the enqueue has returned, so the consumer
  // cannot complete its blocking test in between.
  _KORCLIENT_MUTEX_LOCK(&_korClient_globalInfo_g.globalInfoMutex);
  std::thread consumer([&] {
    _korClient_event_t e;
    got = _korClient_queue_dequeue(queue_, &e, 10000) == KORCLIENT_OK;
  });
  // This already needs the queue's mutex, as does the enqueue below; either would hang if the
  // consumer kept that mutex while waiting for the global one.
  ASSERT_TRUE(eventually([&] { return waiters() == 1; }));
  _korClient_event_t e = makeEvent(_KORCLIENT_QUEUE_EVENT_WAKEUP);
  EXPECT_EQ(_korClient_queue_enqueue(queue_, &e), KORCLIENT_OK);
  // Must come before the join, since the consumer needs the global mutex to finish.
  _KORCLIENT_MUTEX_UNLOCK(&_korClient_globalInfo_g.globalInfoMutex);
  consumer.join();
  EXPECT_TRUE(got.load());
}

// Uses a queue of its own, as the fixture's TearDown expects to destroy queue_ itself.
TEST_F(QueueTest, DestroyFailsABlockedDequeue)
{
  std::atomic<korClient_returnCode_t> rc{KORCLIENT_OK};
  std::atomic<int> subCode{0};
  _korClient_queue_pt queue_p = nullptr;
  ASSERT_EQ(_korClient_queue_create(&queue_p), KORCLIENT_OK);
  std::thread consumer([&] {
    _korClient_event_t e;
    rc = _korClient_queue_dequeue(queue_p, &e, -1);
    // Read on the thread whose dequeue failed, right after the call.
    subCode = lastError().subCode;
  });
  // The lambda captures queue_p by reference and destroy sets it to null. Waiting for the waiter
  // ensures that the consumer has already passed the pointer on.
  ASSERT_TRUE(eventually([&] {
    _KORCLIENT_MUTEX_GUARD(&queue_p->mutex);
    return queue_p->cond.numWaiters == 1;
  }));
  EXPECT_EQ(_korClient_queue_destroy(&queue_p), KORCLIENT_OK);
  EXPECT_EQ(queue_p, nullptr);
  consumer.join();
  EXPECT_EQ(rc.load(), KORCLIENT_FAIL);
  EXPECT_EQ(subCode.load(), KORCLIENT_SUBCODE_OBJECT_DESTROYED);
}

// Links a zeroed context carrying this thread's id into the global list, which makes the calling
// thread count as a context thread.
TEST_F(QueueTest, RefusesToBlockOnAContextThreadButServesItWithoutWaiting)
{
  _korClient_context_t *context_p = (_korClient_context_t *)calloc(1, sizeof(_korClient_context_t));
  context_p->contextThread.threadId.store(pthread_self());
  {
    // The list belongs to the global mutex. The inner scope releases it before the dequeue, whose
    // blocking test takes the same mutex.
    _KORCLIENT_MUTEX_GUARD(&_korClient_globalInfo_g.globalInfoMutex);
    _korClient_list_pushHead(&_korClient_globalInfo_g.contextInfo.contexts, &context_p->link);
  }
  _korClient_event_t e;
  EXPECT_EQ(_korClient_queue_dequeue(queue_, &e, -1), KORCLIENT_FAIL); /* at once */
  EXPECT_EQ(lastError().subCode, KORCLIENT_SUBCODE_CANNOT_BLOCK_IN_CONTEXT);
  EXPECT_EQ(waiters(), 0);
  // A timeout of 0 cannot block, so it is answered normally even on a context thread.
  EXPECT_EQ(_korClient_queue_dequeue(queue_, &e, 0), KORCLIENT_NOT_FOUND);
  _korClient_event_t wake = makeEvent(_KORCLIENT_QUEUE_EVENT_WAKEUP);
  ASSERT_EQ(_korClient_queue_enqueue(queue_, &wake), KORCLIENT_OK);
  // With an event already queued, even an unlimited timeout succeeds: the refusal applies just
  // when the call would have to wait.
  EXPECT_EQ(_korClient_queue_dequeue(queue_, &e, -1), KORCLIENT_OK);
  {
    // Unlinked before the free, or the global list would keep a pointer to freed memory.
    _KORCLIENT_MUTEX_GUARD(&_korClient_globalInfo_g.globalInfoMutex);
    _korClient_list_remove(&_korClient_globalInfo_g.contextInfo.contexts, &context_p->link);
  }
  free(context_p);
}

// The test sets answer to steer the plug-in and reads the other fields; last holds nothing useful
// until calls is above zero.
struct PlugInSeen {
  int calls = 0;
  _korClient_event_t last;
  _korClient_queuePlugIn_returnCode_t answer = KORCLIENT_QUEUE_PLUGIN_OK;
};

// Copies the event, so the test can compare it after the enqueue has returned.
_korClient_queuePlugIn_returnCode_t recordingPlugIn(_korClient_event_pt event_p, void *user_p)
{
  PlugInSeen *seen_p = (PlugInSeen *)user_p;
  seen_p->calls++;
  seen_p->last = *event_p;
  return seen_p->answer;
}

TEST_F(QueueTest, PlugInMayTakeOrPassEachEvent)
{
  int marker;
  PlugInSeen seen;
  ASSERT_EQ(_korClient_queue_setPlugIn(queue_, recordingPlugIn, &seen), KORCLIENT_OK);
  _korClient_event_t e = makeEvent(_KORCLIENT_QUEUE_EVENT_INVOKE_USER_CALLBACK, &marker);

  // The enqueue still returns OK when the plug-in takes the event, so the caller cannot tell from
  // the result that nothing was queued.
  seen.answer = KORCLIENT_QUEUE_PLUGIN_NO_ENQUEUE;
  EXPECT_EQ(_korClient_queue_enqueue(queue_, &e), KORCLIENT_OK);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_TRUE(sameEvent(seen.last, e));
  EXPECT_EQ(size(), 0);

  seen.answer = KORCLIENT_QUEUE_PLUGIN_OK;
  EXPECT_EQ(_korClient_queue_enqueue(queue_, &e), KORCLIENT_OK);
  EXPECT_EQ(size(), 1);

  /* The stub refuses everything from now on; the user pointer stays. */
  ASSERT_EQ(_korClient_queue_stubPlugIn(queue_), KORCLIENT_OK);
  // The size stays at the one event passed before, and seen.calls stays at 2, which shows that the
  // stub replaced the recording function.
  EXPECT_EQ(_korClient_queue_enqueue(queue_, &e), KORCLIENT_OK);
  EXPECT_EQ(size(), 1);
  EXPECT_EQ(queue_->user_p, &seen);
  EXPECT_EQ(seen.calls, 2);
}

TEST_F(QueueTest, NullArgumentsAreRefused)
{
  _korClient_event_t e = makeEvent(_KORCLIENT_QUEUE_EVENT_WAKEUP);
  _korClient_queue_pt q = queue_;
  struct Row {
    // Wrapping the call delays it until the loop has reset the last error.
    std::function<korClient_returnCode_t()> call;
    const char *text;
  };
  const Row rows[] = {
    {[] { return _korClient_queue_create(nullptr); }, "Null queue reference in korClient_queue_create"},
    {[&] { return _korClient_queue_enqueue(nullptr, &e); }, "Null reference in korClient_queue_enqueue"},
    {[&] { return _korClient_queue_enqueue(q, nullptr); }, "Null reference in korClient_queue_enqueue"},
    {[&] { return _korClient_queue_dequeue(nullptr, &e, 0); }, "Null reference in korClient_queue_dequeue"},
    {[&] { return _korClient_queue_peek(q, nullptr); }, "Null reference in korClient_queue_peek"},
    {[] { return _korClient_queue_flush(nullptr); }, "Null queue reference in korClient_queue_flush"},
    {[] { return _korClient_queue_destroy(nullptr); }, "Null queue reference in korClient_queue_destroy"},
    {[] { return _korClient_queue_setPlugIn(nullptr, nullptr, nullptr); },
     "Null queue reference in _korClient_queue_setPlugIn"},
    {[] { return _korClient_queue_stubPlugIn(nullptr); }, "Null queue reference in _korClient_queue_stubPlugIn"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text);
    // Some rows share a text, so without the reset an error left by the previous row could satisfy
    // the checks.
    korClient_resetLastErrorInfo();
    EXPECT_EQ(row.call(), KORCLIENT_FAIL);
    EXPECT_EQ(lastError().subCode, KORCLIENT_SUBCODE_PARAM_NULL_PTR);
    EXPECT_STREQ(lastError().errorStr, row.text);
  }
  // A null reference is an error, but a valid reference to a null queue pointer is accepted as
  // nothing to destroy.
  _korClient_queue_pt none = nullptr;
  EXPECT_EQ(_korClient_queue_destroy(&none), KORCLIENT_OK);
}

// Queued messages belong to the queue, so flushing frees them. A flow destroy or user callback
// that gets dropped is work that will not happen and is logged as a warning, whereas a dropped
// shutdown is logged at info level.
TEST_F(QueueTest, FlushFreesQueuedMessagesAndReportsWorkThatNeverRuns)
{
  korClient_opaqueMsg_pt sessionMsg = newMsg();
  korClient_opaqueMsg_pt flowMsg = newMsg();
  _korClient_msg_pt bareMsg_p = nullptr; /* a record without a handle */
  ASSERT_EQ(_korClient_msg_alloc(&bareMsg_p), KORCLIENT_OK);
  int flow;
  std::vector<_korClient_event_t> events = {
    makeEvent(_KORCLIENT_QUEUE_EVENT_SESSION_MSG_DISPATCH, nullptr, _korClient_msg_resolve(sessionMsg)),
    makeEvent(_KORCLIENT_QUEUE_EVENT_FLOW_MSG_DISPATCH, nullptr, _korClient_msg_resolve(flowMsg)),
    makeEvent(_KORCLIENT_QUEUE_EVENT_FLOW_MSG_DISPATCH, nullptr, bareMsg_p),
    makeEvent(_KORCLIENT_QUEUE_EVENT_DISPATCHER_FLOW_DESTROY, &flow),
    makeEvent(_KORCLIENT_QUEUE_EVENT_INVOKE_USER_CALLBACK),
    makeEvent(_KORCLIENT_QUEUE_EVENT_SHUTDOWN),
  };
  for (_korClient_event_t &e : events) {
    ASSERT_EQ(_korClient_queue_enqueue(queue_, &e), KORCLIENT_OK);
  }
  // Starts after the enqueues, so the levels looked up below come from the flush.
  LogCapture log;
  EXPECT_EQ(_korClient_queue_flush(queue_), KORCLIENT_OK);
  EXPECT_EQ(size(), 0);
  EXPECT_EQ(queue_->head_p, nullptr);
  // A handle that no longer resolves is the proof that its message was freed; the bare record has
  // no handle to check this way.
  EXPECT_EQ(_korClient_msg_resolve(sessionMsg), nullptr);
  EXPECT_EQ(_korClient_msg_resolve(flowMsg), nullptr);
  std::string queueNum = std::to_string(queue_->queueNum);
  EXPECT_EQ(log.levelOf("_korClient_queue_flush: dropped '_KORCLIENT_QUEUE_EVENT_DISPATCHER_FLOW_DESTROY' from queue " +
                        queueNum),
            (int)KORCLIENT_LOG_WARNING);
  EXPECT_EQ(
    log.levelOf("_korClient_queue_flush: dropped '_KORCLIENT_QUEUE_EVENT_INVOKE_USER_CALLBACK' from queue " + queueNum),
    (int)KORCLIENT_LOG_WARNING);
  EXPECT_EQ(log.levelOf("_korClient_queue_flush: flushed '_KORCLIENT_QUEUE_EVENT_SHUTDOWN' from queue"),
            (int)KORCLIENT_LOG_INFO);
}

// Holds copies, so they stay valid whatever the queue does with its records after the handler
// returns.
struct Flushed {
  std::vector<_korClient_event_t> events;
};

void collectFlushed(_korClient_event_pt event_p, void *user_p)
{
  ((Flushed *)user_p)->events.push_back(*event_p);
}

// With a handler set, the flush passes each event on in queue order and leaves the messages alone;
// ownership moves to the handler, so the test frees the message itself.
TEST_F(QueueTest, FlushHandlerTakesOverEveryEvent)
{
  korClient_opaqueMsg_pt msg = newMsg();
  Flushed flushed;
  ASSERT_EQ(_korClient_queue_setFlushHandler(queue_, collectFlushed, &flushed), KORCLIENT_OK);
  int flow;
  std::vector<_korClient_event_t> events = {
    makeEvent(_KORCLIENT_QUEUE_EVENT_FLOW_MSG_DISPATCH, nullptr, _korClient_msg_resolve(msg)),
    makeEvent(_KORCLIENT_QUEUE_EVENT_DISPATCHER_FLOW_DESTROY, &flow),
  };
  for (_korClient_event_t &e : events) {
    ASSERT_EQ(_korClient_queue_enqueue(queue_, &e), KORCLIENT_OK);
  }
  EXPECT_EQ(_korClient_queue_flush(queue_), KORCLIENT_OK);
  ASSERT_EQ(flushed.events.size(), events.size());
  for (size_t i = 0; i < events.size(); i++) {
    EXPECT_TRUE(sameEvent(flushed.events[i], events[i]));
  }
  EXPECT_NE(_korClient_msg_resolve(msg), nullptr); /* the handler's to dispose of */
  EXPECT_EQ(korClient_msg_free(&msg), KORCLIENT_OK);
}

// Destroying a queue disposes of what is still in it, just as a flush does. The two queues that
// exist at the same time must also have different numbers, since log texts identify a queue by its
// number.
TEST_F(QueueTest, DestroyFreesQueuedMessages)
{
  _korClient_queue_pt queue_p = nullptr;
  ASSERT_EQ(_korClient_queue_create(&queue_p), KORCLIENT_OK);
  EXPECT_NE(queue_p->queueNum, queue_->queueNum);
  korClient_opaqueMsg_pt msg = newMsg();
  _korClient_event_t e = makeEvent(_KORCLIENT_QUEUE_EVENT_SESSION_MSG_DISPATCH, nullptr, _korClient_msg_resolve(msg));
  ASSERT_EQ(_korClient_queue_enqueue(queue_p, &e), KORCLIENT_OK);
  EXPECT_EQ(_korClient_queue_destroy(&queue_p), KORCLIENT_OK);
  EXPECT_EQ(_korClient_msg_resolve(msg), nullptr);
}

/* ---- the message-dispatcher thread ---- */

struct HookCalls {
  std::atomic<int> attach{0};
  std::atomic<int> detach{0};
};
// Global because the hooks are registered with a null user pointer. The counters are atomic
// because the dispatcher thread updates them and the test thread reads them.
HookCalls hookCalls;

korClient_returnCode_t onAttach(void *)
{
  hookCalls.attach++;
  return KORCLIENT_OK;
}
korClient_returnCode_t onDetach(void *)
{
  hookCalls.detach++;
  return KORCLIENT_OK;
}

// The fields are atomic because the callback fills them on the dispatcher thread while the test
// polls.
struct CallbackSeen {
  std::atomic<int> calls{0};
  std::atomic<pthread_t> thread{0};
  std::atomic<korClient_opaqueTransactedSession_pt> handle{nullptr};
};

void userCallback(korClient_opaqueTransactedSession_pt handle_p, void *user_p)
{
  CallbackSeen *seen_p = (CallbackSeen *)user_p;
  seen_p->thread = pthread_self();
  seen_p->handle = handle_p;
  // Incremented last: once the test sees calls at 1, the thread and handle are already stored.
  seen_p->calls++;
}

TEST(MessageDispatcherTest, ThreadRunsQueuedCallbacksBetweenItsHooksUntilShutdown)
{
  korClient_globalCallbacks_t hooks = {{onAttach, nullptr}, {onDetach, nullptr}};
  // The counters outlive the test, so a repeated run in the same process would otherwise start
  // with old counts.
  hookCalls.attach = 0;
  hookCalls.detach = 0;
  ASSERT_EQ(korClient_initializeExt(KORCLIENT_LOG_INFO, nullptr, &hooks), KORCLIENT_OK);
  {
    // This scope ends the log capture before the library is cleaned up.
    LogCapture log;
    _korClient_messageDispatcher_pt dispatcher_p = nullptr;
    ASSERT_EQ(_korClient_messageDispatcher_create(&dispatcher_p, "Context Message Dispatcher"), KORCLIENT_OK);
    ASSERT_TRUE(eventually([&] { return log.contains("Entering internal dispatcher thread"); }));
    EXPECT_TRUE(log.contains(", for dispatcher 'Context Message Dispatcher'"));
    // Checked without polling: the attach hook has to run before the thread logs its entry line.
    EXPECT_EQ(hookCalls.attach.load(), 1);

    int transacted;
    // The callback receives this handle, not the address of the variable. The dispatcher must be
    // able to resolve it when the event is served, which is what the second half of the test takes
    // away.
    void *handle_p = _korClient_safePtr_alloc(&transacted, _TRANSACTION_PTR_TYPE);
    ASSERT_NE(handle_p, nullptr);
    CallbackSeen seen, stale;
    _korClient_event_t e = makeEvent(_KORCLIENT_QUEUE_EVENT_INVOKE_USER_CALLBACK, handle_p, &seen);
    // makeEvent leaves callback_p null, so it is set separately.
    e.u.invokeUserCallback.callback_p = userCallback;
    ASSERT_EQ(_korClient_queue_enqueue(dispatcher_p->queue_p, &e), KORCLIENT_OK);
    ASSERT_TRUE(eventually([&] { return seen.calls.load() == 1; }));
    EXPECT_EQ(seen.handle.load(), handle_p);
    EXPECT_FALSE(pthread_equal(seen.thread.load(), pthread_self()));

    /* A callback whose transacted session is gone is not run. */
    _korClient_safePtr_free(handle_p);
    // Reuses the event with the freed handle and a second record, so a wrongly run callback would
    // show in stale and not be mixed with the first call.
    e.u.invokeUserCallback.user_p = &stale;
    ASSERT_EQ(_korClient_queue_enqueue(dispatcher_p->queue_p, &e), KORCLIENT_OK);

    // Destroy has to wait for the thread to end: the detach count and the exit line are checked
    // right after it without polling, and seen and stale are locals that the thread must no longer
    // touch when the scope closes.
    EXPECT_EQ(_korClient_messageDispatcher_destroy(&dispatcher_p), KORCLIENT_OK);
    EXPECT_EQ(dispatcher_p, nullptr);
    EXPECT_EQ(stale.calls.load(), 0);
    EXPECT_EQ(hookCalls.detach.load(), 1);
    EXPECT_TRUE(log.contains("Exiting internal dispatcher thread"));
    EXPECT_TRUE(log.contains("_korClient_messageDispatcher_destroy done"));
  }
  EXPECT_EQ(korClient_cleanup(), KORCLIENT_OK);
}

} /* namespace */
