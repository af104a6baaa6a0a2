/*
 * web_session_driver.h: what the session engine does around the HTTP and WebSocket framing,
 * for the end-to-end tests over real loopback sockets: it opens a connection's TCP chain, on the
 * connect's WRITE initialises and starts the framing, reads through the framing on READ (one
 * call that reads, then calls that only parse while bytes are unparsed), keeps the bytes the
 * framing did not take and writes them on WRITE, re-opens an HTTP channel's socket when the read
 * says so, sends a "login" once the transport session exists and, with the two HTTP protocols,
 * opens the receive connection then.
 *
 * Everything but send() and stop() runs on the context thread, as in the library.
 */
#ifndef WEB_SESSION_DRIVER_H
#define WEB_SESSION_DRIVER_H

#include <sys/socket.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "_korClientKwp.h"
#include "_korClientTransportTcp.h"
#include "context_test_util.h"
#include "web_test_util.h"

namespace kortest {

class WebDriver {
public:
  struct Conn {
    WebDriver *driver;
    _korClient_connectionData_t *conn;
    std::string pending; /* bytes the framing did not take yet */
    int reopens = 0;
  };

  /* A client session to entry (a web host) in the context, which sends login once its
   * transport session exists, or, with serverFd, the listening side's connection accepted on
   * serverFd. configure runs before anything is opened. */
  WebDriver(korClient_opaqueContext_pt h, const std::string &entry, int protocol, const std::string &login = "",
            int serverFd = -1, std::function<void(WebSession &)> configure = nullptr, bool streamParser = false)
      : login_(login), h_(h), ws_(entry, _korClient_context_fromHandle(h)), server_(serverFd >= 0),
        streamParser_(streamParser)
  {
    if (streamParser_) {
      /* The session's own read path: the framing feeds each connection's KWP stream parser. */
      for (_korClient_connectionData_t *c : {&ws_.session.pubData, &ws_.session.subData}) {
        EXPECT_EQ(_korClient_initParse(&c->parser, &ws_.session, &WebDriver::onMessage, 1, KORCLIENT_LOG_ERROR,
                                       "WebDriverParser"),
                  KORCLIENT_OK);
      }
      std::lock_guard<std::mutex> g(registryMutex());
      registry()[&ws_.session] = this;
    }
    if (configure) configure(ws_);
    for (int i = 0; i < ws_.session.webProtocols.numProtocols; i++) {
      if (ws_.session.webProtocols.list[i] == protocol) ws_.session.webProtocols.curIndex = i;
    }
    pub_ = {this, &ws_.session.pubData, "", 0};
    sub_ = {this, &ws_.session.subData, "", 0};
    ws_.protocol(protocol);
    _korClient_http_setProtocol(&ws_.session, !server_);
    for (Conn *c : {&pub_, &sub_}) {
      c->conn->transDataSocket.fd = -1;
      c->conn->transDataSocket.tcpNoDelay = true;
    }
    onCtx([this, serverFd] {
      if (server_) {
        pub_.conn->transDataSocket.fd = serverFd;
        return openConn(pub_, &_korClient_socketServerFunctions);
      }
      return openConn(pub_, &_korClient_socketFunctions);
    });
  }
  ~WebDriver()
  {
    onCtx([this] {
      for (Conn *c : {&sub_, &pub_}) {
        _korClient_transport_t *top_p = c->conn->transport_p;
        if (top_p != nullptr) top_p->methods.closeFunction_p(top_p);
        free(c->conn->transDataSocket.connectAddrIter.list.addr_storage_a);
        c->conn->transDataSocket.connectAddrIter.list.addr_storage_a = nullptr;
      }
      _korClient_http_stopDowngradeTimer(&ws_.session);
      return KORCLIENT_OK;
    });
    if (streamParser_) {
      _korClient_cleanUpParse(&ws_.session.pubData.parser);
      _korClient_cleanUpParse(&ws_.session.subData.parser);
      std::lock_guard<std::mutex> g(registryMutex());
      registry().erase(&ws_.session);
    }
  }

  WebSession &session() { return ws_; }
  _korClient_connectionData_t &pub() { return *pub_.conn; }
  _korClient_connectionData_t &sub() { return *sub_.conn; }

