/*
 * web_test_util.h: helpers for the HTTP and WebSocket framing tests: a session record as the
 * session engine would set it up for a web host, connections over the in-memory bottom layer,
 * builders of the bytes a router or a WebSocket peer sends, and a reader of the frames and
 * requests the library writes.
 */
#ifndef WEB_TEST_UTIL_H
#define WEB_TEST_UTIL_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "_korClientBytes.h"
#include "_korClientHTTP.h"
#include "_korClientSession.h"
#include "transport_test_util.h"

namespace kortest {

/* ---- bytes a peer sends ---- */

inline std::string be32(uint32_t v)
{
  std::string s(4, '\0');
  _korClient_storeBe32(&s[0], v);
  return s;
}

inline std::string be64(uint64_t v)
{
  std::string s(8, '\0');
  _korClient_storeBe64(&s[0], v);
  return s;
}

/* A transport-session message: header (12 bytes plus options), then type | 0x80, its length
 * (10 + extra), the session id and extra; followed by kwp. The total length counts everything
 * unless tlen is given. */
inline std::string tsm(uint8_t type, uint64_t sid, const std::string &extra = "", const std::string &kwp = "",
                       int64_t tlen = -1, const std::string &options = "")
{
  std::string msg;
  msg += (char)(0x80 | type);
  msg += (char)(10 + extra.size());
  msg += be64(sid) + extra;
  uint32_t hlen = (uint32_t)(12 + options.size());
  uint32_t total = tlen >= 0 ? (uint32_t)tlen : (uint32_t)(hlen + msg.size() + kwp.size());
  return std::string("\x03\x94\x00\x01", 4) + be32(hlen) + be32(total) + options + msg + kwp;
}

inline std::string createResponse(uint64_t sid, const std::string &tag)
{
  return tsm(1, sid, std::string(1, (char)tag.size()) + tag);
}

/* A response head (status line, headers, empty line). */
inline std::string httpHead(int code, const std::string &reason, const std::vector<std::string> &headers = {})
{
  std::string s = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
  for (const std::string &h : headers) s += h + "\r\n";
  return s + "\r\n";
}

inline std::string httpResponse(const std::string &body, int code = 200, const std::string &reason = "OK")
{
  return httpHead(code, reason,
                  {"Content-Type: application/octet-stream", "Content-Length: " + std::to_string(body.size())}) +
         body;
}

inline std::string chunk(const std::string &data)
{
  char size[32];
  snprintf(size, sizeof(size), "%zx\r\n", data.size());
  return size + data + "\r\n";
}

/* A WebSocket frame; form 7, 16 or 64 forces the length form, mask the key (4 bytes) or "". */
inline std::string wsFrame(uint8_t opcode, const std::string &payload, bool fin = true, const std::string &mask = "",
                           int form = 0)
{
  std::string f;
  f += (char)((fin ? 0x80 : 0) | opcode);
  uint64_t n = payload.size();
  if (form == 0) form = n <= 125 ? 7 : n <= 0xFFFF ? 16 : 64;
  uint8_t m = mask.empty() ? 0 : 0x80;
  if (form == 7) {
    f += (char)(m | n);
  } else if (form == 16) {
    f += (char)(m | 126);
    f += (char)(n >> 8);
    f += (char)n;
  } else {
    f += (char)(m | 127);
    f += be64(n);
  }
  f += mask;
  std::string p = payload;
  for (size_t i = 0; i < p.size() && !mask.empty(); i++) p[i] = (char)(p[i] ^ mask[i % 4]);
  return f + p;
}

/* ---- bytes the library writes ---- */

struct Frame {
  uint8_t opcode = 0;
  bool fin = false;
  bool masked = false;
  std::string key;
  std::string header;  /* the header bytes as sent */
  std::string payload; /* unmasked */
};

/* The frames at the start of bytes (an incomplete last frame is left out). */
inline std::vector<Frame> readFrames(const std::string &bytes)
{
  std::vector<Frame> out;
  size_t p = 0;
  while (p + 2 <= bytes.size()) {
    Frame f;
    uint8_t b0 = (uint8_t)bytes[p], b1 = (uint8_t)bytes[p + 1];
    f.opcode = b0 & 15;
    f.fin = (b0 & 0x80) != 0;
    f.masked = (b1 & 0x80) != 0;
    uint64_t n = b1 & 0x7F;
    size_t h = 2;
    if (n == 126) {
      if (p + 4 > bytes.size()) break;
      n = ((uint8_t)bytes[p + 2] << 8) | (uint8_t)bytes[p + 3];
      h = 4;
    } else if (n == 127) {
      if (p + 10 > bytes.size()) break;
      n = _korClient_loadBe64(bytes.data() + p + 2);
      h = 10;
    }
    if (f.masked) {
      if (p + h + 4 > bytes.size()) break;
      f.key = bytes.substr(p + h, 4);
      h += 4;
    }
    if (p + h + n > bytes.size()) break;
    f.header = bytes.substr(p, h);
    f.payload = bytes.substr(p + h, n);
    for (size_t i = 0; i < f.payload.size() && f.masked; i++) f.payload[i] = (char)(f.payload[i] ^ f.key[i % 4]);
    out.push_back(f);
    p += h + n;
  }
  return out;
}

/* One HTTP request as written: its head and its body (by Content-Length). */
struct Request {
  std::string head;
  std::string body;
};

inline std::vector<Request> readRequests(const std::string &bytes)
{
  std::vector<Request> out;
  size_t p = 0;
  while (p < bytes.size()) {
    size_t end = bytes.find("\r\n\r\n", p);
    if (end == std::string::npos) break;
    Request r;
    r.head = bytes.substr(p, end + 4 - p);
    size_t len = 0;
    size_t cl = r.head.find("Content-Length: ");
    if (cl != std::string::npos) len = strtoul(r.head.c_str() + cl + 16, nullptr, 10);
    if (end + 4 + len > bytes.size()) break;
    r.body = bytes.substr(end + 4, len);
    out.push_back(r);
    p = end + 4 + len;
  }
  return out;
}

/* ---- a session for a web host ---- */

/* A session record as the session engine has it while it connects to entry: shared segment
 * with its mutex and default properties, the entry as its current host. No context unless one
 * is given. */
struct WebSession {
  _korClient_session_t session{};
  std::string entry;

