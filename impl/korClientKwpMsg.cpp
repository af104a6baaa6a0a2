/*
 * korClientKwpMsg.cpp: a message on the wire: the send entry korClient_session_sendMsg, and
 * the stand-alone encode (korClient_msg_encodeToKWP) and decode (korClient_msg_decodeFromKwp)
 * that run on the library's parser session without any connection.
 *
 * The sequence-number entry "sn" is written last of all header-map entries, into the message
 * that is actually transmitted: the send path rewrites its value bytes through the slot it gets
 * back, and any later change of the header map could move or copy those bytes.
 */
#include <string.h>

#include "_korClientContainer.h"
#include "_korClientFailure.h"
#include "_korClientKwp.h"
#include "_korClientMsg.h"
#include "_korClientMsgMeta.h"
#include "_korClientOS.h"
#include "_korClientPubFlow.h"
#include "_korClientSession.h"
#include "_korClientTransport.h"

namespace {

using namespace _korClient_kwpParts;
// Helpers pass this name to the failure macro, so an error found inside them is reported under the
// public entry the application called.
constexpr const char *kDecodeName = "korClient_msg_decodeFromKwp";

// Whole milliseconds, rounded down (1999 us gives 1), the unit in which timeToLive is added to it.
inline uint64_t nowMs()
{
  return _korClient_getTimeInUs() / 1000u;
}

/* A message whose binary meta block must be (re)built before it goes on the wire. */
inline bool needsBinaryMeta(const _korClient_msg_t *msg_p)
{
  // Any one condition is enough. If none holds, whatever the meta part already contains is encoded
  // as it stands. The two size tests read the parts, so the message's containers have to be closed
  // before this is asked.
  return msg_p->binAttachmentType != _KORCLIENT_BINATTACH_RAW ||
         (msg_p->msgInfo.flags & _KORCLIENT_MSG_FLAG_REPLY) != 0 || msg_p->bufInfo_a[kHdrPart].bufSize != 0 ||
         msg_p->bufInfo_a[kUserPropPart].bufSize != 0;
}

// Takes the address of the message's container pointer; a message that has no such container is
// left alone.
inline void closeContainer(_korClient_container_pt *cont_pp)
{
  if (*cont_pp != nullptr) _korClient_container_closeMapStream(cont_pp, 1, 1, 0);
}

/* The value an "sn" entry starts with; the send path writes the number it assigns over it. */
uint64_t placeholderSeqNum(_korClient_session_pt session_p, const _korClient_msg_t *msg_p)
{
  // Guaranteed and direct messages are numbered from separate counters, so the delivery mode picks
  // the source. Without a publisher on the session, a guaranteed message falls back to the direct
  // counter.
  if ((msg_p->msgInfo.flags & _KORCLIENT_MSG_FLAG_DELIVERY_MODE_MASK) != 0 && session_p->relPubFsm_p != nullptr) {
    return _korClient_pubFlow_getSendSeqNum(session_p->relPubFsm_p);
  }
  // A plain read that does not advance the counter, so two threads may start from the same value.
  // Relaxed order is enough because no other data is published through this number.
  return __atomic_load_n(&session_p->directSendSeqNum, __ATOMIC_RELAXED);
}

/* Hands out part 9 of an encoded message: its bytes and a new reference to its block. */
void handOutEncoding(_korClient_msg_pt msg_p, korClient_bufInfo_pt bufinfo_p, korClient_opaqueDatablock_pt *datab_p)
{
  // _korClient_msg_encodeToKWP has already refused a single null pointer, so this is the case
  // where both are null: the encoding stays in the message and no reference is added.
  if (bufinfo_p == nullptr || datab_p == nullptr) return;
  _korClient_datab_pt db_p = msg_p->bufDatab_p[kKwpPart];
  // The new reference belongs to the caller, so the bytes outlive a later re-encoding or release
  // of the message. Relaxed order suffices for the increment because the message's own reference
  // keeps the block alive meanwhile.
  db_p->dbRefCount.fetch_add(1, std::memory_order_relaxed);
  *bufinfo_p = msg_p->bufInfo_a[kKwpPart];
  *datab_p = db_p;
}

/* Why a decode found no single data message, unless the parse stored a reason already. */
korClient_returnCode_t decodeFailure(const _korClient_kwpParsing_t &parser, uint32_t inputSize)
{
  // Messages that were parsed but not accepted still count as content: one data message plus one
  // refused message makes 1 and 1, which the next test reports as more than one message.
  const uint32_t refused = parser.numMsgSkipped + parser.numMsgDiscarded;
  if (parser.numMsgInBuf > 1 || (parser.numMsgInBuf == 1 && refused != 0)) {
    return _KORCLIENT_FAIL_IN(kDecodeName, KORCLIENT_SUBCODE_INVALID_KWP_MESSAGE, KORCLIENT_LOG_WARNING,
                              "More than one KWP message in buffer of %u bytes", inputSize);
  }
  /* a length above what the session accepts was refused with its own text */
  if (parser.state == _KORCLIENT_PARSE_SKIPPING_MESSAGE) return KORCLIENT_FAIL;
  // The input ended inside a message, or bytes remain unread. With one data message already
  // counted, the rest is a surplus tail; with none counted, the single message itself was cut
  // short.
  if (parser.bytesInBuf != 0 || parser.state != _KORCLIENT_PARSE_READING_BASIC_HEADER) {
    if (parser.numMsgInBuf == 1) {
      return _KORCLIENT_FAIL_IN(kDecodeName, KORCLIENT_SUBCODE_INVALID_KWP_MESSAGE, KORCLIENT_LOG_WARNING,
                                "%u bytes left over after the KWP message", parser.bytesInBuf);
    }
    return _KORCLIENT_FAIL_IN(kDecodeName, KORCLIENT_SUBCODE_INVALID_KWP_MESSAGE, KORCLIENT_LOG_WARNING,
                              "Incomplete KWP message in buffer of %u bytes", inputSize);
  }
  // All input was consumed, yet no message reached the callback: it raises one of these two
  // counters on each call. A skipped message is excluded here because the callback has stored a
  // more exact text for it, which this one would replace.
  if (parser.numMsgInBuf == 0 && parser.numMsgSkipped == 0) {
    return _KORCLIENT_FAIL_IN(kDecodeName, KORCLIENT_SUBCODE_INVALID_KWP_MESSAGE, KORCLIENT_LOG_WARNING,
                              "KWP message with unknown content that must be understood");
  }
  /* a refused message stored its own text */
  return KORCLIENT_FAIL;
}

} /* namespace */

