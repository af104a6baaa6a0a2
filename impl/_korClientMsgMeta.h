/*
 * _korClientMsgMeta.h: the binary meta block of a message (writer and reader), its header map
 * with the optional header fields, the user property map, and the trace contexts.
 *
 * The binary meta block is what the wire format carries as one element: part 8, then part 10
 * (the header map) and part 7 (the user property map), all integers big-endian:
 *
 *   0    01 00            block kind, always 0
 *   2    3 bytes          14 + H + P: bytes after offset 4
 *   5    2F + 4 bytes     a stream element of 14 + H + P bytes
 *   10   18 04 tt ff      a byte array: attachment type, flags (0x80 reply)
 *   14   2B + 4 bytes     a map element of 5 + H + P bytes, whose entries are
 *   19   part 10          "h" -> the header map (1C 04 68 00, then a map element)
 *   19+H part 7           "p" -> the user property map (1C 04 70 00, then a map element)
 *
 * Parts 10 and 7 begin with four bytes reserved for their name element; the containers over
 * them start at offset 4. A received block is read lazily, the first time a header field, the
 * user property map or the creation trace context is asked for; every offset and length in it
 * is checked against the part before it is used, and the parts it locates share the received
 * bytes and are copied before any change.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_MSG_META_H
#define _KORCLIENT_MSG_META_H

#include <stddef.h>
#include <stdint.h>

#include "_korClientMsg.h"
#include "korclient/korClientMsg.h"

/* The empty meta block: no maps, raw attachment, not a reply. */
#define _KORCLIENT_BINMETA_STUB_SIZE 19u
/* Largest value of the 24-bit length of a meta block (14 + H + P). */
#define _KORCLIENT_BINMETA_MAX_LEN 0xFFFFFFu
/* Room of a header map created empty. */
#define _KORCLIENT_HDRMAP_INITIAL_SIZE 256u

/* Keys of the header map. */
#define _KORCLIENT_HDRMAP_KEY_APP_MSG_ID "mi"
#define _KORCLIENT_HDRMAP_KEY_CORRELATION_ID "ci"
#define _KORCLIENT_HDRMAP_KEY_SENDER_ID "si"
#define _KORCLIENT_HDRMAP_KEY_APP_MSG_TYPE "mt"
#define _KORCLIENT_HDRMAP_KEY_SEQ_NUM "sn"
#define _KORCLIENT_HDRMAP_KEY_SENDER_TS "ts"
#define _KORCLIENT_HDRMAP_KEY_EXPIRATION "ex"
#define _KORCLIENT_HDRMAP_KEY_REPLY_TO "rt"
#define _KORCLIENT_HDRMAP_KEY_HTTP_CONTENT_TYPE "ct"
#define _KORCLIENT_HDRMAP_KEY_HTTP_CONTENT_ENCODING "ce"
#define _KORCLIENT_HDRMAP_KEY_CREATION_CTX "ctx"
#define _KORCLIENT_HDRMAP_KEY_BAGGAGE "bag"

/* Layout of a trace context. */
#define _KORCLIENT_TRACE_VERSION_OFFSET 0u
#define _KORCLIENT_TRACE_TRACE_ID_OFFSET 1u
#define _KORCLIENT_TRACE_SPAN_ID_OFFSET 17u
#define _KORCLIENT_TRACE_INJECTION_OFFSET 25u
#define _KORCLIENT_TRACE_STATE_LEN_OFFSET 30u
#define _KORCLIENT_TRACE_STATE_OFFSET 32u
#define _KORCLIENT_TRACE_MAX_SIZE 544u /* 32 + 512 bytes of trace state */
#define _KORCLIENT_TRACE_VERSION 0x10u
#define _KORCLIENT_TRACE_SAMPLED 0x04u