  /* The KWP bytes received so far on either connection (with the stream parser: as many bytes
   * as the complete messages it parsed). */
  std::string received()
  {
    std::lock_guard<std::mutex> g(m_);
    return received_;
  }
  std::string failure()
  {
    std::lock_guard<std::mutex> g(m_);
    return failure_;
  }
  bool closed()
  {
    std::lock_guard<std::mutex> g(m_);
    return closed_;
  }
  int reopens()
  {
    std::lock_guard<std::mutex> g(m_);
    return pub_.reopens + sub_.reopens;
  }
  /* Bounded wait for pred, which runs under the driver's lock (it reads the fields, not the
   * accessors above). */
  bool waitFor(const std::function<bool()> &pred, int timeoutMs = 10000)
  {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), pred);
  }
  bool waitReceived(size_t n, int timeoutMs = 10000)
  {
    return waitFor([&] { return received_.size() >= n || !failure_.empty(); }, timeoutMs) && received_.size() >= n;
  }
  bool waitClosed(int timeoutMs = 10000)
  {
    return waitFor([&] { return closed_; }, timeoutMs);
  }
  /* The transport session exists (or the upgrade is done): the login has gone out. */
  bool waitLoggedIn(int timeoutMs = 10000)
  {
    return waitFor([&] { return loggedIn_ || !failure_.empty(); }, timeoutMs) && failure_.empty();
  }
  void clearReceived()
  {
    std::lock_guard<std::mutex> g(m_);
    received_.clear();
  }

  /* Sends KWP bytes from the calling thread, as the send path does under the session mutex. */
  korClient_returnCode_t send(const std::string &bytes) { return sendOn(pub_, bytes); }

  /* The transport session's destroy (or the WebSocket close), from the calling thread. */
  korClient_returnCode_t stop() { return _korClient_http_stopConnection(&ws_.session, pub_.conn, "WebDriver::stop"); }

  /* What the session engine does when the downgrade timer expires, without the rest of its
   * clean-up: the next protocol on the same host, the chain opened again from its bottom. */
  korClient_returnCode_t downgrade(const char *reason_p)
  {
    return onCtx([this, reason_p] {
      _korClient_http_stopDowngradeTimer(&ws_.session);
      if (!_korClient_http_canDowngradeProtocol(&ws_.session, pub_.conn, reason_p)) return KORCLIENT_FAIL;
      _korClient_transport_t *top_p = top(pub_);
      top_p->methods.closeFunction_p(top_p);
      free(pub_.conn->transDataSocket.connectAddrIter.list.addr_storage_a);
      pub_.conn->transDataSocket.connectAddrIter.list.addr_storage_a = nullptr;
      pub_.conn->state = _KORCLIENT_CHANNEL_STATE_CONNECT_TCP;
      return top_p->methods.openFunction_p(&ws_.session, top_p, &ws_.session.connectProps.connectAddr_a[0]);
    });
  }

  korClient_returnCode_t onCtx(std::function<korClient_returnCode_t()> fn)
  {
    GenericCall call{std::move(fn)};
    return postGeneric(h_, &call, true);
  }