/* ===================================================================================== */
/* ==== send                                                                          ==== */
/* ===================================================================================== */

extern "C" korClient_returnCode_t korClient_session_sendMsg(korClient_opaqueSession_pt opaqueSession_p,
                                                            korClient_opaqueMsg_pt opaqueMsg_p)
{
  _korClient_session_pt session_p = _KORCLIENT_RESOLVE(_korClient_session_t, opaqueSession_p);
  if (session_p == nullptr) return KORCLIENT_FAIL;
  _korClient_msg_pt msg_p = _KORCLIENT_RESOLVE(_korClient_msg_t, opaqueMsg_p);
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "korClient_session_sendMsg(%p, %p)", (void *)opaqueSession_p,
                     (void *)opaqueMsg_p);
  const _korClient_session_props_t &props = session_p->shared_p->sessionProps;
  // Decided once, for the application's message and its copy alike. A message already flagged with
  // a sequence number gets no new entry; seqNumPtr then stays null and the send path receives
  // null.
  const bool wantSeqNum = props.sendAutoGen.autoGenForSendEnabled && props.sendAutoGen.includeSequenceNumber &&
                          (msg_p->internalFlags & _KORCLIENT_MSG_IFLAG_SEQ_NUM) == 0;
  // Runs before any copy is made, so the generated timestamp and sender id are in the
  // application's message and in the copy taken from it.
  if (props.sendAutoGen.autoGenForSendEnabled &&
      _korClient_msg_generateSenderFields(session_p, msg_p, nowMs()) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }

  /* expiration, before the "sn" entry is reserved */
  if (msg_p->timeToLive != 0) {
    // Worked out anew at each send, so sending the same message again moves its expiration: a
    // time-to-live of 5000 at clock 1000000 gives 1005000. With calculateExpiration off, a
    // time-to-live resets the field to 0.
    msg_p->expirationTime = props.calculateExpiration ? (int64_t)nowMs() + msg_p->timeToLive : 0;
  } else if (msg_p->expirationTime != 0 && _korClient_msg_setMessageExpiration(msg_p) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }

  /* the application's message keeps the generated entries; its "sn" is written after "ex" */
  korClient_uint64_t *seqNumPtr = nullptr;
  // The slot points into this message's header map. If a copy is made below, the same variable is
  // set again to the copy's slot, so it refers to the message that is transmitted.
  if (wantSeqNum &&
      _korClient_msg_beginSetSequenceNumber(msg_p, &seqNumPtr, placeholderSeqNum(session_p, msg_p)) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }

  const bool guaranteed = (msg_p->msgInfo.flags & _KORCLIENT_MSG_FLAG_DELIVERY_MODE_MASK) != 0;
  // The message that goes on the wire. It stays equal to msg_p unless a copy is made, and that
  // comparison later decides whether there is anything to free.
  _korClient_msg_pt txMsg_p = msg_p;
  // A direct message without compression is sent straight from the application's message, which
  // saves the copy.
  if (props.payloadCompressionLevel > 0 || guaranteed) {
    /* a guaranteed copy outlives the call: it owns copies of the parts the application lent */
    korClient_returnCode_t dupRc =
      guaranteed ? _korClient_msg_dupOwned(msg_p, &txMsg_p) : _korClient_msg_dup(msg_p, &txMsg_p);
    if (dupRc != KORCLIENT_OK) {
      _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_OUT_OF_RESOURCES, KORCLIENT_LOG_ERROR,
                                                  "Unable to dup message to send session '%s'", session_p->debugName_a);
      return KORCLIENT_FAIL;
    }
    /* The copy's attachment is deflated here once payload compression is part of the library;
     * until then it travels as it is, as a payload that would not shrink does. The copy shares
     * the application's header map: its own "sn", reserved last, is the one the send path
     * stamps, so the number reaches the bytes actually sent. */
    if (wantSeqNum && _korClient_msg_beginSetSequenceNumber(txMsg_p, &seqNumPtr, placeholderSeqNum(session_p, msg_p)) !=
                        KORCLIENT_OK) {
      // Inside this block txMsg_p is certainly a copy, so it is freed without the comparison the
      // later exits need.
      _korClient_msg_free(txMsg_p);
      return KORCLIENT_FAIL;
    }
  }

  // Has to follow the "sn" reservation: a block built earlier would lack that entry, and reserving
  // it afterwards would change the header map again.
  if (needsBinaryMeta(txMsg_p) && _korClient_createBinaryMeta(txMsg_p) != KORCLIENT_OK) {
    if (txMsg_p != msg_p) _korClient_msg_free(txMsg_p);
    return KORCLIENT_FAIL;
  }

  korClient_returnCode_t rc = _korClient_session_fastSend(session_p, txMsg_p->bufInfo_a, _KORCLIENT_BUFINFO_NUM_PARTS,
                                                          txMsg_p->msgInfo.flags, seqNumPtr, txMsg_p);
  // A direct copy is freed whatever the result. A guaranteed copy is freed here only when the send
  // failed, since nobody else has taken it over then.
  if (txMsg_p != msg_p) {
    /* the test hook's drop count belongs to the application's message: a direct copy counts
     * down for it */
    if (!guaranteed) msg_p->dropCount = txMsg_p->dropCount;
    /* a guaranteed copy that was sent belongs to the publisher now */
    if (!guaranteed || rc != KORCLIENT_OK) _korClient_msg_free(txMsg_p);
  }
  return rc;
}

