/*
 * korClientKwpAdCtl.cpp: guaranteed-delivery control (protocol 9) and transaction control
 * (protocol 19 and protocol 9 type 11): every builder, and the reader of their payloads.
 *
 * A payload is a version byte, the message type and the payload length (versions 1 and 2:
 * type in the high nibble of byte 1 and a 12-bit count of 32-bit words, the payload padded to
 * a multiple of 4; versions 3 and 4: a type byte and a 4-byte count of bytes, no padding),
 * then typed parameters: a first byte (bits 7-6 the unknown-handling code, bits 5-0 the type),
 * a total-length byte (0: a 4-byte total follows) and the value.
 *
 * Builders write through one writer over a write cursor: a message that does not fit its
 * buffer, or a name too long for its length byte, is refused whole (never cut). The reader
 * walks the payload twice: once to check every parameter's extent and value size, then, only
 * when all of it is good, to store what it carries.
 */
#include <stdio.h>
#include <string.h>

#include "_korClientBytes.h"
#include "_korClientFailure.h"
#include "_korClientFlow.h"
#include "_korClientKwp.h"
#include "_korClientOS.h"
#include "_korClientPubFlow.h"
#include "_korClientSession.h"
#include "_korClientTransactedSession.h"

namespace {

/* Parameter first bytes as the builders write them. */
enum : uint8_t {
  // Each first byte packs two things: 0x81 is handling code 2 with type 1, 0x0A is code 0 with
  // type 10, and 0xB3 is code 2 with type 51. The reader compares the low six bits alone, so the
  // code may differ between sender and receiver without changing which parameter is meant.
  kLastMsgIdSent = 0x81,
  kLastMsgIdAcked = 0x82,
  kWindow = 0x83,
  kAppAckRange = 0x85,
  kFlowId = 0x86,
  kQueueName = 0x87,
  kTeName = 0x88,
  kTopic = 0x89,
  kFlowName = 0x0A,
  kDurability = 0x0B,
  kAccessType = 0x0C,
  kSelector = 0x0D,
  kLastMsgIdRx = 0x10,
  kPermissions = 0x11,
  kFlowType = 0x92,
  kQuota = 0x13,
  kMaxMsgSize = 0x14,
  kRespectsTtl = 0x16,
  kTxCtlType = 0x97,
  kTxSessionId = 0x98,
  kTxSessionName = 0x99,
  kTxId = 0x9A,
  kPubFlowDescriptor = 0x9C,
  kConsumerFlowDescriptors = 0x9E,
  kNoLocal = 0x1F,
  kActiveFlowInd = 0x20,
  kActiveFlowIndWanted = 0x21,
  kEndpointBehaviour = 0x22,
  // Type 36, the form of the acknowledged range that puts a 4-byte publisher id before the two
  // message ids. Type 5 (kAppAckRange) carries the two ids without it.
  kAppAckRangePub = 0xA4,
  kCutThrough = 0x26,
  kMaxRedelivery = 0x2A,
  kReplayStart = 0xB3,
  kEndpointErrorId = 0x34,
  kGetStateAndId = 0x37,
  kPartitionGroupId = 0x38
};

/* Header parameters of these messages. */
constexpr uint8_t kHdrCorrelationTag = 0x23;
// The same byte value as kTxSessionId. The two do not clash, because header parameters and payload
// parameters are numbered separately and one is written only before beginPayload, the other only
// after it.
constexpr uint8_t kHdrTopic = 0x98;
constexpr uint8_t kHdrResponse = 0x08;
/* The destination a commit or rollback carries below version 4. */
constexpr char kPassThroughTopic[] = "#P2P/ADCTRLPASSTHRU";

/* Transaction control message types (parameter 23). */
enum : uint8_t { kTxOpen = 0, kTxClose = 1, kTxCommit = 2, kTxRollback = 3, kTxResume = 6 };

/* Flow types (parameter 18). */
constexpr uint8_t kFlowTypeBrowser = 2;
constexpr uint8_t kFlowTypeConsumerRedelivery = 3;

/* Endpoint behaviour, byte 0 (parameter 34). */
constexpr uint8_t kBehaviourReject = 0x20;
constexpr uint8_t kBehaviourDiscard = 0x10;
// This bit can be combined with one of the two discard choices in the same byte: cut-through with
// reject gives 0x80 | 0x20 = 0xA0.
constexpr uint8_t kBehaviourCutThrough = 0x80;

/* One consumer flow descriptor of a commit, and a poisoned publisher or consumer id. */
constexpr uint32_t kConsumerDescriptorSize = 36;
// Written in place of a real flow id when the client already knows that the transaction must not
// commit. See the version 4 branches of the commit builder and of consumerDescriptors.
constexpr uint32_t kPoisonedFlowId = 0xFFFFFFFFu;
/* With this many transacted flows (or more) the consumer descriptors take the 4-byte length. */
constexpr uint32_t kLongFormFlows = 8;

/* Limits of the short layouts: a 12-bit count of words. */
constexpr uint32_t kMaxShortPayload = 0xFFFu * 4u;
constexpr uint32_t kV2MaxHeader = _KORCLIENT_KWP_V2_MAX_HDR_SIZE;
constexpr uint32_t kV2MaxTotal = _KORCLIENT_KWP_V2_MAX_TOTAL_SIZE;

/* The 24 bits of a correlation tag. */
constexpr uint32_t kTagMask = 0xFFFFFFu;

/* The buffers the unbind, flow-change and close-flow builders refuse as too small, whatever
 * their message needs. */
constexpr uint32_t kSmallestFixedBuffer = 32;

inline const char *sessionName(const _korClient_session_t *session_p)
{
  // An absent session becomes an empty text, so log calls can hand the result to a %s without
  // testing the session first.
  return session_p != nullptr ? session_p->debugName_a : "";
}

inline int adVersionOf(const _korClient_session_t *session_p)
{
  // An absent session yields 0, which longLayout treats as the short layout. The reader updates
  // the stored version from incoming messages, so the layout of later requests on the session can
  // change.
  return session_p != nullptr ? session_p->connectProps.adCtrlVersion : 0;
}

inline bool longLayout(int adVersion)
{
  return adVersion >= 3;
}

inline bool kwpV3Of(const _korClient_session_t *session_p)
{
  // The version of the message header is chosen separately from the version of the payload: a
  // version-3 header can carry a short payload and the reverse. With no session the header is
  // version 3 while adVersionOf gives 0, hence a short payload.
  return session_p == nullptr || session_p->rtrCapabilities.kwpV3;
}

/* The payload's head: versions 3 and 4 a type byte and a 4-byte length, versions 1 and 2 the
 * type in the high nibble and a 12-bit count of words (filled in by storePayloadLength). */
void payloadHead(_korClient_writeCursor &c, int adVersion, uint32_t type)
{
  // The head takes 6 bytes in the long layout and 3 in the short one. The reader's headLen uses
  // the same two numbers, so both places have to change together.
  if (longLayout(adVersion)) {
    c.u8((uint8_t)adVersion);
    c.u8((uint8_t)type);
    c.reserve(4);
  } else {
    c.u8((uint8_t)(adVersion & 0x3F));
    // Only the low four bits of the type survive the shift, so a type above 15 cannot be sent in
    // the short layout. The low nibble starts as zero and later takes the top four bits of the
    // word count.
    c.u8((uint8_t)(type << 4));
    c.u8(0);
  }
}

/* Stores a payload's length at its length field (byte 2 of the long head, byte 1 of the
 * short one, whose high nibble holds the type). */
void storePayloadLength(uint8_t *len_p, int adVersion, uint32_t payloadLen)
{
  // The length counts the head itself, as the reader expects when it compares the field with the
  // whole payload size.
  if (longLayout(adVersion)) {
    _korClient_storeBe32(len_p, payloadLen);
  } else {
    // The payload must already be padded, since the division drops a remainder. A payload of 4100
    // bytes is 1025 words, 0x401: the low nibble of the first byte becomes 4 and the second byte
    // 0x01.
    const uint32_t words = payloadLen / 4u;
    // The high nibble is kept because payloadHead has put the message type there. Storing the
    // length a second time is harmless for the same reason: only the length bits are replaced.
    len_p[0] = (uint8_t)((len_p[0] & 0xF0u) | ((words >> 8) & 0x0Fu));
    len_p[1] = (uint8_t)(words & 0xFFu);
  }
}

/* The length field of a payload head. */
inline size_t payloadLengthAt(int adVersion)
{
  return longLayout(adVersion) ? 2 : 1;
}

/*
 * Writes one guaranteed-control message: the basic header, header parameters, the payload
 * head and its parameters; finish() pads and fills in the lengths. Every write goes through
 * the cursor, so one failed() test at the end says whether the message fit.
 */
class AdCtlWriter {
public:
  // The basic header is written as soon as the writer exists: 12 bytes for version 3, 8 bytes for
  // version 2. After that the order is fixed: header parameters, beginPayload, payload parameters,
  // finish. The lengths are unknown at this point, so their places are only reserved.
  AdCtlWriter(uint8_t *msg_p, uint32_t capacity, const _korClient_session_t *session_p, uint32_t protocol,
              uint8_t extraB0V3 = 0)
      : msg_p_(msg_p), w_(msg_p, capacity), v3_(kwpV3Of(session_p)), adVersion_(adVersionOf(session_p))
  {
    if (v3_) {
      // The extra bits reach byte 0 of a version-3 header only; with a version-2 header the
      // argument has no effect.
      w_.u8((uint8_t)(3u | extraB0V3));
      w_.u8((uint8_t)protocol);
      w_.u8(0);
      w_.u8(_KORCLIENT_KWP_B3_CONTROL);
      // Two 4-byte fields: the header length at offset 4 and the total length at offset 8, both
      // filled in by storeHeaderLengths.
      w_.reserve(8);
    } else {
      w_.u8(2);
      w_.u8((uint8_t)protocol);
      w_.reserve(2); /* the header length in words */
      w_.u8(_KORCLIENT_KWP_B3_CONTROL);
      // Room for the 3-byte total length at offset 5.
      w_.reserve(3);
    }
  }

  int adVersion() const { return adVersion_; }

  /* ---- header parameters ---- */
  void tag(uint32_t correlationTag)
  {
    // This parameter has no length byte: the three tag bytes follow its first byte directly, which
    // makes four bytes in all.
    w_.u8(kHdrCorrelationTag);
    // Higher bits are dropped, so 0x01000005 goes out as 5. A caller that matches answers by tag
    // has to compare 24 bits.
    w_.be24(correlationTag & kTagMask);
  }
  void topic(const char *topic_p)
  {
    // The count includes the terminating zero, and the length byte adds the two head bytes. The
    // pass-through topic has 19 characters, so n is 20 and the length byte 22. The length is not
    // checked here as it is in param, so this is for short constant texts.
    const size_t n = strlen(topic_p) + 1;
    w_.u8(kHdrTopic);
    w_.u8((uint8_t)(n + 2));
    w_.bytes(topic_p, n);
  }
  void response(int32_t code, const char *text_p)
  {
    // The text goes out without a terminating zero. Its length byte covers two head bytes, four
    // bytes of code and the text: "OK" gives 8.
    const size_t n = strlen(text_p);
    w_.u8(kHdrResponse);
    w_.u8((uint8_t)(n + 6));
    w_.be32((uint32_t)code);
    w_.bytes(text_p, n);
  }

