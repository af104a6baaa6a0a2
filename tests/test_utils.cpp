// Public string and property utilities: unescaping, the subscription-list parser, base-85
// text and the property dump filter.

#include "_korClientOS.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Checks the string and property utilities by running tables of inputs through them and comparing
// return codes, output text and, on failure, the last-error record. The fixture initializes the
// library once for its group of tests and clears the error record before each one, while the
// base-85 and dump-filter tests run outside the fixture. Parser tests hand a recorder to the
// callback parameter, so the order, flags and number of delivered topics can be compared as one
// value.
class Utils : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_EQ(korClient_initialize(KORCLIENT_LOG_NOTICE, nullptr), KORCLIENT_OK); }
  static void TearDownTestSuite() { korClient_cleanup(); }
  void SetUp() override { korClient_resetLastErrorInfo(); }
};

TEST_F(Utils, UnescapeValid)
{
  // Expected results are exact bytes. In the octal row, \0101 takes the digits 010, which give a
  // backspace, and leaves the final 1 as text.
  struct {
    const char *in;
    std::string out;
  } cases[] = {
    {"plain", "plain"},
    {"", ""},
    {"a\\tb", "a\tb"},
    {"\\x41\\x7a", "Az"},
    {"\\\\", "\\"},
    {"\\a\\b\\f\\n\\r\\v", "\a\b\f\n\r\v"},
    {"\\101\\0101", "A\b1"}, // three octal digits; a fourth digit is a plain character
    {"\\377", "\xff"},
    // Not escapes: copied as they are.
    {"\\x4G", "\\x4G"},
    {"\\x4", "\\x4"},
    {"\\12", "\\12"},
    {"\\'q\\\"", "\\'q\\\""},
    {"end\\", "end\\"},
    {"\\8", "\\8"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    char out[64];
    ASSERT_EQ(korClient_utils_unescapeString(c.in, out, sizeof(out)), KORCLIENT_OK);
    EXPECT_EQ(std::string(out), c.out);
    // In place: the output may be the input itself.
    std::string inPlace = c.in;
    // Needs the terminator counted in the size, hence the +1; a plain row such as "plain" fills
    // all of its 6 bytes.
    ASSERT_EQ(korClient_utils_unescapeString(inPlace.data(), inPlace.data(), inPlace.size() + 1), KORCLIENT_OK);
    // Goes through c_str() because the string object keeps its old length: "\x41\x7a" still has
    // size 8 after shrinking to "Az", so comparing the object itself would include leftover bytes.
    EXPECT_EQ(std::string(inPlace.c_str()), c.out);
  }
}

TEST_F(Utils, UnescapeFailures)
{
  // Octal 400 is 256, which is zero in its low eight bits, so it is rejected like \x00. The index
  // in the message is where the backslash stands: 2 for ab\x00.
  struct {
    const char *in;
    size_t size;
    const char *text;
  } cases[] = {
    {"ab\\x00", 64,
     "Invalid escape sequence (NUL character result) at input index 2 for input 'ab\\x00' in "
     "korClient_utils_unescape()"},
    {"\\400", 64,
     "Invalid escape sequence (NUL character result) at input index 0 for input '\\400' in "
     "korClient_utils_unescape()"},
    {"\\000x", 64,
     "Invalid escape sequence (NUL character result) at input index 0 for input '\\000x' in "
     "korClient_utils_unescape()"},
    // Exactly the result's length, without room for the NUL.
    {"a\\tb", 3, "Output buffer of size 3 not large enough for input string 'a\\tb' in korClient_utils_unescape()"},
    {"abc\\", 4, "Output buffer of size 4 not large enough for input string 'abc\\' in korClient_utils_unescape()"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    char out[64];
    // Fills the buffer with non-NUL bytes so that the empty-string check below passes only if the
    // failing call itself wrote a terminator at the start.
    memset(out, 'z', sizeof(out));
    ASSERT_EQ(korClient_utils_unescapeString(c.in, out, c.size), KORCLIENT_FAIL);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
    EXPECT_STREQ(korClient_getLastErrorInfo()->errorStr, c.text);
  }
  char out[4] = "zzz";
  // A null input still has to leave an empty string in a usable output buffer.
  EXPECT_EQ(korClient_utils_unescapeString(nullptr, out, sizeof(out)), KORCLIENT_FAIL);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(korClient_utils_unescapeString("x", out, 0), KORCLIENT_FAIL);
  // rfind with position 0 is a prefix test, so whatever follows this text in the message is left
  // open.
  EXPECT_EQ(std::string(korClient_getLastErrorInfo()->errorStr)
              .rfind("Null pointer or zero size in korClient_utils_unescape()", 0),
            0u);
}

// Records every topic and its flags; fails (returns failAt's result) at the given call.
struct Recorder {
  std::vector<std::pair<std::string, korClient_subscribeFlags_t>> got;
  // Zero can never match, because the count is compared after the append and is then at least 1.
  size_t failAt = 0; // 1-based; 0 never
  static korClient_returnCode_t cb(const char *topic_p, korClient_subscribeFlags_t flags, void *user_p)
  {
    // The user pointer must be a live Recorder whenever a topic is delivered, as it is
    // dereferenced without a check.
    auto *r = static_cast<Recorder *>(user_p);
    // Appending before deciding the result means the topic that triggers the failure is recorded
    // too.
    r->got.emplace_back(topic_p, flags);
    return r->got.size() == r->failAt ? KORCLIENT_FAIL : KORCLIENT_OK;
  }
};

using Topics = std::vector<std::pair<std::string, korClient_subscribeFlags_t>>;

TEST_F(Utils, SubscriptionListValid)
{
  // Flag numbers follow C prefixes: 4|0x10 gives 0x14, and 010 is octal 8, so the named flag
  // supplies the 0x4 in 0x0C.
  struct {
    const char *in;
    korClient_uint32_t flags;
    Topics topics;
  } cases[] = {
    {"", 0, {}},
    {"a/b", 0, {{"a/b", 0}}},
    {"a,b/>,c", 0, {{"a", 0}, {"b/>", 0}, {"c", 0}}},
    {"t;4 | 0x10", 0, {{"t", 0x14}}},
    {"t;4|0x10", 0, {{"t", 0x14}}},
    {"t; rx_all_dto ", 0, {{"t", KORCLIENT_SUBSCRIBE_FLAGS_RX_ALL_DELIVER_TO_ONE}}},
    {"t;RX_ALL_DTO|010", 0, {{"t", 0x0C}}},
    {"x\\x41y;2,z", 0, {{"xAy", 2}, {"z", 0}}},
    // Bit 0x1: ";" is part of the topic. Bit 0x2: no unescaping.
    {"a;4,b", 0x1, {{"a;4", 0}, {"b", 0}}},
    {"a\\tb;4", 0x2, {{"a\\tb", 4}}},
    {"a\\tb;4", 0x3, {{"a\\tb;4", 0}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    Recorder r;
    ASSERT_EQ(korClient_utils_parseSubscriptionList(c.in, Recorder::cb, &r, c.flags, "of TEST_LIST"), KORCLIENT_OK)
      << korClient_getLastErrorInfo()->errorStr;
    // Compares topic text, flags, order and count together, so an extra or missing delivery fails
    // as well.
    EXPECT_EQ(r.got, c.topics);
  }
}

TEST_F(Utils, SubscriptionListFailures)
{
  // Offsets count from zero over the whole list, not within one entry. For "t;08" the leading 0
  // selects octal, parsing stops at the 8, and offset 3 is reported as a bad separator. Topics
  // ahead of the faulty entry have already been delivered by then, so a failed call is not free of
  // effects.
  struct {
    const char *in;
    const char *text;
    Topics before; // topics passed on before the failure
  } cases[] = {
    {"a,b,", "Unexpected comma found at offset 3 of TEST_LIST", {{"a", 0}, {"b", 0}}},
    {"a,,b", "Unexpected comma found at offset 2 of TEST_LIST", {{"a", 0}}},
    {",a", "Unexpected comma found at offset 0 of TEST_LIST", {}},
    {",", "Unexpected comma found at offset 0 of TEST_LIST", {}},
    {"a,b;", "Unexpected semicolon found at offset 3 of TEST_LIST", {{"a", 0}}},
    {";4", "Unexpected semicolon found at offset 0 of TEST_LIST", {}},
    {"t;x", "Bad flags value 'x' found at offset 2 of TEST_LIST", {}},
    {"t;4|", "Bad flags value '' found at offset 4 of TEST_LIST", {}},
    {"t;-1", "Bad flags value '-1' found at offset 2 of TEST_LIST", {}},
    {"t;0x100000000", "Bad flags value '0x100000000' found at offset 2 of TEST_LIST", {}},
    {"t;4 5", "Bad flag separator character '5' found at offset 4 of TEST_LIST", {}},
    {"t;08", "Bad flag separator character '8' found at offset 3 of TEST_LIST", {}},
    {"t;RX_ALL_DTOX", "Bad flag separator character 'X' found at offset 12 of TEST_LIST", {}},
    {"ok,a\\x00b", "Bad escape processing found in sub-string starting at offset 3 of TEST_LIST", {{"ok", 0}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    Recorder r;
    ASSERT_EQ(korClient_utils_parseSubscriptionList(c.in, Recorder::cb, &r, 0, "of TEST_LIST"), KORCLIENT_FAIL);
    EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
    EXPECT_STREQ(korClient_getLastErrorInfo()->errorStr, c.text);
    EXPECT_EQ(r.got, c.before);
  }
  // The callback would dereference the null user pointer, so this call must be refused before any
  // topic is delivered.
  EXPECT_EQ(korClient_utils_parseSubscriptionList(nullptr, Recorder::cb, nullptr, 0, "x"), KORCLIENT_FAIL);
  EXPECT_EQ(std::string(korClient_getLastErrorInfo()->errorStr)
              .rfind("Null input, callback or info pointer in korClient_utils_parseSubscriptionList()", 0),
            0u);
}

TEST_F(Utils, SubscriptionListStopsAtTheCallbacksFailure)
{
  Recorder r;
  // The second delivery fails, so "two" is recorded, "three" is never passed on, and the
  // callback's failure becomes the parser's result.
  r.failAt = 2;
  EXPECT_EQ(korClient_utils_parseSubscriptionList("one,two,three", Recorder::cb, &r, 0, "x"), KORCLIENT_FAIL);
  EXPECT_EQ(r.got, (Topics{{"one", 0}, {"two", 0}}));
}

TEST(B85, Encode)
{
  // Each word becomes five base-85 digits, highest first: 84 is the last single digit "~", and 85
  // carries to "00010". 52200625 is 85 to the fourth power, "10000", cut to "100" by a size of 3.
  // A short buffer truncates the text and still returns OK.
  struct {
    std::vector<korClient_uint32_t> words;
    size_t outSize;
    std::string out;
  } cases[] = {
    {{0}, 5, "00000"},
    {{0xFFFFFFFFu}, 5, "|nSc0"},
    {{84, 85}, 10, "0000~00010"},
    {{1, 2}, 5, "00001"},   // room for the first word only
    {{1, 2}, 7, "0000100"}, // the second word is started and cut
    {{52200625u}, 3, "100"},
    {{}, 5, ""},
  };
  for (const auto &c : cases) {
    char out[16];
    memset(out, '?', sizeof(out));
    EXPECT_EQ(_korclient_b85Encode(c.words.data(), c.words.size(), out, c.outSize), KORCLIENT_OK);
    // The length is passed explicitly because the encoder writes no NUL to stop at.
    EXPECT_EQ(std::string(out, c.out.size()), c.out);
    EXPECT_EQ(out[c.out.size()], '?'); // nothing beyond, no terminator
  }
}

TEST(DumpProperty, SecretsAreHidden)
{
  // Name matching ignores case, and a secret name wins over a null value, giving "<hidden>" rather
  // than "<Null Value>". In host lists only the part between a proxy's "://" and its "@" is
  // replaced, even when the password contains a comma, as in a:p,w@p.
  struct {
    const char *name;
    const char *value;
    const char *shown;
  } cases[] = {
    {nullptr, "v", "<NULL Property>"},
    {"SESSION_PASSWORD", "pw", "<hidden>"},
    {"session_password", "pw", "<hidden>"},
    {"SESSION_SSL_CLIENT_PRIVATE_KEY_FILE_PASSWORD", "pw", "<hidden>"},
    {"SESSION_SSL_CLIENT_PSK", "cHNr", "<hidden>"},
    {"SESSION_OAUTH2_ACCESS_TOKEN", "tok", "<hidden>"},
    {"Session_Oidc_Id_Token", "tok", "<hidden>"},
    {"SESSION_HTTP_EXTRA_HEADER_CONTENT", "Authorization: Bearer tok\r\n", "<hidden>"},
    {"SESSION_PASSWORD", nullptr, "<hidden>"},
    {"SESSION_USERNAME", nullptr, "<Null Value>"},
    {"SESSION_USERNAME", "alice", "alice"},
    {"SESSION_HOST", "tcp://h:55555,h2", "tcp://h:55555,h2"},
    {"SESSION_HOST", "h:1%socks5://alice:pw@p:1080,h2:2", "h:1%socks5://<hidden>@p:1080,h2:2"},
    {"session_host", "h;h2%httpc://a:p,w@p", "h;h2%httpc://<hidden>@p"},
  };
  for (const auto &c : cases) {
    // A null name is a valid row here, so the trace text needs a substitute.
    SCOPED_TRACE(c.name ? c.name : "(null)");
    EXPECT_STREQ(korClient_utils_dumpProperty(c.name, c.value), c.shown);
  }
  const char *value = "plain";
  // On char pointers EXPECT_EQ compares addresses, so this requires an unfiltered value to come
  // back uncopied.
  EXPECT_EQ(korClient_utils_dumpProperty("SESSION_CLIENT_NAME", value), value); // the value itself
}

} // namespace
