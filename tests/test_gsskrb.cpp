/*
 * Kerberos tokens against a real MIT KDC that each test starts on loopback (a throw-away realm:
 * service principal korvane/localhost with a keytab, a ticket for alice from kinit), with
 * python3-gssapi as the independent acceptor and initiator, and the binding itself: a library
 * that binds only part-way leaves nothing bound and a later attempt starts again.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "_korClientGssKrb.h"
#include "context_test_util.h"
#include "session_test_util.h"
#include "support/child_process.h"
#include "support/simrouter.h"

std::atomic<int> HookCounts::attach{0};
std::atomic<int> HookCounts::detach{0};

/* MIT Kerberos loses the acceptor principal it built when gss_acquire_cred fails for want of a
 * keytab (the listener-failure case below): that leak is GSSAPI's own. */
extern "C" const char *__lsan_default_suppressions()
{
  return "leak:krb5_build_principal_alloc_va\n";
}

namespace {

using kortest::BareSession;
using kortest::ChildProcess;

const std::string kPeer = std::string(KOR_SOURCE_DIR) + "/tests/support/gss_peer.py";
const char kHost[] = "localhost";
const char kUser[] = "alice@KORTEST.LOCAL";

#define PEER_MISSING(what)                                                                                             \
  do {                                                                                                                 \
    if (getenv("CI")) FAIL() << (what) << " is missing (CI is set)";                                                   \
    GTEST_SKIP() << (what) << " is missing";                                                                           \
  } while (0)

std::string toHex(const void *p, size_t n)
{
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = ((const unsigned char *)p)[i];
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out.empty() ? "-" : out;
}

std::vector<unsigned char> fromHex(const std::string &s)
{
  std::vector<unsigned char> out;
  if (s == "-") return out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back((unsigned char)std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

std::vector<std::string> words(const std::string &line)
{
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string::npos) j = line.size();
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string lastError()
{
  return korClient_getLastErrorInfo()->errorStr;
}

std::string sessionToken(BareSession &bs)
{
  const void *t = nullptr;
  size_t n = 0;
  if (_korClient_gssKrb_getToken(bs.s, &t, &n) != KORCLIENT_OK) return "-";
  return toHex(t, n);
}

struct TempDir {
  std::string path;
  TempDir()
  {
    char tmpl[] = "/tmp/kor-gsskrb-XXXXXX";
    if (mkdtemp(tmpl)) path = tmpl;
  }
  ~TempDir()
  {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

/* The library started, GSSAPI bound, a realm running with its environment exported, a Kerberos
 * session (service "korvane", mutual authentication on) and the python peer. */
class KrbTest : public ::testing::Test {
protected:
  TempDir dir;
  std::unique_ptr<kortest::KrbRealm> realm;
  std::unique_ptr<CtxLibrary> lib;
  std::unique_ptr<BareSession> session;
  std::unique_ptr<ChildProcess> peer;
  CtxLogCapture log;

  void SetUp() override
  {
    if (system("/usr/bin/python3 -c 'import gssapi' 2>/dev/null") != 0) PEER_MISSING("python3-gssapi");
    realm = std::make_unique<kortest::KrbRealm>(dir.path + "/realm");
    if (!realm->started()) {
      PEER_MISSING("a Kerberos realm (krb5-kdc, krb5-admin-server, krb5-user): " + realm->startError());
    }
    realm->exportEnv();
    lib = std::make_unique<CtxLibrary>(KORCLIENT_LOG_INFO);
    ASSERT_EQ(lib->rc(), KORCLIENT_OK);
    session = std::make_unique<BareSession>(nullptr, 1, "(c1,s1)");
    session->props().authScheme = _KORCLIENT_AUTHENTICATION_SCHEME_GSS_KERBEROS;
    session->props().gssKrbMutualAuth = true;
    snprintf(session->props().gssKrbServiceName_a, sizeof(session->props().gssKrbServiceName_a), "korvane");
    ASSERT_EQ(_korClient_gssKrb_globalInitIfNeeded(session->s), KORCLIENT_OK) << lastError();
    _korClient_gssKrb_initSession(session->s);
    peer = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/python3", kPeer});
    ASSERT_TRUE(peer->started());
  }
  void TearDown() override
  {
    if (session) _korClient_gssKrb_cleanUpSession(session->s);
    peer.reset();
    session.reset();
    lib.reset();
    if (realm) realm->stop();
  }
  /* A peer command's answer, split into words ("ok", ...). */
  std::vector<std::string> ask(const std::string &line) { return words(peer->ask(line, 20000)); }
};

/* Mutual authentication on and off against the reply token the router sends back: the real reply,
 * none at all, or one with a byte changed. Without mutual authentication the client asks nothing
 * of the reply; a reply that does not fit the state of the exchange is refused whatever it is. */
TEST_F(KrbTest, ReplyTokenTable)
{
  enum Reply { GOOD, ABSENT, CORRUPTED };
  struct Row {
    bool mutualAtInit;
    bool mutualAtReply;
    Reply reply;
    korClient_returnCode_t rc;
    const char *text; /* start of the stored text on failure */
  } rows[] = {
    {true, true, GOOD, KORCLIENT_OK, nullptr},
    {true, true, ABSENT, KORCLIENT_FAIL, "empty token rejected by API on session '(c1,s1)'"},
    {true, true, CORRUPTED, KORCLIENT_FAIL, "gss_init_sec_context token rejected by API ('"},
    {false, false, GOOD, KORCLIENT_OK, nullptr},
    {false, false, ABSENT, KORCLIENT_OK, nullptr},
    {false, false, CORRUPTED, KORCLIENT_OK, nullptr},
    /* an exchange that still needs the reply, but mutual authentication is no longer asked for */
    {true, false, GOOD, KORCLIENT_FAIL, "Token rejected by API on session '(c1,s1)', connection '"},
    /* an exchange complete at once, but the session now asks for mutual authentication of a reply
     * the acceptor never made */
    {false, true, CORRUPTED, KORCLIENT_FAIL, "Token rejected by API on session '(c1,s1)', connection '"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "mutual " << row.mutualAtInit << "/" << row.mutualAtReply << " reply "
                                    << row.reply);
    session->props().gssKrbMutualAuth = row.mutualAtInit;
    ASSERT_EQ(_korClient_gssKrb_initSecContext(session->s, kHost, sizeof(kHost) - 1), KORCLIENT_OK) << lastError();
    EXPECT_EQ(session->s->gssKrb.rc, row.mutualAtInit ? 1u : 0u);
    EXPECT_EQ(session->s->gssKrb.flags, row.mutualAtInit ? (OM_uint32)GSS_C_MUTUAL_FLAG : 0u);
    std::vector<std::string> a = ask("accept " + sessionToken(*session));
    ASSERT_EQ(a.size(), 4u);
    ASSERT_EQ(a[0], "ok");
    EXPECT_EQ(a[2], "1");   /* the independent acceptor completed the context */
    EXPECT_EQ(a[3], kUser); /* and authenticated our user */
    std::vector<unsigned char> reply = fromHex(a[1]);
    EXPECT_EQ(reply.empty(), !row.mutualAtInit); /* a reply token only for mutual authentication */
    if (row.reply == ABSENT) reply.clear();
    if (row.reply == CORRUPTED) {
      if (reply.empty()) reply = {0x6f, 0x81, 0x00};
      reply[reply.size() / 2] ^= 0x5a;
    }
    session->props().gssKrbMutualAuth = row.mutualAtReply;
    korClient_resetLastErrorInfo();
    korClient_returnCode_t rc =
      _korClient_gssKrb_verifyPeerToken(session->s, reply.empty() ? nullptr : reply.data(), reply.size());
    EXPECT_EQ(rc, row.rc) << lastError();
    if (row.text != nullptr) {
      EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_LOGIN_FAILURE);
      EXPECT_EQ(lastError().rfind(row.text, 0), 0u) << lastError();
    }
    if (row.mutualAtInit != row.mutualAtReply) {
      std::string want =
        std::string("rc=") + (row.mutualAtInit ? "1" : "0") + ", mutual=" + (row.mutualAtReply ? "1" : "0");
      EXPECT_NE(lastError().find(want), std::string::npos) << lastError();
    }
    /* every outcome ends the exchange */
    EXPECT_EQ(session->s->gssKrb.context_handle, GSS_C_NO_CONTEXT);
    EXPECT_EQ(session->s->gssKrb.target_name, GSS_C_NO_NAME);
    EXPECT_EQ(sessionToken(*session), "-");
  }
}

/* The listening side: service credentials from the keytab, a token made by the independent
 * initiator accepted, the principal it authenticated kept for the session and logged, and the
 * reply token completes the initiator's mutual authentication. */
TEST_F(KrbTest, ListenerAcceptsAPeerAndNamesItsPrincipal)
{
  ASSERT_EQ(_korClient_gssKrb_acquireServiceCreds(session->s, kHost, sizeof(kHost) - 1), KORCLIENT_OK);
  EXPECT_NE(session->s->gssKrb.cred_handle, GSS_C_NO_CREDENTIAL);
  EXPECT_TRUE(log.contains("_korClient_gssKrb_acquireServiceCreds: hostName 'localhost', service name "
                           "'korvane@localhost'"));
  std::vector<std::string> a = ask("init korvane@localhost mutual");
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(a[0], "ok");
  std::vector<unsigned char> token = fromHex(a[1]);
  ASSERT_EQ(_korClient_gssKrb_acceptSecContext(session->s, token.data(), token.size()), KORCLIENT_OK) << lastError();
  EXPECT_STREQ(_korClient_gssKrb_getAcceptedName(session->s), kUser);
  EXPECT_TRUE(log.contains("gss_accept_sec_context: Accepted credentials for 'alice@KORTEST.LOCAL'"));
  std::vector<std::string> done = ask("step " + sessionToken(*session));
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0], "ok");
  EXPECT_EQ(done[2], "1"); /* the initiator verified our reply */
  /* credentials acquired again replace the first ones */
  EXPECT_EQ(_korClient_gssKrb_acquireServiceCreds(session->s, kHost, sizeof(kHost) - 1), KORCLIENT_OK);
}

/* A token that is damaged, and one whose context the acceptor cannot finish in one step (the
 * initiator asked for the three-leg DCE style), are both refused, and leave no principal behind. */
TEST_F(KrbTest, ListenerRefusesBadAndUnfinishedTokens)
{
  ASSERT_EQ(_korClient_gssKrb_acquireServiceCreds(session->s, kHost, sizeof(kHost) - 1), KORCLIENT_OK);
  struct Row {
    const char *flags;
    bool damage;
    const char *why;                /* in GSSAPI's status texts */
  } rows[] = {{"mutual", true, ""}, /* GSSAPI names whichever part the change broke */
              {"mutual,dce", false, "The routine must be called again to complete its function"}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.flags);
    std::vector<std::string> a = ask(std::string("init korvane@localhost ") + row.flags);
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(a[0], "ok");
    std::vector<unsigned char> token = fromHex(a[1]);
    if (row.damage) token[token.size() / 2] ^= 0x5a;
    ASSERT_EQ(_korClient_gssKrb_acceptSecContext(session->s, token.data(), token.size()), KORCLIENT_FAIL);
    EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_LOGIN_FAILURE);
    EXPECT_EQ(lastError().rfind("gss_accept_sec_context error ('", 0), 0u) << lastError();
    EXPECT_NE(lastError().find(row.why), std::string::npos) << lastError();
    EXPECT_STREQ(_korClient_gssKrb_getAcceptedName(session->s), "");
    EXPECT_EQ(sessionToken(*session), "-");
  }
  EXPECT_FALSE(log.contains("Accepted credentials"));
}

