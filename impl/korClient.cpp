/*
 * korClient.cpp: library start-up and cleanup (reference counted), the "GLOBAL_" properties,
 * the process-wide handle table, and random UUIDs.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "_korClient.h"
#include "_korClientCacheSession.h"
#include "_korClientContext.h"
#include "_korClientLog.h"
#include "_korClientMsg.h"
#include "_korClientOS.h"
#include "_korClientProps.h"
#include "_korClientPubFlow.h"
#include "_korClientSession.h"
#include "korclient/korCache.h"

extern "C" {
_korClient_globalInfo_t _korClient_globalInfo_g;
}

__thread _korClient_safePtrCache_t *_korClient_safePtr_myCache = nullptr;

namespace {

/* The page every directory slot without a page points at: all zero, so it matches no handle. */
_korClient_pointerInfo_t _static_safePtr[_KORCLIENT_SAFEPTR_PAGE_ENTRIES];

threadSafeSingleCallerInfo_t initCleanupMutexInfo_s;

constexpr size_t KEYLOG_PATH_SIZE = sizeof(((_korClient_ssl_global_t *)nullptr)->sslKeylogFile_a);

inline _korClient_pointerInfo_pt pageAt(uint32_t index)
{
  return __atomic_load_n(&_korClient_globalInfo_g.safePtrs[index], __ATOMIC_ACQUIRE);
}

inline uintptr_t nextGeneration(uintptr_t handle)
{
  return _korClient_safePtr_nextValue(handle);
}

/* ---- the free queue ----
 *
 * Free entries wait in first-in first-out order: a released entry is handed out again only
 * after the entries that were free before it. With a 6-bit generation a handle's value comes
 * back only after its slot has been reused 63 times, and each of those reuses waits for the
 * free part of the table to be handed out first; a stale handle does not come back to life
 * after 63 quick allocate/release cycles.
 *
 * The queue is split into kQueues lanes, each a list of batches of entries under its own
 * mutex, so that threads moving batches at the same time seldom meet. A thread gives its
 * batches of released entries to the lanes in turn and takes batches from them in turn; a new
 * page's batches are spread over the lanes in the same way. Every lane is fed and drained at
 * the same pace, so an entry waits about as long as in one queue: until the free entries
 * queued before it, in all lanes, have been handed out. A mutex is taken once per batch of
 * allocations or releases and held only to link or unlink one batch. Batches are made when a
 * page is added or a lane has no spare one, recycled on the lane's spare list, and given back
 * at unload.
 */
} // namespace

struct _korClient_safePtrBatch {
  _korClient_listLink_t link;    /* in a lane, or on its spare list */
  _korClient_listLink_t allLink; /* every batch made, for the unload */
  uint32_t head;                 /* the entries before it were handed out */
  uint32_t count;
  _korClient_pointerInfo_pt e_a[_KORCLIENT_SAFEPTR_BATCH];
};

namespace {

typedef _korClient_safePtrBatch FreeBatch;

constexpr uint32_t kQueues = 8;

constexpr uint32_t kPrefetchAhead = _KORCLIENT_SAFEPTR_PREFETCH_AHEAD;
constexpr uint32_t kReuseDistance = _KORCLIENT_SAFEPTR_REUSE_DISTANCE;

inline void prefetchForWrite(const void *p_p)
{
  _korClient_safePtr_prefetchForWrite(p_p);
}

struct alignas(64) FreeQueue {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  _korClient_list_t batches = {}; /* the oldest free entries first */
  _korClient_list_t spare = {};
  _korClient_list_t all = {};
};

inline FreeBatch *batchOf(_korClient_listLink_t *link_p)
{
  return _KORCLIENT_LIST_ENTRY(link_p, FreeBatch, link);
}
FreeQueue queues_s[kQueues];
/* Serialises the growth of the table. */
pthread_mutex_t growLock_s = PTHREAD_MUTEX_INITIALIZER;
/* Lane choice for threads without a cache, and the first lane of each new cache. */
std::atomic<uint32_t> nextQueue_s{0};

struct QueueLock {
  explicit QueueLock(FreeQueue &q) : q_m(q) { pthread_mutex_lock(&q_m.lock); }
  ~QueueLock() { pthread_mutex_unlock(&q_m.lock); }
  QueueLock(const QueueLock &) = delete;
  QueueLock &operator=(const QueueLock &) = delete;
  FreeQueue &q_m;
};

/* An empty batch from the lane's spare list or the heap; NULL when no memory was had. */
FreeBatch *newBatchLocked(FreeQueue &q)
{
  FreeBatch *b_p = batchOf(_korClient_list_popHead(&q.spare));
  if (b_p == nullptr) {
    b_p = (FreeBatch *)calloc(1, sizeof(FreeBatch));
    if (b_p == nullptr) {
      return nullptr;
    }
    _korClient_list_pushHead(&q.all, &b_p->allLink);
  }
  b_p->head = b_p->count = 0;
  return b_p;
}

void spareBatchLocked(FreeQueue &q, FreeBatch *b_p)
{
  _korClient_list_pushHead(&q.spare, &b_p->link);
}

/* Links a batch at the back of the lane; an empty one goes to the spare list. */
void appendBatchLocked(FreeQueue &q, FreeBatch *b_p)
{
  if (b_p->head == b_p->count) {
    spareBatchLocked(q, b_p);
    return;
  }
  _korClient_list_pushTail(&q.batches, &b_p->link);
}

/* Unlinks the batch at the front of the lane; NULL when it is empty. */
FreeBatch *takeBatchLocked(FreeQueue &q)
{
  return batchOf(_korClient_list_popHead(&q.batches));
}

/* One entry from the front of the lane; NULL when it is empty. */
_korClient_pointerInfo_pt takeOneLocked(FreeQueue &q)
{
  FreeBatch *b_p = batchOf(_korClient_list_first(&q.batches));
  if (b_p == nullptr) {
    return nullptr;
  }
  _korClient_pointerInfo_pt e_p = b_p->e_a[b_p->head++];
  if (b_p->head == b_p->count) {
    spareBatchLocked(q, takeBatchLocked(q));
  }
  return e_p;
}

/* One entry at the back of a lane. Only when no batch can be had at all is the entry not
 * queued: it is then never handed out again (a lost slot, never a slot handed out twice). */
void giveOne(_korClient_pointerInfo_pt e_p)
{
  FreeQueue &q = queues_s[nextQueue_s.fetch_add(1, std::memory_order_relaxed) % kQueues];
  QueueLock lock(q);
  FreeBatch *b_p = batchOf(_korClient_list_last(&q.batches));
  if (b_p == nullptr || b_p->count == _KORCLIENT_SAFEPTR_BATCH) {
    b_p = newBatchLocked(q);
    if (b_p == nullptr) {
      return;
    }
    b_p->e_a[b_p->count++] = e_p;
    appendBatchLocked(q, b_p);
    return;
  }
  b_p->e_a[b_p->count++] = e_p;
}

/* One entry from the front of a lane, growing the table when all lanes are empty. */
_korClient_pointerInfo_pt takeOne(void)
{
  /* Other threads can empty a new page before this one looks: grow until an entry is had or
   * the table is full. */
  do {
    uint32_t first = nextQueue_s.fetch_add(1, std::memory_order_relaxed);
    for (uint32_t k = 0; k < kQueues; k++) {
      FreeQueue &q = queues_s[(first + k) % kQueues];
      QueueLock lock(q);
      _korClient_pointerInfo_pt e_p = takeOneLocked(q);
      if (e_p != nullptr) {
        return e_p;
      }
    }
  } while (_korClient_safePtr_grow());
  return nullptr;
}

} // namespace

