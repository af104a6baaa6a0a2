/*
 * Endpoint descriptions and router capabilities: the "ENDPOINT_" properties as a table of
 * cases (values, notations, ranges, the queue prefix, what is skipped), and every capability
 * name read back from a session whose capabilities hold a known pattern.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "_korClientSession.h"
#include "runtime_test_util.h"
#include "session_test_util.h"

namespace {

// The text is returned as a copy, so a later call that changes the stored error does not alter a
// value already taken.
std::string lastErrorText()
{
  return korClient_getLastErrorInfo()->errorStr;
}

korClient_subCode_t lastSubCode()
{
  return korClient_getLastErrorInfo()->subCode;
}

/* A property array from a list of texts; "<null>" stands for a NULL value. */
struct Props {
  // Owns the characters that array points to. Copying a Props would leave the copy's pointers
  // aimed at the texts of the original, so hand it on by reference or through get().
  std::vector<std::string> texts;
  std::vector<const char *> array;
  Props(std::initializer_list<const char *> pairs)
  {
    // All texts are stored before the first pointer is taken. Growing the vector moves its
    // strings, and the pointers to short ones would then dangle.
    for (const char *p : pairs) texts.emplace_back(p);
    for (const std::string &t : texts) array.push_back(t == "<null>" ? nullptr : t.c_str());
    // A null in a key's place ends the list, while a null in a value's place is an error the
    // parser must report. Two pairs give five entries.
    array.push_back(nullptr);
  }
  // The result points into this object and is usable as long as the object lives.
  korClient_propertyArray_pt get() { return array.data(); }
};

class EndpointProps : public ::testing::Test {
protected:
  // The level is INFO because one test looks for a line logged at that level. Members are built in
  // this order, so the library is up before the capture starts.
  LibraryScope lib{KORCLIENT_LOG_INFO};
  LogCapture log;
  _korClient_endpoint_t ep;
  void SetUp() override { ASSERT_EQ(lib.rc(), KORCLIENT_OK); }
};

TEST_F(EndpointProps, WithoutPropertiesTheDefaultsStandAndAWarningIsLogged)
{
  // Filling the record with a nonzero pattern exposes what the parser leaves unwritten: the flags
  // would read as set and the name would start with 'Z'.
  memset(&ep, 0x5a, sizeof(ep));
  ASSERT_EQ(_korClient_handleEndpointProps(&ep, nullptr, _KORCLIENT_FLOW_DTE), KORCLIENT_OK);
  // With no ENDPOINT_ID given, the kind passed by the caller is taken over.
  EXPECT_EQ(ep.epId, _KORCLIENT_FLOW_DTE);
  EXPECT_TRUE(ep.epDurable);
  EXPECT_FALSE(ep.attrs.epRespectsTTL);
  EXPECT_STREQ(ep.epName, "");
  // The flags tell a value that was asked for from one that merely stands in the field, which
  // matters for settings where 0 is a valid request.
  EXPECT_FALSE(ep.attrs.epRespectsTTLRequested || ep.attrs.epPermissionsRequested || ep.attrs.epAccessTypeRequested ||
               ep.attrs.quotaMbRequested || ep.attrs.maxMsgSzRequested || ep.attrs.discardBehaviourRequested ||
               ep.attrs.maxMsgRedeliveryRequested);
  EXPECT_EQ(log.levelOf("No properties specified for _korClient_session_endpointProvision"), KORCLIENT_LOG_WARNING);
}

/* One value, what it gives or that it is refused. */
struct ValueCase {
  const char *key;
  const char *value;
  // When false, the call must fail and expected is not looked at.
  bool ok;
  uint32_t expected; /* the field the key sets, read by field() below */
};

