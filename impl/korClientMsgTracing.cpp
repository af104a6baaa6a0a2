/*
 * korClientMsgTracing.cpp: the two trace contexts of a message and its trace baggage.
 *
 * The transport context is message part 12; the creation context is the byte-array entry
 * "ctx" of the header map; the baggage is its string entry "bag". Both contexts have the
 * layout given in korClientMsgTracingSupport.h and are read and written field by field:
 * a read tolerates a short context (missing bytes read as zeros), a write builds the whole
 * context afresh in a working block on the stack and stores it as a new copy, so a context
 * shared with a duplicate or lying in received bytes is never changed in place.
 */
#include <string.h>

#include "_korClientContainer.h"
#include "_korClientMsg.h"
#include "_korClientMsgMeta.h"
#include "_korClientOS.h"

namespace {

// Index of the transport context in the message's bufInfo_a array. The read, write and delete
// paths for TRANSPORT_CONTEXT all go through this one slot, while the creation context has its
// place in the header map.
constexpr uint32_t kTracePart = _KORCLIENT_BUFINFO_TRANSPORT_TRACE_PART;
// The trace state starts where the fixed fields end, so this one offset is both the least length
// of a written context and the dividing line writeWorkingField uses to tell a fixed field from the
// trace state.
constexpr size_t kMinContext = _KORCLIENT_TRACE_STATE_OFFSET; /* every written context has its 32 fixed bytes */
// Size of the stack blocks in both writers and the upper bound in fieldFits: 32 fixed bytes plus
// 512 bytes of trace state make 544.
constexpr size_t kMaxContext = _KORCLIENT_TRACE_MAX_SIZE;
constexpr size_t kMaxTraceState = KORCLIENT_TRACING_MAX_TRACE_STATE_SIZE;

// Every value other than TRANSPORT_CONTEXT is handled as the creation context, since the callers
// have just two branches and do no further check of the enum.
inline bool isTransport(korClient_msg_tracing_context_type_t ctx)
{
  return ctx == TRANSPORT_CONTEXT;
}

inline const char *contextName(korClient_msg_tracing_context_type_t ctx)
{
  return isTransport(ctx) ? "TRANSPORT_CONTEXT" : "CREATION_CONTEXT";
}

// Shared by the getters for a null output pointer. They call it before the message is resolved, so
// a null destination is reported even when the message handle is bad too.
korClient_returnCode_t failDestNull()
{
  return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                              "Destination pointer  NULL in trace field extraction.");
}

/* A context with nothing set: version 0x10, zeros, injection standard W3C. */
void newContext(uint8_t *work_p)
{
  // Only the 32 fixed bytes are set. The rest of the 544-byte stack block stays uninitialised, so
  // a caller may store no more than the length that startWorkingBlock and writeWorkingField
  // return.
  memset(work_p, 0, kMinContext);
  work_p[_KORCLIENT_TRACE_VERSION_OFFSET] = _KORCLIENT_TRACE_VERSION;
  work_p[_KORCLIENT_TRACE_INJECTION_OFFSET] = (uint8_t)KORCLIENT_INJECTION_STANDARD_W3C;
}

/*
 * Starts a working block from an existing context of len bytes (NULL for none): at most its
 * first 544 bytes are kept, a shorter one is widened with zeros to 32 bytes. Returns the
 * working length.
 */
size_t startWorkingBlock(uint8_t *work_p, const uint8_t *old_p, size_t len)
{
  // A missing context and an empty one are treated alike: the first field written to a message
  // creates a complete context with version and injection standard filled in.
  if (old_p == nullptr || len == 0) {
    newContext(work_p);
    return kMinContext;
  }
  // The cut must come before the copy, because a received context can be longer than the working
  // block. Bytes past 544 are dropped from the context that is stored afterwards.
  if (len > kMaxContext) len = kMaxContext;
  memcpy(work_p, old_p, len);
  // A received context of 20 bytes gets 12 zero bytes and counts as 32 from here on. Its version
  // and injection bytes are not given defaults; what the sender left out stays zero.
  if (len < kMinContext) {
    memset(work_p + len, 0, kMinContext - len);
    len = kMinContext;
  }
  return len;
}

