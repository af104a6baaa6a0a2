/*
 * The KWP stream parser: a table of messages worked out by hand (with every vector of the
 * simulated router's codec for these forms), each decoded and, for the forms the library
 * writes, encoded again byte for byte; the same stream cut at every offset; malformed messages
 * refused without a byte outside them read; fatal headers; sizes above the session's limit and
 * above what a block can hold; the receive block's reference counts when the callback keeps
 * every message, some or none.
 */
#include <gtest/gtest.h>

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <string>
#include <vector>

#include "_korClientPubFlow.h"
#include "kwp_test_util.h"
#include "kwp_vectors.h"

using namespace kwpv;

namespace {

/* Receive blocks start at 1024 bytes (768 usable), so that a message of a few hundred bytes
 * already makes the parser replace its block. Protocol errors are logged to a capture. */
const char *kSmallBlocks[] = {"GLOBAL_DBQUANTA_SIZE_0", "1024", nullptr};
// Block-boundary tests derive their sizes from this constant, so they follow the parser's reserve
// at the end of the block if it changes. With the 256 bytes reserved now it comes to 768.
constexpr uint32_t kUsable = 1024 - _KORCLIENT_PARSE_BLOCK_TAIL;

// Every test starts with a fresh library configured for small receive blocks. A failed start stops
// the test in SetUp, before any parser exists.
class KwpParser : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(KORCLIENT_OK, lib_.rc()); }
  // Built before log_ and destroyed after it. The block-size setting has to be given here because
  // it applies when the library starts.
  LibraryScope lib_{KORCLIENT_LOG_NOTICE, kSmallBlocks};
  LogCapture log_;
};

/* One message form: its bytes and what the parser must make of it. */
struct Row {
  const char *what;
  Bytes bytes;
  uint32_t protocol;
  std::string expect; /* substrings of describeMessage, blank-separated */
  // Says how the row is checked in the other direction. No means that it is only read, Bytes
  // writes it from its parts alone, WithRecord also hands the encoder the message record and keeps
  // the transport trace part, and Response rebuilds it from its code and text.
  enum class Again { No, Bytes, WithRecord, Response } again;
  // Filled in only where the library writes a different form from the one it read, such as a
  // delivered message that goes out again as a publish.
  Bytes encoded; /* what the encoder writes again (empty: the row's bytes) */
};

// Builds a new table at each call. The names double as keys: FieldsOutsideTheTextAreDecoded looks
// four rows up by their what text, so renaming one of those has to be done in both places.
std::vector<Row> rows()
{
  // In the attachment-length row, 12 header bytes, 4 for the topic and 3 for 0C 03 02 make a
  // header of 19, and the total is 24. Of the 5 payload bytes the last 2 are the attachment (6162)
  // and the 3 before them are p4 (3c783e). In the padding rows the FF bytes still belong to the
  // header but are no longer read as parameters, and the payload starts after them at 7A.
  return {
    {"R9 direct publish", kR9Publish, 13, "flags=00000000 prio=-1 p0=68656c6c6f p1=612f62", Row::Again::Bytes, {}},
    {"R10 with priority", kR10PublishPrio, 13, "prio=4 p0=68656c6c6f p1=612f62", Row::Again::WithRecord, {}},
    {"R13 guaranteed to a queue",
     kR13GdPublish,
     13,
     "flags=08200010 iflags=00002060 id=1 p0=78 p1=235032502f5155452f7131",
     Row::Again::Bytes,
     {}},
    {"R35 reply with a header map",
     kR35PublishReply,
     13,
     "flags=04000000 prio=4 p0=6869 p1=612f62 p8=01000000242f",
     Row::Again::WithRecord,
     {}},
    {"W28 cache answer, delivered form", kW28CacheAnswer, 16, "flags=04000000 p1=235032502f763a72312f63312f5f p8=01",
     Row::Again::Bytes, cat({hexBytes("03 8D"), Bytes(kW28CacheAnswer.begin() + 2, kW28CacheAnswer.end())})},
    {"W28 embedded message", kW28Embedded, 16, "p0=6d31 p1=612f62", Row::Again::Bytes,
     cat({hexBytes("03 8D"), Bytes(kW28Embedded.begin() + 2, kW28Embedded.end())})},
    {"R14 too-large response", kR14TooLarge, 13, "resp=400:Document Is Too Large", Row::Again::Response, {}},
    {"W10 rejection", kW10Reject403, 13, "resp=403:Publish ACL Denied", Row::Again::Response, {}},
    {"W1 keep-alive response", kW1KeepAliveResp, 11, "resp=200:OK", Row::Again::Response, {}},
    {"R1 keep-alive v3", kR1KeepAliveV3, 11, "flags=00000000", Row::Again::No, {}},
    {"R2 keep-alive v2", kR2KeepAliveV2, 11, "flags=00000000", Row::Again::No, {}},
    {"R11 content summary", kSummaryMsg, 13, "p0=616263 p1=612f62 p4=000102", Row::Again::Bytes, {}},
    {"R12 trace context", kTraceMsg, 13, "prio=4 p1=612f62 p12=000102030405", Row::Again::WithRecord, {}},
    {"R4 Kerberos stream, 4-byte form",
     cat({hexBytes("03 8C 00 01 00 00 00 1A 00 00 00 1A"), kR4KrbStream}),
     12,
     "flags=00000000",
     Row::Again::No,
     {}},
    {"W6 Kerberos reply",
     cat({hexBytes("03 8C 00 01 00 00 00 16 00 00 00 16"), kW6KrbReply}),
     12,
     "flags=00000000",
     Row::Again::No,
     {}},
    {"version 2 with a correlation tag",
     hexBytes("02 8F 00 03 01 00 00 0C 23 00 00 05"),
     15,
     "tag=5",
     Row::Again::No,
     {}},
    {"delivered form with the router's discard bit",
     cat({hexBytes("83 90"), Bytes(kR9Publish.begin() + 2, kR9Publish.end())}), 16,
     "flags=20000000 p0=68656c6c6f p1=612f62 p9=03", Row::Again::Bytes, kR9Publish},
    {"header bits, priority, time-to-live, user data, reply meta",
     kFieldsMsg,
     13,
     "flags=04000342 prio=7 ttl=5000 p0=6869 p1=74 p3=aabb p8=0100000",
     Row::Again::WithRecord,
     {}},
    {"guaranteed fields", kGdFieldsMsg, 13, "flags=18600020 iflags=00006060 id=5 p1=74", Row::Again::No, {}},
    {"attachment-length parameter",
     hexBytes("03 8D 00 FF 00 00 00 13 00 00 00 18 98 04 74 00 0C 03 02 3C 78 3E 61 62"),
     13,
     "p0=6162 p1=74 p4=3c783e",
     Row::Again::No,
     {}},
    {"summary naming an empty meta block",
     hexBytes("03 8D 00 FF 00 00 00 14 00 00 00 14 98 04 74 00 96 04 42 00"),
     13,
     "p1=74 p9=038d !p0= !p4= !p8=",
     Row::Again::No,
     {}},
    {"ack immediately with stray length bits",
     hexBytes("03 8D 00 FF 00 00 00 14 00 00 00 14 98 04 74 00 2F 03 03 05"),
     13,
     "flags=00000400 prio=5",
     Row::Again::No,
     {}},
    {"padding 00 ends the parameters",
     hexBytes("03 8D 00 FF 00 00 00 14 00 00 00 15 98 04 74 00 00 FF FF FF 7A"),
     13,
     "p0=7a p1=74",
     Row::Again::No,
     {}},
    {"padding C0 ends the parameters",
     hexBytes("03 8D 00 FF 00 00 00 14 00 00 00 15 98 04 74 00 C0 FF FF FF 7A"),
     13,
     "p0=7a p1=74",
     Row::Again::No,
     {}},
    {"4-byte lengths: a topic, an empty unknown parameter",
     hexBytes("03 8D 00 FF 00 00 00 1C 00 00 00 1C 98 00 00 00 00 0A 61 2F 62 00 05 00 00 00 00 06"),
     13,
     "p1=612f62",
     Row::Again::No,
     {}},
    {"unknown parameters of codes 0 and 3 are skipped",
     hexBytes("03 8D 00 FF 00 00 00 16 00 00 00 16 98 04 74 00 05 03 00 C5 03 00"),
     13,
     "p1=74",
     Row::Again::No,
     {}},
    {"unknown element without must-understand, length code 7",
     hexBytes("03 8D 00 FF 00 00 00 18 00 00 00 18 98 04 74 00 1F 04 00 63 1F 04 70 00"),
     13,
     "p1=74",
     Row::Again::No,
     {}},
    {"known extended elements",
     hexBytes("03 8D 00 FF 00 00 00 36 00 00 00 36 98 04 74 00 1F 26 30 2E 00 00 00 02 40 29 00 00 00 00 00 00 00 09"
              "40 2C 00 00 00 00 00 00 00 0A 40 2D 00 00 00 00 00 00 00 0B"),
     13,
     "flags=00080000 iflags=01000000",
     Row::Again::No,
     {}},
    {"topic sequence number",
     hexBytes("03 8D 01 FF 00 00 00 1A 00 00 00 1A 98 04 74 00 1E 0A 00 00 00 00 00 00 00 2A"),
     13,
     "flags=00100000",
     Row::Again::No,
     {}},
    {"response text cut to 249 bytes",
     cat({hexBytes("03 8C 00 01 00 00 01 42 00 00 01 42 08 00 00 00 01 36 00 00 00 C8"), Bytes(300, 'x')}),
     12,
     "resp=200:" + std::string(249, 'x'),
     Row::Again::No,
     {}},
  };
}

