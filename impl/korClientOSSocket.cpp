// Socket and address helpers, and the host-list entry parser: the socket half of the OS layer.
//
// Every helper follows the OS-layer convention: a system failure is logged, stored as the
// calling thread's last error, and reported as KORCLIENT_FAIL (or the code named at the
// helper). Would-block is never a failure: writes report it through the count of bytes not
// taken, reads through a count of 0, connects through KORCLIENT_IN_PROGRESS.
//
// The host-list entry parser works on the entry text in place, by offsets and lengths, and
// never writes to it or reads past its terminator. Text printed from an entry goes through
// the secret mask, so the user information of a proxy never reaches a log line or a stored
// error text.

#include "_korClientCommonTypes.h"
#include "_korClientOS.h"
#include "_korClientProps.h"
#include "_korClientSession.h"
#include "_korClientTransport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <string_view>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Rooms for texts built on the stack, each counting the terminator.
constexpr int kErrTextSize = 256;    // room for one system-error text
constexpr int kMaxIovPerCall = 1024; // the system's limit of vector entries per gathered write
// These two hold what getnameinfo writes for an address and its port. The port is asked for in
// numeric form, so it needs at most six bytes: "65535" and the terminator.
constexpr size_t kHostTextRoom = 1025;
constexpr size_t kServTextRoom = 32;

// Turns an error number into text held inside the object itself, so e.text may be used only while
// e is in scope. Build it from errno, or from a saved copy, before another call can change errno.
struct SysErrText {
  char text[kErrTextSize];
  explicit SysErrText(int err) { _korClient_strError(err, text, sizeof(text)); }
};

// Any family other than AF_INET gets the IPv6 length, so a caller must have set the family before
// it relies on the result.
constexpr socklen_t sockaddrLen(int family)
{
  return family == AF_INET ? (socklen_t)sizeof(struct sockaddr_in) : (socklen_t)sizeof(struct sockaddr_in6);
}

const char *familyName(int family)
{
  return family == AF_INET ? "IPv4" : "IPv6";
}

// Logs the size the system made of a socket buffer it was asked to resize (the system may
// round or cap it).
/* The socket's buffer size for option (SO_SNDBUF or SO_RCVBUF), 0 when it cannot be read. */
int currentBufSize(int fd, int option)
{
  // Starts at 0 because the result of getsockopt is ignored: when the call fails, this is the
  // value returned.
  int current = 0;
  socklen_t len = sizeof(current);
  (void)getsockopt(fd, SOL_SOCKET, option, &current, &len);
  return current;
}

// Reads the option back after a resize because the size in force can differ from the one
// requested. A failure here is only logged at debug level and never changes the outcome of the
// setter.
void logEffectiveBufSize(int fd, int option, const char *optionName)
{
  int effective = 0;
  socklen_t len = sizeof(effective);
  if (getsockopt(fd, SOL_SOCKET, option, &effective, &len) == 0) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "%s socket option set to %d on fd %d", optionName, effective, fd);
  } else {
    SysErrText e(errno);
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Failed to get %s socket option on fd %d, error = %s", optionName, fd,
                       e.text);
  }
}

} // namespace

/* ---------------------------------------------------------------------------------------- */
/* Socket options and descriptors                                                            */
/* ---------------------------------------------------------------------------------------- */

extern "C" korClient_returnCode_t _korClient_noSigPipe(void)
{
  // A write to a socket the peer has closed must fail with EPIPE, not end the process.
  struct sigaction sa;
  // The change holds for the whole process, and it replaces whatever SIGPIPE handler was installed
  // before.
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  return sigaction(SIGPIPE, &sa, nullptr) == 0 ? KORCLIENT_OK : KORCLIENT_FAIL;
}

// Does nothing per socket: SIGPIPE is dealt with for the whole process by _korClient_noSigPipe, so
// success is reported without touching a descriptor.
extern "C" korClient_returnCode_t _korClient_setNoSigPipe(void)
{
  return KORCLIENT_OK;
}

// Turns off the delay that TCP uses to collect small writes into fuller packets, so a short
// message leaves at once instead of waiting for an acknowledgement.
extern "C" korClient_returnCode_t _korClient_setNoDelay(int fd)
{
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Enabling TCP_NODELAY on fd %d", fd);
  int one = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
    SysErrText e(errno);
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_ERROR,
                                "Setting TCP_NODELAY socket option to 1 on fd %d, error = %s", fd, e.text);
  }
  return KORCLIENT_OK;
}

// Fails for every descriptor, so a caller that asks for this option gets KORCLIENT_FAIL and a
// stored error rather than a silent no-op.
extern "C" korClient_returnCode_t _korClient_setNoSweep(int fd)
{
  (void)fd;
  return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_ERROR,
                              "Setting TPF_NOSWEEP socket option is not supported on this platform.");
}

// Resizes the send buffer unless it already has the requested size. The size in force is logged
// even after a failed resize, so the log shows what the socket is left with; the return code still
// reports the failure.
extern "C" korClient_returnCode_t _korClient_setSendBufSize(int fd, int bufSize)
{
  int current = currentBufSize(fd, SO_SNDBUF);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Changing SO_SNDBUF socket option from %d to %d on fd %d", current, bufSize,
                     fd);
  // The request is compared with what the system reports, not with what was asked for earlier.
  // Where the system rounds the size, a repeated call with the same bufSize sets the option again.
  if (current == bufSize) return KORCLIENT_OK;
  korClient_returnCode_t rc = KORCLIENT_OK;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof(bufSize)) != 0) {
    SysErrText e(errno);
    rc = _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_ERROR,
                              "SO_SNDBUF socket option to %d on fd %d, error = %s", bufSize, fd, e.text);
  }
  logEffectiveBufSize(fd, SO_SNDBUF, "SO_SNDBUF");
  return rc;
}

// Works like the send-side setter, except that a failed resize returns at once without logging the
// size in force.
extern "C" korClient_returnCode_t _korClient_setRcvBufSize(int fd, int bufSize)
{
  int current = currentBufSize(fd, SO_RCVBUF);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Setting SO_RCVBUF socket option to %d from %d on fd %d", bufSize, current,
                     fd);
  if (current == bufSize) return KORCLIENT_OK;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufSize, sizeof(bufSize)) != 0) {
    SysErrText e(errno);
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_ERROR,
                                "Setting SO_RCVBUF socket option to %d on fd %d, error = %s", bufSize, fd, e.text);
  }
  logEffectiveBufSize(fd, SO_RCVBUF, "SO_RCVBUF");
  return KORCLIENT_OK;
}

// Any nonzero enable switches the descriptor to non-blocking, zero switches it back to blocking.
// The read, write and connect helpers here report would-block only for a non-blocking descriptor;
// on a blocking one they wait.
extern "C" korClient_returnCode_t _korClient_setNonBlocking(int fd, korClient_uint64_t enable)
{
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "_korClient_setNonBlocking (fd %d, enable = %llu)", fd,
                     (unsigned long long)enable);
  // The current flags are read first because F_SETFL replaces the whole set: writing O_NONBLOCK
  // alone would drop the other status flags, such as O_APPEND.
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) {
    SysErrText e(errno);
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_ERROR,
                                "Could not get socket flags for fd %d, error = %s", fd, e.text);
  }
  flags = enable ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (fcntl(fd, F_SETFL, flags) < 0) {
    SysErrText e(errno);
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_ERROR,
                                "Could not set socket flags for fd %d, error = %s", fd, e.text);
  }
  return KORCLIENT_OK;
}

