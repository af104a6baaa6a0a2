/*
 * Bytes through the TLS layer over loopback beside a plain OpenSSL SSL_write / SSL_read loop
 * on the same connection (the same sockets, the same TLS object, cipher TLS_AES_128_GCM_SHA256)
 * in the same run.
 *
 * The client end is a chain TCP + "SSL-client" whose handshake runs on a context thread; the
 * server end is plain OpenSSL on its own thread. Each iteration moves the same number of bytes
 * both ways, in rotating order: through the layer (its gathered write, its read) and straight
 * through OpenSSL on the layer's own TLS object. A phase lasts from its first write until the
 * other end has read its last byte. The counters give each way's throughput and the ratio of the
 * layer's time to the plain loop's (1.00 is OpenSSL's own speed).
 */
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "_korClientContext.h"
#include "_korClientSSL.h"
#include "_korClientSession.h"
#include "_korClientTransportTcp.h"
#include "bench_util.h"

namespace {

enum Way { LAYER = 0, PLAIN = 1, WAYS = 2 };

constexpr size_t kPhaseBytes = 8u << 20;

void waitFor(int fd, short what)
{
  struct pollfd p = {fd, what, 0};
  poll(&p, 1, 1000);
}

/* A connected loopback pair: the client end through the library's chain, the server end plain
 * OpenSSL; the handshake done. */
struct Connection {
  int client = -1, server = -1;
  korClient_opaqueContext_pt context = nullptr;
  _korClient_sessionShared_t shared{};
  _korClient_session_t session{};
  _korClient_connectionData_t conn{};
  SSL_CTX *serverCtx = nullptr;
  SSL *serverSsl = nullptr;
  std::mutex m;
  std::condition_variable cv;
  bool up = false;
  std::string dir;

  static void onEvent(korClient_opaqueContext_pt, int, korClient_fdEvent_t ev, void *user_p)
  {
    Connection *c = (Connection *)user_p;
    if (ev & KORCLIENT_FD_EVENT_WRITE) {
      c->conn.transport_p->methods.unregisterFunction_p(&c->session, c->conn.transport_p, KORCLIENT_FD_EVENT_WRITE);
      std::lock_guard<std::mutex> g(c->m);
      c->up = true;
      c->cv.notify_all();
    }
  }

  Connection()
  {
    korClient_initialize(KORCLIENT_LOG_NOTICE, nullptr);
    const char *props[] = {"CONTEXT_CREATE_THREAD", "1", nullptr};
    korClient_context_createFuncInfo_t info = KORCLIENT_CONTEXT_CREATEFUNC_INITIALIZER;
    korClient_context_create(props, &context, &info, sizeof(info));

    char tmpl[] = "/tmp/korbenchtls.XXXXXX";
    dir = mkdtemp(tmpl);
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost "
                      "-days 1 -keyout " +
                      dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0) abort();
    serverCtx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(serverCtx, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(serverCtx, "TLS_AES_128_GCM_SHA256");
    SSL_CTX_use_certificate_chain_file(serverCtx, (dir + "/cert.pem").c_str());
    SSL_CTX_use_PrivateKey_file(serverCtx, (dir + "/key.pem").c_str(), SSL_FILETYPE_PEM);
    unlink((dir + "/cert.pem").c_str()); /* loaded: the files are not needed any more */
    unlink((dir + "/key.pem").c_str());
    rmdir(dir.c_str());

    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(l, (sockaddr *)&a, sizeof(a));
    listen(l, 1);
    getsockname(l, (sockaddr *)&a, &len);
    client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, (sockaddr *)&a, sizeof(a));
    server = accept(l, nullptr, nullptr);
    close(l);
    int one = 1;
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

    session.context_p = _korClient_context_fromHandle(context);
    session.shared_p = &shared;
    _korClient_handleSessionDefaultProps(&session);
    session.curHost = -1;
    shared.sessionProps.sslValidateCertificate = false; /* a throw-away certificate */
    snprintf(session.debugName_a, sizeof(session.debugName_a), "bench");
    conn.transDataSocket.fd = client; /* an established socket: the accepted-socket bottom layer */
    conn.transDataSocket.tcpNoDelay = true;
    _korClient_channel_setTransport(&conn.transport_p, &_korClient_socketServerFunctions, onEvent, this,
                                    &conn.transDataSocket, "TCP", KORCLIENT_LOG_NOTICE);
    _korClient_channel_addTransport(&conn.transport_p, &_korClient_sslFunctions, &conn.ssl, "SSL-client");

    std::thread accepter([this] {
      serverSsl = SSL_new(serverCtx);
      SSL_set_fd(serverSsl, server);
      SSL_accept(serverSsl);
    });
    if (conn.transport_p->methods.openFunction_p(&session, conn.transport_p, nullptr) != KORCLIENT_OK) abort();
    std::unique_lock<std::mutex> g(m);
    cv.wait_for(g, std::chrono::seconds(10), [this] { return up; });
    g.unlock();
    accepter.join();
    if (!up || conn.ssl.state != SSL_ESTABLISHED) abort();
  }
  /* The layer's own TLS object, for the plain loop. */
  SSL *rawSsl() { return (SSL *)conn.ssl.ssl_p; }
  _korClient_transport_t *top() { return conn.transport_p; }
};

