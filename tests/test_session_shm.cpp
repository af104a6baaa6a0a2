/*
 * A session that moves to shared memory once it has logged in over TCP. The peer is a listening
 * session of the library in a context of its own (its own shared-memory thread and semaphore):
 * it accepts the login, attaches to the rings the connecting session created, and both go on
 * over the rings. The simulated router speaks TCP only and stands for a peer that cannot switch.
 * Data both ways, suspend refused on the rings, the host walk after a switch that cannot be made,
 * and clean-up: no segment, semaphore, descriptor or thread is left behind.
 */
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>

#include "session_e2e_util.h"
#include "support/child_process.h"

namespace {

/* The shared-memory objects of this process: segments and semaphores, both in /dev/shm. */
std::vector<std::string> shmObjects()
{
  std::vector<std::string> out;
  const std::string mine = "tmp_Korvane_pid" + std::to_string(getpid()) + "_";
  DIR *d = opendir("/dev/shm");
  if (d == nullptr) return out;
  while (dirent *e = readdir(d)) {
    const std::string n = e->d_name;
    if (n.rfind(mine, 0) == 0 || n.rfind("sem." + mine, 0) == 0) out.push_back(n);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}
size_t countEndingIn(const std::vector<std::string> &names, const std::string &suffix)
{
  return (size_t)std::count_if(names.begin(), names.end(), [&](const std::string &n) {
    return n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0;
  });
}
/* Removes what a process that can no longer do it left in /dev/shm. */
void removeObjectsOf(pid_t pid)
{
  const std::string prefix = "tmp_Korvane_pid" + std::to_string(pid) + "_";
  DIR *d = opendir("/dev/shm");
  if (d == nullptr) return;
  while (dirent *e = readdir(d)) {
    const std::string n = e->d_name;
    if (n.rfind(prefix, 0) == 0 || n.rfind("sem." + prefix, 0) == 0) unlink(("/dev/shm/" + n).c_str());
  }
  closedir(d);
}
int countSockets()
{
  int n = 0;
  for (const std::string &f : openFds()) n += f.find("->socket:") != std::string::npos;
  return n;
}

/* A payload whose every byte depends on its position and on the message's number. */
std::string patterned(size_t size, int seed)
{
  std::string p(size, '\0');
  for (size_t i = 0; i < size; i++) p[i] = (char)((i * 31 + (size_t)seed * 7) & 0xff);
  return p;
}

/* A receive callback that holds its thread while `hold` is set: the shared-memory thread of the
 * listening context stops reading the rings. */
struct HoldingRx {
  RxLog *log;
  std::mutex mutex;
  std::condition_variable cv;
  bool hold = true;
  static korClient_rxMsgCallback_returnCode_t callback(korClient_opaqueSession_pt s, korClient_opaqueMsg_pt msg_p,
                                                       void *user_p)
  {
    HoldingRx *self = (HoldingRx *)user_p;
    korClient_rxMsgCallback_returnCode_t rc = RxLog::callback(s, msg_p, self->log);
    std::unique_lock<std::mutex> l(self->mutex);
    self->cv.wait_for(l, std::chrono::seconds(20), [&] { return !self->hold; });
    return rc;
  }
  void release()
  {
    std::lock_guard<std::mutex> g(mutex);
    hold = false;
    cv.notify_all();
  }
};

class SessionShm : public E2E {
protected:
  void SetUp() override
  {
    baseShm_ = shmObjects();
    E2E::SetUp();
  }
  void TearDown() override
  {
    /* the clients go first, the listeners once they have seen each accepted peer go down */
    for (korClient_opaqueSession_pt &s : sessions_) {
      if (s != nullptr && std::find(listeners_.begin(), listeners_.end(), s) == listeners_.end()) {
        korClient_session_destroy(&s);
      }
    }
    waitUntil(
      [&] {
        for (korClient_opaqueSession_pt l : listeners_) {
          if (eventsOf(l, KORCLIENT_SESSION_EVENT_DOWN_ERROR) < eventsOf(l, KORCLIENT_SESSION_EVENT_UP_NOTICE)) {
            return false;
          }
        }
        return true;
      },
      10000);
    E2E::TearDown();
    EXPECT_EQ(shmObjects(), baseShm_);
  }
  size_t eventsOf(korClient_opaqueSession_pt s, korClient_session_event_t which)
  {
    size_t n = 0;
    for (const SeenEvent &e : events_.events()) n += e.session_p == s && e.event == which;
    return n;
  }
  /* A listening session on a port of its own in a context of its own; up once its first peer has
   * logged in. The first one is listener_, reached at shmHost_. */
  korClient_opaqueSession_pt listen(std::string *shmHost_p = nullptr, const std::vector<const char *> &more = {})
  {
    korClient_opaqueContext_pt ctx = extraContext();
    if (ctx == nullptr) return nullptr;
    const std::string port = std::to_string(freeLoopbackPort());
    const std::string listenHost = "listen://127.0.0.1:" + port;
    std::vector<const char *> props = {"SESSION_HOST", listenHost.c_str(),         "SESSION_CLIENT_NAME",
                                       "listener",     "SESSION_CONNECT_BLOCKING", "0"};
    props.insert(props.end(), more.begin(), more.end());
    korClient_opaqueSession_pt l = open(props, nullptr, ctx);
    EXPECT_NE(l, nullptr) << lastError();
    if (l == nullptr) return nullptr;
    EXPECT_EQ(korClient_session_connect(l), KORCLIENT_IN_PROGRESS) << lastError();
    listeners_.push_back(l);
    if (listener_ == nullptr) {
      listener_ = l;
      shmHost_ = "shm://127.0.0.1:" + port;
    }
    if (shmHost_p != nullptr) *shmHost_p = "shm://127.0.0.1:" + port;
    return l;
  }
  korClient_opaqueSession_pt client(const std::string &hosts, const std::string &name = "shmclient",
                                    const std::vector<const char *> &more = {})
  {
    return connected(tryOnce(hosts, name, more));
  }
  /* Runs fn on the thread of the context of session s, which owns the session's connection
   * records, and waits for it. */
  static void onContextThread(korClient_opaqueSession_pt s, const std::function<void()> &fn)
  {
    _korClient_session_pt s_p = record(s);
    if (s_p == nullptr) return;
    GenericCall call{[&] {
      fn();
      return KORCLIENT_OK;
    }};
    _korClient_eventProcCommands_t cmd;
    memset((void *)&cmd, 0, sizeof(cmd));
    cmd.u.genericFunc.common.opcode = _KORCLIENT_EVENTPROC_GENERIC_FUNC;
    cmd.u.genericFunc.common.confirmed = true;
    cmd.u.genericFunc.arg_p = &call;
    cmd.u.genericFunc.genericFunc_p = &GenericCall::run;
    EXPECT_EQ(_korClient_sendInterThreadCmd(s_p->context_p, &cmd, sizeof(cmd.u.genericFunc), false, "test"),
              KORCLIENT_OK);
  }
  static bool onShm(korClient_opaqueSession_pt s)
  {
    bool on = false;
    onContextThread(s, [&] {
      _korClient_session_pt s_p = record(s);
      on = s_p != nullptr && _korClient_session_isOnShm(s_p);
    });
    return on;
  }
  /* A listening session's accepted peers: its children other than the one that listens. */
  static std::vector<korClient_opaqueSession_pt> acceptedPeersOf(korClient_opaqueSession_pt l)
  {
    std::vector<korClient_opaqueSession_pt> peers;
    onContextThread(l, [&] {
      _korClient_session_pt l_p = record(l);
      _KORCLIENT_MUTEX_GUARD(&l_p->shared_p->sessionMutex);
      for (_korClient_session_pt c_p = l_p->nextChild_p; c_p != nullptr; c_p = c_p->nextChild_p) {
        const bool listens = c_p->curHost >= 0 && c_p->connectProps.connectAddr_a[c_p->curHost].transProto ==
                                                    _KORCLIENT_TRANSPORT_PROTOCOL_TCP_LISTEN;
        if (!listens) peers.push_back(c_p->opaqueSession_p.load());
      }
    });
    return peers;
  }
  /* The first listening session's only accepted peer, or null. */
  korClient_opaqueSession_pt acceptedPeer()
  {
    std::vector<korClient_opaqueSession_pt> peers = acceptedPeersOf(listener_);
    return peers.empty() ? nullptr : peers.front();
  }

  korClient_opaqueSession_pt listener_ = nullptr;
  std::vector<korClient_opaqueSession_pt> listeners_;
  /* a receive callback that may hold the listening context's threads; it outlives the sessions */
  HoldingRx holding_{&rx_};
  std::vector<std::string> baseShm_;
  std::string shmHost_;
};

TEST_F(SessionShm, TheSessionMovesToTheRingsAndCarriesDataBothWays)
{
  korClient_opaqueSession_pt l = listen();
  ASSERT_NE(l, nullptr);
  const int threads = countThreads();
  const int sockets = countSockets();
  korClient_opaqueSession_pt c = client(shmHost_);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(waitUntil([&] { return eventsOf(l, KORCLIENT_SESSION_EVENT_UP_NOTICE) == 1; }, 5000));
  EXPECT_EQ(eventsOf(c, KORCLIENT_SESSION_EVENT_UP_NOTICE), 1u);
  korClient_opaqueSession_pt peer = acceptedPeer();
  ASSERT_NE(peer, nullptr);

  /* both ends on the rings: one segment, a semaphore and a shared-memory thread per context,
   * and the TCP connection that carried the login closed on both ends */
  EXPECT_TRUE(onShm(c));
  EXPECT_TRUE(waitUntil([&] { return onShm(peer); }, 5000));
  const std::vector<std::string> objects = shmObjects();
  EXPECT_EQ(countEndingIn(objects, "_f"), 1u) << testing::PrintToString(objects);
  EXPECT_EQ(countEndingIn(objects, "_s"), 2u) << testing::PrintToString(objects);
  /* rings of the default sizes, 90000 bytes out and 150000 in, and every object owner-only */
  for (const std::string &o : objects) {
    struct stat st {};
    ASSERT_EQ(stat(("/dev/shm/" + o).c_str(), &st), 0) << o;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << o;
    if (o.size() > 2 && o.compare(o.size() - 2, 2, "_f") == 0) {
      EXPECT_EQ(st.st_size, 90000 + 150000 + 48) << o;
    }
  }
  EXPECT_TRUE(waitUntil([&] { return countThreads() == threads + 2; }, 5000)) << countThreads() << " " << threads;
  EXPECT_TRUE(waitUntil([&] { return countSockets() == sockets; }, 5000)) << fdList();
  EXPECT_EQ(txStat(c, KORCLIENT_STATS_TX_TOTAL_CONNECTION_ATTEMPTS), 1u);

  /* client to listener: small ones, enough to go round both rings several times, and one larger
   * than either ring, which must go across in pieces */
  std::vector<std::string> sent = {"over the rings", patterned(200000, 1)};
  for (int i = 0; i < 100; i++) sent.push_back(patterned(3000 + (size_t)i, i));
  for (const std::string &p : sent) {
    Msg m("to/listener", p);
    ASSERT_EQ(korClient_session_sendMsg(c, m.p), KORCLIENT_OK) << lastError();
  }
  ASSERT_TRUE(rx_.waitFor(sent.size()));
  std::vector<SeenMsg> got = rx_.msgs();
  for (size_t i = 0; i < sent.size(); i++) {
    EXPECT_EQ(got[i].session_p, l);
    EXPECT_EQ(got[i].topic, "to/listener");
    EXPECT_TRUE(got[i].payload == sent[i]) << "message " << i << " of " << got[i].payload.size() << " bytes";
  }
  EXPECT_EQ(txStat(c, KORCLIENT_STATS_TX_DIRECT_MSGS), sent.size());
  EXPECT_EQ(rxStat(l, KORCLIENT_STATS_RX_DIRECT_MSGS), sent.size());

  /* listener's peer session to client */
  const std::string big = patterned(160000, 9);
  Msg back("to/client", "back over the rings");
  Msg backBig("to/client", big);
  ASSERT_EQ(korClient_session_sendMsg(peer, back.p), KORCLIENT_OK) << lastError();
  ASSERT_EQ(korClient_session_sendMsg(peer, backBig.p), KORCLIENT_OK) << lastError();
  ASSERT_TRUE(rx_.waitFor(sent.size() + 2));
  got = rx_.msgs();
  EXPECT_EQ(got[sent.size()].session_p, c);
  EXPECT_EQ(got[sent.size()].payload, "back over the rings");
  EXPECT_TRUE(got[sent.size() + 1].payload == big);
  EXPECT_EQ(rxStat(c, KORCLIENT_STATS_RX_DIRECT_MSGS), 2u);

  /* the rings cannot stop delivering: suspend is refused and changes nothing */
  EXPECT_EQ(korClient_session_suspend(c), KORCLIENT_FAIL);
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_INVALID_SESSION_OPERATION);
  EXPECT_EQ(lastError(),
            "Attempt to call _korClient_suspendConnection when channel 'shm_TxRx' does not support flow control");
  EXPECT_EQ(korClient_session_resume(c), KORCLIENT_OK);
  ASSERT_EQ(korClient_session_sendMsg(peer, back.p), KORCLIENT_OK) << lastError();
  ASSERT_TRUE(rx_.waitFor(sent.size() + 3));

  /* disconnect: the segment, the listener's peer and both shared-memory threads go; the
   * semaphores stay with their contexts */
  EXPECT_EQ(korClient_session_disconnect(c), KORCLIENT_OK);
  EXPECT_TRUE(waitUntil([&] { return eventsOf(l, KORCLIENT_SESSION_EVENT_DOWN_ERROR) == 1; }, 5000));
  EXPECT_TRUE(waitUntil([&] { return countEndingIn(shmObjects(), "_f") == 0; }, 5000))
    << testing::PrintToString(shmObjects());
  EXPECT_TRUE(waitUntil([&] { return countThreads() == threads; }, 5000)) << countThreads() << " " << threads;
  EXPECT_EQ(eventsOf(c, KORCLIENT_SESSION_EVENT_DOWN_ERROR), 0u);
  EXPECT_TRUE(waitUntil([&] { return acceptedPeer() == nullptr; }, 5000));
}

TEST_F(SessionShm, APeerThatCannotSwitchFailsTheHostAndTheWalkMovesOn)
{
  /* the router answers the login without shared memory: that host fails, nothing is left */
  const std::string shmRouter = "shm://127.0.0.1:" + std::to_string(router_->port());
  korClient_opaqueSession_pt f = open(tryOnce(shmRouter, "f1"));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(korClient_session_connect(f), KORCLIENT_NOT_READY);
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_COMMUNICATION_ERROR) << lastError();
  EXPECT_EQ(lastError().rfind("Transport mismatch, requested SHM, peer returned", 0), 0u) << lastError();
  ASSERT_TRUE(waitForEvent(KORCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR));
  EXPECT_EQ(countEndingIn(shmObjects(), "_f"), 0u) << testing::PrintToString(shmObjects());
  EXPECT_FALSE(onShm(f));

