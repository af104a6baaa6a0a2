/*
 * korClientSharedMem.cpp: the shared-memory transport: object names, segments, the ring pair of a
 * connection and its wake-up protocol, the "SHM" layer, and each context's shared-memory thread
 * with its channel set. _korClientSharedMem.h describes the format and the rules.
 *
 * Every field of the segment is read and written with atomic operations (the other process
 * changes it at any time), every index read from it is checked against this side's own copy of
 * the ring's size before it is used, and a value is read once and then used as read.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "_korClientBytes.h"
#include "_korClientContext.h"
#include "_korClientSession.h"
#include "_korClientSharedMem.h"

namespace {

// Bounds for a whole segment: two rings of the largest or smallest permitted size plus the fixed
// overhead. An attaching process holds the object's size against them before mapping it, and
// _korClient_fifo_layOutRings checks them again for both sides.
constexpr uint32_t kMaxSegmentSize = 2 * _KORCLIENT_SHM_MAX_QUEUE_SIZE + _KORCLIENT_SHM_SEGMENT_OVERHEAD;
constexpr uint32_t kMinSegmentSize = 2 * _KORCLIENT_SHM_MIN_QUEUE_SIZE + _KORCLIENT_SHM_SEGMENT_OVERHEAD;
constexpr const char *kLayerName = "SHM";

/* ---- small helpers ---- */

inline const char *sessionName(const struct _korClient_session *session_p)
{
  return session_p != nullptr ? session_p->debugName_a : "";
}

// The layer keeps its ring pair in transData_p. The cast is unchecked, so the pair must be in
// place before a layer function such as _korClient_fifo_open runs.
inline _korClient_fifo_biDir_t *pairOf(_korClient_transport_t *transport_p)
{
  return (_korClient_fifo_biDir_t *)transport_p->transData_p;
}

// The acquire load pairs with the release store in storeU32: a side that sees a new index also
// sees everything the other process wrote before storing it, the ring bytes included.
inline uint32_t loadU32(const uint32_t *p_p)
{
  return __atomic_load_n(p_p, __ATOMIC_ACQUIRE);
}

inline void storeU32(uint32_t *p_p, uint32_t v)
{
  __atomic_store_n(p_p, v, __ATOMIC_RELEASE);
}

// A nonzero byte counts as set, whatever its value, because the other process owns half of these
// flags and could store something other than 1.
inline bool flag(const uint8_t *p_p)
{
  return __atomic_load_n(p_p, __ATOMIC_ACQUIRE) != 0;
}

inline void setFlag(uint8_t *p_p, bool v)
{
  __atomic_store_n(p_p, (uint8_t)(v ? 1 : 0), __ATOMIC_RELEASE);
}

#if defined(__SANITIZE_THREAD__)
/* The thread sanitizer knows no fences: a sequentially consistent read-modify-write of a word of
 * our own is the same full barrier to the processor, and one the sanitizer understands. */
uint32_t barrierWord_g;
inline void fullBarrier(void)
{
  __atomic_fetch_add(&barrierWord_g, 0, __ATOMIC_SEQ_CST);
}
#else
// Orders this side's earlier stores before its later loads, which release and acquire alone do not
// do. The wake-up protocol depends on it: publish first, then look at the semaphore.
inline void fullBarrier(void)
{
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
#endif

// The ring's bytes lie directly behind its header. Nothing is checked here, so callers may only
// add offsets below the ring's size, as readIndexes establishes.
inline uint8_t *queueOf(_korClient_fifo_t *fifo_p)
{
  return (uint8_t *)fifo_p + _KORCLIENT_SHM_RING_HEADER_SIZE;
}

/* A segment's failures. */
constexpr _korClient_sharedObjectTexts_t kSegmentTexts = {
  "shared memory", KORCLIENT_LOG_ERROR, "Could not unmap shared memory '%s', error = %s",
  "Could not unlink shared memory '%s', error = %s", "Could not close shared memory '%s' reference %d, error = %s"};

/*
 * Wakes the thread that waits on a context semaphore, when it is wanted and there is one. A
 * semaphore whose count is above 0 is not posted again: its thread has a wake-up still to take,
 * after which it makes a pass over its channels, and that pass sees what was published before
 * this call (the barrier here and the one the thread makes after each wait order the two sides).
 * Posting again would only cost the writer a system call while the reader is waking up anyway.
 */
void postIf(bool wanted, _korClient_semaphore_t *sem_p)
{
  if (wanted && sem_p != nullptr) {
    fullBarrier();
    // The count stays 0 if sem_getvalue fails, so a failed query ends in a post rather than in a
    // lost wake-up.
    int count = 0;
    if (sem_getvalue(sem_p, &count) == 0 && count > 0) {
      return;
    }
    _korClient_binarySemPost(sem_p);
  }
}

/* Both indexes of a ring, read once each and checked against this side's size. */
struct RingIndexes {
  // Both are byte positions from 0 to the ring's size minus 1. Equal indexes mean an empty ring;
  // the writer never fills the last free byte, so a full ring cannot look the same.
  uint32_t read;
  uint32_t write;
};

// Copies both indexes out once and accepts them only if they lie below this side's queueSize: with
// a size of 4096, 4095 passes and 4096 fails as a protocol error. Callers compute with the copies,
// so a later change in the segment cannot move an offset past the check. pair_p only supplies a
// name for the message and may be null.
korClient_returnCode_t readIndexes(const _korClient_fifoInstance_t *inst_p, const _korClient_fifo_biDir_t *pair_p,
                                   RingIndexes *out_p)
{
  out_p->read = loadU32(&inst_p->fifo_p->readIndex);
  out_p->write = loadU32(&inst_p->fifo_p->writeIndex);
  if (__builtin_expect(out_p->read >= inst_p->queueSize || out_p->write >= inst_p->queueSize, 0)) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PROTOCOL_ERROR, KORCLIENT_LOG_ERROR,
                                "Shared memory FIFO of session '%s' holds read index %u and write index %u, outside "
                                "its size of %u bytes",
                                sessionName(pair_p != nullptr ? pair_p->session_p : nullptr), out_p->read, out_p->write,
                                inst_p->queueSize);
  }
  return KORCLIENT_OK;
}

