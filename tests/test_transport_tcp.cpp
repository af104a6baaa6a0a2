/*
 * The TCP socket layer on real loopback sockets, with a context that runs its own thread: the
 * layer's operations run on the context thread (as the session engine runs them), events reach
 * a recording connection callback there, and the peers are Python processes on 127.0.0.1 and
 * ::1. Every test counts the process's descriptors before and after.
 */
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>

#include "_korClientSession.h"
#include "_korClientTransportTcp.h"
#include "context_test_util.h"
#include "support/child_process.h"
#include "transport_test_util.h"

std::atomic<int> HookCounts::attach{0};
std::atomic<int> HookCounts::detach{0};

using kortest::adler32;
using kortest::ChildProcess;
using kortest::hexOf;

namespace {

const std::string kPeer = std::string(KOR_SOURCE_DIR) + "/tests/support/tcp_peer.py";

int openFds()
{
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) n++;
  closedir(d);
  return n;
}

/* The connection callback: what a session's would do, recorded. READ reads everything there
 * is through the top layer; a failed read withdraws both events, as the session does. */
struct Connection {
  _korClient_connectionData_t conn{};
  struct _korClient_session *session_p = nullptr;
  std::mutex m;
  std::condition_variable cv;
  std::vector<korClient_fdEvent_t> events;
  std::string received;
  std::string failure; /* the stored text of a failed read, or of an ERROR event */
  int writes = 0;
  bool withdrawWrite = true;
  /* for a listening socket: accepted descriptors and the peers' texts */
  bool accepting = false;
  std::vector<int> accepted;
  std::vector<std::string> peers;

  static void callback(korClient_opaqueContext_pt, int fd, korClient_fdEvent_t ev, void *user_p)
  {
    Connection *c = (Connection *)user_p;
    std::lock_guard<std::mutex> g(c->m);
    c->events.push_back(ev);
    if (ev & KORCLIENT_FD_EVENT_ERROR) c->failure = korClient_getLastErrorInfo()->errorStr;
    if (ev & KORCLIENT_FD_EVENT_WRITE) {
      c->writes++;
      /* as a session with nothing buffered: the connect is done, or the socket drained */
      if (c->withdrawWrite) {
        c->conn.transport_p->methods.unregisterFunction_p(c->session_p, c->conn.transport_p, KORCLIENT_FD_EVENT_WRITE);
      }
    }
    if ((ev & KORCLIENT_FD_EVENT_READ) && c->accepting) {
      int newFd = -1;
      _korClient_sockAddr_t remote{};
      if (_korClient_acceptSocket(fd, &newFd, &remote) == KORCLIENT_OK) {
        c->accepted.push_back(newFd);
        c->peers.push_back(remote.host_p);
        free(remote.host_p);
      }
    } else if (ev & KORCLIENT_FD_EVENT_READ) {
      _korClient_transport_t *top_p = c->conn.transport_p;
      for (;;) {
        korClient_uint8_t buf[4096];
        korClient_uint32_t n = sizeof(buf);
        if (top_p->methods.readFunction_p(top_p, buf, &n) != KORCLIENT_OK) {
          c->failure = korClient_getLastErrorInfo()->errorStr;
          top_p->methods.unregisterFunction_p(c->session_p, top_p, KORCLIENT_FD_EVENT_ALL);
          break;
        }
        if (n == 0) break;
        c->received.append((const char *)buf, n);
      }
    }
    c->cv.notify_all();
  }
  bool waitFor(const std::function<bool()> &pred, int timeoutMs = 10000)
  {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(timeoutMs), pred);
  }
  size_t count(korClient_fdEvent_t bits)
  {
    std::lock_guard<std::mutex> g(m);
    size_t n = 0;
    for (korClient_fdEvent_t e : events) n += (e & bits) != 0;
    return n;
  }
  /* what the callback has recorded so far (it runs on the context thread) */
  std::vector<korClient_fdEvent_t> eventsNow()
  {
    std::lock_guard<std::mutex> g(m);
    return events;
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
  _korClient_transport_t *top() { return conn.transport_p; }
  _korClient_transportSocket_t &sock() { return conn.transDataSocket; }
};

