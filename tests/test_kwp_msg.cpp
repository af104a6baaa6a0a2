/*
 * A message on the wire: korClient_msg_encodeToKWP then korClient_msg_decodeFromKwp keep every
 * header field, the user properties, a map payload and both trace contexts; the encoding is
 * cached until the message changes; a decode accepts exactly one plain data message; and
 * korClient_session_sendMsg generates its fields afresh at every send, stamps the sequence
 * number into the bytes it sends and leaves no copy behind.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "_korClientPubFlow.h"
#include "kwp_test_util.h"
#include "kwp_vectors.h"

using namespace kwpv;

namespace {

// The library comes up as a member of the fixture, so SetUp has only its result to check. A failed
// ASSERT there makes gtest skip the test body, and no test runs against a library that did not
// start.
class KwpMsg : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(KORCLIENT_OK, lib_.rc()); }
  // Member order matters: lib_ is built before log_ and destroyed after it, so the log capture
  // lives entirely within the library's lifetime.
  LibraryScope lib_;
  LogCapture log_;
};

/* A decoded message, freed at the end of the test. */
class Decoded {
public:
  // The block described by info belongs to the caller and is often a temporary, as in Decoded
  // d(encoded(h)), which is gone before the first getter runs. The tests therefore rely on the
  // decoded message not pointing into the buffer it was read from. The cast only drops const to
  // fit the struct.
  explicit Decoded(const Bytes &b)
  {
    korClient_bufInfo_t info = {(void *)b.data(), (uint32_t)b.size()};
    rc_ = korClient_msg_decodeFromKwp(&info, &h_);
  }
  // A refused decode leaves the handle null, so there is nothing to free then. An object must stay
  // where it was built: a copy would hold the same handle and both destructors would free it.
  ~Decoded()
  {
    if (h_ != nullptr) korClient_msg_free(&h_);
  }
  korClient_returnCode_t rc() const { return rc_; }
  korClient_opaqueMsg_pt h() const { return h_; }

private:
  korClient_returnCode_t rc_;
  korClient_opaqueMsg_pt h_ = nullptr;
};

// Returns the wire form as bytes of its own, so callers need not deal with the datablock reference
// that the encoder hands out. It uses EXPECT because gtest's fatal checks need a function
// returning void; a failed encode thus marks the test as failed and yields an empty result.
Bytes encoded(korClient_opaqueMsg_pt h)
{
  korClient_bufInfo_t info;
  korClient_opaqueDatablock_pt db = nullptr;
  EXPECT_EQ(KORCLIENT_OK, korClient_msg_encodeToKWP(h, &info, &db));
  // Without a block, info was possibly never filled in, so it must not be read.
  if (db == nullptr) return {};
  const uint8_t *p = static_cast<const uint8_t *>(info.buf_p);
  // The copy has to come before the free: info points into the block, and the reference in db is
  // what keeps that block alive here.
  Bytes out(p, p + info.bufSize);
  korClient_datablock_free(&db);
  return out;
}

std::string stringField(korClient_returnCode_t (*get)(korClient_opaqueMsg_pt, const char **), korClient_opaqueMsg_pt h)
{
  const char *s = nullptr;
  if (get(h, &s) != KORCLIENT_OK || s == nullptr) return "<none>";
  return s;
}

// Tests take this number before and after a call that must fail; an equal count shows that no
// message was left allocated on the error path.
uint64_t numAllocMsg()
{
  return korClient_msg_getMsgPoolStats()->numAllocMsg;
}

