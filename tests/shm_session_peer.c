/*
 * shm_session_peer: a client session in a process of its own, for the tests that end such a
 * process without warning:
 *
 *   shm_session_peer <host> <client name>
 *
 * connects a session to <host> (blocking), prints "up" once it is established (or "error <text>"
 * and exits 1), then waits for the end of standard input and leaves cleanly. The test kills it
 * with SIGKILL instead when it wants the peer gone without a word.
 */
#include <stdio.h>
#include <string.h>

#include "korclient/korClient.h"

static korClient_rxMsgCallback_returnCode_t onMsg(korClient_opaqueSession_pt s, korClient_opaqueMsg_pt m, void *u)
{
  (void)s;
  (void)m;
  (void)u;
  return KORCLIENT_CALLBACK_OK;
}

static void onEvent(korClient_opaqueSession_pt s, korClient_session_eventCallbackInfo_pt e, void *u)
{
  (void)s;
  (void)e;
  (void)u;
}

int main(int argc, char **argv)
{
  const char *ctxProps[] = {KORCLIENT_CONTEXT_PROP_CREATE_THREAD, "1", NULL};
  korClient_context_createFuncInfo_t ctxInfo = KORCLIENT_CONTEXT_CREATEFUNC_INITIALIZER;
  korClient_session_createFuncInfo_t info;
  korClient_opaqueContext_pt context_p = NULL;
  korClient_opaqueSession_pt session_p = NULL;
  char line[64];
  if (argc != 3) {
    printf("error usage: shm_session_peer <host> <client name>\n");
    return 1;
  }
  const char *props[] = {KORCLIENT_SESSION_PROP_HOST,
                         argv[1],
                         KORCLIENT_SESSION_PROP_CLIENT_NAME,
                         argv[2],
                         "SESSION_CONNECT_RETRIES",
                         "0",
                         "SESSION_RECONNECT_RETRIES",
                         "0",
                         NULL};
  if (korClient_initialize(KORCLIENT_LOG_WARNING, NULL) != KORCLIENT_OK ||
      korClient_context_create(ctxProps, &context_p, &ctxInfo, sizeof(ctxInfo)) != KORCLIENT_OK) {
    printf("error %s\n", korClient_getLastErrorInfo()->errorStr);
    return 1;
  }
  memset(&info, 0, sizeof(info));
  info.rxMsgInfo.callback_p = onMsg;
  info.eventInfo.callback_p = onEvent;
  if (korClient_session_create(props, context_p, &session_p, &info, sizeof(info)) != KORCLIENT_OK ||
      korClient_session_connect(session_p) != KORCLIENT_OK) {
    printf("error %s\n", korClient_getLastErrorInfo()->errorStr);
    return 1;
  }
  printf("up\n");
  fflush(stdout);
  while (fgets(line, sizeof(line), stdin) != NULL) {
  }
  korClient_session_destroy(&session_p);
  korClient_context_destroy(&context_p);
  korClient_cleanup();
  return 0;
}
