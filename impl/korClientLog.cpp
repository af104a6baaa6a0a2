/*
 * korClientLog.cpp: the log: two filter levels, the line format and the sink (application
 * callback, log file or standard error).
 *
 * The application's callback runs without any lock of the library held, so that it may call
 * the library: a thread that holds a library lock keeps its lines back until it has released
 * it (_korClientLog.h), and the log mutex, which serialises the file, standard error and the
 * sink settings, is released while the callback runs. Callbacks of different threads may
 * therefore run at the same time; setting or unsetting the callback waits for the calls of
 * the old one that are under way on other threads, so that the old one is never called after
 * the change has returned.
 */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "_korClientLog.h"
#include "_korClientOS.h"

extern "C" {
korClient_log_level_t _korClient_log_sdkFilterLevel_g = KORCLIENT_LOG_EMERGENCY;
korClient_log_level_t _korClient_log_appFilterLevel_g = KORCLIENT_LOG_EMERGENCY;
}

namespace {

typedef struct _logcallbackInfo {
  korClient_log_callbackFunc_t log_callback_ps;
  void *log_user_ps;
} _logcallbackInfo_t;

constexpr size_t LOG_LINE_SIZE = 2048;
constexpr int LOG_PREFIX_COLUMNS = 36;
constexpr size_t LOG_TIME_SIZE = 80;

_korClient_mutex_t _korClient_log_mutex_g;
threadSafeSingleCallerInfo_t log_mutex_init_info;
std::atomic<bool> _korClient_log_initCalled{false};
_logcallbackInfo_t logCbInfo_s; /* log_callback_ps NULL: no callback set */
FILE *_korClient_log_outputFile_p = nullptr;

/*
 * Calls of the callback under way, counted by the generation of the callback setting they
 * started under (even and odd generations apart). A change of the setting starts a new
 * generation and waits, with the log mutex released, until the calls of the old one have
 * returned; changes are made one at a time, so the old generation's count holds only calls
 * of that setting and of older ones. All of it is guarded by the log mutex; the condition is
 * a plain one because the library's wrappers log, which the log cannot do under its mutex.
 */
uint64_t callbackGeneration_s = 0;
uint32_t callbacksInFlight_s[2] = {0, 0};
bool settingChangeUnderWay_s = false;
uint32_t settingWaiters_s = 0;
pthread_cond_t settingCond_s;

/* Set while this thread runs the application's callback: a line it logs then (itself or
 * through the library) is dropped, as handing it to the callback again could recurse without
 * end; callGeneration_t is the generation of that call. */
thread_local bool inLogSink_s = false;
thread_local uint64_t callGeneration_t = 0;

/* Lines this thread keeps back while it holds a library lock (_korClientLog.h). */
struct HeldLine {
  _korClient_listLink_t link;
  korClient_log_category_t category;
  korClient_log_level_t level;
  char text[1]; /* NUL-terminated, as long as the line */
};
__attribute__((tls_model("initial-exec"))) thread_local uint32_t holdDepth_t = 0;
__attribute__((tls_model("initial-exec"))) thread_local _korClient_list_t heldLines_t = {};
/* The log was ended while this thread kept lines: the file is closed once they are out. */
thread_local bool closeFileAfterHeld_t = false;

const char *const levelNames_s[] = {"EMERGENCY", "ALERT", "CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG"};

korClient_returnCode_t initLogMutex(void)
{
  korClient_returnCode_t rc = _korClient_mutexInit(&_korClient_log_mutex_g);
  if (rc == KORCLIENT_OK && pthread_cond_init(&settingCond_s, nullptr) != 0) {
    rc = KORCLIENT_FAIL;
  }
  return rc;
}

korClient_returnCode_t createLogMutexOnce(void)
{
  return _korClient_singleCall(&log_mutex_init_info, initLogMutex);
}

void setFilter(korClient_log_level_t *filter_p, korClient_log_level_t level)
{
  __atomic_store_n(filter_p, level, __ATOMIC_RELAXED);
}

/* Writes "<base name>:<line>" padded to 36 columns, the thread id and a blank; returns the
 * length of the prefix. */
size_t formatPrefix(char *buf_p, size_t size, const char *filename_p, int lineNum)
{
  const char *base_p = filename_p != nullptr ? filename_p : "";
  const char *slash_p = strrchr(base_p, '/');
  if (slash_p != nullptr) {
    base_p = slash_p + 1;
  }
  int n = snprintf(buf_p, size, "%.30s:", base_p);
  if (n < 0) {
    n = 0;
  }
  int m = snprintf(buf_p + n, size - (size_t)n, "%-*d (%08llx) ", LOG_PREFIX_COLUMNS - n, lineNum,
                   _korClient_threadIdForLog());
  if (m < 0) {
    m = 0;
  }
  size_t len = (size_t)n + (size_t)m;
  return len < size ? len : size - 1;
}

size_t formatLine(char *buf_p, const char *filename_p, int lineNum, const char *format_p, va_list ap)
{
  size_t prefixLen = formatPrefix(buf_p, LOG_LINE_SIZE, filename_p, lineNum);
  if (format_p != nullptr) {
    vsnprintf(buf_p + prefixLen, LOG_LINE_SIZE - prefixLen, format_p, ap);
  } else {
    buf_p[prefixLen] = '\0';
  }
  buf_p[LOG_LINE_SIZE - 1] = '\0';
  return prefixLen;
}

/* Writes a line to the log file, or to standard error; the caller holds the log mutex. */
void writeLineLocked(korClient_log_category_t category, korClient_log_level_t level, const char *line_p)
{
  char timeStr[LOG_TIME_SIZE];
  _korClient_getDateTime(timeStr, sizeof(timeStr));
  const char *catName_p = korClient_log_categoryToString(category);
  const char *levelName_p = korClient_log_levelToString(level);
  if (_korClient_log_outputFile_p != nullptr) {
    FILE *file_p = _korClient_log_outputFile_p;
    if (fprintf(file_p, "%s %s %s %s\n", catName_p, levelName_p, timeStr, line_p) >= 0 && fflush(file_p) == 0) {
      return;
    }
    /* The file is unusable: forget it first, so the report of its close (which drops and
     * retakes the log mutex) and every later line go to standard error. */
    _korClient_log_outputFile_p = nullptr;
    _korClient_closeFile(file_p, true);
  }
  fprintf(stderr, "%s %s %s %s\n", catName_p, levelName_p, timeStr, line_p);
}

/* Hands one line to the callback (without the log mutex) or writes it. */
void emitLine(korClient_log_category_t category, korClient_log_level_t level, const char *line_p)
{
  _KORCLIENT_MUTEX_LOCK(&_korClient_log_mutex_g);
  _logcallbackInfo_t cb = logCbInfo_s;
  if (cb.log_callback_ps == nullptr) {
    writeLineLocked(category, level, line_p);
    _KORCLIENT_MUTEX_UNLOCK(&_korClient_log_mutex_g);
    return;
  }
  uint64_t generation = callbackGeneration_s;
  callbacksInFlight_s[generation & 1]++;
  _KORCLIENT_MUTEX_UNLOCK(&_korClient_log_mutex_g);

  korClient_log_callbackInfo_t info;
  info.category = category;
  info.level = level;
  info.msg_p = line_p;
  inLogSink_s = true;
  callGeneration_t = generation;
  cb.log_callback_ps(&info, cb.log_user_ps);
  inLogSink_s = false;

  _KORCLIENT_MUTEX_LOCK(&_korClient_log_mutex_g);
  if (--callbacksInFlight_s[generation & 1] == 0 && settingWaiters_s > 0) {
    pthread_cond_broadcast(&settingCond_s);
  }
  _KORCLIENT_MUTEX_UNLOCK(&_korClient_log_mutex_g);
}

void keepLine(korClient_log_category_t category, korClient_log_level_t level, const char *line_p)
{
  size_t len = strlen(line_p);
  HeldLine *h_p = (HeldLine *)malloc(sizeof(HeldLine) + len);
  if (h_p == nullptr) {
    return; /* without memory the line is lost, never the caller's lock order */
  }
  h_p->link = {};
  h_p->category = category;
  h_p->level = level;
  memcpy(h_p->text, line_p, len + 1);
  _korClient_list_pushTail(&heldLines_t, &h_p->link);
}

/* Emits the lines this thread kept, in order. They were taken while the log was running, so
 * they go out even when it has ended since. */
void emitHeldLines(void)
{
  /* a line the sink logs in turn joins the tail and goes out in this loop too */
  while (HeldLine *h_p = _KORCLIENT_LIST_ENTRY(_korClient_list_popHead(&heldLines_t), HeldLine, link)) {
    if (!inLogSink_s) {
      emitLine(h_p->category, h_p->level, h_p->text);
    }
    free(h_p);
  }
  if (closeFileAfterHeld_t) {
    closeFileAfterHeld_t = false;
    if (!_korClient_log_initCalled.load(std::memory_order_acquire)) {
      korClient_log_setFile(nullptr);
    }
  }
}

/* Changes the callback setting once no other change is under way, then waits until the calls
 * of the old setting on other threads have returned. */
void changeCallbackSetting(korClient_log_callbackFunc_t callback_p, void *user_p)
{
  _KORCLIENT_MUTEX_LOCK(&_korClient_log_mutex_g);
  /* A callback that changes the setting does not wait for another change, which may itself
   * be waiting for this callback to return. */
  bool serialised = !inLogSink_s;
  settingWaiters_s++;
  while (serialised && settingChangeUnderWay_s) {
    pthread_cond_wait(&settingCond_s, &_korClient_log_mutex_g.osMutex);
  }
  if (serialised) {
    settingChangeUnderWay_s = true;
  }
  logCbInfo_s.log_callback_ps = callback_p;
  logCbInfo_s.log_user_ps = callback_p != nullptr ? user_p : nullptr;
  uint64_t old = callbackGeneration_s++;
  /* A call of the old setting on this very thread (the callback changes the setting) cannot
   * be waited for: it is the caller. */
  uint32_t own = inLogSink_s && (callGeneration_t & 1) == (old & 1) ? 1 : 0;
  while (callbacksInFlight_s[old & 1] > own) {
    pthread_cond_wait(&settingCond_s, &_korClient_log_mutex_g.osMutex);
  }
  if (serialised) {
    settingChangeUnderWay_s = false;
  }
  settingWaiters_s--;
  if (settingWaiters_s > 0) {
    pthread_cond_broadcast(&settingCond_s);
  }
  _KORCLIENT_MUTEX_UNLOCK(&_korClient_log_mutex_g);
}

} // namespace

