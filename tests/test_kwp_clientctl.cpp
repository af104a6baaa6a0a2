/*
 * Client control messages: the login request byte for byte (the router's vector), what goes
 * in its header by authentication scheme and transport, and what it refuses to send; the
 * update request and the listening side's answers; the reader of login and update answers
 * (the router's vectors), the capabilities and version it decides, and the table of answers it
 * refuses with nothing changed.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>

#include "kwp_ctl_test_util.h"
#include "kwp_vectors.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
// These two come from the sanitizer runtime and are declared by hand here, so they exist for the
// linker only in an address-sanitizer build; the guard keeps a plain build from referring to them.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void *, size_t),
                                                         void (*freeHook)(const volatile void *));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void *p);

/* Counts the heap blocks that still hold the watched text when they are freed (the sanitizer
 * calls the hook before the block goes). */
std::atomic<const std::string *> g_watched{nullptr};
// Atomic because the hook runs on whichever thread frees a block, not necessarily the one running
// the test.
std::atomic<int> g_freedWithWatched{0};
// Runs inside the allocator's free path, so it must not allocate or free anything itself. The
// watched pointer doubles as the on/off switch: null means frees are ignored.
void watchFreed(const volatile void *p)
{
  // Loaded once into a local, so that a test clearing the pointer between the null check and the
  // search cannot turn it into a null dereference.
  const std::string *w_p = g_watched.load();
  if (w_p == nullptr || p == nullptr) return;
  // The size bounds the search to the block itself; reading past it would make the sanitizer
  // report the hook.
  const size_t n = __sanitizer_get_allocated_size(p);
  // The search looks at any offset, because a credential lies somewhere in the middle of a login
  // buffer and not at its start.
  if (memmem(const_cast<const void *>(p), n, w_p->data(), w_p->size()) != nullptr) g_freedWithWatched++;
}
// Hooks are installed as a pair, and the allocation side has nothing to record.
void ignoreAllocated(const volatile void *, size_t)
{
}
#endif

/* Version texts of the router's login vector. */
korClient_version_info_t kTestVersion = {"v", "d", "p"};

/* A client-control message (version-3 header, no parameters in it) around payload
 * parameters given as hex, with its three lengths counted here. */
Bytes ctlMessage(const std::string &paramsHex, uint8_t type = 0, const std::string &headerParamsHex = "")
{
  // The fixed header is 12 bytes: four leading bytes, then the header length at offset 4 and the
  // total length at offset 8. Both lengths start as zero and are filled in at the end, once the
  // sizes are known.
  Bytes m = hexBytes("038c000100000000"
                     "00000000" +
                     headerParamsHex);
  // Taken before the payload is appended, so it is both the header length (12 plus any header
  // parameters) and the offset at which the payload starts.
  const size_t hdrLen = m.size();
  m.push_back(0x81);
  m.push_back(type);
  // Leaves four bytes for the payload length. The parameters have to be appended behind this gap,
  // not into it.
  m.resize(m.size() + 4);
  const Bytes params = hexBytes(paramsHex);
  m.insert(m.end(), params.begin(), params.end());
  // The payload length counts its own 6-byte head. With no parameters at all the result is header
  // 12 (0c), total 18 (12) and payload 6, that is 038c0001 0000000c 00000012 8100 00000006.
  _korClient_storeBe32(m.data() + 4, (uint32_t)hdrLen);
  _korClient_storeBe32(m.data() + 8, (uint32_t)m.size());
  _korClient_storeBe32(m.data() + hdrLen + 2, (uint32_t)(m.size() - hdrLen));
  return m;
}

/* One payload parameter, its length counted. */
std::string param(uint8_t type, const std::string &valueHex)
{
  // Ten hex digits and the terminator need 11 bytes, so 16 is enough.
  char head[16];
  // The length covers the type byte and the four length bytes as well as the value. Two hex digits
  // make one byte, so the value "03e0" gives 2 + 5 = 7 and the parameter reads 17 00000007 03e0.
  snprintf(head, sizeof(head), "%02x%08x", type, (unsigned)(valueHex.size() / 2 + 5));
  return head + valueHex;
}

// Texts travel with their terminating zero, which counts towards the parameter's length: "u"
// becomes 7500, and as parameter 3 it is 03 00000007 7500.
std::string textHex(const std::string &s)
{
  return hexRaw(s.data(), s.size()) + "00";
}

