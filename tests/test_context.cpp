/*
 * Contexts and inter-thread commands: creation and its properties, the context thread, the
 * command pipe, confirmed and delayed commands from many threads, application-driven loops,
 * and destruction with work still pending or from the context's own thread.
 */
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "_korClientSession.h"
#include "context_test_util.h"

// Drives the context API and its internal command path from real threads, then checks return
// codes, last-error data, log text and the thread that ran each callable. A typical test holds a
// CtxLibrary for its scope, gets a handle from makeContext, posts GenericCall objects through
// postGeneric and destroys the handle. Where order matters, a callable parks the context thread
// until an atomic flag frees it, because sleeping would not prove the order. The two counters
// defined here keep their values from one test to the next, so tests compare them with a reading
// taken beforehand.
std::atomic<int> HookCounts::attach{0};
std::atomic<int> HookCounts::detach{0};

namespace {

// Counts the directory entries of /proc/self/fd, which include "." and ".." and the descriptor
// opendir itself holds. These extras are the same in both calls, so use the difference between two
// results, not the number itself.
int countOpenFds()
{
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) {
    n++;
  }
  closedir(d);
  return n;
}

// One property with the value to try. When ok is false, the name and value must also appear in the
// error text exactly as spelt here.
struct PropCase {
  const char *name;
  const char *value;
  bool ok;
};

TEST(ContextCreate, PropertyValuesAreCheckedAndNamedInTheFailure)
{
  CtxLibrary lib;
  ASSERT_EQ(lib.rc(), KORCLIENT_OK);
  // Limits are tested from both sides: 10 and 10000 pass, 9 and 10001 fail. "0x20" shows that hex
  // is accepted, while 0x100000000 needs 33 bits and is refused. The last three rows are accepted
  // by context creation even though their values are not usable settings for it.
  const PropCase cases[] = {
    {"CONTEXT_TIME_RES_MS", "10", true},
    {"CONTEXT_TIME_RES_MS", "10000", true},
    {"CONTEXT_TIME_RES_MS", "0x20", true},
    {"CONTEXT_TIME_RES_MS", "9", false},
    {"CONTEXT_TIME_RES_MS", "10001", false},
    {"CONTEXT_TIME_RES_MS", "50ms", false},
    {"CONTEXT_TIME_RES_MS", "", false},
    {"CONTEXT_CMD_WAIT_TIME_MS", "4999", false},
    {"CONTEXT_CMD_WAIT_TIME_MS", "5000", true},
    {"CONTEXT_IPC_SHM_SPIN", "-1", true},
    {"CONTEXT_IPC_SHM_SPIN", "-2", false},
    {"context_inter_thread_protocol", "tcp", true},
    {"CONTEXT_INTER_THREAD_PROTOCOL", "udp", true},
    {"CONTEXT_INTER_THREAD_PROTOCOL", "foo", false},
    {"CONTEXT_THREAD_AFFINITY", "0x3", true},
    {"CONTEXT_THREAD_AFFINITY", "0x100000000", false},
    {"CONTEXT_THREAD_AFFINITY_CPU_LIST", "0-1", true},
    {"CONTEXT_THREAD_AFFINITY_CPU_LIST", "1,,2", false},
    {"CONTEXT_MAX_SESSIONS", "whatever", true},
    {"CONTEXT_NOT_A_PROPERTY", "1", true},
    {"SESSION_HOST", "ignored", true},
  };
  for (const PropCase &c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    korClient_returnCode_t rc;
    korClient_opaqueContext_pt h = makeContext({c.name, c.value}, &rc);
    if (c.ok) {
      ASSERT_EQ(rc, KORCLIENT_OK);
      ASSERT_EQ(korClient_context_destroy(&h), KORCLIENT_OK);
    } else {
      EXPECT_EQ(rc, KORCLIENT_FAIL);
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
      std::string text = korClient_getLastErrorInfo()->errorStr;
      // For the value 9 the text must contain "property 'CONTEXT_TIME_RES_MS' has invalid value
      // '9'". A substring search leaves the wording around it free to change.
      EXPECT_NE(text.find(std::string("property '") + c.name + "' has invalid value '" + c.value + "'"),
                std::string::npos)
        << text;
    }
  }
  /* a CPU list over 254 characters is refused after its own warning */
  CtxLogCapture log;
  // 255 is the shortest length past the limit, so an off-by-one in the length check would show up
  // here.
  std::string longList(255, '1');
  korClient_returnCode_t rc;
  EXPECT_EQ(makeContext({"CONTEXT_THREAD_AFFINITY_CPU_LIST", longList.c_str()}, &rc), nullptr);
  EXPECT_TRUE(
    log.contains("KORCLIENT_CONTEXT_PROP_THREAD_AFFINITY_CPU_LIST too long: 255 characters. Maximum allowed: 254"));
  /* a NULL value */
  const char *props[] = {"CONTEXT_TIME_RES_MS", nullptr, nullptr, nullptr};
  korClient_context_createFuncInfo_t info = KORCLIENT_CONTEXT_CREATEFUNC_INITIALIZER;
  korClient_opaqueContext_pt h = nullptr;
  EXPECT_EQ(korClient_context_create(props, &h, &info, sizeof(info)), KORCLIENT_FAIL);
  // A missing value has its own subcode; a value that is present but bad gives PARAM_OUT_OF_RANGE,
  // as in the table above.
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_PARAM_NULL_PTR);
}

