/*
 * korClientSession.cpp: sessions: the shared segment and the session property defaults.
 */
#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "_korClientCondition.h"
#include "_korClientContext.h"
#include "_korClientSession.h"

extern "C" {

void _korClient_handleSessionDefaultProps(_korClient_session_pt session_p)
{
  if (session_p == nullptr) {
    return;
  }
  if (session_p->shared_p == nullptr) {
    _korClient_sessionShared_pt shared_p = (_korClient_sessionShared_pt)calloc(1, sizeof(_korClient_sessionShared_t));
    if (shared_p == nullptr) {
      _KORCLIENT_FAIL(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                      "Could not allocate memory for session shared segment");
      return;
    }
    session_p->shared_p = shared_p;
  }
  _korClient_session_props_t *props_p = &session_p->shared_p->sessionProps;
  props_p->port = 0;
  props_p->validateHost = _KORCLIENT_VALIDATE_HOST_ANY;
  props_p->authScheme = _KORCLIENT_AUTHENTICATION_SCHEME_BASIC;
  props_p->gssKrbMutualAuth = true;
  snprintf(props_p->gssKrbServiceName_a, sizeof(props_p->gssKrbServiceName_a), "%s", "korvane");
}

} /* extern "C" */

/* ==== destroy, failure and events on the context thread ==== */

extern "C" korClient_returnCode_t _korClient_session_destroyImpl(korClient_opaqueSession_pt *opaqueSession_p,
                                                                 bool haveGlobalLock)
{
  _korClient_session_pt session_p = _KORCLIENT_RESOLVE_IN(
    _korClient_session_t, opaqueSession_p != nullptr ? *opaqueSession_p : nullptr, "korClient_session_destroy");
  if (session_p == nullptr) {
    return KORCLIENT_FAIL;
  }
  if (session_p->inSessionDestroy) {
    return KORCLIENT_OK;
  }
  session_p->inSessionDestroy = true;
  /* The public handle is stale from here on; the teardown reaches the session by a new one. */
  _korClient_safePtr_free(session_p->opaqueSession_p);
  session_p->opaqueSession_p = _korClient_safePtr_alloc(session_p, _SESSION_PTR_TYPE);
  if (haveGlobalLock) {
    _KORCLIENT_MUTEX_UNLOCK(&_korClient_globalInfo_g.globalInfoMutex);
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "korClient_session_destroy called, session '%s'", session_p->debugName_a);
  korClient_returnCode_t rc;
  if (session_p->opaqueSession_p == nullptr) {
    rc = _korClient_doSessionDestroy(session_p); /* no handle for the command: tear down here */
  } else {
    rc = _korClient_postSessionFuncCmd(session_p->context_p, session_p->opaqueSession_p, _korClient_doSessionDestroy,
                                       _KORCLIENT_CMD_CONFIRMED, "korClient_session_destroy");
  }
  *opaqueSession_p = nullptr;
  if (haveGlobalLock) {
    _KORCLIENT_MUTEX_LOCK(&_korClient_globalInfo_g.globalInfoMutex);
  }
  return rc;
}

namespace {

/* A shared-memory connection leaves its context's channels before its ring pair is freed (under
 * the names of whichever side created the segment). */
void freeShmConnection(_korClient_session_pt session_p)
{
  _korClient_fifo_biDir_t *pair_p = &session_p->pubData.transDataSHM;
  _korClient_context_pt context_p = session_p->context_p;
  if (pair_p->shmBase_p == nullptr || context_p == nullptr) {
    return;
  }
  _korClient_contextSharedMemDelChan(context_p, pair_p);
  if (pair_p->isCreator) {
    char base[_KORCLIENT_SHM_NAME_SIZE];
    _korClient_setTransportName(base, sizeof(base), context_p->contextNum, context_p->shmCollection.shmNameSeqNum, 0);
    _korClient_fifo_freeSharedMemBiDirFifo(session_p, base, session_p->sessionNum, pair_p->shmNameSeqNum, pair_p);
  } else {
    const _korClient_peerTransInfo_t *peer_p = &session_p->peerTransInfo;
    _korClient_fifo_freeSharedMemBiDirFifo(session_p, peer_p->transBaseName, peer_p->sessionNum, peer_p->seqNum,
                                           pair_p);
  }
}

} // namespace

