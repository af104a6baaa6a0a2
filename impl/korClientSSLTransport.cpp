/*
 * korClientSSLTransport.cpp: the TLS layer of a connection's transport chain: open, the
 * handshake driven by descriptor events, gathered writes, reads, the reconciliation of
 * OpenSSL's want-read and want-write with the chain's registrations, close, and the downgrade
 * to plain text after login.
 *
 * OpenSSL reads and writes the descriptor itself; the layers below serve registrations and
 * control commands. Every use of the TLS object and of the record is serialised by the
 * connection's sslMutex, and the layer above is called only with it released.
 *
 * The downgrade drops TLS only when the session asked for it and the login confirmed it; its
 * close notices travel both ways first, and the plain bytes after the peer's notice stay in
 * the socket (such a connection reads without read-ahead). A shutdown that fails fails the
 * connection: no byte ever leaves in the clear on a channel that was to be protected.
 */
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "_korClientContext.h"
#include "_korClientSSLLib.h"
#include "_korClientSession.h"

namespace {

constexpr korClient_fdEvent_t kRead = KORCLIENT_FD_EVENT_READ;
constexpr korClient_fdEvent_t kWrite = KORCLIENT_FD_EVENT_WRITE;
constexpr korClient_fdEvent_t kWatch = _KORCLIENT_TRANSPORT_WATCH_EVENTS;
constexpr size_t kMaxRecord = 16384; /* the most plain bytes one TLS record carries */

inline _korClient_ssl_t *recOf(_korClient_transport_t *transport_p)
{
  return (_korClient_ssl_t *)transport_p->transData_p;
}

const char *stateName(_korClient_sslState_t state)
{
  static constexpr const char *kNames[] = {"SSL_TRANSPORT_OPEN",  "SSL_CONNECT", "SSL_DOWNGRADE",
                                           "SSL_ESTABLISHED",     "SSL_CLOSED",  "SSL_CMDPIPE_OPEN_RD",
                                           "SSL_CMDPIPE_OPEN_WR", "SSL_FAILED"};
  return _korClient_transport_stateText(kNames, state, "SSL_UNKNOWN_STAEE");
}

const char *sessionName(const _korClient_ssl_t *rec_p)
{
  return rec_p->session_p != nullptr ? rec_p->session_p->debugName_a : "";
}

const char *connName(const _korClient_ssl_t *rec_p)
{
  return rec_p->name_p != nullptr ? rec_p->name_p : "";
}

const char *sideOf(const _korClient_ssl_t *rec_p)
{
  return rec_p->clientSide ? "client" : "server";
}

const _korClient_session_props_t *propsOf(const struct _korClient_session *session_p)
{
  return session_p != nullptr && session_p->shared_p != nullptr ? &session_p->shared_p->sessionProps : nullptr;
}

/* The session asked for plain text after login and the login exchange agreed to it. */
bool downgradeAgreed(const _korClient_ssl_t *rec_p)
{
  const _korClient_session_props_t *props_p = propsOf(rec_p->session_p);
  return props_p != nullptr && props_p->sslConnectionDowngradeRequested &&
         props_p->sslConnectionDowngrade == _KORCLIENT_SSL_DOWNGRADE_PLAIN_TEXT;
}

bool downgradeRequested(const _korClient_ssl_t *rec_p)
{
  const _korClient_session_props_t *props_p = propsOf(rec_p->session_p);
  return props_p != nullptr && props_p->sslConnectionDowngradeRequested;
}

/* Registers below what this layer and the layer above need now (the chain's bookkeeping). */
korClient_returnCode_t sync(_korClient_transport_t *transport_p, korClient_fdEvent_t resume = 0)
{
  return _korClient_transport_syncEvents(recOf(transport_p)->session_p, transport_p, resume);
}

korClient_returnCode_t needOwn(_korClient_transport_t *transport_p, korClient_fdEvent_t events)
{
  transport_p->ownEvents = events & kWatch;
  return sync(transport_p);
}

/* The bytes the send buffer holds: the session's size, and at least one full record (the retry
 * of a record that was written straight from the caller's bytes gathers that record). */
size_t sendBufferCapacity(const _korClient_ssl_t *rec_p)
{
  return std::max((size_t)rec_p->sslSendBufferSize_m, kMaxRecord);
}

/* The errno of a system-call error, read once right after the OpenSSL call. */
struct SysError {
  int err;
  bool wouldBlock;
  SysError() : err(errno), wouldBlock(err == EAGAIN || err == EWOULDBLOCK) {}
  /* The socket error text ("Peer closed socket" for an end of stream). */
  const char *text(char *buf_p, size_t size) const
  {
    errno = err;
    return _korClient_SSL_sockErrString(buf_p, size);
  }
};

/* Stores the failure of an OpenSSL call on the layer: the format names the layer, the error
 * code and the reason (the socket's error text for a system-call error, else OpenSSL's oldest
 * queued reason), and the rest of the queue goes to the log. */
void storeFailure(const _korClient_ssl_t *rec_p, korClient_log_level_t level, const char *format_p, int err,
                  const SysError &sys)
{
  char buf[_KORCLIENT_STRERROR_SIZE];
  korssl::ErrorText e;
  const char *reason_p = err == korssl::kErrorSyscall ? sys.text(buf, sizeof(buf)) : e.reason_p;
  _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, level, format_p, connName(rec_p),
                                              err, reason_p);
  korssl::logErrorQueue(KORCLIENT_LOG_INFO, sessionName(rec_p));
}

