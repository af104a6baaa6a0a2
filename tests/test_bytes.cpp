/*
 * Big-endian helpers and the bounds-checked byte cursors.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <vector>

#include "_korClientBytes.h"

namespace {

// The bytes differ from one another and the first has its high bit set, so a swapped order or a
// sign extension would change the values expected below.
const uint8_t kSample[8] = {0x81, 0x02, 0xf3, 0x04, 0x05, 0xa6, 0x07, 0xf8};

/* One integer width: how the read cursor reads it and what it reads from kSample. */
struct Width {
  const char *name;
  unsigned bytes;
  uint64_t (*read)(_korClient_readCursor &);
  void (*write)(_korClient_writeCursor &, uint64_t);
  // The first `bytes` bytes of kSample read big-endian; for 2 that is 0x81 << 8 | 0x02 = 0x8102.
  // The write test takes it as input and compares the output with kSample.
  uint64_t expected;
};

const Width kWidths[] = {
  {"u8", 1, [](_korClient_readCursor &c) -> uint64_t { return c.u8(); },
   [](_korClient_writeCursor &c, uint64_t v) { c.u8((uint8_t)v); }, 0x81},
  {"be16", 2, [](_korClient_readCursor &c) -> uint64_t { return c.be16(); },
   [](_korClient_writeCursor &c, uint64_t v) { c.be16(v); }, 0x8102},
  {"be24", 3, [](_korClient_readCursor &c) -> uint64_t { return c.be24(); },
   [](_korClient_writeCursor &c, uint64_t v) { c.be24(v); }, 0x8102f3},
  {"be32", 4, [](_korClient_readCursor &c) -> uint64_t { return c.be32(); },
   [](_korClient_writeCursor &c, uint64_t v) { c.be32(v); }, 0x8102f304},
  {"be64", 8, [](_korClient_readCursor &c) -> uint64_t { return c.be64(); },
   [](_korClient_writeCursor &c, uint64_t v) { c.be64(v); }, 0x8102f30405a607f8ull},
};

TEST(BigEndian, LoadsAndStoresEveryWidth)
{
  EXPECT_EQ(_korClient_loadBe16(kSample), 0x8102u);
  EXPECT_EQ(_korClient_loadBe24(kSample), 0x8102f3u);
  EXPECT_EQ(_korClient_loadBe32(kSample), 0x8102f304u);
  EXPECT_EQ(_korClient_loadBe64(kSample), 0x8102f30405a607f8ull);
  /* Unaligned addresses read the same bytes. */
  EXPECT_EQ(_korClient_loadBe32(kSample + 1), 0x02f30405u);
  // The shift drops the eighth byte, 0xf8, which leaves the value of the first seven:
  // 0x8102f30405a607.
  EXPECT_EQ(_korClient_loadBe64(kSample) >> 8, _korClient_loadBeN(kSample, 7));
  EXPECT_EQ(_korClient_loadBeN(kSample, 0), 0u);
  /* The 32-bit form takes the widths of a structured-data length, and reads 4 of a larger one. */
  for (unsigned n = 0; n <= 4; n++) EXPECT_EQ(_korClient_loadBeN32(kSample, n), _korClient_loadBeN(kSample, n)) << n;
  EXPECT_EQ(_korClient_loadBeN32(kSample, 9), 0x8102f304u);

  // Index 0 is a guard in front of the eight bytes from index 1. The loop below stores from index
  // 0 instead, and there out[n] is the guard behind, up to out[8].
  uint8_t out[9];
  memset(out, 0xee, sizeof(out));
  _korClient_storeBe16(out + 1, 0x8102);
  EXPECT_EQ(memcmp(out + 1, kSample, 2), 0);
  _korClient_storeBe24(out + 1, 0xff8102f3u); /* the low 24 bits */
  EXPECT_EQ(memcmp(out + 1, kSample, 3), 0);
  _korClient_storeBe32(out + 1, 0x8102f304u);
  EXPECT_EQ(memcmp(out + 1, kSample, 4), 0);
  _korClient_storeBe64(out + 1, 0x8102f30405a607f8ull);
  EXPECT_EQ(memcmp(out + 1, kSample, 8), 0);
  EXPECT_EQ(out[0], 0xee);
  for (unsigned n = 0; n <= 8; n++) {
    memset(out, 0xee, sizeof(out));
    _korClient_storeBeN(out, n, _korClient_loadBeN(kSample, n));
    EXPECT_EQ(memcmp(out, kSample, n), 0) << n;
    EXPECT_EQ(out[n], 0xee) << n;
  }
}

