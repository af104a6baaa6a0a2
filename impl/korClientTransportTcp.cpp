/*
 * korClientTransportTcp.cpp: the TCP socket layer, the bottom of every network connection's
 * chain: resolve, connect over the resolved addresses without blocking, listen, prepare accepted
 * sockets, register the descriptor with the context, answer the 'SOCK' commands and close.
 *
 * Reads and gathered writes are the socket helpers' (_korClient_read, _korClient_writeVector).
 *
 * A descriptor number is free for reuse the moment it is closed, by any thread of the process.
 * So a close first withdraws what is registered and drops the context's queued registrations
 * for the descriptor, and closes it only then, under the context mutex that guards that queue:
 * a registration another thread queues for a new descriptor of the same number can never be
 * purged by mistake, nor a stale one reach the new descriptor.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "_korClientContext.h"
#include "_korClientLog.h"
#include "_korClientOS.h"
#include "_korClientSession.h"
#include "_korClientTransportTcp.h"

namespace {

constexpr korClient_fdEvent_t kWatch = _KORCLIENT_TRANSPORT_WATCH_EVENTS;
// Size of the stack buffer that forceFailure reads discarded input into. It limits one read, not
// the total drained.
constexpr size_t kDrainChunk = 1024;

// The cast is unchecked: each transport using one of this layer's three method tables must carry a
// socket record in transData_p.
inline _korClient_transportSocket_t *sockOf(_korClient_transport_t *transport_p)
{
  return (_korClient_transportSocket_t *)transport_p->transData_p;
}

inline const char *nameOf(const _korClient_transport_t *transport_p)
{
  return transport_p->name_p != nullptr ? transport_p->name_p : "";
}

inline const char *sessionName(const struct _korClient_session *session_p)
{
  return session_p != nullptr ? session_p->debugName_a : "";
}

// Null means there is no mutex, command queue or event table to work with. Registration then
// fails, while releasing a descriptor still works.
inline _korClient_context_pt contextOf(const struct _korClient_session *session_p)
{
  return session_p != nullptr ? session_p->context_p : nullptr;
}

// Null when the session or its shared part is absent; callers then leave the socket options and
// the bind address at their defaults. The result points into the shared part and is valid only as
// long as that is.
const _korClient_session_props_t *propsOf(const struct _korClient_session *session_p)
{
  return session_p != nullptr && session_p->shared_p != nullptr ? &session_p->shared_p->sessionProps : nullptr;
}

/* The IP text of an address ("" when it has none). */
struct IpText {
  char text[INET6_ADDRSTRLEN];
  explicit IpText(const _korClient_sockAddr_storage_t *s)
  {
    // Set first, so the text is a valid string even when the helper writes nothing.
    text[0] = '\0';
    if (s->ss_family == AF_INET || s->ss_family == AF_INET6) {
      _korClient_sockAddrStorage_getIpAddrAsString(s, text, sizeof(text));
    }
  }
};

/* The local address of a descriptor as "IP a.b.c.d:port" (empty when unknown). */
struct LocalText {
  char text[128];
  LocalText(int fd, const _korClient_sockAddr_t *addr_p)
  {
    text[0] = '\0';
    _korClient_getSockNameAsIpPortString(fd, addr_p, text, sizeof(text));
  }
};

// host_p and hostname_p point to the same allocation, so one free serves both and both are
// cleared. host_p must be null or owned by this record. Clearing it makes repeated calls harmless.
void freeHostCopy(_korClient_transportSocket_t *sock_p)
{
  free(sock_p->connectAddr.host_p);
  sock_p->connectAddr.host_p = nullptr;
  sock_p->connectAddr.hostname_p = nullptr;
  sock_p->connectAddr.hostname_len = 0;
}

/* The callback the descriptor is registered with: the layer's own while WRITE is registered (it
 * completes connects), else the layer above's, so that reads bypass this layer. */
void chooseCallback(_korClient_transport_t *transport_p, korClient_context_fdCallbackFunc_t *cb_p, void **data_p)
{
  // The answer depends on fdEvents, so callers must update those bits first. With READ and WRITE
  // registered the layer's own callback is chosen; once WRITE is withdrawn, the same READ goes
  // directly to the layer above.
  if (sockOf(transport_p)->fdEvents & KORCLIENT_FD_EVENT_WRITE) {
    *cb_p = socketFdCallback;
    *data_p = transport_p;
  } else {
    *cb_p = transport_p->fdCallback_p;
    *data_p = transport_p->callbackData_p;
  }
}

korClient_returnCode_t noContext(const _korClient_transport_t *transport_p, int fd, const char *callerName_p)
{
  return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                              "%s: socket '%s', fd %d has no session context", callerName_p, nameOf(transport_p), fd);
}

/* Releases the descriptor: no event of it is delivered from now on, the context's queued
 * registrations for it are dropped, and only then is it closed, all under the context mutex. */