  /* Ends the header (a version-2 header is padded to whole words) and starts the payload. */
  void beginPayload(uint32_t type)
  {
    // The version-2 header length is a count of words, so the header must end on a multiple of 4.
    // A commit below version 4 has 8 + 22 + 4 = 34 bytes here and is padded to 36. The failed()
    // test ends the loop once a byte is refused, whatever the cursor's position does then.
    if (!v3_) {
      while ((w_.pos() & 3u) != 0 && !w_.failed()) w_.u8(0);
    }
    hdrLen_ = (uint32_t)w_.pos();
    // Everything finish computes for the payload is measured from here: its padding, its length
    // and the place of its length field. No header parameter may be written after this point, as
    // it would be counted as payload.
    payload_ = hdrLen_;
    payloadHead(w_, adVersion_, type);
  }

  /* ---- payload parameters ---- */
  /* A parameter in the 1-byte length form; a value too long for it fails the message. */
  void param(uint8_t first, const void *value_p, size_t n)
  {
    // The length byte counts the two head bytes too, so the longest value is 253 bytes. Failing
    // the cursor, rather than returning an error, lets the builders write on without checks and
    // learn of it in finish.
    if (n + 2 > 255) {
      w_.fail();
      return;
    }
    w_.u8(first);
    w_.u8((uint8_t)(n + 2));
    // A value of no bytes may come with a null pointer, as empty() passes it.
    w_.bytes(value_p, n);
  }
  /* A parameter in the 1-byte form when it fits, else in the 4-byte form. */
  void paramAnyLength(uint8_t first, const void *value_p, size_t n, bool forceLong = false)
  {
    // A selector of 253 bytes, its zero included, still takes the short form with length byte 255.
    // One byte more takes the long form with a total of 260.
    if (!forceLong && n + 2 <= 255) {
      param(first, value_p, n);
      return;
    }
    w_.u8(first);
    // A zero length byte announces the 4-byte total. That total counts all six head bytes: the
    // first byte, this zero and the four length bytes.
    w_.u8(0);
    w_.be32((uint64_t)n + 6);
    w_.bytes(value_p, n);
  }
  // A flag parameter: its presence is the whole message, and its length byte is 2.
  void empty(uint8_t first) { param(first, nullptr, 0); }
  void u8(uint8_t first, uint8_t v) { param(first, &v, 1); }
  void be16(uint8_t first, uint16_t v)
  {
    uint8_t b[2];
    _korClient_storeBe16(b, v);
    param(first, b, sizeof(b));
  }
  void be32(uint8_t first, uint32_t v)
  {
    uint8_t b[4];
    _korClient_storeBe32(b, v);
    param(first, b, sizeof(b));
  }
  void be64(uint8_t first, uint64_t v)
  {
    uint8_t b[8];
    _korClient_storeBe64(b, v);
    param(first, b, sizeof(b));
  }
  /* The ids of a transaction and of the one after it, as requests below version 4 carry them. */
  void txIds(uint32_t transactionId)
  {
    uint8_t ids_a[8];
    _korClient_storeBe32(ids_a, transactionId);
    // The second id is computed here, not kept anywhere. Being unsigned, it wraps to 0 after
    // 0xFFFFFFFF.
    _korClient_storeBe32(ids_a + 4, transactionId + 1);
    param(kTxId, ids_a, sizeof(ids_a));
  }
  /* A text with its terminating zero. */
  void text(uint8_t first, const char *text_p) { param(first, text_p, strlen(text_p) + 1); }
  /* Raw value bytes of a parameter whose head the caller wrote. */
  _korClient_writeCursor &cursor() { return w_; }

  /* Pads (versions 1 and 2), writes the lengths and the total into *bufLen_p; false (and
   * *bufLen_p 0) when the message did not fit or breaks a limit of its layout. */
  bool finish(uint32_t *bufLen_p)
  {
    // The padding is counted from the start of the payload. An unbind in the short layout has 3 +
    // 6 = 9 bytes of payload, grows to 12 and is stored as 3 words. On entry *bufLen_p still holds
    // the caller's capacity; on success it becomes the message length.
    if (!longLayout(adVersion_)) {
      while (((w_.pos() - payload_) & 3u) != 0 && !w_.failed()) w_.u8(0);
    }
    const size_t total = w_.pos();
    const size_t payloadLen = total - payload_;
    bool ok = !w_.failed();
    // The 12-bit word count ends at 4095 words, or 16380 bytes. Without this test a longer payload
    // would fit the buffer but have the top of its length cut off.
    if (ok && !longLayout(adVersion_) && payloadLen > kMaxShortPayload) ok = false;
    // The same kind of limit for the version-2 header fields: the header length and the total both
    // have fixed widths there.
    if (ok && !v3_ && (hdrLen_ > kV2MaxHeader || total > kV2MaxTotal)) ok = false;
    if (!ok) {
      *bufLen_p = 0;
      // Parts of the message may already lie in the buffer, so a caller must go by the result or
      // by the zero length, not by the buffer's contents.
      return false;
    }
    // The lengths are patched in last, straight through msg_p_, because the cursor has moved past
    // them. This is done only after every limit has held.
    storePayloadLength(msg_p_ + payload_ + payloadLengthAt(adVersion_), adVersion_, (uint32_t)payloadLen);
    storeHeaderLengths(msg_p_, v3_, hdrLen_, (uint32_t)total);
    *bufLen_p = (uint32_t)total;
    return true;
  }

  // Needs a version-2 hdrLen that is a multiple of 4, which beginPayload ensures. The total covers
  // header and payload together.
  static void storeHeaderLengths(uint8_t *msg_p, bool v3, uint32_t hdrLen, uint32_t total)
  {
    if (v3) {
      _korClient_storeBe32(msg_p + 4, hdrLen);
      _korClient_storeBe32(msg_p + 8, total);
    } else {
      const uint32_t words = hdrLen / 4u;
      // A header of 12 bytes is 3 words, giving 0 in the low nibble of byte 2 and 3 in byte 3. The
      // high nibble of byte 2 is left as it was.
      msg_p[2] = (uint8_t)((msg_p[2] & 0xF0u) | ((words >> 8) & 0x0Fu));
      msg_p[3] = (uint8_t)(words & 0xFFu);
      _korClient_storeBe24(msg_p + 5, total);
    }
  }

private:
  // Kept beside the cursor so that finish can go back and fill in the length fields.
  uint8_t *msg_p_;
  _korClient_writeCursor w_;
  bool v3_;
  int adVersion_;
  // This and payload_ stay 0 until beginPayload sets both to the same position, so finish gives
  // meaningful lengths only after beginPayload has run.
  uint32_t hdrLen_ = 0;
  size_t payload_ = 0;
};

/* A builder's refusal: logged and stored, nothing to send. */
#define REFUSED(bufLen_p, ...)                                                                                         \
  (*(bufLen_p) = 0, _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INSUFFICIENT_SPACE, KORCLIENT_LOG_ERROR, __VA_ARGS__))

/* Finishes a request about a transacted session; one that does not fit is refused whole. */
korClient_returnCode_t finishTxRequest(AdCtlWriter &w, uint32_t *bufLen_p, uint32_t capacity, const char *what_p,
                                       const char *txName_p)
{
  if (w.finish(bufLen_p)) return KORCLIENT_OK;
  // The capacity comes in as its own argument because finish has already set *bufLen_p to 0, and
  // the message should report the size that was too small.
  return REFUSED(bufLen_p, "Buffer of length %d, not large enough for %s of transacted session '%s'", (int)capacity,
                 what_p, txName_p);
}

/* The start of an open or resume of a transacted session, tagged with its number. */
void beginTxSessionRequest(AdCtlWriter &w, const _korClient_transactedSession_t *ts_p, uint8_t txCtlType)
{
  // The tag goes first because it is a header parameter; beginPayload closes the header. Only the
  // low 24 bits of the session number are sent.
  w.tag(ts_p->transactedSessionNum);
  // The control type is the first payload parameter of an open or resume; the two callers then
  // append what differs between them.
  w.beginPayload(_KORCLIENT_KWPv2_ADCTL_TRANSACTION_CTRL_MSG_TYPE);
  w.u8(kTxCtlType, txCtlType);
}

void logTxSessionRequest(const char *what_p, const _korClient_transactedSession_t *ts_p)
{
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                     "Created %s Transaction Message, TransactedSessionName '%s', transaction ID: (%d, %d) on "
                     "session '%s'",
                     what_p, ts_p->transactedSessionName_a, (int)ts_p->transactionId, (int)(ts_p->transactionId + 1),
                     sessionName(ts_p->session_p));
}

/* The publisher's two message ids and window as a handshake or flow open carries them. */
struct PublisherIds {
  // Both ids stay 0 when there is no publisher or it is still in its initial state, so a handshake
  // can be written from this struct in every case.
  uint64_t lastSent = 0;
  uint64_t lastAcked = 0;
};

PublisherIds handshakeIds(_korClient_assuredPublisher_pt pub_p)
{
  PublisherIds ids;
  if (pub_p == nullptr || _korClient_pubFlow_isInit(pub_p)) return ids;
  ids.lastSent = _korClient_pubFlow_getLastMsgIdSent(pub_p);
  // With nothing outstanding, all that was sent has been acknowledged, so the two ids are equal.
  if (_korClient_pubFlow_isFirstUnAckedEmpty(pub_p)) {
    ids.lastAcked = ids.lastSent;
  } else {
    // The last acknowledged id is taken as the one just before the oldest outstanding message:
    // with ids 11 to 15 unacknowledged it is 10.
    const uint64_t first = _korClient_pubFlow_getFirstUnAckedId(pub_p);
    // An id of 0 is kept at 0; subtracting would wrap to the largest 64-bit number and claim that
    // everything was acknowledged.
    ids.lastAcked = first != 0 ? first - 1 : 0;
  }
  return ids;
}

inline uint8_t windowByte(uint32_t window)
{
  // The window field is one byte. A window of 300 is sent as 255; a plain cast would send 44.
  return window > 255 ? (uint8_t)255 : (uint8_t)window;
}

/* The endpoint name of a provisioning or deletion request. */
void endpointName(AdCtlWriter &w, const _korClient_endpoint_t *ep_p)
{
  // Any kind other than a queue is named as a topic endpoint. The name goes out with its
  // terminating zero, so at most 252 characters fit before param fails the message.
  w.text(ep_p->epId == _KORCLIENT_FLOW_QUEUE ? kQueueName : kTeName, ep_p->epName);
}

/* The attributes asked of an endpoint that a provisioning request or a non-durable bind
 * creates, after its access type; extraBehaviour adds bits to the behaviour flags, which are
 * then written even when no discard behaviour was asked for. */