/* The layer has failed: it needs no event any more, and the stored reason stays. */
void enterFailed(_korClient_transport_t *transport_p)
{
  recOf(transport_p)->state = SSL_FAILED;
  korClient_errorInfo_t reason = *korClient_getLastErrorInfo();
  needOwn(transport_p, 0);
  _korClient_error_storeErrorInfo(&reason);
}

void releaseObjects(_korClient_ssl_t *rec_p)
{
  korssl::freeConnectionObjects(rec_p);
  free(rec_p->sslSendBuffer_p);
  rec_p->sslSendBuffer_p = nullptr;
  free(rec_p->sslClientPskIdentity_p);
  rec_p->sslClientPskIdentity_p = nullptr;
  rec_p->fd = -1;
  rec_p->readWantWrite = false;
  rec_p->writeWantRead = false;
  rec_p->peerShutdown = false;
  rec_p->lastWriteBlockedSize_m = 0;
}

/* The handshake step of an event; what to pass up. */
korClient_fdEvent_t handshake(_korClient_transport_t *transport_p)
{
  _korClient_ssl_t *rec_p = recOf(transport_p);
  korClient_returnCode_t rc = _korClient_ssl_startConnection(transport_p);
  if (rc == KORCLIENT_IN_PROGRESS) {
    rec_p->state = SSL_CONNECT;
    return 0;
  }
  if (rc != KORCLIENT_OK) {
    enterFailed(transport_p);
    return KORCLIENT_FD_EVENT_ERROR;
  }
  /* Up: the WRITE that tells the layer above so is counted as its registration, and what it
   * registered meanwhile goes below now; bytes may already wait inside OpenSSL. */
  rec_p->state = SSL_ESTABLISHED;
  transport_p->ownEvents = 0;
  transport_p->aboveEvents |= (rec_p->heldUpEvents & kWatch) | kWrite;
  rec_p->heldUpEvents = 0;
  sync(transport_p, (transport_p->aboveEvents & kRead) ? KORCLIENT_FD_EVENT_RESUMEREAD : 0);
  return kWrite;
}

/* An event on an established connection: a blocked read or write goes on when the event it
 * waited for comes; what the layer above has not asked for is withdrawn below. */
/* What one direction's event passes up: when the other direction's call waited for it (*waited_p),
 * that call's event as well, and the layer stops asking for the event itself. */
korClient_fdEvent_t crossed(_korClient_transport_t *transport_p, bool *waited_p, korClient_fdEvent_t event,
                            korClient_fdEvent_t other)
{
  korClient_fdEvent_t above = transport_p->aboveEvents;
  if (!*waited_p) return above & event;
  *waited_p = false;
  transport_p->ownEvents &= ~event;
  return above & (event | other);
}

korClient_fdEvent_t route(_korClient_transport_t *transport_p, korClient_fdEvent_t events)
{
  _korClient_ssl_t *rec_p = recOf(transport_p);
  korClient_fdEvent_t up = 0;
  if (events & (kRead | KORCLIENT_FD_EVENT_RESUMEREAD))
    up |= crossed(transport_p, &rec_p->writeWantRead, kRead, kWrite);
  if (events & kWrite) up |= crossed(transport_p, &rec_p->readWantWrite, kWrite, kRead);
  sync(transport_p);
  return up;
}

/* A call that must wait for the other direction's event (*wants_p) asks for it below. */
void waitFor(_korClient_transport_t *transport_p, bool *wants_p, korClient_fdEvent_t event)
{
  *wants_p = true;
  transport_p->ownEvents |= event;
  sync(transport_p);
}

/* After the layer has left the chain: the lower layer's registration names the layer above
 * (not this record, which is gone) and holds what the layer above wants. Registrations other
 * threads queued through this layer are dropped first: they name the old record. */
void handOverRegistration(struct _korClient_session *session_p, _korClient_transport_t *lower_p, int fd,
                          korClient_fdEvent_t wanted)
{
  _korClient_context_pt context_p = session_p != nullptr ? session_p->context_p : nullptr;
  if (context_p != nullptr && fd >= 0) {
    _KORCLIENT_MUTEX_GUARD(&context_p->contextMutex);
    _korClient_purgeFdFromCmdList(context_p, fd);
  }
  lower_p->methods.unregisterFunction_p(session_p, lower_p, kWatch);
  if (wanted != 0) {
    lower_p->methods.registerFunction_p(session_p, lower_p, wanted);
  }
}