// Registration callback that accepts any descriptor and ignores it. It serves to make one of the
// two function pointers non-null, and the test using it expects creation to fail.
korClient_returnCode_t noReg(void *, int, korClient_fdEvent_t, korClient_context_fdCallbackFunc_t, void *)
{
  return KORCLIENT_OK;
}

TEST(ContextCreate, ArgumentsAreChecked)
{
  CtxLibrary lib;
  korClient_context_createFuncInfo_t info = KORCLIENT_CONTEXT_CREATEFUNC_INITIALIZER;
  korClient_opaqueContext_pt h = nullptr;
  // The size argument is one pointer short of the real structure, as from a caller built with a
  // different layout. It must be refused even though the structure itself is valid.
  EXPECT_EQ(korClient_context_create(nullptr, &h, &info, sizeof(info) - sizeof(void *)), KORCLIENT_FAIL);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
  EXPECT_NE(std::string(korClient_getLastErrorInfo()->errorStr).find("Function information data is not correct"),
            std::string::npos);
  EXPECT_EQ(korClient_context_create(nullptr, &h, nullptr, sizeof(info)), KORCLIENT_FAIL);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_PARAM_NULL_PTR);
  // Sets the register function while unregFdFunc_p keeps its initial value. The two belong
  // together, so half a pair is reported as a conflict.
  info.regFdInfo.regFdFunc_p = noReg;
  EXPECT_EQ(korClient_context_create(nullptr, &h, &info, sizeof(info)), KORCLIENT_FAIL);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_PARAM_CONFLICT);
  // Covers the three failed creations above: none of them may leave a handle behind.
  EXPECT_EQ(h, nullptr);
  korClient_opaqueContext_pt stale = nullptr;
  // The pointer passed is valid, but the handle it points to is null, and that counts as a null
  // parameter too.
  EXPECT_EQ(korClient_context_destroy(&stale), KORCLIENT_FAIL);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_PARAM_NULL_PTR);
}

TEST(ContextCreate, NumbersAreNeverReusedAcrossCleanup)
{
  // Declared outside the inner block so that the number outlives the first CtxLibrary, which ends
  // with that block.
  uint32_t first;
  {
    CtxLibrary lib;
    korClient_opaqueContext_pt h = makeContext({});
    ASSERT_NE(h, nullptr);
    first = _korClient_context_fromHandle(h)->contextNum;
    ASSERT_EQ(korClient_context_destroy(&h), KORCLIENT_OK);
    EXPECT_EQ(h, nullptr);
  }
  CtxLibrary lib;
  korClient_opaqueContext_pt h = makeContext({});
  ASSERT_NE(h, nullptr);
  // Greater, not just different: the counter must carry on across the end of the first library
  // scope instead of restarting.
  EXPECT_GT(_korClient_context_fromHandle(h)->contextNum, first);
  /* the last cleanup destroys a context that is still there */
}

TEST(ContextThread, HooksRunOnTheThreadAndDestroyReleasesEverything)
{
  CtxLibrary lib;
  // Taken after the library guard is set up, so that descriptors it may hold are part of the
  // baseline and the final comparison concerns the context.
  int fdsBefore = countOpenFds();
  int attachBefore = HookCounts::attach.load();
  int detachBefore = HookCounts::detach.load();
  korClient_opaqueContext_pt h = makeContext({"CONTEXT_CREATE_THREAD", "1", "CONTEXT_THREAD_AFFINITY_CPU_LIST", "0"});
  ASSERT_NE(h, nullptr);
  pthread_t ran = 0;
  // Runs on the context thread and reports the affinity check through its return code. The post is
  // confirmed, so ran is written before this thread reads it, and the captured locals stay alive
  // while the callable uses them.
  GenericCall call{[&] {
    ran = pthread_self();
    cpu_set_t set;
    pthread_getaffinity_np(pthread_self(), sizeof(set), &set);
    // The mask must hold CPU 0 and nothing else, matching the list "0" given at creation.
    return CPU_COUNT(&set) == 1 && CPU_ISSET(0, &set) ? KORCLIENT_OK : KORCLIENT_FAIL;
  }};
  EXPECT_EQ(postGeneric(h, &call, true), KORCLIENT_OK);
  EXPECT_FALSE(pthread_equal(ran, pthread_self()));
  EXPECT_TRUE(pthread_equal(ran, _korClient_context_fromHandle(h)->contextThread.threadId.load()));
  EXPECT_EQ(HookCounts::attach.load(), attachBefore + 1);
  ASSERT_EQ(korClient_context_destroy(&h), KORCLIENT_OK);
  EXPECT_EQ(HookCounts::detach.load(), detachBefore + 1); /* joined: the thread has ended */
  EXPECT_EQ(countOpenFds(), fdsBefore);
}