// Reads back the field belonging to a key. Attributes with a requested flag give 0xdead while that
// flag is clear, so a value stored without its flag fails too; no case expects that number.
uint32_t field(const _korClient_endpoint_t &e, const std::string &key)
{
  // The kind and the durability have no requested flag, so they are read directly.
  if (key == "ENDPOINT_ID") return (uint32_t)e.epId;
  if (key == "ENDPOINT_DURABLE") return e.epDurable;
  if (key == "ENDPOINT_ACCESSTYPE") return e.attrs.epAccessTypeRequested ? e.attrs.epAccessType : 0xdead;
  if (key == "ENDPOINT_RESPECTS_MSG_TTL") return e.attrs.epRespectsTTLRequested ? e.attrs.epRespectsTTL : 0xdead;
  if (key == "ENDPOINT_PERMISSION") return e.attrs.epPermissionsRequested ? e.attrs.epPermissions : 0xdead;
  if (key == "ENDPOINT_QUOTA_MB") return e.attrs.quotaMbRequested ? e.attrs.quotaMb : 0xdead;
  if (key == "ENDPOINT_MAXMSG_SIZE") return e.attrs.maxMsgSzRequested ? e.attrs.maxMsgSz : 0xdead;
  if (key == "ENDPOINT_DISCARD_BEHAVIOR") return e.attrs.discardBehaviourRequested ? e.attrs.discardBehaviour : 0xdead;
  if (key == "ENDPOINT_MAXMSG_REDELIVERY") return e.attrs.maxMsgRedeliveryRequested ? e.attrs.maxMsgRedelivery : 0xdead;
  // Reached by a key this function does not know. A new key in the table needs a line above, or
  // its accepted cases fail with this number.
  return 0xbad;
}

TEST_F(EndpointProps, ValuesByTheirRules)
{
  // Numbers follow the prefixes of strtol with base 0: "0x10" is 16 and "010" is 8. Leading blanks
  // pass, trailing characters do not, and an empty text reads as 0. On/off values become 0 or 1,
  // so 256 gives 1. Permissions are letters in either case, each level adding one bit: 0, 1, 3, 7,
  // 15. "4294967296" is one more than 32 bits can hold.
  const ValueCase cases[] = {
    {"ENDPOINT_ID", "1", true, 1},
    {"ENDPOINT_ID", "4", true, 4}, /* provisioning refuses it, the parser does not */
    {"ENDPOINT_ID", "0", false, 0},
    {"ENDPOINT_ID", "5", false, 0},
    {"ENDPOINT_ID", "0x2", true, 2},
    {"ENDPOINT_DURABLE", "0", true, 0},
    {"ENDPOINT_DURABLE", "1", true, 1},
    {"ENDPOINT_DURABLE", "256", true, 1}, /* not its low byte: 256 is no temporary endpoint */
    {"ENDPOINT_DURABLE", "", true, 0},
    {"ENDPOINT_DURABLE", "yes", false, 0},
    {"ENDPOINT_ACCESSTYPE", "1", true, _KORCLIENT_FLOW_EXCLUSIVE},
    {"ENDPOINT_ACCESSTYPE", "0", true, _KORCLIENT_FLOW_NONEXCLUSIVE},
    {"ENDPOINT_ACCESSTYPE", "512", true, _KORCLIENT_FLOW_EXCLUSIVE},
    {"ENDPOINT_ACCESSTYPE", "1x", false, 0},
    {"ENDPOINT_RESPECTS_MSG_TTL", "256", true, 1},
    {"ENDPOINT_RESPECTS_MSG_TTL", "0", true, 0},
    {"ENDPOINT_PERMISSION", "n", true, 0},
    {"ENDPOINT_PERMISSION", "R", true, 1},
    {"ENDPOINT_PERMISSION", "c", true, 3},
    {"ENDPOINT_PERMISSION", "M", true, 7},
    {"ENDPOINT_PERMISSION", "d", true, 15},
    {"ENDPOINT_PERMISSION", "rw", false, 0},
    {"ENDPOINT_PERMISSION", "", false, 0},
    {"ENDPOINT_QUOTA_MB", "0", true, 0},
    {"ENDPOINT_QUOTA_MB", " 100", true, 100}, /* leading blanks, as strtol reads them */
    {"ENDPOINT_QUOTA_MB", "010", true, 8},
    {"ENDPOINT_QUOTA_MB", "-1", false, 0},
    {"ENDPOINT_QUOTA_MB", "4294967296", false, 0},
    {"ENDPOINT_MAXMSG_SIZE", "4294967295", true, 4294967295u},
    {"ENDPOINT_MAXMSG_SIZE", "10 ", false, 0},
    {"ENDPOINT_DISCARD_BEHAVIOR", "1", true, 1},
    {"ENDPOINT_DISCARD_BEHAVIOR", "2", true, 2},
    {"ENDPOINT_DISCARD_BEHAVIOR", "3", false, 0},
    {"ENDPOINT_DISCARD_BEHAVIOR", "0", false, 0},
    {"ENDPOINT_MAXMSG_REDELIVERY", "255", true, 255},
    {"ENDPOINT_MAXMSG_REDELIVERY", "256", false, 0},
    {"ENDPOINT_MAXMSG_REDELIVERY", "0x10", true, 16},
    {"ENDPOINT_MAXMSG_REDELIVERY", "", true, 0},
  };
  for (const ValueCase &c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    // Clears what the previous case stored, so a failing case cannot pass on an old error.
    korClient_resetLastErrorInfo();
    Props p{c.key, c.value};
    // The record is reused without being cleared, since the parser sets its own defaults first.
    korClient_returnCode_t rc = _korClient_handleEndpointProps(&ep, p.get(), _KORCLIENT_FLOW_QUEUE);
    if (c.ok) {
      ASSERT_EQ(rc, KORCLIENT_OK) << lastErrorText();
      EXPECT_EQ(field(ep, c.key), c.expected);
    } else {
      ASSERT_EQ(rc, KORCLIENT_FAIL);
      EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
      // The message repeats the value as it was given, blanks included, and not as a parsed
      // number.
      EXPECT_EQ(lastErrorText(), std::string("Endpoint property '") + c.key + "' has invalid value '" + c.value + "'");
    }
  }
}

