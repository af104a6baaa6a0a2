/*
 * The HTTP and WebSocket transport against the simulated router's web listener over loopback:
 * every web protocol carries KWP both ways and ends with its destroy or close; an ignored
 * upgrade moves the session to the streaming protocol; the content-length knob splits a write
 * into bodies; a web server that closes the socket after every response is followed by
 * re-opens; a stream the router ends is asked for again; an unanswered destroy times out. What
 * arrives goes through the session's read path into the KWP stream parser. The
 * router checks every request, message and frame it receives, and each test ends by asking it
 * whether anything broke its rules.
 */
#include "support/simrouter.h"
#include "web_session_driver.h"

std::atomic<int> HookCounts::attach{0};
std::atomic<int> HookCounts::detach{0};

using namespace kortest;

namespace {

/* The router answers a keep-alive before any login. */
const std::string kKeepAlive("\x03\x8b\x00\x01\x00\x00\x00\x0c\x00\x00\x00\x0c", 12);
constexpr size_t kKeepAliveRespLen = 20;

std::string keepAlives(int n)
{
  std::string s;
  for (int i = 0; i < n; i++) s += kKeepAlive;
  return s;
}

class HttpRouter : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_EQ(lib_.rc(), KORCLIENT_OK);
    h_ = makeContext({"CONTEXT_CREATE_THREAD", "1", "CONTEXT_TIME_RES_MS", "10"});
    ASSERT_NE(h_, nullptr);
    ASSERT_TRUE(router_.started()) << router_.startError();
  }
  void TearDown() override
  {
    std::string detail;
    EXPECT_TRUE(router_.noErrors(&detail)) << detail;
    EXPECT_EQ(korClient_context_destroy(&h_), KORCLIENT_OK);
    EXPECT_EQ(router_.stop(), 0);
  }
  /* A web listener with these web options; the host entry that reaches it. */
  std::string listen(const json &web = json::object())
  {
    json l = router_.listenWeb({{"web", web}});
    EXPECT_TRUE(l.is_object()) << router_.lastError().dump();
    return "http://" + l.value("addr", std::string()) + "/kor";
  }
  json frames(const json &where) { return router_.frames(where); }

  CtxLibrary lib_{getenv("KOR_TEST_DEBUG") ? KORCLIENT_LOG_DEBUG : KORCLIENT_LOG_WARNING};
  korClient_opaqueContext_pt h_ = nullptr;
  SimRouter router_;
};

TEST_F(HttpRouter, EveryWebProtocolCarriesKwpBothWaysAndEndsCleanly)
{
  std::string entry = listen({{"path", "/kor"}});
  for (int proto :
       {_KORCLIENT_HTTP_TRANSPORT_PROTOCOL_WS_BINARY, _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_HTTP_BINARY_STREAMING,
        _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_HTTP_BINARY}) {
    SCOPED_TRACE(_korClient_http_transportProtocolToString(proto));
    router_.call("record_clear");
    WebDriver d(h_, entry, proto, kKeepAlive, -1, nullptr, true);
    ASSERT_TRUE(d.waitReceived(kKeepAliveRespLen)) << d.failure();
    /* more traffic once up: each write its own POST or frame */
    for (int i = 0; i < 3; i++) ASSERT_EQ(d.send(kKeepAlive), KORCLIENT_OK);
    ASSERT_TRUE(d.waitReceived(4 * kKeepAliveRespLen)) << d.failure();
    EXPECT_EQ(d.received().size(), 4 * kKeepAliveRespLen);
    EXPECT_EQ(router_.wait({{"layer", "kwp"}, {"kind", "keepalive"}}, 4).size(), 4u);

    ASSERT_EQ(d.stop(), KORCLIENT_OK) << korClient_getLastErrorInfo()->errorStr;
    if (proto == _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_WS_BINARY) {
      EXPECT_TRUE(d.waitClosed());
      json in = frames({{"layer", "ws"}, {"dir", "in"}});
      ASSERT_FALSE(in.empty());
      for (const json &f : in) EXPECT_TRUE(f["d"]["masked"].get<bool>()) << f.dump();
      EXPECT_EQ(in.back()["d"]["opcode"], 8);
    } else {
      EXPECT_TRUE(d.session().hs()->sessionDestroyed);
      EXPECT_EQ(router_.wait({{"kind", "http_destroy"}}).size(), 1u);
      EXPECT_EQ(frames({{"kind", "http_create"}}).size(), 1u);
      /* the login and three keep-alives; writes made while a POST waits for its token go in one POST */
      size_t bytes = 0;
      for (const json &f : frames({{"kind", "http_data"}})) bytes += f["d"]["tsm"]["data_len"].get<size_t>();
      EXPECT_EQ(bytes, 4 * kKeepAlive.size());
      const char *token = proto == _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_HTTP_BINARY ? "http_token" : "http_stream_token";
      EXPECT_GE(frames({{"kind", token}}).size(), 1u);
    }
    EXPECT_EQ(d.failure(), "");
  }
}

