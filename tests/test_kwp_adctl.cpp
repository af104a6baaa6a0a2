/*
 * Guaranteed-delivery control messages: every vector of the simulated router's table built by
 * the library's builders byte for byte (the messages the library sends) and read by its
 * payload reader through the stream parser (all of them); the reader's refusals with their
 * texts, and what a refused or discarded message leaves unchanged; the version a received
 * message switches the session to; names that do not fit are refused, never cut.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "kwp_ctl_test_util.h"

namespace {

using nlohmann::json;

// Checks the guaranteed-delivery control codec in both directions: builders write a message into a
// buffer and its hex is compared, and byte strings are fed through a session's stream parser whose
// fields are then read. The fixture holds one session that all steps of a test share, so the
// control version, the KWP version flag, the publisher pointer and the parser's fields carry over
// from one message to the next and are set again where a case depends on them. Builders take the
// buffer's capacity in their length argument and leave the bytes written there. Vectors come from
// the router's JSON table; layouts it lacks are spelled out as hex in the tests.
class AdCtl : public ::testing::Test {
public:
  void SetUp() override
  {
    // ASSERT rather than EXPECT, because the steps below work on a session that is of no use when
    // the library did not start.
    ASSERT_EQ(KORCLIENT_OK, lib_.rc());
    // A table that fails to parse is a discarded JSON value; stopping here names the file instead
    // of failing later on row lookups.
    ASSERT_FALSE(adctlVectors().is_discarded()) << "tests/simrouter/vectors/adctl.json";
    s_.startParser();
    // The endpoint builders answer NOT_READY in other states, so the tests start established and
    // the one about that refusal sets the state back.
    session()->sessionState = _KORCLIENT_SESSION_STATE_ESTABLISHED;
    // The handshake builders take ids and window from this publisher. The session only borrows the
    // pointer, and the window of 50 is the 0x32 seen in the expected 830332.
    session()->relPubFsm_p = pub_.get();
    // Version 3 is the starting point; a test or builder that needs another layout changes it on
    // the shared session.
    version(3);
  }
  _korClient_session_pt session() { return s_.rec(); }
  void version(int v) { session()->connectProps.adCtrlVersion = v; }
  void kwpV3(bool on) { session()->rtrCapabilities.kwpV3 = on; }
  _korClient_kwpParsing_pt parser() { return s_.parser(); }

protected:
  // Declared first so that the library is up before the session and publisher are constructed and
  // goes down after they are destroyed.
  LibraryScope lib_{KORCLIENT_LOG_NOTICE};
  LogCapture log_;
  TestSession s_;
  TestPublisher pub_{50};
};

/* A version-3 guaranteed-control message (KWP version 3, no tag) of the given payload
 * parameters, its three length fields counted here. */
Bytes adMessage(const std::string &paramsHex, uint8_t type, uint8_t version = 3)
{
  // Twelve header bytes with the header length 0x0c already in place; the total length at offset 8
  // stays zero until the size is known.
  Bytes m = hexBytes("030900010000000c00000000");
  m.push_back(version);
  m.push_back(type);
  // Leaves four zero bytes at offset 14 for the payload length, which makes the fixed part 18
  // bytes long before the parameters.
  m.resize(m.size() + 4);
  const Bytes params = hexBytes(paramsHex);
  m.insert(m.end(), params.begin(), params.end());
  // Both lengths can only be stored once the parameters are in. With the 6-byte parameter
  // 860600000007 the message is 24 bytes, so 0x18 goes to offset 8 and 24 - 12 = 12 to offset 14,
  // since the second length leaves out the KWP header.
  _korClient_storeBe32(m.data() + 8, (uint32_t)m.size());
  _korClient_storeBe32(m.data() + 14, (uint32_t)(m.size() - 12));
  return m;
}

/* A builder that writes one message into a buffer of the given capacity. */
using Build = std::function<korClient_returnCode_t(AdCtl &, uint8_t *, uint32_t *)>;

// Runs a builder and returns what it wrote as hex. The length goes in as the capacity and comes
// back as the size, so the text covers the message and not the rest of the buffer. The result
// check is not fatal: a failed build is reported and the caller's comparison still runs.
std::string built(AdCtl &t, const Build &b, uint32_t capacity = 1400)
{
  std::vector<uint8_t> buf(capacity);
  uint32_t len = capacity;
  EXPECT_EQ(KORCLIENT_OK, b(t, buf.data(), &len));
  return hexRaw(buf.data(), len);
}

/* A flow acknowledgement in its three steps. */
korClient_returnCode_t flowAck(AdCtl &t, uint8_t *m, uint32_t *len, bool cutThrough,
                               const std::vector<std::array<uint64_t, 4>> &ranges)
{
  TestFlow flow(t.session());
  uint8_t *total_p = nullptr;
  uint8_t *adLen_p = nullptr;
  // Starts the message for flow 7 with window 50 and last id 10. It hands back pointers into the
  // buffer where the lengths belong, because the size is unknown until the ranges have been added;
  // the buffer must therefore stay in place until the final step.
  korClient_returnCode_t rc =
    _korClient_createADFlowAck(m, len, t.session(), 7, 50, 10, &total_p, &adLen_p, cutThrough);
  // Each range is first id, last id, publisher id and outcome argument. 0xFFFFFFFF stands for no
  // publisher id, and ranges go out in the order given.
  for (const auto &r : ranges)
    _korClient_addADFlowAppAck(flow.get(), m, len, r[0], r[1], (uint32_t)r[2], (uint8_t)r[3]);
  // Must come last: it closes the message using the two saved pointers, after which no range can
  // be added without making the lengths wrong.
  _korClient_ADFlowFinalAppAck(m, len, flow.get(), total_p, adLen_p);
  // The result is that of the first step; the other two report lengths, not return codes.
  return rc;
}

