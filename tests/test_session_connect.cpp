/*
 * Sessions against the simulated router over TCP: connect and login, refused logins, the host
 * walk with its retries, keep-alive loss, a router that closes, freezes or stops reading, the
 * reconnect with the inbox reapplied, sends while the session is not up, and garbage from the
 * router. Events and counters are checked after each exchange; descriptors, threads and
 * messages are counted before and after every test.
 */
#include <atomic>
#include <thread>

#include "session_e2e_util.h"

namespace {

using SessionConnect = E2E;

// One session is followed from login to disconnect. The counters are read after the router or the
// receiver has reported the matching message, so the checks do not race with the traffic.
TEST_F(SessionConnect, LogsInSendsReceivesAndDisconnects)
{
  korClient_opaqueSession_pt s = connected({"SESSION_CLIENT_NAME", "c1"});
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(waitForEvent(KORCLIENT_SESSION_EVENT_UP_NOTICE));
  json login = router_->wait({{"kind", "login"}, {"dir", "in"}});
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0]["d"]["client_name"], "c1");
  // Waiting for this note matters for the control counter below: the session is established on the
  // router before its messages are counted.
  ASSERT_EQ(router_->wait({{"layer", "note"}, {"kind", "established"}}).size(), 1u);

  Msg m("a/b", "hello");
  ASSERT_EQ(korClient_session_sendMsg(s, m.p), KORCLIENT_OK);
  json pub = router_->wait({{"kind", "publish"}, {"d.topic", "a/b"}});
  ASSERT_EQ(pub.size(), 1u);
  EXPECT_EQ(txStat(s, KORCLIENT_STATS_TX_DIRECT_MSGS), 1u);
  // A lower bound, because keep-alives count as control messages too, and their number depends on
  // how long the test runs.
  EXPECT_GE(txStat(s, KORCLIENT_STATS_TX_CTL_MSGS), 2u); /* login and the inbox barrier */
  EXPECT_EQ(txStat(s, KORCLIENT_STATS_TX_TOTAL_CONNECTION_ATTEMPTS), 1u);

  /* the router delivers to the session's inbox */
  ASSERT_TRUE(router_->publish({{"topic", "#P2P/v:r1/c1/x"}, {"payload", {{"text", "hi there"}}}}).is_object())
    << router_->lastError().dump();
  ASSERT_TRUE(rx_.waitFor(1));
  EXPECT_EQ(rx_.msgs()[0].topic, "#P2P/v:r1/c1/x");
  EXPECT_EQ(rx_.msgs()[0].payload, "hi there");
  EXPECT_EQ(rxStat(s, KORCLIENT_STATS_RX_DIRECT_MSGS), 1u);

  // A disconnect asked for by the application closes the connection without a down event. The
  // handle stays valid, so the late send gets a plain refusal.
  EXPECT_EQ(korClient_session_disconnect(s), KORCLIENT_OK);
  ASSERT_EQ(router_->wait({{"layer", "tcp"}, {"kind", "close"}}).size(), 1u);
  EXPECT_EQ(eventCount(KORCLIENT_SESSION_EVENT_DOWN_ERROR), 0u);
  Msg late("a/b", "late");
  EXPECT_EQ(korClient_session_sendMsg(s, late.p), KORCLIENT_NOT_READY);
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED);
}

// One way for the router to turn a login down. The code and text go into the router's rule and
// must come back in the event; the subcode is what the client has to make of them.
struct Refusal {
  int code;
  const char *text;
  korClient_subCode_t subCode;
};

