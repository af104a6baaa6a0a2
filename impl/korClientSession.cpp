/*
 * korClientSession.cpp: sessions: the shared segment and the session property defaults, and
 * what the session offers the wire format and the send path (names and texts, the receive-size
 * ceiling, events, the write of one message).
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "_korClientBytes.h"
#include "_korClientCondition.h"
#include "_korClientContext.h"
#include "_korClientFailure.h"
#include "_korClientHTTP.h"
#include "_korClientKwp.h"
#include "_korClientLog.h"
#include "_korClientMsg.h"
#include "_korClientPcap.h"
#include "_korClientPubFlow.h"
#include "_korClientSession.h"
#include "_korClientSubscription.h"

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
  props_p->httpVersion = 1;
  props_p->transportProtocolInUse = _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_NULL;
  props_p->transportDowngradeTimeoutMs = 3000;
  props_p->httpClientSide = true;
  props_p->httpExtraHdrContent_p = nullptr;
  props_p->httpMaxContentLen = 0;
  props_p->httpSwitchChannels = 0;
  props_p->httpDestroyTimeoutMs = 10000;
  props_p->httpWSTxMaskEnable = 1;
  /* The web protocols to try follow from the properties too: WebSocket first, then the two
   * HTTP protocols. */
  session_p->webProtocols.numProtocols = 3;
  session_p->webProtocols.curIndex = 0;
  session_p->webProtocols.list[0] = _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_WS_BINARY;
  session_p->webProtocols.list[1] = _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_HTTP_BINARY_STREAMING;
  session_p->webProtocols.list[2] = _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_HTTP_BINARY;
  session_p->transportDowngradeTimerId = KORCLIENT_CONTEXT_TIMER_ID_INVALID;
  props_p->payloadCompressionLevel = 0;
  props_p->rxDecompressBufferSize = _KORCLIENT_DEFAULT_RX_DECOMPRESS_BUFFER_SIZE;
  props_p->authScheme = _KORCLIENT_AUTHENTICATION_SCHEME_BASIC;
  props_p->sslValidateCertificate = true;
  props_p->sslValidateCertificateDate = true;
  props_p->sslValidateCertificateHost = true;
  props_p->opensslSecurityLevel = _KORCLIENT_SSL_SECURITY_LEVEL_SYSTEM;
  props_p->sslSendBufferSize_m = _KORCLIENT_SSL_SEND_BUFFER_SIZE;
  props_p->sslMaxChainDepth = 3;
  props_p->sslProtocolMask = 0;
  props_p->sslExcludedProtocolMask = 0;
  props_p->tlsMinVersion = _KORCLIENT_SSL_PROTOCOL_TLSV1_2;
  props_p->tlsMaxVersion = 0;
  props_p->sslConnectionDowngrade = _KORCLIENT_SSL_DOWNGRADE_NULL;
  props_p->sslConnectionDowngradeRequested = false;
  props_p->gssKrbMutualAuth = true;
  snprintf(props_p->gssKrbServiceName_a, sizeof(props_p->gssKrbServiceName_a), "%s", "korvane");
}