extern "C" {

/* ==== the meta block ==== */

/* Brings part 8 up to date with the message before it is encoded: finalises the open
 * containers (the header map is closed), then writes the block. KORCLIENT_FAIL when the maps
 * are too large for the block's 24-bit length or memory runs out; part 8 is then unchanged. */
korClient_returnCode_t _korClient_createBinaryMeta(_korClient_msg_pt msg_p);

/* Whether _korClient_createBinaryMeta has nothing to do for the message: no open container, a
 * raw attachment, not a reply, and no meta block or maps to carry. */
static inline bool _korClient_msg_binaryMetaIsBare(const _korClient_msg_t *msg_p)
{
  return msg_p->binaryAttachContainer_p == NULL && msg_p->hdrMap_p == NULL && msg_p->userPropertyMap_p == NULL &&
         msg_p->binAttachmentType == _KORCLIENT_BINATTACH_RAW &&
         (msg_p->msgInfo.flags & _KORCLIENT_MSG_FLAG_REPLY) == 0 &&
         msg_p->bufInfo_a[_KORCLIENT_BUFINFO_BINARY_META_PART].bufSize == 0 &&
         msg_p->bufInfo_a[_KORCLIENT_BUFINFO_HDR_MAP_PART].bufSize == 0 &&
         msg_p->bufInfo_a[KORCLIENT_BUFINFO_USER_PROPERTY_PART].bufSize == 0;
}

/* Makes hdrMap_p an open map container: reads part 10, or locates the header map (and the
 * user property map) in a received part 8, or, with create, makes an empty one.
 * KORCLIENT_NOT_FOUND when there is none and create is 0; KORCLIENT_FAIL on a malformed block. */
korClient_returnCode_t _korClient_msg_getOrCreateHeaderMaps(_korClient_msg_pt msg_p, int create);

/* Appends the "sn" entry for a send; *seqNumPtr receives the address of its eight value bytes
 * (big-endian), valid until the header map next changes. */
korClient_returnCode_t _korClient_msg_beginSetSequenceNumber(_korClient_msg_pt msg_p, korClient_uint64_t **seqNumPtr,
                                                             korClient_uint64_t seqNum);

/* Writes expirationTime as "ex" (the send entries, for a message without time to live). */
korClient_returnCode_t _korClient_msg_setMessageExpiration(_korClient_msg_pt msg_p);

/* A string entry of the header map: *string_p points at its text inside the map (NULL for a
 * string element without text), *fieldLen_p (when not NULL) its length with the NUL (0 then).
 * KORCLIENT_NOT_FOUND without header map or entry. */
korClient_returnCode_t __korClient_msgHeaderMap_getString(_korClient_msg_pt msg_p, const char **string_p,
                                                          size_t *fieldLen_p, const char *mapKey);

/* Replaces a string entry (NULL only removes it); addFlag is the key's mark in internalFlags. */
korClient_returnCode_t __korClient_msgHeaderMap_setString(_korClient_msg_pt msg_p, const char *string,
                                                          const char *mapKey, korClient_uint32_t addFlag);

/* Makes room for an entry of need bytes in the header map before its old entry is removed, so
 * that the add that follows cannot fail for lack of memory and a failed set keeps the old
 * value. Shared bytes are copied by the same growth. */
korClient_returnCode_t _korClient_msgHeaderMap_reserveRoom(struct _korClient_container *cont_p, uint64_t need);

/* Removes an entry of the header map and the key's marks (mark) from internalFlags; OK when the
 * message has no header map. */
korClient_returnCode_t _korClient_msgHeaderMap_deleteString(korClient_opaqueMsg_pt opaqueMsg_p, const char *mapKey,
                                                            korClient_uint32_t mark);

/* A byte-array entry of the header map: its bytes inside the map and their count. */
korClient_returnCode_t _korClient_msgHeaderMap_getByteArray(korClient_opaqueMsg_pt opaqueMsg_p,
                                                            korClient_uint8_t **array_p, size_t *arrayLength_p,
                                                            const char *mapKey);

/* ==== trace contexts ==== */

/* Locates the chosen context and the field at fieldOffset in it: *sourceBuffer_p the field's
 * address, *sourceLen_p the bytes from there to the context's end. KORCLIENT_NOT_FOUND when
 * the message has no context or it ends before fieldOffset. */
korClient_returnCode_t _korClient_msg_tracing_getFieldPtr(korClient_opaqueMsg_pt opaqueMsg_p,
                                                          korClient_msg_tracing_context_type_t contextType,
                                                          const korClient_uint8_t **sourceBuffer_p, size_t *sourceLen_p,
                                                          size_t fieldOffset);

/* Copies min(size, fieldSize) bytes of a field; bytes the context lacks read as zeros. */
korClient_returnCode_t _korClient_msg_tracing_getField(korClient_opaqueMsg_pt opaqueMsg_p,
                                                       korClient_msg_tracing_context_type_t contextType,
                                                       korClient_uint8_t *array_p, size_t size, size_t fieldOffset,
                                                       size_t fieldSize);

/* Writes a field of the transport context (part 12): size value bytes at fieldOffset, zeros up
 * to fieldOffset + fieldSize. The whole context is stored afresh, never changed in place. */
korClient_returnCode_t _korClient_msg_tracing_setKWPField(_korClient_msg_pt msg_p, const korClient_uint8_t *array_p,
                                                          size_t size, size_t fieldOffset, size_t fieldSize);

/* The same for the creation context, the header map's "ctx" entry. */
korClient_returnCode_t _korClient_msg_tracing_setHeaderField(korClient_opaqueMsg_pt opaqueMsg_p,
                                                             _korClient_msg_pt msg_p, const korClient_uint8_t *array_p,
                                                             size_t size, size_t fieldOffset, size_t fieldSize);

} /* extern "C" */

#endif /* _KORCLIENT_MSG_META_H */
