/*
 * korClientMsgMeta.cpp: the binary meta block of a message, its header map with the optional
 * header fields, and the containers over the binary attachment and the user property map.
 *
 * A received meta block is never trusted: the reader checks every offset and length against
 * the bytes of part 8 before it reads them, validates the whole block before it changes the
 * message, and marks the parts it locates inside the block read-only, so that the first change
 * of a received header map or user property map copies it instead of shifting the received
 * bytes (which other parts, the wire encoding among them, still use).
 */
#include "_korClientMsgMeta.h"

#include <string.h>

#include <atomic>

#include "_korClientBytes.h"
#include "_korClientContainer.h"
#include "_korClientMsg.h"
#include "_korClientOS.h"
#include "_korClientSession.h"

namespace {

constexpr uint32_t kAttachPart = KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART;
constexpr uint32_t kUserPropPart = KORCLIENT_BUFINFO_USER_PROPERTY_PART;
constexpr uint32_t kMetaPart = _KORCLIENT_BUFINFO_BINARY_META_PART;
constexpr uint32_t kHdrPart = _KORCLIENT_BUFINFO_HDR_MAP_PART;

/* Name element of a map entry "h" or "p" that parts 10 and 7 begin with. */
constexpr uint32_t kNameElemSize = 4;
/* An "h" or "p" entry: the name element and at least a map header. */
constexpr uint32_t kMinMapEntrySize = kNameElemSize + _KORCLIENT_CONTAINER_HDR_SIZE;

/* The meta block without maps: raw attachment, not a reply. */
/* clang-format off */
constexpr uint8_t kStubBinMeta[_KORCLIENT_BINMETA_STUB_SIZE] = {
  0x01, 0x00, 0x00, 0x00, 0x0E,                  /* block kind, 24-bit length */
  _KORCLIENT_TLV_STREAM, 0x00, 0x00, 0x00, 0x0E, /* the stream */
  _KORCLIENT_TLV_BYTEARRAY, 0x04, 0x80, 0x00,    /* attachment type, flags */
  _KORCLIENT_TLV_MAP, 0x00, 0x00, 0x00, 0x05};   /* the map of "h" and "p" */
/* clang-format on */
constexpr uint8_t kMetaReplyBit = 0x80;
constexpr uint8_t kAttachTypeRawByte = 0x80;
constexpr uint8_t kAttachTypeCompressed = 0x40;
constexpr uint8_t kAttachTypeCompressedByte = 0xC0;
/* Rows of the block shown when it is not recognised (bounded: the bytes come from a peer). */
constexpr uint32_t kUnrecognisedMaxRows = 8;

/* Every mark of a key: what the application set and what the send path generated. */
constexpr uint32_t kMarksSi = _KORCLIENT_MSG_IFLAG_SENDER_ID | _KORCLIENT_MSG_IFLAG_GEN_SENDER_ID;
constexpr uint32_t kMarksSn = _KORCLIENT_MSG_IFLAG_SEQ_NUM | _KORCLIENT_MSG_IFLAG_GEN_SEQ_NUM;
constexpr uint32_t kMarksTs = _KORCLIENT_MSG_IFLAG_SENDER_TS | _KORCLIENT_MSG_IFLAG_GEN_SENDER_TS;

/* The encoding of an "sn" entry written for a send: name "sn", then an 8-byte integer. */
constexpr uint8_t kSeqNumEntryHead[7] = {_KORCLIENT_TLV_STRING, 0x05, 's', 'n', 0x00, _KORCLIENT_TLV_INT, 0x0A};
constexpr uint32_t kSeqNumValueSize = 10;                   /* type, length, 8 bytes */
constexpr uint32_t kSeqNumEntrySize = 5 + kSeqNumValueSize; /* the key element "sn" takes 5 */

inline uint8_t *partBytes(_korClient_msg_pt msg_p, uint32_t part)
{
  return static_cast<uint8_t *>(msg_p->bufInfo_a[part].buf_p);
}

inline bool isReply(_korClient_msg_pt msg_p)
{
  return (msg_p->msgInfo.flags & _KORCLIENT_MSG_FLAG_REPLY) != 0;
}

/* The attachment-type byte of the block for binAttachmentType. */
inline uint8_t attachTypeByte(uint8_t type)
{
  if (type == _KORCLIENT_BINATTACH_RAW) return kAttachTypeRawByte;
  if (type == kAttachTypeCompressed) return kAttachTypeCompressedByte;
  return type;
}

/* Finalises an open container; with close it is closed as well, whatever its references. */
korClient_returnCode_t finaliseContainer(_korClient_container_pt *cont_pp, bool close)
{
  if (*cont_pp == nullptr) return KORCLIENT_OK;
  return _korClient_container_closeMapStream(cont_pp, close ? 1 : 0, close ? 1 : 0, 0);
}

/*
 * Writes the name element a part 10 or 7 begins with. The bytes may lie in a block shared with
 * a duplicate that is sent on another thread at the same time; both write the same constant,
 * so the bytes are compared and written one by one with atomic accesses.
 */
void writeNameElement(korClient_bufInfo_t &part, char name)
{
  if (part.buf_p == nullptr || part.bufSize < kNameElemSize) return;
  uint8_t *p_p = static_cast<uint8_t *>(part.buf_p);
  const uint8_t want[kNameElemSize] = {_KORCLIENT_TLV_STRING, 0x04, (uint8_t)name, 0x00};
  for (uint32_t i = 0; i < kNameElemSize; i++) {
    if (__atomic_load_n(&p_p[i], __ATOMIC_RELAXED) != want[i]) __atomic_store_n(&p_p[i], want[i], __ATOMIC_RELAXED);
  }
}

/*
 * The writer's update of a block without maps. The bytes are changed only in a block of the
 * standard layout; a shared one (a duplicate's, or one lying in received bytes) is copied
 * first. A block of another layout may hold maps that were never read: it goes out unchanged.
 */
korClient_returnCode_t updateMetaInPlace(_korClient_msg_pt msg_p)
{
  korClient_bufInfo_t &meta = msg_p->bufInfo_a[kMetaPart];
  const uint8_t *b_p = static_cast<const uint8_t *>(meta.buf_p);
  if (meta.bufSize < _KORCLIENT_BINMETA_STUB_SIZE || b_p[0] != 0x01 || b_p[1] != 0x00 ||
      b_p[10] != _KORCLIENT_TLV_BYTEARRAY || b_p[11] != 0x04) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_createBinaryMeta(%p): binary meta of %u bytes left as it is",
                       (void *)msg_p, meta.bufSize);
    return KORCLIENT_OK;
  }
  const uint8_t typeByte = attachTypeByte(msg_p->binAttachmentType);
  const uint8_t flagsByte = isReply(msg_p) ? (uint8_t)(b_p[13] | kMetaReplyBit) : (uint8_t)(b_p[13] & ~kMetaReplyBit);
  if (b_p[12] == typeByte && b_p[13] == flagsByte) return KORCLIENT_OK;
  _korClient_datab_pt db_p = msg_p->bufDatab_p[kMetaPart];
  if ((msg_p->internalFlags & _KORCLIENT_MSG_IFLAG_RO_BINARY_META) != 0 || db_p == nullptr ||
      db_p->dbRefCount.load(std::memory_order_acquire) != 1) {
    /* a private copy (the copying setter takes a new block for a shared one) */
    if (_korClient_msg_setBufinfo(msg_p, kMetaPart, meta.buf_p, meta.bufSize, 0) != KORCLIENT_OK) return KORCLIENT_FAIL;
  }
  uint8_t *w_p = partBytes(msg_p, kMetaPart);
  w_p[12] = typeByte;
  w_p[13] = flagsByte;
  msg_p->internalFlags |= _KORCLIENT_MSG_IFLAG_CHANGED;
  return KORCLIENT_OK;
}

} /* namespace */

/* ===================================================================================== */
/* ==== the writer                                                                    ==== */
/* ===================================================================================== */

