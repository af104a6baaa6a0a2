/*
 * _korClientCommonTypes.h: the internal types every module of the library shares:
 * handle-table entries and object types, lock-free list heads, the library mutex,
 * library thread slots, the per-thread block, the context record and the process-wide
 * global record.
 *
 * Internal header (C++ only). Other modules add the types they own in the sections
 * marked for them; keep each record's leading fields in place.
 */
#ifndef _KORCLIENT_COMMON_TYPES_H
#define _KORCLIENT_COMMON_TYPES_H

#include <pthread.h>
#include <semaphore.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>

#include "_korClientList.h"
#include "korclient/korClient.h"

/* ==== object types and the handle table ==== */

/* The kind of object a handle refers to. Types 4 and 6 are never given a handle. */
typedef enum _korClient_ptrType {
  _UNUSED_PTR_TYPE = 0,
  _CONTEXT_PTR_TYPE = 1,
  _SESSION_PTR_TYPE = 2,
  _FLOW_PTR_TYPE = 3,
  _TIMER_PTR_TYPE = 4,
  _MSG_PTR_TYPE = 5,
  _DATAB_PTR_TYPE = 6,
  _CONTAINER_PTR_TYPE = 7,
  _CACHE_PTR_TYPE = 8,
  _TRANSACTION_PTR_TYPE = 9
} _korClient_ptrType_t;

/* Handle layout: generation in bits 26-31 (1 to 63), page in bits 12-25, slot in bits 0-11. */
#define _KORCLIENT_SAFEPTR_GEN_SHIFT 26
#define _KORCLIENT_SAFEPTR_GEN_ONE (1u << _KORCLIENT_SAFEPTR_GEN_SHIFT)
#define _KORCLIENT_SAFEPTR_GEN_MASK 0xfc000000u
#define _KORCLIENT_SAFEPTR_PAGE_SHIFT 12
#define _KORCLIENT_SAFEPTR_PAGE_MASK 0x3fffu
#define _KORCLIENT_SAFEPTR_SLOT_MASK 0xfffu
#define _KORCLIENT_SAFEPTR_NUM_PAGES 16384u
#define _KORCLIENT_SAFEPTR_PAGE_ENTRIES 4096u
#define _KORCLIENT_SAFEPTR_MAX_HANDLES (_KORCLIENT_SAFEPTR_NUM_PAGES * _KORCLIENT_SAFEPTR_PAGE_ENTRIES)

/* ==== lock-free free lists ==== */

/* A recycled record begins with this link, so a record's address is its entry's address. */
typedef struct _korClient_lifoEntry {
  struct _korClient_lifoEntry *next_p;
} _korClient_lifoEntry_t, *_korClient_lifoEntry_pt;

/*
 * Head of a lock-free LIFO: the first entry's address and a generation count, swapped together
 * as one double-width word (8 bytes on 32-bit x86, 16 bytes on x86-64). Every successful push
 * and pop advances the count, so a pop that read {A, n} cannot succeed after A was popped and
 * pushed back by others: the head then reads {A, n + k} with k >= 2. On 64-bit the count is as
 * wide as a pointer, so it cannot come round while a pop is pending.
 */
typedef struct alignas(2 * sizeof(uintptr_t)) _korClient_lifoHead {
  uintptr_t head;     /* address of the first entry, 0 when empty */
  uintptr_t sequence; /* generation count */
} _korClient_lifoHead_t, *_korClient_lifoHead_pt;

/* One handle-table entry. */
typedef struct _korClient_pointerInfo {
  _korClient_lifoEntry_t entry; /* free-list link */
  union {
    korClient_opaqueContext_pt opaquePtr;
    uintptr_t ptrInfo;
  } u;                          /* the handle value currently valid for this slot */
  _korClient_ptrType_t ptrType; /* 0 while free */
  void *actualPtr;              /* the object */
} _korClient_pointerInfo_t, *_korClient_pointerInfo_pt;

/* Free handle entries move between the table's shared free queue and the threads' caches in
 * batches of this many. */
#define _KORCLIENT_SAFEPTR_BATCH 64u

/*
 * A thread's own free handle entries, in front of the shared free queue, so that allocation and
 * release on one thread touch no shared cache line and take no lock. They wait in first-in
 * first-out order: a released entry goes to the back and is handed out again only after every
 * entry before it, at least a page's worth of entries while the table has them free. Lives in
 * the per-thread block; while in use it is on the handle table's list of thread caches, which
 * the count of handles in use sums. Only the owning thread touches the ring.
 */
