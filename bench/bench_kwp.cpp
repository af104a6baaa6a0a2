/*
 * The wire format against the cost of moving its bytes.
 *
 * One unit of work: 64 direct messages of 100 bytes each (topic of 20 bytes, priority, 62 bytes
 * of attachment), 6400 bytes in all.
 *   Kwp/Parse      the stream parser over the 64 messages as a read from a socket leaves them in
 *                  its receive block, with a callback that looks at each message's topic
 *   Kwp/Encode     the data encoder writing the 64 headers and gathering each message into the
 *                  vector a send writes
 *   Memcpy         memcpy of the same 6400 bytes: the floor
 *   Tcp/Writev64   the 64 messages moved through loopback TCP: one writev of the 128 segments
 *                  the encoder makes (headers and payloads), then reads until all has arrived
 *
 * Each reports ns_per_msg; Kwp/Parse and Kwp/Encode also measure the memcpy floor and the TCP
 * move in the same run and report their cost as a share of each (vs_memcpy, vs_tcp). The goal:
 * vs_tcp under 0.33 for both, so that the wire format is never what limits a connection.
 */
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "_korClientKwp.h"
#include "_korClientMsg.h"
#include "_korClientSession.h"
#include "_korClientTransport.h"
#include "korclient/korClient.h"
#include "korclient/korClientMsg.h"

namespace {

constexpr int kMsgs = 64;
constexpr uint32_t kMsgSize = 100;
const char kTopic[] = "bench/orders/eu/new1"; /* 20 bytes */
constexpr uint32_t kTopicLen = sizeof(kTopic) - 1;
constexpr uint32_t kHdrLen = 12 + (kTopicLen + 3) + 3;
constexpr uint32_t kPayloadLen = kMsgSize - kHdrLen;

struct Library {
  Library() { korClient_initialize(KORCLIENT_LOG_ERROR, nullptr); }
  ~Library() { korClient_cleanup(); }
};

/* A session record the encoder and the parser read. */
struct BenchSession {
  _korClient_session_pt s;
  BenchSession()
  {
    s = static_cast<_korClient_session_pt>(calloc(1, sizeof(_korClient_session_t)));
    _korClient_handleSessionDefaultProps(s);
    s->rtrCapabilities.kwpV3 = true;
    s->curHost = -1;
    s->shared_p->sessionProps.initialReceiveBufferSize = 8192;
  }
  ~BenchSession()
  {
    free(s->shared_p);
    free(s);
  }
};

/* The parts of one message, and a record with its priority set. */
struct Message {
  std::vector<uint8_t> payload = std::vector<uint8_t>(kPayloadLen, 'p');
  korClient_bufInfo_t parts[_KORCLIENT_BUFINFO_NUM_PARTS] = {};
  korClient_opaqueMsg_pt h = nullptr;
  _korClient_msg_pt rec = nullptr;
  Message()
  {
    parts[KORCLIENT_BUFINFO_TOPIC_PART] = {(void *)kTopic, kTopicLen};
    parts[KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART] = {payload.data(), kPayloadLen};
    korClient_msg_alloc(&h);
    rec = _korClient_msg_resolve(h);
    rec->priority = 4;
  }
  ~Message() { korClient_msg_free(&h); }
};

/* The 64 messages' vector, as the encoder gathers them. */
struct Batch {
  uint8_t headers[kMsgs * _KORCLIENT_KWP_MAX_DATA_HDR_SIZE];
  _korClient_ioVector_t vector[kMsgs * _KORCLIENT_KWP_MAX_DATA_VECTORS];
  uint32_t count = 0;
  uint32_t total = 0;
  void encode(_korClient_session_pt s, Message &m)
  {
    uint8_t *cur = headers;
    count = 0;
    total = 0;
    for (int i = 0; i < kMsgs; i++) {
      _korClient_createDirectMsgForPublish(s, m.parts, _KORCLIENT_BUFINFO_NUM_PARTS, 0, m.rec, vector, &count, &cur,
                                           &total);
    }
  }
  std::vector<uint8_t> bytes() const
  {
    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < count; i++) {
      const uint8_t *b = static_cast<const uint8_t *>(vector[i].base_p);
      out.insert(out.end(), b, b + vector[i].len);
    }
    return out;
  }
};

/* ---- the anchors ---- */

double nsPerMsg(std::chrono::steady_clock::duration d, long rounds)
{
  return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / ((double)rounds * kMsgs);
}

