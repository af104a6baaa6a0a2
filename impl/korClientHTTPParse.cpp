/*
 * korClientHTTPParse.cpp: the read side of a web connection. It reads what the chain's top
 * layer has, strips everything that belongs to HTTP or WebSocket (status lines, headers, chunk
 * framing, transport-session messages, frame headers, masks), acts on the control parts
 * (create and destroy responses, data tokens, the upgrade, pings and closes) and delivers only
 * KWP bytes into the free space of the caller's buffer (the KWP stream parser's). On the
 * listening side it also answers a peer's WebSocket upgrade request.
 *
 * Bytes that are not payload are collected in the connection's receive buffer until a whole
 * line, header or frame header is there; payload goes to the caller straight from the buffer or,
 * when the buffer holds none, straight from the transport into the caller's buffer. Nothing is
 * ever read past what arrived: every record is taken through the byte cursor once it is held
 * whole, and every size a peer announces is compared in 64 bits with the session's ceiling
 * before it is used. At most one transport read happens per call.
 *
 * Context thread only. The session mutex is taken around every write the parser triggers and
 * around every change it makes to a transmit connection (see _korClientHTTP.h).
 */
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "_korClientBase64.h"
#include "_korClientBytes.h"
#include "_korClientCondition.h"
#include "_korClientHTTP.h"
#include "_korClientSession.h"

namespace {

/* The level of protocol-error texts (the stream parser's). */
constexpr korClient_log_level_t kProtocolErrLevel = KORCLIENT_LOG_ERROR;

// Two limits hang on this size: KWP header options longer than it are refused, since they must be
// held whole in the receive buffer, and the upgrade answer must fit in it when formatted into the
// transmit buffer.
constexpr uint32_t kBufSize = _KORCLIENT_HTTP_BUF_SIZE;
/* After parsing, unparsed bytes move to the buffer's start when this few are left or the
 * buffer is filled beyond the high mark: large reads are not followed by large moves. */
constexpr size_t kCompactFew = 32;
// This is compared with the end of the data in the buffer, not with the number of bytes left. With
// 200 bytes left that end at 15000 they are moved to the front; the same 200 bytes ending at 9000
// stay where they are.
constexpr size_t kCompactHigh = 14745;
/* A body or chunk may carry a KWP message of the ceiling and a transport-session message with
 * header options in front of it. */
constexpr uint64_t kHttpOverhead = _KORCLIENT_HTTP_BUF_SIZE;

// The order of the values matters: parseWsHeader takes everything from kWsOpClose up as a control
// frame and everything below as a data frame.
constexpr uint8_t kWsOpContinuation = 0;
constexpr uint8_t kWsOpBinary = 2;
constexpr uint8_t kWsOpClose = 8;
constexpr uint8_t kWsOpPing = 9;
constexpr uint8_t kWsOpPong = 10;

// Message types as they stand in the low seven bits of a transport-session message's first byte;
// parseKwpMsgBody masks the top bit off before it compares.
constexpr uint8_t kTsmCreateResp = 1;
constexpr uint8_t kTsmDestroyResp = 3;
constexpr uint8_t kTsmData = 4;
constexpr uint8_t kTsmDataToken = 5;

constexpr uint8_t kKwpResponseParam = 8;

/* What one parsing step leaves for the loop. */
enum Result {
  R_CONTINUE, /* go on parsing */
  // On this result run() makes the call's one read and repeats the step. If the read is already
  // spent the call ends with OK, and the next call takes up the same step from the stored state.
  R_NEED,     /* more bytes are needed */
  R_STOP,     /* the call is done (a response completed, the caller's buffer is full): OK */
  // The error text and subcode are in the thread's error information before this is returned, so
  // callers only hand the result on.
  R_FAIL,     /* failure, stored */
  R_NOTREADY  /* the socket must be re-opened, or the peer closed the WebSocket */
};

/* One call of the parser. */
struct Call {
  _korClient_connectionData_t *conData_p;
  _korClient_http_connection_pt http_p;
  _korClient_http_connectionRx_t *rx_p;
  _korClient_session *session_p;
  // May be NULL. Steps that use the transport session's id, key or destroy flags test it first, or
  // rely on a header flag that is set only when it was there.
  _korClient_http_session_pt hs_p;
  uint8_t *out_p;
  // Free bytes at out_p as the caller gave them. passThru keeps delivered at or below this number.
  uint32_t room;
  uint32_t delivered = 0;
  // Cleared just before the transport is read, by readIntoBuffer as well as by passThru, which is
  // what limits a call to one read.
  bool mayRead;
  // Set by completeResponse when no chunk framing is left to parse. It ends the loop in run() and
  // lets afterResponse run on the HTTP protocols.
  bool responseDone = false;
};

const char *sName(const Call &c)
{
  return c.session_p->debugName_a;
}

const char *cName(const Call &c)
{
  return c.conData_p->name_p != nullptr ? c.conData_p->name_p : "";
}

const char *netInfo(const Call &c)
{
  return _korClient_getNetworkInfoString(c.session_p);
}

_korClient_mutex_pt sessionMutex(const Call &c)
{
  return &c.session_p->shared_p->sessionMutex;
}

bool isWs(const Call &c)
{
  return c.session_p->shared_p->sessionProps.transportProtocolInUse == _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_WS_BINARY;
}

bool isTransmit(const Call &c)
{
  // The role is decided by address: the connection embedded in the session as pubData is the
  // transmit one, and any other is treated as a receive connection.
  return c.conData_p == &c.session_p->pubData;
}

/* Payload or body sizes a peer may announce. */
uint64_t httpSizeLimit(const Call &c)
{
  return _korClient_session_getRxSizeCeiling(c.session_p) + kHttpOverhead;
}

uint32_t rbStart(const _korClient_http_connectionRx_t *rx_p)
{
  return (uint32_t)(rx_p->rb.data() - rx_p->buf);
}

uint32_t rbEnd(const _korClient_http_connectionRx_t *rx_p)
{
  // Offset of the first byte behind the buffered data, counted from the start of the storage. The
  // compaction test depends on it as well as the log texts.
  return (uint32_t)(rx_p->rb.capacity() - rx_p->rb.tailRoom());
}

// A comma expression that stores the error and then has the value R_FAIL, so it can stand in a
// return statement or in an initializer list, as findLine uses it. At least one argument must
// follow the format.
#define PROTO_FAIL(format_p, ...)                                                                                      \
  (_KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PROTOCOL_ERROR, kProtocolErrLevel, format_p, __VA_ARGS__), R_FAIL)
#define INTERNAL_FAIL(format_p, ...)                                                                                   \
  (_KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR, format_p, __VA_ARGS__), R_FAIL)

void clearLastError()
{
  _korClient_error_storeSubCodeAndErrorString(KORCLIENT_SUBCODE_OK, "");
}

korClient_subCode_t lastSubCode()
{
  _korClient_perThreadData_pt td_p = _korClient_getThreadData();
  // Without thread data the answer is an internal error, so the tests for a communication error
  // fail and the caller takes its path for other errors.
  return td_p != nullptr ? td_p->errorInfo.subCode : KORCLIENT_SUBCODE_INTERNAL_ERROR;
}

/* Wakes whoever waits for the transport session's destroy; the caller holds the session mutex. */
void destroyAnswered(Call &c)
{
  // The flag is set before the waiters are released, so that a woken waiter finds the destroy
  // marked as done.
  c.hs_p->sessionDestroyed = true;
  _korClient_condition_releaseBlockedWaiters(&c.hs_p->transSessionDestroyCond, "_korClient_http_readFromTransport");
}

/* A response has ended: the channel may send again. Under chunked coding the parser goes on to
 * the rest of the chunk; otherwise the call ends here, so that the next request goes out before
 * the next response is parsed. */
void completeResponse(Call &c)
{
  // A chunked response passes here twice. A create response in a chunk frees the channel first and
  // sends the parser to the chunk's CR LF; after the zero chunk parseEndOfChunk clears chunkedEnc
  // and calls again, and only then is responseDone set.
  c.http_p->state = _KORCLIENT_HTTP_CHANNEL_READY_TO_SEND;
  c.rx_p->state = _KORCLIENT_HTTP_PARSER_STATE_HTTP;
  if (c.rx_p->chunkedEnc) {
    c.rx_p->subState = _KORCLIENT_HTTP_PARSER_SUBSTATE_END_OF_CHUNK;
  } else {
    c.rx_p->subState = _KORCLIENT_HTTP_PARSER_SUBSTATE_VERSION;
    c.responseDone = true;
  }
}

/* Copies at most size - 1 characters of a peer's text for a log or error text. */
void copyText(char *dst_p, size_t size, const uint8_t *src_p, size_t len)
{
  // The size must be at least 1, because the terminating NUL has its place in it. Longer text is
  // cut off without an error.
  if (len > size - 1) len = size - 1;
  memcpy(dst_p, src_p, len);
  dst_p[len] = '\0';
}

// Compares without regard to case; the colon is part of the name. For "Content-Length:  42" the
// name has 15 characters and two blanks follow, so the value starts at 17 and has 19 - 17 = 2
// characters. An empty value gives an offset equal to len; without a match the offset is not
// written.
bool matchName(const uint8_t *line_p, size_t len, const char *name_p, size_t *valueAt_p)
{
  size_t n = strlen(name_p);
  if (len < n || strncasecmp((const char *)line_p, name_p, n) != 0) {
    return false;
  }
  while (n < len && line_p[n] == ' ') n++;
  *valueAt_p = n;
  return true;
}

bool equalsNoCase(const uint8_t *a_p, size_t len, const char *b_p)
{
  return strlen(b_p) == len && strncasecmp((const char *)a_p, b_p, len) == 0;
}

/* ---- lines ---- */

/* A whole line (without its CR LF) at the start of the buffer: R_CONTINUE with the line, R_NEED,
 * or R_FAIL for a CR followed by anything but LF. */
/* The next line of the head, found from curByte on (which keeps how far the search got while
 * the line is not all in). */
