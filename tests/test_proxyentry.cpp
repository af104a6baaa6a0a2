// Proxied host entries taken apart for the proxy layers: router host and port, user name and
// password, the proxy's host with its default port, the proxy description, and the failure
// texts, which never show the user information.

#include "_korClientOS.h"
#include "_korClientSession.h"
#include "_korClientTransport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex linesMutex;
std::vector<std::string> lines;

// The text is copied into a std::string, so the list does not depend on msg_p once the callback
// has returned. The lock pairs with those in SetUp and in the secrets check, which touch the same
// vector.
void collectLine(korClient_log_callbackInfo_pt info_p, void *)
{
  std::lock_guard<std::mutex> g(linesMutex);
  lines.emplace_back(info_p->msg_p);
}

constexpr const char *SOCKS5 = "socks5://";
constexpr const char *HTTPC = "httpc://";

class ProxyEntry : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    // Registered before the library is initialized, and unregistered after cleanup, so lines
    // logged during both steps also have a receiver.
    ASSERT_EQ(korClient_log_setCallback(collectLine, nullptr), KORCLIENT_OK);
    ASSERT_EQ(korClient_initialize(KORCLIENT_LOG_DEBUG, nullptr), KORCLIENT_OK);
  }
  static void TearDownTestSuite()
  {
    korClient_cleanup();
    korClient_log_unsetCallback();
  }
  void SetUp() override
  {
    // A bare zeroed session stands in for a created one; the default-properties call supplies
    // shared_p, which TearDown frees separately.
    session_p = (_korClient_session_pt)calloc(1, sizeof(_korClient_session_t));
    ASSERT_NE(session_p, nullptr);
    _korClient_handleSessionDefaultProps(session_p);
    ASSERT_NE(session_p->shared_p, nullptr);
    // This name is what the expected error texts quote as '(c1,s1)'.
    snprintf(session_p->debugName_a, sizeof(session_p->debugName_a), "(c1,s1)");
    // TearDown releases the host copy whether or not a test parsed anything, so the struct must
    // start with null pointers.
    memset(&proxy, 0, sizeof(proxy));
    korClient_resetLastErrorInfo();
    std::lock_guard<std::mutex> g(linesMutex);
    lines.clear();
  }
  void TearDown() override
  {
    _korClient_proxy_releaseHostCopy(&proxy);
    free(session_p->shared_p);
    free(session_p);
  }

  // The SOCKS5 schema gets default port 1080 and any other schema 3128; 55555 is the router port
  // handed in by the caller. The proxy struct is not cleared between calls, so a second parse in
  // one test starts from the state the first one left. With the default validation mode, names
  // such as "p" need not resolve.
  korClient_returnCode_t parse(const char *entry, const char *schema, int validateHost = _KORCLIENT_VALIDATE_HOST_NONE)
  {
    session_p->shared_p->sessionProps.validateHost = validateHost;
    int defaultPort = strcmp(schema, SOCKS5) == 0 ? 1080 : 3128;
    return _korClient_proxy_initInetSocketStruct(entry, 55555, session_p, &proxy, schema, defaultPort);
  }
  static std::string text(const char *p) { return p != nullptr ? std::string(p) : std::string("<none>"); }
  // Built from pointer and length, so the result ends where the parser says the host ends:
  // "p:1090" must yield "p", whatever follows in memory.
  std::string proxyHost() const { return std::string(proxy.connectAddr.hostname_p, proxy.connectAddr.hostname_len); }

  _korClient_session_pt session_p = nullptr;
  _korClient_transportProxy_t proxy;
};

