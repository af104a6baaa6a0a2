/*
 * Subscription management and keep-alive messages: the requests of the router's vectors and
 * their other forms byte for byte, the listening side's answers (the router's vectors) with
 * their text fitted to the buffer, and the text a received answer is shown by, from a table
 * of echoed requests well and badly formed.
 */
#include <gtest/gtest.h>

#include <string>

#include "kwp_ctl_test_util.h"
#include "kwp_vectors.h"

namespace {

// Builds SMP requests for one test session and returns them as hex, so that a failed comparison
// shows the bytes. Both helpers leave the builder's return code in rc_, which therefore speaks for
// the latest request alone. Members are destroyed in reverse order: the session goes before the
// library scope, and the log capture last.
class Smp : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(KORCLIENT_OK, lib_.rc()); }
  std::string topicRequest(const std::string &topic, uint32_t flags, uint32_t add, uint32_t tag,
                           uint32_t capacity = 8192)
  {
    std::vector<uint8_t> m(capacity);
    // len carries the capacity in and the number of bytes written out. A refused request leaves it
    // at 0, so the helper returns an empty string, which is how the tests tell failure.
    uint32_t len = capacity;
    rc_ = _korClient_createSmpTopicSubscribeMsg(m.data(), &len, s_.rec(), topic.data(), (uint32_t)topic.size(), flags,
                                                add, tag, "test");
    return hexRaw(m.data(), len);
  }
  std::string endpointRequest(const std::string &topic, const std::string &name, uint32_t epId, uint32_t flags,
                              uint32_t add, uint32_t tag)
  {
    std::vector<uint8_t> m(8192);
    uint32_t len = (uint32_t)m.size();
    // The topic goes by pointer and length, the endpoint name as a zero-terminated string whose
    // length the builder has to find itself.
    rc_ = _korClient_createSmpEndpointSubscriptionMsg(m.data(), &len, s_.rec(), topic.data(), (uint32_t)topic.size(),
                                                      name.c_str(), epId, flags, add, tag, "test");
    return hexRaw(m.data(), len);
  }

  LogCapture log_;
  LibraryScope lib_{KORCLIENT_LOG_NOTICE};
  TestSession s_;
  // Starts as a failure, so a test that reads it before a request was built does not see success.
  korClient_returnCode_t rc_ = KORCLIENT_FAIL;
};

TEST_F(Smp, Requests)
{
  EXPECT_EQ(hexRaw(kwpv::kR6SubAdd.data(), kwpv::kR6SubAdd.size()), topicRequest("a/b", 0, 1, 1));
  EXPECT_EQ(hexRaw(kwpv::kR7Barrier.data(), kwpv::kR7Barrier.size()), topicRequest("#P2P/v:r1/c1/>", 0, 7, 1));
  EXPECT_EQ(hexRaw(kwpv::kR8QSubAdd.data(), kwpv::kR8QSubAdd.size()),
            endpointRequest("a/b", "q1", _KORCLIENT_FLOW_QUEUE, 0, 1, 0));
  /* untagged, all deliver-to-one messages: a 12-byte header, flags 0x14 */
  EXPECT_EQ("038f00010000000c00000016"
            "810000000a14612f6200",
            topicRequest("a/b", KORCLIENT_SUBSCRIBE_FLAGS_RX_ALL_DELIVER_TO_ONE, 0, 0));
  // The tag adds 4 bytes to the 12-byte header, giving 0x10. The body's length 0x0f counts itself:
  // 6 bytes of type, length and flags, 4 for the name and 5 for the topic; 16 + 15 is the total
  // 0x1f. Each string has a length byte that counts its zero, so "q1" has 3. The low bits of the
  // type say what is done: 0x83 removes a queue's subscription.
  EXPECT_EQ("038f0001000000100000001f"
            "23000009"
            "830000000f0c"
            "037131"
            "00"
            "04612f62"
            "00",
            endpointRequest("a/b", "q1", _KORCLIENT_FLOW_QUEUE, 0, 0, 9));
  // The deliver-to-one flag adds 0x10 to the usual 0x0c, giving 0x1c, and a client name is added
  // with type 0x84.
  EXPECT_EQ(
    "038f0001000000100000001f"
    "23000009"
    "840000000f1c"
    "036331"
    "00"
    "04612f62"
    "00",
    endpointRequest("a/b", "c1", _KORCLIENT_FLOW_CLIENTNAME, KORCLIENT_SUBSCRIBE_FLAGS_RX_ALL_DELIVER_TO_ONE, 1, 9));
  EXPECT_EQ(KORCLIENT_OK, rc_);
}