/*
 * Adds one page of 4096 entries to the free queue, its highest slot first, its batches spread
 * over the lanes from the first (so a fresh table hands out slot 4095 of page 0 first). Two
 * threads growing at once get different pages, and the page's batches are had before its
 * index is taken, so a failure leaves the table as it was.
 */
extern "C" bool _korClient_safePtr_grow(void)
{
  constexpr uint32_t kPageBatches = _KORCLIENT_SAFEPTR_PAGE_ENTRIES / _KORCLIENT_SAFEPTR_BATCH;
  static_assert(kPageBatches * _KORCLIENT_SAFEPTR_BATCH == _KORCLIENT_SAFEPTR_PAGE_ENTRIES, "whole batches a page");
  _korClient_pointerInfo_pt page_p =
    (_korClient_pointerInfo_pt)calloc(_KORCLIENT_SAFEPTR_PAGE_ENTRIES, sizeof(_korClient_pointerInfo_t));
  if (page_p == nullptr) {
    return false;
  }
  FreeBatch *batches_a[kPageBatches];
  uint32_t n = 0;
  for (; n < kPageBatches; n++) {
    FreeQueue &q = queues_s[n % kQueues];
    QueueLock lock(q);
    if ((batches_a[n] = newBatchLocked(q)) == nullptr) {
      break;
    }
  }
  pthread_mutex_lock(&growLock_s);
  uint32_t index = _korClient_globalInfo_g.numSafePtrs.load();
  if (n < kPageBatches || index >= _KORCLIENT_SAFEPTR_NUM_PAGES) {
    pthread_mutex_unlock(&growLock_s);
    while (n > 0) {
      n--;
      FreeQueue &q = queues_s[n % kQueues];
      QueueLock lock(q);
      spareBatchLocked(q, batches_a[n]);
    }
    free(page_p);
    return false;
  }
  for (uint32_t slot = 0; slot < _KORCLIENT_SAFEPTR_PAGE_ENTRIES; slot++) {
    page_p[slot].ptrType = _UNUSED_PTR_TYPE;
    page_p[slot].u.ptrInfo = _KORCLIENT_SAFEPTR_GEN_ONE | ((uintptr_t)index << _KORCLIENT_SAFEPTR_PAGE_SHIFT) | slot;
  }
  __atomic_store_n(&_korClient_globalInfo_g.safePtrs[index], page_p, __ATOMIC_RELEASE);
  _korClient_globalInfo_g.numSafePtrs.store(index + 1);
  for (uint32_t i = 0; i < _KORCLIENT_SAFEPTR_PAGE_ENTRIES; i++) {
    FreeBatch *b_p = batches_a[i / _KORCLIENT_SAFEPTR_BATCH];
    b_p->e_a[b_p->count++] = &page_p[_KORCLIENT_SAFEPTR_PAGE_ENTRIES - 1 - i];
  }
  for (uint32_t i = 0; i < kPageBatches; i++) {
    FreeQueue &q = queues_s[i % kQueues];
    QueueLock lock(q);
    appendBatchLocked(q, batches_a[i]);
  }
  pthread_mutex_unlock(&growLock_s);
  return true;
}

