/*
 * korClientProxy.cpp: the proxy layers, SOCKS5 (RFC 1928, with user name and password by RFC
 * 1929) and HTTP CONNECT (with Basic proxy authorisation), and the parse of a proxied host
 * entry that both use.
 *
 * A proxied entry is the router's host (with optional port and path), the separator "%", the
 * proxy's schema, optional user information ("user:password@") and the proxy's host and port.
 * The separator is the first "%" outside an IPv6 literal, the user information runs to the
 * last "@", and only the first ":" in it splits user name from password, so a password may hold
 * any character. Texts that show the entry show its user information masked.
 *
 * The handshakes run on the context thread from the layer below's upward callback; see
 * _korClientProxy.h for how they hold their events, keep unsent bytes and fail.
 */
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "_korClientBase64.h"
#include "_korClientBytes.h"
#include "_korClientOS.h"
#include "_korClientProxy.h"
#include "_korClientRecvBuffer.h"
#include "_korClientSession.h"

namespace {

constexpr const char *kSocks5Schema = "socks5://";
constexpr const char *kHttpcSchema = "httpc://";
/* Every SOCKS5 request fits here; the HTTP request is built here unless it is longer. */
constexpr size_t kSocks5RequestSize = 512;
constexpr size_t kHttpcRequestSize = 1024;
/* A SOCKS5 connect reply: version, reply, reserved, address type, then the address, whose
 * length the fifth byte decides for a name, and the port. */
constexpr size_t kSocks5ReplyHead = 5;
constexpr int32_t kSocks5FirstReplySize = 10;
/* The longest text of a reply quoted in a failure text. */
constexpr size_t kQuoteMax = 160;

const char *sessionName(const _korClient_session_t *session_p)
{
  return session_p != nullptr ? session_p->debugName_a : "";
}

inline _korClient_transportProxy_t *proxyOf(const _korClient_transport_t *transport_p)
{
  return (_korClient_transportProxy_t *)transport_p->transData_p;
}

const char *stateName(_korClient_proxyState_t state)
{
  /* CONNECT_FLUSH is never entered and has no name. */
  static constexpr const char *kNames[] = {
    "TRANSPORT_OPEN", "ID_METHODS_SELECTION", "AUTHENTICATION", "CONNECTION_REQUEST", "TARGET_CONNECTED", nullptr,
    "CLOSED"};
  return _korClient_transport_stateText(kNames, state, "UNKNOWN");
}

/* Bytes of a peer quoted in a text: at most kQuoteMax of them, anything not printable shown as
 * ".", so a proxy cannot break or forge a log line. */
struct Quote {
  char text[kQuoteMax + 1];
  Quote(const void *bytes_p, size_t n)
  {
    const unsigned char *b_p = (const unsigned char *)bytes_p;
    if (n > kQuoteMax) n = kQuoteMax;
    for (size_t i = 0; i < n; i++) text[i] = (b_p[i] >= 0x20 && b_p[i] < 0x7f) ? (char)b_p[i] : '.';
    text[n] = '\0';
  }
};

/* Frees (after wiping) the handshake bytes the layer below has not taken. */
void releasePending(_korClient_transportProxy_t *p)
{
  if (p->txPending_p != nullptr) {
    explicit_bzero(p->txPending_p, p->txPendingLen);
    free(p->txPending_p);
  }
  p->txPending_p = nullptr;
  p->txPendingLen = 0;
  p->txPendingOffset = 0;
}

void releaseReplyBuffer(_korClient_transportProxy_t *p)
{
  free(p->recvBuffer_p);
  p->recvBuffer_p = nullptr;
  p->bytesInBuf = 0;
  p->connectResponseSize = 0;
}

/* The layer's own events from now on, registered and withdrawn below as needed. */
korClient_returnCode_t needOwnEvents(_korClient_transport_t *transport_p, korClient_fdEvent_t events)
{
  transport_p->ownEvents = events & _KORCLIENT_TRANSPORT_WATCH_EVENTS;
  return _korClient_transport_syncEvents(proxyOf(transport_p)->session_p, transport_p, 0);
}

void passUp(korClient_opaqueContext_pt opaqueContext_p, int fd, korClient_fdEvent_t events,
            _korClient_transport_t *transport_p)
{
  if (events != 0) transport_p->fdCallback_p(opaqueContext_p, fd, events, transport_p->callbackData_p);
}

/* Ends the handshake: the layer's own events are withdrawn (keeping the stored reason), and ERROR
 * goes up; the layer above tears the chain down. */
void failHandshake(korClient_opaqueContext_pt opaqueContext_p, int fd, _korClient_transport_t *transport_p)
{
  _korClient_transportProxy_t *p = proxyOf(transport_p);
  korClient_errorInfo_t reason = *korClient_getLastErrorInfo();
  p->handshakeFailed = true;
  releasePending(p);
  (void)needOwnEvents(transport_p, 0);
  _korClient_error_storeErrorInfo(&reason);
  passUp(opaqueContext_p, fd, KORCLIENT_FD_EVENT_ERROR, transport_p);
}

/* The tunnel is up: the connect-time WRITE goes back to the layer above, which withdraws it
 * with an ordinary unregister once it has seen it, and WRITE goes up. */
void tunnelUp(korClient_opaqueContext_pt opaqueContext_p, int fd, _korClient_transport_t *transport_p)
{
  _korClient_transportProxy_t *p = proxyOf(transport_p);
  p->state = TARGET_CONNECTED;
  p->bytesInBuf = 0;
  transport_p->aboveEvents |= KORCLIENT_FD_EVENT_WRITE;
  if (needOwnEvents(transport_p, 0) != KORCLIENT_OK) {
    failHandshake(opaqueContext_p, fd, transport_p);
    return;
  }
  passUp(opaqueContext_p, fd, KORCLIENT_FD_EVENT_WRITE, transport_p);
}

/* Writes one handshake message as one I/O vector. What the layer below does not take is kept
 * and written on the next WRITE. FAIL when the write fails (stored by the layer below). */
korClient_returnCode_t sendHandshake(_korClient_transport_t *transport_p, const void *msg_p, size_t len)
{
  _korClient_transportProxy_t *p = proxyOf(transport_p);
  _korClient_transport_t *lower_p = transport_p->nextTransport_p;
  _korClient_ioVector_t v = {(void *)msg_p, len};
  korClient_uint32_t left = (korClient_uint32_t)len;
  korClient_returnCode_t rc = lower_p->methods.writeFunction_p(lower_p, &v, 1, &left);
  if (rc != KORCLIENT_OK || left != 0) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "Unable to send proxy session establishment message");
  }
  if (rc != KORCLIENT_OK) return rc;
  if (left == 0) return KORCLIENT_OK;
  releasePending(p);
  p->txPending_p = (unsigned char *)malloc(left);
  if (p->txPending_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                "Could not allocate memory for session '%s' proxy request of %u bytes",
                                sessionName(p->session_p), (unsigned)left);
  }
  memcpy(p->txPending_p, (const unsigned char *)msg_p + (len - left), left);
  p->txPendingLen = left;
  p->txPendingOffset = 0;
  return needOwnEvents(transport_p, transport_p->ownEvents | KORCLIENT_FD_EVENT_WRITE);
}

