/*
 * _korClientRecvBuffer.h: a receive buffer of fixed capacity for the layers that must collect
 * bytes before they can act on them (a proxy reply, a compressed block, an HTTP response head,
 * a WebSocket frame header).
 *
 * The buffer works over storage its owner provides (an array in the layer's state, or memory
 * allocated at set-up) and never grows past the capacity given then. It holds the bytes between
 * a start and an end offset:
 *
 *   storage:  [ consumed | held: data() .. data() + size() | tail room: tail() .. ]
 *                         ^ start                          ^ end               ^ capacity
 *
 *   _korClient_recvBuffer rb(reply_a, sizeof(reply_a));
 *   if (rb.fill(kReplyHead, readBelow) != KORCLIENT_OK) return KORCLIENT_FAIL;   // read failed
 *   if (rb.size() < kReplyHead) return KORCLIENT_OK;                               // wait for more
 *   _korClient_readCursor c = rb.cursor();
 *   ... parse; c.pos() bytes make one reply ...
 *   rb.consume(c.pos());
 *
 * fill() reads from a reader until `want` bytes are held, the reader has nothing more for now,
 * or it fails; it never holds more than `want` (so it does not take bytes that belong to the
 * layer above once a handshake is done) and moves the held bytes to the front when the tail is
 * too short. A reader is any callable
 *   korClient_returnCode_t read(uint8_t *buf_p, uint32_t *bytes_p)
 * that receives the room in *bytes_p and leaves there the bytes it placed, as a transport
 * layer's read operation does: "nothing for now" is KORCLIENT_OK with 0 bytes, a failure is
 * KORCLIENT_FAIL with the last error stored.
 *
 * Producers that write into the buffer themselves (an inflate step) use tail(), tailRoom() and
 * commit(). Consuming every held byte puts start and end back at the front, so a buffer that is
 * emptied after each message never needs to move bytes.
 *
 * Invariants: start <= end <= capacity. All-zero memory is a valid buffer without storage
 * (capacity 0), which holds nothing and never reads.
 *
 * Internal header (C++ only), header-only.
 */
#ifndef _KORCLIENT_RECVBUFFER_H
#define _KORCLIENT_RECVBUFFER_H

#include <string.h>

#include "_korClientBytes.h"
#include "_korClientOS.h"

class _korClient_recvBuffer {
public:
  _korClient_recvBuffer() = default;
  _korClient_recvBuffer(void *storage_p, size_t capacity) { setUp(storage_p, capacity); }

  /* Works over capacity bytes at storage_p from now on, empty (NULL storage: capacity 0). */
  void setUp(void *storage_p, size_t capacity)
  {
    buf_p_ = (uint8_t *)storage_p;
    capacity_ = storage_p != nullptr ? capacity : 0;
    start_ = end_ = 0;
  }

  size_t capacity() const { return capacity_; }
  /* Bytes held. */
  size_t size() const { return end_ - start_; }
  bool isEmpty() const { return end_ == start_; }
  /* The first byte held (valid for size() bytes). */
  const uint8_t *data() const { return buf_p_ + start_; }
  /* A read cursor over the bytes held; consume what it read with consume(cursor.pos()). */
  _korClient_readCursor cursor() const { return _korClient_readCursor(data(), size()); }

  /* Drops the first n bytes held (all of them when n is larger). */
  void consume(size_t n)
  {
    if (n >= size()) {
      start_ = end_ = 0;
    } else {
      start_ += n;
    }
  }
  void clear() { start_ = end_ = 0; }
  /* Moves the bytes held to the front of the storage. */
  void compact()
  {
    if (start_ != 0) {
      memmove(buf_p_, buf_p_ + start_, size());
      end_ -= start_;
      start_ = 0;
    }
  }

  /* Room after the bytes held, for a producer that writes in place; commit() what it wrote. */
  uint8_t *tail() { return buf_p_ + end_; }
  size_t tailRoom() const { return capacity_ - end_; }
  /* Adds n bytes written at tail() to those held (at most tailRoom()). */
  void commit(size_t n) { end_ += n < tailRoom() ? n : tailRoom(); }

  /* Reads until want bytes (at most the capacity) are held, the reader has nothing more for
   * now, or it fails; the reader's failure is returned, with the bytes already read still held.
   * OK says nothing about how many arrived: look at size(). */
  template <typename Reader>
  korClient_returnCode_t fill(size_t want, Reader &&read)
  {
    if (want > capacity_) want = capacity_;
    while (size() < want) {
      size_t missing = want - size();
      if (tailRoom() < missing) compact();
      uint32_t n = missing > UINT32_MAX ? UINT32_MAX : (uint32_t)missing;
      korClient_returnCode_t rc = read(tail(), &n);
      if (rc != KORCLIENT_OK) return rc;
      if (n > missing) {
        return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                    "Read of %u bytes into a receive buffer room of %zu bytes", n, missing);
      }
      if (n == 0) break;
      end_ += n;
    }
    return KORCLIENT_OK;
  }

private:
  uint8_t *buf_p_ = nullptr;
  size_t capacity_ = 0;
  size_t start_ = 0;
  size_t end_ = 0;
};

#endif /* _KORCLIENT_RECVBUFFER_H */