/* Without a credentials cache the first token cannot be made: LOGIN_FAILURE, with GSSAPI's own
 * texts for the major and the minor status. */
TEST_F(KrbTest, NoCredentialsCacheFailsWithGssapiTexts)
{
  std::string none = "FILE:" + dir.path + "/no-such-ccache";
  setenv("KRB5CCNAME", none.c_str(), 1);
  ASSERT_EQ(_korClient_gssKrb_initSecContext(session->s, kHost, sizeof(kHost) - 1), KORCLIENT_FAIL);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_LOGIN_FAILURE);
  std::string text = lastError();
  const std::string head = "_gss_init_sec_context error ('";
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  size_t majorEnd = text.find("', '");
  ASSERT_NE(majorEnd, std::string::npos) << text;
  EXPECT_GT(majorEnd, head.size()) << "the major status has a text: " << text;
  EXPECT_NE(text.find("No Kerberos credentials available"), std::string::npos) << text;
  /* the stored text keeps 255 characters; the log line has it all */
  EXPECT_TRUE(log.contains("'), serviceName 'korvane@localhost', on session '(c1,s1)'"));
  EXPECT_EQ(sessionToken(*session), "-");
}

/* The service principal's buffer holds the host and 258 characters more: a service name of 256
 * characters still fits (the KDC then does not know the principal), one that fills the whole
 * property without its terminator does not. Listener credentials without a keytab only log. */
