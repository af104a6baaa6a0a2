/*
 * The proxy layers over the TCP layer against real proxies started on loopback (microsocks and
 * Dante for SOCKS5, tinyproxy with its HTTP/1.0 replies and Squid with HTTP/1.1 for HTTP
 * CONNECT): a table over proxy x credentials (none, right, wrong) x target (IPv4 literal,
 * bracketed IPv6 literal, name) in which the right credentials carry 1 MB through the tunnel to
 * an echo target and back unchanged and missing or wrong ones end with their sub-codes. A
 * scripted proxy of the tests' own (tests/support/tcp_peer.py) sends what real proxies never do.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>

#include "chain_test_util.h"
#include "support/child_process.h"
#include "support/proxy_servers.h"
#include "transport_test_util.h"

// Each test opens a client session whose entry string names a target and the proxy to pass
// through, then checks whether the session connects or which sub-code it fails with. The fixture
// owns the library and one context, and sessions are locals of the test body, so they are gone
// before TearDown destroys the context. The first two tests put an echo peer behind a real proxy
// and compare the returned bytes. The scripted ones play the proxy themselves: open, ACCEPT, then
// alternate reads and sends in the order of the handshake.
std::atomic<int> HookCounts::attach{0};
// Static data members declared in a class need a definition outside it, and this program supplies
// both here.
std::atomic<int> HookCounts::detach{0};

using namespace kortest;

namespace {

const std::string kEchoPeer = std::string(KOR_SOURCE_DIR) + "/tests/support/echo_peer.py";
const std::string kTcpPeer = std::string(KOR_SOURCE_DIR) + "/tests/support/tcp_peer.py";
const char *kUser = "alice";
const char *kPassword = "s3cret-pw";

// The fixed seed gives the same bytes on every run, so a mismatch can be reproduced. The low eight
// bits of each draw are kept, which makes the data binary, zero bytes included.
std::string payload(size_t n)
{
  std::mt19937 r(11);
  std::string s(n, '\0');
  for (char &c : s) c = (char)r();
  return s;
}

/* The port of a peer started from argv, or 0. */
int startPeer(std::unique_ptr<ChildProcess> &peer, const std::vector<std::string> &argv)
{
  // The peer announces its port on its first output line, so once readLine has returned "PORT
  // 4711" the result is 4711. Any other first line gives 0, which callers must check.
  peer.reset(new ChildProcess(argv));
  std::string line = peer->readLine();
  return line.rfind("PORT ", 0) == 0 ? atoi(line.c_str() + 5) : 0;
}

class ProxyServers : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_EQ(lib_.rc(), KORCLIENT_OK);
    // The scripted tests block on the peer while the handshake goes on, so the client has to make
    // progress without the test thread driving it.
    context_ = makeContext({"CONTEXT_CREATE_THREAD", "1", "CONTEXT_TIME_RES_MS", "10"});
    ASSERT_NE(context_, nullptr);
  }
  void TearDown() override { EXPECT_EQ(korClient_context_destroy(&context_), KORCLIENT_OK); }

  /* A session whose chain is TCP with the proxy layer of the entry's kind above it. */
  std::unique_ptr<ChainSession> proxied(bool socks)
  {
    std::unique_ptr<ChainSession> s(new ChainSession(context_));
    _korClient_connectionData_t &c = s->conn();
    // The function table and the data it works on must be chosen by the same flag: the cast to
    // void * removes the type, so the compiler would not notice a mismatched pair.
    s->build({{socks ? &_korClient_socks5Functions : &_korClient_httpcFunctions,
               socks ? (void *)&c.transDataSOCKS5 : (void *)&c.transDataHttpC}});
    return s;
  }

  CtxLibrary lib_;
  korClient_opaqueContext_pt context_ = nullptr;
};

/* Starts the proxy or, without it, skips (fails in CI). */
#define START_OR_SKIP(server)                                                                                          \
  do {                                                                                                                 \
    std::string why_ = (server).start();                                                                               \
    if (!why_.empty()) {                                                                                               \
      if (inCi()) FAIL() << why_;                                                                                      \
      GTEST_SKIP() << why_;                                                                                            \
    }                                                                                                                  \
  } while (0)

