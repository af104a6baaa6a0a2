/*
 * _korClientOS.h: the runtime layer every module stands on: log and last error, version,
 * handle table and library start-up, OS wrappers (mutexes, spin locks, semaphores, condition
 * variables, threads, clocks, random data, names, files), lock-free free lists, the
 * optional-library loader and the secret-masking helper. The socket and address helpers
 * have their own section below.
 *
 * Conventions: a wrapper returns KORCLIENT_OK (0) or KORCLIENT_FAIL (-1) (a few return
 * KORCLIENT_WOULD_BLOCK on a time-out); on failure it has already logged the text and stored
 * it, with its sub-code, as the calling thread's last error.
 *
 * Deadlines ("absExpiryTimeInUs") are absolute times in microseconds of the monotonic clock,
 * as _korClient_getMonotonicTimeInUs() gives them, so a step of the wall clock neither ends a
 * wait early nor stretches it. 0 means no deadline.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_OS_H
#define _KORCLIENT_OS_H

#include <netdb.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stddef.h>
#include <sys/socket.h>

#include "_korClientCommonTypes.h"

#define _KORCLIENT_PRINTF(fmtIdx, argIdx) __attribute__((format(printf, fmtIdx, argIdx)))

extern "C" {

/* ==== log ==== */

/* Filter levels: a line of a category is produced only when its level is at or below the
 * category's filter. Read them through _KORCLIENT_LOG_IS_ON. */
extern korClient_log_level_t _korClient_log_sdkFilterLevel_g;
extern korClient_log_level_t _korClient_log_appFilterLevel_g;

korClient_returnCode_t _korClient_log_initialize(korClient_log_level_t initialLogLevel);
korClient_returnCode_t _korClient_log_cleanup(void);

/* Formats "<file>:<line> (<thread id>) <text>" and hands it to the sink. Callers test the
 * filter first (use the macros below). */
void _korClient_log_output_detail(korClient_log_category_t category, korClient_log_level_t level,
                                  const char *filename_p, int lineNum, const char *format_p, ...)
  _KORCLIENT_PRINTF(5, 6);
void _korClient_log_output_detail_va_list(korClient_log_category_t category, korClient_log_level_t level,
                                          const char *filename_p, int lineNum, const char *format_p, va_list ap)
  _KORCLIENT_PRINTF(5, 0);
void _korClient_log_output(korClient_log_category_t category, korClient_log_level_t level, const char *format_p, ...)
  _KORCLIENT_PRINTF(3, 4);
void _korClient_log_output_va_list(korClient_log_category_t category, korClient_log_level_t level, const char *format_p,
                                   va_list ap) _KORCLIENT_PRINTF(3, 0);
/* The sink: callback, else log file, else standard error. */
void _korClient_log_output_str(korClient_log_category_t category, korClient_log_level_t level, const char *line_p);
void _korClient_log_hex(korClient_log_level_t level, const char *description_p, const void *buffer_p, size_t len);
void _korClient_log_stackCallback(korClient_log_level_t level, void *stack_p, const char *intro_p);
/* The log mutex, for the file helpers that drop it around their own failure reports. */
void _korClient_log_mutexLock(void);
void _korClient_log_mutexUnlock(void);

/* Logs the text at level (category SDK, when the filter admits it) and, whatever the filter,
 * stores subCode and the text (without the prefix, at most 255 characters) as the calling
 * thread's last error. Every failure of the library goes through here. */
void _korClient_logAndStoreSubCodeAndErrorString_impl(korClient_subCode_t subCode, korClient_log_level_t level,
                                                      const char *filename_p, int lineNum, const char *format_p, ...)
  _KORCLIENT_PRINTF(5, 6);

} /* extern "C" */

static inline korClient_log_level_t _korClient_log_filterLevel(korClient_log_category_t category)
{
  return __atomic_load_n(category == KORCLIENT_LOG_CATEGORY_APP ? &_korClient_log_appFilterLevel_g
                                                                : &_korClient_log_sdkFilterLevel_g,
                         __ATOMIC_RELAXED);
}

/* True when a line of this category and level would be produced. */
#define _KORCLIENT_LOG_IS_ON(category, level) ((int)(level) <= (int)_korClient_log_filterLevel(category))