// Holds one session for both directions. login() builds a request from the session properties and
// host_, while read() feeds a message to the parser, whose callback runs the reader and stores its
// result in result_. Tests change props() and host_ first and then call one of the two.
class ClientCtl : public ::testing::Test {
public:
  void SetUp() override
  {
    // A fatal failure in SetUp keeps the test body from running, so no test works on a library
    // that did not start.
    ASSERT_EQ(KORCLIENT_OK, lib_.rc());
    // The three version texts come back as parameters 0, 1 and 2 at the front of the logins
    // expected below.
    ASSERT_EQ(KORCLIENT_OK, _korClient_version_set(&kTestVersion));
    s_.startParser();
    // The reader has to run while the parser is delivering the message, since that is when p is at
    // hand. Its result is kept aside because feed() reports the parser's outcome, not the
    // reader's.
    s_.inspect = [this](_korClient_kwpParsing_pt p) {
      result_ = _korClient_parseClientCtlReqOrResp(s_.rec(), p, isReq_);
    };
    _korClient_session_props_t &props = s_.rec()->shared_p->sessionProps;
    strcpy(props.clientName_a, "c1");
    strcpy(props.appDescription_a, "a");
    // Sent as parameter 3, the text "u" in the expected logins.
    props.overrideUserId_p = userId_;
    // Goes out in seconds: 3000 ms is the value 00000003 of parameter 0x18.
    props.keepAliveIntMs = 3000;
    props.sslConnectionDowngrade = _KORCLIENT_SSL_DOWNGRADE_NULL;
    host_.transProto = _KORCLIENT_TRANSPORT_PROTOCOL_TCP;
    // A real loopback address is needed because a login answer without a virtual router name makes
    // the reader use the host's address as the name.
    sockaddr_in *in = reinterpret_cast<sockaddr_in *>(&host_.addr_storage);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &in->sin_addr);
  }
  _korClient_session_props_t &props() { return s_.rec()->shared_p->sessionProps; }
  /* What a login or answer case sets goes back to the fixture's. */
  void reset()
  {
    // Covers the switches that the table-driven cases flip. The two priority values are left
    // alone, as they matter just when subscriberPriorityRequested is set.
    props().vpnName_a[0] = '\0';
    props().subscriberPriorityRequested = false;
    props().noLocal = false;
    props().authScheme = _KORCLIENT_AUTHENTICATION_SCHEME_BASIC;
    props().sslConnectionDowngrade = _KORCLIENT_SSL_DOWNGRADE_NULL;
    host_.sslOn = false;
    host_.compressionOn = false;
    // Reading a login answer rewrites the debug name, for instance to "(c0,s0)_default", and the
    // expected error texts quote "(c1,s1)".
    strcpy(s_.rec()->debugName_a, "(c1,s1)");
  }
  _korClient_rtrCapabilities_t &caps() { return s_.rec()->rtrCapabilities; }

  /* The login request for the host entry, as hex; empty when it was refused. */
  std::string login()
  {
    uint32_t len = 0;
    // The message is allocated for the caller, who releases it with free(); null means the login
    // was refused and the error is in the last-error state.
    uint8_t *m = _korClient_createClientLoginMsg(s_.rec(), &host_, &len);
    if (m == nullptr) return "";
    std::string hex = hexRaw(m, len);
    free(m);
    return hex;
  }
  /* Reads a client-control message as the session engine does: through the parser, and then
   * the reader on the message it delivered; the reader's result. */
  int read(const Bytes &m, bool isReq = false)
  {
    // Read by the callback during feed(), so it must be set before the message goes in.
    isReq_ = isReq;
    // A value the tests do not expect. If the parser delivered no message, the caller sees 99 and
    // not the result of an earlier read.
    result_ = 99;
    // The reader looks up TLS, compression, web transport and address in the session's current
    // host entry. Copying host_ on each call lets a test change it between two reads.
    s_.rec()->connectProps.connectAddr_a[0] = host_;
    s_.rec()->curHost = 0;
    // The parser is expected to succeed even for answers the reader refuses: the malformed cases
    // are well framed enough to be delivered, and their refusal shows in result_.
    EXPECT_EQ(KORCLIENT_OK, s_.feed(m));
    s_.rec()->curHost = -1;
    return result_;
  }

  // Declaration order matters: members are destroyed in reverse, so the session goes before the
  // library is shut down, and the log capture outlives both and still receives what they log.
  LogCapture log_;
  LibraryScope lib_{KORCLIENT_LOG_INFO};
  TestSession s_;
  char userId_[2] = "u";
  _korClient_sockAddr_t host_ = {};
  bool isReq_ = false;
  int result_ = 99;
};

TEST_F(ClientCtl, LoginAsTheRouterReadsIt)
{
  strcpy(props().username_a, "alice");
  strcpy(props().password_a, "pw");
  strcpy(props().vpnName_a, "default");
  EXPECT_EQ(hexRaw(kwpv::kR3Login.data(), kwpv::kR3Login.size()), login());
  /* a basic password over a host without TLS is sent, with a warning; the password is not */
  EXPECT_EQ(KORCLIENT_LOG_WARNING,
            log_.levelOf("Session '(c1,s1)' sends its basic authentication password over a connection without TLS"));
  EXPECT_FALSE(log_.contains("pw"));
  host_.sslOn = true;
  // The first login's warning is still in the capture and would make the next check fail.
  log_.clear();
  EXPECT_NE("", login());
  EXPECT_FALSE(log_.contains("without TLS"));
}

