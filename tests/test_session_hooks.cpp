/*
 * The fault-injection hooks: their table, a forced failure reaching the connection's socket, the
 * connection count, the forced control version and keep-alive failure, the drop counters of
 * messages and transacted sessions, and every hook failing on a stale handle.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "_korClientMsg.h"
#include "_korClientTransactedSession.h"
#include "session_fixture_util.h"

// Declared by hand because the test calls this JNI entry point as a plain C function. The "C"
// linkage keeps the exact symbol name, and the linker does not check the parameter list, so the
// signature has to be kept in step with the definition by hand.
extern "C" int32_t Java_com_korvanelabs_korclientj_core_testsuite_util_JNIPrivate__1korClient_1session_1forceFailure(
  void *env_p, void *object_p, int64_t sessionPointer, uint8_t closeSocket);

namespace {

// Adds nothing to the fixture; it gives the suite its own name, which gtest takes from the class.
// Each test runs on a fresh fixture object.
class SessionHooks : public SessionFixture {};

TEST_F(SessionHooks, TheTableIsFilledOnlyForItsOwnSizeAndIsThereFromTheStart)
{
  _korClient_backdoorEntries_t table;
  // Zeroed so that the refused call can be checked for having written nothing: the loop after it
  // expects null in each slot.
  memset(&table, 0, sizeof(table));
  // One pointer short of the real size, 96 instead of 104 bytes where pointers take 8. The size
  // has to match, and a mismatch returns -1 with the table untouched.
  EXPECT_EQ(_korClient_getTestHooks(&table, sizeof(table) - sizeof(void *)), -1);
  // Reads the struct as an array of pointers. That works while the struct holds nothing but
  // pointer-sized members, which is also what the size assertion below relies on.
  const void *const *slots_p = (const void *const *)&table;
  for (size_t i = 0; i < sizeof(table) / sizeof(void *); i++) EXPECT_EQ(slots_p[i], nullptr) << i;
  ASSERT_EQ(_korClient_getTestHooks(&table, sizeof(table)), 0);
  // A hook added to or removed from the struct stops the build here, so the count in the next loop
  // cannot silently fall behind.
  static_assert(sizeof(table) == 13 * sizeof(void *), "13 hooks");
  for (size_t i = 0; i < 13; i++) EXPECT_NE(slots_p[i], nullptr) << i;
  EXPECT_EQ(table.session_forceFailure, __korClient_session_forceFailure);
  EXPECT_EQ(table.msg_setDropThisMessage, __korClient_msg_setDropThisMessage);
  EXPECT_EQ(table.session_setAdCtrlVersion, __korClient_session_setAdCtrlVersion);
  // Compares the whole table byte by byte with the library's own entries, which covers the slots
  // not named one by one above.
  EXPECT_EQ(memcmp(&table, &_korClient_entries, sizeof(table)), 0);
}

TEST_F(SessionHooks, AForcedFailureShutsTheConnectionsSocket)
{
  korClient_opaqueSession_pt s = create({});
  ASSERT_NE(s, nullptr) << lastError();
  /* not connected: the socket layer has no descriptor */
  EXPECT_EQ(_korClient_session_forceFailure(s, 0), KORCLIENT_NOT_READY);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Plants one end of a local socket pair as the connection's descriptor, so no broker is needed.
  // From here on the session owns sv[0], and the test must not close it.
  record(s)->pubData.transDataSocket.fd = sv[0];
  EXPECT_EQ(_korClient_session_forceFailure(s, 0), KORCLIENT_OK);
  char c;
  // A read of 0 bytes means the stream ended. The read blocks, so a hook that left the socket open
  // would hang the test here rather than fail it.
  EXPECT_EQ(read(sv[1], &c, 1), 0); /* the peer sees the end of the stream */
  /* the Java test native reaches the same hook with the handle in a Java long */
  EXPECT_EQ(Java_com_korvanelabs_korclientj_core_testsuite_util_JNIPrivate__1korClient_1session_1forceFailure(
              nullptr, nullptr, (int64_t)(uintptr_t)s, 1),
            KORCLIENT_OK);
  close(sv[1]);
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK); /* closes sv[0] */
}