// Fills one message through the public setters, sends it through encode and decode, and reads each
// value back through the getters. The final comparison encodes both messages again, which also
// covers anything that the decoder kept but no getter above reads.
TEST_F(KwpMsg, ARoundTripKeepsEveryFieldPropertiesAMapPayloadAndTheTraceContexts)
{
  OwnedMsg m;
  korClient_opaqueMsg_pt h = m.h();
  korClient_destination_t topic = {KORCLIENT_TOPIC_DESTINATION, "rt/topic"};
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setDestination(h, &topic, sizeof(topic)));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setUserData(h, "ud", 2));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setXml(h, "<x/>", 4));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setClassOfService(h, 1));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setDeliverToOne(h, 1));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setDMQEligible(h, 1));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setElidingEligible(h, 1));
  // A priority above 127 shows that the wire byte is read as unsigned: taken as a signed byte, 200
  // would come back as -56.
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setPriority(h, 200));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setTimeToLive(h, 60000));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setAsReplyMsg(h, 1));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setApplicationMessageId(h, "id-1"));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setCorrelationId(h, "corr"));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setSenderId(h, "me"));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setApplicationMsgType(h, "type"));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setSequenceNumber(h, 99));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setSenderTimestamp(h, 1234));
  korClient_destination_t replyTo = {KORCLIENT_TOPIC_DESTINATION, "reply/here"};
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setReplyTo(h, &replyTo, sizeof(replyTo)));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setHttpContentType(h, "text/plain"));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setHttpContentEncoding(h, "identity"));
  // One variable serves both maps in turn, and again for reading them back. Each map is closed
  // before the variable is used for the next one and before the message is encoded.
  korClient_opaqueContainer_pt map = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_createUserPropertyMap(h, &map, 100));
  // The value comes before the name in the add calls: this stores "v" under the name "k", which is
  // how it is looked up further down.
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addString(map, "v", "k"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt32(map, 5, "n"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&map));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_createBinaryAttachmentMap(h, &map, 100));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt32(map, 1, "a"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addString(map, "two", "s"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&map));
  // The two ids are mirror images and differ at every position, so a decoder that swapped the
  // transport and creation contexts, or filled both from one of them, would fail the comparisons.
  const uint8_t transportId[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const uint8_t creationId[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_setTraceIdByte(h, TRANSPORT_CONTEXT, transportId, 16));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_setTraceState(h, TRANSPORT_CONTEXT, "vendor=1"));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_setTraceIdByte(h, CREATION_CONTEXT, creationId, 16));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_setBaggage(h, "b=1"));

  // The encoded bytes are a temporary that dies at the end of this statement; everything read from
  // r below comes from the decoded message's own storage.
  Decoded d(encoded(h));
  ASSERT_EQ(KORCLIENT_OK, d.rc()) << lastErrorText();
  korClient_opaqueMsg_pt r = d.h();
  korClient_destination_t dest;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getDestination(r, &dest, sizeof(dest)));
  EXPECT_EQ(KORCLIENT_TOPIC_DESTINATION, dest.destType);
  EXPECT_STREQ("rt/topic", dest.dest);
  void *p = nullptr;
  korClient_uint32_t n = 0;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getUserDataPtr(r, &p, &n));
  // The data comes back as pointer and length, so the string is built from exactly n bytes and
  // does not depend on a terminating zero.
  EXPECT_EQ("ud", std::string((const char *)p, n));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getXmlPtr(r, &p, &n));
  EXPECT_EQ("<x/>", std::string((const char *)p, n));
  korClient_uint32_t cos = 0;
  korClient_int32_t prio = 0;
  korClient_int64_t v = 0;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getClassOfService(r, &cos));
  EXPECT_EQ(1u, cos);
  EXPECT_TRUE(korClient_msg_isDeliverToOne(r));
  EXPECT_TRUE(korClient_msg_isDMQEligible(r));
  EXPECT_TRUE(korClient_msg_isElidingEligible(r));
  EXPECT_TRUE(korClient_msg_isReplyMsg(r));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getPriority(r, &prio));
  EXPECT_EQ(200, prio);
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getTimeToLive(r, &v));
  EXPECT_EQ(60000, v);
  EXPECT_EQ("id-1", stringField(korClient_msg_getApplicationMessageId, r));
  EXPECT_EQ("corr", stringField(korClient_msg_getCorrelationId, r));
  EXPECT_EQ("me", stringField(korClient_msg_getSenderId, r));
  EXPECT_EQ("type", stringField(korClient_msg_getApplicationMsgType, r));
  EXPECT_EQ("text/plain", stringField(korClient_msg_getHttpContentType, r));
  EXPECT_EQ("identity", stringField(korClient_msg_getHttpContentEncoding, r));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getSequenceNumber(r, &v));
  EXPECT_EQ(99, v);
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getSenderTimestamp(r, &v));
  EXPECT_EQ(1234, v);
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getReplyTo(r, &dest, sizeof(dest)));
  EXPECT_STREQ("reply/here", dest.dest);
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getUserPropertyMap(r, &map));
  const char *s = nullptr;
  korClient_int32_t i32 = 0;
  ASSERT_EQ(KORCLIENT_OK, korClient_container_getStringPtr(map, &s, "k"));
  EXPECT_STREQ("v", s);
  ASSERT_EQ(KORCLIENT_OK, korClient_container_getInt32(map, &i32, "n"));
  EXPECT_EQ(5, i32);
  korClient_container_closeMapStream(&map);
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getBinaryAttachmentMap(r, &map));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_getInt32(map, &i32, "a"));
  EXPECT_EQ(1, i32);
  ASSERT_EQ(KORCLIENT_OK, korClient_container_getStringPtr(map, &s, "s"));
  EXPECT_STREQ("two", s);
  korClient_container_closeMapStream(&map);
  uint8_t id[16];
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_getTraceIdByte(r, TRANSPORT_CONTEXT, id, sizeof(id)));
  EXPECT_EQ(0, memcmp(id, transportId, 16));
  size_t stateLen = 0;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_getTraceStatePtr(r, TRANSPORT_CONTEXT, &s, &stateLen));
  EXPECT_EQ("vendor=1", std::string(s, stateLen));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_getTraceIdByte(r, CREATION_CONTEXT, id, sizeof(id)));
  EXPECT_EQ(0, memcmp(id, creationId, 16));
  // Baggage is copied into the caller's buffer as a terminated string, unlike the trace state
  // above, which comes back as pointer and length.
  char baggage[16];
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_tracing_getBaggage(r, baggage, sizeof(baggage)));
  EXPECT_STREQ("b=1", baggage);

  /* the decoded message encodes to the same bytes */
  EXPECT_EQ(hexOf(encoded(h)), hexOf(encoded(r)));
}