/*
 * Writes size value bytes at fieldOffset and zeros up to fieldOffset + fieldSize; returns the
 * context's new length: unchanged for a field of the fixed part, the field's end for the trace
 * state (which cuts or widens the context).
 */
size_t writeWorkingField(uint8_t *work_p, size_t len, const uint8_t *value_p, size_t size, size_t fieldOffset,
                         size_t fieldSize)
{
  // The size test also covers a null value_p, which setField lets through when size is 0. The
  // field is then just filled with zeros by the next step.
  if (size > 0) memcpy(work_p + fieldOffset, value_p, size);
  if (fieldSize > size) memset(work_p + fieldOffset + size, 0, fieldSize - size);
  // A 10-byte trace state at offset 32 gives a context of 42 bytes whatever its length was before,
  // and an empty one gives 32. A write to a fixed field returns len as it came, so a trace state
  // already present is kept.
  return fieldOffset < kMinContext ? len : fieldOffset + fieldSize;
}

/* A field must lie in the working block, and the value fit in its field. */
bool fieldFits(size_t size, size_t fieldOffset, size_t fieldSize)
{
  // The offset is compared first so that the subtraction cannot wrap below zero, and subtracting
  // instead of adding offset and size avoids an overflow of the sum. At offset 32 a field of 512
  // bytes just fits, one of 513 does not.
  return size <= fieldSize && fieldOffset <= kMaxContext && fieldSize <= kMaxContext - fieldOffset;
}

// Reached when fieldFits refuses a write. Both writers test this before they touch the working
// block or the message, so the stored context is unchanged.
korClient_returnCode_t failFieldRange(size_t fieldOffset, size_t fieldSize)
{
  return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                              "Trace field at %zu of %zu bytes outside the trace context", fieldOffset, fieldSize);
}

} /* namespace */

/* ===================================================================================== */
/* ==== field access                                                                  ==== */
/* ===================================================================================== */

