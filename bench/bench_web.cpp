/*
 * KWP messages of 100 bytes and of 16 KiB through the WebSocket framing over loopback (a client
 * connection, which masks every frame, writing to a listening-side connection, which unmasks and
 * strips every frame), beside the same messages through the TCP layer alone, in the same run.
 *
 * Both ways use the same chain (the TCP layer under a thin layer that leaves event registration
 * to the benchmark, which polls), on their own loopback pair, and move the same bytes: one write
 * per message, the receiver draining whenever the sender's socket is full and at the end of each
 * phase. The counters give each way's throughput and ws_vs_tcp, the WebSocket way's time over
 * the TCP way's (1.00: the framing costs nothing).
 */
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "_korClientHTTP.h"
#include "_korClientSession.h"
#include "_korClientTransportTcp.h"
#include "bench_util.h"

namespace {

enum Way { TCP = 0, WS = 1, WAYS = 2 };

constexpr size_t kPhaseBytes = 4u << 20;

/* The benchmark polls its sockets itself: registrations are accepted and ignored. */
korClient_returnCode_t noRegistration(struct _korClient_session *, _korClient_transport_t *, korClient_fdEvent_t)
{
  return KORCLIENT_OK;
}

_korClient_transport_methods_t pollingLayer()
{
  _korClient_transport_methods_t m = _korClient_dummyTransportFunctions;
  m.registerFunction_p = noRegistration;
  m.unregisterFunction_p = noRegistration;
  return m;
}

/* One end: a session record with one connection over the TCP layer and the polling layer. */
struct End {
  _korClient_session_t session{};
  const _korClient_transport_methods_t polling = pollingLayer();

  End(int fd, bool client)
  {
    _korClient_handleSessionDefaultProps(&session);
    _korClient_mutexInit(&session.shared_p->sessionMutex);
    snprintf(session.debugName_a, sizeof(session.debugName_a), client ? "(bench,client)" : "(bench,server)");
    session.curHost = -1;
    session.shared_p->sessionProps.transportProtocolInUse = _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_WS_BINARY;
    _korClient_http_setProtocol(&session, client);
    conn().transDataSocket.fd = fd;
    conn().transDataSocket.session_p = &session;
    conn().transDataSocket.state = SOCKET_OPEN;
    _korClient_channel_setTransport(&conn().transport_p, &_korClient_socketFunctions, nullptr, nullptr,
                                    &conn().transDataSocket, "TCP", KORCLIENT_LOG_NOTICE);
    _korClient_channel_addTransport(&conn().transport_p, &polling, nullptr, "POLL");
  }
  _korClient_connectionData_t &conn() { return session.pubData; }
  _korClient_transport_t *top() { return conn().transport_p; }
  void startWeb()
  {
    _korClient_http_initConnection(&session, &conn());
    _korClient_http_startConnection(&session, &conn());
  }
};

struct Bench {
  int fds[WAYS][2];
  End *tx[WAYS];
  End *rx[WAYS];
  std::vector<korClient_uint8_t> buf = std::vector<korClient_uint8_t>(256 * 1024);

  Bench()
  {
    korClient_initialize(KORCLIENT_LOG_NOTICE, nullptr);
    for (int w = 0; w < WAYS; w++) {
      loopbackPair(&fds[w][0], &fds[w][1]);
      tx[w] = new End(fds[w][0], true);
      rx[w] = new End(fds[w][1], false);
    }
    /* The upgrade, in this thread: the request, its answer. */
    tx[WS]->startWeb();
    rx[WS]->startWeb();
    while (rx[WS]->conn().http_p->state != _KORCLIENT_HTTP_CHANNEL_READY_TO_SEND ||
           tx[WS]->conn().http_p->state != _KORCLIENT_HTTP_CHANNEL_READY_TO_SEND) {
      drain(WS);
      korClient_uint32_t n = (korClient_uint32_t)buf.size();
      _korClient_http_readFromTransport(&tx[WS]->conn(), buf.data(), &n, true);
    }
  }

  /* Reads what the receiving end has; the bytes of payload it delivered. */
  size_t drain(int way)
  {
    size_t got = 0;
    for (;;) {
      korClient_uint32_t n = (korClient_uint32_t)buf.size();
      if (way == TCP) {
        rx[TCP]->top()->methods.readFunction_p(rx[TCP]->top(), buf.data(), &n);
      } else {
        _korClient_http_readFromTransport(&rx[WS]->conn(), buf.data(), &n, true);
        korClient_uint32_t more;
        do {
          more = (korClient_uint32_t)buf.size();
          _korClient_http_readFromTransport(&rx[WS]->conn(), buf.data(), &more, false);
          n += more;
        } while (more != 0);
      }
      if (n == 0) return got;
      got += n;
    }
  }

  /* One message, one write; while the socket is full the receiver drains. */
  size_t sendOne(int way, const std::string &msg)
  {
    size_t received = 0;
    _korClient_ioVector_t v = {(void *)msg.data(), msg.size()};
    korClient_uint32_t left = (korClient_uint32_t)msg.size();
    _korClient_connectionData_t &c = tx[way]->conn();
    for (;;) {
      if (way == TCP) {
        tx[TCP]->top()->methods.writeFunction_p(tx[TCP]->top(), &v, 1, &left);
      } else {
        _korClient_http_writeToTransport(&c);
        _korClient_http_send(&c, &v, 1, &left);
      }
      bool pending = way == WS && _korClient_http_hasPendingTx(&c);
      if (left == 0 && !pending) return received;
      size_t taken = msg.size() - left;
      v.base_p = (void *)(msg.data() + taken);
      v.len = left;
      received += drain(way);
      pollfd p = {fds[way][0], POLLOUT, 0};
      poll(&p, 1, 100);
    }
  }
};

Bench &bench()
{
  static Bench b;
  return b;
}

void BM_WebSocketBesideTcp(benchmark::State &state)
{
  const size_t size = (size_t)state.range(0);
  std::string msg(size, '\0');
  for (size_t i = 0; i < size; i++) msg[i] = (char)(i * 7);
  const size_t msgs = kPhaseBytes / size;
  const size_t phaseBytes = msgs * size;
  Bench &b = bench();
  double seconds[WAYS] = {0, 0};
  uint64_t round = 0;
  for (auto _ : state) {
    for (int k = 0; k < WAYS; k++) {
      int way = (int)((round + (uint64_t)k) % WAYS);
      auto t0 = std::chrono::steady_clock::now();
      size_t received = 0;
      for (size_t i = 0; i < msgs; i++) received += b.sendOne(way, msg);
      while (received < phaseBytes) {
        size_t n = b.drain(way);
        if (n == 0) {
          pollfd p = {b.fds[way][1], POLLIN, 0};
          poll(&p, 1, 100);
        }
        received += n;
      }
      seconds[way] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    round++;
  }
  double mib = (double)phaseBytes * (double)state.iterations() / (1024.0 * 1024.0);
  state.counters["tcp_MiBps"] = mib / seconds[TCP];
  state.counters["ws_MiBps"] = mib / seconds[WS];
  state.counters["ws_vs_tcp"] = seconds[WS] / seconds[TCP];
  state.SetBytesProcessed((int64_t)(phaseBytes * WAYS) * (int64_t)state.iterations());
}

BENCHMARK(BM_WebSocketBesideTcp)->Arg(100)->Arg(16384)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

} // namespace
