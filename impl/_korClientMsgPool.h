/*
 * _korClientMsgPool.h: the process-wide message pool that recycles message records, container
 * records and the reference-counted data blocks that own the message parts' bytes.
 *
 * Pool design, in short:
 *  - Free records and blocks of size classes 0-4 wait on lock-free LIFO lists (freeMsgList,
 *    freeContainerList, freeDbList); in front of them each thread keeps a small cache of its
 *    own, so that a steady alloc/free loop on one thread touches neither a shared list nor a
 *    shared counter and makes no heap call.
 *  - The counters are kept per thread (one writer each) and summed when read.
 *  - Memory that has once been on a shared list is given back to the heap only after every pop
 *    that was running on any list at that moment has finished (a pop reads the first entry's
 *    link after loading the head, so the entry must still be mapped then).
 *  - A block goes back to its class only while its size equals that class's current quantum,
 *    so a restart with other quanta never hands out a block that is too small.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_MSGPOOL_H
#define _KORCLIENT_MSGPOOL_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "_korClientCommonTypes.h"
#include "korclient/korClientMsg.h"

struct _korClient_msg;

/* ==== data blocks ==== */

#define _KORCLIENT_DB_NUM_POOLED_CLASSES 5 /* classes 0-4 come from the quanta */
#define _KORCLIENT_DB_EXACT_CLASS 5        /* class 5: exactly the size asked for, never pooled */
#define _KORCLIENT_DB_NUM_CLASSES 6

/*
 * A reference-counted data block: header and data in one heap allocation, the data directly
 * behind the header. Outside the library its address is its korClient_opaqueDatablock_pt.
 * entry.next_p also chains blocks of a connection's buffered transmit data.
 */
typedef struct _korClient_datab {
  _korClient_lifoEntry_t entry;    /* free-list link (or transmit-chain link) */
  std::atomic<int32_t> dbRefCount; /* references; 1 after allocation */
  uint32_t dbSize;                 /* usable bytes: the class quantum, or the size asked for in class 5 */
  uint32_t dbQuanta;               /* size class 0 to 5 */
  uint8_t *dbData_p;               /* the data, behind the header (a cache line of it from 256 bytes) */
} _korClient_datab_t, *_korClient_datab_pt;

/* ==== the message record ==== */
/* ==== the pool ==== */

/* The counters of the pool, summed over all threads (what the statistics calls report). */
typedef struct _korClient_msgPoolStats {
  uint64_t totMemory;   /* bytes taken from the heap and not given back */
  uint64_t allocMemory; /* sum of dbSize over the blocks in use */
  uint32_t msgAllocs;
  uint32_t msgFrees;
  uint32_t msgDups;
  uint32_t msgReallocs;
  uint32_t numFreeMsg;
  uint32_t numAllocMsg;
  uint32_t numFreeContainer;
  uint32_t numAllocContainer;
  uint32_t numFreeDataB[_KORCLIENT_DB_NUM_POOLED_CLASSES];
  uint32_t numAllocDataB[_KORCLIENT_DB_NUM_CLASSES];
} _korClient_msgPoolStats_t;

/*
 * The process-wide pool. Start-up fills _korClient_globalInfo_g.poolProps; _korClient_msgInit
 * copies the quanta and the ceiling from there. Other modules use the functions below, not the
 * lists directly (the per-thread caches and counters sit in front of them).
 */
typedef struct _korClient_msgPool {
  uint32_t initCalled;                                     /* initialised at least once */
  uint32_t dbQuantaSize[_KORCLIENT_DB_NUM_POOLED_CLASSES]; /* rising strictly */
  uint32_t dbCacheCap[_KORCLIENT_DB_NUM_POOLED_CLASSES];   /* per-thread cache room of each class */
  std::atomic<uint64_t> maxPoolMemSize;                    /* the ceiling, bytes (never cut to 32 bits) */
  std::atomic<uint64_t> totMemory;                         /* bytes taken from the heap and not given back */
  std::atomic<uint32_t> flushEpoch;                        /* bumped when thread caches must be emptied */
  std::atomic<uint32_t> containerRecSize;                  /* size of a container record, once known */
  _korClient_lifoHead_t freeMsgList;
  _korClient_lifoHead_t freeContainerList;
  _korClient_lifoHead_t freeDbList[_KORCLIENT_DB_NUM_POOLED_CLASSES];
} _korClient_msgPool_t;