TEST_F(Smp, RequestsThatCannotBeBuilt)
{
  // Endpoint kind 3 has no request form, so it is refused as a parameter error before size
  // matters.
  EXPECT_EQ("", endpointRequest("a/b", "te", 3, 0, 1, 0));
  EXPECT_EQ(KORCLIENT_FAIL, rc_);
  EXPECT_EQ(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, lastSubCode());
  /* a name or topic whose length byte cannot count it and its zero */
  EXPECT_EQ("", endpointRequest("a/b", std::string(255, 'q'), _KORCLIENT_FLOW_QUEUE, 0, 1, 0));
  EXPECT_EQ(KORCLIENT_FAIL, rc_);
  // 254 characters and the zero make 255, the largest count one byte holds; 255 characters would
  // need 256.
  EXPECT_NE("", endpointRequest(std::string(254, 't'), std::string(254, 'q'), _KORCLIENT_FLOW_QUEUE, 0, 1, 0));
  EXPECT_EQ("", endpointRequest(std::string(255, 't'), "q1", _KORCLIENT_FLOW_QUEUE, 0, 1, 0));
  /* a buffer one byte short */
  EXPECT_EQ("", topicRequest("a/b", 0, 1, 1, 25));
  EXPECT_EQ(KORCLIENT_FAIL, rc_);
  EXPECT_EQ(KORCLIENT_SUBCODE_INSUFFICIENT_SPACE, lastSubCode());
  // The tagged request takes 16 bytes of header and 10 of body, so 26 is the exact fit; the hex
  // form has two characters per byte.
  EXPECT_EQ(26u * 2, topicRequest("a/b", 0, 1, 1, 26).size());
}

TEST_F(Smp, AnswersOfTheListeningSide)
{
  uint8_t m[512];
  uint32_t len = sizeof(m);
  ASSERT_EQ(KORCLIENT_OK, _korClient_createSmpTopicSubscribeRespMsg(m, &len, "a/b", 0x0C, 1, 1, 1, 200, "OK"));
  EXPECT_EQ(hexRaw(kwpv::kW8Sub200.data(), kwpv::kW8Sub200.size()), hexRaw(m, len));
  // len now holds the size of the previous answer and has to be set back to the capacity before
  // the buffer is used again.
  len = sizeof(m);
  ASSERT_EQ(KORCLIENT_OK, _korClient_createSmpTopicSubscribeRespMsg(m, &len, "a/b", 0x0C, 1, 1, 1, 400,
                                                                    "Subscription Already Exists"));
  EXPECT_EQ(hexRaw(kwpv::kW9SubExists.data(), kwpv::kW9SubExists.size()), hexRaw(m, len));
  /* the text is shortened to fit; a buffer even the empty text does not fit fails */
  len = 3 + 10 + 29;
  // Of the 42 bytes, 29 are fixed (12 header, 4 tag, 6 before the text, 7 around the topic) and 3
  // are the topic. That leaves 10 for the text, which becomes "Subscripti", and its parameter
  // length is 6 + 10 = 0x10.
  ASSERT_EQ(KORCLIENT_OK,
            _korClient_createSmpTopicSubscribeRespMsg(m, &len, "a/b", 0x04, 0, 1, 2, 400, "Subscription Not Found"));
  EXPECT_EQ("038f0001000000200000002a"
            "23000002"
            "081000000190"
            "537562736372697074"
            "69"
            "810000000a04612f6200",
            hexRaw(m, len));
  len = 3 + 29 - 1;
  // The room check counts the tag's 4 bytes even for an answer without one, so a three-character
  // topic needs 32 bytes here.
  EXPECT_EQ(KORCLIENT_FAIL, _korClient_createSmpTopicSubscribeRespMsg(m, &len, "a/b", 0x04, 0, 0, 0, 400, ""));
  EXPECT_EQ("Buffer of length 31, not large enough for SMP Response", lastErrorText());
  /* at most 248 characters of text */
  len = sizeof(m);
  const std::string text(300, 'x');
  ASSERT_EQ(KORCLIENT_OK, _korClient_createSmpTopicSubscribeRespMsg(m, &len, "t", 0x04, 1, 0, 0, 503, text.c_str()));
  // The text parameter comes to 6 + 248 = 254, which still fits its 1-byte length. This answer has
  // no tag, so the fixed header is 12 bytes.
  EXPECT_EQ(12u + 6 + 248 + 8, len);
}

TEST_F(Smp, KeepAlives)
{
  const uint8_t *m;
  uint32_t len;
  // The call hands back a pointer and a length instead of filling a buffer of the caller's. The
  // router's capability flag picks the 12-byte or the 8-byte form.
  _korClient_returnKeepAliveMsg(&m, &len, s_.rec());
  EXPECT_EQ(hexRaw(kwpv::kR1KeepAliveV3.data(), 12), hexRaw(m, len));
  s_.rec()->rtrCapabilities.kwpV3 = false;
  _korClient_returnKeepAliveMsg(&m, &len, s_.rec());
  EXPECT_EQ(hexRaw(kwpv::kR2KeepAliveV2.data(), 8), hexRaw(m, len));
  // The response takes no session, so its 20 bytes do not depend on the header version chosen
  // above.
  _korClient_returnKeepAliveRespMsg(&m, &len);
  EXPECT_EQ(hexRaw(kwpv::kW1KeepAliveResp.data(), 20), hexRaw(m, len));
}

