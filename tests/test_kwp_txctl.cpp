/*
 * Transaction control messages: the simulated router's vectors of the open, resume, close,
 * publisher flow open and commit or rollback requests built byte for byte; the consumer flow
 * descriptors of a commit (which flows, which are poisoned, the window they report, and the
 * length form that holds them all); the correlation tag's wrap; the version-2 header's padding.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "kwp_ctl_test_util.h"

namespace {

// Holds one transacted session, number 1 with id 5, on a test session that speaks control version
// 4 and has a publisher with window 255. Tests change the version, tags and flows in place, then
// compare the hex of the next message built. State stays from one build to the next within a test,
// so the order of the steps matters.
class TxCtl : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_EQ(KORCLIENT_OK, lib_.rc());
    s_.rec()->connectProps.adCtrlVersion = 4;
    ts_.session_p = s_.rec();
    ts_.transactedSessionNum = 1;
    ts_.transactedSessionId = 5;
    ts_.publisher_p = pub_.get();
    ts_.transactedSessionProps.hasPublisher = 1;
  }
  void version(int v) { s_.rec()->connectProps.adCtrlVersion = v; }

  /* A transacted flow that delivered count messages, first..last, in the open transaction. */
  _korClient_transactedFlow_pt flow(uint32_t flowId, uint64_t first, uint64_t last, int32_t count, bool pending = false)
  {
    // The deque keeps its elements in place when it grows, which the raw pointers stored below
    // rely on; a vector would move them.
    flows_.emplace_back(s_.rec());
    TestFlow &f = flows_.back();
    f->flowId = flowId;
    f->lastMsgIdRx = last;
    // Appears as 000000ff at the end of a descriptor unless the flow's room for unacknowledged
    // messages is smaller.
    f->windowSize = 255;
    f.inState("FlowXfer");
    tflows_.emplace_back();
    _korClient_transactedFlow_t &tf = tflows_.back();
    tf.flow_p = f.get();
    tf.transactedSession_p = &ts_;
    tf.firstMsgIdDelivered = first;
    tf.lastMsgIdDelivered = last;
    tf.numMsgsDelivered = count;
    f->transactedFlow_p = &tf;
    // A reference to the list head lets one piece of code serve both lists. New flows go in front,
    // so a commit names the latest one first. Flows awaiting unbind have a list of their own and
    // are not counted in numFlows.
    _korClient_transactedFlow_pt &head = pending ? ts_.flowInfo.unbindPendingFlows_p : ts_.flowInfo.head_p;
    tf.next_p = head;
    head = &tf;
    if (!pending) ts_.flowInfo.numFlows++;
    return &tf;
  }

  std::string commit(bool isCommit = true, uint32_t capacity = 2048)
  {
    std::vector<uint8_t> buf(capacity);
    uint32_t len = capacity;
    // len gives the capacity and comes back as the message size. The success check is inside, so a
    // test that expects a refusal has to call the builder itself.
    EXPECT_EQ(KORCLIENT_OK, _korClient_createADCtlTransactionCommitOrRollback(buf.data(), &len, &ts_, isCommit));
    return hexRaw(buf.data(), len);
  }
  // Runs any builder that takes a buffer and a length pointer; the lambdas in the tests bind the
  // remaining arguments.
  template <typename F>
  std::string build(F f)
  {
    uint8_t buf[512];
    uint32_t len = sizeof(buf);
    EXPECT_EQ(KORCLIENT_OK, f(buf, &len));
    return hexRaw(buf, len);
  }

  LibraryScope lib_{KORCLIENT_LOG_NOTICE};
  LogCapture log_;
  TestSession s_;
  TestPublisher pub_{255};
  _korClient_transactedSession_t ts_ = {};
  std::deque<TestFlow> flows_;
  std::deque<_korClient_transactedFlow_t> tflows_;
};

/* The vectors the router reads (R23 to R31), and the open of version 4 for a transacted
 * session that has a name, which becomes a resume. */