extern "C" korClient_returnCode_t _korClient_msg_tracing_getFieldPtr(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                     korClient_msg_tracing_context_type_t contextType,
                                                                     const korClient_uint8_t **sourceBuffer_p,
                                                                     size_t *sourceLen_p, size_t fieldOffset)
{
  // Gives a pointer into the stored context, not a copy, together with the number of bytes from
  // the field to the context's end. That count is not the field's own size: callers must cap it
  // themselves, as getField does with n and getTraceStatePtr with the stored length. The two
  // outputs are written only on KORCLIENT_OK.
  _korClient_msg_pt msg_p = _korClient_msg_resolveChecked(opaqueMsg_p, "trace field extraction.");
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  const korClient_uint8_t *buf_p = nullptr;
  size_t len = 0;
  if (isTransport(contextType)) {
    buf_p = static_cast<const korClient_uint8_t *>(msg_p->bufInfo_a[kTracePart].buf_p);
    len = msg_p->bufInfo_a[kTracePart].bufSize;
  } else {
    korClient_uint8_t *array_p = nullptr;
    size_t arrayLen = 0;
    // Any result other than KORCLIENT_OK leaves buf_p null, so a failed lookup in the header map
    // ends as KORCLIENT_NOT_FOUND below, the same as a message without a creation context.
    if (_korClient_msgHeaderMap_getByteArray(opaqueMsg_p, &array_p, &arrayLen, _KORCLIENT_HDRMAP_KEY_CREATION_CTX) ==
        KORCLIENT_OK) {
      buf_p = array_p;
      len = arrayLen;
    }
  }
  if (buf_p == nullptr || len == 0) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "No tracing data in message.");
    return KORCLIENT_NOT_FOUND;
  }
  // A context that ends exactly at fieldOffset passes this test and yields zero remaining bytes.
  // That lets a 32-byte context report an empty trace state instead of a missing one. The test
  // also keeps the subtraction below from wrapping.
  if (len < fieldOffset) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Not enough tracing data in message. Only %zu  bytes, need %zu", len,
                       fieldOffset);
    return KORCLIENT_NOT_FOUND;
  }
  buf_p += fieldOffset;
  len -= fieldOffset;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_tracing_getField(%p, %s, '%zu'), returning '%p', '%zu')",
                     (void *)msg_p, contextName(contextType), fieldOffset, (const void *)buf_p, len);
  *sourceBuffer_p = buf_p;
  *sourceLen_p = len;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_msg_tracing_getField(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                  korClient_msg_tracing_context_type_t contextType,
                                                                  korClient_uint8_t *array_p, size_t size,
                                                                  size_t fieldOffset, size_t fieldSize)
{
  const korClient_uint8_t *src_p = nullptr;
  size_t left = 0;
  korClient_returnCode_t rc = _korClient_msg_tracing_getFieldPtr(opaqueMsg_p, contextType, &src_p, &left, fieldOffset);
  if (rc != KORCLIENT_OK) return rc;
  // The smaller of the caller's buffer and the field is the number of bytes written to array_p. A
  // larger buffer keeps its old content after the field, and a smaller one receives only the
  // field's first bytes.
  const size_t n = size < fieldSize ? size : fieldSize;
  // With 6 bytes left and 16 wanted, 6 are copied and 10 zeros follow, and the result is still
  // KORCLIENT_OK. Only a context that ends before the field starts gives KORCLIENT_NOT_FOUND.
  if (left < n) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Truncated tracing data in message. Only %zu  bytes, need %zu", left,
                       n + fieldOffset);
    memcpy(array_p, src_p, left);
    memset(array_p + left, 0, n - left);
  } else {
    memcpy(array_p, src_p, n);
  }
  return KORCLIENT_OK;
}

// Takes a message that is already resolved and does not check msg_p or array_p; setField does both
// before it calls. The whole context is rebuilt even when a single byte changes.
extern "C" korClient_returnCode_t _korClient_msg_tracing_setKWPField(_korClient_msg_pt msg_p,
                                                                     const korClient_uint8_t *array_p, size_t size,
                                                                     size_t fieldOffset, size_t fieldSize)
{
  if (!fieldFits(size, fieldOffset, fieldSize)) return failFieldRange(fieldOffset, fieldSize);
  uint8_t work[kMaxContext];
  const korClient_bufInfo_t &part = msg_p->bufInfo_a[kTracePart];
  // The old part and the new value are both in the working block before the part is replaced, so
  // the value may itself point into the old transport context.
  size_t len = startWorkingBlock(work, static_cast<const uint8_t *>(part.buf_p), part.bufSize);
  len = writeWorkingField(work, len, array_p, size, fieldOffset, fieldSize);
  return _korClient_msg_setBufinfo(msg_p, kTracePart, work, (uint32_t)len, 0);
}

