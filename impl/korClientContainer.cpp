// Structured data: the TLV encoding of maps and streams, the container records that read and
// write it in place (over message parts, application memory or received bytes), growth and
// nested writing, field deletion, and the typed add and get families.
//
// Every length read from an encoding is checked against the bytes really there before it is
// used: the decoders never read beyond the room they are given, and a malformed encoding is
// refused with a communication error, never followed.

#include "_korClientBytes.h"
#include "_korClientContainer.h"
#include "_korClientMsg.h"
#include "_korClientOS.h"
#include "_korClientProps.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <strings.h>
#include <type_traits>

namespace {

constexpr uint32_t kHdr = _KORCLIENT_CONTAINER_HDR_SIZE;
constexpr uint32_t kMaxSize = _KORCLIENT_CONTAINER_MAX_SIZE;

// A caller's field or destination record of another size than this library's is refused.
template <typename Record>
korClient_returnCode_t checkRecordSize(size_t size, const char *what_p, const char *where_p)
{
  if (size == sizeof(Record)) return KORCLIENT_OK;
  return _KORCLIENT_FAIL_IN(where_p, KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                            "Unsupported %s structure size (received %u, expected %u)", what_p, (unsigned)size,
                            (unsigned)sizeof(Record));
}

// Width of the length field of a TLV with this type byte.
inline unsigned widthOf(uint8_t type)
{
  return (type & _KORCLIENT_TLV_WIDTH_MASK) + 1u;
}

// The type byte without its width bits.
inline uint8_t baseOf(uint8_t type)
{
  return (uint8_t)(type & ~_KORCLIENT_TLV_WIDTH_MASK);
}

// Width of the length field of a TLV whose total length is total.
inline unsigned widthForTotal(uint32_t total)
{
  return total < 0x100u ? 1u : total < 0x10000u ? 2u : total < 0x1000000u ? 3u : 4u;
}

// Writes a type byte (typeBase with the width bits) and the length; returns the value position.
inline uint8_t *writeTLVHeader(uint8_t *p, uint8_t typeBase, uint32_t total)
{
  const unsigned w = widthForTotal(total);
  p[0] = (uint8_t)(typeBase | (w - 1u));
  _korClient_storeBeN(p + 1, w, total);
  return p + 1 + w;
}

// Loads of a few bytes as one word (no alignment needed).
inline uint64_t load64(const uint8_t *p)
{
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline uint32_t load32(const uint8_t *p)
{
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline uint16_t load16(const uint8_t *p)
{
  uint16_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline bool zeroByteIn(uint64_t v)
{
  return ((v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull) != 0;
}
inline bool zeroByteIn(uint32_t v)
{
  return ((v - 0x01010101u) & ~v & 0x80808080u) != 0;
}

// Whether n bytes hold a NUL. Short texts (the usual keys and values) are looked at a word at a
// time, with overlapping loads that stay inside the n bytes.
inline bool hasNul(const uint8_t *p, size_t n)
{
  if (n >= 8) {
    if (n > 64) return memchr(p, 0, n) != nullptr;
    for (size_t i = 0; i + 8 <= n; i += 8) {
      if (zeroByteIn(load64(p + i))) return true;
    }
    return zeroByteIn(load64(p + n - 8));
  }
  if (n >= 4) return zeroByteIn(load32(p)) || zeroByteIn(load32(p + n - 4));
  if (n >= 2) return p[0] == 0 || p[1] == 0 || p[n - 1] == 0;
  return n == 1 && p[0] == 0;
}

// Whether the textLen bytes of a key (not yet known to be well formed) are the name and its
// NUL. Reading stops at the name's NUL, so nothing beyond the name is read.
inline bool isName(const uint8_t *text_p, uint32_t textLen, const char *name_p)
{
  for (uint32_t i = 0; i < textLen; i++) {
    if (text_p[i] != (uint8_t)name_p[i]) return false;
    if (name_p[i] == '\0') return i == textLen - 1;
  }
  return false;
}

// Whether n bytes are equal, short names compared a word at a time the same way.
inline bool sameBytes(const void *a, const void *b, size_t n)
{
  const uint8_t *x = (const uint8_t *)a;
  const uint8_t *y = (const uint8_t *)b;
  if (n >= 8) {
    if (n > 16) return memcmp(x, y, n) == 0;
    return load64(x) == load64(y) && load64(x + n - 8) == load64(y + n - 8);
  }
  if (n >= 4) return load32(x) == load32(y) && load32(x + n - 4) == load32(y + n - 4);
  if (n >= 2) return load16(x) == load16(y) && load16(x + n - 2) == load16(y + n - 2);
  return n == 0 || x[0] == y[0];
}

[[gnu::cold]] korClient_int32_t tlvBadLength()
{
  _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_ERROR, "Bad length in structured data TLV");
  return -1;
}

[[gnu::cold]] korClient_int32_t tlvBadFirstLength(uint8_t len)
{
  _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_ERROR,
                       "Bad Length '%d' in structured data TLV", len);
  return -1;
}

[[gnu::cold]] korClient_returnCode_t keyBadLength()
{
  return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_ERROR,
                              "Bad Length in structured data TLV");
}

[[gnu::cold]] void keyBadType(const uint8_t *pos_p, uint32_t room)
{
  _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_ERROR,
                       "Invalid type (%d) in TLV string in structured data container", pos_p[0]);
  if (_KORCLIENT_LOG_IS_ON(KORCLIENT_LOG_CATEGORY_SDK, KORCLIENT_LOG_DEBUG)) {
    // Bytes beyond the room are shown as 00: nothing past it is read.
    uint8_t b[6] = {0, 0, 0, 0, 0, 0};
    memcpy(b, pos_p, room < 6u ? room : 6u);
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "TLV: [%02x %02x %02x %02x %02x %02x]", b[0], b[1], b[2], b[3], b[4], b[5]);
  }
}

} // namespace

// Calls inside this module go to the internal definitions below, not to the exported names:
// an exported name may be interposed, so a call through it is neither direct nor inlined.
namespace {
inline korClient_int32_t decodeTLV(korClient_uint8_t *pos_p, korClient_uint32_t room, korClient_field_t *field_p,
                                   korClient_uint32_t *valueLen_p);
korClient_returnCode_t readKey(korClient_uint8_t *pos_p, korClient_uint32_t room, const char **name_p,
                               korClient_uint32_t *keyLen_p, korClient_bool_t logOnError);
korClient_uint32_t tlvLength(korClient_uint32_t valueLen);
void writeStringTLV(korClient_uint8_t *wr_p, const char *text_p, korClient_uint32_t textLen, korClient_uint32_t tlvLen);
korClient_returnCode_t containerAlloc(_korClient_container_pt *cont_pp);
inline _korClient_container_pt newRecord(const char *where_p);
korClient_returnCode_t containerFree(_korClient_container_pt *cont_pp);
korClient_returnCode_t closeContainer(_korClient_container_pt *cont_pp, korClient_bool_t close, korClient_bool_t force,
                                      korClient_bool_t makeReadOnly);
korClient_returnCode_t streamNext(_korClient_container_pt cont_p, korClient_field_t *field_p);
korClient_returnCode_t mapNext(_korClient_container_pt cont_p, korClient_field_t *field_p, const char **name_p);
korClient_returnCode_t findByNameChecked(_korClient_container_pt cont_p, const char *name_p,
                                         korClient_field_t *field_p);
korClient_returnCode_t openReadChild(_korClient_container_pt cont_p, korClient_field_t *field_p);
korClient_returnCode_t growData(_korClient_container_pt cont_p, korClient_uint8_t *addr_p,
                                korClient_int32_t requiredSpace, int adjWrPtr);
korClient_returnCode_t openFromPtr(korClient_opaqueContainer_pt *cont_p, void *buf_p, korClient_uint32_t size,
                                   korClient_containerType_t kind);
korClient_returnCode_t openSubContainer(korClient_opaqueContainer_pt opaqueCont_p, korClient_opaqueContainer_pt *sub_p,
                                        const char *name_p, korClient_containerType_t kind);
} // namespace

/* ==== TLV encoding ==== */

namespace {

// The field type that holds an integer type as it is: UINT8 1, INT8 2, UINT16 3, and so on to
// INT64 8. Every member of a field's value starts at the value's first byte.
template <typename T>
constexpr korClient_fieldType_t kExactType = (korClient_fieldType_t)(2 * std::bit_width(sizeof(T)) - 1 +
                                                                     (std::is_signed_v<T> ? 1 : 0));
static_assert(kExactType<uint8_t> == KORCLIENT_UINT8 && kExactType<int16_t> == KORCLIENT_INT16 &&
                kExactType<uint32_t> == KORCLIENT_UINT32 && kExactType<int64_t> == KORCLIENT_INT64,
              "integer field types in the order of their widths");

// An integer of type T as the field's value.
template <typename T>
[[gnu::always_inline]] inline void setInteger(korClient_field_t *field_p, T v)
{
  field_p->type = kExactType<T>;
  memcpy(&field_p->value, &v, sizeof v);
}

// The value of a signed or unsigned integer TLV of total bytes: none (0), 1, 2, 4 or 8 value
// bytes; false for any other length.
template <bool kSigned>
[[gnu::always_inline]] inline bool decodeInteger(uint32_t total, const uint8_t *val_p, korClient_field_t *field_p)
{
  using T8 = std::conditional_t<kSigned, int8_t, uint8_t>;
  using T16 = std::conditional_t<kSigned, int16_t, uint16_t>;
  using T32 = std::conditional_t<kSigned, int32_t, uint32_t>;
  using T64 = std::conditional_t<kSigned, int64_t, uint64_t>;
  switch (total) {
    case 2:
      setInteger<T8>(field_p, 0);
      return true;
    case 3:
      setInteger<T8>(field_p, (T8)val_p[0]);
      return true;
    case 4:
      setInteger<T16>(field_p, (T16)_korClient_loadBe16(val_p));
      return true;
    case 6:
      setInteger<T32>(field_p, (T32)_korClient_loadBe32(val_p));
      return true;
    case 10:
      setInteger<T64>(field_p, (T64)_korClient_loadBe64(val_p));
      return true;
    default:
      return false;
  }
}

[[gnu::always_inline]] inline korClient_int32_t decodeTLV(korClient_uint8_t *pos_p, korClient_uint32_t room,
                                                          korClient_field_t *field_p, korClient_uint32_t *valueLen_p)
{
  if (room <= 1) return -1;
  const uint8_t type = pos_p[0];
  if (pos_p[1] > room) return tlvBadFirstLength(pos_p[1]);
  const unsigned w = widthOf(type);
  // The whole length field must lie within the room before it is read, and the length must
  // cover at least the type byte and itself: anything less would wrap the value length.
  if (room < 1u + w) return tlvBadLength();
  const uint32_t total = (w == 1u) ? pos_p[1] : _korClient_loadBeN32(pos_p + 1, w);
  if (total < 1u + w || total > room || total > kMaxSize) return tlvBadLength();
  uint8_t *val_p = pos_p + 1 + w;
  uint32_t vlen = total - 1u - w;

  switch (type) {
    case _KORCLIENT_TLV_NULL:
      if (total != 2) return tlvBadLength();
      field_p->type = KORCLIENT_NULL;
      break;
    case _KORCLIENT_TLV_BOOL:
      if (total == 2) {
        field_p->value.boolean = 0;
      } else if (total == 3) {
        field_p->value.boolean = val_p[0] != 0 ? 1 : 0;
      } else {
        return tlvBadLength();
      }
      field_p->type = KORCLIENT_BOOL;
      break;
    case _KORCLIENT_TLV_INT:
      if (!decodeInteger<true>(total, val_p, field_p)) return tlvBadLength();
      break;
    case _KORCLIENT_TLV_UINT:
      if (!decodeInteger<false>(total, val_p, field_p)) return tlvBadLength();
      break;
    case _KORCLIENT_TLV_FLOAT:
      if (total == 2) {
        field_p->type = KORCLIENT_FLOAT;
        field_p->value.float32 = 0.0f;
      } else if (total == 6) {
        const uint32_t bits = _korClient_loadBe32(val_p);
        field_p->type = KORCLIENT_FLOAT;
        memcpy(&field_p->value.float32, &bits, sizeof bits);
      } else if (total == 10) {
        const uint64_t bits = _korClient_loadBe64(val_p);
        field_p->type = KORCLIENT_DOUBLE;
        memcpy(&field_p->value.float64, &bits, sizeof bits);
      } else {
        return tlvBadLength();
      }
      break;
    case _KORCLIENT_TLV_WCHAR:
      if (total == 2) {
        field_p->value.wchar = 0;
      } else if (total == 4) {
        field_p->value.wchar = _korClient_loadBe16(val_p);
      } else {
        return tlvBadLength();
      }
      field_p->type = KORCLIENT_WCHAR;
      break;
    case _KORCLIENT_TLV_BYTEARRAY:
    case _KORCLIENT_TLV_BYTEARRAY + 1:
    case _KORCLIENT_TLV_BYTEARRAY + 2:
    case _KORCLIENT_TLV_BYTEARRAY + 3:
    case _KORCLIENT_TLV_KWP:
    case _KORCLIENT_TLV_KWP + 1:
    case _KORCLIENT_TLV_KWP + 2:
    case _KORCLIENT_TLV_KWP + 3:
      // Opaque bytes, left where they lie.
      if (baseOf(type) == _KORCLIENT_TLV_KWP) {
        field_p->type = KORCLIENT_KWP;
        field_p->value.kwp = vlen != 0 ? val_p : nullptr;
      } else {
        field_p->type = KORCLIENT_BYTEARRAY;
        field_p->value.bytearray = vlen != 0 ? val_p : nullptr;
      }
      break;
    case _KORCLIENT_TLV_STRING:
    case _KORCLIENT_TLV_STRING + 1:
    case _KORCLIENT_TLV_STRING + 2:
    case _KORCLIENT_TLV_STRING + 3:
      if (vlen != 0 && (val_p[vlen - 1] != 0 || hasNul(val_p, vlen - 1))) return tlvBadLength();
      field_p->type = KORCLIENT_STRING;
      field_p->value.string = vlen != 0 ? (const char *)val_p : nullptr;
      break;
    case _KORCLIENT_TLV_DESTINATION:
    case _KORCLIENT_TLV_DESTINATION + 1:
      if (vlen == 0) {
        field_p->value.dest.destType = KORCLIENT_NULL_DESTINATION;
        field_p->value.dest.dest = nullptr;
      } else {
        // Kind byte, name, NUL: the name ends at the last byte and holds no NUL itself.
        if (vlen < 2 || val_p[vlen - 1] != 0 || hasNul(val_p + 1, vlen - 2)) return tlvBadLength();
        const char *name_p = (const char *)val_p + 1;
        field_p->value.dest.destType = (korClient_destinationType_t)val_p[0];
        field_p->value.dest.dest = name_p;
        if (strncmp(name_p, "#P2P/QTMP/", 10) == 0) field_p->value.dest.destType = KORCLIENT_QUEUE_TEMP_DESTINATION;
      }
      field_p->type = KORCLIENT_DESTINATION;
      break;
    case _KORCLIENT_TLV_MAP:
      field_p->type = KORCLIENT_MAP;
      field_p->value.map = nullptr;
      break;
    case _KORCLIENT_TLV_STREAM:
      field_p->type = KORCLIENT_STREAM;
      field_p->value.stream = nullptr;
      break;
    default:
      field_p->type = KORCLIENT_UNKNOWN;
      field_p->value.unknownField = pos_p;
      vlen = total;
      break;
  }
  field_p->length = vlen;
  if (valueLen_p != nullptr) *valueLen_p = vlen;
  return (korClient_int32_t)total;
}

} // namespace