/* Gathered write into one ring (the algorithm of the "SHM" layer's write). */
korClient_returnCode_t writeRing(_korClient_fifoInstance_t *inst_p, const _korClient_fifo_biDir_t *pair_p,
                                 const _korClient_ioVector_t *vector_p, uint32_t count, uint32_t *bytes_p)
{
  // On entry *bytes_p is the number of bytes to send, on return the number that did not fit. A
  // full or partly filled ring is still KORCLIENT_OK, so callers must look at the remainder.
  _korClient_fifo_t *fifo_p = inst_p->fifo_p;
  const uint32_t size = inst_p->queueSize;
  RingIndexes ix;
  if (readIndexes(inst_p, pair_p, &ix) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  // One byte stays unused to tell full from empty. With size 100, read 10 and write 90 the room is
  // 10 + 100 - 90 - 1 = 19; with read 10 and write 4 it is 5; with equal indexes it is 99.
  uint32_t room = ix.read > ix.write ? ix.read - ix.write - 1 : ix.read + size - ix.write - 1;
  if (room == 0) {
    // The reader is told only when writeFull goes from clear to set. While the flag is up the
    // request already stands in the segment, and repeated attempts on a full ring cost no further
    // posts.
    if (!flag(&fifo_p->writeFull)) {
      setFlag(&fifo_p->writeFull, true);
      postIf(flag(&fifo_p->useReadSem), inst_p->readSem_p);
    }
    return KORCLIENT_OK;
  }
  uint8_t *queue_p = queueOf(fifo_p);
  uint32_t w = ix.write;
  // Three limits apply to each piece: its own length, the room left and the bytes still wanted.
  // The last matters because *bytes_p may be smaller than the sum of the vector's lengths.
  for (uint32_t i = 0; i < count && room > 0 && *bytes_p > 0; i++) {
    const uint8_t *src_p = (const uint8_t *)vector_p[i].base_p;
    uint32_t n = vector_p[i].len < room ? (uint32_t)vector_p[i].len : room;
    if (n > *bytes_p) {
      n = *bytes_p;
    }
    // A piece may run over the end of the ring and is then copied in two parts. With size 100, w
    // 90 and n 19, the first 10 bytes go to offset 90 and the other 9 to offset 0, and w becomes
    // 9. Without a wrap the second copy has length 0.
    uint32_t first = size - w < n ? size - w : n;
    memcpy(queue_p + w, src_p, first);
    memcpy(queue_p, src_p + first, n - first);
    // The comparison is "at least": a piece that ends exactly at the ring's end takes w to 0. An
    // index equal to the size would be rejected by the other side.
    w = w + n >= size ? w + n - size : w + n;
    room -= n;
    *bytes_p -= n;
    // A piece taken only in part means that the room or the byte count is used up. Going on to the
    // next piece would put bytes out of order.
    if (n < vector_p[i].len) {
      break;
    }
  }
  // The flag is stored before the index. A reader that sees the new index then also sees whether
  // bytes were left over, and can answer through writeableSent; in the other order it could drain
  // the ring and miss that the writer still waits.
  setFlag(&fifo_p->writeFull, *bytes_p > 0);
  fullBarrier();
  // This store hands the bytes over. Until then the reader sees the old index and does not touch
  // the new data, so the copies above need no lock.
  storeU32(&fifo_p->writeIndex, w);
  postIf(flag(&fifo_p->useReadSem), inst_p->readSem_p);
  return KORCLIENT_OK;
}

/* Read out of one ring (the algorithm of the "SHM" layer's read). */
korClient_returnCode_t readRing(_korClient_fifoInstance_t *inst_p, const _korClient_fifo_biDir_t *pair_p,
                                uint8_t *buf_p, uint32_t *bytes_p)
{
  // On entry *bytes_p is the room in buf_p, on return the bytes copied. It is set to 0 before
  // anything can fail, so a failing read reports no data. KORCLIENT_OK with 0 bytes means that the
  // ring is empty for now.
  _korClient_fifo_t *fifo_p = inst_p->fifo_p;
  const uint32_t size = inst_p->queueSize;
  const uint32_t want = *bytes_p;
  *bytes_p = 0;
  RingIndexes ix;
  if (readIndexes(inst_p, pair_p, &ix) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  // The readable bytes, counted across the wrap if the writer has passed the ring's end: with size
  // 100, read 90 and write 9 there are 9 + 100 - 90 = 19.
  uint32_t avail = ix.write >= ix.read ? ix.write - ix.read : ix.write + size - ix.read;
  korClient_returnCode_t rc = KORCLIENT_OK;
  if (avail > 0) {
    uint32_t n = avail < want ? avail : want;
    const uint8_t *queue_p = queueOf(fifo_p);
    // Mirror of the writer's split. With read at 90 and 19 bytes to take, 10 come from the end and
    // 9 from the start, and the new index is 90 + 19 - 100 = 9, which equals the write index: the
    // ring is empty.
    uint32_t first = size - ix.read < n ? size - ix.read : n;
    memcpy(buf_p, queue_p + ix.read, first);
    memcpy(buf_p + first, queue_p, n - first);
    uint32_t r = ix.read + n >= size ? ix.read + n - size : ix.read + n;
    // The index moves only after both copies. Stored earlier, it would offer the space to the
    // writer, who could overwrite bytes that are still being copied.
    storeU32(&fifo_p->readIndex, r);
    *bytes_p = n;
  } else if (flag(&fifo_p->writerDisconnected)) {
    // A departed writer is reported only when the ring holds nothing more, so what it wrote before
    // leaving is still delivered. It is logged as information, since a peer closing is an ordinary
    // end of a connection.
    rc = _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_INFO, "Peer closed shared memory");
  }
  // Runs even when no bytes were read, because _korClient_fifo_registerForWriteEvents sets
  // writeFull on a ring that may be empty, merely to get an answer. writeableSent stays up until
  // the writer takes it in korClient_fifo_writeNoLongerBlocked, which prevents a second post for
  // the same answer.
  if (flag(&fifo_p->writeFull) && !flag(&fifo_p->writeableSent)) {
    setFlag(&fifo_p->writeableSent, true);
    postIf(flag(&fifo_p->useWriteWakeUpSem), inst_p->writeWakeUpSem_p);
  }
  return rc;
}

// Done by the creator alone, since an attaching side would wipe indexes and flags already in use.
// The two semaphore flags start clear, and each side later sets those that concern its own
// semaphore.
void initRingHeader(_korClient_fifo_t *fifo_p, uint32_t size)
{
  storeU32(&fifo_p->readIndex, 0);
  storeU32(&fifo_p->writeIndex, 0);
  storeU32(&fifo_p->queueSize, size);
  setFlag(&fifo_p->writeFull, false);
  setFlag(&fifo_p->writeableSent, false);
  setFlag(&fifo_p->writerDisconnected, false);
  setFlag(&fifo_p->useReadSem, false);
  setFlag(&fifo_p->useWriteWakeUpSem, false);
  setFlag(&fifo_p->wakeUpBlockedWriter, false);
}

// Both ends of the range are included. Sizes read from the segment pass through here as well as
// those the caller asks for.
inline bool sizeFits(uint32_t size)
{
  return size >= _KORCLIENT_SHM_MIN_QUEUE_SIZE && size <= _KORCLIENT_SHM_MAX_QUEUE_SIZE;
}

/* Clears a pair record to its "nothing mapped" state. */
void clearPair(_korClient_fifo_biDir_t *pair_p)
{
  memset((void *)pair_p, 0, sizeof(*pair_p));
  // 0 is a valid descriptor, so the zeroed fields would look like open objects. -1 marks both
  // references as unused, and the cleanup code tests peerSemShmRef for exactly that.
  pair_p->shmRef = -1;
  pair_p->peerSemShmRef = -1;
  pair_p->isInitialized = true;
}

/* ---- the peer's socket ---- */

bool isLoopback(const struct sockaddr_storage *s)
{
  if (s->ss_family == AF_INET) {
    const struct sockaddr_in *a_p = (const struct sockaddr_in *)s;
    // The whole IPv4 loopback block counts, not just its usual address: after conversion to host
    // order, the top byte must be 127.
    return (ntohl(a_p->sin_addr.s_addr) >> 24) == 127;
  }
  if (s->ss_family == AF_INET6) {
    const struct sockaddr_in6 *a_p = (const struct sockaddr_in6 *)s;
    if (IN6_IS_ADDR_LOOPBACK(&a_p->sin6_addr)) {
      return true;
    }
    // A dual-stack socket shows an IPv4 peer as a mapped IPv6 address. Byte 12 is then the first
    // byte of the carried IPv4 address, so the test is the same 127 as above.
    return IN6_IS_ADDR_V4MAPPED(&a_p->sin6_addr) && a_p->sin6_addr.s6_addr[12] == 127;
  }
  // Other families, and the zeroed address that means no family at all, are not loopback; the
  // caller refuses shared memory for them.
  return false;
}

/* An address and port as the kernel's socket tables write them: the address's 32-bit words in
 * hexadecimal as they lie in memory on this host, a colon and the port in hexadecimal. */
void procNetText(const struct sockaddr_storage *s, char *buf_p, size_t size)
{
  uint32_t words[4];
  int n;
  unsigned port;
  if (s->ss_family == AF_INET) {
    const struct sockaddr_in *a_p = (const struct sockaddr_in *)s;
    // The words are copied without byte order conversion because the table prints them just as
    // raw. On a little-endian host the address bytes therefore appear reversed within each word.
    // The port is different: the table shows its numeric value, hence ntohs.
    memcpy(words, &a_p->sin_addr, 4);
    n = 1;
    port = ntohs(a_p->sin_port);
  } else {
    const struct sockaddr_in6 *a_p = (const struct sockaddr_in6 *)s;
    memcpy(words, &a_p->sin6_addr, 16);
    n = 4;
    port = ntohs(a_p->sin6_port);
  }
  size_t used = 0;
  for (int i = 0; i < n; i++) {
    // Each word adds 8 characters. An IPv6 entry comes to 32, plus a colon and 4 digits for the
    // port, 38 with the terminator, which fits the callers' 48 bytes. Port 8080 is written as
    // ":1F90".
    used += (size_t)snprintf(buf_p + used, size - used, "%08X", words[i]);
  }
  snprintf(buf_p + used, size - used, ":%04X", port);
}

/*
 * The owner of the peer's end of a loopback connection: the kernel lists every socket of this
 * network namespace with its owner in /proc/net/tcp and /proc/net/tcp6, and the peer's socket is
 * the one whose local end is our remote end and whose remote end is our local end. -1 when it is
 * not listed (closed meanwhile).
 */
long socketTableUid(const char *table_p, const struct sockaddr_storage *local_p, const struct sockaddr_storage *peer_p)
{
  char localText[48];
  char peerText[48];
  procNetText(local_p, localText, sizeof(localText));
  procNetText(peer_p, peerText, sizeof(peerText));
  // The "e" sets close-on-exec, so a child process started by another thread does not inherit the
  // descriptor. A table that cannot be opened gives the same -1 as a socket that is not listed.
  FILE *f_p = fopen(table_p, "re");
  if (f_p == nullptr) {
    return -1;
  }
  long uid = -1;
  char line[512];
  while (uid < 0 && fgets(line, sizeof(line), f_p) != nullptr) {
    // The field widths of 63 in the format leave room for the terminator in these arrays. The
    // table's heading line yields fewer than nine conversions and so drops out without special
    // treatment.
    char entryLocal[64];
    char entryRemote[64];
    unsigned state;
    unsigned long txq, rxq, tr, when, retr;
    unsigned long entryUid;
    /* "sl local rem st tx_queue:rx_queue tr:tm->when retrnsmt uid ..." */
    if (sscanf(line, " %*s %63s %63s %x %lx:%lx %lx:%lx %lx %lu", entryLocal, entryRemote, &state, &txq, &rxq, &tr,
               &when, &retr, &entryUid) == 9 &&
        strcmp(entryLocal, peerText) == 0 && strcmp(entryRemote, localText) == 0) {
      uid = (long)entryUid;
    }
  }
  fclose(f_p);
  return uid;
}

/* An IPv4-mapped IPv6 address as the IPv4 address it carries. */
bool unmapV4(const struct sockaddr_storage *s, struct sockaddr_storage *out_p)
{
  const struct sockaddr_in6 *a_p = (const struct sockaddr_in6 *)s;
  // Anything but a mapped address returns false with *out_p untouched, so the caller must test the
  // result before using it.
  if (s->ss_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&a_p->sin6_addr)) {
    return false;
  }
  memset(out_p, 0, sizeof(*out_p));
  struct sockaddr_in *v4_p = (struct sockaddr_in *)out_p;
  v4_p->sin_family = AF_INET;
  // Copied as it is: both structures hold the port in network byte order.
  v4_p->sin_port = a_p->sin6_port;
  memcpy(&v4_p->sin_addr, &a_p->sin6_addr.s6_addr[12], 4);
  return true;
}

