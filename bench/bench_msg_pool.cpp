/*
 * The message pool against the allocators an application would otherwise use.
 *
 * One unit of work: a message with a 1 KiB attachment and a topic is made and freed.
 *   Pool/Api      korClient_msg_alloc, setBinaryAttachment (copy), setDestination (copy), free:
 *                 what an application calls, handle table included
 *   Pool/Records  the same on records without handles (what the library's own paths do)
 *   Glibc         calloc of a record of the same size, malloc of the 1 KiB copy and of the
 *                 topic copy (with its NUL), then free of all three
 *   Mimalloc      the same with mi_calloc, mi_malloc and mi_free
 * Each runs on 1 and 8 threads in steady state (the pool and the allocators warm).
 *
 *   Pool_ApiInterleaved/N  Pool/Api and Mimalloc on the same N threads in alternating rounds:
 *                 the median of the rounds' CPU-time ratios and its range (vs_mimalloc*), the
 *                 figure to quote, as the machine's slow spells fall on both alike
 *
 * After the runs the ratio of each pool variant to each allocator is printed, for CPU time per
 * unit (what one thread spends on it) and for real time per unit (the throughput of all
 * threads together). With --benchmark_repetitions the medians are compared; on a busy machine
 * add --benchmark_enable_random_interleaving=true, so that a slow spell spreads over all the
 * variants rather than landing on one.
 *
 * Each unit is one function that is never inlined, so that an instruction count is exact:
 *   valgrind --tool=callgrind --toggle-collect='*apiUnit*' bench_msg_pool \
 *     --benchmark_filter='Pool_Api/real_time/threads:1$' --benchmark_min_time=0.05
 * gives the unit's instructions as the inclusive cost of apiUnit divided by its calls
 * (recordsUnit, glibcUnit and mimallocUnit likewise).
 *
 * mimalloc's shared library also exports malloc; it is opened with dlopen (RTLD_LOCAL) so that
 * it does not replace the malloc that glibc and the library use.
 */
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "_korClientMsg.h"
#include "korclient/korClient.h"
#include "korclient/korClientMsg.h"

namespace {

const std::string kPayload(1024, 'p');
const char *const kTopic = "bench/orders/eu/new";

typedef void *(*miMalloc_t)(size_t);
typedef void *(*miCalloc_t)(size_t, size_t);
typedef void (*miFree_t)(void *);
miMalloc_t g_miMalloc = nullptr;
miCalloc_t g_miCalloc = nullptr;
miFree_t g_miFree = nullptr;

struct Setup {
  Setup()
  {
    korClient_initialize(KORCLIENT_LOG_WARNING, nullptr);
    void *h = dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_LOCAL);
    if (h != nullptr) {
      g_miMalloc = (miMalloc_t)dlsym(h, "mi_malloc");
      g_miCalloc = (miCalloc_t)dlsym(h, "mi_calloc");
      g_miFree = (miFree_t)dlsym(h, "mi_free");
    }
  }
};
Setup g_setup;

/* ---- the units ---- */

__attribute__((noinline)) void apiUnit()
{
  korClient_destination_t dest = {KORCLIENT_TOPIC_DESTINATION, kTopic};
  korClient_opaqueMsg_pt m = nullptr;
  korClient_msg_alloc(&m);
  korClient_msg_setBinaryAttachment(m, kPayload.data(), (korClient_uint32_t)kPayload.size());
  korClient_msg_setDestination(m, &dest, sizeof(dest));
  benchmark::DoNotOptimize(m);
  korClient_msg_free(&m);
}

__attribute__((noinline)) void recordsUnit()
{
  const uint32_t topicLen = (uint32_t)strlen(kTopic);
  _korClient_msg_pt m = nullptr;
  _korClient_msg_alloc(&m);
  _korClient_msg_setBufinfo(m, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART, kPayload.data(), (uint32_t)kPayload.size(), 0);
  _korClient_msg_setBufinfo(m, KORCLIENT_BUFINFO_TOPIC_PART, kTopic, topicLen + 1, 0);
  benchmark::DoNotOptimize(m);
  _korClient_msg_free(m);
}

