/*
 * The transmit side of the HTTP and WebSocket framing over the in-memory bottom layer: frame
 * headers and masking, POST heads and transport-session messages, short writes, the two test
 * knobs, the Host header and path, the downgrade walk; and the channel switch over a real
 * context's descriptor table.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <set>

#include "context_test_util.h"
#include "web_test_util.h"

std::atomic<int> HookCounts::attach{0};
std::atomic<int> HookCounts::detach{0};

using namespace kortest;

namespace {

constexpr uint64_t kSid = 0x1122334455667788ull;

std::string payloadOf(size_t n)
{
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char)(i * 13 + 1);
  return s;
}

class HttpSend : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(korClient_initialize(KORCLIENT_LOG_CRITICAL, nullptr), KORCLIENT_OK); }
  void TearDown() override { korClient_cleanup(); }

  /* A WebSocket connection past its upgrade, client side or listening side. */
  std::unique_ptr<MemConn> wsOpen(WebSession &ws, bool client)
  {
    ws.protocol(_KORCLIENT_HTTP_TRANSPORT_PROTOCOL_WS_BINARY);
    _korClient_http_setProtocol(&ws.session, client);
    std::unique_ptr<MemConn> c(new MemConn(ws));
    EXPECT_EQ(c->start(), KORCLIENT_OK);
    c->http()->state = _KORCLIENT_HTTP_CHANNEL_READY_TO_SEND;
    c->takeWritten();
    return c;
  }
  /* A transmit connection of an HTTP protocol whose transport session exists. */
  std::unique_ptr<MemConn> httpOpen(WebSession &ws, int protocol = _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_HTTP_BINARY)
  {
    ws.protocol(protocol);
    std::unique_ptr<MemConn> c(new MemConn(ws));
    EXPECT_EQ(c->start(), KORCLIENT_OK);
    EXPECT_EQ(feed(*c, httpResponse(createResponse(kSid, "?ts=3"))).rc, KORCLIENT_OK);
    EXPECT_EQ(c->state(), _KORCLIENT_HTTP_CHANNEL_READY_TO_SEND);
    c->takeWritten();
    return c;
  }
  void dataToken(MemConn &c) { ASSERT_EQ(feed(c, httpResponse(tsm(5, kSid))).rc, KORCLIENT_OK); }
};

TEST_F(HttpSend, EachWriteIsOneBinaryFrameWithTheShortestLengthForm)
{
  struct {
    size_t len;
    std::string head; /* without the mask bit and key */
  } rows[] = {
    {1, "\x82\x01"},
    {100, "\x82\x64"},
    {125, "\x82\x7d"},
    {126, std::string("\x82\x7e\x00\x7e", 4)},
    {65535, std::string("\x82\x7e\xff\xff", 4)},
    {65536, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    {70000, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10)},
  };
  for (bool client : {true, false}) {
    WebSession ws;
    std::unique_ptr<MemConn> c = wsOpen(ws, client);
    std::set<std::string> keys;
    for (auto &r : rows) {
      SCOPED_TRACE(std::to_string(r.len) + (client ? " client" : " server"));
      std::string p = payloadOf(r.len);
      ASSERT_EQ(c->send(p), 0u);
      std::string out = c->takeWritten();
      std::vector<Frame> f = readFrames(out);
      ASSERT_EQ(f.size(), 1u);
      std::string head = r.head;
      if (client) head[1] = (char)(head[1] | 0x80);
      EXPECT_EQ(hexOf(f[0].header.substr(0, head.size())), hexOf(head));
      EXPECT_EQ(f[0].masked, client);
      EXPECT_EQ(f[0].header.size(), head.size() + (client ? 4 : 0));
      EXPECT_TRUE(f[0].payload == p);
      if (client) {
        keys.insert(f[0].key);
        /* on the wire each byte is the payload's XOR its key byte (a zero key byte leaves one
         * unchanged, so "changed" alone is not the test) */
        ASSERT_EQ(f[0].key.size(), 4u);
        std::string wire = out.substr(f[0].header.size(), 16);
        for (size_t i = 0; i < wire.size(); i++) {
          EXPECT_EQ((unsigned char)wire[i], (unsigned char)(p[i] ^ f[0].key[i % 4])) << "byte " << i;
        }
      } else {
        EXPECT_TRUE(out.substr(head.size()) == p);
      }
    }
    if (client) {
      EXPECT_EQ(keys.size(), sizeof(rows) / sizeof(rows[0])) << "every frame has its own key";
    }
  }
}