// Needs both forms of the same message: opaqueMsg_p for the header map lookup and msg_p for the
// map and the flags. setField supplies the pair.
extern "C" korClient_returnCode_t _korClient_msg_tracing_setHeaderField(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                        _korClient_msg_pt msg_p,
                                                                        const korClient_uint8_t *array_p, size_t size,
                                                                        size_t fieldOffset, size_t fieldSize)
{
  if (!fieldFits(size, fieldOffset, fieldSize)) return failFieldRange(fieldOffset, fieldSize);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_msg_getOrCreateHeaderMaps(%p,create=%d), hdrMap_p=%p",
                     (void *)msg_p, 1, (void *)msg_p->hdrMap_p);
  // The second argument 1 asks for a header map to be created when the message has none, as a new
  // entry needs somewhere to go. hdrMap_p is therefore read again after this call and not kept
  // from before it.
  korClient_returnCode_t rc = _korClient_msg_getOrCreateHeaderMaps(msg_p, 1);
  if (rc != KORCLIENT_OK) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "_korClient_msg_getOrCreateHeaderMaps failed: %d", (int)rc);
    return rc;
  }
  korClient_uint8_t *old_p = nullptr;
  size_t oldLen = 0;
  rc = _korClient_msgHeaderMap_getByteArray(opaqueMsg_p, &old_p, &oldLen, _KORCLIENT_HDRMAP_KEY_CREATION_CTX);
  const bool hadContext = rc == KORCLIENT_OK;
  // KORCLIENT_NOT_FOUND is the normal case of a first write and leads to a fresh context. Other
  // failures stop here, since going on would replace a context that could not be read with one
  // holding just the new field.
  if (rc != KORCLIENT_OK && rc != KORCLIENT_NOT_FOUND) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "_korClient_msgHeaderMap_getByteArray failed: %d", (int)rc);
    return rc;
  }
  /* the old context is copied out before its entry goes */
  uint8_t work[kMaxContext];
  size_t len = startWorkingBlock(work, hadContext ? old_p : nullptr, hadContext ? oldLen : 0);
  len = writeWorkingField(work, len, array_p, size, fieldOffset, fieldSize);

  // old_p is not used from this point on. The calls below change the container it was obtained
  // from, and the new entry is taken from the working block alone.
  _korClient_container_pt hdr_p = msg_p->hdrMap_p;
  /* room for the new entry first, so that a failure keeps the old context */
  const uint64_t need = _korClient_lenToTLVlength(sizeof(_KORCLIENT_HDRMAP_KEY_CREATION_CTX)) +
                        _korClient_lenToTLVlength((korClient_uint32_t)len);
  // The space for name and value is asked for in full, without counting on what the old entry will
  // free, because that entry is still present at this moment.
  if (_korClient_msgHeaderMap_reserveRoom(hdr_p, need) != KORCLIENT_OK) return KORCLIENT_FAIL;
  // The old entry is deleted before the new one is added so that the map does not end up with two
  // contexts under one name.
  if (hadContext) {
    rc = korClient_container_deleteField(hdr_p->opaqueContainer_p, _KORCLIENT_HDRMAP_KEY_CREATION_CTX);
    if (rc != KORCLIENT_OK) return rc;
  }
  rc = korClient_container_addByteArray(hdr_p->opaqueContainer_p, work, (korClient_uint32_t)len,
                                        _KORCLIENT_HDRMAP_KEY_CREATION_CTX);
  // The flag records that the header map carries a creation context and is set only once the entry
  // is in. korClient_msg_tracing_deleteContext clears it, so the two must be kept in step.
  if (rc == KORCLIENT_OK) msg_p->internalFlags |= _KORCLIENT_MSG_IFLAG_CREATION_CTX;
  return rc;
}

namespace {

/* The field setter common to the public setters. */
korClient_returnCode_t setField(korClient_opaqueMsg_pt opaqueMsg_p, korClient_msg_tracing_context_type_t contextType,
                                const korClient_uint8_t *value_p, size_t size, size_t fieldOffset, size_t fieldSize)
{
  // The public setters rely on this function for the message check, the null check of the value
  // and the choice of storage; they only work out bytes, offset and size.
  _korClient_msg_pt msg_p = _korClient_msg_resolveChecked(opaqueMsg_p, "_korClient_tracing_setField");
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  // A null value with size 0 is allowed and means a field of zeros, or an empty trace state.
  // korClient_msg_tracing_setTraceStatePtr depends on this when it is given a null pointer.
  if (size != 0 && value_p == nullptr) {
    return _KORCLIENT_FAIL_NULL_IN("_korClient_tracing_setField", "Null value pointer");
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_tracing_setField(%p, %s, '%zu', '%zu', '%zu')", (void *)msg_p,
                     contextName(contextType), size, fieldOffset, fieldSize);
  if (isTransport(contextType)) return _korClient_msg_tracing_setKWPField(msg_p, value_p, size, fieldOffset, fieldSize);
  return _korClient_msg_tracing_setHeaderField(opaqueMsg_p, msg_p, value_p, size, fieldOffset, fieldSize);
}

} /* namespace */