TEST(ContextThread, ASecondDestroyDuringTheFirstReturnsAtOnce)
{
  CtxLibrary lib;
  korClient_opaqueContext_pt h = makeContext({"CONTEXT_CREATE_THREAD", "1"});
  ASSERT_NE(h, nullptr);
  _korClient_context_pt c_p = _korClient_context_fromHandle(h);
  std::atomic<bool> entered{false}, release{false};
  // Keeps the context thread busy, so that the first destroy has something to wait for and the
  // second one can overlap it.
  GenericCall blocker{[&] {
    entered = true;
    waitUntil([&] { return release.load(); });
    return KORCLIENT_OK;
  }};
  ASSERT_EQ(postGeneric(h, &blocker, false), KORCLIENT_OK);
  ASSERT_TRUE(waitUntil([&] { return entered.load(); }));
  // Destroy clears the handle variable it is given, so the two calls need separate copies. h
  // itself keeps the old value for the stale-handle check at the end.
  korClient_opaqueContext_pt h1 = h, h2 = h;
  korClient_returnCode_t rc1 = KORCLIENT_FAIL;
  std::thread first([&] { rc1 = korClient_context_destroy(&h1); }); /* waits for the busy thread */
  // Without this wait the main thread could reach destroy first and be the one that blocks. The
  // flag is read under the global mutex because another thread sets it.
  ASSERT_TRUE(waitUntil([&] {
    _KORCLIENT_MUTEX_GUARD(&_korClient_globalInfo_g.globalInfoMutex);
    return c_p->inContextDestroy;
  }));
  // release is still false here, so a call that waited for the context thread would hang before
  // the next line could free it.
  EXPECT_EQ(korClient_context_destroy(&h2), KORCLIENT_OK);
  release = true;
  first.join();
  EXPECT_EQ(rc1, KORCLIENT_OK);
  EXPECT_EQ(h1, nullptr);
  EXPECT_EQ(korClient_context_destroy(&h), KORCLIENT_FAIL); /* the handle is stale now */
}

/* ---- the command pipe ---- */

class PipeProtocol : public ::testing::TestWithParam<const char *> {};

// Runs once for UDP and once for TCP, with the parameter serving both as the property value and as
// the expected socket type.
TEST_P(PipeProtocol, ReadEndTakesOnlyItsOwnWriteEnd)
{
  CtxLibrary lib;
  korClient_opaqueContext_pt h =
    makeContext({"CONTEXT_CREATE_THREAD", "1", "CONTEXT_INTER_THREAD_PROTOCOL", GetParam()});
  ASSERT_NE(h, nullptr);
  _korClient_context_pt c_p = _korClient_context_fromHandle(h);
  int rfd = c_p->eventProcInfo.readFd, wfd = c_p->eventProcInfo.writeFd;
  int type = 0;
  socklen_t tl = sizeof(type);
  // Asks the kernel for the real socket type instead of trusting the property that was set.
  getsockopt(rfd, SOL_SOCKET, SO_TYPE, &type, &tl);
  EXPECT_EQ(type, strcmp(GetParam(), "TCP") == 0 ? SOCK_STREAM : SOCK_DGRAM);
  struct sockaddr_in peer, wlocal, rlocal;
  socklen_t l1 = sizeof(peer), l2 = sizeof(wlocal), l3 = sizeof(rlocal);
  ASSERT_EQ(getpeername(rfd, (struct sockaddr *)&peer, &l1), 0);
  ASSERT_EQ(getsockname(wfd, (struct sockaddr *)&wlocal, &l2), 0);
  ASSERT_EQ(getsockname(rfd, (struct sockaddr *)&rlocal, &l3), 0);
  // The read end must be connected to the local address and port of the write end. For UDP this
  // makes the kernel drop datagrams from any other source.
  EXPECT_EQ(peer.sin_port, wlocal.sin_port);
  EXPECT_EQ(peer.sin_addr.s_addr, wlocal.sin_addr.s_addr);
  if (type == SOCK_DGRAM) {
    /* a stranger's datagrams, empty ones included, never reach the pipe */
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    // The socket is unbound, so it gets a port of its own at this first send and cannot match the
    // write end. An empty datagram is worth testing because it reads as 0 bytes, the same result
    // as a closed stream.
    EXPECT_EQ(sendto(s, "", 0, 0, (struct sockaddr *)&rlocal, sizeof(rlocal)), 0);
    EXPECT_EQ(sendto(s, "x", 1, 0, (struct sockaddr *)&rlocal, sizeof(rlocal)), 1);
    close(s);
  }
  std::atomic<int> runs{0};
  GenericCall call{[&] {
    runs++;
    return KORCLIENT_OK;
  }};
  // The pipe must still deliver after the stray traffic, and the command must run exactly once.
  EXPECT_EQ(postGeneric(h, &call, true), KORCLIENT_OK);
  EXPECT_EQ(runs.load(), 1);
  ASSERT_EQ(korClient_context_destroy(&h), KORCLIENT_OK);
}