/* ===================================================================================== */
/* ==== stand-alone encode                                                            ==== */
/* ===================================================================================== */

extern "C" korClient_returnCode_t _korClient_msg_encodeToKWP(korClient_opaqueMsg_pt opaqueMsg_p,
                                                             korClient_bufInfo_pt bufinfo_p,
                                                             korClient_opaqueDatablock_pt *opaqueDatab_p)
{
  // Both pointers null is valid and just stores the encoding in the message; both set also hands
  // it out. With exactly one set, the caller would get bytes without the block that keeps them
  // alive, or the reverse.
  if ((bufinfo_p == nullptr) != (opaqueDatab_p == nullptr)) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_CONFLICT, KORCLIENT_LOG_WARNING,
                                "One and only one of '%p' and '%p' is a NULL pointer in korClient_msg_encodeToKWP",
                                (void *)bufinfo_p, (void *)opaqueDatab_p);
  }
  _korClient_msg_pt msg_p = _KORCLIENT_RESOLVE_IN(_korClient_msg_t, opaqueMsg_p, "korClient_msg_encodeToKWP");
  if (msg_p == nullptr) return KORCLIENT_FAIL;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "korClient_msg_encodeToKWP(%p)", (void *)opaqueMsg_p);
  // An encoding is reused until the changed flag is set, so code that alters a message must set
  // that flag or old bytes are handed out.
  if (msg_p->bufDatab_p[kKwpPart] != nullptr && (msg_p->internalFlags & _KORCLIENT_MSG_IFLAG_CHANGED) == 0) {
    handOutEncoding(msg_p, bufinfo_p, opaqueDatab_p);
    return KORCLIENT_OK;
  }
  // The containers are closed before needsBinaryMeta and the encoder read the part sizes, so none
  // is still being written while its bytes are measured and copied.
  closeContainer(&msg_p->binaryAttachContainer_p);
  closeContainer(&msg_p->hdrMap_p);
  closeContainer(&msg_p->userPropertyMap_p);
  // Dropping the old encoding first means a failure further down leaves no outdated bytes in part
  // 9. Callers that were given the old block hold their own reference to it.
  _korClient_msg_emptyPart(msg_p, kKwpPart);
  if (needsBinaryMeta(msg_p) && _korClient_createBinaryMeta(msg_p) != KORCLIENT_OK) return KORCLIENT_FAIL;

  // The encoder takes its capabilities from this session: whether a trace context or a topic
  // sequence number is written depends on them, not on the session the message may later be sent
  // on.
  _korClient_session_pt parser_p = _korClient_globalInfo_g.parserSession_p;
  // The first vector entry points into this stack area, so the bytes must be gathered into the
  // message's block before the function returns.
  uint8_t header_a[_KORCLIENT_KWP_MAX_DATA_HDR_SIZE];
  // The encoder fills at most six entries: the header, then the XML, attachment, meta, header-map
  // and user-property parts, leaving out the empty ones.
  _korClient_ioVector_t vector_a[_KORCLIENT_KWP_MAX_DATA_VECTORS];
  uint32_t vectorCount = 0;
  uint32_t total = 0;
  uint8_t *hdr_p = header_a;
  // There is no publisher to assign an id, so 0 is passed. For a guaranteed message the encoder
  // writes id 0 and, by unsigned wraparound, the largest 64-bit value as the previous id. The null
  // publisher makes it fall back to the parser session's own.
  korClient_returnCode_t rc =
    _korClient_createMsgForPublish(parser_p, msg_p->bufInfo_a, _KORCLIENT_BUFINFO_NUM_PARTS, msg_p->msgInfo.flags, 0,
                                   msg_p, vector_a, &vectorCount, &hdr_p, &total, nullptr);
  if (rc != KORCLIENT_OK) return rc;
  if (total == 0) return KORCLIENT_OK;
  if (_korClient_msg_dbAlloc(msg_p, kKwpPart, total) != KORCLIENT_OK) return KORCLIENT_FAIL;
  uint8_t *out_p = msg_p->bufDatab_p[kKwpPart]->dbData_p;
  uint64_t remaining = total;
  for (uint32_t i = 0; i < vectorCount; i++) {
    // Tested before the copy so that a part cannot run past the allocated block. With a total of
    // 112, a 12-byte header leaves 100, and a 100-byte attachment then leaves 0. The logged count
    // is the excess: a 40-byte part with 30 left reports 10.
    if (vector_a[i].len > remaining) {
      _korClient_logAndStoreSubCodeAndErrorString(
        KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
        "_korClient_msg_serialization found byte count mismatch; remaining count %lu,  for session '%s'",
        (unsigned long)(vector_a[i].len - remaining), parser_p->debugName_a);
      // A half-filled block must not stay in part 9, where a later call could take it for a
      // finished encoding.
      _korClient_msg_emptyPart(msg_p, kKwpPart);
      return KORCLIENT_FAIL;
    }
    memcpy(out_p, vector_a[i].base_p, vector_a[i].len);
    out_p += vector_a[i].len;
    remaining -= vector_a[i].len;
  }
  msg_p->bufInfo_a[kKwpPart].bufSize = total;
  // Cleared only after every part is copied: from here on the reuse test at the top succeeds,
  // while a failed attempt leaves the flag as it was.
  msg_p->internalFlags &= ~_KORCLIENT_MSG_IFLAG_CHANGED;
  handOutEncoding(msg_p, bufinfo_p, opaqueDatab_p);
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t korClient_msg_encodeToKWP(korClient_opaqueMsg_pt opaqueMsg_p,
                                                            korClient_bufInfo_pt bufinfo_p,
                                                            korClient_opaqueDatablock_pt *opaqueDatab_p)
{
  return _korClient_msg_encodeToKWP(opaqueMsg_p, bufinfo_p, opaqueDatab_p);
}