  /* the same host before a TCP one: the walk goes on to the next host and logs in there */
  const std::string list = shmRouter + "," + host();
  korClient_opaqueSession_pt s = open(tryOnce(list, "f2"));
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(korClient_session_connect(s), KORCLIENT_OK) << lastError();
  EXPECT_EQ(txStat(s, KORCLIENT_STATS_TX_TOTAL_CONNECTION_ATTEMPTS), 2u);
  EXPECT_FALSE(onShm(s));
  EXPECT_EQ(countEndingIn(shmObjects(), "_f"), 0u) << testing::PrintToString(shmObjects());
  ASSERT_EQ(router_->wait({{"layer", "note"}, {"kind", "established"}, {"d.client", "f2"}}).size(), 1u);
  Msg m("a/b", "over tcp");
  ASSERT_EQ(korClient_session_sendMsg(s, m.p), KORCLIENT_OK);
  ASSERT_EQ(router_->wait({{"kind", "publish"}, {"d.topic", "a/b"}}).size(), 1u);
  EXPECT_EQ(router_->frames({{"kind", "login"}, {"dir", "in"}}).size(), 3u);
}

TEST_F(SessionShm, APeerThatGoesAwayTakesTheSessionDownAndItsRingsWithIt)
{
  korClient_opaqueSession_pt l = listen();
  ASSERT_NE(l, nullptr);
  const int threads = countThreads();
  korClient_opaqueSession_pt c = client(shmHost_);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(waitUntil([&] { return onShm(c) && acceptedPeer() != nullptr && onShm(acceptedPeer()); }, 5000));
  Msg m("to/listener", "before");
  ASSERT_EQ(korClient_session_sendMsg(c, m.p), KORCLIENT_OK) << lastError();
  ASSERT_TRUE(rx_.waitFor(1));

  /* the listening side goes: the client hears it through the rings alone */
  ASSERT_EQ(korClient_session_destroy(&sessions_.front()), KORCLIENT_OK);
  listeners_.clear();
  ASSERT_TRUE(waitForEvent(KORCLIENT_SESSION_EVENT_DOWN_ERROR));
  const SeenEvent *e = firstEvent(KORCLIENT_SESSION_EVENT_DOWN_ERROR);
  EXPECT_EQ(e->session_p, c);
  /* the reason the application reads in the event is the failure, not what clean-up met */
  EXPECT_EQ(e->lastSubCode, KORCLIENT_SUBCODE_COMMUNICATION_ERROR) << e->lastError;
  EXPECT_EQ(e->lastError, "Session failed on shared memory");
  EXPECT_EQ(e->info, "Session failed on shared memory");
  EXPECT_TRUE(waitUntil([&] { return countEndingIn(shmObjects(), "_f") == 0; }, 5000))
    << testing::PrintToString(shmObjects());
  EXPECT_TRUE(waitUntil([&] { return countThreads() == threads; }, 5000)) << countThreads() << " " << threads;
  Msg late("to/listener", "after");
  EXPECT_EQ(korClient_session_sendMsg(c, late.p), KORCLIENT_NOT_READY);
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED);
}