TEST_F(SessionConnect, ARefusedLoginFailsTheConnectWithTheRoutersReason)
{
  const Refusal cases[] = {
    {401, "Unauthorized", KORCLIENT_SUBCODE_LOGIN_FAILURE},
    {503, "Too Many Clients", KORCLIENT_SUBCODE_TOO_MANY_CLIENTS},
    {403, "Client Name Already In Use", KORCLIENT_SUBCODE_CLIENT_NAME_ALREADY_IN_USE},
  };
  for (const Refusal &c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(router_->rule({{"kind", "login"}}, {{{"error", {{"code", c.code}, {"text", c.text}}}}}).is_object());
    // Events pile up over the cases, so the old size is the index of the first new one. If each
    // case adds one event, the third case reads index 2.
    const size_t before = events_.events().size();
    korClient_opaqueSession_pt s = open({"SESSION_CLIENT_NAME", "c1"});
    ASSERT_NE(s, nullptr);
    // The connect call returns after the login has been refused, so the last error can be read
    // straight away. The event is waited for separately.
    EXPECT_EQ(korClient_session_connect(s), KORCLIENT_NOT_READY);
    EXPECT_EQ(lastSubCode(), c.subCode) << lastError();
    ASSERT_TRUE(events_.waitFor(before + 1));
    const SeenEvent e = events_.events()[before];
    EXPECT_EQ(e.event, KORCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR);
    EXPECT_EQ(e.responseCode, c.code);
    EXPECT_NE(e.info.find(c.text), std::string::npos) << e.info;
    EXPECT_EQ(e.lastSubCode, c.subCode);
    // Destroying through the local variable leaves the entry in sessions_ untouched. It is popped
    // next, so that the fixture does not keep a handle that is already gone.
    EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
    sessions_.pop_back();
  }
}

TEST_F(SessionConnect, TheHostWalkTriesEveryHostItsNumberOfTimes)
{
  const std::string closed = host(freeLoopbackPort());
  // The closed port has to come first. With the router in front, the walk would end after one
  // attempt and show nothing about retries.
  const std::string list = closed + "," + host();
  // The retry setting counts the tries after the first, so "1" means two tries per host: 2 on the
  // closed port, then 1 that succeeds on the router, 3 in all.
  korClient_opaqueSession_pt s = connected({"SESSION_HOST", list.c_str(), "SESSION_CONNECT_RETRIES_PER_HOST", "1",
                                            "SESSION_RECONNECT_RETRY_WAIT_MS", "10", "SESSION_CONNECT_RETRIES", "0"});
  ASSERT_NE(s, nullptr);
  /* twice to the closed port, once to the router */
  EXPECT_EQ(txStat(s, KORCLIENT_STATS_TX_TOTAL_CONNECTION_ATTEMPTS), 3u);
  // The attempts on the closed port end before a login can be sent, so the router sees a single
  // one although three attempts were counted.
  EXPECT_EQ(router_->frames({{"kind", "login"}, {"dir", "in"}}).size(), 1u);

  /* every host closed: hosts x tries per host x passes, then the failure */
  const std::string allClosed = closed + "," + host(freeLoopbackPort());
  // Both settings add to a first try: 2 hosts x (1 + 1) tries x (1 + 1) passes = 8 attempts. The
  // 10 ms wait keeps the repeated passes short.
  korClient_opaqueSession_pt f = open({"SESSION_HOST", allClosed.c_str(), "SESSION_CONNECT_RETRIES_PER_HOST", "1",
                                       "SESSION_CONNECT_RETRIES", "1", "SESSION_RECONNECT_RETRY_WAIT_MS", "10"});
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(korClient_session_connect(f), KORCLIENT_NOT_READY);
  EXPECT_EQ(txStat(f, KORCLIENT_STATS_TX_TOTAL_CONNECTION_ATTEMPTS), 8u);
  // The first session connected without failing, so this event can come from the second one alone.
  EXPECT_TRUE(waitForEvent(KORCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR));
}

