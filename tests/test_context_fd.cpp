/*
 * The event loop and its descriptor table on real descriptors: read and write callbacks, the
 * must-read list, unregistration during a pass, growth, a reused descriptor number, failed
 * epoll changes, errors on write-only registrations and purged registrations. The test
 * thread drives the loop itself with korClient_context_processEventsWait.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "context_test_util.h"

// Registers one end of a Unix socket pair with a context, makes it ready by writing to the other
// end, and checks both what the callbacks receive and how the callback table changes. The Loop
// fixture asks for no context thread, so registration, write and dispatch follow each other on the
// test thread, and a registration is in the table as soon as the call returns. LoopPurge instead
// gives the context its own thread and blocks it with a posted call, so that commands stay queued
// long enough to be purged.
std::atomic<int> HookCounts::attach{0};
std::atomic<int> HookCounts::detach{0};

namespace {

// The user pointer given at registration must be a Calls object, because record casts it back
// without a check. The vector has no lock, so it is read on the thread that runs the loop.
struct Calls {
  std::vector<std::pair<int, korClient_fdEvent_t>> seen;
  static void record(korClient_opaqueContext_pt, int fd, korClient_fdEvent_t ev, void *u)
  {
    ((Calls *)u)->seen.push_back({fd, ev});
  }
};

// Owns both descriptors and closes them on destruction. Tests register end a and write to end b. A
// test that closes an end itself sets the member to -1, so that the destructor does not close that
// number a second time.
struct SocketPair {
  int a = -1, b = -1;
  SocketPair()
  {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv);
    a = sv[0];
    b = sv[1];
  }
  ~SocketPair()
  {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
};

class Loop : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_EQ(lib_.rc(), KORCLIENT_OK);
    h_ = makeContext({"CONTEXT_TIME_RES_MS", "10"});
    ASSERT_NE(h_, nullptr);
    ASSERT_EQ(korClient_context_processEventsWait(h_, 0), KORCLIENT_NOEVENT); /* this thread serves it now */
  }
  void TearDown() override { EXPECT_EQ(korClient_context_destroy(&h_), KORCLIENT_OK); }
  // One pass with a wait of 0. Having nothing to do is accepted, only KORCLIENT_FAIL is not. The
  // assertion returns from this helper alone, so the calling test goes on after a failure.
  void pass() { ASSERT_NE(korClient_context_processEventsWait(h_, 0), KORCLIENT_FAIL); }
  _korClient_context_pt ctx() { return _korClient_context_fromHandle(h_); }
  korClient_returnCode_t reg(int fd, korClient_fdEvent_t ev, Calls *calls)
  {
    return korClient_context_registerForFdEvents(h_, fd, ev, Calls::record, calls);
  }

  CtxLibrary lib_;
  korClient_opaqueContext_pt h_ = nullptr;
};