// Fetches the outcome of an earlier background operation, such as a connect that returned
// KORCLIENT_IN_PROGRESS. Returns 0 when no error is pending, the errno value when one is, and -1
// when the option cannot be read. Both nonzero cases leave a stored communication error.
extern "C" int _korClient_getAndStoreSocketErrorInfo(int fd)
{
  int pending = 0;
  socklen_t len = sizeof(pending);
  // Reading SO_ERROR also clears it, so a second call returns 0 for the same failure. Act on the
  // first result.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) {
    SysErrText e(errno);
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Failed to get SO_ERROR socket option on fd %d, error = %s", fd, e.text);
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_NOTICE,
                         "TCP connection failure for fd %d", fd);
    return -1;
  }
  if (pending != 0) {
    SysErrText e(pending);
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_INFO,
                         "TCP connection failure for fd %d, error = %s", fd, e.text);
  }
  return pending;
}

extern "C" korClient_returnCode_t _korClient_listenSocket(int fd)
{
  // The second argument is the backlog: a hint of how many connections may queue until they are
  // accepted.
  if (listen(fd, 10) != 0) {
    SysErrText e(errno);
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_ERROR,
                                "Could not listen on socket, error = %s", e.text);
  }
  return KORCLIENT_OK;
}

// Closes the descriptor and marks the caller's variable as closed with -1. A null pointer or a
// variable that is already -1 counts as success, so cleanup paths may call it more than once.
extern "C" korClient_returnCode_t _korClient_closeSocket(int *fd_p)
{
  if (fd_p == nullptr) return KORCLIENT_OK;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "_korClient_closeSocket(fd = %d)", *fd_p);
  if (*fd_p == -1) return KORCLIENT_OK;
  // The caller's variable is set to -1 before close runs, so even a failed close is not tried
  // again. A retry could hit a descriptor that another thread has meanwhile been given under the
  // same number.
  int fd = *fd_p;
  *fd_p = -1;
  if (close(fd) != 0) {
    SysErrText e(errno);
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_ERROR,
                                "Could not close socket %d, error = %s", fd, e.text);
  }
  return KORCLIENT_OK;
}

// Creates a non-blocking stream socket and binds it when a bind address with a family is given or
// alwaysBind is set. Returns the descriptor, which the caller then owns, or -1 with a stored
// error. Each failure after socket() closes the descriptor first, so none leaks.
extern "C" int _korClient_createSocket(_korClient_transportProtocol_t transProto, int family,
                                       const _korClient_sockAddr_t *bindAddr_p, korClient_bool_t alwaysBind)
{
  if ((int)transProto < (int)_KORCLIENT_TRANSPORT_PROTOCOL_TCP ||
      (int)transProto > (int)_KORCLIENT_TRANSPORT_PROTOCOL_HTTP) {
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR, "Unknown protocol type %d",
                         (int)transProto);
    return -1;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Creating socket for family %d", family);
  int fd = socket(family, SOCK_STREAM, 0);
  if (fd < 0) {
    SysErrText e(errno);
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_ERROR, "Could not create socket, error = %s",
                         e.text);
    return -1;
  }
  // Done before anything else so that a later connect cannot block the calling thread.
  if (_korClient_setNonBlocking(fd, 1) != KORCLIENT_OK) {
    close(fd);
    return -1;
  }

  // Stands in for a missing bind address. Its family of 0 is what the test below reads as "nothing
  // to bind".
  _korClient_sockAddr_storage_t noBind;
  memset(&noBind, 0, sizeof(noBind));
  const _korClient_sockAddr_storage_t *bind_p = bindAddr_p != nullptr ? &bindAddr_p->addr_storage : &noBind;
  // The usual exit for an outgoing connection: the system picks the local address and port when
  // the socket connects.
  if (!alwaysBind && bind_p->ss_family == 0) return fd;

  // With the option off, a socket bound to the IPv6 wildcard also takes IPv4 connections, as
  // mapped addresses. It has to be set before bind; afterwards the system refuses the change.
  if (bind_p->ss_family == AF_INET6) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Setting IPV6_V6ONLY on fd %d to %s", fd, "FALSE");
    int zero = 0;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero)) != 0) {
      SysErrText e(errno);
      _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_ERROR,
                           "Setting IPV6_V6ONLY socket option to %s on fd %d, error = %s", "FALSE", fd, e.text);
      close(fd);
      return -1;
    }
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Setting SO_REUSEADDR socket option on fd %d", fd);
  int one = 1;
  // Lets the port be bound again while old connections on it still sit in TIME_WAIT. Like the
  // option above, it takes effect only when set before bind.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
    SysErrText e(errno);
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_ERROR,
                         "Setting SO_REUSEADDR socket option on fd %d, error = %s", fd, e.text);
    close(fd);
    return -1;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Bind socket to port %d", (int)ntohs(_korClient_sockaddr_port(bind_p)));
  if (bind(fd, (const struct sockaddr *)bind_p, sockaddrLen(bind_p->ss_family)) != 0) {
    // Saved because errno is needed twice, for the text and for the choice of subcode, and the
    // calls in between may overwrite it. EINVAL is reported as a communication error, other values
    // as an OS error.
    int err = errno;
    SysErrText e(err);
    _KORCLIENT_FAIL_TEXT(err == EINVAL ? KORCLIENT_SUBCODE_COMMUNICATION_ERROR : KORCLIENT_SUBCODE_OS_ERROR,
                         KORCLIENT_LOG_NOTICE, "Could not bind to socket, error = %s", e.text);
    close(fd);
    return -1;
  }
  return fd;
}

// Starts a connection and sorts the result into four codes: KORCLIENT_OK when connected at once,
// KORCLIENT_IN_PROGRESS when it goes on in the background, KORCLIENT_NOT_READY for EAGAIN or
// EBUSY, and KORCLIENT_FAIL for the rest. The family in the address must be set, since the length
// passed to the system is derived from it.
extern "C" korClient_returnCode_t _korClient_connectSocket(int fd, const _korClient_sockAddr_t *addrToConnect_p)
{
  const _korClient_sockAddr_storage_t *s = &addrToConnect_p->addr_storage;
  if (connect(fd, (const struct sockaddr *)s, sockaddrLen(s->ss_family)) == 0) return KORCLIENT_OK;
  int err = errno;
  // An interrupted non-blocking connect carries on in the background, just like EINPROGRESS.
  if (err == EINPROGRESS || err == EINTR) return KORCLIENT_IN_PROGRESS;
  SysErrText e(err);
  // These two get a code of their own, so a caller can tell a temporary shortage from a refused
  // connection. The error is stored all the same.
  if (err == EAGAIN || err == EBUSY) {
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_INFO,
                         "TCP connection failure for fd %d, error = %s", fd, e.text);
    return KORCLIENT_NOT_READY;
  }
  return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_NOTICE,
                              "TCP connection failure for fd %d, error = %s", fd, e.text);
}

