/*
 * The connection's buffered transmit data and its flush: appends fill the tail block before a
 * new one is taken, the flush writes the chain in order and whole, at most ten elements a
 * write, and with a small socket send buffer set at most that many bytes a write, so that the
 * peer's acknowledgements are not held back by its delayed-acknowledgement timer. The top layer
 * is a recording one that takes what each case lets it take.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "_korClientSession.h"
#include "runtime_test_util.h"
#include "session_test_util.h"

namespace {

/* What the recording layer saw and how much it takes a write (0: everything offered). */
struct Sink {
  std::string bytes;
  std::vector<uint32_t> offers;
  uint32_t maxVectorCount = 0;
  uint32_t takePerWrite = 0;
  uint32_t writesLeft = UINT32_MAX; /* writes that take anything; later ones take nothing */
};
Sink *sink_p = nullptr;

korClient_returnCode_t recordWrite(_korClient_transport_t *, _korClient_ioVector_pt vector_p, korClient_uint32_t count,
                                   korClient_uint32_t *bytesToWrite_p)
{
  uint32_t offered = 0;
  for (uint32_t i = 0; i < count; i++) offered += (uint32_t)vector_p[i].len;
  EXPECT_EQ(offered, *bytesToWrite_p);
  sink_p->offers.push_back(offered);
  sink_p->maxVectorCount = std::max(sink_p->maxVectorCount, (uint32_t)count);
  uint32_t take = sink_p->writesLeft == 0 ? 0 : offered;
  if (sink_p->writesLeft != 0 && sink_p->takePerWrite != 0) take = std::min(take, sink_p->takePerWrite);
  if (sink_p->writesLeft != 0 && sink_p->writesLeft != UINT32_MAX) sink_p->writesLeft--;
  for (uint32_t i = 0, left = take; i < count && left > 0; i++) {
    const uint32_t n = std::min(left, (uint32_t)vector_p[i].len);
    sink_p->bytes.append((const char *)vector_p[i].base_p, n);
    left -= n;
  }
  *bytesToWrite_p = offered - take;
  return KORCLIENT_OK;
}

korClient_returnCode_t noEvents(struct _korClient_session *, struct _korClient_transport *, korClient_fdEvent_t)
{
  return KORCLIENT_OK;
}

class TxBuffer : public ::testing::Test {
protected:
  LibraryScope lib;
  kortest::BareSession session;
  Sink sink;
  _korClient_connectionData_t *con_p = &session.s->pubData;

  void SetUp() override
  {
    ASSERT_EQ(lib.rc(), KORCLIENT_OK);
    sink_p = &sink;
    _korClient_transport_methods_t methods = {};
    methods.writeFunction_p = recordWrite;
    methods.registerFunction_p = noEvents;
    methods.unregisterFunction_p = noEvents;
    ASSERT_EQ(_korClient_channel_setTransport(&con_p->transport_p, &methods, nullptr, nullptr, nullptr, "record",
                                              KORCLIENT_LOG_NOTICE),
              KORCLIENT_OK);
    con_p->parser.session_p = session.s;
    _korClient_initTxData(&con_p->txData);
  }
  void TearDown() override
  {
    _korClient_freeTxBufferedData(&con_p->txData);
    sink_p = nullptr;
  }

  /* Appends count messages of size bytes, each a distinct run of letters; what they hold. */
  std::string append(int count, uint32_t size)
  {
    std::string all;
    for (int i = 0; i < count; i++) {
      std::string msg(size, (char)('a' + i % 26));
      _korClient_ioVector_t v = {msg.data(), msg.size()};
      EXPECT_EQ(_korClient_addToBufferedTxData(con_p, size, 0, &v, 1), KORCLIENT_OK);
      all += msg;
    }
    return all;
  }
  uint32_t blocks() const
  {
    uint32_t n = 0;
    for (_korClient_datab_pt db_p = con_p->txData.head_p; db_p != nullptr;
         db_p = (_korClient_datab_pt)db_p->entry.next_p)
      n++;
    return n;
  }
};

TEST_F(TxBuffer, AppendsFillTheTailBlockBeforeTakingAnother)
{
  const std::string all = append(200, 135);
  EXPECT_EQ(con_p->txData.bytesInBuf, all.size());
  /* far fewer blocks than messages: each block holds many */
  const uint32_t blockSize = con_p->txData.head_p->dbSize;
  EXPECT_EQ(blocks(), (all.size() + blockSize - 1) / blockSize);
}

TEST_F(TxBuffer, FlushWritesTheChainInOrderWithinItsLimits)
{
  struct Case {
    const char *name;
    int sendBuf;           /* the session's socket send buffer property (0: the system's) */
    uint32_t takePerWrite; /* 0: the layer takes everything offered */
    uint32_t writesLeft;
  };
  const Case cases[] = {
    {"the system's buffer", 0, 0, UINT32_MAX},
    {"a small buffer set", 4096, 0, UINT32_MAX},
    {"the smallest buffer", 1024, 0, UINT32_MAX},
    {"a layer that takes part of each write", 4096, 1000, UINT32_MAX},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sink = Sink{};
    sink.takePerWrite = c.takePerWrite;
    sink.writesLeft = c.writesLeft;
    session.props().socketSendBufSize = c.sendBuf;
    const std::string all = append(3000, 135); /* about 40 blocks */
    /* a partly taken write ends a flush; each write event flushes again */
    for (int pass = 0; pass < 10000 && con_p->txData.bytesInBuf != 0; pass++) {
      ASSERT_EQ(_korClient_sendBufferedDataNonBlocking(session.s, con_p, true), 0);
    }
    EXPECT_EQ(con_p->txData.bytesInBuf, 0u);
    EXPECT_EQ(con_p->txData.head_p, nullptr);
    EXPECT_TRUE(sink.bytes == all) << "written bytes differ from those buffered";
    EXPECT_LE(sink.maxVectorCount, 10u);
    if (c.sendBuf > 0) {
      for (uint32_t offer : sink.offers) EXPECT_LE(offer, (uint32_t)c.sendBuf);
    }
    if (c.sendBuf == 0 && c.takePerWrite == 0) {
      /* unbounded: ten whole blocks a write */
      EXPECT_GT(sink.offers.front(), 10u * 4096u);
    }
  }
}

TEST_F(TxBuffer, AFullLayerEndsTheFlushWithTheRestBuffered)
{
  session.props().socketSendBufSize = 4096;
  sink.writesLeft = 2;
  const std::string all = append(1000, 135);
  ASSERT_EQ(_korClient_sendBufferedDataNonBlocking(session.s, con_p, false), 0);
  /* two writes of the limit were taken, the third took nothing and ended the pass */
  ASSERT_EQ(sink.offers.size(), 3u);
  EXPECT_EQ(sink.bytes, all.substr(0, 2 * 4096));
  EXPECT_EQ(con_p->txData.bytesInBuf, all.size() - 2 * 4096);
  EXPECT_EQ(_korClient_statGet(session.s->txStats[KORCLIENT_STATS_TX_SOCKET_FULL]), 1u);
  /* the next write event goes on where it stopped */
  sink.writesLeft = UINT32_MAX;
  ASSERT_EQ(_korClient_sendBufferedDataNonBlocking(session.s, con_p, true), 0);
  EXPECT_TRUE(sink.bytes == all);
  EXPECT_EQ(con_p->txData.bytesInBuf, 0u);
}

} // namespace