/* The payload after the client name, by what the session asks for. */
TEST_F(ClientCtl, LoginParametersAfterTheClientName)
{
  // These two parameters end the login. Cases with a TLS downgrade spell them out instead of using
  // this string, because parameter 0x95 goes between them.
  const std::string tail = param(0x17, "03e0") + param(0x18, "00000003");
  const std::string vpn = param(0x86, textHex("vpn"));
  struct Case {
    const char *what;
    // The setter gets the fixture as an argument, so the lambdas need no capture. It works because
    // the fixture's members are public; protected ones could not be reached through a ClientCtl
    // reference from the derived test class.
    std::function<void(ClientCtl &)> set;
    std::string params;
  } cases[] = {
    {"VPN name", [](ClientCtl &t) { strcpy(t.props().vpnName_a, "vpn"); }, vpn + tail},
    {"subscriber priority",
     [](ClientCtl &t) {
       // The two priorities are one byte each, local first: 2 and 3 give the value 0203. The flag
       // decides whether the parameter is sent.
       t.props().subscriberPriorityRequested = true;
       t.props().subscriberLocalPriority = 2;
       t.props().subscriberNetworkPriority = 3;
     },
     param(0x07, "0203") + tail},
    {"no local", [](ClientCtl &t) { t.props().noLocal = true; }, param(0x0f, "01") + tail},
    {"client certificate",
     [](ClientCtl &t) { t.props().authScheme = _KORCLIENT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE; },
     param(0x91, "01") + tail},
    {"TLS-PSK over a plain host: no scheme",
     [](ClientCtl &t) { t.props().authScheme = _KORCLIENT_AUTHENTICATION_SCHEME_TLS_PSK; }, tail},
    {"TLS downgrade to plain text",
     [](ClientCtl &t) {
       // Downgrade values in these three cases: 00 is plain text without compression, 01 is plain
       // text with compression, and 02 keeps encryption and adds compression. With TLS alone, or
       // compression alone, the parameter is left out.
       t.host_.sslOn = true;
       t.props().sslConnectionDowngrade = _KORCLIENT_SSL_DOWNGRADE_PLAIN_TEXT;
     },
     param(0x17, "03e0") + param(0x95, "00") + param(0x18, "00000003")},
    {"compression over TLS, downgraded",
     [](ClientCtl &t) {
       t.host_.sslOn = true;
       t.host_.compressionOn = true;
       t.props().sslConnectionDowngrade = _KORCLIENT_SSL_DOWNGRADE_PLAIN_TEXT;
     },
     param(0x17, "03e0") + param(0x95, "01") + param(0x18, "00000003")},
    {"compression over TLS, encrypted",
     [](ClientCtl &t) {
       // No downgrade was asked for, but compression over TLS still has to be announced, hence
       // value 02.
       t.host_.sslOn = true;
       t.host_.compressionOn = true;
     },
     param(0x17, "03e0") + param(0x95, "02") + param(0x18, "00000003")},
    {"compression without TLS: no downgrade parameter", [](ClientCtl &t) { t.host_.compressionOn = true; }, tail},
  };
  // The fixed front of the payload, in the order in which the login writes it: three version
  // texts, user id, application description, client name.
  const std::string head = param(0, textHex("v")) + param(1, textHex("d")) + param(2, textHex("p")) +
                           param(3, textHex("u")) + param(4, textHex("a")) + param(5, textHex("c1"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Settings would otherwise pile up from case to case, for example noLocal adding parameter
    // 0x0f to the cases after it.
    reset();
    c.set(*this);
    EXPECT_EQ(hexRaw(ctlMessage(head + c.params).data(), ctlMessage(head + c.params).size()), login());
  }
}

/* Over TLS-PSK the key is the credential: no user name, password, VPN name in the login. */
TEST_F(ClientCtl, TlsPskLoginCarriesNoCredentials)
{
  // Credentials and VPN name are set on purpose, so that their absence from the message is due to
  // the scheme and not to there being nothing to send.
  strcpy(props().username_a, "alice");
  strcpy(props().password_a, "pw");
  strcpy(props().vpnName_a, "default");
  props().authScheme = _KORCLIENT_AUTHENTICATION_SCHEME_TLS_PSK;
  host_.sslOn = true;
  // Parameter 0x91 with value 05 names the scheme. It appears because the host has TLS; the table
  // above has the same scheme over a plain host, where it is left out.
  const std::string params = param(0, textHex("v")) + param(1, textHex("d")) + param(2, textHex("p")) +
                             param(3, textHex("u")) + param(4, textHex("a")) + param(5, textHex("c1")) +
                             param(0x91, "05") + param(0x17, "03e0") + param(0x18, "00000003");
  // No header parameters are passed, so a user name or password element in the header would break
  // the comparison by length as well as by content.
  const Bytes expected = ctlMessage(params);
  EXPECT_EQ(hexRaw(expected.data(), expected.size()), login());
}

TEST_F(ClientCtl, OAuthLoginHeader)
{
  props().authScheme = _KORCLIENT_AUTHENTICATION_SCHEME_OAUTH2;
  // Writable arrays, because the properties take plain char pointers. They must stay alive until
  // login() has run.
  char issuer[] = "iss", access[] = "at", id[] = "id";
  props().oauthIssuerIdentifier_p = issuer;
  props().oauthAccessToken_p = access;
  props().openIdConnectIdToken_p = id;
  // The check below skips the 12 fixed header bytes (24 hex digits) and compares the next 28
  // bytes. That is 6 for the stream's head, whose length 1c is 28, then elements of 8, 7 and 7
  // bytes. An element's length includes its 4-byte head, so "iss" with its zero is 4 + 4 = 8.
  const std::string hex = login();
  /* the stream: issuer (must understand), access token, identity token, each with its zero */
  EXPECT_EQ("1f000000001c"
            "e02f000869737300"
            "60310007617400"
            "60300007696400",
            hex.substr(24, 2 * 28))
    << hex;
  // The scheme is also announced in the payload, as value 0a of parameter 0x91.
  EXPECT_NE(std::string::npos, hex.find(param(0x91, "0a")));
}

/* A login that would go out without the credentials it needs, or with a token its element
 * cannot carry, is not built. */
TEST_F(ClientCtl, LoginsThatCannotCarryTheirCredentials)
{
  // No Kerberos token can be obtained here, so the login is refused instead of going out without
  // one.
  props().authScheme = _KORCLIENT_AUTHENTICATION_SCHEME_GSS_KERBEROS;
  EXPECT_EQ("", login());
  EXPECT_EQ(KORCLIENT_SUBCODE_LOGIN_FAILURE, lastSubCode());
  EXPECT_EQ("Failed to get GSS Kerberos token on session '(c1,s1)'", lastErrorText());
  props().authScheme = _KORCLIENT_AUTHENTICATION_SCHEME_OAUTH2;
  // 65530 characters, which with zero and head come to the largest value a 16-bit length can hold.
  std::string token(65531 - 1, 't'); /* with its zero and the 4 element bytes: 65535 */
  props().oauthAccessToken_p = token.data();
  EXPECT_NE("", login());
  token.push_back('t');
  // The pointer is fetched again because push_back may have moved the string's storage. The token
  // is now 65531 characters, so its element would need 65536 bytes, one too many.
  props().oauthAccessToken_p = token.data();
  EXPECT_EQ("", login());
  EXPECT_EQ(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, lastSubCode());
  EXPECT_EQ("OAUTH 2.0 access token of 65531 bytes too long for the login of session '(c1,s1)'", lastErrorText());
}

/* The login's buffer holds the credentials: no heap block it grew out of or was built in
 * reaches the allocator with them still in it, whether the login is built or refused. */
TEST_F(ClientCtl, LoginCredentialsAreWipedFromEveryBufferLetGo)
{
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs the sanitizer's allocation hooks";
#else
  // Static, so that a repeated run in the same process does not install the hooks again; there is
  // no call to remove them, and the sanitizer has few slots. Zero means that installing failed.
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(ignoreAllocated, watchFreed) != 0;
  ASSERT_TRUE(hooked);
  props().authScheme = _KORCLIENT_AUTHENTICATION_SCHEME_OAUTH2;
  // Long enough to take up a good part of the message, with a distinctive start that is unlikely
  // to occur in other blocks.
  std::string access = "secret-access-token-" + std::string(6000, 'a');
  props().oauthAccessToken_p = access.data();
  /* an identity token that makes the buffer grow, then one too long to carry */
  for (size_t idLen : {20000u, 70000u}) {
    SCOPED_TRACE(idLen);
    std::string id(idLen, 'i');
    props().openIdConnectIdToken_p = id.data();
    // The 20-character prefix and twenty of the 'a's. It is a copy made before watching starts, so
    // building it cannot disturb the count.
    const std::string watched = access.substr(0, 40);
    g_freedWithWatched = 0;
    // Watching is on for the login call alone; whatever is freed between here and the reset below
    // was freed while the message was being built.
    g_watched = &watched;
    uint32_t len = 0;
    uint8_t *m = _korClient_createClientLoginMsg(s_.rec(), &host_, &len);
    // Switched off before the test frees blocks of its own: m still holds the token, and the
    // watched copy is itself a heap string.
    g_watched = nullptr;
    // The 20000-byte token fits its element and the 70000-byte one does not, so the loop covers a
    // buffer that grew and a login given up after the access token was set.
    EXPECT_EQ(idLen < 65531, m != nullptr);
    if (m != nullptr) {
      // Shows that the token really is in the message as plain bytes; without this a count of zero
      // could simply mean that the search text never occurs.
      EXPECT_NE(nullptr, memmem(m, len, watched.data(), watched.size()));
      // The finished message belongs to the caller, and so does wiping it. explicit_bzero is used
      // because a plain memset right before free may be optimised away.
      explicit_bzero(m, len);
      free(m);
    }
    EXPECT_EQ(0, g_freedWithWatched.load());
  }
#endif
}

// These builders write into the caller's buffer. The length argument goes in as the capacity and
// comes back as the size used, so it has to be set again before each call. A buffer that is too
// small gives 0.
TEST_F(ClientCtl, UpdateAndTheListeningSidesAnswers)
{
  uint8_t m[256];
  uint32_t len = sizeof(m);
  strcpy(props().clientName_a, "c2");
  // The first flag sends the client name, the second the application description. "c2" with its
  // zero makes a parameter of 8 bytes, so the payload is 14 (0e) and the message 12 + 14 = 26
  // (1a).
  EXPECT_EQ(26u, _korClient_createClientUpdateMsg(true, false, m, &len, s_.rec()));
  EXPECT_EQ("038c00010000000c0000001a8101"
            "0000000e"
            "05000000086332"
            "00",
            hexRaw(m, len)); /* R5 */
  len = sizeof(m);
  // The description "a" is one byte shorter than the name, which gives payload 13 (0d) and total
  // 25 (19).
  _korClient_createClientUpdateMsg(false, true, m, &len, s_.rec());
  EXPECT_EQ("038c00010000000c000000198101"
            "0000000d"
            "040000000761"
            "00",
            hexRaw(m, len));
  len = sizeof(m);
  // The answer has an empty payload of 6 bytes and an 8-byte element in the header: 12 + 8 + 6 =
  // 26.
  EXPECT_EQ(26u, _korClient_createClientUpdateRespMsg(m, &len, s_.rec(), 0, 0));
  EXPECT_EQ("038c0001000000140000001a0808000000c84f4b810100000006", hexRaw(m, len)); /* W7 */
  len = sizeof(m);
  // A non-zero first number adds the 4-byte element 23000005 carrying the second one, and it goes
  // ahead of the other element. Header and total grow by 4, to 24 (18) and 30 (1e).
  _korClient_createClientUpdateRespMsg(m, &len, s_.rec(), 1, 5);
  EXPECT_EQ("038c0001000000180000001e230000050808000000c84f4b810100000006", hexRaw(m, len));
  // One byte less than the 26 that this answer takes.
  len = 25;
  EXPECT_EQ(0u, _korClient_createClientUpdateRespMsg(m, &len, s_.rec(), 0, 0));
  len = 20;
  EXPECT_EQ(0u, _korClient_createClientUpdateMsg(true, true, m, &len, s_.rec()));
}

TEST_F(ClientCtl, LoginResponseOfTheListeningSide)
{
  char computer[128];
  // The topic in the answer contains this machine's name, so the expected bytes have to be put
  // together at run time.
  ASSERT_EQ(KORCLIENT_OK, _korClient_getComputerName(computer, sizeof(computer)));
  strcpy(props().clientName_a, "peer");
  uint8_t m[512];
  uint32_t len = sizeof(m);
  // The 1 and 7 put 23000007 first in the header, as in the update answer.
  const uint32_t n = _korClient_createClientLoginRespMsg(m, &len, s_.rec(), 1, 7);
  // The value starts with a count of bits, 1b for 27, followed by 4 bytes of flags. After that
  // comes a typed entry with its own 5-byte head, here type 3 with a 4-byte number.
  const std::string caps = param(9, "1b40000020"
                                    "0300000009"
                                    "04000000");
  const std::string versions = param(0, textHex("v")) + param(1, textHex("d")) + param(2, textHex("p"));
  Bytes expected = ctlMessage(versions + param(8, textHex(std::string("#P2P/") + computer + "/peer")) + caps, 0,
                              "23000007"
                              "0808000000c84f4b");
  EXPECT_EQ(hexRaw(expected.data(), expected.size()), hexRaw(m, n));
  /* to a peer that routes by source itself: no topic, and this side's identity */
  s_.rec()->rtrCapabilities.ipcPeerDoesSrcRouting = true;
  // The previous call left the size of its message here, which would now count as the capacity.
  len = sizeof(m);
  const uint32_t n2 = _korClient_createClientLoginRespMsg(m, &len, s_.rec(), 0, 0);
  expected = ctlMessage(versions + caps + param(3, textHex("u")) + param(4, textHex("a")) + param(5, textHex("peer")),
                        0, "0808000000c84f4b");
  EXPECT_EQ(hexRaw(expected.data(), expected.size()), hexRaw(m, n2));
  // Too small: 20 bytes of header, 6 of payload head and 21 of version texts already exceed it.
  len = 40;
  EXPECT_EQ(0u, _korClient_createClientLoginRespMsg(m, &len, s_.rec(), 0, 0));
}

/* ---- the reader ---- */

TEST_F(ClientCtl, TheRoutersLoginAnswers)
{
  // Cleared first, so that the flag being set further down must come from the answer.
  caps().cutThrough = false;
  ASSERT_EQ(0, read(kwpv::kW2LoginStandard));
  EXPECT_STREQ("1.0", caps().version_a);
  EXPECT_STREQ("2027-01-01", caps().date_a);
  EXPECT_STREQ("simrouter", caps().platform_a);
  EXPECT_STREQ("r1", caps().routerName_a);
  EXPECT_FALSE(caps().ipc);
  /* 27 bits F7 FF FF E0: all but the publisher */
  EXPECT_TRUE(caps().jndi && caps().compression && caps().subscriberFlowGuaranteed && caps().temporaryEndpoint);
  // Flags are counted from the top bit of the first byte, and F7 lacks 08, the fifth bit.
  EXPECT_FALSE(caps().publisherGuaranteed);
  EXPECT_TRUE(caps().cutThrough && caps().compressedSsl && caps().variableLengthExendedParam && caps().kwpV3);
  EXPECT_EQ(10000000u, caps().maxGdMessageSize);
  EXPECT_EQ(67108864u, caps().maxDirectMessageSize);
  EXPECT_EQ(1, caps().adCtrlVersionMin);
  EXPECT_EQ(4, caps().adCtrlVersionMax);
  // The router offers versions 1 to 4, and the session settles on the highest one both sides have.
  EXPECT_EQ(4, s_.rec()->connectProps.adCtrlVersion);
  EXPECT_STREQ("default", s_.rec()->connectProps.vpnNameInUse_a);
  EXPECT_STREQ("v:r1", s_.rec()->connectProps.vridName_a);
  // The reader rebuilds the debug name from the context and session numbers and appends the VPN
  // name the router reported.
  EXPECT_STREQ("(c0,s0)_default", s_.rec()->debugName_a);
  // The answer carried no topic, so a default is made from the virtual router name and the client
  // name. The reply topic then ends in "/_".
  EXPECT_STREQ("#P2P/v:r1/c1/_", s_.rec()->p2pReplyTopic);
  EXPECT_TRUE(log_.contains("Information reported by peer for session '(c0,s0)_default': version = '1.0'; date = "
                            "'2027-01-01'; platform = 'simrouter'; vpn name = 'default'; P2P topic = 'P2P topic not "
                            "specified'; IPC peer = 0; IPC source routing peer = 0"));
  /* minimal: the vrid and 27 bits 40 00 00 20; no versions reported, version 2 */
  /* a refused login's empty payload resets what the router offers */
  ASSERT_EQ(0, read(kwpv::kW4Login401));
  // What the first answer switched on is gone again: the capabilities are recomputed for a login
  // answer, not merged with the earlier ones. Compression stays, being assumed when no flags are
  // sent.
  EXPECT_FALSE(caps().cutThrough || caps().jndi);
  EXPECT_TRUE(caps().compression && caps().kwpV3);
  EXPECT_EQ(2, s_.rec()->connectProps.adCtrlVersion);
  ASSERT_EQ(0, read(kwpv::kW3LoginMinimal));
  // The first byte 40 is the second flag, compression, and the last byte 20 is flag 27,
  // variableLengthExendedParam.
  EXPECT_TRUE(caps().compression && caps().variableLengthExendedParam);
  EXPECT_FALSE(caps().jndi || caps().cutThrough || caps().compressedSsl);
  EXPECT_EQ(0u, caps().maxGdMessageSize);
  EXPECT_EQ(2, s_.rec()->connectProps.adCtrlVersion);
}

TEST_F(ClientCtl, CapabilityBits)
{
  // The value is a bit count and then the flags. "00" has no flags and leaves compression at its
  // assumed value, while "0500" has five flags that are all zero and so turns compression off.
  // "28" announces 40 flags, more than a 27-flag answer, and the reader must take those as well.
  struct Case {
    const char *bits;
    // Pointers to members, so that one loop can compare any mix of flags.
    std::vector<bool _korClient_rtrCapabilities_t::*> set;
  } cases[] = {
    {"00", {&_korClient_rtrCapabilities_t::compression}},
    {"05ff",
     {&_korClient_rtrCapabilities_t::jndi, &_korClient_rtrCapabilities_t::compression,
      &_korClient_rtrCapabilities_t::subscriberFlowGuaranteed, &_korClient_rtrCapabilities_t::temporaryEndpoint,
      &_korClient_rtrCapabilities_t::publisherGuaranteed}},
    {"0500", {}},
    {"280000007fff",
     {&_korClient_rtrCapabilities_t::adAppAckFailed, &_korClient_rtrCapabilities_t::variableLengthExendedParam}},
  };
  // Flags checked in each case; one that is missing from the case's list is expected to be false.
  bool _korClient_rtrCapabilities_t::*all[] = {&_korClient_rtrCapabilities_t::jndi,
                                               &_korClient_rtrCapabilities_t::compression,
                                               &_korClient_rtrCapabilities_t::subscriberFlowGuaranteed,
                                               &_korClient_rtrCapabilities_t::temporaryEndpoint,
                                               &_korClient_rtrCapabilities_t::publisherGuaranteed,
                                               &_korClient_rtrCapabilities_t::browserFlow,
                                               &_korClient_rtrCapabilities_t::cutThrough,
                                               &_korClient_rtrCapabilities_t::adAppAckFailed,
                                               &_korClient_rtrCapabilities_t::variableLengthExendedParam,
                                               &_korClient_rtrCapabilities_t::xpeSubscriptions};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bits);
    // All start as true, so a flag that ends up false was cleared by the reader and not merely
    // left untouched.
    for (auto m : all) caps().*m = true;
    ASSERT_EQ(0, read(ctlMessage(param(9, c.bits))));
    for (auto m : all) {
      const bool expected = std::find(c.set.begin(), c.set.end(), m) != c.set.end();
      EXPECT_EQ(expected, caps().*m);
    }
    EXPECT_TRUE(caps().kwpV3);
  }
}