/* ==== one thread's share of the pool ==== */

/*
 * A cache of free records or blocks of one kind, used by its thread only, and the number of that
 * kind the thread holds: what it took from the shared list or the heap and has not given back to
 * either, whether in its cache or handed out. A take from or a give to the cache changes count
 * alone; the number in use is the sum over the threads of held - count (modulo 2^32: an item
 * may be taken on one thread and given back on another).
 */
typedef struct _korClient_msgPoolCache {
  _korClient_lifoEntry_pt top_p;
  std::atomic<uint32_t> count; /* read by other threads when they sum the counters */
  std::atomic<uint32_t> held;
} _korClient_msgPoolCache_t;

/* A thread's counters that no fast path changes: one writer each (the thread), read by other
 * threads when summing. The free counts are what the thread pushed to minus what it popped from
 * the shared lists; what the caches hold is added when the counters are summed. */
typedef struct _korClient_msgPoolCounters {
  std::atomic<uint32_t> msgDups, msgReallocs;
  std::atomic<uint32_t> numFreeMsg, numFreeContainer;
  std::atomic<uint32_t> numFreeDataB[_KORCLIENT_DB_NUM_POOLED_CLASSES];
  std::atomic<uint32_t> numAllocExact; /* blocks of the exact class in use, taken minus given back */
} _korClient_msgPoolCounters_t;

/*
 * One thread's share of the pool. Its first cache line holds all that the message fast paths
 * read and change: the epoch, the record cache, the cache of the smallest block class and their
 * counters. popSeq is odd while the thread pops from a shared list: memory that has been on a
 * shared list is freed only after each odd popSeq seen has moved on. A thread whose share could
 * not be allocated uses the shared fallback, which has no caches and changes its counters and
 * pins with atomic read-modify-writes; it never takes the inline fast paths below.
 */
typedef struct alignas(64) _korClient_msgPoolThread { /* own cache lines: no false sharing */
  uint32_t epoch;                                     /* the pool's flushEpoch its caches belong to */
  std::atomic<uint32_t> msgAllocs, msgFrees;
  std::atomic<uint64_t> allocMemory; /* sum of dbSize over the blocks taken minus those given back */
  _korClient_msgPoolCache_t msgCache, dbCache[_KORCLIENT_DB_NUM_POOLED_CLASSES], contCache;
  bool shared;
  std::atomic<uint32_t> popSeq; /* own thread: odd while popping; shared: pops running */
  _korClient_listLink_t link;   /* on the registry of thread shares */
  _korClient_msgPoolCounters_t c;
} _korClient_msgPoolThread_t;
static_assert(offsetof(_korClient_msgPoolThread_t, dbCache) + sizeof(_korClient_msgPoolCache_t) <= 64,
              "the fast paths of the smallest class change one cache line");

/* The calling thread's own share, NULL until its first pool call (and for the fallback).
 * initial-exec: read without a call. */
extern __thread _korClient_msgPoolThread_t *_korClient_msgPool_myThread
  __attribute__((tls_model("initial-exec"), visibility("hidden")));

/* Per-thread cache room for records of each kind. */
#define _KORCLIENT_MSGPOOL_RECORD_CACHE_CAP 64u

