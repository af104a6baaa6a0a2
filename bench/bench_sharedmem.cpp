/*
 * Bytes through the shared-memory transport beside the TCP transport over loopback, in the same
 * run, for 100-byte and 16 KiB messages.
 *
 * Shared memory runs as a session uses it: a ring pair of the default sizes (90000 bytes one way,
 * 150000 the other) between two contexts, each with its shared-memory thread and semaphore; the
 * sender writes messages through the "SHM" layer from its thread's WRITE events, the receiver
 * reads them from its thread's READ events. TCP gets its best case: the TCP layer over a connected
 * loopback socket pair, written by one thread and read by another, each waiting in poll only when
 * its socket would block, with no event loop in between. A phase lasts from the first write until
 * the receiver has read the last byte; every iteration runs one phase each way, in alternating
 * order. The counters give each transport's throughput and shm_vs_tcp, the shared-memory
 * throughput as a multiple of TCP's (the goal is at least 2).
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "_korClientContext.h"
#include "session_test_util.h"

namespace {

constexpr size_t kPhaseBytes = 32u << 20;

/* Waits for a phase to end (set from a callback or the receiving thread). */
struct Done {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  void reset()
  {
    std::lock_guard<std::mutex> g(m);
    done = false;
  }
  void set()
  {
    std::lock_guard<std::mutex> g(m);
    done = true;
    cv.notify_all();
  }
  void wait()
  {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [this] { return done; });
  }
};

/* ---- shared memory ---- */

struct ShmPath {
  korClient_opaqueContext_pt hA = nullptr, hB = nullptr;
  _korClient_context_pt a = nullptr, b = nullptr;
  kortest::LoopbackPair sockets;
  std::unique_ptr<kortest::BareSession> tx, rx;
  std::string base;
  uint32_t seq = 0;
  /* sender (context a's thread) */
  const std::vector<char> *msg_p = nullptr;
  size_t msgOff = 0;
  uint64_t toSend = 0;
  /* receiver (context b's thread) */
  std::vector<korClient_uint8_t> buf = std::vector<korClient_uint8_t>(256 * 1024);
  uint64_t toReceive = 0;
  Done done;
  bool ok = false;

