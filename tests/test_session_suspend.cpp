/*
 * Holding back a session's incoming messages over TCP against the simulated router. Suspend and
 * resume: what arrives while the session is suspended waits, and is delivered in order once it
 * resumes, also what was already read when the receive callback suspended the session, with no
 * further byte from the router; a suspended session cannot be disconnected. The application-
 * polled descriptor: once handed out, messages arrive only when the application calls the
 * callback it was given for a readable descriptor.
 */
#include <poll.h>

#include "session_e2e_util.h"

namespace {

using SessionSuspend = E2E;

void ignoreFd(korClient_opaqueContext_pt, int, korClient_fdEvent_t, void *)
{
}

TEST_F(SessionSuspend, MessagesWaitWhileSuspendedAndArriveInOrderOnResume)
{
  korClient_opaqueSession_pt s = open({"SESSION_CLIENT_NAME", "c1"});
  ASSERT_NE(s, nullptr);
  /* not established: nothing to suspend, and nothing changes */
  EXPECT_EQ(korClient_session_suspend(s), KORCLIENT_OK);
  EXPECT_EQ(korClient_session_resume(s), KORCLIENT_OK);
  ASSERT_EQ(korClient_session_connect(s), KORCLIENT_OK) << lastError();
  ASSERT_EQ(router_->wait({{"layer", "note"}, {"kind", "established"}}).size(), 1u);

  EXPECT_EQ(korClient_session_suspend(s), KORCLIENT_OK);
  EXPECT_EQ(korClient_session_suspend(s), KORCLIENT_OK); /* twice is once */
  EXPECT_EQ(korClient_session_disconnect(s), KORCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_INVALID_SESSION_OPERATION);
  EXPECT_EQ(lastError().rfind("korClient_session_disconnect called on a suspended session '", 0), 0u) << lastError();

  const std::string inbox = "#P2P/v:r1/c1/x";
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(router_->publish({{"topic", inbox}, {"payload", {{"text", "m" + std::to_string(i)}}}}).is_object())
      << router_->lastError().dump();
  }
  ASSERT_EQ(router_->wait({{"dir", "out"}, {"d.topic", inbox}}, 3).size(), 3u);
  EXPECT_EQ(rx_.count(), 0u);
  EXPECT_EQ(rxStat(s, KORCLIENT_STATS_RX_DIRECT_MSGS), 0u);

  EXPECT_EQ(korClient_session_resume(s), KORCLIENT_OK);
  ASSERT_TRUE(rx_.waitFor(3));
  std::vector<SeenMsg> got = rx_.msgs();
  for (int i = 0; i < 3; i++) EXPECT_EQ(got[(size_t)i].payload, "m" + std::to_string(i));
  EXPECT_EQ(rxStat(s, KORCLIENT_STATS_RX_DIRECT_MSGS), 3u);
  EXPECT_EQ(korClient_session_resume(s), KORCLIENT_OK); /* not suspended: nothing to do */

  /* reading goes on as before */
  ASSERT_TRUE(router_->publish({{"topic", inbox}, {"payload", {{"text", "after"}}}}).is_object());
  ASSERT_TRUE(rx_.waitFor(4));
  EXPECT_EQ(rx_.msgs().back().payload, "after");
  EXPECT_EQ(korClient_session_disconnect(s), KORCLIENT_OK) << lastError();
  EXPECT_EQ(eventCount(KORCLIENT_SESSION_EVENT_DOWN_ERROR), 0u);
}

/* Suspends its session from the receive callback when a message says "stop". */
struct SuspendOnStop {
  RxLog *log;
  static korClient_rxMsgCallback_returnCode_t callback(korClient_opaqueSession_pt s, korClient_opaqueMsg_pt msg_p,
                                                       void *user_p)
  {
    SuspendOnStop *self = (SuspendOnStop *)user_p;
    korClient_rxMsgCallback_returnCode_t rc = RxLog::callback(s, msg_p, self->log);
    if (self->log->msgs().back().payload == "stop") korClient_session_suspend(s);
    return rc;
  }
};

TEST_F(SessionSuspend, ASuspendInTheReceiveCallbackStopsAtTheMessageAndResumeParsesWhatIsBuffered)
{
  SuspendOnStop hook{&rx_};
  rxCallback_ = SuspendOnStop::callback;
  rxUser_ = &hook;
  korClient_opaqueSession_pt s = connected({"SESSION_CLIENT_NAME", "c1"});
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(router_->wait({{"layer", "note"}, {"kind", "established"}}).size(), 1u);

  /* the router holds its output, so that the three messages reach the session in one read */
  ASSERT_TRUE(router_->call("fault", {{"client", "c1"}, {"type", "freeze"}}).is_object())
    << router_->lastError().dump();
  const std::string inbox = "#P2P/v:r1/c1/x";
  for (const char *p : {"stop", "m1", "m2"}) {
    ASSERT_TRUE(router_->publish({{"topic", inbox}, {"payload", {{"text", p}}}}).is_object())
      << router_->lastError().dump();
  }
  ASSERT_TRUE(router_->call("fault", {{"client", "c1"}, {"type", "thaw"}}).is_object()) << router_->lastError().dump();
  ASSERT_TRUE(rx_.waitFor(1));
  ASSERT_TRUE(waitUntil([&] { return _korClient_isConnectionSuspended(record(s)); }, 5000));
  ASSERT_EQ(router_->wait({{"dir", "out"}, {"d.topic", inbox}}, 3).size(), 3u);
  EXPECT_EQ(rx_.count(), 1u);

  /* nothing more comes from the router: the two messages already read are parsed now */
  EXPECT_EQ(korClient_session_resume(s), KORCLIENT_OK);
  ASSERT_TRUE(rx_.waitFor(3));
  std::vector<SeenMsg> got = rx_.msgs();
  EXPECT_EQ(got[1].payload, "m1");
  EXPECT_EQ(got[2].payload, "m2");
  EXPECT_EQ(rxStat(s, KORCLIENT_STATS_RX_DIRECT_MSGS), 3u);
  EXPECT_EQ(korClient_session_disconnect(s), KORCLIENT_OK) << lastError();
}