  explicit WebSession(const std::string &hostEntry = "http://127.0.0.1:8080/kor", _korClient_context_pt ctx = nullptr)
      : entry(hostEntry)
  {
    _korClient_handleSessionDefaultProps(&session);
    _korClient_mutexInit(&session.shared_p->sessionMutex);
    session.context_p = ctx;
    session.sessionState = _KORCLIENT_SESSION_STATE_CONNECT;
    snprintf(session.debugName_a, sizeof(session.debugName_a), "(c1,s1)");
    session.curHost = 0;
    _korClient_sockAddr_t *a_p = &session.connectProps.connectAddr_a[0];
    a_p->host_p = (char *)entry.c_str();
    EXPECT_EQ(_korClient_initInetSocketStruct(a_p->host_p, a_p, 0), KORCLIENT_OK);
    session.pubData.httpTx = true;
    session.pubData.name_p = "pub";
    session.subData.name_p = "sub";
    session.pubData.transDataSocket.fd = -1;
    session.subData.transDataSocket.fd = -1;
  }
  ~WebSession()
  {
    _korClient_http_cleanUpConnection(&session.pubData);
    _korClient_http_cleanUpConnection(&session.subData);
    _korClient_http_cleanUpSession(&session);
    _korClient_channel_deleteTransport(session.pubData.transport_p);
    _korClient_channel_deleteTransport(session.subData.transport_p);
    _korClient_mutexDestroy(&session.shared_p->sessionMutex);
    free(session.shared_p);
  }
  WebSession(const WebSession &) = delete;
  WebSession &operator=(const WebSession &) = delete;

  _korClient_session_props_t &props() { return session.shared_p->sessionProps; }
  _korClient_http_session_pt hs() { return session.http_p; }
  void protocol(int p) { props().transportProtocolInUse = p; }
};

/* A connection of a WebSession over the in-memory bottom layer. */
struct MemConn {
  WebSession &ws;
  _korClient_connectionData_t &conn;
  MemLayer mem;