/* On WRITE: more of the kept handshake bytes. */
korClient_returnCode_t sendPending(_korClient_transport_t *transport_p)
{
  _korClient_transportProxy_t *p = proxyOf(transport_p);
  _korClient_transport_t *lower_p = transport_p->nextTransport_p;
  _korClient_ioVector_t v = {p->txPending_p + p->txPendingOffset, p->txPendingLen - p->txPendingOffset};
  korClient_uint32_t left = (korClient_uint32_t)v.len;
  korClient_returnCode_t rc = lower_p->methods.writeFunction_p(lower_p, &v, 1, &left);
  if (rc != KORCLIENT_OK) return rc;
  p->txPendingOffset += (uint32_t)v.len - left;
  if (p->txPendingOffset < p->txPendingLen) return KORCLIENT_OK;
  releasePending(p);
  return needOwnEvents(transport_p, transport_p->ownEvents & ~KORCLIENT_FD_EVENT_WRITE);
}

/* Reads from the layer below until want bytes of the current reply are held (bytesInBuf) or
 * the layer below has nothing more for now; never more than want, so no byte that follows the
 * reply is taken. The read's failure is returned (stored by the layer below). */
korClient_returnCode_t readReply(_korClient_transport_t *transport_p, size_t capacity, size_t want, int32_t *gained_p)
{
  _korClient_transportProxy_t *p = proxyOf(transport_p);
  _korClient_transport_t *lower_p = transport_p->nextTransport_p;
  _korClient_recvBuffer reply(p->recvBuffer_p, capacity);
  reply.commit((size_t)p->bytesInBuf);
  korClient_returnCode_t rc = reply.fill(want, [lower_p](uint8_t *buf_p, uint32_t *bytes_p) {
    return lower_p->methods.readFunction_p(lower_p, buf_p, bytes_p);
  });
  *gained_p = (int32_t)reply.size() - p->bytesInBuf;
  p->bytesInBuf = (int32_t)reply.size();
  return rc;
}

/* A read below that failed, perhaps after bringing the last bytes of a reply (a proxy that
 * refuses and hangs up): the reply is looked at first, and the read's failure counts only when
 * the reply does not decide the outcome itself. */
struct ReadFailure {
  bool failed = false;
  korClient_errorInfo_t info;
  void take(korClient_returnCode_t rc)
  {
    if (rc == KORCLIENT_OK) return;
    failed = true;
    info = *korClient_getLastErrorInfo();
  }
  korClient_returnCode_t result()
  {
    _korClient_error_storeErrorInfo(&info);
    return KORCLIENT_FAIL;
  }
};

/* Both layers hand everything to the layer below once the tunnel is up; before that nothing of
 * the layer above may reach the proxy, nor a byte of the proxy's reply the layer above. */
korClient_returnCode_t writeThrough(_korClient_transport_t *transport_p, _korClient_ioVector_pt ioVector,
                                    korClient_uint32_t vectorCount, korClient_uint32_t *bytesToWrite_p)
{
  if (proxyOf(transport_p)->state != TARGET_CONNECTED) return KORCLIENT_OK; /* would block */
  return _korClient_passThrough_writeVector(transport_p, ioVector, vectorCount, bytesToWrite_p);
}

korClient_returnCode_t readThrough(_korClient_transport_t *transport_p, korClient_uint8_t *buf_p,
                                   korClient_uint32_t *bytesRead_p)
{
  if (proxyOf(transport_p)->state != TARGET_CONNECTED) {
    *bytesRead_p = 0;
    return KORCLIENT_OK;
  }
  return _korClient_passThrough_read(transport_p, buf_p, bytesRead_p);
}

/* The open both layers share: the entry taken apart, the reply buffer, the layer below opened
 * towards the proxy, and the connect-time WRITE taken over for the handshake. */
korClient_returnCode_t openProxy(struct _korClient_session *session_p, _korClient_transport_t *transport_p,
                                 _korClient_sockAddr_t *connectAddr_p, const char *schema_p, int32_t defaultPort,
                                 size_t bufferSize, const char *bufferText_p)
{
  _korClient_transportProxy_t *p = proxyOf(transport_p);
  p->state = TRANSPORT_OPEN;
  p->session_p = session_p;
  p->handshakeFailed = false;
  releasePending(p);
  releaseReplyBuffer(p);
  p->recvBuffer_p = (unsigned char *)malloc(bufferSize);
  if (p->recvBuffer_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                "Could not allocate memory for session '%s' %s receive buffer", sessionName(session_p),
                                bufferText_p);
  }
  int32_t targetPort = (int32_t)ntohs(_korClient_sockaddr_port(&connectAddr_p->addr_storage));
  const char *entry_p = connectAddr_p->hostname_p != nullptr ? connectAddr_p->hostname_p : connectAddr_p->host_p;
  korClient_returnCode_t rc =
    _korClient_proxy_initInetSocketStruct(entry_p, targetPort, session_p, p, schema_p, defaultPort);
  if (rc == KORCLIENT_OK) {
    rc = _korClient_passThrough_open(session_p, transport_p, &p->connectAddr);
  }
  if (rc != KORCLIENT_OK) {
    _korClient_proxy_releaseHostCopy(p);
    releaseReplyBuffer(p);
    return rc;
  }
  transport_p->aboveEvents &= ~KORCLIENT_FD_EVENT_WRITE;
  transport_p->ownEvents = KORCLIENT_FD_EVENT_WRITE;
  return KORCLIENT_OK;
}

korClient_returnCode_t closeProxy(_korClient_transport_t *transport_p)
{
  _korClient_transportProxy_t *p = proxyOf(transport_p);
  p->state = CLOSED;
  _korClient_proxy_releaseHostCopy(p);
  releaseReplyBuffer(p);
  releasePending(p);
  return _korClient_passThrough_close(transport_p);
}

} // namespace

/* Both proxy layers' operations and operation record: open and close log under the layer's
 * name and share the open and close above; every other slot is the pass-through once the
 * tunnel is up. The names stay the layers' own exported C functions. */