typedef struct _korClient_safePtrCache {
  _korClient_listLink_t link; /* on the list of thread caches once the thread has used it */
  /* handles this thread allocated minus handles it released, modulo 2^32 (a handle may be
   * released on another thread); written by the owner, read by the count of handles in use */
  std::atomic<uint32_t> numAllocated;
  _korClient_pointerInfo_pt *ring_a; /* free entries, ringCap slots (a power of two) */
  uint32_t ringCap;
  uint32_t ringHead;  /* the entry handed out next */
  uint32_t ringCount; /* entries waiting, from ringHead on */
  uint32_t queue;     /* the lane of the shared queue it takes from or gives to next */
  uint32_t topUpWait; /* releases before the next top-up after the shared queue was found empty */
} _korClient_safePtrCache_t;

/* ==== library mutex ==== */

/* An OS mutex that remembers where it was last locked and unlocked (for failure texts). */
typedef struct _korClient_mutex {
  pthread_mutex_t osMutex;
  const char *lockedFromFile_p;
  int lockedFromLineNo;
  const char *unlockedFromFile_p;
  int unlockedFromLineNo;
} _korClient_mutex_t, *_korClient_mutex_pt;

/* ==== library threads ==== */

typedef pthread_t _korClient_threadId_t;
typedef pthread_spinlock_t _korClient_spinlock_t;
typedef sem_t _korClient_semaphore_t;
typedef pthread_cond_t _korClient_osCond_t;
typedef uint32_t _korClient_cpuMask_t;

/* One library thread slot (contexts, message dispatchers, the capture writer). */
typedef struct _korClient_threadInfo {
  bool internalThread;                               /* the library created the thread */
  std::atomic<bool> threadRunning;                   /* the thread's loop keeps running while set */
  std::atomic<_korClient_threadId_t> threadId;       /* the running thread, 0 when none */
  std::atomic<_korClient_threadId_t> threadIdToJoin; /* to join or detach when stopping */
  const char *threadName_p;                          /* "Context Thread" and the like */
} _korClient_threadInfo_t, *_korClient_threadInfo_pt;

typedef void *(*_korClient_threadEntryFunc_t)(void *threadParam_p);

/* ==== random numbers ==== */

typedef struct _korClient_randomNumberGenInfo {
  unsigned short randState[3]; /* 48-bit generator, used when the random device is missing */
  std::atomic<bool> randInitialized;
  _korClient_spinlock_t randLock; /* guards rand() and randState */
  int randFd;                     /* "/dev/urandom", -1 when none */
} _korClient_randomNumberGenInfo_t;

/* ==== per-thread data ==== */

/* A topic-match set of the subscription dispatch. The thread-exit clean-up frees `matches`
 * with free(), so it must come from malloc/realloc. */
typedef struct _korClient_subscriptionStorage_callbackMatches {
  uint32_t numMatches;
  bool defaultCallbackFound;
  bool sawFilter;
  uint32_t matchArraySize;
  void *matches;
} _korClient_subscriptionStorage_callbackMatches_t;

#define _KORCLIENT_TMPSTR_SIZE 256

/* Each thread's own block, made zeroed on first use (_korClient_getThreadData). */
typedef struct _korClient_perThreadData {
  korClient_errorInfo_t errorInfo; /* the last-error record */
  _korClient_subscriptionStorage_callbackMatches_t topicDispatchMatches;
  _korClient_subscriptionStorage_callbackMatches_t srcRoutingMatches;
  char tmpStr[_KORCLIENT_TMPSTR_SIZE];    /* scratch text */
  _korClient_safePtrCache_t safePtrCache; /* free handle entries; emptied before the block is freed */
} _korClient_perThreadData_t, *_korClient_perThreadData_pt;

/* ==== named conditions ==== */

/* Which blocking condition this is; decides the owner kind (session, context, queue or
 * transacted session) and the text of what is waited for (_korClientCondition.h). */