/* How the library builds each message of the router's table that it sends. */
std::map<std::string, Build> builders()
{
  std::map<std::string, Build> b;
  b["handshake_new_v3"] = [](AdCtl &t, uint8_t *m, uint32_t *l) {
    t.session()->shared_p->sessionProps.adPubRouterWindowedAck = true;
    return _korClient_createADCtlPubHandshake(m, l, t.session());
  };
  b["handshake_known_flow_v2"] = [](AdCtl &t, uint8_t *m, uint32_t *l) {
    t.version(2);
    t.session()->shared_p->sessionProps.adPubRouterWindowedAck = true;
    TestPublisher pub(50);
    // Last sent id 7 with 6 the first unacknowledged, so the handshake reports 7 as sent and 6 - 1
    // = 5 as acknowledged.
    pub.sent(7, 6);
    pub.name("pf1");
    t.session()->relPubFsm_p = pub.get();
    korClient_returnCode_t rc = _korClient_createADCtlPubHandshake(m, l, t.session());
    // The publisher is local to this builder and dies on return, so the session must not keep
    // pointing at it.
    t.session()->relPubFsm_p = nullptr;
    return rc;
  };
  b["bind_queue_v3"] = [](AdCtl &t, uint8_t *m, uint32_t *l) {
    TestFlow f(t.session());
    f->flowNum = 1;
    f->flowProps.bindEntity = _KORCLIENT_FLOW_QUEUE;
    strcpy(f->flowProps.bindName, "q1");
    f->windowSize = 255;
    return _korClient_createADFlowBind(m, l, f.get());
  };
  b["bind_te_full_v4"] = [](AdCtl &t, uint8_t *m, uint32_t *l) {
    t.version(4);
    TestFlow f(t.session());
    f->flowNum = 2;
    f->flowProps.bindEntity = _KORCLIENT_FLOW_DTE;
    strcpy(f->flowProps.bindName, "te1");
    strcpy(f->flowProps.topic, "a/b");
    strcpy(f->flowName_a, "fl1");
    f->windowSize = 10;
    f->lastMsgIdRx = 9;
    f->flowProps.consumerRedelivery = true;
    f.selector("x=1");
    f->flowProps.noLocal = true;
    f->flowProps.wantActiveFlowInd = true;
    return _korClient_createADFlowBind(m, l, f.get());
  };
  b["flow_ack_v3"] = [](AdCtl &t, uint8_t *m, uint32_t *l) {
    // Outcome argument 1 writes the range without an outcome byte, the 18-byte form.
    return flowAck(t, m, l, false, {{1, 10, 0xFFFFFFFF, 1}});
  };
  b["flow_ack_ranges_v3"] = [](AdCtl &t, uint8_t *m, uint32_t *l) {
    // One range without and one with a publisher id, both with an outcome byte, given with the
    // higher id first to show that the order is kept.
    return flowAck(t, m, l, false, {{2, 2, 0xFFFFFFFF, 2}, {1, 10, 0x55, 2}});
  };
  b["flow_ack_cut_through_v4"] = [](AdCtl &t, uint8_t *m, uint32_t *l) {
    t.version(4);
    // No ranges at all: a cut-through acknowledgement is complete with its fixed parameters.
    return flowAck(t, m, l, true, {});
  };
  b["unbind_v2_kwp_v2"] = [](AdCtl &t, uint8_t *m, uint32_t *l) {
    t.version(2);
    t.kwpV3(false);
    return _korClient_createADFlowUnbind(m, l, t.session(), 7, nullptr);
  };
  b["unbind_v3"] = [](AdCtl &t, uint8_t *m, uint32_t *l) {
    return _korClient_createADFlowUnbind(m, l, t.session(), 7, nullptr);
  };
  b["unbind_error_id_v4"] = [](AdCtl &t, uint8_t *m, uint32_t *l) {
    t.version(4);
    // Eight different bytes, so that a swapped byte order or a shortened id would show in the hex.
    const _korClient_unbindAckInfo_t info = {0x0102030405060708ull};
    return _korClient_createADFlowUnbind(m, l, t.session(), 7, &info);
  };
  b["flow_change_response_v3"] = [](AdCtl &t, uint8_t *m, uint32_t *l) {
    return _korClient_createADFlowChangeResponse(m, l, t.session(), 0x20, 1);
  };
  b["flow_change_response_unknown_v2"] = [](AdCtl &t, uint8_t *m, uint32_t *l) {
    t.version(2);
    // A flow index of -1 makes this the refusal, where the builder above passes a flow that
    // exists.
    return _korClient_createADFlowChangeResponse(m, l, t.session(), 0x20, -1);
  };
  // The provisioning lambdas capture this helper by value because they are stored in the returned
  // map and run after this function has ended; a reference would dangle.
  auto queueQ1 = [] {
    _korClient_endpoint_t ep = {};
    strcpy(ep.epName, "q1");
    ep.epId = _KORCLIENT_FLOW_QUEUE;
    ep.epDurable = true;
    return ep;
  };
  b["provision_queue_v3"] = [queueQ1](AdCtl &t, uint8_t *m, uint32_t *l) {
    const _korClient_endpoint_t ep = queueQ1();
    return _korClient_createADProvisionCmd(m, l, t.session(), &ep, 0x21);
  };
  b["provision_queue_v2"] = [queueQ1](AdCtl &t, uint8_t *m, uint32_t *l) {
    t.version(2);
    const _korClient_endpoint_t ep = queueQ1();
    return _korClient_createADProvisionCmd(m, l, t.session(), &ep, 0x21);
  };
  b["provision_queue_v1_kwp_v2"] = [queueQ1](AdCtl &t, uint8_t *m, uint32_t *l) {
    t.version(1);
    t.kwpV3(false);
    const _korClient_endpoint_t ep = queueQ1();
    return _korClient_createADProvisionCmd(m, l, t.session(), &ep, 0x21);
  };
  b["provision_te_all_properties_v4"] = [](AdCtl &t, uint8_t *m, uint32_t *l) {
    t.version(4);
    _korClient_endpoint_t ep = {};
    strcpy(ep.epName, "te1");
    ep.epId = _KORCLIENT_FLOW_DTE;
    ep.epDurable = true;
    ep.attrs.epAccessType = 2;
    // Each attribute has its own Requested flag beside the value. All are set here so that one
    // message shows the full set of properties.
    ep.attrs.epAccessTypeRequested = true;
    ep.attrs.epPermissions = 7;
    ep.attrs.epPermissionsRequested = true;
    ep.attrs.quotaMb = 100;
    ep.attrs.quotaMbRequested = true;
    ep.attrs.maxMsgSz = 65536;
    ep.attrs.maxMsgSzRequested = true;
    ep.attrs.discardBehaviour = _KORCLIENT_ENDPOINT_REJECT_MSG;
    ep.attrs.discardBehaviourRequested = true;
    ep.attrs.epRespectsTTL = true;
    ep.attrs.epRespectsTTLRequested = true;
    ep.attrs.maxMsgRedelivery = 5;
    ep.attrs.maxMsgRedeliveryRequested = true;
    return _korClient_createADProvisionCmd(m, l, t.session(), &ep, 0x22);
  };
  b["deprovision_queue_v3"] = [queueQ1](AdCtl &t, uint8_t *m, uint32_t *l) {
    const _korClient_endpoint_t ep = queueQ1();
    return _korClient_createADDeleteEPCmd(m, l, t.session(), &ep, 0x21);
  };
  b["dte_unsubscribe_v3"] = [](AdCtl &t, uint8_t *m, uint32_t *l) {
    return _korClient_createADCtlDteUnsubscribe(m, l, t.session(), "te1", 9);
  };
  b["dte_unsubscribe_v2"] = [](AdCtl &t, uint8_t *m, uint32_t *l) {
    t.version(2);
    return _korClient_createADCtlDteUnsubscribe(m, l, t.session(), "te1", 13);
  };
  return b;
}

