/*
 * Host lists: a single list stays with its session; several lists, and a listening list with
 * multipoint on, each go to a child session. The entries' texts, counts, kinds and names are
 * checked, with the capabilities each family member starts with, the wait a blocking connect
 * may take, and the list splitter.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "_korClientPubFlow.h"
#include "session_fixture_util.h"

namespace {

// Adds nothing to the shared fixture; the tests create sessions from host texts and then look into
// the records behind the handles.
class SessionHosts : public SessionFixture {};

// Walks the parent's chain of children and inserts at the front, which turns the newest-first
// chain into creation order: a chain of c2, c1 comes back as {c1, c2}. The pointers are borrowed
// from the family, so they must not be used after a destroy or a change of the host property.
std::vector<_korClient_session_pt> childrenOf(_korClient_session_pt s_p)
{
  std::vector<_korClient_session_pt> v;
  for (_korClient_session_pt c_p = s_p->nextChild_p; c_p != nullptr; c_p = c_p->nextChild_p) v.insert(v.begin(), c_p);
  return v; /* in list order: the parent keeps the newest first */
}

TEST_F(SessionHosts, EachListOfSeveralGoesToAChildWithItsEntries)
{
  // A semicolon separates lists and a comma separates the entries within one. This text therefore
  // holds two lists, the first with two entries and the second with one.
  korClient_opaqueSession_pt s = create({"SESSION_HOST", "tcp://127.0.0.1:7001,127.0.0.1:7002;tcp://127.0.0.1:7003"});
  ASSERT_NE(s, nullptr) << lastError();
  _korClient_session_pt s_p = record(s);
  // Once the lists have gone to children, the parent keeps no entry of its own.
  EXPECT_EQ(s_p->connectProps.numHosts, 0);
  EXPECT_EQ(s_p->connectProps.connectAddr_a[0].host_p, nullptr);
  std::vector<_korClient_session_pt> children = childrenOf(s_p);
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0]->connectProps.numHosts, 2);
  EXPECT_STREQ(children[0]->connectProps.connectAddr_a[1].host_p, "127.0.0.1:7002");
  EXPECT_EQ(children[1]->connectProps.numHosts, 1);
  EXPECT_STREQ(children[1]->connectProps.connectAddr_a[0].host_p, "tcp://127.0.0.1:7003");
  /* the entries are the children's own texts, not the parent's */
  EXPECT_NE(children[0]->connectProps.connectAddr_a[0].host_p, children[1]->connectProps.connectAddr_a[0].host_p);
  // The property still reads back as the whole text, although the parent's own host array is
  // empty.
  EXPECT_EQ(prop(s, "SESSION_HOST"), "tcp://127.0.0.1:7001,127.0.0.1:7002;tcp://127.0.0.1:7003");
  /* names: a child names its parent */
  std::string parentName = s_p->debugName_a;
  // The child's own number comes first and the parent's full name last, in the form "(c1,s2),
  // parent (c1,s1)".
  EXPECT_EQ(std::string(children[0]->debugName_a), "(c" + std::to_string(context()->contextNum) + ",s" +
                                                     std::to_string(children[0]->sessionNum) + "), parent " +
                                                     parentName);
  /* capabilities: the parent (it has children) and the second child are restricted, the first
   * child has the full set and keeps the publisher window it allocated; the shared window reads 0 */
  EXPECT_FALSE(s_p->rtrCapabilities.publisherGuaranteed);
  // In the three records of this family ipc is the opposite of publisherGuaranteed: a member has
  // one or the other.
  EXPECT_TRUE(s_p->rtrCapabilities.ipc);
  EXPECT_TRUE(children[0]->rtrCapabilities.publisherGuaranteed);
  EXPECT_TRUE(children[0]->rtrCapabilities.cutThrough);
  EXPECT_FALSE(children[0]->rtrCapabilities.ipc);
  // No window size was given, so 50 is the default. The second child, which lacks guaranteed
  // publishing, has a window of 0.
  EXPECT_EQ(children[0]->relPubFsm_p->windowSize, 50u);
  EXPECT_FALSE(children[1]->rtrCapabilities.publisherGuaranteed);
  EXPECT_TRUE(children[1]->rtrCapabilities.ipc);
  EXPECT_EQ(children[1]->relPubFsm_p->windowSize, 0u);
  EXPECT_EQ(prop(s, "SESSION_PUB_WINDOW_SIZE"), "0");
  // These capabilities do not depend on the place in the family: the parent and both children have
  // to show the same values.
  for (_korClient_session_pt p : {s_p, children[0], children[1]}) {
    EXPECT_TRUE(p->rtrCapabilities.kwpV3);
    EXPECT_EQ(p->rtrCapabilities.maxDirectMessageSize, 67108864u);
    EXPECT_EQ(p->rtrCapabilities.maxGdMessageSize, 10000000u);
  }
  /* children are counted in the context: its destruction waits for them too */
  EXPECT_EQ(sessionCount(), 3);
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
  EXPECT_EQ(sessionCount(), 0);
  EXPECT_EQ(context()->sessionInfo.numSessions, 0);
}

