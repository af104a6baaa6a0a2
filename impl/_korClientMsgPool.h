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
  uint8_t *dbData_p;               /* the data, directly behind the header */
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

#endif /* _KORCLIENT_MSGPOOL_H */