template <void *(*Alloc)(size_t), void *(*Calloc)(size_t, size_t), void (*Free)(void *)>
inline void heapUnit()
{
  const size_t topicLen = strlen(kTopic);
  _korClient_msg_t *m = (_korClient_msg_t *)Calloc(1, sizeof(_korClient_msg_t));
  void *a = Alloc(kPayload.size());
  memcpy(a, kPayload.data(), kPayload.size());
  m->bufInfo_a[0].buf_p = a;
  char *t = (char *)Alloc(topicLen + 1);
  memcpy(t, kTopic, topicLen + 1);
  m->bufInfo_a[1].buf_p = t;
  benchmark::DoNotOptimize(m);
  Free(t);
  Free(a);
  Free(m);
}

void *glibcMalloc(size_t n)
{
  return malloc(n);
}
void *glibcCalloc(size_t n, size_t size)
{
  return calloc(n, size);
}
void glibcFree(void *p)
{
  free(p);
}
void *miMallocCall(size_t n)
{
  return g_miMalloc(n);
}
void *miCallocCall(size_t n, size_t size)
{
  return g_miCalloc(n, size);
}
void miFreeCall(void *p)
{
  g_miFree(p);
}

__attribute__((noinline)) void glibcUnit()
{
  heapUnit<glibcMalloc, glibcCalloc, glibcFree>();
}
__attribute__((noinline)) void mimallocUnit()
{
  heapUnit<miMallocCall, miCallocCall, miFreeCall>();
}

/* ---- the benchmarks ---- */

/* Units run by each benchmark over the whole process, printed at the end: the divisor of an
 * instruction count. */
std::atomic<uint64_t> g_apiUnits, g_recordsUnits, g_glibcUnits, g_mimallocUnits;

template <void (*Unit)(), std::atomic<uint64_t> &Count>
void runUnit(benchmark::State &state)
{
  for (auto _ : state) Unit();
  state.SetItemsProcessed(state.iterations());
  Count += (uint64_t)state.iterations();
}

void Pool_Api(benchmark::State &state)
{
  runUnit<apiUnit, g_apiUnits>(state);
}
void Pool_Records(benchmark::State &state)
{
  runUnit<recordsUnit, g_recordsUnits>(state);
}
void Glibc(benchmark::State &state)
{
  runUnit<glibcUnit, g_glibcUnits>(state);
}
void Mimalloc(benchmark::State &state)
{
  if (g_miMalloc == nullptr || g_miCalloc == nullptr || g_miFree == nullptr) {
    state.SkipWithError("libmimalloc.so.2 not found");
    return;
  }
  runUnit<mimallocUnit, g_mimallocUnits>(state);
}

/* The median of a set of figures (the mean of the middle two for an even count). */
double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

/* The public loop and mimalloc's on the same threads, in rounds that alternate the two (which
 * goes first alternates too): what the machine does meanwhile falls on both alike. A round
 * runs kUnitsPerRound units on each of the threads; its figure is the threads' summed CPU time
 * of the loop over that of mimalloc. The ratio is the median of the rounds, with its range. */