/* ===================================================================================== */
/* ==== public context getters                                                        ==== */
/* ===================================================================================== */

/* The getter and the setter of an id (the trace id, the span id): the getter copies what the
 * context holds, the setter stores at most the id's size and zeros after a shorter value. */
#define ID_ACCESSORS(Id, offset, idSize)                                                                               \
  extern "C" korClient_returnCode_t korClient_msg_tracing_get##Id##Byte(                                               \
    korClient_opaqueMsg_pt opaqueMsg_p, korClient_msg_tracing_context_type_t contextType, korClient_uint8_t *id_p,     \
    size_t size)                                                                                                       \
  {                                                                                                                    \
    if (id_p == nullptr) return failDestNull();                                                                        \
    return _korClient_msg_tracing_getField(opaqueMsg_p, contextType, id_p, size, offset, idSize);                      \
  }                                                                                                                    \
  extern "C" korClient_returnCode_t korClient_msg_tracing_set##Id##Byte(                                               \
    korClient_opaqueMsg_pt opaqueMsg_p, korClient_msg_tracing_context_type_t contextType,                              \
    const korClient_uint8_t *id_p, size_t size)                                                                        \
  {                                                                                                                    \
    return setField(opaqueMsg_p, contextType, id_p, size < idSize ? size : idSize, offset, idSize);                    \
  }
// Each line defines two public functions. An oversized value is clipped to the id's size before
// setField, so it is stored shortened and not refused by fieldFits. A null id_p with size 0 clears
// the id to zeros, while with a larger size it is an error.
ID_ACCESSORS(TraceId, _KORCLIENT_TRACE_TRACE_ID_OFFSET, KORCLIENT_TRACING_TRACE_ID_SIZE)
ID_ACCESSORS(SpanId, _KORCLIENT_TRACE_SPAN_ID_OFFSET, KORCLIENT_TRACING_SPAN_ID_SIZE)
#undef ID_ACCESSORS

extern "C" korClient_returnCode_t korClient_msg_tracing_isSampled(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                  korClient_msg_tracing_context_type_t contextType,
                                                                  korClient_bool_t *value)
{
  // A message without trace data sets *value to 0 and still returns KORCLIENT_NOT_FOUND, so a
  // caller can use the flag without looking at the code. On KORCLIENT_FAIL *value is left as it
  // was.
  if (value == nullptr) return failDestNull();
  korClient_uint8_t version = 0;
  korClient_returnCode_t rc =
    _korClient_msg_tracing_getField(opaqueMsg_p, contextType, &version, 1, _KORCLIENT_TRACE_VERSION_OFFSET, 1);
  // Only KORCLIENT_FAIL leaves early. For KORCLIENT_NOT_FOUND version still has its initial 0,
  // which the next step turns into "not sampled".
  if (rc == KORCLIENT_FAIL) return rc;
  *value = (version & _KORCLIENT_TRACE_SAMPLED) != 0 ? 1 : 0;
  return rc;
}

