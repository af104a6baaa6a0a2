/*
 * The data-message encoder: a table of messages (parts, flags, message id, publisher, session
 * capabilities) against the bytes worked out by hand, the gathered vector it builds without
 * copying the payload, two messages in one vector, the validation of every size and its order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "_korClientPubFlow.h"
#include "kwp_test_util.h"
#include "kwp_vectors.h"

using namespace kwpv;

namespace {

// Each test starts from a library whose start-up code is checked in SetUp. A fatal failure there
// makes gtest skip the test body, so no test encodes against a library that failed to start.
class KwpEncode : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(KORCLIENT_OK, lib_.rc()); }
  // Declared before log_, so it is constructed first and destroyed last; swapping the two would
  // reverse both orders.
  LibraryScope lib_;
  LogCapture log_;
};

/* The parts of one message to encode, owning their bytes. */
struct Parts {
  // Indexed by the same part number as info. An empty entry means the part is absent or that info
  // points at memory owned elsewhere.
  std::vector<Bytes> bytes = std::vector<Bytes>(_KORCLIENT_BUFINFO_NUM_PARTS);
  korClient_bufInfo_t info[_KORCLIENT_BUFINFO_NUM_PARTS] = {};
  Parts() = default;
  /* a copy points at its own bytes (a part given by size alone keeps its pointer) */
  Parts(const Parts &o) : bytes(o.bytes)
  {
    // Table rows are built from a temporary Parts whose buffers die with the initialiser, so
    // pointers copied as they stand would dangle. Declaring this constructor also suppresses the
    // implicit move, so moving a Row, for instance when it goes into a vector, comes through here
    // too.
    for (uint32_t i = 0; i < _KORCLIENT_BUFINFO_NUM_PARTS; i++) {
      info[i] = o.info[i];
      if (!bytes[i].empty()) info[i].buf_p = bytes[i].data();
    }
  }
  // The default assignment would leave info pointing into the other object's buffers, so it is
  // ruled out rather than rewritten.
  Parts &operator=(const Parts &) = delete;
  // Stores the bytes first and takes the pointer afterwards, since the assignment may reallocate
  // the buffer. Empty input gives a null pointer with size 0. The returned reference allows
  // chaining.
  Parts &set(uint32_t part, const Bytes &b)
  {
    bytes[part] = b;
    info[part] = {bytes[part].empty() ? nullptr : bytes[part].data(), (uint32_t)bytes[part].size()};
    return *this;
  }
  // Takes the characters without a terminating zero: "a/b" is a part of 3 bytes, and the zero
  // after the topic in the expected bytes is added by the encoder.
  Parts &set(uint32_t part, const std::string &s) { return set(part, Bytes(s.begin(), s.end())); }
};

// bytes is a flat copy that stays valid. The elements of vector still point at the header area
// inside encode() and at the caller's parts, so follow them only before the next encode() call and
// while those parts live.
struct Encoded {
  korClient_returnCode_t rc;
  Bytes bytes;
  std::vector<_korClient_ioVector_t> vector;
  uint32_t total;
};

// Runs the encoder once with an empty vector and a fresh cursor, joins the elements into one byte
// string, and checks the rules that hold for every message, so the tests need to check only the
// content. Its own checks are non-fatal; callers must still test rc.
Encoded encode(_korClient_session_pt s, const Parts &p, uint32_t flags, uint64_t msgId = 0,
               _korClient_msg_pt msg = nullptr, _korClient_assuredPublisher_pt pub = nullptr)
{
  // Static because the first vector element points into it and is returned to the caller. Each
  // call overwrites the header of the one before.
  static uint8_t hdr[_KORCLIENT_KWP_MAX_DATA_HDR_SIZE];
  _korClient_ioVector_t v[_KORCLIENT_KWP_MAX_DATA_VECTORS];
  uint8_t *cur = hdr;
  uint32_t count = 0;
  Encoded e;
  e.total = 0;
  e.rc = _korClient_createMsgForPublish(s, p.info, _KORCLIENT_BUFINFO_NUM_PARTS, flags, msgId, msg, v, &count, &cur,
                                        &e.total, pub);
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t *b = static_cast<const uint8_t *>(v[i].base_p);
    e.bytes.insert(e.bytes.end(), b, b + v[i].len);
    e.vector.push_back(v[i]);
  }
  if (e.rc == KORCLIENT_OK) {
    // The reported total must equal the sum of the element lengths, and the cursor must have moved
    // by exactly the first element, which holds the whole header.
    EXPECT_EQ(e.total, e.bytes.size());
    EXPECT_EQ(hdr + e.vector[0].len, cur);
  } else {
    // A refused message must leave count, cursor and total as they were, so that a caller
    // gathering several messages can go on with what it already has.
    EXPECT_EQ(0u, count);
    EXPECT_EQ(hdr, cur);
    EXPECT_EQ(0u, e.total);
  }
  return e;
}

