// Fuzzes korClient_msg_decodeFromKwp over arbitrary bytes: a message it accepts is read through
// every accessor, dumped and encoded again, and the encoding must decode again.

#include "_korClientMsg.h"

#include <cstdlib>
#include <cstring>

namespace {

// Aborts instead of using assert, so a broken rule stops the fuzzer even in a build with NDEBUG.
void check(bool ok)
{
  if (!ok) abort();
}

// Being volatile, it forces the compiler to keep each byte read whose value is otherwise unused.
volatile uint8_t g_sink;

// Getter results are ignored because an accepted message may lack any of these fields; only the
// dump has to succeed.
void readAll(korClient_opaqueMsg_pt h)
{
  _korClient_msg_pt m = _korClient_msg_resolve(h);
  for (uint32_t i = 0; i < _KORCLIENT_BUFINFO_NUM_PARTS; i++) {
    const uint8_t *b = static_cast<const uint8_t *>(m->bufInfo_a[i].buf_p);
    // A part of size 0 is never dereferenced, so its pointer may be null.
    for (uint32_t k = 0; k < m->bufInfo_a[i].bufSize; k++) g_sink = b[k];
  }
  const char *s = nullptr;
  korClient_int64_t v = 0;
  korClient_destination_t d;
  korClient_msg_getDestination(h, &d, sizeof(d));
  korClient_msg_getSenderId(h, &s);
  korClient_msg_getSequenceNumber(h, &v);
  korClient_msg_getExpiration(h, &v);
  korClient_msg_getReplyTo(h, &d, sizeof(d));
  korClient_opaqueContainer_pt map = nullptr;
  if (korClient_msg_getUserPropertyMap(h, &map) == KORCLIENT_OK) korClient_container_closeMapStream(&map);
  korClient_uint8_t id[16];
  korClient_msg_tracing_getTraceIdByte(h, TRANSPORT_CONTEXT, id, sizeof(id));
  char text[4096];
  check(korClient_msg_dump(h, text, sizeof(text)) == KORCLIENT_OK);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  korClient_initialize(KORCLIENT_LOG_EMERGENCY, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // The upper bound also keeps the cast of size to 32 bits lossless.
  if (size == 0 || size > 0xFFFFFF) return 0;
  // With a heap block of exactly size bytes, a sanitizer can catch a read one byte past the input.
  uint8_t *copy = (uint8_t *)malloc(size);
  if (copy == nullptr) return 0;
  memcpy(copy, data, size);
  korClient_bufInfo_t in = {copy, (korClient_uint32_t)size};
  korClient_opaqueMsg_pt h = nullptr;
  if (korClient_msg_decodeFromKwp(&in, &h) == KORCLIENT_OK) {
    readAll(h);
    korClient_bufInfo_t out;
    korClient_opaqueDatablock_pt db = nullptr;
    // A failed encode is tolerated, but once it succeeds, failing to decode the result aborts.
    if (korClient_msg_encodeToKWP(h, &out, &db) == KORCLIENT_OK && db != nullptr) {
      korClient_opaqueMsg_pt again = nullptr;
      check(korClient_msg_decodeFromKwp(&out, &again) == KORCLIENT_OK);
      readAll(again);
      korClient_msg_free(&again);
      korClient_datablock_free(&db);
    }
    // Freed before the comparison below, so a write made during release shows up too.
    korClient_msg_free(&h);
  } else {
    // This branch frees nothing, so a handle set on failure would leak.
    check(h == nullptr);
  }
  // the caller's bytes are never written
  check(memcmp(copy, data, size) == 0);
  free(copy);
  return 0;
}
