/*
 * korClientPcap.cpp: packet capture of the KWP messages the process's sessions send and
 * receive, to a classic pcap file (see _korClientPcap.h for the record layout).
 *
 * Lifetime. Start and stop are serialised by one module mutex. A capture is "active" from a
 * successful start until a stop has joined its writer thread, and "recording" (pcapRunning)
 * until it is stopped, its ring fills up under KORCLIENT_PCAP_STOP, or a file write fails. A
 * capture that ended itself stays active (thread ended, not joined) until the next stop or start
 * winds it up.
 *
 * Producers and a stop. A producer that saw pcapRunning set may be about to take pcapLock while
 * a stop runs; so the stop clears pcapRunning while holding pcapLock, producers test it again
 * under the lock, and pcapLock itself is never destroyed. Nothing a producer touches (the ring,
 * the semaphore) is freed before the stop has cleared the flag under the lock.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <netinet/in.h>

#include "_korClientOS.h"
#include "_korClientPcap.h"
#include "_korClientSession.h"

namespace {

constexpr uint32_t kEthHeaderLen = 14;
constexpr uint32_t kRecordHeaderLen = 16;
constexpr uint32_t kFileHeaderLen = 24;
constexpr uint32_t kDefaultSnapLen = 262144; /* what a snap length of 0 stands for */
constexpr int kSemMax = 10000;
constexpr size_t kMaxFileNameLen = 255;
constexpr const char *kDefaultFileName = "dravik.pcap";

/* Serialises start and stop. */
_korClient_mutex_t controlMutex_s = {PTHREAD_MUTEX_INITIALIZER, nullptr, 0, nullptr, 0};
threadSafeSingleCallerInfo_t pcapLockOnce_s;

korClient_returnCode_t initPcapLock(void)
{
  return _korClient_mutexInit(&_korClient_globalInfo_g.pcapInfo.pcapLock);
}

inline _korClient_pcapInfo_t *info(void)
{
  return &_korClient_globalInfo_g.pcapInfo;
}

struct RecordHeader {
  uint32_t tsSec;
  uint32_t tsUsec;
  uint32_t inclLen;
  uint32_t origLen;
};
static_assert(sizeof(RecordHeader) == kRecordHeaderLen, "a pcap record header is 16 bytes");

struct FileHeader {
  uint32_t magicNumber;
  uint16_t versionMajor;
  uint16_t versionMinor;
  int32_t thisZone;
  uint32_t sigFigs;
  uint32_t snapLen;
  uint32_t network;
};
static_assert(sizeof(FileHeader) == kFileHeaderLen, "a pcap file header is 24 bytes");

/* The Ethernet header of one record: the library's side carries the context and session
 * numbers, the router's side its IPv4 address, the second byte of both the direction. */
void buildEthernetHeader(const struct _korClient_session *session_p, bool sent, uint8_t *eth_p)
{
  uint8_t local[6] = {0xBA, (uint8_t)(sent ? 0x01 : 0x00), 0, 0, 0, 0};
  uint8_t router[6] = {0xBA, (uint8_t)(sent ? 0x01 : 0x00), 0, 0, 0, 0};
  if (session_p != nullptr) {
    uint32_t contextNum = session_p->context_p != nullptr ? session_p->context_p->contextNum : 0;
    local[2] = (uint8_t)(contextNum & 0xff);
    local[3] = (uint8_t)((contextNum >> 8) & 0xff);
    local[4] = (uint8_t)(session_p->sessionNum & 0xff);
    local[5] = (uint8_t)((session_p->sessionNum >> 8) & 0xff);
    /* A session without a current IPv4 host (listening, IPv6, none yet) shows zeros. */
    int cur = session_p->curHost;
    if (cur >= 0 && cur < _KORCLIENT_MAX_HOSTS) {
      const _korClient_sockAddr_storage_t *s = &session_p->connectProps.connectAddr_a[cur].addr_storage;
      if (s->ss_family == AF_INET) {
        const uint8_t *a_p = (const uint8_t *)&((const struct sockaddr_in *)s)->sin_addr.s_addr;
        router[2] = a_p[3];
        router[3] = a_p[2];
        router[4] = a_p[1];
        router[5] = a_p[0];
      }
    }
  }
  memcpy(eth_p, sent ? router : local, 6);
  memcpy(eth_p + 6, sent ? local : router, 6);
  eth_p[12] = 0xBA;
  eth_p[13] = 0xCE;
}