TEST_F(SessionHooks, TheConnectionCountTheControlVersionAndTheKeepAliveLimit)
{
  korClient_opaqueSession_pt s = create({"SESSION_KEEP_ALIVE_LIMIT", "5"});
  ASSERT_NE(s, nullptr) << lastError();
  _korClient_session_pt s_p = record(s);
  // Starts at 99 so that the 0 expected next can only come from the hook having written it.
  korClient_uint32_t n = 99;
  EXPECT_EQ(_korClient_session_getTransportCount(s, &n), KORCLIENT_OK);
  EXPECT_EQ(n, 0u);
  // The channel states are set straight in the record, without a network. The count then goes from
  // 0 to 1 with the publisher channel established, and to 2 once the subscriber channel is in
  // login, so a channel counts before it is fully established.
  s_p->pubData.state = _KORCLIENT_CHANNEL_STATE_ESTABLISHED;
  EXPECT_EQ(_korClient_session_getTransportCount(s, &n), KORCLIENT_OK);
  EXPECT_EQ(n, 1u);
  s_p->subData.state = _KORCLIENT_CHANNEL_STATE_LOGIN;
  EXPECT_EQ(_korClient_session_getTransportCount(s, &n), KORCLIENT_OK);
  EXPECT_EQ(n, 2u);
  // Both channels go back to idle so that the destroy at the end does not meet states with no
  // connection behind them.
  s_p->pubData.state = s_p->subData.state = _KORCLIENT_CHANNEL_STATE_IDLE;
  EXPECT_EQ(_korClient_session_getTransportCount(s, nullptr), KORCLIENT_FAIL);
  EXPECT_EQ(_korClient_session_setAdCtrlVersion(s, 3), KORCLIENT_OK);
  EXPECT_EQ(s_p->connectProps.adCtrlVersion, 3);
  EXPECT_EQ(_korClient_session_forceKAFailure(s), KORCLIENT_OK);
  // The limit was set to 5, so a count of 6 is one past it. The publisher channel is held to at
  // least 6, the subscriber channel to exactly 6.
  EXPECT_GE(s_p->pubData.keepAliveCount, 6);
  EXPECT_EQ(s_p->subData.keepAliveCount, 6);
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
}

TEST_F(SessionHooks, EveryHookFailsOnAStaleHandle)
{
  korClient_opaqueSession_pt s = create({});
  ASSERT_NE(s, nullptr) << lastError();
  // The destroy sets s to null, so the old handle value has to be copied first.
  korClient_opaqueSession_pt stale = s;
  ASSERT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
  // Must exist before the array below, because the array's initialisers are what call the hooks
  // and produce the log lines.
  LogCapture log;
  struct Case {
    const char *hook;
    korClient_returnCode_t rc;
  } cases[] = {
    {"_korClient_session_forceFailure", _korClient_session_forceFailure(stale, 0)},
    {"_korClient_session_forceKAFailure", _korClient_session_forceKAFailure(stale)},
    {"_korClient_session_getTransportCount",
     [&] {
       // Starts at 7: the hook has to reset the count to 0 even though it fails on the handle.
       korClient_uint32_t n = 7;
       korClient_returnCode_t rc = _korClient_session_getTransportCount(stale, &n);
       EXPECT_EQ(n, 0u);
       return rc;
     }()},
    {"__korClient_session_setAdCtrlVersion", _korClient_session_setAdCtrlVersion(stale, 2)},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.rc, KORCLIENT_FAIL) << c.hook;
    char text_a[128];
    // The handle is formatted with the same %p as in the logged text, so the two agree on any
    // platform. The hook names are the spellings the messages carry, which is why one starts with
    // two underscores.
    snprintf(text_a, sizeof(text_a), "Bad session pointer '%p' in %s", stale, c.hook);
    EXPECT_TRUE(log.contains(text_a)) << text_a;
  }
  for (const auto &l : log.lines()) {
    if (l.text.find("Bad session pointer") != std::string::npos) {
      EXPECT_EQ(l.category, KORCLIENT_LOG_CATEGORY_APP);
      EXPECT_EQ(l.level, KORCLIENT_LOG_WARNING);
    }
  }
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_PARAM_NULL_PTR);
  korClient_opaqueMsg_pt staleMsg = nullptr;
  ASSERT_EQ(korClient_msg_alloc(&staleMsg), KORCLIENT_OK);
  korClient_opaqueMsg_pt m = staleMsg;
  ASSERT_EQ(korClient_msg_free(&m), KORCLIENT_OK);
  EXPECT_EQ(_korClient_msg_setDropThisMessage(staleMsg, 2), KORCLIENT_FAIL);
  EXPECT_EQ(_korClient_transactedSession_setOpenRequestsToDrop(nullptr, 1), KORCLIENT_FAIL);
  // "(nil)" is how glibc prints a null %p; another C library may print it differently.
  EXPECT_EQ(lastError(),
            "Bad transacted session pointer '(nil)' in _korClient_transactedSession_setOpenRequestsToDrop");
  EXPECT_EQ(_korClient_transactedSession_setRollbackResponsesToDrop(nullptr, 1, 1), KORCLIENT_FAIL);
  EXPECT_EQ(lastError(),
            "Bad transacted session pointer '(nil)' in _korClient_transactedSession_setRollbackResponsesToDrop");
}

