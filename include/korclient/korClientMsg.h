/*
 * korClientMsg.h: messages, data blocks, header fields, structured data containers,
 * trace context and message dump.
 *
 * Plain C (C99 and later) and usable from C++.
 */
#ifndef KORCLIENT_MSG_H
#define KORCLIENT_MSG_H

#include "korClient.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ==== message types ==== */

/* ==== messages and data blocks ==== */

/* ==== header fields and flags ==== */

/* ==== structured data containers ==== */

/*
 * Maps (fields found by name) and streams (fields read in order) of typed fields, read and
 * written in place. A container is known by its handle; every handle a call returns is closed
 * with korClient_container_closeMapStream(). Reads never copy: strings, byte arrays and the
 * like come back as pointers into the encoding, valid while it is neither changed nor
 * released. One thread at a time may use a container and its sub-containers.
 *
 * A map or stream built over application memory (korClient_container_createMap/Stream) never
 * grows beyond that memory, and its length is written only when it is finalised: call
 * korClient_container_getContainerPtr() (or add it to another container) before closing it,
 * or the memory keeps a length of 0 and cannot be opened again.
 */

/* An empty map or stream at the start of mem_p, filled up to size bytes (at least 5). */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_createMap(korClient_opaqueContainer_pt *map_p,
                                                                          char *mem_p, size_t size);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_createStream(korClient_opaqueContainer_pt *stream_p,
                                                                             char *mem_p, size_t size);
/* Opens an encoded map or stream of exactly size bytes for reading; KORCLIENT_NOT_FOUND when the
 * buffer holds none of that kind and size. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_openMapFromPtr(korClient_opaqueContainer_pt *map_p,
                                                                               void *buf_p, korClient_uint32_t size);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_openStreamFromPtr(korClient_opaqueContainer_pt *stream_p,
                                                                                  void *buf_p, korClient_uint32_t size);
/* Clears *cont_p and drops one reference; the last one finalises and releases the container
 * and closes its open sub-containers. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_closeMapStream(korClient_opaqueContainer_pt *cont_p);

/* Iteration. getNextField needs name_p in a map (NULL allowed in a stream); both it and
 * getField return a nested map or stream as a new handle in field_p->value.map / .stream. */