struct FoundLine {
  Result r;
  // Points into the receive buffer, so whatever is needed from the line must be read or copied
  // before the line is consumed.
  const uint8_t *line_p; /* the buffer, where the line starts, once r is R_CONTINUE */
  size_t len;            /* its length without CRLF */
};

// With "HTTP/1.1 200 OK" and a CR buffered but no LF yet, the CR is at index 15 and curByte stays
// at 15. When the LF is in, the search resumes there and returns a length of 15. Nothing is
// consumed here, so a step can run again on the same bytes.
FoundLine findLine(Call &c)
{
  _korClient_http_connectionRx_t *rx_p = c.rx_p;
  const uint8_t *d_p = rx_p->rb.data();
  size_t n = rx_p->rb.size();
  for (size_t i = rx_p->curByte; i < n; i++) {
    if (d_p[i] != '\r') {
      continue;
    }
    if (i + 1 >= n) {
      // The search must resume at the CR itself, not behind it, or the pair would be missed once
      // the LF arrives.
      rx_p->curByte = (uint32_t)i;
      return {R_NEED, nullptr, 0};
    }
    if (d_p[i + 1] != '\n') {
      return {PROTO_FAIL("Bad received HTTP end of line character (%u) for session '%s', connection '%s', %s",
                         (unsigned)d_p[i + 1], sName(c), cName(c), netInfo(c)),
              nullptr, 0};
    }
    return {R_CONTINUE, d_p, i};
  }
  // None of the buffered bytes is a CR, so the next search starts at the first new byte and a long
  // line that comes in small pieces is not scanned again from its start.
  rx_p->curByte = (uint32_t)n;
  return {R_NEED, nullptr, 0};
}

/* The buffered bytes once at least n are in, else NULL (the step needs more). */
const uint8_t *buffered(const Call &c, size_t n)
{
  return c.rx_p->rb.size() < n ? nullptr : c.rx_p->rb.data();
}

void consumeLine(Call &c, size_t len)
{
  // The two extra bytes are the CR LF, which findLine leaves out of the length. curByte counts
  // from the start of the unparsed data and so must return to zero whenever bytes are consumed.
  c.rx_p->rb.consume(len + 2);
  c.rx_p->curByte = 0;
}

/* ---- status line ---- */

/* The headers of a response (or, on the listening side, of the upgrade request) come next. */
void startHead(_korClient_http_connectionRx_t *rx_p)
{
  // A zero here is what later checks build on: Transfer-Encoding is refused once a length above
  // zero was seen, and endOfHead refuses a plain response whose length is still zero.
  // internalFlags is left alone, so the skip mark has its own lifetime.
  rx_p->contentLen = 0;
  rx_p->lastChunk = false;
  rx_p->chunkedEnc = false;
  rx_p->flags = 0;
  rx_p->wsNonContinue = true;
  rx_p->subState = _KORCLIENT_HTTP_PARSER_SUBSTATE_HTTP_END_OPTION_LINE;
}

Result parseStatusLine(Call &c)
{
  _korClient_http_connectionRx_t *rx_p = c.rx_p;
  auto [r, line_p, len] = findLine(c);
  if (r != R_CONTINUE) return r;
  // Empty lines in front of a status line are dropped and the search goes on with the next line.
  if (len == 0) {
    consumeLine(c, len);
    return R_CONTINUE;
  }
  // The skip mark belongs to one response. It is dropped here, at the first line of the next one,
  // and may be set again further down.
  rx_p->internalFlags &= ~_KORCLIENT_HTTP_RX_SKIP_RESPONSE;
  if (c.http_p->state == _KORCLIENT_HTTP_CHANNEL_WAIT_UPGRADE_REQ) {
    /* The listening side: the request line, taken as it is. */
    consumeLine(c, len);
    startHead(rx_p);
    return R_CONTINUE;
  }
  char text[128];
  // The length test comes first, as indexes 7 and 8 are read after it: a line of at least 9
  // characters holds "HTTP/1.", one digit and a blank. The digit itself may be any.
  if (len + 2 <= 10 || memcmp(line_p, "HTTP/1.", 7) != 0 || !isdigit(line_p[7]) || line_p[8] != ' ') {
    copyText(text, sizeof(text), line_p, len);
    return PROTO_FAIL("Bad received HTTP version (%s) for session '%s', connection '%s', %s", text, sName(c), cName(c),
                      netInfo(c));
  }
  size_t p = 9;
  uint32_t code = 0;
  size_t digits = 0;
  // Nine digits at most keep the code below 2^32. A tenth digit is not consumed and then fails the
  // test for the blank that must follow the code.
  while (p < len && isdigit(line_p[p]) && digits < 9) {
    code = code * 10 + (uint32_t)(line_p[p] - '0');
    p++;
    digits++;
  }
  if (digits == 0) {
    return PROTO_FAIL("Missing HTTP response code for session '%s', connection '%s', %s", sName(c), cName(c),
                      netInfo(c));
  }
  if (p >= len || line_p[p] != ' ') {
    copyText(text, sizeof(text), line_p + 9, len - 9);
    return PROTO_FAIL("Bad received HTTP response code (%s) for session '%s', connection '%s', %s", text, sName(c),
                      cName(c), netInfo(c));
  }
  while (p < len && line_p[p] == ' ') p++;
  // The text is copied out before the line is consumed, because the error and log calls below
  // still need it. It may be empty, as in a line that ends with the blank after the code.
  char reason[_KORCLIENT_HTTP_RESPONSE_TEXT_SIZE];
  copyText(reason, sizeof(reason), line_p + p, len - p);
  consumeLine(c, len);
  // 101 is accepted only while an upgrade is awaited. A 200 in that state also gets its head read,
  // but without a chunked body it then fails in endOfHead unless the upgrade headers were there.
  if (code == 200 || (code == 101 && c.http_p->state == _KORCLIENT_HTTP_CHANNEL_WAIT_UPGRADE_RESP)) {
    startHead(rx_p);
    return R_CONTINUE;
  }
  // This call turns the HTTP code into a subcode. The test that follows reads that subcode back,
  // so no other call that stores an error may come between them.
  _korClient_error_storeSubCodeAndRouterResponse(_KORCLIENT_ERROR_TS_CLASS, (int32_t)code, reason, -1);
  if (lastSubCode() == KORCLIENT_SUBCODE_COMMUNICATION_ERROR && c.hs_p != nullptr) {
    /* The router no longer knows the transport session. */
    _KORCLIENT_MUTEX_GUARD(sessionMutex(c));
    if (c.hs_p->destroySession) {
      /* It answers a destroy: the destroy is complete and this response's body is skipped. */
      destroyAnswered(c);
      startHead(rx_p);
      // Must be set after the status line has cleared the mark for this response. endOfHead and
      // parseChunkSize read it to send the body to parseKwpSkip instead of the KWP header step.
      rx_p->internalFlags |= _KORCLIENT_HTTP_RX_SKIP_RESPONSE;
      return R_CONTINUE;
    }
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_NOTICE,
                         "HTTP Transport Session disconnected by peer for session '%s', connection '%s', %s", sName(c),
                         cName(c), netInfo(c));
    // The peer has dropped the session without being asked. A thread waiting for the destroy is
    // still released, since no other answer to it will come.
    destroyAnswered(c);
    return R_FAIL;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE,
                     "HTTP errored response; response code %lu, response string '%s' for session '%s', connection "
                     "'%s', %s",
                     (unsigned long)code, reason, sName(c), cName(c), netInfo(c));
  return R_FAIL;
}

/* ---- header lines and the end of the head ---- */

Result parseDecimal(Call &c, const uint8_t *v_p, size_t len, uint64_t *value_p)
{
  // The value must consist of digits up to the end of the line. "42" gives 42, while "42 " stops
  // at index 2 and fails on the blank with character code 32.
  if (len == 0 || !isdigit(v_p[0])) {
    return PROTO_FAIL("Missing HTTP content length value for session '%s', connection '%s', %s", sName(c), cName(c),
                      netInfo(c));
  }
  const uint64_t limit = httpSizeLimit(c);
  uint64_t value = 0;
  size_t i = 0;
  for (; i < len && isdigit(v_p[i]); i++) {
    value = value * 10 + (uint64_t)(v_p[i] - '0');
    // Tested after each digit, so the next multiplication starts from a value no greater than the
    // limit, however many digits the peer sends.
    if (value > limit) {
      return PROTO_FAIL("Bad received HTTP content length value above the limit of %llu bytes for session '%s', "
                        "connection '%s', %s",
                        (unsigned long long)limit, sName(c), cName(c), netInfo(c));
    }
  }
  if (i < len) {
    return PROTO_FAIL("Bad received HTTP content length character (%u) for session '%s', connection '%s', %s",
                      (unsigned)v_p[i], sName(c), cName(c), netInfo(c));
  }
  *value_p = value;
  return R_CONTINUE;
}

