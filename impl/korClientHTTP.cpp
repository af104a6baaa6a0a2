/*
 * korClientHTTP.cpp: the HTTP and WebSocket transport: the per-session and per-connection
 * records, the web protocols and the downgrade from one to the next, the start of a connection
 * (transport-session create, WebSocket upgrade, the receive side's tokens), the framing of every
 * byte sent (POST bodies behind a transport-session message, WebSocket binary frames, masked on
 * the client side), destroy, reconnect, the two test knobs, and the SHA-1, base64 and masking
 * helpers the handshake and the frames need. The receive parser is korClientHTTPParse.cpp.
 *
 * Transmit buffer. Unmasked data is never copied: the head in the transmit buffer and the
 * caller's segments go out in one gathered write. Masked payload is copied into the buffer in
 * refills of at most its size and masked there in place, the key phase carried from one refill
 * to the next. POST heads are built once per transport session (the template, kept at the start
 * of the buffer) and token POSTs once per connection start.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "_korClientBase64.h"
#include "_korClientBytes.h"
#include "_korClientCondition.h"
#include "_korClientContext.h"
#include "_korClientHTTP.h"
#include "_korClientSession.h"

namespace {

// Upper bound for a formatted head. The formatters below treat a text that would reach it as a
// failure instead of sending it cut off.
constexpr uint32_t kBufSize = _KORCLIENT_HTTP_BUF_SIZE;
// The text stops right after "Content-Length: " on purpose. Everything up to here stays the same
// for a transport session, so later POSTs rewrite only the digits, the blank line and the message
// behind it.
constexpr const char kCommonHdr[] =
  "Cache-Control: no-cache\r\nContent-Type: application/octet-stream\r\nContent-Length: ";

/* Transport-session message types the client sends. */
constexpr uint8_t kTsmCreate = 0;
constexpr uint8_t kTsmDestroy = 2;
constexpr uint8_t kTsmData = 4;
constexpr uint8_t kTsmDataToken = 5;
constexpr uint8_t kTsmStreamToken = 6;
// 12 leading bytes, then a type byte and a length byte, then the 8-byte session id make 22. A
// stream token carries two more bytes, hence 24.
constexpr uint32_t kTsmLen = 22;
constexpr uint32_t kStreamTokenLen = 24;

constexpr uint8_t kWsOpBinary = 2;
constexpr uint8_t kWsOpClose = 8;

/* Segments of one gathered write: the head and ten of the caller's. */
constexpr uint32_t kMaxSegments = 11;

/* Characters a request line or Host header may carry from a host entry: visible ASCII. */
bool isRequestSafe(const char *text_p, size_t len, unsigned *bad_p)
{
  // Stops at the first byte that does not fit and reports it in *bad_p, which stays untouched on
  // success. Empty text passes. The limits matter because a space would split the request line,
  // and a carriage return or line feed would end the header and start another one.
  for (size_t i = 0; i < len; i++) {
    unsigned char c = (unsigned char)text_p[i];
    if (c <= 0x20 || c >= 0x7F) {
      *bad_p = c;
      return false;
    }
  }
  return true;
}

// Gives an empty string for an unnamed connection, so that the result can go straight to a %s in
// the log calls.
const char *connName(const _korClient_connectionData_t *conData_p)
{
  return conData_p->name_p != nullptr ? conData_p->name_p : "";
}

const char *layerName(const _korClient_transport_t *t_p)
{
  return t_p != nullptr && t_p->name_p != nullptr ? t_p->name_p : "";
}

// The properties live in the session's shared record, so even a const session yields a writable
// pointer. setProtocol and canDowngradeProtocol change the protocol in use through it, and isWs
// sees the new value at its next call.
_korClient_session_props_t *propsOf(const _korClient_session *session_p)
{
  return &session_p->shared_p->sessionProps;
}

bool isWs(const _korClient_session *session_p)
{
  return propsOf(session_p)->transportProtocolInUse == _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_WS_BINARY;
}

/* The transmit connection is the session's main one (pubData); subData only receives. */
bool isTransmit(const _korClient_session *session_p, const _korClient_connectionData_t *conData_p)
{
  return conData_p == &session_p->pubData;
}

_korClient_mutex_pt sessionMutex(_korClient_session *session_p)
{
  return &session_p->shared_p->sessionMutex;
}

const char *protoName(const _korClient_session *session_p)
{
  return _korClient_http_transportProtocolToString(propsOf(session_p)->transportProtocolInUse);
}

/* A switch count from the knob: n itself, or for -n a random count from 1 to n. */
int32_t switchCountFromKnob(int knob)
{
  // Zero passes through as zero, which switchChannelsIfAllowedImpl takes as switched off.
  if (knob >= 0) {
    return knob;
  }
  // The negation is done in 64 bits because the smallest int has no positive counterpart in 32.
  // For a knob of -5, n is 5, the remainder is 0 to 4 and the result 1 to 5.
  uint32_t n = (uint32_t)(-(int64_t)knob);
  return (int32_t)(1 + (uint32_t)_korClient_rand() % n);
}

/* ---- the transport-session message ---- */

/* Writes the message of a type at p_p (22 bytes, 24 for a stream token), its total length
 * counting kwpBytes that follow; returns its length. */
uint32_t putTsm(uint8_t *p_p, uint8_t type, uint64_t sid, uint32_t kwpBytes)
{
  const uint32_t len = type == kTsmStreamToken ? kStreamTokenLen : kTsmLen;
  p_p[0] = 0x03;
  p_p[1] = 0x94;
  p_p[2] = 0x00;
  p_p[3] = 0x01;
  _korClient_storeBe32(p_p + 4, 12);
  // The total covers this message and the payload after it: a data message in front of 100 payload
  // bytes stores 122.
  _korClient_storeBe32(p_p + 8, len + kwpBytes);
  p_p[12] = (uint8_t)(0x80 | type);
  // Counts what follows the first 12 bytes, including this byte and the type byte: 10 for the
  // ordinary messages and 12 for a stream token.
  p_p[13] = (uint8_t)(len - 12);
  _korClient_storeBe64(p_p + 14, sid);
  if (type == kTsmStreamToken) {
    p_p[22] = 0;
    p_p[23] = 0;
  }
  return len;
}

/* The POST head up to "Content-Length: " at buf[0]; its length, or 0 when it does not fit. */
uint32_t formatPostPrefix(_korClient_connectionData_t *conData_p)
{
  _korClient_session *session_p = conData_p->http_p->session_p;
  _korClient_http_session_pt hs_p = session_p->http_p;
  _korClient_session_props_t *props_p = propsOf(session_p);
  // The extra header text is put directly in front of the common headers with no separator, so it
  // has to bring its own line end. The text is written from the start of the buffer and overwrites
  // whatever is there, so no unsent bytes may be left in it.
  int n = snprintf((char *)conData_p->http_p->tx.buf, kBufSize, "POST %s%s HTTP/1.%d\r\nHost: %s\r\n%s%s",
                   hs_p->path_p != nullptr ? hs_p->path_p : "/", hs_p->routerTag, props_p->httpVersion,
                   hs_p->host_p != nullptr ? hs_p->host_p : "",
                   props_p->httpExtraHdrContent_p != nullptr ? props_p->httpExtraHdrContent_p : "", kCommonHdr);
  // snprintf returns the length it wanted to write, so a value of kBufSize or more means that the
  // text was cut. Zero can stand for failure because a real head is never empty.
  return n < 0 || (uint32_t)n >= kBufSize ? 0 : (uint32_t)n;
}

/* Appends "<body length>\r\n\r\n" and a transport-session message at buf[at]; the end of the
 * head, or 0 when it does not fit. */
uint32_t appendLengthAndTsm(_korClient_http_connectionTx_t *tx_p, uint32_t at, uint8_t type, uint64_t sid,
                            uint32_t kwpBytes)
{
  const uint32_t tsmLen = type == kTsmStreamToken ? kStreamTokenLen : kTsmLen;
  if (at >= kBufSize) {
    return 0;
  }
  // The content length counts the transport-session message as well as the payload. With 100
  // payload bytes in a data message it prints "122" and two line ends, 7 characters, and the head
  // then ends at at + 7 + 22. Bytes before at are not touched, which keeps the template usable for
  // the next POST.
  int n = snprintf((char *)tx_p->buf + at, kBufSize - at, "%u\r\n\r\n", tsmLen + kwpBytes);
  // The sum is taken in 64 bits so that it cannot wrap. It also catches a cut-off snprintf, since
  // n is then at least the room that was left. The terminating zero needs no room of its own: the
  // first message byte overwrites it.
  if (n < 0 || (uint64_t)at + (uint64_t)n + tsmLen > kBufSize) {
    return 0;
  }
  putTsm(tx_p->buf + at + n, type, sid, kwpBytes);
  return at + (uint32_t)n + tsmLen;
}

/* A complete POST of one transport-session message (no KWP bytes) in the transmit buffer; its
 * head up to "Content-Length: " (the template) in *prefix_p when asked for. */
bool formatTsmPost(_korClient_connectionData_t *conData_p, uint8_t type, uint64_t sid, uint32_t *prefix_p = nullptr)
{
  _korClient_http_connectionTx_t *tx_p = &conData_p->http_p->tx;
  uint32_t prefix = formatPostPrefix(conData_p);
  if (prefix_p != nullptr) {
    *prefix_p = prefix;
  }
  // A prefix of 0 skips the second step, so both formatting failures end in the one error below.
  // offset and bytes are set only on success, and the caller then sends the result with
  // _korClient_http_writeBuffered.
  uint32_t end = prefix != 0 ? appendLengthAndTsm(tx_p, prefix, type, sid, 0) : 0;
  if (end == 0) {
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                         "Error formatting HTTP session template message (type %d) for session '%s', connection '%s'",
                         (int)type, conData_p->http_p->session_p->debugName_a, connName(conData_p));
    return false;
  }
  tx_p->offset = 0;
  tx_p->bytes = end;
  return true;
}