// A reported maximum of 0, or no report at all, gives version 2. Otherwise the maximum counts,
// capped at 4: the range 1 to 7 gives 4. In the last case ten flags take two bytes and an entry of
// type 5 comes first, so the reader must step over both by their lengths to find the versions.
TEST_F(ClientCtl, TheGuaranteedControlVersionALoginDecides)
{
  struct Case {
    const char *ext; /* the extended capability parameter's value, or none */
    int version;
  } cases[] = {{nullptr, 2},
               {"00"
                "0400000007"
                "0000",
                2},
               {"00"
                "0400000007"
                "0103",
                3},
               {"00"
                "0400000007"
                "0107",
                4},
               {"0aff00"
                "0500000006ff"
                "0400000007"
                "0202",
                2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ext != nullptr ? c.ext : "none");
    ASSERT_EQ(0, read(ctlMessage(c.ext != nullptr ? param(0x13, c.ext) : "")));
    EXPECT_EQ(c.version, s_.rec()->connectProps.adCtrlVersion);
  }
}

// The platform text decides this: both texts with "SDK" mark the peer as a library, but just the
// one with "C SDK" also marks it as routing by source. The second read shows that the routing flag
// is cleared again.
TEST_F(ClientCtl, PeersThatAreLibraries)
{
  ASSERT_EQ(0, read(ctlMessage(param(2, textHex("x C SDK")))));
  EXPECT_TRUE(caps().ipc && caps().ipcPeerDoesSrcRouting);
  ASSERT_EQ(0, read(ctlMessage(param(2, textHex("other SDK")))));
  EXPECT_TRUE(caps().ipc);
  EXPECT_FALSE(caps().ipcPeerDoesSrcRouting);
}

