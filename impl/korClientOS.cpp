/*
 * korClientOS.cpp: the operating-system layer: system-error texts, random data, per-thread
 * data, host and user names, clocks and sleeping, library mutexes, spin locks, semaphores,
 * condition variables, library threads with CPU affinity, date and time texts, files and
 * directories, and the secret-masking helper.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "_korClientCondition.h"
#include "_korClientContext.h"
#include "_korClientLog.h"
#include "_korClientOS.h"

namespace {

/* The per-thread block's key. threadStorageKeyValid_s tells whether it exists. */
pthread_key_t threadStorageKey_s;
// Set with release order after pthread_key_create has filled threadStorageKey_s, so a thread whose
// acquire load sees true also sees a usable key. _korClient_os_cleanup leaves it true, and a later
// _korClient_os_initialize then reuses the key instead of creating a second one.
std::atomic<bool> threadStorageKeyValid_s{false};

constexpr const char *RANDOM_DEVICE = "/dev/urandom";
/* Largest CPU id a CPU list may name: larger ids are refused rather than sizing a set from
 * them (the kernel's own limit is far below). */
constexpr unsigned long MAX_CPU_ID = 65535;

void fillSystemText(int errorCode, char *buf_p, size_t n)
{
  _korClient_strError(errorCode, buf_p, n);
}

/* A shared-memory semaphore's failures. */
constexpr _korClient_sharedObjectTexts_t kSemaphoreTexts = {
  "shared memory semaphore", KORCLIENT_LOG_NOTICE, "munmap did not work for semaphore '%s', error = %s",
  "Could not unlink shared memory semaphore '%s', error = %s",
  "Could not close shared memory semaphore '%s' reference %d, error = %s"};

/* A system-error text: format_p (one "%s", or NULL for the text alone) with the system text
 * of errorCode in it. */
void formatSystemText(int errorCode, const char *format_p, char *text_p, size_t n)
{
  char sysText[_KORCLIENT_STRERROR_SIZE];
  fillSystemText(errorCode, sysText, sizeof(sysText));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The format arrives at run time, so the compiler cannot check it against the argument. A
  // caller's text may hold one "%s" and no other conversion, because sysText is the one argument
  // passed.
  snprintf(text_p, n, format_p != nullptr ? format_p : "%s", sysText);
#pragma GCC diagnostic pop
}

