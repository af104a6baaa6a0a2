/*
 * korclient_example: the smallest useful program against the library.
 *
 * It starts the library with a log callback, prints the library's version information,
 * makes one deliberately bad call and prints the last-error information that the failure
 * left for this thread, builds a message (header fields, user properties, a trace context and
 * a map payload), prints its dump, copies it, and cleans up. It exits 0 when all of that
 * behaved as expected.
 */
#include <stdio.h>
#include <string.h>

#include <korclient/korClient.h>
#include <korclient/korClientMsg.h>

/* Every log line of the library arrives here once a callback is set. */
static void logCallback(korClient_log_callbackInfo_pt logInfo_p, void *user_p)
{
  int *lines_p = (int *)user_p;
  ++*lines_p;
  fprintf(stderr, "log %-9s %s\n", korClient_log_levelToString(logInfo_p->level), logInfo_p->msg_p);
}

/* Builds a message with header fields, user properties, a trace context and a map payload,
 * prints its dump, copies it and frees both. Returns 0 when every step succeeded. */
static int messageExample(void)
{
  static const korClient_uint8_t traceId[16] = {0x4b, 0xf9, 0x2f, 0x35, 0x77, 0xb3, 0x4d, 0xa6,
                                                0xa3, 0xce, 0x92, 0x9d, 0x0e, 0x0e, 0x47, 0x36};
  static const korClient_uint8_t spanId[8] = {0x00, 0xf0, 0x67, 0xaa, 0x0b, 0xa9, 0x02, 0xb7};
  korClient_opaqueMsg_pt msg_p = NULL;
  korClient_opaqueMsg_pt copy_p = NULL;
  korClient_opaqueContainer_pt props_p = NULL;
  korClient_opaqueContainer_pt payload_p = NULL;
  korClient_destination_t topic;
  korClient_destination_t replyTo;
  const char *copiedId_p = NULL;
  char text[4096];
  int failed = 0;

  if (korClient_msg_alloc(&msg_p) != KORCLIENT_OK) return 1;
  topic.destType = KORCLIENT_TOPIC_DESTINATION;
  topic.dest = "example/orders/new";
  replyTo.destType = KORCLIENT_QUEUE_DESTINATION;
  replyTo.dest = "example.replies";
  failed |= korClient_msg_setDestination(msg_p, &topic, sizeof(topic)) != KORCLIENT_OK;
  /* header fields */
  failed |= korClient_msg_setApplicationMessageId(msg_p, "order-4711") != KORCLIENT_OK;
  failed |= korClient_msg_setCorrelationId(msg_p, "req-17") != KORCLIENT_OK;
  failed |= korClient_msg_setApplicationMsgType(msg_p, "NewOrder") != KORCLIENT_OK;
  failed |= korClient_msg_setSenderTimestamp(msg_p, 1700000000123LL) != KORCLIENT_OK;
  failed |= korClient_msg_setReplyTo(msg_p, &replyTo, sizeof(replyTo)) != KORCLIENT_OK;
  /* user properties */
  failed |= korClient_msg_createUserPropertyMap(msg_p, &props_p, 128) != KORCLIENT_OK;
  failed |= korClient_container_addString(props_p, "emea", "region") != KORCLIENT_OK;
  failed |= korClient_container_addInt32(props_p, 3, "priorityClass") != KORCLIENT_OK;
  failed |= korClient_container_closeMapStream(&props_p) != KORCLIENT_OK;
  /* the trace context where the message was made, and baggage */
  failed |= korClient_msg_tracing_setTraceIdByte(msg_p, CREATION_CONTEXT, traceId, sizeof(traceId)) != KORCLIENT_OK;
  failed |= korClient_msg_tracing_setSpanIdByte(msg_p, CREATION_CONTEXT, spanId, sizeof(spanId)) != KORCLIENT_OK;
  failed |= korClient_msg_tracing_setSampled(msg_p, CREATION_CONTEXT, 1) != KORCLIENT_OK;
  failed |= korClient_msg_tracing_setBaggage(msg_p, "tenant=acme") != KORCLIENT_OK;
  /* a map payload */
  failed |= korClient_msg_createBinaryAttachmentMap(msg_p, &payload_p, 256) != KORCLIENT_OK;
  failed |= korClient_container_addString(payload_p, "WIDGET-9", "sku") != KORCLIENT_OK;
  failed |= korClient_container_addUint32(payload_p, 12, "quantity") != KORCLIENT_OK;
  failed |= korClient_container_addDouble(payload_p, 19.5, "unitPrice") != KORCLIENT_OK;
  failed |= korClient_container_closeMapStream(&payload_p) != KORCLIENT_OK;

  if (korClient_msg_dump(msg_p, text, sizeof(text)) == KORCLIENT_OK) {
    printf("message:\n%s", text);
  } else {
    failed = 1;
  }

  /* a copy shares the message's bytes until either of them changes */
  if (korClient_msg_dup(msg_p, &copy_p) == KORCLIENT_OK) {
    failed |= korClient_msg_setApplicationMessageId(copy_p, "order-4712") != KORCLIENT_OK;
    failed |= korClient_msg_getApplicationMessageId(msg_p, &copiedId_p) != KORCLIENT_OK;
    failed |= copiedId_p == NULL || strcmp(copiedId_p, "order-4711") != 0;
    printf("copy:      application message id of the original stays %s\n", copiedId_p != NULL ? copiedId_p : "(none)");
    failed |= korClient_msg_free(&copy_p) != KORCLIENT_OK;
  } else {
    failed = 1;
  }
  failed |= korClient_msg_free(&msg_p) != KORCLIENT_OK;
  return failed;
}

int main(void)
{
  int logLines = 0;
  korClient_version_info_pt version_p = NULL;
  korClient_errorInfo_pt error_p;
  korClient_returnCode_t rc;
  korClient_subCode_t badCallSubCode;
  int msgFailed;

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

  msgFailed = messageExample();

  if (korClient_cleanup() != KORCLIENT_OK) {
    fprintf(stderr, "korClient_cleanup failed\n");
    return 1;
  }
  printf("log lines: %d\n", logLines);

  /* The bad call must have failed and said why, and its warning must have been logged. */
  /* ... and the message must have been built, dumped and copied. */
  if (rc != KORCLIENT_FAIL || badCallSubCode != KORCLIENT_SUBCODE_PARAM_NULL_PTR || logLines == 0) return 1;
  return msgFailed ? 1 : 0;
}