// Follows one encoding through its life: two calls without a change share a block, a setter makes
// the next call build a new one, and the references handed out keep the first block readable. The
// second half covers the argument rules and a failed encode.
TEST_F(KwpMsg, TheEncodingIsKeptUntilTheMessageChanges)
{
  OwnedMsg m;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setTopicPtr(m.h(), "a/b"));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setBinaryAttachment(m.h(), "hello", 5));
  korClient_bufInfo_t a, b;
  korClient_opaqueDatablock_pt dba = nullptr, dbb = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_encodeToKWP(m.h(), &a, &dba));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_encodeToKWP(m.h(), &b, &dbb));
  // Equal handles and equal addresses prove that the second call reused the first result instead
  // of building the same bytes again.
  EXPECT_EQ(dba, dbb);
  EXPECT_EQ(a.buf_p, b.buf_p);
  EXPECT_EQ(3, static_cast<_korClient_datab_pt>(dba)->dbRefCount.load()); /* the message's and two handed out */
  // No priority was set on this message, yet the expected vector carries priority 4: the encoder
  // writes the default explicitly.
  EXPECT_EQ(hexOf(kR10PublishPrio), hexOf(Bytes((uint8_t *)a.buf_p, (uint8_t *)a.buf_p + a.bufSize)));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setUserData(m.h(), "u", 1));
  korClient_opaqueDatablock_pt dbc = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_encodeToKWP(m.h(), &b, &dbc));
  // The comparison means something only because dba is still held. Had it been released, the pool
  // could have handed the same address out again for the new block.
  EXPECT_NE(dba, dbc);
  /* the bytes handed out before stay valid after the change and after the message is gone */
  korClient_msg_free(m.addr());
  // The message has dropped its own reference by now, so dba and dbb alone keep these bytes alive.
  EXPECT_EQ(hexOf(kR10PublishPrio), hexOf(Bytes((uint8_t *)a.buf_p, (uint8_t *)a.buf_p + a.bufSize)));
  // Each successful encode that returned a handle added a reference, so each of the three handles
  // is released, even though the first two name the same block.
  korClient_datablock_free(&dba);
  korClient_datablock_free(&dbb);
  korClient_datablock_free(&dbc);

  OwnedMsg n;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setTopicPtr(n.h(), "a/b"));
  // Passing null for both outputs is allowed: the encoding is then only built and kept in the
  // message, where korClient_msg_getKWPPtr finds it.
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_encodeToKWP(n.h(), nullptr, nullptr));
  korClient_uint8_t *kwp = nullptr;
  korClient_uint32_t len = 0;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getKWPPtr(n.h(), &kwp, &len));
  // Worked out by hand: a 12-byte fixed header, 6 bytes for the topic parameter (98, length 06,
  // "a/b" and a zero) and 3 for the priority (03, length 03, value 4) make 21, or 0x15. With no
  // payload, header length and total length are the same.
  EXPECT_EQ(hexOf(hexBytes("03 8D 00 FF 00 00 00 15 00 00 00 15 98 06 61 2F 62 00 03 03 04")),
            hexOf(Bytes(kwp, kwp + len)));

  // Only one of the two outputs is given here. The caller would get an address without the
  // reference that keeps it valid, so the pair is accepted only both set or both null.
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_encodeToKWP(n.h(), &a, nullptr));
  EXPECT_EQ(KORCLIENT_SUBCODE_PARAM_CONFLICT, lastSubCode());
  EXPECT_NE(std::string::npos, lastErrorText().find("is a NULL pointer in korClient_msg_encodeToKWP"));
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_encodeToKWP(staleMsgHandle(), nullptr, nullptr));
  // The text between these two checks is the handle's value, which varies from run to run, so only
  // the start and the end of the message are compared.
  EXPECT_EQ(0u, lastErrorText().find("Bad msg_p pointer '"));
  EXPECT_NE(std::string::npos, lastErrorText().find("' in korClient_msg_encodeToKWP"));

  /* an encoding that fails leaves the part empty, and the next one starts afresh */
  OwnedMsg q;
  // With an attachment but no destination the encoder has no topic to write. The pointer lookup
  // that follows must report NOT_FOUND and not a half-built encoding.
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setBinaryAttachment(q.h(), "x", 1));
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_encodeToKWP(q.h(), nullptr, nullptr));
  EXPECT_EQ(KORCLIENT_SUBCODE_TOPIC_MISSING, lastSubCode());
  EXPECT_EQ(KORCLIENT_NOT_FOUND, korClient_msg_getKWPPtr(q.h(), &kwp, &len));
}