// Nanoseconds on the given clock. The seconds are widened to 64 bits before the multiplication: 1
// s and 500 ns give 1000000500. An unsigned 64-bit count of nanoseconds covers about 584 years.
uint64_t clockNs(clockid_t clk)
{
  struct timespec ts;
  clock_gettime(clk, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// Splits microseconds so that tv_nsec stays below one second, as nanosleep and the timed waits
// demand: 2500000 us becomes 2 s and 500000000 ns. It serves for durations and for absolute
// deadlines alike.
struct timespec usToTimespec(uint64_t us)
{
  struct timespec ts;
  ts.tv_sec = (time_t)(us / 1000000u);
  ts.tv_nsec = (long)((us % 1000000u) * 1000u);
  return ts;
}

/* Runs a semaphore wait again while a signal interrupts it; the error number that ended it, or
 * 0 when it succeeded. */
template <typename Wait>
int semWaitRetried(Wait wait)
{
  while (wait() != 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

} // namespace

/* Thread-exit clean-up of the per-thread block (the key's destructor). */
extern "C" void _korClient_threadCleanup(void *data_p)
{
  // pthreads empties the thread's slot before it calls this, so td_p is the last reference to the
  // block and has to be freed here. The context bookkeeping comes first, the memory last.
  _korClient_perThreadData_pt td_p = (_korClient_perThreadData_pt)data_p;
  // The context list and its mutex are visited only while the library counts as initialised. The
  // block is released in either case, so a thread that ends after shutdown does not leak it.
  if (_korClient_isInitDone()) {
    pthread_t self = pthread_self();
    _KORCLIENT_MUTEX_GUARD_HOLDLOG(&_korClient_globalInfo_g.globalInfoMutex);
    for (_korClient_context_pt c_p :
         _KORCLIENT_LIST_ITEMS(&_korClient_globalInfo_g.contextInfo.contexts, _korClient_context_t, link)) {
      pthread_t tid = c_p->contextThread.threadId.load();
      // Zero marks a slot without a thread, so it is ruled out before the ids are compared.
      if (tid != 0 && pthread_equal(tid, self)) {
        // A context thread that ends must vanish from its slot, since the system may give the same
        // id to a later thread, which isMyThread would then take for this one. threadIdToJoin is
        // left alone because _korClient_stopThread still needs it to join the ended thread.
        c_p->contextThread.threadId.store(0);
        c_p->contextThread.threadRunning.store(false);
        // Locked while globalInfoMutex is already held, so the order here is global first, then
        // context. Code that needs both has to keep that order, or two threads can each wait for
        // the mutex the other holds.
        _KORCLIENT_MUTEX_GUARD_HOLDLOG(&c_p->contextMutex);
        /* Waiters for this thread's commands would otherwise wait a full round. */
        _korClient_wakeCmdWaiters(c_p);
        break;
      }
    }
  }
  /* The free handle entries the thread kept go back to the shared list. */
  _korClient_safePtr_releaseThreadCache(td_p, true);
  if (td_p != nullptr) {
    // The block comes from calloc, so an array that was never set is still NULL, which free
    // accepts. The arrays go before the block because their pointers are stored in it.
    free(td_p->topicDispatchMatches.matches);
    free(td_p->srcRoutingMatches.matches);
    free(td_p);
  }
}

namespace {

// Whether the slot names the calling thread. The id is loaded once, so both tests look at the same
// value even when another thread clears the slot in between; an empty slot matches nobody.
bool isMyThread(const std::atomic<_korClient_threadId_t> &tid)
{
  pthread_t t = tid.load();
  return t != 0 && pthread_equal(t, pthread_self());
}

/* Starting a library thread: the new thread records its own id in the slot before it runs
 * its body, and the creator returns only after that. So a body that asks whether it may block,
 * or stops itself, finds itself in its slot, and the creator never writes the id after the
 * body could have cleared it. */
struct ThreadStart {
  _korClient_threadInfo_pt threadInfo_p;
  _korClient_threadEntryFunc_t entryPoint;
  void *threadParam_p;
  // Posted by the new thread once its ids are stored. The whole structure lives on the creator's
  // stack, and the wait on this semaphore is what keeps that stack frame alive long enough.
  sem_t started;
};

void *threadTrampoline(void *arg_p)
{
  ThreadStart *start_p = (ThreadStart *)arg_p;
  // Everything needed later is copied to locals before the post, because the creator may destroy
  // the semaphore and leave its stack frame as soon as it wakes.
  _korClient_threadInfo_pt threadInfo_p = start_p->threadInfo_p;
  _korClient_threadEntryFunc_t entryPoint = start_p->entryPoint;
  void *threadParam_p = start_p->threadParam_p;
  threadInfo_p->threadId.store(pthread_self());
  // The same id goes into two slots because they are cleared at different times. threadId tells
  // who is running and is zeroed when a context thread ends, while threadIdToJoin stays until
  // _korClient_stopThread has joined or detached the thread.
  threadInfo_p->threadIdToJoin.store(pthread_self());
  sem_post(&start_p->started); /* start_p is gone after this */
  return entryPoint(threadParam_p);
}

} // namespace

extern "C" {

/* ---- system-error texts ---- */

char *_korClient_strError(int errNum, char *buf_p, size_t n)
{
  // Writes the text with the number behind it and returns buf_p, so the call can stand directly in
  // an argument list. With no buffer or a size of zero nothing is written and buf_p comes back as
  // it was.
  if (buf_p == nullptr || n == 0) {
    return buf_p;
  }
  if (errNum == 0) {
    snprintf(buf_p, n, "%s", "Unexpected error 0. Caller may not be thread safe");
    return buf_p;
  }
  char sysBuf[256];
  // This is the GNU form of strerror_r: the result may point to a constant string and leave sysBuf
  // untouched, so the returned pointer must be used and not the buffer.
  const char *text_p = strerror_r(errNum, sysBuf, sizeof(sysBuf));
  // The C library has its own wording for numbers it does not know. Comparing the 13 characters of
  // "Unknown error" catches it, so that such numbers get one uniform text: 2 gives "No such file
  // or directory (2)", while 9999 gives "Unknown Error (9999)".
  if (text_p == nullptr || text_p[0] == '\0' || strncmp(text_p, "Unknown error", 13) == 0) {
    snprintf(buf_p, n, "Unknown Error (%d)", errNum);
  } else {
    snprintf(buf_p, n, "%s (%d)", text_p, errNum);
  }
  return buf_p;
}

void _korClient_logAndStoreSystemError_impl(int errorCode, const char *filename_p, int lineNum, const char *format_p)
{
  char text[KORCLIENT_ERRORINFO_STR_SIZE];
  formatSystemText(errorCode, format_p, text, sizeof(text));
  // The finished text is passed as an argument to "%s", so a percent sign inside it is not read as
  // a conversion a second time.
  _korClient_logAndStoreSubCodeAndErrorString_impl(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_ERROR, filename_p, lineNum,
                                                   "%s", text);
}

// The parentheses around the name keep a function-like macro of the same name from expanding, so a
// real function is defined here. Its reports carry this file and line instead of the caller's.
void(_korClient_logAndStoreSystemError)(int errorCode, const char *format_p)
{
  _korClient_logAndStoreSystemError_impl(errorCode, __FILE__, __LINE__, format_p);
}

void _korClient_logAndStoreSocketError_impl(int errorCode, const char *filename_p, int lineNum, const char *format_p)
{
  _korClient_logAndStoreSystemError_impl(errorCode, filename_p, lineNum, format_p);
}

void(_korClient_logAndStoreSocketError)(int errorCode, const char *format_p)
{
  _korClient_logAndStoreSystemError_impl(errorCode, __FILE__, __LINE__, format_p);
}

void _korClient_logSystemError(korClient_log_level_t level, const char *format_p)
{
  // Read before anything else, since the level test and the formatting may call functions that
  // change errno.
  int err = errno;
  if (!_KORCLIENT_LOG_IS_ON(KORCLIENT_LOG_CATEGORY_SDK, level)) {
    return;
  }
  char text[KORCLIENT_ERRORINFO_STR_SIZE];
  formatSystemText(err, format_p, text, sizeof(text));
  _korClient_log_output_detail(KORCLIENT_LOG_CATEGORY_SDK, level, __FILE__, __LINE__, "%s", text);
}

// Call this directly after the failed socket call, because it judges by errno. The two would-block
// numbers are tested separately since POSIX allows them to differ, and they are not logged because
// they are normal on a non-blocking socket.
bool _korClient_sysErrWouldBlock(void)
{
  int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK) {
    return true;
  }
  if (_KORCLIENT_LOG_IS_ON(KORCLIENT_LOG_CATEGORY_SDK, KORCLIENT_LOG_INFO)) {
    char sysText[_KORCLIENT_STRERROR_SIZE];
    fillSystemText(err, sysText, sizeof(sysText));
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "System Error on socket, error = %s, errno = %d", sysText, err);
  }
  return false;
}

char *_korClient_SSL_sockErrString(char *err_p, size_t errLength)
{
  int err = errno;
  if (err_p == nullptr || errLength == 0) {
    return err_p;
  }
  // With errno 0 there is no system error to describe, and _korClient_strError would answer with
  // its "Unexpected error 0" text, so this case gets its own wording before that call.
  if (err == 0) {
    snprintf(err_p, errLength, "%s", "Peer closed socket");
  } else {
    fillSystemText(err, err_p, errLength);
  }
  return err_p;
}

/* ---- secrets ---- */

const char *_korClient_maskSecret(const char *secret_p)
{
  // The results are string literals, so the caller must not free them, and neither the characters
  // nor the length of the secret show. A missing, an empty and a filled value stay distinguishable
  // in a log.
  if (secret_p == nullptr) {
    return "<Null Value>";
  }
  return secret_p[0] == '\0' ? "" : "<hidden>";
}

/* ---- random data ---- */

int _korClient_rand(void)
{
  // rand() keeps one state for the whole process. This lock puts the callers of this function and
  // of _korClient_randNBytes in sequence, and it has to have been set up by
  // _korClient_os_initialize before the first call.
  pthread_spin_lock(&_korClient_globalInfo_g.randInfo.randLock);
  int r = rand();
  pthread_spin_unlock(&_korClient_globalInfo_g.randInfo.randLock);
  return r;
}

// Fills the buffer from rand() in up to three parts: single bytes up to a 4-byte boundary, whole
// words, then the rest. For 10 bytes at an address with remainder 1 modulo 4 that is 3 bytes, one
// word and 3 bytes, from three rand() calls. The lock is held for the whole fill, so a very long
// request keeps other callers spinning.
void _korClient_randNBytes(void *buf_p, size_t numBytes)
{
  if (buf_p == nullptr || numBytes == 0) {
    return;
  }
  uint8_t *b_p = (uint8_t *)buf_p;
  pthread_spin_lock(&_korClient_globalInfo_g.randInfo.randLock);
  // Requests of 1 to 3 bytes are handled apart, so that the other branch may assume at least 4
  // bytes and its lead of at most 3 cannot run past the end.
  if (numBytes < 4) {
    uint32_t r = (uint32_t)rand();
    for (size_t i = 0; i < numBytes; i++) {
      b_p[i] = (uint8_t)(r >> (8 * i));
    }
  } else {
    size_t i = 0;
    // Bytes missing to the next multiple of 4. Remainder 1 gives 3 and remainder 3 gives 1;
    // remainder 0 gives 4, which the outer mask turns into 0.
    size_t lead = (4 - ((uintptr_t)b_p & 3u)) & 3u;
    if (lead != 0) {
      uint32_t r = (uint32_t)rand();
      for (size_t k = 0; k < lead; k++) {
        b_p[i++] = (uint8_t)(r >> (8 * k));
      }
    }
    for (; i + 4 <= numBytes; i += 4) {
      uint32_t r = (uint32_t)rand();
      memcpy(b_p + i, &r, 4);
    }
    // At most 3 bytes are left after the word loop, so the shift reaches 16 at the highest and
    // stays within the 32-bit value.
    if (i < numBytes) {
      uint32_t r = (uint32_t)rand();
      for (size_t k = 0; i < numBytes; k++) {
        b_p[i++] = (uint8_t)(r >> (8 * k));
      }
    }
  }
  pthread_spin_unlock(&_korClient_globalInfo_g.randInfo.randLock);
}

// Takes its bytes from the kernel's generator and not from rand(), so it needs neither the random
// lock nor the device descriptor. A count of zero succeeds without touching the buffer. After a
// failure the buffer may be partly filled and must not be used.
korClient_returnCode_t _korClient_secureRandomBytes(void *buf_p, size_t numBytes)
{
  uint8_t *b_p = (uint8_t *)buf_p;
  while (numBytes > 0) {
    // With flags 0 the call waits until the kernel's generator has been seeded. It may deliver
    // fewer bytes than asked for, for example when a signal arrives during a large request, so the
    // loop goes on with the remainder.
    ssize_t n = getrandom(b_p, numBytes, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return _KORCLIENT_FAIL_SYSTEM(errno, "Could not read secure random data, error = %s");
    }
    b_p += n;
    numBytes -= (size_t)n;
  }
  return KORCLIENT_OK;
}

// Chooses the source that _korClient_os_get128BitsRandomData will use: the device if it opens,
// otherwise the jrand48 state. Both ways end in KORCLIENT_OK, and in the second one randFd keeps
// the -1 that _korClient_os_initialize gave it, which is how the reader tells them apart.
korClient_returnCode_t _korClient_initRandomGeneration(void)
{
  _korClient_randomNumberGenInfo_t *ri_p = &_korClient_globalInfo_g.randInfo;
  int fd = open(RANDOM_DEVICE, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ri_p->randFd = fd;
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "FD for random number generating device '%s' is %d", RANDOM_DEVICE, fd);
  } else {
    int err = errno;
    char sysText[_KORCLIENT_STRERROR_SIZE];
    fillSystemText(err, sysText, sizeof(sysText));
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Could not open random number generating device '%s', error = %s",
                       RANDOM_DEVICE, sysText);
    uint64_t seed = _korClient_getTimeInNs() + (uint64_t)pthread_self();
    pthread_spin_lock(&ri_p->randLock);
    // jrand48 keeps 48 bits of state in three 16-bit parts, the lowest part first. A seed of
    // 0x123456789ABC is stored as 0x9ABC, 0x5678 and 0x1234; the top 16 bits of the 64-bit sum are
    // dropped.
    ri_p->randState[0] = (unsigned short)(seed & 0xffffu);
    ri_p->randState[1] = (unsigned short)((seed >> 16) & 0xffffu);
    ri_p->randState[2] = (unsigned short)((seed >> 32) & 0xffffu);
    pthread_spin_unlock(&ri_p->randLock);
  }
  // Stored last and with release order: a thread that sees true through its acquire load also sees
  // the finished randFd or randState.
  ri_p->randInitialized.store(true, std::memory_order_release);
  return KORCLIENT_OK;
}