namespace {

/* ---- thread caches of free entries ----
 *
 * A thread allocates from and releases into its own cache (in its per-thread block), so a
 * thread that allocates and releases at a high rate touches no shared cache line and takes no
 * lock: an exhausted batch of entries to hand out is refilled from the front of the free
 * queue, a full batch of released entries goes to its back, one batch at a time under the
 * queue's mutex. An entry a thread releases is never handed out by that thread's cache again
 * before it has been through the queue. Everything else stays as without caches: an entry in a
 * cache is free (type 0, `u` the slot's next handle value), release moves `u` on from exactly
 * the handle released before the entry goes into a cache, and the leftover walk at the last
 * cleanup looks only at entries in use. Entries come back to the queue when the thread ends
 * (the per-thread block's destructor) and when the last cleanup frees the block of the thread
 * that runs it; the caches of other threads keep their entries across a cleanup, which is sound
 * because pages are kept and the entries stay free. At most two batches per thread are held
 * back from other threads.
 *
 * The count of handles in use is kept per thread as well: the global count plus every cache's
 * count, summed under the lock that also guards the list of caches.
 */

/* Set when the thread's block was released at its exit: the rest of the exit uses the shared
 * queue, so no new block is made for a thread that is going away. */
__attribute__((tls_model("initial-exec"))) thread_local bool t_safePtrCacheOff = false;

/* Statically initialised: threads end before start-up and after cleanup too. */
pthread_mutex_t safePtrCacheLock_s = PTHREAD_MUTEX_INITIALIZER;
_korClient_list_t safePtrCaches_s = {};
/* The pages were given back at unload: a cache then only forgets its entries. */
std::atomic<bool> safePtrPagesFreed_s{false};

struct SafePtrCacheLock {
  SafePtrCacheLock() { pthread_mutex_lock(&safePtrCacheLock_s); }
  ~SafePtrCacheLock() { pthread_mutex_unlock(&safePtrCacheLock_s); }
  SafePtrCacheLock(const SafePtrCacheLock &) = delete;
  SafePtrCacheLock &operator=(const SafePtrCacheLock &) = delete;
};

/* The calling thread's cache, made on its first handle operation after start-up; NULL when it
 * has none (before start-up, or without a per-thread block): the shared queue serves it then. */
_korClient_safePtrCache_t *attachThreadCache(void)
{
  if (t_safePtrCacheOff || !_korClient_isInitDone()) {
    return nullptr;
  }
  _korClient_perThreadData_pt td_p = _korClient_getThreadData();
  if (td_p == nullptr) {
    return nullptr;
  }
  _korClient_safePtrCache_t *c_p = &td_p->safePtrCache;
  /* caches start at different lanes, so threads that start together do not move in step */
  c_p->queue = nextQueue_s.fetch_add(1, std::memory_order_relaxed);
  {
    SafePtrCacheLock lock;
    _korClient_list_pushHead(&safePtrCaches_s, &c_p->link);
  }
  _korClient_safePtr_myCache = c_p;
  return c_p;
}

inline _korClient_safePtrCache_t *myCache(void)
{
  _korClient_safePtrCache_t *c_p = _korClient_safePtr_myCache;
  if (__builtin_expect(c_p != nullptr, 1)) {
    return c_p;
  }
  return attachThreadCache();
}

/* Adds to a thread's own count: only its thread writes it, so no locked instruction. */
inline void addToCount(_korClient_safePtrCache_t *c_p, uint32_t delta)
{
  c_p->numAllocated.store(c_p->numAllocated.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

/* Doubles the ring (at first 256 entries), keeping the order; false when no memory was had. */
bool growRing(_korClient_safePtrCache_t *c_p)
{
  uint32_t cap = c_p->ringCap == 0 ? 256u : c_p->ringCap * 2u;
  _korClient_pointerInfo_pt *ring_a = (_korClient_pointerInfo_pt *)malloc(cap * sizeof(*ring_a));
  if (ring_a == nullptr || cap == 0) {
    free(ring_a);
    return false;
  }
  for (uint32_t i = 0; i < c_p->ringCount; i++) {
    ring_a[i] = c_p->ring_a[(c_p->ringHead + i) & (c_p->ringCap - 1)];
  }
  free(c_p->ring_a);
  c_p->ring_a = ring_a;
  c_p->ringCap = cap;
  c_p->ringHead = 0;
  return true;
}

inline void ringPush(_korClient_safePtrCache_t *c_p, _korClient_pointerInfo_pt e_p)
{
  c_p->ring_a[(c_p->ringHead + c_p->ringCount) & (c_p->ringCap - 1)] = e_p;
  c_p->ringCount++;
}

inline _korClient_pointerInfo_pt ringPop(_korClient_safePtrCache_t *c_p)
{
  _korClient_pointerInfo_pt e_p = c_p->ring_a[c_p->ringHead];
  c_p->ringHead = (c_p->ringHead + 1) & (c_p->ringCap - 1);
  c_p->ringCount--;
  return e_p;
}

/* Moves the batch at the front of the next lane that has one to the back of the ring; false
 * when all lanes are empty (or the ring could not grow). */
__attribute__((noinline)) bool topUp(_korClient_safePtrCache_t *c_p)
{
  if (c_p->ringCap - c_p->ringCount < _KORCLIENT_SAFEPTR_BATCH && !growRing(c_p)) {
    return false;
  }
  for (uint32_t k = 0; k < kQueues; k++) {
    FreeQueue &q = queues_s[c_p->queue++ % kQueues];
    QueueLock lock(q);
    FreeBatch *b_p = takeBatchLocked(q);
    if (b_p == nullptr) {
      continue;
    }
    for (uint32_t i = b_p->head; i < b_p->count; i++) {
      ringPush(c_p, b_p->e_a[i]);
    }
    spareBatchLocked(q, b_p);
    return true;
  }
  return false;
}

/* topUp, growing the table while all lanes stay empty: other threads can take a new page's
 * batches before this one gets to them, so one grow does not make the next topUp succeed. Ends
 * when the table is full (grow fails) or the ring cannot take a batch. */
bool topUpOrGrow(_korClient_safePtrCache_t *c_p)
{
  while (!topUp(c_p)) {
    if (c_p->ringCap - c_p->ringCount < _KORCLIENT_SAFEPTR_BATCH || !_korClient_safePtr_grow()) {
      return false;
    }
  }
  return true;
}

/* Moves a batch of the oldest entries of the ring to the back of the next lane; false when no
 * batch could be had (the entries stay). */
bool giveBatch(_korClient_safePtrCache_t *c_p)
{
  FreeQueue &q = queues_s[c_p->queue++ % kQueues];
  QueueLock lock(q);
  FreeBatch *b_p = newBatchLocked(q);
  if (b_p == nullptr) {
    return false;
  }
  while (b_p->count < _KORCLIENT_SAFEPTR_BATCH && c_p->ringCount > 0) {
    b_p->e_a[b_p->count++] = ringPop(c_p);
  }
  appendBatchLocked(q, b_p);
  return true;
}

/* Gives every entry a cache holds to the back of the shared queue, in order, and frees its
 * ring. */
void emptyCache(_korClient_safePtrCache_t *c_p)
{
  while (c_p->ringCount > 0 && giveBatch(c_p)) {
  }
  /* left over only when no memory was had: these slots are not handed out again */
  free(c_p->ring_a);
  c_p->ring_a = nullptr;
  c_p->ringCap = c_p->ringHead = c_p->ringCount = 0;
}

/*
 * Releases a handle: its entry moves on to the slot's next handle value and goes to the thread's
 * batch of released entries. Only the release that moves the entry on from exactly this handle
 * value does so: a second release of the same handle, a stale one, or one on a page never
 * allocated (the shared zero page) changes nothing. With kSettle the move is one
 * compare-and-swap, so that of two threads releasing the same handle at the same moment only
 * one goes on; without it the caller guarantees that no other thread releases the handle.
 */
template <bool kSettle>
inline void releaseHandle(void *opaquePtr)
{
  uintptr_t h = (uintptr_t)opaquePtr;
  _korClient_pointerInfo_pt page_p =
    pageAt((uint32_t)((h >> _KORCLIENT_SAFEPTR_PAGE_SHIFT) & _KORCLIENT_SAFEPTR_PAGE_MASK));
  _korClient_pointerInfo_pt e_p = &page_p[h & _KORCLIENT_SAFEPTR_SLOT_MASK];
  bool moved = page_p != _static_safePtr && __atomic_load_n(&e_p->ptrType, __ATOMIC_ACQUIRE) != _UNUSED_PTR_TYPE;
  if (moved && kSettle) {
    moved =
      __atomic_compare_exchange_n(&e_p->u.ptrInfo, &h, nextGeneration(h), false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  } else if (moved) {
    moved = __atomic_load_n(&e_p->u.ptrInfo, __ATOMIC_ACQUIRE) == h;
    if (moved) {
      __atomic_store_n(&e_p->u.ptrInfo, nextGeneration(h), __ATOMIC_RELEASE);
    }
  }
  if (!moved) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Ignoring release of opaque handle '%p' that is not in use", opaquePtr);
    return;
  }
  __atomic_store_n(&e_p->ptrType, _UNUSED_PTR_TYPE, __ATOMIC_RELEASE);
  _korClient_safePtrCache_t *c_p = myCache();
  if (c_p != nullptr && c_p->ringCount < kReuseDistance) {
    /* Entries taken from the shared queue (grown when it is empty) go ahead of this one, so
     * that it waits behind a page's worth of others. After a failure the next tries wait. */
    if (c_p->topUpWait > 0) {
      c_p->topUpWait--;
    } else if (!topUpOrGrow(c_p)) {
      c_p->topUpWait = _KORCLIENT_SAFEPTR_BATCH;
    }
  }
  if (c_p != nullptr && (c_p->ringCount < c_p->ringCap || growRing(c_p))) {
    ringPush(c_p, e_p);
    /* a thread that releases more than it allocates passes its oldest entries on */
    if (c_p->ringCount > _KORCLIENT_SAFEPTR_CACHE_HIGH) {
      giveBatch(c_p);
    }
  } else {
    giveOne(e_p);
  }
  if (c_p != nullptr) {
    addToCount(c_p, (uint32_t)-1);
  } else {
    _korClient_globalInfo_g.numAllocatedPtrs.fetch_sub(1);
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Freed opaque handle '%p'", opaquePtr);
}

/* At load the table is empty: every directory slot reads as the zero page. */
__attribute__((constructor)) void safePtrLoadInit(void)
{
  _korClient_safePtr_init();
}

/* At unload (or process end) give back the pages and the queue, which the last cleanup keeps. */
__attribute__((destructor)) void safePtrUnloadFree(void)
{
  if (_korClient_isInitDone()) {
    return;
  }
  uint32_t numPages = _korClient_globalInfo_g.numSafePtrs.load();
  for (uint32_t i = 0; i < numPages && i < _KORCLIENT_SAFEPTR_NUM_PAGES; i++) {
    _korClient_pointerInfo_pt page_p = pageAt(i);
    if (page_p != _static_safePtr) {
      __atomic_store_n(&_korClient_globalInfo_g.safePtrs[i], &_static_safePtr[0], __ATOMIC_RELEASE);
      free(page_p);
    }
  }
  _korClient_globalInfo_g.numSafePtrs.store(0);
  for (FreeQueue &q : queues_s) {
    QueueLock lock(q);
    while (_korClient_listLink_t *l_p = _korClient_list_popHead(&q.all)) {
      free(_KORCLIENT_LIST_ENTRY(l_p, FreeBatch, allLink));
    }
    _korClient_list_init(&q.batches);
    _korClient_list_init(&q.spare);
  }
  safePtrPagesFreed_s.store(true);
}

korClient_returnCode_t initCleanupMutexCreate(void)
{
  return _korClient_mutexInit(&_korClient_globalInfo_g.initCleanupMutex);
}

/* ---- the "GLOBAL_" properties ---- */

using GlobalInfo = _korClient_globalInfo_t;

/* The quanta rise strictly, first pair first; a failure is only logged. */
korClient_returnCode_t checkQuanta(void *record_p, const _korClient_propOwner_t *, void *)
{
  const uint32_t *quanta_p = ((const GlobalInfo *)record_p)->poolProps.dbQuantaSize_a;
  for (int q = 0; q + 1 < _KORCLIENT_NUM_DBQUANTA; q++) {
    if (quanta_p[q] >= quanta_p[q + 1]) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_WARNING,
                         "Global configuration property GLOBAL_DBQUANTA_SIZE_%d (value %u) must be less than "
                         "GLOBAL_DBQUANTA_SIZE_%d (value %u)",
                         q, quanta_p[q], q + 1, quanta_p[q + 1]);
      return KORCLIENT_FAIL;
    }
  }
  return KORCLIENT_OK;
}

/* A refused value is only logged: start-up has not made the last-error store yet. */
constexpr _korClient_propTexts_t kGlobalTexts = {
  .flags = _KORCLIENT_PROPS_INVALID_LOGGED,
  .noProps = {"No global properties specified"},
  .nullValue = {"Global configuration property: '%s' has null data value pointer"},
  .setting = {"Setting global property '%s', value '%s'"},
  .unknown = {"Ignoring unknown global configuration property: '%s'"},
  .invalid = {"Global configuration property '%s' had invalid value '%s'"},
  .skipped = {"Ignored %d global configuration properties that did not start with '%s'"},
};

/* Library names are comma-separated lists of file names, tried in order. The pool ceiling is a
 * 64-bit byte count, kept whole (never cut to its low 32 bits, which would make 4 GiB a ceiling
 * of 0). */
constexpr _korClient_propRow_t kGlobalRows[] = {
  _korClient_propInt("GLOBAL_DBQUANTA_SIZE_0", _KORCLIENT_PROP_AT(GlobalInfo, poolProps.dbQuantaSize_a[0]), 1,
                     UINT32_MAX, "10240"),
  _korClient_propInt("GLOBAL_DBQUANTA_SIZE_1", _KORCLIENT_PROP_AT(GlobalInfo, poolProps.dbQuantaSize_a[1]), 1,
                     UINT32_MAX, "32768"),
  _korClient_propInt("GLOBAL_DBQUANTA_SIZE_2", _KORCLIENT_PROP_AT(GlobalInfo, poolProps.dbQuantaSize_a[2]), 1,
                     UINT32_MAX, "65536"),
  _korClient_propInt("GLOBAL_DBQUANTA_SIZE_3", _KORCLIENT_PROP_AT(GlobalInfo, poolProps.dbQuantaSize_a[3]), 1,
                     UINT32_MAX, "262144"),
  _korClient_propInt("GLOBAL_DBQUANTA_SIZE_4", _KORCLIENT_PROP_AT(GlobalInfo, poolProps.dbQuantaSize_a[4]), 1,
                     UINT32_MAX, "1048576"),
  _korClient_propInt("GLOBAL_MAXPOOLMEM", _KORCLIENT_PROP_AT(GlobalInfo, poolProps.maxPoolMemSize), 1, UINT64_MAX,
                     "1073741824"),
  _korClient_propText("GLOBAL_SSL_LIB", _KORCLIENT_PROP_AT(GlobalInfo, ssl.sslLibName_a), 0, 255,
                      "libssl.so.3,libssl.so.1.1,libssl.so", _KORCLIENT_PROP_READABLE),
  _korClient_propText("GLOBAL_CRYPTO_LIB", _KORCLIENT_PROP_AT(GlobalInfo, ssl.cryptoLibName_a), 0, 255,
                      "libcrypto.so.3,libcrypto.so.1.1,libcrypto.so", _KORCLIENT_PROP_READABLE)
    .withNote("Setting _korClient_globalInfo_g.ssl.cryptoLibName_a: %s"),
  _korClient_propText("GLOBAL_GSS_KRB_LIB", _KORCLIENT_PROP_AT(GlobalInfo, gssKrb.gssKrbLibName_a), 0, 255,
                      "libgssapi_krb5.so.2", _KORCLIENT_PROP_READABLE),
};

constexpr _korClient_propTable_t kGlobalTable = {
  "GLOBAL_", kGlobalRows, std::size(kGlobalRows), _KORCLIENT_NUM_STRICT, &kGlobalTexts, nullptr, nullptr, checkQuanta};

/* Reads the "GLOBAL_" properties; OK, or FAIL after logging (and, for a NULL value, storing). */
korClient_returnCode_t readGlobalProps(korClient_propertyArray_pt props)
{
  return _korClient_props_read(&kGlobalTable, &_korClient_globalInfo_g, props, nullptr, nullptr);
}

void readKeylogEnvironment(void)
{
  _korClient_globalInfo_t *g_p = &_korClient_globalInfo_g;
  /* secure_getenv: a set-user-id process never takes the file name from its caller. */
  const char *keylog_p = secure_getenv("SSLKEYLOGFILE");
  if (keylog_p == nullptr) {
    return;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Found SSLKEYLOGFILE in Environment");
  size_t len = strlen(keylog_p);
  if (len >= KEYLOG_PATH_SIZE) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_WARNING, "SSLKEYLOGFILE path too long (more than %zu characters)",
                       (size_t)(KEYLOG_PATH_SIZE - 1));
    return;
  }
  memcpy(g_p->ssl.sslKeylogFile_a, keylog_p, len + 1);
  if (len > 0) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "TLS key logging is on: TLS session keys are appended to '%s'",
                       g_p->ssl.sslKeylogFile_a);
  }
}