// Accepts one connection and fills the remote record with its address and a printable name. On
// failure *newFd_p is -1 and the record is all zero, so no stale pointer is left in it. The new
// descriptor is not switched to non-blocking here.
extern "C" korClient_returnCode_t _korClient_acceptSocket(int listenFd, int *newFd_p,
                                                          _korClient_sockAddr_t *remoteAddr_p)
{
  remoteAddr_p->transProto = _KORCLIENT_TRANSPORT_PROTOCOL_TCP;
  socklen_t addrLen = sizeof(remoteAddr_p->addr_storage);
  int newFd = accept(listenFd, (struct sockaddr *)&remoteAddr_p->addr_storage, &addrLen);
  // Taken at once because the log call below runs before the result is checked and may change
  // errno.
  int err = errno;
  *newFd_p = newFd;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "_korClient_acceptSocket(listenFd = %d, newFd = %d)", listenFd, newFd);
  if (newFd < 0) {
    SysErrText e(err);
    memset(remoteAddr_p, 0, sizeof(*remoteAddr_p));
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_ERROR,
                                "Could not accept on socket, error = %s", e.text);
  }
  char host[kHostTextRoom];
  // NI_NUMERICHOST keeps this to formatting the address; without it a reverse name lookup could
  // stall the accepting thread. When it fails the connection is still accepted, and the name is
  // just "client - ".
  if (getnameinfo((const struct sockaddr *)&remoteAddr_p->addr_storage, addrLen, host, sizeof(host), nullptr, 0,
                  NI_NUMERICHOST) != 0) {
    host[0] = '\0';
  }
  constexpr size_t kRemoteTextRoom = 64;
  // The text is on the heap because the record keeps it after this function returns. Without it
  // the connection is given up: the new descriptor is closed and the record zeroed.
  char *text = (char *)malloc(kRemoteTextRoom);
  if (text == nullptr) {
    memset(remoteAddr_p, 0, sizeof(*remoteAddr_p));
    close(newFd);
    *newFd_p = -1;
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                "Could not allocate memory for host string after accept on socket");
  }
  // "client - " takes 9 characters and the host at most 54, which makes 63 and leaves the last of
  // the 64 bytes for the terminator.
  snprintf(text, kRemoteTextRoom, "client - %.54s", host); // at most 63 characters
  // host_p and hostname_p share this one block, so it must be freed once, through one of them. In
  // a parsed host-list entry hostname_p likewise points into the entry's text and is not a block
  // of its own.
  remoteAddr_p->host_p = text;
  remoteAddr_p->hostname_p = text;
  remoteAddr_p->hostname_len = strlen(text);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_acceptSocket(fd = %d, remote Host '%s')", newFd, text);
  return KORCLIENT_OK;
}

/* ---------------------------------------------------------------------------------------- */
/* Reading and writing                                                                       */
/* ---------------------------------------------------------------------------------------- */

namespace {

// Valid only for a transport whose transData_p holds the socket state; the cast is not checked.
inline _korClient_transportSocket_t *socketState(_korClient_transport_t *transport_p)
{
  return (_korClient_transportSocket_t *)transport_p->transData_p;
}

// The I/O vector segment is laid out like the system's iovec, so a chunk of it is handed to
// writev as it is; where that does not hold, the chunk is converted on the stack.
constexpr bool kIoVectorIsIovec = sizeof(_korClient_ioVector_t) == sizeof(struct iovec) &&
                                  offsetof(_korClient_ioVector_t, base_p) == offsetof(struct iovec, iov_base) &&
                                  offsetof(_korClient_ioVector_t, len) == offsetof(struct iovec, iov_len) &&
                                  sizeof(((_korClient_ioVector_t *)nullptr)->len) == sizeof(size_t);

/* Vectors of small segments (a frame's header and body, a batch of small frames) are copied
 * into one buffer and written with one segment: the kernel's cost grows with the number of
 * segments far more than a copy of a few kilobytes costs here. */
constexpr korClient_uint64_t kGatherLimit = 8192;

// Writes one chunk of segments with a single system call and returns what that call returned, with
// errno intact for the caller. chunkBytes must be the exact sum of the segment lengths, because it
// alone decides that the copy below fits its buffer. count may not exceed kMaxIovPerCall.
ssize_t writeChunk(int fd, const _korClient_ioVector_t *v, int count, korClient_uint64_t chunkBytes)
{
  ssize_t n;
  // A single segment skips the copy, which would gain nothing. Two segments of 16 and 500 bytes
  // make 516, so they are copied and sent with one write; 16 and 9000 make 9016, which is over
  // 8192, so they go to writev.
  if (count > 1 && chunkBytes <= kGatherLimit) {
    uint8_t buf[kGatherLimit];
    size_t used = 0;
    for (int i = 0; i < count; ++i) {
      // An empty segment may have a null base, and memcpy must not be given a null pointer even
      // for zero bytes.
      if (v[i].len != 0) memcpy(buf + used, v[i].base_p, (size_t)v[i].len);
      used += (size_t)v[i].len;
    }
    // EINTR here means that the signal came before any byte was taken, so repeating the same write
    // cannot send data twice.
    do {
      n = write(fd, buf, used);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  if constexpr (kIoVectorIsIovec) {
    do {
      n = writev(fd, (const struct iovec *)(const void *)v, count);
    } while (n < 0 && errno == EINTR);
  } else {
    // The array has room for kMaxIovPerCall entries, the same bound that _korClient_writeVector
    // puts on count.
    struct iovec iov[kMaxIovPerCall];
    for (int i = 0; i < count; ++i) {
      iov[i].iov_base = (void *)v[i].base_p;
      iov[i].iov_len = (size_t)v[i].len;
    }
    do {
      n = writev(fd, iov, count);
    } while (n < 0 && errno == EINTR);
  }
  return n;
}

} // namespace

// Writes the segments in order, in chunks of at most kMaxIovPerCall. On entry *bytesToWrite_p is
// the total length of the vector; on success it is the number of bytes the socket did not take, so
// 0 means all was written. The vector itself is not changed, so the caller must work out where to
// resume. On failure the count keeps its entry value.
extern "C" korClient_returnCode_t _korClient_writeVector(_korClient_transport_t *transport_p,
                                                         _korClient_ioVector_pt ioVector,
                                                         korClient_uint32_t vectorCount,
                                                         korClient_uint32_t *bytesToWrite_p)
{
  int fd = socketState(transport_p)->fd;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_writeVector: vectorCount=%d, bytesToWrite=%d", (int)vectorCount,
                     (int)*bytesToWrite_p);
  korClient_uint64_t written = 0;
  korClient_uint32_t done = 0;
  while (done < vectorCount) {
    // A vector of 2500 segments goes out in chunks of 1024, 1024 and 452.
    int count =
      (int)((vectorCount - done) < (korClient_uint32_t)kMaxIovPerCall ? (vectorCount - done) : kMaxIovPerCall);
    korClient_uint64_t chunkBytes = 0;
    // Summed here because a short write can only be recognised by comparing the system's count
    // with the length of the chunk.
    for (int i = 0; i < count; ++i) chunkBytes += ioVector[done + i].len;
    ssize_t n = writeChunk(fd, &ioVector[done], count, chunkBytes);
    if (n < 0) {
      int err = errno;
      // A full socket buffer ends the loop but not the call: chunks written before it still count,
      // and the remainder is reported below.
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      SysErrText e(err);
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_INFO,
                                  "Could not vector write to socket %d, error = %s", fd, e.text);
    }
    written += (korClient_uint64_t)n;
    // Going on to the next chunk after a short write would leave a gap in the byte stream. A chunk
    // of only empty segments has n and chunkBytes both 0, so it passes this test and the loop
    // moves on.
    if ((korClient_uint64_t)n < chunkBytes) break; // the rest waits for the next writable event
    done += (korClient_uint32_t)count;
  }
  *bytesToWrite_p = written >= *bytesToWrite_p ? 0 : *bytesToWrite_p - (korClient_uint32_t)written;
  return KORCLIENT_OK;
}

// Reads once into buf_p. On entry *bytesRead_p is the room in the buffer, on return the bytes
// received. KORCLIENT_OK with 0 bytes means that nothing is there yet; the end of the stream is a
// failure, so a caller can tell the two apart.
extern "C" korClient_returnCode_t _korClient_read(_korClient_transport_t *transport_p, korClient_uint8_t *buf_p,
                                                  korClient_uint32_t *bytesRead_p)
{
  _korClient_transportSocket_t *sock_p = socketState(transport_p);
  int fd = sock_p->fd;
  korClient_uint32_t room = *bytesRead_p;
  *bytesRead_p = 0;
  // Has to be caught before the system call: read returns 0 for a zero-length request, which would
  // be taken below for a peer that closed the connection.
  if (room == 0) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Read called on fd %d with 0 size", fd);
    return KORCLIENT_OK;
  }
  ssize_t n;
  do {
    n = read(fd, buf_p, room);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    *bytesRead_p = (korClient_uint32_t)n;
    return KORCLIENT_OK;
  }
  if (n == 0) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_INFO,
                                "Peer closed socket, fd %d, cannot read", fd);
  }
  int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK) return KORCLIENT_OK;
  SysErrText e(err);
  // The level comes from the socket state, so the owner of the transport decides how loudly a
  // broken connection is logged.
  return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, sock_p->socketFailLogLevel,
                              "%s: Could not read from socket %d, error = %s",
                              transport_p->name_p ? transport_p->name_p : "", fd, e.text);
}