TEST_F(HttpSend, AClientMasksEvenWhenMaskingIsSwitchedOff)
{
  WebSession ws;
  ws.props().httpWSTxMaskEnable = 0;
  std::unique_ptr<MemConn> c = wsOpen(ws, true);
  ASSERT_EQ(c->send("abc"), 0u);
  std::vector<Frame> f = readFrames(c->takeWritten());
  ASSERT_EQ(f.size(), 1u);
  EXPECT_TRUE(f[0].masked);
  EXPECT_EQ(f[0].payload, "abc");
}

TEST_F(HttpSend, AMaskedFrameGoesOutInRefillsAndAcrossShortWritesWithItsKeyPhase)
{
  /* 30000 bytes need two refills of the transmit buffer; 40000 also leave bytes with the caller
   * when the transport stops taking them in the second refill. */
  for (size_t n : {30000, 40000}) {
    SCOPED_TRACE(n);
    WebSession ws;
    std::unique_ptr<MemConn> c = wsOpen(ws, true);
    c->mem.writes.push_back(take(8 + 16384)); /* the header and the first refill */
    c->mem.writes.push_back(take(5001));
    std::string p = payloadOf(n);
    uint32_t left = c->send(p);
    EXPECT_EQ(left, n == 30000 ? 0u : (uint32_t)(n - 2 * 16384)); /* two refills went out */
    EXPECT_TRUE(_korClient_http_hasPendingTx(&c->conn));
    /* A write event was asked for while bytes waited. */
    EXPECT_NE(std::find(c->mem.calls.begin(), c->mem.calls.end(), "reg 2"), c->mem.calls.end());
    /* The session writes the framing's bytes first and then gives it the bytes it kept. */
    ASSERT_EQ(_korClient_http_writeToTransport(&c->conn), KORCLIENT_OK);
    if (left != 0) {
      ASSERT_EQ(c->send(p.substr(p.size() - left)), 0u);
    }
    EXPECT_FALSE(_korClient_http_hasPendingTx(&c->conn));
    std::vector<Frame> f = readFrames(c->takeWritten());
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(f[0].payload == p);
  }
}

TEST_F(HttpSend, AClientCloseIsAMaskedCloseFrame)
{
  WebSession ws;
  std::unique_ptr<MemConn> c = wsOpen(ws, true);
  {
    _KORCLIENT_MUTEX_GUARD(&ws.session.shared_p->sessionMutex);
    ASSERT_EQ(_korClient_http_sendSessionDestroy(&c->conn), KORCLIENT_OK);
  }
  std::string out = c->takeWritten();
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(hexOf(out.substr(0, 2)), "8880");
  EXPECT_EQ(c->state(), _KORCLIENT_HTTP_CHANNEL_WAIT_DESTROY_RESP);
  /* nothing goes out after the close */
  EXPECT_EQ(c->send("late"), 4u);
}

TEST_F(HttpSend, TheFirstPostCreatesTheSessionAndLaterOnesCarryItsTagAndId)
{
  WebSession ws;
  ws.protocol(_KORCLIENT_HTTP_TRANSPORT_PROTOCOL_HTTP_BINARY_STREAMING);
  MemConn c(ws);
  ASSERT_EQ(c.start(), KORCLIENT_OK);
  std::vector<Request> r = readRequests(c.takeWritten());
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].head, "POST /kor HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nCache-Control: no-cache\r\nContent-Type: "
                       "application/octet-stream\r\nContent-Length: 22\r\n\r\n");
  EXPECT_EQ(hexOf(r[0].body), hexOf(tsm(0, 0)));
  EXPECT_EQ(c.state(), _KORCLIENT_HTTP_CHANNEL_WAIT_CREATE_RESP);
  /* nothing is sent before the transport session exists */
  EXPECT_EQ(c.send("early"), 5u);

  ASSERT_EQ(feed(c, httpResponse(createResponse(kSid, "?ts=3"))).rc, KORCLIENT_OK);
  std::string kwp = payloadOf(300);
  ASSERT_EQ(c.send(kwp), 0u);
  r = readRequests(c.takeWritten());
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].head, "POST /kor?ts=3 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nCache-Control: no-cache\r\nContent-Type: "
                       "application/octet-stream\r\nContent-Length: 322\r\n\r\n");
  EXPECT_EQ(hexOf(r[0].body), hexOf(tsm(4, kSid, "", kwp)));
  EXPECT_EQ(_korClient_loadBe32(r[0].body.data() + 8), 322u);

  /* one POST at a time: the next waits for the data token */
  EXPECT_EQ(c.state(), _KORCLIENT_HTTP_CHANNEL_WAIT_DATA_TOKEN);
  korClient_returnCode_t rc = KORCLIENT_FAIL;
  EXPECT_EQ(c.send("next", &rc), 4u);
  EXPECT_EQ(rc, KORCLIENT_OK);
  EXPECT_EQ(c.takeWritten(), "");
  dataToken(c);
  EXPECT_EQ(c.send("next"), 0u);
  EXPECT_EQ(readRequests(c.takeWritten()).at(0).body.substr(22), "next");
}