typedef enum _korClient_conditionName : int {
  _KORCLIENT_CONDITION_SESSION_READY = 0,
  _KORCLIENT_CONDITION_SESSION_CAN_SEND = 1,
  _KORCLIENT_CONDITION_SESSION_WINDOW_OPEN = 2,
  _KORCLIENT_CONDITION_SESSION_SUBSCRIBE = 3,
  _KORCLIENT_CONDITION_FLOW_FSM_STATE_UPDATE = 4,
  _KORCLIENT_CONDITION_REQUEST_CREATE = 5,
  _KORCLIENT_CONDITION_REQUEST_REPLY_WAIT = 6,
  _KORCLIENT_CONDITION_CACHE_REQUEST_CREATE = 7,
  _KORCLIENT_CONDITION_CACHE_REQUEST_REPLY = 8,
  _KORCLIENT_CONDITION_WAIT_FOR_CMD = 9,
  _KORCLIENT_CONDITION_SESSION_CORRELATION = 10,
  _KORCLIENT_CONDITION_SESSION_CORRELATION_WAIT = 11,
  _KORCLIENT_CONDITION_SESSION_MODIFY_PROP = 12,
  _KORCLIENT_CONDITION_TRANS_SESSION_DESTROY = 13,
  _KORCLIENT_CONDITION_WAIT_FOR_ZERO_SESSION = 14,
  _KORCLIENT_CONDITION_QUEUE_NOT_EMPTY = 15,
  _KORCLIENT_CONDITION_DISPATCHER_QUEUE_NOT_EMPTY = 16,
  _KORCLIENT_CONDITION_TRANSACTION_REQUEST_REPLY = 17,
  _KORCLIENT_CONDITION_SESSION_REFERENCE_COUNT = 18,
  _KORCLIENT_CONDITION_TRANSACTEDSESSION_REFERENCE_COUNT = 19,
  _KORCLIENT_CONDITION_SESSION_UNBINDFLOWS = 20,
  _KORCLIENT_CONDITION_COMPRESSING_TRANSPORT_FLUSH = 21,
  _KORCLIENT_CONDITION_TRANSACTEDSESSION_FLUSH = 22,
  _KORCLIENT_CONDITION_TRANSACTEDSESSION_RETRANSMIT_FINISHED = 23
} _korClient_conditionName_t;

/* A named condition, bound to its owner's mutex; every field is read and written under that
 * mutex (numWaiters is also polled, atomically, while the owner is being destroyed). */
typedef struct _korClient_condition_data {
  _korClient_conditionName_t condName;
  _korClient_osCond_t cond;
  int numWaiters;  /* threads inside a wait on it; changed with __atomic operations */
  int timeoutInMs; /* for deadlines; -1 (none) after initialisation */
  korClient_log_level_t timerExpiryLogLevel;
  bool initialized; /* the OS condition exists */
  bool destroyed;   /* the owner is going away: every waiter fails */
  void *owner_p;
  _korClient_mutex_t *mutex_p; /* the owner's mutex */
} _korClient_condition_data_t;

/* ==== contexts ==== */

struct _korClient_session;
struct _korClient_messageDispatcher;
struct _korClient_eventProcCommands;

/* A list threaded through an array by element index: each element holds its own node, and -1
 * stands for the root, so an empty list has both root links -1. */
typedef int32_t _korClient_listArrayElts_eltIndex_t;
typedef struct _korClient_listArrayElts_node {
  _korClient_listArrayElts_eltIndex_t next;
  _korClient_listArrayElts_eltIndex_t prev;
} _korClient_listArrayElts_node_t;

typedef struct _korClient_listArrayElts {
  _korClient_listArrayElts_node_t listRoot;   /* next: first element, prev: last */
  _korClient_listArrayElts_node_t *firstNode; /* node of element 0 */
  uint32_t sizeofElt;                         /* bytes from one node to the next */
  uint32_t numElts;
  uint32_t contextNum; /* for log lines */
  const char *name_p;
} _korClient_listArrayElts_t;

typedef struct _korClient_listArrayElts_iterator {
  _korClient_listArrayElts_t *list_p;
  _korClient_listArrayElts_eltIndex_t index; /* -1 at the end */
} _korClient_listArrayElts_iterator_t;

/* Entry status bits. */
#define _KORCLIENT_CALLBACKINFO_IN_USE 0x1
#define _KORCLIENT_CALLBACKINFO_MUST_READ 0x2 /* on the must-read list */
#define _KORCLIENT_CALLBACKINFO_SERVING 0x4   /* taken off the must-read list by the pass serving it */