namespace {

korClient_returnCode_t readKey(korClient_uint8_t *pos_p, korClient_uint32_t room, const char **name_p,
                               korClient_uint32_t *keyLen_p, korClient_bool_t logOnError)
{
  if (room == 0) return keyBadLength();
  const uint8_t type = pos_p[0];
  if (baseOf(type) != _KORCLIENT_TLV_STRING) {
    if (logOnError) keyBadType(pos_p, room);
    return KORCLIENT_FAIL;
  }
  const unsigned w = widthOf(type);
  if (room < 1u + w) return keyBadLength();
  const uint32_t total = (w == 1u) ? pos_p[1] : _korClient_loadBeN32(pos_p + 1, w);
  if (total > room || total < 1u + w) return keyBadLength();
  *keyLen_p = total;
  const uint32_t n = total - 1u - w;
  if (n == 0) {
    *name_p = nullptr; // a key without a name
    return KORCLIENT_OK;
  }
  const uint8_t *text_p = pos_p + 1 + w;
  if (text_p[n - 1] != 0 || hasNul(text_p, n - 1)) {
    *name_p = nullptr;
    if (logOnError) {
      _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_ERROR,
                           "Invalid length in TLV string in structured data container");
    }
    return KORCLIENT_FAIL;
  }
  *name_p = (const char *)text_p;
  return KORCLIENT_OK;
}

} // namespace

namespace {

korClient_uint32_t tlvLength(korClient_uint32_t valueLen)
{
  if (valueLen <= 253u) return valueLen + 2u;
  if (valueLen <= 0xFFFCu) return valueLen + 3u;
  if (valueLen <= 0xFFFFFBu) return valueLen + 4u;
  return valueLen + 5u;
}

} // namespace

namespace {

void writeStringTLV(korClient_uint8_t *wr_p, const char *text_p, korClient_uint32_t textLen, korClient_uint32_t tlvLen)
{
  // Names and short texts take a one-byte length.
  uint8_t *val_p = tlvLen < 0x100u ? wr_p + 2 : writeTLVHeader(wr_p, _KORCLIENT_TLV_STRING, tlvLen);
  if (tlvLen < 0x100u) {
    wr_p[0] = _KORCLIENT_TLV_STRING;
    wr_p[1] = (uint8_t)tlvLen;
  }
  if (textLen > 1) memcpy(val_p, text_p, textLen - 1);
  if (textLen > 0) val_p[textLen - 1] = 0;
}

} // namespace

/* ==== container records ==== */

namespace {

constexpr uint32_t kRecSize = (uint32_t)sizeof(_korClient_container_t);

// The newest open sub-container, and the next older one of the same parent; NULL when none.
inline _korClient_container_pt firstChild(const _korClient_container_t *c)
{
  return _KORCLIENT_LIST_ENTRY(_korClient_list_first(&c->children), _korClient_container_t, sibling);
}
inline _korClient_container_pt nextSibling(const _korClient_container_t *c)
{
  return _KORCLIENT_LIST_ENTRY(_korClient_list_next(&c->sibling), _korClient_container_t, sibling);
}

inline void markMsgChanged(_korClient_container_pt cont_p)
{
  if (cont_p->msg_b != nullptr) cont_p->msg_b->internalFlags |= _KORCLIENT_MSG_IFLAG_CHANGED;
}

// Offset of the structured data in a part that can hold it, and the part's read-only mark.
bool structuredPart(uint32_t bufInfoIndex, uint32_t *offset_p, uint32_t *roFlag_p)
{
  switch (bufInfoIndex) {
    case KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART:
      *offset_p = 0;
      *roFlag_p = _KORCLIENT_MSG_IFLAG_RO_ATTACHMENT;
      return true;
    case KORCLIENT_BUFINFO_USER_PROPERTY_PART:
      *offset_p = 4;
      *roFlag_p = _KORCLIENT_MSG_IFLAG_RO_USER_PROPS;
      return true;
    case _KORCLIENT_BUFINFO_HDR_MAP_PART:
      *offset_p = 4;
      *roFlag_p = _KORCLIENT_MSG_IFLAG_RO_HDR_MAP;
      return true;
    default:
      return false;
  }
}

// The message's open-container slot for a part.
struct _korClient_container **msgContainerSlot(_korClient_msg_pt msg_p, uint32_t bufInfoIndex)
{
  switch (bufInfoIndex) {
    case KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART:
      return &msg_p->binaryAttachContainer_p;
    case KORCLIENT_BUFINFO_USER_PROPERTY_PART:
      return &msg_p->userPropertyMap_p;
    case _KORCLIENT_BUFINFO_HDR_MAP_PART:
      return &msg_p->hdrMap_p;
    default:
      return nullptr;
  }
}

// Sets up a fresh record (as containerAlloc gives it: on no list, without children) as a
// top-level one over an encoding that starts at start_p.
void initTopLevel(_korClient_container_pt c, _korClient_containerType type, uint8_t *start_p, uint8_t *wr_p,
                  uint8_t *max_p)
{
  c->type = type;
  c->startPtr = start_p;
  c->firstFieldPtr = start_p + kHdr;
  c->curWrPtr = wr_p;
  c->maxWrPtr = max_p;
}

// Sets up a record over a map or stream inside parent's data and links it as the parent's
// newest open child: it shares the parent's message part and copy-on-modify state.
void initChild(_korClient_container_pt c, _korClient_container_pt parent_p, _korClient_containerType type,
               uint8_t *start_p, uint8_t *wr_p, uint8_t *max_p)
{
  initTopLevel(c, type, start_p, wr_p, max_p);
  c->offset = (uint32_t)(start_p - parent_p->startPtr);
  c->bufInfoIndex = parent_p->bufInfoIndex;
  c->msg_b = parent_p->msg_b;
  c->copyOnModify = parent_p->copyOnModify;
  c->parent_p = parent_p;
  _korClient_list_pushHead(&parent_p->children, &c->sibling);
}

inline uint8_t typeByteOf(_korClient_containerType type)
{
  return type == KORCLIENT_CONTAINER_STREAM ? _KORCLIENT_TLV_STREAM : _KORCLIENT_TLV_MAP;
}

korClient_returnCode_t createInMemory(korClient_opaqueContainer_pt *cont_p, char *mem_p, size_t size,
                                      _korClient_containerType type)
{
  if (cont_p == nullptr) return _KORCLIENT_FAIL_NULL_IN("korClient_container_createContainer", "Null map_p pointer");
  *cont_p = nullptr;
  if (mem_p == nullptr) return _KORCLIENT_FAIL_NULL_IN("korClient_container_createContainer", "Null memory pointer");
  // The header alone takes five bytes: a smaller buffer would be overrun.
  if (size < kHdr) {
    return _KORCLIENT_FAIL_IN("korClient_container_createContainer", KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE,
                              KORCLIENT_LOG_WARNING, "Memory size %zu too small for structured data", size);
  }
  _korClient_container_pt c = newRecord("korClient_container_createContainer");
  if (c == nullptr) return KORCLIENT_FAIL;
  uint8_t *m_p = (uint8_t *)mem_p;
  m_p[0] = typeByteOf(type);
  _korClient_storeBe32(m_p + 1, 0);
  initTopLevel(c, type, m_p, m_p + kHdr, m_p + (size < kMaxSize ? size : kMaxSize));
  *cont_p = c->opaqueContainer_p;
  return KORCLIENT_OK;
}

} // namespace

namespace {

korClient_returnCode_t containerAlloc(_korClient_container_pt *cont_pp)
{
  void *rec_p = nullptr;
  if (_korClient_msgPool_takeContainerRecord(&rec_p, kRecSize) != KORCLIENT_OK || rec_p == nullptr) {
    *cont_pp = nullptr;
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_ERROR,
                                "_korClient_container_alloc, unable to allocate memory for korClient_container");
  }
  _korClient_container_pt c = (_korClient_container_pt)rec_p;
  // The free-list link is written atomically: a pop of the shared list that lost the race for
  // this record may still read it. The rest is zeroed up to the index, whose entries are read
  // only below indexCount.
  __atomic_store_n(&c->entry.next_p, nullptr, __ATOMIC_RELAXED);
  static_assert(offsetof(_korClient_container_t, entry) == 0, "the link comes first");
  // In thirds, each cleared with a few vector stores: the compiler turns one clear of the
  // whole into a string instruction, whose start-up costs more than all the stores.
  constexpr size_t kFrom = sizeof c->entry;
  constexpr size_t kTo = offsetof(_korClient_container_t, index);
  constexpr size_t kThird = ((kTo - kFrom) / 3 + 7) & ~(size_t)7;
  memset((char *)c + kFrom, 0, kThird);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  memset((char *)c + kFrom + kThird, 0, kThird);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  memset((char *)c + kFrom + 2 * kThird, 0, kTo - kFrom - 2 * kThird);
  c->opaqueContainer_p = _korClient_safePtr_alloc(c, _CONTAINER_PTR_TYPE);
  if (c->opaqueContainer_p == nullptr) {
    c->onFreeList = true;
    _korClient_msgPool_giveContainerRecord(c, kRecSize);
    *cont_pp = nullptr;
    return KORCLIENT_FAIL;
  }
  c->refCount = 1;
  *cont_pp = c;
  return KORCLIENT_OK;
}

} // namespace

namespace {

// A new record, or NULL with "Unable to allocate container for map in <where_p>" stored.
[[gnu::always_inline]] inline _korClient_container_pt newRecord(const char *where_p)
{
  _korClient_container_pt c = nullptr;
  if (containerAlloc(&c) != KORCLIENT_OK) {
    _KORCLIENT_FAIL_IN(where_p, KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_WARNING,
                       "Unable to allocate container for map");
  }
  return c;
}

korClient_returnCode_t containerFree(_korClient_container_pt *cont_pp)
{
  _korClient_container_pt c = *cont_pp;
  *cont_pp = nullptr;
  if (c == nullptr) return KORCLIENT_OK;
  if (c->onFreeList) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Attempt to free already freed container '%p'", (void *)c);
  }
  _korClient_safePtr_free(c->opaqueContainer_p);
  c->opaqueContainer_p = nullptr;
  c->onFreeList = true;
  _korClient_msgPool_giveContainerRecord(c, kRecSize);
  return KORCLIENT_OK;
}

} // namespace

/* ==== creating and opening ==== */

extern "C" korClient_returnCode_t korClient_container_createMap(korClient_opaqueContainer_pt *map_p, char *mem_p,
                                                                size_t size)
{
  return createInMemory(map_p, mem_p, size, KORCLIENT_CONTAINER_MAP);
}

extern "C" korClient_returnCode_t korClient_container_createStream(korClient_opaqueContainer_pt *stream_p, char *mem_p,
                                                                   size_t size)
{
  return createInMemory(stream_p, mem_p, size, KORCLIENT_CONTAINER_STREAM);
}

namespace {

korClient_returnCode_t openFromPtr(korClient_opaqueContainer_pt *cont_p, void *buf_p, korClient_uint32_t size,
                                   korClient_containerType_t kind)
{
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "openFromPtr(%p,%d,%p,%u)", (void *)cont_p, (int)kind, buf_p, size);
  *cont_p = nullptr;
  uint8_t *b_p = (uint8_t *)buf_p;
  if (size == 0 || (b_p[0] != _KORCLIENT_TLV_MAP && b_p[0] != _KORCLIENT_TLV_STREAM)) {
    _KORCLIENT_FAIL_IN("_korClient_container_getFieldFromPtr", KORCLIENT_SUBCODE_NO_STRUCTURED_DATA, KORCLIENT_LOG_INFO,
                       "No structured data at '%p'", (void *)(b_p + 1));
    return KORCLIENT_NOT_FOUND;
  }
  // The whole header must lie in the buffer before its length is read.
  if (size < kHdr || size > kMaxSize || _korClient_loadBe32(b_p + 1) != size) return KORCLIENT_NOT_FOUND;
  if (b_p[0] != typeByteOf(kind)) return KORCLIENT_NOT_FOUND;
  _korClient_container_pt c = newRecord("_korClient_container_getFieldFromPtr");
  if (c == nullptr) return KORCLIENT_FAIL;
  initTopLevel(c, kind, b_p, b_p + size, b_p + size);
  *cont_p = c->opaqueContainer_p;
  return KORCLIENT_OK;
}

} // namespace

extern "C" korClient_returnCode_t korClient_container_openMapFromPtr(korClient_opaqueContainer_pt *map_p, void *buf_p,
                                                                     korClient_uint32_t size)
{
  if (map_p == nullptr) return _KORCLIENT_FAIL_NULL("Null map_p pointer");
  if (buf_p == nullptr) {
    *map_p = nullptr;
    return _KORCLIENT_FAIL_NULL("Null buf_p pointer");
  }
  return openFromPtr(map_p, buf_p, size, KORCLIENT_CONTAINER_MAP);
}

extern "C" korClient_returnCode_t korClient_container_openStreamFromPtr(korClient_opaqueContainer_pt *stream_p,
                                                                        void *buf_p, korClient_uint32_t size)
{
  if (stream_p == nullptr) return _KORCLIENT_FAIL_NULL("Null stream_p pointer");
  if (buf_p == nullptr) {
    *stream_p = nullptr;
    return _KORCLIENT_FAIL_NULL("Null buf_p pointer");
  }
  return openFromPtr(stream_p, buf_p, size, KORCLIENT_CONTAINER_STREAM);
}

