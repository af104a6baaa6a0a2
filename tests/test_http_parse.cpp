/*
 * The HTTP and WebSocket receive parser over the in-memory bottom layer: a table of received
 * byte streams, each fed 1, 7 or all bytes per read with the same outcome for every split; the
 * handshake values (SHA-1, the RFC 6455 key and accept vector); what the parser writes in
 * answer (pong, close, upgrade answer, next token); and the peer closing the socket.
 */
#include <functional>
#include <memory>

#include "context_test_util.h"
#include "web_test_util.h"

using namespace kortest;

namespace {

// The eight bytes all differ, so a swapped or shifted byte in the parser changes the value. The
// expected error texts in the table spell out this number, and the same number plus one, so they
// must change with it.
constexpr uint64_t kSid = 0x0102030405060708ull;

/* The states a connection is brought into before its bytes arrive. */
enum Setup {
  TX_CREATE,     /* transmit connection waiting for the create response */
  TX_IDLE,       /* created, ready to send */
  TX_TOKEN,      /* a data POST sent, waiting for its data token */
  RX_STREAM,     /* receive connection, stream token outstanding */
  RX_BINARY,     /* receive connection, data token outstanding */
  RX_DESTROYING, /* RX_STREAM with a destroy under way */
  // The order of the enumerators counts: bringTo() compares with >=, so the WebSocket states must
  // follow the HTTP ones and the two listening states must come last.
  WS_UPGRADING,  /* WebSocket client waiting for the upgrade response */
  WS_OPEN,       /* WebSocket client, upgraded */
  WS_SERVER,     /* listening side waiting for the upgrade request */
  WS_SERVER_OPEN /* listening side, upgraded */
};

// Members are destroyed in reverse order of declaration, so both connections go before the session
// they were built on. Moving ws below them would turn that round.
struct Fixture {
  std::unique_ptr<WebSession> ws;
  std::unique_ptr<MemConn> pub, sub;

