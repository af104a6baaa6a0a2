// Fuzzes the HTTP and WebSocket receive parser over a stub bottom layer. The input's first byte
// picks the connection's starting point (transmit or receive side of a transport session, a
// WebSocket client before or after its upgrade, the listening side), the second the size of
// each read, the third the room of the KWP buffer; the rest is what the peer sends. The parser
// is driven as the session engine drives it, and every call must deliver no more than the room
// it was given, and never more than it received; the sanitizers catch any read past the input.

#include "_korClientHTTP.h"
#include "_korClientOS.h"
#include "_korClientSession.h"
#include "_korClientTransport.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Stub {
  const uint8_t *data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  size_t step = 1;
  bool endOfStream = false;

  static Stub *of(_korClient_transport_t *t_p) { return (Stub *)t_p->transData_p; }
  static korClient_returnCode_t open(struct _korClient_session *, _korClient_transport_t *, _korClient_sockAddr_t *)
  {
    return KORCLIENT_OK;
  }
  static korClient_returnCode_t ok(_korClient_transport_t *) { return KORCLIENT_OK; }
  static korClient_returnCode_t write(_korClient_transport_t *, _korClient_ioVector_pt, korClient_uint32_t,
                                      korClient_uint32_t *bytes_p)
  {
    *bytes_p = 0; /* everything taken */
    return KORCLIENT_OK;
  }
  static korClient_returnCode_t read(_korClient_transport_t *t_p, korClient_uint8_t *buf_p, korClient_uint32_t *n_p)
  {
    Stub *s = of(t_p);
    size_t n = s->size - s->pos;
    if (n == 0) {
      *n_p = 0;
      if (s->endOfStream) {
        _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_INFO,
                                                    "Peer closed socket");
        return KORCLIENT_FAIL;
      }
      return KORCLIENT_OK;
    }
    if (n > s->step) n = s->step;
    if (n > *n_p) n = *n_p;
    memcpy(buf_p, s->data + s->pos, n);
    s->pos += n;
    *n_p = (korClient_uint32_t)n;
    return KORCLIENT_OK;
  }
  static korClient_returnCode_t reg(struct _korClient_session *, _korClient_transport_t *, korClient_fdEvent_t)
  {
    return KORCLIENT_OK;
  }
  static korClient_returnCode_t cntl(_korClient_transport_t *t_p, korClient_uint64_t cmd, void *data_p)
  {
    return _korClient_channel_defaultTransportControlHandler(t_p, cmd, data_p);
  }
};

const _korClient_transport_methods_t kStubFunctions = {Stub::open, Stub::ok,  Stub::ok,   Stub::write, Stub::read,
                                                       Stub::reg,  Stub::reg, Stub::cntl, nullptr};

const char kEntry[] = "http://127.0.0.1:8080/kor";