void releaseSocket(_korClient_transportSocket_t *sock_p)
{
  // Makes the release repeatable: error paths and close may both call it, and the second call does
  // nothing.
  if (sock_p->fd == -1) {
    return;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_socket_release : fd = %d", sock_p->fd);
  _korClient_context_pt context_p = contextOf(sock_p->session_p);
  if (context_p != nullptr) {
    // The guard lasts to the end of this block, so invalidating, purging and closing form one step
    // for any thread that needs the context mutex.
    _KORCLIENT_MUTEX_GUARD_HOLDLOG(&context_p->contextMutex);
    if (context_p->unregFdFunc_p == nullptr) {
      _korClient_invalidateFdEvent(context_p, sock_p->fd, kWatch);
    }
    _korClient_purgeFdFromCmdList(context_p, sock_p->fd);
    shutdown(sock_p->fd, SHUT_RDWR);
    _korClient_closeSocket(&sock_p->fd);
  } else {
    // Without a context there is no queue that could name this descriptor, so it is closed
    // directly and without a lock.
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Socket fd %d released without a session context", sock_p->fd);
    shutdown(sock_p->fd, SHUT_RDWR);
    _korClient_closeSocket(&sock_p->fd);
  }
  // Set whatever the close helper did to the field, because the rest of the layer tests for
  // exactly -1.
  sock_p->fd = -1;
  // A WRITE bit left over from the old descriptor would make chooseCallback pick the connect
  // callback for the next one.
  sock_p->fdEvents = 0;
}

/* The session's socket options on a new descriptor; FAIL (stored) when one cannot be set. */
korClient_returnCode_t applySocketOptions(_korClient_transportSocket_t *sock_p)
{
  // For outgoing sockets this runs before the connect, when the receive buffer size can still
  // influence the window scaling TCP offers. A size of 0 leaves the system default. The first
  // option that fails ends the work; the caller deals with the descriptor.
  const _korClient_session_props_t *props_p = propsOf(sock_p->session_p);
  if (sock_p->tcpNoDelay && _korClient_setNoDelay(sock_p->fd) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  if (props_p != nullptr && props_p->socketSendBufSize != 0 &&
      _korClient_setSendBufSize(sock_p->fd, props_p->socketSendBufSize) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  if (props_p != nullptr && props_p->socketRcvBufSize != 0 &&
      _korClient_setRcvBufSize(sock_p->fd, props_p->socketRcvBufSize) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  return KORCLIENT_OK;
}

/* A terminated copy of an entry's host field (the whole text when the field is not set). */
char *copyHostField(const _korClient_sockAddr_t *addr_p)
{
  // hostname_p is a slice of a longer text and need not be terminated, so its stored length is
  // used; only host_p is measured with strlen. A slice of 5 characters gives a 6-byte copy.
  const char *text_p = addr_p->hostname_p != nullptr ? addr_p->hostname_p : addr_p->host_p;
  size_t len = addr_p->hostname_p != nullptr ? addr_p->hostname_len : (text_p != nullptr ? strlen(text_p) : 0);
  char *copy_p = (char *)malloc(len + 1);
  if (copy_p == nullptr) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                                "Could not allocate memory for host name of length %u", (unsigned)len);
    return nullptr;
  }
  // Both texts may be null, and memcpy must not be given a null pointer even for zero bytes. The
  // result is then an empty string, not a failure.
  if (len != 0) {
    memcpy(copy_p, text_p, len);
  }
  copy_p[len] = '\0';
  return copy_p;
}

} // namespace

/* ==== open ==== */

extern "C" korClient_returnCode_t _korClient_socket_open(struct _korClient_session *session_p,
                                                         _korClient_transport_t *transport_p,
                                                         _korClient_sockAddr_t *connectAddr_p)
{
  // Copies the host, resolves it and starts the first attempt that gets going. Success means only
  // that a connect is under way or done and WRITE is registered; the outcome arrives later in
  // socketFdCallback, which may move on to further addresses.
  _korClient_transportSocket_t *sock_p = sockOf(transport_p);
  const _korClient_session_props_t *props_p = propsOf(session_p);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_socket_open '%s': session = '%p', useAsyncDNS='%d'",
                     nameOf(transport_p), (void *)session_p, props_p != nullptr ? (int)props_p->useAsyncDNS : 0);
  if (sock_p->fd != -1) {
    /* An open over a socket still open would lose that descriptor. */
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "_korClient_socket_open '%s': releasing fd %d left open",
                       nameOf(transport_p), sock_p->fd);
    releaseSocket(sock_p);
  }
  sock_p->session_p = session_p;
  sock_p->socketFailLogLevel = transport_p->transportFailLogLevel;
  // Must come before the structure copy below, which overwrites the only pointer to the previous
  // open's host text.
  freeHostCopy(sock_p);
  /* The resolver sees the host field alone, never the scheme, port, path or proxy around it. */
  char *host_p = copyHostField(connectAddr_p);
  if (host_p == nullptr) {
    return KORCLIENT_FAIL;
  }
  // The copy also brings in the caller's text pointers. The next three lines replace the host ones
  // at once with the private copy, which has to survive until later attempts are finished.
  sock_p->connectAddr = *connectAddr_p;
  sock_p->connectAddr.host_p = host_p;
  sock_p->connectAddr.hostname_p = host_p;
  sock_p->connectAddr.hostname_len = strlen(host_p);

  korClient_returnCode_t rc = _korClient_getAddrInfo(host_p, &sock_p->connectAddrIter.list);
  if (rc != KORCLIENT_OK) {
    freeHostCopy(sock_p);
    return rc;
  }
  // A lookup can succeed and still yield no address, so that is turned into a failure of its own
  // here.
  if (sock_p->connectAddrIter.list.size == 0) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_WARNING,
                                                "Failed to get addresses to conenct to host['%s'] port['%d']", host_p,
                                                (int)ntohs(_korClient_sockaddr_port(&connectAddr_p->addr_storage)));
    freeHostCopy(sock_p);
    return KORCLIENT_FAIL;
  }
  sock_p->connectAddrIter.curAddrIndex = 0;
  rc = _korClient_socket_tryOpenSocket(transport_p);
  if (rc == KORCLIENT_OK) {
    // Gives the caller the address of the attempt that was started, in place of what it passed in.
    _korClient_sockaddr_setINetAddr(connectAddr_p, &sock_p->connectAddr.addr_storage);
  } else {
    freeHostCopy(sock_p);
  }
  return rc;
}