TEST_F(ProxyServers, EveryProxyCarriesTheTunnelOrRefusesByItsCredentials)
{
  std::unique_ptr<ChildProcess> echo;
  int echoPort = startPeer(echo, {"/usr/bin/python3", kEchoPeer});
  // One echo peer serves all the targets below, so it has to be reachable over IPv4 and IPv6 on
  // the same port.
  ASSERT_NE(echoPort, 0);
  const std::string data = payload(1 << 20);
  const std::string targets[] = {"127.0.0.1", "[::1]", "localhost"};
  for (ProxyKind kind : {ProxyKind::MICROSOCKS, ProxyKind::DANTE, ProxyKind::TINYPROXY, ProxyKind::SQUID}) {
    SCOPED_TRACE(proxyName(kind));
    ProxyServer server(kind, kUser, kPassword);
    // This is a macro because FAIL and GTEST_SKIP return from the enclosing function. A proxy that
    // cannot start therefore ends the whole test, including the kinds still to come in the loop.
    START_OR_SKIP(server);
    const char *schema = isSocks(kind) ? "socks5://" : "httpc://";
    struct Credentials {
      const char *what;
      // Carries its own trailing '@', so that an empty string leaves the whole part out of the
      // entry.
      std::string userInfo;
      korClient_subCode_t subCode; /* OK: the tunnel carries the data */
    } credentials[] = {
      {"none", "", KORCLIENT_SUBCODE_PROXY_AUTH_REQUIRED},
      {"right", std::string(kUser) + ":" + kPassword + "@", KORCLIENT_SUBCODE_OK},
      {"wrong", std::string(kUser) + ":wrong@", KORCLIENT_SUBCODE_PROXY_AUTH_FAILURE},
    };
    for (const Credentials &cred : credentials) {
      for (const std::string &target : targets) {
        SCOPED_TRACE(std::string(cred.what) + " credentials, target " + target);
        std::unique_ptr<ChainSession> s = proxied(isSocks(kind));
        std::string entry = target + ":" + std::to_string(echoPort) + "%" + schema + cred.userInfo +
                            "127.0.0.1:" + std::to_string(server.port());
        // Opening succeeds even for credentials the proxy will refuse; the refusal shows only
        // afterwards, in connected() and failureSubCode().
        ASSERT_EQ(s->open(entry), KORCLIENT_OK) << korClient_getLastErrorInfo()->errorStr;
        if (cred.subCode != KORCLIENT_SUBCODE_OK) {
          EXPECT_FALSE(s->connected());
          EXPECT_EQ(s->failureSubCode(), cred.subCode) << s->failure();
          continue;
        }
        ASSERT_TRUE(s->connected()) << s->failure();
        ASSERT_TRUE(s->writeAll(data, true)) << s->failure();
        // Waiting for at least the full size lets surplus bytes reach the comparison below instead
        // of ending as a timeout.
        ASSERT_TRUE(s->waitFor([&] { return s->receivedSize() >= data.size(); }, 60000))
          << s->receivedSize() << " bytes back; " << s->failure();
        // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both megabyte strings on a
        // mismatch.
        EXPECT_TRUE(s->received() == data) << "the echo differs";
        EXPECT_EQ(s->failure(), "");
      }
    }
  }
}

TEST_F(ProxyServers, AProxyWithoutAuthenticationTakesAnEntryWithoutCredentials)
{
  std::unique_ptr<ChildProcess> echo;
  int echoPort = startPeer(echo, {"/usr/bin/python3", kEchoPeer});
  ASSERT_NE(echoPort, 0);
  const std::string data = payload(64 << 10);
  for (ProxyKind kind : {ProxyKind::MICROSOCKS, ProxyKind::DANTE, ProxyKind::TINYPROXY, ProxyKind::SQUID}) {
    SCOPED_TRACE(proxyName(kind));
    ProxyServer server(kind);
    START_OR_SKIP(server);
    std::unique_ptr<ChainSession> s = proxied(isSocks(kind));
    // The proxy is reached over IPv4 and the target over IPv6, so the tunnel crosses address
    // families.
    std::string entry = "[::1]:" + std::to_string(echoPort) + "%" + (isSocks(kind) ? "socks5://" : "httpc://") +
                        "127.0.0.1:" + std::to_string(server.port());
    ASSERT_EQ(s->open(entry), KORCLIENT_OK);
    ASSERT_TRUE(s->connected()) << s->failure();
    ASSERT_TRUE(s->writeAll(data, true));
    ASSERT_TRUE(s->waitFor([&] { return s->receivedSize() >= data.size(); }));
    EXPECT_TRUE(s->received() == data);
  }
}

