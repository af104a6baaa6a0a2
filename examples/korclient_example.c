/*
 * korclient_example: the library's main job in one small program, with no router to install.
 *
 * It starts the library, makes a context with its own event-loop thread, and starts a
 * listening session on a loopback port (the default one). A client session connects to it and
 * logs in, publishes a few messages with header fields, user properties and a map payload,
 * and the listening session's receive callback prints each message as it arrives. Then both
 * sessions print their statistics and everything is cleaned up.
 *
 * Given a host list (for example "tcp://router.example:55555"), the client connects there
 * instead and only publishes. With "--request HOST" it makes two sessions to the router at
 * HOST: a responder that answers every request on its inbox, and a requester that sends it one
 * request, waits for the reply and prints it. The program exits 0 when every step behaved as
 * expected.
 */
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <korclient/korClient.h>
#include <korclient/korClientMsg.h>

#define NUM_MSGS 3

/* What the listening session has received, for the main thread to wait on. */
static struct {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  int received;
} rx = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0};

static void logCallback(korClient_log_callbackInfo_pt logInfo_p, void *user_p)
{
  (void)user_p;
  fprintf(stderr, "log %-9s %s\n", korClient_log_levelToString(logInfo_p->level), logInfo_p->msg_p);
}

/* Runs on the context thread for each message the listening session receives. */
static korClient_rxMsgCallback_returnCode_t listenerRx(korClient_opaqueSession_pt session_p,
                                                       korClient_opaqueMsg_pt msg_p, void *user_p)
{
  char text[4096];
  (void)session_p;
  (void)user_p;
  if (korClient_msg_dump(msg_p, text, sizeof(text)) == KORCLIENT_OK) {
    printf("listener received:\n%s", text);
  }
  pthread_mutex_lock(&rx.mutex);
  rx.received++;
  pthread_cond_broadcast(&rx.cond);
  pthread_mutex_unlock(&rx.mutex);
  return KORCLIENT_CALLBACK_OK; /* the library frees the message */
}

static korClient_rxMsgCallback_returnCode_t clientRx(korClient_opaqueSession_pt session_p, korClient_opaqueMsg_pt msg_p,
                                                     void *user_p)
{
  (void)session_p;
  (void)msg_p;
  (void)user_p;
  return KORCLIENT_CALLBACK_OK;
}

static void eventCallback(korClient_opaqueSession_pt session_p, korClient_session_eventCallbackInfo_pt info_p,
                          void *user_p)
{
  (void)session_p;
  printf("%s event:  %s (%d) %s\n", (const char *)user_p, korClient_session_eventToString(info_p->sessionEvent),
         (int)info_p->responseCode, info_p->info_p != NULL ? info_p->info_p : "");
}

/* Waits until the listener has received n messages, for at most ten seconds. */
static int waitForMessages(int n)
{
  struct timespec until;
  int rc = 0;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 10;
  pthread_mutex_lock(&rx.mutex);
  while (rx.received < n && rc == 0) rc = pthread_cond_timedwait(&rx.cond, &rx.mutex, &until);
  n = rx.received >= n;
  pthread_mutex_unlock(&rx.mutex);
  return n;
}

/* A session to (or listening on) host_p. A listening session comes up with its first peer, so
 * its connect does not wait for one. */
static korClient_opaqueSession_pt createSession(korClient_opaqueContext_pt context_p, const char *host_p,
                                                const char *clientName_p, korClient_session_rxMsgCallbackFunc_t rx_p,
                                                const char *label_p, int connectBlocking)
{
  const char *props[] = {
    KORCLIENT_SESSION_PROP_HOST, host_p, KORCLIENT_SESSION_PROP_CLIENT_NAME, clientName_p, "SESSION_CONNECT_BLOCKING",
    connectBlocking ? "1" : "0", NULL};
  korClient_session_createFuncInfo_t info;
  korClient_opaqueSession_pt session_p = NULL;
  memset(&info, 0, sizeof(info));
  info.rxMsgInfo.callback_p = rx_p;
  info.eventInfo.callback_p = eventCallback;
  info.eventInfo.user_p = (void *)label_p;
  if (korClient_session_create(props, context_p, &session_p, &info, sizeof(info)) != KORCLIENT_OK) {
    fprintf(stderr, "%s: korClient_session_create failed: %s\n", label_p, korClient_getLastErrorInfo()->errorStr);
    return NULL;
  }
  return session_p;
}

