/*
 * korClientKwp.cpp: KWP framing (fixed messages, generic responses) and the stream parser.
 *
 * The parser walks the messages held in its receive block from `cur`. A message is finalised
 * only once all its bytes are there, so every read of its header parameters and payload goes
 * through a cursor bounded by the message itself; nothing a peer announces is used before it
 * has been checked against the bytes really present. A bad length inside one message skips
 * that message (its total length is known and was checked); a bad basic header is fatal,
 * because the stream can no longer be framed.
 *
 * Reference reserve (see _korClientKwp.h): bindPart() takes a reference from the reserve, the
 * reset of a message nobody kept gives them back (reuse false), and a message that escaped
 * (kept, or its block referenced by someone else) makes them real (reuse true). The block is
 * only ever counted atomically.
 */
#include "_korClientKwp.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "_korClientBytes.h"
#include "_korClientContainer.h"
#include "_korClientFailure.h"
#include "_korClientMsg.h"
#include "_korClientOS.h"
#include "_korClientPcap.h"
#include "_korClientSession.h"
#include "_korClientTransport.h"

namespace {

using namespace _korClient_kwpParts;

// takeReserve() adds this many references to a block in one atomic step. The parser then spends
// them one by one in rxMsgDataBlockRefCountAdj, a plain counter of its own, so binding a part
// costs no atomic operation.
constexpr int32_t kReserve = _KORCLIENT_PARSE_REF_RESERVE;
// Bit i stands for part i. Part kKwpPart is left out because it keeps its hold on the receive
// block from one message to the next; resetRxMsg() only points it elsewhere.
constexpr uint32_t kAllPartsButKwp = ((1u << _KORCLIENT_BUFINFO_NUM_PARTS) - 1u) & ~(1u << kKwpPart);
/* The hex dump of a bad message shows at most this many of its bytes. */
constexpr uint32_t kMaxDumpBytes = 512;
/* The buffer the answer to a message that is too large is built in. */
constexpr uint32_t kTooLargeRespSize = 512;
/* Room for a formatted protocol-error text (the stored copy keeps 255 characters). */
constexpr size_t kErrorTextSize = 1024;

constexpr uint8_t kKeepAliveV3[_KORCLIENT_KWP_KEEPALIVE_V3_SIZE] = {0x03, 0x8B, 0x00, 0x01, 0x00, 0x00,
                                                                    0x00, 0x0C, 0x00, 0x00, 0x00, 0x0C};
constexpr uint8_t kKeepAliveV2[_KORCLIENT_KWP_KEEPALIVE_V2_SIZE] = {0x02, 0x8B, 0x00, 0x02, 0x01, 0x00, 0x00, 0x08};
constexpr uint8_t kKeepAliveResp[_KORCLIENT_KWP_KEEPALIVE_RESP_SIZE] = {
  0x03, 0x8B, 0x00, 0x01, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x14, 0x08, 0x08, 0x00, 0x00, 0x00, 0xC8, 'O', 'K'};

/* Whether a pass held more than one message (process-wide, shown only in fatal texts). Every
 * context thread writes them: relaxed atomics. */
std::atomic<uint32_t> g_everReadMoreThanOne{0};
// run() clears this at the start of a pass and finalize() sets it when bytes follow the message in
// hand, while the "ever" value is not cleared again. With several parsers at work the value may
// stem from another thread's pass.
std::atomic<uint32_t> g_lastReadMoreThanOne{0};

/* The message flags of bits 7-3 of a basic header's first byte. */
struct FlagsOfByte0 {
  uint32_t v[32] = {};
  // Entry i is built from the byte i << 3, so the lookup is v[b0 >> 3]. A first byte of 0x83 gives
  // index 16, which was built from 0x80: the low three bits, where the version sits, play no part.
  constexpr FlagsOfByte0()
  {
    for (uint32_t i = 0; i < 32; i++) {
      const uint32_t b0 = i << 3;
      if (b0 & _KORCLIENT_KWP_B0_DISCARD_INDICATION) v[i] |= _KORCLIENT_MSG_FLAG_DISCARD_INDICATION;
      if (b0 & _KORCLIENT_KWP_B0_DELIVER_TO_ONE) v[i] |= _KORCLIENT_MSG_FLAG_DELIVER_TO_ONE;
      if (b0 & _KORCLIENT_KWP_B0_DMQ_ELIGIBLE) v[i] |= _KORCLIENT_MSG_FLAG_DMQ_ELIGIBLE;
      if (b0 & _KORCLIENT_KWP_B0_ELIDING_ELIGIBLE) v[i] |= _KORCLIENT_MSG_FLAG_ELIDING_ELIGIBLE;
      if (b0 & _KORCLIENT_KWP_B0_GUARANTEED) v[i] |= _KORCLIENT_MSG_FLAG_GUARANTEED;
    }
  }
};
constexpr FlagsOfByte0 kFlagsOfByte0;

// finalize() uses this to keep data messages out of the control-message counters.
inline bool isDataProtocol(uint32_t protocol)
{
  return protocol == _KORCLIENT_KWP_PROTOCOL_DATA || protocol == _KORCLIENT_KWP_PROTOCOL_DATA_RX;
}

// Serves as size lookup and version check at once: 0 means the version is unknown.
// readBasicHeader() and finalize() both treat 0 as the end of the stream, since without a size the
// next boundary cannot be found.
inline uint32_t basicHdrSizeOf(uint8_t b0)
{
  switch (b0 & _KORCLIENT_KWP_B0_VERSION_MASK) {
    case 3:
      return _KORCLIENT_KWP_V3_BASIC_HDR_SIZE;
    case 2:
      return _KORCLIENT_KWP_V2_BASIC_HDR_SIZE;
    default:
      return 0;
  }
}

// Gives an empty string when the parser has no session, so that the %s of the log texts does not
// get a null pointer.
inline const char *sessionNameOf(const _korClient_kwpParsing_t *parse_p)
{
  return parse_p->session_p != nullptr ? parse_p->session_p->debugName_a : "";
}

inline const char *parserNameOf(const _korClient_kwpParsing_t *parse_p)
{
  return parse_p->parserName_p != nullptr ? parse_p->parserName_p : "";
}

// Does nothing for a parser without a session or with statistics switched off, as
// _korClient_initKwpParse() sets it up, so callers count without asking first.
inline void countRx(_korClient_kwpParsing_pt parse_p, korClient_stats_rx_t stat, uint64_t n = 1)
{
  if (parse_p->rxStatsEnabled && parse_p->session_p != nullptr)
    _korClient_statAdd(parse_p->session_p->rxStats[stat], n);
}

/* Logs at the parser's protocol-error level and stores PROTOCOL_ERROR with the text. */
_KORCLIENT_PRINTF(4, 5)
void protocolError(_korClient_kwpParsing_pt parse_p, const char *file_p, int line, const char *format_p, ...)
{
  // The text is formatted here first and handed on as the argument of "%s", so a percent sign
  // inside it is not taken as a format again. vsnprintf cuts at 1023 characters and always ends
  // the text with a zero byte.
  char text_a[kErrorTextSize];
  va_list ap;
  va_start(ap, format_p);
  vsnprintf(text_a, sizeof(text_a), format_p, ap);
  va_end(ap);
  _korClient_logAndStoreSubCodeAndErrorString_impl(KORCLIENT_SUBCODE_PROTOCOL_ERROR, parse_p->protocolErrLogLevel,
                                                   file_p, line, "%s", text_a);
}
// A macro, so that the logged file and line are those of the check that failed and not of
// protocolError() itself.
#define PROTOCOL_ERROR(parse_p, ...) protocolError((parse_p), __FILE__, __LINE__, __VA_ARGS__)

/* Dumps a bad message: its bytes only, never a client-control message (a login carries the
 * credentials). */
void dumpMessage(_korClient_kwpParsing_pt parse_p, const uint8_t *m_p, uint32_t length)
{
  // The protocol is the one readBasicHeader() stored for the message being read, so this may be
  // called only once that message's basic header has been taken in.
  if (parse_p->protocol == _KORCLIENT_KWP_PROTOCOL_CLIENTCTRL) {
    _KORCLIENT_LOG_SDK(parse_p->dumpBufLogLevel, "%s: dump of client control message withheld", parserNameOf(parse_p));
    return;
  }
  // The block goes along because _korClient_dumpBuf() prints only ranges that lie inside it; it
  // also does the cutting of long messages.
  _korClient_dumpBuf(parse_p->dumpBufLogLevel, m_p, length, parse_p->rxBlock_p);
}

/* ---- the receive message ---- */

inline _korClient_msg_pt rxMsgOf(_korClient_kwpParsing_pt parse_p)
{
  return parse_p->rxMsg;
}

/* Points a part of the receive message at bytes of the receive block, with a reference from
 * the reserve. A part bound to the block already keeps its reference. */
void bindPart(_korClient_kwpParsing_pt parse_p, uint32_t part, const uint8_t *p_p, uint32_t n)
{
  _korClient_msg_pt msg_p = rxMsgOf(parse_p);
  // A part that is set twice in one message, such as by a repeated parameter, takes only one
  // reference: the first bind lowers the counter from R to R - 1, the second changes only address
  // and size. A part still holding another block gives that real reference up first.
  if (msg_p->bufDatab_p[part] != parse_p->rxBlock_p) {
    if (msg_p->bufDatab_p[part] != nullptr) _korClient_datablock_release(msg_p->bufDatab_p[part]);
    msg_p->bufDatab_p[part] = parse_p->rxBlock_p;
    // No atomic step is needed here: the block's own count already includes the whole reserve, and
    // this only notes that one of those references now belongs to a part.
    parse_p->rxMsgDataBlockRefCountAdj--;
  }
  // Remembered so that resetRxMsg() can visit just these parts when the message was not touched
  // outside the parser.
  parse_p->boundParts |= 1u << part;
  // The part points straight into the receive block and nothing is copied. The bytes must
  // therefore stay in place for as long as anybody holds the part.
  msg_p->bufInfo_a[part].buf_p = const_cast<uint8_t *>(p_p);
  msg_p->bufInfo_a[part].bufSize = n;
}

/* Gives part 9 of the receive message the receive block, with a reference from the reserve. */
void attachBlockToKwpPart(_korClient_kwpParsing_pt parse_p, uint8_t *cur_p)
{
  // Whatever part 9 held before is overwritten without a release. The callers make sure of that:
  // one has a newly allocated message, the other has just released the foreign block.
  _korClient_msg_pt msg_p = rxMsgOf(parse_p);
  msg_p->bufDatab_p[kKwpPart] = parse_p->rxBlock_p;
  msg_p->bufInfo_a[kKwpPart].buf_p = cur_p;
  msg_p->bufInfo_a[kKwpPart].bufSize = 0;
  parse_p->rxMsgDataBlockRefCountAdj--;
}

inline void closeContainer(_korClient_container_pt *cont_pp)
{
  if (*cont_pp != nullptr) _korClient_container_closeMapStream(cont_pp, 1, 1, 0);
}

/*
 * Resets the receive message between messages. With reuse the references the parts took from
 * the reserve have become real (the message escaped) and the parts release them; without, they
 * go back to the reserve untouched. Parts 10 and 7 only ever hold real references (the meta
 * reader takes them). Part 9 keeps the block and points at cur_p. onlyBound: the message went
 * through the callback untouched (or not at all), so only the parts the parser bound are set.
 */
void resetRxMsg(_korClient_kwpParsing_pt parse_p, uint8_t *cur_p, bool reuse, bool onlyBound = false)
{
  _korClient_msg_pt msg_p = rxMsgOf(parse_p);
  if (msg_p == nullptr) return;
  // The public message flags are not cleared here; readBasicHeader() overwrites them for the next
  // message.
  msg_p->timeToLive = 0;
  msg_p->expirationTime = 0;
  msg_p->rgmid.suid = 0;
  // -1 stands for "no priority given", because a received priority is one byte and can be any
  // value from 0 to 255.
  msg_p->priority = -1;
  msg_p->internalFlags = 0;
  msg_p->binAttachmentType = _KORCLIENT_BINATTACH_RAW;
  msg_p->msgInfo.msgId = 0;
  msg_p->topicSeqNo = 0;
  msg_p->deliveryCount = 0;
  msg_p->adAckMsgId = 0;
  msg_p->adReplicationMateAckMsgId = 0;
  closeContainer(&msg_p->hdrMap_p);
  closeContainer(&msg_p->userPropertyMap_p);
  closeContainer(&msg_p->binaryAttachContainer_p);
  // With reuse the references lent to parts are written off: the restore value follows the counter
  // down. Starting from R with two bound parts, both counters end at R - 2, and the two releases
  // below lower the block's count by the same two.
  if (reuse) parse_p->rxMsgDataBlockRefCountPrev = parse_p->rxMsgDataBlockRefCountAdj;
  /* a message nobody touched holds only the parts the parser bound */
  uint32_t parts = onlyBound ? parse_p->boundParts : kAllPartsButKwp;
  parse_p->boundParts = 0;
  // Each round takes the lowest set bit and clears it: 0b1010 gives part 1, then part 3, then
  // ends. The test for zero comes first because __builtin_ctz has no defined result for 0.
  for (; parts != 0; parts &= parts - 1) {
    const uint32_t i = (uint32_t)__builtin_ctz(parts);
    _korClient_datab_pt db_p = msg_p->bufDatab_p[i];
    if (db_p != nullptr) {
      // The two excluded parts can point at the receive block and still hold a real reference, so
      // for them the block address alone does not tell that the reference came from the reserve.
      const bool reserved = db_p == parse_p->rxBlock_p && i != kHdrPart && i != kUserPropPart;
      // Releasing a reserved reference without reuse would count it down twice, once here and once
      // through the restored counter below.
      if (reuse || !reserved) _korClient_datablock_release(db_p);
      msg_p->bufDatab_p[i] = nullptr;
    }
    msg_p->bufInfo_a[i].buf_p = nullptr;
    msg_p->bufInfo_a[i].bufSize = 0;
  }
  // All that the parts borrowed goes back at once: two bound parts had brought the counter from R
  // to R - 2, and it returns to R while the block's atomic count is never touched.
  if (!reuse) parse_p->rxMsgDataBlockRefCountAdj = parse_p->rxMsgDataBlockRefCountPrev;
  msg_p->bufInfo_a[kKwpPart].buf_p = cur_p;
}

/* A receive message with its handle, or NULL (OUT_OF_MEMORY stored). */
_korClient_msg_pt allocRxMsg(_korClient_kwpParsing_pt parse_p)
{
  // The record is changed only on success and the previous message is not freed. On failure rxMsg
  // still names the old message, which is why finalize() clears it itself when the application
  // owns that one.
  korClient_opaqueMsg_pt opaque_p = nullptr;
  if (korClient_msg_alloc(&opaque_p) != KORCLIENT_OK) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                                "%s: Could not allocate rxMsg for parser for session '%s'",
                                                parserNameOf(parse_p), sessionNameOf(parse_p));
    return nullptr;
  }
  _korClient_msg_pt msg_p = _korClient_msg_resolve(opaque_p);
  parse_p->rxMsg = msg_p;
  parse_p->opaqueRxMsg = opaque_p;
  // run() stamps the receive message only at the start of a pass, so a message allocated in the
  // middle of one needs the time set here.
  msg_p->msgInfo.rcvTimestamp = parse_p->rcvTimestamp;
  return msg_p;
}

