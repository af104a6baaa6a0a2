/*
 * korClientGenReleaseVersion.cpp: the library's version record. The Java binding replaces
 * the texts with its own.
 */
#include <stdio.h>
#include <string.h>

#include "_korClientOS.h"

namespace {

// Keeps three version texts in fixed buffers and hands out one shared record that points to them.
// The texts are built at initialization or on the first request, and a caller can replace them
// later. versionMutex_s is held while they are filled or replaced. Since the record is shared, a
// pointer obtained earlier shows the replaced texts too.
constexpr size_t VERSION_TEXT_SIZE = 256;

// Static storage starts as zeros, so an empty first character marks texts that have not been built
// yet.
char _korClient_version_string[VERSION_TEXT_SIZE];
char _korClient_version_dateTime_string[VERSION_TEXT_SIZE];
char _korClient_version_variant_string[VERSION_TEXT_SIZE];

korClient_version_info_t _korClient_version_info = {_korClient_version_string, _korClient_version_dateTime_string,
                                                    _korClient_version_variant_string};

/* Guards the three texts while they are filled or replaced. */
pthread_mutex_t versionMutex_s = PTHREAD_MUTEX_INITIALIZER;

// Cuts a longer text at 255 characters and always terminates it.
void copyText(char *dst_p, const char *src_p)
{
  snprintf(dst_p, VERSION_TEXT_SIZE, "%s", src_p);
}

// The caller must hold versionMutex_s.
void fillTexts(void)
{
  // The two text slots follow their numbers without a separator, so a suffix put there would join
  // the number before it.
  snprintf(_korClient_version_string, VERSION_TEXT_SIZE, "%d.%d%s.%d%s.%d", 7, 33, "", 2, "", 3);
  // The compiler sets date and time when it compiles this source, so they tell nothing about later
  // builds of other sources.
  snprintf(_korClient_version_dateTime_string, VERSION_TEXT_SIZE, "%s %s", __DATE__, __TIME__);
  snprintf(_korClient_version_variant_string, VERSION_TEXT_SIZE, "%s - %s", "Linux26-i386_opt",
           _KORCLIENT_VERSION_KIND_LABEL);
}

} // namespace

extern "C" {

// Writes the built-in texts unconditionally, so calling it after _korClient_version_set discards
// the replacement.
korClient_returnCode_t _korClient_version_initialize(void)
{
  pthread_mutex_lock(&versionMutex_s);
  fillTexts();
  pthread_mutex_unlock(&versionMutex_s);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "korClient version '%s', variant '%s', date/time '%s'",
                     _korClient_version_string, _korClient_version_variant_string, _korClient_version_dateTime_string);
  return KORCLIENT_OK;
}

// Returns the library's own record, not a copy, so the caller must not free it. The texts are
// built here if initialization has not run.
korClient_returnCode_t korClient_version_get(korClient_version_info_pt *version_p)
{
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "korClient_version_get called");
  if (version_p == nullptr) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                                                "Null version info pointer in korClient_version_get");
    return KORCLIENT_FAIL;
  }
  pthread_mutex_lock(&versionMutex_s);
  if (_korClient_version_string[0] == '\0') {
    fillTexts();
  }
  pthread_mutex_unlock(&versionMutex_s);
  *version_p = &_korClient_version_info;
  return KORCLIENT_OK;
}

// Replaces all three texts or none: every pointer is checked before a buffer is touched. The texts
// are copied, so the caller keeps ownership of its own.
korClient_returnCode_t _korClient_version_set(korClient_version_info_pt version_p)
{
  if (version_p == nullptr) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                                                "Null version info pointer in _korClient_version_set");
    return KORCLIENT_FAIL;
  }
  if (version_p->version_p == nullptr || version_p->dateTime_p == nullptr || version_p->variant_p == nullptr) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                                                "Null string pointer inside version info in _korClient_version_set");
    return KORCLIENT_FAIL;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "_korClient_version_set called");
  pthread_mutex_lock(&versionMutex_s);
  /* Copy through temporaries: the caller may pass the library's own record. */
  char version[VERSION_TEXT_SIZE];
  char dateTime[VERSION_TEXT_SIZE];
  char variant[VERSION_TEXT_SIZE];
  copyText(version, version_p->version_p);
  copyText(dateTime, version_p->dateTime_p);
  copyText(variant, version_p->variant_p);
  memcpy(_korClient_version_string, version, VERSION_TEXT_SIZE);
  memcpy(_korClient_version_dateTime_string, dateTime, VERSION_TEXT_SIZE);
  memcpy(_korClient_version_variant_string, variant, VERSION_TEXT_SIZE);
  pthread_mutex_unlock(&versionMutex_s);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "korClient new info: version '%s', variant '%s', date/time '%s'",
                     _korClient_version_string, _korClient_version_variant_string, _korClient_version_dateTime_string);
  return KORCLIENT_OK;
}

} /* extern "C" */
