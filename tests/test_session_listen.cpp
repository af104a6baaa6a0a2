/*
 * A listening session on loopback with peer client sessions of the library: logins accepted
 * and refused, messages from each peer to the listening session's receive callback, a peer's
 * departure, and what the listening session keeps of its own limits.
 */
#include "session_e2e_util.h"

namespace {

class SessionListen : public E2E {
protected:
  void SetUp() override
  {
    E2E::SetUp();
    const int port = freeLoopbackPort();
    listenHost_ = "listen://127.0.0.1:" + std::to_string(port);
    peerHost_ = "tcp://127.0.0.1:" + std::to_string(port);
  }
  korClient_opaqueSession_pt peer(const char *name, korClient_returnCode_t expect = KORCLIENT_OK)
  {
    korClient_opaqueSession_pt s = open({"SESSION_HOST", peerHost_.c_str(), "SESSION_CLIENT_NAME", name,
                                         "SESSION_CONNECT_RETRIES", "0", "SESSION_RECONNECT_RETRIES", "0"});
    EXPECT_NE(s, nullptr) << lastError();
    if (s != nullptr) {
      EXPECT_EQ(korClient_session_connect(s), expect) << lastError();
    }
    return s;
  }
  /* The peers go first, and the listening session has seen each of its accepted peers go down
   * before it is destroyed itself. */
  void TearDown() override
  {
    if (!sessions_.empty()) {
      korClient_opaqueSession_pt l = sessions_.front();
      size_t accepted = 0;
      for (const SeenEvent &e : events_.events())
        accepted += e.session_p == l && e.event == KORCLIENT_SESSION_EVENT_UP_NOTICE;
      for (size_t i = sessions_.size(); i-- > 1;) {
        if (sessions_[i] != nullptr) korClient_session_destroy(&sessions_[i]);
      }
      sessions_.resize(1);
      waitUntil(
        [&] {
          size_t down = 0;
          for (const SeenEvent &e : events_.events())
            down += e.session_p == l && e.event == KORCLIENT_SESSION_EVENT_DOWN_ERROR;
          return down >= accepted;
        },
        5000);
    }
    E2E::TearDown();
  }
  /* A listening session is up once its first peer has logged in: its connect does not wait. */
  korClient_opaqueSession_pt listener()
  {
    korClient_opaqueSession_pt l =
      open({"SESSION_HOST", listenHost_.c_str(), "SESSION_CLIENT_NAME", "listener", "SESSION_CONNECT_BLOCKING", "0"});
    EXPECT_NE(l, nullptr) << lastError();
    if (l != nullptr) {
      EXPECT_EQ(korClient_session_connect(l), KORCLIENT_IN_PROGRESS) << lastError();
    }
    return l;
  }
  std::string listenHost_;
  std::string peerHost_;
};

TEST_F(SessionListen, TwoPeersLogInAndTheirMessagesReachTheListener)
{
  korClient_opaqueSession_pt l = listener();
  ASSERT_NE(l, nullptr);
  korClient_opaqueSession_pt p1 = peer("p1");
  korClient_opaqueSession_pt p2 = peer("p2");
  ASSERT_NE(p1, nullptr);
  ASSERT_NE(p2, nullptr);
  ASSERT_TRUE(waitForEvent(KORCLIENT_SESSION_EVENT_UP_NOTICE, 2));

  Msg a("to/listener", "from p1");
  Msg b("to/listener", "from p2");
  ASSERT_EQ(korClient_session_sendMsg(p1, a.p), KORCLIENT_OK);
  ASSERT_EQ(korClient_session_sendMsg(p2, b.p), KORCLIENT_OK);
  ASSERT_TRUE(rx_.waitFor(2));
  std::vector<std::string> payloads;
  for (const SeenMsg &m : rx_.msgs()) {
    EXPECT_EQ(m.session_p, l);
    EXPECT_EQ(m.topic, "to/listener");
    payloads.push_back(m.payload);
  }
  std::sort(payloads.begin(), payloads.end());
  EXPECT_EQ(payloads, (std::vector<std::string>{"from p1", "from p2"}));
  EXPECT_EQ(rxStat(l, KORCLIENT_STATS_RX_DIRECT_MSGS), 2u);
  EXPECT_EQ(txStat(p1, KORCLIENT_STATS_TX_DIRECT_MSGS), 1u);

  /* a peer leaves; the other one goes on */
  EXPECT_EQ(korClient_session_disconnect(p2), KORCLIENT_OK);
  ASSERT_EQ(korClient_session_sendMsg(p1, a.p), KORCLIENT_OK);
  ASSERT_TRUE(rx_.waitFor(3));
  EXPECT_EQ(eventCount(KORCLIENT_SESSION_EVENT_DOWN_ERROR), 0u);
}

TEST_F(SessionListen, ANewPeerCannotTakeTheNameOfOneLoggedIn)
{
  korClient_opaqueSession_pt l = listener();
  ASSERT_NE(l, nullptr);
  korClient_opaqueSession_pt p1 = peer("same");
  ASSERT_NE(p1, nullptr);
  const size_t before = events_.events().size();
  korClient_opaqueSession_pt p2 = peer("same", KORCLIENT_NOT_READY);
  ASSERT_NE(p2, nullptr);
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_CLIENT_NAME_ALREADY_IN_USE) << lastError();
  ASSERT_TRUE(waitForEvent(KORCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR));
  const SeenEvent *e = firstEvent(KORCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR);
  EXPECT_EQ(e->responseCode, 403);
  EXPECT_EQ(e->session_p, p2);
  (void)before;
  /* the first peer was not evicted */
  Msg m("to/listener", "still here");
  ASSERT_EQ(korClient_session_sendMsg(p1, m.p), KORCLIENT_OK);
  ASSERT_TRUE(rx_.waitFor(1));
  EXPECT_EQ(rx_.msgs()[0].payload, "still here");
  EXPECT_EQ(eventCount(KORCLIENT_SESSION_EVENT_DOWN_ERROR), 0u);
}

} // namespace