/* Builds the session record that serves stand-alone message encode and decode. */
korClient_returnCode_t buildParserSession(void)
{
  _korClient_globalInfo_t *g_p = &_korClient_globalInfo_g;
  if (g_p->parserSession_p == nullptr) {
    g_p->parserSession_p = (_korClient_session_pt)calloc(1, sizeof(_korClient_session_t));
    if (g_p->parserSession_p == nullptr) {
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                  "Could not allocate memory for the parser session");
    }
  } else {
    memset((void *)g_p->parserSession_p, 0, sizeof(_korClient_session_t));
  }
  _korClient_session_pt s_p = g_p->parserSession_p;
  _korClient_handleSessionDefaultProps(s_p);
  if (s_p->shared_p == nullptr) {
    return KORCLIENT_FAIL;
  }
  s_p->rtrCapabilities.kwpV3 = true;
  s_p->rtrCapabilities.perTopicSequenceNumber = true;
  /* a stand-alone encoding keeps the transport trace context, as a decode reads it back */
  s_p->rtrCapabilities.variableLengthExendedParam = true;
  s_p->curHost = -1;
  /* A numeric loopback entry, parsed without resolving: start-up does no name look-up. */
  _korClient_sockAddr_t *addr_p = &s_p->connectProps.connectAddr_a[0];
  addr_p->host_p = strdup("127.0.0.1");
  if (addr_p->host_p != nullptr) {
    (void)_korClient_initInetSocketStruct(addr_p->host_p, addr_p, false);
  }
  s_p->relPubFsm_p = nullptr;
  return KORCLIENT_OK;
}