extern "C" korClient_returnCode_t _korClient_msg_createContainer(_korClient_msg_pt msg_p,
                                                                 korClient_bufInfo_index_t bufInfoIndex,
                                                                 _korClient_container_pt *cont_pp,
                                                                 korClient_uint32_t size,
                                                                 korClient_containerType_t kind)
{
  *cont_pp = nullptr;
  uint32_t offset = 0;
  uint32_t roFlag = 0;
  if (!structuredPart((uint32_t)bufInfoIndex, &offset, &roFlag)) {
    return _KORCLIENT_FAIL_IN("korClient_msg_createContainer", KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE,
                              KORCLIENT_LOG_WARNING, "Bad bufInfoIndex = %d", (int)bufInfoIndex);
  }
  if (offset != 0 && kind == KORCLIENT_CONTAINER_STREAM) {
    return _KORCLIENT_FAIL_IN("korClient_msg_createContainer", KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE,
                              KORCLIENT_LOG_WARNING, "attempt to create a STREAM in USER_PROPERTY data");
  }
  // Room for at least the header behind the part's reserved bytes.
  if (size < offset + kHdr) size = offset + kHdr;
  if (size > kMaxSize) {
    return _KORCLIENT_FAIL_IN("korClient_msg_createContainer", KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE,
                              KORCLIENT_LOG_WARNING, "Container size %u too large", size);
  }
  _korClient_container_pt c = newRecord("korClient_container_createContainer");
  if (c == nullptr) return KORCLIENT_FAIL;
  korClient_bufInfo_t *part_p = &msg_p->bufInfo_a[bufInfoIndex];
  _korClient_datab_pt db_p = msg_p->bufDatab_p[bufInfoIndex];
  if (db_p != nullptr && db_p->dbRefCount.load(std::memory_order_acquire) == 1 && size < db_p->dbSize) {
    part_p->buf_p = db_p->dbData_p;
    part_p->bufSize = db_p->dbSize;
  } else {
    // Always a block of the message's own: a part that points at the caller's memory is never
    // written over. The new block is had before the old one is let go.
    _korClient_datab_pt newDb_p = nullptr;
    if (_korClient_datablock_alloc(&newDb_p, size) != KORCLIENT_OK) {
      containerFree(&c);
      return KORCLIENT_FAIL;
    }
    if (db_p != nullptr) _korClient_datablock_release(db_p);
    msg_p->bufDatab_p[bufInfoIndex] = newDb_p;
    part_p->buf_p = newDb_p->dbData_p;
    part_p->bufSize = newDb_p->dbSize;
  }
  uint8_t *base_p = (uint8_t *)part_p->buf_p;
  uint8_t *start_p = base_p + offset;
  start_p[0] = typeByteOf(kind);
  _korClient_storeBe32(start_p + 1, 0);
  initTopLevel(c, kind, start_p, start_p + kHdr, base_p + (part_p->bufSize < kMaxSize ? part_p->bufSize : kMaxSize));
  c->msg_b = msg_p;
  c->bufInfoIndex = bufInfoIndex;
  c->offset = offset;
  c->copyOnModify = (msg_p->internalFlags & roFlag) != 0;
  msg_p->internalFlags |= _KORCLIENT_MSG_IFLAG_CHANGED;
  *cont_pp = c;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_msg_getField(_korClient_msg_pt msg_p,
                                                          korClient_bufInfo_index_t bufInfoIndex,
                                                          korClient_field_t *field_p, size_t fieldSize)
{
  if (checkRecordSize<korClient_field_t>(fieldSize, "field", __func__) != KORCLIENT_OK) return KORCLIENT_FAIL;
  uint32_t offset = 0;
  uint32_t roFlag = 0;
  if (!structuredPart((uint32_t)bufInfoIndex, &offset, &roFlag)) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING, "Bad bufInfoIndex = %d",
                           (int)bufInfoIndex);
  }
  const bool readOnly = (msg_p->internalFlags & roFlag) != 0;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_msg_getField(%p,%u,%p,%u) - readonly part(%d)", (void *)msg_p,
                     (unsigned)bufInfoIndex, (void *)field_p, (unsigned)fieldSize, readOnly ? 1 : 0);
  const korClient_bufInfo_t *part_p = &msg_p->bufInfo_a[bufInfoIndex];
  uint8_t *start_p = (uint8_t *)part_p->buf_p + offset;
  // The header must lie inside the part before its bytes are looked at.
  if (part_p->buf_p == nullptr || part_p->bufSize < offset + kHdr ||
      (start_p[0] != _KORCLIENT_TLV_MAP && start_p[0] != _KORCLIENT_TLV_STREAM)) {
    _KORCLIENT_FAIL(KORCLIENT_SUBCODE_NO_STRUCTURED_DATA, KORCLIENT_LOG_INFO, "No structured data at bufInfoIndex = %d",
                    (int)bufInfoIndex);
    return KORCLIENT_NOT_FOUND;
  }
  const uint32_t len = _korClient_loadBe32(start_p + 1);
  if (len < kHdr || len > kMaxSize || (uint64_t)len + offset != part_p->bufSize) return KORCLIENT_NOT_FOUND;
  _korClient_container_pt c = newRecord(__func__);
  if (c == nullptr) return KORCLIENT_FAIL;
  const _korClient_containerType type =
    start_p[0] == _KORCLIENT_TLV_MAP ? KORCLIENT_CONTAINER_MAP : KORCLIENT_CONTAINER_STREAM;
  initTopLevel(c, type, start_p, start_p + len, start_p + len);
  c->msg_b = msg_p;
  c->bufInfoIndex = bufInfoIndex;
  c->offset = offset;
  c->copyOnModify = readOnly;
  field_p->type = type == KORCLIENT_CONTAINER_MAP ? KORCLIENT_MAP : KORCLIENT_STREAM;
  field_p->length = len - kHdr;
  field_p->value.map = c->opaqueContainer_p;
  return KORCLIENT_OK;
}

/* ==== closing and finalising ==== */

namespace {

void unlinkFromParent(_korClient_container_pt c)
{
  _korClient_container_pt parent_p = c->parent_p;
  if (parent_p == nullptr) return;
  _korClient_list_remove(&parent_p->children, &c->sibling);
  c->parent_p = nullptr;
}

// Writes the length bytes, leaving memory untouched when they already hold the value (so an
// unchanged encoding in read-only memory is never written).
inline void writeLength(uint8_t *start_p, uint32_t len)
{
  if (_korClient_loadBe32(start_p + 1) != len) _korClient_storeBe32(start_p + 1, len);
}

} // namespace

namespace {

// Finalises one container whose open children are all done (childFailed when one of them
// failed), makes it read-only with makeReadOnly and, with close, releases it.
korClient_returnCode_t closeOne(_korClient_container_pt c, bool close, bool makeReadOnly)
{
  if (c->refCount < 0) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "Negative refCount in %s on index %d",
                       c->type == KORCLIENT_CONTAINER_MAP ? "Map" : "Stream", (int)c->bufInfoIndex);
  }
  korClient_returnCode_t rc = c->childFailed ? KORCLIENT_FAIL : KORCLIENT_OK;
  c->childFailed = false;
  if (rc == KORCLIENT_OK) {
    if (c->parent_p != nullptr) {
      if (c->curWrPtr > c->maxWrPtr) {
        _KORCLIENT_FAIL_IN("korClient_container_closeMapStream", KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                           "Bad container size");
        rc = KORCLIENT_FAIL;
      } else if (c->curWrPtr < c->maxWrPtr) {
        // Give the unused room back: the parent's later data moves down to this one's end.
        rc = growData(c, c->maxWrPtr, -(korClient_int32_t)(c->maxWrPtr - c->curWrPtr), 1);
      }
    } else if (c->msg_b != nullptr) {
      c->msg_b->bufInfo_a[c->bufInfoIndex].bufSize = (uint32_t)(c->curWrPtr - c->startPtr) + c->offset;
    }
    if (rc == KORCLIENT_OK && !(close && c->msg_b == nullptr)) {
      writeLength(c->startPtr, (uint32_t)(c->curWrPtr - c->startPtr));
    }
  }
  if (makeReadOnly) {
    c->copyOnModify = true;
    if (c->curWrPtr <= c->maxWrPtr) c->maxWrPtr = c->curWrPtr;
  }
  if (close) {
    if (c->parent_p != nullptr) {
      unlinkFromParent(c);
    } else if (c->msg_b != nullptr) {
      struct _korClient_container **slot_pp = msgContainerSlot(c->msg_b, c->bufInfoIndex);
      if (slot_pp != nullptr && *slot_pp == c) *slot_pp = nullptr;
    }
    containerFree(&c);
  }
  return rc;
}

// The first container, in the order children are closed, of the tree under c: its first child's
// first child and so on down.
inline _korClient_container_pt firstToClose(_korClient_container_pt c)
{
  while (firstChild(c) != nullptr) c = firstChild(c);
  return c;
}

} // namespace

namespace {

korClient_returnCode_t closeContainer(_korClient_container_pt *cont_pp, korClient_bool_t close, korClient_bool_t force,
                                      korClient_bool_t makeReadOnly)
{
  _korClient_container_pt c = *cont_pp;
  if (c == nullptr) return KORCLIENT_OK;
  if (close) {
    if (force) {
      c->refCount = 0;
    } else if (--c->refCount >= 1) {
      return KORCLIENT_OK;
    }
  }
  // Children before their parents, siblings in the order of the child list: a child of a
  // container being closed cannot outlive it, whatever its references. The tree is walked
  // through its own links, so its depth never reaches the call stack.
  c->childFailed = false;
  _korClient_container_pt n_p = firstToClose(c);
  for (;;) {
    if (n_p == c) {
      const korClient_returnCode_t rc = closeOne(c, close, makeReadOnly);
      if (close) *cont_pp = nullptr;
      return rc;
    }
    _korClient_container_pt parent_p = n_p->parent_p;
    _korClient_container_pt next_p = nextSibling(n_p);
    if (close) n_p->refCount = 0;
    if (closeOne(n_p, close, makeReadOnly) != KORCLIENT_OK) parent_p->childFailed = true;
    n_p = next_p != nullptr ? firstToClose(next_p) : parent_p;
  }
}

} // namespace

extern "C" korClient_returnCode_t korClient_container_closeMapStream(korClient_opaqueContainer_pt *cont_p)
{
  if (cont_p == nullptr) return _KORCLIENT_FAIL_NULL("Null reference to container pointer");
  _korClient_container_pt c = _KORCLIENT_RESOLVE(_korClient_container_t, *cont_p);
  if (c == nullptr) return KORCLIENT_FAIL;
  *cont_p = nullptr;
  return closeContainer(&c, 1, 0, 0);
}

/* ==== reading ==== */

namespace {

// End of the fields already read and found well formed (never beyond the data).
inline uint8_t *checkedEnd(const _korClient_container_t *c)
{
  uint8_t *end_p = c->firstFieldPtr + c->checkedLength;
  return end_p < c->curWrPtr ? end_p : c->curWrPtr;
}

// A key's tag: its text length (NUL included, at most 255), first, second and last characters.
// Equal names have equal tags; a key without a name has tag 0, which no name has.
inline uint32_t keyTag(const uint8_t *text_p, uint32_t textLen)
{
  if (textLen < 2) return 0;
  return (textLen < 255u ? textLen : 255u) | ((uint32_t)text_p[0] << 8) | ((uint32_t)text_p[1] << 16) |
         ((uint32_t)text_p[textLen - 2] << 24);
}

// The bit of a tag in the index mask (of 128 bits).
inline uint32_t tagBit(uint32_t tag)
{
  return (tag * 0x9E3779B1u) >> 25;
}
inline void setTagBit(uint64_t *mask, uint32_t tag)
{
  const uint32_t b = tagBit(tag);
  mask[b >> 6] |= (uint64_t)1 << (b & 63);
}
inline bool hasTagBit(const uint64_t *mask, uint32_t tag)
{
  const uint32_t b = tagBit(tag);
  return (mask[b >> 6] >> (b & 63)) & 1;
}

// Notes that the field at pos (fieldLen bytes, key text of textLen bytes) was read and found
// well formed: it extends the checked fields (its tag joins the mask), and the index while that
// follows them.
[[gnu::always_inline]] inline void noteFieldTag(_korClient_container_pt c, const uint8_t *pos_p, uint32_t tag,
                                                uint32_t fieldLen)
{
  const uint32_t off = (uint32_t)(pos_p - c->firstFieldPtr);
  if (off != c->checkedLength) return;
  c->checkedLength = off + fieldLen;
  setTagBit(c->indexMask, tag);
  if (off == c->indexEnd && c->indexCount < _KORCLIENT_CONTAINER_INDEX_SIZE) {
    c->index[c->indexCount].offset = off;
    c->index[c->indexCount].tag = tag;
    c->indexCount++;
    c->indexEnd = off + fieldLen;
  }
}
inline void noteField(_korClient_container_pt c, const uint8_t *pos_p, const uint8_t *text_p, uint32_t textLen,
                      uint32_t fieldLen)
{
  noteFieldTag(c, pos_p, keyTag(text_p, textLen), fieldLen);
}

// Forgets what was learnt about the fields from offset cut (from firstFieldPtr) on. The mask
// keeps the bits of forgotten fields (it may hold more than it must) unless the index is cut
// too: then it is made again from the index, and only the fields listed stay checked.
inline void cutChecked(_korClient_container_pt c, uint32_t cut)
{
  if (c->checkedLength > cut) c->checkedLength = cut;
  if (c->indexEnd <= cut) return;
  // Entries are dropped from the last until none reaches beyond the cut (an entry ends where
  // the next begins; the first begins at 0).
  while (c->indexEnd > cut) {
    c->indexCount--;
    c->indexEnd = c->index[c->indexCount].offset;
  }
  c->checkedLength = c->indexEnd;
  c->indexMask[0] = c->indexMask[1] = 0;
  for (uint32_t i = 0; i < c->indexCount; i++) setTagBit(c->indexMask, c->index[i].tag);
}

// Total length of the TLV at p from its length field alone, 0 when that does not lie within the
// room or is shorter than the TLV's own header.
inline uint32_t tlvTotal(const uint8_t *p, uint32_t room)
{
  if (room < 2) return 0;
  const unsigned w = widthOf(p[0]);
  if (w == 1) return (p[1] >= 2 && p[1] <= room) ? p[1] : 0;
  if (room < 1u + w) return 0;
  const uint32_t total = _korClient_loadBeN32(p + 1, w);
  return (total >= 1u + w && total <= room) ? total : 0;
}

// Total length of the string TLV (a key) at p, as tlvTotal; 0 when p holds another type.
inline uint32_t keyTotal(const uint8_t *p, uint32_t room)
{
  return baseOf(p[0]) == _KORCLIENT_TLV_STRING ? tlvTotal(p, room) : 0;
}

// Length of the text (its NUL included) of the key at p, whose total length keyLen is known.
inline uint32_t keyTextLen(const uint8_t *p, uint32_t keyLen)
{
  return keyLen - 1u - widthOf(p[0]);
}

// Position of the field after the current one.
inline uint8_t *nextFieldPos(const _korClient_container_t *c)
{
  return c->curRdPtr != nullptr ? c->curRdPtr + c->curFieldLength : c->firstFieldPtr;
}

// Decodes a value that must lie within room; a value cut off after its key or at the end of
// the data (room of one byte or none) is refused too.
[[gnu::always_inline]] inline korClient_int32_t decodeValue(uint8_t *pos_p, uint32_t room, korClient_field_t *field_p)
{
  korClient_int32_t total = decodeTLV(pos_p, room, field_p, nullptr);
  if (total < 0 && room <= 1) {
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_ERROR,
                         "Invalid entry in structured data map");
  }
  return total;
}

// After a malformed field the read position goes to the end, so that iteration ends instead of
// meeting the same field again.
inline korClient_returnCode_t readFailed(_korClient_container_pt c)
{
  c->curRdPtr = c->curWrPtr;
  c->curFieldLength = 0;
  c->curKeyLength = 0;
  return KORCLIENT_FAIL;
}

// Reads key and value at pos: on success *keyLen_p and *fieldLen_p hold the key's and the whole
// field's lengths. Failures are stored.
inline korClient_returnCode_t readMapEntry(uint8_t *pos_p, uint32_t room, const char **name_p,
                                           korClient_field_t *field_p, uint32_t *keyLen_p, uint32_t *fieldLen_p)
{
  // A well-formed key is taken apart here; anything else goes to the key reader for its text.
  uint32_t keyLen = keyTotal(pos_p, room);
  const uint32_t textLen = keyLen != 0 ? keyTextLen(pos_p, keyLen) : 0;
  const uint8_t *text_p = pos_p + keyLen - textLen;
  if (keyLen != 0 && (textLen == 0 || (text_p[textLen - 1] == 0 && !hasNul(text_p, textLen - 1)))) {
    *name_p = textLen != 0 ? (const char *)text_p : nullptr;
  } else if (readKey(pos_p, room, name_p, &keyLen, 1) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  korClient_int32_t total = decodeValue(pos_p + keyLen, room - keyLen, field_p);
  if (total < 0) return KORCLIENT_FAIL;
  *keyLen_p = keyLen;
  *fieldLen_p = keyLen + (uint32_t)total;
  return KORCLIENT_OK;
}

// Reads the field at pos for a find of name (nameSize bytes with its NUL): like readMapEntry,
// but a key that equals the name is known to be well formed without a further look at it.
// *match_p tells whether the key is the name.
[[gnu::always_inline]] inline korClient_returnCode_t readNamedEntry(uint8_t *pos_p, uint32_t room, const char *name_p,
                                                                    size_t nameSize, korClient_field_t *field_p,
                                                                    uint32_t *keyLen_p, uint32_t *fieldLen_p,
                                                                    bool *match_p)
{
  const uint32_t keyLen = keyTotal(pos_p, room);
  if (keyLen != 0) {
    const uint32_t textLen = keyTextLen(pos_p, keyLen);
    const uint8_t *text_p = pos_p + keyLen - textLen;
    const bool match = textLen == nameSize && sameBytes(text_p, name_p, nameSize);
    if (match || textLen == 0 || (text_p[textLen - 1] == 0 && !hasNul(text_p, textLen - 1))) {
      const korClient_int32_t total = decodeValue(pos_p + keyLen, room - keyLen, field_p);
      if (total < 0) return KORCLIENT_FAIL;
      *keyLen_p = keyLen;
      *fieldLen_p = keyLen + (uint32_t)total;
      *match_p = match;
      return KORCLIENT_OK;
    }
  }
  // A malformed key: the full reader reports it.
  const char *key_p = nullptr;
  readMapEntry(pos_p, room, &key_p, field_p, keyLen_p, fieldLen_p);
  return KORCLIENT_FAIL;
}

} // namespace