extern "C" korClient_returnCode_t _korClient_createBinaryMeta(_korClient_msg_pt msg_p)
{
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                     "_korClient_createBinaryMeta(%p), binaryAttachContainer_p=%p, hdrMap_p=%p, userPropertyMap_p=%p",
                     (void *)msg_p, (void *)msg_p->binaryAttachContainer_p, (void *)msg_p->hdrMap_p,
                     (void *)msg_p->userPropertyMap_p);
  /* the containers' lengths into their parts; the header map is reopened by its next accessor */
  if (finaliseContainer(&msg_p->binaryAttachContainer_p, false) != KORCLIENT_OK) return KORCLIENT_FAIL;
  if (finaliseContainer(&msg_p->hdrMap_p, true) != KORCLIENT_OK) return KORCLIENT_FAIL;
  if (finaliseContainer(&msg_p->userPropertyMap_p, false) != KORCLIENT_OK) return KORCLIENT_FAIL;

  korClient_bufInfo_t &hdr = msg_p->bufInfo_a[kHdrPart];
  korClient_bufInfo_t &props = msg_p->bufInfo_a[kUserPropPart];
  korClient_bufInfo_t &meta = msg_p->bufInfo_a[kMetaPart];
  /* nothing to carry; a received block is still brought in line below (its attachment type
   * or reply flag may have changed since) */
  if (msg_p->binAttachmentType == _KORCLIENT_BINATTACH_RAW && !isReply(msg_p) && hdr.bufSize == 0 &&
      props.bufSize == 0 && meta.bufSize == 0) {
    return KORCLIENT_OK;
  }
  if (hdr.bufSize == 0 && props.bufSize == 0 && meta.bufSize != 0) return updateMetaInPlace(msg_p);

  /* the maps' total must fit the block's 24-bit length */
  const uint64_t total = (uint64_t)hdr.bufSize + props.bufSize;
  if (total + 14u > _KORCLIENT_BINMETA_MAX_LEN) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_MESSAGE_TOO_LARGE, KORCLIENT_LOG_WARNING,
                           "Binary meta data of %llu bytes exceeds maximum of %u bytes",
                           (unsigned long long)(total + 14u), _KORCLIENT_BINMETA_MAX_LEN);
  }
  uint8_t block[_KORCLIENT_BINMETA_STUB_SIZE];
  memcpy(block, kStubBinMeta, sizeof(block));
  block[12] = attachTypeByte(msg_p->binAttachmentType);
  block[13] = isReply(msg_p) ? kMetaReplyBit : 0x00;
  if (total != 0) {
    _korClient_storeBe24(block + 2, (uint32_t)total + 14u);
    _korClient_storeBe32(block + 6, (uint32_t)total + 14u);
    _korClient_storeBe32(block + 15, (uint32_t)total + 5u);
  }
  if (_korClient_msg_setBufinfo(msg_p, kMetaPart, block, sizeof(block), 0) != KORCLIENT_OK) return KORCLIENT_FAIL;
  writeNameElement(hdr, 'h');
  writeNameElement(props, 'p');
  return KORCLIENT_OK;
}

/* ===================================================================================== */
/* ==== the reader                                                                    ==== */
/* ===================================================================================== */

namespace {

/* Result of opening part 10: the map is open, or the part held a stream and reading goes on. */
constexpr korClient_returnCode_t kHdrPartIsStream = (korClient_returnCode_t)100;

/* Opens the structured data of part 10 as the header map. */
korClient_returnCode_t openHeaderPart(_korClient_msg_pt msg_p)
{
  korClient_field_t field;
  korClient_returnCode_t rc =
    _korClient_msg_getField(msg_p, (korClient_bufInfo_index_t)kHdrPart, &field, sizeof(field));
  if (rc != KORCLIENT_OK) return rc;
  if (field.type == KORCLIENT_MAP) {
    msg_p->hdrMap_p = _korClient_container_resolve(field.value.map);
    return KORCLIENT_OK;
  }
  _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_WARNING,
                       "Binary Message Header in invalid format type = (%d)", (int)field.type);
  korClient_opaqueContainer_pt stream_p = field.value.stream;
  korClient_container_closeMapStream(&stream_p);
  return kHdrPartIsStream;
}

/* Logs a block that is not recognised, in rows of eight bytes (a shorter last row is left out). */
void logUnrecognised(const uint8_t *b_p, uint32_t size)
{
  if (!_KORCLIENT_LOG_IS_ON(KORCLIENT_LOG_CATEGORY_SDK, KORCLIENT_LOG_NOTICE)) return;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "Unrecognized Binary Meta Data: ");
  uint32_t rows = size / 8;
  if (rows > kUnrecognisedMaxRows) rows = kUnrecognisedMaxRows;
  for (uint32_t r = 0; r < rows; r++) {
    const uint8_t *p_p = b_p + 8 * r;
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "%p: %x %x %x %x %x %x %x %x", (const void *)p_p, p_p[0], p_p[1], p_p[2],
                       p_p[3], p_p[4], p_p[5], p_p[6], p_p[7]);
  }
}

/* Where the entries of a block begin, after the checks of its fixed part; 0 when the block
 * is not recognised. Sets the attachment type and the reply flag from the block. */
uint32_t checkBlockHead(_korClient_msg_pt msg_p)
{
  const korClient_bufInfo_t &meta = msg_p->bufInfo_a[kMetaPart];
  _korClient_readCursor c(meta.buf_p, meta.bufSize);
  if (c.u8() != 0x01 || c.u8() != 0x00) return 0;
  c.skip(8); /* the block's length and the stream's header */
  /* the byte array at offset 10: its length bytes, and a length that covers its own header
   * and leaves room for the map header behind it */
  const unsigned n = (c.u8() & _KORCLIENT_TLV_WIDTH_MASK) + 1u;
  const uint64_t arrayLen = c.beN(n);
  if (c.failed() || arrayLen < 1u + n || arrayLen + 15u > meta.bufSize) return 0;
  _korClient_readCursor value = c.sub(arrayLen - 1u - n);
  msg_p->msgInfo.flags &= ~_KORCLIENT_MSG_FLAG_REPLY;
  if (value.remaining() != 0) {
    msg_p->binAttachmentType = value.u8();
    if (value.remaining() != 0 && (value.u8() & kMetaReplyBit) != 0) msg_p->msgInfo.flags |= _KORCLIENT_MSG_FLAG_REPLY;
  }
  return (uint32_t)arrayLen + 15u;
}

/* An "h" or "p" entry found by the walk. */
struct MapEntry {
  uint32_t pos = 0;  /* offset of its name element in part 8 */
  uint32_t size = 0; /* name element and map, 0 when not found */
};

/* Stores the failure of a value that cannot even hold a type and a length byte. */
void badValueRoom()
{
  _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_ERROR, "Bad length in structured data TLV");
}

/*
 * Walks the entries of part 8 from pos to its end without changing anything: every key must
 * be a string element, every value a well-formed element, every "h" and "p" map must fit.
 * Records the first "h" and the first "p". A bad "h" length empties part 10 (a bad "p" is
 * never located, so part 7 stays as it is) and fails with its text.
 */
