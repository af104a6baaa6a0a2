/*
 * Session events, statistics, names and the dump: where and in what order events reach the
 * application, with the raiser's last error; child events folded into the parent (up once, down
 * once, counts never below zero); the up event's text; counters summed over a family, read,
 * cleared and logged whole; the counters of a keep-alive exchange with the simulated router; the
 * names of events, counters, states and protocols; the dump of a family.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "session_fixture_util.h"
#include "support/simrouter.h"

namespace {

class SessionEvents : public SessionFixture {
protected:
  /* A parent with two children (one per list). */
  void makeFamily(std::vector<const char *> extra = {})
  {
    std::vector<const char *> props = {"SESSION_HOST", "127.0.0.1:7001;127.0.0.1:7002"};
    props.insert(props.end(), extra.begin(), extra.end());
    parent_ = create(props);
    ASSERT_NE(parent_, nullptr) << lastError();
    _korClient_session_pt p_p = record(parent_);
    child2_ = p_p->nextChild_p;
    child1_ = child2_->nextChild_p;
  }
  void raise(_korClient_session_pt s_p, korClient_session_event_t e, const char *info_p = "i")
  {
    _korClient_sendSessionEvent(s_p, e, 0, info_p, nullptr);
  }
  std::vector<korClient_session_event_t> seen()
  {
    std::vector<korClient_session_event_t> v;
    for (const SeenEvent &e : events_.events()) v.push_back(e.event);
    return v;
  }
  korClient_opaqueSession_pt parent_ = nullptr;
  _korClient_session_pt child1_ = nullptr;
  _korClient_session_pt child2_ = nullptr;
};

/* ---- names ---- */

TEST(SessionNames, EventsCountersStatesAndProtocolsHaveTheirTextsAndUnknownValuesFit)
{
  EXPECT_STREQ(korClient_session_eventToString(KORCLIENT_SESSION_EVENT_UP_NOTICE), "Session up");
  EXPECT_STREQ(korClient_session_eventToString(KORCLIENT_SESSION_EVENT_ASSURED_CONNECT_FAILED),
               "Assured delivery down");
  EXPECT_STREQ(korClient_session_eventToString(KORCLIENT_SESSION_EVENT_DTE_UNSUBSCRIBE_OK), "DTE unsubscribe ok");
  EXPECT_STREQ(korClient_session_eventToString(KORCLIENT_SESSION_EVENT_REPUBLISH_UNACKED_MESSAGES),
               "Session Renumbered and Republished messages on reconnect");
  EXPECT_STREQ(korClient_session_eventToString((korClient_session_event_t)21), "Unknown (21)");
  EXPECT_STREQ(korClient_session_eventToString((korClient_session_event_t)INT_MIN), "Unknown (-2147483648)");
  EXPECT_STREQ(korClient_rxStatToString(KORCLIENT_STATS_RX_BYTES), "KORCLIENT_STATS_RX_DIRECT_BYTES");
  EXPECT_STREQ(korClient_rxStatToString(KORCLIENT_STATS_RX_DISCARD_MSG_HDR_ERROR),
               "KORCLIENT_STATS_RX_DISCARD_KWP_UNKNOWN_ELEMENT");
  EXPECT_STREQ(korClient_rxStatToString(KORCLIENT_STATS_RX_SETTLE_REJECTED), "KORCLIENT_STATS_RX_SETTLE_REJECTED");
  EXPECT_STREQ(korClient_rxStatToString(KORCLIENT_STATS_RX_NUM_STATS), "Unknown (40)");
  EXPECT_STREQ(korClient_rxStatToString((korClient_stats_rx_t)-1), "Unknown (-1)");
  EXPECT_STREQ(korClient_txStatToString(KORCLIENT_STATS_TX_MSGS), "KORCLIENT_STATS_TX_TOTAL_DATA_MSGS");
  EXPECT_STREQ(korClient_txStatToString(KORCLIENT_STATS_TX_BLOCKED_ON_SEND), "KORCLIENT_STATS_TX_BLOCKED_ON_SEND");
  EXPECT_STREQ(korClient_txStatToString(KORCLIENT_STATS_TX_NUM_STATS), "Unknown (28)");
  /* each counter's name is its enumerator's */
  for (int i = 0; i < KORCLIENT_STATS_RX_NUM_STATS; i++) {
    EXPECT_EQ(std::string(korClient_rxStatToString((korClient_stats_rx_t)i)).rfind("KORCLIENT_STATS_RX_", 0), 0u);
  }
  const char *states[] = {"IDLE",
                          "CONNECTING",
                          "ESTABLISHED",
                          "FAILED",
                          "DISCONNECTING",
                          "RECONNECTING",
                          "ESTABLISHED_COMM_FAILURE",
                          "FAILED_NO_RETRY"};
  for (int i = 0; i < 8; i++) EXPECT_STREQ(_korClient_getSessionStateString((_korClient_sessionState_t)i), states[i]);
  EXPECT_STREQ(_korClient_getSessionStateString((_korClient_sessionState_t)INT_MIN), "UNKNOWN (-2147483648)");
  const char *channels[] = {
    "IDLE",   "CONNECTING",    "ESTABLISH_HTTP", "LOGIN",     "ADD_SUBSCRIPTIONS", "ESTABLISHED",
    "FAILED", "DISCONNECTING", "AD_HANDSHAKE",   "LISTENING", "WAIT_FOR_LOGIN",    "SWITCHING_TRANSPORTS"};
  for (int i = 0; i < 12; i++)
    EXPECT_STREQ(_korClient_getChannelStateString((_korClient_channelState_t)i), channels[i]);
  EXPECT_STREQ(_korClient_getChannelStateString(_KORCLIENT_CHANNEL_STATE_SUSPENDED), "UNKNOWN (12)");
  EXPECT_STREQ(_korClient_getTransportProtoString(_KORCLIENT_TRANSPORT_PROTOCOL_TCP), "TCP");
  EXPECT_STREQ(_korClient_getTransportProtoString(_KORCLIENT_TRANSPORT_PROTOCOL_HTTP), "HTTP");
  EXPECT_STREQ(_korClient_getTransportProtoString(_KORCLIENT_TRANSPORT_PROTOCOL_NULL), "UNKNOWN_PROTO (0)");
  EXPECT_STREQ(_korClient_getTransportProtoString((_korClient_transportProtocol_t)INT_MIN),
               "UNKNOWN_PROTO (-2147483648)");
  /* an unknown text belongs to the calling thread */
  const char *mine_p = korClient_session_eventToString((korClient_session_event_t)99);
  std::thread([] { korClient_session_eventToString((korClient_session_event_t)12345); }).join();
  EXPECT_STREQ(mine_p, "Unknown (99)");
}