TEST_F(SessionShm, TheHundredAndFirstChannelOfAContextIsRefusedAndAFreedOneCanBeTakenAgain)
{
  /* two listening contexts share the peers, so that only the clients' context reaches its limit */
  std::string a, b;
  korClient_opaqueSession_pt la = listen(&a);
  ASSERT_NE(la, nullptr);
  ASSERT_NE(listen(&b), nullptr);
  const std::vector<const char *> small = {"SESSION_SOCKET_SEND_BUF_SIZE", "4096", "SESSION_SOCKET_RCV_BUF_SIZE",
                                           "4096"};
  std::vector<korClient_opaqueSession_pt> clients;
  for (int i = 0; i < 100; i++) {
    korClient_opaqueSession_pt c = client(i % 2 != 0 ? b : a, "c" + std::to_string(i), small);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(onShm(c)) << i;
    clients.push_back(c);
  }
  EXPECT_EQ(countEndingIn(shmObjects(), "_f"), 100u);

  korClient_opaqueSession_pt extra = open(tryOnce(a, "c100", small));
  ASSERT_NE(extra, nullptr);
  const size_t failures = eventCount(KORCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR);
  EXPECT_EQ(korClient_session_connect(extra), KORCLIENT_NOT_READY);
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_OUT_OF_RESOURCES) << lastError();
  const std::string want = "Session '" + std::string(record(extra)->debugName_a) +
                           "' cannot open shared memory channel due to context " +
                           std::to_string(context()->contextNum) + " limit of 100 being reached";
  EXPECT_EQ(lastError(), want);
  ASSERT_TRUE(waitForEvent(KORCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR, failures + 1));
  EXPECT_EQ(firstEvent(KORCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR)->session_p, extra);
  EXPECT_TRUE(waitUntil([&] { return countEndingIn(shmObjects(), "_f") == 100; }, 5000))
    << countEndingIn(shmObjects(), "_f");
  /* the listening side had taken it: its peer session goes too */
  EXPECT_TRUE(waitUntil([&] { return acceptedPeersOf(la).size() == 50; }, 5000)) << acceptedPeersOf(la).size();

  /* the others go on; once one has gone, its channel can be taken again */
  Msg m("to/listener", "still on the rings");
  ASSERT_EQ(korClient_session_sendMsg(clients[0], m.p), KORCLIENT_OK) << lastError();
  ASSERT_TRUE(rx_.waitFor(1));
  EXPECT_EQ(korClient_session_disconnect(clients[0]), KORCLIENT_OK);
  EXPECT_TRUE(waitUntil([&] { return countEndingIn(shmObjects(), "_f") == 99; }, 5000));
  EXPECT_TRUE(waitUntil([&] { return acceptedPeersOf(la).size() == 49; }, 5000)) << acceptedPeersOf(la).size();
  ASSERT_EQ(korClient_session_connect(extra), KORCLIENT_OK) << lastError();
  EXPECT_TRUE(onShm(extra));
  ASSERT_EQ(korClient_session_sendMsg(extra, m.p), KORCLIENT_OK) << lastError();
  ASSERT_TRUE(rx_.waitFor(2));
}