// Every token must occur somewhere in s, in no particular order; one with a leading '!' must not
// occur. A token is a plain substring, so a value may be given by its first digits only, as in
// p8=0100000.
bool containsAll(const std::string &s, const std::string &expect)
{
  size_t pos = 0;
  while (pos < expect.size()) {
    size_t end = expect.find(' ', pos);
    if (end == std::string::npos) end = expect.size();
    const std::string token = expect.substr(pos, end - pos);
    const bool absent = token[0] == '!';
    // Compares "not found" with "should be absent" and fails when they differ. For "!p0=" both are
    // true when the text has no p0, so the token passes; for "p1=74" both are false when it is
    // there.
    if ((s.find(absent ? token.substr(1) : token) == std::string::npos) != absent) return false;
    pos = end + 1;
  }
  return true;
}

/* Encodes a decoded message's parts again as the library writes them. */
Bytes encodeAgain(_korClient_session_pt session_p, _korClient_msg_pt m, bool withRecord)
{
  // Works on a copy of the part table, because the changes below must not reach the message that
  // the parser still uses.
  korClient_bufInfo_t parts[_KORCLIENT_BUFINFO_NUM_PARTS];
  memcpy(parts, m->bufInfo_a, sizeof(parts));
  // The received message as a whole is one of the parts. It is blanked so that the encoder has to
  // build the output from the separate pieces, as otherwise the comparison would prove little.
  memset(&parts[_KORCLIENT_BUFINFO_KWP_PART], 0, sizeof(parts[0]));
  // A length of 0 makes this call do nothing when the record is used, so the trace part survives
  // in that case only.
  memset(&parts[_KORCLIENT_BUFINFO_TRANSPORT_TRACE_PART], 0, withRecord ? 0 : sizeof(parts[0]));
  /* a topic under the queue prefix goes out as the queue name it was */
  const std::string topic((const char *)parts[1].buf_p, parts[1].bufSize);
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  if (topic.rfind("#P2P/QUE/", 0) == 0) {
    // The prefix is 9 characters long: "#P2P/QUE/q1" has 11 and leaves the queue name "q1" of
    // length 2. The topic part is emptied so that the message names one destination and not two.
    parts[KORCLIENT_BUFINFO_QUEUENAME_PART] = {(char *)parts[1].buf_p + 9, parts[1].bufSize - 9};
    parts[1] = {nullptr, 0};
  }
  _korClient_assuredPublisher_t pub;
  // The encoder takes a publisher record for the guaranteed form. A zeroed one with just the ids
  // and priority filled in is enough, and -1 is also what the parser reports for a message that
  // carries no priority.
  memset(&pub, 0, sizeof(pub));
  pub.flowId = 0x10;
  pub.adPublisherId = 0x20;
  pub.priority = -1;
  uint8_t hdr[_KORCLIENT_KWP_MAX_DATA_HDR_SIZE];
  uint8_t *cur = hdr;
  _korClient_ioVector_t v[_KORCLIENT_KWP_MAX_DATA_VECTORS];
  uint32_t count = 0, total = 0;
  // The encoder returns a list of pieces instead of one buffer. They may lie in hdr or in the
  // message's own parts, so they are joined before this function returns.
  EXPECT_EQ(KORCLIENT_OK,
            _korClient_createMsgForPublish(session_p, parts, _KORCLIENT_BUFINFO_NUM_PARTS, m->msgInfo.flags,
                                           m->msgInfo.msgId, withRecord ? m : nullptr, v, &count, &cur, &total, &pub));
  Bytes out;
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t *p = static_cast<const uint8_t *>(v[i].base_p);
    out.insert(out.end(), p, p + v[i].len);
  }
  // The total goes into the message header separately from the pieces, so it is checked against
  // the bytes actually gathered.
  EXPECT_EQ(total, out.size());
  return out;
}