extern "C" korClient_returnCode_t _korClient_socket_tryOpenSocket(_korClient_transport_t *transport_p)
{
  // Starts at curAddrIndex instead of at the first address, so the same loop serves a fresh open
  // and the continuation after an asynchronous connect failure.
  _korClient_transportSocket_t *sock_p = sockOf(transport_p);
  struct _korClient_session *session_p = sock_p->session_p;
  const _korClient_session_props_t *props_p = propsOf(session_p);
  _korClient_sockAddrStorage_iterator_t *iter_p = &sock_p->connectAddrIter;
  // Read before the loop, because each attempt overwrites addr_storage with a resolved address. It
  // is in network byte order, goes unchanged into each entry, and is converted only for log texts.
  in_port_t port = _korClient_sockaddr_port(&sock_p->connectAddr.addr_storage);
  const char *host_p = sock_p->connectAddr.host_p != nullptr ? sock_p->connectAddr.host_p : "";
  for (;;) {
    int index = iter_p->curAddrIndex;
    // The index comes from the record, so it is checked before it is used to reach into the list.
    if (index < 0 || (uint32_t)index >= iter_p->list.size) {
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_WARNING,
                                  "Failed to get addresses to conenct to host['%s'] port['%d']", host_p,
                                  (int)ntohs(port));
    }
    _korClient_sockAddr_storage_t *addr_p = &iter_p->list.addr_storage_a[index];
    *_korClient_sockaddr_port_p(addr_p) = port;
    _korClient_sockaddr_setINetAddr(&sock_p->connectAddr, addr_p);
    IpText ip(addr_p);
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                       "Attempting socket connect for host['%s'] host Port['%d'] with ipAddr '%s' family['%s'] "
                       "ip_port['%d'] attempt %d of %d",
                       host_p, (int)ntohs(port), ip.text, addr_p->ss_family == AF_INET ? "IPv4" : "IPv6",
                       (int)ntohs(port), index + 1, (int)iter_p->list.size);
    sock_p->fd = _korClient_createSocket(sock_p->connectAddr.transProto, addr_p->ss_family,
                                         props_p != nullptr ? &props_p->bindAddr : nullptr, 0);
    if (sock_p->fd >= 0) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Session '%s', fd %d allocated for connect to '%s'",
                         sessionName(session_p), sock_p->fd, host_p);
      if (applySocketOptions(sock_p) == KORCLIENT_OK) {
        // Must be set before the registration below, which otherwise returns OK without
        // registering anything, and the connect would never be reported.
        sock_p->fdRegisterable = true;
        korClient_returnCode_t rc = _korClient_connectSocket(sock_p->fd, &sock_p->connectAddr);
        if (rc == KORCLIENT_OK) {
          _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                             "Connect succeeded immediately on a non-blocking socket when EINPROGRESS expected");
        }
        // An immediate connect is treated like one in progress: the socket is writable at once, so
        // socketFdCallback still makes the state change and informs the layer above.
        if (rc == KORCLIENT_OK || rc == KORCLIENT_IN_PROGRESS) {
          if (_KORCLIENT_LOG_IS_ON(KORCLIENT_LOG_CATEGORY_SDK, KORCLIENT_LOG_INFO)) {
            LocalText local(sock_p->fd, &sock_p->connectAddr);
            _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Local connection address '%s' for fd %d, session '%s'", local.text,
                               sock_p->fd, sessionName(session_p));
          }
          if (_korClient_socket_registerForFdEvents(session_p, transport_p, KORCLIENT_FD_EVENT_WRITE) == KORCLIENT_OK) {
            return KORCLIENT_OK;
          }
        }
      }
    } else {
      // Turns any negative result into the one value that releaseSocket recognises as no
      // descriptor.
      sock_p->fd = -1;
    }
    /* This address failed: release it and try the next one. */
    sock_p->fdRegisterable = false;
    releaseSocket(sock_p);
    // With three addresses, a failure at index 0 goes on to 1, and a failure at index 2 ends here
    // because 3 >= 3. The index stays on the last entry, so the connect callback also finds
    // nothing left to try.
    if ((uint32_t)index + 1 >= iter_p->list.size) {
      return KORCLIENT_FAIL;
    }
    iter_p->curAddrIndex = index + 1;
  }
}