// Only a block on which a reference is already held may be passed in. extra counts references that
// are given out for good at once and so are not in the parser's counters.
void takeReserve(_korClient_kwpParsing_pt parse_p, _korClient_datab_pt db_p, int32_t extra)
{
  // Relaxed order is enough for an increment, because the reference already held keeps the block
  // alive meanwhile.
  db_p->dbRefCount.fetch_add(kReserve + extra, std::memory_order_relaxed);
  parse_p->rxBlock_p = db_p;
  parse_p->rxMsgDataBlockRefCountAdj = kReserve;
  parse_p->rxMsgDataBlockRefCountPrev = kReserve;
}

/* Common start of the three set-ups: an empty record with its receive message. */
korClient_returnCode_t initCommon(_korClient_kwpParsing_pt parse_p, _korClient_session_pt session_p,
                                  _korClient_parseCallbackFunc_t callbackFunc_p, const char *name_p,
                                  uint32_t rxStatsEnabled, korClient_log_level_t protocolErrLogLevel,
                                  korClient_log_level_t dumpBufLogLevel)
{
  // Wipes the record without releasing anything it held, so a parser already in use has to go
  // through _korClient_cleanUpParse() before it is set up again.
  memset((void *)parse_p, 0, sizeof(*parse_p));
  parse_p->session_p = session_p;
  parse_p->callback_p = callbackFunc_p;
  parse_p->state = _KORCLIENT_PARSE_READING_BASIC_HEADER;
  parse_p->parserName_p = name_p;
  parse_p->rxStatsEnabled = rxStatsEnabled;
  parse_p->protocolErrLogLevel = protocolErrLogLevel;
  parse_p->dumpBufLogLevel = dumpBufLogLevel;
  // Only the message exists after this. The caller still has to provide the block, the buffer
  // bounds and the reserve; until then run() finds no bytes and returns.
  return allocRxMsg(parse_p) != nullptr ? KORCLIENT_OK : KORCLIENT_FAIL;
}

/* ---- header parameters ---- */

/* What the header parameters leave for the payload step. */
struct HeaderInfo {
  const uint8_t *summary_p = nullptr; /* content summary value */
  uint32_t summaryLen = 0;
  bool hasSummary = false;
  // bindPayload() looks at the attachment length only when the message has no content summary.
  bool hasAttachLen = false;
  uint64_t attachLen = 0;
  uint8_t *topicNul_p = nullptr; /* the topic's last byte, zeroed once the header is good */
  bool haveTrace = false;
};

// Skip drops one message and parsing goes on behind it. Errors that end the stream do not use this
// type; they go through Pass::fatal().
enum class Verdict { Good, Skip };

/* The message being finalised: its first byte, lengths and the parameter bounds. */
struct MsgView {
  uint8_t *m_p;
  // The whole header including the basic one. It is kept here because finalize() lowers the
  // parser's hdrSize before the parameters are read. With hdrLen 40 and total 100 the payload is
  // the 60 bytes from m_p + 40.
  uint32_t hdrLen;
  uint32_t total;
  uint32_t payloadLen;
};

/* Reads the elements of an extended parameter stream (value bytes of parameter `first`). */
Verdict readExtendedStream(_korClient_kwpParsing_pt parse_p, const uint8_t *v_p, uint32_t vlen, uint8_t first,
                           HeaderInfo &info)
{
  // An element starts with two bytes: the top bit of the first says whether it must be understood,
  // the next three are a length code, and the remaining twelve bits are the type. The bytes 0x30
  // 0x05 give code 3, which means a 4-byte value, and type 5.
  _korClient_msg_pt msg_p = rxMsgOf(parse_p);
  _korClient_readCursor c(v_p, vlen);
  while (!c.atEnd()) {
    // Kept for the error text, which reports how many bytes were left at the start of the broken
    // element.
    const size_t elemStart = c.pos();
    const uint8_t b0 = c.u8();
    const uint8_t b1 = c.u8();
    const unsigned code = (b0 >> 4) & 7u;
    const unsigned type = ((unsigned)(b0 & 0x0F) << 8) | b1;
    // One check covers both reads above; what was computed from them is not used when it fails.
    if (c.failed()) {
      PROTOCOL_ERROR(parse_p, "%s: Bad size %d for extended type stream parameters, on session '%s', %s",
                     parserNameOf(parse_p), (int)(vlen - elemStart), sessionNameOf(parse_p),
                     _korClient_getNetworkInfoString(parse_p->session_p));
      return Verdict::Skip;
    }
    if (code == 7) {
      /* the rest of the stream is not read; a parameter that must be understood discards */
      if ((first >> 6) == 1 || (first >> 6) == 2) parse_p->internalFlags |= _KORCLIENT_PARSE_FLAG_DISCARD;
      return Verdict::Good;
    }
    uint64_t valueLen;
    uint32_t declared = 0;
    static constexpr uint8_t kFixedLen[5] = {0, 1, 2, 4, 8};
    if (code <= 4) {
      valueLen = kFixedLen[code];
    } else if (code == 5) {
      // The length byte counts the three bytes before the value as well: 11 means 8 value bytes.
      // Below 3 the length contradicts itself, so the cursor is made to fail and the error path
      // below handles it together with a value that is too long.
      declared = c.u8();
      valueLen = declared >= 3 ? declared - 3u : 0;
      if (declared < 3) c.fail();
    } else {
      // Here the two type bytes and a two-byte length are counted in, so 300 means 296 value bytes
      // and anything below 4 is an error.
      declared = c.be16();
      valueLen = declared >= 4 ? declared - 4u : 0;
      if (declared < 4) c.fail();
    }
    // The cursor checks the value against what is left of the stream, so a length that reaches
    // beyond the parameter is caught before the value is looked at.
    const uint8_t *val_p = c.bytes(valueLen);
    if (c.failed()) {
      PROTOCOL_ERROR(parse_p, "%s: Bad size %d for extended type stream parameters, on session '%s', %s",
                     parserNameOf(parse_p), code <= 4 ? (int)valueLen : (int)declared, sessionNameOf(parse_p),
                     _korClient_getNetworkInfoString(parse_p->session_p));
      return Verdict::Skip;
    }
    /* the elements of a fixed size are checked first */
    static constexpr struct {
      unsigned type;
      uint64_t size;
      const char *name_p;
    } kFixedElements[] = {{_KORCLIENT_KWP_EXT_AD_ACK_MSG_ID, 8, "AD Ack Msg ID"},
                          {_KORCLIENT_KWP_EXT_SPOOLER_UNIQUE_ID, 8, "AD Spooler Unique ID"},
                          {_KORCLIENT_KWP_EXT_REPL_MATE_ACK_MSG_ID, 8, "AD Replication Mate Ack Msg ID"},
                          {_KORCLIENT_KWP_EXT_REDELIVERY_COUNT, 4, "redelivery count"}};
    // This has to run before the switch: the cases load 4 or 8 bytes from the value without asking
    // for its size, and a shorter value would make them read into what follows it.
    for (const auto &f : kFixedElements) {
      if (f.type == type && f.size != valueLen) {
        PROTOCOL_ERROR(parse_p, "%s: Bad size %d for extended type parameter %s, on session '%s', %s",
                       parserNameOf(parse_p), (int)valueLen, f.name_p, sessionNameOf(parse_p),
                       _korClient_getNetworkInfoString(parse_p->session_p));
        return Verdict::Skip;
      }
    }
    switch (type) {
      case _KORCLIENT_KWP_EXT_KERBEROS_TOKEN:
        // Points into the receive block without taking a reference. The bytes may be moved or
        // overwritten once the pass goes on, so the token can be relied on only while this message
        // is being handled.
        parse_p->gssToken_p = val_p;
        parse_p->tokenLen = (int32_t)valueLen;
        break;
      case _KORCLIENT_KWP_EXT_AD_ACK_MSG_ID:
        msg_p->adAckMsgId = _korClient_loadBe64(val_p);
        msg_p->internalFlags |= _KORCLIENT_MSG_IFLAG_AD_ACK_ID;
        break;
      case _KORCLIENT_KWP_EXT_SPOOLER_UNIQUE_ID:
        parse_p->adSpoolerUniqueId = _korClient_loadBe64(val_p);
        parse_p->internalFlags |= _KORCLIENT_PARSE_FLAG_SPOOLER_UNIQUE_ID;
        break;
      case _KORCLIENT_KWP_EXT_REPL_MATE_ACK_MSG_ID:
        msg_p->adReplicationMateAckMsgId = _korClient_loadBe64(val_p);
        msg_p->internalFlags |= _KORCLIENT_MSG_IFLAG_REPL_MATE_ACK_ID;
        break;
      case _KORCLIENT_KWP_EXT_REDELIVERY_COUNT:
        // The wire carries redeliveries, the message carries deliveries: 0 on the wire becomes 1.
        // The sum is unsigned, so the largest value wraps to 0 instead of overflowing a signed
        // number.
        msg_p->deliveryCount = (int32_t)(_korClient_loadBe32(val_p) + 1u);
        msg_p->msgInfo.flags |= _KORCLIENT_MSG_FLAG_DELIVERY_COUNT;
        break;
      case _KORCLIENT_KWP_EXT_TRACE_CONTEXT:
        if (valueLen < _KORCLIENT_KWP_EXT_TRACE_CONTEXT_MIN_SIZE) {
          PROTOCOL_ERROR(parse_p,
                         "%s: Bad size %d (<%d) for extended type parameter Trace Span Transport Context "
                         "on session '%s', %s",
                         parserNameOf(parse_p), (int)valueLen, (int)_KORCLIENT_KWP_EXT_TRACE_CONTEXT_MIN_SIZE,
                         sessionNameOf(parse_p), _korClient_getNetworkInfoString(parse_p->session_p));
          return Verdict::Skip;
        }
        // The first trace context wins. A repeated one is still checked for its size above, but it
        // neither replaces the bound part nor spoils the message.
        if (info.haveTrace) {
          _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE,
                             "Ignoring repeat TRACE_SPAN_TRASPORT_CONTEXT element in incoming message.");
          break;
        }
        info.haveTrace = true;
        bindPart(parse_p, kTracePart, val_p, (uint32_t)valueLen);
        break;
      default:
        // Only the flag is set and reading goes on, so a size error later in the stream still
        // takes precedence. finalize() acts on the flag once the whole message has been read.
        if ((b0 & 0x80) != 0) parse_p->internalFlags |= _KORCLIENT_PARSE_FLAG_DISCARD;
        break;
    }
  }
  return Verdict::Good;
}

