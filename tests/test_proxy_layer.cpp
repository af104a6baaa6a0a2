/*
 * The SOCKS5 and HTTP CONNECT layers over the scripted in-memory bottom layer: the exact bytes
 * of every handshake message, replies as proxies send them (whole, a byte at a time, with names,
 * bodies, folds), what a lying proxy gets (a stored sub-code and ERROR up, never a hang or a
 * swallowed byte), partial handshake writes, and the events the layer holds and gives back.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "_korClientSession.h"
#include "context_test_util.h"
#include "transport_test_util.h"

std::atomic<int> HookCounts::attach{0};
std::atomic<int> HookCounts::detach{0};

using namespace kortest;

namespace {

std::mutex linesMutex;
std::vector<std::string> lines;

void collectLine(korClient_log_callbackInfo_pt info_p, void *)
{
  std::lock_guard<std::mutex> g(linesMutex);
  lines.emplace_back(info_p->msg_p);
}

std::string bytes(std::initializer_list<int> b)
{
  std::string s;
  for (int c : b) s += (char)c;
  return s;
}

/* MemLayer with a proxy layer on top, opened on an entry, over a session of its own. */
class ProxyLayer : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    ASSERT_EQ(korClient_log_setCallback(collectLine, nullptr), KORCLIENT_OK);
    ASSERT_EQ(korClient_initialize(KORCLIENT_LOG_DEBUG, nullptr), KORCLIENT_OK);
  }
  static void TearDownTestSuite()
  {
    korClient_cleanup();
    korClient_log_unsetCallback();
  }
  void SetUp() override
  {
    session_ = (_korClient_session_pt)calloc(1, sizeof(_korClient_session_t));
    ASSERT_NE(session_, nullptr);
    _korClient_handleSessionDefaultProps(session_);
    session_->shared_p->sessionProps.validateHost = _KORCLIENT_VALIDATE_HOST_NONE;
    snprintf(session_->debugName_a, sizeof(session_->debugName_a), "(c1,s1)");
    session_->curHost = -1;
    std::lock_guard<std::mutex> g(linesMutex);
    lines.clear();
  }
  void TearDown() override
  {
    if (head_ != nullptr) head_->methods.closeFunction_p(head_);
    _korClient_channel_deleteTransport(head_);
    head_ = nullptr;
    free(session_->shared_p);
    free(session_);
    session_ = nullptr;
    mem_ = MemLayer();
    trace_ = EventTrace();
    taken_ = 0;
  }
  /* A fresh chain and session for the next case of a table. */
  void reset()
  {
    TearDown();
    SetUp();
  }

  _korClient_transportProxy_t *proxy()
  {
    return socks_ ? &session_->pubData.transDataSOCKS5 : &session_->pubData.transDataHttpC;
  }
  _korClient_transport_t *bottom() { return layersOf(head_).back(); }

  /* Sets MemLayer, pushes the layer and opens the entry (validation off: nothing resolves). */
  korClient_returnCode_t open(bool socks, const std::string &entry)
  {
    socks_ = socks;
    entry_ = entry;
    EXPECT_EQ(_korClient_channel_setTransport(&head_, &memLayerFunctions, EventTrace::session, &trace_, &mem_, "MEM",
                                              KORCLIENT_LOG_NOTICE),
              KORCLIENT_OK);
    EXPECT_EQ(_korClient_channel_addTransport(&head_, socks ? &_korClient_socks5Functions : &_korClient_httpcFunctions,
                                              proxy(), socks ? "SOCKS5" : "HTTPC"),
              KORCLIENT_OK);
    addr_ = _korClient_sockAddr_t{};
    addr_.host_p = (char *)entry_.c_str();
    EXPECT_EQ(_korClient_initInetSocketStruct(addr_.host_p, &addr_, 0), KORCLIENT_OK) << entry;
    return head_->methods.openFunction_p(session_, head_, &addr_);
  }
  /* An event from below, as the TCP layer would deliver it. */
  void event(korClient_fdEvent_t ev) { bottom()->fdCallback_p(nullptr, 7, ev, bottom()->callbackData_p); }
  /* The proxy's answer becomes readable: one READ event. */
  void reply(const std::string &s)
  {
    mem_.reads.push_back(kortest::data(s));
    event(KORCLIENT_FD_EVENT_READ);
  }
  /* What the layer wrote below since the last call. */
  std::string sent()
  {
    std::string s = mem_.written.substr(taken_);
    taken_ = mem_.written.size();
    return s;
  }
  std::vector<korClient_fdEvent_t> upEvents() const { return trace_.events; }
  bool tunnelUp() const { return !trace_.events.empty() && trace_.events.back() == KORCLIENT_FD_EVENT_WRITE; }
  bool failedWith(korClient_subCode_t subCode, const std::string &text)
  {
    bool ok = !trace_.events.empty() && trace_.events.back() == KORCLIENT_FD_EVENT_ERROR;
    EXPECT_TRUE(ok) << "no ERROR went up";
    EXPECT_EQ(korClient_getLastErrorInfo()->subCode, subCode) << korClient_getLastErrorInfo()->errorStr;
    EXPECT_NE(std::string(korClient_getLastErrorInfo()->errorStr).find(text), std::string::npos)
      << korClient_getLastErrorInfo()->errorStr;
    /* nothing of the layer's own stays registered */
    EXPECT_EQ(mem_.watched, 0u);
    return ok;
  }
  static bool logged(const std::string &text)
  {
    std::lock_guard<std::mutex> g(linesMutex);
    for (const std::string &l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  _korClient_session_pt session_ = nullptr;
  _korClient_transport_t *head_ = nullptr;
  MemLayer mem_;
  EventTrace trace_;
  _korClient_sockAddr_t addr_{};
  std::string entry_;
  size_t taken_ = 0;
  bool socks_ = true;
};

const std::string kSocksOk = bytes({5, 0, 0, 1, 10, 9, 8, 7, 0x1f, 0x90}); /* bound 10.9.8.7:8080 */

/* ==== SOCKS5 ==== */

TEST_F(ProxyLayer, Socks5HandshakesWithAndWithoutCredentialsAndEachKindOfTarget)
{
  const std::string v6 = bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  struct Case {
    std::string entry;
    bool auth;
    std::string connect; /* the connect request's address and port */
  } cases[] = {
    {"10.1.2.3:55555%socks5://127.0.0.1:1090", false, bytes({1, 10, 1, 2, 3, 0xd9, 0x03})},
    /* the zone mark is dropped from a bracketed literal */
    {"[fe80::1%eth0]:55443%socks5://alice:secret@127.0.0.1", true, bytes({4}) + v6 + bytes({0xd8, 0x93})},
    {"router.example:80%socks5://127.0.0.1", false, bytes({3, 14}) + "router.example" + bytes({0, 80})},
    /* not a literal between the brackets: sent as a name, brackets and all */
    {"[nonsense]:1%socks5://127.0.0.1", false, bytes({3, 10}) + "[nonsense]" + bytes({0, 1})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.entry);
    reset();
    ASSERT_EQ(open(true, c.entry), KORCLIENT_OK);
    EXPECT_EQ(proxy()->state, TRANSPORT_OPEN);
    EXPECT_EQ(mem_.calls, std::vector<std::string>{"open"});
    /* nothing is written before the connect to the proxy completes */
    event(KORCLIENT_FD_EVENT_READ);
    EXPECT_EQ(sent(), "");
    event(KORCLIENT_FD_EVENT_WRITE);
    EXPECT_EQ(sent(), c.auth ? bytes({5, 2, 0, 2}) : bytes({5, 1, 0}));
    EXPECT_EQ(mem_.watched, KORCLIENT_FD_EVENT_READ); /* the connect's WRITE withdrawn, READ for the reply */
    if (c.auth) {
      reply(bytes({5, 2}));
      EXPECT_EQ(proxy()->state, AUTHENTICATION);
      EXPECT_EQ(sent(), bytes({1, 5}) + "alice" + bytes({6}) + "secret");
      reply(bytes({1, 0}));
    } else {
      reply(bytes({5, 0}));
    }
    EXPECT_EQ(proxy()->state, CONNECTION_REQUEST);
    EXPECT_EQ(sent(), bytes({5, 1, 0}) + c.connect);
    EXPECT_TRUE(upEvents().empty());
    reply(kSocksOk);
    EXPECT_EQ(proxy()->state, TARGET_CONNECTED);
    EXPECT_EQ(upEvents(), std::vector<korClient_fdEvent_t>{KORCLIENT_FD_EVENT_WRITE});
    /* the connect-time WRITE is the layer above's again: registered below until it withdraws it */
    EXPECT_EQ(mem_.watched, KORCLIENT_FD_EVENT_WRITE);
    EXPECT_EQ(head_->methods.unregisterFunction_p(session_, head_, KORCLIENT_FD_EVENT_WRITE), KORCLIENT_OK);
    EXPECT_EQ(mem_.watched, 0u);
  }
}

TEST_F(ProxyLayer, Socks5RepliesOfEveryAddressTypeCompleteWhateverTheirPacing)
{
  struct Case {
    const char *what;
    std::string reply;
  } cases[] = {
    {"IPv4", kSocksOk},
    {"IPv6", bytes({5, 0, 0, 4}) + std::string(15, '\0') + bytes({1, 0x1f, 0x90})},
    {"20-byte name", bytes({5, 0, 0, 3, 20}) + "proxy.bound.example." + bytes({0, 1})},
    /* names of 0 to 2 bytes make replies shorter than the first guess of 10 bytes */
    {"empty name", bytes({5, 0, 0, 3, 0, 0, 1})},
    {"1-byte name", bytes({5, 0, 0, 3, 1, 'a', 0, 1})},
    {"2-byte name", bytes({5, 0, 0, 3, 2, 'a', 'b', 0, 1})},
  };
  for (const Case &c : cases) {
    for (bool dribble : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (dribble ? ", a byte at a time" : ", whole"));
      reset();
      ASSERT_EQ(open(true, "h:1%socks5://127.0.0.1"), KORCLIENT_OK);
      event(KORCLIENT_FD_EVENT_WRITE);
      reply(bytes({5, 0}));
      /* the router's first bytes right behind the reply stay below for the layer above */
      std::string after = "KWP";
      if (dribble) {
        for (size_t i = 0; i + 1 < c.reply.size(); i++) {
          reply(c.reply.substr(i, 1));
          ASSERT_FALSE(tunnelUp()) << "up after " << i + 1 << " bytes";
        }
        reply(c.reply.substr(c.reply.size() - 1) + after);
      } else {
        reply(c.reply + after);
      }
      EXPECT_TRUE(tunnelUp());
      EXPECT_EQ(proxy()->connectResponseSize, (int32_t)c.reply.size());
      uint8_t buf[16];
      korClient_uint32_t n = sizeof(buf);
      ASSERT_EQ(head_->methods.readFunction_p(head_, buf, &n), KORCLIENT_OK);
      EXPECT_EQ(std::string((char *)buf, n), after);
    }
  }
  reset();
  ASSERT_EQ(open(true, "h:1%socks5://127.0.0.1"), KORCLIENT_OK);
  event(KORCLIENT_FD_EVENT_WRITE);
  reply(bytes({5, 0}));
  reply(bytes({5, 0, 0, 3, 20}) + "proxy.bound.example." + bytes({0x04, 0x38}));
  EXPECT_TRUE(logged("SOCKS5: Target connected, Server bind address 'proxy.bound.example.:1080'"));
}

