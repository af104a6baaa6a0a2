// Host-list entry parser: a table of valid entries with the record they give, a table of
// invalid entries with their exact texts, resolution, and the proxy separator.

#include "_korClientOS.h"
#include "_korClientSession.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Collects every log line, so that tests can show what never reaches the log.
std::mutex linesMutex;
// Guarded by linesMutex. SetUp() empties it, so a test sees what was logged since its own start
// and not the lines of library start-up or of earlier tests.
std::vector<std::string> lines;

// Copies the message text into a string, so the collected line does not depend on how long the
// library keeps its buffer. It takes linesMutex, so a test must not hold that mutex while it calls
// into the library.
void collectLine(korClient_log_callbackInfo_pt info_p, void *)
{
  std::lock_guard<std::mutex> g(linesMutex);
  lines.emplace_back(info_p->msg_p);
}

// The library is started once for the whole suite. The parsed record holds pointers into the entry
// text, so the fixture owns both and they live equally long.
class HostEntry : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    // Registered before korClient_initialize(), so that lines logged during start-up already go to
    // collectLine().
    ASSERT_EQ(korClient_log_setCallback(collectLine, nullptr), KORCLIENT_OK);
    ASSERT_EQ(korClient_initialize(KORCLIENT_LOG_DEBUG, nullptr), KORCLIENT_OK);
  }
  static void TearDownTestSuite()
  {
    // The callback stays registered until cleanup has returned, so shutdown lines still have a
    // receiver.
    korClient_cleanup();
    korClient_log_unsetCallback();
  }
  void SetUp() override
  {
    // Last-error information outlives a call. Without the reset, a text left by an earlier test
    // could be mistaken for the result of this one.
    korClient_resetLastErrorInfo();
    std::lock_guard<std::mutex> g(linesMutex);
    lines.clear();
  }

  // Parses text (kept alive in the fixture) and returns the result.
  korClient_returnCode_t parse(const std::string &text, bool validate)
  {
    // The copy comes first because the parser stores slices of the text it is given; slices of a
    // caller's temporary would dangle once parse() returns. Each new call also ends the life of
    // the slices from the call before.
    entryText = text;
    // Clears the previous row's record, so a field the parser leaves alone reads as zero or null
    // and not as an old value.
    memset(&addr, 0, sizeof(addr));
    addr.host_p = entryText.data();
    return _korClient_initInetSocketStruct(entryText.c_str(), &addr, validate ? 1 : 0);
  }
  std::string hostname() const
  {
    return addr.hostname_p != nullptr ? std::string(addr.hostname_p, addr.hostname_len) : std::string("<none>");
  }
  // A missing path and an empty one both read as "", unlike hostname(), which tells the two apart.
  std::string path() const { return addr.path_p != nullptr ? std::string(addr.path_p, addr.path_len) : std::string(); }
  // The port inside the socket address is in network byte order; ntohs() makes it comparable with
  // addr.port and with the table.
  int addrPort() const { return ntohs(_korClient_sockaddr_port(&addr.addr_storage)); }
  // The longest IPv6 text with its NUL takes 46 bytes, so 64 are enough. Null is mapped to "<bad>"
  // because building a std::string from a null pointer is undefined.
  std::string ipText() const
  {
    char buf[64];
    const char *p = _korClient_sockAddrStorage_getIpAddrAsString(&addr.addr_storage, buf, sizeof(buf));
    return p != nullptr ? std::string(p) : std::string("<bad>");
  }

  std::string entryText;
  _korClient_sockAddr_t addr;
};

// One entry and the record it must give. A port of 0 means that the entry names none; defaults are
// applied by the session variant, not by this parser.
struct ValidCase {
  const char *entry;
  _korClient_transportProtocol_t proto;
  bool ssl, http, socks5, httpc;
  const char *hostname; // "<none>": no host field
  int port;
  const char *path;
};

constexpr auto TCP = _KORCLIENT_TRANSPORT_PROTOCOL_TCP;
constexpr auto SHM = _KORCLIENT_TRANSPORT_PROTOCOL_SHM;
constexpr auto LISTEN = _KORCLIENT_TRANSPORT_PROTOCOL_TCP_LISTEN;
constexpr auto HTTP = _KORCLIENT_TRANSPORT_PROTOCOL_HTTP;

