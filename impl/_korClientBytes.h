/*
 * _korClientBytes.h: big-endian integers and bounds-checked byte cursors, for every reader and
 * writer of wire, file and meta-block bytes.
 *
 * Load and store helpers: _korClient_loadBe16/24/32/64 and _korClient_storeBe16/24/32/64 read
 * and write one big-endian integer at an address the caller has already checked;
 * _korClient_loadBeN and _korClient_storeBeN do the same for a width of 0 to 8 bytes given at
 * run time (length fields whose width a type byte selects), _korClient_loadBeN32 for 0 to 4 in
 * 32 bits.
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
 * left, never cut to 32 bits first on a 32-bit build; positions and sizes are size_t and every
 * bounds comparison is written so that nothing can wrap.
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

/* ==== short copies ==== */

/* Copies n bytes of a short text (a name, a topic): loads and stores of 16, 8, 4, 2 and 1
 * bytes that overlap rather than run past either end, where the compiler would put a block
 * move whose start-up costs more than the whole copy. The two ranges do not overlap. */
static inline void _korClient_copyShort(void *to_p, const void *from_p, size_t n)
{
  uint8_t *t_p = static_cast<uint8_t *>(to_p);
  const uint8_t *f_p = static_cast<const uint8_t *>(from_p);
  if (n >= 16) {
#pragma GCC unroll 1
    for (size_t i = 0; i + 16 < n; i += 16) __builtin_memcpy(t_p + i, f_p + i, 16);
    __builtin_memcpy(t_p + n - 16, f_p + n - 16, 16);
  } else if (n >= 8) {
    __builtin_memcpy(t_p, f_p, 8);
    __builtin_memcpy(t_p + n - 8, f_p + n - 8, 8);
  } else if (n >= 4) {
    __builtin_memcpy(t_p, f_p, 4);
    __builtin_memcpy(t_p + n - 4, f_p + n - 4, 4);
  } else if (n != 0) {
    t_p[0] = f_p[0];
    if (n > 1) __builtin_memcpy(t_p + n - 2, f_p + n - 2, 2);
  }
}

/* ==== big-endian loads and stores ==== */

/* A 16, 32 or 64-bit value between big-endian and host order (the same swap both ways). */
template <typename T>
static inline T _korClient_beSwap(T v)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if constexpr (sizeof(T) == 2) return __builtin_bswap16(v);
  if constexpr (sizeof(T) == 4) return __builtin_bswap32(v);
  if constexpr (sizeof(T) == 8) return __builtin_bswap64(v);
#endif
  return v;
}

/* The big-endian T at any address. */
template <typename T>
static inline T _korClient_loadBe(const void *p_p)
{
  T v;
  memcpy(&v, p_p, sizeof(v));
  return _korClient_beSwap(v);
}

template <typename T>
static inline void _korClient_storeBe(void *p_p, T v)
{
  v = _korClient_beSwap(v);
  memcpy(p_p, &v, sizeof(v));
}

static inline uint8_t _korClient_loadU8(const void *p_p)
{
  return *(const uint8_t *)p_p;
}

static inline uint16_t _korClient_loadBe16(const void *p_p)
{
  return _korClient_loadBe<uint16_t>(p_p);
}

static inline uint32_t _korClient_loadBe24(const void *p_p)
{
  const uint8_t *b_p = (const uint8_t *)p_p;
  return ((uint32_t)b_p[0] << 16) | ((uint32_t)b_p[1] << 8) | b_p[2];
}

static inline uint32_t _korClient_loadBe32(const void *p_p)
{
  return _korClient_loadBe<uint32_t>(p_p);
}

static inline uint64_t _korClient_loadBe64(const void *p_p)
{
  return _korClient_loadBe<uint64_t>(p_p);
}

/* n bytes (0 to sizeof(T); a larger n reads sizeof(T)), most significant first. */
template <typename T>
static inline T _korClient_loadBeUpTo(const void *p_p, unsigned n)
{
  const uint8_t *b_p = (const uint8_t *)p_p;
  T v = 0;
  if (n > sizeof(T)) n = sizeof(T);
  for (unsigned i = 0; i < n; i++) v = (T)((v << 8) | b_p[i]);
  return v;
}