namespace {

korClient_returnCode_t streamNext(_korClient_container_pt cont_p, korClient_field_t *field_p)
{
  uint8_t *pos_p = nextFieldPos(cont_p);
  cont_p->curRdPtr = pos_p;
  if (pos_p >= cont_p->curWrPtr) {
    cont_p->curFieldLength = 0;
    return KORCLIENT_EOS;
  }
  cont_p->curKeyLength = 0;
  cont_p->curFieldLength = 0;
  korClient_int32_t total = decodeValue(pos_p, (uint32_t)(cont_p->curWrPtr - pos_p), field_p);
  if (total < 0) return readFailed(cont_p);
  cont_p->curFieldLength = (uint32_t)total;
  return KORCLIENT_OK;
}

} // namespace

namespace {

korClient_returnCode_t mapNext(_korClient_container_pt cont_p, korClient_field_t *field_p, const char **name_p)
{
  uint8_t *pos_p = nextFieldPos(cont_p);
  cont_p->curRdPtr = pos_p;
  if (pos_p >= cont_p->curWrPtr) {
    cont_p->curFieldLength = 0;
    return KORCLIENT_EOS;
  }
  uint32_t keyLen = 0;
  uint32_t fieldLen = 0;
  const char *name = nullptr;
  if (readMapEntry(pos_p, (uint32_t)(cont_p->curWrPtr - pos_p), &name, field_p, &keyLen, &fieldLen) != KORCLIENT_OK) {
    return readFailed(cont_p);
  }
  cont_p->curKeyLength = keyLen;
  cont_p->curFieldLength = fieldLen;
  noteField(cont_p, pos_p, (const uint8_t *)name, keyTextLen(pos_p, keyLen), fieldLen);
  if (name_p != nullptr) *name_p = name;
  return KORCLIENT_OK;
}

} // namespace

namespace {

// The scan of a find by name, from the first field, with what the container has learnt of its
// fields; name_p is non-empty.
[[gnu::noinline]] korClient_returnCode_t findByScan(_korClient_container_pt cont_p, const char *name_p,
                                                    korClient_field_t *field_p)
{
  uint8_t *end_p = cont_p->curWrPtr;
  const size_t nameSize = strlen(name_p) + 1;
  const uint32_t tag = keyTag((const uint8_t *)name_p, nameSize < 0xFFFFFFFFu ? (uint32_t)nameSize : 0xFFFFFFFFu);
  // The fields listed in the index: only those whose tag matches are read again.
  const uint32_t listed = hasTagBit(cont_p->indexMask, tag) ? cont_p->indexCount : 0;
  for (uint32_t i = 0; i < listed; i++) {
    if (cont_p->index[i].tag != tag) continue;
    uint8_t *pos_p = cont_p->firstFieldPtr + cont_p->index[i].offset;
    uint32_t keyLen = 0;
    uint32_t fieldLen = 0;
    bool match = false;
    if (pos_p >= end_p || readNamedEntry(pos_p, (uint32_t)(end_p - pos_p), name_p, nameSize, field_p, &keyLen,
                                         &fieldLen, &match) != KORCLIENT_OK) {
      cutChecked(cont_p, 0); // the data changed under the index: read everything again
      break;
    }
    if (match) {
      cont_p->curRdPtr = pos_p;
      cont_p->curKeyLength = keyLen;
      cont_p->curFieldLength = fieldLen;
      return KORCLIENT_OK;
    }
  }
  uint8_t *checkedEnd_p = checkedEnd(cont_p);
  for (uint8_t *pos_p = cont_p->firstFieldPtr + cont_p->indexEnd; pos_p < end_p;) {
    if (pos_p < checkedEnd_p) {
      // Fields read before and found well formed are stepped over by their lengths (still
      // checked against the room); only a field whose key matches is decoded again.
      const uint32_t room = (uint32_t)(end_p - pos_p);
      const uint32_t keyLen = tlvTotal(pos_p, room);
      const uint32_t valLen = keyLen != 0 ? tlvTotal(pos_p + keyLen, room - keyLen) : 0;
      if (valLen != 0) {
        const uint32_t textLen = keyTextLen(pos_p, keyLen);
        const uint8_t *text_p = pos_p + keyLen - textLen;
        if (textLen != nameSize || text_p[0] != (uint8_t)name_p[0] || !sameBytes(text_p, name_p, nameSize)) {
          noteField(cont_p, pos_p, text_p, textLen, keyLen + valLen);
          pos_p += keyLen + valLen;
          continue;
        }
      }
    }
    cont_p->curRdPtr = pos_p;
    uint32_t keyLen = 0;
    uint32_t fieldLen = 0;
    bool match = false;
    if (readNamedEntry(pos_p, (uint32_t)(end_p - pos_p), name_p, nameSize, field_p, &keyLen, &fieldLen, &match) !=
        KORCLIENT_OK) {
      return readFailed(cont_p);
    }
    cont_p->curKeyLength = keyLen;
    cont_p->curFieldLength = fieldLen;
    if (match) {
      noteFieldTag(cont_p, pos_p, tag, fieldLen); // the key is the name: same tag
      return KORCLIENT_OK;
    }
    const uint32_t textLen = keyTextLen(pos_p, keyLen);
    noteField(cont_p, pos_p, pos_p + keyLen - textLen, textLen, fieldLen);
    checkedEnd_p = checkedEnd(cont_p);
    pos_p += fieldLen;
  }
  cont_p->curRdPtr = end_p;
  cont_p->curFieldLength = 0;
  cont_p->curKeyLength = 0;
  return KORCLIENT_NOT_FOUND;
}

// Finds a map's field by name (non-empty). Fields are mostly read in the order they were
// written, so the field after the current one is tried first: when every field before it has
// been checked and none of them has its name's tag, it is the first of its name. Only a key of
// a one-byte length is tried this way; everything else goes to the scan.
[[gnu::always_inline]] inline korClient_returnCode_t findByName(_korClient_container_pt cont_p, const char *name_p,
                                                                korClient_field_t *field_p)
{
  uint8_t *next_p = nextFieldPos(cont_p);
  uint8_t *end_p = cont_p->curWrPtr;
  if (next_p == cont_p->firstFieldPtr + cont_p->checkedLength && next_p + 2 < end_p &&
      next_p[0] == _KORCLIENT_TLV_STRING) {
    const uint32_t room = (uint32_t)(end_p - next_p);
    const uint32_t keyLen = next_p[1];
    const uint8_t *text_p = next_p + 2;
    if (keyLen >= 4 && keyLen < room && isName(text_p, keyLen - 2, name_p)) {
      const uint32_t tag = keyTag(text_p, keyLen - 2);
      if (!hasTagBit(cont_p->indexMask, tag)) {
        cont_p->curRdPtr = next_p;
        const korClient_int32_t total = decodeValue(next_p + keyLen, room - keyLen, field_p);
        if (total < 0) return readFailed(cont_p);
        cont_p->curKeyLength = keyLen;
        cont_p->curFieldLength = keyLen + (uint32_t)total;
        noteFieldTag(cont_p, next_p, tag, cont_p->curFieldLength);
        return KORCLIENT_OK;
      }
    }
  }
  return findByScan(cont_p, name_p, field_p);
}

[[gnu::cold]] korClient_returnCode_t emptyName()
{
  return _KORCLIENT_FAIL_NULL_IN("_korClient_container_getFieldAndTypeByName", "Null or Empty Name pointer");
}

// The exported find's own argument checks.
korClient_returnCode_t findByNameChecked(_korClient_container_pt cont_p, const char *name_p, korClient_field_t *field_p)
{
  if (cont_p == nullptr) return _KORCLIENT_FAIL_NULL_IN("_korClient_container_getFieldAndTypeByName", "Null Container");
  if (field_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                                "No field union in _korClient_container_getFieldAndTypeByName ");
  }
  if (name_p == nullptr || name_p[0] == '\0') return emptyName();
  return findByName(cont_p, name_p, field_p);
}

} // namespace

namespace {

korClient_returnCode_t openReadChild(_korClient_container_pt cont_p, korClient_field_t *field_p)
{
  uint8_t *start_p = cont_p->curRdPtr + cont_p->curKeyLength;
  for (_korClient_container_pt child_p : _KORCLIENT_LIST_ITEMS(&cont_p->children, _korClient_container_t, sibling)) {
    if (child_p->startPtr == start_p) {
      child_p->refCount++;
      field_p->value.map = child_p->opaqueContainer_p;
      return KORCLIENT_OK;
    }
  }
  _korClient_container_pt c = newRecord("_korClient_container_checkAndCreateSubContainer");
  if (c == nullptr) return KORCLIENT_FAIL;
  uint8_t *end_p = cont_p->curRdPtr + cont_p->curFieldLength;
  initChild(c, cont_p, field_p->type == KORCLIENT_MAP ? KORCLIENT_CONTAINER_MAP : KORCLIENT_CONTAINER_STREAM, start_p,
            end_p, end_p);
  field_p->value.map = c->opaqueContainer_p;
  return KORCLIENT_OK;
}

} // namespace

/* ==== walking a container and everything nested in it ==== */

namespace {

// A frame of a walk: where the level above the one being read goes on (its next field, as an
// offset from the walk's base) and where it ends; bit 63 is set when that level is a map.
// Offsets stay below 2^31 (kMaxSize).
constexpr uint64_t kFrameMap = (uint64_t)1 << 63;

inline uint64_t frameOf(const _korClient_containerWalk_t *w)
{
  return ((uint64_t)(uint32_t)(w->pos_p - w->base_p) << 32) | (uint32_t)(w->end_p - w->base_p) |
         (w->inMap ? kFrameMap : 0);
}

// Makes room for one more frame: twice the frames, on the heap.
bool growWalk(_korClient_containerWalk_t *w)
{
  const uint64_t capacity = 2u * (uint64_t)w->capacity;
  const bool fits = capacity <= UINT32_MAX && capacity <= SIZE_MAX / sizeof(uint64_t);
  uint64_t *frames_p = fits ? (uint64_t *)malloc((size_t)capacity * sizeof(uint64_t)) : nullptr;
  if (frames_p == nullptr) {
    _KORCLIENT_FAIL_IN("_korClient_container_walkNext", KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_WARNING,
                       "Unable to allocate memory for structured data nested %u levels deep", w->depth + 1u);
    return false;
  }
  memcpy(frames_p, w->frames_p, (size_t)w->depth * sizeof *frames_p);
  if (w->frames_p != w->inlineFrames) free(w->frames_p);
  w->frames_p = frames_p;
  w->capacity = (uint32_t)capacity;
  return true;
}

} // namespace

extern "C" void _korClient_container_walkBegin(_korClient_containerWalk_t *walk_p, _korClient_container_pt cont_p)
{
  walk_p->base_p = cont_p->startPtr;
  walk_p->pos_p = cont_p->firstFieldPtr;
  walk_p->end_p = cont_p->curWrPtr;
  walk_p->open_p = cont_p;
  walk_p->openDepth = 0;
  walk_p->depth = 0;
  walk_p->inMap = cont_p->type == KORCLIENT_CONTAINER_MAP;
  walk_p->fieldDepth = 0;
  walk_p->fieldInMap = false;
  walk_p->capacity = _KORCLIENT_CONTAINER_WALK_INLINE_FRAMES;
  walk_p->frames_p = walk_p->inlineFrames;
}

extern "C" korClient_returnCode_t _korClient_container_walkNext(_korClient_containerWalk_t *walk_p,
                                                                korClient_field_t *field_p, const char **name_p)
{
  _korClient_containerWalk_t *w = walk_p;
  for (;;) {
    if (w->pos_p >= w->end_p) {
      if (w->depth == 0) return KORCLIENT_EOS;
      // The level is done: back to the one above, after the field that held it.
      if (w->openDepth == w->depth) {
        w->open_p = w->open_p->parent_p;
        w->openDepth--;
      }
      const uint64_t frame = w->frames_p[--w->depth];
      w->pos_p = w->base_p + (uint32_t)((frame & ~kFrameMap) >> 32);
      w->end_p = w->base_p + (uint32_t)frame;
      w->inMap = (frame & kFrameMap) != 0;
      continue;
    }
    uint8_t *pos_p = w->pos_p;
    const uint32_t room = (uint32_t)(w->end_p - pos_p);
    const char *name = nullptr;
    uint32_t keyLen = 0;
    uint32_t fieldLen = 0;
    if (w->inMap) {
      if (readMapEntry(pos_p, room, &name, field_p, &keyLen, &fieldLen) != KORCLIENT_OK) fieldLen = 0;
    } else {
      const korClient_int32_t total = decodeValue(pos_p, room, field_p);
      fieldLen = total > 0 ? (uint32_t)total : 0;
    }
    if (fieldLen == 0) {
      // A malformed field ends the level it lies in, as it ends a reader's iteration.
      w->pos_p = w->end_p;
      continue;
    }
    w->fieldDepth = w->depth;
    w->fieldInMap = w->inMap;
    if (name_p != nullptr) *name_p = name;
    w->pos_p = pos_p + fieldLen;
    if (field_p->type != KORCLIENT_MAP && field_p->type != KORCLIENT_STREAM) return KORCLIENT_OK;
    // Into the nested map or stream next: its data ends with its field, or at the write position
    // of a sub-container open over it.
    field_p->value.map = nullptr;
    uint8_t *start_p = pos_p + keyLen;
    _korClient_container_pt open_p = nullptr;
    if (w->openDepth == w->depth) {
      for (open_p = firstChild(w->open_p); open_p != nullptr && open_p->startPtr != start_p;
           open_p = nextSibling(open_p)) {
      }
    }
    if (w->depth == w->capacity && !growWalk(w)) return KORCLIENT_FAIL;
    w->frames_p[w->depth++] = frameOf(w);
    w->inMap = field_p->type == KORCLIENT_MAP;
    w->pos_p = start_p + kHdr;
    w->end_p = open_p != nullptr ? open_p->curWrPtr : pos_p + fieldLen;
    if (open_p != nullptr) {
      w->open_p = open_p;
      w->openDepth = w->depth;
    }
    return KORCLIENT_OK;
  }
}

extern "C" void _korClient_container_walkEnd(_korClient_containerWalk_t *walk_p)
{
  if (walk_p->frames_p != walk_p->inlineFrames) free(walk_p->frames_p);
  walk_p->frames_p = walk_p->inlineFrames;
  walk_p->capacity = _KORCLIENT_CONTAINER_WALK_INLINE_FRAMES;
}

/* ==== iteration and sizes ==== */