double threadCpuNs()
{
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

void Pool_ApiInterleaved(benchmark::State &state)
{
  if (g_miMalloc == nullptr || g_miCalloc == nullptr || g_miFree == nullptr) {
    state.SkipWithError("libmimalloc.so.2 not found");
    return;
  }
  constexpr int kRounds = 41;
  constexpr int kUnitsPerRound = 50000;
  const int numThreads = (int)state.range(0);
  /* each phase: [round][thread] CPU ns */
  std::vector<std::vector<double>> apiNs(kRounds, std::vector<double>(numThreads));
  std::vector<std::vector<double>> miNs(kRounds, std::vector<double>(numThreads));
  std::barrier sync(numThreads);
  auto worker = [&](int t) {
    auto phase = [&](bool api, int r) {
      sync.arrive_and_wait();
      double t0 = threadCpuNs();
      for (int i = 0; i < kUnitsPerRound; i++) api ? apiUnit() : mimallocUnit();
      (api ? apiNs : miNs)[r][t] = threadCpuNs() - t0;
    };
    for (int i = 0; i < kUnitsPerRound; i++) { /* warm both */
      apiUnit();
      mimallocUnit();
    }
    for (int r = 0; r < kRounds; r++) {
      phase(r % 2 == 0, r);
      phase(r % 2 != 0, r);
    }
  };
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 1; t < numThreads; t++) threads.emplace_back(worker, t);
    worker(0);
    for (std::thread &th : threads) th.join();
  }
  std::vector<double> ratio, api, mi;
  for (int r = 0; r < kRounds; r++) {
    double a = 0, m = 0;
    for (int t = 0; t < numThreads; t++) {
      a += apiNs[r][t];
      m += miNs[r][t];
    }
    ratio.push_back(a / m);
    api.push_back(a / ((double)numThreads * kUnitsPerRound));
    mi.push_back(m / ((double)numThreads * kUnitsPerRound));
  }
  state.counters["api_ns"] = median(api);
  state.counters["mimalloc_ns"] = median(mi);
  state.counters["vs_mimalloc"] = median(ratio);
  state.counters["vs_mimalloc_min"] = *std::min_element(ratio.begin(), ratio.end());
  state.counters["vs_mimalloc_max"] = *std::max_element(ratio.begin(), ratio.end());
  g_apiUnits += (uint64_t)numThreads * (kRounds + 1) * kUnitsPerRound;
  g_mimallocUnits += (uint64_t)numThreads * (kRounds + 1) * kUnitsPerRound;
}

BENCHMARK(Pool_Api)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Pool_Records)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Glibc)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Mimalloc)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Pool_ApiInterleaved)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime();

/* ---- the ratios ---- */

/* Keeps every run's times per (benchmark, threads) and prints the ratios at the end. */
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override
  {
    for (const Run &r : runs) {
      if (r.error_occurred) continue;
      /* the runs themselves, or their median where only aggregates are reported */
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      Times &t = times_[{r.run_name.function_name, r.threads}];
      (median ? t.medianCpu : t.cpu).push_back(r.GetAdjustedCPUTime());
      (median ? t.medianReal : t.real).push_back(r.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void printRatios()
  {
    const char *pools[] = {"Pool_Api", "Pool_Records"};
    const char *anchors[] = {"Glibc", "Mimalloc"};
    printf("\nratios (pool / allocator; median of the runs), CPU time and real time per unit:\n");
    for (int threads : {1, 8}) {
      for (const char *pool : pools) {
        for (const char *anchor : anchors) {
          auto p = times_.find({pool, threads});
          auto a = times_.find({anchor, threads});
          if (p == times_.end() || a == times_.end()) continue;
          printf("  %-13s / %-9s threads:%d  cpu %.2fx  real %.2fx\n", pool, anchor, threads,
                 p->second.cpuTime() / a->second.cpuTime(), p->second.realTime() / a->second.realTime());
        }
      }
    }
  }

private:
  struct Times {
    std::vector<double> cpu, real, medianCpu, medianReal;
    double cpuTime() const { return median(medianCpu.empty() ? cpu : medianCpu); }
    double realTime() const { return median(medianReal.empty() ? real : medianReal); }
  };
  std::map<std::pair<std::string, int>, Times> times_;
};

} // namespace

int main(int argc, char **argv)
{
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  printf("units run: apiUnit %llu, recordsUnit %llu, glibcUnit %llu, mimallocUnit %llu\n",
         (unsigned long long)g_apiUnits.load(), (unsigned long long)g_recordsUnits.load(),
         (unsigned long long)g_glibcUnits.load(), (unsigned long long)g_mimallocUnits.load());
  benchmark::Shutdown();
  return 0;
}