/* ---- writing through the chain ---- */

/* One gathered write through the chain's top layer; *taken_p gets the bytes it took. */
korClient_returnCode_t writeChain(_korClient_connectionData_t *conData_p, _korClient_ioVector_pt v_p, uint32_t count,
                                  uint32_t total, uint32_t *taken_p, const char *callerName_p)
{
  _korClient_session *session_p = conData_p->http_p->session_p;
  _korClient_transport_t *top_p = conData_p->transport_p;
  *taken_p = 0;
  if (top_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                "Session '%s' connection %s (state = %s) does not have a valid channel for write "
                                "vector in %s",
                                session_p->debugName_a, connName(conData_p),
                                _korClient_getChannelStateString(conData_p->state), callerName_p);
  }
  // The write function gets the wanted byte count and leaves in it what it did not take. With 500
  // bytes offered and 120 left over, *taken_p becomes 380. Taking less than offered is no error,
  // so callers must compare the count as well as check the return code.
  uint32_t left = total;
  korClient_returnCode_t rc = top_p->methods.writeFunction_p(top_p, v_p, count, &left);
  *taken_p = total - left;
  if (rc != KORCLIENT_OK) {
    // The log level belongs to the transport layer and startConnection sets it to info once a
    // connection has started, so the same write error can be logged differently before and after
    // that.
    _KORCLIENT_LOG_SDK(top_p->transportFailLogLevel,
                       "Could not write HTTP message to '%s' on '%s' error '%s', for session '%s', %s",
                       connName(conData_p), layerName(top_p), korClient_getLastErrorInfo()->errorStr,
                       session_p->debugName_a, _korClient_getNetworkInfoString(session_p));
  }
  return rc;
}

/* Writes buf[offset, bytes). */
korClient_returnCode_t writePending(_korClient_connectionData_t *conData_p, const char *callerName_p)
{
  _korClient_http_connectionTx_t *tx_p = &conData_p->http_p->tx;
  if (tx_p->offset >= tx_p->bytes) {
    return KORCLIENT_OK;
  }
  // Points at the unsent rest only. Bytes that the transport does not take stay where they are,
  // and offset marks where the next call goes on.
  _korClient_ioVector_t v = {tx_p->buf + tx_p->offset, (size_t)(tx_p->bytes - tx_p->offset)};
  uint32_t taken = 0;
  korClient_returnCode_t rc = writeChain(conData_p, &v, 1, tx_p->bytes - tx_p->offset, &taken, callerName_p);
  // Advanced before the return code is looked at, so bytes taken by a write that then failed are
  // not sent a second time.
  tx_p->offset += taken;
  return rc;
}

/* The next masking key, from the connection's batch of secure random bytes. */
korClient_returnCode_t nextMaskKey(_korClient_http_connectionTx_t *tx_p, uint32_t *key_p)
{
  // Keys are cut from a batch so that not every frame needs a call to the random source. When a
  // refill fails, randomLeft stays below 4 and no key is handed out, so an old key is not used
  // again.
  if (tx_p->randomLeft < 4) {
    if (_korClient_secureRandomBytes(tx_p->random_a, sizeof(tx_p->random_a)) != KORCLIENT_OK) {
      return KORCLIENT_FAIL;
    }
    tx_p->randomLeft = sizeof(tx_p->random_a);
  }
  // The batch is used from front to back: with everything left the offset is 0, after one key it
  // is 4, and so on.
  memcpy(key_p, tx_p->random_a + sizeof(tx_p->random_a) - tx_p->randomLeft, 4);
  tx_p->randomLeft -= 4;
  return KORCLIENT_OK;
}

/* A frame header at p_p for a payload of len bytes; its length. The key, when masking, is
 * written in its wire order. */
uint32_t putFrameHeader(uint8_t *p_p, uint8_t opcode, uint64_t len, bool masked, uint32_t key)
{
  uint32_t n = 2;
  // The high bit marks the final fragment. Every frame built here has it, so each frame is a
  // complete WebSocket message of its own.
  p_p[0] = (uint8_t)(0x80 | opcode);
  const uint8_t maskBit = masked ? 0x80 : 0x00;
  // The length takes the shortest of three forms: 125 fits in the second byte, 126 to 65535 put
  // the marker 126 there and use two more bytes, and 65536 upward uses the marker 127 and eight
  // more. With a key the header is therefore 6, 8 or 14 bytes long.
  if (len <= 125) {
    p_p[1] = (uint8_t)(maskBit | len);
  } else if (len <= 0xFFFF) {
    p_p[1] = (uint8_t)(maskBit | 126);
    _korClient_storeBe16(p_p + 2, (uint16_t)len);
    n = 4;
  } else {
    p_p[1] = (uint8_t)(maskBit | 127);
    _korClient_storeBe64(p_p + 2, len);
    n = 10;
  }
  if (masked) {
    // Copied without a byte swap, because the masking helpers also use the key as four bytes in
    // memory order. Both sides then agree on which key byte belongs to which payload byte,
    // whatever the machine's byte order.
    memcpy(p_p + n, &key, 4);
    n += 4;
  }
  return n;
}