// Feeds each row to a parser of its own and compares the description of the result with the row.
// Where the library can write the form, the message is encoded again inside the callback and must
// match the row's bytes, or the form given for writing.
TEST_F(KwpParser, EachMessageFormIsReadAndWrittenAgainByteForByte)
{
  for (const Row &row : rows()) {
    SCOPED_TRACE(row.what);
    TestSession s;
    s.rec()->rtrCapabilities.variableLengthExendedParam = true;
    s.rec()->rtrCapabilities.perTopicSequenceNumber = true;
    s.startParser();
    Bytes again;
    // The encoding is done while the message is being delivered, since the parser uses its receive
    // message again for what comes next.
    s.inspect = [&](_korClient_kwpParsing_pt p) {
      EXPECT_EQ(row.protocol, p->protocol);
      if (row.again == Row::Again::Bytes || row.again == Row::Again::WithRecord) {
        again = encodeAgain(s.rec(), p->rxMsg, row.again == Row::Again::WithRecord);
      } else if (row.again == Row::Again::Response) {
        uint8_t buf[512];
        uint32_t len = 0;
        _korClient_createRespMsg(buf, &len, p->protocol, 0, 0, (int32_t)p->responseCode, p->response_a, nullptr);
        again.assign(buf, buf + len);
      }
    };
    ASSERT_EQ(KORCLIENT_OK, s.feed(row.bytes));
    ASSERT_EQ(1u, s.delivered().size());
    EXPECT_TRUE(containsAll(s.delivered()[0].text, row.expect)) << s.delivered()[0].text;
    if (row.again != Row::Again::No) {
      // An empty encoded field means that the form must come back unchanged. The row with the
      // discard bit, for example, is read as 83 90 and must be written as the plain publish
      // vector.
      EXPECT_EQ(hexOf(row.encoded.empty() ? row.bytes : row.encoded), hexOf(again));
    }
  }
}

// Covers values that describeMessage does not print by formatting them in the callback. The
// messages are fed in the order of the name list, so seen[0] to seen[3] correspond to those names.
TEST_F(KwpParser, FieldsOutsideTheTextAreDecoded)
{
  TestSession s;
  s.startParser();
  std::vector<std::string> seen;
  s.inspect = [&](_korClient_kwpParsing_pt p) {
    const _korClient_msg_t *m = p->rxMsg;
    char b[200];
    // The token is not terminated, so its length limits what is printed; a message without one
    // gets an empty string, because a null pointer must not reach %s.
    snprintf(b, sizeof(b),
             "prev=%llu flow=%u pub=%d pubmsg=%llu count=%d ack=%llu spool=%llu mate=%llu seq=%llu tok=%.*s",
             (unsigned long long)p->adPrevMsgId, p->adFlowId, p->adPublisherId, (unsigned long long)p->adPubMsgId,
             m->deliveryCount, (unsigned long long)m->adAckMsgId, (unsigned long long)p->adSpoolerUniqueId,
             (unsigned long long)m->adReplicationMateAckMsgId, (unsigned long long)m->topicSeqNo, (int)p->tokenLen,
             p->gssToken_p != nullptr ? (const char *)p->gssToken_p : "");
    seen.push_back(b);
  };
  std::vector<Row> all = rows();
  for (const char *name :
       {"guaranteed fields", "known extended elements", "topic sequence number", "R4 Kerberos stream, 4-byte form"}) {
    for (const Row &r : all) {
      if (std::string(r.what) == name) {
        ASSERT_EQ(KORCLIENT_OK, s.feed(r.bytes));
      }
    }
  }
  // A name that no longer matches a row feeds nothing and shows up here as a count below 4.
  ASSERT_EQ(4u, seen.size());
  EXPECT_NE(std::string::npos, seen[0].find("prev=4 flow=3 pub=4 pubmsg=7"));
  // The row carries a redelivery count of 2, and the message reports 3 deliveries because the
  // first one counts too. The other three are the 8-byte values 9, 10 and 11 from the row's
  // extended elements.
  EXPECT_NE(std::string::npos, seen[1].find("count=3 ack=9 spool=10 mate=11"));
  EXPECT_NE(std::string::npos, seen[2].find("seq=42"));
  EXPECT_NE(std::string::npos, seen[3].find("tok=ABCD"));
}

/* ---- the same stream in any cut ---- */

Bytes streamOfForms()
{
  /* 1000 bytes: more than a first block holds */
  Bytes big = cat({hexBytes("03 8D 00 FF 00 00 00 12 00 00 03 E8 98 06 61 2F 62 00"), seq(982)});
  // Ten messages in all, with version-2 and version-3 headers, data, control and response forms
  // next to each other, so a cut can fall inside each kind of header.
  return cat({kR9Publish, kSummaryMsg, kR13GdPublish, big, kFieldsMsg, kR2KeepAliveV2, kTraceMsg, kR14TooLarge,
              hexBytes("02 8F 00 03 01 00 00 0C 23 00 00 05"), kR10PublishPrio});
}

// The cuts must be in rising order and lie within the stream. The end is added as the last one, so
// {5} feeds bytes 0 to 4 and then the rest; the list is taken by value because of that addition.
std::vector<std::string> parseInCuts(const Bytes &stream, std::vector<size_t> cuts)
{
  TestSession s;
  s.startParser();
  size_t from = 0;
  cuts.push_back(stream.size());
  for (size_t to : cuts) {
    EXPECT_EQ(KORCLIENT_OK, s.feed(Bytes(stream.begin() + from, stream.begin() + to)));
    from = to;
  }
  return s.texts();
}

// Parsing the stream in one piece gives the reference. Every two-part split must then give the
// same ten messages, and so must a feed of one byte at a time, where each field of each header
// arrives in pieces.
TEST_F(KwpParser, TheSameStreamCutAnywhereGivesTheSameMessages)
{
  const Bytes stream = streamOfForms();
  const std::vector<std::string> whole = parseInCuts(stream, {});
  ASSERT_EQ(10u, whole.size());
  // Starts at 1 and stops before the end, so neither of the two parts is ever empty.
  for (size_t cut = 1; cut < stream.size(); cut++) {
    ASSERT_EQ(whole, parseInCuts(stream, {cut})) << "cut at " << cut;
  }
  TestSession s;
  s.startParser();
  ASSERT_EQ(KORCLIENT_OK, s.feed(stream, 1));
  EXPECT_EQ(whole, s.texts());
}

/* ---- malformed messages ---- */

/* A version-3 data message around the given parameters and payload (header length as given). */
Bytes publishWith(const std::string &params, const Bytes &payload = {}, int hlen = -1)
{
  Bytes p = hexBytes(params);
  // By default the lengths are true: for "98 01" both are 14. An explicit header length allows a
  // wrong one: with the 6-byte topic and 16 given instead of 18, the header ends in the middle of
  // the topic parameter.
  uint32_t h = hlen < 0 ? 12 + (uint32_t)p.size() : (uint32_t)hlen;
  uint32_t t = 12 + (uint32_t)(p.size() + payload.size());
  Bytes out = {0x03, 0x8D, 0x00, 0xFF};
  // Both lengths are written with the highest byte first, as the version-3 header has them.
  for (int i = 3; i >= 0; i--) out.push_back((uint8_t)(h >> (8 * i)));
  for (int i = 3; i >= 0; i--) out.push_back((uint8_t)(t >> (8 * i)));
  return cat({out, p, payload});
}