/* Logs one line when the category's filter admits the level; formats nothing otherwise. */
#define _KORCLIENT_LOG(category, level, ...)                                                                           \
  do {                                                                                                                 \
    if (_KORCLIENT_LOG_IS_ON(category, level)) {                                                                       \
      _korClient_log_output_detail((category), (level), __FILE__, __LINE__, __VA_ARGS__);                              \
    }                                                                                                                  \
  } while (0)

/* The same for the library's own category (SDK), which nearly every line uses. */
#define _KORCLIENT_LOG_SDK(level, ...) _KORCLIENT_LOG(KORCLIENT_LOG_CATEGORY_SDK, level, __VA_ARGS__)

/* Log-and-store with the caller's file and line:
 *   _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
 *                                               "Bad context pointer '%p' in %s", ctx, __func__); */
#define _korClient_logAndStoreSubCodeAndErrorString(subCode, level, ...)                                               \
  _korClient_logAndStoreSubCodeAndErrorString_impl((subCode), (level), __FILE__, __LINE__, __VA_ARGS__)

extern "C" {

/* ==== last error and router-response mapping ==== */

/* Which router-response table maps a response to a sub-code. */
typedef enum _korClient_error_class {
  _KORCLIENT_ERROR_CONTROL_CLASS = 0,
  _KORCLIENT_ERROR_DATA_CLASS = 1,
  _KORCLIENT_ERROR_WRLP_CLASS = 2,
  _KORCLIENT_ERROR_TS_CLASS = 3,
  _KORCLIENT_ERROR_ADUNBIND_CLASS = 4
} _korClient_error_class_t;

typedef struct _korClient_mappingTable {
  int32_t responseCode;
  const char *errorString; /* NULL: any text */
  korClient_subCode_t subCode;
} _korClient_mappingTable_t;

extern const _korClient_mappingTable_t _korClient_controlMappingTable[];
extern const _korClient_mappingTable_t _korClient_dataMappingTable[];
extern const _korClient_mappingTable_t _korClient_wrlpMappingTable[];
extern const _korClient_mappingTable_t _korClient_tsMappingTable[];
extern const _korClient_mappingTable_t _korClient_adUnbindMappingTable[];
extern const size_t _korClient_controlMappingTable_size;
extern const size_t _korClient_dataMappingTable_size;
extern const size_t _korClient_wrlpMappingTable_size;
extern const size_t _korClient_tsMappingTable_size;
extern const size_t _korClient_adUnbindMappingTable_size;

korClient_errorInfo_pt _korClient_getOkErrorInfo(void);
/* Copies the whole record into the calling thread's last error. */
void _korClient_error_storeErrorInfo(const korClient_errorInfo_t *errorInfo_p);
/* Stores sub-code and text (at most 255 characters, response code 0) without logging. */
void _korClient_error_storeSubCodeAndErrorString(korClient_subCode_t subCode, const char *errorStr_p);
/* Maps a router response to a sub-code and stores it with the response; returns 0 (nothing
 * stored) when the sub-code equals subCodeToIgnore (-1 ignores nothing), 1 otherwise. */
int _korClient_error_storeSubCodeAndRouterResponse(_korClient_error_class_t errorClass, int32_t responseCode,
                                                   const char *errorStr_p, int subCodeToIgnore);

/* ==== version ==== */

/* The word before " SDK" in the variant text; the login reader looks for the whole label. */
#define _KORCLIENT_VERSION_KIND_LABEL "C SDK"

korClient_returnCode_t _korClient_version_initialize(void);
korClient_returnCode_t _korClient_version_set(korClient_version_info_pt version_p);

/* ==== handle table and library state ==== */

/* A new handle for the object, or NULL (last error stored). */
void *_korClient_safePtr_alloc(void *actualPtr, _korClient_ptrType_t ptrType);
/* Releases a handle the caller has resolved; its value never resolves again. */
void _korClient_safePtr_free(void *opaquePtr);
/* The same for a handle no other thread can be releasing at the same moment (a message's, whose
 * record one thread at a time uses): no locked instruction. */
void _korClient_safePtr_freeOwned(void *opaquePtr);
void _korClient_safePtr_init(void);
/* Adds a page of free entries to the table; false when it is full or no memory was had. */
bool _korClient_safePtr_grow(void);
/* Handles in use: the global count plus every thread cache's (an instant's sum while other
 * threads allocate and release). */
uint32_t _korClient_getNumAllocatedPtrs(void);
/* Gives the free entries a thread cache holds back to the shared free list and folds its count
 * into the global one, before its per-thread block is freed; with threadExiting set the thread
 * uses the shared list directly from then on. */
void _korClient_safePtr_releaseThreadCache(_korClient_perThreadData_pt td_p, bool threadExiting);
korClient_returnCode_t _korClient_createInitCleanupMutex(void);

/* ==== system-error texts ==== */

char *_korClient_strError(int errNum, char *buf_p, size_t n);
/* Log-and-store of a system error: format_p holds exactly one "%s", which receives the system
 * text of errorCode ("%s (%d)"); (OS_ERROR, ERROR). Texts with further arguments format the
 * system text with _korClient_strError and go through _korClient_logAndStoreSubCodeAndErrorString. */
void _korClient_logAndStoreSystemError_impl(int errorCode, const char *filename_p, int lineNum, const char *format_p);
void(_korClient_logAndStoreSystemError)(int errorCode, const char *format_p);
/* The same for socket calls. */
void _korClient_logAndStoreSocketError_impl(int errorCode, const char *filename_p, int lineNum, const char *format_p);
void(_korClient_logAndStoreSocketError)(int errorCode, const char *format_p);
void _korClient_logSystemError(korClient_log_level_t level, const char *format_p);
bool _korClient_sysErrWouldBlock(void);
char *_korClient_SSL_sockErrString(char *err_p, size_t errLength);

} /* extern "C" */