/* An update answer changes the P2P topic and the virtual router name, nothing else. */
TEST_F(ClientCtl, AnUpdateAnswerTakesOnlyTheTopicAndName)
{
  // Gives the session a state worth keeping: publisher flag on, version 4 and the name v:r1.
  ASSERT_EQ(0, read(ctlMessage(param(9, "05ff") +
                               param(0x13, "00"
                                           "0400000007"
                                           "0104") +
                               param(10, textHex("v:r1")))));
  // The final 1 makes this an update. Its flags would turn the publisher off and its parameter 6
  // would set a VPN name, and both must be ignored.
  ASSERT_EQ(0, read(ctlMessage(param(8, textHex("#P2P/v:r1/new")) + param(9, "0500") + param(6, textHex("x")), 1)));
  EXPECT_STREQ("#P2P/v:r1/new/_", s_.rec()->p2pReplyTopic);
  EXPECT_TRUE(caps().publisherGuaranteed);
  EXPECT_EQ(4, s_.rec()->connectProps.adCtrlVersion);
  EXPECT_STREQ("", s_.rec()->connectProps.vpnNameInUse_a);
  // Without parameter 10 the previous update kept v:r1, so this one reports a change from v:r1 to
  // v:r2.
  ASSERT_EQ(0, read(ctlMessage(param(10, textHex("v:r2")), 1)));
  EXPECT_STREQ("v:r2", s_.rec()->connectProps.vridName_a);
  EXPECT_TRUE(s_.rec()->connectProps.vridNameChange);
  EXPECT_EQ(KORCLIENT_LOG_NOTICE, log_.levelOf("ClientCtl Peer Virtual Router Name Changed from v:r1 to v:r2"));
  /* without a topic the default one follows the name */
  EXPECT_STREQ("#P2P/v:r2/c1/_", s_.rec()->p2pReplyTopic);
}