/* n bytes (0 to 8; a larger n reads 8), most significant first. */
static inline uint64_t _korClient_loadBeN(const void *p_p, unsigned n)
{
  return _korClient_loadBeUpTo<uint64_t>(p_p, n);
}

/* The same for a width of 0 to 4 (a larger n reads 4) in 32 bits: the one to four-byte length
 * fields of the structured-data encoding, read where every cycle counts. */
static inline uint32_t _korClient_loadBeN32(const void *p_p, unsigned n)
{
  return _korClient_loadBeUpTo<uint32_t>(p_p, n);
}

static inline void _korClient_storeBe16(void *p_p, uint16_t v)
{
  _korClient_storeBe<uint16_t>(p_p, v);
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
  _korClient_storeBe<uint32_t>(p_p, v);
}

static inline void _korClient_storeBe64(void *p_p, uint64_t v)
{
  _korClient_storeBe<uint64_t>(p_p, v);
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
 * failure. Invariant: pos_ <= size_, so size_ - pos_ cannot wrap; have() compares a count with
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
  /* True when n more bytes are there (and the cursor has not failed); otherwise it fails. */
  bool have(uint64_t n)
  {
    if (__builtin_expect(failed_ || n > (uint64_t)(size_ - pos_), 0)) {
      failed_ = true;
      return false;
    }
    return true;
  }
  /* The next n bytes and a step over them, once have(n) has said they are there. */
  Byte *advance(size_t n)
  {
    Byte *p_p = data_p_ + pos_;
    pos_ += n;
    return p_p;
  }
  /* The next n bytes and a step over them, or NULL and the failure. */
  Byte *take(uint64_t n) { return have(n) ? advance((size_t)n) : nullptr; }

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

  uint8_t u8() { return load<uint8_t, 1>(_korClient_loadU8); }
  uint16_t be16() { return load<uint16_t, 2>(_korClient_loadBe16); }
  uint32_t be24() { return load<uint32_t, 3>(_korClient_loadBe24); }
  uint32_t be32() { return load<uint32_t, 4>(_korClient_loadBe32); }
  uint64_t be64() { return load<uint64_t, 8>(_korClient_loadBe64); }
  /* An integer of n bytes (0 to 8); a width above 8 fails the cursor. */
  uint64_t beN(unsigned n)
  {
    if (n > 8) {
      failed_ = true;
      return 0;
    }
    return have(n) ? _korClient_loadBeN(advance(n), n) : 0;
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

private:
  /* One integer of kBytes bytes, or 0 and the failure. */
  template <typename T, unsigned kBytes>
  T load(T (*loadFn)(const void *))
  {
    return have(kBytes) ? loadFn(advance(kBytes)) : 0;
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
    if (have(1)) *advance(1) = v;
  }
  /* A value wider than its field fails the cursor and writes nothing. */
  void be16(uint64_t v) { beN(v, 2); }
  void be24(uint64_t v) { beN(v, 3); }
  void be32(uint64_t v) { beN(v, 4); }
  void be64(uint64_t v) { beN(v, 8); }
  /* v in n bytes (0 to 8). */
  void beN(uint64_t v, unsigned n)
  {
    if (n > 8 || !_korClient_fitsBeN(v, n)) {
      failed_ = true;
    } else if (have(n)) {
      uint8_t *p_p = advance(n);
      if (n == 8) {
        _korClient_storeBe64(p_p, v);
      } else if (n == 4) {
        _korClient_storeBe32(p_p, (uint32_t)v);
      } else {
        _korClient_storeBeN(p_p, n, v);
      }
    }
  }
  /* Copies n bytes from src_p (NULL only with n of 0). */
  void bytes(const void *src_p, uint64_t n)
  {
    if (src_p == nullptr && n != 0) {
      failed_ = true;
    } else if (have(n) && n != 0) {
      memcpy(advance((size_t)n), src_p, (size_t)n);
    }
  }
  /* Room for n bytes written later (through the store helpers); NULL exactly when the cursor
   * fails. */
  uint8_t *reserve(uint64_t n) { return take(n); }
};

#endif /* _KORCLIENT_BYTES_H */
