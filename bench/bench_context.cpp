/*
 * Context benchmarks: inter-thread commands beside their floors, and a timer start plus stop.
 *
 * The argument of a row is the number of CPUs its two threads share: 1 (both pinned to the
 * same CPU: the stable figure) or 2 (one each). Floors, run first in the same process:
 *   - ping-pongs of one byte between two threads over a connected loopback UDP pair, over two
 *     eventfds and over a futex word: the least a confirmed command's round trip can cost;
 *   - the same command design written lean in plain C (plain_cmd_queue.c), posting records of
 *     the same size: the least a posted command can cost.
 * Command rows report their ratio to each floor of the same CPU count (vs_udp, vs_eventfd,
 * vs_futex, vs_plain) and the context switches of the whole process per operation. Rows of
 * posts time batches of 4096 unconfirmed posts closed by one confirmed post, so the time
 * includes running everything that was posted. BM_PostInterleaved gives the post's figure on
 * one and on two CPUs that a busy machine disturbs least: rounds that alternate the library's
 * post and the plain-C post, the median of the rounds' ratios.
 */
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "_korClientContext.h"
#include "_korClientOS.h"
#include "korclient/korClient.h"
#include "plain_cmd_queue.h"

namespace {

constexpr int kBatch = 4096;

/* ---- CPUs ---- */

/* The first one or two CPUs this process may run on, or of KOR_BENCH_CPUS ("5,6") when set:
 * on a shared machine, pick idle ones. */
cpu_set_t cpusFor(int numCpus)
{
  cpu_set_t allowed, set;
  sched_getaffinity(0, sizeof(allowed), &allowed);
  if (const char *env_p = getenv("KOR_BENCH_CPUS")) {
    CPU_ZERO(&allowed);
    for (char *end_p = nullptr;; env_p = end_p + 1) {
      long c = strtol(env_p, &end_p, 10);
      if (end_p == env_p || c < 0 || c >= CPU_SETSIZE) {
        break;
      }
      CPU_SET((int)c, &allowed);
      if (*end_p != ',') {
        break;
      }
    }
  }
  CPU_ZERO(&set);
  int taken = 0;
  for (int c = 0; c < CPU_SETSIZE && taken < numCpus; c++) {
    if (CPU_ISSET(c, &allowed)) {
      CPU_SET(c, &set);
      taken++;
    }
  }
  return set;
}

/* The CPU a thread of the pair runs on: both share one, or the second takes the other. */
cpu_set_t cpuOf(int numCpus, int which)
{
  cpu_set_t two = cpusFor(2), set;
  CPU_ZERO(&set);
  int seen = 0;
  for (int c = 0; c < CPU_SETSIZE; c++) {
    if (CPU_ISSET(c, &two) && seen++ == (numCpus == 1 ? 0 : which)) {
      CPU_SET(c, &set);
      break;
    }
  }
  return set;
}

std::string cpuListOf(const cpu_set_t &set)
{
  for (int c = 0; c < CPU_SETSIZE; c++) {
    if (CPU_ISSET(c, &set)) {
      return std::to_string(c);
    }
  }
  return "0";
}

/* Pins the calling thread for its life, then gives the old set back. */
class PinSelf {
public:
  explicit PinSelf(const cpu_set_t &set)
  {
    pthread_getaffinity_np(pthread_self(), sizeof(old_), &old_);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
  }
  ~PinSelf() { pthread_setaffinity_np(pthread_self(), sizeof(old_), &old_); }

private:
  cpu_set_t old_;
};

long contextSwitches()
{
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw + ru.ru_nivcsw;
}

/* Floors measured in this run, ns per operation, by name and CPU count. */
std::map<std::pair<std::string, int>, double> floors_s;

/* Times the loop's operations by hand, so a row can keep its result as a floor and report the
 * context switches per operation. */
class Measure {
public:
  explicit Measure(benchmark::State &state) : state_(state) {}
  void start()
  {
    switches_ = contextSwitches();
    t0_ = std::chrono::steady_clock::now();
  }
  double stop(double opsPerIteration)
  {
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0_).count();
    double ops = (double)state_.iterations() * opsPerIteration;
    state_.counters["ctx_switches_per_op"] = (double)(contextSwitches() - switches_) / ops;
    state_.counters["ns_per_op"] = ns / ops;
    return ns / ops;
  }

private:
  benchmark::State &state_;
  long switches_ = 0;
  std::chrono::steady_clock::time_point t0_;
};

