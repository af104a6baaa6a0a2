/*
 * chain_test_util.h: a connection's transport chain on real sockets for tests of the layers
 * above TCP: a context with its own thread, a session record whose main connection holds the
 * chain, and a connection callback that does what a session's would (reads everything there is
 * through the top layer, records events and failures).
 */
#ifndef CHAIN_TEST_UTIL_H
#define CHAIN_TEST_UTIL_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "_korClientSession.h"
#include "_korClientTransportTcp.h"
#include "context_test_util.h"

namespace kortest {

/* One session with its main connection, on a context thread of its own. */
class ChainSession {
public:
  explicit ChainSession(korClient_opaqueContext_pt context_p)
  {
    session_p = (_korClient_session_pt)calloc(1, sizeof(_korClient_session_t));
    _korClient_handleSessionDefaultProps(session_p);
    session_p->context_p = _korClient_context_fromHandle(context_p);
    session_p->curHost = -1;
    session_p->pubData.name_p = "main";
    session_p->pubData.transDataSocket.fd = -1;
    session_p->pubData.transDataSocket.tcpNoDelay = true;
    snprintf(session_p->debugName_a, sizeof(session_p->debugName_a), "(c%u,s1)", session_p->context_p->contextNum);
    context_ = context_p;
  }
  ~ChainSession()
  {
    close();
    _korClient_channel_deleteTransport(conn().transport_p);
    _korClient_compression_cleanUp(&conn().transDataComp);
    free(conn().transDataSocket.connectAddrIter.list.addr_storage_a);
    free(session_p->shared_p);
    free(session_p);
  }
  ChainSession(const ChainSession &) = delete;
  ChainSession &operator=(const ChainSession &) = delete;

  _korClient_connectionData_t &conn() { return session_p->pubData; }
  _korClient_session_props_t &props() { return session_p->shared_p->sessionProps; }
  _korClient_transport_t *top() { return conn().transport_p; }

  /* TCP at the bottom, the given layers above it (bottom first). */
  void build(const std::vector<std::pair<const _korClient_transport_methods_t *, void *>> &above)
  {
    EXPECT_EQ(_korClient_channel_setTransport(&conn().transport_p, &_korClient_socketFunctions, callback, this,
                                              &conn().transDataSocket, "TCP", KORCLIENT_LOG_NOTICE),
              KORCLIENT_OK);
    static const char *names[] = {"layer1", "layer2", "layer3"};
    for (size_t i = 0; i < above.size(); i++) {
      EXPECT_EQ(_korClient_channel_addTransport(&conn().transport_p, above[i].first, above[i].second, names[i]),
                KORCLIENT_OK);
    }
  }
  /* Runs fn on the context thread and returns its result. */
  korClient_returnCode_t onCtx(std::function<korClient_returnCode_t()> fn)
  {
    GenericCall call{std::move(fn)};
    return postGeneric(context_, &call, true);
  }
  /* Parses the entry as a session would (no resolution of a proxied host) and opens the top
   * layer on the context thread. */
  korClient_returnCode_t open(const std::string &entry)
  {
    entry_ = entry;
    addr_ = _korClient_sockAddr_t{};
    addr_.host_p = (char *)entry_.c_str();
    korClient_returnCode_t rc = _korClient_session_initInetSocketStruct(session_p, &addr_);
    if (rc != KORCLIENT_OK) return rc;
    return onCtx([this] { return top()->methods.openFunction_p(session_p, top(), &addr_); });
  }
  void close()
  {
    if (top() != nullptr && !closed_) {
      onCtx([this] { return top()->methods.closeFunction_p(top()); });
      closed_ = true;
    }
  }