// Writes exactly 16 bytes to random_p, which must have room for them. The source is opened at the
// first call and then kept until _korClient_os_cleanup closes it.
korClient_returnCode_t _korClient_os_get128BitsRandomData(void *random_p)
{
  _korClient_randomNumberGenInfo_t *ri_p = &_korClient_globalInfo_g.randInfo;
  if (!ri_p->randInitialized.load(std::memory_order_acquire)) {
    /* First use: open the device once, also when two threads get here together. */
    static pthread_mutex_t initMutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&initMutex);
    // Tested again under the mutex, because another thread may have finished the set-up while this
    // one waited. Without the second test it would open the device again and lose the first
    // descriptor.
    if (!ri_p->randInitialized.load(std::memory_order_acquire)) {
      _korClient_initRandomGeneration();
    }
    pthread_mutex_unlock(&initMutex);
  }
  uint8_t *b_p = (uint8_t *)random_p;
  if (ri_p->randFd >= 0) {
    size_t got = 0;
    while (got < 16) {
      // A read may return fewer bytes than requested, so each round asks for what is still
      // missing: after 10 bytes the next call asks for 6 at offset 10.
      ssize_t n = read(ri_p->randFd, b_p + got, 16 - got);
      if (n > 0) {
        got += (size_t)n;
        continue;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      /* An error, or end of file (a replaced device node): never spin on it. */
      return _KORCLIENT_FAIL_SYSTEM(n < 0 ? errno : EIO, "Could not read from random number device, error = %s");
    }
    return KORCLIENT_OK;
  }
  // Each jrand48 call advances the shared state, so the lock covers all four calls. Otherwise two
  // threads could work from the same state and produce the same values.
  pthread_spin_lock(&ri_p->randLock);
  for (int i = 0; i < 4; i++) {
    // jrand48 covers the full signed 32-bit range, so four results make up the 128 bits without
    // gaps.
    int32_t r = (int32_t)jrand48(ri_p->randState);
    memcpy(b_p + 4 * i, &r, 4);
  }
  pthread_spin_unlock(&ri_p->randLock);
  return KORCLIENT_OK;
}

/* ---- per-thread data ---- */

_korClient_perThreadData_pt _korClient_getThreadData(void)
{
  // Returns the calling thread's block and creates it at the first call. The block belongs to the
  // thread: _korClient_threadCleanup or _korClient_os_cleanup frees it, never the caller. NULL is
  // a possible result, before initialisation or when memory is short, so callers have to test for
  // it.
  if (!threadStorageKeyValid_s.load(std::memory_order_acquire)) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "Invalid TLS key/index=%d", -1);
    return nullptr;
  }
  void *p = pthread_getspecific(threadStorageKey_s);
  if (p != nullptr) {
    return (_korClient_perThreadData_pt)p;
  }
  // The memory is zeroed, so the pointers in a new block start as NULL and the clean-up can free
  // them unconditionally.
  _korClient_perThreadData_pt td_p = (_korClient_perThreadData_pt)calloc(1, sizeof(_korClient_perThreadData_t));
  if (td_p == nullptr) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_CRITICAL, "Could not allocate %d bytes for thread storage",
                       (int)sizeof(_korClient_perThreadData_t));
    return nullptr;
  }
  int rc = pthread_setspecific(threadStorageKey_s, td_p);
  if (rc != 0) {
    char sysText[_KORCLIENT_STRERROR_SIZE];
    fillSystemText(rc, sysText, sizeof(sysText));
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "Could not set thread local storage, error = %s", sysText);
    // Without a registered value the key's destructor would not see this block, so it has to be
    // freed here. The pthread call reports through its return value, which is why rc and not errno
    // is turned into text.
    free(td_p);
    return nullptr;
  }
  return td_p;
}

/* ---- names ---- */

korClient_returnCode_t _korClient_getComputerName(char *name_p, size_t bufSize)
{
  if (name_p == nullptr || bufSize == 0) {
    return KORCLIENT_FAIL;
  }
  char host[65];
  if (gethostname(host, 64) != 0) {
    // The name is emptied so that a caller who ignores the return code reads an empty string
    // instead of uninitialised memory.
    name_p[0] = '\0';
    return _KORCLIENT_FAIL_SYSTEM(errno, "Could not get host name, error = %s");
  }
  // gethostname got 64 of the 65 bytes and need not terminate a name it had to cut, so the last
  // byte is set here.
  host[64] = '\0';
  snprintf(name_p, bufSize, "%s", host);
  return KORCLIENT_OK;
}

// Looks up the real user id and falls back to "UNKNOWN-USER" if that fails. The result is
// KORCLIENT_OK on each path, also when no buffer is given, so callers cannot learn of a failed
// lookup from the return code.
korClient_returnCode_t _korClient_getOsUserName(char *name_p, size_t bufSize)
{
  if (name_p == nullptr || bufSize == 0) {
    return KORCLIENT_OK;
  }
  char scratch[2048];
  struct passwd pw;
  struct passwd *result_p = nullptr;
  int rc;
  do {
    rc = getpwuid_r(getuid(), &pw, scratch, sizeof(scratch), &result_p);
  } while (rc == EINTR);
  const char *user_p = "UNKNOWN-USER";
  if (rc != 0) {
    _korClient_logAndStoreSystemError(rc, "Could not get user name, error = %s");
  } else if (result_p == nullptr) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_WARNING, "Could not get user name");
  } else {
    user_p = result_p->pw_name;
  }
  // pw_name points into scratch, which ends with this function, so the name is copied out; a name
  // longer than the buffer is cut.
  snprintf(name_p, bufSize, "%s", user_p);
  return KORCLIENT_OK;
}

/* ---- clocks ---- */

uint64_t _korClient_getTimeInNs(void)
{
  return clockNs(CLOCK_REALTIME);
}

uint64_t _korClient_getTimeInUs(void)
{
  return clockNs(CLOCK_REALTIME) / 1000u;
}

uint64_t _korClient_getMonotonicTimeInNs(void)
{
  return clockNs(CLOCK_MONOTONIC);
}

// Deadlines for _korClient_condTimedWait and _korClient_semTimedWait must be built from this
// clock: this value plus 5000000 is five seconds ahead. A value from _korClient_getTimeInUs counts
// from 1970 and normally lies far beyond the monotonic clock, so such a wait would hardly ever
// time out.
uint64_t _korClient_getMonotonicTimeInUs(void)
{
  return clockNs(CLOCK_MONOTONIC) / 1000u;
}

// Sleeps at least the given time; zero and negative values return at once. The int argument limits
// one call to about 2147 seconds.
korClient_returnCode_t _korClient_doSleep(int usToSleep)
{
  if (usToSleep <= 0) {
    return KORCLIENT_OK;
  }
  struct timespec req = usToTimespec((uint64_t)usToSleep);
  struct timespec rem;
  while (nanosleep(&req, &rem) != 0) {
    if (errno != EINTR) {
      return _KORCLIENT_FAIL_SYSTEM(errno, "Could not nanosleep, error = %s");
    }
    // An interrupted nanosleep stores the unslept time in rem. Continuing with that keeps the
    // total right, whereas repeating the first request would lengthen the sleep with each signal.
    req = rem;
  }
  return KORCLIENT_OK;
}

char *_korClient_getDateTime(char *buf_p, size_t bufSize)
{
  if (buf_p == nullptr || bufSize == 0) {
    return buf_p;
  }
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t secs = ts.tv_sec;
  long usecs = ts.tv_nsec / 1000;
  struct tm tmv;
  localtime_r(&secs, &tmv);
  char head[64];
  // The date is written only up to the seconds, because the milliseconds have to stand between
  // them and the year and strftime has no conversion for them. The snprintf below joins the
  // pieces.
  strftime(head, sizeof(head), "%a %b %d %T", &tmv);
  /* Milliseconds are truncated: rounding would print "1000" near the end of a second. */
  snprintf(buf_p, bufSize, "%s.%03ld %d", head, usecs / 1000, tmv.tm_year + 1900);
  return buf_p;
}

char *_korClient_formatTime(int64_t tstamp, char *buf_p, size_t bufSize)
{
  if (buf_p == nullptr || bufSize == 0) {
    return buf_p;
  }
  time_t secs = (time_t)tstamp;
  struct tm tmv;
  // strftime returns 0 when the text does not fit and leaves the buffer contents undefined, so the
  // buffer is emptied. With English names the text has 26 characters, so 27 bytes are needed.
  if (localtime_r(&secs, &tmv) == nullptr || strftime(buf_p, bufSize, "(%a %b %d %Y %H:%M:%S)", &tmv) == 0) {
    buf_p[0] = '\0';
  }
  return buf_p;
}

/* ---- mutexes ---- */

korClient_returnCode_t _korClient_mutexInit(_korClient_mutex_pt m_p)
{
  int rc = pthread_mutex_init(&m_p->osMutex, nullptr);
  // The four fields record where the mutex was last locked and unlocked. They are ordinary
  // variables that the mutex itself protects, so the functions below write them while holding it.
  m_p->lockedFromFile_p = nullptr;
  m_p->lockedFromLineNo = 0;
  m_p->unlockedFromFile_p = nullptr;
  m_p->unlockedFromLineNo = 0;
  return rc == 0 ? KORCLIENT_OK : _KORCLIENT_FAIL_SYSTEM(rc, "Could not initialize mutex, error = %s");
}

