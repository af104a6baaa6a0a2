// Fuzzes the host-list entry parser, the proxy-entry parse of the proxy layers and the helpers
// that take an entry apart: no parse may read past the entry, and the slices and pieces they
// report must lie inside it.

#include "_korClientOS.h"
#include "_korClientSession.h"
#include "_korClientTransport.h"

#include <cstdlib>
#include <cstring>

static _korClient_session_pt session_p;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  korClient_initialize(KORCLIENT_LOG_EMERGENCY, nullptr);
  // Proxy hosts are parsed, not resolved: the fuzzer does no name look-ups.
  session_p = (_korClient_session_pt)calloc(1, sizeof(_korClient_session_t));
  _korClient_handleSessionDefaultProps(session_p);
  session_p->shared_p->sessionProps.validateHost = _KORCLIENT_VALIDATE_HOST_NONE;
  return 0;
}

static bool inside(const char *p, const char *base, size_t size)
{
  return p == nullptr || (p >= base && p < base + size);
}

static void check(bool ok)
{
  if (!ok) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // An exact-size, terminated copy: any read beyond the terminator is caught.
  char *entry = (char *)malloc(size + 1);
  if (entry == nullptr) return 0;
  memcpy(entry, data, size);
  entry[size] = '\0';
  size_t len = strlen(entry);

  _korClient_sockAddr_t addr;
  memset(&addr, 0, sizeof(addr));
  addr.host_p = entry;
  if (_korClient_initInetSocketStruct(entry, &addr, 0) == KORCLIENT_OK) {
    if (addr.hostname_p != nullptr) {
      check(addr.hostname_p >= entry && addr.hostname_p + addr.hostname_len <= entry + len);
    }
    if (addr.path_p != nullptr) {
      check(addr.path_p >= entry && addr.path_p + addr.path_len <= entry + len && addr.path_p[0] == '/');
      check(addr.httpOn);
    }
    check(addr.port >= 0 && addr.port <= 65535);
    check(!(addr.socks5ProxyOn && addr.httpcProxyOn));
    char text[256];
    int added = 0;
    _korClient_getSockAddrAsString(&addr, text, sizeof(text), &added);
    check(added >= 0 && (size_t)added < sizeof(text));
  }

  for (const char *schema : {"socks5://", "httpc://"}) {
    _korClient_transportProxy_t proxy;
    memset(&proxy, 0, sizeof(proxy));
    if (_korClient_proxy_initInetSocketStruct(entry, 1, session_p, &proxy, schema, 1080) == KORCLIENT_OK) {
      const char *copy = proxy.host_p;
      check(copy != nullptr && proxy.hostSize == len + 1);
      check(inside(proxy.targetHost_p, copy, proxy.hostSize) && inside(proxy.authUserName_p, copy, proxy.hostSize) &&
            inside(proxy.authPassword_p, copy, proxy.hostSize) &&
            inside(proxy.connectAddr.hostname_p, copy, proxy.hostSize));
      check(proxy.connectAddr.port > 0 && proxy.connectAddr.port <= 65535);
      check(strlen(session_p->proxyDescription_a) < sizeof(session_p->proxyDescription_a));
    } else {
      check(proxy.host_p == nullptr);
    }
    _korClient_proxy_releaseHostCopy(&proxy);
  }

  const char *sep_p = _korClient_getProxyHostSeparator(entry);
  check(sep_p == nullptr || (sep_p >= entry && sep_p < entry + len && *sep_p == '%'));

  char masked[128];
  _korClient_maskHostEntry(entry, masked, sizeof(masked));
  check(strlen(masked) < sizeof(masked));

  korClient_bool_t numeric = 0;
  const char *host_p = _korClient_isolateHostForLookup(entry, &numeric);
  check(host_p >= entry && host_p <= entry + len);

  free(entry);
  return 0;
}
