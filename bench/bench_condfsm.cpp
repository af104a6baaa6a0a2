/*
 * Costs of the blocking event queue (an event in and out on one thread; a hand-over to a
 * blocked consumer thread) and of the state-machine engine (an internal transition, a
 * transition across two levels).
 */
#include <benchmark/benchmark.h>

#include <string.h>

#include <atomic>
#include <thread>

#include "_korClientFsm.h"
#include "_korClientQueue.h"

namespace {

struct Library {
  Library() { korClient_initialize(KORCLIENT_LOG_ERROR, nullptr); }
  ~Library() { korClient_cleanup(); }
};

void BM_QueueEnqueueDequeue(benchmark::State &state)
{
  Library lib;
  _korClient_queue_pt queue_p = nullptr;
  _korClient_queue_create(&queue_p);
  _korClient_event_t in, out;
  memset((void *)&in, 0, sizeof(in));
  for (auto _ : state) {
    _korClient_queue_enqueue(queue_p, &in);
    _korClient_queue_dequeue(queue_p, &out, 0);
    benchmark::DoNotOptimize(out);
  }
  _korClient_queue_destroy(&queue_p);
}
BENCHMARK(BM_QueueEnqueueDequeue);

/* One event to a consumer blocked in dequeue, and its answer back on a second queue. */
void BM_QueueHandOverToBlockedThread(benchmark::State &state)
{
  Library lib;
  _korClient_queue_pt to_p = nullptr, back_p = nullptr;
  _korClient_queue_create(&to_p);
  _korClient_queue_create(&back_p);
  std::thread echo([&] {
    _korClient_event_t e;
    while (_korClient_queue_dequeue(to_p, &e, -1) == KORCLIENT_OK && e.opcode != _KORCLIENT_QUEUE_EVENT_SHUTDOWN) {
      _korClient_queue_enqueue(back_p, &e);
    }
  });
  _korClient_event_t e, r;
  memset((void *)&e, 0, sizeof(e));
  for (auto _ : state) {
    _korClient_queue_enqueue(to_p, &e);
    _korClient_queue_dequeue(back_p, &r, -1);
  }
  e.opcode = _KORCLIENT_QUEUE_EVENT_SHUTDOWN;
  _korClient_queue_enqueue(to_p, &e);
  echo.join();
  _korClient_queue_destroy(&to_p);
  _korClient_queue_destroy(&back_p);
}
BENCHMARK(BM_QueueHandOverToBlockedThread)->UseRealTime();

/* A machine with a composite state P{A} and a sibling C: PING is internal to A, SWAP moves
 * A -> C -> A (exit and enter routines on two levels). */
enum { PING, SWAP, NUM_EVENTS };
const char *const eventNames[NUM_EVENTS] = {"PING", "SWAP"};
extern const _korClient_fsmEntry_t G, P, A, C;
int counter;
int count(_korClient_fsm_pt, int, void *)
{
  return ++counter;
}
const _korClient_fsmReaction_t toP = {nullptr, &P};
const _korClient_fsmReaction_t toA = {nullptr, &A};
const _korClient_fsmReaction_t toC = {count, &C};
const _korClient_fsmReaction_t ping = {count, nullptr};
const _korClient_fsmReaction_t *start(_korClient_fsm_pt, int, void *)
{
  return &toP;
}
const _korClient_fsmReaction_t *initialA(_korClient_fsm_pt, int, void *)
{
  return &toA;
}
const _korClient_fsmReaction_t *handleA(_korClient_fsm_pt, int event, void *)
{
  return event == PING ? &ping : event == SWAP ? &toC : nullptr;
}
const _korClient_fsmReaction_t *handleC(_korClient_fsm_pt, int event, void *)
{
  return event == SWAP ? &toP : nullptr;
}
const _korClient_fsmEntry_t G = {"BenchFsm", KORCLIENT_GRAPH, {.graph = {NUM_EVENTS, eventNames, start}}, nullptr};
const _korClient_fsmEntry_t P = {"P", KORCLIENT_STATE, {.state = {count, count, nullptr, initialA}}, &G};
const _korClient_fsmEntry_t A = {"A", KORCLIENT_STATE, {.state = {count, count, handleA, nullptr}}, &P};
const _korClient_fsmEntry_t C = {"C", KORCLIENT_STATE, {.state = {count, count, handleC, nullptr}}, &G};

void runFsm(benchmark::State &state, int event)
{
  Library lib;
  _korClient_fsm_pt fsm_p = nullptr;
  _korClient_fsm_init(&G, nullptr, _KORCLIENT_CONDITION_FLOW_FSM_STATE_UPDATE, nullptr, &fsm_p);
  _korClient_fsm_start(fsm_p, nullptr);
  for (auto _ : state) {
    _korClient_fsm_handleEvent(fsm_p, event, nullptr);
  }
  benchmark::DoNotOptimize(counter);
  _korClient_fsm_destroy(fsm_p);
}
void BM_FsmInternalTransition(benchmark::State &state)
{
  runFsm(state, PING);
}
void BM_FsmTransitionAcrossLevels(benchmark::State &state)
{
  runFsm(state, SWAP);
}
BENCHMARK(BM_FsmInternalTransition);
BENCHMARK(BM_FsmTransitionAcrossLevels);

} /* namespace */