/* One descriptor-table entry. `events` and `status` are read and written with __atomic
 * operations: other threads clear event bits (_korClient_invalidateFdEvent) under the context
 * mutex while the loop reads them without it. */
typedef struct _korClient_callbackInfo {
  int fd;
  korClient_fdEvent_t events; /* READ and WRITE bits watched */
  korClient_context_fdCallbackFunc_t callback_p;
  void *user_p;
  volatile int status;
  _korClient_listArrayElts_node_t listNode;
} _korClient_callbackInfo_t;

struct epoll_event;

/* A context's event loop and descriptor table. */
typedef struct _korClient_fdEventProcInfo {
  /* What a sender of a command uses of the loop comes first, so that in the context it shares
   * the command queue's cache line: */
  /* wake-up bytes senders have written or are about to write and no drain has read yet
   * (guarded by the context mutex): a drain reads this many and no more */
  uint32_t wakeBytesPending;
  int writeFd;          /* command pipe */
  uint32_t arraySize;   /* entries of the table and of the epoll result array */
  uint32_t entriesUsed; /* entries 0 .. entriesUsed-1 have been handed out */
  uint32_t eventCount;  /* callbacks served since the timers last advanced */
  uint32_t eventThreshold;
  bool hadFdEventLastTime;
  _korClient_callbackInfo_t *curCallbackInfo_p; /* entry being dispatched, else NULL */
  int epollFd;
  struct epoll_event *epollEvents_p;
  _korClient_listArrayElts_t freeCallbackList;
  _korClient_listArrayElts_t mustReadFdList;
  _korClient_listArrayElts_t gcCallbackList;
  /* entries taken off the must-read list at the start of a pass's must-read step; entries put
   * back on the must-read list by their callbacks wait for the next pass */
  _korClient_listArrayElts_t mustReadServeList;
  _korClient_callbackInfo_t *callbackArray_p;
  int readFd; /* command pipe */
} _korClient_fdEventProcInfo_t;

typedef uint32_t _korClient_context_timerIndex_t;
#define _KORCLIENT_TIMER_INDEX_NONE 0xffffffu
#define _KORCLIENT_TIMER_MAX_ENTRIES 16777214u

typedef struct _korClient_context_timerEntry {
  uint32_t expiryTick;
  korClient_context_timerMode_t timerMode;
  uint32_t numTicks; /* the period */
  korClient_context_timerCallbackFunc_t callback_p;
  void *user_p;
  _korClient_context_timerIndex_t nextIndex;
  _korClient_context_timerIndex_t prevIndex;
  korClient_context_timerId_t timerId; /* KORCLIENT_CONTEXT_TIMER_ID_INVALID while free */
} _korClient_context_timerEntry_t;

/* A context's timers. Ticks are compared as serial numbers (see _korClient_tickBefore). */
typedef struct _korClient_timerProcInfo {
  std::atomic<uint32_t> currentTick; /* ticks since creation; read by other modules without a lock */
  uint32_t sequenceNum;              /* for the next timer id, 0..255 */
  _korClient_context_timerIndex_t headIndex;
  _korClient_context_timerIndex_t tailIndex;
  _korClient_context_timerIndex_t freeHeadIndex;
  _korClient_context_timerIndex_t freeTailIndex;
  _korClient_context_timerEntry_t *array_p;
  _korClient_mutex_t timerMutex;
  uint32_t arraySize;
  uint64_t lastTimestamp;                                   /* monotonic microseconds at the start of currentTick */
  std::atomic<korClient_context_timerId_t> dispatchTimerId; /* timer whose callback runs */
  bool mutexInitialized;
} _korClient_timerProcInfo_t;

typedef struct _korClient_context_props {
  bool createContextThread;
  int32_t ipcShmSpin;
  int32_t timerResolutionMs;
  int32_t cmdTimeoutMs;
  _korClient_cpuMask_t contextThreadAffinity;
  char contextThreadAffinityList_a[255];
  _korClient_cpuMask_t shmThreadAffinity;
  char shmThreadAffinityList_a[255];
  uint8_t interThreadProtocol; /* 0 unset, 1 UDP, 2 TCP */
} _korClient_context_props_t;

typedef struct _korClient_session_info {
  uint32_t nextSessionNum;
  int32_t numSessions;
  struct _korClient_session *head_p;
} _korClient_session_info_t;

struct _korClient_fifo_biDir;

/* A context serves at most this many shared-memory channels. */
#define _KORCLIENT_SHM_MAX_CHANNELS 100

