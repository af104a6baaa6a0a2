/*
 * tls_test_util.h: helpers for the TLS tests: the test certificates (made once per process
 * with the openssl command in a temporary directory), peers started on loopback, and a
 * connection whose chain is TCP + TLS on a context that runs its own thread.
 */
#ifndef TLS_TEST_UTIL_H
#define TLS_TEST_UTIL_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "_korClientSSL.h"
#include "_korClientSession.h"
#include "_korClientTransportTcp.h"
#include "context_test_util.h"
#include "support/child_process.h"
#include "transport_test_util.h"

namespace kortest {

/* The test certificates; see tests/support/make_test_certs.sh. */
class TlsCerts {
public:
  static const std::string &dir()
  {
    static TlsCerts certs;
    return certs.dir_;
  }
  static std::string path(const std::string &name) { return dir() + "/" + name; }
  static std::string read(const std::string &name)
  {
    std::string s;
    FILE *f = fopen(path(name).c_str(), "rb");
    if (f == nullptr) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
  }

private:
  TlsCerts()
  {
    char tmpl[] = "/tmp/kortls.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    std::string cmd = std::string("sh ") + KOR_SOURCE_DIR + "/tests/support/make_test_certs.sh " + tmpl;
    ChildProcess p({"/bin/sh", "-c", cmd});
    if (p.readLine(60000) == "ok") dir_ = tmpl;
  }
  ~TlsCerts()
  {
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  std::string dir_;
};

/* A Debian peer the test needs: present, or the test fails under CI and is skipped otherwise. */
#define KOR_REQUIRE_PEER(binary)                                                                                       \
  do {                                                                                                                 \
    if (access(binary, X_OK) != 0) {                                                                                   \
      if (getenv("CI") != nullptr) FAIL() << binary << " is missing";                                                  \
      GTEST_SKIP() << binary << " is missing (install it: scripts/packages.extra)";                                    \
    }                                                                                                                  \
  } while (0)

/* A listening socket on 127.0.0.1 and a free port (*port_p); -1 on failure. */
inline int listenOnLoopback(int *port_p)
{
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (bind(l, (sockaddr *)&a, sizeof(a)) != 0 || listen(l, 4) != 0 || getsockname(l, (sockaddr *)&a, &len) != 0) {
    close(l);
    return -1;
  }
  *port_p = ntohs(a.sin_port);
  return l;
}

/* The next connection of a listening socket, or -1 when none comes in time. */
inline int acceptWithin(int l, int timeoutMs)
{
  struct pollfd p = {l, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) != 1) return -1;
  return accept(l, nullptr, nullptr);
}

/* A session record on a context, with the session's defaults (no connection of its own). */
struct BareSession {
  _korClient_sessionShared_t shared{};
  _korClient_session_t session{};
  explicit BareSession(korClient_opaqueContext_pt h)
  {
    session.context_p = _korClient_context_fromHandle(h);
    session.shared_p = &shared;
    _korClient_handleSessionDefaultProps(&session);
    session.curHost = -1;
  }
};

/* `openssl s_server` on 127.0.0.1 and a free port; port() is 0 when it did not start. */
class SServer {
public:
  explicit SServer(std::vector<std::string> args)
  {
    std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1"};
    argv.insert(argv.end(), args.begin(), args.end());
    p_.reset(new ChildProcess(argv));
    for (int i = 0; i < 20; i++) {
      std::string line = p_->readLine();
      if (line.empty()) break;
      size_t colon = line.rfind(':');
      if (line.rfind("ACCEPT ", 0) == 0 && colon != std::string::npos) {
        port_ = atoi(line.c_str() + colon + 1);
        break;
      }
    }
  }
  int port() const { return port_; }
  /* Every line it has written until it stops (after its one connection) or the time is up. */
  std::string output(int timeoutMs = 5000)
  {
    std::string all;
    for (;;) {
      std::string line = p_->readLine(timeoutMs);
      if (line.empty() && !p_->started()) break;
      if (line.empty()) break;
      all += line + "\n";
    }
    return all;
  }
  ChildProcess &process() { return *p_; }

private:
  std::unique_ptr<ChildProcess> p_;
  int port_ = 0;
};

/* tests/support/tls_peer.py on 127.0.0.1 and a free port. */
class TlsPeer {
public:
  explicit TlsPeer(std::vector<std::string> args)
  {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(KOR_SOURCE_DIR) + "/tests/support/tls_peer.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    p_.reset(new ChildProcess(argv));
    std::string line = p_->readLine();
    port_ = line.rfind("PORT ", 0) == 0 ? atoi(line.c_str() + 5) : 0;
  }
  int port() const { return port_; }
  std::string ask(const std::string &line, int timeoutMs = 10000) { return p_->ask(line, timeoutMs); }
  bool send(const std::string &line) { return p_->send(line); }
  std::string readLine(int timeoutMs = 10000) { return p_->readLine(timeoutMs); }

private:
  std::unique_ptr<ChildProcess> p_;
  int port_ = 0;
};

/* What a session's connection callback would do, recorded: the first WRITE is "up" (and
 * withdrawn), READ reads through the top layer until nothing is left, a failed read withdraws
 * both events. onBytes runs on the context thread after each read that returned bytes. */
struct TlsConn {
  _korClient_connectionData_t conn{};
  struct _korClient_session *session_p = nullptr;
  std::mutex m;
  std::condition_variable cv;
  std::vector<korClient_fdEvent_t> events;
  std::string received;
  std::string failure;
  korClient_subCode_t subCode = KORCLIENT_SUBCODE_OK; /* of the failure */
  int writes = 0;
  int reads = 0;
  bool up = false;
  bool error = false;
  bool openFailed = false;
  korClient_uint32_t readRoom = 4096;
  bool oneReadPerEvent = false; /* rely on the layer's resume-read for what it holds */
  std::function<void(TlsConn &)> onBytes;

