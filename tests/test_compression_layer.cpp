/*
 * The compression layer over the scripted in-memory bottom layer, with zlib itself on the other
 * side: pass-through before START, raw deflate with sync flushes where they belong after it,
 * back-pressure while compressed bytes wait, write interest kept until they are out, inflated
 * data larger than the reader's buffer served by RESUMEREAD, flush waiting on another thread,
 * and corrupt, ended or failing streams that stick as the layer's failure.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <future>
#include <random>
#include <thread>

#include "_korClientSession.h"
#include "_korClientZip.h"
#include "context_test_util.h"
#include "transport_test_util.h"

std::atomic<int> HookCounts::attach{0};
std::atomic<int> HookCounts::detach{0};

using namespace kortest;

namespace {

/* Text-like bytes that compress well, and random ones that do not. */
std::string compressible(size_t n, unsigned seed = 1)
{
  static const char *words[] = {"router ", "message ", "topic/a/b ", "payload ", "42 ", "\n"};
  std::mt19937 r(seed);
  std::string s;
  while (s.size() < n) s += words[r() % 6];
  s.resize(n);
  return s;
}
std::string randomBytes(size_t n, unsigned seed = 2)
{
  std::mt19937 r(seed);
  std::string s(n, '\0');
  for (char &c : s) c = (char)r();
  return s;
}

/* zlib raw inflate (window up to 32 KB) of a whole stream, as the peer would. */
std::string inflateRaw(const std::string &in)
{
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::string out;
  z.next_in = (Bytef *)in.data();
  z.avail_in = (uInt)in.size();
  char buf[16384];
  int rc;
  do {
    z.next_out = (Bytef *)buf;
    z.avail_out = sizeof(buf);
    rc = inflate(&z, Z_SYNC_FLUSH);
    out.append(buf, sizeof(buf) - z.avail_out);
  } while (rc == Z_OK && (z.avail_in != 0 || z.avail_out == 0));
  inflateEnd(&z);
  return out;
}