TEST_F(ClientCtl, APeersSharedMemoryTransport)
{
  // The value is the transport (02), the session number, the sequence number and the base name
  // with its zero.
  ASSERT_EQ(0, read(ctlMessage(param(11, "02"
                                         "00000007"
                                         "00000009" +
                                           textHex("/tmp_Korvane_pid42_c1_3")))));
  // A reference into the session record, so these checks read what the reader stored there.
  const _korClient_peerTransInfo_t &t = s_.rec()->peerTransInfo;
  EXPECT_EQ(_KORCLIENT_TRANSPORT_PROTOCOL_SHM, t.transProto);
  EXPECT_EQ(7u, t.sessionNum);
  EXPECT_EQ(9u, t.seqNum);
  EXPECT_STREQ("/tmp_Korvane_pid42_c1_3", t.transBaseName);
  EXPECT_TRUE(log_.contains("Peer transport information for session '(c0,s0)': type SHM (2), base name "
                            "'/tmp_Korvane_pid42_c1_3', session 7, seq 9"));
  // For TCP the transport byte stands alone, with no numbers or name behind it.
  ASSERT_EQ(0, read(ctlMessage(param(11, "00"))));
  EXPECT_EQ(_KORCLIENT_TRANSPORT_PROTOCOL_TCP, s_.rec()->peerTransInfo.transProto);
}

/* A login over a shared-memory host entry offers the connection's objects (the base name of
 * its context's, the session number, the ring segment's sequence number), and so does the
 * listening side's answer on a session that runs over shared memory; the other side's reader
 * takes each offer as it was made. */
TEST_F(ClientCtl, SharedMemoryOffersOfTheLoginAndTheListenersAnswer)
{
  // Zeroed, with just the two numbers filled in that the base name needs; no real context is
  // started.
  _korClient_context_t *context_p = (_korClient_context_t *)calloc(1, sizeof(_korClient_context_t));
  context_p->contextNum = 3;
  context_p->shmCollection.shmNameSeqNum = 77;
  s_.rec()->sessionNum = 5;
  s_.rec()->pubData.transDataSHM.shmNameSeqNum = 4242;
  // The name is built from process id, context number and the context's sequence number, hence
  // "_c3_77".
  const std::string base = "/tmp_Korvane_pid" + std::to_string(getpid()) + "_c3_77";
  // Session number 5 and the ring's sequence number, 4242 being 0x1092.
  const std::string offer = param(11, "02"
                                      "00000005"
                                      "00001092" +
                                        textHex(base));
  // The login decides by the host entry, since it is built for a particular host; the answer
  // further down decides by the session's current protocol instead.
  host_.transProto = _KORCLIENT_TRANSPORT_PROTOCOL_SHM;
  s_.rec()->context_p = context_p;
  uint32_t len = 0;
  uint8_t *m = _korClient_createClientLoginMsg(s_.rec(), &host_, &len);
  s_.rec()->curProto = _KORCLIENT_TRANSPORT_PROTOCOL_SHM;
  uint8_t resp[512];
  uint32_t respLen = sizeof(resp);
  const uint32_t n = _korClient_createClientLoginRespMsg(resp, &respLen, s_.rec(), 0, 0);
  // Detached and freed before the first fatal assertion, so an early return neither leaks the
  // context nor leaves the session pointing at it during teardown.
  s_.rec()->context_p = nullptr;
  free(context_p);
  ASSERT_NE(nullptr, m);
  const std::string head = param(0, textHex("v")) + param(1, textHex("d")) + param(2, textHex("p")) +
                           param(3, textHex("u")) + param(4, textHex("a")) + param(5, textHex("c1"));
  // The offer belongs right after the client name and before parameter 0x17.
  const Bytes expected = ctlMessage(head + offer + param(0x17, "03e0") + param(0x18, "00000003"));
  EXPECT_EQ(hexRaw(expected.data(), expected.size()), hexRaw(m, len));
  const std::string respHex = hexRaw(resp, n);
  const std::string caps = param(9, "1b40000020"
                                    "0300000009"
                                    "04000000");
  // Just the tail is searched for, as the rest of the answer has its own test.
  EXPECT_NE(std::string::npos, respHex.find(caps + offer)) << respHex;

  /* the listening side reads the login's offer, the client the answer's */
  ASSERT_EQ(0, read(Bytes(m, m + len), true));
  free(m);
  EXPECT_EQ(_KORCLIENT_TRANSPORT_PROTOCOL_SHM, s_.rec()->peerTransInfo.transProto);
  EXPECT_EQ(5u, s_.rec()->peerTransInfo.sessionNum);
  EXPECT_EQ(4242u, s_.rec()->peerTransInfo.seqNum);
  EXPECT_EQ(base, s_.rec()->peerTransInfo.transBaseName);
  // Cleared so that the second read has to fill the fields itself and cannot pass on what the
  // first one left.
  memset(&s_.rec()->peerTransInfo, 0, sizeof(s_.rec()->peerTransInfo));
  ASSERT_EQ(0, read(Bytes(resp, resp + n)));
  EXPECT_EQ(base, s_.rec()->peerTransInfo.transBaseName);
}

TEST_F(ClientCtl, AVirtualRouterNameFromTheHostsAddress)
{
  // An old name is planted so that the change is noticed and logged. The login answer names no
  // virtual router, and the address of the host entry takes its place.
  strcpy(s_.rec()->connectProps.vridName_a, "v:old");
  ASSERT_EQ(0, read(ctlMessage("")));
  EXPECT_STREQ("127.0.0.1", s_.rec()->connectProps.vridName_a);
  EXPECT_TRUE(log_.contains("Synthesized Peer Vrid Name Changed from v:old to 127.0.0.1"));
}