/* The name in the "Bad ... parameter size" text of a regular parameter with a fixed value size,
 * and that size; NULL for the others. */
struct FixedParam {
  int type;
  uint32_t size;
  // readRegular() fills this format with parser name, value size, message size, session name and
  // network text. A new entry has to use exactly these five, in this order and with matching
  // types.
  const char *text_p;
};
// A size of 0 means that the parameter must have no value: its presence alone is the information,
// as with the two redelivered flags.
constexpr FixedParam kFixedParams[] = {
  {_KORCLIENT_KWP_PARAM_PUBLISHER_ID, 4,
   "%s: Bad Assured Delivery Publisher ID parameter size of %d, msg size "
   "(without header) is %d, on session '%s', %s"},
  {_KORCLIENT_KWP_PARAM_PUBLISHER_MSG_ID, 8,
   "%s: Bad Assured Delivery Publisher MsgID parameter size of %d, msg "
   "size (without header) is %d, on session '%s', %s"},
  {_KORCLIENT_KWP_PARAM_DELIVERY_MODE, 1,
   "%s: Bad Deliver Mode parameter size of %d, msg size (without header) is "
   "%d, on session '%s', %s"},
  {_KORCLIENT_KWP_PARAM_MSG_ID, 8,
   "%s: Bad AD Message ID parameter size of %d, msg size (without header) is %d, on "
   "session '%s', %s"},
  {_KORCLIENT_KWP_PARAM_PREV_MSG_ID, 8,
   "%s: Bad AD Previous Message ID parameter size of %d, msg size (without "
   "header) is %d, on session '%s', %s"},
  {_KORCLIENT_KWP_PARAM_REDELIVERED, 0,
   "%s: Bad Redelivered Flag parameter size of %d, msg size (without header) is "
   "%d, on session '%s', %s"},
  {_KORCLIENT_KWP_PARAM_AD_TTL, 4,
   "%s: Bad Assured Delivery Time to Live parameter size of %d, msg size (without "
   "header) is %d, on session '%s', %s"},
  {_KORCLIENT_KWP_PARAM_FLOW_ID, 4,
   "%s: Bad Assured Delivery Flow ID parameter size of %d, msg size (without "
   "header) is %d, on session '%s', %s"},
  {_KORCLIENT_KWP_PARAM_FLOW_REDELIVERED, 0,
   "%s: Bad Flow Redelivered Flag parameter size of %d, msg size (without "
   "header) is %d, on session '%s', %s"},
  {_KORCLIENT_KWP_PARAM_TTL_MS, 8,
   "%s: Bad AD Time To Live parameter size of %d, msg size (without header) is %d, "
   "on session '%s', %s"},
  {_KORCLIENT_KWP_PARAM_TOPIC_SEQ_NUM, 8,
   "%s: Bad Topic Sequence Number parameter size of %d, msg size (without "
   "header) is %d, on session '%s', %s"},
};

/* The fixed-size rule of each regular type, found by the type. */
constexpr _korClient_ruleIndex<FixedParam, 32> kFixedParamIndex(kFixedParams);

inline const FixedParam *fixedParam(int type)
{
  // The mask keeps the index within the 32 entries of the table, whatever type is passed.
  return kFixedParamIndex.byType[type & 0x1F];
}

/* A regular parameter whose value size breaks its rule: "%s: <what> size of %d, msg size
 * (without header) is %d, on session '%s', %s". */
#define BAD_VALUE_SIZE(parse_p, format_p, size)                                                                        \
  PROTOCOL_ERROR((parse_p), format_p, parserNameOf(parse_p), (int)(size), (int)(parse_p)->msgSize,                     \
                 sessionNameOf(parse_p), _korClient_getNetworkInfoString((parse_p)->session_p))

/* A regular parameter whose length byte or value size breaks its type's rule. */
void badOptionSize(_korClient_kwpParsing_pt parse_p, unsigned size, int type)
{
  PROTOCOL_ERROR(parse_p, "%s: Bad KWP option size of %u for option %d from socket on session '%s', %s",
                 parserNameOf(parse_p), size, type, sessionNameOf(parse_p),
                 _korClient_getNetworkInfoString(parse_p->session_p));
}

/* Reads one regular parameter's value (its type and bytes are checked to lie in the header). */
Verdict readRegular(_korClient_kwpParsing_pt parse_p, uint8_t first, uint8_t *v_p, uint32_t vlen, HeaderInfo &info)
{
  _korClient_msg_pt msg_p = rxMsgOf(parse_p);
  const int type = first & 0x1F;
  const FixedParam *fixed_p = fixedParam(type);
  // Checking fixed sizes in one place lets the cases below load 1, 4 or 8 bytes without a check of
  // their own. A new case with a fixed-width load needs an entry in kFixedParams.
  if (fixed_p != nullptr && vlen != fixed_p->size) {
    PROTOCOL_ERROR(parse_p, fixed_p->text_p, parserNameOf(parse_p), (int)vlen, (int)parse_p->msgSize,
                   sessionNameOf(parse_p), _korClient_getNetworkInfoString(parse_p->session_p));
    return Verdict::Skip;
  }
  switch (type) {
    case _KORCLIENT_KWP_PARAM_PUBLISHER_ID:
      parse_p->adPublisherId = (int32_t)_korClient_loadBe32(v_p);
      parse_p->internalFlags |= _KORCLIENT_PARSE_FLAG_PUBLISHER_ID;
      break;
    case _KORCLIENT_KWP_PARAM_PUBLISHER_MSG_ID:
      parse_p->adPubMsgId = _korClient_loadBe64(v_p);
      parse_p->internalFlags |= _KORCLIENT_PARSE_FLAG_PUBLISHER_MSG_ID;
      break;
    case _KORCLIENT_KWP_PARAM_PRIORITY:
      /* a priority without its byte would take the next parameter's first byte */
      if (vlen < 1) {
        badOptionSize(parse_p, vlen + 2u, type);
        return Verdict::Skip;
      }
      // Only the first byte counts; a longer value is accepted and its rest ignored.
      msg_p->priority = v_p[0];
      break;
    case _KORCLIENT_KWP_PARAM_USER_DATA:
      if (vlen < 1) {
        BAD_VALUE_SIZE(parse_p, "%s: Bad user data size of %d, msg size (without header) is %d, on session '%s'm %s",
                       vlen);
        return Verdict::Skip;
      }
      // The application's user data stays in the receive block; the part holds the block instead
      // of a copy.
      bindPart(parse_p, kUserDataPart, v_p, vlen);
      break;
    case _KORCLIENT_KWP_PARAM_RESPONSE: {
      if (vlen < 4) {
        BAD_VALUE_SIZE(parse_p, "%s: Bad response size of %d, msg size (without header) is %d, on session '%s', %s",
                       vlen);
        return Verdict::Skip;
      }
      parse_p->responseCode = _korClient_loadBe32(v_p);
      // The value is a 4-byte code followed by text without an end mark. A value of 6 bytes is
      // thus a code and two characters, and a value of 4 is a code with empty text.
      uint32_t textLen = vlen - 4;
      if (textLen > _KORCLIENT_KWP_MAX_RESPONSE_TEXT) textLen = _KORCLIENT_KWP_MAX_RESPONSE_TEXT;
      // Copied into the record, so the text stays readable after the receive buffer has been moved
      // or reused. The cut above leaves room for the zero byte.
      memcpy(parse_p->response_a, v_p + 4, textLen);
      parse_p->response_a[textLen] = '\0';
      parse_p->responseTxtSize = textLen;
      parse_p->internalFlags |= _KORCLIENT_PARSE_FLAG_RESPONSE;
      break;
    }
    case _KORCLIENT_KWP_PARAM_ATTACHMENT_LENGTH:
      // Up to four bytes are read as one big-endian number, so 0x01 0x00 means 256. Whether it
      // fits the payload is checked later in bindPayload().
      if (vlen < 1 || vlen > 4) {
        badOptionSize(parse_p, vlen + 2u, type);
        return Verdict::Skip;
      }
      info.hasAttachLen = true;
      info.attachLen = _korClient_loadBeN(v_p, vlen);
      break;
    case _KORCLIENT_KWP_PARAM_DELIVERY_MODE:
      // Any other mode is accepted and leaves both flags unset.
      if (v_p[0] == 1) {
        msg_p->msgInfo.flags |= _KORCLIENT_MSG_FLAG_PERSISTENT;
      } else if (v_p[0] == 0) {
        msg_p->msgInfo.flags |= _KORCLIENT_MSG_FLAG_NONPERSISTENT;
      }
      break;
    case _KORCLIENT_KWP_PARAM_MSG_ID:
      msg_p->msgInfo.msgId = _korClient_loadBe64(v_p);
      msg_p->msgInfo.flags |= _KORCLIENT_MSG_FLAG_MSG_ID;
      break;
    case _KORCLIENT_KWP_PARAM_PREV_MSG_ID:
      parse_p->adPrevMsgId = _korClient_loadBe64(v_p);
      parse_p->internalFlags |= _KORCLIENT_PARSE_FLAG_PREV_MSG_ID;
      break;
    case _KORCLIENT_KWP_PARAM_REDELIVERED:
      // The value is known to be empty at this point, so the presence of the parameter sets the
      // flag. The flow-level parameter further down sets a different one.
      msg_p->msgInfo.flags |= _KORCLIENT_MSG_FLAG_REDELIVERED2;
      break;
    case _KORCLIENT_KWP_PARAM_CONTENT_SUMMARY:
      // Only noted here, because the sections it describes are measured against the payload and
      // bound once the whole header has proved good. If the parameter is repeated, the last one
      // counts.
      info.hasSummary = true;
      info.summary_p = v_p;
      info.summaryLen = vlen;
      break;
    case _KORCLIENT_KWP_PARAM_FLOW_ID:
      parse_p->adFlowId = _korClient_loadBe32(v_p);
      parse_p->internalFlags |= _KORCLIENT_PARSE_FLAG_FLOW_ID;
      break;
    case _KORCLIENT_KWP_PARAM_TOPIC:
      // At least one character and the closing byte are needed; with fewer the topic part would be
      // empty.
      if (vlen < 2) {
        BAD_VALUE_SIZE(parse_p, "%s: Bad topic name size of %d, msg size (without header) is %d, on session '%s', %s",
                       vlen);
        return Verdict::Skip;
      }
      // The size leaves the closing byte out: a value of 6 bytes gives a topic of 5. Until
      // readMessage() has zeroed that last byte the topic must not be used as a C string.
      bindPart(parse_p, kTopicPart, v_p, vlen - 1);
      info.topicNul_p = v_p + vlen - 1;
      break;
    case _KORCLIENT_KWP_PARAM_FLOW_REDELIVERED:
      msg_p->msgInfo.flags |= _KORCLIENT_MSG_FLAG_REDELIVERED;
      break;
    case _KORCLIENT_KWP_PARAM_TTL_MS: {
      const uint64_t ttl = _korClient_loadBe64(v_p);
      msg_p->timeToLive = (int64_t)ttl;
      const _korClient_session_t *s_p = parse_p->session_p;
      // The expiration is worked out only if the session asks for it. The clock is in microseconds
      // and the time to live in milliseconds, hence the division: a clock of 5,000,000 and a time
      // to live of 3,000 give 8,000.
      if (s_p != nullptr && s_p->shared_p != nullptr && s_p->shared_p->sessionProps.calculateExpiration) {
        msg_p->expirationTime = (int64_t)(_korClient_getTimeInUs() / 1000u + ttl);
      }
      break;
    }
    case _KORCLIENT_KWP_PARAM_TOPIC_SEQ_NUM:
      msg_p->topicSeqNo = _korClient_loadBe64(v_p);
      msg_p->msgInfo.flags |= _KORCLIENT_MSG_FLAG_TOPIC_SEQ_NUM;
      break;
    case _KORCLIENT_KWP_PARAM_EXTENDED_STREAM:
      // The first byte is passed on because its top two bits decide what happens when the stream
      // contains something that cannot be read.
      return readExtendedStream(parse_p, v_p, vlen, first, info);
    // Known types whose value is not used. They are listed so that they do not reach the default
    // case, where their top bits could get the message discarded.
    case _KORCLIENT_KWP_PARAM_USER_NAME:
    case _KORCLIENT_KWP_PARAM_PASSWORD:
    case _KORCLIENT_KWP_PARAM_AD_TTL:
      break;
    default:
      // The top two bits of the first byte say what to do with an unknown parameter: 01 or 10
      // discards the message, 00 or 11 just steps over the parameter.
      if ((first >> 6) == 1 || (first >> 6) == 2) parse_p->internalFlags |= _KORCLIENT_PARSE_FLAG_DISCARD;
      break;
  }
  return Verdict::Good;
}