/* ---- delivery ---- */

TEST_F(SessionEvents, AnEventRaisedOffTheContextThreadArrivesOnItInOrderWithTheRaisersLastError)
{
  startContext(true);
  korClient_opaqueSession_pt s = create({});
  ASSERT_NE(s, nullptr) << lastError();
  _korClient_session_pt s_p = record(s);
  for (int i = 0; i < 20; i++) {
    _korClient_error_storeSubCodeAndErrorString((korClient_subCode_t)(i + 1), ("cause " + std::to_string(i)).c_str());
    _korClient_sendSessionEvent(s_p, KORCLIENT_SESSION_EVENT_CAN_SEND, (korClient_session_responseCode_t)i,
                                i == 0 ? nullptr : "info", (void *)(intptr_t)i);
  }
  ASSERT_TRUE(events_.waitFor(20));
  std::vector<SeenEvent> ev = events_.events();
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(ev[i].responseCode, (korClient_session_responseCode_t)i);
    EXPECT_EQ(ev[i].correlation_p, (void *)(intptr_t)i);
    EXPECT_EQ(ev[i].lastSubCode, (korClient_subCode_t)(i + 1));
    EXPECT_EQ(ev[i].lastError, "cause " + std::to_string(i));
    EXPECT_NE(ev[i].thread, std::this_thread::get_id());
    EXPECT_EQ(ev[i].session_p, s);
  }
  EXPECT_EQ(ev[0].info, ""); /* no text becomes the empty text */
  EXPECT_EQ(ev[1].info, "info");
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
}