TEST_F(TxCtl, TheRoutersVectors)
{
  // The total 0x19 is the 16-byte header with tag plus a payload of 9: a 6-byte head that starts
  // with the version, and 970300, whose last byte is the operation, 0 for open.
  auto open = [this](uint8_t *m, uint32_t *l) { return _korClient_createADCtlTransactedSessionOpen(m, l, &ts_); };
  EXPECT_EQ("03090001000000100000001923000001040b00000009970300", build(open)); /* R23 */
  version(3);
  // Version 3 adds a pair of transaction ids, 0 and 1, and an empty name of just its length, so
  // the payload grows to 6 + 3 + 10 + 3 = 0x16.
  EXPECT_EQ("03090001000000100000002623000001030b00000016970300"
            "9a0a0000000000000001"
            "990300",
            build(open)); /* R24 */
  version(4);
  strcpy(ts_.transactedSessionName_a, "ts1");
  // With a name the operation is 6, and the name parameter counts its own 2 bytes, the 3
  // characters and the zero: 06.
  const std::string r25 = "03090001000000100000001f23000001040b0000000f970306"
                          "990674733100";
  EXPECT_EQ(r25, build(open));
  EXPECT_EQ(
    r25, build([this](uint8_t *m, uint32_t *l) { return _korClient_createADCtlTransactedSessionResume(m, l, &ts_); }));
  auto close = [this](uint8_t *m, uint32_t *l) {
    // The close takes the session number, name and id as separate arguments instead of reading
    // them from ts_.
    return _korClient_createADCtlTransactedSessionClose(m, l, s_.rec(), 1, "ts1", 5);
  };
  EXPECT_EQ("03090001000000100000002523000001040b00000015970301980600000005"
            "990674733100",
            build(close)); /* R26 */
  version(3);
  // In version 3 the close has neither tag nor name: a 12-byte header and 15 bytes of payload,
  // 0x1b in all.
  EXPECT_EQ("030900010000000c0000001b030b0000000f970301980600000005", build(close));
  version(4);
  EXPECT_EQ("03090001000000100000003323000001040000000023"
            "820a0000000000000000"
            "810a0000000000000000"
            "8303ff"
            "980600000005",
            build([this](uint8_t *m, uint32_t *l) { return _korClient_createADCtlFlowOpen(m, l, &ts_); })); /* R27 */
  // Commit and rollback take their tag from this field, which the test sets by hand; the flow open
  // above counts in correlationTag.
  ts_.crCorrelationTag = 2;
  pub_.get()->flowId = 16;
  pub_.get()->numMsgSent = 3;
  pub_.get()->lastMsgIdSent = 3;
  // Byte 0 is 0x13 here and 0x03 in the requests above, as a commit carries the guaranteed bit.
  // The publisher descriptor 9c12 has 18 bytes: a 2-byte head, flow id 16, 3 messages sent and
  // last message id 3.
  EXPECT_EQ("1313000100000010000000312300000204"
            "0b00000021970302980600000005"
            "9c12000000100000000300000000"
            "00000003",
            commit()); /* R28 */
  // A publisher that sent nothing is left out of the commit, so the next vectors have no 9c12
  // part.
  pub_.get()->numMsgSent = 0;
  version(3);
  ts_.crCorrelationTag = 1;
  ts_.transactionId = 1;
  // The topic parameter takes 0x16 bytes and the tag 4, which makes the header 12 + 22 + 4 = 0x26.
  // The last parameter has the transaction id and its successor, 1 and 2.
  EXPECT_EQ("13130001000000260000003f"
            "9816235032502f41444354524c5041535354485255"
            "00"
            "23000001"
            "030b00000019970302980600000005"
            "9a0a0000000100000002",
            commit()); /* R29 */
  version(4);
  ts_.crCorrelationTag = 3;
  EXPECT_EQ("13130001000000100000001f23000003040b0000000f970303980600000005", commit(false)); /* R30 */
  ts_.crCorrelationTag = 2;
  // One descriptor is 36 bytes: flow id, first and last id delivered, count, last id received and
  // window. With its 2-byte head that gives 0x26, and the payload is 6 + 3 + 6 + 38 = 0x35.
  flow(0x20, 7, 9, 3);
  EXPECT_EQ("1313000100000010000000452300000204"
            "0b00000035970302980600000005"
            "9e26"
            "00000020"
            "0000000000000007"
            "0000000000000009"
            "00000003"
            "0000000000000009"
            "000000ff",
            commit()); /* R31 */
}