class Tcp : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_EQ(lib_.rc(), KORCLIENT_OK);
    h_ = makeContext({"CONTEXT_CREATE_THREAD", "1", "CONTEXT_TIME_RES_MS", "10"});
    ASSERT_NE(h_, nullptr);
    ctx_ = _korClient_context_fromHandle(h_);
    session_.context_p = ctx_;
    session_.shared_p = &shared_;
    session_.curHost = -1;
    snprintf(session_.debugName_a, sizeof(session_.debugName_a), "(c%u,s1)", ctx_->contextNum);
  }
  void TearDown() override
  {
    for (Connection *c : made_) {
      onCtx([c] { return c->top() != nullptr ? c->top()->methods.closeFunction_p(c->top()) : KORCLIENT_OK; });
      _korClient_channel_deleteTransport(c->conn.transport_p);
      free(c->sock().connectAddrIter.list.addr_storage_a);
      for (int fd : c->accepted) close(fd);
      delete c;
    }
    EXPECT_EQ(korClient_context_destroy(&h_), KORCLIENT_OK);
  }

  /* Runs fn on the context thread and returns its result. */
  korClient_returnCode_t onCtx(std::function<korClient_returnCode_t()> fn)
  {
    GenericCall call{std::move(fn)};
    return postGeneric(h_, &call, true);
  }
  /* A pass of the context thread: every command posted before has run. */
  void sync()
  {
    onCtx([] { return KORCLIENT_OK; });
  }

  Connection *connection(const _korClient_transport_methods_t *methods_p, const char *name_p)
  {
    Connection *c = new Connection;
    made_.push_back(c);
    c->session_p = &session_;
    c->sock().fd = -1;
    c->sock().tcpNoDelay = true;
    EXPECT_EQ(_korClient_channel_setTransport(&c->conn.transport_p, methods_p, Connection::callback, c, &c->sock(),
                                              name_p, KORCLIENT_LOG_NOTICE),
              KORCLIENT_OK);
    return c;
  }
  korClient_returnCode_t open(Connection *c, const std::string &entry)
  {
    entries_.push_back(entry);
    _korClient_sockAddr_t *addr_p = &addrs_[entries_.size() % 8];
    *addr_p = _korClient_sockAddr_t{};
    addr_p->host_p = (char *)entries_.back().c_str();
    EXPECT_EQ(_korClient_initInetSocketStruct(addr_p->host_p, addr_p, 1), KORCLIENT_OK) << entry;
    return onCtx([c, addr_p, this] { return c->top()->methods.openFunction_p(&session_, c->top(), addr_p); });
  }
  korClient_returnCode_t control(Connection *c, korClient_uint64_t cmd, void *data_p)
  {
    return onCtx([c, cmd, data_p] { return c->top()->methods.tCntlFunction_p(c->top(), cmd, data_p); });
  }
  korClient_returnCode_t reg(Connection *c, korClient_fdEvent_t ev)
  {
    return onCtx([c, ev, this] { return c->top()->methods.registerFunction_p(&session_, c->top(), ev); });
  }
  korClient_returnCode_t unreg(Connection *c, korClient_fdEvent_t ev)
  {
    return onCtx([c, ev, this] { return c->top()->methods.unregisterFunction_p(&session_, c->top(), ev); });
  }
  /* Writes on the context thread; returns the bytes not taken. */
  korClient_uint32_t write(Connection *c, std::vector<std::string> parts, korClient_returnCode_t *rc_p = nullptr)
  {
    std::vector<_korClient_ioVector_t> v;
    korClient_uint32_t total = 0;
    for (std::string &p : parts) {
      v.push_back({(void *)p.data(), p.size()});
      total += (korClient_uint32_t)p.size();
    }
    korClient_returnCode_t rc = onCtx(
      [&] { return c->top()->methods.writeFunction_p(c->top(), v.data(), (korClient_uint32_t)v.size(), &total); });
    if (rc_p != nullptr) *rc_p = rc;
    return total;
  }
  std::string addrText(Connection *c)
  {
    _korClient_transportCmd_getAddrStringInfo_t info{};
    if (control(c, _KORCLIENT_SOCKET_CMD_GET_ADDR_STRING, &info) != KORCLIENT_OK) return "(failed)";
    return info.addrBuffer;
  }
  _korClient_callbackInfo_t tableEntry(int fd)
  {
    _korClient_callbackInfo_t copy{};
    onCtx([&] {
      _korClient_callbackInfo_t *e_p = _korClient_callbackInfo_find(ctx_, fd);
      if (e_p != nullptr) copy = *e_p;
      return KORCLIENT_OK;
    });
    return copy;
  }
  /* A peer listening on host (no brackets); its port, or 0. */
  int startPeer(std::unique_ptr<ChildProcess> &peer, const std::string &host, std::vector<std::string> extra = {})
  {
    std::vector<std::string> argv = {"/usr/bin/python3", kPeer, "--host", host};
    argv.insert(argv.end(), extra.begin(), extra.end());
    peer.reset(new ChildProcess(argv));
    std::string line = peer->readLine();
    return line.rfind("PORT ", 0) == 0 ? atoi(line.c_str() + 5) : 0;
  }

  /* A connection to a new IPv4 peer, connected (its WRITE came and was withdrawn) and accepted. */
  Connection *connectedToPeer(std::unique_ptr<ChildProcess> &peer, std::vector<std::string> peerArgs = {})
  {
    int port = startPeer(peer, "127.0.0.1", peerArgs);
    EXPECT_NE(port, 0);
    Connection *c = connection(&_korClient_socketFunctions, "TCP");
    EXPECT_EQ(open(c, "127.0.0.1:" + std::to_string(port)), KORCLIENT_OK);
    EXPECT_TRUE(c->waitFor([c] { return c->writes == 1; }));
    EXPECT_EQ(peer->ask("ACCEPT").rfind("ACCEPTED", 0), 0u);
    sync();
    return c;
  }

  CtxLibrary lib_;
  korClient_opaqueContext_pt h_ = nullptr;
  _korClient_context_pt ctx_ = nullptr;
  _korClient_sessionShared_t shared_{};
  _korClient_session_t session_{};
  std::vector<Connection *> made_;
  std::deque<std::string> entries_;
  _korClient_sockAddr_t addrs_[8];
};