const ValidCase kValid[] = {
  {"", TCP, false, false, false, false, "<none>", 0, ""},
  {"myhost", TCP, false, false, false, false, "myhost", 0, ""},
  {"myhost:1234", TCP, false, false, false, false, "myhost", 1234, ""},
  {"tcp:myhost:1", TCP, false, false, false, false, "myhost", 1, ""},
  {"tcps://myhost:55443", TCP, true, false, false, false, "myhost", 55443, ""},
  {"tcps:myhost:55443", TCP, true, false, false, false, "myhost", 55443, ""},
  {"TcPs://myhost:65535", TCP, true, false, false, false, "myhost", 65535, ""},
  {"//tcp://h:7", TCP, false, false, false, false, "h", 7, ""},
  {"//h", TCP, false, false, false, false, "h", 0, ""},
  {"shm://peer", SHM, false, false, false, false, "peer", 0, ""},
  {"listen://*:55555", LISTEN, false, false, false, false, "*", 55555, ""},
  {"listens:*", LISTEN, true, false, false, false, "*", 0, ""},
  {"wslisten://*:80", LISTEN, false, true, false, false, "*", 80, ""},
  {"wsslisten://*:443", LISTEN, true, true, false, false, "*", 443, ""},
  {"http://h", HTTP, false, true, false, false, "h", 0, ""},
  {"ws://h:8080/a:b/c", HTTP, false, true, false, false, "h", 8080, "/a:b/c"},
  {"https://h/", HTTP, true, true, false, false, "h", 0, "/"},
  {"wss://[fe80::1]:443/path/x", HTTP, true, true, false, false, "[fe80::1]", 443, "/path/x"},
  {"[::1]:55555", TCP, false, false, false, false, "[::1]", 55555, ""},
  {"[fe80::1%eth0]:9", TCP, false, false, false, false, "[fe80::1%eth0]", 9, ""},
  // Ports as C writes integers.
  {"h:0x1BB", TCP, false, false, false, false, "h", 443, ""},
  {"h:0443", TCP, false, false, false, false, "h", 291, ""},
  // Proxies: the target is parsed here, the proxy part by the proxy layer.
  {"h:80%socks5://p:1080", TCP, false, false, true, false, "h", 80, ""},
  {"ws://h/x%httpc://p", HTTP, false, true, false, true, "h", 0, "/x"},
  {"h%httpc://user:pass@p:3128", TCP, false, false, false, true, "h", 0, ""},
  {"[fe80::1%eth0]:5%socks5://[fe80::2%eth1]:1080", TCP, false, false, true, false, "[fe80::1%eth0]", 5, ""},
  // A "%" (or ":" or "@") inside the proxy password does not move the separator.
  {"h:9%socks5://u:p%a:s@s@[::2%e]:1080", TCP, false, false, true, false, "h", 9, ""},
};

// Parses with validation off, so the host names in the table need not exist and no name lookup
// decides the outcome.
TEST_F(HostEntry, ValidEntriesGiveTheirRecord)
{
  for (const ValidCase &c : kValid) {
    SCOPED_TRACE(c.entry);
    ASSERT_EQ(parse(c.entry, false), KORCLIENT_OK) << korClient_getLastErrorInfo()->errorStr;
    EXPECT_EQ(addr.transProto, c.proto);
    // The double negation reduces a flag to true or false, so any nonzero value compares equal to
    // the expected bool.
    EXPECT_EQ(!!addr.sslOn, c.ssl);
    EXPECT_EQ(!!addr.httpOn, c.http);
    EXPECT_EQ(!!addr.socks5ProxyOn, c.socks5);
    EXPECT_EQ(!!addr.httpcProxyOn, c.httpc);
    EXPECT_EQ(hostname(), c.hostname);
    EXPECT_EQ(addr.port, c.port);
    // The port is kept twice, as a plain number and inside the socket address; the two must agree.
    EXPECT_EQ(addrPort(), c.port);
    EXPECT_EQ(path(), c.path);
    // The slices point into the entry the caller gave.
    if (addr.hostname_p != nullptr) {
      EXPECT_GE(addr.hostname_p, entryText.data());
      // The end may equal the end of the text: for "myhost" the slice is 6 long and stops exactly
      // at data() + 6.
      EXPECT_LE(addr.hostname_p + addr.hostname_len, entryText.data() + entryText.size());
    }
  }
}

// An empty entry and a "*" host pass even with validation on and give the IPv4 wildcard address. A
// real name with validation off gives the same address as a placeholder.
TEST_F(HostEntry, WildcardAndUnresolvedAddresses)
{
  struct {
    const char *entry;
    bool validate;
    const char *ip;
  } cases[] = {
    {"", true, "0.0.0.0"},
    {"listen://*:55555", true, "0.0.0.0"},
    {"somehost:5", false, "0.0.0.0"}, // resolved at connect time
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.entry);
    ASSERT_EQ(parse(c.entry, c.validate), KORCLIENT_OK) << korClient_getLastErrorInfo()->errorStr;
    EXPECT_EQ(addr.addr_storage.ss_family, AF_INET);
    EXPECT_EQ(ipText(), c.ip);
  }
}