extern "C" korClient_returnCode_t _korClient_lsocket_open(struct _korClient_session *session_p,
                                                          _korClient_transport_t *transport_p,
                                                          _korClient_sockAddr_t *connectAddr_p)
{
  // Creates a listening socket on the first address that accepts one. Unlike the other two opens
  // it registers no event; it only permits registration, so the layer above decides when to watch
  // for connections.
  _korClient_transportSocket_t *sock_p = sockOf(transport_p);
  if (sock_p->fd != -1) {
    releaseSocket(sock_p);
  }
  sock_p->session_p = session_p;
  sock_p->socketFailLogLevel = transport_p->transportFailLogLevel;
  char *host_p = copyHostField(connectAddr_p);
  if (host_p == nullptr) {
    return KORCLIENT_FAIL;
  }
  in_port_t port = _korClient_sockaddr_port(&connectAddr_p->addr_storage);
  // The address part takes precedence; the separate port field is used only when that holds 0. It
  // is in host order, hence the htons: an address port of 0 with a field of 8080 gives
  // htons(8080).
  if (port == 0 && connectAddr_p->port != 0) {
    port = htons((uint16_t)connectAddr_p->port);
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "_korClient_lsocket_open: hostname_p '%s', port '%d'", host_p,
                     (int)ntohs(port));

  _korClient_sockAddrStorage_list_t *list_p = &sock_p->connectAddrIter.list;
  // Matches "*" alone or "*:" with anything after it, such as "*:8080". A text like "*abc" is not
  // a wildcard and goes to the resolver.
  bool wildcard = strcmp(host_p, "*") == 0 || strncmp(host_p, "*:", 2) == 0;
  if (wildcard) {
    _korClient_sockAddr_storage_t *any_p =
      (_korClient_sockAddr_storage_t *)calloc(1, sizeof(_korClient_sockAddr_storage_t));
    if (any_p == nullptr) {
      free(host_p);
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                  "Out of memory for host address list, size %d", 1);
    }
    // The family is set first because the following call gets only this record and has to know
    // which kind of any-address to write.
    any_p->ss_family = AF_INET6;
    _korClient_sockaddr_setany(any_p);
    *_korClient_sockaddr_port_p(any_p) = port;
    // The list owns its array, so the one from an earlier open is freed before the single wildcard
    // entry replaces it. The new entry was allocated first, so a failed allocation leaves the old
    // list intact.
    free(list_p->addr_storage_a);
    list_p->addr_storage_a = any_p;
    list_p->size = 1;
    _korClient_sockaddr_setINetAddr(connectAddr_p, any_p);
  } else {
    korClient_returnCode_t rc = _korClient_getAddrInfo(host_p, list_p);
    if (rc != KORCLIENT_OK) {
      free(host_p);
      return rc;
    }
  }

  /* connectAddr borrows the caller's texts for the attempts and gives them back after. */
  sock_p->connectAddr = *connectAddr_p;
  sock_p->connectAddrIter.curAddrIndex = 0;
  _korClient_maskedHostEntry entry(connectAddr_p->host_p);
  uint32_t i = 0;
  // A break leaves i at the address that worked. An i equal to the size means that all attempts
  // failed or that the list was empty, and both end in FAIL below.
  for (; i < list_p->size; i++) {
    _korClient_sockAddr_storage_t *addr_p = &list_p->addr_storage_a[i];
    *_korClient_sockaddr_port_p(addr_p) = port;
    _korClient_sockaddr_setINetAddr(&sock_p->connectAddr, addr_p);
    IpText ip(addr_p);
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                       "Creating listen socket for host = '%s' of '%s', for ip '%s' attempt %d of %d", host_p,
                       entry.text, ip.text, (int)i + 1, (int)list_p->size);
    sock_p->connectAddrIter.curAddrIndex = (int)i;
    // The listen address is passed as the address to bind, where an outgoing connect passes the
    // session's optional bindAddr.
    sock_p->fd =
      _korClient_createSocket(_KORCLIENT_TRANSPORT_PROTOCOL_TCP_LISTEN, addr_p->ss_family, &sock_p->connectAddr, 1);
    if (sock_p->fd >= 0) {
      break;
    }
    sock_p->fd = -1;
  }
  sock_p->connectAddr.host_p = nullptr; /* close must not free the caller's texts */
  sock_p->connectAddr.hostname_p = nullptr;
  sock_p->connectAddr.hostname_len = 0;
  sock_p->connectAddr.transProto = _KORCLIENT_TRANSPORT_PROTOCOL_TCP_LISTEN;
  // The private copy served only the lookup and the logs; a listener makes no later attempts, so
  // nothing keeps it.
  free(host_p);
  if (i == list_p->size) {
    return KORCLIENT_FAIL;
  }
  if (_korClient_listenSocket(sock_p->fd) != KORCLIENT_OK) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_ERROR,
                                                "Session '%s', could not listen on fd %d", sessionName(session_p),
                                                sock_p->fd);
    releaseSocket(sock_p);
    return KORCLIENT_FAIL;
  }
  // fdEvents is still empty here, so a later READ registration is given the upper layer's callback
  // directly.
  sock_p->fdRegisterable = true;
  _korClient_sockaddr_setINetAddr(connectAddr_p, &sock_p->connectAddr.addr_storage);
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_socketServer_open(struct _korClient_session *session_p,
                                                               _korClient_transport_t *transport_p,
                                                               _korClient_sockAddr_t *connectAddr_p)
{
  (void)connectAddr_p;
  _korClient_transportSocket_t *sock_p = sockOf(transport_p);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_socketServer_open '%s': session '%s'", nameOf(transport_p),
                     sessionName(session_p));
  sock_p->session_p = session_p;
  sock_p->socketFailLogLevel = transport_p->transportFailLogLevel;
  // The accepted descriptor has to be in the record before the open, since this role creates none.
  // On any later failure here it stays in the record for close to release.
  if (sock_p->fd == -1) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_ERROR,
                                "_korClient_socketServer_open '%s': no accepted descriptor", nameOf(transport_p));
  }
  if (_korClient_setNonBlocking(sock_p->fd, 1) != KORCLIENT_OK || applySocketOptions(sock_p) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  sock_p->fdRegisterable = true;
  /* The peer's address, so that 'SOCK' 6 names the connection's other end. */
  sock_p->connectAddr.transProto = _KORCLIENT_TRANSPORT_PROTOCOL_TCP;
  socklen_t len = sizeof(sock_p->connectAddr.addr_storage);
  if (getpeername(sock_p->fd, (struct sockaddr *)&sock_p->connectAddr.addr_storage, &len) != 0) {
    // A zeroed family is neither IPv4 nor IPv6, so the address command reports that there is no
    // address instead of showing a leftover one.
    memset(&sock_p->connectAddr.addr_storage, 0, sizeof(sock_p->connectAddr.addr_storage));
  }
  if (_KORCLIENT_LOG_IS_ON(KORCLIENT_LOG_CATEGORY_SDK, KORCLIENT_LOG_INFO)) {
    LocalText local(sock_p->fd, &sock_p->connectAddr);
    IpText peer(&sock_p->connectAddr.addr_storage);
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Local connection address '%s', peer '%s' for fd %d, session '%s'",
                       local.text, peer.text, sock_p->fd, sessionName(session_p));
  }
  // The connection already exists, but it is writable, so this gives the layer above the same
  // first WRITE event that a finished connect would.
  if (_korClient_socket_registerForFdEvents(session_p, transport_p, KORCLIENT_FD_EVENT_WRITE) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  // With the state already open, socketFdCallback passes a socket error up and does not look for
  // another address to connect to.
  sock_p->state = SOCKET_OPEN;
  return KORCLIENT_OK;
}

