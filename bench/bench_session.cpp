/*
 * Sessions end to end on loopback, 100-byte messages, beside their anchors in the same run:
 *
 *  Send: one session sending to a discarding peer with korClient_session_sendMsg and with the
 *        batch send of 50 messages (the most one call takes), beside raw writev of one, of 50 and
 *        of 64 encoded frames per call on a socket to the same peer, and of 50 frames each split
 *        into its header and its payload (raw50_split_ns: the vector a batch would have if it did
 *        not gather small messages). The figure is the sending thread's CPU time per message.
 *  Delivered: a publishing session, the peer routing by topic, a receiving session (each with its
 *        own context), beside the NATS C client publishing through nats-server to a subscriber
 *        on a second connection: messages delivered per second of wall time. The session
 *        publishes one message per call and, as a second way, in batches; the publishing thread's
 *        CPU per message shows which side limits the rate (one write per call costs the sender
 *        the whole loopback transmit, where the NATS client appends to a buffer it flushes from
 *        another thread).
 *  RoundTrip: a request, the replying session's answer to its reply-to destination and the wake-up
 *        of the waiting thread, beside natsConnection_Request with a replier on a second
 *        connection: median and 99th percentile in microseconds.
 *
 * Each iteration runs the ways in rotating order; the counters give each way's figures and the
 * ratio of the library's to its anchor's. nats-server is started by the benchmark on a free
 * loopback port and stopped by its process id; without it the NATS figures are left out.
 *
 * KOR_BENCH_PUB_SNDBUF=<bytes> gives the delivery benchmark's publisher that socket send buffer
 * (for example 4096), so that its sends go through the connection's buffered transmit data.
 */
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nats/nats.h>

#include "_korClientKwp.h"
#include "_korClientSession.h"
#include "bench_peer.h"
#include "korclient/korClient.h"
#include "korclient/korClientMsg.h"
#include "support/proxy_servers.h"

extern char **environ;