korClient_returnCode_t _korClient_mutexDestroy(_korClient_mutex_pt m_p)
{
  int rc = pthread_mutex_destroy(&m_p->osMutex);
  if (rc != 0) {
    /* One pass: the recorded file name is an argument, never part of a format. */
    char sysText[_KORCLIENT_STRERROR_SIZE];
    fillSystemText(rc, sysText, sizeof(sysText));
    return _KORCLIENT_FAIL_TEXT(
      KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_ERROR, "Could not destroy mutex lastLocked at %s:%d error = %s",
      m_p->lockedFromFile_p != nullptr ? m_p->lockedFromFile_p : "", m_p->lockedFromLineNo, sysText);
  }
  return KORCLIENT_OK;
}

korClient_returnCode_t _korClient_mutexLockDbg(_korClient_mutex_pt m_p, const char *file_p, int line)
{
  int rc = pthread_mutex_lock(&m_p->osMutex);
  if (rc != 0) {
    // The earlier place is saved before it is overwritten, so the message can name both the failed
    // attempt and the last recorded lock.
    const char *prevFile_p = m_p->lockedFromFile_p;
    int prevLine = m_p->lockedFromLineNo;
    m_p->lockedFromFile_p = file_p;
    m_p->lockedFromLineNo = line;
    char sysText[_KORCLIENT_STRERROR_SIZE];
    fillSystemText(rc, sysText, sizeof(sysText));
    return _KORCLIENT_FAIL_TEXT(
      KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_ERROR, "Could not lock mutex at %s:%d, lastLocked at %s:%d error = %s",
      file_p != nullptr ? file_p : "", line, prevFile_p != nullptr ? prevFile_p : "", prevLine, sysText);
  }
  // Recorded after the lock has been obtained, so that a waiting thread does not overwrite the
  // place of the one that holds it.
  m_p->lockedFromFile_p = file_p;
  m_p->lockedFromLineNo = line;
  return KORCLIENT_OK;
}

korClient_returnCode_t _korClient_mutexUnlockDbg(_korClient_mutex_pt m_p, const char *file_p, int line)
{
  // Written before the unlock, while the mutex is still held. Afterwards another thread could
  // already be the owner and the two writes would race.
  m_p->unlockedFromFile_p = file_p;
  m_p->unlockedFromLineNo = line;
  int rc = pthread_mutex_unlock(&m_p->osMutex);
  return rc == 0 ? KORCLIENT_OK : _KORCLIENT_FAIL_SYSTEM(rc, "Could not unlock mutex, error = %s");
}

// Does not touch the recorded places, so after a successful try lockedFromFile_p still names an
// earlier lock. A busy mutex is an expected result: it is reported at debug level and returned as
// KORCLIENT_WOULD_BLOCK, apart from real failures.
korClient_returnCode_t _korClient_mutexTryLock(_korClient_mutex_pt m_p)
{
  int rc = pthread_mutex_trylock(&m_p->osMutex);
  if (rc == 0) {
    return KORCLIENT_OK;
  }
  if (rc == EBUSY) {
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_TIMEOUT, KORCLIENT_LOG_DEBUG, "Try lock on mutex, mutex not available");
    return KORCLIENT_WOULD_BLOCK;
  }
  return _KORCLIENT_FAIL_SYSTEM(rc, "Could not try lock mutex, error = %s");
}

/* ---- spin locks ---- */

korClient_returnCode_t _korClient_spinInit(_korClient_spinlock_t *lock_p)
{
  // Private to the process: such a lock must not be placed in shared memory for use by several
  // processes.
  int rc = pthread_spin_init(lock_p, PTHREAD_PROCESS_PRIVATE);
  return rc == 0 ? KORCLIENT_OK : _KORCLIENT_FAIL_SYSTEM(rc, "Could not initialize spinlock, error = %s");
}

korClient_returnCode_t _korClient_spinDestroy(_korClient_spinlock_t *lock_p)
{
  int rc = pthread_spin_destroy(lock_p);
  return rc == 0 ? KORCLIENT_OK : _KORCLIENT_FAIL_SYSTEM(rc, "Could not destroy spinlock, error = %s");
}

/* ---- condition variables (monotonic clock) ---- */

korClient_returnCode_t _korClient_condInit(_korClient_osCond_t *c_p)
{
  pthread_condattr_t attr;
  int rc = pthread_condattr_init(&attr);
  if (rc == 0) {
    // Without this the timed wait would measure its deadline on the real-time clock, and setting
    // the system time would cut waits short or stretch them. _korClient_condTimedWait relies on
    // it.
    rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0) {
      rc = pthread_cond_init(c_p, &attr);
    }
    pthread_condattr_destroy(&attr);
  }
  return rc == 0 ? KORCLIENT_OK : _KORCLIENT_FAIL_SYSTEM(rc, "Could not create init condition, error = %s");
}

korClient_returnCode_t _korClient_condDestroy(_korClient_osCond_t *c_p)
{
  int rc = pthread_cond_destroy(c_p);
  return rc == 0 ? KORCLIENT_OK : _KORCLIENT_FAIL_SYSTEM(rc, "Could not destroy condition, error = %s");
}

// Wakes all waiters, not just one. Each must therefore test its own condition again after waking,
// since another thread may already have used up what was signalled.
korClient_returnCode_t _korClient_condSignal(_korClient_osCond_t *c_p)
{
  int rc = pthread_cond_broadcast(c_p);
  return rc == 0 ? KORCLIENT_OK : _KORCLIENT_FAIL_SYSTEM(rc, "Could not signal condition, error = %s");
}

// The caller must hold m_p. The wait releases it and has it again on return, also after a timeout.
// The expiry is an absolute monotonic time in microseconds, and 0 means no limit. Condition
// variables may wake without a signal, so KORCLIENT_OK does not prove that the awaited state is
// there: call this in a loop that tests it.
korClient_returnCode_t _korClient_condTimedWait(_korClient_osCond_t *c_p, _korClient_mutex_pt m_p,
                                                uint64_t absExpiryTimeInUs)
{
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_condTimedWait(absExpTimeInUs=%lld)",
                     (long long)absExpiryTimeInUs);
  int rc;
  if (absExpiryTimeInUs == 0) {
    rc = pthread_cond_wait(c_p, &m_p->osMutex);
  } else {
    struct timespec ts = usToTimespec(absExpiryTimeInUs);
    rc = pthread_cond_timedwait(c_p, &m_p->osMutex, &ts);
  }
  if (rc == ETIMEDOUT) {
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_TIMEOUT, KORCLIENT_LOG_DEBUG,
                         "Wait on condition timed out, expiry time %llu us, current time %llu us",
                         (unsigned long long)absExpiryTimeInUs, (unsigned long long)_korClient_getMonotonicTimeInUs());
    return KORCLIENT_WOULD_BLOCK;
  }
  korClient_returnCode_t result = KORCLIENT_OK;
  if (rc != 0) {
    result = _KORCLIENT_FAIL_SYSTEM(rc, "Could not wait on condition, error = %s");
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_condTimedWait returned from wait (absExpTimeInUs=%lld)",
                     (long long)absExpiryTimeInUs);
  return result;
}

/* ---- semaphores ---- */

korClient_returnCode_t _korClient_semInit(_korClient_semaphore_t *sem_p, int value, int maxValue)
{
  (void)maxValue;
  // The second argument 0 makes this a semaphore for the threads of one process. maxValue has no
  // effect, as POSIX semaphores take no individual upper limit.
  if (sem_init(sem_p, 0, (unsigned)value) != 0) {
    char sysText[_KORCLIENT_STRERROR_SIZE];
    fillSystemText(errno, sysText, sizeof(sysText));
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_ERROR,
                                "Could not initialize semaphore with count of %d, error = %s", value, sysText);
  }
  return KORCLIENT_OK;
}

korClient_returnCode_t _korClient_semDestroy(_korClient_semaphore_t *sem_p)
{
  if (sem_destroy(sem_p) != 0) {
    return _KORCLIENT_FAIL_SYSTEM(errno, "Could not destroy semaphore, error = %s");
  }
  return KORCLIENT_OK;
}

korClient_returnCode_t _korClient_semWait(_korClient_semaphore_t *sem_p)
{
  int err = semWaitRetried([sem_p] { return sem_wait(sem_p); });
  return err == 0 ? KORCLIENT_OK : _KORCLIENT_FAIL_SYSTEM(err, "Could not wait on semaphore, error = %s");
}

// Waits until an absolute monotonic time in microseconds, where 0 means without limit. A timeout
// comes back as KORCLIENT_WOULD_BLOCK, so callers can tell it from a failure.
korClient_returnCode_t _korClient_semTimedWait(_korClient_semaphore_t *sem_p, uint64_t absExpiryTimeInUs)
{
  if (absExpiryTimeInUs == 0) {
    return _korClient_semWait(sem_p);
  }
  struct timespec ts = usToTimespec(absExpiryTimeInUs);
  // The deadline is absolute, so starting again after a signal does not lengthen the wait.
  // sem_clockwait is used because plain sem_timedwait measures on the real-time clock.
  int err = semWaitRetried([sem_p, &ts] { return sem_clockwait(sem_p, CLOCK_MONOTONIC, &ts); });
  if (err == ETIMEDOUT) {
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_TIMEOUT, KORCLIENT_LOG_DEBUG,
                         "Wait on semaphore timed out, expiry time %llu us, current time %llu us",
                         (unsigned long long)absExpiryTimeInUs, (unsigned long long)_korClient_getMonotonicTimeInUs());
    return KORCLIENT_WOULD_BLOCK;
  }
  return err == 0 ? KORCLIENT_OK : _KORCLIENT_FAIL_SYSTEM(err, "Could not wait on semaphore, error = %s");
}

