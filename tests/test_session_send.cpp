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
  korClient_bufInfo_t buf{};
  korClient_opaqueDatablock_pt block = nullptr;
  if (_korClient_msg_encodeToKWP(msg_p, &buf, &block) != KORCLIENT_OK) return {};
  std::string bytes((const char *)buf.buf_p, buf.bufSize);
  korClient_datablock_free(&block);
  return bytes;
}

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
  static korClient_opaqueMsg_pt msgs[51];
  for (auto &p : msgs) p = m.p;
  static korClient_uint32_t written;
  static korClient_sendMultiple_t pairs[51];
  static char topic[] = "a/b";
  for (auto &p : pairs) p = {0, {topic, 3}, {topic, 3}};
  static korClient_bufInfo_t empty = {nullptr, 0};
  static korClient_bufInfo_t parts[KORCLIENT_BUFINFO_MAX_PARTS];
  const std::string keepAlive = std::string("\x03\x8b\x00\x01\x00\x00\x00\x0c\x00\x00\x00\x0c", 12);
  static std::string ka;
  ka = keepAlive;
  static korClient_bufInfo_t kaBuf;
  kaBuf = {(void *)ka.data(), (korClient_uint32_t)ka.size()};
  static std::string two;
  two = encoded(m.p) + encoded(m.p);
  static korClient_bufInfo_t twoBuf;
  twoBuf = {(void *)two.data(), (korClient_uint32_t)two.size()};

  const BadCall cases[] = {
    {"sendMsg without a message", [](korClient_opaqueSession_pt s) { return korClient_session_sendMsg(s, nullptr); },
     KORCLIENT_SUBCODE_PARAM_NULL_PTR},
    {"send without parts", [](korClient_opaqueSession_pt s) { return korClient_session_send(s, nullptr, 1, 0); },
     KORCLIENT_SUBCODE_PARAM_NULL_PTR},
    {"send with no part", [](korClient_opaqueSession_pt s) { return korClient_session_send(s, parts, 0, 0); },
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"send persistent and non-persistent",
     [](korClient_opaqueSession_pt s) {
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
    EXPECT_EQ(got[i]["d"]["attachment"], hexOf("m" + std::to_string(i))) << i;
  }

  /* topic-and-payload pairs */
  char topic[] = "pairs/t";
  char payload[] = "pp";
  korClient_sendMultiple_t pairs[3];
  for (auto &p : pairs) p = {0, {topic, (korClient_uint32_t)strlen(topic)}, {payload, 2}};
  ASSERT_EQ(korClient_session_sendMultiple(s, pairs, 3, sizeof(korClient_sendMultiple_t)), KORCLIENT_OK) << lastError();
  EXPECT_EQ(router_->wait({{"kind", "publish"}, {"d.topic", "pairs/t"}}, 3).size(), 3u);

  /* pre-encoded KWP goes out byte for byte */
  Msg k("kwp/t", "encoded");
  std::string bytes = encoded(k.p);
  korClient_bufInfo_t kb = {(void *)bytes.data(), (korClient_uint32_t)bytes.size()};
  ASSERT_EQ(korClient_session_sendKwp(s, &kb), KORCLIENT_OK) << lastError();
  json one = router_->wait({{"kind", "publish"}, {"d.topic", "kwp/t"}});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["hex"], hexOf(bytes));
  korClient_bufInfo_t kbs[2] = {kb, kb};
  ASSERT_EQ(korClient_session_sendMultipleKwp(s, kbs, 2), KORCLIENT_OK) << lastError();
  EXPECT_EQ(router_->wait({{"kind", "publish"}, {"d.topic", "kwp/t"}}, 3).size(), 3u);
  ASSERT_EQ(korClient_session_sendBytes(s, &kb, "kwp/t", 5, 0), KORCLIENT_OK) << lastError();
  EXPECT_EQ(router_->wait({{"kind", "publish"}, {"d.topic", "kwp/t"}}, 4).size(), 4u);

  /* raw parts: payload and topic */
  korClient_bufInfo_t parts[KORCLIENT_BUFINFO_MAX_PARTS] = {};
  char rawTopic[] = "raw/t";
  char rawPayload[] = "raw payload";
  parts[KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART] = {rawPayload, (korClient_uint32_t)strlen(rawPayload)};
  parts[KORCLIENT_BUFINFO_TOPIC_PART] = {rawTopic, (korClient_uint32_t)strlen(rawTopic)};
  ASSERT_EQ(korClient_session_send(s, parts, KORCLIENT_BUFINFO_MAX_PARTS, 0), KORCLIENT_OK) << lastError();
  json raw = router_->wait({{"kind", "publish"}, {"d.topic", "raw/t"}});
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0]["d"]["attachment"], hexOf(rawPayload));

  /* the batch, the pairs, the raw parts and the raw byte send count; the checked KWP sends do not */
  EXPECT_EQ(txStat(s, KORCLIENT_STATS_TX_DIRECT_MSGS), 50u + 3u + 1u + 1u);
}

} // namespace