/* Builds message number i: header fields, user properties and a map payload. */
static korClient_opaqueMsg_pt buildMessage(int i)
{
  korClient_opaqueMsg_pt msg_p = NULL;
  korClient_opaqueContainer_pt props_p = NULL;
  korClient_opaqueContainer_pt payload_p = NULL;
  korClient_destination_t topic;
  char id[32];
  int failed = 0;

  if (korClient_msg_alloc(&msg_p) != KORCLIENT_OK) return NULL;
  topic.destType = KORCLIENT_TOPIC_DESTINATION;
  topic.dest = "example/orders/new";
  snprintf(id, sizeof(id), "order-%d", 4711 + i);
  failed |= korClient_msg_setDestination(msg_p, &topic, sizeof(topic)) != KORCLIENT_OK;
  /* header fields */
  failed |= korClient_msg_setApplicationMessageId(msg_p, id) != KORCLIENT_OK;
  failed |= korClient_msg_setApplicationMsgType(msg_p, "NewOrder") != KORCLIENT_OK;
  failed |= korClient_msg_setSenderTimestamp(msg_p, 1700000000123LL + i) != KORCLIENT_OK;
  /* user properties */
  failed |= korClient_msg_createUserPropertyMap(msg_p, &props_p, 128) != KORCLIENT_OK;
  failed |= korClient_container_addString(props_p, "emea", "region") != KORCLIENT_OK;
  failed |= korClient_container_closeMapStream(&props_p) != KORCLIENT_OK;
  /* a map payload */
  failed |= korClient_msg_createBinaryAttachmentMap(msg_p, &payload_p, 256) != KORCLIENT_OK;
  failed |= korClient_container_addString(payload_p, "WIDGET-9", "sku") != KORCLIENT_OK;
  failed |= korClient_container_addUint32(payload_p, (korClient_uint32_t)(12 + i), "quantity") != KORCLIENT_OK;
  failed |= korClient_container_addDouble(payload_p, 19.5, "unitPrice") != KORCLIENT_OK;
  failed |= korClient_container_closeMapStream(&payload_p) != KORCLIENT_OK;
  if (failed) korClient_msg_free(&msg_p);
  return msg_p;
}

static void printStats(korClient_opaqueSession_pt session_p, const char *label_p)
{
  korClient_stats_t rxStats[KORCLIENT_STATS_RX_NUM_STATS];
  korClient_stats_t txStats[KORCLIENT_STATS_TX_NUM_STATS];
  int i;
  if (korClient_session_getRxStats(session_p, rxStats, KORCLIENT_STATS_RX_NUM_STATS) != KORCLIENT_OK ||
      korClient_session_getTxStats(session_p, txStats, KORCLIENT_STATS_TX_NUM_STATS) != KORCLIENT_OK) {
    return;
  }
  printf("%s statistics (those not zero):\n", label_p);
  for (i = 0; i < KORCLIENT_STATS_RX_NUM_STATS; i++) {
    if (rxStats[i] != 0) {
      printf("  rx %-32s %llu\n", korClient_rxStatToString((korClient_stats_rx_t)i), (unsigned long long)rxStats[i]);
    }
  }
  for (i = 0; i < KORCLIENT_STATS_TX_NUM_STATS; i++) {
    if (txStats[i] != 0) {
      printf("  tx %-32s %llu\n", korClient_txStatToString((korClient_stats_tx_t)i), (unsigned long long)txStats[i]);
    }
  }
}

/* ---- request and reply against a router (--request HOST) ---- */

#define EXAMPLE_RESPONDER_NAME "korclient-example-responder"

/* The responder answers every request it receives with "reply to " and the request's text. */
static korClient_rxMsgCallback_returnCode_t responderRx(korClient_opaqueSession_pt session_p,
                                                        korClient_opaqueMsg_pt msg_p, void *user_p)
{
  korClient_opaqueMsg_pt reply_p = NULL;
  void *text_p = NULL;
  korClient_uint32_t size = 0;
  char answer[256];
  (void)user_p;
  if (korClient_msg_isReplyMsg(msg_p)) return KORCLIENT_CALLBACK_OK;
  if (korClient_msg_getBinaryAttachmentPtr(msg_p, &text_p, &size) != KORCLIENT_OK) size = 0;
  snprintf(answer, sizeof(answer), "reply to %.*s", (int)size, size > 0 ? (const char *)text_p : "");
  if (korClient_msg_alloc(&reply_p) != KORCLIENT_OK) return KORCLIENT_CALLBACK_OK;
  if (korClient_msg_setBinaryAttachment(reply_p, answer, (korClient_uint32_t)strlen(answer)) == KORCLIENT_OK) {
    /* the reply goes to the request's reply-to, with its correlation id */
    (void)korClient_session_sendReply(session_p, msg_p, reply_p);
  }
  korClient_msg_free(&reply_p);
  return KORCLIENT_CALLBACK_OK;
}