  // Picks the connection that the bytes of a table row are fed to: the receive connection for the
  // RX states, the transmit one for the rest. WebSocket states use the latter for both directions.
  MemConn &rxConn(Setup s) { return s == RX_STREAM || s == RX_BINARY || s == RX_DESTROYING ? *sub : *pub; }
};

// Computes the accept value from the key held in this session, so the result fits just the fixture
// it was made for.
std::string acceptFor(WebSession &ws)
{
  // A SHA-1 digest has 20 bytes, which base64 writes as 7 groups of 4 characters: 28 and a NUL.
  char a[29];
  _korClient_http_wsAcceptValue(ws.hs()->wsKey_a, a);
  return a;
}

// An empty protocol leaves the subprotocol header out altogether, which is how the row with the
// missing subprotocol gets its input.
std::string upgradeResponse(WebSession &ws, const std::string &accept, const std::string &protocol)
{
  std::vector<std::string> h = {"Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Accept: " + accept};
  if (!protocol.empty()) h.push_back("Sec-WebSocket-Protocol: " + protocol);
  (void)ws;
  return httpHead(101, "Switching Protocols", h);
}

// The sample key of RFC 6455. Its accept value is published there, so the listening side's answer
// can be compared with a fixed text.
const std::string kClientKey = "dGhlIHNhbXBsZSBub25jZQ==";

// Offers two subprotocols with the wanted one second, so the parser has to search the list and not
// just compare the first name.
std::string upgradeRequest(const std::string &key = kClientKey)
{
  return "GET /kor HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: " +
         key +
         "\r\nSec-WebSocket-Protocol: other, " _KORCLIENT_HTTP_WS_SUBPROTOCOL "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// Expects a fresh Fixture. It returns void because the ASSERT macros need that; a failed one
// leaves this function but not the calling test, which then runs on with an unprepared connection
// and reports further failures.
void bringTo(Fixture &f, Setup s)
{
  const bool web = s >= WS_UPGRADING;
  f.ws.reset(new WebSession());
  f.pub.reset(new MemConn(*f.ws));
  f.sub.reset(new MemConn(*f.ws, true));
  if (web) {
    f.ws->protocol(_KORCLIENT_HTTP_TRANSPORT_PROTOCOL_WS_BINARY);
    // Chooses the listening role before start(), so the connection waits for an upgrade request
    // and not for a response.
    if (s >= WS_SERVER) _korClient_http_setProtocol(&f.ws->session, false);
    ASSERT_EQ(f.pub->start(), KORCLIENT_OK);
    if (s == WS_OPEN) {
      // The response is built from this session's own key; a fixed accept value would be refused.
      ASSERT_EQ(feed(*f.pub, upgradeResponse(*f.ws, acceptFor(*f.ws), _KORCLIENT_HTTP_WS_SUBPROTOCOL)).rc,
                KORCLIENT_OK);
      ASSERT_EQ(f.pub->state(), _KORCLIENT_HTTP_CHANNEL_READY_TO_SEND);
    }
    if (s == WS_SERVER_OPEN) {
      ASSERT_EQ(feed(*f.pub, upgradeRequest()).rc, KORCLIENT_OK);
      ASSERT_EQ(f.pub->state(), _KORCLIENT_HTTP_CHANNEL_READY_TO_SEND);
    }
    // Throws away what the handshake wrote, so that a test finds just the output of its own steps.
    f.pub->takeWritten();
    return;
  }
  // RX_BINARY is the one state that runs without streaming; the remaining HTTP states use the
  // streaming protocol.
  f.ws->protocol(s == RX_BINARY ? _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_HTTP_BINARY
                                : _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_HTTP_BINARY_STREAMING);
  ASSERT_EQ(f.pub->start(), KORCLIENT_OK);
  if (s != TX_CREATE) {
    // Even the receive states go through this step: the create response delivers the session id
    // that the later messages are checked against.
    ASSERT_EQ(feed(*f.pub, httpResponse(createResponse(kSid, "?ts=7"))).rc, KORCLIENT_OK);
    ASSERT_EQ(f.pub->state(), _KORCLIENT_HTTP_CHANNEL_READY_TO_SEND);
  }
  if (s == TX_TOKEN) {
    ASSERT_EQ(f.pub->send("abc"), 0u);
  }
  if (s == RX_STREAM || s == RX_BINARY || s == RX_DESTROYING) {
    // Started after the create response, when the session id is known. Starting sends the first
    // token, hence the wait for data.
    ASSERT_EQ(f.sub->start(), KORCLIENT_OK);
    ASSERT_EQ(f.sub->state(), _KORCLIENT_HTTP_CHANNEL_WAIT_DATA);
  }
  // Set after the receive connection has started, so its token is outstanding when the destroy
  // begins. That is the situation the rows for this state describe.
  if (s == RX_DESTROYING) f.ws->hs()->destroySession = true;
  f.pub->takeWritten();
  f.sub->takeWritten();
}

// The input is a function and not a string because a WebSocket answer depends on the key of the
// fixture made for that run. The delivered bytes are compared for failing rows too: what came
// before the error must still have been handed over. An empty text is not checked.
struct Case {
  const char *name;
  Setup setup;
  std::function<std::string(Fixture &)> input;
  korClient_returnCode_t rc;
  std::string delivered; /* the KWP bytes */
  std::string text;      /* in the last error when the call fails */
  int state;             /* the channel state afterwards (-1: not checked) */
  bool endOfStream = false;
};

std::string keepAliveV3()
{
  // The length is passed explicitly because the message contains zero bytes; without it the string
  // would end at the first one.
  return std::string("\x03\x8b\x00\x01\x00\x00\x00\x0c\x00\x00\x00\x0c", 12);
}

// Steps by 7 modulo 256, starting 3, 10, 17. As 7 is odd, 256 bytes in a row take 256 different
// values, so a lost, doubled or shifted byte shows up in a comparison.
std::string bytesOf(size_t n)
{
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char)(i * 7 + 3);
  return s;
}

// Built on the first call and then kept, so it does not rely on the order in which globals of
// different source files are initialized. The lambdas reach ka and big without a capture because
// both are static.
const std::vector<Case> &cases()
{
  static const std::string ka = keepAliveV3();
  // Longer than 65535, so the frame needs the 64-bit length form. It is also longer than the 65536
  // passed to feed() by the table test, so one buffer cannot take it whole.
  static const std::string big = bytesOf(70000);
  static const std::vector<Case> table = {
    // HTTP transport sessions
    {"create response", TX_CREATE, [](Fixture &) { return httpResponse(createResponse(kSid, "?ts=7")); }, KORCLIENT_OK,
     "", "", _KORCLIENT_HTTP_CHANNEL_READY_TO_SEND},
    {"data token", TX_TOKEN, [](Fixture &) { return httpResponse(tsm(5, kSid)); }, KORCLIENT_OK, "", "",
     _KORCLIENT_HTTP_CHANNEL_READY_TO_SEND},
    {"data response", RX_BINARY, [](Fixture &) { return httpResponse(tsm(4, kSid, "", ka + ka)); }, KORCLIENT_OK,
     ka + ka, "", _KORCLIENT_HTTP_CHANNEL_WAIT_DATA},
    {"empty data response", RX_BINARY, [](Fixture &) { return httpResponse(tsm(4, kSid)); }, KORCLIENT_OK, "", "",
     _KORCLIENT_HTTP_CHANNEL_WAIT_DATA},
    {"stream ends with the zero chunk", RX_STREAM,
     [](Fixture &) {
       // Chunk borders must not show in the result: the data after the session message, the 3
       // bytes and the 300 bytes come out as one run. 300 is 12c in hexadecimal, so a size of
       // several digits is read too. The zero chunk ends the response and frees the channel for a
       // new request.
       return httpHead(200, "OK", {"Transfer-Encoding: chunked"}) + chunk(tsm(4, kSid, "", "", 0xFFFFFFFF) + ka) +
              chunk("abc") + chunk(std::string(300, 'x')) + "0\r\n\r\n";
     },
     KORCLIENT_NOT_READY, ka + "abc" + std::string(300, 'x'), "", _KORCLIENT_HTTP_CHANNEL_READY_TO_SEND},
    {"stream whose first chunk holds no data", RX_STREAM,
     [](Fixture &) {
       // The first chunk ends exactly where the session message ends, so the data begins in the
       // next one. With no zero chunk the stream is still open, and the state stays at waiting for
       // data.
       return httpHead(200, "OK", {"Transfer-Encoding: chunked"}) + chunk(tsm(4, kSid, "", "", 0xFFFFFFFF)) + chunk(ka);
     },
     KORCLIENT_OK, ka, "", _KORCLIENT_HTTP_CHANNEL_WAIT_DATA},
    {"chunk size with an extension", RX_STREAM,
     [](Fixture &) { return httpHead(200, "OK", {"Transfer-Encoding: chunked"}) + "1a;x\r\n"; }, KORCLIENT_FAIL, "",
     "Bad received HTTP chunk length character (59)", -1},
    {"404", TX_CREATE, [](Fixture &) { return httpResponse("", 404, "Not Found"); }, KORCLIENT_FAIL, "", "Not Found",
     -1},
    {"transport session gone while a destroy is under way", RX_DESTROYING,
     [](Fixture &) { return httpResponse("", 400, "Transport session not found"); }, KORCLIENT_OK, "", "",
     _KORCLIENT_HTTP_CHANNEL_READY_TO_SEND},
    {"transport session gone", RX_STREAM,
     [](Fixture &) { return httpResponse("", 400, "Transport session not found"); }, KORCLIENT_FAIL, "",
     "HTTP Transport Session disconnected by peer", -1},
    {"destroy response nobody asked for", TX_IDLE, [](Fixture &) { return httpResponse(tsm(3, kSid)); }, KORCLIENT_FAIL,
     "", "HTTP Transport Session disconnected by peer", -1},
    {"destroy response for another session", TX_IDLE, [](Fixture &) { return httpResponse(tsm(3, kSid + 1)); },
     KORCLIENT_FAIL, "", "received session id 0x0102030405060709, expected session id 0x0102030405060708", -1},
    {"response option with an error", TX_TOKEN,
     [](Fixture &) {
       // The error travels inside the session message of an otherwise good response, so checking
       // the HTTP status would not find it.
       return httpResponse(tsm(5, kSid, "", "", -1, std::string("\x08\x19", 2) + be32(503) + "Service Unavailable"));
     },
     KORCLIENT_FAIL, "", "Service Unavailable", -1},
    {"unknown message type is skipped", TX_TOKEN, [](Fixture &) { return httpResponse(tsm(9, kSid, "", "zzz")); },
     KORCLIENT_OK, "", "", _KORCLIENT_HTTP_CHANNEL_READY_TO_SEND},
    // malformed heads and transport-session messages
    {"not HTTP/1.x", TX_CREATE, [](Fixture &) { return std::string("HTTP/2.0 200 OK\r\n\r\n"); }, KORCLIENT_FAIL, "",
     "Bad received HTTP version (HTTP/2.0 200 OK)", -1},
    {"no response code", TX_CREATE, [](Fixture &) { return std::string("HTTP/1.1 OK  xx\r\n\r\n"); }, KORCLIENT_FAIL,
     "", "Missing HTTP response code", -1},
    {"CR without LF", TX_CREATE, [](Fixture &) { return std::string("HTTP/1.1 200 OK\rX\n"); }, KORCLIENT_FAIL, "",
     "Bad received HTTP end of line character (88)", -1},
    {"content length of zero", TX_CREATE, [](Fixture &) { return httpResponse(""); }, KORCLIENT_FAIL, "",
     "HTTP content length value of zero", -1},
    {"content length past any ceiling", TX_CREATE,
     [](Fixture &) { return httpHead(200, "OK", {"Content-Length: 18446744073709551617"}); }, KORCLIENT_FAIL, "",
     "content length value above the limit", -1},
    {"content length with a tail", TX_CREATE, [](Fixture &) { return httpHead(200, "OK", {"Content-Length: 12x"}); },
     KORCLIENT_FAIL, "", "Bad received HTTP content length character (120)", -1},
    {"chunk size past any ceiling", RX_STREAM,
     [](Fixture &) { return httpHead(200, "OK", {"Transfer-Encoding: chunked"}) + "10000000000000001\r\n"; },
     KORCLIENT_FAIL, "", "chunk length above the limit", -1},
    {"chunked with a content length", RX_STREAM,
     [](Fixture &) {
       // The head alone is enough: the contradiction between the two headers has to be found
       // before a body is read.
       return httpHead(200, "OK", {"Content-Length: 5", "Transfer-Encoding: chunked"});
     },
     KORCLIENT_FAIL, "", "chunked transfer encoding with non-zero content length (5)", -1},
    {"header size near 2^32", TX_CREATE,
     [](Fixture &) {
       // Both sizes lie just under 2^32: adding 6 to the header size would wrap a 32-bit sum to 0
       // and make it look small. The content length in the expected text is 4 + 4 + 4 + 10 = 22.
       std::string m = std::string("\x03\x94\x00\x01", 4) + be32(0xFFFFFFFA) + be32(0xFFFFFFFF) + std::string(10, 'x');
       return httpResponse(m);
     },
     KORCLIENT_FAIL, "", "KWP size (header size 4294967290, message size 4294967295, HTTP content length 22)", -1},
    {"message longer than its KWP message", TX_CREATE,
     [](Fixture &) {
       // Replaces bytes 8 to 11, the message size, with 22 and leaves the rest alone. After the 12
       // bytes up to there, 10 remain, while the session message inside needs 14; these are the
       // two numbers in the expected text.
       return httpResponse(createResponse(kSid, "tag").substr(0, 8) + be32(22) +
                           createResponse(kSid, "tag").substr(12));
     },
     KORCLIENT_FAIL, "", "Inconsistent HTTP KWP Transport Session message length 14 versus KWP message size of 10", -1},
    {"option past the header", TX_CREATE,
     [](Fixture &) { return httpResponse(tsm(1, kSid, std::string("\x00", 1), "", -1, std::string("\x08\x20xx", 4))); },
     KORCLIENT_FAIL, "", "option exceeds header boundary", -1},
    {"router tag that would split a request line", TX_CREATE,
     [](Fixture &) { return httpResponse(createResponse(kSid, "?a\r\nX: y")); }, KORCLIENT_FAIL, "",
     "router tag character (13)", -1},
    {"session id zero", TX_CREATE, [](Fixture &) { return httpResponse(createResponse(0, "t")); }, KORCLIENT_FAIL, "",
     "session id of zero in message type 1", -1},
    {"data token while creating", TX_CREATE, [](Fixture &) { return httpResponse(tsm(5, kSid)); }, KORCLIENT_FAIL, "",
     "Unexpected HTTP KWP Transport Session message type 5 in state 1", -1},
    {"request type from the router", TX_CREATE, [](Fixture &) { return httpResponse(tsm(0, kSid)); }, KORCLIENT_FAIL,
     "", "Unexpected HTTP KWP Transport Session message type 0 for", -1},
    // WebSocket
    {"upgrade accepted, frames follow", WS_UPGRADING,
     [](Fixture &f) {
       // Frames follow the response head directly, so with unlimited reads they arrive together
       // and the parser must go on with the rest of its buffer. The second message is split into a
       // non-final binary frame and a continuation, and comes out as "abcd".
       return upgradeResponse(*f.ws, acceptFor(*f.ws), "x, " _KORCLIENT_HTTP_WS_SUBPROTOCOL) + wsFrame(2, ka) +
              wsFrame(2, "ab", false) + wsFrame(0, "cd");
     },
     KORCLIENT_OK, ka + "abcd", "", _KORCLIENT_HTTP_CHANNEL_READY_TO_SEND},
    {"accept of 19 bytes", WS_UPGRADING,
     [](Fixture &f) { return upgradeResponse(*f.ws, "AAAAAAAAAAAAAAAAAAAAAAAAAA==", _KORCLIENT_HTTP_WS_SUBPROTOCOL); },
     KORCLIENT_FAIL, "", "Unexpected received HTTP WebSocket accept string", -1},
    {"no subprotocol in the answer", WS_UPGRADING,
     [](Fixture &f) { return upgradeResponse(*f.ws, acceptFor(*f.ws), ""); }, KORCLIENT_FAIL, "",
     "Missing HTTP WebSocket response header elements (flags 3)", -1},
    {"another subprotocol", WS_UPGRADING, [](Fixture &f) { return upgradeResponse(*f.ws, acceptFor(*f.ws), "chat"); },
     KORCLIENT_FAIL, "", "Unexpected received HTTP WebSocket protocol string (chat)", -1},
    {"frames of every length form", WS_OPEN,
     [](Fixture &) {
       // The 16 and 64 force the longer length forms on payloads of 1 and 2 bytes that would fit
       // the short one. 200 bytes exceed the short form's 125 and need the 16-bit form anyway. The
       // empty frame adds nothing to the delivered bytes.
       return wsFrame(2, "x", true, "", 16) + wsFrame(2, "yz", true, "", 64) + wsFrame(2, "") +
              wsFrame(2, std::string(200, 'q'));
     },
     KORCLIENT_OK, "xyz" + std::string(200, 'q'), "", -1},
    {"ping is answered, pong ignored", WS_OPEN,
     [](Fixture &) { return wsFrame(9, "hi") + wsFrame(10, "") + wsFrame(2, ka); }, KORCLIENT_OK, ka, "",
     _KORCLIENT_HTTP_CHANNEL_READY_TO_SEND},
    {"text frame", WS_OPEN, [](Fixture &) { return wsFrame(1, "t"); }, KORCLIENT_FAIL, "",
     "Received unsupported WebSocket opcode (1)", -1},
    {"continuation without a message", WS_OPEN, [](Fixture &) { return wsFrame(0, "t"); }, KORCLIENT_FAIL, "",
     "Received unexpected WebSocket continuation frame", -1},
    {"data frame inside a message", WS_OPEN, [](Fixture &) { return wsFrame(2, "a", false) + wsFrame(2, "b"); },
     KORCLIENT_FAIL, "a", "data frame with opcode 2 when a continuation frame was expected", -1},
    {"64-bit length with a high word", WS_OPEN,
     [](Fixture &) { return std::string("\x82\x7f\x00\x00\x00\x01\x00\x00\x00\x05", 10); }, KORCLIENT_FAIL, "",
     "Bad first four bytes of WebSocket length (1)", -1},
    {"frame past the ceiling", WS_OPEN,
     [](Fixture &) { return std::string("\x82\x7f\x00\x00\x00\x00\xff\xff\xff\xff", 10); }, KORCLIENT_FAIL, "",
     "WebSocket frame length 4294967295 above the limit", -1},
    {"fragmented ping", WS_OPEN, [](Fixture &) { return wsFrame(9, "p", false); }, KORCLIENT_FAIL, "",
     "Bad WebSocket control frame (opcode 9, length 1, final 0)", -1},
    {"close", WS_OPEN, [](Fixture &) { return wsFrame(2, ka) + wsFrame(8, std::string("\x03\xe8", 2)); },
     KORCLIENT_NOT_READY, ka, "WebSocket Transport connection closed by peer", -1},
    {"upgrade request, then a masked 70000-byte frame", WS_SERVER,
     [](Fixture &) { return upgradeRequest() + wsFrame(2, big, true, "\x11\x22\x33\x44"); }, KORCLIENT_OK, big, "",
     _KORCLIENT_HTTP_CHANNEL_READY_TO_SEND},
    {"upgrade request without a key", WS_SERVER,
     [](Fixture &) {
       return std::string(
         "GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Protocol: " _KORCLIENT_HTTP_WS_SUBPROTOCOL "\r\n\r\n");
     },
     KORCLIENT_FAIL, "", "Missing HTTP WebSocket response header elements (flags 9)", -1},
    {"key of the wrong length", WS_SERVER, [](Fixture &) { return upgradeRequest("abc"); }, KORCLIENT_FAIL, "",
     "Unexpected received HTTP WebSocket key length of 3", -1},
    // the peer closes the socket
    {"idle transmit connection closed between requests", TX_IDLE, [](Fixture &) { return std::string(); },
     KORCLIENT_NOT_READY, "", "", _KORCLIENT_HTTP_CHANNEL_READY_TO_SEND, true},
    {"receive connection closed while waiting", RX_STREAM, [](Fixture &) { return std::string(); }, KORCLIENT_FAIL, "",
     "Cannot re-connect transport for HTTP due to non-clean close", -1, true},
    {"closed in the middle of a body", RX_BINARY,
     [](Fixture &) { return httpResponse(tsm(4, kSid, "", ka)).substr(0, 100); }, KORCLIENT_FAIL, "",
     "Cannot re-connect transport for HTTP due to non-clean close", -1, true},
    {"receive connection closed during a destroy", RX_DESTROYING, [](Fixture &) { return std::string(); }, KORCLIENT_OK,
     "", "", -1, true},
    {"WebSocket connection closed", WS_OPEN, [](Fixture &) { return std::string(); }, KORCLIENT_FAIL, "",
     "Peer closed socket", -1, true},
  };
  return table;
}

// The library is started and cleaned up for each test, so no last error or setting passes from one
// test to the next.
class HttpParse : public ::testing::Test {
protected:
  /* Protocol errors are expected by the dozen: only critical lines reach the output. */
  void SetUp() override { ASSERT_EQ(korClient_initialize(KORCLIENT_LOG_CRITICAL, nullptr), KORCLIENT_OK); }
  void TearDown() override { korClient_cleanup(); }
};

// Runs each row three times, since a read may end anywhere: inside a header line, a chunk size or
// a frame length. A parser that loses its place at such a border gives a different outcome for 7
// or 1 bytes per read.
TEST_F(HttpParse, EveryStreamHasTheSameOutcomeWhateverTheReadSizes)
{
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    // Lives outside the loop over the read sizes, because it carries the outcome of the first run
    // to the later ones.
    Outcome first;
    // 0 means no limit, so the input can come in one read. It must stay first, as that run
    // supplies the reference for the other two.
    for (size_t step : {(size_t)0, (size_t)7, (size_t)1}) {
      SCOPED_TRACE("bytes per read: " + std::to_string(step));
      // A new fixture for each run: the parser state, the session and the keys of the run before
      // must not influence this one.
      Fixture f;
      bringTo(f, c.setup);
      MemConn &conn = f.rxConn(c.setup);
      // The input is made after bringTo(), because the WebSocket answers are derived from the
      // session that call has just set up.
      Outcome o = feed(conn, c.input(f), step, 65536, c.endOfStream);
      EXPECT_EQ(o.rc, c.rc) << o;
      EXPECT_EQ(o.delivered.size(), c.delivered.size());
      // Compared as a plain truth value, so that a mismatch does not print 70000 bytes. The size
      // check before it gives the useful first hint.
      EXPECT_TRUE(o.delivered == c.delivered);
      if (!c.text.empty()) {
        // Searches for a part of the error, since the full texts carry further details around it.
        EXPECT_NE(o.error.find(c.text), std::string::npos) << o.error;
      }
      if (c.state >= 0) {
        EXPECT_EQ(conn.state(), c.state);
      }
      if (step == 0) {
        first = o;
      } else {
        // Checks more than the table does: two runs may both satisfy the row and still differ from
        // each other.
        EXPECT_EQ(o, first);
      }
    }
  }
}

