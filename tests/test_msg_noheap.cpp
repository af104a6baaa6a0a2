/*
 * A steady flow of messages makes no heap call: after a warm-up, allocating a message, giving
 * it a 1 KiB attachment and a topic, duplicating and freeing it takes everything from the pool.
 * Heap calls are counted through the sanitizer's allocation hooks in a sanitized build, and by
 * interposing malloc and free in this executable otherwise.
 */
#include <gtest/gtest.h>

#include <stddef.h>

#include <atomic>
#include <string>

#include "msg_test_util.h"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_heapCalls{0};
inline void countHeapCall()
{
  if (g_counting.load(std::memory_order_relaxed)) g_heapCalls.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void *, size_t),
                                                         void (*freeHook)(const volatile void *));
namespace {
void mallocHook(const volatile void *, size_t)
{
  countHeapCall();
}
void freeHook(const volatile void *)
{
  countHeapCall();
}
bool installCounting()
{
  return __sanitizer_install_malloc_and_free_hooks(mallocHook, freeHook) != 0;
}
} // namespace
#else
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
void __libc_free(void *p);
void *malloc(size_t size)
{
  countHeapCall();
  return __libc_malloc(size);
}
void *calloc(size_t n, size_t size)
{
  countHeapCall();
  return __libc_calloc(n, size);
}
void *realloc(void *p, size_t size)
{
  countHeapCall();
  return __libc_realloc(p, size);
}
void free(void *p)
{
  if (p != nullptr) countHeapCall();
  __libc_free(p);
}
}
namespace {
bool installCounting()
{
  return true;
}
} // namespace
#endif

namespace {

bool oneMessage(const std::string &payload, korClient_destination_t *dest)
{
  korClient_opaqueMsg_pt m = nullptr, d = nullptr;
  bool ok = korClient_msg_alloc(&m) == KORCLIENT_OK &&
            korClient_msg_setBinaryAttachment(m, payload.data(), (korClient_uint32_t)payload.size()) == KORCLIENT_OK &&
            korClient_msg_setDestination(m, dest, sizeof(*dest)) == KORCLIENT_OK &&
            korClient_msg_setUserData(m, "u", 1) == KORCLIENT_OK && korClient_msg_dup(m, &d) == KORCLIENT_OK;
  if (m != nullptr) korClient_msg_free(&m);
  if (d != nullptr) korClient_msg_free(&d);
  return ok;
}

TEST(MsgNoHeap, SteadyStateMessageLoopMakesNoHeapCall)
{
  ASSERT_TRUE(installCounting());
  LibraryScope lib;
  ASSERT_EQ(KORCLIENT_OK, lib.rc());
  std::string payload(1024, 'p');
  korClient_destination_t dest = {KORCLIENT_TOPIC_DESTINATION, "steady/state/topic"};
  for (int i = 0; i < 100; i++) ASSERT_TRUE(oneMessage(payload, &dest)); // warm-up

  g_heapCalls = 0;
  g_counting = true;
  bool ok = true;
  for (int i = 0; i < 20000 && ok; i++) ok = oneMessage(payload, &dest);
  g_counting = false;
  EXPECT_TRUE(ok);
  EXPECT_EQ(0, g_heapCalls.load());

  // the counter itself works: a block of an exact size comes from the heap
  g_counting = true;
  korClient_opaqueDatablock_pt db = nullptr;
  korClient_datablock_alloc(&db, 2000000);
  korClient_datablock_free(&db);
  g_counting = false;
  EXPECT_EQ(2, g_heapCalls.load());
}

} // namespace
