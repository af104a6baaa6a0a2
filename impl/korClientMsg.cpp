/*
 * korClientMsg.cpp: messages, data blocks and the message pool (allocation, duplicate, reset,
 * free, the part operations, the pool ceiling and statistics) and every header-field accessor
 * of a message (destinations, attachment forms, flags, times, ids).
 */
#include "_korClientMsg.h"

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "_korClientContainer.h"
#include "_korClientOS.h"
#include "_korClientSession.h"

/* ===================================================================================== */
/* ==== the pool                                                                     ==== */
/* ===================================================================================== */

_korClient_msgPool_t _korClient_msgPool_s;

namespace {

constexpr uint32_t kNumParts = _KORCLIENT_BUFINFO_NUM_PARTS;
constexpr uint32_t kPooled = _KORCLIENT_DB_NUM_POOLED_CLASSES;
constexpr uint32_t kExact = _KORCLIENT_DB_EXACT_CLASS;

/* The block header, rounded up so that the data behind it is 16-byte aligned. */
constexpr uint32_t kDbHdrSize = (uint32_t)((sizeof(_korClient_datab_t) + 15u) & ~(size_t)15u);
constexpr uint32_t kMsgRecSize = (uint32_t)sizeof(_korClient_msg_t);

/* Per-thread cache room: records of each kind, and bytes of blocks per class. */
constexpr uint32_t kRecordCacheCap = 64;
constexpr uint64_t kBlockCacheBytes = 256u * 1024u;
constexpr uint32_t kBlockCacheMaxCount = 64;

constexpr uint32_t kTrimLoopLimit = 10000000;

/* A counter with one writer (its thread); other threads read it when summing. */
struct Counter32 {
  std::atomic<uint32_t> v{0};
  uint32_t get() const { return v.load(std::memory_order_relaxed); }
};
struct Counter64 {
  std::atomic<uint64_t> v{0};
  uint64_t get() const { return v.load(std::memory_order_relaxed); }
};

struct ThreadCounters {
  Counter32 msgAllocs, msgFrees, msgDups, msgReallocs;
  Counter32 numFreeMsg, numAllocMsg, numFreeContainer, numAllocContainer;
  Counter32 numFreeDataB[kPooled];
  Counter32 numAllocDataB[_KORCLIENT_DB_NUM_CLASSES];
  Counter64 allocMemory;
};

/* A cache of free records or blocks of one kind, used by its thread only. */
struct Cache {
  _korClient_lifoEntry_pt top_p = nullptr;
  std::atomic<uint32_t> count{0}; /* read by cleanup on another thread */
};

/*
 * One thread's share of the pool. popSeq is odd while the thread pops from a shared list:
 * memory that has been on a shared list is freed only after each odd popSeq seen has moved on.
 * A record that could not be allocated for its own thread is replaced by the shared fallback,
 * which has no caches and changes its counters and pins with atomic read-modify-writes.
 */
struct alignas(64) PoolThread { /* own cache lines: no false sharing between threads */
  PoolThread *next_p = nullptr;
  PoolThread *prev_p = nullptr;
  bool shared = false;
  std::atomic<uint32_t> popSeq{0}; /* own thread: odd while popping; shared: pops running */
  uint32_t epoch = 0;
  Cache msgCache, contCache, dbCache[kPooled];
  ThreadCounters c;
};

inline void cntAdd(PoolThread *t_p, Counter32 &ctr, uint32_t d)
{
  if (__builtin_expect(t_p->shared, 0)) {
    ctr.v.fetch_add(d, std::memory_order_relaxed);
  } else {
    ctr.v.store(ctr.v.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
  }
}
inline void cntAdd64(PoolThread *t_p, Counter64 &ctr, uint64_t d)
{
  if (__builtin_expect(t_p->shared, 0)) {
    ctr.v.fetch_add(d, std::memory_order_relaxed);
  } else {
    ctr.v.store(ctr.v.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
  }
}
inline void cntSub(PoolThread *t_p, Counter32 &ctr, uint32_t d)
{
  cntAdd(t_p, ctr, 0u - d);
}
inline void cntSub64(PoolThread *t_p, Counter64 &ctr, uint64_t d)
{
  cntAdd64(t_p, ctr, 0u - d);
}

/* A block of summed counters (plain values; used under the registry lock). */
struct Sums {
  uint32_t msgAllocs, msgFrees, msgDups, msgReallocs;
  uint32_t numFreeMsg, numAllocMsg, numFreeContainer, numAllocContainer;
  uint32_t numFreeDataB[kPooled];
  uint32_t numAllocDataB[_KORCLIENT_DB_NUM_CLASSES];
  uint64_t allocMemory;
};

void addCounters(Sums &s, const ThreadCounters &c)
{
  s.msgAllocs += c.msgAllocs.get();
  s.msgFrees += c.msgFrees.get();
  s.msgDups += c.msgDups.get();
  s.msgReallocs += c.msgReallocs.get();
  s.numFreeMsg += c.numFreeMsg.get();
  s.numAllocMsg += c.numAllocMsg.get();
  s.numFreeContainer += c.numFreeContainer.get();
  s.numAllocContainer += c.numAllocContainer.get();
  for (uint32_t i = 0; i < kPooled; i++) s.numFreeDataB[i] += c.numFreeDataB[i].get();
  for (uint32_t i = 0; i < _KORCLIENT_DB_NUM_CLASSES; i++) s.numAllocDataB[i] += c.numAllocDataB[i].get();
  s.allocMemory += c.allocMemory.get();
}

/* Memory waiting to go back to the heap until no pop can still read it. Its first word (the
 * free-list link that a late pop may read) is left alone. */
struct Retired {
  void *linkWord;
  Retired *next_p;
  uint64_t bytes;
};
static_assert(sizeof(Retired) <= sizeof(_korClient_datab_t), "a block header must hold a retire record");
static_assert(sizeof(Retired) <= sizeof(_korClient_msg_t), "a message record must hold a retire record");

/*
 * The registry of thread shares, the totals of threads that have ended and the memory waiting
 * to be freed. The lock is statically initialised: threads register and end before start-up
 * and after cleanup too. It guards slow paths only (thread start and end, heap frees of pooled
 * memory, statistics reads).
 */
pthread_mutex_t g_registryLock = PTHREAD_MUTEX_INITIALIZER;
PoolThread *g_threads_p = nullptr;
PoolThread g_sharedThread;
Sums g_endedSums; /* the counters of threads that have ended */
Sums g_baseline;  /* subtracted from every reported counter */
uint64_t g_totMemoryBaseline;
Retired *g_retired_p = nullptr;
std::atomic<uint32_t> g_nextFlushEpoch{1};

struct RegistryGuard {
  RegistryGuard() { pthread_mutex_lock(&g_registryLock); }
  ~RegistryGuard() { pthread_mutex_unlock(&g_registryLock); }
  RegistryGuard(const RegistryGuard &) = delete;
  RegistryGuard &operator=(const RegistryGuard &) = delete;
};

/* initial-exec: one pointer of static TLS, read without a call on every pool operation */
__attribute__((tls_model("initial-exec"))) thread_local PoolThread *t_poolThread = nullptr;

void flushCaches(PoolThread *t_p);
void endThread(PoolThread *t_p);

/* Ends the thread's share when the thread ends. */
struct PoolThreadOwner {
  PoolThread *t_p = nullptr;
  ~PoolThreadOwner()
  {
    if (t_p != nullptr) {
      t_poolThread = nullptr;
      endThread(t_p);
      t_p = nullptr;
    }
  }
};
thread_local PoolThreadOwner t_poolThreadOwner;

PoolThread *registerThread()
{
  void *mem_p = nullptr;
  if (posix_memalign(&mem_p, alignof(PoolThread), sizeof(PoolThread)) != 0) mem_p = nullptr;
  if (mem_p == nullptr) {
    g_sharedThread.shared = true;
    return &g_sharedThread;
  }
  PoolThread *t_p = new (mem_p) PoolThread();
  t_p->epoch = _korClient_msgPool_s.flushEpoch.load(std::memory_order_relaxed);
  {
    RegistryGuard g;
    t_p->next_p = g_threads_p;
    if (g_threads_p != nullptr) g_threads_p->prev_p = t_p;
    g_threads_p = t_p;
  }
  t_poolThreadOwner.t_p = t_p;
  t_poolThread = t_p;
  return t_p;
}

inline PoolThread *myThread()
{
  PoolThread *t_p = t_poolThread;
  if (__builtin_expect(t_p != nullptr, 1)) return t_p;
  return registerThread();
}

inline bool underCeiling()
{
  return _korClient_msgPool_s.totMemory.load(std::memory_order_relaxed) <
         _korClient_msgPool_s.maxPoolMemSize.load(std::memory_order_relaxed);
}

/*
 * Pops from a shared list, announcing the pop so that no entry is freed under it.
 *
 * Why this is enough: the announcement (a seq_cst store of an odd popSeq) comes before a
 * seq_cst load of the head, and the pop's own loads of the head read that value or a newer
 * one. A thread that frees memory X first takes X off every list (a seq_cst swap of the head,
 * R) and later reads each popSeq with a seq_cst load (L). If L still sees the even value, the
 * announcement follows L in the single order of seq_cst operations, so the head load follows R
 * and cannot return X: that pop never reads X. If L sees an odd value, the freeing thread waits
 * until that value changes, that is until the pop has finished.
 */
_korClient_lifoEntry_pt sharedPop(PoolThread *t_p, _korClient_lifoHead_pt head_p)
{
  if (__atomic_load_n(&head_p->head, __ATOMIC_RELAXED) == 0) return nullptr;
  _korClient_lifoEntry_pt e_p = nullptr;
  if (__builtin_expect(t_p->shared, 0)) {
    t_p->popSeq.fetch_add(1, std::memory_order_seq_cst);
    if (__atomic_load_n(&head_p->head, __ATOMIC_SEQ_CST) != 0) e_p = _korClient_lifoPop(head_p);
    t_p->popSeq.fetch_sub(1, std::memory_order_release);
  } else {
    uint32_t s = t_p->popSeq.load(std::memory_order_relaxed);
    t_p->popSeq.store(s + 1, std::memory_order_seq_cst);
    if (__atomic_load_n(&head_p->head, __ATOMIC_SEQ_CST) != 0) e_p = _korClient_lifoPop(head_p);
    t_p->popSeq.store(s + 2, std::memory_order_release);
  }
  return e_p;
}

/* Waits (briefly) until no pop that was running when the caller looked can still read an
 * entry; false when some pop is still running (its thread was pre-empted inside it). */
bool popsQuiescent()
{
  for (PoolThread *t_p = g_threads_p; t_p != nullptr; t_p = t_p->next_p) {
    uint32_t s = t_p->popSeq.load(std::memory_order_seq_cst);
    if ((s & 1u) == 0) continue;
    int spins = 0;
    while (t_p->popSeq.load(std::memory_order_seq_cst) == s) {
      if (++spins > 4000) return false;
      if ((spins & 63) == 0) sched_yield();
    }
  }
  if (g_sharedThread.shared) {
    int spins = 0;
    while (g_sharedThread.popSeq.load(std::memory_order_seq_cst) != 0) {
      if (++spins > 4000) return false;
      if ((spins & 63) == 0) sched_yield();
    }
  }
  return true;
}

/* Frees what waits on the retire list once no pop can still read it. Call with the lock. */
void reclaimLocked()
{
  if (g_retired_p == nullptr || !popsQuiescent()) return;
  Retired *r_p = g_retired_p;
  g_retired_p = nullptr;
  uint64_t bytes = 0;
  while (r_p != nullptr) {
    Retired *next_p = r_p->next_p;
    bytes += r_p->bytes;
    free(r_p);
    r_p = next_p;
  }
  _korClient_msgPool_s.totMemory.fetch_sub(bytes, std::memory_order_relaxed);
}

/* Gives memory that may have been on a shared list back to the heap; totMemory drops when it
 * is really freed. */
void heapFreePooled(void *mem_p, uint64_t bytes)
{
  Retired *r_p = static_cast<Retired *>(mem_p);
  RegistryGuard g;
  r_p->next_p = g_retired_p;
  r_p->bytes = bytes;
  g_retired_p = r_p;
  reclaimLocked();
}

/* Heap memory that was never on a list (class 5 blocks). */
void heapFreeUnpooled(void *mem_p, uint64_t bytes)
{
  free(mem_p);
  _korClient_msgPool_s.totMemory.fetch_sub(bytes, std::memory_order_relaxed);
}

/* ---- per-kind helpers ---- */

enum class Kind { Msg, Container, Block };

/* memset of a record-sized block. With the size known, the compiler inlines "rep stos",
 * which starts slowly on some CPUs; glibc's memset uses vector stores at this size. */
inline void zeroBytes(void *p_p, size_t n)
{
  asm("" : "+r"(n));
  memset(p_p, 0, n);
}

inline void cachePush(Cache &c, void *item_p)
{
  _korClient_lifoEntry_pt e_p = static_cast<_korClient_lifoEntry_pt>(item_p);
  /* a late pop of a shared list may still read this link: written atomically */
  __atomic_store_n(&e_p->next_p, c.top_p, __ATOMIC_RELAXED);
  c.top_p = e_p;
  c.count.store(c.count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

inline void *cachePop(Cache &c)
{
  _korClient_lifoEntry_pt e_p = c.top_p;
  if (e_p == nullptr) return nullptr;
  c.top_p = __atomic_load_n(&e_p->next_p, __ATOMIC_RELAXED);
  c.count.store(c.count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  return e_p;
}

inline void checkEpoch(PoolThread *t_p)
{
  uint32_t e = _korClient_msgPool_s.flushEpoch.load(std::memory_order_relaxed);
  if (__builtin_expect(t_p->epoch != e, 0)) {
    t_p->epoch = e;
    flushCaches(t_p);
  }
}

uint32_t containerRecSize()
{
  return _korClient_msgPool_s.containerRecSize.load(std::memory_order_relaxed);
}

/* Heap bytes of a block: header and data. */
inline uint64_t blockBytes(const _korClient_datab_t *db_p)
{
  return (uint64_t)db_p->dbSize + kDbHdrSize;
}

inline bool blockFitsClass(const _korClient_datab_t *db_p)
{
  return db_p->dbQuanta < kPooled && db_p->dbSize == _korClient_msgPool_s.dbQuantaSize[db_p->dbQuanta];
}

/*
 * The free counters of a thread count what it pushed to and popped from the shared lists;
 * what its caches hold is counted by the caches themselves and added when the counters are
 * summed, so that a cache push or pop changes one counter only.
 */

inline _korClient_lifoHead_pt recordList(Kind kind)
{
  return kind == Kind::Msg ? &_korClient_msgPool_s.freeMsgList : &_korClient_msgPool_s.freeContainerList;
}
inline Cache &recordCache(PoolThread *t_p, Kind kind)
{
  return kind == Kind::Msg ? t_p->msgCache : t_p->contCache;
}
inline Counter32 &recordFreeCounter(PoolThread *t_p, Kind kind)
{
  return kind == Kind::Msg ? t_p->c.numFreeMsg : t_p->c.numFreeContainer;
}

/* A free record from the thread's cache or the shared list, or NULL. */
inline void *popFreeRecord(PoolThread *t_p, Kind kind)
{
  void *rec_p = cachePop(recordCache(t_p, kind));
  if (rec_p != nullptr) return rec_p;
  rec_p = sharedPop(t_p, recordList(kind));
  if (rec_p != nullptr) cntSub(t_p, recordFreeCounter(t_p, kind), 1);
  return rec_p;
}

/* A free block of a class from the thread's cache or the shared list, or NULL. */
inline _korClient_datab_pt popFreeBlock(PoolThread *t_p, uint32_t cls)
{
  void *rec_p = cachePop(t_p->dbCache[cls]);
  if (rec_p != nullptr) return static_cast<_korClient_datab_pt>(rec_p);
  rec_p = sharedPop(t_p, &_korClient_msgPool_s.freeDbList[cls]);
  if (rec_p != nullptr) cntSub(t_p, t_p->c.numFreeDataB[cls], 1);
  return static_cast<_korClient_datab_pt>(rec_p);
}

/* A record from the thread's cache, the shared list or the heap (counted in totMemory); NULL
 * when the heap has none. Its contents are undefined. */
inline void *takeRecord(PoolThread *t_p, Kind kind, uint32_t recSize)
{
  void *rec_p = popFreeRecord(t_p, kind);
  if (rec_p != nullptr) return rec_p;
  /* room for the retire record written into it when it goes back to the heap */
  rec_p = malloc(recSize < sizeof(Retired) ? sizeof(Retired) : recSize);
  if (rec_p != nullptr) _korClient_msgPool_s.totMemory.fetch_add(recSize, std::memory_order_relaxed);
  return rec_p;
}

/* Puts a free record back: own cache, shared list, or (above the ceiling) the heap. */
inline void putRecord(PoolThread *t_p, Kind kind, void *rec_p, uint32_t recSize, bool useCache)
{
  if (!underCeiling()) {
    heapFreePooled(rec_p, recSize);
    return;
  }
  Cache &c = recordCache(t_p, kind);
  if (useCache && !t_p->shared && c.count.load(std::memory_order_relaxed) < kRecordCacheCap) {
    cachePush(c, rec_p);
    return;
  }
  cntAdd(t_p, recordFreeCounter(t_p, kind), 1);
  _korClient_lifoPush(recordList(kind), static_cast<_korClient_lifoEntry_pt>(rec_p));
}

/* Puts a block whose last reference is gone back: own cache, its class's list, or the heap. */
inline void putBlock(PoolThread *t_p, _korClient_datab_pt db_p, bool useCache)
{
  if (db_p->dbQuanta >= kPooled) {
    heapFreeUnpooled(db_p, blockBytes(db_p));
    return;
  }
  if (!underCeiling() || !blockFitsClass(db_p)) {
    heapFreePooled(db_p, blockBytes(db_p));
    return;
  }
  uint32_t cls = db_p->dbQuanta;
  Cache &c = t_p->dbCache[cls];
  if (useCache && !t_p->shared && c.count.load(std::memory_order_relaxed) < _korClient_msgPool_s.dbCacheCap[cls]) {
    cachePush(c, db_p);
    return;
  }
  cntAdd(t_p, t_p->c.numFreeDataB[cls], 1);
  _korClient_lifoPush(&_korClient_msgPool_s.freeDbList[cls], &db_p->entry);
}

inline _korClient_datab_pt takeBlock(PoolThread *t_p, uint32_t cls)
{
  for (;;) {
    _korClient_datab_pt db_p = popFreeBlock(t_p, cls);
    if (db_p == nullptr) return nullptr;
    if (__builtin_expect(blockFitsClass(db_p) && db_p->dbQuanta == cls, 1)) return db_p;
    /* pooled under other quanta: never hand it out for this class */
    heapFreePooled(db_p, blockBytes(db_p));
  }
}

/* Gives one free record of the kind, or one free block of the class, back to the heap; false
 * when there is none. */
bool heapFreeOneRecord(PoolThread *t_p, Kind kind)
{
  void *rec_p = popFreeRecord(t_p, kind);
  if (rec_p == nullptr) return false;
  heapFreePooled(rec_p, kind == Kind::Msg ? kMsgRecSize : containerRecSize());
  return true;
}
bool heapFreeOneBlock(PoolThread *t_p, uint32_t cls)
{
  _korClient_datab_pt db_p = popFreeBlock(t_p, cls);
  if (db_p == nullptr) return false;
  heapFreePooled(db_p, blockBytes(db_p));
  return true;
}

/* Empties a thread's caches onto the shared lists (or the heap above the ceiling). */
void flushCaches(PoolThread *t_p)
{
  void *rec_p;
  while ((rec_p = cachePop(t_p->msgCache)) != nullptr) putRecord(t_p, Kind::Msg, rec_p, kMsgRecSize, false);
  while ((rec_p = cachePop(t_p->contCache)) != nullptr) {
    putRecord(t_p, Kind::Container, rec_p, containerRecSize(), false);
  }
  for (uint32_t cls = 0; cls < kPooled; cls++) {
    while ((rec_p = cachePop(t_p->dbCache[cls])) != nullptr) {
      putBlock(t_p, static_cast<_korClient_datab_pt>(rec_p), false);
    }
  }
}

void endThread(PoolThread *t_p)
{
  flushCaches(t_p);
  {
    RegistryGuard g;
    addCounters(g_endedSums, t_p->c);
    if (t_p->prev_p != nullptr) {
      t_p->prev_p->next_p = t_p->next_p;
    } else {
      g_threads_p = t_p->next_p;
    }
    if (t_p->next_p != nullptr) t_p->next_p->prev_p = t_p->prev_p;
  }
  t_p->~PoolThread();
  free(t_p);
}

/* Sums every thread's counters (raw, without the baseline). Call with the lock. */
Sums sumLocked()
{
  Sums s = g_endedSums;
  addCounters(s, g_sharedThread.c);
  for (PoolThread *t_p = g_threads_p; t_p != nullptr; t_p = t_p->next_p) {
    addCounters(s, t_p->c);
    s.numFreeMsg += t_p->msgCache.count.load(std::memory_order_relaxed);
    s.numFreeContainer += t_p->contCache.count.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < kPooled; i++) s.numFreeDataB[i] += t_p->dbCache[i].count.load(std::memory_order_relaxed);
  }
  return s;
}

/* What other threads' caches hold: counts and bytes. Call with the lock. */
struct CacheHoldings {
  uint32_t msgs, containers, blocks[kPooled];
  uint64_t bytes;
};
CacheHoldings otherCachesLocked(PoolThread *self_p)
{
  CacheHoldings h{};
  for (PoolThread *t_p = g_threads_p; t_p != nullptr; t_p = t_p->next_p) {
    if (t_p == self_p) continue;
    h.msgs += t_p->msgCache.count.load(std::memory_order_relaxed);
    h.containers += t_p->contCache.count.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < kPooled; i++) h.blocks[i] += t_p->dbCache[i].count.load(std::memory_order_relaxed);
  }
  h.bytes = (uint64_t)h.msgs * kMsgRecSize + (uint64_t)h.containers * containerRecSize();
  for (uint32_t i = 0; i < kPooled; i++) {
    h.bytes += (uint64_t)h.blocks[i] * ((uint64_t)_korClient_msgPool_s.dbQuantaSize[i] + kDbHdrSize);
  }
  return h;
}

uint64_t retiredBytesLocked()
{
  uint64_t b = 0;
  for (Retired *r_p = g_retired_p; r_p != nullptr; r_p = r_p->next_p) b += r_p->bytes;
  return b;
}

void bumpFlushEpoch()
{
  _korClient_msgPool_s.flushEpoch.store(g_nextFlushEpoch.fetch_add(1, std::memory_order_relaxed),
                                        std::memory_order_relaxed);
}

/* Room of each class in a thread cache, from the quanta. */
void setCacheCaps()
{
  for (uint32_t i = 0; i < kPooled; i++) {
    uint32_t q = _korClient_msgPool_s.dbQuantaSize[i];
    uint64_t n = q == 0 ? 0 : kBlockCacheBytes / q;
    _korClient_msgPool_s.dbCacheCap[i] = (uint32_t)(n > kBlockCacheMaxCount ? kBlockCacheMaxCount : n);
  }
}

/* The size class for a request: the first quantum that holds it, else the exact class. */
inline uint32_t classFor(uint32_t size)
{
  for (uint32_t i = 0; i < kPooled; i++) {
    if (size <= _korClient_msgPool_s.dbQuantaSize[i]) return i;
  }
  return kExact;
}

} /* namespace */

/* ---- pool set-up and tear-down ---- */

extern "C" korClient_returnCode_t _korClient_msg_cleanup(void)
{
  _korClient_msgPool_t &pool = _korClient_msgPool_s;
  if (!pool.initCalled) return KORCLIENT_OK;
  PoolThread *t_p = myThread();
  /* other threads empty their caches when they next use the pool */
  bumpFlushEpoch();
  t_p->epoch = pool.flushEpoch.load(std::memory_order_relaxed);
  bool inUse = false;

  Sums s;
  {
    RegistryGuard g;
    s = sumLocked();
  }
  if (s.numAllocMsg != 0) {
    inUse = true;
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Currently allocated %d messages not released", (int)s.numAllocMsg);
  }
  while (heapFreeOneRecord(t_p, Kind::Msg)) {
  }

  if (s.numAllocContainer != 0) {
    inUse = true;
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Currently allocated %d containers not released", (int)s.numAllocContainer);
  }
  while (heapFreeOneRecord(t_p, Kind::Container)) {
  }

  for (uint32_t cls = 0; cls < kPooled; cls++) {
    if (s.numAllocDataB[cls] != 0) {
      inUse = true;
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Currently allocated %d data blocks not released",
                         (int)s.numAllocDataB[cls]);
    }
    while (heapFreeOneBlock(t_p, cls)) {
    }
  }
  if (s.numAllocDataB[kExact] != 0) inUse = true;

  /* what is still free but not found here lies in other threads' caches (they flush it) */
  RegistryGuard g;
  reclaimLocked();
  Sums after = sumLocked();
  CacheHoldings held = otherCachesLocked(t_p);
  if (after.numFreeMsg != held.msgs) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "%d free messages not found", (int)(after.numFreeMsg - held.msgs));
  }
  if (after.numFreeContainer != held.containers) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "%d free containers not found",
                       (int)(after.numFreeContainer - held.containers));
  }
  for (uint32_t cls = 0; cls < kPooled; cls++) {
    if (after.numFreeDataB[cls] != held.blocks[cls]) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "%d free data blocks in quanta %d (size=%d) not found",
                         (int)(after.numFreeDataB[cls] - held.blocks[cls]), (int)cls, (int)pool.dbQuantaSize[cls]);
    }
  }
  uint64_t tot = pool.totMemory.load(std::memory_order_relaxed);
  uint64_t accounted = held.bytes + retiredBytesLocked();
  if (!inUse && tot != accounted) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "All memory released but %lld bytes still unaccounted for",
                       (long long)(tot - accounted));
  }
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_msgInit(void)
{
  _korClient_msgPool_t &pool = _korClient_msgPool_s;
  if (pool.initCalled) {
    _korClient_msg_cleanup();
  } else {
    /* The in-use counters and the memory total start at zero with the process; they keep
     * counting what was allocated before, so that its later release balances. */
    _korClient_lifoInit(&pool.freeMsgList);
    _korClient_lifoInit(&pool.freeContainerList);
    for (uint32_t i = 0; i < kPooled; i++) _korClient_lifoInit(&pool.freeDbList[i]);
  }
  for (uint32_t i = 0; i < kPooled; i++) pool.dbQuantaSize[i] = _korClient_globalInfo_g.poolProps.dbQuantaSize_a[i];
  pool.maxPoolMemSize.store(_korClient_globalInfo_g.poolProps.maxPoolMemSize, std::memory_order_relaxed);
  setCacheCaps();
  /* blocks cached under the old quanta must not come back */
  bumpFlushEpoch();
  pool.initCalled = 1;
  {
    RegistryGuard g;
    Sums s = sumLocked();
    g_baseline.msgAllocs = s.msgAllocs;
    g_baseline.msgFrees = s.msgFrees;
    g_baseline.msgDups = s.msgDups;
    g_baseline.msgReallocs = s.msgReallocs;
  }
  return KORCLIENT_OK;
}