// Follows what a create response leaves behind: the session id, the router tag, and the prepared
// start of later POST requests.
TEST_F(HttpParse, ACreateResponseStoresTheSessionAndBuildsTheTemplate)
{
  Fixture f;
  bringTo(f, TX_CREATE);
  ASSERT_EQ(feed(*f.pub, httpResponse(createResponse(kSid, "?ts=7"))).rc, KORCLIENT_OK);
  EXPECT_EQ(f.ws->hs()->sid_u, kSid);
  EXPECT_STREQ(f.ws->hs()->routerTag, "?ts=7");
  _korClient_http_connectionTx_t &tx = f.pub->http()->tx;
  // The prepared text stops right after "Content-Length: ", the point from which requests differ.
  // The router tag is placed directly behind the path, "/kor" and "?ts=7", which is why a tag with
  // a line break has to be refused. The length is given because the buffer is not a string that
  // ends there.
  EXPECT_EQ(std::string((const char *)tx.buf, tx.reuseBytes),
            "POST /kor?ts=7 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nCache-Control: no-cache\r\nContent-Type: "
            "application/octet-stream\r\nContent-Length: ");
  // The response completes the creation without causing a request; the transmit connection is then
  // simply idle.
  EXPECT_EQ(f.pub->takeWritten(), "");
}