TEST(ReadCursor, EveryWidthAtTheExactEndAndOneByteShort)
{
  for (const Width &w : kWidths) {
    SCOPED_TRACE(w.name);
    _korClient_readCursor exact(kSample, w.bytes);
    EXPECT_EQ(w.read(exact), w.expected);
    EXPECT_FALSE(exact.failed());
    EXPECT_TRUE(exact.atEnd());

    // For u8 this is an empty cursor; for be32 three bytes are there, and the read must give 0
    // rather than a part of the value.
    _korClient_readCursor shortBy1(kSample, w.bytes - 1);
    EXPECT_EQ(w.read(shortBy1), 0u);
    EXPECT_TRUE(shortBy1.failed());
    EXPECT_EQ(shortBy1.pos(), 0u); /* where the field that did not fit starts */
    /* Sticky: the bytes that are there are not read any more either. */
    if (w.bytes > 1) {
      EXPECT_EQ(shortBy1.u8(), 0u);
      // The null pointer comes from the failure alone, as a healthy cursor hands out a non-null
      // one even for zero bytes.
      EXPECT_EQ(shortBy1.bytes(0), nullptr);
      EXPECT_EQ(shortBy1.remaining(), w.bytes - 1);
    }
  }
}

TEST(ReadCursor, ReadsInOrderAndHandsOutBytesInPlace)
{
  // The positions after the steps are 1, 3, 5, 6, 6 and 8: beN(0) moves nothing and beN(2) takes
  // the last two bytes, 07 f8.
  _korClient_readCursor c(kSample, sizeof(kSample));
  EXPECT_EQ(c.u8(), 0x81u);
  EXPECT_EQ(c.be16(), 0x02f3u);
  EXPECT_EQ(c.bytes(2), kSample + 3);
  c.skip(1);
  EXPECT_EQ(c.beN(0), 0u);
  EXPECT_EQ(c.beN(2), 0x07f8u);
  EXPECT_TRUE(c.atEnd());
  EXPECT_NE(c.bytes(0), nullptr); /* zero bytes at the end are there */
  EXPECT_FALSE(c.failed());

  _korClient_readCursor wide(kSample, sizeof(kSample));
  EXPECT_EQ(wide.beN(9), 0u);
  EXPECT_TRUE(wide.failed());

  /* A value judged unacceptable joins the same single test. */
  _korClient_readCursor judged(kSample, sizeof(kSample));
  // The cursor still has its eight bytes, so the 0 read next comes from fail() and not from a lack
  // of data.
  judged.fail();
  EXPECT_EQ(judged.u8(), 0u);

  // A default cursor is empty but healthy; it fails at the first byte asked of it.
  _korClient_readCursor empty;
  EXPECT_NE(empty.bytes(0), nullptr);
  EXPECT_FALSE(empty.failed());
  EXPECT_EQ(empty.u8(), 0u);
  EXPECT_TRUE(empty.failed());

  _korClient_readCursor nothing(nullptr, 0);
  EXPECT_FALSE(nothing.failed());
  EXPECT_TRUE(_korClient_readCursor(nullptr, 4).failed());
}

TEST(ReadCursor, SubCursorStaysInsideItsBytes)
{
  _korClient_readCursor c(kSample, sizeof(kSample));
  c.skip(1);
  // The sub-cursor covers 02 f3 04. After the first be16() one byte is left, so the second fails
  // in the sub-cursor and leaves the parent at its own position 4, where it reads 0x05.
  _korClient_readCursor body = c.sub(3);
  EXPECT_EQ(c.pos(), 4u); /* the parent steps over the whole sub-record */
  EXPECT_EQ(body.size(), 3u);
  EXPECT_EQ(body.be16(), 0x02f3u);
  EXPECT_EQ(body.be16(), 0u); /* would run into the parent's next byte */
  EXPECT_TRUE(body.failed());
  EXPECT_FALSE(c.failed());
  EXPECT_EQ(c.u8(), 0x05u);

  _korClient_readCursor none = c.sub(0);
  EXPECT_FALSE(none.failed());
  EXPECT_TRUE(none.atEnd());

  /* A sub-record longer than what is left fails both cursors. */
  _korClient_readCursor tooLong = c.sub(4);
  // Five of the eight bytes are used, so 3 are left for the 4 asked.
  EXPECT_TRUE(tooLong.failed());
  EXPECT_TRUE(c.failed());
  EXPECT_EQ(tooLong.u8(), 0u);
}

TEST(ReadCursor, LengthsNearTheTopOfTheRangeNeverWrap)
{
  /* After one byte, pos + n (or the address plus n) wraps round for each of these. */
  const uint64_t huge[] = {SIZE_MAX, (uint64_t)SIZE_MAX - 1, UINT64_MAX,
                           ((uint64_t)1 << 32) + 1 /* cut to 1 on a 32-bit build */};
  // One byte is skipped first because at position 0 the sum would not wrap: with pos 1 and n =
  // SIZE_MAX it is 0, which a test such as pos + n <= size would let through. The length has to be
  // compared with what remains.
  for (uint64_t n : huge) {
    SCOPED_TRACE(n);
    _korClient_readCursor bytes(kSample, sizeof(kSample));
    bytes.skip(1);
    EXPECT_EQ(bytes.bytes(n), nullptr);
    EXPECT_TRUE(bytes.failed());
    EXPECT_EQ(bytes.pos(), 1u);

    _korClient_readCursor skip(kSample, sizeof(kSample));
    skip.skip(1);
    skip.skip(n);
    EXPECT_TRUE(skip.failed());

    _korClient_readCursor sub(kSample, sizeof(kSample));
    sub.skip(1);
    EXPECT_TRUE(sub.sub(n).failed());
    EXPECT_TRUE(sub.failed());
  }
}