TEST_F(HttpSend, ExtraHeaderContentAndTheVersionGoIntoEveryRequest)
{
  WebSession ws;
  char extra[] = "X-Test: 1\r\n";
  ws.props().httpExtraHdrContent_p = extra;
  ws.props().httpVersion = 0;
  ws.protocol(_KORCLIENT_HTTP_TRANSPORT_PROTOCOL_HTTP_BINARY);
  MemConn c(ws);
  ASSERT_EQ(c.start(), KORCLIENT_OK);
  c.takeWritten();
  /* HTTP/1.0: the socket is re-opened after every response */
  ASSERT_EQ(feed(c, httpResponse(createResponse(kSid, "?ts=3"))).rc, KORCLIENT_NOT_READY);
  ASSERT_EQ(c.send("abc"), 0u);
  EXPECT_EQ(readRequests(c.takeWritten()).at(0).head,
            "POST /kor?ts=3 HTTP/1.0\r\nHost: 127.0.0.1:8080\r\nX-Test: 1\r\nCache-Control: no-cache\r\nContent-Type: "
            "application/octet-stream\r\nContent-Length: 25\r\n\r\n");
  ws.props().httpExtraHdrContent_p = nullptr;
}

TEST_F(HttpSend, AHeadTheTransportTookInPartIsFinishedBeforeTheBody)
{
  WebSession ws;
  std::unique_ptr<MemConn> c = httpOpen(ws);
  c->mem.writes.push_back(take(40));
  std::string kwp = payloadOf(1000);
  EXPECT_EQ(c->send(kwp), 1000u); /* only part of the head went */
  EXPECT_TRUE(_korClient_http_hasPendingTx(&c->conn));
  EXPECT_EQ(c->send(kwp), 1000u); /* nothing new starts while it waits */
  ASSERT_EQ(_korClient_http_writeToTransport(&c->conn), KORCLIENT_OK);
  c->mem.writes.push_back(take(600));
  uint32_t left = c->send(kwp);
  EXPECT_EQ(left, 1000u - 600u);
  EXPECT_EQ(c->send(kwp.substr(1000 - left)), 0u);
  std::vector<Request> r = readRequests(c->takeWritten());
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].body.substr(22) == kwp);
}

TEST_F(HttpSend, AVectorOfManySegmentsIsOneMessage)
{
  for (bool websocket : {false, true}) {
    WebSession ws;
    std::unique_ptr<MemConn> c = websocket ? wsOpen(ws, false) : httpOpen(ws);
    std::vector<std::string> parts;
    std::vector<_korClient_ioVector_t> v;
    std::string all;
    for (int i = 0; i < 25; i++) parts.push_back(payloadOf(10 + i));
    for (std::string &p : parts) {
      v.push_back({(void *)p.data(), p.size()});
      all += p;
    }
    uint32_t left = (uint32_t)all.size();
    {
      _KORCLIENT_MUTEX_GUARD(&ws.session.shared_p->sessionMutex);
      ASSERT_EQ(_korClient_http_send(&c->conn, v.data(), (uint32_t)v.size(), &left), KORCLIENT_OK);
    }
    EXPECT_EQ(left, 0u);
    std::string out = c->takeWritten();
    std::string body = websocket ? readFrames(out).at(0).payload : readRequests(out).at(0).body.substr(22);
    EXPECT_TRUE(body == all);
  }
}