TEST_F(SessionEvents, WithoutAContextThreadAnEventArrivesAtOnceAndADeferredOneAfterTheRaisingCommand)
{
  korClient_opaqueSession_pt s = create({});
  ASSERT_NE(s, nullptr) << lastError();
  raise(record(s), KORCLIENT_SESSION_EVENT_SUBSCRIPTION_OK);
  ASSERT_EQ(events_.events().size(), 1u);
  EXPECT_EQ(events_.events()[0].thread, std::this_thread::get_id());
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);

  startContext(true);
  s = create({});
  ASSERT_NE(s, nullptr) << lastError();
  size_t inside = 99;
  GenericCall call{[&] {
    _korClient_sendSessionEventContext(record(s), KORCLIENT_SESSION_EVENT_CAN_SEND, 0, "later", nullptr);
    inside = events_.events().size(); /* deferred: not delivered inside the raising command */
    return KORCLIENT_OK;
  }};
  EXPECT_EQ(postGeneric(context_, &call, true), KORCLIENT_OK);
  EXPECT_EQ(inside, 1u);
  ASSERT_TRUE(events_.waitFor(2));
  EXPECT_EQ(events_.events()[1].info, "later");
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
}

/* ---- children ---- */

TEST_F(SessionEvents, TheFirstChildUpBringsTheParentUpAndTheLastDownTakesItDown)
{
  makeFamily();
  _korClient_session_pt p_p = record(parent_);
  p_p->shared_p->sessionProps.reconnectRetries = 0;
  raise(child1_, KORCLIENT_SESSION_EVENT_UP_NOTICE, "c1 up");
  raise(child2_, KORCLIENT_SESSION_EVENT_UP_NOTICE, "c2 up");
  ASSERT_EQ(seen(), std::vector<korClient_session_event_t>{KORCLIENT_SESSION_EVENT_UP_NOTICE});
  EXPECT_EQ(events_.events()[0].info, "c1 up");
  EXPECT_EQ(events_.events()[0].session_p, parent_); /* the parent's handle */
  EXPECT_EQ(p_p->sessionState, _KORCLIENT_SESSION_STATE_ESTABLISHED);
  EXPECT_EQ(p_p->childEstablishedCount, 2u);
  /* other events pass up as they are */
  raise(child2_, KORCLIENT_SESSION_EVENT_SUBSCRIPTION_OK, "sub");
  raise(child1_, KORCLIENT_SESSION_EVENT_DOWN_ERROR);
  raise(child2_, KORCLIENT_SESSION_EVENT_DOWN_ERROR, "last");
  EXPECT_EQ(seen(), (std::vector<korClient_session_event_t>{KORCLIENT_SESSION_EVENT_UP_NOTICE,
                                                            KORCLIENT_SESSION_EVENT_SUBSCRIPTION_OK,
                                                            KORCLIENT_SESSION_EVENT_DOWN_ERROR}));
  EXPECT_EQ(events_.events()[2].info, "last");
  EXPECT_EQ(p_p->sessionState, _KORCLIENT_SESSION_STATE_FAILED);
  /* a child that is not counted does not drive a count below zero */
  raise(child2_, KORCLIENT_SESSION_EVENT_DOWN_ERROR);
  raise(child2_, KORCLIENT_SESSION_EVENT_RECONNECTING_NOTICE);
  EXPECT_EQ(p_p->childEstablishedCount, 0u);
  EXPECT_EQ(p_p->childEstablishingCount, 0u);
  EXPECT_EQ(seen().size(), 3u);
  EXPECT_EQ(korClient_session_destroy(&parent_), KORCLIENT_OK);
}