korClient_returnCode_t walkBlock(_korClient_msg_pt msg_p, uint32_t pos, MapEntry &h, MapEntry &p)
{
  uint8_t *b_p = partBytes(msg_p, kMetaPart);
  _korClient_readCursor c(b_p, msg_p->bufInfo_a[kMetaPart].bufSize);
  c.skip(pos);
  while (!c.failed() && !c.atEnd()) {
    pos = (uint32_t)c.pos();
    uint8_t *e_p = b_p + pos;
    const uint32_t room = (uint32_t)c.remaining();
    const char *name_p = nullptr;
    korClient_uint32_t keyLen = 0;
    if (_korClient_getTLVstring(e_p, room, &name_p, &keyLen, 1) != KORCLIENT_OK) return KORCLIENT_FAIL;
    const bool isH = keyLen == kNameElemSize && name_p != nullptr && name_p[0] == 'h' && name_p[1] == '\0';
    const bool isP = keyLen == kNameElemSize && name_p != nullptr && name_p[0] == 'p' && name_p[1] == '\0';
    if (isH || isP) {
      /* the map header must lie in the block and the map must fit what remains of it */
      _korClient_readCursor look = c;
      look.skip(kNameElemSize + 1u);
      const uint64_t mapLen = look.be32();
      const uint64_t entrySize = look.failed() ? room : kNameElemSize + mapLen;
      if (look.failed() || entrySize < kMinMapEntrySize || entrySize > room) {
        if (isH) {
          _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_ERROR,
                               "Bad Length '%d' in korvane header map", (int)entrySize);
          _korClient_msg_emptyPart(msg_p, kHdrPart);
        } else {
          _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_ERROR,
                               "Bad Length '%d' in user property map", (int)entrySize);
        }
        return KORCLIENT_FAIL;
      }
      MapEntry &found = isH ? h : p;
      if (found.size == 0) {
        found.pos = pos;
        found.size = (uint32_t)entrySize;
      }
      c.skip(entrySize);
      continue;
    }
    if (room - keyLen <= 1) {
      badValueRoom();
      return KORCLIENT_FAIL;
    }
    korClient_field_t field;
    korClient_uint32_t valueLen = 0;
    korClient_int32_t total = _korClient_getTLV(e_p + keyLen, room - keyLen, &field, &valueLen);
    if (total <= 0) return KORCLIENT_FAIL;
    c.skip((uint64_t)keyLen + (uint32_t)total);
  }
  return KORCLIENT_OK;
}

/* Points a part at an entry inside part 8: it shares part 8's block (one reference more) and
 * is read-only, so that its first change copies it. */
void locatePart(_korClient_msg_pt msg_p, uint32_t part, const MapEntry &e, uint32_t roFlag)
{
  _korClient_datab_pt db_p = msg_p->bufDatab_p[kMetaPart];
  if (db_p != nullptr) db_p->dbRefCount.fetch_add(1, std::memory_order_relaxed);
  _korClient_msg_emptyPart(msg_p, part);
  msg_p->bufDatab_p[part] = db_p;
  msg_p->bufInfo_a[part].buf_p = partBytes(msg_p, kMetaPart) + e.pos;
  msg_p->bufInfo_a[part].bufSize = e.size;
  msg_p->internalFlags |= roFlag;
}

/* Reads part 8 (the reader's steps after part 10). */
korClient_returnCode_t readBlock(_korClient_msg_pt msg_p, int create)
{
  uint32_t entriesPos = 0;
  for (;;) {
    korClient_bufInfo_t &meta = msg_p->bufInfo_a[kMetaPart];
    if (meta.bufSize == 0) break;
    entriesPos = checkBlockHead(msg_p);
    if (entriesPos != 0) break;
    logUnrecognised(static_cast<const uint8_t *>(meta.buf_p), meta.bufSize);
    if (_korClient_msg_setBufinfo(msg_p, kMetaPart, nullptr, 0, 0) != KORCLIENT_OK) return KORCLIENT_FAIL;
  }
  if (entriesPos != 0) {
    MapEntry h, p;
    if (walkBlock(msg_p, entriesPos, h, p) != KORCLIENT_OK) return KORCLIENT_FAIL;
    if (p.size != 0 && msg_p->userPropertyMap_p == nullptr && msg_p->bufInfo_a[kUserPropPart].bufSize == 0) {
      locatePart(msg_p, kUserPropPart, p, _KORCLIENT_MSG_IFLAG_RO_USER_PROPS);
    }
    if (h.size != 0) {
      locatePart(msg_p, kHdrPart, h, _KORCLIENT_MSG_IFLAG_RO_HDR_MAP);
      korClient_returnCode_t rc = openHeaderPart(msg_p);
      if (rc == KORCLIENT_OK) return KORCLIENT_OK;
      if (rc != kHdrPartIsStream) {
        _korClient_msg_emptyPart(msg_p, kHdrPart);
        return rc;
      }
    }
  }
  if (msg_p->bufInfo_a[kHdrPart].bufSize == 0 && create) {
    msg_p->internalFlags |= _KORCLIENT_MSG_IFLAG_HDRMAP_LOCAL;
    return _korClient_msg_createContainer(msg_p, (korClient_bufInfo_index_t)kHdrPart, &msg_p->hdrMap_p,
                                          _KORCLIENT_HDRMAP_INITIAL_SIZE, KORCLIENT_CONTAINER_MAP);
  }
  return msg_p->hdrMap_p != nullptr ? KORCLIENT_OK : KORCLIENT_NOT_FOUND;
}

} /* namespace */

extern "C" korClient_returnCode_t _korClient_msg_getOrCreateHeaderMaps(_korClient_msg_pt msg_p, int create)
{
  if (msg_p->hdrMap_p != nullptr) return KORCLIENT_OK;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_msg_getOrCreateHeaderMaps(%p,create=%d), hdrMap_p=%p",
                     (void *)msg_p, create, (void *)msg_p->hdrMap_p);
  if (msg_p->bufInfo_a[kHdrPart].bufSize != 0) {
    korClient_returnCode_t rc = openHeaderPart(msg_p);
    if (rc != kHdrPartIsStream) return rc;
  }
  return readBlock(msg_p, create);
}

/* ===================================================================================== */
/* ==== header-map entries                                                            ==== */
/* ===================================================================================== */

namespace {

/* Resolves a message handle, storing "Bad msg_p pointer '<handle>' in <where_p>" when it does not. */
_korClient_msg_pt resolveMsg(korClient_opaqueMsg_pt opaqueMsg_p, const char *where_p)
{
  return _KORCLIENT_RESOLVE_IN(_korClient_msg_t, opaqueMsg_p, where_p);
}

/* A header-map entry of the wrong type. */
korClient_returnCode_t failBadField(const char *text_p)
{
  return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_WARNING, "%s", text_p);
}

/* Length of the string element that carries a text of textLen characters; 0 when the text is
 * longer than any element can carry. */
uint64_t stringElementSize(size_t textLen)
{
  if (textLen >= _KORCLIENT_TLV_MAX_VALUE_LEN) return 0;
  return _korClient_lenToTLVlength((korClient_uint32_t)textLen + 1u);
}

/* The body of _korClient_msgHeaderMap_reserveRoom, inlined into the setters here. */
inline korClient_returnCode_t reserveRoom(_korClient_container_pt cont_p, uint64_t need)
{
  const uint64_t room = (uint64_t)(cont_p->maxWrPtr - cont_p->curWrPtr);
  if (!cont_p->copyOnModify && room >= need) return KORCLIENT_OK;
  const uint64_t grow = need > room ? need - room : 1u;
  if (grow > (uint64_t)INT32_MAX) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INSUFFICIENT_SPACE, KORCLIENT_LOG_WARNING,
                                "Unable to add more structured data to container memory");
  }
  return _korClient_container_growData(cont_p, cont_p->maxWrPtr, (korClient_int32_t)grow, 0);
}

/*
 * The common body of the setters: opens (or creates) the header map, makes room for the new
 * entry of valueSize bytes, removes the old entry unless the header map was created here and
 * never got the key, then adds the new entry. keyMarks are the key's marks in internalFlags.
 */
template <typename AddFn>
korClient_returnCode_t replaceEntry(_korClient_msg_pt msg_p, const char *key_p, uint32_t keyMarks, uint64_t valueSize,
                                    AddFn add)
{
  if (_korClient_msg_getOrCreateHeaderMaps(msg_p, 1) != KORCLIENT_OK) return KORCLIENT_FAIL;
  _korClient_container_pt hdr_p = msg_p->hdrMap_p;
  const uint64_t keySize = stringElementSize(strlen(key_p));
  if (valueSize != 0 && reserveRoom(hdr_p, keySize + valueSize) != KORCLIENT_OK) return KORCLIENT_FAIL;
  if ((msg_p->internalFlags & (_KORCLIENT_MSG_IFLAG_HDRMAP_LOCAL | keyMarks)) != _KORCLIENT_MSG_IFLAG_HDRMAP_LOCAL) {
    if (korClient_container_deleteField(hdr_p->opaqueContainer_p, key_p) != KORCLIENT_OK) return KORCLIENT_FAIL;
  }
  return add(hdr_p->opaqueContainer_p);
}

