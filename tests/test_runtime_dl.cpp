/*
 * The optional-library loader, on this machine's TLS and Kerberos libraries and on a small
 * library that lies only next to the library under test.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string>

#include "_korClientOS.h"
#include "runtime_test_util.h"

namespace {

void *const SENTINEL = (void *)0x5e5e;

TEST(RtLoader, BindsTheRealTlsAndKerberosLibraries)
{
  LibraryScope lib;
  void *opensslVersion = SENTINEL, *sslEayVersion = SENTINEL;
  _korClient_symTable_t crypto[] = {{"OpenSSL_version", &opensslVersion, false},
                                    {"SSLeay_version", &sslEayVersion, true}};
  _korClient_libHandle_t h = nullptr;
  ASSERT_EQ(KORCLIENT_OK, _korClient_loadSymbolsFromLibrary(&h, "libcrypto.so.3", crypto, 2));
  EXPECT_NE(nullptr, opensslVersion);
  EXPECT_EQ(nullptr, sslEayVersion); // missing optional rows stay NULL
  std::string file = _korClient_getSharedLibName(h);
  EXPECT_NE(std::string::npos, file.find("libcrypto.so.3")) << file;
  Dl_info info;
  ASSERT_NE(0, dladdr(opensslVersion, &info));
  EXPECT_EQ(std::string(info.dli_fname), file);
  _korClient_closeSharedLib(h);

  struct {
    const char *lib, *sym;
  } libs[] = {{"libssl.so.3", "SSL_free"}, {"libgssapi_krb5.so.2", "gss_init_sec_context"}};
  for (auto &l : libs) {
    void *fn = nullptr;
    _korClient_symTable_t t[] = {{l.sym, &fn, false}};
    _korClient_libHandle_t lh = nullptr;
    EXPECT_EQ(KORCLIENT_OK, _korClient_loadSymbolsFromLibrary(&lh, l.lib, t, 1)) << l.lib;
    EXPECT_NE(nullptr, fn);
    _korClient_closeSharedLib(lh);
  }
  // Opened locally: nothing leaks into the process's global scope.
  EXPECT_EQ(nullptr, _korClient_getSymbolFromMain("SSL_free", true));
  EXPECT_NE(nullptr, _korClient_getSymbolFromMain("malloc", false));
}

TEST(RtLoader, MissingRequiredSymbolStopsTheBinding)
{
  LibraryScope lib;
  void *a = SENTINEL, *b = SENTINEL;
  _korClient_symTable_t t[] = {{"no_such_symbol_anywhere", &a, false}, {"OpenSSL_version", &b, false}};
  _korClient_libHandle_t h = nullptr;
  EXPECT_EQ(KORCLIENT_FAIL, _korClient_loadSymbolsFromLibrary(&h, "libcrypto.so.3", t, 2));
  EXPECT_EQ(nullptr, a);
  EXPECT_EQ(SENTINEL, b); // rows after the failing one are untouched
  EXPECT_EQ(KORCLIENT_SUBCODE_INTERNAL_ERROR, korClient_getLastErrorInfo()->subCode);
  EXPECT_NE(nullptr, strstr(korClient_getLastErrorInfo()->errorStr, "Could not load symbol 'no_such_symbol_anywhere'"));
  ASSERT_NE(nullptr, h); // the caller decides whether to close it
  _korClient_closeSharedLib(h);
}

TEST(RtLoader, ComplainsOnlyWhenAsked)
{
  LibraryScope lib;
  korClient_resetLastErrorInfo();
  EXPECT_EQ(nullptr, _korClient_openSharedLib_complain("libdoesnotexist.so.9", false));
  EXPECT_EQ(KORCLIENT_SUBCODE_OK, korClient_getLastErrorInfo()->subCode);
  EXPECT_EQ(nullptr, _korClient_openSharedLib("libdoesnotexist.so.9"));
  EXPECT_EQ(KORCLIENT_SUBCODE_LIBRARY_NOT_LOADED, korClient_getLastErrorInfo()->subCode);
  EXPECT_NE(nullptr,
            strstr(korClient_getLastErrorInfo()->errorStr, "Could not load library 'libdoesnotexist.so.9', error: "));
  EXPECT_EQ(nullptr, _korClient_getSharedLibName(nullptr));
  EXPECT_EQ(nullptr, _korClient_getSymbolFromSharedLib(nullptr, "x", false));
}

TEST(RtLoader, FindsALibraryNextToItsOwnFile)
{
  LibraryScope lib;
  // Not on any search path: only the second attempt, beside this library, finds it.
  ASSERT_EQ(nullptr, dlopen("libkor_dltest.so", RTLD_NOW | RTLD_NOLOAD));
  void *req = nullptr, *opt = SENTINEL;
  _korClient_symTable_t t[] = {{"kor_dltest_required", &req, false}, {"kor_dltest_missing", &opt, true}};
  LogCapture log;
  korClient_log_setFilterLevel(KORCLIENT_LOG_CATEGORY_SDK, KORCLIENT_LOG_DEBUG);
  _korClient_libHandle_t h = nullptr;
  ASSERT_EQ(KORCLIENT_OK, _korClient_loadSymbolsFromLibrary(&h, "libkor_dltest.so", t, 2));
  EXPECT_TRUE(log.contains("Could not load library 'libkor_dltest.so' without tweaking the path"));
  ASSERT_NE(nullptr, req);
  EXPECT_EQ(7, ((int (*)(void))req)());
  EXPECT_EQ(nullptr, opt);

  _korClient_libHandle_s self{};
  ASSERT_EQ(KORCLIENT_OK, _korClient_getLibraryFileName(&self, (const void *)&_korClient_openSharedLib));
  std::string dir(self.fileName, strrchr(self.fileName, '/') + 1);
  EXPECT_EQ(dir + "libkor_dltest.so", _korClient_getSharedLibName(h));
  _korClient_closeSharedLib(h);
  // A name with a directory part is not looked for beside this library.
  EXPECT_EQ(nullptr, _korClient_openSharedLib_complain("sub/libkor_dltest.so", false));
}

} // namespace