struct Loopback {
  const char *host;    /* for the peer */
  const char *literal; /* in a host entry */
  const char *addrText;
};
const Loopback kLoopbacks[] = {{"127.0.0.1", "127.0.0.1", "IP 127.0.0.1"}, {"::1", "[::1]", "IP [::1]"}};

TEST_F(Tcp, ConnectsToAListenerAndMovesBytesBothWays)
{
  for (const Loopback &lb : kLoopbacks) {
    SCOPED_TRACE(lb.host);
    std::unique_ptr<ChildProcess> peer;
    int port = startPeer(peer, lb.host);
    ASSERT_NE(port, 0);
    int fdsBefore = openFds();
    Connection *c = connection(&_korClient_socketFunctions, "TCP");
    c->withdrawWrite = false;
    /* the scheme and port around the host field never reach the resolver */
    ASSERT_EQ(open(c, "tcp://" + std::string(lb.literal) + ":" + std::to_string(port)), KORCLIENT_OK);
    ASSERT_TRUE(c->waitFor([c] { return !c->events.empty(); }));
    EXPECT_EQ(c->eventsNow()[0], KORCLIENT_FD_EVENT_WRITE);
    EXPECT_EQ(c->sock().state, SOCKET_OPEN);
    EXPECT_STREQ(c->sock().connectAddr.host_p, lb.literal);
    EXPECT_EQ(peer->ask("ACCEPT").rfind("ACCEPTED", 0), 0u);
    EXPECT_EQ(addrText(c), lb.addrText);
    int fd = -2;
    EXPECT_EQ(control(c, _KORCLIENT_SOCKET_CMD_GET_FD, &fd), KORCLIENT_OK);
    EXPECT_EQ(fd, c->sock().fd);

    /* the connect's WRITE names the layer's own callback; once withdrawn, reads bypass it */
    EXPECT_EQ(tableEntry(fd).callback_p, &socketFdCallback);
    ASSERT_EQ(reg(c, KORCLIENT_FD_EVENT_READ), KORCLIENT_OK);
    EXPECT_EQ(tableEntry(fd).callback_p, &socketFdCallback);
    ASSERT_EQ(unreg(c, KORCLIENT_FD_EVENT_WRITE), KORCLIENT_OK);
    _korClient_callbackInfo_t e = tableEntry(fd);
    EXPECT_EQ(e.callback_p, &Connection::callback);
    EXPECT_EQ(e.user_p, c);
    EXPECT_EQ(e.events, KORCLIENT_FD_EVENT_READ);

    EXPECT_EQ(write(c, {"hello ", "world"}), 0u);
    EXPECT_EQ(peer->ask("RECV 11"), "DATA " + hexOf("hello world"));
    EXPECT_EQ(peer->ask("SEND " + hexOf("abc")), "SENT 3");
    EXPECT_TRUE(c->waitFor([c] { return c->received == "abc"; }));

    ASSERT_EQ(onCtx([c] { return c->top()->methods.closeFunction_p(c->top()); }), KORCLIENT_OK);
    EXPECT_EQ(c->sock().fd, -1);
    EXPECT_EQ(c->sock().state, SOCKET_CLOSED);
    EXPECT_EQ(c->sock().connectAddr.host_p, nullptr);
    EXPECT_EQ(tableEntry(fd).callback_p, nullptr);
    EXPECT_EQ(control(c, _KORCLIENT_SOCKET_CMD_GET_FD, &fd), KORCLIENT_FAIL);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(peer->ask("READALL").rfind("EOF 0", 0), 0u);
    EXPECT_EQ(openFds(), fdsBefore);
  }
}