korClient_returnCode_t replaceString(_korClient_msg_pt msg_p, const char *key_p, uint32_t keyMarks, const char *text_p,
                                     uint32_t setMark)
{
  korClient_returnCode_t rc =
    replaceEntry(msg_p, key_p, keyMarks, stringElementSize(strlen(text_p)),
                 [&](korClient_opaqueContainer_pt c_p) { return korClient_container_addString(c_p, text_p, key_p); });
  if (rc == KORCLIENT_OK) msg_p->internalFlags |= setMark;
  return rc;
}

korClient_returnCode_t replaceInt64(_korClient_msg_pt msg_p, const char *key_p, uint32_t keyMarks, int64_t value,
                                    uint32_t setMark)
{
  korClient_returnCode_t rc = replaceEntry(msg_p, key_p, keyMarks, 10u, [&](korClient_opaqueContainer_pt c_p) {
    return korClient_container_addInt64(c_p, value, key_p);
  });
  if (rc == KORCLIENT_OK) msg_p->internalFlags |= setMark;
  return rc;
}

/* Finds an entry of the header map (opened without create). */
korClient_returnCode_t findEntry(_korClient_msg_pt msg_p, const char *key_p, korClient_field_t *field_p)
{
  korClient_returnCode_t rc = _korClient_msg_getOrCreateHeaderMaps(msg_p, 0);
  if (rc != KORCLIENT_OK) return rc;
  return _korClient_container_getFieldAndTypeByName(msg_p->hdrMap_p, key_p, field_p);
}

/* An entry of the header map that holds a value of type, in *field_p; one of another type is
 * refused with badTypeText_p. */
korClient_returnCode_t findTypedEntry(_korClient_msg_pt msg_p, const char *key_p, korClient_fieldType_t type,
                                      korClient_field_t *field_p, const char *badTypeText_p)
{
  korClient_returnCode_t rc = findEntry(msg_p, key_p, field_p);
  if (rc != KORCLIENT_OK || field_p->type == type) return rc;
  return failBadField(badTypeText_p);
}

/* The bytes of a string or byte-array entry, in place, and their count (0 for an element
 * without bytes); an entry of another type fails naming the kind wanted. */
korClient_returnCode_t getEntryBytes(_korClient_msg_pt msg_p, const char *key_p, korClient_fieldType_t type,
                                     const char *kind_p, const void **bytes_pp, size_t *len_p)
{
  korClient_field_t field;
  korClient_returnCode_t rc = findEntry(msg_p, key_p, &field);
  if (rc != KORCLIENT_OK) return rc;
  if (field.type != type) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_WARNING,
                                "Invalid %s field '%s' in korvane header map", kind_p, key_p);
  }
  *bytes_pp = type == KORCLIENT_STRING ? (const void *)field.value.string : field.value.bytearray;
  if (len_p != nullptr) *len_p = *bytes_pp != nullptr ? field.length : 0;
  return KORCLIENT_OK;
}

/* A string entry for the public getters; a string element without text reads as "". */
korClient_returnCode_t getStringEntry(_korClient_msg_pt msg_p, const char *key_p, const char **out_pp,
                                      const char *badTypeText_p)
{
  korClient_field_t field;
  korClient_returnCode_t rc = findTypedEntry(msg_p, key_p, KORCLIENT_STRING, &field, badTypeText_p);
  if (rc == KORCLIENT_OK) *out_pp = field.value.string != nullptr ? field.value.string : "";
  return rc;
}

korClient_returnCode_t getInt64Entry(_korClient_msg_pt msg_p, const char *key_p, korClient_int64_t *out_p,
                                     const char *badTypeText_p)
{
  korClient_field_t field;
  korClient_returnCode_t rc = findTypedEntry(msg_p, key_p, KORCLIENT_INT64, &field, badTypeText_p);
  if (rc == KORCLIENT_OK) *out_p = field.value.int64;
  return rc;
}

/* The common body of the deletes. */
korClient_returnCode_t deleteEntry(_korClient_msg_pt msg_p, const char *key_p, uint32_t keyMarks)
{
  korClient_returnCode_t rc = _korClient_msg_getOrCreateHeaderMaps(msg_p, 0);
  if (rc == KORCLIENT_NOT_FOUND) return KORCLIENT_OK;
  if (rc != KORCLIENT_OK) return KORCLIENT_FAIL;
  msg_p->internalFlags &= ~keyMarks;
  return korClient_container_deleteField(msg_p->hdrMap_p->opaqueContainer_p, key_p);
}

/*
 * The checks the destination adder makes, run before the old "rt" is removed, so that a
 * refused destination leaves the old one in place. The texts are the adder's own.
 */
korClient_returnCode_t checkDestination(const korClient_destination_t *dest_p)
{
  if (dest_p->destType < KORCLIENT_TOPIC_DESTINATION || dest_p->destType > KORCLIENT_QUEUE_TEMP_DESTINATION) {
    return _KORCLIENT_FAIL_IN("korClient_container_addDestination", KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE,
                              KORCLIENT_LOG_WARNING, "Bad destType value of %d", (int)dest_p->destType);
  }
  if (dest_p->dest == nullptr)
    return _KORCLIENT_FAIL_NULL_IN("korClient_container_addDestination", "Null dest pointer");
  if (strlen(dest_p->dest) + 1u > _KORCLIENT_CONTAINER_MAX_DEST_SIZE) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Attempt to add destination field in excess of %d bytes",
                                (int)_KORCLIENT_CONTAINER_MAX_DEST_SIZE);
  }
  return KORCLIENT_OK;
}

korClient_returnCode_t replaceReplyTo(_korClient_msg_pt msg_p, const korClient_destination_t *dest_p)
{
  if (checkDestination(dest_p) != KORCLIENT_OK) return KORCLIENT_FAIL;
  const uint64_t valueSize = strlen(dest_p->dest) + 4u; /* type, length, kind, name, NUL */
  korClient_returnCode_t rc = replaceEntry(msg_p, _KORCLIENT_HDRMAP_KEY_REPLY_TO, _KORCLIENT_MSG_IFLAG_REPLY_TO,
                                           valueSize, [&](korClient_opaqueContainer_pt c_p) {
                                             return korClient_container_addDestination(c_p, dest_p, sizeof(*dest_p),
                                                                                       _KORCLIENT_HDRMAP_KEY_REPLY_TO);
                                           });
  if (rc == KORCLIENT_OK) msg_p->internalFlags |= _KORCLIENT_MSG_IFLAG_REPLY_TO;
  return rc;
}

korClient_returnCode_t failDestSize(size_t destSize, const char *func_p)
{
  return _KORCLIENT_FAIL_IN(func_p, KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                            "Unsupported destination structure size (received %u, expected %u)", (unsigned)destSize,
                            (unsigned)sizeof(korClient_destination_t));
}

} /* namespace */

/* ---- internal string and byte-array access ---- */

extern "C" korClient_returnCode_t _korClient_msgHeaderMap_reserveRoom(_korClient_container_pt cont_p, uint64_t need)
{
  return reserveRoom(cont_p, need);
}

extern "C" korClient_returnCode_t __korClient_msgHeaderMap_getString(_korClient_msg_pt msg_p, const char **string_p,
                                                                     size_t *fieldLen_p, const char *mapKey)
{
  const void *text_p = nullptr;
  korClient_returnCode_t rc = getEntryBytes(msg_p, mapKey, KORCLIENT_STRING, "string", &text_p, fieldLen_p);
  if (rc == KORCLIENT_OK) *string_p = (const char *)text_p;
  return rc;
}