korClient_returnCode_t openCommon(struct _korClient_session *session_p, _korClient_transport_t *transport_p,
                                  _korClient_sockAddr_t *connectAddr_p, bool clientSide)
{
  _korClient_ssl_t *rec_p = recOf(transport_p);
  _korClient_transport_t *lower_p = transport_p->nextTransport_p;
  const _korClient_session_props_t *props_p = propsOf(session_p);
  if (rec_p == nullptr || lower_p == nullptr || props_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                                "SSL: layer '%s' opened without its state, a layer below or a session",
                                transport_p->name_p != nullptr ? transport_p->name_p : "");
  }
  if (!rec_p->mutexInited) {
    if (_korClient_mutexInit(&rec_p->sslMutex) != KORCLIENT_OK) {
      return KORCLIENT_FAIL;
    }
    rec_p->mutexInited = true;
  }
  _KORCLIENT_MUTEX_GUARD(&rec_p->sslMutex);
  releaseObjects(rec_p);
  rec_p->name_p = transport_p->name_p;
  rec_p->clientSide = clientSide;
  rec_p->infoCbError = false;
  rec_p->heldUpEvents = 0;
  rec_p->transportFailLogLevel = transport_p->transportFailLogLevel;
  rec_p->session_p = session_p;
  rec_p->state = SSL_CLOSED;
  rec_p->sslSendBufferSize_m =
    props_p->sslSendBufferSize_m > 0 ? props_p->sslSendBufferSize_m : _KORCLIENT_SSL_SEND_BUFFER_SIZE;

  /* Room for the retry of any record, a full one written from the caller's bytes included. */
  rec_p->sslSendBuffer_p = (unsigned char *)malloc(sendBufferCapacity(rec_p));
  if (rec_p->sslSendBuffer_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_ERROR,
                                "SSL: Unable to allocate transmit buffer size = '%d'", rec_p->sslSendBufferSize_m);
  }
  if (clientSide && props_p->authScheme == _KORCLIENT_AUTHENTICATION_SCHEME_TLS_PSK) {
    size_t len = strlen(props_p->username_a) + strlen(props_p->vpnName_a) + 6;
    rec_p->sslClientPskIdentity_p = (char *)malloc(len);
    if (rec_p->sslClientPskIdentity_p == nullptr) {
      releaseObjects(rec_p);
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_ERROR,
                                  "SSL: Unable to allocate pre shared key identity, length  = '%u'", (unsigned)len);
    }
    snprintf(rec_p->sslClientPskIdentity_p, len, "psk:%s?%s", props_p->username_a, props_p->vpnName_a);
  }
  korssl::SSL_CTX *ctx_p = _korClient_ssl_getContext(session_p, !clientSide);
  if (ctx_p == nullptr) {
    releaseObjects(rec_p);
    return KORCLIENT_FAIL;
  }
  korClient_returnCode_t rc = _korClient_ssl_ConnectionCreate(ctx_p, rec_p);
  _korClient_ssl_freeContext(ctx_p);
  if (rc != KORCLIENT_OK) {
    releaseObjects(rec_p);
    return rc;
  }
  rec_p->state = SSL_TRANSPORT_OPEN;
  if (clientSide) {
    /* The host field alone: never the proxy part of the entry, with its user information. */
    const char *host_p =
      connectAddr_p != nullptr && connectAddr_p->hostname_p != nullptr ? connectAddr_p->hostname_p : "";
    int hostLen =
      connectAddr_p != nullptr && connectAddr_p->hostname_p != nullptr ? (int)connectAddr_p->hostname_len : 0;
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "_korClient_ssl_open ('%.*s') on '%s'", hostLen, host_p,
                       session_p->debugName_a);
  } else {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "_korClient_sslServer_open on '%s'", session_p->debugName_a);
  }
  transport_p->ownEvents = 0;
  transport_p->aboveEvents = 0;
  transport_p->belowEvents = 0;
  rc = lower_p->methods.openFunction_p(session_p, lower_p, connectAddr_p);
  if (rc != KORCLIENT_OK) {
    releaseObjects(rec_p);
    rec_p->state = SSL_CLOSED;
    return rc;
  }
  /* The lower layer's connect-time WRITE starts the handshake: it is this layer's own. */
  transport_p->belowEvents = kWrite;
  transport_p->ownEvents = kWrite;
  return KORCLIENT_OK;
}

} // namespace

