/*
 * The fixed-capacity receive buffer: accumulate, look, consume, compact.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <string>

#include "_korClientRecvBuffer.h"
#include "runtime_test_util.h"

namespace {

/* A reader that hands out scripted chunks: a chunk is cut to the room offered, and an empty one
 * means "nothing for now"; past the script every read fails. */
struct ScriptedReader {
  std::deque<std::string> chunks;
  int calls = 0;
  korClient_returnCode_t operator()(uint8_t *buf_p, uint32_t *n_p)
  {
    calls++;
    if (chunks.empty()) return KORCLIENT_FAIL;
    std::string &c = chunks.front();
    size_t n = c.size() < *n_p ? c.size() : *n_p;
    memcpy(buf_p, c.data(), n);
    *n_p = (uint32_t)n;
    c.erase(0, n);
    if (c.empty()) chunks.pop_front();
    return KORCLIENT_OK;
  }
};

std::string held(const _korClient_recvBuffer &rb)
{
  return std::string((const char *)rb.data(), rb.size());
}

class RecvBufferTest : public testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_EQ(lib_.rc(), KORCLIENT_OK);
    memset(storage_, '#', sizeof(storage_));
    rb_.setUp(storage_ + 1, kCapacity); /* a guard byte on either side */
  }
  void TearDown() override
  {
    EXPECT_EQ(storage_[0], '#');
    EXPECT_EQ(storage_[kCapacity + 1], '#');
  }
  static constexpr size_t kCapacity = 8;
  LibraryScope lib_;
  uint8_t storage_[kCapacity + 2];
  _korClient_recvBuffer rb_;
};

TEST_F(RecvBufferTest, AccumulatesExactlyWhatIsWantedAcrossShortReads)
{
  ScriptedReader r{{"ab", "", "cdef", "ghijkl"}};
  EXPECT_EQ(rb_.fill(5, r), KORCLIENT_OK);
  EXPECT_EQ(held(rb_), "ab"); /* the reader had nothing more for now */
  EXPECT_EQ(rb_.fill(5, r), KORCLIENT_OK);
  EXPECT_EQ(held(rb_), "abcde"); /* not one byte more than wanted */
  EXPECT_EQ(r.chunks.front(), "f");
  int calls = r.calls;
  EXPECT_EQ(rb_.fill(5, r), KORCLIENT_OK); /* already there: no read */
  EXPECT_EQ(r.calls, calls);

  /* Asking for more than the capacity fills it and no further. */
  EXPECT_EQ(rb_.fill(100, r), KORCLIENT_OK);
  EXPECT_EQ(held(rb_), "abcdefgh");
  EXPECT_EQ(rb_.tailRoom(), 0u);
  EXPECT_EQ(r.chunks.front(), "ijkl");
}

TEST_F(RecvBufferTest, ConsumedRoomIsReusedByCompacting)
{
  ScriptedReader r{{"0123456789abcdef", ""}};
  ASSERT_EQ(rb_.fill(6, r), KORCLIENT_OK);
  _korClient_readCursor c = rb_.cursor();
  EXPECT_EQ(c.be16(), 0x3031u);
  rb_.consume(c.pos());
  EXPECT_EQ(held(rb_), "2345");
  /* Eight wanted with two free at the front and two at the tail: the held bytes move up. */
  ASSERT_EQ(rb_.fill(8, r), KORCLIENT_OK);
  EXPECT_EQ(held(rb_), "23456789");
  EXPECT_EQ(rb_.data(), storage_ + 1);

  rb_.consume(3);
  rb_.compact();
  EXPECT_EQ(held(rb_), "56789");
  EXPECT_EQ(rb_.tailRoom(), 3u);

  rb_.consume(100); /* everything: start and end go back to the front */
  EXPECT_TRUE(rb_.isEmpty());
  EXPECT_EQ(rb_.tailRoom(), kCapacity);
  ASSERT_EQ(rb_.fill(8, r), KORCLIENT_OK);
  EXPECT_EQ(held(rb_), "abcdef");
}

TEST_F(RecvBufferTest, AFailedReadKeepsWhatArrivedBeforeIt)
{
  ScriptedReader r{{"xyz"}};
  EXPECT_EQ(rb_.fill(5, r), KORCLIENT_FAIL);
  EXPECT_EQ(held(rb_), "xyz");

  /* A reader that claims more than the room it was given is refused. */
  auto liar = [](uint8_t *, uint32_t *n_p) {
    *n_p += 1;
    return KORCLIENT_OK;
  };
  EXPECT_EQ(rb_.fill(5, liar), KORCLIENT_FAIL);
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_INTERNAL_ERROR);
  EXPECT_EQ(held(rb_), "xyz");
}

TEST_F(RecvBufferTest, ProducersWriteAtTheTailWithinTheCapacity)
{
  memcpy(rb_.tail(), "hello", 5);
  rb_.commit(5);
  EXPECT_EQ(held(rb_), "hello");
  EXPECT_EQ(rb_.tailRoom(), 3u);
  rb_.commit(10); /* cut to the room */
  EXPECT_EQ(rb_.size(), kCapacity);

  _korClient_recvBuffer none;
  memset((void *)&none, 0, sizeof(none)); /* as in a zeroed layer state */
  ScriptedReader r{{"abc"}};
  EXPECT_EQ(none.fill(3, r), KORCLIENT_OK);
  EXPECT_EQ(r.calls, 0);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_TRUE(none.cursor().atEnd());
}

/* A real non-blocking socket: a reply that arrives in two writes is collected over two calls. */
TEST_F(RecvBufferTest, CollectsAReplyFromASocketThatWouldBlock)
{
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  auto readSocket = [&](uint8_t *buf_p, uint32_t *n_p) {
    ssize_t got = read(fds[0], buf_p, *n_p);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) got = 0;
    if (got < 0) return KORCLIENT_FAIL;
    *n_p = (uint32_t)got;
    return KORCLIENT_OK;
  };
  const uint8_t reply[] = {0x05, 0x00, 0x00, 0x01, 0x7f, 0x00, 0x00, 0x01, 0x1f, 0x90};
  ASSERT_EQ(write(fds[1], reply, 3), 3);
  ASSERT_EQ(rb_.fill(4, readSocket), KORCLIENT_OK);
  EXPECT_EQ(rb_.size(), 3u);
  ASSERT_EQ(write(fds[1], reply + 3, sizeof(reply) - 3), (ssize_t)(sizeof(reply) - 3));
  ASSERT_EQ(rb_.fill(4, readSocket), KORCLIENT_OK);
  _korClient_readCursor c = rb_.cursor();
  EXPECT_EQ(c.u8(), 0x05u);
  c.skip(2);
  EXPECT_EQ(c.u8(), 0x01u); /* the address type decides how much more to collect */
  rb_.consume(c.pos());
  ASSERT_EQ(rb_.fill(6, readSocket), KORCLIENT_OK);
  c = rb_.cursor();
  EXPECT_EQ(c.be32(), 0x7f000001u);
  EXPECT_EQ(c.be16(), 8080u);
  EXPECT_TRUE(c.atEnd());
  close(fds[0]);
  close(fds[1]);
}

} // namespace