#define _KORCLIENT_PROXY_LAYER(layer, flush, schema, defaultPort, recvBufferSize, label)                               \
  extern "C" _KORCLIENT_LAYER_OPEN(_korClient_##layer##_open)                                                          \
  {                                                                                                                    \
    _korClient_maskedHostEntry entry(connectAddr_p->hostname_p != nullptr ? connectAddr_p->hostname_p                  \
                                                                          : connectAddr_p->host_p);                    \
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "_korClient_" #layer "_open ('%s')on '%s'", entry.text,                     \
                       sessionName(session_p));                                                                        \
    return openProxy(session_p, transport_p, connectAddr_p, schema, defaultPort, recvBufferSize, label);               \
  }                                                                                                                    \
  extern "C" _KORCLIENT_LAYER_EVENTS(_korClient_##layer##_registerForFdEvents)                                         \
  {                                                                                                                    \
    return _korClient_passThrough_registerForFdEvents(session_p, transport_p, events);                                 \
  }                                                                                                                    \
  extern "C" _KORCLIENT_LAYER_WRITE(_korClient_##layer##_writeVector)                                                  \
  {                                                                                                                    \
    return writeThrough(transport_p, ioVector, vectorCount, bytesToWrite_p);                                           \
  }                                                                                                                    \
  extern "C" _KORCLIENT_LAYER_STEP(_korClient_##layer##_close)                                                         \
  {                                                                                                                    \
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "_korClient_" #layer "_close on '%s'",                                      \
                       sessionName(proxyOf(transport_p)->session_p));                                                  \
    return closeProxy(transport_p);                                                                                    \
  }                                                                                                                    \
  extern "C" _KORCLIENT_LAYER_EVENTS(_korClient_##layer##_unregisterForFdEvents)                                       \
  {                                                                                                                    \
    return _korClient_passThrough_unregisterForFdEvents(session_p, transport_p, events);                               \
  }                                                                                                                    \
  extern "C" _KORCLIENT_LAYER_READ(_korClient_##layer##_read)                                                          \
  {                                                                                                                    \
    return readThrough(transport_p, buf_p, bytesRead_p);                                                               \
  }                                                                                                                    \
  extern "C" _KORCLIENT_LAYER_CONTROL(_korClient_##layer##_tControl)                                                   \
  {                                                                                                                    \
    return _korClient_passThrough_control(transport_p, command, commandData_p);                                        \
  }                                                                                                                    \
  extern "C" const _korClient_transport_methods_t _korClient_##layer##Functions =                                      \
    _KORCLIENT_LAYER_RECORD(layer, _korClient_##layer##_open, flush, _korClient_##layer##_writeVector,                 \
                            _korClient_##layer##_read, layer##FdCallback);

/* ==== the proxied host entry ==== */

extern "C" void _korClient_proxy_releaseHostCopy(_korClient_transportProxy_t *proxy_p)
{
  if (proxy_p == nullptr) return;
  if (proxy_p->host_p != nullptr) {
    /* The copy holds the proxy password. */
    explicit_bzero(proxy_p->host_p, proxy_p->hostSize);
    free(proxy_p->host_p);
  }
  proxy_p->host_p = nullptr;
  proxy_p->hostSize = 0;
  proxy_p->targetHost_p = nullptr;
  proxy_p->authUserName_p = nullptr;
  proxy_p->authPassword_p = nullptr;
  proxy_p->connectAddr.host_p = nullptr;
  proxy_p->connectAddr.hostname_p = nullptr;
  proxy_p->connectAddr.hostname_len = 0;
  proxy_p->connectAddr.path_p = nullptr;
  proxy_p->connectAddr.path_len = 0;
}

extern "C" korClient_returnCode_t _korClient_proxy_initInetSocketStruct(const char *entry_p, int32_t targetPort,
                                                                        struct _korClient_session *session_p,
                                                                        _korClient_transportProxy_t *proxy_p,
                                                                        const char *schema_p, int32_t defaultPort)
{
  if (proxy_p == nullptr || schema_p == nullptr) {
    return _KORCLIENT_FAIL_NULL("Null proxy data '%p' or schema '%p'", (void *)proxy_p, (const void *)schema_p);
  }
  if (entry_p == nullptr) entry_p = "";

  /* 1. A fresh copy of the entry. */
  _korClient_proxy_releaseHostCopy(proxy_p);
  proxy_p->authenticationRequired = false;
  proxy_p->targetPort = targetPort;
  size_t entrySize = strlen(entry_p) + 1;
  proxy_p->host_p = (char *)malloc(entrySize);
  if (proxy_p->host_p == nullptr) {
    _korClient_maskedHostEntry m(entry_p);
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                "Could not allocate memory for session '%s' socks5 host entry '%s'",
                                sessionName(session_p), m.text);
  }
  memcpy(proxy_p->host_p, entry_p, entrySize);
  proxy_p->hostSize = entrySize;
  char *copy_p = proxy_p->host_p;

  /* 2. The separator. */
  char *sep_p = _korClient_getProxyHostSeparator(copy_p);
  if (sep_p == nullptr) {
    _korClient_maskedHostEntry m(entry_p);
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                         "No Proxy Server found in host string '%s' for session '%s'", m.text, sessionName(session_p));
    _korClient_proxy_releaseHostCopy(proxy_p);
    return KORCLIENT_FAIL;
  }

  /* 3. The router's host: port (after an IPv6 literal's "]") and path cut off. */
  *sep_p = '\0';
  proxy_p->targetHost_p = copy_p;
  char *open_p = strchr(copy_p, '[');
  char *close_p = open_p != nullptr ? strchr(open_p, ']') : nullptr;
  char *colon_p = strchr(close_p != nullptr ? close_p : copy_p, ':');
  if (colon_p != nullptr) *colon_p = '\0';
  char *slash_p = strchr(copy_p, '/');
  if (slash_p != nullptr) *slash_p = '\0';

  /* 4. The schema. A different one is reported and skipped all the same, but never beyond
   * the end of the entry. */
  char *rest_p = sep_p + 1;
  size_t schemaLen = strlen(schema_p);
  if (strncmp(rest_p, schema_p, schemaLen) != 0) {
    _korClient_maskedHostEntry m(entry_p);
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                         "Expected %s schema in host string '%s' for session '%s'", schema_p, m.text,
                         sessionName(session_p));
    if (strnlen(rest_p, schemaLen) < schemaLen) {
      _korClient_proxy_releaseHostCopy(proxy_p);
      return KORCLIENT_FAIL;
    }
  }
  rest_p += schemaLen;

  /* 5. User information, up to the last "@". */
  char *proxyHost_p = rest_p;
  char *at_p = strrchr(rest_p, '@');
  if (at_p != nullptr) {
    proxy_p->authenticationRequired = true;
    char *user_p = rest_p;
    char *split_p = (char *)memchr(user_p, ':', (size_t)(at_p - user_p));
    if (split_p == nullptr) {
      _korClient_maskedHostEntry m(entry_p);
      _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                           "No password found in proxy server authentication in host string '%s' for session '%s'",
                           m.text, sessionName(session_p));
      _korClient_proxy_releaseHostCopy(proxy_p);
      return KORCLIENT_FAIL;
    }
    *split_p = '\0';
    *at_p = '\0';
    char *password_p = split_p + 1;
    if ((size_t)(split_p - user_p) > _KORCLIENT_PROXY_MAX_AUTH_LEN) {
      _korClient_maskedHostEntry m(entry_p);
      _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                           "Username '%s' in proxy server authentication in host string '%s' exceeds maximum (%d)",
                           _korClient_maskSecret(user_p), m.text, _KORCLIENT_PROXY_MAX_AUTH_LEN);
      _korClient_proxy_releaseHostCopy(proxy_p);
      return KORCLIENT_FAIL;
    }
    if ((size_t)(at_p - password_p) > _KORCLIENT_PROXY_MAX_AUTH_LEN) {
      _korClient_maskedHostEntry m(entry_p);
      _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                           "Password in proxy server authentication in host string '%s' exceeds maximum (%d)", m.text,
                           _KORCLIENT_PROXY_MAX_AUTH_LEN);
      _korClient_proxy_releaseHostCopy(proxy_p);
      return KORCLIENT_FAIL;
    }
    proxy_p->authUserName_p = user_p;
    proxy_p->authPassword_p = password_p;
    proxyHost_p = at_p + 1;
  }

  /* 6. What the login tells the router about the path taken. */
  if (session_p != nullptr) {
    /* Cut to the description's room when the proxy's name is long. */
    int n = snprintf(session_p->proxyDescription_a, sizeof(session_p->proxyDescription_a), "via proxy: %s%s", schema_p,
                     proxyHost_p);
    if (n < 0) session_p->proxyDescription_a[0] = '\0';
  }

  /* 7. The proxy server's own address; the session's host validation decides whether it is
   * resolved now or by the socket layer at connect time. */
  memset(&proxy_p->connectAddr, 0, sizeof(proxy_p->connectAddr));
  proxy_p->connectAddr.host_p = proxyHost_p;
  bool validate = session_p == nullptr || session_p->shared_p == nullptr ||
                  session_p->shared_p->sessionProps.validateHost != _KORCLIENT_VALIDATE_HOST_NONE;
  korClient_returnCode_t rc = _korClient_initInetSocketStruct(proxyHost_p, &proxy_p->connectAddr, validate);
  if (rc != KORCLIENT_OK) {
    _korClient_proxy_releaseHostCopy(proxy_p);
    return rc;
  }
  if (proxy_p->connectAddr.port == 0) {
    proxy_p->connectAddr.port = defaultPort;
    *_korClient_sockaddr_port_p(&proxy_p->connectAddr.addr_storage) = htons((uint16_t)defaultPort);
  }
  return KORCLIENT_OK;
}