constexpr uint32_t kTopic = KORCLIENT_BUFINFO_TOPIC_PART;
constexpr uint32_t kAttach = KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART;
constexpr uint32_t kXml = KORCLIENT_BUFINFO_XML_PART;
constexpr uint32_t kQueue = KORCLIENT_BUFINFO_QUEUENAME_PART;
constexpr uint32_t kUserData = KORCLIENT_BUFINFO_USER_DATA_PART;

// Fields not named here are zero. The default priority of -1 means that the publisher sets none,
// which differs from 0, a real priority.
_korClient_assuredPublisher_t publisher(uint32_t flowId, uint32_t publisherId, int32_t priority = -1)
{
  _korClient_assuredPublisher_t pub;
  memset(&pub, 0, sizeof(pub));
  pub.flowId = flowId;
  pub.adPublisherId = publisherId;
  pub.priority = priority;
  return pub;
}

// Each row is encoded with a session and message of its own and compared with the full expected
// bytes. The two 4-byte lengths at offsets 4 and 8 are the header and the whole message: in the
// last row 0x19 is 25 header bytes, and 0x10019 is 65561, that is 25 + 65536 bytes of XML.
TEST_F(KwpEncode, MessagesAreWrittenByteForByte)
{
  // More than the 255 that a single length byte can express, which brings out the 4-byte length
  // form.
  const Bytes ctx300 = seq(300);
  struct Row {
    const char *what;
    Parts parts;
    uint32_t flags;
    uint64_t msgId;
    // setUp is given a message record in every row, but the encoder sees it only when this is
    // true; otherwise it gets null and any change made to the record has no effect.
    bool withRecord;
    std::function<void(_korClient_session_pt, _korClient_msg_pt)> setUp;
    Bytes want;
  };
  _korClient_assuredPublisher_t r13Pub = publisher(0x10, 0x20);
  _korClient_assuredPublisher_t noIds = publisher(0, _KORCLIENT_RELPUB_NO_PUBLISHER_ID);
  // The lambdas in the table capture this variable by reference, so it must outlive rows. A row
  // that needs a publisher sets it from setUp.
  _korClient_assuredPublisher_t *pubFor = nullptr;
  auto none = [](_korClient_session_pt, _korClient_msg_pt) {};
  std::vector<Row> rows = {
    {"R9: a topic and an attachment", Parts().set(kTopic, "a/b").set(kAttach, "hello"), 0, 0, false, none, kR9Publish},
    {"R10: the default priority of a session without a publisher", Parts().set(kTopic, "a/b").set(kAttach, "hello"), 0,
     0, true, none, kR10PublishPrio},
    {"R13: a persistent message to a queue", Parts().set(kQueue, "q1").set(kAttach, "x"),
     _KORCLIENT_MSG_FLAG_PERSISTENT, 1, false, [&](_korClient_session_pt, _korClient_msg_pt) { pubFor = &r13Pub; },
     kR13GdPublish},
    {"R11: XML and an attachment", Parts().set(kTopic, "a/b").set(kXml, seq(256)).set(kAttach, "abc"), 0, 0, false,
     none, kSummaryMsg},
    {"R12: a trace context", Parts().set(kTopic, "a/b").set(_KORCLIENT_BUFINFO_TRANSPORT_TRACE_PART, seq(32)), 0, 0,
     true, [](_korClient_session_pt s, _korClient_msg_pt) { s->rtrCapabilities.variableLengthExendedParam = true; },
     kTraceMsg},
    {"a trace context without the router's capability",
     Parts().set(kTopic, "a/b").set(_KORCLIENT_BUFINFO_TRANSPORT_TRACE_PART, seq(32)), 0, 0, true, none,
     hexBytes("03 8D 00 FF 00 00 00 15 00 00 00 15 98 06 61 2F 62 00 03 03 04")},
    {"a trace context in the 4-byte form",
     Parts().set(kTopic, "t").set(_KORCLIENT_BUFINFO_TRANSPORT_TRACE_PART, ctx300), 0, 0, true,
     [](_korClient_session_pt s, _korClient_msg_pt m) {
       // With the capability on, the 300 bytes are copied into the header, so both lengths are
       // 0x149 = 329 = 29 + 300. The inner lengths count themselves: 0x130 = 304 = 4 + 300, and
       // 0x136 = 310 = 6 + 304.
       s->rtrCapabilities.variableLengthExendedParam = true;
       m->priority = 1;
     },
     cat({hexBytes("03 8D 00 FF 00 00 01 49 00 00 01 49 98 04 74 00 03 03 01 1F 00 00 00 01 36 60 36 01 30"), ctx300})},
    {"a direct message to a queue", Parts().set(kQueue, "q1"), 0, 0, false, none,
     hexBytes("03 8D 00 FF 00 00 00 1A 00 00 00 1A 98 0E 23 50 32 50 2F 51 55 45 2F 71 31 00")},
    {"a queue name under #P2P, non-persistent, without publisher", Parts().set(kQueue, "#P2P/x"),
     _KORCLIENT_MSG_FLAG_NONPERSISTENT, 1, false, none,
     hexBytes("13 8D 00 FF 00 00 00 35 00 00 00 35 98 09 23 50 32 50 2F 78 00 90 03 00 01 06 00 00 00 00"
              "92 0A 00 00 00 00 00 00 00 00 91 0A 00 00 00 00 00 00 00 01 2A 00 06")},
    {"a queue prefix of its own, acknowledge immediately, redelivered",
     Parts().set(kQueue, "q").set(_KORCLIENT_BUFINFO_QUEUE_PREFIX_PART, "#P2P/QTMP/"),
     _KORCLIENT_MSG_FLAG_PERSISTENT | _KORCLIENT_MSG_FLAG_ACK_IMMEDIATELY | _KORCLIENT_KWP_SEND_FLAG_REDELIVERED, 2,
     false, [&](_korClient_session_pt, _korClient_msg_pt) { pubFor = &noIds; },
     hexBytes("13 8D 00 FF 00 00 00 37 00 00 00 37 98 0E 23 50 32 50 2F 51 54 4D 50 2F 71 00 90 03 01 2C"
              "92 0A 00 00 00 00 00 00 00 01 91 0A 00 00 00 00 00 00 00 02 93 02 2A 0A 01")},
    {"header bits, topic sequence number, time-to-live, user data", Parts().set(kTopic, "t").set(kUserData, "u"),
     _KORCLIENT_MSG_FLAG_DELIVER_TO_ONE | _KORCLIENT_MSG_FLAG_DMQ_ELIGIBLE | _KORCLIENT_MSG_FLAG_ELIDING_ELIGIBLE | 3 |
       _KORCLIENT_MSG_FLAG_DISCARD_INDICATION | _KORCLIENT_MSG_FLAG_TOPIC_SEQ_NUM,
     0, true,
     [](_korClient_session_pt s, _korClient_msg_pt m) {
       // This capability lets the topic sequence number out. Its parameter takes 10 bytes, which
       // is why the header is 0x2A = 42 bytes here and 0x20 = 32 in the next row.
       s->rtrCapabilities.perTopicSequenceNumber = true;
       s->shared_p->sessionProps.propagateDiscInd = true;
       // Zero is an explicit priority and is written as a parameter; only a negative value counts
       // as unset.
       m->priority = 0;
       m->topicSeqNo = 7;
       m->timeToLive = 1;
     },
     hexBytes("EB 8D 31 FF 00 00 00 2A 00 00 00 2A 98 04 74 00 1E 0A 00 00 00 00 00 00 00 07 03 03 00"
              "1C 0A 00 00 00 00 00 00 00 01 04 03 75")},
    {"the same without the capability and without propagating the discard indication",
     Parts().set(kTopic, "t").set(kUserData, "u"),
     _KORCLIENT_MSG_FLAG_DELIVER_TO_ONE | _KORCLIENT_MSG_FLAG_DMQ_ELIGIBLE | _KORCLIENT_MSG_FLAG_ELIDING_ELIGIBLE | 3 |
       _KORCLIENT_MSG_FLAG_DISCARD_INDICATION | _KORCLIENT_MSG_FLAG_TOPIC_SEQ_NUM,
     0, true,
     [](_korClient_session_pt, _korClient_msg_pt m) {
       // The same message values as in the row above, so any difference in the bytes comes from
       // the two session settings left off. The time-to-live is still written, as it depends on
       // neither.
       m->priority = 0;
       m->topicSeqNo = 7;
       m->timeToLive = 1;
     },
     hexBytes("6B 8D 30 FF 00 00 00 20 00 00 00 20 98 04 74 00 03 03 00 1C 0A 00 00 00 00 00 00 00 01 04 03 75")},
    {"XML of 255 and 65535 bytes", Parts().set(kTopic, "t").set(kXml, Bytes(255, 'x')).set(kAttach, Bytes(65535, 'y')),
     0, 0, false, none,
     cat({hexBytes("03 8D 00 FF 00 00 00 17 00 01 01 15 98 04 74 00 96 07 12 FF 23 FF FF"), Bytes(255, 'x'),
          Bytes(65535, 'y')})},
    {"XML of 65536 bytes", Parts().set(kTopic, "a/b").set(kXml, Bytes(65536, 'x')), 0, 0, false, none,
     cat({hexBytes("03 8D 00 FF 00 00 00 19 00 01 00 19 98 06 61 2F 62 00 96 07 15 00 01 00 00"), Bytes(65536, 'x')})},
  };
  for (Row &r : rows) {
    SCOPED_TRACE(r.what);
    TestSession s;
    OwnedMsg m;
    pubFor = nullptr;
    // Must run before encode(), whose arguments read pubFor and whose work depends on the session
    // and message fields set here.
    r.setUp(s.rec(), m.rec());
    Encoded e = encode(s.rec(), r.parts, r.flags, r.msgId, r.withRecord ? m.rec() : nullptr, pubFor);
    ASSERT_EQ(KORCLIENT_OK, e.rc) << lastErrorText();
    EXPECT_EQ(hexOf(r.want), hexOf(e.bytes));
    /* the payload is not copied: its elements are the parts themselves */
    for (size_t i = 1; i < e.vector.size(); i++) {
      bool isPart = false;
      // Compares addresses, not content, so a copied payload would fail even with equal bytes. The
      // parts are passed by reference, which keeps their addresses the same as those the encoder
      // saw. Element 0 is the header and is left out.
      for (const korClient_bufInfo_t &part : r.parts.info) isPart |= e.vector[i].base_p == part.buf_p;
      EXPECT_TRUE(isPart) << "element " << i;
    }
  }
}