// The text is compared whole, so a changed word or quote in a message fails the row.
struct InvalidCase {
  const char *entry;
  const char *text;
};

// Near misses of valid entries. In "::1" the first colon ends an empty host, since only brackets
// protect colons. "0x" has a prefix without digits, and "08" has an octal prefix with a digit
// octal does not know. Unlike the scheme in front, the proxy protocol is matched by letter case,
// so "SOCKS5" is refused.
const InvalidCase kInvalid[] = {
  {"tcp:", "Empty field found in input host string 'tcp:'"},
  {":80", "Empty field found in input host string ':80'"},
  {"::1", "Empty field found in input host string '::1'"},
  {"tcp://h/path",
   "A path element (starting with '/') was found and is not allowed for the protocol; host string 'tcp://h/path'"},
  {"h/x", "A path element (starting with '/') was found and is not allowed for the protocol; host string 'h/x'"},
  {"listen://*:1/x",
   "A path element (starting with '/') was found and is not allowed for the protocol; host string 'listen://*:1/x'"},
  {"h:0", "Bad port field of '0' found in input host string 'h:0'"},
  {"h:65536", "Bad port field of '65536' found in input host string 'h:65536'"},
  {"h:99999999999999999999",
   "Bad port field of '99999999999999999999' found in input host string 'h:99999999999999999999'"},
  {"h:80x", "Bad port field of '80x' found in input host string 'h:80x'"},
  {"h:+80", "Bad port field of '+80' found in input host string 'h:+80'"},
  {"h: 80", "Bad port field of ' 80' found in input host string 'h: 80'"},
  {"h:0x", "Bad port field of '0x' found in input host string 'h:0x'"},
  {"h:08", "Bad port field of '08' found in input host string 'h:08'"},
  {"tcp://h:", "Bad port field of '' found in input host string 'tcp://h:'"},
  {"ws://h:0/p", "Bad port field of '0' found in input host string 'ws://h:0/p'"},
  {"tcp://*:1", "Bad protocol field of 'tcp' found in when host is '*' in input host string 'tcp://*:1'"},
  {"*:1", "Bad protocol field of '' found in when host is '*' in input host string '*:1'"},
  {"wss://*", "Bad protocol field of 'wss' found in when host is '*' in input host string 'wss://*'"},
  {"h%SOCKS5://p", "Invalid proxy protocol found in 'SOCKS5://p'"},
  {"h%socks4://p:1", "Invalid proxy protocol found in 'socks4://p:1'"},
  {"h%", "Invalid proxy protocol found in ''"},
  // The user information of a proxy is masked in every text.
  {"h%SOCKS5://user:secret@p", "Invalid proxy protocol found in 'SOCKS5://<hidden>@p'"},
  {"h%http://user:se%cret@p", "Invalid proxy protocol found in 'http://<hidden>@p'"},
  {"tcp://h/x%socks5://user:secret@p",
   "A path element (starting with '/') was found and is not allowed for the protocol; host string "
   "'tcp://h/x%socks5://<hidden>@p'"},
  {"h:99999%httpc://u:secret@p:3128",
   "Bad port field of '99999' found in input host string 'h:99999%httpc://<hidden>@p:3128'"},
  {"tcp:%socks5://u:secret@p", "Empty field found in input host string 'tcp:%socks5://<hidden>@p'"},
};

