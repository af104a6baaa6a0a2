/*
 * The header map and the binary meta block on the send and receive paths, and the dump.
 *
 *   Send/Fields     four header fields set on a message that is reused (reset between), then
 *                   the meta block written, as a send does before it encodes
 *   Send/Resend     the writer alone on an unchanged message (a message sent again)
 *   Receive/Read    a received block with five header entries and a user property map: the
 *                   header map located and four fields read, then the message reset
 *   Dump/Full       the full dump of a message with header fields, user properties, a trace
 *                   context and a map payload into a 4 KiB buffer
 */
#include <benchmark/benchmark.h>

#include <string.h>

#include <vector>

#include "_korClientMsg.h"
#include "_korClientMsgMeta.h"
#include "korclient/korClient.h"
#include "korclient/korClientMsg.h"

namespace {

struct Library {
  Library() { korClient_initialize(KORCLIENT_LOG_ERROR, nullptr); }
  ~Library() { korClient_cleanup(); }
};

void setFields(korClient_opaqueMsg_pt h)
{
  korClient_msg_setApplicationMessageId(h, "order-4711");
  korClient_msg_setCorrelationId(h, "req-17");
  korClient_msg_setSenderId(h, "bench-client/12345");
  korClient_msg_setSequenceNumber(h, 42);
}

void BM_SendFields(benchmark::State &state)
{
  Library lib;
  korClient_opaqueMsg_pt h = nullptr;
  korClient_msg_alloc(&h);
  _korClient_msg_pt m = _korClient_msg_resolve(h);
  for (auto _ : state) {
    korClient_msg_reset(h);
    setFields(h);
    benchmark::DoNotOptimize(_korClient_createBinaryMeta(m));
  }
  korClient_msg_free(&h);
}
BENCHMARK(BM_SendFields)->Name("Send/Fields");

void BM_Resend(benchmark::State &state)
{
  Library lib;
  korClient_opaqueMsg_pt h = nullptr;
  korClient_msg_alloc(&h);
  _korClient_msg_pt m = _korClient_msg_resolve(h);
  setFields(h);
  for (auto _ : state) benchmark::DoNotOptimize(_korClient_createBinaryMeta(m));
  korClient_msg_free(&h);
}
BENCHMARK(BM_Resend)->Name("Send/Resend");

void BM_ReceiveRead(benchmark::State &state)
{
  Library lib;
  /* the block a sender of the Send/Fields message with one user property writes */
  korClient_opaqueMsg_pt src = nullptr;
  korClient_msg_alloc(&src);
  setFields(src);
  korClient_msg_setSenderTimestamp(src, 1700000000123LL);
  korClient_opaqueContainer_pt props = nullptr;
  korClient_msg_createUserPropertyMap(src, &props, 64);
  korClient_container_addString(props, "emea", "region");
  korClient_container_closeMapStream(&props);
  _korClient_msg_pt s = _korClient_msg_resolve(src);
  _korClient_createBinaryMeta(s);
  std::vector<uint8_t> block;
  for (uint32_t part : {8u, 10u, 7u}) {
    const uint8_t *p = static_cast<const uint8_t *>(s->bufInfo_a[part].buf_p);
    block.insert(block.end(), p, p + s->bufInfo_a[part].bufSize);
  }
  korClient_msg_free(&src);

  korClient_opaqueMsg_pt h = nullptr;
  korClient_msg_alloc(&h);
  _korClient_msg_pt m = _korClient_msg_resolve(h);
  for (auto _ : state) {
    _korClient_msg_setBufinfoPtr(m, _KORCLIENT_BUFINFO_BINARY_META_PART, block.data(), (uint32_t)block.size());
    m->internalFlags |= _KORCLIENT_MSG_IFLAG_RO_BINARY_META;
    const char *t = nullptr;
    korClient_int64_t v = 0;
    korClient_msg_getApplicationMessageId(h, &t);
    korClient_msg_getCorrelationId(h, &t);
    korClient_msg_getSenderId(h, &t);
    korClient_msg_getSequenceNumber(h, &v);
    benchmark::DoNotOptimize(t);
    korClient_msg_reset(h);
  }
  korClient_msg_free(&h);
}
BENCHMARK(BM_ReceiveRead)->Name("Receive/Read");

void BM_DumpFull(benchmark::State &state)
{
  Library lib;
  korClient_opaqueMsg_pt h = nullptr;
  korClient_msg_alloc(&h);
  setFields(h);
  korClient_destination_t topic = {KORCLIENT_TOPIC_DESTINATION, "bench/orders/eu/new"};
  korClient_msg_setDestination(h, &topic, sizeof(topic));
  const korClient_uint8_t id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  korClient_msg_tracing_setTraceIdByte(h, CREATION_CONTEXT, id, sizeof(id));
  korClient_opaqueContainer_pt map = nullptr;
  korClient_msg_createUserPropertyMap(h, &map, 64);
  korClient_container_addString(map, "emea", "region");
  korClient_container_closeMapStream(&map);
  korClient_msg_createBinaryAttachmentMap(h, &map, 256);
  korClient_container_addString(map, "WIDGET-9", "sku");
  korClient_container_addUint32(map, 12, "quantity");
  korClient_container_addDouble(map, 19.5, "unitPrice");
  korClient_container_closeMapStream(&map);
  char text[4096];
  for (auto _ : state) {
    korClient_msg_dump(h, text, sizeof(text));
    benchmark::DoNotOptimize(text[0]);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)strlen(text));
  korClient_msg_free(&h);
}
BENCHMARK(BM_DumpFull)->Name("Dump/Full");

} /* namespace */