  static void callback(korClient_opaqueContext_pt, int, korClient_fdEvent_t ev, void *user_p)
  {
    TlsConn *c = (TlsConn *)user_p;
    std::unique_lock<std::mutex> g(c->m);
    c->events.push_back(ev);
    if (ev & KORCLIENT_FD_EVENT_ERROR) {
      c->error = true;
      c->failure = korClient_getLastErrorInfo()->errorStr;
      c->subCode = korClient_getLastErrorInfo()->subCode;
    }
    if (ev & KORCLIENT_FD_EVENT_WRITE) {
      c->writes++;
      if (!c->up) {
        c->up = true;
        c->conn.transport_p->methods.unregisterFunction_p(c->session_p, c->conn.transport_p, KORCLIENT_FD_EVENT_WRITE);
      }
    }
    if (ev & KORCLIENT_FD_EVENT_READ) {
      c->reads++;
      std::vector<korClient_uint8_t> buf(c->readRoom);
      for (;;) {
        _korClient_transport_t *top_p = c->conn.transport_p;
        korClient_uint32_t n = c->readRoom;
        if (top_p->methods.readFunction_p(top_p, buf.data(), &n) != KORCLIENT_OK) {
          c->failure = korClient_getLastErrorInfo()->errorStr;
          c->subCode = korClient_getLastErrorInfo()->subCode;
          c->error = true;
          top_p->methods.unregisterFunction_p(c->session_p, top_p, KORCLIENT_FD_EVENT_ALL);
          break;
        }
        if (n == 0) break;
        c->received.append((const char *)buf.data(), n);
        if (c->onBytes) c->onBytes(*c);
        if (n < c->readRoom || c->oneReadPerEvent) break; /* a resume-read comes for what is held */
      }
    }
    c->cv.notify_all();
  }
  bool waitFor(const std::function<bool()> &pred, int timeoutMs = 20000)
  {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(timeoutMs), pred);
  }
  /* Up (handshake complete) or failed; true when up. */
  bool waitUp(int timeoutMs = 20000)
  {
    waitFor([this] { return up || error; }, timeoutMs);
    std::lock_guard<std::mutex> g(m);
    return up && !error;
  }
  std::string receivedNow()
  {
    std::lock_guard<std::mutex> g(m);
    return received;
  }
  std::string failureNow()
  {
    std::lock_guard<std::mutex> g(m);
    return failure;
  }
  int readsNow()
  {
    std::lock_guard<std::mutex> g(m);
    return reads;
  }
  _korClient_transport_t *top() { return conn.transport_p; }
  _korClient_ssl_t &ssl() { return conn.ssl; }
};