/* An IPv4 address as the IPv4-mapped IPv6 address a dual-stack socket shows. */
void mapV4(const struct sockaddr_storage *s, struct sockaddr_storage *out_p)
{
  // The input must be an IPv4 address, since the family is not checked here. Ten zero bytes from
  // the memset, two of 0xff and the four address bytes make up the mapped form.
  const struct sockaddr_in *v4_p = (const struct sockaddr_in *)s;
  memset(out_p, 0, sizeof(*out_p));
  struct sockaddr_in6 *a_p = (struct sockaddr_in6 *)out_p;
  a_p->sin6_family = AF_INET6;
  a_p->sin6_port = v4_p->sin_port;
  a_p->sin6_addr.s6_addr[10] = 0xff;
  a_p->sin6_addr.s6_addr[11] = 0xff;
  memcpy(&a_p->sin6_addr.s6_addr[12], &v4_p->sin_addr, 4);
}

// Looks in the table of the peer's own family first and then in the other one with both addresses
// converted. The result is -1 if neither lists the socket, and _korClient_fifo_checkLocalPeer
// treats that as a refusal.
long loopbackPeerUid(const struct sockaddr_storage *local_p, const struct sockaddr_storage *peer_p)
{
  long uid = socketTableUid(peer_p->ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", local_p, peer_p);
  if (uid >= 0) {
    return uid;
  }
  /* One of the two sockets may be dual-stack and the other a plain IPv4 one: the peer's entry
   * then shows the same IPv4 connection in the other form. */
  struct sockaddr_storage local;
  struct sockaddr_storage peer;
  // Both ends must be mapped addresses. A genuine IPv6 connection has no IPv4 form, so no second
  // lookup takes place and uid remains -1.
  if (peer_p->ss_family == AF_INET6) {
    if (unmapV4(local_p, &local) && unmapV4(peer_p, &peer)) {
      uid = socketTableUid("/proc/net/tcp", &local, &peer);
    }
  } else {
    mapV4(local_p, &local);
    mapV4(peer_p, &peer);
    uid = socketTableUid("/proc/net/tcp6", &local, &peer);
  }
  return uid;
}

/* ---- the thread ---- */

inline bool onThread(const _korClient_threadInfo_t *t_p)
{
  // An id of 0 means that no thread is recorded. Callers use the answer to avoid waiting for, or
  // joining, the thread they are running on.
  _korClient_threadId_t tid = t_p->threadId.load();
  return tid != 0 && pthread_equal(tid, pthread_self());
}

// Does nothing in polling mode or before the semaphore exists; a polling thread notices changes on
// its next pass anyway.
inline void wakeThread(_korClient_context_pt context_p)
{
  _korClient_shmCollection_t *shm_p = &context_p->shmCollection;
  postIf(shm_p->useSem, shm_p->theSem_p);
}

/* Calls a channel's connection callback (through its layer) with events. */
inline void raiseEvents(_korClient_context_pt context_p, _korClient_fifo_biDir_t *pair_p, korClient_fdEvent_t events)
{
  // The link is null until _korClient_fifo_open has set it, and such a channel is passed over. The
  // callback receives -1 as descriptor because a ring has none. It may remove the pair from the
  // channel set, so callers must check newSeqNum before they use the pair again.
  _korClient_transport_t *t_p = pair_p->transport_p;
  if (t_p != nullptr && t_p->fdCallback_p != nullptr) {
    t_p->fdCallback_p(context_p->opaqueContext_p, -1, events, t_p->callbackData_p);
  }
}

/* Whether the receive ring asks for a read: bytes there, a blocked writer not yet answered, or a
 * writer that has gone. */
inline bool wantsRead(_korClient_fifo_biDir_t *pair_p)
{
  // The indexes are only compared, not range-checked: a bad value leads to a READ event, and
  // readRing then reports it. writerDisconnected is not cleared here, so READ is raised on each
  // pass until the pair leaves the channel set.
  _korClient_fifo_t *rx_p = pair_p->rxFifo.fifo_p;
  if (rx_p == nullptr) {
    return false;
  }
  return loadU32(&rx_p->writeIndex) != loadU32(&rx_p->readIndex) ||
         (flag(&rx_p->writeFull) && !flag(&rx_p->writeableSent)) || flag(&rx_p->writerDisconnected);
}

/*
 * One pass over the channels. *spin_p is reset to the spin count after a read and set to 0 after
 * a write. False when the channel set changed during the pass: the pass is abandoned before any
 * pair is touched again, and the caller acknowledges the new set.
 */
bool scanChannels(_korClient_context_pt context_p, uint8_t seen, int32_t *spin_p)
{
  _korClient_shmCollection_t *shm_p = &context_p->shmCollection;
  // Read before the slots. _korClient_contextSharedMemAddChan fills a slot before it raises the
  // count, so a count seen here covers slots that are already filled.
  uint32_t count = shm_p->chanCount.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < count && i < _KORCLIENT_SHM_MAX_CHANNELS; i++) {
    _korClient_fifo_biDir_t *pair_p = shm_p->chan_a[i].load(std::memory_order_acquire);
    // Removal and shutdown clear slots while a pass may be running, so a slot below the count read
    // above can be null.
    if (pair_p == nullptr) {
      continue;
    }
    if (wantsRead(pair_p)) {
      raiseEvents(context_p, pair_p, KORCLIENT_FD_EVENT_READ);
      *spin_p = context_p->contextProps.ipcShmSpin;
    }
    // The callback may have removed this very pair, and on this thread removal does not wait, so
    // the pair may already be gone. A changed number means that no pair may be touched until the
    // new set has been acknowledged.
    if (shm_p->newSeqNum.load() != seen) {
      return false;
    }
    // The test also consumes the answer, so each setting of writeableSent leads to one WRITE
    // event.
    if (korClient_fifo_writeNoLongerBlocked(pair_p)) {
      raiseEvents(context_p, pair_p, KORCLIENT_FD_EVENT_WRITE);
      *spin_p = 0;
      if (shm_p->newSeqNum.load() != seen) {
        return false;
      }
    }
  }
  return true;
}

inline void cpuRelax(void)
{
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Fits the stop function to the command signature. _korClient_contextSharedMemDelChan posts it
// when the last channel goes, so the join is done by the context thread.
korClient_returnCode_t stopThreadCmd(void *context_p)
{
  return _korClient_stopContextSharedMemThread((_korClient_context_pt)context_p);
}

/* A thread that ended by itself (its semaphore failed) is still to be joined before the slot can
 * take a new one. The caller holds the context mutex, which is released around the join. */
void reapEndedThread(_korClient_context_pt context_p)
{
  _korClient_shmCollection_t *shm_p = &context_p->shmCollection;
  _korClient_threadInfo_t *t_p = &context_p->shmThread;
  // threadRunning clear with internalThread still set is the mark of a thread that ended without
  // being joined. If threadStopping is set, someone else is joining it already.
  if (t_p->threadRunning.load() || !t_p->internalThread || shm_p->threadStopping) {
    return;
  }
  // Set before the mutex is released, since it is all that keeps a second join and a new start
  // away during the join. Other state may change in that gap, so callers must read the channel
  // count only after this returns.
  shm_p->threadStopping = true;
  _KORCLIENT_MUTEX_UNLOCK(&context_p->contextMutex);
  _korClient_stopThread(t_p);
  _KORCLIENT_MUTEX_LOCK(&context_p->contextMutex);
  shm_p->threadStopping = false;
}

/* Starts the thread when it does not run and no stop is joining it; the caller holds the context
 * mutex. */
korClient_returnCode_t startThreadIfNeeded(_korClient_context_pt context_p)
{
  _korClient_threadInfo_t *t_p = &context_p->shmThread;
  // Returning KORCLIENT_OK during a stop does not strand the new channel:
  // _korClient_stopContextSharedMemThread looks at the channel count after its join and starts the
  // thread again when it is not 0.
  if (t_p->threadRunning.load() || t_p->internalThread || context_p->shmCollection.threadStopping) {
    return KORCLIENT_OK;
  }
  return _korClient_createAndStartThread(t_p, _korClient_contextSharedMemThread, context_p);
}

} // namespace