extern "C" korClient_returnCode_t __korClient_msgHeaderMap_setString(_korClient_msg_pt msg_p, const char *string,
                                                                     const char *mapKey, korClient_uint32_t addFlag)
{
  if (string == nullptr) {
    if (_korClient_msg_getOrCreateHeaderMaps(msg_p, 1) != KORCLIENT_OK) return KORCLIENT_FAIL;
    if ((msg_p->internalFlags & (_KORCLIENT_MSG_IFLAG_HDRMAP_LOCAL | addFlag)) == _KORCLIENT_MSG_IFLAG_HDRMAP_LOCAL) {
      return KORCLIENT_OK;
    }
    return korClient_container_deleteField(msg_p->hdrMap_p->opaqueContainer_p, mapKey);
  }
  return replaceString(msg_p, mapKey, addFlag, string, addFlag);
}

extern "C" korClient_returnCode_t _korClient_msgHeaderMap_getByteArray(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                       korClient_uint8_t **array_p,
                                                                       size_t *arrayLength_p, const char *mapKey)
{
  _korClient_msg_pt msg_p = resolveMsg(opaqueMsg_p, "_korClient_msgHeaderMap_getByteArray");
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  if (array_p == nullptr) return _KORCLIENT_FAIL_NULL("Null array pointer");
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_msgHeaderMap_getByteArray(%p, key='%s')", (void *)msg_p, mapKey);
  const void *bytes_p = nullptr;
  korClient_returnCode_t rc = getEntryBytes(msg_p, mapKey, KORCLIENT_BYTEARRAY, "bytearray", &bytes_p, arrayLength_p);
  if (rc == KORCLIENT_OK) *array_p = (korClient_uint8_t *)bytes_p;
  return rc;
}

/* ---- send-time entries ---- */

extern "C" korClient_returnCode_t _korClient_msg_beginSetSequenceNumber(_korClient_msg_pt msg_p,
                                                                        korClient_uint64_t **seqNumPtr,
                                                                        korClient_uint64_t seqNum)
{
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_msg_beginSetSequenceNumber(%p,%p)", (void *)msg_p,
                     (void *)seqNumPtr);
  /* the entry is written directly, so that its value bytes can be handed out */
  korClient_returnCode_t rc =
    replaceEntry(msg_p, _KORCLIENT_HDRMAP_KEY_SEQ_NUM, kMarksSn, kSeqNumValueSize, [&](korClient_opaqueContainer_pt) {
      _korClient_container_pt hdr_p = msg_p->hdrMap_p;
      uint8_t *e_p = hdr_p->curWrPtr;
      memcpy(e_p, kSeqNumEntryHead, sizeof(kSeqNumEntryHead));
      _korClient_storeBe64(e_p + 7, seqNum);
      hdr_p->curWrPtr += kSeqNumEntrySize;
      if (seqNumPtr != nullptr) *seqNumPtr = reinterpret_cast<korClient_uint64_t *>(e_p + 7);
      return KORCLIENT_OK;
    });
  if (rc != KORCLIENT_OK) return rc;
  msg_p->internalFlags |= _KORCLIENT_MSG_IFLAG_GEN_SEQ_NUM | _KORCLIENT_MSG_IFLAG_CHANGED;
  msg_p->internalFlags &= ~_KORCLIENT_MSG_IFLAG_SEQ_NUM;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_msg_setMessageExpiration(_korClient_msg_pt msg_p)
{
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_msg_setMessageExpiration(%p)", (void *)msg_p);
  return replaceInt64(msg_p, _KORCLIENT_HDRMAP_KEY_EXPIRATION, _KORCLIENT_MSG_IFLAG_EXPIRATION, msg_p->expirationTime,
                      _KORCLIENT_MSG_IFLAG_EXPIRATION);
}

/* ===================================================================================== */
/* ==== public header-field accessors                                                 ==== */
/* ===================================================================================== */

/* Resolves the handle (the bad-handle text names the accessor) and logs the call at DEBUG. */
#define META_ACCESSOR(opaque, name)                                                                                    \
  _korClient_msg_pt msg_p = resolveMsg((opaque), name);                                                                \
  if (msg_p == nullptr) return KORCLIENT_FAIL;                                                                         \
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, name "(%p)", (void *)msg_p)

/* ---- string fields ---- */

