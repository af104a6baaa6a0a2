/*
 * The public send variants against the simulated router: the message send, batches of
 * messages and of topic-and-payload pairs, raw buffer parts, pre-encoded KWP alone and in
 * batches, and the raw byte send; every variant's argument checks with their sub-codes, and
 * what the router receives for each.
 */
#include <functional>

#include "_korClientKwp.h"
#include "session_e2e_util.h"

namespace {

using SessionSend = E2E;

/* The KWP bytes the library encodes for a message. */
std::string encoded(korClient_opaqueMsg_pt msg_p)
{
  // Encodes through the library's internal function, so the tests need no KWP bytes of their own.
  // The buffer points into the data block, so the bytes are copied before the block is released.
  // An encoding failure gives an empty string.
  korClient_bufInfo_t buf{};
  korClient_opaqueDatablock_pt block = nullptr;
  if (_korClient_msg_encodeToKWP(msg_p, &buf, &block) != KORCLIENT_OK) return {};
  std::string bytes((const char *)buf.buf_p, buf.bufSize);
  korClient_datablock_free(&block);
  return bytes;
}

// Lower-case digits, as in the router's "hex" and "attachment" fields. The loop takes unsigned
// char because a negative value would index outside the digit table; 0x8b gives 8 and 11, so "8b".
std::string hexOf(const std::string &bytes)
{
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// One call with a bad argument and the sub-code it must leave behind. The session is a parameter
// because it exists only once the test has connected.
struct BadCall {
  const char *name;
  std::function<korClient_returnCode_t(korClient_opaqueSession_pt)> call;
  korClient_subCode_t subCode;
};

TEST_F(SessionSend, EveryVariantChecksItsArguments)
{
  korClient_opaqueSession_pt s = connected({"SESSION_CLIENT_NAME", "c1"});
  ASSERT_NE(s, nullptr);
  Msg m("a/b", "x");
  // The arrays and buffers used in the table are static so that the lambdas can reach them without
  // capturing. 51 entries is one more than a batch may hold, and each is a valid handle, so in
  // "batch of 51" only the count is wrong.
  static korClient_opaqueMsg_pt msgs[51];
  for (auto &p : msgs) p = m.p;
  static korClient_uint32_t written;
  static korClient_sendMultiple_t pairs[51];
  static char topic[] = "a/b";
  for (auto &p : pairs) p = {0, {topic, 3}, {topic, 3}};
  static korClient_bufInfo_t empty = {nullptr, 0};
  static korClient_bufInfo_t parts[KORCLIENT_BUFINFO_MAX_PARTS];
  // The length is given explicitly because the bytes contain zeros, at which a plain C string
  // would end.
  const std::string keepAlive = std::string("\x03\x8b\x00\x01\x00\x00\x00\x0c\x00\x00\x00\x0c", 12);
  static std::string ka;
  // Assigned apart from the declaration because a static initializer runs only once, while the
  // test body may be repeated. The buffer takes its pointer afterwards, and the string must not
  // change from then on.
  ka = keepAlive;
  static korClient_bufInfo_t kaBuf;
  kaBuf = {(void *)ka.data(), (korClient_uint32_t)ka.size()};
  static std::string two;
  // Two complete encodings back to back: each is valid by itself, so the refusal is about there
  // being more than one.
  two = encoded(m.p) + encoded(m.p);
  static korClient_bufInfo_t twoBuf;
  twoBuf = {(void *)two.data(), (korClient_uint32_t)two.size()};

  // The expected sub-codes fall into three groups: a missing pointer, a count, size or flag out of
  // range, and KWP content that is not one data message.
  const BadCall cases[] = {
    {"sendMsg without a message", [](korClient_opaqueSession_pt s) { return korClient_session_sendMsg(s, nullptr); },
     KORCLIENT_SUBCODE_PARAM_NULL_PTR},
    {"send without parts", [](korClient_opaqueSession_pt s) { return korClient_session_send(s, nullptr, 1, 0); },
     KORCLIENT_SUBCODE_PARAM_NULL_PTR},
    {"send with no part", [](korClient_opaqueSession_pt s) { return korClient_session_send(s, parts, 0, 0); },
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"send persistent and non-persistent",
     [](korClient_opaqueSession_pt s) {
       // The whole mask sets both delivery mode bits together, which does not name a single mode.
       return korClient_session_send(s, parts, KORCLIENT_BUFINFO_MAX_PARTS, _KORCLIENT_MSG_FLAG_DELIVERY_MODE_MASK);
     },
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"batch without an array",
     [](korClient_opaqueSession_pt s) { return korClient_session_sendMultipleMsg(s, nullptr, 1, &written); },
     KORCLIENT_SUBCODE_PARAM_NULL_PTR},
    {"batch of none",
     [](korClient_opaqueSession_pt s) { return korClient_session_sendMultipleMsg(s, msgs, 0, &written); },
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"batch of 51",
     [](korClient_opaqueSession_pt s) { return korClient_session_sendMultipleMsg(s, msgs, 51, &written); },
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"batch without a count",
     [](korClient_opaqueSession_pt s) { return korClient_session_sendMultipleMsg(s, msgs, 1, nullptr); },
     KORCLIENT_SUBCODE_PARAM_NULL_PTR},
    {"pairs of the wrong record size",
     [](korClient_opaqueSession_pt s) {
       // One byte short of the real record, so the size argument is wrong while the pairs and
       // their count are fine.
       return korClient_session_sendMultiple(s, pairs, 1, sizeof(korClient_sendMultiple_t) - 1);
     },
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"pairs of 51",
     [](korClient_opaqueSession_pt s) {
       return korClient_session_sendMultiple(s, pairs, 51, sizeof(korClient_sendMultiple_t));
     },
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"KWP without a buffer", [](korClient_opaqueSession_pt s) { return korClient_session_sendKwp(s, nullptr); },
     KORCLIENT_SUBCODE_PARAM_NULL_PTR},
    {"KWP of no bytes", [](korClient_opaqueSession_pt s) { return korClient_session_sendKwp(s, &empty); },
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"KWP that is not a data message",
     [](korClient_opaqueSession_pt s) { return korClient_session_sendKwp(s, &kaBuf); },
     KORCLIENT_SUBCODE_INVALID_KWP_MESSAGE},
    {"KWP of two messages", [](korClient_opaqueSession_pt s) { return korClient_session_sendKwp(s, &twoBuf); },
     KORCLIENT_SUBCODE_INVALID_KWP_MESSAGE},
    {"KWP batch of none", [](korClient_opaqueSession_pt s) { return korClient_session_sendMultipleKwp(s, &twoBuf, 0); },
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"raw bytes without a buffer",
     [](korClient_opaqueSession_pt s) { return korClient_session_sendBytes(s, nullptr, "a/b", 3, 0); },
     KORCLIENT_SUBCODE_PARAM_NULL_PTR},
    {"a stale session", [](korClient_opaqueSession_pt) { return korClient_session_sendKwp(nullptr, &kaBuf); },
     KORCLIENT_SUBCODE_PARAM_NULL_PTR},
  };
  for (const BadCall &c : cases) {
    SCOPED_TRACE(c.name);
    // Not a fatal check, so the remaining rows still run when one of them fails.
    EXPECT_EQ(c.call(s), KORCLIENT_FAIL);
    EXPECT_EQ(lastSubCode(), c.subCode) << lastError();
  }
  /* nothing of it reached the router */
  EXPECT_EQ(router_->frames({{"kind", "publish"}}).size(), 0u);
  EXPECT_EQ(txStat(s, KORCLIENT_STATS_TX_DIRECT_MSGS), 0u);
}

TEST_F(SessionSend, EachVariantDeliversWhatItWasGiven)
{
  korClient_opaqueSession_pt s = connected({"SESSION_CLIENT_NAME", "c1"});
  ASSERT_NE(s, nullptr);

  /* a batch of 50 messages, in order */
  std::vector<std::unique_ptr<Msg>> held;
  // The array holds bare handles; the Msg objects in held own the messages and must outlive the
  // send.
  korClient_opaqueMsg_pt batch[50];
  for (int i = 0; i < 50; i++) {
    held.push_back(std::make_unique<Msg>("batch/t", "m" + std::to_string(i)));
    batch[i] = held.back()->p;
  }
  korClient_uint32_t written = 0;
  ASSERT_EQ(korClient_session_sendMultipleMsg(s, batch, 50, &written), KORCLIENT_OK) << lastError();
  EXPECT_EQ(written, 50u);
  json got = router_->wait({{"kind", "publish"}, {"d.topic", "batch/t"}}, 50);
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; i++) {
    // Comparing by index checks the order as well as the content: entry 7 must be "m7", which is
    // "6d37" in hex.
    EXPECT_EQ(got[i]["d"]["attachment"], hexOf("m" + std::to_string(i))) << i;
  }

  /* topic-and-payload pairs */
  char topic[] = "pairs/t";
  char payload[] = "pp";
  korClient_sendMultiple_t pairs[3];
  // The lengths leave out the terminating zero, so only the text itself is sent.
  for (auto &p : pairs) p = {0, {topic, (korClient_uint32_t)strlen(topic)}, {payload, 2}};
  ASSERT_EQ(korClient_session_sendMultiple(s, pairs, 3, sizeof(korClient_sendMultiple_t)), KORCLIENT_OK) << lastError();
  EXPECT_EQ(router_->wait({{"kind", "publish"}, {"d.topic", "pairs/t"}}, 3).size(), 3u);

  /* pre-encoded KWP goes out byte for byte */
  Msg k("kwp/t", "encoded");
  std::string bytes = encoded(k.p);
  // Points into bytes without copying, so that string must stay unchanged until the last send that
  // uses kb.
  korClient_bufInfo_t kb = {(void *)bytes.data(), (korClient_uint32_t)bytes.size()};
  ASSERT_EQ(korClient_session_sendKwp(s, &kb), KORCLIENT_OK) << lastError();
  json one = router_->wait({{"kind", "publish"}, {"d.topic", "kwp/t"}});
  ASSERT_EQ(one.size(), 1u);
  // "hex" is the whole frame as received, unlike "attachment", which is the payload alone.
  EXPECT_EQ(one[0]["hex"], hexOf(bytes));
  korClient_bufInfo_t kbs[2] = {kb, kb};
  ASSERT_EQ(korClient_session_sendMultipleKwp(s, kbs, 2), KORCLIENT_OK) << lastError();
  // The waits count all frames on this topic so far: one from the single send, two more from the
  // batch, and a fourth from the raw byte send.
  EXPECT_EQ(router_->wait({{"kind", "publish"}, {"d.topic", "kwp/t"}}, 3).size(), 3u);
  ASSERT_EQ(korClient_session_sendBytes(s, &kb, "kwp/t", 5, 0), KORCLIENT_OK) << lastError();
  EXPECT_EQ(router_->wait({{"kind", "publish"}, {"d.topic", "kwp/t"}}, 4).size(), 4u);

  /* raw parts: payload and topic */
  korClient_bufInfo_t parts[KORCLIENT_BUFINFO_MAX_PARTS] = {};
  char rawTopic[] = "raw/t";
  char rawPayload[] = "raw payload";
  // Parts are placed by their index constants, and the zeroed entries stand for parts not given.
  // The full array length is passed even though only two are filled.
  parts[KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART] = {rawPayload, (korClient_uint32_t)strlen(rawPayload)};
  parts[KORCLIENT_BUFINFO_TOPIC_PART] = {rawTopic, (korClient_uint32_t)strlen(rawTopic)};
  ASSERT_EQ(korClient_session_send(s, parts, KORCLIENT_BUFINFO_MAX_PARTS, 0), KORCLIENT_OK) << lastError();
  json raw = router_->wait({{"kind", "publish"}, {"d.topic", "raw/t"}});
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0]["d"]["attachment"], hexOf(rawPayload));

  /* the batch, the pairs, the raw parts and the raw byte send count; the checked KWP sends do not */
  EXPECT_EQ(txStat(s, KORCLIENT_STATS_TX_DIRECT_MSGS), 50u + 3u + 1u + 1u);
}

