/*
 * _korClientContainer.h: structured data (maps and streams) encoded as type-length-value
 * records, and the container records that read and write them in place, over a message's
 * parts, over application memory or over received bytes.
 *
 * Encoding of one TLV, all integers big-endian:
 *   type byte  = (type code << 2) | (w - 1), w = width of the length field, 1 to 4
 *   length     = w bytes: the size of the whole TLV (type byte, length bytes and value)
 *   value      = length - 1 - w bytes
 * Fixed-size values are always written with w = 1, maps and streams with w = 4 (so their
 * header is 5 bytes), variable-length values with the smallest w that holds the length.
 * A map holds pairs of a key (a string TLV with the field's name) and a value TLV; a stream
 * holds value TLVs only.
 *
 * Containers take no locks: one thread at a time uses a container, its open sub-containers
 * and the message part under them. Records come from the message pool's lock-free free list.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_CONTAINER_H
#define _KORCLIENT_CONTAINER_H

#include <stddef.h>
#include <stdint.h>

#include "_korClientCommonTypes.h"
#include "_korClientList.h"
#include "korclient/korClientMsg.h"

struct _korClient_msg;

/* What a container holds. */
typedef enum _korClient_containerType {
  KORCLIENT_CONTAINER_MAP = 1,
  KORCLIENT_CONTAINER_STREAM = 2
} _korClient_containerType,
  korClient_containerType_t;

/*
 * Type bytes of the TLV encoding, the one definition every writer and reader of structured
 * data uses (containers, the binary meta block, the message's string attachment). A type byte
 * is the type code shifted left by 2 with the width of the length field, less one, in its low
 * two bits: these are the bytes with a one-byte length; variable-length values add the width
 * (_KORCLIENT_TLV_STRING + 1 is a string with a two-byte length). Maps and streams always
 * have a four-byte length.
 */
#define _KORCLIENT_TLV_NULL 0x00u
#define _KORCLIENT_TLV_BOOL 0x04u
#define _KORCLIENT_TLV_INT 0x08u
#define _KORCLIENT_TLV_UINT 0x0Cu
#define _KORCLIENT_TLV_FLOAT 0x10u
#define _KORCLIENT_TLV_WCHAR 0x14u
#define _KORCLIENT_TLV_BYTEARRAY 0x18u
#define _KORCLIENT_TLV_STRING 0x1Cu
#define _KORCLIENT_TLV_DESTINATION 0x20u
#define _KORCLIENT_TLV_KWP 0x24u
#define _KORCLIENT_TLV_MAP 0x2Bu    /* always a 4-byte length */
#define _KORCLIENT_TLV_STREAM 0x2Fu /* always a 4-byte length */
/* The low bits of a type byte: the width of its length field, less one. */
#define _KORCLIENT_TLV_WIDTH_MASK 0x03u

/* Size of a map or stream header: type byte and four length bytes. */
#define _KORCLIENT_CONTAINER_HDR_SIZE 5u

/* Fields of a map that finding by name lists in its index. */
#define _KORCLIENT_CONTAINER_INDEX_SIZE 24

/* Longest destination name a destination field takes, its NUL included. */
#define _KORCLIENT_CONTAINER_MAX_DEST_SIZE 250u

/*
 * One open map or stream.
 *
 * Invariants: firstFieldPtr == startPtr + 5; startPtr + 5 <= curWrPtr <= maxWrPtr while the
 * container is written. All open containers over one encoding form a tree (parent_p, children,
 * sibling; new children at the head), and every container of a tree has the tree's msg_b, so a
 * tree without a message never re-allocates. A sub-container's four length bytes always equal
 * maxWrPtr - startPtr; a top-level container's are written when it is finalised. While a
 * sub-container is open for writing it owns all the room left in its parent.
 */