extern "C" {

/* ==== names ==== */

char *_korClient_setTransportName(char *name_p, size_t size, uint32_t contextNum, uint32_t seqNum, char suffix)
{
  // A null or empty buffer is handed back untouched. A name that does not fit is cut by snprintf,
  // still terminated.
  if (name_p == nullptr || size == 0) {
    return name_p;
  }
  int pid = (int)getpid();
  if (suffix != 0) {
    // For process 1234, context 2 and sequence number 77 the prefix is followed by "1234_c2_77_s"
    // with suffix 's', and by "1234_c2_77" with suffix 0, which is the base name the next two
    // functions extend.
    snprintf(name_p, size, "%s%d_c%u_%u_%c", _KORCLIENT_SHM_NAME_PREFIX, pid, contextNum, seqNum, suffix);
  } else {
    snprintf(name_p, size, "%s%d_c%u_%u", _KORCLIENT_SHM_NAME_PREFIX, pid, contextNum, seqNum);
  }
  return name_p;
}

// Appends "_s" to a base name, which gives the same text as _korClient_setTransportName with
// suffix 's'. A peer that knows only the base name thereby finds the semaphore, so the two formats
// must change together.
char *_korClient_createSemName(char *name_p, size_t size, const char *baseName_p)
{
  if (name_p != nullptr && size > 0) {
    snprintf(name_p, size, "%s_%c", baseName_p != nullptr ? baseName_p : "", 's');
  }
  return name_p;
}

// Session 3 with sequence number 9 adds "_s3_9_f" to the base name. Both processes build the name
// from the same values, so creator and attaching side must agree on all of them.
char *_korClient_createShmFifoName(char *name_p, size_t size, const char *baseName_p, uint32_t sessionNum,
                                   uint32_t seqNum)
{
  if (name_p != nullptr && size > 0) {
    snprintf(name_p, size, "%s_s%u_%u_%c", baseName_p != nullptr ? baseName_p : "", sessionNum, seqNum, 'f');
  }
  return name_p;
}

// Returns a random number that is never 0. Random rather than counted values keep a name from
// colliding with an object left by an earlier process with the same id.
uint32_t _korClient_fifo_nextShmSeqNum(void)
{
  uint32_t v = 0;
  for (int attempt = 0; attempt < 4; attempt++) {
    if (getrandom(&v, sizeof(v), 0) == (ssize_t)sizeof(v) && v != 0) {
      return v;
    }
    // Only an interrupted call is worth another try, and at most four are made. Other errors go
    // straight to the fallback.
    if (errno != EINTR) {
      break;
    }
  }
  /* No random source: the 128-bit helper's device or generator, mixed with the counter. */
  uint8_t r[16];
  // If this source fails too, the zeroed bytes leave the counter as the only input. Successive
  // calls then still differ from one another.
  if (_korClient_os_get128BitsRandomData(r) != KORCLIENT_OK) {
    memset(r, 0, sizeof(r));
  }
  memcpy(&v, r, sizeof(v));
  v ^= _korClient_globalInfo_g.nextShmSeqNum.fetch_add(1);
  // The XOR can cancel to 0, for instance when both inputs are equal; 1 takes its place so that
  // the result stays nonzero.
  return v != 0 ? v : 1;
}

/* ==== segments ==== */

korClient_returnCode_t _korClient_initSharedMemSegment(int *ref_p, const char *name_p, bool isCreator, void **base_pp,
                                                       uint32_t *size_p)
{
  // *size_p is the wanted size for a creator, while an attaching side gets back the size of the
  // object it found. The reference and base are set to -1 and null first, so a failed call leaves
  // nothing that looks usable.
  const char *role_p = isCreator ? "creator" : "client";
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "_korClient_initSharedMemSegment(%s, %s) ", role_p, name_p);
  *ref_p = -1;
  *base_pp = nullptr;
  off_t objectSize = *size_p;
  int fd = _korClient_openSharedObject(name_p, isCreator, kSegmentTexts.what_p, &objectSize);
  if (fd < 0) {
    return KORCLIENT_FAIL;
  }
  // When attaching, the object's size was chosen by the other process, so it is checked before
  // anything is mapped. The descriptor has not been handed out yet and must be closed here.
  if (!isCreator && (objectSize < (off_t)kMinSegmentSize || objectSize > (off_t)kMaxSegmentSize)) {
    close(fd);
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_NOTICE,
                                "Shared memory '%s' has size %lld, outside %u to %u", name_p, (long long)objectSize,
                                kMinSegmentSize, kMaxSegmentSize);
  }
  // The cast loses nothing: a creator's size began as a uint32_t, and an attached one has just
  // passed the range check.
  uint32_t size = (uint32_t)objectSize;
  void *map_p = _korClient_mapSharedObject(fd, size, name_p, isCreator, &kSegmentTexts);
  if (map_p == nullptr) {
    return KORCLIENT_FAIL;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "%s shared memory '%s', size %u", isCreator ? "Created" : "Attached to",
                     name_p, size);
  *ref_p = fd;
  *base_pp = map_p;
  *size_p = size;
  return KORCLIENT_OK;
}

korClient_returnCode_t _korClient_destroySharedMemSegment(int ref, const char *name_p, bool isCreator, void *base_p,
                                                          uint32_t size)
{
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "_korClient_destroySharedMemSegment(%s, %s) ",
                     isCreator ? "creator" : "client", name_p);
  return _korClient_releaseSharedObject(base_p, size, ref, name_p, isCreator, &kSegmentTexts);
}

/* ==== ring pairs ==== */

korClient_returnCode_t _korClient_fifo_layOutRings(_korClient_fifo_biDir_t *pair_p, void *base_p, uint32_t size,
                                                   bool isCreator, uint32_t txSize, uint32_t rxSize)
{
  if (pair_p == nullptr || base_p == nullptr || size < kMinSegmentSize || size > kMaxSegmentSize) {
    return KORCLIENT_FAIL;
  }
  _korClient_fifo_t *ringA_p = (_korClient_fifo_t *)base_p;
  // The creator lays out ring A with its own transmit size. The attaching side takes the size from
  // the header, read once into sizeA, so the checked value is also the one used below.
  uint32_t sizeA = isCreator ? txSize : loadU32(&ringA_p->queueSize);
  // The subtraction cannot wrap because size is at least kMinSegmentSize. The limit leaves room
  // for ring B of the minimum size behind ring A.
  if (!sizeFits(sizeA) || sizeA > size - _KORCLIENT_SHM_SEGMENT_OVERHEAD - _KORCLIENT_SHM_MIN_QUEUE_SIZE) {
    return KORCLIENT_FAIL;
  }
  /* Ring A's header and bytes, then ring B's at its place, each within the mapping. */
  _korClient_writeCursor seg(base_p, size);
  seg.reserve(_KORCLIENT_SHM_RING_HEADER_SIZE + sizeA);
  // Clearing the low three bits puts ring B's header on a multiple of 8: a sum of 1029 gives
  // offset 1024. The reserve that follows skips the padding between the end of ring A and that
  // offset.
  const uint32_t offsetB = (sizeA + _KORCLIENT_SHM_RING_B_GAP) & ~7u;
  seg.reserve(offsetB - seg.pos());
  _korClient_fifo_t *ringB_p = (_korClient_fifo_t *)seg.reserve(_KORCLIENT_SHM_RING_HEADER_SIZE);
  // Ring B gets whatever ring A and the overhead leave, so the rings fill the segment exactly.
  // This must match the creator's rxSize or, when attaching, the size in ring B's header; a
  // segment whose parts do not add up is refused.
  const uint32_t sizeB = size - _KORCLIENT_SHM_SEGMENT_OVERHEAD - sizeA;
  if (seg.failed() || !sizeFits(sizeB) || (isCreator && sizeB != rxSize) ||
      (!isCreator && loadU32(&ringB_p->queueSize) != sizeB)) {
    return KORCLIENT_FAIL;
  }
  seg.reserve(sizeB);
  if (seg.failed()) {
    return KORCLIENT_FAIL;
  }
  // The headers are written only after every check has passed, so a refused layout leaves the
  // segment's contents and the pair's ring fields unchanged.
  if (isCreator) {
    initRingHeader(ringA_p, sizeA);
    initRingHeader(ringB_p, sizeB);
  }
  // The creator sends on ring A and receives on ring B, the attaching side the reverse. Each ring
  // thus has one writing and one reading process, and neither index is advanced by both.
  _korClient_fifoInstance_t *a_p = isCreator ? &pair_p->txFifo : &pair_p->rxFifo;
  _korClient_fifoInstance_t *b_p = isCreator ? &pair_p->rxFifo : &pair_p->txFifo;
  a_p->fifo_p = ringA_p;
  // The private copy of the size. Index checks and wrap arithmetic use it from here on, so a later
  // change of the header's queueSize has no effect on them.
  a_p->queueSize = sizeA;
  b_p->fifo_p = ringB_p;
  b_p->queueSize = sizeB;
  return KORCLIENT_OK;
}