TEST_F(ProxyLayer, Socks5RefusalsAndLiesFailWithAStoredSubCode)
{
  struct Case {
    const char *what;
    std::string entry;
    std::vector<std::string> replies; /* after the greeting */
    korClient_subCode_t subCode;
    std::string text;
  } cases[] = {
    {"auth demanded, none configured",
     "h:1%socks5://127.0.0.1",
     {bytes({5, 2})},
     KORCLIENT_SUBCODE_PROXY_AUTH_REQUIRED,
     "SOCKS5 server returned invalid method '0x2' in method selection response in session client name"},
    {"no acceptable method",
     "h:1%socks5://u:p@127.0.0.1",
     {bytes({5, 0xff})},
     KORCLIENT_SUBCODE_PROXY_AUTH_REQUIRED,
     "invalid method '0xff'"},
    {"credentials rejected",
     "h:1%socks5://u:p@127.0.0.1",
     {bytes({5, 2}), bytes({1, 1})},
     KORCLIENT_SUBCODE_PROXY_AUTH_FAILURE,
     "SOCKS5 server rejected authentication '0x1' in authenticationresponse"},
    {"connection refused",
     "h:1%socks5://127.0.0.1",
     {bytes({5, 0}), bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})},
     KORCLIENT_SUBCODE_COMMUNICATION_ERROR,
     "SOCKS5 server rejected connection '0x5' in connection response"},
    {"bad reply version",
     "h:1%socks5://127.0.0.1",
     {bytes({5, 0}), bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0})},
     KORCLIENT_SUBCODE_PROTOCOL_ERROR,
     "Invalid SOCKS5 version '0x4' (expected '0x05') seen in connection response"},
    {"unknown address type",
     "h:1%socks5://127.0.0.1",
     {bytes({5, 0}), bytes({5, 0, 0, 9, 0, 0, 0, 0, 0, 0})},
     KORCLIENT_SUBCODE_PROTOCOL_ERROR,
     "Invalid SOCKS5 address type '0x9'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    ASSERT_EQ(open(true, c.entry), KORCLIENT_OK);
    event(KORCLIENT_FD_EVENT_WRITE);
    for (const std::string &r : c.replies) reply(r);
    failedWith(c.subCode, c.text);
    /* a failed handshake stays failed: later events go nowhere */
    size_t before = upEvents().size();
    reply(kSocksOk);
    EXPECT_EQ(upEvents().size(), before);
  }
  reset();
  /* a method reply of the wrong version is only logged */
  ASSERT_EQ(open(true, "h:1%socks5://127.0.0.1"), KORCLIENT_OK);
  event(KORCLIENT_FD_EVENT_WRITE);
  reply(bytes({4, 0}));
  EXPECT_EQ(proxy()->state, CONNECTION_REQUEST);
  EXPECT_TRUE(logged("Invalid SOCKS5 version '0x4' (expected '0x05') seen in method selection response"));
}