/* ==== SOCKS5 ==== */

namespace {

constexpr uint8_t kSocksVersion = 0x05;
constexpr uint8_t kAuthVersion = 0x01;
constexpr uint8_t kMethodNone = 0x00;
constexpr uint8_t kMethodUserPassword = 0x02;
constexpr uint8_t kAddrIPv4 = 0x01;
constexpr uint8_t kAddrName = 0x03;
constexpr uint8_t kAddrIPv6 = 0x04;
constexpr size_t kMaxTargetName = 255;
constexpr size_t kMaxIPv6Text = 64;

/* The greeting: without user information one method (none), with it two (none, user and
 * password). */
korClient_returnCode_t sendGreeting(_korClient_transport_t *transport_p)
{
  static const uint8_t kNoAuth[] = {kSocksVersion, 1, kMethodNone};
  static const uint8_t kWithAuth[] = {kSocksVersion, 2, kMethodNone, kMethodUserPassword};
  if (proxyOf(transport_p)->authenticationRequired) return sendHandshake(transport_p, kWithAuth, sizeof(kWithAuth));
  return sendHandshake(transport_p, kNoAuth, sizeof(kNoAuth));
}

/* 01, the user name's length and bytes, the password's length and bytes. */
korClient_returnCode_t sendAuthentication(_korClient_transport_t *transport_p)
{
  _korClient_transportProxy_t *p = proxyOf(transport_p);
  const char *user_p = p->authUserName_p != nullptr ? p->authUserName_p : "";
  const char *password_p = p->authPassword_p != nullptr ? p->authPassword_p : "";
  size_t userLen = strlen(user_p);
  size_t passwordLen = strlen(password_p);
  uint8_t request[kSocks5RequestSize];
  _korClient_writeCursor w(request, sizeof(request));
  w.u8(kAuthVersion);
  w.u8((uint8_t)userLen);
  w.bytes(user_p, userLen);
  w.u8((uint8_t)passwordLen);
  w.bytes(password_p, passwordLen);
  korClient_returnCode_t rc;
  if (w.failed() || userLen > _KORCLIENT_PROXY_MAX_AUTH_LEN || passwordLen > _KORCLIENT_PROXY_MAX_AUTH_LEN) {
    rc = _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                              "SOCKS5: user name or password exceeds maximum (%d) for session '%s'",
                              _KORCLIENT_PROXY_MAX_AUTH_LEN, sessionName(p->session_p));
  } else {
    rc = sendHandshake(transport_p, request, w.pos());
  }
  explicit_bzero(request, sizeof(request));
  return rc;
}

/* 05 01 00, the router's address (IPv4, bracketed IPv6 literal or name), its port. */
korClient_returnCode_t sendConnectRequest(_korClient_transport_t *transport_p)
{
  _korClient_transportProxy_t *p = proxyOf(transport_p);
  const char *target_p = p->targetHost_p != nullptr ? p->targetHost_p : "";
  uint8_t request[kSocks5RequestSize];
  _korClient_writeCursor w(request, sizeof(request));
  w.u8(kSocksVersion);
  w.u8(0x01); /* CONNECT */
  w.u8(0x00);
  uint8_t addr[16];
  const char *open_p = strchr(target_p, '[');
  const char *close_p = open_p != nullptr ? strchr(open_p, ']') : nullptr;
  bool done = false;
  if (_korClient_pton(AF_INET, target_p, addr, sizeof(addr)) == 4) {
    w.u8(kAddrIPv4);
    w.bytes(addr, 4);
    done = true;
  } else if (close_p != nullptr) {
    /* the literal between the brackets, without its zone mark */
    const char *end_p = close_p;
    const char *zone_p = (const char *)memchr(open_p, '%', (size_t)(close_p - open_p));
    if (zone_p != nullptr) end_p = zone_p;
    size_t n = (size_t)(end_p - (open_p + 1));
    char literal[kMaxIPv6Text + 1];
    if (n <= kMaxIPv6Text) {
      memcpy(literal, open_p + 1, n);
      literal[n] = '\0';
      if (_korClient_pton(AF_INET6, literal, addr, sizeof(addr)) == 16) {
        w.u8(kAddrIPv6);
        w.bytes(addr, 16);
        done = true;
      }
    }
  }
  if (!done) {
    size_t n = strlen(target_p);
    if (n > kMaxTargetName) {
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                  "SOCKS5: Target host name '%s' exceeds maximum length of %d ",
                                  Quote(target_p, n).text, (int)kMaxTargetName);
    }
    w.u8(kAddrName);
    w.u8((uint8_t)n);
    w.bytes(target_p, n);
  }
  w.be16((uint16_t)p->targetPort);
  p->state = CONNECTION_REQUEST;
  p->bytesInBuf = 0;
  p->connectResponseSize = kSocks5FirstReplySize;
  return sendHandshake(transport_p, request, w.pos());
}