// Without streaming, a token buys one response, so the receive connection must send a new one
// after each response or data would stop. Once a destroy is under way the token must not be sent
// any more.
TEST_F(HttpParse, AReceiveConnectionAsksForMoreAfterEachResponseAndStopsDuringADestroy)
{
  Fixture f;
  bringTo(f, RX_BINARY);
  ASSERT_EQ(feed(*f.sub, httpResponse(tsm(4, kSid, "", keepAliveV3()))).rc, KORCLIENT_OK);
  std::vector<Request> r = readRequests(f.sub->takeWritten());
  ASSERT_EQ(r.size(), 1u);
  // Compared as hexadecimal text, because the message is binary and would be unreadable in a
  // failure report.
  EXPECT_EQ(hexOf(r[0].body), hexOf(tsm(5, kSid)));
  EXPECT_EQ(f.sub->state(), _KORCLIENT_HTTP_CHANNEL_WAIT_DATA);

  f.ws->hs()->destroySession = true;
  ASSERT_EQ(feed(*f.sub, httpResponse(tsm(4, kSid))).rc, KORCLIENT_OK);
  // Nothing was written, so the connection ends ready to send and not waiting for a response that
  // nobody would give.
  EXPECT_EQ(f.sub->takeWritten(), "");
  EXPECT_EQ(f.sub->state(), _KORCLIENT_HTTP_CHANNEL_READY_TO_SEND);
}