INSTANTIATE_TEST_SUITE_P(Protocols, PipeProtocol, ::testing::Values("UDP", "TCP"));

/* ---- commands ---- */

TEST(Commands, ManyThreadsPostConfirmedCommandsAndEachGetsItsOwnResult)
{
  CtxLibrary lib;
  korClient_opaqueContext_pt h = makeContext({"CONTEXT_CREATE_THREAD", "1"});
  ASSERT_NE(h, nullptr);
  pthread_t ctxThread = _korClient_context_fromHandle(h)->contextThread.threadId.load();
  constexpr int kThreads = 8, kPerThread = 300;
  std::atomic<int> wrongThread{0}, wrongResult{0}, ran{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        // Mixes failures with successes so that a result handed to the wrong poster is noticed.
        // For example, t = 2 and i = 7 give 9, which is divisible by 3, so that command fails.
        bool fail = ((t + i) % 3) == 0;
        // Lives on the poster's stack inside the loop body, which works because the confirmed post
        // returns after the command has run.
        GenericCall call{[&, fail, t, i] {
          ran++;
          if (!pthread_equal(pthread_self(), ctxThread)) {
            wrongThread++;
          }
          if (fail) {
            // The error is stored on the context thread but checked on the posting thread, so the
            // confirmation must carry it across. As i stays below 1000 the text is unique: t = 2
            // and i = 7 give "failure 2007".
            _korClient_error_storeSubCodeAndErrorString(KORCLIENT_SUBCODE_PROTOCOL_ERROR,
                                                        ("failure " + std::to_string(t * 1000 + i)).c_str());
            return KORCLIENT_FAIL;
          }
          return KORCLIENT_OK;
        }};
        korClient_returnCode_t rc = postGeneric(h, &call, true);
        if (rc != (fail ? KORCLIENT_FAIL : KORCLIENT_OK)) {
          wrongResult++;
        } else if (fail &&
                   (korClient_getLastErrorInfo()->subCode != KORCLIENT_SUBCODE_PROTOCOL_ERROR ||
                    std::string(korClient_getLastErrorInfo()->errorStr) != "failure " + std::to_string(t * 1000 + i))) {
          wrongResult++;
        }
      }
    });
  }
  for (std::thread &t : threads) {
    t.join();
  }
  // 8 threads with 300 commands apiece make 2400 runs; a lost or repeated command changes the
  // total.
  EXPECT_EQ(ran.load(), kThreads * kPerThread);
  EXPECT_EQ(wrongThread.load(), 0);
  EXPECT_EQ(wrongResult.load(), 0);
  // Everything posted was confirmed, so no command may still be counted as pending.
  EXPECT_EQ(_korClient_context_fromHandle(h)->cmdCount, 0u);
  ASSERT_EQ(korClient_context_destroy(&h), KORCLIENT_OK);
}