extern "C" {

const char *korClient_log_levelToString(korClient_log_level_t level)
{
  if ((int)level < 0 || (int)level > (int)KORCLIENT_LOG_DEBUG) {
    return "UNKNOWN";
  }
  return levelNames_s[level];
}

const char *korClient_log_categoryToString(korClient_log_category_t category)
{
  switch (category) {
    case KORCLIENT_LOG_CATEGORY_ALL:
      return "ALL";
    case KORCLIENT_LOG_CATEGORY_SDK:
      return "SDK";
    case KORCLIENT_LOG_CATEGORY_APP:
      return "APP";
    default:
      return "UNKNOWN";
  }
}

void _korClient_log_output_str(korClient_log_category_t category, korClient_log_level_t level, const char *line_p)
{
  if (!_korClient_log_initCalled.load(std::memory_order_acquire) || inLogSink_s) {
    return;
  }
  if (holdDepth_t > 0) {
    keepLine(category, level, line_p);
    return;
  }
  emitLine(category, level, line_p);
}

void _korClient_log_holdLines(void)
{
  holdDepth_t++;
}

void _korClient_log_releaseLines(void)
{
  if (holdDepth_t > 0 && --holdDepth_t == 0 && (!_korClient_list_isEmpty(&heldLines_t) || closeFileAfterHeld_t)) {
    emitHeldLines();
  }
}

void _korClient_log_output_detail_va_list(korClient_log_category_t category, korClient_log_level_t level,
                                          const char *filename_p, int lineNum, const char *format_p, va_list ap)
{
  char line[LOG_LINE_SIZE];
  formatLine(line, filename_p, lineNum, format_p, ap);
  _korClient_log_output_str(category, level, line);
}

void _korClient_log_output_detail(korClient_log_category_t category, korClient_log_level_t level,
                                  const char *filename_p, int lineNum, const char *format_p, ...)
{
  va_list ap;
  va_start(ap, format_p);
  _korClient_log_output_detail_va_list(category, level, filename_p, lineNum, format_p, ap);
  va_end(ap);
}

void _korClient_log_output_va_list(korClient_log_category_t category, korClient_log_level_t level, const char *format_p,
                                   va_list ap)
{
  char line[LOG_LINE_SIZE];
  int n = snprintf(line, sizeof(line), "(%08llx) ", _korClient_threadIdForLog());
  if (n < 0) {
    n = 0;
  }
  if (format_p != nullptr) {
    vsnprintf(line + n, sizeof(line) - (size_t)n, format_p, ap);
  }
  line[sizeof(line) - 1] = '\0';
  _korClient_log_output_str(category, level, line);
}

void _korClient_log_output(korClient_log_category_t category, korClient_log_level_t level, const char *format_p, ...)
{
  va_list ap;
  va_start(ap, format_p);
  _korClient_log_output_va_list(category, level, format_p, ap);
  va_end(ap);
}

void _korClient_logAndStoreSubCodeAndErrorString_impl(korClient_subCode_t subCode, korClient_log_level_t level,
                                                      const char *filename_p, int lineNum, const char *format_p, ...)
{
  char line[LOG_LINE_SIZE];
  va_list ap;
  va_start(ap, format_p);
  size_t prefixLen = formatLine(line, filename_p, lineNum, format_p, ap);
  va_end(ap);
  if (_KORCLIENT_LOG_IS_ON(KORCLIENT_LOG_CATEGORY_SDK, level)) {
    _korClient_log_output_str(KORCLIENT_LOG_CATEGORY_SDK, level, line);
  }
  _korClient_error_storeSubCodeAndErrorString(subCode, line + prefixLen);
}

void _korClient_log_hex(korClient_log_level_t level, const char *description_p, const void *buffer_p, size_t len)
{
  if (!_KORCLIENT_LOG_IS_ON(KORCLIENT_LOG_CATEGORY_SDK, level) || buffer_p == nullptr) {
    return;
  }
  const char *desc_p = description_p != nullptr ? description_p : "";
  const signed char *b_p = (const signed char *)buffer_p;
  size_t off = 0;
  for (; off + 8 <= len; off += 8) {
    _korClient_log_output_detail(KORCLIENT_LOG_CATEGORY_SDK, level, __FILE__, __LINE__,
                                 "*** %s[%d]: %x %x %x %x %x %x %x %x  ***", desc_p, (int)off, (int)b_p[off],
                                 (int)b_p[off + 1], (int)b_p[off + 2], (int)b_p[off + 3], (int)b_p[off + 4],
                                 (int)b_p[off + 5], (int)b_p[off + 6], (int)b_p[off + 7]);
  }
  size_t rest = len - off;
  if (rest == 0) {
    return;
  }
  /* The remaining 1 to 7 bytes, padded so that the closing stars line up. */
  char text[128];
  size_t n = 0;
  for (size_t i = 0; i < rest; i++) {
    n += (size_t)snprintf(text + n, sizeof(text) - n, i == 0 ? "%x" : " %x", (int)b_p[off + i]);
  }
  /* Each missing byte takes three columns: 23 blanks after one byte, 5 after seven. */
  char pad[32];
  size_t padLen = 26 - 3 * rest;
  memset(pad, ' ', padLen);
  pad[padLen] = '\0';
  _korClient_log_output_detail(KORCLIENT_LOG_CATEGORY_SDK, level, __FILE__, __LINE__, "*** %s[%d]: %s%s***", desc_p,
                               (int)off, text, pad);
}

void _korClient_log_stackCallback(korClient_log_level_t level, void *stack_p, const char *intro_p)
{
  (void)stack_p;
  _KORCLIENT_LOG_SDK(level, "%s: Stack trace not available", intro_p != nullptr ? intro_p : "");
}

korClient_returnCode_t _korClient_log_initialize(korClient_log_level_t initialLogLevel)
{
  setFilter(&_korClient_log_sdkFilterLevel_g, KORCLIENT_LOG_NOTICE);
  setFilter(&_korClient_log_appFilterLevel_g, KORCLIENT_LOG_NOTICE);
  korClient_returnCode_t rc = createLogMutexOnce();
  if ((int)initialLogLevel > (int)KORCLIENT_LOG_DEBUG || (int)initialLogLevel < 0) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_WARNING, "Invalid initial log level of %d specified", (int)initialLogLevel);
    return KORCLIENT_FAIL;
  }
  setFilter(&_korClient_log_sdkFilterLevel_g, initialLogLevel);
  setFilter(&_korClient_log_appFilterLevel_g, initialLogLevel);
  if (rc == KORCLIENT_OK) {
    _korClient_log_initCalled.store(true, std::memory_order_release);
  }
  return rc;
}

