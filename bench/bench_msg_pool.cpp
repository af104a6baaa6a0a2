/*
 * The message pool against the allocators an application would otherwise use.
 *
 * One unit of work: a message with a 1 KiB attachment and a topic is made and freed.
 *   Pool/Api      korClient_msg_alloc, setBinaryAttachment (copy), setDestination (copy), free:
 *                 what an application calls, handle table included
 *   Pool/Records  the same on records without handles (what the library's own paths do)
 *   Glibc         calloc of a record of the same size, malloc of the 1 KiB copy and of the
 *                 topic copy, then free of all three
 *   Mimalloc      the same with mi_calloc, mi_malloc and mi_free
 * Each runs on 1 and 8 threads in steady state (the pool and the allocators warm).
 *
 * mimalloc's shared library also exports malloc; it is opened with dlopen (RTLD_LOCAL) so that
 * it does not replace the malloc that glibc and the library use.
 */
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <string>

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

void Pool_Api(benchmark::State &state)
{
  korClient_destination_t dest = {KORCLIENT_TOPIC_DESTINATION, kTopic};
  for (auto _ : state) {
    korClient_opaqueMsg_pt m = nullptr;
    korClient_msg_alloc(&m);
    korClient_msg_setBinaryAttachment(m, kPayload.data(), (korClient_uint32_t)kPayload.size());
    korClient_msg_setDestination(m, &dest, sizeof(dest));
    benchmark::DoNotOptimize(m);
    korClient_msg_free(&m);
  }
  state.SetItemsProcessed(state.iterations());
}

void Pool_Records(benchmark::State &state)
{
  const uint32_t topicLen = (uint32_t)strlen(kTopic);
  for (auto _ : state) {
    _korClient_msg_pt m = nullptr;
    _korClient_msg_alloc(&m);
    _korClient_msg_setBufinfo(m, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART, kPayload.data(), (uint32_t)kPayload.size(),
                              0);
    _korClient_msg_setBufinfo(m, KORCLIENT_BUFINFO_TOPIC_PART, kTopic, topicLen + 1, 0);
    benchmark::DoNotOptimize(m);
    _korClient_msg_free(m);
  }
  state.SetItemsProcessed(state.iterations());
}

template <void *(*Alloc)(size_t), void *(*Calloc)(size_t, size_t), void (*Free)(void *)>
void heapWork(benchmark::State &state)
{
  const size_t topicLen = strlen(kTopic);
  for (auto _ : state) {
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
  state.SetItemsProcessed(state.iterations());
}

void *glibcMalloc(size_t n)
{
  return malloc(n);
}
void *glibcCalloc(size_t n, size_t size)
{
  return calloc(n, size);
}
void *miCallocCall(size_t n, size_t size)
{
  return g_miCalloc(n, size);
}
void glibcFree(void *p)
{
  free(p);
}
void *miMallocCall(size_t n)
{
  return g_miMalloc(n);
}
void miFreeCall(void *p)
{
  g_miFree(p);
}

void Glibc(benchmark::State &state)
{
  heapWork<glibcMalloc, glibcCalloc, glibcFree>(state);
}
void Mimalloc(benchmark::State &state)
{
  if (g_miMalloc == nullptr || g_miCalloc == nullptr || g_miFree == nullptr) {
    state.SkipWithError("libmimalloc.so.2 not found");
    return;
  }
  heapWork<miMallocCall, miCallocCall, miFreeCall>(state);
}

BENCHMARK(Pool_Api)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Pool_Records)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Glibc)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Mimalloc)->Threads(1)->Threads(8)->UseRealTime();

} // namespace
