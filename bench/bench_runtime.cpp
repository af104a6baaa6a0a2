/*
 * Runtime costs: handle resolution, handle allocation and release (1 and 8 threads; with the
 * generic release and with the release of a handle only its thread releases), a log call
 * whose level the filter drops, and one push/pop on a lock-free free list.
 */
#include <benchmark/benchmark.h>

#include "_korClientOS.h"

namespace {

/* The library runs for the whole benchmark process, with the SDK filter at NOTICE. */
struct Library {
  Library() { korClient_initialize(KORCLIENT_LOG_NOTICE, nullptr); }
  ~Library() { korClient_cleanup(); }
} library_s;

int object_s;

void BM_HandleResolve(benchmark::State &state)
{
  void *h = _korClient_safePtr_alloc(&object_s, _SESSION_PTR_TYPE);
  for (auto _ : state) {
    benchmark::DoNotOptimize(_korClient_safePtr_resolve(h, _SESSION_PTR_TYPE));
  }
  _korClient_safePtr_free(h);
}
BENCHMARK(BM_HandleResolve);

void BM_HandleAllocFree(benchmark::State &state)
{
  for (auto _ : state) {
    void *h = _korClient_safePtr_alloc(&object_s, _MSG_PTR_TYPE);
    benchmark::DoNotOptimize(h);
    _korClient_safePtr_free(h);
  }
}
BENCHMARK(BM_HandleAllocFree)->Threads(1)->Threads(8)->UseRealTime();

/* The same with the release of a handle that no other thread can be releasing (a message's). */
void BM_HandleAllocFreeOwned(benchmark::State &state)
{
  for (auto _ : state) {
    void *h = _korClient_safePtr_alloc(&object_s, _MSG_PTR_TYPE);
    benchmark::DoNotOptimize(h);
    _korClient_safePtr_freeOwned(h);
  }
}
BENCHMARK(BM_HandleAllocFreeOwned)->Threads(1)->Threads(8)->UseRealTime();

void BM_LogFilteredOut(benchmark::State &state)
{
  int n = 0;
  for (auto _ : state) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "dropped line %d %s", n++, "never formatted");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LogFilteredOut);

_korClient_lifoHead_t lifo_s;
_korClient_lifoEntry_t lifoEntries_s[64];

void BM_LifoPushPop(benchmark::State &state)
{
  if (state.thread_index() == 0) {
    _korClient_lifoInit(&lifo_s);
    for (auto &e : lifoEntries_s) {
      _korClient_lifoPush(&lifo_s, &e);
    }
  }
  for (auto _ : state) {
    _korClient_lifoEntry_pt e = _korClient_lifoPop(&lifo_s);
    if (e != nullptr) {
      _korClient_lifoPush(&lifo_s, e);
    }
  }
}
BENCHMARK(BM_LifoPushPop)->Threads(1)->Threads(8)->UseRealTime();

} // namespace
