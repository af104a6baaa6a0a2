/*
 * A session over every kind of host entry against the simulated router's fronts and real
 * proxies on loopback: TLS (certificate checked against the test CA), TLS with a pre-shared
 * key, stream compression, SOCKS5 (microsocks) and HTTP CONNECT (tinyproxy) proxies, WebSocket
 * and both HTTP protocols (plain and over TLS), and the move to the next web protocol when the
 * router ignores the upgrade. Each logs in, publishes, receives on its inbox and disconnects;
 * descriptors, threads and messages are counted before and after.
 */
#include <functional>

#include "session_e2e_util.h"
#include "support/proxy_servers.h"

namespace {

// Runs one table of connection kinds through the same scenario. Each row's start function brings
// up a router listener or a proxy and returns the host entry; the loop opens a session on it with
// the row's properties, then checks traffic both ways from the client's and the router's side. The
// router, event counts and receive log are shared by the rows, so the loop reads a count before a
// step and waits for one more, and gives each session its own client name.
struct Kind {
  const char *name;
  /* starts what the session connects to; the host entry, or "" after a failure (lastError) */
  std::function<std::string(SimRouter &, const json &certs, std::string *why)> start;
  // Property names and values in turn. Only pointers are held, so strings such as castore and
  // pskKey must outlive the loop.
  std::vector<const char *> props;
  const char *framesOf; /* a record kind the connection must show, or nullptr */
};

// Gives an empty string for a listener that is not an object or has no "addr", which leaves a TLS
// entry as the bare scheme.
std::string addrOf(const json &listener)
{
  return listener.is_object() ? listener.value("addr", std::string()) : std::string();
}

class SessionTransports : public E2E {
protected:
  void SetUp() override
  {
    E2E::SetUp();
    // A failure is not asserted here: the test body sees the null result and chooses between
    // failing and skipping.
    certs_ = kortest::makeTestCertificates(dir_.path(), &certError_);
  }
  kortest::TempDir dir_;
  json certs_;
  std::string certError_;
  std::unique_ptr<kortest::ProxyServer> proxy_;
};

TEST_F(SessionTransports, EveryKindOfHostLogsInSendsAndReceives)
{
  if (certs_.is_null()) {
    if (kortest::inCi()) {
      FAIL() << certError_;
    }
    GTEST_SKIP() << "no test certificates: " << certError_;
  }
  const std::string castore = certs_["castore"];
  // The router's listener and the client property both take this one string, so the two ends
  // agree.
  const std::string pskKey = "AAECAwQFBgcICQoLDA0ODw==";
  std::vector<const char *> tlsProps = {"SESSION_SSL_TRUST_STORE_DIR", castore.c_str()};
  const Kind kinds[] = {
    {"TLS",
     [](SimRouter &r, const json &c, std::string *) {
       return "tcps://" + addrOf(r.listenTls(c["server_pem"], c["server_key"]));
     },
     tlsProps, nullptr},
    {"TLS with a pre-shared key",
     [&](SimRouter &r, const json &, std::string *) {
       return "tcps://" + addrOf(r.listenPsk({{"psk:alice?default", pskKey}}));
     },
     {"SESSION_AUTHENTICATION_SCHEME", "AUTHENTICATION_SCHEME_TLS_PSK", "SESSION_USERNAME", "alice", "SESSION_VPN_NAME",
      "default", "SESSION_SSL_CLIENT_PSK", pskKey.c_str(), "SESSION_SSL_VALIDATE_CERTIFICATE", "0"},
     nullptr},
    {"compression",
     [](SimRouter &r, const json &, std::string *) { return "tcp://" + addrOf(r.listenCompressed()); },
     {"SESSION_COMPRESSION_LEVEL", "6"},
     nullptr},
    {"SOCKS5 proxy",
     [&](SimRouter &r, const json &, std::string *why) {
       // Kept in the fixture because the proxy has to outlive this lambda: the session connects
       // only after it returns.
       proxy_ = std::make_unique<kortest::ProxyServer>(kortest::ProxyKind::MICROSOCKS);
       *why = proxy_->start();
       // An explicit std::string, since both returns of the lambda must deduce the same type.
       if (!why->empty()) return std::string();
       // The router's address stands before the '%', the proxy's after it.
       return "tcp://127.0.0.1:" + std::to_string(r.port()) + "%socks5://127.0.0.1:" + std::to_string(proxy_->port());
     },
     {},
     nullptr},
    {"HTTP CONNECT proxy",
     [&](SimRouter &r, const json &, std::string *why) {
       proxy_ = std::make_unique<kortest::ProxyServer>(kortest::ProxyKind::TINYPROXY);
       *why = proxy_->start();
       if (!why->empty()) return std::string();
       return "tcp://127.0.0.1:" + std::to_string(r.port()) + "%httpc://127.0.0.1:" + std::to_string(proxy_->port());
     },
     {},
     nullptr},
    {"WebSocket",
     [](SimRouter &r, const json &, std::string *) {
       return "ws://" + addrOf(r.listenWeb({{"web", {{"path", "/kor"}}}})) + "/kor";
     },
     {},
     "ws_upgrade"},
    {"HTTP streaming",
     [](SimRouter &r, const json &, std::string *) {
       return "http://" + addrOf(r.listenWeb({{"web", {{"path", "/kor"}}}})) + "/kor";
     },
     {"SESSION_WEB_TRANSPORT_PROTOCOL", "HTTP_BINARY_STREAMING"},
     "http_stream_token"},
    {"HTTP",
     [](SimRouter &r, const json &, std::string *) {
       return "http://" + addrOf(r.listenWeb({{"web", {{"path", "/kor"}}}})) + "/kor";
     },
     {"SESSION_WEB_TRANSPORT_PROTOCOL", "HTTP_BINARY"},
     "http_token"},
    {"an ignored upgrade moves to HTTP streaming",
     [](SimRouter &r, const json &, std::string *) {
       // No web protocol is set here, so an http_stream_token record shows that the client moved
       // on by itself after the ignored upgrade.
       return "http://" + addrOf(r.listenWeb({{"web", {{"path", "/kor"}, {"ws", "ignore"}}}})) + "/kor";
     },
     {"SESSION_TRANSPORT_PROTOCOL_DOWNGRADE_TIMEOUT_MS", "300"},
     "http_stream_token"},
    {"secure WebSocket",
     [](SimRouter &r, const json &c, std::string *) {
       return "wss://" + addrOf(r.listenWebTls(c["server_pem"], c["server_key"])) + "/";
     },
     tlsProps, "ws_upgrade"},
  };
  // Advances only for rows that get past the start step, so skipped ones use no name.
  int n = 0;
  for (const Kind &k : kinds) {
    SCOPED_TRACE(k.name);
    std::string why;
    const std::string entry = k.start(*router_, certs_, &why);
    if (!why.empty()) {
      // On CI a proxy that does not start is recorded as a failure, yet the remaining rows still
      // run.
      if (kortest::inCi()) {
        ADD_FAILURE() << why;
      }
      std::cerr << "skipped " << k.name << ": " << why << "\n";
      continue;
    }
    ASSERT_FALSE(entry.empty() || entry.find("://") + 3 == entry.size()) << router_->lastError().dump();
    const std::string name = "t" + std::to_string(n++);
    // Read before connecting, as earlier rows have already raised this event.
    const size_t ups = eventCount(KORCLIENT_SESSION_EVENT_UP_NOTICE);
    korClient_opaqueSession_pt s = connected(tryOnce(entry, name, k.props));
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(waitForEvent(KORCLIENT_SESSION_EVENT_UP_NOTICE, ups + 1));
    ASSERT_EQ(router_->wait({{"layer", "note"}, {"kind", "established"}, {"d.client", name}}).size(), 1u);
    if (k.framesOf != nullptr) {
      EXPECT_GE(router_->frames({{"kind", k.framesOf}}).size(), 1u);
    }

    const std::string topic = "k/" + name;
    Msg m(topic, "over " + std::string(k.name));
    ASSERT_EQ(korClient_session_sendMsg(s, m.p), KORCLIENT_OK) << lastError();
    ASSERT_EQ(router_->wait({{"kind", "publish"}, {"d.topic", topic}}).size(), 1u);
    // Taken before the router publishes, so a fast delivery cannot be counted as an old one.
    const size_t before = rx_.count();
    const std::string inbox = "#P2P/v:r1/" + name + "/x";
    ASSERT_TRUE(router_->publish({{"topic", inbox}, {"payload", {{"text", "back"}}}}).is_object())
      << router_->lastError().dump();
    ASSERT_TRUE(rx_.waitFor(before + 1));
    EXPECT_EQ(rx_.msgs().back().topic, inbox);
    EXPECT_EQ(rx_.msgs().back().payload, "back");
    // Exactly 1, unlike the running count in rx_, because the statistics belong to this row's new
    // session.
    EXPECT_EQ(rxStat(s, KORCLIENT_STATS_RX_DIRECT_MSGS), 1u);
    EXPECT_EQ(korClient_session_disconnect(s), KORCLIENT_OK);
    EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
    // The session was destroyed through the local handle, so its entry must not stay in the
    // fixture's list.
    sessions_.pop_back();
    proxy_.reset();
  }
  EXPECT_EQ(eventCount(KORCLIENT_SESSION_EVENT_DOWN_ERROR), 0u);
}

} // namespace