namespace {

[[gnu::cold]] korClient_returnCode_t nullArg(const char *what_p, const char *func)
{
  return _KORCLIENT_FAIL_NULL_IN(func, "%s", what_p);
}

/* The reading calls' own text for a stale handle: "Bad Container '<handle>' in <func>". */
[[gnu::cold]] korClient_returnCode_t badContainer(const void *opaque_p, const char *func)
{
  return _KORCLIENT_FAIL_NULL_IN(func, "Bad Container '%p'", opaque_p);
}

// Steps common to getField and every typed get: the container, the result pointer, then the
// field (a map's field by name, a stream's next one). OK, NOT_FOUND, EOS or FAIL.
[[gnu::always_inline]] inline korClient_returnCode_t locate(korClient_opaqueContainer_pt opaqueCont_p, bool checkValue,
                                                            const void *value_p, const char *name_p, const char *func,
                                                            korClient_field_t *field_p,
                                                            _korClient_container_pt *cont_pp = nullptr)
{
  _korClient_container_pt c = _korClient_handle_resolve<_korClient_container_t>(opaqueCont_p);
  if (c == nullptr) return badContainer(opaqueCont_p, func);
  if (checkValue && value_p == nullptr) return nullArg("Null value pointer", func);
  if (cont_pp != nullptr) *cont_pp = c;
  if (c->type == KORCLIENT_CONTAINER_MAP) {
    if (name_p == nullptr) return nullArg("No name pointer", func);
    if (name_p[0] == '\0') return emptyName();
    return findByName(c, name_p, field_p);
  }
  if (name_p != nullptr) {
    return _KORCLIENT_FAIL_IN(func, KORCLIENT_SUBCODE_PARAM_CONFLICT, KORCLIENT_LOG_WARNING,
                              "Stream with non-NULL name pointer");
  }
  return streamNext(c, field_p);
}

// Opens the sub-container over a map or stream field just read.
inline korClient_returnCode_t openIfContainer(_korClient_container_pt c, korClient_field_t *field_p)
{
  if (field_p->type == KORCLIENT_MAP || field_p->type == KORCLIENT_STREAM) {
    return openReadChild(c, field_p);
  }
  return KORCLIENT_OK;
}

} // namespace

extern "C" korClient_bool_t korClient_container_hasNextField(korClient_opaqueContainer_pt opaqueCont_p)
{
  _korClient_container_pt c = _KORCLIENT_RESOLVE(_korClient_container_t, opaqueCont_p);
  if (c == nullptr) return 0;
  return nextFieldPos(c) < c->curWrPtr ? 1 : 0;
}

extern "C" korClient_returnCode_t korClient_container_getNextField(korClient_opaqueContainer_pt opaqueCont_p,
                                                                   korClient_field_t *field_p, size_t fieldSize,
                                                                   const char **name_p)
{
  _korClient_container_pt c = _KORCLIENT_RESOLVE_AS(_korClient_container_t, opaqueCont_p, "cont_p", __func__);
  if (c == nullptr) return KORCLIENT_FAIL;
  if (field_p == nullptr) return _KORCLIENT_FAIL_NULL("Null field_p");
  if (checkRecordSize<korClient_field_t>(fieldSize, "field", __func__) != KORCLIENT_OK) return KORCLIENT_FAIL;
  korClient_returnCode_t rc;
  if (c->type == KORCLIENT_CONTAINER_MAP) {
    if (name_p == nullptr) return _KORCLIENT_FAIL_NULL("Null name_p");
    rc = mapNext(c, field_p, name_p);
  } else {
    if (name_p != nullptr) *name_p = nullptr;
    rc = streamNext(c, field_p);
  }
  if (rc != KORCLIENT_OK) return rc;
  return openIfContainer(c, field_p);
}

extern "C" korClient_returnCode_t korClient_container_getField(korClient_opaqueContainer_pt opaqueCont_p,
                                                               korClient_field_t *field_p, size_t fieldSize,
                                                               const char *name)
{
  if (checkRecordSize<korClient_field_t>(fieldSize, "field", __func__) != KORCLIENT_OK) return KORCLIENT_FAIL;
  _korClient_container_pt c = nullptr;
  const korClient_returnCode_t rc =
    locate(opaqueCont_p, true, field_p, name, "korClient_container_getField", field_p, &c);
  if (rc != KORCLIENT_OK) return rc;
  return openIfContainer(c, field_p);
}

extern "C" korClient_returnCode_t korClient_container_rewind(korClient_opaqueContainer_pt opaqueCont_p)
{
  _korClient_container_pt c = _korClient_handle_resolve<_korClient_container_t>(opaqueCont_p);
  if (c == nullptr) return badContainer(opaqueCont_p, __func__);
  c->curRdPtr = nullptr;
  c->curFieldLength = 0;
  c->curKeyLength = 0;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_container_getSize(korClient_opaqueContainer_pt opaqueCont_p, size_t *size_p)
{
  _korClient_container_pt c = _korClient_handle_resolve<_korClient_container_t>(opaqueCont_p);
  if (c == nullptr) return badContainer(opaqueCont_p, __func__);
  if (size_p == nullptr) return _KORCLIENT_FAIL_NULL("Null size pointer");
  *size_p = (size_t)(c->curWrPtr - c->startPtr);
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_container_getContainerPtr(korClient_opaqueContainer_pt opaqueCont_p,
                                                                      korClient_opaquePointer_pt bufPtr_p,
                                                                      korClient_uint32_t *size_p)
{
  _korClient_container_pt c = _korClient_handle_resolve<_korClient_container_t>(opaqueCont_p);
  if (c == nullptr) return badContainer(opaqueCont_p, __func__);
  if (size_p == nullptr) return _KORCLIENT_FAIL_NULL("Null size pointer");
  if (bufPtr_p == nullptr) return _KORCLIENT_FAIL_NULL("Null bufPtr_p pointer");
  if (closeContainer(&c, 0, 0, 0) != KORCLIENT_OK) return KORCLIENT_FAIL;
  *bufPtr_p = c->startPtr;
  *size_p = (korClient_uint32_t)(c->curWrPtr - c->startPtr);
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_msg_getBinaryAttachmentContainerSize(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                                 size_t *size_p)
{
  _korClient_msg_pt msg_p = _KORCLIENT_RESOLVE(_korClient_msg_t, opaqueMsg_p);
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "korClient_msg_getBinaryAttachmentContainerSize(%p)", opaqueMsg_p);
  if (size_p == nullptr) return _KORCLIENT_FAIL_NULL("Null size pointer");
  _korClient_container_pt c = msg_p->binaryAttachContainer_p;
  if (c == nullptr) return KORCLIENT_NOT_FOUND;
  *size_p = (size_t)(c->curWrPtr - c->startPtr);
  return KORCLIENT_OK;
}

/* ==== growth and re-basing ==== */

namespace {

// Moves an open child and everything inside it after its parent's data changed at addr_p by
// adj; the parent now starts at newParentStart_p. A child's offset changes only when the change
// lies inside its parent, before the child (addrInParent tells that for the first): a child
// that moves as a whole carries its own children unchanged. Parents move before their
// children, which find their parent's new start in it and its old one in rebaseFrom_p; the
// tree is walked through its own links.
void rebase(_korClient_container_pt root_p, uint8_t *newParentStart_p, uint8_t *addr_p, korClient_int32_t adj,
            bool addrInParent)
{
  _korClient_container_pt c = root_p;
  for (;;) {
    uint8_t *oldStart_p = c->startPtr;
    const bool inParent = c == root_p ? addrInParent : addr_p > c->parent_p->rebaseFrom_p;
    if (inParent && oldStart_p > addr_p && (int64_t)c->offset + adj > 0) {
      c->offset = (uint32_t)((int64_t)c->offset + adj);
    }
    uint8_t *newStart_p = (c == root_p ? newParentStart_p : c->parent_p->startPtr) + c->offset;
    // Every pointer keeps its distance from the start (distances, not differences between two
    // blocks, so a move into a new block is well defined).
    c->curWrPtr = newStart_p + (c->curWrPtr - oldStart_p);
    c->maxWrPtr = newStart_p + (c->maxWrPtr - oldStart_p);
    if (c->curRdPtr != nullptr) c->curRdPtr = newStart_p + (c->curRdPtr - oldStart_p);
    c->startPtr = newStart_p;
    c->firstFieldPtr = newStart_p + kHdr;
    c->copyOnModify = false;
    c->rebaseFrom_p = oldStart_p;
    // The next in the order parents before children: the first child, else the next sibling
    // of the nearest container (this one or a parent) that has one.
    if (firstChild(c) != nullptr) {
      c = firstChild(c);
      continue;
    }
    while (c != root_p && nextSibling(c) == nullptr) c = c->parent_p;
    if (c == root_p) return;
    c = nextSibling(c);
  }
}

// Re-bases every open child of c after c's data changed at addr_p by adj.
inline void rebaseChildren(_korClient_container_pt c, uint8_t *addr_p, korClient_int32_t adj)
{
  for (_korClient_container_pt child_p : _KORCLIENT_LIST_ITEMS(&c->children, _korClient_container_t, sibling)) {
    rebase(child_p, c->startPtr, addr_p, adj, true);
  }
}

[[gnu::cold]] korClient_returnCode_t noMoreRoom()
{
  return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INSUFFICIENT_SPACE, KORCLIENT_LOG_WARNING,
                              "Unable to add more structured data to container memory");
}

} // namespace

extern "C" void _korClient_modContainerPtrs(_korClient_container_pt cont_p, korClient_uint8_t *newParentStart_p,
                                            korClient_uint8_t *addr_p, korClient_int32_t adjustment)
{
  rebase(cont_p, newParentStart_p, addr_p, adjustment, true);
}

namespace {

// What a growth moves in one container, decided on the positions before the change: the read
// position (it lies at or after the change), the current field's length (it reaches the change
// and grows with it), the write position.
constexpr uint8_t kMoveRd = 1;
constexpr uint8_t kGrowCur = 2;
constexpr uint8_t kMoveWr = 4;

inline uint8_t movesOf(const _korClient_container_t *c, const uint8_t *addr_p, int adjWrPtr)
{
  uint8_t moves = 0;
  if (c->curRdPtr != nullptr && c->curRdPtr >= addr_p) {
    moves |= kMoveRd;
  } else if (c->curRdPtr != nullptr && adjWrPtr != 0 && c->curRdPtr + c->curFieldLength >= addr_p) {
    moves |= kGrowCur;
  }
  if (c->curWrPtr > addr_p || (c->curWrPtr == addr_p && adjWrPtr != 0)) moves |= kMoveWr;
  return moves;
}

// The growth of a top-level container, whose growMoves are set.
korClient_returnCode_t growTop(_korClient_container_pt c, korClient_uint8_t *addr_p, korClient_int32_t req)
{
  const uint8_t moves = c->growMoves;
  // In place: the data moves inside its own room. A growth inside the data of a message part
  // that would fill the part to its very last byte re-allocates it instead; a growth at the end
  // of the data moves nothing and, like an add, may end exactly at the end of the room. Caller
  // memory, which cannot be re-allocated, may always be filled.
  const int64_t room = c->maxWrPtr - c->curWrPtr;
  const bool fits = c->msg_b == nullptr || c->curWrPtr == addr_p ? (int64_t)req <= room : (int64_t)req < room;
  if (!c->copyOnModify && c->curWrPtr >= addr_p && fits) {
    if (c->curWrPtr > addr_p) memmove(addr_p + req, addr_p, (size_t)(c->curWrPtr - addr_p));
    if ((moves & kMoveRd) != 0) c->curRdPtr += req;
    if ((moves & kGrowCur) != 0) c->curFieldLength += (uint32_t)req;
    c->curWrPtr += req;
    markMsgChanged(c);
    rebaseChildren(c, addr_p, req);
    return KORCLIENT_OK;
  }
  if (c->msg_b == nullptr) return noMoreRoom();

  // Re-allocation into a new block of at least four times the room, computed without wrapping.
  const uint64_t capacity = (uint64_t)(c->maxWrPtr - c->startPtr) + c->offset;
  const int64_t needed = (int64_t)capacity + req;
  if (needed > (int64_t)kMaxSize) return noMoreRoom();
  uint64_t newSize = 4u * capacity;
  if (newSize < (uint64_t)needed) newSize = (uint64_t)needed;
  if (newSize > kMaxSize) newSize = kMaxSize;
  // The new block is had before anything is changed: if it cannot be, the part keeps its old one.
  _korClient_datab_pt newDb_p = nullptr;
  if (_korClient_datablock_alloc(&newDb_p, (uint32_t)newSize) != KORCLIENT_OK) return KORCLIENT_FAIL;
  uint8_t *newData_p = newDb_p->dbData_p;
  uint8_t *newStart_p = newData_p + c->offset;
  uint8_t *oldStart_p = c->startPtr;
  // Only the encoded data (up to the write position) carries anything.
  const size_t dataLen = (size_t)(c->curWrPtr - oldStart_p);
  const size_t cut = (size_t)(addr_p - oldStart_p);
  memcpy(newStart_p, oldStart_p, cut < dataLen ? cut : dataLen);
  if (dataLen > cut) memcpy(newStart_p + cut + req, addr_p, dataLen - cut);
  const ptrdiff_t rdOff = c->curRdPtr != nullptr ? c->curRdPtr - oldStart_p : 0;
  c->startPtr = newStart_p;
  c->firstFieldPtr = newStart_p + kHdr;
  if (c->curRdPtr != nullptr) c->curRdPtr = newStart_p + rdOff + ((moves & kMoveRd) != 0 ? req : 0);
  if ((moves & kGrowCur) != 0) c->curFieldLength += (uint32_t)req;
  c->curWrPtr = newStart_p + dataLen + ((moves & kMoveWr) != 0 ? req : 0);
  const uint32_t newRoom = newDb_p->dbSize < kMaxSize ? newDb_p->dbSize : kMaxSize;
  c->maxWrPtr = newData_p + newRoom;
  c->copyOnModify = false;

  _korClient_msg_pt msg_p = c->msg_b;
  _korClient_datab_pt oldDb_p = msg_p->bufDatab_p[c->bufInfoIndex];
  msg_p->bufDatab_p[c->bufInfoIndex] = newDb_p;
  msg_p->bufInfo_a[c->bufInfoIndex].buf_p = newData_p;
  msg_p->bufInfo_a[c->bufInfoIndex].bufSize = newRoom;
  msg_p->internalFlags |= _KORCLIENT_MSG_IFLAG_CHANGED;
  _korClient_msgPool_countRealloc();
  rebaseChildren(c, addr_p, req);
  if (oldDb_p != nullptr) _korClient_datablock_release(oldDb_p);
  return KORCLIENT_OK;
}

korClient_returnCode_t growData(_korClient_container_pt cont_p, korClient_uint8_t *addr_p,
                                korClient_int32_t requiredSpace, int adjWrPtr)
{
  const korClient_int32_t req = requiredSpace;
  if (req == 0) return KORCLIENT_OK;
  // A sub-container grows through its parents up to the top-level container, each of them with
  // adjWrPtr 1 (it ends at or after the change). What moves in each is decided on the positions
  // before the change and applied only once the top-level container has grown, so a failure
  // leaves every container of the tree as it was. The climb is a loop: the tree's depth never
  // reaches the call stack.
  _korClient_container_pt top_p = cont_p;
  for (int adj = adjWrPtr;; adj = 1) {
    // Fields at or after the change move or change length: they are read in full again.
    if (top_p->firstFieldPtr + top_p->checkedLength >= addr_p) cutChecked(top_p, 0);
    top_p->growMoves = movesOf(top_p, addr_p, adj);
    if (top_p->parent_p == nullptr) break;
    top_p = top_p->parent_p;
  }
  if (growTop(top_p, addr_p, req) != KORCLIENT_OK) return KORCLIENT_FAIL;
  for (_korClient_container_pt c = cont_p; c != top_p; c = c->parent_p) {
    if ((c->growMoves & kMoveRd) != 0) c->curRdPtr += req;
    if ((c->growMoves & kGrowCur) != 0) c->curFieldLength += (uint32_t)req;
    if ((c->growMoves & kMoveWr) != 0) c->curWrPtr += req;
    c->maxWrPtr += req;
    _korClient_storeBe32(c->startPtr + 1, (uint32_t)(c->maxWrPtr - c->startPtr));
    c->copyOnModify = false;
  }
  return KORCLIENT_OK;
}

} // namespace

/* ==== nested writing and deletion ==== */

namespace {

// The first step of every add: the container, and the name's length and key length (0 in a
// stream).
inline korClient_returnCode_t paramCheck(korClient_opaqueContainer_pt opaqueCont_p, const char *name_p,
                                         _korClient_container_pt *cont_pp, uint32_t *nameLen_p, uint32_t *keyLen_p)
{
  _korClient_container_pt c =
    _KORCLIENT_RESOLVE_IN(_korClient_container_t, opaqueCont_p, "korClient_container_paramCheck");
  if (c == nullptr) return KORCLIENT_FAIL;
  if (c->type == KORCLIENT_CONTAINER_MAP) {
    if (name_p == nullptr || name_p[0] == '\0') {
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                                  "Attempt to add unnamed field to a map");
    }
    const size_t len = strlen(name_p);
    if (len >= _KORCLIENT_TLV_MAX_VALUE_LEN) {
      return _KORCLIENT_FAIL_IN("korClient_container_paramCheck", KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE,
                                KORCLIENT_LOG_WARNING, "Field name too long");
    }
    *nameLen_p = (uint32_t)len;
    *keyLen_p = tlvLength((uint32_t)len + 1u);
  } else {
    if (name_p != nullptr) {
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                  "Attempt to add named field to a stream");
    }
    *nameLen_p = 0;
    *keyLen_p = 0;
  }
  *cont_pp = c;
  return KORCLIENT_OK;
}