static korClient_rxMsgCallback_returnCode_t requesterRx(korClient_opaqueSession_pt session_p,
                                                        korClient_opaqueMsg_pt msg_p, void *user_p)
{
  (void)session_p;
  (void)msg_p;
  (void)user_p;
  return KORCLIENT_CALLBACK_OK;
}

/* A connected session to host, or NULL. */
static korClient_opaqueSession_pt connectSession(korClient_opaqueContext_pt context_p, const char *host,
                                                 const char *clientName, korClient_session_rxMsgCallbackFunc_t rx_p,
                                                 const char *label)
{
  korClient_opaqueSession_pt session_p = createSession(context_p, host, clientName, rx_p, label, 1);
  if (session_p == NULL) return NULL;
  if (korClient_session_connect(session_p) != KORCLIENT_OK) {
    fprintf(stderr, "%s: korClient_session_connect failed: %s\n", label, korClient_getLastErrorInfo()->errorStr);
    korClient_session_destroy(&session_p);
    return NULL;
  }
  return session_p;
}

/* Two sessions to the router at host: a responder that answers on its inbox, and a requester
 * that sends it one request, waits for the reply and prints it. Returns 0 when the reply came. */
static int requestExample(const char *host)
{
  const char *contextProps[] = {"CONTEXT_CREATE_THREAD", "1", NULL};
  korClient_context_createFuncInfo_t contextInfo;
  korClient_opaqueContext_pt context_p = NULL;
  korClient_opaqueSession_pt responder_p = NULL;
  korClient_opaqueSession_pt requester_p = NULL;
  korClient_opaqueMsg_pt request_p = NULL;
  korClient_opaqueMsg_pt reply_p = NULL;
  korClient_destination_t dest;
  char vrid[128];
  char topic[300];
  const char *question = "what time is it?";
  int failed = 1;

  memset(&contextInfo, 0, sizeof(contextInfo));
  if (korClient_context_create((korClient_propertyArray_pt)contextProps, &context_p, &contextInfo,
                               sizeof(contextInfo)) != KORCLIENT_OK) {
    fprintf(stderr, "korClient_context_create failed: %s\n", korClient_getLastErrorInfo()->errorStr);
    return 1;
  }
  responder_p = connectSession(context_p, host, EXAMPLE_RESPONDER_NAME, responderRx, "responder");
  requester_p = connectSession(context_p, host, "korclient-example-requester", requesterRx, "requester");
  /* The responder's inbox: "#P2P/", the router's virtual router name, "/", its client name. */
  if (responder_p != NULL && requester_p != NULL &&
      korClient_session_getProperty(responder_p, KORCLIENT_SESSION_PROP_VIRTUAL_ROUTER_NAME, vrid, sizeof(vrid)) ==
        KORCLIENT_OK &&
      korClient_msg_alloc(&request_p) == KORCLIENT_OK) {
    snprintf(topic, sizeof(topic), "#P2P/%s/%s/requests", vrid, EXAMPLE_RESPONDER_NAME);
    dest.destType = KORCLIENT_TOPIC_DESTINATION;
    dest.dest = topic;
    if (korClient_msg_setDestination(request_p, &dest, sizeof(dest)) == KORCLIENT_OK &&
        korClient_msg_setBinaryAttachment(request_p, question, (korClient_uint32_t)strlen(question)) == KORCLIENT_OK) {
      korClient_returnCode_t rc = korClient_session_sendRequest(requester_p, request_p, &reply_p, 5000);
      if (rc == KORCLIENT_OK && reply_p != NULL) {
        void *text_p = NULL;
        korClient_uint32_t size = 0;
        const char *corrId_p = "";
        korClient_msg_getCorrelationId(request_p, &corrId_p);
        if (korClient_msg_getBinaryAttachmentPtr(reply_p, &text_p, &size) == KORCLIENT_OK) {
          printf("request:   \"%s\" to %s (correlation id %s)\n", question, topic, corrId_p);
          printf("reply:     \"%.*s\"\n", (int)size, (const char *)text_p);
          failed = 0;
        }
        korClient_msg_free(&reply_p);
      } else {
        fprintf(stderr, "korClient_session_sendRequest: %s, %s\n", korClient_returnCodeToString(rc),
                korClient_getLastErrorInfo()->errorStr);
      }
    }
  }
  if (request_p != NULL) korClient_msg_free(&request_p);
  if (requester_p != NULL) korClient_session_destroy(&requester_p);
  if (responder_p != NULL) korClient_session_destroy(&responder_p);
  korClient_context_destroy(&context_p);
  return failed;
}