/* Builds a control frame at buf[0] (the transmit half is idle) and writes it. */
korClient_returnCode_t writeControl(_korClient_connectionData_t *conData_p, uint8_t opcode, const uint8_t *payload_p,
                                    uint32_t len)
{
  _korClient_http_connectionTx_t *tx_p = &conData_p->http_p->tx;
  uint32_t key = 0;
  // The key is fetched before anything in the buffer or the record changes, so a failure here
  // leaves the transmit half as it was.
  if (tx_p->txMaskEnable && nextMaskKey(tx_p, &key) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  uint32_t n = putFrameHeader(tx_p->buf, opcode, len, tx_p->txMaskEnable, key);
  if (len != 0) {
    memcpy(tx_p->buf + n, payload_p, len);
    if (tx_p->txMaskEnable) {
      _korClient_http_maskBytes(tx_p->buf + n, len, &key);
    }
  }
  // The frame overwrites the start of the buffer, so a head kept there for reuse is gone and must
  // not be counted on.
  tx_p->reuseBytes = 0;
  tx_p->offset = 0;
  tx_p->bytes = n + len;
  // A close ends sending: _korClient_http_send starts a new frame only in the ready state. The
  // state changes before the write, so an answer cannot meet the old state.
  if (opcode == kWsOpClose) {
    conData_p->http_p->state = _KORCLIENT_HTTP_CHANNEL_WAIT_DESTROY_RESP;
  }
  return _korClient_http_writeBuffered(conData_p);
}

korClient_returnCode_t flushControl(_korClient_connectionData_t *conData_p)
{
  _korClient_http_connectionTx_t *tx_p = &conData_p->http_p->tx;
  // Cleared first because the frame moves from the waiting slot to the transmit buffer. If the
  // transport takes only part of it, the rest goes out from the buffer, and a flag still set would
  // send the frame twice.
  tx_p->ctlPending = false;
  return writeControl(conData_p, tx_p->ctlOpcode, tx_p->ctl_a, tx_p->ctlLen);
}

bool txIdle(const _korClient_http_connectionTx_t *tx_p)
{
  // Both parts are needed. The buffer may be empty while contentLen still counts payload that the
  // caller has to deliver, and a control frame written at that point would land inside the
  // unfinished frame.
  return tx_p->contentLen == 0 && tx_p->offset >= tx_p->bytes;
}

/* Sends a control frame that waited once the frame before it is out. */
korClient_returnCode_t flushControlIfIdle(_korClient_connectionData_t *conData_p)
{
  _korClient_http_connectionTx_t *tx_p = &conData_p->http_p->tx;
  // While the connection is being re-established the frame stays in its slot, since a write would
  // go to a transport that is not up.
  if (tx_p->ctlPending && txIdle(tx_p) && !conData_p->reconnecting) {
    return flushControl(conData_p);
  }
  return KORCLIENT_OK;
}

/* ---- the caller's vector ---- */

/* A read position in a caller's I/O vector. */
struct VecCursor {
  // The caller's vector is only read. Progress is kept in index and inSeg, so the caller's own
  // base pointers and lengths stay as they were.
  _korClient_ioVector_pt v_p;
  uint32_t count;
  uint32_t index = 0;
  size_t inSeg = 0; /* bytes of v_p[index] already passed */

  VecCursor(_korClient_ioVector_pt vec_p, uint32_t n) : v_p(vec_p), count(n) {}

  /* Up to max segments from here, holding at most limit bytes; their count, and their bytes in
   * *bytes_p. */
  uint32_t take(_korClient_ioVector_t *out_p, uint32_t max, uint64_t limit, uint64_t *bytes_p) const
  {
    uint32_t n = 0;
    uint64_t bytes = 0;
    size_t skip = inSeg;
    // Bounded by segments, slots and bytes at once. For lengths 10, 0 and 30 with 4 bytes already
    // passed and a limit of 20, it returns two segments: 6 bytes of the first and 14 of the third.
    // An empty segment uses no slot. The cursor itself does not move, as the transport may take
    // less.
    for (uint32_t i = index; i < count && n < max && bytes < limit; i++) {
      size_t len = v_p[i].len - skip;
      if (len == 0) {
        skip = 0;
        continue;
      }
      if ((uint64_t)len > limit - bytes) len = (size_t)(limit - bytes);
      out_p[n].base_p = (uint8_t *)v_p[i].base_p + skip;
      out_p[n].len = len;
      n++;
      bytes += len;
      skip = 0;
    }
    *bytes_p = bytes;
    return n;
  }
  void advance(uint64_t n)
  {
    // Moves by what the transport really took. With lengths 10, 0 and 30 and inSeg 4, a step of 20
    // uses up the 6 bytes left, passes the empty segment and ends at index 2 with inSeg 14. A
    // segment used up exactly moves on to the next one.
    while (n > 0 && index < count) {
      size_t left = v_p[index].len - inSeg;
      if (n < left) {
        inSeg += (size_t)n;
        return;
      }
      n -= left;
      index++;
      inSeg = 0;
    }
  }
  /* Copies up to n bytes to dst_p, masked with *mask_p, and steps over them; the bytes copied. */
  uint64_t copyOutMasked(uint8_t *dst_p, uint64_t n, uint32_t *mask_p)
  {
    uint64_t done = 0;
    while (done < n && index < count) {
      size_t left = v_p[index].len - inSeg;
      // The smaller of the segment's rest and the room still wanted. An empty segment gives 0,
      // skips the copy and still reaches the step to the next index, so the loop always moves on.
      size_t k = (uint64_t)left < n - done ? left : (size_t)(n - done);
      if (k != 0) {
        // The helper turns the key in *mask_p as it goes, so segment borders have no effect on
        // which key byte is applied next.
        _korClient_http_maskCopy(dst_p + done, (const uint8_t *)v_p[index].base_p + inSeg, k, mask_p);
      }
      done += k;
      inSeg += k;
      if (inSeg == v_p[index].len) {
        index++;
        inSeg = 0;
      }
    }
    return done;
  }
};

/* The rest of the head in the transmit buffer and the caller's bytes of the current body in
 * gathered writes, until the body is out or the transport takes less than it was given. */
korClient_returnCode_t writeHeadAndBody(_korClient_connectionData_t *conData_p, _korClient_ioVector_pt ioVector,
                                        uint32_t vectorCount, uint32_t *bytesToWrite_p, bool continuing)
{
  _korClient_http_connection_pt http_p = conData_p->http_p;
  _korClient_http_connectionTx_t *tx_p = &http_p->tx;
  _korClient_session *session_p = http_p->session_p;
  const char *what_p = isWs(session_p) ? "WebSocket frame" : "POST";
  VecCursor cur(ioVector, vectorCount);
  for (int round = 0;; round++) {
    _korClient_ioVector_t v[kMaxSegments];
    uint32_t n = 0;
    // Zero once the head is out. The following rounds then have all eleven slots for the caller's
    // segments instead of ten: a body in 15 segments goes out as the head with ten, then the other
    // five.
    const uint32_t headLeft = tx_p->bytes - tx_p->offset;
    if (headLeft != 0) {
      v[n].base_p = tx_p->buf + tx_p->offset;
      v[n].len = headLeft;
      n++;
    }
    // The body may be longer than what the caller offers now, or the caller may offer more than
    // this body holds. The smaller one counts, so bytes of the next frame or POST do not slip into
    // this one.
    uint64_t limit = tx_p->contentLen < *bytesToWrite_p ? tx_p->contentLen : *bytesToWrite_p;
    uint64_t body = 0;
    n += cur.take(v + n, kMaxSegments - n, limit, &body);
    const uint32_t total = headLeft + (uint32_t)body;
    // Ends the loop when the vector holds fewer bytes than *bytesToWrite_p says; without it the
    // loop would go on with empty writes.
    if (total == 0) {
      break;
    }
    uint32_t taken = 0;
    korClient_returnCode_t rc = writeChain(conData_p, v, n, total, &taken, "_korClient_http_send");
    // The head comes first in the gathered write, so a short head means that no body byte went
    // out. contentLen and *bytesToWrite_p stay unchanged, and the caller has to offer the same
    // bytes again after the rest of the head has been written from the buffer.
    if (taken < headLeft) {
      tx_p->offset += taken;
      return rc;
    }
    tx_p->offset = tx_p->bytes;
    // With a head of 150 bytes, a body of 1000 and 650 taken, the head is done and 500 body bytes
    // count: the cursor, contentLen and the caller's count all move by 500, and the next send goes
    // on from there.
    const uint32_t bodyTaken = taken - headLeft;
    cur.advance(bodyTaken);
    tx_p->contentLen -= bodyTaken;
    *bytesToWrite_p -= bodyTaken;
    if (continuing && round == 0) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                         "Sent next part of %s (%u bytes out of %u requested, remaining content length %u) from HTTP "
                         "on %s of session '%s'",
                         what_p, bodyTaken, (unsigned)body, tx_p->contentLen, connName(conData_p),
                         session_p->debugName_a);
    } else if (round == 0) {
      _KORCLIENT_LOG_SDK(
        KORCLIENT_LOG_DEBUG, "Sent %s (content length %u bytes, wrote %u of %u bytes) from HTTP on %s of session '%s'",
        what_p, tx_p->contentLen + bodyTaken, taken, total, connName(conData_p), session_p->debugName_a);
    } else {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                         "Sent second part of %s (content length %u bytes, wrote %u of %u bytes) from HTTP on %s of "
                         "session '%s'",
                         what_p, tx_p->contentLen + bodyTaken, taken, total, connName(conData_p),
                         session_p->debugName_a);
    }
    if (rc != KORCLIENT_OK) {
      return rc;
    }
    // A short write means that the transport is full for now. Otherwise the loop goes on only
    // because the eleven slots could not hold all segments of the body.
    if (taken < total || tx_p->contentLen == 0 || *bytesToWrite_p == 0) {
      break;
    }
  }
  // A control frame that came up in the middle of the body goes out here if the body has just
  // ended. If body bytes are still due, the idle check keeps it waiting.
  return flushControlIfIdle(conData_p);
}

/* Copies payload masked into the transmit buffer behind what it holds and writes the buffer,
 * refill after refill, until the payload is out or the transport takes less. */
korClient_returnCode_t maskAndSend(_korClient_connectionData_t *conData_p, _korClient_ioVector_pt ioVector,
                                   uint32_t vectorCount, uint32_t *bytesToWrite_p)
{
  _korClient_http_connectionTx_t *tx_p = &conData_p->http_p->tx;
  _korClient_session *session_p = conData_p->http_p->session_p;
  VecCursor cur(ioVector, vectorCount);
  for (;;) {
    /* A refill of at most kBufSize payload bytes, behind the frame header on the first one. */
    uint64_t want = sizeof(tx_p->buf) - tx_p->bytes;
    // The refill is the smallest of four numbers: the room behind what the buffer holds, kBufSize,
    // the rest of the frame and the bytes offered by the caller.
    if (want > kBufSize) want = kBufSize;
    if (want > tx_p->contentLen) want = tx_p->contentLen;
    if (want > *bytesToWrite_p) want = *bytesToWrite_p;
    // The key is kept in the record, so its phase survives both refills and separate calls. After
    // 10 payload bytes it is turned by two, and the eleventh byte gets the third key byte even if
    // it arrives with a later send.
    uint32_t copied = (uint32_t)cur.copyOutMasked(tx_p->buf + tx_p->bytes, want, &tx_p->txMask);
    tx_p->bytes += copied;
    // Bytes count as accepted as soon as they are copied, even if the transport has not taken them
    // yet. The caller must not offer them again: the masked copy in the buffer is the one that is
    // sent.
    tx_p->contentLen -= copied;
    *bytesToWrite_p -= copied;
    const uint32_t before = tx_p->offset;
    korClient_returnCode_t rc = writePending(conData_p, "_korClient_http_maskAndSend");
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                       "Sent next part of masked WebSocket frame (%u bytes sent, %u bytes not sent, remaining content "
                       "length %u) from HTTP on %s of session '%s'",
                       tx_p->offset - before, tx_p->bytes - tx_p->offset, tx_p->contentLen, connName(conData_p),
                       session_p->debugName_a);
    if (rc != KORCLIENT_OK) {
      return rc;
    }
    // Unsent bytes end the loop because a refill would overwrite them. The test for copied covers
    // a vector that holds less than *bytesToWrite_p says, which would otherwise loop without
    // progress.
    if (tx_p->offset < tx_p->bytes || tx_p->contentLen == 0 || *bytesToWrite_p == 0 || copied == 0) {
      break;
    }
    tx_p->offset = 0;
    tx_p->bytes = 0;
  }
  // What is left in the buffer is already off the caller's count, so the caller alone may see no
  // reason to come back. The write event makes sure that the rest is sent. Bytes in the
  // connection's own transmit buffer ask for the event too.
  if (tx_p->offset < tx_p->bytes || conData_p->txData.bytesInBuf > 0) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                       "Asking for a write event due to buffered transmit data in HTTP for session '%s', connection "
                       "'%s'",
                       session_p->debugName_a, connName(conData_p));
    korClient_returnCode_t rc = _korClient_http_registerWrite(conData_p);
    if (rc != KORCLIENT_OK) {
      return rc;
    }
  }
  return flushControlIfIdle(conData_p);
}

/* ---- the channel-switching knob ---- */

