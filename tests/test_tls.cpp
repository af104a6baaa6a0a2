/*
 * The TLS layer over TCP on real loopback peers (openssl s_server, stunnel4, a scripted Python
 * TLS peer), with a context that runs its own thread: verification, protocol versions, client
 * certificates, security defaults, bytes both ways under blocking writes, bad peers, the
 * downgrade to plain text, the server side and the key log.
 */
#include <fcntl.h>
#include <poll.h>

#include "tls_test_util.h"

// Checks the TLS transport from outside, by what comes up and which failure is stored, and from
// inside, by its state and registrations. Many tests walk a table: a row resets the session
// properties, changes a few, starts a peer, connects and compares the outcome, so properties must
// be set before connect(). Bytes and events reach a TlsConn on the context thread; the test thread
// waits with waitUp() or waitFor(), reads through locked accessors, or runs a step over there with
// onCtx(). The scripted peer has to be told to ACCEPT before a test waits for the connection. The
// last fixture has no peer: it sets the layer's fields by hand and calls its event callback
// directly.
std::atomic<int> HookCounts::attach{0};
std::atomic<int> HookCounts::detach{0};

using namespace kortest;

namespace {

// TEST_F takes the suite name from the class, so this empty subclass is what makes the tests run
// as Tls.
class Tls : public TlsFixture {};

using PropsFn = std::function<void(_korClient_session_props_t &)>;

/* What becomes of a handshake with s_server presenting a certificate. */
struct VerifyCase {
  // Goes into SCOPED_TRACE, which is how a failed check in the shared loop tells its row.
  const char *name;
  const char *cert; /* the server's, under the test directory; its key has the .key name */
  // Used for the connection and, unless the check is off, compared with the names or addresses in
  // the certificate.
  const char *host;
  // Null leaves the properties as resetProps() made them.
  PropsFn setup;
  korClient_subCode_t subCode; /* OK: the connection comes up */
  // Looked for as a part of the failure text, and only in rows that expect a failure, so the rows
  // that come up leave it empty.
  const char *text;            /* in the stored failure */
};

// Builds the s_server arguments for one certificate. The key path swaps what follows the last dot:
// "chain/leaf.pem" is cut at position 10 and gives "chain/leaf.key".
std::vector<std::string> serverArgs(const std::string &cert)
{
  std::vector<std::string> args = {"-cert", TlsCerts::path(cert), "-key",
                                   TlsCerts::path(cert.substr(0, cert.rfind('.')) + ".key")};
  // rfind at position 0 is a prefix test. For a leaf issued by an intermediate, the server has to
  // send that intermediate along, or the client could not link the leaf to its trusted root.
  if (cert.rfind("chain/", 0) == 0) {
    args.push_back("-cert_chain");
    args.push_back(TlsCerts::path("chain/inter.pem"));
  }
  return args;
}

TEST_F(Tls, VerificationOutcomes)
{
  KOR_REQUIRE_PEER("/usr/bin/openssl");
  // Static, like the other values the rows use: a lambda without captures can name only variables
  // of static storage, and the properties hold bare pointers into these strings.
  static std::string hashed = "hashed:" + TlsCerts::path("hashed");
  static std::string chainTrust = TlsCerts::path("chain/trust");
  static std::string caDer = TlsCerts::read("ca.der");
  // Points into caDer without copying, so caDer must stay unchanged while a row uses it.
  static _korClient_ssl_ASN1Data_t trusted = {(unsigned char *)caDer.data(), caDer.size()};
  const VerifyCase cases[] = {
    {"right host", "server.pem", "localhost", nullptr, KORCLIENT_SUBCODE_OK, ""},
    {"certificate for another host", "other.pem", "localhost", nullptr, KORCLIENT_SUBCODE_UNTRUSTED_CERTIFICATE,
     "The peer certificate is not trusted, rc='hostname mismatch'"},
    {"another host, host check off", "other.pem", "localhost", [](auto &p) { p.sslValidateCertificateHost = false; },
     KORCLIENT_SUBCODE_OK, ""},
    {"expired", "expired.pem", "localhost", nullptr, KORCLIENT_SUBCODE_CERTIFICATE_DATE_INVALID,
     "The peer certificate has the invalid date, rc='certificate has expired'"},
    {"expired, date check off", "expired.pem", "localhost", [](auto &p) { p.sslValidateCertificateDate = false; },
     KORCLIENT_SUBCODE_OK, ""},
    {"expired, date check off, common name not listed", "expired.pem", "localhost",
     [](auto &p) {
       // Switching the date check off must not switch off the common name list: the same
       // certificate passes in the row before, and here the list alone refuses it.
       p.sslValidateCertificateDate = false;
       p.sslCommonNameList_p = (char *)"other.example";
     },
     KORCLIENT_SUBCODE_UNTRUSTED_COMMONNAME, "The peer common name 'localhost' is not trusted."},
    {"unknown CA", "rogue.pem", "localhost", nullptr, KORCLIENT_SUBCODE_UNTRUSTED_CERTIFICATE,
     "rc='unable to get local issuer certificate'"},
    {"unknown CA, verification off", "rogue.pem", "localhost", [](auto &p) { p.sslValidateCertificate = false; },
     KORCLIENT_SUBCODE_OK, ""},
    {"IP literal in the certificate", "server.pem", "127.0.0.1", nullptr, KORCLIENT_SUBCODE_OK, ""},
    {"IP literal not in the certificate", "other.pem", "127.0.0.1", nullptr, KORCLIENT_SUBCODE_UNTRUSTED_CERTIFICATE,
     "rc='IP address mismatch'"},
    {"common name listed, other case", "server.pem", "localhost",
     [](auto &p) { p.sslCommonNameList_p = (char *)"a.test,LOCALHOST"; }, KORCLIENT_SUBCODE_OK, ""},
    {"common name only a prefix of one listed", "server.pem", "localhost",
     [](auto &p) { p.sslCommonNameList_p = (char *)"localhost.test,localhos"; }, KORCLIENT_SUBCODE_UNTRUSTED_COMMONNAME,
     "The peer common name 'localhost' is not trusted."},
    {"hashed trust directory", "server.pem", "localhost", [](auto &p) { p.sslTrustStore_p = (char *)hashed.c_str(); },
     KORCLIENT_SUBCODE_OK, ""},
    {"trusted certificate in memory", "server.pem", "localhost",
     [](auto &p) {
       // With the directory gone, only the certificate in memory can make the verification
       // succeed.
       p.sslTrustStore_p = nullptr;
       p.numTrustedCerts = 1;
       p.sslTrustedCerts_a = &trusted;
     },
     KORCLIENT_SUBCODE_OK, ""},
    {"chain within the depth", "chain/leaf.pem", "localhost",
     [](auto &p) { p.sslTrustStore_p = (char *)chainTrust.c_str(); }, KORCLIENT_SUBCODE_OK, ""},
    {"chain deeper than allowed", "chain/leaf.pem", "localhost",
     [](auto &p) {
       p.sslTrustStore_p = (char *)chainTrust.c_str();
       // Server and trust directory are those of the row before, so the depth is the one
       // difference between coming up and 'certificate chain too long'.
       p.sslMaxChainDepth = 1;
     },
     KORCLIENT_SUBCODE_UNTRUSTED_CERTIFICATE, "rc='certificate chain too long'"},
  };
  for (const VerifyCase &k : cases) {
    SCOPED_TRACE(k.name);
    // Without the reset, a row would inherit what the row before changed, such as a switched-off
    // check, and could pass for the wrong reason.
    resetProps();
    // Calling an empty std::function throws, hence the test for rows with no setup.
    if (k.setup) k.setup(props());
    SServer server(serverArgs(k.cert));
    // Port 0 means that the server did not start; the ASSERT leaves the whole test, as no later
    // check would mean anything.
    ASSERT_NE(server.port(), 0);
    TlsConn *c = connect(server.port(), k.host);
    bool up = c->waitUp();
    if (k.subCode == KORCLIENT_SUBCODE_OK) {
      EXPECT_TRUE(up) << c->failureNow();
      // Being up is checked twice: by the event that reached the layer above and by the state the
      // TLS layer itself holds.
      EXPECT_EQ(sslState(c), SSL_ESTABLISHED);
    } else {
      EXPECT_FALSE(up);
      // The open itself went through and the refusal came out of the handshake, unlike in the next
      // test, where the open call fails.
      EXPECT_FALSE(c->openFailed);
      EXPECT_EQ(c->subCode, k.subCode) << c->failureNow();
      EXPECT_NE(c->failureNow().find(k.text), std::string::npos) << c->failureNow();
    }
  }
}

/* Settings that cannot be applied fail the open itself, with their reason. */
TEST_F(Tls, AnOpenThatCannotApplyTheSessionsSettingsFails)
{
  // These paths are static for the captureless lambdas, and the properties point into them.
  static std::string empty = TlsCerts::path("empty");
  static std::string cert = TlsCerts::path("client.pem");
  static std::string encKey = TlsCerts::path("client_enc.key");
  static std::string missing = TlsCerts::path("no-such-file.pem");
  static unsigned char junk[] = {0x30, 0x03, 0x01, 0x02, 0x03};
  static _korClient_ssl_ASN1Data_t badTrusted = {junk, sizeof(junk)};
  struct Case {
    const char *name;
    PropsFn setup;
    korClient_subCode_t subCode;
    const char *text;
  } cases[] = {
    {"trust directory without a certificate", [](auto &p) { p.sslTrustStore_p = (char *)empty.c_str(); },
     KORCLIENT_SUBCODE_FAILED_LOADING_TRUSTSTORE, "failed to load trust store '"},
    {"trusted certificate that does not decode",
     [](auto &p) {
       // Clears the trust directory, so that the only trust material left is the certificate that
       // does not decode.
       p.sslTrustStore_p = nullptr;
       p.numTrustedCerts = 1;
       p.sslTrustedCerts_a = &badTrusted;
     },
     KORCLIENT_SUBCODE_FAILED_LOADING_TRUSTSTORE, "failed to load trusted certificate 0/1: '"},
    {"security level out of range", [](auto &p) { p.opensslSecurityLevel = 6; }, KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE,
     "Could not set OpenSSL security level to 6, valid range is 0-5."},
    {"cipher list OpenSSL does not know", [](auto &p) { p.sslCipherList_p = (char *)"NO-SUCH-CIPHER"; },
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, "Could not load SSL cipher list due to 'no cipher match'"},
    {"client certificate file missing",
     [](auto &p) {
       p.authScheme = _KORCLIENT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE;
       p.sslClientCertFile_p = (char *)missing.c_str();
       // The key file is one that exists, so the file that cannot be opened is the certificate.
       p.sslClientKeyFile_p = (char *)encKey.c_str();
     },
     KORCLIENT_SUBCODE_FAILED_LOADING_CERTIFICATE_AND_KEY, "can't open file '"},
    {"wrong pass phrase of the key",
     [](auto &p) {
       p.authScheme = _KORCLIENT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE;
       p.sslClientCertFile_p = (char *)cert.c_str();
       p.sslClientKeyFile_p = (char *)encKey.c_str();
       // Certificate and key file are both present here, and only the pass phrase is wrong, so the
       // failure has to come from loading the key.
       p.sslClientKeyFilePasswd_p = (char *)"not the pass phrase";
     },
     KORCLIENT_SUBCODE_FAILED_LOADING_CERTIFICATE_AND_KEY, "Failed to add the private key from file '"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    resetProps();
    // Called without a test for null: each row of this table has a setup.
    k.setup(props());
    // No server is started. The open has to fail while it applies the settings, before TCP is
    // opened, so the port number plays no part.
    TlsConn *c = connect(1);
    EXPECT_TRUE(c->openFailed);
    EXPECT_EQ(c->subCode, k.subCode) << c->failureNow();
    EXPECT_NE(c->failureNow().find(k.text), std::string::npos) << c->failureNow();
    // A failed open must leave neither an SSL object nor a send buffer behind in the connection
    // data.
    EXPECT_EQ(c->ssl().ssl_p, nullptr);
    EXPECT_EQ(c->ssl().sslSendBuffer_p, nullptr);
    EXPECT_EQ(c->conn.transDataSocket.fd, -1); /* nothing was opened below */
  }
}

/* Records the negotiated version from the handshake's log line. */
class LoggedVersion {
public:
  // Lets INFO lines through, since the negotiated version is logged at that level. The object has
  // to exist before connect() and live until saw() is called; the destructor puts the filter at
  // NOTICE.
  LoggedVersion() { korClient_log_setFilterLevel(KORCLIENT_LOG_CATEGORY_ALL, KORCLIENT_LOG_INFO); }
  ~LoggedVersion() { korClient_log_setFilterLevel(KORCLIENT_LOG_CATEGORY_ALL, KORCLIENT_LOG_NOTICE); }
  // The quotes are part of the search, so the version has to match as a whole and not just as the
  // start of a longer one.
  bool saw(const std::string &version) { return log_.contains("version '" + version + "'"); }

private:
  // A member is constructed before the constructor's body and destroyed after the destructor's, so
  // the capture covers the whole time in which INFO is let through.
  CtxLogCapture log_;
};

TEST_F(Tls, ProtocolVersions)
{
  KOR_REQUIRE_PEER("/usr/bin/openssl");
  struct Case {
    const char *name;
    const char *serverOnly; /* "-tls1_2", "-tls1_3" or "" */
    PropsFn setup;
    // Compared with the logged version, which shows what was really agreed and not just that some
    // version worked.
    const char *version; /* negotiated, or NULL: the handshake fails */
  } cases[] = {
    {"defaults", "", nullptr, "TLSv1.3"},
    {"defaults against a TLS 1.2 server", "-tls1_2", nullptr, "TLSv1.2"},
    {"maximum TLS 1.2", "", [](auto &p) { p.tlsMaxVersion = _KORCLIENT_SSL_PROTOCOL_TLSV1_2; }, "TLSv1.2"},
    {"minimum TLS 1.3 against a TLS 1.2 server", "-tls1_2",
     [](auto &p) { p.tlsMinVersion = _KORCLIENT_SSL_PROTOCOL_TLSV1_3; }, nullptr},
    {"protocol mask TLS 1.2 against a TLS 1.3 server", "-tls1_3",
     [](auto &p) {
       // The rows with a mask clear the minimum version, so that the mask is the setting under
       // test.
       p.tlsMinVersion = 0;
       p.sslProtocolMask = _KORCLIENT_SSL_PROTOCOL_TLSV1_2;
     },
     nullptr},
    {"protocol mask TLS 1.2", "",
     [](auto &p) {
       p.tlsMinVersion = 0;
       p.sslProtocolMask = _KORCLIENT_SSL_PROTOCOL_TLSV1_2;
     },
     "TLSv1.2"},
    {"TLS 1.3 excluded", "",
     [](auto &p) {
       p.tlsMinVersion = 0;
       // The server offers both versions here, so a result of TLS 1.2 shows that the exclusion
       // took effect and the next lower version is still offered.
       p.sslExcludedProtocolMask = _KORCLIENT_SSL_PROTOCOL_TLSV1_3;
     },
     "TLSv1.2"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    resetProps();
    if (k.setup) k.setup(props());
    std::vector<std::string> args = serverArgs("server.pem");
    // An empty entry would reach s_server as an empty argument, so it is left out.
    if (k.serverOnly[0] != '\0') args.push_back(k.serverOnly);
    SServer server(args);
    ASSERT_NE(server.port(), 0);
    // A new capture for each row: the version logged for an earlier connection cannot satisfy this
    // one.
    LoggedVersion log;
    TlsConn *c = connect(server.port());
    if (k.version != nullptr) {
      ASSERT_TRUE(c->waitUp()) << c->failureNow();
      EXPECT_TRUE(log.saw(k.version));
    } else {
      EXPECT_FALSE(c->waitUp());
      EXPECT_EQ(c->subCode, KORCLIENT_SUBCODE_COMMUNICATION_ERROR) << c->failureNow();
      // Only the fixed parts of the message are compared here, not the reason OpenSSL puts between
      // them, which may depend on which side refuses.
      EXPECT_NE(c->failureNow().find("SSL error: '"), std::string::npos) << c->failureNow();
      EXPECT_NE(c->failureNow().find("in SSL_connect"), std::string::npos) << c->failureNow();
    }
  }
}

/* A weak key, or a protocol older than TLS 1.2, is taken only when the application set the
 * security level or the protocols to allow it. */
TEST_F(Tls, WeakSettingsOnlyWhenTheApplicationSetsThem)
{
  KOR_REQUIRE_PEER("/usr/bin/openssl");
  // OpenSSL rates a 1024-bit RSA key at 80 bits; level 1 asks for 80 and level 2 for 112. The
  // second row shows that level 1 takes this key, so the first row relies on a system default
  // above 1.
  std::vector<std::string> weakServer = serverArgs("weak.pem");
  // The server is put at level 0 so that its own OpenSSL agrees to use the short key; the decision
  // under test is then the client's.
  weakServer.insert(weakServer.end(), {"-cipher", "DEFAULT:@SECLEVEL=0"});
  struct Case {
    const char *name;
    std::vector<std::string> server;
    PropsFn setup;
    bool up;
    const char *text;
  } cases[] = {
    {"1024-bit key, system security level", weakServer, nullptr, false, "rc='EE certificate key too weak'"},
    {"1024-bit key, security level 1", weakServer, [](auto &p) { p.opensslSecurityLevel = 1; }, true, ""},
    {"TLS 1.1 server, only SSLv3 excluded",
     {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"},
     [](auto &p) {
       // Level 0 keeps key and digest strength out of the two TLS 1.1 rows. They differ in the
       // protocol settings alone, so those explain why one fails and the other comes up.
       p.opensslSecurityLevel = 0;
       p.tlsMinVersion = 0;
       // Naming only SSLv3 as excluded must not open the way to TLS 1.1; the handshake is still
       // expected to fail.
       p.sslExcludedProtocolMask = _KORCLIENT_SSL_PROTOCOL_SSLV3;
     },
     false,
     "SSL error: '"},
    {"TLS 1.1 server, TLS 1.1 asked for",
     {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"},
     [](auto &p) {
       p.opensslSecurityLevel = 0;
       p.tlsMinVersion = 0;
       // Here the application names TLS 1.1 itself, and that is enough to get it.
       p.sslProtocolMask = _KORCLIENT_SSL_PROTOCOL_TLSV1_1;
     },
     true,
     ""},
  };
  // Not const, because the loop may complete the row's server arguments.
  for (Case &k : cases) {
    SCOPED_TRACE(k.name);
    resetProps();
    if (k.setup) k.setup(props());
    // Rows that start with another option than -cert have no certificate yet, so the usual one is
    // put in front: "-tls1_1 ..." becomes "-cert ... -key ... -tls1_1 ...". The weak server's list
    // starts with -cert and stays as it is. The test reads the first character of the first
    // argument, so a row needs at least one.
    if (k.server[0][0] == '-' && k.server[0] != "-cert") {
      std::vector<std::string> a = serverArgs("server.pem");
      k.server.insert(k.server.begin(), a.begin(), a.end());
    }
    SServer server(k.server);
    ASSERT_NE(server.port(), 0);
    TlsConn *c = connect(server.port());
    EXPECT_EQ(c->waitUp(), k.up) << c->failureNow();
    if (!k.up) {
      EXPECT_NE(c->failureNow().find(k.text), std::string::npos) << c->failureNow();
    }
  }
  /* The default offer holds neither RC4 nor triple DES. */
  EXPECT_EQ(strstr(_korClient_default_sslCipherList_g, "RC4"), nullptr);
  // strstr also finds the letters in 3DES and in an exclusion such as !DES, so the list may not
  // mention the cipher in either way.
  EXPECT_EQ(strstr(_korClient_default_sslCipherList_g, "DES"), nullptr);
}

/* Waits for a line of the server's output that contains text. */
bool serverPrinted(SServer &server, const std::string &text)
{
  // Bounded, so a server that goes on printing other lines ends in false and not in an endless
  // loop. The lines read here are consumed and a later call does not see them.
  for (int i = 0; i < 200; i++) {
    std::string line = server.process().readLine(10000);
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(Tls, ClientCertificates)
{
  KOR_REQUIRE_PEER("/usr/bin/openssl");
  static std::string cert = TlsCerts::path("client.pem");
  static std::string key = TlsCerts::path("client.key");
  static std::string encKey = TlsCerts::path("client_enc.key");
  // The phrase is read from the test directory, where the encrypted key lies too, so the two have
  // to be created together.
  static std::string pass = TlsCerts::read("client_pass.txt");
  static std::string der = TlsCerts::read("client.der");
  static std::string keyDer = TlsCerts::read("client_key.der");
  struct Case {
    const char *name;
    PropsFn setup;
    bool accepted;
  } cases[] = {
    {"certificate and key files",
     [](auto &p) {
       p.authScheme = _KORCLIENT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE;
       p.sslClientCertFile_p = (char *)cert.c_str();
       p.sslClientKeyFile_p = (char *)key.c_str();
     },
     true},
    {"key under a pass phrase",
     [](auto &p) {
       p.authScheme = _KORCLIENT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE;
       p.sslClientCertFile_p = (char *)cert.c_str();
       p.sslClientKeyFile_p = (char *)encKey.c_str();
       // The encrypted key with the wrong phrase is covered by the test of failing opens; this row
       // is its counterpart that succeeds.
       p.sslClientKeyFilePasswd_p = (char *)pass.c_str();
     },
     true},
    {"certificate and key in memory",
     [](auto &p) {
       p.authScheme = _KORCLIENT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE;
       // The pointers handed over lead into static strings, so they stay good for the whole
       // connection.
       _korClient_ssl_clientCertAndPkey_init(&p.sslClientCertAndPkey, 6 /* RSA */, (unsigned char *)der.data(),
                                             der.size(), (unsigned char *)keyDer.data(), keyDer.size());
     },
     true},
    {"no certificate", nullptr, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    resetProps();
    if (k.setup) k.setup(props());
    std::vector<std::string> args = serverArgs("server.pem");
    // The capital V in -Verify makes a client certificate mandatory; with -verify the server would
    // only ask for one. -verify_return_error turns a failed check into the end of the handshake.
    for (const char *a : {"-Verify", "1", "-verify_return_error", "-verifyCAfile"}) args.push_back(a);
    // This is the value of -verifyCAfile, so it has to follow that option directly.
    args.push_back(TlsCerts::path("ca.pem"));
    SServer server(args);
    ASSERT_NE(server.port(), 0);
    TlsConn *c = connect(server.port());
    if (k.accepted) {
      ASSERT_TRUE(c->waitUp()) << c->failureNow();
      EXPECT_EQ(write(c, "ping from the client\n"), 0u);
      // In TLS 1.3 the client can be up before the server has judged its certificate. Only the
      // server printing the text proves that it was accepted.
      EXPECT_TRUE(serverPrinted(server, "ping from the client"));
    } else {
      /* TLS 1.3: the server refuses after the client's part of the handshake. */
      if (c->waitUp()) {
        // The refusal arrives as an alert after the client is up, and only a read brings it to
        // light. If the handshake has failed already, there is nothing to register.
        ASSERT_EQ(reg(c, KORCLIENT_FD_EVENT_READ), KORCLIENT_OK);
      }
      // Covers both ways the refusal can come: as a failed handshake or as a failed read.
      ASSERT_TRUE(c->waitFor([c] { return c->error; }));
      EXPECT_NE(c->failureNow().find("certificate required"), std::string::npos) << c->failureNow();
    }
  }
}

TEST_F(Tls, PreSharedKeyOverTls12)
{
  KOR_REQUIRE_PEER("/usr/bin/openssl");
  // The wrong key shows that the key is really checked and that the right one does not succeed by
  // chance.
  for (bool rightKey : {true, false}) {
    SCOPED_TRACE(rightKey ? "right key" : "wrong key");
    pskProps(rightKey);
    // Without a certificate, and with the cipher list cut down to PSK, only the shared key can
    // carry the handshake. The version is pinned because -cipher governs TLS 1.2 and below, while
    // TLS 1.3 suites are set separately.
    SServer server({"-psk", "00112233445566778899aabbccddeeff", "-psk_identity", "psk:alice?vpn1", "-nocert", "-tls1_2",
                    "-cipher", "PSK"});
    ASSERT_NE(server.port(), 0);
    TlsConn *c = connect(server.port());
    if (rightKey) {
      ASSERT_TRUE(c->waitUp()) << c->failureNow();
      EXPECT_EQ(write(c, "psk ping\n"), 0u);
      EXPECT_TRUE(serverPrinted(server, "psk ping"));
    } else {
      // Only the failure itself is asserted; its subcode and text are left open.
      EXPECT_FALSE(c->waitUp());
    }
  }
}

} // namespace

namespace {

// Initialised with the other globals, before a fixture is set up, so TlsCerts::path() must already
// work at that time.
const std::vector<std::string> kPeerCert = {"--cert", TlsCerts::path("server.pem"), "--key",
                                            TlsCerts::path("server.key")};

// The server name extension carries host names and not address literals. The peer reports what it
// received, and "sni=-" is its answer when there was none.
TEST_F(Tls, ServerNameGoesOutForANameOnly)
{
  struct Case {
    const char *host;
    const char *sni;
  } cases[] = {{"localhost", "sni=localhost"}, {"127.0.0.1", "sni=-"}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.host);
    TlsPeer peer(kPeerCert);
    ASSERT_NE(peer.port(), 0);
    TlsConn *c = connect(peer.port(), k.host);
    // The peer shakes hands only on this command, so it comes before waitUp(); the other way
    // round, the client would wait for an answer nobody gives.
    std::string accepted = peer.ask("ACCEPT");
    EXPECT_NE(accepted.find(k.sni), std::string::npos) << accepted;
    EXPECT_TRUE(c->waitUp()) << c->failureNow();
  }
}

/* A read with less room than OpenSSL holds returns what fits and asks for a resume-read, so the
 * rest arrives without any further input on the socket. */
TEST_F(Tls, ReadsSmallerThanARecordGetTheRestWithoutNewInput)
{
  TlsPeer peer(kPeerCert);
  TlsConn *c = connect(peer.port());
  // The reply may go on after ACCEPTED, for instance with the server name, so only its beginning
  // is compared.
  ASSERT_EQ(peer.ask("ACCEPT").rfind("ACCEPTED", 0), 0u);
  ASSERT_TRUE(c->waitUp()) << c->failureNow();
  // Both limits are set before READ is registered, because the context thread may start reading as
  // soon as it is.
  c->readRoom = 100;
  c->oneReadPerEvent = true;
  ASSERT_EQ(reg(c, KORCLIENT_FD_EVENT_READ), KORCLIENT_OK);
  std::string record(300, '\0');
  // 13 is odd, so the values repeat only after 256 bytes. The piece at offset 100 starts with 1301
  // mod 256 = 21 and not with 1, so a piece that is lost, doubled or swapped changes the result.
  for (size_t i = 0; i < record.size(); i++) record[i] = (char)(i * 13 + 1);
  ASSERT_EQ(peer.ask("SEND " + hexOf(record)), "SENT 300"); /* one record */
  EXPECT_TRUE(c->waitFor([c, &record] { return c->received == record; })) << c->receivedNow().size();
  // 300 bytes at no more than 100 a read take at least three reads.
  EXPECT_GE(c->readsNow(), 3);
  korClient_stats_t calls = 0, readEvents = 0;
  onCtx([&] { /* the counters belong to the context thread */
              calls = session_.rxStats[KORCLIENT_STATS_RX_SSL_READ_CALLS];
              readEvents = session_.rxStats[KORCLIENT_STATS_RX_SSL_READ_EVENTS];
              return KORCLIENT_OK;
  });
  EXPECT_GE(calls, 3u);
  // With one read per event, three reads need three events, although the socket delivered its data
  // once. The others must be resume-reads.
  EXPECT_GE(readEvents, 3u);
}

/* A peer that misbehaves gets a clear failure with OpenSSL's reason and never a hang. */
TEST_F(Tls, BadPeersFailTheConnectionWithTheReason)
{
  struct Case {
    const char *name;
    std::vector<std::string> script; /* after the connection is accepted */
    bool tlsAccept;                  /* the peer completes the handshake first */
    const char *text;                /* NULL: nothing may happen */
  } cases[] = {
    {"garbage for a server hello",
     {"READHELLO", "CLEARSEND " + hexOf("HTTP/1.1 400 Bad Request\r\n\r\n")},
     false,
     "wrong version number"},
    {"gone in the middle of the handshake", {"READHELLO", "CLOSE"}, false, "unexpected eof while reading"},
    {"silent in the middle of the handshake", {"READHELLO"}, false, nullptr},
    {"gone without a close notice",
     {"SEND " + hexOf("hello"), "CLOSE"},
     true,
     "SSL 'SSL-client' cannot read, sslErr = 1: 'unexpected eof while reading"},
    {"garbage after the handshake",
     {"CLEARSEND 170303000a0102030405060708090a"},
     true,
     "SSL 'SSL-client' cannot read, sslErr = 1: '"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    TlsPeer peer(kPeerCert);
    TlsConn *c = connect(peer.port());
    // ACCEPT_RAW takes the TCP connection and leaves TLS alone, so the script decides what the
    // client gets in answer to its hello.
    ASSERT_EQ(peer.ask(k.tlsAccept ? "ACCEPT" : "ACCEPT_RAW").rfind("ACCEPTED", 0), 0u);
    if (k.tlsAccept) {
      ASSERT_TRUE(c->waitUp()) << c->failureNow();
      // After the handshake a broken peer is noticed by reading, so READ has to be registered
      // before the script runs.
      ASSERT_EQ(reg(c, KORCLIENT_FD_EVENT_READ), KORCLIENT_OK);
    }
    // The replies are not looked at; what counts is how the client takes the bytes or the close.
    for (const std::string &line : k.script) peer.ask(line);
    if (k.text == nullptr) {
      // Each call is a round trip through the context thread, so twenty of them give its loop the
      // chance to deliver an event, if there were one, without a fixed sleep.
      for (int i = 0; i < 20; i++) onCtx([] { return KORCLIENT_OK; });
      std::lock_guard<std::mutex> g(c->m);
      // Silence is not an error to this layer: no event goes up and the handshake stays open. The
      // lock is held because the context thread writes the events.
      EXPECT_TRUE(c->events.empty());
      EXPECT_EQ(sslState(c), SSL_CONNECT);
      continue;
    }
    ASSERT_TRUE(c->waitFor([c] { return c->error; })) << k.name;
    EXPECT_EQ(c->subCode, KORCLIENT_SUBCODE_COMMUNICATION_ERROR);
    EXPECT_NE(c->failureNow().find(k.text), std::string::npos) << c->failureNow();
    // The state has to be final as well, so that the connection cannot be used after the error was
    // reported.
    EXPECT_EQ(sslState(c), SSL_FAILED);
  }
}

/* 2 MB through stunnel to an echo server and back, with a 1 KiB socket send buffer: writes block
 * again and again and go on when WRITE comes, while the context thread reads the echo. (The
 * receive buffer keeps the system's size: one below the loopback segment size opens its window
 * only on TCP's persist timer, a few kB a second, whatever the reader does.) */
TEST_F(Tls, TwoMegabytesEchoedThroughStunnelWhileWritesBlock)
{
  KOR_REQUIRE_PEER("/usr/bin/stunnel4");
  // Plain TCP: stunnel ends the TLS, and the echo behind it sees the bare bytes.
  TlsPeer echo({"--plain"});
  ASSERT_NE(echo.port(), 0);
  ASSERT_TRUE(echo.send("ECHOSERVE"));
  std::unique_ptr<ChildProcess> stunnel;
  int port = 0;
  // The loop stops as soon as port is set, which happens only after stunnel reported success;
  // otherwise another port is tried, five at most.
  for (int attempt = 0; attempt < 5 && port == 0; attempt++) {
    int free = 0;
    close(listenOnLoopback(&free)); /* a port that was free a moment ago: a clash is retried */
    std::string conf = TlsCerts::path("stunnel.conf");
    FILE *f = fopen(conf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "foreground = yes\npid =\n[echo]\naccept = 127.0.0.1:%d\nconnect = 127.0.0.1:%d\ncert = %s\nkey = %s\n",
            free, echo.port(), TlsCerts::path("server.pem").c_str(), TlsCerts::path("server.key").c_str());
    fclose(f);
    // exec replaces the shell, so the child process is stunnel itself and ends with it. 2>&1
    // brings its log lines into the output that is read here.
    stunnel.reset(new ChildProcess({"/bin/sh", "-c", "exec /usr/bin/stunnel4 " + conf + " 2>&1"}));
    // An empty line ends the reading with port still 0, which leads to the next attempt.
    for (std::string line = stunnel->readLine(); !line.empty(); line = stunnel->readLine()) {
      if (line.find("Configuration successful") != std::string::npos) {
        port = free;
        break;
      }
      if (line.find("Error") != std::string::npos || line.find("error") != std::string::npos) break;
    }
  }
  ASSERT_NE(port, 0) << "stunnel did not start";

  // Has to be set before connect(), as the socket gets its options when it is opened. The small
  // buffer is what makes writes block.
  props().socketSendBufSize = 1024;
  TlsConn *c = connect(port);
  ASSERT_TRUE(c->waitUp()) << c->failureNow();
  ASSERT_EQ(reg(c, KORCLIENT_FD_EVENT_READ), KORCLIENT_OK);

  constexpr size_t kTotal = 2u << 20;
  std::string all(kTotal, '\0');
  // A fixed start value makes the bytes and the entry sizes the same in each run.
  uint32_t x = 12345;
  for (char &ch : all) {
    x = x * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat after short periods,
    // which could hide lost or moved data.
    ch = (char)(x >> 24);
  }
  /* Vectors of many entries, as the session writes messages; what a write left is
   * offered again first, as the session's buffered data is. */
  size_t sent = 0;
  korClient_uint32_t left = 0;
  int blocked = 0;
  // The loop ends after 60 seconds at the latest, and the check of sent then reports how far it
  // got.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (sent < kTotal && std::chrono::steady_clock::now() < end) {
    std::vector<_korClient_ioVector_t> v;
    korClient_uint32_t bytes = 0;
    // A vector starts at the first byte not yet taken and has at least nine entries, or more until
    // it covers what the last write left. If 9000 bytes were left, the next one offers 9000 or
    // more, unless the data ends. OpenSSL wants a blocked write repeated with the same data and no
    // less of it.
    for (size_t i = 0, at = sent; (i < 9 || bytes < left) && at < kTotal; i++) {
      x = x * 69069u + 1;
      /* mostly small entries; now and then one larger than a record, written without a copy */
      size_t n = std::min(kTotal - at, (size_t)(x % 11 == 0 ? 20000 + x % 30000 : 1 + x % 3000));
      v.push_back({(void *)(all.data() + at), n});
      at += n;
      bytes += (korClient_uint32_t)n;
    }
    // Goes in as the number of bytes offered and comes back as the number not taken: of 12000
    // offered with 5000 left, 7000 are added to sent.
    left = bytes;
    // The write runs on this thread while the context thread may be reading the echo, so both
    // directions of one SSL object are in use at a time.
    ASSERT_EQ(c->top()->methods.writeFunction_p(c->top(), v.data(), (korClient_uint32_t)v.size(), &left), KORCLIENT_OK)
      << korClient_getLastErrorInfo()->errorStr;
    sent += bytes - left;
    if (left > 0) {
      blocked++;
      int before;
      {
        std::lock_guard<std::mutex> g(c->m);
        // Taken before WRITE is registered. Taken afterwards, it could already count the event
        // that the wait below needs, and the wait would run out.
        before = c->writes;
      }
      ASSERT_EQ(reg(c, KORCLIENT_FD_EVENT_WRITE), KORCLIENT_OK);
      ASSERT_TRUE(c->waitFor([c, before] { return c->writes > before; }, 30000)) << "stalled at " << sent;
      // WRITE is withdrawn again because a socket with room stays writable and would keep calling
      // back while there is nothing to go on with.
      ASSERT_EQ(onCtx([c, this] {
                  return c->top()->methods.unregisterFunction_p(&session_, c->top(), KORCLIENT_FD_EVENT_WRITE);
                }),
                KORCLIENT_OK);
    }
  }
  ASSERT_EQ(sent, kTotal);
  // Proves that the small buffer did its work; without blocked writes the test would not reach the
  // code it is meant for.
  EXPECT_GT(blocked, 10);
  // Stops on an error too, so a broken connection is reported at once with the layer's whole state
  // and not after the full wait.
  ASSERT_TRUE(c->waitFor([c] { return c->received.size() >= kTotal || c->error; }, 20000))
    << c->receivedNow().size() << " " << c->failureNow() << " own " << c->top()->ownEvents << " above "
    << c->top()->aboveEvents << " below " << c->top()->belowEvents << " held " << c->ssl().heldUpEvents << " tcp "
    << c->conn.transDataSocket.fdEvents << " rww " << c->ssl().readWantWrite << " wwr " << c->ssl().writeWantRead
    << " state " << c->ssl().state << " lastBlocked " << c->ssl().lastWriteBlockedSize_m << " reads " << c->reads;
  EXPECT_EQ(c->receivedNow().size(), kTotal);
  // Comparing checksums means that a mismatch prints two numbers and not 2 MB of bytes.
  EXPECT_EQ(adler32(c->receivedNow()), adler32(all));
}

} // namespace

namespace {

// Eight bytes long. The read hook goes by this length and not by the text, so the marker has to be
// the first thing the peer sends.
const std::string kMarker = "LOGIN-OK";
const std::string kClear = "plain bytes right after the close notice";

/* Connects to a scripted peer and, like the session after a login that agreed to it, sends the
 * downgrade when the marker arrives (on the context thread, in the read path). */
struct DowngradeRun {
  TlsPeer peer{kPeerCert};
  TlsConn *c = nullptr;
  // NOT_READY stands for "not tried yet": the hook sends the downgrade only while it holds, and so
  // only once, and a test can wait for it to change.
  korClient_returnCode_t downgradeRc = KORCLIENT_NOT_READY;
  // Copied right after the call, on the thread that made it, before another call can replace the
  // last error.
  korClient_errorInfo_t downgradeError{};
};

class TlsDowngrade : public TlsFixture {
protected:
  // Brings a connection up with the two halves of the agreement set separately: what the
  // application requested and what the login agreed to. Both are in place before connect().
  void start(DowngradeRun &r, bool requested, bool agreed)
  {
    props().sslConnectionDowngradeRequested = requested;
    props().sslConnectionDowngrade = agreed ? _KORCLIENT_SSL_DOWNGRADE_PLAIN_TEXT : _KORCLIENT_SSL_DOWNGRADE_NULL;
    r.c = connect(r.peer.port());
    ASSERT_EQ(r.peer.ask("ACCEPT").rfind("ACCEPTED", 0), 0u);
    ASSERT_TRUE(r.c->waitUp()) << r.c->failureNow();
    // The hook is set before READ is registered; otherwise the marker could come up unnoticed and
    // the downgrade would not be sent.
    r.c->onBytes = [&r](TlsConn &conn) {
      if (r.downgradeRc == KORCLIENT_NOT_READY && conn.received.size() >= kMarker.size()) {
        // Issued from inside the read path, so the layer must cope with a shutdown that starts
        // while it is still delivering bytes.
        r.downgradeRc = conn.top()->methods.tCntlFunction_p(conn.top(), _KORCLIENT_SSL_CMD_DOWNGRADE, nullptr);
        r.downgradeError = *korClient_getLastErrorInfo();
      }
    };
    ASSERT_EQ(reg(r.c, KORCLIENT_FD_EVENT_READ), KORCLIENT_OK);
  }
};

/* The peer's close notice first (with the plain bytes in the same segment), or the client's
 * first: either way the plain bytes arrive whole and the TLS layer leaves the chain. */
TEST_F(TlsDowngrade, InBothShutdownOrders)
{
  for (const char *order : {"PEERFIRST", "CLIENTFIRST"}) {
    SCOPED_TRACE(order);
    DowngradeRun r;
    start(r, true, true);
    // UNWRAPPED comes when the peer has finished its side of the TLS shutdown, so from here on the
    // connection carries plain text.
    EXPECT_EQ(r.peer.ask(std::string(order) + " " + hexOf(kMarker) + " " + hexOf(kClear)), "UNWRAPPED");
    ASSERT_TRUE(r.c->waitFor([&r] { return r.c->received.size() >= kMarker.size() + kClear.size(); }))
      << r.c->receivedNow() << " " << r.c->failureNow();
    EXPECT_EQ(r.downgradeRc, KORCLIENT_OK) << r.downgradeError.errorStr;
    // Compared as a whole: bytes that OpenSSL or the socket already held when the layer left must
    // be neither lost nor doubled.
    EXPECT_EQ(r.c->receivedNow(), kMarker + kClear);
    EXPECT_FALSE(r.c->error) << r.c->failureNow();
    /* the chain is TCP alone now, and plain text goes both ways */
    EXPECT_STREQ(r.c->top()->name_p, "TCP");
    EXPECT_EQ(r.c->top()->nextTransport_p, nullptr);
    EXPECT_EQ(sslState(r.c), SSL_CLOSED);
    // Leaving the chain must also release the SSL object.
    EXPECT_EQ(r.c->ssl().ssl_p, nullptr);
    std::string back = "plain answer";
    // Starts at 1, so that 0 proves the write ran and took everything.
    korClient_uint32_t left = 1;
    onCtx([&] {
      left = write(r.c, back);
      return KORCLIENT_OK;
    });
    EXPECT_EQ(left, 0u);
    // The peer reads exactly as many bytes as were written, 12 here, straight from the socket. If
    // they had gone out as a TLS record, they would not match.
    EXPECT_EQ(r.peer.ask("CLEARRECV " + std::to_string(back.size())), "DATA " + hexOf(back));
    ASSERT_EQ(r.peer.ask("CLEARSEND " + hexOf("more")), "SENT 4");
    // A second piece shows that READ is still registered after the chain has changed, and not just
    // that leftover bytes were handed up.
    EXPECT_TRUE(r.c->waitFor([&r] { return r.c->received == kMarker + kClear + "more"; }));
  }
}

/* A session that did not ask for plain text keeps TLS, whatever the peer says: the downgrade is
 * refused, and a peer that stops TLS fails the connection; its plain bytes never come up. */
TEST_F(TlsDowngrade, OnlyWhenTheApplicationAskedForIt)
{
  // Covers the two half-agreements, since the second argument is the opposite of the first; only
  // both together permit the downgrade.
  for (bool requested : {false, true}) {
    SCOPED_TRACE(requested ? "asked, not agreed" : "agreed, not asked");
    DowngradeRun r;
    start(r, requested, !requested);
    ASSERT_EQ(r.peer.ask("SEND " + hexOf(kMarker)), "SENT " + std::to_string(kMarker.size()));
    ASSERT_TRUE(r.c->waitFor([&r] { return r.downgradeRc != KORCLIENT_NOT_READY; }));
    EXPECT_EQ(r.downgradeRc, KORCLIENT_FAIL);
    EXPECT_NE(std::string(r.downgradeError.errorStr).find("downgrade to plain text refused"), std::string::npos)
      << r.downgradeError.errorStr;
    // The refusal is only a return code: the connection stays up and stays encrypted.
    EXPECT_EQ(sslState(r.c), SSL_ESTABLISHED);
    EXPECT_STREQ(r.c->top()->name_p, "SSL-client");
    // Sent without waiting for the peer's reply, since this side does not complete the shutdown in
    // either case.
    ASSERT_TRUE(r.peer.send("PEERFIRST " + hexOf("x") + " " + hexOf(kClear)));
    if (requested) {
      /* the close notice is taken as the start of a downgrade that never comes: READ waits (the
       * plain bytes in the socket do not spin the loop) and nothing plain comes up */
      ASSERT_TRUE(r.c->waitFor([&r] { return r.c->received == kMarker + "x"; }));
      // If the waiting plain bytes woke the loop again and again, the count would climb during the
      // fifty round trips. One more read is allowed, as one may have been on its way when the
      // count was taken.
      int reads = r.c->readsNow();
      for (int i = 0; i < 50; i++) onCtx([] { return KORCLIENT_OK; });
      EXPECT_LE(r.c->readsNow(), reads + 1);
      EXPECT_EQ(r.c->receivedNow(), kMarker + "x");
      EXPECT_EQ(sslState(r.c), SSL_ESTABLISHED);
    } else {
      ASSERT_TRUE(r.c->waitFor([&r] { return r.c->error; }));
      // 6 is OpenSSL's SSL_ERROR_ZERO_RETURN: the peer sent a close notice. Without a request of
      // the application that is an error and not the start of a downgrade.
      EXPECT_NE(r.c->failureNow().find("SSL 'SSL-client' cannot read, sslErr = 6"), std::string::npos)
        << r.c->failureNow();
      EXPECT_EQ(r.c->receivedNow(), kMarker + "x");
    }
    // Closed in each pass, before the run and its peer go out of scope.
    closeChain(r.c);
  }
}

/* A shutdown that fails (the peer answers the close notice with a broken record) fails the
 * connection: nothing is sent in the clear afterwards. */
TEST_F(TlsDowngrade, AFailedShutdownFailsTheConnection)
{
  DowngradeRun r;
  start(r, true, true);
  ASSERT_EQ(r.peer.ask("BADNOTIFY " + hexOf(kMarker)), "SENT");
  ASSERT_TRUE(r.c->waitFor([&r] { return r.c->error; }));
  EXPECT_EQ(r.downgradeRc, KORCLIENT_OK); /* under way when the marker came */
  EXPECT_NE(r.c->failureNow().find("SSL_shutdown 'SSL-client' cannot shutdown, sslErr = 1"), std::string::npos)
    << r.c->failureNow();
  // The failed shutdown must end in SSL_FAILED with the TLS layer still on top. If the layer left
  // the chain here, a later write would go straight to TCP.
  EXPECT_EQ(sslState(r.c), SSL_FAILED);
  EXPECT_STREQ(r.c->top()->name_p, "SSL-client");
  // Starts as OK, so that FAIL proves the write was tried and refused.
  korClient_returnCode_t rc = KORCLIENT_OK;
  onCtx([&] {
    write(r.c, "must not leave in the clear", &rc);
    return KORCLIENT_OK;
  });
  EXPECT_EQ(rc, KORCLIENT_FAIL);
  // The peer reads the bare socket, and an empty answer shows that not even a part of the refused
  // text got out.
  EXPECT_EQ(r.peer.ask("RAWREAD 100"), "DATA ");
}

} // namespace

namespace {

/* The server side ("SSL-Server") under openssl s_client: it offers the one group secp521r1. */
TEST_F(Tls, ServerSideAcceptsAClientOfItsGroup)
{
  KOR_REQUIRE_PEER("/usr/bin/openssl");
  static std::string cert = TlsCerts::path("server.pem");
  static std::string key = TlsCerts::path("server.key");
  struct Case {
    const char *groups;
    bool up;
  } cases[] = {{"P-521", true}, {"P-256", false}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.groups);
    resetProps();
    // On the server side the client certificate properties carry the server's own certificate and
    // key.
    props().sslClientCertFile_p = (char *)cert.c_str();
    props().sslClientKeyFile_p = (char *)key.c_str();
    int port = 0;
    // The socket listens before s_client starts, so its connection waits in the backlog; the other
    // way round it could be refused.
    int l = listenOnLoopback(&port);
    ASSERT_GE(l, 0);
    ChildProcess client({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile",
                         TlsCerts::path("ca.pem"), "-verify_return_error", "-groups", k.groups, "-quiet"});
    int fd = acceptWithin(l, 10000);
    close(l);
    ASSERT_GE(fd, 0);
    TlsConn *c = chain(false);
    // The accepted socket is put into the chain before the open, which therefore gets no address:
    // there is nothing left to connect.
    c->conn.transDataSocket.fd = fd;
    ASSERT_EQ(onCtx([c, this] { return c->top()->methods.openFunction_p(&session_, c->top(), nullptr); }),
              KORCLIENT_OK);
    // P-521 is another name for secp521r1. A client that offers only P-256 has no group in common
    // with the server, so the handshake fails on the accepting side.
    if (!k.up) {
      EXPECT_FALSE(c->waitUp());
      EXPECT_NE(c->failureNow().find("in SSL_accept"), std::string::npos) << c->failureNow();
      continue;
    }
    ASSERT_TRUE(c->waitUp()) << c->failureNow();
    ASSERT_EQ(reg(c, KORCLIENT_FD_EVENT_READ), KORCLIENT_OK);
    ASSERT_TRUE(client.send("ping from s_client"));
    // The newline is added on the child's side, as the text was sent without one; readLine() in
    // turn gives the answer back without its newline.
    EXPECT_TRUE(c->waitFor([c] { return c->received == "ping from s_client\n"; })) << c->receivedNow();
    korClient_uint32_t left = 1;
    onCtx([&] {
      left = write(c, "hello from the server\n");
      return KORCLIENT_OK;
    });
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(client.readLine(), "hello from the server");
    closeChain(c); /* s_client ends with the connection */
  }
}

/* The settings check at session creation. */
TEST_F(Tls, SettingsCheck)
{
  static std::string missing = TlsCerts::path("no-such-file.pem");
  static std::string cert = TlsCerts::path("client.pem");
  static std::string hashed = "hashed:" + TlsCerts::path("hashed");
  // Arbitrary bytes: the rows that use them expect a conflict between settings, which has to be
  // found without decoding them.
  static unsigned char der[4] = {1, 2, 3, 4};
  static _korClient_ssl_ASN1Data_t bytes = {der, sizeof(der)};
  struct Case {
    const char *name;
    PropsFn setup;
    korClient_subCode_t subCode; /* OK: the check passes */
    const char *text;
  } cases[] = {
    {"trust directory", nullptr, KORCLIENT_SUBCODE_OK, ""},
    {"hashed trust directory", [](auto &p) { p.sslTrustStore_p = (char *)hashed.c_str(); }, KORCLIENT_SUBCODE_OK, ""},
    {"no trust store", [](auto &p) { p.sslTrustStore_p = nullptr; }, KORCLIENT_SUBCODE_FAILED_LOADING_TRUSTSTORE,
     "failed to load trust store: unspecified property 'SESSION_SSL_TRUST_STORE_DIR'"},
    {"no trust store, no verification",
     [](auto &p) {
       p.sslTrustStore_p = nullptr;
       // A missing trust store matters only while certificates are verified, so the same null
       // pointer passes here and fails in the row before.
       p.sslValidateCertificate = false;
     },
     KORCLIENT_SUBCODE_OK, ""},
    {"trust directory missing", [](auto &p) { p.sslTrustStore_p = (char *)missing.c_str(); },
     KORCLIENT_SUBCODE_FAILED_LOADING_TRUSTSTORE, "cannot access 'SESSION_SSL_TRUST_STORE_DIR' : '"},
    {"trusted bytes and a trust directory",
     [](auto &p) {
       p.numTrustedCerts = 1;
       p.sslTrustedCerts_a = &bytes;
     },
     KORCLIENT_SUBCODE_PARAM_CONFLICT, "Cannot specify ssl Trust Store bytes[certificates='1'] when property"},
    {"pre-shared key missing", [](auto &p) { p.authScheme = _KORCLIENT_AUTHENTICATION_SCHEME_TLS_PSK; },
     KORCLIENT_SUBCODE_FAILED_LOADING_CERTIFICATE_AND_KEY, "has unspecified property 'SESSION_SSL_CLIENT_PSK'"},
    {"pre-shared key, nothing else checked",
     [](auto &p) {
       p.authScheme = _KORCLIENT_AUTHENTICATION_SCHEME_TLS_PSK;
       p.sslClientPsk_p = (char *)"AAAA";
       // A null trust store fails by itself, as the row "no trust store" shows. That it passes
       // here means that the check ends once the pre-shared key is found to be there.
       p.sslTrustStore_p = nullptr;
     },
     KORCLIENT_SUBCODE_OK, ""},
    {"client certificate without a key file",
     [](auto &p) {
       p.authScheme = _KORCLIENT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE;
       p.sslClientCertFile_p = (char *)cert.c_str();
     },
     KORCLIENT_SUBCODE_FAILED_LOADING_CERTIFICATE_AND_KEY,
     "has unspecified property 'SESSION_SSL_CLIENT_PRIVATE_KEY_FILE'"},
    {"client certificate file missing",
     [](auto &p) {
       p.authScheme = _KORCLIENT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE;
       p.sslClientCertFile_p = (char *)missing.c_str();
       // Any existing file does for the key, as the missing certificate file is the failure this
       // row expects.
       p.sslClientKeyFile_p = (char *)cert.c_str();
     },
     KORCLIENT_SUBCODE_FAILED_LOADING_CERTIFICATE_AND_KEY, "cannot access 'SESSION_SSL_CLIENT_CERTIFICATE_FILE' : '"},
    {"certificate bytes and a certificate file",
     [](auto &p) {
       p.authScheme = _KORCLIENT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE;
       p.sslClientCertFile_p = (char *)cert.c_str();
       // No key file is set either, yet the conflict is what gets reported, so it must be looked
       // for before the missing key file.
       _korClient_ssl_clientCertAndPkey_init(&p.sslClientCertAndPkey, 6, der, sizeof(der), der, sizeof(der));
     },
     KORCLIENT_SUBCODE_PARAM_CONFLICT,
     "Cannot specify client certificate bytes when property 'SESSION_SSL_CLIENT_CERTIFICATE_FILE' has been set"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    resetProps();
    if (k.setup) k.setup(props());
    // Clears what an earlier row left, which could otherwise pass for the result of this one.
    korClient_resetLastErrorInfo();
    korClient_returnCode_t rc = _korClient_ssl_verifyClientCertificateConfig(&session_);
    EXPECT_EQ(rc, k.subCode == KORCLIENT_SUBCODE_OK ? KORCLIENT_OK : KORCLIENT_FAIL);
    if (k.subCode != KORCLIENT_SUBCODE_OK) {
      EXPECT_EQ(korClient_getLastErrorInfo()->subCode, k.subCode);
      EXPECT_NE(std::string(korClient_getLastErrorInfo()->errorStr).find(k.text), std::string::npos)
        << korClient_getLastErrorInfo()->errorStr;
    }
  }
}

TEST(TlsBytes, CopiesCompareAndWipe)
{
  unsigned char a[] = {1, 2, 3}, b[] = {1, 2, 4}, c[] = {1, 2};
  _korClient_ssl_ASN1Data_t ra, rb, rc;
  _korClient_ssl_ASN1Data_init(&ra, a, sizeof(a));
  _korClient_ssl_ASN1Data_init(&rb, b, sizeof(b));
  _korClient_ssl_ASN1Data_init(&rc, c, sizeof(c));
  // Null sorts before data, and two nulls are equal, so comparing optional certificates needs no
  // test for null first.
  EXPECT_EQ(_korClient_ssl_ASN1Data_cmp(nullptr, nullptr), 0);
  EXPECT_EQ(_korClient_ssl_ASN1Data_cmp(nullptr, &ra), -1);
  EXPECT_EQ(_korClient_ssl_ASN1Data_cmp(&ra, nullptr), 1);
  EXPECT_EQ(_korClient_ssl_ASN1Data_cmp(&ra, &ra), 0);
  // Equal length, so the first differing byte decides: 3 against 4.
  EXPECT_LT(_korClient_ssl_ASN1Data_cmp(&ra, &rb), 0);
  EXPECT_GT(_korClient_ssl_ASN1Data_cmp(&ra, &rc), 0); /* the longer is larger */

  _korClient_ssl_clientCertAndPkey_t src, dst;
  _korClient_ssl_clientCertAndPkey_init(&src, 6, a, sizeof(a), b, sizeof(b));
  ASSERT_EQ(_korClient_ssl_clientCertAndPkey_deepCopy(&dst, &src), KORCLIENT_OK);
  EXPECT_EQ(dst.pkeyType, 6);
  // The copy has memory of its own, so it stays good when the application releases its buffers.
  EXPECT_NE(dst.cert.data_p, a);
  EXPECT_EQ(_korClient_ssl_ASN1Data_cmp(&dst.cert, &src.cert), 0);
  EXPECT_EQ(_korClient_ssl_ASN1Data_cmp(&dst.pkey, &src.pkey), 0);
  // After the cleanup, type and pointers are back at zero, the same as for a copy without a
  // certificate, so nothing points at released memory.
  _korClient_ssl_clientCertAndPkey_cleanupCopy(&dst);
  EXPECT_EQ(dst.pkeyType, 0);
  EXPECT_EQ(dst.cert.data_p, nullptr);
  EXPECT_EQ(dst.pkey.data_p, nullptr);
  // The type alone says whether there is a certificate: src still points at both arrays, and the
  // copy is empty all the same.
  src.pkeyType = 0; /* no in-memory certificate: an all-empty copy */
  ASSERT_EQ(_korClient_ssl_clientCertAndPkey_deepCopy(&dst, &src), KORCLIENT_OK);
  EXPECT_EQ(dst.cert.data_p, nullptr);
  EXPECT_EQ(dst.cert.size, 0u);

  char buf[8];
  // Eight bytes of room take seven characters and the closing zero, so the phrase is cut after "a
  // long " and the length returned does not count the zero.
  EXPECT_EQ(_korClient_ssl_pem_passwd_cb(buf, sizeof(buf), 0, (void *)"a long pass phrase"), 7);
  EXPECT_STREQ(buf, "a long ");
  // No pass phrase given counts as an empty one, length 0, and the null pointer is not followed.
  EXPECT_EQ(_korClient_ssl_pem_passwd_cb(buf, sizeof(buf), 0, nullptr), 0);
}

} // namespace

namespace {

/* SSLKEYLOGFILE, read at start-up: set before the fixture starts the library. */
struct KeylogEnvironment {
  // The last argument replaces a value that is already in the environment, so the test does not
  // write to a key log set by the caller.
  explicit KeylogEnvironment(const std::string &path) { setenv("SSLKEYLOGFILE", path.c_str(), 1); }
  ~KeylogEnvironment() { unsetenv("SSLKEYLOGFILE"); }
};

// Creates the directory on the first call. Later calls find it there, and mkdir's failure then
// does no harm, so its result is not looked at.
std::string keylogPath(const char *name)
{
  std::string dir = TlsCerts::path("keylog");
  mkdir(dir.c_str(), 0700);
  return dir + "/" + name;
}

// Base classes are constructed in the order listed, so the variable is set before TlsFixture
// starts the library and is removed after the fixture is gone. Swapping the two bases would start
// the library without it.
class TlsKeyLog : public KeylogEnvironment, public TlsFixture {
protected:
  TlsKeyLog() : KeylogEnvironment(keylogPath("keys.txt")) {}
};

// The path is fixed during construction, before a test body runs, so the link needs a fixture of
// its own. The order of the bases matters here as well.
class TlsKeyLogThroughALink : public KeylogEnvironment, public TlsFixture {
protected:
  TlsKeyLogThroughALink() : KeylogEnvironment(keylogPath("link.txt")) {}
};

/* The key log of the standard name: appended as NSS key-log lines, to a file created 0600. */
TEST_F(TlsKeyLog, WritesTheSessionKeysToAnOwnerOnlyFile)
{
  KOR_REQUIRE_PEER("/usr/bin/openssl");
  std::string path = keylogPath("keys.txt");
  // A mode given to open() applies only when the file is created, so an old file would make the
  // check of the mode worthless.
  unlink(path.c_str());
  SServer server(serverArgs("server.pem"));
  TlsConn *c = connect(server.port());
  ASSERT_TRUE(c->waitUp()) << c->failureNow();
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string lines = TlsCerts::read("keylog/keys.txt");
  // Both labels belong to TLS 1.3, so this relies on the default properties reaching that version
  // with the server.
  EXPECT_NE(lines.find("CLIENT_HANDSHAKE_TRAFFIC_SECRET "), std::string::npos) << lines;
  EXPECT_NE(lines.find("CLIENT_TRAFFIC_SECRET_0 "), std::string::npos) << lines;
  EXPECT_EQ(lines.back(), '\n');
}

/* A symbolic link in the key log's place is not followed: nothing reaches its target. */
TEST_F(TlsKeyLogThroughALink, DoesNotFollowASymbolicLink)
{
  KOR_REQUIRE_PEER("/usr/bin/openssl");
  std::string link = keylogPath("link.txt"), target = keylogPath("target.txt");
  unlink(link.c_str());
  // An old link would make symlink() fail, and an old target would make the check for its absence
  // fail.
  unlink(target.c_str());
  // The target does not exist, so an open that followed the link and was allowed to create would
  // make it appear.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  CtxLogCapture log;
  SServer server(serverArgs("server.pem"));
  TlsConn *c = connect(server.port());
  // A key log that cannot be written must not stop the connection; it is only logged.
  ASSERT_TRUE(c->waitUp()) << c->failureNow();
  struct stat st;
  EXPECT_NE(stat(target.c_str(), &st), 0);
  EXPECT_TRUE(log.contains("Unsuccessful write to master secret file " + link));
}

} // namespace

namespace {

/* The layer over the in-memory bottom layer, its state set by hand: how events and
 * registrations are reconciled with OpenSSL's wants, which a real peer rarely provokes. */
class TlsOverMemory : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_EQ(lib_.rc(), KORCLIENT_OK);
    ASSERT_FALSE(TlsCerts::dir().empty());
    h_ = makeContext({});
    ASSERT_NE(h_, nullptr);
    // The session is put together by hand from the fields this layer needs; no session is created
    // through the API.
    session_.context_p = _korClient_context_fromHandle(h_);
    session_.shared_p = &shared_;
    _korClient_handleSessionDefaultProps(&session_);
    trust_ = TlsCerts::path("trust");
    shared_.sessionProps.sslTrustStore_p = (char *)trust_.c_str();
    session_.curHost = -1;
    // The chain is built from the bottom up: the memory layer goes in first, and adding the TLS
    // layer moves head_ on to it.
    ASSERT_EQ(_korClient_channel_setTransport(&head_, &memLayerFunctions, EventTrace::session, &trace_, &mem_, "MEM",
                                              KORCLIENT_LOG_NOTICE),
              KORCLIENT_OK);
    ASSERT_EQ(_korClient_channel_addTransport(&head_, &_korClient_sslFunctions, &ssl_, "SSL-client"), KORCLIENT_OK);
    tls_ = head_;
    ASSERT_EQ(tls_->methods.openFunction_p(&session_, tls_, &addr_), KORCLIENT_OK);
    // Forgets what the open caused below, so a test sees only the calls it makes itself.
    mem_.calls.clear();
  }
  void TearDown() override
  {
    // Taken down in the reverse order: close, then the transports, then the TLS data, and the
    // context last, since the session refers to it until then.
    tls_->methods.closeFunction_p(tls_);
    _korClient_channel_deleteTransport(head_);
    _korClient_ssl_destroyConnectionData(&ssl_);
    EXPECT_EQ(korClient_context_destroy(&h_), KORCLIENT_OK);
  }
  /* As if the handshake had completed with these registrations and wants. */
  void established(korClient_fdEvent_t above, korClient_fdEvent_t own, bool readWantWrite, bool writeWantRead,
                   korClient_fdEvent_t staleBelow = 0)
  {
    ssl_.state = SSL_ESTABLISHED;
    ssl_.readWantWrite = readWantWrite;
    ssl_.writeWantRead = writeWantRead;
    tls_->aboveEvents = above;
    tls_->ownEvents = own;
    // What is registered below is the union of what the layer above and the TLS layer want.
    // staleBelow adds an event that neither of them wants any more.
    tls_->belowEvents = above | own | staleBelow;
    // The memory layer has to agree with belowEvents, or the calls it records would not match the
    // layer's own view.
    mem_.watched = tls_->belowEvents;
    mem_.calls.clear();
    trace_.events.clear();
  }
  // Plays the event loop: calls the layer's callback and returns the last events it handed up, or
  // 0 if it handed up none.
  korClient_fdEvent_t deliver(korClient_fdEvent_t events)
  {
    trace_.events.clear();
    sslFdCallback(nullptr, 5, events, tls_);
    return trace_.events.empty() ? 0 : trace_.events.back();
  }

  // Declared first, so the library is up before the other members are constructed and goes down
  // after them.
  CtxLibrary lib_;
  korClient_opaqueContext_pt h_ = nullptr;
  _korClient_sessionShared_t shared_{};
  _korClient_session_t session_{};
  std::string trust_;
  _korClient_sockAddr_t addr_{};
  MemLayer mem_;
  EventTrace trace_;
  _korClient_ssl_t ssl_{};
  _korClient_transport_t *head_ = nullptr;
  _korClient_transport_t *tls_ = nullptr;
};

TEST_F(TlsOverMemory, BeforeTheHandshakeCompletes)
{
  EXPECT_EQ(ssl_.state, SSL_TRANSPORT_OPEN);
  EXPECT_EQ(tls_->ownEvents, KORCLIENT_FD_EVENT_WRITE); /* the connect-time WRITE starts the handshake */
  EXPECT_EQ(tls_->aboveEvents, 0u);
  /* a write takes nothing; WRITE comes when the handshake is done */
  std::string bytes = "too early";
  _korClient_ioVector_t v = {(void *)bytes.data(), bytes.size()};
  korClient_uint32_t left = (korClient_uint32_t)bytes.size();
  EXPECT_EQ(tls_->methods.writeFunction_p(tls_, &v, 1, &left), KORCLIENT_OK);
  // Success with nothing taken is how this layer says "blocked", so the caller keeps its bytes and
  // waits for WRITE.
  EXPECT_EQ(left, bytes.size());
  /* what the layer above registers meanwhile waits: WRITE below now would spin the loop */
  EXPECT_EQ(tls_->methods.registerFunction_p(&session_, tls_, KORCLIENT_FD_EVENT_ALL), KORCLIENT_OK);
  EXPECT_TRUE(mem_.calls.empty());
  // The registrations are kept in the layer until the handshake is done, and the memory layer
  // hears nothing of them.
  EXPECT_EQ(ssl_.heldUpEvents, KORCLIENT_FD_EVENT_ALL);
  // Withdrawing works on the held events as well; otherwise WRITE would be registered later
  // although nobody wants it any more.
  EXPECT_EQ(tls_->methods.unregisterFunction_p(&session_, tls_, KORCLIENT_FD_EVENT_WRITE), KORCLIENT_OK);
  EXPECT_EQ(ssl_.heldUpEvents, KORCLIENT_FD_EVENT_READ);
  EXPECT_TRUE(mem_.calls.empty());
  /* reads and downgrades fail with a reason; ERROR from below goes up as it is */
  korClient_uint8_t buf[16];
  korClient_uint32_t n = sizeof(buf);
  EXPECT_EQ(tls_->methods.readFunction_p(tls_, buf, &n), KORCLIENT_FAIL);
  EXPECT_NE(strstr(korClient_getLastErrorInfo()->errorStr, "cannot read in state SSL_TRANSPORT_OPEN"), nullptr);
  EXPECT_EQ(tls_->methods.tCntlFunction_p(tls_, _KORCLIENT_SSL_CMD_DOWNGRADE, nullptr), KORCLIENT_FAIL);
  EXPECT_NE(strstr(korClient_getLastErrorInfo()->errorStr, "cannot downgrade in state SSL_TRANSPORT_OPEN"), nullptr);
  EXPECT_EQ(deliver(KORCLIENT_FD_EVENT_ERROR | KORCLIENT_FD_EVENT_WRITE),
            KORCLIENT_FD_EVENT_ERROR | KORCLIENT_FD_EVENT_WRITE);
}

TEST_F(TlsOverMemory, ControlCommands)
{
  // Number 2 under this layer's own tag is unknown to it. It is refused here and not passed down,
  // and the message ends in the command number.
  EXPECT_EQ(tls_->methods.tCntlFunction_p(tls_, _KORCLIENT_TRANSPORT_CMD(_KORCLIENT_SSL_TAG, 2), nullptr),
            KORCLIENT_FAIL);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_COMMUNICATION_ERROR);
  EXPECT_STREQ(korClient_getLastErrorInfo()->errorStr, "SSL: Invalid Transport Control Commmand, 53534c0000000002");
  int fd = -1;
  // A command with another tag is handed to the layer below: 42 is the memory layer's answer, and
  // its call list shows that the command arrived unchanged.
  EXPECT_EQ(tls_->methods.tCntlFunction_p(tls_, _KORCLIENT_SOCKET_CMD_GET_FD, &fd), KORCLIENT_OK);
  EXPECT_EQ(fd, 42);
  EXPECT_EQ(mem_.calls, (std::vector<std::string>{"cntl 534f434b00000001"}));
}

/* Events on an established connection: a blocked read or write goes on with the event it
 * waited for, presented as the event the layer above registered; what nobody wants any more is
 * withdrawn below. */
TEST_F(TlsOverMemory, EventsOnAnEstablishedConnection)
{
  // READ is 1 and WRITE is 2, which is how they appear in the expected calls, as in "unreg 2".
  constexpr korClient_fdEvent_t R = KORCLIENT_FD_EVENT_READ, W = KORCLIENT_FD_EVENT_WRITE;
  struct Case {
    const char *name;
    korClient_fdEvent_t above, own;
    bool readWantWrite, writeWantRead;
    // The events found below without an owner, the events that arrive, and those the layer above
    // should get for them.
    korClient_fdEvent_t staleBelow, event, up;
    std::vector<std::string> calls;
  } cases[] = {
    {"a read that wanted to write, WRITE comes", R, W, true, false, 0, W, R, {"unreg 2"}},
    {"a write that wanted to read, READ comes", W, R, false, true, 0, R, W, {"unreg 1"}},
    {"a write that wanted to read, both registered above", R | W, R, false, true, 0, R, R | W, {}},
    {"WRITE nobody asks for any more", R, 0, false, false, W, W, 0, {"unreg 2"}},
    {"READ nobody asks for any more", W, 0, false, false, R, R, 0, {"unreg 1"}},
    {"READ and WRITE as asked", R | W, 0, false, false, 0, R | W, R | W, {}},
    {"error from below", R, 0, false, false, 0, KORCLIENT_FD_EVENT_ERROR | R, KORCLIENT_FD_EVENT_ERROR | R, {}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    established(k.above, k.own, k.readWantWrite, k.writeWantRead, k.staleBelow);
    // First row: READ is wanted above, WRITE only by the layer, so both are registered below.
    // WRITE arrives, the blocked read can go on, and READ goes up. Nobody needs WRITE after that,
    // hence "unreg 2". In the third row READ is wanted above as well, so it stays registered and
    // goes up together with WRITE.
    EXPECT_EQ(deliver(k.event), k.up);
    EXPECT_EQ(mem_.calls, k.calls);
    if (k.event != (KORCLIENT_FD_EVENT_ERROR | R)) {
      // The event that was waited for has come, so the wants must be cleared. Left set, they would
      // turn the next event of that kind into the wrong one.
      EXPECT_FALSE(ssl_.readWantWrite);
      EXPECT_FALSE(ssl_.writeWantRead);
    }
  }
}

TEST_F(TlsOverMemory, RegistrationsFromAboveKeepWhatTheLayerStillNeeds)
{
  /* WRITE stays below while a read waits for it, though the layer above withdraws it */
  established(KORCLIENT_FD_EVENT_ALL, KORCLIENT_FD_EVENT_WRITE, true, false);
  // Above goes from READ and WRITE to READ alone, but the layer's own WRITE keeps the union the
  // same, so no call may go down. Without it the blocked read would not be woken.
  EXPECT_EQ(tls_->methods.unregisterFunction_p(&session_, tls_, KORCLIENT_FD_EVENT_WRITE), KORCLIENT_OK);
  EXPECT_TRUE(mem_.calls.empty());
  EXPECT_EQ(mem_.watched, KORCLIENT_FD_EVENT_ALL);
  /* READ registered from above brings a resume-read: records may wait inside OpenSSL */
  established(0, 0, false, false);
  EXPECT_EQ(tls_->methods.registerFunction_p(&session_, tls_, KORCLIENT_FD_EVENT_READ), KORCLIENT_OK);
  // 5 is READ, 1, together with a further bit, 4, that asks for the resume-read. Without it,
  // records already decrypted would wait until the socket had new input.
  EXPECT_EQ(mem_.calls, (std::vector<std::string>{"reg 5"}));
  EXPECT_EQ(mem_.resumeReads, 1);
}

} // namespace