TEST(Commands, FromTheContextThreadRunAtOnceOrAfterTheQueueWhenDelayed)
{
  CtxLibrary lib;
  korClient_opaqueContext_pt h = makeContext({"CONTEXT_CREATE_THREAD", "1"});
  ASSERT_NE(h, nullptr);
  std::mutex m;
  std::vector<std::string> order;
  // Called on the context thread while the main thread polls the same vector, hence the lock.
  auto note = [&](const char *s) {
    std::lock_guard<std::mutex> g(m);
    order.push_back(s);
  };
  std::atomic<bool> release{false};
  GenericCall queued{[&] {
    note("queued");
    return KORCLIENT_OK;
  }};
  GenericCall delayed{[&] {
    note("delayed");
    return KORCLIENT_OK;
  }};
  // Returns a code that is neither OK nor FAIL, so it can be followed from here through outer to
  // outerRc, which starts as FAIL.
  GenericCall inlineCall{[&] {
    note("inline");
    return KORCLIENT_WOULD_BLOCK;
  }};
  // Holds the context thread until queued has been posted, which puts queued ahead of delayed in
  // the queue.
  GenericCall outer{[&] {
    note("outer");
    while (!release.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    /* confirmed from the context thread: runs at once, its result comes back without waiting */
    korClient_returnCode_t rc = postGeneric(h, &inlineCall, true, false);
    // Asks for confirmation and delay together. The context thread cannot wait for itself, so the
    // call has to return with the command placed behind queued.
    postGeneric(h, &delayed, true, true);
    return rc;
  }};
  korClient_returnCode_t outerRc = KORCLIENT_FAIL;
  // The confirmed post blocks until outer ends, so it needs a thread of its own while the main
  // thread posts queued and sets release.
  std::thread poster([&] { outerRc = postGeneric(h, &outer, true); });
  // An entry in order proves that outer is already running, so queued cannot get ahead of it.
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> g(m);
    return !order.empty();
  }));
  EXPECT_EQ(postGeneric(h, &queued, false), KORCLIENT_OK); /* queued while outer runs */
  release = true;
  poster.join();
  EXPECT_EQ(outerRc, KORCLIENT_WOULD_BLOCK);
  // Joining the poster proves that outer has finished, not that the two commands behind it have
  // run.
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> g(m);
    return order.size() == 4;
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inline", "queued", "delayed"}));
  ASSERT_EQ(korClient_context_destroy(&h), KORCLIENT_OK);
}

TEST(Commands, WithoutAContextThreadTheyRunOnTheCaller)
{
  CtxLibrary lib;
  korClient_opaqueContext_pt h = makeContext({});
  ASSERT_NE(h, nullptr);
  pthread_t ran = 0;
  GenericCall call{[&] {
    ran = pthread_self();
    return KORCLIENT_OK;
  }};
  // Asks for a delayed run, yet with no context thread the command runs on the caller before the
  // post returns.
  EXPECT_EQ(postGeneric(h, &call, true, true), KORCLIENT_OK);
  EXPECT_TRUE(pthread_equal(ran, pthread_self()));
  ASSERT_EQ(korClient_context_destroy(&h), KORCLIENT_OK);
}

TEST(Commands, BadOpcodeAndStaleHandlesAreHandled)
{
  CtxLibrary lib(KORCLIENT_LOG_INFO);
  korClient_opaqueContext_pt h = makeContext({});
  _korClient_context_pt c_p = _korClient_context_fromHandle(h);
  CtxLogCapture log;
  _korClient_eventProcCommands_t cmd;
  memset((void *)&cmd, 0, sizeof(cmd));
  // An opcode the dispatcher does not know. The buffer was zeroed first, so the dump in the log
  // starts with a predictable byte: 12 is 0c in hex.
  cmd.u.common.opcode = 12;
  EXPECT_EQ(_korClient_sendInterThreadCmd(c_p, &cmd, sizeof(cmd.u.genericFunc), false, "test"), KORCLIENT_FAIL);
  EXPECT_TRUE(log.contains("Unexpected command of 12"));
  EXPECT_TRUE(log.contains("Bytes in command buffer: 0c"));
  memset((void *)&cmd, 0, sizeof(cmd));
  cmd.u.sessionFunc.common.opcode = _KORCLIENT_EVENTPROC_SESSION_FUNC;
  // No session is opened in this test, so this handle matches none. Unlike the unknown opcode,
  // such a command is logged and still returns OK.
  cmd.u.sessionFunc.session_p = (korClient_opaqueSession_pt)(uintptr_t)0x04000123;
  cmd.u.sessionFunc.sessionFunc_p = _korClient_doSessionDestroy;
  EXPECT_EQ(_korClient_sendInterThreadCmd(c_p, &cmd, sizeof(cmd.u.sessionFunc), false, "test"), KORCLIENT_OK);
  EXPECT_TRUE(log.contains("_korClient_executeInterThreadCmd(_KORCLIENT_EVENTPROC_SESSION_FUNC) for invalid session "
                           "pointer"));
  ASSERT_EQ(korClient_context_destroy(&h), KORCLIENT_OK);
}

/* A context thread busy in one command while the pipe is full: later commands still run on
 * the context thread, never on the sender. */
