/*
 * korClientKwpData.cpp: the data-message encoder. It writes only a message's header, into the
 * caller's header area, and describes the whole message as a gathered-write vector of that
 * header and the message's own payload parts: the payload is never copied.
 *
 * Every size is checked before anything is written, so a failed encoding appends nothing; the
 * header is written through a cursor bounded by the header area.
 */
#include <string.h>

#include "_korClientBytes.h"
#include "_korClientFailure.h"
#include "_korClientKwp.h"
#include "_korClientMsg.h"
#include "_korClientPubFlow.h"
#include "_korClientSession.h"
#include "_korClientTransport.h"

namespace {

using namespace _korClient_kwpParts;

constexpr char kQueuePrefix[] = "#P2P/QUE/";
constexpr uint32_t kQueuePrefixLen = sizeof(kQueuePrefix) - 1;
constexpr char kP2pPrefix[] = "#P2P";
constexpr uint32_t kP2pPrefixLen = sizeof(kP2pPrefix) - 1;
/* The priority of a message without one on a session without a publisher. */
constexpr uint8_t kDefaultPriority = 4;
/* The largest transport trace context a header holds (32 bytes and 512 of trace state). */
constexpr uint32_t kMaxTraceContextSize = 544;

/* The parts the encoder reads: an entry at or beyond the count is empty. */
struct Parts {
  const korClient_bufInfo_t *bufInfo_p;
  uint32_t count;
  const _korClient_msg_t *msg_p;
  uint32_t size(uint32_t i) const { return i < count ? bufInfo_p[i].bufSize : 0; }
  const uint8_t *data(uint32_t i) const
  {
    if (i >= count || bufInfo_p[i].bufSize == 0) return nullptr;
    /* the meta block's parts are taken from the message itself, whose containers own them */
    if (msg_p != nullptr && (i == kMetaPart || i == kHdrPart || i == kUserPropPart)) {
      return static_cast<const uint8_t *>(msg_p->bufInfo_a[i].buf_p);
    }
    return static_cast<const uint8_t *>(bufInfo_p[i].buf_p);
  }
};

inline const char *sessionName(const _korClient_session_t *session_p)
{
  return session_p != nullptr ? session_p->debugName_a : "";
}

/* The width of a content-summary size: 1, 2 or 4 bytes. */
inline unsigned summaryWidth(uint32_t size)
{
  return size < 256 ? 1u : (size <= 65535 ? 2u : 4u);
}

/*
 * Writes a header into the caller's area. Every size that goes into a header is checked first
 * (topic or queue text, user data, trace context), so the largest header the encoder can write
 * is known and fits the area: the writes need no bounds test of their own.
 */
constexpr uint32_t kLargestHeader = 12 /* basic header */ + 253 /* topic text, NUL, type, length */ +
                                    17 /* content summary of three 4-byte sizes */ + 10 /* topic sequence number */ +
                                    3 /* priority */ + 10 + kMaxTraceContextSize /* trace context stream */ + 3 + 1 +
                                    6 + 6 + 10 + 10 + 2 /* guaranteed delivery */ + 10 /* time-to-live */ + 2 +
                                    _KORCLIENT_KWP_MAX_USER_DATA_SIZE /* user data */ + 3 /* topic or queue offset */;
static_assert(kLargestHeader <= _KORCLIENT_KWP_MAX_DATA_HDR_SIZE, "the header area holds the largest header");

class HeaderWriter {
public:
  explicit HeaderWriter(uint8_t *p_p) : start_p_(p_p), p_(p_p) {}
  void u8(uint8_t v) { *p_++ = v; }
  void be16(uint32_t v) { beN(v, 2); }
  void be32(uint32_t v) { beN(v, 4); }
  void beN(uint64_t v, unsigned n)
  {
    _korClient_storeBeN(p_, n, v);
    p_ += n;
  }
  /* The texts a header carries are short (a topic, user data). */
  void bytes(const void *src_p, uint32_t n)
  {
    _korClient_copyShort(p_, src_p, n);
    p_ += n;
  }
  uint8_t *reserve(uint32_t n)
  {
    uint8_t *r_p = p_;
    p_ += n;
    return r_p;
  }
  size_t pos() const { return (size_t)(p_ - start_p_); }

private:
  uint8_t *start_p_;
  uint8_t *p_;
};

/* A regular parameter with a 1-byte length and a big-endian value of n bytes. */
inline void putNumber(HeaderWriter &w, uint8_t first, uint64_t value, unsigned n)
{
  w.u8(first);
  w.u8((uint8_t)(n + 2));
  w.beN(value, n);
}

} /* namespace */