// Writes one buffer with one successful system call at most. *bytesToWrite_p goes from the length
// of the buffer to what is left: with 1000 bytes of which the socket takes 600, it becomes 400 and
// the caller continues at offset 600. Would-block leaves it unchanged and still returns
// KORCLIENT_OK.
extern "C" korClient_returnCode_t _korClient_write(int fd, const void *buf_p, korClient_uint32_t *bytesToWrite_p,
                                                   korClient_log_level_t logLevel)
{
  ssize_t n;
  do {
    n = write(fd, buf_p, *bytesToWrite_p);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) {
    *bytesToWrite_p -= (korClient_uint32_t)n;
    return KORCLIENT_OK;
  }
  int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK) return KORCLIENT_OK;
  SysErrText e(err);
  return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, logLevel,
                              "Could not write to socket %d, error = %s", fd, e.text);
}

extern "C" const char *_korClient_getTCPtransportName(void)
{
  return "TCP";
}

/* ---------------------------------------------------------------------------------------- */
/* Addresses                                                                                 */
/* ---------------------------------------------------------------------------------------- */

extern "C" sa_family_t _korClient_sockaddr_family(const _korClient_sockAddr_storage_t *s)
{
  return s->ss_family;
}

extern "C" sa_family_t *_korClient_sockaddr_family_p(_korClient_sockAddr_storage_t *s)
{
  return &s->ss_family;
}

// The port is in network byte order, as stored; callers here apply ntohs before printing it. A
// family other than AF_INET6 is read with the IPv4 layout, so the family must be set first.
extern "C" in_port_t _korClient_sockaddr_port(const _korClient_sockAddr_storage_t *s)
{
  return s->ss_family == AF_INET6 ? ((const struct sockaddr_in6 *)s)->sin6_port
                                  : ((const struct sockaddr_in *)s)->sin_port;
}

// Gives write access to the port in place. The value stored must already be in network order, and
// the family must be final, since it selects the structure that the pointer leads into.
extern "C" in_port_t *_korClient_sockaddr_port_p(_korClient_sockAddr_storage_t *s)
{
  return s->ss_family == AF_INET6 ? &((struct sockaddr_in6 *)s)->sin6_port : &((struct sockaddr_in *)s)->sin_port;
}

extern "C" socklen_t _korClient_sockaddr_size(const _korClient_sockAddr_storage_t *s)
{
  return sockaddrLen(s->ss_family);
}

// Writes the wildcard address and leaves the port alone. An IPv4 address stays IPv4; a storage of
// any other family, a zeroed one included, becomes IPv6.
extern "C" void _korClient_sockaddr_setany(_korClient_sockAddr_storage_t *s)
{
  if (s->ss_family == AF_INET) {
    ((struct sockaddr_in *)s)->sin_addr.s_addr = htonl(INADDR_ANY);
  } else {
    s->ss_family = AF_INET6;
    ((struct sockaddr_in6 *)s)->sin6_addr = in6addr_any;
  }
}

// Replaces only the binary address, with the port inside it. The record's names, protocol, flags
// and separate port field stay as they are.
extern "C" void _korClient_sockaddr_setINetAddr(_korClient_sockAddr_t *sockAddr_p,
                                                const _korClient_sockAddr_storage_t *s)
{
  memcpy(&sockAddr_p->addr_storage, s, sizeof(sockAddr_p->addr_storage));
}

extern "C" int _korClient_sockaddr_getnameinfo(const _korClient_sockAddr_storage_t *s, socklen_t addrLen, char *host,
                                               socklen_t hostLen, char *serv, socklen_t servLen, int flags)
{
  return getnameinfo((const struct sockaddr *)s, addrLen, host, hostLen, serv, servLen, flags);
}

// Puts a port into the addresses of entries that name none. The list ends at the first entry
// without host text, or after _KORCLIENT_MAX_HOSTS entries.
extern "C" void _korClient_updateSockAddr(_korClient_sockAddr_t *connectAddr_a, int port)
{
  for (int i = 0; i < _KORCLIENT_MAX_HOSTS; ++i) {
    _korClient_sockAddr_t *entry_p = &connectAddr_a[i];
    if (entry_p->host_p == nullptr) break;
    // The entry's own port field stays 0, which still marks it as "no port given", so a later call
    // with another port updates the address again.
    if (entry_p->port == 0) *_korClient_sockaddr_port_p(&entry_p->addr_storage) = htons((uint16_t)port);
  }
}

extern "C" int _korClient_digit_to_int(char c)
{
  return (c >= '0' && c <= '9') ? c - '0' : -1;
}