korClient_returnCode_t _korClient_log_cleanup(void)
{
  _korClient_log_initCalled.store(false, std::memory_order_release);
  if (!_korClient_list_isEmpty(&heldLines_t)) {
    /* The cleanup's own lines are still kept back behind its locks: they go to the file
     * before it is closed. */
    closeFileAfterHeld_t = true;
    return KORCLIENT_OK;
  }
  korClient_log_setFile(nullptr);
  return KORCLIENT_OK;
}

korClient_returnCode_t korClient_log_setFilterLevel(korClient_log_category_t category, korClient_log_level_t level)
{
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "korClient_log_setFilterLevel called, category = %d, level = %d",
                     (int)category, (int)level);
  if ((int)level > (int)KORCLIENT_LOG_DEBUG || (int)level < 0) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Invalid log level %d in korClient_log_setFilterLevel\n", (int)level);
  }
  switch (category) {
    case KORCLIENT_LOG_CATEGORY_ALL:
      setFilter(&_korClient_log_sdkFilterLevel_g, level);
      setFilter(&_korClient_log_appFilterLevel_g, level);
      break;
    case KORCLIENT_LOG_CATEGORY_SDK:
      setFilter(&_korClient_log_sdkFilterLevel_g, level);
      break;
    case KORCLIENT_LOG_CATEGORY_APP:
      setFilter(&_korClient_log_appFilterLevel_g, level);
      break;
    default:
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                  "Invalid log category %d in korClient_log_setFilterLevel\n", (int)category);
  }
  return KORCLIENT_OK;
}