/* ==== the scripted proxy ==== */

class ScriptedProxy : public ProxyServers {
protected:
  void SetUp() override
  {
    ProxyServers::SetUp();
    port_ = startPeer(peer_, {"/usr/bin/python3", kTcpPeer, "--host", "127.0.0.1"});
    ASSERT_NE(port_, 0);
  }
  std::string entry(const char *schema, const std::string &userInfo = "")
  {
    // The peer never connects to this target, so the name need not resolve; it only has to arrive
    // in the client's request.
    return "router.example:55555%" + std::string(schema) + userInfo + "127.0.0.1:" + std::to_string(port_);
  }
  /* The peer's answer to RECV n, as bytes. */
  std::string recv(size_t n)
  {
    std::string line = peer_->ask("RECV " + std::to_string(n));
    EXPECT_EQ(line.rfind("DATA ", 0), 0u) << line;
    // The length check keeps substr from throwing on a short answer, so that a bad reply stays a
    // failed expectation. "DATA 050100" decodes to the three bytes 05 01 00.
    std::string hex = line.size() > 5 ? line.substr(5) : "";
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
    return out;
  }
  void send(const std::string &bytes) { EXPECT_EQ(peer_->ask("SEND " + hexOf(bytes)).rfind("SENT", 0), 0u); }
  void dribble(const std::string &bytes)
  {
    // Each byte is its own SEND and waits for its SENT before the next one goes out.
    for (char c : bytes) send(std::string(1, c));
  }

  std::unique_ptr<ChildProcess> peer_;
  int port_ = 0;
};

TEST_F(ScriptedProxy, Socks5RepliesOneByteAtATimeWithABoundNameOpenTheTunnel)
{
  std::unique_ptr<ChainSession> s = proxied(true);
  ASSERT_EQ(s->open(entry("socks5://", "u:p@")), KORCLIENT_OK);
  ASSERT_EQ(peer_->ask("ACCEPT").rfind("ACCEPTED", 0), 0u);
  // Version 5 and two methods: 00 for no authentication and 02 for user name and password. The
  // proxy picks 02, so the credentials follow, each behind its length byte.
  EXPECT_EQ(hexOf(recv(4)), "05020002");
  dribble(std::string("\x05\x02", 2));
  EXPECT_EQ(recv(5), std::string("\x01\x01u\x01p", 5));
  dribble(std::string("\x01\x00", 2));
  std::string request = recv(5 + 14 + 2);
  // Address type 3 carries the name unresolved behind its length, 0x0e for 14 characters, then the
  // port in network order: 0xd903 is 55555. Explicit lengths keep the zero bytes in these
  // literals.
  EXPECT_EQ(request, std::string("\x05\x01\x00\x03\x0e", 5) + "router.example" + std::string("\xd9\x03", 2));
  /* a reply naming the bound address: 7 bytes and a 20-byte name, one byte at a time */
  dribble(std::string("\x05\x00\x00\x03\x14", 5) + "bound.proxy.example." + std::string("\x04\x38", 2));
  ASSERT_TRUE(s->connected()) << s->failure();
  /* the tunnel: bytes both ways, unchanged */
  ASSERT_TRUE(s->writeAll("login", true));
  // These are the first bytes after the request, so this also shows that the client sent nothing
  // in between.
  EXPECT_EQ(recv(5), "login");
  send("welcome");
  EXPECT_TRUE(s->waitFor([&] { return s->receivedSize() == 7; }));
  EXPECT_EQ(s->received(), "welcome");
}