void freeParserSession(void)
{
  _korClient_globalInfo_t *g_p = &_korClient_globalInfo_g;
  _korClient_session_pt s_p = g_p->parserSession_p;
  if (s_p == nullptr) {
    return;
  }
  free(s_p->shared_p);
  s_p->shared_p = nullptr;
  if (s_p->relPubFsm_p != nullptr) {
    _korClient_pubFlow_cleanup(s_p->relPubFsm_p);
    free(s_p->relPubFsm_p);
    s_p->relPubFsm_p = nullptr;
  }
  for (_korClient_sockAddr_t &addr : s_p->connectProps.connectAddr_a) {
    free(addr.host_p);
    addr.host_p = nullptr;
  }
  free(s_p);
  g_p->parserSession_p = nullptr;
}

/* Makes an entry that is still in use stale and retires it (keeps it off the free list): a
 * late release of its handle then no longer matches and is ignored, so the entry can never be
 * on the list twice. */
void retireEntry(_korClient_pointerInfo_pt e_p, uintptr_t h)
{
  if (__atomic_compare_exchange_n(&e_p->u.ptrInfo, &h, nextGeneration(h), false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    __atomic_store_n(&e_p->ptrType, _UNUSED_PTR_TYPE, __ATOMIC_RELEASE);
    _korClient_globalInfo_g.numAllocatedPtrs.fetch_sub(1);
  }
}

/* Handles a handle-table entry still in use at the last cleanup: messages, containers and
 * cache sessions are released, anything else is reported and left alone. */
void releaseLeftoverEntry(_korClient_pointerInfo_pt e_p)
{
  void *handle_p = (void *)__atomic_load_n(&e_p->u.ptrInfo, __ATOMIC_ACQUIRE);
  _korClient_ptrType_t type = __atomic_load_n(&e_p->ptrType, __ATOMIC_ACQUIRE);
  void *actual_p = __atomic_load_n(&e_p->actualPtr, __ATOMIC_RELAXED);
  void *copy_p = handle_p;
  switch (type) {
    case _MSG_PTR_TYPE:
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "korClient_cleanup() found unreleased korClient_opaqueMsg '%p'",
                         handle_p);
      korClient_msg_free(&copy_p);
      break;
    case _CONTAINER_PTR_TYPE:
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "korClient_cleanup() found unreleased Container '%p'", handle_p);
      korClient_container_closeMapStream(&copy_p);
      break;
    case _CACHE_PTR_TYPE:
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "korClient_cleanup() found unreleased cache Session '%p'", handle_p);
      korClient_cacheSession_destroy(&copy_p);
      break;
    default:
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "korClient ptr '%p', type %d, actual ptr '%p' not free after cleanup",
                         handle_p, (int)type, actual_p);
      break;
  }
  /* Whatever is still in use now goes stale all the same. */
  if (__atomic_load_n(&e_p->ptrType, __ATOMIC_ACQUIRE) != _UNUSED_PTR_TYPE) {
    retireEntry(e_p, (uintptr_t)handle_p);
  }
}

} // namespace