/* ==== flush and close ==== */

extern "C" korClient_returnCode_t _korClient_socket_flush(_korClient_transport_t *transport_p)
{
  (void)transport_p;
  // This layer keeps no output of its own, so there is nothing to push out.
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_socket_close(_korClient_transport_t *transport_p)
{
  _korClient_transportSocket_t *sock_p = sockOf(transport_p);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "_korClient_socket_close '%s': fd = %d", nameOf(transport_p), sock_p->fd);
  // Cleared first, so that a registration arriving after this point is answered with OK and has no
  // effect.
  sock_p->fdRegisterable = false;
  // Skipped without a context, where unregistering could only fail and store an error over the one
  // that led to the close.
  if (sock_p->fd != -1 && (sock_p->fdEvents & kWatch) != 0 && contextOf(sock_p->session_p) != nullptr) {
    /* A descriptor-table entry left behind would keep naming this layer. On the context thread
     * this takes the entry away at once; from elsewhere the bits are cleared at once and the
     * queued command is purged with the others below. */
    _korClient_socket_unregisterForFdEvents(sock_p->session_p, transport_p, kWatch);
  }
  // May find the descriptor already gone. Together with freeHostCopy, which accepts a null text,
  // this lets close be called more than once.
  releaseSocket(sock_p);
  freeHostCopy(sock_p);
  sock_p->state = SOCKET_CLOSED;
  return KORCLIENT_OK;
}

/* ==== registration ==== */