TEST_F(ProxyLayer, ANameTooLongForSocks5FailsTheConnect)
{
  ASSERT_EQ(open(true, std::string(256, 'n') + ":1%socks5://127.0.0.1"), KORCLIENT_OK);
  event(KORCLIENT_FD_EVENT_WRITE);
  reply(bytes({5, 0}));
  failedWith(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, "exceeds maximum length of 255");
}

TEST_F(ProxyLayer, AHandshakeMessageTheLayerBelowTakesInPartIsFinishedOnWrite)
{
  ASSERT_EQ(open(true, "h:1%socks5://alice:secret@127.0.0.1"), KORCLIENT_OK);
  mem_.writes = {take(1), take(0), take(2)};
  event(KORCLIENT_FD_EVENT_WRITE);
  EXPECT_EQ(sent(), bytes({5}));
  EXPECT_EQ(mem_.watched, KORCLIENT_FD_EVENT_READ | KORCLIENT_FD_EVENT_WRITE);
  event(KORCLIENT_FD_EVENT_WRITE); /* takes nothing */
  event(KORCLIENT_FD_EVENT_WRITE);
  EXPECT_EQ(sent(), bytes({2, 0}));
  event(KORCLIENT_FD_EVENT_WRITE);
  EXPECT_EQ(sent(), bytes({2}));
  EXPECT_EQ(mem_.watched, KORCLIENT_FD_EVENT_READ); /* done: WRITE withdrawn */
  /* the credentials go out in pieces too */
  mem_.writes = {take(3)};
  reply(bytes({5, 2}));
  EXPECT_EQ(sent(), bytes({1, 5}) + "a");
  event(KORCLIENT_FD_EVENT_WRITE);
  EXPECT_EQ(sent(), "lice" + bytes({6}) + "secret");
  reply(bytes({1, 0}));
  reply(kSocksOk);
  EXPECT_TRUE(tunnelUp());
  /* a failing write below fails the handshake */
  reset();
  ASSERT_EQ(open(true, "h:1%socks5://127.0.0.1"), KORCLIENT_OK);
  mem_.writes = {failure()};
  event(KORCLIENT_FD_EVENT_WRITE);
  failedWith(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, "memory layer write failed");
}