/* A batch carries each message byte for byte as a single send does: small payloads, which the
 * batch gathers behind their headers, a payload too large for that, header fields, a user
 * property map and a time-to-live. */
TEST_F(SessionSend, BatchBytesMatchSingleSends)
{
  korClient_opaqueSession_pt s = connected({"SESSION_CLIENT_NAME", "c1"});
  ASSERT_NE(s, nullptr);
  // shape changes the message after topic and payload are set and before its first send, so both
  // ways of sending see the same message.
  struct Case {
    const char *name;
    std::string payload;
    std::function<void(korClient_opaqueMsg_pt)> shape;
  };
  // The order is part of the test: the last row puts a small payload behind larger ones in the
  // same batch. Payloads of 3000 and 513 bytes stand for those too large to be gathered.
  const Case cases[] = {
    {"small", "tiny", [](korClient_opaqueMsg_pt) {}},
    {"empty", "", [](korClient_opaqueMsg_pt) {}},
    {"large", std::string(3000, 'L'), [](korClient_opaqueMsg_pt) {}},
    {"just above the gathered size", std::string(513, 'g'), [](korClient_opaqueMsg_pt) {}},
    {"header fields", "hdr",
     [](korClient_opaqueMsg_pt m) {
       korClient_msg_setCorrelationId(m, "corr-1");
       korClient_msg_setApplicationMessageId(m, "app-1");
     }},
    {"user properties", "props",
     [](korClient_opaqueMsg_pt m) {
       korClient_opaqueContainer_pt map = nullptr;
       korClient_msg_createUserPropertyMap(m, &map, 256);
       korClient_container_addString(map, "v", "k");
     }},
    {"time-to-live", "ttl", [](korClient_opaqueMsg_pt m) { korClient_msg_setTimeToLive(m, 5000); }},
    {"small after large", "after", [](korClient_opaqueMsg_pt) {}},
  };
  std::vector<std::unique_ptr<Msg>> held;
  std::vector<korClient_opaqueMsg_pt> msgs;
  for (const Case &c : cases) {
    // The case name becomes part of the topic, so a differing frame can be told from its
    // neighbours.
    held.push_back(std::make_unique<Msg>(std::string("same/") + c.name, c.payload));
    c.shape(held.back()->p);
    msgs.push_back(held.back()->p);
  }
  // The same message objects are sent singly first and in the batch afterwards, so the comparison
  // also relies on a send leaving a message's encoding unchanged.
  for (korClient_opaqueMsg_pt m : msgs) ASSERT_EQ(korClient_session_sendMsg(s, m), KORCLIENT_OK) << lastError();
  const size_t n = msgs.size();
  json single = router_->wait({{"kind", "publish"}}, (int)n);
  ASSERT_EQ(single.size(), n);
  korClient_uint32_t written = 0;
  ASSERT_EQ(korClient_session_sendMultipleMsg(s, msgs.data(), (korClient_uint32_t)n, &written), KORCLIENT_OK)
    << lastError();
  EXPECT_EQ(written, n);
  json all = router_->wait({{"kind", "publish"}}, (int)(2 * n));
  ASSERT_EQ(all.size(), 2 * n);
  for (size_t i = 0; i < n; i++) {
    SCOPED_TRACE(cases[i].name);
    // The record holds the single sends first and the batch behind them, so message i is found
    // again at n + i. With the eight cases here, entry 2 is compared with entry 10.
    EXPECT_EQ(all[n + i]["hex"], single[i]["hex"]);
  }
}

