/*
 * The TLS binding in a process that links OpenSSL itself: nothing is opened, the process's own
 * OpenSSL is bound; the numbers the library uses of OpenSSL's interface are OpenSSL's; and a
 * TLS 1.3 pre-shared-key handshake against a server written with OpenSSL in this process.
 */
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <thread>

#include "_korClientSSLLib.h"
#include "support/in_child.h"
#include "tls_test_util.h"

// Checks the TLS binding at three levels: constants are compared while compiling, a child process
// shows from its log that the linked OpenSSL is taken, and a session in this process completes or
// fails a pre-shared-key handshake. PskServer plays the other end on a thread of its own: the test
// connects to port(), and result() joins that thread before handing back its text. Only one
// PskServer may be serving at a time, because OpenSSL's callback finds the object through a static
// pointer.
std::atomic<int> HookCounts::attach{0};
std::atomic<int> HookCounts::detach{0};

using namespace kortest;

/* ==== the numbers are OpenSSL's ==== */

static_assert(korssl::kErrorNone == SSL_ERROR_NONE && korssl::kErrorSsl == SSL_ERROR_SSL &&
              korssl::kErrorWantRead == SSL_ERROR_WANT_READ && korssl::kErrorWantWrite == SSL_ERROR_WANT_WRITE &&
              korssl::kErrorSyscall == SSL_ERROR_SYSCALL && korssl::kErrorZeroReturn == SSL_ERROR_ZERO_RETURN);
// OpenSSL offers these settings as macros over SSL_ctrl and SSL_CTX_ctrl, not as exported
// functions, so code that binds symbols at run time has to pass the command numbers itself.
static_assert(korssl::kCtrlMode == SSL_CTRL_MODE && korssl::kCtrlSetTlsextHostname == SSL_CTRL_SET_TLSEXT_HOSTNAME &&
              korssl::kCtrlChainCert == SSL_CTRL_CHAIN_CERT && korssl::kCtrlSetGroups == SSL_CTRL_SET_GROUPS &&
              korssl::kCtrlBuildCertChain == SSL_CTRL_BUILD_CERT_CHAIN &&
              korssl::kCtrlSetMinProtoVersion == SSL_CTRL_SET_MIN_PROTO_VERSION &&
              korssl::kCtrlSetMaxProtoVersion == SSL_CTRL_SET_MAX_PROTO_VERSION);
static_assert(korssl::kModeEnablePartialWrite == SSL_MODE_ENABLE_PARTIAL_WRITE &&
              korssl::kModeAcceptMovingWriteBuffer == SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER &&
              korssl::kTlsextNametypeHostName == TLSEXT_NAMETYPE_host_name);
static_assert(korssl::kVerifyNone == SSL_VERIFY_NONE && korssl::kVerifyPeer == SSL_VERIFY_PEER &&
              korssl::kFiletypePem == SSL_FILETYPE_PEM);
static_assert(korssl::kCbExit == SSL_CB_EXIT && korssl::kCbRead == SSL_CB_READ && korssl::kCbAlert == SSL_CB_ALERT &&
              korssl::kCbHandshakeDone == SSL_CB_HANDSHAKE_DONE && korssl::kStConnect == SSL_ST_CONNECT &&
              korssl::kStAccept == SSL_ST_ACCEPT && korssl::kAdCloseNotify == SSL_AD_CLOSE_NOTIFY);
static_assert(korssl::kCryptoExIndexSsl == CRYPTO_EX_INDEX_SSL && korssl::kCryptoLock == CRYPTO_LOCK &&
              korssl::kOpensslVersion == OPENSSL_VERSION);
static_assert(korssl::kNidCommonName == NID_commonName && korssl::kNidSecp521r1 == NID_secp521r1 &&
              korssl::kX509LuX509 == X509_LU_X509);
