/*
 * The TLS layer over TCP on real loopback peers (openssl s_server, stunnel4, a scripted Python
 * TLS peer), with a context that runs its own thread: verification, protocol versions, client
 * certificates, security defaults, bytes both ways under blocking writes, bad peers, the
 * downgrade to plain text, the server side and the key log.
 */
#include <fcntl.h>

#include "tls_test_util.h"

std::atomic<int> HookCounts::attach{0};
std::atomic<int> HookCounts::detach{0};

using namespace kortest;

namespace {

class Tls : public TlsFixture {};

using PropsFn = std::function<void(_korClient_session_props_t &)>;

/* What becomes of a handshake with s_server presenting a certificate. */
struct VerifyCase {
  const char *name;
  const char *cert; /* the server's, under the test directory; its key has the .key name */
  const char *host;
  PropsFn setup;
  korClient_subCode_t subCode; /* OK: the connection comes up */
  const char *text;            /* in the stored failure */
};

std::vector<std::string> serverArgs(const std::string &cert)
{
  std::vector<std::string> args = {"-cert", TlsCerts::path(cert), "-key",
                                   TlsCerts::path(cert.substr(0, cert.rfind('.')) + ".key")};
  if (cert.rfind("chain/", 0) == 0) {
    args.push_back("-cert_chain");
    args.push_back(TlsCerts::path("chain/inter.pem"));
  }
  return args;
}

TEST_F(Tls, VerificationOutcomes)
{
  KOR_REQUIRE_PEER("/usr/bin/openssl");
  static std::string hashed = "hashed:" + TlsCerts::path("hashed");
  static std::string chainTrust = TlsCerts::path("chain/trust");
  static std::string caDer = TlsCerts::read("ca.der");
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
       p.sslMaxChainDepth = 1;
     },
     KORCLIENT_SUBCODE_UNTRUSTED_CERTIFICATE, "rc='certificate chain too long'"},
  };
  for (const VerifyCase &k : cases) {
    SCOPED_TRACE(k.name);
    resetProps();
    if (k.setup) k.setup(props());
    SServer server(serverArgs(k.cert));
    ASSERT_NE(server.port(), 0);
    TlsConn *c = connect(server.port(), k.host);
    bool up = c->waitUp();
    if (k.subCode == KORCLIENT_SUBCODE_OK) {
      EXPECT_TRUE(up) << c->failureNow();
      EXPECT_EQ(c->ssl().state, SSL_ESTABLISHED);
    } else {
      EXPECT_FALSE(up);
      EXPECT_FALSE(c->openFailed);
      EXPECT_EQ(c->subCode, k.subCode) << c->failureNow();
      EXPECT_NE(c->failureNow().find(k.text), std::string::npos) << c->failureNow();
    }
  }
}

/* Settings that cannot be applied fail the open itself, with their reason. */
TEST_F(Tls, AnOpenThatCannotApplyTheSessionsSettingsFails)
{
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
       p.sslClientKeyFile_p = (char *)encKey.c_str();
     },
     KORCLIENT_SUBCODE_FAILED_LOADING_CERTIFICATE_AND_KEY, "can't open file '"},
    {"wrong pass phrase of the key",
     [](auto &p) {
       p.authScheme = _KORCLIENT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE;
       p.sslClientCertFile_p = (char *)cert.c_str();
       p.sslClientKeyFile_p = (char *)encKey.c_str();
       p.sslClientKeyFilePasswd_p = (char *)"not the pass phrase";
     },
     KORCLIENT_SUBCODE_FAILED_LOADING_CERTIFICATE_AND_KEY, "Failed to add the private key from file '"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    resetProps();
    k.setup(props());
    TlsConn *c = connect(1);
    EXPECT_TRUE(c->openFailed);
    EXPECT_EQ(c->subCode, k.subCode) << c->failureNow();
    EXPECT_NE(c->failureNow().find(k.text), std::string::npos) << c->failureNow();
    EXPECT_EQ(c->ssl().ssl_p, nullptr);
    EXPECT_EQ(c->ssl().sslSendBuffer_p, nullptr);
    EXPECT_EQ(c->conn.transDataSocket.fd, -1); /* nothing was opened below */
  }
}

/* Records the negotiated version from the handshake's log line. */
class LoggedVersion {
public:
  LoggedVersion() { korClient_log_setFilterLevel(KORCLIENT_LOG_CATEGORY_ALL, KORCLIENT_LOG_INFO); }
  ~LoggedVersion() { korClient_log_setFilterLevel(KORCLIENT_LOG_CATEGORY_ALL, KORCLIENT_LOG_NOTICE); }
  bool saw(const std::string &version) { return log_.contains("version '" + version + "'"); }

private:
  CtxLogCapture log_;
};