korClient_returnCode_t _korClient_semTryWait(_korClient_semaphore_t *sem_p)
{
  int err = semWaitRetried([sem_p] { return sem_trywait(sem_p); });
  // EAGAIN means the count was zero, which is an ordinary answer for a try, so it is kept apart
  // from the errors below.
  if (err == EAGAIN) {
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_TIMEOUT, KORCLIENT_LOG_DEBUG,
                         "Try wait on semaphore, semaphore not available (timeout)");
    return KORCLIENT_WOULD_BLOCK;
  }
  return err == 0 ? KORCLIENT_OK : _KORCLIENT_FAIL_SYSTEM(err, "Could not wait on semaphore, error = %s");
}

korClient_returnCode_t _korClient_semPost(_korClient_semaphore_t *sem_p)
{
  if (sem_post(sem_p) != 0) {
    return _KORCLIENT_FAIL_SYSTEM(errno, "Could not post to semaphore, error = %s");
  }
  return KORCLIENT_OK;
}

korClient_returnCode_t _korClient_binarySemPost(_korClient_semaphore_t *sem_p)
{
  if (sem_post(sem_p) != 0) {
    int err = errno;
    // A count that cannot rise further still has posts waiting to be taken, so a waiter will get
    // through and the post counts as done. Below that limit posts add up: two posts let two waits
    // pass.
    if (err == ERANGE || err == EOVERFLOW) {
      return KORCLIENT_OK;
    }
    return _KORCLIENT_FAIL_SYSTEM(err, "Could not post to semaphore, error = %s");
  }
  return KORCLIENT_OK;
}

korClient_returnCode_t _korClient_semPostNoFail(_korClient_semaphore_t *sem_p)
{
  (void)sem_post(sem_p);
  return KORCLIENT_OK;
}

// Returns a descriptor that the caller must close, or -1. size_p works in both directions: the
// creator passes the wanted size in it, and a client receives the object's actual size and has to
// check it.
int _korClient_openSharedObject(const char *name_p, bool isCreator, const char *what_p, off_t *size_p)
{
  char sysText[_KORCLIENT_STRERROR_SIZE];
  /* Owner-only and, for the creator, exclusive: a name someone else made first is refused. */
  int fd = isCreator ? shm_open(name_p, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)
                     : shm_open(name_p, O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    fillSystemText(errno, sysText, sizeof(sysText));
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_NOTICE, "Could not %s %s '%s', error = %s",
                         isCreator ? "create" : "attach to", what_p, name_p, sysText);
    return -1;
  }
  if (isCreator) {
    // A new shared-memory object has size zero. It must get its size before it is mapped and used,
    // because touching pages beyond the end raises SIGBUS. The added bytes read as zero.
    if (ftruncate(fd, *size_p) != 0) {
      // The error text is made before close and shm_unlink run, since they may change errno. The
      // name is removed too, or the next exclusive create would fail on the leftover object.
      fillSystemText(errno, sysText, sizeof(sysText));
      close(fd);
      shm_unlink(name_p);
      _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_NOTICE,
                           "Could not set set %s '%s' size to %lld, error = %s", what_p, name_p, (long long)*size_p,
                           sysText);
      return -1;
    }
    return fd;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    fillSystemText(errno, sysText, sizeof(sysText));
    close(fd);
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_NOTICE,
                         "Could not determine %s '%s' size, error = %s", what_p, name_p, sysText);
    return -1;
  }
  // The mask covers the group and other permission bits: mode 0600 leaves 0 and passes, while 0640
  // leaves 040 and is refused. The test uses the opened descriptor, so it concerns the very object
  // that will be mapped.
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    /* Another user's object (or one others may use) is never attached. */
    fillSystemText(EPERM, sysText, sizeof(sysText));
    close(fd);
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_NOTICE, "Could not %s %s '%s', error = %s",
                         "attach to", what_p, name_p, sysText);
    return -1;
  }
  *size_p = st.st_size;
  return fd;
}

// On success the descriptor stays open and remains the caller's. On failure it has been closed
// here, and for a creator the name is removed as well, so the caller must not release either
// again.
void *_korClient_mapSharedObject(int fd, size_t size, const char *name_p, bool isCreator,
                                 const _korClient_sharedObjectTexts_t *texts_p)
{
  void *map_p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map_p != MAP_FAILED) {
    return map_p;
  }
  char sysText[_KORCLIENT_STRERROR_SIZE];
  fillSystemText(errno, sysText, sizeof(sysText));
  close(fd);
  if (isCreator) {
    shm_unlink(name_p);
  }
  _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_NOTICE,
                                              "Could not map %s '%s', error = %s", texts_p->what_p, name_p, sysText);
  return nullptr;
}

// Creates or attaches to a semaphore in shared memory. On success *sem_pp holds the mapping and
// *ref_p the open descriptor, and both have to go back to _korClient_semDestroyShared. On failure
// they are NULL and -1. The creator's call should have returned before a client attaches, because
// the object gets its size before the semaphore in it is initialised.
korClient_returnCode_t _korClient_semInitShared(_korClient_semaphore_t **sem_pp, int *ref_p, int value, int maxValue,
                                                const char *semName_p, bool isCreator)
{
  (void)maxValue;
  const char *role_p = isCreator ? "creator" : "client";
  const char *name_p = semName_p != nullptr ? semName_p : "";
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_semInitShared(%s, %s) ", role_p, name_p);
  *sem_pp = nullptr;
  *ref_p = -1;
  char sysText[_KORCLIENT_STRERROR_SIZE];
  const int semSize = (int)sizeof(_korClient_semaphore_t);
  off_t size = semSize;
  int fd = _korClient_openSharedObject(name_p, isCreator, kSemaphoreTexts.what_p, &size);
  if (fd < 0) {
    return KORCLIENT_FAIL;
  }
  // A different size means the object does not hold this semaphore type, or that its creator has
  // not sized it yet, in which case it is still 0. Mapping it regardless could lead to accesses
  // beyond its end.
  if (!isCreator && size != semSize) {
    close(fd);
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                "Shared memory semaphore '%s' size mismatch, expected %d, attached to %d", name_p,
                                semSize, (int)size);
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "%s shared memory semaphore '%s', size %d",
                     isCreator ? "Created" : "Attached to", name_p, semSize);
  void *map_p = _korClient_mapSharedObject(fd, (size_t)semSize, name_p, isCreator, &kSemaphoreTexts);
  if (map_p == nullptr) {
    return KORCLIENT_FAIL;
  }
  _korClient_semaphore_t *sem_p = (_korClient_semaphore_t *)map_p;
  // The second argument 1 allows use from several processes. A client leaves the semaphore as it
  // is, because a second initialisation would reset the count while others may be waiting on it.
  if (isCreator && sem_init(sem_p, 1, (unsigned)value) != 0) {
    fillSystemText(errno, sysText, sizeof(sysText));
    munmap(map_p, (size_t)semSize);
    close(fd);
    shm_unlink(name_p);
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_ERROR,
                                "Could not initialize shared memory semaphore '%s' with count of %d, error = %s",
                                name_p, value, sysText);
  }
  *sem_pp = sem_p;
  *ref_p = fd;
  return KORCLIENT_OK;
}

korClient_returnCode_t _korClient_semDestroyShared(_korClient_semaphore_t **sem_pp, int ref, const char *semName_p,
                                                   bool isCreator)
{
  const char *name_p = semName_p != nullptr ? semName_p : "";
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_semDestroyShared(%s, %s) ", isCreator ? "creator" : "client",
                     name_p);
  _korClient_semaphore_t *sem_p = sem_pp != nullptr ? *sem_pp : nullptr;
  if (sem_p != nullptr && isCreator) {
    // Done before the unmapping, since it needs the memory, and by the creator alone, as the
    // clients share this one semaphore. No process may still be waiting on it at this point.
    sem_destroy(sem_p);
  }
  korClient_returnCode_t result =
    _korClient_releaseSharedObject(sem_p, sizeof(_korClient_semaphore_t), ref, name_p, isCreator, &kSemaphoreTexts);
  if (sem_pp != nullptr) {
    *sem_pp = nullptr;
  }
  return result;
}

