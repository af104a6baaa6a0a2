/*
 * Fuzzes the reply readers of the SOCKS5 and HTTP CONNECT layers: the input is what a proxy
 * sends, cut into pieces that arrive one READ event at a time, over the scripted bottom layer
 * (which may also take the handshake's writes a few bytes at a time). The handshake must end
 * with the tunnel up or with ERROR and a stored sub-code, without reading beyond its reply
 * buffer, and leave nothing behind at close.
 *
 * Input: one byte of flags (bit 0 SOCKS5 else HTTP CONNECT, bit 1 with user and password, bit 2
 * short handshake writes), then pieces, each a length byte and that many bytes.
 */
#include <cstdlib>
#include <cstring>

#include "_korClientSession.h"
#include "transport_test_util.h"

using namespace kortest;

namespace {

_korClient_session_pt session_p;

void check(bool ok)
{
  if (!ok) abort();
}

struct Up {
  int writes = 0, errors = 0, others = 0;
  static void callback(korClient_opaqueContext_pt, int, korClient_fdEvent_t ev, void *user_p)
  {
    Up *u = (Up *)user_p;
    if (ev == KORCLIENT_FD_EVENT_WRITE) {
      u->writes++;
    } else if (ev == KORCLIENT_FD_EVENT_ERROR) {
      u->errors++;
    } else {
      u->others++;
    }
  }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  korClient_initialize(KORCLIENT_LOG_EMERGENCY, nullptr);
  session_p = (_korClient_session_pt)calloc(1, sizeof(_korClient_session_t));
  _korClient_handleSessionDefaultProps(session_p);
  session_p->shared_p->sessionProps.validateHost = _KORCLIENT_VALIDATE_HOST_NONE;
  session_p->curHost = -1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0) return 0;
  uint8_t flags = data[0];
  bool socks = flags & 1;
  std::string entry = std::string("router.example:55555%") + (socks ? "socks5://" : "httpc://") +
                      ((flags & 2) ? "user:password@" : "") + "127.0.0.1:1";
  MemLayer mem;
  Up up;
  _korClient_transport_t *head_p = nullptr;
  _korClient_transportProxy_t *proxy_p =
    socks ? &session_p->pubData.transDataSOCKS5 : &session_p->pubData.transDataHttpC;
  _korClient_channel_setTransport(&head_p, &memLayerFunctions, Up::callback, &up, &mem, "MEM", KORCLIENT_LOG_NOTICE);
  _korClient_channel_addTransport(&head_p, socks ? &_korClient_socks5Functions : &_korClient_httpcFunctions, proxy_p,
                                  "PROXY");
  _korClient_sockAddr_t addr{};
  addr.host_p = (char *)entry.c_str();
  check(_korClient_initInetSocketStruct(addr.host_p, &addr, 0) == KORCLIENT_OK);
  check(head_p->methods.openFunction_p(session_p, head_p, &addr) == KORCLIENT_OK);
  _korClient_transport_t *bottom_p = head_p->nextTransport_p;
  auto event = [&](korClient_fdEvent_t ev) { bottom_p->fdCallback_p(nullptr, 7, ev, bottom_p->callbackData_p); };
  if (flags & 4) {
    for (int i = 0; i < 64; i++) mem.writes.push_back(take(1 + i % 7));
  }
  event(KORCLIENT_FD_EVENT_WRITE);
  for (size_t i = 1; i < size && up.writes == 0 && up.errors == 0;) {
    size_t n = data[i++];
    if (n > size - i) n = size - i;
    mem.reads.push_back(kortest::data(std::string((const char *)data + i, n)));
    i += n;
    event(KORCLIENT_FD_EVENT_WRITE | KORCLIENT_FD_EVENT_READ);
    check(proxy_p->bytesInBuf >= 0 &&
          proxy_p->bytesInBuf <= (socks ? _KORCLIENT_SOCKS5_RECV_BUFFER_SIZE : _KORCLIENT_HTTPC_MAX_RESPONSE_HEAD));
  }
  /* the handshake's writes complete, the proxy goes quiet, then away: the handshake must have
   * an outcome */
  for (int i = 0; i < 1000 && proxy_p->txPending_p != nullptr && up.writes + up.errors == 0; i++) {
    event(KORCLIENT_FD_EVENT_WRITE);
  }
  mem.reads.push_back(endOfStream());
  /* a read that finds nothing waits for the next READ, and bytes left to write for the next
   * WRITE, as the event loop would give them */
  for (int i = 0; i < 100000 && up.writes + up.errors == 0 && !mem.reads.empty(); i++) {
    event(KORCLIENT_FD_EVENT_READ | (proxy_p->txPending_p != nullptr ? KORCLIENT_FD_EVENT_WRITE : 0));
  }
  check(up.writes + up.errors == 1);
  if (up.errors == 1) check(korClient_getLastErrorInfo()->subCode != KORCLIENT_SUBCODE_OK);
  if (up.writes == 1) check(proxy_p->state == TARGET_CONNECTED);
  head_p->methods.closeFunction_p(head_p);
  check(proxy_p->recvBuffer_p == nullptr && proxy_p->txPending_p == nullptr && proxy_p->host_p == nullptr);
  _korClient_channel_deleteTransport(head_p);
  return 0;
}