// A child open for writing owns all the room left in its parent. Before the parent itself
// writes, the child (and, first, its own child that owns the room) gives back what it does not
// use, so that the parent writes behind the child's data in place: growing the part by four
// times for each such write would make it grow exponentially while its data stays small.
void releaseChildRoom(_korClient_container_pt c)
{
  // The room belongs to the deepest of the children that own it, one below the other; the
  // room each gives back rises through its parents, so the deepest first.
  _korClient_container_pt owner_p = c;
  for (_korClient_container_pt child_p = firstChild(c); child_p != nullptr;) {
    if (child_p->maxWrPtr == c->maxWrPtr) {
      owner_p = child_p;
      child_p = firstChild(child_p);
    } else {
      child_p = nextSibling(child_p);
    }
  }
  for (_korClient_container_pt child_p = owner_p; child_p != c; child_p = child_p->parent_p) {
    if (child_p->curWrPtr < child_p->maxWrPtr) {
      // Giving room back moves no data and cannot fail.
      growData(child_p, child_p->maxWrPtr, -(korClient_int32_t)(child_p->maxWrPtr - child_p->curWrPtr), 1);
    }
  }
}

// Makes sure need bytes can be written at the write position.
inline korClient_returnCode_t ensureRoom(_korClient_container_pt c, uint64_t need)
{
  uint64_t room = (uint64_t)(c->maxWrPtr - c->curWrPtr);
  if (need <= room) return KORCLIENT_OK;
  if (need > kMaxSize) return noMoreRoom();
  if (c->msg_b != nullptr && !_korClient_list_isEmpty(&c->children)) {
    releaseChildRoom(c);
    room = (uint64_t)(c->maxWrPtr - c->curWrPtr);
    if (need <= room) return KORCLIENT_OK;
  }
  return growData(c, c->maxWrPtr, (korClient_int32_t)(need - room), 0);
}

// Writes the key of a field at the write position; returns where the value goes.
inline uint8_t *writeKey(_korClient_container_pt c, const char *name_p, uint32_t nameLen, uint32_t keyLen)
{
  uint8_t *wr_p = c->curWrPtr;
  if (keyLen != 0) writeStringTLV(wr_p, name_p, nameLen + 1u, keyLen);
  return wr_p + keyLen;
}

} // namespace

extern "C" korClient_returnCode_t _korClient_container_paramCheck(korClient_opaqueContainer_pt opaqueCont_p,
                                                                  const char *name_p, _korClient_container_pt *cont_pp,
                                                                  korClient_uint32_t *keyLen_p)
{
  uint32_t nameLen = 0;
  return paramCheck(opaqueCont_p, name_p, cont_pp, &nameLen, keyLen_p);
}

namespace {

korClient_returnCode_t openSubContainer(korClient_opaqueContainer_pt opaqueCont_p, korClient_opaqueContainer_pt *sub_p,
                                        const char *name_p, korClient_containerType_t kind)
{
  _korClient_container_pt c = nullptr;
  uint32_t nameLen = 0;
  uint32_t keyLen = 0;
  if (paramCheck(opaqueCont_p, name_p, &c, &nameLen, &keyLen) != KORCLIENT_OK) return KORCLIENT_FAIL;
  if (sub_p == nullptr) {
    return _KORCLIENT_FAIL_NULL_IN("_korClient_container_openSubContainer", "Null sub-container pointer");
  }
  _korClient_container_pt sub = newRecord("_korClient_container_openSubContainer");
  if (sub == nullptr) return KORCLIENT_FAIL;
  if (ensureRoom(c, (uint64_t)keyLen + kHdr) != KORCLIENT_OK) {
    containerFree(&sub);
    return KORCLIENT_FAIL;
  }
  uint8_t *hdr_p = writeKey(c, name_p, nameLen, keyLen);
  hdr_p[0] = typeByteOf(kind);
  _korClient_storeBe32(hdr_p + 1, (uint32_t)(c->maxWrPtr - hdr_p));
  initChild(sub, c, kind, hdr_p, hdr_p + kHdr, c->maxWrPtr);
  // The child owns all the room left in its parent until it is closed.
  c->curWrPtr = c->maxWrPtr;
  markMsgChanged(c);
  *sub_p = sub->opaqueContainer_p;
  return KORCLIENT_OK;
}

} // namespace

extern "C" korClient_returnCode_t korClient_container_openSubMap(korClient_opaqueContainer_pt cont_p,
                                                                 korClient_opaqueContainer_pt *newMap_p,
                                                                 const char *name)
{
  return openSubContainer(cont_p, newMap_p, name, KORCLIENT_CONTAINER_MAP);
}

extern "C" korClient_returnCode_t korClient_container_openSubStream(korClient_opaqueContainer_pt cont_p,
                                                                    korClient_opaqueContainer_pt *newStream_p,
                                                                    const char *name)
{
  return openSubContainer(cont_p, newStream_p, name, KORCLIENT_CONTAINER_STREAM);
}

extern "C" korClient_returnCode_t korClient_container_deleteField(korClient_opaqueContainer_pt map_p, const char *name)
{
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "korClient_container_deleteField(%p, '%s')", map_p,
                     name != nullptr ? name : "");
  _korClient_container_pt c = _korClient_handle_resolve<_korClient_container_t>(map_p);
  if (c == nullptr) return badContainer(map_p, __func__);
  if (name == nullptr || name[0] == '\0') return _KORCLIENT_FAIL_NULL("Null or Empty Name pointer");
  if (c->type != KORCLIENT_CONTAINER_MAP) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "korClient_container_deleteField called on a Stream");
  }
  if (c->curRdPtr == nullptr) {
    c->curRdPtr = c->firstFieldPtr;
    c->curFieldLength = 0;
  }
  // The scan position is kept as a distance from the start: a copy on modify moves the data.
  size_t posOff = kHdr;
  while (c->startPtr + posOff < c->curWrPtr) {
    uint8_t *pos_p = c->startPtr + posOff;
    const char *key_p = nullptr;
    korClient_field_t field;
    uint32_t keyLen = 0;
    uint32_t fieldLen = 0;
    if (readMapEntry(pos_p, (uint32_t)(c->curWrPtr - pos_p), &key_p, &field, &keyLen, &fieldLen) != KORCLIENT_OK) {
      return KORCLIENT_FAIL;
    }
    if (key_p == nullptr || strcmp(key_p, name) != 0) {
      posOff += fieldLen;
      continue;
    }
    uint32_t extra = 0;
    if (c->copyOnModify) {
      // One byte of room at the end of the field gives this message a private copy; the byte
      // goes with the field.
      if (growData(c, pos_p + fieldLen, 1, 1) != KORCLIENT_OK) return KORCLIENT_FAIL;
      extra = 1;
      pos_p = c->startPtr + posOff;
    }
    // The value was decoded with its key: the copy above moved its bytes, not its type.
    uint8_t *val_p = pos_p + keyLen;
    if (field.type == KORCLIENT_MAP || field.type == KORCLIENT_STREAM) {
      for (_korClient_container_pt child_p : _KORCLIENT_LIST_ITEMS(&c->children, _korClient_container_t, sibling)) {
        if (child_p->startPtr == val_p) {
          _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "subcontainer '%p' closed due to field deletion",
                             child_p->opaqueContainer_p);
          // Closing gives back the child's unused room, which can shorten the field: read it anew.
          closeContainer(&child_p, 1, 1, 0);
          pos_p = c->startPtr + posOff;
          if (readMapEntry(pos_p, (uint32_t)(c->curWrPtr - pos_p), &key_p, &field, &keyLen, &fieldLen) !=
              KORCLIENT_OK) {
            return KORCLIENT_FAIL;
          }
          break;
        }
      }
    }
    const uint32_t L = fieldLen + extra;
    uint8_t *end_p = pos_p + L;
    cutChecked(c, (uint32_t)(posOff - kHdr));
    if (end_p < c->curWrPtr) {
      memmove(pos_p, end_p, (size_t)(c->curWrPtr - end_p));
      rebaseChildren(c, pos_p, -(korClient_int32_t)L);
    }
    c->curWrPtr -= L;
    if (c->curRdPtr >= end_p) {
      c->curRdPtr -= L;
    } else if (c->curRdPtr >= pos_p) {
      // The current field itself is gone: the next read starts at the field that took its place.
      c->curRdPtr = pos_p;
      c->curFieldLength = 0;
      c->curKeyLength = 0;
    }
    markMsgChanged(c);
  }
  return KORCLIENT_OK;
}

/* ==== typed adds ==== */

namespace {

// Appends a field whose value is n bytes with a one-byte length (fixed-size types).
inline korClient_returnCode_t addFixed(_korClient_container_pt c, const char *name_p, uint32_t nameLen, uint32_t keyLen,
                                       uint8_t typeByte, const uint8_t *val_p, uint32_t n)
{
  if (ensureRoom(c, (uint64_t)keyLen + 2u + n) != KORCLIENT_OK) return KORCLIENT_FAIL;
  uint8_t *wr_p = writeKey(c, name_p, nameLen, keyLen);
  wr_p[0] = typeByte;
  wr_p[1] = (uint8_t)(n + 2u);
  if (n != 0) memcpy(wr_p + 2, val_p, n);
  c->curWrPtr = wr_p + 2 + n;
  markMsgChanged(c);
  return KORCLIENT_OK;
}

inline korClient_returnCode_t addFixed(korClient_opaqueContainer_pt opaqueCont_p, const char *name_p, uint8_t typeByte,
                                       const uint8_t *val_p, uint32_t n)
{
  _korClient_container_pt c = nullptr;
  uint32_t nameLen = 0;
  uint32_t keyLen = 0;
  if (paramCheck(opaqueCont_p, name_p, &c, &nameLen, &keyLen) != KORCLIENT_OK) return KORCLIENT_FAIL;
  return addFixed(c, name_p, nameLen, keyLen, typeByte, val_p, n);
}

// Appends a variable-length field (string, byte array, KWP message) of n value bytes, its
// length field as wide as the width rule asks.
[[gnu::always_inline]] inline korClient_returnCode_t addVariable(_korClient_container_pt c, const char *name_p,
                                                                 uint32_t nameLen, uint32_t keyLen, uint8_t typeBase,
                                                                 const void *data_p, uint64_t n)
{
  if (n > _KORCLIENT_TLV_MAX_VALUE_LEN) return noMoreRoom();
  const uint32_t total = tlvLength((uint32_t)n);
  if (ensureRoom(c, (uint64_t)keyLen + total) != KORCLIENT_OK) return KORCLIENT_FAIL;
  uint8_t *wr_p = writeKey(c, name_p, nameLen, keyLen);
  uint8_t *val_p = writeTLVHeader(wr_p, typeBase, total);
  if (n != 0) memcpy(val_p, data_p, (size_t)n);
  c->curWrPtr = val_p + n;
  markMsgChanged(c);
  return KORCLIENT_OK;
}

inline korClient_returnCode_t addVariable(korClient_opaqueContainer_pt opaqueCont_p, const char *name_p,
                                          uint8_t typeBase, const void *data_p, uint64_t n)
{
  _korClient_container_pt c = nullptr;
  uint32_t nameLen = 0;
  uint32_t keyLen = 0;
  if (paramCheck(opaqueCont_p, name_p, &c, &nameLen, &keyLen) != KORCLIENT_OK) return KORCLIENT_FAIL;
  return addVariable(c, name_p, nameLen, keyLen, typeBase, data_p, n);
}

// Appends a number of sizeof(T) bytes, big-endian, under the given type code (a float's or a
// double's bits go as the unsigned integer of their size).
template <typename T>
inline korClient_returnCode_t addInteger(korClient_opaqueContainer_pt opaqueCont_p, const char *name_p,
                                         uint8_t typeByte, T value)
{
  static_assert(std::is_integral_v<T>, "an integer or the bits of a floating-point value");
  using U = std::make_unsigned_t<T>;
  const U u = (U)value;
  uint8_t v[sizeof(T)];
  _korClient_storeBe<U>(v, u);
  return addFixed(opaqueCont_p, name_p, typeByte, v, (uint32_t)sizeof(T));
}

_korClient_container_pt rootOf(_korClient_container_pt c)
{
  while (c->parent_p != nullptr) c = c->parent_p;
  return c;
}

} // namespace

extern "C" korClient_returnCode_t korClient_container_addNull(korClient_opaqueContainer_pt cont_p, const char *name)
{
  return addFixed(cont_p, name, _KORCLIENT_TLV_NULL, nullptr, 0);
}

extern "C" korClient_returnCode_t korClient_container_addBoolean(korClient_opaqueContainer_pt cont_p,
                                                                 korClient_bool_t value, const char *name)
{
  const uint8_t v = value != 0 ? 1 : 0;
  return addFixed(cont_p, name, _KORCLIENT_TLV_BOOL, &v, 1);
}

/* The integer adds, one exported function a type. */
#define INTEGER_ADD(Name, T, typeByte)                                                                                 \
  extern "C" korClient_returnCode_t korClient_container_add##Name(korClient_opaqueContainer_pt cont_p, T value,        \
                                                                  const char *name)                                    \
  {                                                                                                                    \
    return addInteger(cont_p, name, typeByte, value);                                                                  \
  }
INTEGER_ADD(Uint8, korClient_uint8_t, _KORCLIENT_TLV_UINT)
INTEGER_ADD(Int8, korClient_int8_t, _KORCLIENT_TLV_INT)
INTEGER_ADD(Uint16, korClient_uint16_t, _KORCLIENT_TLV_UINT)
INTEGER_ADD(Int16, korClient_int16_t, _KORCLIENT_TLV_INT)
INTEGER_ADD(Uint32, korClient_uint32_t, _KORCLIENT_TLV_UINT)
INTEGER_ADD(Int32, korClient_int32_t, _KORCLIENT_TLV_INT)
INTEGER_ADD(Uint64, korClient_uint64_t, _KORCLIENT_TLV_UINT)
INTEGER_ADD(Int64, korClient_int64_t, _KORCLIENT_TLV_INT)
#undef INTEGER_ADD

extern "C" korClient_returnCode_t korClient_container_addChar(korClient_opaqueContainer_pt cont_p, char value,
                                                              const char *name)
{
  _korClient_container_pt c = nullptr;
  uint32_t nameLen = 0;
  uint32_t keyLen = 0;
  if (paramCheck(cont_p, name, &c, &nameLen, &keyLen) != KORCLIENT_OK) return KORCLIENT_FAIL;
  if (((unsigned char)value & 0x80u) != 0) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                           "Non Ascii characters may not be sent");
  }
  const uint8_t v[2] = {0, (uint8_t)value};
  return addFixed(c, name, nameLen, keyLen, _KORCLIENT_TLV_WCHAR, v, 2);
}