extern "C" {

/* ==== open, flush, close ==== */

korClient_returnCode_t _korClient_ssl_open(struct _korClient_session *session_p, _korClient_transport_t *transport_p,
                                           _korClient_sockAddr_t *connectAddr_p)
{
  return openCommon(session_p, transport_p, connectAddr_p, true);
}

korClient_returnCode_t _korClient_sslServer_open(struct _korClient_session *session_p,
                                                 _korClient_transport_t *transport_p,
                                                 _korClient_sockAddr_t *connectAddr_p)
{
  return openCommon(session_p, transport_p, connectAddr_p, false);
}

korClient_returnCode_t _korClient_ssl_flush(_korClient_transport_t *transport_p)
{
  return _korClient_passThrough_flush(transport_p);
}

korClient_returnCode_t _korClient_ssl_close(_korClient_transport_t *transport_p)
{
  _korClient_ssl_t *rec_p = recOf(transport_p);
  if (!rec_p->mutexInited) {
    /* Closed without an open (a chain that failed while it was built): nothing of TLS exists. */
    rec_p->state = SSL_CLOSED;
    return _korClient_passThrough_close(transport_p);
  }
  _korClient_sslState_t prev;
  {
    _KORCLIENT_MUTEX_GUARD(&rec_p->sslMutex);
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "_korClient_ssl_close on '%s'", connName(rec_p));
    prev = rec_p->state;
    if ((prev == SSL_DOWNGRADE || prev == SSL_ESTABLISHED) && rec_p->ssl_p != nullptr) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Shutting down SSL connection for session '%s', connection '%s'",
                         sessionName(rec_p), connName(rec_p));
      korssl::clearErrorQueue();
      int r = korssl::SSL_shutdown(rec_p->ssl_p);
      if (r < 0) {
        int err = korssl::SSL_get_error(rec_p->ssl_p, r);
        SysError sys;
        if (err != korssl::kErrorWantRead && err != korssl::kErrorWantWrite &&
            !(err == korssl::kErrorSyscall && sys.wouldBlock)) {
          storeFailure(rec_p, KORCLIENT_LOG_INFO, "SSL_shutdown '%s' cannot shutdown, sslErr = %d, '%s'", err, sys);
        }
      }
    }
    releaseObjects(rec_p);
    rec_p->state = SSL_CLOSED;
    rec_p->heldUpEvents = 0;
    transport_p->ownEvents = 0;
    transport_p->aboveEvents = 0;
  }
  korClient_returnCode_t rc = KORCLIENT_OK;
  if (prev != SSL_CLOSED && prev != SSL_CMDPIPE_OPEN_RD && prev != SSL_CMDPIPE_OPEN_WR) {
    sync(transport_p);
    transport_p->belowEvents = 0;
    _korClient_transport_t *lower_p = transport_p->nextTransport_p;
    rc = lower_p != nullptr ? lower_p->methods.closeFunction_p(lower_p) : KORCLIENT_OK;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_ssl_close complete on '%s'", connName(rec_p));
  return rc;
}

void _korClient_ssl_destroyConnectionData(_korClient_ssl_t *ssl_p)
{
  if (ssl_p == nullptr) {
    return;
  }
  releaseObjects(ssl_p);
  if (ssl_p->mutexInited) {
    _korClient_mutexDestroy(&ssl_p->sslMutex);
    ssl_p->mutexInited = false;
  }
}

/* ==== write ==== */