TEST_F(Tcp, ARefusedConnectReachesTheLayerAboveAsErrorWithItsReason)
{
  for (const Loopback &lb : kLoopbacks) {
    SCOPED_TRACE(lb.host);
    /* a port nothing listens on */
    int s = socket(strchr(lb.host, ':') ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    _korClient_sockAddr_storage_t a{};
    socklen_t len = sizeof(a);
    ASSERT_EQ(_korClient_pton(strchr(lb.host, ':') ? AF_INET6 : AF_INET, lb.host,
                              strchr(lb.host, ':') ? (void *)&((sockaddr_in6 *)&a)->sin6_addr
                                                   : (void *)&((sockaddr_in *)&a)->sin_addr,
                              16) > 0,
              true);
    a.ss_family = strchr(lb.host, ':') ? AF_INET6 : AF_INET;
    ASSERT_EQ(bind(s, (sockaddr *)&a, _korClient_sockaddr_size(&a)), 0);
    ASSERT_EQ(getsockname(s, (sockaddr *)&a, &len), 0);
    int port = ntohs(_korClient_sockaddr_port(&a));
    close(s);

    int fdsBefore = openFds();
    Connection *c = connection(&_korClient_socketFunctions, "TCP");
    korClient_returnCode_t rc = open(c, "tcp://" + std::string(lb.literal) + ":" + std::to_string(port));
    if (rc == KORCLIENT_OK) {
      ASSERT_TRUE(c->waitFor([c] { return !c->events.empty(); }));
      EXPECT_EQ(c->eventsNow()[0], KORCLIENT_FD_EVENT_ERROR);
      EXPECT_NE(c->failureNow().find("TCP connection failure for fd"), std::string::npos) << c->failureNow();
      EXPECT_NE(c->failureNow().find("Connection refused"), std::string::npos) << c->failureNow();
      /* the dead descriptor no longer wakes the loop: ERROR went up once */
      for (int i = 0; i < 5; i++) sync();
      EXPECT_EQ(c->count(KORCLIENT_FD_EVENT_ERROR | KORCLIENT_FD_EVENT_WRITE), 1u);
      EXPECT_EQ(c->sock().fdEvents & KORCLIENT_FD_EVENT_WRITE, 0u);
    } else {
      /* refused before the connect was under way: the open fails with the reason stored */
      EXPECT_TRUE(c->eventsNow().empty());
    }
    ASSERT_EQ(onCtx([c] { return c->top()->methods.closeFunction_p(c->top()); }), KORCLIENT_OK);
    EXPECT_EQ(openFds(), fdsBefore);
  }
}

TEST_F(Tcp, ARefusedAddressGivesWayToTheNextWithoutAWordToTheLayerAbove)
{
  std::unique_ptr<ChildProcess> peer;
  int port = startPeer(peer, "127.0.0.1"); /* ::1 on the same port refuses */
  ASSERT_NE(port, 0);
  int fdsBefore = openFds();
  Connection *c = connection(&_korClient_socketFunctions, "TCP");
  _korClient_sockAddrStorage_list_t &list = c->sock().connectAddrIter.list;
  list.addr_storage_a = (_korClient_sockAddr_storage_t *)calloc(2, sizeof(_korClient_sockAddr_storage_t));
  list.size = 2;
  ((sockaddr_in6 *)&list.addr_storage_a[0])->sin6_family = AF_INET6;
  ((sockaddr_in6 *)&list.addr_storage_a[0])->sin6_addr = in6addr_loopback;
  ((sockaddr_in *)&list.addr_storage_a[1])->sin_family = AF_INET;
  ((sockaddr_in *)&list.addr_storage_a[1])->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  c->sock().connectAddr.transProto = _KORCLIENT_TRANSPORT_PROTOCOL_TCP;
  c->sock().connectAddr.addr_storage.ss_family = AF_INET;
  *_korClient_sockaddr_port_p(&c->sock().connectAddr.addr_storage) = htons((uint16_t)port);
  c->sock().session_p = &session_;
  ASSERT_EQ(onCtx([c] { return _korClient_socket_tryOpenSocket(c->top()); }), KORCLIENT_OK);
  ASSERT_TRUE(c->waitFor([c] { return !c->events.empty(); }));
  for (int i = 0; i < 3; i++) sync();
  EXPECT_EQ(c->eventsNow(), (std::vector<korClient_fdEvent_t>{KORCLIENT_FD_EVENT_WRITE}));
  EXPECT_EQ(c->sock().connectAddrIter.curAddrIndex, 1);
  EXPECT_EQ(addrText(c), "IP 127.0.0.1");
  EXPECT_EQ(peer->ask("ACCEPT"), "ACCEPTED 127.0.0.1");
  ASSERT_EQ(onCtx([c] { return c->top()->methods.closeFunction_p(c->top()); }), KORCLIENT_OK);
  EXPECT_EQ(openFds(), fdsBefore);
}

TEST_F(Tcp, APeerThatStopsReadingBlocksWritesUntilItReadsAgain)
{
  shared_.sessionProps.socketSendBufSize = 4096;
  std::unique_ptr<ChildProcess> peer;
  Connection *c = connectedToPeer(peer, {"--rcvbuf", "4096"});

  /* Fill the socket until it takes no more: the write reports the bytes it left. */
  std::string sent;
  std::string chunk(65536, '\0');
  korClient_uint32_t left = 0;
  for (int i = 0; left == 0 && i < 1024; i++) {
    for (size_t k = 0; k < chunk.size(); k++) chunk[k] = (char)((sent.size() + k) * 7 + 3);
    left = write(c, {chunk});
    sent += chunk.substr(0, chunk.size() - left);
  }
  ASSERT_GT(left, 0u);
  std::string rest = chunk.substr(chunk.size() - left);
  std::string all = sent + rest;

  /* The peer reads again; WRITE comes and the rest goes, in as many rounds as it takes. */
  ASSERT_TRUE(peer->send("DRAIN " + std::to_string(all.size())));
  while (!rest.empty()) {
    int before = c->writes;
    ASSERT_EQ(reg(c, KORCLIENT_FD_EVENT_WRITE), KORCLIENT_OK);
    ASSERT_TRUE(c->waitFor([c, before] { return c->writes > before; }));
    ASSERT_EQ(unreg(c, KORCLIENT_FD_EVENT_WRITE), KORCLIENT_OK);
    korClient_uint32_t notTaken = write(c, {rest});
    rest = rest.substr(rest.size() - notTaken);
  }
  char expect[64];
  snprintf(expect, sizeof(expect), "DRAINED %zu %08x", all.size(), adler32(all));
  EXPECT_EQ(peer->readLine(), expect);
}

TEST_F(Tcp, APeerThatGoesAwayMidStreamFailsTheReadWithItsReason)
{
  struct Case {
    const char *how;
    const char *text;
  } cases[] = {{"CLOSE", "Peer closed socket, fd"}, {"RESET", "Connection reset by peer"}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.how);
    std::unique_ptr<ChildProcess> peer;
    Connection *c = connectedToPeer(peer);
    int fdsWithSocket = openFds();
    ASSERT_EQ(reg(c, KORCLIENT_FD_EVENT_READ), KORCLIENT_OK);
    ASSERT_EQ(peer->ask("SEND 0102030405"), "SENT 5");
    ASSERT_TRUE(c->waitFor([c] { return c->received.size() == 5; }));
    peer->ask(k.how);
    ASSERT_TRUE(c->waitFor([c] { return !c->failure.empty(); }));
    EXPECT_NE(c->failureNow().find(k.text), std::string::npos) << c->failureNow();
    EXPECT_EQ(c->receivedNow(), "\x01\x02\x03\x04\x05");
    EXPECT_EQ(c->sock().fdEvents, 0u);
    ASSERT_EQ(onCtx([c] { return c->top()->methods.closeFunction_p(c->top()); }), KORCLIENT_OK);
    EXPECT_EQ(openFds(), fdsWithSocket - 1);
  }
}