TEST_F(ProxyEntry, EntriesAreTakenApart)
{
  struct {
    const char *entry;
    const char *schema;
    const char *target, *user, *password, *proxyHost;
    int proxyPort;
    // The description leaves out the user information and shows a port just when the entry names
    // one. The last row pins the cut of an overlong text at 63 characters, while the host itself
    // stays whole.
    const char *description;
  } cases[] = {
    {"h:80%socks5://p:1090", SOCKS5, "h", "<none>", "<none>", "p", 1090, "via proxy: socks5://p:1090"},
    {"h%socks5://p", SOCKS5, "h", "<none>", "<none>", "p", 1080, "via proxy: socks5://p"},
    {"h%httpc://p", HTTPC, "h", "<none>", "<none>", "p", 3128, "via proxy: httpc://p"},
    {"ws-host:8080/kwp/x%httpc://alice:pw@p:8888", HTTPC, "ws-host", "alice", "pw", "p", 8888,
     "via proxy: httpc://p:8888"},
    {"[fe80::1%eth0]:5%socks5://[fe80::2%eth1]", SOCKS5, "[fe80::1%eth0]", "<none>", "<none>", "[fe80::2%eth1]", 1080,
     "via proxy: socks5://[fe80::2%eth1]"},
    // Only the first ":" splits; the password runs to the last "@" and may hold "%", ":" and "@".
    {"h%socks5://u:p%w:x@y@q:1", SOCKS5, "h", "u", "p%w:x@y", "q", 1, "via proxy: socks5://q:1"},
    {"h%socks5://:@q", SOCKS5, "h", "", "", "q", 1080, "via proxy: socks5://q"},
    {"router%socks5://p.with.a.very.long.name.that.does.not.fit.the.description.example.com", SOCKS5, "router",
     "<none>", "<none>", "p.with.a.very.long.name.that.does.not.fit.the.description.example.com", 1080,
     "via proxy: socks5://p.with.a.very.long.name.that.does.not.fit.t"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.entry);
    ASSERT_EQ(parse(c.entry, c.schema), KORCLIENT_OK) << korClient_getLastErrorInfo()->errorStr;
    EXPECT_EQ(text(proxy.targetHost_p), c.target);
    // The router port comes from the argument, not the entry: "h:80" still gives 55555.
    EXPECT_EQ(proxy.targetPort, 55555);
    EXPECT_EQ(text(proxy.authUserName_p), c.user);
    EXPECT_EQ(text(proxy.authPassword_p), c.password);
    // An empty user name still counts as authentication, so the flag follows the pointer and not
    // the length.
    EXPECT_EQ(!!proxy.authenticationRequired, proxy.authUserName_p != nullptr);
    EXPECT_EQ(proxyHost(), c.proxyHost);
    EXPECT_EQ(proxy.connectAddr.port, c.proxyPort);
    // The socket address holds the port in network byte order, unlike connectAddr.port, and must
    // carry it even though no name was resolved.
    EXPECT_EQ(ntohs(_korClient_sockaddr_port(&proxy.connectAddr.addr_storage)), c.proxyPort);
    EXPECT_STREQ(session_p->proxyDescription_a, c.description);
  }
}

TEST_F(ProxyEntry, TheProxyIsResolvedUnlessValidationIsOff)
{
  ASSERT_EQ(parse("h%httpc://u:p@127.0.0.1", HTTPC, _KORCLIENT_VALIDATE_HOST_ANY), KORCLIENT_OK);
  char ip[64];
  EXPECT_STREQ(_korClient_sockAddrStorage_getIpAddrAsString(&proxy.connectAddr.addr_storage, ip, sizeof(ip)),
               "127.0.0.1");
  EXPECT_EQ(ntohs(_korClient_sockaddr_port(&proxy.connectAddr.addr_storage)), 3128);

  EXPECT_EQ(parse("h%socks5://no-such-proxy.invalid", SOCKS5, _KORCLIENT_VALIDATE_HOST_ALL), KORCLIENT_FAIL);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_OS_ERROR);
  EXPECT_EQ(proxy.host_p, nullptr); // released
  EXPECT_EQ(parse("h%socks5://no-such-proxy.invalid", SOCKS5, _KORCLIENT_VALIDATE_HOST_NONE), KORCLIENT_OK);
}