extern "C" void _korClient_msg_resetAllStats(void)
{
  RegistryGuard g;
  Sums s = sumLocked();
  g_baseline = s;
  g_totMemoryBaseline = _korClient_msgPool_s.totMemory.load(std::memory_order_relaxed);
}

extern "C" void _korClient_msgPool_getStats(_korClient_msgPoolStats_t *st_p)
{
  RegistryGuard g;
  Sums s = sumLocked();
  const Sums &b = g_baseline;
  st_p->totMemory = _korClient_msgPool_s.totMemory.load(std::memory_order_relaxed) - g_totMemoryBaseline;
  st_p->allocMemory = s.allocMemory - b.allocMemory;
  st_p->msgAllocs = s.msgAllocs - b.msgAllocs;
  st_p->msgFrees = s.msgFrees - b.msgFrees;
  st_p->msgDups = s.msgDups - b.msgDups;
  st_p->msgReallocs = s.msgReallocs - b.msgReallocs;
  st_p->numFreeMsg = s.numFreeMsg - b.numFreeMsg;
  st_p->numAllocMsg = s.numAllocMsg - b.numAllocMsg;
  st_p->numFreeContainer = s.numFreeContainer - b.numFreeContainer;
  st_p->numAllocContainer = s.numAllocContainer - b.numAllocContainer;
  for (uint32_t i = 0; i < kPooled; i++) st_p->numFreeDataB[i] = s.numFreeDataB[i] - b.numFreeDataB[i];
  for (uint32_t i = 0; i < _KORCLIENT_DB_NUM_CLASSES; i++) {
    st_p->numAllocDataB[i] = s.numAllocDataB[i] - b.numAllocDataB[i];
  }
}