/*
 * The context's shared-memory channels (korClientSharedMem.cpp). The channel array and its count
 * are changed under the context mutex and read by the shared-memory thread without it: a change
 * bumps newSeqNum, and the thread acknowledges the channel set it works on by copying newSeqNum
 * into seqNum at the top of each pass.
 */
typedef struct _korClient_shmCollection {
  _korClient_semaphore_t *theSem_p; /* the context semaphore (process-shared), NULL when none */
  bool useSem;                      /* wake-ups go through semaphores; otherwise the thread polls */
  std::atomic<uint8_t> seqNum;      /* the channel set the thread has seen */
  std::atomic<uint8_t> newSeqNum;   /* the current channel set */
  std::atomic<uint32_t> chanCount;  /* entries of chan_a in use */
  std::atomic<struct _korClient_fifo_biDir *> chan_a[_KORCLIENT_SHM_MAX_CHANNELS];
  int shmRef;             /* the semaphore object's descriptor, -1 when none */
  uint32_t shmNameSeqNum; /* sequence number in the semaphore's name */
  bool threadStopping;    /* a stop is joining the thread (guarded by the context mutex) */
} _korClient_shmCollection_t;

/*
 * One context: its event loop and descriptor table, command queues and pipe, timers, sessions
 * and threads (korClientContext, korClientEventProc, korClientTimer).
 */
typedef struct _korClient_context {
  _korClient_listLink_t link; /* on the process-wide list (newest first) from creation to destruction */
  uint32_t contextNum;
  korClient_context_registerFdFunc_t regFdFunc_p;     /* the application's, or NULL */
  korClient_context_unregisterFdFunc_t unregFdFunc_p; /* the application's, or NULL */
  void *fdFuncData_p;
  _korClient_context_props_t contextProps;
  _korClient_session_info_t sessionInfo;
  /* What every post and every drain of a command queue change, under the context mutex, on
   * two cache lines of their own: the first holds the mutex's lock word with the queue's ends
   * and the record cache's head, which every post reads before anything else, the second the
   * rest. A post from another CPU then moves those two lines and its record, and nothing that
   * the serving thread writes on its own (its loop depth, descriptor table and timers) shares
   * them. */
  /* records run by this context and kept for its next posts, in front of the process-wide
   * free list */
  alignas(64) struct _korClient_eventProcCommands *cmdFreeHead;
  struct _korClient_eventProcCommands *cmdListHead; /* the context thread's queue */
  struct _korClient_eventProcCommands *cmdListTail;
  _korClient_mutex_t contextMutex; /* command queues, cmdCount, descriptor table, sessions */
  uint32_t cmdFreeCount;
  /* Set by a drain in a pass of the context's own loop: the serving thread looks at the queue
   * again before it next waits in epoll, so a post into the empty queue needs no wake-up byte.
   * Cleared by that look, when it finds the queue empty, before a wait that may sleep. Written
   * under the context mutex; read atomically. */
  bool cmdLookAgain;
  struct _korClient_eventProcCommands *ipcCmdListHead; /* the shared-memory thread's queue */
  struct _korClient_eventProcCommands *ipcCmdListTail;
  _korClient_fdEventProcInfo_t eventProcInfo; /* its wake-up count and write end on the queue's lines */
  uint32_t cmdCount;                          /* confirmed commands posted and not yet executed */
  _korClient_condition_data_t cmdCond;        /* WAIT_FOR_CMD: senders of confirmed commands */
  _korClient_timerProcInfo_t timerProcInfo;
  int32_t selectTimeVal; /* ms one pass waits for events: the timer resolution */
  _korClient_threadInfo_t contextThread;
  _korClient_threadInfo_t shmThread;
  _korClient_shmCollection_t shmCollection;
  korClient_opaqueContext_pt opaqueContext_p;
  int32_t sessionCount;                        /* sessions created and not yet completely destroyed */
  _korClient_condition_data_t zeroSessionCond; /* WAIT_FOR_ZERO_SESSION */
  struct _korClient_messageDispatcher *dispatcher_p;
  bool inContextDestroy;
  /* loop passes (or timer runs, or drains handed to the application) in progress on the thread
   * that serves the context */
  std::atomic<int32_t> loopDepth;
  /* the records the last drain of a pass ran, given back by the loop's next drain (or its look
   * before it sleeps) in the critical section that drain takes anyway; only the serving thread
   * touches them */
  struct _korClient_eventProcCommands *cmdHeldHead;
  struct _korClient_eventProcCommands *cmdHeldTail;
  uint32_t cmdHeldCount;
  bool mutexInitialized; /* contextMutex exists */
  bool destroyDeferred;  /* destroyed from inside a pass: released when the pass returns */
  bool destroyResumable; /* a destruction gave up waiting for sessions and may be called again */
  bool destroyResuming;
} _korClient_context_t, *_korClient_context_pt;