#define STRING_FIELD_ACCESSORS(Field, key, mark, argName, badTypeText)                                                 \
  extern "C" korClient_returnCode_t korClient_msg_get##Field(korClient_opaqueMsg_pt opaqueMsg_p, const char **argName) \
  {                                                                                                                    \
    META_ACCESSOR(opaqueMsg_p, "korClient_msg_get" #Field);                                                            \
    if (argName == nullptr) return _KORCLIENT_FAIL_NULL("Null " #argName " pointer");                                  \
    return getStringEntry(msg_p, key, argName, badTypeText);                                                           \
  }                                                                                                                    \
  extern "C" korClient_returnCode_t korClient_msg_delete##Field(korClient_opaqueMsg_pt opaqueMsg_p)                    \
  {                                                                                                                    \
    META_ACCESSOR(opaqueMsg_p, "korClient_msg_delete" #Field);                                                         \
    return deleteEntry(msg_p, key, mark);                                                                              \
  }

STRING_FIELD_ACCESSORS(ApplicationMessageId, _KORCLIENT_HDRMAP_KEY_APP_MSG_ID, _KORCLIENT_MSG_IFLAG_APP_MSG_ID,
                       messageId_p, "Invalid Message Id field in korvane header map")
STRING_FIELD_ACCESSORS(CorrelationId, _KORCLIENT_HDRMAP_KEY_CORRELATION_ID, _KORCLIENT_MSG_IFLAG_CORRELATION_ID,
                       correlation_p, "Invalid Correlation ID field in korvane header map")
STRING_FIELD_ACCESSORS(SenderId, _KORCLIENT_HDRMAP_KEY_SENDER_ID, kMarksSi, buf_p,
                       "Invalid SenderId field in korvane header map")
STRING_FIELD_ACCESSORS(ApplicationMsgType, _KORCLIENT_HDRMAP_KEY_APP_MSG_TYPE, _KORCLIENT_MSG_IFLAG_APP_MSG_TYPE,
                       msgType_p, "Invalid Application MsgType field in korvane header map")

namespace {

/* The string setters: a NULL text is refused before the old value is touched. */
korClient_returnCode_t setStringField(_korClient_msg_pt msg_p, const char *text_p, const char *key_p, uint32_t keyMarks,
                                      uint32_t setMark)
{
  if (text_p == nullptr) return _KORCLIENT_FAIL_NULL_IN("korClient_container_addString", "Null value pointer");
  return replaceString(msg_p, key_p, keyMarks, text_p, setMark);
}

} /* namespace */

/* A string setter whose key has one mark, set when a value is. */
#define STRING_FIELD_SETTER(Field, key, mark)                                                                          \
  extern "C" korClient_returnCode_t korClient_msg_set##Field(korClient_opaqueMsg_pt opaqueMsg_p, const char *value_p)  \
  {                                                                                                                    \
    META_ACCESSOR(opaqueMsg_p, "korClient_msg_set" #Field);                                                            \
    return setStringField(msg_p, value_p, key, mark, mark);                                                            \
  }
STRING_FIELD_SETTER(ApplicationMessageId, _KORCLIENT_HDRMAP_KEY_APP_MSG_ID, _KORCLIENT_MSG_IFLAG_APP_MSG_ID)
STRING_FIELD_SETTER(CorrelationId, _KORCLIENT_HDRMAP_KEY_CORRELATION_ID, _KORCLIENT_MSG_IFLAG_CORRELATION_ID)
extern "C" korClient_returnCode_t korClient_msg_setSenderId(korClient_opaqueMsg_pt opaqueMsg_p, const char *buf_p)
{
  /* this setter has always said "Null" of a bad handle */
  _korClient_msg_pt msg_p = _korClient_handle_resolve<_korClient_msg_t>(opaqueMsg_p);
  if (msg_p == nullptr) return _KORCLIENT_FAIL_NULL("Null msg_p pointer '%p'", opaqueMsg_p);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "korClient_msg_setSenderId(%p)", (void *)msg_p);
  return setStringField(msg_p, buf_p, _KORCLIENT_HDRMAP_KEY_SENDER_ID, kMarksSi, _KORCLIENT_MSG_IFLAG_SENDER_ID);
}

STRING_FIELD_SETTER(ApplicationMsgType, _KORCLIENT_HDRMAP_KEY_APP_MSG_TYPE, _KORCLIENT_MSG_IFLAG_APP_MSG_TYPE)
#undef STRING_FIELD_SETTER

/* ---- sequence number and sender timestamp ---- */

extern "C" korClient_returnCode_t korClient_msg_getSequenceNumber(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                  korClient_int64_t *seqNum_p)
{
  META_ACCESSOR(opaqueMsg_p, "korClient_msg_getSequenceNumber");
  if (seqNum_p == nullptr) return _KORCLIENT_FAIL_NULL("Null seqNum_p pointer");
  return getInt64Entry(msg_p, _KORCLIENT_HDRMAP_KEY_SEQ_NUM, seqNum_p,
                       "Invalid Sequence Number field in korvane header map");
}

extern "C" korClient_returnCode_t korClient_msg_setSequenceNumber(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                  korClient_uint64_t seqNum)
{
  META_ACCESSOR(opaqueMsg_p, "korClient_msg_setSequenceNumber");
  return replaceInt64(msg_p, _KORCLIENT_HDRMAP_KEY_SEQ_NUM, kMarksSn, (int64_t)seqNum, _KORCLIENT_MSG_IFLAG_SEQ_NUM);
}

extern "C" korClient_returnCode_t korClient_msg_deleteSequenceNumber(korClient_opaqueMsg_pt opaqueMsg_p)
{
  META_ACCESSOR(opaqueMsg_p, "korClient_msg_deleteSequenceNumber");
  return deleteEntry(msg_p, _KORCLIENT_HDRMAP_KEY_SEQ_NUM, kMarksSn);
}

extern "C" korClient_returnCode_t korClient_msg_getSenderTimestamp(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                   korClient_int64_t *timestamp_p)
{
  /* the failure texts of this accessor have always spelt its name "TimeStamp" */
  _korClient_msg_pt msg_p = resolveMsg(opaqueMsg_p, "korClient_msg_getSenderTimeStamp");
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "korClient_msg_getSenderTimestamp(%p)", (void *)msg_p);
  if (timestamp_p == nullptr)
    return _KORCLIENT_FAIL_NULL_IN("korClient_msg_getSenderTimeStamp", "Null timestamp_p pointer");
  return getInt64Entry(msg_p, _KORCLIENT_HDRMAP_KEY_SENDER_TS, timestamp_p,
                       "Invalid Sender Timestamp field in korvane header map");
}

extern "C" korClient_returnCode_t korClient_msg_setSenderTimestamp(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                   korClient_int64_t timestamp)
{
  META_ACCESSOR(opaqueMsg_p, "korClient_msg_setSenderTimestamp");
  return replaceInt64(msg_p, _KORCLIENT_HDRMAP_KEY_SENDER_TS, kMarksTs, timestamp, _KORCLIENT_MSG_IFLAG_SENDER_TS);
}

extern "C" korClient_returnCode_t korClient_msg_deleteSenderTimestamp(korClient_opaqueMsg_pt opaqueMsg_p)
{
  META_ACCESSOR(opaqueMsg_p, "korClient_msg_deleteSenderTimestamp");
  return deleteEntry(msg_p, _KORCLIENT_HDRMAP_KEY_SENDER_TS, kMarksTs);
}

/* ---- expiration ---- */

extern "C" korClient_returnCode_t korClient_msg_setExpiration(korClient_opaqueMsg_pt opaqueMsg_p,
                                                              korClient_int64_t timestamp)
{
  META_ACCESSOR(opaqueMsg_p, "korClient_msg_setExpiration");
  if (timestamp < 0)
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING, "Invalid time to live value");
  msg_p->expirationTime = timestamp;
  if (timestamp != 0) return KORCLIENT_OK; /* "ex" is written at send */
  return deleteEntry(msg_p, _KORCLIENT_HDRMAP_KEY_EXPIRATION, _KORCLIENT_MSG_IFLAG_EXPIRATION);
}

extern "C" korClient_returnCode_t korClient_msg_getExpiration(korClient_opaqueMsg_pt opaqueMsg_p,
                                                              korClient_int64_t *timestamp_p)
{
  META_ACCESSOR(opaqueMsg_p, "korClient_msg_getExpiration");
  if (timestamp_p == nullptr) return _KORCLIENT_FAIL_NULL("Null timestamp_p pointer");
  if (msg_p->expirationTime != 0) {
    *timestamp_p = msg_p->expirationTime;
    return KORCLIENT_OK;
  }
  korClient_returnCode_t rc = _korClient_msg_getOrCreateHeaderMaps(msg_p, 0);
  if (rc != KORCLIENT_OK) {
    *timestamp_p = 0;
    return rc == KORCLIENT_FAIL ? KORCLIENT_FAIL : KORCLIENT_OK;
  }
  korClient_uint64_t value = 0;
  rc = korClient_container_getUint64(msg_p->hdrMap_p->opaqueContainer_p, &value, _KORCLIENT_HDRMAP_KEY_EXPIRATION);
  if (rc == KORCLIENT_OK) msg_p->expirationTime = (int64_t)value;
  *timestamp_p = msg_p->expirationTime;
  return rc == KORCLIENT_FAIL ? KORCLIENT_FAIL : KORCLIENT_OK;
}

/* ---- reply-to ---- */

extern "C" korClient_returnCode_t korClient_msg_getReplyTo(korClient_opaqueMsg_pt opaqueMsg_p,
                                                           korClient_destination_t *dest_p, size_t destSize)
{
  META_ACCESSOR(opaqueMsg_p, "korClient_msg_getReplyTo");
  if (dest_p == nullptr) return _KORCLIENT_FAIL_NULL("Null korClient_destination_t pointer");
  if (destSize != sizeof(korClient_destination_t)) return failDestSize(destSize, "korClient_msg_getReplyTo");
  korClient_returnCode_t rc = _korClient_msg_getOrCreateHeaderMaps(msg_p, 0);
  if (rc != KORCLIENT_OK) return rc;
  return korClient_container_getDestination(msg_p->hdrMap_p->opaqueContainer_p, dest_p, destSize,
                                            _KORCLIENT_HDRMAP_KEY_REPLY_TO);
}

extern "C" korClient_returnCode_t korClient_msg_setReplyTo(korClient_opaqueMsg_pt opaqueMsg_p,
                                                           const korClient_destination_t *dest_p, size_t destSize)
{
  META_ACCESSOR(opaqueMsg_p, "korClient_msg_setReplyTo");
  if (dest_p == nullptr) return _KORCLIENT_FAIL_NULL("Null korClient_destination_t pointer");
  if (destSize != sizeof(korClient_destination_t)) return failDestSize(destSize, "korClient_msg_setReplyTo");
  return replaceReplyTo(msg_p, dest_p);
}

extern "C" korClient_returnCode_t korClient_msg_setReplyToSuffix(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                 korClient_opaqueSession_pt opaqueSession_p,
                                                                 const char *suffix_p)
{
  META_ACCESSOR(opaqueMsg_p, "korClient_msg_setReplyToSuffix");
  _korClient_session_pt session_p =
    static_cast<_korClient_session_pt>(_korClient_safePtr_resolve(opaqueSession_p, _SESSION_PTR_TYPE));
  if (session_p == nullptr) return _KORCLIENT_FAIL_NULL("Bad session pointer '%p'", opaqueSession_p);
  if (suffix_p == nullptr) return _KORCLIENT_FAIL_NULL("Null suffix pointer");
  /* cut to the longest name a destination field takes */
  char topic[_KORCLIENT_CONTAINER_MAX_DEST_SIZE];
  const size_t room = sizeof(topic) - 1;
  const size_t prefixLen = strnlen(session_p->p2pReplyTopic, room);
  memcpy(topic, session_p->p2pReplyTopic, prefixLen);
  const size_t suffixLen = strnlen(suffix_p, room - prefixLen);
  memcpy(topic + prefixLen, suffix_p, suffixLen);
  topic[prefixLen + suffixLen] = '\0';
  korClient_destination_t dest;
  dest.destType = KORCLIENT_TOPIC_DESTINATION;
  dest.dest = topic;
  return replaceReplyTo(msg_p, &dest);
}

extern "C" korClient_returnCode_t korClient_msg_deleteReplyTo(korClient_opaqueMsg_pt opaqueMsg_p)
{
  META_ACCESSOR(opaqueMsg_p, "korClient_msg_deleteReplyTo");
  return deleteEntry(msg_p, _KORCLIENT_HDRMAP_KEY_REPLY_TO, _KORCLIENT_MSG_IFLAG_REPLY_TO);
}

/* ---- HTTP content type and encoding ---- */

namespace {

korClient_returnCode_t getHttpString(korClient_opaqueMsg_pt opaqueMsg_p, const char **out_pp, const char *key_p)
{
  _korClient_msg_pt msg_p = resolveMsg(opaqueMsg_p, "_korClient_msgHeaderMap_getString");
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_msgHeaderMap_getString(%p, key='%s')", (void *)msg_p, key_p);
  if (out_pp == nullptr) return _KORCLIENT_FAIL_NULL_IN("_korClient_msgHeaderMap_getString", "Null string pointer");
  const char *text_p = nullptr;
  korClient_returnCode_t rc = __korClient_msgHeaderMap_getString(msg_p, &text_p, nullptr, key_p);
  if (rc == KORCLIENT_OK) *out_pp = text_p != nullptr ? text_p : "";
  return rc;
}

korClient_returnCode_t setHttpString(korClient_opaqueMsg_pt opaqueMsg_p, const char *text_p, const char *key_p,
                                     uint32_t mark)
{
  _korClient_msg_pt msg_p = resolveMsg(opaqueMsg_p, "_korClient_msgHeaderMap_setString");
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_msgHeaderMap_setString(%p, key='%s')", (void *)msg_p, key_p);
  if (text_p == nullptr) return _KORCLIENT_FAIL_NULL_IN("_korClient_msgHeaderMap_setString", "Null string pointer");
  return __korClient_msgHeaderMap_setString(msg_p, text_p, key_p, mark);
}

} /* namespace */

extern "C" korClient_returnCode_t _korClient_msgHeaderMap_deleteString(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                       const char *mapKey, korClient_uint32_t mark)
{
  _korClient_msg_pt msg_p = resolveMsg(opaqueMsg_p, "korClient_msgHeaderMap_deleteString");
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_msgHeaderMap_deleteString(%p)", (void *)msg_p);
  return deleteEntry(msg_p, mapKey, mark);
}

extern "C" korClient_returnCode_t korClient_msg_getHttpContentType(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                   const char **type_p)
{
  return getHttpString(opaqueMsg_p, type_p, _KORCLIENT_HDRMAP_KEY_HTTP_CONTENT_TYPE);
}

extern "C" korClient_returnCode_t korClient_msg_getHttpContentEncoding(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                       const char **encoding_p)
{
  return getHttpString(opaqueMsg_p, encoding_p, _KORCLIENT_HDRMAP_KEY_HTTP_CONTENT_ENCODING);
}

extern "C" korClient_returnCode_t korClient_msg_setHttpContentType(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                   const char *type_p)
{
  return setHttpString(opaqueMsg_p, type_p, _KORCLIENT_HDRMAP_KEY_HTTP_CONTENT_TYPE,
                       _KORCLIENT_MSG_IFLAG_HTTP_CONTENT_TYPE);
}

extern "C" korClient_returnCode_t korClient_msg_setHttpContentEncoding(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                       const char *encoding_p)
{
  return setHttpString(opaqueMsg_p, encoding_p, _KORCLIENT_HDRMAP_KEY_HTTP_CONTENT_ENCODING,
                       _KORCLIENT_MSG_IFLAG_HTTP_CONTENT_ENCODING);
}

extern "C" korClient_returnCode_t korClient_msg_deleteHttpContentType(korClient_opaqueMsg_pt opaqueMsg_p)
{
  return _korClient_msgHeaderMap_deleteString(opaqueMsg_p, _KORCLIENT_HDRMAP_KEY_HTTP_CONTENT_TYPE,
                                              _KORCLIENT_MSG_IFLAG_HTTP_CONTENT_TYPE);
}

extern "C" korClient_returnCode_t korClient_msg_deleteHttpContentEncoding(korClient_opaqueMsg_pt opaqueMsg_p)
{
  return _korClient_msgHeaderMap_deleteString(opaqueMsg_p, _KORCLIENT_HDRMAP_KEY_HTTP_CONTENT_ENCODING,
                                              _KORCLIENT_MSG_IFLAG_HTTP_CONTENT_ENCODING);
}

/* ===================================================================================== */
/* ==== containers over the binary attachment and the user property map              ==== */
/* ===================================================================================== */

namespace {

/* Locates the maps of a received block before part 7 is replaced, so that a header map that
 * was never read is not lost at the next send (the block is rebuilt from parts 10 and 7). */
void locateReceivedMaps(_korClient_msg_pt msg_p)
{
  if (msg_p->hdrMap_p == nullptr && msg_p->bufInfo_a[kMetaPart].bufSize != 0 &&
      msg_p->bufInfo_a[kHdrPart].bufSize == 0) {
    (void)_korClient_msg_getOrCreateHeaderMaps(msg_p, 0);
  }
}

/* Replaces a part's structured data by an empty map or stream of at least size bytes. */
korClient_returnCode_t createOverPart(_korClient_msg_pt msg_p, uint32_t part, _korClient_container_pt *open_pp,
                                      korClient_opaqueContainer_pt *out_p, korClient_uint32_t size,
                                      korClient_containerType_t kind)
{
  finaliseContainer(open_pp, true);
  if (size < _KORCLIENT_CONTAINER_HDR_SIZE) size = _KORCLIENT_CONTAINER_HDR_SIZE;
  _korClient_container_pt cont_p = nullptr;
  if (_korClient_msg_createContainer(msg_p, (korClient_bufInfo_index_t)part, &cont_p, size, kind) != KORCLIENT_OK ||
      cont_p == nullptr) {
    *out_p = nullptr;
    return KORCLIENT_FAIL;
  }
  *open_pp = cont_p;
  *out_p = cont_p->opaqueContainer_p;
  return KORCLIENT_OK;
}

korClient_returnCode_t createAttachment(korClient_opaqueMsg_pt opaqueMsg_p, korClient_opaqueContainer_pt *out_p,
                                        korClient_uint32_t size, korClient_containerType_t kind)
{
  const bool isMap = kind == KORCLIENT_CONTAINER_MAP;
  _korClient_msg_pt msg_p = resolveMsg(opaqueMsg_p, isMap ? "korClient_msg_createBinaryAttachmentMap"
                                                          : "korClient_msg_createBinaryAttachmentStream");
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "%s(%p), binaryAttachContainer_p=%p",
                     isMap ? "korClient_msg_createBinaryAttachmentMap" : "korClient_msg_createBinaryAttachmentStream",
                     (void *)msg_p, (void *)msg_p->binaryAttachContainer_p);
  if (out_p == nullptr) {
    return isMap ? _KORCLIENT_FAIL_NULL_IN("korClient_msg_createBinaryAttachmentMap", "Null map_p pointer")
                 : _KORCLIENT_FAIL_NULL_IN("korClient_msg_createBinaryAttachmentStream", "Null stream_p pointer");
  }
  if (createOverPart(msg_p, kAttachPart, &msg_p->binaryAttachContainer_p, out_p, size, kind) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  msg_p->binAttachmentType = isMap ? _KORCLIENT_BINATTACH_MAP : _KORCLIENT_BINATTACH_STREAM;
  return KORCLIENT_OK;
}

/* Hands out the open attachment container of the kind asked for, or opens one over part 0. */
korClient_returnCode_t getAttachment(korClient_opaqueMsg_pt opaqueMsg_p, korClient_opaqueContainer_pt *out_p,
                                     korClient_containerType_t kind)
{
  const bool isMap = kind == KORCLIENT_CONTAINER_MAP;
  if (out_p == nullptr) {
    return isMap ? _KORCLIENT_FAIL_NULL_IN("korClient_msg_getBinaryAttachmentMap", "Null map_p pointer")
                 : _KORCLIENT_FAIL_NULL_IN("korClient_msg_getBinaryAttachmentStream", "Null stream_p pointer");
  }
  _korClient_msg_pt msg_p =
    resolveMsg(opaqueMsg_p, isMap ? "korClient_msg_getBinaryAttachmentMap" : "korClient_msg_getBinaryAttachmentStream");
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "%s(%p)",
                     isMap ? "korClient_msg_getBinaryAttachmentMap" : "korClient_msg_getBinaryAttachmentStream",
                     (void *)msg_p);
  _korClient_container_pt open_p = msg_p->binaryAttachContainer_p;
  if (open_p != nullptr) {
    if (open_p->type != kind) return KORCLIENT_NOT_FOUND;
    open_p->refCount++;
    *out_p = open_p->opaqueContainer_p;
    return KORCLIENT_OK;
  }
  korClient_field_t field;
  korClient_returnCode_t rc =
    _korClient_msg_getField(msg_p, (korClient_bufInfo_index_t)kAttachPart, &field, sizeof(field));
  if (rc != KORCLIENT_OK) return rc;
  korClient_opaqueContainer_pt h_p = field.type == KORCLIENT_MAP ? field.value.map : field.value.stream;
  if ((field.type == KORCLIENT_MAP) != isMap) {
    korClient_container_closeMapStream(&h_p);
    return KORCLIENT_NOT_FOUND;
  }
  msg_p->binaryAttachContainer_p = _korClient_container_resolve(h_p);
  *out_p = h_p;
  return KORCLIENT_OK;
}

} /* namespace */