TEST_F(HostEntry, InvalidEntriesFailWithTheirText)
{
  for (const InvalidCase &c : kInvalid) {
    SCOPED_TRACE(c.entry);
    ASSERT_EQ(parse(c.entry, false), KORCLIENT_FAIL);
    korClient_errorInfo_pt e = korClient_getLastErrorInfo();
    // The sub code is the same for each row, so it is the text that tells one cause from another.
    EXPECT_EQ(e->subCode, KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
    EXPECT_STREQ(e->errorStr, c.text);
  }
  // Taken after the loop and not before it: collectLine() locks the same non-recursive mutex, so a
  // line logged by parse() on this thread would deadlock.
  std::lock_guard<std::mutex> g(linesMutex);
  for (const std::string &line : lines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(HostEntry, ResolvesTheHostFieldAlone)
{
  struct {
    const char *entry;
    int family;
    const char *ip;
    int port;
  } cases[] = {
    {"127.0.0.1", AF_INET, "127.0.0.1", 0},
    {"tcp://127.0.0.1:55555", AF_INET, "127.0.0.1", 55555},
    {"wss://[::1]:443/path", AF_INET6, "::1", 443},
    {"[::1]", AF_INET6, "::1", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.entry);
    ASSERT_EQ(parse(c.entry, true), KORCLIENT_OK) << korClient_getLastErrorInfo()->errorStr;
    EXPECT_EQ(addr.addr_storage.ss_family, c.family);
    EXPECT_EQ(ipText(), c.ip);
    EXPECT_EQ(addrPort(), c.port);
  }
  // A proxied entry is not resolved here: its target need not be resolvable from this host.
  ASSERT_EQ(parse("no-such-host.invalid:1%socks5://p", true), KORCLIENT_OK);
  // Validation was requested, yet the call succeeded and left the wildcard placeholder. A lookup
  // of this name would have failed the call.
  EXPECT_EQ(ipText(), "0.0.0.0");
}

// The top-level name "invalid" is reserved and never resolves, so the failure does not depend on
// the network the test runs in.
TEST_F(HostEntry, UnresolvableHostFailsWithTheResolverText)
{
  ASSERT_EQ(parse("tcp://no-such-host.invalid:55555", true), KORCLIENT_FAIL);
  korClient_errorInfo_pt e = korClient_getLastErrorInfo();
  EXPECT_EQ(e->subCode, KORCLIENT_SUBCODE_OS_ERROR);
  // rfind() with position 0 is a starts-with test. The resolver's own wording differs between
  // systems, so just the fixed start and the host part are compared.
  EXPECT_EQ(std::string(e->errorStr).rfind("getaddrinfo did not work, host", 0), 0u) << e->errorStr;
  EXPECT_NE(std::string(e->errorStr).find("'no-such-host.invalid' from 'no-such-host.invalid'"), std::string::npos)
    << e->errorStr;
}

TEST_F(HostEntry, NullArgumentsFail)
{
  _korClient_sockAddr_t a;
  EXPECT_EQ(_korClient_initInetSocketStruct(nullptr, &a, 0), KORCLIENT_FAIL);
  EXPECT_EQ(_korClient_initInetSocketStruct("h", nullptr, 0), KORCLIENT_FAIL);
  // Read after the second call, so it is the missing address record that this sub code belongs to.
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_PARAM_NULL_PTR);
}

// Port precedence: the entry's own port, then the session property, then a default by protocol.
// "myhost:1234" with property 7000 gives 1234, "myhost" gives 7000. The defaults here are 55555
// for plain TCP, 55003 with compression, 55443 with TLS even when compressed, 80 and 443 for ws
// and wss, and 55555 for listeners whatever the compression.
TEST_F(HostEntry, SessionVariantAppliesPortsAndCompression)
{
  constexpr int NONE = _KORCLIENT_VALIDATE_HOST_NONE, ANY = _KORCLIENT_VALIDATE_HOST_ANY;
  struct {
    const char *entry;
    uint32_t sessionPort;
    int compressionLevel;
    int validateHost;
    int port;
  } cases[] = {
    {"", 0, 0, ANY, 55555},
    {"myhost", 0, 0, NONE, 55555},
    {"myhost", 0, 3, NONE, 55003},
    {"tcps://myhost", 0, 3, NONE, 55443},
    {"tcps://myhost:55443", 0, 0, NONE, 55443},
    {"myhost:1234", 7000, 0, NONE, 1234},
    {"myhost", 7000, 0, NONE, 7000},
    {"listen://*", 0, 3, ANY, 55555},
    {"listens://*", 0, 0, ANY, 55555},
    {"ws://h/p", 0, 0, NONE, 80},
    {"wss://h/p", 0, 0, NONE, 443},
    {"127.0.0.1", 0, 0, ANY, 55555},
  };
  // A zeroed record stands in for a created session. The default-property call fills shared_p, and
  // both blocks are freed by hand at the end.
  auto *session_p = (_korClient_session_pt)calloc(1, sizeof(_korClient_session_t));
  ASSERT_NE(session_p, nullptr);
  _korClient_handleSessionDefaultProps(session_p);
  ASSERT_NE(session_p->shared_p, nullptr);
  _korClient_session_props_t *props_p = &session_p->shared_p->sessionProps;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.entry);
    // One session serves all rows, so each row sets all three properties; otherwise a value of the
    // row before would leak into this one.
    props_p->port = c.sessionPort;
    props_p->compressionLevel = c.compressionLevel;
    props_p->validateHost = c.validateHost;
    entryText = c.entry;
    memset(&addr, 0, sizeof(addr));
    // The session variant takes no text argument; it reads the entry through host_p.
    addr.host_p = entryText.data();
    ASSERT_EQ(_korClient_session_initInetSocketStruct(session_p, &addr), KORCLIENT_OK)
      << korClient_getLastErrorInfo()->errorStr;
    EXPECT_EQ(addrPort(), c.port);
    EXPECT_EQ(session_p->connectProps.portInUse, c.port);
    EXPECT_EQ(!!addr.compressionOn, c.compressionLevel != 0);
  }
  EXPECT_EQ(ipText(), "127.0.0.1");

  // Resolution follows "SESSION_VALIDATE_HOST": only NONE skips it.
  for (int validate : {_KORCLIENT_VALIDATE_HOST_ANY, _KORCLIENT_VALIDATE_HOST_ALL, _KORCLIENT_VALIDATE_HOST_NONE}) {
    SCOPED_TRACE(validate);
    props_p->validateHost = validate;
    entryText = "no-such-host.invalid";
    // Set again on each pass because assigning entryText may move its buffer.
    addr.host_p = entryText.data();
    EXPECT_EQ(_korClient_session_initInetSocketStruct(session_p, &addr),
              validate == _KORCLIENT_VALIDATE_HOST_NONE ? KORCLIENT_OK : KORCLIENT_FAIL);
  }
  // Freed first, because the pointer to it is stored in the session block.
  free(session_p->shared_p);
  free(session_p);
}