TEST_F(HttpParse, ADestroyAnsweredAsUnknownSessionReleasesTheWaitAndSkipsTheBody)
{
  Fixture f;
  bringTo(f, TX_IDLE);
  f.ws->hs()->destroySession = true;
  // The state is set by hand and no destroy request is sent: the test concerns the answer alone.
  // Together with destroySession this is what the parser finds while a destroy waits for its
  // response.
  f.pub->http()->state = _KORCLIENT_HTTP_CHANNEL_WAIT_DESTROY_RESP;
  Outcome o =
    feed(*f.pub, httpResponse("garbage that is not a transport-session message", 400, "Transport session not found"));
  EXPECT_EQ(o.rc, KORCLIENT_OK) << o;
  // The router no longer knows the session, which is what the destroy wanted; the answer therefore
  // counts as success and ends the wait.
  EXPECT_TRUE(f.ws->hs()->sessionDestroyed);
  EXPECT_EQ(f.pub->state(), _KORCLIENT_HTTP_CHANNEL_READY_TO_SEND);
  // The body must be consumed although it is not parsed. Bytes left behind would be taken for the
  // start of the next response on this connection.
  EXPECT_EQ(_korClient_http_unreadBytes(&f.pub->conn), 0u);
}

TEST_F(HttpParse, AnErroredResponseKeepsTheRoutersCodeAndText)
{
  Fixture f;
  bringTo(f, TX_CREATE);
  ASSERT_EQ(feed(*f.pub, httpResponse("", 400, "Max Num Transport Sessions Exceeded")).rc, KORCLIENT_FAIL);
  // The reason text is turned into a specific sub code, while the HTTP code and the text itself
  // are passed on unchanged.
  EXPECT_EQ(korClient_getLastErrorInfo()->subCode, KORCLIENT_SUBCODE_TOO_MANY_CLIENTS);
  EXPECT_EQ(korClient_getLastErrorInfo()->responseCode, 400);
  EXPECT_STREQ(korClient_getLastErrorInfo()->errorStr, "Max Num Transport Sessions Exceeded");
}