/* ---- container records ---- */

extern "C" korClient_returnCode_t _korClient_msgPool_takeContainerRecord(void **rec_pp, uint32_t recSize)
{
  if (_korClient_msgPool_s.containerRecSize.load(std::memory_order_relaxed) != recSize) {
    _korClient_msgPool_s.containerRecSize.store(recSize, std::memory_order_relaxed);
  }
  PoolThread *t_p = myThread();
  checkEpoch(t_p);
  void *rec_p = takeRecord(t_p, Kind::Container, recSize);
  if (rec_p == nullptr) {
    *rec_pp = nullptr;
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_ERROR,
                                                "Unable to allocate memory for container of size %u", recSize);
    return KORCLIENT_FAIL;
  }
  cntAdd(t_p, t_p->c.numAllocContainer, 1);
  *rec_pp = rec_p;
  return KORCLIENT_OK;
}

extern "C" void _korClient_msgPool_giveContainerRecord(void *rec_p, uint32_t recSize)
{
  PoolThread *t_p = myThread();
  checkEpoch(t_p);
  cntSub(t_p, t_p->c.numAllocContainer, 1);
  putRecord(t_p, Kind::Container, rec_p, recSize, true);
}

extern "C" void _korClient_msgPool_countRealloc(void)
{
  PoolThread *t_p = myThread();
  cntAdd(t_p, t_p->c.msgReallocs, 1);
}

/* ---- data blocks ---- */

namespace {

/* The bodies of the block calls, inlined into the library's own hot paths (a call to an
 * exported function goes through the PLT and is never inlined). */
inline korClient_returnCode_t blockAlloc(_korClient_datab_pt *returnDatab_p, uint32_t size)
{
  PoolThread *t_p = myThread();
  checkEpoch(t_p);
  uint32_t cls = classFor(size);
  _korClient_datab_pt db_p = cls < kPooled ? takeBlock(t_p, cls) : nullptr;
  if (db_p == nullptr) {
    uint32_t n = cls < kPooled ? _korClient_msgPool_s.dbQuantaSize[cls] : size;
    void *mem_p = nullptr;
    if (n <= UINT32_MAX - kDbHdrSize) mem_p = malloc((size_t)n + kDbHdrSize);
    if (mem_p == nullptr) {
      *returnDatab_p = nullptr;
      _korClient_logAndStoreSubCodeAndErrorString(
        KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_WARNING,
        "Unable to allocate memory for dataBlock of size %d in korClient_datablock_alloc", (int)n);
      return KORCLIENT_FAIL;
    }
    _korClient_msgPool_s.totMemory.fetch_add((uint64_t)n + kDbHdrSize, std::memory_order_relaxed);
    db_p = new (mem_p) _korClient_datab_t();
    db_p->dbQuanta = cls;
    db_p->dbSize = n;
    db_p->dbData_p = static_cast<uint8_t *>(mem_p) + kDbHdrSize;
  }
  __atomic_store_n(&db_p->entry.next_p, nullptr, __ATOMIC_RELAXED);
  cntAdd(t_p, t_p->c.numAllocDataB[cls], 1);
  cntAdd64(t_p, t_p->c.allocMemory, db_p->dbSize);
  db_p->dbRefCount.store(1, std::memory_order_relaxed);
  *returnDatab_p = db_p;
  return KORCLIENT_OK;
}

/* t_p: the caller's thread share when it has it at hand (its epoch checked), else NULL. */
inline void blockRelease(_korClient_datab_pt db_p, const char *file_p, int line, PoolThread *t_p = nullptr)
{
  int32_t cur = db_p->dbRefCount.load(std::memory_order_acquire);
  if (cur == 1) {
    /* the caller holds the only reference: nobody else can change the count */
    db_p->dbRefCount.store(0, std::memory_order_relaxed);
  } else {
    if (cur < 1) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_CRITICAL, "datablock already free '%p', refcount=%d %s:%d", (void *)db_p,
                         (int)cur, file_p, line);
    }
    int32_t before = db_p->dbRefCount.fetch_sub(1, std::memory_order_acq_rel);
    if (before != 1) {
      if (before - 1 < 0) {
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "datablock_free '%p', refcount=%d is less then 0 %s:%d", (void *)db_p,
                           (int)(before - 1), file_p, line);
      }
      return;
    }
  }
  if (t_p == nullptr) {
    t_p = myThread();
    checkEpoch(t_p);
  }
  cntSub(t_p, t_p->c.numAllocDataB[db_p->dbQuanta < _KORCLIENT_DB_NUM_CLASSES ? db_p->dbQuanta : kExact], 1);
  cntSub64(t_p, t_p->c.allocMemory, db_p->dbSize);
  putBlock(t_p, db_p, true);
}

} /* namespace */

extern "C" korClient_returnCode_t _korClient_datablock_alloc(_korClient_datab_pt *returnDatab_p, uint32_t size)
{
  return blockAlloc(returnDatab_p, size);
}

extern "C" void _korClient_datablock_releaseDbg(_korClient_datab_pt db_p, const char *file_p, int line)
{
  blockRelease(db_p, file_p, line);
}

/* The library's own release of a block reference, naming the line that releases it. */
#define blockReleaseHere(datab_p) blockRelease((datab_p), __FILE__, __LINE__)

/* ===================================================================================== */
/* ==== message records                                                              ==== */
/* ===================================================================================== */

namespace {

inline void closeContainer(_korClient_container_pt *cont_pp, bool close, bool force, bool makeReadOnly)
{
  if (*cont_pp != nullptr) _korClient_container_closeMapStream(cont_pp, close, force, makeReadOnly);
}

/* Closes the three open containers of a message (closing and forced). */
void closeAllContainers(_korClient_msg_pt msg_p)
{
  closeContainer(&msg_p->hdrMap_p, true, true, false);
  closeContainer(&msg_p->userPropertyMap_p, true, true, false);
  closeContainer(&msg_p->binaryAttachContainer_p, true, true, false);
}

inline void emptyPart(_korClient_msg_pt msg_p, uint32_t i)
{
  if (msg_p->bufDatab_p[i] != nullptr) {
    blockReleaseHere(msg_p->bufDatab_p[i]);
    msg_p->bufDatab_p[i] = nullptr;
  }
  msg_p->bufInfo_a[i].buf_p = nullptr;
  msg_p->bufInfo_a[i].bufSize = 0;
}

/* The body of _korClient_msg_resolveChecked, inlined into the accessors here. */
inline _korClient_msg_pt resolveMsg(korClient_opaqueMsg_pt opaqueMsg_p, const char *func_p)
{
  _korClient_msg_pt msg_p = _korClient_msg_resolve(opaqueMsg_p);
  if (msg_p == nullptr) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                                                "Bad msg_p pointer '%p' in %s", opaqueMsg_p, func_p);
  }
  return msg_p;
}

/* The same for an accessor, which logs its call at DEBUG as well. */
_korClient_msg_pt accessMsg(korClient_opaqueMsg_pt opaqueMsg_p, const char *func_p)
{
  _korClient_msg_pt msg_p = resolveMsg(opaqueMsg_p, func_p);
  if (msg_p != nullptr) _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "%s(%p)", func_p, (void *)msg_p);
  return msg_p;
}

korClient_returnCode_t failNull(const char *text_p)
{
  _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING, "%s", text_p);
  return KORCLIENT_FAIL;
}

/* Returns a record without a handle to the pool. */
void freeRecord(_korClient_msg_pt msg_p, PoolThread *t_p)
{
  cntAdd(t_p, t_p->c.msgFrees, 1);
  cntSub(t_p, t_p->c.numAllocMsg, 1);
  putRecord(t_p, Kind::Msg, msg_p, kMsgRecSize, true);
}

} /* namespace */

extern "C" korClient_returnCode_t _korClient_msg_alloc(_korClient_msg_pt *msg_pp)
{
  PoolThread *t_p = myThread();
  checkEpoch(t_p);
  void *rec_p = takeRecord(t_p, Kind::Msg, kMsgRecSize);
  if (rec_p == nullptr) {
    *msg_pp = nullptr;
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_ERROR,
                                                "korClient_msg_alloc, unable to allocate memory for korClient_msg");
    return KORCLIENT_FAIL;
  }
  cntAdd(t_p, t_p->c.msgAllocs, 1);
  cntAdd(t_p, t_p->c.numAllocMsg, 1);
  _korClient_msg_pt msg_p = static_cast<_korClient_msg_pt>(rec_p);
  /* the link is left to atomic writes: a late pop of a shared list may still read it */
  __atomic_store_n(&msg_p->entry.next_p, nullptr, __ATOMIC_RELAXED);
  zeroBytes(reinterpret_cast<char *>(msg_p) + sizeof(msg_p->entry), sizeof(*msg_p) - sizeof(msg_p->entry));
  msg_p->priority = -1;
  *msg_pp = msg_p;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_msg_free(_korClient_msg_pt msg_p)
{
  closeAllContainers(msg_p);
  PoolThread *t_p = myThread();
  checkEpoch(t_p);
  for (uint32_t i = 0; i < kNumParts; i++) {
    if (msg_p->bufDatab_p[i] != nullptr) blockRelease(msg_p->bufDatab_p[i], __FILE__, __LINE__, t_p);
  }
  freeRecord(msg_p, t_p);
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_msg_dup(_korClient_msg_pt msg_p, _korClient_msg_pt *newMsg_pp)
{
  _korClient_msg_pt new_p;
  korClient_returnCode_t rc = _korClient_msg_alloc(&new_p);
  if (rc != KORCLIENT_OK) {
    *newMsg_pp = nullptr;
    return rc;
  }
  /* the source's open containers stay open, their encodings final and shared from now on */
  closeContainer(&msg_p->binaryAttachContainer_p, false, false, true);
  closeContainer(&msg_p->hdrMap_p, false, false, true);
  closeContainer(&msg_p->userPropertyMap_p, false, false, true);

  /* everything but the free-list link, which stays NULL */
  memcpy(reinterpret_cast<char *>(new_p) + sizeof(new_p->entry),
         reinterpret_cast<const char *>(msg_p) + sizeof(msg_p->entry), sizeof(*new_p) - sizeof(new_p->entry));
  new_p->userPropertyMap_p = nullptr;
  new_p->hdrMap_p = nullptr;
  new_p->binaryAttachContainer_p = nullptr;

  for (uint32_t i = 0; i < kNumParts; i++) {
    if (new_p->bufDatab_p[i] == nullptr) continue;
    new_p->bufDatab_p[i]->dbRefCount.fetch_add(1, std::memory_order_relaxed);
    uint32_t ro = 0;
    switch (i) {
      case KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART:
        ro = _KORCLIENT_MSG_IFLAG_RO_ATTACHMENT;
        break;
      case KORCLIENT_BUFINFO_USER_PROPERTY_PART:
        ro = _KORCLIENT_MSG_IFLAG_RO_USER_PROPS;
        break;
      case _KORCLIENT_BUFINFO_BINARY_META_PART:
        ro = _KORCLIENT_MSG_IFLAG_RO_BINARY_META;
        break;
      case _KORCLIENT_BUFINFO_HDR_MAP_PART:
        ro = _KORCLIENT_MSG_IFLAG_RO_HDR_MAP;
        break;
      default:
        break;
    }
    if (ro != 0) {
      msg_p->internalFlags |= ro;
      new_p->internalFlags |= ro;
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "korClient_msg_dup('%p', '%p'), readonly(%d)", (void *)msg_p,
                         (void *)new_p, (int)i);
    }
  }
  new_p->opaqueMsg_p = nullptr;
  PoolThread *t_p = myThread();
  cntAdd(t_p, t_p->c.msgDups, 1);
  *newMsg_pp = new_p;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_msg_dupOwned(_korClient_msg_pt msg_p, _korClient_msg_pt *newMsg_pp)
{
  korClient_returnCode_t rc = _korClient_msg_dup(msg_p, newMsg_pp);
  if (rc != KORCLIENT_OK) return rc;
  _korClient_msg_pt new_p = *newMsg_pp;
  for (uint32_t i = 0; i < kNumParts; i++) {
    korClient_bufInfo_t part = new_p->bufInfo_a[i];
    if (new_p->bufDatab_p[i] != nullptr || part.bufSize == 0 || part.buf_p == nullptr) continue;
    /* destination texts are handed out as C strings: keep their NUL */
    bool text = i == KORCLIENT_BUFINFO_TOPIC_PART || i == KORCLIENT_BUFINFO_QUEUENAME_PART;
    uint32_t n = part.bufSize;
    if (text && n < UINT32_MAX) n++;
    rc = _korClient_msg_setBufinfo(new_p, i, part.buf_p, n, 0);
    if (rc != KORCLIENT_OK) {
      _korClient_msg_free(new_p);
      *newMsg_pp = nullptr;
      return rc;
    }
    new_p->bufInfo_a[i].bufSize = part.bufSize;
  }
  return KORCLIENT_OK;
}

/* ---- part operations ---- */

extern "C" korClient_returnCode_t _korClient_msg_dbAlloc(_korClient_msg_pt msg_p, uint32_t bufIndex, uint32_t size)
{
  if (bufIndex >= kNumParts) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                                "Invalid bufInfo part in _korClient_msg_dbAlloc");
    return KORCLIENT_FAIL;
  }
  if (msg_p->bufDatab_p[bufIndex] != nullptr) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_DBLOCK_ALREADY_EXISTS, KORCLIENT_LOG_WARNING,
                                                "bufInfo part already contains data block in _korClient_msg_dbAlloc");
    return KORCLIENT_FAIL;
  }
  _korClient_datab_pt db_p;
  korClient_returnCode_t rc = blockAlloc(&db_p, size);
  if (rc != KORCLIENT_OK) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_WARNING,
                       "Unable to allocate buffer of size %u for buffer index %d in _korClient_msg_dbAlloc", size,
                       (int)bufIndex);
    return rc;
  }
  msg_p->internalFlags |= _KORCLIENT_MSG_IFLAG_CHANGED;
  msg_p->bufDatab_p[bufIndex] = db_p;
  msg_p->bufInfo_a[bufIndex].buf_p = db_p->dbData_p;
  msg_p->bufInfo_a[bufIndex].bufSize = db_p->dbSize;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_msg_setBufinfo(_korClient_msg_pt msg_p, uint32_t bufIndex,
                                                            const void *buf_p, uint32_t size, int offset)
{
  if (buf_p == nullptr && size != 0) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                                                "Null buf_p pointer with non-zero size in korClient_msg_setBufinfo");
    return KORCLIENT_FAIL;
  }
  if (bufIndex >= kNumParts || offset < 0) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                                "Invalid bufInfo part in korClient_msg_setBufinfo");
    return KORCLIENT_FAIL;
  }
  uint64_t n64 = (uint64_t)size + (uint64_t)offset;
  _korClient_datab_pt old_p = msg_p->bufDatab_p[bufIndex];
  korClient_bufInfo_t &part = msg_p->bufInfo_a[bufIndex];
  msg_p->internalFlags |= _KORCLIENT_MSG_IFLAG_CHANGED;
  if (old_p != nullptr && size != 0 && old_p->dbRefCount.load(std::memory_order_acquire) == 1 && n64 < old_p->dbSize) {
    /* reuse the part's own block in place (the bytes may come from that block) */
    part.buf_p = old_p->dbData_p;
    memmove(old_p->dbData_p + offset, buf_p, size);
    part.bufSize = (uint32_t)n64;
    return KORCLIENT_OK;
  }
  if (size == 0) {
    emptyPart(msg_p, bufIndex);
    return KORCLIENT_OK;
  }
  /* copy into the new block before the old one goes: the bytes may lie in the old block */
  _korClient_datab_pt db_p = nullptr;
  korClient_returnCode_t rc;
  if (n64 > UINT32_MAX) {
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_WARNING,
      "Unable to allocate memory for dataBlock of size %d in korClient_datablock_alloc", (int)(uint32_t)n64);
    rc = KORCLIENT_FAIL;
  } else {
    rc = blockAlloc(&db_p, (uint32_t)n64);
  }
  if (rc != KORCLIENT_OK) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_WARNING,
                       "Unable to allocate buffer of size %u for buffer index %d in _korClient_msg_dbAlloc",
                       (unsigned)n64, (int)bufIndex);
    emptyPart(msg_p, bufIndex);
    return rc;
  }
  memcpy(db_p->dbData_p + offset, buf_p, size);
  if (old_p != nullptr) blockReleaseHere(old_p);
  msg_p->bufDatab_p[bufIndex] = db_p;
  part.buf_p = db_p->dbData_p;
  part.bufSize = (uint32_t)n64;
  return KORCLIENT_OK;
}