/* A connected loopback TCP pair with room for a whole batch. */
struct TcpPair {
  int tx = -1, rx = -1;
  TcpPair()
  {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(lfd, (sockaddr *)&a, sizeof(a)) != 0 || listen(lfd, 1) != 0 || getsockname(lfd, (sockaddr *)&a, &len)) {
      close(lfd);
      return;
    }
    tx = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(tx, (sockaddr *)&a, sizeof(a)) != 0) return;
    rx = accept(lfd, nullptr, nullptr);
    close(lfd);
    int one = 1, size = 1 << 20;
    setsockopt(tx, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(tx, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  ~TcpPair()
  {
    if (tx >= 0) close(tx);
    if (rx >= 0) close(rx);
  }
  /* One batch through: false when the pair does not work. */
  bool move(const Batch &b, uint8_t *sink)
  {
    if (writev(tx, reinterpret_cast<const iovec *>(b.vector), (int)b.count) != (ssize_t)b.total) return false;
    uint32_t got = 0;
    while (got < b.total) {
      ssize_t n = read(rx, sink + got, b.total - got);
      if (n <= 0) return false;
      got += (uint32_t)n;
    }
    return true;
  }
};

struct Anchors {
  double memcpyNs = 0;
  double tcpNs = 0;
};

/* Measured once per process, with the same batch the benchmarks use. */
const Anchors &anchors()
{
  static Anchors a = [] {
    Anchors r;
    BenchSession s;
    Message m;
    static Batch b;
    b.encode(s.s, m);
    std::vector<uint8_t> src = b.bytes(), dst(src.size());
    constexpr long kRounds = 20000;
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < kRounds; i++) {
      memcpy(dst.data(), src.data(), src.size());
      benchmark::ClobberMemory();
    }
    r.memcpyNs = nsPerMsg(std::chrono::steady_clock::now() - t0, kRounds);
    TcpPair tcp;
    long done = 0;
    t0 = std::chrono::steady_clock::now();
    for (; done < kRounds / 4 && tcp.move(b, dst.data()); done++) {
    }
    r.tcpNs = done > 0 ? nsPerMsg(std::chrono::steady_clock::now() - t0, done) : 0;
    return r;
  }();
  return a;
}

void report(benchmark::State &state, double ns)
{
  const Anchors &a = anchors();
  state.SetItemsProcessed(state.iterations() * kMsgs);
  state.counters["ns_per_msg"] = ns;
  if (a.memcpyNs > 0) state.counters["vs_memcpy"] = ns / a.memcpyNs;
  if (a.tcpNs > 0) state.counters["vs_tcp"] = ns / a.tcpNs;
}

/* ---- the benchmarks ---- */

/* The library, a session and the 64 messages encoded once. */
struct Setup {
  Library lib;
  BenchSession s;
  Message m;
  Batch &b;
  Setup() : b(batch()) { b.encode(s.s, m); }
  static Batch &batch()
  {
    static Batch b;
    return b;
  }
};

korClient_returnCode_t lookAtTopic(void *, void *parser_p)
{
  const _korClient_kwpParsing_t *p = static_cast<const _korClient_kwpParsing_t *>(parser_p);
  benchmark::DoNotOptimize(p->rxMsg->bufInfo_a[KORCLIENT_BUFINFO_TOPIC_PART].buf_p);
  return KORCLIENT_OK;
}

void BM_Parse(benchmark::State &state)
{
  Setup set;
  const std::vector<uint8_t> stream = set.b.bytes();
  _korClient_kwpParsing_t parser;
  _korClient_initParse(&parser, set.s.s, lookAtTopic, 1, KORCLIENT_LOG_ERROR, "bench");
  /* the bytes a read left in the block; parsing them in place leaves them as they were */
  memcpy(parser.buf_p, stream.data(), stream.size());
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    parser.bytesInBuf = (uint32_t)stream.size();
    benchmark::DoNotOptimize(_korClient_kwpParse(nullptr, &parser));
  }
  const double ns = nsPerMsg(std::chrono::steady_clock::now() - t0, (long)state.iterations());
  if (parser.bytesInBuf != 0) state.SkipWithError("the messages were not all parsed");
  _korClient_cleanUpParse(&parser);
  report(state, ns);
}
BENCHMARK(BM_Parse)->Name("Kwp/Parse");

void BM_Encode(benchmark::State &state)
{
  Setup set;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    set.b.encode(set.s.s, set.m);
    benchmark::DoNotOptimize(set.b.total);
  }
  const double ns = nsPerMsg(std::chrono::steady_clock::now() - t0, (long)state.iterations());
  if (set.b.total != kMsgs * kMsgSize) state.SkipWithError("the messages are not 100 bytes each");
  report(state, ns);
}
BENCHMARK(BM_Encode)->Name("Kwp/Encode");

void BM_Memcpy(benchmark::State &state)
{
  std::vector<uint8_t> src(kMsgs * kMsgSize, 'm'), dst(src.size());
  for (auto _ : state) {
    memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kMsgs);
}
BENCHMARK(BM_Memcpy)->Name("Memcpy");

void BM_Tcp(benchmark::State &state)
{
  Setup set;
  std::vector<uint8_t> sink(set.b.total);
  TcpPair tcp;
  for (auto _ : state) {
    if (!tcp.move(set.b, sink.data())) {
      state.SkipWithError("loopback TCP failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kMsgs);
}
BENCHMARK(BM_Tcp)->Name("Tcp/Writev64")->UseRealTime();

} /* namespace */