private:
  static void callback(korClient_opaqueContext_pt, int, korClient_fdEvent_t events, void *user_p)
  {
    Conn *c = (Conn *)user_p;
    c->driver->onEvent(*c, events);
  }

  korClient_returnCode_t openConn(Conn &c, const _korClient_transport_methods_t *methods_p)
  {
    _korClient_channel_setTransport(&c.conn->transport_p, methods_p, callback, &c, &c.conn->transDataSocket, "TCP",
                                    KORCLIENT_LOG_NOTICE);
    c.conn->state = _KORCLIENT_CHANNEL_STATE_CONNECT_TCP;
    _korClient_sockAddr_t *addr_p = &ws_.session.connectProps.connectAddr_a[0];
    return c.conn->transport_p->methods.openFunction_p(&ws_.session, c.conn->transport_p, addr_p);
  }

  _korClient_transport_t *top(Conn &c) { return c.conn->transport_p; }
  void reg(Conn &c, korClient_fdEvent_t ev) { top(c)->methods.registerFunction_p(&ws_.session, top(c), ev); }
  void unreg(Conn &c, korClient_fdEvent_t ev) { top(c)->methods.unregisterFunction_p(&ws_.session, top(c), ev); }

  void fail(Conn &c, const std::string &why)
  {
    unreg(c, KORCLIENT_FD_EVENT_READ | KORCLIENT_FD_EVENT_WRITE);
    c.conn->state = _KORCLIENT_CHANNEL_STATE_FAILED;
    std::lock_guard<std::mutex> g(m_);
    if (failure_.empty()) failure_ = why;
    cv_.notify_all();
  }

  korClient_returnCode_t sendOn(Conn &c, const std::string &bytes)
  {
    _KORCLIENT_MUTEX_GUARD(&ws_.session.shared_p->sessionMutex);
    c.pending += bytes;
    return flushLocked(c);
  }

  /* The framing's own bytes first, then the ones it has not taken yet; WRITE while any wait. */
  korClient_returnCode_t flushLocked(Conn &c)
  {
    korClient_returnCode_t rc = KORCLIENT_OK;
    if (c.conn->http_p != nullptr && c.conn->framing_p != nullptr) {
      rc = _korClient_http_writeToTransport(c.conn);
      while (rc == KORCLIENT_OK && !c.pending.empty() && !_korClient_http_hasPendingTx(c.conn)) {
        _korClient_ioVector_t v = {(void *)c.pending.data(), c.pending.size()};
        uint32_t left = (uint32_t)c.pending.size();
        rc = _korClient_http_send(c.conn, &v, 1, &left);
        size_t taken = c.pending.size() - left;
        c.pending.erase(0, taken);
        if (taken == 0) break;
      }
    }
    c.conn->txData.bytesInBuf = (uint32_t)c.pending.size();
    if (rc == KORCLIENT_OK && (!c.pending.empty() || _korClient_http_hasPendingTx(c.conn))) {
      reg(c, KORCLIENT_FD_EVENT_WRITE);
    }
    return rc;
  }

  bool hasPending(Conn &c)
  {
    _KORCLIENT_MUTEX_GUARD(&ws_.session.shared_p->sessionMutex);
    return !c.pending.empty() || _korClient_http_hasPendingTx(c.conn);
  }

  void onEvent(Conn &c, korClient_fdEvent_t events)
  {
    const bool isPub = &c == &pub_;
    if (events & KORCLIENT_FD_EVENT_ERROR) {
      fail(c, std::string("connect failed: ") + korClient_getLastErrorInfo()->errorStr);
      return;
    }
    if ((events & KORCLIENT_FD_EVENT_WRITE) && c.conn->state == _KORCLIENT_CHANNEL_STATE_CONNECT_TCP) {
      unreg(c, KORCLIENT_FD_EVENT_WRITE);
      if (_korClient_http_initConnection(&ws_.session, c.conn) != KORCLIENT_OK) {
        fail(c, korClient_getLastErrorInfo()->errorStr);
        return;
      }
      c.conn->state = isPub ? _KORCLIENT_CHANNEL_STATE_ESTABLISH_HTTP : _KORCLIENT_CHANNEL_STATE_ESTABLISHED;
      if (_korClient_http_startConnection(&ws_.session, c.conn) != KORCLIENT_OK) {
        fail(c, korClient_getLastErrorInfo()->errorStr);
        return;
      }
      reg(c, KORCLIENT_FD_EVENT_READ);
      return;
    }
    if (events & KORCLIENT_FD_EVENT_WRITE) {
      if (c.conn->reconnecting) {
        c.conn->reconnecting = false;
        if (!hasPending(c)) unreg(c, KORCLIENT_FD_EVENT_WRITE);
        reg(c, KORCLIENT_FD_EVENT_READ);
        if (_korClient_http_transportReconnected(c.conn) != KORCLIENT_OK) {
          fail(c, korClient_getLastErrorInfo()->errorStr);
          return;
        }
        if (isPub) loginWhenReady(c);
        return;
      }
      _KORCLIENT_MUTEX_GUARD(&ws_.session.shared_p->sessionMutex);
      if (flushLocked(c) != KORCLIENT_OK) {
        fail(c, korClient_getLastErrorInfo()->errorStr);
        return;
      }
      if (c.pending.empty() && !_korClient_http_hasPendingTx(c.conn)) unreg(c, KORCLIENT_FD_EVENT_WRITE);
    }
    if (events & KORCLIENT_FD_EVENT_READ) {
      readAndParse(c);
    }
  }

  static std::mutex &registryMutex()
  {
    static std::mutex m;
    return m;
  }
  static std::map<const _korClient_session *, WebDriver *> &registry()
  {
    static std::map<const _korClient_session *, WebDriver *> r;
    return r;
  }
  /* One complete KWP message from the stream parser: its bytes are counted as received. */
  static korClient_returnCode_t onMessage(void *, void *parser_p)
  {
    _korClient_kwpParsing_pt p = (_korClient_kwpParsing_pt)parser_p;
    WebDriver *d;
    {
      std::lock_guard<std::mutex> g(registryMutex());
      d = registry()[p->session_p];
    }
    _korClient_http_stopDowngradeTimer(&d->ws_.session);
    std::lock_guard<std::mutex> g(d->m_);
    d->received_.append(std::string(p->basicHdrSize + p->hdrSize + p->msgSize, 'k'));
    d->messages_++;
    d->cv_.notify_all();
    return KORCLIENT_OK;
  }

  void readAndParse(Conn &c)
  {
    const bool isPub = &c == &pub_;
    if (streamParser_) {
      korClient_returnCode_t rc = _korClient_readAndParse(c.conn);
      if (rc == KORCLIENT_NOT_READY) {
        notReady(c);
      } else if (rc != KORCLIENT_OK) {
        fail(c, korClient_getLastErrorInfo()->errorStr);
      } else if (isPub) {
        loginWhenReady(c);
      }
      return;
    }
    korClient_uint8_t buf[4096]; /* small, so that large payloads arrive across calls */
    korClient_returnCode_t first = KORCLIENT_OK;
    bool read = true;
    for (;;) {
      korClient_uint32_t n = sizeof(buf);
      korClient_returnCode_t rc = _korClient_conn_framing(c.conn)->read_p(c.conn, buf, &n, read);
      if (n != 0) {
        /* The first bytes from the router stand for the login response, which ends the time a
         * connection has to prove its protocol. */
        _korClient_http_stopDowngradeTimer(&ws_.session);
        std::lock_guard<std::mutex> g(m_);
        received_.append((const char *)buf, n);
        cv_.notify_all();
      }
      if (read) first = rc;
      read = false;
      if (rc == KORCLIENT_FAIL) {
        fail(c, korClient_getLastErrorInfo()->errorStr);
        return;
      }
      if (rc == KORCLIENT_NOT_READY || n == 0 || _korClient_http_unreadBytes(c.conn) == 0) break;
    }
    if (first == KORCLIENT_NOT_READY) {
      notReady(c);
      return;
    }
    if (isPub) loginWhenReady(c);
  }

  /* The transport session (or the upgrade) is ready: the login goes out. */
  void loginWhenReady(Conn &c)
  {
    if (c.conn->state == _KORCLIENT_CHANNEL_STATE_ESTABLISH_HTTP && ws_.hs() != nullptr && ws_.hs()->sid_u != 0) {
      c.conn->state = _KORCLIENT_CHANNEL_STATE_LOGIN;
      {
        std::lock_guard<std::mutex> g(m_);
        loggedIn_ = true;
        cv_.notify_all();
      }
      if (!login_.empty()) sendOn(c, login_);
      if (ws_.props().transportProtocolInUse != _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_WS_BINARY) {
        if (openConn(sub_, &_korClient_socketFunctions) != KORCLIENT_OK) fail(sub_, "receive connection open failed");
      }
    }
  }

  /* The web server closed the socket between requests (or asked for it): open it again. */
  void notReady(Conn &c)
  {
    /* send() and stop() write to the connection under the session mutex, as senders do */
    _KORCLIENT_MUTEX_GUARD(&ws_.session.shared_p->sessionMutex);
    if (ws_.props().transportProtocolInUse == _KORCLIENT_HTTP_TRANSPORT_PROTOCOL_WS_BINARY) {
      /* The peer closed the WebSocket: the session fails the connection and closes its socket. */
      unreg(c, KORCLIENT_FD_EVENT_READ | KORCLIENT_FD_EVENT_WRITE);
      top(c)->methods.closeFunction_p(top(c));
      std::lock_guard<std::mutex> g(m_);
      closed_ = true;
      cv_.notify_all();
      return;
    }
    unreg(c, KORCLIENT_FD_EVENT_READ | KORCLIENT_FD_EVENT_WRITE);
    if (ws_.hs() != nullptr && ws_.hs()->destroySession && &c == &sub_) {
      return;
    }
    _korClient_transport_t *top_p = top(c);
    top_p->methods.closeFunction_p(top_p);
    free(c.conn->transDataSocket.connectAddrIter.list.addr_storage_a);
    c.conn->transDataSocket.connectAddrIter.list.addr_storage_a = nullptr;
    if (top_p->methods.openFunction_p(&ws_.session, top_p, &ws_.session.connectProps.connectAddr_a[0]) !=
        KORCLIENT_OK) {
      fail(c, "re-open failed");
      return;
    }
    c.conn->reconnecting = true;
    std::lock_guard<std::mutex> g(m_);
    c.reopens++;
  }

  std::string login_;
  korClient_opaqueContext_pt h_;
  WebSession ws_;
  bool server_;
  bool streamParser_;
  size_t messages_ = 0;
  Conn pub_{}, sub_{};
  std::mutex m_;
  std::condition_variable cv_;
  std::string received_;
  std::string failure_;
  bool closed_ = false;
  bool loggedIn_ = false;
};

} // namespace kortest

#endif /* WEB_SESSION_DRIVER_H */