extern "C" korClient_returnCode_t korClient_msg_tracing_getInjectionStandardByte(
  korClient_opaqueMsg_pt opaqueMsg_p, korClient_msg_tracing_context_type_t contextType,
  korClient_msg_tracing_injection_standard_type_t *injectionStandard_p)
{
  if (injectionStandard_p == nullptr) return failDestNull();
  // The field is read into a single byte first, because getField writes one byte and the enum
  // behind the output pointer may be wider. Unlike isSampled, the output stays untouched when no
  // context is found.
  korClient_uint8_t standard = 0;
  korClient_returnCode_t rc =
    _korClient_msg_tracing_getField(opaqueMsg_p, contextType, &standard, 1, _KORCLIENT_TRACE_INJECTION_OFFSET, 1);
  if (rc == KORCLIENT_OK) *injectionStandard_p = (korClient_msg_tracing_injection_standard_type_t)standard;
  return rc;
}

extern "C" korClient_returnCode_t korClient_msg_tracing_getTraceStatePtr(
  korClient_opaqueMsg_pt opaqueMsg_p, korClient_msg_tracing_context_type_t contextType, const char **traceState_pp,
  size_t *size_p)
{
  // The returned text lies inside the stored context and is not ended by a NUL of its own, so
  // *size_p is the only mark of its end. Both outputs are reset before the first read, so every
  // failure after this check leaves a null pointer and size 0.
  if (traceState_pp == nullptr || size_p == nullptr) return failDestNull();
  *traceState_pp = nullptr;
  *size_p = 0;
  korClient_uint8_t lenBytes[2] = {0, 0};
  korClient_returnCode_t rc =
    _korClient_msg_tracing_getField(opaqueMsg_p, contextType, lenBytes, 2, _KORCLIENT_TRACE_STATE_LEN_OFFSET, 2);
  if (rc != KORCLIENT_OK) return rc;
  const korClient_uint8_t *text_p = nullptr;
  size_t left = 0;
  // A received context may reach the length bytes and still end before offset 32. The length read
  // then succeeds, but this call returns KORCLIENT_NOT_FOUND.
  rc = _korClient_msg_tracing_getFieldPtr(opaqueMsg_p, contextType, &text_p, &left, _KORCLIENT_TRACE_STATE_OFFSET);
  if (rc != KORCLIENT_OK) return rc;
  // The length is stored high byte first: 0x01 and 0x2C give 300. It is then capped by the bytes
  // really present, so with 100 bytes left after the fixed part the size returned is 100 and a
  // wrong length cannot lead past the context.
  const size_t stored = ((size_t)lenBytes[0] << 8) | lenBytes[1];
  *traceState_pp = reinterpret_cast<const char *>(text_p);
  *size_p = stored < left ? stored : left;
  return KORCLIENT_OK;
}

/* ===================================================================================== */
/* ==== public context setters                                                        ==== */
/* ===================================================================================== */

extern "C" korClient_returnCode_t korClient_msg_tracing_setSampled(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                   korClient_msg_tracing_context_type_t contextType,
                                                                   korClient_bool_t value)
{
  // The whole byte is rewritten, version and sampled flag together. A context received with
  // another version value therefore gets this client's version as soon as the flag is set or
  // cleared.
  const korClient_uint8_t version =
    value != 0 ? (korClient_uint8_t)(_KORCLIENT_TRACE_VERSION | _KORCLIENT_TRACE_SAMPLED) : _KORCLIENT_TRACE_VERSION;
  return setField(opaqueMsg_p, contextType, &version, 1, _KORCLIENT_TRACE_VERSION_OFFSET, 1);
}

extern "C" korClient_returnCode_t korClient_msg_tracing_setInjectionStandardByte(
  korClient_opaqueMsg_pt opaqueMsg_p, korClient_msg_tracing_context_type_t contextType,
  korClient_msg_tracing_injection_standard_type_t injectionStandard)
{
  // The enum is narrowed to the one byte the context has for it; the address of the enum itself
  // would give a byte that depends on the machine's byte order.
  const korClient_uint8_t standard = (korClient_uint8_t)injectionStandard;
  return setField(opaqueMsg_p, contextType, &standard, 1, _KORCLIENT_TRACE_INJECTION_OFFSET, 1);
}

