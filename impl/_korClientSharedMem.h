/*
 * _korClientSharedMem.h: the shared-memory transport (korClientSharedMem.cpp): two processes on
 * one host move a connection's bytes through a pair of single-producer single-consumer byte
 * rings in one POSIX shared-memory segment, one ring per direction, instead of TCP.
 *
 * Names. Every object is named from a base name, "/tmp_Korvane_pid<pid>_c<context>_<seq>":
 *   context semaphore  base + "_s"                                  (one per context)
 *   ring segment       base + "_s<session>_<seq>_f"                 (one per connection)
 * where the base is that of the segment creator's context. The peer learns base name, session
 * number and segment sequence number during the login over TCP and builds the same names. The
 * sequence numbers are drawn at random (getrandom), so that no other user of the host can guess a
 * name and occupy it first. Objects are created owner-only (0600) and exclusively; an object is
 * attached only when this user owns it, nobody else may use it and its size fits.
 *
 * Segment layout (a format two processes share; integers in host byte order):
 *   offset 0                                  ring A: written by the creator, read by the other side
 *   (ring A's queueSize + 28) & ~7            ring B: written by the attaching side, read by the creator
 *   segment size                              ring A's queueSize + ring B's queueSize + 48
 * and each ring is an 18-byte header followed by its bytes (_korClient_fifo_t). A ring holds at
 * most queueSize - 1 bytes: it is empty when the two indexes are equal.
 *
 * The other process can write anything into the segment at any time. This side therefore keeps
 * its own copy of each ring's size, checked against the mapping when the rings are laid out,
 * never uses a size read later, and checks every index it reads against that copy before it is
 * used: a broken or hostile peer fails the connection, never moves a copy outside the segment.
 *
 * Wake-ups. Each context has one process-shared semaphore that wakes its shared-memory thread; the
 * thread polls every channel of its context and raises READ and WRITE on their chains (descriptor
 * -1) in place of the event loop. A writer posts the reader's semaphore after it publishes bytes
 * or finds the ring full; a reader that frees room for a blocked writer posts the writer's. With
 * the context property "CONTEXT_IPC_SHM_SPIN" at -1 no semaphore is used and the thread polls.
 *
 * Channels. A context serves at most 100 shared-memory channels. The thread reads the channel
 * array without the context mutex: a removal bumps newSeqNum, the thread acknowledges by copying
 * it into seqNum at the top of each pass and abandons a pass in which it changed, and the remover
 * waits for that acknowledgement (or for the thread to have stopped) before it returns, so the
 * caller may free the pair afterwards. Removing a channel from inside one of the thread's own
 * callbacks needs no wait: the thread looks at the channel array again before it touches any
 * pair after a callback.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_SHARED_MEM_H
#define _KORCLIENT_SHARED_MEM_H

#include <stddef.h>

#include "_korClientTransport.h"

struct _korClient_session;

/* ==== names and sizes ==== */

#define _KORCLIENT_SHM_NAME_PREFIX "/tmp_Korvane_pid"
#define _KORCLIENT_SHM_NAME_SIZE 64              /* names are cut to 63 characters */
#define _KORCLIENT_SHM_MAX_QUEUE_SIZE 100000000u /* bytes of one ring, at most */
#define _KORCLIENT_SHM_MIN_QUEUE_SIZE 2u         /* a smaller ring could never hold a byte */
#define _KORCLIENT_SHM_SEGMENT_OVERHEAD 48u      /* segment size = both rings' sizes + this */
#define _KORCLIENT_SHM_RING_B_GAP 28u            /* ring B at (ring A's size + 28) & ~7 */
#define _KORCLIENT_SHM_DEFAULT_TX_SIZE 90000u    /* a connecting session's rings when its socket */
#define _KORCLIENT_SHM_DEFAULT_RX_SIZE 150000u   /* buffer sizes are 0 */
#define _KORCLIENT_SHM_SEM_MAX_VALUE 0x7fffffff

/* ==== rings ==== */