// Length and transfer coding are read in all channel states, the WebSocket headers only during an
// upgrade. A header that no test recognizes is accepted and ignored. The caller consumes the line
// after success, so the pointers into it hold throughout.
Result parseHeader(Call &c, const uint8_t *line_p, size_t len)
{
  _korClient_http_connectionRx_t *rx_p = c.rx_p;
  const _korClient_http_channelState_t st = c.http_p->state;
  const bool upgrading =
    st == _KORCLIENT_HTTP_CHANNEL_WAIT_UPGRADE_REQ || st == _KORCLIENT_HTTP_CHANNEL_WAIT_UPGRADE_RESP;
  size_t at = 0;
  char text[128];
  if (matchName(line_p, len, "Content-Length:", &at)) {
    return parseDecimal(c, line_p + at, len - at, &rx_p->contentLen);
  }
  if (matchName(line_p, len, "Transfer-Encoding:", &at)) {
    if (len - at != 7 || memcmp(line_p + at, "chunked", 7) != 0) {
      copyText(text, sizeof(text), line_p + at, len - at);
      return PROTO_FAIL("Bad received HTTP transfer encoding string (%s) for session '%s', connection '%s', %s", text,
                        sName(c), cName(c), netInfo(c));
    }
    if (rx_p->contentLen != 0) {
      return PROTO_FAIL("Bad received HTTP chunked transfer encoding with non-zero content length (%u) for session "
                        "'%s', connection '%s', %s",
                        (unsigned)rx_p->contentLen, sName(c), cName(c), netInfo(c));
    }
    rx_p->chunkedEnc = true;
    // Tells parseChunkSize that the first chunk with data starts with a KWP header and a
    // transport-session message; later chunks go to the caller as payload.
    rx_p->firstChunk = true;
    /* A streamed response proves the protocol. */
    _korClient_http_stopDowngradeTimer(c.session_p);
    return R_CONTINUE;
  }
  if (!upgrading) {
    return R_CONTINUE;
  }
  if (matchName(line_p, len, "Upgrade:", &at)) {
    if (!equalsNoCase(line_p + at, len - at, "websocket")) {
      copyText(text, sizeof(text), line_p + at, len - at);
      return PROTO_FAIL("Bad received HTTP upgrade string (%s) for session '%s', connection '%s', %s", text, sName(c),
                        cName(c), netInfo(c));
    }
    rx_p->flags |= _KORCLIENT_HTTP_FLAG_UPGRADE;
    return R_CONTINUE;
  }
  if (matchName(line_p, len, "Sec-WebSocket-Accept:", &at)) {
    /* The value decodes to exactly the 20 bytes of SHA-1 of the key that was sent and the GUID. */
    uint8_t got[32];
    size_t n = sizeof(got);
    // Twenty bytes in base64 take 28 characters, the last one being padding, so another length
    // cannot be right. The test of the stored key's length makes sure that there is a complete key
    // to compute the expected value from.
    bool ok = len - at == 28 && _korClient_b64Decode((const char *)line_p + at, len - at, got, &n) == KORCLIENT_OK &&
              n == 20 && c.hs_p != nullptr && strlen(c.hs_p->wsKey_a) == _KORCLIENT_HTTP_WS_KEY_LEN;
    if (ok) {
      char expected_a[29];
      uint8_t want[32];
      size_t m = sizeof(want);
      _korClient_http_wsAcceptValue(c.hs_p->wsKey_a, expected_a);
      // Both sides are decoded and compared as bytes, so the comparison covers the 20 digest bytes
      // and not their spelling in base64.
      ok = _korClient_b64Decode(expected_a, 28, want, &m) == KORCLIENT_OK && m == 20 && memcmp(got, want, 20) == 0;
    }
    if (!ok) {
      return PROTO_FAIL("Unexpected received HTTP WebSocket accept string for session '%s', connection '%s', %s",
                        sName(c), cName(c), netInfo(c));
    }
    rx_p->flags |= _KORCLIENT_HTTP_FLAG_ACCEPT;
    return R_CONTINUE;
  }
  // Accepted on the listening side only. The connecting side keeps its own key in the same field
  // and needs it for checking the accept value, so a header from the peer must not overwrite it
  // there.
  if (st == _KORCLIENT_HTTP_CHANNEL_WAIT_UPGRADE_REQ && matchName(line_p, len, "Sec-WebSocket-Key:", &at)) {
    if (len - at != _KORCLIENT_HTTP_WS_KEY_LEN || c.hs_p == nullptr) {
      return PROTO_FAIL("Unexpected received HTTP WebSocket key length of %lu for session '%s', connection '%s', %s",
                        (unsigned long)(len - at), sName(c), cName(c), netInfo(c));
    }
    // Kept until the end of the head, where the accept value of the answer is computed from it.
    // The flag set below is also the proof for endOfHead that hs_p is not NULL.
    memcpy(c.hs_p->wsKey_a, line_p + at, _KORCLIENT_HTTP_WS_KEY_LEN);
    c.hs_p->wsKey_a[_KORCLIENT_HTTP_WS_KEY_LEN] = '\0';
    rx_p->flags |= _KORCLIENT_HTTP_FLAG_KEY;
    return R_CONTINUE;
  }
  if (matchName(line_p, len, "Sec-WebSocket-Protocol:", &at)) {
    // The value is a list separated by blanks and commas; one matching entry is enough and the
    // others are ignored. An empty list or one without a match fails.
    size_t i = at;
    while (i < len) {
      while (i < len && (line_p[i] == ' ' || line_p[i] == ',')) i++;
      size_t start = i;
      while (i < len && line_p[i] != ' ' && line_p[i] != ',') i++;
      if (i > start && equalsNoCase(line_p + start, i - start, _KORCLIENT_HTTP_WS_SUBPROTOCOL)) {
        rx_p->flags |= _KORCLIENT_HTTP_FLAG_SUBPROTOCOL;
        return R_CONTINUE;
      }
    }
    copyText(text, sizeof(text), line_p + at, len - at);
    return PROTO_FAIL("Unexpected received HTTP WebSocket protocol string (%s) for session '%s', connection '%s', %s",
                      text, sName(c), cName(c), netInfo(c));
  }
  return R_CONTINUE;
}

/* Once the upgrade is answered (or its answer taken) WebSocket frames follow, unless what the
 * upgrade had to send failed (rc). */
Result framesFollow(_korClient_http_connectionRx_t *rx_p, korClient_returnCode_t rc)
{
  // The caller has already set the channel state, so only the parser's own state changes here. The
  // first frame must then be one that starts a message, as no fragment is open.
  if (rc != KORCLIENT_OK) return R_FAIL;
  rx_p->state = _KORCLIENT_HTTP_PARSER_STATE_WS;
  rx_p->subState = _KORCLIENT_HTTP_PARSER_SUBSTATE_WS_BASIC_HEADER;
  rx_p->wsNonContinue = true;
  return R_CONTINUE;
}

Result missingUpgradeHeaders(Call &c)
{
  return PROTO_FAIL("Missing HTTP WebSocket response header elements (flags %d) for session '%s', connection '%s, %s'",
                    (int)c.rx_p->flags, sName(c), cName(c), netInfo(c));
}

// Decides by coding and channel state what follows the empty line: chunks, WebSocket frames, a
// body to skip, or a KWP header. The chunked test comes first, as such a response has no length of
// its own and the zero-length check below would refuse it.
Result endOfHead(Call &c)
{
  _korClient_http_connectionRx_t *rx_p = c.rx_p;
  const _korClient_http_channelState_t st = c.http_p->state;
  if (rx_p->chunkedEnc) {
    rx_p->subState = _KORCLIENT_HTTP_PARSER_SUBSTATE_CHUNK_SIZE;
    return R_CONTINUE;
  }
  if (st == _KORCLIENT_HTTP_CHANNEL_WAIT_UPGRADE_REQ) {
    const uint32_t need = _KORCLIENT_HTTP_FLAG_UPGRADE | _KORCLIENT_HTTP_FLAG_KEY | _KORCLIENT_HTTP_FLAG_SUBPROTOCOL;
    // All three flags must be there together; having just some of them counts as missing.
    if ((rx_p->flags & need) != need) {
      return missingUpgradeHeaders(c);
    }
    char accept_a[29];
    _korClient_http_wsAcceptValue(c.hs_p->wsKey_a, accept_a);
    _korClient_http_connectionTx_t *tx_p = &c.http_p->tx;
    korClient_returnCode_t rc;
    {
      // The block ends the lock before framesFollow runs. It covers formatting, the transmit
      // counters, the state and the write, so that no other thread can use the transmit buffer
      // halfway through.
      _KORCLIENT_MUTEX_GUARD(sessionMutex(c));
      int n = snprintf((char *)tx_p->buf, kBufSize,
                       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: %s\r\nSec-WebSocket-Protocol: " _KORCLIENT_HTTP_WS_SUBPROTOCOL "\r\n\r\n",
                       accept_a);
      // snprintf returns the length the text would have needed, so a result equal to the buffer
      // size already means that the text was cut.
      if (n < 0 || (uint32_t)n >= kBufSize) {
        return INTERNAL_FAIL("Error formatting HTTP WebSocket upgrade response for session '%s', connection '%s'",
                             sName(c), cName(c));
      }
      // The answer replaces whatever the transmit buffer held, so the counters must describe it
      // alone: it starts at offset 0 and has n bytes to send.
      tx_p->reuseBytes = 0;
      tx_p->offset = 0;
      tx_p->bytes = (uint32_t)n;
      c.http_p->state = _KORCLIENT_HTTP_CHANNEL_READY_TO_SEND;
      rc = _korClient_http_writeBuffered(c.conData_p);
    }
    return framesFollow(rx_p, rc);
  }
  if (st == _KORCLIENT_HTTP_CHANNEL_WAIT_UPGRADE_RESP) {
    const uint32_t need = _KORCLIENT_HTTP_FLAG_UPGRADE | _KORCLIENT_HTTP_FLAG_ACCEPT | _KORCLIENT_HTTP_FLAG_SUBPROTOCOL;
    if ((rx_p->flags & need) != need) {
      return missingUpgradeHeaders(c);
    }
    korClient_returnCode_t rc = KORCLIENT_OK;
    {
      _KORCLIENT_MUTEX_GUARD(sessionMutex(c));
      c.http_p->state = _KORCLIENT_HTTP_CHANNEL_READY_TO_SEND;
      if (c.hs_p != nullptr) {
        // Under WebSocket the frames go straight to payload delivery and no create response is
        // parsed, so the session id is given a non-zero value here.
        c.hs_p->sid_u = 1;
      }
      // A pending destroy comes before buffered data: with the session about to end, no write
      // event is asked for. The flag is cleared first so that the destroy is sent once.
      if (c.http_p->tx.delayedDestroy) {
        /* Stopped while the upgrade was under way. */
        c.http_p->tx.delayedDestroy = false;
        rc = _korClient_http_sendSessionDestroy(c.conData_p);
      } else if (c.conData_p->txData.bytesInBuf > 0) {
        rc = _korClient_http_registerWrite(c.conData_p);
      }
    }
    return framesFollow(rx_p, rc);
  }
  if (rx_p->internalFlags & _KORCLIENT_HTTP_RX_SKIP_RESPONSE) {
    rx_p->state = _KORCLIENT_HTTP_PARSER_STATE_KWP;
    rx_p->subState = _KORCLIENT_HTTP_PARSER_SUBSTATE_KWP_SKIP;
    // A length of zero is allowed for a skipped response; parseKwpSkip then completes it at once
    // without waiting for bytes.
    rx_p->skipLen = rx_p->contentLen;
    return R_CONTINUE;
  }
  // Any other response must carry at least a KWP header and a transport-session message, so an
  // absent or zero length cannot be right.
  if (rx_p->contentLen == 0) {
    return PROTO_FAIL("HTTP content length value of zero for session '%s', connection '%s', %s", sName(c), cName(c),
                      netInfo(c));
  }
  rx_p->state = _KORCLIENT_HTTP_PARSER_STATE_KWP;
  rx_p->subState = _KORCLIENT_HTTP_PARSER_SUBSTATE_KWP_BASIC_HEADER;
  return R_CONTINUE;
}