static_assert(korssl::kX509ErrCertNotYetValid == X509_V_ERR_CERT_NOT_YET_VALID &&
              korssl::kX509ErrCertHasExpired == X509_V_ERR_CERT_HAS_EXPIRED &&
              korssl::kX509ErrCertChainTooLong == X509_V_ERR_CERT_CHAIN_TOO_LONG &&
              korssl::kX509ErrApplicationVerification == X509_V_ERR_APPLICATION_VERIFICATION &&
              korssl::kX509CheckFlagNoPartialWildcards == X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
static_assert(korssl::kOpNoSslv3 == SSL_OP_NO_SSLv3 && korssl::kOpNoTlsv1 == SSL_OP_NO_TLSv1 &&
              korssl::kOpNoTlsv1_1 == SSL_OP_NO_TLSv1_1 && korssl::kOpNoTlsv1_2 == SSL_OP_NO_TLSv1_2 &&
              korssl::kOpNoTlsv1_3 == SSL_OP_NO_TLSv1_3);
static_assert(korssl::kSsl3Version == SSL3_VERSION && korssl::kTls1Version == TLS1_VERSION &&
              korssl::kTls1_1Version == TLS1_1_VERSION && korssl::kTls1_2Version == TLS1_2_VERSION &&
              korssl::kTls1_3Version == TLS1_3_VERSION);

namespace {

TEST(TlsLinked, NothingIsOpenedWhenTheProcessHasOpenSsl)
{
  // The binding is made once per process, so a child keeps this one apart from the handshake test
  // below.
  std::string r = inChild([]() -> std::string {
    // Static because the log callback is a plain function pointer: its lambda can capture nothing.
    static std::string lines;
    // Neither path exists, so a context can only come from the OpenSSL already in the process.
    const char *props[] = {"GLOBAL_SSL_LIB", "/nonexistent/libssl.so.3", "GLOBAL_CRYPTO_LIB",
                           "/nonexistent/libcrypto.so.3", nullptr};
    if (korClient_initialize(KORCLIENT_LOG_NOTICE, props) != KORCLIENT_OK) return "init failed";
    korClient_log_setCallback([](korClient_log_callbackInfo_pt i, void *) { lines += std::string(i->msg_p) + "\n"; },
                              nullptr);
    korClient_log_setFilterLevel(KORCLIENT_LOG_CATEGORY_ALL, KORCLIENT_LOG_DEBUG);
    BareSession bare(makeContext({}));
    korssl::SSL_CTX *ctx_p = _korClient_ssl_getContext(&bare.session, false);
    std::string report = ctx_p != nullptr ? "context\n" : "none\n";
    _korClient_ssl_freeContext(ctx_p);
    return report + lines;
  });
  // A match at position 0 means the report starts with "context"; a report starting with "none"
  // gives npos.
  EXPECT_EQ(r.rfind("context\n", 0), 0u) << r;
  EXPECT_NE(r.find("_SSL_free defined, assuming symbols do not need to be dynamically loaded"), std::string::npos) << r;
  EXPECT_NE(r.find("_OpenSSL_version defined, assuming linked openSSL is 1.1 variant."), std::string::npos) << r;
  EXPECT_EQ(r.find("Attempting to load library"), std::string::npos) << r;
}

/* A TLS 1.3 server with an external pre-shared key (TLS_AES_256_GCM_SHA384), written with the
 * OpenSSL this process links. */
class PskServer {
public:
  PskServer(const std::string &identity, const std::string &key) : identity_(identity), key_(key)
  {
    // No certificate is loaded, so a handshake can succeed only through the pre-shared key.
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_psk_find_session_callback(ctx_, &PskServer::findSession);
    listen_ = listenOnLoopback(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread uses ctx_ and listen_, so it must have ended before they are released. If no client
  // ever connects, this waits for the poll in serve() to time out.
  ~PskServer()
  {
    thread_.join();
    close(listen_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  // The join makes result_ readable without a lock. The empty thread put in its place keeps
  // thread_ joinable, since the destructor joins again and joining a finished, already joined
  // thread throws.
  std::string result()
  {
    thread_.join();
    thread_ = std::thread([] {});
    return result_;
  }

private:
  // The callback has no user argument, so serve() stores the object here before accepting.
  static PskServer *self_;
  static int findSession(SSL *ssl, const unsigned char *id, size_t idLen, SSL_SESSION **sess)
  {
    PskServer *s = self_;
    s->seen_.assign((const char *)id, idLen);
    *sess = nullptr;
    // Returning 1 with no session means "no such key", not an error; the handshake then goes on
    // without a key and fails for want of a certificate.
    if (s->seen_ != s->identity_) return 1;
    // A TLS 1.3 key is tied to the hash of its suite, so the session must name a suite whose hash
    // the client also uses for this key.
    static const unsigned char suite[2] = {0x13, 0x02};
    // Ownership passes to OpenSSL through *sess, so the session is not freed here.
    SSL_SESSION *t = SSL_SESSION_new();
    SSL_SESSION_set1_master_key(t, (const unsigned char *)s->key_.data(), s->key_.size());
    SSL_SESSION_set_cipher(t, SSL_CIPHER_find(ssl, suite));
    SSL_SESSION_set_protocol_version(t, TLS1_3_VERSION);
    *sess = t;
    return 1;
  }
  void serve()
  {
    self_ = this;
    struct pollfd p = {listen_, POLLIN, 0};
    // Bounded, so that a client that never connects gives a result instead of blocking accept for
    // ever.
    if (poll(&p, 1, 20000) != 1) {
      result_ = "no connection";
      return;
    }
    int fd = accept(listen_, nullptr, nullptr);
    SSL *ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      result_ = "handshake failed, identity '" + seen_ + "'";
    } else {
      char buf[64] = {0};
      // One byte of the buffer stays unused; n is zero or negative on failure, which is reported
      // as empty text.
      int n = SSL_read(ssl, buf, sizeof(buf) - 1);
      result_ = std::string("read '") + (n > 0 ? std::string(buf, n) : "") + "' with " +
                SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)) + ", identity '" + seen_ + "'";
      SSL_shutdown(ssl);
    }
    // SSL_set_fd leaves the descriptor with its caller, so SSL_free does not close it.
    SSL_free(ssl);
    close(fd);
  }
  std::string identity_, key_, seen_, result_;
  SSL_CTX *ctx_ = nullptr;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
};
PskServer *PskServer::self_ = nullptr;

class TlsLinkedSession : public TlsFixture {};

TEST_F(TlsLinkedSession, PreSharedKeyOverTls13)
{
  // The length is given because the first byte is zero: built from a C string, the key would be
  // empty.
  const std::string key("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
  for (bool rightKey : {true, false}) {
    SCOPED_TRACE(rightKey ? "right key" : "wrong key");
    pskProps(rightKey);
    PskServer server("psk:alice?vpn1", key);
    TlsConn *c = connect(server.port());
    if (rightKey) {
      ASSERT_TRUE(c->waitUp()) << c->failureNow();
      EXPECT_EQ(write(c, "psk13 ping"), 0u);
      EXPECT_EQ(server.result(), "read 'psk13 ping' with TLS_AES_256_GCM_SHA384, identity 'psk:alice?vpn1'");
    } else {
      EXPECT_FALSE(c->waitUp());
      // The identity is still reported because the server looks it up before the key is proved
      // wrong.
      EXPECT_EQ(server.result(), "handshake failed, identity 'psk:alice?vpn1'");
    }
    closeChain(c);
  }
}

} // namespace