/* Free bytes of the ring (one always stays free). */
inline uint32_t ringRoom(const _korClient_pcapInfo_t *p_p, uint32_t r, uint32_t w)
{
  return r > w ? r - w - 1 : p_p->bufferSize - 1 - (w - r);
}

/* Copies len bytes into the ring at *w_p, wrapping at its end. */
inline void ringPut(_korClient_pcapInfo_t *p_p, uint32_t *w_p, const void *src_p, uint32_t len)
{
  const uint8_t *s_p = (const uint8_t *)src_p;
  uint32_t toEnd = p_p->bufferSize - *w_p;
  if (len <= toEnd) {
    memcpy(p_p->recordBuffer + *w_p, s_p, len);
    *w_p += len;
    if (*w_p == p_p->bufferSize) {
      *w_p = 0;
    }
    return;
  }
  memcpy(p_p->recordBuffer + *w_p, s_p, toEnd);
  memcpy(p_p->recordBuffer, s_p + toEnd, len - toEnd);
  *w_p = len - toEnd;
}

/* Records one message given as segments; msgLen is the message's length. */
void recordMessage(struct _korClient_session *session_p, bool sent, uint64_t msgLen,
                   const _korClient_ioVector_t *vector_p, korClient_uint32_t vectorCount)
{
  _korClient_pcapInfo_t *p_p = info();
  if (!p_p->pcapRunning.load(std::memory_order_acquire)) {
    return;
  }
  uint64_t nowUs = _korClient_getTimeInUs();
  uint64_t orig = msgLen + kEthHeaderLen;
  RecordHeader hdr;
  hdr.tsSec = (uint32_t)(nowUs / 1000000u);
  hdr.tsUsec = (uint32_t)(nowUs % 1000000u);
  hdr.origLen = orig > UINT32_MAX ? UINT32_MAX : (uint32_t)orig;
  uint8_t eth[kEthHeaderLen];
  buildEthernetHeader(session_p, sent, eth);

  _KORCLIENT_MUTEX_GUARD(&p_p->pcapLock);
  if (!p_p->pcapRunning.load(std::memory_order_relaxed)) {
    return; /* a stop came first: the ring may be gone (a start sets everything under the lock) */
  }
  hdr.inclLen = p_p->snapLen < hdr.origLen ? p_p->snapLen : hdr.origLen;
  uint32_t w = p_p->wptr.load(std::memory_order_relaxed);
  uint32_t room = ringRoom(p_p, p_p->rptr.load(std::memory_order_acquire), w);
  if ((uint64_t)room < (uint64_t)hdr.inclLen + kRecordHeaderLen) {
    if (p_p->fullAction == KORCLIENT_PCAP_STOP) {
      p_p->pcapRunning.store(false, std::memory_order_release);
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "Packet capture to '%s' stopped: record buffer of %u bytes is full",
                         p_p->filename, (unsigned)p_p->bufferSize);
      _korClient_binarySemPost(&p_p->pcapSem); /* the writer winds the capture up */
      return;
    }
    if (room < kRecordHeaderLen) {
      return;
    }
    hdr.inclLen = 0;
  }
  ringPut(p_p, &w, &hdr, kRecordHeaderLen);
  /* Snap lengths below the Ethernet header keep its first bytes only. */
  uint32_t ethBytes = hdr.inclLen < kEthHeaderLen ? hdr.inclLen : kEthHeaderLen;
  ringPut(p_p, &w, eth, ethBytes);
  uint32_t left = hdr.inclLen - ethBytes;
  for (korClient_uint32_t i = 0; i < vectorCount && left != 0; i++) {
    uint32_t n = vector_p[i].len < left ? (uint32_t)vector_p[i].len : left;
    if (n != 0) {
      ringPut(p_p, &w, vector_p[i].base_p, n);
      left -= n;
    }
  }
  p_p->wptr.store(w, std::memory_order_release);
  _korClient_binarySemPost(&p_p->pcapSem);
}

/* Writes what the ring holds; false after a write error (logged, recording stopped). */
bool drainRing(_korClient_pcapInfo_t *p_p, FILE *file_p)
{
  uint32_t w = p_p->wptr.load(std::memory_order_acquire);
  uint32_t r = p_p->rptr.load(std::memory_order_relaxed);
  if (r == w) {
    return true;
  }
  bool ok;
  if (w > r) {
    ok = fwrite(p_p->recordBuffer + r, 1, w - r, file_p) == w - r;
  } else {
    uint32_t toEnd = p_p->bufferSize - r;
    ok = fwrite(p_p->recordBuffer + r, 1, toEnd, file_p) == toEnd &&
         (w == 0 || fwrite(p_p->recordBuffer, 1, w, file_p) == w);
  }
  ok = ok && fflush(file_p) == 0;
  if (!ok) {
    int err = errno;
    p_p->pcapRunning.store(false, std::memory_order_release);
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_ERROR,
                                                "Packet capture write to '%s' failed, errno=%d; capture stopped",
                                                p_p->filename, err);
    return false;
  }
  p_p->rptr.store(w, std::memory_order_release);
  return true;
}