/* Reads the header parameters of the message in view, up to its header length. */
Verdict readHeaderParams(_korClient_kwpParsing_pt parse_p, const MsgView &m, HeaderInfo &info)
{
  // The cursor spans only the bytes between the basic header and the header length, so no
  // parameter can reach into the payload. readBasicHeader() has made sure that the subtraction
  // does not go below zero.
  _korClient_readCursor c(m.m_p + parse_p->basicHdrSize, m.hdrLen - parse_p->basicHdrSize);
  while (!c.atEnd()) {
    _korClient_readCursor look = c; /* the parameter's bytes are taken once its size is known */
    const uint8_t first = look.u8();
    if ((first & 0x3F) == 0) return Verdict::Good; /* padding: the rest of the header is not read */
    // Bit 5 marks the short form, whose one head byte holds the type in bits 4-2 and the value
    // size in bits 1-0. 0x23, which _korClient_createRespMsg() writes before a correlation tag,
    // means type 0 with 3 value bytes.
    if ((first & 0x20) != 0) {
      const int type = (first >> 2) & 7;
      // For this type the size bits are ignored: it never has value bytes.
      const uint32_t n = type == _KORCLIENT_KWP_LW_ACK_IMMEDIATELY ? 0u : (uint32_t)(first & 3u);
      _korClient_readCursor value = look.sub(n);
      // Leaves the loop while c still stands at the start of this parameter. c is then not at its
      // end, so the code after the loop reports the broken header and its position.
      if (look.failed()) break;
      c = look;
      switch (type) {
        case _KORCLIENT_KWP_LW_CORRELATION_TAG:
          parse_p->correlationTag = (uint32_t)value.beN(n);
          parse_p->internalFlags |= _KORCLIENT_PARSE_FLAG_CORRELATION_TAG;
          break;
        case _KORCLIENT_KWP_LW_TOPIC_OFFSET:
        case _KORCLIENT_KWP_LW_QUEUE_OFFSET:
          // The size of an offset is checked, but its value is not stored.
          if (n != 2) {
            if (type == _KORCLIENT_KWP_LW_TOPIC_OFFSET) {
              BAD_VALUE_SIZE(parse_p,
                             "%s: Bad topic offset option length of %d, msg size (without header) is %d, on session "
                             "'%s', %s",
                             n);
            } else {
              BAD_VALUE_SIZE(parse_p,
                             "%s: Bad queue offset option length of %d, msg size (without header) is %d, on session "
                             "'%s', %s",
                             n);
            }
            return Verdict::Skip;
          }
          break;
        case _KORCLIENT_KWP_LW_ACK_IMMEDIATELY:
          rxMsgOf(parse_p)->msgInfo.flags |= _KORCLIENT_MSG_FLAG_ACK_IMMEDIATELY;
          break;
        default:
          if ((first >> 6) == 1 || (first >> 6) == 2) parse_p->internalFlags |= _KORCLIENT_PARSE_FLAG_DISCARD;
          break;
      }
      continue;
    }
    const int type = first & 0x1F;
    const uint8_t lenByte = look.u8();
    if (look.failed()) break;
    uint32_t headLen = 2;
    uint64_t paramLen = lenByte;
    // The length counts the type and length bytes too, so 1 is impossible. Taking it would leave
    // the head longer than the parameter itself.
    if (lenByte == 1) {
      badOptionSize(parse_p, (unsigned)lenByte, type);
      return Verdict::Skip;
    }
    // A length byte of 0 announces a 4-byte length after it, which again counts the whole
    // parameter: a total of 300 means 6 head bytes and 294 value bytes.
    if (lenByte == 0) {
      headLen = 6;
      paramLen = look.be32();
      /* a total below its own 6 header bytes, or beyond the parameter area */
      if (look.failed() || paramLen < 6 || paramLen > c.remaining() || paramLen > parse_p->bufSize) {
        PROTOCOL_ERROR(parse_p,
                       "%s: Bad KWP extended option size of %u for option %d, header size of %d, on session '%s', "
                       "%s",
                       parserNameOf(parse_p), (unsigned)paramLen, type, (int)m.hdrLen, sessionNameOf(parse_p),
                       _korClient_getNetworkInfoString(parse_p->session_p));
        return Verdict::Skip;
      }
    }
    // Only now is the parameter taken off the main cursor, from its first head byte on. A length
    // byte of 6 takes 6 bytes, and after the 2 head bytes 4 remain as the value.
    _korClient_readCursor param = c.sub(paramLen);
    if (c.failed()) break;
    param.skip(headLen);
    const uint32_t vlen = (uint32_t)param.remaining();
    uint8_t *v_p = const_cast<uint8_t *>(param.bytes(vlen));
    if (readRegular(parse_p, first, v_p, vlen, info) != Verdict::Good) return Verdict::Skip;
  }
  // The loop ends here normally only when the parameters fill the header exactly; each break above
  // leaves bytes over and falls through to the error.
  if (c.atEnd() && !c.failed()) return Verdict::Good;
  /* a parameter runs past the header length */
  PROTOCOL_ERROR(parse_p, "%s: Bad KWP header format, (cur/start) = (%p/%p) size of %d from socket on session '%s', %s",
                 parserNameOf(parse_p), (const void *)(m.m_p + parse_p->basicHdrSize + c.pos()), (const void *)m.m_p,
                 (int)m.hdrLen, sessionNameOf(parse_p), _korClient_getNetworkInfoString(parse_p->session_p));
  return Verdict::Skip;
}

/* A payload section that runs past the payload. */
void sectionTooLarge(_korClient_kwpParsing_pt parse_p, unsigned type, uint64_t size, uint32_t payloadLen)
{
  static constexpr struct {
    unsigned type;
    const char *text_p;
  } kTexts[] = {
    {_KORCLIENT_KWP_SUMMARY_ATTACHMENT,
     "%s: Binary size of %u exceeds available msg payload, msg size is %u, on session '%s', %s"},
    {_KORCLIENT_KWP_SUMMARY_XML,
     "%s: XML size of %u exceeds available msg payload, msg size is %u, on session '%s', %s"},
    {_KORCLIENT_KWP_SUMMARY_BINARY_META,
     "%s: Binary Meta size of %u exceeds available msg payload, msg size is %u, on session '%s', %s"},
  };
  for (const auto &t : kTexts) {
    if (t.type == type) {
      PROTOCOL_ERROR(parse_p, t.text_p, parserNameOf(parse_p), (unsigned)size, payloadLen, sessionNameOf(parse_p),
                     _korClient_getNetworkInfoString(parse_p->session_p));
      return;
    }
  }
  // Reached by section types that have no text of their own above. bindPayload() checks the size
  // of unknown types too.
  PROTOCOL_ERROR(parse_p,
                 "%s: Unsupported element (%u) size of %u exceeds available msg payload, msg size is %u, on session "
                 "'%s', %s",
                 parserNameOf(parse_p), type, (unsigned)size, payloadLen, sessionNameOf(parse_p),
                 _korClient_getNetworkInfoString(parse_p->session_p));
}

/* Binds the payload sections to the message's parts. */
Verdict bindPayload(_korClient_kwpParsing_pt parse_p, const MsgView &m, const HeaderInfo &info)
{
  _korClient_msg_pt msg_p = rxMsgOf(parse_p);
  const uint8_t *payload_p = m.m_p + m.hdrLen;
  // A content summary takes precedence. Without one, the attachment length splits the payload in
  // two, and without that either, all of the payload is the attachment.
  if (info.hasSummary) {
    _korClient_readCursor s(info.summary_p, info.summaryLen);
    uint64_t offset = 0;
    // An element is one byte, with the type in its upper and the element's length in its lower
    // half, followed by the section size. 0x13 0x01 0x00 means type 1, 3 bytes in all, section
    // size 256. A single byte left at the end is ignored.
    while (s.remaining() >= 2) {
      const uint8_t b = s.u8();
      const unsigned type = b >> 4;
      const unsigned elemLen = b & 0x0F;
      uint64_t size = 0;
      // Read only for lengths 2 to 5, that is for a size of 1 to 4 bytes; other lengths go to the
      // error below with nothing consumed.
      if (elemLen >= 2 && elemLen <= 5) size = s.beN(elemLen - 1);
      if (elemLen < 2 || elemLen > 5 || s.failed()) {
        BAD_VALUE_SIZE(parse_p,
                       "%s: Bad contents summary element length of %d, msg size (without header) is %d, on session "
                       "'%s', %s",
                       elemLen);
        return Verdict::Skip;
      }
      // offset never exceeds the payload length, because each section was checked before it was
      // added, so the subtraction cannot wrap. With 100 bytes and sections of 60 and 50, the
      // second is refused since 50 is more than the 40 left.
      if (size > m.payloadLen - offset) {
        sectionTooLarge(parse_p, type, size, m.payloadLen);
        return Verdict::Skip;
      }
      // An empty section leaves its part unbound, so it looks the same as a section that was not
      // sent.
      if (size != 0) {
        const uint8_t *at_p = payload_p + offset;
        if (type == _KORCLIENT_KWP_SUMMARY_XML) {
          bindPart(parse_p, kXmlPart, at_p, (uint32_t)size);
        } else if (type == _KORCLIENT_KWP_SUMMARY_ATTACHMENT) {
          bindPart(parse_p, kAttachPart, at_p, (uint32_t)size);
        } else if (type == _KORCLIENT_KWP_SUMMARY_BINARY_META) {
          bindPart(parse_p, kMetaPart, at_p, (uint32_t)size);
        }
      }
      // Sections of unknown type move the offset as well; otherwise the sections after them would
      // be bound to the wrong bytes.
      offset += size;
    }
  } else if (info.hasAttachLen) {
    if (info.attachLen > m.payloadLen) {
      sectionTooLarge(parse_p, _KORCLIENT_KWP_SUMMARY_ATTACHMENT, info.attachLen, m.payloadLen);
      return Verdict::Skip;
    }
    // The XML part comes first and gets what the attachment leaves: a payload of 100 with an
    // attachment length of 30 gives XML in bytes 0-69 and the attachment from byte 70.
    const uint32_t xmlLen = m.payloadLen - (uint32_t)info.attachLen;
    if (xmlLen != 0) bindPart(parse_p, kXmlPart, payload_p, xmlLen);
    if (info.attachLen != 0) bindPart(parse_p, kAttachPart, payload_p + xmlLen, (uint32_t)info.attachLen);
  } else if (m.payloadLen != 0) {
    bindPart(parse_p, kAttachPart, payload_p, m.payloadLen);
  }
  /* a reply carries its mark in the meta block's flags byte */
  const korClient_bufInfo_t &meta = msg_p->bufInfo_a[kMetaPart];
  const uint8_t *b_p = static_cast<const uint8_t *>(meta.buf_p);
  // The size test has to come first. It guarantees that byte 13 exists, and without a meta section
  // the size is 0, so the null pointer is not read.
  if (meta.bufSize > 13 && b_p[0] == 1 && b_p[1] == 0 && b_p[11] == 4 && (b_p[13] & 0x80) != 0) {
    msg_p->msgInfo.flags |= _KORCLIENT_MSG_FLAG_REPLY;
    countRx(parse_p, KORCLIENT_STATS_RX_REPLY_MSG);
  }
  return Verdict::Good;
}