extern "C" _KORCLIENT_LAYER_EVENTS(_korClient_socket_registerForFdEvents)
{
  _korClient_transportSocket_t *sock_p = sockOf(transport_p);
  if (session_p == nullptr) {
    session_p = sock_p->session_p;
  }
  korClient_context_fdCallbackFunc_t cb_p;
  void *data_p;
  // This choice is only for the log line and reflects the bits before the change; the one that is
  // registered is made again further down.
  chooseCallback(transport_p, &cb_p, &data_p);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                     "_korClient_socket_registerForFdEvents, fd %d%s, events %u, callback '%p', user data '%p' for "
                     "session '%s'",
                     sock_p->fd, sock_p->fdRegisterable ? "" : " (not registerable)", (unsigned)events, (void *)cb_p,
                     data_p, sessionName(session_p));
  // Not an error: a layer above may still ask for events before the open or after the close.
  if (!sock_p->fdRegisterable) {
    return KORCLIENT_OK;
  }
  _korClient_context_pt context_p = contextOf(session_p);
  if (context_p == nullptr) {
    return noContext(transport_p, sock_p->fd, "_korClient_socket_registerForFdEvents");
  }
  // The limit concerns only the context's own event loop, so it is not checked when a registration
  // function was supplied. Failing here leaves fdEvents unchanged.
  if (context_p->regFdFunc_p == nullptr && !_korClient_fd_withinOslimits(context_p, sock_p->fd)) {
    return KORCLIENT_FAIL;
  }
  // Recorded before the callback is chosen again, so that adding WRITE selects this layer's
  // callback. Only watchable bits are kept, while the command below receives the events in full,
  // RESUMEREAD included.
  sock_p->fdEvents |= events & kWatch;
  chooseCallback(transport_p, &cb_p, &data_p);
  /* Not confirmed: see the header. */
  return _korClient_postFdRegCmd(context_p, sock_p->fd, events, cb_p, data_p, 0,
                                 "_korClient_socket_registerForFdEvents");
}

extern "C" _KORCLIENT_LAYER_EVENTS(_korClient_socket_unregisterForFdEvents)
{
  _korClient_transportSocket_t *sock_p = sockOf(transport_p);
  if (session_p == nullptr) {
    session_p = sock_p->session_p;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "_korClient_socket_unregisterForFdEvents, fd %d, events %u for session '%s'",
                     sock_p->fd, (unsigned)events, sessionName(session_p));
  // With no descriptor there is nothing to withdraw, so this succeeds even without a context.
  if (sock_p->fd == -1) {
    return KORCLIENT_OK;
  }
  _korClient_context_pt context_p = contextOf(session_p);
  if (context_p == nullptr) {
    return noContext(transport_p, sock_p->fd, "_korClient_socket_unregisterForFdEvents");
  }
  if (context_p->unregFdFunc_p == nullptr) {
    /* No event of these bits is delivered from now on, even before the command runs. */
    _KORCLIENT_MUTEX_GUARD_HOLDLOG(&context_p->contextMutex);
    _korClient_invalidateFdEvent(context_p, sock_p->fd, events & kWatch);
  }
  // The bits go before the callback is chosen. When WRITE is withdrawn and READ stays, the command
  // then carries the upper layer's callback, and reads stop passing through socketFdCallback.
  sock_p->fdEvents &= ~events;
  korClient_context_fdCallbackFunc_t cb_p;
  void *data_p;
  chooseCallback(transport_p, &cb_p, &data_p);
  return _korClient_postFdUnregCmd(context_p, sock_p->fd, events, cb_p, data_p, 0,
                                   "_korClient_socket_unregisterForFdEvents");
}

/* ==== connect completion ==== */