/* The method selection and authentication replies are two bytes, a version (a wrong one is only
 * logged) and an answer: true once both are in (the buffer is then consumed); false with *rc_p
 * the read's failure, or OK with *waiting_p set while they are not. */
bool twoByteReply(_korClient_transport_t *transport_p, ReadFailure &read, bool *waiting_p, korClient_returnCode_t *rc_p,
                  uint8_t expectedVersion, const char *versionName_p, const char *replyName_p, uint8_t *answer_p)
{
  _korClient_transportProxy_t *p = proxyOf(transport_p);
  int32_t gained;
  read.take(readReply(transport_p, _KORCLIENT_SOCKS5_RECV_BUFFER_SIZE, 2, &gained));
  if (p->bytesInBuf < 2) {
    *rc_p = read.failed ? read.result() : KORCLIENT_OK;
    *waiting_p = !read.failed;
    return false;
  }
  _korClient_readCursor c(p->recvBuffer_p, 2);
  uint8_t version = c.u8();
  *answer_p = c.u8();
  p->bytesInBuf = 0;
  if (version != expectedVersion) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "Invalid SOCKS5 %sversion '0x%x' (expected '0x%02x') seen in %s response",
                       versionName_p, (unsigned)version, (unsigned)expectedVersion, replyName_p);
  }
  return true;
}

/* ID_METHODS_SELECTION on READ: the method the proxy chose. */
korClient_returnCode_t methodReply(_korClient_transport_t *transport_p, bool *waiting_p)
{
  _korClient_transportProxy_t *p = proxyOf(transport_p);
  ReadFailure read;
  korClient_returnCode_t rc;
  uint8_t method;
  if (!twoByteReply(transport_p, read, waiting_p, &rc, kSocksVersion, "", "method selection", &method)) return rc;
  if (method == kMethodNone) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "SOCKS5: Server returned NO AUTHENTICATION REQUIRED");
    return read.failed ? read.result() : sendConnectRequest(transport_p);
  }
  if (method == kMethodUserPassword && p->authenticationRequired) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "SOCKS5: Server returned Username/Password required");
    p->state = AUTHENTICATION;
    return read.failed ? read.result() : sendAuthentication(transport_p);
  }
  return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PROXY_AUTH_REQUIRED, KORCLIENT_LOG_NOTICE,
                              "SOCKS5 server returned invalid method '0x%x' in method selection response in session %s",
                              (unsigned)method, _korClient_getNetworkInfoString(p->session_p));
}

/* AUTHENTICATION on READ: whether the proxy took the user name and password. */
korClient_returnCode_t authenticationReply(_korClient_transport_t *transport_p, bool *waiting_p)
{
  _korClient_transportProxy_t *p = proxyOf(transport_p);
  ReadFailure read;
  korClient_returnCode_t rc;
  uint8_t status;
  if (!twoByteReply(transport_p, read, waiting_p, &rc, kAuthVersion, "Authentication ", "authentication", &status)) {
    return rc;
  }
  if (status != 0) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PROXY_AUTH_FAILURE, KORCLIENT_LOG_NOTICE,
                                "SOCKS5 server rejected authentication '0x%x' in authenticationresponse in session %s",
                                (unsigned)status, _korClient_getNetworkInfoString(p->session_p));
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "SOCKS5: Server accepted authentication");
  return read.failed ? read.result() : sendConnectRequest(transport_p);
}

/* CONNECTION_REQUEST on READ: the connect reply. Its size is known once the address type (and,
 * for a name, its length) is in: 10 bytes for IPv4, 22 for IPv6, 7 plus the name for a name. */
korClient_returnCode_t connectReply(_korClient_transport_t *transport_p, bool *waiting_p, bool *connected_p)
{
  _korClient_transportProxy_t *p = proxyOf(transport_p);
  int32_t gained = 0;
  size_t want = p->bytesInBuf < (int32_t)kSocks5ReplyHead ? kSocks5ReplyHead : (size_t)p->connectResponseSize;
  ReadFailure read;
  read.take(readReply(transport_p, _KORCLIENT_SOCKS5_RECV_BUFFER_SIZE, want, &gained));
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "SOCKS5: Connect Request read %d bytes", (int)gained);
  if (p->bytesInBuf < (int32_t)kSocks5ReplyHead) {
    if (read.failed) return read.result();
    *waiting_p = true;
    return KORCLIENT_OK;
  }
  korClient_returnCode_t rc = KORCLIENT_OK;
  _korClient_readCursor head(p->recvBuffer_p, kSocks5ReplyHead);
  uint8_t version = head.u8();
  uint8_t reply = head.u8();
  head.skip(1);
  uint8_t addrType = head.u8();
  uint8_t nameLen = head.u8();
  if (version != kSocksVersion) {
    rc = _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PROTOCOL_ERROR, KORCLIENT_LOG_NOTICE,
                              "Invalid SOCKS5 version '0x%x' (expected '0x05') seen in connection response",
                              (unsigned)version);
  }
  if (reply != 0) {
    rc = _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_NOTICE,
                              "SOCKS5 server rejected connection '0x%x' in connection response", (unsigned)reply);
  }
  if (rc != KORCLIENT_OK) return rc;
  int32_t total;
  switch (addrType) {
    case kAddrIPv4:
      total = 10;
      break;
    case kAddrName:
      total = 7 + nameLen;
      break;
    case kAddrIPv6:
      total = 22;
      break;
    default:
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PROTOCOL_ERROR, KORCLIENT_LOG_NOTICE,
                                  "Invalid SOCKS5 address type '0x%x' seen in connection response in session %s",
                                  (unsigned)addrType, _korClient_getNetworkInfoString(p->session_p));
  }
  p->connectResponseSize = total;
  if (read.failed) return read.result();
  if (p->bytesInBuf < total) {
    read.take(readReply(transport_p, _KORCLIENT_SOCKS5_RECV_BUFFER_SIZE, (size_t)total, &gained));
    if (gained != 0) _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "SOCKS5: Connect Request read %d bytes", (int)gained);
    if (read.failed) return read.result();
    if (p->bytesInBuf < total) {
      *waiting_p = true;
      return KORCLIENT_OK;
    }
  }
  /* The whole reply: the address the proxy bound for the tunnel. */
  _korClient_readCursor c(p->recvBuffer_p, (size_t)total);
  c.skip(4);
  if (addrType == kAddrIPv4) {
    const uint8_t *a = c.bytes(4);
    uint16_t port = c.be16();
    if (!c.failed()) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "SOCKS5: Target connected, Server bind address '%d.%d.%d.%d:%d", a[0],
                         a[1], a[2], a[3], (int)port);
    }
  } else if (_KORCLIENT_LOG_IS_ON(KORCLIENT_LOG_CATEGORY_SDK, KORCLIENT_LOG_INFO)) {
    char text[3 * 16 + 1] = "";
    const char *shown_p = text;
    Quote name("", 0);
    if (addrType == kAddrName) {
      size_t n = c.u8();
      const uint8_t *b = c.bytes(n);
      if (b != nullptr) name = Quote(b, n);
      shown_p = name.text;
    } else {
      const uint8_t *b = c.bytes(16);
      for (size_t i = 0; b != nullptr && i < 16; i++) {
        snprintf(text + 3 * i, sizeof(text) - 3 * i, i == 0 ? "%02x" : ":%02x", b[i]);
      }
    }
    uint16_t port = c.be16();
    if (!c.failed()) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "SOCKS5: Target connected, Server bind address '%s:%d'", shown_p,
                         (int)port);
    }
  }
  p->bytesInBuf = 0;
  *connected_p = true;
  return KORCLIENT_OK;
}

} // namespace