// Undoes the mapping, the name and the descriptor, each independently: a failure in one step does
// not stop the next, and the last failure decides the result. A NULL base_p and a ref of -1 mean
// there is nothing to undo. Removing the name leaves existing mappings in other processes usable.
korClient_returnCode_t _korClient_releaseSharedObject(void *base_p, size_t size, int ref, const char *name_p,
                                                      bool isCreator, const _korClient_sharedObjectTexts_t *texts_p)
{
  korClient_returnCode_t result = KORCLIENT_OK;
  char sysText[_KORCLIENT_STRERROR_SIZE];
  if (base_p != nullptr && munmap(base_p, size) != 0) {
    fillSystemText(errno, sysText, sizeof(sysText));
    // The formats come from texts_p, so their conversions must fit these arguments: unmap_p and
    // unlink_p take the name and the error text, while close_p takes the name, the descriptor
    // number and the error text.
    result = _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OS_ERROR, texts_p->level, texts_p->unmap_p, name_p, sysText);
  }
  if (isCreator && shm_unlink(name_p) != 0) {
    fillSystemText(errno, sysText, sizeof(sysText));
    result = _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OS_ERROR, texts_p->level, texts_p->unlink_p, name_p, sysText);
  }
  if (ref != -1 && close(ref) != 0) {
    fillSystemText(errno, sysText, sizeof(sysText));
    result = _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OS_ERROR, texts_p->level, texts_p->close_p, name_p, ref, sysText);
  }
  return result;
}

/* ---- threads ---- */

void _korClient_callAttachThreadHook(void)
{
  // Copied first, so the NULL test and the call use the same pointer. Without a hook the call does
  // nothing. The hook runs on the thread that calls this function.
  korClient_globalCallbackFuncInfo_t hook = _korClient_globalInfo_g.callbacks.attachCurrentThreadInfo;
  if (hook.func_p != nullptr) {
    hook.func_p(hook.user_p);
  }
}

void _korClient_callDetachThreadHook(void)
{
  korClient_globalCallbackFuncInfo_t hook = _korClient_globalInfo_g.callbacks.detachCurrentThreadInfo;
  if (hook.func_p != nullptr) {
    hook.func_p(hook.user_p);
  }
}

// Starts entryPoint on a new joinable thread and returns once that thread has recorded its ids.
// Each started thread needs a later _korClient_stopThread, which joins or detaches it; otherwise
// its resources stay allocated after it ends.
korClient_returnCode_t _korClient_createAndStartThread(_korClient_threadInfo_pt threadInfo_p,
                                                       _korClient_threadEntryFunc_t entryPoint, void *threadParam_p)
{
  const char *name_p = threadInfo_p->threadName_p != nullptr ? threadInfo_p->threadName_p : "";
  if (threadInfo_p->threadRunning.load()) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                "Could not create '%s'; thread already running", name_p);
  }
  // Set before the thread exists. A body that tests the flag would otherwise see false and might
  // leave at once, and a thread that ends quickly could have its cleared flag overwritten with
  // true.
  threadInfo_p->threadRunning.store(true);
  threadInfo_p->internalThread = true;
  ThreadStart start;
  start.threadInfo_p = threadInfo_p;
  start.entryPoint = entryPoint;
  start.threadParam_p = threadParam_p;
  // Both set-up steps put their error number into rc, so one block below handles either failure.
  int rc = sem_init(&start.started, 0, 0) == 0 ? 0 : errno;
  pthread_t tid = 0;
  if (rc == 0) {
    rc = pthread_create(&tid, nullptr, threadTrampoline, &start);
    if (rc == 0) {
      // Repeated when a signal interrupts it. Returning early would end the stack frame that the
      // new thread is still reading.
      while (sem_wait(&start.started) != 0 && errno == EINTR) {
      }
    }
    sem_destroy(&start.started);
  }
  if (rc != 0) {
    char sysText[_KORCLIENT_STRERROR_SIZE];
    fillSystemText(rc, sysText, sizeof(sysText));
    // The slot is put back, so that a later start is not refused as already running.
    threadInfo_p->threadRunning.store(false);
    threadInfo_p->internalThread = false;
    threadInfo_p->threadId.store(0);
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                "Could not create '%s', error = %s", name_p, sysText);
  }
  return KORCLIENT_OK;
}

// Sets threadRunning to false and waits for the thread to end. Nothing here interrupts the body:
// it has to notice the flag by itself, so a body blocked elsewhere must be woken by the caller or
// the join will not return.
korClient_returnCode_t _korClient_stopThread(_korClient_threadInfo_pt threadInfo_p)
{
  const char *name_p = threadInfo_p->threadName_p != nullptr ? threadInfo_p->threadName_p : "";
  // False when the thread was not started here or was stopped before, so a second stop fails here
  // and does not join an id twice.
  if (!threadInfo_p->internalThread) {
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR, "Attempt to stop '%s' when not created",
                         name_p);
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "threadInfo_p: threadID '%08llx', toJoin '%08llx', running '%d'",
                       (unsigned long long)threadInfo_p->threadId.load(),
                       (unsigned long long)threadInfo_p->threadIdToJoin.load(),
                       (int)threadInfo_p->threadRunning.load());
    return KORCLIENT_FAIL;
  }
  pthread_t toJoin = threadInfo_p->threadIdToJoin.load();
  if (toJoin == 0) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                "Attempt to stop '%s' when thread id is null", name_p);
  }
  // Cleared before the join, because a body that runs until this flag drops would otherwise never
  // finish.
  threadInfo_p->threadRunning.store(false);
  threadInfo_p->internalThread = false;
  korClient_returnCode_t result = KORCLIENT_OK;
  pthread_t self = pthread_self();
  char sysText[_KORCLIENT_STRERROR_SIZE];
  if (pthread_equal(toJoin, self)) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "_korClient_stopThread called on threadID '%08llx' from thread '%08llx'",
                       (unsigned long long)toJoin, (unsigned long long)self);
    // A thread cannot join itself, so it is detached and the system reclaims it when it ends. In
    // this case the function returns while the thread is still running.
    int rc = pthread_detach(toJoin);
    if (rc != 0) {
      fillSystemText(rc, sysText, sizeof(sysText));
      result = _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                    "Could not detach '%s' exit, error = %s", name_p, sysText);
    }
  } else {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "_korClient_stopThread wait for threadID '%08llx' from thread '%08llx'",
                       (unsigned long long)toJoin, (unsigned long long)self);
    int rc = pthread_join(toJoin, nullptr);
    if (rc != 0) {
      fillSystemText(rc, sysText, sizeof(sysText));
      result = _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                    "Could not wait for '%s' exit, error = %s", name_p, sysText);
    }
  }
  // Both ids are cleared only after the join, so that the ending thread still finds itself in its
  // slot. They are cleared after a failed join too.
  threadInfo_p->threadId.store(0);
  threadInfo_p->threadIdToJoin.store(0);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_stopThread on threadID '%08llx' complete",
                     (unsigned long long)toJoin);
  return result;
}

korClient_returnCode_t _korClient_validateCpuMask(_korClient_cpuMask_t affinity)
{
  (void)affinity;
  return KORCLIENT_OK;
}