void check(bool ok)
{
  if (!ok) abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  korClient_initialize(KORCLIENT_LOG_EMERGENCY, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 3) return 0;
  const unsigned setup = data[0] % 8;
  const size_t step = 1 + data[1] % 64 * (data[1] & 0x80 ? 256 : 1);
  const uint32_t room = 1 + (uint32_t)data[2] * 97;
  // An exact-size copy of the stream, so that any read beyond it is caught.
  std::vector<uint8_t> stream(data + 3, data + size);

  _korClient_session_t *session_p = new _korClient_session_t();
  _korClient_handleSessionDefaultProps(session_p);
  _korClient_mutexInit(&session_p->shared_p->sessionMutex);
  session_p->sessionState = _KORCLIENT_SESSION_STATE_CONNECT;
  session_p->curHost = 0;
  _korClient_sockAddr_t *addr_p = &session_p->connectProps.connectAddr_a[0];
  addr_p->host_p = (char *)kEntry;
  _korClient_initInetSocketStruct(kEntry, addr_p, 0);
  session_p->shared_p->sessionProps.maxMsgSize = 1 << 20; /* a small ceiling is reached too */
  Stub pubStub, subStub;
  _korClient_channel_setTransport(&session_p->pubData.transport_p, &kStubFunctions, nullptr, nullptr, &pubStub, "STUB",
                                  KORCLIENT_LOG_INFO);
  _korClient_channel_setTransport(&session_p->subData.transport_p, &kStubFunctions, nullptr, nullptr, &subStub, "STUB",
                                  KORCLIENT_LOG_INFO);
  session_p->pubData.state = _KORCLIENT_CHANNEL_STATE_ESTABLISH_HTTP;
  session_p->subData.state = _KORCLIENT_CHANNEL_STATE_ESTABLISHED;

  const bool web = setup >= 5;
  session_p->shared_p->sessionProps.transportProtocolInUse =
    web ? _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_WS_BINARY
        : (setup & 1 ? _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_HTTP_BINARY
                     : _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_HTTP_BINARY_STREAMING);
  _korClient_http_setProtocol(session_p, setup != 7);
  _korClient_connectionData_t *conn_p = &session_p->pubData;
  if (_korClient_http_initConnection(session_p, &session_p->pubData) == KORCLIENT_OK &&
      _korClient_http_startConnection(session_p, &session_p->pubData) == KORCLIENT_OK) {
    _korClient_http_session_pt hs_p = session_p->http_p;
    _korClient_http_connection_pt pub_p = session_p->pubData.http_p;
    switch (setup) {
      case 0: /* transmit side waiting for its create response */
        break;
      case 1: /* transmit side ready, waiting for a data token */
      case 2:
        hs_p->sid_u = 7;
        _korClient_http_buildPostTemplate(&session_p->pubData);
        pub_p->state = setup == 1 ? _KORCLIENT_HTTP_CHANNEL_WAIT_DATA_TOKEN : _KORCLIENT_HTTP_CHANNEL_READY_TO_SEND;
        break;
      case 3: /* receive side with its token out */
      case 4:
        hs_p->sid_u = 7;
        hs_p->destroySession = setup == 4;
        if (_korClient_http_initConnection(session_p, &session_p->subData) == KORCLIENT_OK &&
            _korClient_http_startConnection(session_p, &session_p->subData) == KORCLIENT_OK) {
          conn_p = &session_p->subData;
        }
        break;
      case 5: /* WebSocket client waiting for the upgrade answer */
        break;
      case 6: /* WebSocket client, upgraded */
        pub_p->state = _KORCLIENT_HTTP_CHANNEL_READY_TO_SEND;
        pub_p->rx.state = _KORCLIENT_HTTP_PARSER_STATE_WS;
        pub_p->rx.subState = _KORCLIENT_HTTP_PARSER_SUBSTATE_WS_BASIC_HEADER;
        break;
      default: /* listening side waiting for the upgrade request */
        break;
    }
    Stub *stub_p = conn_p == &session_p->pubData ? &pubStub : &subStub;
    stub_p->data = stream.data();
    stub_p->size = stream.size();
    stub_p->step = step;
    stub_p->endOfStream = (data[1] & 0x40) != 0;
    std::vector<korClient_uint8_t> buf(room);
    size_t delivered = 0;
    bool done = false;
    for (size_t rounds = 0; rounds < stream.size() + 4 && !done; rounds++) {
      bool first = true;
      for (int calls = 0; calls < 100000; calls++) {
        korClient_uint32_t n = room;
        korClient_returnCode_t rc = _korClient_http_readFromTransport(conn_p, buf.data(), &n, first);
        check(n <= room);
        delivered += n;
        check(delivered <= stream.size());
        first = false;
        if (rc == KORCLIENT_FAIL || rc == KORCLIENT_NOT_READY) {
          done = true;
          break;
        }
        if (n == 0 || _korClient_http_unreadBytes(conn_p) == 0) break;
      }
      if (stub_p->pos == stub_p->size && _korClient_http_unreadBytes(conn_p) == 0) break;
    }
  }
  _korClient_http_cleanUpConnection(&session_p->pubData);
  _korClient_http_cleanUpConnection(&session_p->subData);
  _korClient_http_cleanUpSession(session_p);
  _korClient_channel_deleteTransport(session_p->pubData.transport_p);
  _korClient_channel_deleteTransport(session_p->subData.transport_p);
  _korClient_mutexDestroy(&session_p->shared_p->sessionMutex);
  free(session_p->shared_p);
  delete session_p;
  return 0;
}
