/*
 * transport_test_util.h: test layers for the transport chain.
 *
 * MemLayer is an in-memory bottom layer whose writes, reads and registrations follow a script:
 * short writes, would-block, short reads, end of stream and failures, and it records every call
 * that reaches it. RecordingLayer is a pass-through layer that notes each event it hands up.
 */
#ifndef TRANSPORT_TEST_UTIL_H
#define TRANSPORT_TEST_UTIL_H

#include <deque>
#include <string>
#include <vector>

#include "_korClientSession.h"
#include "_korClientTransport.h"

namespace kortest {

/* Lower-case hexadecimal of bytes, as the test peers and tshark print them. */
inline std::string hexOf(const std::string &s)
{
  static const char *d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

/* Adler-32 of bytes, as the test peers report what they received. */
inline uint32_t adler32(const std::string &s)
{
  uint32_t a = 1, b = 0;
  for (unsigned char c : s) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

/* What one write or read call of the memory layer does. */
struct MemStep {
  enum Kind { TAKE, FAIL, DATA, NOTHING, END } kind;
  size_t count = 0;  /* TAKE: at most this many bytes (0: would block) */
  std::string bytes; /* DATA: what a read delivers (at most the room asked for; the rest stays) */
};
inline MemStep take(size_t n)
{
  return {MemStep::TAKE, n, ""};
}
inline MemStep data(const std::string &s)
{
  return {MemStep::DATA, 0, s};
}
inline MemStep nothing()
{
  return {MemStep::NOTHING, 0, ""};
}
inline MemStep endOfStream()
{
  return {MemStep::END, 0, ""};
}
inline MemStep failure()
{
  return {MemStep::FAIL, 0, ""};
}

struct MemLayer {
  std::deque<MemStep> writes; /* empty: every write takes everything */
  std::deque<MemStep> reads;  /* empty: nothing to read */
  std::string written;
  std::vector<std::string> calls;  /* "open", "close", "reg 3", "unreg 2", "flush", "cntl 534f434b00000001" */
  korClient_fdEvent_t watched = 0; /* READ/WRITE registered with "the context" */
  int resumeReads = 0;             /* registrations that carried RESUMEREAD */
  korClient_returnCode_t registerResult = KORCLIENT_OK;
  bool openRegistersWrite = true; /* like a socket: a successful open watches for the connect */

  static MemLayer *of(_korClient_transport_t *t_p) { return (MemLayer *)t_p->transData_p; }

  static korClient_returnCode_t open(struct _korClient_session *, _korClient_transport_t *t_p, _korClient_sockAddr_t *)
  {
    MemLayer *m = of(t_p);
    m->calls.push_back("open");
    if (m->openRegistersWrite) m->watched |= KORCLIENT_FD_EVENT_WRITE;
    return KORCLIENT_OK;
  }
  static korClient_returnCode_t flush(_korClient_transport_t *t_p)
  {
    of(t_p)->calls.push_back("flush");
    return KORCLIENT_OK;
  }
  static korClient_returnCode_t closeFn(_korClient_transport_t *t_p)
  {
    MemLayer *m = of(t_p);
    m->calls.push_back("close");
    m->watched = 0;
    return KORCLIENT_OK;
  }
  static korClient_returnCode_t write(_korClient_transport_t *t_p, _korClient_ioVector_pt v, korClient_uint32_t count,
                                      korClient_uint32_t *bytes_p)
  {
    MemLayer *m = of(t_p);
    size_t limit = *bytes_p;
    if (!m->writes.empty()) {
      MemStep s = m->writes.front();
      m->writes.pop_front();
      if (s.kind == MemStep::FAIL) {
        _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_INFO,
                                                    "memory layer write failed");
        return KORCLIENT_FAIL;
      }
      limit = s.count < limit ? s.count : limit;
    }
    size_t taken = 0;
    for (korClient_uint32_t i = 0; i < count && taken < limit; i++) {
      size_t n = v[i].len < limit - taken ? v[i].len : limit - taken;
      m->written.append((const char *)v[i].base_p, n);
      taken += n;
    }
    *bytes_p -= (korClient_uint32_t)taken;
    return KORCLIENT_OK;
  }
  static korClient_returnCode_t read(_korClient_transport_t *t_p, korClient_uint8_t *buf_p, korClient_uint32_t *bytes_p)
  {
    MemLayer *m = of(t_p);
    korClient_uint32_t room = *bytes_p;
    *bytes_p = 0;
    if (m->reads.empty()) return KORCLIENT_OK;
    MemStep &s = m->reads.front();
    switch (s.kind) {
      case MemStep::DATA: {
        size_t n = s.bytes.size() < room ? s.bytes.size() : room;
        memcpy(buf_p, s.bytes.data(), n);
        *bytes_p = (korClient_uint32_t)n;
        s.bytes.erase(0, n);
        if (s.bytes.empty()) m->reads.pop_front();
        return KORCLIENT_OK;
      }
      case MemStep::NOTHING:
        m->reads.pop_front();
        return KORCLIENT_OK;
      case MemStep::END:
        _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_INFO,
                                                    "Peer closed socket, fd %d, cannot read", -1);
        return KORCLIENT_FAIL;
      default:
        m->reads.pop_front();
        _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_INFO,
                                                    "memory layer read failed");
        return KORCLIENT_FAIL;
    }
  }
  static korClient_returnCode_t reg(struct _korClient_session *, _korClient_transport_t *t_p, korClient_fdEvent_t ev)
  {
    MemLayer *m = of(t_p);
    m->calls.push_back("reg " + std::to_string(ev));
    if (m->registerResult != KORCLIENT_OK) return m->registerResult;
    m->watched |= ev & _KORCLIENT_TRANSPORT_WATCH_EVENTS;
    if (ev & KORCLIENT_FD_EVENT_RESUMEREAD) m->resumeReads++;
    return KORCLIENT_OK;
  }
  static korClient_returnCode_t unreg(struct _korClient_session *, _korClient_transport_t *t_p, korClient_fdEvent_t ev)
  {
    MemLayer *m = of(t_p);
    m->calls.push_back("unreg " + std::to_string(ev));
    m->watched &= ~ev;
    return KORCLIENT_OK;
  }
  static korClient_returnCode_t cntl(_korClient_transport_t *t_p, korClient_uint64_t cmd, void *data_p)
  {
    char hex[32];
    snprintf(hex, sizeof(hex), "%llx", (unsigned long long)cmd);
    of(t_p)->calls.push_back(std::string("cntl ") + hex);
    if (cmd == _KORCLIENT_SOCKET_CMD_GET_FD) {
      *(int *)data_p = 42;
      return KORCLIENT_OK;
    }
    return _korClient_channel_defaultTransportControlHandler(t_p, cmd, data_p);
  }
  static void fdCallback(korClient_opaqueContext_pt ctx, int fd, korClient_fdEvent_t ev, void *user_p)
  {
    _korClient_transport_t *t_p = (_korClient_transport_t *)user_p;
    t_p->fdCallback_p(ctx, fd, ev, t_p->callbackData_p);
  }
};