/* The library builds every message of the router's table it sends, byte for byte. */
TEST_F(AdCtl, BuildersWriteTheRoutersVectors)
{
  const std::map<std::string, Build> b = builders();
  size_t fromClient = 0;
  for (const json &row : adctlVectors()["rows"]) {
    // Messages that the router sends have no builder to compare with; they are covered by the
    // reader test.
    if (row["dir"] != "from_client") continue;
    fromClient++;
    const std::string name = row["name"];
    SCOPED_TRACE(name);
    auto it = b.find(name);
    // Fatal, because the comparison below dereferences the iterator.
    ASSERT_NE(b.end(), it) << "no builder for " << name;
    // The builder of an earlier row may have left another control version or KWP version on the
    // session, so both are put back before each row.
    version(3);
    kwpV3(true);
    EXPECT_EQ(row["hex"].get<std::string>(), built(*this, it->second));
  }
  // Catches the opposite gap: a builder whose row has gone from the table would otherwise never
  // run and never be noticed.
  EXPECT_EQ(b.size(), fromClient);
}

/* What the reader makes of a message, compared with a row's decoded fields. */
void expectFields(_korClient_kwpParsing_pt p, const json &row)
{
  const json &f = row["fields"];
  const json &kwp = row["kwp"];
  EXPECT_EQ(row["adctl"]["type"].get<int>(), (int)p->adCtlMsgType);
  // The tag's absence is checked through the flag, since the field itself has no value that means
  // none.
  if (kwp["tag"].is_null()) {
    EXPECT_EQ(0u, p->internalFlags & _KORCLIENT_PARSE_FLAG_CORRELATION_TAG);
  } else {
    EXPECT_EQ(kwp["tag"].get<uint32_t>(), p->correlationTag);
  }
  if (!kwp["response"].is_null()) {
    EXPECT_EQ(kwp["response"][0].get<int>(), (int)p->responseCode);
    // The text is taken with its stated size instead of up to a zero byte, so a wrong size fails
    // as well.
    EXPECT_EQ(kwp["response"][1].get<std::string>(), std::string(p->response_a, p->responseTxtSize));
  }
  // Ties a field name in the table to the parser flag that marks it present and to a getter. The
  // getters widen fields of different sizes to 64 bits so that one loop can compare them all.
  struct Known {
    const char *field;
    uint32_t flag;
    std::function<uint64_t()> value;
  };
  const std::vector<Known> known = {
    {"flow_id", _KORCLIENT_PARSE_FLAG_FLOW_ID, [p] { return (uint64_t)p->adFlowId; }},
    {"window", _KORCLIENT_PARSE_FLAG_WINDOW_SIZE, [p] { return (uint64_t)p->adWindowSize; }},
    {"last_msg_id_acked", _KORCLIENT_PARSE_FLAG_LAST_MSG_ID_ACKED, [p] { return p->adLastMsgIdAcked; }},
    {"last_msg_id_received", _KORCLIENT_PARSE_FLAG_LAST_MSG_ID_RECEIVED, [p] { return p->adLastMsgIdReceived; }},
    {"access_type", _KORCLIENT_PARSE_FLAG_ACCESS_TYPE, [p] { return (uint64_t)p->adAccessType; }},
    {"granted_perms", _KORCLIENT_PARSE_FLAG_GRANTED_PERMS, [p] { return (uint64_t)p->adGrantedPerms; }},
    {"endpoint_error_id", _KORCLIENT_PARSE_FLAG_ENDPOINT_ERROR_ID, [p] { return p->adEndpointErrorId; }},
  };
  for (const Known &k : known) {
    SCOPED_TRACE(k.field);
    // Both directions matter: the parser is reused between vectors, so a flag left over from the
    // message before would show up as a field this row does not have.
    if (f.contains(k.field)) {
      EXPECT_NE(0u, p->internalFlags & k.flag);
      EXPECT_EQ(f[k.field].get<uint64_t>(), k.value());
    } else {
      EXPECT_EQ(0u, p->internalFlags & k.flag);
    }
  }
  // Names are compared even when the row has none: the parser must then hold an empty string, not
  // the name from the previous message.
  EXPECT_EQ(f.contains("flow_name") ? f["flow_name"].get<std::string>() : "", std::string(p->adFlowName_a));
  EXPECT_EQ(f.contains("te_name") ? f["te_name"].get<std::string>() : "", std::string(p->adTeName_a));
  // This parameter carries no value, so its presence is all there is to compare.
  EXPECT_EQ(f.contains("retransmit_request"), (p->internalFlags & _KORCLIENT_PARSE_FLAG_RETRANSMIT_REQUEST) != 0);
  // The row's value decides the flag: 1 means set, any other value means clear. A row without the
  // field makes no claim about it.
  if (f.contains("active")) {
    EXPECT_EQ(f["active"].get<int>() == 1, (p->internalFlags & _KORCLIENT_PARSE_FLAG_ACTIVE_FLOW) != 0);
  }
}

/* Every vector of the table, in either direction, goes through the payload reader: the
 * router's answers as the library receives them, the library's requests as a listening peer
 * would. A request whose parameters must be understood by a router is read and discarded. */
TEST_F(AdCtl, TheReaderTakesEveryVector)
{
  for (const json &row : adctlVectors()["rows"]) {
    const std::string name = row["name"];
    SCOPED_TRACE(name);
    // Deliveries add up over the shared session, so each row is judged by the increase, not by the
    // total.
    const size_t deliveredBefore = s_.delivered().size();
    ASSERT_EQ(KORCLIENT_OK, s_.feed(hexBytes(row["hex"].get<std::string>()))) << lastErrorText();
    // Checked before the delivery count and for discarded messages too: the fields are expected to
    // be read even when the message does not reach the callback.
    expectFields(parser(), row);
    bool mustUnderstand = false;
    for (const json &pr : row["adctl"]["params"]) {
      // A parameter's first byte holds its type in the low six bits and how to treat an unknown
      // type in the top two. 0x86 gives type 6 and treatment 2, and 0x2b gives type 43 and
      // treatment 0.
      const int first = std::stoi(pr[0].get<std::string>(), nullptr, 16);
      /* the types the reader knows */
      static const std::set<int> kKnownTypes = {1,  2,  3,  6,  8,  10, 12, 16, 21, 23, 24, 25,
                                                26, 27, 29, 31, 32, 34, 35, 49, 52, 53, 54, 56};
      const bool known = kKnownTypes.count(first & 0x3F) != 0;
      // Only an unknown type with treatment 1 or 2 blocks the message. With 0 or 3 the parameter
      // is skipped and the message is still delivered.
      if (!known && ((first >> 6) == 1 || (first >> 6) == 2)) mustUnderstand = true;
    }
    // A discarded message is not an error: the feed above still has to succeed, and only the
    // delivery is missing.
    EXPECT_EQ(mustUnderstand ? deliveredBefore : deliveredBefore + 1, s_.delivered().size());
  }
}