extern "C" korClient_returnCode_t korClient_container_addWchar(korClient_opaqueContainer_pt cont_p,
                                                               korClient_wchar_t value, const char *name)
{
  return addInteger(cont_p, name, _KORCLIENT_TLV_WCHAR, (uint16_t)value);
}

extern "C" korClient_returnCode_t korClient_container_addFloat(korClient_opaqueContainer_pt cont_p, float value,
                                                               const char *name)
{
  uint32_t bits;
  memcpy(&bits, &value, sizeof bits);
  return addInteger(cont_p, name, _KORCLIENT_TLV_FLOAT, bits);
}

extern "C" korClient_returnCode_t korClient_container_addDouble(korClient_opaqueContainer_pt cont_p, double value,
                                                                const char *name)
{
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  return addInteger(cont_p, name, _KORCLIENT_TLV_FLOAT, bits);
}

extern "C" korClient_returnCode_t korClient_container_addString(korClient_opaqueContainer_pt cont_p, const char *value,
                                                                const char *name)
{
  if (value == nullptr) return _KORCLIENT_FAIL_NULL("Null value pointer");
  return addVariable(cont_p, name, _KORCLIENT_TLV_STRING, value, (uint64_t)strlen(value) + 1u);
}

extern "C" korClient_returnCode_t korClient_container_addByteArray(korClient_opaqueContainer_pt cont_p,
                                                                   const korClient_uint8_t *byteArray_p,
                                                                   korClient_uint32_t length, const char *name)
{
  if (byteArray_p == nullptr && length != 0) return _KORCLIENT_FAIL_NULL("Null byte array pointer");
  return addVariable(cont_p, name, _KORCLIENT_TLV_BYTEARRAY, byteArray_p, length);
}

extern "C" korClient_returnCode_t korClient_container_addKwp(korClient_opaqueContainer_pt cont_p,
                                                             const korClient_uint8_t *kwp_p, korClient_uint32_t length,
                                                             const char *name)
{
  if (kwp_p == nullptr) return _KORCLIENT_FAIL_NULL("Null KWP pointer");
  return addVariable(cont_p, name, _KORCLIENT_TLV_KWP, kwp_p, length);
}

extern "C" korClient_returnCode_t korClient_container_addDestination(korClient_opaqueContainer_pt cont_p,
                                                                     const korClient_destination_t *dest_p,
                                                                     size_t destSize, const char *name)
{
  if (dest_p == nullptr) return _KORCLIENT_FAIL_NULL("Null korClient_destination_t pointer");
  if (checkRecordSize<korClient_destination_t>(destSize, "destination", __func__) != KORCLIENT_OK)
    return KORCLIENT_FAIL;
  const int destType = (int)dest_p->destType;
  if (destType < KORCLIENT_TOPIC_DESTINATION || destType > KORCLIENT_QUEUE_TEMP_DESTINATION) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING, "Bad destType value of %d",
                           destType);
  }
  if (dest_p->dest == nullptr) return _KORCLIENT_FAIL_NULL("Null dest pointer");
  _korClient_container_pt c = nullptr;
  uint32_t nameLen = 0;
  uint32_t keyLen = 0;
  if (paramCheck(cont_p, name, &c, &nameLen, &keyLen) != KORCLIENT_OK) return KORCLIENT_FAIL;
  const size_t destLen = strnlen(dest_p->dest, _KORCLIENT_CONTAINER_MAX_DEST_SIZE);
  if (destLen + 1 > _KORCLIENT_CONTAINER_MAX_DEST_SIZE) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Attempt to add destination field in excess of %d bytes",
                                (int)_KORCLIENT_CONTAINER_MAX_DEST_SIZE);
  }
  const uint32_t total = (uint32_t)destLen + 4u;
  if (ensureRoom(c, (uint64_t)keyLen + total) != KORCLIENT_OK) return KORCLIENT_FAIL;
  uint8_t *wr_p = writeKey(c, name, nameLen, keyLen);
  wr_p[0] = _KORCLIENT_TLV_DESTINATION;
  wr_p[1] = (uint8_t)total;
  wr_p[2] = (destType == KORCLIENT_QUEUE_DESTINATION || destType == KORCLIENT_QUEUE_TEMP_DESTINATION) ? 1 : 0;
  memcpy(wr_p + 3, dest_p->dest, destLen);
  wr_p[3 + destLen] = 0;
  c->curWrPtr = wr_p + total;
  markMsgChanged(c);
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_container_addUnknownField(korClient_opaqueContainer_pt cont_p,
                                                                      const korClient_uint8_t *field_p, size_t length,
                                                                      const char *name)
{
  if (field_p == nullptr || length == 0) return _KORCLIENT_FAIL_NULL("Null or empty field pointer");
  _korClient_container_pt c = nullptr;
  uint32_t nameLen = 0;
  uint32_t keyLen = 0;
  if (paramCheck(cont_p, name, &c, &nameLen, &keyLen) != KORCLIENT_OK) return KORCLIENT_FAIL;
  const unsigned w = widthOf(field_p[0]);
  // The field's own header must lie within the bytes given before its length is read.
  if (length < 1u + w) {
    return _KORCLIENT_FAIL_TEXT(
      KORCLIENT_SUBCODE_PARAM_CONFLICT, KORCLIENT_LOG_WARNING,
      "Bad Format field in korClient_container_addUnknownField, field length (%u) shorter than its header",
      (unsigned)length);
  }
  const uint32_t encoded = _korClient_loadBeN32(field_p + 1, w);
  if ((uint64_t)encoded != (uint64_t)length) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_CONFLICT, KORCLIENT_LOG_WARNING,
                                "Bad Format field in korClient_container_addUnknownField, encoded "
                                "length (%d) does not match field length (%u)",
                                (int)encoded, (unsigned)length);
  }
  if (encoded > kMaxSize) return noMoreRoom();
  if (ensureRoom(c, (uint64_t)keyLen + encoded) != KORCLIENT_OK) return KORCLIENT_FAIL;
  uint8_t *wr_p = writeKey(c, name, nameLen, keyLen);
  memcpy(wr_p, field_p, encoded);
  c->curWrPtr = wr_p + encoded;
  markMsgChanged(c);
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_container_addContainer(korClient_opaqueContainer_pt cont_p,
                                                                   korClient_opaqueContainer_pt subCont_p,
                                                                   const char *name)
{
  _korClient_container_pt c = nullptr;
  uint32_t nameLen = 0;
  uint32_t keyLen = 0;
  if (paramCheck(cont_p, name, &c, &nameLen, &keyLen) != KORCLIENT_OK) return KORCLIENT_FAIL;
  _korClient_container_pt src = _KORCLIENT_RESOLVE_AS(_korClient_container_t, subCont_p, "subcontainer", __func__);
  if (src == nullptr) return KORCLIENT_FAIL;
  // The copy is made after the target has grown, which can move or release the bytes of the
  // target's own tree (and of any other tree over the same message part): such a source is
  // refused.
  _korClient_container_pt srcRoot = rootOf(src);
  _korClient_container_pt dstRoot = rootOf(c);
  if (srcRoot == dstRoot || (srcRoot->msg_b != nullptr && srcRoot->msg_b == dstRoot->msg_b &&
                             srcRoot->bufInfoIndex == dstRoot->bufInfoIndex)) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_CONFLICT, KORCLIENT_LOG_WARNING,
                           "Container '%p' belongs to the same structured data as '%p'", subCont_p, cont_p);
  }
  if (closeContainer(&src, 0, 0, 0) != KORCLIENT_OK) return KORCLIENT_FAIL;
  const uint64_t n = (uint64_t)(src->curWrPtr - src->startPtr);
  if (ensureRoom(c, (uint64_t)keyLen + n) != KORCLIENT_OK) return KORCLIENT_FAIL;
  uint8_t *wr_p = writeKey(c, name, nameLen, keyLen);
  memcpy(wr_p, src->startPtr, (size_t)n);
  c->curWrPtr = wr_p + n;
  markMsgChanged(c);
  return KORCLIENT_OK;
}

/* ==== typed gets ==== */

namespace {

constexpr const char *kFieldNames[] = {"BOOLEAN",
                                       "Unsigned Int (8 bit)",
                                       "Signed Int (8 bit)",
                                       "Unsigned Int (16 bit)",
                                       "Signed Int (16 bit)",
                                       "Unsigned Int (32 bit)",
                                       "Signed Int (32 bit)",
                                       "Unsigned Int (64 bit)",
                                       "Signed Int (64 bit)",
                                       "Unicode Character",
                                       "String",
                                       "Byte Array",
                                       "Float",
                                       "Double",
                                       "Map",
                                       "Stream",
                                       "Null",
                                       "Destination",
                                       "KWP"};

const char *fieldTypeName(korClient_fieldType_t type)
{
  const int t = (int)type;
  return (t >= 0 && t < (int)(sizeof kFieldNames / sizeof kFieldNames[0])) ? kFieldNames[t] : "Unknown";
}

[[gnu::cold]] korClient_returnCode_t convFail(korClient_fieldType_t type, const char *what)
{
  return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INVALID_DATA_CONVERSION, KORCLIENT_LOG_WARNING,
                              "Field Type %s could not be %s", fieldTypeName(type), what);
}

// An integer as read from a field: negative values in s, all others in u.
struct IntValue {
  bool neg;
  int64_t s;
  uint64_t u;
};

// Reads a text as a C integer (0x hexadecimal, leading 0 octal, leading blanks and a sign) with
// nothing left over; the empty text is 0. A value outside 64 bits fails rather than being
// clamped, and a text without a '-' is read unsigned, so every value a result type can hold
// converts as itself.
bool parseIntText(const char *text_p, IntValue *v)
{
  _korClient_number_t num;
  if (!_korClient_parseNumber(text_p, _KORCLIENT_NUM_SIGNED | _KORCLIENT_NUM_EMPTY_IS_ZERO, &num)) return false;
  if (!num.negative || num.magnitude == 0) {
    *v = IntValue{false, 0, num.magnitude};
    return true;
  }
  int64_t s = 0;
  if (!_korClient_numberToInt64(num, &s)) return false;
  *v = IntValue{true, s, 0};
  return true;
}

inline const char *textOf(const korClient_field_t &f)
{
  return f.value.string != nullptr ? f.value.string : "";
}

bool intOf(const korClient_field_t &f, IntValue *v)
{
  switch (f.type) {
    case KORCLIENT_BOOL:
      *v = IntValue{false, 0, f.value.boolean != 0 ? 1u : 0u};
      return true;
    case KORCLIENT_UINT8:
      *v = IntValue{false, 0, f.value.uint8};
      return true;
    case KORCLIENT_UINT16:
      *v = IntValue{false, 0, f.value.uint16};
      return true;
    case KORCLIENT_UINT32:
      *v = IntValue{false, 0, f.value.uint32};
      return true;
    case KORCLIENT_UINT64:
      *v = IntValue{false, 0, f.value.uint64};
      return true;
    case KORCLIENT_INT8:
      *v = IntValue{f.value.int8 < 0, f.value.int8, f.value.int8 < 0 ? 0u : (uint64_t)f.value.int8};
      return true;
    case KORCLIENT_INT16:
      *v = IntValue{f.value.int16 < 0, f.value.int16, f.value.int16 < 0 ? 0u : (uint64_t)f.value.int16};
      return true;
    case KORCLIENT_INT32:
      *v = IntValue{f.value.int32 < 0, f.value.int32, f.value.int32 < 0 ? 0u : (uint64_t)f.value.int32};
      return true;
    case KORCLIENT_INT64:
      *v = IntValue{f.value.int64 < 0, f.value.int64, f.value.int64 < 0 ? 0u : (uint64_t)f.value.int64};
      return true;
    case KORCLIENT_STRING:
      return parseIntText(textOf(f), v);
    default:
      return false;
  }
}

template <typename T>
bool fits(const IntValue &v)
{
  if (v.neg) {
    if constexpr (std::is_signed_v<T>) {
      return v.s >= (int64_t)std::numeric_limits<T>::min();
    } else {
      return false;
    }
  }
  return v.u <= (uint64_t)std::numeric_limits<T>::max();
}

// What no field's type is: for a result that no field holds as it is.
constexpr korClient_fieldType_t kNoExactType = (korClient_fieldType_t)INT32_MAX;

// The steps of the typed gets of numbers and characters: the field, then a field of the result's
// own type as it is, else what convert (f, value_p) makes of it: OK, or false for the
// conversion failure.
template <typename T, typename Convert>
[[gnu::always_inline]] inline korClient_returnCode_t getConverted(korClient_opaqueContainer_pt cont_p, T *value_p,
                                                                  const char *name, const char *func,
                                                                  korClient_fieldType_t exactType, const char *what,
                                                                  Convert convert)
{
  korClient_field_t f;
  const korClient_returnCode_t rc = locate(cont_p, true, value_p, name, func, &f);
  if (rc != KORCLIENT_OK) return rc;
  if (f.type == exactType) {
    memcpy(value_p, &f.value, sizeof(T));
    return KORCLIENT_OK;
  }
  return convert(f, value_p) ? KORCLIENT_OK : convFail(f.type, what);
}

template <typename T>
korClient_returnCode_t getInteger(korClient_opaqueContainer_pt cont_p, T *value_p, const char *name, const char *func,
                                  const char *what)
{
  return getConverted(cont_p, value_p, name, func, kExactType<T>, what, [](const korClient_field_t &f, T *out_p) {
    IntValue v;
    if (!intOf(f, &v) || !fits<T>(v)) return false;
    *out_p = v.neg ? (T)v.s : (T)v.u;
    return true;
  });
}

// A text read whole as a C floating-point number; the empty text reads as 0.
bool parseFloatText(const char *text_p, double *d_p)
{
  if (text_p[0] == '\0') {
    *d_p = 0.0;
    return true;
  }
  char *end_p = nullptr;
  const double d = strtod(text_p, &end_p);
  if (end_p == text_p || *end_p != '\0') return false;
  *d_p = d;
  return true;
}

// A float or a double: a field of its own type as it is, or a text read as a C floating-point
// number.
template <typename T>
korClient_returnCode_t getReal(korClient_opaqueContainer_pt cont_p, T *value_p, const char *name, const char *func,
                               korClient_fieldType_t exactType, const char *what)
{
  return getConverted(cont_p, value_p, name, func, exactType, what, [](const korClient_field_t &f, T *out_p) {
    double d;
    if (f.type != KORCLIENT_STRING || !parseFloatText(textOf(f), &d)) return false;
    *out_p = (T)d;
    return true;
  });
}

// A char or a wide char: a small integer, a character field up to maxWchar, or a string of one
// character (its byte zero-extended, never sign-extended).
template <typename T>
korClient_returnCode_t getCharacter(korClient_opaqueContainer_pt cont_p, T *value_p, const char *name, const char *func,
                                    korClient_wchar_t maxWchar, const char *what)
{
  return getConverted(cont_p, value_p, name, func, kNoExactType, what,
                      [maxWchar](const korClient_field_t &f, T *out_p) {
                        unsigned v;
                        if (f.type == KORCLIENT_UINT8 && f.value.uint8 <= 127) {
                          v = f.value.uint8;
                        } else if (f.type == KORCLIENT_INT8 && f.value.int8 >= 0) {
                          v = (unsigned)f.value.int8;
                        } else if (f.type == KORCLIENT_WCHAR && f.value.wchar <= maxWchar) {
                          v = (unsigned)f.value.wchar;
                        } else if (f.type == KORCLIENT_STRING && f.length == 2) {
                          v = (unsigned char)f.value.string[0];
                        } else {
                          return false;
                        }
                        *out_p = (T)v;
                        return true;
                      });
}

} // namespace

extern "C" korClient_returnCode_t korClient_container_getNull(korClient_opaqueContainer_pt cont_p, const char *name)
{
  korClient_field_t f;
  return locate(cont_p, false, nullptr, name, "korClient_container_getNull", &f);
}