extern "C" korClient_returnCode_t korClient_msg_createBinaryAttachmentMap(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                          korClient_opaqueContainer_pt *map_p,
                                                                          korClient_uint32_t size)
{
  return createAttachment(opaqueMsg_p, map_p, size, KORCLIENT_CONTAINER_MAP);
}

extern "C" korClient_returnCode_t korClient_msg_createBinaryAttachmentStream(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                             korClient_opaqueContainer_pt *stream_p,
                                                                             korClient_uint32_t size)
{
  return createAttachment(opaqueMsg_p, stream_p, size, KORCLIENT_CONTAINER_STREAM);
}

extern "C" korClient_returnCode_t korClient_msg_getBinaryAttachmentMap(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                       korClient_opaqueContainer_pt *map_p)
{
  return getAttachment(opaqueMsg_p, map_p, KORCLIENT_CONTAINER_MAP);
}

extern "C" korClient_returnCode_t korClient_msg_getBinaryAttachmentStream(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                          korClient_opaqueContainer_pt *stream_p)
{
  return getAttachment(opaqueMsg_p, stream_p, KORCLIENT_CONTAINER_STREAM);
}

extern "C" korClient_returnCode_t korClient_msg_createUserPropertyMap(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                      korClient_opaqueContainer_pt *map_p,
                                                                      korClient_uint32_t size)
{
  _korClient_msg_pt msg_p = resolveMsg(opaqueMsg_p, "korClient_msg_createUserPropertyMap");
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "korClient_msg_createUserPropertyMap(%p), userPropertyMap_p=%p",
                     (void *)msg_p, (void *)msg_p->userPropertyMap_p);
  if (map_p == nullptr) return _KORCLIENT_FAIL_NULL("Null map_p pointer");
  locateReceivedMaps(msg_p);
  return createOverPart(msg_p, kUserPropPart, &msg_p->userPropertyMap_p, map_p, size, KORCLIENT_CONTAINER_MAP);
}