extern "C" void _korClient_msg_emptyPart(_korClient_msg_pt msg_p, uint32_t bufIndex)
{
  emptyPart(msg_p, bufIndex);
}

extern "C" korClient_returnCode_t _korClient_msg_setBufinfoPtr(_korClient_msg_pt msg_p, uint32_t bufIndex, void *buf_p,
                                                               uint32_t size)
{
  if (bufIndex >= kNumParts) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                                "Bad msg_p index in korClient_msg_setBufinfoPtr");
    return KORCLIENT_FAIL;
  }
  emptyPart(msg_p, bufIndex);
  msg_p->internalFlags |= _KORCLIENT_MSG_IFLAG_CHANGED;
  if (buf_p != nullptr && size != 0) {
    msg_p->bufInfo_a[bufIndex].buf_p = buf_p;
    msg_p->bufInfo_a[bufIndex].bufSize = size;
  }
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_msg_getBufinfoPtr(korClient_opaqueMsg_pt opaqueMsg_p, uint32_t bufIndex,
                                                               void **bufPtr_p, uint32_t *size_p)
{
  _korClient_msg_pt msg_p = resolveMsg(opaqueMsg_p, "korClient_msg_getBufinfoPtr");
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  if (bufIndex >= kNumParts) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                                "Bad bufinfoIndex in korClient_msg_getBufinfoPtr");
    return KORCLIENT_FAIL;
  }
  if (bufPtr_p == nullptr) return failNull("Null bufPtr_p pointer in korClient_msg_getBufinfoPtr");
  if (size_p == nullptr) return failNull("Null size_p pointer in korClient_msg_getBufinfoPtr");
  const korClient_bufInfo_t &part = msg_p->bufInfo_a[bufIndex];
  if (part.bufSize == 0) {
    *bufPtr_p = nullptr;
    *size_p = 0;
    return KORCLIENT_NOT_FOUND;
  }
  *bufPtr_p = part.buf_p;
  *size_p = part.bufSize;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_msg_extractDatablock(_korClient_msg_pt msg_p, uint32_t bufIndex,
                                                                  _korClient_datab_pt *datab_p,
                                                                  korClient_bufInfo_pt bufInfo_p)
{
  if (bufIndex >= kNumParts) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                                "Invalid bufInfo part in korClient_msg_extractDatablock");
    return KORCLIENT_FAIL;
  }
  if (datab_p == nullptr) return failNull("Null datablock pointer in korClient_msg_extractDatablock");
  if (bufInfo_p == nullptr) return failNull("Null bufInfo_p pointer in korClient_msg_extractDatablock");
  _korClient_datab_pt db_p = msg_p->bufDatab_p[bufIndex];
  if (db_p == nullptr) {
    *datab_p = nullptr;
    bufInfo_p->buf_p = nullptr;
    bufInfo_p->bufSize = 0;
    return KORCLIENT_NOT_FOUND;
  }
  *datab_p = db_p;
  *bufInfo_p = msg_p->bufInfo_a[bufIndex];
  msg_p->internalFlags |= _KORCLIENT_MSG_IFLAG_CHANGED;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Extracted dataBlock '%p', buf_p '%p', buf size %u, refCount = %d",
                     (void *)db_p, bufInfo_p->buf_p, bufInfo_p->bufSize,
                     (int)db_p->dbRefCount.load(std::memory_order_relaxed));
  msg_p->bufDatab_p[bufIndex] = nullptr;
  msg_p->bufInfo_a[bufIndex].buf_p = nullptr;
  msg_p->bufInfo_a[bufIndex].bufSize = 0;
  return KORCLIENT_OK;
}

/* ===================================================================================== */
/* ==== public message and data-block calls                                          ==== */
/* ===================================================================================== */

namespace {

/* The failure of a data-block call given no block. */
korClient_returnCode_t failNullBlock(const char *func_p)
{
  _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                                              "Bad datablock pointer '%p' in %s", (void *)nullptr, func_p);
  return KORCLIENT_FAIL;
}

/* Gives a record a handle (stored in the record too). */
bool attachHandle(_korClient_msg_pt msg_p, korClient_opaqueMsg_pt *opaqueMsg_p, const char *func_p)
{
  void *h_p = _korClient_safePtr_alloc(msg_p, _MSG_PTR_TYPE);
  if (h_p == nullptr) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                                "Could not allocate pointer for new korClient_msg in %s", func_p);
    *opaqueMsg_p = nullptr;
    return false;
  }
  msg_p->opaqueMsg_p = h_p;
  *opaqueMsg_p = h_p;
  return true;
}

} /* namespace */

extern "C" korClient_returnCode_t korClient_msg_alloc(korClient_opaqueMsg_pt *opaqueMsg_p)
{
  if (opaqueMsg_p == nullptr) return failNull("Null reference to msg_p pointer in korClient_msg_alloc");
  *opaqueMsg_p = nullptr;
  _korClient_msg_pt msg_p;
  if (_korClient_msg_alloc(&msg_p) != KORCLIENT_OK) return KORCLIENT_FAIL;
  if (attachHandle(msg_p, opaqueMsg_p, "korClient_msg_alloc")) return KORCLIENT_OK;
  /* the empty record goes straight back to the heap */
  PoolThread *t_p = myThread();
  cntSub(t_p, t_p->c.numAllocMsg, 1);
  heapFreePooled(msg_p, kMsgRecSize);
  return KORCLIENT_FAIL;
}

extern "C" korClient_returnCode_t korClient_msg_free(korClient_opaqueMsg_pt *opaqueMsg_p)
{
  if (opaqueMsg_p == nullptr) return failNull("Null reference to msg_p pointer in korClient_msg_free");
  _korClient_msg_pt msg_p = resolveMsg(*opaqueMsg_p, "korClient_msg_free");
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  _korClient_safePtr_free(*opaqueMsg_p);
  *opaqueMsg_p = nullptr;
  msg_p->opaqueMsg_p = nullptr;
  return _korClient_msg_free(msg_p);
}

extern "C" _korClient_msg_pt _korClient_msg_resolveChecked(korClient_opaqueMsg_pt opaqueMsg_p, const char *where_p)
{
  return resolveMsg(opaqueMsg_p, where_p);
}

extern "C" void _korClient_msg_freeWithHandle(_korClient_msg_pt msg_p)
{
  if (msg_p == nullptr) return;
  if (msg_p->opaqueMsg_p == nullptr) {
    _korClient_msg_free(msg_p);
    return;
  }
  korClient_opaqueMsg_pt opaqueMsg_p = msg_p->opaqueMsg_p;
  korClient_msg_free(&opaqueMsg_p);
}

extern "C" korClient_returnCode_t korClient_msg_dup(korClient_opaqueMsg_pt opaqueMsg_p,
                                                    korClient_opaqueMsg_pt *newMsg_p)
{
  _korClient_msg_pt msg_p = resolveMsg(opaqueMsg_p, "korClient_msg_dup");
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  if (newMsg_p == nullptr) return failNull("Null newMsg_p pointer in korClient_msg_dup");
  *newMsg_p = nullptr;
  _korClient_msg_pt new_p;
  korClient_returnCode_t rc = _korClient_msg_dup(msg_p, &new_p);
  if (rc != KORCLIENT_OK) return rc;
  if (attachHandle(new_p, newMsg_p, "korClient_msg_dup")) return KORCLIENT_OK;
  _korClient_msg_free(new_p);
  return KORCLIENT_FAIL;
}

extern "C" korClient_returnCode_t korClient_msg_reset(korClient_opaqueMsg_pt opaqueMsg_p)
{
  _korClient_msg_pt msg_p = accessMsg(opaqueMsg_p, "korClient_msg_reset");
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  closeAllContainers(msg_p);
  for (uint32_t i = 0; i < kNumParts; i++) emptyPart(msg_p, i);
  msg_p->binAttachmentType = _KORCLIENT_BINATTACH_RAW;
  msg_p->internalFlags = _KORCLIENT_MSG_IFLAG_CHANGED;
  msg_p->cacheRequestId = 0;
  msg_p->timeToLive = 0;
  msg_p->expirationTime = 0;
  msg_p->priority = -1;
  msg_p->rgmid.suid = 0;
  msg_p->msgInfo.flags = 0;
  msg_p->msgInfo.msgId = 0;
  msg_p->msgInfo.rcvTimestamp = 0;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_msg_extractDatablock(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                 korClient_bufInfo_index_t bufIndex,
                                                                 korClient_opaqueDatablock_pt *opaqueDatab_p,
                                                                 korClient_bufInfo_pt bufInfo_p)
{
  _korClient_msg_pt msg_p = resolveMsg(opaqueMsg_p, "korClient_msg_extractDatablock");
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  _korClient_datab_pt db_p = nullptr;
  korClient_returnCode_t rc =
    _korClient_msg_extractDatablock(msg_p, (uint32_t)bufIndex, opaqueDatab_p != nullptr ? &db_p : nullptr, bufInfo_p);
  if (opaqueDatab_p != nullptr && rc != KORCLIENT_FAIL) *opaqueDatab_p = db_p;
  return rc;
}

extern "C" korClient_returnCode_t korClient_datablock_alloc(korClient_opaqueDatablock_pt *opaqueDatab_p,
                                                            korClient_uint32_t size)
{
  if (opaqueDatab_p == nullptr) return failNull("Null reference to datab_p pointer in korClient_datablock_alloc");
  _korClient_datab_pt db_p;
  korClient_returnCode_t rc = blockAlloc(&db_p, size);
  *opaqueDatab_p = rc == KORCLIENT_OK ? db_p : nullptr;
  return rc;
}

extern "C" korClient_returnCode_t korClient_datablock_free(korClient_opaqueDatablock_pt *opaqueDatab_p)
{
  if (opaqueDatab_p == nullptr) return failNull("Null reference to datab_p pointer in korClient_datablock_free");
  _korClient_datab_pt db_p = static_cast<_korClient_datab_pt>(*opaqueDatab_p);
  if (db_p == nullptr) return failNullBlock("korClient_datablock_free");
  if (db_p->dbRefCount.load(std::memory_order_acquire) <= 0) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                                "Datablock pointer in korClient_datablock_free already free");
    return KORCLIENT_FAIL;
  }
  blockReleaseHere(db_p);
  *opaqueDatab_p = nullptr;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_datablock_dup(korClient_opaqueDatablock_pt opaqueDatab_p)
{
  _korClient_datab_pt db_p = static_cast<_korClient_datab_pt>(opaqueDatab_p);
  if (db_p == nullptr) return failNullBlock("korClient_datablock_dup");
  /* a block whose last reference is gone lies in the pool: reviving it would hand it out twice */
  int32_t c = db_p->dbRefCount.load(std::memory_order_relaxed);
  do {
    if (c < 1) {
      _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                                  "Datablock pointer in korClient_datablock_dup already free");
      return KORCLIENT_FAIL;
    }
  } while (!db_p->dbRefCount.compare_exchange_weak(c, c + 1, std::memory_order_relaxed));
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_datablock_getDataPtr(korClient_opaqueDatablock_pt opaqueDatab_p,
                                                                 korClient_opaquePointer_pt bufPtr_p,
                                                                 korClient_uint32_t *size_p)
{
  _korClient_datab_pt db_p = static_cast<_korClient_datab_pt>(opaqueDatab_p);
  if (db_p == nullptr) return failNullBlock("korClient_datablock_getDataPtr");
  if (bufPtr_p == nullptr) return failNull("Null bufPtr_p pointer in korClient_datablock_getDataPtr");
  if (size_p == nullptr) return failNull("Null size_p pointer in korClient_datablock_getDataPtr");
  *bufPtr_p = db_p->dbData_p;
  *size_p = db_p->dbSize;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_msg_setMaxPoolMem(korClient_uint64_t maxPoolMem)
{
  _korClient_msgPool_t &pool = _korClient_msgPool_s;
  _KORCLIENT_LOG_SDK(
    KORCLIENT_LOG_INFO,
    "korClient_msg_setMaxPoolMem called, new max size = %llu, old max size = %llu, current memory = %llu",
    (unsigned long long)maxPoolMem, (unsigned long long)pool.maxPoolMemSize.load(std::memory_order_relaxed),
    (unsigned long long)pool.totMemory.load(std::memory_order_relaxed));
  /* the whole value is kept: a ceiling of 4 GiB or more must not wrap to a small one */
  pool.maxPoolMemSize.store(maxPoolMem, std::memory_order_relaxed);
  if (maxPoolMem < pool.totMemory.load(std::memory_order_relaxed)) {
    PoolThread *t_p = myThread();
    /* other threads give their caches back when they next use the pool */
    bumpFlushEpoch();
    t_p->epoch = pool.flushEpoch.load(std::memory_order_relaxed);
    /* the largest blocks first, then the records, until under the ceiling or out of turns */
    uint32_t loops = 0;
    bool stop = false;
    auto trim = [&](auto freeOne) {
      while (!stop && pool.totMemory.load(std::memory_order_relaxed) > maxPoolMem && freeOne()) {
        if (++loops >= kTrimLoopLimit) stop = true;
      }
    };
    for (int cls = (int)kPooled - 1; cls >= 0; cls--) trim([&] { return heapFreeOneBlock(t_p, (uint32_t)cls); });
    trim([&] { return heapFreeOneRecord(t_p, Kind::Msg); });
    trim([&] { return heapFreeOneRecord(t_p, Kind::Container); });
    if (stop) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR,
                         "korClient_msg_setMaxPoolMem exited after looping too many times; after freeing memory, new "
                         "max size = %llu, new current memory = %llu",
                         (unsigned long long)maxPoolMem,
                         (unsigned long long)pool.totMemory.load(std::memory_order_relaxed));
      return KORCLIENT_OK;
    }
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                     "korClient_msg_setMaxPoolMem after freeing memory, new max size = %llu, new current memory = %llu",
                     (unsigned long long)maxPoolMem,
                     (unsigned long long)pool.totMemory.load(std::memory_order_relaxed));
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_msg_getStat(korClient_msg_stats_t msgStatType, korClient_uint32_t statIndex,
                                                        korClient_uint64_t *statValue_p)
{
  if (statValue_p == nullptr) return failNull("Null statValue_p in korClient_msg_getStat");
  int type = (int)msgStatType;
  if (type < 0 || type >= KORCLIENT_MSG_STATS_NUM_STATS) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                                "Invalid statistic type of %d in korClient_msg_getStat", type);
    return KORCLIENT_FAIL;
  }
  _korClient_msgPoolStats_t st;
  _korClient_msgPool_getStats(&st);
  uint32_t maxIndex = 0;
  switch (msgStatType) {
    case KORCLIENT_MSG_STATS_TOTAL_MEMORY:
      *statValue_p = st.totMemory;
      break;
    case KORCLIENT_MSG_STATS_ALLOC_MEMORY:
      *statValue_p = st.allocMemory;
      break;
    case KORCLIENT_MSG_STATS_MSG_ALLOCS:
      *statValue_p = st.msgAllocs;
      break;
    case KORCLIENT_MSG_STATS_MSG_FREES:
      *statValue_p = st.msgFrees;
      break;
    case KORCLIENT_MSG_STATS_MSG_DUPS:
      *statValue_p = st.msgDups;
      break;
    case KORCLIENT_MSG_STATS_MSG_REALLOCS:
      *statValue_p = st.msgReallocs;
      break;
    case KORCLIENT_MSG_STATS_FREE_MSGS:
      *statValue_p = st.numFreeMsg;
      break;
    case KORCLIENT_MSG_STATS_ALLOC_MSGS:
      *statValue_p = st.numAllocMsg;
      break;
    case KORCLIENT_MSG_STATS_FREE_CONTAINERS:
      *statValue_p = st.numFreeContainer;
      break;
    case KORCLIENT_MSG_STATS_ALLOC_CONTAINERS:
      *statValue_p = st.numAllocContainer;
      break;
    case KORCLIENT_MSG_STATS_FREE_DATA_BLOCKS:
      maxIndex = kPooled - 1;
      break;
    case KORCLIENT_MSG_STATS_ALLOC_DATA_BLOCKS:
      maxIndex = _KORCLIENT_DB_NUM_CLASSES - 1;
      break;
    default:
      break;
  }
  if (statIndex > maxIndex) {
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
      "Index of %u out of range of max index value of %u for statistic type %d in korClient_msg_getStat", statIndex,
      maxIndex, type);
    return KORCLIENT_FAIL;
  }
  if (msgStatType == KORCLIENT_MSG_STATS_FREE_DATA_BLOCKS) *statValue_p = st.numFreeDataB[statIndex];
  if (msgStatType == KORCLIENT_MSG_STATS_ALLOC_DATA_BLOCKS) *statValue_p = st.numAllocDataB[statIndex];
  return KORCLIENT_OK;
}