TEST(Commands, AFullPipeNeverRunsCommandsOnTheSender)
{
  CtxLibrary lib;
  korClient_opaqueContext_pt h = makeContext({"CONTEXT_CREATE_THREAD", "1"});
  _korClient_context_pt c_p = _korClient_context_fromHandle(h);
  pthread_t ctxThread = c_p->contextThread.threadId.load();
  std::atomic<bool> entered{false}, release{false};
  GenericCall blocker{[&] {
    entered = true;
    while (!release.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return KORCLIENT_OK;
  }};
  ASSERT_EQ(postGeneric(h, &blocker, false), KORCLIENT_OK);
  ASSERT_TRUE(waitUntil([&] { return entered.load(); }));
  int filled = 0;
  // Writes raw bytes straight into the pipe until a non-blocking send fails. The cap ends the loop
  // if the socket buffer takes more than that. The bytes carry no command, and the context thread
  // must cope with them.
  while (send(c_p->eventProcInfo.writeFd, "x", 1, MSG_DONTWAIT) == 1 && filled < 5000) {
    filled++;
  }
  std::atomic<int> onCtx{0}, elsewhere{0};
  // 500 copies that share the same captured counters. The vector is not resized afterwards, so the
  // element addresses handed to postGeneric stay valid until the commands have run.
  std::vector<GenericCall> calls(500, GenericCall{[&] {
                                   (pthread_equal(pthread_self(), ctxThread) ? onCtx : elsewhere)++;
                                   return KORCLIENT_OK;
                                 }});
  for (GenericCall &c : calls) {
    // Must return although the pipe is full and the context thread is busy. A post that blocked
    // here would hang, since release is set further down.
    ASSERT_EQ(postGeneric(h, &c, false), KORCLIENT_OK);
  }
  GenericCall last{[&] { return KORCLIENT_OK; }};
  // Posted after the 500 commands, so once it is confirmed they have run too and the counters can
  // be read straight after the join.
  std::thread confirmedSender([&] { EXPECT_EQ(postGeneric(h, &last, true), KORCLIENT_OK); });
  release = true;
  confirmedSender.join();
  EXPECT_EQ(onCtx.load(), 500);
  EXPECT_EQ(elsewhere.load(), 0);
  ASSERT_EQ(korClient_context_destroy(&h), KORCLIENT_OK);
}

/* ---- application-driven contexts ---- */

TEST(AppDriven, TheLoopThreadRunsCommandsAndASenderTakesOverWhenItStops)
{
  CtxLibrary lib;
  // 5000 is the lowest value the property accepts, which keeps the wait before the takeover below
  // as short as possible.
  korClient_opaqueContext_pt h = makeContext({"CONTEXT_CMD_WAIT_TIME_MS", "5000"});
  ASSERT_NE(h, nullptr);
  std::atomic<bool> stop{false}, stopped{false}, finish{false};
  std::atomic<pthread_t> loopThread{0};
  std::thread loop([&] {
    loopThread = pthread_self();
    while (!stop.load()) {
      korClient_context_processEvents(h);
    }
    stopped = true;
    waitUntil([&] { return finish.load(); }); /* alive, but no longer running the loop */
  });
  // The context has no thread of its own and records the one that runs its loop. Posting before
  // that would run the command on the caller.
  ASSERT_TRUE(waitUntil([&] { return _korClient_context_fromHandle(h)->contextThread.threadId.load() != 0; }));
  pthread_t ran = 0;
  GenericCall call{[&] {
    ran = pthread_self();
    return KORCLIENT_OK;
  }};
  EXPECT_EQ(postGeneric(h, &call, true), KORCLIENT_OK);
  EXPECT_TRUE(pthread_equal(ran, loopThread.load()));
  stop = true;
  ASSERT_TRUE(waitUntil([&] { return stopped.load(); }));
  /* the loop thread is gone from the loop (not from the process): one round, then the sender */
  EXPECT_EQ(postGeneric(h, &call, true), KORCLIENT_OK);
  EXPECT_TRUE(pthread_equal(ran, pthread_self()));
  // The takeover also clears the recorded thread, which is why the next post runs on the caller
  // without waiting again.
  EXPECT_EQ(_korClient_context_fromHandle(h)->contextThread.threadId.load(), (pthread_t)0);
  ran = 0;
  EXPECT_EQ(postGeneric(h, &call, true), KORCLIENT_OK); /* now at once */
  EXPECT_TRUE(pthread_equal(ran, pthread_self()));
  // With the old loop thread forgotten, this thread may serve the context itself; NOEVENT instead
  // of FAIL shows that.
  EXPECT_EQ(korClient_context_processEventsWait(h, 0), KORCLIENT_NOEVENT);
  finish = true;
  loop.join();
  ASSERT_EQ(korClient_context_destroy(&h), KORCLIENT_OK);
}

TEST(AppDriven, ASecondThreadCannotServeTheContextDuringAPass)
{
  CtxLibrary lib;
  korClient_opaqueContext_pt h = makeContext({});
  ASSERT_NE(h, nullptr);
  // The callback is passed as a plain function pointer, so its lambda cannot capture and needs
  // static state. Static initialisers run once per process, hence the explicit resets.
  static std::atomic<bool> inPass, release;
  inPass = false;
  release = false;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(korClient_context_registerForFdEvents(
              h, sv[0], KORCLIENT_FD_EVENT_READ,
              [](korClient_opaqueContext_pt, int, korClient_fdEvent_t, void *) {
                inPass = true;
                waitUntil([] { return release.load(); });
              },
              nullptr),
            KORCLIENT_OK);
  // Makes sv[0] readable before the pass starts, so that the first thread goes straight into the
  // callback.
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  std::thread first([&] { EXPECT_EQ(korClient_context_processEventsWait(h, 1), KORCLIENT_OK); });
  ASSERT_TRUE(waitUntil([] { return inPass.load(); }));
  // The first thread is still inside its callback, so the refusal must come at once and not after
  // that pass ends.
  EXPECT_EQ(korClient_context_processEventsWait(h, 0), KORCLIENT_FAIL);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_PARAM_CONFLICT);
  release = true;
  first.join();
  // Done before the sockets are closed, so the context does not keep watching a descriptor number
  // that could be reused.
  ASSERT_EQ(korClient_context_unregisterForFdEvents(h, sv[0], KORCLIENT_FD_EVENT_READ), KORCLIENT_OK);
  ASSERT_EQ(korClient_context_destroy(&h), KORCLIENT_OK);
  close(sv[0]);
  close(sv[1]);
}

