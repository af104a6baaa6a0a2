/*
 * Names of temporary destinations and queue network names: their forms, what they need of the
 * session, and buffers that are just too short.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "_korClientSession.h"
#include "runtime_test_util.h"
#include "session_test_util.h"

namespace {

std::string lastErrorText()
{
  return korClient_getLastErrorInfo()->errorStr;
}

class Names : public ::testing::Test {
protected:
  LibraryScope lib;
  kortest::BareSession session;
  korClient_opaqueSession_pt handle = nullptr;
  const korClient_opaqueSession_pt stale = (korClient_opaqueSession_pt)(uintptr_t)0x7ffffff;
  char buf[300];
  void SetUp() override
  {
    ASSERT_EQ(lib.rc(), KORCLIENT_OK);
    handle = _korClient_safePtr_alloc(session.s, _SESSION_PTR_TYPE);
    ASSERT_NE(handle, nullptr);
  }
  void TearDown() override { _korClient_safePtr_free(handle); }
  void loggedIn() { strcpy(session.s->connectProps.vridName_a, "v:r1"); }
};

/* The text after the prefix is a 36-character UUID. */
void expectUuidAfter(const std::string &name, const std::string &prefix)
{
  ASSERT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
  const std::string uuid = name.substr(prefix.size());
  ASSERT_EQ(uuid.size(), 36u) << name;
  for (size_t i = 0; i < uuid.size(); i++) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(uuid[i], '-');
    } else {
      EXPECT_TRUE(isxdigit((unsigned char)uuid[i])) << name;
    }
  }
}

TEST_F(Names, TemporaryTopicsAndQueuesNeedTheVirtualRouterName)
{
  EXPECT_EQ(korClient_session_createTemporaryTopicName(handle, buf, sizeof(buf)), KORCLIENT_FAIL);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED);
  EXPECT_EQ(lastErrorText(),
            "Session '(t)' No VRID name - attempted to create non-durable topic before session ever established");
  EXPECT_EQ(korClient_session_createTemporaryQueueName(handle, buf, sizeof(buf)), KORCLIENT_FAIL);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED);
  EXPECT_EQ(lastErrorText(), "Session '(t)' No VRID name - attempted to create queue network name before session "
                             "ever established");

  loggedIn();
  ASSERT_EQ(korClient_session_createTemporaryTopicName(handle, buf, sizeof(buf)), KORCLIENT_OK);
  expectUuidAfter(buf, "#P2P/TTMP/v:r1/");
  const std::string first = buf;
  ASSERT_EQ(korClient_session_createTemporaryTopicName(handle, buf, sizeof(buf)), KORCLIENT_OK);
  EXPECT_NE(first, buf);
  ASSERT_EQ(korClient_session_createTemporaryQueueName(handle, buf, sizeof(buf)), KORCLIENT_OK);
  expectUuidAfter(buf, "#P2P/QTMP/v:r1/");

  EXPECT_EQ(korClient_session_createTemporaryTopicName(stale, buf, sizeof(buf)), KORCLIENT_FAIL);
  EXPECT_NE(lastErrorText().find("Bad session pointer"), std::string::npos);
  EXPECT_EQ(korClient_session_createTemporaryTopicName(handle, nullptr, 10), KORCLIENT_FAIL);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_PARAM_NULL_PTR);
}

TEST_F(Names, ABufferOneByteShortFailsAndHoldsNoCutName)
{
  loggedIn();
  const size_t topicLen = strlen("#P2P/TTMP/v:r1/") + 36;
  ASSERT_EQ(korClient_session_createTemporaryTopicName(handle, buf, topicLen + 1), KORCLIENT_OK);
  EXPECT_EQ(korClient_session_createTemporaryTopicName(handle, buf, topicLen), KORCLIENT_FAIL);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_INSUFFICIENT_SPACE);
  EXPECT_EQ(lastErrorText(), "Session '(t)' insufficient space in buffer for non-durable topic");
  EXPECT_STREQ(buf, "");

  const size_t queueLen = strlen("#P2P/QUE/q1");
  ASSERT_EQ(korClient_createQueueNetworkName("q1", nullptr, nullptr, 1, buf, queueLen + 1), KORCLIENT_OK);
  EXPECT_STREQ(buf, "#P2P/QUE/q1");
  EXPECT_EQ(korClient_createQueueNetworkName("q1", nullptr, nullptr, 1, buf, queueLen), KORCLIENT_FAIL);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_INSUFFICIENT_SPACE);
  EXPECT_EQ(lastErrorText(), "korClient_createQueueNetworkName: insufficient space in buffer for queue network name");
  EXPECT_STREQ(buf, "");
}

TEST_F(Names, QueueNetworkNames)
{
  loggedIn();
  struct {
    const char *hostId;
    bool useSession;
    bool durable;
    korClient_returnCode_t rc;
    const char *name; /* or the failure's text */
  } cases[] = {
    {"h1", true, true, KORCLIENT_OK, "#P2P/QUE/q"}, /* a durable name ignores the host id */
    {nullptr, false, true, KORCLIENT_OK, "#P2P/QUE/q"},
    {"h1", false, false, KORCLIENT_OK, "#P2P/QTMP/h1/q"},
    {nullptr, true, false, KORCLIENT_OK, "#P2P/QTMP/v:r1/q"},
    {"", true, false, KORCLIENT_FAIL, "Empty hostId in korClient_createQueueNetworkName"},
    {nullptr, false, false, KORCLIENT_FAIL, "NULL hostId and bad session pointer in korClient_createQueueNetworkName"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    korClient_returnCode_t rc =
      korClient_createQueueNetworkName("q", c.hostId, c.useSession ? handle : stale, c.durable, buf, sizeof(buf));
    ASSERT_EQ(rc, c.rc);
    EXPECT_EQ(rc == KORCLIENT_OK ? std::string(buf) : lastErrorText(), c.name);
  }
  EXPECT_EQ(korClient_createQueueNetworkName(nullptr, "h", nullptr, 0, buf, sizeof(buf)), KORCLIENT_FAIL);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_PARAM_NULL_PTR);
}

} // namespace