bool switchChannels(_korClient_connectionData_t *conData_p, bool haveSessionLock)
{
  _korClient_session *session_p = conData_p->http_p->session_p;
  _korClient_context_pt context_p = session_p->context_p;
  _korClient_http_session_pt hs_p = session_p->http_p;
  /* Only the session's own other connection: both talk to the same router as the same client,
   * so no session's traffic ever goes out on another session's connection. */
  _korClient_connectionData_t *other_p = isTransmit(session_p, conData_p) ? &session_p->subData : &session_p->pubData;
  // From here on every reason against a trade returns false and changes nothing. The caller then
  // sends over the socket it already has.
  if (context_p == nullptr || hs_p == nullptr || other_p->http_p == nullptr) {
    return false;
  }
  /* The sockets are the context thread's to trade: it reads both connections. */
  if (_korClient_canThreadWait(context_p)) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Not switching transport channels of session '%s' off the context thread",
                       session_p->debugName_a);
    return false;
  }
  // The other connection must be between requests. If it waited for a response, that response
  // would arrive on a socket that now belongs to this connection and reach the wrong parser.
  if (other_p->http_p->state != _KORCLIENT_HTTP_CHANNEL_READY_TO_SEND || hs_p->destroySession ||
      hs_p->sessionDestroyed) {
    return false;
  }
  /* A layer above the socket (TLS) keeps per-connection state that a socket of its own must
   * carry: only bare sockets are traded. */
  if (conData_p->transport_p == nullptr || other_p->transport_p == nullptr ||
      conData_p->transport_p->nextTransport_p != nullptr || other_p->transport_p->nextTransport_p != nullptr) {
    return false;
  }
  // Both locks are only tried, the session's first and then the context's. A busy lock skips the
  // trade instead of blocking, which also rules out a deadlock with a thread that holds them the
  // other way round.
  if (!haveSessionLock && _korClient_mutexTryLock(sessionMutex(session_p)) != KORCLIENT_OK) {
    return false;
  }
  bool switched = false;
  if (_korClient_mutexTryLock(&context_p->contextMutex) == KORCLIENT_OK) {
    // Each connection must have a descriptor with a registered entry. A negative descriptor skips
    // the lookup and ends the attempt without a trade.
    int fdSrc = conData_p->transDataSocket.fd;
    int fdTgt = other_p->transDataSocket.fd;
    _korClient_callbackInfo_t *src_p = fdSrc >= 0 ? _korClient_callbackInfo_find(context_p, fdSrc) : nullptr;
    _korClient_callbackInfo_t *tgt_p = fdTgt >= 0 ? _korClient_callbackInfo_find(context_p, fdTgt) : nullptr;
    if (src_p != nullptr && tgt_p != nullptr) {
      int srcStatus = __atomic_load_n(&src_p->status, __ATOMIC_RELAXED);
      int tgtStatus = __atomic_load_n(&tgt_p->status, __ATOMIC_RELAXED);
      if (srcStatus != _KORCLIENT_CALLBACKINFO_IN_USE || tgtStatus != _KORCLIENT_CALLBACKINFO_IN_USE) {
        /* An entry that is freed or waits on the must-read list would route events to a callback
         * that no longer expects them: refuse. */
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR,
                           "Trying to switch a freed or must-read callbackInfo; src status=0x%x; tgt status=0x%x",
                           (unsigned)srcStatus, (unsigned)tgtStatus);
      } else {
        korClient_fdEvent_t srcEvents = __atomic_load_n(&src_p->events, __ATOMIC_RELAXED);
        korClient_fdEvent_t tgtEvents = __atomic_load_n(&tgt_p->events, __ATOMIC_RELAXED);
        // Entries belong to descriptors, callbacks to connections. If this connection has
        // descriptor 7 and the other 9, then afterwards this one holds 9 and entry 9 carries its
        // callback and user pointer. Swapping only the descriptors would deliver events to the
        // wrong connection.
        korClient_context_fdCallbackFunc_t cb_p = src_p->callback_p;
        void *user_p = src_p->user_p;
        src_p->callback_p = tgt_p->callback_p;
        src_p->user_p = tgt_p->user_p;
        tgt_p->callback_p = cb_p;
        tgt_p->user_p = user_p;
        // The event masks move along with the connections: one that was waiting to write still
        // waits to write, now on its new descriptor.
        __atomic_store_n(&src_p->events, tgtEvents, __ATOMIC_RELAXED);
        __atomic_store_n(&tgt_p->events, srcEvents, __ATOMIC_RELAXED);
        conData_p->transDataSocket.fd = fdTgt;
        other_p->transDataSocket.fd = fdSrc;
        // The event mechanism has to be told only when the masks differ; with equal masks both
        // descriptors already have the right registration. The entry's index is its distance from
        // the start of the callback array.
        if (srcEvents != tgtEvents) {
          _korClient_fdEventProcInfo_t *info_p = &context_p->eventProcInfo;
          _korClient_modifyFdEvents(context_p, (uint32_t)(src_p - info_p->callbackArray_p));
          _korClient_modifyFdEvents(context_p, (uint32_t)(tgt_p - info_p->callbackArray_p));
        }
        switched = true;
      }
    }
    _KORCLIENT_MUTEX_UNLOCK(&context_p->contextMutex);
  }
  // Releases the session mutex only if it was taken above. A caller that came with the lock still
  // holds it on return.
  if (!haveSessionLock) {
    _KORCLIENT_MUTEX_UNLOCK(sessionMutex(session_p));
  }
  if (switched) {
    _KORCLIENT_LOG(KORCLIENT_LOG_CATEGORY_APP, KORCLIENT_LOG_DEBUG,
                   "Switched transport channels between session '%s', channel '%s' and session '%s', channel '%s'",
                   session_p->debugName_a, connName(conData_p), session_p->debugName_a, connName(other_p));
  }
  return switched;
}

void switchChannelsIfAllowedImpl(_korClient_connectionData_t *conData_p, bool haveSessionLock)
{
  _korClient_http_connection_pt http_p = conData_p->http_p;
  int knob = propsOf(http_p->session_p)->httpSwitchChannels;
  // A knob of zero and a count that is used up or was never set both mean that nothing is traded.
  if (knob == 0 || http_p->chanSwitchCount <= 0) {
    return;
  }
  // With a knob of 3, every third call tries a trade. The count starts again whether or not the
  // trade took place, so a refused one is not repeated at once but waits for the next round.
  if (--http_p->chanSwitchCount == 0) {
    switchChannels(conData_p, haveSessionLock);
    http_p->chanSwitchCount = switchCountFromKnob(knob);
  }
}

/* ---- the downgrade timer ---- */

korClient_returnCode_t startDowngradeTimer(_korClient_session *session_p)
{
  _korClient_context_pt context_p = session_p->context_p;
  if (context_p == nullptr) {
    return KORCLIENT_OK;
  }
  // An earlier timer is stopped first, because the new id overwrites the old one in the session
  // and the old timer could then no longer be stopped.
  _korClient_http_stopDowngradeTimer(session_p);
  int ms = propsOf(session_p)->transportDowngradeTimeoutMs;
  // The timer fires once. A timeout of zero or less becomes 1 ms, so the callback still comes
  // through the timer.
  return korClient_context_startTimer(
    context_p->opaqueContext_p, KORCLIENT_CONTEXT_TIMER_ONE_SHOT, (korClient_uint32_t)(ms > 0 ? ms : 1),
    _korClient_transportDowngradeTimeoutCallback, session_p, &session_p->transportDowngradeTimerId);
}

/* The session's HTTP record, made once with its destroy condition. */
_korClient_http_session_pt sessionRecord(_korClient_session *session_p)
{
  // The record outlives a single connection attempt: later calls get the same one, and
  // initConnection resets its fields.
  if (session_p->http_p != nullptr) {
    return session_p->http_p;
  }
  _korClient_http_session_pt hs_p = (_korClient_http_session_pt)calloc(1, sizeof(*hs_p));
  if (hs_p == nullptr) {
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                         "Could not allocate memory for HTTP session data");
    return nullptr;
  }
  // The condition is bound to the session mutex, the one under which stopConnection waits. The
  // record is hung on the session only after this succeeds, so a failure leaves session_p->http_p
  // null and the next call starts afresh.
  if (_korClient_condition_initData(_KORCLIENT_CONDITION_TRANS_SESSION_DESTROY, &hs_p->transSessionDestroyCond,
                                    session_p, sessionMutex(session_p), KORCLIENT_LOG_INFO) != KORCLIENT_OK) {
    free(hs_p);
    return nullptr;
  }
  hs_p->condInitialized = true;
  session_p->http_p = hs_p;
  return hs_p;
}

/* Host header and path from the current host entry. */
korClient_returnCode_t takeHostAndPath(_korClient_session *session_p, _korClient_http_session_pt hs_p)
{
  free(hs_p->host_p);
  free(hs_p->path_p);
  // Cleared right after the free, because several failures below return before new strings are
  // set, and cleanUpSession frees both pointers again.
  hs_p->host_p = nullptr;
  hs_p->path_p = nullptr;
  // Fallbacks for a host index outside the table: the request then names "hostname" and "/" and no
  // port.
  const char *host_p = "hostname";
  size_t hostLen = strlen(host_p);
  const char *path_p = "/";
  size_t pathLen = 1;
  int port = 0;
  const _korClient_sockAddr_t *addr_p = nullptr;
  if (session_p->curHost >= 0 && session_p->curHost < _KORCLIENT_MAX_HOSTS) {
    addr_p = &session_p->connectProps.connectAddr_a[session_p->curHost];
    /* The host field alone (and the port the entry writes): never the proxy part of the entry,
     * which may carry the proxy's user and password. */
    host_p = addr_p->hostname_p != nullptr ? addr_p->hostname_p : "";
    // Host and path come with explicit lengths and are read by these, not up to a terminating
    // zero.
    hostLen = addr_p->hostname_p != nullptr ? addr_p->hostname_len : 0;
    port = addr_p->port;
    if (addr_p->path_p != nullptr && addr_p->path_len != 0) {
      path_p = addr_p->path_p;
      pathLen = addr_p->path_len;
    }
  }
  unsigned bad = 0;
  // Both texts are checked before either is stored, as they later go unescaped into the request
  // line and the Host header.
  if (!isRequestSafe(host_p, hostLen, &bad) || !isRequestSafe(path_p, pathLen, &bad)) {
    // The log gets the masked form of the entry, since the entry can hold a proxy password.
    _korClient_maskedHostEntry m(addr_p != nullptr ? addr_p->host_p : "");
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Host entry '%s' holds a character (%u) that an HTTP request cannot carry, for session "
                                "'%s'",
                                m.text, bad, session_p->debugName_a);
  }
  // Seven extra bytes cover the colon and the port digits, and one more the terminating zero. For
  // "router" and port 8080 that gives 14 bytes, of which "router:8080" uses 12 with its zero.
  size_t hostSize = hostLen + (port != 0 ? 7 : 0) + 1;
  hs_p->host_p = (char *)malloc(hostSize);
  if (hs_p->host_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                "Could not allocate memory for HTTP session host name '%.*s'", (int)hostLen, host_p);
  }
  if (port != 0) {
    snprintf(hs_p->host_p, hostSize, "%.*s:%d", (int)hostLen, host_p, port);
  } else {
    snprintf(hs_p->host_p, hostSize, "%.*s", (int)hostLen, host_p);
  }
  hs_p->path_p = (char *)malloc(pathLen + 1);
  if (hs_p->path_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                "Could not allocate memory for HTTP session host name '%.*s'", (int)hostLen, host_p);
  }
  memcpy(hs_p->path_p, path_p, pathLen);
  hs_p->path_p[pathLen] = '\0';
  return KORCLIENT_OK;
}

} // namespace