// Reads numbers and ranges separated by commas, without blanks. "0-2,5" sets bits 0, 1, 2 and 5,
// so the first byte becomes 0x27, and *max_ret becomes 5. An empty list is valid. Both outputs are
// optional, so one call can measure and a second can fill. Bits are added to the set, so it must
// be zeroed beforehand; after a failure it may hold the entries read so far.
korClient_returnCode_t _korClient_validateCpuList(const char *prop_p, size_t cpuSet_size, void *cpuSet_p,
                                                  unsigned long *max_ret)
{
  if (max_ret != nullptr) {
    *max_ret = 0;
  }
  if (prop_p == nullptr || prop_p[0] == '\0') {
    return KORCLIENT_OK;
  }
  constexpr size_t NUM_BUF = 256; /* 255 digits and the NUL */
  char first[NUM_BUF];
  char last[NUM_BUF];
  size_t firstLen = 0;
  size_t lastLen = 0;
  bool inRangeEnd = false;
  uint8_t *set_p = (uint8_t *)cpuSet_p;
  const size_t setBits = cpuSet_size * 8;
  // The loop has no end condition because the terminating NUL is processed like a comma: it
  // completes the last entry and then leaves the loop.
  for (size_t i = 0;; i++) {
    char ch = prop_p[i];
    if (ch >= '0' && ch <= '9') {
      char *buf_p = inRangeEnd ? last : first;
      size_t *len_p = inRangeEnd ? &lastLen : &firstLen;
      if (*len_p >= NUM_BUF - 1) {
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_WARNING, "Unexpected character %c at index %d in cpu list %s", ch, (int)i,
                           prop_p);
        return KORCLIENT_FAIL;
      }
      buf_p[(*len_p)++] = ch;
    } else if (ch == ',' || ch == '\0') {
      // A separator needs a complete entry before it, so ",1", "1,", "1,,2" and "1-" are all
      // refused.
      if (firstLen == 0 || (inRangeEnd && lastLen == 0)) {
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_WARNING, "Unexpected %s at index %d in cpu list %s",
                           ch == ',' ? "comma" : "end of string", (int)i, prop_p);
        return KORCLIENT_FAIL;
      }
      first[firstLen] = '\0';
      char *end_p = nullptr;
      // strtoul reports overflow through errno but does not reset it on success, so an old value
      // would make a good number look wrong.
      errno = 0;
      unsigned long lo = strtoul(first, &end_p, 10);
      if (end_p == nullptr || *end_p != '\0' || errno != 0 || lo > MAX_CPU_ID) {
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_WARNING, "Error parsing number %s in cpu list %s", first, prop_p);
        return KORCLIENT_FAIL;
      }
      unsigned long hi = lo;
      if (inRangeEnd) {
        last[lastLen] = '\0';
        errno = 0;
        hi = strtoul(last, &end_p, 10);
        if (end_p == nullptr || *end_p != '\0' || errno != 0 || hi > MAX_CPU_ID) {
          _KORCLIENT_LOG_SDK(KORCLIENT_LOG_WARNING, "Error parsing range-end number %s in cpu list %s", last, prop_p);
          return KORCLIENT_FAIL;
        }
      }
      // A range may be written in either direction: "7-4" is treated as "4-7". The loop below
      // needs the smaller number first.
      if (hi < lo) {
        unsigned long t = lo;
        lo = hi;
        hi = t;
      }
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Number pair: %lu %lu", lo, hi);
      if (max_ret != nullptr && hi > *max_ret) {
        *max_ret = hi;
      }
      if (set_p != nullptr) {
        /* CPUs beyond the set's size are skipped. */
        for (unsigned long cpu = lo; cpu <= hi && cpu < setBits; cpu++) {
          // CPU 10 is bit 2 of byte 1, so 0x04 is added there. On little-endian machines this byte
          // layout equals the array of longs in a cpu_set_t.
          set_p[cpu / 8] = (uint8_t)(set_p[cpu / 8] | (1u << (cpu % 8)));
        }
      }
      firstLen = 0;
      lastLen = 0;
      inRangeEnd = false;
      if (ch == '\0') {
        break;
      }
    } else if (ch == '-') {
      // A dash needs a number before it and may occur once per entry, which refuses "-3" and
      // "1-2-3".
      if (firstLen == 0 || inRangeEnd) {
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_WARNING, "Unexpected dash at index %d in cpu list %s", (int)i, prop_p);
        return KORCLIENT_FAIL;
      }
      inRangeEnd = true;
    } else {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_WARNING, "Unexpected character %c at index %d in cpu list %s", ch, (int)i,
                         prop_p);
      return KORCLIENT_FAIL;
    }
  }
  if (max_ret != nullptr) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "max ret: %lu", *max_ret);
  }
  return KORCLIENT_OK;
}

// Binds the calling thread, so it must run on the thread that is to be bound; threadInfo_p merely
// supplies a name for the messages. The CPUs of the mask and of the list are combined.
korClient_returnCode_t _korClient_setThreadAffinity(_korClient_threadInfo_pt threadInfo_p,
                                                    _korClient_cpuMask_t affinity, const char *cpuList_p)
{
  const char *name_p =
    (threadInfo_p != nullptr && threadInfo_p->threadName_p != nullptr) ? threadInfo_p->threadName_p : "";
  const char *list_p = cpuList_p != nullptr ? cpuList_p : "";
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_setThreadAffinity called with legacy mask 0x%llx and cpu list %s",
                     (unsigned long long)affinity, list_p);
  // With neither a mask nor a list the thread keeps the affinity it has.
  if (affinity == 0 && list_p[0] == '\0') {
    return KORCLIENT_OK;
  }
  unsigned long maxCpuId = 0;
  // First pass, without a set: it checks the list and finds the largest id, from which the set's
  // size follows.
  korClient_returnCode_t rc = _korClient_validateCpuList(list_p, 0, nullptr, &maxCpuId);
  if (rc != KORCLIENT_OK) {
    _KORCLIENT_LOG_SDK(
      KORCLIENT_LOG_NOTICE,
      "Could not set CPU affinity (CPU list validation failed) to requested value of %s for '%s', rc = %d", list_p,
      name_p, (int)rc);
    return KORCLIENT_FAIL;
  }
  unsigned long top = maxCpuId > 31 ? maxCpuId : 31;
  // Whole 32-bit words in bytes, with at least one word so that the 32 mask bits fit. A top id of
  // 31 gives 4 bytes, 32 gives 8 and 100 gives 16; the largest accepted id, 65535, gives 8192.
  size_t setSize = 4 * ((top + 32) / 32);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "cpuList: %s max_cpuId: %lu cpuSetSize: %lu", list_p, maxCpuId,
                     (unsigned long)setSize);
  uint8_t *set_p = (uint8_t *)calloc(1, setSize);
  if (set_p == nullptr) {
    char sysText[_KORCLIENT_STRERROR_SIZE];
    fillSystemText(ENOMEM, sysText, sizeof(sysText));
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE,
                       "Could not set CPU affinity (Allocation failed) to requested CPU list %s and old-style CPU mask "
                       "0x%llx for '%s', error = %s",
                       list_p, (unsigned long long)affinity, name_p, sysText);
    return KORCLIENT_FAIL;
  }
  // Second pass over the same list, now filling the set. Its result needs no test because the
  // first pass accepted this text.
  _korClient_validateCpuList(list_p, setSize, set_p, nullptr);
  for (unsigned bit = 0; bit < 32; bit++) {
    if ((affinity >> bit) & 1u) {
      // Adds the mask to what the list has set: mask 0x5 together with the list "3" makes the
      // first byte 0x0D.
      set_p[bit / 8] = (uint8_t)(set_p[bit / 8] | (1u << (bit % 8)));
    }
  }
  korClient_returnCode_t result = KORCLIENT_OK;
  // The first argument 0 stands for the calling thread. The kernel goes by setSize, so the set may
  // be smaller or larger than the fixed cpu_set_t it is cast to.
  if (sched_setaffinity(0, setSize, (cpu_set_t *)(void *)set_p) != 0) {
    char sysText[_KORCLIENT_STRERROR_SIZE];
    fillSystemText(errno, sysText, sizeof(sysText));
    _KORCLIENT_LOG_SDK(
      KORCLIENT_LOG_NOTICE,
      "Could not set CPU affinity to requested value (old mask: 0x%llx new list: %s) for '%s', error = %s",
      (unsigned long long)affinity, list_p, name_p, sysText);
    result = KORCLIENT_FAIL;
  } else {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Set thread affinity to 0x%llx for '%s'", (unsigned long long)affinity,
                       name_p);
  }
  free(set_p);
  return result;
}

// False when the calling thread is one of the library's own context or shared-memory threads. With
// a context only that context's two threads are compared; with NULL all contexts are searched
// under globalInfoMutex, so the caller should not already hold that mutex.
bool _korClient_canThreadWait(_korClient_context_pt context_p)
{
  if (context_p != nullptr) {
    return !(isMyThread(context_p->contextThread.threadId) || isMyThread(context_p->shmThread.threadId));
  }
  bool canWait = true;
  _KORCLIENT_MUTEX_LOCK(&_korClient_globalInfo_g.globalInfoMutex);
  for (_korClient_context_pt c_p :
       _KORCLIENT_LIST_ITEMS(&_korClient_globalInfo_g.contextInfo.contexts, _korClient_context_t, link)) {
    /* The shared-memory thread of a context must not block either. */
    if (isMyThread(c_p->contextThread.threadId) || isMyThread(c_p->shmThread.threadId)) {
      canWait = false;
      break;
    }
  }
  _KORCLIENT_MUTEX_UNLOCK(&_korClient_globalInfo_g.globalInfoMutex);
  return canWait;
}

// Runs fn_p once, in the first caller, and gives its result to every caller. A failure is kept as
// well and not tried again. The structure must start zeroed, and fn_p must not come back here with
// the same structure, since it would wait for itself.
korClient_returnCode_t _korClient_singleCall(threadSafeSingleCallerInfo_t *info_p, korClient_returnCode_t (*fn_p)(void))
{
  if (info_p->done_m.load(std::memory_order_acquire)) {
    return info_p->rc_m;
  }
  if (info_p->called_m.fetch_add(1) == 0) {
    info_p->rc_m = fn_p();
    // The release store comes after rc_m is written, so whoever sees done_m set also reads the
    // finished result.
    info_p->done_m.store(1, std::memory_order_release);
    return info_p->rc_m;
  }
  while (!info_p->done_m.load(std::memory_order_acquire)) {
    // The other callers look again every 100 microseconds until the first one has finished.
    struct timespec ts = {0, 100000};
    nanosleep(&ts, nullptr);
  }
  return info_p->rc_m;
}

// Prepares the thread key, the random lock and the seed of rand(). It has to run before the
// per-thread data and random functions are used. The random device is not opened here but at the
// first request for 128 bits.
korClient_returnCode_t _korClient_os_initialize(void)
{
  _korClient_randomNumberGenInfo_t *ri_p = &_korClient_globalInfo_g.randInfo;
  if (!threadStorageKeyValid_s.load()) {
    int rc = pthread_key_create(&threadStorageKey_s, _korClient_threadCleanup);
    if (rc != 0) {
      ri_p->randInitialized.store(false);
      ri_p->randFd = -1;
      return _KORCLIENT_FAIL_SYSTEM(rc, "Could not create pthread key, error = %s");
    }
    threadStorageKeyValid_s.store(true, std::memory_order_release);
  }
  ri_p->randInitialized.store(false);
  // Descriptor 0 is valid, so "not open" has to be an explicit -1; a zeroed field would make the
  // random reader use standard input.
  ri_p->randFd = -1;
  korClient_returnCode_t result = _korClient_spinInit(&ri_p->randLock);
  srand((unsigned)(_korClient_getTimeInUs() & 0xffffffffu));
  return result;
}

