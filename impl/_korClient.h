/*
 * _korClient.h: the fast paths of the handle table (korClient.cpp), inlined where handles are
 * allocated and released at a high rate (messages). A thread whose cache holds enough free
 * entries takes one from its front or gives one to its back without a call; everything else
 * (no cache yet, a cache that must take from or give to the shared free queue, an entry found
 * in use) goes to the exported calls, which do the same with every check and log line. The
 * callers test the DEBUG level once per public call and take these paths only with it off.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_H
#define _KORCLIENT_H

#include <stdint.h>

#include "_korClientCommonTypes.h"
#include "_korClientOS.h"

/* The calling thread's handle cache; NULL until its first handle call after start-up, and for
 * a thread without one. initial-exec: read without a call. */
extern __thread _korClient_safePtrCache_t *_korClient_safePtr_myCache
  __attribute__((tls_model("initial-exec"), visibility("hidden")));

/* A thread's cache takes entries from the shared free queue (growing the table when it is
 * empty) while it holds fewer than this many, so that a slot it releases is handed out again
 * only after about a page's worth of others: 63 reuses of a slot, and with them a generation's
 * wrap, take more than 250,000 allocations. A cache that holds more than this and two batches
 * gives its oldest batch back to the shared queue. */
#define _KORCLIENT_SAFEPTR_REUSE_DISTANCE (_KORCLIENT_SAFEPTR_PAGE_ENTRIES - _KORCLIENT_SAFEPTR_BATCH)
#define _KORCLIENT_SAFEPTR_CACHE_HIGH (_KORCLIENT_SAFEPTR_REUSE_DISTANCE + 2 * _KORCLIENT_SAFEPTR_BATCH)

/* How far ahead of its turn an entry to hand out is fetched into the processor's cache. */
#define _KORCLIENT_SAFEPTR_PREFETCH_AHEAD 16u

/* The handle of a slot whose generation 63 is released: generation 1 again. Out of line, as it
 * happens once in 63 releases. */
__attribute__((cold, noinline)) static inline uintptr_t _korClient_safePtr_firstGeneration(uintptr_t handle)
{
  return (handle & ~(uintptr_t)_KORCLIENT_SAFEPTR_GEN_MASK) | _KORCLIENT_SAFEPTR_GEN_ONE;
}

/* The value the slot's next handle takes: the generation runs 1 to 63, then starts at 1 again. */
static inline uintptr_t _korClient_safePtr_nextValue(uintptr_t handle)
{
  /* generation 63 (its bits all set) is exactly a low word at or above the mask: one compare */
  if (__builtin_expect((uint32_t)handle >= _KORCLIENT_SAFEPTR_GEN_MASK, 0)) {
    return _korClient_safePtr_firstGeneration(handle);
  }
  return handle + _KORCLIENT_SAFEPTR_GEN_ONE;
}

/* Fetches a line this thread is about to write. */
static inline void _korClient_safePtr_prefetchForWrite(const void *p_p)
{
#if defined(__x86_64__) || defined(__i386__)
  __asm__ volatile("prefetchw %0" : : "m"(*(const char *)p_p));
#else
  __builtin_prefetch(p_p, 1);
#endif
}

/* Changes the thread's count of handles in use (its only writer). On x86 one add instruction:
 * readers on other threads (relaxed loads) see the old or the new value. */
static inline void _korClient_safePtr_countInUse(_korClient_safePtrCache_t *c_p, uint32_t delta)
{
#if defined(__x86_64__) || defined(__i386__)
  static_assert(sizeof(c_p->numAllocated) == sizeof(uint32_t), "the count is its value");
  __asm__("addl %1, %0" : "+m"(*reinterpret_cast<uint32_t *>(&c_p->numAllocated)) : "ir"(delta) : "cc");
#else
  c_p->numAllocated.store(c_p->numAllocated.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
#endif
}

/* _korClient_safePtr_alloc of a handle for actualPtr (not NULL) of a type other than
 * _UNUSED_PTR_TYPE, for a caller that has found DEBUG logging off. */
static inline void *_korClient_safePtr_allocFast(void *actualPtr, _korClient_ptrType_t ptrType)
{
  _korClient_safePtrCache_t *c_p = _korClient_safePtr_myCache;
  if (__builtin_expect(c_p == NULL || c_p->ringCount <= _KORCLIENT_SAFEPTR_PREFETCH_AHEAD, 0)) {
    return _korClient_safePtr_alloc(actualPtr, ptrType);
  }
  const uint32_t mask = c_p->ringCap - 1;
  const uint32_t head = c_p->ringHead;
  _korClient_pointerInfo_pt e_p = c_p->ring_a[head];
  if (__builtin_expect(__atomic_load_n(&e_p->ptrType, __ATOMIC_ACQUIRE) != _UNUSED_PTR_TYPE, 0)) {
    return _korClient_safePtr_alloc(actualPtr, ptrType); /* takes that entry and reports it */
  }
  _korClient_safePtr_prefetchForWrite(c_p->ring_a[(head + 1 + _KORCLIENT_SAFEPTR_PREFETCH_AHEAD) & mask]);
  c_p->ringHead = (head + 1) & mask;
  c_p->ringCount--;
  _korClient_safePtr_countInUse(c_p, 1);
  __atomic_store_n(&e_p->actualPtr, actualPtr, __ATOMIC_RELAXED);
  __atomic_store_n(&e_p->ptrType, ptrType, __ATOMIC_RELEASE);
  uintptr_t h = __atomic_load_n(&e_p->u.ptrInfo, __ATOMIC_RELAXED);
  if (h == 0) __builtin_unreachable(); /* a slot's value always carries a generation */
  return (void *)h;
}

/* _korClient_safePtr_freeOwned of a handle the caller has just resolved to e_p (with
 * _korClient_safePtr_entry) on this thread, having found DEBUG logging off. */
static inline void _korClient_safePtr_freeOwnedFast(void *opaquePtr, _korClient_pointerInfo_pt e_p)
{
  _korClient_safePtrCache_t *c_p = _korClient_safePtr_myCache;
  if (__builtin_expect(c_p == NULL, 0)) {
    _korClient_safePtr_freeOwned(opaquePtr);
    return;
  }
  const uint32_t count = c_p->ringCount;
  const uint32_t cap = c_p->ringCap;
  if (__builtin_expect(
        count < _KORCLIENT_SAFEPTR_REUSE_DISTANCE || count >= _KORCLIENT_SAFEPTR_CACHE_HIGH || count >= cap, 0)) {
    _korClient_safePtr_freeOwned(opaquePtr);
    return;
  }
  _korClient_pointerInfo_pt *slot_p = &c_p->ring_a[(c_p->ringHead + count) & (cap - 1)];
  c_p->ringCount = count + 1;
  _korClient_safePtr_countInUse(c_p, (uint32_t)-1);
  *slot_p = e_p;
  /* from this store on the old handle no longer resolves */
  __atomic_store_n(&e_p->u.ptrInfo, _korClient_safePtr_nextValue((uintptr_t)opaquePtr), __ATOMIC_RELEASE);
  __atomic_store_n(&e_p->ptrType, _UNUSED_PTR_TYPE, __ATOMIC_RELEASE);
}

#endif /* _KORCLIENT_H */