TEST_F(Loop, ReadAndWriteShareOneEntry)
{
  SocketPair sp;
  Calls calls;
  ASSERT_EQ(reg(sp.a, KORCLIENT_FD_EVENT_READ, &calls), KORCLIENT_OK);
  pass();
  EXPECT_TRUE(calls.seen.empty());
  ASSERT_EQ(write(sp.b, "x", 1), 1);
  pass();
  ASSERT_EQ(calls.seen.size(), 1u);
  EXPECT_EQ(calls.seen[0], std::make_pair(sp.a, KORCLIENT_FD_EVENT_READ));
  // Registering a second event for the same descriptor adds to the mask of the existing entry
  // instead of replacing it.
  ASSERT_EQ(reg(sp.a, KORCLIENT_FD_EVENT_WRITE, &calls), KORCLIENT_OK);
  _korClient_callbackInfo_t *e_p = _korClient_callbackInfo_find(ctx(), sp.a);
  ASSERT_NE(e_p, nullptr);
  EXPECT_EQ(e_p->events, KORCLIENT_FD_EVENT_READ | KORCLIENT_FD_EVENT_WRITE);
  pass();
  // The byte written earlier was never read, so the socket is still readable as well as writable,
  // and both bits arrive in one call.
  EXPECT_EQ(calls.seen.back(), std::make_pair(sp.a, KORCLIENT_FD_EVENT_READ | KORCLIENT_FD_EVENT_WRITE));
  ASSERT_EQ(korClient_context_unregisterForFdEvents(h_, sp.a, KORCLIENT_FD_EVENT_READ), KORCLIENT_OK);
  pass();
  EXPECT_EQ(calls.seen.back(), std::make_pair(sp.a, KORCLIENT_FD_EVENT_WRITE));
  // Removing the last remaining event releases the entry. Removing READ before only narrowed the
  // mask to WRITE.
  ASSERT_EQ(korClient_context_unregisterForFdEvents(h_, sp.a, KORCLIENT_FD_EVENT_WRITE), KORCLIENT_OK);
  EXPECT_EQ(_korClient_callbackInfo_find(ctx(), sp.a), nullptr);
  /* argument checks; unregistering what was never registered is fine */
  EXPECT_EQ(korClient_context_unregisterForFdEvents(h_, sp.b, KORCLIENT_FD_EVENT_READ), KORCLIENT_OK);
  EXPECT_EQ(reg(sp.a, 4, &calls), KORCLIENT_FAIL);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(reg(-1, KORCLIENT_FD_EVENT_READ, &calls), KORCLIENT_FAIL);
  EXPECT_EQ(korClient_context_registerForFdEvents(h_, sp.a, KORCLIENT_FD_EVENT_READ, nullptr, nullptr), KORCLIENT_FAIL);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_PARAM_NULL_PTR);
}

int mustReadCalls;

// Re-registers itself from inside its own callback, which puts the descriptor back on the
// must-read list for the next pass. The callback sees plain READ: the RESUMEREAD flag is not
// passed on.
void mustReadAgain(korClient_opaqueContext_pt h, int fd, korClient_fdEvent_t ev, void *)
{
  EXPECT_EQ(ev, KORCLIENT_FD_EVENT_READ);
  mustReadCalls++;
  _korClient_eventProc_registerFd(_korClient_context_fromHandle(h), fd,
                                  KORCLIENT_FD_EVENT_READ | KORCLIENT_FD_EVENT_RESUMEREAD, mustReadAgain, nullptr);
}

/* A layer that holds data back re-registers with must-read on every call: it is called once
 * per pass, and commands and other descriptors are still served. */
TEST_F(Loop, MustReadIsServedOncePerPassWithoutStarvingTheLoop)
{
  // Nothing is ever written to quiet.b, so a call for quiet.a can only come from the must-read
  // list and not from epoll.
  SocketPair quiet, busy;
  mustReadCalls = 0;
  ASSERT_EQ(_korClient_eventProc_registerFd(ctx(), quiet.a, KORCLIENT_FD_EVENT_READ | KORCLIENT_FD_EVENT_RESUMEREAD,
                                            mustReadAgain, nullptr),
            KORCLIENT_OK);
  Calls calls;
  ASSERT_EQ(reg(busy.a, KORCLIENT_FD_EVENT_READ, &calls), KORCLIENT_OK);
  ASSERT_EQ(write(busy.b, "x", 1), 1);
  std::atomic<int> ran{0};
  GenericCall call{[&] {
    ran++;
    return KORCLIENT_OK;
  }};
  // Posted without waiting for the result. The join comes before the first pass, so a sender that
  // waited for the loop would never return.
  std::thread poster([&] { EXPECT_EQ(postGeneric(h_, &call, false), KORCLIENT_OK); });
  poster.join();
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(korClient_context_processEventsWait(h_, 1), KORCLIENT_OK);
  }
  // Three passes give three calls: the registration renewed inside the callback counts for the
  // next pass, not for the current one.
  EXPECT_EQ(mustReadCalls, 3);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(calls.seen.empty());
  // The third call has just renewed the must-read request, so this also shows that unregistering
  // READ takes the descriptor off that list.
  ASSERT_EQ(korClient_context_unregisterForFdEvents(h_, quiet.a, KORCLIENT_FD_EVENT_READ), KORCLIENT_OK);
  pass();
  EXPECT_EQ(mustReadCalls, 3);
}