// The message's own priority wins, then the publisher's, then the default of 4 when the session
// has no publisher. A publisher with -1 suppresses the default: no parameter is written and the
// message keeps -1. Otherwise the chosen value is also stored back in the message record.
TEST_F(KwpEncode, ThePriorityComesFromTheMessageThePublisherOrTheDefault)
{
  TestSession s;
  Parts p = Parts().set(kTopic, "t");
  const struct {
    int32_t msgPriority;
    int pubPriority; /* -2: no publisher */
    int32_t stored;
    const char *prio; /* the priority parameter, or "" */
  } rows[] = {{9, 2, 9, "03 03 09"}, {-1, 2, 2, "03 03 02"}, {-1, -1, -1, ""}, {-1, -2, 4, "03 03 04"}};
  for (const auto &r : rows) {
    OwnedMsg m;
    m.rec()->priority = r.msgPriority;
    _korClient_assuredPublisher_t pub = publisher(0, 0, r.pubPriority);
    // The publisher is found through the session here; the pub argument of encode() stays null.
    s.rec()->relPubFsm_p = r.pubPriority == -2 ? nullptr : &pub;
    Encoded e = encode(s.rec(), p, 0, 0, m.rec());
    ASSERT_EQ(KORCLIENT_OK, e.rc);
    EXPECT_EQ(r.stored, m.rec()->priority);
    // Skips the 12 fixed bytes, whose lengths vary with the priority parameter, and compares the
    // topic parameter and whatever follows it.
    EXPECT_EQ(hexOf(hexBytes(std::string("98 04 74 00 ") + r.prio)), hexOf(Bytes(e.bytes.begin() + 12, e.bytes.end())));
  }
  // pub lives for one pass of the loop, so the session must not still point at it when it is
  // destroyed. The last row already leaves null; this keeps it so if the rows are reordered.
  s.rec()->relPubFsm_p = nullptr;
}