// Works on text alone, so it needs neither the fixture nor a started library. Offsets count from
// 0: "[fe80::1%eth0]" fills 0 to 13 and ":5" fills 14 and 15, which puts the separator at 16.
TEST(ProxySeparator, FirstPercentOutsideBrackets)
{
  struct {
    const char *entry;
    long offset; // -1: none
  } cases[] = {
    {"host", -1},
    {"", -1},
    {"[fe80::1%eth0]:55555", -1},
    {"h%socks5://p", 1},
    {"h:1%httpc://u:p@[::1]:3128", 3},
    // zone marks of the target and of the proxy are not the separator
    {"[fe80::1%eth0]:5%socks5://[fe80::2%eth1]:1080", 16},
    {"h%socks5://[fe80::2%eth1]:1080", 1},
    // with user information, the separator is the "%" before it, whatever the password holds
    {"h%socks5://u:p@q", 1},
    {"h%socks5://u:p%w@q", 1},
    {"h%socks5://u:[p%w]@q", 1},
    {"[::1%a]%socks5://u:a%b@[::2%c]:1", 7},
    // an unclosed bracket is an ordinary character
    {"[h%socks5://p", 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.entry);
    const char *sep_p = _korClient_getProxyHostSeparator(c.entry);
    // Null is turned into -1 first, since subtracting from a null pointer has no defined result.
    EXPECT_EQ(sep_p == nullptr ? -1L : (long)(sep_p - c.entry), c.offset);
  }
  EXPECT_EQ(_korClient_getProxyHostSeparator(nullptr), nullptr);
}

// The mask covers what lies between the proxy's "//" and the last "@", so a password that itself
// holds "@" or "%" is hidden whole. Without "//" it starts right after the separator, and empty
// user information stays as it is.
TEST(HostEntryMask, UserInformationIsMasked)
{
  struct {
    const char *entry;
    const char *masked;
  } cases[] = {
    {"h:1", "h:1"},
    {"h%socks5://p:1080", "h%socks5://p:1080"},
    {"h%socks5://u:pw@p:1080", "h%socks5://<hidden>@p:1080"},
    {"h%socks5://u:p%w@p@q", "h%socks5://<hidden>@q"},
    {"h%socks5://@p", "h%socks5://@p"},
    {"h%u:pw@p", "h%<hidden>@p"},
    {"a@b", "a@b"}, // no proxy, no user information
    // a host list is masked as a whole, so list separators in a password cannot split it
    {"h1%socks5://u:p,w;x@p1,h2", "h1%socks5://<hidden>@p1,h2"},
  };
  for (const auto &c : cases) {
    char buf[128];
    EXPECT_STREQ(_korClient_maskHostEntry(c.entry, buf, sizeof(buf)), c.masked);
  }
  // Room for 7 characters and the NUL. The result is cut to "h%socks" and still terminated, and
  // the cut falls before the place where the mask would start.
  char tiny[8];
  EXPECT_STREQ(_korClient_maskHostEntry("h%socks5://u:secret@p", tiny, sizeof(tiny)), "h%socks");
}

} // namespace
