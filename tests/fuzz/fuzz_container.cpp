// Fuzzes the structured-data reader: a map or stream opened over arbitrary bytes is walked
// field by field, nested containers included, and every value is read through every typed get.
// The bytes lie in an exact-size heap copy, so any read beyond them is caught; every pointer a
// read hands out must lie inside them. The container is also dumped, and the chain of its first
// nested containers is opened all the way down and closed with it, however deep it nests.
//
// Input: one flag byte, then the bytes. Flag bit 0 makes the bytes a well-framed container
// (type byte and length set from the input), so that the fuzzer spends its time on the fields;
// bit 1 picks a stream instead of a map; bit 2 also deletes the fields of the first name found.

#include "_korClientContainer.h"
#include "_korClientOS.h"

#include "_korClientMsgDump.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const uint8_t *g_begin = nullptr;
const uint8_t *g_end = nullptr;

void check(bool ok)
{
  if (!ok) abort();
}

void checkInside(const void *p, size_t len)
{
  if (p == nullptr) return;
  const uint8_t *b = (const uint8_t *)p;
  check(b >= g_begin && b <= g_end && len <= (size_t)(g_end - b));
}

void checkField(const korClient_field_t &f)
{
  switch (f.type) {
    case KORCLIENT_STRING:
      checkInside(f.value.string, f.length);
      if (f.value.string != nullptr) check(f.length > 0 && f.value.string[f.length - 1] == '\0');
      break;
    case KORCLIENT_BYTEARRAY:
      checkInside(f.value.bytearray, f.length);
      break;
    case KORCLIENT_KWP:
      checkInside(f.value.kwp, f.length);
      break;
    case KORCLIENT_UNKNOWN:
      checkInside(f.value.unknownField, f.length);
      break;
    case KORCLIENT_DESTINATION:
      if (f.value.dest.dest != nullptr) checkInside(f.value.dest.dest, strlen(f.value.dest.dest) + 1);
      break;
    default:
      break;
  }
}

// Every typed get on one field: by name in a map, the next field in a stream.
void readAs(korClient_opaqueContainer_pt c, const char *name, unsigned which)
{
  union {
    korClient_bool_t b;
    korClient_uint8_t u8;
    korClient_int8_t i8;
    korClient_uint16_t u16;
    korClient_int16_t i16;
    korClient_uint32_t u32;
    korClient_int32_t i32;
    korClient_uint64_t u64;
    korClient_int64_t i64;
    char ch;
    korClient_wchar_t wc;
    float f;
    double d;
  } v;
  char text[8];
  uint8_t bytes[8];
  korClient_uint32_t len = sizeof bytes;
  const char *sp = nullptr;
  korClient_uint8_t *bp = nullptr;
  korClient_destination_t dest;
  korClient_opaqueContainer_pt sub = nullptr;
  switch (which % 24) {
    case 0:
      korClient_container_getNull(c, name);
      break;
    case 1:
      korClient_container_getBoolean(c, &v.b, name);
      break;
    case 2:
      korClient_container_getUint8(c, &v.u8, name);
      break;
    case 3:
      korClient_container_getInt8(c, &v.i8, name);
      break;
    case 4:
      korClient_container_getUint16(c, &v.u16, name);
      break;
    case 5:
      korClient_container_getInt16(c, &v.i16, name);
      break;
    case 6:
      korClient_container_getUint32(c, &v.u32, name);
      break;
    case 7:
      korClient_container_getInt32(c, &v.i32, name);
      break;
    case 8:
      korClient_container_getUint64(c, &v.u64, name);
      break;
    case 9:
      korClient_container_getInt64(c, &v.i64, name);
      break;
    case 10:
      korClient_container_getChar(c, &v.ch, name);
      break;
    case 11:
      korClient_container_getWchar(c, &v.wc, name);
      break;
    case 12:
      korClient_container_getFloat(c, &v.f, name);
      break;
    case 13:
      korClient_container_getDouble(c, &v.d, name);
      break;
    case 14:
      if (korClient_container_getStringPtr(c, &sp, name) == KORCLIENT_OK && sp != nullptr) {
        checkInside(sp, strlen(sp) + 1);
      }
      break;
    case 15:
      if (korClient_container_getString(c, text, sizeof text, name) == KORCLIENT_OK) check(strlen(text) < sizeof text);
      break;
    case 16:
      if (korClient_container_getByteArrayPtr(c, &bp, &len, name) == KORCLIENT_OK) checkInside(bp, len);
      break;
    case 17:
      if (korClient_container_getByteArray(c, bytes, &len, name) == KORCLIENT_OK) check(len <= sizeof bytes);
      break;
    case 18:
      if (korClient_container_getKwpPtr(c, &bp, &len, name) == KORCLIENT_OK) checkInside(bp, len);
      break;
    case 19:
      if (korClient_container_getKwp(c, bytes, &len, name) == KORCLIENT_OK) check(len <= sizeof bytes);
      break;
    case 20:
      if (korClient_container_getDestination(c, &dest, sizeof dest, name) == KORCLIENT_OK && dest.dest != nullptr) {
        checkInside(dest.dest, strlen(dest.dest) + 1);
      }
      break;
    case 21:
      if (korClient_container_getSubMap(c, &sub, name) == KORCLIENT_OK) korClient_container_closeMapStream(&sub);
      break;
    case 22:
      if (korClient_container_getSubStream(c, &sub, name) == KORCLIENT_OK) korClient_container_closeMapStream(&sub);
      break;
    default:
      korClient_container_hasNextField(c);
      break;
  }
}