TEST_F(KwpEncode, TheMetaBlockIsSummarisedWholeAndSentFromTheMessagesParts)
{
  TestSession s;
  OwnedMsg m;
  const Bytes meta = hexBytes("01 00 00 00 1A 2F 00 00 00 1A 18 04 80 00 2B 00 00 00 11");
  const Bytes hdrMap = Bytes(8, 'h');
  const Bytes props = Bytes(5, 'p');
  _korClient_msg_pt rec = m.rec();
  rec->priority = 0;
  ASSERT_EQ(KORCLIENT_OK, _korClient_msg_setBufinfo(rec, _KORCLIENT_BUFINFO_BINARY_META_PART, meta.data(), 19, 0));
  ASSERT_EQ(KORCLIENT_OK, _korClient_msg_setBufinfo(rec, _KORCLIENT_BUFINFO_HDR_MAP_PART, hdrMap.data(), 8, 0));
  ASSERT_EQ(KORCLIENT_OK, _korClient_msg_setBufinfo(rec, KORCLIENT_BUFINFO_USER_PROPERTY_PART, props.data(), 5, 0));
  /* the caller's array gives only the sizes of the meta block's parts */
  Parts p = Parts().set(kTopic, "t");
  // The null pointers prove where the data comes from: an encoder that took addresses from this
  // array could not produce the elements checked below.
  p.info[_KORCLIENT_BUFINFO_BINARY_META_PART] = {nullptr, 19};
  p.info[_KORCLIENT_BUFINFO_HDR_MAP_PART] = {nullptr, 8};
  p.info[KORCLIENT_BUFINFO_USER_PROPERTY_PART] = {nullptr, 5};
  Encoded e = encode(s.rec(), p, 0, 0, rec);
  ASSERT_EQ(KORCLIENT_OK, e.rc);
  // One header element and three parts, in the order meta block, header map, user properties.
  ASSERT_EQ(4u, e.vector.size());
  // Compared with the pointers held by the record rather than with the local buffers, so the check
  // does not depend on how the record stores its parts.
  EXPECT_EQ(rec->bufInfo_a[_KORCLIENT_BUFINFO_BINARY_META_PART].buf_p, e.vector[1].base_p);
  EXPECT_EQ(rec->bufInfo_a[_KORCLIENT_BUFINFO_HDR_MAP_PART].buf_p, e.vector[2].base_p);
  EXPECT_EQ(rec->bufInfo_a[KORCLIENT_BUFINFO_USER_PROPERTY_PART].buf_p, e.vector[3].base_p);
  // The three parts are summarised as a single size, 0x20 = 32 = 19 + 8 + 5. The header is 0x17 =
  // 23 bytes and the message 0x37 = 55 = 23 + 32.
  EXPECT_EQ(
    hexOf(cat({hexBytes("03 8D 00 FF 00 00 00 17 00 00 00 37 98 04 74 00 96 04 42 20 03 03 00"), meta, hdrMap, props})),
    hexOf(e.bytes));
}

