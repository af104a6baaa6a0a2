// Fuzzes the host-list entry parser and the helpers that take an entry apart: the parse must
// never read past the entry, and the slices it reports must lie inside it.

#include "_korClientOS.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  korClient_initialize(KORCLIENT_LOG_EMERGENCY, nullptr);
  return 0;
}

static void check(bool ok) {
  if (!ok) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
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