TEST_F(SessionSuspend, AnApplicationThatPollsTheDescriptorItselfGetsTheMessagesWhenItCallsBack)
{
  /* no keep-alive timer of the context's that reads the connection meanwhile */
  korClient_opaqueSession_pt s = open({"SESSION_CLIENT_NAME", "c1", "SESSION_KEEP_ALIVE_INTERVAL_MS", "3600000"});
  ASSERT_NE(s, nullptr);
  int fd = 7;
  korClient_context_fdCallbackFunc_t cb = ignoreFd;
  void *user = this;
  /* each refusal leaves the descriptor at -1 and the callback null */
  auto refusedWith = [&](korClient_returnCode_t rc, korClient_subCode_t subCode, const char *text,
                         bool userCleared = true) {
    SCOPED_TRACE(text);
    fd = 7;
    cb = ignoreFd;
    user = this;
    EXPECT_EQ(korClient_session_controlMessageReceiveFd(s, &fd, &cb, &user), rc);
    EXPECT_EQ(lastSubCode(), subCode);
    EXPECT_EQ(lastError().rfind(text, 0), 0u) << lastError();
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(cb, nullptr);
    EXPECT_EQ(user, userCleared ? nullptr : (void *)this);
  };
  refusedWith(KORCLIENT_NOT_READY, KORCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED, "Session '");
  EXPECT_EQ(korClient_session_controlMessageReceiveFd(s, nullptr, &cb, &user), KORCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_PARAM_NULL_PTR);

  ASSERT_EQ(korClient_session_connect(s), KORCLIENT_OK) << lastError();
  ASSERT_EQ(router_->wait({{"layer", "note"}, {"kind", "established"}}).size(), 1u);
  ASSERT_EQ(korClient_session_controlMessageReceiveFd(s, &fd, &cb, &user), KORCLIENT_OK) << lastError();
  EXPECT_GE(fd, 0);
  EXPECT_EQ(cb, &_korClient_appControlFdCallback);
  EXPECT_EQ(user, s);
  const int handedOut = fd;
  korClient_context_fdCallbackFunc_t given = cb;
  void *givenUser = user;
  refusedWith(KORCLIENT_FAIL, KORCLIENT_SUBCODE_INTERNAL_ERROR,
              "korClient_session_controlMessageReceiveFd has previously been called for session '");

  /* the context no longer reads the descriptor: the messages wait for the application */
  const std::string inbox = "#P2P/v:r1/c1/x";
  for (const char *p : {"first", "second"}) {
    ASSERT_TRUE(router_->publish({{"topic", inbox}, {"payload", {{"text", p}}}}).is_object())
      << router_->lastError().dump();
  }
  ASSERT_EQ(router_->wait({{"dir", "out"}, {"d.topic", inbox}}, 2).size(), 2u);
  EXPECT_EQ(rx_.count(), 0u);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (rx_.count() < 2 && std::chrono::steady_clock::now() < end) {
    struct pollfd p = {handedOut, POLLIN, 0};
    if (poll(&p, 1, 100) == 1) given(context_, handedOut, KORCLIENT_FD_EVENT_READ, givenUser);
  }
  ASSERT_EQ(rx_.count(), 2u);
  EXPECT_EQ(rx_.msgs()[0].payload, "first");
  EXPECT_EQ(rx_.msgs()[1].payload, "second");
  EXPECT_EQ(rxStat(s, KORCLIENT_STATS_RX_DIRECT_MSGS), 2u);
  EXPECT_EQ(korClient_session_disconnect(s), KORCLIENT_OK) << lastError();

  /* a WebSocket session has no descriptor of its own to give */
  const json web = router_->listenWeb();
  ASSERT_TRUE(web.is_object()) << router_->lastError().dump();
  const std::string wsHost = "ws://" + web["addr"].get<std::string>() + "/";
  s = connected(tryOnce(wsHost, "w1"));
  ASSERT_NE(s, nullptr);
  /* refused before the user pointer is cleared: it is left as it was */
  refusedWith(KORCLIENT_FAIL, KORCLIENT_SUBCODE_INVALID_SESSION_OPERATION,
              "korClient_session_controlMessageReceiveFd: not supported on http/ws session '", false);
  EXPECT_EQ(lastError().back(), ' ') << lastError();
}

} // namespace