extern "C" korClient_msg_poolStats_pt korClient_msg_getMsgPoolStats(void)
{
  /* one record per thread, so that two threads reading at once do not tear each other's */
  static thread_local korClient_msg_poolStats_t snapshot;
  _korClient_msgPoolStats_t st;
  _korClient_msgPool_getStats(&st);
  snapshot.totMemory = st.totMemory;
  snapshot.msgAllocs = st.msgAllocs;
  snapshot.msgFrees = st.msgFrees;
  snapshot.msgDups = st.msgDups;
  snapshot.msgReallocs = st.msgReallocs;
  snapshot.numFreeMsg = st.numFreeMsg;
  snapshot.numAllocMsg = st.numAllocMsg;
  snapshot.numContainers = st.numAllocContainer;
  for (uint32_t i = 0; i < kPooled; i++) snapshot.numFreeDataB[i] = st.numFreeDataB[i];
  for (uint32_t i = 0; i < _KORCLIENT_DB_NUM_CLASSES; i++) snapshot.numAllocDataB[i] = st.numAllocDataB[i];
  return &snapshot;
}

extern "C" korClient_returnCode_t __korClient_msg_setDropThisMessage(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                     int32_t dropCount)
{
  _korClient_msg_pt msg_p = accessMsg(opaqueMsg_p, "__korClient_msg_setDropThisMessage");
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  msg_p->dropCount = dropCount;
  return KORCLIENT_OK;
}

/* ===================================================================================== */
/* ==== header fields and flags                                                      ==== */
/* ===================================================================================== */

namespace {

constexpr char kQueuePrefix[] = "#P2P/QUE/"; /* a queue name in topic form */
constexpr char kTempQueuePrefix[] = "#P2P/QTMP/";
constexpr char kTempTopicPrefix[] = "#P2P/TTMP/";
constexpr uint32_t kQueuePrefixLen = sizeof(kQueuePrefix) - 1;
constexpr uint32_t kTempPrefixLen = sizeof(kTempQueuePrefix) - 1;
constexpr size_t kMaxDestLen = KORCLIENT_DESTINATION_MAX_NAME_LEN;

inline bool startsWith(const char *s_p, const char *prefix_p, size_t prefixLen)
{
  return strncmp(s_p, prefix_p, prefixLen) == 0;
}

/* Whether a part's bytes begin with the prefix (reads nothing beyond the part). */
inline bool partStartsWith(const korClient_bufInfo_t &part, const char *prefix_p, uint32_t prefixLen)
{
  return part.bufSize >= prefixLen && memcmp(part.buf_p, prefix_p, prefixLen) == 0;
}

#define MSG_ACCESSOR(opaque, name)                                                                                     \
  _korClient_msg_pt msg_p = accessMsg((opaque), name);                                                                 \
  if (msg_p == nullptr) return KORCLIENT_FAIL

korClient_returnCode_t failRange(const char *text_p)
{
  _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING, "%s",
                                              text_p);
  return KORCLIENT_FAIL;
}

inline void setFlag(_korClient_msg_pt msg_p, uint32_t bit, bool on)
{
  if (on) {
    msg_p->msgInfo.flags |= bit;
  } else {
    msg_p->msgInfo.flags &= ~bit;
  }
}

/* A pointing setter of a part: the part points at the caller's bytes. */
korClient_returnCode_t setPartPtr(korClient_opaqueMsg_pt opaqueMsg_p, uint32_t part, void *buf_p, uint32_t size,
                                  const char *func_p)
{
  _korClient_msg_pt msg_p = accessMsg(opaqueMsg_p, func_p);
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  if (buf_p == nullptr && size != 0) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                                                "Null buf_p pointer with non-zero size in %s", func_p);
    return KORCLIENT_FAIL;
  }
  if (part == KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART) {
    closeContainer(&msg_p->binaryAttachContainer_p, true, true, false);
    msg_p->binAttachmentType = _KORCLIENT_BINATTACH_RAW;
  }
  return _korClient_msg_setBufinfoPtr(msg_p, part, buf_p, size);
}

/* A copying setter of a part. */
korClient_returnCode_t setPartCopy(korClient_opaqueMsg_pt opaqueMsg_p, uint32_t part, const void *buf_p, uint32_t size,
                                   const char *func_p)
{
  _korClient_msg_pt msg_p = accessMsg(opaqueMsg_p, func_p);
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  if (part == KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART) {
    closeContainer(&msg_p->binaryAttachContainer_p, true, true, false);
    msg_p->binAttachmentType = _KORCLIENT_BINATTACH_RAW;
  }
  return _korClient_msg_setBufinfo(msg_p, part, buf_p, size, 0);
}

/* Empties the queue name and its prefix: the message goes to a topic, or nowhere. */
void clearQueueParts(_korClient_msg_pt msg_p)
{
  _korClient_msg_setBufinfoPtr(msg_p, KORCLIENT_BUFINFO_QUEUENAME_PART, nullptr, 0);
  _korClient_msg_setBufinfoPtr(msg_p, _KORCLIENT_BUFINFO_QUEUE_PREFIX_PART, nullptr, 0);
}

/* Stores the prefix that gives the queue name its topic form, or empties it. */
korClient_returnCode_t setQueuePrefix(_korClient_msg_pt msg_p, bool withPrefix)
{
  if (!withPrefix) return _korClient_msg_setBufinfoPtr(msg_p, _KORCLIENT_BUFINFO_QUEUE_PREFIX_PART, nullptr, 0);
  return _korClient_msg_setBufinfo(msg_p, _KORCLIENT_BUFINFO_QUEUE_PREFIX_PART, kQueuePrefix, kQueuePrefixLen, 0);
}

/* Copies a destination text and its NUL into a part; the part's size leaves the NUL out. */
korClient_returnCode_t setPartText(_korClient_msg_pt msg_p, uint32_t part, const char *text_p, size_t len)
{
  korClient_returnCode_t rc = _korClient_msg_setBufinfo(msg_p, part, text_p, (uint32_t)len + 1, 0);
  if (rc == KORCLIENT_OK) msg_p->bufInfo_a[part].bufSize = (uint32_t)len;
  return rc;
}

inline uint64_t readBE64(const uint8_t *p_p)
{
  return ((uint64_t)_korClient_readBE(p_p, 4) << 32) | _korClient_readBE(p_p + 4, 4);
}
inline void writeBE64(uint8_t *p_p, uint64_t v)
{
  _korClient_writeBE(p_p, 4, (uint32_t)(v >> 32));
  _korClient_writeBE(p_p + 4, 4, (uint32_t)v);
}

bool rgmidOriginSet(const uint8_t *b_p)
{
  for (int i = 0; i < 8; i++) {
    if (b_p[i] != 0) return true;
  }
  return false;
}

korClient_returnCode_t failRgmidSize(size_t size)
{
  _korClient_logAndStoreSubCodeAndErrorString(
    KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
    "Invalid korClient_replicationGroupMessageId_t, received %u bytes, expected %u bytes", (unsigned)size,
    (unsigned)KORCLIENT_REPLICATION_GROUP_MESSAGE_ID_SIZE);
  return KORCLIENT_FAIL;
}

} /* namespace */

/* ---- part getters ---- */

extern "C" korClient_returnCode_t korClient_msg_getBinaryAttachmentPtr(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                       korClient_opaquePointer_pt bufPtr_p,
                                                                       korClient_uint32_t *size_p)
{
  return _korClient_msg_getBufinfoPtr(opaqueMsg_p, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART, bufPtr_p, size_p);
}

extern "C" korClient_returnCode_t korClient_msg_getCorrelationTagPtr(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                     korClient_opaquePointer_pt bufPtr_p,
                                                                     korClient_uint32_t *size_p)
{
  return _korClient_msg_getBufinfoPtr(opaqueMsg_p, KORCLIENT_BUFINFO_CORRELATION_TAG_PART, bufPtr_p, size_p);
}

extern "C" korClient_returnCode_t korClient_msg_getUserDataPtr(korClient_opaqueMsg_pt opaqueMsg_p,
                                                               korClient_opaquePointer_pt bufPtr_p,
                                                               korClient_uint32_t *size_p)
{
  return _korClient_msg_getBufinfoPtr(opaqueMsg_p, KORCLIENT_BUFINFO_USER_DATA_PART, bufPtr_p, size_p);
}

extern "C" korClient_returnCode_t korClient_msg_getXmlPtr(korClient_opaqueMsg_pt opaqueMsg_p,
                                                          korClient_opaquePointer_pt bufPtr_p,
                                                          korClient_uint32_t *size_p)
{
  return _korClient_msg_getBufinfoPtr(opaqueMsg_p, KORCLIENT_BUFINFO_XML_PART, bufPtr_p, size_p);
}

extern "C" korClient_returnCode_t korClient_msg_getKWPPtr(korClient_opaqueMsg_pt opaqueMsg_p,
                                                          korClient_uint8_t **bufPtr_p, korClient_uint32_t *size_p)
{
  return _korClient_msg_getBufinfoPtr(opaqueMsg_p, _KORCLIENT_BUFINFO_KWP_PART, reinterpret_cast<void **>(bufPtr_p),
                                      size_p);
}

/* ---- part setters ---- */

extern "C" korClient_returnCode_t korClient_msg_setUserDataPtr(korClient_opaqueMsg_pt opaqueMsg_p, void *buf_p,
                                                               korClient_uint32_t size)
{
  return setPartPtr(opaqueMsg_p, KORCLIENT_BUFINFO_USER_DATA_PART, buf_p, size, "korClient_msg_setUserDataPtr");
}

extern "C" korClient_returnCode_t korClient_msg_setXmlPtr(korClient_opaqueMsg_pt opaqueMsg_p, void *buf_p,
                                                          korClient_uint32_t size)
{
  return setPartPtr(opaqueMsg_p, KORCLIENT_BUFINFO_XML_PART, buf_p, size, "korClient_msg_setXmlPtr");
}