TEST_F(TxCtl, ResumeAsksForTheStateOfAnInterruptedCommit)
{
  strcpy(ts_.transactedSessionName_a, "ts1");
  ts_.transactionId = 4;
  const _korClient_transactedSessionState_t states[] = {_KORCLIENT_TRANSACTED_SESSION_STATE_COMMITTING,
                                                        _KORCLIENT_TRANSACTED_SESSION_STATE_ROLLING_BACK,
                                                        _KORCLIENT_TRANSACTED_SESSION_STATE_COMMIT_ROLLING_BACK};
  // The three states must give the same bytes. The added parameter 3702 has no value: its length 2
  // is just its own head, and the payload grows from 0x0f to 0x11.
  for (auto state : states) {
    ts_.transactedSessionState = state;
    EXPECT_EQ(
      "0309000100000010000000212300000104"
      "0b00000011970306"
      "990674733100"
      "3702",
      build([this](uint8_t *m, uint32_t *l) { return _korClient_createADCtlTransactedSessionResume(m, l, &ts_); }));
  }
  ts_.transactedSessionState = _KORCLIENT_TRANSACTED_SESSION_STATE_ACTIVE;
  // An active session has nothing to ask about, so the parameter must be absent.
  EXPECT_EQ(std::string::npos, build([this](uint8_t *m, uint32_t *l) {
                                 return _korClient_createADCtlTransactedSessionResume(m, l, &ts_);
                               }).find("3702"));
}

TEST_F(TxCtl, TheFlowOpenTagWrapsToOne)
{
  const auto tagOf = [this] {
    uint8_t m[128];
    uint32_t len = sizeof(m);
    EXPECT_EQ(KORCLIENT_OK, _korClient_createADCtlFlowOpen(m, &len, &ts_));
    // The tag parameter follows the 12 fixed header bytes: 0x23, then 24 bits of tag.
    return hexRaw(m + 12, 4);
  };
  // From 0xFFFFFE the next tag is 0xFFFFFF, the largest that 24 bits hold; the one after it is 1,
  // with 0 skipped.
  ts_.correlationTag = 0xFFFFFE;
  EXPECT_EQ("23ffffff", tagOf());
  EXPECT_EQ("23000001", tagOf());
  EXPECT_EQ(1u, ts_.correlationTag);
}

/* Which flows a commit names, and how. */
TEST_F(TxCtl, ConsumerDescriptors)
{
  flow(1, 0, 0, 0);                                             /* delivered nothing: not named */
  _korClient_transactedFlow_pt rollbackOnly = flow(2, 1, 1, 1); /* poisoned from version 4 */
  rollbackOnly->rollbackOnly = true;
  flow(3, 2, 2, 1);
  flows_.back().inState("FlowUnbound"); /* delivered while not bound: poisoned from version 4 */
  flow(4, 3, 3, 1, true);
  flows_.back().inState("FlowUnbound"); /* awaiting unbind: never poisoned */
  // The index is the order of creation, so flows_[1] is flow 2 and flows_[2] is flow 3. For the
  // latter the smaller of 255 and 7 is reported.
  flows_[1]->flowProps.maxUnackedMsgs = 10;
  flows_[1]->curUnackedWindowSize = -3; /* a window never below 0 */
  flows_[2]->flowProps.maxUnackedMsgs = 10;
  flows_[2]->curUnackedWindowSize = 7; /* the smaller of window and room */
  pub_.get()->numMsgSent = 0;
  // Flow 3 comes before flow 2 because new flows go to the head of the list, and the pending flow
  // 4 follows the bound ones. A poisoned descriptor has id ffffffff, zero for first and last id
  // and a count of 1, but keeps its last id received and its window. Three descriptors and the
  // head make 2 + 3 * 36 = 0x6e.
  const std::string descriptors = "9e6e"
                                  "ffffffff"
                                  "0000000000000000"
                                  "0000000000000000"
                                  "00000001"
                                  "0000000000000002"
                                  "00000007"
                                  "ffffffff"
                                  "0000000000000000"
                                  "0000000000000000"
                                  "00000001"
                                  "0000000000000001"
                                  "00000000"
                                  "00000004"
                                  "0000000000000003"
                                  "0000000000000003"
                                  "00000001"
                                  "0000000000000003"
                                  "000000ff";
  const std::string hex = commit();
  // The descriptors end the message, so comparing the tail leaves the header and tag out of the
  // check.
  EXPECT_EQ(descriptors, hex.substr(hex.size() - descriptors.size())) << hex;
  version(3);
  const std::string v3 = commit();
  // Version 3 has no poisoned form: flow 3 appears under its own id with its real range, though it
  // is unbound.
  EXPECT_NE(std::string::npos, v3.find("00000003"
                                       "0000000000000002"
                                       "0000000000000002"
                                       "00000001"))
    << v3;
  EXPECT_EQ(std::string::npos, v3.find("ffffffff"));
  /* a rollback names no consumer flow */
  EXPECT_EQ(std::string::npos, commit(false).find("9e"));
}