/* Reads the header parameters and binds the payload of the complete message in view. */
Verdict readMessage(_korClient_kwpParsing_pt parse_p, const MsgView &m)
{
  HeaderInfo info;
  if (readHeaderParams(parse_p, m, info) != Verdict::Good) return Verdict::Skip;
  if (info.topicNul_p != nullptr) *info.topicNul_p = 0;
  return bindPayload(parse_p, m, info);
}

/* The answer to a message above the session's maximum size, on the session's main connection. */
void answerTooLarge(_korClient_kwpParsing_pt parse_p)
{
  // There is nobody to answer when the parser works without a session.
  _korClient_session_pt session_p = parse_p->session_p;
  if (session_p == nullptr) return;
  uint8_t resp_a[kTooLargeRespSize];
  uint32_t len = 0;
  // Without tag and payload the answer takes 12 bytes of basic header, 6 for the response head and
  // code, and 21 for the text. These 39 bytes are well within the buffer, which matters because
  // the builder is not told the buffer's size.
  _korClient_createRespMsg(resp_a, &len, parse_p->protocol, 0, 0, 400, "Document Is Too Large", nullptr);
  _korClient_ioVector_t vector = {resp_a, len};
  (void)_korClient_doSendUnlocked(&session_p->pubData, len, &vector, 1, 0);
}

/* The parse pass of _korClient_kwpParse. */
class Pass {
public:
  // Works on its own copies of the position and byte count. Only endOfPass() writes them back, so
  // once run() has entered its loop every way out has to go through endOfPass() or fatal(), or the
  // record would still describe bytes already consumed.
  Pass(_korClient_connectionData_pt conData_p, _korClient_kwpParsing_pt parse_p)
      : conData_p_(conData_p), parse_p_(parse_p), cur_p_(parse_p->buf_p), avail_(parse_p->bytesInBuf)
  {
  }
  korClient_returnCode_t run();

private:
  // Parsers over bytes in memory pass no connection and are never suspended. For the others the
  // callback can suspend the channel, and the unparsed bytes then wait for a later pass.
  bool suspended() const { return conData_p_ != nullptr && conData_p_->state == _KORCLIENT_CHANNEL_STATE_SUSPENDED; }
  korClient_returnCode_t endOfPass();
  korClient_returnCode_t fatal();
  /* results of the state steps: go on, or end the pass with a result */
  enum class Step { Next, Return };
  Step readBasicHeader(korClient_returnCode_t &rc);
  Step finalize(korClient_returnCode_t &rc);
  Step afterCallback(korClient_returnCode_t &rc);
  void skipMessage(uint32_t total);
  bool cannotHold(uint32_t total, uint32_t hdrLen);

  _korClient_connectionData_pt conData_p_;
  _korClient_kwpParsing_pt parse_p_;
  // The first byte not yet consumed, with avail_ bytes from there on. It must follow when
  // _korClient_getNewParseBuffer() changes the block.
  uint8_t *cur_p_;
  uint32_t avail_;
  // Lets finalize() write the two process-wide values at most once in a pass.
  bool moreThanOne_ = false;
};

korClient_returnCode_t Pass::endOfPass()
{
  _korClient_kwpParsing_pt p = parse_p_;
  // Brings the unparsed rest to the front of the free area, where the next read appends to it. If
  // 70 of 100 bytes are consumed, 30 move and bytesInBuf becomes 30. Source and target can
  // overlap, hence memmove.
  if (cur_p_ != p->buf_p && avail_ != 0) memmove(p->buf_p, cur_p_, avail_);
  cur_p_ = p->buf_p;
  // Part 9 has to follow the move, because a message waiting for its body now begins at the front.
  if (p->rxMsg != nullptr) p->rxMsg->bufInfo_a[kKwpPart].buf_p = p->buf_p;
  p->bytesInBuf = avail_;
  // By now the parts have been reset or their references written off, so the working counter
  // starts the next pass from the settled value.
  p->rxMsgDataBlockRefCountAdj = p->rxMsgDataBlockRefCountPrev;
  _KORCLIENT_LOG_SDK(
    KORCLIENT_LOG_DEBUG,
    "Leaving  _korClient_kwpParse(): dblock=%p, buf_p=%p, bytesInBuf=%u, adjRefCount=%u, dbRefCount=%u ",
    (void *)p->rxBlock_p, (void *)p->buf_p, p->bytesInBuf, (unsigned)p->rxMsgDataBlockRefCountAdj,
    p->rxBlock_p != nullptr ? (unsigned)p->rxBlock_p->dbRefCount.load(std::memory_order_relaxed) : 0u);
  return KORCLIENT_OK;
}

// Even a failed pass is closed properly, so that buffer, byte count and reserve agree when the
// parser is reset or cleaned up afterwards.
korClient_returnCode_t Pass::fatal()
{
  (void)endOfPass();
  return KORCLIENT_FAIL;
}

/* A message the block cannot hold: counted, reported and skipped as its bytes arrive. */
bool Pass::cannotHold(uint32_t total, uint32_t hdrLen)
{
  _korClient_kwpParsing_pt p = parse_p_;
  _korClient_logAndStoreSubCodeAndErrorString(
    KORCLIENT_SUBCODE_MESSAGE_TOO_LARGE, KORCLIENT_LOG_WARNING,
    "%s: KWP message size of %d is too large, header size is %d, buffer size is %d, of session '%s', %s",
    parserNameOf(p), (int)total, (int)hdrLen, (int)p->bufSize, sessionNameOf(p),
    _korClient_getNetworkInfoString(p->session_p));
  countRx(p, KORCLIENT_STATS_RX_DISCARD_MSG_TOO_BIG);
  p->numMsgSkipped++;
  char info_a[256];
  snprintf(info_a, sizeof(info_a), "Msg size: %d, buffer size: %d", (int)total, (int)p->bufSize);
  _korClient_sendSessionEvent(p->session_p, KORCLIENT_SESSION_EVENT_RX_MSG_TOO_BIG_ERROR, 0, info_a, nullptr);
  // The block is smaller than the message, so all the bytes at hand belong to it and some are
  // still to come. With a total of 1000 and 200 present, 800 remain to be thrown away by the
  // skipping state.
  p->msgSize = total - avail_;
  p->state = _KORCLIENT_PARSE_SKIPPING_MESSAGE;
  // Dropping the bytes at hand frees the buffer, so a message of any length can be passed over
  // with the block that exists.
  avail_ = 0;
  cur_p_ = p->buf_p;
  return true;
}

Pass::Step Pass::readBasicHeader(korClient_returnCode_t &rc)
{
  _korClient_kwpParsing_pt p = parse_p_;
  const uint8_t *h_p = cur_p_;
  // The first byte alone tells the version, and run() calls this only when at least one byte is
  // there. A bad version is thus reported without waiting for a full header.
  const uint32_t basic = basicHdrSizeOf(h_p[0]);
  if (basic == 0) {
    PROTOCOL_ERROR(p, "%s: Bad KWP version of %d when last/everReadMoreThanOne=%d/%din session state '%s': %s",
                   parserNameOf(p), (int)(h_p[0] & _KORCLIENT_KWP_B0_VERSION_MASK),
                   (int)g_lastReadMoreThanOne.load(std::memory_order_relaxed),
                   (int)g_everReadMoreThanOne.load(std::memory_order_relaxed),
                   _korClient_getSessionStateString(p->session_p != nullptr ? p->session_p->sessionState
                                                                            : _KORCLIENT_SESSION_STATE_IDLE),
                   _korClient_getNetworkInfoString(p->session_p));
    _korClient_dumpBuf(p->dumpBufLogLevel, h_p, avail_ < kMaxDumpBytes ? avail_ : kMaxDumpBytes, p->rxBlock_p);
    rc = fatal();
    return Step::Return;
  }
  // Nothing of the message has been stored so far and the state is unchanged, so the next pass
  // simply starts again at the same first byte.
  if (avail_ < basic) {
    rc = endOfPass();
    return Step::Return;
  }
  _korClient_msg_pt msg_p = rxMsgOf(p);
  p->basicHdrSize = basic;
  uint32_t flags = 0;
  // These flags tell which of the record's values belong to the current message. Clearing them is
  // what makes old numbers such as the flow ID invalid, as those are not wiped themselves. Only
  // the cache mark outlives a message.
  p->internalFlags &= _KORCLIENT_PARSE_FLAG_CACHE_SUSPECT;
  p->adFlowName_a[0] = '\0';
  p->adTeName_a[0] = '\0';
  /* a token carries no flag of its own: one of an earlier message must not show through */
  p->gssToken_p = nullptr;
  p->tokenLen = 0;
  const uint8_t b0 = h_p[0];
  flags |= kFlagsOfByte0.v[b0 >> 3];
  if ((b0 & _KORCLIENT_KWP_B0_DISCARD_INDICATION) != 0) countRx(p, KORCLIENT_STATS_RX_DISCARD_IND);
  p->protocol = h_p[1] & _KORCLIENT_KWP_B1_PROTOCOL_MASK;
  flags |= (h_p[2] >> 4) & _KORCLIENT_MSG_FLAG_COS_MASK;
  msg_p->msgInfo.flags = flags;
  uint32_t hdrLen;
  uint32_t total;
  if (basic == _KORCLIENT_KWP_V3_BASIC_HDR_SIZE) {
    hdrLen = _korClient_loadBe32(h_p + 4);
    total = _korClient_loadBe32(h_p + 8);
  } else {
    // The older header counts its length in 4-byte words, with 12 bits across two bytes: a low
    // half of 1 followed by 0x02 is 0x102, that is 258 words or 1032 bytes.
    hdrLen = ((((uint32_t)h_p[2] & 0x0F) << 8) | h_p[3]) * 4u;
    total = _korClient_loadBe24(h_p + 5);
  }
  // Until the body has arrived these hold the full lengths. finalize() needs the header length
  // from here, perhaps in a later pass, and then lowers both.
  p->hdrSize = hdrLen;
  p->msgSize = total;
  const int last = (int)g_lastReadMoreThanOne.load(std::memory_order_relaxed);
  const int ever = (int)g_everReadMoreThanOne.load(std::memory_order_relaxed);
  // readHeaderParams() subtracts the basic size from this length, and a smaller value would wrap
  // to a huge parameter area.
  if (hdrLen < basic) {
    PROTOCOL_ERROR(p, "%s: Bad KWP header size of %d when last/everReadMoreThanOne=%d/%d of session '%s', %s",
                   parserNameOf(p), (int)hdrLen, last, ever, sessionNameOf(p),
                   _korClient_getNetworkInfoString(p->session_p));
    _korClient_dumpBuf(p->dumpBufLogLevel, h_p, basic, p->rxBlock_p);
    rc = fatal();
    return Step::Return;
  }
  // Keeps the payload length, total minus header, from wrapping below zero.
  if (hdrLen > total) {
    PROTOCOL_ERROR(p,
                   "%s: Bad KWP message size of %d, header size is %d when last/everReadMoreThanOne=%d/%d of "
                   "session '%s', %s",
                   parserNameOf(p), (int)total, (int)hdrLen, last, ever, sessionNameOf(p),
                   _korClient_getNetworkInfoString(p->session_p));
    _korClient_dumpBuf(p->dumpBufLogLevel, h_p, basic, p->rxBlock_p);
    rc = fatal();
    return Step::Return;
  }
  const _korClient_session_t *s_p = p->session_p;
  const uint32_t maxMsgSize = s_p != nullptr && s_p->shared_p != nullptr ? s_p->shared_p->sessionProps.maxMsgSize : 0;
  // A configured limit of 0 means no limit. The answer has to be sent before the pass fails.
  if (maxMsgSize != 0 && total > maxMsgSize) {
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_MESSAGE_TOO_LARGE, KORCLIENT_LOG_NOTICE,
      "%s: KWP message size of %d exceeds configured limit of %d for session '%s', %s", parserNameOf(p), (int)total,
      (int)maxMsgSize, sessionNameOf(p), _korClient_getNetworkInfoString(p->session_p));
    answerTooLarge(p);
    rc = fatal();
    return Step::Return;
  }
  if (total > p->bufSize) {
    /* nothing is allocated for a length above what the session's peer may send */
    if ((uint64_t)total > _korClient_session_getRxSizeCeiling(s_p)) {
      cannotHold(total, hdrLen);
      rc = endOfPass();
      return Step::Return;
    }
    if (p->allocateDataBuffer) {
      // The size of the new block is taken from msgSize, which therefore had to be set above. On
      // success cur_p_ points at the copied bytes in the new block, so h_p must not be used after
      // this; on failure the old block is still in place.
      if (_korClient_getNewParseBuffer(p, &cur_p_, avail_) != KORCLIENT_OK) {
        cannotHold(total, hdrLen);
        rc = endOfPass();
        return Step::Return;
      }
    }
  }
  // Set after a possible change of block, so it points at the current one. The size recorded here
  // is what later passes compare the arrived bytes with, and finalize() takes the total from it.
  msg_p->bufInfo_a[kKwpPart].buf_p = cur_p_;
  msg_p->bufInfo_a[kKwpPart].bufSize = total;
  // The total fits the buffer at this point for a parser that allocates, so after endOfPass() has
  // moved the start to the front the rest has room behind it.
  if (avail_ < total) {
    p->state = _KORCLIENT_PARSE_READING_MSG_BODY;
    rc = endOfPass();
    return Step::Return;
  }
  p->state = _KORCLIENT_PARSE_FINALIZE_MSG;
  return Step::Next;
}