  ShmPath()
  {
    korClient_context_createFuncInfo_t info = KORCLIENT_CONTEXT_CREATEFUNC_INITIALIZER;
    const char *props[] = {KORCLIENT_CONTEXT_PROP_CREATE_THREAD, "1", KORCLIENT_CONTEXT_PROP_IPC_SHM_SPIN, "0",
                           nullptr};
    korClient_context_create((korClient_propertyArray_pt)props, &hA, &info, sizeof(info));
    korClient_context_create((korClient_propertyArray_pt)props, &hB, &info, sizeof(info));
    a = _korClient_context_fromHandle(hA);
    b = _korClient_context_fromHandle(hB);
    _korClient_contextAllocShmSemaphore(a);
    _korClient_contextAllocShmSemaphore(b);
    tx = std::make_unique<kortest::BareSession>(a, 1, "(tx)");
    rx = std::make_unique<kortest::BareSession>(b, 2, "(rx)");
    tx->useSocket(sockets.takeA());
    rx->useSocket(sockets.takeB());
    char name[_KORCLIENT_SHM_NAME_SIZE];
    base = _korClient_setTransportName(name, sizeof(name), a->contextNum, a->shmCollection.shmNameSeqNum, 0);
    std::string baseB =
      _korClient_setTransportName(name, sizeof(name), b->contextNum, b->shmCollection.shmNameSeqNum, 0);
    seq = _korClient_fifo_nextShmSeqNum();
    _korClient_fifo_biDir_t *pa = &tx->s->pubData.transDataSHM, *pb = &rx->s->pubData.transDataSHM;
    snprintf(rx->s->peerTransInfo.transBaseName, sizeof(rx->s->peerTransInfo.transBaseName), "%s", base.c_str());
    snprintf(tx->s->peerTransInfo.transBaseName, sizeof(tx->s->peerTransInfo.transBaseName), "%s", baseB.c_str());
    ok = _korClient_fifo_allocSharedMemBiDirFifo(tx->s, base.c_str(), 1, seq, true, pa, _KORCLIENT_SHM_DEFAULT_TX_SIZE,
                                                 _KORCLIENT_SHM_DEFAULT_RX_SIZE, a->shmCollection.theSem_p,
                                                 true) == KORCLIENT_OK &&
         _korClient_fifo_allocSharedMemBiDirFifo(rx->s, base.c_str(), 1, seq, false, pb, 0, 0,
                                                 b->shmCollection.theSem_p, true) == KORCLIENT_OK &&
         _korClient_fifo_attachToPeerSem(tx->s, pa, baseB.c_str()) == KORCLIENT_OK;
    if (!ok) return;
    tx->dropChain();
    rx->dropChain();
    setChain(tx.get(), &ShmPath::onSender);
    setChain(rx.get(), &ShmPath::onReceiver);
    ok = _korClient_contextSharedMemAddChan(a, pa) == KORCLIENT_OK &&
         _korClient_contextSharedMemAddChan(b, pb) == KORCLIENT_OK;
  }
  ~ShmPath()
  {
    _korClient_contextSharedMemDelChan(a, &tx->s->pubData.transDataSHM);
    _korClient_contextSharedMemDelChan(b, &rx->s->pubData.transDataSHM);
    _korClient_fifo_freeSharedMemBiDirFifo(tx->s, base.c_str(), 1, seq, &tx->s->pubData.transDataSHM);
    _korClient_fifo_freeSharedMemBiDirFifo(rx->s, base.c_str(), 1, seq, &rx->s->pubData.transDataSHM);
    tx.reset();
    rx.reset();
    korClient_context_destroy(&hA);
    korClient_context_destroy(&hB);
  }
  void setChain(kortest::BareSession *s, korClient_context_fdCallbackFunc_t cb)
  {
    _korClient_connectionData_t *c_p = &s->s->pubData;
    _korClient_channel_setTransport(&c_p->transport_p, &_korClient_fifoFunctions, cb, this, &c_p->transDataSHM, "SHM",
                                    KORCLIENT_LOG_NOTICE);
    c_p->transport_p->methods.openFunction_p(s->s, c_p->transport_p, nullptr);
  }
  static void onSender(korClient_opaqueContext_pt, int, korClient_fdEvent_t events, void *user_p)
  {
    ShmPath *p = (ShmPath *)user_p;
    if (!(events & KORCLIENT_FD_EVENT_WRITE)) return;
    _korClient_transport_t *t = p->tx->s->pubData.transport_p;
    const std::vector<char> &msg = *p->msg_p;
    while (p->toSend > 0) {
      _korClient_ioVector_t v = {(void *)(msg.data() + p->msgOff), msg.size() - p->msgOff};
      korClient_uint32_t left = (korClient_uint32_t)v.len;
      t->methods.writeFunction_p(t, &v, 1, &left);
      size_t taken = v.len - left;
      p->toSend -= taken;
      p->msgOff = left > 0 ? p->msgOff + taken : 0;
      if (left > 0) return; /* full: WRITE comes again when the reader has made room */
    }
  }
  static void onReceiver(korClient_opaqueContext_pt, int, korClient_fdEvent_t events, void *user_p)
  {
    ShmPath *p = (ShmPath *)user_p;
    if (!(events & KORCLIENT_FD_EVENT_READ)) return;
    _korClient_transport_t *t = p->rx->s->pubData.transport_p;
    for (;;) {
      korClient_uint32_t n = (korClient_uint32_t)p->buf.size();
      if (t->methods.readFunction_p(t, p->buf.data(), &n) != KORCLIENT_OK || n == 0) break;
      p->toReceive -= n;
      if (p->toReceive == 0) p->done.set();
    }
  }
  void phase(const std::vector<char> &msg, size_t bytes)
  {
    done.reset();
    toReceive = bytes; /* the threads see these after the semaphore post below */
    msg_p = &msg;
    msgOff = 0;
    toSend = bytes;
    _korClient_fifo_generateWriteEvent(&tx->s->pubData.transDataSHM);
    done.wait();
  }
};