extern "C" {

/* ---- handle table ---- */

void _korClient_safePtr_init(void)
{
  for (uint32_t i = 0; i < _KORCLIENT_SAFEPTR_NUM_PAGES; i++) {
    __atomic_store_n(&_korClient_globalInfo_g.safePtrs[i], &_static_safePtr[0], __ATOMIC_RELEASE);
  }
}

uint32_t _korClient_getNumAllocatedPtrs(void)
{
  uint32_t n;
  {
    SafePtrCacheLock lock;
    n = _korClient_globalInfo_g.numAllocatedPtrs.load();
    for (_korClient_safePtrCache_t *c_p : _KORCLIENT_LIST_ITEMS(&safePtrCaches_s, _korClient_safePtrCache_t, link)) {
      n += c_p->numAllocated.load(std::memory_order_relaxed);
    }
  }
  /* A handle allocated on one thread and released on another while the counts were read may
   * be seen released but not allocated: the sum then lies just below 0. */
  return n > _KORCLIENT_SAFEPTR_MAX_HANDLES ? 0 : n;
}

void _korClient_safePtr_releaseThreadCache(_korClient_perThreadData_pt td_p, bool threadExiting)
{
  if (threadExiting) {
    t_safePtrCacheOff = true;
  }
  if (td_p == nullptr) {
    return;
  }
  _korClient_safePtrCache_t *c_p = &td_p->safePtrCache;
  if (_korClient_safePtr_myCache == c_p) {
    _korClient_safePtr_myCache = nullptr;
  }
  if (safePtrPagesFreed_s.load()) {
    free(c_p->ring_a);
    c_p->ring_a = nullptr;
    c_p->ringCap = c_p->ringHead = c_p->ringCount = 0;
  } else {
    emptyCache(c_p);
  }
  SafePtrCacheLock lock;
  if (!_korClient_list_isLinked(&safePtrCaches_s, &c_p->link)) {
    return; /* never used */
  }
  _korClient_list_remove(&safePtrCaches_s, &c_p->link);
  _korClient_globalInfo_g.numAllocatedPtrs.fetch_add(c_p->numAllocated.load(std::memory_order_relaxed));
  c_p->numAllocated.store(0, std::memory_order_relaxed);
}

void *_korClient_safePtr_alloc(void *actualPtr, _korClient_ptrType_t ptrType)
{
  if (ptrType == _UNUSED_PTR_TYPE) {
    /* An entry in use must carry a type: one without could never be released again. */
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                         "Cannot allocate an opaque handle of type %d for actual ptr '%p'", (int)ptrType, actualPtr);
    return nullptr;
  }
  _korClient_safePtrCache_t *c_p = myCache();
  _korClient_pointerInfo_pt e_p = nullptr;
  if (c_p != nullptr) {
    if (c_p->ringCount > 0 || topUpOrGrow(c_p)) {
      e_p = ringPop(c_p);
      if (c_p->ringCount > kPrefetchAhead) {
        prefetchForWrite(c_p->ring_a[(c_p->ringHead + kPrefetchAhead) & (c_p->ringCap - 1)]);
      }
    }
  } else {
    e_p = takeOne();
  }
  if (e_p == nullptr) {
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_RESOURCES, KORCLIENT_LOG_ERROR,
                         "Unable to allocate more than %d managed pointers", (int)_KORCLIENT_SAFEPTR_MAX_HANDLES);
    return nullptr;
  }
  _korClient_ptrType_t oldType = __atomic_load_n(&e_p->ptrType, __ATOMIC_ACQUIRE);
  if (oldType != _UNUSED_PTR_TYPE) {
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_CRITICAL,
                         "in use pointer '%p' found on free list of pointers, references actual ptr '%p' for type %d",
                         (void *)__atomic_load_n(&e_p->u.ptrInfo, __ATOMIC_RELAXED),
                         __atomic_load_n(&e_p->actualPtr, __ATOMIC_RELAXED), (int)oldType);
    return nullptr;
  }
  __atomic_store_n(&e_p->actualPtr, actualPtr, __ATOMIC_RELAXED);
  __atomic_store_n(&e_p->ptrType, ptrType, __ATOMIC_RELEASE);
  if (c_p != nullptr) {
    addToCount(c_p, 1);
  } else {
    _korClient_globalInfo_g.numAllocatedPtrs.fetch_add(1);
  }
  void *handle_p = (void *)__atomic_load_n(&e_p->u.ptrInfo, __ATOMIC_RELAXED);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Allocated opaque handle '%p', actual ptr '%p' for type %d", handle_p,
                     actualPtr, (int)ptrType);
  return handle_p;
}