/* ==== global record ==== */

struct _korClient_libHandle;

/* The OpenSSL interfaces the TLS binding knows. */
#define _KORCLIENT_OPENSSL_VARIANT_10 10
#define _KORCLIENT_OPENSSL_VARIANT_11 11 /* also OpenSSL 3 */

/* TLS binding state (korClientSSLBinding.cpp), under globalInfoMutex while it is made. Start-up
 * fills the three names; the binding lives until the process ends (cleanup keeps it). */
typedef struct _korClient_ssl_global {
  bool sslInitialized;                          /* bound and initialised */
  int32_t numLocks;                             /* OpenSSL's locks (1.0 interface only) */
  _korClient_mutex_t *lockArray_p;              /* their mutexes (1.0 interface only) */
  int32_t myDataIndex;                          /* application-data index of every TLS object */
  struct _korClient_libHandle *libCryptoHandle; /* opened libraries; NULL when OpenSSL is linked in */
  struct _korClient_libHandle *libSslHandle;
  char sslLibName_a[256];     /* comma-separated candidates: "GLOBAL_SSL_LIB" */
  char cryptoLibName_a[256];  /* "GLOBAL_CRYPTO_LIB" */
  int32_t openSslVariant;     /* _KORCLIENT_OPENSSL_VARIANT_10 or _11 */
  int32_t openSslMajor;       /* major version of the bound library (3 and up: 64-bit options) */
  char sslKeylogFile_a[4096]; /* SSLKEYLOGFILE, empty when not set */
} _korClient_ssl_global_t;

struct _korClient_libHandle;

/* Kerberos binding state (korClientGssKrb.cpp); start-up fills the name. Changed under
 * globalInfoMutex; `initialized` is set only once every symbol is bound. */
typedef struct _korClient_gssKrb_global {
  std::atomic<bool> initialized;
  struct _korClient_libHandle *libHandle; /* the opened library; NULL when the process had GSSAPI already */
  char gssKrbLibName_a[256];              /* "GLOBAL_GSS_KRB_LIB" */
} _korClient_gssKrb_global_t;

/* Packet-capture state (korClientPcap.cpp). Start and stop are serialised by the capture
 * module; producers record under pcapLock; the writer thread alone advances rptr and writes the
 * file. */
typedef struct _korClient_pcapInfo {
  _korClient_threadInfo_t pcapThread; /* the writer thread */
  /* Recording: set by a start, cleared by a stop, by a full ring with KORCLIENT_PCAP_STOP and by a
   * write error. Callers test it before every capture call; the recorders test it again under
   * pcapLock, which a stop holds while clearing it. */
  std::atomic<bool> pcapRunning;
  char filename[256];
  FILE *pcapFile; /* the open capture file; the writer thread's while it runs */
  uint32_t snapLen;
  _korClient_pcap_fullaction_t fullAction;
  uint32_t bufferSize;
  /* Ring positions (offsets into recordBuffer). Producers publish wptr with release after copying
   * a record; the writer publishes rptr with release after writing the bytes out; each side
   * reads the other's with acquire. One byte always stays free, so equal positions mean empty. */
  std::atomic<uint32_t> rptr;
  std::atomic<uint32_t> wptr;
  _korClient_semaphore_t pcapSem; /* wakes the writer thread */
  _korClient_mutex_t pcapLock;    /* serialises producers; made once, never destroyed */
  uint8_t *recordBuffer;
  bool pcapActive; /* the writer thread and the file exist (also after a capture ended itself) */
} _korClient_pcapInfo_t;

#define _KORCLIENT_NUM_DBQUANTA 5

/* The message-pool settings taken from the "GLOBAL_" properties at start-up; the message pool
 * copies them when it is initialised. */