/* Writes the bytes into the parser's block and parses them with every byte behind them in the
 * block poisoned, so that a read past the message is caught. */
korClient_returnCode_t parseAlonePoisoned(TestSession &s, const Bytes &bytes)
{
  _korClient_kwpParsing_pt p = s.parser();
  // The bytes are copied straight into the parser's buffer without going through the transport, so
  // the caller has to pass something that fits.
  EXPECT_LE(bytes.size(), p->bufSize);
  memcpy(p->buf_p + p->bytesInBuf, bytes.data(), bytes.size());
  p->bytesInBuf += (uint32_t)bytes.size();
  // Both limits are worked out before the parse, which moves the buffer position, and the same
  // pair is used to lift the poison. The range runs to the end of the block and so includes the
  // reserve behind the usable part.
  uint8_t *end = p->rxBlock_p->dbData_p + p->rxBlock_p->dbSize;
  uint8_t *tail = p->buf_p + p->bytesInBuf;
  // In a build without AddressSanitizer this macro does nothing, and the test then checks only the
  // parser's results.
  ASAN_POISON_MEMORY_REGION(tail, end - tail);
  korClient_returnCode_t rc = _korClient_kwpParse(s.conn(), p);
  // The poison is lifted before returning, whatever the parser said, because the block is used
  // again for the next message.
  ASAN_UNPOISON_MEMORY_REGION(tail, end - tail);
  return rc;
}

// These messages have a sound basic header, so the parser knows where each one ends: it drops the
// message, counts it, and carries on with the next. Each is tried once alone with poisoned memory
// behind it and once directly followed by a good message.
TEST_F(KwpParser, AMalformedMessageIsRefusedAndTheNextIsDelivered)
{
  const std::string t = "98 06 61 2F 62 00 "; /* topic a/b */
  // Some limits behind the rows: a length byte counts the parameter's own two bytes, so 1 is too
  // small. A length byte of 0 announces a 4-byte length, which needs at least 6, so 5 is refused.
  // An unknown parameter is skipped when its top two bits are 00 or 11, as 05 and C5 are in the
  // table above, while 45 and 85 cause the whole message to be discarded.
  struct Bad {
    Bytes bytes;
    const char *text; /* after the parser's name; empty: discarded without a text */
  } bad[] = {
    {publishWith("98 01"), "Bad KWP option size of 1 for option 24 from socket on session '(c1,s1)'"},
    {publishWith("98 00 00 00 00 05"), "Bad KWP extended option size of 5 for option 24, header size of 18"},
    {publishWith(t + "98 00 00 00 01 00"), "Bad KWP extended option size of 256 for option 24, header size of 24"},
    {publishWith(t, text("xy"), 16), "Bad KWP header format, (cur/start) = ("},
    {publishWith(t + "96 04 16 00"), "Bad contents summary element length of 6, msg size (without header) is 0"},
    {publishWith(t + "96 04 22 FF", text("abc")), "Binary size of 255 exceeds available msg payload, msg size is 3"},
    {publishWith(t + "96 04 12 05", text("abc")), "XML size of 5 exceeds available msg payload, msg size is 3"},
    {publishWith(t + "96 04 42 09", text("abc")), "Binary Meta size of 9 exceeds available msg payload, msg size is 3"},
    {publishWith(t + "96 04 32 09", text("abc")), "Unsupported element (3) size of 9 exceeds available msg payload"},
    {publishWith(t + "03 02"), "Bad KWP option size of 2 for option 3 from socket"},
    {publishWith(t + "0C 03 05", text("ab")), "Binary size of 5 exceeds available msg payload, msg size is 2"},
    {publishWith(t + "0C 02"), "Bad KWP option size of 2 for option 12"},
    {publishWith("98 03 00"), "Bad topic name size of 1, msg size (without header) is 0"},
    {publishWith(t + "04 02"), "Bad user data size of 0, msg size (without header) is 0, on session '(c1,s1)'m "},
    {publishWith(t + "08 05 00 00 01"), "Bad response size of 3, msg size (without header) is 0"},
    {publishWith(t + "90 04 00 01"), "Bad Deliver Mode parameter size of 2"},
    {publishWith(t + "91 06 00 00 00 01"), "Bad AD Message ID parameter size of 4"},
    {publishWith(t + "25 00"), "Bad topic offset option length of 1"},
    {publishWith(t + "2B 00 01 02"), "Bad queue offset option length of 3"},
    {publishWith(t + "1F 05 50 2D 02"), "Bad size 2 for extended type stream parameters"},
    {publishWith(t + "1F 03 60"), "Bad size 1 for extended type stream parameters"},
    {publishWith(t + "1F 06 60 2E 00 08"), "Bad size 8 for extended type stream parameters"},
    {publishWith(t + "1F 06 20 2E 00 01"), "Bad size 2 for extended type parameter redelivery count"},
    {publishWith(t + "1F 08 30 29 00 00 00 01"), "Bad size 4 for extended type parameter AD Ack Msg ID"},
    {publishWith(t + "1F 0A 60 36 00 08 01 02 03 04"),
     "Bad size 4 (<32) for extended type parameter Trace Span Transport Context"},
    {publishWith(t + "85 03 00", text("bad")), ""},
    {publishWith(t + "45 03 00"), ""},
    {publishWith(t + "B0"), ""},
    {publishWith(t + "1F 04 80 63"), ""},
    {publishWith(t + "9F 04 70 00"), ""},
  };
  for (const Bad &b : bad) {
    SCOPED_TRACE(hexOf(b.bytes));
    for (bool together : {false, true}) {
      TestSession s;
      s.startParser();
      // The last error is kept across sessions, so it is cleared here. Otherwise the rows without
      // a text would see the error of the row before.
      korClient_resetLastErrorInfo();
      if (together) {
        ASSERT_EQ(KORCLIENT_OK, s.feed(cat({b.bytes, kR9Publish})));
      } else {
        // Calls the parser directly, so that the malformed message is the last thing in the block
        // and a read past its end hits poisoned memory.
        ASSERT_EQ(KORCLIENT_OK, parseAlonePoisoned(s, b.bytes));
        // The refused message must be used up completely, or the good one that follows would be
        // read from the wrong position.
        EXPECT_EQ(0u, s.parser()->bytesInBuf);
        ASSERT_EQ(KORCLIENT_OK, s.feed(kR9Publish));
      }
      ASSERT_EQ(1u, s.delivered().size());
      EXPECT_NE(std::string::npos, s.delivered()[0].text.find("p0=68656c6c6f"));
      EXPECT_EQ(1u, s.rxStat(KORCLIENT_STATS_RX_DISCARD_KWP_UNKNOWN_ELEMENT));
      // An empty text means that the message was discarded for content it must not ignore. That is
      // counted but is no protocol error, so the last error has to stay clear.
      if (b.text[0] == '\0') {
        EXPECT_EQ(KORCLIENT_SUBCODE_OK, lastSubCode());
      } else {
        EXPECT_EQ(KORCLIENT_SUBCODE_PROTOCOL_ERROR, lastSubCode());
        EXPECT_EQ(0u, lastErrorText().find(std::string("ClientdataParser: ") + b.text)) << lastErrorText();
      }
    }
  }
}

