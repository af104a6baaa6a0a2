/*
 * The compression layer over the TCP layer against a Python zlib peer on loopback
 * (tests/support/zlib_peer.py) that echoes: plain before START, and after it inflates one raw
 * deflate stream and sends back another. Writes come from an application thread, reads and
 * drains from the context thread, through a send buffer of 1 KiB.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "chain_test_util.h"
#include "support/child_process.h"

std::atomic<int> HookCounts::attach{0};
std::atomic<int> HookCounts::detach{0};

using namespace kortest;

namespace {

const std::string kZlibPeer = std::string(KOR_SOURCE_DIR) + "/tests/support/zlib_peer.py";

/* Runs of random bytes and of repetitive text, so that both kinds of deflate block go by. */
std::string mixed(size_t n)
{
  std::mt19937 r(5);
  std::string s;
  while (s.size() < n) {
    size_t run = 1 + r() % 20000;
    if (r() % 2) {
      for (size_t i = 0; i < run; i++) s += (char)r();
    } else {
      static const std::string text = "temperature=21.5;pressure=1013;topic=plant/hall/7;";
      for (size_t i = 0; i < run; i++) s += text[i % text.size()];
    }
  }
  s.resize(n);
  return s;
}

class CompressionPeer : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_EQ(lib_.rc(), KORCLIENT_OK);
    context_ = makeContext({"CONTEXT_CREATE_THREAD", "1", "CONTEXT_TIME_RES_MS", "10"});
    ASSERT_NE(context_, nullptr);
    peer_.reset(new ChildProcess({"/usr/bin/python3", kZlibPeer, "--sockbuf", "2048"}));
    std::string line = peer_->readLine();
    ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
    port_ = atoi(line.c_str() + 5);
    s_.reset(new ChainSession(context_));
    s_->props().compressionLevel = 6;
    /* The library sends through 1 KiB. Receive windows stay at 2 KiB: below that this
     * machine's TCP holds a sender back for its persist timer, whoever the peer is. */
    s_->props().socketSendBufSize = 1024;
    s_->props().socketRcvBufSize = 2048;
    s_->build({{&_korClient_compressionFunctions, &s_->conn().transDataComp}});
  }
  void TearDown() override
  {
    s_.reset();
    peer_.reset();
    EXPECT_EQ(korClient_context_destroy(&context_), KORCLIENT_OK);
  }
  korClient_returnCode_t startCompressing()
  {
    return s_->top()->methods.tCntlFunction_p(s_->top(), _KORCLIENT_COMPRESSION_CMD_START, nullptr);
  }

  CtxLibrary lib_;
  korClient_opaqueContext_pt context_ = nullptr;
  std::unique_ptr<ChildProcess> peer_;
  std::unique_ptr<ChainSession> s_;
  int port_ = 0;
};

TEST_F(CompressionPeer, PlainBeforeStartThenFiveMegabytesRoundTripCompressed)
{
  ASSERT_EQ(s_->open("tcp://127.0.0.1:" + std::to_string(port_)), KORCLIENT_OK);
  ASSERT_TRUE(s_->connected()) << s_->failure();
  /* the login goes as it is */
  ASSERT_TRUE(s_->writeAll("plain login", false));
  ASSERT_TRUE(s_->waitFor([&] { return s_->receivedSize() == 11; }));
  EXPECT_EQ(s_->received(), "plain login");
  EXPECT_EQ(peer_->ask("STATS").substr(0, 12), "STATS 11 0 0");

  ASSERT_EQ(peer_->ask("START"), "STARTED");
  ASSERT_EQ(startCompressing(), KORCLIENT_OK);
  const std::string data = mixed(5 << 20);
  /* writes of many sizes, from this thread, as senders do */
  std::mt19937 r(3);
  size_t off = 0;
  while (off < data.size()) {
    size_t n = std::min<size_t>(data.size() - off, 1 + r() % 100000);
    ASSERT_TRUE(s_->writeAll(data.substr(off, n), false, n)) << s_->failure();
    off += n;
  }
  ASSERT_EQ(s_->top()->methods.flushFunction_p(s_->top()), KORCLIENT_OK);
  ASSERT_TRUE(s_->waitFor([&] { return s_->receivedSize() >= 11 + data.size() || !s_->failure().empty(); }, 120000))
    << s_->receivedSize() << " bytes back; " << s_->failure() << "; peer " << peer_->ask("STATS");
  EXPECT_TRUE(s_->received().substr(11) == data) << "the echo differs";
  EXPECT_EQ(s_->failure(), "");

  /* both directions really were compressed, each from the start of a raw deflate stream */
  std::string stats = peer_->ask("STATS");
  unsigned long long plainIn = 0, compressedIn = 0, compressedOut = 0;
  char first[8] = "";
  ASSERT_EQ(sscanf(stats.c_str(), "STATS %llu %llu %llu %7s", &plainIn, &compressedIn, &compressedOut, first), 4)
    << stats;
  EXPECT_EQ(plainIn, 11u);
  EXPECT_LT(compressedIn, data.size());
  EXPECT_GT(compressedIn, 0u);
  EXPECT_EQ(stats.find("ERROR"), std::string::npos) << stats;
  EXPECT_NE(strtoul(first, nullptr, 16) >> 8 & 0x06, 0x06u) << "not a deflate block header: " << first;
  EXPECT_EQ(s_->session_p->txStats[KORCLIENT_STATS_TX_COMPRESSED_BYTES], compressedIn);
  EXPECT_EQ(s_->session_p->rxStats[KORCLIENT_STATS_RX_COMPRESSED_BYTES], compressedOut);
}

TEST_F(CompressionPeer, ACorruptStreamFromThePeerFailsTheReadAndTheFailureStays)
{
  ASSERT_EQ(s_->open("tcp://127.0.0.1:" + std::to_string(port_)), KORCLIENT_OK);
  ASSERT_TRUE(s_->connected()) << s_->failure();
  ASSERT_EQ(startCompressing(), KORCLIENT_OK);
  /* the layer's own deflate bytes come back from the plain echo and inflate again */
  std::string text(4000, 'k');
  ASSERT_TRUE(s_->writeAll(text, false));
  ASSERT_TRUE(s_->waitFor([&] { return s_->receivedSize() == text.size(); }));
  EXPECT_TRUE(s_->received() == text);
  /* bytes written past the layer come back as a block of the reserved type */
  std::string junk(64, '\xff');
  _korClient_transport_t *tcp_p = s_->top()->nextTransport_p;
  _korClient_ioVector_t v = {(void *)junk.data(), junk.size()};
  korClient_uint32_t left = (korClient_uint32_t)junk.size();
  ASSERT_EQ(s_->onCtx([&] { return tcp_p->methods.writeFunction_p(tcp_p, &v, 1, &left); }), KORCLIENT_OK);
  EXPECT_TRUE(s_->waitFor([&] { return !s_->failure().empty(); }));
  EXPECT_EQ(s_->failureSubCode(), KORCLIENT_SUBCODE_PROTOCOL_ERROR);
  EXPECT_NE(s_->failure().find("Error in ingress decompression stream for conn 'main'"), std::string::npos)
    << s_->failure();
  EXPECT_EQ(s_->receivedSize(), text.size());
  v = {(void *)text.data(), text.size()};
  left = (korClient_uint32_t)text.size();
  EXPECT_EQ(s_->top()->methods.writeFunction_p(s_->top(), &v, 1, &left), KORCLIENT_FAIL);
  EXPECT_EQ(s_->top()->methods.flushFunction_p(s_->top()), KORCLIENT_FAIL);
}

} // namespace