extern "C" korClient_returnCode_t korClient_container_getBoolean(korClient_opaqueContainer_pt cont_p,
                                                                 korClient_bool_t *value_p, const char *name)
{
  korClient_field_t f;
  const korClient_returnCode_t rc = locate(cont_p, true, value_p, name, "korClient_container_getBoolean", &f);
  if (rc != KORCLIENT_OK) return rc;
  korClient_bool_t b;
  IntValue v;
  if (f.type == KORCLIENT_BOOL) {
    b = f.value.boolean;
  } else if (f.type == KORCLIENT_FLOAT) {
    b = !(f.value.float32 == 0.0f); // NaN is true
  } else if (f.type == KORCLIENT_DOUBLE) {
    b = !(f.value.float64 == 0.0);
  } else if (f.type == KORCLIENT_STRING) {
    const char *t = textOf(f);
    if (strcasecmp(t, "true") == 0 || strcmp(t, "1") == 0) {
      b = 1;
    } else if (strcasecmp(t, "false") == 0 || strcmp(t, "0") == 0) {
      b = 0;
    } else {
      return convFail(f.type, "converted to boolean");
    }
  } else if (intOf(f, &v)) { // an integer
    b = v.neg || v.u != 0;
  } else {
    return convFail(f.type, "converted to boolean");
  }
  *value_p = b;
  return KORCLIENT_OK;
}

/* The integer gets, one exported function a type. */
#define INTEGER_GET(Name, T, what)                                                                                     \
  extern "C" korClient_returnCode_t korClient_container_get##Name(korClient_opaqueContainer_pt cont_p, T *value_p,     \
                                                                  const char *name)                                    \
  {                                                                                                                    \
    return getInteger(cont_p, value_p, name, "korClient_container_get" #Name, what);                                   \
  }
INTEGER_GET(Uint8, korClient_uint8_t, "converted to 8 bit unsigned integer")
INTEGER_GET(Int8, korClient_int8_t, "converted to 8 bit signed integer")
INTEGER_GET(Uint16, korClient_uint16_t, "converted to 16 bit unsigned integer")
INTEGER_GET(Int16, korClient_int16_t, "converted to 16 bit signed integer")
INTEGER_GET(Uint32, korClient_uint32_t, "converted to 32 bit unsigned integer")
INTEGER_GET(Int32, korClient_int32_t, "converted to 32 bit signed integer")
INTEGER_GET(Uint64, korClient_uint64_t, "converted to 64 bit unsigned integer")
INTEGER_GET(Int64, korClient_int64_t, "converted to 64 bit signed integer")
#undef INTEGER_GET

extern "C" korClient_returnCode_t korClient_container_getChar(korClient_opaqueContainer_pt cont_p, char *value_p,
                                                              const char *name)
{
  return getCharacter(cont_p, value_p, name, "korClient_container_getChar", 255, "converted to char");
}

extern "C" korClient_returnCode_t korClient_container_getWchar(korClient_opaqueContainer_pt cont_p,
                                                               korClient_wchar_t *value_p, const char *name)
{
  return getCharacter(cont_p, value_p, name, "korClient_container_getWchar", 0xFFFF, "converted to unicode character");
}

extern "C" korClient_returnCode_t korClient_container_getFloat(korClient_opaqueContainer_pt cont_p, float *value_p,
                                                               const char *name)
{
  return getReal(cont_p, value_p, name, "korClient_container_getFloat", KORCLIENT_FLOAT, "converted to Float");
}

extern "C" korClient_returnCode_t korClient_container_getDouble(korClient_opaqueContainer_pt cont_p, double *value_p,
                                                                const char *name)
{
  return getReal(cont_p, value_p, name, "korClient_container_getDouble", KORCLIENT_DOUBLE, "converted to double");
}

extern "C" korClient_returnCode_t korClient_container_getStringPtr(korClient_opaqueContainer_pt cont_p,
                                                                   const char **value_p, const char *name)
{
  korClient_field_t f;
  const korClient_returnCode_t rc = locate(cont_p, true, value_p, name, "korClient_container_getStringPtr", &f);
  if (rc != KORCLIENT_OK) return rc;
  if (f.type == KORCLIENT_STRING) {
    *value_p = f.value.string;
  } else if (f.type == KORCLIENT_NULL) {
    *value_p = nullptr;
  } else {
    return convFail(f.type, "converted to string");
  }
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_container_getString(korClient_opaqueContainer_pt cont_p, char *buf_p,
                                                                size_t bufLength, const char *name)
{
  if (bufLength == 0) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING, "Bad string length of %d",
                           (int)bufLength);
  }
  korClient_field_t f;
  const korClient_returnCode_t rc = locate(cont_p, true, buf_p, name, "korClient_container_getString", &f);
  if (rc != KORCLIENT_OK) return rc;
  if (f.type != KORCLIENT_STRING) return convFail(f.type, "converted to string");
  const size_t len = f.length != 0 ? f.length - 1u : 0u; // the text without its NUL
  if (len < bufLength) {
    if (len != 0) memcpy(buf_p, f.value.string, len);
    buf_p[len] = '\0';
    buf_p[bufLength - 1] = '\0'; // the last byte too: callers may treat the whole buffer as a text
    return KORCLIENT_OK;
  }
  // A text that does not fit is cut to the buffer, which stays terminated, and the call says so.
  memcpy(buf_p, f.value.string, bufLength - 1);
  buf_p[bufLength - 1] = '\0';
  return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_INSUFFICIENT_SPACE, KORCLIENT_LOG_WARNING,
                         "String of %u characters does not fit in buffer of %u bytes", (unsigned)len,
                         (unsigned)bufLength);
}

namespace {

// The steps common to the byte gets: the length pointer, then as every get.
inline korClient_returnCode_t locateBytes(korClient_opaqueContainer_pt cont_p, const void *value_p,
                                          korClient_uint32_t *len_p, const char *name, const char *func,
                                          const char *lenText, korClient_field_t *field_p)
{
  if (len_p == nullptr) return nullArg(lenText, func);
  return locate(cont_p, true, value_p, name, func, field_p);
}

// The pointer gets of byte arrays and KWP messages: a field of the given type (or, for byte
// arrays, a string) gives a pointer into the encoding; a null field a null pointer.
korClient_returnCode_t getBytesPtr(korClient_opaqueContainer_pt cont_p, korClient_uint8_t **value_p,
                                   korClient_uint32_t *len_p, const char *name, const char *func, const char *lenText,
                                   korClient_fieldType_t want, bool stringToo, const char *what)
{
  korClient_field_t f;
  const korClient_returnCode_t rc = locateBytes(cont_p, value_p, len_p, name, func, lenText, &f);
  if (rc != KORCLIENT_OK) return rc;
  if (f.type == want || (stringToo && f.type == KORCLIENT_STRING)) {
    *value_p = f.type == KORCLIENT_STRING ? (korClient_uint8_t *)f.value.string : f.value.bytearray;
    *len_p = f.length;
  } else if (f.type == KORCLIENT_NULL) {
    *value_p = nullptr;
    *len_p = 0;
  } else {
    return convFail(f.type, what);
  }
  return KORCLIENT_OK;
}

// The copying gets: *len_p is the buffer's size on entry and the bytes copied on return. A value
// longer than the buffer fills it and fails.
korClient_returnCode_t getBytesCopy(korClient_opaqueContainer_pt cont_p, korClient_uint8_t *buf_p,
                                    korClient_uint32_t *len_p, const char *name, const char *func, const char *lenText,
                                    korClient_fieldType_t want, bool stringToo, const char *what)
{
  korClient_field_t f;
  const korClient_returnCode_t rc = locateBytes(cont_p, buf_p, len_p, name, func, lenText, &f);
  if (rc != KORCLIENT_OK) return rc;
  if (f.type == KORCLIENT_NULL) {
    *len_p = 0;
    return KORCLIENT_OK;
  }
  if (f.type != want && !(stringToo && f.type == KORCLIENT_STRING)) return convFail(f.type, what);
  const uint8_t *src_p = f.type == KORCLIENT_STRING ? (const uint8_t *)f.value.string : f.value.bytearray;
  if (f.length > *len_p) {
    if (*len_p != 0) memcpy(buf_p, src_p, *len_p);
    return convFail(f.type, what);
  }
  if (f.length != 0) memcpy(buf_p, src_p, f.length);
  *len_p = f.length;
  return KORCLIENT_OK;
}

} // namespace

extern "C" korClient_returnCode_t korClient_container_getByteArrayPtr(korClient_opaqueContainer_pt cont_p,
                                                                      korClient_uint8_t **array_p,
                                                                      korClient_uint32_t *arrayLength_p,
                                                                      const char *name)
{
  return getBytesPtr(cont_p, array_p, arrayLength_p, name, "korClient_container_getByteArrayPtr", "Null arrayLength_p",
                     KORCLIENT_BYTEARRAY, true, "converted to byte array");
}

extern "C" korClient_returnCode_t korClient_container_getByteArray(korClient_opaqueContainer_pt cont_p,
                                                                   korClient_uint8_t *array_p,
                                                                   korClient_uint32_t *arrayLength_p, const char *name)
{
  return getBytesCopy(cont_p, array_p, arrayLength_p, name, "korClient_container_getByteArray", "Null arrayLength_p",
                      KORCLIENT_BYTEARRAY, true, "copied to byte array");
}

extern "C" korClient_returnCode_t korClient_container_getKwpPtr(korClient_opaqueContainer_pt cont_p,
                                                                korClient_uint8_t **kwp_p,
                                                                korClient_uint32_t *kwpLength_p, const char *name)
{
  return getBytesPtr(cont_p, kwp_p, kwpLength_p, name, "korClient_container_getKwpPtr", "Null kwpLength_p",
                     KORCLIENT_KWP, false, "converted to byte kwp");
}

extern "C" korClient_returnCode_t korClient_container_getKwp(korClient_opaqueContainer_pt cont_p,
                                                             korClient_uint8_t *kwp_p, korClient_uint32_t *kwpLength_p,
                                                             const char *name)
{
  return getBytesCopy(cont_p, kwp_p, kwpLength_p, name, "korClient_container_getKwp", "Null kwpLength_p", KORCLIENT_KWP,
                      false, "copied to byte kwp");
}

extern "C" korClient_returnCode_t korClient_container_getDestination(korClient_opaqueContainer_pt cont_p,
                                                                     korClient_destination_t *value_p, size_t destSize,
                                                                     const char *name)
{
  if (destSize != sizeof(korClient_destination_t)) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                           "Unsupported destination structure size (received %d, expected %d)", (int)destSize,
                           (int)sizeof(korClient_destination_t));
  }
  korClient_field_t f;
  const korClient_returnCode_t rc = locate(cont_p, true, value_p, name, "korClient_container_getDestination", &f);
  if (rc != KORCLIENT_OK) return rc;
  if (f.type != KORCLIENT_DESTINATION) return convFail(f.type, "converted to Destination");
  *value_p = f.value.dest;
  return KORCLIENT_OK;
}

namespace {

korClient_returnCode_t getSub(korClient_opaqueContainer_pt cont_p, korClient_opaqueContainer_pt *value_p,
                              const char *name, const char *func, korClient_fieldType_t want, const char *what)
{
  korClient_field_t f;
  _korClient_container_pt c = nullptr;
  const korClient_returnCode_t rc = locate(cont_p, true, value_p, name, func, &f, &c);
  if (rc != KORCLIENT_OK) return rc;
  if (f.type != want) return convFail(f.type, what);
  if (openReadChild(c, &f) != KORCLIENT_OK) {
    *value_p = nullptr;
    return convFail(f.type, what);
  }
  *value_p = f.value.map;
  return KORCLIENT_OK;
}

} // namespace

extern "C" korClient_returnCode_t korClient_container_getSubMap(korClient_opaqueContainer_pt cont_p,
                                                                korClient_opaqueContainer_pt *value_p, const char *name)
{
  return getSub(cont_p, value_p, name, "korClient_container_getSubMap", KORCLIENT_MAP, "converted to Map");
}

extern "C" korClient_returnCode_t korClient_container_getSubStream(korClient_opaqueContainer_pt cont_p,
                                                                   korClient_opaqueContainer_pt *value_p,
                                                                   const char *name)
{
  return getSub(cont_p, value_p, name, "korClient_container_getSubStream", KORCLIENT_STREAM, "converted to Stream");
}

/* ==== exported names of the internal operations ==== */

extern "C" korClient_int32_t _korClient_getTLV(korClient_uint8_t *pos_p, korClient_uint32_t room,
                                               korClient_field_t *field_p, korClient_uint32_t *valueLen_p)
{
  return decodeTLV(pos_p, room, field_p, valueLen_p);
}

extern "C" korClient_returnCode_t _korClient_getTLVstring(korClient_uint8_t *pos_p, korClient_uint32_t room,
                                                          const char **name_p, korClient_uint32_t *keyLen_p,
                                                          korClient_bool_t logOnError)
{
  return readKey(pos_p, room, name_p, keyLen_p, logOnError);
}

extern "C" korClient_uint32_t _korClient_lenToTLVlength(korClient_uint32_t valueLen)
{
  return tlvLength(valueLen);
}

extern "C" void _korClient_addStringTLV(korClient_uint8_t *wr_p, const char *text_p, korClient_uint32_t textLen,
                                        korClient_uint32_t tlvLen)
{
  writeStringTLV(wr_p, text_p, textLen, tlvLen);
}

extern "C" korClient_returnCode_t _korClient_container_alloc(_korClient_container_pt *cont_pp)
{
  return containerAlloc(cont_pp);
}

extern "C" korClient_returnCode_t _korClient_container_free(_korClient_container_pt *cont_pp)
{
  return containerFree(cont_pp);
}

extern "C" korClient_returnCode_t _korClient_container_closeMapStream(_korClient_container_pt *cont_pp,
                                                                      korClient_bool_t close, korClient_bool_t force,
                                                                      korClient_bool_t makeReadOnly)
{
  return closeContainer(cont_pp, close, force, makeReadOnly);
}

extern "C" korClient_returnCode_t _korClient_stream_getFieldType(_korClient_container_pt cont_p,
                                                                 korClient_field_t *field_p)
{
  return streamNext(cont_p, field_p);
}

extern "C" korClient_returnCode_t _korClient_map_getFieldTypeAndName(_korClient_container_pt cont_p,
                                                                     korClient_field_t *field_p, const char **name_p)
{
  return mapNext(cont_p, field_p, name_p);
}

extern "C" korClient_returnCode_t _korClient_container_getFieldAndTypeByName(_korClient_container_pt cont_p,
                                                                             const char *name_p,
                                                                             korClient_field_t *field_p)
{
  return findByNameChecked(cont_p, name_p, field_p);
}

extern "C" korClient_returnCode_t _korClient_container_checkAndCreateSubContainer(_korClient_container_pt cont_p,
                                                                                  korClient_field_t *field_p)
{
  return openReadChild(cont_p, field_p);
}

extern "C" korClient_returnCode_t _korClient_container_growData(_korClient_container_pt cont_p,
                                                                korClient_uint8_t *addr_p,
                                                                korClient_int32_t requiredSpace, int adjWrPtr)
{
  return growData(cont_p, addr_p, requiredSpace, adjWrPtr);
}

extern "C" korClient_returnCode_t _korClient_container_getFieldFromPtr(korClient_opaqueContainer_pt *cont_p,
                                                                       void *buf_p, korClient_uint32_t size,
                                                                       korClient_containerType_t kind)
{
  return openFromPtr(cont_p, buf_p, size, kind);
}

extern "C" korClient_returnCode_t _korClient_container_openSubContainer(korClient_opaqueContainer_pt opaqueCont_p,
                                                                        korClient_opaqueContainer_pt *sub_p,
                                                                        const char *name_p,
                                                                        korClient_containerType_t kind)
{
  return openSubContainer(opaqueCont_p, sub_p, name_p, kind);
}
