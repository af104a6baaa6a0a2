/*
 * korClientMsgPool.cpp: the message pool: message and container records and the
 * reference-counted data blocks with their size classes, each thread's caches in front of the
 * shared free lists, the pool ceiling, the deferred giving back of memory that a pop may still
 * read, and the statistics; the public data-block calls.
 */
#include "_korClientMsgPool.h"

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>

#include <new>

#include "_korClientMsg.h"
#include "_korClientOS.h"

_korClient_msgPool_t _korClient_msgPool_s;
__thread _korClient_msgPoolThread_t *_korClient_msgPool_myThread = nullptr;

namespace {

constexpr uint32_t kPooled = _KORCLIENT_DB_NUM_POOLED_CLASSES;
constexpr uint32_t kExact = _KORCLIENT_DB_EXACT_CLASS;

/* The block header, rounded up so that the data behind it is 16-byte aligned. */
constexpr uint32_t kDbHdrSize = (uint32_t)((sizeof(_korClient_datab_t) + 15u) & ~(size_t)15u);
/* Blocks of at least this much data have it on a cache-line boundary, behind a header of a
 * line: the vector stores of a copy into them then never straddle two lines. Smaller blocks
 * keep their data behind the short header, sharing its line. */
constexpr size_t kLineAlign = 64;
constexpr uint32_t kAlignedFrom = 256;
constexpr uint32_t kLineHdrSize = (uint32_t)((sizeof(_korClient_datab_t) + kLineAlign - 1) & ~(kLineAlign - 1));

/* The header room in front of a block's n bytes of data. */
constexpr uint32_t blockHdrSize(uint32_t n)
{
  return n >= kAlignedFrom ? kLineHdrSize : kDbHdrSize;
}

/* Heap memory for a block of n bytes of data; NULL when the heap has none. */
inline void *blockMemory(uint32_t n)
{
  uint32_t hdr = blockHdrSize(n);
  if (n > UINT32_MAX - hdr) return nullptr;
  if (hdr == kDbHdrSize) return malloc((size_t)n + hdr);
  void *mem_p = nullptr;
  return posix_memalign(&mem_p, kLineAlign, (size_t)n + hdr) == 0 ? mem_p : nullptr;
}
constexpr uint32_t kMsgRecSize = (uint32_t)sizeof(_korClient_msg_t);

/* Per-thread cache room: records of each kind, and bytes of blocks per class. */
constexpr uint32_t kRecordCacheCap = _KORCLIENT_MSGPOOL_RECORD_CACHE_CAP;
constexpr uint64_t kBlockCacheBytes = 256u * 1024u;
constexpr uint32_t kBlockCacheMaxCount = 64;

constexpr uint32_t kTrimLoopLimit = 10000000;

typedef _korClient_msgPoolThread_t PoolThread;
typedef _korClient_msgPoolCache_t Cache;
typedef _korClient_msgPoolCounters_t ThreadCounters;
typedef std::atomic<uint32_t> Counter32;
typedef std::atomic<uint64_t> Counter64;

inline uint32_t get(const Counter32 &ctr)
{
  return ctr.load(std::memory_order_relaxed);
}
inline uint64_t get(const Counter64 &ctr)
{
  return ctr.load(std::memory_order_relaxed);
}

inline void cntAdd(PoolThread *t_p, Counter32 &ctr, uint32_t d)
{
  if (__builtin_expect(t_p->shared, 0)) {
    ctr.fetch_add(d, std::memory_order_relaxed);
  } else {
    _korClient_msgPool_bump(ctr, d);
  }
}
inline void cntAdd64(PoolThread *t_p, Counter64 &ctr, uint64_t d)
{
  if (__builtin_expect(t_p->shared, 0)) {
    ctr.fetch_add(d, std::memory_order_relaxed);
  } else {
    _korClient_msgPool_bump(ctr, d);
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

/* Adds a thread's counters: a cache's entries count as free, what the thread holds beyond them
 * as in use. */
void addCounters(Sums &s, const PoolThread &t)
{
  const ThreadCounters &c = t.c;
  s.msgAllocs += get(t.msgAllocs);
  s.msgFrees += get(t.msgFrees);
  s.msgDups += get(c.msgDups);
  s.msgReallocs += get(c.msgReallocs);
  s.numFreeMsg += get(c.numFreeMsg) + get(t.msgCache.count);
  s.numAllocMsg += get(t.msgCache.held) - get(t.msgCache.count);
  s.numFreeContainer += get(c.numFreeContainer) + get(t.contCache.count);
  s.numAllocContainer += get(t.contCache.held) - get(t.contCache.count);
  for (uint32_t i = 0; i < kPooled; i++) {
    s.numFreeDataB[i] += get(c.numFreeDataB[i]) + get(t.dbCache[i].count);
    s.numAllocDataB[i] += get(t.dbCache[i].held) - get(t.dbCache[i].count);
  }
  s.numAllocDataB[kExact] += get(c.numAllocExact);
  s.allocMemory += get(t.allocMemory);
}

/* Memory waiting to go back to the heap until no pop can still read it. Its first word (the
 * free-list link that a late pop may read) is left alone. */
struct Retired {
  void *linkWord;
  _korClient_listLink_t link;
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
_korClient_list_t g_threads = {};
PoolThread g_sharedThread;
Sums g_endedSums; /* the counters of threads that have ended */
Sums g_baseline;  /* subtracted from every reported counter */
uint64_t g_totMemoryBaseline;
_korClient_list_t g_retired = {};
std::atomic<uint32_t> g_nextFlushEpoch{1};

struct RegistryGuard {
  RegistryGuard() { pthread_mutex_lock(&g_registryLock); }
  ~RegistryGuard() { pthread_mutex_unlock(&g_registryLock); }
  RegistryGuard(const RegistryGuard &) = delete;
  RegistryGuard &operator=(const RegistryGuard &) = delete;
};

void flushCaches(PoolThread *t_p);
void endThread(PoolThread *t_p);

/* Ends the thread's share when the thread ends. */
struct PoolThreadOwner {
  PoolThread *t_p = nullptr;
  ~PoolThreadOwner()
  {
    if (t_p != nullptr) {
      _korClient_msgPool_myThread = nullptr;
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
    _korClient_list_pushHead(&g_threads, &t_p->link);
  }
  t_poolThreadOwner.t_p = t_p;
  _korClient_msgPool_myThread = t_p;
  return t_p;
}

inline PoolThread *myThread()
{
  PoolThread *t_p = _korClient_msgPool_myThread;
  if (__builtin_expect(t_p != nullptr, 1)) return t_p;
  return registerThread();
}

inline bool underCeiling()
{
  return _korClient_msgPool_underCeiling();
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
  for (PoolThread *t_p : _KORCLIENT_LIST_ITEMS(&g_threads, PoolThread, link)) {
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
  if (_korClient_list_isEmpty(&g_retired) || !popsQuiescent()) return;
  uint64_t bytes = 0;
  for (Retired *r_p : _KORCLIENT_LIST_ITEMS(&g_retired, Retired, link)) {
    bytes += r_p->bytes;
    free(r_p);
  }
  _korClient_list_init(&g_retired);
  _korClient_msgPool_s.totMemory.fetch_sub(bytes, std::memory_order_relaxed);
}

/* Gives memory that may have been on a shared list back to the heap; totMemory drops when it
 * is really freed. */
void heapFreePooled(void *mem_p, uint64_t bytes)
{
  Retired *r_p = static_cast<Retired *>(mem_p);
  RegistryGuard g;
  r_p->link = {};
  r_p->bytes = bytes;
  _korClient_list_pushHead(&g_retired, &r_p->link);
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

inline void cachePush(Cache &c, void *item_p)
{
  _korClient_msgPool_cachePush(&c, item_p);
}

inline void *cachePop(Cache &c)
{
  return _korClient_msgPool_cachePop(&c);
}

/* An item of the cache's kind comes into the thread's hands from a shared list or the heap, or
 * leaves them for one of those. */
inline void takeOn(PoolThread *t_p, Cache &c)
{
  cntAdd(t_p, c.held, 1);
}
inline void giveUp(PoolThread *t_p, Cache &c)
{
  cntSub(t_p, c.held, 1);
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
  return (uint64_t)db_p->dbSize + blockHdrSize(db_p->dbSize);
}

inline bool blockFitsClass(const _korClient_datab_t *db_p)
{
  return db_p->dbQuanta < kPooled && db_p->dbSize == _korClient_msgPool_s.dbQuantaSize[db_p->dbQuanta];
}

/*
 * The free counters of a thread count what it pushed to and popped from the shared lists, and
 * each cache's held what came into the thread's hands from a shared list or the heap minus what
 * left them for one; what a cache holds is counted by the cache itself, so that a cache push or
 * pop changes one counter only.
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
  if (rec_p != nullptr) {
    cntSub(t_p, recordFreeCounter(t_p, kind), 1);
    takeOn(t_p, recordCache(t_p, kind));
  }
  return rec_p;
}

/* A free block of a class from the thread's cache or the shared list, or NULL. */
inline _korClient_datab_pt popFreeBlock(PoolThread *t_p, uint32_t cls)
{
  void *rec_p = cachePop(t_p->dbCache[cls]);
  if (rec_p != nullptr) return static_cast<_korClient_datab_pt>(rec_p);
  rec_p = sharedPop(t_p, &_korClient_msgPool_s.freeDbList[cls]);
  if (rec_p != nullptr) {
    cntSub(t_p, t_p->c.numFreeDataB[cls], 1);
    takeOn(t_p, t_p->dbCache[cls]);
  }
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
  if (rec_p != nullptr) {
    _korClient_msgPool_s.totMemory.fetch_add(recSize, std::memory_order_relaxed);
    takeOn(t_p, recordCache(t_p, kind));
  }
  return rec_p;
}

/* Puts a free record back: own cache, shared list, or (above the ceiling) the heap. */
inline void putRecord(PoolThread *t_p, Kind kind, void *rec_p, uint32_t recSize, bool useCache)
{
  Cache &c = recordCache(t_p, kind);
  if (useCache && !t_p->shared && underCeiling() && c.count.load(std::memory_order_relaxed) < kRecordCacheCap) {
    cachePush(c, rec_p);
    return;
  }
  giveUp(t_p, c);
  if (!underCeiling()) {
    heapFreePooled(rec_p, recSize);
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
  uint32_t cls = db_p->dbQuanta;
  Cache &c = t_p->dbCache[cls];
  if (!underCeiling() || !blockFitsClass(db_p)) {
    giveUp(t_p, c);
    heapFreePooled(db_p, blockBytes(db_p));
    return;
  }
  if (useCache && !t_p->shared && c.count.load(std::memory_order_relaxed) < _korClient_msgPool_s.dbCacheCap[cls]) {
    cachePush(c, db_p);
    return;
  }
  giveUp(t_p, c);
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
    giveUp(t_p, t_p->dbCache[cls]);
    heapFreePooled(db_p, blockBytes(db_p));
  }
}

/* Gives one free record of the kind, or one free block of the class, back to the heap; false
 * when there is none. */
bool heapFreeOneRecord(PoolThread *t_p, Kind kind)
{
  void *rec_p = popFreeRecord(t_p, kind);
  if (rec_p == nullptr) return false;
  giveUp(t_p, recordCache(t_p, kind));
  heapFreePooled(rec_p, kind == Kind::Msg ? kMsgRecSize : containerRecSize());
  return true;
}
bool heapFreeOneBlock(PoolThread *t_p, uint32_t cls)
{
  _korClient_datab_pt db_p = popFreeBlock(t_p, cls);
  if (db_p == nullptr) return false;
  giveUp(t_p, t_p->dbCache[cls]);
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
    addCounters(g_endedSums, *t_p);
    _korClient_list_remove(&g_threads, &t_p->link);
  }
  t_p->~PoolThread();
  free(t_p);
}

/* Sums every thread's counters (raw, without the baseline). Call with the lock. */
Sums sumLocked()
{
  Sums s = g_endedSums;
  addCounters(s, g_sharedThread);
  for (PoolThread *t_p : _KORCLIENT_LIST_ITEMS(&g_threads, PoolThread, link)) addCounters(s, *t_p);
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
  for (PoolThread *t_p : _KORCLIENT_LIST_ITEMS(&g_threads, PoolThread, link)) {
    if (t_p == self_p) continue;
    h.msgs += t_p->msgCache.count.load(std::memory_order_relaxed);
    h.containers += t_p->contCache.count.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < kPooled; i++) h.blocks[i] += t_p->dbCache[i].count.load(std::memory_order_relaxed);
  }
  h.bytes = (uint64_t)h.msgs * kMsgRecSize + (uint64_t)h.containers * containerRecSize();
  for (uint32_t i = 0; i < kPooled; i++) {
    uint32_t q = _korClient_msgPool_s.dbQuantaSize[i];
    h.bytes += (uint64_t)h.blocks[i] * ((uint64_t)q + blockHdrSize(q));
  }
  return h;
}

uint64_t retiredBytesLocked()
{
  uint64_t b = 0;
  for (Retired *r_p : _KORCLIENT_LIST_ITEMS(&g_retired, Retired, link)) b += r_p->bytes;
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
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_ERROR,
                                "Unable to allocate memory for container of size %u", recSize);
  }
  *rec_pp = rec_p;
  return KORCLIENT_OK;
}

extern "C" void _korClient_msgPool_giveContainerRecord(void *rec_p, uint32_t recSize)
{
  PoolThread *t_p = myThread();
  checkEpoch(t_p);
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
    void *mem_p = blockMemory(n);
    if (mem_p == nullptr) {
      *returnDatab_p = nullptr;
      return _KORCLIENT_FAIL_IN("korClient_datablock_alloc", KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_WARNING,
                                "Unable to allocate memory for dataBlock of size %d", (int)n);
    }
    _korClient_msgPool_s.totMemory.fetch_add((uint64_t)n + blockHdrSize(n), std::memory_order_relaxed);
    db_p = new (mem_p) _korClient_datab_t();
    db_p->dbQuanta = cls;
    db_p->dbSize = n;
    db_p->dbData_p = static_cast<uint8_t *>(mem_p) + blockHdrSize(n);
    if (cls < kPooled) {
      takeOn(t_p, t_p->dbCache[cls]);
    } else {
      cntAdd(t_p, t_p->c.numAllocExact, 1);
    }
  }
  __atomic_store_n(&db_p->entry.next_p, nullptr, __ATOMIC_RELAXED);
  cntAdd64(t_p, t_p->allocMemory, db_p->dbSize);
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
  if (db_p->dbQuanta >= kPooled) cntSub(t_p, t_p->c.numAllocExact, 1);
  cntSub64(t_p, t_p->allocMemory, db_p->dbSize);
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

/* ---- message records ---- */

extern "C" _korClient_msg_pt _korClient_msgPool_takeMsgRecord(void)
{
  PoolThread *t_p = myThread();
  checkEpoch(t_p);
  void *rec_p = takeRecord(t_p, Kind::Msg, kMsgRecSize);
  if (rec_p == nullptr) return nullptr;
  cntAdd(t_p, t_p->msgAllocs, 1);
  return static_cast<_korClient_msg_pt>(rec_p);
}

extern "C" void _korClient_msgPool_giveMsgRecord(_korClient_msg_pt msg_p)
{
  PoolThread *t_p = myThread();
  checkEpoch(t_p);
  cntAdd(t_p, t_p->msgFrees, 1);
  putRecord(t_p, Kind::Msg, msg_p, kMsgRecSize, true);
}

extern "C" void _korClient_msgPool_dropMsgRecord(_korClient_msg_pt msg_p)
{
  /* the empty record goes straight back to the heap */
  PoolThread *t_p = myThread();
  giveUp(t_p, t_p->msgCache);
  heapFreePooled(msg_p, kMsgRecSize);
}

extern "C" void _korClient_msgPool_countDup(void)
{
  PoolThread *t_p = myThread();
  cntAdd(t_p, t_p->c.msgDups, 1);
}

/* ===================================================================================== */
/* ==== public data-block and pool calls                                             ==== */
/* ===================================================================================== */

namespace {

/* The failure of a data-block call given no block. */
korClient_returnCode_t failNullBlock(const char *func_p)
{
  return _KORCLIENT_FAIL_NULL_IN(func_p, "Bad datablock pointer '%p'", (void *)nullptr);
}

} /* namespace */

extern "C" korClient_returnCode_t korClient_datablock_alloc(korClient_opaqueDatablock_pt *opaqueDatab_p,
                                                            korClient_uint32_t size)
{
  if (opaqueDatab_p == nullptr) return _KORCLIENT_FAIL_NULL("Null reference to datab_p pointer");
  _korClient_datab_pt db_p;
  korClient_returnCode_t rc = blockAlloc(&db_p, size);
  *opaqueDatab_p = rc == KORCLIENT_OK ? db_p : nullptr;
  return rc;
}

extern "C" korClient_returnCode_t korClient_datablock_free(korClient_opaqueDatablock_pt *opaqueDatab_p)
{
  if (opaqueDatab_p == nullptr) return _KORCLIENT_FAIL_NULL("Null reference to datab_p pointer");
  _korClient_datab_pt db_p = static_cast<_korClient_datab_pt>(*opaqueDatab_p);
  if (db_p == nullptr) return failNullBlock("korClient_datablock_free");
  if (db_p->dbRefCount.load(std::memory_order_acquire) <= 0) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Datablock pointer in korClient_datablock_free already free");
  }
  blockRelease(db_p, __FILE__, __LINE__);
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
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                  "Datablock pointer in korClient_datablock_dup already free");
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
  if (bufPtr_p == nullptr) return _KORCLIENT_FAIL_NULL("Null bufPtr_p pointer");
  if (size_p == nullptr) return _KORCLIENT_FAIL_NULL("Null size_p pointer");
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
  if (statValue_p == nullptr) return _KORCLIENT_FAIL_NULL("Null statValue_p");
  int type = (int)msgStatType;
  if (type < 0 || type >= KORCLIENT_MSG_STATS_NUM_STATS) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING, "Invalid statistic type of %d",
                           type);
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
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                           "Index of %u out of range of max index value of %u for statistic type %d", statIndex,
                           maxIndex, type);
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