/* ==== helpers ==== */

extern "C" const char *_korClient_http_transportProtocolToString(int protocol)
{
  // Returns string literals, so the result needs no freeing and stays valid in any log call.
  switch (protocol) {
    case _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_NULL:
      return "NULL";
    case _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_WS_BINARY:
      return "WS_BINARY";
    case _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_HTTP_BINARY_STREAMING:
      return "HTTP_BINARY_STREAMING";
    case _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_HTTP_BINARY:
      return "HTTP_BINARY";
    default:
      return "UNKNOWN";
  }
}

extern "C" void _korClient_http_maskCopy(korClient_uint8_t *dst_p, const korClient_uint8_t *src_p, size_t len,
                                         korClient_uint32_t *mask_p)
{
  /* 16 bytes at a time (a multiple of the key's 4, so the phase stays), through a vector type
   * the compiler maps onto the machine's vector registers; bytes one by one before and after. */
  typedef uint8_t block_t __attribute__((vector_size(16)));
  uint8_t k[4];
  memcpy(k, mask_p, 4);
  size_t i = 0;
  unsigned phase = 0;
  // Below 32 bytes the block path is skipped. From 32 on, at most 15 single bytes align the
  // destination, which leaves at least 17, so at least one full block follows.
  if (len >= 32) {
    while (((uintptr_t)(dst_p + i) & 15u) != 0) {
      dst_p[i] = (uint8_t)(src_p[i] ^ k[phase]);
      i++;
      phase = (phase + 1) & 3u;
    }
    block_t key;
    // The block key starts at the current phase. If alignment took 3 bytes, it is k3 k0 k1 k2
    // repeated, and every byte gets the same key byte as in the plain loop.
    for (unsigned j = 0; j < 16; j++) key[j] = k[(phase + j) & 3u];
    for (; i + 16 <= len; i += 16) {
      block_t v;
      // Loaded with memcpy because only the destination is aligned. Each block is read in full
      // before it is stored, so the source and destination may be the same buffer, as in
      // _korClient_http_maskBytes.
      memcpy(&v, src_p + i, 16);
      v ^= key;
      memcpy(dst_p + i, &v, 16);
    }
  }
  for (; i < len; i++) {
    dst_p[i] = (uint8_t)(src_p[i] ^ k[phase]);
    phase = (phase + 1) & 3u;
  }
  // Hands back the key turned by the bytes done: after 10 bytes the phase is 2 and the key becomes
  // k2 k3 k0 k1. The next call can then start at phase 0 and still continue the same stream.
  uint8_t r[4];
  for (unsigned j = 0; j < 4; j++) r[j] = k[(phase + j) & 3u];
  memcpy(mask_p, r, 4);
}

extern "C" void _korClient_http_maskBytes(korClient_uint8_t *data_p, size_t len, korClient_uint32_t *mask_p)
{
  // Masking is an exclusive or, so applying it again with the same starting key restores the data.
  // The same call therefore masks and unmasks.
  _korClient_http_maskCopy(data_p, data_p, len, mask_p);
}

extern "C" void _korClient_http_SHA1ProcessMessageBlock(korClient_uint32_t state_a[5],
                                                        const korClient_uint8_t block_a[64])
{
  uint32_t w[80];
  // SHA-1 reads the block as sixteen big-endian words and stretches them to eighty; each further
  // word mixes four earlier ones and is turned left by one bit.
  for (int t = 0; t < 16; t++) w[t] = _korClient_loadBe32(block_a + 4 * t);
  for (int t = 16; t < 80; t++) {
    uint32_t x = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16];
    w[t] = (x << 1) | (x >> 31);
  }
  uint32_t a = state_a[0], b = state_a[1], c = state_a[2], d = state_a[3], e = state_a[4];
  for (int t = 0; t < 80; t++) {
    uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    // The sums rely on unsigned 32-bit wraparound, which SHA-1 prescribes. A wider type here would
    // give a different digest.
    uint32_t temp = ((a << 5) | (a >> 27)) + f + e + k + w[t];
    e = d;
    d = c;
    c = (b << 30) | (b >> 2);
    b = a;
    a = temp;
  }
  // The result is added to the incoming state rather than replacing it, which chains the blocks:
  // the caller must pass the same state array for all blocks of a message, in order.
  state_a[0] += a;
  state_a[1] += b;
  state_a[2] += c;
  state_a[3] += d;
  state_a[4] += e;
}