/* One ring as it lies in the segment. Each index is written by one process only: readIndex by the
 * reader, writeIndex by the writer. Read and write the fields with atomic operations: the other
 * process changes them at any time. */
typedef struct _korClient_fifo {
  uint32_t readIndex;          /* next byte to read; the reader's */
  uint32_t writeIndex;         /* next byte to write; the writer's */
  uint32_t queueSize;          /* bytes of queue */
  uint8_t writeFull;           /* the writer had bytes it could not place, or asked for a write event */
  uint8_t writeableSent;       /* room was signalled to the blocked writer; cleared by the writer's thread */
  uint8_t writerDisconnected;  /* the writer has gone or forced a failure */
  uint8_t useReadSem;          /* the reader wants its semaphore posted when the ring changes */
  uint8_t useWriteWakeUpSem;   /* the writer wants its semaphore posted when room comes free */
  uint8_t wakeUpBlockedWriter; /* 0 at creation; not otherwise used */
  uint8_t queue[];             /* the ring's bytes */
} _korClient_fifo_t;

static_assert(offsetof(_korClient_fifo_t, readIndex) == 0, "ring layout");
static_assert(offsetof(_korClient_fifo_t, writeIndex) == 4, "ring layout");
static_assert(offsetof(_korClient_fifo_t, queueSize) == 8, "ring layout");
static_assert(offsetof(_korClient_fifo_t, writeFull) == 12, "ring layout");
static_assert(offsetof(_korClient_fifo_t, writeableSent) == 13, "ring layout");
static_assert(offsetof(_korClient_fifo_t, writerDisconnected) == 14, "ring layout");
static_assert(offsetof(_korClient_fifo_t, useReadSem) == 15, "ring layout");
static_assert(offsetof(_korClient_fifo_t, useWriteWakeUpSem) == 16, "ring layout");
static_assert(offsetof(_korClient_fifo_t, wakeUpBlockedWriter) == 17, "ring layout");
static_assert(offsetof(_korClient_fifo_t, queue) == 18, "ring layout");

#define _KORCLIENT_SHM_RING_HEADER_SIZE 18u

/* One direction as this process sees it. */
typedef struct _korClient_fifoInstance {
  _korClient_semaphore_t *readSem_p;        /* posted so that the ring's reader wakes */
  _korClient_semaphore_t *writeWakeUpSem_p; /* posted so that the ring's writer wakes */
  _korClient_fifo_t *fifo_p;                /* the ring in the mapping, NULL when none */
  uint32_t queueSize;                       /* this side's checked copy of the ring's size */
} _korClient_fifoInstance_t;

/* The ring pair of one connection (the connection record's transDataSHM). */
typedef struct _korClient_fifo_biDir {
  struct _korClient_session *session_p;
  _korClient_fifoInstance_t txFifo;
  _korClient_fifoInstance_t rxFifo;
  int shmRef; /* the segment's descriptor, -1 when none */
  void *shmBase_p;
  uint32_t shmSize;
  int peerSemShmRef; /* the peer's semaphore object's descriptor, -1 when none */
  bool isCreator;
  bool isInitialized; /* set when the record is cleared by a free or a failed allocation */
  uint32_t shmNameSeqNum;
  _korClient_transport_t *transport_p; /* the "SHM" layer using this pair */
} _korClient_fifo_biDir_t;