/* zlib raw deflate of pieces, each ended by a sync flush (or by the stream's end). */
std::string deflateRaw(const std::vector<std::string> &pieces, bool finish = false)
{
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out;
  for (size_t i = 0; i < pieces.size(); i++) {
    z.next_in = (Bytef *)pieces[i].data();
    z.avail_in = (uInt)pieces[i].size();
    int flush = finish && i + 1 == pieces.size() ? Z_FINISH : Z_SYNC_FLUSH;
    char buf[65536];
    do {
      z.next_out = (Bytef *)buf;
      z.avail_out = sizeof(buf);
      deflate(&z, flush);
      out.append(buf, sizeof(buf) - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

size_t count(const std::string &hay, const std::string &needle)
{
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}

const std::string kSyncMarker("\x00\x00\xff\xff", 4);

class CompressionLayer : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_EQ(lib_.rc(), KORCLIENT_OK);
    mem_ = MemLayer();
    trace_ = EventTrace();
    head_ = nullptr;
    session_ = (_korClient_session_pt)calloc(1, sizeof(_korClient_session_t));
    ASSERT_NE(session_, nullptr);
    _korClient_handleSessionDefaultProps(session_);
    session_->shared_p->sessionProps.compressionLevel = 6;
    session_->pubData.name_p = "main";
    snprintf(session_->debugName_a, sizeof(session_->debugName_a), "(c1,s1)");
    session_->curHost = -1;
    ASSERT_EQ(_korClient_channel_setTransport(&head_, &memLayerFunctions, EventTrace::session, &trace_, &mem_, "MEM",
                                              KORCLIENT_LOG_NOTICE),
              KORCLIENT_OK);
    ASSERT_EQ(_korClient_channel_addTransport(&head_, &_korClient_compressionFunctions, comp(), "compression"),
              KORCLIENT_OK);
    _korClient_sockAddr_t addr{};
    ASSERT_EQ(head_->methods.openFunction_p(session_, head_, &addr), KORCLIENT_OK);
    /* as the session does once the connect is complete */
    ASSERT_EQ(head_->methods.unregisterFunction_p(session_, head_, KORCLIENT_FD_EVENT_WRITE), KORCLIENT_OK);
  }
  void TearDown() override
  {
    head_->methods.closeFunction_p(head_);
    _korClient_compression_cleanUp(comp());
    _korClient_channel_deleteTransport(head_);
    free(session_->shared_p);
    free(session_);
  }

  _korClient_compressing_t *comp() { return &session_->pubData.transDataComp; }
  _korClient_transport_t *bottom() { return head_->nextTransport_p; }
  void event(korClient_fdEvent_t ev) { bottom()->fdCallback_p(nullptr, 7, ev, bottom()->callbackData_p); }
  korClient_returnCode_t start()
  {
    return head_->methods.tCntlFunction_p(head_, _KORCLIENT_COMPRESSION_CMD_START, nullptr);
  }

  /* A gathered write of the pieces; returns the bytes not taken. */
  korClient_uint32_t write(const std::vector<std::string> &pieces, korClient_returnCode_t *rc_p = nullptr)
  {
    std::vector<_korClient_ioVector_t> v;
    korClient_uint32_t total = 0;
    for (const std::string &p : pieces) {
      v.push_back({(void *)p.data(), p.size()});
      total += (korClient_uint32_t)p.size();
    }
    korClient_returnCode_t rc = head_->methods.writeFunction_p(head_, v.data(), (korClient_uint32_t)v.size(), &total);
    if (rc_p != nullptr)
      *rc_p = rc;
    else
      EXPECT_EQ(rc, KORCLIENT_OK) << korClient_getLastErrorInfo()->errorStr;
    return total;
  }
  /* One read of at most room bytes. */
  std::string read(size_t room, korClient_returnCode_t *rc_p = nullptr)
  {
    std::string buf(room, '\0');
    korClient_uint32_t n = (korClient_uint32_t)room;
    korClient_returnCode_t rc = head_->methods.readFunction_p(head_, (korClient_uint8_t *)buf.data(), &n);
    if (rc_p != nullptr)
      *rc_p = rc;
    else
      EXPECT_EQ(rc, KORCLIENT_OK) << korClient_getLastErrorInfo()->errorStr;
    buf.resize(n);
    return buf;
  }
  bool called(const std::string &call) const
  {
    return std::find(mem_.calls.begin(), mem_.calls.end(), call) != mem_.calls.end();
  }

  CtxLibrary lib_;
  _korClient_session_pt session_ = nullptr;
  _korClient_transport_t *head_ = nullptr;
  MemLayer mem_;
  EventTrace trace_;
};

TEST_F(CompressionLayer, BeforeStartBytesPassThroughUnchanged)
{
  EXPECT_EQ(write({"plain ", "login"}), 0u);
  EXPECT_EQ(mem_.written, "plain login");
  mem_.reads.push_back(kortest::data("reply"));
  EXPECT_EQ(read(64), "reply");
  event(KORCLIENT_FD_EVENT_READ);
  EXPECT_EQ(trace_.events, std::vector<korClient_fdEvent_t>{KORCLIENT_FD_EVENT_READ});
  /* foreign commands, and compression commands other than START, go down */
  int fd = -1;
  EXPECT_EQ(head_->methods.tCntlFunction_p(head_, _KORCLIENT_SOCKET_CMD_GET_FD, &fd), KORCLIENT_OK);
  EXPECT_EQ(fd, 42);
  EXPECT_EQ(head_->methods.tCntlFunction_p(head_, _KORCLIENT_TRANSPORT_CMD(_KORCLIENT_COMPRESSION_TAG, 2), nullptr),
            KORCLIENT_FAIL);
  EXPECT_TRUE(called("cntl 434f4d0000000002"));
}

TEST_F(CompressionLayer, EachWriteEndsOnASyncFlushAndLongSegmentsToo)
{
  ASSERT_EQ(start(), KORCLIENT_OK);
  std::string a = compressible(100, 1), b = compressible(2000, 2), c = compressible(50, 3);
  EXPECT_EQ(write({a, b, c}), 0u);
  const std::string wire = mem_.written;
  /* a raw deflate stream: the first byte is a block header, never the reserved type */
  ASSERT_FALSE(wire.empty());
  EXPECT_NE((unsigned char)wire[0] & 0x06, 0x06);
  EXPECT_EQ(inflateRaw(wire), a + b + c);
  /* flushed after the 2000-byte segment and after the last, not after the first */
  EXPECT_EQ(count(wire, kSyncMarker), 2u);
  EXPECT_EQ(wire.substr(wire.size() - 4), kSyncMarker);
  size_t first = wire.find(kSyncMarker) + 4;
  EXPECT_EQ(inflateRaw(wire.substr(0, first)), a + b);
  EXPECT_EQ(session_->txStats[KORCLIENT_STATS_TX_COMPRESSED_BYTES], wire.size());
  /* one endless stream: the next write continues it */
  EXPECT_EQ(write({a}), 0u);
  EXPECT_EQ(inflateRaw(mem_.written), a + b + c + a);
}

TEST_F(CompressionLayer, WhileCompressedBytesWaitWritesTakeNothingAndWriteInterestStays)
{
  ASSERT_EQ(start(), KORCLIENT_OK);
  std::string m1 = randomBytes(3000), m2 = compressible(5000);
  mem_.writes = {take(100)};
  mem_.calls.clear();
  EXPECT_EQ(write({m1}), 0u); /* all taken into the layer */
  EXPECT_EQ(mem_.written.size(), 100u);
  EXPECT_TRUE(called("reg 2"));
  EXPECT_EQ(mem_.watched & KORCLIENT_FD_EVENT_WRITE, KORCLIENT_FD_EVENT_WRITE);
  /* back-pressure: the next write takes nothing */
  mem_.writes = {take(0)};
  EXPECT_EQ(write({m2}), m2.size());
  /* the layer above registers WRITE, then tries to withdraw it: below it stays */
  EXPECT_EQ(head_->methods.registerFunction_p(session_, head_, KORCLIENT_FD_EVENT_WRITE), KORCLIENT_OK);
  EXPECT_EQ(head_->methods.unregisterFunction_p(session_, head_, KORCLIENT_FD_EVENT_WRITE), KORCLIENT_OK);
  EXPECT_FALSE(called("unreg 2"));
  EXPECT_EQ(mem_.watched & KORCLIENT_FD_EVENT_WRITE, KORCLIENT_FD_EVENT_WRITE);
  EXPECT_EQ(head_->methods.registerFunction_p(session_, head_, KORCLIENT_FD_EVENT_WRITE), KORCLIENT_OK);
  /* WRITE with room for part of the rest: drained in part, nothing goes up yet */
  mem_.writes = {take(500)};
  event(KORCLIENT_FD_EVENT_WRITE);
  EXPECT_TRUE(trace_.events.empty());
  /* the rest: WRITE goes up to the layer above, which writes again */
  event(KORCLIENT_FD_EVENT_WRITE);
  EXPECT_EQ(trace_.events, std::vector<korClient_fdEvent_t>{KORCLIENT_FD_EVENT_WRITE});
  EXPECT_EQ(comp()->txData.bytesInBuf, 0u);
  EXPECT_EQ(comp()->txData.head_p, nullptr);
  EXPECT_EQ(write({m2}), 0u);
  EXPECT_EQ(inflateRaw(mem_.written), m1 + m2);
  /* once the layer above withdraws WRITE and nothing waits, it is gone below */
  EXPECT_EQ(head_->methods.unregisterFunction_p(session_, head_, KORCLIENT_FD_EVENT_WRITE), KORCLIENT_OK);
  EXPECT_EQ(mem_.watched & KORCLIENT_FD_EVENT_WRITE, 0u);
}

TEST_F(CompressionLayer, InflatedDataLargerThanTheReadersBufferComesOverSeveralReads)
{
  ASSERT_EQ(start(), KORCLIENT_OK);
  ASSERT_EQ(head_->methods.registerFunction_p(session_, head_, KORCLIENT_FD_EVENT_READ), KORCLIENT_OK);
  std::string plain = compressible(200000);
  std::string wire = deflateRaw({plain.substr(0, 150000), plain.substr(150000)});
  mem_.reads.push_back(kortest::data(wire));
  std::string got;
  int reads = 0;
  while (got.size() < plain.size() && reads < 10000) {
    got += read(1000);
    reads++;
  }
  EXPECT_EQ(got, plain);
  /* every read that left input behind asked for the read path to be called again */
  EXPECT_GT(mem_.resumeReads, 100);
  EXPECT_EQ(session_->rxStats[KORCLIENT_STATS_RX_COMPRESSED_BYTES], wire.size());
  EXPECT_EQ(read(1000), "");
}

TEST_F(CompressionLayer, ACorruptStreamFailsAndTheFailureSticks)
{
  ASSERT_EQ(start(), KORCLIENT_OK);
  /* a whole first piece, then a block of the reserved type */
  std::string wire = deflateRaw({compressible(1000)}) + std::string(64, '\xff');
  mem_.reads.push_back(kortest::data(wire));
  korClient_returnCode_t rc = KORCLIENT_OK;
  for (int i = 0; i < 10 && rc == KORCLIENT_OK; i++) read(4096, &rc);
  ASSERT_EQ(rc, KORCLIENT_FAIL);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_PROTOCOL_ERROR);
  EXPECT_NE(std::string(korClient_getLastErrorInfo()->errorStr)
              .find("Error in ingress decompression stream for conn 'main' on session '(c1,s1)', error: data error"),
            std::string::npos)
    << korClient_getLastErrorInfo()->errorStr;
  read(4096, &rc);
  EXPECT_EQ(rc, KORCLIENT_FAIL);
  write({"more"}, &rc);
  EXPECT_EQ(rc, KORCLIENT_FAIL);
  EXPECT_EQ(head_->methods.flushFunction_p(head_), KORCLIENT_FAIL);
}

TEST_F(CompressionLayer, APeerThatEndsItsStreamGetsItsLastBytesDeliveredThenTheReadFails)
{
  ASSERT_EQ(start(), KORCLIENT_OK);
  ASSERT_EQ(head_->methods.registerFunction_p(session_, head_, KORCLIENT_FD_EVENT_READ), KORCLIENT_OK);
  mem_.reads.push_back(kortest::data(deflateRaw({"first", "last"}, true)));
  korClient_returnCode_t rc = KORCLIENT_OK;
  std::string got;
  for (int i = 0; i < 5 && rc == KORCLIENT_OK; i++) got += read(4096, &rc);
  EXPECT_EQ(got, "firstlast");
  EXPECT_EQ(rc, KORCLIENT_FAIL);
  EXPECT_NE(std::string(korClient_getLastErrorInfo()->errorStr).find("the peer ended its compressed stream"),
            std::string::npos);
}

TEST_F(CompressionLayer, AFailureBelowIsKeptForEveryLaterCall)
{
  ASSERT_EQ(start(), KORCLIENT_OK);
  mem_.reads.push_back(endOfStream());
  korClient_returnCode_t rc;
  read(100, &rc);
  EXPECT_EQ(rc, KORCLIENT_FAIL);
  mem_.reads.clear();
  write({"x"}, &rc);
  EXPECT_EQ(rc, KORCLIENT_FAIL);
  EXPECT_EQ(mem_.written, "");
  /* a failing drain on WRITE sends ERROR up in place of the event */
  TearDown();
  SetUp();
  ASSERT_EQ(start(), KORCLIENT_OK);
  mem_.writes = {take(3), failure()};
  EXPECT_EQ(write({randomBytes(1000)}), 0u);
  event(KORCLIENT_FD_EVENT_WRITE | KORCLIENT_FD_EVENT_READ);
  EXPECT_EQ(trace_.events, std::vector<korClient_fdEvent_t>{KORCLIENT_FD_EVENT_ERROR});
  write({"x"}, &rc);
  EXPECT_EQ(rc, KORCLIENT_FAIL);
}

TEST_F(CompressionLayer, CloseDiscardsBothWaysAndAReopenStartsFresh)
{
  ASSERT_EQ(start(), KORCLIENT_OK);
  mem_.writes = {take(1)};
  EXPECT_EQ(write({randomBytes(2000)}), 0u);
  EXPECT_GT(comp()->txData.bytesInBuf, 0u);
  ASSERT_EQ(head_->methods.closeFunction_p(head_), KORCLIENT_OK);
  EXPECT_EQ(comp()->txData.head_p, nullptr);
  EXPECT_EQ(comp()->egressZStream_p, nullptr);
  EXPECT_FALSE(comp()->active);
  korClient_returnCode_t rc;
  read(10, &rc);
  EXPECT_EQ(rc, KORCLIENT_NOT_READY);
  /* reopened: transparent until START, then a new stream from its first byte */
  mem_ = MemLayer();
  _korClient_sockAddr_t addr{};
  ASSERT_EQ(head_->methods.openFunction_p(session_, head_, &addr), KORCLIENT_OK);
  EXPECT_EQ(write({"plain"}), 0u);
  ASSERT_EQ(start(), KORCLIENT_OK);
  EXPECT_EQ(write({"again"}), 0u);
  EXPECT_EQ(mem_.written.substr(0, 5), "plain");
  EXPECT_EQ(inflateRaw(mem_.written.substr(5)), "again");
}

TEST_F(CompressionLayer, FlushWaitsOnItsThreadUntilTheBytesAreOutOrTheLayerFails)
{
  ASSERT_EQ(start(), KORCLIENT_OK);
  /* nothing buffered: the flush goes straight below */
  EXPECT_EQ(head_->methods.flushFunction_p(head_), KORCLIENT_OK);
  EXPECT_TRUE(called("flush"));
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the drain fails" : "the drain succeeds");
    mem_.writes = {take(10)};
    EXPECT_EQ(write({randomBytes(5000)}), 0u);
    std::promise<korClient_returnCode_t> result;
    std::thread flusher([&] { result.set_value(head_->methods.flushFunction_p(head_)); });
    auto done = result.get_future();
    /* it waits: nothing drained yet */
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    mem_.writes = {fails ? failure() : take(1u << 20)};
    event(KORCLIENT_FD_EVENT_WRITE);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(done.get(), fails ? KORCLIENT_FAIL : KORCLIENT_OK);
    flusher.join();
  }
}

} // namespace