TEST_F(KrbTest, ServiceNameBufferAndListenerFailures)
{
  char *service_p = session->props().gssKrbServiceName_a;
  memset(service_p, 'k', 256);
  service_p[256] = '\0';
  EXPECT_EQ(_korClient_gssKrb_initSecContext(session->s, "localhost1", 10), KORCLIENT_FAIL);
  EXPECT_EQ(lastError().find("Failed to build the service name"), std::string::npos) << lastError();
  EXPECT_EQ(lastError().rfind("_gss_init_sec_context error ('", 0), 0u) << lastError();

  memset(service_p, 'k', _KORCLIENT_SESSION_KRB_SERVICE_NAME_SIZE); /* no terminator left */
  EXPECT_EQ(_korClient_gssKrb_initSecContext(session->s, "localhost1", 10), KORCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Session '(c1,s1)': Failed to build the service name for host 'localhost1'.");

  snprintf(service_p, 8, "korvane");
  std::string none = "FILE:" + dir.path + "/no-such-keytab";
  setenv("KRB5_KTNAME", none.c_str(), 1);
  korClient_resetLastErrorInfo();
  EXPECT_EQ(_korClient_gssKrb_acquireServiceCreds(session->s, kHost, sizeof(kHost) - 1), KORCLIENT_FAIL);
  EXPECT_TRUE(log.contains("gss_acquire_cred error '("));
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_OK); /* listener failures only log */
  EXPECT_EQ(session->s->gssKrb.cred_handle, GSS_C_NO_CREDENTIAL);
}