TEST_F(ScriptedProxy, HttpConnectFoldedHeadersAndAnIgnoredBodyLengthOpenTheTunnel)
{
  std::unique_ptr<ChainSession> s = proxied(false);
  ASSERT_EQ(s->open(entry("httpc://")), KORCLIENT_OK);
  ASSERT_EQ(peer_->ask("ACCEPT").rfind("ACCEPTED", 0), 0u);
  std::string head = recv(37);
  EXPECT_EQ(head, "CONNECT router.example:55555 HTTP/1.1");
  /* the rest of the request, up to its empty line */
  std::string rest;
  while (rest.size() < 4 || rest.substr(rest.size() - 4) != "\r\n\r\n") rest += recv(1);
  // The 37 bytes read above stop before the line end of the request line, so the remainder starts
  // with "\r\n" and the search matches even if HOST is the first header.
  EXPECT_NE(rest.find("\r\nHOST: router.example\r\n"), std::string::npos);
  /* a 2xx with a Content-Length: the tunnel starts right after the head */
  dribble("HTTP/1.1 200 Connection established\r\nVia: 1.1 first,\r\n\t1.1 second\r\nContent-Length: 20000\r\n\r\n");
  ASSERT_TRUE(s->connected()) << s->failure();
  // Sent only once the session is connected, so these bytes cannot share a segment with the head.
  // Waiting for 20000 body bytes would have kept the session from connecting.
  send("router hello");
  EXPECT_TRUE(s->waitFor([&] { return s->receivedSize() == 12; }));
  EXPECT_EQ(s->received(), "router hello");
}

TEST_F(ScriptedProxy, ALyingHttpProxyFailsTheConnectWithItsSubCode)
{
  struct Case {
    const char *what;
    std::string reply;
    korClient_subCode_t subCode;
  } cases[] = {
    {"a body behind a 2xx", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody", KORCLIENT_SUBCODE_PROTOCOL_ERROR},
    {"a bad version", "HTTP/3.0 200 OK\r\n\r\n", KORCLIENT_SUBCODE_PROTOCOL_ERROR},
    {"a refusal", "HTTP/1.1 403 Forbidden\r\nContent-Length: 5\r\n\r\nnope!", KORCLIENT_SUBCODE_PROTOCOL_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Every case gets a new peer, and port_ must change with it because entry() builds the proxy
    // address from it.
    port_ = startPeer(peer_, {"/usr/bin/python3", kTcpPeer, "--host", "127.0.0.1"});
    ASSERT_NE(port_, 0);
    std::unique_ptr<ChainSession> s = proxied(false);
    ASSERT_EQ(s->open(entry("httpc://")), KORCLIENT_OK);
    ASSERT_EQ(peer_->ask("ACCEPT").rfind("ACCEPTED", 0), 0u);
    // The whole reply goes out in one SEND, so in the first case the four body bytes directly
    // follow the head.
    send(c.reply);
    EXPECT_FALSE(s->connected());
    EXPECT_EQ(s->failureSubCode(), c.subCode) << s->failure();
  }
}

TEST_F(ScriptedProxy, AProxyThatHangsUpMidHandshakeFailsTheConnect)
{
  std::unique_ptr<ChainSession> s = proxied(true);
  ASSERT_EQ(s->open(entry("socks5://")), KORCLIENT_OK);
  ASSERT_EQ(peer_->ask("ACCEPT").rfind("ACCEPTED", 0), 0u);
  // Without credentials only method 00 is offered, hence three bytes instead of four.
  EXPECT_EQ(hexOf(recv(3)), "050100");
  // Half of the two-byte method reply: the client is still waiting for the chosen method when the
  // connection closes, which counts as a communication error and not a protocol error.
  send(std::string("\x05", 1));
  peer_->ask("CLOSE");
  EXPECT_FALSE(s->connected());
  EXPECT_EQ(s->failureSubCode(), KORCLIENT_SUBCODE_COMMUNICATION_ERROR) << s->failure();
}

} // namespace