extern "C" korClient_returnCode_t _korClient_createMsgForPublish(
  struct _korClient_session *session_p, const korClient_bufInfo_t *bufInfo_p, uint32_t bufInfoSize, uint32_t flags,
  uint64_t msgId, struct _korClient_msg *msg_p, struct _korClient_ioVector *vector_p, uint32_t *vectorCount_p,
  uint8_t **curKwpHdr_p, uint32_t *totalSize_p, struct _korClient_assuredPublisher *adPublisher_p)
{
  const Parts parts = {bufInfo_p, bufInfo_p != nullptr ? bufInfoSize : 0, msg_p};
  const uint32_t topicLen = parts.size(kTopicPart);
  const uint32_t queueLen = parts.size(kQueuePart);
  const uint32_t userDataLen = parts.size(kUserDataPart);

  /* ---- validation, in this order; nothing is written before it passes ---- */
  if (topicLen > _KORCLIENT_KWP_MAX_TOPIC_SIZE) {
    return _KORCLIENT_FAIL_TEXT(
      KORCLIENT_SUBCODE_TOPIC_TOO_LARGE, KORCLIENT_LOG_WARNING,
      "Invalid topic size of %u versus maximum of %u in korClient_session_send for session '%s'", topicLen,
      _KORCLIENT_KWP_MAX_TOPIC_SIZE, sessionName(session_p));
  }
  if (userDataLen > _KORCLIENT_KWP_MAX_USER_DATA_SIZE) {
    return _KORCLIENT_FAIL_TEXT(
      KORCLIENT_SUBCODE_USER_DATA_TOO_LARGE, KORCLIENT_LOG_WARNING,
      "Invalid user data size of %u versus maximum of %u in korClient_session_send for session '%s'", userDataLen,
      _KORCLIENT_KWP_MAX_USER_DATA_SIZE, sessionName(session_p));
  }
  if (queueLen != 0 && topicLen != 0) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_QUEUENAME_TOPIC_CONFLICT, KORCLIENT_LOG_WARNING,
                                "Queue Name and Topic both specified in korClient_session_send for session '%s'",
                                sessionName(session_p));
  }
  /* a queue name with the prefix it is sent with must also fit the topic parameter */
  const uint32_t prefixLen = queueLen != 0 ? parts.size(kQueuePrefixPart) : 0;
  uint32_t queueMax = _KORCLIENT_KWP_MAX_QUEUE_NAME_SIZE;
  if (prefixLen != 0 && _KORCLIENT_KWP_MAX_TOPIC_SIZE - queueMax < prefixLen) {
    queueMax = prefixLen < _KORCLIENT_KWP_MAX_TOPIC_SIZE ? _KORCLIENT_KWP_MAX_TOPIC_SIZE - prefixLen : 0;
  }
  if (queueLen > queueMax) {
    return _KORCLIENT_FAIL_TEXT(
      KORCLIENT_SUBCODE_QUEUENAME_TOO_LARGE, KORCLIENT_LOG_WARNING,
      "Invalid Queue Name size of %u versus maxium of %u in korClient_session_send for session '%s'", queueLen,
      queueMax, sessionName(session_p));
  }
  if (topicLen == 0 && queueLen == 0) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_TOPIC_MISSING, KORCLIENT_LOG_WARNING,
                                "Required topic not present (buf info size of %u) in korClient_session_send for "
                                "session '%s'",
                                bufInfoSize, sessionName(session_p));
  }
  /* the meta block that goes on the wire is parts 8, 10 and 7 together */
  const uint64_t metaLen =
    (uint64_t)parts.size(kMetaPart) + (uint64_t)parts.size(kHdrPart) + (uint64_t)parts.size(kUserPropPart);
  if (metaLen > _KORCLIENT_KWP_MAX_BINARY_META_SIZE) {
    return _KORCLIENT_FAIL_TEXT(
      KORCLIENT_SUBCODE_MAX_TOTAL_MSGSIZE_EXCEEDED, KORCLIENT_LOG_WARNING,
      "Invalid Binary Element size of %u versus maxium of %u in korClient_session_send for session '%s'",
      (unsigned)metaLen, _KORCLIENT_KWP_MAX_BINARY_META_SIZE, sessionName(session_p));
  }
  const uint32_t traceLen =
    msg_p != nullptr && session_p->rtrCapabilities.variableLengthExendedParam ? parts.size(kTracePart) : 0;
  if (traceLen > kMaxTraceContextSize) {
    return _KORCLIENT_FAIL_TEXT(
      KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
      "Invalid trace context size of %u versus maximum of %u in korClient_session_send for session '%s'", traceLen,
      kMaxTraceContextSize, sessionName(session_p));
  }
  const uint32_t xmlLen = parts.size(kXmlPart);
  const uint32_t attachLen = parts.size(kAttachPart);
  const uint64_t payloadLen = (uint64_t)xmlLen + attachLen + metaLen;

  _korClient_assuredPublisher_pt pub_p = adPublisher_p != nullptr ? adPublisher_p : session_p->relPubFsm_p;
  const bool guaranteed = (flags & _KORCLIENT_MSG_FLAG_DELIVERY_MODE_MASK) != 0;
  const bool topicSeq =
    (flags & _KORCLIENT_MSG_FLAG_TOPIC_SEQ_NUM) != 0 && session_p->rtrCapabilities.perTopicSequenceNumber;

  /* ---- basic header ---- */
  uint8_t *hdr_p = *curKwpHdr_p;
  HeaderWriter w(hdr_p);
  uint8_t b0 = 3;
  if ((flags & _KORCLIENT_MSG_FLAG_DELIVER_TO_ONE) != 0) b0 |= _KORCLIENT_KWP_B0_DELIVER_TO_ONE;
  if ((flags & _KORCLIENT_MSG_FLAG_DMQ_ELIGIBLE) != 0) b0 |= _KORCLIENT_KWP_B0_DMQ_ELIGIBLE;
  if ((flags & _KORCLIENT_MSG_FLAG_ELIDING_ELIGIBLE) != 0) b0 |= _KORCLIENT_KWP_B0_ELIDING_ELIGIBLE;
  if ((flags & _KORCLIENT_MSG_FLAG_DISCARD_INDICATION) != 0 && session_p->shared_p != nullptr &&
      session_p->shared_p->sessionProps.propagateDiscInd) {
    b0 |= _KORCLIENT_KWP_B0_DISCARD_INDICATION;
  }
  if (guaranteed) b0 |= _KORCLIENT_KWP_B0_GUARANTEED;
  w.u8(b0);
  w.u8((uint8_t)(_KORCLIENT_KWP_B1_TOP_BITS | _KORCLIENT_KWP_PROTOCOL_DATA));
  w.u8((uint8_t)(((flags & _KORCLIENT_MSG_FLAG_COS_MASK) << 4) | (topicSeq ? 1u : 0u)));
  w.u8(_KORCLIENT_KWP_B3_DATA);
  uint8_t *lengths_p = w.reserve(8);

  /* ---- topic or queue name ---- */
  uint32_t queueOffset = 0;
  if (topicLen != 0) {
    w.u8(0x80 | _KORCLIENT_KWP_PARAM_TOPIC);
    w.u8((uint8_t)(topicLen + 3));
    w.bytes(parts.data(kTopicPart), topicLen);
    w.u8(0);
  } else {
    const uint8_t *name_p = parts.data(kQueuePart);
    const uint8_t *prefix_p = nullptr;
    uint32_t pLen = 0;
    if (prefixLen != 0) {
      prefix_p = parts.data(kQueuePrefixPart);
      pLen = prefixLen;
    } else if (!(queueLen >= kP2pPrefixLen && memcmp(name_p, kP2pPrefix, kP2pPrefixLen) == 0)) {
      prefix_p = reinterpret_cast<const uint8_t *>(kQueuePrefix);
      pLen = kQueuePrefixLen;
    }
    queueOffset = pLen;
    w.u8(0x80 | _KORCLIENT_KWP_PARAM_TOPIC);
    w.u8((uint8_t)(pLen + queueLen + 3));
    w.bytes(prefix_p, pLen);
    w.bytes(name_p, queueLen);
    w.u8(0);
  }

  /* ---- content summary ---- */
  if (xmlLen != 0 || metaLen != 0) {
    uint8_t *summary_p = w.reserve(2);
    const size_t start = w.pos();
    const uint32_t sizes_a[3] = {xmlLen, attachLen, (uint32_t)metaLen};
    const uint8_t types_a[3] = {_KORCLIENT_KWP_SUMMARY_XML, _KORCLIENT_KWP_SUMMARY_ATTACHMENT,
                                _KORCLIENT_KWP_SUMMARY_BINARY_META};
    for (int i = 0; i < 3; i++) {
      if (sizes_a[i] == 0) continue;
      const unsigned width = summaryWidth(sizes_a[i]);
      w.u8((uint8_t)((types_a[i] << 4) | (width + 1)));
      w.beN(sizes_a[i], width);
    }
    summary_p[0] = 0x80 | _KORCLIENT_KWP_PARAM_CONTENT_SUMMARY;
    summary_p[1] = (uint8_t)(w.pos() - start + 2);
  }

  /* ---- what the message record carries ---- */
  if (msg_p != nullptr) {
    if (topicSeq) putNumber(w, _KORCLIENT_KWP_PARAM_TOPIC_SEQ_NUM, msg_p->topicSeqNo, 8);
    if (msg_p->priority == -1) {
      msg_p->priority = pub_p != nullptr ? _korClient_pubFlow_getPriority(pub_p) : kDefaultPriority;
    }
    if (msg_p->priority != -1) putNumber(w, _KORCLIENT_KWP_PARAM_PRIORITY, (uint8_t)msg_p->priority, 1);
    if (traceLen != 0) {
      const uint32_t streamLen = traceLen + 6;
      w.u8(_KORCLIENT_KWP_PARAM_EXTENDED_STREAM);
      if (streamLen <= 255) {
        w.u8((uint8_t)streamLen);
      } else {
        w.u8(0);
        w.be32(streamLen + 4);
      }
      w.u8(0x60);
      w.u8(_KORCLIENT_KWP_EXT_TRACE_CONTEXT);
      w.be16(traceLen + 4);
      w.bytes(parts.data(kTracePart), traceLen);
    }
  }

  /* ---- guaranteed delivery ---- */
  if (guaranteed) {
    putNumber(w, 0x80 | _KORCLIENT_KWP_PARAM_DELIVERY_MODE, (flags & _KORCLIENT_MSG_FLAG_PERSISTENT) != 0 ? 1 : 0, 1);
    if ((flags & _KORCLIENT_MSG_FLAG_ACK_IMMEDIATELY) != 0) w.u8(0x2C);
    const uint32_t flowId = pub_p != nullptr ? _korClient_pubFlow_getFlowId(pub_p) : 0;
    const uint32_t publisherId = pub_p != nullptr ? _korClient_pubFlow_getAdPublisherId(pub_p) : 0;
    if (flowId != 0) putNumber(w, _KORCLIENT_KWP_PARAM_FLOW_ID, flowId, 4);
    if (publisherId != _KORCLIENT_RELPUB_NO_PUBLISHER_ID)
      putNumber(w, _KORCLIENT_KWP_PARAM_PUBLISHER_ID, publisherId, 4);
    putNumber(w, 0x80 | _KORCLIENT_KWP_PARAM_PREV_MSG_ID, msgId - 1, 8);
    putNumber(w, 0x80 | _KORCLIENT_KWP_PARAM_MSG_ID, msgId, 8);
    if ((flags & _KORCLIENT_KWP_SEND_FLAG_REDELIVERED) != 0) {
      w.u8(0x80 | _KORCLIENT_KWP_PARAM_REDELIVERED);
      w.u8(2);
    }
  }
  if (msg_p != nullptr && msg_p->timeToLive != 0) {
    putNumber(w, _KORCLIENT_KWP_PARAM_TTL_MS, (uint64_t)msg_p->timeToLive, 8);
  }
  if (userDataLen != 0) {
    w.u8(_KORCLIENT_KWP_PARAM_USER_DATA);
    w.u8((uint8_t)(userDataLen + 2));
    w.bytes(parts.data(kUserDataPart), userDataLen);
  }
  if (guaranteed) {
    if (topicLen != 0) {
      w.u8(0x26);
      w.u8(0);
      w.u8((uint8_t)topicLen);
    } else {
      w.u8(0x2A);
      w.u8((uint8_t)queueOffset);
      w.u8((uint8_t)queueLen);
    }
  }

  /* ---- lengths and the vector ---- */
  const uint32_t hdrLen = (uint32_t)w.pos();
  const uint64_t total = hdrLen + payloadLen;
  if (total > UINT32_MAX || total + *totalSize_p > UINT32_MAX) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_MAX_TOTAL_MSGSIZE_EXCEEDED, KORCLIENT_LOG_WARNING,
                                "Invalid message size of %llu versus maximum of %u in korClient_session_send for "
                                "session '%s'",
                                (unsigned long long)total, (unsigned)UINT32_MAX, sessionName(session_p));
  }
  _korClient_storeBe32(lengths_p, hdrLen);
  _korClient_storeBe32(lengths_p + 4, (uint32_t)total);
  _korClient_ioVector_t *v_p = vector_p + *vectorCount_p;
  *v_p++ = {hdr_p, hdrLen};
  const uint32_t sections_a[] = {kXmlPart, kAttachPart, kMetaPart, kHdrPart, kUserPropPart};
  for (uint32_t part : sections_a) {
    if (parts.size(part) != 0) *v_p++ = {const_cast<uint8_t *>(parts.data(part)), parts.size(part)};
  }
  *vectorCount_p = (uint32_t)(v_p - vector_p);
  *curKwpHdr_p = hdr_p + hdrLen;
  *totalSize_p += (uint32_t)total;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_createDirectMsgForPublish(
  struct _korClient_session *session_p, const korClient_bufInfo_t *bufInfo_p, uint32_t bufInfoSize, uint32_t flags,
  struct _korClient_msg *msg_p, struct _korClient_ioVector *vector_p, uint32_t *vectorCount_p, uint8_t **curKwpHdr_p,
  uint32_t *totalSize_p)
{
  return _korClient_createMsgForPublish(session_p, bufInfo_p, bufInfoSize, flags, 0, msg_p, vector_p, vectorCount_p,
                                        curKwpHdr_p, totalSize_p, nullptr);
}