typedef struct _korClient_container {
  _korClient_lifoEntry_t entry;                   /* pool free-list link */
  _korClient_containerType type;                  /* map or stream */
  korClient_bufInfo_index_t bufInfoIndex;         /* message part that holds the tree (0, 7 or 10), else 0 */
  korClient_opaqueContainer_pt opaqueContainer_p; /* this record's handle */
  korClient_uint8_t *startPtr;                    /* the container's own type byte */
  korClient_uint8_t *firstFieldPtr;               /* startPtr + 5 */
  korClient_uint8_t *curRdPtr; /* start of the current field (its key in a map); NULL before the first read */
  korClient_uint32_t
    offset; /* top level: bytes of the part before startPtr; sub-container: startPtr - parent's startPtr */
  korClient_int32_t refCount;            /* open references */
  korClient_uint32_t curFieldLength;     /* length of the current field, key included */
  korClient_uint32_t curKeyLength;       /* length of the current field's key (0 in a stream) */
  korClient_uint8_t *curWrPtr;           /* end of the encoded data: where the next field goes */
  korClient_uint8_t *maxWrPtr;           /* end of the room available for writing */
  struct _korClient_msg *msg_b;          /* message whose part holds the data; NULL for caller memory */
  struct _korClient_container *parent_p; /* enclosing open container; NULL at top level */
  _korClient_list_t children;            /* open sub-containers, newest first */
  _korClient_listLink_t sibling;         /* on its parent's children */
  bool onFreeList;                       /* the record lies on the pool's free list */
  bool copyOnModify;                     /* the data is shared: copy it before changing it in place */
  /* Scratch of the walks over a tree of open containers, which keep their state in the records
   * instead of on the call stack (a peer decides how deep a received tree nests): */
  bool childFailed;                /* while it is closed: one of its sub-containers failed */
  korClient_uint8_t growMoves;     /* while a growth climbs through it: what the growth moves */
  korClient_uint8_t *rebaseFrom_p; /* while its tree is re-based: its start before the move */
  /* What finding by name has learnt about a map, cut back whenever the data it covers changes:
   * checkedLength bytes from firstFieldPtr were read and found well formed (a find steps over
   * them by their lengths alone), and the first indexCount of those fields are listed in
   * index (offset from firstFieldPtr and a tag of the key), ending at indexEnd; indexMask has
   * the bit of the tag of every field checked (and perhaps more), so that a name whose bit is
   * clear is in none of them: most names need no look at the index, and a field that follows
   * the checked ones is the first of its name when its bit is clear. */
  korClient_uint32_t checkedLength;
  korClient_uint32_t indexCount;
  korClient_uint32_t indexEnd;
  korClient_uint64_t indexMask[2];
  struct {
    korClient_uint32_t offset;
    korClient_uint32_t tag;
  } index[_KORCLIENT_CONTAINER_INDEX_SIZE];
} _korClient_container_t, *_korClient_container_pt;