TEST_F(ProxyLayer, NothingOfTheLayerAboveCrossesBeforeTheTunnelIsUp)
{
  for (bool socks : {true, false}) {
    SCOPED_TRACE(socks ? "SOCKS5" : "HTTPC");
    reset();
    ASSERT_EQ(open(socks, socks ? "h:1%socks5://127.0.0.1" : "h:1%httpc://127.0.0.1"), KORCLIENT_OK);
    event(KORCLIENT_FD_EVENT_WRITE);
    sent();
    std::string login = "login";
    _korClient_ioVector_t v = {(void *)login.data(), login.size()};
    korClient_uint32_t left = (korClient_uint32_t)login.size();
    EXPECT_EQ(head_->methods.writeFunction_p(head_, &v, 1, &left), KORCLIENT_OK);
    EXPECT_EQ(left, login.size()); /* would block */
    mem_.reads.push_back(kortest::data(socks ? "\x05" : "HTTP/1.0"));
    uint8_t buf[8];
    korClient_uint32_t n = sizeof(buf);
    EXPECT_EQ(head_->methods.readFunction_p(head_, buf, &n), KORCLIENT_OK);
    EXPECT_EQ(n, 0u); /* the reply is the layer's */
    EXPECT_EQ(sent(), "");
    /* the layer above's READ, asked for early, reaches it only once the tunnel is up */
    EXPECT_EQ(head_->methods.registerFunction_p(session_, head_, KORCLIENT_FD_EVENT_READ), KORCLIENT_OK);
    if (socks) {
      reply(std::string("") + (char)0);
      reply(kSocksOk);
    } else {
      reply(" 200 OK\r\n\r\n");
    }
    ASSERT_TRUE(tunnelUp());
    sent();
    left = (korClient_uint32_t)login.size();
    EXPECT_EQ(head_->methods.writeFunction_p(head_, &v, 1, &left), KORCLIENT_OK);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(sent(), login);
    event(KORCLIENT_FD_EVENT_READ);
    EXPECT_EQ(upEvents().back(), KORCLIENT_FD_EVENT_READ);
    /* control commands go down: the proxy layers own no tag */
    int fd = -1;
    EXPECT_EQ(head_->methods.tCntlFunction_p(head_, _KORCLIENT_SOCKET_CMD_GET_FD, &fd), KORCLIENT_OK);
    EXPECT_EQ(fd, 42);
  }
}