// Allows shared memory only when the session's present connection comes from this host and its
// other end belongs to the same effective user. It asks the session's top layer for the socket, so
// it must run while that layer can give one: the "SHM" layer's control function refuses the
// command.
korClient_returnCode_t _korClient_fifo_checkLocalPeer(struct _korClient_session *session_p)
{
  int fd = -1;
  _korClient_transport_t *top_p = session_p != nullptr ? session_p->pubData.transport_p : nullptr;
  if (top_p != nullptr && top_p->methods.tCntlFunction_p != nullptr) {
    // A refused command would replace the last error. It is put back, because a missing descriptor
    // is reported below in this function's own words.
    korClient_errorInfo_t saved = *korClient_getLastErrorInfo();
    if (top_p->methods.tCntlFunction_p(top_p, _KORCLIENT_SOCKET_CMD_GET_FD, &fd) != KORCLIENT_OK) {
      fd = -1;
    }
    _korClient_error_storeErrorInfo(&saved);
  }
  struct sockaddr_storage peer;
  struct sockaddr_storage local;
  socklen_t peerLen = sizeof(peer);
  socklen_t localLen = sizeof(local);
  memset(&peer, 0, sizeof(peer));
  memset(&local, 0, sizeof(local));
  // Both ends are needed, since the socket table is searched for the pair of addresses. A session
  // without a transport, a failed command and a disconnected socket all end here, as fd is then -1
  // or a call fails.
  if (fd < 0 || getpeername(fd, (struct sockaddr *)&peer, &peerLen) != 0 ||
      getsockname(fd, (struct sockaddr *)&local, &localLen) != 0) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PERMISSION_NOT_ALLOWED, KORCLIENT_LOG_WARNING,
                                "Session '%s' refuses shared memory: its connection has no peer to check",
                                sessionName(session_p));
  }
  char peerText[INET6_ADDRSTRLEN] = "";
  if (peer.ss_family == AF_INET || peer.ss_family == AF_INET6) {
    _korClient_sockAddrStorage_getIpAddrAsString(&peer, peerText, sizeof(peerText));
  }
  if (!isLoopback(&peer)) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PERMISSION_NOT_ALLOWED, KORCLIENT_LOG_WARNING,
                                "Session '%s' refuses shared memory: peer '%s' is not on this host",
                                sessionName(session_p), peerText);
  }
  long uid = loopbackPeerUid(&local, &peer);
  // Equality is required, with no exception for a privileged user. A socket that was not found has
  // uid -1 and is refused by the same comparison.
  if (uid != (long)geteuid()) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PERMISSION_NOT_ALLOWED, KORCLIENT_LOG_WARNING,
                                "Session '%s' refuses shared memory: peer '%s' belongs to user %ld, not to user %ld",
                                sessionName(session_p), peerText, uid, (long)geteuid());
  }
  return KORCLIENT_OK;
}

// Creates or attaches one connection's segment, lays out its rings and connects this side's
// semaphore. The attaching side also opens the peer's semaphore here; the creator's pair leaves
// without it and gets it from _korClient_fifo_attachToPeerSem. After a failure the pair is in its
// cleared state and owns nothing.
korClient_returnCode_t _korClient_fifo_allocSharedMemBiDirFifo(struct _korClient_session *session_p,
                                                               const char *baseName_p, uint32_t sessionNum,
                                                               uint32_t seqNum, bool isCreator,
                                                               _korClient_fifo_biDir_t *pair_p, uint32_t txFifoSize,
                                                               uint32_t rxFifoSize, _korClient_semaphore_t *theSem_p,
                                                               bool useSem)
{
  if (pair_p == nullptr || baseName_p == nullptr) {
    return _KORCLIENT_FAIL_NULL("Null ring pair '%p' or base name '%p'", (void *)pair_p, (const void *)baseName_p);
  }
  char name[_KORCLIENT_SHM_NAME_SIZE];
  _korClient_createShmFifoName(name, sizeof(name), baseName_p, sessionNum, seqNum);
  // A request above the maximum is silently reduced, while one below the minimum fails further
  // down. The caps also bound the sum that gives the segment's size.
  if (txFifoSize > _KORCLIENT_SHM_MAX_QUEUE_SIZE) {
    txFifoSize = _KORCLIENT_SHM_MAX_QUEUE_SIZE;
  }
  if (rxFifoSize > _KORCLIENT_SHM_MAX_QUEUE_SIZE) {
    rxFifoSize = _KORCLIENT_SHM_MAX_QUEUE_SIZE;
  }
  clearPair(pair_p);
  pair_p->isInitialized = false;
  // Only a creator's sizes are checked, because an attaching side takes the real ones from the
  // segment.
  if (isCreator && (!sizeFits(txFifoSize) || !sizeFits(rxFifoSize))) {
    pair_p->isInitialized = true;
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Shared memory FIFO '%s' sizes tx %u and rx %u must each be at least %u bytes", name,
                                txFifoSize, rxFifoSize, _KORCLIENT_SHM_MIN_QUEUE_SIZE);
  }
  // Comes before the segment is opened, so no object named by a peer is mapped until that peer has
  // passed the check.
  if (!isCreator && _korClient_fifo_checkLocalPeer(session_p) != KORCLIENT_OK) {
    pair_p->isInitialized = true;
    return KORCLIENT_FAIL;
  }
  uint32_t size = txFifoSize + rxFifoSize + _KORCLIENT_SHM_SEGMENT_OVERHEAD;
  int ref = -1;
  void *base_p = nullptr;
  if (_korClient_initSharedMemSegment(&ref, name, isCreator, &base_p, &size) != KORCLIENT_OK) {
    pair_p->isInitialized = true;
    return KORCLIENT_FAIL;
  }
  pair_p->session_p = session_p;
  pair_p->isCreator = isCreator;
  pair_p->shmRef = ref;
  pair_p->shmBase_p = base_p;
  pair_p->shmSize = size;
  pair_p->shmNameSeqNum = seqNum;
  // The call sets up the ring pointers that the semaphore step depends on, as
  // _korClient_fifo_attachToPeerSem reads a flag from the transmit ring. The order of the two
  // cannot be swapped.
  bool ok = _korClient_fifo_layOutRings(pair_p, base_p, size, isCreator, txFifoSize, rxFifoSize) == KORCLIENT_OK;
  if (!ok) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR,
                       "Shared memory FIFO '%s' of %u bytes holds ring sizes that do not fill it (ring A %u)", name,
                       size, loadU32(&((_korClient_fifo_t *)base_p)->queueSize));
  } else if (!isCreator && _korClient_fifo_attachToPeerSem(session_p, pair_p, baseName_p) != KORCLIENT_OK) {
    ok = false;
  }
  if (!ok) {
    // Undoes the mapping before the record is cleared, because the release needs the values.
    // clearPair then drops the ring pointers, which would otherwise lead into unmapped memory.
    _korClient_destroySharedMemSegment(ref, name, isCreator, base_p, size);
    if (pair_p->peerSemShmRef != -1) {
      char semName[_KORCLIENT_SHM_NAME_SIZE];
      _korClient_createSemName(semName, sizeof(semName), baseName_p);
      _korClient_semDestroyShared(&pair_p->rxFifo.writeWakeUpSem_p, pair_p->peerSemShmRef, semName, false);
    }
    clearPair(pair_p);
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                "Error initializing FIFO for bi-direction shared FIFO '%s'", name);
  }
  // The creator does not know the peer's semaphore yet. Until it is attached, postIf finds null
  // and the creator's writes wake nobody.
  if (isCreator) {
    pair_p->rxFifo.writeWakeUpSem_p = nullptr;
    pair_p->txFifo.readSem_p = nullptr;
  }
  /* Without a semaphore of its own this side cannot be woken: its thread polls. */
  useSem = useSem && theSem_p != nullptr;
  // One semaphore serves this side in both roles: as reader of the receive ring and as blocked
  // writer of the transmit ring. The two flags after it tell the peer whether to post or to leave
  // a polling thread alone.
  pair_p->rxFifo.readSem_p = theSem_p;
  pair_p->txFifo.writeWakeUpSem_p = theSem_p;
  setFlag(&pair_p->rxFifo.fifo_p->useReadSem, useSem);
  setFlag(&pair_p->txFifo.fifo_p->useWriteWakeUpSem, useSem);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                     "%s bi-directional shared memory FIFO '%s', tx size %d ('%p'), rx size %d ('%p')",
                     isCreator ? "Created" : "Attached to", name, (int)pair_p->txFifo.queueSize,
                     (void *)pair_p->txFifo.fifo_p, (int)pair_p->rxFifo.queueSize, (void *)pair_p->rxFifo.fifo_p);
  /* The first pass of our thread over the channel raises WRITE. */
  setFlag(&pair_p->txFifo.fifo_p->writeableSent, true);
  // The flag alone would not rouse a sleeping thread. If the pair is not yet in the channel set,
  // the wake-up in _korClient_contextSharedMemAddChan serves the same purpose.
  postIf(useSem, theSem_p);
  return KORCLIENT_OK;
}