/* A descriptor number freed by a close is taken at once by another thread, which registers
 * it while the context thread is busy: that registration survives the close's purge of the old
 * descriptor's queued commands, and none of the old descriptor's commands reaches the new one. */
TEST_F(Tcp, ARegistrationForAReusedDescriptorNumberSurvivesTheClose)
{
  std::unique_ptr<ChildProcess> peer;
  Connection *c = connectedToPeer(peer);
  int oldFd = c->sock().fd;

  /* Hold the context thread, so that queued commands stay queued. */
  std::promise<void> release, holding;
  std::shared_future<void> released = release.get_future().share();
  GenericCall hold{[released, &holding] {
    holding.set_value();
    released.wait_for(std::chrono::seconds(20));
    return KORCLIENT_OK;
  }};
  ASSERT_EQ(postGeneric(h_, &hold, false), KORCLIENT_OK);
  holding.get_future().wait();
  /* queued from this thread: a READ registration of the old descriptor */
  ASSERT_EQ(c->top()->methods.registerFunction_p(&session_, c->top(), KORCLIENT_FD_EVENT_READ), KORCLIENT_OK);

  struct NewFd {
    int fd = -1;
    std::atomic<int> calls{0};
    static void cb(korClient_opaqueContext_pt, int, korClient_fdEvent_t, void *u) { ((NewFd *)u)->calls++; }
  } reused;
  std::thread other([&] {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fcntl(oldFd, F_GETFD) != -1 && std::chrono::steady_clock::now() < end) {
    }
    reused.fd = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC); /* readable at once */
    korClient_context_registerForFdEvents(h_, reused.fd, KORCLIENT_FD_EVENT_READ, NewFd::cb, &reused);
  });
  ASSERT_EQ(c->top()->methods.closeFunction_p(c->top()), KORCLIENT_OK); /* from this thread */
  release.set_value();
  other.join();
  ASSERT_EQ(reused.fd, oldFd) << "the number was not reused; nothing shown";
  EXPECT_TRUE(waitUntil([&] { return reused.calls.load() > 0; }, 10000));
  EXPECT_EQ(c->count(KORCLIENT_FD_EVENT_READ), 0u);
  EXPECT_EQ(korClient_context_unregisterForFdEvents(h_, reused.fd, KORCLIENT_FD_EVENT_READ), KORCLIENT_OK);
  close(reused.fd);
}