TEST_F(SessionConnect, AKeepAliveLimitWithoutAnswersTakesTheSessionDown)
{
  // Set before the session connects, so that none of its keep-alives is answered.
  ASSERT_TRUE(router_->configSet({{"keepalive.answer", "none"}}).is_object()) << router_->lastError().dump();
  // With an interval of 50 ms and a limit of 3, the session should give up after a few tenths of a
  // second.
  korClient_opaqueSession_pt s =
    connected({"SESSION_CLIENT_NAME", "c1", "SESSION_KEEP_ALIVE_INTERVAL_MS", "50", "SESSION_KEEP_ALIVE_LIMIT", "3"});
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(waitForEvent(KORCLIENT_SESSION_EVENT_DOWN_ERROR));
  const SeenEvent *e = firstEvent(KORCLIENT_SESSION_EVENT_DOWN_ERROR);
  EXPECT_EQ(e->lastSubCode, KORCLIENT_SUBCODE_KEEP_ALIVE_FAILURE);
  EXPECT_NE(e->lastError.find("keep-alive"), std::string::npos) << e->lastError;
  /* the socket is closed at once, not held until disconnect or destroy */
  EXPECT_EQ(router_->wait({{"layer", "tcp"}, {"kind", "close"}}).size(), 1u);
  // Two control messages from the login and the inbox barrier, plus the three keep-alives it takes
  // to reach the limit. More may have been sent, hence the lower bound.
  EXPECT_GE(txStat(s, KORCLIENT_STATS_TX_CTL_MSGS), 2u + 3u);
}

// Unlike the test before it, the router's settings stay as they are and the fault strikes a
// session that is already up. The subcode must name the keep-alive, not a communication error.
TEST_F(SessionConnect, AFrozenRouterIsFoundByTheKeepAlive)
{
  korClient_opaqueSession_pt s =
    connected({"SESSION_CLIENT_NAME", "c1", "SESSION_KEEP_ALIVE_INTERVAL_MS", "50", "SESSION_KEEP_ALIVE_LIMIT", "3"});
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(router_->call("fault", {{"client", "c1"}, {"type", "freeze"}}).is_object())
    << router_->lastError().dump();
  ASSERT_TRUE(waitForEvent(KORCLIENT_SESSION_EVENT_DOWN_ERROR));
  EXPECT_EQ(firstEvent(KORCLIENT_SESSION_EVENT_DOWN_ERROR)->lastSubCode, KORCLIENT_SUBCODE_KEEP_ALIVE_FAILURE);
  router_->call("fault_clear", {{"client", "c1"}});
}

TEST_F(SessionConnect, ARouterThatClosesIsReconnectedAndTheInboxReapplied)
{
  korClient_opaqueSession_pt s =
    connected({"SESSION_CLIENT_NAME", "c1", "SESSION_RECONNECT_RETRIES", "3", "SESSION_RECONNECT_RETRY_WAIT_MS", "10"});
  ASSERT_NE(s, nullptr);
  // The first login has to be complete before the router closes. It is also the first of the two
  // established notes counted after the reconnect.
  ASSERT_EQ(router_->wait({{"layer", "note"}, {"kind", "established"}}).size(), 1u);
  ASSERT_TRUE(router_->call("close", {{"client", "c1"}}).is_object()) << router_->lastError().dump();
  ASSERT_TRUE(waitForEvent(KORCLIENT_SESSION_EVENT_RECONNECTING_NOTICE));
  ASSERT_TRUE(waitForEvent(KORCLIENT_SESSION_EVENT_RECONNECTED_NOTICE));
  // The wait asks for two records, since the note of the first login is still among them; a wait
  // for one would return without proving a second login.
  EXPECT_EQ(router_->wait({{"layer", "note"}, {"kind", "established"}}, 2).size(), 2u);
  // One subscription to the inbox from the first login and one from the reconnect. A count of 1
  // would mean that the new connection receives nothing sent to the inbox.
  EXPECT_EQ(router_->frames({{"kind", "sub_add"}, {"d.topic", "#P2P/v:r1/c1/>"}}).size(), 2u);
  // A loss that the reconnect repairs is reported by the reconnecting and reconnected events and
  // not as a down error.
  EXPECT_EQ(eventCount(KORCLIENT_SESSION_EVENT_DOWN_ERROR), 0u);
  Msg m("a/b", "after");
  ASSERT_EQ(korClient_session_sendMsg(s, m.p), KORCLIENT_OK);
  EXPECT_EQ(router_->wait({{"kind", "publish"}, {"d.topic", "a/b"}}).size(), 1u);
}