// Opens the semaphore the peer waits on. The rings must be laid out first, because the transmit
// ring's useReadSem flag says whether the peer has one. The name is derived from the peer's base
// name.
korClient_returnCode_t _korClient_fifo_attachToPeerSem(struct _korClient_session *session_p,
                                                       _korClient_fifo_biDir_t *pair_p, const char *peerBaseName_p)
{
  if (pair_p == nullptr || pair_p->txFifo.fifo_p == nullptr || peerBaseName_p == nullptr) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                           "No shared memory FIFO or peer name for session '%s'", sessionName(session_p));
  }
  // Repeated here because this function also opens an object under a name that the peer supplied,
  // and it can be called on its own, outside the allocation.
  if (_korClient_fifo_checkLocalPeer(session_p) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  // The peer polls, so there is nothing to open or to post. This counts as success, and
  // peerSemShmRef remains as it was.
  if (!flag(&pair_p->txFifo.fifo_p->useReadSem)) {
    pair_p->rxFifo.writeWakeUpSem_p = nullptr;
    pair_p->txFifo.readSem_p = nullptr;
    return KORCLIENT_OK;
  }
  char semName[_KORCLIENT_SHM_NAME_SIZE];
  _korClient_createSemName(semName, sizeof(semName), peerBaseName_p);
  _korClient_semaphore_t *sem_p = nullptr;
  int ref = -1;
  if (_korClient_semInitShared(&sem_p, &ref, 0, _KORCLIENT_SHM_SEM_MAX_VALUE, semName, false) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  // The same semaphore goes into both places: the peer's single thread is woken both for bytes to
  // read and for room to write. Only the reference is kept for release, so it is destroyed once.
  pair_p->rxFifo.writeWakeUpSem_p = sem_p;
  pair_p->txFifo.readSem_p = sem_p;
  pair_p->peerSemShmRef = ref;
  return KORCLIENT_OK;
}

// Tells the peer that this writer is gone, then releases the segment and the peer's semaphore. The
// pair must be out of the channel set first, or the thread could read unmapped rings. A null pair
// is fine, and a second call finds nothing to release.
korClient_returnCode_t _korClient_fifo_freeSharedMemBiDirFifo(struct _korClient_session *session_p,
                                                              const char *baseName_p, uint32_t sessionNum,
                                                              uint32_t seqNum, _korClient_fifo_biDir_t *pair_p)
{
  if (pair_p == nullptr) {
    return KORCLIENT_OK;
  }
  if (pair_p->shmBase_p != nullptr) {
    char name[_KORCLIENT_SHM_NAME_SIZE];
    _korClient_createShmFifoName(name, sizeof(name), baseName_p, sessionNum, seqNum);
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Freeing bi-directional shared memory FIFO '%s', size %d, for session '%s'",
                       name, (int)pair_p->shmSize, sessionName(session_p));
    _korClient_fifo_t *tx_p = pair_p->txFifo.fifo_p;
    if (tx_p != nullptr) {
      // Has to come before the unmapping, after which the flag is out of reach. The peer still
      // reads what is left in the ring and only then sees the end.
      setFlag(&tx_p->writerDisconnected, true);
      fullBarrier();
      if (flag(&tx_p->useReadSem) && pair_p->txFifo.readSem_p != nullptr) {
        // Posted without the count check in postIf, as this is the last message the peer gets from
        // this writer.
        _korClient_semPostNoFail(pair_p->txFifo.readSem_p);
      }
    }
    // Cleanup often follows a failure. The saved copy keeps the original reason as the last error
    // even if releasing the segment fails as well.
    korClient_errorInfo_t saved = *korClient_getLastErrorInfo();
    _korClient_destroySharedMemSegment(pair_p->shmRef, name, pair_p->isCreator, pair_p->shmBase_p, pair_p->shmSize);
    _korClient_error_storeErrorInfo(&saved);
  }
  if (pair_p->peerSemShmRef != -1) {
    char semName[_KORCLIENT_SHM_NAME_SIZE];
    _korClient_createSemName(semName, sizeof(semName),
                             session_p != nullptr ? session_p->peerTransInfo.transBaseName : "");
    korClient_errorInfo_t saved = *korClient_getLastErrorInfo();
    // Follows the post above, which still needed the semaphore. The call receives only one of the
    // two pointers to it; clearPair removes the other.
    _korClient_semDestroyShared(&pair_p->rxFifo.writeWakeUpSem_p, pair_p->peerSemShmRef, semName, false);
    _korClient_error_storeErrorInfo(&saved);
  }
  clearPair(pair_p);
  return KORCLIENT_OK;
}

// Takes the peer's answer: true once for each time writeableSent was set, false without a transmit
// ring. Because the flag is cleared, whoever calls this must pass the event on or it is lost.
bool korClient_fifo_writeNoLongerBlocked(_korClient_fifo_biDir_t *pair_p)
{
  _korClient_fifo_t *tx_p = pair_p != nullptr ? pair_p->txFifo.fifo_p : nullptr;
  if (tx_p == nullptr || !flag(&tx_p->writeableSent)) {
    return false;
  }
  setFlag(&tx_p->writeableSent, false);
  return true;
}

// Sets the answer flag on this side's own transmit ring, as if the peer had reported room, and
// wakes this side's thread. The WRITE event therefore arrives on that thread and not within this
// call.
korClient_returnCode_t _korClient_fifo_generateWriteEvent(_korClient_fifo_biDir_t *pair_p)
{
  _korClient_fifo_t *tx_p = pair_p != nullptr ? pair_p->txFifo.fifo_p : nullptr;
  if (tx_p == nullptr) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR, "No shared memory transmit FIFO");
  }
  setFlag(&tx_p->writeableSent, true);
  postIf(flag(&tx_p->useWriteWakeUpSem), pair_p->txFifo.writeWakeUpSem_p);
  return KORCLIENT_OK;
}

korClient_returnCode_t _korClient_fifo_registerForWriteEvents(_korClient_fifo_biDir_t *pair_p)
{
  _korClient_fifo_t *tx_p = pair_p != nullptr ? pair_p->txFifo.fifo_p : nullptr;
  if (tx_p == nullptr) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR, "No shared memory transmit FIFO");
  }
  // Claims to be blocked so that the peer's next read sets writeableSent, which becomes the WRITE
  // event. If the ring is already marked full or an answer is waiting, the event is on its way and
  // nothing is posted.
  if (!flag(&tx_p->writeFull) && !flag(&tx_p->writeableSent)) {
    setFlag(&tx_p->writeFull, true);
    postIf(flag(&tx_p->useReadSem), pair_p->txFifo.readSem_p);
  }
  return KORCLIENT_OK;
}

// Single-buffer form of the layer's write: the buffer becomes a vector of one piece. As in
// writeRing, *bytes_p returns the bytes that did not fit. A null buffer is accepted only together
// with a count of 0.
korClient_returnCode_t _korClient_fifo_write(_korClient_fifoInstance_t *fifo_p, const korClient_uint8_t *buf_p,
                                             korClient_uint32_t *bytes_p)
{
  if (fifo_p == nullptr || fifo_p->fifo_p == nullptr || bytes_p == nullptr || (buf_p == nullptr && *bytes_p > 0)) {
    return _KORCLIENT_FAIL_NULL("Null shared memory FIFO, buffer or count");
  }
  _korClient_ioVector_t v = {(void *)buf_p, *bytes_p};
  return writeRing(fifo_p, nullptr, &v, 1, bytes_p);
}

// Makes the peer believe that this writer has left: its read fails as soon as the ring is drained.
// The segment stays mapped and must still be freed in the usual way.
korClient_returnCode_t _korClient_fifo_forceFailure(_korClient_fifo_biDir_t *pair_p)
{
  _korClient_fifo_t *tx_p = pair_p != nullptr ? pair_p->txFifo.fifo_p : nullptr;
  if (tx_p == nullptr) {
    return KORCLIENT_OK;
  }
  setFlag(&tx_p->writerDisconnected, true);
  postIf(flag(&tx_p->useReadSem), pair_p->txFifo.readSem_p);
  return KORCLIENT_OK;
}

/* ==== the "SHM" layer ==== */

const char *_korClient_fifo_getTransportName(void)
{
  return kLayerName;
}

korClient_returnCode_t _korClient_fifo_open(struct _korClient_session *session_p, _korClient_transport_t *transport_p,
                                            _korClient_sockAddr_t *connectAddr_p)
{
  (void)session_p;
  (void)connectAddr_p;
  // Completes the path from the thread to the session: raiseEvents reaches the callback through
  // this link and ignores the channel while it is null.
  pairOf(transport_p)->transport_p = transport_p;
  return KORCLIENT_OK;
}

// Writes go straight into the ring and are published at once, so no buffered bytes remain to be
// pushed out.
korClient_returnCode_t _korClient_fifo_flush(_korClient_transport_t *transport_p)
{
  (void)transport_p;
  return KORCLIENT_OK;
}