/* The sequence number a received frame carries (0 without one). */
uint64_t seqNumOf(const json &frame)
{
  const std::string hex = frame["hex"];
  std::string bytes;
  // Turns each pair of hex digits back into a byte, "8b" into 139 for example; an odd digit at the
  // end would be left out.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
  korClient_bufInfo_t buf = {(void *)bytes.data(), (korClient_uint32_t)bytes.size()};
  korClient_opaqueMsg_pt m = nullptr;
  // Stays 0 when the frame cannot be decoded or carries no sequence number. A decoded message
  // belongs to this function, which frees it.
  korClient_int64_t sn = 0;
  if (korClient_msg_decodeFromKwp(&buf, &m) == KORCLIENT_OK) {
    korClient_msg_getSequenceNumber(m, &sn);
    korClient_msg_free(&m);
  }
  return (uint64_t)sn;
}

/* Generated sequence numbers follow on from batch to batch and to single sends, skip a message
 * that has its own, and leave no gap when a stale handle ends a batch. */
TEST_F(SessionSend, BatchesNumberTheirMessagesWithoutGaps)
{
  // Numbering is switched on by this property; without it the messages would go out without
  // generated numbers.
  korClient_opaqueSession_pt s = connected({"SESSION_CLIENT_NAME", "c1", "SESSION_SEND_SEQUENCE_NUMBER", "1"});
  ASSERT_NE(s, nullptr);
  std::vector<std::unique_ptr<Msg>> held;
  for (int i = 0; i < 6; i++) held.push_back(std::make_unique<Msg>("sn/t", "m" + std::to_string(i)));
  ASSERT_EQ(korClient_msg_setSequenceNumber(held[1]->p, 777), KORCLIENT_OK);
  korClient_opaqueMsg_pt first[3] = {held[0]->p, held[1]->p, held[2]->p};
  korClient_uint32_t written = 0;
  // The first message gets 1, the second keeps its own 777, and the third gets 2, so a message
  // with its own number does not use up a generated one.
  ASSERT_EQ(korClient_session_sendMultipleMsg(s, first, 3, &written), KORCLIENT_OK) << lastError();
  // A made-up value that no allocation here returned, placed between two valid messages so that
  // the batch fails partway through.
  const korClient_opaqueMsg_pt stale = (korClient_opaqueMsg_pt)(uintptr_t)0x7ffffff;
  korClient_opaqueMsg_pt second[3] = {held[3]->p, stale, held[4]->p};
  EXPECT_EQ(korClient_session_sendMultipleMsg(s, second, 3, &written), KORCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_PARAM_NULL_PTR);
  // The failed batch is not sent in part: the valid message ahead of the stale handle is held back
  // too, so the router sees four frames in the whole test.
  EXPECT_EQ(written, 0u);
  ASSERT_EQ(korClient_session_sendMsg(s, held[5]->p), KORCLIENT_OK) << lastError();
  json got = router_->wait({{"kind", "publish"}, {"d.topic", "sn/t"}}, 4);
  ASSERT_EQ(got.size(), 4u);
  const uint64_t want[] = {1, 777, 2, 4}; /* the stale batch numbered its first message (3) and sent nothing */
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(seqNumOf(got[i]), want[i]) << i;
}

} // namespace