/* The number is freed only under the context mutex, after the purge: while another thread
 * holds that mutex (as one does while it queues a registration), a close from a third thread
 * leaves the descriptor open. The window is a bounded observation of something that must not
 * happen; the close then completes as soon as the mutex is free. */
TEST_F(Tcp, TheDescriptorIsClosedOnlyAfterTheQueuedCommandsArePurged)
{
  std::unique_ptr<ChildProcess> peer;
  Connection *c = connectedToPeer(peer);
  sync();
  int fd = c->sock().fd;
  _KORCLIENT_MUTEX_LOCK(&ctx_->contextMutex);
  std::thread closer([c] { c->top()->methods.closeFunction_p(c->top()); });
  bool closedEarly = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (!closedEarly && std::chrono::steady_clock::now() < end) closedEarly = fcntl(fd, F_GETFD) == -1;
  _KORCLIENT_MUTEX_UNLOCK(&ctx_->contextMutex);
  closer.join();
  EXPECT_FALSE(closedEarly);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(c->sock().fd, -1);
}

TEST_F(Tcp, ListeningOnTheWildcardAcceptsIPv4AndIPv6Peers)
{
  int fdsBefore = openFds();
  Connection *l = connection(&_korClient_lsocketFunctions, "LISTEN");
  l->accepting = true;
  ASSERT_EQ(open(l, "listen://*"), KORCLIENT_OK);
  EXPECT_EQ(addrText(l), "listen [::]");
  _korClient_sockAddr_t local{};
  ASSERT_EQ(control(l, _KORCLIENT_SOCKET_CMD_GET_SOCKNAME, &local), KORCLIENT_OK);
  EXPECT_EQ(local.addr_storage.ss_family, AF_INET6);
  EXPECT_EQ(local.transProto, _KORCLIENT_TRANSPORT_PROTOCOL_TCP);
  int port = ntohs(_korClient_sockaddr_port(&local.addr_storage));
  ASSERT_EQ(reg(l, KORCLIENT_FD_EVENT_READ), KORCLIENT_OK);

  ChildProcess v4({"/usr/bin/python3", kPeer, "--host", "127.0.0.1", "--connect", std::to_string(port)});
  ChildProcess v6({"/usr/bin/python3", kPeer, "--host", "::1", "--connect", std::to_string(port)});
  ASSERT_EQ(v4.readLine().rfind("PORT ", 0), 0u);
  ASSERT_EQ(v6.readLine().rfind("PORT ", 0), 0u);
  ASSERT_TRUE(l->waitFor([l] { return l->accepted.size() == 2; }));
  std::sort(l->peers.begin(), l->peers.end());
  EXPECT_EQ(l->peers, (std::vector<std::string>{"client - ::1", "client - ::ffff:127.0.0.1"}));

  /* an accepted connection: its open registers WRITE, which arrives with no error */
  Connection *a = connection(&_korClient_socketServerFunctions, "accepted");
  a->sock().fd = l->accepted[0];
  l->accepted.erase(l->accepted.begin());
  ASSERT_EQ(onCtx([a, this] { return a->top()->methods.openFunction_p(&session_, a->top(), nullptr); }), KORCLIENT_OK);
  EXPECT_EQ(a->sock().state, SOCKET_OPEN);
  ASSERT_TRUE(a->waitFor([a] { return a->writes == 1; }));
  EXPECT_EQ(a->eventsNow()[0], KORCLIENT_FD_EVENT_WRITE);
  std::string text = addrText(a);
  EXPECT_TRUE(text == "IP [::1]" || text == "IP [::ffff:127.0.0.1]") << text;
  v4.stop();
  v6.stop();
  for (Connection *c : {l, a}) {
    ASSERT_EQ(onCtx([c] { return c->top()->methods.closeFunction_p(c->top()); }), KORCLIENT_OK);
  }
  for (int fd : l->accepted) close(fd);
  l->accepted.clear();
  EXPECT_EQ(openFds(), fdsBefore);
}