TEST_F(ProxyLayer, AProxyThatClosesOrFailsBelowEndsTheHandshake)
{
  for (bool socks : {true, false}) {
    SCOPED_TRACE(socks ? "SOCKS5" : "HTTPC");
    reset();
    ASSERT_EQ(open(socks, socks ? "h:1%socks5://127.0.0.1" : "h:1%httpc://127.0.0.1"), KORCLIENT_OK);
    event(KORCLIENT_FD_EVENT_WRITE);
    mem_.reads.push_back(endOfStream());
    event(KORCLIENT_FD_EVENT_READ);
    failedWith(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, "Peer closed socket");
    /* a connect to the proxy that fails arrives as ERROR and goes up as it is */
    reset();
    ASSERT_EQ(open(socks, socks ? "h:1%socks5://127.0.0.1" : "h:1%httpc://127.0.0.1"), KORCLIENT_OK);
    event(KORCLIENT_FD_EVENT_ERROR);
    EXPECT_EQ(upEvents(), std::vector<korClient_fdEvent_t>{KORCLIENT_FD_EVENT_ERROR});
    EXPECT_TRUE(
      logged(socks ? "Socks5: error attempting transport connection" : "Httpc: error attempting transport connection"));
  }
}

TEST_F(ProxyLayer, AProxyThatRefusesAndHangsUpIsReportedByItsRefusal)
{
  struct Case {
    bool socks;
    std::string entry, reply;
    korClient_subCode_t subCode;
  } cases[] = {
    {true, "h:1%socks5://127.0.0.1", bytes({5, 0xff}), KORCLIENT_SUBCODE_PROXY_AUTH_REQUIRED},
    {false, "h:1%httpc://127.0.0.1", "HTTP/1.0 407 Proxy Authentication Required\r\nConnection: close\r\n\r\n<html>",
     KORCLIENT_SUBCODE_PROXY_AUTH_REQUIRED},
    /* an accepting reply with the connection gone behind it is no tunnel */
    {true, "h:1%socks5://127.0.0.1", bytes({5, 0}), KORCLIENT_SUBCODE_COMMUNICATION_ERROR},
    {false, "h:1%httpc://127.0.0.1", "HTTP/1.0 200 OK\r\n\r\n", KORCLIENT_SUBCODE_COMMUNICATION_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 20));
    reset();
    ASSERT_EQ(open(c.socks, c.entry), KORCLIENT_OK);
    event(KORCLIENT_FD_EVENT_WRITE);
    mem_.reads.push_back(kortest::data(c.reply));
    mem_.reads.push_back(endOfStream());
    event(KORCLIENT_FD_EVENT_READ);
    failedWith(c.subCode, "");
  }
}