extern "C" void _korClient_http_calcSHA1(const korClient_uint8_t *msg_p, size_t len, korClient_uint8_t digest_a[20])
{
  uint32_t state[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  size_t i = 0;
  for (; i + 64 <= len; i += 64) _korClient_http_SHA1ProcessMessageBlock(state, msg_p + i);
  /* The last bytes, the 0x80 marker and the bit length, in one or two blocks. */
  uint8_t tail[128];
  size_t rest = len - i;
  memset(tail, 0, sizeof(tail));
  // Skipped when the length is a multiple of 64, zero included. The tail is then padding alone,
  // and nothing is read from msg_p.
  if (rest != 0) memcpy(tail, msg_p + i, rest);
  tail[rest] = 0x80;
  // The marker needs 1 byte and the length 8, so 55 remaining bytes still fit into one block,
  // while 56 need a second.
  size_t tailLen = rest + 9 <= 64 ? 64 : 128;
  // The length goes into the last 8 bytes of the final block, in bits and big-endian. It is the
  // length of the whole message, not of the tail.
  _korClient_storeBe64(tail + tailLen - 8, (uint64_t)len * 8);
  for (size_t b = 0; b < tailLen; b += 64) _korClient_http_SHA1ProcessMessageBlock(state, tail + b);
  for (int t = 0; t < 5; t++) _korClient_storeBe32(digest_a + 4 * t, state[t]);
}

extern "C" void _korClient_http_wsAcceptValue(const char key_a[_KORCLIENT_HTTP_WS_KEY_LEN], char accept_a[29])
{
  // This text is fixed by the WebSocket standard. Both ends append it to the key and compare the
  // results, so changing a single character makes every upgrade fail.
  static constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t msg[_KORCLIENT_HTTP_WS_KEY_LEN + sizeof(kGuid) - 1];
  memcpy(msg, key_a, _KORCLIENT_HTTP_WS_KEY_LEN);
  memcpy(msg + _KORCLIENT_HTTP_WS_KEY_LEN, kGuid, sizeof(kGuid) - 1);
  uint8_t digest[20];
  _korClient_http_calcSHA1(msg, sizeof(msg), digest);
  // 20 digest bytes become 28 base64 characters, which with the terminating zero fill the 29 bytes
  // of accept_a.
  _korClient_b64EncodeNetworkString(digest, sizeof(digest), accept_a, 29);
}

/* ==== lifecycle ==== */

extern "C" int _korClient_http_setProtocol(struct _korClient_session *session_p, bool clientSide)
{
  _korClient_session_props_t *props_p = propsOf(session_p);
  props_p->httpClientSide = clientSide;
  // The first protocol of the list is taken only while none is in use. A choice already made, such
  // as one reached by a downgrade, stays when this is called again.
  if (props_p->transportProtocolInUse == _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_NULL &&
      session_p->webProtocols.numProtocols > 0) {
    session_p->webProtocols.curIndex = 0;
    props_p->transportProtocolInUse = session_p->webProtocols.list[0];
  }
  return 0;
}

extern "C" korClient_returnCode_t _korClient_http_initConnection(struct _korClient_session *session_p,
                                                                 struct _korClient_connectionData *conData_p)
{
  _korClient_session_props_t *props_p = propsOf(session_p);
  // The transmit connection comes first, because it makes or resets the session record that the
  // receive connection depends on. The other order ends in the error below.
  if (isTransmit(session_p, conData_p)) {
    _korClient_http_session_pt hs_p = sessionRecord(session_p);
    if (hs_p == nullptr) {
      return KORCLIENT_FAIL;
    }
    _korClient_condition_setGuardTimerAndCalcAbsExpTimeInUs(&hs_p->transSessionDestroyCond,
                                                            props_p->httpDestroyTimeoutMs);
    // The values of an earlier transport session are dropped, so that the next requests carry
    // neither an old session id nor an old router tag.
    hs_p->sid_u = 0;
    hs_p->routerTag[0] = '\0';
    hs_p->wsKey_a[0] = '\0';
    hs_p->destroySession = false;
    hs_p->sessionDestroyed = false;
    if (takeHostAndPath(session_p, hs_p) != KORCLIENT_OK) {
      return KORCLIENT_FAIL;
    }
  } else if (session_p->http_p == nullptr) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                           "HTTP receive connection '%s' of session '%s' started before its transmit connection",
                           connName(conData_p), session_p->debugName_a);
  }
  _korClient_http_connection_pt http_p = conData_p->http_p;
  // The record is kept when a connection is initialised again. The receive buffer is tied to it
  // once, here, and is only emptied afterwards.
  if (http_p == nullptr) {
    http_p = (_korClient_http_connection_pt)calloc(1, sizeof(*http_p));
    if (http_p == nullptr) {
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                  "Could not allocate memory for HTTP connection data");
    }
    http_p->rx.rb.setUp(http_p->rx.buf, sizeof(http_p->rx.buf));
    conData_p->http_p = http_p;
  }
  http_p->session_p = session_p;
  http_p->state = _KORCLIENT_HTTP_CHANNEL_STATE_IDLE;
  _korClient_http_connectionTx_t *tx_p = &http_p->tx;
  // Anything left from an earlier attempt is discarded: half-sent bytes, an open body, a waiting
  // control frame and the kept head. Unused random bytes stay, as they are still fresh keys.
  tx_p->offset = 0;
  tx_p->bytes = 0;
  tx_p->reuseBytes = 0;
  tx_p->contentLen = 0;
  tx_p->delayedDestroy = false;
  tx_p->ctlPending = false;
  tx_p->nextMaxContLen = 1;
  _korClient_http_connectionRx_t *rx_p = &http_p->rx;
  // The parser starts in its HTTP state for WebSocket too, because the upgrade exchange is plain
  // HTTP before the first frame.
  rx_p->state = _KORCLIENT_HTTP_PARSER_STATE_HTTP;
  rx_p->subState = _KORCLIENT_HTTP_PARSER_SUBSTATE_VERSION;
  rx_p->rb.clear();
  rx_p->curByte = 0;
  rx_p->contentLen = 0;
  rx_p->chunkedEnc = false;
  rx_p->firstChunk = false;
  rx_p->lastChunk = false;
  rx_p->wsNonContinue = true;
  rx_p->internalFlags = 0;
  rx_p->flags = 0;
  rx_p->rxMask = 0;
  rx_p->notReadyPending = false;
  http_p->chanSwitchCount = switchCountFromKnob(props_p->httpSwitchChannels);
  // From here the connection's traffic runs through the HTTP functions in the table at the end.
  conData_p->framing_p = &_korClient_httpFraming;
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_http_startConnection(struct _korClient_session *session_p,
                                                                  struct _korClient_connectionData *conData_p)
{
  _korClient_http_connection_pt http_p = conData_p->http_p;
  _korClient_http_session_pt hs_p = session_p->http_p;
  if (http_p == nullptr || hs_p == nullptr) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                           "HTTP connection '%s' of session '%s' started without its records", connName(conData_p),
                           session_p->debugName_a);
  }
  _korClient_session_props_t *props_p = propsOf(session_p);
  _korClient_http_connectionTx_t *tx_p = &http_p->tx;
  // Four ways follow: a WebSocket server waits for an upgrade request, a WebSocket client sends
  // one, a receive connection posts its token, and a transmit connection asks for a new transport
  // session.
  const int proto = props_p->transportProtocolInUse;
  const bool transmit = isTransmit(session_p, conData_p);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                     "Starting HTTP connection (%s) with protocol %s %sfor session '%s', connection '%s'",
                     transmit ? "transmit" : "receive", protoName(session_p),
                     props_p->httpClientSide ? "" : "as server ", session_p->debugName_a, connName(conData_p));
  korClient_returnCode_t rc = KORCLIENT_OK;
  if (proto == _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_WS_BINARY && !props_p->httpClientSide) {
    /* A server never masks. */
    tx_p->txMaskEnable = false;
    http_p->state = _KORCLIENT_HTTP_CHANNEL_WAIT_UPGRADE_REQ;
  } else if (proto == _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_WS_BINARY) {
    /* A client masks every frame: a server must refuse an unmasked one. */
    if (props_p->httpWSTxMaskEnable == 0) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                         "SESSION_HTTP_WS_MASK 0 ignored: WebSocket client frames are always masked, session '%s'",
                         session_p->debugName_a);
    }
    tx_p->txMaskEnable = true;
    // 16 random bytes are what the WebSocket standard asks for; in base64 they make 24 characters.
    // The key is kept in the session record because the server's answer depends on it.
    uint8_t nonce[16];
    if (_korClient_secureRandomBytes(nonce, sizeof(nonce)) != KORCLIENT_OK) {
      return KORCLIENT_FAIL;
    }
    if (_korClient_b64EncodeNetworkString(nonce, sizeof(nonce), hs_p->wsKey_a, sizeof(hs_p->wsKey_a)) != KORCLIENT_OK) {
      return KORCLIENT_FAIL;
    }
    // The last line end in the format closes the head, so the extra header text must end its own
    // lines. Without that, the blank line would be missing and the server would go on waiting for
    // headers.
    int n = snprintf((char *)tx_p->buf, kBufSize,
                     "GET %s HTTP/1.%d\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Protocol: " _KORCLIENT_HTTP_WS_SUBPROTOCOL
                     "\r\nSec-WebSocket-Version: 13\r\n%s\r\n",
                     hs_p->path_p, props_p->httpVersion, hs_p->host_p != nullptr ? hs_p->host_p : "", hs_p->wsKey_a,
                     props_p->httpExtraHdrContent_p != nullptr ? props_p->httpExtraHdrContent_p : "");
    if (n < 0 || (uint32_t)n >= kBufSize) {
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                  "Error formatting HTTP WebSocket upgrade request for session '%s', connection '%s'",
                                  session_p->debugName_a, connName(conData_p));
    }
    {
      _KORCLIENT_MUTEX_GUARD(sessionMutex(session_p));
      tx_p->reuseBytes = 0;
      tx_p->offset = 0;
      tx_p->bytes = (uint32_t)n;
      // Set before the write and under the session mutex, so that a fast response finds the
      // connection already waiting for it.
      http_p->state = _KORCLIENT_HTTP_CHANNEL_WAIT_UPGRADE_RESP;
      rc = _korClient_http_writeBuffered(conData_p);
    }
    if (rc == KORCLIENT_OK) {
      rc = startDowngradeTimer(session_p);
    }
  } else if (!transmit) {
    // The streaming protocol asks for its data with a stream token, the plain one with a data
    // token. The session id must be known by now, since it is written into the message here.
    const uint8_t type =
      proto == _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_HTTP_BINARY_STREAMING ? kTsmStreamToken : kTsmDataToken;
    if (!formatTsmPost(conData_p, type, hs_p->sid_u)) {
      return KORCLIENT_FAIL;
    }
    // On a receive connection the whole POST is kept, not just its head. Each further token is the
    // same bytes again, so sendDataToken only has to rewind.
    tx_p->reuseBytes = tx_p->bytes;
    rc = _korClient_http_sendDataToken(conData_p);
  } else {
    {
      _KORCLIENT_MUTEX_GUARD(sessionMutex(session_p));
      // The id is 0 because no transport session exists yet.
      if (!formatTsmPost(conData_p, kTsmCreate, 0)) {
        return KORCLIENT_FAIL;
      }
      tx_p->reuseBytes = 0;
      http_p->state = _KORCLIENT_HTTP_CHANNEL_WAIT_CREATE_RESP;
      rc = _korClient_http_writeBuffered(conData_p);
    }
    /* The last protocol of the list has nothing to fall back to. */
    if (rc == KORCLIENT_OK && proto != _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_HTTP_BINARY) {
      rc = startDowngradeTimer(session_p);
    }
  }
  if (rc == KORCLIENT_OK && conData_p->transport_p != nullptr) {
    conData_p->transport_p->transportFailLogLevel = KORCLIENT_LOG_INFO;
  }
  return rc;
}

extern "C" korClient_returnCode_t _korClient_http_sendDataToken(struct _korClient_connectionData *conData_p)
{
  _korClient_http_connection_pt http_p = conData_p->http_p;
  _korClient_session *session_p = http_p->session_p;
  const char *stream_p =
    propsOf(session_p)->transportProtocolInUse == _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_HTTP_BINARY_STREAMING ? "stream "
                                                                                                           : "";
  // Once a destroy has begun no further data is asked for. This counts as success, so the caller
  // does not treat it as a broken connection.
  if (session_p->http_p == nullptr || session_p->http_p->destroySession) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                       "Not sending any more HTTP Transport Session data %stokens as a Transport Session destroy is "
                       "underway for session '%s', connection '%s'",
                       stream_p, session_p->debugName_a, connName(conData_p));
    return KORCLIENT_OK;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                     "Sending HTTP Transport Session data %stoken for session '%s', connection '%s'", stream_p,
                     session_p->debugName_a, connName(conData_p));
  _KORCLIENT_MUTEX_GUARD(sessionMutex(session_p));
  // Rewinds to the start of the POST that startConnection built. The lock is taken here, so the
  // rewind, the state and the write belong together.
  http_p->tx.offset = 0;
  http_p->tx.bytes = http_p->tx.reuseBytes;
  http_p->state = _KORCLIENT_HTTP_CHANNEL_WAIT_DATA;
  return _korClient_http_writeBuffered(conData_p);
}

extern "C" korClient_returnCode_t _korClient_http_sendSessionDestroy(struct _korClient_connectionData *conData_p)
{
  _korClient_http_connection_pt http_p = conData_p->http_p;
  _korClient_session *session_p = http_p->session_p;
  // For WebSocket the close frame takes the place of the destroy message; sendControlFrame writes
  // it at once or keeps it until the current frame has ended.
  if (isWs(session_p)) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Sending HTTP WebSocket close for session '%s', connection '%s'",
                       session_p->debugName_a, connName(conData_p));
    return _korClient_http_sendControlFrame(conData_p, kWsOpClose, nullptr, 0);
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Sending HTTP Transport Session destroy for session '%s', connection '%s'",
                     session_p->debugName_a, connName(conData_p));
  uint32_t prefix = 0;
  // Overwrites the transmit buffer from its start, so for HTTP the previous POST must be out
  // completely. stopConnection checks this with txIdle, and its lock is held during the call.
  if (!formatTsmPost(conData_p, kTsmDestroy, session_p->http_p->sid_u, &prefix)) {
    return KORCLIENT_FAIL;
  }
  /* The head up to the length is the template again. */
  http_p->tx.reuseBytes = prefix;
  http_p->state = _KORCLIENT_HTTP_CHANNEL_WAIT_DESTROY_RESP;
  return _korClient_http_writeBuffered(conData_p);
}