int _korClient_getFieldFromList(const char **begin_pp, const char **end_pp, const char **next_pp, char separator)
{
  if (begin_pp == nullptr || end_pp == nullptr || next_pp == nullptr || *begin_pp == nullptr) {
    return -1;
  }
  const char *text_p = *begin_pp;
  size_t len = strlen(text_p);
  if (len == 0 || text_p[0] == separator || text_p[len - 1] == separator) {
    return -1;
  }
  const char *sep_p = strchr(text_p, separator);
  const char *end_p = sep_p != nullptr ? sep_p : text_p + len;
  while (text_p < end_p && (*text_p == ' ' || *text_p == '\t')) {
    text_p++;
  }
  while (end_p > text_p && (end_p[-1] == ' ' || end_p[-1] == '\t')) {
    end_p--;
  }
  *begin_pp = text_p;
  *end_pp = end_p;
  *next_pp = sep_p != nullptr ? sep_p + 1 : nullptr;
  return 0;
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
  _KORCLIENT_MUTEX_GUARD_HOLDLOG(&context_p->contextMutex);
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

/* ==== services to the wire format and the send path ==== */

namespace {

/* The text of a failure that names the session and the function. */
const char *sessionName(const _korClient_session_t *session_p)
{
  return session_p != nullptr ? session_p->debugName_a : "";
}

} /* namespace */

extern "C" uint64_t _korClient_session_getRxSizeCeiling(const _korClient_session_t *session_p)
{
  if (session_p != nullptr && session_p->shared_p != nullptr && session_p->shared_p->sessionProps.maxMsgSize != 0) {
    return session_p->shared_p->sessionProps.maxMsgSize;
  }
  uint64_t announced = 0;
  if (session_p != nullptr) {
    const _korClient_rtrCapabilities_t &caps = session_p->rtrCapabilities;
    announced = caps.maxDirectMessageSize > caps.maxGdMessageSize ? caps.maxDirectMessageSize : caps.maxGdMessageSize;
  }
  if (announced == 0) announced = _KORCLIENT_KWP_DEFAULT_MAX_MSG_SIZE;
  return announced + _KORCLIENT_KWP_MAX_HDR_SIZE;
}

extern "C" const char *_korClient_getSessionStateString(_korClient_sessionState_t sessionState)
{
  static constexpr const char *kNames[] = {"IDLE",
                                           "CONNECTING",
                                           "ESTABLISHED",
                                           "FAILED",
                                           "DISCONNECTING",
                                           "RECONNECTING",
                                           "ESTABLISHED_COMM_FAILURE",
                                           "FAILED_NO_RETRY"};
  const unsigned int index = (unsigned int)sessionState;
  if (index < sizeof(kNames) / sizeof(kNames[0])) return kNames[index];
  static thread_local char unknown_a[32];
  snprintf(unknown_a, sizeof(unknown_a), "UNKNOWN (%d)", (int)sessionState);
  return unknown_a;
}

extern "C" void _korClient_sendSessionEvent(_korClient_session_pt session_p, korClient_session_event_t sessionEvent,
                                            korClient_session_responseCode_t responseCode, const char *info_p,
                                            void *correlation_p)
{
  if (session_p == nullptr || session_p->eventCallback_p == nullptr) return;
  korClient_session_eventCallbackInfo_t eventInfo;
  memset(&eventInfo, 0, sizeof(eventInfo));
  eventInfo.sessionEvent = sessionEvent;
  eventInfo.responseCode = responseCode;
  eventInfo.info_p = info_p;
  eventInfo.correlation_p = correlation_p;
  _korClient_session_invokeEventCallback(session_p, session_p->eventCallback_p, &eventInfo,
                                         session_p->eventCallbackData_p);
}

namespace {

/* Writes the vector through the connection's framing (plain KWP: its top layer); the caller
 * holds the session mutex. */
korClient_returnCode_t writeVector(_korClient_session_pt session_p, _korClient_connectionData_pt conData_p,
                                   uint32_t bytesToWrite, _korClient_ioVector_pt vector_p, uint32_t vectorCount)
{
  _korClient_transport_pt top_p = conData_p->transport_p;
  if (top_p == nullptr || top_p->methods.writeFunction_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED, KORCLIENT_LOG_NOTICE,
                                "No transport to write to for session '%s'", sessionName(session_p));
  }
  korClient_uint32_t left = bytesToWrite;
  korClient_returnCode_t rc = _korClient_conn_framing(conData_p)->send_p(conData_p, vector_p, vectorCount, &left);
  if (rc != KORCLIENT_OK) return rc;
  if (left == 0 && _korClient_pcapIsRunning())
    _korClient_packetCaptureVector(session_p, bytesToWrite, vector_p, vectorCount);
  if (left == 0) return KORCLIENT_OK;
  if (left == bytesToWrite) return KORCLIENT_WOULD_BLOCK;
  return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_WARNING,
                              "Transport '%s' of session '%s' took %u of %u bytes of a message", top_p->name_p,
                              sessionName(session_p), bytesToWrite - left, bytesToWrite);
}

/* The session of a connection (its parser names it). */
inline _korClient_session_pt sessionOf(_korClient_connectionData_pt conData_p)
{
  return conData_p->parser.session_p;
}

} /* namespace */

extern "C" korClient_returnCode_t _korClient_doSendUnlocked(_korClient_connectionData_pt conData_p,
                                                            uint32_t bytesToWrite, _korClient_ioVector_pt vector_p,
                                                            uint32_t vectorCount, uint32_t doSendFlags)
{
  (void)doSendFlags;
  _korClient_session_pt session_p = sessionOf(conData_p);
  if (session_p == nullptr || session_p->shared_p == nullptr) {
    return writeVector(session_p, conData_p, bytesToWrite, vector_p, vectorCount);
  }
  _KORCLIENT_MUTEX_GUARD(&session_p->shared_p->sessionMutex);
  return writeVector(session_p, conData_p, bytesToWrite, vector_p, vectorCount);
}