struct Pair2 {
  SocketPair one, two, three;
  int called = 0;
  int unregistered = -1;
  long otherIndex = -1, newIndex = -1;
};

TEST_F(Loop, AnEntryUnregisteredDuringThePassIsNeitherCalledNorReused)
{
  // Static because the callback lambda captures nothing, which it needs to convert to a plain
  // function pointer.
  static Pair2 p;
  p.called = 0;
  auto cb = [](korClient_opaqueContext_pt h, int fd, korClient_fdEvent_t, void *) {
    p.called++;
    _korClient_context_pt c_p = _korClient_context_fromHandle(h);
    // Both sockets are readable in the same pass and epoll may report either first, so whichever
    // is called first removes the other one.
    int other = fd == p.one.a ? p.two.a : p.one.a;
    // The position has to be taken before the unregistration, after which the lookup finds no
    // entry.
    p.otherIndex = _korClient_callbackInfo_find(c_p, other) - c_p->eventProcInfo.callbackArray_p;
    p.unregistered = other;
    korClient_context_unregisterForFdEvents(h, other, KORCLIENT_FD_EVENT_READ);
    // Registers a third descriptor while the pass may still hold a ready event for the one just
    // removed. If the new entry took that slot, the old event could reach the wrong callback.
    korClient_context_registerForFdEvents(
      h, p.three.a, KORCLIENT_FD_EVENT_READ, [](korClient_opaqueContext_pt, int, korClient_fdEvent_t, void *) {},
      nullptr);
    p.newIndex = _korClient_callbackInfo_find(c_p, p.three.a) - c_p->eventProcInfo.callbackArray_p;
  };
  ASSERT_EQ(korClient_context_registerForFdEvents(h_, p.one.a, KORCLIENT_FD_EVENT_READ, cb, nullptr), KORCLIENT_OK);
  ASSERT_EQ(korClient_context_registerForFdEvents(h_, p.two.a, KORCLIENT_FD_EVENT_READ, cb, nullptr), KORCLIENT_OK);
  ASSERT_EQ(write(p.one.b, "x", 1), 1);
  ASSERT_EQ(write(p.two.b, "x", 1), 1);
  pass();
  // Both descriptors were ready, yet only one callback ran: the pending event of the removed entry
  // was skipped.
  EXPECT_EQ(p.called, 1);
  EXPECT_NE(p.newIndex, p.otherIndex);
  /* after the pass the released entry is free again */
  SocketPair four;
  ASSERT_EQ(korClient_context_registerForFdEvents(
              h_, four.a, KORCLIENT_FD_EVENT_READ, [](korClient_opaqueContext_pt, int, korClient_fdEvent_t, void *) {},
              nullptr),
            KORCLIENT_OK);
  EXPECT_EQ(_korClient_callbackInfo_find(ctx(), four.a) - ctx()->eventProcInfo.callbackArray_p, p.otherIndex);
}

TEST_F(Loop, TheTableDoublesWhenFullAndKeepsDispatching)
{
  std::vector<std::unique_ptr<SocketPair>> pairs;
  Calls calls;
  for (int i = 0; i < 16; i++) {
    pairs.emplace_back(new SocketPair);
    ASSERT_EQ(reg(pairs.back()->a, KORCLIENT_FD_EVENT_READ, &calls), KORCLIENT_OK);
    // With the pipe in entry 0, the registrations for i = 0 to 14 fill entries 1 to 15 of 16. The
    // one for i = 15 needs a 17th entry, so the size goes from 16 to 32.
    EXPECT_EQ(ctx()->eventProcInfo.arraySize, i < 15 ? 16u : 32u) << i; /* the pipe holds entry 0 */
  }
  for (auto &p : pairs) {
    ASSERT_EQ(write(p->b, "x", 1), 1);
  }
  // A single pass has to reach all 16 sockets, those registered before the growth as well as the
  // one that caused it.
  pass();
  EXPECT_EQ(calls.seen.size(), 16u);
}

