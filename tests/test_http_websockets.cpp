/*
 * The WebSocket transport against python3-websockets, a real WebSocket implementation that
 * refuses every frame RFC 6455 forbids: as a client, 30000-byte masked frames are echoed intact,
 * the server's ping is answered and the close is clean; as the listening side, the upgrade is
 * answered, a 70000-byte masked frame is unmasked across reads, the answer goes back unmasked
 * and the client's close is answered.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "support/child_process.h"
#include "web_session_driver.h"

std::atomic<int> HookCounts::attach{0};
std::atomic<int> HookCounts::detach{0};

using namespace kortest;

namespace {

const std::string kPeer = std::string(KOR_SOURCE_DIR) + "/tests/support/ws_peer.py";

#define PEER_MISSING(what)                                                                                             \
  do {                                                                                                                 \
    if (getenv("CI")) FAIL() << (what) << " is missing (CI is set)";                                                   \
    GTEST_SKIP() << (what) << " is missing";                                                                           \
  } while (0)

bool haveWebsockets()
{
  return system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") == 0;
}

std::string pattern(size_t n)
{
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char)((i * 31 + 7) & 0xFF);
  return s;
}

std::string distinct(size_t n, int seed)
{
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char)((i * 7 + seed * 101) & 0xFF);
  return s;
}

class HttpWebSockets : public ::testing::Test {
protected:
  void SetUp() override
  {
    if (!haveWebsockets()) {
      PEER_MISSING("python3-websockets");
    }
    ASSERT_EQ(lib_.rc(), KORCLIENT_OK);
    h_ = makeContext({"CONTEXT_CREATE_THREAD", "1", "CONTEXT_TIME_RES_MS", "10"});
    ASSERT_NE(h_, nullptr);
  }
  void TearDown() override
  {
    if (h_ != nullptr) {
      EXPECT_EQ(korClient_context_destroy(&h_), KORCLIENT_OK);
    }
  }
  /* The peer's lines up to one that starts with prefix (empty when none came in time). */
  std::string lineStarting(ChildProcess &peer, const std::string &prefix, std::vector<std::string> *seen = nullptr)
  {
    for (int i = 0; i < 50; i++) {
      std::string line = peer.readLine(15000);
      if (line.empty()) return "";
      if (seen != nullptr) seen->push_back(line);
      if (line.rfind(prefix, 0) == 0) return line;
    }
    return "";
  }

  CtxLibrary lib_{KORCLIENT_LOG_WARNING};
  korClient_opaqueContext_pt h_ = nullptr;
};

TEST_F(HttpWebSockets, AsAClientItsMaskedFramesAreEchoedItsPongsArriveAndItClosesCleanly)
{
  ChildProcess peer({"/usr/bin/python3", kPeer, "server", _KORCLIENT_HTTP_WS_SUBPROTOCOL});
  std::string port = lineStarting(peer, "PORT ");
  ASSERT_FALSE(port.empty());
  std::unique_ptr<WebDriver> d(
    new WebDriver(h_, "ws://127.0.0.1:" + port.substr(5) + "/", _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_WS_BINARY));
  ASSERT_TRUE(d->waitLoggedIn());
  ASSERT_EQ(d->failure(), "");
  EXPECT_EQ(lineStarting(peer, "CONNECTED"), "CONNECTED " _KORCLIENT_HTTP_WS_SUBPROTOCOL);

  std::string sent;
  for (int i = 0; i < 4; i++) {
    std::string m = distinct(30000, i);
    sent += m;
    ASSERT_EQ(d->send(m), KORCLIENT_OK);
  }
  ASSERT_TRUE(d->waitReceived(sent.size(), 15000)) << d->failure();
  EXPECT_TRUE(d->received() == sent);
  std::vector<std::string> lines;
  EXPECT_EQ(lineStarting(peer, "PONG", &lines), "PONG");
  /* the server saw every message whole: one message per write */
  size_t echoes = 0;
  for (const std::string &l : lines) echoes += l == "ECHO 30000";
  lines.clear();

  ASSERT_EQ(d->stop(), KORCLIENT_OK);
  EXPECT_TRUE(d->waitClosed());
  std::string closed = lineStarting(peer, "CLOSED", &lines);
  for (const std::string &l : lines) echoes += l == "ECHO 30000";
  EXPECT_EQ(echoes, 4u);
  /* the close handshake completed both ways; the close carries no status code (1005) */
  EXPECT_EQ(closed, "CLOSED 1005 handshake");
  EXPECT_EQ(d->failure(), "");
  d.reset();
}

TEST_F(HttpWebSockets, AsTheListeningSideItUnmasksALargeFrameAcrossReadsAndAnswersTheClose)
{
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ASSERT_EQ(bind(l, (sockaddr *)&a, sizeof(a)), 0);
  ASSERT_EQ(listen(l, 1), 0);
  ASSERT_EQ(getsockname(l, (sockaddr *)&a, &len), 0);
  const size_t size = 70000;
  ChildProcess peer({"/usr/bin/python3", kPeer, "client", _KORCLIENT_HTTP_WS_SUBPROTOCOL,
                     std::to_string(ntohs(a.sin_port)), std::to_string(size)});
  pollfd p = {l, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  int fd = accept(l, nullptr, nullptr);
  close(l);
  ASSERT_GE(fd, 0);
  std::unique_ptr<WebDriver> d(
    new WebDriver(h_, "ws://127.0.0.1:1", _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_WS_BINARY, "", fd));
  EXPECT_EQ(lineStarting(peer, "CONNECTED"), "CONNECTED " _KORCLIENT_HTTP_WS_SUBPROTOCOL);
  /* 70000 bytes in one masked frame, delivered into a 4096-byte buffer call after call */
  ASSERT_TRUE(d->waitReceived(size, 15000)) << d->failure();
  EXPECT_TRUE(d->received() == pattern(size));
  ASSERT_EQ(d->send(d->received()), KORCLIENT_OK);
  EXPECT_EQ(lineStarting(peer, "ECHO"), "ECHO OK");
  EXPECT_EQ(lineStarting(peer, "CLOSED"), "CLOSED 1000 OK");
  EXPECT_TRUE(d->waitClosed());
  EXPECT_EQ(d->failure(), "");
  d.reset();
}

} // namespace