Result parseHeaderLine(Call &c)
{
  auto [r, line_p, len] = findLine(c);
  if (r != R_CONTINUE) return r;
  if (len == 0) {
    consumeLine(c, len);
    return endOfHead(c);
  }
  r = parseHeader(c, line_p, len);
  // The line is consumed only after it was parsed, because the header steps work on it in place.
  // After a failure it stays in the buffer.
  if (r == R_CONTINUE) {
    consumeLine(c, len);
  }
  return r;
}

/* ---- chunks ---- */

Result parseChunkSize(Call &c)
{
  // Hexadecimal digits must fill the whole line. "1F4" runs through 1, 31 and 500; a chunk
  // extension after a semicolon fails as a bad character. The limit is tested at each digit, as
  // for the content length.
  _korClient_http_connectionRx_t *rx_p = c.rx_p;
  auto [r, line_p, len] = findLine(c);
  if (r != R_CONTINUE) return r;
  if (len == 0) {
    return PROTO_FAIL("Missing HTTP chunk length value for session '%s', connection '%s', %s", sName(c), cName(c),
                      netInfo(c));
  }
  const uint64_t limit = httpSizeLimit(c);
  uint64_t size = 0;
  for (size_t i = 0; i < len; i++) {
    int d = isdigit(line_p[i]) ? line_p[i] - '0' : isxdigit(line_p[i]) ? (tolower(line_p[i]) - 'a' + 10) : -1;
    if (d < 0) {
      return PROTO_FAIL("Bad received HTTP chunk length character (%u) for session '%s', connection '%s', %s",
                        (unsigned)line_p[i], sName(c), cName(c), netInfo(c));
    }
    size = size * 16 + (uint64_t)d;
    if (size > limit) {
      return PROTO_FAIL("Bad received HTTP chunk length above the limit of %llu bytes for session '%s', connection "
                        "'%s', %s",
                        (unsigned long long)limit, sName(c), cName(c), netInfo(c));
    }
  }
  consumeLine(c, len);
  // The zero chunk has no data, so the CR LF that ends the body must follow directly. The
  // end-of-chunk step reads it and learns from lastChunk that the response is over.
  if (size == 0) {
    rx_p->lastChunk = true;
    rx_p->subState = _KORCLIENT_HTTP_PARSER_SUBSTATE_END_OF_CHUNK;
    return R_CONTINUE;
  }
  // From here on contentLen counts what is left of this chunk, not of the response.
  rx_p->contentLen = size;
  if (rx_p->internalFlags & _KORCLIENT_HTTP_RX_SKIP_RESPONSE) {
    rx_p->state = _KORCLIENT_HTTP_PARSER_STATE_KWP;
    rx_p->subState = _KORCLIENT_HTTP_PARSER_SUBSTATE_KWP_SKIP;
    rx_p->skipLen = size;
  } else if (rx_p->firstChunk) {
    rx_p->firstChunk = false;
    rx_p->state = _KORCLIENT_HTTP_PARSER_STATE_KWP;
    rx_p->subState = _KORCLIENT_HTTP_PARSER_SUBSTATE_KWP_BASIC_HEADER;
  } else {
    rx_p->state = _KORCLIENT_HTTP_PARSER_STATE_PASS_THRU;
  }
  return R_CONTINUE;
}

// Used after the data of each chunk and for the empty line behind the zero chunk; both are the
// same two bytes. Just after a chunk it goes back to the next size line, after the zero chunk it
// completes the response.
Result parseEndOfChunk(Call &c)
{
  _korClient_http_connectionRx_t *rx_p = c.rx_p;
  const uint8_t *d_p = buffered(c, 2);
  if (d_p == nullptr) return R_NEED;
  if (d_p[0] != '\r' || d_p[1] != '\n') {
    return PROTO_FAIL("Bad received HTTP end of line character (%u) for session '%s', connection '%s', %s",
                      (unsigned)(d_p[0] != '\r' ? d_p[0] : d_p[1]), sName(c), cName(c), netInfo(c));
  }
  rx_p->rb.consume(2);
  rx_p->curByte = 0;
  if (!rx_p->lastChunk) {
    rx_p->subState = _KORCLIENT_HTTP_PARSER_SUBSTATE_CHUNK_SIZE;
    return R_CONTINUE;
  }
  // Must be cleared before completeResponse, which would otherwise look for one more end of chunk.
  // lastChunk stays set, and afterResponse recognizes an ended stream by this pair of values.
  rx_p->chunkedEnc = false;
  {
    _KORCLIENT_MUTEX_GUARD(sessionMutex(c));
    completeResponse(c);
  }
  return R_STOP;
}

/* ---- transport-session messages ---- */

Result parseKwpBasicHeader(Call &c)
{
  // Waits for the fixed 12 bytes and reads them through a cursor before consuming them. With a
  // header size of 12, a message size of 22 and a content length of 22, no options follow and 10
  // bytes remain, just enough for the shortest transport-session message.
  _korClient_http_connectionRx_t *rx_p = c.rx_p;
  if (rx_p->rb.size() < 12) {
    return R_NEED;
  }
  _korClient_readCursor cur = rx_p->rb.cursor();
  uint8_t b0 = cur.u8();
  uint8_t b1 = cur.u8();
  cur.skip(2);
  uint32_t h = cur.be32();
  uint32_t m = cur.be32();
  if ((b0 & 0x07) != 3) {
    return PROTO_FAIL("Bad received HTTP Transport Session KWP version (%u) for session '%s', connection '%s', %s",
                      (unsigned)(b0 & 0x07), sName(c), cName(c), netInfo(c));
  }
  if ((b1 & 0x3F) != 20) {
    return PROTO_FAIL("Bad received HTTP KWP protocol (%u) for session '%s', connection '%s', %s",
                      (unsigned)(b1 & 0x3F), sName(c), cName(c), netInfo(c));
  }
  /* In 64 bits: a header size near 2^32 must not wrap round to a small sum. The header options
   * must fit the receive buffer, where they are read whole. */
  const uint64_t h64 = h;
  // The 10 is the shortest transport-session message: type, length and the 8-byte session id. Both
  // the KWP size and the HTTP length must have room for it behind the header, which also keeps the
  // subtractions below from going under zero.
  if (h64 < 12 || (uint64_t)m < h64 + 10 || rx_p->contentLen < h64 + 10 || h64 - 12 > kBufSize) {
    return PROTO_FAIL("Bad received HTTP Transport Session KWP size (header size %u, message size %u, HTTP content "
                      "length %u) for session '%s', connection '%s', %s",
                      h, m, (unsigned)rx_p->contentLen, sName(c), cName(c), netInfo(c));
  }
  // An endless message is only known under chunked coding. The marker is kept as it is, and the
  // later size checks leave it out instead of counting it down.
  rx_p->kwpMsgSize = rx_p->chunkedEnc && m == _KORCLIENT_HTTP_ENDLESS ? _KORCLIENT_HTTP_ENDLESS : (uint64_t)m - h64;
  rx_p->contentLen -= h64;
  rx_p->kwpHdrSize = h - 12;
  // A response code left by an earlier message must not be judged again for this one, which may
  // have no such option.
  rx_p->internalFlags &= ~_KORCLIENT_HTTP_RX_RESPONSE_OPTION;
  rx_p->rb.consume(12);
  rx_p->curByte = 0;
  rx_p->subState = rx_p->kwpHdrSize != 0 ? _KORCLIENT_HTTP_PARSER_SUBSTATE_KWP_HEADER_OPTIONS
                                         : _KORCLIENT_HTTP_PARSER_SUBSTATE_KWP_MSG_BODY;
  return R_CONTINUE;
}

