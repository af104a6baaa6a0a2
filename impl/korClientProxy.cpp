// Proxy layers (SOCKS5 and HTTP CONNECT): taking a proxied host entry apart.
//
// A proxied entry is the router's host (with optional port and path), the separator "%", the
// proxy's schema, optional user information ("user:password@") and the proxy's host and port.
// The separator is the first "%" outside an IPv6 literal, the user information runs to the
// last "@", and only the first ":" in it splits user name from password, so a password may hold
// any character. Texts that show the entry show its user information masked.

#include "_korClientOS.h"
#include "_korClientSession.h"
#include "_korClientTransport.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char *sessionName(const _korClient_session_t *session_p)
{
  return session_p != nullptr ? session_p->debugName_a : "";
}

} // namespace

extern "C" void _korClient_proxy_releaseHostCopy(_korClient_transportProxy_t *proxy_p)
{
  if (proxy_p == nullptr) return;
  if (proxy_p->host_p != nullptr) {
    // The copy holds the proxy password.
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

  // 1. A fresh copy of the entry.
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

  // 2. The separator.
  char *sep_p = _korClient_getProxyHostSeparator(copy_p);
  if (sep_p == nullptr) {
    _korClient_maskedHostEntry m(entry_p);
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                         "No Proxy Server found in host string '%s' for session '%s'", m.text, sessionName(session_p));
    _korClient_proxy_releaseHostCopy(proxy_p);
    return KORCLIENT_FAIL;
  }

  // 3. The router's host: port (after an IPv6 literal's "]") and path cut off.
  *sep_p = '\0';
  proxy_p->targetHost_p = copy_p;
  char *open_p = strchr(copy_p, '[');
  char *close_p = open_p != nullptr ? strchr(open_p, ']') : nullptr;
  char *colon_p = strchr(close_p != nullptr ? close_p : copy_p, ':');
  if (colon_p != nullptr) *colon_p = '\0';
  char *slash_p = strchr(copy_p, '/');
  if (slash_p != nullptr) *slash_p = '\0';

  // 4. The schema. A different one is reported and skipped all the same, but never beyond
  // the end of the entry.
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

  // 5. User information, up to the last "@".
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

  // 6. What the login tells the router about the path taken.
  if (session_p != nullptr) {
    // Cut to the description's room when the proxy's name is long.
    int n = snprintf(session_p->proxyDescription_a, sizeof(session_p->proxyDescription_a), "via proxy: %s%s", schema_p,
                     proxyHost_p);
    if (n < 0) session_p->proxyDescription_a[0] = '\0';
  }

  // 7. The proxy server's own address; the session's host validation decides whether it is
  // resolved now or by the socket layer at connect time.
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