void endpointAttrs(AdCtlWriter &w, const _korClient_endpointAttrs_t &a, uint8_t extraBehaviour)
{
  // Each attribute is sent only when its own "requested" flag is set, so a value left at its
  // default is not mistaken for a wish of the application.
  if (a.epPermissionsRequested) w.be32(kPermissions, a.epPermissions);
  if (a.quotaMbRequested) w.be32(kQuota, a.quotaMb);
  if (a.maxMsgSzRequested) w.be32(kMaxMsgSize, a.maxMsgSz);
  // Discard choice and extra bits share one parameter. Cut-through alone gives 0x80, and together
  // with discarding 0x90.
  if (a.discardBehaviourRequested || extraBehaviour != 0) {
    uint8_t b0 = 0;
    if (a.discardBehaviourRequested) {
      // Whatever is not the reject setting is sent as discard.
      b0 = a.discardBehaviour == _KORCLIENT_ENDPOINT_REJECT_MSG ? kBehaviourReject : kBehaviourDiscard;
    }
    const uint8_t b[2] = {(uint8_t)(b0 | extraBehaviour), 0};
    w.param(kEndpointBehaviour, b, sizeof(b));
  }
  if (a.epRespectsTTLRequested) w.u8(kRespectsTtl, a.epRespectsTTL ? 1 : 0);
  if (a.maxMsgRedeliveryRequested) w.u8(kMaxRedelivery, (uint8_t)a.maxMsgRedelivery);
}

korClient_returnCode_t endpointRequest(uint8_t *msg_p, uint32_t *bufLen_p, _korClient_session_pt session_p,
                                       const _korClient_endpoint_t *ep_p, uint32_t corrId, bool create)
{
  // The state is tested before anything is built. NOT_READY is distinct from the failure given for
  // a small buffer, so a caller can tell "too early" from "too long". A null session takes the
  // same path and is logged with an empty name.
  if (session_p == nullptr || session_p->sessionState != _KORCLIENT_SESSION_STATE_ESTABLISHED) {
    if (create) {
      _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED, KORCLIENT_LOG_WARNING,
                                                  "Attempt to create an endpoint when session %s not established",
                                                  sessionName(session_p));
    } else {
      _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED, KORCLIENT_LOG_WARNING,
                                                  "Attempt to delete an endpoint when session %s not established",
                                                  sessionName(session_p));
    }
    *bufLen_p = 0;
    return KORCLIENT_NOT_READY;
  }
  // Saved because finish overwrites *bufLen_p, and the refusal text below needs the original
  // value.
  const uint32_t capacity = *bufLen_p;
  AdCtlWriter w(msg_p, capacity, session_p, _KORCLIENT_KWP_PROTOCOL_ADCTRL);
  w.tag(corrId);
  w.beginPayload(create ? _KORCLIENT_KWPv2_ADCTL_EP_CREATE_TYPE : _KORCLIENT_KWPv2_ADCTL_EP_DELETE_TYPE);
  endpointName(w, ep_p);
  // A deletion names the endpoint and nothing more; durability, access type and the other
  // attributes belong to creation only.
  if (create) {
    // Durability is sent as 1 for durable and 2 for non-durable, the same coding as in the bind
    // request.
    w.u8(kDurability, ep_p->epDurable ? 1 : 2);
    if (ep_p->attrs.epAccessTypeRequested) w.u8(kAccessType, (uint8_t)ep_p->attrs.epAccessType);
    endpointAttrs(w, ep_p->attrs, 0);
  }
  if (!w.finish(bufLen_p)) {
    return REFUSED(bufLen_p, "Buffer of length %d, not large enough for endpoint '%s' request on session '%s'",
                   (int)capacity, ep_p->epName, sessionName(session_p));
  }
  return KORCLIENT_OK;
}

/* The window a commit reports for a consumer flow. */
uint32_t commitWindow(const _korClient_flowFsm_t *flow_p)
{
  int32_t window = flow_p->windowSize;
  // A limit of -1 means that the unacknowledged window plays no part. Otherwise the smaller of the
  // two counts: with a window of 50 and 20 left in the unacknowledged window, 20 is reported.
  if (flow_p->flowProps.maxUnackedMsgs != -1 && flow_p->curUnackedWindowSize < window) {
    window = flow_p->curUnackedWindowSize;
  }
  // The counters are signed; a negative one is sent as 0, since the cast alone would turn it into
  // a huge window.
  return window < 0 ? 0u : (uint32_t)window;
}

/* One consumer descriptor; poisoned, it names no flow and claims one message. */
void consumerDescriptor(_korClient_writeCursor &c, const _korClient_transactedFlow_t *tf_p, bool poisoned)
{
  // The fields add up to 4 + 8 + 8 + 4 + 8 + 4 = 36 bytes. That must stay equal to
  // kConsumerDescriptorSize, because the parameter's length is computed from it before any
  // descriptor is written. The flow pointer must not be null; the caller skips such entries.
  const _korClient_flowFsm_t *flow_p = tf_p->flow_p;
  c.be32(poisoned ? kPoisonedFlowId : flow_p->flowId);
  c.be64(poisoned ? 0 : tf_p->firstMsgIdDelivered);
  c.be64(poisoned ? 0 : tf_p->lastMsgIdDelivered);
  c.be32(poisoned ? 1u : (uint32_t)tf_p->numMsgsDelivered);
  // The last received id and the window are the real ones even in a poisoned descriptor; only the
  // id, the range and the message count are replaced.
  c.be64(flow_p->lastMsgIdRx);
  c.be32(commitWindow(flow_p));
}

/* The consumer flow descriptors of a commit: the flows that delivered messages, first the
 * active ones, then those awaiting unbind. */
void consumerDescriptors(AdCtlWriter &w, const _korClient_transactedSession_t *ts_p)
{
  // Counted ahead of the writing because the length stands before the values. The filter used here
  // and the one in the writing loop must stay the same, or the length would not match the bytes
  // that follow.
  uint32_t count = 0;
  const _korClient_transactedFlow_t *lists_a[2] = {ts_p->flowInfo.head_p, ts_p->flowInfo.unbindPendingFlows_p};
  for (const _korClient_transactedFlow_t *list_p : lists_a) {
    for (const _korClient_transactedFlow_t *tf_p = list_p; tf_p != nullptr; tf_p = tf_p->next_p) {
      if (tf_p->numMsgsDelivered != 0 && tf_p->flow_p != nullptr) count++;
    }
  }
  // With no delivered messages the parameter is left out altogether, not sent empty.
  if (count == 0) return;
  const uint64_t valueLen = (uint64_t)count * kConsumerDescriptorSize;
  /* the 1-byte length holds at most 7 descriptors: flows awaiting unbind may add more than the
   * active count says */
  const bool longForm = ts_p->flowInfo.numFlows >= kLongFormFlows || valueLen + 2 > 255;
  // numFlows can select the long form even when few flows delivered: with 8 active flows of which
  // one delivered, the total is 36 + 6 = 42 in the 4-byte field. The value is written straight
  // through the cursor, since param needs it in one piece.
  _korClient_writeCursor &c = w.cursor();
  c.u8(kConsumerFlowDescriptors);
  if (longForm) {
    c.u8(0);
    c.be32(valueLen + 6);
  } else {
    c.u8((uint8_t)(valueLen + 2));
  }
  const int adVersion = w.adVersion();
  const char *name_p = sessionName(ts_p->session_p);
  for (int list = 0; list < 2; list++) {
    for (const _korClient_transactedFlow_t *tf_p = lists_a[list]; tf_p != nullptr; tf_p = tf_p->next_p) {
      // Same test as in the counting loop above.
      if (tf_p->numMsgsDelivered == 0 || tf_p->flow_p == nullptr) continue;
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                         "%s Request: flow %d, minAck %lld, maxAck %lld, msgCount %d, lastMsgIdRx %lld, session %s, "
                         "transactedSessionNum %d",
                         "Commit", (int)tf_p->flow_p->flowId, (long long)tf_p->firstMsgIdDelivered,
                         (long long)tf_p->lastMsgIdDelivered, (int)tf_p->numMsgsDelivered,
                         (long long)tf_p->flow_p->lastMsgIdRx, name_p, (int)ts_p->transactedSessionNum);
      /* flows awaiting unbind are never poisoned */
      const bool poisoned = adVersion >= 4 && list == 0 && (tf_p->rollbackOnly || !_korClient_isFlowXfer(tf_p->flow_p));
      // Poisoning exists from version 4 on. It applies to an active flow marked rollback-only, or
      // one for which _korClient_isFlowXfer is false. Below version 4 such a flow is reported with
      // its real id and range.
      if (poisoned) {
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Consumer flow RollbackOnly or unbound, poisoning commit or rollback.");
      }
      consumerDescriptor(c, tf_p, poisoned);
    }
  }
}

} /* namespace */

/* ===================================================================================== */
/* ==== guaranteed-delivery control builders                                          ==== */
/* ===================================================================================== */