extern "C" korClient_returnCode_t _korClient_session_fastSend(_korClient_session_pt session_p,
                                                              korClient_bufInfo_pt bufInfo_p, uint32_t bufInfoSize,
                                                              uint32_t flags, korClient_uint64_t *seqNumPtr,
                                                              struct _korClient_msg *msg_p)
{
  if ((flags & _KORCLIENT_MSG_FLAG_DELIVERY_MODE_MASK) != 0) {
    return _korClient_pubFlow_fastSend(session_p->relPubFsm_p, bufInfo_p, bufInfoSize, flags, seqNumPtr, msg_p);
  }
  uint8_t header_a[_KORCLIENT_KWP_MAX_DATA_HDR_SIZE];
  _korClient_ioVector_t vector_a[_KORCLIENT_KWP_MAX_DATA_VECTORS];
  uint32_t vectorCount = 0;
  uint32_t bytesToWrite = 0;
  uint8_t *hdr_p = header_a;
  korClient_returnCode_t rc = _korClient_createDirectMsgForPublish(session_p, bufInfo_p, bufInfoSize, flags, msg_p,
                                                                   vector_a, &vectorCount, &hdr_p, &bytesToWrite);
  if (rc != KORCLIENT_OK) return rc;
  _KORCLIENT_MUTEX_GUARD(&session_p->shared_p->sessionMutex);
  if (msg_p != nullptr && msg_p->dropCount > 0) {
    msg_p->dropCount--;
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Testsuite backdoor dropping message!");
    return KORCLIENT_OK;
  }
  if (seqNumPtr != nullptr) {
    _korClient_storeBe64(seqNumPtr, session_p->directSendSeqNum);
    session_p->directSendSeqNum++;
  }
  rc = writeVector(session_p, &session_p->pubData, bytesToWrite, vector_a, vectorCount);
  if (rc == KORCLIENT_OK) {
    session_p->txStats[KORCLIENT_STATS_TX_DIRECT_MSGS]++;
    session_p->txStats[KORCLIENT_STATS_TX_DIRECT_BYTES] += bytesToWrite;
  }
  return rc;
}

/* ==== names and P2P topics the login exchange sets ==== */

namespace {

/* "#P2P/" and a name the session's peers address it by. */
constexpr char kP2PPrefix[] = "#P2P/";

/* Appends to a text of size bytes at *len_p; the text stays terminated and cut at its end. */
_KORCLIENT_PRINTF(4, 5) void appendText(char *buf_p, size_t size, size_t *len_p, const char *format_p, ...)
{
  if (*len_p + 1 >= size) return;
  va_list ap;
  va_start(ap, format_p);
  int n = vsnprintf(buf_p + *len_p, size - *len_p, format_p, ap);
  va_end(ap);
  if (n > 0) *len_p = (size_t)n >= size - *len_p ? size - 1 : *len_p + (size_t)n;
}

} /* namespace */

extern "C" void _korClient_setSessionDebugName(_korClient_session_pt session_p, const char *vpnName_p)
{
  char name_a[_KORCLIENT_SESSION_DEBUG_NAME_SIZE];
  size_t len = 0;
  name_a[0] = '\0';
  const uint32_t contextNum = session_p->context_p != nullptr ? session_p->context_p->contextNum : 0u;
  appendText(name_a, sizeof(name_a), &len, "(c%u,s%u)", contextNum, session_p->sessionNum);
  if (vpnName_p != nullptr && vpnName_p[0] != '\0') appendText(name_a, sizeof(name_a), &len, "_%s", vpnName_p);
  const _korClient_session_t *parent_p = session_p->parent_p;
  if (parent_p != nullptr) {
    appendText(name_a, sizeof(name_a), &len, ", parent (c%u,s%u)",
               parent_p->context_p != nullptr ? parent_p->context_p->contextNum : 0u, parent_p->sessionNum);
  }
  memcpy(session_p->debugName_a, name_a, len + 1);
}

extern "C" const char *_korClient_getTransportProtoString(_korClient_transportProtocol_t transProto)
{
  switch (transProto) {
    case _KORCLIENT_TRANSPORT_PROTOCOL_TCP:
      return "TCP";
    case _KORCLIENT_TRANSPORT_PROTOCOL_SHM:
      return "SHM";
    case _KORCLIENT_TRANSPORT_PROTOCOL_TCP_LISTEN:
      return "TCP_LISTEN";
    case _KORCLIENT_TRANSPORT_PROTOCOL_HTTP:
      return "HTTP";
    default:
      break;
  }
  static thread_local char unknown_a[32];
  snprintf(unknown_a, sizeof(unknown_a), "UNKNOWN_PROTO (%d)", (int)transProto);
  return unknown_a;
}

