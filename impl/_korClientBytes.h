/*
 * _korClientBytes.h: big-endian integers and bounds-checked byte cursors, for every reader and
 * writer of wire, file and meta-block bytes.
 *
 * Load and store helpers: _korClient_loadBe16/24/32/64 and _korClient_storeBe16/24/32/64 read
 * and write one big-endian integer at an address the caller has already checked;
 * _korClient_loadBeN and _korClient_storeBeN do the same for a width of 0 to 8 bytes given at
 * run time (length fields whose width a type byte selects).
 *
 * Read cursor (_korClient_readCursor): a view of (pointer, length) read from the front. No read
 * ever goes past the end: the first read that does not fit sets a failure that sticks, returns
 * 0 (or NULL), and every later read fails the same way, even one that would fit. A parser
 * therefore reads a whole record and tests failed() once:
 *
 *   _korClient_readCursor c(buf_p, len);
 *   uint8_t type = c.u8();
 *   uint32_t total = c.be24();
 *   _korClient_readCursor body = c.sub(total);   // the next total bytes, as a cursor of its own
 *   const uint8_t *name_p = body.bytes(body.u8());
 *   if (c.failed() || body.failed()) { ... protocol error ... }
 *
 * A cursor is a small value: copy it to look ahead without consuming. Counts given to bytes(),
 * skip() and sub() are 64-bit, so a length taken from a peer is compared whole against what is
 * left, never cut to 32 bits first on a 32-bit build; positions and sizes are size_t and the
 * tests are written so that nothing can wrap.
 *
 * Write cursor (_korClient_writeCursor): the same sticky failure for building into a buffer of
 * fixed size. A write that does not fit, or a value wider than its field (be16(70000)), writes
 * nothing and fails the cursor; reserve() hands out room to fill in later (a length known only
 * once the body is written).
 *
 * Internal header (C++ only), header-only.
 */
#ifndef _KORCLIENT_BYTES_H
#define _KORCLIENT_BYTES_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* ==== big-endian loads and stores ==== */

static inline uint16_t _korClient_loadBe16(const void *p_p)
{
  const uint8_t *b_p = (const uint8_t *)p_p;
  return (uint16_t)(((uint32_t)b_p[0] << 8) | b_p[1]);
}

static inline uint32_t _korClient_loadBe24(const void *p_p)
{
  const uint8_t *b_p = (const uint8_t *)p_p;
  return ((uint32_t)b_p[0] << 16) | ((uint32_t)b_p[1] << 8) | b_p[2];
}

static inline uint32_t _korClient_loadBe32(const void *p_p)
{
  uint32_t v;
  memcpy(&v, p_p, sizeof(v));
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

static inline uint64_t _korClient_loadBe64(const void *p_p)
{
  uint64_t v;
  memcpy(&v, p_p, sizeof(v));
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

/* n bytes (0 to 8; a larger n reads 8), most significant first. */
static inline uint64_t _korClient_loadBeN(const void *p_p, unsigned n)
{
  const uint8_t *b_p = (const uint8_t *)p_p;
  uint64_t v = 0;
  if (n > 8) n = 8;
  for (unsigned i = 0; i < n; i++) v = (v << 8) | b_p[i];
  return v;
}

static inline void _korClient_storeBe16(void *p_p, uint16_t v)
{
  uint8_t *b_p = (uint8_t *)p_p;
  b_p[0] = (uint8_t)(v >> 8);
  b_p[1] = (uint8_t)v;
}

/* The low 24 bits of v. */
static inline void _korClient_storeBe24(void *p_p, uint32_t v)
{
  uint8_t *b_p = (uint8_t *)p_p;
  b_p[0] = (uint8_t)(v >> 16);
  b_p[1] = (uint8_t)(v >> 8);
  b_p[2] = (uint8_t)v;
}

static inline void _korClient_storeBe32(void *p_p, uint32_t v)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  memcpy(p_p, &v, sizeof(v));
}

static inline void _korClient_storeBe64(void *p_p, uint64_t v)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  memcpy(p_p, &v, sizeof(v));
}

/* The low n bytes of v (0 to 8; a larger n writes 8), most significant first. */
static inline void _korClient_storeBeN(void *p_p, unsigned n, uint64_t v)
{
  uint8_t *b_p = (uint8_t *)p_p;
  if (n > 8) n = 8;
  for (unsigned i = n; i > 0; i--) {
    b_p[i - 1] = (uint8_t)v;
    v >>= 8;
  }
}

/* True when v fits in n bytes (n of 8 or more: always). */
static inline bool _korClient_fitsBeN(uint64_t v, unsigned n)
{
  return n >= 8 || (v >> (8 * n)) == 0;
}

/* What an empty cursor points at, so that a read or reservation of zero bytes never yields
 * NULL. Nothing is ever read from or written to them. */
inline constexpr uint8_t _korClient_noBytes_g[1] = {0};
inline uint8_t _korClient_noRoom_g[1];

/*
 * What both cursors share: the bytes (never NULL), their count, the position and the sticky
 * failure. Invariant: pos_ <= size_, so size_ - pos_ cannot wrap; take() compares a count with
 * what is left before it moves anything.
 */