// Three steps on one connection: a ping while idle, a ping while a data frame is half written, and
// a close. Each takeWritten() empties the output, so the frame counts start anew.
TEST_F(HttpParse, PingsAreAnsweredWithMaskedPongsAndACloseIsEchoed)
{
  Fixture f;
  bringTo(f, WS_OPEN);
  ASSERT_EQ(feed(*f.pub, wsFrame(9, "are you there")).rc, KORCLIENT_OK);
  std::vector<Frame> out = readFrames(f.pub->takeWritten());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].opcode, 10);
  EXPECT_TRUE(out[0].fin);
  // RFC 6455 requires a client to mask what it sends, control frames included.
  EXPECT_TRUE(out[0].masked);
  EXPECT_EQ(out[0].payload, "are you there");

  /* A ping during a frame being sent is answered once the frame is out. */
  f.pub->mem.writes.push_back(take(100));
  // The write queued above takes just 100 bytes, so most of this frame is still unsent when the
  // ping arrives.
  ASSERT_EQ(f.pub->send(std::string(1000, 'd')), 0u);
  ASSERT_EQ(feed(*f.pub, wsFrame(9, "again")).rc, KORCLIENT_OK);
  // The pong has to wait: bytes written now would land in the middle of the data frame and the
  // peer would read them as its payload.
  EXPECT_TRUE(_korClient_http_hasPendingTx(&f.pub->conn));
  ASSERT_EQ(_korClient_http_writeToTransport(&f.pub->conn), KORCLIENT_OK);
  out = readFrames(f.pub->takeWritten());
  ASSERT_EQ(out.size(), 2u);
  // The data frame comes out whole and first, the pong after it. A pong placed too early would
  // show here as a damaged payload.
  EXPECT_EQ(out[0].payload, std::string(1000, 'd'));
  EXPECT_EQ(out[1].opcode, 10);
  EXPECT_EQ(out[1].payload, "again");

  // The payload is the close code 3 * 256 + 233 = 1001 in network order; the echo below must carry
  // the same two bytes.
  Outcome o = feed(*f.pub, wsFrame(8, std::string("\x03\xe9", 2)));
  // Not an error of the parser: the peer ended the connection, and the sub code tells the caller
  // so.
  EXPECT_EQ(o.rc, KORCLIENT_NOT_READY);
  EXPECT_EQ(o.subCode, KORCLIENT_SUBCODE_COMMUNICATION_ERROR);
  out = readFrames(f.pub->takeWritten());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].opcode, 8);
  EXPECT_TRUE(out[0].masked);
  EXPECT_EQ(out[0].payload, std::string("\x03\xe9", 2));
}