/* ---- TCP ---- */

struct TcpPath {
  kortest::LoopbackPair sockets;
  kortest::BareSession tx, rx;
  std::vector<korClient_uint8_t> buf = std::vector<korClient_uint8_t>(256 * 1024);
  std::mutex m;
  std::condition_variable cv;
  uint64_t toReceive = 0;
  bool quit = false;
  Done done;
  std::thread reader;

  TcpPath() : tx(nullptr, 3, "(tcp tx)"), rx(nullptr, 4, "(tcp rx)")
  {
    int one = 1;
    setsockopt(sockets.a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    fcntl(sockets.a, F_SETFL, fcntl(sockets.a, F_GETFL) | O_NONBLOCK);
    fcntl(sockets.b, F_SETFL, fcntl(sockets.b, F_GETFL) | O_NONBLOCK);
    tx.useSocket(sockets.takeA());
    rx.useSocket(sockets.takeB());
    reader = std::thread([this] { readLoop(); });
  }
  ~TcpPath()
  {
    {
      std::lock_guard<std::mutex> g(m);
      quit = true;
    }
    cv.notify_all();
    reader.join();
  }
  void readLoop()
  {
    _korClient_transport_t *t = rx.s->pubData.transport_p;
    for (;;) {
      {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [this] { return quit || toReceive > 0; });
        if (quit) return;
      }
      while (toReceive > 0) {
        korClient_uint32_t n = (korClient_uint32_t)buf.size();
        t->methods.readFunction_p(t, buf.data(), &n);
        if (n == 0) {
          struct pollfd p = {rx.s->pubData.transDataSocket.fd, POLLIN, 0};
          poll(&p, 1, 1000);
        }
        toReceive -= n;
      }
      done.set();
    }
  }
  void phase(const std::vector<char> &msg, size_t bytes)
  {
    done.reset();
    {
      std::lock_guard<std::mutex> g(m);
      toReceive = bytes;
    }
    cv.notify_all();
    _korClient_transport_t *t = tx.s->pubData.transport_p;
    for (size_t sent = 0; sent < bytes;) {
      size_t off = 0;
      while (off < msg.size()) {
        _korClient_ioVector_t v = {(void *)(msg.data() + off), msg.size() - off};
        korClient_uint32_t left = (korClient_uint32_t)v.len;
        t->methods.writeFunction_p(t, &v, 1, &left);
        off += v.len - left;
        if (left > 0) {
          struct pollfd p = {tx.s->pubData.transDataSocket.fd, POLLOUT, 0};
          poll(&p, 1, 1000);
        }
      }
      sent += msg.size();
    }
    done.wait();
  }
};

void BM_SharedMemoryBesideTcp(benchmark::State &state)
{
  korClient_initialize(KORCLIENT_LOG_WARNING, nullptr);
  const size_t size = (size_t)state.range(0);
  std::vector<char> msg(size, 'k');
  const size_t bytes = kPhaseBytes / size * size;
  double seconds[2] = {0, 0};
  {
    ShmPath shm;
    TcpPath tcp;
    if (!shm.ok) {
      state.SkipWithError("shared memory set-up failed");
      return;
    }
    uint64_t round = 0;
    for (auto _ : state) {
      for (int k = 0; k < 2; k++) {
        int way = (int)((round + (uint64_t)k) % 2);
        auto t0 = std::chrono::steady_clock::now();
        if (way == 0) {
          shm.phase(msg, bytes);
        } else {
          tcp.phase(msg, bytes);
        }
        seconds[way] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      }
      round++;
    }
  }
  double mib = (double)bytes * (double)state.iterations() / (1024.0 * 1024.0);
  state.counters["shm_MiBps"] = mib / seconds[0];
  state.counters["tcp_MiBps"] = mib / seconds[1];
  state.counters["shm_vs_tcp"] = seconds[1] / seconds[0];
  state.SetBytesProcessed((int64_t)(bytes * 2) * (int64_t)state.iterations());
  korClient_cleanup();
}

/* message size in bytes */
BENCHMARK(BM_SharedMemoryBesideTcp)->Arg(100)->Arg(16384)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

} // namespace
