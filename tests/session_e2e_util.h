/*
 * session_e2e_util.h: sessions against the simulated router: a context with its own thread, a
 * router started per test, sessions whose received messages and events are recorded, and the
 * process's descriptors, threads and messages counted before and after.
 */
#ifndef SESSION_E2E_UTIL_H
#define SESSION_E2E_UTIL_H

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "_korClientMsgPool.h"
#include "session_fixture_util.h"
#include "support/proxy_servers.h"
#include "support/simrouter.h"

using kortest::SimRouter;
using json = nlohmann::json;

using kortest::freeLoopbackPort;

/* A context's shared-memory semaphore ("..._s"), which lives as long as its context. */
inline bool isContextSemaphore(const char *target)
{
  const size_t n = strlen(target);
  return strncmp(target, "/dev/shm/tmp_Korvane_pid", 24) == 0 && n > 2 && strcmp(target + n - 2, "_s") == 0;
}

/* The open descriptors, as "fd->target" texts. Left out: those from 200 up (the sanitizers'
 * runtime keeps its own there for the life of the process), the library's random device (open
 * from its first use until the library is finished), a context's shared-memory semaphore (open
 * from the context's first shared-memory connection until the context is destroyed) and the
 * directory being read. */
inline std::vector<std::string> openFds()
{
  std::vector<std::string> out;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return out;
  const std::string self = std::to_string(dirfd(d));
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.' || atoi(e->d_name) >= 200 || self == e->d_name) continue;
    char target[256] = {0};
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(path.c_str(), target, sizeof(target) - 1) < 0) continue;
    if (strcmp(target, "/dev/urandom") == 0) continue;
    if (isContextSemaphore(target)) continue;
    out.push_back(std::string(e->d_name) + "->" + target);
  }
  closedir(d);
  return out;
}
inline int countFds()
{
  return (int)openFds().size();
}
inline std::string fdList()
{
  std::string out;
  for (const std::string &f : openFds()) out += f + " ";
  return out;
}
inline int countThreads()
{
  int n = 0;
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}
inline uint64_t msgsInUse()
{
  _korClient_msgPoolStats_t s;
  _korClient_msgPool_getStats(&s);
  return s.numAllocMsg;
}

/* One received message as the receive callback saw it. */
struct SeenMsg {
  std::string topic;
  std::string payload;
  korClient_opaqueSession_pt session_p;
};

/* Records the messages of the sessions it is the receive callback of. */
class RxLog {
public:
  static korClient_rxMsgCallback_returnCode_t callback(korClient_opaqueSession_pt opaqueSession_p,
                                                       korClient_opaqueMsg_pt msg_p, void *user_p)
  {
    RxLog *self = (RxLog *)user_p;
    SeenMsg m;
    m.session_p = opaqueSession_p;
    korClient_destination_t d;
    if (korClient_msg_getDestination(msg_p, &d, sizeof(d)) == KORCLIENT_OK && d.dest != nullptr) m.topic = d.dest;
    void *p = nullptr;
    korClient_uint32_t n = 0;
    if (korClient_msg_getBinaryAttachmentPtr(msg_p, &p, &n) == KORCLIENT_OK && p != nullptr) {
      m.payload.assign((const char *)p, n);
    }
    std::lock_guard<std::mutex> g(self->mutex_);
    self->msgs_.push_back(m);
    self->cv_.notify_all();
    return KORCLIENT_CALLBACK_OK;
  }
  std::vector<SeenMsg> msgs()
  {
    std::lock_guard<std::mutex> g(mutex_);
    return msgs_;
  }
  size_t count()
  {
    std::lock_guard<std::mutex> g(mutex_);
    return msgs_.size();
  }
  bool waitFor(size_t n, int timeoutMs = 10000)
  {
    std::unique_lock<std::mutex> l(mutex_);
    return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return msgs_.size() >= n; });
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SeenMsg> msgs_;
};

/* A context with its own thread, a simulated router, and sessions connected to it. */
class E2E : public SessionFixture {
protected:
  void SetUp() override
  {
    startContext(true);
    router_ = std::make_unique<SimRouter>(routerOptions_);
    ASSERT_TRUE(router_->started()) << router_->startError();
    baseFds_ = countFds();
    baseFdList_ = fdList();
    baseThreads_ = countThreads();
    baseMsgs_ = msgsInUse();
  }
  void TearDown() override
  {
    for (korClient_opaqueSession_pt &s : sessions_) {
      if (s != nullptr) korClient_session_destroy(&s);
    }
    sessions_.clear();
    for (korClient_opaqueContext_pt &c : extraContexts_) {
      EXPECT_EQ(korClient_context_destroy(&c), KORCLIENT_OK);
    }
    extraContexts_.clear();
    if (!HasFailure() && !IsSkipped() && checkResources_) {
      /* the context thread stays; everything the sessions had is gone */
      EXPECT_TRUE(waitUntil([&] { return countFds() == baseFds_; }, 5000))
        << "descriptors " << countFds() << ", were " << baseFds_ << ": " << fdList() << "; before: " << baseFdList_;
      EXPECT_TRUE(waitUntil([&] { return countThreads() == baseThreads_; }, 5000))
        << "threads " << countThreads() << ", were " << baseThreads_;
      EXPECT_EQ(msgsInUse(), baseMsgs_);
      std::string detail;
      if (checkRouterErrors_) {
        EXPECT_TRUE(router_->noErrors(&detail)) << detail;
      }
    }
    router_.reset();
    SessionFixture::TearDown();
  }