/* Opens the capture file for writing from its start: created 0600, never through a symbolic
 * link, refused when it is not a regular file; an existing file loses any wider permission. */
FILE *openCaptureFile(const char *name_p)
{
  int fd = open(name_p, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_WARNING,
                                                "korClient_startPcap() unable to open pcap file, errno=%d", errno);
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_WARNING,
                                                "korClient_startPcap() refuses pcap file '%s': not a regular file",
                                                name_p);
    return nullptr;
  }
  int flags = fcntl(fd, F_GETFL);
  if (fchmod(fd, 0600) != 0 || ftruncate(fd, 0) != 0 || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int err = errno;
    close(fd);
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_WARNING,
                                                "korClient_startPcap() unable to open pcap file, errno=%d", err);
    return nullptr;
  }
  FILE *file_p = fdopen(fd, "wb");
  if (file_p == nullptr) {
    int err = errno;
    close(fd);
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_WARNING,
                                                "korClient_startPcap() unable to open pcap file, errno=%d", err);
  }
  return file_p;
}

/* Ends an active capture: no producer is inside or can enter after the flag is cleared under
 * the lock; the writer flushes and closes the file; then the ring and semaphore go. The caller
 * holds the control mutex. */
void windUp(_korClient_pcapInfo_t *p_p)
{
  if (!p_p->pcapActive) {
    return;
  }
  {
    _KORCLIENT_MUTEX_GUARD(&p_p->pcapLock);
    p_p->pcapRunning.store(false, std::memory_order_release);
  }
  _korClient_binarySemPost(&p_p->pcapSem);
  _korClient_stopThread(&p_p->pcapThread);
  free(p_p->recordBuffer);
  p_p->recordBuffer = nullptr;
  if (p_p->pcapFile != nullptr) {
    fclose(p_p->pcapFile);
    p_p->pcapFile = nullptr;
  }
  _korClient_semDestroy(&p_p->pcapSem);
  p_p->pcapActive = false;
}

} // namespace