TEST_F(Loop, AReusedDescriptorNumberRegistersAfresh)
{
  SocketPair first, second;
  Calls old, fresh;
  int fd = first.a;
  ASSERT_EQ(reg(fd, KORCLIENT_FD_EVENT_READ | KORCLIENT_FD_EVENT_WRITE, &old), KORCLIENT_OK);
  close(first.a); /* closed without being unregistered */
  // Puts a duplicate of second.a under the old number. Linux dropped the closed socket from the
  // epoll set by itself, but the table still has the entry with READ and WRITE.
  ASSERT_EQ(dup2(second.a, fd), fd);
  ASSERT_EQ(reg(fd, KORCLIENT_FD_EVENT_READ, &fresh), KORCLIENT_OK);
  // READ alone: the mask left from the closed socket must not be merged in, unlike a second
  // registration on a descriptor that stayed open.
  EXPECT_EQ(_korClient_callbackInfo_find(ctx(), fd)->events, KORCLIENT_FD_EVENT_READ);
  ASSERT_EQ(write(second.b, "x", 1), 1);
  pass();
  EXPECT_EQ(fresh.seen, (std::vector<std::pair<int, korClient_fdEvent_t>>{{fd, KORCLIENT_FD_EVENT_READ}}));
  EXPECT_TRUE(old.seen.empty());
  // The test closes this number itself below, so the destructor of first must leave it alone.
  first.a = -1;
  ASSERT_EQ(korClient_context_unregisterForFdEvents(h_, fd, KORCLIENT_FD_EVENT_READ), KORCLIENT_OK);
  close(fd);
}

TEST_F(Loop, AFailedEpollChangeLeavesNoEntryBehind)
{
  char path[] = "/tmp/korctxXXXXXX";
  int fileFd = mkstemp(path);
  ASSERT_GE(fileFd, 0);
  // The file loses its name at once but stays usable through the descriptor, so nothing is left in
  // /tmp.
  unlink(path);
  Calls calls;
  EXPECT_EQ(reg(fileFd, KORCLIENT_FD_EVENT_READ, &calls), KORCLIENT_FAIL); /* epoll refuses regular files */
  EXPECT_NE(std::string(korClient_getLastErrorInfo()->errorStr).find("Could not set event for fd event register"),
            std::string::npos);
  // The entry must be gone after the failed call, or a later lookup would find a registration that
  // epoll knows nothing about.
  EXPECT_EQ(_korClient_callbackInfo_find(ctx(), fileFd), nullptr);
  close(fileFd);
  SocketPair sp;
  ASSERT_EQ(reg(sp.a, KORCLIENT_FD_EVENT_READ, &calls), KORCLIENT_OK);
}

TEST_F(Loop, AFailedConnectIsReportedToAWriteOnlyRegistrationAsWrite)
{
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The port is still 0 here, so the kernel picks a free one, and getsockname reads it back for
  // the connect below.
  ASSERT_EQ(bind(probe, (struct sockaddr *)&addr, sizeof(addr)), 0);
  ASSERT_EQ(getsockname(probe, (struct sockaddr *)&addr, &len), 0);
  close(probe); /* nothing listens on that port now */
  int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  connect(s, (struct sockaddr *)&addr, sizeof(addr));
  Calls calls;
  ASSERT_EQ(reg(s, KORCLIENT_FD_EVENT_WRITE, &calls), KORCLIENT_OK);
  // The refusal may arrive after connect has returned, so the loop is run up to 100 times until
  // the callback is seen.
  for (int i = 0; i < 100 && calls.seen.empty(); i++) {
    ASSERT_NE(korClient_context_processEventsWait(h_, 1), KORCLIENT_FAIL);
  }
  ASSERT_FALSE(calls.seen.empty());
  // epoll reports errors and hang-ups even when they were not asked for. A registration for WRITE
  // alone must see them as WRITE and not as an event it never requested.
  EXPECT_EQ(calls.seen[0].second, KORCLIENT_FD_EVENT_WRITE);
  korClient_context_unregisterForFdEvents(h_, s, KORCLIENT_FD_EVENT_WRITE);
  close(s);
}