Result parseKwpHeaderOptions(Call &c)
{
  _korClient_http_connectionRx_t *rx_p = c.rx_p;
  if (rx_p->rb.size() < rx_p->kwpHdrSize) {
    return R_NEED;
  }
  // The cursor ends with the header, not with the buffered bytes, so an option with too large a
  // size fails here and cannot reach into the message body.
  _korClient_readCursor cur(rx_p->rb.data(), rx_p->kwpHdrSize);
  while (!cur.atEnd()) {
    uint8_t b = cur.u8();
    if ((b & 0x3F) == 0) {
      break; /* padding ends the parameters */
    }
    if (b & 0x20) {
      // The low two bits give the number of value bytes, 0 to 3. The value is passed over without
      // being looked at.
      cur.skip(b & 0x03u); /* a lightweight parameter */
      if (cur.failed()) {
        break;
      }
      continue;
    }
    const int type = b & 0x1F;
    uint8_t lenByte = cur.u8();
    uint64_t valueLen = 0;
    uint32_t total = lenByte;
    if (cur.failed()) {
      break;
    }
    // A length byte of zero announces a four-byte size. Both forms count their own header: 6 bytes
    // in the long form, 2 in the short one. A short length of 10 therefore leaves 8 value bytes,
    // for a response a 4-byte code and 4 characters of text.
    if (lenByte == 0) {
      total = cur.be32();
      if (cur.failed()) {
        break;
      }
      if (total < 6) {
        return PROTO_FAIL("Bad HTTP KWP Transport Session option size of %u for option %d for session '%s', "
                          "connection '%s', %s",
                          total, type, sName(c), cName(c), netInfo(c));
      }
      valueLen = (uint64_t)total - 6;
    } else if (lenByte == 1) {
      // One byte would not even cover the type and length bytes, so subtracting 2 would wrap
      // round.
      return PROTO_FAIL("Bad HTTP KWP Transport Session option size of %u for option %d for session '%s', connection "
                        "'%s', %s",
                        (unsigned)lenByte, type, sName(c), cName(c), netInfo(c));
    } else {
      valueLen = (uint64_t)lenByte - 2;
    }
    const uint8_t *value_p = cur.bytes(valueLen);
    // The cursor has failed at this point; the check behind the loop reports it.
    if (value_p == nullptr) {
      break;
    }
    if (type == kKwpResponseParam) {
      if (valueLen < 4) {
        return PROTO_FAIL("Bad HTTP KWP Transport Session option size of %u for option %d for session '%s', "
                          "connection '%s', %s",
                          total, type, sName(c), cName(c), netInfo(c));
      }
      rx_p->responseCode = _korClient_loadBe32(value_p);
      copyText(rx_p->response_a, sizeof(rx_p->response_a), value_p + 4, (size_t)valueLen - 4);
      rx_p->responseTxtSize = (uint32_t)strlen(rx_p->response_a);
      rx_p->internalFlags |= _KORCLIENT_HTTP_RX_RESPONSE_OPTION;
      // Only the error is stored here. The failure itself follows in parseKwpMsgBody, once the
      // message that belongs to the header was read and its type is known for the log.
      if (rx_p->responseCode != 200) {
        _korClient_error_storeSubCodeAndRouterResponse(_KORCLIENT_ERROR_TS_CLASS, (int32_t)rx_p->responseCode,
                                                       rx_p->response_a, -1);
      }
    }
  }
  // One test serves all the early exits of the loop. Leaving it at padding does not set the
  // cursor's failure, so padded headers pass.
  if (cur.failed()) {
    return PROTO_FAIL("Bad HTTP KWP Transport Session header format, option exceeds header boundary for session '%s', "
                      "connection '%s', %s",
                      sName(c), cName(c), netInfo(c));
  }
  rx_p->rb.consume(rx_p->kwpHdrSize);
  rx_p->curByte = 0;
  rx_p->subState = _KORCLIENT_HTTP_PARSER_SUBSTATE_KWP_MSG_BODY;
  return R_CONTINUE;
}

Result inconsistentLength(Call &c, unsigned len, unsigned type)
{
  return PROTO_FAIL("Inconsistent HTTP KWP Transport Session message length %u versus KWP message size of %u, content "
                    "length of %u  for message type %u for session '%s', connection '%s', %s",
                    len, (unsigned)c.rx_p->kwpMsgSize, (unsigned)c.rx_p->contentLen, type, sName(c), cName(c),
                    netInfo(c));
}

Result unexpectedInState(Call &c, unsigned type)
{
  return PROTO_FAIL("Unexpected HTTP KWP Transport Session message type %u in state %d for session '%s', connection "
                    "'%s', %s",
                    type, (int)c.http_p->state.load(), sName(c), cName(c), netInfo(c));
}

Result createResponse(Call &c, const uint8_t *msg_p, unsigned len)
{
  _korClient_http_connectionRx_t *rx_p = c.rx_p;
  // The response counts only while the channel waits for it; a second one, or one without a
  // transport session, is a protocol error.
  if (c.http_p->state != _KORCLIENT_HTTP_CHANNEL_WAIT_CREATE_RESP || c.hs_p == nullptr) {
    return unexpectedInState(c, kTsmCreateResp);
  }
  // With exactly 10 bytes there is no tag length byte, and reading index 10 below would go past
  // the message.
  if (len == 10) {
    return PROTO_FAIL("Bad HTTP KWP Transport Session message length %u  for message type %u for session '%s', "
                      "connection '%s', %s",
                      len, (unsigned)kTsmCreateResp, sName(c), cName(c), netInfo(c));
  }
  const unsigned tagLen = msg_p[10];
  // The tag must fill the rest exactly: a message of 16 bytes needs a tag length of 5. As the
  // length is a single byte, a tag can have at most 255 - 11 = 244 characters.
  if (len != 11 + tagLen) {
    return PROTO_FAIL("Bad HTTP KWP Transport Session router tag length %u  for message type %u, message length %u for "
                      "session '%s', connection '%s', %s",
                      tagLen, (unsigned)kTsmCreateResp, len, sName(c), cName(c), netInfo(c));
  }
  if (rx_p->kwpMsgSize != 0 && rx_p->kwpMsgSize != _KORCLIENT_HTTP_ENDLESS) {
    return inconsistentLength(c, len, kTsmCreateResp);
  }
  /* The tag goes into every request line: it may hold no blank, control or non-ASCII byte that
   * would end or split the line. */
  for (unsigned i = 0; i < tagLen; i++) {
    uint8_t ch = msg_p[11 + i];
    if (ch <= 0x20 || ch >= 0x7F) {
      return PROTO_FAIL("Bad HTTP KWP Transport Session router tag character (%u) for message type %u for session "
                        "'%s', connection '%s', %s",
                        (unsigned)ch, (unsigned)kTsmCreateResp, sName(c), cName(c), netInfo(c));
    }
  }
  _korClient_http_session_pt hs_p = c.hs_p;
  _KORCLIENT_MUTEX_GUARD(sessionMutex(c));
  // The tag and the session id are stored before the request template is built, and all of it
  // happens under one lock, so a sender cannot meet a new id with an old template.
  memcpy(hs_p->routerTag, msg_p + 11, tagLen);
  hs_p->routerTag[tagLen] = '\0';
  hs_p->sid_u = _korClient_loadBe64(msg_p + 2);
  if (!_korClient_http_buildPostTemplate(c.conData_p)) {
    return INTERNAL_FAIL("Error formatting HTTP session template message for session '%s', connection '%s'", sName(c),
                         cName(c));
  }
  const uint8_t *sid_p = msg_p + 2;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                     "Created HTTP session state, session id 0x%02x%02x%02x%02x%02x%02x%02x%02x, router tag '%s' for "
                     "session '%s', connection '%s'",
                     sid_p[0], sid_p[1], sid_p[2], sid_p[3], sid_p[4], sid_p[5], sid_p[6], sid_p[7], hs_p->routerTag,
                     sName(c), cName(c));
  // The channel becomes ready before the write event is asked for, so data that was buffered while
  // the create was under way finds it free to send.
  completeResponse(c);
  if (c.conData_p->txData.bytesInBuf > 0) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                       "Asking for a write event due to buffered data above HTTP for session '%s', connection '%s'",
                       sName(c), cName(c));
    if (_korClient_http_registerWrite(c.conData_p) != KORCLIENT_OK) {
      return R_FAIL;
    }
  }
  return R_CONTINUE;
}

Result destroyResponse(Call &c, const uint8_t *msg_p, unsigned len)
{
  _korClient_http_session_pt hs_p = c.hs_p;
  const uint8_t *sid_p = msg_p + 2;
  uint8_t own[8];
  // The own id is put into the same byte order as on the wire, so it can be compared and printed
  // byte for byte. Without a transport session it is printed as zero.
  _korClient_storeBe64(own, hs_p != nullptr ? hs_p->sid_u : 0);
  if (hs_p == nullptr || memcmp(own, sid_p, 8) != 0) {
    return PROTO_FAIL("Received unexpected HTTP KWP Transport Session identifier for message type %u, received session "
                      "id 0x%02x%02x%02x%02x%02x%02x%02x%02x, expected session id "
                      "0x%02x%02x%02x%02x%02x%02x%02x%02x for session '%s', connection '%s', %s",
                      (unsigned)kTsmDestroyResp, sid_p[0], sid_p[1], sid_p[2], sid_p[3], sid_p[4], sid_p[5], sid_p[6],
                      sid_p[7], own[0], own[1], own[2], own[3], own[4], own[5], own[6], own[7], sName(c), cName(c),
                      netInfo(c));
  }
  if (c.rx_p->kwpMsgSize != 0 && c.rx_p->kwpMsgSize != _KORCLIENT_HTTP_ENDLESS) {
    return inconsistentLength(c, len, kTsmDestroyResp);
  }
  _KORCLIENT_MUTEX_GUARD(sessionMutex(c));
  // The waiters are released even when the destroy was not asked for. In that case the call then
  // fails, because the peer has ended the session by itself.
  destroyAnswered(c);
  completeResponse(c);
  if (!hs_p->destroySession) {
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_NOTICE,
                         "HTTP Transport Session disconnected by peer for session '%s', connection '%s', %s", sName(c),
                         cName(c), netInfo(c));
    return R_FAIL;
  }
  return R_CONTINUE;
}