TEST_F(ProxyLayer, OpenAndCloseShowTheEntryWithItsCredentialsMasked)
{
  ASSERT_EQ(open(true, "h:1%socks5://alice:s3cr3t@127.0.0.1"), KORCLIENT_OK);
  EXPECT_TRUE(logged("_korClient_socks5_open ('h:1%socks5://<hidden>@127.0.0.1')on '(c1,s1)'"));
  EXPECT_STREQ(session_->proxyDescription_a, "via proxy: socks5://127.0.0.1");
  EXPECT_EQ(head_->methods.closeFunction_p(head_), KORCLIENT_OK);
  EXPECT_EQ(proxy()->state, CLOSED);
  EXPECT_EQ(proxy()->host_p, nullptr);
  EXPECT_EQ(proxy()->recvBuffer_p, nullptr);
  EXPECT_EQ(mem_.calls.back(), "close");
  EXPECT_TRUE(logged("_korClient_socks5_close on '(c1,s1)'"));
  /* a reopen starts again */
  ASSERT_EQ(head_->methods.openFunction_p(session_, head_, &addr_), KORCLIENT_OK);
  EXPECT_EQ(proxy()->state, TRANSPORT_OPEN);
  std::lock_guard<std::mutex> g(linesMutex);
  for (const std::string &l : lines) EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << l;
}

/* ==== HTTP CONNECT ==== */

std::string userAgent()
{
  korClient_version_info_pt v = nullptr;
  korClient_version_get(&v);
  return std::string("User-Agent: ") + v->version_p + " (" + v->variant_p + ") \r\n";
}