extern "C" {

extern _korClient_msgPool_t _korClient_msgPool_s;

/* ==== pool set-up, statistics ==== */

/* Initialises the pool (library start-up); a second call cleans it up first. */
korClient_returnCode_t _korClient_msgInit(void);
/* Frees everything on the free lists and reports what is still in use (last library cleanup). */
korClient_returnCode_t _korClient_msg_cleanup(void);
/* Zeroes every reported counter (the pool's own accounting is not disturbed). */
void _korClient_msg_resetAllStats(void);
/* The summed counters. */
void _korClient_msgPool_getStats(_korClient_msgPoolStats_t *stats_p);

/* ==== container records (for the container module) ==== */

/* A record of recSize bytes from the free list or the heap, counted in use; its contents are
 * undefined. KORCLIENT_FAIL (OUT_OF_MEMORY stored) when the heap has none. */
korClient_returnCode_t _korClient_msgPool_takeContainerRecord(void **rec_pp, uint32_t recSize);
/* Gives a record back: to the free list while the pool is under its ceiling, else the heap. */
void _korClient_msgPool_giveContainerRecord(void *rec_p, uint32_t recSize);
/* Counts one re-allocation of container data (msgReallocs). */
void _korClient_msgPool_countRealloc(void);

/* ==== data blocks ==== */

/* A block of at least size bytes with one reference (smallest class that holds size, exact
 * size above the largest quantum). */
korClient_returnCode_t _korClient_datablock_alloc(_korClient_datab_pt *returnDatab_p, uint32_t size);
/* Drops one reference; the last one gives the block back to the pool (or the heap). The file
 * and line name the releaser in the texts of a count found at or below zero. */
void _korClient_datablock_releaseDbg(_korClient_datab_pt datab_p, const char *file_p, int line);

/* ==== message records (for the message module) ==== */

/* A record from the thread's cache, the free list or the heap, counted as allocated; its
 * contents are undefined. NULL when the heap has none (nothing stored). */
struct _korClient_msg *_korClient_msgPool_takeMsgRecord(void);
/* Gives a freed message's record back, counted as freed: to the thread's cache or the free
 * list while the pool is under its ceiling, else the heap. */
void _korClient_msgPool_giveMsgRecord(struct _korClient_msg *msg_p);
/* Gives back a record that never became a message (no handle could be had): to the heap. */
void _korClient_msgPool_dropMsgRecord(struct _korClient_msg *msg_p);
/* Counts one duplicated message (msgDups). */
void _korClient_msgPool_countDup(void);

} /* extern "C" */

/* Releases one reference of a block, naming the caller in the texts. */
#define _korClient_datablock_release(datab_p) _korClient_datablock_releaseDbg((datab_p), __FILE__, __LINE__)

/* ==== fast paths ====
 *
 * The common cases of the calls above, inlined into the message module's hot paths: a thread
 * whose share is current takes from and gives to its own caches without a call, a shared cache
 * line or a locked instruction. Everything else (a first call, an empty or full cache, the
 * ceiling reached, quanta changed by a restart, the shared fallback) goes to the exported calls,
 * which do the same with every check. An operation asks once for the thread's share: t_p from
 * _korClient_msgPool_fastThread for taking, from _korClient_msgPool_putThread for giving back
 * (NULL: always the exported call).
 */

/* The calling thread's share when its caches are current, else NULL. */
static inline _korClient_msgPoolThread_t *_korClient_msgPool_fastThread(void)
{
  _korClient_msgPoolThread_t *t_p = _korClient_msgPool_myThread;
  if (__builtin_expect(t_p == NULL || t_p->epoch != _korClient_msgPool_s.flushEpoch.load(std::memory_order_relaxed),
                       0)) {
    return NULL;
  }
  return t_p;
}

static inline bool _korClient_msgPool_underCeiling(void)
{
  return _korClient_msgPool_s.totMemory.load(std::memory_order_relaxed) <
         _korClient_msgPool_s.maxPoolMemSize.load(std::memory_order_relaxed);
}

/* The share for giving records and blocks back: as _korClient_msgPool_fastThread, and NULL
 * while the pool is not under its ceiling (what is given back then goes to the heap). */
static inline _korClient_msgPoolThread_t *_korClient_msgPool_putThread(void)
{
  _korClient_msgPoolThread_t *t_p = _korClient_msgPool_fastThread();
  return t_p != NULL && _korClient_msgPool_underCeiling() ? t_p : NULL;
}

/* A counter change by its only writer: an increase, or with kDown a decrease (one sub, no
 * negation first). On x86 one add or sub instruction: readers on other threads (relaxed loads)
 * see the old or the new value, as with a load and a store. */