// Once the version or the lengths of the basic header are wrong, the start of the next message is
// unknown. The parser therefore fails the whole stream, in contrast to the malformed messages
// above.
TEST_F(KwpParser, ABadBasicHeaderFailsTheStream)
{
  struct Fatal {
    Bytes bytes;
    const char *text;
  } fatal[] = {
    {hexBytes("04 8B 00 01 00 00 00 0C 00 00 00 0C"), "ClientdataParser: Bad KWP version of 4 when last/ever"},
    {hexBytes("03 8B 00 01 00 00 00 08 00 00 00 0C"), "ClientdataParser: Bad KWP header size of 8 when last/ever"},
    {hexBytes("02 8B 00 01 01 00 00 08"), "ClientdataParser: Bad KWP header size of 4 when last/ever"},
    {hexBytes("03 8B 00 01 00 00 00 10 00 00 00 0C"),
     "ClientdataParser: Bad KWP message size of 12, header size is 16"},
    {cat({kR9Publish, hexBytes("05")}), "ClientdataParser: Bad KWP version of 5 in next msg of session '(c1,s1)'"},
  };
  // In the last row a good publish comes first and still is not delivered: the version byte of the
  // following message is checked before the current one is handed over. In the version-2 row the
  // header length 1 counts 4-byte words, which gives the size of 4 in the text.
  for (const Fatal &f : fatal) {
    SCOPED_TRACE(hexOf(f.bytes));
    TestSession s;
    s.startParser();
    EXPECT_EQ(KORCLIENT_FAIL, s.feed(f.bytes));
    // No callback may have run, not even for a complete message in front of the bad header.
    EXPECT_TRUE(s.delivered().empty());
    EXPECT_EQ(KORCLIENT_SUBCODE_PROTOCOL_ERROR, lastSubCode());
    EXPECT_EQ(0u, lastErrorText().find(f.text)) << lastErrorText();
  }
}

// Two messages in one stream are refused, a login and a publish, with good ones around them. The
// publish is dumped to the log, while the login must not be, since its parameters carry a user
// name and password.
TEST_F(KwpParser, ABadMessageIsDumpedAloneAndALoginNever)
{
  LogCapture &log = log_;
  // The dumps are written only at debug level, so the filter is opened just for this feed and set
  // back before the results are examined.
  korClient_log_setFilterLevel(KORCLIENT_LOG_CATEGORY_ALL, KORCLIENT_LOG_DEBUG);
  TestSession s;
  s.startParser();
  /* a login whose user name parameter is followed by a parameter of length byte 1 */
  Bytes login = hexBytes("03 8C 00 01 00 00 00 18 00 00 00 18 06 06 59 57 78 70 07 01 63 48 63 3D");
  ASSERT_EQ(KORCLIENT_OK, s.feed(cat({kR9Publish, login, publishWith("98 01"), kR9Publish})));
  korClient_log_setFilterLevel(KORCLIENT_LOG_CATEGORY_ALL, KORCLIENT_LOG_NOTICE);
  EXPECT_EQ(2u, s.delivered().size());
  EXPECT_TRUE(log.contains("dump of client control message withheld"));
  int dumpLines = 0;
  for (const LogCapture::Line &l : log.lines()) {
    EXPECT_EQ(std::string::npos, l.text.find("59 57 78 70")) << l.text; /* the login's bytes */
    // A dump line is recognised by its form, an address in quotes followed by the bytes, so a
    // change in the dump's layout needs a change here too.
    if (l.text.find("': ") != std::string::npos && l.text.find("'0x") != std::string::npos) dumpLines++;
  }
  EXPECT_EQ(2, dumpLines); /* the 14 bytes of the bad publish, and nothing before them */
}

/* ---- sizes ---- */

TEST_F(KwpParser, AMessageAboveTheSessionLimitIsAnsweredAndFailsTheStream)
{
  // The second argument is the session's size limit, and both sides of it are tried: 1001 bytes
  // are refused and exactly 1000 are accepted.
  TestSession s(0, 1000);
  s.startParser();
  // 0x03E9 is 1001: 12 bytes of fixed header, 6 of topic and 983 of payload.
  Bytes big = cat({hexBytes("03 8D 00 FF 00 00 00 12 00 00 03 E9 98 06 61 2F 62 00"), Bytes(983, 'z')});
  ASSERT_EQ(1001u, big.size());
  EXPECT_EQ(KORCLIENT_FAIL, s.feed(big));
  EXPECT_EQ(KORCLIENT_SUBCODE_MESSAGE_TOO_LARGE, lastSubCode());
  EXPECT_EQ(0u, lastErrorText().find("ClientdataParser: KWP message size of 1001 exceeds configured limit of 1000 "
                                     "for session '(c1,s1)'"));
  // Before failing, the parser answers the peer with the "Document Is Too Large" response, byte
  // for byte the same as the vector.
  EXPECT_EQ(hexOf(kR14TooLarge), hexOf(s.layer().written()));
  Bytes exact = cat({hexBytes("03 8D 00 FF 00 00 00 12 00 00 03 E8 98 06 61 2F 62 00"), Bytes(982, 'z')});
  TestSession ok(0, 1000);
  ok.startParser();
  EXPECT_EQ(KORCLIENT_OK, ok.feed(exact));
  EXPECT_EQ(1u, ok.delivered().size());
}

// user_p must be the vector of strings that the test registered. The number and the text are
// copied at once into one string, with an empty text in place of a null pointer.
void onEvent(korClient_opaqueSession_pt, korClient_session_eventCallbackInfo_pt info_p, void *user_p)
{
  static_cast<std::vector<std::string> *>(user_p)->push_back(std::to_string(info_p->sessionEvent) + " " +
                                                             (info_p->info_p != nullptr ? info_p->info_p : ""));
}