extern "C" korClient_returnCode_t _korClient_createADCtlPubHandshake(uint8_t *msg_p, uint32_t *bufLen_p,
                                                                     struct _korClient_session *session_p)
{
  // The session must not be null here, though it may have no publisher; then both ids are 0, the
  // window is 1 and the flow name is left out.
  _korClient_assuredPublisher_pt pub_p = session_p->relPubFsm_p;
  const PublisherIds ids = handshakeIds(pub_p);
  uint32_t window = 1;
  // The real window is offered only when the session property asks for a windowed acknowledgement;
  // otherwise it stays 1.
  if (pub_p != nullptr && session_p->shared_p != nullptr && session_p->shared_p->sessionProps.adPubRouterWindowedAck) {
    window = _korClient_pubFlow_getWindowSize(pub_p);
  }
  const char *flowName_p = pub_p != nullptr ? _korClient_pubFlow_getFlowName(pub_p) : "";
  const uint32_t capacity = *bufLen_p;
  AdCtlWriter w(msg_p, capacity, session_p, _KORCLIENT_KWP_PROTOCOL_ADCTRL);
  w.beginPayload(_KORCLIENT_KWPv2_ADCTL_HANDSHAKE_MSG_TYPE);
  // Each id takes 10 bytes and the window 3. With a version-3 header and the long layout the
  // handshake without a name is 12 + 6 + 10 + 10 + 3 = 41 bytes.
  w.be64(kLastMsgIdAcked, ids.lastAcked);
  w.be64(kLastMsgIdSent, ids.lastSent);
  w.u8(kWindow, windowByte(window));
  if (flowName_p[0] != '\0') w.text(kFlowName, flowName_p);
  if (!w.finish(bufLen_p)) {
    return REFUSED(bufLen_p, "Buffer of length %d, not large enough for Publisher Handshake on session '%s'",
                   (int)capacity, sessionName(session_p));
  }
  // The logged window is the clamped one, so the log agrees with the byte that was sent.
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                     "Sending Publisher Handshake, last msgId Sent = %lld, last AckRx = %lld, window = %d on session "
                     "'%s'",
                     (long long)ids.lastSent, (long long)ids.lastAcked, (int)windowByte(window),
                     sessionName(session_p));
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_createADCtlPubHandshakeRespMsg(uint8_t *msg_p, uint32_t *bufLen_p,
                                                                            struct _korClient_session *session_p,
                                                                            int wantCorrelationTag,
                                                                            uint32_t correlationTag)
{
  _korClient_assuredPublisher_pt pub_p = session_p->relPubFsm_p;
  const uint32_t capacity = *bufLen_p;
  AdCtlWriter w(msg_p, capacity, session_p, _KORCLIENT_KWP_PROTOCOL_ADCTRL);
  // The tag is echoed only on request. Tag and response are header parameters and must come before
  // beginPayload.
  if (wantCorrelationTag) w.tag(correlationTag);
  w.response(200, "OK");
  w.beginPayload(_KORCLIENT_KWPv2_ADCTL_HANDSHAKE_MSG_TYPE);
  // Unlike the handshake itself, the response reports 0 as the last acknowledged id and carries
  // neither a last sent id nor a flow name.
  w.be64(kLastMsgIdAcked, 0);
  // Without a publisher the window is 0 here, where the handshake would say 1.
  w.u8(kWindow, windowByte(pub_p != nullptr ? _korClient_pubFlow_getWindowSize(pub_p) : 0));
  if (!w.finish(bufLen_p)) {
    return REFUSED(bufLen_p, "Buffer of length %d, not large enough for Publisher Handshake response on session '%s'",
                   (int)capacity, sessionName(session_p));
  }
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_createADCtlDteUnsubscribe(uint8_t *msg_p, uint32_t *bufLen_p,
                                                                       struct _korClient_session *session_p,
                                                                       const char *dteName, uint32_t correlationTag)
{
  const uint32_t capacity = *bufLen_p;
  AdCtlWriter w(msg_p, capacity, session_p, _KORCLIENT_KWP_PROTOCOL_ADCTRL);
  w.tag(correlationTag);
  w.beginPayload(_KORCLIENT_KWPv2_ADCTL_UNSUBSCRIBE_MSG_TYPE);
  // The name is sent without its terminating zero, in contrast to the bind and provisioning
  // requests, which use text(). A name over 253 bytes fails the message.
  w.param(kTeName, dteName, strlen(dteName));
  if (!w.finish(bufLen_p)) {
    return REFUSED(bufLen_p,
                   "Buffer of length %d, not large enough for unsubscribe of durable topic endpoint '%s' on session "
                   "'%s'",
                   (int)capacity, dteName, sessionName(session_p));
  }
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_createADFlowBind(uint8_t *msg_p, uint32_t *bufLen_p,
                                                              struct _korClient_flowFsm *flow_p)
{
  _korClient_session_pt session_p = flow_p->session_p;
  const _korClient_flowProperties_t &fp = flow_p->flowProps;
  const uint32_t capacity = *bufLen_p;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Flow Bind to %s (window = %d), lastMsgIdRx %llx, flow_p '%p', session %s",
                     fp.bindName, (int)flow_p->windowSize, (unsigned long long)flow_p->lastMsgIdRx, (void *)flow_p,
                     sessionName(session_p));
  AdCtlWriter w(msg_p, capacity, session_p, _KORCLIENT_KWP_PROTOCOL_ADCTRL);
  // The flow's own number serves as the tag, so an answer can be tied back to this flow; only its
  // low 24 bits are sent.
  w.tag(flow_p->flowNum);
  w.beginPayload(_KORCLIENT_KWPv2_ADCTL_BIND_MSG_TYPE);
  if (fp.bindEntity == _KORCLIENT_FLOW_QUEUE) {
    w.text(kQueueName, fp.bindName);
  } else {
    w.text(kTeName, fp.bindName);
    // The topic goes with a topic endpoint only, and is omitted when empty.
    if (fp.topic[0] != '\0') w.text(kTopic, fp.topic);
  }
  // A negative window becomes 0 before the clamp; converted directly it would be a large unsigned
  // number and come out as 255.
  w.u8(kWindow, windowByte(flow_p->windowSize < 0 ? 0u : (uint32_t)flow_p->windowSize));
  w.u8(kDurability, fp.bindEntityDurable ? 1 : 2);
  if (flow_p->flowName_a[0] != '\0') w.text(kFlowName, flow_p->flowName_a);
  // An id of 0 means that nothing has been received yet, so there is no position to resume from
  // and the parameter is omitted.
  if (flow_p->lastMsgIdRx != 0) w.be64(kLastMsgIdRx, flow_p->lastMsgIdRx);
  // One flow type at most is sent. Browsing wins when both settings are on, and an ordinary
  // consumer sends none.
  if (fp.browserMode) {
    w.u8(kFlowType, kFlowTypeBrowser);
  } else if (fp.consumerRedelivery) {
    w.u8(kFlowType, kFlowTypeConsumerRedelivery);
  }
  if (fp.selector_p != nullptr && fp.selector_p[0] != '\0') {
    // The selector is the one text of a bind that may exceed 253 bytes, hence the form that can
    // switch to the 4-byte length.
    w.paramAnyLength(kSelector, fp.selector_p, strlen(fp.selector_p) + 1);
  }
  if (flow_p->isEndpointErrorIdSet) w.be64(kEndpointErrorId, flow_p->lastEndpointErrorId);
  // A known partition group takes the place of a replay start. The replay start is sent only by a
  // flow that has not been bound before, so a later bind does not ask for the replay again.
  if (flow_p->isPartitionGroupIdSet) {
    w.be16(kPartitionGroupId, flow_p->partitionGroupId);
  } else if (!flow_p->hasBeenBound && fp.messageReplayType != _KORCLIENT_MESSAGE_REPLAY_NONE) {
    // One byte for the kind of start and at most 16 for its value. The parameter is then 3 bytes
    // long for the beginning, 11 for a time and 19 for a replication group message id.
    uint8_t replay_a[17];
    size_t n = 1;
    switch (fp.messageReplayType) {
      case _KORCLIENT_MESSAGE_REPLAY_TIME:
        replay_a[0] = 1;
        _korClient_storeBe64(replay_a + 1, fp.messageReplayStartTime);
        n = 9;
        break;
      case _KORCLIENT_MESSAGE_REPLAY_RGMID:
        replay_a[0] = 2;
        // The 16 id bytes are copied as they are, with no change of byte order, while the start
        // time above is stored big-endian.
        memcpy(replay_a + 1, flow_p->startLocationRgmid.replicationGroupMessageId, 16);
        n = 17;
        break;
      default:
        replay_a[0] = 0; /* from the beginning */
        break;
    }
    w.param(kReplayStart, replay_a, n);
  }
  // Both links are tested because a flow may have a transacted record that is not attached to a
  // session.
  if (flow_p->transactedFlow_p != nullptr && flow_p->transactedFlow_p->transactedSession_p != nullptr) {
    w.be32(kTxSessionId, flow_p->transactedFlow_p->transactedSession_p->transactedSessionId);
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "txFlow Bind to %s, lastMsgIdRx %llx, flow_p '%p', session %s", fp.bindName,
                       (unsigned long long)flow_p->lastMsgIdRx, (void *)flow_p, sessionName(session_p));
  }
  if (fp.noLocal) w.empty(kNoLocal);
  if (fp.wantActiveFlowInd) w.u8(kActiveFlowIndWanted, 1);
  const bool cutThrough = fp.forwardingMode == _KORCLIENT_FLOW_CUT_THROUGH;
  // The attributes are sent for a non-durable endpoint only, since the bind itself creates it. The
  // cut-through bit is handed to endpointAttrs so that it shares the behaviour parameter with a
  // discard choice.
  if (!fp.bindEntityDurable) {
    endpointAttrs(w, fp.attrs, cutThrough ? kBehaviourCutThrough : 0);
  } else if (cutThrough) {
    // For a durable endpoint the attributes are left out, so the cut-through bit needs a behaviour
    // parameter of its own. The two branches exclude each other, and the parameter appears once at
    // most.
    const uint8_t b[2] = {kBehaviourCutThrough, 0};
    w.param(kEndpointBehaviour, b, sizeof(b));
  }
  if (!w.finish(bufLen_p)) {
    return REFUSED(bufLen_p, "Buffer of length %d, not large enough for AD Bind Request", (int)capacity);
  }
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_createADFlowUnbind(uint8_t *msg_p, uint32_t *bufLen_p,
                                                                struct _korClient_session *session_p, uint32_t flowId,
                                                                const struct _korClient_unbindAckInfo *unbindAckInfo_p)
{
  const uint32_t capacity = *bufLen_p;
  // This lower limit does not replace the test after finish. With a version-3 header and the long
  // layout, an unbind with an error id takes 12 + 6 + 6 + 10 = 34 bytes, more than the 32 checked
  // here.
  if (capacity < kSmallestFixedBuffer) {
    return REFUSED(bufLen_p, "Buffer of length %d, not large enough for AD Unbind Request", (int)capacity);
  }
  AdCtlWriter w(msg_p, capacity, session_p, _KORCLIENT_KWP_PROTOCOL_ADCTRL);
  w.beginPayload(_KORCLIENT_KWPv2_ADCTL_UNBIND_MSG_TYPE);
  w.be32(kFlowId, flowId);
  // The error id is sent only when the caller passes the acknowledgement info; a null pointer is
  // the normal case without one.
  if (unbindAckInfo_p != nullptr) w.be64(kEndpointErrorId, unbindAckInfo_p->endpointErrorId);
  if (!w.finish(bufLen_p)) {
    return REFUSED(bufLen_p, "Buffer of length %d, not large enough for AD Unbind Request", (int)capacity);
  }
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_createADFlowAck(uint8_t *msg_p, uint32_t *bufLen_p,
                                                             struct _korClient_session *session_p, uint32_t flowId,
                                                             uint32_t windowSize, uint64_t lastMsgIdRx,
                                                             uint8_t **totalMsgLen_p, uint8_t **adCtlMsgLen_p,
                                                             bool cutThrough_b)
{
  // The acknowledgement is built in steps: this fixed part, then any number of ranges from
  // _korClient_addADFlowAppAck, then _korClient_ADFlowFinalAppAck. The later steps assume a buffer
  // of the constant size, so this one must not use more even if the caller offers it.
  const uint32_t capacity = *bufLen_p < _KORCLIENT_AD_FLOW_ACK_BUF_SIZE ? *bufLen_p : _KORCLIENT_AD_FLOW_ACK_BUF_SIZE;
  AdCtlWriter w(msg_p, capacity, session_p, _KORCLIENT_KWP_PROTOCOL_ADCTRL);
  w.beginPayload(_KORCLIENT_KWPv2_ADCTL_CLIENTACK_MSG_TYPE);
  w.be32(kFlowId, flowId);
  w.be64(kLastMsgIdAcked, lastMsgIdRx);
  w.u8(kWindow, windowByte(windowSize));
  if (cutThrough_b) w.empty(kCutThrough);
  // Taken before finish pads, because ranges are to follow the last parameter directly. A zero
  // byte left in between would be read as padding and end the parameter list.
  const uint32_t unpadded = (uint32_t)w.cursor().pos();
  if (!w.finish(bufLen_p)) {
    return REFUSED(bufLen_p, "Buffer of length %d, not large enough for AD Flow Ack on session '%s'", (int)capacity,
                   sessionName(session_p));
  }
  /* the finish above wrote the lengths of the fixed part; the final step writes them again */
  const bool v3 = (msg_p[0] & _KORCLIENT_KWP_B0_VERSION_MASK) == 3;
  // The header length is read back from the finished message to find the payload, as a word count
  // times 4 in version 2. The two pointers given to the caller address the total-length field and
  // the payload-length field, which the final step rewrites.
  const uint32_t hdrLen = v3 ? _korClient_loadBe32(msg_p + 4) : ((((uint32_t)msg_p[2] & 0x0Fu) << 8) | msg_p[3]) * 4u;
  *totalMsgLen_p = msg_p + (v3 ? 8 : 5);
  *adCtlMsgLen_p = msg_p + hdrLen + payloadLengthAt(adVersionOf(session_p));
  *bufLen_p = unpadded;
  // With a version-2 header and the short layout the fixed part is 8 + 3 + 6 + 10 + 3 = 30 bytes.
  // finish pads it to 32, but the caller gets 30, and the first range overwrites the padding.
  return KORCLIENT_OK;
}

extern "C" uint32_t _korClient_addADFlowAppAck(struct _korClient_flowFsm *flow_p, uint8_t *msg_p, uint32_t *bufLen_p,
                                               uint64_t firstMsgId, uint64_t lastMsgId, uint32_t publisherId,
                                               uint8_t outcome)
{
  // A range with no end or with its ends reversed adds nothing. The same unchanged length is
  // returned for a skipped range and for a full buffer; only the latter is logged here.
  if (lastMsgId == 0 || lastMsgId < firstMsgId) return *bufLen_p;
  const bool withPublisher = publisherId != _KORCLIENT_RELPUB_NO_PUBLISHER_ID;
  // For a flow in a transaction, a range without a publisher id is not written. A range with a
  // publisher id goes through even then.
  if (!withPublisher && flow_p != nullptr && flow_p->transactedFlow_p != nullptr) return *bufLen_p;
  const bool withOutcome = outcome != 1;
  /* the final step may add up to 3 bytes of padding */
  const uint32_t room = _KORCLIENT_AD_FLOW_ACK_BUF_SIZE - 3u;
  // Tested before the subtraction below, which is unsigned and would otherwise wrap to a huge
  // capacity.
  if (*bufLen_p > room) return *bufLen_p;
  _korClient_writeCursor c(msg_p + *bufLen_p, room - *bufLen_p);
  // The two ids take 16 bytes, a publisher id 4 more and an outcome 1 more. With the two head
  // bytes a range is between 18 and 23 bytes long.
  const uint32_t valueLen = (withPublisher ? 20u : 16u) + (withOutcome ? 1u : 0u);
  c.u8(withPublisher ? kAppAckRangePub : kAppAckRange);
  c.u8((uint8_t)(valueLen + 2));
  if (withPublisher) c.be32(publisherId);
  c.be64(firstMsgId);
  c.be64(lastMsgId);
  // Outcome 1 is the default and is expressed by leaving the byte out. Outcome 2 is sent as 1 and
  // any other value as 3.
  if (withOutcome) c.u8(outcome == 2 ? 1 : 3);
  if (c.failed()) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_WARNING,
                       "Flow acknowledgement of flow %u full: range %llu to %llu left for the next acknowledgement",
                       flow_p != nullptr ? flow_p->flowId : 0u, (unsigned long long)firstMsgId,
                       (unsigned long long)lastMsgId);
    // The length has not moved, so bytes already written beyond it do not count as part of the
    // message, and the ranges added earlier remain valid.
    return *bufLen_p;
  }
  *bufLen_p += (uint32_t)c.pos();
  return *bufLen_p;
}