/* ===================================================================================== */
/* ==== stand-alone decode                                                            ==== */
/* ===================================================================================== */

extern "C" korClient_returnCode_t _korClient_decodeKWPCallback(void *syntaxVoid_p, void *parserVoid_p)
{
  (void)syntaxVoid_p;
  _korClient_kwpParsing_pt parse_p = static_cast<_korClient_kwpParsing_pt>(parserVoid_p);
  const bool data =
    parse_p->protocol == _KORCLIENT_KWP_PROTOCOL_DATA || parse_p->protocol == _KORCLIENT_KWP_PROTOCOL_DATA_RX;
  // Refusal is recorded in numMsgSkipped and the callback still returns OK, so the parse is not
  // failed from here; the decode sees the counter afterwards and returns the failure.
  if (!data || (parse_p->internalFlags & _KORCLIENT_PARSE_FLAG_RESPONSE) != 0) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_INVALID_KWP_MESSAGE, KORCLIENT_LOG_WARNING,
                                                "Invalid KWP message for raw kwp transmission on session '%s'",
                                                parse_p->session_p != nullptr ? parse_p->session_p->debugName_a : "");
    parse_p->numMsgSkipped++;
    return KORCLIENT_OK;
  }
  // The first data message is taken over from the parser, and the decode must then hand it out or
  // free it. Later ones are merely counted, which is enough to make the decode fail.
  if (++parse_p->numMsgInBuf == 1) {
    parse_p->firstMsg_p = parse_p->rxMsg;
    parse_p->appOwnsMessage = 1;
  }
  return KORCLIENT_OK;
}