// Each row is one way in which a buffer is not exactly one plain data message, with the subcode
// and the start of the error text it must give. Null and zero-length arguments are tried after the
// table.
TEST_F(KwpMsg, ADecodeTakesExactlyOnePlainDataMessage)
{
  // This vector is 23 bytes long, which explains the figures in the texts: two of them make 46 and
  // one cut short makes 22.
  const Bytes r9 = kR9Publish;
  // The text is compared as a prefix, so details that the library appends need not be repeated. In
  // the last row the total FF FF FF FF appears as -1 because the error text prints the size as a
  // signed 32-bit number.
  struct Row {
    const char *what;
    Bytes bytes;
    korClient_subCode_t subCode;
    std::string text;
  } rows[] = {
    {"two messages", cat({r9, r9}), KORCLIENT_SUBCODE_INVALID_KWP_MESSAGE,
     "More than one KWP message in buffer of 46 bytes in korClient_msg_decodeFromKwp"},
    {"a truncated message", Bytes(r9.begin(), r9.end() - 1), KORCLIENT_SUBCODE_INVALID_KWP_MESSAGE,
     "Incomplete KWP message in buffer of 22 bytes in korClient_msg_decodeFromKwp"},
    {"bytes left over", cat({r9, hexBytes("03 00 00")}), KORCLIENT_SUBCODE_INVALID_KWP_MESSAGE,
     "3 bytes left over after the KWP message in korClient_msg_decodeFromKwp"},
    {"a keep-alive", kR1KeepAliveV3, KORCLIENT_SUBCODE_INVALID_KWP_MESSAGE,
     "Invalid KWP message for raw kwp transmission on session ''"},
    {"a login", kR3Login, KORCLIENT_SUBCODE_INVALID_KWP_MESSAGE,
     "Invalid KWP message for raw kwp transmission on session ''"},
    {"a response on the data protocol", kR14TooLarge, KORCLIENT_SUBCODE_INVALID_KWP_MESSAGE,
     "Invalid KWP message for raw kwp transmission on session ''"},
    {"unknown content that must be understood",
     hexBytes("03 8D 00 FF 00 00 00 15 00 00 00 15 98 06 61 2F 62 00 85 03 00"), KORCLIENT_SUBCODE_INVALID_KWP_MESSAGE,
     "KWP message with unknown content that must be understood in korClient_msg_decodeFromKwp"},
    {"a bad parameter", hexBytes("03 8D 00 FF 00 00 00 0E 00 00 00 0E 98 01"), KORCLIENT_SUBCODE_PROTOCOL_ERROR,
     "kwpParser: Bad KWP option size of 1 for option 24"},
    {"a bad version", hexBytes("04 8D 00 FF 00 00 00 0C 00 00 00 0C"), KORCLIENT_SUBCODE_PROTOCOL_ERROR,
     "kwpParser: Bad KWP version of 4"},
    {"a total of 4 GiB", hexBytes("03 8D 00 FF 00 00 00 0C FF FF FF FF"), KORCLIENT_SUBCODE_MESSAGE_TOO_LARGE,
     "kwpParser: KWP message size of -1 is too large"},
  };
  const uint64_t before = numAllocMsg();
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    // A non-null start value shows that the decoder itself clears the handle when it fails; with
    // null here, an untouched handle would pass as well.
    korClient_opaqueMsg_pt h = (korClient_opaqueMsg_pt)1;
    korClient_bufInfo_t info = {(void *)r.bytes.data(), (uint32_t)r.bytes.size()};
    EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_decodeFromKwp(&info, &h));
    EXPECT_EQ(nullptr, h);
    EXPECT_EQ(r.subCode, lastSubCode());
    EXPECT_EQ(0u, lastErrorText().find(r.text)) << lastErrorText();
    // The count is compared in every row, so a leak is reported under the row that caused it.
    EXPECT_EQ(before, numAllocMsg());
  }
  korClient_opaqueMsg_pt h = nullptr;
  korClient_bufInfo_t info = {(void *)r9.data(), 0};
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_decodeFromKwp(&info, &h));
  EXPECT_EQ("Zero length KWP buffer in korClient_msg_decodeFromKwp", lastErrorText());
  EXPECT_EQ(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, lastSubCode());
  // A null buffer with a non-zero length, so that it is the pointer and not the zero-length rule
  // that refuses it.
  info = {nullptr, 5};
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_decodeFromKwp(&info, &h));
  EXPECT_EQ("Null KWP pointer in korClient_msg_decodeFromKwp", lastErrorText());
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_decodeFromKwp(nullptr, &h));
  EXPECT_EQ("Null KWP bufinfo pointer in korClient_msg_decodeFromKwp", lastErrorText());
  // info still has its null buffer here, yet the error names the missing handle reference: the
  // output argument is checked before the buffer's contents.
  EXPECT_EQ(KORCLIENT_FAIL, korClient_msg_decodeFromKwp(&info, nullptr));
  EXPECT_EQ("Null reference to msg_p pointer in korClient_msg_decodeFromKwp", lastErrorText());
}