TEST_F(HttpParse, TheListeningSideAnswersTheUpgradeAndNeverMasks)
{
  Fixture f;
  bringTo(f, WS_SERVER);
  ASSERT_EQ(feed(*f.pub, upgradeRequest()).rc, KORCLIENT_OK);
  // The accept text belongs to kClientKey. Of the two subprotocols offered, the answer names just
  // the supported one.
  EXPECT_EQ(
    f.pub->takeWritten(),
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: " _KORCLIENT_HTTP_WS_SUBPROTOCOL
    "\r\n\r\n");
  ASSERT_EQ(f.pub->send("reply"), 0u);
  // The second byte is the bare length 5 with the mask bit clear, and no key follows. The text may
  // follow \x05 directly because "r" is no hexadecimal digit; a payload starting with a to f would
  // be drawn into the escape.
  EXPECT_EQ(hexOf(f.pub->takeWritten()), hexOf("\x82\x05reply"));
}

// The masking key repeats every 4 bytes, so its position must survive both the end of a read and
// the end of the caller's buffer. A read of 333 bytes is 4 * 83 + 1, so reads end at changing
// positions in the key. Restarting the key at such a border would damage the rest of the payload.
TEST_F(HttpParse, AFrameBiggerThanTheCallersBufferIsDeliveredAcrossCallsWithTheKeyPhaseKept)
{
  Fixture f;
  bringTo(f, WS_SERVER_OPEN);
  std::string payload = bytesOf(70000);
  /* 1000-byte KWP buffer, reads of 333 bytes: the key phase moves by odd amounts. */
  Outcome o = feed(*f.pub, wsFrame(2, payload, true, "\xa1\xb2\xc3\xd4"), 333, 1000);
  EXPECT_EQ(o.rc, KORCLIENT_OK) << o;
  // A truth value again, to keep 70000 bytes out of a failure report.
  EXPECT_TRUE(o.delivered == payload);
}