/* Steps over a complete message that is not delivered. */
void Pass::skipMessage(uint32_t total)
{
  cur_p_ += total;
  avail_ -= total;
  parse_p_->state = _KORCLIENT_PARSE_READING_BASIC_HEADER;
  // The callback never saw this message, so only the parts bound by the parser are reset and their
  // references go back to the reserve.
  resetRxMsg(parse_p_, cur_p_, false, true);
  if (!parse_p_->allocateDataBuffer) {
    /* a parser over someone else's bytes moves past every message it consumed */
    parse_p_->bufSize -= (uint32_t)(cur_p_ - parse_p_->buf_p);
    parse_p_->buf_p = cur_p_;
  }
}

Pass::Step Pass::finalize(korClient_returnCode_t &rc)
{
  _korClient_kwpParsing_pt p = parse_p_;
  _korClient_msg_pt msg_p = rxMsgOf(p);
  uint8_t *m_p = cur_p_;
  // Total and header length come from what readBasicHeader() left in part 9 and the record, as
  // that may have happened in an earlier pass.
  const uint32_t total = msg_p->bufInfo_a[kKwpPart].bufSize;
  const uint32_t hdrLen = p->hdrSize;
  if (avail_ > total) {
    if (!moreThanOne_) {
      moreThanOne_ = true;
      g_lastReadMoreThanOne.store(1, std::memory_order_relaxed);
      g_everReadMoreThanOne.store(1, std::memory_order_relaxed);
    }
    // Looks at the first byte of the next message before this one is delivered. If it is not a
    // known version, this message's length cannot be believed either, and the message is not
    // handed on.
    const uint8_t nextB0 = m_p[total];
    if (basicHdrSizeOf(nextB0) == 0) {
      PROTOCOL_ERROR(p, "%s: Bad KWP version of %d in next msg of session '%s', %s", parserNameOf(p),
                     (int)(nextB0 & _KORCLIENT_KWP_B0_VERSION_MASK), sessionNameOf(p),
                     _korClient_getNetworkInfoString(p->session_p));
      _korClient_dumpBuf(p->dumpBufLogLevel, m_p + total, 1, p->rxBlock_p);
      rc = fatal();
      return Step::Return;
    }
  }
  // From here on the record describes the parts without the headers: with a basic header of 12, a
  // header of 40 and a total of 100, hdrSize becomes 28 and msgSize 60. The error texts and the
  // callback work with these; the full lengths stay in the view.
  p->hdrSize = hdrLen - p->basicHdrSize;
  p->msgSize = total - hdrLen;
  msg_p->timeToLive = 0;
  msg_p->expirationTime = 0;
  msg_p->cacheRequestId = p->cacheRequestId;
  const MsgView view = {m_p, hdrLen, total, total - hdrLen};
  if (readMessage(p, view) != Verdict::Good) {
    // The dump has to come before the skip, since m_p must still name the message and skipping can
    // advance the parser's buffer.
    dumpMessage(p, m_p, total);
    countRx(p, KORCLIENT_STATS_RX_DISCARD_MSG_HDR_ERROR);
    p->numMsgSkipped++;
    skipMessage(total);
    return Step::Next;
  }
  if (!isDataProtocol(p->protocol)) {
    countRx(p, KORCLIENT_STATS_RX_CTL_MSGS);
    countRx(p, KORCLIENT_STATS_RX_CTL_BYTES, total);
  }
  if ((p->protocol == _KORCLIENT_KWP_PROTOCOL_ADCTRL || p->protocol == _KORCLIENT_KWP_PROTOCOL_TRANSCTRL) &&
      view.payloadLen != 0) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Calling _korClient_parseAdCtlParameters.");
    if (_korClient_parseAdCtlParameters(p, m_p + hdrLen) != KORCLIENT_OK) {
      /* flows, publisher and transactions would fall out of step with the router: the connection goes */
      dumpMessage(p, m_p, total);
      resetRxMsg(p, m_p, false, true);
      // The position has not been moved, so the refused message is still at the front of the
      // buffer when the pass ends.
      rc = fatal();
      return Step::Return;
    }
  }
  // The capture comes before the next statement, so it still shows the discard indication as
  // received.
  if (_korClient_pcapIsRunning() && p->session_p != nullptr) _korClient_packetCapture(p->session_p, m_p, total);
  // Changes only the received bytes; the indication has already been carried into the message
  // flags by readBasicHeader().
  m_p[0] &= (uint8_t)~_KORCLIENT_KWP_B0_DISCARD_INDICATION;
  if ((p->internalFlags & _KORCLIENT_PARSE_FLAG_DISCARD) != 0) {
    countRx(p, KORCLIENT_STATS_RX_DISCARD_KWP_UNKNOWN_ELEMENT);
    // Kept apart from numMsgSkipped: this message was well formed but contains something that had
    // to be understood.
    p->numMsgDiscarded++;
    skipMessage(total);
    return Step::Next;
  }
  // State and position move on before the callback, so whatever happens in there, cur_p_ already
  // names the next message while m_p is the delivered one.
  p->state = _KORCLIENT_PARSE_READING_BASIC_HEADER;
  cur_p_ += total;
  avail_ -= total;
  // Cleared just before the callback, so that finding it set afterwards shows that the message was
  // changed in there.
  msg_p->internalFlags &= ~_KORCLIENT_MSG_IFLAG_CHANGED;
  // If this differs from the count taken after the callback, references to the block have changed
  // hands meanwhile, and the delivered bytes are then left where they are.
  const int32_t countBefore = p->rxBlock_p->dbRefCount.load(std::memory_order_acquire);
  if (p->callback_p(conData_p_, p) != KORCLIENT_OK) {
    // All parts are reset and not just those the parser bound, because the callback may have
    // filled others before it failed.
    resetRxMsg(p, cur_p_, false);
    rc = fatal();
    return Step::Return;
  }
  const int32_t countAfter = p->rxBlock_p->dbRefCount.load(std::memory_order_acquire);
  /* a duplicate made in the callback marks the parts it shares read-only */
  constexpr uint32_t kSharedMarks = _KORCLIENT_MSG_IFLAG_CHANGED | _KORCLIENT_MSG_IFLAG_RO_ATTACHMENT |
                                    _KORCLIENT_MSG_IFLAG_RO_BINARY_META | _KORCLIENT_MSG_IFLAG_RO_HDR_MAP |
                                    _KORCLIENT_MSG_IFLAG_RO_USER_PROPS;
  if (p->appOwnsMessage) {
    if (allocRxMsg(p) == nullptr) {
      /* The kept message is the application's: the parser lets go of it (its parts' references
       * become real, its bytes are not moved over) and, without a receive message, parses no
       * more; the owner drops the connection and the clean-up gives the reserve back. */
      p->rxMsgDataBlockRefCountPrev = p->rxMsgDataBlockRefCountAdj;
      p->bufSize -= (uint32_t)(cur_p_ - p->buf_p);
      p->buf_p = cur_p_; /* its bytes stay where they are */
      p->rxMsg = nullptr;
      p->opaqueRxMsg = nullptr;
      p->boundParts = 0;
      p->appOwnsMessage = 0;
      rc = fatal();
      return Step::Return;
    }
    // The kept message left with its part 9, so the new one needs a reference of its own. If two
    // parts were bound, the counter goes from R to R - 3, and the next line makes all three
    // permanent.
    attachBlockToKwpPart(p, cur_p_);
    p->rxMsgDataBlockRefCountPrev = p->rxMsgDataBlockRefCountAdj;
  } else if (countAfter == countBefore && (msg_p->internalFlags & kSharedMarks) == 0 &&
             msg_p->bufDatab_p[kKwpPart] == p->rxBlock_p) {
    /* nobody kept anything: the next message is parsed in place */
    resetRxMsg(p, cur_p_, false, true);
    if (!p->allocateDataBuffer) {
      p->bufSize -= (uint32_t)(cur_p_ - p->buf_p);
      p->buf_p = cur_p_;
    }
    return Step::Next;
  } else {
    // The callback may have put another block into part 9 or emptied it. The next message has to
    // find the receive block there again.
    if (msg_p->bufDatab_p[kKwpPart] != p->rxBlock_p) {
      if (msg_p->bufDatab_p[kKwpPart] != nullptr) _korClient_datablock_release(msg_p->bufDatab_p[kKwpPart]);
      attachBlockToKwpPart(p, cur_p_);
    }
    p->rxMsgDataBlockRefCountPrev = p->rxMsgDataBlockRefCountAdj;
    // A full reset with reuse: the references lent to parts are released for real, since other
    // holders may now depend on the block's atomic count.
    resetRxMsg(p, cur_p_, true);
  }
  return afterCallback(rc);
}

/* The delivered bytes stay where they are for their holders: the unparsed area begins after
 * them. */
