// Fuzzes the reader of a received binary meta block: the input is a message's part 8 as the
// receive path leaves it (exactly the input's bytes, read-only). Every header getter, the user
// property map and its fields, the trace contexts, the dump, a duplicate and the writer run
// over it; none may read beyond the block, and the block itself must never be written. The
// duplicate is made while the chain of the user property map's first nested containers is
// open all the way down, however deep it nests.

#include "_korClientMsg.h"
#include "_korClientMsgMeta.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  korClient_initialize(KORCLIENT_LOG_EMERGENCY, nullptr);
  return 0;
}

static void check(bool ok)
{
  if (!ok) abort();
}

static void readAll(korClient_opaqueMsg_pt h)
{
  const char *s = nullptr;
  korClient_int64_t v = 0;
  korClient_destination_t d;
  korClient_msg_getApplicationMessageId(h, &s);
  korClient_msg_getCorrelationId(h, &s);
  korClient_msg_getSenderId(h, &s);
  korClient_msg_getApplicationMsgType(h, &s);
  korClient_msg_getSenderTimestamp(h, &v);
  korClient_msg_getSequenceNumber(h, &v);
  korClient_msg_getExpiration(h, &v);
  if (korClient_msg_getReplyTo(h, &d, sizeof(d)) == KORCLIENT_OK && d.dest != nullptr) check(strlen(d.dest) < 0x10000);
  korClient_msg_getHttpContentType(h, &s);
  korClient_msg_getHttpContentEncoding(h, &s);

  korClient_opaqueContainer_pt map = nullptr;
  if (korClient_msg_getUserPropertyMap(h, &map) == KORCLIENT_OK) {
    korClient_field_t f;
    const char *name = nullptr;
    for (int i = 0; i < 4096 && korClient_container_getNextField(map, &f, sizeof(f), &name) == KORCLIENT_OK; i++) {
      if (f.type == KORCLIENT_MAP || f.type == KORCLIENT_STREAM) {
        korClient_opaqueContainer_pt sub = f.type == KORCLIENT_MAP ? f.value.map : f.value.stream;
        korClient_container_closeMapStream(&sub);
      }
    }
    korClient_container_closeMapStream(&map);
  }

  const korClient_msg_tracing_context_type_t ctxs[] = {TRANSPORT_CONTEXT, CREATION_CONTEXT};
  for (korClient_msg_tracing_context_type_t ctx : ctxs) {
    korClient_uint8_t id[16];
    korClient_bool_t sampled;
    size_t len = 0;
    korClient_msg_tracing_getTraceIdByte(h, ctx, id, sizeof(id));
    korClient_msg_tracing_isSampled(h, ctx, &sampled);
    if (korClient_msg_tracing_getTraceStatePtr(h, ctx, &s, &len) == KORCLIENT_OK && len > 0) {
      volatile char last = s[len - 1]; // the whole trace state must be readable
      (void)last;
    }
  }
  char bag[8];
  korClient_msg_tracing_getBaggage(h, bag, sizeof(bag));

  char text[2048];
  check(korClient_msg_dump(h, text, sizeof(text)) == KORCLIENT_OK);
  check(strnlen(text, sizeof(text)) < sizeof(text));
}

/* Opens the user property map and the first nested container of each level down to the last;
 * returns the map, whose close closes them all (NULL when there is no map). */
static korClient_opaqueContainer_pt openChain(korClient_opaqueMsg_pt h)
{
  korClient_opaqueContainer_pt map = nullptr;
  if (korClient_msg_getUserPropertyMap(h, &map) != KORCLIENT_OK) return nullptr;
  for (korClient_opaqueContainer_pt c = map;;) {
    korClient_field_t f;
    const char *name = nullptr;
    korClient_returnCode_t rc;
    while ((rc = korClient_container_getNextField(c, &f, sizeof(f), &name)) == KORCLIENT_OK &&
           f.type != KORCLIENT_MAP && f.type != KORCLIENT_STREAM) {
    }
    if (rc != KORCLIENT_OK) return map;
    c = f.value.map;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 0xFFFFFF) return 0;
  // An exact-size copy that the message points at: any read beyond it is caught, and a write
  // into it shows as a difference from the input.
  uint8_t *block = (uint8_t *)malloc(size == 0 ? 1 : size);
  if (block == nullptr) return 0;
  memcpy(block, data, size);

  korClient_opaqueMsg_pt h = nullptr;
  if (korClient_msg_alloc(&h) != KORCLIENT_OK) {
    free(block);
    return 0;
  }
  _korClient_msg_pt m = _korClient_msg_resolve(h);
  _korClient_msg_setBufinfoPtr(m, _KORCLIENT_BUFINFO_BINARY_META_PART, block, (uint32_t)size);
  m->internalFlags |= _KORCLIENT_MSG_IFLAG_RO_BINARY_META;

  readAll(h);

  // a forwarded copy with a changed header map, and the original sent as it is
  korClient_opaqueContainer_pt chain = openChain(h);
  korClient_opaqueMsg_pt dup = nullptr;
  const korClient_returnCode_t dupRc = korClient_msg_dup(h, &dup);
  if (chain != nullptr) korClient_container_closeMapStream(&chain);
  if (dupRc == KORCLIENT_OK) {
    korClient_msg_setSenderId(dup, "fuzz");
    korClient_msg_deleteCorrelationId(dup);
    korClient_msg_tracing_setSampled(dup, CREATION_CONTEXT, 1);
    _korClient_createBinaryMeta(_korClient_msg_resolve(dup));
    readAll(dup);
    korClient_msg_free(&dup);
  }
  _korClient_createBinaryMeta(m);
  readAll(h);
  korClient_msg_free(&h);

  check(size == 0 || memcmp(block, data, size) == 0);
  free(block);
  return 0;
}