korClient_returnCode_t _korClient_os_cleanup(void)
{
  _korClient_randomNumberGenInfo_t *ri_p = &_korClient_globalInfo_g.randInfo;
  // From here on no thread may call the functions that take the random lock.
  _korClient_spinDestroy(&ri_p->randLock);
  if (threadStorageKeyValid_s.load()) {
    // The calling thread's block is freed by hand because key destructors run when a thread ends,
    // not when the process exits, and the thread calling this is often the main one.
    void *own_p = pthread_getspecific(threadStorageKey_s);
    if (own_p != nullptr) {
      // The slot is emptied before the block is freed. Otherwise the destructor would free the
      // same block again when this thread ends.
      pthread_setspecific(threadStorageKey_s, nullptr);
      _korClient_perThreadData_pt td_p = (_korClient_perThreadData_pt)own_p;
      _korClient_safePtr_releaseThreadCache(td_p, false);
      free(td_p->topicDispatchMatches.matches);
      free(td_p->srcRoutingMatches.matches);
      free(td_p);
    }
    /* The key itself stays until the library is unloaded: deleting it here would leave the
     * blocks of every other live thread without their destructor, so they would leak. */
  }
  if (ri_p->randInitialized.load()) {
    if (ri_p->randFd >= 0) {
      close(ri_p->randFd);
    }
    ri_p->randFd = -1;
    ri_p->randInitialized.store(false);
  }
  return KORCLIENT_OK;
}

} /* extern "C" */

namespace {
/* At unload the destructor must not outlive the code it points into. */
__attribute__((destructor)) void deleteThreadStorageKey(void)
{
  // The exchange reads and clears the flag in one step, so the key is deleted once, and a later
  // _korClient_getThreadData returns NULL instead of using a deleted key.
  if (threadStorageKeyValid_s.exchange(false)) {
    pthread_key_delete(threadStorageKey_s);
  }
}
} // namespace

extern "C" {

/* ---- files and directories ---- */

korClient_returnCode_t _korClient_openFileForWrite(const char *fileName_p, FILE **file_pp, bool binary,
                                                   bool hasLogMutex)
{
  (void)binary;
  // An existing file is emptied. The "e" is a GNU extension that closes the descriptor on exec, so
  // child programs do not inherit it.
  FILE *f_p = fopen(fileName_p, "we");
  if (f_p == nullptr) {
    int err = errno;
    char sysText[_KORCLIENT_STRERROR_SIZE];
    fillSystemText(err, sysText, sizeof(sysText));
    // The report below goes through the logger, so a log mutex held by the caller is released for
    // it and taken again afterwards. What that mutex protects may have changed by the time this
    // returns. errno was saved first because the unlock could alter it.
    if (hasLogMutex) {
      _korClient_log_mutexUnlock();
    }
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_WARNING,
                         "Could not open file name '%s' for write, error = '%s'", fileName_p, sysText);
    if (hasLogMutex) {
      _korClient_log_mutexLock();
    }
    return KORCLIENT_FAIL;
  }
  *file_pp = f_p;
  return KORCLIENT_OK;
}

korClient_returnCode_t _korClient_closeFile(FILE *file_p, bool hasLogMutex)
{
  if (file_p == nullptr) {
    return KORCLIENT_OK;
  }
  // The stream is gone even when fclose fails, so the caller must not use or close it again. A
  // failure here may be the first sign that buffered data could not be written.
  if (fclose(file_p) != 0) {
    int err = errno;
    if (hasLogMutex) {
      _korClient_log_mutexUnlock();
    }
    _korClient_logAndStoreSystemError(err, "Could not close file, error = %s");
    if (hasLogMutex) {
      _korClient_log_mutexLock();
    }
    return KORCLIENT_FAIL;
  }
  return KORCLIENT_OK;
}

namespace {
// Advances to the next regular file and writes its path into the caller's buffer, behind the
// dirOffset characters of the directory. The same buffer is returned, so the next call overwrites
// the result. Entries come in no particular order.
char *dirScan(char *fileFullName_p, size_t sizeWithoutDir, size_t dirOffset, DIR *dir_p, bool first)
{
  struct dirent *de_p;
  while ((de_p = readdir(dir_p)) != nullptr) {
    if (strlen(de_p->d_name) >= sizeWithoutDir) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE,
                         first ? "_korClient_dirFindFirst: ignore file %s as name too long"
                               : "_korClient_dirFindNext: ignore file %s as name too long",
                         de_p->d_name);
      continue;
    }
    // Names are shorter than sizeWithoutDir, so slash, name and NUL need at most sizeWithoutDir +
    // 1 bytes, and the buffer must hold dirOffset more than that. With 10, the longest name has 9
    // characters and fills 11 bytes.
    snprintf(fileFullName_p + dirOffset, sizeWithoutDir + 1, "/%s", de_p->d_name);
    struct stat st;
    if (stat(fileFullName_p, &st) != 0) {
      char sysText[_KORCLIENT_STRERROR_SIZE];
      fillSystemText(errno, sysText, sizeof(sysText));
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE,
                         first ? "_korClient_dirFindFirst: can't access file %s: errno=%s"
                               : "_korClient_dirFindNext: can't access file %s: err=%s",
                         fileFullName_p, sysText);
      continue;
    }
    // This drops "." and ".." along with other directories. stat follows symbolic links, so a link
    // to a regular file is returned.
    if (S_ISREG(st.st_mode)) {
      return fileFullName_p;
    }
  }
  return nullptr;
}
} // namespace

// Opens the directory named by the first dirOffset characters of the buffer and returns the first
// regular file. *handle_p is set only together with a result; after NULL there is nothing to
// close.
char *_korClient_dirFindFirst(char *fileFullName_p, size_t sizeWithoutDir, size_t dirOffset,
                              _korClient_dirHandle_t *handle_p)
{
  *handle_p = nullptr;
  char dirName[4096];
  // The precision limits the copy to the directory part, so the buffer need not be terminated
  // there.
  snprintf(dirName, sizeof(dirName), "%.*s", (int)dirOffset, fileFullName_p);
  DIR *dir_p = opendir(dirName);
  if (dir_p == nullptr) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "_korClient_dirFindFirst: can't open file %s.", dirName);
    return nullptr;
  }
  char *found_p = dirScan(fileFullName_p, sizeWithoutDir, dirOffset, dir_p, true);
  if (found_p == nullptr) {
    closedir(dir_p);
    return nullptr;
  }
  *handle_p = dir_p;
  return found_p;
}

// Goes on where the previous call stopped. NULL at the end does not close the directory, so
// _korClient_dirClose is still needed.
char *_korClient_dirFindNext(char *fileFullName_p, size_t sizeWithoutDir, size_t dirOffset,
                             _korClient_dirHandle_t handle)
{
  if (handle == nullptr) {
    return nullptr;
  }
  return dirScan(fileFullName_p, sizeWithoutDir, dirOffset, (DIR *)handle, false);
}

void _korClient_dirClose(_korClient_dirHandle_t handle)
{
  if (handle != nullptr) {
    closedir((DIR *)handle);
  }
}

bool _korClient_access(const char *pathname_p)
{
  return pathname_p != nullptr && access(pathname_p, R_OK) == 0;
}

korClient_returnCode_t _korClient_appedLine(const char *line_p, const char *filename_p)
{
  if (line_p == nullptr || filename_p == nullptr) {
    return KORCLIENT_FAIL;
  }
  /* Never through a symbolic link, and only into a file of our own that others cannot read:
   * the lines are secrets. */
  int fd = open(filename_p, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return KORCLIENT_FAIL;
  }
  struct stat st;
  // The mode given to open applies just to a new file, so an existing one is checked here: 0644
  // leaves 044 under the mask and is refused. Checking the descriptor and not the path ensures
  // that the tested file is the one written.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    close(fd);
    return KORCLIENT_FAIL;
  }
  size_t len = strlen(line_p);
  struct iovec iov[2];
  iov[0].iov_base = (void *)line_p;
  iov[0].iov_len = len;
  iov[1].iov_base = (void *)"\n";
  iov[1].iov_len = 1;
  // The line and its newline go out in one append, so lines from several writers are not
  // interleaved between the two parts.
  ssize_t n = writev(fd, iov, 2);
  close(fd);
  // A short write counts as a failure, although part of the line may already be in the file. For a
  // line of 5 characters n has to be 6.
  return (n >= 0 && (size_t)n == len + 1) ? KORCLIENT_OK : KORCLIENT_FAIL;
}

} /* extern "C" */