TEST_F(SessionConnect, ARouterThatClosesWithoutReconnectLeavesTheEventAndTheReason)
{
  // Zero retries make the loss final, so the down event comes where the previous test saw a
  // reconnecting notice.
  korClient_opaqueSession_pt s = connected({"SESSION_CLIENT_NAME", "c1", "SESSION_RECONNECT_RETRIES", "0"});
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(router_->wait({{"layer", "note"}, {"kind", "established"}}).size(), 1u);
  ASSERT_TRUE(router_->call("close", {{"client", "c1"}}).is_object());
  ASSERT_TRUE(waitForEvent(KORCLIENT_SESSION_EVENT_DOWN_ERROR));
  const SeenEvent *e = firstEvent(KORCLIENT_SESSION_EVENT_DOWN_ERROR);
  EXPECT_EQ(e->lastSubCode, KORCLIENT_SUBCODE_COMMUNICATION_ERROR) << e->lastError;
  Msg m("a/b", "x");
  EXPECT_EQ(korClient_session_sendMsg(s, m.p), KORCLIENT_NOT_READY);
  // The one send refused after the loss is also counted as a discard.
  EXPECT_EQ(txStat(s, KORCLIENT_STATS_TX_DISCARD_CHANNEL_ERROR), 1u);
}

TEST_F(SessionConnect, APeerThatStopsReadingGivesWouldBlockThenOneCanSend)
{
  // Small buffers let the sends back up after a modest amount of data once the router stops
  // reading.
  korClient_opaqueSession_pt s = connected({"SESSION_CLIENT_NAME", "c1", "SESSION_SEND_BLOCKING", "0",
                                            "SESSION_SOCKET_SEND_BUF_SIZE", "8192", "SESSION_BUFFER_SIZE", "20000"});
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(router_->wait({{"layer", "note"}, {"kind", "established"}}).size(), 1u);
  ASSERT_TRUE(router_->call("fault", {{"client", "c1"}, {"type", "stop_reading"}}).is_object());
  Msg m("a/b", std::string(1000, 'x'));
  int accepted = 0;
  korClient_returnCode_t rc = KORCLIENT_OK;
  // The loop ends at the first refusal. The bound stops it after 100000 x 1000 bytes, about 100
  // MB, should the send never report a full buffer.
  for (int i = 0; i < 100000 && rc == KORCLIENT_OK; i++) {
    rc = korClient_session_sendMsg(s, m.p);
    // Messages that were refused must stay out of this count, because the router is later expected
    // to receive exactly the accepted ones.
    if (rc == KORCLIENT_OK) accepted++;
  }
  ASSERT_EQ(rc, KORCLIENT_WOULD_BLOCK);
  EXPECT_GT(accepted, 0);
  EXPECT_EQ(txStat(s, KORCLIENT_STATS_TX_WOULD_BLOCK), 1u);
  // A second refusal while nothing has drained. It must not lead to a second event later on.
  EXPECT_EQ(korClient_session_sendMsg(s, m.p), KORCLIENT_WOULD_BLOCK);
  EXPECT_EQ(eventCount(KORCLIENT_SESSION_EVENT_CAN_SEND), 0u);

  ASSERT_TRUE(router_->call("fault_clear", {{"client", "c1"}}).is_object());
  ASSERT_TRUE(waitForEvent(KORCLIENT_SESSION_EVENT_CAN_SEND));
  /* every accepted message arrives, and the event came once for both refusals */
  EXPECT_EQ(router_->wait({{"kind", "publish"}, {"d.topic", "a/b"}}, accepted, 20000).size(), (size_t)accepted);
  // Checked after all accepted messages have arrived, which gives a surplus event time to show up.
  EXPECT_EQ(eventCount(KORCLIENT_SESSION_EVENT_CAN_SEND), 1u);
  EXPECT_EQ(korClient_session_sendMsg(s, m.p), KORCLIENT_OK);
}