TEST_F(Tls, ProtocolVersions)
{
  KOR_REQUIRE_PEER("/usr/bin/openssl");
  struct Case {
    const char *name;
    const char *serverOnly; /* "-tls1_2", "-tls1_3" or "" */
    PropsFn setup;
    const char *version; /* negotiated, or NULL: the handshake fails */
  } cases[] = {
    {"defaults", "", nullptr, "TLSv1.3"},
    {"defaults against a TLS 1.2 server", "-tls1_2", nullptr, "TLSv1.2"},
    {"maximum TLS 1.2", "", [](auto &p) { p.tlsMaxVersion = _KORCLIENT_SSL_PROTOCOL_TLSV1_2; }, "TLSv1.2"},
    {"minimum TLS 1.3 against a TLS 1.2 server", "-tls1_2",
     [](auto &p) { p.tlsMinVersion = _KORCLIENT_SSL_PROTOCOL_TLSV1_3; }, nullptr},
    {"protocol mask TLS 1.2 against a TLS 1.3 server", "-tls1_3",
     [](auto &p) {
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
       p.sslExcludedProtocolMask = _KORCLIENT_SSL_PROTOCOL_TLSV1_3;
     },
     "TLSv1.2"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    resetProps();
    if (k.setup) k.setup(props());
    std::vector<std::string> args = serverArgs("server.pem");
    if (k.serverOnly[0] != '\0') args.push_back(k.serverOnly);
    SServer server(args);
    ASSERT_NE(server.port(), 0);
    LoggedVersion log;
    TlsConn *c = connect(server.port());
    if (k.version != nullptr) {
      ASSERT_TRUE(c->waitUp()) << c->failureNow();
      EXPECT_TRUE(log.saw(k.version));
    } else {
      EXPECT_FALSE(c->waitUp());
      EXPECT_EQ(c->subCode, KORCLIENT_SUBCODE_COMMUNICATION_ERROR) << c->failureNow();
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
  std::vector<std::string> weakServer = serverArgs("weak.pem");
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
       p.opensslSecurityLevel = 0;
       p.tlsMinVersion = 0;
       p.sslExcludedProtocolMask = _KORCLIENT_SSL_PROTOCOL_SSLV3;
     },
     false,
     "SSL error: '"},
    {"TLS 1.1 server, TLS 1.1 asked for",
     {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"},
     [](auto &p) {
       p.opensslSecurityLevel = 0;
       p.tlsMinVersion = 0;
       p.sslProtocolMask = _KORCLIENT_SSL_PROTOCOL_TLSV1_1;
     },
     true,
     ""},
  };
  for (Case &k : cases) {
    SCOPED_TRACE(k.name);
    resetProps();
    if (k.setup) k.setup(props());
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
  EXPECT_EQ(strstr(_korClient_default_sslCipherList_g, "DES"), nullptr);
}

/* Waits for a line of the server's output that contains text. */
bool serverPrinted(SServer &server, const std::string &text)
{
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
       p.sslClientKeyFilePasswd_p = (char *)pass.c_str();
     },
     true},
    {"certificate and key in memory",
     [](auto &p) {
       p.authScheme = _KORCLIENT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE;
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
    for (const char *a : {"-Verify", "1", "-verify_return_error", "-verifyCAfile"}) args.push_back(a);
    args.push_back(TlsCerts::path("ca.pem"));
    SServer server(args);
    ASSERT_NE(server.port(), 0);
    TlsConn *c = connect(server.port());
    if (k.accepted) {
      ASSERT_TRUE(c->waitUp()) << c->failureNow();
      EXPECT_EQ(write(c, "ping from the client\n"), 0u);
      EXPECT_TRUE(serverPrinted(server, "ping from the client"));
    } else {
      /* TLS 1.3: the server refuses after the client's part of the handshake. */
      if (c->waitUp()) {
        ASSERT_EQ(reg(c, KORCLIENT_FD_EVENT_READ), KORCLIENT_OK);
      }
      ASSERT_TRUE(c->waitFor([c] { return c->error; }));
      EXPECT_NE(c->failureNow().find("certificate required"), std::string::npos) << c->failureNow();
    }
  }
}

TEST_F(Tls, PreSharedKeyOverTls12)
{
  KOR_REQUIRE_PEER("/usr/bin/openssl");
  for (bool rightKey : {true, false}) {
    SCOPED_TRACE(rightKey ? "right key" : "wrong key");
    resetProps();
    props().authScheme = _KORCLIENT_AUTHENTICATION_SCHEME_TLS_PSK;
    snprintf(props().username_a, sizeof(props().username_a), "alice");
    snprintf(props().vpnName_a, sizeof(props().vpnName_a), "vpn1");
    /* base64 of 00 11 .. ff, or of 16 other bytes */
    props().sslClientPsk_p = (char *)(rightKey ? "ABEiM0RVZneImaq7zN3u/w==" : "AAAAAAAAAAAAAAAAAAAAAA==");
    SServer server({"-psk", "00112233445566778899aabbccddeeff", "-psk_identity", "psk:alice?vpn1", "-nocert", "-tls1_2",
                    "-cipher", "PSK"});
    ASSERT_NE(server.port(), 0);
    TlsConn *c = connect(server.port());
    if (rightKey) {
      ASSERT_TRUE(c->waitUp()) << c->failureNow();
      EXPECT_EQ(write(c, "psk ping\n"), 0u);
      EXPECT_TRUE(serverPrinted(server, "psk ping"));
    } else {
      EXPECT_FALSE(c->waitUp());
    }
  }
}

} // namespace