int main(int argc, char **argv)
{
  const char *ctxProps[] = {KORCLIENT_CONTEXT_PROP_CREATE_THREAD, "1", NULL};
  korClient_context_createFuncInfo_t ctxInfo = KORCLIENT_CONTEXT_CREATEFUNC_INITIALIZER;
  korClient_opaqueContext_pt context_p = NULL;
  korClient_opaqueSession_pt listener_p = NULL;
  korClient_opaqueSession_pt client_p = NULL;
  const char *host_p = argc > 1 ? argv[1] : "tcp://127.0.0.1";
  int failed = 0;
  int sent = 0;
  int i;

  korClient_log_setCallback(logCallback, NULL);
  if (korClient_initialize(KORCLIENT_LOG_WARNING, NULL) != KORCLIENT_OK) {
    fprintf(stderr, "korClient_initialize failed\n");
    return 1;
  }
  if (argc > 2 && strcmp(argv[1], "--request") == 0) {
    failed = requestExample(argv[2]);
    failed |= korClient_cleanup() != KORCLIENT_OK;
    return failed ? 1 : 0;
  }
  if (korClient_context_create(ctxProps, &context_p, &ctxInfo, sizeof(ctxInfo)) != KORCLIENT_OK) {
    fprintf(stderr, "korClient_context_create failed: %s\n", korClient_getLastErrorInfo()->errorStr);
    korClient_cleanup();
    return 1;
  }

  /* Without a host list, a listening session on loopback plays the router. */
  if (argc <= 1) {
    listener_p = createSession(context_p, "listen://127.0.0.1", "example-listener", listenerRx, "listener", 0);
    if (listener_p == NULL || korClient_session_connect(listener_p) != KORCLIENT_IN_PROGRESS) {
      fprintf(stderr, "listener: could not listen: %s\n", korClient_getLastErrorInfo()->errorStr);
      failed = 1;
    }
  }
  if (!failed) {
    client_p = createSession(context_p, host_p, "example-client", clientRx, "client", 1);
    if (client_p == NULL || korClient_session_connect(client_p) != KORCLIENT_OK) {
      fprintf(stderr, "client: could not connect to %s: %s\n", host_p, korClient_getLastErrorInfo()->errorStr);
      failed = 1;
    }
  }

  for (i = 0; i < NUM_MSGS && !failed; i++) {
    korClient_opaqueMsg_pt msg_p = buildMessage(i);
    if (msg_p == NULL || korClient_session_sendMsg(client_p, msg_p) != KORCLIENT_OK) {
      fprintf(stderr, "client: send failed: %s\n", korClient_getLastErrorInfo()->errorStr);
      failed = 1;
    } else {
      sent++;
    }
    if (msg_p != NULL) korClient_msg_free(&msg_p); /* the session copied what it sent */
  }
  printf("client sent %d messages\n", sent);

  if (listener_p != NULL && !failed) {
    if (!waitForMessages(NUM_MSGS)) {
      fprintf(stderr, "listener: %d of %d messages arrived\n", rx.received, NUM_MSGS);
      failed = 1;
    }
  }

  if (client_p != NULL) {
    printStats(client_p, "client");
    korClient_session_disconnect(client_p);
    failed |= korClient_session_destroy(&client_p) != KORCLIENT_OK;
  }
  if (listener_p != NULL) {
    printStats(listener_p, "listener");
    failed |= korClient_session_destroy(&listener_p) != KORCLIENT_OK;
  }
  failed |= korClient_context_destroy(&context_p) != KORCLIENT_OK;
  failed |= korClient_cleanup() != KORCLIENT_OK;
  return failed ? 1 : 0;
}