// Fills in the fields the session is configured to generate and leaves alone those whose flag
// marks them as already set. If the sender id fails, a timestamp written just before remains in
// the message.
extern "C" korClient_returnCode_t _korClient_msg_generateSenderFields(_korClient_session_pt session_p,
                                                                      _korClient_msg_pt msg_p, uint64_t nowMs)
{
  const _korClient_session_props_t &props = session_p->shared_p->sessionProps;
  if (props.sendAutoGen.includeSendTimestamp && (msg_p->internalFlags & _KORCLIENT_MSG_IFLAG_SENDER_TS) == 0) {
    if (korClient_msg_setSenderTimestamp(msg_p->opaqueMsg_p, (korClient_int64_t)nowMs) != KORCLIENT_OK) {
      return KORCLIENT_FAIL;
    }
    // The value is marked as generated and not as set by the application. With the second flag
    // clear, sending the message again writes a fresh time instead of keeping the first one.
    msg_p->internalFlags =
      (msg_p->internalFlags | _KORCLIENT_MSG_IFLAG_GEN_SENDER_TS) & ~_KORCLIENT_MSG_IFLAG_SENDER_TS;
  }
  if (props.sendAutoGen.includeSenderId && (msg_p->internalFlags & _KORCLIENT_MSG_IFLAG_SENDER_ID) == 0) {
    if (korClient_msg_setSenderId(msg_p->opaqueMsg_p, props.clientName_a) != KORCLIENT_OK) return KORCLIENT_FAIL;
    // Same exchange of flags as for the timestamp, so a message sent later on another session gets
    // that session's client name.
    msg_p->internalFlags =
      (msg_p->internalFlags | _KORCLIENT_MSG_IFLAG_GEN_SENDER_ID) & ~_KORCLIENT_MSG_IFLAG_SENDER_ID;
  }
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_checkKwpBufInfo(const korClient_bufInfo_t *bufinfo_p, const char *where_p)
{
  if (bufinfo_p == nullptr) {
    return _KORCLIENT_FAIL_IN(where_p, KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                              "Null KWP bufinfo pointer");
  }
  // The size is tested before the buffer pointer, so an empty descriptor with a null buffer is
  // reported as zero length, not as a null pointer.
  if (bufinfo_p->bufSize == 0) {
    return _KORCLIENT_FAIL_IN(where_p, KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                              "Zero length KWP buffer");
  }
  if (bufinfo_p->buf_p == nullptr) {
    return _KORCLIENT_FAIL_IN(where_p, KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING, "Null KWP pointer");
  }
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_msg_decodeFromKwp(korClient_bufInfo_pt bufinfo_p,
                                                               korClient_opaqueMsg_pt *opaqueMsg_p)
{
  // Tested first because the handle is cleared right after it; from then on each failure leaves
  // the caller with a null handle.
  if (opaqueMsg_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                                "Null reference to msg_p pointer in korClient_msg_decodeFromKwp");
  }
  *opaqueMsg_p = nullptr;
  if (_korClient_checkKwpBufInfo(bufinfo_p, kDecodeName) != KORCLIENT_OK) return KORCLIENT_FAIL;
  _korClient_kwpParsing_t parser;
  // The parser state lives on this stack frame and is cleaned up on each exit from here on, even
  // when its initialisation failed.
  if (_korClient_initKwpParse(&parser, _korClient_globalInfo_g.parserSession_p, _korClient_decodeKWPCallback,
                              bufinfo_p) != KORCLIENT_OK) {
    (void)_korClient_cleanUpParse(&parser);
    return KORCLIENT_FAIL;
  }
  korClient_returnCode_t rc = _korClient_kwpParse(nullptr, &parser);
  _korClient_msg_pt msg_p = parser.firstMsg_p;
  // Accepted only if exactly one data message was found and the input was used up, with the parser
  // back at the start of a message. A good message followed by 5 stray bytes is therefore refused
  // as a whole.
  if (rc == KORCLIENT_OK && msg_p != nullptr && parser.numMsgInBuf == 1 && parser.numMsgSkipped == 0 &&
      parser.numMsgDiscarded == 0 && parser.bytesInBuf == 0 && parser.state == _KORCLIENT_PARSE_READING_BASIC_HEADER) {
    /* these parts lie in the parser's copy of the bytes: a change copies them first */
    static constexpr struct {
      uint32_t part;
      uint32_t roFlag;
    } kReadOnly[] = {{KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART, _KORCLIENT_MSG_IFLAG_RO_ATTACHMENT},
                     {KORCLIENT_BUFINFO_USER_PROPERTY_PART, _KORCLIENT_MSG_IFLAG_RO_USER_PROPS},
                     {_KORCLIENT_BUFINFO_BINARY_META_PART, _KORCLIENT_MSG_IFLAG_RO_BINARY_META},
                     {_KORCLIENT_BUFINFO_HDR_MAP_PART, _KORCLIENT_MSG_IFLAG_RO_HDR_MAP}};
    for (const auto &ro : kReadOnly) {
      // Only parts the decoded message really has are marked; an absent part has no shared bytes
      // to protect.
      if (msg_p->bufDatab_p[ro.part] != nullptr) msg_p->internalFlags |= ro.roFlag;
    }
    *opaqueMsg_p = msg_p->opaqueMsg_p;
  } else {
    // A parse that ended without error but did not yield exactly one message is turned into a
    // failure here; an error code from the parse itself is returned unchanged.
    if (rc == KORCLIENT_OK) rc = decodeFailure(parser, bufinfo_p->bufSize);
    // The callback took this message away from the parser, so on failure it has to be released
    // here, together with its handle.
    if (msg_p != nullptr) _korClient_msg_freeWithHandle(msg_p);
  }
  (void)_korClient_cleanUpParse(&parser);
  return rc;
}

extern "C" korClient_returnCode_t korClient_msg_decodeFromKwp(korClient_bufInfo_pt bufinfo_p,
                                                              korClient_opaqueMsg_pt *opaqueMsg_p)
{
  return _korClient_msg_decodeFromKwp(bufinfo_p, opaqueMsg_p);
}