extern "C" korClient_returnCode_t _korClient_http_stopConnection(struct _korClient_session *session_p,
                                                                 struct _korClient_connectionData *conData_p,
                                                                 const char *callerName_p)
{
  _korClient_http_connection_pt http_p = conData_p->http_p;
  _korClient_http_session_pt hs_p = session_p->http_p;
  _korClient_context_pt context_p = session_p->context_p;
  // Without a running context thread no response would be read, and the wait below could only end
  // by its timeout. The function therefore reports success and sends nothing.
  if (http_p == nullptr || hs_p == nullptr || context_p == nullptr || context_p->contextThread.threadId.load() == 0) {
    return KORCLIENT_OK;
  }
  const bool ws = isWs(session_p);
  _korClient_http_connectionTx_t *tx_p = &http_p->tx;
  korClient_returnCode_t rc = KORCLIENT_OK;
  bool delayed = false;
  _KORCLIENT_MUTEX_LOCK(sessionMutex(session_p));
  // Set before anything is sent: from now on sendDataToken sends no more tokens and switchChannels
  // refuses to trade sockets.
  hs_p->destroySession = true;
  const bool ready = !conData_p->reconnecting && http_p->state == _KORCLIENT_HTTP_CHANNEL_READY_TO_SEND;
  // HTTP must be idle, as a destroy POST would otherwise cut into a body. WebSocket may go on in
  // mid-frame, since its close can wait in the control slot.
  if (ready && (txIdle(tx_p) || ws)) {
    /* A WebSocket close in the middle of a frame waits for the frame's last byte. */
    rc = _korClient_http_sendSessionDestroy(conData_p);
  } else {
    /* Not ready, or a POST body still going out: the end of the current response sends it. */
    tx_p->delayedDestroy = true;
    delayed = true;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Stopping HTTP %s connection %sfor session '%s', connection '%s'",
                     protoName(session_p), delayed ? "(delayed Transport Session destroy) " : "",
                     session_p->debugName_a, connName(conData_p));
  // WebSocket does not wait for the answer to its close. HTTP waits until sessionDestroyed is set
  // or the deadline passes, and returns the wait's error in the second case.
  if (!ws && rc == KORCLIENT_OK) {
    // Worked out once before the loop, so waking up without the flag being set does not extend the
    // total wait.
    uint64_t deadline = _korClient_condition_calcAbsExpTimeInUs(&hs_p->transSessionDestroyCond);
    while (!hs_p->sessionDestroyed) {
      rc = _korClient_condition_wait(&hs_p->transSessionDestroyCond, deadline, callerName_p);
      if (rc != KORCLIENT_OK) {
        break;
      }
    }
  }
  _KORCLIENT_MUTEX_UNLOCK(sessionMutex(session_p));
  return rc;
}

extern "C" korClient_returnCode_t _korClient_http_transportReconnected(struct _korClient_connectionData *conData_p)
{
  _korClient_http_connection_pt http_p = conData_p->http_p;
  if (http_p == nullptr) {
    return KORCLIENT_OK;
  }
  _korClient_session *session_p = http_p->session_p;
  _korClient_http_session_pt hs_p = session_p->http_p;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Handling HTTP transport re-connection for session '%s', connection '%s'",
                     session_p->debugName_a, connName(conData_p));
  // A response still due on the old socket cannot arrive on the new one, so the receive connection
  // asks again with its stored token.
  if (!isTransmit(session_p, conData_p)) {
    return _korClient_http_sendDataToken(conData_p);
  }
  // A destroy that has not been confirmed is sent again, as the first may have been lost with the
  // old socket. delayedDestroy is cleared so that it does not go out a second time later.
  if (hs_p != nullptr && hs_p->destroySession && !hs_p->sessionDestroyed) {
    _KORCLIENT_MUTEX_GUARD(sessionMutex(session_p));
    http_p->tx.delayedDestroy = false;
    return _korClient_http_sendSessionDestroy(conData_p);
  }
  return KORCLIENT_OK;
}

extern "C" bool _korClient_http_canDowngradeProtocol(struct _korClient_session *session_p,
                                                     struct _korClient_connectionData *conData_p, const char *reason_p)
{
  _korClient_session_props_t *props_p = propsOf(session_p);
  _korClient_http_transportProtocols_t *wp_p = &session_p->webProtocols;
  // Despite its name the function also makes the move when it returns true, so it may be called
  // only once per failed attempt. It works only on the client, while the session connects or
  // reconnects and the HTTP layer is being set up, and while the list has another entry.
  if (!props_p->httpClientSide ||
      (session_p->sessionState != _KORCLIENT_SESSION_STATE_CONNECT &&
       session_p->sessionState != _KORCLIENT_SESSION_STATE_RECONNECT) ||
      conData_p->state != _KORCLIENT_CHANNEL_STATE_ESTABLISH_HTTP || wp_p->curIndex + 1 >= wp_p->numProtocols ||
      wp_p->curIndex + 1 >= _KORCLIENT_HTTP_MAX_TRANSPORT_PROTOCOLS) {
    return false;
  }
  int previous = props_p->transportProtocolInUse;
  // The index only goes up. With three protocols it moves from 0 to 1 to 2, and the next call
  // returns false. A new connection start is left to the caller.
  wp_p->curIndex++;
  props_p->transportProtocolInUse = wp_p->list[wp_p->curIndex];
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                     "Moving/Downgrading to web transport protocol %s (previous protocol %s) for session '%s', reason "
                     "'%s'",
                     _korClient_http_transportProtocolToString(props_p->transportProtocolInUse),
                     _korClient_http_transportProtocolToString(previous), session_p->debugName_a,
                     reason_p != nullptr ? reason_p : "");
  return true;
}

extern "C" void _korClient_http_cleanUpSession(struct _korClient_session *session_p)
{
  _korClient_http_session_pt hs_p = session_p->http_p;
  if (hs_p == nullptr) {
    return;
  }
  /* A downgrade timer would find no transport session to move on. */
  _korClient_http_stopDowngradeTimer(session_p);
  if (hs_p->condInitialized) {
    // Waiters are released with an error before the condition is destroyed, and the record that
    // holds it is freed last. In another order a waiting stopConnection could touch freed memory.
    _korClient_condition_failBlockedWaiters(&hs_p->transSessionDestroyCond, "_korClient_http_cleanUpSession");
    _korClient_condition_destroyData(&hs_p->transSessionDestroyCond);
  }
  free(hs_p->host_p);
  free(hs_p->path_p);
  free(hs_p);
  session_p->http_p = nullptr;
}

extern "C" void _korClient_http_cleanUpConnection(struct _korClient_connectionData *conData_p)
{
  free(conData_p->http_p);
  conData_p->http_p = nullptr;
  // Only the HTTP table is taken off. If another framing has been set in the meantime, it stays.
  if (conData_p->framing_p == &_korClient_httpFraming) {
    conData_p->framing_p = nullptr;
  }
}

extern "C" void _korClient_http_stopDowngradeTimer(struct _korClient_session *session_p)
{
  // May be called at any time and repeatedly: without a running timer or a context it only resets
  // the id.
  if (session_p->transportDowngradeTimerId != KORCLIENT_CONTEXT_TIMER_ID_INVALID && session_p->context_p != nullptr) {
    korClient_context_stopTimer(session_p->context_p->opaqueContext_p, &session_p->transportDowngradeTimerId);
  }
  session_p->transportDowngradeTimerId = KORCLIENT_CONTEXT_TIMER_ID_INVALID;
}

/* ==== transmit ==== */

extern "C" korClient_returnCode_t _korClient_http_registerWrite(struct _korClient_connectionData *conData_p)
{
  _korClient_transport_t *top_p = conData_p->transport_p;
  // Without a transport there is nothing to register with, and this counts as success.
  if (top_p == nullptr) {
    return KORCLIENT_OK;
  }
  return top_p->methods.registerFunction_p(conData_p->http_p->session_p, top_p, KORCLIENT_FD_EVENT_WRITE);
}

extern "C" korClient_returnCode_t _korClient_http_writeBuffered(struct _korClient_connectionData *conData_p)
{
  _korClient_http_connectionTx_t *tx_p = &conData_p->http_p->tx;
  // During a reconnect nothing is written, but the bytes stay pending and the check below still
  // asks for a write event.
  korClient_returnCode_t rc = conData_p->reconnecting ? KORCLIENT_OK : writePending(conData_p, "_korClient_http_send");
  if (rc != KORCLIENT_OK) {
    return rc;
  }
  if (tx_p->offset < tx_p->bytes || conData_p->txData.bytesInBuf > 0) {
    _korClient_session *session_p = conData_p->http_p->session_p;
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                       "Asking for a write event due to buffered transmit data in HTTP for session '%s', connection "
                       "'%s'",
                       session_p->debugName_a, connName(conData_p));
    return _korClient_http_registerWrite(conData_p);
  }
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_http_sendControlFrame(struct _korClient_connectionData *conData_p,
                                                                   korClient_uint8_t opcode,
                                                                   const korClient_uint8_t *payload_p,
                                                                   korClient_uint32_t len)
{
  _korClient_http_connectionTx_t *tx_p = &conData_p->http_p->tx;
  // The WebSocket standard limits the payload of control frames. The cut also keeps the length
  // within ctl_a and the 8-bit ctlLen.
  if (len > _KORCLIENT_HTTP_WS_MAX_CONTROL) {
    len = _KORCLIENT_HTTP_WS_MAX_CONTROL;
  }
  if (txIdle(tx_p) && !tx_p->ctlPending && !conData_p->reconnecting) {
    return writeControl(conData_p, opcode, payload_p, len);
  }
  if (tx_p->ctlPending && tx_p->ctlOpcode == kWsOpClose && opcode != kWsOpClose) {
    return KORCLIENT_OK; /* nothing goes after a close */
  }
  // There is one slot, so a later frame replaces one that still waits: of two pongs held up by a
  // long data frame only the second is sent. The payload is copied, since the caller's buffer need
  // not live until then.
  tx_p->ctlPending = true;
  tx_p->ctlOpcode = opcode;
  tx_p->ctlLen = (uint8_t)len;
  if (len != 0) {
    memcpy(tx_p->ctl_a, payload_p, len);
  }
  // The state changes although the close still waits. An unfinished frame can still be completed,
  // because send continues an open body before it looks at the state, but no new one starts.
  if (opcode == kWsOpClose) {
    conData_p->http_p->state = _KORCLIENT_HTTP_CHANNEL_WAIT_DESTROY_RESP;
  }
  return KORCLIENT_OK;
}