TEST_F(EndpointProps, NameLengthAndTheQueuePrefix)
{
  // 250 characters is the longest name accepted and must be stored whole; 251 is refused, not
  // shortened.
  const std::string max(250, 'n');
  Props longest{"ENDPOINT_NAME", max.c_str()};
  ASSERT_EQ(_korClient_handleEndpointProps(&ep, longest.get(), _KORCLIENT_FLOW_DTE), KORCLIENT_OK);
  EXPECT_EQ(ep.epName, max);

  const std::string over(251, 'n');
  Props tooLong{"ENDPOINT_NAME", over.c_str()};
  ASSERT_EQ(_korClient_handleEndpointProps(&ep, tooLong.get(), _KORCLIENT_FLOW_DTE), KORCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
  /* the stored text is cut at 255 characters; the log line is whole */
  EXPECT_TRUE(log.contains("Endpoint property 'ENDPOINT_NAME' with value '" + over +
                           "' of string length 251 exceeds maximum length of 250"));

  // A null id means that no ENDPOINT_ID is passed and defaultKind decides. In the first row id 2
  // makes a queue of it despite the default, so the prefix goes; in the third, id 3 overrides the
  // queue default and the prefix stays.
  struct {
    const char *given;
    const char *id;
    _korClient_flowBindEntity_t defaultKind;
    const char *name;
  } cases[] = {
    {"#P2P/QUE/q1", "2", _KORCLIENT_FLOW_DTE, "q1"},            /* a queue's network name gives the bare name */
    {"#P2P/QUE/q1", nullptr, _KORCLIENT_FLOW_QUEUE, "q1"},      /* also when a queue is the default kind */
    {"#P2P/QUE/q1", "3", _KORCLIENT_FLOW_QUEUE, "#P2P/QUE/q1"}, /* a topic endpoint keeps it */
    {"#p2p/que/q1", "2", _KORCLIENT_FLOW_DTE, "#p2p/que/q1"},   /* the prefix is compared as it is written */
  };
  for (const auto &c : cases) {
    // The null id is replaced by a word here, because a null pointer must not be appended to a
    // string.
    SCOPED_TRACE(std::string(c.given) + " id " + (c.id != nullptr ? c.id : "none"));
    // The name stands before the id in the array. The prefix can therefore be judged only when the
    // whole list has been read and the final kind is known.
    Props p = c.id != nullptr ? Props{"ENDPOINT_NAME", c.given, "ENDPOINT_ID", c.id} : Props{"ENDPOINT_NAME", c.given};
    ASSERT_EQ(_korClient_handleEndpointProps(&ep, p.get(), c.defaultKind), KORCLIENT_OK);
    EXPECT_STREQ(ep.epName, c.name);
  }
}

TEST_F(EndpointProps, OtherPrefixesAreSkippedUnknownKeysLoggedNullValuesRefused)
{
  // Four pairs, of which two take effect: the lower-case name and the mixed-case quota. The quota
  // stands after the unknown key, which shows that reading goes on past it.
  Props mixed{"FLOW_WINDOWSIZE", "10", "endpoint_name", "te1", "ENDPOINT_COLOUR", "blue", "Endpoint_Quota_Mb", "5"};
  ASSERT_EQ(_korClient_handleEndpointProps(&ep, mixed.get(), _KORCLIENT_FLOW_SUBSCRIBER), KORCLIENT_OK);
  EXPECT_STREQ(ep.epName, "te1");
  EXPECT_EQ(ep.epId, _KORCLIENT_FLOW_SUBSCRIBER);
  EXPECT_EQ(ep.attrs.quotaMb, 5u);
  EXPECT_EQ(log.levelOf("Ignoring unknown endpoint property 'ENDPOINT_COLOUR'"), KORCLIENT_LOG_WARNING);
  // The log repeats the key in the spelling of the caller.
  EXPECT_EQ(log.levelOf("Setting flow property 'endpoint_name', value 'te1'"), KORCLIENT_LOG_INFO);
  // A key with another prefix belongs to someone else's settings and is passed over without a log
  // line.
  EXPECT_FALSE(log.contains("FLOW_WINDOWSIZE"));

  // The good name in front does not save the call: one null value makes the whole list fail.
  Props nullValue{"ENDPOINT_NAME", "q", "ENDPOINT_ID", "<null>"};
  ASSERT_EQ(_korClient_handleEndpointProps(&ep, nullValue.get(), _KORCLIENT_FLOW_DTE), KORCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_PARAM_NULL_PTR);
  EXPECT_EQ(lastErrorText(), "Endpoint property: 'ENDPOINT_ID' has null data value pointer");
}

/* ==== capabilities ==== */

class Capabilities : public ::testing::Test {
protected:
  LibraryScope lib;
  // A session record without a connection, which lets the tests write the capabilities directly
  // instead of getting them from a router.
  kortest::BareSession session;
  korClient_opaqueSession_pt handle = nullptr;
  void SetUp() override
  {
    ASSERT_EQ(lib.rc(), KORCLIENT_OK);
    // The public calls take a handle and not the record's address, so the record has to be
    // registered under its type first.
    handle = _korClient_safePtr_alloc(session.s, _SESSION_PTR_TYPE);
    ASSERT_NE(handle, nullptr);
    session.s->opaqueSession_p = handle;
  }
  // Runs before the members are destroyed, so the handle is released while the record it stands
  // for still exists.
  void TearDown() override { _korClient_safePtr_free(handle); }
};

/* The boolean capabilities in the order of the record, with their names. */
struct BoolCap {
  const char *name;
  // A pointer to member lets the same table entry both set the flag and say which name should read
  // it.
  bool _korClient_rtrCapabilities_t::*member;
};
// Keep this in the order of the record. The test gives neighbouring entries opposite values, and
// that catches a slip to the next flag only while neighbours here are neighbours there.
const BoolCap kBoolCaps[] = {
  {"SESSION_CAPABILITY_PUB_GUARANTEED", &_korClient_rtrCapabilities_t::publisherGuaranteed},
  {"SESSION_CAPABILITY_SUB_FLOW_GUARANTEED", &_korClient_rtrCapabilities_t::subscriberFlowGuaranteed},
  {"SESSION_CAPABILITY_TEMP_ENDPOINT", &_korClient_rtrCapabilities_t::temporaryEndpoint},
  {"SESSION_CAPABILITY_COMPRESSION", &_korClient_rtrCapabilities_t::compression},
  {"SESSION_CAPABILITY_SELECTOR", &_korClient_rtrCapabilities_t::selector},
  {"SESSION_CAPABILITY_ENDPOINT_MANAGEMENT", &_korClient_rtrCapabilities_t::endpointMgmt},
  {"SESSION_CAPABILITY_BROWSER", &_korClient_rtrCapabilities_t::browserFlow},
  {"SESSION_CAPABILITY_JNDI", &_korClient_rtrCapabilities_t::jndi},
  {"SESSION_CAPABILITY_SUPPORTS_XPE_SUBSCRIPTIONS", &_korClient_rtrCapabilities_t::xpeSubscriptions},
  {"SESSION_CAPABILITY_ENDPOINT_MESSAGE_TTL", &_korClient_rtrCapabilities_t::endpointMsgTtl},
  {"SESSION_CAPABILITY_QUEUE_SUBSCRIPTIONS", &_korClient_rtrCapabilities_t::queueSubscriptions},
  {"SESSION_CAPABILITY_IPC", &_korClient_rtrCapabilities_t::ipc},
  {"SESSION_CAPABILITY_SUBSCRIPTION_MANAGER", &_korClient_rtrCapabilities_t::subscriptionManager},
  {"SESSION_CAPABILITY_MESSAGE_ELIDING", &_korClient_rtrCapabilities_t::eliding},
  {"SESSION_CAPABILITY_TRANSACTED_SESSION", &_korClient_rtrCapabilities_t::transactedSession},
  {"SESSION_CAPABILITY_NO_LOCAL", &_korClient_rtrCapabilities_t::noLocal},
  {"SESSION_CAPABILITY_ACTIVE_FLOW_INDICATION", &_korClient_rtrCapabilities_t::flowChangeUpdates},
  {"SESSION_CAPABILITY_PER_TOPIC_SEQUENCE_NUMBERING", &_korClient_rtrCapabilities_t::perTopicSequenceNumber},
  {"SESSION_CAPABILITY_ENDPOINT_DISCARD_BEHAVIOR", &_korClient_rtrCapabilities_t::discardBehaviour},
  {"SESSION_CAPABILITY_CUT_THROUGH", &_korClient_rtrCapabilities_t::cutThrough},
  {"SESSION_CAPABILITY_OPENMAMA", &_korClient_rtrCapabilities_t::openmama},
  {"SESSION_CAPABILITY_MESSAGE_REPLAY", &_korClient_rtrCapabilities_t::messageReplay},
  {"SESSION_CAPABILITY_COMPRESSED_SSL", &_korClient_rtrCapabilities_t::compressedSsl},
  {"SESSION_CAPABILITY_LONG_SELECTORS", &_korClient_rtrCapabilities_t::longSelectors},
  {"SESSION_CAPABILITY_SHARED_SUBSCRIPTIONS", &_korClient_rtrCapabilities_t::sharedSubscriptions},
  {"SESSION_CAPABILITY_BR_REPLAY_ERRORID", &_korClient_rtrCapabilities_t::bindResponseEndpointId},
  {"SESSION_CAPABILITY_AD_APP_ACK_FAILED", &_korClient_rtrCapabilities_t::adAppAckFailed},
  {"SESSION_CAPABILITY_VAR_LEN_EXT_PARAM", &_korClient_rtrCapabilities_t::variableLengthExendedParam},
};

// Both ways of asking are compared with the stored flag: the field filled by the getter and the
// plain yes or no.
TEST_F(Capabilities, EveryNameReadsItsOwnMember)
{
  /* two alternating patterns: a name that read a neighbour's flag fails one of them */
  for (int phase = 0; phase < 2; phase++) {
    // Both loops count from 0, so the value expected for an entry is computed just as it was
    // stored. In phase 0 the even entries are true, in phase 1 the odd ones, and so each flag is
    // read in both states.
    int i = 0;
    for (const BoolCap &c : kBoolCaps) session.s->rtrCapabilities.*c.member = ((i++ + phase) % 2) == 0;
    i = 0;
    for (const BoolCap &c : kBoolCaps) {
      SCOPED_TRACE(c.name);
      const bool want = ((i++ + phase) % 2) == 0;
      korClient_field_t f;
      // Leftover bytes of 0x77 match neither the type, the length nor the value expected, so the
      // getter has to write all three.
      memset(&f, 0x77, sizeof(f));
      ASSERT_EQ(korClient_session_getCapability(handle, c.name, &f, sizeof(f)), KORCLIENT_OK);
      EXPECT_EQ(f.type, KORCLIENT_BOOL);
      EXPECT_EQ(f.length, 1u);
      EXPECT_EQ(f.value.boolean, want ? 1 : 0);
      EXPECT_EQ(korClient_session_isCapable(handle, c.name), want ? 1 : 0);
    }
  }
  /* the older spelling reads the same flag, and names are compared without case */
  session.s->rtrCapabilities.longSelectors = true;
  EXPECT_TRUE(korClient_session_isCapable(handle, "SESSION_CAPABILITY_LONG_SELETORS"));
  EXPECT_TRUE(korClient_session_isCapable(handle, "session_capability_long_selectors"));
  session.s->rtrCapabilities.longSelectors = false;
  // Reading false after the change shows that the older spelling follows the flag and is not
  // simply answered with yes.
  EXPECT_FALSE(korClient_session_isCapable(handle, "SESSION_CAPABILITY_LONG_SELETORS"));
}

TEST_F(Capabilities, NumbersAndTexts)
{
  _korClient_rtrCapabilities_t &caps = session.s->rtrCapabilities;
  // The numbers all differ, so a name that reads another's member is noticed.
  caps.maxDirectMessageSize = 1000001;
  caps.maxGdMessageSize = 2000002;
  caps.adCtrlVersionMin = 2;
  caps.adCtrlVersionMax = 4;
  caps.portSpeed = 10000;
  caps.portType = 7;
  strcpy(caps.platform_a, "Linux-x");
  strcpy(caps.version_a, "9.1");
  strcpy(caps.date_a, "Dec 2026");
  strcpy(caps.routerName_a, "r1");
  const struct {
    const char *name;
    uint32_t number;
  } numbers[] = {{"SESSION_CAPABILITY_MAX_DIRECT_MSG_SIZE", 1000001},
                 {"SESSION_CAPABILITY_MAX_GUARANTEED_MSG_SIZE", 2000002},
                 {"SESSION_CAPABILITY_ADCTRL_VERSION_MIN", 2},
                 {"SESSION_CAPABILITY_ADCTRL_VERSION_MAX", 4},
                 {"SESSION_PEER_PORT_SPEED", 10000}};
  for (const auto &n : numbers) {
    SCOPED_TRACE(n.name);
    korClient_field_t f;
    ASSERT_EQ(korClient_session_getCapability(handle, n.name, &f, sizeof(f)), KORCLIENT_OK);
    EXPECT_EQ(f.type, KORCLIENT_UINT32);
    // The length is the size of the value in bytes, 4 for a 32-bit number.
    EXPECT_EQ(f.length, 4u);
    EXPECT_EQ(f.value.uint32, n.number);
    // Even a nonzero number does not count as a capability the session has.
    EXPECT_FALSE(korClient_session_isCapable(handle, n.name)); /* not a boolean */
  }
  const struct {
    const char *name;
    const char *text;
  } texts[] = {{"SESSION_PEER_PLATFORM", "Linux-x"},
               {"SESSION_PEER_SOFTWARE_VERSION", "9.1"},
               {"SESSION_PEER_SOFTWARE_DATE", "Dec 2026"},
               {"SESSION_PEER_ROUTER_NAME", "r1"},
               {"SESSION_PEER_PORT_TYPE", "Ethernet"}}; /* whatever portType holds */
  for (const auto &t : texts) {
    SCOPED_TRACE(t.name);
    korClient_field_t f;
    ASSERT_EQ(korClient_session_getCapability(handle, t.name, &f, sizeof(f)), KORCLIENT_OK);
    EXPECT_EQ(f.type, KORCLIENT_STRING);
    // The terminating zero is not counted: "9.1" has length 3.
    EXPECT_EQ(f.length, strlen(t.text));
    EXPECT_STREQ(f.value.string, t.text);
    EXPECT_FALSE(korClient_session_isCapable(handle, t.name));
  }
}

TEST_F(Capabilities, FailuresInTheirOrder)
{
  korClient_field_t f;
  // A handle value that was not obtained from the library. Passing it together with another
  // mistake shows which check comes first.
  korClient_opaqueSession_pt stale = (korClient_opaqueSession_pt)(uintptr_t)0x7ffffff;
  const char *name = "SESSION_CAPABILITY_JNDI";

  // Two things are wrong here, the handle and the field pointer, and the field pointer is the one
  // reported.
  EXPECT_EQ(korClient_session_getCapability(stale, name, nullptr, sizeof(f)), KORCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_PARAM_NULL_PTR);
  EXPECT_EQ(lastErrorText(), "Null field pointer in korClient_session_getCapability");

  /* the size is checked before the handle */
  EXPECT_EQ(korClient_session_getCapability(stale, name, &f, sizeof(f) - 1), KORCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(lastErrorText(),
            "Buffer size of " + std::to_string(sizeof(f) - 1) + " not valid in korClient_session_getCapability");

  // The field and its size are right this time, so the bad handle comes to light.
  EXPECT_EQ(korClient_session_getCapability(stale, name, &f, sizeof(f)), KORCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_PARAM_NULL_PTR);
  EXPECT_NE(lastErrorText().find("Bad session pointer"), std::string::npos);

  // From here on the handle is good, which leaves the name as the one thing at fault.
  EXPECT_EQ(korClient_session_getCapability(handle, nullptr, &f, sizeof(f)), KORCLIENT_FAIL);
  EXPECT_EQ(lastErrorText(), "Null property name pointer in korClient_session_getCapability");

  EXPECT_EQ(korClient_session_getCapability(handle, "SESSION_CAPABILITY_TELEPATHY", &f, sizeof(f)), KORCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(lastErrorText(), "Unknown router capability 'SESSION_CAPABILITY_TELEPATHY' for session '(t)'");

  // Without the reset, the subcode checked below could still be the one left by the getter above.
  korClient_resetLastErrorInfo();
  // An unknown name answers false, just like a capability the router lacks. The stored subcode is
  // what tells the two apart.
  EXPECT_FALSE(korClient_session_isCapable(handle, "SESSION_CAPABILITY_TELEPATHY"));
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE); /* the error stays stored */
  EXPECT_FALSE(korClient_session_isCapable(stale, name));
}

TEST_F(Capabilities, TheSessionsContext)
{
  // Starts as a non-null value, so the null expected at the end must have been written by the
  // call.
  korClient_opaqueContext_pt context = (korClient_opaqueContext_pt)(uintptr_t)1;
  EXPECT_EQ(korClient_session_getContext(handle, nullptr), KORCLIENT_FAIL);
  EXPECT_EQ(lastErrorText(), "Null context reference in korClient_session_getContext");
  EXPECT_EQ(korClient_session_getContext((korClient_opaqueSession_pt)(uintptr_t)0x7ffffff, &context), KORCLIENT_FAIL);
  EXPECT_NE(lastErrorText().find("in korClient_session_getContext"), std::string::npos);
  /* a session without a context reports none */
  ASSERT_EQ(korClient_session_getContext(handle, &context), KORCLIENT_OK);
  // Having no context is not an error: the call succeeds and the caller has to check the pointer
  // it gets.
  EXPECT_EQ(context, nullptr);
}

} // namespace