inline const _korClient_transport_methods_t memLayerFunctions = {
  MemLayer::open, MemLayer::flush, MemLayer::closeFn, MemLayer::write,      MemLayer::read,
  MemLayer::reg,  MemLayer::unreg, MemLayer::cntl,    MemLayer::fdCallback,
};

/* Where events end up: the layers they passed, bottom first, then "session". */
struct EventTrace {
  std::vector<std::string> path;
  std::vector<korClient_fdEvent_t> events;
  static void session(korClient_opaqueContext_pt, int, korClient_fdEvent_t ev, void *user_p)
  {
    EventTrace *t = (EventTrace *)user_p;
    t->path.push_back("session");
    t->events.push_back(ev);
  }
};

/* A pass-through layer that notes its name in the trace before handing the event up. Its
 * transData_p is the RecordingLayer. */
struct RecordingLayer {
  std::string name;
  EventTrace *trace;
  static void fdCallback(korClient_opaqueContext_pt ctx, int fd, korClient_fdEvent_t ev, void *user_p)
  {
    _korClient_transport_t *t_p = (_korClient_transport_t *)user_p;
    ((RecordingLayer *)t_p->transData_p)->trace->path.push_back(((RecordingLayer *)t_p->transData_p)->name);
    _korClient_passThrough_fdCallback(ctx, fd, ev, user_p);
  }
};

inline _korClient_transport_methods_t recordingLayerFunctions()
{
  _korClient_transport_methods_t m = _korClient_dummyTransportFunctions;
  m.fdCallback_p = RecordingLayer::fdCallback;
  return m;
}

/* The layers of a chain, top first. */
inline std::vector<_korClient_transport_t *> layersOf(_korClient_transport_t *head_p)
{
  std::vector<_korClient_transport_t *> v;
  for (_korClient_transport_t *t_p = head_p; t_p != nullptr; t_p = t_p->nextTransport_p) v.push_back(t_p);
  return v;
}

} // namespace kortest

#endif /* TRANSPORT_TEST_UTIL_H */