TEST_F(Tcp, ForceFailureShutsDownOneOrBothDirections)
{
  Connection *idle = connection(&_korClient_socketFunctions, "TCP");
  EXPECT_EQ(control(idle, _KORCLIENT_SOCKET_CMD_FORCE_FAILURE, nullptr), KORCLIENT_NOT_READY);
  for (uintptr_t both : {0, 1}) {
    SCOPED_TRACE(both);
    std::unique_ptr<ChildProcess> peer;
    Connection *c = connectedToPeer(peer);
    ASSERT_EQ(control(c, _KORCLIENT_SOCKET_CMD_FORCE_FAILURE, (void *)both), KORCLIENT_OK);
    EXPECT_EQ(peer->ask("READALL").rfind("EOF 0", 0), 0u); /* the peer sees the end either way */
    if (both == 0) {
      ASSERT_EQ(peer->ask("SEND 7a7a"), "SENT 2");
      ASSERT_EQ(reg(c, KORCLIENT_FD_EVENT_READ), KORCLIENT_OK);
      EXPECT_TRUE(c->waitFor([c] { return c->received == "zz"; })); /* still receiving */
    } else {
      ASSERT_EQ(reg(c, KORCLIENT_FD_EVENT_READ), KORCLIENT_OK);
      ASSERT_TRUE(c->waitFor([c] { return !c->failure.empty(); }));
      EXPECT_TRUE(c->receivedNow().empty());
    }
  }
}