// Releases nothing: the segment and semaphore belong to the pair and are given back by
// _korClient_fifo_freeSharedMemBiDirFifo.
korClient_returnCode_t _korClient_fifo_close(_korClient_transport_t *transport_p)
{
  (void)transport_p;
  return KORCLIENT_OK;
}

korClient_returnCode_t _korClient_fifo_writeVector(_korClient_transport_t *transport_p, _korClient_ioVector_pt ioVector,
                                                   korClient_uint32_t vectorCount, korClient_uint32_t *bytesToWrite_p)
{
  _korClient_fifo_biDir_t *pair_p = pairOf(transport_p);
  // A cleared pair has no rings, so writing after the pair was freed gives a communication error
  // instead of a null access.
  if (pair_p->txFifo.fifo_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_INFO,
                                "No shared memory transmit FIFO for session '%s'", sessionName(pair_p->session_p));
  }
  return writeRing(&pair_p->txFifo, pair_p, ioVector, vectorCount, bytesToWrite_p);
}

korClient_returnCode_t _korClient_fifo_read(_korClient_transport_t *transport_p, korClient_uint8_t *buf_p,
                                            korClient_uint32_t *bytesRead_p)
{
  _korClient_fifo_biDir_t *pair_p = pairOf(transport_p);
  if (pair_p->rxFifo.fifo_p == nullptr) {
    *bytesRead_p = 0;
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_INFO,
                                "No shared memory receive FIFO for session '%s'", sessionName(pair_p->session_p));
  }
  return readRing(&pair_p->rxFifo, pair_p, buf_p, bytesRead_p);
}

korClient_returnCode_t _korClient_fifo_registerForFdEvents(struct _korClient_session *session_p,
                                                           _korClient_transport_t *transport_p,
                                                           korClient_fdEvent_t events)
{
  (void)session_p;
  _korClient_fifo_biDir_t *pair_p = pairOf(transport_p);
  // READ needs no registration, since the thread looks at every receive ring on its own. WRITE is
  // asked of the peer, and without a mapped segment the request is accepted and has no effect.
  if ((events & KORCLIENT_FD_EVENT_WRITE) != 0 && pair_p->shmBase_p != nullptr) {
    return _korClient_fifo_registerForWriteEvents(pair_p);
  }
  return KORCLIENT_OK;
}

korClient_returnCode_t _korClient_fifo_unregisterForFdEvents(struct _korClient_session *session_p,
                                                             _korClient_transport_t *transport_p,
                                                             korClient_fdEvent_t events)
{
  (void)session_p;
  if ((events & KORCLIENT_FD_EVENT_READ) != 0) {
    /* The rings are always read: the shared-memory thread raises READ whenever bytes are there. */
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INVALID_SESSION_OPERATION, KORCLIENT_LOG_DEBUG,
                                "Transport '%s' cannot stop read events", transport_p->name_p);
  }
  return KORCLIENT_OK;
}

// Answers the socket commands a ring cannot satisfy and leaves the rest to the default handler.
// The result is filled in even on failure, with -1 or an empty string, so a caller that ignores
// the return code does not read an old value.
korClient_returnCode_t _korClient_fifo_tControl(_korClient_transport_t *transport_p, korClient_uint64_t command,
                                                void *commandData_p)
{
  _korClient_fifo_biDir_t *pair_p = pairOf(transport_p);
  switch (command) {
    case _KORCLIENT_SOCKET_CMD_GET_FD:
      if (commandData_p != nullptr) {
        *(int *)commandData_p = -1;
      }
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_DEBUG,
                                  "Transport '%s' has no descriptor", transport_p->name_p);
    case _KORCLIENT_SOCKET_CMD_FORCE_FAILURE:
      // _korClient_fifo_forceFailure would return KORCLIENT_OK without a ring. Here the caller
      // learns that nothing was forced.
      if (pair_p->txFifo.fifo_p == nullptr) {
        return KORCLIENT_NOT_READY;
      }
      return _korClient_fifo_forceFailure(pair_p);
    case _KORCLIENT_SOCKET_CMD_GET_ADDR_STRING:
      if (commandData_p != nullptr) {
        ((_korClient_transportCmd_getAddrStringInfo_t *)commandData_p)->addrBuffer[0] = '\0';
      }
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_DEBUG,
                                  "Transport '%s' has no peer address", transport_p->name_p);
    default:
      return _korClient_channel_defaultTransportControlHandler(transport_p, command, commandData_p);
  }
}

const _korClient_transport_methods_t _korClient_fifoFunctions =
  _KORCLIENT_OWN_LAYER_RECORD(fifo, _korClient_fifo_open, nullptr);

/* ==== the context's shared-memory thread and channels ==== */

void *_korClient_contextSharedMemThread(void *arg_p)
{
  // The attach and detach hooks come in pairs, so each return path below, the one for a null
  // context included, calls the detach hook.
  _korClient_callAttachThreadHook();
  _korClient_context_pt context_p = (_korClient_context_pt)arg_p;
  if (context_p == nullptr) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "NULL context pointer in internal context shared memory thread");
    _korClient_callDetachThreadHook();
    return nullptr;
  }
  const unsigned long long self =
    _korClient_context_enterThread(context_p, &context_p->shmThread, context_p->contextProps.shmThreadAffinity,
                                   context_p->contextProps.shmThreadAffinityList_a, " shared memory");
  _korClient_shmCollection_t *shm_p = &context_p->shmCollection;
  _korClient_threadInfo_t *t_p = &context_p->shmThread;
  const int32_t spinCount = context_p->contextProps.ipcShmSpin;
  // Decided once, when the thread starts: it sleeps on the semaphore between bursts, or polls
  // without pause. The semaphore must therefore exist before the first channel starts the thread.
  if (shm_p->useSem && shm_p->theSem_p != nullptr) {
    while (t_p->threadRunning.load()) {
      // The number is read once, stored as the acknowledgement and used for the passes that
      // follow. Any later change differs from seen and ends the pass. Storing it tells a waiting
      // _korClient_contextSharedMemDelChan that the old set is no longer in use, so no pair may be
      // held across this point.
      uint8_t seen = shm_p->newSeqNum.load();
      shm_p->seqNum.store(seen);
      int32_t spin = spinCount;
      bool changed = false;
      // Counts idle passes down to -1: with ipcShmSpin at 2 and no events, three passes are made
      // before the thread sleeps. The decrement precedes the scan, so a value set by the scan
      // stands: a read restores the full count, and a write leaves one more pass.
      while (spin >= 0 && t_p->threadRunning.load()) {
        _korClient_drainInterThreadCmdFromIpcPipe(context_p, "_korClient_contextSharedMemThread");
        spin--;
        if (!scanChannels(context_p, seen, &spin)) {
          changed = true;
          break;
        }
      }
      // A changed set must be acknowledged at once. Going to sleep here could leave the thread
      // that removes a channel waiting.
      if (changed || !t_p->threadRunning.load()) {
        continue;
      }
      // A post made after the last pass is not lost, because the semaphore's count keeps it and
      // the wait returns immediately.
      if (_korClient_semWait(shm_p->theSem_p) != KORCLIENT_OK) {
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR,
                           "Could not wait on semaphore in internal session shared memory thread %08llx for context %u",
                           self, context_p->contextNum);
        // Without a working semaphore the loop would spin on errors, so the thread ends itself. It
        // remains unjoined until reapEndedThread runs, from the next added channel or from
        // shutdown.
        t_p->threadRunning.store(false);
      }
      fullBarrier(); /* the other half of the wake-up's ordering (see postIf) */
    }
  } else {
    while (t_p->threadRunning.load()) {
      _korClient_drainInterThreadCmdFromIpcPipe(context_p, "_korClient_contextSharedMemThread");
      uint8_t seen = shm_p->newSeqNum.load();
      shm_p->seqNum.store(seen);
      int32_t spin = 0;
      // The result can be ignored, since the next round reads the number again in any case. The
      // spin value is only a placeholder, as this loop does not sleep.
      scanChannels(context_p, seen, &spin);
      cpuRelax();
    }
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Exiting internal session shared memory thread %08llx for context %u", self,
                     context_p->contextNum);
  _korClient_callDetachThreadHook();
  return nullptr;
}