/* A descriptor closed while its commands are still queued: they are dropped, a confirmed one
 * releases its sender, and the registration never reaches the table. */
TEST(LoopPurge, QueuedCommandsOfAClosedDescriptorAreDropped)
{
  CtxLibrary lib;
  korClient_opaqueContext_pt h = makeContext({"CONTEXT_CREATE_THREAD", "1"});
  _korClient_context_pt c_p = _korClient_context_fromHandle(h);
  std::atomic<bool> entered{false}, release{false};
  GenericCall blocker{[&] {
    entered = true;
    while (!release.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return KORCLIENT_OK;
  }};
  ASSERT_EQ(postGeneric(h, &blocker, false), KORCLIENT_OK);
  // Once the blocker has started, the loop thread is busy inside it and cannot serve what is
  // queued from here on.
  ASSERT_TRUE(waitUntil([&] { return entered.load(); }));
  SocketPair sp;
  Calls calls;
  _korClient_eventProcCommands_t cmd;
  memset((void *)&cmd, 0, sizeof(cmd));
  cmd.u.fdReg.common.opcode = _KORCLIENT_EVENTPROC_FD_EVENT_REG;
  cmd.u.fdReg.fd = sp.a;
  cmd.u.fdReg.events = KORCLIENT_FD_EVENT_READ;
  cmd.u.fdReg.callback_p = Calls::record;
  cmd.u.fdReg.user_p = &calls;
  // Sent without confirmation, since waiting here for the blocked loop would hang the test.
  ASSERT_EQ(_korClient_sendInterThreadCmd(c_p, &cmd, sizeof(cmd.u.fdReg), false, "test"), KORCLIENT_OK);
  korClient_returnCode_t unregRc = KORCLIENT_FAIL;
  // This call waits for its confirmation, so it needs its own thread while the main one purges the
  // queue.
  std::thread sender([&] { unregRc = korClient_context_unregisterForFdEvents(h, sp.a, KORCLIENT_FD_EVENT_READ); });
  ASSERT_TRUE(waitUntil([&] {
    _KORCLIENT_MUTEX_GUARD(&c_p->contextMutex);
    return c_p->cmdCount == 1;
  }));
  {
    _KORCLIENT_MUTEX_GUARD(&c_p->contextMutex);
    // The purge is called with contextMutex held, as is the read of cmdCount above.
    _korClient_purgeFdFromCmdList(c_p, sp.a);
  }
  // Joined before the blocker is released: the loop thread cannot have answered yet, so only the
  // purge can have let the sender go, and it does so with KORCLIENT_OK.
  sender.join();
  EXPECT_EQ(unregRc, KORCLIENT_OK);
  release = true;
  // The lookup runs on the loop thread as a confirmed call, after the blocker has ended. A
  // registration that had survived the purge would show up as an entry.
  GenericCall sync{[&] { return _korClient_callbackInfo_find(c_p, sp.a) == nullptr ? KORCLIENT_OK : KORCLIENT_FAIL; }};
  EXPECT_EQ(postGeneric(h, &sync, true), KORCLIENT_OK);
  EXPECT_EQ(c_p->cmdCount, 0u);
  ASSERT_EQ(korClient_context_destroy(&h), KORCLIENT_OK);
}

} // namespace