korClient_returnCode_t _korClient_ssl_writeVector(_korClient_transport_t *transport_p, _korClient_ioVector_pt ioVector,
                                                  korClient_uint32_t vectorCount, korClient_uint32_t *bytesToWrite_p)
{
  _korClient_ssl_t *rec_p = recOf(transport_p);
  _KORCLIENT_MUTEX_GUARD(&rec_p->sslMutex);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG,
                     "_korClient_ssl_writeVector: SSL state: '%s' vectorCount=%d, bytesToWrite=%d on '%s'",
                     stateName(rec_p->state), (int)vectorCount, (int)*bytesToWrite_p, connName(rec_p));
  if (rec_p->state == SSL_FAILED || rec_p->state == SSL_CLOSED) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_INFO,
                                "SSL '%s' cannot write in state %s", connName(rec_p), stateName(rec_p->state));
  }
  if (rec_p->state != SSL_ESTABLISHED || vectorCount == 0 || *bytesToWrite_p == 0) {
    return KORCLIENT_OK; /* before the handshake completes nothing is taken: WRITE comes then */
  }
  if (rec_p->writeWantRead) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Trying to write when writeWantRead set");
  }
  if (rec_p->readWantWrite) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Trying to write when readWantWrite set");
  }
  /* A record that wanted to write is retried with exactly its bytes. */
  const size_t gatherRoom = std::min((size_t)rec_p->sslSendBufferSize_m, kMaxRecord);
  size_t room = rec_p->lastWriteBlockedSize_m > 0 ? (size_t)rec_p->lastWriteBlockedSize_m : gatherRoom;
  size_t left = *bytesToWrite_p;
  korClient_uint32_t index = 0;
  size_t offset = 0;
  bool written = false;
  while (left > 0) {
    size_t fill = 0;
    size_t limit = room < left ? room : left;
    const unsigned char *data_p = rec_p->sslSendBuffer_p;
    size_t alone = index < vectorCount ? ioVector[index].len - offset : 0;
    if (alone >= limit) {
      /* An entry that fills the record by itself goes to OpenSSL as it is: no copy, and a full
       * record; a retry hands over exactly the bytes of the record that wanted to write. */
      fill = rec_p->lastWriteBlockedSize_m > 0 ? limit : std::min(std::min(alone, left), kMaxRecord);
      data_p = (const unsigned char *)ioVector[index].base_p + offset;
      offset += fill;
      if (offset == ioVector[index].len) {
        index++;
        offset = 0;
      }
    }
    while (fill < limit && index < vectorCount) {
      size_t avail = ioVector[index].len - offset;
      size_t take = avail < limit - fill ? avail : limit - fill;
      if (take > 0) {
        memcpy(rec_p->sslSendBuffer_p + fill, (const unsigned char *)ioVector[index].base_p + offset, take);
      }
      fill += take;
      offset += take;
      if (offset == ioVector[index].len) {
        index++;
        offset = 0;
      }
    }
    if (fill == 0) {
      break;
    }
    int n = korssl::SSL_write(rec_p->ssl_p, data_p, (int)fill);
    if (n > 0) {
      left -= (size_t)n;
      rec_p->lastWriteBlockedSize_m = 0;
      written = true;
      if ((size_t)n < fill) {
        break;
      }
      room = gatherRoom;
      continue;
    }
    int err = korssl::SSL_get_error(rec_p->ssl_p, n);
    SysError sys;
    if (rec_p->writeWantRead) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Failed to write when writeWantRead set");
    }
    if (rec_p->readWantWrite) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Failed to write when readWantWrite set");
    }
    if (err == korssl::kErrorNone) {
      break;
    }
    if (err == korssl::kErrorWantRead) {
      waitFor(transport_p, &rec_p->writeWantRead, kRead);
      break;
    }
    if (err == korssl::kErrorWantWrite || (err == korssl::kErrorSyscall && sys.wouldBlock)) {
      if (err == korssl::kErrorSyscall) {
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "SysCall Error WouldBlock on Write");
      }
      rec_p->lastWriteBlockedSize_m = (int32_t)fill;
      break;
    }
    if (written) {
      break; /* the next call meets the error */
    }
    storeFailure(rec_p, KORCLIENT_LOG_NOTICE, "SSL '%s' cannot write, sslErr = %d, '%s'", err, sys);
    return KORCLIENT_FAIL;
  }
  *bytesToWrite_p = (korClient_uint32_t)left;
  return KORCLIENT_OK;
}

/* ==== read ==== */