  /* A further context with its own thread, destroyed after the sessions and before the
   * resources are counted again. */
  korClient_opaqueContext_pt extraContext(std::vector<const char *> props = {})
  {
    props.insert(props.begin(), {"CONTEXT_CREATE_THREAD", "1"});
    korClient_opaqueContext_pt c = makeContext(props);
    EXPECT_NE(c, nullptr) << lastError();
    if (c != nullptr) extraContexts_.push_back(c);
    return c;
  }

  std::string host(int port = 0) const
  {
    return "tcp://127.0.0.1:" + std::to_string(port != 0 ? port : router_->port());
  }

  /* A session with the given properties (a host of the router unless one is named), in the
   * fixture's context unless another is given. */
  korClient_opaqueSession_pt open(std::vector<const char *> props, korClient_returnCode_t *rc_p = nullptr,
                                  korClient_opaqueContext_pt context_p = nullptr)
  {
    bool hasHost = false;
    for (size_t i = 0; i + 1 < props.size(); i += 2) {
      if (strcmp(props[i], "SESSION_HOST") == 0) hasHost = true;
    }
    hostText_ = host();
    if (!hasHost) {
      props.push_back("SESSION_HOST");
      props.push_back(hostText_.c_str());
    }
    props.push_back(nullptr);
    korClient_session_createFuncInfo_t info = {};
    info.rxMsgInfo.callback_p = rxCallback_ != nullptr ? rxCallback_ : RxLog::callback;
    info.rxMsgInfo.user_p = rxCallback_ != nullptr ? rxUser_ : &rx_;
    info.eventInfo.callback_p = EventLog::callback;
    info.eventInfo.user_p = &events_;
    korClient_opaqueSession_pt s = nullptr;
    korClient_returnCode_t rc =
      korClient_session_create(props.data(), context_p != nullptr ? context_p : context_, &s, &info, sizeof(info));
    if (rc_p != nullptr) *rc_p = rc;
    if (rc != KORCLIENT_OK) return nullptr;
    sessions_.push_back(s);
    return s;
  }
  /* The properties of a session named `name` that tries each host of `entry` once, then `more`. */
  static std::vector<const char *> tryOnce(const std::string &entry, const std::string &name,
                                           const std::vector<const char *> &more = {})
  {
    std::vector<const char *> props = {"SESSION_HOST",
                                       entry.c_str(),
                                       "SESSION_CLIENT_NAME",
                                       name.c_str(),
                                       "SESSION_CONNECT_RETRIES",
                                       "0",
                                       "SESSION_RECONNECT_RETRIES",
                                       "0"};
    props.insert(props.end(), more.begin(), more.end());
    return props;
  }
  /* open() and a blocking connect that must succeed. */
  korClient_opaqueSession_pt connected(std::vector<const char *> props)
  {
    korClient_opaqueSession_pt s = open(std::move(props));
    EXPECT_NE(s, nullptr) << lastError();
    if (s == nullptr) return nullptr;
    EXPECT_EQ(korClient_session_connect(s), KORCLIENT_OK) << lastError();
    return s;
  }

  static korClient_stats_t txStat(korClient_opaqueSession_pt s, korClient_stats_tx_t which)
  {
    korClient_stats_t v = 0;
    korClient_session_getTxStat(s, which, &v);
    return v;
  }
  static korClient_stats_t rxStat(korClient_opaqueSession_pt s, korClient_stats_rx_t which)
  {
    korClient_stats_t v = 0;
    korClient_session_getRxStat(s, which, &v);
    return v;
  }

  /* A direct message to topic with payload. */
  struct Msg {
    korClient_opaqueMsg_pt p = nullptr;
    Msg(const std::string &topic, const std::string &payload)
    {
      korClient_msg_alloc(&p);
      korClient_destination_t d = {KORCLIENT_TOPIC_DESTINATION, topic.c_str()};
      korClient_msg_setDestination(p, &d, sizeof(d));
      korClient_msg_setBinaryAttachment(p, payload.data(), (korClient_uint32_t)payload.size());
    }
    ~Msg() { korClient_msg_free(&p); }
  };

  /* Events of one kind seen so far. */
  size_t eventCount(korClient_session_event_t e)
  {
    size_t n = 0;
    for (const SeenEvent &s : events_.events()) n += s.event == e ? 1 : 0;
    return n;
  }
  bool waitForEvent(korClient_session_event_t e, size_t n = 1, int timeoutMs = 10000)
  {
    return waitUntil([&] { return eventCount(e) >= n; }, timeoutMs);
  }
  const SeenEvent *firstEvent(korClient_session_event_t e)
  {
    seen_ = events_.events();
    for (const SeenEvent &s : seen_) {
      if (s.event == e) return &s;
    }
    return nullptr;
  }

  /* how SetUp starts the router (a derived SetUp may change them first) */
  SimRouter::Options routerOptions_;
  std::unique_ptr<SimRouter> router_;
  RxLog rx_;
  /* the receive callback of the next sessions open() makes (RxLog into rx_ when unset) */
  korClient_session_rxMsgCallbackFunc_t rxCallback_ = nullptr;
  void *rxUser_ = nullptr;
  std::vector<korClient_opaqueSession_pt> sessions_;
  std::vector<korClient_opaqueContext_pt> extraContexts_;
  std::vector<SeenEvent> seen_;
  std::string hostText_;
  int baseFds_ = 0;
  std::string baseFdList_;
  int baseThreads_ = 0;
  uint64_t baseMsgs_ = 0;
  bool checkResources_ = true;
  bool checkRouterErrors_ = true;
};

#endif /* SESSION_E2E_UTIL_H */
