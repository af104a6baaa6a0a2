/*
 * Fuzzes the inflate paths: the input is taken as the compressed stream a peer sends to the
 * compression layer (read through it with buffers of varying size, over the scripted bottom
 * layer) and as a compressed message payload (inflated under a ceiling). Neither may read past
 * its input, deliver more than it was given room for, grow a payload beyond the ceiling, or
 * change a message whose payload it could not inflate.
 */
#include <cstdlib>
#include <cstring>

#include "_korClientSession.h"
#include "_korClientZip.h"
#include "transport_test_util.h"

using namespace kortest;

namespace {

_korClient_session_pt session_p;
constexpr uint64_t kCeiling = 1u << 20;

void check(bool ok)
{
  if (!ok) abort();
}

void ignore(korClient_opaqueContext_pt, int, korClient_fdEvent_t, void *)
{
}

void streamLayer(const uint8_t *data, size_t size)
{
  MemLayer mem;
  _korClient_transport_t *head_p = nullptr;
  _korClient_channel_setTransport(&head_p, &memLayerFunctions, ignore, nullptr, &mem, "MEM", KORCLIENT_LOG_NOTICE);
  _korClient_channel_addTransport(&head_p, &_korClient_compressionFunctions, &session_p->pubData.transDataComp,
                                  "compression");
  _korClient_sockAddr_t addr{};
  check(head_p->methods.openFunction_p(session_p, head_p, &addr) == KORCLIENT_OK);
  head_p->methods.tCntlFunction_p(head_p, _KORCLIENT_COMPRESSION_CMD_START, nullptr);
  head_p->methods.registerFunction_p(session_p, head_p, KORCLIENT_FD_EVENT_READ);
  /* the stream arrives in pieces of a few sizes */
  for (size_t i = 0; i < size;) {
    size_t n = 1 + (data[i] % 61) * 97;
    if (n > size - i) n = size - i;
    mem.reads.push_back(kortest::data(std::string((const char *)data + i, n)));
    i += n;
  }
  uint8_t buf[4096];
  uint64_t produced = 0;
  for (int calls = 0; calls < 100000; calls++) {
    korClient_uint32_t room = 1 + (uint32_t)calls * 131 % sizeof(buf);
    korClient_uint32_t n = room;
    korClient_returnCode_t rc = head_p->methods.readFunction_p(head_p, buf, &n);
    if (rc != KORCLIENT_OK) {
      check(n == 0);
      break;
    }
    check(n <= room);
    produced += n;
    if (n == 0 && mem.reads.empty() && session_p->pubData.transDataComp.rxData.bytesInBuf == 0) break;
  }
  (void)produced;
  head_p->methods.closeFunction_p(head_p);
  _korClient_channel_deleteTransport(head_p);
}

void payload(const uint8_t *data, size_t size)
{
  if (size == 0) return;
  korClient_opaqueMsg_pt h = nullptr;
  if (korClient_msg_alloc(&h) != KORCLIENT_OK) return;
  korClient_msg_setBinaryAttachment(h, data, (korClient_uint32_t)size);
  _korClient_msg_pt msg_p = _korClient_msg_resolve(h);
  const void *before = msg_p->bufInfo_a[0].buf_p;
  korClient_returnCode_t rc = _korClient_payloadDecompression(msg_p, kCeiling);
  if (rc == KORCLIENT_OK) {
    check(msg_p->bufInfo_a[0].bufSize <= kCeiling);
  } else {
    check(msg_p->bufInfo_a[0].buf_p == before && msg_p->bufInfo_a[0].bufSize == size &&
          memcmp(before, data, size) == 0);
  }
  korClient_msg_free(&h);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  korClient_initialize(KORCLIENT_LOG_EMERGENCY, nullptr);
  session_p = (_korClient_session_pt)calloc(1, sizeof(_korClient_session_t));
  _korClient_handleSessionDefaultProps(session_p);
  session_p->shared_p->sessionProps.compressionLevel = 6;
  session_p->curHost = -1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  streamLayer(data, size);
  payload(data, size);
  return 0;
}