// After a decode, parts of the message can refer to the received bytes. This checks that adding to
// the property map and replacing the attachment leave those bytes alone and that the new entry can
// still be read back.
TEST_F(KwpMsg, ADecodedMessageCopiesWhatItChanges)
{
  OwnedMsg m;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setTopicPtr(m.h(), "a/b"));
  korClient_opaqueContainer_pt map = nullptr;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_createUserPropertyMap(m.h(), &map, 100));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt32(map, 1, "one"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&map));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setBinaryAttachment(m.h(), "payload", 7));
  Decoded d(encoded(m.h()));
  ASSERT_EQ(KORCLIENT_OK, d.rc());
  korClient_uint8_t *kwp = nullptr;
  korClient_uint32_t len = 0;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getKWPPtr(d.h(), &kwp, &len));
  // Keeps a separate copy of the received bytes, while kwp goes on pointing at the message's own
  // block; comparing the two after the changes shows any write into that block.
  const Bytes received(kwp, kwp + len);
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getUserPropertyMap(d.h(), &map));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt32(map, 2, "two"));
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&map));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setBinaryAttachment(d.h(), "other", 5));
  EXPECT_EQ(hexOf(received), hexOf(Bytes(kwp, kwp + len)));
  korClient_int32_t v = 0;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_getUserPropertyMap(d.h(), &map));
  // The entry is read through a freshly opened map, so it must have been stored in the message and
  // not just in the stream that was closed.
  ASSERT_EQ(KORCLIENT_OK, korClient_container_getInt32(map, &v, "two"));
  EXPECT_EQ(2, v);
  korClient_container_closeMapStream(&map);
}

/* ---- sending ---- */

/* The messages a session wrote, decoded. */
std::vector<Bytes> frames(const Bytes &written)
{
  std::vector<Bytes> out;
  size_t at = 0;
  // The loop runs only while a whole 12-byte header remains, because the total length sits in
  // bytes 8 to 11. Two messages of 23 bytes move the position from 0 to 23 to 46. It suits the
  // version-3 header layout that the tests send.
  while (at + 12 <= written.size()) {
    // Each byte is widened to uint32_t before the shift. It would otherwise be promoted to int,
    // and a top byte of 0x80 or more shifted by 24 does not fit there.
    uint32_t total = ((uint32_t)written[at + 8] << 24) | ((uint32_t)written[at + 9] << 16) |
                     ((uint32_t)written[at + 10] << 8) | written[at + 11];
    // A total below 12 could stop the position from advancing, and one beyond the end would read
    // past the buffer. Both end the loop early, and the check after it then reports the bytes not
    // consumed.
    if (total < 12 || at + total > written.size()) break;
    out.emplace_back(written.begin() + at, written.begin() + at + total);
    at += total;
  }
  EXPECT_EQ(at, written.size());
  return out;
}

/* An integer header field of a sent message, -1 when it cannot be read. */
int64_t intField(const Bytes &frame, korClient_returnCode_t (*get)(korClient_opaqueMsg_pt, korClient_int64_t *))
{
  // The result is -1 both for a frame that does not decode and for a field that is absent, so the
  // helper suits only fields whose expected value is not -1.
  Decoded d(frame);
  korClient_int64_t v = -1;
  if (d.rc() != KORCLIENT_OK || get(d.h(), &v) != KORCLIENT_OK) return -1;
  return v;
}