TEST_F(ProxyLayer, HttpConnectSendsItsRequestWithBasicCredentials)
{
  struct Case {
    std::string entry, request;
  } cases[] = {
    {"10.1.2.3:55555%httpc://127.0.0.1", "CONNECT 10.1.2.3:55555 HTTP/1.1\r\nHOST: 10.1.2.3\r\n"},
    {"[::1]:80%httpc://alice:secret@127.0.0.1:8080", "CONNECT [::1]:80 HTTP/1.1\r\nHOST: [::1]\r\n"},
    /* only the first ":" splits; an absent password is empty */
    {"h:1%httpc://bob:pa:ss@127.0.0.1", "CONNECT h:1 HTTP/1.1\r\nHOST: h\r\n"},
  };
  const char *credentials[] = {nullptr, "YWxpY2U6c2VjcmV0", "Ym9iOnBhOnNz"};
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(cases[i].entry);
    reset();
    ASSERT_EQ(open(false, cases[i].entry), KORCLIENT_OK);
    event(KORCLIENT_FD_EVENT_WRITE);
    std::string expect =
      cases[i].request + "Proxy-Connection: keep-alive\r\nAccept-Encoding: identity\r\n" + userAgent();
    if (credentials[i] != nullptr) expect += std::string("Proxy-Authorization: Basic ") + credentials[i] + "\r\n";
    EXPECT_EQ(sent(), expect + "\r\n");
  }
  /* A request longer than the usual 1024 bytes gets the room it needs. */
  reset();
  std::string user(254, 'u'), password(254, 'p'), host(200, 'h');
  ASSERT_EQ(open(false, host + ":1%httpc://" + user + ":" + password + "@127.0.0.1"), KORCLIENT_OK);
  event(KORCLIENT_FD_EVENT_WRITE);
  std::string request = sent();
  EXPECT_GT(request.size(), 1024u);
  EXPECT_EQ(request.substr(request.size() - 4), "\r\n\r\n");
  EXPECT_EQ(request.find(password), std::string::npos); /* only in base64 */
}