extern "C" uint32_t _korClient_ADFlowFinalAppAck(uint8_t *msg_p, uint32_t *bufLen_p, struct _korClient_flowFsm *flow_p,
                                                 uint8_t *totalMsgLen_p, uint8_t *adCtlMsgLen_p)
{
  // The flow is needed only for its session's payload version, and that must be the version the
  // fixed part was built with. Without a flow the version is 0, hence the short layout.
  const int adVersion = adVersionOf(flow_p != nullptr ? flow_p->session_p : nullptr);
  const bool v3 = (msg_p[0] & _KORCLIENT_KWP_B0_VERSION_MASK) == 3;
  // Steps back from the length field to the version byte, because length and padding are counted
  // from the start of the payload.
  uint8_t *payload_p = adCtlMsgLen_p - payloadLengthAt(adVersion);
  uint32_t len = *bufLen_p;
  // The short layout counts words, so zeros are added here; the range step has kept 3 bytes free
  // for them. Continuing the 30-byte example, a range with an outcome adds 19 bytes: the payload
  // goes from 41 to 44 bytes, or 11 words, and the message from 49 to 52.
  if (!longLayout(adVersion)) {
    while (((uint32_t)(msg_p + len - payload_p) & 3u) != 0) msg_p[len++] = 0;
  }
  storePayloadLength(adCtlMsgLen_p, adVersion, (uint32_t)(msg_p + len - payload_p));
  // The header has not changed since the fixed part, so its own length stands and only the total
  // is rewritten, in the field width of the header version found in the message.
  if (v3) {
    _korClient_storeBe32(totalMsgLen_p, len);
  } else {
    _korClient_storeBe24(totalMsgLen_p, len);
  }
  *bufLen_p = len;
  return len;
}

extern "C" korClient_returnCode_t _korClient_createADProvisionCmd(uint8_t *msg_p, uint32_t *bufLen_p,
                                                                  struct _korClient_session *session_p,
                                                                  const struct _korClient_endpoint *endpoint_p,
                                                                  uint32_t corrId)
{
  return endpointRequest(msg_p, bufLen_p, session_p, endpoint_p, corrId, true);
}

extern "C" korClient_returnCode_t _korClient_createADDeleteEPCmd(uint8_t *msg_p, uint32_t *bufLen_p,
                                                                 struct _korClient_session *session_p,
                                                                 const struct _korClient_endpoint *endpoint_p,
                                                                 uint32_t corrId)
{
  return endpointRequest(msg_p, bufLen_p, session_p, endpoint_p, corrId, false);
}

extern "C" korClient_returnCode_t _korClient_createADFlowChangeResponse(uint8_t *msg_p, uint32_t *bufLen_p,
                                                                        struct _korClient_session *session_p,
                                                                        uint32_t flowId, int result)
{
  const uint32_t capacity = *bufLen_p;
  // The response's exact need is computed further down; this first test refuses very small buffers
  // before any work is done.
  if (capacity < kSmallestFixedBuffer) {
    return REFUSED(bufLen_p, "Buffer of length %d, not large enough for AD Flow Change Response", (int)capacity);
  }
  /* the payload first, then the generic response around it */
  uint8_t payload_a[16];
  // Sixteen bytes are enough in either layout: the long one needs 6 + 6 + 3 = 15, the short one 3
  // + 6 + 3 = 12. A further parameter would need a larger array.
  _korClient_writeCursor c(payload_a, sizeof(payload_a));
  const int adVersion = adVersionOf(session_p);
  payloadHead(c, adVersion, _KORCLIENT_KWPv2_ADCTL_FLOW_CHANGE_UPDATE_MSG_TYPE);
  c.u8(kFlowId);
  c.u8(6);
  c.be32(flowId);
  c.u8(kActiveFlowInd);
  c.u8(3);
  // Only a result of 1 reports the flow as active. The error result -1 goes out as inactive
  // together with the 400 response.
  c.u8(result == 1 ? 1 : 0);
  if (!longLayout(adVersion)) {
    while ((c.pos() & 3u) != 0) c.u8(0);
  }
  const uint32_t payloadLen = (uint32_t)c.pos();
  // The payload has its own cursor rather than an AdCtlWriter, so its length is stored by hand,
  // after the padding is counted in.
  storePayloadLength(payload_a + payloadLengthAt(adVersion), adVersion, payloadLen);
  const char *text_p = result == -1 ? "Unknown Flow Id" : "OK";
  const int32_t code = result == -1 ? 400 : 200;
  /* basic header, response parameter and payload */
  const uint32_t need = _KORCLIENT_KWP_V3_BASIC_HDR_SIZE + 6u + (uint32_t)strlen(text_p) + payloadLen;
  // The needed size is worked out first because the shared response builder writes straight into
  // msg_p. For an unknown flow in the long layout that is the basic header plus 6 + 15 + 15 bytes.
  if (need > capacity) {
    return REFUSED(bufLen_p, "Buffer of length %d, not large enough for AD Flow Change Response", (int)capacity);
  }
  const korClient_bufInfo_t payload = {payload_a, payloadLen};
  _korClient_createRespMsg(msg_p, bufLen_p, _KORCLIENT_KWP_PROTOCOL_ADCTRL, 0, 0, code, text_p, &payload);
  return KORCLIENT_OK;
}

/* ===================================================================================== */
/* ==== transaction control builders                                                  ==== */
/* ===================================================================================== */

extern "C" korClient_returnCode_t _korClient_createADCtlTransactedSessionResume(
  uint8_t *msg_p, uint32_t *bufLen_p, struct _korClient_transactedSession *ts_p)
{
  _korClient_session_pt session_p = ts_p->session_p;
  const uint32_t capacity = *bufLen_p;
  AdCtlWriter w(msg_p, capacity, session_p, _KORCLIENT_KWP_PROTOCOL_ADCTRL);
  beginTxSessionRequest(w, ts_p, kTxResume);
  w.text(kTxSessionName, ts_p->transactedSessionName_a);
  const _korClient_transactedSessionState_t state = ts_p->transactedSessionState;
  // A session that was interrupted while a commit or rollback was pending does not know how it
  // ended, so the resume also asks for the state and id. All three states count, provided that a
  // transaction id has been assigned.
  if (ts_p->transactionId != 0 && (state == _KORCLIENT_TRANSACTED_SESSION_STATE_COMMITTING ||
                                   state == _KORCLIENT_TRANSACTED_SESSION_STATE_ROLLING_BACK ||
                                   state == _KORCLIENT_TRANSACTED_SESSION_STATE_COMMIT_ROLLING_BACK)) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                       "Sending TRANSACTION_GET_SESSION_STATE_AND_ID because transactionId is %d and state is %d",
                       (int)ts_p->transactionId, (int)state);
    w.empty(kGetStateAndId);
  }
  const korClient_returnCode_t rc = finishTxRequest(w, bufLen_p, capacity, "resume", ts_p->transactedSessionName_a);
  if (rc == KORCLIENT_OK) logTxSessionRequest("Resume", ts_p);
  return rc;
}

extern "C" korClient_returnCode_t _korClient_createADCtlTransactedSessionOpen(uint8_t *msg_p, uint32_t *bufLen_p,
                                                                              struct _korClient_transactedSession *ts_p)
{
  _korClient_session_pt session_p = ts_p->session_p;
  const int adVersion = adVersionOf(session_p);
  // From version 4 on, a session that already has a name exists on the other side, so opening it
  // again becomes a resume. The capacity is passed on untouched, as nothing has been written yet.
  if (adVersion >= 4 && ts_p->transactedSessionName_a[0] != '\0') {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "transactedSessionName_a not empty (%s), sending resume request instead.",
                       ts_p->transactedSessionName_a);
    return _korClient_createADCtlTransactedSessionResume(msg_p, bufLen_p, ts_p);
  }
  const uint32_t capacity = *bufLen_p;
  AdCtlWriter w(msg_p, capacity, session_p, _KORCLIENT_KWP_PROTOCOL_ADCTRL);
  beginTxSessionRequest(w, ts_p, kTxOpen);
  // Below version 4 the client supplies the ids and the name, and an empty name is sent as a lone
  // zero byte. From version 4 on the request holds just the control type, since a session with a
  // name has taken the resume path above.
  if (adVersion < 4) {
    w.txIds(ts_p->transactionId);
    w.text(kTxSessionName, ts_p->transactedSessionName_a);
  }
  const korClient_returnCode_t rc = finishTxRequest(w, bufLen_p, capacity, "open", ts_p->transactedSessionName_a);
  if (rc == KORCLIENT_OK) logTxSessionRequest("Open", ts_p);
  return rc;
}