extern "C" korClient_returnCode_t korClient_startPcap(const char *filename_p, korClient_uint32_t bufferSize,
                                                      _korClient_pcap_fullaction_t fullAction,
                                                      korClient_uint32_t snapLen)
{
  if (!_korClient_isInitDone()) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_WARNING, "korClient_initialize not called before korClient_startPcap");
    return KORCLIENT_FAIL;
  }
  _korClient_pcapInfo_t *p_p = info();
  _KORCLIENT_MUTEX_GUARD(&controlMutex_s);
  if (p_p->pcapActive && p_p->pcapRunning.load()) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_CONFLICT, KORCLIENT_LOG_WARNING,
                                "DRAVIK Packet Capture already running");
  }
  windUp(p_p); /* a capture that ended itself */

  const char *name_p = filename_p != nullptr && filename_p[0] != '\0' ? filename_p : kDefaultFileName;
  size_t nameLen = strnlen(name_p, kMaxFileNameLen + 1);
  if (nameLen > kMaxFileNameLen) {
    /* Cutting the name would capture into (and truncate) some other file. */
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "korClient_startPcap() file name longer than %u characters", (unsigned)kMaxFileNameLen);
  }
  if (fullAction != KORCLIENT_PCAP_DISCARD && fullAction != KORCLIENT_PCAP_STOP) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "korClient_startPcap() invalid full action %d", (int)fullAction);
  }
  if (bufferSize == 0) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "korClient_startPcap() invalid record buffer size of %u bytes", (unsigned)bufferSize);
  }
  if (_korClient_singleCall(&pcapLockOnce_s, initPcapLock) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }

  uint32_t snap = snapLen != 0 ? snapLen : kDefaultSnapLen;
  if (p_p->pcapFile != nullptr) {
    fclose(p_p->pcapFile);
    p_p->pcapFile = nullptr;
  }
  FILE *file_p = openCaptureFile(name_p);
  if (file_p == nullptr) {
    return KORCLIENT_FAIL;
  }
  FileHeader fh = {0xA1B2C3D4u, 2, 4, 0, 0, snap, 1};
  if (fwrite(&fh, sizeof(fh), 1, file_p) != 1 || fflush(file_p) != 0) {
    int err = errno;
    fclose(file_p);
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_WARNING,
                                "korClient_startPcap() unable to write pcap header, errno=%d", err);
  }
  uint8_t *ring_p = (uint8_t *)malloc(bufferSize);
  if (ring_p == nullptr) {
    fclose(file_p);
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_RESOURCES, KORCLIENT_LOG_WARNING,
                                "korClient_startPcap() Unable to allocate record buffer of %d bytes", (int)bufferSize);
  }
  if (_korClient_semInit(&p_p->pcapSem, 0, kSemMax) != KORCLIENT_OK) {
    free(ring_p);
    fclose(file_p);
    return KORCLIENT_FAIL;
  }
  {
    /* A producer that holds the lock sees either no capture or this one whole. */
    _KORCLIENT_MUTEX_GUARD(&p_p->pcapLock);
    memcpy(p_p->filename, name_p, nameLen);
    p_p->filename[nameLen] = '\0';
    p_p->pcapFile = file_p;
    p_p->bufferSize = bufferSize;
    p_p->snapLen = snap;
    p_p->fullAction = fullAction;
    p_p->recordBuffer = ring_p;
    p_p->rptr.store(0);
    p_p->wptr.store(0);
    p_p->pcapThread.threadName_p = "Packet Capture Thread";
    p_p->pcapRunning.store(true, std::memory_order_release);
  }
  if (_korClient_createAndStartThread(&p_p->pcapThread, _korClient_pcapThread, p_p) != KORCLIENT_OK) {
    {
      _KORCLIENT_MUTEX_GUARD(&p_p->pcapLock);
      p_p->pcapRunning.store(false);
    }
    free(p_p->recordBuffer);
    p_p->recordBuffer = nullptr;
    _korClient_semDestroy(&p_p->pcapSem);
    fclose(p_p->pcapFile);
    p_p->pcapFile = nullptr;
    return KORCLIENT_FAIL;
  }
  p_p->pcapActive = true;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE,
                     "Packet capture to '%s' started: it records every message sent and received, logins and payloads "
                     "included, as they travel inside TLS",
                     p_p->filename);
  return KORCLIENT_OK;
}

extern "C" void korClient_stopPcap(void)
{
  _KORCLIENT_MUTEX_GUARD(&controlMutex_s);
  windUp(info());
}

extern "C" void _korClient_packetCaptureVector(struct _korClient_session *session_p, korClient_uint32_t bytesToWrite,
                                               _korClient_ioVector_pt ioVector, korClient_uint32_t vectorCount)
{
  if (ioVector == nullptr) {
    vectorCount = 0;
  }
  /* The record never claims more than the vector holds. */
  uint64_t total = 0;
  for (korClient_uint32_t i = 0; i < vectorCount; i++) {
    total += ioVector[i].len;
  }
  recordMessage(session_p, true, total < bytesToWrite ? total : bytesToWrite, ioVector, vectorCount);
}

extern "C" void _korClient_packetCapture(struct _korClient_session *session_p, const void *packet_p,
                                         korClient_uint32_t length)
{
  _korClient_ioVector_t one = {(void *)packet_p, packet_p != nullptr ? length : 0};
  recordMessage(session_p, false, one.len, &one, 1);
}

extern "C" void *_korClient_pcapThread(void *pcapInfo_p)
{
  _korClient_pcapInfo_t *p_p = (_korClient_pcapInfo_t *)pcapInfo_p;
  _korClient_callAttachThreadHook();
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Entering internal packet capture thread %llu",
                     (unsigned long long)pthread_self());
  FILE *file_p = p_p->pcapFile;
  bool ok = true;
  while (p_p->pcapThread.threadRunning.load() && p_p->pcapRunning.load(std::memory_order_acquire)) {
    if (!drainRing(p_p, file_p)) {
      ok = false;
      break;
    }
    _korClient_semWait(&p_p->pcapSem);
    /* One wake-up writes everything recorded since the last: absorb the other posts. */
    while (_korClient_semTryWait(&p_p->pcapSem) == KORCLIENT_OK) {
    }
  }
  if (ok) {
    drainRing(p_p, file_p);
  }
  if (fclose(file_p) != 0) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "Packet capture file '%s' did not close cleanly, errno=%d", p_p->filename,
                       errno);
  }
  p_p->pcapFile = nullptr;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Exiting internal packet capture thread %llu",
                     (unsigned long long)pthread_self());
  _korClient_callDetachThreadHook();
  return nullptr;
}