Pass::Step Pass::afterCallback(korClient_returnCode_t &rc)
{
  (void)rc;
  _korClient_kwpParsing_pt p = parse_p_;
  // Takes the delivered bytes out of the usable area for good. With 1000 usable bytes and a
  // message of 300, the parser goes on with 700 and never writes over the 300 again.
  p->bufSize -= (uint32_t)(cur_p_ - p->buf_p);
  p->buf_p = cur_p_;
  p->rxMsg->bufInfo_a[kKwpPart].buf_p = cur_p_;
  if (p->bufSize < _KORCLIENT_PARSE_MIN_USABLE && p->allocateDataBuffer) {
    // Only serves as the requested size for the call below; the delivered message is done with it,
    // and the next basic header sets it anew.
    p->msgSize = _KORCLIENT_PARSE_DEFAULT_BUFFER_SIZE;
    if (_korClient_getNewParseBuffer(p, &cur_p_, avail_) != KORCLIENT_OK) {
      _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                                  "%s: Bad parser rxMsg '%p', unable to grow datablock for session %s",
                                                  parserNameOf(p), (void *)p->rxMsg, sessionNameOf(p));
      p->bufSize += _KORCLIENT_PARSE_MIN_USABLE;
    }
  }
  // The mark belongs to one message. Left set, it would make the parser give away the next one as
  // well.
  p->appOwnsMessage = 0;
  return Step::Next;
}

korClient_returnCode_t Pass::run()
{
  _korClient_kwpParsing_pt p = parse_p_;
  // Leaves before the record is touched, so bytes that wait on a suspended channel stay as they
  // are.
  if (avail_ == 0 || suspended()) return KORCLIENT_OK;
  // The receive message is missing after finalize() could not replace a kept one; such a parser
  // has to be cleaned up and set up again.
  if (p->rxMsg == nullptr || p->rxBlock_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                "%s: Bad parser rxMsg '%p' of session '%s'", parserNameOf(p), (void *)p->rxMsg,
                                sessionNameOf(p));
  }
  // Written only if it is set, so that passes on several threads do not keep writing to the same
  // shared variable.
  if (g_lastReadMoreThanOne.load(std::memory_order_relaxed) != 0)
    g_lastReadMoreThanOne.store(0, std::memory_order_relaxed);
  p->rxMsg->msgInfo.rcvTimestamp = p->rcvTimestamp;
  korClient_returnCode_t rc = KORCLIENT_OK;
  // The channel state is asked again before each step, so a callback that suspends it stops
  // delivery after the current message.
  while (avail_ > 0 && !suspended()) {
    Step step = Step::Next;
    switch (p->state) {
      case _KORCLIENT_PARSE_READING_BASIC_HEADER:
        step = readBasicHeader(rc);
        break;
      case _KORCLIENT_PARSE_READING_MSG_BODY:
        // Until the whole message is there, each pass only confirms the wait; the header is not
        // read again.
        if (rxMsgOf(p)->bufInfo_a[kKwpPart].bufSize > avail_) return endOfPass();
        p->state = _KORCLIENT_PARSE_FINALIZE_MSG;
        break;
      case _KORCLIENT_PARSE_FINALIZE_MSG:
        step = finalize(rc);
        break;
      case _KORCLIENT_PARSE_SKIPPING_MESSAGE:
        // With 800 bytes still to skip and 300 at hand, all 300 are dropped and 500 remain. If
        // exactly the missing bytes are there, the code below ends the skip and returns to reading
        // headers.
        if (p->msgSize > avail_) {
          p->msgSize -= avail_;
          avail_ = 0;
          cur_p_ = p->buf_p;
          return endOfPass();
        }
        cur_p_ += p->msgSize;
        avail_ -= p->msgSize;
        p->state = _KORCLIENT_PARSE_READING_BASIC_HEADER;
        resetRxMsg(p, cur_p_, false, true);
        break;
      default:
        _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                                    "%s: Bad KWP parsing state of %d of session '%s'", parserNameOf(p),
                                                    (int)p->state, sessionNameOf(p));
        return fatal();
    }
    if (step == Step::Return) return rc;
  }
  return endOfPass();
}

} /* namespace */

/* ===================================================================================== */
/* ==== framing                                                                       ==== */
/* ===================================================================================== */

extern "C" uint32_t _korClient_createRespMsg(uint8_t *msg_p, uint32_t *bufLen_p, uint32_t protocol,
                                             int wantCorrelationTag, uint32_t correlationTag, int32_t respCode,
                                             const char *resp_p, const korClient_bufInfo_t *bufInfo_p)
{
  size_t textLen = resp_p != nullptr ? strlen(resp_p) : 0;
  // The length byte below holds the text plus 6, so this limit must never be above 249. The
  // caller's buffer must have room for 22 bytes, the text and the payload, as no size is passed
  // in.
  if (textLen > _KORCLIENT_KWP_MAX_RESPONSE_TEXT) textLen = _KORCLIENT_KWP_MAX_RESPONSE_TEXT;
  uint8_t *w_p = msg_p;
  *w_p++ = 3;
  *w_p++ = (uint8_t)(_KORCLIENT_KWP_B1_TOP_BITS | (protocol & _KORCLIENT_KWP_B1_PROTOCOL_MASK));
  *w_p++ = 0;
  *w_p++ = _KORCLIENT_KWP_B3_CONTROL;
  w_p += 8; /* the lengths, below */
  if (wantCorrelationTag) {
    *w_p++ = 0x23;
    // Three bytes are written, so only tags up to 0xFFFFFF can be carried.
    _korClient_storeBe24(w_p, correlationTag);
    w_p += 3;
  }
  *w_p++ = _KORCLIENT_KWP_PARAM_RESPONSE;
  *w_p++ = (uint8_t)(textLen + 6);
  _korClient_storeBe32(w_p, (uint32_t)respCode);
  w_p += 4;
  if (textLen != 0) memcpy(w_p, resp_p, textLen);
  w_p += textLen;
  // Taken before the payload is added. The text "OK" without a tag gives 12 + 6 + 2 = 20, and
  // without a payload the total is 20 too.
  const uint32_t hdrLen = (uint32_t)(w_p - msg_p);
  if (bufInfo_p != nullptr && bufInfo_p->bufSize != 0 && bufInfo_p->buf_p != nullptr) {
    // The payload is copied in full with no limit, unlike the text.
    memcpy(w_p, bufInfo_p->buf_p, bufInfo_p->bufSize);
    w_p += bufInfo_p->bufSize;
  }
  const uint32_t total = (uint32_t)(w_p - msg_p);
  // Both lengths are known only now, so they go into the 8 bytes left open after the first four.
  _korClient_storeBe32(msg_p + 4, hdrLen);
  _korClient_storeBe32(msg_p + 8, total);
  *bufLen_p = total;
  return total;
}

extern "C" void _korClient_returnKeepAliveMsg(const uint8_t **msg_p, uint32_t *bufLen_p,
                                              struct _korClient_session *session_p)
{
  // The old form is used only for a session whose router is known to lack the new one; without a
  // session the new form is given. The caller gets a pointer to constant static bytes and must
  // neither change nor free them.
  if (session_p != nullptr && !session_p->rtrCapabilities.kwpV3) {
    *msg_p = kKeepAliveV2;
    *bufLen_p = sizeof(kKeepAliveV2);
  } else {
    *msg_p = kKeepAliveV3;
    *bufLen_p = sizeof(kKeepAliveV3);
  }
}

extern "C" void _korClient_returnKeepAliveRespMsg(const uint8_t **msg_p, uint32_t *bufLen_p)
{
  *msg_p = kKeepAliveResp;
  *bufLen_p = sizeof(kKeepAliveResp);
}

/* ===================================================================================== */
/* ==== stream parser                                                                 ==== */
/* ===================================================================================== */