void walk(korClient_opaqueContainer_pt c, bool isMap, int depth, bool deleteFirst)
{
  // Pass 1: iterate, descending into nested containers.
  std::vector<const char *> names;
  korClient_field_t f;
  const char *name = nullptr;
  size_t reads = 0;
  while (korClient_container_getNextField(c, &f, sizeof f, &name) == KORCLIENT_OK) {
    check(++reads <= (size_t)(g_end - g_begin)); // each field takes at least two bytes
    checkField(f);
    if (isMap && name != nullptr) {
      checkInside(name, strlen(name) + 1);
      names.push_back(name);
    }
    if (f.type == KORCLIENT_MAP || f.type == KORCLIENT_STREAM) {
      korClient_opaqueContainer_pt sub = f.value.map;
      if (depth < 32) walk(sub, f.type == KORCLIENT_MAP, depth + 1, false);
      korClient_container_closeMapStream(&sub);
    }
  }
  check(!korClient_container_hasNextField(c));
  korClient_container_rewind(c);
  // Pass 2: every typed get on every field.
  if (isMap) {
    for (size_t i = 0; i < names.size() && i < 64; i++) {
      for (unsigned g = 0; g < 24; g++) readAs(c, names[i], g);
    }
    if (deleteFirst && !names.empty()) {
      // The names point into the data a deletion moves: take a copy first.
      std::vector<char> n(names[0], names[0] + strlen(names[0]) + 1);
      korClient_container_deleteField(c, n.data());
      korClient_field_t g;
      check(korClient_container_getField(c, &g, sizeof g, n.data()) != KORCLIENT_OK);
    }
  } else {
    for (unsigned g = 0; g < 24 * 64 && korClient_container_hasNextField(c); g++) readAs(c, nullptr, g);
  }
}

// The dump of everything the container holds, into a bounded buffer: terminated, never beyond it.
void dump(korClient_opaqueContainer_pt c)
{
  static char text[4096];
  size_t left = sizeof text - 1;
  _korClient_container_dump(c, text, sizeof text, &left, 0);
  check(left < sizeof text);
  text[sizeof text - 1 - left] = '\0';
}

// Opens the first nested container of each level, and of the one opened, down to the last
// level; they stay open and are closed with c.
void openChain(korClient_opaqueContainer_pt c)
{
  korClient_container_rewind(c);
  for (;;) {
    korClient_field_t f;
    const char *name = nullptr;
    korClient_returnCode_t rc;
    while ((rc = korClient_container_getNextField(c, &f, sizeof f, &name)) == KORCLIENT_OK && f.type != KORCLIENT_MAP &&
           f.type != KORCLIENT_STREAM) {
    }
    if (rc != KORCLIENT_OK) return;
    c = f.value.map;
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  korClient_initialize(KORCLIENT_LOG_EMERGENCY, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1 || size > (1u << 20)) return 0;
  const uint8_t flags = data[0];
  const size_t n = size - 1;
  uint8_t *buf = (uint8_t *)malloc(n != 0 ? n : 1);
  if (buf == nullptr) return 0;
  memcpy(buf, data + 1, n);
  if ((flags & 1) != 0 && n >= 5) {
    buf[0] = (flags & 2) != 0 ? 0x2F : 0x2B;
    buf[1] = (uint8_t)(n >> 24);
    buf[2] = (uint8_t)(n >> 16);
    buf[3] = (uint8_t)(n >> 8);
    buf[4] = (uint8_t)n;
  }
  g_begin = buf;
  g_end = buf + n;

  // The single-TLV decoders over the raw bytes.
  korClient_field_t f;
  korClient_uint32_t len = 0;
  korClient_int32_t total = _korClient_getTLV(buf, (korClient_uint32_t)n, &f, &len);
  if (total >= 0) {
    check((size_t)total <= n && total >= 2);
    checkField(f);
  }
  const char *name = nullptr;
  korClient_uint32_t keyLen = 0;
  if (n > 0 && _korClient_getTLVstring(buf, (korClient_uint32_t)n, &name, &keyLen, 1) == KORCLIENT_OK) {
    check(keyLen <= n);
    if (name != nullptr) checkInside(name, strlen(name) + 1);
  }

  korClient_opaqueContainer_pt c = nullptr;
  if (korClient_container_openMapFromPtr(&c, buf, (korClient_uint32_t)n) == KORCLIENT_OK) {
    dump(c);
    walk(c, true, 0, (flags & 4) != 0);
    openChain(c);
    korClient_container_closeMapStream(&c);
  }
  if (korClient_container_openStreamFromPtr(&c, buf, (korClient_uint32_t)n) == KORCLIENT_OK) {
    dump(c);
    walk(c, false, 0, false);
    openChain(c);
    korClient_container_closeMapStream(&c);
  }
  free(buf);
  return 0;
}