TEST_F(HttpSend, TheContentLengthKnobSplitsWrites)
{
  {
    WebSession ws;
    ws.props().httpMaxContentLen = 100;
    std::unique_ptr<MemConn> c = httpOpen(ws);
    std::string kwp = payloadOf(250);
    std::vector<size_t> bodies;
    std::string rest = kwp, got;
    while (!rest.empty()) {
      uint32_t left = c->send(rest);
      rest = rest.substr(rest.size() - left);
      Request r = readRequests(c->takeWritten()).at(0);
      bodies.push_back(r.body.size() - 22);
      got += r.body.substr(22);
      dataToken(*c);
    }
    EXPECT_EQ(bodies, (std::vector<size_t>{100, 100, 50}));
    EXPECT_TRUE(got == kwp);
  }
  {
    WebSession ws;
    ws.props().httpMaxContentLen = -1;
    std::unique_ptr<MemConn> c = wsOpen(ws, true);
    std::vector<size_t> sizes;
    std::string rest = payloadOf(10);
    while (!rest.empty()) {
      uint32_t left = c->send(rest);
      rest = rest.substr(rest.size() - left);
    }
    for (const Frame &f : readFrames(c->takeWritten())) sizes.push_back(f.payload.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{1, 2, 3, 4}));
  }
}

TEST_F(HttpSend, TheHostHeaderNamesTheRouterAndNeverTheProxy)
{
  struct {
    const char *entry;
    const char *requestLine;
    const char *host;
  } rows[] = {
    {"http://router.example:8080/p/q%httpc://user:secret@proxy:3128", "POST /p/q HTTP/1.1", "router.example:8080"},
    {"ws://[::1]:9000%socks5://u:pw@proxy", "POST / HTTP/1.1", "[::1]:9000"},
    {"http://router.example", "POST / HTTP/1.1", "router.example"},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.entry);
    WebSession ws(r.entry);
    ws.protocol(_KORCLIENT_HTTP_TRANSPORT_PROTOCOL_HTTP_BINARY);
    MemConn c(ws);
    ASSERT_EQ(c.start(), KORCLIENT_OK);
    std::string head = readRequests(c.takeWritten()).at(0).head;
    EXPECT_EQ(head.substr(0, head.find("\r\n")), r.requestLine);
    EXPECT_NE(head.find(std::string("\r\nHost: ") + r.host + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("secret"), std::string::npos);
    EXPECT_EQ(head.find("proxy"), std::string::npos);
  }
  /* a path that would split the request line is refused */
  WebSession ws("http://router.example:80/a b");
  ws.protocol(_KORCLIENT_HTTP_TRANSPORT_PROTOCOL_HTTP_BINARY);
  MemConn c(ws);
  EXPECT_EQ(c.start(), KORCLIENT_FAIL);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(c.takeWritten(), "");
}

TEST_F(HttpSend, TheUpgradeRequestCarriesAFreshKeyAndTheSubprotocol)
{
  std::string keys[2];
  for (std::string &key : keys) {
    WebSession ws("ws://127.0.0.1:8080");
    ws.protocol(_KORCLIENT_HTTP_TRANSPORT_PROTOCOL_WS_BINARY);
    MemConn c(ws);
    ASSERT_EQ(c.start(), KORCLIENT_OK);
    key = ws.hs()->wsKey_a;
    EXPECT_EQ(c.takeWritten(), "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Key: " +
                                 key +
                                 "\r\nSec-WebSocket-Protocol: " _KORCLIENT_HTTP_WS_SUBPROTOCOL
                                 "\r\nSec-WebSocket-Version: 13\r\n\r\n");
    EXPECT_EQ(key.size(), 24u);
    EXPECT_EQ(key.substr(22), "==");
  }
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_EQ(strlen(_KORCLIENT_HTTP_WS_SUBPROTOCOL), 21u);
}

TEST_F(HttpSend, TheDowngradeWalksTheListOnceAndOnlyWhileConnecting)
{
  WebSession ws;
  MemConn c(ws);
  c.conn.state = _KORCLIENT_CHANNEL_STATE_ESTABLISH_HTTP;
  _korClient_http_setProtocol(&ws.session, true);
  EXPECT_EQ(ws.props().transportProtocolInUse, _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_WS_BINARY);
  std::vector<int> seen;
  while (_korClient_http_canDowngradeProtocol(&ws.session, &c.conn, "Timeout")) {
    seen.push_back(ws.props().transportProtocolInUse);
  }
  EXPECT_EQ(seen, (std::vector<int>{_KORCLIENT_HTTP_TRANSPORT_PROTOCOL_HTTP_BINARY_STREAMING,
                                    _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_HTTP_BINARY}));

  struct {
    const char *why;
    std::function<void(WebSession &, MemConn &)> set;
  } refusals[] = {
    {"listening side", [](WebSession &s, MemConn &) { s.props().httpClientSide = false; }},
    {"established session",
     [](WebSession &s, MemConn &) { s.session.sessionState = _KORCLIENT_SESSION_STATE_ESTABLISHED; }},
    {"connection logging in", [](WebSession &, MemConn &m) { m.conn.state = _KORCLIENT_CHANNEL_STATE_LOGIN; }},
  };
  for (auto &r : refusals) {
    SCOPED_TRACE(r.why);
    WebSession s2;
    MemConn c2(s2);
    c2.conn.state = _KORCLIENT_CHANNEL_STATE_ESTABLISH_HTTP;
    _korClient_http_setProtocol(&s2.session, true);
    s2.session.sessionState = _KORCLIENT_SESSION_STATE_RECONNECT;
    r.set(s2, c2);
    EXPECT_FALSE(_korClient_http_canDowngradeProtocol(&s2.session, &c2.conn, "Connection Failure"));
    EXPECT_EQ(s2.props().transportProtocolInUse, _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_WS_BINARY);
  }
}