TEST_F(SessionHosts, ASingleListStaysWithItsSession)
{
  // A comma alone does not make a second list, so this is one list of two entries and needs no
  // child, even with multipoint off.
  korClient_opaqueSession_pt s = create({"SESSION_HOST", "127.0.0.1,tcps://127.0.0.1:9", "SESSION_MULTIPOINT", "0",
                                         "SESSION_SSL_VALIDATE_CERTIFICATE", "0"});
  ASSERT_NE(s, nullptr) << lastError();
  _korClient_session_pt s_p = record(s);
  EXPECT_EQ(s_p->nextChild_p, nullptr);
  EXPECT_EQ(s_p->connectProps.numHosts, 2);
  EXPECT_TRUE(s_p->rtrCapabilities.publisherGuaranteed);
  EXPECT_EQ(s_p->relPubFsm_p->windowSize, 50u);
  // Both flags are true together because the list mixes a plain entry with a tcps one; they
  // describe the list as a whole, not the entry in use.
  EXPECT_TRUE(s_p->shared_p->sessionProps.ssl);
  EXPECT_TRUE(s_p->shared_p->sessionProps.nonSsl);
  // One TCP connection carries both directions, so the publisher channel is named for sending and
  // receiving and the subscriber channel is marked unused.
  EXPECT_STREQ(s_p->pubData.name_p, "tcp_TxRx");
  EXPECT_STREQ(s_p->subData.name_p, "unused");
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
}

TEST_F(SessionHosts, AListeningListWithMultipointGoesToAChildThatReconnectsOnce)
{
  // Multipoint is not mentioned, so its default applies, and the result shows that it is on: even
  // a single listening list moves to a child.
  korClient_opaqueSession_pt s = create({"SESSION_HOST", "listen://127.0.0.1:55999"});
  ASSERT_NE(s, nullptr) << lastError();
  _korClient_session_pt s_p = record(s);
  std::vector<_korClient_session_pt> children = childrenOf(s_p);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0]->connectProps.reconnectRetries, 1);
  EXPECT_EQ(children[0]->connectProps.connectAddr_a[0].transProto, _KORCLIENT_TRANSPORT_PROTOCOL_TCP_LISTEN);
  EXPECT_STREQ(children[0]->pubData.name_p, "listen");
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);

  // The same list with multipoint off stays on the session itself, with no child and the one host
  // in its own array. Reusing s is fine because the destroy has set it to null.
  s = create({"SESSION_HOST", "listen://127.0.0.1:55999", "SESSION_MULTIPOINT", "0"});
  ASSERT_NE(s, nullptr) << lastError();
  EXPECT_EQ(record(s)->nextChild_p, nullptr);
  EXPECT_EQ(record(s)->connectProps.numHosts, 1);
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
}