// Reads one transport-session message, takes it off both size counters and hands a copy to the
// code for its type. The announced length is checked against those counters before the step waits
// for the bytes, so an impossible length fails at once.
Result parseKwpMsgBody(Call &c)
{
  _korClient_http_connectionRx_t *rx_p = c.rx_p;
  const uint8_t *d_p = buffered(c, 10);
  if (d_p == nullptr) return R_NEED;
  const unsigned type = d_p[0] & 0x7F;
  const unsigned len = d_p[1];
  if (len > rx_p->contentLen) {
    return inconsistentLength(c, len, type);
  }
  if (len < 10) {
    return PROTO_FAIL("Bad HTTP KWP Transport Session message length %u  for message type %u for session '%s', "
                      "connection '%s', %s",
                      len, type, sName(c), cName(c), netInfo(c));
  }
  if (rx_p->kwpMsgSize != _KORCLIENT_HTTP_ENDLESS && len > rx_p->kwpMsgSize) {
    return inconsistentLength(c, len, type);
  }
  if (rx_p->rb.size() < len) {
    return R_NEED;
  }
  // The length comes from one byte, so 256 is enough for any message. The copy lets the handlers
  // go on using the message after its bytes were consumed.
  uint8_t msg[256];
  memcpy(msg, d_p, len);
  rx_p->rb.consume(len);
  rx_p->curByte = 0;
  rx_p->contentLen -= len;
  if (rx_p->kwpMsgSize != _KORCLIENT_HTTP_ENDLESS) {
    rx_p->kwpMsgSize -= len;
  }
  // This comes before the checks on the session id and type: a refusal is reported as such,
  // whatever the message holds. A code of 200 or no response option goes on normally.
  if ((rx_p->internalFlags & _KORCLIENT_HTTP_RX_RESPONSE_OPTION) && rx_p->responseCode != 200) {
    if (lastSubCode() == KORCLIENT_SUBCODE_COMMUNICATION_ERROR && c.hs_p != nullptr) {
      _KORCLIENT_MUTEX_GUARD(sessionMutex(c));
      destroyAnswered(c);
    }
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                       "Received KWP HTTP header response error for message type %u, responseCode %u, responseStr '%s' "
                       "for session '%s' connection '%s', %s",
                       type, rx_p->responseCode, rx_p->response_a, sName(c), cName(c), netInfo(c));
    return R_FAIL;
  }
  if (_korClient_loadBe64(msg + 2) == 0) {
    return PROTO_FAIL("Received HTTP KWP Transport Session session id of zero in message type %u for session '%s', "
                      "connection '%s', %s",
                      type, sName(c), cName(c), netInfo(c));
  }
  switch (type) {
    case kTsmCreateResp:
      return createResponse(c, msg, len);
    case kTsmDestroyResp:
      return destroyResponse(c, msg, len);
    case kTsmData:
      if (c.http_p->state != _KORCLIENT_HTTP_CHANNEL_WAIT_DATA) {
        return unexpectedInState(c, type);
      }
      // What remains of the body or chunk is KWP payload and goes to the caller. With nothing
      // left, a plain response is complete while a chunked one still has its framing to read.
      if (rx_p->contentLen != 0) {
        rx_p->state = _KORCLIENT_HTTP_PARSER_STATE_PASS_THRU;
      } else if (rx_p->chunkedEnc) {
        /* A stream's first chunk held no data yet: the response goes on. */
        rx_p->state = _KORCLIENT_HTTP_PARSER_STATE_HTTP;
        rx_p->subState = _KORCLIENT_HTTP_PARSER_SUBSTATE_END_OF_CHUNK;
      } else {
        completeResponse(c);
      }
      return R_CONTINUE;
    case kTsmDataToken: {
      if (c.http_p->state != _KORCLIENT_HTTP_CHANNEL_WAIT_DATA_TOKEN) {
        return unexpectedInState(c, type);
      }
      _KORCLIENT_MUTEX_GUARD(sessionMutex(c));
      completeResponse(c);
      // Data may wait in two places: the rest of a request in the HTTP transmit buffer, or KWP
      // data above it. Either is enough to ask for a write event, now that the token response has
      // freed the channel.
      if (c.http_p->tx.offset < c.http_p->tx.bytes || c.conData_p->txData.bytesInBuf > 0) {
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                           "Asking for a write event due to buffered transmit data in HTTP for session '%s', "
                           "connection '%s'",
                           sName(c), cName(c));
        if (_korClient_http_registerWrite(c.conData_p) != KORCLIENT_OK) {
          return R_FAIL;
        }
      }
      return R_CONTINUE;
    }
    case 0:
    case 2:
    case 6:
      return PROTO_FAIL("Unexpected HTTP KWP Transport Session message type %u for session '%s', connection '%s', %s",
                        type, sName(c), cName(c), netInfo(c));
    default:
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                         "Got HTTP Transport Session message type %u which is not recognized for session '%s', "
                         "connection '%s'",
                         type, sName(c), cName(c));
      // An unrecognized message is tolerated. The parser state is already the KWP one, so changing
      // the sub-state is enough to drop the rest of the body and then complete the response.
      rx_p->subState = _KORCLIENT_HTTP_PARSER_SUBSTATE_KWP_SKIP;
      rx_p->skipLen = rx_p->contentLen;
      return R_CONTINUE;
  }
}

// Drops skipLen bytes, over several calls if need be; what was skipped so far is recorded, so a
// later call goes on from there.
Result parseKwpSkip(Call &c)
{
  _korClient_http_connectionRx_t *rx_p = c.rx_p;
  if (rx_p->skipLen != 0) {
    if (rx_p->rb.isEmpty()) {
      return R_NEED;
    }
    size_t n = rx_p->rb.size() < rx_p->skipLen ? rx_p->rb.size() : (size_t)rx_p->skipLen;
    rx_p->rb.consume(n);
    rx_p->curByte = 0;
    rx_p->skipLen -= n;
    // The subtraction is capped at what contentLen still holds, so that the unsigned counter
    // cannot wrap round.
    rx_p->contentLen -= n < rx_p->contentLen ? n : rx_p->contentLen;
    if (rx_p->skipLen != 0) {
      return R_NEED;
    }
  }
  // A skipped chunked response has more chunks to come, so only this chunk is done here.
  // Completing it is left to the zero chunk.
  if ((rx_p->internalFlags & _KORCLIENT_HTTP_RX_SKIP_RESPONSE) && rx_p->chunkedEnc) {
    rx_p->state = _KORCLIENT_HTTP_PARSER_STATE_HTTP;
    rx_p->subState = _KORCLIENT_HTTP_PARSER_SUBSTATE_END_OF_CHUNK;
    return R_CONTINUE;
  }
  _KORCLIENT_MUTEX_GUARD(sessionMutex(c));
  completeResponse(c);
  return R_CONTINUE;
}

/* ---- WebSocket frames ---- */

Result wsClose(Call &c, const uint8_t *payload_p, uint32_t len)
{
  // No answer is sent while a destroy is awaited, because the peer's close is then the reply to
  // it.
  if (c.http_p->state != _KORCLIENT_HTTP_CHANNEL_WAIT_DESTROY_RESP) {
    /* Answer the close, with its status code, so that the peer sees a clean end. */
    _KORCLIENT_MUTEX_GUARD(sessionMutex(c));
    // Only the two-byte status code is returned, not the reason text behind it; a shorter payload
    // is answered with an empty close. The result is not looked at, as the connection ends in
    // either case, and the error stored next is the one that counts.
    _korClient_http_sendControlFrame(c.conData_p, kWsOpClose, payload_p, len >= 2 ? 2 : 0);
  }
  _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_NOTICE,
                       "WebSocket Transport connection closed by peer for session '%s', connection '%s', %s", sName(c),
                       cName(c), netInfo(c));
  return R_NOTREADY;
}

Result parseWsHeader(Call &c)
{
  _korClient_http_connectionRx_t *rx_p = c.rx_p;
  const uint8_t *d_p = buffered(c, 2);
  if (d_p == nullptr) return R_NEED;
  const uint8_t b0 = d_p[0];
  const uint8_t b1 = d_p[1];
  const uint8_t code = b1 & 0x7F;
  const bool masked = (b1 & 0x80) != 0;
  // A header has 2 to 14 bytes. A second byte of 0xFE means masked with a 16-bit length: 2 + 2 + 4
  // = 8. Nothing is consumed until all of it is there, so the step can start over from the first
  // byte.
  const size_t hdrLen = 2 + (code == 126 ? 2 : code == 127 ? 8 : 0) + (masked ? 4 : 0);
  if (rx_p->rb.size() < hdrLen) {
    return R_NEED;
  }
  _korClient_readCursor cur(d_p + 2, hdrLen - 2);
  uint64_t len = code;
  if (code == 126) {
    len = cur.be16();
  } else if (code == 127) {
    uint32_t high = cur.be32();
    // Lengths of 2^32 and more are refused here, which lets the length fit in 32 bits from now on.
    if (high != 0) {
      return PROTO_FAIL("Bad first four bytes of WebSocket length (%u), expected zero for session '%s', connection "
                        "'%s', %s",
                        high, sName(c), cName(c), netInfo(c));
    }
    len = cur.be32();
  }
  uint32_t key = 0;
  const uint8_t *key_p = masked ? cur.bytes(4) : nullptr;
  if (key_p != nullptr) {
    // The key is kept as raw bytes in wire order, without conversion. Zero stands for an unmasked
    // frame; a real key of zero would leave the bytes unchanged too, so both can be treated alike.
    memcpy(&key, key_p, 4);
  }
  const uint8_t opcode = b0 & 0x0F;
  const bool fin = (b0 & 0x80) != 0;
  if (opcode >= kWsOpClose) {
    if (opcode != kWsOpClose && opcode != kWsOpPing && opcode != kWsOpPong) {
      return PROTO_FAIL("Received unsupported WebSocket opcode (%u) for session '%s', connection '%s', %s",
                        (unsigned)opcode, sName(c), cName(c), netInfo(c));
    }
    // This check also protects the local payload array, whose size is the same maximum. A control
    // frame cannot be split into fragments.
    if (!fin || len > _KORCLIENT_HTTP_WS_MAX_CONTROL) {
      return PROTO_FAIL("Bad WebSocket control frame (opcode %u, length %llu, final %u) for session '%s', connection "
                        "'%s', %s",
                        (unsigned)opcode, (unsigned long long)len, (unsigned)fin, sName(c), cName(c), netInfo(c));
    }
    // A control frame is taken as a whole, header and payload. Until then its bytes stay in the
    // buffer and the header is parsed again next time.
    if (rx_p->rb.size() < hdrLen + len) {
      return R_NEED;
    }
    uint8_t payload[_KORCLIENT_HTTP_WS_MAX_CONTROL];
    memcpy(payload, d_p + hdrLen, (size_t)len);
    if (masked) {
      _korClient_http_maskBytes(payload, (size_t)len, &key);
    }
    rx_p->rb.consume(hdrLen + (size_t)len);
    rx_p->curByte = 0;
    if (opcode == kWsOpClose) {
      return wsClose(c, payload, (uint32_t)len);
    }
    if (opcode == kWsOpPing) {
      /* Every ping is answered with a pong carrying its payload. */
      _KORCLIENT_MUTEX_GUARD(sessionMutex(c));
      return _korClient_http_sendControlFrame(c.conData_p, kWsOpPong, payload, (uint32_t)len) == KORCLIENT_OK
               ? R_CONTINUE
               : R_FAIL;
    }
    // Control frames may come between the fragments of a message, so none of their paths touches
    // wsNonContinue.
    return R_CONTINUE; /* a pong */
  }
  if (opcode == kWsOpBinary) {
    if (!rx_p->wsNonContinue) {
      return PROTO_FAIL("Received WebSocket data frame with opcode %u when a continuation frame was expected for "
                        "session '%s', connection '%s', %s",
                        (unsigned)opcode, sName(c), cName(c), netInfo(c));
    }
  } else if (opcode == kWsOpContinuation) {
    if (rx_p->wsNonContinue) {
      return PROTO_FAIL("Received unexpected WebSocket continuation frame for session '%s', connection '%s', %s",
                        sName(c), cName(c), netInfo(c));
    }
  } else {
    return PROTO_FAIL("Received unsupported WebSocket opcode (%u) for session '%s', connection '%s', %s",
                      (unsigned)opcode, sName(c), cName(c), netInfo(c));
  }
  // Without the addition made for HTTP bodies, since no KWP header or transport-session message
  // precedes the payload in a frame.
  const uint64_t limit = _korClient_session_getRxSizeCeiling(c.session_p);
  if (len > limit) {
    return PROTO_FAIL("Bad received WebSocket frame length %llu above the limit of %llu bytes for session '%s', "
                      "connection '%s', %s",
                      (unsigned long long)len, (unsigned long long)limit, sName(c), cName(c), netInfo(c));
  }
  // After a frame with the final bit a new message must start; without it a continuation must
  // follow. A binary frame that is not final, then a continuation that is final, sets this to
  // false and back to true.
  rx_p->wsNonContinue = fin;
  rx_p->rb.consume(hdrLen);
  rx_p->curByte = 0;
  // A frame without payload leaves the parser at the frame header, as payload delivery expects at
  // least one byte to be left.
  if (len != 0) {
    rx_p->contentLen = len;
    rx_p->rxMask = key;
    rx_p->state = _KORCLIENT_HTTP_PARSER_STATE_PASS_THRU;
  }
  return R_CONTINUE;
}