TEST_F(SessionShm, APeerProcessKilledWithoutAWordIsNoticedByTheListener)
{
  /* the listener's keep-alives go unanswered: three of them, 100 ms apart, and the peer is down */
  korClient_opaqueSession_pt l =
    listen(nullptr, {"SESSION_KEEP_ALIVE_INTERVAL_MS", "100", "SESSION_KEEP_ALIVE_LIMIT", "3"});
  ASSERT_NE(l, nullptr);
  kortest::ChildProcess peer({KOR_SHM_SESSION_PEER, shmHost_, "doomed"});
  ASSERT_TRUE(peer.started());
  ASSERT_EQ(peer.readLine(20000), "up");
  ASSERT_TRUE(waitUntil([&] { return acceptedPeer() != nullptr && onShm(acceptedPeer()); }, 5000));
  const pid_t pid = peer.pid();
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  peer.stop();

  /* nothing tells the rings that their creator is gone: the listener must find out itself */
  ASSERT_TRUE(waitUntil([&] { return eventsOf(l, KORCLIENT_SESSION_EVENT_DOWN_ERROR) == 1; }, 10000));
  const SeenEvent *e = firstEvent(KORCLIENT_SESSION_EVENT_DOWN_ERROR);
  EXPECT_EQ(e->lastSubCode, KORCLIENT_SUBCODE_KEEP_ALIVE_FAILURE) << e->lastError;
  EXPECT_TRUE(waitUntil([&] { return acceptedPeer() == nullptr; }, 5000));
  /* the dead process's own objects are its to remove; the test does it for it */
  removeObjectsOf(pid);
}