extern "C" korClient_returnCode_t _korClient_createADCtlFlowOpen(uint8_t *msg_p, uint32_t *bufLen_p,
                                                                 struct _korClient_transactedSession *ts_p)
{
  _korClient_session_pt session_p = ts_p->session_p;
  // The tag runs from 1 to 0xFFFFFF and then starts at 1 again, so 0 is not used and the value
  // fits its 24 bits. It advances on every call, even when the request is then refused for lack of
  // space.
  ts_p->correlationTag = ts_p->correlationTag >= kTagMask ? 1u : ts_p->correlationTag + 1u;
  _korClient_assuredPublisher_pt pub_p = ts_p->publisher_p;
  // The publisher's own last acknowledged id is used here, not the one handshakeIds derives from
  // the oldest outstanding message. A missing publisher gives zeros throughout, the window
  // included.
  const uint64_t lastAcked = pub_p != nullptr ? _korClient_pubFlow_getLastMsgIdAcked(pub_p) : 0;
  const uint64_t lastSent = pub_p != nullptr ? _korClient_pubFlow_getLastMsgIdSent(pub_p) : 0;
  const uint8_t window = windowByte(pub_p != nullptr ? _korClient_pubFlow_getWindowSize(pub_p) : 0);
  const char *flowName_p = pub_p != nullptr ? _korClient_pubFlow_getFlowName(pub_p) : "";
  const uint32_t capacity = *bufLen_p;
  AdCtlWriter w(msg_p, capacity, session_p, _KORCLIENT_KWP_PROTOCOL_ADCTRL);
  w.tag(ts_p->correlationTag);
  w.beginPayload(_KORCLIENT_KWPv2_ADCTL_OPENFLOW_MSG_TYPE);
  w.be64(kLastMsgIdAcked, lastAcked);
  w.be64(kLastMsgIdSent, lastSent);
  w.u8(kWindow, window);
  // Ties the new publisher flow to its transacted session, so the session must have received its
  // id before this is called.
  w.be32(kTxSessionId, ts_p->transactedSessionId);
  if (flowName_p[0] != '\0') w.text(kFlowName, flowName_p);
  if (finishTxRequest(w, bufLen_p, capacity, "open flow", ts_p->transactedSessionName_a) != KORCLIENT_OK)
    return KORCLIENT_FAIL;
  _KORCLIENT_LOG_SDK(
    KORCLIENT_LOG_DEBUG,
    "Created Open Flow, last msgId Sent = %lld, last AckRx = %lld, window = %d, TransactedSessionId=%d "
    "on session '%s'",
    (long long)lastSent, (long long)lastAcked, (int)window, (int)ts_p->transactedSessionId, sessionName(session_p));
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_createADCtlTransactionCommitOrRollback(
  uint8_t *msg_p, uint32_t *bufLen_p, struct _korClient_transactedSession *ts_p, bool isCommitRequest)
{
  _korClient_session_pt session_p = ts_p->session_p;
  const int adVersion = adVersionOf(session_p);
  const uint32_t capacity = *bufLen_p;
  // Unlike the other builders this one uses the transaction control protocol, and it sets the
  // guaranteed bit, which has an effect in a version-3 header only.
  AdCtlWriter w(msg_p, capacity, session_p, _KORCLIENT_KWP_PROTOCOL_TRANSCTRL, _KORCLIENT_KWP_B0_GUARANTEED);
  // The topic is a header parameter, so it has to be written before beginPayload, like the tag.
  if (adVersion < 4) w.topic(kPassThroughTopic);
  // Commit and rollback have a tag of their own, separate from the one that an open-flow request
  // advances.
  w.tag(ts_p->crCorrelationTag);
  w.beginPayload(_KORCLIENT_KWPv2_ADCTL_TRANSACTION_CTRL_MSG_TYPE);
  w.u8(kTxCtlType, isCommitRequest ? kTxCommit : kTxRollback);
  w.be32(kTxSessionId, ts_p->transactedSessionId);
  if (adVersion < 4) w.txIds(ts_p->transactionId);
  const char *what_p = isCommitRequest ? "Commit" : "Rollback";
  _korClient_assuredPublisher_pt pub_p = ts_p->publisher_p;
  // Both are required: the session was set up with a publisher, and the publisher object still
  // exists. The values read below tolerate a missing publisher, because the log lines print them
  // either way.
  const bool hasPublisher = ts_p->transactedSessionProps.hasPublisher == 1 && pub_p != nullptr;
  const uint32_t numSent = pub_p != nullptr ? _korClient_pubFlow_getNumMsgSent(pub_p) : 0;
  const uint32_t pubFlowId = pub_p != nullptr ? _korClient_pubFlow_getFlowId(pub_p) : 0;
  const uint64_t lastSent = pub_p != nullptr ? _korClient_pubFlow_getLastMsgIdSent(pub_p) : 0;
  const bool rollbackOnly = pub_p != nullptr && _korClient_pubFlow_isRollbackOnly(pub_p);
  // A publisher that sent nothing needs no descriptor, unless it is marked rollback-only: then one
  // is written even with a count of 0, so that the version 4 marking is not lost.
  if (hasPublisher && (numSent != 0 || rollbackOnly)) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                       "%s request: publisher id %d, numMsgSent %d, lastMsgIdSent %lld, correlationId: %d", what_p,
                       (int)pubFlowId, (int)numSent, (long long)lastSent, (int)ts_p->crCorrelationTag);
    uint8_t d_a[16];
    // The marked descriptor holds the reserved id, a count of 1 and a last id of 0, like the one
    // consumerDescriptor writes. Below version 4 the real figures are sent even for a
    // rollback-only publisher.
    if (adVersion >= 4 && rollbackOnly) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Publisher flow RollbackOnly, poisoning commit or rollback.");
      _korClient_storeBe32(d_a, kPoisonedFlowId);
      _korClient_storeBe32(d_a + 4, 1);
      _korClient_storeBe64(d_a + 8, 0);
    } else {
      // Four bytes of flow id, four of message count and eight of last message id fill the 16
      // bytes exactly.
      _korClient_storeBe32(d_a, pubFlowId);
      _korClient_storeBe32(d_a + 4, numSent);
      _korClient_storeBe64(d_a + 8, lastSent);
    }
    w.param(kPubFlowDescriptor, d_a, sizeof(d_a));
  } else {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                       "Not adding Pub Notify Param to commit! isCommitRequest: %d, hasPublisher: %d, NumMsgSent: %d",
                       (int)isCommitRequest, (int)hasPublisher, (int)numSent);
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Nevertheless: publisher id %d, numMsgSent %d, lastMsgIdSent %lld",
                       (int)pubFlowId, (int)numSent, (long long)lastSent);
  }
  // Only a commit reports what the consumers received; a rollback ends with the publisher part.
  if (isCommitRequest) consumerDescriptors(w, ts_p);
  if (finishTxRequest(w, bufLen_p, capacity, what_p, ts_p->transactedSessionName_a) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                     "Sending %s Transaction Message, TransactedSessionId %d, transaction ID: (%d, %d) on session '%s'",
                     isCommitRequest ? "Committing" : "Rollback", (int)ts_p->transactedSessionId,
                     (int)ts_p->transactionId, (int)(ts_p->transactionId + 1), sessionName(session_p));
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_createADCtlTransactedSessionClose(uint8_t *msg_p, uint32_t *bufLen_p,
                                                                               struct _korClient_session *session_p,
                                                                               uint32_t transactedSessionNum,
                                                                               const char *transactedSessionName_a,
                                                                               uint32_t transactedSessionId)
{
  const int adVersion = adVersionOf(session_p);
  const uint32_t capacity = *bufLen_p;
  AdCtlWriter w(msg_p, capacity, session_p, _KORCLIENT_KWP_PROTOCOL_ADCTRL);
  // The tag and, further down, the name are added for version 4 exactly, not for later versions.
  // Older versions identify the session by its id alone.
  if (adVersion == 4) w.tag(transactedSessionNum);
  w.beginPayload(_KORCLIENT_KWPv2_ADCTL_TRANSACTION_CTRL_MSG_TYPE);
  w.u8(kTxCtlType, kTxClose);
  w.be32(kTxSessionId, transactedSessionId);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                     "Sending Close Transacted Session Message, TransactedSessionId %d, on session '%s'",
                     (int)transactedSessionId, sessionName(session_p));
  if (adVersion == 4) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                       "Adding name to v4 Close Transacted Session Message, TransactedSessionName %s, on session '%s'",
                       transactedSessionName_a, sessionName(session_p));
    w.text(kTxSessionName, transactedSessionName_a);
  }
  if (finishTxRequest(w, bufLen_p, capacity, "close", transactedSessionName_a) != KORCLIENT_OK) return KORCLIENT_FAIL;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_createADCtlFlowClose(uint8_t *msg_p, uint32_t *bufLen_p,
                                                                  struct _korClient_transactedSession *ts_p)
{
  const uint32_t capacity = *bufLen_p;
  if (capacity < kSmallestFixedBuffer) {
    return REFUSED(bufLen_p, "Buffer of length %d, not large enough for clode flow Request", (int)capacity);
  }
  AdCtlWriter w(msg_p, capacity, ts_p->session_p, _KORCLIENT_KWP_PROTOCOL_ADCTRL);
  w.beginPayload(_KORCLIENT_KWPv2_ADCTL_CLOSEFLOW_MSG_TYPE);
  // Without a publisher the flow id is sent as 0. The message takes 12 + 6 + 6 = 24 bytes with a
  // version-3 header and the long layout, so the 32-byte limit above always leaves enough room.
  w.be32(kFlowId, ts_p->publisher_p != nullptr ? _korClient_pubFlow_getFlowId(ts_p->publisher_p) : 0);
  if (!w.finish(bufLen_p)) {
    return REFUSED(bufLen_p, "Buffer of length %d, not large enough for clode flow Request", (int)capacity);
  }
  return KORCLIENT_OK;
}

/* ===================================================================================== */
/* ==== the payload reader                                                            ==== */
/* ===================================================================================== */

