/*
 * The binding of OpenSSL at run time, each case in a child process of its own (the binding is
 * made once per process): this machine's libraries, candidate lists, a crypto library of
 * neither interface, a TLS library that lacks a required symbol (tried twice), and the 1.0
 * interface on stand-in libraries.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "_korClientSSL.h"
#include "_korClientSession.h"
#include "support/in_child.h"
#include "tls_test_util.h"

using kortest::inChild;
using kortest::occurrences;

namespace {

std::string fake(const char *name)
{
  return std::string(KOR_TEST_BINARY_DIR) + "/lib" + name + ".so";
}

std::vector<std::string> &logLines()
{
  static std::vector<std::string> lines;
  return lines;
}

void onLog(korClient_log_callbackInfo_pt info_p, void *)
{
  logLines().push_back(info_p->msg_p);
}

/* In a child: start the library with the candidate lists, ask for a client context `attempts`
 * times, then run more(); the report holds one line per attempt and then the log. */
std::string probe(const std::string &sslLib, const std::string &cryptoLib, int attempts,
                  const std::function<std::string()> &more = nullptr)
{
  return inChild([&]() -> std::string {
    const char *props[] = {"GLOBAL_SSL_LIB", sslLib.c_str(), "GLOBAL_CRYPTO_LIB", cryptoLib.c_str(), nullptr};
    if (korClient_initialize(KORCLIENT_LOG_NOTICE, props) != KORCLIENT_OK) return "init failed";
    korClient_log_setCallback(onLog, nullptr);
    korClient_log_setFilterLevel(KORCLIENT_LOG_CATEGORY_ALL, KORCLIENT_LOG_DEBUG);
    kortest::BareSession bare(makeContext({}));
    std::string report;
    for (int i = 0; i < attempts; i++) {
      korClient_resetLastErrorInfo();
      korssl::SSL_CTX *ctx_p = _korClient_ssl_getContext(&bare.session, false);
      report += "attempt " + std::to_string(i + 1) + ": " + (ctx_p != nullptr ? "context" : "none") + " subcode " +
                std::to_string(korClient_getLastErrorInfo()->subCode) + " '" + korClient_getLastErrorInfo()->errorStr +
                "'\n";
      if (ctx_p != nullptr) _korClient_ssl_freeContext(ctx_p);
    }
    if (more) report += more();
    for (const std::string &l : logLines()) report += l + "\n";
    return report;
  });
}

TEST(TlsBinding, ThisMachinesLibraries)
{
  std::string r = probe("libssl.so.3,libssl.so.1.1,libssl.so", "libcrypto.so.3,libcrypto.so.1.1,libcrypto.so", 2);
  EXPECT_NE(r.find("attempt 1: context"), std::string::npos) << r;
  EXPECT_NE(r.find("attempt 2: context"), std::string::npos) << r;
  EXPECT_NE(r.find("identified as openssl 1.1 variant."), std::string::npos) << r;
  EXPECT_NE(r.find("Dynamically loaded "), std::string::npos) << r;
  EXPECT_EQ(occurrences(r, "SSL 1.1 variant Using: OpenSSL 3."), 2) << r; /* bound once, reported each time */
  EXPECT_EQ(occurrences(r, "Doing global SSL initialization due to session"), 1) << r;
}

TEST(TlsBinding, ACandidateListFallsThroughToTheFirstThatLoads)
{
  std::string r = probe("libssl.so.3", "libnothere.so.9," + fake("kor_fakecrypto_none") + ",libcrypto.so.3", 1);
  EXPECT_NE(r.find("attempt 1: none"), std::string::npos) << r; /* the second candidate loads, and is refused */
  EXPECT_NE(r.find("Attempting to load library libnothere.so.9"), std::string::npos) << r;
  EXPECT_NE(r.find("Library loading attempt unsuccessful."), std::string::npos) << r;
  EXPECT_EQ(r.find("Attempting to load library libcrypto.so.3"), std::string::npos) << r;

  r = probe("libnothere.so.9,libssl.so.3", "libnothere.so.9,libcrypto.so.3", 1);
  EXPECT_NE(r.find("attempt 1: context"), std::string::npos) << r;
}