TEST_F(SessionEvents, ChildrenThatReconnectAndFailLeaveTheParentDownOnce)
{
  makeFamily({"SESSION_RECONNECT_RETRIES", "1"});
  _korClient_session_pt p_p = record(parent_);
  raise(child1_, KORCLIENT_SESSION_EVENT_UP_NOTICE);
  raise(child2_, KORCLIENT_SESSION_EVENT_UP_NOTICE);
  raise(child1_, KORCLIENT_SESSION_EVENT_RECONNECTING_NOTICE);
  raise(child2_, KORCLIENT_SESSION_EVENT_RECONNECTING_NOTICE);
  EXPECT_EQ(p_p->sessionState, _KORCLIENT_SESSION_STATE_RECONNECT);
  /* the first comes back: the parent is reconnected */
  raise(child1_, KORCLIENT_SESSION_EVENT_RECONNECTED_NOTICE);
  EXPECT_EQ(p_p->sessionState, _KORCLIENT_SESSION_STATE_ESTABLISHED);
  raise(child1_, KORCLIENT_SESSION_EVENT_RECONNECTING_NOTICE);
  EXPECT_EQ(p_p->sessionState, _KORCLIENT_SESSION_STATE_RECONNECT);
  /* both give up: one DOWN_ERROR, the parent FAILED */
  raise(child1_, KORCLIENT_SESSION_EVENT_DOWN_ERROR);
  raise(child2_, KORCLIENT_SESSION_EVENT_DOWN_ERROR);
  EXPECT_EQ(seen(), (std::vector<korClient_session_event_t>{
                      KORCLIENT_SESSION_EVENT_UP_NOTICE, KORCLIENT_SESSION_EVENT_RECONNECTING_NOTICE,
                      KORCLIENT_SESSION_EVENT_RECONNECTED_NOTICE, KORCLIENT_SESSION_EVENT_RECONNECTING_NOTICE,
                      KORCLIENT_SESSION_EVENT_DOWN_ERROR}));
  EXPECT_EQ(p_p->sessionState, _KORCLIENT_SESSION_STATE_FAILED);
  EXPECT_EQ(p_p->childEstablishedCount, 0u);
  EXPECT_EQ(p_p->childReconnectingCount, 0u);
  /* a child that comes up again brings the parent up */
  raise(child2_, KORCLIENT_SESSION_EVENT_UP_NOTICE);
  EXPECT_EQ(seen().back(), KORCLIENT_SESSION_EVENT_UP_NOTICE);
  EXPECT_EQ(korClient_session_destroy(&parent_), KORCLIENT_OK);
}

TEST_F(SessionEvents, TheLastChildThatFailsToConnectReportsTheParentDown)
{
  makeFamily();
  _korClient_session_pt p_p = record(parent_);
  p_p->childEstablishingCount = 2;
  raise(child1_, KORCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR);
  EXPECT_TRUE(seen().empty());
  raise(child2_, KORCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR, "no router");
  ASSERT_EQ(seen(), std::vector<korClient_session_event_t>{KORCLIENT_SESSION_EVENT_DOWN_ERROR});
  EXPECT_EQ(events_.events()[0].info, "no router");
  raise(child2_, KORCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR);
  EXPECT_EQ(p_p->childEstablishingCount, 0u);
  EXPECT_EQ(seen().size(), 1u);
  EXPECT_EQ(korClient_session_destroy(&parent_), KORCLIENT_OK);
}

TEST_F(SessionEvents, TheUpEventDescribesTheHostWithoutItsProxyPassword)
{
  korClient_opaqueSession_pt s =
    create({"SESSION_HOST", "tcp://127.0.0.1:7001%socks5://user:pw-SECRET@127.0.0.1:1080"});
  ASSERT_NE(s, nullptr) << lastError();
  _korClient_session_pt s_p = record(s);
  s_p->curHost = 0;
  s_p->hostConnectCountdown = 0;
  s_p->connectAttemptCountdown = 1;
  _korClient_sendSessionUpEvent(s_p, _KORCLIENT_SESSION_STATE_CONNECT);
  ASSERT_EQ(events_.events().size(), 1u);
  SeenEvent up = events_.events()[0];
  EXPECT_EQ(up.event, KORCLIENT_SESSION_EVENT_UP_NOTICE);
  EXPECT_EQ(up.info.find("SECRET"), std::string::npos) << up.info;
  EXPECT_TRUE(std::regex_search(up.info, std::regex("^host 'tcp://127.0.0.1:7001%socks5://[^']*', .* \\(host 1 of 1\\) "
                                                    "\\(host connection attempt 1 of 1\\) \\(total connection "
                                                    "attempt 1 of 1\\)$")))
    << up.info;
  _korClient_sendSessionUpEvent(s_p, _KORCLIENT_SESSION_STATE_RECONNECT);
  EXPECT_EQ(events_.events()[1].event, KORCLIENT_SESSION_EVENT_RECONNECTED_NOTICE);
  EXPECT_NE(events_.events()[1].info.find("(total reconnection attempt"), std::string::npos);
  /* a peer session has no host list: the peer's address alone */
  s_p->connectProps.numHosts = 0;
  _korClient_sendSessionUpEvent(s_p, _KORCLIENT_SESSION_STATE_CONNECT);
  EXPECT_EQ(events_.events()[2].info.rfind("remote ", 0), 0u) << events_.events()[2].info;
  s_p->connectProps.numHosts = 1;
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
}

/* ---- statistics ---- */

