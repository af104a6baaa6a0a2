/*
 * Suspending and resuming the reading of a session over TCP against the simulated router:
 * what arrives while the session is suspended waits, and is delivered in order once it resumes,
 * also what was already read when the receive callback suspended the session, with no further
 * byte from the router; a suspended session cannot be disconnected.
 */
#include "session_e2e_util.h"

namespace {

using SessionSuspend = E2E;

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

} // namespace
