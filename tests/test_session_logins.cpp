/*
 * Sessions that log in to the simulated router with Kerberos (a ticket from a real MIT KDC on
 * loopback, accepted with the service's keytab), with a client certificate over TLS, and with
 * OAuth 2.0 tokens; each also refused, by the router or by the library itself. Every accepted
 * login publishes and receives on its inbox; events, counters, descriptors, threads and messages
 * are checked as in the other session tests.
 */
#include <filesystem>

#include "session_e2e_util.h"
#include "support/child_process.h"
#include "support/proxy_servers.h"

namespace {

#define PEER_MISSING(what)                                                                                             \
  do {                                                                                                                 \
    if (kortest::inCi()) FAIL() << (what) << " is missing (CI is set)";                                                \
    GTEST_SKIP() << (what) << " is missing";                                                                           \
  } while (0)

std::string addrOf(const json &listener)
{
  return listener.is_object() ? listener.value("addr", std::string()) : std::string();
}

/* A refused login as the application sees it. */
struct Refused {
  const char *what;
  korClient_subCode_t subCode;
  const char *errorStart; /* the start of the stored text */
  int responseCode;       /* of the CONNECT_FAILED_ERROR event */
  /* refused by the library before any attempt is under way: the connect fails at once with the
   * reason, and no event follows (the walk ends inside the connect) */
  bool atOnce = false;
};

class Logins : public E2E {
protected:
  /* One login through the session's properties that must succeed; then a message each way. */
  korClient_opaqueSession_pt logIn(const std::string &entry, const std::string &name,
                                   const std::vector<const char *> &props)
  {
    const size_t ups = eventCount(KORCLIENT_SESSION_EVENT_UP_NOTICE);
    korClient_opaqueSession_pt s = connected(tryOnce(entry, name, props));
    if (s == nullptr || HasFailure()) return nullptr;
    EXPECT_TRUE(waitForEvent(KORCLIENT_SESSION_EVENT_UP_NOTICE, ups + 1));
    EXPECT_EQ(router_->wait({{"layer", "note"}, {"kind", "established"}, {"d.client", name}}).size(), 1u);

    const std::string topic = "login/" + name;
    Msg m(topic, "logged in");
    EXPECT_EQ(korClient_session_sendMsg(s, m.p), KORCLIENT_OK) << lastError();
    EXPECT_EQ(router_->wait({{"kind", "publish"}, {"d.topic", topic}}).size(), 1u);
    const size_t before = rx_.count();
    const std::string inbox = "#P2P/v:r1/" + name + "/x";
    EXPECT_TRUE(router_->publish({{"topic", inbox}, {"payload", {{"text", "welcome"}}}}).is_object())
      << router_->lastError().dump();
    EXPECT_TRUE(rx_.waitFor(before + 1));
    EXPECT_EQ(rx_.msgs().back().payload, "welcome");
    EXPECT_EQ(rxStat(s, KORCLIENT_STATS_RX_DIRECT_MSGS), 1u);
    EXPECT_EQ(txStat(s, KORCLIENT_STATS_TX_DIRECT_MSGS), 1u);
    return s;
  }
  /* The router's view of the login of client `name`: its d.auth. */
  json authOf(const std::string &name)
  {
    json l = router_->wait({{"kind", "login"}, {"dir", "in"}, {"d.client_name", name}});
    return l.size() == 1 ? l[0]["d"].value("auth", json()) : json();
  }
  /* A login that must be refused: NOT_READY, the sub-code and text, and the failure event. */
  void refused(const Refused &r, const std::string &entry, const std::string &name,
               const std::vector<const char *> &props)
  {
    SCOPED_TRACE(r.what);
    const size_t failures = eventCount(KORCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR);
    korClient_opaqueSession_pt s = open(tryOnce(entry, name, props));
    ASSERT_NE(s, nullptr) << lastError();
    EXPECT_EQ(korClient_session_connect(s), r.atOnce ? KORCLIENT_FAIL : KORCLIENT_NOT_READY);
    EXPECT_EQ(lastSubCode(), r.subCode) << lastError();
    EXPECT_EQ(lastError().rfind(r.errorStart, 0), 0u) << lastError();
    if (r.atOnce) {
      EXPECT_EQ(eventCount(KORCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR), failures);
      EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
      sessions_.pop_back();
      return;
    }
    ASSERT_TRUE(waitForEvent(KORCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR, failures + 1));
    const SeenEvent e = events_.events().back();
    EXPECT_EQ(e.session_p, s);
    EXPECT_EQ(e.responseCode, r.responseCode);
    EXPECT_EQ(e.lastSubCode, r.subCode);
    EXPECT_EQ(e.info, lastError());
    EXPECT_EQ(eventCount(KORCLIENT_SESSION_EVENT_UP_NOTICE), ups_);
    EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
    sessions_.pop_back();
  }
  size_t ups_ = 0; /* the sessions up so far, which a refusal must not change */
};

/* ---- Kerberos ---- */

class KerberosLogins : public Logins {
protected:
  void SetUp() override
  {
    if (system("/usr/bin/python3 -c 'import gssapi' 2>/dev/null") != 0) PEER_MISSING("python3-gssapi");
    realm_ = std::make_unique<kortest::KrbRealm>(dir_.path() + "/realm");
    if (!realm_->started())
      PEER_MISSING("a Kerberos realm (krb5-kdc, krb5-admin-server, krb5-user): " + realm_->startError());
    realm_->exportEnv();
    routerOptions_.python = "/usr/bin/python3";
    routerOptions_.env = realm_->env();
    Logins::SetUp();
    json status = router_->call("status");
    ASSERT_TRUE(status.is_object() && status["features"]["kerberos"] == true) << status.dump();
  }
  void TearDown() override
  {
    Logins::TearDown();
    if (realm_) realm_->stop();
  }
  kortest::TempDir dir_;
  std::unique_ptr<kortest::KrbRealm> realm_;
};

const std::vector<const char *> kKrbProps = {"SESSION_AUTHENTICATION_SCHEME", "AUTHENTICATION_SCHEME_GSS_KRB",
                                             "SESSION_KRB_SERVICE_NAME", "korvane"};

TEST_F(KerberosLogins, ATicketLogsInAndARefusedOneFailsTheConnect)
{
  ASSERT_NE(logIn(host(), "k1", kKrbProps), nullptr);
  json auth = authOf("k1");
  EXPECT_EQ(auth["scheme"], "kerberos");
  EXPECT_EQ(auth["ok"], true);
  EXPECT_EQ(auth["user"], realm_->info()["user"]);
  EXPECT_GT(auth.value("reply_token_len", 0), 0); /* mutual authentication: the router proved itself */
  ups_ = 1;

  /* a listener whose keytab lacks the service's key refuses the token */
  const json keylessArgs = {
    {"kind", "tcp"}, {"addr", "127.0.0.1:0"}, {"opts", {{"krb5", {{"keytab", dir_.path() + "/none.keytab"}}}}}};
  const std::string keyless = "tcp://" + addrOf(router_->listen(keylessArgs));
  refused({"the router refuses the token", KORCLIENT_SUBCODE_LOGIN_FAILURE, "Unauthorized", 401}, keyless, "k2",
          kKrbProps);
  EXPECT_EQ(authOf("k2")["ok"], false);
  /* the router accepts, but its proof is missing or forged: the library refuses the router */
  ASSERT_TRUE(router_->configSet({{"login.krb_reply", "corrupt"}}).is_object()) << router_->lastError().dump();
  refused({"a forged reply token", KORCLIENT_SUBCODE_LOGIN_FAILURE, "gss_init_sec_context token rejected by API", 0},
          host(), "k3", kKrbProps);
  ASSERT_TRUE(router_->configSet({{"login.krb_reply", "omit"}}).is_object()) << router_->lastError().dump();
  refused({"no reply token", KORCLIENT_SUBCODE_LOGIN_FAILURE, "empty token rejected by API", 0}, host(), "k4",
          kKrbProps);
  /* no ticket can be had for a service the realm does not know: nothing reaches the router */
  const size_t logins = router_->frames({{"kind", "login"}, {"dir", "in"}}).size();
  refused({"an unknown service", KORCLIENT_SUBCODE_LOGIN_FAILURE, "_gss_init_sec_context error (", 0, true}, host(),
          "k5",
          {"SESSION_AUTHENTICATION_SCHEME", "AUTHENTICATION_SCHEME_GSS_KRB", "SESSION_KRB_SERVICE_NAME", "nosuch"});
  EXPECT_EQ(router_->frames({{"kind", "login"}, {"dir", "in"}}).size(), logins);
}

/* ---- client certificate and OAuth 2.0, over TLS ---- */

/* The certificates of tests/support/make_test_certs.sh, made in dir; false on failure. */
bool makeCerts(const std::string &dir)
{
  kortest::ChildProcess p(
    {"/bin/sh", "-c", "sh " + std::string(KOR_SOURCE_DIR) + "/tests/support/make_test_certs.sh " + dir});
  return p.readLine(60000) == "ok";
}

class TlsLogins : public Logins {
protected:
  void SetUp() override
  {
    Logins::SetUp();
    if (!makeCerts(dir_.path())) PEER_MISSING("openssl (the test certificates could not be made)");
    log_ = std::make_unique<CtxLogCapture>();
  }
  void TearDown() override
  {
    Logins::TearDown();
    log_.reset();
  }
  /* Whether a secret reached a log line or an event's text. */
  bool shown(const std::string &secret)
  {
    for (const SeenEvent &e : events_.events()) {
      if (e.info.find(secret) != std::string::npos || e.lastError.find(secret) != std::string::npos) return true;
    }
    return log_->contains(secret);
  }
  std::unique_ptr<CtxLogCapture> log_;
  std::string cert(const char *name) const { return dir_.path() + "/" + name; }
  /* A TLS listener of the router with the server certificate; `tls` adds options. */
  std::string tlsHost(const json &tls = json::object())
  {
    return "tcps://" + addrOf(router_->listenTls(cert("server.pem"), cert("server.key"), tls));
  }
  kortest::TempDir dir_;
};

TEST_F(TlsLogins, AClientCertificateLogsInAndOneTheRouterCannotTrustIsRefused)
{
  const std::string trust = cert("trust"), pem = cert("client.pem"), key = cert("client.key");
  const std::string encKey = cert("client_enc.key");
  std::string pass;
  {
    FILE *f = fopen(cert("client_pass.txt").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[256] = {0};
    ASSERT_NE(fgets(buf, sizeof(buf), f), nullptr);
    fclose(f);
    pass = buf;
    while (!pass.empty() && (pass.back() == '\n' || pass.back() == '\r')) pass.pop_back();
  }
  const json verify = {{"ca", cert("ca.pem")}, {"verify_client", "required"}};
  const std::string entry = tlsHost(verify);
  std::vector<const char *> props = {"SESSION_AUTHENTICATION_SCHEME",       "AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE",
                                     "SESSION_SSL_TRUST_STORE_DIR",         trust.c_str(),
                                     "SESSION_SSL_CLIENT_CERTIFICATE_FILE", pem.c_str(),
                                     "SESSION_SSL_CLIENT_PRIVATE_KEY_FILE", key.c_str()};
  ASSERT_NE(logIn(entry, "cc1", props), nullptr);
  json auth = authOf("cc1");
  EXPECT_EQ(auth["scheme"], "client_certificate");
  EXPECT_EQ(auth["user"], "kor client");
  EXPECT_EQ(router_->wait({{"layer", "tls"}, {"d.client_cn", "kor client"}}).size(), 1u);

  /* the same certificate with its key encrypted; the pass phrase never shows */
  std::vector<const char *> encProps = props;
  encProps[7] = encKey.c_str();
  encProps.insert(encProps.end(), {"SESSION_SSL_CLIENT_PRIVATE_KEY_FILE_PASSWORD", pass.c_str()});
  ASSERT_NE(logIn(entry, "cc2", encProps), nullptr);
  EXPECT_EQ(authOf("cc2")["user"], "kor client");
  EXPECT_FALSE(shown(pass));
  ups_ = 2;

  /* a wrong pass phrase: the key cannot be read, and the phrase is not shown either */
  std::vector<const char *> wrongPass = props;
  wrongPass[7] = encKey.c_str();
  wrongPass.insert(wrongPass.end(), {"SESSION_SSL_CLIENT_PRIVATE_KEY_FILE_PASSWORD", "not-the-phrase-31c9"});
  refused({"a wrong pass phrase", KORCLIENT_SUBCODE_FAILED_LOADING_CERTIFICATE_AND_KEY,
           "Failed to add the private key from file '", 0, true},
          entry, "cc5", wrongPass);
  EXPECT_FALSE(shown("not-the-phrase-31c9"));
  /* a listener that asks for no certificate has none verified: the router refuses the login */
  refused({"no certificate asked for", KORCLIENT_SUBCODE_LOGIN_FAILURE, "Unauthorized", 401}, tlsHost(), "cc3", props);
  EXPECT_EQ(authOf("cc3")["ok"], false);
  /* a certificate from a CA the router does not trust ends in the handshake */
  const std::string rogue = cert("rogue.pem"), rogueKey = cert("rogue.key");
  std::vector<const char *> rogueProps = props;
  rogueProps[5] = rogue.c_str();
  rogueProps[7] = rogueKey.c_str();
  refused({"an untrusted certificate", KORCLIENT_SUBCODE_COMMUNICATION_ERROR,
           "SSL 'SSL-client' cannot read, sslErr = 1: 'tlsv1 alert unknown ca", 0},
          entry, "cc4", rogueProps);
  EXPECT_EQ(router_->frames({{"kind", "login"}, {"dir", "in"}, {"d.client_name", "cc4"}}).size(), 0u);
  /* the router's record of that handshake is the one error it may have */
  json errors = router_->errors();
  ASSERT_EQ(errors.size(), 1u) << errors.dump();
  EXPECT_EQ(errors[0]["rule"], "tls");
  EXPECT_NE(errors[0].value("detail", "").find("CERTIFICATE_VERIFY_FAILED"), std::string::npos) << errors.dump();
  checkRouterErrors_ = false;
}

TEST_F(TlsLogins, OAuthTokensLogInAndAWrongOneIsRefused)
{
  const std::string trust = cert("trust");
  ASSERT_TRUE(
    router_
      ->configSet(
        {{"auth.oauth",
          {{"issuer", "https://issuer.example"}, {"access_token", "access-7f3a91"}, {"id_token", "identity-c4e2b8"}}}})
      .is_object())
    << router_->lastError().dump();
  const std::string entry = tlsHost();
  auto props = [&](const char *access, const char *id) {
    return std::vector<const char *>{"SESSION_AUTHENTICATION_SCHEME",
                                     "AUTHENTICATION_SCHEME_OAUTH2",
                                     "SESSION_SSL_TRUST_STORE_DIR",
                                     trust.c_str(),
                                     "SESSION_OAUTH2_ISSUER_IDENTIFIER",
                                     "https://issuer.example",
                                     "SESSION_OAUTH2_ACCESS_TOKEN",
                                     access,
                                     "SESSION_OIDC_ID_TOKEN",
                                     id};
  };
  ASSERT_NE(logIn(entry, "o1", props("access-7f3a91", "identity-c4e2b8")), nullptr);
  json auth = authOf("o1");
  EXPECT_EQ(auth["scheme"], "oauth2");
  EXPECT_EQ(auth["ok"], true);
  json login = router_->frames({{"kind", "login"}, {"dir", "in"}, {"d.client_name", "o1"}});
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0]["d"]["oauth_token"], "access-7f3a91");
  EXPECT_EQ(login[0]["d"]["oidc_token"], "identity-c4e2b8");
  EXPECT_EQ(login[0]["d"]["oauth_issuer"], "https://issuer.example");
  ups_ = 1;

  const struct {
    const char *what;
    const char *access;
    const char *id;
  } wrong[] = {{"a wrong access token", "access-wrong-0d17", "identity-c4e2b8"},
               {"a wrong identity token", "access-7f3a91", "identity-wrong-9a65"}};
  int n = 2;
  for (const auto &w : wrong) {
    const std::string name = "o" + std::to_string(n++);
    refused({w.what, KORCLIENT_SUBCODE_LOGIN_FAILURE, "Unauthorized", 401}, entry, name, props(w.access, w.id));
    EXPECT_EQ(authOf(name)["ok"], false);
  }
  for (const char *secret : {"access-7f3a91", "identity-c4e2b8", "access-wrong-0d17", "identity-wrong-9a65"}) {
    EXPECT_FALSE(shown(secret)) << secret;
  }
}

} // namespace