TEST_F(SessionConnect, ABlockingSendWaitsForRoomAndLosesNothing)
{
  korClient_opaqueSession_pt s = connected({"SESSION_CLIENT_NAME", "c1", "SESSION_SEND_BLOCKING", "1",
                                            "SESSION_SOCKET_SEND_BUF_SIZE", "8192", "SESSION_BUFFER_SIZE", "20000"});
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(router_->wait({{"layer", "note"}, {"kind", "established"}}).size(), 1u);
  ASSERT_TRUE(router_->call("fault", {{"client", "c1"}, {"type", "stop_reading"}}).is_object());
  // 2000 messages of 1000 bytes are about 2 MB, far more than the two small buffers hold, so the
  // sender cannot finish while the router is not reading.
  constexpr int kMsgs = 2000;
  std::atomic<int> sent{0};
  std::atomic<bool> failed{false};
  // The sends need a thread of their own: a blocked call would otherwise hold up the code that has
  // to clear the fault. The lambda works on the test's locals by reference, so the thread is
  // joined before they are judged.
  std::thread sender([&] {
    Msg m("a/b", std::string(1000, 'y'));
    for (int i = 0; i < kMsgs; i++) {
      if (korClient_session_sendMsg(s, m.p) != KORCLIENT_OK) failed = true;
      sent++;
    }
  });
  // The counter shows that a send has really blocked. Clearing the fault earlier could let the
  // test pass without any waiting.
  ASSERT_TRUE(waitUntil([&] { return txStat(s, KORCLIENT_STATS_TX_BLOCKED_ON_SEND) > 0; }));
  EXPECT_LT(sent.load(), kMsgs);
  ASSERT_TRUE(router_->call("fault_clear", {{"client", "c1"}}).is_object());
  sender.join();
  EXPECT_FALSE(failed.load());
  EXPECT_EQ(router_->wait({{"kind", "publish"}, {"d.topic", "a/b"}}, kMsgs, 30000).size(), (size_t)kMsgs);
  // A message that had to wait for room is still counted once.
  EXPECT_EQ(txStat(s, KORCLIENT_STATS_TX_DIRECT_MSGS), (korClient_stats_t)kMsgs);
}

// The two settings are passed on as property texts, "0" or "1", with the result expected of a send
// during the reconnect.
struct DownSend {
  const char *name;
  const char *sendBlocking;
  const char *blockWhileConnecting;
  korClient_returnCode_t rc; /* while the router is away and the session reconnects */
};

TEST_F(SessionConnect, SendsWhileTheSessionIsNotUpFollowTheSendSettings)
{
  /* not connected at all: nothing waits for a session that never started */
  korClient_opaqueSession_pt idle = open({"SESSION_SEND_BLOCKING", "1", "SESSION_BLOCK_WHILE_CONNECTING", "1"});
  ASSERT_NE(idle, nullptr);
  Msg m("a/b", "x");
  // Both waiting settings are on and the send still fails at once: they cover a session that is
  // reconnecting, not one that was never connected.
  EXPECT_EQ(korClient_session_sendMsg(idle, m.p), KORCLIENT_NOT_READY);
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED);

  // Waiting takes both settings. In the last row the second one is on but has no effect, because
  // the send itself is non-blocking.
  const DownSend cases[] = {
    {"blocking, waits while connecting", "1", "1", KORCLIENT_OK},
    {"blocking, does not wait while connecting", "1", "0", KORCLIENT_NOT_READY},
    {"non-blocking", "0", "1", KORCLIENT_NOT_READY},
  };
  int n = 0;
  for (const DownSend &c : cases) {
    SCOPED_TRACE(c.name);
    // The loop does not disconnect the earlier sessions, so names d0, d1 and d2 keep their logins,
    // notes and topics apart.
    const std::string name = "d" + std::to_string(n++);
    korClient_opaqueSession_pt s = connected(
      {"SESSION_CLIENT_NAME", name.c_str(), "SESSION_SEND_BLOCKING", c.sendBlocking, "SESSION_BLOCK_WHILE_CONNECTING",
       c.blockWhileConnecting, "SESSION_RECONNECT_RETRIES", "-1", "SESSION_RECONNECT_RETRY_WAIT_MS", "50"});
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(router_->wait({{"layer", "note"}, {"kind", "established"}, {"d.client", name}}).size(), 1u);
    /* the router refuses the next logins for a while: the session stays reconnecting */
    ASSERT_TRUE(router_->rule({{"kind", "login"}}, {{{"error", {{"code", 503}, {"text", "Service Unavailable"}}}}}, 3)
                  .is_object());
    // Taken before the close, because notices from earlier cases still count: with one seen so
    // far, the wait below asks for two.
    const size_t reconnecting = eventCount(KORCLIENT_SESSION_EVENT_RECONNECTING_NOTICE);
    // The refusing rule is already in place here. Closing first could let the session log in again
    // before the send is tried.
    ASSERT_TRUE(router_->call("close", {{"client", name}}).is_object());
    ASSERT_TRUE(waitForEvent(KORCLIENT_SESSION_EVENT_RECONNECTING_NOTICE, reconnecting + 1));
    const std::string topic = "t/" + name;
    Msg d(topic, "while down");
    // In the waiting case this call returns once a login has succeeded again; in the others it
    // returns while the session is still down.
    EXPECT_EQ(korClient_session_sendMsg(s, d.p), c.rc) << lastError();
    if (c.rc == KORCLIENT_OK) {
      EXPECT_EQ(router_->wait({{"kind", "publish"}, {"d.topic", topic}}).size(), 1u);
    } else {
      EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED);
    }
    // A send that does not wait can leave refusals unused, and they would hit the first login of
    // the next case.
    router_->call("rules_clear");
  }
}