extern "C" korClient_returnCode_t _korClient_doSessionDestroy(_korClient_session_pt session_p)
{
  _korClient_context_pt context_p = session_p->context_p;
  if (session_p->opaqueSession_p != nullptr) {
    _korClient_safePtr_free(session_p->opaqueSession_p);
    session_p->opaqueSession_p = nullptr;
  }
  freeShmConnection(session_p);
  _korClient_gssKrb_cleanUpSession(session_p);
  if (context_p == nullptr) {
    return KORCLIENT_OK;
  }
  _KORCLIENT_MUTEX_GUARD(&context_p->contextMutex);
  bool corrected = false;
  if (--context_p->sessionCount < 0) {
    context_p->sessionCount = 0;
    corrected = true;
  }
  if (context_p->sessionCount == 0 || corrected) {
    _korClient_condition_releaseBlockedWaiters(&context_p->zeroSessionCond, "_korClient_doSessionDestroy");
  }
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_doSessionFailCmd(_korClient_session_pt session_p)
{
  (void)session_p;
  return KORCLIENT_OK;
}

/* ==== texts ==== */

namespace {

/* Appends to a text of fixed size, cutting what does not fit. */
struct TextBuilder {
  char *buf_p;
  size_t size;
  size_t used = 0;
  TextBuilder(char *b_p, size_t n) : buf_p(b_p), size(n) { buf_p[0] = '\0'; }
  void add(const char *format_p, ...) _KORCLIENT_PRINTF(2, 3)
  {
    if (used + 1 >= size) {
      return;
    }
    va_list ap;
    va_start(ap, format_p);
    int n = vsnprintf(buf_p + used, size - used, format_p, ap);
    va_end(ap);
    if (n > 0) {
      used = used + (size_t)n < size ? used + (size_t)n : size - 1;
    }
  }
};

/* A control command to a connection's top layer: OK or not, the thread's last error untouched. */
bool askTop(_korClient_connectionData_t *conn_p, korClient_uint64_t command, void *data_p)
{
  _korClient_transport_t *top_p = conn_p->transport_p;
  if (top_p == nullptr || top_p->methods.tCntlFunction_p == nullptr) {
    return false;
  }
  return top_p->methods.tCntlFunction_p(top_p, command, data_p) == KORCLIENT_OK;
}

void addConnection(TextBuilder &t, _korClient_connectionData_t *conn_p)
{
  int fd = -1;
  if (!askTop(conn_p, _KORCLIENT_SOCKET_CMD_GET_FD, &fd)) {
    fd = -1;
  }
  bool shm = conn_p->transport_p != nullptr && conn_p->transport_p->transData_p == (void *)&conn_p->transDataSHM;
  if (fd == -1 && !shm) {
    return;
  }
  t.add(", connection '%s'", conn_p->name_p != nullptr ? conn_p->name_p : "");
  char local[128];
  if (fd != -1 &&
      _korClient_getSockNameAsIpPortString(fd, &conn_p->transDataSocket.connectAddr, local, sizeof(local)) ==
        KORCLIENT_OK &&
      local[0] != '\0') {
    t.add(" local address '%s'", local);
  }
}

} // namespace

extern "C" const char *_korClient_getNetworkInfoString(_korClient_session_pt session_p)
{
  _korClient_perThreadData_pt td_p = _korClient_getThreadData();
  if (td_p == nullptr) {
    return "";
  }
  if (session_p == nullptr || session_p->shared_p == nullptr) {
    td_p->tmpStr[0] = '\0';
    return td_p->tmpStr;
  }
  /* The layers answer their control commands by storing failures; the caller's last error is
   * what it is about to report, so it is kept. */
  korClient_errorInfo_t saved = td_p->errorInfo;
  char text[_KORCLIENT_TMPSTR_SIZE];
  TextBuilder t(text, sizeof(text));
  const _korClient_session_props_t *props_p = &session_p->shared_p->sessionProps;
  t.add("client name '%s'", props_p->clientName_a);
  if (props_p->vpnName_a[0] != '\0') {
    t.add(", VPN name '%s'", props_p->vpnName_a);
  }
  int hostIndex = session_p->curHost >= 0 && session_p->curHost < _KORCLIENT_MAX_HOSTS ? session_p->curHost : 0;
  const _korClient_sockAddr_t *entry_p = &session_p->connectProps.connectAddr_a[hostIndex];
  _korClient_transportCmd_getAddrStringInfo_t addr;
  if (session_p->pubData.transport_p != nullptr) {
    if (askTop(&session_p->pubData, _KORCLIENT_SOCKET_CMD_GET_ADDR_STRING, &addr)) {
      _korClient_maskedHostEntry host(entry_p->host_p != nullptr ? entry_p->host_p : "");
      t.add(", peer host '%s' address '%s'", host.text, addr.addrBuffer);
    }
  } else {
    char ip[INET6_ADDRSTRLEN] = "";
    const _korClient_sockAddr_storage_t *s_p = &entry_p->addr_storage;
    if (s_p->ss_family == AF_INET || s_p->ss_family == AF_INET6) {
      _korClient_sockAddrStorage_getIpAddrAsString(s_p, ip, sizeof(ip));
    }
    t.add(", peer address '%s'", ip);
  }
  addConnection(t, &session_p->pubData);
  addConnection(t, &session_p->subData);
  td_p->errorInfo = saved;
  memcpy(td_p->tmpStr, text, sizeof(text));
  return td_p->tmpStr;
}

extern "C" void _korClient_session_invokeEventCallback(_korClient_session_pt session_p,
                                                       korClient_session_eventCallbackFunc_t callback_p,
                                                       korClient_session_eventCallbackInfo_pt eventInfo_p, void *user_p)
{
  if (callback_p != nullptr) {
    callback_p(session_p->opaqueSession_p, eventInfo_p, user_p);
  }
}