namespace {

/* Parameter types the reader knows. */
enum : unsigned {
  // These are the low six bits of a parameter's first byte, the handling code removed. Some match
  // a builder constant (0x86 and 6 are both the flow id); others, such as 21, 27 and 29, have no
  // counterpart among the builders' payload constants.
  kTypeLastMsgIdSent = 1,
  kTypeLastMsgIdAcked = 2,
  kTypeWindow = 3,
  kTypeFlowId = 6,
  kTypeTeName = 8,
  kTypeFlowName = 10,
  kTypeAccessType = 12,
  kTypeLastMsgIdReceived = 16,
  kTypeGrantedPerms = 21,
  kTypeTxCtlType = 23,
  kTypeTxSessionId = 24,
  kTypeTxSessionName = 25,
  kTypeTxId = 26,
  kTypeTxSessionState = 27,
  kTypeTxPubAck = 29,
  kTypeNoLocal = 31,
  kTypeActiveFlow = 32,
  kTypeEndpointBehaviour = 34,
  kTypePublisherId = 35,
  kTypeMaxDeliveredUnacked = 49,
  kTypeEndpointErrorId = 52,
  kTypeRetransmitRequest = 53,
  kTypeSpoolerUniqueId = 54,
  kTypePartitionGroupId = 56
};

// Equal to the parser's full name size, so a name may fill that size with no zero; copyName then
// gives up the last byte. The limit for session names below is one less, which leaves room for the
// terminator.
constexpr uint32_t kNameValueMax = _KORCLIENT_PARSE_NAME_SIZE;
constexpr uint32_t kTxNameValueMax = _KORCLIENT_PARSE_TRANSACTED_SESSION_NAME_SIZE - 1;

/* The value size a known parameter must have (exactly, or at most), with its failure text:
 * "%s: Bad ... parameter size of %d, msg size (without header) is %d, on session '%s', %s". */
struct AdValueRule {
  // One rule per parameter type. The text is used as a format and must take the same five
  // arguments in the same order as checkAdParam passes them: parser name, value size, message
  // size, session name and network information.
  unsigned type;
  bool exact;
  uint32_t size;
  const char *text_p;
};
// applyAdParam reads values without checking their size and relies on this table. A type that is
// given a case there which reads the value therefore needs a rule here. Types without a rule, such
// as kTypeNoLocal, are accepted at any size.
constexpr AdValueRule kAdValueRules[] = {
  {kTypeLastMsgIdSent, true, 8,
   "%s: Bad ADCtrl lastMsgIDSent parameter size of %d, msg size (without header) is %d, on session '%s', %s"},
  {kTypeLastMsgIdAcked, true, 8,
   "%s: Bad ADCtrl lastMsgIDAcked parameter size of %d, msg size (without header) is %d, on session '%s', %s"},
  {kTypeWindow, true, 1,
   "%s: Bad ADCtrl windowSize parameter size of %d, msg size (without header) is %d, on session '%s', %s"},
  {kTypeFlowId, true, 4,
   "%s: Bad ADCtrl FlowId parameter size of %d, msg size (without header) is %d, on session '%s', %s"},
  {kTypeTeName, false, kNameValueMax,
   "%s: Bad ADCtrl Topic Endpoint name parameter size of %d, msg size (without header) is %d, on session '%s', %s"},
  {kTypeFlowName, false, kNameValueMax,
   "%s: Bad ADCtrl Flowname parameter size of %d, msg size (without header) is %d, on session '%s', %s"},
  {kTypeAccessType, true, 1,
   "%s: Bad ADCtrl AccessType parameter size of %d, msg size (without header) is %d, on session '%s', %s"},
  {kTypeLastMsgIdReceived, true, 8,
   "%s: Bad ADCtrl lastMsgIDRcvd parameter size of %d, msg size (without header) is %d, on session '%s', %s"},
  {kTypeGrantedPerms, true, 4,
   "%s: Bad ADCtrl Granted Permissions parameter size of %d, msg size (without header) is %d, on session '%s', %s"},
  {kTypeTxCtlType, true, 1,
   "%s: Bad transaction ctrl message type parameter size of %d, msg size (without header) is %d, on session '%s', "
   "%s"},
  {kTypeTxSessionId, true, 4,
   "%s: Bad transacted session ID  parameter size of %d, msg size (without header) is %d, on session '%s', %s"},
  {kTypeTxSessionName, false, kTxNameValueMax,
   "%s: Bad transacted session name parameter size of %d, msg size (without header) is %d, on session '%s', %s"},
  {kTypeTxId, true, 8,
   "%s: Bad transaction ID parameter size of %d, msg size (without header) is %d, on session '%s', %s"},
  {kTypeTxSessionState, true, 1,
   "%s: Bad transactes session state parameter size of %d, msg size (without header) is %d, on session '%s', %s"},
  {kTypeTxPubAck, true, 16,
   "%s: Bad transaction flow descriptor ack  parameter size of %d, msg size (without header) is %d, on session "
   "'%s', %s"},
  {kTypeActiveFlow, true, 1,
   "%s: Bad ADCtrl Active Flow Indication parameter size of %d, msg size (without header) is %d, on session '%s', "
   "%s"},
  {kTypeEndpointBehaviour, true, 2,
   "%s: Bad Assured Delivery Endpoint behaviour parameter size of %d, msg size (without header) is %d, on session "
   "'%s', %s"},
  {kTypePublisherId, true, 4,
   "%s: Bad Assured Delivery Publisher ID parameter size of %d, msg size (without header) is %d, on session '%s', "
   "%s"},
  {kTypeMaxDeliveredUnacked, true, 4,
   "%s: Bad ADCtrl maxDeliveredUnackedMsg parameter size of %d, msg size (without header) is %d, on session '%s', "
   "%s"},
  {kTypeEndpointErrorId, true, 8,
   "%s: Bad Assured Delivery Endpoint Error ID parameter size of %d, msg size (without header) is %d, on session "
   "'%s', %s"},
  {kTypeRetransmitRequest, true, 0,
   "%s: Bad Assured Delivery Retransmit Request parameter size of %d, msg size (without header) is %d, on session "
   "'%s', %s"},
  {kTypeSpoolerUniqueId, true, 8,
   "%s: Bad Assured Delivery Spooler Unique ID parameter size of %d, msg size (without header) is %d, on session "
   "'%s', %s"},
  {kTypePartitionGroupId, true, 2,
   "%s: Bad Assured Delivery Partition Group Id parameter size of %d, msg size (without header) is %d, on session "
   "'%s', %s"},
};

/* The rule of each type (bits 5-0 of the first byte). */
constexpr _korClient_ruleIndex<AdValueRule, 64> kAdValueRuleIndex(kAdValueRules);

inline const char *parserName(const _korClient_kwpParsing_t *parse_p)
{
  // The name is printed with %s, so a missing one is turned into an empty text.
  return parse_p->parserName_p != nullptr ? parse_p->parserName_p : "";
}

/* Logs at the parser's protocol-error level and stores PROTOCOL_ERROR. */
#define AD_PROTOCOL_ERROR(parse_p, format_p, ...)                                                                      \
  _korClient_logAndStoreSubCodeAndErrorString_impl(KORCLIENT_SUBCODE_PROTOCOL_ERROR, (parse_p)->protocolErrLogLevel,   \
                                                   __FILE__, __LINE__, format_p, __VA_ARGS__)

/* One parameter as the walk found it: its value lies inside the payload. */
struct AdParam {
  // Kept whole beside the type, because the two top bits decide what happens when the type is
  // unknown.
  uint8_t first;
  unsigned type;
  // Points into the message itself, so it is valid only while that buffer is; applyAdParam copies
  // out what has to last.
  const uint8_t *value_p;
  uint32_t valueLen;
};

/*
 * Walks the parameters after the payload's head up to its end or a padding byte, calling
 * fn(param) for each; false after a logged failure (a parameter that breaks its framing, or fn
 * refused it). Every extent is checked against what is left of the payload before the value
 * is looked at.
 */
template <typename Fn>
bool walkAdParams(_korClient_kwpParsing_pt parse_p, const uint8_t *payload_p, uint32_t payloadLen, uint32_t headLen,
                  Fn &&fn)
{
  _korClient_session_pt session_p = parse_p->session_p;
  // Needs payloadLen to be at least headLen, since the subtraction is unsigned.
  // _korClient_parseAdCtlParameters checks this before the first walk.
  _korClient_readCursor c(payload_p + headLen, payloadLen - headLen);
  while (!c.atEnd()) {
    // The head is read through a copy, so c still stands at the start of the parameter and
    // c.remaining() can be compared with a total that includes the head.
    _korClient_readCursor look = c;
    const uint8_t first = look.u8();
    const unsigned type = first & 0x3Fu;
    // Only the six type bits are tested, so a byte such as 0x80 ends the list too. What follows
    // the padding byte is not looked at.
    if (type == 0) return true; /* padding ends the list */
    const uint8_t lenByte = look.u8();
    uint64_t total = lenByte;
    uint32_t head = 2;
    // The length counts the two head bytes, so 1 is impossible. When the length byte itself is
    // missing, this test and the next are skipped and the general one below reports it.
    if (!look.failed() && lenByte == 1) {
      AD_PROTOCOL_ERROR(parse_p, "%s: Bad KWP option size of %u for option %d from socket on session '%s', %s",
                        parserName(parse_p), (unsigned)lenByte, (int)type, sessionName(session_p),
                        _korClient_getNetworkInfoString(session_p));
      return false;
    }
    if (!look.failed() && lenByte == 0) {
      head = 6;
      total = look.be32();
      // A total under 6 would not even cover its own head. One above the buffer size or the rest
      // of the payload reaches past the data. If the four length bytes are cut off, the error is
      // left to the test further down.
      if (!look.failed() && (total < head || total > parse_p->bufSize || total > c.remaining())) {
        AD_PROTOCOL_ERROR(parse_p,
                          "%s: Bad KWP extended option size of %u for option %d, header size of %d, from socket on "
                          "session '%s', %s",
                          parserName(parse_p), (unsigned)total, (int)type,
                          (int)(parse_p->basicHdrSize + parse_p->hdrSize), sessionName(session_p),
                          _korClient_getNetworkInfoString(session_p));
        return false;
      }
    }
    // Catches a head that breaks off and a short-form length that goes too far: with 5 bytes left,
    // a length byte of 10 is refused.
    if (look.failed() || total > c.remaining()) {
      AD_PROTOCOL_ERROR(
        parse_p, "%s: Bad KWP header format in AdCtl Protocol, size of %d from socket on session '%s', %s",
        parserName(parse_p), (int)payloadLen, sessionName(session_p), _korClient_getNetworkInfoString(session_p));
      return false;
    }
    // Takes the whole parameter out of c, which is what moves the walk on to the next one. For a
    // flow id, bytes 0x86 0x06 and four more, the total is 6, the head 2 and the value 4 bytes.
    _korClient_readCursor param = c.sub(total);
    param.skip(head);
    const uint32_t valueLen = (uint32_t)param.remaining();
    const AdParam p = {first, type, param.bytes(valueLen), valueLen};
    // A refusal by fn stops the walk at once. Logging the reason is left to fn, as checkAdParam
    // does.
    if (!fn(p)) return false;
  }
  return true;
}

/* Checks a parameter's value size against its type's rule. */
bool checkAdParam(_korClient_kwpParsing_pt parse_p, const AdParam &p)
{
  // The type comes from six bits, so it lies between 0 and 63 and within the 64 entries of the
  // index.
  const AdValueRule *rule_p = kAdValueRuleIndex.byType[p.type];
  if (rule_p == nullptr) return true;
  // A name rule sets an upper limit, so an empty name passes; the other rules demand the exact
  // size.
  if (rule_p->exact ? p.valueLen == rule_p->size : p.valueLen <= rule_p->size) return true;
  AD_PROTOCOL_ERROR(parse_p, rule_p->text_p, parserName(parse_p), (int)p.valueLen, (int)parse_p->msgSize,
                    sessionName(parse_p->session_p), _korClient_getNetworkInfoString(parse_p->session_p));
  return false;
}

/* A name of at most destSize bytes up to its zero; one that fills the field without a zero
 * loses its last byte to the terminator. */
void copyName(char *dest_p, size_t destSize, const AdParam &p)
{
  // The value may hold a zero before its end, and the name stops there. Without one the whole
  // value counts, so a 10-byte value for a 10-byte field is stored as 9 characters and a
  // terminator.
  const void *nul_p = memchr(p.value_p, '\0', p.valueLen);
  size_t n = nul_p != nullptr ? (size_t)((const uint8_t *)nul_p - p.value_p) : p.valueLen;
  if (n >= destSize) n = destSize - 1;
  memcpy(dest_p, p.value_p, n);
  dest_p[n] = '\0';
}

/* Stores a checked parameter into the parser record. */
void applyAdParam(_korClient_kwpParsing_pt parse_p, const AdParam &p)
{
  // Run only in the second walk, once checkAdParam has accepted every parameter. That is why the
  // fixed-width loads below need no length tests.
  const uint8_t *v_p = p.value_p;
  // Bits are only added here, so a flag that was set before the parse stays set. If a parameter
  // occurs twice, the later value replaces the earlier one.
  uint32_t &flags = parse_p->internalFlags;
  switch (p.type) {
    case kTypeLastMsgIdSent:
    case kTypeNoLocal:
      // These two are recognised but not used. They need their own cases: the builders send the
      // last sent id with code 2 (0x81), which the default branch would take as a reason to
      // discard the message.
      break;
    case kTypeLastMsgIdAcked:
      parse_p->adLastMsgIdAcked = _korClient_loadBe64(v_p);
      flags |= _KORCLIENT_PARSE_FLAG_LAST_MSG_ID_ACKED;
      break;
    case kTypeWindow:
      parse_p->adWindowSize = v_p[0];
      flags |= _KORCLIENT_PARSE_FLAG_WINDOW_SIZE;
      break;
    case kTypeFlowId:
      parse_p->adFlowId = _korClient_loadBe32(v_p);
      flags |= _KORCLIENT_PARSE_FLAG_FLOW_ID;
      break;
    case kTypeTeName:
      // The two names set no flag, so a reader can recognise them only by the contents of their
      // fields.
      copyName(parse_p->adTeName_a, sizeof(parse_p->adTeName_a), p);
      break;
    case kTypeFlowName:
      copyName(parse_p->adFlowName_a, sizeof(parse_p->adFlowName_a), p);
      break;
    case kTypeAccessType:
      parse_p->adAccessType = v_p[0];
      flags |= _KORCLIENT_PARSE_FLAG_ACCESS_TYPE;
      break;
    case kTypeLastMsgIdReceived:
      parse_p->adLastMsgIdReceived = _korClient_loadBe64(v_p);
      flags |= _KORCLIENT_PARSE_FLAG_LAST_MSG_ID_RECEIVED;
      break;
    case kTypeGrantedPerms:
      parse_p->adGrantedPerms = _korClient_loadBe32(v_p);
      flags |= _KORCLIENT_PARSE_FLAG_GRANTED_PERMS;
      break;
    case kTypeTxCtlType:
      parse_p->transactionCtlMsgType = v_p[0];
      break;
    case kTypeTxSessionId:
      parse_p->transactedSessionId = _korClient_loadBe32(v_p);
      flags |= _KORCLIENT_PARSE_FLAG_TRANSACTED_SESSION_ID;
      break;
    case kTypeTxSessionName:
      // The rule table limits the value to kTxNameValueMax bytes, one less than the parser's name
      // size, so copy and terminator both fit.
      memcpy(parse_p->transactedSessionName_a, v_p, p.valueLen);
      parse_p->transactedSessionName_a[p.valueLen] = '\0';
      // The last usable byte is cleared as well, whatever the length of the name, so the field
      // ends in a zero in every case.
      parse_p->transactedSessionName_a[kTxNameValueMax] = '\0';
      flags |= _KORCLIENT_PARSE_FLAG_TRANSACTED_SESSION_NAME;
      break;
    case kTypeTxId:
      // The two 4-byte ids lie one after the other, in the order in which txIds writes them. Both
      // were set to 0 at the start of the parse, so without this parameter they read as 0.
      parse_p->transactionId_A = _korClient_loadBe32(v_p);
      parse_p->transactionId_B = _korClient_loadBe32(v_p + 4);
      flags |= _KORCLIENT_PARSE_FLAG_TRANSACTION_ID;
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "flags: %#X, _KORCLIENT_RX_INT_FLAGS_TRANSACTION_ID_MASK: %#X",
                         (unsigned)flags, (unsigned)_KORCLIENT_RX_INT_FLAGS_TRANSACTION_ID_MASK);
      break;
    case kTypeTxSessionState:
      parse_p->transactedSessionState = v_p[0];
      break;
    case kTypeTxPubAck:
      // Flow id at offset 0, last message id at 4 and window at 12: together the 16 bytes that the
      // rule requires. The window is four bytes wide here, not one as in kTypeWindow.
      parse_p->transactionPubAck.flowId = _korClient_loadBe32(v_p);
      parse_p->transactionPubAck.lastMsgId = _korClient_loadBe64(v_p + 4);
      parse_p->transactionPubAck.windowSize = _korClient_loadBe32(v_p + 12);
      flags |= _KORCLIENT_PARSE_FLAG_TRANSACTION_PUB_ACK;
      break;
    case kTypeActiveFlow:
      // Only the lowest bit counts. A value of 0 sets no flag, so it looks the same as a message
      // without this parameter.
      if ((v_p[0] & 1u) != 0) flags |= _KORCLIENT_PARSE_FLAG_ACTIVE_FLOW;
      break;
    case kTypeEndpointBehaviour:
      // Bits 3-2 form a two-bit setting, and only the value 2 turns delivery counts on: 0x08 sets
      // the flag, 0x04 and 0x0C do not.
      if (((v_p[0] >> 2) & 3u) == 2u) flags |= _KORCLIENT_PARSE_FLAG_DELIVERY_COUNT_ENABLED;
      break;
    case kTypePublisherId:
      parse_p->adPublisherId = (int32_t)_korClient_loadBe32(v_p);
      flags |= _KORCLIENT_PARSE_FLAG_PUBLISHER_ID;
      break;
    case kTypeMaxDeliveredUnacked:
      parse_p->maxDeliveredUnackedMsg = _korClient_loadBe32(v_p);
      flags |= _KORCLIENT_PARSE_FLAG_MAX_DELIVERED_UNACKED;
      break;
    case kTypeEndpointErrorId:
      parse_p->adEndpointErrorId = _korClient_loadBe64(v_p);
      flags |= _KORCLIENT_PARSE_FLAG_ENDPOINT_ERROR_ID;
      break;
    case kTypeRetransmitRequest:
      // This parameter has no value, and its rule demands a size of 0; the flag is all there is to
      // store.
      flags |= _KORCLIENT_PARSE_FLAG_RETRANSMIT_REQUEST;
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "RETRANSMIT_REQUEST received!");
      break;
    case kTypeSpoolerUniqueId:
      parse_p->adSpoolerUniqueId = _korClient_loadBe64(v_p);
      flags |= _KORCLIENT_PARSE_FLAG_SPOOLER_UNIQUE_ID;
      break;
    case kTypePartitionGroupId:
      parse_p->partitionGroupId = _korClient_loadBe16(v_p);
      flags |= _KORCLIENT_PARSE_FLAG_PARTITION_GROUP_ID;
      break;
    // The handling code decides for types without a case. A first byte of 0x7F has code 1 and 0xBF
    // code 2, and both set the discard flag; 0x3F (code 0) and 0xFF (code 3) are passed over
    // silently.
    default:
      /* unknown: a parameter that must be understood discards the message */
      if ((p.first >> 6) == 1 || (p.first >> 6) == 2) flags |= _KORCLIENT_PARSE_FLAG_DISCARD;
      break;
  }
}

} /* namespace */