extern "C" korClient_returnCode_t korClient_msg_setCorrelationTagPtr(korClient_opaqueMsg_pt opaqueMsg_p, void *buf_p,
                                                                     korClient_uint32_t size)
{
  return setPartPtr(opaqueMsg_p, KORCLIENT_BUFINFO_CORRELATION_TAG_PART, buf_p, size,
                    "korClient_msg_setCorrelationTagPtr");
}

extern "C" korClient_returnCode_t korClient_msg_setBinaryAttachmentPtr(korClient_opaqueMsg_pt opaqueMsg_p, void *buf_p,
                                                                       korClient_uint32_t size)
{
  return setPartPtr(opaqueMsg_p, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART, buf_p, size,
                    "korClient_msg_setBinaryAttachmentPtr");
}

extern "C" korClient_returnCode_t korClient_msg_setUserData(korClient_opaqueMsg_pt opaqueMsg_p, const void *buf_p,
                                                            korClient_uint32_t size)
{
  return setPartCopy(opaqueMsg_p, KORCLIENT_BUFINFO_USER_DATA_PART, buf_p, size, "korClient_msg_setUserData");
}

extern "C" korClient_returnCode_t korClient_msg_setXml(korClient_opaqueMsg_pt opaqueMsg_p, const void *buf_p,
                                                       korClient_uint32_t size)
{
  return setPartCopy(opaqueMsg_p, KORCLIENT_BUFINFO_XML_PART, buf_p, size, "korClient_msg_setXml");
}

extern "C" korClient_returnCode_t korClient_msg_setCorrelationTag(korClient_opaqueMsg_pt opaqueMsg_p, const void *buf_p,
                                                                  korClient_uint32_t size)
{
  return setPartCopy(opaqueMsg_p, KORCLIENT_BUFINFO_CORRELATION_TAG_PART, buf_p, size,
                     "korClient_msg_setCorrelationTag");
}

extern "C" korClient_returnCode_t korClient_msg_setBinaryAttachment(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                    const void *buf_p, korClient_uint32_t size)
{
  return setPartCopy(opaqueMsg_p, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART, buf_p, size,
                     "korClient_msg_setBinaryAttachment");
}

/* ---- the attachment as one string field ---- */

extern "C" korClient_returnCode_t korClient_msg_setBinaryAttachmentString(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                          const char *buf_p)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_setBinaryAttachmentString");
  closeContainer(&msg_p->binaryAttachContainer_p, true, true, false);
  if (buf_p == nullptr)
    return _korClient_msg_setBufinfoPtr(msg_p, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART, nullptr, 0);
  size_t len = strlen(buf_p);
  if (len > UINT32_MAX - 6u) {
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_WARNING,
      "Unable to allocate memory for dataBlock of size %d in korClient_datablock_alloc", -1);
    return KORCLIENT_FAIL;
  }
  uint32_t fieldLen = (uint32_t)len + 6u; /* type byte, four length bytes, text, NUL */
  korClient_returnCode_t rc =
    _korClient_msg_setBufinfo(msg_p, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART, buf_p, (uint32_t)len + 1u, 5);
  if (rc != KORCLIENT_OK) return rc;
  uint8_t *p_p = static_cast<uint8_t *>(msg_p->bufInfo_a[KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART].buf_p);
  p_p[0] = _KORCLIENT_TLV_STRING + 3u; /* a string with a four-byte length */
  _korClient_writeBE(p_p + 1, 4, fieldLen);
  msg_p->binAttachmentType = _KORCLIENT_BINATTACH_STRING;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_msg_getBinaryAttachmentString(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                          const char **bufPtr_p)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_getBinaryAttachmentString");
  if (bufPtr_p == nullptr) return failNull("Null buf pointer in korClient_msg_getBinaryAttachmentString");
  *bufPtr_p = nullptr;
  const korClient_bufInfo_t &part = msg_p->bufInfo_a[KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART];
  if (part.bufSize == 0) return KORCLIENT_NOT_FOUND;
  const uint8_t *p_p = static_cast<const uint8_t *>(part.buf_p);
  if ((p_p[0] & ~_KORCLIENT_TLV_WIDTH_MASK) != _KORCLIENT_TLV_STRING) return KORCLIENT_NOT_FOUND;
  uint32_t w = (p_p[0] & _KORCLIENT_TLV_WIDTH_MASK) + 1u; /* length bytes */
  uint32_t hdr = 1u + w;
  const uint32_t fieldLen = part.bufSize >= hdr ? _korClient_readBE(p_p + 1, w) : 0;
  /* the length bytes must lie in the part, and the length must cover the header and lie in
   * the part as well */
  if (part.bufSize < hdr || fieldLen < hdr || part.bufSize < fieldLen) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_ERROR,
                                                "Bad Length in structured data TLV");
    return KORCLIENT_NOT_FOUND;
  }
  const char *text_p = nullptr;
  if (fieldLen > hdr) {
    uint32_t textRoom = fieldLen - hdr; /* the text and its NUL */
    const char *t_p = reinterpret_cast<const char *>(p_p + hdr);
    if (t_p[textRoom - 1] != '\0' || strnlen(t_p, textRoom) != textRoom - 1) return KORCLIENT_NOT_FOUND;
    text_p = t_p;
  }
  if (part.bufSize != fieldLen) return KORCLIENT_FAIL;
  *bufPtr_p = text_p;
  return KORCLIENT_OK;
}

/* ---- the attachment as a container ---- */

namespace {

korClient_returnCode_t setAttachmentContainer(korClient_opaqueMsg_pt opaqueMsg_p,
                                              korClient_opaqueContainer_pt opaqueCont_p, bool copy, const char *func_p)
{
  _korClient_msg_pt msg_p = accessMsg(opaqueMsg_p, func_p);
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  _korClient_container_pt cont_p = _korClient_container_resolve(opaqueCont_p);
  if (cont_p == nullptr) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                                                "Bad cont_p pointer '%p' in %s", opaqueCont_p, func_p);
    return KORCLIENT_FAIL;
  }
  if (cont_p == msg_p->binaryAttachContainer_p) {
    /* the attachment already is this container: finalise it in place */
    return _korClient_container_closeMapStream(&msg_p->binaryAttachContainer_p, false, false, false);
  }
  if (cont_p->msg_b == msg_p && cont_p->bufInfoIndex == KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART) {
    /* a map or stream inside the attachment itself: replacing the attachment would free it */
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_PARAM_CONFLICT, KORCLIENT_LOG_WARNING,
                                                "Container '%p' lies inside the binary attachment in %s", opaqueCont_p,
                                                func_p);
    return KORCLIENT_FAIL;
  }
  closeContainer(&msg_p->binaryAttachContainer_p, true, true, false);
  _korClient_container_pt fin_p = cont_p;
  korClient_returnCode_t rc = _korClient_container_closeMapStream(&fin_p, false, false, false);
  if (rc != KORCLIENT_OK) return rc;
  uint32_t size = (uint32_t)(cont_p->curWrPtr - cont_p->startPtr);
  rc = copy ? _korClient_msg_setBufinfo(msg_p, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART, cont_p->startPtr, size, 0)
            : _korClient_msg_setBufinfoPtr(msg_p, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART, cont_p->startPtr, size);
  if (rc != KORCLIENT_OK) return rc;
  msg_p->binAttachmentType =
    cont_p->type == KORCLIENT_CONTAINER_STREAM ? _KORCLIENT_BINATTACH_STREAM : _KORCLIENT_BINATTACH_MAP;
  return KORCLIENT_OK;
}

} /* namespace */

extern "C" korClient_returnCode_t korClient_msg_setBinaryAttachmentContainer(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                             korClient_opaqueContainer_pt opaqueCont_p)
{
  return setAttachmentContainer(opaqueMsg_p, opaqueCont_p, true, "korClient_msg_setBinaryAttachmentContainer");
}

extern "C" korClient_returnCode_t korClient_msg_setBinaryAttachmentContainerPtr(
  korClient_opaqueMsg_pt opaqueMsg_p, korClient_opaqueContainer_pt opaqueCont_p)
{
  return setAttachmentContainer(opaqueMsg_p, opaqueCont_p, false, "korClient_msg_setBinaryAttachmentContainerPtr");
}

extern "C" korClient_returnCode_t korClient_msg_getBinaryAttachmentField(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                         korClient_field_t *field_p, size_t fieldSize)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_getBinaryAttachmentField");
  _korClient_container_pt open_p = msg_p->binaryAttachContainer_p;
  if (open_p != nullptr) {
    if (field_p == nullptr) return failNull("Null field_p pointer in korClient_msg_getBinaryAttachmentField");
    if (fieldSize != sizeof(korClient_field_t)) {
      _korClient_logAndStoreSubCodeAndErrorString(
        KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
        "Invalid field size (received %u, expected %u) in korClient_msg_getBinaryAttachmentField", (unsigned)fieldSize,
        (unsigned)sizeof(korClient_field_t));
      return KORCLIENT_FAIL;
    }
    open_p->refCount++;
    memset(field_p, 0, sizeof(*field_p));
    if (open_p->type == KORCLIENT_CONTAINER_STREAM) {
      field_p->type = KORCLIENT_STREAM;
      field_p->value.stream = open_p->opaqueContainer_p;
    } else {
      field_p->type = KORCLIENT_MAP;
      field_p->value.map = open_p->opaqueContainer_p;
    }
    return KORCLIENT_OK;
  }
  korClient_returnCode_t rc =
    _korClient_msg_getField(msg_p, KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART, field_p, fieldSize);
  if (rc == KORCLIENT_OK && (field_p->type == KORCLIENT_MAP || field_p->type == KORCLIENT_STREAM)) {
    msg_p->binaryAttachContainer_p =
      _korClient_container_resolve(field_p->type == KORCLIENT_MAP ? field_p->value.map : field_p->value.stream);
  }
  return rc;
}

/* ---- destinations ---- */

extern "C" korClient_returnCode_t korClient_msg_setTopicPtr(korClient_opaqueMsg_pt opaqueMsg_p, const char *topic_p)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_setTopicPtr");
  if (topic_p == nullptr) return _korClient_msg_setBufinfoPtr(msg_p, KORCLIENT_BUFINFO_TOPIC_PART, nullptr, 0);
  size_t len = strnlen(topic_p, kMaxDestLen + 1);
  if (len > kMaxDestLen) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                                "Topic length of %d exceeds maximum of %d in korClient_msg_setTopicPtr",
                                                (int)strlen(topic_p), (int)kMaxDestLen);
    return KORCLIENT_FAIL;
  }
  _korClient_msg_setBufinfoPtr(msg_p, KORCLIENT_BUFINFO_TOPIC_PART, const_cast<char *>(topic_p), (uint32_t)len);
  clearQueueParts(msg_p);
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_msg_setQueueNamePtr(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                const char *queueName_p)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_setQueueNamePtr");
  if (queueName_p == nullptr) {
    clearQueueParts(msg_p);
    setFlag(msg_p, _KORCLIENT_MSG_FLAG_TEMP_DESTINATION, false);
    return KORCLIENT_OK;
  }
  const char *name_p = queueName_p;
  bool temp = false;
  bool prefix = true;
  if (startsWith(queueName_p, kTempQueuePrefix, kTempPrefixLen)) {
    temp = true;
    prefix = false;
  } else if (startsWith(queueName_p, kQueuePrefix, kQueuePrefixLen)) {
    if (queueName_p[kQueuePrefixLen] == '\0') {
      _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                                  "Invalid string pointer (%s) in korClient_msg_setQueueNamePtr",
                                                  queueName_p);
      return KORCLIENT_FAIL;
    }
    name_p = queueName_p + kQueuePrefixLen;
  }
  /* checked before anything changes, so that a refused name leaves the message as it was */
  size_t len = strnlen(name_p, kMaxDestLen + 1);
  if (len > kMaxDestLen) {
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
      "Queue name length of %d exceeds maximum of %d in korClient_msg_setQueueNamePtr", (int)strlen(name_p),
      (int)kMaxDestLen);
    return KORCLIENT_FAIL;
  }
  korClient_returnCode_t rc = setQueuePrefix(msg_p, prefix);
  if (rc != KORCLIENT_OK) return rc;
  _korClient_msg_setBufinfoPtr(msg_p, KORCLIENT_BUFINFO_QUEUENAME_PART, const_cast<char *>(name_p), (uint32_t)len);
  _korClient_msg_setBufinfoPtr(msg_p, KORCLIENT_BUFINFO_TOPIC_PART, nullptr, 0);
  setFlag(msg_p, _KORCLIENT_MSG_FLAG_TEMP_DESTINATION, temp);
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_msg_setDestination(korClient_opaqueMsg_pt opaqueMsg_p,
                                                               korClient_destination_t *dest_p, size_t destSize)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_setDestination");
  if (dest_p == nullptr) return failNull("Null korClient_destination_t pointer in korClient_msg_setDestination");
  if (destSize != sizeof(korClient_destination_t)) {
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
      "Unsupported destination structure size (received %d, expected %d) in korClient_msg_setDestination",
      (int)destSize, (int)sizeof(korClient_destination_t));
    return KORCLIENT_FAIL;
  }
  const char *name_p = dest_p->dest;
  korClient_destinationType_t type = dest_p->destType;
  if (type == KORCLIENT_NULL_DESTINATION) {
    if (name_p != nullptr) {
      return failRange("Non-null dest pointer with KORCLIENT_NULL_DESTINATION type in korClient_msg_setDestination");
    }
    _korClient_msg_setBufinfoPtr(msg_p, KORCLIENT_BUFINFO_TOPIC_PART, nullptr, 0);
    clearQueueParts(msg_p);
    return KORCLIENT_OK;
  }
  if (name_p == nullptr) return failNull("Null dest pointer in korClient_msg_setDestination");
  if (name_p[0] == '\0') return failRange("Empty string dest pointer in korClient_msg_setDestination");

  bool isQueue;
  bool withPrefix = false;
  bool rewriteType = false;
  if (startsWith(name_p, kTempQueuePrefix, kTempPrefixLen)) {
    /* a temporary queue whatever the type given */
    rewriteType = type != KORCLIENT_QUEUE_TEMP_DESTINATION;
    type = KORCLIENT_QUEUE_TEMP_DESTINATION;
    isQueue = true;
  } else {
    switch (type) {
      case KORCLIENT_TOPIC_DESTINATION:
      case KORCLIENT_TOPIC_TEMP_DESTINATION:
        isQueue = false;
        break;
      case KORCLIENT_QUEUE_DESTINATION:
        isQueue = true;
        if (startsWith(name_p, kQueuePrefix, kQueuePrefixLen)) {
          if (name_p[kQueuePrefixLen] == '\0') {
            _korClient_logAndStoreSubCodeAndErrorString(
              KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
              "Invalid string dest pointer (%s) in korClient_msg_setDestination", name_p);
            return KORCLIENT_FAIL;
          }
          withPrefix = true;
          name_p += kQueuePrefixLen;
        }
        break;
      case KORCLIENT_QUEUE_TEMP_DESTINATION:
        isQueue = true;
        break;
      default:
        _korClient_logAndStoreSubCodeAndErrorString(
          KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
          "Unsupported destination type of %d in korClient_msg_setDestination", (int)type);
        return KORCLIENT_FAIL;
    }
  }
  /* every check before the first change: a refused name leaves the message as it was */
  size_t len = strnlen(name_p, kMaxDestLen + 1);
  if (len > kMaxDestLen) {
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
      "Destination string length of %d exceeds maximum of %d for destination type %d in korClient_msg_setDestination",
      (int)strlen(name_p), (int)kMaxDestLen, (int)type);
    return KORCLIENT_FAIL;
  }
  korClient_returnCode_t rc;
  if (!isQueue) {
    rc = setPartText(msg_p, KORCLIENT_BUFINFO_TOPIC_PART, name_p, len);
    if (rc != KORCLIENT_OK) return rc;
    clearQueueParts(msg_p);
    setFlag(msg_p, _KORCLIENT_MSG_FLAG_TEMP_DESTINATION, type == KORCLIENT_TOPIC_TEMP_DESTINATION);
    return KORCLIENT_OK;
  }
  rc = setPartText(msg_p, KORCLIENT_BUFINFO_QUEUENAME_PART, name_p, len);
  if (rc != KORCLIENT_OK) return rc;
  rc = setQueuePrefix(msg_p, withPrefix);
  if (rc != KORCLIENT_OK) return rc;
  _korClient_msg_setBufinfoPtr(msg_p, KORCLIENT_BUFINFO_TOPIC_PART, nullptr, 0);
  setFlag(msg_p, _KORCLIENT_MSG_FLAG_TEMP_DESTINATION, type == KORCLIENT_QUEUE_TEMP_DESTINATION);
  if (rewriteType) dest_p->destType = KORCLIENT_QUEUE_TEMP_DESTINATION;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_msg_getDestination(korClient_opaqueMsg_pt opaqueMsg_p,
                                                               korClient_destination_t *dest_p, size_t destSize)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_getDestination");
  if (dest_p == nullptr) return failNull("Null dest_p pointer in korClient_msg_getDestination");
  if (destSize != sizeof(korClient_destination_t)) {
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
      "Unsupported destination structure size (received %d, expected %d) in korClient_msg_getDestination",
      (int)destSize, (int)sizeof(korClient_destination_t));
    return KORCLIENT_FAIL;
  }
  const korClient_bufInfo_t &topic = msg_p->bufInfo_a[KORCLIENT_BUFINFO_TOPIC_PART];
  const korClient_bufInfo_t &queue = msg_p->bufInfo_a[KORCLIENT_BUFINFO_QUEUENAME_PART];
  if (topic.bufSize != 0) {
    const char *t_p = static_cast<const char *>(topic.buf_p);
    dest_p->destType = KORCLIENT_TOPIC_DESTINATION;
    dest_p->dest = t_p;
    if (t_p[0] == '#') {
      if (partStartsWith(topic, kTempTopicPrefix, kTempPrefixLen)) {
        dest_p->destType = KORCLIENT_TOPIC_TEMP_DESTINATION;
      } else if (partStartsWith(topic, kQueuePrefix, kQueuePrefixLen)) {
        dest_p->destType = KORCLIENT_QUEUE_DESTINATION;
        dest_p->dest = t_p + kQueuePrefixLen;
      } else if (partStartsWith(topic, kTempQueuePrefix, kTempPrefixLen)) {
        dest_p->destType = KORCLIENT_QUEUE_TEMP_DESTINATION;
      }
    }
    return KORCLIENT_OK;
  }
  if (queue.bufSize != 0) {
    dest_p->destType = partStartsWith(queue, kTempQueuePrefix, kTempPrefixLen) ? KORCLIENT_QUEUE_TEMP_DESTINATION
                                                                               : KORCLIENT_QUEUE_DESTINATION;
    dest_p->dest = static_cast<const char *>(queue.buf_p);
    return KORCLIENT_OK;
  }
  return KORCLIENT_NOT_FOUND;
}