template <bool kDown, typename T>
static inline void _korClient_msgPool_change(std::atomic<T> &ctr, T delta)
{
#if defined(__x86_64__) || defined(__i386__)
  static_assert(sizeof(std::atomic<T>) == sizeof(T), "a counter is its value");
  if constexpr (sizeof(T) <= sizeof(void *)) {
    if constexpr (kDown) {
      __asm__("sub %1, %0" : "+m"(*reinterpret_cast<T *>(&ctr)) : "er"(delta) : "cc");
    } else {
      __asm__("add %1, %0" : "+m"(*reinterpret_cast<T *>(&ctr)) : "er"(delta) : "cc");
    }
    return;
  }
#endif
  T v = ctr.load(std::memory_order_relaxed);
  ctr.store(kDown ? v - delta : v + delta, std::memory_order_relaxed);
}

template <typename T>
static inline void _korClient_msgPool_bump(std::atomic<T> &ctr, T delta)
{
  _korClient_msgPool_change<false>(ctr, delta);
}

template <typename T>
static inline void _korClient_msgPool_drop(std::atomic<T> &ctr, T delta)
{
  _korClient_msgPool_change<true>(ctr, delta);
}

static inline void *_korClient_msgPool_cachePop(_korClient_msgPoolCache_t *c_p)
{
  _korClient_lifoEntry_pt e_p = c_p->top_p;
  if (e_p == NULL) return NULL;
  /* the link is read and written atomically: a late pop of a shared list may still read it */
  c_p->top_p = __atomic_load_n(&e_p->next_p, __ATOMIC_RELAXED);
  _korClient_msgPool_bump(c_p->count, (uint32_t)-1);
  return e_p;
}

static inline void _korClient_msgPool_cachePush(_korClient_msgPoolCache_t *c_p, void *item_p)
{
  _korClient_lifoEntry_pt e_p = static_cast<_korClient_lifoEntry_pt>(item_p);
  __atomic_store_n(&e_p->next_p, c_p->top_p, __ATOMIC_RELAXED);
  c_p->top_p = e_p;
  _korClient_msgPool_bump(c_p->count, 1u);
}

/* _korClient_msgPool_takeMsgRecord. */
static inline struct _korClient_msg *_korClient_msgPool_takeMsg(_korClient_msgPoolThread_t *t_p)
{
  void *rec_p = t_p != NULL ? _korClient_msgPool_cachePop(&t_p->msgCache) : NULL;
  if (__builtin_expect(rec_p == NULL, 0)) return _korClient_msgPool_takeMsgRecord();
  _korClient_msgPool_bump(t_p->msgAllocs, 1u);
  return static_cast<struct _korClient_msg *>(rec_p);
}

/* _korClient_msgPool_giveMsgRecord; t_p from _korClient_msgPool_putThread. */
static inline void _korClient_msgPool_giveMsg(_korClient_msgPoolThread_t *t_p, struct _korClient_msg *msg_p)
{
  if (__builtin_expect(
        t_p == NULL || t_p->msgCache.count.load(std::memory_order_relaxed) >= _KORCLIENT_MSGPOOL_RECORD_CACHE_CAP, 0)) {
    _korClient_msgPool_giveMsgRecord(msg_p);
    return;
  }
  _korClient_msgPool_bump(t_p->msgFrees, 1u);
  _korClient_msgPool_cachePush(&t_p->msgCache, msg_p);
}

/* The block on top of the thread's cache of a class when it may be handed out for that class,
 * else NULL; nothing changes (t_p from _korClient_msgPool_fastThread, not NULL). */
static inline _korClient_datab_pt _korClient_msgPool_peekBlock(_korClient_msgPoolThread_t *t_p, uint32_t cls)
{
  _korClient_datab_pt db_p = reinterpret_cast<_korClient_datab_pt>(t_p->dbCache[cls].top_p);
  /* a block cached under other quanta is never handed out for this class */
  if (__builtin_expect(db_p == NULL || db_p->dbSize != _korClient_msgPool_s.dbQuantaSize[cls], 0)) return NULL;
  return db_p;
}