extern "C" korClient_returnCode_t _korClient_parseAdCtlParameters(_korClient_kwpParsing_pt parse_p,
                                                                  const uint8_t *cur_p)
{
  _korClient_session_pt session_p = parse_p->session_p;
  // Reset before any check, so after a refused message the ids are 0 rather than left over from an
  // earlier one.
  parse_p->transactionId_A = 0;
  parse_p->transactionId_B = 0;
  const uint32_t payloadLen = parse_p->msgSize;
  // The version byte is read only if there is a payload; an empty one counts as version 0 and is
  // refused just below. The top two bits are masked off, as payloadHead masks them in the short
  // layout.
  const unsigned version = payloadLen != 0 ? cur_p[0] & 0x3Fu : 0u;
  if (version < 1 || version > 4) {
    AD_PROTOCOL_ERROR(parse_p,
                      "%s: Unsupported AdCtl protcol version of %uheader size of %d, from socket on session '%s', %s",
                      parserName(parse_p), version, (int)(parse_p->basicHdrSize + parse_p->hdrSize),
                      sessionName(session_p), _korClient_getNetworkInfoString(session_p));
    return KORCLIENT_FAIL;
  }
  const uint32_t headLen = longLayout((int)version) ? 6u : 3u;
  // Must come before the reads of bytes 1 to 5 below, and it also keeps the subtraction in
  // walkAdParams from wrapping.
  if (payloadLen < headLen) {
    AD_PROTOCOL_ERROR(
      parse_p, "%s: Bad KWP header format in AdCtl Protocol, size of %d from socket on session '%s', %s",
      parserName(parse_p), (int)payloadLen, sessionName(session_p), _korClient_getNetworkInfoString(session_p));
    return KORCLIENT_FAIL;
  }
  unsigned type;
  uint64_t declared;
  if (longLayout((int)version)) {
    type = cur_p[1];
    declared = _korClient_loadBe32(cur_p + 2);
  } else {
    type = cur_p[1] >> 4;
    // The word count spans the low nibble of byte 1 and all of byte 2. Bytes 0x40 0x05 mean type 4
    // and 5 words, so 20 bytes are declared.
    declared = ((((uint64_t)cur_p[1] & 0x0Fu) << 8) | cur_p[2]) * 4u;
  }
  // The declared length counts head and padding and must match the size from the message header
  // exactly; a payload that is longer or shorter is refused.
  if (declared != payloadLen) {
    AD_PROTOCOL_ERROR(parse_p,
                      "%s: Message Size %u in AdCtl Message did not matchpayload size in KWP header of %d, from socket "
                      "on session '%s', %s",
                      parserName(parse_p), (unsigned)declared, (int)payloadLen, sessionName(session_p),
                      _korClient_getNetworkInfoString(session_p));
    return KORCLIENT_FAIL;
  }
  /* every parameter is checked before any is stored */
  if (!walkAdParams(parse_p, cur_p, payloadLen, headLen,
                    [parse_p](const AdParam &p) { return checkAdParam(parse_p, p); })) {
    // At this point the parser record has changed only in the two transaction ids, so a caller
    // does not see half of a bad message.
    return KORCLIENT_FAIL;
  }
  // Stored as received: the type is not compared with a list of known ones here, so the code that
  // acts on it must cope with others.
  parse_p->adCtlMsgType = (_korClient_adMsgType_t)type;
  (void)walkAdParams(parse_p, cur_p, payloadLen, headLen, [parse_p](const AdParam &p) {
    applyAdParam(parse_p, p);
    // Storing cannot fail, and the second walk covers the same bytes that passed the first, which
    // is why its result is dropped.
    return true;
  });
  // The session takes over the version of the message it received, and adVersionOf then gives it
  // to the builders. Acknowledgements do not change it, nor does a message marked for discarding,
  // because its content was not fully understood. A parse without a session skips the step.
  if (type != _KORCLIENT_KWPv2_ADCTL_CLIENTACK_MSG_TYPE && session_p != nullptr &&
      (parse_p->internalFlags & _KORCLIENT_PARSE_FLAG_DISCARD) == 0) {
    session_p->connectProps.adCtrlVersion = (int)version;
  }
  return KORCLIENT_OK;
}