void reportRatios(benchmark::State &state, double ns, int numCpus, std::initializer_list<const char *> names)
{
  for (const char *name : names) {
    auto it = floors_s.find({name, numCpus});
    if (it != floors_s.end() && it->second > 0) {
      state.counters[std::string("vs_") + name] = ns / it->second;
    }
  }
}

/* ---- floors: ping-pongs ---- */

void futexWait(std::atomic<uint32_t> *w_p, uint32_t value)
{
  syscall(SYS_futex, (uint32_t *)w_p, FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void futexWake(std::atomic<uint32_t> *w_p)
{
  syscall(SYS_futex, (uint32_t *)w_p, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

/* Two blocking UDP sockets connected to each other on loopback. */
void udpPair(int fds[2])
{
  struct sockaddr_in a[2];
  for (int i = 0; i < 2; i++) {
    fds[i] = socket(AF_INET, SOCK_DGRAM, 0);
    memset(&a[i], 0, sizeof(a[i]));
    a[i].sin_family = AF_INET;
    a[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a[i]);
    bind(fds[i], (struct sockaddr *)&a[i], sizeof(a[i]));
    getsockname(fds[i], (struct sockaddr *)&a[i], &len);
  }
  connect(fds[0], (struct sockaddr *)&a[1], sizeof(a[1]));
  connect(fds[1], (struct sockaddr *)&a[0], sizeof(a[0]));
}

enum class PingPong { Udp, Eventfd, Futex };

void BM_PingPong(benchmark::State &state, PingPong kind, const char *name)
{
  int numCpus = (int)state.range(0);
  int fds[2] = {-1, -1};
  int toEcho = -1, toMain = -1;
  std::atomic<uint32_t> word{0};
  std::atomic<bool> stop{false};
  if (kind == PingPong::Udp) {
    udpPair(fds);
  } else if (kind == PingPong::Eventfd) {
    toEcho = eventfd(0, 0);
    toMain = eventfd(0, 0);
  }
  std::thread echo([&] {
    PinSelf pin(cpuOf(numCpus, 1));
    char b;
    uint64_t v;
    for (;;) {
      if (kind == PingPong::Udp) {
        if (recv(fds[1], &b, 1, 0) != 1 || b == 'q') {
          return;
        }
        send(fds[1], &b, 1, 0);
      } else if (kind == PingPong::Eventfd) {
        if (read(toEcho, &v, sizeof(v)) != (ssize_t)sizeof(v) || stop.load()) {
          return;
        }
        v = 1;
        (void)write(toMain, &v, sizeof(v));
      } else {
        while (word.load(std::memory_order_acquire) != 1) {
          if (stop.load()) {
            return;
          }
          futexWait(&word, 0);
        }
        word.store(2, std::memory_order_release);
        futexWake(&word);
      }
    }
  });
  PinSelf pin(cpuOf(numCpus, 0));
  Measure m(state);
  m.start();
  for (auto _ : state) {
    if (kind == PingPong::Udp) {
      char b = 'x';
      send(fds[0], &b, 1, 0);
      (void)recv(fds[0], &b, 1, 0);
    } else if (kind == PingPong::Eventfd) {
      uint64_t v = 1;
      (void)write(toEcho, &v, sizeof(v));
      (void)read(toMain, &v, sizeof(v));
    } else {
      word.store(1, std::memory_order_release);
      futexWake(&word);
      uint32_t w;
      while ((w = word.load(std::memory_order_acquire)) != 2) {
        futexWait(&word, w);
      }
      word.store(0, std::memory_order_relaxed);
    }
  }
  floors_s[{name, numCpus}] = m.stop(1);
  stop = true;
  if (kind == PingPong::Udp) {
    send(fds[0], "q", 1, 0);
  } else if (kind == PingPong::Eventfd) {
    uint64_t v = 1;
    (void)write(toEcho, &v, sizeof(v));
  } else {
    word.store(3);
    futexWake(&word);
  }
  echo.join();
  for (int fd : {fds[0], fds[1], toEcho, toMain}) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

/* ---- floor: the plain-C command queue ---- */

std::atomic<uint64_t> executed_s{0};

void plainCall(void *)
{
  executed_s.fetch_add(1, std::memory_order_relaxed);
}

void BM_PlainCPost(benchmark::State &state)
{
  int numCpus = (int)state.range(0);
  cpu_set_t consumerCpu = cpuOf(numCpus, 1);
  plain_cmd_queue_t *q = plain_cmd_queue_create(&consumerCpu);
  PinSelf pin(cpuOf(numCpus, 0));
  Measure m(state);
  m.start();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i++) {
      plain_cmd_queue_post(q, plainCall, nullptr, 0);
    }
    plain_cmd_queue_post(q, plainCall, nullptr, 1);
  }
  floors_s[{"plain", numCpus}] = m.stop(kBatch);
  state.counters["record_bytes"] = plain_cmd_queue_record_size();
  plain_cmd_queue_destroy(q);
}

/* ---- commands ---- */

korClient_returnCode_t countCall(void *)
{
  executed_s.fetch_add(1, std::memory_order_relaxed);
  return KORCLIENT_OK;
}

void noTimer(korClient_opaqueContext_pt, void *)
{
}

/* One library for the whole run, and one context with its own thread per CPU layout (0: not
 * pinned). */
korClient_opaqueContext_pt contextFor(int numCpus)
{
  static std::once_flag once;
  static std::mutex m;
  static std::map<int, korClient_opaqueContext_pt> contexts;
  std::call_once(once, [] {
    korClient_initialize(KORCLIENT_LOG_ERROR, nullptr);
    atexit([] { korClient_cleanup(); });
  });
  std::lock_guard<std::mutex> g(m);
  korClient_opaqueContext_pt &h = contexts[numCpus];
  if (h == nullptr) {
    std::string cpu = cpuListOf(cpuOf(numCpus, 1));
    const char *props[] = {
      "CONTEXT_CREATE_THREAD", "1", "CONTEXT_THREAD_AFFINITY_CPU_LIST", cpu.c_str(), nullptr, nullptr};
    if (numCpus == 0) {
      props[2] = nullptr;
    }
    korClient_context_createFuncInfo_t info = KORCLIENT_CONTEXT_CREATEFUNC_INITIALIZER;
    korClient_context_create(props, &h, &info, sizeof(info));
  }
  return h;
}

korClient_returnCode_t post(korClient_opaqueContext_pt h, bool confirmed)
{
  return _korClient_postGenericFuncCmd(_korClient_context_fromHandle(h), nullptr, countCall,
                                       confirmed ? _KORCLIENT_CMD_CONFIRMED : 0, "bench");
}

/* batch 0: confirmed round trips; otherwise batches of unconfirmed posts, each closed by a
 * confirmed post that returns once everything this thread posted has run. */
void runCommands(benchmark::State &state, korClient_opaqueContext_pt h, int batch)
{
  for (auto _ : state) {
    for (int i = 0; i < batch; i++) {
      post(h, false);
    }
    if (post(h, true) != KORCLIENT_OK) {
      state.SkipWithError("command failed");
      break;
    }
  }
}

void BM_Commands(benchmark::State &state, int batch)
{
  int numCpus = (int)state.range(0);
  korClient_opaqueContext_pt h = contextFor(numCpus);
  PinSelf pin(cpuOf(numCpus, 0));
  Measure m(state);
  m.start();
  runCommands(state, h, batch);
  double ns = m.stop(batch == 0 ? 1 : batch);
  if (batch == 0) {
    reportRatios(state, ns, numCpus, {"udp", "eventfd", "futex"});
  } else {
    reportRatios(state, ns, numCpus, {"plain"});
    state.counters["record_bytes"] = sizeof(_korClient_eventProcCmdGenericFunc_t);
  }
}

/* The unconfirmed post beside the plain-C post on the same CPUs, in rounds that alternate the
 * two (which of them goes first alternates too), so that what the machine does meanwhile falls
 * on both alike: the ratio is the median of the rounds' ratios, and the two times are medians
 * of their rounds. On two CPUs the figure of a single run wanders, as both designs spend their
 * time in the hand-off of the mutex and of the wake-up between the CPUs. */
void BM_PostInterleaved(benchmark::State &state)
{
  constexpr int kRounds = 15;
  constexpr int kBatchesPerRound = 40;
  int numCpus = (int)state.range(0);
  cpu_set_t consumerCpu = cpuOf(numCpus, 1);
  plain_cmd_queue_t *q = plain_cmd_queue_create(&consumerCpu);
  korClient_opaqueContext_pt h = contextFor(numCpus);
  PinSelf pin(cpuOf(numCpus, 0));
  auto timeBatches = [&](bool plain) {
    auto t0 = std::chrono::steady_clock::now();
    for (int b = 0; b < kBatchesPerRound; b++) {
      for (int i = 0; i < kBatch; i++) {
        if (plain) {
          plain_cmd_queue_post(q, plainCall, nullptr, 0);
        } else {
          post(h, false);
        }
      }
      if (plain) {
        plain_cmd_queue_post(q, plainCall, nullptr, 1);
      } else {
        post(h, true);
      }
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
           (kBatchesPerRound * (double)kBatch);
  };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> plainNs, oursNs, ratio;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; r++) {
      double p, o;
      if (r % 2 == 0) {
        p = timeBatches(true);
        o = timeBatches(false);
      } else {
        o = timeBatches(false);
        p = timeBatches(true);
      }
      plainNs.push_back(p);
      oursNs.push_back(o);
      ratio.push_back(o / p);
    }
  }
  state.counters["plain_ns_per_op"] = median(plainNs);
  state.counters["ns_per_op"] = median(oursNs);
  state.counters["vs_plain"] = median(ratio);
  state.counters["vs_plain_min"] = *std::min_element(ratio.begin(), ratio.end());
  state.counters["vs_plain_max"] = *std::max_element(ratio.begin(), ratio.end());
  plain_cmd_queue_destroy(q);
}

/* Many posting threads, not pinned. */
void BM_CommandsFromThreads(benchmark::State &state, int batch)
{
  runCommands(state, contextFor(0), batch);
  state.SetItemsProcessed(state.iterations() * (batch == 0 ? 1 : batch));
}

void BM_TimerStartStop(benchmark::State &state)
{
  korClient_opaqueContext_pt h = contextFor(0);
  korClient_context_timerId_t id;
  for (auto _ : state) {
    korClient_context_startTimer(h, KORCLIENT_CONTEXT_TIMER_ONE_SHOT, 60000, noTimer, nullptr, &id);
    korClient_context_stopTimer(h, &id);
  }
  state.SetItemsProcessed(state.iterations());
}

/* With KOR_BENCH_ITERATIONS set, every row runs exactly that many iterations: counting the
 * system calls of a run (perf stat -e raw_syscalls:sys_enter) then gives them per operation. */
void fixedIterations(benchmark::internal::Benchmark *b)
{
  if (const char *n_p = getenv("KOR_BENCH_ITERATIONS")) {
    b->Iterations(atoll(n_p));
  }
}

/* Floors first: the command rows read them. */
BENCHMARK_CAPTURE(BM_PingPong, udp, PingPong::Udp, "udp")->Arg(1)->Arg(2)->UseRealTime()->Apply(fixedIterations);
BENCHMARK_CAPTURE(BM_PingPong, eventfd, PingPong::Eventfd, "eventfd")
  ->Arg(1)
  ->Arg(2)
  ->UseRealTime()
  ->Apply(fixedIterations);
BENCHMARK_CAPTURE(BM_PingPong, futex, PingPong::Futex, "futex")->Arg(1)->Arg(2)->UseRealTime()->Apply(fixedIterations);
BENCHMARK(BM_PlainCPost)->Arg(1)->Arg(2)->UseRealTime()->Apply(fixedIterations);
BENCHMARK_CAPTURE(BM_Commands, confirmed_round_trip, 0)->Arg(1)->Arg(2)->UseRealTime()->Apply(fixedIterations);
BENCHMARK_CAPTURE(BM_Commands, unconfirmed_post, kBatch)->Arg(1)->Arg(2)->UseRealTime()->Apply(fixedIterations);
BENCHMARK(BM_PostInterleaved)->Arg(1)->Arg(2)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_CommandsFromThreads, confirmed_round_trip, 0)->Threads(8)->UseRealTime()->Apply(fixedIterations);
BENCHMARK_CAPTURE(BM_CommandsFromThreads, unconfirmed_post, kBatch)->Threads(8)->UseRealTime()->Apply(fixedIterations);
BENCHMARK(BM_TimerStartStop)->Apply(fixedIterations);

} // namespace