/* Takes the block _korClient_msgPool_peekBlock gave off the cache, counted as
 * _korClient_datablock_alloc counts it. */
static inline void _korClient_msgPool_takePeekedBlock(_korClient_msgPoolThread_t *t_p, uint32_t cls,
                                                      _korClient_datab_pt db_p)
{
  _korClient_msgPoolCache_t *c_p = &t_p->dbCache[cls];
  /* the link is read and written atomically: a late pop of a shared list may still read it */
  c_p->top_p = __atomic_load_n(&db_p->entry.next_p, __ATOMIC_RELAXED);
  _korClient_msgPool_bump(c_p->count, (uint32_t)-1);
  __atomic_store_n(&db_p->entry.next_p, NULL, __ATOMIC_RELAXED);
  _korClient_msgPool_bump(t_p->allocMemory, (uint64_t)db_p->dbSize);
  db_p->dbRefCount.store(1, std::memory_order_relaxed);
}

/* A block of at least size bytes from the thread's own cache, counted as _korClient_datablock_alloc
 * counts it; NULL when the cache has none (t_p from _korClient_msgPool_fastThread). */
static inline _korClient_datab_pt _korClient_msgPool_cachedBlock(_korClient_msgPoolThread_t *t_p, uint32_t size)
{
  if (t_p == NULL) return NULL;
  const uint32_t *q_a = _korClient_msgPool_s.dbQuantaSize;
  uint32_t cls = 0;
  while (cls < _KORCLIENT_DB_NUM_POOLED_CLASSES && size > q_a[cls]) cls++;
  if (cls == _KORCLIENT_DB_NUM_POOLED_CLASSES) return NULL;
  _korClient_datab_pt db_p = _korClient_msgPool_peekBlock(t_p, cls);
  if (db_p != NULL) _korClient_msgPool_takePeekedBlock(t_p, cls, db_p);
  return db_p;
}

/* _korClient_datablock_alloc; t_p from _korClient_msgPool_fastThread. */
static inline korClient_returnCode_t _korClient_msgPool_allocBlock(_korClient_msgPoolThread_t *t_p,
                                                                   _korClient_datab_pt *db_pp, uint32_t size)
{
  _korClient_datab_pt db_p = _korClient_msgPool_cachedBlock(t_p, size);
  if (__builtin_expect(db_p != NULL, 1)) {
    *db_pp = db_p;
    return KORCLIENT_OK;
  }
  return _korClient_datablock_alloc(db_pp, size);
}

/* _korClient_datablock_release; t_p from _korClient_msgPool_putThread; file_p and line name the
 * releaser, as there. */
static inline void _korClient_msgPool_releaseBlock(_korClient_msgPoolThread_t *t_p, _korClient_datab_pt db_p,
                                                   const char *file_p, int line)
{
  uint32_t cls = db_p->dbQuanta;
  /* the class's cache, its address formed once (only followed for a pooled class) */
  _korClient_msgPoolCache_t *c_p = t_p != NULL ? &t_p->dbCache[cls] : NULL;
  if (__builtin_expect(t_p != NULL && cls < _KORCLIENT_DB_NUM_POOLED_CLASSES &&
                         db_p->dbRefCount.load(std::memory_order_acquire) == 1 &&
                         db_p->dbSize == _korClient_msgPool_s.dbQuantaSize[cls] &&
                         c_p->count.load(std::memory_order_relaxed) < _korClient_msgPool_s.dbCacheCap[cls],
                       1)) {
    /* the caller holds the only reference: nobody else can change the count */
    db_p->dbRefCount.store(0, std::memory_order_relaxed);
    _korClient_msgPool_drop(t_p->allocMemory, (uint64_t)db_p->dbSize);
    _korClient_msgPool_cachePush(c_p, db_p);
    return;
  }
  _korClient_datablock_releaseDbg(db_p, file_p, line);
}

#endif /* _KORCLIENT_MSGPOOL_H */