namespace {

/* After the connect to the proxy: the first request of the handshake. */
void startSocks5(_korClient_transport_t *transport_p)
{
  _korClient_transportProxy_t *p = proxyOf(transport_p);
  p->state = ID_METHODS_SELECTION;
  p->bytesInBuf = 0;
}

/* Each step may send the next request and then find its reply already there; the proxy answers
 * once it has the whole request. */
korClient_returnCode_t socks5Replies(_korClient_transport_t *transport_p, bool *connected_p)
{
  _korClient_transportProxy_t *p = proxyOf(transport_p);
  korClient_returnCode_t rc = KORCLIENT_OK;
  for (bool waiting = false; rc == KORCLIENT_OK && !waiting && !*connected_p && p->txPending_p == nullptr;) {
    switch (p->state) {
      case ID_METHODS_SELECTION:
        rc = methodReply(transport_p, &waiting);
        break;
      case AUTHENTICATION:
        rc = authenticationReply(transport_p, &waiting);
        break;
      default:
        rc = connectReply(transport_p, &waiting, connected_p);
        break;
    }
  }
  return rc;
}

bool socks5Handshaking(_korClient_proxyState_t state)
{
  return state == ID_METHODS_SELECTION || state == AUTHENTICATION || state == CONNECTION_REQUEST;
}

/* What the two handshakes do differently on the descriptor's events. */
struct Handshake {
  const char *stateTag_p; /* in "received in ... state" */
  const char *errorTag_p; /* in "...: error attempting transport connection" */
  const char *callbackName_p;
  bool closedIsKnown;                                   /* CLOSED passes up quietly (else: an invalid state) */
  void (*start_p)(_korClient_transport_t *transport_p); /* before READ is asked for */
  korClient_returnCode_t (*send_p)(_korClient_transport_t *transport_p); /* the first request */
  bool (*handshaking_p)(_korClient_proxyState_t state);
  korClient_returnCode_t (*replies_p)(_korClient_transport_t *transport_p, bool *connected_p);
};

void handshakeEvents(const Handshake &h, korClient_opaqueContext_pt opaqueContext_p, int fd, korClient_fdEvent_t events,
                     void *user_p)
{
  _korClient_transport_t *transport_p = (_korClient_transport_t *)user_p;
  _korClient_transportProxy_t *p = proxyOf(transport_p);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Fd %d event(s) %x received in %s state %s", fd, (unsigned)events,
                     h.stateTag_p, stateName(p->state));
  if (events & KORCLIENT_FD_EVENT_ERROR) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "%s: error attempting transport connection", h.errorTag_p);
    passUp(opaqueContext_p, fd, events, transport_p);
    return;
  }
  if (p->state == TRANSPORT_OPEN) {
    if (p->handshakeFailed || (events & KORCLIENT_FD_EVENT_WRITE) == 0) return;
    /* The connect to the proxy is complete. */
    h.start_p(transport_p);
    if (needOwnEvents(transport_p, KORCLIENT_FD_EVENT_READ) != KORCLIENT_OK || h.send_p(transport_p) != KORCLIENT_OK) {
      failHandshake(opaqueContext_p, fd, transport_p);
    }
    return;
  }
  if (h.handshaking_p(p->state)) {
    if (p->handshakeFailed) return;
    korClient_returnCode_t rc = KORCLIENT_OK;
    if ((events & KORCLIENT_FD_EVENT_WRITE) && p->txPending_p != nullptr) rc = sendPending(transport_p);
    bool connected = false;
    if (rc == KORCLIENT_OK && (events & KORCLIENT_FD_EVENT_READ)) rc = h.replies_p(transport_p, &connected);
    if (rc != KORCLIENT_OK) {
      failHandshake(opaqueContext_p, fd, transport_p);
    } else if (connected) {
      tunnelUp(opaqueContext_p, fd, transport_p);
    }
    return;
  }
  if (p->state == CLOSED && h.closedIsKnown) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Fd %d event(s) %x received in %s state CLOSED", fd, (unsigned)events,
                       h.stateTag_p);
  } else if (p->state != TARGET_CONNECTED) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "%s() found module state '%d' invalid", h.callbackName_p, (int)p->state);
  }
  passUp(opaqueContext_p, fd, events, transport_p);
}

constexpr Handshake kSocks5Handshake = {"SOCKS5",    "Socks5",     "socks5FdCallback", true,
                                        startSocks5, sendGreeting, socks5Handshaking,  socks5Replies};

} // namespace

extern "C" void socks5FdCallback(korClient_opaqueContext_pt opaqueContext_p, int fd, korClient_fdEvent_t events,
                                 void *user_p)
{
  handshakeEvents(kSocks5Handshake, opaqueContext_p, fd, events, user_p);
}

/* The SOCKS5 layer flushes with the HTTP CONNECT layer's flush (the same pass-through). */
_KORCLIENT_PROXY_LAYER(socks5, _korClient_httpc_flush, kSocks5Schema, _KORCLIENT_SOCKS5_DEFAULT_PORT,
                       _KORCLIENT_SOCKS5_RECV_BUFFER_SIZE, "socks5")

/* ==== HTTP CONNECT ==== */

extern "C" const _korClient_httpc_statusToError_t korClient_httpc_statusToErrror_as[] = {
  {"Proxy Authentication Required", KORCLIENT_SUBCODE_PROXY_AUTH_REQUIRED},
  /* some proxies answer rejected credentials with 401 instead of 407 */
  {"Unauthorized", KORCLIENT_SUBCODE_PROXY_AUTH_REQUIRED},
  {nullptr, KORCLIENT_SUBCODE_OK},
};