/* With the caller's file and line. */
#define _korClient_logAndStoreSystemError(errorCode, format_p)                                                         \
  _korClient_logAndStoreSystemError_impl((errorCode), __FILE__, __LINE__, (format_p))
#define _korClient_logAndStoreSocketError(errorCode, format_p)                                                         \
  _korClient_logAndStoreSocketError_impl((errorCode), __FILE__, __LINE__, (format_p))

/* Room for a system-error text ("%s (%d)"). */
#define _KORCLIENT_STRERROR_SIZE 256

extern "C" {

/* ==== secrets ==== */

/* The one helper through which a secret (password, key password, pre-shared key, token, the
 * user:password part of a proxy URL) may appear in a log line, dump, event or error text:
 * returns "<hidden>" for a non-empty secret, "" for an empty one and "<Null Value>" for NULL. */
const char *_korClient_maskSecret(const char *secret_p);

/* ==== random data ==== */

int _korClient_rand(void);
void _korClient_randNBytes(void *buf_p, size_t numBytes);
/* numBytes from the kernel's cryptographic source (getrandom), for values that protect
 * something (masking keys, handshake keys, nonces); FAIL (OS_ERROR, stored) when it has none. */
korClient_returnCode_t _korClient_secureRandomBytes(void *buf_p, size_t numBytes);
korClient_returnCode_t _korClient_initRandomGeneration(void);
korClient_returnCode_t _korClient_os_get128BitsRandomData(void *random_p);

/* ==== per-thread data, names, clocks ==== */

_korClient_perThreadData_pt _korClient_getThreadData(void);
/* The per-thread key's destructor: runs when a thread that has a block ends. */
void _korClient_threadCleanup(void *data_p);
korClient_returnCode_t _korClient_getComputerName(char *name_p, size_t bufSize);
korClient_returnCode_t _korClient_getOsUserName(char *name_p, size_t bufSize);
/* Wall clock (CLOCK_REALTIME): only for times of day shown or sent. */
uint64_t _korClient_getTimeInNs(void);
uint64_t _korClient_getTimeInUs(void);
/* Monotonic clock (CLOCK_MONOTONIC): durations, timers and deadlines. */
uint64_t _korClient_getMonotonicTimeInNs(void);
uint64_t _korClient_getMonotonicTimeInUs(void);
korClient_returnCode_t _korClient_doSleep(int usToSleep);
/* "%a %b %d %T.%03ld %d" local time (log lines). */
char *_korClient_getDateTime(char *buf_p, size_t bufSize);
/* "(%a %b %d %Y %H:%M:%S)" local time of a seconds value (message dump). */
char *_korClient_formatTime(int64_t tstamp, char *buf_p, size_t bufSize);
/* The calling thread's id as printed in log lines ("%08llx"). */
static inline unsigned long long _korClient_threadIdForLog(void)
{
  return (unsigned long long)pthread_self();
}

/* ==== mutexes, spin locks, condition variables ==== */

korClient_returnCode_t _korClient_mutexInit(_korClient_mutex_pt m_p);
korClient_returnCode_t _korClient_mutexDestroy(_korClient_mutex_pt m_p);
korClient_returnCode_t _korClient_mutexLockDbg(_korClient_mutex_pt m_p, const char *file_p, int line);
korClient_returnCode_t _korClient_mutexUnlockDbg(_korClient_mutex_pt m_p, const char *file_p, int line);
/* OK when taken; KORCLIENT_WOULD_BLOCK (sub-code TIMEOUT) when held elsewhere. */
korClient_returnCode_t _korClient_mutexTryLock(_korClient_mutex_pt m_p);

korClient_returnCode_t _korClient_spinInit(_korClient_spinlock_t *lock_p);
korClient_returnCode_t _korClient_spinDestroy(_korClient_spinlock_t *lock_p);

/* Condition variables are bound to the monotonic clock. */
korClient_returnCode_t _korClient_condInit(_korClient_osCond_t *c_p);
korClient_returnCode_t _korClient_condDestroy(_korClient_osCond_t *c_p);
/* Wakes all waiters (broadcast). */
korClient_returnCode_t _korClient_condSignal(_korClient_osCond_t *c_p);
/* The caller holds m_p. OK when woken, KORCLIENT_WOULD_BLOCK (TIMEOUT) at the deadline. */
korClient_returnCode_t _korClient_condTimedWait(_korClient_osCond_t *c_p, _korClient_mutex_pt m_p,
                                                uint64_t absExpiryTimeInUs);

} /* extern "C" */