korClient_returnCode_t _korClient_ssl_read(_korClient_transport_t *transport_p, korClient_uint8_t *buf_p,
                                           korClient_uint32_t *bytesRead_p)
{
  _korClient_ssl_t *rec_p = recOf(transport_p);
  korClient_uint32_t room = *bytesRead_p;
  *bytesRead_p = 0;
  _KORCLIENT_MUTEX_GUARD(&rec_p->sslMutex);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Read called on ssl %s, state %s with %d size", connName(rec_p),
                     stateName(rec_p->state), (int)room);
  if (rec_p->state == SSL_DOWNGRADE || (rec_p->state == SSL_ESTABLISHED && rec_p->peerShutdown)) {
    return KORCLIENT_OK; /* the plain bytes are read once the layer has left the chain */
  }
  if (rec_p->state != SSL_ESTABLISHED) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_INFO,
                                "SSL '%s' cannot read in state %s", connName(rec_p), stateName(rec_p->state));
  }
  korClient_uint32_t count = 0;
  bool more;
  if (room == 0) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Read called on ssl %s with 0 size", connName(rec_p));
    more = korssl::SSL_pending(rec_p->ssl_p) > 0;
  } else {
    korClient_stats_t *rx_p = rec_p->session_p->rxStats;
    rx_p[KORCLIENT_STATS_RX_SSL_READ_EVENTS]++;
    while (count < room) {
      korClient_uint32_t want = room - count;
      int n = korssl::SSL_read(rec_p->ssl_p, buf_p + count, want > (korClient_uint32_t)INT_MAX ? INT_MAX : (int)want);
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Read returned on ssl %s with %d bytes", connName(rec_p), n);
      if (n > 0) {
        rx_p[KORCLIENT_STATS_RX_SSL_READ_CALLS]++;
        count += (korClient_uint32_t)n;
        continue;
      }
      int err = korssl::SSL_get_error(rec_p->ssl_p, n);
      SysError sys;
      if (err == korssl::kErrorNone) {
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "ssl_read returned %d bytes and SSL_ERROR_NONE, assuming WANT_READ", n);
        break;
      }
      if (err == korssl::kErrorWantRead || (err == korssl::kErrorSyscall && sys.wouldBlock)) {
        break;
      }
      if (err == korssl::kErrorWantWrite) {
        waitFor(transport_p, &rec_p->readWantWrite, kWrite);
        break;
      }
      if (err == korssl::kErrorZeroReturn && downgradeRequested(rec_p)) {
        /* The peer's close notice ahead of the agreed downgrade: what follows is plain text. */
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                           "SSL '%s' received the peer's close notify for the downgrade of session '%s'",
                           connName(rec_p), sessionName(rec_p));
        rec_p->peerShutdown = true;
        /* Nothing more to read under TLS: READ waits for the downgrade (a READ registered now
         * would wake the loop on every pass), which hands it to the layer below. */
        rec_p->heldUpEvents |= transport_p->aboveEvents & kRead;
        transport_p->aboveEvents &= ~kRead;
        sync(transport_p);
        break;
      }
      if (count > 0) {
        _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                           "_korClient_ssl_read: SSL_ESTABLISHED and read pending on '%s' requires "
                           "KORCLIENT_FD_EVENT_RESUMEREAD",
                           connName(rec_p));
        sync(transport_p, KORCLIENT_FD_EVENT_RESUMEREAD);
        *bytesRead_p = count;
        return KORCLIENT_OK; /* the next read meets the error */
      }
      storeFailure(rec_p, KORCLIENT_LOG_INFO, "SSL '%s' cannot read, sslErr = %d: '%s", err, sys);
      rec_p->state = SSL_FAILED;
      return KORCLIENT_FAIL;
    }
    /* A full buffer: read-ahead may hold more records than SSL_pending counts. */
    more = count == room || korssl::SSL_pending(rec_p->ssl_p) > 0;
  }
  if (more && !rec_p->peerShutdown) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                       "_korClient_ssl_read: read %d bytes, and more pending on '%s' requires "
                       "KORCLIENT_FD_EVENT_RESUMEREAD",
                       (int)count, connName(rec_p));
    sync(transport_p, KORCLIENT_FD_EVENT_RESUMEREAD);
  }
  *bytesRead_p = count;
  return KORCLIENT_OK;
}

/* ==== registration ==== */

_KORCLIENT_LAYER_EVENTS(_korClient_ssl_registerForFdEvents)
{
  (void)session_p;
  _korClient_ssl_t *rec_p = recOf(transport_p);
  _KORCLIENT_MUTEX_GUARD(&rec_p->sslMutex);
  if (rec_p->state != SSL_ESTABLISHED) {
    rec_p->heldUpEvents |= events & kWatch;
    return KORCLIENT_OK;
  }
  if (rec_p->peerShutdown) {
    rec_p->heldUpEvents |= events & kRead; /* see the read: READ waits for the downgrade */
    events &= ~kRead;
  }
  transport_p->aboveEvents |= events & kWatch;
  /* Records taken from the socket may wait inside OpenSSL already: the first read is owed. */
  korClient_fdEvent_t resume = (events & kRead) ? KORCLIENT_FD_EVENT_RESUMEREAD : 0;
  return sync(transport_p, resume);
}

_KORCLIENT_LAYER_EVENTS(_korClient_ssl_unregisterForFdEvents)
{
  (void)session_p;
  _korClient_ssl_t *rec_p = recOf(transport_p);
  _KORCLIENT_MUTEX_GUARD(&rec_p->sslMutex);
  rec_p->heldUpEvents &= ~events;
  transport_p->aboveEvents &= ~events;
  if ((transport_p->belowEvents & ~(transport_p->ownEvents | transport_p->aboveEvents) & kWatch) == 0) {
    return KORCLIENT_OK; /* nothing to withdraw below */
  }
  return sync(transport_p);
}

/* ==== control ==== */

korClient_returnCode_t _korClient_ssl_tControl(_korClient_transport_t *transport_p, korClient_uint64_t command,
                                               void *commandData_p)
{
  if (_KORCLIENT_TRANSPORT_CMD_TAG(command) != _KORCLIENT_SSL_TAG) {
    return _korClient_passThrough_control(transport_p, command, commandData_p);
  }
  if (command != _KORCLIENT_SSL_CMD_DOWNGRADE) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_ERROR,
                                "SSL: Invalid Transport Control Commmand, %llx", (unsigned long long)command);
  }
  _korClient_ssl_t *rec_p = recOf(transport_p);
  _KORCLIENT_MUTEX_GUARD(&rec_p->sslMutex);
  korClient_returnCode_t rc = _korClient_ssl_downgrade(transport_p);
  return rc == KORCLIENT_IN_PROGRESS ? KORCLIENT_OK : rc;
}

/* ==== handshake and downgrade ==== */