// A declared length is only a claim by the sender, so a huge one must not lead to an allocation.
// The first half checks the state after the start of such a message, the second that the parser
// finds the next message once the skipping is over.
TEST_F(KwpParser, ALengthAboveTheCeilingAllocatesNothingAndIsSkipped)
{
  std::vector<std::string> events;
  TestSession s;
  // events is declared before the session, so the vector outlives a callback that might still run
  // while the session is torn down.
  s.rec()->eventCallback_p = onEvent;
  s.rec()->eventCallbackData_p = &events;
  s.startParser();
  _korClient_msgPoolStats_t before, after;
  _korClient_msgPool_getStats(&before);
  /* the router's own too-large vector: a total of 4 GiB - 1 */
  ASSERT_EQ(KORCLIENT_OK, s.feed(hexBytes("03 8D 00 FF 00 00 00 12 FF FF FF FF 98 06 61 2F 62 00 AA AA")));
  _korClient_msgPool_getStats(&after);
  EXPECT_EQ(before.allocMemory, after.allocMemory);
  EXPECT_EQ(_KORCLIENT_PARSE_SKIPPING_MESSAGE, s.parser()->state);
  // 20 bytes were fed, and msgSize now counts what is still to be skipped: the declared total less
  // those 20. The arithmetic is unsigned, as the total does not fit a signed 32-bit number.
  EXPECT_EQ(0xFFFFFFFFu - 20u, s.parser()->msgSize);
  EXPECT_EQ(1u, s.rxStat(KORCLIENT_STATS_RX_DISCARD_MSG_TOO_BIG));
  ASSERT_EQ(1u, events.size());
  // The event's text prints the size as signed, so the largest 32-bit total reads -1; the buffer
  // size is the usable part of the first block.
  EXPECT_EQ(std::to_string(KORCLIENT_SESSION_EVENT_RX_MSG_TOO_BIG_ERROR) +
              " Msg size: -1, buffer size: " + std::to_string(kUsable),
            events[0]);

  /* with the router's announced maximum the rest of a too-large message is skipped as it comes */
  TestSession r;
  r.rec()->rtrCapabilities.maxDirectMessageSize = 1000;
  r.startParser();
  // The limit allows for the largest possible header on top of the announced message size, so this
  // total is exactly one byte over.
  const uint32_t total = 1000 + _KORCLIENT_KWP_MAX_HDR_SIZE + 1;
  Bytes over = cat({hexBytes("03 8D 00 FF 00 00 00 12"),
                    Bytes{(uint8_t)(total >> 24), (uint8_t)(total >> 16), (uint8_t)(total >> 8), (uint8_t)total},
                    hexBytes("98 06 61 2F 62 00"), Bytes(total - 18, 'q')});
  // Pieces of 700 bytes are smaller than the message, so the skipping has to continue across feeds
  // and end exactly where the good message starts.
  ASSERT_EQ(KORCLIENT_OK, r.feed(cat({over, kR9Publish}), 700));
  ASSERT_EQ(1u, r.delivered().size());
  EXPECT_NE(std::string::npos, r.delivered()[0].text.find("p0=68656c6c6f"));
  // The block still has its first size, so no larger one was fetched for a message that was only
  // skipped.
  EXPECT_EQ(1024u, r.parser()->rxBlock_p->dbSize);
}

// Tries both sides of the boundary: 768 bytes just fit and must stay in the first block, while 769
// must move to a new one.
TEST_F(KwpParser, AMessageOneByteAboveTheBlockGetsABlockOfItsOwnSize)
{
  for (uint32_t total : {kUsable, kUsable + 1}) {
    SCOPED_TRACE(total);
    TestSession s;
    s.startParser();
    ASSERT_EQ(kUsable, s.parser()->bufSize);
    _korClient_datab_pt first = s.parser()->rxBlock_p;
    Bytes m = cat({hexBytes("03 8D 00 FF 00 00 00 12"),
                   Bytes{(uint8_t)(total >> 24), (uint8_t)(total >> 16), (uint8_t)(total >> 8), (uint8_t)total},
                   hexBytes("98 06 61 2F 62 00"), Bytes(total - 18, 'm')});
    // With pieces of 300 bytes the message is incomplete after the first feed, so the bytes
    // already received have to be carried over when the block is replaced.
    ASSERT_EQ(KORCLIENT_OK, s.feed(m, 300));
    ASSERT_EQ(1u, s.delivered().size());
    if (total == kUsable) {
      EXPECT_EQ(first, s.parser()->rxBlock_p);
    } else {
      EXPECT_NE(first, s.parser()->rxBlock_p);
      // The new block has to hold the message and the reserve behind it, so for 769 bytes it must
      // be at least 1025 long.
      EXPECT_GE(s.parser()->rxBlock_p->dbSize, total + 256u);
    }
  }
}

/* ---- the connection ---- */

TEST_F(KwpParser, ASuspendedConnectionKeepsItsBytes)
{
  // While suspended, the connection still reads: the bytes are stored and counted but no message
  // is delivered.
  TestSession s;
  s.startParser();
  s.conn()->state = _KORCLIENT_CHANNEL_STATE_SUSPENDED;
  // Starts above zero so that the reset can be seen; received bytes show that the peer is alive
  // even when they are not yet parsed.
  s.conn()->keepAliveCount = 3;
  ASSERT_EQ(KORCLIENT_OK, s.feed(cat({kR9Publish, kR10PublishPrio})));
  EXPECT_TRUE(s.delivered().empty());
  EXPECT_EQ(kR9Publish.size() + kR10PublishPrio.size(), s.parser()->bytesInBuf);
  EXPECT_EQ(0, s.conn()->keepAliveCount);
  EXPECT_EQ(1u, s.rxStat(KORCLIENT_STATS_RX_READS));
  s.conn()->state = _KORCLIENT_CHANNEL_STATE_ESTABLISHED;
  // Nothing new arrives here. After the state is set back, parsing again is enough to deliver the
  // two stored messages.
  ASSERT_EQ(KORCLIENT_OK, _korClient_kwpParse(s.conn(), s.parser()));
  EXPECT_EQ(2u, s.delivered().size());
}

// Three causes make the read-and-parse call fail in turn: the transport's read, the callback's
// result and a missing transport.
TEST_F(KwpParser, AFailedReadOrCallbackFailsTheCall)
{
  LogCapture &log = log_;
  TestSession s;
  s.startParser();
  s.layer().failNextRead();
  s.layer().queue(kR9Publish);
  EXPECT_EQ(KORCLIENT_FAIL, _korClient_readAndParse(s.conn()));
  EXPECT_TRUE(log.contains("Read failed from transport 'scripted' of session '(c1,s1)' due to '"));
  // The first call failed before taking anything from the layer, so the queued publish is still
  // there to reach the callback now.
  s.callbackResult = KORCLIENT_FAIL;
  EXPECT_EQ(KORCLIENT_FAIL, _korClient_readAndParse(s.conn()));
  s.conn()->transport_p = nullptr;
  EXPECT_EQ(KORCLIENT_FAIL, _korClient_readAndParse(s.conn()));
  EXPECT_EQ(KORCLIENT_SUBCODE_INTERNAL_ERROR, lastSubCode());
  EXPECT_EQ("ClientdataParser: No transport to read from for session '(c1,s1)'", lastErrorText());
  // The pointer is put back before s goes out of scope, so the session is torn down with the
  // transport it was built with.
  s.conn()->transport_p = s.layer().transport();
}