TEST(TlsBinding, ACryptoLibraryOfNeitherInterfaceIsRefused)
{
  std::string r = probe("libssl.so.3", fake("kor_fakecrypto_none"), 2);
  /* the open fails with the reason stored, not with whatever the thread held before */
  const std::string refused = "none subcode " + std::to_string(KORCLIENT_SUBCODE_LIBRARY_NOT_LOADED) +
                              " 'Crypto library " + fake("kor_fakecrypto_none") +
                              " lacks symbols for either 1.0 or 1.1 variant.'";
  EXPECT_NE(r.find("attempt 1: " + refused), std::string::npos) << r;
  EXPECT_NE(r.find("attempt 2: " + refused), std::string::npos) << r;
  EXPECT_EQ(occurrences(r, "lacks symbols for either 1.0 or 1.1 variant."), 4) << r; /* stored and logged */
  /* the library opened by the first attempt is used again, not opened again */
  EXPECT_EQ(occurrences(r, "Attempting to load library " + fake("kor_fakecrypto_none")), 1) << r;
}

/* A TLS library that lacks a required row fails the binding, every time: a second attempt must
 * not take the rows bound by the first for OpenSSL linked into the process. */
TEST(TlsBinding, AMissingRequiredSymbolFailsEveryAttempt)
{
  std::string r = probe(fake("kor_fakessl11_noread"), "libcrypto.so.3", 2);
  EXPECT_NE(r.find("attempt 1: none subcode 6 'Could not load symbol 'SSL_read'"), std::string::npos) << r;
  EXPECT_NE(r.find("attempt 2: none subcode 6 'Could not load symbol 'SSL_read'"), std::string::npos) << r;
  EXPECT_EQ(r.find("_SSL_free defined"), std::string::npos) << r;
  EXPECT_EQ(occurrences(r, "Attempting to load library libcrypto.so.3"), 1) << r;
}

/* The 1.0 interface: explicit initialisation, OpenSSL's locks and the older data index. */
TEST(TlsBinding, TheOlderInterfaceOnStandInLibraries)
{
  std::string r = probe(fake("kor_fakessl10"), fake("kor_fakecrypto10"), 1, [] {
    std::string s;
    _korClient_ssl_lockFunction(1, 7, __FILE__, __LINE__);
    s += std::string("lock 7: ") + korClient_getLastErrorInfo()->errorStr + "\n";
    korClient_resetLastErrorInfo();
    _korClient_ssl_lockFunction(1, 3, __FILE__, __LINE__);
    _korClient_ssl_lockFunction(0, 3, __FILE__, __LINE__);
    s += "lock 3: subcode " + std::to_string(korClient_getLastErrorInfo()->subCode) + "\n";
    return s;
  });
  EXPECT_NE(r.find("identified as openssl 1.0 variant."), std::string::npos) << r;
  EXPECT_NE(r.find("Loading for openssl 1.0 variant. number of syms: 32"), std::string::npos) << r;
  EXPECT_NE(r.find("SSL 1.0 variant Using: OpenSSL 1.0.2u-fake"), std::string::npos) << r;
  EXPECT_NE(r.find("Allocating 4 crytpo locks for SSL"), std::string::npos) << r;
  /* bound and initialised; the stand-in makes no context */
  EXPECT_NE(r.find("attempt 1: none subcode 6 'Could not create SSL context for session"), std::string::npos) << r;
  EXPECT_NE(r.find("lock 7: SSL lock of type 7 not valid for lock count of 4"), std::string::npos) << r;
  EXPECT_NE(r.find("lock 3: subcode 0"), std::string::npos) << r;
}

} // namespace