// Records register and unregister calls in place of a real event loop; the event callback is
// dropped, so no event is delivered. The functions are static to fit plain function pointers and
// find their object through user_p. That object must outlive the context, because destroy still
// calls unreg.
struct AppLoop {
  std::vector<std::pair<int, korClient_fdEvent_t>> regs, unregs;
  static korClient_returnCode_t reg(void *user_p, int fd, korClient_fdEvent_t ev, korClient_context_fdCallbackFunc_t,
                                    void *)
  {
    ((AppLoop *)user_p)->regs.push_back({fd, ev});
    return KORCLIENT_OK;
  }
  static korClient_returnCode_t unreg(void *user_p, int fd, korClient_fdEvent_t ev)
  {
    ((AppLoop *)user_p)->unregs.push_back({fd, ev});
    return KORCLIENT_OK;
  }
};

TEST(AppDriven, RegistrationFunctionsReceiveEveryDescriptor)
{
  CtxLibrary lib;
  AppLoop app;
  korClient_context_createFuncInfo_t info = KORCLIENT_CONTEXT_CREATEFUNC_INITIALIZER;
  info.regFdInfo.regFdFunc_p = AppLoop::reg;
  info.regFdInfo.unregFdFunc_p = AppLoop::unreg;
  info.regFdInfo.user_p = &app;
  korClient_opaqueContext_pt h = makeContext({}, nullptr, &info);
  ASSERT_NE(h, nullptr);
  int pipeFd = _korClient_context_fromHandle(h)->eventProcInfo.readFd;
  // Creation alone registers one descriptor, the read end of the command pipe.
  ASSERT_EQ(app.regs.size(), 1u);
  EXPECT_EQ(app.regs[0], std::make_pair(pipeFd, KORCLIENT_FD_EVENT_READ));
  // Descriptor 0 is a valid number and must not be taken for "no descriptor".
  EXPECT_EQ(
    korClient_context_registerForFdEvents(
      h, 0, KORCLIENT_FD_EVENT_WRITE, [](korClient_opaqueContext_pt, int, korClient_fdEvent_t, void *) {}, nullptr),
    KORCLIENT_OK);
  EXPECT_EQ(app.regs.back(), std::make_pair(0, KORCLIENT_FD_EVENT_WRITE));
  // The application owns the loop once it supplies registration functions, so the library's own
  // loop call is refused as a conflict.
  EXPECT_EQ(korClient_context_processEvents(h), KORCLIENT_FAIL);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_PARAM_CONFLICT);
  /* the application drives the timers */
  std::atomic<int> fired{0};
  korClient_context_timerId_t id;
  ASSERT_EQ(korClient_context_startTimer(
              h, KORCLIENT_CONTEXT_TIMER_ONE_SHOT, 0,
              [](korClient_opaqueContext_pt, void *u) { (*(std::atomic<int> *)u)++; }, &fired, &id),
            KORCLIENT_OK);
  // Moves the timer clock forward so that the one-shot timer is surely due at the next tick,
  // without sleeping.
  __korClient_timer_adjustClock(60000);
  EXPECT_EQ(korClient_context_timerTick(h), KORCLIENT_OK);
  EXPECT_EQ(fired.load(), 1);
  ASSERT_EQ(korClient_context_destroy(&h), KORCLIENT_OK);
  // The pipe must be the last descriptor handed back during destruction.
  EXPECT_EQ(app.unregs.back(), std::make_pair(pipeFd, KORCLIENT_FD_EVENT_READ));
}