/* ---- reading ---- */

Result readFailed(Call &c)
{
  _korClient_transport_t *top_p = c.conData_p->transport_p;
  _KORCLIENT_LOG_SDK(top_p->transportFailLogLevel,
                     "Read failed for HTTP from transport '%s' of session '%s', connection '%s' due to '%s', %s",
                     top_p->name_p != nullptr ? top_p->name_p : "", sName(c), cName(c),
                     korClient_getLastErrorInfo()->errorStr, netInfo(c));
  // A WebSocket connection cannot be replaced in the middle of a session, so the read error stands
  // as it was stored.
  if (isWs(c)) {
    return R_FAIL;
  }
  const bool transmit = isTransmit(c);
  _korClient_http_session_pt hs_p = c.hs_p;
  _korClient_http_connectionRx_t *rx_p = c.rx_p;
  // While a destroy is under way the receive channel need not come back. The transmit channel is
  // given up only after the destroy was answered; before that it goes on to the checks below.
  if (hs_p != nullptr && hs_p->destroySession && (hs_p->sessionDestroyed || !transmit)) {
    if (hs_p->sessionDestroyed) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                         "Not re-connecting HTTP channel since Transport Session destroy is completed for session "
                         "'%s', connection '%s'",
                         sName(c), cName(c));
    } else {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                         "Not re-connecting HTTP receive channel due to Transport Session destroy in progress for "
                         "session '%s', connection '%s'",
                         sName(c), cName(c));
    }
    // Without this the closed descriptor would go on raising events. The error is then cleared, so
    // the caller gets OK and no bytes.
    top_p->methods.unregisterFunction_p(c.session_p, top_p, KORCLIENT_FD_EVENT_READ | KORCLIENT_FD_EVENT_WRITE);
    clearLastError();
    return R_STOP;
  }
  const korClient_subCode_t subCode = lastSubCode();
  uint32_t txOffset, txBytes;
  {
    // The lock is held just for copying the two numbers into the log text further down.
    _KORCLIENT_MUTEX_GUARD(sessionMutex(c));
    txOffset = c.http_p->tx.offset;
    txBytes = c.http_p->tx.bytes;
  }
  // The close is harmless only between two responses: nothing is awaited, the parser is at a
  // status line and no byte of a response is buffered. A single leftover byte means that a
  // response was cut off.
  if (subCode == KORCLIENT_SUBCODE_COMMUNICATION_ERROR && c.http_p->state == _KORCLIENT_HTTP_CHANNEL_READY_TO_SEND &&
      rx_p->state == _KORCLIENT_HTTP_PARSER_STATE_HTTP && rx_p->subState == _KORCLIENT_HTTP_PARSER_SUBSTATE_VERSION &&
      rx_p->rb.isEmpty()) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Can re-connect transport for HTTP, session '%s', connection '%s'",
                       sName(c), cName(c));
    clearLastError();
    return R_NOTREADY;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                     "Cannot re-connect transport for HTTP due to non-clean close, state = %d, rx state = %d, rx "
                     "sub-state = %d, buffered bytes %u, offset %u, bytes %u, subcode %d for session '%s', connection "
                     "'%s'",
                     (int)c.http_p->state.load(), (int)rx_p->state, (int)rx_p->subState, (unsigned)rx_p->rb.size(),
                     txOffset, txBytes, (int)subCode, sName(c), cName(c));
  // This replaces the transport's own error, so the caller sees a communication error whatever the
  // read had reported.
  _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_NOTICE,
                       "Cannot re-connect transport for HTTP due to non-clean close for session '%s', connection '%s', "
                       "%s",
                       sName(c), cName(c), netInfo(c));
  top_p->methods.unregisterFunction_p(c.session_p, top_p, KORCLIENT_FD_EVENT_READ | KORCLIENT_FD_EVENT_WRITE);
  return R_FAIL;
}

/* The call's one transport read, into the receive buffer. */
Result readIntoBuffer(Call &c)
{
  _korClient_http_connectionRx_t *rx_p = c.rx_p;
  _korClient_transport_t *top_p = c.conData_p->transport_p;
  c.mayRead = false;
  if (top_p == nullptr) {
    return INTERNAL_FAIL("%s: No fd and no shared memory to read from with HTTP for session '%s', connection '%s'",
                         "_korClient_http_readFromTransport", sName(c), cName(c));
  }
  // Moving the unparsed bytes to the front may make room. If it does not, one line or header fills
  // the whole buffer and can never be completed.
  if (rx_p->rb.tailRoom() == 0) {
    rx_p->rb.compact();
    if (rx_p->rb.tailRoom() == 0) {
      return INTERNAL_FAIL("Read into HTTP failed due to no space (state %u, parse state %u, sub-state %u, offset %u, "
                           "bytes %u) for session '%s', connection '%s', %s",
                           (unsigned)c.http_p->state.load(), (unsigned)rx_p->state, (unsigned)rx_p->subState,
                           rbStart(rx_p), rbEnd(rx_p), sName(c), cName(c), netInfo(c));
    }
  }
  uint32_t n = (uint32_t)rx_p->rb.tailRoom();
  if (top_p->methods.readFunction_p(top_p, rx_p->rb.tail(), &n) != KORCLIENT_OK) {
    return readFailed(c);
  }
  rx_p->rb.commit(n);
  // A successful read of no bytes ends the call with OK; the parser goes on when more arrives.
  return n != 0 ? R_CONTINUE : R_NEED;
}

/* Payload bytes to the caller, unmasked on the way. */
Result passThru(Call &c)
{
  _korClient_http_connectionRx_t *rx_p = c.rx_p;
  const uint32_t free = c.room - c.delivered;
  if (free == 0) {
    return R_STOP;
  }
  // Limited to the current body, chunk or frame, so that a direct read cannot put the next header
  // into the caller's buffer. With 250 bytes left and room for 100, one call takes at most 100 and
  // 150 are left for later.
  uint64_t want = rx_p->contentLen < free ? rx_p->contentLen : free;
  uint8_t *dst_p = c.out_p + c.delivered;
  uint32_t got;
  // Buffered bytes came first on the wire and must be used up before the transport is read
  // directly.
  if (!rx_p->rb.isEmpty()) {
    got = (uint32_t)(rx_p->rb.size() < want ? rx_p->rb.size() : want);
    if (rx_p->rxMask != 0) {
      // The key is passed by address because a frame may be delivered in pieces: the next piece
      // must go on at the right byte of the key.
      _korClient_http_maskCopy(dst_p, rx_p->rb.data(), got, &rx_p->rxMask);
    } else {
      memcpy(dst_p, rx_p->rb.data(), got);
    }
    rx_p->rb.consume(got);
    rx_p->curByte = 0;
  } else if (c.mayRead) {
    /* Nothing buffered: the transport reads straight into the caller's buffer. */
    c.mayRead = false;
    _korClient_transport_t *top_p = c.conData_p->transport_p;
    if (top_p == nullptr) {
      return INTERNAL_FAIL("%s: No fd and no shared memory to read from with HTTP for session '%s', connection '%s'",
                           "_korClient_http_readFromTransport", sName(c), cName(c));
    }
    got = (uint32_t)want;
    if (top_p->methods.readFunction_p(top_p, dst_p, &got) != KORCLIENT_OK) {
      return readFailed(c);
    }
    // A count above the room would spoil delivered and contentLen, so it is treated as an internal
    // error before either is changed.
    if (got > want) {
      return INTERNAL_FAIL("Read of %u bytes into HTTP payload room of %u bytes for session '%s', connection '%s'", got,
                           (unsigned)want, sName(c), cName(c));
    }
    if (got == 0) {
      return R_NEED;
    }
    if (rx_p->rxMask != 0) {
      _korClient_http_maskBytes(dst_p, got, &rx_p->rxMask);
    }
  } else {
    return R_NEED;
  }
  c.delivered += got;
  rx_p->contentLen -= got;
  if (rx_p->contentLen != 0) {
    return R_CONTINUE;
  }
  // The next frame brings its own key or none, so the old one is cleared. The sub-state is still
  // the frame header from the upgrade and needs no change.
  if (isWs(c)) {
    rx_p->state = _KORCLIENT_HTTP_PARSER_STATE_WS;
    rx_p->rxMask = 0;
  } else if (rx_p->chunkedEnc) {
    rx_p->state = _KORCLIENT_HTTP_PARSER_STATE_HTTP;
    rx_p->subState = _KORCLIENT_HTTP_PARSER_SUBSTATE_END_OF_CHUNK;
  } else {
    _KORCLIENT_MUTEX_GUARD(sessionMutex(c));
    completeResponse(c);
    return R_STOP;
  }
  return R_CONTINUE;
}