extern "C" korClient_returnCode_t korClient_msg_tracing_setTraceStatePtr(
  korClient_opaqueMsg_pt opaqueMsg_p, korClient_msg_tracing_context_type_t contextType, const char *traceState_p,
  size_t size)
{
  // The limit applies only to a real pointer. With a null pointer the size is ignored and set to 0
  // below, which removes the text and leaves the fixed part in place.
  if (traceState_p != nullptr && size > kMaxTraceState) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Trace State can not be longer than 512 bytes: %zu", size);
  }
  if (traceState_p == nullptr) size = 0;
  // High byte first, to match korClient_msg_tracing_getTraceStatePtr: a state of 300 bytes is
  // stored as 0x01, 0x2C.
  const korClient_uint8_t lenBytes[2] = {(korClient_uint8_t)(size >> 8), (korClient_uint8_t)size};
  // The text goes in first because this write fixes the context's length, 332 bytes for a state of
  // 300. The length bytes lie in the fixed part, so writing them next keeps that length. Each of
  // the two steps stores a complete context.
  korClient_returnCode_t rc =
    setField(opaqueMsg_p, contextType, reinterpret_cast<const korClient_uint8_t *>(traceState_p), size,
             _KORCLIENT_TRACE_STATE_OFFSET, size);
  // The result of this second write is returned directly; the fallback below is for a failed text
  // write only.
  if (rc == KORCLIENT_OK) return setField(opaqueMsg_p, contextType, lenBytes, 2, _KORCLIENT_TRACE_STATE_LEN_OFFSET, 2);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_WARNING, "Error setting trace state field.");
  // After a failed text write the length is set to zero so that the context shows no trace state.
  // This is a best effort: its own result is dropped and the caller gets the code of the first
  // failure.
  const korClient_uint8_t zero[2] = {0, 0};
  (void)setField(opaqueMsg_p, contextType, zero, 2, _KORCLIENT_TRACE_STATE_LEN_OFFSET, 2);
  return rc;
}

extern "C" korClient_returnCode_t korClient_msg_tracing_setTraceState(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                      korClient_msg_tracing_context_type_t contextType,
                                                                      const char *traceState_p)
{
  // The text is measured up to its NUL, and one of more than 512 bytes is refused by the called
  // function, not shortened. A null pointer clears the trace state.
  return korClient_msg_tracing_setTraceStatePtr(opaqueMsg_p, contextType, traceState_p,
                                                traceState_p != nullptr ? strlen(traceState_p) : 0);
}

extern "C" korClient_returnCode_t korClient_msg_tracing_deleteContext(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                      korClient_msg_tracing_context_type_t contextType)
{
  _korClient_msg_pt msg_p = _korClient_msg_resolveChecked(opaqueMsg_p, "korClient_msg_tracing_deleteContext");
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  // The transport context has a message part to itself, so emptying the part is enough. Reads then
  // find a null buffer and return KORCLIENT_NOT_FOUND.
  if (isTransport(contextType)) return _korClient_msg_setBufinfoPtr(msg_p, kTracePart, nullptr, 0);
  /* a received header map is read first, so that its context goes too */
  korClient_returnCode_t rc = _korClient_msg_getOrCreateHeaderMaps(msg_p, 0);
  // Called with 0, the lookup does not create a map. Without a map there is no creation context
  // either, so deleting it counts as done.
  if (rc == KORCLIENT_NOT_FOUND) return KORCLIENT_OK;
  if (rc != KORCLIENT_OK) return rc;
  // Clears the flag that _korClient_msg_tracing_setHeaderField sets with the entry. The other
  // entries of the header map, the baggage among them, are not touched.
  msg_p->internalFlags &= ~_KORCLIENT_MSG_IFLAG_CREATION_CTX;
  return korClient_container_deleteField(msg_p->hdrMap_p->opaqueContainer_p, _KORCLIENT_HDRMAP_KEY_CREATION_CTX);
}