/* Seven descriptors fit the 1-byte length; eight take the 4-byte form, also when flows that
 * await their unbind bring the count there. */
TEST_F(TxCtl, TheLengthFormHoldsEveryDescriptor)
{
  pub_.get()->numMsgSent = 0;
  for (uint32_t i = 0; i < 7; i++) flow(i + 1, 1, 1, 1);
  // 2 + 7 * 36 is 254, or fe, still within one byte. The session id is part of the search so that
  // the match sits at the right place.
  EXPECT_NE(std::string::npos, commit().find("980600000005"
                                             "9efe"));
  flow(8, 1, 1, 1, true);
  const std::string withPending = commit();
  // In the long form a zero length byte is followed by a 4-byte length that counts the 6-byte head
  // too: 6 + 8 * 36 = 294, or 0x126.
  EXPECT_NE(std::string::npos, withPending.find("980600000005"
                                                "9e0000000126"))
    << withPending;
  /* header and tag, payload head, type and id, the descriptors' head and 8 descriptors */
  EXPECT_EQ(2u * (16 + 6 + 3 + 6 + 6 + 8 * 36), withPending.size());
  tflows_.clear();
  flows_.clear();
  // The lists still point into the two deques just emptied. Without this reset the new flows would
  // be linked to entries that are gone, and numFlows would start at 7.
  ts_.flowInfo = {};
  // The form follows the number of flows, not of descriptors: 6 + 36 = 0x2a would fit one byte.
  for (uint32_t i = 0; i < 8; i++) flow(i + 1, 1, 1, i == 0 ? 1 : 0);
  /* eight transacted flows, one descriptor: the 4-byte form the router expects from them */
  EXPECT_NE(std::string::npos, commit().find("9e000000002a"));
}

TEST_F(TxCtl, PublisherDescriptor)
{
  pub_.get()->flowId = 16;
  pub_.get()->numMsgSent = 0;
  pub_.get()->lastMsgIdSent = 3;
  EXPECT_EQ(std::string::npos, commit().find("9c12"));
  // In version 4 this brings the descriptor back, even in a rollback and with no message sent, in
  // its poisoned form: id ffffffff, count 1 and last id 0. The flag stays set for the rest of the
  // test.
  pub_.get()->rollbackOnly = true;
  EXPECT_NE(std::string::npos, commit(false).find("9c12"
                                                  "ffffffff"
                                                  "00000001"
                                                  "0000000000000000"));
  version(3);
  // In version 3 the same publisher is named by its real id, count and last message id.
  EXPECT_NE(std::string::npos, commit(false).find("9c12"
                                                  "00000010"
                                                  "00000000"
                                                  "0000000000000003"));
  // Without a publisher there is no descriptor, although rollbackOnly is still set.
  ts_.transactedSessionProps.hasPublisher = 0;
  EXPECT_EQ(std::string::npos, commit(false).find("9c12"));
}

/* Below version 4 a version-2 header carries the pass-through topic and is padded to whole
 * words; byte 0 has no guaranteed bit there. */