extern "C" int _korClient_hex_to_int(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Converts address text to its binary form and returns the number of bytes written, 4 or 16,
// unlike inet_pton, which returns 1. Bad input gives 0; a failure of inet_pton itself passes on
// its own 0 or negative code. Test for a result above 0.
extern "C" int _korClient_pton(int family, const char *ip_p, void *dest_p, size_t destLen)
{
  if ((family != AF_INET && family != AF_INET6) || ip_p == nullptr || dest_p == nullptr) return 0;
  size_t needed = family == AF_INET ? 4 : 16;
  const char *familyText = family == AF_INET ? "Ipv4" : "Ipv6";
  if (destLen < needed) {
    _KORCLIENT_LOG(
      KORCLIENT_LOG_CATEGORY_APP, KORCLIENT_LOG_DEBUG,
      "_korClient_pton target buffer to small for ip '%s', given buffer size '%d' required buffer size '%d' for "
      "family '%s'",
      ip_p, (int)destLen, (int)needed, familyText);
    return 0;
  }
  // 45 characters is the longest text an IPv6 address can have: INET6_ADDRSTRLEN is 46 with the
  // terminator. Looking at no more than 46 bytes also bounds the scan of an overlong string.
  if (strnlen(ip_p, 46) > 45) return 0;
  int rc = inet_pton(family, ip_p, dest_p);
  if (rc == 1) return (int)needed;
  _KORCLIENT_LOG(
    KORCLIENT_LOG_CATEGORY_APP, KORCLIENT_LOG_DEBUG,
    "_korClient_pton failed to write network address of ip '%s' to buffer size '%d', required buffer size '%d' "
    "for family '%s', rc=%d%s",
    ip_p, (int)destLen, (int)needed, familyText, rc, rc == 0 ? ", Reason: 'Not in presentation format'" : "");
  return rc;
}

// Cuts port, path and brackets off a host by writing terminators into the copy, and returns the
// start of the bare host. "[::1]:55555" becomes "::1" with *numeric_ipv6 set to 1; "host:55555/x"
// becomes "host". A scheme must be gone already, since "tcp:host" would give "tcp". The result may
// be copy_p + 1, so free copy_p and not the result.
extern "C" char *_korClient_isolateHostForLookup(char *copy_p, korClient_bool_t *numeric_ipv6)
{
  if (numeric_ipv6 != nullptr) *numeric_ipv6 = 0;
  if (copy_p == nullptr) return nullptr;
  char *open_p = strchr(copy_p, '[');
  char *close_p = strchr(copy_p, ']');
  char *colon_p = strchr(copy_p, ':');
  // When the first colon lies between the brackets it belongs to the address, so the port colon is
  // looked for after the closing bracket.
  if (open_p != nullptr && close_p != nullptr && colon_p != nullptr && open_p < colon_p && colon_p < close_p) {
    colon_p = strchr(close_p, ':');
  }
  if (colon_p != nullptr) *colon_p = '\0';
  char *slash_p = strchr(copy_p, '/');
  if (slash_p != nullptr) *slash_p = '\0';
  if (copy_p[0] == '[') {
    char *end_p = strchr(copy_p, ']');
    if (end_p != nullptr) {
      *end_p = '\0';
      if (numeric_ipv6 != nullptr) *numeric_ipv6 = 1;
      return copy_p + 1;
    }
  }
  return copy_p;
}

// The separator is the first "%" outside a bracketed IPv6 literal (where "%" is a zone mark).
// Neither the router's host nor its port or path may hold a "%" of their own, so whatever
// follows the separator, the user information of the proxy included, cannot move it: a "%"
// in a proxy password is never taken for the separator.
extern "C" char *_korClient_getProxyHostSeparator(const char *s)
{
  if (s == nullptr) return nullptr;
  for (const char *p = s; *p != '\0'; ++p) {
    if (*p == '[') {
      const char *close_p = strchr(p, ']');
      if (close_p != nullptr) {
        p = close_p;
        continue;
      }
    }
    if (*p == '%') return (char *)p;
  }
  return nullptr;
}

// Rebuilds the list from a getaddrinfo answer and frees what the list held before, so the list
// must start out zeroed or hold an array from an earlier call. Order is kept, ports are left 0,
// and answers that are neither IPv4 nor IPv6 are skipped. Running out of memory is only logged
// here; _korClient_getAddrInfo stores the error.
extern "C" korClient_returnCode_t _korClient_sockAddrList_from_ai(_korClient_sockAddrStorage_list_t *list_p,
                                                                  const struct addrinfo *info_p)
{
  free(list_p->addr_storage_a);
  list_p->addr_storage_a = nullptr;
  list_p->size = 0;
  size_t answers = 0;
  for (const struct addrinfo *ai = info_p; ai != nullptr; ai = ai->ai_next) ++answers;
  // No answers leaves the list empty: an all-zero address would connect to this very host.
  if (answers == 0) return KORCLIENT_OK;
  // Sized for all the answers, though fewer may be used. calloc leaves the fields that are not
  // copied, the port among them, at zero.
  list_p->addr_storage_a = (_korClient_sockAddr_storage_t *)calloc(answers, sizeof(_korClient_sockAddr_storage_t));
  if (list_p->addr_storage_a == nullptr) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, "Out of memory for host address list, size %d", (int)answers);
    return KORCLIENT_FAIL;
  }
  korClient_uint32_t copied = 0;
  for (const struct addrinfo *ai = info_p; ai != nullptr; ai = ai->ai_next) {
    // copied moves on only when an entry is taken, so a skipped answer leaves no hole. The length
    // tests make sure that the source is big enough for the structure it is read as.
    _korClient_sockAddr_storage_t *dst = &list_p->addr_storage_a[copied];
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(struct sockaddr_in)) {
      auto *in = (struct sockaddr_in *)dst;
      in->sin_family = AF_INET;
      in->sin_addr = ((const struct sockaddr_in *)ai->ai_addr)->sin_addr;
      ++copied;
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(struct sockaddr_in6)) {
      auto *in6 = (struct sockaddr_in6 *)dst;
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = ((const struct sockaddr_in6 *)ai->ai_addr)->sin6_addr;
      // A link-local address is ambiguous without its scope, so a connect to it would fail if this
      // were dropped.
      in6->sin6_scope_id = ((const struct sockaddr_in6 *)ai->ai_addr)->sin6_scope_id;
      ++copied;
    }
  }
  // The size counts usable entries, not allocated ones. With none the array is released too, so an
  // empty list never owns memory.
  list_p->size = copied;
  if (copied == 0) {
    free(list_p->addr_storage_a);
    list_p->addr_storage_a = nullptr;
  }
  return KORCLIENT_OK;
}

// Resolves a host, with or without port and brackets, into the caller's list. KORCLIENT_OK means
// that the list has at least one address, so callers may use the first without checking. If the
// lookup itself fails, the list is left as it was. The caller frees the array.
extern "C" korClient_returnCode_t _korClient_getAddrInfo(const char *host_p,
                                                         _korClient_sockAddrStorage_list_t *theAddr_p)
{
  if (host_p == nullptr) host_p = "";
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_getAddrInfo called for %s", host_p);
  // The isolating step writes terminators into the text, so it works on a copy and host_p stays
  // whole for the messages.
  char *copy_p = strdup(host_p);
  if (copy_p == nullptr) {
    return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                           "Could not allocate memory for host '%s'", host_p);
  }
  korClient_bool_t numericIpv6 = 0;
  const char *lookup_p = _korClient_isolateHostForLookup(copy_p, &numericIpv6);
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  // Without a socket type the system may return the same address once for each type, and the list
  // would hold duplicates.
  hints.ai_socktype = SOCK_STREAM;
  // A bracketed host can only be IPv6, so the lookup is limited to that family; other names may
  // yield both families.
  hints.ai_family = numericIpv6 ? AF_INET6 : AF_UNSPEC;
  struct addrinfo *info_p = nullptr;
  int rc = getaddrinfo(lookup_p, nullptr, &hints, &info_p);
  korClient_returnCode_t result = KORCLIENT_OK;
  if (rc == 0) {
    result = _korClient_sockAddrList_from_ai(theAddr_p, info_p);
    freeaddrinfo(info_p);
    if (result == KORCLIENT_OK && theAddr_p->size == 0) {
      result =
        _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_INFO,
                             "getaddrinfo did not return any addresses for host = '%s' from '%s'", lookup_p, host_p);
    } else if (result != KORCLIENT_OK) {
      _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                           "Out of memory for host address list of host = '%s' from '%s'", lookup_p, host_p);
    }
  } else {
    int sysErr = errno;
    char errText[kErrTextSize];
    snprintf(errText, sizeof(errText), "%s (%d)", gai_strerror(rc), rc);
    // For EAI_SYSTEM the real cause is in errno rather than in rc, so it is stored first under its
    // own text. The general failure with the host name follows in either case.
    if (rc == EAI_SYSTEM) _korClient_logAndStoreSystemError(sysErr, "getaddrinfo did not work, error = '%s");
    if (rc == EAI_SYSTEM || rc == EAI_MEMORY) {
      _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_ERROR,
                           "getaddrinfo did not work, host ='%s' from '%s', error = %s", lookup_p, host_p, errText);
    } else {
      _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OS_ERROR, KORCLIENT_LOG_INFO,
                           "getaddrinfo did not work, host = '%s' from '%s', error = %s", lookup_p, host_p, errText);
    }
    result = KORCLIENT_FAIL;
  }
  // lookup_p points into this copy, so it can be freed only after the last message that prints
  // lookup_p.
  free(copy_p);
  return result;
}