struct Garbage {
  const char *name;
  const char *hex;
};

TEST_F(SessionConnect, GarbageFromTheRouterTakesTheSessionDownWithAReason)
{
  checkRouterErrors_ = false;
  const Garbage cases[] = {
    {"a header of another version", "05 8d 00 01 00 00 00 0c 00 00 00 0c"},
    {"a total length below the header's", "03 8d 00 01 00 00 00 14 00 00 00 10 00 00 00 00"},
  };
  int n = 0;
  for (const Garbage &g : cases) {
    SCOPED_TRACE(g.name);
    const std::string name = "g" + std::to_string(n++);
    // The earlier case has left its own down event, so the wait must ask for one more than are
    // there now.
    const size_t downs = eventCount(KORCLIENT_SESSION_EVENT_DOWN_ERROR);
    // Without retries the bad bytes end in a down event instead of a reconnect.
    korClient_opaqueSession_pt s = connected({"SESSION_CLIENT_NAME", name.c_str(), "SESSION_RECONNECT_RETRIES", "0"});
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(router_->wait({{"layer", "note"}, {"kind", "established"}, {"d.client", name}}).size(), 1u);
    ASSERT_TRUE(router_->call("send_raw", {{"client", name}, {"hex", g.hex}}).is_object())
      << router_->lastError().dump();
    ASSERT_TRUE(waitForEvent(KORCLIENT_SESSION_EVENT_DOWN_ERROR, downs + 1));
    const SeenEvent e = events_.events().back();
    // The cases may fail with different subcodes, so the test asks just for some error and a text
    // to go with it.
    EXPECT_NE(e.lastSubCode, KORCLIENT_SUBCODE_OK);
    EXPECT_FALSE(e.lastError.empty());
  }
}

TEST_F(SessionConnect, ARouterThatNeverAnswersTheLoginTimesOut)
{
  ASSERT_TRUE(router_->rule({{"kind", "login"}}, {{{"mute", true}}}).is_object()) << router_->lastError().dump();
  // The muted login leaves nothing but the 300 ms limit to end the attempt, and zero connect
  // retries keep the walk to a single pass.
  korClient_opaqueSession_pt s =
    open({"SESSION_CLIENT_NAME", "c1", "SESSION_CONNECT_TIMEOUT_MS", "300", "SESSION_CONNECT_RETRIES", "0"});
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(korClient_session_connect(s), KORCLIENT_NOT_READY);
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_TIMEOUT) << lastError();
  EXPECT_TRUE(waitForEvent(KORCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR));
}

} // namespace