/* ===================================================================================== */
/* ==== baggage                                                                       ==== */
/* ===================================================================================== */

extern "C" korClient_returnCode_t korClient_msg_tracing_getBaggagePtr(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                      const char **baggage_pp, size_t *size_p)
{
  _korClient_msg_pt msg_p = _korClient_msg_resolveChecked(opaqueMsg_p, "_korClient_msgHeaderMap_getString");
  // This getter reports a bad message or a null baggage_pp as KORCLIENT_NOT_FOUND too, not as
  // KORCLIENT_FAIL. Callers cannot tell misuse from missing baggage by the return code.
  if (msg_p == nullptr) return KORCLIENT_NOT_FOUND;
  if (baggage_pp == nullptr) {
    _KORCLIENT_FAIL_NULL_IN("_korClient_msgHeaderMap_getString", "Null string pointer");
    return KORCLIENT_NOT_FOUND;
  }
  const char *text_p = nullptr;
  size_t len = 0;
  if (__korClient_msgHeaderMap_getString(msg_p, &text_p, &len, _KORCLIENT_HDRMAP_KEY_BAGGAGE) == KORCLIENT_OK &&
      text_p != nullptr) {
    *baggage_pp = text_p;
    // The length is optional for the caller. When nothing is found neither output is written, so
    // they must not be read without checking the result.
    if (size_p != nullptr) *size_p = len;
    return KORCLIENT_OK;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "No baggage in message.");
  return KORCLIENT_NOT_FOUND;
}

extern "C" korClient_returnCode_t korClient_msg_tracing_getBaggage(korClient_opaqueMsg_pt opaqueMsg_p, char *baggage_p,
                                                                   size_t size)
{
  if (baggage_p == nullptr) return failDestNull();
  // This test must come before size - 1 is computed below: for 0 the unsigned subtraction would
  // wrap to a huge value and the copy would no longer be limited.
  if (size == 0) {
    /* no room even for the NUL */
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING, "Zero size destination");
  }
  const char *text_p = nullptr;
  size_t len = 0;
  korClient_returnCode_t rc = korClient_msg_tracing_getBaggagePtr(opaqueMsg_p, &text_p, &len);
  if (rc != KORCLIENT_OK) return rc;
  // One byte is kept for the NUL. A 10-byte baggage in a buffer of 8 gives 7 bytes and the NUL,
  // and one of 3 bytes is copied whole. A cut is not reported: the result is KORCLIENT_OK in both
  // cases, and a caller who needs the full length gets it from
  // korClient_msg_tracing_getBaggagePtr.
  const size_t n = len < size - 1 ? len : size - 1;
  memcpy(baggage_p, text_p, n);
  baggage_p[n] = '\0';
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_msg_tracing_setBaggage(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                   const char *baggage_p)
{
  _korClient_msg_pt msg_p = _korClient_msg_resolveChecked(opaqueMsg_p, "_korClient_msgHeaderMap_setString");
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  // A null baggage_p is replaced by a string constant, so this call stores an entry and does not
  // remove one; korClient_msg_tracing_deleteBaggage is there for removal.
  return __korClient_msgHeaderMap_setString(msg_p, baggage_p != nullptr ? baggage_p : "", _KORCLIENT_HDRMAP_KEY_BAGGAGE,
                                            _KORCLIENT_MSG_IFLAG_BAGGAGE);
}

extern "C" korClient_returnCode_t korClient_msg_tracing_deleteBaggage(korClient_opaqueMsg_pt opaqueMsg_p)
{
  // Key and flag must be the same pair that korClient_msg_tracing_setBaggage passes, as the flag
  // stands for this entry. The message handle is passed on unchecked and left to the called
  // function.
  return _korClient_msgHeaderMap_deleteString(opaqueMsg_p, _KORCLIENT_HDRMAP_KEY_BAGGAGE, _KORCLIENT_MSG_IFLAG_BAGGAGE);
}