korClient_returnCode_t _korClient_ssl_startConnection(_korClient_transport_t *transport_p)
{
  _korClient_ssl_t *rec_p = recOf(transport_p);
  /* "Nothing stored yet" is about this step: a verification failure stored by the callbacks
   * wins over the generic failure, an old failure of the thread does not. */
  korssl::clearErrorQueue();
  _korClient_error_storeSubCodeAndErrorString(KORCLIENT_SUBCODE_OK, "");
  int r = rec_p->clientSide ? korssl::SSL_connect(rec_p->ssl_p) : korssl::SSL_accept(rec_p->ssl_p);
  if (r > 0) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "SSL establishment succeeded for '%s' on  session '%s', connection '%s'",
                       sideOf(rec_p), sessionName(rec_p), connName(rec_p));
    return KORCLIENT_OK;
  }
  int err = korssl::SSL_get_error(rec_p->ssl_p, r);
  SysError sys;
  _KORCLIENT_LOG_SDK(
    KORCLIENT_LOG_INFO, "SSL %s establishment state '%s', err %d (ret %d) for session '%s', connection '%s'",
    sideOf(rec_p), korssl::SSL_state_string_long(rec_p->ssl_p), err, r, sessionName(rec_p), connName(rec_p));
  if (err == korssl::kErrorWantWrite) {
    return needOwn(transport_p, kWrite) == KORCLIENT_OK ? KORCLIENT_IN_PROGRESS : KORCLIENT_FAIL;
  }
  if (err == korssl::kErrorWantRead || (err == korssl::kErrorSyscall && sys.wouldBlock)) {
    return needOwn(transport_p, kRead) == KORCLIENT_OK ? KORCLIENT_IN_PROGRESS : KORCLIENT_FAIL;
  }
  char buf[_KORCLIENT_STRERROR_SIZE];
  korssl::ErrorText e;
  const char *text_p = err == korssl::kErrorSyscall ? sys.text(buf, sizeof(buf)) : e.reason_p;
  if (korClient_getLastErrorInfo()->subCode == KORCLIENT_SUBCODE_OK) {
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_INFO,
      "SSL establishment failed as the %s due to %d (ret %d, '%s') for session '%s', connection '%s'", sideOf(rec_p),
      err, r, text_p, sessionName(rec_p), connName(rec_p));
  } else {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                       "SSL establishment failed as the %s due to %d (ret %d, '%s') for session '%s', connection '%s'",
                       sideOf(rec_p), err, r, text_p, sessionName(rec_p), connName(rec_p));
  }
  korssl::logErrorQueue(KORCLIENT_LOG_INFO, sessionName(rec_p));
  return KORCLIENT_FAIL;
}

korClient_returnCode_t _korClient_ssl_downgrade(_korClient_transport_t *transport_p)
{
  _korClient_ssl_t *rec_p = recOf(transport_p);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_ssl_downgrade in SSL state %s", stateName(rec_p->state));
  if (rec_p->state == SSL_ESTABLISHED) {
    if (!downgradeAgreed(rec_p)) {
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_WARNING,
                                  "SSL: downgrade to plain text refused for session '%s', connection '%s': the "
                                  "application did not ask for it",
                                  sessionName(rec_p), connName(rec_p));
    }
    rec_p->state = SSL_DOWNGRADE;
    /* Plain bytes right behind the peer's close notice must not be read into OpenSSL. */
    korssl::SSL_set_read_ahead(rec_p->ssl_p, 0);
    /* A blocked write waits until the layer has left the chain (WRITE now would spin). */
    rec_p->heldUpEvents |= transport_p->aboveEvents & kWrite;
    transport_p->aboveEvents &= ~kWrite;
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Shutting down SSL connection for session '%s', connection '%s'",
                       sessionName(rec_p), connName(rec_p));
  } else if (rec_p->state != SSL_DOWNGRADE) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_INFO,
                                "SSL '%s' cannot downgrade in state %s", connName(rec_p), stateName(rec_p->state));
  }
  korssl::clearErrorQueue();
  int r = korssl::SSL_shutdown(rec_p->ssl_p);
  if (r == 0) {
    return needOwn(transport_p, kRead) == KORCLIENT_OK ? KORCLIENT_IN_PROGRESS : KORCLIENT_FAIL;
  }
  if (r < 0) {
    int err = korssl::SSL_get_error(rec_p->ssl_p, r);
    SysError sys;
    if (err == korssl::kErrorWantRead || (err == korssl::kErrorSyscall && sys.wouldBlock)) {
      return needOwn(transport_p, kRead) == KORCLIENT_OK ? KORCLIENT_IN_PROGRESS : KORCLIENT_FAIL;
    }
    if (err == korssl::kErrorWantWrite) {
      return needOwn(transport_p, kWrite) == KORCLIENT_OK ? KORCLIENT_IN_PROGRESS : KORCLIENT_FAIL;
    }
    if (err != korssl::kErrorNone) {
      storeFailure(rec_p, KORCLIENT_LOG_INFO, "SSL_shutdown '%s' cannot shutdown, sslErr = %d, '%s'", err, sys);
      enterFailed(transport_p);
      return KORCLIENT_FAIL;
    }
  }
  /* Both close notices have passed: the descriptor leaves the TLS object, the layer the chain. */
  if (korssl::SSL_set_fd(rec_p->ssl_p, -1) != 1) {
    korssl::logErrorQueue(KORCLIENT_LOG_INFO, sessionName(rec_p));
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_COMMUNICATION_ERROR, KORCLIENT_LOG_INFO,
      "SSL '%s' could not release its descriptor for the downgrade of session "
      "'%s'",
      connName(rec_p), sessionName(rec_p));
    enterFailed(transport_p);
    return KORCLIENT_FAIL;
  }
  struct _korClient_session *session_p = rec_p->session_p;
  _korClient_transport_t *lower_p = transport_p->nextTransport_p;
  korClient_fdEvent_t wanted = (transport_p->aboveEvents | rec_p->heldUpEvents) & kWatch;
  int fd = rec_p->fd;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "SSL connection '%s' of session '%s' carries plain text from now on",
                     connName(rec_p), sessionName(rec_p));
  releaseObjects(rec_p);
  rec_p->state = SSL_CLOSED;
  rec_p->heldUpEvents = 0;
  _korClient_channel_dropTransport(transport_p); /* frees transport_p */
  handOverRegistration(session_p, lower_p, fd, wanted);
  return KORCLIENT_OK;
}