// The messages are chosen for the padding. SHA-1 adds at least 9 bytes to blocks of 64: the third
// message has 56 bytes, and 56 + 9 = 65 forces a second block. A million bytes are exactly 15625
// blocks, so the padding fills a block of its own. The empty message is nothing but padding.
TEST_F(HttpParse, HandshakeValuesMatchTheirReferences)
{
  struct {
    std::string msg;
    const char *sha1;
  } vectors[] = {
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (auto &v : vectors) {
    korClient_uint8_t d[20];
    _korClient_http_calcSHA1((const korClient_uint8_t *)v.msg.data(), v.msg.size(), d);
    // On failure the size names the message, as one of them is a million characters long.
    EXPECT_EQ(hexOf(std::string((const char *)d, 20)), v.sha1) << v.msg.size();
  }
  /* RFC 6455 section 1.3. */
  char accept[29];
  _korClient_http_wsAcceptValue("dGhlIHNhbXBsZSBub25jZQ==", accept);
  EXPECT_STREQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Compares the masking with the plain rule, one key byte for each payload byte. The starts 0 to 8
// cover each offset within an 8-byte word, and the lengths lie below, at and above such words,
// where an implementation working on whole words has its edges.
TEST_F(HttpParse, MaskingMatchesTheBytewiseRuleAtEveryAlignmentAndLength)
{
  // The largest reach is 8 + 100 = 108, so at least 92 bytes behind the masked range stay
  // available to show a write past its end.
  std::vector<korClient_uint8_t> buf(200);
  const uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
  for (size_t start = 0; start < 9; start++) {
    for (size_t len : {0, 1, 3, 7, 8, 9, 63, 100}) {
      // Refilled for each combination because the masking works in place.
      for (size_t i = 0; i < buf.size(); i++) buf[i] = (korClient_uint8_t)i;
      korClient_uint32_t mask;
      // Copied byte by byte, so the key has the same order in memory on little-endian and
      // big-endian machines.
      memcpy(&mask, key, 4);
      /* in two pieces, the second carrying the phase on */
      size_t half = len / 3;
      // The function moves the mask on by the bytes it handled. With a length of 100 the first
      // piece is 33 bytes, so the second has to start with key[1].
      _korClient_http_maskBytes(buf.data() + start, half, &mask);
      _korClient_http_maskBytes(buf.data() + start + half, len - half, &mask);
      for (size_t i = 0; i < buf.size(); i++) {
        uint8_t want = (uint8_t)i;
        // Counted from the start of the range and not of the buffer: with start 2, the byte at
        // index 6 takes key[(6 - 2) % 4], which is key[0]. Bytes outside the range must keep their
        // value.
        if (i >= start && i < start + len) want ^= key[(i - start) % 4];
        ASSERT_EQ(buf[i], want) << start << " " << len << " " << i;
      }
      uint8_t next[4];
      memcpy(next, &mask, 4);
      // After the call the mask begins with the key byte due next: a length of 7 leaves key[3] in
      // front. This is what lets a later call continue the same frame.
      EXPECT_EQ(next[0], key[len % 4]);
    }
  }
}

} // namespace