// count, cur and total are both input and output: the second call appends where the first stopped,
// so they are set once, outside the loop, and both arrays have room for two messages.
TEST_F(KwpEncode, TwoMessagesShareOneHeaderAreaAndOneVector)
{
  TestSession s;
  Parts p = Parts().set(kTopic, "a/b").set(kAttach, "hello");
  uint8_t hdr[2 * _KORCLIENT_KWP_MAX_DATA_HDR_SIZE];
  _korClient_ioVector_t v[2 * _KORCLIENT_KWP_MAX_DATA_VECTORS];
  uint8_t *cur = hdr;
  uint32_t count = 0, total = 0;
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(KORCLIENT_OK, _korClient_createDirectMsgForPublish(s.rec(), p.info, _KORCLIENT_BUFINFO_NUM_PARTS, 0,
                                                                 nullptr, v, &count, &cur, &total));
  }
  EXPECT_EQ(4u, count);
  // Each message has 18 header bytes, 12 fixed and 6 for the topic, and 5 bytes of payload: 2 * 18
  // = 36 here, and 2 * 23 = 46 for the total. The headers lie side by side but stay separate
  // elements, giving 4 in all.
  EXPECT_EQ(hdr + 36, cur);
  EXPECT_EQ(46u, total);
  Bytes all;
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t *b = static_cast<const uint8_t *>(v[i].base_p);
    all.insert(all.end(), b, b + v[i].len);
  }
  EXPECT_EQ(hexOf(cat({kR9Publish, kR9Publish})), hexOf(all));
}