TEST_F(HttpRouter, AnIgnoredUpgradeMovesTheSessionToTheStreamingProtocol)
{
  std::string entry = listen({{"path", "/kor"}, {"ws", "ignore"}});
  /* the session engine's own downgrade on the timer is tested with whole sessions */
  WebDriver d(h_, entry, _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_WS_BINARY, kKeepAlive, -1,
              [](WebSession &s) { s.props().transportDowngradeTimeoutMs = 600000; });
  ASSERT_EQ(router_.wait({{"kind", "ws_upgrade"}}).size(), 1u);
  ASSERT_EQ(d.downgrade("Timeout"), KORCLIENT_OK);
  ASSERT_TRUE(d.waitReceived(kKeepAliveRespLen, 15000)) << d.failure();
  EXPECT_EQ(d.session().props().transportProtocolInUse, _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_HTTP_BINARY_STREAMING);
  EXPECT_EQ(frames({{"kind", "ws_upgrade"}}).size(), 1u);
  EXPECT_EQ(frames({{"kind", "http_create"}}).size(), 1u);
  EXPECT_EQ(router_.wait({{"kind", "http_stream_token"}}).size(), 1u);
  ASSERT_EQ(d.stop(), KORCLIENT_OK);
}

TEST_F(HttpRouter, TheContentLengthKnobSplitsAWriteIntoBodiesTheRouterJoinsAgain)
{
  std::string entry = listen({{"path", "/kor"}});
  /* 21 keep-alives, 252 bytes, in bodies of at most 100 */
  WebDriver d(
    h_, entry, _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_HTTP_BINARY, keepAlives(21), -1,
    [](WebSession &s) { s.props().httpMaxContentLen = 100; }, true);
  ASSERT_TRUE(d.waitReceived(21 * kKeepAliveRespLen)) << d.failure();
  json data = router_.wait({{"kind", "http_data"}}, 3);
  ASSERT_EQ(data.size(), 3u);
  std::vector<int> lens;
  for (const json &f : data) lens.push_back(f["d"]["tsm"]["data_len"].get<int>());
  EXPECT_EQ(lens, (std::vector<int>{100, 100, 52}));
  EXPECT_EQ(router_.wait({{"layer", "kwp"}, {"kind", "keepalive"}}, 21).size(), 21u);
  ASSERT_EQ(d.stop(), KORCLIENT_OK);
}

TEST_F(HttpRouter, AServerThatClosesAfterEveryResponseIsFollowedByReopens)
{
  std::string entry = listen({{"path", "/kor"}, {"http10_close", true}});
  WebDriver d(
    h_, entry, _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_HTTP_BINARY, kKeepAlive, -1,
    [](WebSession &s) { s.props().httpVersion = 0; }, true);
  ASSERT_TRUE(d.waitReceived(kKeepAliveRespLen)) << d.failure();
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(d.send(kKeepAlive), KORCLIENT_OK);
    ASSERT_TRUE(d.waitReceived((size_t)(i + 2) * kKeepAliveRespLen)) << d.failure();
  }
  EXPECT_GE(d.reopens(), 4);
  EXPECT_EQ(d.failure(), "");
  ASSERT_EQ(d.stop(), KORCLIENT_OK) << korClient_getLastErrorInfo()->errorStr;
  EXPECT_TRUE(d.session().hs()->sessionDestroyed);
}

TEST_F(HttpRouter, AStreamTheRouterEndsIsAskedForAgain)
{
  std::string entry = listen({{"path", "/kor"}});
  WebDriver d(h_, entry, _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_HTTP_BINARY_STREAMING, kKeepAlive, -1, nullptr, true);
  ASSERT_TRUE(d.waitReceived(kKeepAliveRespLen)) << d.failure();
  json sessions = router_.call("http_sessions")["sessions"];
  ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
  router_.call("http_end_stream", {{"sid", sessions[0]["sid"]}});
  ASSERT_EQ(router_.wait({{"kind", "http_stream_token"}}, 2).size(), 2u);
  ASSERT_EQ(d.send(kKeepAlive), KORCLIENT_OK);
  ASSERT_TRUE(d.waitReceived(2 * kKeepAliveRespLen)) << d.failure();
  EXPECT_EQ(d.reopens(), 1);
  ASSERT_EQ(d.stop(), KORCLIENT_OK);
}

TEST_F(HttpRouter, AnUnansweredDestroyTimesOut)
{
  std::string entry = listen({{"path", "/kor"}});
  WebDriver d(
    h_, entry, _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_HTTP_BINARY, kKeepAlive, -1,
    [](WebSession &s) { s.props().httpDestroyTimeoutMs = 300; }, true);
  ASSERT_TRUE(d.waitReceived(kKeepAliveRespLen)) << d.failure();
  router_.rule({{"kind", "http_destroy"}}, {{{"mute", true}}});
  EXPECT_EQ(d.stop(), KORCLIENT_WOULD_BLOCK);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_TIMEOUT);
  EXPECT_FALSE(d.session().hs()->sessionDestroyed);
}

} // namespace