/* ---- destruction ---- */

TEST(Destroy, PendingCommandsRunOnceAndTimersNeverFire)
{
  CtxLibrary lib;
  korClient_opaqueContext_pt h = makeContext({"CONTEXT_CREATE_THREAD", "1", "CONTEXT_TIME_RES_MS", "10"});
  ASSERT_NE(h, nullptr);
  std::atomic<bool> entered{false}, release{false};
  GenericCall blocker{[&] {
    entered = true;
    while (!release.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return KORCLIENT_OK;
  }};
  ASSERT_EQ(postGeneric(h, &blocker, false), KORCLIENT_OK);
  ASSERT_TRUE(waitUntil([&] { return entered.load(); }));
  std::atomic<int> runs{0}, fired{0};
  // The copies share one counter, so the exact total of 50 at the end rules out both dropped and
  // repeated commands.
  std::vector<GenericCall> calls(50, GenericCall{[&] {
                                   runs++;
                                   return KORCLIENT_OK;
                                 }});
  for (GenericCall &c : calls) {
    ASSERT_EQ(postGeneric(h, &c, false), KORCLIENT_OK);
  }
  korClient_context_timerId_t id;
  // Already due when started, but the context thread is held by blocker, so it has no chance to
  // fire before destruction begins.
  ASSERT_EQ(korClient_context_startTimer(
              h, KORCLIENT_CONTEXT_TIMER_ONE_SHOT, 0,
              [](korClient_opaqueContext_pt, void *u) { (*(std::atomic<int> *)u)++; }, &fired, &id),
            KORCLIENT_OK);
  // Destroy waits for the busy context thread, so another thread has to free it. The short delay
  // gives destroy time to begin while the 50 commands are still pending.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release = true;
  });
  ASSERT_EQ(korClient_context_destroy(&h), KORCLIENT_OK);
  releaser.join();
  EXPECT_EQ(runs.load(), 50);
  EXPECT_EQ(fired.load(), 0);
}

TEST(Destroy, FromTheContextsOwnThreadIsReleasedAfterThePass)
{
  CtxLibrary lib;
  // Covers both ways a context can be destroyed from inside its own pass: on the thread it
  // created, and on an application thread running the loop.
  for (bool ownThread : {true, false}) {
    SCOPED_TRACE(ownThread ? "own thread" : "application thread");
    int detachBefore = HookCounts::detach.load();
    korClient_opaqueContext_pt h = makeContext({"CONTEXT_CREATE_THREAD", ownThread ? "1" : "0"});
    ASSERT_NE(h, nullptr);
    // Static because the timer callbacks cannot capture; both are set again in each round.
    static korClient_opaqueContext_pt handle;
    static std::atomic<int> result;
    handle = h;
    // 99 means that no callback has run yet, and 98 is written by the second timer. Ending with OK
    // therefore shows that the first ran and the second left no trace after it.
    result = 99;
    korClient_context_timerId_t id;
    // Destroys through the static copy, so h keeps the old value for the lookup at the end.
    ASSERT_EQ(korClient_context_startTimer(
                h, KORCLIENT_CONTEXT_TIMER_ONE_SHOT, 0,
                [](korClient_opaqueContext_pt, void *) { result = korClient_context_destroy(&handle); }, nullptr, &id),
              KORCLIENT_OK);
    /* a second timer in the same run must not be touched after the destruction */
    ASSERT_EQ(
      korClient_context_startTimer(
        h, KORCLIENT_CONTEXT_TIMER_ONE_SHOT, 0, [](korClient_opaqueContext_pt, void *) { result = 98; }, nullptr, &id),
      KORCLIENT_OK);
    // Nobody can join the context thread here, so the detach count going up by one is the sign
    // that it has ended.
    if (ownThread) {
      ASSERT_TRUE(waitUntil([&] { return HookCounts::detach.load() == detachBefore + 1; }));
    } else {
      __korClient_timer_adjustClock(60000);
      // result is set inside the pass that destroys the context, so the loop ends before h is used
      // for another pass.
      while (result.load() == 99) {
        korClient_context_processEventsWait(h, 1);
      }
    }
    EXPECT_EQ(result.load(), KORCLIENT_OK);
    EXPECT_EQ(handle, nullptr);
    // The saved handle must no longer resolve, which shows that the context was removed once the
    // pass was over.
    EXPECT_EQ(_korClient_context_fromHandle(h), nullptr);
  }
}

} // namespace