/* The steps of the HTTP and of the KWP state, by sub-state from the state's first. */
using Step = Result (*)(Call &);
// The entries must stand in the order of the sub-states in the enumeration, starting with the
// status line. A sub-state added or moved there needs the same change here; the KWP table follows
// the same rule.
constexpr Step kHttpSteps[] = {parseStatusLine, parseHeaderLine, parseChunkSize, parseEndOfChunk};
constexpr Step kKwpSteps[] = {parseKwpBasicHeader, parseKwpHeaderOptions, parseKwpMsgBody, parseKwpSkip};

template <size_t N>
Step stepOf(const Step (&steps)[N], _korClient_http_parserSubState_t subState, _korClient_http_parserSubState_t first)
{
  // A sub-state before the first one wraps round to a large unsigned number, so a single
  // comparison catches values on both sides of the table.
  size_t i = (size_t)((unsigned)subState - (unsigned)first);
  return i < N ? steps[i] : nullptr;
}

Result step(Call &c)
{
  _korClient_http_connectionRx_t *rx_p = c.rx_p;
  switch (rx_p->state) {
    case _KORCLIENT_HTTP_PARSER_STATE_PASS_THRU:
      return passThru(c);
    case _KORCLIENT_HTTP_PARSER_STATE_HTTP:
      // A sub-state that belongs to another state finds no step and ends as an internal error
      // instead of running the wrong one.
      if (Step step_p = stepOf(kHttpSteps, rx_p->subState, _KORCLIENT_HTTP_PARSER_SUBSTATE_VERSION)) return step_p(c);
      return INTERNAL_FAIL("Bad HTTP parsing sub state (%u) for session '%s', connection '%s', %s",
                           (unsigned)rx_p->subState, sName(c), cName(c), netInfo(c));
    case _KORCLIENT_HTTP_PARSER_STATE_KWP:
      if (Step step_p = stepOf(kKwpSteps, rx_p->subState, _KORCLIENT_HTTP_PARSER_SUBSTATE_KWP_BASIC_HEADER)) {
        return step_p(c);
      }
      return INTERNAL_FAIL("Bad HTTP KWP Transport Session parsing sub state (%u) for session '%s', connection '%s'",
                           (unsigned)rx_p->subState, sName(c), cName(c));
    case _KORCLIENT_HTTP_PARSER_STATE_WS:
      if (rx_p->subState != _KORCLIENT_HTTP_PARSER_SUBSTATE_WS_BASIC_HEADER) {
        return INTERNAL_FAIL("Bad WebSocket parsing sub state (%u) for session '%s', connection '%s'",
                             (unsigned)rx_p->subState, sName(c), cName(c));
      }
      return parseWsHeader(c);
  }
  return INTERNAL_FAIL("Bad HTTP parsing state (%u) for session '%s', connection '%s'", (unsigned)rx_p->state, sName(c),
                       cName(c));
}

// Repeats steps until one of them ends the call. Each step finds its place in the connection's
// stored state, so the loop can stop after any step and a later call goes on from there.
Result run(Call &c)
{
  for (;;) {
    Result r = step(c);
    if (r == R_CONTINUE) {
      // Stops even if more bytes are buffered: they belong to the next response, and the follow-up
      // of this one has to be sent first.
      if (c.responseDone) {
        return R_STOP;
      }
      continue;
    }
    if (r != R_NEED) {
      return r;
    }
    // Payload delivery does its own reading into the caller's buffer, so a read into the receive
    // buffer is not made for it.
    if (!c.mayRead || c.rx_p->state == _KORCLIENT_HTTP_PARSER_STATE_PASS_THRU) {
      return R_NEED;
    }
    r = readIntoBuffer(c);
    if (r != R_CONTINUE) {
      return r;
    }
  }
}

/* What the end of a response asks for on the HTTP protocols. */
korClient_returnCode_t afterResponse(Call &c)
{
  _korClient_http_connectionRx_t *rx_p = c.rx_p;
  // Both tests are needed: lastChunk alone is also true while the CR LF after the zero chunk is
  // still missing.
  const bool streamEnded = rx_p->lastChunk && !rx_p->chunkedEnc;
  // With httpVersion 0 each response ends its connection, and so does an ended stream. The
  // not-ready result makes the caller open the transport again.
  if (c.session_p->shared_p->sessionProps.httpVersion == 0 || streamEnded) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                       "Returning from HTTP read and actively closing transport (%u bytes read for caller, state %u, "
                       "parse state %u, sub-state %u, content length %u, offset %u, bytes %u) for connection '%s', "
                       "session '%s'",
                       c.delivered, (unsigned)c.http_p->state.load(), (unsigned)rx_p->state, (unsigned)rx_p->subState,
                       (unsigned)rx_p->contentLen, rbStart(rx_p), rbEnd(rx_p), cName(c), sName(c));
    rx_p->lastChunk = false;
    return KORCLIENT_NOT_READY;
  }
  if (!isTransmit(c)) {
    // A receive channel must ask for its next data, so a finished response leads straight to a new
    // data token, after a possible switch of channels.
    _korClient_http_switchChannelsIfAllowed(c.conData_p);
    return _korClient_http_sendDataToken(c.conData_p);
  }
  _KORCLIENT_MUTEX_GUARD(sessionMutex(c));
  // A destroy that had to wait for the response goes out now that the channel is free, unless the
  // session was already ended in the meantime.
  if (c.http_p->tx.delayedDestroy && c.hs_p != nullptr && !c.hs_p->sessionDestroyed) {
    c.http_p->tx.delayedDestroy = false;
    return _korClient_http_sendSessionDestroy(c.conData_p);
  }
  return KORCLIENT_OK;
}

} // namespace

extern "C" korClient_uint32_t _korClient_http_unreadBytes(struct _korClient_connectionData *conData_p)
{
  if (conData_p->http_p == nullptr) {
    return 0;
  }
  const _korClient_http_connectionRx_t *rx_p = &conData_p->http_p->rx;
  // A held-back not-ready result counts as one byte, so that a caller who asks for unread bytes
  // comes back for it even when the buffer is empty.
  return (korClient_uint32_t)rx_p->rb.size() + (rx_p->notReadyPending ? 1u : 0u);
}

// Runs the parser once and returns its result. bytesRead_p gives the room at buf_p on entry and
// the KWP bytes delivered on return. With readFromTransport false only bytes already buffered are
// parsed.
extern "C" korClient_returnCode_t _korClient_http_readFromTransport(struct _korClient_connectionData *conData_p,
                                                                    korClient_uint8_t *buf_p,
                                                                    korClient_uint32_t *bytesRead_p,
                                                                    bool readFromTransport)
{
  // Saved before the counter is cleared, so that the early returns below report zero bytes.
  const uint32_t room = *bytesRead_p;
  *bytesRead_p = 0;
  _korClient_http_connection_pt http_p = conData_p->http_p;
  if (http_p == nullptr || http_p->session_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(
      KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
      "%s: No fd and no shared memory to read from with HTTP for session '%s', connection '%s'",
      "_korClient_http_readFromTransport", "", conData_p->name_p != nullptr ? conData_p->name_p : "");
  }
  // The previous call returned its payload with OK and kept this result back. It is reported once,
  // with the error information of that time, and before anything else is parsed.
  if (http_p->rx.notReadyPending) {
    http_p->rx.notReadyPending = false;
    _korClient_error_storeErrorInfo(&http_p->rx.notReadyError);
    return KORCLIENT_NOT_READY;
  }
  Call c;
  c.conData_p = conData_p;
  c.http_p = http_p;
  c.rx_p = &http_p->rx;
  c.session_p = http_p->session_p;
  c.hs_p = c.session_p->http_p;
  c.out_p = buf_p;
  c.room = room;
  c.mayRead = readFromTransport;
  _korClient_http_connectionRx_t *rx_p = c.rx_p;
  _KORCLIENT_LOG_SDK(
    KORCLIENT_LOG_DEBUG,
    "Reading into HTTP (state %u, parse state %u, substate %u, read offset %u, write offset %u, content "
    "length remaining %u) for session '%s', connection '%s'",
    (unsigned)http_p->state.load(), (unsigned)rx_p->state, (unsigned)rx_p->subState, rbStart(rx_p), rbEnd(rx_p),
    (unsigned)rx_p->contentLen, sName(c), cName(c));
  Result r = run(c);
  // Done after each run, whatever its result. curByte counts from the start of the data, so a
  // search for a line end that was interrupted stays valid after the move.
  if (!rx_p->rb.isEmpty() && (rx_p->rb.size() <= kCompactFew || rbEnd(rx_p) > kCompactHigh)) {
    rx_p->rb.compact();
  }
  *bytesRead_p = c.delivered;
  korClient_returnCode_t rc = KORCLIENT_OK;
  // Bytes delivered before the failure are still reported through bytesRead_p.
  if (r == R_FAIL) {
    return KORCLIENT_FAIL;
  }
  if (r == R_NOTREADY) {
    rc = KORCLIENT_NOT_READY;
  } else if (c.responseDone && !isWs(c)) {
    rc = afterResponse(c);
  }
  // Payload and a not-ready result cannot be reported together without the caller losing one of
  // them. The bytes go first with OK; the state and its error are kept for the next call.
  if (rc == KORCLIENT_NOT_READY && c.delivered != 0) {
    _korClient_perThreadData_pt td_p = _korClient_getThreadData();
    if (td_p != nullptr) {
      rx_p->notReadyError = td_p->errorInfo;
    }
    rx_p->notReadyPending = true;
    return KORCLIENT_OK;
  }
  return rc;
}