/* ==== events ==== */

void sslFdCallback(korClient_opaqueContext_pt opaqueContext_p, int fd, korClient_fdEvent_t events, void *user_p)
{
  _korClient_transport_t *transport_p = (_korClient_transport_t *)user_p;
  _korClient_ssl_t *rec_p = recOf(transport_p);
  /* Taken now: a downgrade that completes here frees the layer's record. */
  korClient_context_fdCallbackFunc_t upCallback_p = transport_p->fdCallback_p;
  void *upData_p = transport_p->callbackData_p;
  korClient_fdEvent_t up = 0;
  {
    _KORCLIENT_MUTEX_GUARD(&rec_p->sslMutex);
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "sslFdCallback: Fd %d event(s) %x received in SSL state %s", fd,
                       (unsigned)events, stateName(rec_p->state));
    if (events & KORCLIENT_FD_EVENT_ERROR) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "SSL: error event from transport connection");
      up = events;
    } else {
      switch (rec_p->state) {
        case SSL_TRANSPORT_OPEN:
          if (events & kWrite) {
            transport_p->ownEvents &= ~kWrite;
          }
          rec_p->fd = fd;
          if (korssl::SSL_set_fd(rec_p->ssl_p, fd) != 1) {
            korssl::logErrorQueue(KORCLIENT_LOG_INFO, sessionName(rec_p));
            _korClient_logAndStoreSubCodeAndErrorString(
              KORCLIENT_SUBCODE_COMMUNICATION_ERROR, rec_p->transportFailLogLevel,
              "SSL could not take descriptor %d for session '%s', connection '%s'", fd, sessionName(rec_p),
              connName(rec_p));
            enterFailed(transport_p);
            up = KORCLIENT_FD_EVENT_ERROR;
            break;
          }
          _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                             "Starting SSL establishment as the %s for session '%s', connection '%s'", sideOf(rec_p),
                             sessionName(rec_p), connName(rec_p));
          up = handshake(transport_p);
          break;
        case SSL_CONNECT:
          if (events & kWrite) {
            transport_p->ownEvents &= ~kWrite;
          }
          up = handshake(transport_p);
          break;
        case SSL_DOWNGRADE:
          /* OK: the layer has left the chain; the layer below reports to the layer above. */
          up = _korClient_ssl_downgrade(transport_p) == KORCLIENT_FAIL ? KORCLIENT_FD_EVENT_ERROR : 0;
          break;
        case SSL_ESTABLISHED:
          up = route(transport_p, events);
          break;
        default:
          _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Received event when SSL on '%s' shut down or failed",
                             connName(rec_p));
          transport_p->ownEvents = 0;
          transport_p->aboveEvents = 0;
          sync(transport_p);
          break;
      }
    }
  }
  if (up != 0) {
    upCallback_p(opaqueContext_p, fd, up, upData_p);
  }
}

/* ==== operation records ==== */

} /* extern "C" */

extern "C" const _korClient_transport_methods_t _korClient_sslFunctions =
  _KORCLIENT_OWN_LAYER_RECORD(ssl, _korClient_ssl_open, sslFdCallback);
extern "C" const _korClient_transport_methods_t _korClient_sslServerFunctions =
  _KORCLIENT_OWN_LAYER_RECORD(ssl, _korClient_sslServer_open, sslFdCallback);