extern "C" int _korClient_defaultP2PTopic(_korClient_session_pt session_p, int includePort)
{
  char topic_a[512];
  size_t len = 0;
  topic_a[0] = '\0';
  const char *name_p = session_p->connectProps.vridName_a;
  char computer_a[sizeof(_korClient_globalInfo_g.osComputerName_a)];
  if (name_p[0] == '\0') {
    if (_korClient_getComputerName(computer_a, sizeof(computer_a)) != KORCLIENT_OK) {
      _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_ERROR,
                                                  "Session '%s' unable to retrieve computer name",
                                                  sessionName(session_p));
      return -1;
    }
    name_p = computer_a;
  }
  appendText(topic_a, sizeof(topic_a), &len, "%s%s/", kP2PPrefix, name_p);
  if (includePort) appendText(topic_a, sizeof(topic_a), &len, "%d/", session_p->connectProps.portInUse);
  appendText(topic_a, sizeof(topic_a), &len, "%s",
             session_p->shared_p != nullptr ? session_p->shared_p->sessionProps.clientName_a : "");
  return _korClient_subscriptionStorage_setP2PTopic(session_p, topic_a, (uint32_t)len);
}

extern "C" int _korClient_createP2PTopicForPeer(_korClient_session_pt session_p, char *buf_p, size_t bufSize)
{
  if (bufSize == 0) return -1;
  buf_p[0] = '\0';
  char computer_a[sizeof(_korClient_globalInfo_g.osComputerName_a)];
  if (_korClient_getComputerName(computer_a, sizeof(computer_a)) != KORCLIENT_OK) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_ERROR,
                                                "Session '%s' unable to retrieve computer name",
                                                sessionName(session_p));
    return -1;
  }
  size_t len = 0;
  appendText(buf_p, bufSize, &len, "%s%s/%s", kP2PPrefix, computer_a,
             session_p->shared_p != nullptr ? session_p->shared_p->sessionProps.clientName_a : "");
  return 0;
}

extern "C" void _korClient_transportDowngradeTimeoutCallback(korClient_opaqueContext_pt opaqueContext_p, void *user_p)
{
  (void)opaqueContext_p;
  _korClient_session_pt session_p = (_korClient_session_pt)user_p;
  session_p->transportDowngradeTimerId = KORCLIENT_CONTEXT_TIMER_ID_INVALID;
  _korClient_connectionData_t *conData_p = &session_p->pubData;
  const bool webHost = session_p->curHost >= 0 && session_p->curHost < _KORCLIENT_MAX_HOSTS &&
                       session_p->connectProps.connectAddr_a[session_p->curHost].httpOn;
  if (webHost && _korClient_http_canDowngradeProtocol(session_p, conData_p, "Timeout")) {
    /* The same host with the next protocol: the chain is opened again from its bottom, and the
     * connect's completion starts the new protocol. */
    _korClient_sockAddr_t *addr_p = &session_p->connectProps.connectAddr_a[session_p->curHost];
    _korClient_transport_t *top_p = conData_p->transport_p;
    char entry_a[256];
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Attempting to connect session '%s' to %s", session_p->debugName_a,
                       _korClient_maskHostEntry(addr_p->host_p, entry_a, sizeof(entry_a)));
    if (top_p != nullptr) {
      top_p->methods.closeFunction_p(top_p);
      conData_p->state = _KORCLIENT_CHANNEL_STATE_CONNECT_TCP;
      if (top_p->methods.openFunction_p(session_p, top_p, addr_p) == KORCLIENT_OK) {
        return;
      }
    }
  }
  _korClient_error_storeSubCodeAndErrorString(KORCLIENT_SUBCODE_TIMEOUT,
                                              "Session transport protocol downgrade timeout");
  if (session_p->curHost != -1) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE,
                       "Transport protocol downgrade for session '%s' timed out (no more downgrades possible), %s",
                       session_p->debugName_a, _korClient_getNetworkInfoString(session_p));
  }
  conData_p->transDataSocket.fdRegisterable = false;
  conData_p->state = _KORCLIENT_CHANNEL_STATE_FAILED;
}