TEST_F(TxCtl, AVersion2HeaderIsPadded)
{
  version(3);
  s_.rec()->rtrCapabilities.kwpV3 = false;
  ts_.crCorrelationTag = 1;
  ts_.transactionId = 1;
  pub_.get()->numMsgSent = 0;
  // The header is 8 fixed bytes, 22 of topic and 4 of tag, 34 together; two zero bytes bring it to
  // 36, written as 9 words. With the 25-byte payload the total is 0x3d.
  EXPECT_EQ("021300090100003d"
            "9816235032502f41444354524c5041535354485255"
            "00"
            "23000001"
            "0000"
            "030b00000019970302980600000005"
            "9a0a0000000100000002",
            commit());
}

TEST_F(TxCtl, FlowClose)
{
  pub_.get()->flowId = 16;
  // The close names the flow by id alone and has no tag, so it takes 12 + 6 + 6 = 24 bytes.
  EXPECT_EQ("030900010000000c00000018"
            "04070000000c"
            "860600000010",
            build([this](uint8_t *m, uint32_t *l) { return _korClient_createADCtlFlowClose(m, l, &ts_); }));
  uint8_t m[31];
  uint32_t len = sizeof(m);
  // The room asked for is more than the 24 bytes this message fills, so 31 is refused and len is
  // set to 0.
  EXPECT_EQ(KORCLIENT_FAIL, _korClient_createADCtlFlowClose(m, &len, &ts_));
  EXPECT_EQ(0u, len);
  EXPECT_EQ("Buffer of length 31, not large enough for clode flow Request", lastErrorText());
}