extern "C" korClient_returnCode_t korClient_msg_getDestinationTopicSuffix(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                          korClient_opaqueSession_pt opaqueSession_p,
                                                                          const char **suffix_p)
{
  if (suffix_p == nullptr)
    return failNull("Null reference to suffix pointer in korClient_msg_getDestinationTopicSuffix");
  _korClient_session_pt session_p =
    (_korClient_session_pt)_korClient_safePtr_resolve(opaqueSession_p, _SESSION_PTR_TYPE);
  if (session_p == nullptr) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                                                "Bad session pointer '%p' in korClient_msg_getDestinationTopicSuffix",
                                                opaqueSession_p);
    return KORCLIENT_FAIL;
  }
  *suffix_p = nullptr;
  korClient_destination_t dest;
  korClient_returnCode_t rc = korClient_msg_getDestination(opaqueMsg_p, &dest, sizeof(dest));
  if (rc != KORCLIENT_OK) return rc;
  /* no reply-topic prefix before the router assigned one: nothing is a reply to this session */
  size_t prefixLen = strnlen(session_p->p2pReplyTopic, sizeof(session_p->p2pReplyTopic));
  if (dest.destType != KORCLIENT_TOPIC_DESTINATION || prefixLen == 0 || prefixLen == sizeof(session_p->p2pReplyTopic) ||
      strncmp(dest.dest, session_p->p2pReplyTopic, prefixLen) != 0 || dest.dest[prefixLen] == '\0') {
    return KORCLIENT_NOT_FOUND;
  }
  *suffix_p = dest.dest + prefixLen;
  return KORCLIENT_OK;
}

/* ---- consumer ids ---- */

extern "C" korClient_returnCode_t korClient_bufInfo_getConsumerIdCount(korClient_bufInfo_pt bufInfo_p,
                                                                       korClient_uint32_t *count_p)
{
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "korClient_bufInfo_getConsumerIdCount called");
  if (bufInfo_p == nullptr || count_p == nullptr) {
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
      "Null pointer for buffer info '%p' or consumer id  count '%p' in korClient_bufInfo_getConsumerIdCount",
      (void *)bufInfo_p, (void *)count_p);
    return KORCLIENT_FAIL;
  }
  uint32_t size = bufInfo_p[KORCLIENT_BUFINFO_CONSUMER_ID_PART].bufSize;
  if (size % 4 != 0) {
    *count_p = 0;
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
      "Bad consumer id buffer size of %u in korClient_bufInfo_getConsumerIdCount", size);
    return KORCLIENT_FAIL;
  }
  *count_p = size / 4;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_bufInfo_getConsumerId(korClient_bufInfo_pt bufInfo_p,
                                                                  korClient_uint32_t consumerIdIndex,
                                                                  korClient_consumerId_t *consumerId_p)
{
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "korClient_bufInfo_getConsumerId called for consumer id index %u",
                     consumerIdIndex);
  if (bufInfo_p == nullptr || consumerId_p == nullptr) {
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
      "Null pointer for buffer info '%p' or consumer id '%p' in korClient_bufInfo_getConsumerId", (void *)bufInfo_p,
      (void *)consumerId_p);
    return KORCLIENT_FAIL;
  }
  const korClient_bufInfo_t &part = bufInfo_p[KORCLIENT_BUFINFO_CONSUMER_ID_PART];
  if (part.bufSize % 4 != 0) {
    *consumerId_p = KORCLIENT_CONSUMER_ID_INVALID;
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                                "Bad consumer id buffer size of %u in korClient_bufInfo_getConsumerId",
                                                part.bufSize);
    return KORCLIENT_FAIL;
  }
  if ((uint64_t)consumerIdIndex >= part.bufSize / 4) {
    *consumerId_p = KORCLIENT_CONSUMER_ID_INVALID;
    return KORCLIENT_OK;
  }
  const uint8_t *p_p = static_cast<const uint8_t *>(part.buf_p) + 4u * consumerIdIndex;
  *consumerId_p = _korClient_readBE(p_p, 4);
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_msg_getConsumerIdCount(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                   korClient_uint32_t *consumerIdCount_p)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_getConsumerIdCount");
  return korClient_bufInfo_getConsumerIdCount(msg_p->bufInfo_a, consumerIdCount_p);
}

extern "C" korClient_returnCode_t korClient_msg_getConsumerId(korClient_opaqueMsg_pt opaqueMsg_p,
                                                              korClient_uint32_t consumerIdIndex,
                                                              korClient_consumerId_t *consumerId_p)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_getConsumerId");
  return korClient_bufInfo_getConsumerId(msg_p->bufInfo_a, consumerIdIndex, consumerId_p);
}

/* ---- class of service, delivery mode, time to live, priority ---- */

extern "C" korClient_returnCode_t korClient_msg_setClassOfService(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                  korClient_uint32_t cos)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_setClassOfService");
  if (cos > 2) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                                "Invalid setting of COS flags (%d) in korClient_msg_setClassOfService",
                                                (int)cos);
    return KORCLIENT_FAIL;
  }
  msg_p->msgInfo.flags = (msg_p->msgInfo.flags & ~_KORCLIENT_MSG_FLAG_COS_MASK) | cos;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_msg_getClassOfService(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                  korClient_uint32_t *cos_p)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_getClassOfService");
  if (cos_p == nullptr) return failNull("Null cos_p pointer in korClient_msg_getClassOfService");
  *cos_p = msg_p->msgInfo.flags & _KORCLIENT_MSG_FLAG_COS_MASK;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_msg_setDeliveryMode(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                korClient_uint32_t mode)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_setDeliveryMode");
  /* only the three modes: any other bit would set an unrelated flag of the message */
  if (mode != KORCLIENT_DELIVERY_MODE_DIRECT && mode != KORCLIENT_DELIVERY_MODE_PERSISTENT &&
      mode != KORCLIENT_DELIVERY_MODE_NONPERSISTENT) {
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
      "Invalid setting of Delivery Mode (%d) in korClient_msg_setDeliveryMode ", (int)mode);
    return KORCLIENT_FAIL;
  }
  msg_p->msgInfo.flags = (msg_p->msgInfo.flags & ~_KORCLIENT_MSG_FLAG_DELIVERY_MODE_MASK) | mode;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_msg_getDeliveryMode(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                korClient_uint32_t *mode_p)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_getDeliveryMode");
  if (mode_p == nullptr) return failNull("Null mode_p pointer in korClient_msg_getDeliveryMode");
  *mode_p = msg_p->msgInfo.flags & _KORCLIENT_MSG_FLAG_DELIVERY_MODE_MASK;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_msg_setTimeToLive(korClient_opaqueMsg_pt opaqueMsg_p,
                                                              korClient_int64_t timestamp)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_setTimeToLive");
  if (timestamp < 0 || timestamp > KORCLIENT_MSG_MAX_TIME_TO_LIVE_MS) {
    return failRange("Invalid time to live value in korClient_msg_setTimeToLive");
  }
  msg_p->timeToLive = timestamp;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_msg_getTimeToLive(korClient_opaqueMsg_pt opaqueMsg_p,
                                                              korClient_int64_t *timestamp_p)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_getTimeToLive");
  if (timestamp_p == nullptr) return failNull("Null timestamp_p pointer in korClient_msg_getTimeToLive");
  *timestamp_p = msg_p->timeToLive;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_msg_setPriority(korClient_opaqueMsg_pt opaqueMsg_p,
                                                            korClient_int32_t priority)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_setPriority");
  if (priority < -1 || priority > 255) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                                "Invalid priority value: %d", (int)priority);
    return KORCLIENT_FAIL;
  }
  msg_p->priority = priority;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_msg_getPriority(korClient_opaqueMsg_pt opaqueMsg_p,
                                                            korClient_int32_t *priority_p)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_getPriority");
  if (priority_p == nullptr) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                                                "Bad priority pointer '%p' in korClient_msg_getPriority",
                                                (void *)priority_p);
    return KORCLIENT_FAIL;
  }
  *priority_p = msg_p->priority;
  return KORCLIENT_OK;
}

/* ---- receive information ---- */

extern "C" korClient_returnCode_t korClient_msg_getRcvTimestamp(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                korClient_int64_t *timestamp_p)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_getRcvTimestamp");
  if (timestamp_p == nullptr) return failNull("Null timestamp_p pointer in korClient_msg_getRcvTimestamp");
  *timestamp_p = (korClient_int64_t)msg_p->msgInfo.rcvTimestamp;
  return msg_p->msgInfo.rcvTimestamp == 0 ? KORCLIENT_NOT_FOUND : KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_msg_getMsgId(korClient_opaqueMsg_pt opaqueMsg_p, korClient_msgId_t *msgId_p)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_getMsgId");
  if (msgId_p == nullptr) return failNull("Null msgId_p pointer in korClient_msg_getMsgId");
  if ((msg_p->msgInfo.flags & _KORCLIENT_MSG_FLAG_MSG_ID) == 0) {
    *msgId_p = 0;
    return KORCLIENT_NOT_FOUND;
  }
  *msgId_p = msg_p->msgInfo.msgId;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_msg_setMsgId(korClient_opaqueMsg_pt opaqueMsg_p, uint64_t msgId)
{
  MSG_ACCESSOR(opaqueMsg_p, "_korClient_msg_setMsgId");
  msg_p->msgInfo.msgId = msgId;
  msg_p->msgInfo.flags |= _KORCLIENT_MSG_FLAG_MSG_ID;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_msg_getTopicSequenceNumber(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                       korClient_int64_t *seqNum_p)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_getTopicSequenceNumber");
  if (seqNum_p == nullptr) return failNull("Null seqNum_p pointer in korClient_msg_getTopicSequenceNumber");
  if ((msg_p->msgInfo.flags & _KORCLIENT_MSG_FLAG_TOPIC_SEQ_NUM) == 0) {
    *seqNum_p = 0;
    return KORCLIENT_NOT_FOUND;
  }
  *seqNum_p = (korClient_int64_t)msg_p->topicSeqNo;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_msg_setTopicSequenceNumber(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                        uint64_t seqNum)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_setTopicSequenceNumber");
  msg_p->topicSeqNo = seqNum;
  msg_p->msgInfo.flags |= _KORCLIENT_MSG_FLAG_TOPIC_SEQ_NUM;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_msg_getDeliveryCount(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                 korClient_int32_t *count_p)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_getDeliveryCount");
  if (count_p == nullptr) return failNull("Null count_p pointer in korClient_msg_getDeliveryCount");
  if ((msg_p->msgInfo.flags & _KORCLIENT_MSG_FLAG_DELIVERY_COUNT_SUPPORTED) == 0) {
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_DELIVERY_COUNT_NOT_SUPPORTED, KORCLIENT_LOG_DEBUG,
      "The message was received from endpoint that does not support delivery count");
    return KORCLIENT_FAIL;
  }
  *count_p = (msg_p->msgInfo.flags & _KORCLIENT_MSG_FLAG_DELIVERY_COUNT) != 0 ? msg_p->deliveryCount : 1;
  return KORCLIENT_OK;
}