TEST_F(AdCtl, AcknowledgementRangesAsTheRouterReadsThem)
{
  for (const json &row : adctlVectors()["params"]) {
    SCOPED_TRACE(row["name"].get<std::string>());
    TestFlow flow(session());
    uint8_t m[64];
    uint32_t len = 0;
    const json &v = row["value"];
    // A row without a publisher id is passed as 0xFFFFFFFF, the value that makes the builder leave
    // the id out.
    const uint32_t publisherId = v.contains("publisher_id") ? v["publisher_id"].get<uint32_t>() : 0xFFFFFFFFu;
    /* outcome byte 1 is written for argument 2 (failed), 3 for any other value but 1 */
    const uint8_t outcome = !v.contains("outcome") ? 1 : v["outcome"].get<int>() == 1 ? 2 : 3;
    // The function returns the message length after the append. As the length starts at 0 here,
    // that equals the size of the one parameter, which is half its hex digits.
    EXPECT_EQ(row["hex"].get<std::string>().size() / 2,
              _korClient_addADFlowAppAck(flow.get(), m, &len, v["first"], v["last"], publisherId, outcome));
    EXPECT_EQ(row["hex"].get<std::string>(), hexRaw(m, len));
  }
}

TEST_F(AdCtl, RangesThatAppendNothing)
{
  TestFlow flow(session());
  // Zero-initialised and never filled in: the cases only need the flow to point at one to count as
  // transacted.
  _korClient_transactedFlow_t tf = {};
  uint8_t m[64];
  struct Case {
    const char *what;
    uint64_t first, last;
    uint32_t publisherId;
    bool transacted;
  } cases[] = {
    {"last id below the first", 5, 4, 0xFFFFFFFF, false},
    {"last id 0", 0, 0, 0xFFFFFFFF, false},
    {"transacted flow without publisher id", 1, 2, 0xFFFFFFFF, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    flow->transactedFlow_p = c.transacted ? &tf : nullptr;
    // Starting at 9 instead of 0 tells an unchanged length, returned as 9, from a returned 0 that
    // would mean the message was reset.
    uint32_t len = 9;
    EXPECT_EQ(9u, _korClient_addADFlowAppAck(flow.get(), m, &len, c.first, c.last, c.publisherId, 1));
    EXPECT_EQ(9u, len);
  }
  /* a transacted flow's range with a publisher id goes */
  flow->transactedFlow_p = &tf;
  uint32_t len = 0;
  // 22 bytes: 2 for type and length, 8 for each of the two ids and 4 for the publisher id. Outcome
  // argument 1 adds no byte.
  EXPECT_EQ(22u, _korClient_addADFlowAppAck(flow.get(), m, &len, 1, 2, 7, 1));
}

/* A full acknowledgement keeps its last ranges for the next one instead of running past its
 * buffer. */
TEST_F(AdCtl, AnAcknowledgementStopsAtItsBuffer)
{
  TestFlow flow(session());
  std::vector<uint8_t> buf(_KORCLIENT_AD_FLOW_ACK_BUF_SIZE);
  // Goes in as the capacity and comes back as the bytes used, which is why it is set again before
  // the second acknowledgement below.
  uint32_t len = (uint32_t)buf.size();
  uint8_t *total_p, *adLen_p;
  ASSERT_EQ(KORCLIENT_OK,
            _korClient_createADFlowAck(buf.data(), &len, session(), 7, 50, 10, &total_p, &adLen_p, false));
  uint32_t appended = 0;
  // Far more ranges than fit: 200 of 19 bytes would need 3800 bytes. Each covers a single odd id,
  // so no two are adjacent.
  for (int i = 0; i < 200; i++) {
    const uint32_t before = len;
    _korClient_addADFlowAppAck(flow.get(), buf.data(), &len, 2 * i + 1, 2 * i + 1, 0xFFFFFFFF, 3);
    // An unchanged length is the only sign that a range was not taken; a sender must keep such a
    // range for its next acknowledgement.
    if (len != before) appended++;
  }
  // Three bytes stay free because version 2 may need up to three of padding when the message is
  // closed, and by then nothing can be taken out again.
  EXPECT_LE(len, _KORCLIENT_AD_FLOW_ACK_BUF_SIZE - 3);
  /* 37 bytes of header and fixed parameters, ranges of 19 bytes */
  EXPECT_EQ((_KORCLIENT_AD_FLOW_ACK_BUF_SIZE - 3 - 37) / 19, appended);
  // The same overfilling with the 3-byte version 2 head, where the reserve is really used: after
  // padding the message must still be inside the buffer and end on a word boundary.
  version(2);
  len = (uint32_t)buf.size();
  ASSERT_EQ(KORCLIENT_OK,
            _korClient_createADFlowAck(buf.data(), &len, session(), 7, 50, 10, &total_p, &adLen_p, false));
  for (int i = 0; i < 200; i++) _korClient_addADFlowAppAck(flow.get(), buf.data(), &len, 1, 1, 0xFFFFFFFF, 3);
  EXPECT_LE(_korClient_ADFlowFinalAppAck(buf.data(), &len, flow.get(), total_p, adLen_p),
            _KORCLIENT_AD_FLOW_ACK_BUF_SIZE);
  EXPECT_EQ(0u, len % 4);
}

/* Version 2 pads the acknowledgement's payload and counts it in words. */
TEST_F(AdCtl, AVersion2AcknowledgementIsPadded)
{
  version(2);
  TestFlow flow(session());
  uint8_t m[128];
  uint32_t len = sizeof(m);
  uint8_t *total_p, *adLen_p;
  ASSERT_EQ(KORCLIENT_OK, _korClient_createADFlowAck(m, &len, session(), 7, 50, 10, &total_p, &adLen_p, true));
  // Header 12, version 2 head 3, flow id 6, last id 10, window 3 and the cut-through parameter 2
  // make 36 bytes.
  EXPECT_EQ(12u + 3u + 6u + 10u + 3u + 2u, len); /* unpadded */
  _korClient_addADFlowAppAck(flow.get(), m, &len, 1, 10, 0xFFFFFFFF, 1);
  // The range adds 18 bytes for 54, and two zero bytes bring it to 56, the 0x38 in the header. The
  // payload without the header is 44 bytes, or 11 words, which is the 0b in 02300b.
  EXPECT_EQ(56u, _korClient_ADFlowFinalAppAck(m, &len, flow.get(), total_p, adLen_p));
  EXPECT_EQ("030900010000000c00000038"
            "02300b"
            "860600000007"
            "820a000000000000000a"
            "830332"
            "2602"
            "85120000000000000001000000000000000a"
            "0000",
            hexRaw(m, len));
}

/* The edge cases of the unbind, as the versions lay it out. */
TEST_F(AdCtl, UnbindLayouts)
{
  // The versions differ in head and length unit. Version 2 needs 12 + 3 + 6 = 21 bytes, padded to
  // 24, and counts 3 words; version 3 has a 6-byte head, needs no padding and counts 12 bytes.
  // Version 1 over KWP version 2 has an 8-byte header: 8 + 3 + 6 = 17, padded to 20, or 0x14.
  struct Case {
    int version;
    bool kwpV3;
    const char *hex;
  } cases[] = {
    {2, true,
     "030900010000000c00000018"
     "025003"
     "860600000007"
     "000000"},
    {3, true,
     "030900010000000c00000018"
     "03050000000c"
     "860600000007"},
    {1, false,
     "0209000201000014"
     "015003"
     "860600000007"
     "000000"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.hex);
    // Both are set for each case, as the session keeps the layout of the case before.
    version(c.version);
    kwpV3(c.kwpV3);
    EXPECT_EQ(c.hex, built(*this, [](AdCtl &t, uint8_t *m, uint32_t *l) {
                return _korClient_createADFlowUnbind(m, l, t.session(), 7, nullptr);
              }));
  }
}

TEST_F(AdCtl, HandshakeIdsAndWindow)
{
  // Parameter 0x81 is the last id sent and 0x82 the last one acknowledged. With unacknowledged
  // messages the latter is one below the first of them, 4 - 1 = 3; with none it equals the last
  // sent, 9. A publisher that never sent reports 0 for both.
  struct Case {
    const char *what;
    bool init;
    uint64_t lastSent, firstUnacked;
    bool windowed;
    const char *params; /* 0x82, 0x81, 0x83 */
  } cases[] = {
    {"never sent", true, 9, 4, true,
     "820a0000000000000000"
     "810a0000000000000000"
     "830332"},
    {"all acknowledged", false, 9, 0, true,
     "820a0000000000000009"
     "810a0000000000000009"
     "830332"},
    {"some unacknowledged", false, 9, 4, false,
     "820a0000000000000003"
     "810a0000000000000009"
     "830301"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // In the initial state the ids of the case are not handed to the publisher at all. This case
    // comes first, before sent() gives the publisher a history.
    if (c.init) {
      pub_.get()->state = _KORCLIENT_RELPUB_STATE_INIT;
    } else {
      pub_.sent(c.lastSent, c.firstUnacked);
    }
    // With the windowed property the publisher's own window of 50 goes out as 0x32; without it the
    // handshake asks for 1.
    session()->shared_p->sessionProps.adPubRouterWindowedAck = c.windowed;
    // The lengths are the same in all three cases: 12 + 6 + 10 + 10 + 3 = 41, or 0x29, of which
    // 29, or 0x1d, follow the header.
    EXPECT_EQ(std::string("030900010000000c00000029"
                          "03000000001d") +
                c.params,
              built(*this, [](AdCtl &t, uint8_t *m, uint32_t *l) {
                return _korClient_createADCtlPubHandshake(m, l, t.session());
              }));
  }
}

TEST_F(AdCtl, HandshakeResponse)
{
  // The header grows to 20 bytes, 0x14, by the 8-byte response parameter with code 200 and the
  // text OK. The total is 20 + 6 + 10 + 3 = 39, or 0x27.
  EXPECT_EQ("0309000100000014000000270808000000c84f4b"
            "030000000013"
            "820a0000000000000000"
            "830332",
            built(*this, [](AdCtl &t, uint8_t *m, uint32_t *l) {
              return _korClient_createADCtlPubHandshakeRespMsg(m, l, t.session(), 0, 0);
            }));
  version(2);
  // Arguments 1 and 11 put the 4-byte tag field 2300000b before the response, for a header of 24
  // bytes. With the 3-byte head the payload is 16 bytes, exactly 4 words, so no padding follows.
  EXPECT_EQ("0309000100000018000000282300000b0808000000c84f4b"
            "020004"
            "820a0000000000000000"
            "830332",
            built(*this, [](AdCtl &t, uint8_t *m, uint32_t *l) {
              return _korClient_createADCtlPubHandshakeRespMsg(m, l, t.session(), 1, 11);
            }));
}

/* Every bind parameter that the router's vectors do not show, each in its place. */
TEST_F(AdCtl, BindOfATemporaryEndpointWithEverything)
{
  version(4);
  TestFlow f(session());
  _korClient_transactedSession_t ts = {};
  // The session id reaches the message through two pointers, from flow to transacted flow to
  // transacted session, and appears as 980600000005.
  ts.transactedSessionId = 5;
  _korClient_transactedFlow_t tf = {};
  tf.transactedSession_p = &ts;
  f->flowNum = 3;
  f->flowProps.bindEntity = _KORCLIENT_FLOW_DTE;
  f->flowProps.bindEntityDurable = false;
  strcpy(f->flowProps.bindName, "t");
  // The numbers in this test are kept small and mostly different, so that a value written under
  // the wrong parameter can be told from the expected hex.
  f->windowSize = 1;
  f->flowProps.browserMode = true;
  f->flowProps.consumerRedelivery = true;
  f->isEndpointErrorIdSet = true;
  f->lastEndpointErrorId = 0x1122;
  f->flowProps.messageReplayType = _KORCLIENT_MESSAGE_REPLAY_TIME;
  f->flowProps.messageReplayStartTime = 0x0A0B;
  f->transactedFlow_p = &tf;
  f->flowProps.forwardingMode = _KORCLIENT_FLOW_CUT_THROUGH;
  f->flowProps.attrs.epPermissions = 3;
  f->flowProps.attrs.epPermissionsRequested = true;
  f->flowProps.attrs.quotaMb = 9;
  f->flowProps.attrs.quotaMbRequested = true;
  f->flowProps.attrs.maxMsgSz = 10;
  f->flowProps.attrs.maxMsgSzRequested = true;
  f->flowProps.attrs.discardBehaviour = 2;
  f->flowProps.attrs.discardBehaviourRequested = true;
  f->flowProps.attrs.epRespectsTTL = true;
  f->flowProps.attrs.epRespectsTTLRequested = true;
  f->flowProps.attrs.maxMsgRedelivery = 4;
  f->flowProps.attrs.maxMsgRedeliveryRequested = true;
  const std::string params = "88047400"
                             "830301"
                             "0b0302"
                             "920302"
                             "340a0000000000001122"
                             "b30b010000000000000a0b"
                             "980600000005"
                             "110600000003"
                             "130600000009"
                             "14060000000a"
                             "22049000"
                             "160301"
                             "2a0304";
  const auto bind = [&f](AdCtl &, uint8_t *m, uint32_t *l) { return _korClient_createADFlowBind(m, l, f.get()); };
  const std::string hex = built(*this, bind);
  // The first eight bytes end with a header length of 16: the flow number travels in a 4-byte tag
  // field behind the usual twelve.
  EXPECT_EQ("0309000100000010", hex.substr(0, 16));
  // Character 24 is byte 12, right after the total length, which is left out here. The tag holds
  // flow number 3, followed by version 4 and the message type.
  EXPECT_EQ("23000003"
            "0404",
            hex.substr(24, 12));
  // Byte 22 is where the parameters begin: 16 of header and 6 of head. Comparing all the rest also
  // shows that nothing follows the last one.
  EXPECT_EQ(params, hex.substr(2 * 22)) << hex;
  /* a partition group id takes the place of the replay start; a durable cut-through endpoint
   * carries only its behaviour */
  f->isPartitionGroupIdSet = true;
  f->partitionGroupId = 0x0102;
  f->flowProps.bindEntityDurable = true;
  const std::string durable = built(*this, bind);
  // One unbroken search text proves the order as well: the group id stands directly between the
  // error id and the transacted session id, where the replay start was.
  EXPECT_NE(std::string::npos, durable.find("340a0000000000001122"
                                            "38040102"
                                            "980600000005"
                                            "22048000"))
    << durable;
  EXPECT_EQ(std::string::npos, durable.find("110600000003"));
  /* after the first bind no replay start goes */
  f->isPartitionGroupIdSet = false;
  f->hasBeenBound = true;
  // The replay type is still set and the group id is off again, so the missing parameter can only
  // come from the flow having been bound before.
  EXPECT_EQ(std::string::npos, built(*this, bind).find("b30b"));
}

TEST_F(AdCtl, ReplayStartLocations)
{
  TestFlow f(session());
  strcpy(f->flowProps.bindName, "q");
  f->flowProps.bindEntity = _KORCLIENT_FLOW_QUEUE;
  // The byte after the length tells the kind of start: 0 for the beginning with no value, 1 for a
  // time in 8 bytes, 2 for a 16-byte message id. The totals are therefore 3, 3 + 8 = 11 and 3 + 16
  // = 19, or 0x13.
  struct Case {
    _korClient_replayType_t type;
    const char *param;
  } cases[] = {
    {_KORCLIENT_MESSAGE_REPLAY_BEGINNING, "b30300"},
    {_KORCLIENT_MESSAGE_REPLAY_TIME, "b30b01000000000000002a"},
    {_KORCLIENT_MESSAGE_REPLAY_RGMID, "b31302000102030405060708090a0b0c0d0e0f"},
  };
  // Counting bytes 0 to 15 show that the id is copied whole and in order.
  for (int i = 0; i < 16; i++) f->startLocationRgmid.replicationGroupMessageId[i] = (uint8_t)i;
  f->flowProps.messageReplayStartTime = 42;
  for (const Case &c : cases) {
    f->flowProps.messageReplayType = c.type;
    const std::string hex =
      built(*this, [&f](AdCtl &, uint8_t *m, uint32_t *l) { return _korClient_createADFlowBind(m, l, f.get()); });
    // The bind type parameter 0b0301 is put in front of the search text so that the replay start
    // is also tied to its place.
    EXPECT_NE(std::string::npos, hex.find(std::string("0b0301") + c.param)) << hex;
  }
}

/* A selector whose text and zero pass 253 bytes takes the 4-byte length form. */
TEST_F(AdCtl, LongSelectors)
{
  TestFlow f(session());
  strcpy(f->flowProps.bindName, "q");
  f->flowProps.bindEntity = _KORCLIENT_FLOW_QUEUE;
  const auto bind = [&f](AdCtl &, uint8_t *m, uint32_t *l) { return _korClient_createADFlowBind(m, l, f.get()); };
  // 252 letters and the zero are 253 bytes, and with type and length byte 255, the largest total
  // that one length byte can hold: 0dff.
  f.selector(std::string(252, 's'));
  EXPECT_NE(std::string::npos, built(*this, bind).find("0dff7373"));
  // Frees the first text before selector() gives the flow another one, which would otherwise leak
  // it.
  free(f->flowProps.selector_p);
  // One letter more no longer fits the short form. The length byte becomes 0 and a 4-byte total
  // follows: 6 + 253 + 1 = 260, or 0x104.
  f.selector(std::string(253, 's'));
  EXPECT_NE(std::string::npos, built(*this, bind).find("0d000000010473"));
}

/* A name is never cut: a message it does not fit is refused whole. */
TEST_F(AdCtl, NamesThatDoNotFitAreRefused)
{
  struct Case {
    const char *what;
    Build build;
    uint32_t capacity;
    const char *text;
  } cases[] = {
    {"unsubscribe of a name past its length byte",
     [](AdCtl &t, uint8_t *m, uint32_t *l) {
       // 254 letters, the zero and two bytes of parameter head make 257, more than a length byte
       // can say. The refusal comes although the 1400-byte buffer has plenty of room.
       return _korClient_createADCtlDteUnsubscribe(m, l, t.session(), std::string(254, 'n').c_str(), 1);
     },
     1400, "Buffer of length 1400, not large enough for unsubscribe of durable topic endpoint"},
    {"unsubscribe of a name past the buffer",
     [](AdCtl &t, uint8_t *m, uint32_t *l) {
       return _korClient_createADCtlDteUnsubscribe(m, l, t.session(), "te1", 1);
     },
     26, "Buffer of length 26, not large enough for unsubscribe"},
    {"bind past the buffer",
     [](AdCtl &t, uint8_t *m, uint32_t *l) {
       TestFlow f(t.session());
       f->flowProps.bindEntity = _KORCLIENT_FLOW_DTE;
       // Three names of 250 bytes are already 750, so the 600-byte buffer cannot hold them
       // whatever else the bind carries.
       memset(f->flowProps.bindName, 'b', 250);
       memset(f->flowProps.topic, 't', 250);
       memset(f->flowName_a, 'f', 250);
       return _korClient_createADFlowBind(m, l, f.get());
     },
     600, "Buffer of length 600, not large enough for AD Bind Request"},
    {"provisioning past the buffer",
     [](AdCtl &t, uint8_t *m, uint32_t *l) {
       _korClient_endpoint_t ep = {};
       memset(ep.epName, 'q', 250);
       ep.epId = _KORCLIENT_FLOW_QUEUE;
       return _korClient_createADProvisionCmd(m, l, t.session(), &ep, 1);
     },
     200, "Buffer of length 200, not large enough for endpoint"},
    {"unbind with an error id in 32 bytes",
     [](AdCtl &t, uint8_t *m, uint32_t *l) {
       const _korClient_unbindAckInfo_t info = {1};
       return _korClient_createADFlowUnbind(m, l, t.session(), 7, &info);
     },
     32, "Buffer of length 32, not large enough for AD Unbind Request"},
    {"unbind in 31 bytes",
     [](AdCtl &t, uint8_t *m, uint32_t *l) { return _korClient_createADFlowUnbind(m, l, t.session(), 7, nullptr); }, 31,
     "Buffer of length 31, not large enough for AD Unbind Request"},
    {"flow change refusal in 40 bytes",
     [](AdCtl &t, uint8_t *m, uint32_t *l) { return _korClient_createADFlowChangeResponse(m, l, t.session(), 1, -1); },
     40, "Buffer of length 40, not large enough for AD Flow Change Response"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The builder is told only the capacity, while 64 marked bytes behind it record a write past
    // the end without damaging other memory.
    std::vector<uint8_t> buf(c.capacity + 64, 0xEE);
    uint32_t len = c.capacity;
    EXPECT_EQ(KORCLIENT_FAIL, c.build(*this, buf.data(), &len));
    // A refused message has length 0, so a caller that overlooks the return code has no partial
    // message to send.
    EXPECT_EQ(0u, len);
    EXPECT_EQ(KORCLIENT_SUBCODE_INSUFFICIENT_SPACE, lastSubCode());
    // Position 0 means the text must begin with the expected words; what follows them is not
    // compared.
    EXPECT_EQ(0u, lastErrorText().find(c.text)) << lastErrorText();
    for (size_t i = c.capacity; i < buf.size(); i++) ASSERT_EQ(0xEE, buf[i]) << "written past the buffer at " << i;
  }
}

TEST_F(AdCtl, EndpointsNeedAnEstablishedSession)
{
  session()->sessionState = _KORCLIENT_SESSION_STATE_CONNECT;
  _korClient_endpoint_t ep = {};
  strcpy(ep.epName, "q1");
  uint8_t m[64];
  uint32_t len = sizeof(m);
  EXPECT_EQ(KORCLIENT_NOT_READY, _korClient_createADProvisionCmd(m, &len, session(), &ep, 1));
  EXPECT_EQ(KORCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED, lastSubCode());
  EXPECT_EQ("Attempt to create an endpoint when session (c1,s1) not established", lastErrorText());
  // Set again because the refused call before may have changed it, and the second call must not
  // fail for lack of space.
  len = sizeof(m);
  EXPECT_EQ(KORCLIENT_NOT_READY, _korClient_createADDeleteEPCmd(m, &len, session(), &ep, 1));
  EXPECT_EQ("Attempt to delete an endpoint when session (c1,s1) not established", lastErrorText());
  EXPECT_EQ(KORCLIENT_LOG_WARNING, log_.levelOf("Attempt to delete an endpoint"));
}

/* ---- the reader ---- */

/* The version a login chose follows what the router sends, but not its acknowledgements. */
TEST_F(AdCtl, TheSessionTakesTheVersionOfWhatItReceives)
{
  // Building an unbind after a received message shows that the new version is really used for
  // sending, not merely stored.
  const auto unbind = [](AdCtl &t, uint8_t *m, uint32_t *l) {
    return _korClient_createADFlowUnbind(m, l, t.session(), 7, nullptr);
  };
  version(3);
  ASSERT_EQ(KORCLIENT_OK, s_.feed(hexBytes(adctlRow("rows", "dte_unsubscribe_answer_v2")["hex"])));
  EXPECT_EQ(2, session()->connectProps.adCtrlVersion);
  // The version 2 layout: a 3-byte head counting words and three bytes of padding, although the
  // session began at version 3.
  EXPECT_EQ("030900010000000c00000018025003860600000007000000", built(*this, unbind));
  /* a client acknowledgement of another version leaves it */
  ASSERT_EQ(KORCLIENT_OK, s_.feed(hexBytes(adctlRow("rows", "pub_ack_v3")["hex"])));
  EXPECT_EQ(2, session()->connectProps.adCtrlVersion);
  ASSERT_EQ(KORCLIENT_OK, s_.feed(hexBytes(adctlRow("rows", "close_flow_v3")["hex"])));
  EXPECT_EQ(3, session()->connectProps.adCtrlVersion);
  /* a message discarded for a parameter it must understand changes nothing */
  ASSERT_EQ(KORCLIENT_OK, s_.feed(adMessage("860600000010"
                                            "ab02",
                                            7, 4)));
  // 0xab is unknown type 43 with treatment 2, so the version 4 message was dropped. The feed still
  // succeeds, which makes this a discard and not a refusal.
  EXPECT_EQ(3, session()->connectProps.adCtrlVersion);
  // The same type with treatment 0, as 0x2b, may be skipped. The message counts as received and
  // its version is taken.
  ASSERT_EQ(KORCLIENT_OK, s_.feed(adMessage("860600000010"
                                            "2b02",
                                            7, 4)));
  EXPECT_EQ(4, session()->connectProps.adCtrlVersion);
}

/* Each refusal is fatal for the connection, names its reason, and leaves the session's
 * version and the fields of the message before it as they were. */
TEST_F(AdCtl, TheReaderRefusesMalformedPayloads)
{
  const std::map<std::string, std::string> texts = {
    {"length_field_one_word_short_v2", "Message Size 8 in AdCtl Message did not matchpayload size in KWP header of 12"},
    {"length_field_one_byte_short_v3",
     "Message Size 11 in AdCtl Message did not matchpayload size in KWP header of 12"},
    {"version_0", "Unsupported AdCtl protcol version of 0header size of 12"},
    {"version_5", "Unsupported AdCtl protcol version of 5header size of 12"},
    {"payload_shorter_than_head_v3", "Bad KWP header format in AdCtl Protocol, size of 4"},
    {"parameter_length_byte_1", "Bad KWP option size of 1 for option 6"},
    {"parameter_past_payload", "Bad KWP header format in AdCtl Protocol, size of 12"},
    {"parameter_4byte_total_below_6", "Bad KWP extended option size of 5 for option 6, header size of 12"},
    {"flow_id_of_3_bytes", "Bad ADCtrl FlowId parameter size of 3, msg size (without header) is 11"},
    {"window_of_2_bytes", "Bad ADCtrl windowSize parameter size of 2, msg size (without header) is 16"},
  };
  std::vector<std::pair<std::string, Bytes>> cases;
  for (const json &row : adctlVectors()["malformed"]) cases.push_back({row["name"], hexBytes(row["hex"])});
  // The length byte 0xfe is 254: two bytes of head, 251 letters and the zero, one more than the
  // longest accepted name. The valid flow id in front of it must not be stored either, which the
  // check on the parser's flow id below relies on.
  cases.push_back({"topic endpoint name of 252 bytes", adMessage("860600000007"
                                                                 "88fe" +
                                                                   std::string(251 * 2, '6') + "00",
                                                                 4)});
  // A length byte of 0 announces the 4-byte form, whose total of 255 is far beyond the 12 bytes of
  // parameters present.
  cases.push_back({"extended total past the payload", adMessage("860600000007"
                                                                "8a00000000ff",
                                                                4)});
  // 0x43 is 67, two bytes of head and a value of 65.
  cases.push_back({"transacted session name of 65 bytes", adMessage("9943" + std::string(65 * 2, '6'), 11)});
  // A total of 3 leaves one value byte on a parameter that must have none.
  cases.push_back({"retransmit request with a value", adMessage("350301", 3)});
  const std::map<std::string, std::string> more = {
    {"topic endpoint name of 252 bytes", "Bad ADCtrl Topic Endpoint name parameter size of 252"},
    {"extended total past the payload", "Bad KWP extended option size of 255 for option 10, header size of 12"},
    {"transacted session name of 65 bytes", "Bad transacted session name parameter size of 65"},
    {"retransmit request with a value", "Bad Assured Delivery Retransmit Request parameter size of 1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    // Each case gets its own session, since a refusal ends the connection and its parser cannot be
    // used for the next case.
    TestSession s;
    s.startParser();
    // Version 9 is not one the reader accepts from a message, so any change to it shows. The flow
    // id below is marked in the same way.
    s.rec()->connectProps.adCtrlVersion = 9;
    s.parser()->adFlowId = 0xAAAA;
    EXPECT_EQ(KORCLIENT_FAIL, s.feed(c.second));
    EXPECT_EQ(KORCLIENT_SUBCODE_PROTOCOL_ERROR, lastSubCode());
    // A name from the vector table that has no text in either map makes at() throw, so a new
    // malformed row cannot pass without its expected text.
    const auto t = texts.count(c.first) ? texts.at(c.first) : more.at(c.first);
    EXPECT_EQ(0u, lastErrorText().find("ClientdataParser: " + t)) << lastErrorText();
    EXPECT_NE(std::string::npos, lastErrorText().find("on session '(c1,s1)', client name 'client1'"))
      << lastErrorText();
    EXPECT_EQ(9, s.rec()->connectProps.adCtrlVersion);
    EXPECT_EQ(0xAAAAu, s.parser()->adFlowId);
    // A refused message must not reach the callback, not even with the parameters read before the
    // bad one.
    EXPECT_TRUE(s.delivered().empty());
  }
}

/* The longest names fit their fields; the transaction fields arrive whole. */
TEST_F(AdCtl, TheReaderKeepsNamesAndTransactionFields)
{
  // 250 letters and a zero make 251, and with two bytes of head 253, the 0xfd below. This is the
  // last length that is accepted.
  const std::string te(250, 'e');
  const Bytes m = adMessage("88fd" + hexRaw(te.data(), te.size()) +
                              "00"
                              "970308"
                              "990674733100"
                              "9a0a0000000100000002"
                              "9b0302"
                              "9d12000000100000000000000003000000ff"
                              "310600000200"
                              "38040102"
                              "230600000009"
                              "360a0000000000000007",
                            11);
  ASSERT_EQ(KORCLIENT_OK, s_.feed(m)) << lastErrorText();
  _korClient_kwpParsing_pt p = parser();
  EXPECT_EQ(te, p->adTeName_a);
  EXPECT_EQ(8, p->transactionCtlMsgType);
  EXPECT_STREQ("ts1", p->transactedSessionName_a);
  EXPECT_EQ(1u, p->transactionId_A);
  EXPECT_EQ(2u, p->transactionId_B);
  EXPECT_EQ(2, p->transactedSessionState);
  // The publisher acknowledgement packs three numbers into one parameter of 0x12 = 18 bytes: 2 of
  // head, a 4-byte flow id, an 8-byte message id and a 4-byte window.
  EXPECT_EQ(16u, p->transactionPubAck.flowId);
  EXPECT_EQ(3u, p->transactionPubAck.lastMsgId);
  EXPECT_EQ(255u, p->transactionPubAck.windowSize);
  EXPECT_EQ(0x200u, p->maxDeliveredUnackedMsg);
  EXPECT_EQ(0x0102, p->partitionGroupId);
  EXPECT_EQ(9, p->adPublisherId);
  EXPECT_EQ(7u, p->adSpoolerUniqueId);
  const uint32_t flags = _KORCLIENT_PARSE_FLAG_TRANSACTED_SESSION_NAME | _KORCLIENT_PARSE_FLAG_TRANSACTION_ID |
                         _KORCLIENT_PARSE_FLAG_TRANSACTION_PUB_ACK | _KORCLIENT_PARSE_FLAG_MAX_DELIVERED_UNACKED |
                         _KORCLIENT_PARSE_FLAG_PARTITION_GROUP_ID | _KORCLIENT_PARSE_FLAG_PUBLISHER_ID |
                         _KORCLIENT_PARSE_FLAG_SPOOLER_UNIQUE_ID;
  // Masked to the flags listed, so all of these must be set while others that the message also
  // sets are left out of the comparison.
  EXPECT_EQ(flags, p->internalFlags & flags);
  EXPECT_EQ(1u, s_.delivered().size());
}

} /* namespace */