extern "C" char *_korClient_sockAddrStorage_getIpAddrAsString(const _korClient_sockAddr_storage_t *s, char *dest_p,
                                                              size_t destLen)
{
  if (dest_p == nullptr) return nullptr;
  int family = s->ss_family;
  size_t room = family == AF_INET ? INET_ADDRSTRLEN : INET6_ADDRSTRLEN;
  char text[INET6_ADDRSTRLEN];
  const void *addr_p = family == AF_INET ? (const void *)&((const struct sockaddr_in *)s)->sin_addr
                                         : (const void *)&((const struct sockaddr_in6 *)s)->sin6_addr;
  // Converts into a local buffer of full size first, because inet_ntop fails outright when the
  // room is short, and this function promises a cut text instead. An unknown family fails here as
  // well.
  if (inet_ntop(family, addr_p, text, (socklen_t)room) == nullptr) {
    _KORCLIENT_LOG_SDK(
      KORCLIENT_LOG_DEBUG,
      "_korClient_sockAddrStorage_getIpAddrAsString failed to convert address to string: famliy = %d('%s'), len "
      "= '%d', storage_p = %p",
      family, familyName(family), (int)room, (const void *)s);
    return nullptr;
  }
  // With no room not even a terminator can be written, so the buffer is returned untouched. The
  // check also keeps destLen - 1 below from wrapping around.
  if (destLen == 0) return dest_p;
  size_t n = strnlen(text, sizeof(text));
  if (n > destLen - 1) n = destLen - 1;
  memcpy(dest_p, text, n);
  dest_p[n] = '\0';
  if (destLen < room) {
    _KORCLIENT_LOG_SDK(
      KORCLIENT_LOG_DEBUG,
      "_korClient_sockAddrStorage_getIpAddrAsString given buffer dest_p = %p is not large enough for ip address "
      "string('%s'), destLen = %d, storage_p = %p, family = %d('%s'), minimum length = '%d'",
      (void *)dest_p, text, (int)destLen, (const void *)s, family, familyName(family), (int)room);
  }
  return dest_p;
}

namespace {

// snprintf's count can exceed the room; callers advance by it, so it is capped at what was written.
int cappedCount(int n, size_t bufSize)
{
  if (n < 0) return 0;
  // Without this test bufSize - 1 below would wrap around. As an example of the cap, a count of
  // 100 for a 64-byte buffer becomes 63.
  if (bufSize == 0) return 0;
  if ((size_t)n >= bufSize) return (int)(bufSize - 1);
  return n;
}

} // namespace

extern "C" korClient_returnCode_t _korClient_getSockAddrAsString(const _korClient_sockAddr_t *theAddr_p, char *buf_p,
                                                                 size_t bufSize, int *numAdded_p)
{
  if (numAdded_p != nullptr) *numAdded_p = 0;
  if (buf_p == nullptr || bufSize == 0) return KORCLIENT_FAIL;
  buf_p[0] = '\0';
  char host[kHostTextRoom] = "";
  char serv[kServTextRoom] = "";
  const _korClient_sockAddr_storage_t *s = &theAddr_p->addr_storage;
  // A storage of another family would be rejected by getnameinfo anyway; host and port then stay
  // empty and only the name carries information.
  if (s->ss_family == AF_INET || s->ss_family == AF_INET6) {
    if (getnameinfo((const struct sockaddr *)s, sockaddrLen(s->ss_family), host, sizeof(host), serv, sizeof(serv),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      host[0] = '\0';
      serv[0] = '\0';
    }
  }
  // The host field is a slice of the entry text: print exactly its length.
  int nameLen = theAddr_p->hostname_p != nullptr ? (int)theAddr_p->hostname_len : 0;
  const char *name_p = theAddr_p->hostname_p != nullptr ? theAddr_p->hostname_p : "";
  bool v4 = s->ss_family == AF_INET;
  int n;
  switch (theAddr_p->transProto) {
    case _KORCLIENT_TRANSPORT_PROTOCOL_TCP:
    case _KORCLIENT_TRANSPORT_PROTOCOL_HTTP:
      n = snprintf(buf_p, bufSize, v4 ? "hostname '%.*s' IP %s:%s" : "hostname '%.*s' IP [%s]:%s", nameLen, name_p,
                   host, serv);
      break;
    case _KORCLIENT_TRANSPORT_PROTOCOL_TCP_LISTEN:
      n = snprintf(buf_p, bufSize, v4 ? "listen '%.*s'  %s:%s" : "listen '%.*s'  [%s]:%s", nameLen, name_p, host, serv);
      break;
    case _KORCLIENT_TRANSPORT_PROTOCOL_SHM:
      n = snprintf(buf_p, bufSize, "shared memory");
      break;
    default:
      buf_p[0] = '\0';
      return _KORCLIENT_FAIL(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR, "Bad transport protocol of %d",
                             (int)theAddr_p->transProto);
  }
  if (numAdded_p != nullptr) *numAdded_p = cappedCount(n, bufSize);
  return KORCLIENT_OK;
}

extern "C" korClient_returnCode_t _korClient_getSockNameAsIpPortString(int fd, const _korClient_sockAddr_t *theAddr_p,
                                                                       char *buf_p, size_t bufSize)
{
  if (buf_p == nullptr || bufSize == 0) return KORCLIENT_FAIL;
  buf_p[0] = '\0';
  korClient_returnCode_t rc = KORCLIENT_OK;
  switch (theAddr_p->transProto) {
    case _KORCLIENT_TRANSPORT_PROTOCOL_TCP:
    case _KORCLIENT_TRANSPORT_PROTOCOL_TCP_LISTEN:
    case _KORCLIENT_TRANSPORT_PROTOCOL_HTTP: {
      _korClient_sockAddr_storage_t local;
      memset(&local, 0, sizeof(local));
      socklen_t len = sizeof(local);
      if (getsockname(fd, (struct sockaddr *)&local, &len) != 0) {
        SysErrText e(errno);
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Could not get socket name for fd, error = %s", e.text);
        rc = KORCLIENT_FAIL;
        break;
      }
      // The conversion and the port accessor below treat a family that is not IPv4 as IPv6, so
      // others are turned away first.
      if (local.ss_family != AF_INET && local.ss_family != AF_INET6) {
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Unsupported socket family '%d' could not get socket name for fd[%d]",
                           (int)local.ss_family, fd);
        rc = KORCLIENT_FAIL;
        break;
      }
      char ip[INET6_ADDRSTRLEN];
      if (_korClient_sockAddrStorage_getIpAddrAsString(&local, ip, sizeof(ip)) == nullptr) {
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Could not get socket name for fd[%d]", fd);
        break;
      }
      const char *word = theAddr_p->transProto == _KORCLIENT_TRANSPORT_PROTOCOL_TCP_LISTEN ? "listen" : "IP";
      snprintf(buf_p, bufSize, local.ss_family == AF_INET ? "%s %s:%d" : "%s [%s]:%d", word, ip,
               (int)ntohs(_korClient_sockaddr_port(&local)));
      break;
    }
    case _KORCLIENT_TRANSPORT_PROTOCOL_SHM:
      snprintf(buf_p, bufSize, "shm:");
      break;
    default:
      rc = _KORCLIENT_FAIL(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR, "Bad transport protocol of %d",
                           (int)theAddr_p->transProto);
      break;
  }
  buf_p[bufSize - 1] = '\0';
  return rc;
}

/* ---------------------------------------------------------------------------------------- */
/* Host-list entry parser                                                                    */
/* ---------------------------------------------------------------------------------------- */

