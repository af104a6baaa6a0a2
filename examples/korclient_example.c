/*
 * korclient_example: the smallest useful program against the library.
 *
 * It starts the library with a log callback, prints the library's version information,
 * makes one deliberately bad call and prints the last-error information that the failure
 * left for this thread, and cleans up. It exits 0 when all of that behaved as expected.
 */
#include <stdio.h>

#include <korclient/korClient.h>

/* Every log line of the library arrives here once a callback is set. */
static void logCallback(korClient_log_callbackInfo_pt logInfo_p, void *user_p) {
  int *lines_p = (int *)user_p;
  ++*lines_p;
  fprintf(stderr, "log %-9s %s\n", korClient_log_levelToString(logInfo_p->level), logInfo_p->msg_p);
}

int main(void) {
  int logLines = 0;
  korClient_version_info_pt version_p = NULL;
  korClient_errorInfo_pt error_p;
  korClient_returnCode_t rc;
  korClient_subCode_t badCallSubCode;

  /* The callback may be set before start-up; it then receives the start-up lines too. */
  if (korClient_log_setCallback(logCallback, &logLines) != KORCLIENT_OK) {
    fprintf(stderr, "korClient_log_setCallback failed\n");
    return 1;
  }
  /* Lines at NOTICE and more severe reach the callback. */
  if (korClient_initialize(KORCLIENT_LOG_NOTICE, NULL) != KORCLIENT_OK) {
    fprintf(stderr, "korClient_initialize failed\n");
    return 1;
  }

  if (korClient_version_get(&version_p) != KORCLIENT_OK || version_p == NULL) {
    error_p = korClient_getLastErrorInfo();
    fprintf(stderr, "korClient_version_get failed: %s\n", error_p->errorStr);
    korClient_cleanup();
    return 1;
  }
  printf("version:   %s\n", version_p->version_p);
  printf("built:     %s\n", version_p->dateTime_p);
  printf("variant:   %s\n", version_p->variant_p);

  /* A deliberately bad call: no place to put the version record. */
  rc = korClient_version_get(NULL);
  error_p = korClient_getLastErrorInfo();
  printf("bad call:  %s, sub-code %s, text \"%s\"\n", korClient_returnCodeToString(rc),
         korClient_subCodeToString(error_p->subCode), error_p->errorStr);
  badCallSubCode = error_p->subCode; /* the record belongs to the library; keep what we need */

  if (korClient_cleanup() != KORCLIENT_OK) {
    fprintf(stderr, "korClient_cleanup failed\n");
    return 1;
  }
  printf("log lines: %d\n", logLines);

  /* The bad call must have failed and said why, and its warning must have been logged. */
  return (rc == KORCLIENT_FAIL && badCallSubCode == KORCLIENT_SUBCODE_PARAM_NULL_PTR && logLines > 0) ? 0 : 1;
}
