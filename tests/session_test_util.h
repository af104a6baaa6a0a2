/*
 * session_test_util.h: a bare session record for tests of the layers below the session engine
 * (shared memory, Kerberos): zeroed, with its shared segment, a context, a name, and optionally a
 * main connection whose TCP layer holds a connected socket; and a connected loopback socket pair.
 */
#ifndef SESSION_TEST_UTIL_H
#define SESSION_TEST_UTIL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "_korClientSession.h"
#include "_korClientTransportTcp.h"

namespace kortest {

/* A zeroed session record as the layers below the session engine see it. */
struct BareSession {
  _korClient_session_t *s = nullptr;

  explicit BareSession(_korClient_context_pt context_p = nullptr, uint32_t sessionNum = 1, const char *name_p = "(t)")
  {
    s = (_korClient_session_t *)calloc(1, sizeof(_korClient_session_t));
    s->shared_p = (_korClient_sessionShared_pt)calloc(1, sizeof(_korClient_sessionShared_t));
    s->context_p = context_p;
    s->sessionNum = sessionNum;
    s->curHost = -1;
    snprintf(s->debugName_a, sizeof(s->debugName_a), "%s", name_p);
    s->pubData.transDataSocket.fd = -1;
    s->subData.transDataSocket.fd = -1;
    s->pubData.name_p = "pubData";
    s->subData.name_p = "subData";
    s->pubData.transDataSHM.shmRef = -1;
    s->pubData.transDataSHM.peerSemShmRef = -1;
  }
  ~BareSession()
  {
    dropChain();
    if (s->pubData.transDataSocket.fd >= 0) {
      close(s->pubData.transDataSocket.fd);
    }
    free(s->shared_p);
    free(s);
  }
  BareSession(const BareSession &) = delete;
  BareSession &operator=(const BareSession &) = delete;

  _korClient_session_props_t &props() { return s->shared_p->sessionProps; }

  /* The main connection's chain: a TCP layer over a connected socket (the session owns fd). */
  void useSocket(int fd)
  {
    s->pubData.transDataSocket.fd = fd;
    s->pubData.transDataSocket.state = SOCKET_OPEN;
    s->pubData.transDataSocket.session_p = s;
    _korClient_channel_setTransport(&s->pubData.transport_p, &_korClient_socketFunctions, nullptr, nullptr,
                                    &s->pubData.transDataSocket, "TCP", KORCLIENT_LOG_NOTICE);
  }
  void dropChain()
  {
    _korClient_channel_deleteTransport(s->pubData.transport_p);
    s->pubData.transport_p = nullptr;
  }
};

/* A listening TCP socket on 127.0.0.1 and a free port, for a peer process to connect to. */
struct LoopbackListener {
  int fd = -1;
  uint16_t port = 0;
  LoopbackListener()
  {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd, (sockaddr *)&a, sizeof(a)) == 0 && listen(fd, 1) == 0 && getsockname(fd, (sockaddr *)&a, &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~LoopbackListener()
  {
    if (fd >= 0) close(fd);
  }
  /* The next connection (bounded wait), or -1. */
  int acceptOne(int timeoutMs = 20000)
  {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1 ? accept4(fd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  }
};

/* Two connected TCP sockets on a loopback address (127.0.0.1, or ::1 with v6). */
struct LoopbackPair {
  int a = -1, b = -1;
  explicit LoopbackPair(bool v6 = false)
  {
    int l = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      sockaddr_in6 *a6 = (sockaddr_in6 *)&ss;
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = in6addr_loopback;
      len = sizeof(*a6);
    } else {
      sockaddr_in *a4 = (sockaddr_in *)&ss;
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(*a4);
    }
    if (bind(l, (sockaddr *)&ss, len) != 0 || listen(l, 1) != 0 || getsockname(l, (sockaddr *)&ss, &len) != 0) {
      close(l);
      return;
    }
    a = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(a, (sockaddr *)&ss, len) == 0) {
      b = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    }
    close(l);
  }
  /* Hands one end to a session (which then closes it). */
  int takeA()
  {
    int fd = a;
    a = -1;
    return fd;
  }
  int takeB()
  {
    int fd = b;
    b = -1;
    return fd;
  }
  ~LoopbackPair()
  {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
};

} // namespace kortest

#endif /* SESSION_TEST_UTIL_H */