extern "C" korClient_returnCode_t _korClient_initParse(_korClient_kwpParsing_pt parse_p,
                                                       struct _korClient_session *session_p,
                                                       _korClient_parseCallbackFunc_t callbackFunc_p,
                                                       uint32_t rxStatsEnabled,
                                                       korClient_log_level_t protocolErrLogLevel, const char *name_p)
{
  // The protocol-error level is passed twice, so the dumps of bad messages appear at the same
  // level as their error texts.
  if (initCommon(parse_p, session_p, callbackFunc_p, name_p, rxStatsEnabled, protocolErrLogLevel,
                 protocolErrLogLevel) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  uint32_t size = session_p != nullptr && session_p->shared_p != nullptr
                    ? session_p->shared_p->sessionProps.initialReceiveBufferSize
                    : 0;
  // A configured size below the default is raised to it.
  if (size < _KORCLIENT_PARSE_DEFAULT_BUFFER_SIZE) size = _KORCLIENT_PARSE_DEFAULT_BUFFER_SIZE;
  _korClient_msg_pt msg_p = parse_p->rxMsg;
  // If this fails, the receive message stays in the record and _korClient_cleanUpParse() frees it.
  if (_korClient_msg_dbAlloc(msg_p, kKwpPart, size) != KORCLIENT_OK) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                                "%s: Could not allocate %d bytes of memory for parser for session '%s'",
                                                parserNameOf(parse_p), (int)size, sessionNameOf(parse_p));
    return KORCLIENT_FAIL;
  }
  _korClient_datab_pt db_p = msg_p->bufDatab_p[kKwpPart];
  parse_p->buf_p = db_p->dbData_p;
  // The tail of the block is not offered to reads, so received bytes never fill it.
  parse_p->bufSize = db_p->dbSize - _KORCLIENT_PARSE_BLOCK_TAIL;
  msg_p->bufInfo_a[kKwpPart].bufSize = 0;
  // No extra reference is needed: the block was allocated for part 9, which holds it already.
  takeReserve(parse_p, db_p, 0);
  parse_p->allocateDataBuffer = 1;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_initCacheParse(_korClient_kwpParsing_pt parse_p,
                                                            struct _korClient_session *session_p,
                                                            _korClient_parseCallbackFunc_t callbackFunc_p,
                                                            struct _korClient_msg *rxMsg)
{
  if (initCommon(parse_p, session_p, callbackFunc_p, "cacheResponseParser", 1, KORCLIENT_LOG_ERROR,
                 KORCLIENT_LOG_EMERGENCY) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  // The parser works on the block of the given cache response and copies nothing. buf_p, bufSize
  // and bytesInBuf are still zero at the end of this function, and a parse before they are set
  // returns at once.
  _korClient_datab_pt db_p = rxMsg != nullptr ? rxMsg->bufDatab_p[kKwpPart] : nullptr;
  if (db_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                "%s: cache response '%p' without receive data for session '%s'", parserNameOf(parse_p),
                                (void *)rxMsg, sessionNameOf(parse_p));
  }
  parse_p->rxMsg->bufDatab_p[kKwpPart] = db_p;
  // The extra reference is the one part 9 of the new message holds; the response keeps its own, so
  // either can be freed first.
  takeReserve(parse_p, db_p, 1);
  // A parser that does not allocate never changes its block; it moves its buffer start past each
  // message it consumes instead.
  parse_p->allocateDataBuffer = 0;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_initKwpParse(_korClient_kwpParsing_pt parse_p,
                                                          struct _korClient_session *session_p,
                                                          _korClient_parseCallbackFunc_t callbackFunc_p,
                                                          const korClient_bufInfo_t *kwpBufinfo_p)
{
  if (initCommon(parse_p, session_p, callbackFunc_p, "kwpParser", 0, KORCLIENT_LOG_WARNING, KORCLIENT_LOG_DEBUG) !=
      KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  _korClient_msg_pt msg_p = parse_p->rxMsg;
  if (_korClient_msg_dbAlloc(msg_p, kKwpPart, kwpBufinfo_p->bufSize) != KORCLIENT_OK) return KORCLIENT_FAIL;
  _korClient_datab_pt db_p = msg_p->bufDatab_p[kKwpPart];
  // The parser writes into the bytes it reads, such as the end of a topic, so it gets a copy. The
  // caller's buffer is left as it was and is not needed after this call.
  memcpy(db_p->dbData_p, kwpBufinfo_p->buf_p, kwpBufinfo_p->bufSize);
  msg_p->bufInfo_a[kKwpPart].bufSize = kwpBufinfo_p->bufSize;
  parse_p->buf_p = db_p->dbData_p;
  // All the bytes are there from the start and the buffer ends with them, so nothing can be
  // appended; one call of _korClient_kwpParse() works through them.
  parse_p->bytesInBuf = kwpBufinfo_p->bufSize;
  parse_p->bufSize = kwpBufinfo_p->bufSize;
  takeReserve(parse_p, db_p, 0);
  parse_p->allocateDataBuffer = 0;
  parse_p->numMsgInBuf = 0;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_kwpParse(struct _korClient_connectionData *conData_p,
                                                      _korClient_kwpParsing_pt parse_p)
{
  // The pass object lives for this call only. What must last until the next call, such as a
  // half-received message, is in the record.
  Pass pass(conData_p, parse_p);
  return pass.run();
}

extern "C" korClient_returnCode_t _korClient_readAndParse(struct _korClient_connectionData *conData_p)
{
  _korClient_kwpParsing_pt parse_p = &conData_p->parser;
  _korClient_session_pt session_p = parse_p->session_p;
  const bool withTimestamp =
    session_p != nullptr && session_p->shared_p != nullptr && session_p->shared_p->sessionProps.includeRcvTimestamp;
  // Taken once for each call, in milliseconds, so all messages finished by this call carry the
  // same time. 0 means that the session did not ask for it.
  parse_p->rcvTimestamp = withTimestamp ? _korClient_getTimeInUs() / 1000u : 0;
  _korClient_transport_pt top_p = conData_p->transport_p;
  if (top_p == nullptr || top_p->methods.readFunction_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                "%s: No transport to read from for session '%s'", parserNameOf(parse_p),
                                sessionNameOf(parse_p));
  }
  const _korClient_connFraming_methods_t *framing_p = _korClient_conn_framing(conData_p);
  /* the first read asks the transport; then whatever the framing still holds is parsed too */
  for (bool fromTransport = true;; fromTransport = false) {
    // Computed anew each round because parsing can move the buffer start or replace the block. It
    // goes in as the free room and comes back as the number of bytes read.
    korClient_uint32_t bytesRead = parse_p->bufSize - parse_p->bytesInBuf;
    korClient_returnCode_t rc =
      framing_p->read_p(conData_p, parse_p->buf_p + parse_p->bytesInBuf, &bytesRead, fromTransport);
    // Nothing to read is no error, so it is returned without a log entry; bytes already buffered
    // stay for the next call.
    if (rc == KORCLIENT_NOT_READY) return KORCLIENT_NOT_READY;
    if (rc != KORCLIENT_OK) {
      if (_KORCLIENT_LOG_IS_ON(KORCLIENT_LOG_CATEGORY_SDK, top_p->transportFailLogLevel)) {
        /* the last error's text first: the network text below reuses the scratch buffer */
        char reason_a[sizeof(korClient_getLastErrorInfo()->errorStr)];
        snprintf(reason_a, sizeof(reason_a), "%s", korClient_getLastErrorInfo()->errorStr);
        _KORCLIENT_LOG_SDK(top_p->transportFailLogLevel,
                           "Read failed from transport '%s' of session '%s' due to '%s', %s",
                           top_p->name_p != nullptr ? top_p->name_p : "", sessionNameOf(parse_p), reason_a,
                           _korClient_getNetworkInfoString(session_p));
      }
      return KORCLIENT_FAIL;
    }
    if (!fromTransport && bytesRead == 0) return KORCLIENT_OK;
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Read %d bytes from transport '%s' of session '%s'", (int)bytesRead,
                       top_p->name_p != nullptr ? top_p->name_p : "", sessionNameOf(parse_p));
    if (bytesRead > 0) {
      countRx(parse_p, KORCLIENT_STATS_RX_READS);
      // Received bytes of any kind prove that the peer is alive, so the count of keep-alives
      // starts over.
      conData_p->keepAliveCount = 0;
    }
    parse_p->bytesInBuf += bytesRead;
    // Also runs when the transport gave no new bytes, so messages left in the buffer by a
    // suspended pass are taken up again.
    if (_korClient_kwpParse(conData_p, parse_p) != KORCLIENT_OK) return KORCLIENT_FAIL;
    if (bytesRead == 0) return KORCLIENT_OK;
  }
}

extern "C" void _korClient_resetParse(_korClient_kwpParsing_pt parse_p)
{
  // Drops the buffered bytes and any half-read message, but keeps the block, its reserve and the
  // receive message, so the parser can start on a new stream without allocating.
  parse_p->state = _KORCLIENT_PARSE_READING_BASIC_HEADER;
  parse_p->bytesInBuf = 0;
  if (parse_p->rxMsg != nullptr) resetRxMsg(parse_p, parse_p->buf_p, false);
}

extern "C" korClient_returnCode_t _korClient_cleanUpParse(_korClient_kwpParsing_pt parse_p)
{
  _korClient_msg_pt msg_p = parse_p->rxMsg;
  _korClient_datab_pt db_p = parse_p->rxBlock_p;
  /* A parser whose receive message was kept by the application may still hold its reserve on
   * the block. */
  if (msg_p == nullptr && db_p == nullptr) return KORCLIENT_OK;
  // Must come before the subtraction: it returns the references lent to parts, so that the counter
  // holds all that is left of the reserve.
  if (msg_p != nullptr) resetRxMsg(parse_p, parse_p->buf_p, false);
  // Gives back only the unspent reserve. The reference of part 9 is not in this number; it stays
  // with the receive message, which is freed at the end.
  if (db_p != nullptr) db_p->dbRefCount.fetch_sub(parse_p->rxMsgDataBlockRefCountAdj, std::memory_order_acq_rel);
  _KORCLIENT_LOG_SDK(
    KORCLIENT_LOG_DEBUG, "%s: _korClient_cleanUpParse, ref count adj %d, prev adj %d, buffer '%p' ref count %d\n",
    parserNameOf(parse_p), (int)parse_p->rxMsgDataBlockRefCountAdj, (int)parse_p->rxMsgDataBlockRefCountPrev,
    (void *)db_p, db_p != nullptr ? (int)db_p->dbRefCount.load(std::memory_order_relaxed) : 0);
  parse_p->rxMsgDataBlockRefCountAdj = 0;
  parse_p->rxMsgDataBlockRefCountPrev = 0;
  parse_p->rxBlock_p = nullptr;
  korClient_opaqueMsg_pt opaque_p = parse_p->opaqueRxMsg;
  // The record is emptied before the message is freed, so a second call finds neither message nor
  // block and returns at once.
  parse_p->rxMsg = nullptr;
  parse_p->opaqueRxMsg = nullptr;
  return msg_p != nullptr ? korClient_msg_free(&opaque_p) : KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_getNewParseBuffer(_korClient_kwpParsing_pt parse_p, uint8_t **cur_p,
                                                               uint32_t bytesAvail)
{
  _korClient_msg_pt msg_p = parse_p->rxMsg;
  _korClient_datab_pt old_p = parse_p->rxBlock_p;
  // Added in 64 bits, because a message size near the 32-bit limit plus the tail would wrap and
  // ask for a tiny block. A sum beyond that limit fails here, before anything has been changed.
  const uint64_t need = (uint64_t)parse_p->msgSize + _KORCLIENT_PARSE_BLOCK_TAIL;
  if (need > UINT32_MAX) return KORCLIENT_FAIL;
  // Part 9 is saved and emptied before the allocation, so the old block is still whole if that
  // fails. The caller can then go on with the old buffer, as readBasicHeader() does to skip the
  // message.
  const korClient_bufInfo_t oldPart = msg_p->bufInfo_a[kKwpPart];
  _korClient_datab_pt oldPartDb_p = msg_p->bufDatab_p[kKwpPart];
  msg_p->bufDatab_p[kKwpPart] = nullptr;
  msg_p->bufInfo_a[kKwpPart].buf_p = nullptr;
  msg_p->bufInfo_a[kKwpPart].bufSize = 0;
  if (_korClient_msg_dbAlloc(msg_p, kKwpPart, (uint32_t)need) != KORCLIENT_OK) {
    msg_p->bufDatab_p[kKwpPart] = oldPartDb_p;
    msg_p->bufInfo_a[kKwpPart] = oldPart;
    return KORCLIENT_FAIL;
  }
  _korClient_datab_pt new_p = msg_p->bufDatab_p[kKwpPart];
  parse_p->buf_p = new_p->dbData_p;
  parse_p->bufSize = new_p->dbSize - _KORCLIENT_PARSE_BLOCK_TAIL;
  // Has to happen before the releases further down, since *cur_p points into the old block. The
  // bytes land at the start of the new one.
  if (bytesAvail != 0) memcpy(parse_p->buf_p, *cur_p, bytesAvail);
  msg_p->bufInfo_a[kKwpPart].bufSize = 0;
  _KORCLIENT_LOG_SDK(
    KORCLIENT_LOG_DEBUG, "%s _korClient_getNewParseBuffer()  ref count adj %d, prev adj %d, old buffer ref count %d\n",
    parserNameOf(parse_p), (int)parse_p->rxMsgDataBlockRefCountAdj, (int)parse_p->rxMsgDataBlockRefCountPrev,
    old_p != nullptr ? (int)old_p->dbRefCount.load(std::memory_order_relaxed) : 0);
  // Only the unspent reserve leaves the old block here and part 9's reference follows. References
  // held by delivered messages are not touched, so the old block lives on for as long as one of
  // them needs it.
  if (old_p != nullptr) old_p->dbRefCount.fetch_sub(parse_p->rxMsgDataBlockRefCountAdj, std::memory_order_acq_rel);
  if (oldPartDb_p != nullptr) _korClient_datablock_release(oldPartDb_p);
  // The counters start again at a full reserve for the new block; part 9 already holds its
  // reference from the allocation.
  takeReserve(parse_p, new_p, 0);
  *cur_p = parse_p->buf_p;
  return KORCLIENT_OK;
}

extern "C" void _korClient_dumpBuf(korClient_log_level_t level, const uint8_t *ptr_p, uint32_t length,
                                   struct _korClient_datab *datab_p)
{
  // The level is tested first, so a dump that would not be logged costs nothing. Without a block
  // there are no bounds to check against, and nothing is printed.
  if (!_KORCLIENT_LOG_IS_ON(KORCLIENT_LOG_CATEGORY_SDK, level) || ptr_p == nullptr || datab_p == nullptr) return;
  const uint8_t *start_p = datab_p->dbData_p;
  /* only bytes of the block */
  if (ptr_p < start_p || (uint64_t)(ptr_p - start_p) + length > datab_p->dbSize) return;
  _KORCLIENT_LOG_SDK(level, "Invalid data found @%p for length=%d, in datab='%p' refCount=%d", (const void *)ptr_p,
                     (int)length, (void *)datab_p, (int)datab_p->dbRefCount.load(std::memory_order_relaxed));
  if (length > kMaxDumpBytes) {
    _KORCLIENT_LOG_SDK(level, "Limiting data dump to %d bytes instead of %d bytes", (int)kMaxDumpBytes, (int)length);
    length = kMaxDumpBytes;
  }
  for (uint32_t off = 0; off < length; off += 8) {
    const uint8_t *l_p = ptr_p + off;
    uint8_t row_a[8] = {0};
    // The last row may be short. With a length of 10 the second row copies 2 bytes and shows zeros
    // for the other 6, so no byte beyond the given length is read.
    const uint32_t n = length - off < 8 ? length - off : 8;
    memcpy(row_a, l_p, n);
    if (off == 0) {
      _KORCLIENT_LOG_SDK(level, "*** >>>  '%p': %x %x %x %x %x %x %x %x  <<< ***", (const void *)l_p, row_a[0],
                         row_a[1], row_a[2], row_a[3], row_a[4], row_a[5], row_a[6], row_a[7]);
    } else {
      _KORCLIENT_LOG_SDK(level, "'%p': %x %x %x %x %x %x %x %x", (const void *)l_p, row_a[0], row_a[1], row_a[2],
                         row_a[3], row_a[4], row_a[5], row_a[6], row_a[7]);
    }
  }
}