template <typename Byte>
class _korClient_byteCursor {
public:
  /* True once an access did not fit (or fail() was called); it stays true. */
  bool failed() const { return failed_; }
  /* Marks the cursor failed: for a value that is well formed but not acceptable, so that one
   * test of failed() covers it too. */
  void fail() { failed_ = true; }
  /* Bytes passed so far (after a failure: the offset of the field that did not fit). */
  size_t pos() const { return pos_; }
  size_t size() const { return size_; }
  size_t remaining() const { return size_ - pos_; }
  /* Every byte has been passed (a record that must be used whole: test failed() too). */
  bool atEnd() const { return pos_ == size_; }

protected:
  explicit _korClient_byteCursor(Byte *none_p) : data_p_(none_p) {}
  /* NULL with a size above 0 gives a failed cursor. */
  _korClient_byteCursor(Byte *data_p, size_t size, Byte *none_p) : data_p_(data_p != nullptr ? data_p : none_p)
  {
    if (data_p != nullptr) {
      size_ = size;
    } else if (size != 0) {
      failed_ = true;
    }
  }
  /* The next n bytes and a step over them, or NULL and the failure. */
  Byte *take(uint64_t n)
  {
    if (__builtin_expect(failed_ || n > (uint64_t)(size_ - pos_), 0)) {
      failed_ = true;
      return nullptr;
    }
    Byte *p_p = data_p_ + pos_;
    pos_ += (size_t)n;
    return p_p;
  }

  Byte *data_p_;
  size_t size_ = 0;
  size_t pos_ = 0;
  bool failed_ = false;
};

/* ==== read cursor ==== */

class _korClient_readCursor : public _korClient_byteCursor<const uint8_t> {
public:
  /* An empty cursor: every read of one byte or more fails it. */
  _korClient_readCursor() : _korClient_byteCursor(_korClient_noBytes_g) {}
  /* A cursor over size bytes at data_p. NULL with a size above 0 gives a failed cursor. */
  _korClient_readCursor(const void *data_p, size_t size)
      : _korClient_byteCursor((const uint8_t *)data_p, size, _korClient_noBytes_g)
  {
  }

  uint8_t u8()
  {
    const uint8_t *p_p = take(1);
    return p_p != nullptr ? *p_p : 0;
  }
  uint16_t be16()
  {
    const uint8_t *p_p = take(2);
    return p_p != nullptr ? _korClient_loadBe16(p_p) : 0;
  }
  uint32_t be24()
  {
    const uint8_t *p_p = take(3);
    return p_p != nullptr ? _korClient_loadBe24(p_p) : 0;
  }
  uint32_t be32()
  {
    const uint8_t *p_p = take(4);
    return p_p != nullptr ? _korClient_loadBe32(p_p) : 0;
  }
  uint64_t be64()
  {
    const uint8_t *p_p = take(8);
    return p_p != nullptr ? _korClient_loadBe64(p_p) : 0;
  }
  /* An integer of n bytes (0 to 8); a width above 8 fails the cursor. */
  uint64_t beN(unsigned n)
  {
    const uint8_t *p_p = n <= 8 ? take(n) : nullptr;
    if (p_p == nullptr) {
      failed_ = true;
      return 0;
    }
    return _korClient_loadBeN(p_p, n);
  }
  /* The next n bytes, in place; NULL exactly when the cursor fails (n of 0 gives a valid
   * pointer that must not be read). */
  const uint8_t *bytes(uint64_t n) { return take(n); }
  void skip(uint64_t n) { (void)take(n); }
  /* The next n bytes as a cursor of their own, which this one steps over. When they are not
   * all there, both this cursor and the one returned are failed. */
  _korClient_readCursor sub(uint64_t n)
  {
    const uint8_t *p_p = take(n);
    /* NULL with a size above 0 is the failed cursor */
    return _korClient_readCursor(p_p, p_p != nullptr ? (size_t)n : 1);
  }
};

/* ==== write cursor ==== */

class _korClient_writeCursor : public _korClient_byteCursor<uint8_t> {
public:
  /* A cursor without room: every write of one byte or more fails it. */
  _korClient_writeCursor() : _korClient_byteCursor(_korClient_noRoom_g) {}
  /* A cursor over a buffer of size bytes. NULL with a size above 0 gives a failed cursor. */
  _korClient_writeCursor(void *buf_p, size_t size) : _korClient_byteCursor((uint8_t *)buf_p, size, _korClient_noRoom_g)
  {
  }

  void u8(uint8_t v)
  {
    uint8_t *p_p = take(1);
    if (p_p != nullptr) *p_p = v;
  }
  /* A value wider than its field fails the cursor and writes nothing. */
  void be16(uint64_t v) { beN(v, 2); }
  void be24(uint64_t v) { beN(v, 3); }
  void be32(uint64_t v) { beN(v, 4); }
  void be64(uint64_t v) { beN(v, 8); }
  /* v in n bytes (0 to 8). */
  void beN(uint64_t v, unsigned n)
  {
    uint8_t *p_p = n <= 8 && _korClient_fitsBeN(v, n) ? take(n) : nullptr;
    if (p_p == nullptr) {
      failed_ = true;
    } else if (n == 8) {
      _korClient_storeBe64(p_p, v);
    } else if (n == 4) {
      _korClient_storeBe32(p_p, (uint32_t)v);
    } else {
      _korClient_storeBeN(p_p, n, v);
    }
  }
  /* Copies n bytes from src_p (NULL only with n of 0). */
  void bytes(const void *src_p, uint64_t n)
  {
    uint8_t *p_p = src_p != nullptr || n == 0 ? take(n) : nullptr;
    if (p_p == nullptr) {
      failed_ = true;
    } else if (n != 0) {
      memcpy(p_p, src_p, (size_t)n);
    }
  }
  /* Room for n bytes written later (through the store helpers); NULL exactly when the cursor
   * fails. */
  uint8_t *reserve(uint64_t n) { return take(n); }
};

#endif /* _KORCLIENT_BYTES_H */