/* The router's answers (W22 to W27) as the payload reader takes them. */
TEST_F(TxCtl, TheRoutersAnswers)
{
  s_.startParser();
  _korClient_kwpParsing_pt p = s_.parser();
  // An answer's bytes, the operation expected from its 0x97 parameter, and the exact set of
  // watched flags it must raise.
  struct Case {
    const char *what;
    const char *hex;
    int ctlType; /* -1: none */
    uint32_t flags;
  } cases[] = {
    {"W22 open answer, version 4",
     "03090001000000180000002d230000010808000000c84f4b040b00000015970304980600000005990674733100", 4,
     _KORCLIENT_PARSE_FLAG_TRANSACTED_SESSION_ID | _KORCLIENT_PARSE_FLAG_TRANSACTED_SESSION_NAME},
    {"W22 resume answer", "03090001000000180000002d230000010808000000c84f4b040b00000015970307980600000005990674733100",
     7, _KORCLIENT_PARSE_FLAG_TRANSACTED_SESSION_ID | _KORCLIENT_PARSE_FLAG_TRANSACTED_SESSION_NAME},
    {"W23 open answer, version 3",
     "03090001000000180000003a230000010808000000c84f4b030b00000022970300980600000005990674733100"
     "9a0a00000000000000019b0300",
     0,
     _KORCLIENT_PARSE_FLAG_TRANSACTED_SESSION_ID | _KORCLIENT_PARSE_FLAG_TRANSACTED_SESSION_NAME |
       _KORCLIENT_PARSE_FLAG_TRANSACTION_ID},
    {"W24 publisher flow open answer",
     "0309000100000018000000372300000108080000"
     "00c84f4b040000000"
     "01f8606000000108303ff820a0000000000000000"
     "980600000005",
     -1,
     _KORCLIENT_PARSE_FLAG_FLOW_ID | _KORCLIENT_PARSE_FLAG_WINDOW_SIZE | _KORCLIENT_PARSE_FLAG_LAST_MSG_ID_ACKED |
       _KORCLIENT_PARSE_FLAG_TRANSACTED_SESSION_ID},
    {"W25 commit answer, version 4",
     "0313000100000018000000392300000208080000"
     "00c84f4b040b000000219703029806000000059d120000001000000000000000"
     "03000000ff",
     2, _KORCLIENT_PARSE_FLAG_TRANSACTED_SESSION_ID | _KORCLIENT_PARSE_FLAG_TRANSACTION_PUB_ACK},
    {"W26 commit answer, version 3",
     "0313000100000018000000312300000108080000"
     "00c84f4b030b000000199703029806000000059a0a0000000100000002",
     2, _KORCLIENT_PARSE_FLAG_TRANSACTED_SESSION_ID | _KORCLIENT_PARSE_FLAG_TRANSACTION_ID},
    {"W27 close answer",
     "0309000100000018000000212300000108080000"
     "00c84f4b040b00000009970301",
     1, 0},
  };
  // The comparison is limited to these bits, as the parser may raise others for the tag or the
  // response code. Within them a flag that should not be set fails the case too.
  const uint32_t watched = _KORCLIENT_PARSE_FLAG_TRANSACTED_SESSION_ID | _KORCLIENT_PARSE_FLAG_TRANSACTED_SESSION_NAME |
                           _KORCLIENT_PARSE_FLAG_TRANSACTION_ID | _KORCLIENT_PARSE_FLAG_TRANSACTION_PUB_ACK |
                           _KORCLIENT_PARSE_FLAG_FLOW_ID | _KORCLIENT_PARSE_FLAG_WINDOW_SIZE |
                           _KORCLIENT_PARSE_FLAG_LAST_MSG_ID_ACKED;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A value none of the answers carries. The flow open answer has no operation parameter, so it
    // must still be there afterwards.
    p->transactionCtlMsgType = 0xEE;
    ASSERT_EQ(KORCLIENT_OK, s_.feed(hexBytes(c.hex))) << lastErrorText();
    EXPECT_EQ(c.flags, p->internalFlags & watched);
    EXPECT_EQ(c.ctlType < 0 ? 0xEE : c.ctlType, (int)p->transactionCtlMsgType);
    // One parser reads the whole table, so a field can hold a value from an earlier answer; each
    // is checked only when its flag is set.
    if (c.flags & _KORCLIENT_PARSE_FLAG_TRANSACTED_SESSION_ID) {
      EXPECT_EQ(5u, p->transactedSessionId);
    }
    if (c.flags & _KORCLIENT_PARSE_FLAG_TRANSACTED_SESSION_NAME) {
      EXPECT_STREQ("ts1", p->transactedSessionName_a);
    }
    if (c.flags & _KORCLIENT_PARSE_FLAG_TRANSACTION_ID) {
      // The two ids are a pair of neighbours: 0 and 1 in the open answer, 1 and 2 in the commit
      // answer.
      EXPECT_EQ(p->transactionId_A + 1, p->transactionId_B);
      EXPECT_EQ(c.ctlType == 2 ? 1u : 0u, p->transactionId_A);
    }
    if (c.flags & _KORCLIENT_PARSE_FLAG_TRANSACTION_PUB_ACK) {
      EXPECT_EQ(16u, p->transactionPubAck.flowId);
      EXPECT_EQ(3u, p->transactionPubAck.lastMsgId);
      EXPECT_EQ(255u, p->transactionPubAck.windowSize);
    }
    if (c.flags & _KORCLIENT_PARSE_FLAG_FLOW_ID) {
      EXPECT_EQ(16u, p->adFlowId);
      EXPECT_EQ(255u, p->adWindowSize);
    }
  }
  // Each of the seven answers was also handed on as a message.
  EXPECT_EQ(7u, s_.delivered().size());
}

/* A commit whose descriptors a buffer cannot hold is refused, not cut. */
TEST_F(TxCtl, ACommitThatDoesNotFitIsRefused)
{
  // Eight descriptors alone take 8 * 36 = 288 bytes, well over the 200 allowed.
  for (uint32_t i = 0; i < 8; i++) flow(i + 1, 1, 1, 1);
  // The buffer is larger than the size passed, so that a write beyond byte 200 would show as a
  // changed 0xEE.
  std::vector<uint8_t> buf(300, 0xEE);
  uint32_t len = 200;
  EXPECT_EQ(KORCLIENT_FAIL, _korClient_createADCtlTransactionCommitOrRollback(buf.data(), &len, &ts_, true));
  EXPECT_EQ(0u, len);
  for (size_t i = 200; i < buf.size(); i++) ASSERT_EQ(0xEE, buf[i]);
}

} /* namespace */