TEST_F(Tcp, RegistrationsWaitUntilTheSocketIsRegisterable)
{
  Connection *c = connection(&_korClient_socketFunctions, "TCP");
  c->sock().fd = 99;
  EXPECT_EQ(reg(c, KORCLIENT_FD_EVENT_READ), KORCLIENT_OK);
  EXPECT_EQ(c->sock().fdEvents, 0u);
  EXPECT_EQ(tableEntry(99).callback_p, nullptr);
  c->sock().fd = -1;
  EXPECT_EQ(unreg(c, KORCLIENT_FD_EVENT_ALL), KORCLIENT_OK);
}

/* A log callback that tries to take the context lock when it sees one of the lines: a line
 * handed over while the logging thread itself holds that lock would make a callback that takes
 * it (to destroy the context, say) wait for ever; the try gives up after a bound instead. */
struct LockProbe {
  pthread_mutex_t *lock_p = nullptr;
  std::vector<std::string> needles;
  std::mutex m;
  std::vector<std::string> free, held;
  static void callback(korClient_log_callbackInfo_pt info_p, void *user_p)
  {
    LockProbe *self = (LockProbe *)user_p;
    for (const std::string &n : self->needles) {
      if (strstr(info_p->msg_p, n.c_str()) == nullptr) continue;
      struct timespec until;
      clock_gettime(CLOCK_REALTIME, &until);
      until.tv_sec += 2;
      bool taken = pthread_mutex_timedlock(self->lock_p, &until) == 0;
      if (taken) pthread_mutex_unlock(self->lock_p);
      std::lock_guard<std::mutex> g(self->m);
      (taken ? self->free : self->held).push_back(n);
    }
  }
};

TEST_F(Tcp, LinesLoggedUnderTheContextLockReachTheCallbackOnceItIsReleased)
{
  std::unique_ptr<ChildProcess> peer;
  Connection *c = connectedToPeer(peer);
  ASSERT_EQ(reg(c, KORCLIENT_FD_EVENT_READ), KORCLIENT_OK);
  const char *props[] = {"SESSION_HOST", "127.0.0.1", nullptr};
  korClient_session_createFuncInfo_t info = {};
  info.rxMsgInfo.callback_p = [](korClient_opaqueSession_pt, korClient_opaqueMsg_pt, void *) {
    return KORCLIENT_CALLBACK_OK;
  };
  info.eventInfo.callback_p = [](korClient_opaqueSession_pt, korClient_session_eventCallbackInfo_pt, void *) {};
  korClient_opaqueSession_pt s = nullptr;
  ASSERT_EQ(korClient_session_create(props, h_, &s, &info, sizeof(info)), KORCLIENT_OK);
  LockProbe probe;
  probe.lock_p = &ctx_->contextMutex.osMutex;
  probe.needles = {"Removing events", "_korClient_purgeFdFromCmdList called", "_korClient_session_destroyImpl for"};
  ASSERT_EQ(korClient_log_setFilterLevel(KORCLIENT_LOG_CATEGORY_SDK, KORCLIENT_LOG_DEBUG), KORCLIENT_OK);
  ASSERT_EQ(korClient_log_setCallback(LockProbe::callback, &probe), KORCLIENT_OK);
  EXPECT_EQ(unreg(c, KORCLIENT_FD_EVENT_READ), KORCLIENT_OK); /* the events withdrawn at once */
  EXPECT_EQ(reg(c, KORCLIENT_FD_EVENT_READ), KORCLIENT_OK);
  EXPECT_EQ(onCtx([c] { return c->top()->methods.closeFunction_p(c->top()); }), KORCLIENT_OK); /* the release */
  /* a session's teardown uncounts it under the context lock */
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
  korClient_log_unsetCallback();
  korClient_log_setFilterLevel(KORCLIENT_LOG_CATEGORY_SDK, KORCLIENT_LOG_NOTICE);
  std::lock_guard<std::mutex> g(probe.m);
  EXPECT_EQ(probe.held, std::vector<std::string>{});
  for (const std::string &n : probe.needles) {
    EXPECT_NE(std::find(probe.free.begin(), probe.free.end(), n), probe.free.end()) << n;
  }
}

} // namespace