void _korClient_safePtr_free(void *opaquePtr)
{
  releaseHandle<true>(opaquePtr);
}

void _korClient_safePtr_freeOwned(void *opaquePtr)
{
  releaseHandle<false>(opaquePtr);
}

korClient_returnCode_t _korClient_createInitCleanupMutex(void)
{
  return _korClient_singleCall(&initCleanupMutexInfo_s, initCleanupMutexCreate);
}

/* ---- start-up ---- */

korClient_returnCode_t korClient_initializeExt(korClient_log_level_t initialLogLevel, korClient_propertyArray_pt props,
                                               const korClient_globalCallbacks_t *callbacks_p)
{
  _korClient_globalInfo_t *g_p = &_korClient_globalInfo_g;
  korClient_returnCode_t rc = _korClient_createInitCleanupMutex();
  if (rc != KORCLIENT_OK) {
    return rc;
  }
  _KORCLIENT_MUTEX_GUARD_HOLDLOG(&g_p->initCleanupMutex);
  if (_korClient_isInitDone()) {
    __atomic_add_fetch(&g_p->initCalled, 1, __ATOMIC_ACQ_REL);
    return KORCLIENT_OK;
  }
  if (callbacks_p != nullptr) {
    g_p->callbacks = *callbacks_p;
  } else {
    memset(&g_p->callbacks, 0, sizeof(g_p->callbacks));
  }
  rc = _korClient_log_initialize(initialLogLevel);
  if (rc != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "korClient_initialize called, init count now %u", (unsigned)g_p->initCalled);

  if (_korClient_props_setDefaults(&kGlobalTable, g_p, nullptr) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  _KORCLIENT_LOG_SDK(
    KORCLIENT_LOG_DEBUG,
    "Setting defaults. korClient_globalInfo_g.ssl.sslLibName_a: %s korClient_globalInfo_g.ssl.cryptoLibName_a: %s",
    g_p->ssl.sslLibName_a, g_p->ssl.cryptoLibName_a);
  g_p->ssl.sslKeylogFile_a[0] = '\0';

  if (readGlobalProps(props) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  readKeylogEnvironment();

  if (_korClient_version_initialize() != KORCLIENT_OK || _korClient_os_initialize() != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  if (!g_p->mutexExists) {
    if (_korClient_mutexInit(&g_p->globalInfoMutex) != KORCLIENT_OK) {
      return KORCLIENT_FAIL;
    }
    g_p->mutexExists = true;
  }
  if (_korClient_msgInit() != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }

  _korClient_list_init(&g_p->contextInfo.contexts);
  g_p->queueInfo.nextQueueNum.store(1);
  if (g_p->nextShmSeqNum.load() == 0) {
    g_p->nextShmSeqNum.store(1);
  }

  /* The handle table lives from the first start-up to the end of the process: a later
   * start-up goes on with the pages, free queue and generations the last cleanup left, so a
   * handle from before that cleanup does not resolve to an object made after it. */
  if (g_p->numSafePtrs.load() == 0) {
    g_p->numAllocatedPtrs.store(0);
    _korClient_safePtr_grow(); /* on failure the next allocation tries again */
  }
  _korClient_lifoInit(&g_p->freeCmdList);
  _korClient_lifoInit(&g_p->freeQueueEventList);

  _korClient_getOsUserName(g_p->osUserName_a, sizeof(g_p->osUserName_a));
  if (_korClient_getComputerName(g_p->osComputerName_a, sizeof(g_p->osComputerName_a)) != KORCLIENT_OK) {
    g_p->osComputerName_a[0] = '\0';
  }
  g_p->osProcessId = (int32_t)getpid();
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "User info: %s, Computer: '%s', ProcessId: %d", g_p->osUserName_a,
                     g_p->osComputerName_a, (int)g_p->osProcessId);

  if (buildParserSession() != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }

  g_p->initDone.store(1, std::memory_order_release);
  __atomic_add_fetch(&g_p->initCalled, 1, __ATOMIC_ACQ_REL);
  return KORCLIENT_OK;
}

korClient_returnCode_t korClient_initialize(korClient_log_level_t initialLogLevel, korClient_propertyArray_pt props)
{
  return korClient_initializeExt(initialLogLevel, props, nullptr);
}

/* ---- cleanup ---- */

korClient_returnCode_t korClient_cleanup(void)
{
  _korClient_globalInfo_t *g_p = &_korClient_globalInfo_g;
  if (__atomic_load_n(&g_p->initCalled, __ATOMIC_ACQUIRE) < 1) {
    return _KORCLIENT_NOT_INITIALIZED();
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "korClient_cleanup called, initcalled was %d",
                     (int)__atomic_load_n(&g_p->initCalled, __ATOMIC_RELAXED));
  _KORCLIENT_MUTEX_LOCK_HOLDLOG(&g_p->initCleanupMutex);
  if (g_p->initCalled >= 2) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "korClient_cleanup exit, initCount was %d", (int)g_p->initCalled);
    __atomic_store_n(&g_p->initCalled, g_p->initCalled - 1, __ATOMIC_RELEASE);
    _KORCLIENT_MUTEX_UNLOCK_HOLDLOG(&g_p->initCleanupMutex);
    return KORCLIENT_OK;
  }
  if (!_korClient_isInitDone()) {
    /* A concurrent cleanup finished first: this one had no start-up left to match. */
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "korClient_cleanup when initDone not set, initCount re-incremented from %d",
                       (int)g_p->initCalled);
    _KORCLIENT_MUTEX_UNLOCK_HOLDLOG(&g_p->initCleanupMutex);
    return KORCLIENT_FAIL;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "korClient_cleanup started, initCount was %d", (int)g_p->initCalled);

  _KORCLIENT_MUTEX_LOCK_HOLDLOG(&g_p->globalInfoMutex);
  /* No application timer runs during the teardown. */
  for (_korClient_context_pt c_p : _KORCLIENT_LIST_ITEMS(&g_p->contextInfo.contexts, _korClient_context_t, link)) {
    _KORCLIENT_MUTEX_GUARD_HOLDLOG(&c_p->contextMutex);
    _korClient_context_stubTimerCallbacks(c_p);
  }
  /* Context destruction takes the global mutex itself and unlinks the context. */
  while (!_korClient_list_isEmpty(&g_p->contextInfo.contexts)) {
    _korClient_context_pt head_p =
      _KORCLIENT_LIST_ENTRY(_korClient_list_first(&g_p->contextInfo.contexts), _korClient_context_t, link);
    korClient_opaqueContext_pt opaqueContext_p = head_p->opaqueContext_p;
    _KORCLIENT_MUTEX_UNLOCK_HOLDLOG(&g_p->globalInfoMutex);
    korClient_context_destroy(&opaqueContext_p);
    _KORCLIENT_MUTEX_LOCK_HOLDLOG(&g_p->globalInfoMutex);
    if (_korClient_list_first(&g_p->contextInfo.contexts) == &head_p->link) {
      /* Its destruction did not unlink it: take it off the list so the teardown ends. */
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "korClient_cleanup could not destroy context %u", head_p->contextNum);
      _korClient_list_remove(&g_p->contextInfo.contexts, &head_p->link);
    }
  }
  _korClient_list_init(&g_p->contextInfo.contexts);
  _KORCLIENT_MUTEX_UNLOCK_HOLDLOG(&g_p->globalInfoMutex);

  /* No session records any more: a running capture ends, its file written out and closed. */
  korClient_stopPcap();

  /* Nothing uses the lists any more: their records go back to the system. */
  _korClient_lifoEntry_pt e_p;
  while ((e_p = _korClient_lifoPop(&g_p->freeCmdList)) != nullptr) {
    free(e_p);
  }
  while ((e_p = _korClient_lifoPop(&g_p->freeQueueEventList)) != nullptr) {
    free(e_p);
  }

  /* Objects still being torn down on other threads release their handles meanwhile. */
  for (int i = 0; i < 1000 && _korClient_getNumAllocatedPtrs() != 0; i++) {
    _korClient_doSleep(1000);
  }

  uint32_t numPages = g_p->numSafePtrs.load();
  for (uint32_t p = 0; p < numPages; p++) {
    _korClient_pointerInfo_pt page_p = pageAt(p);
    for (uint32_t slot = 0; slot < _KORCLIENT_SAFEPTR_PAGE_ENTRIES; slot++) {
      if (__atomic_load_n(&page_p[slot].ptrType, __ATOMIC_ACQUIRE) != _UNUSED_PTR_TYPE) {
        releaseLeftoverEntry(&page_p[slot]);
      }
    }
  }

  _korClient_msg_cleanup();
  _korClient_os_cleanup();
  _korClient_log_cleanup();

  freeParserSession();

  g_p->initDone.store(0, std::memory_order_release);
  __atomic_store_n(&g_p->initCalled, g_p->initCalled - 1, __ATOMIC_RELEASE);
  _KORCLIENT_MUTEX_UNLOCK_HOLDLOG(&g_p->initCleanupMutex);
  return KORCLIENT_OK;
}

