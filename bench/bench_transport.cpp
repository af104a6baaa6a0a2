/*
 * Bytes moved between two loopback TCP sockets through the TCP layer (and through a
 * pass-through layer above it), beside raw writev/read on the same sockets in the same run.
 *
 * Every iteration moves the same number of bytes three ways, in rotating order: raw writev on
 * the sending socket and read on the receiving one; the TCP layer's write and read; a
 * pass-through layer over the TCP layer. A phase lasts from its first write until the receiving
 * thread has read its last byte. The counters give each way's throughput and the ratio of each
 * layered way's time to the raw time (1.00 is raw speed).
 */
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "_korClientTransportTcp.h"
#include "bench_util.h"

namespace {

enum Way { RAW = 0, TCP = 1, CHAIN = 2, WAYS = 3 };

constexpr size_t kPhaseBytes = 2u << 20;

void waitFor(int fd, short what)
{
  struct pollfd p = {fd, what, 0};
  poll(&p, 1, 1000);
}

/* A connected loopback pair, both ends non-blocking, and the layers over each end. */
struct Pair {
  int client = -1, server = -1;
  _korClient_transportSocket_t clientSock{}, serverSock{};
  _korClient_transport_t *tcpTx = nullptr, *tcpRx = nullptr; /* one-layer chains */
  _korClient_transport_t *chainTx = nullptr, *chainRx = nullptr;

  Pair()
  {
    korClient_initialize(KORCLIENT_LOG_NOTICE, nullptr);
    loopbackPair(&client, &server);
    clientSock.fd = client;
    serverSock.fd = server;
    build(&tcpTx, &clientSock, false);
    build(&tcpRx, &serverSock, false);
    build(&chainTx, &clientSock, true);
    build(&chainRx, &serverSock, true);
  }
  static void build(_korClient_transport_t **head_pp, _korClient_transportSocket_t *sock_p, bool passThrough)
  {
    _korClient_channel_setTransport(head_pp, &_korClient_socketFunctions, nullptr, nullptr, sock_p, "TCP",
                                    KORCLIENT_LOG_NOTICE);
    if (passThrough) _korClient_channel_addTransport(head_pp, &_korClient_dummyTransportFunctions, nullptr, "PASS");
  }
};

Pair &pair()
{
  static Pair p;
  return p;
}

/* Reads one phase's bytes on the receiving socket, the way the phase says. */
void receivePhase(int w, size_t left)
{
  static std::vector<korClient_uint8_t> buf(256 * 1024);
  Pair &p = pair();
  _korClient_transport_t *rx_p = w == TCP ? p.tcpRx : p.chainRx;
  while (left > 0) {
    size_t got = 0;
    if (w == RAW) {
      ssize_t n = read(p.server, buf.data(), buf.size());
      got = n > 0 ? (size_t)n : 0;
    } else {
      korClient_uint32_t n = (korClient_uint32_t)buf.size();
      rx_p->methods.readFunction_p(rx_p, buf.data(), &n);
      got = n;
    }
    if (got == 0) {
      waitFor(p.server, POLLIN);
    }
    left -= got;
  }
}

/* Sends one message (count entries of size bytes) the phase's way. */
void sendOne(int way, const std::vector<_korClient_ioVector_t> &msg, size_t total)
{
  Pair &p = pair();
  std::vector<_korClient_ioVector_t> v = msg;
  size_t first = 0;
  size_t left = total;
  _korClient_transport_t *tx_p = way == TCP ? p.tcpTx : p.chainTx;
  while (left > 0) {
    size_t taken;
    if (way == RAW) {
      ssize_t n = writev(p.client, (const struct iovec *)(const void *)&v[first], (int)(v.size() - first));
      taken = n > 0 ? (size_t)n : 0;
    } else {
      korClient_uint32_t bytes = (korClient_uint32_t)left;
      tx_p->methods.writeFunction_p(tx_p, &v[first], (korClient_uint32_t)(v.size() - first), &bytes);
      taken = left - bytes;
    }
    left -= taken;
    if (left > 0) {
      advance(v, first, taken);
      waitFor(p.client, POLLOUT);
    }
  }
}

void BM_TcpLayerBesideRaw(benchmark::State &state)
{
  PhaseMessages m((size_t)state.range(0), (size_t)state.range(1), kPhaseBytes);
  pair();
  PhaseWorker receiver(receivePhase);
  double seconds[WAYS] = {0, 0, 0};
  uint64_t round = 0;
  for (auto _ : state) {
    for (int k = 0; k < WAYS; k++) {
      int way = (int)((round + (uint64_t)k) % WAYS);
      receiver.start(way, m.phaseBytes);
      auto t0 = std::chrono::steady_clock::now();
      for (size_t i = 0; i < m.count; i++) sendOne(way, m.msg, m.msgBytes);
      receiver.wait();
      seconds[way] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    round++;
  }
  double mib = (double)m.phaseBytes * (double)state.iterations() / (1024.0 * 1024.0);
  state.counters["raw_MiBps"] = mib / seconds[RAW];
  state.counters["tcp_MiBps"] = mib / seconds[TCP];
  state.counters["chain_MiBps"] = mib / seconds[CHAIN];
  state.counters["tcp_vs_raw"] = seconds[TCP] / seconds[RAW];
  state.counters["chain_vs_raw"] = seconds[CHAIN] / seconds[RAW];
  state.SetBytesProcessed((int64_t)(m.phaseBytes * WAYS) * (int64_t)state.iterations());
}

/* {bytes per entry, entries per write}: 100-byte writes, 16 KiB writes, gathered writes of 64 */
BENCHMARK(BM_TcpLayerBesideRaw)
  ->Args({100, 1})
  ->Args({16384, 1})
  ->Args({256, 64})
  ->Unit(benchmark::kMillisecond)
  ->MinTime(2.0)
  ->UseRealTime();

} // namespace