KORCLIENT_DLL_EXPORT korClient_bool_t korClient_container_hasNextField(korClient_opaqueContainer_pt cont_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getNextField(korClient_opaqueContainer_pt cont_p,
                                                                             korClient_field_t *field_p,
                                                                             size_t fieldSize, const char **name_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getField(korClient_opaqueContainer_pt cont_p,
                                                                         korClient_field_t *field_p, size_t fieldSize,
                                                                         const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_rewind(korClient_opaqueContainer_pt cont_p);
/* Size of the encoding so far, header included. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getSize(korClient_opaqueContainer_pt cont_p,
                                                                        size_t *size_p);
/* Finalises the container and returns its first byte and its size. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getContainerPtr(korClient_opaqueContainer_pt cont_p,
                                                                                korClient_opaquePointer_pt bufPtr_p,
                                                                                korClient_uint32_t *size_p);
/* Size of the message's open binary-attachment container; KORCLIENT_NOT_FOUND when none is open. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getBinaryAttachmentContainerSize(korClient_opaqueMsg_pt msg_p,
                                                                                           size_t *size_p);

/* Nested writing: a new map or stream field, open for writing until closed; it owns all the
 * room left in its parent until then. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_openSubMap(korClient_opaqueContainer_pt cont_p,
                                                                           korClient_opaqueContainer_pt *newMap_p,
                                                                           const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_openSubStream(korClient_opaqueContainer_pt cont_p,
                                                                              korClient_opaqueContainer_pt *newStream_p,
                                                                              const char *name);
/* Removes every field of that name from a map (OK also when there is none). */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_deleteField(korClient_opaqueContainer_pt map_p,
                                                                            const char *name);

/* Typed adds: name required (non-empty) in a map, NULL in a stream. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addNull(korClient_opaqueContainer_pt cont_p,
                                                                        const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addBoolean(korClient_opaqueContainer_pt cont_p,
                                                                           korClient_bool_t value, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addUint8(korClient_opaqueContainer_pt cont_p,
                                                                         korClient_uint8_t value, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addInt8(korClient_opaqueContainer_pt cont_p,
                                                                        korClient_int8_t value, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addUint16(korClient_opaqueContainer_pt cont_p,
                                                                          korClient_uint16_t value, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addInt16(korClient_opaqueContainer_pt cont_p,
                                                                         korClient_int16_t value, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addUint32(korClient_opaqueContainer_pt cont_p,
                                                                          korClient_uint32_t value, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addInt32(korClient_opaqueContainer_pt cont_p,
                                                                         korClient_int32_t value, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addUint64(korClient_opaqueContainer_pt cont_p,
                                                                          korClient_uint64_t value, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addInt64(korClient_opaqueContainer_pt cont_p,
                                                                         korClient_int64_t value, const char *name);
/* An ASCII character (bit 7 clear), stored as a character field. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addChar(korClient_opaqueContainer_pt cont_p,
                                                                        char value, const char *name);
/* A character field carries the low 16 bits of value. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addWchar(korClient_opaqueContainer_pt cont_p,
                                                                         korClient_wchar_t value, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addFloat(korClient_opaqueContainer_pt cont_p,
                                                                         float value, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addDouble(korClient_opaqueContainer_pt cont_p,
                                                                          double value, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addString(korClient_opaqueContainer_pt cont_p,
                                                                          const char *value, const char *name);
/* A NULL array of length 0 is an empty array. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addByteArray(korClient_opaqueContainer_pt cont_p,
                                                                             const korClient_uint8_t *byteArray_p,
                                                                             korClient_uint32_t length, const char *name);
/* The bytes of one encoded KWP message (not checked). */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addKwp(korClient_opaqueContainer_pt cont_p,
                                                                       const korClient_uint8_t *kwp_p,
                                                                       korClient_uint32_t length, const char *name);
/* destSize must be sizeof(korClient_destination_t); names of at most 249 characters. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addDestination(korClient_opaqueContainer_pt cont_p,
                                                                               const korClient_destination_t *dest_p,
                                                                               size_t destSize, const char *name);
/* A complete encoded field, stored byte for byte; its own length must equal length. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addUnknownField(korClient_opaqueContainer_pt cont_p,
                                                                                const korClient_uint8_t *field_p,
                                                                                size_t length, const char *name);
/* A copy of another container's finalised encoding as a nested map or stream field. subCont_p
 * stays open (its owner closes it) and must not belong to cont_p's own tree. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addContainer(korClient_opaqueContainer_pt cont_p,
                                                                             korClient_opaqueContainer_pt subCont_p,
                                                                             const char *name);

/* Typed gets: a map's field by name (KORCLIENT_NOT_FOUND when absent) or a stream's next field
 * (name NULL; KORCLIENT_EOS at the end; the field is consumed even when its conversion fails).
 * A field that cannot be converted fails with KORCLIENT_SUBCODE_INVALID_DATA_CONVERSION and
 * leaves the result unchanged. Integers convert when the value fits the result; strings are
 * read as C integers (0x hexadecimal, leading 0 octal), whole and without overflow. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getNull(korClient_opaqueContainer_pt cont_p,
                                                                        const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getBoolean(korClient_opaqueContainer_pt cont_p,
                                                                           korClient_bool_t *value_p, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getUint8(korClient_opaqueContainer_pt cont_p,
                                                                         korClient_uint8_t *value_p, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getInt8(korClient_opaqueContainer_pt cont_p,
                                                                        korClient_int8_t *value_p, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getUint16(korClient_opaqueContainer_pt cont_p,
                                                                          korClient_uint16_t *value_p, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getInt16(korClient_opaqueContainer_pt cont_p,
                                                                         korClient_int16_t *value_p, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getUint32(korClient_opaqueContainer_pt cont_p,
                                                                          korClient_uint32_t *value_p, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getInt32(korClient_opaqueContainer_pt cont_p,
                                                                         korClient_int32_t *value_p, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getUint64(korClient_opaqueContainer_pt cont_p,
                                                                          korClient_uint64_t *value_p, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getInt64(korClient_opaqueContainer_pt cont_p,
                                                                         korClient_int64_t *value_p, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getChar(korClient_opaqueContainer_pt cont_p,
                                                                        char *value_p, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getWchar(korClient_opaqueContainer_pt cont_p,
                                                                         korClient_wchar_t *value_p, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getFloat(korClient_opaqueContainer_pt cont_p,
                                                                         float *value_p, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getDouble(korClient_opaqueContainer_pt cont_p,
                                                                          double *value_p, const char *name);
/* A pointer to the text inside the encoding (NULL for a null field). */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getStringPtr(korClient_opaqueContainer_pt cont_p,
                                                                             const char **value_p, const char *name);
/* Copies the text into buf_p, always NUL-terminated. A text that does not fit is cut to
 * bufLength - 1 characters and the call fails with KORCLIENT_SUBCODE_INSUFFICIENT_SPACE. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getString(korClient_opaqueContainer_pt cont_p,
                                                                          char *buf_p, size_t bufLength,
                                                                          const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getByteArrayPtr(korClient_opaqueContainer_pt cont_p,
                                                                                korClient_uint8_t **array_p,
                                                                                korClient_uint32_t *arrayLength_p,
                                                                                const char *name);
/* *arrayLength_p: the buffer's size on entry, the bytes copied on return. A longer value fills
 * the buffer and fails. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getByteArray(korClient_opaqueContainer_pt cont_p,
                                                                             korClient_uint8_t *array_p,
                                                                             korClient_uint32_t *arrayLength_p,
                                                                             const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getKwpPtr(korClient_opaqueContainer_pt cont_p,
                                                                          korClient_uint8_t **kwp_p,
                                                                          korClient_uint32_t *kwpLength_p,
                                                                          const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getKwp(korClient_opaqueContainer_pt cont_p,
                                                                       korClient_uint8_t *kwp_p,
                                                                       korClient_uint32_t *kwpLength_p, const char *name);
/* destSize must be sizeof(korClient_destination_t); the name points into the encoding. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getDestination(korClient_opaqueContainer_pt cont_p,
                                                                               korClient_destination_t *value_p,
                                                                               size_t destSize, const char *name);
/* A new handle (closed by the caller) reading the nested map or stream in place. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getSubMap(korClient_opaqueContainer_pt cont_p,
                                                                          korClient_opaqueContainer_pt *value_p,
                                                                          const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getSubStream(korClient_opaqueContainer_pt cont_p,
                                                                             korClient_opaqueContainer_pt *value_p,
                                                                             const char *name);

/* ==== binary meta block, header map and user properties ==== */

/* ==== trace context and baggage ==== */

/* ==== message dump ==== */

#ifdef __cplusplus
}
#endif

#endif /* KORCLIENT_MSG_H */