typedef struct _korClient_globalPoolProps {
  uint32_t dbQuantaSize_a[_KORCLIENT_NUM_DBQUANTA]; /* "GLOBAL_DBQUANTA_SIZE_0" .. "_4" */
  uint64_t maxPoolMemSize;                          /* "GLOBAL_MAXPOOLMEM", bytes */
} _korClient_globalPoolProps_t;

struct _korClient_session;

typedef struct _korClient_globalInfo {
  int32_t initCalled;             /* start-ups not yet matched by cleanups */
  std::atomic<uint32_t> initDone; /* start-up complete */
  struct {
    uint32_t nextContextNum; /* never reset: context numbers are unique for the process */
    _korClient_list_t contexts;
  } contextInfo;
  _korClient_randomNumberGenInfo_t randInfo;
  std::atomic<uint32_t> nextShmSeqNum;
  char osUserName_a[64];
  char osComputerName_a[128];
  int32_t osProcessId;
  _korClient_mutex_t globalInfoMutex; /* guards the context list and library-wide state */
  _korClient_mutex_t initCleanupMutex;
  bool mutexExists;
  std::atomic<uint32_t> numSafePtrs; /* handle pages allocated */
  /* handles in use, apart from what the thread caches count (modulo 2^32): the number in use
   * is this plus every thread cache's numAllocated (_korClient_getNumAllocatedPtrs) */
  std::atomic<uint32_t> numAllocatedPtrs;
  /* page directory; a slot without a page points at the shared zero page. Read with
   * __atomic loads (resolution takes no lock). */
  _korClient_pointerInfo_pt safePtrs[_KORCLIENT_SAFEPTR_NUM_PAGES];
  _korClient_lifoHead_t freeSafePtrList;
  _korClient_pcapInfo_t pcapInfo;
  _korClient_lifoHead_t freeCmdList;          /* recycled inter-thread command records */
  struct _korClient_session *parserSession_p; /* serves stand-alone message encode and decode */
  _korClient_ssl_global_t ssl;
  _korClient_gssKrb_global_t gssKrb;
  struct {
    std::atomic<uint32_t> nextQueueNum;
  } queueInfo;
  _korClient_lifoHead_t freeQueueEventList; /* recycled queue events */
  korClient_globalCallbacks_t callbacks;    /* the thread hooks */
  _korClient_globalPoolProps_t poolProps;
} _korClient_globalInfo_t;

extern "C" {
extern _korClient_globalInfo_t _korClient_globalInfo_g;
}

/* ==== handle resolution ==== */

/*
 * The entry a handle names when it holds exactly this handle value and the expected type, else
 * NULL. Two loads and two comparisons; pages never allocated read as the shared zero page,
 * which matches nothing.
 */
static inline _korClient_pointerInfo_pt _korClient_safePtr_entry(const void *opaque_p, _korClient_ptrType_t ptrType)
{
  uintptr_t h = (uintptr_t)opaque_p;
  _korClient_pointerInfo_pt page_p = __atomic_load_n(
    &_korClient_globalInfo_g.safePtrs[(h >> _KORCLIENT_SAFEPTR_PAGE_SHIFT) & _KORCLIENT_SAFEPTR_PAGE_MASK],
    __ATOMIC_ACQUIRE);
  _korClient_pointerInfo_pt e_p = &page_p[h & _KORCLIENT_SAFEPTR_SLOT_MASK];
  if (e_p == NULL) __builtin_unreachable(); /* a slot without a page has the shared zero page */
  if (__atomic_load_n(&e_p->u.ptrInfo, __ATOMIC_ACQUIRE) != h ||
      __atomic_load_n(&e_p->ptrType, __ATOMIC_RELAXED) != ptrType) {
    return NULL;
  }
  return e_p;
}

/* Resolves a handle to its object: the object of the entry _korClient_safePtr_entry finds,
 * else NULL. */
static inline void *_korClient_safePtr_resolve(const void *opaque_p, _korClient_ptrType_t ptrType)
{
  _korClient_pointerInfo_pt e_p = _korClient_safePtr_entry(opaque_p, ptrType);
  return e_p != NULL ? __atomic_load_n(&e_p->actualPtr, __ATOMIC_RELAXED) : NULL;
}

/* True when start-up has completed. */
static inline bool _korClient_isInitDone(void)
{
  return _korClient_globalInfo_g.initDone.load(std::memory_order_acquire) != 0;
}

#endif /* _KORCLIENT_COMMON_TYPES_H */