namespace {

/* What the reply head says, once it is complete. */
struct ResponseHead {
  size_t statusStart = 0;     /* the status line, from here */
  size_t statusLen = 0;       /* its characters, CR LF not included */
  size_t reasonStart = 0;     /* the reason phrase, to the end of the status line */
  size_t headLen = 0;         /* through the CR LF of the empty line that ends the head */
  uint32_t badVersion = 0;    /* the version shown in the bad-version text */
  int statusCode = 0;         /* three digits */
  int64_t contentLength = -1; /* announced, at most INT32_MAX; -1 when none */
};

enum class HeadParse { NeedMore, Complete, BadVersion };

inline bool isLws(char c)
{
  return c == ' ' || c == '\t';
}

/* The CR of the first CR LF at or after i that is not followed by white space (a fold, which is
 * overwritten with two blanks so the line reads as one). False: more bytes are needed to tell. */
bool lineEnd(char *b, size_t n, size_t i, size_t *end_p)
{
  for (; i + 1 < n; i++) {
    if (b[i] != '\r' || b[i + 1] != '\n') continue;
    if (i + 2 >= n) return false;
    if (isLws(b[i + 2])) {
      b[i] = ' ';
      b[i + 1] = ' ';
      continue;
    }
    *end_p = i;
    return true;
  }
  return false;
}

/* A decimal number of at most maxDigits digits at b[*i_p] (none: 0 digits taken). False when it
 * has more digits. */
bool decimal(const char *b, size_t end, size_t *i_p, unsigned maxDigits, uint64_t *value_p, unsigned *digits_p)
{
  uint64_t v = 0;
  unsigned d = 0;
  size_t i = *i_p;
  for (; i < end && b[i] >= '0' && b[i] <= '9'; i++, d++) {
    if (d == maxDigits) return false;
    v = v * 10 + (uint64_t)(b[i] - '0');
  }
  *i_p = i;
  *value_p = v;
  *digits_p = d;
  return true;
}

/* Parses the head of a CONNECT reply held in b (n bytes; folds are joined in place). The bytes
 * are parsed again from the start each time more arrive. */
HeadParse parseResponseHead(char *b, size_t n, ResponseHead *h)
{
  size_t i = 0;
  /* leading white space, folds and empty lines */
  for (;;) {
    if (i < n && isLws(b[i])) {
      i++;
    } else if (i + 1 < n && b[i] == '\r' && b[i + 1] == '\n') {
      if (i + 2 >= n) return HeadParse::NeedMore;
      if (isLws(b[i + 2])) {
        b[i] = ' ';
        b[i + 1] = ' ';
      }
      i += 2;
    } else {
      break;
    }
  }
  size_t end;
  if (!lineEnd(b, n, i, &end)) return HeadParse::NeedMore;
  h->statusStart = i;
  h->statusLen = end - i;
  /* "HTTP/1." minor version, a blank, a three-digit status code, a blank */
  h->badVersion = (uint32_t)-1;
  if (h->statusLen + 2 < 14 || strncasecmp(b + i, "HTTP/1.", 7) != 0) return HeadParse::BadVersion;
  size_t j = i + 7;
  uint64_t minor = 0, code = 0;
  unsigned digits = 0;
  if (!decimal(b, end, &j, 9, &minor, &digits)) return HeadParse::BadVersion;
  h->badVersion = (uint32_t)minor;
  if (j >= end || b[j] != ' ') return HeadParse::BadVersion;
  j++;
  if (!decimal(b, end, &j, 3, &code, &digits) || digits != 3 || j >= end || b[j] != ' ') return HeadParse::BadVersion;
  h->statusCode = (int)code;
  h->reasonStart = j + 1;
  /* header lines up to the empty line */
  size_t k = end + 2;
  for (;;) {
    if (k + 2 > n) return HeadParse::NeedMore;
    if (b[k] == '\r' && b[k + 1] == '\n') {
      h->headLen = k + 2;
      return HeadParse::Complete;
    }
    size_t e;
    if (!lineEnd(b, n, k, &e)) return HeadParse::NeedMore;
    static const char kContentLength[] = "Content-Length:";
    constexpr size_t kLen = sizeof(kContentLength) - 1;
    if (e - k >= kLen && strncasecmp(b + k, kContentLength, kLen) == 0) {
      size_t v = k + kLen;
      while (v < e && isLws(b[v])) v++;
      uint64_t value = 0;
      unsigned d = 0;
      /* bounded: a longer number counts as the largest value (it is only ever shown) */
      if (!decimal(b, e, &v, 10, &value, &d) || value > INT32_MAX) value = INT32_MAX;
      h->contentLength = (int64_t)value;
    }
    k = e + 2;
  }
}

/* A failing status: the sub-code from the reason phrase (the table), stored with the status
 * line. */
korClient_returnCode_t failByStatus(_korClient_transportProxy_t *p, const char *b, const ResponseHead &h)
{
  korClient_subCode_t subCode = KORCLIENT_SUBCODE_PROTOCOL_ERROR;
  size_t reasonLen = h.statusStart + h.statusLen - h.reasonStart;
  for (const _korClient_httpc_statusToError_t *row_p = korClient_httpc_statusToErrror_as; row_p->reason_p != nullptr;
       row_p++) {
    size_t rowLen = strlen(row_p->reason_p);
    if (reasonLen >= rowLen && strncasecmp(b + h.reasonStart, row_p->reason_p, rowLen) == 0) {
      subCode = row_p->subCode;
      break;
    }
  }
  if (subCode == KORCLIENT_SUBCODE_PROXY_AUTH_REQUIRED && p->authenticationRequired) {
    subCode = KORCLIENT_SUBCODE_PROXY_AUTH_FAILURE;
  }
  return _KORCLIENT_FAIL_TEXT(subCode, KORCLIENT_LOG_NOTICE, "HTTPC: Connection Request Failed '%s' on '%s'",
                              Quote(b + h.statusStart, h.statusLen).text,
                              _korClient_getNetworkInfoString(p->session_p));
}

/* CONNECTION_REQUEST on READ: more of the reply, and the head parsed again. */
korClient_returnCode_t connectResponse(_korClient_transport_t *transport_p, bool *connected_p)
{
  _korClient_transportProxy_t *p = proxyOf(transport_p);
  int32_t gained = 0;
  ReadFailure read;
  read.take(readReply(transport_p, _KORCLIENT_HTTPC_RECV_BUFFER_SIZE, (size_t)p->connectResponseSize, &gained));
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "HTTPC: Connect Request read %d bytes", (int)gained);
  char *b = (char *)p->recvBuffer_p;
  size_t held = (size_t)p->bytesInBuf;
  b[held] = '\0'; /* the buffer has one byte more than a head may take */
  ResponseHead h;
  switch (parseResponseHead(b, held, &h)) {
    case HeadParse::NeedMore:
      if (read.failed) return read.result();
      if (held >= (size_t)_KORCLIENT_HTTPC_MAX_RESPONSE_HEAD) {
        return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PROTOCOL_ERROR, KORCLIENT_LOG_NOTICE,
                                    "HTTPC: Connection Response head exceeds %d bytes on '%s'",
                                    _KORCLIENT_HTTPC_MAX_RESPONSE_HEAD, _korClient_getNetworkInfoString(p->session_p));
      }
      return KORCLIENT_OK;
    case HeadParse::BadVersion:
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PROTOCOL_ERROR, KORCLIENT_LOG_NOTICE,
                                  "HTTPC: Bad received HTTP version (%lu) in '%s' for session '%s'",
                                  (unsigned long)h.badVersion, Quote(b + h.statusStart, h.statusLen).text,
                                  _korClient_getNetworkInfoString(p->session_p));
    case HeadParse::Complete:
      break;
  }
  if (h.statusCode < 200 || h.statusCode > 299) {
    /* the body of a refusal is of no interest */
    return failByStatus(p, b, h);
  }
  /* A client ignores Content-Length in a 2xx reply to CONNECT: the tunnel starts right after the
   * head. Since the router never speaks first, anything already behind the head is not the
   * router's. */
  if (held > h.headLen) {
    return _KORCLIENT_FAIL_TEXT(
      KORCLIENT_SUBCODE_PROTOCOL_ERROR, KORCLIENT_LOG_NOTICE,
      "HTTPC: Connection Response with Content-Length = %d, followed by unexpected data on '%s'",
      h.contentLength < 0 ? 0 : (int)h.contentLength, _korClient_getNetworkInfoString(p->session_p));
  }
  if (read.failed) return read.result(); /* the proxy hung up behind its reply */
  *connected_p = true;
  return KORCLIENT_OK;
}

} // namespace