namespace {

// One scheme of the host list and what it decides: the transport, whether TLS is used, and whether
// the HTTP layer is on, which is also what permits a path.
struct Scheme {
  std::string_view name;
  _korClient_transportProtocol_t proto;
  bool ssl;
  bool http;
};

// Names are matched whole, so the order of the rows does not matter, even though "tcp" is the
// start of "tcps". Listening WebSocket schemes use the TCP_LISTEN transport with the http flag, so
// they accept both "*" and a path.
constexpr Scheme kSchemes[] = {
  {"tcp", _KORCLIENT_TRANSPORT_PROTOCOL_TCP, false, false},
  {"tcps", _KORCLIENT_TRANSPORT_PROTOCOL_TCP, true, false},
  {"shm", _KORCLIENT_TRANSPORT_PROTOCOL_SHM, false, false},
  {"listen", _KORCLIENT_TRANSPORT_PROTOCOL_TCP_LISTEN, false, false},
  {"listens", _KORCLIENT_TRANSPORT_PROTOCOL_TCP_LISTEN, true, false},
  {"http", _KORCLIENT_TRANSPORT_PROTOCOL_HTTP, false, true},
  {"ws", _KORCLIENT_TRANSPORT_PROTOCOL_HTTP, false, true},
  {"https", _KORCLIENT_TRANSPORT_PROTOCOL_HTTP, true, true},
  {"wss", _KORCLIENT_TRANSPORT_PROTOCOL_HTTP, true, true},
  {"wslisten", _KORCLIENT_TRANSPORT_PROTOCOL_TCP_LISTEN, false, true},
  {"wsslisten", _KORCLIENT_TRANSPORT_PROTOCOL_TCP_LISTEN, true, true},
};

constexpr std::string_view kSocks5Schema = "socks5://";
constexpr std::string_view kHttpcSchema = "httpc://";

bool equalsNoCase(std::string_view a, std::string_view b)
{
  // The lengths are compared first because the views are not terminated at their end, and because
  // strncasecmp alone would accept "tcps" for "tcp".
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

const Scheme *findScheme(std::string_view text)
{
  for (const Scheme &s : kSchemes) {
    if (equalsNoCase(text, s.name)) return &s;
  }
  return nullptr;
}

// A port as the C language writes integers: decimal, "0x" hexadecimal or leading-"0" octal,
// consumed completely, 1 to 65535. Signs and blanks are not part of a port.
bool parsePort(std::string_view t, int *port_p)
{
  _korClient_number_t num;
  // The scanner returns how many characters it used, so anything left over, as in "80x", rejects
  // the port. Refusing 0 lets the value 0 stand for "no port given" in the address record.
  if (_korClient_scanNumber(t.data(), t.size(), _KORCLIENT_NUM_STRICT, &num) != t.size() || t.empty() || num.overflow ||
      num.magnitude < 1 || num.magnitude > 65535) {
    return false;
  }
  *port_p = (int)num.magnitude;
  return true;
}

} // namespace

// Copies an entry for a log or error text with the user information of its proxy (everything
// between the proxy's "://" and the last "@") replaced by the secret mask.
extern "C" const char *_korClient_maskHostEntry(const char *entry_p, char *buf_p, size_t bufSize)
{
  if (buf_p == nullptr || bufSize == 0) return "";
  buf_p[0] = '\0';
  if (entry_p == nullptr) return buf_p;
  std::string_view entry(entry_p);
  const char *sep_p = _korClient_getProxyHostSeparator(entry_p);
  size_t userStart = std::string_view::npos;
  size_t at = std::string_view::npos;
  if (sep_p != nullptr) {
    size_t sep = (size_t)(sep_p - entry_p);
    size_t scheme = entry.find("://", sep);
    // The search goes from the end because a password may itself contain "@"; stopping at the
    // first one would print the rest of the password.
    at = entry.rfind('@');
    if (at != std::string_view::npos && at > sep)
      userStart = scheme != std::string_view::npos && scheme < at ? scheme + 3 : sep + 1;
  }
  if (userStart == std::string_view::npos) {
    snprintf(buf_p, bufSize, "%s", entry_p);
  } else {
    // User information of no length is handed over as an empty string, since entry_p + userStart
    // would otherwise point at the "@" and the text behind it.
    const char *userInfo_p = at > userStart ? entry_p + userStart : "";
    snprintf(buf_p, bufSize, "%.*s%s%s", (int)userStart, entry_p, _korClient_maskSecret(userInfo_p), entry_p + at);
  }
  return buf_p;
}

// Splits one entry of the form [scheme:][//]host[:port][/path][%proxy] into the record. hostname_p
// and path_p are slices of host_p without a terminator, so use their lengths and keep host_p alive
// as long as the record. With validate set, the host is also resolved. A failure may leave the
// record partly filled, so it must not be used then.
extern "C" korClient_returnCode_t _korClient_initInetSocketStruct(const char *host_p, _korClient_sockAddr_t *sockAddr_p,
                                                                  korClient_bool_t validate)
{
  if (sockAddr_p == nullptr || host_p == nullptr) {
    return _KORCLIENT_FAIL_NULL("Null host string '%p' or address '%p'", (const void *)host_p, (void *)sockAddr_p);
  }
  // 1. Reset everything the parse decides.
  memset(&sockAddr_p->addr_storage, 0, sizeof(sockAddr_p->addr_storage));
  // A family has to be in place before step 10 stores the port, and it makes an unresolved entry
  // an IPv4 address of zero. host_p and compressionOn are not reset; host_p may be the very text
  // being parsed.
  sockAddr_p->addr_storage.ss_family = AF_INET;
  sockAddr_p->transProto = _KORCLIENT_TRANSPORT_PROTOCOL_TCP;
  sockAddr_p->port = 0;
  sockAddr_p->sslOn = 0;
  sockAddr_p->httpOn = 0;
  sockAddr_p->socks5ProxyOn = 0;
  sockAddr_p->httpcProxyOn = 0;
  sockAddr_p->hostname_p = nullptr;
  sockAddr_p->hostname_len = 0;
  sockAddr_p->path_p = nullptr;
  sockAddr_p->path_len = 0;

  // 2. An empty entry is the IPv4 wildcard.
  if (host_p[0] == '\0') {
    _korClient_sockaddr_setany(&sockAddr_p->addr_storage);
    return KORCLIENT_OK;
  }

  // 3. The host part ends at the proxy separator.
  const std::string_view entry(host_p);
  const char *sep_p = _korClient_getProxyHostSeparator(host_p);
  // Cutting the proxy off first keeps its colons, slashes and "@" out of the host, port and path
  // searches that follow.
  const std::string_view hostPart = sep_p != nullptr ? entry.substr(0, (size_t)(sep_p - host_p)) : entry;

  // 4. An optional leading "//".
  std::string_view rest = hostPart;
  if (rest.size() > 2 && rest.substr(0, 2) == "//") rest.remove_prefix(2);

  // 5. The scheme is the text before the first ":" when it names one.
  _korClient_transportProtocol_t proto = _KORCLIENT_TRANSPORT_PROTOCOL_TCP;
  bool sslOn = false;
  bool httpOn = false;
  std::string_view schemeField;
  std::string_view field = rest;
  size_t colon = rest.find(':');
  if (colon != std::string_view::npos) {
    // Rejects ":55555" and "host:" alike. An IPv6 address that starts with a colon, such as "::1",
    // also ends here and must be written in brackets.
    if (colon == 0 || colon == rest.size() - 1) {
      _korClient_maskedHostEntry m(host_p);
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                  "Empty field found in input host string '%s'", m.text);
    }
    // Text that is no known scheme is simply the host: in "router:55555" nothing matches "router"
    // and the whole text stays the field. A known name is read as the scheme first, so "tcp:55555"
    // means host "55555" without a port.
    const Scheme *scheme_p = findScheme(rest.substr(0, colon));
    if (scheme_p != nullptr) {
      schemeField = rest.substr(0, colon);
      proto = scheme_p->proto;
      sslOn = scheme_p->ssl;
      httpOn = scheme_p->http;
      field = rest.substr(colon + 1);
    }
  }
  sockAddr_p->transProto = proto;

  // 6. An optional "//" after the scheme.
  if (field.size() > 2 && field.substr(0, 2) == "//") field.remove_prefix(2);

