/*
 * An application that has GSSAPI linked in already: the Kerberos binding takes the process's own
 * entry points and opens no library (the library name points at nothing that exists).
 */
#include <gtest/gtest.h>

#include "_korClientGssKrb.h"
#include "context_test_util.h"
#include "session_test_util.h"

std::atomic<int> HookCounts::attach{0};
std::atomic<int> HookCounts::detach{0};

/* Referenced, so that the link keeps libgssapi_krb5 as this program's own dependency. */
extern "C" void *korTestLinkedGss_g;
void *korTestLinkedGss_g = (void *)&gss_init_sec_context;

TEST(KrbLinked, GssapiInTheProcessIsUsedAndNoLibraryIsOpened)
{
  CtxLibrary lib(KORCLIENT_LOG_DEBUG);
  ASSERT_EQ(lib.rc(), KORCLIENT_OK);
  CtxLogCapture log;
  kortest::BareSession session(nullptr, 1, "(c1,s1)");
  _korClient_gssKrb_global_t *g_p = &_korClient_globalInfo_g.gssKrb;
  snprintf(g_p->gssKrbLibName_a, sizeof(g_p->gssKrbLibName_a), "%s", "libkor-no-such-gssapi.so.9");
  ASSERT_EQ(_korClient_gssKrb_globalInitIfNeeded(session.s), KORCLIENT_OK);
  EXPECT_TRUE(_korClient_gssKrb_isBound());
  EXPECT_EQ(g_p->libHandle, nullptr);
  EXPECT_TRUE(log.contains("_gss_init_sec_context defined, assuming symbols do not need to be dynamically loaded"));
  EXPECT_FALSE(log.contains("Loading GSS Kerberos library"));
  for (const _korClient_symTable_t &row : _korClient_gssKrb_symTable) {
    EXPECT_NE(*row.routine_p, nullptr) << row.name_p;
  }
  /* The entry points are the process's own: a token without any credentials cache fails with
   * GSSAPI's texts. */
  setenv("KRB5CCNAME", "FILE:/nonexistent/kor-no-ccache", 1);
  setenv("KRB5_CONFIG", "/dev/null", 1);
  snprintf(session.props().gssKrbServiceName_a, 8, "korvane");
  EXPECT_EQ(_korClient_gssKrb_initSecContext(session.s, "localhost", 9), KORCLIENT_FAIL);
  EXPECT_EQ(std::string(korClient_getLastErrorInfo()->errorStr).rfind("_gss_init_sec_context error ('", 0), 0u)
    << korClient_getLastErrorInfo()->errorStr;
  EXPECT_EQ(_korClient_gssKrb_cleanUpSession(session.s), KORCLIENT_OK);
}
