/*
 * A 1 MB transfer through a local microsocks (SOCKS5 layer over the TCP layer) beside the same
 * transfer straight to the target (TCP layer alone), in the same run.
 *
 * Each iteration opens a connection both ways in rotating order, on a context thread as a
 * session would, waits until the connection is up (through the proxy: until its handshake is
 * done), then writes 1 MB through the chain's top layer while a thread of the target reads it.
 * The counters give each way's transfer throughput and connect time, and the ratios of the
 * proxied way's times to the direct way's (1.00 is no cost at all).
 */
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "_korClientContext.h"
#include "_korClientSession.h"
#include "_korClientTransportTcp.h"
#include "support/proxy_servers.h"

namespace {

// Times connecting and transferring over two transport chains, swapping which goes first each
// round. The benchmark thread hands each open, write and close to the context thread through
// onCtx, and learns that a connection is up from Conn's callback, by way of a mutex and condition
// variable. A reader thread in Target adds what arrives to one atomic total, whose growth since a
// snapshot marks the end of a transfer.
constexpr size_t kTransfer = 1u << 20;
enum Way { DIRECT = 0, PROXIED = 1, WAYS = 2 };

/* Runs fn on the context thread. */
struct GenericCall {
  std::function<korClient_returnCode_t()> fn;
  static korClient_returnCode_t run(void *arg_p) { return ((GenericCall *)arg_p)->fn(); }
};
// The command carries a pointer to call on this stack, and the callers' lambdas capture their
// locals by reference, so the function must have finished before this returns; the command is
// therefore marked confirmed.
korClient_returnCode_t onCtx(korClient_opaqueContext_pt ctx, std::function<korClient_returnCode_t()> fn)
{
  GenericCall call{std::move(fn)};
  _korClient_eventProcCommands_t cmd;
  memset((void *)&cmd, 0, sizeof(cmd));
  cmd.u.genericFunc.common.opcode = _KORCLIENT_EVENTPROC_GENERIC_FUNC;
  cmd.u.genericFunc.common.confirmed = true;
  cmd.u.genericFunc.genericFunc_p = &GenericCall::run;
  cmd.u.genericFunc.arg_p = &call;
  // The size passed is that of the generic-function member, not of the whole command union.
  return _korClient_sendInterThreadCmd(_korClient_context_fromHandle(ctx), &cmd, sizeof(cmd.u.genericFunc), false,
                                       "bench");
}

/* The target: accepts one connection at a time and reads what comes until it is closed. */
struct Target {
  int listener = -1, port = 0;
  // Runs on across connections and is never reset, so a user compares it with a value taken
  // beforehand.
  std::atomic<uint64_t> received{0};
  std::thread t;
  Target()
  {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(listener, (sockaddr *)&a, sizeof(a));
    listen(listener, 8);
    getsockname(listener, (sockaddr *)&a, &len);
    port = ntohs(a.sin_port);
    t = std::thread([this] {
      std::vector<char> buf(1 << 18);
      for (;;) {
        // Fails once the destructor shuts the listener down, which is how the thread ends.
        int c = accept(listener, nullptr, nullptr);
        if (c < 0) return;
        for (;;) {
          ssize_t n = read(c, buf.data(), buf.size());
          if (n <= 0) break;
          received += (uint64_t)n;
        }
        close(c);
      }
    });
  }
  // The shutdown wakes a thread blocked in accept. The join also needs the current connection to
  // have ended, because the reader returns to accept only after that.
  ~Target()
  {
    shutdown(listener, SHUT_RDWR);
    close(listener);
    t.join();
  }
};

/* One session whose main connection is TCP, or TCP with the SOCKS5 layer. */
struct Conn {
  _korClient_session_pt session_p;
  std::mutex m;
  std::condition_variable cv;
  // Both are guarded by m and form the condition that waitUp waits for.
  bool up = false, failed = false;
  // Owns the text that addr.host_p points into, so it must live as long as addr is used.
  std::string entry;
  _korClient_sockAddr_t addr{};

  // Takes the write event as the sign that the chain is up and unregisters it, since a writable
  // socket could keep raising it. The flags change under the mutex so that waitUp cannot miss the
  // notification.
  static void callback(korClient_opaqueContext_pt, int, korClient_fdEvent_t ev, void *user_p)
  {
    Conn *c = (Conn *)user_p;
    _korClient_transport_t *top_p = c->session_p->pubData.transport_p;
    if (ev & KORCLIENT_FD_EVENT_WRITE) top_p->methods.unregisterFunction_p(c->session_p, top_p, ev);
    std::lock_guard<std::mutex> g(c->m);
    if (ev & KORCLIENT_FD_EVENT_ERROR) c->failed = true;
    if (ev & KORCLIENT_FD_EVENT_WRITE) c->up = true;
    c->cv.notify_all();
  }
  // Builds only as much of a session as the transports need: zeroed memory, default properties,
  // the context and the transport chain. Nothing is opened here; the caller does that on the
  // context thread.
  Conn(korClient_opaqueContext_pt ctx, bool proxied, const std::string &e) : entry(e)
  {
    session_p = (_korClient_session_pt)calloc(1, sizeof(_korClient_session_t));
    _korClient_handleSessionDefaultProps(session_p);
    session_p->context_p = _korClient_context_fromHandle(ctx);
    session_p->curHost = -1;
    _korClient_connectionData_t &conn = session_p->pubData;
    conn.transDataSocket.fd = -1;
    conn.transDataSocket.tcpNoDelay = true;
    _korClient_channel_setTransport(&conn.transport_p, &_korClient_socketFunctions, callback, this,
                                    &conn.transDataSocket, "TCP", KORCLIENT_LOG_NOTICE);
    if (proxied) {
      // The layer is added to the same chain pointer that top() returns, so the benchmark drives
      // both ways with identical calls.
      _korClient_channel_addTransport(&conn.transport_p, &_korClient_socks5Functions, &conn.transDataSOCKS5, "SOCKS5");
    }
    addr.host_p = (char *)entry.c_str();
    _korClient_session_initInetSocketStruct(session_p, &addr);
  }
  ~Conn()
  {
    _korClient_channel_deleteTransport(session_p->pubData.transport_p);
    free(session_p->pubData.transDataSocket.connectAddrIter.list.addr_storage_a);
    free(session_p->shared_p);
    free(session_p);
  }
  _korClient_transport_t *top() { return session_p->pubData.transport_p; }
  // An error ends the wait early, and the result is true only when up is set; after 10 seconds
  // without either event it is false.
  bool waitUp()
  {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(10), [this] { return up || failed; }) && up;
  }
};

