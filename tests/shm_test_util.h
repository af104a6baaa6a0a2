/*
 * shm_test_util.h: helpers for the shared-memory transport tests and their peer program: a
 * deterministic byte stream, and an endpoint that streams through a connection's "SHM" chain from
 * the shared-memory thread's callbacks, checking every byte it receives against the stream the
 * other side sends.
 */
#ifndef SHM_TEST_UTIL_H
#define SHM_TEST_UTIL_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "_korClientSession.h"
#include "_korClientSharedMem.h"

namespace kortest {

/* A reproducible stream of bytes (xorshift64*), the same for every reader of one seed. */
class ByteStream {
public:
  explicit ByteStream(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  void fill(uint8_t *out_p, size_t n)
  {
    for (size_t i = 0; i < n; i++) {
      if (left_ == 0) {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        word_ = state_ * 0x2545F4914F6CDD1Dull;
        left_ = 8;
      }
      out_p[i] = (uint8_t)word_;
      word_ >>= 8;
      left_--;
    }
  }
  /* Sizes of the pieces a writer hands over: 1 to max bytes. */
  size_t pieceSize(size_t max)
  {
    uint8_t b[2];
    fill(b, 2);
    return 1 + ((size_t)b[0] << 8 | b[1]) % max;
  }

private:
  uint64_t state_;
  uint64_t word_ = 0;
  int left_ = 0;
};

/* FNV-1a, 64 bits. */
inline uint64_t fnv1a(uint64_t h, const uint8_t *p, size_t n)
{
  for (size_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}
constexpr uint64_t kFnvStart = 0xcbf29ce484222325ull;

/*
 * One side of a stream through a connection's "SHM" chain (its session's pubData). The connection
 * callback it installs writes the next bytes of its own stream on WRITE (pieces of varying size,
 * each as a vector of two entries, keeping what the ring did not take for the next WRITE) and on
 * READ reads everything there is and compares it with the peer's stream.
 */
class StreamEndpoint {
public:
  StreamEndpoint(_korClient_session_t *session_p, uint64_t txSeed, uint64_t rxSeed, uint64_t txBytes, uint64_t rxBytes)
      : session_p_(session_p), tx_(txSeed), rx_(rxSeed), pieces_(txSeed ^ 0x5555), txTotal_(txBytes), rxTotal_(rxBytes),
        rxBuf_(64 * 1024), expect_(64 * 1024)
  {
  }

  /* Puts the "SHM" layer on the session's main connection with this endpoint's callback. */
  korClient_returnCode_t attach()
  {
    _korClient_connectionData_t *conn_p = &session_p_->pubData;
    if (_korClient_channel_setTransport(&conn_p->transport_p, &_korClient_fifoFunctions, &StreamEndpoint::callback,
                                        this, &conn_p->transDataSHM, _korClient_fifo_getTransportName(),
                                        KORCLIENT_LOG_NOTICE) != KORCLIENT_OK) {
      return KORCLIENT_FAIL;
    }
    return conn_p->transport_p->methods.openFunction_p(session_p_, conn_p->transport_p, nullptr);
  }
  void detach()
  {
    _korClient_channel_deleteTransport(session_p_->pubData.transport_p);
    session_p_->pubData.transport_p = nullptr;
  }

  /* Waits (bounded) until both directions are complete or something failed. */
  bool waitDone(int timeoutMs)
  {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return finished(); });
  }

  struct Result {
    uint64_t txBytes, rxBytes, txHash, rxHash, mismatches, firstMismatch, writeEvents, readEvents;
    std::string failure;
  };
  Result result()
  {
    std::lock_guard<std::mutex> g(m_);
    return {txDone_, rxDone_, txHash_, rxHash_, mismatches_, firstMismatch_, writeEvents_, readEvents_, failure_};
  }

private:
  bool finished() const { return !failure_.empty() || (txDone_ == txTotal_ && rxDone_ == rxTotal_); }

  static void callback(korClient_opaqueContext_pt, int fd, korClient_fdEvent_t events, void *user_p)
  {
    StreamEndpoint *e_p = (StreamEndpoint *)user_p;
    std::lock_guard<std::mutex> g(e_p->m_);
    if (fd != -1) e_p->failure_ = "descriptor " + std::to_string(fd) + " on a shared-memory event";
    if (events & KORCLIENT_FD_EVENT_READ) {
      e_p->readEvents_++;
      e_p->readAll();
    }
    if (events & KORCLIENT_FD_EVENT_WRITE) {
      e_p->writeEvents_++;
      e_p->pump();
    }
    if (e_p->finished()) e_p->cv_.notify_all();
  }

  void readAll()
  {
    _korClient_transport_t *t_p = session_p_->pubData.transport_p;
    for (;;) {
      korClient_uint32_t n = (korClient_uint32_t)rxBuf_.size();
      if (t_p->methods.readFunction_p(t_p, rxBuf_.data(), &n) != KORCLIENT_OK) {
        if (rxDone_ < rxTotal_) failure_ = korClient_getLastErrorInfo()->errorStr;
        return;
      }
      if (n == 0) return;
      if (rxDone_ + n > rxTotal_) {
        failure_ = "more bytes than the peer sends";
        return;
      }
      rx_.fill(expect_.data(), n);
      for (korClient_uint32_t i = 0; i < n; i++) {
        if (rxBuf_[i] != expect_[i]) {
          if (mismatches_++ == 0) firstMismatch_ = rxDone_ + i;
        }
      }
      rxHash_ = fnv1a(rxHash_, rxBuf_.data(), n);
      rxDone_ += n;
    }
  }

  void pump()
  {
    _korClient_transport_t *t_p = session_p_->pubData.transport_p;
    while (txDone_ < txTotal_) {
      if (pendingOff_ == pending_.size()) {
        size_t n = pieces_.pieceSize(8192);
        if (n > txTotal_ - txQueued_) n = (size_t)(txTotal_ - txQueued_);
        pending_.resize(n);
        tx_.fill(pending_.data(), n);
        txHash_ = fnv1a(txHash_, pending_.data(), n);
        txQueued_ += n;
        pendingOff_ = 0;
      }
      size_t left = pending_.size() - pendingOff_;
      size_t half = left / 2;
      _korClient_ioVector_t v[2] = {{pending_.data() + pendingOff_, half},
                                    {pending_.data() + pendingOff_ + half, left - half}};
      korClient_uint32_t bytes = (korClient_uint32_t)left;
      if (t_p->methods.writeFunction_p(t_p, v, 2, &bytes) != KORCLIENT_OK) {
        failure_ = korClient_getLastErrorInfo()->errorStr;
        return;
      }
      size_t taken = left - bytes;
      pendingOff_ += taken;
      txDone_ += taken;
      if (bytes > 0) return; /* the ring is full: WRITE comes when the reader has made room */
    }
  }

  _korClient_session_t *session_p_;
  ByteStream tx_, rx_, pieces_;
  uint64_t txTotal_, rxTotal_;
  uint64_t txDone_ = 0, txQueued_ = 0, rxDone_ = 0;
  uint64_t txHash_ = kFnvStart, rxHash_ = kFnvStart;
  uint64_t mismatches_ = 0, firstMismatch_ = 0, writeEvents_ = 0, readEvents_ = 0;
  std::vector<uint8_t> pending_;
  size_t pendingOff_ = 0;
  std::vector<uint8_t> rxBuf_, expect_;
  std::string failure_;
  std::mutex m_;
  std::condition_variable cv_;
};

} // namespace kortest

#endif /* SHM_TEST_UTIL_H */