TEST_F(SessionHooks, DropCountersAreSetOnTheObjectTheHandleNames)
{
  korClient_opaqueMsg_pt m = nullptr;
  ASSERT_EQ(korClient_msg_alloc(&m), KORCLIENT_OK);
  EXPECT_EQ(_korClient_msg_setDropThisMessage(m, 2), KORCLIENT_OK);
  EXPECT_EQ(_korClient_handle_resolve<_korClient_msg_t>(m)->dropCount, 2);
  EXPECT_EQ(korClient_msg_free(&m), KORCLIENT_OK);

  // A bare record on the stack stands in for a real transacted session. Registering it yields a
  // handle that the hooks can resolve, so no session or connection is needed.
  _korClient_transactedSession_t ts;
  memset(&ts, 0, sizeof(ts));
  korClient_opaqueTransactedSession_pt h = _korClient_safePtr_alloc(&ts, _TRANSACTION_PTR_TYPE);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(_korClient_transactedSession_setOpenRequestsToDrop(h, 1), KORCLIENT_OK);
  EXPECT_EQ(_korClient_transactedSession_setOpenResponsesToDrop(h, 2), KORCLIENT_OK);
  // The last argument ends up in reconnectAfterDrop, a single flag shared by the commit and
  // rollback setters, and the latest call wins: 1 and then 0 leaves it false, and the rollback
  // call with 1 makes it true again.
  EXPECT_EQ(_korClient_transactedSession_setCommitRequestsToDrop(h, 3, 1), KORCLIENT_OK);
  EXPECT_EQ(_korClient_transactedSession_setCommitResponsesToDrop(h, 4, 0), KORCLIENT_OK);
  EXPECT_FALSE(ts.reconnectAfterDrop);
  EXPECT_EQ(_korClient_transactedSession_setRollbackRequestsToDrop(h, 5, 1), KORCLIENT_OK);
  EXPECT_TRUE(ts.reconnectAfterDrop);
  EXPECT_EQ(_korClient_transactedSession_setRollbackResponsesToDrop(h, 6, 1), KORCLIENT_OK);
  EXPECT_EQ(_korClient_transactedSession_setFlowRequestsToDrop(h, 7), KORCLIENT_OK);
  EXPECT_EQ(_korClient_transactedSession_setFlowResponsesToDrop(h, 8), KORCLIENT_OK);
  // The eight counters were given the distinct values 1 to 8, so a setter that wrote to its
  // neighbour's field would show up here.
  EXPECT_EQ(ts.openRequestsToDrop, 1u);
  EXPECT_EQ(ts.openResponsesToDrop, 2u);
  EXPECT_EQ(ts.commitRequestsToDrop, 3u);
  EXPECT_EQ(ts.commitResponsesToDrop, 4u);
  EXPECT_EQ(ts.rollbackRequestsToDrop, 5u);
  EXPECT_EQ(ts.rollbackResponsesToDrop, 6u);
  EXPECT_EQ(ts.flowRequestsToDrop, 7u);
  EXPECT_EQ(ts.flowResponsesToDrop, 8u);
  // The handle has to be released while ts is still in scope, or the handle table would keep
  // pointing at a dead stack record.
  _korClient_safePtr_free(h);
}

} // namespace

namespace {

TEST_F(SessionHooks, ADropCountCountsDownOnTheApplicationsMessageEvenWhenACopyIsSent)
{
  // Runs the same steps with payload compression off and on; the count has to go down on the
  // application's own message in both rounds.
  for (const char *level : {"0", "1"}) {
    SCOPED_TRACE(std::string("payload compression ") + level);
    korClient_opaqueSession_pt s = create({"SESSION_PAYLOAD_COMPRESSION_LEVEL", level});
    ASSERT_NE(s, nullptr) << lastError();
    korClient_opaqueMsg_pt m = nullptr;
    ASSERT_EQ(korClient_msg_alloc(&m), KORCLIENT_OK);
    korClient_destination_t dest = {KORCLIENT_TOPIC_DESTINATION, "a/b"};
    ASSERT_EQ(korClient_msg_setDestination(m, &dest, sizeof(dest)), KORCLIENT_OK);
    // 23 is the text's length without its terminating zero.
    ASSERT_EQ(korClient_msg_setBinaryAttachment(m, "payload payload payload", 23), KORCLIENT_OK);
    ASSERT_EQ(_korClient_msg_setDropThisMessage(m, 2), KORCLIENT_OK);
    /* the first two sends are dropped as sent; the third is really tried (and finds no connection) */
    EXPECT_EQ(korClient_session_sendMsg(s, m), KORCLIENT_OK);
    EXPECT_EQ(korClient_session_sendMsg(s, m), KORCLIENT_OK);
    // The count went from 2 to 1 to 0 over the two sends, and both reported success although the
    // session was never connected.
    EXPECT_EQ(_korClient_handle_resolve<_korClient_msg_t>(m)->dropCount, 0);
    EXPECT_NE(korClient_session_sendMsg(s, m), KORCLIENT_OK);
    EXPECT_EQ(korClient_msg_free(&m), KORCLIENT_OK);
    EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
  }
}

} // namespace
