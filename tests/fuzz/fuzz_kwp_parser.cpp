// Fuzzes the KWP stream parser as a connection drives it: the input's first byte chooses the
// sizes of the chunks a scripted transport hands out (so the same bytes arrive cut anywhere),
// its second byte which messages the callback keeps; the rest is the stream. Every part of
// every delivered message is read whole, kept messages are read again at the end, and the
// receive block's reference count must equal its holders plus the parser's reserve.

#include "_korClientKwp.h"
#include "_korClientMsg.h"
#include "_korClientSession.h"
#include "_korClientTransport.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void check(bool ok)
{
  if (!ok) abort();
}

struct Feed {
  const uint8_t *data;
  size_t size;
  size_t pos;
  uint8_t chunkSeed;
};

korClient_returnCode_t readChunk(_korClient_transport_t *t_p, korClient_uint8_t *buf_p, korClient_uint32_t *n_p)
{
  Feed *f = static_cast<Feed *>(t_p->transData_p);
  size_t chunk = f->chunkSeed == 0 ? f->size : 1 + (f->pos * 31 + f->chunkSeed) % (2u * f->chunkSeed);
  size_t left = f->size - f->pos;
  if (chunk > left) chunk = left;
  if (chunk > *n_p) chunk = *n_p;
  memcpy(buf_p, f->data + f->pos, chunk);
  f->pos += chunk;
  *n_p = (korClient_uint32_t)chunk;
  return KORCLIENT_OK;
}

korClient_returnCode_t writeAll(_korClient_transport_t *, _korClient_ioVector_pt, korClient_uint32_t,
                                korClient_uint32_t *n_p)
{
  *n_p = 0;
  return KORCLIENT_OK;
}

struct Run {
  uint8_t keepBits;
  size_t delivered = 0;
  std::vector<korClient_opaqueMsg_pt> kept;
};
Run *g_run = nullptr;

volatile uint8_t g_sink;

void touchParts(const _korClient_msg_t *m)
{
  for (uint32_t i = 0; i < _KORCLIENT_BUFINFO_NUM_PARTS; i++) {
    const korClient_bufInfo_t &p = m->bufInfo_a[i];
    const uint8_t *b = static_cast<const uint8_t *>(p.buf_p);
    for (uint32_t k = 0; k < p.bufSize; k++) g_sink = b[k];
  }
}

korClient_returnCode_t onMessage(void *, void *parser_p)
{
  _korClient_kwpParsing_pt p = static_cast<_korClient_kwpParsing_pt>(parser_p);
  touchParts(p->rxMsg);
  check(p->responseTxtSize < sizeof(p->response_a));
  if ((g_run->keepBits >> (g_run->delivered++ % 8)) & 1) {
    g_run->kept.push_back(p->opaqueRxMsg);
    p->appOwnsMessage = 1;
  }
  return KORCLIENT_OK;
}

int32_t holders(_korClient_datab_pt db, const _korClient_msg_t *m)
{
  int32_t n = 0;
  for (uint32_t i = 0; i < _KORCLIENT_BUFINFO_NUM_PARTS; i++) n += m->bufDatab_p[i] == db ? 1 : 0;
  return n;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  const char *props[] = {"GLOBAL_DBQUANTA_SIZE_0", "512", nullptr};
  korClient_initialize(KORCLIENT_LOG_EMERGENCY, props);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 2) return 0;
  Feed feed = {data + 2, size - 2, 0, data[0]};
  Run run;
  run.keepBits = data[1];
  g_run = &run;

  _korClient_session_pt s = static_cast<_korClient_session_pt>(calloc(1, sizeof(_korClient_session_t)));
  _korClient_handleSessionDefaultProps(s);
  _korClient_mutexInit(&s->shared_p->sessionMutex);
  s->rtrCapabilities.kwpV3 = true;
  s->rtrCapabilities.maxDirectMessageSize = 4096;
  s->curHost = -1;
  _korClient_transport_t layer;
  memset(&layer, 0, sizeof(layer));
  layer.methods.readFunction_p = readChunk;
  layer.methods.writeFunction_p = writeAll;
  layer.transData_p = &feed;
  layer.name_p = "fuzz";
  s->pubData.transport_p = &layer;
  s->pubData.state = _KORCLIENT_CHANNEL_STATE_ESTABLISHED;
  _korClient_kwpParsing_pt p = &s->pubData.parser;
  check(_korClient_initParse(p, s, onMessage, 1, KORCLIENT_LOG_ERROR, "fuzz") == KORCLIENT_OK);

  while (feed.pos < feed.size) {
    if (_korClient_readAndParse(&s->pubData) != KORCLIENT_OK) break;
    int32_t expect = holders(p->rxBlock_p, p->rxMsg) + p->rxMsgDataBlockRefCountAdj;
    for (korClient_opaqueMsg_pt h : run.kept) expect += holders(p->rxBlock_p, _korClient_msg_resolve(h));
    check(p->rxBlock_p->dbRefCount.load() == expect);
    check(p->bytesInBuf <= p->bufSize);
  }
  for (korClient_opaqueMsg_pt h : run.kept) {
    touchParts(_korClient_msg_resolve(h));
    korClient_msg_free(&h);
  }
  _korClient_cleanUpParse(p);
  _korClient_mutexDestroy(&s->shared_p->sessionMutex);
  free(s->shared_p);
  free(s);
  return 0;
}