/* What the session asked for and the router did not give fails the login. */
TEST_F(ClientCtl, LoginsTheRouterDoesNotSatisfy)
{
  props().noLocal = true;
  // The session asked for no local and the answer does not mention it, which counts as a refusal;
  // the answer two checks below confirms it with parameter 0x0f.
  EXPECT_EQ(-1, read(ctlMessage("")));
  EXPECT_EQ(KORCLIENT_SUBCODE_NO_LOCAL_NOT_SUPPORTED, lastSubCode());
  EXPECT_EQ(0u, lastErrorText().find("Client control login router responds No Local not supported for session"));
  EXPECT_EQ(0, read(ctlMessage(param(0x0f, "01"))));
  EXPECT_TRUE(props().noLocalReturned);
  props().noLocal = false;
  host_.sslOn = true;
  host_.compressionOn = true;
  // The flags lack compressed TLS, which this host entry needs. The accepted answer below differs
  // by one bit, 04 in the third byte.
  EXPECT_EQ(-1, read(ctlMessage(param(9, "1b40000020"))));
  EXPECT_EQ(KORCLIENT_SUBCODE_COMPRESSED_SSL_NOT_SUPPORTED, lastSubCode());
  EXPECT_EQ(0, read(ctlMessage(param(9, "1b40000420"))));
  /* a Kerberos login with mutual authentication needs the router's token verified: here no
   * Kerberos exchange was ever started, so the verification fails with the layer's reason */
  host_.sslOn = false;
  host_.compressionOn = false;
  props().authScheme = _KORCLIENT_AUTHENTICATION_SCHEME_GSS_KERBEROS;
  props().gssKrbMutualAuth = true;
  EXPECT_EQ(-1, read(ctlMessage("")));
  EXPECT_EQ(KORCLIENT_SUBCODE_LIBRARY_NOT_LOADED, lastSubCode());
  /* a listening session that authenticates its peers by Kerberos takes no peer without a
   * token, and checks the token of one that has it */
  EXPECT_EQ(5, read(ctlMessage(param(0x91, "02") + param(0x94, "")), true));
  EXPECT_EQ(KORCLIENT_SUBCODE_LOGIN_FAILURE, lastSubCode());
  EXPECT_EQ(0u, lastErrorText().find("Peer login without a GSS Kerberos token refused on session '"))
    << lastErrorText();
  // The token is in the header: 1f0a is a stream of 10 bytes, and its element is a 4-byte head
  // plus 4 bytes of token. With a token present the reader goes on to check it, so the error comes
  // from the Kerberos layer and no longer says that the token is missing.
  EXPECT_EQ(5, read(ctlMessage(param(0x91, "02"), 0,
                               "1f0a60280008"
                               "41424344"),
                    true));
  EXPECT_EQ(KORCLIENT_SUBCODE_LIBRARY_NOT_LOADED, lastSubCode());
}

TEST_F(ClientCtl, GuaranteedMessagingOverAWebTransport)
{
  host_.httpOn = true;
  // All 27 flags are on and the guaranteed message size is at its largest, so whatever is missing
  // after the first read was taken away because of the web transport.
  const Bytes m = ctlMessage(param(9, "1bffffffe0"
                                      "0200000009ffffffff"));
  ASSERT_EQ(0, read(m));
  EXPECT_FALSE(caps().publisherGuaranteed || caps().subscriberFlowGuaranteed || caps().transactedSession ||
               caps().adAppAckFailed || caps().perTopicSequenceNumber);
  EXPECT_TRUE(caps().jndi && caps().compressedSsl && caps().sharedSubscriptions);
  EXPECT_EQ(0u, caps().maxGdMessageSize);
  // The same message is read again with the session's opt-in set, and then the guaranteed
  // capabilities and the size are kept.
  props().guaranteedWithWebTransport = true;
  ASSERT_EQ(0, read(m));
  EXPECT_TRUE(caps().publisherGuaranteed);
  EXPECT_EQ(0xFFFFFFFFu, caps().maxGdMessageSize);
}

/* The TLS downgrade of an answer: what the session asked for is taken, and a downgrade to
 * plain text it did not ask for refuses the login. */
TEST_F(ClientCtl, TlsDowngrades)
{
  host_.sslOn = true;
  // Any non-zero level will do; it shows whether an answer switched compression off.
  props().compressionLevel = 5;
  EXPECT_EQ(-1, read(ctlMessage(param(0x15, "00"))));
  EXPECT_EQ(KORCLIENT_SUBCODE_PROTOCOL_ERROR, lastSubCode());
  EXPECT_EQ(0u, lastErrorText().find("Client control login router responds SSL downgrade 0 that session '(c1,s1)' "
                                     "did not request"))
    << lastErrorText();
  EXPECT_EQ(_KORCLIENT_SSL_DOWNGRADE_NULL, props().sslConnectionDowngrade);
  EXPECT_EQ(5, props().compressionLevel);
  // Value 01 is plain text too, just with compression, and is refused in the same way. Value 02
  // keeps the encryption, so it needs no request.
  EXPECT_EQ(-1, read(ctlMessage(param(0x15, "01"))));
  EXPECT_EQ(0, read(ctlMessage(param(0x15, "02"))));
  EXPECT_EQ(_KORCLIENT_SSL_DOWNGRADE_NULL, props().sslConnectionDowngrade);
  props().sslConnectionDowngrade = _KORCLIENT_SSL_DOWNGRADE_PLAIN_TEXT;
  EXPECT_EQ(0, read(ctlMessage(param(0x15, "00"))));
  EXPECT_EQ(_KORCLIENT_SSL_DOWNGRADE_PLAIN_TEXT, props().sslConnectionDowngrade);
  // Value 00 means no compression after the downgrade, so the level drops to 0.
  EXPECT_EQ(0, props().compressionLevel);
  // An unknown value is logged and ignored; it does not fail the login.
  EXPECT_EQ(0, read(ctlMessage(param(0x15, "07"))));
  EXPECT_TRUE(log_.contains("Invalid SslDowngrade value in incoming login request: 7"));
  /* a host without TLS has nothing to downgrade */
  host_.sslOn = false;
  props().sslConnectionDowngrade = _KORCLIENT_SSL_DOWNGRADE_NULL;
  EXPECT_EQ(0, read(ctlMessage(param(0x15, "00"))));
  EXPECT_EQ(_KORCLIENT_SSL_DOWNGRADE_NULL, props().sslConnectionDowngrade);
  /* a peer's request on the listening side asks for its own connection */
  host_.sslOn = true;
  // Read as a request, the same parameter is the peer's wish, so it is taken although this session
  // asked for no downgrade itself.
  EXPECT_EQ(0, read(ctlMessage(param(0x15, "00")), true));
  EXPECT_EQ(_KORCLIENT_SSL_DOWNGRADE_PLAIN_TEXT, props().sslConnectionDowngrade);
}