TEST_F(ProxyEntry, MalformedEntriesFailWithoutShowingSecrets)
{
  // One character above the maximum of 254 that the expected texts quote.
  const std::string longUser(255, 'u'), longPassword(255, 's');
  const std::string userTooLong = "h%socks5://" + longUser + ":secret@p";
  const std::string passwordTooLong = "h%socks5://user:" + longPassword + "@p";
  struct {
    std::string entry;
    const char *schema;
    korClient_subCode_t subCode;
    std::string text;
  } cases[] = {
    {"h:1", SOCKS5, KORCLIENT_SUBCODE_INTERNAL_ERROR,
     "No Proxy Server found in host string 'h:1' for session '(c1,s1)'"},
    {"h%socks5://usersecret@p", SOCKS5, KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE,
     "No password found in proxy server authentication in host string 'h%socks5://<hidden>@p' for session '(c1,s1)'"},
    {"h%httpc://usersecret@p:3128", HTTPC, KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE,
     "No password found in proxy server authentication in host string 'h%httpc://<hidden>@p:3128' for session "
     "'(c1,s1)'"},
    {userTooLong, SOCKS5, KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE,
     "Username '<hidden>' in proxy server authentication in host string 'h%socks5://<hidden>@p' exceeds maximum (254)"},
    {passwordTooLong, SOCKS5, KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE,
     "Password in proxy server authentication in host string 'h%socks5://<hidden>@p' exceeds maximum (254)"},
    {"h%socks5://u:secret@p:0", SOCKS5, KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE,
     "Bad port field of '0' found in input host string 'p:0'"},
    // A schema shorter than the layer's is never skipped past the end of the entry.
    {"h%u:pw@p", SOCKS5, KORCLIENT_SUBCODE_INTERNAL_ERROR,
     "Expected socks5:// schema in host string 'h%<hidden>@p' for session '(c1,s1)'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.entry.substr(0, 40));
    ASSERT_EQ(parse(c.entry.c_str(), c.schema), KORCLIENT_FAIL);
    EXPECT_EQ(korClient_getLastErrorInfo()->subCode, c.subCode);
    // The expectation is cut to 255 characters before the comparison; shorter texts are compared
    // whole.
    EXPECT_EQ(std::string(korClient_getLastErrorInfo()->errorStr), c.text.substr(0, 255));
    // The struct is shared by all rows, so a copy left behind by a failed parse would show up
    // here.
    EXPECT_EQ(proxy.host_p, nullptr);
    EXPECT_EQ(proxy.authPassword_p, nullptr);
  }
  // The error texts were compared above; this covers the log, at debug level. Short secrets
  // contain the word "secret", and the two overlong values are searched for as whole runs.
  std::lock_guard<std::mutex> g(linesMutex);
  for (const std::string &line : lines) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find(longPassword), std::string::npos) << line;
    EXPECT_EQ(line.find(longUser), std::string::npos) << line;
  }
}

TEST_F(ProxyEntry, AnotherLayersSchemaIsReportedAndSkipped)
{
  // Both schemas are 8 or 9 characters; what follows the skipped length is taken as the proxy.
  ASSERT_EQ(parse("h%httpc://xp:99", SOCKS5), KORCLIENT_OK);
  EXPECT_STREQ(korClient_getLastErrorInfo()->errorStr,
               "Expected socks5:// schema in host string 'h%httpc://xp:99' for session '(c1,s1)'");
  EXPECT_EQ(proxyHost(), "p");
  EXPECT_EQ(proxy.connectAddr.port, 99);
}

// No release happens between the two parses. The second entry has no user information, so a user
// pointer or flag left from the first would make the proxy look authenticated.
TEST_F(ProxyEntry, AReparseReplacesTheEarlierCopy)
{
  ASSERT_EQ(parse("a%socks5://u:p@q", SOCKS5), KORCLIENT_OK);
  ASSERT_EQ(parse("b%socks5://r", SOCKS5), KORCLIENT_OK);
  EXPECT_EQ(text(proxy.targetHost_p), "b");
  EXPECT_EQ(proxy.authUserName_p, nullptr);
  EXPECT_FALSE(proxy.authenticationRequired);
  EXPECT_EQ(proxyHost(), "r");
}

} // namespace