  /* Waits (bounded) for pred, evaluated under the record's lock. */
  bool waitFor(const std::function<bool()> &pred, int timeoutMs = 20000)
  {
    std::unique_lock<std::recursive_mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), pred);
  }
  /* The connect completed (WRITE) or failed (ERROR). */
  bool connected()
  {
    EXPECT_TRUE(waitFor([this] { return writes_ > 0 || !failure_.empty(); })) << "no connect outcome";
    std::lock_guard<std::recursive_mutex> g(m_);
    return writes_ > 0 && failure_.empty();
  }
  std::string failure()
  {
    std::lock_guard<std::recursive_mutex> g(m_);
    return failure_;
  }
  korClient_subCode_t failureSubCode()
  {
    std::lock_guard<std::recursive_mutex> g(m_);
    return failureSubCode_;
  }
  size_t receivedSize()
  {
    std::lock_guard<std::recursive_mutex> g(m_);
    return received_.size();
  }
  std::string received()
  {
    std::lock_guard<std::recursive_mutex> g(m_);
    return received_;
  }
  int writes()
  {
    std::lock_guard<std::recursive_mutex> g(m_);
    return writes_;
  }

  /* Writes all of data through the top layer, on the context thread (ctxThread) or on this
   * thread as an application's sender would, waiting for WRITE whenever the chain would block.
   * False when a write fails or WRITE does not come. */
  bool writeAll(const std::string &data, bool ctxThread, size_t chunk = 65536)
  {
    size_t off = 0;
    while (off < data.size()) {
      size_t n = std::min(chunk, data.size() - off);
      _korClient_ioVector_t v = {(void *)(data.data() + off), n};
      korClient_uint32_t left = (korClient_uint32_t)n;
      auto write = [&] { return top()->methods.writeFunction_p(top(), &v, 1, &left); };
      korClient_returnCode_t rc = ctxThread ? onCtx(write) : write();
      if (rc != KORCLIENT_OK) return false;
      off += n - left;
      if (left == 0) continue;
      int before = writes();
      auto reg = [&] { return top()->methods.registerFunction_p(session_p, top(), KORCLIENT_FD_EVENT_WRITE); };
      if ((ctxThread ? onCtx(reg) : reg()) != KORCLIENT_OK) return false;
      if (!waitFor([&] { return writes_ > before || !failure_.empty(); })) return false;
      if (!failure().empty()) return false;
    }
    return true;
  }

  _korClient_session_pt session_p = nullptr;

private:
  static void callback(korClient_opaqueContext_pt, int, korClient_fdEvent_t ev, void *user_p)
  {
    ChainSession *c = (ChainSession *)user_p;
    std::lock_guard<std::recursive_mutex> g(c->m_);
    _korClient_transport_t *top_p = c->top();
    if (ev & KORCLIENT_FD_EVENT_ERROR) {
      c->failure_ = korClient_getLastErrorInfo()->errorStr;
      c->failureSubCode_ = korClient_getLastErrorInfo()->subCode;
      if (c->failure_.empty()) c->failure_ = "ERROR event";
    }
    if (ev & KORCLIENT_FD_EVENT_WRITE) {
      /* as a session with nothing buffered: the connect is done, or the chain drained */
      c->writes_++;
      top_p->methods.unregisterFunction_p(c->session_p, top_p, KORCLIENT_FD_EVENT_WRITE);
      if (c->writes_ == 1) top_p->methods.registerFunction_p(c->session_p, top_p, KORCLIENT_FD_EVENT_READ);
    }
    if (ev & KORCLIENT_FD_EVENT_READ) {
      for (;;) {
        korClient_uint8_t buf[16384];
        korClient_uint32_t n = sizeof(buf);
        if (top_p->methods.readFunction_p(top_p, buf, &n) != KORCLIENT_OK) {
          c->failure_ = korClient_getLastErrorInfo()->errorStr;
          c->failureSubCode_ = korClient_getLastErrorInfo()->subCode;
          top_p->methods.unregisterFunction_p(c->session_p, top_p, KORCLIENT_FD_EVENT_ALL);
          break;
        }
        if (n == 0) break;
        c->received_.append((const char *)buf, n);
      }
    }
    c->cv_.notify_all();
  }

  korClient_opaqueContext_pt context_ = nullptr;
  std::string entry_;
  _korClient_sockAddr_t addr_{};
  bool closed_ = false;
  std::recursive_mutex m_; /* the accessors may be used inside waitFor's predicate */
  std::condition_variable_any cv_;
  int writes_ = 0;
  std::string received_;
  std::string failure_;
  korClient_subCode_t failureSubCode_ = KORCLIENT_SUBCODE_OK;
};

} // namespace kortest

#endif /* CHAIN_TEST_UTIL_H */