// Sends one message twice with the generated fields switched on. The second send must make new
// values and not mistake those left by the first for the application's own; a sender id that the
// application did set must survive.
TEST_F(KwpMsg, SendingGeneratesTheSessionsFieldsAfreshEachTime)
{
  TestSession s;
  _korClient_session_sendAutoGen_t &gen = s.rec()->shared_p->sessionProps.sendAutoGen;
  gen = {true, true, true, true};
  OwnedMsg m;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setTopicPtr(m.h(), "a/b"));
  // The clock is read in microseconds and cut to milliseconds on both sides of the sends, so every
  // generated timestamp has to lie between the two readings, both ends included.
  const int64_t before = (int64_t)(_korClient_getTimeInUs() / 1000);
  ASSERT_EQ(KORCLIENT_OK, korClient_session_sendMsg(s.h(), m.h()));
  ASSERT_EQ(KORCLIENT_OK, korClient_session_sendMsg(s.h(), m.h()));
  const int64_t after = (int64_t)(_korClient_getTimeInUs() / 1000);
  const uint32_t marks =
    _KORCLIENT_MSG_IFLAG_GEN_SENDER_ID | _KORCLIENT_MSG_IFLAG_GEN_SEQ_NUM | _KORCLIENT_MSG_IFLAG_GEN_SENDER_TS;
  // The mask covers the three generated marks and their three application-set counterparts.
  // Equality with marks alone therefore demands that the first three are set and the others are
  // clear, which is what lets a later send generate the fields again.
  EXPECT_EQ(marks, m.rec()->internalFlags & (marks | _KORCLIENT_MSG_IFLAG_SENDER_ID | _KORCLIENT_MSG_IFLAG_SEQ_NUM |
                                             _KORCLIENT_MSG_IFLAG_SENDER_TS));
  std::vector<Bytes> sent = frames(s.layer().written());
  ASSERT_EQ(2u, sent.size());
  for (size_t i = 0; i < sent.size(); i++) {
    // Numbering starts at 1, so the frame at index 0 carries 1 and the one at index 1 carries 2.
    EXPECT_EQ((int64_t)i + 1, intField(sent[i], korClient_msg_getSequenceNumber));
    const int64_t ts = intField(sent[i], korClient_msg_getSenderTimestamp);
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);
    Decoded d(sent[i]);
    EXPECT_EQ("client1", stringField(korClient_msg_getSenderId, d.h()));
  }
  // The counter holds the next number to use: after sending 1 and 2 it stands at 3.
  EXPECT_EQ(3u, s.rec()->directSendSeqNum);
  EXPECT_EQ(2u, s.rec()->txStats[KORCLIENT_STATS_TX_DIRECT_MSGS]);

  /* a sender id of the application's own is kept */
  OwnedMsg own;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setTopicPtr(own.h(), "a/b"));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setSenderId(own.h(), "mine"));
  ASSERT_EQ(KORCLIENT_OK, korClient_session_sendMsg(s.h(), own.h()));
  // The scripted layer keeps everything written so far, so the third message is at index 2 behind
  // the two earlier ones.
  sent = frames(s.layer().written());
  ASSERT_EQ(3u, sent.size());
  Decoded d(sent[2]);
  EXPECT_EQ("mine", stringField(korClient_msg_getSenderId, d.h()));
}

// The number changes with every send while the expiration stays the same, so writing the one must
// not displace or overwrite the other.
TEST_F(KwpMsg, TheSequenceNumberAndTheExpirationBothReachTheWire)
{
  TestSession s;
  s.rec()->shared_p->sessionProps.sendAutoGen = {true, false, false, true};
  OwnedMsg m;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setTopicPtr(m.h(), "a/b"));
  // The value needs more than 32 bits, so a truncated field would show up in the comparison.
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setExpiration(m.h(), 4102444800000));
  for (int i = 0; i < 3; i++) ASSERT_EQ(KORCLIENT_OK, korClient_session_sendMsg(s.h(), m.h()));
  std::vector<Bytes> sent = frames(s.layer().written());
  ASSERT_EQ(3u, sent.size());
  for (size_t i = 0; i < sent.size(); i++) {
    EXPECT_EQ((int64_t)i + 1, intField(sent[i], korClient_msg_getSequenceNumber));
    EXPECT_EQ(4102444800000, intField(sent[i], korClient_msg_getExpiration));
  }
}