#define _KORCLIENT_MUTEX_LOCK(m_p) _korClient_mutexLockDbg((m_p), __FILE__, __LINE__)
#define _KORCLIENT_MUTEX_UNLOCK(m_p) _korClient_mutexUnlockDbg((m_p), __FILE__, __LINE__)

/* Scoped lock of a library mutex (records the caller's file and line for lock and unlock). */
struct _korClient_mutexGuard {
  _korClient_mutex_pt m_p;
  const char *file_p;
  int line;
  _korClient_mutexGuard(_korClient_mutex_pt m, const char *f_p, int l) : m_p(m), file_p(f_p), line(l)
  {
    _korClient_mutexLockDbg(m_p, file_p, line);
  }
  ~_korClient_mutexGuard() { _korClient_mutexUnlockDbg(m_p, file_p, line); }
  _korClient_mutexGuard(const _korClient_mutexGuard &) = delete;
  _korClient_mutexGuard &operator=(const _korClient_mutexGuard &) = delete;
};
#define _KORCLIENT_CONCAT2(a, b) a##b
#define _KORCLIENT_CONCAT(a, b) _KORCLIENT_CONCAT2(a, b)
#define _KORCLIENT_MUTEX_GUARD(m_p)                                                                                    \
  _korClient_mutexGuard _KORCLIENT_CONCAT(mutexGuard_, __LINE__)((m_p), __FILE__, __LINE__)