TEST(WriteCursor, EveryWidthAtTheExactEndAndOneByteShort)
{
  for (const Width &w : kWidths) {
    SCOPED_TRACE(w.name);
    uint8_t buf[9];
    memset(buf, 0xee, sizeof(buf));
    _korClient_writeCursor exact(buf, w.bytes);
    w.write(exact, w.expected);
    EXPECT_FALSE(exact.failed());
    EXPECT_EQ(exact.pos(), w.bytes);
    EXPECT_EQ(memcmp(buf, kSample, w.bytes), 0);
    EXPECT_EQ(buf[w.bytes], 0xee);

    memset(buf, 0xee, sizeof(buf));
    _korClient_writeCursor shortBy1(buf, w.bytes - 1);
    w.write(shortBy1, w.expected);
    EXPECT_TRUE(shortBy1.failed());
    EXPECT_EQ(shortBy1.pos(), 0u);
    EXPECT_EQ(buf[0], 0xee); /* nothing written */
    // An empty write asks for no room, yet must not bring the cursor back to a healthy state.
    shortBy1.bytes("", 0);
    EXPECT_EQ(shortBy1.reserve(0), nullptr); /* sticky */
  }
}

TEST(WriteCursor, ValuesWiderThanTheirFieldAreRefused)
{
  struct Case {
    unsigned bytes;
    uint64_t value;
    bool fits;
  } cases[] = {
    {2, 0xffff, true},          {2, 0x10000, false}, {3, 0xffffff, true}, {3, 0x1000000, false}, {4, 0xffffffffu, true},
    {4, 0x100000000ull, false}, {0, 0, true},        {0, 1, false},       {8, UINT64_MAX, true}, {9, 0, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << k.bytes << " bytes, value " << k.value);
    uint8_t buf[16];
    memset(buf, 0xee, sizeof(buf));
    _korClient_writeCursor c(buf, sizeof(buf));
    // beN() takes the value first and the width second, the other way round from
    // _korClient_storeBeN(). The 16-byte buffer has room for each case, so a refusal comes from
    // the value or the width: 9 bytes are refused even for the value 0.
    c.beN(k.value, k.bytes);
    EXPECT_EQ(c.failed(), !k.fits);
    EXPECT_EQ(c.pos(), k.fits ? k.bytes : 0u);
  }
  uint8_t buf[4];
  _korClient_writeCursor c(buf, sizeof(buf));
  // The refusal needs a parameter wider than 16 bits: narrowed at the call, -1 would be 0xffff,
  // which fits.
  c.be16(-1); /* a negative int is no 16-bit value */
  EXPECT_TRUE(c.failed());
}

TEST(WriteCursor, ReservedRoomIsFilledInAfterTheBody)
{
  uint8_t buf[16];
  _korClient_writeCursor w(buf, sizeof(buf));
  w.u8(0x2c);
  // Holds the place of the 3-byte length at offset 1 until the body is written. The total is 1 + 3
  // + 4 + 4 = 12, so the stored length counts the leading byte and itself.
  uint8_t *len_p = w.reserve(3);
  ASSERT_NE(len_p, nullptr);
  w.bytes("abcd", 4);
  w.be32(0x01020304u);
  _korClient_storeBe24(len_p, (uint32_t)w.pos());
  ASSERT_FALSE(w.failed());
  EXPECT_EQ(w.remaining(), sizeof(buf) - 12);

  _korClient_readCursor r(buf, w.pos());
  EXPECT_EQ(r.u8(), 0x2cu);
  EXPECT_EQ(r.be24(), 12u);
  EXPECT_EQ(memcmp(r.bytes(4), "abcd", 4), 0);
  EXPECT_EQ(r.be32(), 0x01020304u);
  EXPECT_TRUE(r.atEnd());
  EXPECT_FALSE(r.failed());

  _korClient_writeCursor none(buf, sizeof(buf));
  none.bytes(nullptr, 0);
  EXPECT_FALSE(none.failed());
  EXPECT_NE(none.reserve(0), nullptr);
  // One byte from a null source fails although the buffer has room for it.
  none.bytes(nullptr, 1);
  EXPECT_TRUE(none.failed());
  EXPECT_TRUE(_korClient_writeCursor(nullptr, 1).failed());
  _korClient_writeCursor unset;
  EXPECT_NE(unset.reserve(0), nullptr);
  unset.u8(1);
  EXPECT_TRUE(unset.failed());
}

} // namespace