/* The text of a received answer, from the request it echoes. */
TEST_F(Smp, TheTextOfAnAnswer)
{
  // One echoed request and what must be read from it. A length that runs past the echo is cut to
  // the bytes left, and the last of these is taken as the zero: in 02 71 00 ff 61 2f the name is
  // "q", and the topic's ff shrinks to 2 bytes, giving "a".
  struct Case {
    const char *what;
    int32_t code;
    const char *resp;
    const char *echo;
    const char *text;
    const char *topic;
    uint32_t flags, add;
  } cases[] = {
    {"200 to a topic add", 200, "OK", "800000000a0c612f6200", "a/b", "a/b", 0, 1},
    {"400 to the removal of a topic on a queue", 400, "Subscription Not Found",
     "830000000f14"
     "03713100"
     "04612f6200",
     "Subscription Not Found - Topic 'a/b' Queue 'q1' Unsubscribe: Response code: '400'; Flags: '14'; ", "a/b", 4, 0},
    {"403 to a client-name add", 403, "Subscription ACL Denied",
     "840000000f0c"
     "03633100"
     "04612f6200",
     "Subscription ACL Denied - Topic 'a/b' Client Name 'c1' Subscribe: Response code: '403'; Flags: 'c'; ", "a/b", 0,
     1},
    {"400 to a topic removal", 400, "x", "810000000a04612f6200",
     "x - Topic 'a/b' Unsubscribe: Response code: '400'; Flags: '4'; ", "a/b", 0, 0},
    {"a queue name of length 0", 400, "x",
     "82000000000c"
     "00"
     "04612f6200",
     "x - Topic 'a/b' Queue '' Subscribe: Response code: '400'; Flags: 'c'; ", "a/b", 0, 1},
    {"a topic without its zero", 200, "OK", "800000000a0c612f6258", "a/b", "a/b", 0, 1},
    {"no echoed request", 503, "Service Unavailable", "80000000070c",
     "Response code: '503'; Response string = 'Service Unavailable'; ", "", 0, 0},
    {"unknown type", 400, "x", "860000000a0c612f6200", "Unknown SMP message type 6", "", 0, 0},
    {"a name length past the echo", 400, "x", "820000000a0cff71",
     "x - Topic '' Queue '' Subscribe: "
     "Response code: '400'; Flags: 'c'; ",
     "", 0, 1},
    {"a topic length past the echo", 400, "x", "820000000a0c027100ff612f",
     "x - Topic 'a' Queue 'q' Subscribe: "
     "Response code: '400'; Flags: 'c'; ",
     "a", 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes echo = hexBytes(c.echo);
    const Bytes before = echo;
    const korClient_bufInfo_t info = {echo.data(), (uint32_t)echo.size()};
    char topic[_KORCLIENT_SMP_TOPIC_BUF_SIZE];
    char text[512];
    // Neither 99 is an expected result, so the cases that end early prove that both outputs are
    // still set to 0.
    uint32_t flags = 99, add = 99;
    EXPECT_EQ(text, _korClient_extractSMPResponseInfo(c.code, c.resp, &info, topic, &flags, &add, text, sizeof(text)));
    EXPECT_STREQ(c.text, text);
    EXPECT_STREQ(c.topic, topic);
    EXPECT_EQ(c.flags, flags);
    EXPECT_EQ(c.add, add);
    EXPECT_EQ(before, echo); /* the received bytes stay as they came */
  }
}

TEST_F(Smp, TheTextStaysInsideItsBuffers)
{
  const Bytes echo = cat({hexBytes("80000001060c"), Bytes(260, 't'), hexBytes("00")});
  const korClient_bufInfo_t info = {const_cast<uint8_t *>(echo.data()), (uint32_t)echo.size()};
  // The 8 spare bytes and the 0x5A filling make a write past the topic buffer land in the test's
  // own memory.
  char topic[_KORCLIENT_SMP_TOPIC_BUF_SIZE + 8];
  memset(topic, 0x5A, sizeof(topic));
  char text[32];
  memset(text, 0x5A, sizeof(text));
  uint32_t flags, add;
  /* a topic longer than any subscription's is not cut to one */
  _korClient_extractSMPResponseInfo(400, "a long response text", &info, topic, &flags, &add, text, 20);
  EXPECT_STREQ("", topic);
  // Byte 1 still has the filling, so the refused topic left nothing behind but the zero at byte 0.
  EXPECT_EQ(0x5A, topic[1]);
  // The size passed was 20 of the 32 bytes: 19 characters and the zero, with byte 20 untouched.
  EXPECT_EQ(19u, strlen(text));
  EXPECT_EQ(0x5A, text[20]);
  /* no room: nothing written */
  text[0] = 'k';
  _korClient_extractSMPResponseInfo(400, "x", &info, topic, &flags, &add, text, 0);
  EXPECT_EQ('k', text[0]);
}

} /* namespace */