// Tests each limit at the last accepted size and the first refused one. The queue name limit
// follows from the topic limit: 250 less the 9 characters of "#P2P/QUE/" is 241, and less a
// 20-byte prefix it is 230. The row with both topic and user data too long shows that the topic is
// checked first.
TEST_F(KwpEncode, EverySizeIsCheckedInOrderBeforeAnythingIsWritten)
{
  const Bytes big(0x1000000, 'm');
  struct Row {
    const char *what;
    Parts parts;
    korClient_subCode_t subCode;
    // Only the beginning of the expected error text, so a row may stop before the session name.
    // Unused for rows that succeed.
    std::string text;
  } rows[] = {
    {"topic of 250 bytes", Parts().set(kTopic, Bytes(250, 't')), KORCLIENT_SUBCODE_OK, ""},
    {"topic of 251 bytes", Parts().set(kTopic, Bytes(251, 't')), KORCLIENT_SUBCODE_TOPIC_TOO_LARGE,
     "Invalid topic size of 251 versus maximum of 250 in korClient_session_send for session '(c1,s1)'"},
    {"topic first, before user data", Parts().set(kTopic, Bytes(251, 't')).set(kUserData, Bytes(37, 'u')),
     KORCLIENT_SUBCODE_TOPIC_TOO_LARGE, "Invalid topic size of 251"},
    {"user data of 36 bytes", Parts().set(kTopic, "t").set(kUserData, Bytes(36, 'u')), KORCLIENT_SUBCODE_OK, ""},
    {"user data of 37 bytes", Parts().set(kTopic, "t").set(kUserData, Bytes(37, 'u')),
     KORCLIENT_SUBCODE_USER_DATA_TOO_LARGE,
     "Invalid user data size of 37 versus maximum of 36 in korClient_session_send for session '(c1,s1)'"},
    {"queue and topic", Parts().set(kTopic, "t").set(kQueue, "q"), KORCLIENT_SUBCODE_QUEUENAME_TOPIC_CONFLICT,
     "Queue Name and Topic both specified in korClient_session_send for session '(c1,s1)'"},
    {"queue name of 241 bytes", Parts().set(kQueue, Bytes(241, 'q')), KORCLIENT_SUBCODE_OK, ""},
    {"queue name of 242 bytes", Parts().set(kQueue, Bytes(242, 'q')), KORCLIENT_SUBCODE_QUEUENAME_TOO_LARGE,
     "Invalid Queue Name size of 242 versus maxium of 241 in korClient_session_send for session '(c1,s1)'"},
    {"a queue name that its long prefix would push past the topic",
     Parts().set(kQueue, Bytes(241, 'q')).set(_KORCLIENT_BUFINFO_QUEUE_PREFIX_PART, Bytes(20, '#')),
     KORCLIENT_SUBCODE_QUEUENAME_TOO_LARGE, "Invalid Queue Name size of 241 versus maxium of 230"},
    {"no destination", Parts().set(kAttach, "x"), KORCLIENT_SUBCODE_TOPIC_MISSING,
     "Required topic not present (buf info size of 13) in korClient_session_send for session '(c1,s1)'"},
    {"a meta block whose maps pass the limit", Parts().set(kTopic, "t"), KORCLIENT_SUBCODE_MAX_TOTAL_MSGSIZE_EXCEEDED,
     "Invalid Binary Element size of 16777224 versus maxium of 16777215 in korClient_session_send"},
  };
  /* the header map alone holds more than a meta block may; part 8 is the 19-byte stub */
  rows[10].parts.info[_KORCLIENT_BUFINFO_BINARY_META_PART] = {(void *)big.data(), 19};
  // 0xFFFFF5 is 16777205, which fits the limit of 16777215 by itself; the 19 bytes of the meta
  // part bring the sum to 16777224. The parts are set by index, so a row inserted before the last
  // one means changing the 10.
  rows[10].parts.info[_KORCLIENT_BUFINFO_HDR_MAP_PART] = {(void *)big.data(), 0xFFFFF5};
  for (Row &r : rows) {
    SCOPED_TRACE(r.what);
    TestSession s;
    // Clears what the previous row left behind, so the subcode and text read below belong to this
    // row.
    korClient_resetLastErrorInfo();
    Encoded e = encode(s.rec(), r.parts, 0);
    if (r.subCode == KORCLIENT_SUBCODE_OK) {
      EXPECT_EQ(KORCLIENT_OK, e.rc) << lastErrorText();
      continue;
    }
    EXPECT_EQ(KORCLIENT_FAIL, e.rc);
    EXPECT_EQ(r.subCode, lastSubCode());
    // Position 0 means that the error text starts with the expected text; a match further in does
    // not count.
    EXPECT_EQ(0u, lastErrorText().find(r.text)) << lastErrorText();
  }
}

} /* namespace */