/* A session record on a context with its own thread, and TCP + TLS connections from it. */
class TlsFixture : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_EQ(lib_.rc(), KORCLIENT_OK);
    ASSERT_FALSE(TlsCerts::dir().empty()) << "the test certificates could not be made";
    h_ = makeContext({"CONTEXT_CREATE_THREAD", "1", "CONTEXT_TIME_RES_MS", "10"});
    ASSERT_NE(h_, nullptr);
    ctx_ = _korClient_context_fromHandle(h_);
    session_.context_p = ctx_;
    session_.shared_p = &shared_;
    session_.curHost = -1;
    snprintf(session_.debugName_a, sizeof(session_.debugName_a), "(c%u,s1)", ctx_->contextNum);
    trustDir_ = TlsCerts::path("trust");
    resetProps();
  }
  /* The session's defaults, trusting the test CA through its trust directory. */
  void resetProps()
  {
    shared_.sessionProps = _korClient_session_props_t{};
    _korClient_handleSessionDefaultProps(&session_);
    props().sslTrustStore_p = (char *)trustDir_.c_str();
  }
  void TearDown() override
  {
    for (TlsConn *c : made_) {
      onCtx([c] { return c->top() != nullptr ? c->top()->methods.closeFunction_p(c->top()) : KORCLIENT_OK; });
      _korClient_channel_deleteTransport(c->conn.transport_p);
      free(c->conn.transDataSocket.connectAddrIter.list.addr_storage_a);
      _korClient_ssl_destroyConnectionData(&c->conn.ssl);
      delete c;
    }
    EXPECT_EQ(korClient_context_destroy(&h_), KORCLIENT_OK);
  }

  _korClient_session_props_t &props() { return shared_.sessionProps; }

  /* A pre-shared-key session of user "alice" in VPN "vpn1": the key 00 11 .. ff, or 16 others. */
  void pskProps(bool rightKey)
  {
    resetProps();
    props().authScheme = _KORCLIENT_AUTHENTICATION_SCHEME_TLS_PSK;
    snprintf(props().username_a, sizeof(props().username_a), "alice");
    snprintf(props().vpnName_a, sizeof(props().vpnName_a), "vpn1");
    props().sslClientPsk_p = (char *)(rightKey ? "ABEiM0RVZneImaq7zN3u/w==" : "AAAAAAAAAAAAAAAAAAAAAA==");
  }

  korClient_returnCode_t onCtx(std::function<korClient_returnCode_t()> fn)
  {
    GenericCall call{std::move(fn)};
    return postGeneric(h_, &call, true);
  }

  /* A chain TCP + TLS (client or server side) over a fresh connection record. */
  TlsConn *chain(bool client = true)
  {
    TlsConn *c = new TlsConn;
    made_.push_back(c);
    c->session_p = &session_;
    c->conn.transDataSocket.fd = -1;
    c->conn.transDataSocket.tcpNoDelay = true;
    EXPECT_EQ(_korClient_channel_setTransport(
                &c->conn.transport_p, client ? &_korClient_socketFunctions : &_korClient_socketServerFunctions,
                TlsConn::callback, c, &c->conn.transDataSocket, "TCP", KORCLIENT_LOG_NOTICE),
              KORCLIENT_OK);
    EXPECT_EQ(_korClient_channel_addTransport(&c->conn.transport_p,
                                              client ? &_korClient_sslFunctions : &_korClient_sslServerFunctions,
                                              &c->conn.ssl, client ? "SSL-client" : "SSL-Server"),
              KORCLIENT_OK);
    return c;
  }

  /* Opens a client chain to the host entry (the session's current entry). */
  /* why_p receives the context thread's last error when the open fails. */
  korClient_returnCode_t open(TlsConn *c, const std::string &entry, korClient_errorInfo_t *why_p = nullptr)
  {
    entry_ = entry;
    _korClient_sockAddr_t *addr_p = &session_.connectProps.connectAddr_a[0];
    *addr_p = _korClient_sockAddr_t{};
    addr_p->host_p = (char *)entry_.c_str();
    EXPECT_EQ(_korClient_initInetSocketStruct(addr_p->host_p, addr_p, 1), KORCLIENT_OK) << entry;
    session_.curHost = 0;
    return onCtx([c, addr_p, why_p, this] {
      korClient_returnCode_t rc = c->top()->methods.openFunction_p(&session_, c->top(), addr_p);
      if (rc != KORCLIENT_OK && why_p != nullptr) *why_p = *korClient_getLastErrorInfo();
      return rc;
    });
  }
  /* A client chain to localhost:port, up or failed. */
  TlsConn *connect(int port, const std::string &host = "localhost")
  {
    TlsConn *c = chain();
    korClient_errorInfo_t why{};
    korClient_returnCode_t rc = open(c, "tcps://" + host + ":" + std::to_string(port), &why);
    if (rc != KORCLIENT_OK) {
      std::lock_guard<std::mutex> g(c->m);
      c->error = true;
      c->openFailed = true;
      c->failure = why.errorStr;
      c->subCode = why.subCode;
    }
    return c;
  }
  /* The layer's state, read on the context thread that changes it. */
  _korClient_sslState_t sslState(TlsConn *c)
  {
    _korClient_sslState_t state = SSL_CLOSED;
    onCtx([c, &state] {
      state = c->ssl().state;
      return KORCLIENT_OK;
    });
    return state;
  }
  /* Closes the chain now (the peer sees the connection end). */
  void closeChain(TlsConn *c)
  {
    onCtx([c] { return c->top()->methods.closeFunction_p(c->top()); });
  }
  korClient_returnCode_t reg(TlsConn *c, korClient_fdEvent_t ev)
  {
    return onCtx([c, ev, this] { return c->top()->methods.registerFunction_p(&session_, c->top(), ev); });
  }
  korClient_returnCode_t control(TlsConn *c, korClient_uint64_t cmd, void *data_p = nullptr)
  {
    return onCtx([c, cmd, data_p] { return c->top()->methods.tCntlFunction_p(c->top(), cmd, data_p); });
  }
  /* Writes from the calling thread; the bytes not taken. */
  korClient_uint32_t write(TlsConn *c, const std::string &bytes, korClient_returnCode_t *rc_p = nullptr)
  {
    _korClient_ioVector_t v = {(void *)bytes.data(), bytes.size()};
    korClient_uint32_t left = (korClient_uint32_t)bytes.size();
    korClient_returnCode_t rc = c->top()->methods.writeFunction_p(c->top(), &v, 1, &left);
    if (rc_p != nullptr) *rc_p = rc;
    return left;
  }

  CtxLibrary lib_;
  korClient_opaqueContext_pt h_ = nullptr;
  _korClient_context_pt ctx_ = nullptr;
  _korClient_sessionShared_t shared_{};
  _korClient_session_t session_{};
  std::vector<TlsConn *> made_;
  std::string entry_;
  std::string trustDir_;
};

} // namespace kortest

#endif /* TLS_TEST_UTIL_H */