// Runs the same send with expiration calculation on and off. With it on, the message record
// receives the send time plus the time-to-live; with it off, the record stays at 0. The
// time-to-live itself reaches the wire in both cases.
TEST_F(KwpMsg, ATimeToLiveSetsTheExpirationAsTheSessionSays)
{
  for (bool calculate : {true, false}) {
    TestSession s;
    s.rec()->shared_p->sessionProps.calculateExpiration = calculate;
    OwnedMsg m;
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_setTopicPtr(m.h(), "a/b"));
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_setTimeToLive(m.h(), 5000));
    const int64_t before = (int64_t)(_korClient_getTimeInUs() / 1000);
    ASSERT_EQ(KORCLIENT_OK, korClient_session_sendMsg(s.h(), m.h()));
    const int64_t after = (int64_t)(_korClient_getTimeInUs() / 1000);
    if (calculate) {
      // The expiration is the clock at the send plus 5000 ms, and the send lies between the two
      // readings, so the result must lie between both readings shifted by 5000.
      EXPECT_GE(m.rec()->expirationTime, before + 5000);
      EXPECT_LE(m.rec()->expirationTime, after + 5000);
    } else {
      EXPECT_EQ(0, m.rec()->expirationTime);
    }
    // at() throws if nothing was written, where operator[] on an empty vector would be undefined.
    // The frame is a temporary, but it lives until the constructor has decoded it.
    Decoded d(frames(s.layer().written()).at(0));
    korClient_int64_t ttl = 0;
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_getTimeToLive(d.h(), &ttl));
    EXPECT_EQ(5000, ttl);
  }
}

// A persistent message needs a publisher. First there is none, then there is one that is not
// established; each refusal has its own return code and subcode, and neither may leave a message
// allocated or a byte written.
TEST_F(KwpMsg, AGuaranteedSendThatIsRefusedLeavesNoCopy)
{
  TestSession s;
  s.rec()->shared_p->sessionProps.sendAutoGen = {true, false, false, true};
  OwnedMsg m;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setTopicPtr(m.h(), "a/b"));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setDeliveryMode(m.h(), KORCLIENT_DELIVERY_MODE_PERSISTENT));
  const uint64_t before = numAllocMsg();
  EXPECT_EQ(KORCLIENT_FAIL, korClient_session_sendMsg(s.h(), m.h()));
  EXPECT_EQ(KORCLIENT_SUBCODE_PUBLISHER_NOT_CREATED, lastSubCode());
  EXPECT_EQ(before, numAllocMsg());
  _korClient_assuredPublisher_t pub;
  // A zeroed record stands for a publisher that exists but has not been established; only the link
  // back to the session is filled in.
  memset(&pub, 0, sizeof(pub));
  pub.session_p = s.rec();
  s.rec()->relPubFsm_p = &pub;
  EXPECT_EQ(KORCLIENT_NOT_READY, korClient_session_sendMsg(s.h(), m.h()));
  EXPECT_EQ(KORCLIENT_SUBCODE_PUBLISHER_NOT_ESTABLISHED, lastSubCode());
  EXPECT_EQ(before, numAllocMsg());
  EXPECT_TRUE(s.layer().written().empty());
  // pub is destroyed before s, so the session must not keep its address. The checks since the
  // pointer was set are all EXPECT, which do not return, so this line is always reached.
  s.rec()->relPubFsm_p = nullptr;
}

// Takes one message through the outcomes of a send in turn: dropped on request, partly taken by
// the transport, refused because the buffer is full, and accepted again. Bad arguments follow at
// the end.
TEST_F(KwpMsg, ASendReportsWhatTheTransportDid)
{
  TestSession s;
  OwnedMsg m;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setTopicPtr(m.h(), "a/b"));
  // The mark works once. The same message is sent again below without clearing it, and that send
  // does leave bytes behind.
  ASSERT_EQ(KORCLIENT_OK, __korClient_msg_setDropThisMessage(m.h(), 1));
  EXPECT_EQ(KORCLIENT_OK, korClient_session_sendMsg(s.h(), m.h()));
  EXPECT_TRUE(s.layer().written().empty());
  /* what the transport does not take is kept for the next write event, and counted */
  s.layer().setWriteMode(ScriptedLayer::WriteMode::Part);
  // A partial write still counts as success for the caller, since the rest is held in the
  // connection's buffer.
  EXPECT_EQ(KORCLIENT_OK, korClient_session_sendMsg(s.h(), m.h()));
  const uint32_t kept = s.conn()->txData.bytesInBuf;
  EXPECT_GT(kept, 0u);
  EXPECT_EQ(1u, s.rec()->txStats[KORCLIENT_STATS_TX_SOCKET_FULL]);
  /* a full buffer refuses a non-blocking send */
  s.rec()->shared_p->sessionProps.sendBlocking = false;
  // One byte of room is left above what is already held, so the next message cannot fit. With
  // blocking off, the send has to return at once.
  s.rec()->shared_p->sessionProps.txBufferSize = (int)kept + 1;
  EXPECT_EQ(KORCLIENT_WOULD_BLOCK, korClient_session_sendMsg(s.h(), m.h()));
  EXPECT_EQ(1u, s.rec()->txStats[KORCLIENT_STATS_TX_WOULD_BLOCK]);
  // An unchanged count shows that the refused message was not queued even in part, which would
  // have broken the stream.
  EXPECT_EQ(kept, s.conn()->txData.bytesInBuf);
  s.layer().setWriteMode(ScriptedLayer::WriteMode::All);
  // Discards the rest of a message whose start was already written, so the bytes in the layer no
  // longer split into whole messages. Nothing below reads them.
  _korClient_freeTxBufferedData(&s.conn()->txData);
  EXPECT_EQ(KORCLIENT_OK, korClient_session_sendMsg(s.h(), m.h()));

  OwnedMsg noTopic;
  EXPECT_EQ(KORCLIENT_FAIL, korClient_session_sendMsg(s.h(), noTopic.h()));
  EXPECT_EQ(KORCLIENT_SUBCODE_TOPIC_MISSING, lastSubCode());
  EXPECT_EQ(KORCLIENT_FAIL, korClient_session_sendMsg(s.h(), staleMsgHandle()));
  EXPECT_EQ(0u, lastErrorText().find("Bad msg_p pointer '"));
  EXPECT_NE(std::string::npos, lastErrorText().find("' in korClient_session_sendMsg"));
  // A live handle of the wrong kind: the check must tell a message handle from a session handle
  // and not just look for a valid one.
  EXPECT_EQ(KORCLIENT_FAIL, korClient_session_sendMsg((korClient_opaqueSession_pt)m.h(), m.h()));
  EXPECT_EQ(0u, lastErrorText().find("Bad session pointer '"));
  EXPECT_NE(std::string::npos, lastErrorText().find("' in korClient_session_sendMsg"));
}

} /* namespace */