/* ---- UUIDs ---- */

korClient_returnCode_t korClient_generateUUID(korClient_uuid_t *uuid_p)
{
  if (!_korClient_isInitDone()) {
    return _KORCLIENT_NOT_INITIALIZED();
  }
  if (uuid_p == nullptr) {
    return _KORCLIENT_FAIL_NULL("UUID buffer pointer is null");
  }
  static_assert(sizeof(korClient_uuid_t) == 16, "a UUID is 16 bytes");
  if (_korClient_os_get128BitsRandomData(uuid_p) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  uuid_p->timeHiAndVersion = (korClient_uint16_t)((uuid_p->timeHiAndVersion & 0x0fff) | 0x4000);
  uuid_p->clockSeqHiAndReserved = (korClient_uint8_t)((uuid_p->clockSeqHiAndReserved & 0x3f) | 0x80);
  return KORCLIENT_OK;
}

korClient_returnCode_t korClient_generateUUIDString(char *buf_p, size_t bufferSize)
{
  if (!_korClient_isInitDone()) {
    return _KORCLIENT_NOT_INITIALIZED();
  }
  if (buf_p == nullptr) {
    return _KORCLIENT_FAIL_NULL("UUID string buffer pointer is null");
  }
  constexpr unsigned UUID_TEXT_SIZE = 37;
  if (bufferSize < UUID_TEXT_SIZE) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                           "UUID string buffer size of %lld is smaller than minimum of %u", (long long)bufferSize,
                           UUID_TEXT_SIZE);
  }
  korClient_uuid_t u;
  if (korClient_generateUUID(&u) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  snprintf(buf_p, bufferSize, "%8.8x-%4.4x-%4.4x-%2.2x%2.2x-%2.2x%2.2x%2.2x%2.2x%2.2x%2.2x", (unsigned)u.timeLow,
           (unsigned)u.timeMid, (unsigned)u.timeHiAndVersion, (unsigned)u.clockSeqHiAndReserved,
           (unsigned)u.clockSeqLow, (unsigned)u.node[0], (unsigned)u.node[1], (unsigned)u.node[2], (unsigned)u.node[3],
           (unsigned)u.node[4], (unsigned)u.node[5]);
  return KORCLIENT_OK;
}

korClient_returnCode_t korClient_appendUUIDString(const char *prefix_p, char *buf_p, size_t bufferSize)
{
  if (buf_p == nullptr) {
    return korClient_generateUUIDString(buf_p, bufferSize);
  }
  const char *prefix = prefix_p != nullptr ? prefix_p : "";
  size_t len = strlen(prefix);
  if (bufferSize == 0) {
    return korClient_generateUUIDString(buf_p, 0);
  }
  if (len > bufferSize - 1) {
    len = bufferSize - 1;
  }
  memmove(buf_p, prefix, len);
  buf_p[len] = '\0';
  return korClient_generateUUIDString(buf_p + len, bufferSize - len);
}

} /* extern "C" */