/* ---- with a context: the channel switch over its descriptor table, and stops ---- */

class HttpWithContext : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_EQ(lib_.rc(), KORCLIENT_OK);
    h_ = makeContext({"CONTEXT_CREATE_THREAD", "1"});
    ASSERT_NE(h_, nullptr);
    ctx_ = _korClient_context_fromHandle(h_);
  }
  void TearDown() override { EXPECT_EQ(korClient_context_destroy(&h_), KORCLIENT_OK); }
  korClient_returnCode_t onCtx(std::function<korClient_returnCode_t()> fn)
  {
    GenericCall call{std::move(fn)};
    return postGeneric(h_, &call, true);
  }
  static void noop(korClient_opaqueContext_pt, int, korClient_fdEvent_t, void *) {}

  CtxLibrary lib_{KORCLIENT_LOG_CRITICAL};
  korClient_opaqueContext_pt h_ = nullptr;
  _korClient_context_pt ctx_ = nullptr;
};

TEST_F(HttpWithContext, ASessionTradesSocketsOnlyBetweenItsOwnIdleConnections)
{
  WebSession ws("http://127.0.0.1:8080", ctx_);
  ws.props().httpSwitchChannels = 1;
  std::unique_ptr<MemConn> pub(new MemConn(ws)), sub(new MemConn(ws, true));
  ws.protocol(_KORCLIENT_HTTP_TRANSPORT_PROTOCOL_HTTP_BINARY);
  ASSERT_EQ(pub->start(), KORCLIENT_OK);
  ASSERT_EQ(feed(*pub, httpResponse(createResponse(kSid, "t"))).rc, KORCLIENT_OK);
  ASSERT_EQ(sub->start(), KORCLIENT_OK);
  /* Bare sockets: the switch trades descriptors, and the table entries travel with them. */
  int a[2], b[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
  pub->conn.transDataSocket.fd = a[0];
  sub->conn.transDataSocket.fd = b[0];
  int pubMark = 1, subMark = 2;
  ASSERT_EQ(korClient_context_registerForFdEvents(h_, a[0], KORCLIENT_FD_EVENT_READ, noop, &pubMark), KORCLIENT_OK);
  ASSERT_EQ(
    korClient_context_registerForFdEvents(h_, b[0], KORCLIENT_FD_EVENT_READ | KORCLIENT_FD_EVENT_WRITE, noop, &subMark),
    KORCLIENT_OK);

  /* The receive connection waits for its data: no switch. */
  EXPECT_FALSE(onCtx([&] { return _korClient_http_switchChannels(&pub->conn) ? KORCLIENT_OK : KORCLIENT_FAIL; }) ==
               KORCLIENT_OK);
  sub->http()->state = _KORCLIENT_HTTP_CHANNEL_READY_TO_SEND;
  /* Off the context thread: no switch. */
  EXPECT_FALSE(_korClient_http_switchChannels(&pub->conn));
  ASSERT_EQ(onCtx([&] { return _korClient_http_switchChannels(&pub->conn) ? KORCLIENT_OK : KORCLIENT_FAIL; }),
            KORCLIENT_OK);
  EXPECT_EQ(pub->conn.transDataSocket.fd, b[0]);
  EXPECT_EQ(sub->conn.transDataSocket.fd, a[0]);
  onCtx([&] {
    _korClient_callbackInfo_t *ea = _korClient_callbackInfo_find(ctx_, a[0]);
    _korClient_callbackInfo_t *eb = _korClient_callbackInfo_find(ctx_, b[0]);
    EXPECT_EQ(eb->user_p, &pubMark);
    EXPECT_EQ(eb->events, KORCLIENT_FD_EVENT_READ);
    EXPECT_EQ(ea->user_p, &subMark);
    EXPECT_EQ(ea->events, KORCLIENT_FD_EVENT_READ | KORCLIENT_FD_EVENT_WRITE);
    /* an entry waiting on the must-read list is never traded */
    _korClient_callbackInfo_putOnMustReadList(ea, &ctx_->eventProcInfo);
    EXPECT_FALSE(_korClient_http_switchChannels(&pub->conn));
    _korClient_callbackInfo_removeFromMustReadList(ea, &ctx_->eventProcInfo);
    return KORCLIENT_OK;
  });
  EXPECT_EQ(pub->conn.transDataSocket.fd, b[0]);
  /* A layer above the socket keeps its own state: no switch. */
  _korClient_channel_addTransport(&pub->conn.transport_p, &_korClient_dummyTransportFunctions, nullptr, "PASS");
  EXPECT_EQ(onCtx([&] { return _korClient_http_switchChannels(&pub->conn) ? KORCLIENT_OK : KORCLIENT_FAIL; }),
            KORCLIENT_FAIL);

  korClient_context_unregisterForFdEvents(h_, a[0], KORCLIENT_FD_EVENT_ALL);
  korClient_context_unregisterForFdEvents(h_, b[0], KORCLIENT_FD_EVENT_ALL);
  pub->conn.transDataSocket.fd = -1;
  sub->conn.transDataSocket.fd = -1;
  for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

} // namespace

namespace {

TEST_F(HttpWithContext, AStopInTheMiddleOfAMessageWaitsForItsEnd)
{
  {
    /* A POST whose body is still going out: the destroy waits for the data token. */
    WebSession ws("http://127.0.0.1:8080", ctx_);
    ws.props().httpDestroyTimeoutMs = 100;
    ws.protocol(_KORCLIENT_HTTP_TRANSPORT_PROTOCOL_HTTP_BINARY);
    MemConn c(ws);
    ASSERT_EQ(c.start(), KORCLIENT_OK);
    ASSERT_EQ(feed(c, httpResponse(createResponse(kSid, "t"))).rc, KORCLIENT_OK);
    c.takeWritten();
    c.mem.writes.push_back(take(200));
    std::string kwp = payloadOf(1000);
    uint32_t left = c.send(kwp);
    ASSERT_GT(left, 0u);
    EXPECT_EQ(_korClient_http_stopConnection(&ws.session, &c.conn, "test"), KORCLIENT_WOULD_BLOCK);
    EXPECT_TRUE(c.http()->tx.delayedDestroy);
    EXPECT_EQ(c.send(kwp.substr(kwp.size() - left)), 0u);
    ASSERT_EQ(feed(c, httpResponse(tsm(5, kSid))).rc, KORCLIENT_OK);
    std::vector<Request> r = readRequests(c.takeWritten());
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(r[0].body.substr(22) == kwp);
    EXPECT_EQ(hexOf(r[1].body), hexOf(tsm(2, kSid)));
    EXPECT_EQ(c.state(), _KORCLIENT_HTTP_CHANNEL_WAIT_DESTROY_RESP);
  }
  {
    /* A WebSocket frame still going out: the close follows its last byte. */
    WebSession ws("ws://127.0.0.1:8080", ctx_);
    ws.protocol(_KORCLIENT_HTTP_TRANSPORT_PROTOCOL_WS_BINARY);
    MemConn c(ws);
    ASSERT_EQ(c.start(), KORCLIENT_OK);
    c.http()->state = _KORCLIENT_HTTP_CHANNEL_READY_TO_SEND;
    c.takeWritten();
    c.mem.writes.push_back(take(100));
    std::string p = payloadOf(1000);
    ASSERT_EQ(c.send(p), 0u);
    EXPECT_EQ(_korClient_http_stopConnection(&ws.session, &c.conn, "test"), KORCLIENT_OK);
    ASSERT_EQ(_korClient_http_writeToTransport(&c.conn), KORCLIENT_OK);
    std::vector<Frame> f = readFrames(c.takeWritten());
    ASSERT_EQ(f.size(), 2u);
    EXPECT_TRUE(f[0].payload == p);
    EXPECT_EQ(f[1].opcode, 8);
    EXPECT_TRUE(f[1].masked);
  }
}

} // namespace