extern "C" korClient_returnCode_t _korClient_httpc_sendConnectionRequest(_korClient_transport_t *transport_p)
{
  _korClient_transportProxy_t *p = proxyOf(transport_p);
  korClient_version_info_pt version_p = nullptr;
  const char *version = "";
  const char *variant = "";
  if (korClient_version_get(&version_p) == KORCLIENT_OK && version_p != nullptr) {
    version = version_p->version_p != nullptr ? version_p->version_p : "";
    variant = version_p->variant_p != nullptr ? version_p->variant_p : "";
  }
  const char *target_p = p->targetHost_p != nullptr ? p->targetHost_p : "";
  /* "user:password" in base64; its room is wiped with the request */
  char *credentials_p = nullptr;
  size_t credentialsRoom = 0;
  if (p->authenticationRequired) {
    const char *user_p = p->authUserName_p != nullptr ? p->authUserName_p : "";
    const char *password_p = p->authPassword_p != nullptr ? p->authPassword_p : "";
    size_t plainLen = strlen(user_p) + 1 + strlen(password_p);
    const size_t encodedRoom = _korClient_b64EncodedSize(plainLen);
    credentialsRoom = encodedRoom + plainLen + 1;
    credentials_p = (char *)malloc(credentialsRoom);
    if (credentials_p == nullptr) {
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                  "Could not allocate memory for session '%s' HTTPC credentials",
                                  sessionName(p->session_p));
    }
    char *plain_p = credentials_p + encodedRoom;
    snprintf(plain_p, plainLen + 1, "%s:%s", user_p, password_p);
    korClient_returnCode_t b64Rc = _korClient_b64EncodeNetworkString(plain_p, plainLen, credentials_p, encodedRoom);
    explicit_bzero(plain_p, plainLen + 1);
    if (b64Rc != KORCLIENT_OK) {
      explicit_bzero(credentials_p, credentialsRoom);
      free(credentials_p);
      return KORCLIENT_FAIL;
    }
  }
  static const char kFormat[] = "CONNECT %s:%d HTTP/1.1\r\nHOST: %s\r\nProxy-Connection: keep-alive\r\n"
                                "Accept-Encoding: identity\r\nUser-Agent: %s (%s) \r\n%s%s%s\r\n";
  const char *authHead = credentials_p != nullptr ? "Proxy-Authorization: Basic " : "";
  const char *authTail = credentials_p != nullptr ? "\r\n" : "";
  const char *auth = credentials_p != nullptr ? credentials_p : "";
  char local[kHttpcRequestSize];
  char *request_p = local;
  int n = snprintf(local, sizeof(local), kFormat, target_p, (int)p->targetPort, target_p, version, variant, authHead,
                   auth, authTail);
  /* A long target host with long credentials: the request gets the room it needs. */
  if (n >= 0 && (size_t)n >= sizeof(local)) {
    request_p = (char *)malloc((size_t)n + 1);
    if (request_p != nullptr) {
      snprintf(request_p, (size_t)n + 1, kFormat, target_p, (int)p->targetPort, target_p, version, variant, authHead,
               auth, authTail);
    }
  }
  korClient_returnCode_t rc;
  if (n < 0 || request_p == nullptr) {
    rc = _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                              "Could not allocate memory for session '%s' HTTPC request", sessionName(p->session_p));
  } else {
    rc = sendHandshake(transport_p, request_p, (size_t)n);
  }
  explicit_bzero(local, sizeof(local));
  if (request_p != local && request_p != nullptr) {
    explicit_bzero(request_p, (size_t)n + 1);
    free(request_p);
  }
  if (credentials_p != nullptr) {
    explicit_bzero(credentials_p, credentialsRoom);
    free(credentials_p);
  }
  return rc;
}

namespace {

void startHttpc(_korClient_transport_t *transport_p)
{
  _korClient_transportProxy_t *p = proxyOf(transport_p);
  p->state = CONNECTION_REQUEST;
  p->connectResponseSize = _KORCLIENT_HTTPC_MAX_RESPONSE_HEAD;
  p->bytesInBuf = 0;
}

/* The proxy answers once it has the whole request. */
korClient_returnCode_t httpcReply(_korClient_transport_t *transport_p, bool *connected_p)
{
  if (proxyOf(transport_p)->txPending_p != nullptr) return KORCLIENT_OK;
  return connectResponse(transport_p, connected_p);
}

bool httpcHandshaking(_korClient_proxyState_t state)
{
  return state == CONNECTION_REQUEST;
}

constexpr Handshake kHttpcHandshake = {
  "HTTPC",          "Httpc",   "httpcFdCallback", false, startHttpc, _korClient_httpc_sendConnectionRequest,
  httpcHandshaking, httpcReply};

} // namespace

extern "C" void httpcFdCallback(korClient_opaqueContext_pt opaqueContext_p, int fd, korClient_fdEvent_t events,
                                void *user_p)
{
  handshakeEvents(kHttpcHandshake, opaqueContext_p, fd, events, user_p);
}

extern "C" korClient_returnCode_t _korClient_httpc_flush(_korClient_transport_t *transport_p)
{
  return _korClient_passThrough_flush(transport_p);
}

_KORCLIENT_PROXY_LAYER(httpc, _korClient_httpc_flush, kHttpcSchema, _KORCLIENT_HTTPC_DEFAULT_PORT,
                       _KORCLIENT_HTTPC_RECV_BUFFER_SIZE, "HTTPC")