extern "C" {

/* ==== semaphores ==== */

korClient_returnCode_t _korClient_semInit(_korClient_semaphore_t *sem_p, int value, int maxValue);
korClient_returnCode_t _korClient_semDestroy(_korClient_semaphore_t *sem_p);
korClient_returnCode_t _korClient_semWait(_korClient_semaphore_t *sem_p);
/* Deadline 0: no limit. KORCLIENT_WOULD_BLOCK (TIMEOUT) at the deadline. */
korClient_returnCode_t _korClient_semTimedWait(_korClient_semaphore_t *sem_p, uint64_t absExpiryTimeInUs);
korClient_returnCode_t _korClient_semTryWait(_korClient_semaphore_t *sem_p);
korClient_returnCode_t _korClient_semPost(_korClient_semaphore_t *sem_p);
korClient_returnCode_t _korClient_binarySemPost(_korClient_semaphore_t *sem_p);
korClient_returnCode_t _korClient_semPostNoFail(_korClient_semaphore_t *sem_p);
/* Opens the named shared-memory object of a library object (what_p names it in texts: "shared
 * memory", "shared memory semaphore"). Creator: exclusively and owner-only (0600), sized to
 * *size_p (the object is removed again if that fails). Otherwise: only an object this user owns
 * and nobody else may use; its size goes to *size_p. The descriptor, or -1 with the failure
 * stored (OS_ERROR, NOTICE). */
int _korClient_openSharedObject(const char *name_p, bool isCreator, const char *what_p, off_t *size_p);
/* How one kind of shared object words its failures. The map failure is "Could not map <what_p>
 * '<name>', error = <system text>" at NOTICE; of the release texts, at level, unmap and unlink
 * take the name and the system text, close the name, the reference and the system text. */
typedef struct _korClient_sharedObjectTexts {
  const char *what_p;
  korClient_log_level_t level;
  const char *unmap_p;
  const char *unlink_p;
  const char *close_p;
} _korClient_sharedObjectTexts_t;
/* Maps size bytes of the object open on fd, shared and writable. On failure closes fd, removes
 * the object (the creator), stores OS_ERROR and returns NULL. */
void *_korClient_mapSharedObject(int fd, size_t size, const char *name_p, bool isCreator,
                                 const _korClient_sharedObjectTexts_t *texts_p);
/* A process-shared semaphore in a named shared-memory object, created owner-only (0600) and
 * exclusively; a client attaches only to an object owned by this user and of the right size. */
korClient_returnCode_t _korClient_semInitShared(_korClient_semaphore_t **sem_pp, int *ref_p, int value, int maxValue,
                                                const char *semName_p, bool isCreator);
korClient_returnCode_t _korClient_semDestroyShared(_korClient_semaphore_t **sem_pp, int ref, const char *semName_p,
                                                   bool isCreator);
/* Unmaps base_p (when not NULL), unlinks the object (the creator) and closes the reference (when
 * not -1), each step taken even when one before it failed; a failure is stored with OS_ERROR and
 * its text. */
korClient_returnCode_t _korClient_releaseSharedObject(void *base_p, size_t size, int ref, const char *name_p,
                                                      bool isCreator, const _korClient_sharedObjectTexts_t *texts_p);

/* ==== threads ==== */

/* Starts a library thread running entryPoint(threadParam_p); threadInfo_p->threadId holds the
 * new thread's id before entryPoint runs. Thread bodies call the attach hook first and the
 * detach hook last (_korClient_callAttachThreadHook, _korClient_callDetachThreadHook). */
korClient_returnCode_t _korClient_createAndStartThread(_korClient_threadInfo_pt threadInfo_p,
                                                       _korClient_threadEntryFunc_t entryPoint, void *threadParam_p);
korClient_returnCode_t _korClient_stopThread(_korClient_threadInfo_pt threadInfo_p);
korClient_returnCode_t _korClient_setThreadAffinity(_korClient_threadInfo_pt threadInfo_p,
                                                    _korClient_cpuMask_t affinity, const char *cpuList_p);
korClient_returnCode_t _korClient_validateCpuMask(_korClient_cpuMask_t affinity);
/* Parses a CPU list ("0-3,8"); sets the bits of a set of cpuSet_size bytes when given. */
korClient_returnCode_t _korClient_validateCpuList(const char *prop_p, size_t cpuSet_size, void *cpuSet_p,
                                                  unsigned long *max_ret);
/* True when the calling thread may block (it is no context thread, and with a context not
 * that context's shared-memory thread either). */
bool _korClient_canThreadWait(_korClient_context_pt context_p);
/* Runs the registered thread hooks; each library thread calls attach first and detach last. */
void _korClient_callAttachThreadHook(void);
void _korClient_callDetachThreadHook(void);
korClient_returnCode_t _korClient_os_initialize(void);
korClient_returnCode_t _korClient_os_cleanup(void);

/* Once-only initialisation: the first caller runs fn_p and records its result; concurrent
 * callers wait (polling every 100 microseconds) and get the same result. */
typedef struct threadSafeSingleCallerInfo {
  std::atomic<int> called_m;
  std::atomic<int> done_m;
  korClient_returnCode_t rc_m;
} threadSafeSingleCallerInfo_t;
korClient_returnCode_t _korClient_singleCall(threadSafeSingleCallerInfo_t *info_p,
                                             korClient_returnCode_t (*fn_p)(void));

/* ==== files and directories ==== */

korClient_returnCode_t _korClient_openFileForWrite(const char *fileName_p, FILE **file_pp, bool binary,
                                                   bool hasLogMutex);
korClient_returnCode_t _korClient_closeFile(FILE *file_p, bool hasLogMutex);
typedef void *_korClient_dirHandle_t;
char *_korClient_dirFindFirst(char *fileFullName_p, size_t sizeWithoutDir, size_t dirOffset,
                              _korClient_dirHandle_t *handle_p);
char *_korClient_dirFindNext(char *fileFullName_p, size_t sizeWithoutDir, size_t dirOffset,
                             _korClient_dirHandle_t handle);
void _korClient_dirClose(_korClient_dirHandle_t handle);
bool _korClient_access(const char *pathname_p);
/* Appends line and "\n" to a file opened append-only, created 0600, not through a symbolic
 * link; refuses a file of another owner or readable by others. */
korClient_returnCode_t _korClient_appedLine(const char *line_p, const char *filename_p);

/* ==== lock-free free lists ==== */

void _korClient_lifoInit(_korClient_lifoHead_pt head_p);
_korClient_lifoEntry_pt _korClient_lifoPop(_korClient_lifoHead_pt head_p);
void _korClient_lifoPush(_korClient_lifoHead_pt head_p, _korClient_lifoEntry_pt item_p);
/* Pushes the entries first_p .. last_p, already linked through next_p, with one swap: first_p
 * becomes the first entry, last_p links to what was first before. */
void _korClient_lifoPushChain(_korClient_lifoHead_pt head_p, _korClient_lifoEntry_pt first_p,
                              _korClient_lifoEntry_pt last_p);

/* ==== optional-library loader ==== */

#define _KORCLIENT_LIB_FILENAME_SIZE 4096
typedef struct _korClient_libHandle {
  void *osHandle;
  char fileName[_KORCLIENT_LIB_FILENAME_SIZE]; /* the file the library came from, "" until known */
} _korClient_libHandle_s, *_korClient_libHandle_t;

typedef struct _korClient_symTable {
  const char *name_p;
  void **routine_p; /* receives the symbol's address */
  bool optional;    /* a missing symbol is not an error */
} _korClient_symTable_t;

_korClient_libHandle_t _korClient_openSharedLib_complain(const char *libName_p, bool complain);
_korClient_libHandle_t _korClient_openSharedLib(const char *libName_p);
void _korClient_closeSharedLib(_korClient_libHandle_t libHandle);
void *_korClient_getSymbolFromSharedLib(_korClient_libHandle_t libHandle, const char *symbolName_p, bool optional);
void *_korClient_getSymbolFromMain(const char *symbolName_p, bool optional);
korClient_returnCode_t _korClient_loadSymbolsFromLibrary(_korClient_libHandle_t *libHandle_p, const char *libName_p,
                                                         const _korClient_symTable_t *symTable_p, size_t size);
const char *_korClient_getSharedLibName(_korClient_libHandle_t libHandle);
korClient_returnCode_t _korClient_getLibraryFileName(_korClient_libHandle_t libHandle, const void *addr_p);

/* ==== sockets and addresses ==== */

/* A socket address of either family (128 bytes); ports inside are in network byte order. The
 * length handed to the system is 16 for IPv4 and 28 for IPv6 (_korClient_sockaddr_size). */
typedef struct sockaddr_storage _korClient_sockAddr_storage_t;

/* The transport protocol of a host-list entry. */
typedef enum _korClient_transportProtocol : int {
  _KORCLIENT_TRANSPORT_PROTOCOL_NULL = 0,
  _KORCLIENT_TRANSPORT_PROTOCOL_TCP = 1,
  _KORCLIENT_TRANSPORT_PROTOCOL_SHM = 2,
  _KORCLIENT_TRANSPORT_PROTOCOL_TCP_LISTEN = 3,
  _KORCLIENT_TRANSPORT_PROTOCOL_HTTP = 4
} _korClient_transportProtocol_t;

/* A session holds up to this many host-list entries. */
#define _KORCLIENT_MAX_HOSTS 16

/* One host-list entry. hostname_p and path_p are slices of the entry text (not terminated at
 * the field's end): use hostname_len and path_len. */
typedef struct _korClient_sockAddr {
  _korClient_transportProtocol_t transProto;
  char *host_p;           /* the entry's whole text; set by the caller, never changed by the parser */
  const char *hostname_p; /* the host field (after scheme and "//"), brackets of an IPv6 literal included */
  size_t hostname_len;
  size_t path_len;    /* from the path's "/" to the end of the host part; valid when path_p is set */
  const char *path_p; /* the path's "/", or NULL */
  int port;           /* the port written in the entry, 0 when none */
  bool compressionOn; /* stream compression (set by the session variant) */
  bool sslOn;
  bool httpOn; /* HTTP or WebSocket tunnelling */
  bool socks5ProxyOn;
  bool httpcProxyOn;
  _korClient_sockAddr_storage_t addr_storage; /* wildcard, resolved or all-zero IPv4 */
} _korClient_sockAddr_t, *_korClient_sockAddr_pt;

/* The resolver's answer for one host: size addresses (none: addr_storage_a is NULL). The
 * owner frees addr_storage_a with free(). */
typedef struct _korClient_sockAddrStorage_list {
  _korClient_sockAddr_storage_t *addr_storage_a;
  uint32_t size;
} _korClient_sockAddrStorage_list_t;

/* A resolved list and the address being tried. */
typedef struct _korClient_sockAddrStorage_iterator {
  _korClient_sockAddrStorage_list_t list;
  int curAddrIndex;
} _korClient_sockAddrStorage_iterator_t;

/* Socket options and descriptors. Failures are logged and stored (OS_ERROR, or
 * COMMUNICATION_ERROR for connections). */
/* Makes the process ignore SIGPIPE, so a write to a closed socket fails instead of ending the
 * process; FAIL only when the system refuses (nothing logged). */
korClient_returnCode_t _korClient_noSigPipe(void);
korClient_returnCode_t _korClient_setNoSigPipe(void); /* nothing to do per socket here: OK */
korClient_returnCode_t _korClient_setNoDelay(int fd);
korClient_returnCode_t _korClient_setNoSweep(int fd); /* not supported here: always fails */
korClient_returnCode_t _korClient_setSendBufSize(int fd, int bufSize);
korClient_returnCode_t _korClient_setRcvBufSize(int fd, int bufSize);
korClient_returnCode_t _korClient_setNonBlocking(int fd, korClient_uint64_t enable);
/* After a connect completes: 0, the pending error number (stored), or -1. */
int _korClient_getAndStoreSocketErrorInfo(int fd);
korClient_returnCode_t _korClient_listenSocket(int fd);
korClient_returnCode_t _korClient_closeSocket(int *fd_p);
/* A non-blocking stream socket, bound when a bind address is given (its family not 0) or
 * alwaysBind is set; an IPv6 bind address gives a dual-stack socket. The descriptor or -1. */
int _korClient_createSocket(_korClient_transportProtocol_t transProto, int family,
                            const _korClient_sockAddr_t *bindAddr_p, korClient_bool_t alwaysBind);
/* OK, KORCLIENT_IN_PROGRESS, KORCLIENT_NOT_READY (EAGAIN, EBUSY) or FAIL. */
korClient_returnCode_t _korClient_connectSocket(int fd, const _korClient_sockAddr_t *addrToConnect_p);
/* On OK remoteAddr_p->host_p (== hostname_p) is "client - <peer address>", freed by the caller. */
korClient_returnCode_t _korClient_acceptSocket(int listenFd, int *newFd_p, _korClient_sockAddr_t *remoteAddr_p);
/* One write, retried while interrupted; the bytes written are taken off *bytesToWrite_p. */
korClient_returnCode_t _korClient_write(int fd, const void *buf_p, korClient_uint32_t *bytesToWrite_p,
                                        korClient_log_level_t logLevel);
const char *_korClient_getTCPtransportName(void);

/* Addresses. */
sa_family_t _korClient_sockaddr_family(const _korClient_sockAddr_storage_t *s);
sa_family_t *_korClient_sockaddr_family_p(_korClient_sockAddr_storage_t *s);
in_port_t _korClient_sockaddr_port(const _korClient_sockAddr_storage_t *s); /* network order */
in_port_t *_korClient_sockaddr_port_p(_korClient_sockAddr_storage_t *s);
socklen_t _korClient_sockaddr_size(const _korClient_sockAddr_storage_t *s);
/* 0.0.0.0 for AF_INET, :: (and family AF_INET6) for any other family. */
void _korClient_sockaddr_setany(_korClient_sockAddr_storage_t *s);
void _korClient_sockaddr_setINetAddr(_korClient_sockAddr_t *sockAddr_p, const _korClient_sockAddr_storage_t *s);
int _korClient_sockaddr_getnameinfo(const _korClient_sockAddr_storage_t *s, socklen_t addrLen, char *host,
                                    socklen_t hostLen, char *serv, socklen_t servLen, int flags);
/* Gives port (host order in, network order stored) to every entry without a port of its own,
 * up to the first entry without host text. */
void _korClient_updateSockAddr(_korClient_sockAddr_t *connectAddr_a, int port);
int _korClient_digit_to_int(char c);
int _korClient_hex_to_int(char c);
/* The bytes written (4 or 16), or 0 (or the conversion's negative answer). */
int _korClient_pton(int family, const char *ip_p, void *dest_p, size_t destLen);
/* Cuts a copy of an entry's host field down to what the resolver takes, in place; a bracketed
 * literal loses its brackets and sets *numeric_ipv6. */
char *_korClient_isolateHostForLookup(char *copy_p, korClient_bool_t *numeric_ipv6);
/* The "%" that starts an entry's proxy part (the first "%" outside an IPv6 literal), or NULL. */
char *_korClient_getProxyHostSeparator(const char *s);
/* The entry's text with the user information of its proxy masked, for log and error texts. */
const char *_korClient_maskHostEntry(const char *entry_p, char *buf_p, size_t bufSize);

#ifdef __cplusplus
/* A host entry with its user information masked, ready to quote in a text. */
struct _korClient_maskedHostEntry {
  /* stored error texts keep 255 characters, log lines a little more */
  char text[512];
  explicit _korClient_maskedHostEntry(const char *entry_p) { _korClient_maskHostEntry(entry_p, text, sizeof(text)); }
};
#endif
/* Resolves the host part of host_p into *theAddr_p (stream sockets, IPv4 and IPv6 in resolver
 * order); no address is a failure. */
korClient_returnCode_t _korClient_getAddrInfo(const char *host_p, _korClient_sockAddrStorage_list_t *theAddr_p);
korClient_returnCode_t _korClient_sockAddrList_from_ai(_korClient_sockAddrStorage_list_t *list_p,
                                                       const struct addrinfo *info_p);
char *_korClient_sockAddrStorage_getIpAddrAsString(const _korClient_sockAddr_storage_t *s, char *dest_p,
                                                   size_t destLen);
/* "hostname '%s' IP %s:%s" and the like; *numAdded_p receives the characters written. */
korClient_returnCode_t _korClient_getSockAddrAsString(const _korClient_sockAddr_t *theAddr_p, char *buf_p,
                                                      size_t bufSize, int *numAdded_p);
korClient_returnCode_t _korClient_getSockNameAsIpPortString(int fd, const _korClient_sockAddr_t *theAddr_p, char *buf_p,
                                                            size_t bufSize);

/* Host-list entries. Parses host_p (the caller has pointed sockAddr_p->host_p at it); with
 * validate and no proxy, resolves the host. Failures store PARAM_OUT_OF_RANGE (or the
 * resolver's text) with the entry's proxy user information masked. */
korClient_returnCode_t _korClient_initInetSocketStruct(const char *host_p, _korClient_sockAddr_t *sockAddr_p,
                                                       korClient_bool_t validate);
/* Parses theAddr_p->host_p for a session (resolving unless "SESSION_VALIDATE_HOST" is NONE),
 * then applies the session's compression and its port rules: the entry's port, else
 * "SESSION_PORT", else the default of the entry's kind. The port chosen becomes the session's
 * port in use. */
korClient_returnCode_t _korClient_session_initInetSocketStruct(struct _korClient_session *session_p,
                                                               _korClient_sockAddr_t *theAddr_p);

/* Five base-85 characters per 32-bit word, most significant first, while they fit outputSize;
 * no terminator. */
korClient_returnCode_t _korclient_b85Encode(const korClient_uint32_t *input, size_t inputSize, char *output,
                                            size_t outputSize);

} /* extern "C" */

/* The failure and handle helpers stand on the declarations above. */
#include "_korClientFailure.h"

#endif /* _KORCLIENT_OS_H */