TEST_F(SessionEvents, CountersOfAFamilyAreSummedReadAndClearedTogether)
{
  makeFamily();
  _korClient_session_pt p_p = record(parent_);
  p_p->rxStats[KORCLIENT_STATS_RX_DIRECT_MSGS] = 1;
  child1_->rxStats[KORCLIENT_STATS_RX_DIRECT_MSGS] = 10;
  child2_->rxStats[KORCLIENT_STATS_RX_DIRECT_MSGS] = 100;
  child2_->rxStats[KORCLIENT_STATS_RX_PERSISTENT_MSGS] = 5;
  child1_->rxStats[KORCLIENT_STATS_RX_SETTLE_REJECTED] = 3;
  child1_->txStats[KORCLIENT_STATS_TX_DIRECT_BYTES] = 1000;
  child2_->txStats[KORCLIENT_STATS_TX_NONPERSISTENT_BYTES] = 24;
  korClient_stats_t rx_a[12];
  for (korClient_stats_t &v : rx_a) v = 0xdead;
  ASSERT_EQ(korClient_session_getRxStats(parent_, rx_a, 10), KORCLIENT_OK);
  EXPECT_EQ(rx_a[KORCLIENT_STATS_RX_DIRECT_MSGS], 111u);
  EXPECT_EQ(rx_a[10], 0xdeadu); /* ten copied */
  korClient_stats_t v = 0;
  EXPECT_EQ(korClient_session_getRxStat(parent_, KORCLIENT_STATS_RX_TOTAL_DATA_MSGS, &v), KORCLIENT_OK);
  EXPECT_EQ(v, 116u);
  EXPECT_EQ(korClient_session_getRxStat(parent_, KORCLIENT_STATS_RX_SETTLE_REJECTED, &v), KORCLIENT_OK);
  EXPECT_EQ(v, 3u);
  EXPECT_EQ(korClient_session_getTxStat(parent_, KORCLIENT_STATS_TX_TOTAL_DATA_BYTES, &v), KORCLIENT_OK);
  EXPECT_EQ(v, 1024u);
  /* a child's own view is its own */
  EXPECT_EQ(korClient_session_getRxStat(child1_->opaqueSession_p, KORCLIENT_STATS_RX_DIRECT_MSGS, &v), KORCLIENT_OK);
  EXPECT_EQ(v, 10u);
  std::string name = p_p->debugName_a;
  v = 99;
  EXPECT_EQ(korClient_session_getRxStat(parent_, KORCLIENT_STATS_RX_NUM_STATS, &v), KORCLIENT_FAIL);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(lastError(), "Invalid stat type 40 in korClient_session_getRxStat for session '" + name + "'");
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
  v = 99;
  EXPECT_EQ(korClient_session_getRxStat(parent_, (korClient_stats_rx_t)-1, &v), KORCLIENT_FAIL);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(korClient_session_getTxStat(parent_, KORCLIENT_STATS_TX_NUM_STATS, &v), KORCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Invalid stat type 28 in korClient_session_getTxStat for session '" + name + "'");
  EXPECT_EQ(korClient_session_getRxStat(parent_, KORCLIENT_STATS_RX_ACKED, nullptr), KORCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Null stat pointer in korClient_session_getRxStat");
  EXPECT_EQ(korClient_session_getTxStats(parent_, nullptr, 3), KORCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Null stats array pointer in korClient_session_getTxStats");
  ASSERT_EQ(korClient_session_clearStats(parent_), KORCLIENT_OK);
  EXPECT_EQ(korClient_session_getRxStat(parent_, KORCLIENT_STATS_RX_TOTAL_DATA_MSGS, &v), KORCLIENT_OK);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(child2_->rxStats[KORCLIENT_STATS_RX_DIRECT_MSGS], 0u);
  korClient_opaqueSession_pt stale = parent_;
  EXPECT_EQ(korClient_session_destroy(&parent_), KORCLIENT_OK);
  EXPECT_EQ(korClient_session_getRxStats(stale, rx_a, 3), KORCLIENT_FAIL);
  char expected_a[96];
  snprintf(expected_a, sizeof(expected_a), "Bad session pointer '%p' in korClient_session_getRxStats", stale);
  EXPECT_EQ(lastError(), expected_a);
}

TEST_F(SessionEvents, TheCountersOfAKeepAliveExchangeWithTheRouterAreWhatItSent)
{
  kortest::SimRouter router;
  if (!router.started()) {
    if (getenv("CI") != nullptr) FAIL() << router.startError();
    GTEST_SKIP() << "simulated router: " << router.startError();
  }
  std::string host = router.addr();
  korClient_opaqueSession_pt s = create({"SESSION_HOST", host.c_str()});
  ASSERT_NE(s, nullptr) << lastError();
  _korClient_session_pt s_p = record(s);

  /* three of the session's own keep-alives to the router, and its three answers back */
  const uint8_t *ka_p = nullptr;
  uint32_t kaLen = 0;
  _korClient_returnKeepAliveMsg(&ka_p, &kaLen, s_p);
  std::string out;
  for (int i = 0; i < 3; i++) out.append((const char *)ka_p, kaLen);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)router.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ASSERT_EQ(connect(fd, (sockaddr *)&a, sizeof(a)), 0);
  ASSERT_EQ(write(fd, out.data(), out.size()), (ssize_t)out.size());
  const uint8_t *resp_p = nullptr;
  uint32_t respLen = 0;
  _korClient_returnKeepAliveRespMsg(&resp_p, &respLen);
  std::string in;
  char buf_a[256];
  while (in.size() < 3 * respLen) {
    ssize_t n = read(fd, buf_a, sizeof(buf_a));
    if (n <= 0) break;
    in.append(buf_a, (size_t)n);
  }
  close(fd);
  ASSERT_EQ(in.size(), 3 * respLen);
  EXPECT_EQ(router.wait({{"layer", "kwp"}, {"kind", "keepalive"}}, 3).size(), 3u);

  /* what the router sent, through the session's stream parser in two reads */
  _korClient_kwpParsing_t &p = s_p->pubData.parser;
  for (size_t at : {(size_t)0, (size_t)respLen + 5}) {
    size_t n = at == 0 ? respLen + 5 : in.size() - at;
    ASSERT_LE(p.bytesInBuf + n, p.bufSize);
    memcpy(p.buf_p + p.bytesInBuf, in.data() + at, n);
    p.bytesInBuf += (uint32_t)n;
    ASSERT_EQ(_korClient_kwpParse(&s_p->pubData, &p), KORCLIENT_OK) << lastError();
  }
  korClient_stats_t v = 0;
  EXPECT_EQ(korClient_session_getRxStat(s, KORCLIENT_STATS_RX_CTL_MSGS, &v), KORCLIENT_OK);
  EXPECT_EQ(v, 3u);
  EXPECT_EQ(korClient_session_getRxStat(s, KORCLIENT_STATS_RX_CTL_BYTES, &v), KORCLIENT_OK);
  EXPECT_EQ(v, 3u * respLen);
  EXPECT_EQ(korClient_session_getRxStat(s, KORCLIENT_STATS_RX_TOTAL_DATA_MSGS, &v), KORCLIENT_OK);
  EXPECT_EQ(v, 0u);
  ASSERT_EQ(korClient_session_clearStats(s), KORCLIENT_OK);
  EXPECT_EQ(korClient_session_getRxStat(s, KORCLIENT_STATS_RX_CTL_MSGS, &v), KORCLIENT_OK);
  EXPECT_EQ(v, 0u);
  std::string detail;
  EXPECT_TRUE(router.noErrors(&detail)) << detail;
  EXPECT_EQ(router.stop(), 0);
}

TEST_F(SessionEvents, LoggedCountersAreAllThereInLinesTheLogTakesWhole)
{
  LogCapture log;
  korClient_opaqueSession_pt s = create({});
  ASSERT_NE(s, nullptr) << lastError();
  _korClient_session_pt s_p = record(s);
  for (int i = 0; i < KORCLIENT_STATS_RX_NUM_STATS; i++) s_p->rxStats[i] = UINT64_MAX / 3;
  EXPECT_EQ(korClient_session_logStats(s, (korClient_log_level_t)8), KORCLIENT_FAIL);
  EXPECT_EQ(lastError(),
            "Bad log level of 8 in korClient_session_logStats for session '" + std::string(s_p->debugName_a) + "'");
  EXPECT_EQ(korClient_session_logStats(s, (korClient_log_level_t)-1), KORCLIENT_FAIL);
  ASSERT_EQ(korClient_session_logStats(s, KORCLIENT_LOG_NOTICE), KORCLIENT_OK);
  std::string all;
  for (const auto &l : log.lines()) {
    if (l.category != KORCLIENT_LOG_CATEGORY_APP) continue;
    EXPECT_LT(l.text.size(), 2047u);
    EXPECT_EQ(l.level, KORCLIENT_LOG_NOTICE);
    all += l.text;
  }
  for (int i = 0; i < KORCLIENT_STATS_RX_NUM_STATS; i++) {
    EXPECT_NE(all.find(korClient_rxStatToString((korClient_stats_rx_t)i)), std::string::npos) << i;
  }
  EXPECT_NE(all.find("KORCLIENT_STATS_TX_BLOCKED_ON_SEND"), std::string::npos);
  EXPECT_NE(all.find("Receive statistics for session '" + std::string(s_p->debugName_a) + "' (client name '"),
            std::string::npos);
  /* the formatter never writes past its buffer and always terminates */
  char small_a[100];
  memset(small_a, 'x', sizeof(small_a));
  _korClient_formatRxStats(s_p->rxStats, small_a, sizeof(small_a));
  EXPECT_EQ(small_a[sizeof(small_a) - 1], '\0');
  EXPECT_EQ(std::string(small_a).find("\nKORCLIENT_STATS_RX_DIRECT_BYTES"), 0u);
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
}

/* ---- the dump ---- */

struct DumpCollector {
  std::vector<std::string> texts;
  size_t stopAfter = 1000;
  static korClient_returnCode_t callback(const char *text_p, void *user_p)
  {
    DumpCollector *self = (DumpCollector *)user_p;
    self->texts.push_back(text_p);
    return self->texts.size() >= self->stopAfter ? KORCLIENT_NOT_FOUND : KORCLIENT_OK;
  }
};

TEST_F(SessionEvents, TheDumpShowsTheSessionThenEachChildIndented)
{
  makeFamily();
  child1_->destroyOnFailure = true;
  DumpCollector d;
  ASSERT_EQ(korClient_session_dumpExt(parent_, DumpCollector::callback, &d, 1), KORCLIENT_OK);
  ASSERT_EQ(d.texts.size(), 5u);
  std::string name = record(parent_)->debugName_a;
  EXPECT_EQ(d.texts[0].rfind("Session                                 : " + name + "\n", 0), 0u) << d.texts[0];
  EXPECT_NE(d.texts[0].find("Session State                           : IDLE\n"), std::string::npos);
  EXPECT_NE(d.texts[0].find("Deliver To One Local Priority           : 1\n"), std::string::npos);
  EXPECT_NE(d.texts[0].find("Connection                              : client name '"), std::string::npos);
  EXPECT_EQ(d.texts[1], "Child IPC session 1:\n");
  EXPECT_EQ(d.texts[2].rfind("  Session", 0), 0u) << d.texts[2];
  EXPECT_EQ(d.texts[3], "Child IPC session 2 (created due to incoming IPC connection):\n");
  /* a callback that says stop ends the dump with its result */
  DumpCollector stop;
  stop.stopAfter = 2;
  EXPECT_EQ(korClient_session_dumpExt(parent_, DumpCollector::callback, &stop, 1), KORCLIENT_NOT_FOUND);
  EXPECT_EQ(stop.texts.size(), 2u);
  DumpCollector none;
  EXPECT_EQ(korClient_session_dumpExt(parent_, DumpCollector::callback, &none, 0), KORCLIENT_OK);
  EXPECT_TRUE(none.texts.empty());
  EXPECT_EQ(korClient_session_dumpExt(parent_, nullptr, nullptr, 1), KORCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Null callback pointer in korClient_session_dumpExt");
  EXPECT_EQ(korClient_session_destroy(&parent_), KORCLIENT_OK);
}

TEST_F(SessionEvents, TheNetworkDescriptionLeavesTheCallersLastErrorAlone)
{
  korClient_opaqueSession_pt s = create({"SESSION_VPN_NAME", "v"});
  ASSERT_NE(s, nullptr) << lastError();
  _korClient_session_pt s_p = record(s);
  strcpy(s_p->connectProps.vpnNameInUse_a, "v-in-use");
  _korClient_error_storeSubCodeAndErrorString(KORCLIENT_SUBCODE_LOGIN_FAILURE, "the cause");
  std::string text = _korClient_getNetworkInfoString(s_p);
  EXPECT_EQ(
    text.rfind("client name '" + std::string(s_p->shared_p->sessionProps.clientName_a) + "', VPN name 'v-in-use'", 0),
    0u)
    << text;
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_LOGIN_FAILURE);
  EXPECT_EQ(lastError(), "the cause");
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
}

} // namespace