extern "C" {

/* ==== names ==== */

/* "/tmp_Korvane_pid<pid>_c<contextNum>_<seqNum>", with "_<suffix>" unless suffix is 0; always
 * terminated, cut to size - 1. Returns name_p. */
char *_korClient_setTransportName(char *name_p, size_t size, uint32_t contextNum, uint32_t seqNum, char suffix);
/* A context semaphore's name: the base name and "_s". */
char *_korClient_createSemName(char *name_p, size_t size, const char *baseName_p);
/* A ring segment's name: the base name, "_s<sessionNum>_<seqNum>_f". */
char *_korClient_createShmFifoName(char *name_p, size_t size, const char *baseName_p, uint32_t sessionNum,
                                   uint32_t seqNum);
/* The sequence number for the next shared-memory name: random (getrandom), never 0. */
uint32_t _korClient_fifo_nextShmSeqNum(void);

/* ==== segments ==== */

/* Creator: creates the object (owner-only, exclusively), sizes it to *size_p and maps it.
 * Otherwise: opens the object, refuses it unless this user owns it and nobody else may use it,
 * takes its size (which must lie between the smallest and the largest segment) into *size_p and
 * maps it. Failures (OS_ERROR, NOTICE) leave *ref_p -1 and *base_pp NULL; a creator's object is
 * removed again. */
korClient_returnCode_t _korClient_initSharedMemSegment(int *ref_p, const char *name_p, bool isCreator, void **base_pp,
                                                       uint32_t *size_p);
/* Unmaps, removes the name (creator) and closes the descriptor (unless -1); every step runs,
 * the first failure is the result. */
korClient_returnCode_t _korClient_destroySharedMemSegment(int ref, const char *name_p, bool isCreator, void *base_p,
                                                          uint32_t size);

/* ==== ring pairs ==== */

/* Lays the two rings out over a mapping of size bytes and fills the pair's ring pointers and
 * sizes. Creator: txSize + rxSize + 48 must be size; ring A (transmit) and ring B (receive) get
 * fresh headers. Attaching side: the sizes come from the headers the creator wrote, and are
 * accepted only when they fill the mapping exactly; ring A is the receive ring. Every size must
 * lie between 2 and 100,000,000. Nothing is logged or stored: a refusal gives FAIL. */
korClient_returnCode_t _korClient_fifo_layOutRings(_korClient_fifo_biDir_t *pair_p, void *base_p, uint32_t size,
                                                   bool isCreator, uint32_t txSize, uint32_t rxSize);
/* Creates (creator: txSize and rxSize, each capped at 100,000,000) or attaches to the segment of
 * a ring pair named from baseName_p, sessionNum and seqNum and lays the rings out. The attaching
 * side first makes sure its peer is a process of this user on this host
 * (_korClient_fifo_checkLocalPeer) and then attaches to the peer's semaphore at once. theSem_p is
 * this context's semaphore, useSem whether wake-ups go through semaphores. */
korClient_returnCode_t _korClient_fifo_allocSharedMemBiDirFifo(struct _korClient_session *session_p,
                                                               const char *baseName_p, uint32_t sessionNum,
                                                               uint32_t seqNum, bool isCreator,
                                                               _korClient_fifo_biDir_t *pair_p, uint32_t txFifoSize,
                                                               uint32_t rxFifoSize, _korClient_semaphore_t *theSem_p,
                                                               bool useSem);
/* When the peer reads our transmit ring with a semaphore, attaches to the peer's context
 * semaphore (named from its base name) as the one that wakes it. Makes sure first that the peer is
 * a process of this user on this host. */
korClient_returnCode_t _korClient_fifo_attachToPeerSem(struct _korClient_session *session_p,
                                                       _korClient_fifo_biDir_t *pair_p, const char *peerBaseName_p);
/* Tells the peer that this side has gone, unmaps the segment (the creator also removes its
 * name), lets go of the peer's semaphore (named from the session's peerTransInfo.transBaseName)
 * and clears the record (shmRef and peerSemShmRef -1, isInitialized set). Always OK. The channel
 * must have been removed from its context first. */
korClient_returnCode_t _korClient_fifo_freeSharedMemBiDirFifo(struct _korClient_session *session_p,
                                                              const char *baseName_p, uint32_t sessionNum,
                                                              uint32_t seqNum, _korClient_fifo_biDir_t *pair_p);
/* Refuses (PERMISSION_NOT_ALLOWED, WARNING) shared memory with the peer of the session's main
 * connection unless that connection's socket has a loopback peer whose socket belongs to this
 * user. */
korClient_returnCode_t _korClient_fifo_checkLocalPeer(struct _korClient_session *session_p);

/* True (and cleared) when our transmit ring has writeableSent set; false without a ring. */
bool korClient_fifo_writeNoLongerBlocked(_korClient_fifo_biDir_t *pair_p);
/* Makes our own shared-memory thread raise WRITE for the connection. FAIL without a ring. */
korClient_returnCode_t _korClient_fifo_generateWriteEvent(_korClient_fifo_biDir_t *pair_p);
/* Asks the reader to signal room (as for a blocked write), unless that is under way already. */
korClient_returnCode_t _korClient_fifo_registerForWriteEvents(_korClient_fifo_biDir_t *pair_p);
/* Single-buffer write into one ring: *bytes_p in, bytes not taken out. */
korClient_returnCode_t _korClient_fifo_write(_korClient_fifoInstance_t *fifo_p, const korClient_uint8_t *buf_p,
                                             korClient_uint32_t *bytes_p);
/* Marks our writer as gone and wakes the reader, which then fails its read once it has drained
 * the ring. */
korClient_returnCode_t _korClient_fifo_forceFailure(_korClient_fifo_biDir_t *pair_p);

/* ==== the "SHM" layer ==== */

/* The bottom and only layer of a shared-memory chain; transData_p is the ring pair. */
extern const _korClient_transport_methods_t _korClient_fifoFunctions;
const char *_korClient_fifo_getTransportName(void);
/* writeVector: copies what fits into the transmit ring; OK with bytes left when it is full (the
 * reader then signals room, and WRITE comes). A bad index in the ring fails with
 * PROTOCOL_ERROR.
 * read: copies what is there out of the receive ring; OK with 0 bytes when it is empty. FAIL
 * (COMMUNICATION_ERROR "Peer closed shared memory") once the ring is empty and its writer has
 * gone; a bad index fails with PROTOCOL_ERROR.
 * unregisterForFdEvents: READ cannot be withdrawn (FAIL); withdrawing WRITE changes nothing.
 * tControl: 'SOCK' 1: -1, FAIL; 'SOCK' 5: force failure (NOT_READY without a ring); 'SOCK' 6:
 * FAIL; the rest: the default handler. */
_KORCLIENT_LAYER_OPERATIONS(fifo, tControl);
_KORCLIENT_LAYER_DATA_OPERATIONS(fifo);
_KORCLIENT_LAYER_STEP(_korClient_fifo_flush);

/* ==== the context's shared-memory thread and channels ==== */

/* The thread body; its argument is the context record. */
void *_korClient_contextSharedMemThread(void *context_p);
/* Creates the context's semaphore when the context uses one and has none yet. */
korClient_returnCode_t _korClient_contextAllocShmSemaphore(_korClient_context_pt context_p);
/* Adds a pair to the context's channels (at most 100: OUT_OF_RESOURCES), starts the thread when
 * it is not running and wakes it. A thread that cannot start takes the channel out again. */
korClient_returnCode_t _korClient_contextSharedMemAddChan(_korClient_context_pt context_p,
                                                          _korClient_fifo_biDir_t *pair_p);
/* Removes a pair and waits (unless called on the shared-memory thread) until the thread has seen
 * the new channel set or has stopped; the last channel's removal then stops the thread through
 * the context thread. Afterwards the thread no longer touches the pair. */
korClient_returnCode_t _korClient_contextSharedMemDelChan(_korClient_context_pt context_p,
                                                          _korClient_fifo_biDir_t *pair_p);
/* Stops the thread when it runs and the context has no channel left (joined, or detached when
 * called on the thread itself). OK. */
korClient_returnCode_t _korClient_stopContextSharedMemThread(_korClient_context_pt context_p);
/* Context destruction: forgets every channel left and stops the thread. */
void _korClient_contextSharedMemShutdown(_korClient_context_pt context_p);

} /* extern "C" */

#endif /* _KORCLIENT_SHARED_MEM_H */