extern "C" void socketFdCallback(korClient_opaqueContext_pt opaqueContext_p, int fd, korClient_fdEvent_t events,
                                 void *user_p)
{
  _korClient_transport_t *transport_p = (_korClient_transport_t *)user_p;
  _korClient_transportSocket_t *sock_p = sockOf(transport_p);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "socketFdCallback on fd=%d, events=%d, transport_p=%p, name='%s'", fd,
                     (int)events, (void *)transport_p, nameOf(transport_p));
  // Events without WRITE skip all connect handling and go straight up.
  if (events & KORCLIENT_FD_EVENT_WRITE) {
    if (sock_p->fd == -1) {
      _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_NOTICE,
                                                  "Invalid file descriptor");
      // WRITE tells the layer above that the connect succeeded, so on each failure path it is
      // exchanged for ERROR; the other bits are kept.
      events = (events & ~KORCLIENT_FD_EVENT_WRITE) | KORCLIENT_FD_EVENT_ERROR;
    } else {
      // A socket becomes writable when its connect ends either way, so only the pending socket
      // error tells success from failure.
      int err = _korClient_getAndStoreSocketErrorInfo(sock_p->fd);
      // Taken before the state can change. Once a connection has been open, an error on it must
      // reach the session and not cause a silent switch to another address.
      bool open = sock_p->state == SOCKET_OPEN || sock_p->state == SOCKET_ARESOPEN;
      if (err == 0) {
        if (sock_p->state == SOCKET_CLOSED) {
          sock_p->state = SOCKET_OPEN;
        } else if (sock_p->state == SOCKET_NSLOOKUP) {
          sock_p->state = SOCKET_ARESOPEN;
        }
      } else if (!open && (uint32_t)sock_p->connectAddrIter.curAddrIndex + 1 < sock_p->connectAddrIter.list.size) {
        // Another address remains, for example index 0 of a list of 3. The events are withdrawn
        // while the descriptor is still valid; only then is it released and the index advanced to
        // 1.
        if (_korClient_socket_unregisterForFdEvents(sock_p->session_p, transport_p, sock_p->fdEvents) != KORCLIENT_OK) {
          _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE,
                             "Socket connect for host['%s'] failed to unregister FD[%d] for events[%d]",
                             sock_p->connectAddr.host_p != nullptr ? sock_p->connectAddr.host_p : "", sock_p->fd,
                             (int)KORCLIENT_FD_EVENT_WRITE);
          events = (events & ~KORCLIENT_FD_EVENT_WRITE) | KORCLIENT_FD_EVENT_ERROR;
        } else {
          sock_p->fdRegisterable = false;
          releaseSocket(sock_p);
          // Puts the state back to not connected, so the next attempt's success is recognised as a
          // new open and its failure may move on again.
          sock_p->state = SOCKET_CLOSED;
          sock_p->connectAddrIter.curAddrIndex++;
          if (_korClient_socket_tryOpenSocket(transport_p) == KORCLIENT_OK) {
            return; /* the next attempt reports when it completes */
          }
          // The remaining addresses were all tried inside that call, so this is the final failure
          // of the connect.
          events = (events & ~KORCLIENT_FD_EVENT_WRITE) | KORCLIENT_FD_EVENT_ERROR;
        }
      } else {
        // Reached when the connection was already open or the failed address was the last one.
        events = (events & ~KORCLIENT_FD_EVENT_WRITE) | KORCLIENT_FD_EVENT_ERROR;
      }
    }
    if ((events & KORCLIENT_FD_EVENT_ERROR) && sock_p->fd != -1 && (sock_p->fdEvents & KORCLIENT_FD_EVENT_WRITE)) {
      /* A failed socket stays writable (and in error) for good: without this its WRITE would
       * wake the loop on every pass until the session closes it. The error stays stored. */
      korClient_errorInfo_t reason = *korClient_getLastErrorInfo();
      _korClient_socket_unregisterForFdEvents(sock_p->session_p, transport_p, KORCLIENT_FD_EVENT_WRITE);
      // Unregistering may store an error of its own. The reason was copied by value beforehand and
      // is put back, so the session sees why the connect failed.
      _korClient_error_storeErrorInfo(&reason);
    }
  }
  // The last step on purpose of order: the record's callback and user pointer are read for the
  // call, and nothing of the record is used after it returns.
  transport_p->fdCallback_p(opaqueContext_p, fd, events, transport_p->callbackData_p);
}

/* ==== control commands ==== */

namespace {

korClient_returnCode_t nullData(const _korClient_transport_t *transport_p, korClient_uint64_t command)
{
  return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                              "socket '%s': Null data pointer for Transport Control Command %llx", nameOf(transport_p),
                              (unsigned long long)command);
}

// Breaks a live connection without closing its descriptor, so the record and its registrations
// stay as they are and the failure shows up through normal reads and writes.
korClient_returnCode_t forceFailure(_korClient_transport_t *transport_p, uintptr_t closeSocket)
{
  _korClient_transportSocket_t *sock_p = sockOf(transport_p);
  if (sock_p->fd == -1) {
    return KORCLIENT_NOT_READY;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "socket '%s', fd=%d, FORCEFAIL '%u'", nameOf(transport_p), sock_p->fd,
                     (unsigned)closeSocket);
  // Zero shuts down only the sending side: the peer sees the end of the stream, while data from it
  // can still be read.
  if (closeSocket == 0) {
    shutdown(sock_p->fd, SHUT_WR);
    return KORCLIENT_OK;
  }
  shutdown(sock_p->fd, SHUT_RDWR);
  char discard_a[kDrainChunk];
  ssize_t n;
  do {
    // Input that had already arrived can still be read after the shutdown, so it is thrown away
    // here. With 2500 bytes waiting, full reads return 1024, 1024 and 452, then 0 ends the loop.
    // An error other than EINTR ends it too, including an empty non-blocking socket.
    n = read(sock_p->fd, discard_a, sizeof(discard_a));
  } while (n > 0 || (n < 0 && errno == EINTR));
  return KORCLIENT_OK;
}