void BM_OneMegabyteThroughMicrosocksBesideDirect(benchmark::State &state)
{
  korClient_initialize(KORCLIENT_LOG_NOTICE, nullptr);
  kortest::ProxyServer proxy(kortest::ProxyKind::MICROSOCKS);
  std::string why = proxy.start();
  // start returns an empty string on success and otherwise the reason, which becomes the skip
  // message.
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  korClient_opaqueContext_pt ctx = nullptr;
  korClient_context_createFuncInfo_t info = KORCLIENT_CONTEXT_CREATEFUNC_INITIALIZER;
  const char *props[] = {"CONTEXT_CREATE_THREAD", "1", nullptr};
  korClient_context_create((korClient_propertyArray_pt)props, &ctx, &info, sizeof(info));
  Target target;
  std::string data(kTransfer, 'k');
  std::string entries[WAYS] = {"127.0.0.1:" + std::to_string(target.port),
                               "127.0.0.1:" + std::to_string(target.port) +
                                 "%socks5://127.0.0.1:" + std::to_string(proxy.port())};
  double transferSeconds[WAYS] = {0, 0}, connectSeconds[WAYS] = {0, 0};
  uint64_t round = 0;
  for (auto _ : state) {
    for (int k = 0; k < WAYS; k++) {
      // Round 0 runs direct then proxied, round 1 proxied then direct, so neither way always
      // profits from going second.
      int way = (int)((round + (uint64_t)k) % WAYS);
      Conn c(ctx, way == PROXIED, entries[way]);
      uint64_t before = target.received.load();
      auto t0 = std::chrono::steady_clock::now();
      onCtx(ctx, [&] { return c.top()->methods.openFunction_p(c.session_p, c.top(), &c.addr); });
      if (!c.waitUp()) {
        state.SkipWithError("the connection did not come up");
        break;
      }
      auto t1 = std::chrono::steady_clock::now();
      size_t off = 0;
      int fd = c.session_p->pubData.transDataSocket.fd;
      while (off < data.size()) {
        _korClient_ioVector_t v = {(void *)(data.data() + off), data.size() - off};
        // Goes in as the bytes offered and comes back as the bytes not taken: 1048576 offered with
        // 48576 left moves off forward by 1000000.
        korClient_uint32_t left = (korClient_uint32_t)v.len;
        onCtx(ctx, [&] { return c.top()->methods.writeFunction_p(c.top(), &v, 1, &left); });
        off += v.len - left;
        if (left != 0) {
          // The socket took only part, so this waits up to a second for room; the loop then tries
          // again whatever poll returned.
          struct pollfd p = {fd, POLLOUT, 0};
          poll(&p, 1, 1000);
        }
      }
      while (target.received.load() - before < data.size()) std::this_thread::yield();
      // Taken once the target has read everything, so the transfer time includes delivery and not
      // just the local writes. The close below is outside both measured times.
      auto t2 = std::chrono::steady_clock::now();
      onCtx(ctx, [&] { return c.top()->methods.closeFunction_p(c.top()); });
      connectSeconds[way] += std::chrono::duration<double>(t1 - t0).count();
      transferSeconds[way] += std::chrono::duration<double>(t2 - t1).count();
    }
    round++;
  }
  // kTransfer is exactly 1 MiB, so this equals the number of iterations.
  double mib = (double)kTransfer * (double)state.iterations() / (1024.0 * 1024.0);
  state.counters["direct_MiBps"] = mib / transferSeconds[DIRECT];
  state.counters["proxied_MiBps"] = mib / transferSeconds[PROXIED];
  state.counters["transfer_proxied_vs_direct"] = transferSeconds[PROXIED] / transferSeconds[DIRECT];
  state.counters["connect_direct_us"] = 1e6 * connectSeconds[DIRECT] / (double)state.iterations();
  state.counters["connect_proxied_us"] = 1e6 * connectSeconds[PROXIED] / (double)state.iterations();
  state.counters["connect_proxied_vs_direct"] = connectSeconds[PROXIED] / connectSeconds[DIRECT];
  // Each Conn has left its scope by now, so no session still refers to the context.
  korClient_context_destroy(&ctx);
}

// Real time is used because much of the work happens on the context and target threads, which this
// thread's CPU time would not show.
BENCHMARK(BM_OneMegabyteThroughMicrosocksBesideDirect)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

} // namespace