korClient_returnCode_t korClient_log_setCallback(korClient_log_callbackFunc_t callback_p, void *user_p)
{
  korClient_returnCode_t rc = createLogMutexOnce();
  if (rc != KORCLIENT_OK) {
    return rc;
  }
  changeCallbackSetting(callback_p, user_p);
  return KORCLIENT_OK;
}

korClient_returnCode_t korClient_log_unsetCallback(void)
{
  return korClient_log_setCallback(nullptr, nullptr);
}

korClient_returnCode_t korClient_log_setFile(const char *logFileName_p)
{
  korClient_returnCode_t rc = createLogMutexOnce();
  if (rc != KORCLIENT_OK) {
    return rc;
  }
  _KORCLIENT_MUTEX_GUARD(&_korClient_log_mutex_g);
  if (_korClient_log_outputFile_p != nullptr) {
    FILE *old_p = _korClient_log_outputFile_p;
    _korClient_log_outputFile_p = nullptr;
    _korClient_closeFile(old_p, true);
  }
  if (logFileName_p != nullptr && logFileName_p[0] != '\0') {
    FILE *file_p = nullptr;
    rc = _korClient_openFileForWrite(logFileName_p, &file_p, false, true);
    if (rc == KORCLIENT_OK) {
      _korClient_log_outputFile_p = file_p;
    }
  }
  return rc;
}

} /* extern "C" */

/* Lets the file helpers drop and retake the log mutex around their failure reports. */
extern "C" void _korClient_log_mutexLock(void)
{
  _KORCLIENT_MUTEX_LOCK(&_korClient_log_mutex_g);
}

extern "C" void _korClient_log_mutexUnlock(void)
{
  _KORCLIENT_MUTEX_UNLOCK(&_korClient_log_mutex_g);
}