// The three messages each move a different counter: a 12-byte keep-alive for control messages and
// bytes, one marked as a reply, and one with the router's discard bit. Each of these counts must
// be exactly 1, so none is counted for the wrong message.
TEST_F(KwpParser, StatisticsOfTheStream)
{
  TestSession s;
  s.startParser();
  ASSERT_EQ(KORCLIENT_OK, s.feed(cat({kR1KeepAliveV3, kFieldsMsg,
                                      cat({hexBytes("83 90"), Bytes(kR9Publish.begin() + 2, kR9Publish.end())})})));
  EXPECT_EQ(1u, s.rxStat(KORCLIENT_STATS_RX_CTL_MSGS));
  EXPECT_EQ(12u, s.rxStat(KORCLIENT_STATS_RX_CTL_BYTES));
  EXPECT_EQ(1u, s.rxStat(KORCLIENT_STATS_RX_REPLY_MSG));
  EXPECT_EQ(1u, s.rxStat(KORCLIENT_STATS_RX_DISCARD_IND));
}

/* ---- reference counts ---- */

/* Real holders of a block: every part of every kept message that names it, and the parser's
 * receive message. */
int32_t holdersOf(_korClient_datab_pt db, TestSession &s)
{
  int32_t n = 0;
  auto countIn = [&](const _korClient_msg_t *m) {
    // A message can name the same block in several parts and holds one reference for each, so the
    // parts are counted and not the messages.
    for (uint32_t i = 0; i < _KORCLIENT_BUFINFO_NUM_PARTS; i++) n += m->bufDatab_p[i] == db ? 1 : 0;
  };
  countIn(s.parser()->rxMsg);
  for (const Delivered &d : s.delivered()) {
    // Messages that were not kept have no handle and hold nothing by now.
    if (d.kept != nullptr) countIn(_korClient_msg_resolve(d.kept));
  }
  return n;
}

// Compares each block's reference count with the holders that can be found by looking. It does so
// with no message kept, with all kept, and with every third kept, which mixes both cases within
// one block.
TEST_F(KwpParser, BlockCountsStayExactWhetherMessagesAreKeptOrNot)
{
  const Bytes one = kSummaryMsg;
  const std::function<bool(size_t)> policies[] = {[](size_t) { return false; }, [](size_t) { return true; },
                                                  [](size_t i) { return i % 3 == 1; }};
  for (const auto &policy : policies) {
    TestSession s;
    s.keep = policy;
    s.startParser();
    std::vector<_korClient_datab_pt> blocks;
    s.inspect = [&](_korClient_kwpParsing_pt p) {
      // The parser changed blocks if the current one is not the last one recorded. The extra
      // reference also stops the pool from handing the same address out again, so comparing
      // addresses is enough to tell blocks apart.
      if (blocks.empty() || blocks.back() != p->rxBlock_p) {
        korClient_datablock_dup(p->rxBlock_p); /* watch the block until the end */
        blocks.push_back(p->rxBlock_p);
      }
    };
    Bytes stream;
    for (int i = 0; i < 60; i++) stream = cat({stream, one});
    // The same stream is fed twice, in large and in small pieces, so the second pass starts from
    // whatever the first left in the parser.
    for (size_t chunk : {1000u, 77u}) {
      ASSERT_EQ(KORCLIENT_OK, s.feed(stream, chunk));
      _korClient_kwpParsing_pt p = s.parser();
      // The 1 is the reference taken for watching. While a block is in use the parser counts
      // references on it in advance, and rxMsgDataBlockRefCountAdj says how many are not yet
      // backed by a holder.
      EXPECT_EQ(p->rxBlock_p->dbRefCount.load(), 1 + holdersOf(p->rxBlock_p, s) + p->rxMsgDataBlockRefCountAdj);
      for (_korClient_datab_pt b : blocks) {
        if (b != p->rxBlock_p) {
          // A block that the parser has left must have had the advance taken off again, so only
          // the watcher and the real holders remain.
          EXPECT_EQ(b->dbRefCount.load(), 1 + holdersOf(b, s));
        }
      }
    }
    /* every kept message still reads its own bytes */
    for (const Delivered &d : s.delivered()) {
      if (d.kept == nullptr) continue;
      void *att = nullptr;
      korClient_uint32_t n = 0;
      ASSERT_EQ(KORCLIENT_OK, korClient_msg_getBinaryAttachmentPtr(d.kept, &att, &n));
      EXPECT_EQ("abc", std::string((const char *)att, n));
    }
    // 60 messages in each of two passes.
    EXPECT_EQ(120u, s.delivered().size());
    // The kept messages are freed before the clean-up, so that afterwards no holder but the
    // watcher should be left.
    for (Delivered &d : s.delivered()) {
      if (d.kept != nullptr) korClient_msg_free(&d.kept);
    }
    _korClient_cleanUpParse(s.parser());
    for (_korClient_datab_pt b : blocks) {
      // Exactly 1 is the watching reference. A higher count would be a leaked block, and a lower
      // one would mean that it was released too often.
      EXPECT_EQ(1, b->dbRefCount.load());
      korClient_opaqueDatablock_pt h = b;
      korClient_datablock_free(&h);
    }
    // Starts the parser again after the explicit clean-up, so that it is initialised when s goes
    // out of scope, as it was after startParser. The callback pointer is read back from the parser
    // itself.
    ASSERT_EQ(KORCLIENT_OK, _korClient_initParse(s.parser(), s.rec(), s.parser()->callback_p, 1, KORCLIENT_LOG_ERROR,
                                                 "ClientdataParser"));
  }
}

// Duplicates each message in its callback and reads the copies only after the whole stream has
// gone through. By then the receive message has been used again many times and the parser has
// moved past its first block.
TEST_F(KwpParser, APartCopiedInTheCallbackKeepsItsBytes)
{
  TestSession s;
  s.startParser();
  std::vector<OwnedMsg *> copies;
  s.inspect = [&](_korClient_kwpParsing_pt p) {
    OwnedMsg *c = new OwnedMsg();
    ASSERT_EQ(KORCLIENT_OK, dupInto(*c, p->opaqueRxMsg));
    copies.push_back(c);
  };
  Bytes stream;
  for (int i = 0; i < 40; i++) stream = cat({stream, kR9Publish, kSummaryMsg});
  // Pieces of 333 bytes split messages at varying places, so some are duplicated after their bytes
  // were carried over from an earlier feed.
  ASSERT_EQ(KORCLIENT_OK, s.feed(stream, 333));
  ASSERT_EQ(80u, copies.size());
  for (size_t i = 0; i < copies.size(); i++) {
    void *att = nullptr;
    korClient_uint32_t n = 0;
    ASSERT_EQ(KORCLIENT_OK, korClient_msg_getBinaryAttachmentPtr(copies[i]->h(), &att, &n));
    // The stream alternates between the two vectors, so even positions must read "hello" and odd
    // ones "abc".
    EXPECT_EQ(i % 2 == 0 ? "hello" : "abc", std::string((const char *)att, n));
    delete copies[i];
  }
}