// Creates the semaphore once per context; later calls, and contexts that poll, return KORCLIENT_OK
// at once. The mutex keeps two sessions from both creating one.
korClient_returnCode_t _korClient_contextAllocShmSemaphore(_korClient_context_pt context_p)
{
  _korClient_shmCollection_t *shm_p = &context_p->shmCollection;
  _KORCLIENT_MUTEX_GUARD(&context_p->contextMutex);
  if (!shm_p->useSem || shm_p->theSem_p != nullptr) {
    return KORCLIENT_OK;
  }
  uint32_t seqNum = _korClient_fifo_nextShmSeqNum();
  char name[_KORCLIENT_SHM_NAME_SIZE];
  // The suffix must remain 's', since the peer builds the same name through
  // _korClient_createSemName. The sequence number is recorded only after success, so it belongs to
  // a semaphore that exists.
  _korClient_setTransportName(name, sizeof(name), context_p->contextNum, seqNum, 's');
  if (_korClient_semInitShared(&shm_p->theSem_p, &shm_p->shmRef, 0, _KORCLIENT_SHM_SEM_MAX_VALUE, name, true) !=
      KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  shm_p->shmNameSeqNum = seqNum;
  return KORCLIENT_OK;
}

korClient_returnCode_t _korClient_contextSharedMemAddChan(_korClient_context_pt context_p,
                                                          _korClient_fifo_biDir_t *pair_p)
{
  _korClient_shmCollection_t *shm_p = &context_p->shmCollection;
  const char *name_p = sessionName(pair_p->session_p);
  uint32_t count;
  {
    _KORCLIENT_MUTEX_GUARD(&context_p->contextMutex);
    reapEndedThread(context_p);
    // Read after the reaping, which may have released the mutex and let another channel in. An
    // older count would point at a slot that is now taken.
    count = shm_p->chanCount.load();
    if (count >= _KORCLIENT_SHM_MAX_CHANNELS) {
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_RESOURCES, KORCLIENT_LOG_WARNING,
                                  "Session '%s' cannot open shared memory channel due to context %u limit of %u being "
                                  "reached",
                                  name_p, context_p->contextNum, (unsigned)_KORCLIENT_SHM_MAX_CHANNELS);
    }
    // The slot is filled before the count is raised, so a running pass cannot meet a counted slot
    // without its pair. newSeqNum is left alone: adding makes no pair invalid, and nobody has to
    // wait for the thread.
    shm_p->chan_a[count].store(pair_p, std::memory_order_release);
    fullBarrier();
    shm_p->chanCount.store(count + 1, std::memory_order_release);
    if (startThreadIfNeeded(context_p) != KORCLIENT_OK) {
      // Undone in the opposite order, count first, so that the slot is out of the counted range
      // before it becomes null.
      shm_p->chanCount.store(count);
      shm_p->chan_a[count].store(nullptr);
      return KORCLIENT_FAIL;
    }
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                     "Added shared memory channel for session '%s' to context %u, new channel "
                     "count is %u",
                     name_p, context_p->contextNum, count + 1);
  // A sleeping thread would not look at the new channel by itself, and its first WRITE event would
  // be delayed.
  wakeThread(context_p);
  return KORCLIENT_OK;
}

// Takes the pair out and returns only when the thread can no longer be using it, after which the
// caller may free it. A pair that is not in the set is not an error.
korClient_returnCode_t _korClient_contextSharedMemDelChan(_korClient_context_pt context_p,
                                                          _korClient_fifo_biDir_t *pair_p)
{
  _korClient_shmCollection_t *shm_p = &context_p->shmCollection;
  struct _korClient_session *session_p = pair_p->session_p;
  uint32_t left;
  {
    _KORCLIENT_MUTEX_GUARD(&context_p->contextMutex);
    uint32_t count = shm_p->chanCount.load();
    uint32_t i = 0;
    while (i < count && shm_p->chan_a[i].load() != pair_p) {
      i++;
    }
    if (i == count) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Did not find shared memory channel for session '%s'",
                         sessionName(session_p));
      return KORCLIENT_OK;
    }
    left = count - 1;
    // The last channel moves into the gap, so order is not kept: removing the first of A, B, C
    // leaves C, B. When the last one is removed, it is stored onto itself and then cleared.
    shm_p->chan_a[i].store(shm_p->chan_a[left].load());
    shm_p->chan_a[left].store(nullptr);
    shm_p->chanCount.store(left);
    fullBarrier();
    // Raised after the set has changed. A thread that acknowledges the new number is then bound to
    // scan the new set.
    shm_p->newSeqNum.fetch_add(1);
  }
  if (!onThread(&context_p->shmThread)) {
    /* The thread may be inside a callback of this pair: wait until it has started a pass over the
     * new channel set (or stopped) before the caller may free the pair. */
    wakeThread(context_p);
    // The wait has no time limit, because returning early would let the caller free a pair in use.
    // Once a second it logs the state and wakes the thread again.
    uint64_t next = _korClient_getMonotonicTimeInUs() + 1000000;
    while (context_p->shmThread.threadRunning.load() && shm_p->seqNum.load() != shm_p->newSeqNum.load()) {
      _korClient_doSleep(1000);
      if (_korClient_getMonotonicTimeInUs() >= next) {
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR,
                           "Timed out in thread=%08llx waiting for shared memory thread=%llu to advance, seq num=%d, "
                           "new seq num=%d, thread running=%d, for session '%s'",
                           (unsigned long long)pthread_self(), (unsigned long long)context_p->shmThread.threadId.load(),
                           (int)shm_p->seqNum.load(), (int)shm_p->newSeqNum.load(),
                           (int)context_p->shmThread.threadRunning.load(), sessionName(session_p));
        wakeThread(context_p);
        next += 1000000;
      }
    }
  }
  // session_p was read from the pair at the start, so the messages do not need the pair after it
  // has left the set.
  if (session_p != nullptr) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                       "Removed shared memory channel for session '%s' from context %u, new channel count is %u",
                       sessionName(session_p), context_p->contextNum, left);
  } else {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                       "Removed shared memory channel for unknown session from context %u, new channel count is %u",
                       context_p->contextNum, left);
  }
  if (left == 0) {
    /* The context thread stops (joins) the shared-memory thread; a caller that is that thread
     * cannot wait for it. */
    unsigned flags = onThread(&context_p->shmThread) ? 0u : _KORCLIENT_CMD_CONFIRMED;
    return _korClient_postContextFuncCmd(context_p, context_p, stopThreadCmd, flags,
                                         "_korClient_contextSharedMemDelChan");
  }
  return KORCLIENT_OK;
}

// Stops and joins the thread if no channel is left. The conditions are checked under the mutex
// because this runs as a posted command: a channel added in the meantime cancels the stop.
korClient_returnCode_t _korClient_stopContextSharedMemThread(_korClient_context_pt context_p)
{
  _korClient_shmCollection_t *shm_p = &context_p->shmCollection;
  _korClient_threadInfo_t *t_p = &context_p->shmThread;
  _KORCLIENT_MUTEX_LOCK(&context_p->contextMutex);
  if (!t_p->threadRunning.load() || shm_p->chanCount.load() != 0 || shm_p->threadStopping) {
    _KORCLIENT_MUTEX_UNLOCK(&context_p->contextMutex);
    return KORCLIENT_OK;
  }
  // Cleared before the wake-up, so the woken thread finds it false and leaves its loop instead of
  // going back to sleep.
  t_p->threadRunning.store(false);
  shm_p->threadStopping = true;
  wakeThread(context_p);
  _KORCLIENT_MUTEX_UNLOCK(&context_p->contextMutex);
  // Determined before _korClient_stopThread, while the thread's recorded id is still the one in
  // use. The join itself runs without the mutex, with threadStopping holding off other starts and
  // stops.
  bool self = onThread(t_p);
  _korClient_stopThread(t_p);
  _KORCLIENT_MUTEX_LOCK(&context_p->contextMutex);
  shm_p->threadStopping = false;
  /* Senders waiting for commands of the thread's queue look again and run them themselves. */
  _korClient_wakeCmdWaiters(context_p);
  if (!self && shm_p->chanCount.load() != 0) {
    /* A channel came while the thread was being stopped: it needs a thread again. */
    startThreadIfNeeded(context_p);
  }
  _KORCLIENT_MUTEX_UNLOCK(&context_p->contextMutex);
  if (!self) {
    // Commands may have been queued for the thread after its last pass. They are run here so that
    // their senders are not left waiting.
    _korClient_drainInterThreadCmdFromIpcPipe(context_p, "_korClient_stopContextSharedMemThread");
  }
  return KORCLIENT_OK;
}

// Empties the channel set and ends the thread, whatever channels remain. The pairs themselves are
// not freed here.
void _korClient_contextSharedMemShutdown(_korClient_context_pt context_p)
{
  _korClient_shmCollection_t *shm_p = &context_p->shmCollection;
  {
    _KORCLIENT_MUTEX_GUARD(&context_p->contextMutex);
    uint32_t count = shm_p->chanCount.load();
    if (count == 0 && !context_p->shmThread.threadRunning.load() && !context_p->shmThread.internalThread) {
      return;
    }
    // The count has to be 0 before the stop below, which declines while channels exist. The raised
    // sequence number makes a pass in progress give up the old set.
    shm_p->chanCount.store(0);
    for (uint32_t i = 0; i < count && i < _KORCLIENT_SHM_MAX_CHANNELS; i++) {
      shm_p->chan_a[i].store(nullptr);
    }
    shm_p->newSeqNum.fetch_add(1);
  }
  _korClient_stopContextSharedMemThread(context_p);
  _KORCLIENT_MUTEX_GUARD(&context_p->contextMutex);
  // The stop returns early for a thread that had already ended by itself. This joins such a
  // thread, so none is left behind.
  reapEndedThread(context_p);
}

} /* extern "C" */