TEST_F(ProxyLayer, HttpConnectRepliesOpenTheTunnelOrFailByTheirStatus)
{
  struct Case {
    const char *what;
    std::string entry, reply;
    korClient_subCode_t subCode; /* OK: the tunnel opens */
    std::string text;
  } cases[] = {
    {"HTTP/1.0 200", "h:1%httpc://127.0.0.1", "HTTP/1.0 200 Connection established\r\n\r\n", KORCLIENT_SUBCODE_OK, ""},
    {"lower case, other 2xx", "h:1%httpc://127.0.0.1", "http/1.1 204 no content\r\nVia: x\r\n\r\n",
     KORCLIENT_SUBCODE_OK, ""},
    {"leading empty line and a fold", "h:1%httpc://127.0.0.1",
     "\r\nHTTP/1.1 200 OK\r\nVia: 1.1 a,\r\n\t1.1 b\r\nX: y\r\n\r\n", KORCLIENT_SUBCODE_OK, ""},
    /* a client ignores Content-Length in a 2xx reply to CONNECT: no body is waited for */
    {"2xx announcing a body", "h:1%httpc://127.0.0.1", "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n",
     KORCLIENT_SUBCODE_OK, ""},
    {"2xx with a Content-Length beyond 32 bits", "h:1%httpc://127.0.0.1",
     "HTTP/1.1 200 OK\r\ncontent-length:  99999999999999999999999\r\n\r\n", KORCLIENT_SUBCODE_OK, ""},
    {"2xx followed by a byte", "h:1%httpc://127.0.0.1", "HTTP/1.0 200 OK\r\n\r\nx", KORCLIENT_SUBCODE_PROTOCOL_ERROR,
     "HTTPC: Connection Response with Content-Length = 0, followed by unexpected data on 'client name"},
    {"2xx with its announced body", "h:1%httpc://127.0.0.1", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
     KORCLIENT_SUBCODE_PROTOCOL_ERROR, "Content-Length = 5, followed by unexpected data"},
    {"407 without credentials", "h:1%httpc://127.0.0.1",
     "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 3045\r\n\r\n<html>",
     KORCLIENT_SUBCODE_PROXY_AUTH_REQUIRED,
     "HTTPC: Connection Request Failed 'HTTP/1.1 407 Proxy Authentication Required' on 'client name"},
    {"407 with credentials", "h:1%httpc://u:p@127.0.0.1", "HTTP/1.0 407 proxy authentication required\r\n\r\n",
     KORCLIENT_SUBCODE_PROXY_AUTH_FAILURE, "407"},
    {"401 with credentials", "h:1%httpc://u:p@127.0.0.1", "HTTP/1.0 401 Unauthorized\r\n\r\n<html>",
     KORCLIENT_SUBCODE_PROXY_AUTH_FAILURE, "HTTP/1.0 401 Unauthorized"},
    {"403", "h:1%httpc://u:p@127.0.0.1", "HTTP/1.1 403 Forbidden\r\n\r\n", KORCLIENT_SUBCODE_PROTOCOL_ERROR,
     "'HTTP/1.1 403 Forbidden'"},
    {"code without reason", "h:1%httpc://127.0.0.1", "HTTP/1.1 200\r\n\r\n", KORCLIENT_SUBCODE_PROTOCOL_ERROR,
     "HTTPC: Bad received HTTP version (1) in 'HTTP/1.1 200' for session 'client name"},
    {"short status line", "h:1%httpc://127.0.0.1", "HTTP/1.1 20\r\n\r\n", KORCLIENT_SUBCODE_PROTOCOL_ERROR,
     "Bad received HTTP version (4294967295) in 'HTTP/1.1 20'"},
    {"HTTP/2", "h:1%httpc://127.0.0.1", "HTTP/2.0 200 OK\r\n\r\n", KORCLIENT_SUBCODE_PROTOCOL_ERROR,
     "Bad received HTTP version (4294967295)"},
    {"huge minor version", "h:1%httpc://127.0.0.1", "HTTP/1.12345678901 200 OK\r\n\r\n",
     KORCLIENT_SUBCODE_PROTOCOL_ERROR, "Bad received HTTP version"},
    {"four-digit code", "h:1%httpc://127.0.0.1", "HTTP/1.1 2000 OK\r\n\r\n", KORCLIENT_SUBCODE_PROTOCOL_ERROR,
     "Bad received HTTP version (1)"},
    {"control bytes quoted safely", "h:1%httpc://127.0.0.1", "HTTP/1.1 500 a\nb\x01\r\n\r\n",
     KORCLIENT_SUBCODE_PROTOCOL_ERROR, "'HTTP/1.1 500 a.b.'"},
  };
  for (const Case &c : cases) {
    for (bool dribble : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (dribble ? ", a byte at a time" : ", whole"));
      reset();
      ASSERT_EQ(open(false, c.entry), KORCLIENT_OK);
      event(KORCLIENT_FD_EVENT_WRITE);
      if (dribble) {
        for (char ch : c.reply) {
          if (!upEvents().empty()) break;
          reply(std::string(1, ch));
        }
      } else {
        reply(c.reply);
      }
      if (c.subCode == KORCLIENT_SUBCODE_OK) {
        EXPECT_TRUE(tunnelUp());
        EXPECT_EQ(proxy()->state, TARGET_CONNECTED);
        /* the router's bytes come up unchanged, however large the Content-Length */
        mem_.reads.push_back(kortest::data("router bytes"));
        uint8_t buf[32];
        korClient_uint32_t n = sizeof(buf);
        ASSERT_EQ(head_->methods.readFunction_p(head_, buf, &n), KORCLIENT_OK);
        EXPECT_EQ(std::string((char *)buf, n), "router bytes");
      } else if (dribble && c.text.find("unexpected data") != std::string::npos) {
        /* a byte at a time, the tunnel is up before the extra bytes arrive: they are the layer
         * above's */
        EXPECT_TRUE(tunnelUp());
      } else {
        failedWith(c.subCode, c.text);
      }
    }
  }
}

TEST_F(ProxyLayer, AnHttpReplyHeadThatNeverEndsFailsAtTheBufferSize)
{
  ASSERT_EQ(open(false, "h:1%httpc://127.0.0.1"), KORCLIENT_OK);
  event(KORCLIENT_FD_EVENT_WRITE);
  reply("HTTP/1.1 200 OK\r\n");
  std::string header = "X-Padding: " + std::string(1000, 'p') + "\r\n";
  for (int i = 0; i < 20 && upEvents().empty(); i++) reply(header);
  failedWith(KORCLIENT_SUBCODE_PROTOCOL_ERROR, "HTTPC: Connection Response head exceeds 9999 bytes");
  EXPECT_LE(proxy()->bytesInBuf, 9999);
}

} // namespace
