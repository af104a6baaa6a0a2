// Fuzzes the host-list property: a session is made from the text (names are not resolved) and its
// host list is read back; nothing may read past the text, and every creation, failed or not, is
// taken apart without a leak.

#include "_korClientContext.h"
#include "_korClientSession.h"

#include <cstdlib>
#include <cstring>

static korClient_opaqueContext_pt context_p;

static korClient_rxMsgCallback_returnCode_t onMsg(korClient_opaqueSession_pt, korClient_opaqueMsg_pt, void *)
{
  return KORCLIENT_CALLBACK_OK;
}

static void onEvent(korClient_opaqueSession_pt, korClient_session_eventCallbackInfo_pt, void *)
{
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  korClient_initialize(KORCLIENT_LOG_EMERGENCY, nullptr);
  const char *props[] = {"CONTEXT_CREATE_THREAD", "0", nullptr};
  korClient_context_createFuncInfo_t info = KORCLIENT_CONTEXT_CREATEFUNC_INITIALIZER;
  korClient_context_create(props, &context_p, &info, sizeof(info));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // An exact-size, terminated copy: any read beyond the terminator is caught.
  char *text = (char *)malloc(size + 1);
  if (text == nullptr) return 0;
  memcpy(text, data, size);
  text[size] = '\0';
  const char *props[] = {"SESSION_HOST", text, "SESSION_VALIDATE_HOST", "NONE", nullptr};
  korClient_session_createFuncInfo_t info = {};
  info.rxMsgInfo.callback_p = onMsg;
  info.eventInfo.callback_p = onEvent;
  korClient_opaqueSession_pt session_p = nullptr;
  if (korClient_session_create(props, context_p, &session_p, &info, sizeof(info)) == KORCLIENT_OK) {
    char buf[512];
    if (korClient_session_getProperty(session_p, "SESSION_HOST", buf, sizeof(buf)) == KORCLIENT_OK &&
        strlen(buf) >= sizeof(buf)) {
      abort();
    }
    korClient_session_destroy(&session_p);
  }
  free(text);
  return 0;
}