extern "C" bool _korClient_http_buildPostTemplate(struct _korClient_connectionData *conData_p)
{
  uint32_t n = formatPostPrefix(conData_p);
  if (n == 0) {
    return false;
  }
  _korClient_http_connectionTx_t *tx_p = &conData_p->http_p->tx;
  tx_p->reuseBytes = n;
  // offset equals bytes, so the buffer counts as empty and the head is not sent by itself. The
  // first data POST appends its length and message at reuseBytes and then sends from 0.
  tx_p->offset = n;
  tx_p->bytes = n;
  return true;
}

extern "C" korClient_returnCode_t _korClient_http_writeToTransport(struct _korClient_connectionData *conData_p)
{
  _korClient_http_connection_pt http_p = conData_p->http_p;
  if (http_p == nullptr || conData_p->reconnecting) {
    return KORCLIENT_OK;
  }
  _korClient_http_connectionTx_t *tx_p = &http_p->tx;
  if (tx_p->offset < tx_p->bytes) {
    uint32_t before = tx_p->offset;
    korClient_returnCode_t rc = writePending(conData_p, "_korClient_http_writeToTransport");
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                       "Wrote %u buffered bytes from HTTP to the transport for session '%s', connection '%s'",
                       tx_p->offset - before, http_p->session_p->debugName_a, connName(conData_p));
    // Bytes still left belong to the current frame or POST, so a waiting control frame must not
    // follow yet.
    if (rc != KORCLIENT_OK || tx_p->offset < tx_p->bytes) {
      return rc;
    }
  }
  return flushControlIfIdle(conData_p);
}

extern "C" bool _korClient_http_hasPendingTx(struct _korClient_connectionData *conData_p)
{
  _korClient_http_connection_pt http_p = conData_p->http_p;
  // An open body alone does not count, because its remaining bytes are with the caller and there
  // is nothing here to write.
  return http_p != nullptr && (http_p->tx.offset < http_p->tx.bytes || http_p->tx.ctlPending);
}

extern "C" korClient_uint32_t _korClient_http_limitContentLen(struct _korClient_connectionData *conData_p,
                                                              korClient_uint32_t byteCount)
{
  _korClient_http_connection_pt http_p = conData_p->http_p;
  // A positive knob is a fixed limit: with 1000, an offer of 4000 bytes starts a body of 1000, and
  // the rest stays in the caller's count. With -10 each body gets a random limit from 1 to 10. The
  // limit is at least 1, so a non-empty offer does not become an empty body.
  int knob = propsOf(http_p->session_p)->httpMaxContentLen;
  uint32_t cap;
  if (knob == 0) {
    return byteCount;
  }
  if (knob > 0) {
    cap = (uint32_t)knob;
  } else if (knob == -1) {
    /* 1, 2, 3, ... and, from 65535 on, 65535. */
    cap = (uint32_t)http_p->tx.nextMaxContLen;
    if (http_p->tx.nextMaxContLen < 65535) {
      http_p->tx.nextMaxContLen++;
    }
  } else {
    uint32_t n = (uint32_t)(-(int64_t)knob);
    cap = 1 + (uint32_t)_korClient_rand() % n;
  }
  return cap < byteCount ? cap : byteCount;
}

extern "C" void _korClient_http_switchChannelsIfAllowed(struct _korClient_connectionData *conData_p)
{
  // For callers without the session mutex; switchChannels then tries to take it itself.
  switchChannelsIfAllowedImpl(conData_p, false);
}

extern "C" bool _korClient_http_switchChannels(struct _korClient_connectionData *conData_p)
{
  // Goes past the knob and its count, but all other conditions for a trade still apply.
  return switchChannels(conData_p, false);
}

extern "C" korClient_returnCode_t _korClient_http_send(struct _korClient_connectionData *conData_p,
                                                       _korClient_ioVector_pt ioVector, korClient_uint32_t vectorCount,
                                                       korClient_uint32_t *bytesToWrite_p)
{
  _korClient_http_connection_pt http_p = conData_p->http_p;
  if (http_p == nullptr || http_p->session_p == nullptr || http_p->session_p->http_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(
      KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
      "Session connection %s (state = %s) does not have a valid channel for write vector in %s", connName(conData_p),
      _korClient_getChannelStateString(conData_p->state), "_korClient_http_send");
  }
  _korClient_session *session_p = http_p->session_p;
  _korClient_http_connectionTx_t *tx_p = &http_p->tx;
  const bool ws = isWs(session_p);
  _KORCLIENT_LOG_SDK(
    KORCLIENT_LOG_DEBUG, "Sending %u bytes of data via HTTP %s for session '%s', connection '%s', state %d",
    *bytesToWrite_p, protoName(session_p), session_p->debugName_a, connName(conData_p), (int)http_p->state.load());
  // Success with an unchanged *bytesToWrite_p means that nothing was accepted. Bytes left in the
  // buffer must go first, or the new data would overtake them, so the caller has to offer its data
  // again later.
  if (*bytesToWrite_p == 0 || conData_p->reconnecting || tx_p->offset < tx_p->bytes) {
    return KORCLIENT_OK;
  }
  // An open body is continued before anything else is considered, because the peer has already
  // been told its length and takes the next bytes as part of it.
  if (tx_p->contentLen > 0) {
    if (ws && tx_p->txMaskEnable) {
      tx_p->offset = 0;
      tx_p->bytes = 0;
      return maskAndSend(conData_p, ioVector, vectorCount, bytesToWrite_p);
    }
    return writeHeadAndBody(conData_p, ioVector, vectorCount, bytesToWrite_p, true);
  }
  // Between two frames is the only place for a waiting control frame, so it goes ahead of the new
  // data. If it does not fit completely, the data waits.
  if (ws && tx_p->ctlPending) {
    korClient_returnCode_t rc = flushControl(conData_p);
    if (rc != KORCLIENT_OK || tx_p->offset < tx_p->bytes) {
      return rc;
    }
  }
  // Tested after the control frame, because that may have been a close, which has just ended
  // sending.
  if (http_p->state != _KORCLIENT_HTTP_CHANNEL_READY_TO_SEND) {
    return KORCLIENT_OK;
  }
  uint32_t len = *bytesToWrite_p;
  if (!ws && len > UINT32_MAX - kTsmLen) {
    len = UINT32_MAX - kTsmLen; /* the total length of the transport-session message is 32 bits */
  }
  len = _korClient_http_limitContentLen(conData_p, len);
  tx_p->contentLen = len;
  tx_p->offset = 0;
  if (ws) {
    uint32_t key = 0;
    if (tx_p->txMaskEnable && nextMaskKey(tx_p, &key) != KORCLIENT_OK) {
      // No frame has been started, so the length is taken back. Left in place, it would make the
      // next call continue a body whose header was not sent.
      tx_p->contentLen = 0;
      return KORCLIENT_FAIL;
    }
    tx_p->bytes = putFrameHeader(tx_p->buf, kWsOpBinary, len, tx_p->txMaskEnable, key);
    tx_p->reuseBytes = 0;
    if (tx_p->txMaskEnable) {
      tx_p->txMask = key;
      return maskAndSend(conData_p, ioVector, vectorCount, bytesToWrite_p);
    }
    return writeHeadAndBody(conData_p, ioVector, vectorCount, bytesToWrite_p, false);
  }
  // Only one POST is under way at a time: leaving the ready state holds back further data until
  // the state is ready again.
  http_p->state = _KORCLIENT_HTTP_CHANNEL_WAIT_DATA_TOKEN;
  // Done before the first byte of the POST is written, so that the whole POST uses one socket. The
  // argument says that the session mutex is already held, which callers of this function must
  // ensure.
  switchChannelsIfAllowedImpl(conData_p, true);
  // Overwrites only what lies behind the template. For 100 bytes the new content length is 122,
  // and offset 0 makes the head go out from its beginning. A reuseBytes of 0 means that no
  // template exists and is reported as an error.
  uint32_t end = appendLengthAndTsm(tx_p, tx_p->reuseBytes, kTsmData, session_p->http_p->sid_u, len);
  if (end == 0 || tx_p->reuseBytes == 0) {
    tx_p->contentLen = 0;
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                "Error formatting HTTP header for session '%s', connection '%s'",
                                session_p->debugName_a, connName(conData_p));
  }
  tx_p->bytes = end;
  return writeHeadAndBody(conData_p, ioVector, vectorCount, bytesToWrite_p, false);
}

// The entries are matched by position, so their order must follow the struct: name, send, read,
// write and the check for pending bytes. initConnection puts this table on a connection, and
// cleanUpConnection recognises it by its address.
extern "C" const _korClient_connFraming_methods_t _korClient_httpFraming = {
  "HTTP",
  _korClient_http_send,
  _korClient_http_readFromTransport,
  _korClient_http_writeToTransport,
  _korClient_http_hasPendingTx,
};