  MemConn(WebSession &s, bool receive = false) : ws(s), conn(receive ? s.session.subData : s.session.pubData)
  {
    EXPECT_EQ(_korClient_channel_setTransport(&conn.transport_p, &memLayerFunctions, nullptr, nullptr, &mem, "MEM",
                                              KORCLIENT_LOG_NOTICE),
              KORCLIENT_OK);
  }
  /* init and start, as the session engine does once the transport has connected. */
  korClient_returnCode_t start()
  {
    conn.state = _KORCLIENT_CHANNEL_STATE_ESTABLISH_HTTP;
    korClient_returnCode_t rc = _korClient_http_initConnection(&ws.session, &conn);
    return rc == KORCLIENT_OK ? _korClient_http_startConnection(&ws.session, &conn) : rc;
  }
  _korClient_http_connection_pt http() { return conn.http_p; }
  _korClient_http_channelState_t state() { return conn.http_p->state; }
  /* What was written since the last call. */
  std::string takeWritten()
  {
    std::string s = mem.written;
    mem.written.clear();
    return s;
  }
  /* Sends bytes as one message through the framing, under the session mutex; the bytes it did
   * not take. */
  uint32_t send(const std::string &bytes, korClient_returnCode_t *rc_p = nullptr)
  {
    _korClient_ioVector_t v = {(void *)bytes.data(), bytes.size()};
    uint32_t left = (uint32_t)bytes.size();
    _korClient_mutexLockDbg(&ws.session.shared_p->sessionMutex, __FILE__, __LINE__);
    korClient_returnCode_t rc = _korClient_http_send(&conn, &v, 1, &left);
    _korClient_mutexUnlockDbg(&ws.session.shared_p->sessionMutex, __FILE__, __LINE__);
    if (rc_p != nullptr) *rc_p = rc;
    return left;
  }
};

/* What the receive side made of a byte stream. */
struct Outcome {
  korClient_returnCode_t rc = KORCLIENT_OK; /* the first FAIL or NOT_READY, else OK */
  std::string delivered;                    /* KWP bytes */
  std::string error;                        /* last error text after a failure */
  korClient_subCode_t subCode = KORCLIENT_SUBCODE_OK;
  bool operator==(const Outcome &o) const
  {
    return rc == o.rc && delivered == o.delivered && error == o.error && subCode == o.subCode;
  }
};

inline std::ostream &operator<<(std::ostream &os, const Outcome &o)
{
  return os << "rc " << o.rc << ", " << o.delivered.size() << " bytes delivered, subcode " << o.subCode << ", '"
            << o.error << "'";
}

/* Feeds bytes to the connection's bottom layer `step` bytes per read (0: all at once) and reads
 * them as the session engine does: one call that may read, then calls that only parse while
 * unparsed bytes remain, each delivery into a KWP buffer of `room` bytes. */
inline Outcome feed(MemConn &c, const std::string &bytes, size_t step = 0, uint32_t room = 65536,
                    bool endOfStream = false)
{
  for (size_t p = 0; p < bytes.size(); p += (step != 0 ? step : bytes.size())) {
    c.mem.reads.push_back(data(bytes.substr(p, step != 0 ? step : std::string::npos)));
  }
  if (endOfStream) c.mem.reads.push_back(kortest::endOfStream());
  korClient_resetLastErrorInfo();
  Outcome o;
  std::vector<korClient_uint8_t> buf(room);
  for (size_t rounds = 0; rounds < bytes.size() + 8; rounds++) {
    bool first = true;
    for (;;) {
      korClient_uint32_t n = room;
      korClient_returnCode_t rc = _korClient_conn_framing(&c.conn)->read_p(&c.conn, buf.data(), &n, first);
      o.delivered.append((const char *)buf.data(), n);
      if (rc == KORCLIENT_FAIL || rc == KORCLIENT_NOT_READY) {
        o.rc = rc;
        o.subCode = korClient_getLastErrorInfo()->subCode;
        o.error = korClient_getLastErrorInfo()->errorStr;
        return o;
      }
      first = false;
      if (_korClient_http_unreadBytes(&c.conn) == 0 || n == 0) break;
    }
    if (c.mem.reads.empty() && _korClient_http_unreadBytes(&c.conn) == 0) break;
  }
  return o;
}

} // namespace kortest

#endif /* WEB_TEST_UTIL_H */