  // 7. A bracketed IPv6 literal keeps its colons.
  size_t searchStart = 0;
  if (!field.empty() && field[0] == '[') {
    size_t close = field.find(']');
    if (close != std::string_view::npos) {
      // For "[::1]:55555" the bracket closes at 4, so the search starts at 5 and finds the port
      // colon. Starting at 0 would split the address at its own first colon.
      searchStart = close + 1;
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Hostname is bracket enclosed. host_p: %.*s", (int)hostPart.size(),
                         hostPart.data());
    }
  }

  // 8. Host, then port, then path.
  size_t stop = field.find_first_of(":/", searchStart);
  // Without a stop character the whole field is the host. A bracketed host keeps its brackets
  // here; the lookup removes them later.
  std::string_view hostName = field.substr(0, stop);
  std::string_view portText;
  bool hasPort = false;
  std::string_view path;
  if (stop != std::string_view::npos) {
    if (field[stop] == ':') {
      hasPort = true;
      size_t slash = field.find('/', stop + 1);
      portText = field.substr(stop + 1, slash == std::string_view::npos ? std::string_view::npos : slash - stop - 1);
      if (slash != std::string_view::npos) path = field.substr(slash);
    } else {
      path = field.substr(stop);
    }
  }
  sockAddr_p->hostname_p = hostName.data();
  sockAddr_p->hostname_len = hostName.size();

  // 9. Only HTTP and WebSocket entries have a path.
  if (!path.empty()) {
    if (!httpOn) {
      _korClient_maskedHostEntry m(host_p);
      return _KORCLIENT_FAIL_TEXT(
        KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
        "A path element (starting with '/') was found and is not allowed for the protocol; host string '%s'", m.text);
    }
    sockAddr_p->path_p = path.data();
    sockAddr_p->path_len = path.size();
  }

  // 10. The port.
  if (hasPort) {
    int port = 0;
    if (!parsePort(portText, &port)) {
      _korClient_maskedHostEntry m(host_p);
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                  "Bad port field of '%.*s' found in input host string '%s'", (int)portText.size(),
                                  portText.data(), m.text);
    }
    // Stored twice: port, in host order, remembers what the entry said, while the address needs it
    // in network order.
    sockAddr_p->port = port;
    *_korClient_sockaddr_port_p(&sockAddr_p->addr_storage) = htons((uint16_t)port);
  }

  // 11. "*" is the wildcard of a listening entry.
  if (hostName == "*") {
    if (proto != _KORCLIENT_TRANSPORT_PROTOCOL_TCP_LISTEN) {
      _korClient_maskedHostEntry m(host_p);
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                  "Bad protocol field of '%.*s' found in when host is '*' in input host string '%s'",
                                  (int)schemeField.size(), schemeField.data(), m.text);
    }
    _korClient_sockaddr_setany(&sockAddr_p->addr_storage);
  } else if (validate && sep_p == nullptr) {
    // 12. Resolve the host field alone; the first answer is the address to use.
    char *name_p = (char *)malloc(hostName.size() + 1);
    if (name_p == nullptr) {
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                  "Could not allocate memory for host name of length %u", (unsigned)hostName.size());
    }
    // The host is a slice of the entry, and the lookup needs a terminated string.
    memcpy(name_p, hostName.data(), hostName.size());
    name_p[hostName.size()] = '\0';
    // Must start empty, because filling the list frees the array it already holds.
    _korClient_sockAddrStorage_list_t list = {nullptr, 0};
    korClient_returnCode_t rc = _korClient_getAddrInfo(name_p, &list);
    free(name_p);
    if (rc != KORCLIENT_OK) {
      free(list.addr_storage_a);
      return rc;
    }
    // A successful lookup has at least one address, so index 0 exists. The copy replaces the whole
    // storage, family and port included, which is why the port has to be written again below.
    memcpy(&sockAddr_p->addr_storage, &list.addr_storage_a[0], sizeof(sockAddr_p->addr_storage));
    free(list.addr_storage_a);
    // The address keeps the port the entry gives, so the record agrees with itself.
    if (hasPort) *_korClient_sockaddr_port_p(&sockAddr_p->addr_storage) = htons((uint16_t)sockAddr_p->port);
  }

  // 13. Flags.
  sockAddr_p->sslOn = sslOn;
  sockAddr_p->httpOn = httpOn;
  // With a proxy the host was not resolved above, even when validate is set, so its address is
  // still zero apart from the port.
  if (sep_p == nullptr) return KORCLIENT_OK;

  // 14. The proxy: its scheme decides the layer; the rest is the proxy layer's to parse.
  std::string_view proxy = entry.substr((size_t)(sep_p - host_p) + 1);
  if (proxy.substr(0, kSocks5Schema.size()) == kSocks5Schema) {
    sockAddr_p->socks5ProxyOn = 1;
  } else if (proxy.substr(0, kHttpcSchema.size()) == kHttpcSchema) {
    sockAddr_p->httpcProxyOn = 1;
  } else {
    _korClient_maskedHostEntry m(host_p);
    // The proxy text is the masked entry's tail after its separator.
    const char *maskedProxy_p = _korClient_getProxyHostSeparator(m.text);
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Invalid proxy protocol found in '%s'",
                                maskedProxy_p != nullptr ? maskedProxy_p + 1 : "");
  }
  return KORCLIENT_OK;
}

namespace {

// The port of an entry that names none and of a session without "SESSION_PORT".
constexpr int kDefaultPort = 55555;
// The TLS and compressed ports are for entries that use neither HTTP nor a listening transport;
// those two kinds have their own choice in the function below.
constexpr int kDefaultTlsPort = 55443;
constexpr int kDefaultCompressedPort = 55003;
constexpr int kDefaultHttpPort = 80;
constexpr int kDefaultHttpsPort = 443;

} // namespace

// Parses the entry in theAddr_p->host_p under the session's properties, then settles the port to
// use. The first of these wins: the port in the entry, the port of the session, a default for the
// kind of transport. The result goes into the address and into the session's portInUse, so after
// several entries portInUse holds the port of the last one.
extern "C" korClient_returnCode_t _korClient_session_initInetSocketStruct(struct _korClient_session *session_p,
                                                                          _korClient_sockAddr_t *theAddr_p)
{
  if (session_p == nullptr || session_p->shared_p == nullptr || theAddr_p == nullptr) {
    return _KORCLIENT_FAIL_NULL("Null session '%p' or host entry '%p'", (void *)session_p, (void *)theAddr_p);
  }
  const _korClient_session_props_t *props_p = &session_p->shared_p->sessionProps;
  korClient_bool_t validate = props_p->validateHost != _KORCLIENT_VALIDATE_HOST_NONE;
  korClient_returnCode_t rc = _korClient_initInetSocketStruct(theAddr_p->host_p, theAddr_p, validate);
  if (rc != KORCLIENT_OK) return rc;
  // Set after the parse, which leaves this field alone, and before the port choice, which reads
  // it.
  theAddr_p->compressionOn = props_p->compressionLevel != 0;
  int port;
  // The record's port field is only read here. It stays 0 for an entry without a port, so the
  // origin of the number can still be told.
  if (theAddr_p->port != 0) {
    port = theAddr_p->port;
  } else if (props_p->port != 0) {
    port = (int)props_p->port;
  } else if (theAddr_p->transProto == _KORCLIENT_TRANSPORT_PROTOCOL_TCP_LISTEN) {
    port = kDefaultPort;
  } else if (theAddr_p->transProto == _KORCLIENT_TRANSPORT_PROTOCOL_HTTP) {
    port = theAddr_p->sslOn ? kDefaultHttpsPort : kDefaultHttpPort;
  } else if (theAddr_p->sslOn) {
    port = kDefaultTlsPort;
  } else {
    port = theAddr_p->compressionOn ? kDefaultCompressedPort : kDefaultPort;
  }
  *_korClient_sockaddr_port_p(&theAddr_p->addr_storage) = htons((uint16_t)port);
  session_p->connectProps.portInUse = port;
  return KORCLIENT_OK;
}