extern "C" korClient_returnCode_t korClient_msg_setUserPropertyMap(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                   korClient_opaqueContainer_pt map_p)
{
  _korClient_msg_pt msg_p = resolveMsg(opaqueMsg_p, "korClient_msg_setUserPropertyMap");
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "korClient_msg_setUserPropertyMap(%p, %p) userPropertyMap_p=%p",
                     (void *)msg_p, map_p, (void *)msg_p->userPropertyMap_p);
  _korClient_container_pt cont_p = _korClient_container_resolve(map_p);
  if (cont_p == nullptr) return _KORCLIENT_FAIL_NULL("Bad map pointer '%p'", map_p);
  if (cont_p->type != KORCLIENT_CONTAINER_MAP) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                           "Container '%p' is a stream, not a map,", map_p);
  }
  if (cont_p == msg_p->userPropertyMap_p) {
    /* the message's own map: only bring its length up to date */
    return finaliseContainer(&msg_p->userPropertyMap_p, false);
  }
  if (cont_p->msg_b == msg_p && cont_p->bufInfoIndex == kUserPropPart) {
    /* a map inside the user property map itself: replacing the map would free it */
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_CONFLICT, KORCLIENT_LOG_WARNING,
                           "Container '%p' lies inside the user property map", map_p);
  }
  locateReceivedMaps(msg_p);
  finaliseContainer(&msg_p->userPropertyMap_p, true);
  _korClient_container_pt fin_p = cont_p;
  if (_korClient_container_closeMapStream(&fin_p, 0, 0, 0) != KORCLIENT_OK) return KORCLIENT_FAIL;
  const uint32_t size = (uint32_t)(cont_p->curWrPtr - cont_p->startPtr);
  return _korClient_msg_setBufinfo(msg_p, kUserPropPart, cont_p->startPtr, size, (int)kNameElemSize);
}

extern "C" korClient_returnCode_t korClient_msg_getUserPropertyMap(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                   korClient_opaqueContainer_pt *map_p)
{
  if (map_p == nullptr) return _KORCLIENT_FAIL_NULL("Null map_p pointer");
  _korClient_msg_pt msg_p = resolveMsg(opaqueMsg_p, "korClient_msg_getUserPropertyMap");
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "korClient_msg_getUserPropertyMap(%p)", (void *)msg_p);
  _korClient_container_pt open_p = msg_p->userPropertyMap_p;
  if (open_p != nullptr) {
    open_p->refCount++;
    *map_p = open_p->opaqueContainer_p;
    return KORCLIENT_OK;
  }
  if (msg_p->bufInfo_a[kUserPropPart].bufSize == 0 && msg_p->hdrMap_p == nullptr) {
    /* a received user property map is located by reading the block */
    if (_korClient_msg_getOrCreateHeaderMaps(msg_p, 0) == KORCLIENT_FAIL) return KORCLIENT_FAIL;
  }
  if (msg_p->bufInfo_a[kUserPropPart].bufSize == 0) return KORCLIENT_NOT_FOUND;
  korClient_field_t field;
  korClient_returnCode_t rc =
    _korClient_msg_getField(msg_p, (korClient_bufInfo_index_t)kUserPropPart, &field, sizeof(field));
  if (rc != KORCLIENT_OK) return rc;
  if (field.type != KORCLIENT_MAP) {
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_WARNING,
                         "User Property (field.type = %d) is in invalid format - stream when "
                         "should be map",
                         (int)field.type);
    korClient_opaqueContainer_pt h_p = field.value.stream;
    korClient_container_closeMapStream(&h_p);
    return KORCLIENT_FAIL;
  }
  msg_p->userPropertyMap_p = _korClient_container_resolve(field.value.map);
  *map_p = field.value.map;
  return KORCLIENT_OK;
}