/* Each refused answer fails with its text and leaves the session as it was. */
TEST_F(ClientCtl, MalformedAnswersChangeNothing)
{
  // The first cases are written out in full because ctlMessage would count their lengths
  // correctly. In the others the framing is right and one parameter is broken, such as 28
  // announcing 40 flags with two bytes behind it. A head that is cut short is reported as
  // parameter 255 and size 4294967295, since neither was read.
  struct Case {
    const char *what;
    Bytes m;
    // Searched for as a part of the error text, so a case can give just the piece that matters.
    const char *text;
  } cases[] = {
    {"payload of 5 bytes",
     hexBytes("038c00010000001400000019"
              "0808000000c84f4b"
              "8100000000"),
     "Client control response payload has invalid length of 5 for session '(c1,s1)'"},
    {"no payload", hexBytes("038c00010000000c0000000c"),
     "Client control response payload has invalid length of 0 for session"},
    {"version 2",
     hexBytes("038c00010000000c00000012"
              "820000000006"),
     "Client control response payload has invalid version of 2 for session"},
    {"type 2",
     hexBytes("038c00010000000c00000012"
              "810200000006"),
     "Client control response payload has invalid message type of 2 for session"},
    {"length one short",
     hexBytes("038c00010000000c00000013"
              "81000000000600"),
     "Client control response payload has invalid size of 6 (expected 7) for session"},
    {"parameter head cut", ctlMessage("00000000"),
     "Client control response message of type 0 has bad format at parameter 255, paramSize='4294967295'"},
    {"parameter length below its head", ctlMessage("0900000004ff"),
     "Client control response message of type 0 has bad format at parameter 9, paramSize='4'"},
    {"parameter past the payload", ctlMessage("0900000009ff"),
     "Client control response message of type 0 has bad format at parameter 9, paramSize='9'"},
    {"capability bits past the parameter", ctlMessage(param(9, "28ffff")), "at parameter 9, paramSize='8'"},
    {"typed capability length below its head",
     ctlMessage(param(9, "00"
                         "0200000004")),
     "at parameter 9, paramSize='11'"},
    {"typed capability past the parameter",
     ctlMessage(param(9, "00"
                         "02000000ff00")),
     "at parameter 9"},
    {"largest message of 3 bytes",
     ctlMessage(param(9, "00"
                         "0200000008000000")),
     "at parameter 9"},
    {"port type of 2 bytes",
     ctlMessage(param(9, "00"
                         "01000000070000")),
     "at parameter 9"},
    {"versions of 3 bytes",
     ctlMessage(param(0x13, "00"
                            "0400000008010203")),
     "at parameter 19"},
    {"extended bits past the parameter", ctlMessage(param(0x13, "10ff")), "at parameter 19"},
    {"no local of 2 bytes", ctlMessage(param(0x0f, "0101")), "at parameter 15"},
    {"unknown transport", ctlMessage(param(11, "01")), "at parameter 11"},
    {"shared memory named outside the library's objects",
     ctlMessage(param(11, "02"
                          "00000007"
                          "00000009" +
                            textHex("/dev/shm/other"))),
     "at parameter 11"},
    {"shared memory name with a path",
     ctlMessage(param(11, "02"
                          "00000007"
                          "00000009" +
                            textHex("/tmp_Korvane_pid1_c1_1/../x"))),
     "at parameter 11"},
    {"shared memory name of 51 bytes",
     ctlMessage(param(11, "02"
                          "00000007"
                          "00000009" +
                            textHex("/tmp_Korvane_pid1_c1_" + std::string(29, '1')))),
     "at parameter 11"},
    {"subscriber priority of 1 byte", ctlMessage(param(7, "01")), "at parameter 7"},
    {"P2P topic of 252 bytes", ctlMessage(param(8, textHex(std::string(251, 't')))), "at parameter 8"},
    {"virtual router name of 68 bytes", ctlMessage(param(10, textHex(std::string(67, 'v')))), "at parameter 10"},
    {"update with a bad topic", ctlMessage(param(8, textHex(std::string(251, 't'))), 1),
     "Client control response message of type 1 has bad format at parameter 8"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Also puts back the debug name "(c1,s1)" that the expected texts contain.
    reset();
    // These values differ from what an accepted empty login would leave (cutThrough off, kwpV3 on,
    // version 2), so a reader that stored anything before finding the error would be caught.
    caps().cutThrough = true;
    caps().kwpV3 = false;
    s_.rec()->connectProps.adCtrlVersion = 3;
    strcpy(s_.rec()->connectProps.vpnNameInUse_a, "keep");
    strcpy(s_.rec()->p2pReplyTopic, "keep/_");
    EXPECT_EQ(-1, read(c.m));
    EXPECT_EQ(KORCLIENT_SUBCODE_PROTOCOL_ERROR, lastSubCode());
    EXPECT_NE(std::string::npos, lastErrorText().find(c.text)) << lastErrorText();
    EXPECT_TRUE(caps().cutThrough);
    EXPECT_FALSE(caps().kwpV3);
    EXPECT_EQ(3, s_.rec()->connectProps.adCtrlVersion);
    EXPECT_STREQ("keep", s_.rec()->connectProps.vpnNameInUse_a);
    EXPECT_STREQ("keep/_", s_.rec()->p2pReplyTopic);
  }
}

/* The longest P2P topic the reply topic holds whole is taken; a longer one fails the login
 * rather than being cut. */
TEST_F(ClientCtl, P2PTopicsThatTheReplyTopicHolds)
{
  // With "/_" and the zero this makes 251 bytes, and one character more is refused. That refusal
  // is an internal error, unlike the 252-byte topic of the malformed cases, which already fails as
  // a protocol error.
  const std::string t248(248, 't');
  ASSERT_EQ(0, read(ctlMessage(param(8, textHex(t248)))));
  EXPECT_EQ(t248 + "/_", s_.rec()->p2pReplyTopic);
  EXPECT_EQ(-1, read(ctlMessage(param(8, textHex(t248 + "t")))));
  EXPECT_EQ(KORCLIENT_SUBCODE_INTERNAL_ERROR, lastSubCode());
  // The refused topic left the earlier reply topic in place.
  EXPECT_EQ(t248 + "/_", s_.rec()->p2pReplyTopic);
  /* a topic without its terminator loses its last byte to it */
  ASSERT_EQ(0, read(ctlMessage(param(8, hexRaw("a/bX", 4)))));
  EXPECT_STREQ("a/b/_", s_.rec()->p2pReplyTopic);
}

} /* namespace */