extern "C" korClient_bool_t korClient_msg_isRedelivered(korClient_opaqueMsg_pt opaqueMsg_p)
{
  _korClient_msg_pt msg_p = accessMsg(opaqueMsg_p, "korClient_msg_isRedelivered");
  if (msg_p == nullptr) return 0;
  korClient_int32_t count = 0;
  if (korClient_msg_getDeliveryCount(opaqueMsg_p, &count) == KORCLIENT_OK) return count > 1 ? 1 : 0;
  return (msg_p->msgInfo.flags & (_KORCLIENT_MSG_FLAG_REDELIVERED | _KORCLIENT_MSG_FLAG_REDELIVERED2)) != 0 ? 1 : 0;
}

extern "C" korClient_cacheStatus_t korClient_msg_isCacheMsg(korClient_opaqueMsg_pt opaqueMsg_p)
{
  if (!_korClient_isInitDone()) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_WARNING, "korClient_initialize not called before korClient_msg_isCacheMsg");
    return KORCLIENT_CACHE_INVALID_MESSAGE;
  }
  _korClient_msg_pt msg_p = accessMsg(opaqueMsg_p, "korClient_msg_isCacheMsg");
  if (msg_p == nullptr) return KORCLIENT_CACHE_INVALID_MESSAGE;
  uint32_t f = msg_p->msgInfo.flags;
  if ((f & _KORCLIENT_MSG_FLAG_FROM_CACHE) == 0) return KORCLIENT_CACHE_LIVE_MESSAGE;
  return (f & _KORCLIENT_MSG_FLAG_CACHE_SUSPECT) != 0 ? KORCLIENT_CACHE_SUSPECT_MESSAGE : KORCLIENT_CACHE_MESSAGE;
}

extern "C" korClient_returnCode_t korClient_msg_getCacheRequestId(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                  korClient_uint64_t *cacheRequestId_p)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_getCacheRequestId");
  if (cacheRequestId_p == nullptr) return failNull("Null cacheRequestId_p pointer in korClient_msg_getCacheRequestId");
  if ((msg_p->msgInfo.flags & _KORCLIENT_MSG_FLAG_FROM_CACHE) == 0) {
    *cacheRequestId_p = 0;
    return KORCLIENT_NOT_FOUND;
  }
  *cacheRequestId_p = msg_p->cacheRequestId;
  return KORCLIENT_OK;
}

/* ---- boolean flags ---- */

namespace {

/*
 * The setter of a flag of the flags word. A setter that names its flag (label_p) takes 0 or 1
 * only and refuses any other value with a text naming the flag and textName_p; the others take
 * any non-zero value as true.
 */
korClient_returnCode_t setFlagOf(korClient_opaqueMsg_pt opaqueMsg_p, uint32_t bit, korClient_bool_t val,
                                 const char *func_p, const char *label_p = nullptr, const char *textName_p = nullptr)
{
  _korClient_msg_pt msg_p = accessMsg(opaqueMsg_p, func_p);
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  if (label_p != nullptr && val > 1) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                                "Invalid setting of %s (%d) in %s ", label_p, (int)val, textName_p);
    return KORCLIENT_FAIL;
  }
  setFlag(msg_p, bit, val != 0);
  return KORCLIENT_OK;
}

/* The getter of a flag of the flags word; 0 for a bad handle. */
korClient_bool_t isFlagOf(korClient_opaqueMsg_pt opaqueMsg_p, uint32_t bit, const char *func_p)
{
  _korClient_msg_pt msg_p = accessMsg(opaqueMsg_p, func_p);
  if (msg_p == nullptr) return 0;
  return (msg_p->msgInfo.flags & bit) != 0 ? 1 : 0;
}

} /* namespace */

extern "C" korClient_returnCode_t korClient_msg_setAsReplyMsg(korClient_opaqueMsg_pt opaqueMsg_p,
                                                              korClient_bool_t isReply)
{
  return setFlagOf(opaqueMsg_p, _KORCLIENT_MSG_FLAG_REPLY, isReply, "korClient_msg_setAsReplyMsg");
}

extern "C" korClient_bool_t korClient_msg_isReplyMsg(korClient_opaqueMsg_pt opaqueMsg_p)
{
  return isFlagOf(opaqueMsg_p, _KORCLIENT_MSG_FLAG_REPLY, "korClient_msg_isReplyMsg");
}

extern "C" korClient_returnCode_t korClient_msg_setElidingEligible(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                   korClient_bool_t eEligible)
{
  return setFlagOf(opaqueMsg_p, _KORCLIENT_MSG_FLAG_ELIDING_ELIGIBLE, eEligible, "korClient_msg_setElidingEligible");
}

extern "C" korClient_bool_t korClient_msg_isElidingEligible(korClient_opaqueMsg_pt opaqueMsg_p)
{
  return isFlagOf(opaqueMsg_p, _KORCLIENT_MSG_FLAG_ELIDING_ELIGIBLE, "korClient_msg_isElidingEligible");
}

extern "C" korClient_returnCode_t korClient_msg_setAckImmediately(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                  korClient_bool_t val)
{
  return setFlagOf(opaqueMsg_p, _KORCLIENT_MSG_FLAG_ACK_IMMEDIATELY, val, "korClient_msg_setAckImmediately");
}

extern "C" korClient_bool_t korClient_msg_isAckImmediately(korClient_opaqueMsg_pt opaqueMsg_p)
{
  return isFlagOf(opaqueMsg_p, _KORCLIENT_MSG_FLAG_ACK_IMMEDIATELY, "korClient_msg_isAckImmediately");
}

extern "C" korClient_returnCode_t korClient_msg_setDiscardIndication(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                     korClient_bool_t val)
{
  return setFlagOf(opaqueMsg_p, _KORCLIENT_MSG_FLAG_DISCARD_INDICATION, val, "korClient_msg_setDiscardIndication",
                   "Discard Indication", "korClient_msg_setDiscardIndication");
}

extern "C" korClient_bool_t korClient_msg_isDiscardIndication(korClient_opaqueMsg_pt opaqueMsg_p)
{
  return isFlagOf(opaqueMsg_p, _KORCLIENT_MSG_FLAG_DISCARD_INDICATION, "korClient_msg_isDiscardIndication");
}

extern "C" korClient_returnCode_t korClient_msg_setDeliverToOne(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                korClient_bool_t val)
{
  return setFlagOf(opaqueMsg_p, _KORCLIENT_MSG_FLAG_DELIVER_TO_ONE, val, "korClient_msg_setDeliverToOne",
                   "Deliver-To-One", "korClient_msg_setDeliveToOne");
}

extern "C" korClient_bool_t korClient_msg_isDeliverToOne(korClient_opaqueMsg_pt opaqueMsg_p)
{
  return isFlagOf(opaqueMsg_p, _KORCLIENT_MSG_FLAG_DELIVER_TO_ONE, "korClient_msg_isDeliverToOne");
}

extern "C" korClient_returnCode_t korClient_msg_setDMQEligible(korClient_opaqueMsg_pt opaqueMsg_p, korClient_bool_t val)
{
  return setFlagOf(opaqueMsg_p, _KORCLIENT_MSG_FLAG_DMQ_ELIGIBLE, val, "korClient_msg_setDMQEligible",
                   "Dead Message Queue Eligible", "korClient_msg_setDMQEligible");
}

extern "C" korClient_bool_t korClient_msg_isDMQEligible(korClient_opaqueMsg_pt opaqueMsg_p)
{
  return isFlagOf(opaqueMsg_p, _KORCLIENT_MSG_FLAG_DMQ_ELIGIBLE, "korClient_msg_isDMQEligible");
}

/* ---- replication group message ids ---- */

extern "C" korClient_returnCode_t korClient_msg_getReplicationGroupMessageId(
  korClient_opaqueMsg_pt opaqueMsg_p, korClient_replicationGroupMessageId_pt rgmid_p, size_t size)
{
  MSG_ACCESSOR(opaqueMsg_p, "korClient_msg_getReplicationGroupMessageId");
  if (rgmid_p == nullptr) return failNull("Null pointer in korClient_msg_getReplicationGroupMessageId");
  if (size != KORCLIENT_REPLICATION_GROUP_MESSAGE_ID_SIZE) return failRgmidSize(size);
  if (msg_p->rgmid.suid == 0) return KORCLIENT_NOT_FOUND;
  writeBE64(rgmid_p->replicationGroupMessageId, msg_p->rgmid.suid);
  writeBE64(rgmid_p->replicationGroupMessageId + 8, msg_p->rgmid.messageId);
  return KORCLIENT_OK;
}

extern "C" korClient_bool_t korClient_replicationGroupMessageId_isValid(korClient_replicationGroupMessageId_pt rgmid_p)
{
  if (rgmid_p == nullptr) return 0;
  return rgmidOriginSet(rgmid_p->replicationGroupMessageId) ? 1 : 0;
}

extern "C" korClient_returnCode_t korClient_replicationGroupMessageId_compare(
  korClient_replicationGroupMessageId_pt rgmid1_p, korClient_replicationGroupMessageId_pt rgmid2_p, int *compare)
{
  if (rgmid1_p == nullptr || rgmid2_p == nullptr || compare == nullptr) {
    return failNull("Null pointer in korClient_replicationGroupMessageId_compare");
  }
  const uint8_t *a_p = rgmid1_p->replicationGroupMessageId;
  const uint8_t *b_p = rgmid2_p->replicationGroupMessageId;
  if (memcmp(a_p, b_p, 8) != 0) {
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_MESSAGE_ID_NOT_COMPARABLE, KORCLIENT_LOG_INFO,
      "Unable to compare Replication Group Message ID from different origins");
    return KORCLIENT_FAIL;
  }
  uint64_t n1 = readBE64(a_p + 8);
  uint64_t n2 = readBE64(b_p + 8);
  *compare = n1 < n2 ? -1 : (n1 > n2 ? 1 : 0);
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_replicationGroupMessageId_toString(
  korClient_replicationGroupMessageId_pt rgmid_p, size_t size_rgmid, char *str, size_t size_str)
{
  if (rgmid_p == nullptr || str == nullptr)
    return failNull("Null pointer in korClient_replicationGroupMessageId_toString");
  if (size_rgmid != KORCLIENT_REPLICATION_GROUP_MESSAGE_ID_SIZE) return failRgmidSize(size_rgmid);
  const uint8_t *b = rgmid_p->replicationGroupMessageId;
  if (!rgmidOriginSet(b)) return failRange("Invalid Replication Group Message Id");
  int n = snprintf(str, size_str, "rmid1:%02x%02x%x-%x%02x%02x%02x%02x%02x-%02x%02x%02x%02x-%02x%02x%02x%02x", b[0],
                   b[1], b[2] >> 4, b[2] & 0x0f, b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                   b[14], b[15]);
  if (n < 0 || (size_t)n >= size_str) {
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
      "Target buffer '%u' bytes is not large enough for Replication Group Messsage Id String", (unsigned)size_str);
    return KORCLIENT_FAIL;
  }
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_replicationGroupMessageId_fromString(
  korClient_replicationGroupMessageId_pt rgmid_p, size_t size_rgmid, const char *rgmid_str)
{
  if (rgmid_str == nullptr) return failNull("Null string pointer in korClient_replicationGroupMessageId_fromString");
  if (size_rgmid != KORCLIENT_REPLICATION_GROUP_MESSAGE_ID_SIZE) return failRgmidSize(size_rgmid);
  if (rgmid_p == nullptr) return failNull("Null pointer in korClient_replicationGroupMessageId_fromString");
  auto invalid = [&]() {
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
      "'%s' is not a valid ReplicationGroupMessageId in korClient_replicationGroupMessageId_fromString", rgmid_str);
    return KORCLIENT_FAIL;
  };
  if (strnlen(rgmid_str, KORCLIENT_REPLICATION_GROUP_MESSAGE_ID_STRING_LENGTH + 1) !=
        KORCLIENT_REPLICATION_GROUP_MESSAGE_ID_STRING_LENGTH ||
      strncmp(rgmid_str, "rmid1:", 6) != 0) {
    return invalid();
  }
  uint8_t bytes[KORCLIENT_REPLICATION_GROUP_MESSAGE_ID_SIZE];
  uint32_t numBytes = 0;
  uint32_t dashes = 0;
  int half = -1; /* the first digit of a pair, while the second is awaited */
  bool dashBeforeDigit = false;
  for (const char *c_p = rgmid_str + 6; *c_p != '\0'; c_p++) {
    char c = *c_p;
    if (c == '-') {
      if (dashBeforeDigit) return invalid(); /* one dash at a time */
      dashBeforeDigit = true;
      dashes++;
      continue;
    }
    const int v = _korClient_hex_to_int(c);
    if (v < 0) {
      _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                                  "Not a valid char '%c' in ReplicationGroupMessageId formatted string "
                                                  "in korClient_replicationGroupMessageId_fromString",
                                                  c);
      return KORCLIENT_FAIL;
    }
    dashBeforeDigit = false;
    if (half < 0) {
      half = v;
    } else {
      if (numBytes >= sizeof(bytes)) return invalid();
      bytes[numBytes++] = (uint8_t)((half << 4) | v);
      half = -1;
    }
  }
  if (half >= 0 || numBytes != sizeof(bytes) || dashes != 3 || !rgmidOriginSet(bytes)) return invalid();
  memcpy(rgmid_p->replicationGroupMessageId, bytes, sizeof(bytes));
  return KORCLIENT_OK;
}