TEST_F(SessionShm, FullRingsGiveWouldBlockThenOneCanSendAndLoseNothing)
{
  rxCallback_ = HoldingRx::callback;
  rxUser_ = &holding_;
  ASSERT_NE(listen(), nullptr);
  rxCallback_ = nullptr;
  korClient_opaqueSession_pt c =
    client(shmHost_, "shmclient",
           {"SESSION_SEND_BLOCKING", "0", "SESSION_SOCKET_SEND_BUF_SIZE", "8192", "SESSION_BUFFER_SIZE", "20000"});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(onShm(c));

  Msg m("to/listener", std::string(1000, 'r'));
  int accepted = 0;
  korClient_returnCode_t rc = KORCLIENT_OK;
  for (int i = 0; i < 100000 && rc == KORCLIENT_OK; i++) {
    rc = korClient_session_sendMsg(c, m.p);
    if (rc == KORCLIENT_OK) accepted++;
  }
  ASSERT_EQ(rc, KORCLIENT_WOULD_BLOCK) << lastError();
  EXPECT_GT(accepted, 8); /* the ring and the session's buffer took some */
  EXPECT_EQ(txStat(c, KORCLIENT_STATS_TX_WOULD_BLOCK), 1u);
  EXPECT_EQ(eventCount(KORCLIENT_SESSION_EVENT_CAN_SEND), 0u);

  holding_.release();
  ASSERT_TRUE(waitForEvent(KORCLIENT_SESSION_EVENT_CAN_SEND));
  EXPECT_EQ(firstEvent(KORCLIENT_SESSION_EVENT_CAN_SEND)->session_p, c);
  ASSERT_TRUE(rx_.waitFor((size_t)accepted));
  ASSERT_EQ(korClient_session_sendMsg(c, m.p), KORCLIENT_OK) << lastError();
  ASSERT_TRUE(rx_.waitFor((size_t)accepted + 1));
  EXPECT_EQ(rx_.count(), (size_t)accepted + 1);
  EXPECT_EQ(eventCount(KORCLIENT_SESSION_EVENT_CAN_SEND), 1u);
  EXPECT_EQ(txStat(c, KORCLIENT_STATS_TX_DIRECT_MSGS), (korClient_stats_t)accepted + 1);
}

} // namespace