/* A library that has only the first four entry points: the binding fails and leaves nothing
 * bound, token operations refuse to run instead of calling through an empty entry, a second
 * attempt fails the same way, and the real library binds afterwards. */
TEST(KrbBinding, PartialBindingLeavesNothingBoundAndARetryStartsAgain)
{
  CtxLibrary lib(KORCLIENT_LOG_INFO);
  ASSERT_EQ(lib.rc(), KORCLIENT_OK);
  CtxLogCapture log;
  BareSession session(nullptr, 1, "(c1,s1)");
  _korClient_gssKrb_global_t *g_p = &_korClient_globalInfo_g.gssKrb;
  snprintf(g_p->gssKrbLibName_a, sizeof(g_p->gssKrbLibName_a), "%s", KOR_GSS_PARTIAL_LIB);
  for (int attempt = 0; attempt < 2; attempt++) {
    EXPECT_EQ(_korClient_gssKrb_globalInitIfNeeded(session.s), KORCLIENT_FAIL);
    EXPECT_FALSE(_korClient_gssKrb_isBound());
    EXPECT_EQ(g_p->libHandle, nullptr);
    for (const _korClient_symTable_t &row : _korClient_gssKrb_symTable) {
      EXPECT_EQ(*row.routine_p, nullptr) << row.name_p;
    }
    EXPECT_EQ(_korClient_gssKrb_initSecContext(session.s, kHost, sizeof(kHost) - 1), KORCLIENT_FAIL);
    EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_LIBRARY_NOT_LOADED);
    EXPECT_EQ(_korClient_gssKrb_acceptSecContext(session.s, "x", 1), KORCLIENT_FAIL);
    EXPECT_EQ(_korClient_gssKrb_verifyPeerToken(session.s, "x", 1), KORCLIENT_FAIL);
    EXPECT_EQ(_korClient_gssKrb_acquireServiceCreds(session.s, kHost, sizeof(kHost) - 1), KORCLIENT_FAIL);
    EXPECT_EQ(_korClient_gssKrb_cleanUpSecContext(session.s), KORCLIENT_OK);
  }
  EXPECT_TRUE(log.contains("Could not load symbol 'gss_release_name'"));
  snprintf(g_p->gssKrbLibName_a, sizeof(g_p->gssKrbLibName_a), "%s", "libgssapi_krb5.so.2");
  EXPECT_EQ(_korClient_gssKrb_globalInitIfNeeded(session.s), KORCLIENT_OK) << lastError();
  EXPECT_TRUE(_korClient_gssKrb_isBound());
  EXPECT_NE(g_p->libHandle, nullptr);
  EXPECT_TRUE(log.contains("Dynamically loaded libgssapi_krb5.so.2"));
  for (const _korClient_symTable_t &row : _korClient_gssKrb_symTable) {
    EXPECT_NE(*row.routine_p, nullptr) << row.name_p;
  }
  /* bound once for the process: a later call does nothing */
  EXPECT_EQ(_korClient_gssKrb_globalInitIfNeeded(session.s), KORCLIENT_OK);
}

} // namespace