namespace {

constexpr uint32_t kPayloadSize = 100;
constexpr uint32_t kBatch = 50; /* the most one batch call takes */
constexpr uint32_t kRawBatch = 64;
constexpr int kSendMsgs = 64 * 50 * 10; /* a multiple of both batch sizes */
constexpr int kDeliverMsgs = 100000;
constexpr int kRoundTrips = 2000;
constexpr auto kWaitLimit = std::chrono::seconds(30);

using Clock = std::chrono::steady_clock;

int64_t threadCpuNs()
{
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

const char kPayload[kPayloadSize] = {'x'};

/* ---- the library ---- */

korClient_rxMsgCallback_returnCode_t ignoreMsg(korClient_opaqueSession_pt, korClient_opaqueMsg_pt, void *)
{
  return KORCLIENT_CALLBACK_OK;
}

void ignoreEvent(korClient_opaqueSession_pt, korClient_session_eventCallbackInfo_pt, void *)
{
}

/* One context with its own thread and one session in it, connected to host. */
struct LibSession {
  korClient_opaqueContext_pt context = nullptr;
  korClient_opaqueSession_pt session = nullptr;

  LibSession(const std::string &host, const char *clientName, korClient_session_rxMsgCallbackFunc_t rx_p, void *user_p,
             const char *sendBufSize = "0")
  {
    const char *ctxProps[] = {KORCLIENT_CONTEXT_PROP_CREATE_THREAD, "1", nullptr};
    korClient_context_createFuncInfo_t ctxInfo = KORCLIENT_CONTEXT_CREATEFUNC_INITIALIZER;
    if (korClient_context_create(ctxProps, &context, &ctxInfo, sizeof(ctxInfo)) != KORCLIENT_OK) return;
    const char *props[] = {KORCLIENT_SESSION_PROP_HOST,
                           host.c_str(),
                           KORCLIENT_SESSION_PROP_CLIENT_NAME,
                           clientName,
                           KORCLIENT_SESSION_PROP_TCP_NODELAY,
                           "1",
                           KORCLIENT_SESSION_PROP_SOCKET_SEND_BUF_SIZE,
                           sendBufSize,
                           KORCLIENT_SESSION_PROP_SOCKET_RCV_BUF_SIZE,
                           "0",
                           nullptr};
    korClient_session_createFuncInfo_t info = {};
    info.rxMsgInfo.callback_p = rx_p != nullptr ? rx_p : ignoreMsg;
    info.rxMsgInfo.user_p = user_p;
    info.eventInfo.callback_p = ignoreEvent;
    if (korClient_session_create(props, context, &session, &info, sizeof(info)) != KORCLIENT_OK ||
        korClient_session_connect(session) != KORCLIENT_OK) {
      session = nullptr;
    }
  }
  ~LibSession()
  {
    if (session != nullptr) korClient_session_destroy(&session);
    if (context != nullptr) korClient_context_destroy(&context);
  }
  bool ok() const { return session != nullptr; }
  /* The session's own inbox: "<base>/<leaf>" reaches it through the peer. */
  std::string inbox(const char *leaf) const
  {
    _korClient_session_pt s_p = _korClient_handle_resolve<_korClient_session_t>(session);
    return std::string(s_p->subscriptionStorage.p2pTopicBase) + "/" + leaf;
  }
};

/* A message to topic with the 100-byte payload, freed with its holder. */
struct Msg {
  korClient_opaqueMsg_pt p = nullptr;

  explicit Msg(const std::string &topic)
  {
    korClient_msg_alloc(&p);
    korClient_destination_t d = {KORCLIENT_TOPIC_DESTINATION, topic.c_str()};
    korClient_msg_setDestination(p, &d, sizeof(d));
    korClient_msg_setBinaryAttachment(p, kPayload, kPayloadSize);
  }
  ~Msg() { korClient_msg_free(&p); }
  Msg(const Msg &) = delete;
  Msg &operator=(const Msg &) = delete;
};

/* ---- raw frames ---- */

/* A blocking loopback socket connected to port, with TCP_NODELAY. */
int connectTo(int port)
{
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((uint16_t)port);
  if (connect(fd, (sockaddr *)&a, sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

bool writeAll(int fd, iovec *iov, int count)
{
  while (count > 0) {
    ssize_t n = writev(fd, iov, std::min(count, IOV_MAX));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    while (count > 0 && (size_t)n >= iov->iov_len) {
      n -= (ssize_t)iov->iov_len;
      iov++;
      count--;
    }
    if (count > 0) {
      iov->iov_base = (char *)iov->iov_base + n;
      iov->iov_len -= (size_t)n;
    }
  }
  return true;
}

/* ---- nats-server and the NATS C client ---- */

class NatsServer {
public:
  NatsServer()
  {
    port_ = kortest::freeLoopbackPort();
    const std::string port = std::to_string(port_);
    const char *argv[] = {"nats-server", "-a", "127.0.0.1", "-p", port.c_str(), nullptr};
    if (posix_spawnp(&pid_, "nats-server", nullptr, nullptr, (char *const *)argv, environ) != 0) {
      pid_ = -1;
      return;
    }
    ready_ = kortest::waitForListener(port_); /* ready once it accepts a connection */
  }
  ~NatsServer()
  {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
};

natsConnection *natsConnect(const std::string &url)
{
  natsOptions *opts = nullptr;
  natsConnection *nc = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, url.c_str());
  natsOptions_SetNoEcho(opts, true);
  if (natsConnection_Connect(&nc, opts) != NATS_OK) nc = nullptr;
  natsOptions_Destroy(opts);
  return nc;
}

/* ---- counting and waiting ---- */

struct Counter {
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<long> count{0};
  long target = 0;
  bool reached = false; /* last is set: the count can reach the target before it is */
  Clock::time_point last;

  void reset(long t)
  {
    std::lock_guard<std::mutex> g(mutex);
    count = 0;
    target = t;
    reached = false;
  }
  void bump()
  {
    const long n = count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n == target) {
      std::lock_guard<std::mutex> g(mutex);
      last = Clock::now();
      reached = true;
      cv.notify_all();
    }
  }
  /* The time of the last arrival, or now after the wait limit. */
  bool wait(Clock::time_point *last_p)
  {
    std::unique_lock<std::mutex> l(mutex);
    const bool done = cv.wait_for(l, kWaitLimit, [&] { return reached; });
    *last_p = done ? last : Clock::now();
    return done;
  }
};

korClient_rxMsgCallback_returnCode_t countMsg(korClient_opaqueSession_pt, korClient_opaqueMsg_pt, void *user_p)
{
  ((Counter *)user_p)->bump();
  return KORCLIENT_CALLBACK_OK;
}

void natsCount(natsConnection *, natsSubscription *, natsMsg *msg, void *closure)
{
  natsMsg_Destroy(msg);
  ((Counter *)closure)->bump();
}

/* The library's replier: answers each request to its reply-to destination with its payload. */
korClient_rxMsgCallback_returnCode_t libReply(korClient_opaqueSession_pt session, korClient_opaqueMsg_pt msg,
                                              void *user_p)
{
  korClient_opaqueMsg_pt answer = (korClient_opaqueMsg_pt)user_p;
  korClient_destination_t d;
  if (korClient_msg_getReplyTo(msg, &d, sizeof(d)) == KORCLIENT_OK) {
    korClient_msg_setDestination(answer, &d, sizeof(d));
    korClient_session_sendMsg(session, answer);
  }
  return KORCLIENT_CALLBACK_OK;
}

void natsReply(natsConnection *nc, natsSubscription *, natsMsg *msg, void *)
{
  natsConnection_Publish(nc, natsMsg_GetReply(msg), natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
  natsMsg_Destroy(msg);
}

double percentile(std::vector<double> v, double p)
{
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, (size_t)(p * (double)v.size()))];
}

struct Library {
  Library() { korClient_initialize(KORCLIENT_LOG_WARNING, nullptr); }
  ~Library() { korClient_cleanup(); }
};

/* ---- (a) sends to a discarding peer ---- */

void BM_Send(benchmark::State &state)
{
  Library lib;
  BenchPeer peer(BenchPeer::Mode::Discard);
  LibSession pub(peer.host(), "benchpub", nullptr, nullptr);
  const int rawFd = connectTo(peer.port());
  if (!pub.ok() || rawFd < 0) {
    state.SkipWithError("no session or raw socket to the peer");
    return;
  }
  std::vector<std::unique_ptr<Msg>> held;
  korClient_opaqueMsg_pt msgs[kBatch];
  for (auto &m : msgs) {
    held.push_back(std::make_unique<Msg>("bench/send"));
    m = held.back()->p;
  }
  korClient_bufInfo_t frame{};
  korClient_opaqueDatablock_pt frameBlock = nullptr;
  _korClient_msg_encodeToKWP(msgs[0], &frame, &frameBlock);
  std::vector<iovec> iov(kRawBatch);
  std::vector<iovec> split(2 * kBatch);

  enum { LIB_ONE, LIB_BATCH, RAW_ONE, RAW_BATCH, RAW_BATCH50, RAW_SPLIT50, WAYS };
  int64_t cpu[WAYS] = {};
  long rounds = 0;
  bool failed = false;
  for (auto _ : state) {
    for (int k = 0; k < WAYS; k++) {
      const int way = (int)((k + rounds) % WAYS);
      const int64_t t0 = threadCpuNs();
      switch (way) {
        case LIB_ONE:
          for (int i = 0; i < kSendMsgs; i++) failed |= korClient_session_sendMsg(pub.session, msgs[0]) != KORCLIENT_OK;
          break;
        case LIB_BATCH:
          for (int i = 0; i < kSendMsgs; i += (int)kBatch) {
            korClient_uint32_t written = 0;
            failed |= korClient_session_sendMultipleMsg(pub.session, msgs, kBatch, &written) != KORCLIENT_OK;
          }
          break;
        case RAW_ONE:
          for (int i = 0; i < kSendMsgs; i++) {
            iov[0] = {frame.buf_p, frame.bufSize};
            failed |= !writeAll(rawFd, iov.data(), 1);
          }
          break;
        case RAW_BATCH:
          for (int i = 0; i < kSendMsgs; i += (int)kRawBatch) {
            for (auto &v : iov) v = {frame.buf_p, frame.bufSize};
            failed |= !writeAll(rawFd, iov.data(), (int)kRawBatch);
          }
          break;
        case RAW_BATCH50: /* the floor at the batch call's own size */
          for (int i = 0; i < kSendMsgs; i += (int)kBatch) {
            for (uint32_t j = 0; j < kBatch; j++) iov[j] = {frame.buf_p, frame.bufSize};
            failed |= !writeAll(rawFd, iov.data(), (int)kBatch);
          }
          break;
        case RAW_SPLIT50: /* the same, each frame as its header and its payload (the session's vector) */
          for (int i = 0; i < kSendMsgs; i += (int)kBatch) {
            for (uint32_t j = 0; j < kBatch; j++) {
              split[2 * j] = {frame.buf_p, frame.bufSize - kPayloadSize};
              split[2 * j + 1] = {(char *)frame.buf_p + frame.bufSize - kPayloadSize, kPayloadSize};
            }
            failed |= !writeAll(rawFd, split.data(), (int)(2 * kBatch));
          }
          break;
      }
      cpu[way] += threadCpuNs() - t0;
    }
    rounds++;
  }
  if (failed) state.SkipWithError("a send failed");
  const double n = (double)rounds * kSendMsgs;
  state.counters["lib_one_ns"] = (double)cpu[LIB_ONE] / n;
  state.counters["raw_one_ns"] = (double)cpu[RAW_ONE] / n;
  state.counters["lib_batch_ns"] = (double)cpu[LIB_BATCH] / n;
  state.counters["raw64_ns"] = (double)cpu[RAW_BATCH] / n;
  state.counters["raw50_ns"] = (double)cpu[RAW_BATCH50] / n;
  state.counters["raw50_split_ns"] = (double)cpu[RAW_SPLIT50] / n;
  state.counters["one_ratio"] = (double)cpu[LIB_ONE] / (double)cpu[RAW_ONE];
  state.counters["batch_ratio"] = (double)cpu[LIB_BATCH] / (double)cpu[RAW_BATCH];
  state.counters["batch_ratio50"] = (double)cpu[LIB_BATCH] / (double)cpu[RAW_BATCH50];
  state.SetItemsProcessed((int64_t)(n * (int)WAYS));
  korClient_datablock_free(&frameBlock);
  close(rawFd);
}
BENCHMARK(BM_Send)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

/* ---- (b) publisher -> peer or nats-server -> subscriber ---- */

void BM_Delivered(benchmark::State &state)
{
  Library lib;
  BenchPeer peer(BenchPeer::Mode::Route);
  Counter libCount, natsCounter;
  LibSession sub(peer.host(), "benchsub", countMsg, &libCount);
  /* KOR_BENCH_PUB_SNDBUF: the publisher's socket send buffer (the session property's value; "0"
   * leaves the system's), to see the buffered send path at work when the socket fills */
  const char *pubSendBuf = getenv("KOR_BENCH_PUB_SNDBUF");
  LibSession pub(peer.host(), "benchpub", nullptr, nullptr, pubSendBuf != nullptr ? pubSendBuf : "0");
  if (!sub.ok() || !pub.ok()) {
    state.SkipWithError("no sessions to the peer");
    return;
  }
  Msg msg(sub.inbox("data"));

  NatsServer server;
  natsConnection *natsSub = server.ready() ? natsConnect(server.url()) : nullptr;
  natsConnection *natsPub = server.ready() ? natsConnect(server.url()) : nullptr;
  natsSubscription *natsSubscription = nullptr;
  const bool haveNats =
    natsSub != nullptr && natsPub != nullptr &&
    natsConnection_Subscribe(&natsSubscription, natsSub, "bench.data", natsCount, &natsCounter) == NATS_OK &&
    natsSubscription_SetPendingLimits(natsSubscription, -1, -1) == NATS_OK && natsConnection_Flush(natsSub) == NATS_OK;

  korClient_opaqueMsg_pt batch[kBatch];
  for (auto &m : batch) m = msg.p;

  /* the library publishing one message per call and in batches, and the NATS client */
  enum { LIB, LIB_BATCH, NATS, WAYS };
  double sec[WAYS] = {};
  long delivered[WAYS] = {};
  int64_t pubCpu[WAYS] = {};
  long rounds = 0;
  for (auto _ : state) {
    for (int k = 0; k < WAYS; k++) {
      const int way = (int)((k + rounds) % WAYS);
      if (way == NATS && !haveNats) continue;
      Counter &c = way == NATS ? natsCounter : libCount;
      c.reset(kDeliverMsgs);
      const int64_t cpu0 = threadCpuNs();
      const Clock::time_point t0 = Clock::now();
      if (way == LIB) {
        for (int i = 0; i < kDeliverMsgs; i++) korClient_session_sendMsg(pub.session, msg.p);
      } else if (way == LIB_BATCH) {
        for (int i = 0; i < kDeliverMsgs; i += (int)kBatch) {
          korClient_uint32_t written = 0;
          korClient_session_sendMultipleMsg(pub.session, batch, std::min<uint32_t>(kBatch, kDeliverMsgs - i), &written);
        }
      } else {
        for (int i = 0; i < kDeliverMsgs; i++) natsConnection_Publish(natsPub, "bench.data", kPayload, kPayloadSize);
        natsConnection_Flush(natsPub);
      }
      pubCpu[way] += threadCpuNs() - cpu0;
      Clock::time_point last;
      c.wait(&last);
      sec[way] += std::chrono::duration<double>(last - t0).count();
      delivered[way] += std::min<long>(c.count.load(), kDeliverMsgs);
    }
    rounds++;
  }
  const double libRate = (double)delivered[LIB] / sec[LIB];
  state.counters["lib_msgs_per_s"] = libRate;
  state.counters["lib_batch_msgs_per_s"] = (double)delivered[LIB_BATCH] / sec[LIB_BATCH];
  /* the publishing thread's CPU per message: a rate near its inverse means the publisher limits it */
  state.counters["lib_pub_cpu_ns"] = (double)pubCpu[LIB] / ((double)rounds * kDeliverMsgs);
  state.counters["lib_batch_pub_cpu_ns"] = (double)pubCpu[LIB_BATCH] / ((double)rounds * kDeliverMsgs);
  if (haveNats) {
    const double natsRate = (double)delivered[NATS] / sec[NATS];
    state.counters["nats_msgs_per_s"] = natsRate;
    state.counters["nats_pub_cpu_ns"] = (double)pubCpu[NATS] / ((double)rounds * kDeliverMsgs);
    state.counters["ratio"] = libRate / natsRate;
    state.counters["batch_ratio"] = ((double)delivered[LIB_BATCH] / sec[LIB_BATCH]) / natsRate;
  }
  const long libLost = 2 * rounds * kDeliverMsgs - delivered[LIB] - delivered[LIB_BATCH];
  if (libLost != 0) state.counters["lib_lost"] = (double)libLost;
  if (natsSubscription != nullptr) natsSubscription_Destroy(natsSubscription);
  if (natsPub != nullptr) natsConnection_Destroy(natsPub);
  if (natsSub != nullptr) natsConnection_Destroy(natsSub);
}
BENCHMARK(BM_Delivered)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

/* ---- (c) request and reply ---- */

struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool arrived = false;

  void signal()
  {
    std::lock_guard<std::mutex> g(mutex);
    arrived = true;
    cv.notify_one();
  }
  bool wait()
  {
    std::unique_lock<std::mutex> l(mutex);
    const bool ok = cv.wait_for(l, kWaitLimit, [&] { return arrived; });
    arrived = false;
    return ok;
  }
};

korClient_rxMsgCallback_returnCode_t replyArrived(korClient_opaqueSession_pt, korClient_opaqueMsg_pt, void *user_p)
{
  ((Waiter *)user_p)->signal();
  return KORCLIENT_CALLBACK_OK;
}

void BM_RoundTrip(benchmark::State &state)
{
  Library lib;
  BenchPeer peer(BenchPeer::Mode::Route);
  Waiter waiter;
  Msg answer("unset"); /* outlives the replier */
  LibSession replier(peer.host(), "benchreplier", libReply, answer.p);
  LibSession requester(peer.host(), "benchrequester", replyArrived, &waiter);
  if (!replier.ok() || !requester.ok()) {
    state.SkipWithError("no sessions to the peer");
    return;
  }
  Msg request(replier.inbox("service"));
  const std::string replyTo = requester.inbox("reply");
  korClient_destination_t rd = {KORCLIENT_TOPIC_DESTINATION, replyTo.c_str()};
  korClient_msg_setReplyTo(request.p, &rd, sizeof(rd));

  NatsServer server;
  natsConnection *natsReq = server.ready() ? natsConnect(server.url()) : nullptr;
  natsConnection *natsRep = server.ready() ? natsConnect(server.url()) : nullptr;
  natsSubscription *repSub = nullptr;
  const bool haveNats = natsReq != nullptr && natsRep != nullptr &&
                        natsConnection_Subscribe(&repSub, natsRep, "bench.service", natsReply, nullptr) == NATS_OK &&
                        natsConnection_Flush(natsRep) == NATS_OK;

  std::vector<double> libUs, natsUs;
  long rounds = 0;
  bool failed = false;
  for (auto _ : state) {
    for (int k = 0; k < 2; k++) {
      const bool nats = ((k + rounds) % 2) == 1;
      if (nats && !haveNats) continue;
      for (int i = 0; i < kRoundTrips; i++) {
        const Clock::time_point t0 = Clock::now();
        if (nats) {
          natsMsg *reply = nullptr;
          failed |= natsConnection_Request(&reply, natsReq, "bench.service", kPayload, kPayloadSize, 30000) != NATS_OK;
          natsMsg_Destroy(reply);
        } else {
          failed |= korClient_session_sendMsg(requester.session, request.p) != KORCLIENT_OK || !waiter.wait();
        }
        (nats ? natsUs : libUs).push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    }
    rounds++;
  }
  if (failed) state.SkipWithError("a round trip failed");
  state.counters["lib_median_us"] = percentile(libUs, 0.5);
  state.counters["lib_p99_us"] = percentile(libUs, 0.99);
  if (haveNats) {
    state.counters["nats_median_us"] = percentile(natsUs, 0.5);
    state.counters["nats_p99_us"] = percentile(natsUs, 0.99);
    state.counters["median_ratio"] = percentile(libUs, 0.5) / percentile(natsUs, 0.5);
  }
  if (repSub != nullptr) natsSubscription_Destroy(repSub);
  if (natsReq != nullptr) natsConnection_Destroy(natsReq);
  if (natsRep != nullptr) natsConnection_Destroy(natsRep);
}
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

} // namespace