// Parses a message that lies inside another message's attachment without copying it. The inner
// parser works on the outer message's block, so the test follows that block's reference count from
// before the set-up until after the clean-up.
TEST_F(KwpParser, ACacheAnswersEmbeddedMessageIsParsedWhereItLies)
{
  TestSession s;
  korClient_opaqueMsg_pt answer = nullptr;
  korClient_bufInfo_t in = {(void *)kW28CacheAnswer.data(), (uint32_t)kW28CacheAnswer.size()};
  ASSERT_EQ(KORCLIENT_OK, korClient_msg_decodeFromKwp(&in, &answer));
  _korClient_msg_pt a = _korClient_msg_resolve(answer);
  _korClient_datab_pt block = a->bufDatab_p[_KORCLIENT_BUFINFO_KWP_PART];
  const int32_t before = block->dbRefCount.load();
  /* the embedded message lies inside the answer's attachment, in the answer's own block */
  const uint8_t *att = static_cast<const uint8_t *>(a->bufInfo_a[KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART].buf_p);
  const uint32_t attLen = a->bufInfo_a[KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART].bufSize;
  // Finds the embedded bytes by searching for them, so the test does not depend on how the
  // attachment wraps them. If they are missing, the result is the end of the range, which the next
  // check catches.
  const uint8_t *at = std::search(att, att + attLen, kW28Embedded.begin(), kW28Embedded.end());
  ASSERT_NE(att + attLen, at);
  _korClient_kwpParsing_t cp;
  std::vector<std::string> seen;
  // The callback is passed as a plain function pointer, so the lambda cannot capture anything. A
  // static pointer is reachable without a capture and leads to this run's vector.
  static std::vector<std::string> *seen_p;
  seen_p = &seen;
  ASSERT_EQ(KORCLIENT_OK, _korClient_initCacheParse(
                            &cp, s.rec(),
                            [](void *, void *p) {
                              seen_p->push_back(describeMessage(static_cast<_korClient_kwpParsing_pt>(p)));
                              return KORCLIENT_OK;
                            },
                            a));
  // The set-up takes its references on the block in one large advance, and the clean-up has to
  // give back whatever was not used; the count is compared with before again at the end.
  EXPECT_EQ(before + 1000000000, block->dbRefCount.load());
  // This parser does not read from a transport, so its owner places it on the bytes by hand. The
  // start of the receive message's KWP part has to be set to the same address as buf_p.
  cp.buf_p = const_cast<uint8_t *>(at);
  cp.bufSize = cp.bytesInBuf = (uint32_t)kW28Embedded.size();
  cp.rxMsg->bufInfo_a[_KORCLIENT_BUFINFO_KWP_PART].buf_p = cp.buf_p;
  ASSERT_EQ(KORCLIENT_OK, _korClient_kwpParse(s.conn(), &cp));
  ASSERT_EQ(1u, seen.size());
  EXPECT_NE(std::string::npos, seen[0].find("proto=16"));
  EXPECT_NE(std::string::npos, seen[0].find("p0=6d31 p1=612f62"));
  EXPECT_EQ(0u, cp.bufSize); /* the owner sees everything consumed */
  EXPECT_EQ(0u, cp.bytesInBuf);
  // The clean-up comes before the answer is freed, since cp still refers to the answer's block
  // until then.
  ASSERT_EQ(KORCLIENT_OK, _korClient_cleanUpParse(&cp));
  EXPECT_EQ(before, block->dbRefCount.load());
  korClient_msg_free(&answer);
}

// Checks the messages that the library writes without a message object: the two keep-alive
// requests, the keep-alive answer, and responses with a tag and an echoed payload.
TEST_F(KwpParser, FixedMessagesAndGenericResponses)
{
  const uint8_t *m = nullptr;
  uint32_t len = 0;
  TestSession s;
  _korClient_returnKeepAliveMsg(&m, &len, s.rec());
  EXPECT_EQ(hexOf(kR1KeepAliveV3), hexOf(Bytes(m, m + len)));
  // The same call must fall back to the version-2 form when the router does not support version 3.
  s.rec()->rtrCapabilities.kwpV3 = false;
  _korClient_returnKeepAliveMsg(&m, &len, s.rec());
  EXPECT_EQ(hexOf(kR2KeepAliveV2), hexOf(Bytes(m, m + len)));
  _korClient_returnKeepAliveRespMsg(&m, &len);
  EXPECT_EQ(hexOf(kW1KeepAliveResp), hexOf(Bytes(m, m + len)));

  /* the router's subscription answers: a tag, the response and the request's payload echoed */
  const Bytes echo = hexBytes("80 00 00 00 0A 0C 61 2F 62 00");
  // In the first answer the tag takes 4 bytes and the response 8: code, length, 4 bytes for 200
  // and "OK". With the 12 fixed bytes the header is 24, or 0x18, and the 10 echoed bytes bring the
  // total to 34, or 0x22. The text of the second has 27 characters, which gives 49 and 59.
  struct {
    int32_t code;
    const char *text;
    Bytes want;
  } answers[] = {
    {200, "OK",
     hexBytes("03 8F 00 01 00 00 00 18 00 00 00 22 23 00 00 01 08 08 00 00 00 C8 4F 4B 80 00 00 00 0A 0C 61 2F 62 00")},
    {400, "Subscription Already Exists",
     hexBytes("03 8F 00 01 00 00 00 31 00 00 00 3B 23 00 00 01 08 21 00 00 01 90"
              "53 75 62 73 63 72 69 70 74 69 6F 6E 20 41 6C 72 65 61 64 79 20 45 78 69 73 74 73"
              "80 00 00 00 0A 0C 61 2F 62 00")},
  };
  for (const auto &a : answers) {
    uint8_t buf[512];
    korClient_bufInfo_t payload = {(void *)echo.data(), (uint32_t)echo.size()};
    // The length comes back twice, as the return value and through len. The first is compared with
    // the expected size here, and the second bounds the bytes compared on the next line.
    EXPECT_EQ(a.want.size(), _korClient_createRespMsg(buf, &len, 15, 1, 1, a.code, a.text, &payload));
    EXPECT_EQ(hexOf(a.want), hexOf(Bytes(buf, buf + len)));
  }
}

} /* namespace */