Connection &connection()
{
  static Connection c;
  return c;
}

/* The server end: reads (way 0) or writes (way 1) one phase's bytes with plain OpenSSL. */
enum ServerWork { SERVER_READS = 0, SERVER_WRITES = 1 };
void serverPhase(int work, size_t left)
{
  static std::vector<char> buf(64 * 1024, 's');
  SSL *ssl = connection().serverSsl;
  while (left > 0) {
    int n = work == SERVER_READS ? SSL_read(ssl, buf.data(), (int)std::min(buf.size(), left))
                                 : SSL_write(ssl, buf.data(), (int)std::min((size_t)16384, left));
    if (n <= 0) abort();
    left -= (size_t)n;
  }
}

/* Writes one message (its entries) the phase's way. */
void sendOne(int way, const std::vector<_korClient_ioVector_t> &msg, size_t total)
{
  Connection &c = connection();
  if (way == PLAIN) {
    for (const _korClient_ioVector_t &e : msg) {
      size_t done = 0;
      while (done < e.len) {
        int n = SSL_write(c.rawSsl(), (const char *)e.base_p + done, (int)(e.len - done));
        if (n > 0) {
          done += (size_t)n;
        } else if (SSL_get_error(c.rawSsl(), n) == SSL_ERROR_WANT_WRITE) {
          waitFor(c.client, POLLOUT);
        } else {
          abort();
        }
      }
    }
    return;
  }
  std::vector<_korClient_ioVector_t> v = msg;
  size_t first = 0;
  korClient_uint32_t left = (korClient_uint32_t)total;
  while (left > 0) {
    /* a write that left bytes is offered the rest again, as the session's buffered data is */
    korClient_uint32_t offered = left;
    if (c.top()->methods.writeFunction_p(c.top(), &v[first], (korClient_uint32_t)(v.size() - first), &left) !=
        KORCLIENT_OK) {
      abort();
    }
    if (left > 0) {
      advance(v, first, offered - left);
      waitFor(c.client, POLLOUT);
    }
  }
}

/* Reads a phase's bytes the phase's way. */
void receive(int way, size_t bytes)
{
  Connection &c = connection();
  std::vector<korClient_uint8_t> buf(64 * 1024);
  while (bytes > 0) {
    size_t got = 0;
    if (way == PLAIN) {
      int n = SSL_read(c.rawSsl(), buf.data(), (int)buf.size());
      if (n > 0) {
        got = (size_t)n;
      } else if (SSL_get_error(c.rawSsl(), n) != SSL_ERROR_WANT_READ) {
        abort();
      }
    } else {
      korClient_uint32_t n = (korClient_uint32_t)buf.size();
      if (c.top()->methods.readFunction_p(c.top(), buf.data(), &n) != KORCLIENT_OK) abort();
      got = n;
    }
    if (got == 0) waitFor(c.client, POLLIN);
    bytes -= std::min(bytes, got);
  }
}

void report(benchmark::State &state, const double seconds[WAYS], size_t phaseBytes)
{
  double mib = (double)phaseBytes * (double)state.iterations() / (1024.0 * 1024.0);
  state.counters["layer_MiBps"] = mib / seconds[LAYER];
  state.counters["openssl_MiBps"] = mib / seconds[PLAIN];
  state.counters["layer_vs_openssl"] = seconds[LAYER] / seconds[PLAIN];
  state.SetBytesProcessed((int64_t)(phaseBytes * WAYS) * (int64_t)state.iterations());
}

/* Runs each way's phase per iteration, in rotating order, and reports the times. */
void rounds(benchmark::State &state, size_t phaseBytes, const std::function<void(int)> &phase)
{
  double seconds[WAYS] = {0, 0};
  uint64_t round = 0;
  for (auto _ : state) {
    for (int k = 0; k < WAYS; k++) {
      int way = (int)((round + (uint64_t)k) % WAYS);
      auto t0 = std::chrono::steady_clock::now();
      phase(way);
      seconds[way] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    round++;
  }
  report(state, seconds, phaseBytes);
}

void BM_TlsWriteBesideOpenSsl(benchmark::State &state)
{
  PhaseMessages m((size_t)state.range(0), (size_t)state.range(1), kPhaseBytes);
  connection();
  PhaseWorker server(serverPhase);
  rounds(state, m.phaseBytes, [&](int way) {
    server.start(SERVER_READS, m.phaseBytes);
    for (size_t i = 0; i < m.count; i++) sendOne(way, m.msg, m.msgBytes);
    server.wait();
  });
}

void BM_TlsReadBesideOpenSsl(benchmark::State &state)
{
  connection();
  PhaseWorker server(serverPhase);
  rounds(state, kPhaseBytes, [&](int way) {
    server.start(SERVER_WRITES, kPhaseBytes);
    receive(way, kPhaseBytes);
    server.wait();
  });
}

/* {bytes per entry, entries per write}: 16 KiB writes; messages of 64 entries of 256 bytes, which
 * the plain loop writes one SSL_write each and the layer gathers into records */
BENCHMARK(BM_TlsWriteBesideOpenSsl)
  ->Args({16384, 1})
  ->Args({256, 64})
  ->Unit(benchmark::kMillisecond)
  ->MinTime(2.0)
  ->UseRealTime();
BENCHMARK(BM_TlsReadBesideOpenSsl)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

} // namespace