extern "C" {

/* ==== TLV encoding ==== */

/* Decodes the TLV at pos, reading nothing beyond room bytes. Returns its total length (the
 * distance to the next TLV) and fills field and *valueLen_p (the value's length as the field
 * reports it), or returns -1: silently when room <= 1, else with the failure stored.
 * Maps and streams get no value here (their container fills it). */
korClient_int32_t _korClient_getTLV(korClient_uint8_t *pos_p, korClient_uint32_t room, korClient_field_t *field_p,
                                    korClient_uint32_t *valueLen_p);

/* Reads a key (a string TLV) at pos: *name_p points at its text inside the encoding, or is
 * NULL for a key without text; *keyLen_p receives the key's total length. */
korClient_returnCode_t _korClient_getTLVstring(korClient_uint8_t *pos_p, korClient_uint32_t room, const char **name_p,
                                               korClient_uint32_t *keyLen_p, korClient_bool_t logOnError);

/* Total length of a TLV that carries valueLen bytes of value, length width by the width rule.
 * valueLen must be at most _KORCLIENT_TLV_MAX_VALUE_LEN. */
korClient_uint32_t _korClient_lenToTLVlength(korClient_uint32_t valueLen);

/* Writes a string TLV of tlvLen bytes: type byte, length, text and NUL (textLen counts the NUL). */
void _korClient_addStringTLV(korClient_uint8_t *wr_p, const char *text_p, korClient_uint32_t textLen,
                             korClient_uint32_t tlvLen);

/* ==== container records ==== */

korClient_returnCode_t _korClient_container_alloc(_korClient_container_pt *cont_pp);
korClient_returnCode_t _korClient_container_free(_korClient_container_pt *cont_pp);

/* Creates an empty map or stream in a message part (0, 7 or 10); the caller keeps the record
 * as the message's open container of that part. */
korClient_returnCode_t _korClient_msg_createContainer(struct _korClient_msg *msg_p,
                                                      korClient_bufInfo_index_t bufInfoIndex,
                                                      _korClient_container_pt *cont_pp, korClient_uint32_t size,
                                                      korClient_containerType_t kind);

/* Opens the map or stream a message part (0, 7 or 10) holds; field_p receives KORCLIENT_MAP or
 * KORCLIENT_STREAM and the handle. KORCLIENT_NOT_FOUND when the part holds none. */
korClient_returnCode_t _korClient_msg_getField(struct _korClient_msg *msg_p, korClient_bufInfo_index_t bufInfoIndex,
                                               korClient_field_t *field_p, size_t fieldSize);

/* Finalises a container and, with close, drops a reference (force: all of them) and releases
 * it at the last one, closing its open sub-containers first. makeReadOnly makes the next change
 * copy the data. Also the message's hook when it frees, resets, encodes or duplicates. */
korClient_returnCode_t _korClient_container_closeMapStream(_korClient_container_pt *cont_pp, korClient_bool_t close,
                                                           korClient_bool_t force, korClient_bool_t makeReadOnly);

/* Finds a map's field by name; the read position then stands on it. */
korClient_returnCode_t _korClient_container_getFieldAndTypeByName(_korClient_container_pt cont_p, const char *name_p,
                                                                  korClient_field_t *field_p);

/* Read the next field of a map (with its name) or of a stream; KORCLIENT_EOS at the end. */
korClient_returnCode_t _korClient_map_getFieldTypeAndName(_korClient_container_pt cont_p, korClient_field_t *field_p,
                                                          const char **name_p);
korClient_returnCode_t _korClient_stream_getFieldType(_korClient_container_pt cont_p, korClient_field_t *field_p);

/* Opens (or re-opens, one more reference) the sub-container over the map or stream value just
 * read; field_p->value.map / .stream receives its handle. */
korClient_returnCode_t _korClient_container_checkAndCreateSubContainer(_korClient_container_pt cont_p,
                                                                       korClient_field_t *field_p);

/* The first step of every add: resolves the handle, applies the name rule (a non-empty name in
 * a map, none in a stream) and gives the key's TLV length (0 in a stream). */
korClient_returnCode_t _korClient_container_paramCheck(korClient_opaqueContainer_pt opaqueCont_p, const char *name_p,
                                                       _korClient_container_pt *cont_pp, korClient_uint32_t *keyLen_p);

/* Makes requiredSpace bytes of room at addr_p (or gives -requiredSpace bytes back just before
 * it), moving the data and every open container of the tree. adjWrPtr is 1 when the caller, or
 * the field, ends exactly at addr_p and grows with it. A failure changes nothing. */
korClient_returnCode_t _korClient_container_growData(_korClient_container_pt cont_p, korClient_uint8_t *addr_p,
                                                     korClient_int32_t requiredSpace, int adjWrPtr);

/* Moves an open sub-container and its own sub-containers after its parent's data changed at
 * addr_p by adjustment; newParentStart_p is the parent's startPtr after the change. */
void _korClient_modContainerPtrs(_korClient_container_pt cont_p, korClient_uint8_t *newParentStart_p,
                                 korClient_uint8_t *addr_p, korClient_int32_t adjustment);

korClient_returnCode_t _korClient_container_openSubContainer(korClient_opaqueContainer_pt opaqueCont_p,
                                                             korClient_opaqueContainer_pt *sub_p, const char *name_p,
                                                             korClient_containerType_t kind);

korClient_returnCode_t _korClient_container_getFieldFromPtr(korClient_opaqueContainer_pt *cont_p, void *buf_p,
                                                            korClient_uint32_t size, korClient_containerType_t kind);

/* ==== walking a container and everything nested in it ==== */

/*
 * A walk visits the fields of a container and, depth first, those of every map and stream
 * nested in it, as the readers would read them: the same checks, and a malformed field ends
 * the container it lies in (the walk goes on after that container). Open sub-containers are
 * honoured (their data ends at their write position). Nothing is opened and the containers'
 * read positions are left as they are.
 *
 * The way back out of each nested level is kept in the walk's own stack of frames, eight bytes
 * a level (on the heap beyond the first few), never on the call stack: how deeply a peer nests
 * its data decides only how much memory the walk takes, which stays below the data's size.
 */
#define _KORCLIENT_CONTAINER_WALK_INLINE_FRAMES 16

typedef struct _korClient_containerWalk {
  korClient_uint8_t *base_p;           /* the walked container's type byte: frames count from here */
  korClient_uint8_t *pos_p;            /* the next field of the level being read */
  korClient_uint8_t *end_p;            /* the end of that level's data */
  struct _korClient_container *open_p; /* the open record of the deepest level that has one */
  korClient_uint32_t openDepth;        /* that level */
  korClient_uint32_t depth;            /* the level being read: 0 is the walked container */
  bool inMap;                          /* that level is a map */
  korClient_uint32_t fieldDepth;       /* level of the field the walk returned last */
  bool fieldInMap;                     /* that field is a map's (it has a name) */
  korClient_uint32_t capacity;         /* frames the stack holds */
  korClient_uint64_t *frames_p;        /* one frame for each level above the one being read */
  korClient_uint64_t inlineFrames[_KORCLIENT_CONTAINER_WALK_INLINE_FRAMES];
} _korClient_containerWalk_t;

void _korClient_container_walkBegin(_korClient_containerWalk_t *walk_p, _korClient_container_pt cont_p);

/* The next field: KORCLIENT_OK with the field (a map's or stream's value gets no handle; the
 * walk goes into it next), its name in a map (NULL for a key without one), and fieldDepth and
 * fieldInMap set; KORCLIENT_EOS after the last; KORCLIENT_FAIL when the stack cannot grow. */
korClient_returnCode_t _korClient_container_walkNext(_korClient_containerWalk_t *walk_p, korClient_field_t *field_p,
                                                     const char **name_p);

/* Releases what the walk holds. */
void _korClient_container_walkEnd(_korClient_containerWalk_t *walk_p);

} /* extern "C" */

/* Largest encoding the containers read or write: every TLV length, container size and
 * message part grown by a container stays at or below it, so lengths and distances fit in a
 * signed 32-bit value on every platform and no size computation can wrap. */
#define _KORCLIENT_CONTAINER_MAX_SIZE 0x7FFFFFFFu

/* Largest value a TLV can carry. */
#define _KORCLIENT_TLV_MAX_VALUE_LEN (_KORCLIENT_CONTAINER_MAX_SIZE - 5u)

/* Resolves a container handle; NULL when it is stale or names another kind of object. */
static inline _korClient_container_pt _korClient_container_resolve(korClient_opaqueContainer_pt opaque_p)
{
  return (_korClient_container_pt)_korClient_safePtr_resolve(opaque_p, _CONTAINER_PTR_TYPE);
}

#endif /* _KORCLIENT_CONTAINER_H */
