/*
 * Inter-thread commands through the posting helpers: every kind delivers its arguments, run at
 * once or queued to the context thread; stale handles make a command a logged no-op; a
 * confirmed sender is released by its own command alone, and at once when the serving thread
 * ends; the pipe's wake-up bytes are counted and all read.
 */
#include <sys/socket.h>
#include <unistd.h>

#include "_korClientSession.h"
#include "context_test_util.h"

std::atomic<int> HookCounts::attach{0};
std::atomic<int> HookCounts::detach{0};

namespace {

/* What the command's function saw. */
struct Seen {
  std::atomic<int> calls{0};
  void *object = nullptr;
  void *arg = nullptr;
  pthread_t thread = 0;
  void note(void *obj, void *a)
  {
    object = obj;
    arg = a;
    thread = pthread_self();
    calls++;
  }
};
Seen seen_s;

korClient_returnCode_t onSession(_korClient_session_pt s_p)
{
  seen_s.note(s_p, nullptr);
  return KORCLIENT_WOULD_BLOCK;
}
korClient_returnCode_t onArg(void *a_p)
{
  seen_s.note(nullptr, a_p);
  return KORCLIENT_WOULD_BLOCK;
}
korClient_returnCode_t onFlow(struct _korClient_flowFsm *f_p)
{
  seen_s.note(f_p, nullptr);
  return KORCLIENT_WOULD_BLOCK;
}
korClient_returnCode_t onTransactedSession(struct _korClient_transactedSession *t_p)
{
  seen_s.note(t_p, nullptr);
  return KORCLIENT_WOULD_BLOCK;
}

/* The session event callback: the text it got, and the last error it ran with. */
struct EventSeen {
  std::string text;
  const char *ptr = nullptr;
  korClient_opaqueSession_pt session = nullptr;
  korClient_subCode_t subCode = KORCLIENT_SUBCODE_OK;
  void *user = nullptr;
};
EventSeen event_s;
void onEvent(korClient_opaqueSession_pt s, korClient_session_eventCallbackInfo_pt info_p, void *user_p)
{
  event_s.text = info_p->info_p != nullptr ? info_p->info_p : "";
  event_s.ptr = info_p->info_p;
  event_s.session = s;
  event_s.user = user_p;
  event_s.subCode = korClient_getLastErrorInfo()->subCode;
  seen_s.note(nullptr, user_p);
}

/* Objects behind live handles of each kind. */
struct Objects {
  _korClient_session_t session{};
  int flow = 0, transacted = 0;
  korClient_opaqueSession_pt sessionH;
  korClient_opaqueFlow_pt flowH;
  korClient_opaqueTransactedSession_pt transactedH;
  Objects()
  {
    sessionH = _korClient_safePtr_alloc(&session, _SESSION_PTR_TYPE);
    session.opaqueSession_p = sessionH;
    flowH = _korClient_safePtr_alloc(&flow, _FLOW_PTR_TYPE);
    transactedH = _korClient_safePtr_alloc(&transacted, _TRANSACTION_PTR_TYPE);
  }
  ~Objects()
  {
    _korClient_safePtr_free(sessionH);
    _korClient_safePtr_free(flowH);
    _korClient_safePtr_free(transactedH);
  }
};

/* The calling thread's last error, as the failure commands carry it. */
korClient_errorInfo_t senderError()
{
  korClient_errorInfo_t e{};
  e.subCode = KORCLIENT_SUBCODE_COMMUNICATION_ERROR;
  snprintf(e.errorStr, sizeof(e.errorStr), "link lost");
  return e;
}

struct KindCase {
  const char *name;
  /* posts the command; returns its result */
  std::function<korClient_returnCode_t(_korClient_context_pt, Objects &, unsigned)> post;
  /* what the function saw: object and argument expected */
  std::function<void *(Objects &)> object;
  void *arg;
  korClient_returnCode_t rc; /* the function's result that comes back */
};

int argMark = 0;
char eventText[] = "session up";

const KindCase kKinds[] = {
  {"SESSION_FUNC",
   [](_korClient_context_pt c, Objects &o, unsigned f) {
     return _korClient_postSessionFuncCmd(c, o.sessionH, onSession, f, "test");
   },
   [](Objects &o) -> void * { return &o.session; }, nullptr, KORCLIENT_WOULD_BLOCK},
  {"CONTEXT_FUNC",
   [](_korClient_context_pt c, Objects &, unsigned f) {
     return _korClient_postContextFuncCmd(c, &argMark, onArg, f, "test");
   },
   [](Objects &) -> void * { return nullptr; }, &argMark, KORCLIENT_WOULD_BLOCK},
  {"FLOW_FUNC",
   [](_korClient_context_pt c, Objects &o, unsigned f) {
     return _korClient_postFlowFuncCmd(c, o.flowH, onFlow, f, "test");
   },
   [](Objects &o) -> void * { return &o.flow; }, nullptr, KORCLIENT_WOULD_BLOCK},
  {"CACHESESSION_FUNC",
   [](_korClient_context_pt c, Objects &, unsigned f) {
     return _korClient_postCacheSessionFuncCmd(c, &argMark, onArg, f, "test");
   },
   [](Objects &) -> void * { return nullptr; }, &argMark, KORCLIENT_WOULD_BLOCK},
  {"TRANSACTEDSESSION_FUNC",
   [](_korClient_context_pt c, Objects &o, unsigned f) {
     return _korClient_postTransactedSessionFuncCmd(c, o.transactedH, onTransactedSession, f, "test");
   },
   [](Objects &o) -> void * { return &o.transacted; }, nullptr, KORCLIENT_WOULD_BLOCK},
  {"GENERIC_FUNC",
   [](_korClient_context_pt c, Objects &, unsigned f) {
     return _korClient_postGenericFuncCmd(c, &argMark, onArg, f, "test");
   },
   [](Objects &) -> void * { return nullptr; }, &argMark, KORCLIENT_WOULD_BLOCK},
  {"SESSION_EVENTCALLBACK",
   [](_korClient_context_pt c, Objects &o, unsigned f) {
     korClient_session_eventCallbackInfo_t info{};
     info.sessionEvent = KORCLIENT_SESSION_EVENT_UP_NOTICE;
     info.info_p = eventText;
     korClient_errorInfo_t e = senderError();
     return _korClient_postSessionEventCallbackCmd(c, o.sessionH, &e, &info, onEvent, &argMark, f, "test");
   },
   [](Objects &) -> void * { return nullptr; }, &argMark, KORCLIENT_OK},
};

/* Each kind, on a context without a thread (runs on the caller) and queued to a context's own
 * thread (confirmed: its result comes back). */
TEST(CmdHelpers, EachKindDeliversItsArgumentsAtOnceOrQueued)
{
  CtxLibrary lib;
  for (bool ownThread : {false, true}) {
    korClient_opaqueContext_pt h = makeContext({"CONTEXT_CREATE_THREAD", ownThread ? "1" : "0"});
    ASSERT_NE(h, nullptr);
    _korClient_context_pt c_p = _korClient_context_fromHandle(h);
    pthread_t expected = ownThread ? c_p->contextThread.threadId.load() : pthread_self();
    Objects objects;
    for (const KindCase &k : kKinds) {
      SCOPED_TRACE(std::string(k.name) + (ownThread ? " queued" : " at once"));
      seen_s.calls = 0;
      event_s = EventSeen();
      EXPECT_EQ(k.post(c_p, objects, _KORCLIENT_CMD_CONFIRMED), k.rc);
      ASSERT_EQ(seen_s.calls.load(), 1);
      EXPECT_EQ(seen_s.object, k.object(objects));
      EXPECT_EQ(seen_s.arg, k.arg);
      EXPECT_TRUE(pthread_equal(seen_s.thread, expected));
    }
    /* the event callback got the session's handle, a copy of the text (freed afterwards: the
     * leak checker sees it otherwise) and the sender's last error as its own */
    EXPECT_EQ(event_s.session, objects.sessionH);
    EXPECT_EQ(event_s.text, "session up");
    EXPECT_NE(event_s.ptr, eventText);
    EXPECT_EQ(event_s.subCode, KORCLIENT_SUBCODE_COMMUNICATION_ERROR);
    ASSERT_EQ(korClient_context_destroy(&h), KORCLIENT_OK);
  }
}

TEST(CmdHelpers, FailureAndEventCommandsHandTheSendersLastErrorOn)
{
  CtxLibrary lib;
  korClient_opaqueContext_pt h = makeContext({"CONTEXT_CREATE_THREAD", "1"});
  _korClient_context_pt c_p = _korClient_context_fromHandle(h);
  Objects objects;
  /* the session-fail command runs with the sender's last error (the calling thread's, when none
   * is given); a command after it on the same thread still sees it */
  _korClient_error_storeSubCodeAndErrorString(KORCLIENT_SUBCODE_KEEP_ALIVE_FAILURE, "keep-alive limit");
  ASSERT_EQ(_korClient_postSessionFailCmd(c_p, objects.sessionH, nullptr, _KORCLIENT_CMD_CONFIRMED, "test"),
            KORCLIENT_OK);
  std::string onThread;
  GenericCall readError{[&] {
    onThread = korClient_getLastErrorInfo()->errorStr;
    return KORCLIENT_OK;
  }};
  ASSERT_EQ(postGeneric(h, &readError, true), KORCLIENT_OK);
  EXPECT_EQ(onThread, "keep-alive limit");
  /* an acknowledgement's text is passed through as it is, never copied or freed */
  korClient_session_eventCallbackInfo_t info{};
  info.sessionEvent = KORCLIENT_SESSION_EVENT_ACKNOWLEDGEMENT;
  info.info_p = eventText;
  ASSERT_EQ(_korClient_postSessionEventCallbackCmd(c_p, objects.sessionH, nullptr, &info, onEvent, nullptr,
                                                   _KORCLIENT_CMD_CONFIRMED, "test"),
            KORCLIENT_OK);
  EXPECT_EQ(event_s.ptr, eventText);
  ASSERT_EQ(korClient_context_destroy(&h), KORCLIENT_OK);
}

/* A handle that no longer resolves (or names an object of another kind) makes the command a
 * logged no-op: the function is not called and the result is OK. */
TEST(CmdHelpers, AStaleHandleSkipsTheCommandWithAnInfoLine)
{
  CtxLibrary lib(KORCLIENT_LOG_INFO);
  korClient_opaqueContext_pt h = makeContext({"CONTEXT_CREATE_THREAD", "1"});
  _korClient_context_pt c_p = _korClient_context_fromHandle(h);
  CtxLogCapture log;
  int object = 0;
  void *stale = _korClient_safePtr_alloc(&object, _SESSION_PTR_TYPE);
  _korClient_safePtr_free(stale);
  void *flowH = _korClient_safePtr_alloc(&object, _FLOW_PTR_TYPE);
  korClient_session_eventCallbackInfo_t info{};
  info.sessionEvent = KORCLIENT_SESSION_EVENT_DOWN_ERROR;
  info.info_p = eventText;
  struct StaleCase {
    const char *line;
    void *handle;
    std::function<korClient_returnCode_t()> post;
  } cases[] = {
    {"_KORCLIENT_EVENTPROC_SESSION_FUNC) for invalid session pointer", stale,
     [&] { return _korClient_postSessionFuncCmd(c_p, stale, onSession, _KORCLIENT_CMD_CONFIRMED, "test"); }},
    {"_KORCLIENT_EVENTPROC_SESSION_FAIL) for invalid session pointer", flowH,
     [&] { return _korClient_postSessionFailCmd(c_p, flowH, nullptr, _KORCLIENT_CMD_CONFIRMED, "test"); }},
    {"_KORCLIENT_EVENTPROC_SESSION_EVENTCALLBACK) for invalid session pointer", stale,
     [&] {
       return _korClient_postSessionEventCallbackCmd(c_p, stale, nullptr, &info, onEvent, nullptr,
                                                     _KORCLIENT_CMD_CONFIRMED, "test");
     }},
    {"_KORCLIENT_EVENTPROC_FLOW_FUNC) for invalid flow pointer", stale,
     [&] { return _korClient_postFlowFuncCmd(c_p, stale, onFlow, _KORCLIENT_CMD_CONFIRMED, "test"); }},
    {"_KORCLIENT_EVENTPROC_TRANSACTEDSESSION_FUNC) for invalid transacted session pointer", flowH,
     [&] { return _korClient_postTransactedSessionFuncCmd(c_p, flowH, onTransactedSession, 0, "test"); }},
  };
  for (const StaleCase &sc : cases) {
    SCOPED_TRACE(sc.line);
    seen_s.calls = 0;
    EXPECT_EQ(sc.post(), KORCLIENT_OK);
    GenericCall sync{[] { return KORCLIENT_OK; }};
    ASSERT_EQ(postGeneric(h, &sync, true), KORCLIENT_OK); /* the unconfirmed one has run too */
    EXPECT_EQ(seen_s.calls.load(), 0);
    char handleText[32];
    snprintf(handleText, sizeof(handleText), " '%p'", sc.handle);
    EXPECT_TRUE(log.contains(std::string("_korClient_executeInterThreadCmd(") + sc.line + handleText));
  }
  _korClient_safePtr_free(flowH);
  ASSERT_EQ(korClient_context_destroy(&h), KORCLIENT_OK);
}

/* Commands of two senders queued behind a busy context thread: the first sender returns as
 * soon as its own command has run, while the second one's is still running. */
TEST(Commands, ASenderIsReleasedByItsOwnCommandAlone)
{
  CtxLibrary lib;
  korClient_opaqueContext_pt h = makeContext({"CONTEXT_CREATE_THREAD", "1"});
  _korClient_context_pt c_p = _korClient_context_fromHandle(h);
  std::atomic<bool> firstReturned{false}, sawFirstReturn{false};
  BusyContextThread busy(h);
  GenericCall quick{[] { return KORCLIENT_OK; }};
  GenericCall slow{[&] {
    sawFirstReturn = waitUntil([&] { return firstReturned.load(); }, 10000);
    return KORCLIENT_OK;
  }};
  std::thread first([&] {
    EXPECT_EQ(postGeneric(h, &quick, true), KORCLIENT_OK);
    firstReturned = true;
  });
  ASSERT_TRUE(waitUntil([&] {
    _KORCLIENT_MUTEX_GUARD(&c_p->contextMutex);
    return c_p->cmdCount == 1;
  }));
  std::thread second([&] { EXPECT_EQ(postGeneric(h, &slow, true), KORCLIENT_OK); });
  ASSERT_TRUE(waitUntil([&] {
    _KORCLIENT_MUTEX_GUARD(&c_p->contextMutex);
    return c_p->cmdCount == 2;
  }));
  busy.release();
  first.join();
  second.join();
  EXPECT_TRUE(sawFirstReturn.load());
  ASSERT_EQ(korClient_context_destroy(&h), KORCLIENT_OK);
}

/* The application thread that served a context ends with a confirmed command still queued:
 * its sender takes over at once, not after a round of the wait time. */
TEST(Commands, ASenderTakesOverAtOnceWhenTheServingThreadEnds)
{
  CtxLibrary lib;
  korClient_opaqueContext_pt h = makeContext({"CONTEXT_CMD_WAIT_TIME_MS", "60000"});
  _korClient_context_pt c_p = _korClient_context_fromHandle(h);
  std::atomic<bool> inTimer{false}, leave{false};
  struct Flags {
    std::atomic<bool> *inTimer, *leave;
  } flags{&inTimer, &leave};
  std::thread loop([&] {
    korClient_context_timerId_t id;
    korClient_context_startTimer(
      h, KORCLIENT_CONTEXT_TIMER_ONE_SHOT, 0,
      [](korClient_opaqueContext_pt, void *u) {
        Flags *f = (Flags *)u;
        *f->inTimer = true;
        waitUntil([f] { return f->leave->load(); }); /* a pass in progress: the sender waits */
      },
      &flags, &id);
    __korClient_timer_adjustClock(60000);
    while (!inTimer.load()) {
      korClient_context_processEventsWait(h, 1);
    }
    /* the pass that ran the timer ends; the thread leaves the loop and ends */
  });
  ASSERT_TRUE(waitUntil([&] { return inTimer.load(); }));
  pthread_t ran = 0;
  GenericCall call{[&] {
    ran = pthread_self();
    return KORCLIENT_OK;
  }};
  auto start = std::chrono::steady_clock::now();
  std::thread sender([&] {
    ASSERT_TRUE(waitUntil([&] {
      _KORCLIENT_MUTEX_GUARD(&c_p->contextMutex);
      return c_p->cmdCount == 1;
    }));
    leave = true;
  });
  EXPECT_EQ(postGeneric(h, &call, true), KORCLIENT_OK);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sender.join();
  loop.join();
  EXPECT_TRUE(pthread_equal(ran, pthread_self()));
  EXPECT_LT(seconds, 30.0); /* a round is 60 s */
  ASSERT_EQ(korClient_context_destroy(&h), KORCLIENT_OK);
}

/* Posts that reach the queue while the context thread is still in its pass send no wake-up byte:
 * the thread looks at the queue before it sleeps. None of them may wait for the loop's wait to
 * run out (10 s here); streams of posts from two threads end each burst with a confirmed post. */
TEST(Commands, PostsBetweenAPassAndItsWaitRunWithoutWaitingForTheTimer)
{
  CtxLibrary lib;
  korClient_opaqueContext_pt h = makeContext({"CONTEXT_CREATE_THREAD", "1", "CONTEXT_TIME_RES_MS", "10000"});
  _korClient_context_pt c_p = _korClient_context_fromHandle(h);
  pthread_t ctxThread = c_p->contextThread.threadId.load();
  std::atomic<int> posted{0}, ran{0}, elsewhere{0};
  GenericCall count{[&] {
    if (!pthread_equal(pthread_self(), ctxThread)) {
      elsewhere++;
    }
    ran++;
    return KORCLIENT_OK;
  }};
  std::atomic<double> longest{0};
  auto poster = [&] {
    for (int i = 0; i < 500; i++) {
      for (int j = 0; j < i % 4; j++) {
        EXPECT_EQ(postGeneric(h, &count, false), KORCLIENT_OK);
        posted++;
      }
      posted++;
      auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(postGeneric(h, &count, true), KORCLIENT_OK);
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      for (double l = longest.load(); s > l && !longest.compare_exchange_weak(l, s);) {
      }
    }
  };
  std::thread a(poster), b(poster);
  a.join();
  b.join();
  EXPECT_EQ(ran.load(), posted.load()); /* the last post was confirmed: everything before it ran */
  EXPECT_EQ(elsewhere.load(), 0);
  EXPECT_LT(longest.load(), 5.0); /* a lost wake-up costs the 10 s wait */
  ASSERT_EQ(korClient_context_destroy(&h), KORCLIENT_OK);
}

/* Wake-up bytes are counted: after many posts from many threads, every byte has been read and
 * the count is back at zero, with every command run on the context thread. */
TEST(Commands, WakeBytesAreCountedAndAllRead)
{
  CtxLibrary lib;
  for (const char *protocol : {"UDP", "TCP"}) {
    SCOPED_TRACE(protocol);
    korClient_opaqueContext_pt h =
      makeContext({"CONTEXT_CREATE_THREAD", "1", "CONTEXT_INTER_THREAD_PROTOCOL", protocol});
    _korClient_context_pt c_p = _korClient_context_fromHandle(h);
    pthread_t ctxThread = c_p->contextThread.threadId.load();
    std::atomic<int> onCtx{0}, elsewhere{0};
    GenericCall count{[&] {
      (pthread_equal(pthread_self(), ctxThread) ? onCtx : elsewhere)++;
      return KORCLIENT_OK;
    }};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
      threads.emplace_back([&] {
        for (int i = 0; i < 300; i++) {
          _korClient_postGenericFuncCmd(c_p, &count, &GenericCall::run, i % 50 == 49 ? _KORCLIENT_CMD_CONFIRMED : 0,
                                        "test");
        }
      });
    }
    for (std::thread &t : threads) {
      t.join();
    }
    ASSERT_EQ(postGeneric(h, &count, true), KORCLIENT_OK);
    EXPECT_EQ(onCtx.load(), 8 * 300 + 1);
    EXPECT_EQ(elsewhere.load(), 0);
    /* the last sender's byte may still have been on its way when its command ran */
    ASSERT_TRUE(waitUntil([&] {
      _KORCLIENT_MUTEX_GUARD(&c_p->contextMutex);
      return c_p->eventProcInfo.wakeBytesPending == 0;
    }));
    {
      _KORCLIENT_MUTEX_GUARD(&c_p->contextMutex);
      char b;
      EXPECT_EQ(recv(c_p->eventProcInfo.readFd, &b, 1, MSG_DONTWAIT), -1);
      EXPECT_EQ(errno, EAGAIN);
    }
    ASSERT_EQ(korClient_context_destroy(&h), KORCLIENT_OK);
  }
}

} // namespace