TEST_F(SessionHosts, MalformedListsFailWithTheirTexts)
{
  // Builds 17 entries with ports 7000 to 7016, one more than the 16 allowed. The cases keep only
  // the pointer from c_str(), so this string has to outlive the table.
  const std::string hosts17 = [] {
    std::string t;
    // The comma goes before each entry except the first; a leading or trailing comma would trigger
    // the invalid part error instead of the one for too many hosts.
    for (int i = 0; i < 17; i++) t += (i ? ",127.0.0.1:" : "127.0.0.1:") + std::to_string(7000 + i);
    return t;
  }();
  // 20006 characters in a single entry. Its case gives only the beginning of the message, because
  // the check further down compares no more than the expected text's length.
  const std::string tooLong = "tcp://" + std::string(20000, 'h');
  struct Case {
    // Name and value pairs as raw pointers. The host text is the second element in each case, and
    // the trace label in the loop depends on that.
    std::vector<const char *> props;
    std::string error; /* %S: the session's name */
    korClient_subCode_t subCode;
  } cases[] = {
    {{"SESSION_HOST", "a;b", "SESSION_MULTIPOINT", "0"},
     "Cannot specify multiple lists in property 'SESSION_HOST' when 'SESSION_MULTIPOINT' has been disabled for "
     "session '%S'",
     KORCLIENT_SUBCODE_PARAM_CONFLICT},
    {{"SESSION_HOST", "127.0.0.1,,127.0.0.2"},
     "Session '%S' configuration property 'SESSION_HOST' has invalid part '127.0.0.1,,127.0.0.2'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {{"SESSION_HOST", "127.0.0.1,"},
     "Session '%S' configuration property 'SESSION_HOST' has invalid part '127.0.0.1,'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {{"SESSION_HOST", ",127.0.0.1"},
     "Session '%S' configuration property 'SESSION_HOST' has invalid part ',127.0.0.1'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {{"SESSION_HOST", "127.0.0.1;;127.0.0.2"},
     "Session '%S' configuration property 'SESSION_HOST' has invalid part ''",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {{"SESSION_HOST", hosts17.c_str()},
     "Session '%S' configuration property 'SESSION_HOST' has too many hosts specified (max 16)",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {{"SESSION_HOST", "listen://127.0.0.1:55999,127.0.0.1"},
     "Session '%S' configuration property 'SESSION_HOST' part 'listen://127.0.0.1:55999,127.0.0.1' has a mix of "
     "'listen' "
     "and non-listen within one entry",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {{"SESSION_HOST", "ws://127.0.0.1/p,127.0.0.1"},
     "A mixed of web and nob-web host entries ws://127.0.0.1/p,127.0.0.1 is not supported, session '%S'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {{"SESSION_HOST", "http://127.0.0.1/p", "SESSION_COMPRESSION_LEVEL", "1"},
     "Compression level 1 is not supported with 'http' protocol, host string 'http://127.0.0.1/p'",
     KORCLIENT_SUBCODE_PARAM_CONFLICT},
    {{"SESSION_HOST", "wss://127.0.0.1/p", "SESSION_SSL_CONNECTION_DOWNGRADE_TO", "PLAIN_TEXT"},
     "SSL downgrade is not supported on web messaging clients (wss://127.0.0.1/p), session '%S'",
     KORCLIENT_SUBCODE_PARAM_CONFLICT},
    /* an entry that does not parse is refused whatever the resolution rule */
    {{"SESSION_HOST", "127.0.0.1:99999", "SESSION_VALIDATE_HOST", "NONE"},
     "Bad port field of '99999' found in input host string '127.0.0.1:99999'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {{"SESSION_HOST", "127.0.0.1,no-such-host.invalid", "SESSION_VALIDATE_HOST", "ALL"},
     "host names in the hostlist '127.0.0.1,no-such-host.invalid' could not be resolved from session '%S' "
     "configuration property 'SESSION_HOST'",
     KORCLIENT_SUBCODE_UNRESOLVED_HOST},
    {{"SESSION_HOST", "no-such-host.invalid"},
     "host names in the hostlist 'no-such-host.invalid' could not be resolved from session '%S' configuration "
     "property 'SESSION_HOST'",
     KORCLIENT_SUBCODE_UNRESOLVED_HOST},
    {{"SESSION_HOST", tooLong.c_str()},
     "Session '%S' configuration property 'SESSION_HOST' part",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
  };
  for (const Case &c : cases) {
    // Cut to 60 characters so that the 20006 character entry does not flood the output of a
    // failing run.
    SCOPED_TRACE(std::string(c.props[1]).substr(0, 60));
    // The failed session is gone by the time its message is checked, so its name is predicted from
    // the context's next session number. It is worked out again for each case, just before the
    // creation, because an attempt may use a number up.
    std::string name =
      "(c" + std::to_string(context()->contextNum) + ",s" + std::to_string(context()->sessionInfo.nextSessionNum) + ")";
    std::string expected = c.error;
    // Replaces the markers until none is left. The loop ends because the inserted name does not
    // itself contain "%S".
    for (size_t p; (p = expected.find("%S")) != std::string::npos;) expected.replace(p, 2, name);
    int before = sessionCount();
    korClient_returnCode_t rc;
    EXPECT_EQ(create(c.props, &rc), nullptr);
    EXPECT_EQ(rc, KORCLIENT_FAIL);
    // A prefix comparison: text after the expected part is not checked, which the over-long host
    // case needs.
    EXPECT_EQ(lastError().substr(0, expected.size()), expected);
    EXPECT_EQ(lastSubCode(), c.subCode);
    // A refused host text must leave neither a session record nor a count in the context, however
    // far the creation had got.
    EXPECT_EQ(sessionCount(), before);
    EXPECT_EQ(context()->sessionInfo.numSessions, 0);
  }
}

TEST_F(SessionHosts, NamesThatDoNotResolveAreKeptUnlessEveryNameMustResolve)
{
  // Set up before the sessions are created, since the warning is logged during creation.
  LogCapture log;
  // ANY is satisfied by the numeric first entry and NONE asks for nothing, so both accept the
  // list. The same kind of list with ALL is refused in the table of malformed lists above.
  for (const char *validate : {"ANY", "NONE"}) {
    // The .invalid domain is reserved and does not resolve, so the outcome does not depend on the
    // machine's name service.
    korClient_opaqueSession_pt s = create({"SESSION_HOST", "127.0.0.1,tcps://no-such-host.invalid:5",
                                           "SESSION_VALIDATE_HOST", validate, "SESSION_SSL_VALIDATE_CERTIFICATE", "0"});
    ASSERT_NE(s, nullptr) << lastError();
    _korClient_session_pt s_p = record(s);
    EXPECT_EQ(s_p->connectProps.numHosts, 2);
    /* the unresolved entry is complete all the same: kind and port */
    EXPECT_TRUE(s_p->connectProps.connectAddr_a[1].sslOn);
    // The port is kept in network byte order and has to be converted before it is compared with 5.
    EXPECT_EQ(ntohs(_korClient_sockaddr_port(&s_p->connectProps.connectAddr_a[1].addr_storage)), 5);
    EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
  }
  // Looks at the log of both rounds together, so it shows that the warning was given but not under
  // which rule.
  EXPECT_EQ(log.levelOf("The host name could not be resolved from session"), KORCLIENT_LOG_WARNING);
  // A list whose only name does not resolve passes under NONE; with the default rule the same text
  // is refused above.
  korClient_opaqueSession_pt s = create({"SESSION_HOST", "no-such-host.invalid", "SESSION_VALIDATE_HOST", "NONE"});
  ASSERT_NE(s, nullptr) << lastError();
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
}

TEST_F(SessionHosts, AHostChangeRebuildsTheFamily)
{
  korClient_opaqueSession_pt s = create({"SESSION_HOST", "127.0.0.1:1"});
  ASSERT_NE(s, nullptr) << lastError();
  // The property array is name, value, and a null that ends it. The new text has two lists, so a
  // session that had no children must grow two.
  const char *m1_a[] = {"SESSION_HOST", "127.0.0.1:2;127.0.0.1:3,127.0.0.1:4", nullptr};
  ASSERT_EQ(korClient_session_modifyProperties(s, m1_a), KORCLIENT_OK) << lastError();
  EXPECT_EQ(prop(s, "SESSION_HOST"), "127.0.0.1:2;127.0.0.1:3,127.0.0.1:4");
  EXPECT_EQ(childrenOf(record(s)).size(), 2u);
  EXPECT_EQ(sessionCount(), 3);
  /* a bad new text is refused before anything is taken apart */
  const char *m2_a[] = {"SESSION_HOST", "127.0.0.1:5,,x", nullptr};
  // The bad text contains an empty entry. After the refusal the property has to read as before.
  EXPECT_EQ(korClient_session_modifyProperties(s, m2_a), KORCLIENT_FAIL);
  EXPECT_EQ(prop(s, "SESSION_HOST"), "127.0.0.1:2;127.0.0.1:3,127.0.0.1:4");
  const char *m3_a[] = {"SESSION_HOST", "127.0.0.1:6", nullptr};
  ASSERT_EQ(korClient_session_modifyProperties(s, m3_a), KORCLIENT_OK) << lastError();
  EXPECT_EQ(prop(s, "SESSION_HOST"), "127.0.0.1:6");
  // Going back to a single list takes the children away again and leaves one record, under the
  // same handle.
  EXPECT_EQ(record(s)->nextChild_p, nullptr);
  EXPECT_EQ(sessionCount(), 1);
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
}

TEST_F(SessionHosts, ABlockingConnectWaitsForEveryHostAndRetry)
{
  struct Case {
    // The finite cases follow 2 x ((hosts x timeout x (perHost + 1) + hosts x perHost x wait) x
    // (retries + 1) + retries x wait). The third case gives 2 x ((6000 + 2000) x 4 + 1500) =
    // 67000. A retry count of -1 gives -1, and so does a result too large for an int: 2 x 16 x
    // 2147483647 in the fifth case.
    int hosts, timeoutMs, perHost, waitMs, retries;
    int expected;
  } cases[] = {
    {2, 30000, 0, 3000, 0, 120000}, /* 2 x (2 x 30000) */
    {1, 30000, 0, 3000, 1, 126000}, /* 2 x ((30000) x 2 + 3000) */
    {2, 1000, 2, 500, 3, 2 * ((2 * 1000 * 3 + 2 * 2 * 500) * 4 + 3 * 500)},
    {1, 1000, 0, 0, -1, -1},                             /* for ever */
    {16, 2147483647, 0, 0, 0, -1},                       /* beyond 32 bits: no limit */
    {1, 1000, -1, 3000, 0, 2 * ((1000 * 0 - 3000) * 1)}, /* -1 per host keeps its sign */
  };
  korClient_opaqueSession_pt s = create({});
  ASSERT_NE(s, nullptr) << lastError();
  _korClient_session_pt s_p = record(s);
  for (const Case &c : cases) {
    // The inputs are written straight into the records, because the calculation needs just the
    // numbers. The host entries behind a count of 16 do not exist, so nothing that walks them may
    // run inside this loop.
    s_p->connectProps.numHosts = c.hosts;
    s_p->shared_p->sessionProps.connectTimeoutMs = c.timeoutMs;
    s_p->shared_p->sessionProps.connectRetriesPerHost = c.perHost;
    s_p->shared_p->sessionProps.reconnectRetryWaitMs = c.waitMs;
    // Reset for each case; no case expects 0, so a result that was not written cannot pass.
    int ms = 0;
    _korClient_computeSessionConnectTimeout(s_p, c.retries, &ms);
    EXPECT_EQ(ms, c.expected) << c.hosts << " hosts, retries " << c.retries;
  }
  // Puts the count back to the one host the session really has, whichever case came last, before
  // the destroy works on the record.
  s_p->connectProps.numHosts = 1;
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
  /* the values a creation computes */
  s = create({"SESSION_HOST", "127.0.0.1:1,127.0.0.1:2"});
  ASSERT_NE(s, nullptr) << lastError();
  // Two hosts with default settings give the same 120000 as the first case of the table. The
  // condition that a blocking connect waits on has to carry the same value.
  EXPECT_EQ(record(s)->connectProps.connectBlockWaitMs, 120000);
  EXPECT_EQ(record(s)->shared_p->connectBlock.condData.timeoutInMs, 120000);
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
}

// A plain TEST without the fixture: the splitter works on text alone and needs neither a context
// nor a session.
TEST(SessionFieldList, FieldsAndTheirFaults)
{
  struct Case {
    const char *text;
    // A list can fail and still deliver its field: "a," yields "a" but returns -1 because nothing
    // follows the comma, and ",a" returns -1 with an empty field and "a" as the next one.
    int rc;
    const char *field; /* the field's text, when found */
    const char *next;  /* NULL: none */
  } cases[] = {
    {"a,b", 0, "a", "b"}, {"abc", 0, "abc", nullptr}, {"a,", -1, "a", nullptr},
    {",a", -1, "", "a"},  {"", -1, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    const char *begin_p = c.text;
    const char *end_p = nullptr;
    // Starts as a non-null dummy that is not dereferenced, so a null afterwards proves that the
    // splitter wrote it.
    const char *next_p = reinterpret_cast<const char *>(1);
    EXPECT_EQ(_korClient_getFieldFromList(&begin_p, &end_p, &next_p, ','), c.rc);
    if (c.field != nullptr) {
      // The field is not terminated in place; it is the range from begin to end. For "a,b" that is
      // one character.
      EXPECT_EQ(std::string(begin_p, (size_t)(end_p - begin_p)), c.field);
      if (c.next == nullptr) {
        EXPECT_EQ(next_p, nullptr);
      } else {
        EXPECT_STREQ(next_p, c.next);
      }
    }
  }
  // With null output pointers the splitter has to return -1 instead of writing through them.
  const char *begin_p = "x";
  EXPECT_EQ(_korClient_getFieldFromList(&begin_p, nullptr, nullptr, ','), -1);
}

} // namespace