namespace {

/* The frames of a capture file, each without its 14-byte Ethernet header. */
std::vector<Bytes> capturedFrames(const std::string &path)
{
  std::vector<Bytes> out;
  FILE *f = fopen(path.c_str(), "rb");
  // A file that cannot be opened gives an empty list, which the caller's check on the number of
  // frames turns into a failure.
  if (f == nullptr) return out;
  Bytes all;
  uint8_t buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) all.insert(all.end(), buf, buf + n);
  fclose(f);
  // The pcap format starts with a 24-byte file header, and each record has a 16-byte header of its
  // own. For a 23-byte message with its 14-byte Ethernet header the record length is 37, so the
  // first message lies at bytes 54 to 76 and the next record starts at 77.
  for (size_t off = 24; off + 16 <= all.size();) {
    uint32_t incl;
    // The captured length is the third 32-bit field of the record header. It is copied out because
    // records need not be aligned, and it is read in the machine's own byte order, as the file was
    // written on the same machine.
    memcpy(&incl, &all[off + 8], 4);
    // A record cut off by the end of the file ends the walk, and so does one shorter than its
    // Ethernet header, for which the range below would run backwards.
    if (off + 16 + incl > all.size() || incl < 14) break;
    out.emplace_back(all.begin() + off + 16 + 14, all.begin() + off + 16 + incl);
    off += 16 + incl;
  }
  return out;
}

// Checks that one capture holds both directions in the order in which they happened, with the
// bytes exactly as they were on the connection.
TEST_F(KwpMsg, ACaptureRecordsWhatIsReceivedAndSent)
{
  const std::string path = std::string(KOR_TEST_BINARY_DIR) + "/kwp_capture.pcap";
  TestSession s;
  s.startParser();
  OwnedMsg m;
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setTopicPtr(m.h(), "a/b"));
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_setBinaryAttachment(m.h(), "hello", 5));
  // Only the first two bytes differ from the publish vector, so a capture taken after the parser
  // had normalised the header would not match.
  const Bytes delivered = cat({hexBytes("83 90"), Bytes(kR9Publish.begin() + 2, kR9Publish.end())});
  ASSERT_EQ(KORCLIENT_OK, korClient_startPcap(path.c_str(), 1 << 16, KORCLIENT_PCAP_DISCARD, 0));
  ASSERT_EQ(KORCLIENT_OK, s.feed(delivered));
  ASSERT_EQ(KORCLIENT_OK, korClient_session_sendMsg(s.h(), m.h()));
  // The capture is stopped before the file is read, so that both records are complete on disk.
  korClient_stopPcap();
  std::vector<Bytes> frames = capturedFrames(path);
  ASSERT_EQ(2u, frames.size());
  EXPECT_EQ(hexOf(delivered), hexOf(frames[0])); /* as it arrived, the router's discard bit included */
  EXPECT_EQ(hexOf(kR10PublishPrio), hexOf(frames[1]));
  remove(path.c_str());
}

} /* namespace */