korClient_returnCode_t addrString(_korClient_transport_t *transport_p,
                                  _korClient_transportCmd_getAddrStringInfo_t *info_p)
{
  _korClient_transportSocket_t *sock_p = sockOf(transport_p);
  const _korClient_sockAddr_storage_t *s = &sock_p->connectAddr.addr_storage;
  char ip[INET6_ADDRSTRLEN];
  if ((s->ss_family != AF_INET && s->ss_family != AF_INET6) ||
      _korClient_sockAddrStorage_getIpAddrAsString(s, ip, sizeof(ip)) == nullptr) {
    // Leaves a valid empty string, so a caller that ignores the result can still print the buffer.
    info_p->addrBuffer[0] = '\0';
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_INFO,
                                "socket '%s': no address to show for fd %d", nameOf(transport_p), sock_p->fd);
  }
  const char *word = sock_p->connectAddr.transProto == _KORCLIENT_TRANSPORT_PROTOCOL_TCP_LISTEN ? "listen" : "IP";
  // IPv6 text is put in brackets and IPv4 text is not. A wildcard listener therefore reads "listen
  // [::]". The port is not included, and snprintf keeps the text within the buffer.
  snprintf(info_p->addrBuffer, sizeof(info_p->addrBuffer), s->ss_family == AF_INET ? "%s %s" : "%s [%s]", word, ip);
  return KORCLIENT_OK;
}

} // namespace

extern "C" korClient_returnCode_t _korClient_socket_tControl(_korClient_transport_t *transport_p,
                                                             korClient_uint64_t command, void *commandData_p)
{
  // commandData_p has two meanings here. The commands that return something need a pointer to
  // write to and reject null; SET_NONBLOCKING and FORCE_FAILURE carry a number in the pointer
  // itself, where null is simply 0.
  _korClient_transportSocket_t *sock_p = sockOf(transport_p);
  switch (command) {
    case _KORCLIENT_SOCKET_CMD_GET_FD:
      if (commandData_p == nullptr) {
        return nullData(transport_p, command);
      }
      *(int *)commandData_p = sock_p->fd;
      // The caller's variable has been written by now, so it receives -1 together with the
      // failure.
      if (sock_p->fd == -1) {
        return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_DEBUG,
                                    "socket '%s' has no descriptor", nameOf(transport_p));
      }
      return KORCLIENT_OK;
    case _KORCLIENT_SOCKET_CMD_GET_SOCKNAME: {
      if (commandData_p == nullptr) {
        return nullData(transport_p, command);
      }
      _korClient_sockAddr_t *addr_p = (_korClient_sockAddr_t *)commandData_p;
      // Has to hold the buffer size on entry, because getsockname uses it as the limit and then
      // overwrites it with the real length.
      socklen_t len = sizeof(addr_p->addr_storage);
      if (getsockname(sock_p->fd, (struct sockaddr *)&addr_p->addr_storage, &len) != 0) {
        _korClient_logAndStoreSocketError(errno, "Could not get socket name for fd, error = %s");
        return KORCLIENT_FAIL;
      }
      addr_p->transProto = _KORCLIENT_TRANSPORT_PROTOCOL_TCP;
      return KORCLIENT_OK;
    }
    case _KORCLIENT_SOCKET_CMD_NO_SWEEP:
      return _korClient_setNoSweep(sock_p->fd);
    case _KORCLIENT_SOCKET_CMD_SET_NONBLOCKING:
      return _korClient_setNonBlocking(sock_p->fd, (korClient_uint64_t)(uintptr_t)commandData_p);
    case _KORCLIENT_SOCKET_CMD_FORCE_FAILURE:
      return forceFailure(transport_p, (uintptr_t)commandData_p);
    case _KORCLIENT_SOCKET_CMD_GET_ADDR_STRING:
      if (commandData_p == nullptr) {
        return nullData(transport_p, command);
      }
      return addrString(transport_p, (_korClient_transportCmd_getAddrStringInfo_t *)commandData_p);
    default:
      return _korClient_channel_defaultTransportControlHandler(transport_p, command, commandData_p);
  }
}

/* ==== operation records ==== */

/* The three roles differ only in their open; reads and writes are the plain descriptor's. */
#define _KORCLIENT_SOCKET_RECORD(open)                                                                                 \
  _KORCLIENT_LAYER_RECORD(socket, open, _korClient_socket_flush, _korClient_writeVector, _korClient_read,              \
                          socketFdCallback)
// For outgoing connections. The write and read entries are the descriptor helpers themselves, so
// data passes through no extra step in this layer.
extern "C" const _korClient_transport_methods_t _korClient_socketFunctions =
  _KORCLIENT_SOCKET_RECORD(_korClient_socket_open);
// For listeners; the shared close works for them because their open leaves host_p null.
extern "C" const _korClient_transport_methods_t _korClient_lsocketFunctions =
  _KORCLIENT_SOCKET_RECORD(_korClient_lsocket_open);
// For accepted connections, whose descriptor must be placed in the socket record before open is
// called.
extern "C" const _korClient_transport_methods_t _korClient_socketServerFunctions =
  _KORCLIENT_SOCKET_RECORD(_korClient_socketServer_open);
