/*
 * Stream parsers of different connections run on different threads at the same time: the
 * process-wide record of passes that held more than one message is shared by all of them, and
 * messages kept on one thread are released on another while their parser goes on.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kwp_test_util.h"
#include "kwp_vectors.h"

using namespace kwpv;

namespace {

class KwpThreads : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(KORCLIENT_OK, lib_.rc()); }
  LibraryScope lib_;
  LogCapture log_;
};

TEST_F(KwpThreads, ParsersOnSeveralThreadsShareOnlyWhatIsMadeForIt)
{
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::vector<size_t> delivered(kThreads, 0);
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &delivered] {
      for (int round = 0; round < 50; round++) {
        TestSession s;
        s.startParser();
        /* several messages in one read, then a bad version: the fatal text reads the record */
        EXPECT_EQ(KORCLIENT_OK, s.feed(cat({kR9Publish, kSummaryMsg, kR10PublishPrio}), 11));
        EXPECT_EQ(KORCLIENT_FAIL, s.feed(hexBytes("06 00 00 00")));
        delivered[t] += s.delivered().size();
      }
    });
  }
  for (std::thread &th : threads) th.join();
  for (size_t n : delivered) EXPECT_EQ(150u, n);
}

TEST_F(KwpThreads, AMessageKeptOnOneThreadIsReleasedOnAnother)
{
  TestSession s;
  std::vector<korClient_opaqueMsg_pt> handed;
  s.inspect = [&](_korClient_kwpParsing_pt p) {
    handed.push_back(p->opaqueRxMsg);
    p->appOwnsMessage = 1;
  };
  s.startParser();
  Bytes stream;
  for (int i = 0; i < 30; i++) stream = cat({stream, kR9Publish, kSummaryMsg});
  std::thread releaser;
  size_t released = 0;
  for (size_t at = 0; at < stream.size(); at += 200) {
    ASSERT_EQ(KORCLIENT_OK, s.feed(Bytes(stream.begin() + at, stream.begin() + std::min(stream.size(), at + 200))));
    if (releaser.joinable()) releaser.join();
    std::vector<korClient_opaqueMsg_pt> batch(handed.begin() + released, handed.end());
    released = handed.size();
    releaser = std::thread([batch]() mutable {
      for (korClient_opaqueMsg_pt &h : batch) korClient_msg_free(&h);
    });
  }
  if (releaser.joinable()) releaser.join();
  EXPECT_EQ(60u, handed.size());
  _korClient_kwpParsing_pt p = s.parser();
  /* only the parser's own message holds the block now */
  EXPECT_EQ(1 + p->rxMsgDataBlockRefCountAdj, p->rxBlock_p->dbRefCount.load());
}

} /* namespace */
