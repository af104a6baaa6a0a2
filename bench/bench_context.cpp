/*
 * Context benchmarks: the round trip of a confirmed command posted from another thread to a
 * context's own thread, unconfirmed commands per second from 1 and 8 posting threads, and a
 * timer start plus stop.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "_korClientContext.h"
#include "_korClientOS.h"
#include "korclient/korClient.h"

namespace {

korClient_opaqueContext_pt context_s = nullptr;
std::atomic<uint64_t> executed_s{0};

korClient_returnCode_t countCall(void *)
{
  executed_s.fetch_add(1, std::memory_order_relaxed);
  return KORCLIENT_OK;
}

void noTimer(korClient_opaqueContext_pt, void *)
{
}

/* One library and one context with its own thread for the whole run. */
void setUp()
{
  static std::once_flag once;
  std::call_once(once, [] {
    korClient_initialize(KORCLIENT_LOG_ERROR, nullptr);
    const char *props[] = {"CONTEXT_CREATE_THREAD", "1", nullptr, nullptr};
    korClient_context_createFuncInfo_t info = KORCLIENT_CONTEXT_CREATEFUNC_INITIALIZER;
    korClient_context_create(props, &context_s, &info, sizeof(info));
    atexit([] { korClient_cleanup(); });
  });
}

korClient_returnCode_t post(bool confirmed)
{
  _korClient_eventProcCommands_t cmd;
  memset((void *)&cmd, 0, sizeof(cmd));
  cmd.u.genericFunc.common.opcode = _KORCLIENT_EVENTPROC_GENERIC_FUNC;
  cmd.u.genericFunc.common.confirmed = confirmed;
  cmd.u.genericFunc.genericFunc_p = countCall;
  return _korClient_sendInterThreadCmd(_korClient_context_fromHandle(context_s), &cmd, sizeof(cmd.u.genericFunc), false,
                                       "bench");
}

void BM_ConfirmedCommandRoundTrip(benchmark::State &state)
{
  setUp();
  for (auto _ : state) {
    if (post(true) != KORCLIENT_OK) {
      state.SkipWithError("command failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_UnconfirmedCommands(benchmark::State &state)
{
  setUp();
  for (auto _ : state) {
    post(false);
  }
  /* a thread's last command is confirmed: its time includes running everything it posted */
  post(true);
  state.SetItemsProcessed(state.iterations());
}

void BM_TimerStartStop(benchmark::State &state)
{
  setUp();
  korClient_context_timerId_t id;
  for (auto _ : state) {
    korClient_context_startTimer(context_s, KORCLIENT_CONTEXT_TIMER_ONE_SHOT, 60000, noTimer, nullptr, &id);
    korClient_context_stopTimer(context_s, &id);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ConfirmedCommandRoundTrip)->UseRealTime();
BENCHMARK(BM_ConfirmedCommandRoundTrip)->Threads(8)->UseRealTime();
BENCHMARK(BM_UnconfirmedCommands)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_TimerStartStop);

} // namespace
